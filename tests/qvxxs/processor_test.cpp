// The processor: the two cache levels, the global lock with running
// contexts, host exceptions in handlers, run state, exception message and
// the register dump.
#include <gtest/gtest.h>

#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_startup.h"
#include "common/qvxxs/nxs_arithmetic.h"
#include "support/machine_fixture.h"
#include "win32/kovara/ksys_synchronism.h"

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace NXSKovara2Processor;
using qvxxs_test::Machine;

namespace {

// Counts the VM's block lookups.
class CountingVM : public NXSKovara2::StandardVM
{
public:
    int GetObjectBuffer(NXSKovara2::BlockRecord *pRecord, NXSKovara2::ObjectHandle nHandle) override
    {
        ++m_nLookups;
        return StandardVM::GetObjectBuffer(pRecord, nHandle);
    }
    int m_nLookups = 0;
};

class TraceCapture
{
public:
    TraceCapture() { m_pPrevious = nslSetDebugOutputHook(&TraceCapture::Hook, this); }
    ~TraceCapture() { nslSetDebugOutputHook(m_pPrevious, nullptr); }
    std::string m_text;

private:
    static void Hook(const char *pszText, void *pContext) { static_cast<TraceCapture *>(pContext)->m_text += pszText; }
    NSLDebugOutputHook m_pPrevious;
};

// A context on its own VM for the cache tests, with data buffers in
// chosen heap slots.
struct CacheMachine
{
    CountingVM vm;
    Context context;
    NXSKovara2::ExecutableModule module;
    std::vector<NXSKovara2::BufferObject *> buffers;

    explicit CacheMachine(const std::vector<uint8_t> &code)
    {
        for (int i = 0; i < 6; ++i)
        {
            auto *pBuffer = new NXSKovara2::BufferObject;
            pBuffer->Allocate(64, 0);
            memset(pBuffer->GetData(), i, 64);
            vm.AddObject(pBuffer, 0);
            buffers.push_back(pBuffer);
        }
        module.GetCodeImage().Allocate(static_cast<uint32_t>(code.size()), 0);
        memcpy(module.GetCodeImage().GetData(), code.data(), code.size());
        vm.AttachModule(&module);
        context.m_pVM = &vm;
        context.Initialize(64, buffers[0]->GetHandle());
        context.SetIP(0, module.GetCodeImage().GetHandle());
        context.SelectStack();
        context.SelectCode();
    }
    ~CacheMachine() { vm.DetachModule(&module); }
};

std::vector<uint8_t> Assemble(const std::string &text)
{
    Machine machine;
    EXPECT_TRUE(machine.Load(text));
    return std::vector<uint8_t>(machine.Module().GetCodeImage().GetData(),
                                machine.Module().GetCodeImage().GetData() + machine.CodeLength());
}

TEST(Processor, FirstLoadAsksTheVMOnceThenHitsTheCache)
{
    CacheMachine machine(Assemble("load.uint8 r1,[r2]\nload.uint8 r3,[r2+1]\nsyscall 0"));
    machine.context.m_registers[2] = static_cast<uint64_t>(machine.buffers[1]->GetHandle()) << 32;
    machine.context.FlushAddressCache();
    machine.vm.m_nLookups = 0;
    EXPECT_EQ(interruptSysCall, machine.context.ExecuteCore());
    EXPECT_EQ(1, machine.vm.m_nLookups);
    EXPECT_EQ(1u, machine.context.m_registers[1]);
    EXPECT_EQ(1u, machine.context.m_registers[3]);
    EXPECT_EQ(machine.buffers[1]->GetHandle(),
              machine.context.m_cacheRead[machine.buffers[1]->GetHandle() & 3].nHandle);
}

TEST(Processor, SegmentsSharingLowBitsEvictEachOtherInTheFirstLevelOnly)
{
    // Slots 1 and 5 agree in their low 2 bits; their second-level entries
    // (25 and 29) differ.
    CacheMachine machine(Assemble("load.uint8 r1,[r2]\nload.uint8 r3,[r4]\nload.uint8 r5,[r2]\n"
                                  "load.uint8 r6,[r4]\nstore.uint8 [r4+1],r1\nsyscall 0"));
    const uint32_t h1 = machine.buffers[1]->GetHandle(), h5 = machine.buffers[5]->GetHandle();
    ASSERT_EQ(h1 & 3, h5 & 3);
    ASSERT_NE(Context::Level2Index(h1), Context::Level2Index(h5));
    machine.context.m_registers[2] = static_cast<uint64_t>(h1) << 32;
    machine.context.m_registers[4] = static_cast<uint64_t>(h5) << 32;
    machine.context.FlushAddressCache();
    machine.vm.m_nLookups = 0;
    EXPECT_EQ(interruptSysCall, machine.context.ExecuteCore());
    EXPECT_EQ(2, machine.vm.m_nLookups);
    EXPECT_EQ(1u, machine.context.m_registers[5]);
    EXPECT_EQ(5u, machine.context.m_registers[6]);
    EXPECT_EQ(h5, machine.context.m_cacheRead[h1 & 3].nHandle);
    EXPECT_EQ(h5, machine.context.m_cacheWrite[h1 & 3].nHandle);
    EXPECT_EQ(1u, machine.buffers[5]->GetData()[1]);
    const uint32_t nBits = (1u << Context::Level2Index(h1)) | (1u << Context::Level2Index(h5));
    EXPECT_EQ(nBits, machine.context.m_nCacheValid & nBits);
    // A flush empties the first level and the validity.
    machine.context.FlushAddressCache();
    EXPECT_EQ(0u, machine.context.m_nCacheValid);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(0u, machine.context.m_cacheRead[i].nLength + machine.context.m_cacheWrite[i].nLength);
}

TEST(Processor, GlobalMaskStopsBeforeAnyInstruction)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("move r1,5"));
    __atomic_fetch_or(&maskGlobalInterrupt, interruptGlobalLock, __ATOMIC_SEQ_CST);
    const uint32_t nBits = machine.Run();
    __atomic_fetch_and(&maskGlobalInterrupt, ~static_cast<uint32_t>(interruptGlobalLock), __ATOMIC_SEQ_CST);
    signalLeave->ResetSignal();
    EXPECT_EQ(interruptGlobalLock, nBits);
    EXPECT_EQ(0u, machine.Reg(1));
    EXPECT_EQ(0u, machine.Context().GetIPLow());
    EXPECT_EQ(0u, countRuningContext);
}

