// The hand-over between compiled code and the interpreter on whole VM runs:
// returns straight into a compiled caller's stub, compiled and interpreted
// functions calling each other, exceptions raised in compiled code reaching
// an interpreted handler, stack growth in the middle of a compiled push
// sequence, compiled loops leaving for the global lock, and what
// CompileNative leaves in the image for refused functions and when it runs
// twice.
#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/test_natives.h"

#include "common/qvxxs/nxs_executable_module.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_platform.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::BoxCapture;
using qvxxs_test::ShellMachine;

namespace {

std::wstring Wide(const char *psz)
{
    return std::wstring(psz, psz + strlen(psz));
}

// Compiles module n of the machine with every function except the named
// ones (those lose attribute 0x20 and stay interpreted).
void CompileExcept(ShellMachine &m, const std::vector<const char *> &interpreted, int nModule = 0)
{
    ExecutableModule &module = m.Module(nModule);
    for (const char *pszName : interpreted)
    {
        FunctionInfo *pInfo = module.GetFunctions().Find(Wide(pszName).c_str());
        ASSERT_NE(nullptr, pInfo) << pszName;
        pInfo->nAttributes &= ~static_cast<uint32_t>(FunctionInfo::attributeCompile);
    }
    module.CompileNative(0, 0, 0);
}

uint8_t FirstByte(ShellMachine &m, const char *pszName, int nModule = 0)
{
    return m.Module(nModule).GetCodeImage().GetData()[static_cast<uint32_t>(m.Function(pszName, nModule))];
}

uint32_t TableWord(const uint8_t *pTable, uint32_t nOffset)
{
    uint32_t v;
    memcpy(&v, pTable + nOffset, 4);
    return v;
}

// Counts entries into compiled code.  Every table entry is replaced by
// CountingEntry, which calls the original stub.  An entry while another
// is still running came from a compiled call or ret (which jump straight to
// the callee's or the return point's stub on the interpreter's frame); one
// with none running is a dispatch of opcode 0xFF by the interpreter's loop.
struct EntryCounter
{
    static std::map<uint32_t, uint32_t> original;
    static int nDepth;
    static int nDispatched;
    static int nDirect;

    static void CountingEntry(Context *pContext)
    {
        ++(nDepth > 0 ? nDirect : nDispatched);
        ++nDepth;
        const auto it = original.find(pContext->GetIPLow());
        if (it != original.end())
            reinterpret_cast<CompiledEntry>(static_cast<uintptr_t>(it->second))(pContext);
        else
            pContext->RaiseInterrupt(interruptInvalidInstruction);
        --nDepth;
    }

    explicit EntryCounter(ExecutableModule &module)
    {
        original.clear();
        nDepth = nDispatched = nDirect = 0;
        DualBufferObject &image = module.GetCodeImage();
        const uint32_t nCounting = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&CountingEntry));
        for (uint32_t p = 0; p + 4 <= image.GetLength(); ++p)
        {
            const uint32_t nEntry = TableWord(image.GetShadow(0), p);
            if (image.GetData()[p] != opEnterNative || nEntry == 0)
                continue;
            original[p] = nEntry;
            memcpy(image.GetShadow(0) + p, &nCounting, 4);
        }
    }
};

std::map<uint32_t, uint32_t> EntryCounter::original;
int EntryCounter::nDepth;
int EntryCounter::nDispatched;
int EntryCounter::nDirect;

const char g_szCalls[] = ".function main\n"
                         "main:\n"
                         "  move r1,5\n"
                         "  call twice\n"
                         "  call twice\n"
                         "  move acc,r1\n"
                         "  ret\n"
                         ".end\n"
                         ".function twice\n"
                         "twice:\n"
                         "  add r1,r1\n"
                         "  ret\n"
                         ".end\n";

