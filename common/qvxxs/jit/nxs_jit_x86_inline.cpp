// The generic x86 assembler's inline integer forms: moves, constants,
// constant additions and constant shifts, worked on EAX (low) and EDX
// (high).  Each half of a pair loads s, computes and stores into d, so the
// results equal those of the routines and of the interpreter.
#include "common/qvxxs/jit/nxs_jit_x86_assembler.h"

#include "common/qvxxs/nxs_instruction.h"

namespace NXSKovara2JIT {

using namespace X86;

namespace {

enum : int
{
    kindLeft = 0,
    kindRightLogical = 1,
    kindRightArith = 2,
};

} // namespace

void X86GenericAssembler::Move(int d, int s, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        const int dk = (d + k) & 0xFF, sk = (s + k) & 0xFF;
        if (dk == sk || IsConstant(dk))
            continue;
        LoadRegisterWords(EAX, EDX, sk, false);
        StoreRegisterWords(dk, EAX, EDX, false);
    }
}

void X86GenericAssembler::MoveImm64(int d, uint32_t nLow, uint32_t nHigh)
{
    FlushRegisters();
    if (IsConstant(d & 0xFF))
        return;
    Emit(MovImmediate(EAX, nLow));
    Emit(MovImmediate(EDX, nHigh));
    StoreRegisterWords(d, EAX, EDX, false);
}

void X86GenericAssembler::AddImm(int d, int s, int32_t nImmediate, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        const int dk = (d + k) & 0xFF;
        if (IsConstant(dk))
            continue;
        LoadRegisterWords(EAX, EDX, (s + k) & 0xFF, false);
        Emit(AluImmediate(opAdd, EAX, nImmediate));
        Emit(AluImmediate(opAdc, EDX, nImmediate >> 31));
        StoreRegisterWords(dk, EAX, EDX, false);
    }
}

void X86GenericAssembler::ShiftHalf(int nKind, int d, int s, int n)
{
    if (IsConstant(d & 0xFF))
        return;
    // A count of 64 or more shifts everything out, as the interpreter does.
    if (n >= 64 && nKind != kindRightArith)
    {
        MoveImm64(d, 0, 0);
        return;
    }
    if (n >= 64)
        n = 63;
    LoadRegisterWords(EAX, EDX, s, false);
    const uint8_t c = static_cast<uint8_t>(n);
    switch (nKind)
    {
    case kindLeft:
        if (n >= 32)
        {
            Emit(MovRegister(EDX, EAX));
            Emit(AluRegister(opXor, EAX, EAX));
            if (n > 32)
                Emit(ShiftImmediate(shiftLeft, EDX, static_cast<uint8_t>(n - 32)));
        }
        else if (n > 0)
        {
            Emit(ShiftDouble(true, EDX, EAX, c));
            Emit(ShiftImmediate(shiftLeft, EAX, c));
        }
        break;
    case kindRightLogical:
        if (n >= 32)
        {
            Emit(MovRegister(EAX, EDX));
            Emit(AluRegister(opXor, EDX, EDX));
            if (n > 32)
                Emit(ShiftImmediate(shiftRightLogical, EAX, static_cast<uint8_t>(n - 32)));
        }
        else if (n > 0)
        {
            Emit(ShiftDouble(false, EAX, EDX, c));
            Emit(ShiftImmediate(shiftRightLogical, EDX, c));
        }
        break;
    default:
        if (n >= 32)
        {
            Emit(MovRegister(EAX, EDX));
            Emit(ShiftImmediate(shiftRightArith, EDX, 31));
            if (n > 32)
                Emit(ShiftImmediate(shiftRightArith, EAX, static_cast<uint8_t>(n - 32)));
        }
        else if (n > 0)
        {
            Emit(ShiftDouble(false, EAX, EDX, c));
            Emit(ShiftImmediate(shiftRightArith, EDX, c));
        }
        break;
    }
    StoreRegisterWords(d, EAX, EDX, false);
}

void X86GenericAssembler::ShiftLeftImm(int d, int s, int n, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
        ShiftHalf(kindLeft, (d + k) & 0xFF, (s + k) & 0xFF, n);
}

void X86GenericAssembler::ShiftRightLogicalImm(int d, int s, int n, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
        ShiftHalf(kindRightLogical, (d + k) & 0xFF, (s + k) & 0xFF, n);
}

void X86GenericAssembler::ShiftRightArithImm(int d, int s, int n, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
        ShiftHalf(kindRightArith, (d + k) & 0xFF, (s + k) & 0xFF, n);
}

} // namespace NXSKovara2JIT
