// VM threads: frame threads advanced one slice per frame, host threads with
// their run state, the thread natives and their texts, thread-local values,
// stack growth and its failures, aborting threads that wait, and the
// thread's saved state read back (also from forged streams).
#include <gtest/gtest.h>

#include "common/kovara/ksys_smart_buffer.h"
#include "common/qvxxs/nxs_native_tables.h"
#include "common/qvxxs/nxs_platform.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "support/bounded_wait.h"
#include "support/guard_page_allocator.h"
#include "support/k2_assembler.h"
#include "support/test_natives.h"
#include "win32/kovara/ksys_synchronism.h"

#include "base/nsl_heap.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::ShellMachine;

namespace {

typedef std::vector<uint8_t> Bytes;

// Start, body and end methods log 1, 2 (and 20 after SleepFrame (3) in the
// sleeping body) and 3.  Helpers for the thread's own code follow.
const char g_wszProcedures[] = ".function start\n"
                               "  move r1,1\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function body\n"
                               "  move r1,2\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function sleepy\n"
                               "  move r1,2\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  move r1,3\n"
                               "  store.64 [sp],r1\n"
                               "  .native KSystem::SleepFrame\n"
                               "  move r1,20\n"
                               "  store.64 [sp],r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function end\n"
                               "  move r1,3\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function blocked\n"
                               "  .native Test::Block\n"
                               "  move r1,2\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function convert\n"
                               "  move r2,0x4004000000000000\n"
                               "  cvt.f2i r1,r2\n"
                               "  push r1\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function fail\n"
                               "  .native Test::Fail\n"
                               "  ret\n"
                               ".end\n"
                               ".function sum\n" // sum (n) = n + sum (n - 1), 24 stack bytes a level
                               "sum_entry:\n"
                               "  load.64 r1,[sp+8]\n"
                               "  move r2,r1\n"
                               "  cmp.eq r2,#zero\n"
                               "  cjump r2,done\n"
                               "  push r1\n"
                               "  add r3,r1,-1\n"
                               "  push r3\n"
                               "  call sum_entry\n"
                               "  add.sp 8\n"
                               "  pop r1\n"
                               "  add acc,r1\n"
                               "  ret\n"
                               "done:\n"
                               "  move acc,0\n"
                               "  ret\n"
                               ".end\n"
                               ".function deep\n" // writes 8000 bytes below sp
                               "  add.sp -8000\n"
                               "  move r1,7\n"
                               "  store.64 [sp],r1\n"
                               "  add.sp 8000\n"
                               "  ret\n"
                               ".end\n"
                               ".function spin\n" // loops until word 1 of its procedure object is odd
                               "  load.64 r1,[sp+8]\n"
                               "spin_loop:\n"
                               "  load.64 r2,[r1+8]\n"
                               "  cnjump r2,spin_loop\n"
                               "  move r3,2\n"
                               "  push r3\n"
                               "  .native Test::Log\n"
                               "  add.sp 8\n"
                               "  ret\n"
                               ".end\n"
                               ".function whoami\n"
                               "  .native KSystem::Thread::GetCurrentThread\n"
                               "  ret\n"
                               ".end\n";

uint64_t Slot(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// A shell machine whose data buffer holds procedure objects: object k at
// data 64 k, its method table (body, start, end) at data 64 k + 16.
class ThreadMachine : public ShellMachine
{
public:
    explicit ThreadMachine(StandardVM *pVM = nullptr) : ShellMachine(pVM)
    {
        std::string error;
        EXPECT_TRUE(Load(g_wszProcedures, &error)) << error;
        qvxxs_test::TakeNativeLog();
        qvxxs_test::ResetTestBlock();
    }

    // A procedure object with the three methods; its address.
    uint64_t Procedure(int k, const char *pszBody, const char *pszStart = "start", const char *pszEnd = "end")
    {
        const uint32_t nAt = 64u * static_cast<uint32_t>(k);
        const uint64_t nTable = DataAddress(nAt + 16);
        memcpy(Data() + nAt, &nTable, 8);
        const uint64_t methods[3] = {Function(pszBody), Function(pszStart), Function(pszEnd)};
        memcpy(Data() + nAt + 16, methods, sizeof(methods));
        return DataAddress(nAt);
    }

    // A new thread object in heap 7, as VM code makes one.
    ThreadObject *NewThread()
    {
        Object *pObject = VM().NewObjectByClass(&Shell(), VM().RegisterClass(L"KSystem::Thread"));
        EXPECT_NE(nullptr, pObject);
        VM().AddObject(pObject, 1);
        return static_cast<ThreadObject *>(pObject->DynamicCast(&ThreadObject::m_RuntimeClass));
    }

    static uint64_t This(ThreadObject *pThread) { return static_cast<uint64_t>(pThread->GetHandle()) << 32; }

    // A thread native through the VM's lookup, from the context (the shell
    // when null); acc afterwards in *pnAcc.
    const wchar_t *Native(const wchar_t *pwszName, std::vector<uint64_t> slots, uint64_t *pnAcc = nullptr,
                          Context *pContext = nullptr)
    {
        NativeFunction pfn = VM().ResolveNativeCall(pwszName);
        EXPECT_NE(nullptr, pfn) << pwszName;
        if (pContext == nullptr)
            pContext = &Shell();
        slots.resize(4);
        pContext->m_registers[registerAcc] = 0xDEAD;
        const wchar_t *pwszText = pfn != nullptr ? pfn(pContext, slots.data()) : L"missing";
        if (pnAcc != nullptr)
            *pnAcc = pContext->m_registers[registerAcc];
        return pwszText;
    }

    // The first slot of every log entry since the last call.
    static std::vector<uint64_t> Log()
    {
        std::vector<uint64_t> values;
        for (const qvxxs_test::NativeLogEntry &entry : qvxxs_test::TakeNativeLog())
            values.push_back(entry.slots[0]);
        return values;
    }

    // A wide text at data n (with its terminator).
    uint64_t Text(uint32_t n, const wchar_t *pwszText)
    {
        memcpy(Data() + n, pwszText, (wcslen(pwszText) + 1) * 2);
        return DataAddress(n);
    }
};

Bytes SaveThread(ThreadObject &thread)
{
    KSystem::KSmartBuffer stream;
    EXPECT_EQ(0, thread.SaveState(&stream, nullptr, nullptr));
    Bytes bytes(stream.GetLength());
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

int RestoreThread(ThreadObject &thread, const Bytes &bytes)
{
    KSystem::KSmartBuffer stream;
    stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    stream.Seek(0, 0);
    return thread.RestoreState(&stream, nullptr, nullptr);
}

// Every unhandled exception shows a box; the tests answer it.
class ThreadObjectTest : public testing::Test
{
protected:
    BoxCapture boxes;
};

TEST_F(ThreadObjectTest, FrameThreadWithoutWaitRunsInOneCall)
{
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    uint64_t nAcc = 0;
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginFrameThread",
                                {ThreadMachine::This(pThread), m.Procedure(0, "body"), 100}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), ThreadMachine::Log());
    EXPECT_EQ(0u, pThread->GetProcedureObject());
    EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(pThread->m_registers[registerSP]));
    EXPECT_GE(pThread->GetLength(), 112u) << "the stack size rounded up to 16";
    // A thread does not restart itself from its own context.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginFrameThread",
                                {ThreadMachine::This(pThread), m.Procedure(0, "body"), 0}, &nAcc, pThread));
    EXPECT_EQ(0u, nAcc);
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread", {ThreadMachine::This(pThread), m.Procedure(0, "body")},
                                &nAcc, pThread));
    EXPECT_EQ(1u, nAcc);
    EXPECT_TRUE(ThreadMachine::Log().empty());
    EXPECT_FALSE(pThread->HasHostThread());
    // Without a procedure ContinueFrameThread does nothing.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::ContinueFrameThread", {ThreadMachine::This(pThread)}, &nAcc));
    EXPECT_EQ(0xDEADu, nAcc);
    EXPECT_STREQ(L"invalid stack size at Thread::BeginFrameThread",
                 m.Native(L"KSystem::Thread::BeginFrameThread",
                          {ThreadMachine::This(pThread), m.Procedure(0, "body"), 0x1000001}));
    EXPECT_TRUE(boxes.texts.empty());
}

