// A small engine window for the dialog tests: a KGLAbstractWindow whose
// hidden Win32 window lives on a thread of its own (a KThread, so COM is set
// up there) with a message loop, and whose PostUIThread runs procedures on
// that thread, as the generic window does: at once when called there,
// posted from any other thread.  It can be told to refuse procedures.
//
// Its window class and caption carry the process id, so tests of several
// processes never see each other's windows.
#pragma once

#include "common/kovaragl/kgl_abstract_window.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"
#include "win32/kovara/ksys_thread.h"

#include <atomic>
#include <string>

namespace KovaraTest {

class UITestWindow : public KovaraGL::KGLAbstractWindow
{
public:
    // Starts the thread and waits for its window; Handle() is null when the
    // window could not be made.
    UITestWindow();
    // Closes the window and waits for its thread; unregisters.
    ~UITestWindow();

    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    KovaraGL::K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(KovaraGL::K3DRenderContextInterface *) override {}
    KovaraGL::K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return m_hwnd; }
    int PostUIThread(KSystem::KProcedure *pProcedure) override;

    HWND Handle() const { return m_hwnd; }
    DWORD ThreadId() const { return m_threadWindow.GetThreadId(); }
    // From now on PostUIThread refuses (1) and runs nothing.
    void Refuse(bool bRefuse) { m_bRefuse = bRefuse; }
    // Procedures accepted so far.
    int AcceptedCount() const { return m_nAccepted; }

private:
    static void ThreadMain(void *pWindow);
    void RunThread();
    static LRESULT CALLBACK WindowProcedure(HWND hWnd, UINT nMessage, WPARAM wParam, LPARAM lParam);

    KSystem::KProcedureCaller m_procedure;
    KSystem::KThread m_threadWindow;
    KSystem::KSignalEvent m_eventReady;
    HWND m_hwnd;
    std::atomic<bool> m_bRefuse;
    std::atomic<int> m_nAccepted;
};

} // namespace KovaraTest
