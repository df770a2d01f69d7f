// The JIT's code buffers and its driver.
#include <gtest/gtest.h>

#include "support/guard_page_allocator.h"
#include "support/machine_fixture.h"

#include "base/nsl_debug_output.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "common/qvxxs/jit/nxs_jit_code_buffer.h"
#include "common/qvxxs/jit/nxs_jit_driver.h"
#include "common/qvxxs/nxs_executable_module.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2JIT;
using NXSKovara2::ExecutableModule;
using NXSKovara2::FunctionInfo;

namespace {

// Collects the debug output in m_text while the object lives. The constructor passes this as the
// hook's context, so the static Hook finds its object. The tests declare it right before
// CompileNative, because some of them expect the driver's text at position 0.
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

// Fills the buffer through Write in pieces of at most MaxWrite bytes, since one longer write is
// refused. The last piece takes the remainder, so a call adds exactly nCount bytes unless the
// buffer drops them.
void WriteBytes(CodeBuffer &buffer, uint32_t nCount)
{
    const uint8_t bytes[CodeBuffer::MaxWrite] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    while (nCount > 0)
    {
        const uint32_t n = nCount < CodeBuffer::MaxWrite ? nCount : CodeBuffer::MaxWrite;
        buffer.Write(bytes, n);
        nCount -= n;
    }
}

TEST(JitCodeBuffer, BlocksAreLinkedAtTheMargin)
{
    X86CodeBuffer buffer;
    EXPECT_EQ(0x10000u, buffer.GetBlockSize());
    EXPECT_EQ(64u, buffer.GetMargin());
    // The first block is made on demand, so this call has to come before GetHeadBlock, which is
    // null for an untouched buffer.
    uint8_t *pStart = buffer.GetCurrentAddress();
    ASSERT_NE(nullptr, pStart);
    CodeBuffer::Block *pFirst = buffer.GetHeadBlock();
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pFirst->pStart) % 16);
    EXPECT_EQ(pStart, pFirst->pStart);
    // Up to a free space of 65 the block stays.
    WriteBytes(buffer, pFirst->nCapacity - 65);
    EXPECT_EQ(65u, pFirst->GetFree());
    EXPECT_EQ(pFirst, buffer.GetTailBlock());
    // One more byte: a new block, and E9 rel32 from the old write position.
    const uint32_t nUsed = pFirst->nUsed;
    // This byte brings the free space from 65 down to the margin of 64, which triggers the link.
    // The old block then holds nUsed + 1 bytes of code plus the 5-byte jump, so it ends with 59
    // bytes free.
    WriteBytes(buffer, 1);
    CodeBuffer::Block *pSecond = buffer.GetTailBlock();
    ASSERT_NE(pFirst, pSecond);
    EXPECT_EQ(pSecond, pFirst->pNext);
    EXPECT_EQ(nUsed + 1 + 5, pFirst->nUsed);
    const uint8_t *pJump = pFirst->pStart + nUsed + 1;
    EXPECT_EQ(0xE9, pJump[0]);
    int32_t nRelative;
    // The displacement sits at an unaligned address behind the opcode, hence the memcpy. It counts
    // from the end of the 5-byte jump, which is why the check adds pJump + 5.
    memcpy(&nRelative, pJump + 1, 4);
    EXPECT_EQ(pSecond->pStart, pJump + 5 + nRelative);
    EXPECT_EQ(pSecond->pStart, buffer.GetCurrentAddress());
}

TEST(JitCodeBuffer, ReserveTakesAlignedConstantsFromTheTop)
{
    X86CodeBuffer buffer;
    uint8_t *p8 = buffer.Reserve(8, 8);
    CodeBuffer::Block *pBlock = buffer.GetHeadBlock();
    ASSERT_NE(nullptr, pBlock);
    EXPECT_EQ(pBlock->pStart + pBlock->nCapacity - 8, p8);
    // Constants grow downwards from the end of the block. With 8 bytes taken, 16 more would start
    // at nCapacity - 24, which is not a multiple of 16; rounding down gives nCapacity - 32, so
    // nReserved counts 8 bytes of padding too.
    uint8_t *p16 = buffer.Reserve(16, 16);
    EXPECT_EQ(32u, pBlock->nReserved);
    EXPECT_EQ(pBlock->pStart + pBlock->nCapacity - 32, p16);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p16) % 16);
}