// The sleeping body on a frame thread: three frames asleep, then the rest
// of the body and the end method.  bCompiled: the module's functions run
// compiled (the body resumes at the compiled entry after SleepFrame).
void RunSleepingFrameThread(bool bCompiled)
{
    ThreadMachine m;
    if (bCompiled)
    {
        m.Module().CompileNative(0, 0, 0);
        ASSERT_EQ(0xFF, m.Module().GetCodeImage().GetData()[static_cast<uint32_t>(m.Function("sleepy"))]);
    }
    ThreadObject *pThread = m.NewThread();
    const uint64_t nProcedure = m.Procedure(0, "sleepy");
    uint64_t nAcc = 0;
    EXPECT_EQ(nullptr,
              m.Native(L"KSystem::Thread::BeginFrameThread", {ThreadMachine::This(pThread), nProcedure, 0}, &nAcc));
    EXPECT_EQ(5u, nAcc);
    EXPECT_EQ(3, pThread->m_nWaitFrames);
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), ThreadMachine::Log());
    // The body's context reports its procedure.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::GetCurrentThreadProc", {}, &nAcc, pThread));
    EXPECT_EQ(nProcedure, nAcc);
    const struct
    {
        uint64_t nAcc;
        int64_t nFramesLeft;
        std::vector<uint64_t> log;
    } steps[] = {{5, 2, {}}, {5, 1, {}}, {0, 0, {20, 3}}};
    for (const auto &step : steps)
    {
        EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::ContinueFrameThread", {ThreadMachine::This(pThread)}, &nAcc));
        EXPECT_EQ(step.nAcc, nAcc);
        EXPECT_EQ(step.nFramesLeft, pThread->m_nWaitFrames);
        EXPECT_EQ(step.log, ThreadMachine::Log());
    }
    EXPECT_EQ(0u, pThread->GetProcedureObject());
    EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(pThread->m_registers[registerSP]))
        << "the body's argument slot is released before the end method";
}

