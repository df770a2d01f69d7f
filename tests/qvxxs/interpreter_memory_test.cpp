// Memory forms of the interpreter (types, extension, the float conversion,
// addressing, faults) and the mends of the machine's unsafe edges: register
// ranges beyond r255, control transfers out of the code, stores into code,
// constant registers, compiled-code entries.  The mend tests keep the
// context and the buffers flush against guard pages, so any host access
// beyond them faults.
#include <gtest/gtest.h>

#include "support/guard_page_allocator.h"
#include "support/machine_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2Processor;
using qvxxs_test::Case;
using qvxxs_test::GuardPageScope;
using qvxxs_test::Machine;

namespace {

typedef uint64_t U64;

// The bytes F7 F6 F5 F4 F3 F2 F1 F0 at offset 0, 1.5f at 8, a single NaN
// with a payload at 12, the smallest single denormal at 16.
void FillData(Machine &machine)
{
    const U64 v = 0xF0F1F2F3F4F5F6F7ull;
    memcpy(machine.Data(), &v, 8);
    const uint32_t words[3] = {0x3FC00000u, 0x7FC00001u, 0x00000001u};
    memcpy(machine.Data() + 8, words, 12);
}

struct MemoryCase
{
    std::string text;
    U64 offset;   // r2 = data address + offset
    U64 r3;       // the index
    U64 expected; // r1 after
    uint32_t bits;
};

void RunMemoryCases(const std::vector<MemoryCase> &cases)
{
    for (const MemoryCase &row : cases)
    {
        SCOPED_TRACE(row.text);
        Machine machine;
        std::string error;
        ASSERT_TRUE(machine.Load(row.text + "\nsyscall 0", &error)) << error;
        FillData(machine);
        machine.Reg(1) = 0x5555555555555555ull;
        machine.Reg(2) = machine.DataAddress(0) + row.offset;
        machine.Reg(3) = row.r3;
        EXPECT_EQ(row.bits, machine.Run());
        EXPECT_EQ(row.expected, machine.Reg(1));
    }
}

TEST(InterpreterMemory, LoadsByType)
{
    const uint32_t ok = interruptSysCall;
    RunMemoryCases({
        {"load.64 r1,[r2]", 0, 0, 0xF0F1F2F3F4F5F6F7ull, ok},
        {"load.int32 r1,[r2]", 0, 0, 0xFFFFFFFFF4F5F6F7ull, ok},
        {"load.int16 r1,[r2]", 0, 0, 0xFFFFFFFFFFFFF6F7ull, ok},
        {"load.int8 r1,[r2]", 0, 0, 0xFFFFFFFFFFFFFFF7ull, ok},
        {"load.uint32 r1,[r2]", 0, 0, 0xF4F5F6F7ull, ok},
        {"load.uint16 r1,[r2]", 0, 0, 0xF6F7ull, ok},
        {"load.uint8 r1,[r2]", 0, 0, 0xF7ull, ok},
        {"load.float r1,[r2+8]", 0, 0, 0x3FF8000000000000ull, ok},
        // A single NaN keeps its payload (shifted), the denormal is exact.
        {"load.float r1,[r2+12]", 0, 0, 0x7FF8000020000000ull, ok},
        {"load.float r1,[r2+16]", 0, 0, 0x36A0000000000000ull, ok},
        {"load.int8 r1,[r2+7]", 0, 0, 0xFFFFFFFFFFFFFFF0ull, ok},
        {"load.uint8 r1,[r2-1]", 1, 0, 0xF7ull, ok},
        // Indexed forms: index times 1, 2, 4, 8.
        {"load.uint8 r1,[r2+r3*1]", 0, 3, 0xF4ull, ok},
        {"load.uint8 r1,[r2+r3*2]", 0, 3, 0xF1ull, ok},
        {"load.uint32 r1,[r2+r3*4]", 0, 2, 0x3FC00000ull, ok},
        {"load.uint32 r1,[r2+r3*8+4]", 0, 1, 0x7FC00001ull, ok},
        // The last bytes of the 64-byte block, and one beyond: a failed load
        // writes 0 and advances ip.
        {"load.64 r1,[r2+56]", 0, 0, 0, ok},
        {"load.64 r1,[r2+57]", 0, 0, 0, interruptMemoryRead},
        {"load.uint8 r1,[r2+63]", 0, 0, 0, ok},
        {"load.uint8 r1,[r2+64]", 0, 0, 0, interruptMemoryRead},
        {"load.uint8 r1,[r2-1]", 0, 0, 0, interruptMemoryRead},
        {"load.64 r1,[r2+r3*8]", 0, 0x20000000ull, 0, interruptMemoryRead},
    });
}

TEST(InterpreterMemory, FailedLoadWritesZeroAndAdvances)
{
    Machine machine;
    ASSERT_TRUE(machine.Load("load.64 r1,[r2]"));
    machine.Reg(1) = 77;
    machine.Reg(2) = 0x0A00000000000000ull; // table 10 names nothing
    EXPECT_EQ(interruptMemoryRead, machine.Run());
    EXPECT_EQ(0u, machine.Reg(1));
    EXPECT_EQ(3u, machine.Context().GetIPLow());
}

TEST(InterpreterMemory, StoresByType)
{
    struct Row
    {
        const char *text;
        U64 value;
        std::vector<uint8_t> bytes; // data bytes 0.. after
        uint32_t bits;
    };
    const uint32_t ok = interruptSysCall;
    const Row rows[] = {
        {"store.64 [r2],r1", 0x0102030405060708ull, {8, 7, 6, 5, 4, 3, 2, 1, 0}, ok},
        {"store.int32 [r2],r1", 0x0102030405060708ull, {8, 7, 6, 5, 0, 0}, ok},
        {"store.uint32 [r2+1],r1", 0xFFFFFFFF80000000ull, {0, 0, 0, 0, 0x80, 0}, ok},
        {"store.int16 [r2],r1", 0x12347FFFull, {0xFF, 0x7F, 0}, ok},
        {"store.uint16 [r2],r1", 0x8000ull, {0x00, 0x80, 0}, ok},
        {"store.int8 [r2],r1", 0x1280ull, {0x80, 0}, ok},
        {"store.uint8 [r2+r3*1],r1", 0x7Full, {0, 0x7F, 0}, ok},
        // Doubles to singles, rounded to nearest; overflow gives infinity.
        {"store.float [r2],r1", 0x3FD5555555555555ull, {0xAB, 0xAA, 0xAA, 0x3E, 0}, ok},
        {"store.float [r2],r1", 0x7E37E43C8800759Cull, {0, 0, 0x80, 0x7F, 0}, ok},
        {"store.float [r2],r1", 0x8000000000000000ull, {0, 0, 0, 0x80, 0}, ok},
        {"store.float [r2],r1", 0x7FF8000020000000ull, {0x01, 0, 0xC0, 0x7F, 0}, ok},
        // Beyond the block: nothing written, ip advanced.
        {"store.64 [r2+57],r1", ~0ull, {0, 0, 0, 0, 0, 0, 0, 0}, interruptMemoryWrite},
        {"store.uint8 [r2+64],r1", ~0ull, {0}, interruptMemoryWrite},
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.text);
        Machine machine;
        ASSERT_TRUE(machine.Load(std::string(row.text) + "\nsyscall 0"));
        machine.Reg(1) = row.value;
        machine.Reg(2) = machine.DataAddress(0);
        machine.Reg(3) = 1;
        EXPECT_EQ(row.bits, machine.Run());
        for (size_t i = 0; i < row.bytes.size(); ++i)
            EXPECT_EQ(row.bytes[i], machine.Data()[i]) << "byte " << i;
        if (row.bits != ok)
        {
            for (uint32_t i = 0; i < Machine::DataLength; ++i)
                EXPECT_EQ(0, machine.Data()[i]) << "byte " << i;
        }
    }
}

