/*
 * Turns one VM instruction at a time into an InstructionInfo: its kind, length, register operands
 * and, on request, listing text. The first byte picks a decoder from DecodeInstruction, and each
 * decoder starts with Begin, which resets the record, and finishes with End, which drops the text
 * request. Between the two, text is only ever appended, so the order of the calls is the order of
 * the listing. Two tables built from NXS_OPCODE_LIST, one of names and lengths and one of
 * decoders, keep both views of an opcode in step. DecodeBounded is the entry for code that may
 * stop in the middle of an instruction.
 */
#include "common/qvxxs/nxs_instruction.h"

#include "base/nsl_little_endian.h"

#include <cstdio>
#include <cstring>

namespace NXSKovara2Processor {

namespace {

// Both tables are indexed by the low three bits of a type byte and must keep the same order: index
// 2 is int16 with 2 bytes.
const char *const s_typeNames[8] = {"64", "int32", "int16", "int8", "float", "uint32", "uint16", "uint8"};
const uint32_t s_typeSizes[8] = {8, 4, 2, 1, 4, 4, 2, 1};

// One row of the opcode map.
struct Opcode
{
    // Null is what marks an opcode as undefined; IsDefinedOpcode tests nothing else.
    const char *pszMnemonic;
    // Bytes of the whole instruction, opcode included.
    int8_t nLength;
};

// The opcode map from the list; opcodes below 0x80 and the gaps are
// undefined (no mnemonic, length 1).
struct OpcodeMap
{
    Opcode entries[256];

    constexpr OpcodeMap() : entries()
    {
        // Every entry gets the undefined form first, so that opcodes the list leaves out need no
        // rows of their own.
        for (Opcode &entry : entries)
            entry = {nullptr, 1};
#define NXS_OPCODE_ROW(name, code, length, mnemonic, form) entries[code] = {mnemonic, length};
        NXS_OPCODE_LIST(NXS_OPCODE_ROW)
#undef NXS_OPCODE_ROW
    }
};

constexpr OpcodeMap s_map;

const OpcodeMap &Map()
{
    return s_map;
}

// Sub-operation names of the extended groups, by group and f.
struct SubOperations
{
    // The first subscript is the opcode's distance from opHintGroup, the second the function byte.
    // Combinations not filled in stay null.
    const char *names[6][256];