TEST(Processor, LockGlobalNests)
{
    ASSERT_EQ(0u, countAssertLocked);
    LockGlobal();
    EXPECT_EQ(1u, countAssertLocked);
    EXPECT_EQ(interruptGlobalLock, maskGlobalInterrupt & interruptGlobalLock);
    LockGlobal();
    EXPECT_EQ(2u, countAssertLocked);
    UnlockGlobal();
    EXPECT_FALSE(signalUnlocked->IsSignaled());
    EXPECT_EQ(interruptGlobalLock, maskGlobalInterrupt & interruptGlobalLock);
    UnlockGlobal();
    EXPECT_TRUE(signalUnlocked->IsSignaled());
    EXPECT_EQ(0u, countAssertLocked);
    EXPECT_EQ(0u, maskGlobalInterrupt & interruptGlobalLock);
}

// Runs a machine until it stops for something other than the global lock,
// waiting out each hold of the lock.  The lock bit can come together with
// the bit the program stops for (its last instruction ran just before the
// hold began): the run is asked again after the hold, and answers the other
// bit alone.
uint32_t RunThroughLocks(Machine &machine)
{
    for (;;)
    {
        const uint32_t nBits = machine.Context().ExecuteCore();
        if ((nBits & interruptGlobalLock) == 0)
            return nBits;
        signalUnlocked->Wait(-1);
    }
}

// A context looping in the core on a thread of its own; the bits it left
// the core with once its thread ends.
struct LoopingContext
{
    Machine machine;
    std::atomic<uint32_t> bits{0};
    std::thread runner;

    // Returns once the loop runs; false when it could not be loaded.
    bool Start()
    {
        if (!machine.Load("jump -5"))
            return false;
        runner = std::thread([this] { bits = machine.Context().ExecuteCore(); });
        while (countRuningContext == 0)
            std::this_thread::yield();
        return true;
    }
};

