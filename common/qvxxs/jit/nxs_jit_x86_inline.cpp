// The generic x86 assembler's inline integer forms: moves, constants,
// constant additions and constant shifts, the two-register additions,
// subtractions and bitwise forms and the integer compares, worked on EAX
// (low) and EDX (high).  Each half of a pair loads s, computes and stores into d, so the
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

void X86GenericAssembler::AluForm(int nLow, int nHigh, int d, int s, bool bPair)
{
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        const int dk = (d + k) & 0xFF, sk = (s + k) & 0xFF;
        if (IsConstant(dk))
            continue;
        LoadRegisterWords(EAX, EDX, sk, false);
        Emit(AluStore(static_cast<Operation>(nLow), RegisterWord(dk, 0), EAX));
        Emit(AluStore(static_cast<Operation>(nHigh), RegisterWord(dk, 1), EDX));
        RegisterWritten(dk);
    }
}

void X86GenericAssembler::Add(int d, int s, bool bPair)
{
    AluForm(opAdd, opAdc, d, s, bPair);
}

void X86GenericAssembler::Sub(int d, int s, bool bPair)
{
    AluForm(opSub, opSbb, d, s, bPair);
}

void X86GenericAssembler::And(int d, int s, bool bPair)
{
    AluForm(opAnd, opAnd, d, s, bPair);
}

void X86GenericAssembler::Or(int d, int s, bool bPair)
{
    AluForm(opOr, opOr, d, s, bPair);
}

void X86GenericAssembler::Xor(int d, int s, bool bPair)
{
    AluForm(opXor, opXor, d, s, bPair);
}

// The integer compares (0 to 7: ne, eq, lt, le, gt, ge, c, cz) leave all
// ones or 0 in d.  Equality tests the two words' differences together; the
// orders subtract the 64-bit values (a - b, or b - a for le, gt and cz),
// whose last borrow and signed flags give the relation.  The double
// compares (8 to 13) stay routine calls.
void X86GenericAssembler::Compare(int nCompare, int d, int s, bool bPair)
{
    nCompare %= 14;
    if (nCompare >= 8)
    {
        Kovara2Assembler::Compare(nCompare, d, s, bPair);
        return;
    }
    struct Relation
    {
        bool bSwap;
        Condition condition;
    };
    static const Relation relations[8] = {
        {false, condNotEqual}, {false, condEqual},        {false, condLess},  {true, condGreaterEqual},
        {true, condLess},      {false, condGreaterEqual}, {false, condBelow}, {true, condAboveEqual},
    };
    const Relation &relation = relations[nCompare];
    FlushRegisters();
    for (int k = 0; k < (bPair ? 2 : 1); ++k)
    {
        const int dk = (d + k) & 0xFF, sk = (s + k) & 0xFF;
        if (IsConstant(dk))
            continue;
        if (nCompare <= 1)
        {
            LoadRegisterWords(EAX, EDX, dk, false);
            Emit(AluLoad(opXor, EAX, RegisterWord(sk, 0)));
            Emit(AluLoad(opXor, EDX, RegisterWord(sk, 1)));
            Emit(AluRegister(opOr, EAX, EDX));
        }
        else
        {
            const int a = relation.bSwap ? sk : dk, b = relation.bSwap ? dk : sk;
            LoadRegisterWords(EAX, EDX, a, false);
            Emit(AluLoad(opSub, EAX, RegisterWord(b, 0)));
            Emit(AluLoad(opSbb, EDX, RegisterWord(b, 1)));
        }
        Emit(SetCondition(relation.condition, EAX));
        Emit(MovSignExtendRegister(EAX, EAX, 1));
        Emit(NegRegister(EAX));
        Emit(MovRegister(EDX, EAX));
        StoreRegisterWords(dk, EAX, EDX, false);
    }
}

} // namespace NXSKovara2JIT