TEST(InterpreterMemory, FrameForms)
{
    Machine machine;
    // bp at offset 192 of the stack.
    const auto Prepare = [&machine](const char *text) {
        EXPECT_TRUE(machine.Load(std::string(text) + "\nsyscall 0"));
        machine.Reg(registerBP) = machine.StackAddress(192) | 0xFFFF000000000000ull; // bp's high word is not used
        machine.Reg(1) = 0x8877665544332211ull;
        machine.Reg(3) = 2;
    };
    Prepare("store.64 [bp+8],r1\nload.int16 r4,[bp+14]\nload.uint32 r5,[bp+r3*4]");
    EXPECT_EQ(interruptSysCall, machine.Run());
    EXPECT_EQ(0xFFFFFFFFFFFF8877ull, machine.Reg(4));
    EXPECT_EQ(0x44332211ull, machine.Reg(5));
    Prepare("store.float [bp+r3*8-8],r1");
    machine.Reg(1) = 0x3FF0000000000000ull;
    EXPECT_EQ(interruptSysCall, machine.Run());
    uint32_t nSingle;
    memcpy(&nSingle, machine.Stack() + 200, 4);
    EXPECT_EQ(0x3F800000u, nSingle);
    // The last slot fits, one byte beyond does not: a frame load that fails
    // changes neither the register nor ip.
    Prepare("load.64 r6,[bp+56]");
    EXPECT_EQ(interruptSysCall, machine.Run());
    Prepare("load.64 r6,[bp+57]");
    machine.Reg(6) = 1234;
    EXPECT_EQ(interruptMemoryRead, machine.Run());
    EXPECT_EQ(1234u, machine.Reg(6));
    EXPECT_EQ(0u, machine.Context().GetIPLow());
    Prepare("store.uint8 [bp-193],r1");
    EXPECT_EQ(interruptMemoryWrite, machine.Run());
    EXPECT_EQ(0u, machine.Context().GetIPLow());
    // A huge index wraps in 32 bits and lands below the base.
    Prepare("load.uint8 r6,[bp+r3*1]");
    machine.Reg(3) = 0xFFFFFF00u;
    machine.Reg(6) = 5;
    EXPECT_EQ(interruptMemoryRead, machine.Run());
    EXPECT_EQ(5u, machine.Reg(6));
}

