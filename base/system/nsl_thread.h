// The previous generation's threads: NSLThread, a thread with a start
// handshake and an overridable body, and NQVXThread, a thread registered
// with the library for its whole run.
//
// A thread object stays busy (holds its handle) from a successful Begin
// until Close, even after the thread has ended.  Closing neither waits for
// nor stops the thread: a caller stops a thread running the default message
// loop by posting WM_QUIT to it and waiting, then closes.  The object must
// outlive its running thread, which uses it.  Thread objects take no lock:
// one thread at a time begins, waits on or closes a given object.
#pragma once

#include "base/system/nsl_sync_object.h"

// <windows.h> renames PostMessage to its wide form; engine code names the
// method as it is.
#ifdef PostMessage
#undef PostMessage
#endif

struct tagMSG;
class NSLThread;

// A thread function: called on the new thread with the thread object and
// the argument given to Begin; its result is the thread's exit code.
typedef uint32_t (*NSLThreadFunction)(NSLThread *pThread, uintptr_t nArgument);

class NSL_EXPORT NSLThread : public NSLSyncObject
{
    NSL_DECLARE_RUNTIME_CLASS(NSLThread)

public:
    NSLThread();
    // Closes the handles without waiting for the thread.
    virtual ~NSLThread();

    // Closes the start event, forgets the thread function and closes the
    // thread handle.
    void Close() override;

    // Starts the thread (stack size 0 for the default) and returns once it
    // has run OnBegin and owns a message queue, or has ended.  1 when the
    // object already holds a thread, when the creation flags ask for a
    // suspended thread (it could never complete the handshake), or when the
    // thread cannot be created.  With a null function the thread runs Run.
    virtual NSLResult Begin(uint32_t nStackSize, uint32_t nCreationFlags,
                            NSLThreadFunction pfnThread, uintptr_t nArgument);
    // Run first and last on the new thread; nothing here.
    virtual void OnBegin();
    virtual void OnEnd();
    // The thread's own body: hands every message of the thread to
    // ProcessMessage until WM_QUIT, then returns 0.
    virtual uint32_t Run();
    // Translates and dispatches the message; returns the dispatch result.
    virtual intptr_t ProcessMessage(tagMSG *pMessage);

    // Waits for the thread to end (0xFFFFFFFF without limit): 0 with its
    // exit code stored (when pExitCode is not null), 4 on time-out, 1 when
    // there is no thread, the wait fails or the code cannot be read.
    NSLResult Wait(uint32_t nMilliseconds, uint32_t *pExitCode = nullptr);
    // Waits for the thread while dispatching the calling thread's messages
    // for the window (null for all) in the range nFirst..nLast (0, 0 for
    // all): 0 when the thread has ended, 4 on time-out, 2 when a WM_QUIT
    // was taken from the caller's queue (it is consumed), 1 when there is
    // no thread or the wait itself fails.
    NSLResult WaitWithMessages(uint32_t nMilliseconds, void *hWnd, uint32_t nFirst,
                               uint32_t nLast);
    // Posts the message to the thread's queue: non-zero when it was queued,
    // 0 when not (as before Begin, with thread id 0).
    int PostMessage(uint32_t nMessage, uintptr_t wParam, intptr_t lParam);

    // The thread's id; 0 before Begin.
    uint32_t GetThreadId() const { return m_nThreadId; }

protected:
    // The Win32 thread routine; the parameter is the thread object.
    static unsigned long __stdcall ThreadEntry(void *pThread);

    NSLEventObject m_StartEvent;
    uint32_t m_nThreadId;
    NSLThreadFunction m_pfnThread;
    uintptr_t m_nArgument;
};

class NSL_EXPORT NQVXThread : public NSLThread
{
    NSL_DECLARE_RUNTIME_CLASS(NQVXThread)

public:
    NQVXThread();

    // Registers the new thread with the library (qvxInitializeTask), then
    // notes the start time.
    void OnBegin() override;
    // Ends the registration (qvxCloseTask).
    void OnEnd() override;

    // Milliseconds since the thread began.
    uint32_t GetElapsedTime() const;
    // Starts a ramp from 0 now to nTarget over nDuration milliseconds.
    void SetRamp(int32_t nDuration, int32_t nTarget);
    // The ramp's value now: 0 before it starts or when its duration is 0 or
    // less; elapsed ramp time times the target over the duration (truncated
    // toward zero), held at the target once the duration has passed.
    int32_t GetRampValue() const;

protected:
    uint32_t m_nStartTime;
    uint32_t m_nRampStart;
    int32_t m_nRampTarget;
    int32_t m_nRampDuration;
};

// The number of processors in the system affinity mask of the current
// process; 0 when it cannot be read.
NSL_API uint32_t nslGetProcessorCount();
