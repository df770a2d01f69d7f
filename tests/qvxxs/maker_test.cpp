// The module maker: its encodings, the mended memory forms, strings,
// natives, jumps and source marks, and the round trip through the file form.
#include <gtest/gtest.h>

#include "support/guard_page_allocator.h"
#include "support/k2_assembler.h"
#include "support/module_file_writer.h"

#include "base/nsl_little_endian.h"
#include "common/qvxxs/nxs_instruction.h"
#include "common/qvxxs/nxs_module_maker.h"

#include <cstring>
#include <functional>
#include <random>

using namespace NXSKovara2;
using namespace NXSKovara2Processor;
using qvxxs_test::Bytes;

namespace {

// Copies the whole code stream into a vector of its own. The copy does not follow later emits or
// patches, so a test that goes on emitting must call this again before it looks at new bytes.
Bytes Code(ExecutableModuleMaker &maker)
{
    Bytes bytes(static_cast<size_t>(maker.GetCodeStream().GetLength()));
    maker.GetCodeStream().ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// The same copy for any other stream of the maker. The vector is sized before the read, because
// ReadAt writes straight into its storage.
Bytes Stream(KSystem::KSmartBuffer &stream)
{
    Bytes bytes(static_cast<size_t>(stream.GetLength()));
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Runs one emit callback on a fresh maker, so its code starts at position 0 and the error count
// belongs to that callback alone. The count has to be fetched here, since the maker is gone once
// the function returns; pass null when it does not matter.
Bytes Made(const std::function<void(ExecutableModuleMaker &)> &emit, uint32_t *pnErrors = nullptr)
{
    ExecutableModuleMaker maker;
    emit(maker);
    if (pnErrors != nullptr)
        *pnErrors = maker.GetEncodingErrors();
    return Code(maker);
}

} // namespace

// Pins the exact bytes of each emit form together with the error count. A refused form still takes
// up the length it would have had, filled with 0x8C, and counts one error: 3 bytes for a move, 4
// for an indexed load and 8 for one with a displacement as well. Positions after a refused
// instruction therefore stay where they would have been.
TEST(ModuleMaker, EncodingTable)
{
    struct Case
    {
        const char *pszWhat;
        std::function<void(ExecutableModuleMaker &)> emit;
        Bytes bytes;
        // Expected value of GetEncodingErrors after the single emit: 1 for the refused rows, 0 for
        // the others.
        uint32_t nErrors;
    };
    // Constants take the shortest form that fits. 0, 1 and -1 are moves from the constant
    // registers 0xF0 to 0xF2, values up to 2147483647 either way are 0xF0 plus a 32-bit immediate,
    // and the rest, -2147483648 included, take the 10-byte move. Memory forms pack base and type
    // in one byte, (5 << 3) | 1 = 0x29, so a base above 15 does not fit. Such a base moves to the
    // index byte with 15 as base, or changes places with a small index, but not when the index is
    // scaled, as the scale would then apply to the wrong register.
    const Case cases[] = {
        {"move 5,5", [](ExecutableModuleMaker &m) { m.EmitMove(5, 5); }, {}, 0},
        {"move 5,6", [](ExecutableModuleMaker &m) { m.EmitMove(5, 6); }, {0x90, 5, 6}, 0},
        {"integer 0", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, 0); }, {0x90, 3, 0xF0}, 0},
        {"integer 1", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, 1); }, {0x90, 3, 0xF1}, 0},
        {"integer -1", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, -1); }, {0x90, 3, 0xF2}, 0},
        {"integer 2147483647", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, 2147483647); },
         {0x98, 3, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F}, 0},
        {"integer -2147483647", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, -2147483647); },
         {0x98, 3, 0xF0, 0x01, 0x00, 0x00, 0x80}, 0},
        {"integer 2147483648", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, 2147483648LL); },
         {0x9B, 3, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}, 0},
        {"integer -2147483648", [](ExecutableModuleMaker &m) { m.EmitLoadInteger(3, -2147483648LL); },
         {0x9B, 3, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"real 0", [](ExecutableModuleMaker &m) { m.EmitLoadReal(1, 0.0); }, {0x90, 1, 0xF0}, 0},
        // -0.0 keeps its sign bit: #zero would lose it.
        {"real -0", [](ExecutableModuleMaker &m) { m.EmitLoadReal(1, -0.0); }, {0x9B, 1, 0, 0, 0, 0, 0, 0, 0, 0x80}, 0},
        {"real 1", [](ExecutableModuleMaker &m) { m.EmitLoadReal(1, 1.0); }, {0x90, 1, 0xF9}, 0},
        {"real pi", [](ExecutableModuleMaker &m) { m.EmitLoadReal(1, 3.14159265358979); }, {0x90, 1, 0xFA}, 0},
        {"real 3.1415", [](ExecutableModuleMaker &m) { m.EmitLoadReal(1, 3.1415); },
         {0x9B, 1, 0x6F, 0x12, 0x83, 0xC0, 0xCA, 0x21, 0x09, 0x40}, 0},
        {"frame load, displacement 0", [](ExecutableModuleMaker &m) { m.EmitLoad(4, 1, 9, 0); },
         {0x88, 1, 4, 0, 0, 0, 0}, 0},
        {"frame load with index", [](ExecutableModuleMaker &m) { m.EmitLoad(4, 0x61, 9, -4, 200); },
         {0x89, 0x61, 200, 4, 0xFC, 0xFF, 0xFF, 0xFF}, 0},
        {"frame store", [](ExecutableModuleMaker &m) { m.EmitStore(4, 3, 9, 8); }, {0x8A, 3, 4, 8, 0, 0, 0}, 0},
        {"load [r5]", [](ExecutableModuleMaker &m) { m.EmitLoad(0, 1, 5, 0); }, {0x80, 0x29, 0}, 0},
        {"load [r5-8]", [](ExecutableModuleMaker &m) { m.EmitLoad(0, 1, 5, -8); },
         {0x81, 0x29, 0, 0xF8, 0xFF, 0xFF, 0xFF}, 0},
        {"load [r5+r6]", [](ExecutableModuleMaker &m) { m.EmitLoad(0, 0x81, 5, 0, 6); }, {0x82, 0xA9, 6, 0}, 0},
        {"load [r5+r6+4]", [](ExecutableModuleMaker &m) { m.EmitLoad(0, 1, 5, 4, 6); },
         {0x83, 0x29, 6, 0, 4, 0, 0, 0}, 0},
        {"base 20, no index: [zp+r20]", [](ExecutableModuleMaker &m) { m.EmitLoad(2, 5, 20, 0); },
         {0x82, (15 << 3) | 5, 20, 2}, 0},
        {"base 20, index 3: exchanged", [](ExecutableModuleMaker &m) { m.EmitLoad(2, 5, 20, 12, 3); },
         {0x83, (3 << 3) | 5, 20, 2, 12, 0, 0, 0}, 0},
        {"base 20, index 3, scaled: refused", [](ExecutableModuleMaker &m) { m.EmitLoad(2, 0x85, 20, 0, 3); },
         {0x8C, 0x8C, 0x8C, 0x8C}, 1},
        {"base 20, index 30: refused", [](ExecutableModuleMaker &m) { m.EmitLoad(2, 5, 20, 8, 30); },
         Bytes(8, 0x8C), 1},
        {"base 200: refused", [](ExecutableModuleMaker &m) { m.EmitLoad(2, 5, 200, 0); }, Bytes(4, 0x8C), 1},
        {"index 200 on r3: refused", [](ExecutableModuleMaker &m) { m.EmitLoad(2, 5, 3, 1, 200); }, Bytes(8, 0x8C), 1},
        {"store base 20", [](ExecutableModuleMaker &m) { m.EmitStore(7, 0, 20, 0); }, {0x86, 15 << 3, 20, 7}, 0},
        {"store base 128: refused", [](ExecutableModuleMaker &m) { m.EmitStore(7, 0, 128, 4); }, Bytes(8, 0x8C), 1},
        {"store [r2+16]", [](ExecutableModuleMaker &m) { m.EmitStore(7, 2, 2, 16); },
         {0x85, (2 << 3) | 2, 7, 16, 0, 0, 0}, 0},
        {"register 256: refused", [](ExecutableModuleMaker &m) { m.EmitMove(256, 1); }, Bytes(3, 0x8C), 1},
        {"add immediate", [](ExecutableModuleMaker &m) { m.EmitAddImmediate(1, 2, -3); },
         {0x98, 1, 2, 0xFD, 0xFF, 0xFF, 0xFF}, 0},
        {"multiply immediate", [](ExecutableModuleMaker &m) { m.EmitMultiplyImmediate(1, 2, 10); },
         {0x99, 1, 2, 10, 0, 0, 0}, 0},
        {"push, pop, ranges", [](ExecutableModuleMaker &m) {
             // The single forms are an opcode and a register; the range forms add a count byte
             // after the first register, so 16, 4 is written as given and not as a first and last
             // register.
             m.EmitPush(1);
             m.EmitPop(2);
             m.EmitPushRange(16, 4);
             m.EmitPopRange(16, 4);
         },
         {0xDC, 1, 0xDD, 2, 0xDE, 16, 4, 0xDF, 16, 4}, 0},
        {"return, double function, lane test", [](ExecutableModuleMaker &m) {
             // The three arguments of the double function land in the code in call order, after
             // the opcode. The lane test takes no arguments, so its three operand bytes are fixed.
             m.EmitReturn();
             m.EmitDoubleFunction(3, 1, 2);
             m.EmitLaneTest();
         },
         {0xD8, 0xE1, 3, 1, 2, 0xE2, 0x42, 0x00, 0xF0}, 0},
        {"bytes", [](ExecutableModuleMaker &m) {
             // The number of arguments decides how many bytes go out: two, three or four. The last
             // call is the other overload, a pointer with a length, and copies the array
             // unchanged.
             m.EmitBytes(0x9C, 5);
             m.EmitBytes(0xA0, 1, 2);
             m.EmitBytes(0x97, 1, 2, 3);
             const uint8_t raw[] = {0xFE, 0xFE};
             m.EmitBytes(raw, 2);
         },
         {0x9C, 5, 0xA0, 1, 2, 0x97, 1, 2, 3, 0xFE, 0xFE}, 0},
    };
    // Bytes and error count are checked separately, so a row that gives the right filler but
    // forgets to count the error still fails.
    for (const Case &c : cases) {
        uint32_t nErrors = 0;
        EXPECT_EQ(c.bytes, Made(c.emit, &nErrors)) << c.pszWhat;
        EXPECT_EQ(c.nErrors, nErrors) << c.pszWhat;
    }
}

