// The instruction decoder and its listing against the machine's encoding
// tables.
#include <gtest/gtest.h>

#include "common/qvxxs/nxs_instruction.h"

#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2Processor;

namespace {

// Operand bytes chosen so that every field lands on a distinct value.
const uint8_t kOperands[9] = {0xAB, 0x93, 0x47, 0x21, 0x35, 0x66, 0x77, 0x88, 0x99};

// Where an expected operand comes from.
enum Source
{
    // Gives -1, the value the test demands for an operand slot that the instruction doesn't use.
    none,
    byte1,
    byte2,
    byte3,
    byte4,
    baseOfM, // bits 3-6 of byte 1
    indexOfX, // bits 0-6 of byte 2
    // Not taken from the operand bytes: Expected answers the fixed register number 9, which the
    // frame forms 0x88 to 0x8B have as their base.
    bp,
};

// One expectation for a run of opcodes that share a layout. Runs must not overlap, because the
// lookup in the test keeps the last row that matches.
struct Row
{
    // Both ends are inclusive, so a single opcode has the same value twice.
    int nFirst, nLast;
    int nKind, nLength;
    // Sources for nOperandA to nOperandD, in that order.
    Source a, b, c, d;
    // Compared with the whole flag word after decoding, so flagText must be gone and no bit beyond
    // those given may be set.
    uint32_t nFlags;
};

// The decoder-field table of the machine, one row per opcode range.
const Row kRows[] = {
    {0x80, 0x80, 0, 3, baseOfM, none, none, byte2, 0},
    {0x81, 0x81, 0, 7, baseOfM, none, none, byte2, 0},
    {0x82, 0x82, 0, 4, baseOfM, indexOfX, none, byte3, 0},
    {0x83, 0x83, 0, 8, baseOfM, indexOfX, none, byte3, 0},
    {0x84, 0x84, 1, 3, baseOfM, none, byte2, none, 0},
    {0x85, 0x85, 1, 7, baseOfM, none, byte2, none, 0},
    {0x86, 0x86, 1, 4, baseOfM, indexOfX, byte3, none, 0},
    {0x87, 0x87, 1, 8, baseOfM, indexOfX, byte3, none, 0},
    {0x88, 0x88, 0, 7, bp, none, none, byte2, 0},
    {0x89, 0x89, 0, 8, bp, byte2, none, byte3, 0},
    {0x8A, 0x8A, 1, 7, bp, none, byte2, none, 0},
    {0x8B, 0x8B, 1, 8, bp, byte2, byte3, none, 0},
    {0x9B, 0x9B, 2, 10, none, none, none, byte1, 0},
    {0x90, 0x90, 3, 3, byte2, none, none, byte1, 0},
    {0x92, 0x93, 4, 3, byte2, none, none, byte1, 0},
    {0xAB, 0xAD, 4, 3, byte2, none, none, byte1, 0},
    {0x94, 0x96, 5, 4, byte2, none, none, byte1, 0},
    {0x98, 0x99, 5, 7, byte2, none, none, byte1, 0},
    {0x97, 0x97, 6, 4, byte2, byte3, none, byte1, 0},
    {0xA0, 0xAA, 7, 3, byte1, byte2, none, byte1, 0},
    {0xB0, 0xB3, 7, 3, byte1, byte2, none, byte1, 0},
    {0xB8, 0xBD, 7, 3, byte1, byte2, none, byte1, 0},
    {0xC0, 0xCD, 7, 3, byte1, byte2, none, byte1, 0},
    {0x9C, 0x9E, 8, 2, byte1, none, none, byte1, 0},
    {0xD0, 0xD0, 9, 5, none, none, none, none, 0},
    {0xD4, 0xD4, 9, 5, none, none, none, none, 0},
    {0xD6, 0xD6, 9, 5, none, none, none, none, 0},
    {0xD8, 0xD8, 9, 1, none, none, none, none, 0},
    {0xD1, 0xD1, 9, 2, byte1, none, none, none, 0},
    {0xD5, 0xD5, 9, 2, byte1, none, none, none, 0},
    {0xD7, 0xD7, 9, 2, byte1, none, none, none, 0},
    {0xD2, 0xD3, 9, 6, byte1, none, none, none, 0},
    {0xDC, 0xDC, 10, 2, byte1, none, none, none, 0x10},
    {0xDE, 0xDE, 10, 3, byte1, none, none, none, 0x10},
    {0xDD, 0xDD, 10, 2, none, none, none, byte1, 0x20},
    {0xDF, 0xDF, 10, 3, none, none, none, byte1, 0x20},
    {0xE4, 0xE4, 10, 4, byte3, none, none, byte2, 0},
    {0xE5, 0xE5, 10, 5, byte3, byte4, none, byte2, 0},
    {0x9A, 0x9A, 10, 5, none, none, none, none, 0},
    {0xE0, 0xE0, 10, 3, none, none, none, none, 0},
    {0xE1, 0xE2, 10, 4, none, none, none, none, 0},
    {0xE3, 0xE3, 10, 5, none, none, none, none, 0},
    {0xFE, 0xFE, 10, 1, none, none, none, none, 0},
};

// Turns a source into the number the decoder must report, computed from kOperands. A change to
// those bytes therefore carries through to the expected operands without touching the rows.
int Expected(Source source)
{
    switch (source) {
    case none:
        return -1;
    case byte1:
        return kOperands[0];
    case byte2:
        return kOperands[1];
    case byte3:
        return kOperands[2];
    case byte4:
        return kOperands[3];
    case baseOfM:
        // 0xAB >> 3 is 21, and masking with 15 leaves 5. The mask drops bit 7, which belongs to
        // the scale and not to the base register.
        return (kOperands[0] >> 3) & 15;
    case indexOfX:
        // 0x93 & 127 is 19. Bit 7 of this byte is the low bit of the scale exponent.
        return kOperands[1] & 127;
    case bp:
        return 9;
    }
    // Differs from all results of the switch, so a source added without a case doesn't pass as an
    // unused operand.
    return -2;
}

// Holds the texts as std::string so that the checks compare contents and not pointers, and keeps
// the whole info for the length check.
struct Listing
{
    std::string mnemonic, operands;
    InstructionInfo info;
};

Listing List(const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> padded = bytes;
    // Handlers read operand bytes at fixed offsets, so a one-byte case such as 0xD8 gets zeros
    // behind it. The longest instruction in the table is 10 bytes, so 16 cuts nothing off.
    padded.resize(16, 0);
    Listing listing;
    // The fill leaves no terminator in the text fields, so the strings copied below come out right
    // only if the decoder ends them itself. It has to come before the flag is set, since it
    // overwrites nFlags too.
    std::memset(&listing.info, 0x5C, sizeof(listing.info));
    listing.info.nFlags = InstructionInfo::flagText;
    Decode(&listing.info, padded.data());
    listing.mnemonic = listing.info.szMnemonic;
    listing.operands = listing.info.szOperands;
    return listing;
}

} // namespace