TEST(JitHandOver, CallsAndReturnsEnterCompiledCodeWithoutTheInterpretersLoop)
{
    const struct
    {
        std::vector<const char *> interpreted;
        int nDispatched, nDirect;
    } rows[] = {
        // main's entry through the loop; both calls straight into twice's
        // entry and both returns straight back.
        {{}, 1, 4},
        // An interpreted callee: its ret leaves to the loop, which meets
        // 0xFF at the return point.
        {{"twice"}, 3, 0},
        // An interpreted caller: the compiled ret finds no entry and exits.
        {{"main"}, 2, 0},
    };
    for (const auto &row : rows)
    {
        SCOPED_TRACE(row.interpreted.empty() ? "all compiled" : row.interpreted[0]);
        ShellMachine m;
        std::string error;
        ASSERT_TRUE(m.Load(g_szCalls, &error)) << error;
        CompileExcept(m, row.interpreted);
        EntryCounter counter(m.Module());
        EXPECT_EQ(nullptr, m.Call("main"));
        EXPECT_EQ(20u, m.Reg(registerAcc));
        EXPECT_EQ(row.nDispatched, EntryCounter::nDispatched);
        EXPECT_EQ(row.nDirect, EntryCounter::nDirect);
        EXPECT_EQ(0, EntryCounter::nDepth);
    }
}

TEST(JitHandOver, ExceptionInCompiledCodeReachesAnInterpretedHandler)
{
    BoxCapture boxes;
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function f\n"
                       "  move r2,0\n"
                       "  move r1,9\n"
                       "  div r1,r2\n"
                       "  move acc,1\n"
                       "  ret\n"
                       ".end\n"
                       ".function handler\n"
                       "  move acc,r145\n"
                       "  ret\n"
                       ".end\n"));
    CompileExcept(m, {"handler"});
    EXPECT_EQ(opEnterNative, FirstByte(m, "f"));
    EXPECT_NE(opEnterNative, FirstByte(m, "handler"));
    const uint64_t nHandler = m.Function("handler");
    memcpy(m.Data(), &nHandler, 8);
    m.Reg(registerXP) = m.DataAddress(0);
    EXPECT_EQ(nullptr, m.Call("f"));
    EXPECT_EQ(0xFFFFFFFF80000000ull, m.Reg(144));
    EXPECT_EQ(m.Reg(145), m.Reg(registerAcc));
    EXPECT_EQ(9u, m.Reg(1)) << "the division left d as it was";
    KSystem::KString text;
    ASSERT_TRUE(VirtualMachine::KFormatVarArg::CopyText(&m.VM(), text, m.Reg(145)));
    EXPECT_EQ(std::wstring(L"ゼロ除算例外が発生しました"), std::wstring(text.GetBuffer(), text.GetLength()));
    EXPECT_TRUE(boxes.texts.empty());
}

TEST(JitHandOver, StackGrowsInTheMiddleOfACompiledPushSequence)
{
    // Each push of 200 registers needs 1600 bytes: the stack of 4096 bytes
    // grows at the third; pushed values and sp come out as interpreted.
    const char szDeep[] = ".function deep\n"
                          "  move r16,11\n"
                          "  move r215,5\n"
                          "  push r16,200\n"
                          "  push r16,200\n"
                          "  push r16,200\n"
                          "  push r16\n"
                          "  pop r230\n"
                          "  pop r16,200\n"
                          "  pop r16,200\n"
                          "  pop r17,200\n"
                          "  load.64 acc,[sp+8]\n"
                          "  add acc,r16\n"
                          "  add acc,r216\n"
                          "  ret\n"
                          ".end\n";
    uint64_t results[2][256];
    for (int bCompiled = 0; bCompiled < 2; ++bCompiled)
    {
        ShellMachine m;
        ASSERT_TRUE(m.Load(szDeep));
        if (bCompiled)
        {
            CompileExcept(m, {});
            ASSERT_EQ(opEnterNative, FirstByte(m, "deep"));
        }
        ThreadObject *pThread = m.VM().GetMainThread();
        ASSERT_NE(nullptr, pThread);
        const uint32_t nBefore = pThread->GetLength();
        const uint64_t nAddress = m.Function("deep");
        const uint64_t argument = 26;
        EXPECT_EQ(nullptr, pThread->CallFunction(static_cast<uint32_t>(nAddress), static_cast<uint32_t>(nAddress >> 32),
                                                 &argument, 1));
        EXPECT_EQ(26u + 11 + 5, pThread->m_registers[registerAcc]);
        EXPECT_EQ(11u, pThread->m_registers[230]);
        EXPECT_GT(pThread->GetLength(), nBefore);
        EXPECT_GE(pThread->GetLength(), 3 * 1600u + 8);
        memcpy(results[bCompiled], pThread->m_registers, sizeof(results[0]));
    }
    for (int r = 0; r < 256; ++r)
        EXPECT_EQ(results[0][r], results[1][r]) << "r" << r;
}

