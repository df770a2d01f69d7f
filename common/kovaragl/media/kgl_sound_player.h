// The engine's output for raw PCM sound.
//
// KGLSoundPlayerInterface is what device players implement (the DirectSound
// player and the software mixer's line player of the audio area).
// KGLSoundPlayer is the player everything else creates: it forwards every
// operation to a device player made on its first Open, by the process-wide
// device-player factory when one is installed (the window-capture recorders
// route sound into their own mixer so), else by the default creator the
// audio area installs.  KGLSoundPlayerListener is how a streaming device
// player asks for more samples.
#pragma once

#include "common/kovara/ksys_object.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KovaraGL {

class KGLSoundPlayerInterface;

class NSL_EXPORT KGLSoundPlayerListener
{
    NSL_DECLARE_INTERFACE_CLASS(KGLSoundPlayerListener)

public:
    virtual ~KGLSoundPlayerListener();
    // Called on the device player's streaming thread when it wants samples;
    // the listener answers with the player's Write.
    virtual void OnStream(KGLSoundPlayerInterface *pPlayer) = 0;
};

class NSL_EXPORT KGLSoundPlayerInterface : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSoundPlayerInterface)

public:
    enum : int64_t
    {
        playLoop = 0x1, // Play flag: loop a static buffer
    };

    KGLSoundPlayerInterface() {}
    virtual ~KGLSoundPlayerInterface();

    virtual int Open(const KGLSoundFormat &format) = 0;
    virtual int Close() = 0;
    virtual int WriteStatic(const void *pSamples, uint32_t nBytes) = 0;
    // 0 bytes: the device's default stream buffer.
    virtual int PrepareStream(uint32_t nBytes) = 0;
    // The bytes accepted.
    virtual uint32_t Write(const void *pSamples, uint32_t nBytes) = 0;
    // One flags word (playLoop).
    virtual int Play(int64_t flags) = 0;
    virtual int Stop() = 0;
    virtual int Pause() = 0;
    virtual int Restart() = 0;
    // One float per channel.
    virtual int GetVolume(float *pVolumes, uint32_t channels) = 0;
    virtual int SetVolume(const float *pVolumes, uint32_t channels) = 0;
    virtual bool IsPlaying() = 0;
    virtual bool IsPaused() = 0;
    // The position in sample frames.
    virtual int64_t GetPlayingPosition() = 0;
    // Moves a static buffer's cursor to a byte offset into its data.
    virtual int SeekPosition(int64_t offset) = 0;
    // Stores the listener (not owned) and returns the previous one.
    virtual KGLSoundPlayerListener *SetListener(KGLSoundPlayerListener *pListener);

protected:
    KGLSoundPlayerListener *m_pListener = nullptr;
};

class NSL_EXPORT KGLSoundPlayer : public KGLSoundPlayerInterface
{
    NSL_DECLARE_INTERFACE_CLASS(KGLSoundPlayer)

public:
    // Makes a new device player (owned by the caller), or null.
    using DeviceFactory = KGLSoundPlayerInterface *(*)(void *context);

    KGLSoundPlayer() {}
    virtual ~KGLSoundPlayer();

    // Kind tests and casts answer for this class and its bases, and for any
    // other class as the device player answers (when there is one).
    const NSLRuntimeClass *GetRuntimeClass() const override;
    const char *GetClassName() const override;
    bool IsKindOf(const NSLRuntimeClass *pClass) const override;
    void *DynamicCast(const NSLRuntimeClass *pClass) override;

    // Makes the device player on the first call (1 when none can be made),
    // then forwards.
    int Open(const KGLSoundFormat &format) override;
    // Without a device player: Close 0, Write 0, IsPlaying and IsPaused
    // false, GetPlayingPosition 0, every other operation 1.
    int Close() override;
    int WriteStatic(const void *pSamples, uint32_t nBytes) override;
    int PrepareStream(uint32_t nBytes) override;
    uint32_t Write(const void *pSamples, uint32_t nBytes) override;
    int Play(int64_t flags) override;
    int Stop() override;
    int Pause() override;
    int Restart() override;
    int GetVolume(float *pVolumes, uint32_t channels) override;
    int SetVolume(const float *pVolumes, uint32_t channels) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    int64_t GetPlayingPosition() override;
    int SeekPosition(int64_t offset) override;
    // With a device player the listener goes to it too (its answer is
    // returned); a listener set before Open reaches the device player made
    // by Open.
    KGLSoundPlayerListener *SetListener(KGLSoundPlayerListener *pListener) override;

    // Deletes the current device player when owned, then takes the given one.
    void AttachDevicePlayer(KGLSoundPlayerInterface *pPlayer, bool owns);
    KGLSoundPlayerInterface *GetDevicePlayer() const { return m_pDevicePlayer; }

    // The process-wide factory, replaced under the engine-wide lock; null
    // restores the default.  Only players opening their first device
    // afterwards are affected.
    static void SetDevicePlayerFactory(DeviceFactory factory, void *context);
    // The default device player's creator (the DirectSound player, which
    // installs itself at static initialisation); returns the one replaced.
    static DeviceFactory SetDefaultPlayerCreator(DeviceFactory creator);

protected:
    KGLSoundPlayerInterface *m_pDevicePlayer = nullptr;
    bool m_flagOwnsDevice = false;
};

} // namespace KovaraGL
