// The context shell: calls from the host with their stack discipline, the
// run loop's actions (stack extension, far jumps, the global lock, host
// breaks), VM exceptions through the frame record at xp, the interrupt
// messages and the push operations.
#include <gtest/gtest.h>

#include "common/qvxxs/nxs_thread_object.h"
#include "support/test_natives.h"
#include "win32/kovara/ksys_platform.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::ShellMachine;
using qvxxs_test::TraceRecorder;

namespace {

const uint64_t kSystemException = 0xFFFFFFFF80000000ull;

std::wstring TextOf(StandardVM &vm, uint64_t nAddress)
{
    KSystem::KString str;
    if (!VirtualMachine::KFormatVarArg::CopyText(&vm, str, nAddress))
        return L"<unmapped>";
    return std::wstring(str.GetBuffer(), str.GetLength());
}

void PutWord(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, 8);
}

// Every unhandled exception shows a box; the tests answer it.
class ContextShellTest : public testing::Test
{
protected:
    BoxCapture boxes;
};

TEST_F(ContextShellTest, CalledFunctionReturnsWithAccAndRestoredStack)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function add2\n"
                       "  load.64 acc,[sp+8]\n"
                       "  load.64 r1,[sp+16]\n"
                       "  add acc,r1\n"
                       "  ret\n"
                       ".end\n"));
    const uint64_t sp = m.Reg(registerSP);
    EXPECT_EQ(nullptr, m.Call("add2", {5, 37}));
    EXPECT_EQ(42u, m.Reg(registerAcc));
    EXPECT_EQ(sp, m.Reg(registerSP));
    EXPECT_EQ(static_cast<uint32_t>(runFinished), m.Shell().m_nRunState);
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(ContextShellTest, StackExtensionRunsTheInstructionAgain)
{
    ShellMachine m;
    // 200 registers pushed three times need more than the first 4096 bytes;
    // add.sp moves sp (and ip) before it asks for the extension.
    ASSERT_TRUE(m.Load(".function deep\n"
                       "  move r16,11\n"
                       "  push r16,200\n"
                       "  push r16,200\n"
                       "  push r16,200\n"
                       "  pop r16,200\n"
                       "  pop r16,200\n"
                       "  pop r16,200\n"
                       "  add.sp -40000\n"
                       "  move r2,sp\n"
                       "  add.sp 40000\n"
                       "  load.64 acc,[sp+8]\n"
                       "  add acc,r16\n"
                       "  ret\n"
                       ".end\n"));
    ThreadObject *pThread = m.VM().GetMainThread();
    ASSERT_NE(nullptr, pThread);
    const uint64_t nAddress = m.Function("deep");
    const uint64_t argument = 31;
    EXPECT_EQ(nullptr, pThread->CallFunction(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32),
                                             &argument, 1));
    EXPECT_EQ(42u, pThread->m_registers[registerAcc]);
    EXPECT_GE(pThread->GetLength(), 40000u + 16);
    EXPECT_EQ(0x1000000u - pThread->GetLength(), pThread->GetBase());
    // sp after add.sp -40000: 40000 below the argument and the sentinel.
    EXPECT_EQ(0x1000000u - 16 - 40000, static_cast<uint32_t>(pThread->m_registers[2]));
    EXPECT_EQ(0x1000000u, static_cast<uint32_t>(pThread->m_registers[registerSP]));
}

TEST_F(ContextShellTest, FarCallsContinueInTheOtherModule)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function caller\n"
                       "  load.64 r1,[sp+8]\n"
                       "  call r1\n"
                       "  add acc,acc\n"
                       "  ret\n"
                       ".end\n"));
    ASSERT_TRUE(m.Load(".function callee\n"
                       "  move acc,21\n"
                       "  ret\n"
                       ".end\n"));
    ASSERT_NE(m.Function("caller") >> 32, m.Function("callee", 1) >> 32);
    EXPECT_EQ(nullptr, m.Call("caller", {m.Function("callee", 1)}));
    EXPECT_EQ(42u, m.Reg(registerAcc));
}