TEST_F(ThreadObjectTest, FrameThreadSleepsFramesAndEndsAfterTheEndMethod)
{
    RunSleepingFrameThread(false);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ThreadObjectTest, CompiledFrameThreadSleepsAndResumesAcrossFrames)
{
    RunSleepingFrameThread(true);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ThreadObjectTest, NativesRefuseWhatIsNoThread)
{
    ThreadMachine m;
    const uint64_t nNoThread = m.DataAddress(0);
    const wchar_t *const names[][2] = {
        {L"KSystem::Thread::IsRunning", L"invalid this pointer at Thread::IsRunning"},
        {L"KSystem::Thread::Wait", L"invalid this pointer at Thread::Wait"},
        {L"KSystem::Thread::BeginThread", L"invalid this pointer at Thread::BeginThread"},
        {L"KSystem::Thread::BeginFrameThread", L"invalid this pointer at Thread::BeginFrameThread"},
        {L"KSystem::Thread::ContinueFrameThread", L"invalid this pointer at Thread::ContinueFrameThread"},
        {L"KSystem::Thread::ThrowException", L"invalid this pointer at Thread::ThrowException"},
    };
    for (const auto &row : names)
    {
        EXPECT_STREQ(row[1], m.Native(row[0], {nNoThread, 0, 0}));
        EXPECT_STREQ(row[1], m.Native(row[0], {0x07FFFFFF00000000ull, 0, 0}));
    }
    // The natives and the factory are found in the built-in tables.
    EXPECT_NE(nullptr, FindNativeFunctionEntry(L"KSystem_Thread_Wait", 19));
    EXPECT_NE(nullptr, FindObjectFactoryEntry(L"KSystem_Thread", 14));
    for (uint32_t i = 0; i + 1 < countNativeFunctions; ++i)
        EXPECT_LT(wcscmp(tableNativeFunctions[i].pwszName, tableNativeFunctions[i + 1].pwszName), 0);
    for (uint32_t i = 0; i + 1 < countObjectFactories; ++i)
        EXPECT_LT(wcscmp(tableObjectFactories[i].pwszName, tableObjectFactories[i + 1].pwszName), 0);
}

TEST_F(ThreadObjectTest, CurrentThreadLocalValuesAndWaitWithoutHostThread)
{
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    ASSERT_EQ(0, pThread->InitializeThread(&m.VM()));
    uint64_t nAcc = 0;
    // The shell has no owner thread object.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::GetCurrentThread", {}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::GetCurrentThreadProc", {}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    // VM code on the thread finds its thread object.
    const uint64_t nWho = m.Function("whoami");
    EXPECT_EQ(nullptr,
              pThread->CallFunction(static_cast<uint32_t>(nWho), static_cast<uint32_t>(nWho >> 32), nullptr, 0));
    EXPECT_EQ(ThreadMachine::This(pThread), pThread->m_registers[registerAcc]);

    const uint64_t nAlpha = m.Text(0, L"alpha"), nAl = m.Text(16, L"al"), nBeta = m.Text(32, L"beta");
    const struct
    {
        const wchar_t *pwszNative;
        uint64_t nName, nValue, nAcc;
    } steps[] = {
        {L"KSystem::Thread::GetLocalStorageAs", nAlpha, 0, 0},  {L"KSystem::Thread::SetLocalStorageAs", nAlpha, 11, 0},
        {L"KSystem::Thread::GetLocalStorageAs", nAlpha, 0, 11}, {L"KSystem::Thread::SetLocalStorageAs", nBeta, 22, 0},
        {L"KSystem::Thread::SetLocalStorageAs", nAl, 33, 0},    {L"KSystem::Thread::SetLocalStorageAs", nAlpha, 44, 11},
        {L"KSystem::Thread::GetLocalStorageAs", nAlpha, 0, 44}, {L"KSystem::Thread::GetLocalStorageAs", nAl, 0, 33},
        {L"KSystem::Thread::GetLocalStorageAs", nBeta, 0, 22},
    };
    for (const auto &step : steps)
    {
        EXPECT_EQ(nullptr, m.Native(step.pwszNative, {step.nName, step.nValue}, &nAcc, pThread));
        EXPECT_EQ(step.nAcc, nAcc) << step.nValue;
    }
    EXPECT_EQ(3u, pThread->GetLocalValueCount());
    // A context without an owner stores nothing.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::SetLocalStorageAs", {nAlpha, 5}, &nAcc));
    EXPECT_EQ(0u, nAcc);

    // With a frame record at xp the text goes to its handler.
    const uint64_t nHandler = m.Function("body");
    memcpy(m.Data() + 128, &nHandler, 8);
    pThread->m_registers[registerXP] = m.DataAddress(128);
    EXPECT_EQ(nullptr,
              m.Native(L"KSystem::Thread::ThrowException", {ThreadMachine::This(pThread), m.Text(160, L"thrown")}));
    EXPECT_EQ(nHandler, pThread->m_ip);
    KSystem::KString strThrown;
    ASSERT_TRUE(VirtualMachine::KFormatVarArg::CopyText(&m.VM(), strThrown, pThread->m_registers[145]));
    EXPECT_EQ(std::wstring(L"thrown"), std::wstring(strThrown.GetBuffer(), strThrown.GetLength()));

    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::Wait", {ThreadMachine::This(pThread), 1000}, &nAcc));
    EXPECT_EQ(1u, nAcc);
    EXPECT_EQ(1, pThread->Wait(1000));
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::IsRunning", {ThreadMachine::This(pThread)}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    // Suspend of a thread that is not running answers at once.
    EXPECT_EQ(0, pThread->Suspend(&m.VM(), nullptr));
    EXPECT_EQ(pThread->m_nRunState, pThread->GetSavedRunState());
}