// Runs all 256 handlers directly through the dispatch table, once without and once with text, and
// holds both passes to the same kind, length and operands.
TEST(InstructionDecoder, EveryOpcodeAgainstTheFieldTable)
{
    int nDefined = 0;
    for (int nOpcode = 0; nOpcode < 256; ++nOpcode) {
        SCOPED_TRACE(nOpcode);
        // Opcode plus nine operand bytes fill the array exactly, which is also the length of the
        // longest instruction, 0x9B.
        uint8_t code[10] = {static_cast<uint8_t>(nOpcode)};
        std::memcpy(code + 1, kOperands, sizeof(kOperands));
        for (const bool bText : {false, true}) {
            InstructionInfo info;
            // With this filler an operand the handler forgets to write reads 0x5C5C5C5C and fails,
            // where a zeroed struct could pass for register 0.
            std::memset(&info, 0x5C, sizeof(info));
            info.nFlags = bText ? uint32_t(InstructionInfo::flagText) : 0u;
            DecodeInstruction[nOpcode](&info, code);
            const Row *pRow = nullptr;
            for (const Row &row : kRows)
                if (nOpcode >= row.nFirst && nOpcode <= row.nLast)
                    pRow = &row;
            // flagText is a request from the caller, and the decoder must clear it whether or not
            // it was set.
            EXPECT_EQ(0u, info.nFlags & InstructionInfo::flagText);
            // Opcodes without a row must come out as kind 11 with length 1 and no operands, so a
            // listing can step over them one byte at a time.
            if (pRow == nullptr) {
                EXPECT_EQ(11, info.nKind);
                EXPECT_EQ(1, info.nLength);
                EXPECT_EQ(-1, info.nOperandA);
                EXPECT_EQ(-1, info.nOperandB);
                EXPECT_EQ(-1, info.nOperandC);
                EXPECT_EQ(-1, info.nOperandD);
                EXPECT_EQ(0u, info.nFlags);
                // Without the request the fields still hold the unterminated filler, and a string
                // comparison could run past them.
                if (bText) {
                    EXPECT_STREQ("???", info.szMnemonic);
                    EXPECT_STREQ("", info.szOperands);
                }
                continue;
            }
            // Counts on one of the two passes only, so an opcode adds one to the total and not
            // two.
            if (bText)
                ++nDefined;
            EXPECT_EQ(pRow->nKind, info.nKind);
            EXPECT_EQ(pRow->nLength, info.nLength);
            // The length lookup is a second source for the same number and has to agree with the
            // handler.
            EXPECT_EQ(pRow->nLength, GetInstructionLength(static_cast<uint8_t>(nOpcode)));
            EXPECT_EQ(Expected(pRow->a), info.nOperandA);
            EXPECT_EQ(Expected(pRow->b), info.nOperandB);
            EXPECT_EQ(Expected(pRow->c), info.nOperandC);
            EXPECT_EQ(Expected(pRow->d), info.nOperandD);
            EXPECT_EQ(pRow->nFlags, info.nFlags);
            if (bText) {
                EXPECT_EQ(0u, info.nReserved);
            }
        }
    }
    // 86 implemented opcodes, of which 0xFD and 0xFF decode as undefined.
    EXPECT_EQ(84, nDefined);
    // These two have no row and decode as kind 11, yet IsDefinedOpcode accepts them. That is the
    // gap between the 84 counted above and the 86 counted below.
    EXPECT_TRUE(IsDefinedOpcode(0xFD));
    EXPECT_TRUE(IsDefinedOpcode(0xFF));
    EXPECT_FALSE(IsDefinedOpcode(0x8C));
    int nImplemented = 0;
    for (int i = 0; i < 256; ++i)
        nImplemented += IsDefinedOpcode(static_cast<uint8_t>(i)) ? 1 : 0;
    EXPECT_EQ(86, nImplemented);
}