    SubOperations() : names()
    {
        auto put = [this](int nGroup, int f, const char *pszName) { names[nGroup][f] = pszName; };
        put(0, 0, "mfence");
        put(0, 4, "prefetch.tlb0");
        put(0, 5, "prefetch.tlb1");
        put(0, 8, "unfetch.tlb0");
        put(0, 9, "unfetch.tlb1");
        const char *const doubles[] = {"fabs", "flog",  "fpow",  "fsqrt", "fsin",   "fcos",
                                       "ftan", "fasin", "facos", "fatan", "fround", "ffloor"};
        for (int i = 0; i < 12; ++i)
            put(1, i, doubles[i]);
        const char *const adds[] = {"ub", "sb", "b", "uw", "sw", "w", "d"};
        // Static because the table keeps only pointers: the composed names must outlive this
        // constructor.
        static char s_packed[2][7][12];
        for (int i = 0; i < 7; ++i) {
            std::snprintf(s_packed[0][i], sizeof(s_packed[0][i]), "padd.%s", adds[i]);
            std::snprintf(s_packed[1][i], sizeof(s_packed[1][i]), "psub.%s", adds[i]);
            put(2, i, s_packed[0][i]);
            // Each subtraction sits 16 above its addition: padd.uw is 3 and psub.uw is 19.
            put(2, 16 + i, s_packed[1][i]);
        }
        put(2, 32, "psrl.w");
        put(2, 33, "psrl.d");
        put(2, 40, "psra.w");
        put(2, 41, "psra.d");
        put(2, 48, "psll.w");
        put(2, 49, "psll.d");
        const char *const relations[] = {"ne", "eq", "lt", "le", "gt", "ge"};
        const char *const lanes[] = {"sb", "sw", "sd"};
        static char s_compares[6][3][16];
        for (int r = 0; r < 6; ++r) {
            for (int l = 0; l < 3; ++l) {
                std::snprintf(s_compares[r][l], sizeof(s_compares[r][l]), "pcmp.%s.%s", relations[r], lanes[l]);
                // Eight codes are set apart for each relation and three are used: pcmp.lt.sw has r
                // = 2 and l = 1, so 64 + 16 + 1 = 81.
                put(2, 64 + 8 * r + l, s_compares[r][l]);
            }
        }
        put(2, 128, "pmul.lw");
        put(2, 129, "pmul.hsw");
        put(2, 130, "pmul.husw");
        put(2, 131, "pmadd.wd");
        put(2, 144, "punpack.lbw");
        put(2, 145, "punpack.lwd");
        put(2, 146, "punpack.ldq");
        put(2, 160, "pcvt.swb");
        put(2, 161, "pcvt.uswb");
        put(2, 162, "pcvt.sdw");
        // Names shared with group 2 sit at other function codes here, so a code has a meaning only
        // together with its group.
        put(3, 0, "psrl.w");
        put(3, 1, "psrl.d");
        put(3, 8, "psra.w");
        put(3, 9, "psra.d");
        put(3, 16, "psll.w");
        put(3, 17, "psll.d");
        put(3, 32, "pshuf.w");
        const char *const scalars[] = {"fadd.32", "fsub.32",   "fmul.32", "fdiv.32", "fsqrt.32",
                                       "frcp.32", "frsqrt.32", "fabs.32", "fmax.32", "fmin.32"};
        const char *const vectors[] = {"vadd.32", "vsub.32",   "vmul.32", "vdiv.32", "vsqrt.32",
                                       "vrcp.32", "vrsqrt.32", "vabs.32", "vmax.32", "vmin.32"};
        for (int i = 0; i < 10; ++i) {
            put(4, i, scalars[i]);
            // The vector form is the scalar code plus 16: fmul.32 is 2 and vmul.32 is 18.
            put(4, 16 + i, vectors[i]);
        }
        const char *const vcompares[] = {"vcmp.ne.32", "vcmp.eq.32", "vcmp.lt.32",
                                         "vcmp.le.32", "vcmp.gt.32", "vcmp.ge.32"};
        for (int i = 0; i < 6; ++i)
            put(4, 32 + i, vcompares[i]);
        put(4, 40, "vmove");
        put(4, 41, "vand");
        put(4, 42, "vor");
        put(4, 43, "vxor");
        const char *const conversions[] = {"dcvt.f2i", "dcvt.i2f", "dcvt.d2f", "dcvt.f2d",
                                           "vcvt.f2w", "vcvt.w2f", "vcvt.f2i", "vcvt.i2f"};
        for (int i = 0; i < 8; ++i)
            put(4, 48 + i, conversions[i]);
        put(5, 0, "vmaskmove");
        put(5, 1, "vshuf.32");
    }
};

const SubOperations &Groups()
{
    // Built on the first call and kept, so the pointers handed out stay valid.
    static const SubOperations s_groups;
    return s_groups;
}

// Register names, made once.
struct RegisterNames
{
    char names[256][12];