TEST_F(ContextShellTest, FarJumpToNoObjectIsAnInvalidInstructionPointer)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function go\n"
                       "  load.64 r1,[sp+8]\n"
                       "  jump r1\n"
                       ".end\n"));
    const wchar_t *pwszText = m.Call("go", {0x05FF000000000000ull});
    ASSERT_NE(nullptr, pwszText);
    EXPECT_STREQ(L"命令ポインタが不正です", pwszText);
    ASSERT_EQ(1u, boxes.texts.size());
    EXPECT_NE(std::wstring::npos, boxes.texts[0].find(L"命令ポインタが不正です"));
    // An object that is no code image cannot run: an invalid instruction,
    // not a far jump accepted for ever.
    m.Shell().m_registers[registerSP] = m.StackAddress(ShellMachine::StackLength);
    EXPECT_STREQ(L"不正な命令が実行されました", m.Call("go", {m.DataAddress(0)}));
}

TEST_F(ContextShellTest, SystemCallWithSpOutsideTheStackIsAMemoryFault)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move r1,0x10000000\n"
                       "  move r2,sp\n"
                       "  add r2,r1\n"
                       "  move sp,r2\n"
                       "  .native Test::Add\n"
                       "  ret\n"
                       ".end\n"));
    EXPECT_STREQ(L"メモリ読み込み例外が発生しました", m.Call("f"));
}

// Stops its caller as another thread's abort does at first: the run state
// without its interrupt bit (which follows a moment later).
const wchar_t *StopCallerUnannounced(Context *pContext, void *)
{
    pContext->m_nRunState = runFinished;
    return nullptr;
}

TEST_F(ContextShellTest, RunEndsAfterANativeDuringWhichTheCallerWasStopped)
{
    ShellMachine m;
    const NativeRegistration rows[] = {
        {L"nxs_nakedcall_Test_StopCaller", reinterpret_cast<void *>(&StopCallerUnannounced)},
        {nullptr, nullptr},
    };
    m.VM().RegisterNatives(rows, -1);
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move acc,1\n"
                       "  .native Test::StopCaller\n"
                       "  move acc,7\n"
                       "  ret\n"
                       ".end\n"));
    EXPECT_EQ(nullptr, m.Call("f"));
    EXPECT_EQ(1u, m.Reg(registerAcc)) << "the run went on after its caller was stopped";
    EXPECT_EQ(static_cast<uint32_t>(runFinished), m.Shell().m_nRunState);
}

// The machine and modules the natives below change while their caller
// waits in a system call.
ShellMachine *g_pChangedMachine = nullptr;
uint64_t g_nNestedCallee = 0;

// Puts module 1 in module 0's place: the caller's segment names other code.
const wchar_t *ReplaceRunningModule(Context *, void *)
{
    StandardVM &vm = g_pChangedMachine->VM();
    vm.DetachModule(&g_pChangedMachine->Module(0));
    vm.DetachModule(&g_pChangedMachine->Module(1));
    return vm.AttachModule(&g_pChangedMachine->Module(1)) == 0 ? nullptr : L"module not attached";
}

// Runs a function of another module on the calling thread as compiled
// script calls do (registers, ip and the run state put back, here without
// the run-state interrupt) and leaves its result in r3.
const wchar_t *CallIntoOtherModule(Context *pContext, void *)
{
    ThreadObject *pThread = static_cast<ThreadObject *>(static_cast<ContextShell *>(pContext));
    std::vector<uint64_t> saved(pContext->m_registers, pContext->m_registers + 256);
    const uint64_t nSavedIP = pContext->m_ip;
    const uint64_t argument = 5;
    const wchar_t *pwszText = pThread->CallFunction(static_cast<uint32_t>(g_nNestedCallee),
                                                    static_cast<uint32_t>(g_nNestedCallee >> 32), &argument, 1);
    const uint64_t nResult = pContext->m_registers[registerAcc];
    memcpy(pContext->m_registers, saved.data(), 256 * 8);
    pContext->m_registers[3] = nResult;
    pContext->m_ip = nSavedIP;
    pContext->m_nRunState = runRunning;
    return pwszText;
}