TEST(JitCodeBuffer, FinalizedBlocksAreExecuteRead)
{
    X86CodeBuffer buffer;
    // More than one block can hold, so the loop below also checks a block that was already left
    // behind, not just the one being written.
    WriteBytes(buffer, 0x10000 + 100);
    ASSERT_NE(buffer.GetHeadBlock(), buffer.GetTailBlock());
    buffer.Finalize();
    for (CodeBuffer::Block *pBlock = buffer.GetHeadBlock(); pBlock != nullptr; pBlock = pBlock->pNext)
    {
        MEMORY_BASIC_INFORMATION info = {};
        ASSERT_NE(0u, VirtualQuery(pBlock->pStart, &info, sizeof(info)));
        EXPECT_EQ(static_cast<DWORD>(PAGE_EXECUTE_READ), info.Protect);
    }
    // Nothing is written after Finalize.
    const uint32_t nUsed = buffer.GetTailBlock()->nUsed;
    // The pages are no longer writable here, so the buffer itself must drop the bytes; a store
    // into the block would fault.
    WriteBytes(buffer, 4);
    EXPECT_EQ(nUsed, buffer.GetTailBlock()->nUsed);
}

TEST(JitCodeBuffer, AllocationFailureDropsEveryWrite)
{
    // The hook is static and so applies to each buffer made while it is set, not just to the one
    // below.
    CodeBuffer::SetAllocationHook([](uint32_t) -> void * { return nullptr; });
    X86CodeBuffer buffer;
    EXPECT_EQ(nullptr, buffer.GetCurrentAddress());
    WriteBytes(buffer, 10);
    EXPECT_EQ(nullptr, buffer.Reserve(8, 8));
    // Must be reset before the second buffer is used: otherwise that one would fail for want of
    // memory and the length check would go untested. The failed state of the first buffer outlasts
    // the reset.
    CodeBuffer::SetAllocationHook(nullptr);
    EXPECT_TRUE(buffer.HasFailed());
    EXPECT_EQ(nullptr, buffer.GetHeadBlock());
    // A write longer than the margin is sized for is refused.
    X86CodeBuffer other;
    // An empty block has ample room for 40 bytes. The limit is on the length of a single write,
    // not on the space left.
    const uint8_t bytes[40] = {};
    other.Write(bytes, sizeof(bytes));
    EXPECT_TRUE(other.HasFailed());
}

// A module of 32 bytes of code with the given functions.
void PrepareModule(ExecutableModule &module, const std::vector<std::pair<uint32_t, int32_t>> &ranges,
                   uint32_t nAttributes = FunctionInfo::attributeCompile)
{
    ASSERT_EQ(0, module.GetCodeImage().Allocate(32, 0));
    // Gives each byte its own value, 0x90 to 0xAF, so a shifted or partial copy shows up in a
    // memcmp.
    for (uint32_t i = 0; i < 32; ++i)
        module.GetCodeImage().GetData()[i] = static_cast<uint8_t>(0x90 + i);
    int n = 0;
    for (const auto &range : ranges)
    {
        FunctionInfo *pInfo = new FunctionInfo;
        pInfo->nAttributes = nAttributes;
        pInfo->nStart = range.first;
        pInfo->nSize = range.second;
        // Numbered names keep each range under its own key, even when two ranges start at the same
        // offset.
        const std::wstring name = L"f" + std::to_wstring(n++);
        module.GetFunctions().Set(name.c_str(), static_cast<uint32_t>(name.size()), pInfo);
    }
}