    RegisterNames()
    {
        // All get a plain number first and the named ones are then overwritten, so r1 or r11 keep
        // their numbers.
        for (int i = 0; i < 256; ++i)
            std::snprintf(names[i], sizeof(names[i]), "r%d", i);
        const struct
        {
            int n;
            const char *psz;
        } fixed[] = {{0, "acc"},          {8, "sp"},      {9, "bp"},     {10, "tp"},     {13, "xp"},
                     {14, "yp"},          {15, "zp"},     {240, "#zero"}, {241, "#one"},  {242, "#fill"},
                     {243, "#ffffffff"}, {244, "#ffff"}, {245, "#ff"},  {249, "#1.0"}, {250, "#pi"}};
        for (const auto &entry : fixed)
            std::snprintf(names[entry.n], sizeof(names[entry.n]), "%s", entry.psz);
    }
};

int32_t Signed32(const uint8_t *p)
{
    return static_cast<int32_t>(nsl::GetU32(p));
}

void Append(char *pszField, uint32_t nSize, const char *pszText)
{
    AppendListingText(pszField, nSize, pszText);
}

// Has to be asked before End, which clears the flag.
bool Wants(const InstructionInfo *pInfo)
{
    return (pInfo->nFlags & InstructionInfo::flagText) != 0;
}

// Adds to what is there: a memory decoder puts "." and the type name after the mnemonic that Begin
// wrote.
void Mnemonic(InstructionInfo *pInfo, const char *pszText)
{
    Append(pInfo->szMnemonic, InstructionInfo::MnemonicSize, pszText);
}

void Text(InstructionInfo *pInfo, const char *pszText)
{
    Append(pInfo->szOperands, InstructionInfo::OperandsSize, pszText);
}

void Register(InstructionInfo *pInfo, int n)
{
    Text(pInfo, GetRegisterName(n));
}

void Comma(InstructionInfo *pInfo)
{
    Text(pInfo, ",");
}

void Number(InstructionInfo *pInfo, const char *pszFormat, int32_t n)
{
    char text[24];
    std::snprintf(text, sizeof(text), pszFormat, n);
    Text(pInfo, text);
}

// A displacement: "%d" when negative, "+%d" otherwise.
void Displacement(InstructionInfo *pInfo, int32_t n)
{
    // A negative number brings its own sign, so -8 gives "-8", 8 gives "+8" and 0 gives "+0".
    Number(pInfo, n < 0 ? "%d" : "+%d", n);
}

// The common start of every entry.
void Begin(InstructionInfo *pInfo, const uint8_t *pCode)
{
    // These defaults are part of the result: decoders set only what differs, and -1 is left
    // standing for an operand that is absent.
    pInfo->nKind = kindOther;
    pInfo->nLength = 1;
    pInfo->nOperandA = pInfo->nOperandB = pInfo->nOperandC = pInfo->nOperandD = -1;
    // The push and pop flags of an earlier decode are dropped, while flagText is kept for the
    // decoder that called.
    pInfo->nFlags &= ~(InstructionInfo::flagPush | InstructionInfo::flagPop);
    if (Wants(pInfo)) {
        // The fields are emptied here because everything later appends; without this, a reused
        // record would run two instructions together.
        pInfo->szMnemonic[0] = '\0';
        pInfo->szOperands[0] = '\0';
        pInfo->nReserved = 0;
        const char *pszMnemonic = Map().entries[pCode[0]].pszMnemonic;
        // The groups write their sub-operation names instead.
        if (pszMnemonic != nullptr && (pCode[0] < opHintGroup || pCode[0] > opSelectGroup))
            Mnemonic(pInfo, pszMnemonic);
    }
}

// The text request lasts for one instruction: a caller who wants text for the next one must set
// flagText again.
void End(InstructionInfo *pInfo)
{
    pInfo->nFlags &= ~InstructionInfo::flagText;
}

// ---- entries ----------------------------------------------------------------

// Memory operand text of the forms 0x80 to 0x8B.
void MemoryOperand(InstructionInfo *pInfo, const char *pszBase, int nIndex, int nMultiplier, bool bDisp, int32_t nDisp)
{
    // Base sp, index 20, multiplier 4 and displacement 16 give "[sp+r20*4+16]". A negative nIndex
    // leaves out the index term and the multiplier with it.
    Text(pInfo, "[");
    Text(pInfo, pszBase);
    if (nIndex >= 0) {
        Text(pInfo, "+");
        Register(pInfo, nIndex);
        Number(pInfo, "*%d", nMultiplier);
    }
    if (bDisp)
        Displacement(pInfo, nDisp);
    Text(pInfo, "]");
}

// 0x80 to 0x87: M [X] r [disp32].
void DecodeMemory(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    const uint8_t nOpcode = pCode[0];
    // The low three opcode bits are independent switches: 0x80 is a load through the base alone,
    // 0x87 an indexed store with a displacement.
    const bool bStore = (nOpcode & 0x04) != 0;
    const bool bIndexed = (nOpcode & 0x02) != 0;
    const bool bDisp = (nOpcode & 0x01) != 0;
    const uint8_t nMode = pCode[1];
    // Four bits, so only registers 0 to 15 can be a base. The type takes the three bits below, and
    // the top bit belongs to the multiplier.
    const int nBase = (nMode >> 3) & 15;
    int nIndex = -1, nMultiplier = 1, nAt = 2;
    if (bIndexed) {
        const uint8_t nX = pCode[2];
        nIndex = nX & 127;
        // The exponent is split over two bytes, its high bit on top of the mode byte and its low
        // bit on top of X. Mode bit set and X bit clear give 1 << 2 = 4; both set give 8. The
        // index is left with seven bits, registers 0 to 127.
        nMultiplier = 1 << (2 * (nMode >> 7) + (nX >> 7));
        nAt = 3;
    }
    const int nRegister = pCode[nAt];
    const int32_t nDisp = bDisp ? Signed32(pCode + nAt + 1) : 0;
    pInfo->nKind = bStore ? kindStore : kindLoad;
    // 0x80 has nAt = 2 and no displacement, so 3 bytes; 0x87 has nAt = 3, so 3 + 1 + 4 = 8.
    pInfo->nLength = nAt + 1 + (bDisp ? 4 : 0);
    // A and B hold the registers that form the address. The data register goes to C when it is
    // read by a store and to D when it is written by a load.
    pInfo->nOperandA = nBase;
    pInfo->nOperandB = nIndex;
    (bStore ? pInfo->nOperandC : pInfo->nOperandD) = nRegister;
    if (Wants(pInfo)) {
        Mnemonic(pInfo, ".");
        Mnemonic(pInfo, s_typeNames[nMode & 7]);
        // The destination is listed first, so a load names its register before the address and a
        // store after it.
        if (!bStore) {
            Register(pInfo, nRegister);
            Comma(pInfo);
        }
        MemoryOperand(pInfo, GetRegisterName(nBase), nIndex, nMultiplier, bDisp, nDisp);
        if (bStore) {
            Comma(pInfo);
            Register(pInfo, nRegister);
        }
    }
    End(pInfo);
}

// 0x88 to 0x8B: F [i] r disp32, based on bp.
void DecodeFrame(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    const uint8_t nOpcode = pCode[0];
    // The switches sit one bit lower than in DecodeMemory, since a displacement is always present
    // and needs no bit.
    const bool bStore = (nOpcode & 0x02) != 0;
    const bool bIndexed = (nOpcode & 0x01) != 0;
    const uint8_t nType = pCode[1];
    int nIndex = -1, nAt = 2;
    if (bIndexed) {
        // The index has a whole byte here and reaches all 256 registers; the multiplier comes from
        // the type byte instead.
        nIndex = pCode[2];
        nAt = 3;
    }
    const int nRegister = pCode[nAt];
    const int32_t nDisp = Signed32(pCode + nAt + 1);
    pInfo->nKind = bStore ? kindStore : kindLoad;
    pInfo->nLength = nAt + 5;
    // The base has no byte in the code, yet it is reported, so that users of the operand fields
    // see bp being read.
    pInfo->nOperandA = registerBP;
    pInfo->nOperandB = nIndex;
    (bStore ? pInfo->nOperandC : pInfo->nOperandD) = nRegister;
    if (Wants(pInfo)) {
        Mnemonic(pInfo, ".");
        Mnemonic(pInfo, s_typeNames[nType & 7]);
        if (!bStore) {
            Register(pInfo, nRegister);
            Comma(pInfo);
        }
        // The top three bits of the type byte are the exponent: 0x41 is type 1 (int32) with 1 << 2
        // = 4. Multipliers run up to 128.
        MemoryOperand(pInfo, "bp", nIndex, 1 << (nType >> 5), true, nDisp);
        if (bStore) {
            Comma(pInfo);
            Register(pInfo, nRegister);
        }
    }
    End(pInfo);
}

// Two registers d, s: moves (kind 3), conversions (4), arithmetic (7).
void DecodeTwo(InstructionInfo *pInfo, const uint8_t *pCode, int32_t nKind)
{
    Begin(pInfo, pCode);
    pInfo->nKind = nKind;
    pInfo->nLength = 3;
    // Arithmetic reads its destination as well. For the bytes 5, 6 it gives A = 5, B = 6, D = 5,
    // while a move or conversion gives A = 6, D = 5 and leaves B at -1.
    pInfo->nOperandA = nKind == kindArithmetic ? pCode[1] : pCode[2];
    if (nKind == kindArithmetic)
        pInfo->nOperandB = pCode[2];
    pInfo->nOperandD = pCode[1];
    if (Wants(pInfo)) {
        Register(pInfo, pCode[1]);
        Comma(pInfo);
        Register(pInfo, pCode[2]);
    }
    End(pInfo);
}

void DecodeMove(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeTwo(pInfo, pCode, kindMove);
}

void DecodeConvert(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeTwo(pInfo, pCode, kindConvert);
}

void DecodeArithmetic(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeTwo(pInfo, pCode, kindArithmetic);
}

// d, s and a third operand (0x94 to 0x99): the common part.
void DecodeThree(InstructionInfo *pInfo, const uint8_t *pCode, int32_t nKind, int32_t nLength)
{
    // Stops short of End on purpose: the text ends in a comma, and the caller still needs flagText
    // to add the third operand.
    Begin(pInfo, pCode);
    pInfo->nKind = nKind;
    pInfo->nLength = nLength;
    pInfo->nOperandA = pCode[2];
    pInfo->nOperandD = pCode[1];
    if (Wants(pInfo)) {
        Register(pInfo, pCode[1]);
        Comma(pInfo);
        Register(pInfo, pCode[2]);
        Comma(pInfo);
    }
}

// 0x94 to 0x96: d, s, n.
void DecodeShift(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeThree(pInfo, pCode, kindImmediate, 4);
    // The count is a signed byte, so 0xFF is listed as -1. The value goes into the text only.
    if (Wants(pInfo))
        Number(pInfo, "%d", static_cast<int8_t>(pCode[3]));
    End(pInfo);
}

// 0x97: d, s, m.
void DecodeMaskMove(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeThree(pInfo, pCode, kindMaskMove, 4);
    // Unlike a shift count, the third byte names a register that is read, so it is reported as an
    // operand too.
    pInfo->nOperandB = pCode[3];
    if (Wants(pInfo))
        Register(pInfo, pCode[3]);
    End(pInfo);
}

// 0x98, 0x99: d, s, imm32.
void DecodeImmediate(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeThree(pInfo, pCode, kindImmediate, 7);
    // The immediate follows the opcode and two register bytes, at offset 3, which makes the length
    // 3 + 4 = 7.
    if (Wants(pInfo))
        Number(pInfo, "%d", Signed32(pCode + 3));
    End(pInfo);
}

// One 32-bit operand: 0x9A (kind 10), 0xD0, 0xD4, 0xD6 (kind 9).
void DecodeWord(InstructionInfo *pInfo, const uint8_t *pCode, int32_t nKind)
{
    // The 32-bit value is not stored in any operand field; a caller that needs it has to read it
    // from the code at offset 1.
    Begin(pInfo, pCode);
    pInfo->nKind = nKind;
    pInfo->nLength = 5;
    if (Wants(pInfo))
        Number(pInfo, "%d", Signed32(pCode + 1));
    End(pInfo);
}

void DecodeAdjustStack(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeWord(pInfo, pCode, kindOther);
}

// One register: 0x9C to 0x9E (kind 8, read and written), 0xD1, 0xD5, 0xD7
// (kind 9, read).
void DecodeOneRegister(InstructionInfo *pInfo, const uint8_t *pCode, int32_t nKind)
{
    Begin(pInfo, pCode);
    pInfo->nKind = nKind;
    pInfo->nLength = 2;
    pInfo->nOperandA = pCode[1];
    if (nKind == kindUnary)
        pInfo->nOperandD = pCode[1];
    if (Wants(pInfo))
        Register(pInfo, pCode[1]);
    End(pInfo);
}

// 0x9B: d, imm64.
void DecodeMoveImmediate(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    pInfo->nKind = kindMoveImmediate;
    pInfo->nLength = 10;
    pInfo->nOperandD = pCode[1];
    if (Wants(pInfo)) {
        Register(pInfo, pCode[1]);
        Comma(pInfo);
        char text[24];
        // The value is stored low half first, so the half at offset 6 is printed before the one at
        // 2: halves 1 and 2 in code order give 0x0000000200000001.
        std::snprintf(text, sizeof(text), "0x%08X%08X", static_cast<unsigned>(nsl::GetU32(pCode + 6)),
                      static_cast<unsigned>(nsl::GetU32(pCode + 2)));
        Text(pInfo, text);
    }
    End(pInfo);
}

void DecodeUnary(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeOneRegister(pInfo, pCode, kindUnary);
}

void DecodeControlWord(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeWord(pInfo, pCode, kindControl);
}

void DecodeControlRegister(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeOneRegister(pInfo, pCode, kindControl);
}

// 0xD2, 0xD3: r, rel32.
void DecodeConditionalJump(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    pInfo->nKind = kindControl;
    pInfo->nLength = 6;
    pInfo->nOperandA = pCode[1];
    if (Wants(pInfo)) {
        Register(pInfo, pCode[1]);
        Comma(pInfo);
        // Listed as a signed distance, not as a target, since the decoder is not told the address
        // of the instruction.
        Displacement(pInfo, Signed32(pCode + 2));
    }
    End(pInfo);
}

void DecodeReturn(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    // The length of 1 set by Begin is already right, as no operand bytes follow.
    pInfo->nKind = kindControl;
    End(pInfo);
}

// 0xDC to 0xDF: r [n].
void DecodeStack(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    // Bit 0 tells pop from push and bit 1 adds a count byte: 0xDC pushes with 2 bytes, 0xDF pops
    // with a count and takes 3.
    const bool bPop = (pCode[0] & 1) != 0;
    const bool bRange = (pCode[0] & 2) != 0;
    pInfo->nLength = bRange ? 3 : 2;
    (bPop ? pInfo->nOperandD : pInfo->nOperandA) = pCode[1];
    // The kind stays kindOther, so these flags are what tells a stack instruction apart.
    pInfo->nFlags |= bPop ? InstructionInfo::flagPop : InstructionInfo::flagPush;
    if (Wants(pInfo)) {
        Register(pInfo, pCode[1]);
        if (bRange) {
            Comma(pInfo);
            Number(pInfo, "%d", pCode[2]);
        }
    }
    End(pInfo);
}

void GroupMnemonic(InstructionInfo *pInfo, const uint8_t *pCode)
{
    if (!Wants(pInfo))
        return;
    const char *pszName = GetSubOperationName(pCode[0], pCode[1]);
    Mnemonic(pInfo, pszName != nullptr ? pszName : "???");
}

// 0xE0: f, r.
void DecodeHintGroup(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    // The register appears in the text alone; the operand fields keep their -1.
    pInfo->nLength = 3;
    GroupMnemonic(pInfo, pCode);
    if (Wants(pInfo))
        Register(pInfo, pCode[2]);
    End(pInfo);
}

// 0xE1 to 0xE4: f, d, s (0xE3 with imm8).
void DecodeGroup(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    const bool bImmediate = pCode[0] == opPackedImmediateGroup;
    pInfo->nLength = bImmediate ? 5 : 4;
    // Only this group reports its registers in the operand fields; for the others handled here
    // they are found in the text.
    if (pCode[0] == opVectorGroup) {
        pInfo->nOperandA = pCode[3];
        pInfo->nOperandD = pCode[2];
    }
    GroupMnemonic(pInfo, pCode);
    if (Wants(pInfo)) {
        Register(pInfo, pCode[2]);
        Comma(pInfo);
        Register(pInfo, pCode[3]);
        if (bImmediate) {
            Comma(pInfo);
            Number(pInfo, "%d", static_cast<int8_t>(pCode[4]));
        }
    }
    End(pInfo);
}

// 0xE5: f, d, s, b.
void DecodeSelectGroup(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    pInfo->nLength = 5;
    pInfo->nOperandA = pCode[3];
    pInfo->nOperandB = pCode[4];
    pInfo->nOperandD = pCode[2];
    GroupMnemonic(pInfo, pCode);
    if (Wants(pInfo)) {
        Register(pInfo, pCode[2]);
        Comma(pInfo);
        Register(pInfo, pCode[3]);
        Comma(pInfo);
        // Function 0 takes its last operand from a register; for any other function the same byte
        // is listed as a plain number.
        if (pCode[1] == 0)
            Register(pInfo, pCode[4]);
        else
            Number(pInfo, "%d", pCode[4]);
    }
    End(pInfo);
}

void DecodeNop(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    End(pInfo);
}

// Undefined opcodes, 0xFD and 0xFF.
void DecodeUndefined(InstructionInfo *pInfo, const uint8_t *pCode)
{
    Begin(pInfo, pCode);
    pInfo->nKind = kindUndefined;
    if (Wants(pInfo)) {
        pInfo->szMnemonic[0] = '\0';
        Mnemonic(pInfo, "???");
    }
    End(pInfo);
}

struct DecoderTable
{
    DecodeFunction entries[256];

