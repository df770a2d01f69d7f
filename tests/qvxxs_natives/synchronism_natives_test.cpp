// Signal events, semaphores and mutexes: waits, counts, ownership by VM
// thread and by contexts without one, a stopped waiter, and save and
// restore, with bounded waits for everything that blocks.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "native_test_support.h"
#include "support/bounded_wait.h"
#include "win32/qvxxs/natives/nxs_synchronism_natives.h"

#include <atomic>
#include <memory>
#include <thread>

using namespace NXSKovara2;
using NXSKovara2Processor::Context;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A calling context of the VM: run by a VM thread object of its own (in
// heap 9), or by none (a window callback, a pooled listener).
struct Caller
{
    // The context starts in the running state, because a wait ends early once that state changes.
    // With bThread, a new ThreadObject is added to the VM and becomes the context's owner, which
    // is the identity a mutex records. Without it m_pOwner is not set here, and the mutex has to
    // tell such callers apart by the context itself.
    Caller(StandardVM &vm, bool bThread)
    {
        context.m_pVM = &vm;
        context.m_nRunState = NXSKovara2Processor::runRunning;
        if (bThread)
        {
            ThreadObject *pThread = new ThreadObject;
            vm.AddObject(pThread, 3);
            context.m_pOwner = pThread;
        }
    }
    Context context;
};

// The new object a Create native returned.
template <class T> T *Created(NativeMachine &m)
{
    // The upper 32 bits of the result hold the new object's handle. The DynamicCast makes an
    // object of another class come back as null, so one helper serves events, semaphores and
    // mutexes.
    Object *pObject = m.VM().LookupObject(static_cast<uint32_t>(m.Result() >> 32));
    return pObject != nullptr ? static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass)) : nullptr;
}

// Calls the Wait native on a context of the test's choosing, which m.Call has no parameter for.
// The answers met in these tests are 0 for acquired, 2 for a stopped context and 4 for a timeout.
// A timeout of 0 only polls, and -1 sets no limit.
int WaitNative(Context &context, uint32_t nHandle, int64_t nTimeout)
{
    uint64_t slots[2] = {Ref(nHandle), static_cast<uint64_t>(nTimeout)};
    // Overwrites the previous answer, so a Wait that stored nothing cannot pass with a stale 0 or
    // 4.
    context.m_registers[NXSKovara2Processor::registerAcc] = NativeMachine::Sentinel;
    EXPECT_EQ(nxs_nakedcall_KSystem_Synchronism_Wait(&context, slots), nullptr);
    return static_cast<int>(context.m_registers[NXSKovara2Processor::registerAcc]);
}

TEST(SynchronismNatives, EventsAndSemaphores)
{
    NativeMachine m;
    Caller caller(m.VM(), true);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_SignalEvent_Create, {0}), nullptr);
    SignalEventObject *pEvent = Created<SignalEventObject>(m);
    ASSERT_NE(pEvent, nullptr);
    const uint32_t hEvent = pEvent->GetHandle();
    EXPECT_EQ(WaitNative(caller.context, hEvent, 0), 4);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_SignalEvent_SetSignal, {Ref(hEvent)}), nullptr);
    EXPECT_EQ(m.Result(), uint64_t(NativeMachine::Sentinel)) << "no result";
    // A wait does not consume the signal: all three succeed, and the value read afterwards is
    // still 1 until ResetSignal.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitNative(caller.context, hEvent, 0), 0);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Synchronism_Value, {Ref(hEvent)}), nullptr);
    EXPECT_EQ(m.Result(), 1u);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_SignalEvent_ResetSignal, {Ref(hEvent)}), nullptr);
    EXPECT_EQ(WaitNative(caller.context, hEvent, 5), 4);
    // Created signalled when either word is set.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_SignalEvent_Create, {0x100000000ull}), nullptr);
    // The slot 0x100000000 has a low word of 0 and a high word of 1, so a test of the low 32 bits
    // alone would create this event unsignalled.
    EXPECT_EQ(Created<SignalEventObject>(m)->GetValue(), 1);

    // The initial count 5 exceeds the maximum 3 and is cut to 3. The Release that follows leaves
    // it at 3, which shows that the second slot is the maximum.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Semaphore_Create, {5, 3}), nullptr);
    SemaphoreObject *pSemaphore = Created<SemaphoreObject>(m);
    ASSERT_NE(pSemaphore, nullptr);
    const uint32_t hSemaphore = pSemaphore->GetHandle();
    EXPECT_EQ(pSemaphore->GetValue(), 3);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Semaphore_Release, {Ref(hSemaphore)}), nullptr);
    EXPECT_EQ(pSemaphore->GetValue(), 3);
    // Each successful wait takes one from the count, 3 to 0, so the fourth finds nothing and times
    // out. One Release then admits exactly one more.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitNative(caller.context, hSemaphore, 0), 0);
    EXPECT_EQ(WaitNative(caller.context, hSemaphore, 0), 4);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Semaphore_Release, {Ref(hSemaphore)}), nullptr);
    EXPECT_EQ(WaitNative(caller.context, hSemaphore, 0), 0);

    // The wrong kind of this, both ways.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Semaphore_Release, {Ref(hEvent)}),
                 L"invalid this pointer at KSemaphore::Release");
    // The buffer and its length of 8 agree, so the failure text can only concern the semaphore
    // passed as this.
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_File_Read, {Ref(hSemaphore), m.Allocate(8), 8}),
                 L"invalid this pointer at File::Read");
    EXPECT_STREQ(m.Call(&nxs_nakedcall_KSystem_Synchronism_Wait, {Ref(0x07FFFFFF), 0}),
                 L"invalid this pointer at Synchronism::Wait");
}