// Checks complete listing lines, including scale, sign and immediates, which the field table
// doesn't cover.
TEST(InstructionDecoder, ListingTexts)
{
    struct Case
    {
        // Must hold the complete instruction, trailing zeros included, because its size doubles as
        // the expected length.
        std::vector<uint8_t> bytes;
        const char *pszMnemonic;
        const char *pszOperands;
    };
    // Worked case 0x83 0x98 0x85: M gives type 0, base 3 and a set bit 7; X gives index 5 and a
    // set bit 7. The exponent is 2 + 1 = 3, so the scale is 8. Frame forms keep the exponent in
    // bits 5-7 of byte 1 instead, which frees the whole next byte for the index, as in r200*8.
    const Case cases[] = {
        // The listing example: load, type 1, base r5, acc, displacement -8.
        {{0x81, 0x29, 0x00, 0xF8, 0xFF, 0xFF, 0xFF}, "load.int32", "acc,[r5-8]"},
        // Bit 7 of M is ignored without an index.
        {{0x81, 0xA9, 0x00, 0x08, 0, 0, 0}, "load.int32", "acc,[r5+8]"},
        {{0x80, 0xF8 | 7, 0x03}, "load.uint8", "r3,[zp]"},
        {{0x84, 0x80 | (2 << 3) | 4, 0x07}, "store.float", "[r2],r7"},
        {{0x85, 0x80 | (1 << 3), 0x07, 0, 1, 0, 0}, "store.64", "[r1+256],r7"},
        // Scale: 2 x (M bit 7) + (X bit 7).
        {{0x82, (3 << 3) | 1, 0x85, 0x01}, "load.int32", "r1,[r3+r5*2]"},
        {{0x83, 0x80 | (3 << 3), 0x85, 0x01, 0xFC, 0xFF, 0xFF, 0xFF}, "load.64", "r1,[r3+r5*8-4]"},
        {{0x86, 0x80 | (4 << 3) | 6, 0x0C, 0x02}, "store.uint16", "[r4+r12*4],r2"},
        {{0x87, (4 << 3) | 2, 0x0C, 0x02, 0, 0, 0, 0}, "store.int16", "[r4+r12*1+0],r2"},
        // Frame forms list their base as bp.
        {{0x88, 0x01, 0x05, 0x10, 0, 0, 0}, "load.int32", "r5,[bp+16]"},
        {{0x89, (3 << 5) | 5, 0xC8, 0x05, 0xF0, 0xFF, 0xFF, 0xFF}, "load.uint32", "r5,[bp+r200*8-16]"},
        {{0x8A, 0x00, 0x00, 0, 0, 0, 0}, "store.64", "[bp+0],acc"},
        {{0x8B, (7 << 5) | 3, 0xFF, 0x0D, 4, 0, 0, 0}, "store.int8", "[bp+r255*128+4],xp"},
        {{0x90, 0x0A, 0xF6}, "move", "tp,r246"},
        {{0x90, 0x0E, 0xFB}, "move", "yp,r251"},
        {{0xA1, 0xF3, 0xF4}, "sub", "#ffffffff,#ffff"},
        {{0xAB, 0xF5, 0xF9}, "mov.sx.dq", "#ff,#1.0"},
        {{0x94, 0x01, 0x02, 0xFF}, "srl", "r1,r2,-1"},
        {{0x96, 0x01, 0x02, 0x3F}, "sll", "r1,r2,63"},
        {{0x97, 0x01, 0x02, 0x08}, "maskmove", "r1,r2,sp"},
        {{0x98, 0x03, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F}, "add", "r3,#zero,2147483647"},
        {{0x99, 0x03, 0x04, 0x00, 0x00, 0x00, 0x80}, "mul", "r3,r4,-2147483648"},
        {{0x9A, 0xF0, 0xFF, 0xFF, 0xFF}, "add.sp", "-16"},
        {{0x9B, 0x00, 0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}, "move", "acc,0x400921FB54442D18"},
        {{0x9E, 0xF2}, "fneg", "#fill"},
        {{0xCD, 0xF1, 0xFA}, "fcmp.ge", "#one,#pi"},
        {{0xD0, 0xFB, 0xFF, 0xFF, 0xFF}, "jump", "-5"},
        {{0xD1, 0x04}, "jump", "r4"},
        {{0xD2, 0x01, 0x00, 0x00, 0x00, 0x00}, "cnjump", "r1,+0"},
        {{0xD3, 0x01, 0xF6, 0xFF, 0xFF, 0xFF}, "cjump", "r1,-10"},
        {{0xD4, 0x40, 0, 0, 0}, "call", "64"},
        {{0xD6, 0x07, 0, 0, 0}, "syscall", "7"},
        {{0xD7, 0x90}, "syscall", "r144"},
        {{0xD8}, "ret", ""},
        {{0xDE, 0x10, 0x04}, "push", "r16,4"},
        {{0xDD, 0x09}, "pop", "bp"},
        {{0xE0, 0x05, 0x03}, "prefetch.tlb1", "r3"},
        {{0xE0, 0x01, 0x03}, "???", "r3"},
        {{0xE1, 0x0B, 0x01, 0x02}, "ffloor", "r1,r2"},
        {{0xE1, 0x0C, 0x01, 0x02}, "???", "r1,r2"},
        {{0xE2, 0x42, 0x00, 0xF0}, "pcmp.ne.sd", "acc,#zero"},
        {{0xE2, 0xA2, 0x01, 0x02}, "pcvt.sdw", "r1,r2"},
        {{0xE3, 0x20, 0x01, 0x02, 0xE4}, "pshuf.w", "r1,r2,-28"},
        {{0xE4, 0x37, 0x01, 0x02}, "vcvt.i2f", "r1,r2"},
        {{0xE4, 0x0A, 0x01, 0x02}, "???", "r1,r2"},
        {{0xE5, 0x00, 0x20, 0x22, 0x24}, "vmaskmove", "r32,r34,r36"},
        {{0xE5, 0x01, 0x20, 0x22, 0xE4}, "vshuf.32", "r32,r34,228"},
        {{0xE5, 0x02, 0x20, 0x22, 0x24}, "???", "r32,r34,36"},
        {{0xFE}, "nop", ""},
        {{0xFD}, "???", ""},
        {{0xFF}, "???", ""},
        {{0x00}, "???", ""},
        {{0x8C}, "???", ""},
    };
    for (const Case &c : cases) {
        const Listing listing = List(c.bytes);
        EXPECT_EQ(c.pszMnemonic, listing.mnemonic) << c.pszOperands;
        EXPECT_EQ(c.pszOperands, listing.operands) << c.pszMnemonic;
        EXPECT_EQ(static_cast<int>(c.bytes.size()), listing.info.nLength) << c.pszMnemonic;
    }
}