// Loops until word 0 at its argument is odd, counting in r3.
const char g_szSpin[] = ".function spin\n"
                        "  load.64 r1,[sp+8]\n"
                        "  move r3,0\n"
                        "spin_loop:\n"
                        "  add r3,r3,1\n"
                        "  load.64 r2,[r1]\n"
                        "  cnjump r2,spin_loop\n"
                        "  move acc,r3\n"
                        "  ret\n"
                        ".end\n";

// The low word of a register another thread's loop is counting in.
uint32_t Watch(ShellMachine &m, int r)
{
    return *reinterpret_cast<volatile uint32_t *>(&m.Reg(r));
}

// Waits (at most 60 s) until the register reaches n.
bool WaitForCount(ShellMachine &m, int r, uint32_t n)
{
    return qvxxs_test::WaitUntil([&] { return Watch(m, r) >= n; }, 60000);
}

// A call of a spinning function (spin by default) on its own thread; bDone
// is set when the call returned.
struct SpinRunner
{
    explicit SpinRunner(ShellMachine &m, const char *pszFunction = "spin")
        : thread([this, &m, pszFunction] {
              pwszResult = m.Call(pszFunction, {m.DataAddress(0)});
              bDone = true;
          })
    {}
    // Ends the loop and joins (at most 60 s).
    void Finish(ShellMachine &m)
    {
        *reinterpret_cast<volatile uint32_t *>(m.Data()) = 1;
        qvxxs_test::JoinWithin(thread, bDone, 60000, "the compiled loop after its flag was set");
    }

    const wchar_t *pwszResult = L"not run";
    std::atomic<bool> bDone{false};
    std::thread thread;
};

// Counts the system calls that go through the run loop.
class CallCountingVM : public StandardVM
{
public:
    const wchar_t *SystemCall(Context *pContext, uint32_t nIndex, void *pArguments) override
    {
        ++m_nCalls;
        return StandardVM::SystemCall(pContext, nIndex, pArguments);
    }
    int m_nCalls = 0;
};

// Natives marked direct: acc = a0 + a1 (lock-free); a failure; a counted
// change (as another thread's hold of the global lock makes one) with
// r3 + 1 in r3; the caller stopped without its interrupt bit (as an abort
// begins).  The first two keep the running count they saw.
uint32_t g_nRunningInAdd = 0;
uint32_t g_nRunningInFail = ~0u;
const wchar_t *DirectAdd(Context *pContext, void *pArguments)
{
    uint64_t a[2];
    memcpy(a, pArguments, 16);
    pContext->m_registers[registerAcc] = a[0] + a[1];
    g_nRunningInAdd = countRuningContext;
    return nullptr;
}
const wchar_t *DirectFail(Context *, void *)
{
    g_nRunningInFail = countRuningContext;
    return L"direct failure";
}
const wchar_t *DirectChange(Context *pContext, void *)
{
    NotePreparedStateChange();
    ++pContext->m_registers[3];
    return nullptr;
}
const wchar_t *DirectStop(Context *pContext, void *)
{
    pContext->m_nRunState = runFinished;
    return nullptr;
}