TEST(Processor, LockGlobalStopsALoopingContext)
{
    LoopingContext looping;
    ASSERT_TRUE(looping.Start());
    LockGlobal();
    EXPECT_EQ(0u, countRuningContext);
    UnlockGlobal();
    looping.runner.join();
    EXPECT_EQ(interruptGlobalLock, looping.bits.load());
    EXPECT_EQ(0u, looping.machine.Context().GetIPLow());
}

TEST(Processor, SignedDivisionGivesTheWideResultAcrossTheNarrowBounds)
{
    // Operands on both sides of the 32-bit range: the narrow path must give
    // the 64-bit quotient and remainder bit for bit.
    const int64_t dividends[] = {INT32_MIN, INT32_MIN + 1LL, -7,           -1,        0,        7,
                                 INT32_MAX, INT32_MAX + 1LL, -(1LL << 32), INT64_MIN, INT64_MAX};
    const int64_t divisors[] = {INT32_MIN, -3, -2, 2, 3, 256, INT32_MAX, INT32_MAX + 1LL, INT32_MIN - 1LL, INT64_MAX};
    for (int64_t a : dividends)
    {
        for (int64_t b : divisors)
        {
            SCOPED_TRACE(std::to_string(a) + " / " + std::to_string(b));
            EXPECT_EQ(a / b, Arithmetic::SignedQuotient(a, b));
            EXPECT_EQ(a % b, Arithmetic::SignedRemainder(a, b));
            EXPECT_EQ(static_cast<uint64_t>(a / b),
                      Arithmetic::Divide(0, static_cast<uint64_t>(a), static_cast<uint64_t>(b)));
            EXPECT_EQ(static_cast<uint64_t>(a % b),
                      Arithmetic::Divide(1, static_cast<uint64_t>(a), static_cast<uint64_t>(b)));
        }
        // By -1: the negation (wrapping at the least value) and 0.
        EXPECT_EQ(static_cast<int64_t>(0 - static_cast<uint64_t>(a)), Arithmetic::SignedQuotient(a, -1));
        EXPECT_EQ(0, Arithmetic::SignedRemainder(a, -1));
    }
}

