// A small table-driven encoder for the 32-bit x86 instructions the JIT
// emits.  An instruction is built into an X86Code record (at most 16 bytes)
// and written to a code buffer in one piece; the record remembers where its
// 32-bit displacement or immediate fields sit, so that jumps and patchable
// immediates can be found again after the write.
//
// Memory operands are [base + index * 2^scale + disp]: the ModRM byte with
// a SIB byte where the base is ESP or an index is present, an 8-bit
// displacement when it fits in -128 to 127 (or when EBP needs one), and a
// 32-bit one otherwise.  Operands whose displacement is to be patched later
// are encoded with 32 bits whatever their value.
#pragma once

#include <cstdint>

namespace NXSKovara2JIT {

namespace X86 {

enum Register : int
{
    EAX = 0,
    ECX = 1,
    EDX = 2,
    EBX = 3,
    ESP = 4,
    EBP = 5,
    ESI = 6,
    EDI = 7,
    NoRegister = -1,
};

// Two-operand arithmetic in the order of its /digit.
enum Operation : int
{
    opAdd = 0,
    opOr = 1,
    opAdc = 2,
    opSbb = 3,
    opAnd = 4,
    opSub = 5,
    opXor = 6,
    opCmp = 7,
};

// Shift /digit.
enum Shift : int
{
    shiftLeft = 4,
    shiftRightLogical = 5,
    shiftRightArith = 7,
};

// Condition codes of jcc (0F 80+cc).
enum Condition : int
{
    condBelow = 0x2,
    condAboveEqual = 0x3,
    condEqual = 0x4,
    condNotEqual = 0x5,
    condBelowEqual = 0x6,
    condAbove = 0x7,
    condSign = 0x8,
    condLess = 0xC,
    condGreaterEqual = 0xD,
};

struct Memory
{
    int nBase;
    int nIndex;
    int nScale;
    int32_t nDisp;
    // Encode the displacement in 32 bits (it is patched later).
    bool bWide;
};

inline Memory At(int nBase, int32_t nDisp = 0)
{
    return Memory{nBase, NoRegister, 0, nDisp, false};
}
inline Memory AtWide(int nBase, int32_t nDisp)
{
    return Memory{nBase, NoRegister, 0, nDisp, true};
}
inline Memory AtIndex(int nBase, int nIndex, int nScale, int32_t nDisp = 0)
{
    return Memory{nBase, nIndex, nScale, nDisp, false};
}

struct X86Code
{
    uint8_t bytes[16];
    uint32_t nLength;
    // Offset of the last 32-bit field written with Field32 (a jump's
    // displacement, a patchable immediate or displacement), or -1.
    int nField;

