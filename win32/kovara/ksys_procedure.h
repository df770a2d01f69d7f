// Procedures: work that runs on a thread.
//
// KProcedure is the interface every runner calls (a thread, a stock thread,
// a procedure queue's worker): OnBegin, Execute and OnEnd in this order on
// the running thread.  Abort asks a running Execute to stop; it is called
// from another thread while Execute runs, so implementations only set flags.
//
// KProcedureCaller turns a plain function and its argument into a procedure.
//
// KSyncProcedure wraps a procedure that is handed to another thread, so that
// the caller can wait for it with a time-out and either side may end the
// wrapper's life: the last of caller (Release, or a Wait after Release) and
// runner (OnEnd) deletes it.  A caller that must not block releases the
// wrapper at once and hands it over; a caller with a time-out hands it over
// and calls Wait: on 0 it deletes the wrapper itself (the runner no longer
// touches it), on any other result it calls Release and reports the time-out.
#pragma once

#include "base/nsl_object.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class NSL_EXPORT KProcedure
{
    // Record and chain tests; the class functions below are plain members,
    // so that a class that also derives from NSLObject answers through its
    // own virtual queries.
    NSL_DECLARE_INTERFACE_CLASS(KProcedure)

public:
    KProcedure() {}
    virtual ~KProcedure();

    // The work.  Its result is not used by the runners of the library.
    virtual int Execute() = 0;
    // Run before and after Execute on the same thread; nothing here.
    virtual void OnBegin();
    virtual void OnEnd();
    // Asks a running Execute to stop with the code; nothing here.
    virtual void Abort(int nCode);

    // Run-time class functions: the record, the class name, a kind test
    // true only for the procedure's own record, and a cast by class name
    // that yields the procedure for a record named "KSystem::KProcedure".
    const NSLRuntimeClass *GetRuntimeClass() const { return &m_RuntimeClass; }
    const char *GetClassName() const { return m_RuntimeClass.m_pszClassName; }
    bool IsKindOf(const NSLRuntimeClass *pClass) const { return pClass == &m_RuntimeClass; }
    void *DynamicCast(const NSLRuntimeClass *pClass);
};

// A plain function taking one untyped argument.
typedef void (*KProcedureFunction)(void *pArgument);

class NSL_EXPORT KProcedureCaller : public NSLObject, public KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KProcedureCaller)

public:
    KProcedureCaller(KProcedureFunction pfnFunction, void *pArgument);
    virtual ~KProcedureCaller();

    // Calls the function with the argument (nothing without a function);
    // returns 0.
    int Execute() override;

protected:
    KProcedureFunction m_pfnFunction;
    void *m_pArgument;
};

class NSL_EXPORT KSyncProcedure : public NSLObject, public KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(KSyncProcedure)

public:
    // Wraps the inner procedure (may be null); when bOwnsInner is true the
    // inner procedure is deleted once it has run.
    KSyncProcedure(KProcedure *pInner, bool bOwnsInner);
    // Closes the event; the inner procedure is not touched.
    virtual ~KSyncProcedure();

    // Waits for the inner procedure to end: 0 ended, 4 timed out, 1 failed.
    // When the caller had already released the wrapper and the runner has
    // finished, the last waiter deletes it before returning.
    int Wait(long long nMilliseconds);
    // The caller gives the wrapper up: deleted here when the runner has
    // already finished, else by the runner when it does.
    void Release();

    // Forwarded to the inner procedure when there is one.
    int Execute() override;
    void OnBegin() override;
    // The inner OnEnd, the inner procedure's deletion when owned, then the
    // completion step (the wrapper may be deleted here).
    void OnEnd() override;

    // Whether the caller released the wrapper / the inner procedure ended.
    bool IsReleased() const { return m_bReleased != 0; }
    bool IsFinished() const { return m_bFinished != 0; }

protected:
    uint8_t m_bReleased;
    uint8_t m_bFinished;
    uint8_t m_bOwnsInner;
    int32_t m_nWaiters;
    KProcedure *m_pInner;
    KSignalEvent m_eventDone;
    // Guards the two flags and the waiter count.
    KCriticalSection m_csSync;
};

} // namespace KSystem