// Numbers from 240 up are only partly named constants: 246 to 248 and 251, 254 and 255 must fall
// back to the plain r form.
TEST(InstructionDecoder, RegisterAndTypeNames)
{
    const struct
    {
        int n;
        const char *psz;
    } names[] = {{0, "acc"},        {1, "r1"},      {8, "sp"},     {9, "bp"},     {10, "tp"},    {11, "r11"},
                 {13, "xp"},        {14, "yp"},     {15, "zp"},    {144, "r144"}, {240, "#zero"}, {241, "#one"},
                 {242, "#fill"},    {243, "#ffffffff"}, {244, "#ffff"}, {245, "#ff"}, {246, "r246"}, {247, "r247"},
                 {248, "r248"},     {249, "#1.0"},  {250, "#pi"},  {251, "r251"}, {254, "r254"}, {255, "r255"}};
    for (const auto &name : names)
        EXPECT_STREQ(name.psz, GetRegisterName(name.n));
    // Indexed by the type number in the low three bits of the byte after a load or store opcode:
    // 0x29 has type 1, int32, 4 bytes. Both arrays must keep the same order.
    const char *const types[] = {"64", "int32", "int16", "int8", "float", "uint32", "uint16", "uint8"};
    const uint32_t sizes[] = {8, 4, 2, 1, 4, 4, 2, 1};
    for (int t = 0; t < 8; ++t) {
        EXPECT_STREQ(types[t], GetDataTypeName(t));
        EXPECT_EQ(sizes[t], GetDataTypeSize(t));
    }
}

