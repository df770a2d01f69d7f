// Recording an engine window frame by frame in lock-step with the engine.
//
// On a thread of its own the capture advances the window's sprite tree by
// exactly one frame interval, repaints the window, copies its client area
// into an image for a video output stream, mixes the sound of the same
// interval and hands it to an audio output stream.  While it runs every
// engine timer reads the frame-step clock, which the capture advances by
// one interval per frame, so the recording is smooth whatever the real
// speed; and every sound player opened meanwhile plays into the capture's
// software mixer instead of a sound device.
//
// The capture reaches the window sprite through a hook that the sprite
// area installs at static initialisation (the sprite area stands above
// this file's needs): advancing the tree, its frame timer, and its window
// part, whose handle and repaint are the abstract window's.
#pragma once

#include "base/nsl_object.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/media/kgl_sound_format.h"
#include "common/kovaragl/media/kgl_sound_mixer.h"

#include <cstdint>

namespace KovaraGL {

class KGLWindowSprite;
class KGLAbstractWindow;
class KGLAudioOutputStream;
class KGLVideoOutputStream;
class KGLImage;
class KGLSoundPlayerInterface;

// What the capture asks of a window sprite.  Every routine is called with
// a window the capture was given; none may be null in an installed record.
struct KGLWindowSpriteCaptureHook
{
    // Advances the sprite tree by the milliseconds (called under the
    // engine-wide sharable mutex).
    void (*pfnUpdateFrame)(KGLWindowSprite *pWindow, uint32_t nMilliseconds);
    // Stops (false) or restarts (true) the window's own frame timer.
    void (*pfnEnableFrameTimer)(KGLWindowSprite *pWindow, bool bEnable);
    // The window proper, or null.
    KGLAbstractWindow *(*pfnGetWindow)(KGLWindowSprite *pWindow);
};
// Installs the record (not copied; null uninstalls) and returns the one it
// replaces.
NSL_EXPORT const KGLWindowSpriteCaptureHook *SetWindowSpriteCaptureHook(const KGLWindowSpriteCaptureHook *pHook);
NSL_EXPORT const KGLWindowSpriteCaptureHook *GetWindowSpriteCaptureHook();

class NSL_EXPORT KGLSyncWindowCapture : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSyncWindowCapture)

public:
    enum : uint32_t
    {
        // No pacing to real time: frames are recorded as fast as they come.
        captureFreeRunning = 0x1,
        // The window is neither advanced nor repainted, its timer left alone.
        capturePassive = 0x2,
    };
    enum : uint32_t
    {
        // Sound is handed on in pieces of more than this many bytes.
        kSoundPiece = 65536,
    };

    KGLSyncWindowCapture();
    // As End when running.
    virtual ~KGLSyncWindowCapture();
    KGLSyncWindowCapture(const KGLSyncWindowCapture &) = delete;
    KGLSyncWindowCapture &operator=(const KGLSyncWindowCapture &) = delete;

    void SetWindow(KGLWindowSprite *pWindow) { m_pWindow = pWindow; }
    KGLWindowSprite *GetWindow() const { return m_pWindow; }
    // Neither is owned; either may be null.
    void SetOutputStreams(KGLVideoOutputStream *pVideo, KGLAudioOutputStream *pAudio);

    // Starts the capture thread with frames of the interval, the picture
    // size, format and depth of the information and the sound format, and
    // installs the device-player factory.  0; 1 when already running (and
    // nothing changes), for an interval of 0, or when the thread cannot
    // start.
    int Begin(uint32_t nFlags, uint32_t nInterval, const KGLImageInfo &info, const KGLSoundFormat &format);
    // Stops the capture thread, waits for it (letting go meanwhile of every
    // hold the calling thread has on the engine-wide sharable mutex, which
    // the capture thread takes each frame) and removes the factory.  0.
    // Not to be called from the capture thread.
    int End();
    bool IsRunning() const { return m_flagRunning != 0; }

    // The capture loop, run on the capture thread.
    int Execute();

    KGLSoundSoftwareMixer &GetMixer() { return m_mixer; }
    // The device-player factory: a new line of the capture's mixer.
    static KGLSoundPlayerInterface *CreateDevicePlayer(void *pCapture);

protected:
    class ThreadRunner;

    // The frame's steps of the platform: starting and joining the thread,
    // the engine-wide mutex and the copy of the client area.
    int StartThread();
    void JoinThread();
    static uint32_t TickCount();
    static void LockGlobal();
    static void UnlockGlobal();
    static void CopyClientArea(KGLAbstractWindow *pWindow, KGLImage &image, int32_t nWidth, int32_t nHeight);
    // Hands the mixed sound on once more than nThreshold bytes wait.
    void DrainSound(uint32_t nThreshold, KSystem::KArray<uint8_t> &arrayBuffer);
    bool IsStopRequested() const { return __atomic_load_n(&m_flagStopRequest, __ATOMIC_ACQUIRE) != 0; }

    KGLWindowSprite *m_pWindow;
    KGLVideoOutputStream *m_pVideo;
    KGLAudioOutputStream *m_pAudio;
    uint8_t m_flagRunning;
    uint8_t m_flagStopRequest;
    uint32_t m_nFlags;
    uint32_t m_nInterval;
    int32_t m_nWidth;
    int32_t m_nHeight;
    KGLImageInfo m_info;
    KGLSoundFormat m_format;
    KGLSoundSoftwareMixer m_mixer;
    ThreadRunner *m_pThread;
};

} // namespace KovaraGL