TEST(JitHandOver, DirectNativesRunInCompiledCodeAndLeaveWhatTheRunLoopWouldSee)
{
    BoxCapture boxes;
    StandardVM::MarkDirectNative(&DirectAdd, StandardVM::directLockFree);
    StandardVM::MarkDirectNative(&DirectFail);
    StandardVM::MarkDirectNative(&DirectChange);
    StandardVM::MarkDirectNative(&DirectStop);
    for (int bCompiled = 0; bCompiled < 2; ++bCompiled)
    {
        SCOPED_TRACE(bCompiled ? "compiled" : "interpreted");
        CallCountingVM *pVM = new CallCountingVM;
        ShellMachine m(pVM);
        const NativeRegistration rows[] = {
            {L"nxs_nakedcall_Test_DirectAdd", reinterpret_cast<void *>(&DirectAdd)},
            {L"nxs_nakedcall_Test_DirectFail", reinterpret_cast<void *>(&DirectFail)},
            {L"nxs_nakedcall_Test_DirectChange", reinterpret_cast<void *>(&DirectChange)},
            {L"nxs_nakedcall_Test_DirectStop", reinterpret_cast<void *>(&DirectStop)},
            {nullptr, nullptr},
        };
        pVM->RegisterNatives(rows, -1);
        ASSERT_TRUE(m.Load(".function sum\n"
                           "  move r1,0\n"
                           "  move r2,3\n"
                           "  move r5,100\n"
                           "sum_loop:\n"
                           "  push r1,2\n"
                           "  .native Test::DirectAdd\n"
                           "  add.sp 16\n"
                           "  move r1,acc\n"
                           "  add r5,r5,-1\n"
                           "  move r6,r5\n"
                           "  cmp.eq r6,#zero\n"
                           "  cnjump r6,sum_loop\n"
                           "  ret\n"
                           ".end\n"
                           ".function fail\n"
                           "  .native Test::DirectFail\n"
                           "  move acc,5\n"
                           "  ret\n"
                           ".end\n"
                           ".function change\n"
                           "  move r3,1\n"
                           "  .native Test::DirectChange\n"
                           "  add r3,r3,1\n"
                           "  .native Test::DirectChange\n"
                           "  move acc,r3\n"
                           "  ret\n"
                           ".end\n"
                           ".function stop\n"
                           "  move acc,1\n"
                           "  .native Test::DirectStop\n"
                           "  move acc,7\n"
                           "  ret\n"
                           ".end\n"));
        if (bCompiled)
            CompileExcept(m, {});
        // The first call resolves the native through the run loop; in
        // compiled code the other 99 run in place.
        EXPECT_EQ(nullptr, m.Call("sum"));
        EXPECT_EQ(300u, m.Reg(registerAcc));
        EXPECT_EQ(bCompiled ? 1 : 100, pVM->m_nCalls);
        // The lock-free native ran with its caller counted as running.
        EXPECT_EQ(bCompiled ? 1u : 0u, g_nRunningInAdd);
        // A failure in place is the exception the run loop delivers.
        for (int nRound = 0; nRound < 2; ++nRound)
        {
            m.Reg(registerAcc) = 0;
            EXPECT_STREQ(L"direct failure", m.Call("fail"));
            EXPECT_EQ(0u, m.Reg(registerAcc));
        }
        EXPECT_EQ(bCompiled ? 2 : 102, pVM->m_nCalls) << "the second failure ran in place";
        EXPECT_EQ(0u, g_nRunningInFail) << "a native that may take locks runs out of the count";
        // A counted change: the run is prepared again and goes on.
        for (int nRound = 0; nRound < 2; ++nRound)
        {
            EXPECT_EQ(nullptr, m.Call("change"));
            EXPECT_EQ(4u, m.Reg(registerAcc));
        }
        // A caller stopped in place stops there.
        for (int nRound = 0; nRound < 2; ++nRound)
        {
            EXPECT_EQ(nullptr, m.Call("stop"));
            EXPECT_EQ(1u, m.Reg(registerAcc)) << "the run went on after its caller was stopped";
            EXPECT_EQ(static_cast<uint32_t>(runFinished), m.Shell().m_nRunState);
        }
    }
}

// Natives that throw a C++ exception while r3 is 1 and else set acc to 7:
// one the run loop calls, one marked direct (run in place by compiled code
// once the run loop has resolved it).
const wchar_t *ThrowThroughTheLoop(Context *pContext, void *)
{
    if (pContext->m_registers[3] == 1)
        throw std::runtime_error("thrown by the native");
    pContext->m_registers[registerAcc] = 7;
    return nullptr;
}
const wchar_t *ThrowInPlace(Context *pContext, void *)
{
    if (pContext->m_registers[3] == 1)
        throw std::runtime_error("thrown by the native");
    pContext->m_registers[registerAcc] = 7;
    return nullptr;
}