TEST(InstructionDecoder, TextFieldsAreCutAtTheirLimits)
{
    // The longest operand text the machine has fits; longer texts are cut
    // without running past the field.
    InstructionInfo info = {};
    info.nFlags = InstructionInfo::flagText;
    // Byte 1 is 0xE4, giving scale 128 and type 4, and register 0xF3 has the long name #ffffffff.
    // With the lowest 32-bit displacement the operand text reaches 34 characters, well under the
    // limit of 63.
    const uint8_t code[] = {0x8B, (7 << 5) | 4, 0xFF, 0xF3, 0x00, 0x00, 0x00, 0x80};
    Decode(&info, code);
    EXPECT_STREQ("[bp+r255*128-2147483648],#ffffffff", info.szOperands);

    // The field writer cuts at 31 and 63 characters and keeps appending
    // harmless once a field is full.
    const std::string longText(100, 'x');
    InstructionInfo cut;
    // Filling with 'z' makes a missing terminator visible as extra characters in the comparisons
    // below.
    std::memset(&cut, 0x7A, sizeof(cut));
    // Appending continues at the end of the existing text, so both fields must start as empty
    // strings after the fill.
    cut.szMnemonic[0] = cut.szOperands[0] = '\0';
    AppendListingText(cut.szMnemonic, InstructionInfo::MnemonicSize, "load.");
    AppendListingText(cut.szMnemonic, InstructionInfo::MnemonicSize, longText.c_str());
    AppendListingText(cut.szOperands, InstructionInfo::OperandsSize, longText.c_str());
    AppendListingText(cut.szOperands, InstructionInfo::OperandsSize, "]");
    // Five characters of "load." leave room for 26 more before the cut at 31.
    EXPECT_EQ("load." + std::string(26, 'x'), cut.szMnemonic);
    EXPECT_EQ(std::string(63, 'x'), cut.szOperands);
}

TEST(InstructionDecoder, WithoutTextTheFieldsAreLeftAlone)
{
    InstructionInfo info;
    std::memset(&info, 0x41, sizeof(info));
    // Clears the text request that the fill may have left in the flag word.
    info.nFlags = 0;
    const uint8_t code[] = {0x90, 1, 2};
    Decode(&info, code);
    EXPECT_EQ(0x41, info.szMnemonic[0]);
    // Shows that the decode itself took place and only the text was skipped.
    EXPECT_EQ(3, info.nLength);
}

// The first instruction needs 10 bytes and only 3 are given, which the result 1 reports. An
// instruction that fits gives 0.
TEST(InstructionDecoder, BoundedDecodeAtTheEndOfCode)
{
    const uint8_t code[] = {0x9B, 0x01, 0x02};
    InstructionInfo info = {};
    EXPECT_EQ(1, DecodeBounded(&info, code, sizeof(code)));
    // The length stays the full 10 and isn't shortened to what was available, so a caller must
    // look at the result before stepping on by nLength.
    EXPECT_EQ(10, info.nLength);
    // Operand D is byte 1 for this opcode, and that byte lies within the three given.
    EXPECT_EQ(1, info.nOperandD);
    EXPECT_EQ(0, DecodeBounded(&info, code + 1, 1)); // undefined 0x01: one byte
    // A result of 0 says only that the bytes sufficed; the kind still has to be checked to tell an
    // undefined opcode.
    EXPECT_EQ(11, info.nKind);
}
