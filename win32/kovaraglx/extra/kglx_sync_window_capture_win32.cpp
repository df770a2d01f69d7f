// The synchronous window capture's platform steps: its thread, the
// engine-wide sharable mutex and the copy of the window's client area.
#include "common/kovaraglx/extra/kglx_sync_window_capture.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/kovaragl/kgl_image_win32_dibitmap.h"

namespace KovaraGL {

// The capture thread and the procedure it runs: the capture's loop.
class KGLSyncWindowCapture::ThreadRunner : public KSystem::KProcedure
{
public:
    explicit ThreadRunner(KGLSyncWindowCapture *pCapture) : m_pCapture(pCapture) {}
    int Execute() override { return m_pCapture->Execute(); }

    KSystem::KThread m_thread;

private:
    KGLSyncWindowCapture *m_pCapture;
};

int KGLSyncWindowCapture::StartThread()
{
    ThreadRunner *pRunner = new ThreadRunner(this);
    if (pRunner->m_thread.Begin(pRunner) != 0)
    {
        delete pRunner;
        return 1;
    }
    m_pThread = pRunner;
    return 0;
}

void KGLSyncWindowCapture::JoinThread()
{
    if (m_pThread == nullptr)
        return;
    // The capture thread takes the engine-wide mutex every frame: a caller
    // holding it (a sprite handler, say) lets go while it waits.
    const int nHeld = KSystem::UnlockGlobalMutexAll();
    m_pThread->m_thread.Wait(-1);
    if (nHeld > 0)
        KSystem::RelockGlobalMutex(nHeld);
    m_pThread->m_thread.Close();
    delete m_pThread;
    m_pThread = nullptr;
}

uint32_t KGLSyncWindowCapture::TickCount()
{
    return ::GetTickCount();
}

void KGLSyncWindowCapture::LockGlobal()
{
    KSystem::LockGlobalMutex(-1);
}

void KGLSyncWindowCapture::UnlockGlobal()
{
    KSystem::UnlockGlobalMutex();
}

void KGLSyncWindowCapture::CopyClientArea(KGLAbstractWindow *pWindow, KGLImage &image, int32_t nWidth, int32_t nHeight)
{
    KGLImageWin32DIBitmap *pDIB = KGLImageWin32DIBitmap::GetFromImage(&image);
    if (pDIB == nullptr || pDIB->GetDC() == nullptr)
        return;
    HWND hWindow = pWindow->GetWindowHandle();
    HDC hdc = ::GetDC(hWindow);
    if (hdc == nullptr)
        return;
    ::BitBlt(pDIB->GetDC(), 0, 0, nWidth, nHeight, hdc, 0, 0, SRCCOPY);
    ::ReleaseDC(hWindow, hdc);
    image.ReadBackBuffer(kglifWin32DIBitmap);
}

} // namespace KovaraGL
