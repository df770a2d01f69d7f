// Script threads: Velnor::VNThread, the value of the script class Thread,
// which runs the "run" method of its target (or its own overridden "run") on
// an engine thread of its own in a context of its own; the procedure
// Velnor::VNThread::RunnableProcedure, which runs a Runnable's "run" in a
// fresh context on whatever engine thread executes it; and the class objects
// of Runnable and Thread.
//
// Life of a thread object.  A running thread does not keep its object alive:
// its context holds it as current thread without a count, so the object
// lives as long as script references do.  When the last one is dropped on
// another thread, the thread is asked to stop and waited for (the machine's
// stop patience); a thread that did not stop keeps its object and its
// context and deletes both itself at the end of OnEnd, as it does when the
// last reference is dropped on the thread itself.  Nothing but the thread
// deletes the context while the thread runs.
#pragma once

#include "velnor/vn_class.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_thread.h"

namespace Velnor {

class VNVirtualMachine;

class NSL_EXPORT VNThread : public VNObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(VNThread)

public:
    // A thread of the machine (counted; null allowed) that calls the
    // target's "run" (counted; null allowed), with a new context of its
    // own.
    VNThread(VNVirtualMachine *pMachine, VNObject *pTarget, VNClass *pClass);
    virtual ~VNThread();

    // Script value: the default finalization, then the thread is stopped
    // and its context deleted (see above).
    void Finalize(VNContext *pContext) override;
    VNObject *CloneDeep(VNContext *pContext) override;

    // Procedure face, run on the engine thread.
    void OnBegin() override;
    int Execute() override;
    void OnEnd() override;

    // Starts the engine thread once; later calls do nothing.  0 started.
    int Start();
    // Asks the running context to stop and waits for the engine thread,
    // at most the patience (negative: the machine's stop patience).  True
    // when the thread is not running any more (or never ran); never waits
    // for the calling thread itself.
    bool StopAndWait(int64_t nPatience = -1);
    // Replaces the target (consumed).
    void SetTarget(VNObject *pTarget);
    VNObject *GetTarget() const { return m_pTarget; }
    VNContext *GetContext() const { return m_pContext; }
    VNVirtualMachine *GetVirtualMachine() const { return m_pMachine; }
    KSystem::KThread &GetEngineThread() { return m_thread; }
    bool IsRunning() { return m_thread.IsRunning(); }

    // Links of the machine's script-thread list (under the engine-wide lock).
    VNThread *m_pPrevThread;
    VNThread *m_pNextThread;

    // Runs a Runnable's "run" in a new context on the thread that executes
    // it, then deletes itself.
    class NSL_EXPORT RunnableProcedure : public NSLObject, public KSystem::KProcedure
    {
        NSL_DECLARE_RUNTIME_CLASS(RunnableProcedure)

    public:
        // Each non-null argument gets a count.
        RunnableProcedure(VNVirtualMachine *pMachine, VNObject *pOwner, VNObject *pTarget);
        virtual ~RunnableProcedure();

        int Execute() override;
        // Deletes the procedure when its delete-after flag is set.
        void OnEnd() override;

        bool m_bDeleteAfter;

    private:
        VNVirtualMachine *m_pMachine;
        VNObject *m_pOwner;
        VNObject *m_pTarget;
    };

private:
    // Takes the context out (under the engine-wide lock) and deletes it.
    void DeleteContext();

    VNVirtualMachine *m_pMachine;
    VNContext *m_pContext;
    VNObject *m_pTarget;
    KSystem::KThread m_thread;
    // Set under the engine-wide lock: the engine thread has passed the
    // end of OnEnd's work on this object / it deletes the object there.
    uint8_t m_bEnded;
    uint8_t m_bDeleteOnEnd;
};

// "Runnable": one method "run" without native, for script classes.
class NSL_EXPORT VNRunnableClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNRunnableClass)

public:
    explicit VNRunnableClass(VNClass *pMetaclass);
    virtual ~VNRunnableClass();
    void DefineMembers(VNContext *pContext) override;
};

// "Thread": its prototype instance is a VNThread of the class without a
// target; constructor, start, run, join and the static functions
// currentThread, sleep and dumpStack.
class NSL_EXPORT VNThreadClass : public VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNThreadClass)

public:
    explicit VNThreadClass(VNClass *pMetaclass);
    virtual ~VNThreadClass();
    void DefineMembers(VNContext *pContext) override;
};

} // namespace Velnor
