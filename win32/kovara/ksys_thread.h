// KSystem::KThread: a procedure run on a Win32 thread of its own, the
// frame-driven mode in which a controller thread runs a thread's procedure
// frame by frame, the per-thread named storage, and the pool of reusable
// stock threads that runs short jobs.
//
// Every thread started here registers itself on start: its thread object in
// the slot g_tlsThread, an empty named storage in g_tlsStorage, and COM
// (apartment-threaded; never uninitialised).  The slots exist between library
// start-up and shut-down; without them threads run unregistered.
//
// An exception escaping a procedure is caught at the thread routine's
// boundary and traced; the thread then ends normally.
//
// Stock threads: BeginStockThread hands a job (a function and its argument)
// to an idle stock thread or starts a new one.  After its job a thread goes
// back to the idle list, unless the list already holds 2 x logical
// processors + 8 threads, in which case it retires.  The idle list and its
// count change only under g_csmutexGlobal; jobs run without any engine lock.
#pragma once

#include "common/kovara/ksys_exception.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class NSL_EXPORT KThread : public KSynchronism
{
    NSL_DECLARE_RUNTIME_CLASS(KThread)

public:
    // Frame-mode results.
    enum
    {
        frameSleeping = 5, // the frame thread still sleeps this frame
        frameResumed = 6,  // the frame thread was resumed (or started)
    };

    class StockThreadProcedure;

    // Idle, with no thread and no procedure.
    KThread();
    // As Close.  The owner waits for the thread to end before deleting the
    // object: the running thread uses it.
    virtual ~KThread();

    // Waits for the thread to end: 0 ended, 4 timed out, 1 never started.
    // (Inherited from KSynchronism: the wait handle is the thread.)

    // Closes both events and the thread handle and detaches the procedure;
    // neither waits for nor stops the thread.
    void Close() override;
    // The thread has ended (false without a thread).
    virtual bool IsFinished();
    // There is a thread and it has not ended.
    virtual bool IsRunning();
    // Runs the procedure on a new thread: OnBegin, Execute, OnEnd.  0
    // started; 1 when a procedure is already attached, or when the thread
    // cannot be created (the procedure then stays attached and is not run).
    virtual int Begin(KProcedure *pProcedure);

    // The calling thread is this object's thread.
    bool IsCurrentThread() const;
    // The system id of the thread; 0 before it started.
    uint32_t GetThreadId() const { return m_dwThreadId; }
    // The attached procedure, null when none.
    KProcedure *GetProcedure() const { return m_pProcedure; }

    // The calling thread's thread object, null for a thread not started or
    // registered here.
    static KThread *GetCurrentThread();
    // The procedure of the calling thread's thread object, or null.
    static KProcedure *GetCurrentProcedure();
    // Registers the calling thread as this thread object: g_tlsThread, an
    // empty named storage (a storage left from before is released) and COM.
    void EnterThread();
    // Releases the calling thread's named storage; the objects stored in it
    // are not touched.
    static void LeaveThread();

    // The calling thread's named storage: a map from a UTF-16 name (compared
    // as code units) to an object it does not own.
    // The object stored under the name, null when none or no storage yet.
    static NSLObject *GetLocalStorageAs(const wchar_t *pwszName);
    // Stores the object under the name (the storage is created on first
    // use): returns the object it replaced, or null for a new name.  Nothing
    // is stored when the library's slots do not exist or memory runs out.
    static NSLObject *SetLocalStorageAs(const wchar_t *pwszName, NSLObject *pObject);

    // Frame mode --------------------------------------------------------

    // Starts the procedure on a frame thread and returns once it has run up
    // to its first yield point: 6, or 1 when a procedure is attached or the
    // thread cannot be created.
    int BeginFrameThread(KProcedure *pProcedure);
    // Called by the controller once per frame: 1 without procedure or when
    // the thread has finished; 5 when it still sleeps this frame; 6 when it
    // was resumed.
    int ContinueFrameThread();
    // Waits until the frame thread has yielded again (5) or finished (0);
    // 1 without a thread.
    int WaitFrameThread();
    // Makes the frame thread raise a KException with the message when it is
    // next resumed: 0, or 1 without procedure or when it has finished.
    int ThrowFrameException(const wchar_t *pwszMessage);
    // Called by the frame thread itself: yields for the given number of
    // frames, then raises the exception a ThrowFrameException asked for.
    // Nothing on a thread that has no thread object.
    static void WaitFrames(int nFrames);

    // Stock threads -----------------------------------------------------

    // Runs function(argument) on a stock thread and returns that thread's
    // object; null when no thread could be started (the job does not run).
    // An idle thread found ended (its wait for a job failed) is deleted and
    // the job goes to another one.
    // A null function retires one stock thread (an idle one, or a new one
    // started for it) and returns null.  A record whose thread the pool
    // could not wait for is kept and deleted once that thread has ended (by
    // a later call, without waiting, or by StopAllStockThreads).
    static KThread *BeginStockThread(KProcedureFunction pfnFunction, void *pArgument);
    // Ends every idle stock thread; threads running a job are left alone
    // and go back to the idle list afterwards.  Kept records whose threads
    // have ended are deleted too.
    static void StopAllStockThreads();
    // How long the pool waits for a stock thread it asked to end, in
    // milliseconds (DefaultStockThreadPatience unless set); a thread still
    // running then keeps its record, which is traced.  Returns the previous
    // value; tests shorten it.
    enum : int
    {
        DefaultStockThreadPatience = 10000,
    };
    static long long SetStockThreadPatience(long long nMilliseconds);
    // Measures the cost of one thread switch in milliseconds across one
    // stock thread per logical processor, traces it, keeps it in
    // m_timeThreadSwitching and returns it.
    static double MeasureThreadSwitching();

    // Head of the idle list, and the number of idle threads (both under
    // g_csmutexGlobal); the number of stock threads running a job (changed
    // atomically).
    static StockThreadProcedure *m_pStockThread;
    static int32_t m_countStockedThread;
    static int32_t m_countRunningStockThread;
    // The last MeasureThreadSwitching result in milliseconds, 0 before.
    static double m_timeThreadSwitching;

protected:
    // Win32 thread routines; the parameter is the thread object.
    static unsigned __stdcall StandardRoutine(void *pThread);
    static unsigned __stdcall FrameRoutine(void *pThread);
    // Creates the thread on the routine (suspended, then resumed once the
    // handle and id are stored); 0 success, 1 failure.
    int StartThread(unsigned(__stdcall *pfnRoutine)(void *));

public:
    // For the catch (...) block at a thread routine's boundary: traces the
    // exception being handled with the format, whose one %s receives its
    // message (a KException's text in the system code page, a standard
    // exception's what()).  Null gives the format of standard threads.
    static void TraceUncaughtException(const char *pszFormat = nullptr);

protected:

    KProcedure *m_pProcedure;
    uint32_t m_dwThreadId;
    // Frame mode: the thread has finished; an exception is to be raised.
    uint8_t m_bFinished;
    uint8_t m_bExceptionPending;
    // Frames the frame thread still sleeps (changed atomically).
    int32_t m_nFramesToSkip;
    // Set by the frame thread when it yields, by the controller to resume.
    KSignalEvent m_eventYield;
    KSignalEvent m_eventResume;
    KString m_strExceptionMessage;
};