// A run goes on after a system call with the code and stack it had, unless
// the native changed them: the code table, or the context's own records
// through a nested run in other code.
TEST_F(ContextShellTest, RunAfterASystemCallTakesTheCodeTheNativeLeft)
{
    const NativeRegistration rows[] = {
        {L"nxs_nakedcall_Test_ReplaceRunningModule", reinterpret_cast<void *>(&ReplaceRunningModule)},
        {L"nxs_nakedcall_Test_CallIntoOtherModule", reinterpret_cast<void *>(&CallIntoOtherModule)},
        {nullptr, nullptr},
    };
    {
        ShellMachine m;
        g_pChangedMachine = &m;
        m.VM().RegisterNatives(rows, -1);
        // The same code up to the native; after it only the second sets 9.
        ASSERT_TRUE(m.Load(".function f\n"
                           "  move acc,1\n"
                           "  .native Test::ReplaceRunningModule\n"
                           "  move acc,7\n"
                           "  ret\n"
                           ".end\n"));
        ASSERT_TRUE(m.Load(".function f\n"
                           "  move acc,1\n"
                           "  .native Test::ReplaceRunningModule\n"
                           "  move acc,9\n"
                           "  ret\n"
                           ".end\n"));
        const uint64_t nAddress = m.Function("f");
        EXPECT_EQ(nullptr, m.Shell().CallFunction(static_cast<uint32_t>(nAddress),
                                                  static_cast<uint32_t>(nAddress >> 32), nullptr, 0));
        EXPECT_EQ(9u, m.Reg(registerAcc)) << "the run went on in the code its segment no longer names";
        g_pChangedMachine = nullptr;
    }
    {
        ShellMachine m;
        m.VM().RegisterNatives(rows, -1);
        ASSERT_TRUE(m.Load(".function caller\n"
                           "  move r4,30\n"
                           "  .native Test::CallIntoOtherModule\n"
                           "  add r4,r3\n"
                           "  push r4\n"
                           "  pop acc\n"
                           "  ret\n"
                           ".end\n"));
        // Longer than the caller, so that its code at the caller's ip differs.
        ASSERT_TRUE(m.Load(".function callee\n"
                           "  load.64 acc,[sp+8]\n"
                           "  add acc,acc\n"
                           "  move r1,1\n"
                           "  add acc,r1\n"
                           "  move r4,100\n"
                           "  move r5,100\n"
                           "  move r6,100\n"
                           "  ret\n"
                           ".end\n"));
        g_nNestedCallee = m.Function("callee", 1);
        ThreadObject *pThread = m.VM().GetMainThread();
        ASSERT_NE(nullptr, pThread);
        const uint64_t nAddress = m.Function("caller");
        EXPECT_EQ(nullptr, pThread->CallFunction(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32),
                                                 nullptr, 0));
        EXPECT_EQ(11u, pThread->m_registers[3]);
        EXPECT_EQ(41u, pThread->m_registers[registerAcc]);
    }
}

// A shell on which another thread acts at a chosen point of a run: in the
// nth EnterRunning it stops the shell as an abort does (the run state set,
// then its bit raised), or after the nth PrepareRun it takes the global
// lock, puts module 1 in module 0's place and releases the lock.  The
// other thread is joined there, so it lands in the window every time.
class InterferingShell : public ContextShell
{
public:
    ShellMachine *pMachine = nullptr;
    int nStopAtRun = 0;
    int nSwapAfterPrepare = 0;
    bool bStopped = false;

    void EnterRunning() override
    {
        ContextShell::EnterRunning();
        if (--nStopAtRun == 0)
        {
            std::thread([this] { SetRunState(runFinished); }).join();
            bStopped = true;
        }
    }
    void PrepareRun() override
    {
        ContextShell::PrepareRun();
        if (--nSwapAfterPrepare == 0)
        {
            std::thread([this] {
                StandardVM &vm = pMachine->VM();
                LockGlobal();
                vm.DetachModule(&pMachine->Module(0));
                vm.DetachModule(&pMachine->Module(1));
                vm.AttachModule(&pMachine->Module(1));
                UnlockGlobal();
            }).join();
        }
    }
};

// The function a native below runs on its caller's context, as a script
// call of compiled code does (ip put back, and the run state unless the
// caller was stopped); its result in r3.
uint64_t g_nStopTestCallee = 0;