// ---- Mends ----------------------------------------------------------------------

TEST(InterpreterMends, RangesBeyondR255RaiseInvalidAndTouchNothing)
{
    GuardPageScope scope;
    for (const char *text :
         {"push r200,57", "pop r250,7", "pop r255,2", "push r1,255\n", "vmove r255,r2", "vmove r2,r255",
          "vadd.32 r255,r0", "dcvt.f2i r255,r1", "dcvt.d2f r1,r255", "vmaskmove r255,r1,r2", "vshuf.32 r3,r255,5"})
    {
        SCOPED_TRACE(text);
        Machine machine(true);
        ASSERT_TRUE(machine.Load(text));
        // Fill the stack, so that a pop would have values to take.
        memset(machine.Stack(), 0xA5, Machine::StackLength);
        if (std::string(text).find("pop") == 0)
            machine.Reg(registerSP) = machine.StackAddress(0);
        if (std::string(text) == "push r1,255\n")
            machine.Reg(registerSP) = machine.StackAddress(Machine::StackLength);
        Context &context = machine.Context();
        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(&context),
                                    reinterpret_cast<uint8_t *>(&context) + sizeof(Context));
        const uint32_t nBits = machine.Run();
        const std::vector<uint8_t> after(reinterpret_cast<uint8_t *>(&context),
                                         reinterpret_cast<uint8_t *>(&context) + sizeof(Context));
        if (std::string(text) == "push r1,255\n")
        {
            // r1 + 255 = 256 is allowed: the stack is only too small.
            EXPECT_EQ(interruptStackExtension, nBits);
            continue;
        }
        EXPECT_EQ(interruptInvalidInstruction, nBits);
        EXPECT_EQ(0u, context.GetIPLow());
        // Nothing changed but the interrupt word (and the caches' refills).
        for (size_t i = 0; i < offsetStackRecord; ++i)
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
        for (size_t i = offsetIP; i < offsetInterrupt; ++i)
            ASSERT_EQ(before[i], after[i]) << "byte " << i;
    }
}

