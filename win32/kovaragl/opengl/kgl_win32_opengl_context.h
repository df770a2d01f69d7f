// The Windows OpenGL context: the platform subclass of KGLOpenGLContext
// that owns the context thread.
//
// Start makes the thread.  Given a window, the context draws into that
// window's device context (the pixel format is set from the context thread,
// which works for a window of another thread); without one it makes a
// hidden CS_OWNDC window of its own.  Pixel format 32-bit RGBA, depth 24,
// stencil 8, double buffer.  The thread creates the WGL context, makes it
// current, runs InitializeContext and then serves its procedure queue until
// Stop, which runs ReleaseContext there and deletes the WGL context.
//
// PostProcedure: mode 1 runs before returning (in place on the context
// thread, else queued and waited for); modes 0, 2, 3 and 4 are queued in
// order and run later, never touched by the context afterwards; once the
// context thread has ended (or is stopping) every post is refused (1).
#pragma once

#include "win32/kovaragl/opengl/kgl_opengl_context.h"

namespace KovaraGL {

class NSL_EXPORT KGLWin32OpenGLContext : public KGLOpenGLContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLWin32OpenGLContext)

public:
    KGLWin32OpenGLContext();
    // Stops the context thread when it still runs.
    virtual ~KGLWin32OpenGLContext();

    // Starts the context thread on the window (null: a hidden window of its
    // own) and waits until the context is initialised.  0 running; 1 when
    // the window, the pixel format, the WGL context or the thread could not
    // be had (the reason in GetFailure).
    int Start(void *hWnd);
    // Releases the context on its thread and ends the thread; 0.
    int Stop();
    bool IsRunning() const { return m_bServing; }
    const char *GetFailure() const { return m_pszFailure; }

    bool IsContextThread() override;
    int PostProcedure(KSystem::KProcedure *pProcedure, int32_t nMode) override;
    // 0 when the queue is empty and idle within the time, 4 on time-out.
    int WaitUntilAsyncAllProcedures(int64_t msecTimeout) override;
    bool IsImmediateCommit() override { return false; }

    // Swaps the buffers of the window form (on the context thread); 0, or 1
    // for the hidden form or a refused post.
    int Present();
    uint32_t GetContextThreadId() const { return m_dwThreadId; }

protected:
    class ThreadBody;
    friend class ThreadBody;

    // The context thread's whole life.
    void RunThread();
    bool CreateContext();
    void DestroyContext();

    ThreadBody *m_pBody;
    KSystem::KThread m_thread;
    KSystem::KProcedureQueue m_queue;
    KSystem::KSignalEvent m_eventStarted;
    KSystem::KCriticalSection m_csPost;
    void *m_hTargetWnd;
    void *m_hOwnWnd;
    void *m_hDC;
    void *m_hRC;
    volatile uint32_t m_dwThreadId;
    bool m_bServing;
    bool m_bStopping;
    const char *m_pszFailure;
};

} // namespace KovaraGL