// A native that throws stops the run past its call with the invalid-
// instruction fault on every path (interpreted, compiled through the run
// loop, compiled in place): its text comes back to the host, or reaches the
// handler of the frame record at xp; nothing thrown leaves the call, and the
// context runs the same function again afterwards.
TEST(JitHandOver, ANativeThatThrowsStopsPastItsCallOnEveryPath)
{
    BoxCapture boxes;
    StandardVM::MarkDirectNative(&ThrowInPlace);
    const wchar_t *const pwszFault = ContextShell::GetBitMessage(interruptInvalidInstruction);
    for (int bCompiled = 0; bCompiled < 2; ++bCompiled)
    {
        for (const char *pszFunction : {"loop", "direct"})
        {
            SCOPED_TRACE(testing::Message() << (bCompiled ? "compiled " : "interpreted ") << pszFunction);
            CallCountingVM *pVM = new CallCountingVM;
            ShellMachine m(pVM);
            const NativeRegistration rows[] = {
                {L"nxs_nakedcall_Test_ThrowThroughTheLoop", reinterpret_cast<void *>(&ThrowThroughTheLoop)},
                {L"nxs_nakedcall_Test_ThrowInPlace", reinterpret_cast<void *>(&ThrowInPlace)},
                {nullptr, nullptr},
            };
            pVM->RegisterNatives(rows, -1);
            ASSERT_TRUE(m.Load(".function loop\n"
                               "  move acc,1\n"
                               "  .native Test::ThrowThroughTheLoop\n"
                               "  move r4,acc\n"
                               "  ret\n"
                               ".end\n"
                               ".function direct\n"
                               "  move acc,1\n"
                               "  .native Test::ThrowInPlace\n"
                               "  move r4,acc\n"
                               "  ret\n"
                               ".end\n"
                               ".function handler\n"
                               "  move acc,r145\n"
                               "  ret\n"
                               ".end\n"));
            if (bCompiled)
                CompileExcept(m, {"handler"});
            const uint64_t nHandler = m.Function("handler");
            memcpy(m.Data(), &nHandler, 8);
            const uint64_t sp = m.Reg(registerSP);
            int nThrownInPlace = 0;
            for (int nRound = 0; nRound < 2; ++nRound)
            {
                SCOPED_TRACE(testing::Message() << "round " << nRound);
                const size_t nBoxes = boxes.texts.size();
                // No frame record: the fault's text comes back, ip past the
                // call, r4 never written.
                m.Reg(registerXP) = 0;
                m.Reg(3) = 1;
                m.Reg(4) = 0;
                const wchar_t *pwszText = nullptr;
                const int nCalls = pVM->m_nCalls;
                try
                {
                    pwszText = m.Call(pszFunction);
                }
                catch (...)
                {
                    ADD_FAILURE() << "the native's exception left the run";
                    break;
                }
                ASSERT_NE(nullptr, pwszText);
                EXPECT_STREQ(pwszFault, pwszText);
                EXPECT_EQ(1u, m.Reg(registerAcc));
                EXPECT_EQ(0u, m.Reg(4)) << "the run went on past the native";
                EXPECT_EQ(nBoxes + 1, boxes.texts.size());
                nThrownInPlace += pVM->m_nCalls == nCalls ? 1 : 0;
                // A frame record: its handler receives the same text.
                m.Reg(registerSP) = sp;
                m.Shell().m_nRunState = runFinished;
                m.Reg(registerXP) = m.DataAddress(0);
                EXPECT_EQ(nullptr, m.Call(pszFunction));
                EXPECT_EQ(0xFFFFFFFF80000000ull, m.Reg(144));
                EXPECT_EQ(m.Reg(145), m.Reg(registerAcc));
                KSystem::KString text;
                ASSERT_TRUE(VirtualMachine::KFormatVarArg::CopyText(&m.VM(), text, m.Reg(145)));
                EXPECT_EQ(std::wstring(pwszFault), std::wstring(text.GetBuffer(), text.GetLength()));
                EXPECT_EQ(0u, m.Reg(4));
                // The context runs the function to its end afterwards.
                m.Reg(registerXP) = 0;
                m.Reg(3) = 0;
                EXPECT_EQ(nullptr, m.Call(pszFunction));
                EXPECT_EQ(7u, m.Reg(4));
                EXPECT_EQ(sp, m.Reg(registerSP));
                EXPECT_EQ(static_cast<uint32_t>(runFinished), m.Shell().m_nRunState);
                EXPECT_EQ(nBoxes + 1, boxes.texts.size());
            }
            // Compiled, the direct native threw in place once the run loop
            // had resolved it; every other throw went through the run loop.
            EXPECT_EQ(bCompiled && strcmp(pszFunction, "direct") == 0 ? 1 : 0, nThrownInPlace);
        }
    }
}