TEST_F(ThreadObjectTest, NamesAndTextsAtABlockEndReadNothingBeyondIt)
{
    qvxxs_test::GuardPageScope guard;
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    ASSERT_EQ(0, pThread->InitializeThread(&m.VM()));
    // The data block filled with 'x' to its last unit, flush with a guard
    // page: no terminator anywhere.
    const uint32_t nUnits = ShellMachine::DataLength / 2;
    for (uint32_t i = 0; i < nUnits; ++i)
        memcpy(m.Data() + 2 * i, L"x", 2);
    const uint64_t nTail = m.DataAddress(ShellMachine::DataLength - 4);
    uint64_t nAcc = 0;
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::SetLocalStorageAs", {nTail, 9}, &nAcc, pThread));
    EXPECT_EQ(9u, pThread->GetLocalValue(L"xx"));
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::GetLocalStorageAs", {nTail}, &nAcc, pThread));
    EXPECT_EQ(9u, nAcc);
    // Without an exception frame the text comes back, cut at the block end.
    const wchar_t *pwszText =
        m.Native(L"KSystem::Thread::ThrowException", {ThreadMachine::This(pThread), nTail}, &nAcc);
    ASSERT_NE(nullptr, pwszText);
    EXPECT_STREQ(L"xx", pwszText);
}

TEST_F(ThreadObjectTest, HostThreadRunsTheProcedureAndIsRunningFollowsIt)
{
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    uint64_t nAcc = 1;
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread",
                                {ThreadMachine::This(pThread), m.Procedure(0, "blocked")}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    // The body blocks on its own host thread while this one goes on.
    qvxxs_test::WaitUntil([] { return !ThreadMachine::Log().empty(); }, 60000);
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::IsRunning", {ThreadMachine::This(pThread)}, &nAcc));
    EXPECT_EQ(~0ull, nAcc);
    EXPECT_EQ(4, pThread->Wait(20));
    // A caller that is not running does not wait.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::Wait", {ThreadMachine::This(pThread), ~0ull}, &nAcc));
    EXPECT_EQ(2u, nAcc);
    m.Shell().m_nRunState = runRunning;
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::Wait", {ThreadMachine::This(pThread), 30}, &nAcc));
    EXPECT_EQ(4u, nAcc);
    qvxxs_test::ReleaseTestBlock();
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::Wait", {ThreadMachine::This(pThread), ~0ull}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    m.Shell().m_nRunState = runFinished;
    qvxxs_test::ResetTestBlock();
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), ThreadMachine::Log());
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::IsRunning", {ThreadMachine::This(pThread)}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    EXPECT_EQ(static_cast<uint32_t>(ThreadObject::modeIdle), pThread->GetMode());

    // Floating-point conversion on the thread rounds to nearest even.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread",
                                {ThreadMachine::This(pThread), m.Procedure(1, "convert")}, &nAcc));
    EXPECT_EQ(0, pThread->Wait(-1));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), ThreadMachine::Log());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ThreadObjectTest, AbortEndsThreadsBlockedInWaitAndInNatives)
{
    ThreadMachine m;
    ThreadObject *pBlocked = m.NewThread();
    ThreadObject *pWaiter = m.NewThread();
    // The waiter's body waits without limit for the blocked thread.
    const std::string waitBody = ".function waits\n"
                                 "  load.64 r1,[sp+8]\n"
                                 "  load.64 r1,[r1+8]\n" // the thread to wait for, word 1 of the object
                                 "  move r2,-1\n"
                                 "  push r1,2\n"
                                 "  .native KSystem::Thread::Wait\n"
                                 "  add.sp 16\n"
                                 "  push acc\n"
                                 "  .native Test::Log\n"
                                 "  add.sp 8\n"
                                 "  ret\n"
                                 ".end\n";
    ASSERT_TRUE(m.Load(waitBody));
    uint64_t nAcc = 1;
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread",
                                {ThreadMachine::This(pBlocked), m.Procedure(0, "blocked")}, &nAcc));
    const uint64_t nWaiterProcedure = m.Procedure(1, "start");
    const uint64_t methods[3] = {m.Function("waits", 1), m.Function("start"), m.Function("end")};
    memcpy(m.Data() + 64 + 16, methods, sizeof(methods));
    const uint64_t nBlockedThis = ThreadMachine::This(pBlocked);
    memcpy(m.Data() + 64 + 8, &nBlockedThis, 8);
    EXPECT_EQ(nullptr,
              m.Native(L"KSystem::Thread::BeginThread", {ThreadMachine::This(pWaiter), nWaiterProcedure}, &nAcc));
    EXPECT_EQ(0u, nAcc);
    // Both start methods have run (on a loaded machine that can take a
    // while); the bodies are then in their waits or on their way there.
    std::vector<uint64_t> started;
    EXPECT_TRUE(qvxxs_test::WaitUntil(
        [&] {
            const std::vector<uint64_t> log = ThreadMachine::Log();
            started.insert(started.end(), log.begin(), log.end());
            return started.size() >= 2;
        },
        20000));
    EXPECT_EQ((std::vector<uint64_t>{1, 1}), started);
    EXPECT_TRUE(pWaiter->IsRunning());
    EXPECT_TRUE(pBlocked->IsRunning());
    pWaiter->AbortThread();
    EXPECT_FALSE(pWaiter->HasHostThread());
    EXPECT_TRUE(pBlocked->IsRunning());
    pBlocked->AbortThread();
    EXPECT_FALSE(pBlocked->HasHostThread());
    // Both waits ended with their callers stopped: nothing more logged.
    EXPECT_EQ(std::vector<uint64_t>{}, ThreadMachine::Log());

    // The VM's end stops threads that still wait.
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread",
                                {ThreadMachine::This(pBlocked), m.Procedure(0, "blocked")}, &nAcc));
    EXPECT_EQ(nullptr,
              m.Native(L"KSystem::Thread::BeginThread", {ThreadMachine::This(pWaiter), nWaiterProcedure}, &nAcc));
    Platform::Sleep(50);
    m.VM().Terminate();
    EXPECT_EQ(nullptr, m.VM().LookupObject(nBlockedThis >> 32));
}

