// The Windows OpenGL context and its context thread.
#include "base/nsl_win32.h"

#include <GL/gl.h>

#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include "common/kovara/ksys_trace.h"

namespace KovaraGL {

// Keeps an OpenGL context on a thread of its own and runs other threads' work there through a
// queue. Start launches the thread and waits until RunThread signals whether CreateContext
// succeeded; RunThread then serves m_queue until Stop adds its last entry, and takes the context
// down on the same thread. m_csPost joins the check of m_bServing and m_bStopping with the adding
// to the queue, so no post is accepted behind the stop entry.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLWin32OpenGLContext, KovaraGL::KGLOpenGLContext)

// The context thread's procedure.
class KGLWin32OpenGLContext::ThreadBody : public NSLObject, public KSystem::KProcedure
{
public:
    explicit ThreadBody(KGLWin32OpenGLContext *pContext) : m_pContext(pContext) {}
    int Execute() override
    {
        try
        {
            m_pContext->RunThread();
        }
        catch (...)
        {
            // The thread routine's boundary: the context stays stopped.
            KSystem::Trace("the OpenGL context thread ended by an exception.\n");
        }
        return 0;
    }

private:
    KGLWin32OpenGLContext *m_pContext;
};

namespace {

const wchar_t s_szWindowClass[] = L"Nolvix4_KGLOpenGLContext";

LRESULT CALLBACK HiddenWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// The queue's last entry on stop: it makes the serving thread leave.
class StopProcedure : public NSLObject, public KSystem::KProcedure
{
public:
    explicit StopProcedure(KSystem::KProcedureQueue *pQueue) : m_pQueue(pQueue) {}
    int Execute() override
    {
        m_pQueue->AbortAll(0);
        return 0;
    }

private:
    KSystem::KProcedureQueue *m_pQueue;
};

void SwapProcedure(void *pContext)
{
    HDC hDC = static_cast<HDC>(pContext);
    SwapBuffers(hDC);
}

} // namespace

KGLWin32OpenGLContext::KGLWin32OpenGLContext()
    : m_pBody(nullptr), m_hTargetWnd(nullptr), m_hOwnWnd(nullptr), m_hDC(nullptr), m_hRC(nullptr), m_dwThreadId(0),
      m_bServing(false), m_bStopping(false), m_pszFailure(nullptr)
{}

// The body goes last, because the thread runs through it until Stop has waited for its end.
KGLWin32OpenGLContext::~KGLWin32OpenGLContext()
{
    Stop();
    delete m_pBody;
}

int KGLWin32OpenGLContext::Start(void *hWnd)
{
    if (m_thread.IsRunning())
        return m_bServing ? 0 : 1;
    m_hTargetWnd = hWnd;
    m_pszFailure = nullptr;
    m_bStopping = false;
    if (m_eventStarted.Create(false) != 0)
        return 1;
    if (m_pBody == nullptr)
        m_pBody = new ThreadBody(this);
    m_thread.Close();
    if (m_thread.Begin(m_pBody) != 0)
    {
        m_pszFailure = "the context thread could not start";
        return 1;
    }
    // The signal comes on success and on failure alike; m_bServing, set before it, tells which.
    m_eventStarted.Wait(-1);
    if (!m_bServing)
    {
        m_thread.Wait(-1);
        return 1;
    }
    return 0;
}

// Call it from another thread, since it waits for the context thread to end. A second caller
// returns 0 at once, without waiting.
int KGLWin32OpenGLContext::Stop()
{
    {
        KSystem::KCriticalSectionLock lock(&m_csPost);
        if (!m_bServing || m_bStopping)
            return 0;
        m_bStopping = true;
        m_queue.AddProcedure(new StopProcedure(&m_queue), nullptr, true);
    }
    // The lock is released before this wait: RunThread takes m_csPost once more to clear
    // m_bServing and could not end while it is held here.
    m_thread.Wait(-1);
    return 0;
}

bool KGLWin32OpenGLContext::CreateContext()
{
    HWND hWnd = static_cast<HWND>(m_hTargetWnd);
    if (hWnd == nullptr)
    {
        WNDCLASSW wc = {};
        // CS_OWNDC gives the window a private device context, which keeps its settings between
        // uses.
        wc.style = CS_OWNDC;
        wc.lpfnWndProc = &HiddenWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = s_szWindowClass;
        // A second registration fails harmlessly: the class is there.
        RegisterClassW(&wc);
        hWnd =
            CreateWindowExW(0, s_szWindowClass, L"", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr, wc.hInstance, nullptr);
        if (hWnd == nullptr)
        {
            m_pszFailure = "no window for the OpenGL context";
            return false;
        }
        // Marks the window as the context's own: DestroyContext destroys it and Present refuses to
        // swap it.
        m_hOwnWnd = hWnd;
    }
    HDC hDC = GetDC(hWnd);
    m_hDC = hDC;
    if (hDC == nullptr)
    {
        m_pszFailure = "no device context for the OpenGL context";
        return false;
    }
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    pfd.cStencilBits = 8;
    pfd.iLayerType = PFD_MAIN_PLANE;
    // A window that already has a pixel format keeps it.
    if (GetPixelFormat(hDC) == 0)
    {
        // wglCreateContext needs a pixel format on the device context, and Windows lets a window's
        // format be set only once.
        const int format = ChoosePixelFormat(hDC, &pfd);
        if (format == 0 || !SetPixelFormat(hDC, format, &pfd))
        {
            m_pszFailure = "no pixel format for OpenGL";
            return false;
        }
    }
    HGLRC hRC = wglCreateContext(hDC);
    if (hRC == nullptr)
    {
        m_pszFailure = "wglCreateContext failed";
        return false;
    }
    m_hRC = hRC;
    // A context is current on one thread at a time, so OpenGL work has to be posted to this one.
    if (!wglMakeCurrent(hDC, hRC))
    {
        m_pszFailure = "wglMakeCurrent failed";
        return false;
    }
    return true;
}

// Also clears up after a CreateContext that stopped halfway, so each handle is tested. It belongs
// on the context thread, as Windows lets only the creating thread destroy a window.
void KGLWin32OpenGLContext::DestroyContext()
{
    if (m_hRC != nullptr)
    {
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(static_cast<HGLRC>(m_hRC));
        m_hRC = nullptr;
    }
    HWND hWnd = static_cast<HWND>(m_hOwnWnd != nullptr ? m_hOwnWnd : m_hTargetWnd);
    if (m_hDC != nullptr)
    {
        ReleaseDC(hWnd, static_cast<HDC>(m_hDC));
        m_hDC = nullptr;
    }
    if (m_hOwnWnd != nullptr)
    {
        DestroyWindow(static_cast<HWND>(m_hOwnWnd));
        m_hOwnWnd = nullptr;
    }
}

void KGLWin32OpenGLContext::RunThread()
{
    m_dwThreadId = GetCurrentThreadId();
    if (!CreateContext())
    {
        DestroyContext();
        m_dwThreadId = 0;
        m_eventStarted.SetSignal();
        return;
    }
    InitializeContext();
    // Comes before m_bServing lets posts in, so the reset cannot touch an accepted procedure.
    m_queue.Reset();
    m_bServing = true;
    m_eventStarted.SetSignal();
    // Serves until the stop entry, then whatever is still queued.
    m_queue.Run();
    // Comes before DestroyContext, while the OpenGL context is still current.
    ReleaseContext();
    DestroyContext();
    {
        KSystem::KCriticalSectionLock lock(&m_csPost);
        m_bServing = false;
    }
    m_dwThreadId = 0;
}

bool KGLWin32OpenGLContext::IsContextThread()
{
    return m_dwThreadId != 0 && m_dwThreadId == GetCurrentThreadId();
}

int KGLWin32OpenGLContext::PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode)
{
    if (pProcedure == nullptr)
        return 1;
    if (nMode == procedureSync)
    {
        // Waiting on the queue from its own serving thread would never end, so the procedure runs
        // at once, ahead of queued ones.
        if (IsContextThread())
        {
            pProcedure->OnBegin();
            pProcedure->Execute();
            pProcedure->OnEnd();
            return 0;
        }
        KSystem::KSignalEvent eventDone;
        if (eventDone.Create(false) != 0)
            return 1;
        {
            KSystem::KCriticalSectionLock lock(&m_csPost);
            if (!m_bServing || m_bStopping || m_queue.AddProcedure(pProcedure, &eventDone) == nullptr)
                return 1;
        }
        // Waits with m_csPost released: a procedure that posts from the context thread would
        // otherwise block on the lock held here.
        eventDone.Wait(-1);
        return 0;
    }
    KSystem::KCriticalSectionLock lock(&m_csPost);
    if (!m_bServing || m_bStopping)
        return 1;
    return m_queue.AddProcedure(pProcedure) != nullptr ? 0 : 1;
}

// The context thread empties the queue itself, as it cannot wait for its own idleness. Elsewhere,
// a wait that does not succeed returns 4.
int KGLWin32OpenGLContext::WaitUntilAsyncAllProcedures(int64_t msecTimeout)
{
    if (IsContextThread())
    {
        m_queue.ExecuteAll();
        return 0;
    }
    return m_queue.WaitForIdle(msecTimeout) == 0 ? 0 : 4;
}

int KGLWin32OpenGLContext::Present()
{
    if (m_hOwnWnd != nullptr || m_hDC == nullptr)
        return 1;
    // The caller object lives on this stack frame, so the post has to be synchronous.
    KSystem::KProcedureCaller swap(&SwapProcedure, m_hDC);
    return PostProcedure(&swap, procedureSync);
}

} // namespace KovaraGL
