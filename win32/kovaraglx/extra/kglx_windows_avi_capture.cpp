#include "win32/kovaraglx/extra/kglx_windows_avi_capture.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWindowsAVICapture, KovaraGL::KGLSyncWindowCapture)

namespace KovaraGL {

KGLWindowsAVICapture::KGLWindowsAVICapture() {}

KGLWindowsAVICapture::~KGLWindowsAVICapture()
{
    // The capture thread writes into the writer: it stops first.
    Close();
}

bool KGLWindowsAVICapture::GetClientSize(KGLWindowSprite *pWindow, KGLAbstractWindow *&pPart, int32_t &nWidth,
                                         int32_t &nHeight)
{
    const KGLWindowSpriteCaptureHook *pHook = GetWindowSpriteCaptureHook();
    pPart = pWindow != nullptr && pHook != nullptr ? pHook->pfnGetWindow(pWindow) : nullptr;
    HWND hWindow = pPart != nullptr ? pPart->GetWindowHandle() : nullptr;
    RECT rect;
    if (hWindow == nullptr || !::GetClientRect(hWindow, &rect))
        return false;
    nWidth = rect.right - rect.left;
    nHeight = rect.bottom - rect.top;
    return true;
}

int KGLWindowsAVICapture::Open(KGLWindowSprite *pWindow, const wchar_t *pwszPath, bool bChooseCompressor,
                               uint32_t nFlags, uint32_t nFramesPerSecond, const KGLSoundFormat &format)
{
    if (IsRunning())
        return 1;
    // The frame interval is 1000 / frames per second milliseconds: 0
    // frames would divide by zero, more than 1000 give an interval of 0.
    if (nFramesPerSecond < kMinFramesPerSecond || nFramesPerSecond > kMaxFramesPerSecond)
        return 1;
    KGLAbstractWindow *pPart = nullptr;
    int32_t nWidth = 0, nHeight = 0;
    if (!GetClientSize(pWindow, pPart, nWidth, nHeight) || nWidth <= 0 || nHeight <= 0)
        return 1;
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 24;
    info.width = nWidth;
    info.height = nHeight;
    info.ptOrigin.x = 0;
    info.ptOrigin.y = 0;
    info.colorClip = 0;
    info.pitchPixel = 3;
    info.pitchLine = nWidth * 3;
    if (bChooseCompressor)
        m_writer.ChooseCompressor(pPart, &info);
    if (m_writer.Open(pwszPath) != 0 || m_writer.PrepareAudio(&format, -1, nullptr) != 0 ||
        m_writer.PrepareVideo(&info, nFramesPerSecond, 1000, nullptr) != 0)
    {
        m_writer.Close();
        return 1;
    }
    SetWindow(pWindow);
    SetOutputStreams(&m_writer, &m_writer);
    // Begin stores the flags, the interval, the size and formats, starts the
    // thread and installs the device-player factory.
    if (Begin(nFlags, 1000 / nFramesPerSecond, info, format) != 0)
    {
        m_writer.Close();
        return 1;
    }
    return 0;
}

int KGLWindowsAVICapture::Close()
{
    End();
    m_writer.Close();
    return 0;
}

} // namespace KovaraGL
