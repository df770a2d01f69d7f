// Signal events, counting semaphores and recursive mutexes for VM threads.
//
// Each keeps a 64-bit value under its own lock (the object can be taken
// while it is above 0) and a manual-reset event that is set exactly while
// the value is above 0.  Waits poll in slices of at most 10 ms, so that a VM
// thread that is being stopped leaves its wait (result 2).
//
// The owner of a mutex is the handle of the VM thread object that runs the
// caller; a context without a thread object (a window callback, a pooled
// listener) is an owner of its own, so two of them exclude each other.
//
// Saved state (little-endian): an event its value (i64); a semaphore its
// count and maximum (i64 each); a mutex its value (i64), owner (u32; 0 for
// an owner that is no thread object, which restores as a free mutex) and
// recursion count (u32).  A state that contradicts itself restores as a
// failure and leaves the object as its factory makes it.
#pragma once

#include "common/qvxxs/natives/nxs_synchronism_entries.h"
#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace NXSKovara2 {

class NSL_EXPORT SynchronismObject : public Object
{
    NSL_DECLARE_RUNTIME_CLASS(SynchronismObject)

public:
    enum : int
    {
        waitTaken = 0,
        waitStopped = 2,
        waitTimedOut = 4,
    };

    explicit SynchronismObject(int64_t nValue);
    ~SynchronismObject() override;

    virtual int64_t GetValue();
    // Time-out in milliseconds, -1 without limit: 0 taken, 4 timed out, 2
    // the caller's VM thread stopped running.
    virtual int Wait(NXSKovara2Processor::Context *pContext, int64_t nTimeout);
    // Under the lock, when a wait found the value above 0.
    virtual void OnAcquired(NXSKovara2Processor::Context *pContext);

    // The caller's owner identity: its VM thread object's handle, else one
    // of its own (above 32 bits, so never a handle).
    static uint64_t OwnerOf(NXSKovara2Processor::Context *pContext);

protected:
    // Under the lock: the value, with the event set while it is above 0.
    void SetValueLocked(int64_t nValue);

    KSystem::KSignalEvent m_event;
    KSystem::KCriticalSection m_lock;
    int64_t m_nValue;
};

class NSL_EXPORT SignalEventObject : public SynchronismObject
{
    NSL_DECLARE_RUNTIME_CLASS(SignalEventObject)

public:
    explicit SignalEventObject(bool bSignaled) : SynchronismObject(bSignaled ? 1 : 0) {}

    const wchar_t *GetVMClassName() override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    void SetSignal();
    void ResetSignal();
};

class NSL_EXPORT SemaphoreObject : public SynchronismObject
{
    NSL_DECLARE_RUNTIME_CLASS(SemaphoreObject)

public:
    // A count above the maximum is lowered to it.
    SemaphoreObject(int64_t nCount, int64_t nMaximum);

    const wchar_t *GetVMClassName() override;
    void OnAcquired(NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    // One unit back, up to the maximum.
    void Release();
    int64_t GetMaximum() const { return m_nMaximum; }

protected:
    int64_t m_nMaximum;
};

class NSL_EXPORT MutexObject : public SynchronismObject
{
    NSL_DECLARE_RUNTIME_CLASS(MutexObject)

public:
    MutexObject() : SynchronismObject(1), m_nOwner(0), m_nRecursion(0) {}

    const wchar_t *GetVMClassName() override;
    // The owner's nested waits count up at once.
    int Wait(NXSKovara2Processor::Context *pContext, int64_t nTimeout) override;
    void OnAcquired(NXSKovara2Processor::Context *pContext) override;
    int SaveState(KSystem::KOutputStream *pStream, VirtualMachine *pVM,
                  NXSKovara2Processor::Context *pContext) override;
    int RestoreState(KSystem::KInputStream *pStream, VirtualMachine *pVM,
                     NXSKovara2Processor::Context *pContext) override;

    // By the owner only: one level down, the last frees the mutex.
    void Release(NXSKovara2Processor::Context *pContext);

protected:
    void FreeLocked();

    uint64_t m_nOwner;
    uint32_t m_nRecursion;
};

} // namespace NXSKovara2