TEST(InterpreterMends, TransfersOutOfTheCodeTrapWithoutReadingIt)
{
    GuardPageScope scope;
    struct Row
    {
        const char *text;
        uint64_t r1;
        uint32_t ip; // ip low at the trap
        bool bAtEnd; // at the code length instead
    };
    const Row rows[] = {
        {"jump 1000", 0, 1005, false},
        {"jump -6", 0, 0xFFFFFFFF, false},
        {"cnjump r1,100", 0, 106, false},
        {"cjump r1,100", 1, 106, false},
        {"call 4096", 0, 4096, false},
        {"jump r2", 0, 0x10000, false},
        {"push r2\nret", 0, 0x10000, false},
        {"call r2", 0, 0x10000, false},
        {"nop", 0, 0, true},      // falling off the end hits the padding
        {"move r9", 0, 0, false}, // cut short: assembled below by hand
    };
    for (const Row &row : rows)
    {
        SCOPED_TRACE(row.text);
        Machine machine(true);
        if (std::string(row.text) == "move r9")
        {
            // A 10-byte instruction whose operands run into the padding.
            ASSERT_TRUE(machine.LoadBytes({opNop, opMoveImmediate}));
            EXPECT_EQ(interruptInvalidInstruction, machine.Run());
            EXPECT_EQ(11u, machine.Context().GetIPLow());
            continue;
        }
        ASSERT_TRUE(machine.Load(row.text));
        machine.Reg(1) = row.r1;
        machine.Reg(2) = static_cast<uint64_t>(machine.CodeHandle()) << 32 | 0x10000;
        EXPECT_EQ(interruptInvalidInstruction, machine.Run());
        EXPECT_EQ(row.bAtEnd ? machine.CodeLength() : row.ip, machine.Context().GetIPLow());
    }
}

TEST(InterpreterMends, CompiledEntryOnlyWhereTheTableHasOne)
{
    GuardPageScope scope;
    Machine machine(true);
    // No compiled-code table.
    ASSERT_TRUE(machine.LoadBytes({opEnterNative, opNop, opNop, opNop, opNop}));
    EXPECT_EQ(interruptInvalidInstruction, machine.Run());
    EXPECT_EQ(0u, machine.Context().GetIPLow());
    // A table without an entry at this offset, then one cut short by the
    // end of the code, then one with room.
    NXSKovara2::DualBufferObject &image = machine.Module().GetCodeImage();
    const auto LoadWithTable = [&](const std::vector<uint8_t> &code) {
        ASSERT_TRUE(machine.LoadBytes(code));
        ASSERT_EQ(0, image.AllocateShadows());
        ASSERT_EQ(0, machine.Context().SelectCode());
        ASSERT_NE(nullptr, machine.Context().m_pCompiledTable);
    };
    LoadWithTable({opEnterNative, opNop, opNop, opNop, opNop});
    EXPECT_EQ(interruptInvalidInstruction, machine.Run());
    static Context *s_pEntered = nullptr;
    const CompiledEntry entry = [](Context *pContext) {
        s_pEntered = pContext;
        pContext->SetIPLow(pContext->GetIPLow() + 1);
        pContext->RaiseInterrupt(interruptHostBreak);
    };
    const uint32_t nEntry = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry));
    LoadWithTable({opNop, opNop, opEnterNative});
    memcpy(machine.Context().m_pCompiledTable + 2, &nEntry, 4);
    EXPECT_EQ(interruptInvalidInstruction, machine.Run()); // 2 + 4 > length 3
    EXPECT_EQ(nullptr, s_pEntered);
    LoadWithTable({opNop, opNop, opEnterNative, opNop, opNop, opNop});
    memcpy(machine.Context().m_pCompiledTable + 2, &nEntry, 4);
    EXPECT_EQ(interruptHostBreak, machine.Run());
    EXPECT_EQ(&machine.Context(), s_pEntered);
    EXPECT_EQ(3u, machine.Context().GetIPLow());
}