// Natives marked direct that keep their caller's caches: one removes the
// data object named in g_nForeignRemoval as another thread would (not as
// the caller's own), one releases g_nOwnRemoval as the caller's own, and a
// lock-free one records which of the two buffers the caller's caches still
// hold (addresses in r1 and r2).
uint32_t g_nForeignRemoval = 0;
uint32_t g_nOwnRemoval = 0;
bool g_bFirstCached = false;
bool g_bSecondCached = false;
bool HeldIn(const Context *pContext, uint64_t nAddress)
{
    const uint32_t nHandle = static_cast<uint32_t>(nAddress >> 32);
    const BlockRecord &read = pContext->m_cacheRead[nHandle & 3];
    return read.nHandle == nHandle && read.nLength != 0;
}
const wchar_t *DirectRemove(Context *pContext, void *)
{
    if (g_nForeignRemoval != 0)
        pContext->m_pVM->RemoveDataObject(g_nForeignRemoval, nullptr);
    if (g_nOwnRemoval != 0)
        pContext->m_pVM->ReleaseDataObject(g_nOwnRemoval, pContext, [](Object *pObject) { return pObject != nullptr; });
    return nullptr;
}
const wchar_t *DirectHeld(Context *pContext, void *)
{
    g_bFirstCached = HeldIn(pContext, pContext->m_registers[1]);
    g_bSecondCached = HeldIn(pContext, pContext->m_registers[2]);
    return nullptr;
}

TEST(JitHandOver, ANativeThatKeepsCachesLosesThemOnlyToItsOwnRemovalsOrAnotherThreads)
{
    BoxCapture boxes;
    StandardVM::MarkDirectNative(&DirectRemove, StandardVM::directNative | StandardVM::directKeepsCaches);
    StandardVM::MarkDirectNative(&DirectHeld, StandardVM::directLockFree | StandardVM::directKeepsCaches);
    ShellMachine m;
    const NativeRegistration rows[] = {
        {L"nxs_nakedcall_Test_DirectRemove", reinterpret_cast<void *>(&DirectRemove)},
        {L"nxs_nakedcall_Test_DirectHeld", reinterpret_cast<void *>(&DirectHeld)},
        {nullptr, nullptr},
    };
    m.VM().RegisterNatives(rows, -1);
    ASSERT_TRUE(m.Load(".function touch\n"
                       "  load.64 r1,[sp+8]\n"
                       "  load.64 r2,[sp+16]\n"
                       "  load.64 r20,[r1]\n"
                       "  load.64 r21,[r2]\n"
                       "  .native Test::DirectRemove\n"
                       "  .native Test::DirectHeld\n"
                       "  move acc,r20\n"
                       "  add acc,r21\n"
                       "  ret\n"
                       ".end\n"));
    CompileExcept(m, {});
    struct Row
    {
        const char *pszName;
        bool bForeign, bOwn;
        bool bFirstCached, bSecondCached;
    } cases[] = {
        {"nothing removed: both kept", false, false, true, true},
        {"another thread's removal: the whole cache goes", true, false, false, false},
        {"the caller's own removal: only its handle goes", false, true, true, false},
    };
    for (const Row &row : cases)
    {
        SCOPED_TRACE(row.pszName);
        // The second buffer (the one released as the caller's own) and a
        // third that is no concern of the code; their handles are fresh.
        BufferObject *pSecond = new BufferObject;
        BufferObject *pThird = new BufferObject;
        ASSERT_EQ(0, pSecond->Allocate(16, 0));
        ASSERT_EQ(0, pThird->Allocate(16, 0));
        memset(pSecond->GetData(), 0, 16);
        pSecond->GetData()[0] = 5;
        m.Data()[0] = 2;
        const uint32_t nSecond = m.VM().AddObject(pSecond, 0).nHandle;
        const uint32_t nThird = m.VM().AddObject(pThird, 0).nHandle;
        ASSERT_NE(0u, nSecond);
        ASSERT_NE(0u, nThird);
        ASSERT_NE(m.DataObject().GetHandle() & 3, nSecond & 3) << "the two share a first-level record";
        const uint64_t nSecondAddress = static_cast<uint64_t>(nSecond) << 32;
        // The first call resolves the natives through the run loop; the
        // second runs them in place.
        g_nForeignRemoval = g_nOwnRemoval = 0;
        EXPECT_EQ(nullptr, m.Call("touch", {m.DataAddress(0), nSecondAddress}));
        g_nForeignRemoval = row.bForeign ? nThird : 0;
        g_nOwnRemoval = row.bOwn ? nSecond : 0;
        g_bFirstCached = g_bSecondCached = !row.bFirstCached;
        EXPECT_EQ(nullptr, m.Call("touch", {m.DataAddress(0), nSecondAddress}));
        EXPECT_EQ(7u, m.Reg(registerAcc));
        EXPECT_EQ(row.bFirstCached, g_bFirstCached);
        EXPECT_EQ(row.bSecondCached, g_bSecondCached);
        g_nForeignRemoval = g_nOwnRemoval = 0;
        if (!row.bOwn)
            m.VM().RemoveDataObject(nSecond, nullptr);
        if (!row.bForeign)
            m.VM().RemoveDataObject(nThird, nullptr);
        EXPECT_EQ(nullptr, m.VM().LookupObject(nSecond));
        EXPECT_EQ(nullptr, m.VM().LookupObject(nThird));
    }
}

