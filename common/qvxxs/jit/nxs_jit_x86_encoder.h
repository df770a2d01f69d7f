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
    condAbove = 0x7,
    condSign = 0x8,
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
// Relative transfers; the displacement field is nField (patched by the
// caller once the instruction's address is known).
X86Code CallRelative();
X86Code JumpRelative();
X86Code JumpConditional(Condition condition);
X86Code JumpRegister(int nReg);
// fld / fstp of a dword (single) or qword (double).
X86Code FloatLoad(const Memory &memory, bool bDouble);
X86Code FloatStore(const Memory &memory, bool bDouble);

} // namespace X86

} // namespace NXSKovara2JIT
