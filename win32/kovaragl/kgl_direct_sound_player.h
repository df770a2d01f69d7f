// The engine's PCM output through DirectSound.
//
// A player holds one secondary DirectSound buffer: either a static buffer
// that holds a whole sound (WriteStatic), or a streamed double buffer
// (PrepareStream) whose two halves a producer keeps fed through Write.  While
// a stream with a listener plays, a pooled stock thread wakes every 1 to 16
// ms, moves the play half on as the play cursor crosses into the other half
// (silencing the half it left) and calls the listener's OnStream, which
// answers with Write until the player refuses more.
//
// A static buffer starts with one copy of the sound's first sample frame, so
// that cursor 0 means "not started or finished"; playback starts at the real
// data.
//
// The DirectSound object and its primary buffer are process-wide: the
// library start-up creates them (InitializeDevice) and its close releases
// them (ReleaseDevice).  This unit installs itself at static initialisation
// as the default device player of KGLSoundPlayer and as the start-up's sound
// device steps, so the graphics core keeps no link to DirectSound.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/media/kgl_sound_player.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/kgl_media_win32.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLDirectSoundPlayer : public KGLSoundPlayerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDirectSoundPlayer)

public:
    enum : uint32_t
    {
        // DirectSound's largest buffer.
        MaxBufferBytes = 0x0FFFFFFF,
        // The half size of PrepareStream(0).
        DefaultHalfBytes = 65536,
        // The flags of every secondary buffer: current position 2, global
        // focus, position notify, volume, pan and frequency control.
        SecondaryBufferFlags = 0x181E0,
    };

    KGLDirectSoundPlayer();
    // Ends the stream thread and releases the buffer.
    ~KGLDirectSoundPlayer() override;

    // Closes and takes the format; always 0 (a format DirectSound refuses
    // shows at WriteStatic or PrepareStream).
    int Open(const KGLSoundFormat &format) override;
    int Close() override;
    // A buffer of nBytes + one sample frame; 1 without a device, above
    // MaxBufferBytes, or when the buffer cannot be made.
    int WriteStatic(const void *pSamples, uint32_t nBytes) override;
    // Two halves of StreamHalfSize(nBytes) bytes.
    int PrepareStream(uint32_t nBytes) override;
    // Streams only: the bytes accepted (never written behind the play
    // cursor); 0 when the player is busy for 100 ms or both halves are full.
    uint32_t Write(const void *pSamples, uint32_t nBytes) override;
    // Bit 0 of the flags loops a static buffer; a stream always loops and
    // is refused (1) while it plays.
    int Play(int64_t flags) override;
    int Stop() override;
    int Pause() override;
    int Restart() override;
    int GetVolume(float *pGains, uint32_t count) override;
    int SetVolume(const float *pGains, uint32_t count) override;
    bool IsPlaying() override;
    bool IsPaused() override;
    // In sample frames; a static buffer counts its leading frame, so it
    // reads 1 before Play and 0 once a one-shot sound has finished.
    int64_t GetPlayingPosition() override;
    // A static buffer's cursor goes to the byte offset into the data (+ one
    // frame); 1 for a stream.
    int SeekPosition(int64_t offset) override;
    // Swapped under the player's lock, so the stream thread sees either.
    KGLSoundPlayerListener *SetListener(KGLSoundPlayerListener *pListener) override;

    // The play cursor: for a stream the half that holds it and the offset
    // in that half (moving the play half on as described above), for a
    // static buffer half 0 and the raw cursor.  1 when it cannot be read.
    int GetCursorPosition(int32_t &nHalf, uint32_t &nOffset);

    // Creates DirectSound and its primary buffer when there is none and
    // gives the primary buffer the format (advisory: its result is
    // ignored).  1 when the device cannot be had.
    static int InitializeDevice(const KGLSoundFormat &format);
    // Releases the primary buffer, then DirectSound; both statics null.
    static void ReleaseDevice();
    // The PCM wave format of the sound format (its format field is not
    // read: PCM is assumed).
    static void ToWaveFormat(WAVEFORMATEX &wfx, const KGLSoundFormat &format);
    // Channel gains (1 = full) to DirectSound's volume and pan (hundredths
    // of a decibel), and back.
    static void GainsToLevels(float left, float right, int32_t &nVolume, int32_t &nPan);
    static void LevelsToGains(int32_t nVolume, int32_t nPan, float &left, float &right);
    // The active render endpoints that have an endpoint identifier and a
    // friendly name: one identifier and one name appended per endpoint.
    // Returns the enumerator's HRESULT.
    static int EnumerateOutputDevices(KSystem::KObjectArray<KSystem::KString> &arrayIdentifiers,
                                      KSystem::KObjectArray<KSystem::KString> &arrayNames);

    // The half size of PrepareStream(nBytes): (nBytes + 15) / 2 without its
    // low three bits and top bit, 65536 for 0, at most half of
    // MaxBufferBytes.
    static uint32_t StreamHalfSize(uint32_t nBytes);
    // The stream thread's wait in milliseconds: one half's playing time,
    // 16 when that is 16 or more (or unknown), at least 1.
    static uint32_t StreamWaitTime(uint32_t nHalfBytes, uint32_t nBlockBytes, uint32_t nSamplesPerSec);