TEST(InterpreterMends, CodeIsNotData)
{
    GuardPageScope scope;
    Machine machine(true);
    // The image is long enough for the 8 bytes at offset 8.
    ASSERT_TRUE(
        machine.Load("store.64 [r2+8],r1\nload.64 r3,[r2+8]\nnop\nnop\nnop\nnop\nnop\nnop\nnop\nnop\nnop\nnop"));
    const std::vector<uint8_t> image(machine.Module().GetCodeImage().GetData(),
                                     machine.Module().GetCodeImage().GetData() + machine.CodeLength());
    machine.Reg(1) = 0xFFFFFFFFFFFFFFFFull;
    machine.Reg(2) = static_cast<uint64_t>(machine.CodeHandle()) << 32;
    machine.Reg(3) = 5;
    EXPECT_EQ(interruptMemoryWrite, machine.Run());
    machine.Context().m_nInterrupt = 0;
    EXPECT_EQ(interruptMemoryRead, machine.Run());
    EXPECT_EQ(0u, machine.Reg(3));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), machine.Module().GetCodeImage().GetData()));
    EXPECT_EQ(nullptr, machine.Context().MapAddress(0, machine.CodeHandle(), 1));
    EXPECT_EQ(nullptr, machine.Context().MapAddress8(0, machine.CodeHandle()));
    // The VM's own translation (host callers) is not restricted.
    EXPECT_NE(nullptr, machine.VM().TranslateAddress(0, machine.CodeHandle(), 1));
    // A stack in a code segment is refused.
    machine.Reg(registerSP) = static_cast<uint64_t>(machine.CodeHandle()) << 32 | 8;
    EXPECT_EQ(1, machine.Context().SelectStack());
    EXPECT_EQ(0u, machine.Context().m_recordStack.nLength);
}

TEST(InterpreterMends, ConstantRegistersAreReadOnly)
{
    GuardPageScope scope;
    std::vector<Case> cases;
    for (int r = 240; r <= 250; ++r)
    {
        const std::string name = "r" + std::to_string(r);
        cases.push_back(
            {"move " + name + ",r1\nadd " + name + ",r1\nnot " + name + "\nmove r2,7", {{1, 99}}, {{2, 7}}});
        cases.push_back({"push r1\npop " + name + "\nmove r2,7", {{1, 99}}, {{2, 7}}});
    }
    // The pop range advances sp past the slots it would write.
    cases.push_back({"push r1,16\npop r236,16", {{1, 5}}, {{236, 5}, {251, 0}}});
    qvxxs_test::RunCases(cases, true);
    Machine machine;
    ASSERT_TRUE(machine.Load("move r240,r1\nmove r249,r1\npush r1,16\npop r236,16\nvmove r240,r1\nmove r251,r242"));
    machine.Reg(1) = 0x1234;
    machine.Run();
    const uint64_t constants[11] = {
        0, 1, ~0ull, 0xFFFFFFFFull, 0xFFFF, 0xFF, 0, 0, 0, 0x3FF0000000000000ull, 0x400921FB54442D18ull};
    for (int r = 240; r <= 250; ++r)
        EXPECT_EQ(constants[r - 240], machine.Reg(r)) << r;
    EXPECT_EQ(~0ull, machine.Reg(251));
    EXPECT_EQ(machine.StackAddress(Machine::StackLength), machine.Reg(registerSP));
}

TEST(InterpreterMends, SignedDivisionOfTheLowestValue)
{
    qvxxs_test::RunCases({
        {"div r1,r2", {{1, 0x8000000000000000ull}, {2, ~0ull}}, {{1, 0x8000000000000000ull}}},
        {"mod r1,r2", {{1, 0x8000000000000000ull}, {2, ~0ull}}, {{1, 0}}},
        {"idiv.qd r1,r2", {{1, 0x8000000000000000ull}, {2, 0xFFFFFFFFull}}, {{1, 0x8000000000000000ull}}},
        {"imod.qd r1,r2", {{1, 0x8000000000000000ull}, {2, 0x12345678FFFFFFFFull}}, {{1, 0}}},
    });
}

TEST(InterpreterMends, UnalignedStackPointerNeverPushesPastTheBlock)
{
    GuardPageScope scope;
    for (const char *text : {"push r1", "call 0", "push r1,2", "pop r1", "ret", "pop r1,2"})
    {
        SCOPED_TRACE(text);
        Machine machine(true);
        ASSERT_TRUE(machine.Load(text));
        const bool bPush = text[0] == 'c' || text[1] == 'u';
        // Four bytes beyond the top for pushes, four below it for pops.
        machine.Reg(registerSP) = machine.StackAddress(bPush ? Machine::StackLength + 4 : Machine::StackLength - 4);
        const uint64_t sp = machine.Reg(registerSP);
        EXPECT_EQ(bPush ? interruptStackExtension : interruptMemoryRead, machine.Run());
        EXPECT_EQ(sp, machine.Reg(registerSP));
    }
}

} // namespace
