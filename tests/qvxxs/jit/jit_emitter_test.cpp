// What the generic x86 assembler emits: reuse of pointer records, the
// growing check, forms that emit nothing, bindings, and the translation
// cache that compiled code refills.
#include <gtest/gtest.h>

#include "jit/jit_harness.h"

#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_processor.h"

#include <cstring>

using namespace NXSKovara2JIT;
using namespace NXSKovara2Processor;
using qvxxs_test::JitCase;
using qvxxs_test::JitCompilation;
using qvxxs_test::Machine;

namespace {

uint32_t Read32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

TEST(JitEmitter, SecondAccessThroughTheSameBaseWidensTheFirstCheck)
{
    JitCompilation compilation;
    X86GenericAssembler &a = compilation.Main();
    a.EmitEntry();
    const Fixup first = a.Load(nullptr, 0, dataInt64, 4, 2, -1, 0, 0, false);
    ASSERT_NE(nullptr, first);
    int nRecord = -1;
    for (int i = 0; i < X86GenericAssembler::PointerRecordCount; ++i)
    {
        if (a.GetPointerRecord(i).bValid)
            nRecord = i;
    }
    ASSERT_GE(nRecord, 0);
    const X86GenericAssembler::PointerRecord &record = a.GetPointerRecord(nRecord);
    EXPECT_EQ(0u, Read32(record.pPatchMinimum));
    EXPECT_EQ(8u, Read32(record.pPatchLength));
    const uint32_t nSideUsed = compilation.SideBuffer().GetTailBlock()->nUsed;
    uint8_t *pBefore = a.GetCurrentBuffer()->GetCurrentAddress();
    EXPECT_EQ(nullptr, a.Load(nullptr, 1, dataInt64, 5, 2, -1, 0, 40, false));
    EXPECT_EQ(nullptr, a.Load(nullptr, 1, dataInt8, 6, 2, -1, 0, -3, false));
    // Only the loads themselves: no translation, no miss path.
    EXPECT_LT(a.GetCurrentBuffer()->GetCurrentAddress() - pBefore, 40);
    EXPECT_EQ(nSideUsed, compilation.SideBuffer().GetTailBlock()->nUsed);
    EXPECT_EQ(static_cast<uint32_t>(-3), Read32(record.pPatchMinimum));
    EXPECT_EQ(51u, Read32(record.pPatchLength));
    // The carry test follows: low in [3, 2^32 - 48].
    EXPECT_EQ(static_cast<uint32_t>(-3), Read32(record.pPatchLow));
    EXPECT_EQ(0xFFFFFFD0u - 3u, Read32(record.pPatchSpan));
    // A write of the base register drops the record.
    a.AddImm(2, 2, 8, false);
    EXPECT_FALSE(a.GetPointerRecord(nRecord).bValid);
}

TEST(JitEmitter, MoveOntoItselfEmitsNothing)
{
    JitCompilation compilation;
    X86GenericAssembler &a = compilation.Main();
    a.EmitEntry();
    uint8_t *pBefore = a.GetCurrentBuffer()->GetCurrentAddress();
    a.Move(5, 5, false);
    a.Move(5, 5, true);
    a.Move(240, 1, false); // a constant register keeps its value
    EXPECT_EQ(pBefore, a.GetCurrentBuffer()->GetCurrentAddress());
}

TEST(JitEmitter, TranslationBindings)
{
    JitCompilation compilation;
    X86GenericAssembler &a = compilation.Main();
    a.UnfetchTLB(0, 7);
    EXPECT_EQ(-1, a.GetBoundRegister(0));
    EXPECT_EQ(-1, a.GetBoundRegister(1));
    EXPECT_EQ(nullptr, a.PrefetchTLB(1, 7));
    EXPECT_EQ(7, a.GetBoundRegister(1));
    EXPECT_EQ(1, a.GetBinding(7));
    a.UnfetchTLB(1, 7);
    EXPECT_EQ(-1, a.GetBoundRegister(1));
    EXPECT_EQ(0xFF, a.GetBinding(7));
}

// The miss path fills the JIT's cache entry of the base register (r2: entry
// 2) with the data segment; entered again with the interpreter's caches
// cleared, the access takes the fast path and translates nothing.
int g_nTranslations = 0;

int __attribute__((fastcall)) CountingTranslate(Context *, NXSKovara2::BlockRecord *, uint32_t, uint32_t)
{
    ++g_nTranslations;
    return 0;
}

TEST(JitEmitter, MissPathRefillsTheCacheEntry)
{
    Machine machine;
    JitCase row("load.64 r4,[r2+8]");
    std::string error;
    ASSERT_TRUE(qvxxs_test::PrepareMachine(machine, row, &error)) << error;
    machine.Reg(2) = machine.DataAddress(0);
    JitCompilation compilation;
    ASSERT_TRUE(compilation.Compile(machine, {}));
    EXPECT_EQ(interruptSysCall, machine.Run());
    const NXSKovara2::BlockRecord &entry = machine.Context().m_cacheWrite[2];
    EXPECT_EQ(machine.DataObject().GetHandle(), entry.nHandle);
    EXPECT_EQ(static_cast<uint32_t>(Machine::DataLength), entry.nLength);
    uint64_t nExpected;
    memcpy(&nExpected, machine.Data() + 8, 8);
    EXPECT_EQ(nExpected, machine.Reg(4));

    Context &context = machine.Context();
    context.m_ip = static_cast<uint64_t>(machine.CodeHandle()) << 32;
    context.m_nInterrupt = 0;
    memset(context.m_cacheRead, 0, sizeof(context.m_cacheRead));
    context.m_nCacheValid = 0;
    context.m_pfnTranslateRead = &CountingTranslate;
    machine.Reg(4) = 0;
    g_nTranslations = 0;
    EXPECT_EQ(interruptSysCall, context.ExecuteCore());
    EXPECT_EQ(0, g_nTranslations);
    EXPECT_EQ(nExpected, machine.Reg(4));
}

} // namespace