const wchar_t *CallOnTheSameContext(Context *pContext, void *)
{
    InterferingShell *pShell = static_cast<InterferingShell *>(static_cast<ContextShell *>(pContext));
    const uint64_t nSavedIP = pContext->m_ip;
    const wchar_t *pwszText = pShell->CallFunction(static_cast<uint32_t>(g_nStopTestCallee),
                                                   static_cast<uint32_t>(g_nStopTestCallee >> 32), nullptr, 0);
    pContext->m_registers[3] = pContext->m_registers[registerAcc];
    pContext->m_ip = nSavedIP;
    if (!pShell->bStopped)
        pContext->m_nRunState = runRunning;
    return pwszText;
}

// A stop raised after the run state was last read as running and before
// the run's interrupt word is set up for the core survives: the run ends
// before its next instruction, whether it was prepared afresh (a run from
// the host, or a nested run in other code) or resumed on its caller's
// records (a nested run in the same code, as after a system call).
TEST_F(ContextShellTest, AStopRaisedAsARunStartsIsNotLost)
{
    const NativeRegistration rows[] = {
        {L"nxs_nakedcall_Test_CallOnTheSameContext", reinterpret_cast<void *>(&CallOnTheSameContext)},
        {nullptr, nullptr},
    };
    const struct
    {
        const char *pszCase;
        int nStopAtRun;
        int nCalleeModule;
        uint64_t nAcc;
        uint64_t nR3;
        uint64_t nR4;
    } cases[] = {
        {"host run", 1, 0, 0, 0, 0},
        {"nested run, same code", 2, 0, 0, 0, 30},
        {"nested run, other code", 2, 1, 0, 0, 30},
        {"no stop", 0, 1, 41, 11, 41},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        InterferingShell *pShell = new InterferingShell;
        ShellMachine m(nullptr, pShell);
        m.VM().RegisterNatives(rows, -1);
        ASSERT_TRUE(m.Load(".function caller\n"
                           "  move r4,30\n"
                           "  .native Test::CallOnTheSameContext\n"
                           "  add r4,r3\n"
                           "  move acc,r4\n"
                           "  ret\n"
                           ".end\n"
                           ".function callee\n"
                           "  move acc,11\n"
                           "  ret\n"
                           ".end\n"));
        ASSERT_TRUE(m.Load(".function callee\n"
                           "  move acc,11\n"
                           "  ret\n"
                           ".end\n"));
        g_nStopTestCallee = m.Function("callee", c.nCalleeModule);
        pShell->nStopAtRun = c.nStopAtRun;
        EXPECT_EQ(nullptr, m.Call("caller"));
        EXPECT_EQ(c.nAcc, m.Reg(registerAcc)) << "the run went on past the stop";
        EXPECT_EQ(c.nR3, m.Reg(3));
        EXPECT_EQ(c.nR4, m.Reg(4));
        EXPECT_EQ(static_cast<uint32_t>(runFinished), m.Shell().m_nRunState);
        EXPECT_EQ(0u, m.Shell().m_nInterrupt);
    }
}

// Another thread that takes and releases the global lock after a run was
// prepared, and before it entered the core, may have changed what the
// records point at: the run is prepared again, not continued in code its
// segment no longer names.
TEST_F(ContextShellTest, ALockTakenBetweenPrepareAndCoreMakesTheRunPrepareAgain)
{
    InterferingShell *pShell = new InterferingShell;
    ShellMachine m(nullptr, pShell);
    pShell->pMachine = &m;
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move acc,7\n"
                       "  ret\n"
                       ".end\n"));
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move acc,9\n"
                       "  ret\n"
                       ".end\n"));
    pShell->nSwapAfterPrepare = 1;
    EXPECT_EQ(nullptr, m.Call("f"));
    EXPECT_EQ(9u, m.Reg(registerAcc)) << "the run went on with records of the replaced module";
    EXPECT_EQ(0u, countAssertLocked);
}

TEST_F(ContextShellTest, GlobalLockKeepsRunOutOfTheCore)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move acc,5\n"
                       "  ret\n"
                       ".end\n"));
    LockGlobal();
    std::atomic<bool> bDone(false);
    const wchar_t *pwszResult = L"not run";
    std::thread runner([&] {
        pwszResult = m.Call("f");
        bDone = true;
    });
    KSystem::Sleep(150);
    EXPECT_FALSE(bDone);
    EXPECT_EQ(0u, m.Reg(registerAcc));
    EXPECT_EQ(0u, countRuningContext);
    UnlockGlobal();
    runner.join();
    EXPECT_EQ(nullptr, pwszResult);
    EXPECT_EQ(5u, m.Reg(registerAcc));
}

