// Capture of an engine window into an AVI file with its sound: the
// synchronous window capture writing into an AVI writer of its own, while
// every sound player opened meanwhile plays into the capture's mixer and so
// into the file.
//
// Both streams of the file are prepared when the capture opens, before its
// thread writes anything (AVIFile creates no stream after the first
// sample).  The frames are the window's client area in 24-bit RGB.
#pragma once

#include "common/kovaraglx/extra/kglx_sync_window_capture.h"
#include "win32/kovaragl/kgl_windows_avi_writer.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLWindowsAVICapture : public KGLSyncWindowCapture
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWindowsAVICapture)

public:
    // The frame rates a capture takes.
    static constexpr uint32_t kMinFramesPerSecond = 1;
    static constexpr uint32_t kMaxFramesPerSecond = 1000;

    KGLWindowsAVICapture();
    // Closes a running capture before the writer goes.
    virtual ~KGLWindowsAVICapture();

    // Records the window's client area at the frame rate into a new file at
    // the path, with sound of the format; when asked, the compressor dialog
    // is shown first (its answer is not needed).  The capture flags are the
    // synchronous capture's.  0; 1 when a capture runs already (it goes on
    // untouched), without a window or with an empty client area, for a
    // frame rate outside 1 to 1000, or when the file or the thread cannot
    // be had (no file is left open).
    int Open(KGLWindowSprite *pWindow, const wchar_t *pwszPath, bool bChooseCompressor, uint32_t nFlags,
             uint32_t nFramesPerSecond, const KGLSoundFormat &format);
    // Stops the capture (waiting for its thread), removes the device-player
    // factory and finishes the file.  0.
    int Close();

    KGLWindowsAVIWriter &GetWriter() { return m_writer; }
    // The frames' information as given to the file.
    const KGLImageInfo &GetFrameInfo() const { return m_info; }

protected:
    // The client size of the sprite's window; false without a window.
    static bool GetClientSize(KGLWindowSprite *pWindow, KGLAbstractWindow *&pPart, int32_t &nWidth, int32_t &nHeight);

    KGLWindowsAVIWriter m_writer;
};

} // namespace KovaraGL