TEST_F(ThreadObjectTest, AbortingAWaitedThreadKeepsItsRecordUntilTheWaitLetsGo)
{
    // A thread waiting on another holds the other's host-thread record; an
    // abort of the other meanwhile must not delete it under the waiter (the
    // waiter's next wait would call into freed memory).
    ThreadMachine m;
    ThreadObject *pBlocked = m.NewThread();
    uint64_t nAcc = 1;
    EXPECT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread",
                                {ThreadMachine::This(pBlocked), m.Procedure(0, "blocked")}, &nAcc));
    KSystem::KSynchronismInterface *pHeld = pBlocked->HoldWaitable();
    ASSERT_NE(nullptr, pHeld);
    std::atomic<bool> bAborted(false);
    std::thread aborter([&] {
        pBlocked->AbortThread();
        bAborted = true;
    });
    EXPECT_FALSE(qvxxs_test::WaitUntil([&] { return bAborted.load(); }, 300))
        << "the abort ended while its record was held";
    if (!bAborted)
    {
        EXPECT_EQ(0, pHeld->Wait(20000)) << "the held record is the ended thread's";
    }
    pBlocked->ReleaseWaitable();
    qvxxs_test::JoinWithin(aborter, bAborted, 20000, "the abort after the hold was given back");
    EXPECT_FALSE(pBlocked->HasHostThread());
    EXPECT_EQ(nullptr, pBlocked->HoldWaitable()) << "no record to hold after the abort";
}

TEST_F(ThreadObjectTest, StackGrowsForDeepRecursionKeepingItsTop)
{
    ThreadMachine m;
    ThreadObject *pThread = m.VM().GetMainThread();
    ASSERT_NE(nullptr, pThread);
    const uint64_t nSum = m.Function("sum");
    // Deep enough for several doublings from 4096 bytes; every level reads
    // back the value it saved before the stack moved.
    const uint64_t n = 10000;
    EXPECT_EQ(nullptr, pThread->CallFunction(static_cast<uint32_t>(nSum), static_cast<uint32_t>(nSum >> 32), &n, 1));
    EXPECT_EQ(n * (n + 1) / 2, pThread->m_registers[registerAcc]);
    EXPECT_GE(pThread->GetLength(), 24u * n);
    EXPECT_EQ(ThreadObject::StackTop - pThread->GetLength(), pThread->GetBase());
    EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(pThread->m_registers[registerSP]));
    // The argument and the return sentinel are still where the call put them.
    const uint8_t *pTop = pThread->GetData() + pThread->GetLength();
    EXPECT_EQ(n, Slot(pTop - 8));
    EXPECT_EQ(~0ull, Slot(pTop - 16));
}

class NoInitialStack : public StandardVM
{
public:
    uint32_t GetInitialStackSize() override { return 0; }
};

// The engine heap, but no block grows beyond 4096 bytes.
void *HeapAllocate(uint32_t nBytes)
{
    return nslHeapAllocate(nullptr, nBytes, 0);
}

void *HeapReallocateSmall(void *pBlock, uint32_t nBytes)
{
    return nBytes > 4096 ? nullptr : nslHeapReallocate(nullptr, pBlock, nBytes, 0);
}

void HeapFree(void *pBlock)
{
    nslHeapFree(nullptr, pBlock, 0);
}

const Buffer::Allocator g_smallBlocks = {&HeapAllocate, &HeapReallocateSmall, &HeapFree};