TEST(SynchronismNatives, MutexesBelongToOneOwner)
{
    NativeMachine m;
    // Both contexts are used from the same host thread, so the refusals below show that ownership
    // follows the VM thread object and not the host thread.
    Caller first(m.VM(), true), second(m.VM(), true);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_Mutex_Create, {}), nullptr);
    MutexObject *pMutex = Created<MutexObject>(m);
    ASSERT_NE(pMutex, nullptr);
    const uint32_t hMutex = pMutex->GetHandle();
    EXPECT_EQ(pMutex->GetValue(), 1);
    EXPECT_EQ(WaitNative(first.context, hMutex, 0), 0);
    // The owner may wait again without blocking. That makes two levels, while the value stays 0
    // for owned, and each level needs its own Release.
    EXPECT_EQ(WaitNative(first.context, hMutex, 0), 0);
    EXPECT_EQ(pMutex->GetValue(), 0);
    EXPECT_EQ(WaitNative(second.context, hMutex, 0), 4);
    uint64_t slots[1] = {Ref(hMutex)};
    // Another thread's release changes nothing.
    EXPECT_EQ(nxs_nakedcall_KSystem_Mutex_Release(&second.context, slots), nullptr);
    EXPECT_EQ(nxs_nakedcall_KSystem_Mutex_Release(&first.context, slots), nullptr);
    // One of the two levels is still held, so the other thread is refused until the second Release
    // brings the value back to 1.
    EXPECT_EQ(WaitNative(second.context, hMutex, 0), 4);
    EXPECT_EQ(nxs_nakedcall_KSystem_Mutex_Release(&first.context, slots), nullptr);
    EXPECT_EQ(pMutex->GetValue(), 1);
    EXPECT_EQ(WaitNative(second.context, hMutex, 0), 0);

    // Two contexts of no thread object exclude each other too.
    Caller listenerA(m.VM(), false), listenerB(m.VM(), false);
    MutexObject other;
    EXPECT_EQ(other.Wait(&listenerA.context, 0), 0);
    EXPECT_EQ(other.Wait(&listenerB.context, 0), 4);
    other.Release(&listenerB.context);
    EXPECT_EQ(other.GetValue(), 0);
    other.Release(&listenerA.context);
    EXPECT_EQ(other.Wait(&listenerB.context, 0), 0);
}

TEST(SynchronismNatives, AStoppedWaiterLeavesItsWait)
{
    NativeMachine m;
    Caller caller(m.VM(), true);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KSystem_SignalEvent_Create, {0}), nullptr);
    const uint32_t hEvent = static_cast<uint32_t>(m.Result() >> 32);
    std::atomic<bool> bDone(false);
    std::atomic<int> nResult(-1);
    // The lambda captures locals by reference, so the thread must be joined before they go out of
    // scope. It stores nResult before bDone, so whoever sees bDone set also sees the result.
    std::thread waiter([&] {
        nResult = WaitNative(caller.context, hEvent, -1);
        bDone = true;
    });
    // Still waiting while it runs; stopped, it answers 2.
    EXPECT_FALSE(qvxxs_test::WaitUntil([&] { return bDone.load(); }, 30));
    // Nothing signals the event and the wait has no time limit, so this change of run state is the
    // only way out for the waiter.
    caller.context.m_nRunState = NXSKovara2Processor::runFinished;
    qvxxs_test::JoinWithin(waiter, bDone, 10000, "the stopped waiter");
    EXPECT_EQ(nResult.load(), 2);
}