// An object that counts its deletion.
class DyingObject : public NXSKovara2::Object
{
public:
    explicit DyingObject(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~DyingObject() override { ++*m_pDeaths; }
    const wchar_t *GetVMClassName() override { return L"Test::Dying"; }

private:
    int *m_pDeaths;
};

TEST(Processor, ADataObjectGoesWithoutTheGlobalLockUnlessAContextRuns)
{
    NXSKovara2::StandardVM vm;
    int nDeaths = 0;
    const uint32_t nFirst = vm.AddObject(new DyingObject(&nDeaths), 0).nHandle;
    const uint32_t nSecond = vm.AddObject(new DyingObject(&nDeaths), 0).nHandle;
    // Nothing runs: the object goes and every prepared run still holds.
    const uint32_t nChanges = countPreparedStateChanges;
    vm.RemoveDataObject(nFirst, nullptr);
    EXPECT_EQ(1, nDeaths);
    EXPECT_EQ(nullptr, vm.LookupObject(nFirst));
    EXPECT_EQ(nChanges, countPreparedStateChanges);
    // A context inside the core may hold a record of the object: it is
    // stopped (and so flushes) before the object is deleted.
    LoopingContext looping;
    ASSERT_TRUE(looping.Start());
    vm.RemoveDataObject(nSecond, nullptr);
    const bool bStopped = countRuningContext == 0;
    EXPECT_TRUE(bStopped);
    EXPECT_NE(nChanges, countPreparedStateChanges);
    EXPECT_EQ(2, nDeaths);
    if (!bStopped)
    {
        LockGlobal();
        UnlockGlobal();
    }
    looping.runner.join();
    EXPECT_EQ(interruptGlobalLock, looping.bits.load());
}

TEST(Processor, AReleasedDataObjectIsKeptByItsContextOnlyWhenNothingElseUsesIt)
{
    NXSKovara2::StandardVM vm;
    int nDeaths = 0;
    auto last = [](NXSKovara2::Object *pObject) { return pObject != nullptr; };
    Context *pContext = new Context;
    // A native still uses the first: it is not kept, and goes with that use.
    DyingObject *pUsed = new DyingObject(&nDeaths);
    const uint32_t nUsed = vm.AddObject(pUsed, 0).nHandle;
    pUsed->AcquireUse();
    EXPECT_TRUE(vm.ReleaseDataObject(nUsed, pContext, last, true));
    EXPECT_EQ(nullptr, pContext->m_pSpareObject);
    EXPECT_EQ(0, nDeaths);
    pUsed->DropUse();
    EXPECT_EQ(1, nDeaths);
    // Nothing else uses the second: the context keeps it, out of the table.
    DyingObject *pFree = new DyingObject(&nDeaths);
    const uint32_t nFree = vm.AddObject(pFree, 0).nHandle;
    EXPECT_TRUE(vm.ReleaseDataObject(nFree, pContext, last, true));
    EXPECT_EQ(pFree, pContext->m_pSpareObject);
    EXPECT_EQ(nullptr, vm.LookupObject(nFree));
    EXPECT_EQ(1, nDeaths);
    // One spare at most, and none without the caller asking.
    const uint32_t nThird = vm.AddObject(new DyingObject(&nDeaths), 0).nHandle;
    EXPECT_TRUE(vm.ReleaseDataObject(nThird, pContext, last, true));
    EXPECT_EQ(2, nDeaths);
    const uint32_t nFourth = vm.AddObject(new DyingObject(&nDeaths), 0).nHandle;
    EXPECT_TRUE(vm.ReleaseDataObject(nFourth, pContext, last));
    EXPECT_EQ(3, nDeaths);
    EXPECT_EQ(pFree, pContext->m_pSpareObject);
    delete pContext;
    EXPECT_EQ(4, nDeaths) << "the spare goes with its context";
}

std::atomic<int> g_nInsideHandler{0};

void CountingAdd(Context *pContext)
{
    ++g_nInsideHandler;
    tableHandlers.pfn[opAddImmediate](pContext);
    --g_nInsideHandler;
}

TEST(Processor, GlobalLockExcludesFourRunningContexts)
{
    const uint64_t nLimit = 200000;
    std::vector<Machine *> machines;
    for (int i = 0; i < 4; ++i)
    {
        machines.push_back(new Machine);
        ASSERT_TRUE(machines.back()->Load("loop:\nadd r20,r20,1\nmove r21,r20\ncmp.lt r21,r22\ncjump r21,loop\n"
                                          "syscall 0"));
        machines.back()->Reg(22) = nLimit;
        machines.back()->Context().m_handlers[opAddImmediate] = &CountingAdd;
    }
    std::vector<uint32_t> results(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { results[i] = RunThroughLocks(*machines[i]); });
    int nViolations = 0;
    for (int i = 0; i < 1000; ++i)
    {
        // No handler runs while the lock is held.  The running count is not
        // a sign: a context that enters while the lock is held counts itself
        // for a moment, sees the lock bit and leaves without an instruction.
        LockGlobal();
        if (g_nInsideHandler != 0)
            ++nViolations;
        UnlockGlobal();
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nViolations);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(interruptSysCall, results[i]);
        EXPECT_EQ(nLimit, machines[i]->Reg(20));
        delete machines[i];
    }
    EXPECT_EQ(0u, countAssertLocked);
}

void ThrowingHandler(Context *)
{
    throw std::runtime_error("handler failed");
}

TEST(Processor, HostExceptionInAHandlerIsAnInvalidInstruction)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("nop\nnop"));
    machine.Context().m_handlers[opNop] = &ThrowingHandler;
    TraceCapture trace;
    EXPECT_EQ(interruptInvalidInstruction, machine.Run());
    EXPECT_EQ("exception in Context::ExecuteCore\n", trace.m_text);
    EXPECT_EQ(0u, countRuningContext);
}