TEST_F(ContextShellTest, StackAlignmentAloneRaisesNoException)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n"
                       "  add.sp 4\n"
                       "  add.sp -4\n"
                       "  move acc,9\n"
                       "  ret\n"
                       ".end\n"));
    EXPECT_EQ(nullptr, m.Shell().GetInterruptMessage(interruptStackAlignment));
    EXPECT_EQ(nullptr, m.Call("f"));
    EXPECT_EQ(9u, m.Reg(registerAcc));
}

TEST_F(ContextShellTest, ExceptionsReachTheFrameRecordOrComeBackAsText)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move r2,0\n"
                       "  div r1,r2\n"
                       "  move acc,1\n"
                       "  ret\n"
                       ".end\n"
                       ".function handler\n"
                       "  move acc,r145\n"
                       "  ret\n"
                       ".end\n"));
    // xp names nothing: the text comes back and is reported.
    m.Reg(registerXP) = 0;
    const wchar_t *pwszText = m.Call("f");
    ASSERT_NE(nullptr, pwszText);
    EXPECT_STREQ(L"ゼロ除算例外が発生しました", pwszText);
    EXPECT_EQ(1u, boxes.texts.size());

    // xp names a record whose first word is the handler.
    PutWord(m.Data(), m.Function("handler"));
    m.Shell().m_nRunState = runFinished;
    m.Reg(registerXP) = m.DataAddress(0);
    EXPECT_EQ(nullptr, m.Call("f"));
    EXPECT_EQ(kSystemException, m.Reg(144));
    const uint64_t nText = m.Reg(145);
    EXPECT_EQ(nText, m.Reg(registerAcc));
    EXPECT_EQ(7u, static_cast<uint32_t>(nText >> 32) >> 24);
    EXPECT_EQ(0u, static_cast<uint32_t>(nText));
    EXPECT_EQ(L"ゼロ除算例外が発生しました", TextOf(m.VM(), nText));
    EXPECT_EQ(1u, boxes.texts.size());
}

TEST(ContextShell, InterruptMessagesFollowTheirPriority)
{
    ContextShell shell;
    shell.SetExceptionMessage(L"pending");
    const struct
    {
        uint32_t nBits;
        const wchar_t *pwszText;
    } rows[] = {
        {0x100 | 0x200 | 0x1000, L"メモリ読み込み例外が発生しました"},
        {0x200 | 0x400, L"メモリ書き出し例外が発生しました"},
        {0x400 | 0x800 | 0x10000, L"スタックオーバーフロー例外が発生しました"},
        {0x800 | 0x1000, L"不正な命令が実行されました"},
        {0x1000 | 0x10000 | 0x1, L"ゼロ除算例外が発生しました"},
        {0x10000 | 0x1 | 0x8, L"pending"},
        {0x1 | 0x2 | 0x8, L"処理されないスタック拡張例外が発生しました"},
        {0x2 | 0x4, L"処理されない far jump 例外が発生しました"},
        {0x4 | 0x8, L"object mode 例外が発生しました"},
        {0x8, L"処理されないシステムコール例外が発生しました"},
        {0x2000, nullptr},
        {0x2000 | 0x1, nullptr},
        {0x20000000 | 0x40000000, nullptr},
        {0, nullptr},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.nBits);
        const wchar_t *pwszText = shell.GetInterruptMessage(row.nBits);
        if (row.pwszText == nullptr)
            EXPECT_EQ(nullptr, pwszText);
        else
            EXPECT_STREQ(row.pwszText, pwszText);
    }
}

TEST(ContextShell, CountWaitFrame)
{
    ContextShell shell;
    const struct
    {
        int64_t nCount;
        int nResult;
        int64_t nAfter;
    } rows[] = {{-1, 5, -1}, {0, 0, 0}, {1, 0, 0}, {3, 5, 2}};
    for (const auto &row : rows)
    {
        shell.m_nWaitFrames = row.nCount;
        EXPECT_EQ(row.nResult, shell.CountWaitFrame()) << row.nCount;
        EXPECT_EQ(row.nAfter, shell.m_nWaitFrames) << row.nCount;
    }
}

