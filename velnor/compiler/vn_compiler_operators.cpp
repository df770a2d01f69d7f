// Number operations in registers: loading number constants, integer
// division with its zero test, shifts by a count in a register, and writes
// of numbers into variables narrowed to the variable's width.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_context.h"

#include <string.h>

namespace Velnor {

namespace {

const wchar_t kDivisionByZero[] = L"零除算エラー";
const uint8_t kOpAnd = 0xA5;
const uint8_t kOpShiftRight = 0xA8;
const uint8_t kOpShiftRightArithmetic = 0xA9;
const uint8_t kOpShiftLeft = 0xAA;
const uint8_t kOpCompareNotEqual = 0xC0;
const uint8_t kOpCompareEqual = 0xC1;
const uint8_t kOpCompareLess = 0xC2;
const uint8_t kOpSelect = 0x97;

} // namespace

bool VNCompiler::LoadNumberConstant(Operand &operand, int r)
{
    VNObject *pValue = operand.pConstant;
    if (pValue == nullptr)
        return false;
    if (operand.nType >= typeInt8 && operand.nType <= typeInt64)
    {
        int64_t nValue = 0;
        if (!pValue->AsInteger(nValue))
        {
            ReportError(L"不正な整数即値です");
            return false;
        }
        m_pMaker->EmitLoadInteger(r, nValue);
    }
    else if (operand.nType == typeFloat || operand.nType == typeDouble)
    {
        double rValue = 0;
        if (!pValue->AsNumber(rValue))
        {
            ReportError(L"不正な数値即値です");
            return false;
        }
        uint64_t nBits;
        memcpy(&nBits, &rValue, sizeof(nBits));
        const double rPi = 3.14159265358979323846;
        uint64_t nPiBits;
        memcpy(&nPiBits, &rPi, sizeof(nPiBits));
        // Only the exact double of pi comes from #pi: a literal near it keeps
        // its own value, as the interpreter keeps it.
        if (nBits == 0)
            m_pMaker->EmitMove(r, regZero);
        else if (rValue == 1.0)
            m_pMaker->EmitMove(r, regReal1);
        else if (nBits == nPiBits)
            m_pMaker->EmitMove(r, regPi);
        else
            m_pMaker->EmitMoveImmediate(r, nBits);
    }
    else
    {
        return false;
    }
    operand.pConstant = nullptr;
    operand.nRegister = r;
    operand.bInRegister = true;
    operand.bCache = false;
    return true;
}

void VNCompiler::EmitIntegerDivision(int d, int s, bool bRemainder)
{
    // A zero divisor raises the interpreter's exception and leaves through
    // the exception path instead of reaching the machine's division fault.
    m_pMaker->EmitMove(regAcc, s);
    m_pMaker->EmitBytes(kOpCompareEqual, regAcc, regZero);
    uint32_t nJump = m_pMaker->EmitForwardJumpIfClear(regAcc);
    WriteBack(true);
    SaveTemporaries();
    int b = ReserveArguments(2);
    // The native reads the message at its host address (the text lives as
    // long as the program).
    m_pMaker->EmitMoveImmediate(b, (uint64_t)(uintptr_t)kDivisionByZero);
    m_pMaker->EmitMove(b + 1, regZero);
    m_pMaker->EmitPushRange(b, 2);
    EmitNative(L"throw_exception");
    m_pMaker->EmitAdjustStack(16);
    RestoreTemporaries();
    ReloadCache();
    EmitExceptionCheck();
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
    // INT64_MIN / -1 and % -1 keep the machine's results.
    m_pMaker->EmitBytes(bRemainder ? 0xA4 : 0xA3, (uint8_t)d, (uint8_t)s);
}

bool VNCompiler::EmitRegisterShift(int d, int s, int nOperator)
{
    // The count is the low 8 bits; counts 64 to 255 give 0 for << and >>>
    // and the sign fill for >>, while the machine's shifts take the count
    // modulo 64.
    int m = NewTemporary();
    if (m < 0)
        return false;
    m_pMaker->EmitBytes(kOpAnd, (uint8_t)s, regFF);
    m_pMaker->EmitAddImmediate(regAcc, regZero, 64);
    m_pMaker->EmitMove(m, s);
    m_pMaker->EmitBytes(kOpCompareLess, (uint8_t)m, regAcc);
    if (nOperator == operatorShiftRightArithmetic)
    {
        // count := count < 64 ? count : 63.
        m_pMaker->EmitAddImmediate(regAcc, regZero, 63);
        m_pMaker->EmitBytes(kOpSelect, regAcc, (uint8_t)s, (uint8_t)m);
        m_pMaker->EmitBytes(kOpShiftRightArithmetic, (uint8_t)d, regAcc);
    }
    else
    {
        m_pMaker->EmitBytes(nOperator == operatorShiftLeft ? kOpShiftLeft : kOpShiftRight, (uint8_t)d, (uint8_t)s);
        m_pMaker->EmitBytes(kOpAnd, (uint8_t)d, (uint8_t)m);
    }
    ReleaseTemporary(m);
    return true;
}

void VNCompiler::EmitImmediateShift(int d, int64_t nCount, int nOperator)
{
    uint8_t nOpcode = nOperator == operatorShiftRight ? 0x94 : nOperator == operatorShiftRightArithmetic ? 0x95 : 0x96;
    m_pMaker->EmitBytes(nOpcode, (uint8_t)d, (uint8_t)d, (uint8_t)(nCount & 0xFF));
}

void VNCompiler::WriteNumberToVariable(LocalVariable *pVariable, int r)
{
    // A boolean variable holds a truth value (all bits set or 0), as the
    // interpreter keeps whether the value assigned is non-zero: 2 must not
    // become a boolean whose bit 0 reads false.
    if (pVariable->pClass != nullptr && pVariable->pClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean))
        m_pMaker->EmitBytes(kOpCompareNotEqual, (uint8_t)r, regZero);
    NarrowRegister(r, pVariable->nType);
    CacheWrite(pVariable, r);
}

} // namespace Velnor