TEST(Processor, RunStateAndExceptionMessage)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("nop\nnop"));
    Context &context = machine.Context();
    EXPECT_EQ(runFinished, context.SetRunState(runRunning));
    EXPECT_EQ(interruptRunState, context.m_nInterrupt);
    EXPECT_EQ(interruptRunState, machine.Run());
    EXPECT_EQ(0u, context.GetIPLow());
    context.m_nInterrupt = 0;
    context.SleepFrames(-1);
    EXPECT_EQ(runWaitingFrames, context.m_nRunState);
    EXPECT_EQ(-1, context.m_nWaitFrames);
    EXPECT_EQ(interruptRunState, context.m_nInterrupt);
    context.m_nInterrupt = 0;
    wchar_t text[] = L"例外のテスト";
    context.SetExceptionMessage(text);
    text[0] = L'X';
    EXPECT_STREQ(L"例外のテスト", context.GetExceptionMessage());
    EXPECT_EQ(interruptException, context.m_nInterrupt);
    context.SetExceptionMessage(L"second");
    EXPECT_STREQ(L"second", context.GetExceptionMessage());
    context.SetExceptionMessage(nullptr);
    EXPECT_EQ(nullptr, context.GetExceptionMessage());
    EXPECT_EQ(0u, context.m_nInterrupt);
}

TEST(Processor, RegisterDump)
{
    Context context;
    context.Initialize(0x100, 0x07000002);
    context.SetIP(0x1234, 0x01000003);
    for (int r = 0; r < 8; ++r)
        context.m_registers[r] = 0x1111111100000000ull * r + r;
    KSystem::KString text;
    context.FormatRegisters(text);
    std::string narrow;
    for (int i = 0; i < static_cast<int>(text.GetLength()); ++i)
        narrow += static_cast<char>(text.GetBuffer()[i]);
    std::vector<std::string> lines;
    for (size_t at = 0; at < narrow.size();)
    {
        const size_t end = narrow.find('\n', at);
        ASSERT_NE(std::string::npos, end);
        lines.push_back(narrow.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(65u, lines.size());
    EXPECT_EQ("ip=01000003:00001234", lines[0]);
    EXPECT_EQ("r0=00000000:00000000 r1=11111111:00000001 r2=22222222:00000002 r3=33333333:00000003", lines[1]);
    EXPECT_EQ("r8=07000002:00000100 r9=00000000:00000000 r10=00000000:00000000 r11=00000000:00000000", lines[3]);
    EXPECT_EQ("r240=00000000:00000000 r241=00000000:00000001 r242=FFFFFFFF:FFFFFFFF r243=00000000:FFFFFFFF", lines[61]);
    EXPECT_EQ("r248=00000000:00000000 r249=3FF00000:00000000 r250=400921FB:54442D18 r251=00000000:00000000", lines[63]);
    TraceCapture trace;
    context.DumpRegisters();
    EXPECT_EQ(narrow, trace.m_text);
}

TEST(Processor, SelectCodeRefusesWhatIsNoAttachedImage)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("nop"));
    Context &context = machine.Context();
    context.SetIP(1, machine.CodeHandle()); // at the code length
    EXPECT_EQ(1, context.SelectCode());
    EXPECT_EQ(nullptr, context.m_pCodeImage);
    EXPECT_EQ(interruptInvalidInstruction, context.m_nInterrupt);
    context.m_nInterrupt = 0;
    context.SetIP(0, machine.DataObject().GetHandle()); // a data buffer
    EXPECT_EQ(1, context.SelectCode());
    context.m_nInterrupt = 0;
    context.SetIP(0, machine.CodeHandle() + 1); // no module there
    EXPECT_EQ(1, context.SelectCode());
    // ExecuteCore without code stops at once.
    context.m_nInterrupt = 0;
    EXPECT_EQ(interruptInvalidInstruction, context.ExecuteCore());
    context.m_nInterrupt = 0;
    context.SetIP(0, machine.CodeHandle());
    EXPECT_EQ(0, context.SelectCode());
    EXPECT_EQ(1u, context.m_nCodeLength);
}

TEST(Processor, StartupHookAndIntrinsicTable)
{
    InstallStartupHook();
    const KovaraGL::KGLStartupHook *pHook = KovaraGL::GetStartupHook(KovaraGL::startupProcessor);
    ASSERT_NE(nullptr, pHook);
    EXPECT_EQ(&Initialize, pHook->pfnStart);
    EXPECT_EQ(&Close, pHook->pfnStop);
    KovaraGL::SetStartupHook(KovaraGL::startupProcessor, nullptr);
    EXPECT_EQ(nullptr, entrySysCall[countSysCall].pszName);
}

} // namespace
