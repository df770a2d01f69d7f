/*
 * Gives VM code events, semaphores and mutexes that share one wait loop. A native finds its object
 * through Method and calls it. SynchronismObject::Wait then tests the value under the lock, lets
 * the virtual OnAcquired apply what taking means for that kind, or sleeps a slice and tries again.
 * An event stays signaled when taken, a semaphore loses one unit, and a mutex records its owner
 * and drops to 0. The value and the event must change together under m_lock, or a waiter could
 * sleep although the object is available.
 */
#include "win32/qvxxs/natives/nxs_synchronism_natives.h"

#include "base/nsl_little_endian.h"
#include "base/nsl_scoped_lock.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/nxs_buffer.h"
#include "common/qvxxs/nxs_thread_object.h"

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::SynchronismObject, NXSKovara2::Object)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::SignalEventObject, NXSKovara2::SynchronismObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::SemaphoreObject, NXSKovara2::SynchronismObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::MutexObject, NXSKovara2::SynchronismObject)

namespace NXSKovara2 {

namespace {

// Holds an object's lock for a scope.
using Locked = NSLScopedLock<KSystem::KCriticalSection>;

// Writes the low half first. The detour through unsigned keeps the shift well defined for negative
// values: -1 becomes two words of 0xFFFFFFFF.
void PutI64(uint8_t *p, int64_t nValue)
{
    nsl::PutU32(p, static_cast<uint32_t>(static_cast<uint64_t>(nValue)));
    nsl::PutU32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(nValue) >> 32));
}

// Reverses PutI64: a low word of 1 and a high word of 2 give 0x200000001. The high word is widened
// before the shift, since shifting a 32-bit value by 32 is undefined.
int64_t GetI64(const uint8_t *p)
{
    return static_cast<int64_t>(static_cast<uint64_t>(nsl::GetU32(p)) | static_cast<uint64_t>(nsl::GetU32(p + 4))
                                                                            << 32);
}

// A null stream counts as a failed write, so the SaveState methods need no check of their own.
int Save(KSystem::KOutputStream *pStream, const uint8_t *pBytes, uint32_t nBytes)
{
    return pStream != nullptr && Buffer::WriteExactly(pStream, pBytes, nBytes) ? KSystem::statusSuccess
                                                                               : KSystem::statusFailed;
}

bool Load(KSystem::KInputStream *pStream, uint8_t *pBytes, uint32_t nBytes)
{
    return pStream != nullptr && Buffer::ReadExactly(pStream, pBytes, nBytes);
}

} // namespace

// ---- The base -------------------------------------------------------------------

SynchronismObject::SynchronismObject(int64_t nValue) : m_nValue(nValue)
{
    // The event has to start in step with the value. Created unset for a positive value, it would
    // stay that way until the next SetValueLocked.
    m_event.Create(nValue > 0);
}

SynchronismObject::~SynchronismObject() {}

int64_t SynchronismObject::GetValue()
{
    Locked lock(m_lock);
    return m_nValue;
}

// The caller must hold m_lock. Two unlocked writers could interleave and leave the event set for a
// value of 0, or unset for a positive one.
void SynchronismObject::SetValueLocked(int64_t nValue)
{
    m_nValue = nValue;
    if (nValue > 0)
        m_event.SetSignal();
    else
        m_event.ResetSignal();
}

// The result is never 0, which MutexObject uses for "no owner". A context at 0x00500000 without a
// usable thread object gives 0x100500000, and even a null context gives 0x100000000.
uint64_t SynchronismObject::OwnerOf(NXSKovara2Processor::Context *pContext)
{
    Object *pOwner = pContext != nullptr ? pContext->m_pOwner : nullptr;
    ThreadObject *pThread =
        pOwner != nullptr ? static_cast<ThreadObject *>(pOwner->DynamicCast(&ThreadObject::m_RuntimeClass)) : nullptr;
    if (pThread != nullptr && pThread->GetHandle() != 0)
        return pThread->GetHandle();
    return 1ull << 32 | static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pContext));
}

