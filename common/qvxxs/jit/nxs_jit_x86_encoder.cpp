/*
 * Turns requests for single x86 instructions into their machine bytes. An encoding function fills
 * an X86Code value and returns it, so nothing reaches a code buffer here; placing the bytes and
 * patching them are left to the caller. Bytes are only ever appended, so a function must add them
 * in the order the processor reads them: prefix, opcode, ModRM, SIB, displacement, immediate.
 * Along the way nField notes where the latest patchable 32-bit field starts, which is how a jump
 * target or a range limit can be filled in after the instruction is emitted.
 */
#include "common/qvxxs/jit/nxs_jit_x86_encoder.h"

#include <cstring>

namespace NXSKovara2JIT {
namespace X86 {

namespace {

// The processor sign-extends byte displacements and immediates, so the range is signed: 127 fits,
// while 128 would be read back as -128 and needs the four-byte form.
bool FitsByte(int32_t n)
{
    return n >= -128 && n <= 127;
}

X86Code WithModRM(const uint8_t *pOpcode, uint32_t nOpcode, int nReg, const Memory &memory)
{
    X86Code code;
    for (uint32_t i = 0; i < nOpcode; ++i)
        code.Byte(pOpcode[i]);
    code.ModRM(nReg, memory);
    return code;
}

X86Code WithModRM(uint8_t nOpcode, int nReg, const Memory &memory)
{
    return WithModRM(&nOpcode, 1, nReg, memory);
}

// nReg goes into the reg field, which holds either a register or an opcode digit, and nRM into the
// r/m field. Which of the two is the destination depends on the opcode.
X86Code WithRegister(uint8_t nOpcode, int nReg, int nRM)
{
    X86Code code;
    code.Byte(nOpcode);
    code.ModRMRegister(nReg, nRM);
    return code;
}

} // namespace

void X86Code::Word(uint16_t n)
{
    memcpy(bytes + nLength, &n, 2);
    nLength += 2;
}

// Leaves nField alone, so a value written this way is not offered for patching. The copy is in
// host byte order, which on x86 is the little-endian order the instruction needs.
void X86Code::Dword(uint32_t n)
{
    memcpy(bytes + nLength, &n, 4);
    nLength += 4;
}

// A later call replaces the noted position. When an instruction has both a 32-bit displacement and
// a 32-bit immediate, nField ends up at the immediate.
void X86Code::Field32(uint32_t n)
{
    nField = static_cast<int>(nLength);
    Dword(n);
}

// Picks the shortest displacement unless bWide is set. For example, loading EAX from [EBX + 8]
// gives mod 1, so ModRM is 0x40 | 0 | 3 = 0x43 followed by the byte 08.
void X86Code::ModRM(int nReg, const Memory &memory)
{
    const int r = (nReg & 7) << 3;
    if (memory.nBase == NoRegister && memory.nIndex == NoRegister)
    {
        // Absolute [disp32].
        Byte(static_cast<uint8_t>(0x05 | r));
        Field32(static_cast<uint32_t>(memory.nDisp));
        return;
    }
    // An r/m value of 4 announces a SIB byte instead of naming ESP, so an ESP base needs a SIB
    // byte even without an index.
    const bool bSIB = memory.nIndex != NoRegister || memory.nBase == ESP;
    int nMod;
    // A wide operand keeps four displacement bytes even for a small value, so that any later value
    // can be patched in without changing the instruction's length.
    if (memory.bWide)
        nMod = 2;
    else if (memory.nDisp == 0 && memory.nBase != EBP)
        nMod = 0;
    else
        nMod = FitsByte(memory.nDisp) ? 1 : 2;
    if (bSIB)
    {
        Byte(static_cast<uint8_t>(nMod << 6 | r | 4));
        // Index 4 in a SIB byte means no index, which is also why ESP can never serve as a real
        // index.
        const int nIndex = memory.nIndex != NoRegister ? memory.nIndex : ESP;
        Byte(static_cast<uint8_t>((memory.nScale & 3) << 6 | nIndex << 3 | memory.nBase));
    }
    else
    {
        Byte(static_cast<uint8_t>(nMod << 6 | r | memory.nBase));
    }
    if (nMod == 1)
        Byte(static_cast<uint8_t>(memory.nDisp));
    else if (nMod == 2)
        Field32(static_cast<uint32_t>(memory.nDisp));
}

X86Code MovLoad(int nReg, const Memory &memory)
{
    return WithModRM(0x8B, nReg, memory);
}

X86Code MovStore(const Memory &memory, int nReg)
{
    return WithModRM(0x89, nReg, memory);
}

X86Code MovRegister(int nDest, int nSource)
{
    return WithRegister(0x8B, nDest, nSource);
}

// Unlike clearing a register with xor, mov leaves the flags intact, even for zero.
X86Code MovImmediate(int nReg, uint32_t nValue)
{
    X86Code code;
    code.Byte(static_cast<uint8_t>(0xB8 + nReg));
    code.Field32(nValue);
    return code;
}

X86Code MovStoreImmediate(const Memory &memory, uint32_t nValue)
{
    X86Code code = WithModRM(0xC7, 0, memory);
    code.Field32(nValue);
    return code;
}

X86Code MovStore16(const Memory &memory, int nReg)
{
    const uint8_t opcode[] = {0x66, 0x89};
    return WithModRM(opcode, 2, nReg, memory);
}

// In byte forms, register numbers 4 to 7 mean AH, CH, DH and BH, so only EAX, ECX, EDX and EBX can
// supply their low byte here.
X86Code MovStore8(const Memory &memory, int nReg)
{
    return WithModRM(0x88, nReg, memory);
}

X86Code MovExtend(int nReg, const Memory &memory, bool bSigned, int nBytes)
{
    const uint8_t opcode[] = {0x0F, static_cast<uint8_t>((bSigned ? 0xBE : 0xB6) + (nBytes == 2 ? 1 : 0))};
    return WithModRM(opcode, 2, nReg, memory);
}

X86Code Lea(int nReg, const Memory &memory)
{
    return WithModRM(0x8D, nReg, memory);
}

// The operation's value is also its opcode digit: each operation owns a block of eight opcodes,
// with +3 for register from memory and +1 for memory from register. Compare is 7, giving 7 * 8 + 3
// = 0x3B.
X86Code AluLoad(Operation op, int nReg, const Memory &memory)
{
    return WithModRM(static_cast<uint8_t>(op * 8 + 3), nReg, memory);
}

X86Code AluStore(Operation op, const Memory &memory, int nReg)
{
    return WithModRM(static_cast<uint8_t>(op * 8 + 1), nReg, memory);
}

X86Code AluRegister(Operation op, int nDest, int nSource)
{
    return WithRegister(static_cast<uint8_t>(op * 8 + 3), nDest, nSource);
}

// bWide forces the 32-bit immediate even where a byte would do, which keeps the field patchable;
// the byte form records no field.
X86Code AluImmediate(Operation op, int nReg, int32_t nValue, bool bWide)
{
    X86Code code;
    if (!bWide && FitsByte(nValue))
    {
        code.Byte(0x83);
        code.ModRMRegister(op, nReg);
        code.Byte(static_cast<uint8_t>(nValue));
    }
    else
    {
        code.Byte(0x81);
        code.ModRMRegister(op, nReg);
        code.Field32(static_cast<uint32_t>(nValue));
    }
    return code;
}

X86Code AluMemoryImmediate(Operation op, const Memory &memory, int32_t nValue, bool bWide)
{
    const bool bByte = !bWide && FitsByte(nValue);
    X86Code code = WithModRM(bByte ? 0x83 : 0x81, op, memory);
    if (bByte)
        code.Byte(static_cast<uint8_t>(nValue));
    else
        code.Field32(static_cast<uint32_t>(nValue));
    return code;
}

// The lock prefix makes the read, the or and the write one atomic step, so bits set concurrently
// by another thread are not lost.
X86Code LockOr(const Memory &memory, uint32_t nValue)
{
    const uint8_t opcode[] = {0xF0, 0x81};
    X86Code code = WithModRM(opcode, 2, opOr, memory);
    code.Field32(nValue);
    return code;
}

X86Code CmpByte(const Memory &memory, uint8_t nValue)
{
    X86Code code = WithModRM(0x80, opCmp, memory);
    code.Byte(nValue);
    return code;
}

X86Code TestImmediate(int nReg, uint32_t nValue)
{
    X86Code code;
    if (nReg == EAX)
    {
        code.Byte(0xA9);
    }
    else
    {
        code.Byte(0xF7);
        code.ModRMRegister(0, nReg);
    }
    code.Dword(nValue);
    return code;
}

X86Code TestRegister(int nA, int nB)
{
    return WithRegister(0x85, nB, nA);
}

// The processor uses only the low five bits of the count, so 32 shifts by nothing; larger shifts
// of a 64-bit value have to be composed differently.
X86Code ShiftImmediate(Shift shift, int nReg, uint8_t nCount)
{
    X86Code code;
    code.Byte(0xC1);
    code.ModRMRegister(shift, nReg);
    code.Byte(nCount);
    return code;
}

// Here the reg field holds the source and r/m the destination, the reverse of the load forms. The
// source only supplies the bits shifted in and is itself unchanged.
X86Code ShiftDouble(bool bLeft, int nDest, int nSource, uint8_t nCount)
{
    X86Code code;
    code.Byte(0x0F);
    code.Byte(bLeft ? 0xA4 : 0xAC);
    code.ModRMRegister(nSource, nDest);
    code.Byte(nCount);
    return code;
}

X86Code Cdq()
{
    X86Code code;
    code.Byte(0x99);
    return code;
}

X86Code Push(int nReg)
{
    X86Code code;
    code.Byte(static_cast<uint8_t>(0x50 + nReg));
    return code;
}

X86Code PushImmediate(uint32_t nValue)
{
    X86Code code;
    code.Byte(0x68);
    code.Field32(nValue);
    return code;
}

X86Code Pop(int nReg)
{
    X86Code code;
    code.Byte(static_cast<uint8_t>(0x58 + nReg));
    return code;
}

X86Code Ret()
{
    X86Code code;
    code.Byte(0xC3);
    return code;
}

// Returns one instruction of 1 to 9 bytes, clamping the request. Padding 12 bytes therefore takes
// two calls, for 9 and then 3.
X86Code Nop(int nLength)
{
    static const uint8_t forms[9][9] = {
        {0x90},
        {0x66, 0x90},
        {0x0F, 0x1F, 0x00},
        {0x0F, 0x1F, 0x40, 0x00},
        {0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
        {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00},
        {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    const int n = nLength < 1 ? 1 : nLength > 9 ? 9 : nLength;
    X86Code code;
    for (int i = 0; i < n; ++i)
        code.Byte(forms[n - 1][i]);
    return code;
}

// The zero is a placeholder at nField. The displacement counts from the end of the instruction, so
// left unpatched it would lead to the next instruction.
X86Code CallRelative()
{
    X86Code code;
    code.Byte(0xE8);
    code.Field32(0);
    return code;
}

X86Code JumpRelative()
{
    X86Code code;
    code.Byte(0xE9);
    code.Field32(0);
    return code;
}

// Uses the six-byte form regardless of distance, since the target may not be known yet and must
// fit when patched.
X86Code JumpConditional(Condition condition)
{
    X86Code code;
    code.Byte(0x0F);
    code.Byte(static_cast<uint8_t>(0x80 + condition));
    code.Field32(0);
    return code;
}

X86Code JumpRegister(int nReg)
{
    return WithRegister(0xFF, 4, nReg);
}

X86Code FloatLoad(const Memory &memory, bool bDouble)
{
    return WithModRM(bDouble ? 0xDD : 0xD9, 0, memory);
}

// Digit 3 stores and also pops the x87 stack, balancing the push done by FloatLoad.
X86Code FloatStore(const Memory &memory, bool bDouble)
{
    return WithModRM(bDouble ? 0xDD : 0xD9, 3, memory);
}

X86Code FloatLoadInteger64(const Memory &memory)
{
    return WithModRM(0xDF, 5, memory);
}

X86Code FloatStoreInteger64(const Memory &memory)
{
    return WithModRM(0xDF, 7, memory);
}

// The digit selects the operation, 4 to 7 being mul, imul, div and idiv. These work on EDX:EAX
// implicitly, so both registers are overwritten.
X86Code MulDivRegister(int nDigit, int nReg)
{
    return WithRegister(0xF7, nDigit, nReg);
}

X86Code MulDivMemory(int nDigit, const Memory &memory)
{
    return WithModRM(0xF7, nDigit, memory);
}

X86Code MovSignExtendRegister(int nDest, int nSource, int nBytes)
{
    X86Code code;
    code.Byte(0x0F);
    code.Byte(nBytes == 2 ? 0xBF : 0xBE);
    code.ModRMRegister(nDest, nSource);
    return code;
}

X86Code NegRegister(int nReg)
{
    return WithRegister(0xF7, 3, nReg);
}

// Writes only the low byte of the register; the upper 24 bits keep their old value. As with byte
// stores, numbers 4 to 7 would select the high-byte registers.
X86Code SetCondition(Condition condition, int nReg)
{
    X86Code code;
    code.Byte(0x0F);
    code.Byte(static_cast<uint8_t>(0x90 + condition));
    code.ModRMRegister(0, nReg);
    return code;
}

namespace {

// The operation's high byte is a prefix, zero meaning none, and must precede 0F. A value of 0x66EF
// would give 66 0F EF.
void SseOpcode(X86Code &code, uint32_t op)
{
    if ((op >> 8) != 0)
        code.Byte(static_cast<uint8_t>(op >> 8));
    code.Byte(0x0F);
    code.Byte(static_cast<uint8_t>(op));
}

} // namespace

// A negative nImmediate means the instruction takes none, which leaves zero usable as a real
// immediate.
X86Code Sse(SseOperation op, int nReg, int nRM, int nImmediate)
{
    X86Code code;
    SseOpcode(code, op);
    code.ModRMRegister(nReg & 7, nRM & 7);
    if (nImmediate >= 0)
        code.Byte(static_cast<uint8_t>(nImmediate));
    return code;
}

X86Code SseMemory(SseOperation op, int nReg, const Memory &memory, int nImmediate)
{
    X86Code code;
    SseOpcode(code, op);
    code.ModRM(nReg & 7, memory);
    if (nImmediate >= 0)
        code.Byte(static_cast<uint8_t>(nImmediate));
    return code;
}

// The operation packs the opcode byte above bit 8 and the ModRM digit in its low three bits, so
// 0x7302 would give 66 0F 73 with digit 2.
X86Code SseShift(SseShiftImmediate op, int nReg, uint8_t nCount)
{
    X86Code code;
    code.Byte(0x66);
    code.Byte(0x0F);
    code.Byte(static_cast<uint8_t>(op >> 8));
    code.ModRMRegister(static_cast<int>(op & 7), nReg & 7);
    code.Byte(nCount);
    return code;
}

} // namespace X86
} // namespace NXSKovara2JIT