    X86Code() : nLength(0), nField(-1) {}
    void Byte(uint8_t n) { bytes[nLength++] = n; }
    void Word(uint16_t n);
    void Dword(uint32_t n);
    // A 32-bit field to be found again (nField).
    void Field32(uint32_t n);
    void ModRM(int nReg, const Memory &memory);
    void ModRMRegister(int nReg, int nRM) { Byte(static_cast<uint8_t>(0xC0 | (nReg << 3) | nRM)); }
};

// mov r32, [m] / mov [m], r32 / mov r32, r32 / mov r32, imm32 / mov [m], imm32
X86Code MovLoad(int nReg, const Memory &memory);
X86Code MovStore(const Memory &memory, int nReg);
X86Code MovRegister(int nDest, int nSource);
X86Code MovImmediate(int nReg, uint32_t nValue);
X86Code MovStoreImmediate(const Memory &memory, uint32_t nValue);
// 16- and 8-bit stores of the low part of a register (8-bit: EAX to EBX).
X86Code MovStore16(const Memory &memory, int nReg);
X86Code MovStore8(const Memory &memory, int nReg);
// movsx / movzx r32, byte or word [m].
X86Code MovExtend(int nReg, const Memory &memory, bool bSigned, int nBytes);
X86Code Lea(int nReg, const Memory &memory);
// op r32, [m] / op [m], r32 / op r32, r32 / op r32, imm / op [m], imm.
// Immediates take 8 bits when they fit unless bWide.
X86Code AluLoad(Operation op, int nReg, const Memory &memory);
X86Code AluStore(Operation op, const Memory &memory, int nReg);
X86Code AluRegister(Operation op, int nDest, int nSource);
X86Code AluImmediate(Operation op, int nReg, int32_t nValue, bool bWide = false);
X86Code AluMemoryImmediate(Operation op, const Memory &memory, int32_t nValue, bool bWide = false);
// lock or dword [m], imm32
X86Code LockOr(const Memory &memory, uint32_t nValue);
// cmp byte [m], imm8
X86Code CmpByte(const Memory &memory, uint8_t nValue);
X86Code TestImmediate(int nReg, uint32_t nValue);
X86Code TestRegister(int nA, int nB);
X86Code ShiftImmediate(Shift shift, int nReg, uint8_t nCount);
// shld dest, source, n / shrd dest, source, n
X86Code ShiftDouble(bool bLeft, int nDest, int nSource, uint8_t nCount);
X86Code Cdq();
X86Code Push(int nReg);
X86Code PushImmediate(uint32_t nValue);
X86Code Pop(int nReg);
X86Code Ret();
// The recommended no-operation of 1 to 9 bytes (longer counts give 9).
X86Code Nop(int nLength);
// Relative transfers; the displacement field is nField (patched by the
// caller once the instruction's address is known).
X86Code CallRelative();
X86Code JumpRelative();
X86Code JumpConditional(Condition condition);
X86Code JumpRegister(int nReg);
// fld / fstp of a dword (single) or qword (double).
X86Code FloatLoad(const Memory &memory, bool bDouble);
X86Code FloatStore(const Memory &memory, bool bDouble);

// ---- x87 integer forms and the integer unit's multiply and divide ----

// fild / fistp of a qword (the 64-bit integer store rounds with the
// current mode).
X86Code FloatLoadInteger64(const Memory &memory);
X86Code FloatStoreInteger64(const Memory &memory);
// mul / imul / div / idiv of EDX:EAX by a register (F7 /4, /5, /6, /7).
X86Code MulDivRegister(int nDigit, int nReg);
// The same by a 32-bit word in memory.
X86Code MulDivMemory(int nDigit, const Memory &memory);
// movsx r32, r16 / r8 (the low word or byte of a register).
X86Code MovSignExtendRegister(int nDest, int nSource, int nBytes);
// neg r32.
X86Code NegRegister(int nReg);
// setcc on the low byte of EAX, ECX, EDX or EBX (0 or 1).
X86Code SetCondition(Condition condition, int nReg);

// ---- SSE2 ----
// XMM registers are numbered 0 to 7 like the general registers.  An SSE
// operation is named by its mandatory prefix (0x66, 0xF2, 0xF3 or none) and
// its opcode after 0F: prefix << 8 | opcode.  The ModRM reg field is the
// XMM register; the r/m field an XMM register, a general register (movd)
// or memory.
enum SseOperation : uint32_t
{
    // Moves (load: to the register; store: from the register).
    sseMovqLoad = 0xF37E,
    sseMovqStore = 0x66D6,
    sseMovsdLoad = 0xF210,
    sseMovsdStore = 0xF211,
    sseMovssLoad = 0xF310,
    sseMovssStore = 0xF311,
    sseMovdqaLoad = 0x666F,
    sseMovdqaStore = 0x667F,
    sseMovdquLoad = 0xF36F,
    sseMovdquStore = 0xF37F,
    sseMovapdLoad = 0x6628,
    sseMovapdStore = 0x6629,
    sseMovapsLoad = 0x0028,
    sseMovapsStore = 0x0029,
    sseMovupdLoad = 0x6610,
    sseMovupdStore = 0x6611,
    sseMovupsLoad = 0x0010,
    sseMovupsStore = 0x0011,
    sseMovdToXmm = 0x666E,
    sseMovdFromXmm = 0x667E,
    sseMovlpsLoad = 0x0012, // register form: movhlps
    sseMovlpsStore = 0x0013,
    sseMovlpdLoad = 0x6612,
    sseMovlpdStore = 0x6613,
    sseMovhpsLoad = 0x0016, // register form: movlhps
    sseMovhpsStore = 0x0017,
    sseMovhpdLoad = 0x6616,
    sseMovhpdStore = 0x6617,
    // 64-bit and logical integer forms.
    ssePaddq = 0x66D4,
    ssePsubq = 0x66FB,
    ssePmuludq = 0x66F4,
    ssePshufd = 0x6670,
    ssePshuflw = 0xF270,
    ssePshufhw = 0xF370,
    ssePcmpeqb = 0x6674,
    ssePcmpeqw = 0x6675,
    ssePcmpeqd = 0x6676,
    ssePcmpgtb = 0x6664,
    ssePcmpgtw = 0x6665,
    ssePcmpgtd = 0x6666,
    ssePand = 0x66DB,
    ssePandn = 0x66DF,
    ssePor = 0x66EB,
    ssePxor = 0x66EF,
    // Packed lanes.
    ssePaddusb = 0x66DC,
    ssePaddsb = 0x66EC,
    ssePaddb = 0x66FC,
    ssePaddusw = 0x66DD,
    ssePaddsw = 0x66ED,
    ssePaddw = 0x66FD,
    ssePaddd = 0x66FE,
    ssePsubusb = 0x66D8,
    ssePsubsb = 0x66E8,
    ssePsubb = 0x66F8,
    ssePsubusw = 0x66D9,
    ssePsubsw = 0x66E9,
    ssePsubw = 0x66F9,
    ssePsubd = 0x66FA,
    ssePsrlw = 0x66D1,
    ssePsrld = 0x66D2,
    ssePsrlq = 0x66D3,
    ssePsraw = 0x66E1,
    ssePsrad = 0x66E2,
    ssePsllw = 0x66F1,
    ssePslld = 0x66F2,
    ssePsllq = 0x66F3,
    ssePmullw = 0x66D5,
    ssePmulhw = 0x66E5,
    ssePmulhuw = 0x66E4,
    ssePmaddwd = 0x66F5,
    ssePunpcklbw = 0x6660,
    ssePunpcklwd = 0x6661,
    ssePunpckldq = 0x6662,
    ssePunpcklqdq = 0x666C,
    ssePacksswb = 0x6663,
    ssePackuswb = 0x6667,
    ssePackssdw = 0x666B,
    // Floating point.
    sseAddsd = 0xF258,
    sseMulsd = 0xF259,
    sseSubsd = 0xF25C,
    sseDivsd = 0xF25E,
    sseSqrtsd = 0xF251,
    sseAddpd = 0x6658,
    sseMulpd = 0x6659,
    sseSubpd = 0x665C,
    sseDivpd = 0x665E,
    sseSqrtpd = 0x6651,
    sseAddss = 0xF358,
    sseMulss = 0xF359,
    sseSubss = 0xF35C,
    sseDivss = 0xF35E,
    sseSqrtss = 0xF351,
    sseMaxss = 0xF35F,
    sseMinss = 0xF35D,
    sseAddps = 0x0058,
    sseMulps = 0x0059,
    sseSubps = 0x005C,
    sseDivps = 0x005E,
    sseSqrtps = 0x0051,
    sseMaxps = 0x005F,
    sseMinps = 0x005D,
    sseAndpd = 0x6654,
    sseAndnpd = 0x6655,
    sseOrpd = 0x6656,
    sseXorpd = 0x6657,
    sseAndps = 0x0054,
    sseAndnps = 0x0055,
    sseOrps = 0x0056,
    sseXorps = 0x0057,
    sseCmpsd = 0xF2C2,
    sseCmppd = 0x66C2,
    sseCmpps = 0x00C2,
    sseShufps = 0x00C6,
    sseShufpd = 0x66C6,
    sseUnpcklps = 0x0014,
    // Conversions.
    sseCvtps2dq = 0x665B,
    sseCvtdq2ps = 0x005B,
    sseCvtpd2ps = 0x665A,
    sseCvtps2pd = 0x005A,
    sseCvtss2sd = 0xF35A,
    sseCvtsd2ss = 0xF25A,
};

// The shift-by-immediate groups (66 0F 71/72/73 /digit ib).
enum SseShiftImmediate : uint32_t
{
    ssePsrlwImm = 0x7102,
    ssePsrawImm = 0x7104,
    ssePsllwImm = 0x7106,
    ssePsrldImm = 0x7202,
    ssePsradImm = 0x7204,
    ssePslldImm = 0x7206,
    ssePsrlqImm = 0x7302,
    ssePsllqImm = 0x7306,
};

// op xmm, xmm (or the general register of movd) / op xmm, [m]; an
// immediate byte follows when nImmediate is 0 to 255.
X86Code Sse(SseOperation op, int nReg, int nRM, int nImmediate = -1);
X86Code SseMemory(SseOperation op, int nReg, const Memory &memory, int nImmediate = -1);
X86Code SseShift(SseShiftImmediate op, int nReg, uint8_t nCount);

} // namespace X86

} // namespace NXSKovara2JIT