TEST(JitDriver, PreparesShadowsBuffersAndTraces)
{
    // The words "486", "sse", "sse2" and "all": SSE2 is used when both the
    // mask and the processor have it.
    const bool bProcessorSSE2 = (nglGetProcessorType() & NSL_PROCESSOR_SSE2) != 0;
    // Bit 0x10 decides: 0x1A is 0x10 + 0x08 + 0x02 and has it, 0x0A is 0x08 + 0x02 and lacks it.
    for (uint32_t nMask : {0u, 0x0Au, 0x1Au, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(nMask);
        ExecutableModule module;
        // Attribute 0 leaves nothing to compile. The driver must still create both buffers and
        // both shadows, but the buffers stay without a block.
        PrepareModule(module, {{0, 8}}, 0);
        TraceCapture trace;
        module.CompileNative(0, nMask, 0xFFFFFFFF);
        const bool bSSE2 = bProcessorSSE2 && (nMask & 0x10) != 0;
        // A find result of 0 means the trace begins with this text. The measured time that follows
        // varies, so only its unit is looked for.
        EXPECT_EQ(0u, trace.m_text.find(bSSE2 ? "JIT compiling for x86 family CPU\nenabled SSE2 instruction set\n"
                                                "start JIT compiling...finished "
                                              : "JIT compiling for x86 family CPU\nstart JIT compiling...finished "));
        EXPECT_NE(std::string::npos, trace.m_text.find(" [ms]\n"));
        EXPECT_EQ(bSSE2, trace.m_text.find("SSE2") != std::string::npos);
        for (int i = 0; i < 2; ++i)
        {
            CodeBuffer *pBuffer = static_cast<CodeBuffer *>(module.GetCodeBuffer(i));
            ASSERT_NE(nullptr, pBuffer);
            EXPECT_TRUE(pBuffer->IsKindOf(&X86CodeBuffer::m_RuntimeClass));
            EXPECT_EQ(nullptr, pBuffer->GetHeadBlock());
        }
        const NXSKovara2::DualBufferObject &image = module.GetCodeImage();
        ASSERT_NE(nullptr, image.GetShadow(0));
        ASSERT_NE(nullptr, image.GetShadow(1));
        // Shadow 1 keeps the code as it was loaded, while entries are patched in GetData. With
        // nothing compiled the two must be equal.
        EXPECT_EQ(0, memcmp(image.GetShadow(1), image.GetData(), 32));
    }
}

// The masks of a processor without SSE2 ("486", "sse") compile with the
// generic assembler: the same code as mask 0 and the same results; "sse2"
// and "all" take the SSE2 assembler, with the same results again.
TEST(JitDriver, MasksWithoutSSE2TakeTheGenericAssembler)
{
    const char *pszText = "move r1,0x4008000000000000\nfmul r1,r2\nadd r3,r1\nadd r4,r5\nadd r5,r6\n"
                          "cmp.lt r3,r4\nmul r7,r2,-3\nsyscall 0";
    const bool bProcessorSSE2 = (nglGetProcessorType() & NSL_PROCESSOR_SSE2) != 0;
    // This machine is never compiled, so its registers are the interpreter's result that each mask
    // is measured against.
    qvxxs_test::Machine reference;
    ASSERT_TRUE(reference.Load(pszText));
    // Each register starts with a different value, for example r1 with 0x3FF8000123456789, so code
    // that mixes up two registers gives a different result.
    for (int r = 1; r < 8; ++r)
        reference.Reg(r) = 0x3FF8000000000000ull + 0x123456789ull * static_cast<uint64_t>(r);
    reference.Run();
    uint32_t nGenericUsed = 0;
    for (uint32_t nMask : {0u, 0x0Au, 0x1Au, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(nMask);
        qvxxs_test::Machine machine;
        ASSERT_TRUE(machine.Load(pszText));
        for (int r = 1; r < 8; ++r)
            machine.Reg(r) = 0x3FF8000000000000ull + 0x123456789ull * static_cast<uint64_t>(r);
        FunctionInfo *pInfo = new FunctionInfo;
        pInfo->nAttributes = FunctionInfo::attributeCompile;
        pInfo->nStart = 0;
        pInfo->nSize = static_cast<int32_t>(machine.CodeLength());
        machine.Module().GetFunctions().Set(L"f", 1, pInfo);
        TraceCapture trace;
        machine.Module().CompileNative(0, nMask, 0);
        // Comes after CompileNative and before Run; keep this order when adding a run.
        ASSERT_EQ(0, machine.Context().SelectCode());
        const bool bSSE2 = bProcessorSSE2 && (nMask & NSL_PROCESSOR_SSE2) != 0;
        EXPECT_EQ(bSSE2, trace.m_text.find("enabled SSE2 instruction set\n") != std::string::npos);
        const CodeBuffer *pMain = static_cast<const CodeBuffer *>(machine.Module().GetCodeBuffer(0));
        ASSERT_NE(nullptr, pMain);
        ASSERT_NE(nullptr, pMain->GetHeadBlock());
        const uint32_t nUsed = pMain->GetHeadBlock()->nUsed;
        // Mask 0 has to stay first in the list, because it sets the size the later masks are
        // compared with. On a processor without SSE2 the other three masks all take the equal
        // branch.
        if (nMask == 0)
            nGenericUsed = nUsed;
        else if (!bSSE2)
            EXPECT_EQ(nGenericUsed, nUsed) << "the generic assembler's code";
        else
            EXPECT_NE(nGenericUsed, nUsed) << "the SSE2 assembler's code";
        machine.Run();
        for (int r = 0; r < 256; ++r)
            EXPECT_EQ(reference.Reg(r), machine.Reg(r)) << "r" << r;
    }
}

TEST(JitDriver, ModulesOwnTheirBuffers)
{
    ExecutableModule first, second;
    PrepareModule(first, {});
    PrepareModule(second, {});
    first.CompileNative(0, 0, 0);
    // Remembered before the second module compiles, to show that this neither replaces nor shares
    // the first module's buffers.
    NSLObject *pFirst = first.GetCodeBuffer(0);
    second.CompileNative(0, 0, 0);
    EXPECT_EQ(pFirst, first.GetCodeBuffer(0));
    EXPECT_NE(first.GetCodeBuffer(0), second.GetCodeBuffer(0));
    EXPECT_NE(second.GetCodeBuffer(0), second.GetCodeBuffer(1));
}

// Only functions with bit 0x20 and a whole range inside the code reach the
// compiler: a negative size or a range past the image would make it
// decode and patch outside the code.
TEST(JitDriver, SelectsOnlyRangesInsideTheCode)
{
    ExecutableModule module;
    // {24, 8} ends exactly at 32 and passes, {25, 8} ends at 33 and does not. {4, -2} would end at
    // 2, inside the code, if only the end were checked. {0xFFFFFFF0, 0x20} wraps to 0x10 in 32
    // bits, and 8 + 0x7FFFFFFF is negative as a signed 32-bit number. The empty range at 32 is
    // accepted.
    PrepareModule(module, {{0, 8}, {0, -1}, {4, -2}, {24, 8}, {25, 8}, {0xFFFFFFF0u, 0x20}, {32, 0}, {8, 0x7FFFFFFF}});
    const std::vector<uint32_t> selected = SelectCompilableFunctions(module);
    std::vector<uint32_t> starts;
    // The selection holds indexes into the function table, so they are turned into start offsets
    // and sorted to make the check independent of the table's order.
    for (uint32_t i : selected)
        starts.push_back(module.GetFunctions().GetValueAt(i)->nStart);
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ((std::vector<uint32_t>{0, 24, 32}), starts);
    FunctionInfo info;
    info.nStart = 0;
    // The range 0 to 4 fits into 32 bytes, so only the missing attribute can cause the refusal.
    info.nSize = 4;
    EXPECT_FALSE(IsCompilableFunction(info, 32)) << "no attribute bit 0x20";
}

// When the shadows cannot be had the module stays as it was, without code
// buffers, and runs interpreted.
TEST(JitDriver, AllocationFailureLeavesTheModuleInterpreted)
{
    qvxxs_test::GuardPageScope scope(64);
    ExecutableModule module;
    PrepareModule(module, {{0, 8}});
    // The image is made under a cap of 64 bytes, its shadows are then
    // refused under one of 16.
    ASSERT_EQ(0, module.GetCodeImage().Resize(60, 0));
    for (uint32_t i = 0; i < 60; ++i)
        module.GetCodeImage().GetData()[i] = static_cast<uint8_t>(i);
    // The cap may drop only now that the image exists: 60 bytes fit under 64, but a shadow of the
    // same length does not fit under 16.
    qvxxs_test::GuardPageAllocator::Uninstall();
    qvxxs_test::GuardPageAllocator::Install(16);
    TraceCapture trace;
    module.CompileNative(0, 0x1A, 0);
    EXPECT_NE(std::string::npos, trace.m_text.find("JIT compiling failed\n"));
    EXPECT_EQ(nullptr, module.GetCodeBuffer(0));
    EXPECT_EQ(nullptr, module.GetCodeBuffer(1));
    // Not even one shadow may remain, so a failure leaves no half-prepared module behind.
    EXPECT_EQ(nullptr, module.GetCodeImage().GetShadow(0));
    for (uint32_t i = 0; i < 60; ++i)
        ASSERT_EQ(static_cast<uint8_t>(i), module.GetCodeImage().GetData()[i]);
}

// Code whose block cannot be made executable is never entered: the
// compilation is abandoned and the module runs interpreted, with the same
// results.
TEST(JitDriver, ProtectionFailureLeavesTheModuleInterpreted)
{
    const char *pszText = "add r3,r1\nmul r4,r3,-3\nsyscall 0";
    // The pass with false is the control: the same program compiles normally, which shows that the
    // refusal alone makes the difference.
    for (bool bRefused : {false, true})
    {
        SCOPED_TRACE(bRefused);
        qvxxs_test::Machine machine;
        ASSERT_TRUE(machine.Load(pszText));
        machine.Reg(1) = 5;
        machine.Reg(3) = 7;
        // Copied before the compilation, which patches the entry in place.
        const std::vector<uint8_t> code(machine.Module().GetCodeImage().GetData(),
                                        machine.Module().GetCodeImage().GetData() + machine.CodeLength());
        FunctionInfo *pInfo = new FunctionInfo;
        pInfo->nAttributes = FunctionInfo::attributeCompile;
        pInfo->nStart = 0;
        pInfo->nSize = static_cast<int32_t>(machine.CodeLength());
        machine.Module().GetFunctions().Set(L"f", 1, pInfo);
        // Static because the hook is a lambda without captures and could not reach an ordinary
        // local. It is therefore reset on each pass.
        static int s_nCalls;
        s_nCalls = 0;
        CodeBuffer::SetProtectionHook([](void *, uint32_t) {
            ++s_nCalls;
            return false;
        });
        if (!bRefused)
            CodeBuffer::SetProtectionHook(nullptr);
        TraceCapture trace;
        machine.Module().CompileNative(0, 0, 0);
        // Removed before the next ASSERT, which could leave the test early and keep the refusing
        // hook set for later tests.
        CodeBuffer::SetProtectionHook(nullptr);
        ASSERT_EQ(0, machine.Context().SelectCode());
        EXPECT_EQ(bRefused, trace.m_text.find("JIT compiling failed\n") != std::string::npos);
        EXPECT_EQ(bRefused, s_nCalls != 0);
        EXPECT_EQ(bRefused, machine.Module().GetCodeBuffer(0) == nullptr);
        EXPECT_EQ(bRefused, machine.Module().GetCodeBuffer(1) == nullptr);
        EXPECT_EQ(bRefused, 0 == memcmp(code.data(), machine.Module().GetCodeImage().GetData(), code.size()))
            << "the entry stays unpatched exactly when the compilation was abandoned";
        machine.Run();
        // 7 + 5 = 12 and 12 * -3 = -36, whether the code ran compiled or interpreted.
        EXPECT_EQ(12u, machine.Reg(3));
        EXPECT_EQ(static_cast<uint64_t>(-36), machine.Reg(4));
    }
}

} // namespace