// The object is tried once before the time-out is looked at, so a time-out of 0 is a plain
// attempt. Negative values other than -1 behave the same way. A time-out of 25 ms sleeps in slices
// of about 10, 10 and 5 ms.
int SynchronismObject::Wait(NXSKovara2Processor::Context *pContext, int64_t nTimeout)
{
    const bool bLimit = nTimeout != -1;
    const uint64_t nStart = bLimit ? KSystem::GetMilliseconds() : 0;
    for (;;)
    {
        // Tested before the value in each round, so a thread that is being stopped does not take
        // an object that has just become free. A null context has no run state and is not stopped
        // this way.
        if (pContext != nullptr && pContext->m_nRunState != NXSKovara2Processor::runRunning)
            return waitStopped;
        {
            Locked lock(m_lock);
            if (m_nValue > 0)
            {
                // Runs under the same lock as the test above, so no other waiter can take the same
                // unit or mutex in between.
                OnAcquired(pContext);
                return waitTaken;
            }
            // Reset under the lock, so it cannot erase a later signal. If another thread raises
            // the value after the lock is released, the manual-reset event stays set and the wait
            // below returns at once.
            m_event.ResetSignal();
        }
        int64_t nSlice = 10;
        if (bLimit)
        {
            const uint64_t nElapsed = KSystem::GetMilliseconds() - nStart;
            if (nTimeout < 0 || nElapsed >= static_cast<uint64_t>(nTimeout))
                return waitTimedOut;
            // The elapsed time is below the time-out here, so the unsigned subtraction cannot
            // wrap. The last slice shrinks to what is left.
            if (static_cast<uint64_t>(nTimeout) - nElapsed < 10)
                nSlice = static_cast<int64_t>(static_cast<uint64_t>(nTimeout) - nElapsed);
        }
        // The lock is not held while sleeping, because the thread that would signal or release
        // needs it. Waking up proves nothing by itself, so the loop tests the value again.
        m_event.Wait(nSlice);
    }
}

// Taking changes nothing by default. A signal event therefore stays signaled after a wait and lets
// further waiters through until ResetSignal.
void SynchronismObject::OnAcquired(NXSKovara2Processor::Context *) {}

// ---- Signal events --------------------------------------------------------------

const wchar_t *SignalEventObject::GetVMClassName()
{
    return L"KSystem::SignalEvent";
}

void SignalEventObject::SetSignal()
{
    Locked lock(m_lock);
    SetValueLocked(1);
}

void SignalEventObject::ResetSignal()
{
    Locked lock(m_lock);
    SetValueLocked(0);
}

int SignalEventObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t bytes[8];
    // GetValue takes the lock only for the read, so a slow stream does not hold up waiters.
    PutI64(bytes, GetValue());
    return Save(pStream, bytes, sizeof(bytes));
}

int SignalEventObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t bytes[8];
    if (!Load(pStream, bytes, sizeof(bytes)))
        return KSystem::statusFailed;
    // Locked only after the whole record has been read. A short read leaves the event untouched.
    Locked lock(m_lock);
    SetValueLocked(GetI64(bytes));
    return KSystem::statusSuccess;
}

// ---- Semaphores -----------------------------------------------------------------

SemaphoreObject::SemaphoreObject(int64_t nCount, int64_t nMaximum)
    : SynchronismObject(nCount > nMaximum ? nMaximum : nCount), m_nMaximum(nMaximum)
{}

const wchar_t *SemaphoreObject::GetVMClassName()
{
    return L"KSystem::Semaphore";
}

// Wait calls this with m_lock held. Going from 2 to 1 leaves the event set for other waiters, and
// only the step from 1 to 0 resets it.
void SemaphoreObject::OnAcquired(NXSKovara2Processor::Context *)
{
    if (m_nValue > 0 && --m_nValue == 0)
        m_event.ResetSignal();
}

// A release at the maximum is dropped without an error: with a maximum of 3, a count of 3 stays 3.
void SemaphoreObject::Release()
{
    Locked lock(m_lock);
    if (m_nValue < m_nMaximum)
        SetValueLocked(m_nValue + 1);
}

int SemaphoreObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t bytes[16];
    {
        // Both numbers are copied under one lock so that they belong to the same moment. The write
        // follows after the lock is released.
        Locked lock(m_lock);
        PutI64(bytes, m_nValue);
        PutI64(bytes + 8, m_nMaximum);
    }
    return Save(pStream, bytes, sizeof(bytes));
}

int SemaphoreObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t bytes[16];
    if (!Load(pStream, bytes, sizeof(bytes)))
        return KSystem::statusFailed;
    const int64_t nCount = GetI64(bytes), nMaximum = GetI64(bytes + 8);
    // A count no semaphore can have: the object stays as it is.
    if (nCount < 0 || nCount > nMaximum)
        return KSystem::statusFailed;
    Locked lock(m_lock);
    // The maximum comes from the saved state as well, so the one given at construction does not
    // limit the restored count.
    m_nMaximum = nMaximum;
    SetValueLocked(nCount);
    return KSystem::statusSuccess;
}

// ---- Mutexes --------------------------------------------------------------------

const wchar_t *MutexObject::GetVMClassName()
{
    return L"KSystem::Mutex";
}

// Without this shortcut an owner waiting again would find the value at 0 and block on itself. The
// lock must be released before the base wait, or the owner could not get in to release the mutex.
int MutexObject::Wait(NXSKovara2Processor::Context *pContext, int64_t nTimeout)
{
    {
        Locked lock(m_lock);
        if (m_nRecursion != 0 && m_nOwner == OwnerOf(pContext))
        {
            ++m_nRecursion;
            return waitTaken;
        }
    }
    return SynchronismObject::Wait(pContext, nTimeout);
}

// Called with m_lock held once the value was seen above 0. Setting the value to 0 shuts out other
// callers, while the owner's next wait raises the recursion to 2.
void MutexObject::OnAcquired(NXSKovara2Processor::Context *pContext)
{
    m_nOwner = OwnerOf(pContext);
    m_nRecursion = 1;
    SetValueLocked(0);
}

// The caller must hold m_lock. Owner, recursion and value change together, so a free mutex has
// owner 0, recursion 0 and value 1.
void MutexObject::FreeLocked()
{
    m_nOwner = 0;
    m_nRecursion = 0;
    SetValueLocked(1);
}

void MutexObject::Release(NXSKovara2Processor::Context *pContext)
{
    Locked lock(m_lock);
    // Releasing a free mutex, or one held by another caller, does nothing and reports nothing.
    if (m_nOwner == 0 || m_nOwner != OwnerOf(pContext))
        return;
    // A restored state can name an owner with a recursion of 0. Testing for 0 first frees the
    // mutex, where decrementing would wrap the unsigned count to 4294967295.
    if (m_nRecursion == 0 || --m_nRecursion == 0)
        FreeLocked();
}

int MutexObject::SaveState(KSystem::KOutputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t bytes[16];
    {
        Locked lock(m_lock);
        PutI64(bytes, m_nValue);
        // An owner that is no thread object does not survive a restore.
        nsl::PutU32(bytes + 8, m_nOwner <= 0xFFFFFFFFull ? static_cast<uint32_t>(m_nOwner) : 0);
        nsl::PutU32(bytes + 12, m_nRecursion);
    }
    return Save(pStream, bytes, sizeof(bytes));
}

int MutexObject::RestoreState(KSystem::KInputStream *pStream, VirtualMachine *, NXSKovara2Processor::Context *)
{
    uint8_t bytes[16];
    if (!Load(pStream, bytes, sizeof(bytes)))
        return KSystem::statusFailed;
    const int64_t nValue = GetI64(bytes);
    const uint32_t nOwner = nsl::GetU32(bytes + 8), nRecursion = nsl::GetU32(bytes + 12);
    // Nested levels while free contradict each other.
    if (nValue > 0 && nRecursion != 0)
        return KSystem::statusFailed;
    Locked lock(m_lock);
    // A mutex saved while a context without a thread object held it twice reads as value 0, owner
    // 0, recursion 2. It ends here as free, since no caller could match owner 0 to release it.
    if (nValue > 0 || nOwner == 0)
    {
        FreeLocked();
        return KSystem::statusSuccess;
    }
    m_nOwner = nOwner;
    m_nRecursion = nRecursion;
    SetValueLocked(nValue);
    return KSystem::statusSuccess;
}

} // namespace NXSKovara2

// ---- Natives --------------------------------------------------------------------