protected:
    // One half of the double buffer (a static buffer uses half 0 only): its
    // memory and the view of it with the bytes filled.
    struct BufferHalf
    {
        KSystem::KArray<uint8_t> m_memory;
        uint8_t *m_pView = nullptr;
        uint32_t m_nViewLength = 0;
        uint32_t m_nFilled = 0;
    };

    IDirectSoundBuffer *m_pBuffer;
    WAVEFORMATEX m_wfx;
    BufferHalf m_half[2];
    uint32_t m_nHalfSize;
    int32_t m_nWriteHalf;
    int32_t m_nPlayHalf;
    // Bytes of whole double-buffer cycles already played.
    uint64_t m_nPlayedBytes;
    // The furthest position a stream has reported since it started: the
    // cursor the system reports can step back a little on a loaded
    // machine, and a stream's position never goes back.
    uint64_t m_nReportedBytes = 0;
    // Byte offset in the DirectSound buffer where Pause stopped.
    uint32_t m_nPausedPosition;
    uint8_t m_flagStreaming;
    uint8_t m_flagPlaying;
    uint8_t m_flagLooping;
    uint8_t m_flagPaused;
    uint8_t m_flagThreadRunning;
    // The pool's thread object of the running stream thread.
    KSystem::KThread *m_pStreamThread;
    KSystem::KSignalEvent m_eventStop;
    KSystem::KSignalEvent m_eventFinished;
    KSystem::KMutex m_mutex;

    static IDirectSound *m_idsound;
    static IDirectSoundBuffer *m_idsbPrimary;

private:
    uint32_t BlockBytes() const { return m_wfx.nBlockAlign; }
    // A new secondary buffer of the bytes in the player's format.
    int CreateBuffer(uint32_t nBytes);
    // Copies bytes into the DirectSound buffer at the offset.
    void Upload(uint32_t nOffset, const uint8_t *pBytes, uint32_t nBytes);
    // Restores the buffer when DirectSound reports it lost.
    void RestoreLostBuffer();
    // Sizes both halves to the half size, zeroed; write half 0, no play
    // half, nothing played.  Under the player's lock.
    void ResetHalves();
    void FreeHalves();
    // One OnStream call that no exception of the listener escapes.
    void CallListener(KGLSoundPlayerListener *pListener);
    void BeginStreamThread();
    void EndStreamThread();
    static void StreamThread(void *pPlayer);

    // The cursor as GetCursorPosition last read it.
    int32_t m_nCursorHalf;
    uint32_t m_nCursorOffset;
    // The system id of the running stream thread (0 while none), so that
    // the thread itself never waits for its own end.
    volatile uint32_t m_dwStreamThreadId;
};

} // namespace KovaraGL