TEST_F(ThreadObjectTest, StackGrowthFailuresRaiseStackOverflowAndKeepTheStack)
{
    ThreadMachine m(new NoInitialStack);
    ThreadObject *pThread = m.VM().GetMainThread();
    ASSERT_NE(nullptr, pThread);
    EXPECT_EQ(0u, pThread->GetLength());
    // An empty stack with an initial size of 0 grows to 4096 bytes.
    const uint64_t nBody = m.Function("body");
    EXPECT_EQ(nullptr,
              pThread->CallFunction(static_cast<uint32_t>(nBody), static_cast<uint32_t>(nBody >> 32), nullptr, 0));
    EXPECT_EQ(4096u, pThread->GetLength());
    memset(pThread->GetData() + 4096 - 64, 0x5A, 64);

    // No block above 4096 bytes: the growth fails, length and base stay.
    {
        const Buffer::Allocator *pPrevious = Buffer::SetAllocator(&g_smallBlocks);
        const uint64_t nDeep = m.Function("deep");
        EXPECT_STREQ(
            L"スタックオーバーフロー例外が発生しました",
            pThread->CallFunction(static_cast<uint32_t>(nDeep), static_cast<uint32_t>(nDeep >> 32), nullptr, 0));
        EXPECT_EQ(4096u, pThread->GetLength());
        EXPECT_EQ(ThreadObject::StackTop - 4096, pThread->GetBase());
        EXPECT_EQ(0x5A, pThread->GetData()[4096 - 64]);
        Buffer::SetAllocator(pPrevious);
    }
    // An sp above the stack's top is an overflow, not a growth.
    pThread->m_registers[registerSP] = (pThread->m_registers[registerSP] & 0xFFFFFFFF00000000ull) | 0x1000010u;
    EXPECT_EQ(interruptStackOverflow, pThread->OnStackExtension(interruptStackExtension) & interruptStackOverflow);
    EXPECT_EQ(4096u, pThread->GetLength());
}

TEST_F(ThreadObjectTest, FrameThreadSavedBetweenFramesFinishesAfterRestore)
{
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    uint64_t nAcc = 0;
    const uint64_t nProcedure = m.Procedure(0, "sleepy");
    ASSERT_EQ(nullptr,
              m.Native(L"KSystem::Thread::BeginFrameThread", {ThreadMachine::This(pThread), nProcedure, 0}, &nAcc));
    ASSERT_EQ(5u, nAcc);
    pThread->SetLocalValue(L"score", 77);
    pThread->SetLocalValue(L"level", 3);
    ThreadMachine::Log();
    const Bytes saved = SaveThread(*pThread);
    EXPECT_EQ(static_cast<uint32_t>(runWaitingFrames), pThread->m_nRunState) << "the save gives the state back";

    // A fresh VM with the same module and data, the thread at its old handle.
    ThreadMachine fresh;
    memcpy(fresh.Data(), m.Data(), ShellMachine::DataLength);
    ThreadObject *pRestored = new ThreadObject;
    ASSERT_EQ(pThread->GetHandle(), fresh.VM().PutObjectAt(0, pThread->GetHandle(), pRestored).nHandle);
    ASSERT_EQ(0, RestoreThread(*pRestored, saved));
    ASSERT_EQ(0, pRestored->AttachVM(&fresh.VM(), nullptr));
    EXPECT_FALSE(pRestored->HasHostThread()) << "a frame thread has no host thread of its own";
    EXPECT_EQ(0, memcmp(pThread->m_registers, pRestored->m_registers, sizeof(pThread->m_registers)));
    EXPECT_EQ(pThread->m_ip, pRestored->m_ip);
    EXPECT_EQ(pThread->GetLength(), pRestored->GetLength());
    EXPECT_EQ(0, memcmp(pThread->GetData(), pRestored->GetData(), pThread->GetLength()));
    EXPECT_EQ(nProcedure, pRestored->GetProcedureObject());
    EXPECT_EQ(77u, pRestored->GetLocalValue(L"score"));
    EXPECT_EQ(3u, pRestored->GetLocalValue(L"level"));

    // Both finish alike.  The saved form carries no wait-frame count: the
    // restored thread resumes at its first frame.
    for (ThreadMachine *pMachine : {&m, &fresh})
    {
        ThreadObject *p = pMachine == &m ? pThread : pRestored;
        std::vector<uint64_t> results;
        do
        {
            EXPECT_EQ(nullptr,
                      pMachine->Native(L"KSystem::Thread::ContinueFrameThread", {ThreadMachine::This(p)}, &nAcc));
            results.push_back(nAcc);
        } while (nAcc == 5 && results.size() < 5);
        const std::vector<uint64_t> expected =
            pMachine == &m ? std::vector<uint64_t>{5, 5, 0} : std::vector<uint64_t>{0};
        EXPECT_EQ(expected, results);
        EXPECT_EQ((std::vector<uint64_t>{20, 3}), ThreadMachine::Log());
        EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(p->m_registers[registerSP]));
    }
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ThreadObjectTest, HostThreadSuspendedForASaveResumesAfterRestore)
{
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    const uint64_t nProcedure = m.Procedure(0, "spin");
    uint64_t nAcc = 1;
    ASSERT_EQ(nullptr, m.Native(L"KSystem::Thread::BeginThread", {ThreadMachine::This(pThread), nProcedure}, &nAcc));
    ASSERT_EQ(0u, nAcc);
    qvxxs_test::WaitUntil([&] { return pThread->GetMode() == ThreadObject::modeBody; }, 60000);
    ASSERT_EQ(static_cast<uint32_t>(ThreadObject::modeBody), pThread->GetMode());
    EXPECT_EQ((std::vector<uint64_t>{1}), ThreadMachine::Log());
    // The save stops the spinning body and lets it go on afterwards.
    const Bytes saved = SaveThread(*pThread);
    EXPECT_EQ(static_cast<uint32_t>(runRunning), pThread->GetSavedRunState());
    EXPECT_TRUE(pThread->IsRunning());
    ThreadMachine fresh;
    memcpy(fresh.Data(), m.Data(), ShellMachine::DataLength);
    const uint64_t nGo = 1;
    memcpy(m.Data() + 8, &nGo, 8);
    EXPECT_EQ(0, pThread->Wait(-1));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), ThreadMachine::Log());

    // Restored, the thread gets a host thread that resumes in the body.
    ThreadObject *pRestored = new ThreadObject;
    ASSERT_EQ(pThread->GetHandle(), fresh.VM().PutObjectAt(0, pThread->GetHandle(), pRestored).nHandle);
    ASSERT_EQ(0, RestoreThread(*pRestored, saved));
    EXPECT_EQ(static_cast<uint32_t>(ThreadObject::modeBody), pRestored->GetMode());
    ASSERT_EQ(0, pRestored->AttachVM(&fresh.VM(), nullptr));
    EXPECT_TRUE(pRestored->HasHostThread());
    memcpy(fresh.Data() + 8, &nGo, 8);
    EXPECT_EQ(0, pRestored->Wait(-1));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), ThreadMachine::Log());
    EXPECT_EQ(static_cast<uint32_t>(ThreadObject::modeIdle), pRestored->GetMode());
    EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(pRestored->m_registers[registerSP]));
    EXPECT_TRUE(boxes.texts.empty());
}