std::vector<uint8_t> Saved(Object &object)
{
    KSystem::KSmartBuffer stream;
    EXPECT_EQ(object.SaveState(&stream, nullptr, nullptr), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(stream.GetLength()));
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

int Restore(Object &object, const std::vector<uint8_t> &bytes)
{
    KSystem::KSmartBuffer stream;
    stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Writing leaves the position at the end, so without the rewind RestoreState would find no
    // bytes to read.
    stream.Seek(0, 0);
    return object.RestoreState(&stream, nullptr, nullptr);
}

// Builds the expected stream bytes by shifts, lowest byte first, so the host's byte order does not
// matter: 2 becomes 02 and seven zeros, -1 becomes eight FF bytes.
std::vector<uint8_t> Words64(std::initializer_list<int64_t> values)
{
    std::vector<uint8_t> bytes;
    for (int64_t nValue : values)
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(nValue) >> (8 * i)));
    return bytes;
}

TEST(SynchronismNatives, SaveAndRestore)
{
    NativeMachine m;
    Caller caller(m.VM(), true), helper(m.VM(), true);
    // A semaphore saved at count 0 waits after its restore until a release.
    SemaphoreObject empty(0, 2);
    const std::vector<uint8_t> saved = Saved(empty);
    EXPECT_EQ(saved, Words64({0, 2}));
    // Starts with a count and maximum that both differ from the saved 0 and 2, so the refused wait
    // below proves that the count was replaced.
    SemaphoreObject restored(1, 1);
    ASSERT_EQ(Restore(restored, saved), 0);
    EXPECT_EQ(restored.Wait(&caller.context, 0), 4);
    std::atomic<bool> bDone(false);
    std::atomic<int> nResult(-1);
    std::thread waiter([&] {
        nResult = restored.Wait(&caller.context, -1);
        bDone = true;
    });
    EXPECT_FALSE(qvxxs_test::WaitUntil([&] { return bDone.load(); }, 30));
    restored.Release();
    qvxxs_test::JoinWithin(waiter, bDone, 10000, "the semaphore waiter");
    EXPECT_EQ(nResult.load(), 0);

    // Counts no semaphore can have: refused, the factory state kept.
    for (const auto &bytes : {Words64({-1, 3}), Words64({4, 3})})
    {
        // The first stream has a count below 0, the second a count of 4 above its maximum of 3.
        // The maximum is checked as well as the count, so a restore that stored one word before
        // refusing would show.
        SemaphoreObject object(1, 1);
        EXPECT_EQ(Restore(object, bytes), 1);
        EXPECT_EQ(object.GetValue(), 1);
        EXPECT_EQ(object.GetMaximum(), 1);
    }

    // An owned mutex: owner and levels come back for a thread owner.
    MutexObject mutex;
    ASSERT_EQ(mutex.Wait(&caller.context, 0), 0);
    ASSERT_EQ(mutex.Wait(&caller.context, 0), 0);
    // The 16 bytes are the value in the first eight, the owner's handle at 8 and the level count
    // at 12, here 2 for the two waits.
    std::vector<uint8_t> bytes = Saved(mutex);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(nsl::GetU32(bytes.data() + 8), caller.context.m_pOwner->GetHandle());
    EXPECT_EQ(nsl::GetU32(bytes.data() + 12), 2u);
    MutexObject back;
    ASSERT_EQ(Restore(back, bytes), 0);
    EXPECT_EQ(back.GetValue(), 0);
    EXPECT_EQ(back.Wait(&helper.context, 0), 4);
    // Both restored levels have to be released by the original owner. After only one, the helper's
    // wait would still answer 4.
    back.Release(&caller.context);
    back.Release(&caller.context);
    EXPECT_EQ(back.Wait(&helper.context, 0), 0);
    // Levels while free: refused, left free.
    nsl::PutU32(bytes.data(), 1);
    // The bytes now give the value 1, meaning free, yet still name an owner with 2 levels.
    MutexObject contradiction;
    EXPECT_EQ(Restore(contradiction, bytes), 1);
    EXPECT_EQ(contradiction.GetValue(), 1);
    EXPECT_EQ(contradiction.Wait(&helper.context, 0), 0);
    // An owner that is no thread object restores as a free mutex.
    Caller listener(m.VM(), false);
    MutexObject held;
    ASSERT_EQ(held.Wait(&listener.context, 0), 0);
    bytes = Saved(held);
    // A context without a thread object has no handle to save, so the owner word is 0 although the
    // mutex was held.
    EXPECT_EQ(nsl::GetU32(bytes.data() + 8), 0u);
    MutexObject freed;
    ASSERT_EQ(Restore(freed, bytes), 0);
    EXPECT_EQ(freed.GetValue(), 1);
    EXPECT_EQ(freed.Wait(&helper.context, 0), 0);
}

} // namespace