TEST_F(ContextShellTest, PushOperationsFillWholeSlots)
{
    ShellMachine m;
    const uint64_t sp = m.Reg(registerSP);
    int nSlots = -1;
    EXPECT_EQ(nullptr, m.Shell().PushString(&nSlots, L"", -1));
    EXPECT_EQ(1, nSlots);
    EXPECT_EQ(sp - 8, m.Reg(registerSP));
    m.Shell().ReleaseStack(1);
    EXPECT_EQ(nullptr, m.Shell().PushString(&nSlots, nullptr, 3));
    EXPECT_EQ(1, nSlots);
    m.Shell().ReleaseStack(1);
    // Three units and the terminator fill one slot; four need two.
    EXPECT_EQ(nullptr, m.Shell().PushString(&nSlots, L"abcd", -1));
    EXPECT_EQ(2, nSlots);
    EXPECT_EQ(L"abcd", TextOf(m.VM(), m.Reg(registerSP)));
    m.Shell().ReleaseStack(2);

    const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(nullptr, m.Shell().PushData(&nSlots, bytes, 9));
    EXPECT_EQ(2, nSlots);
    const uint8_t *pTop = static_cast<uint8_t *>(m.Shell().MapAddress(
        static_cast<uint32_t>(m.Reg(registerSP)), static_cast<uint32_t>(m.Reg(registerSP) >> 32), 16));
    ASSERT_NE(nullptr, pTop);
    const uint8_t expected[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, pTop, 16));
    m.Shell().ReleaseStack(2);
    EXPECT_EQ(sp, m.Reg(registerSP));
}

TEST_F(ContextShellTest, FailedAllocateStackLeavesSpAsItWas)
{
    ShellMachine m;
    const uint64_t sp = m.Reg(registerSP);
    uint64_t *pTop = reinterpret_cast<uint64_t *>(1);
    EXPECT_STREQ(L"スタックオーバーフローが発生しました",
                 m.Shell().AllocateStack(&pTop, ShellMachine::StackLength / 8 + 1));
    EXPECT_EQ(nullptr, pTop);
    EXPECT_EQ(sp, m.Reg(registerSP));
    // sp beyond the block: lowered it still names no stack bytes.
    m.Reg(registerSP) = m.StackAddress(2000);
    EXPECT_STREQ(L"スタックオーバーフローが発生しました", m.Shell().AllocateStack(&pTop, 10));
    EXPECT_EQ(m.StackAddress(2000), m.Reg(registerSP));
    m.Reg(registerSP) = sp;
    // A call whose arguments do not fit fails the same way.
    std::vector<uint64_t> arguments(ShellMachine::StackLength / 8, 0);
    ASSERT_TRUE(m.Load(".function f\n  ret\n.end\n"));
    EXPECT_STREQ(L"スタックオーバーフローが発生しました", m.Call("f", arguments));
    EXPECT_EQ(sp, m.Reg(registerSP));
    EXPECT_EQ(nullptr, m.Shell().AllocateStack(&pTop, 0));
}

// The sentinel and the arguments of a call may take the whole stack: the
// sentinel in the lowest slot, the arguments above it in order.  One slot
// more and the call fails with sp as it was.
TEST_F(ContextShellTest, ACallTakesItsSentinelAndArgumentsTogether)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function last\n"
                       "  load.64 acc,[sp+1016]\n"
                       "  ret\n"
                       ".end\n"));
    const uint64_t sp = m.Reg(registerSP);
    std::vector<uint64_t> arguments(ShellMachine::StackLength / 8 - 1);
    for (size_t i = 0; i < arguments.size(); ++i)
        arguments[i] = 100 + i;
    EXPECT_EQ(nullptr, m.Call("last", arguments));
    EXPECT_EQ(arguments.back(), m.Reg(registerAcc));
    EXPECT_EQ(sp, m.Reg(registerSP));
    const uint8_t *pStack = static_cast<const uint8_t *>(m.Shell().MapAddress(
        static_cast<uint32_t>(m.StackAddress(0)), static_cast<uint32_t>(m.StackAddress(0) >> 32), 24));
    ASSERT_NE(nullptr, pStack);
    uint64_t slots[3];
    memcpy(slots, pStack, 24);
    EXPECT_EQ(static_cast<uint64_t>(ContextShell::ReturnSentinel), slots[0]);
    EXPECT_EQ(100u, slots[1]);
    EXPECT_EQ(101u, slots[2]);

    arguments.push_back(5);
    m.Reg(registerAcc) = 0;
    EXPECT_STREQ(L"スタックオーバーフローが発生しました", m.Call("last", arguments));
    EXPECT_EQ(sp, m.Reg(registerSP));
    EXPECT_EQ(0u, m.Reg(registerAcc));
}