// A thread that stops between its start and body methods until let go.
class SwitchHeldThread : public ThreadObject
{
public:
    std::atomic<bool> m_bAtSwitch{false};
    std::atomic<bool> m_bGo{false};

protected:
    void OnProcedureSwitch(uint32_t nNextMode) override
    {
        if (nNextMode != modeBody)
            return;
        m_bAtSwitch = true;
        qvxxs_test::WaitUntil([this] { return m_bGo.load(); }, 20000);
    }
};

TEST_F(ThreadObjectTest, SaveDuringTheSwitchToTheBodySeesOneSideOfIt)
{
    ThreadMachine m;
    SwitchHeldThread *pThread = new SwitchHeldThread;
    ASSERT_NE(0u, m.VM().AddObject(pThread, 1).nHandle);
    uint64_t nAcc = 1;
    ASSERT_EQ(nullptr,
              m.Native(L"KSystem::Thread::BeginThread", {ThreadMachine::This(pThread), m.Procedure(0, "body")}, &nAcc));
    ASSERT_TRUE(qvxxs_test::WaitUntil([&] { return pThread->m_bAtSwitch.load(); }, 10000));
    // The start method has returned and given back its argument slot; the
    // body's call is not set up.  The save waits for one side of the switch.
    std::atomic<bool> bSaved{false};
    KSystem::KSmartBuffer stream;
    int nSaved = -1;
    std::thread saver([&] {
        nSaved = pThread->SaveState(&stream, nullptr, nullptr);
        bSaved = true;
    });
    qvxxs_test::WaitUntil([&] { return pThread->GetSaveHolds() != 0 || bSaved.load(); }, 10000);
    pThread->m_bGo = true;
    qvxxs_test::JoinWithin(saver, bSaved, 20000, "the save");
    ASSERT_EQ(0, nSaved);
    EXPECT_EQ(0u, pThread->GetSaveHolds());
    EXPECT_EQ(0, pThread->Wait(-1));
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), ThreadMachine::Log());
    Bytes saved(stream.GetLength());
    stream.ReadAt(0, saved.data(), static_cast<uint32_t>(saved.size()));

    // Saved with the body's call set up, the restored thread runs the body
    // and the end method once and leaves its stack empty.
    ThreadMachine fresh;
    memcpy(fresh.Data(), m.Data(), ShellMachine::DataLength);
    ThreadObject *pRestored = new ThreadObject;
    ASSERT_EQ(pThread->GetHandle(), fresh.VM().PutObjectAt(0, pThread->GetHandle(), pRestored).nHandle);
    ASSERT_EQ(0, RestoreThread(*pRestored, saved));
    EXPECT_EQ(static_cast<uint32_t>(ThreadObject::modeBody), pRestored->GetMode());
    EXPECT_EQ(static_cast<uint32_t>(runRunning), pRestored->m_nRunState);
    EXPECT_EQ(m.Function("body"), pRestored->m_ip);
    EXPECT_EQ(ThreadObject::StackTop - 16, static_cast<uint32_t>(pRestored->m_registers[registerSP]));
    ASSERT_EQ(0, pRestored->AttachVM(&fresh.VM(), nullptr));
    EXPECT_EQ(0, pRestored->Wait(-1));
    EXPECT_EQ((std::vector<uint64_t>{2, 3}), ThreadMachine::Log());
    EXPECT_EQ(ThreadObject::StackTop, static_cast<uint32_t>(pRestored->m_registers[registerSP]));
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ThreadObjectTest, ForgedThreadStatesAreRefused)
{
    qvxxs_test::GuardPageScope guard(1 << 20);
    ThreadMachine m;
    ThreadObject *pThread = m.NewThread();
    ASSERT_EQ(0, pThread->InitializeThread(&m.VM()));
    pThread->SetLocalValue(L"ab", 5);
    pThread->m_registers[240] = 0x1234; // a constant register the stream must not set
    const Bytes saved = SaveThread(*pThread);
    pThread->m_registers[240] = 0;
    ThreadObject *pCheck = m.NewThread();
    ASSERT_EQ(0, RestoreThread(*pCheck, saved));
    EXPECT_EQ(5u, pCheck->GetLocalValue(L"ab"));
    EXPECT_EQ(pThread->m_registers[240], pCheck->m_registers[240]);

    // Offsets: the stack form (length, base, bytes), then the fixed part.
    const uint32_t nStack = 8 + pThread->GetLength();
    const uint32_t nCount = nStack + 2048 + 40, nNameLength = nCount + 4;
    const struct
    {
        const char *pszName;
        uint32_t nAt;
        uint32_t nValue;
    } forged[] = {
        {"local count 0xFFFFFFFF", nCount, 0xFFFFFFFFu},   {"name length 0x7FFFFFFF", nNameLength, 0x7FFFFFFFu},
        {"name length beyond the stream", nNameLength, 3}, {"stack not ending at 0x1000000", 4, 0x100},
        {"stack length 0x7FFFFFF0", 0, 0x7FFFFFF0u},       {"mode 9", nStack + 2048 + 32, 9},
    };
    for (const auto &row : forged)
    {
        Bytes bytes = saved;
        for (int i = 0; i < 4; ++i)
            bytes[row.nAt + i] = static_cast<uint8_t>(row.nValue >> (8 * i));
        ThreadObject *pForged = m.NewThread();
        EXPECT_EQ(1, RestoreThread(*pForged, bytes)) << row.pszName;
    }
    // A cut stream fails at every length.
    for (size_t n = 0; n < saved.size(); n += 97)
    {
        ThreadObject *pCut = m.NewThread();
        EXPECT_EQ(1, RestoreThread(*pCut, Bytes(saved.begin(), saved.begin() + static_cast<long>(n)))) << n;
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::RefusedRequests());
}