// One stock thread: its record in the idle list and the procedure its thread
// runs (the pool loop).
class NSL_EXPORT KThread::StockThreadProcedure : public KProcedure
{
public:
    StockThreadProcedure();
    // Closes the event and deletes the thread object (which closes the
    // thread handle without waiting): only for a thread that has ended.
    virtual ~StockThreadProcedure();

    // The pool loop.
    int Execute() override;

    // The thread object and the wake event exist.
    bool IsCreated() const { return m_bCreated; }
    // Hands the job set in m_pfnJob / m_pArgument to the thread: directly
    // while it still polls after its last job, else through the wake event
    // (or, where the system has address waits, its hand-over word).  False
    // when the thread has ended without it (its wait for a job failed) or
    // its event could not be set (the job is taken back, and a call queued
    // to the thread ends its wait, so that it ends): the job was not handed
    // over and the record only waits to be deleted.
    bool Wake();

    StockThreadProcedure *m_pNext;
    KThread *m_pThread;
    KSignalEvent m_eventWake;
    KProcedureFunction m_pfnJob;
    void *m_pArgument;
    // 0 the thread runs a job or waits for one, 1 it polls for a job after
    // going back to the idle list, 2 a job was handed over through the word
    // (while it polled, or where the system has address waits, in which
    // case the thread sleeps on this word instead of the event), 4 a job was
    // handed over through the wake event, 3 the thread has ended without a
    // job (or is to end: its event could not be set).  A job handed over
    // while the thread polls costs no kernel wake-up.  Wake marks every
    // hand-over in the word, so a thread whose wait fails learns from it
    // whether a job came: it runs it, or moves the word from 0 to 3 and
    // ends, and Wake then knows the job was not handed over.  A job that
    // came through the event is the thread's once it moves the word from 4
    // to 0; a waker that could not set the event moves it from 4 to 3
    // instead, and only one of them can.
    int32_t m_nHandOver;

private:
    // Waits for the next job: polls after a job, then sleeps.  False when
    // the wait failed before a job came (the word then holds 3 and the
    // thread ends); *pbHanded when the hand-over word (not the event)
    // brought the job.
    bool AwaitJob(bool *pbHanded);
    // The end of a thread whose wait failed: takes its record off the idle
    // list if it is still there and has another stock thread delete it
    // once this one has ended; a record already taken is deleted by its
    // taker, whose Wake finds the thread ended.
    void EndAfterFailedWait();

    bool m_bCreated;
    // Sleeps on m_nHandOver rather than on m_eventWake (decided once, when
    // the record is made, so Wake and the thread agree).
    bool m_bWordWait;
};

} // namespace KSystem