// A VM whose host break handling leaves the bit set.
class KeepBreakVM : public StandardVM
{
public:
    uint32_t ClearContextBreak(Context *, uint32_t nBits) override { return nBits; }
};

TEST_F(ContextShellTest, UnclearedHostBreakEndsAsInvalidInstruction)
{
    for (bool bKeep : {false, true})
    {
        SCOPED_TRACE(bKeep);
        ShellMachine m(bKeep ? new KeepBreakVM : nullptr);
        ASSERT_TRUE(m.Load(".function brk\n  nop\n  ret\n.end\n"));
        const uint32_t nStart = static_cast<uint32_t>(m.Function("brk"));
        m.Module().GetCodeImage().GetData()[nStart] = 0xFD;
        EXPECT_STREQ(L"不正な命令が実行されました", m.Call("brk"));
    }
}

TEST_F(ContextShellTest, VirtualCallsReadTheMethodTableWithoutCarry)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function method\n"
                       "  move acc,77\n"
                       "  ret\n"
                       ".end\n"
                       ".function evil\n"
                       "  .native Test::Log\n"
                       "  ret\n"
                       ".end\n"));
    // The object at data 0 points at its method table at data 16.
    PutWord(m.Data(), m.DataAddress(16));
    for (int i = 0; i < 4; ++i)
        PutWord(m.Data() + 16 + 8 * i, m.Function("method"));
    // The objects in the next heap slots hold evil where a carried read would land.
    BufferObject *pNext[8];
    for (BufferObject *&pBuffer : pNext)
    {
        pBuffer = new BufferObject;
        pBuffer->Allocate(64, 0);
        for (int i = 0; i < 8; ++i)
            PutWord(pBuffer->GetData() + 8 * i, m.Function("evil"));
        m.VM().AddObject(pBuffer, 0);
    }
    ASSERT_EQ(m.DataObject().GetHandle() + 1, pNext[0]->GetHandle());
    qvxxs_test::TakeNativeLog();

    const uint64_t nObject = m.DataAddress(0);
    EXPECT_EQ(nullptr, m.Shell().CallVirtual(static_cast<uint32_t>(nObject), static_cast<uint32_t>(nObject >> 32), 3,
                                             nullptr, 0));
    EXPECT_EQ(77u, m.Reg(registerAcc));

    for (uint32_t nMethod : {0x20000000u, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(nMethod);
        TraceRecorder trace;
        m.Reg(registerAcc) = 0;
        EXPECT_EQ(nullptr, m.Shell().CallVirtual(static_cast<uint32_t>(nObject), static_cast<uint32_t>(nObject >> 32),
                                                 nMethod, nullptr, 0));
        EXPECT_EQ(0u, m.VM().CallVirtualChecked(Address{0, static_cast<uint32_t>(nObject >> 32)}, nMethod, nullptr, 0));
        char line[96];
        snprintf(line, sizeof(line), "invalid index %08X:00000000 to call virtual #%d\n",
                 static_cast<unsigned>(nObject >> 32), static_cast<int>(nMethod));
        EXPECT_NE(std::string::npos, trace.Text().find(line)) << trace.Text();
        EXPECT_EQ(0u, m.Reg(registerAcc));
    }
    EXPECT_TRUE(qvxxs_test::TakeNativeLog().empty());

    TraceRecorder trace;
    EXPECT_EQ(0u, m.VM().CallVirtualChecked(Address{0, 0}, 3, nullptr, 0));
    EXPECT_EQ(nullptr, m.Shell().CallVirtual(0, 0, 3, nullptr, 0));
    EXPECT_EQ("invalid object 00000000:00000000 to call virtual #3\n"
              "invalid object 00000000:00000000 to call virtual #3\n",
              trace.Text());
}

} // namespace