TEST(JitHandOver, CompiledLoopLeavesForTheGlobalLockAndContinuesAfter)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(g_szSpin));
    CompileExcept(m, {});
    ASSERT_EQ(opEnterNative, FirstByte(m, "spin"));
    SpinRunner runner(m);
    EXPECT_TRUE(WaitForCount(m, 3, 1000));
    LockGlobal();
    EXPECT_EQ(0u, countRuningContext);
    const uint32_t nHeld = Watch(m, 3);
    KSystem::Sleep(50);
    EXPECT_EQ(nHeld, Watch(m, 3)) << "the loop ran under the global lock";
    UnlockGlobal();
    EXPECT_TRUE(WaitForCount(m, 3, nHeld + 1000));
    runner.Finish(m);
    EXPECT_EQ(nullptr, runner.pwszResult);
    EXPECT_GT(m.Reg(registerAcc), nHeld + 1000);
}

// A loop made of calls alone (each drops the return address its call
// pushed, so the stack stays put), until word 0 at its argument is odd,
// counting in r3: compiled calls go straight into the compiled callee, so
// only their own poll lets the global lock in.
const char g_szCallLoop[] = ".function calls\n"
                            "  load.64 r1,[sp+8]\n"
                            "  move r3,0\n"
                            "  move r5,0\n"
                            "  call chain\n"
                            "  move acc,r3\n"
                            "  ret\n"
                            ".end\n"
                            ".function chain\n"
                            "chain:\n"
                            "  cjump r5,chain_body\n"
                            "  load.64 r4,[sp]\n"
                            "  move r5,-1\n"
                            "chain_body:\n"
                            "  add r3,r3,1\n"
                            "  load.64 r2,[r1]\n"
                            "  cjump r2,chain_done\n"
                            "  add.sp 8\n"
                            "  call chain\n"
                            "chain_done:\n"
                            "  store.64 [sp],r4\n"
                            "  ret\n"
                            ".end\n";

TEST(JitHandOver, CompiledCallsLeaveForTheGlobalLock)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(g_szCallLoop));
    CompileExcept(m, {});
    ASSERT_EQ(opEnterNative, FirstByte(m, "chain"));
    SpinRunner runner(m, "calls");
    EXPECT_TRUE(WaitForCount(m, 3, 1000));
    // Taken on a thread of its own, so that calls that never poll fail the
    // case instead of stalling it.
    std::atomic<bool> bLocked{false};
    std::thread locker([&bLocked] {
        LockGlobal();
        bLocked = true;
    });
    qvxxs_test::JoinWithin(locker, bLocked, 60000, "the global lock against a loop of compiled calls");
    const uint32_t nHeld = Watch(m, 3);
    KSystem::Sleep(50);
    EXPECT_EQ(nHeld, Watch(m, 3)) << "the calls ran under the global lock";
    UnlockGlobal();
    EXPECT_TRUE(WaitForCount(m, 3, nHeld + 1000));
    runner.Finish(m);
    EXPECT_EQ(nullptr, runner.pwszResult);
    EXPECT_GT(m.Reg(registerAcc), nHeld + 1000);
}