// Sends the maker's output through the decoder, so that the two agree on length, kind and operand
// roles. The encoding table cannot show this: it compares with bytes written by hand and never
// decodes them.
TEST(ModuleMaker, EveryEmitDecodesToItsOperands)
{
    struct Case
    {
        std::function<void(ExecutableModuleMaker &)> emit;
        // Expected operands, -1 where the decoder reports none. In the memory rows a is the base,
        // b the index, c the register stored and d the register loaded. Push reports its register
        // in a, because it reads it, and pop in d, because it writes it.
        int nKind, a, b, c, d;
    };
    // The memory rows show the mended operands and not the ones passed in: base 40 without an
    // index decodes as base 15 with index 40, and base 40 with index 4 as base 4 with index 40.
    // Likewise integer 77 is an immediate form on register 240 (0xF0), and real 1.0 a move from
    // register 249 (0xF9).
    const Case cases[] = {
        {[](ExecutableModuleMaker &m) { m.EmitLoad(7, 1, 9, 16); }, kindLoad, 9, -1, -1, 7},
        {[](ExecutableModuleMaker &m) { m.EmitLoad(7, 1, 9, 16, 100); }, kindLoad, 9, 100, -1, 7},
        {[](ExecutableModuleMaker &m) { m.EmitLoad(7, 2, 3, 0); }, kindLoad, 3, -1, -1, 7},
        {[](ExecutableModuleMaker &m) { m.EmitLoad(7, 2, 3, 5, 11); }, kindLoad, 3, 11, -1, 7},
        {[](ExecutableModuleMaker &m) { m.EmitLoad(7, 2, 40, 5); }, kindLoad, 15, 40, -1, 7},
        {[](ExecutableModuleMaker &m) { m.EmitLoad(7, 2, 40, 5, 4); }, kindLoad, 4, 40, -1, 7},
        {[](ExecutableModuleMaker &m) { m.EmitStore(6, 0, 9, -8); }, kindStore, 9, -1, 6, -1},
        {[](ExecutableModuleMaker &m) { m.EmitStore(6, 0, 2, -8); }, kindStore, 2, -1, 6, -1},
        {[](ExecutableModuleMaker &m) { m.EmitStore(6, 0, 99, 0); }, kindStore, 15, 99, 6, -1},
        {[](ExecutableModuleMaker &m) { m.EmitMoveImmediate(12, 0x1122334455667788ull); }, kindMoveImmediate, -1, -1,
         -1, 12},
        {[](ExecutableModuleMaker &m) { m.EmitLoadInteger(12, 77); }, kindImmediate, 240, -1, -1, 12},
        {[](ExecutableModuleMaker &m) { m.EmitLoadReal(12, 1.0); }, kindMove, 249, -1, -1, 12},
        {[](ExecutableModuleMaker &m) { m.EmitLoadString(L"x"); }, kindMoveImmediate, -1, -1, -1, 0},
        {[](ExecutableModuleMaker &m) { m.EmitMove(1, 2); }, kindMove, 2, -1, -1, 1},
        {[](ExecutableModuleMaker &m) { m.EmitAddImmediate(1, 2, 3); }, kindImmediate, 2, -1, -1, 1},
        {[](ExecutableModuleMaker &m) { m.EmitMultiplyImmediate(1, 2, 3); }, kindImmediate, 2, -1, -1, 1},
        {[](ExecutableModuleMaker &m) { m.EmitPush(33); }, kindOther, 33, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitPop(33); }, kindOther, -1, -1, -1, 33},
        {[](ExecutableModuleMaker &m) { m.EmitPushRange(33, 2); }, kindOther, 33, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitPopRange(33, 2); }, kindOther, -1, -1, -1, 33},
        {[](ExecutableModuleMaker &m) { m.EmitAdjustStack(-32); }, kindOther, -1, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitJump(0); }, kindControl, -1, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitJumpIfSet(5, 0); }, kindControl, 5, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitForwardJumpIfClear(5); }, kindControl, 5, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitNativeCall(L"n"); }, kindControl, -1, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitReturn(); }, kindControl, -1, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitDoubleFunction(1, 2, 3); }, kindOther, -1, -1, -1, -1},
        {[](ExecutableModuleMaker &m) { m.EmitLaneTest(); }, kindOther, -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        const Bytes bytes = Made(c.emit);
        // An emit may legitimately write nothing, as a move of a register to itself does. Without
        // this check the decoder would be given padding alone.
        ASSERT_FALSE(bytes.empty());
        Bytes padded = bytes;
        // Padded on a copy, so that a decoder reading operand bytes after a one-byte instruction
        // such as ret stays inside the buffer. The unpadded vector keeps the true size for the
        // length check below.
        padded.resize(16, 0);
        InstructionInfo info = {};
        Decode(&info, padded.data());
        // The rows carry no name, so the listing of the emitted bytes tells which one failed.
        SCOPED_TRACE(qvxxs_test::ListCode(bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_EQ(static_cast<int>(bytes.size()), info.nLength);
        EXPECT_EQ(c.nKind, info.nKind);
        EXPECT_EQ(c.a, info.nOperandA);
        EXPECT_EQ(c.b, info.nOperandB);
        EXPECT_EQ(c.c, info.nOperandC);
        EXPECT_EQ(c.d, info.nOperandD);
    }
    // Immediates and displacements come back as given.
    const Bytes frame = Made([](ExecutableModuleMaker &m) { m.EmitLoad(7, 1, 9, -123456); });
    // The displacement of a frame load starts at byte 3, after the opcode, the type byte and the
    // register. It is read as unsigned and cast back to compare the negative value.
    EXPECT_EQ(-123456, static_cast<int32_t>(nsl::GetU32(frame.data() + 3)));
    const Bytes move = Made([](ExecutableModuleMaker &m) { m.EmitMoveImmediate(1, 0x1122334455667788ull); });
    // The listing covers 10 bytes: opcode, register and the 8-byte immediate.
    EXPECT_EQ("move r1,0x1122334455667788\n", qvxxs_test::ListCode(move.data(), 10));
}

// One maker is used from start to end, so later positions build on earlier code: the strings fill
// code bytes 0 to 22, and an extra string load brings the position to 33, where the native calls
// begin. Inserting an emit shifts the fixed offsets checked after it.
TEST(ModuleMaker, StringsNativesJumpsAndFunctions)
{
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    EXPECT_EQ(1u, maker.GetHeader().nWord0);
    EXPECT_EQ(64u, maker.GetHeader().nWord4);
    EXPECT_EQ(257u, maker.GetHeader().nWord8);
    EXPECT_EQ(0u, maker.GetHeader().nWord12);
    EXPECT_EQ(4096u, maker.GetHeader().nStackSize);
    // -1 stands in the main entry here, before any function has been begun.
    EXPECT_EQ(-1, maker.GetHeader().nMainEntry);
    EXPECT_EQ(0xFFFFFFFFu, maker.GetHeader().nWord32);

    maker.BeginFunction(L"strings");
    maker.EmitLoadString(L"a");
    maker.EmitLoadString(L"bc");
    // A null string is no constant at all: it becomes the 3-byte move from 0xF0, with no
    // relocation and nothing added to the constant stream.
    maker.EmitLoadString(nullptr);
    maker.EndFunction();
    const Bytes constants = Stream(maker.GetConstantStream());
    // Each text is followed by two zero units. "a" takes 2 + 4 = 6 bytes, so "bc" starts at offset
    // 6 and the stream ends at 14.
    EXPECT_EQ((Bytes{'a', 0, 0, 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}), constants);
    // A relocation is the position of the load's immediate and not of its opcode. The loads start
    // at 0 and 10, and the immediate follows opcode and register, which gives 2 and 12.
    ASSERT_EQ(2u, maker.GetRelocations(2).GetLength());
    EXPECT_EQ(2u, maker.GetRelocations(2)[0]);
    EXPECT_EQ(12u, maker.GetRelocations(2)[1]);
    Bytes code = Code(maker);
    EXPECT_EQ(0u, nsl::GetU32(code.data() + 2));
    // The 64-bit immediate is a pair: the low word is the offset in the constant stream, the high
    // word names the table the offset belongs to.
    EXPECT_EQ(0x05000000u, nsl::GetU32(code.data() + 6));
    EXPECT_EQ(6u, nsl::GetU32(code.data() + 12));
    EXPECT_EQ((Bytes{0x90, 0, 0xF0}), Bytes(code.begin() + 20, code.end()));
    const FunctionInfo *pInfo = maker.GetFunctions().Find(L"strings");
    ASSERT_NE(nullptr, pInfo);
    EXPECT_EQ(0u, pInfo->nStart);
    // 10 + 10 + 3 bytes, the two string loads and the move for null.
    EXPECT_EQ(23, pInfo->nSize);
    EXPECT_EQ(0x20u, pInfo->nAttributes);

    // An odd constant position is aligned first.
    const uint8_t one = 7;
    maker.GetConstantStream().Write(&one, 1);
    maker.EmitLoadString(L"");
    // The constant stream held 14 bytes and the extra one made 15, so the string starts at 16. The
    // load itself starts at code position 23, which puts its offset word at 25.
    EXPECT_EQ(16u, nsl::GetU32(Code(maker).data() + 25));

    // The same native twice: one name, two references.
    const uint32_t nCall = maker.GetPosition();
    maker.BeginFunction(L"natives");
    maker.EmitNativeCall(L"KSystem::Thread::Wait");
    maker.EmitNativeCall(L"KSystem::Thread::Wait");
    // The two calls above share index 0, so the next new name gets index 1. Adding a name records
    // no reference: the count below stays at 2.
    EXPECT_EQ(1, maker.AddNativeName(L"Other"));
    // Cancelling drops the entry in the function table, but the names and references collected
    // since BeginFunction stay, as the checks below show.
    maker.CancelFunction();
    EXPECT_EQ(nullptr, maker.GetFunctions().Find(L"natives"));
    EXPECT_EQ(2u, maker.GetNativeNames().GetLength());
    ASSERT_EQ(2u, maker.GetNativeReferences().GetLength());
    // BeginFunction writes no code, so the first call sits at nCall. A call is an opcode and a
    // 4-byte index, which puts the two operands at nCall + 1 and nCall + 6.
    EXPECT_EQ(nCall + 1, maker.GetNativeReferences()[0]);
    EXPECT_EQ(nCall + 6, maker.GetNativeReferences()[1]);

    // Jumps: a forward conditional one patched later, and backward ones.
    const uint32_t nStart = maker.GetPosition();
    // Returns the position after the 6-byte jump. That is the base its distance is counted from,
    // and the value PatchForwardJump needs later.
    const uint32_t nAfter = maker.EmitForwardJumpIfClear(4);
    EXPECT_EQ(nStart + 6, nAfter);
    code = Code(maker);
    // Until it is patched, the distance is the one that leads to code position 0: 0 - (nStart +
    // 6).
    EXPECT_EQ(0u - (nStart + 6), nsl::GetU32(code.data() + nStart + 2));
    const uint32_t nJump = maker.EmitJump(nStart);
    EXPECT_EQ(nStart + 11, nJump);
    const uint32_t nSet = maker.EmitJumpIfSet(2, nStart);
    // Unlike the jump emitters, this returns the position of its 4-byte operand and not the end of
    // the instruction, so PatchWord can take the value directly. The end is nAdjust + 4.
    const uint32_t nAdjust = maker.EmitAdjustStack(64);
    EXPECT_EQ(nSet + 1, nAdjust);
    // Writes target minus nAfter into the four bytes before nAfter. Here nAfter is nStart + 6 and
    // the target nStart + 22, so the distance becomes 16.
    maker.PatchForwardJump(nAfter, nAdjust + 4);
    maker.PatchWord(nAdjust, 128);
    // Both patches overwrite bytes in place; the position for the next emit has not moved.
    EXPECT_EQ(nAdjust + 4, maker.GetPosition());
    code = Code(maker);
    EXPECT_EQ(nAdjust + 4 - nAfter, nsl::GetU32(code.data() + nAfter - 4));
    // The plain jump occupies nStart + 6 to nStart + 10, and its distance back to nStart counts
    // from its end, hence -11.
    EXPECT_EQ(static_cast<uint32_t>(-11), nsl::GetU32(code.data() + nStart + 7));
    EXPECT_EQ(nStart - (nJump + 6), nsl::GetU32(code.data() + nJump + 2));
    EXPECT_EQ(128u, nsl::GetU32(code.data() + nAdjust));
    EXPECT_EQ(0u, maker.GetEncodingErrors());
}

// Marks may arrive in any order and share a position. A lookup gives the mark with the greatest
// position not above the one asked for, and among equal positions the one added last.
TEST(ModuleMaker, SourceMarks)
{
    ExecutableModuleMaker maker;
    // With no marks there is nothing to fall back on, so the lookup gives null instead of a
    // nearest mark.
    EXPECT_EQ(nullptr, maker.FindSourceMark(0));
    // Never given a value: only their addresses are passed, to tell the marks' objects apart.
    int a, b, c, d;
    maker.AddSourceMark(10, &a, 1);
    maker.AddSourceMark(5, &b, 2);
    maker.AddSourceMark(10, &c, 3);
    maker.AddSourceMark(5, &d, 4);
    maker.AddSourceMark(20, &a, 5);
    // A position before the first mark does not fail but gets the earliest mark, and there the
    // first one added at position 5 wins: 0 and 4 give value 2, while 5 gives value 4. Positions
    // 10 to 19 give 3, the later of the two marks at 10, and anything from 20 on gives 5.
    const struct
    {
        uint32_t nPosition;
        uint32_t nValue;
    } cases[] = {{0, 2}, {4, 2}, {5, 4}, {7, 4}, {10, 3}, {19, 3}, {20, 5}, {1000, 5}};
    for (const auto &c2 : cases) {
        const ExecutableModuleMaker::SourceMark *pMark = maker.FindSourceMark(c2.nPosition);
        ASSERT_NE(nullptr, pMark);
        EXPECT_EQ(c2.nValue, pMark->nValue) << c2.nPosition;
    }
    // Marks that share a position are all kept; a later one does not replace an earlier one.
    EXPECT_EQ(5u, maker.GetSourceMarkCount());
}

TEST(ModuleMaker, FinishAndTheFileFormAgree)
{
    // Declared outside the inner blocks, so that the makers and the loaded module are destroyed
    // before the live blocks are counted at the end. Moving that count into a block would make it
    // see buffers still in use.
    qvxxs_test::GuardPageScope guard;
    {
        ExecutableModuleMaker maker;
        maker.InitializeHeader();
        std::string error;
        ASSERT_TRUE(qvxxs_test::Assemble(maker,
                                         ".function main\n"
                                         "  push bp\n"
                                         "  move bp,sp\n"
                                         "  load.int32 r1,[bp+16]\n"
                                         "  cjump r1,done\n"
                                         "  .native KSystem::Thread::Wait\n"
                                         "done:\n"
                                         "  pop bp\n"
                                         "  ret\n"
                                         ".end\n"
                                         ".function helper\n"
                                         "  fsqrt r1,r2\n"
                                         "  ret\n"
                                         ".end\n"
                                         ".global 01 02 03\n"
                                         ".shared ff\n",
                                         &error))
            << error;
        // These two are emitted directly after the assembled text, outside any function. They
        // supply the single string relocation and the second native name that are counted after
        // loading.
        maker.EmitLoadString(L"text");
        maker.EmitNativeCall(L"KSystem::Thread::IsRunning");
        // The images below are read only after Finish has returned 0.
        ASSERT_EQ(0, maker.Finish());
        EXPECT_EQ(0u, maker.GetEncodingErrors());
        const DualBufferObject &image = maker.GetCodeImage();
        // After Finish, shadow 1 holds a copy of the code as it was made, while shadow 0 is zero
        // over the full capacity and not merely over the code's length.
        ASSERT_NE(nullptr, image.GetShadow(0));
        ASSERT_NE(nullptr, image.GetShadow(1));
        EXPECT_EQ(0, std::memcmp(image.GetShadow(1), image.GetData(), image.GetLength()));
        for (uint32_t i = 0; i < image.GetCapacity(); ++i)
            ASSERT_EQ(0, image.GetShadow(0)[i]);
        EXPECT_EQ(Code(maker), Bytes(image.GetData(), image.GetData() + image.GetLength()));
        EXPECT_EQ((Bytes{1, 2, 3}), Bytes(maker.GetGlobalImage().GetData(), maker.GetGlobalImage().GetData() + 3));

        ExecutableModule loaded;
        // The module is written to its file form and read back by the loader. The dumps compare
        // the two modules as a whole, and the counts after them make sure that two empty dumps
        // could not pass as equal.
        ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(loaded, qvxxs_test::ModuleFileBytes(maker)));
        EXPECT_EQ(qvxxs_test::DumpModule(maker), qvxxs_test::DumpModule(loaded));
        EXPECT_EQ(2u, loaded.GetFunctions().GetLength());
        EXPECT_EQ(2u, loaded.GetNativeNames().GetLength());
        EXPECT_EQ(1u, loaded.GetRelocations(2).GetLength());
    }
    {
        // A reference outside the code is the maker's fault.
        ExecutableModuleMaker maker;
        maker.EmitReturn();
        maker.AddNativeReference(0);
        // The code is a single ret byte, so a 4-byte operand at position 0 would run past its end.
        // Finish reports this by returning 1 and counts it as an encoding error.
        EXPECT_EQ(1, maker.Finish());
        EXPECT_EQ(1u, maker.GetEncodingErrors());
    }
    EXPECT_EQ(0u, qvxxs_test::GuardPageAllocator::LiveBlocks());
}