    constexpr DecoderTable() : entries()
    {
        for (DecodeFunction &entry : entries)
            entry = &DecodeUndefined;
// The form column of the list is pasted into a function name, so a new form needs a Decode
// function of that name above, taking just the record and the code.
#define NXS_OPCODE_DECODER(name, code, length, mnemonic, form) entries[code] = &Decode##form;
        NXS_OPCODE_LIST(NXS_OPCODE_DECODER)
#undef NXS_OPCODE_DECODER
    }
};

constexpr DecoderTable s_decoder;

} // namespace

// Written out by macros because the elements of a plain array must be listed: 16 rows of 16
// entries. They are constants, so the table is filled before any dynamic initializer runs.
const DecodeFunction DecodeInstruction[256] = {
#define NXS_ROW(n) s_decoder.entries[n], s_decoder.entries[n + 1], s_decoder.entries[n + 2], s_decoder.entries[n + 3]
#define NXS_ROW16(n) NXS_ROW(n), NXS_ROW(n + 4), NXS_ROW(n + 8), NXS_ROW(n + 12)
    NXS_ROW16(0x00), NXS_ROW16(0x10), NXS_ROW16(0x20), NXS_ROW16(0x30), NXS_ROW16(0x40), NXS_ROW16(0x50),
    NXS_ROW16(0x60), NXS_ROW16(0x70), NXS_ROW16(0x80), NXS_ROW16(0x90), NXS_ROW16(0xA0), NXS_ROW16(0xB0),
    NXS_ROW16(0xC0), NXS_ROW16(0xD0), NXS_ROW16(0xE0), NXS_ROW16(0xF0),
#undef NXS_ROW16
#undef NXS_ROW
};

// Reads as many bytes as the opcode calls for without a limit, up to 10 for a 64-bit immediate.
// Where the end of the code may be nearer, DecodeBounded is the one to call.
void Decode(InstructionInfo *pInfo, const uint8_t *pCode)
{
    DecodeInstruction[pCode[0]](pInfo, pCode);
}

// Always fills the record. 0 means the instruction was whole; 1 means bytes were lacking and zeros
// stood in for them, so nLength may be greater than nAvailable.
int DecodeBounded(InstructionInfo *pInfo, const uint8_t *pCode, uint32_t nAvailable)
{
    if (nAvailable == 0) {
        // pCode is not read at all here. Opcode 0 is undefined, so the record comes out as
        // kindUndefined with length 1.
        const uint8_t zero[16] = {};
        Decode(pInfo, zero);
        return 1;
    }
    // The first byte alone settles the length, so one available byte is enough to decide.
    const uint32_t nLength = static_cast<uint32_t>(GetInstructionLength(pCode[0]));
    if (nLength <= nAvailable) {
        Decode(pInfo, pCode);
        return 0;
    }
    // With 4 bytes of a 10-byte 0x9B instruction, the register and the two lowest immediate bytes
    // are real and the other six read as zero.
    uint8_t bytes[16] = {};
    std::memcpy(bytes, pCode, nAvailable);
    Decode(pInfo, bytes);
    return 1;
}

void AppendListingText(char *pszField, uint32_t nSize, const char *pszText)
{
    if (nSize == 0)
        return;
    // Text that does not fit is cut, and the terminator always has room: a field of 8 holding
    // "mov" takes 4 more characters.
    size_t nUsed = strnlen(pszField, nSize - 1);
    while (*pszText != '\0' && nUsed + 1 < nSize)
        pszField[nUsed++] = *pszText++;
    pszField[nUsed] = '\0';
}

const char *GetRegisterName(int nRegister)
{
    static const RegisterNames s_names;
    // The mask keeps every number inside the table, but it turns the -1 of an absent operand into
    // r255, so callers test for that first.
    return s_names.names[nRegister & 255];
}

const char *GetDataTypeName(int nType)
{
    // Higher bits are ignored, so a whole mode or type byte may be passed.
    return s_typeNames[nType & 7];
}

uint32_t GetDataTypeSize(int nType)
{
    return s_typeSizes[nType & 7];
}

int GetInstructionLength(uint8_t nOpcode)
{
    // Undefined opcodes count as 1 byte, so a walk over the code always moves on.
    return Map().entries[nOpcode].nLength;
}

const char *GetOpcodeMnemonic(uint8_t nOpcode)
{
    const char *pszMnemonic = Map().entries[nOpcode].pszMnemonic;
    // Gives printable text for any byte; use IsDefinedOpcode to tell whether the opcode exists.
    return pszMnemonic != nullptr ? pszMnemonic : "???";
}

bool IsDefinedOpcode(uint8_t nOpcode)
{
    return Map().entries[nOpcode].pszMnemonic != nullptr;
}

const char *GetSubOperationName(uint8_t nGroup, uint8_t nFunction)
{
    // Keeps the subscript below within the table's six groups. A null result can also mean a
    // function the group does not have, so callers must test for it.
    if (nGroup < opHintGroup || nGroup > opSelectGroup)
        return nullptr;
    return Groups().names[nGroup - opHintGroup][nFunction];
}

} // namespace NXSKovara2Processor