namespace {

using NXSKovara2::NativeCallArgs;
using NXSKovara2::ThisPointerText;
using NXSKovara2Processor::Context;

// A method native on an object of class T: the operation on it, or the
// this text.
template <class T, class Operation>
const wchar_t *Method(Context *pContext, void *pArguments, const wchar_t *pwszThisText, Operation operation)
{
    // The reference stays in scope until the operation returns. A failed lookup skips the
    // operation and hands the text back, while nullptr reports success.
    NXSKovara2::NativeObjectRef<T> self = NXSKovara2::LookupThis<T>(pContext, NativeCallArgs(pArguments));
    if (!self)
        return pwszThisText;
    operation(self.Get());
    return nullptr;
}

} // namespace

const wchar_t *nxs_nakedcall_KSystem_Synchronism_Value(Context *pContext, void *pArguments)
{
    // Static storage keeps the text valid after the return, which matters because its pointer may
    // be the return value.
    static constexpr auto s_text = ThisPointerText(L"Synchronism::Value");
    return Method<NXSKovara2::SynchronismObject>(
        pContext, pArguments, s_text.Text(),
        [pContext](NXSKovara2::SynchronismObject *p) { NXSKovara2::SetInt64(pContext, p->GetValue()); });
}

const wchar_t *nxs_nakedcall_KSystem_Synchronism_Wait(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"Synchronism::Wait");
    return Method<NXSKovara2::SynchronismObject>(
        pContext, pArguments, s_text.Text(), [pContext, pArguments](NXSKovara2::SynchronismObject *p) {
            // The call is virtual, so a mutex goes through its recursion check first. The script
            // receives the wait code 0, 2 or 4 as a 32-bit result.
            NXSKovara2::SetInt32(pContext, p->Wait(pContext, NativeCallArgs(pArguments).Int64(1)));
        });
}

const wchar_t *nxs_nakedcall_KSystem_SignalEvent_Create(Context *pContext, void *pArguments)
{
    // The create natives look up no this object, so their own arguments start at index 0. The
    // method natives read theirs from index 1.
    NXSKovara2::RegisterNewObject(pContext, new NXSKovara2::SignalEventObject(NativeCallArgs(pArguments).Bool(0)), 0);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_SignalEvent_SetSignal(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"SignalEvent::SetSignal");
    return Method<NXSKovara2::SignalEventObject>(pContext, pArguments, s_text.Text(),
                                                 [](NXSKovara2::SignalEventObject *p) { p->SetSignal(); });
}

const wchar_t *nxs_nakedcall_KSystem_SignalEvent_ResetSignal(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"SignalEvent::ResetSignal");
    return Method<NXSKovara2::SignalEventObject>(pContext, pArguments, s_text.Text(),
                                                 [](NXSKovara2::SignalEventObject *p) { p->ResetSignal(); });
}

const wchar_t *nxs_nakedcall_KSystem_Semaphore_Create(Context *pContext, void *pArguments)
{
    const NativeCallArgs args(pArguments);
    NXSKovara2::RegisterNewObject(pContext, new NXSKovara2::SemaphoreObject(args.Int64(0), args.Int64(1)), 0);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Semaphore_Release(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"KSemaphore::Release");
    return Method<NXSKovara2::SemaphoreObject>(pContext, pArguments, s_text.Text(),
                                               [](NXSKovara2::SemaphoreObject *p) { p->Release(); });
}

const wchar_t *nxs_nakedcall_KSystem_Mutex_Create(Context *pContext, void *)
{
    NXSKovara2::RegisterNewObject(pContext, new NXSKovara2::MutexObject, 0);
    return nullptr;
}

const wchar_t *nxs_nakedcall_KSystem_Mutex_Release(Context *pContext, void *pArguments)
{
    static constexpr auto s_text = ThisPointerText(L"Mutex::Release");
    return Method<NXSKovara2::MutexObject>(pContext, pArguments, s_text.Text(),
                                           [pContext](NXSKovara2::MutexObject *p) { p->Release(pContext); });
}

NXSKovara2::Object *nxs_new_object_KSystem_SignalEvent(Context *, int)
{
    return new NXSKovara2::SignalEventObject(false);
}

NXSKovara2::Object *nxs_new_object_KSystem_Semaphore(Context *, int)
{
    // The count and maximum are placeholders as far as a restore goes: RestoreState replaces both.
    return new NXSKovara2::SemaphoreObject(1, 1);
}

NXSKovara2::Object *nxs_new_object_KSystem_Mutex(Context *, int)
{
    return new NXSKovara2::MutexObject;
}