TEST(JitHandOver, FourCompiledLoopsAgainstAThousandGlobalLocks)
{
    const int nLoops = 4;
    std::vector<std::unique_ptr<ShellMachine>> machines;
    for (int i = 0; i < nLoops; ++i)
    {
        machines.emplace_back(new ShellMachine);
        ASSERT_TRUE(machines.back()->Load(g_szSpin));
        CompileExcept(*machines.back(), {});
    }
    std::vector<std::unique_ptr<SpinRunner>> runners;
    for (const auto &pMachine : machines)
        runners.emplace_back(new SpinRunner(*pMachine));
    for (const auto &pMachine : machines)
        EXPECT_TRUE(WaitForCount(*pMachine, 3, 1));
    // No loop counts while the lock is held.  The running count is no sign:
    // a context that enters while the lock is held counts itself for a
    // moment, sees the lock bit and leaves without an instruction.
    int nRunUnderLock = 0;
    std::atomic<bool> bLocksDone(false);
    std::thread locker([&] {
        for (int k = 0; k < 1000; ++k)
        {
            LockGlobal();
            uint32_t counts[nLoops];
            for (int i = 0; i < nLoops; ++i)
                counts[i] = Watch(*machines[static_cast<size_t>(i)], 3);
            for (int i = 0; i < nLoops; ++i)
                if (Watch(*machines[static_cast<size_t>(i)], 3) != counts[i])
                    ++nRunUnderLock;
            UnlockGlobal();
        }
        bLocksDone = true;
    });
    qvxxs_test::JoinWithin(locker, bLocksDone, 300000, "the thread taking the global lock 1,000 times");
    for (int i = 0; i < nLoops; ++i)
        runners[static_cast<size_t>(i)]->Finish(*machines[static_cast<size_t>(i)]);
    EXPECT_EQ(0, nRunUnderLock);
    for (int i = 0; i < nLoops; ++i)
    {
        EXPECT_EQ(nullptr, runners[static_cast<size_t>(i)]->pwszResult) << "loop " << i;
        EXPECT_GT(machines[static_cast<size_t>(i)]->Reg(registerAcc), 0u) << "loop " << i;
    }
}

TEST(JitHandOver, RefusedFunctionsKeepTheirCodeAndCompilingTwiceStartsFromThePristineCode)
{
    ShellMachine m;
    ASSERT_TRUE(m.Load(".function main\n"
                       "  move r1,5\n"
                       "  call constant\n"
                       "  call outside\n"
                       "  call twice\n"
                       "  move acc,r1\n"
                       "  ret\n"
                       ".end\n"
                       ".function constant\n"
                       "constant:\n"
                       "  move r245,r1\n"
                       "  add r1,r1,1\n"
                       "  ret\n"
                       ".end\n"
                       ".function outside\n"
                       "outside:\n"
                       "  add r1,r1,2\n"
                       "  jump tail\n"
                       ".end\n"
                       ".function twice\n"
                       "twice:\n"
                       "  add r1,r1\n"
                       "tail:\n"
                       "  ret\n"
                       ".end\n"));
    ExecutableModule &module = m.Module();
    DualBufferObject &image = module.GetCodeImage();
    const std::vector<uint8_t> pristine(image.GetData(), image.GetData() + image.GetLength());
    NSLObject *pPreviousBuffers[2] = {nullptr, nullptr};
    for (int nRound = 0; nRound < 2; ++nRound)
    {
        SCOPED_TRACE(nRound == 0 ? "first compilation" : "second compilation");
        module.CompileNative(0, 0, 0);
        ASSERT_NE(nullptr, image.GetShadow(1));
        ASSERT_EQ(0, memcmp(pristine.data(), image.GetShadow(1), pristine.size()))
            << "shadow 1 holds the pristine code";
        for (int i = 0; i < 2; ++i)
        {
            EXPECT_NE(nullptr, module.GetCodeBuffer(i));
            EXPECT_NE(pPreviousBuffers[i], module.GetCodeBuffer(i));
            pPreviousBuffers[i] = module.GetCodeBuffer(i);
        }
        for (const char *pszName : {"constant", "outside"})
        {
            const FunctionInfo *pInfo = module.GetFunctions().Find(Wide(pszName).c_str());
            ASSERT_NE(nullptr, pInfo);
            for (int32_t k = 0; k < pInfo->nSize; ++k)
            {
                const uint32_t p = pInfo->nStart + static_cast<uint32_t>(k);
                EXPECT_EQ(pristine[p], image.GetData()[p]) << pszName << " byte " << k;
                EXPECT_EQ(0, image.GetShadow(0)[p]) << pszName << " table byte " << k;
            }
        }
        for (const char *pszName : {"main", "twice"})
        {
            EXPECT_EQ(opEnterNative, FirstByte(m, pszName)) << pszName;
            EXPECT_NE(0u, TableWord(image.GetShadow(0), static_cast<uint32_t>(m.Function(pszName)))) << pszName;
        }
        EXPECT_EQ(nullptr, m.Call("main"));
        EXPECT_EQ(2u * (5 + 1 + 2), m.Reg(registerAcc));
    }
}

} // namespace