namespace {

// One random instruction of the forms the assembler writes back exactly:
// defined opcodes with listed names, memory forms with bases r0 to r15
// other than bp (their listing is the frame form's), and only the type and
// scale bits that the listing shows.
Bytes RandomInstruction(std::mt19937 &random)
{
    // Draws again until the opcode is defined and not one of the two excluded ones; every other
    // path through the body ends in the return.
    for (;;) {
        const uint8_t op = static_cast<uint8_t>(0x80 + random() % 128);
        if (!IsDefinedOpcode(op) || op == opHostBreak || op == opEnterNative)
            continue;
        Bytes bytes(static_cast<size_t>(GetInstructionLength(op)));
        bytes[0] = op;
        // All operand bytes start out random. The blocks below then narrow the ones whose bits
        // would not survive the listing.
        for (size_t i = 1; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(random());
        if (op >= opLoad && op <= opStoreIndexDisp) {
            int nBase;
            do
                nBase = random() % 16;
            while (nBase == registerBP);
            // Bit 1 of the opcode marks the indexed forms. Mask 0x87 keeps the type in bits 0 to 2
            // and the scale in bit 7, and 0x07 drops the scale where there is no index. Either
            // mask clears bits 3 to 6, which the base then fills.
            const bool bIndexed = (op & 2) != 0;
            bytes[1] = static_cast<uint8_t>((bytes[1] & (bIndexed ? 0x87 : 0x07)) | (nBase << 3));
        }
        // In the frame forms it is bit 0 of the opcode that marks an index, and the scale takes
        // bits 5 to 7. Mask 0xE7 keeps it for the indexed forms.
        if (op >= opLoadFrame && op <= opStoreFrameIndex) {
            // Bits 3 and 4 of F are not listed, nor the scale without index.
            bytes[1] &= (op & 1) != 0 ? 0xE7 : 0x07;
        }
        if (op >= opHintGroup && op <= opSelectGroup) {
            // A defined sub-operation.
            const char *pszName;
            // Draws until the byte has a listed name. For opSelectGroup the draw is limited to 0
            // and 1.
            do
                bytes[1] = static_cast<uint8_t>(random() % (op == opSelectGroup ? 2 : 256));
            while ((pszName = GetSubOperationName(op, bytes[1])) == nullptr);
        }
        return bytes;
    }
}

} // namespace

// Lists 10000 random instructions as one text and assembles that text again; the bytes must come
// back identical. The seed is fixed, so a failure repeats with the same instructions.
TEST(TestAssembler, AssemblesWhatTheDecoderLists)
{
    std::mt19937 random(0xA55E);
    Bytes code;
    for (int i = 0; i < 10000; ++i) {
        const Bytes one = RandomInstruction(random);
        code.insert(code.end(), one.begin(), one.end());
    }
    const std::string listing = qvxxs_test::ListCode(code.data(), static_cast<uint32_t>(code.size()));
    std::string error;
    const Bytes again = qvxxs_test::AssembleCode(listing, &error);
    ASSERT_EQ("", error);
    // Must hold before the search below, which walks both buffers with the same offset.
    ASSERT_EQ(code.size(), again.size());
    if (code != again) {
        // Name the first instruction that differs.
        size_t at = 0;
        while (at < code.size()) {
            // Steps by whole instructions, so that the listing starts at an opcode and not in the
            // middle of an operand. The first difference ends the walk.
            const size_t n = static_cast<size_t>(GetInstructionLength(code[at]));
            if (!std::equal(code.begin() + at, code.begin() + at + n, again.begin() + at)) {
                ADD_FAILURE() << qvxxs_test::ListCode(code.data() + at, static_cast<uint32_t>(n));
                break;
            }
            at += n;
        }
    }
}

TEST(TestAssembler, LabelsDirectivesAndErrors)
{
    std::string error;
    const Bytes code = qvxxs_test::AssembleCode("top:\n"
                                                "  jump ahead     ; forward\n"
                                                "  cnjump acc,top\n"
                                                "ahead:\n"
                                                "  call top\n"
                                                "  jump top\n"
                                                "  load.64 acc,[bp]\n"
                                                "  store.uint8 [bp+r7*4-2],#ff\n"
                                                "  vmaskmove r32,r34,r36\n"
                                                "  nop\n",
                                                &error);
    ASSERT_EQ("", error);
    // Jump distances count from the end of the instruction: the first jump ends at 5 and its
    // target is 11, giving 6, and the last ends at 21 and goes to 0, giving -21 (0xEB). The call
    // instead holds its target position itself.
    const Bytes expected = {0xD0, 6, 0, 0, 0,                               // to ahead (11)
                            0xD2, 0,    0xF5, 0xFF, 0xFF, 0xFF,              // back to 0 from 11
                            0xD4, 0,    0,    0,    0,                       // call 0
                            0xD0, 0xEB, 0xFF, 0xFF, 0xFF,                    // back to 0 from 21
                            0x88, 0,    0,    0,    0,    0,    0,           // frame load
                            0x8B, 0x47, 7,    0xF5, 0xFE, 0xFF, 0xFF, 0xFF, // frame store, scale 4
                            0xE5, 0,    32,   34,   36,   0xFE};
    EXPECT_EQ(expected, code);

    // Each text breaks one rule, among them an undefined label, a base above r15, an immediate
    // beyond 32 bits, a shift count that does not fit in a byte, a label defined twice and an odd
    // number of hex digits.
    const char *const bad[] = {"jump nowhere\n",       "load.int33 acc,[r1]\n", "load.64 acc,[r16]\n",
                               "load.64 acc,[r1+r200*2]\n", "frob r1\n",       "add r1,r2,99999999999\n",
                               "srl r1,r2,300\n",       "x:\nx:\n",             "??? \n",
                               ".global 123\n"};
    for (const char *pszText : bad) {
        // Cleared for every text, so that a message left by the one before cannot satisfy the
        // check.
        error.clear();
        EXPECT_TRUE(qvxxs_test::AssembleCode(pszText, &error).empty()) << pszText;
        EXPECT_NE("", error) << pszText;
    }
}

TEST(TestAssembler, TextsAndClassesAreRelocatedAndLinked)
{
    ExecutableModuleMaker maker;
    maker.InitializeHeader();
    std::string error;
    ASSERT_TRUE(qvxxs_test::Assemble(maker,
                                     ".function main\n"
                                     "  .class r3,KovaraGL::Window\n"
                                     "  .class r4,KSystem::Module\n"
                                     "  .class r5,KovaraGL::Window\n"
                                     "  .string demo\\caption\n"
                                     "  ret\n"
                                     ".end\n",
                                     &error))
        << error;
    for (const char *pszText : {".class r1\n", ".class nope,A\n", ".class r1,\n"})
    {
        // A maker of its own for each bad text keeps whatever it wrote before failing out of the
        // module under test.
        ExecutableModuleMaker bad;
        error.clear();
        EXPECT_FALSE(qvxxs_test::Assemble(bad, pszText, &error)) << pszText;
        EXPECT_NE("", error) << pszText;
    }
    ASSERT_EQ(0, maker.Finish());
    EXPECT_EQ(0u, maker.GetEncodingErrors());
    // One name per class; each load is a class reference to its 32-bit index.
    ASSERT_EQ(2u, maker.GetClassNames().GetLength());
    // Window is named twice and Module once: two names, but three loads whose indexes are 0, 1 and
    // 0 before linking.
    ASSERT_EQ(3u, maker.GetClassReferences().GetLength());
    // The text: a constant of UTF-16 units with its terminator, its load
    // relocated.
    ASSERT_EQ(1u, maker.GetRelocations(2).GetLength());
    const uint8_t *pCode = maker.GetCodeImage().GetData();
    const uint32_t nTextLoad = maker.GetRelocations(2)[0];
    const uint32_t nOffset = nsl::GetU32(pCode + nTextLoad);
    EXPECT_EQ(static_cast<uint32_t>(tableConstant) << handleTableShift, nsl::GetU32(pCode + nTextLoad + 4));
    const uint8_t *pText = maker.GetConstantImage().GetData() + nOffset;
    const std::wstring expected = L"demo\\caption";
    // Runs one past the last character so that the terminator is compared too. The backslash in
    // the directive is an ordinary character and arrives in the constant unchanged.
    for (size_t i = 0; i <= expected.size(); ++i)
        EXPECT_EQ(i < expected.size() ? static_cast<uint16_t>(expected[i]) : 0u, nsl::GetU16(pText + 2 * i)) << i;

    // Read back from the file form and linked behind a registered class, the
    // references name the registry's indexes.
    ExecutableModule loaded;
    ASSERT_EQ(0, qvxxs_test::ReadModuleBytes(loaded, qvxxs_test::ModuleFileBytes(maker)));
    NameList classes, natives;
    // Takes index 0 in the registry, so the module's own indexes can no longer be right by chance.
    classes.Add(L"Other", 5);
    loaded.Link(3, &classes, &natives);
    const uint8_t *pLinked = loaded.GetCodeImage().GetData();
    // The module's classes are added behind "Other" as 1 and 2, so the references 0, 1, 0 become
    // 1, 2, 1. Linking writes these into the code image at the recorded positions.
    const uint32_t expectedIndex[3] = {1, 2, 1};
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(expectedIndex[i], nsl::GetU32(pLinked + loaded.GetClassReferences()[i])) << i;
    // "Other" and the two classes; the repeated Window did not add a second entry.
    EXPECT_EQ(3u, classes.GetLength());
}