TEST_F(ThreadObjectTest, VMCallsRunOnItsThreads)
{
    ThreadMachine m;
    // Four host threads call at once, each on a pooled thread of its own.
    const uint64_t nSum = m.Function("sum");
    const Address sum{static_cast<uint32_t>(nSum), static_cast<uint32_t>(nSum >> 32)};
    std::atomic<int> nGood(0);
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k)
        callers.emplace_back([&, k] {
            for (int i = 0; i < 20; ++i)
            {
                const uint64_t n = 100 + static_cast<uint64_t>(k * 20 + i);
                if (m.VM().CallFunctionPooled(sum, &n, 1) == n * (n + 1) / 2)
                    ++nGood;
            }
        });
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(80, nGood.load());

    // Initializers run at attach in list order on the call thread; a
    // failing second finalizer keeps the module attached.
    ExecutableModuleMaker *pModule = new ExecutableModuleMaker;
    pModule->InitializeHeader();
    ASSERT_TRUE(qvxxs_test::Assemble(*pModule, g_wszProcedures));
    ASSERT_EQ(0, pModule->Finish());
    const FunctionInfo *pStart = pModule->GetFunctions().Find(L"start");
    const FunctionInfo *pEnd = pModule->GetFunctions().Find(L"end");
    const FunctionInfo *pFail = pModule->GetFunctions().Find(L"fail");
    ASSERT_TRUE(pStart != nullptr && pEnd != nullptr && pFail != nullptr);
    pModule->GetInitializers().Add(pEnd->nStart);
    pModule->GetInitializers().Add(pStart->nStart);
    pModule->GetFinalizers().Add(pStart->nStart);
    pModule->GetFinalizers().Add(pFail->nStart);
    ThreadMachine::Log();
    EXPECT_EQ(nullptr, m.VM().LoadModule(pModule, -1));
    const auto log = qvxxs_test::TakeNativeLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(3u, log[0].slots[0]);
    EXPECT_EQ(1u, log[1].slots[0]);
    EXPECT_EQ(static_cast<Context *>(m.VM().GetCallThread()), log[0].pContext);
    EXPECT_STREQ(L"test failure", m.VM().UnloadModule(pModule));
    EXPECT_EQ((std::vector<uint64_t>{1}), ThreadMachine::Log());
    EXPECT_GE(m.VM().FindModuleIndex(pModule), 0);
    pModule->GetFinalizers().RemoveAll();
    EXPECT_EQ(nullptr, m.VM().UnloadModule(pModule));
    EXPECT_LT(m.VM().FindModuleIndex(pModule), 0);
    delete pModule;
}

} // namespace
