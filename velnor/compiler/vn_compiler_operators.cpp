// Operators beyond plain numbers: the binary dispatcher over the three
// families (numbers in registers, typed pointers as addresses, objects
// through the bridge natives), assignment into object and pointer
// variables, instanceof, the comma and .* operators; and the number helpers
// (constants, integer division with its zero test, shifts by a count in a
// register, writes narrowed to the variable's width).
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_context.h"

#include <string.h>

namespace Velnor {

namespace {

const wchar_t kDivisionByZero[] = L"零除算エラー";
const uint8_t kOpAnd = 0xA5;
const uint8_t kOpShiftRight = 0xA8;
const uint8_t kOpShiftRightArithmetic = 0xA9;
const uint8_t kOpShiftLeft = 0xAA;
const uint8_t kOpCompareEqual = 0xC1;
const uint8_t kOpCompareLess = 0xC2;
const uint8_t kOpSelect = 0x97;
const uint8_t kOpAdd = 0xA0;
const uint8_t kOpSub = 0xA1;
const uint8_t kOpCompareNotEqual = 0xC0;

enum : int32_t
{
    opAdd = 0,
    opSub = 1,
    opEqual = 14,
    opNotEqual = 15,
    opLogicalAnd = 22,
    opLogicalOr = 23,
    opAssign = 25,
    opAssignLast = 36,
    opScope = 37,
    opDot = 38,
    opMemberPointer = 39,
    opInstanceOf = 40,
    opConditional = 42,
    opComma = 44,
};

// The object natives of the binary operators and assignments by operator
// code (null: not an operator on objects).
const wchar_t *const kObjectNatives[37] = {
    L"operator_add",
    L"operator_sub",
    L"operator_mul",
    L"operator_div",
    L"operator_mod",
    L"operator_bit_and",
    L"operator_bit_or",
    L"operator_bit_xor",
    nullptr,
    L"operator_shift_right",
    L"operator_shift_left",
    L"operator_shift_right_arithmetic",
    nullptr,
    nullptr,
    L"operator_equal",
    L"operator_not_equal",
    L"operator_less_equal",
    L"operator_less_than",
    L"operator_grater_equal",
    L"operator_grater_than",
    L"operator_pointer_equal",
    L"operator_pointer_not_equal",
    L"operator_logical_and",
    L"operator_logical_or",
    nullptr,
    L"operator_move",
    L"operator_move_add",
    L"operator_move_sub",
    L"operator_move_mul",
    L"operator_move_div",
    L"operator_move_mod",
    L"operator_move_bit_and",
    L"operator_move_bit_or",
    L"operator_move_bit_xor",
    L"operator_move_shift_right",
    L"operator_move_shift_left",
    // >>= : the natives' table names the sign-propagating shift so.
    L"operator_move_shift_left_arithmetic",
};

// What the interpreter raises when an operator on objects gave nothing, by
// operator code (compiled code raises it too: the natives answer null
// without an exception).  The texts live as long as the program, since
// compiled code refers to them.
#define VN_NOT_EVALUATED(text) text L" 演算子は評価されませんでした"
#define VN_UNARY_NOT_EVALUATED(text) text L" 単項演算子は評価されませんでした"
const wchar_t *const kNotEvaluated[37] = {
    VN_NOT_EVALUATED(L"+"),
    VN_NOT_EVALUATED(L"-"),
    VN_NOT_EVALUATED(L"*"),
    VN_NOT_EVALUATED(L"/"),
    VN_NOT_EVALUATED(L"%"),
    VN_NOT_EVALUATED(L"&"),
    VN_NOT_EVALUATED(L"|"),
    VN_NOT_EVALUATED(L"^"),
    nullptr,
    VN_NOT_EVALUATED(L">>>"),
    VN_NOT_EVALUATED(L"<<"),
    VN_NOT_EVALUATED(L">>"),
    nullptr,
    nullptr,
    VN_NOT_EVALUATED(L"=="),
    VN_NOT_EVALUATED(L"!="),
    VN_NOT_EVALUATED(L"<="),
    VN_NOT_EVALUATED(L"<"),
    VN_NOT_EVALUATED(L">="),
    VN_NOT_EVALUATED(L">"),
    VN_NOT_EVALUATED(L"==="),
    VN_NOT_EVALUATED(L"!=="),
    VN_NOT_EVALUATED(L"&&"),
    VN_NOT_EVALUATED(L"||"),
    nullptr,
    VN_NOT_EVALUATED(L"="),
    VN_NOT_EVALUATED(L"+="),
    VN_NOT_EVALUATED(L"-="),
    VN_NOT_EVALUATED(L"*="),
    VN_NOT_EVALUATED(L"/="),
    VN_NOT_EVALUATED(L"%="),
    VN_NOT_EVALUATED(L"&="),
    VN_NOT_EVALUATED(L"|="),
    VN_NOT_EVALUATED(L"^="),
    VN_NOT_EVALUATED(L">>>="),
    VN_NOT_EVALUATED(L"<<="),
    VN_NOT_EVALUATED(L">>="),
};
// The prefix and postfix operators on objects by operator code.
const wchar_t *const kUnaryNotEvaluated[14] = {
    VN_UNARY_NOT_EVALUATED(L"+"),
    VN_UNARY_NOT_EVALUATED(L"-"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    VN_UNARY_NOT_EVALUATED(L"~"),
    nullptr,
    nullptr,
    nullptr,
    VN_UNARY_NOT_EVALUATED(L"++"),
    VN_UNARY_NOT_EVALUATED(L"--"),
};
#undef VN_NOT_EVALUATED
#undef VN_UNARY_NOT_EVALUATED

bool IsAssignment(int32_t nOperator)
{
    return nOperator >= opAssign && nOperator <= opAssignLast;
}

// The operation behind a compound assignment (+= is +).
int32_t CompoundBase(int32_t nOperator)
{
    return nOperator - 26 + (nOperator >= 34 ? 1 : 0);
}

uint64_t HostAddress(const void *p)
{
    return (uint64_t)(int64_t)(intptr_t)p;
}

// A constant that is the null value or a null typed pointer.
bool IsNullConstant(const VNCompiler::Operand &operand)
{
    if (operand.pConstant == nullptr || operand.bInRegister)
        return false;
    VNObject *pTarget = operand.pConstant->Dereference();
    if (pTarget == nullptr)
        return true;
    VNTypedArrayPointer *pPointer = KSystem::TypedCast<VNTypedArrayPointer>(pTarget);
    return pPointer != nullptr && pPointer->GetBuffer() == nullptr;
}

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

bool VNCompiler::IsNonZeroIntegerConstant(const Operand &operand) const
{
    // The cases LoadConstant loads through LoadNumberConstant, whose
    // register then holds the constant's integer value.
    int64_t nValue = 0;
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    return IsConstant(operand) && operand.pClass != pBoolean && !operand.bPointer && operand.nType >= typeInt8 &&
           operand.nType <= typeInt64 && operand.pConstant->AsInteger(nValue) && nValue != 0;
}

void VNCompiler::EmitIntegerDivision(int d, int s, bool bRemainder, bool bNonZeroDivisor)
{
    if (bNonZeroDivisor)
    {
        // INT64_MIN / -1 and % -1 keep the machine's results.
        m_pMaker->EmitBytes(bRemainder ? 0xA4 : 0xA3, (uint8_t)d, (uint8_t)s);
        return;
    }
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

// Operand helpers -------------------------------------------------------------

uint32_t VNCompiler::GetElementSize(VNClass *pClass)
{
    VNTypedArrayPointerClass *pPointerClass = KSystem::TypedCast<VNTypedArrayPointerClass>(pClass);
    return pPointerClass != nullptr ? pPointerClass->GetElementSize() : 0;
}

bool VNCompiler::IsUnboxable(const Operand &operand) const
{
    if (operand.nType != typeObject || operand.bPointer || IsConstant(operand))
        return false;
    bool bPointer = false;
    return GetTypeCode(operand.pClass, &bPointer) != typeObject || bPointer;
}

void VNCompiler::ReportOperatorError(const wchar_t *pwszPrefix, int32_t nOperator, const wchar_t *pwszText)
{
    KSystem::KString strName(pwszPrefix);
    const wchar_t *pwszOperator = VNCode::GetOperatorText(nOperator);
    strName += pwszOperator != nullptr ? pwszOperator : L"";
    if (!m_bReported && !m_pContext->HasException())
        m_pContext->ThrowNamedException(strName, pwszText);
    m_bReported = true;
    m_bFailed = true;
}

void VNCompiler::ReportClassError(VNClass *pFrom, const wchar_t *pwszMiddle, VNClass *pTo, const wchar_t *pwszText)
{
    KSystem::KString strName;
    if (pFrom != nullptr)
    {
        strName = pFrom->GetName();
        strName += pwszMiddle;
    }
    if (pTo != nullptr)
        strName += pTo->GetName();
    if (!m_bReported && !m_pContext->HasException())
        m_pContext->ThrowNamedException(strName, pwszText);
    m_bReported = true;
    m_bFailed = true;
}

bool VNCompiler::StoreInObjectVariable(LocalVariable *pVariable, Operand &value)
{
    VNClass *pTarget = pVariable->pClass;
    // Untyped and Object variables take any value as it is; a typed one
    // converts a value that is not already of its class.
    bool bAny = pTarget == nullptr || pTarget == m_pContext->GetClassAt(VNContext::classVar) ||
                pTarget == m_pContext->GetClassAt(VNContext::classObject);
    if (!bAny && !ClassConverts(value.pClass, pTarget))
    {
        if (IsStaticClass(value.pClass) && !ClassConverts(pTarget, value.pClass))
        {
            // A value of an unrelated class never is one of the target's:
            // the interpreter refuses it at run time with its own message.
            Decline();
            return false;
        }
        if (!DynamicCastOperand(value, pTarget, false))
            return false;
    }
    else if (!BoxOperand(value))
    {
        return false;
    }
    if (!MakePrivate(value))
        return false;
    Synchronise();
    StoreObjectVariable(pVariable, value);
    ReleaseOperand(value);
    return !m_bFailed;
}

bool VNCompiler::TakeNativeResult(Operand &result, Operand *pOther, bool bOwned)
{
    // Releasing the operands calls natives, which leave their results in
    // acc: the native's result waits on the stack.
    m_pMaker->EmitPush(regAcc);
    ReleaseOperand(result);
    if (pOther != nullptr)
        ReleaseOperand(*pOther);
    int t = NewTemporary();
    if (t < 0)
        return false;
    m_pMaker->EmitPop(t);
    result.nType = typeObject;
    result.bPointer = false;
    result.pClass = nullptr;
    result.nFlags = 0;
    result.bLvalue = false;
    result.bVariable = false;
    result.bVirtualCall = false;
    result.bInRegister = true;
    result.bCache = false;
    result.nRegister = t;
    result.nOwnedRegister = bOwned ? t : -1;
    result.bOwnedPointer = false;
    result.nDisplacement = 0;
    result.pVariable = nullptr;
    result.pConstant = nullptr;
    return true;
}

bool VNCompiler::MakePrivate(Operand &operand)
{
    LoadOperand(operand, true);
    if (!operand.bInRegister || m_bFailed)
        return false;
    if (operand.nRegister == operand.nOwnedRegister)
    {
        // The owned register keeps the reference; the value moves to a
        // register of its own.
        int r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, operand.nRegister);
        operand.nRegister = r;
    }
    return true;
}

void VNCompiler::EmitScale(int r, uint32_t nSize)
{
    switch (nSize)
    {
    case 0:
    case 1:
        break;
    case 2:
        EmitImmediateShift(r, 1, operatorShiftLeft);
        break;
    case 4:
        EmitImmediateShift(r, 2, operatorShiftLeft);
        break;
    case 8:
        EmitImmediateShift(r, 3, operatorShiftLeft);
        break;
    case 16:
        EmitImmediateShift(r, 4, operatorShiftLeft);
        break;
    default:
        m_pMaker->EmitMultiplyImmediate(r, r, (int32_t)nSize);
        break;
    }
}

void VNCompiler::EmitAddConstant(int r, int64_t nValue)
{
    if (nValue >= INT32_MIN && nValue <= INT32_MAX)
    {
        m_pMaker->EmitAddImmediate(r, r, (int32_t)nValue);
        return;
    }
    m_pMaker->EmitMoveImmediate(regAcc, (uint64_t)nValue);
    m_pMaker->EmitBytes(kOpAdd, (uint8_t)r, regAcc);
}

void VNCompiler::EmitNullResultCheck(int32_t nOperator, bool bUnary)
{
    const wchar_t *pwszText = nullptr;
    if (bUnary)
        pwszText = nOperator >= 0 && nOperator < 14 ? kUnaryNotEvaluated[nOperator] : nullptr;
    else
        pwszText = nOperator >= 0 && nOperator <= opAssignLast ? kNotEvaluated[nOperator] : nullptr;
    if (pwszText == nullptr)
        return;
    // A result in acc goes on; null raises the interpreter's message (an
    // exception the native raised stays the one reported: a pending
    // exception is never replaced).
    int b = ReserveArguments(2);
    if (m_bFailed)
        return;
    m_pMaker->EmitMove(b, regAcc);
    m_pMaker->EmitBytes(kOpCompareEqual, (uint8_t)b, regZero);
    uint32_t nJump = m_pMaker->EmitForwardJumpIfClear(b);
    m_pMaker->EmitMoveImmediate(b, HostAddress(pwszText));
    m_pMaker->EmitMove(b + 1, regZero);
    m_pMaker->EmitPushRange(b, 2);
    EmitNative(L"throw_exception");
    m_pMaker->EmitAdjustStack(16);
    m_pMaker->EmitMove(regAcc, regZero);
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
}

// The binary dispatcher ---------------------------------------------------------

bool VNCompiler::ApplyBinary(Operand &left, Operand &right, int32_t nOperator)
{
    if (m_bFailed)
        return false;
    bool bAssignment = IsAssignment(nOperator);
    if (bAssignment && (left.nFlags & flagConst) != 0)
    {
        ReportError(L"const オブジェクトへの代入です");
        return false;
    }
    switch (nOperator)
    {
    case opMemberPointer: {
        // The left is the this of a following call; the value is the right.
        SetPendingObject(left);
        MoveOperand(left, right);
        return true;
    }
    case opComma:
        ReleaseOperand(left);
        MoveOperand(left, right);
        return true;
    case opInstanceOf:
        return ApplyInstanceOf(left, right);
    case opLogicalAnd:
    case opLogicalOr:
    case opConditional:
    case opScope:
    case opDot:
        ReportOperatorError(L"内部エラー：", nOperator, L" は定義されない二項演算子です");
        return false;
    default:
        break;
    }
    if (nOperator < 0 || nOperator > opAssignLast || kObjectNatives[nOperator] == nullptr)
    {
        ReportOperatorError(L"", nOperator, L" は定義されない二項演算子です");
        return false;
    }
    // == and != on an untyped or Object variable: the interpreter compares the
    // variable as a reference to its value (equal values, null equal to
    // nothing), which the object natives do not; left to the interpreter.
    if ((nOperator == opEqual || nOperator == opNotEqual) && left.bVariable && left.pVariable != nullptr &&
        left.nType == typeObject && !left.bPointer &&
        (!IsStaticClass(left.pClass) || left.pClass == m_pContext->GetClassAt(VNContext::classObject)))
    {
        Decline();
        return false;
    }
    // Assignment into a local object variable.
    if (bAssignment && left.bVariable && left.pVariable != nullptr && left.nType == typeObject && !left.bPointer)
        return AssignObjectVariable(left, right, nOperator);
    // Objects whose class is a number or a typed pointer compute as those.
    if (!bAssignment && IsUnboxable(left) && !UnboxOperand(left))
        return false;
    if (left.bPointer)
        return ApplyPointerBinary(left, right, nOperator);
    if (IsNumberOperand(left))
    {
        if (IsUnboxable(right) && !UnboxOperand(right))
            return false;
        // A pointer on the right of a number operator compares or computes
        // as objects do.
        if (bAssignment || IsNumberOperand(right))
            return ApplyNumberBinary(left, right, nOperator);
    }
    return ApplyObjectBinary(left, right, nOperator);
}

bool VNCompiler::ApplyObjectBinary(Operand &left, Operand &right, int32_t nOperator)
{
    // Every other case is dynamic: both boxed, the operator's object
    // native computes the result (a[i] = x, o.m = x and all operators on
    // untyped values).
    if (!BoxOperand(left) || !BoxOperand(right))
        return false;
    Synchronise();
    int b = ReserveArguments(2);
    if (m_bFailed)
        return false;
    m_pMaker->EmitMove(b, left.nRegister);
    m_pMaker->EmitMove(b + 1, right.nRegister);
    SaveTemporaries();
    m_pMaker->EmitPushRange(b, 2);
    EmitNativeAboveSaved(kObjectNatives[nOperator], 16);
    RestoreTemporaries();
    EmitNullResultCheck(nOperator, false);
    VNClass *pClass = nOperator == opAdd ? left.pClass : nullptr;
    if (!TakeNativeResult(left, &right, true))
        return false;
    left.pClass = pClass;
    EmitExceptionCheck();
    return !m_bFailed;
}

bool VNCompiler::AssignObjectVariable(Operand &left, Operand &right, int32_t nOperator)
{
    LocalVariable *pVariable = left.pVariable;
    if (nOperator == opAssign)
    {
        return StoreInObjectVariable(pVariable, right);
    }
    // A compound operator: the variable's value and the right through the
    // operator's native, the result stored as for =.
    Operand current(this);
    current.nType = typeObject;
    current.pClass = pVariable->pClass;
    current.nFlags = pVariable->nFlags;
    current.bLvalue = true;
    current.bVariable = true;
    current.pVariable = pVariable;
    if (!BoxOperand(current) || !BoxOperand(right))
        return false;
    Synchronise();
    int b = ReserveArguments(2);
    if (m_bFailed)
        return false;
    m_pMaker->EmitMove(b, current.nRegister);
    m_pMaker->EmitMove(b + 1, right.nRegister);
    SaveTemporaries();
    m_pMaker->EmitPushRange(b, 2);
    int32_t nBase = CompoundBase(nOperator);
    EmitNativeAboveSaved(kObjectNatives[nBase], 16);
    RestoreTemporaries();
    EmitNullResultCheck(nOperator, false);
    if (!TakeNativeResult(current, &right, true))
        return false;
    current.pClass = nBase == opAdd ? pVariable->pClass : nullptr;
    EmitExceptionCheck();
    if (m_bFailed)
        return false;
    Synchronise();
    StoreObjectVariable(pVariable, current);
    ReleaseOperand(current);
    return !m_bFailed;
}

// Typed pointers ------------------------------------------------------------------

bool VNCompiler::ApplyPointerBinary(Operand &left, Operand &right, int32_t nOperator)
{
    if (nOperator == opAssign)
        return Assign(left, right);
    if (nOperator == opEqual || nOperator == opNotEqual)
    {
        // Both reach the native as script values: the pointers boxed with
        // their classes, a null constant as null.
        if (!BoxOperand(left))
            return false;
        if (IsNullConstant(right))
        {
            int r = NewTemporary();
            if (r < 0)
                return false;
            m_pMaker->EmitMove(r, regZero);
            right.pConstant = nullptr;
            right.nRegister = r;
            right.bInRegister = true;
        }
        else if (!BoxOperand(right))
        {
            return false;
        }
        PushArguments({left.nRegister, right.nRegister});
        EmitNative(nOperator == opEqual ? L"ptr_operator_equal" : L"ptr_operator_not_equal");
        m_pMaker->EmitAdjustStack(16);
        if (!TakeNativeResult(left, &right, false))
            return false;
        SetNumberType(left, typeInt8);
        left.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        return true;
    }
    bool bAssignment = IsAssignment(nOperator);
    int32_t nBase = bAssignment ? CompoundBase(nOperator) : nOperator;
    if (nBase != opAdd && nBase != opSub)
    {
        ReportError(L"不正なポインタへの演算です");
        return false;
    }
    uint32_t nSize = GetElementSize(left.pClass);
    bool bConstant = IsConstant(right);
    int64_t nCount = 0;
    if (bConstant)
    {
        bool bPointer = false;
        int nType = GetTypeCode(right.pConstant->GetClass(), &bPointer);
        if (bPointer || nType < typeInt8 || nType > typeInt64 || !right.pConstant->AsInteger(nCount))
        {
            ReportError(L"整数ではないポインタ加算です");
            return false;
        }
    }
    else
    {
        if (!UnboxOperand(right))
            return false;
        if (!IsNumberOperand(right) || right.nType >= typeFloat)
        {
            ReportError(L"不正なポインタへの演算です");
            return false;
        }
        if (!LoadNumber(right))
            return false;
        EmitScale(right.nRegister, nSize);
    }
    // No memory is longer than maxBytes: a constant moving a pointer
    // further makes it null at once.
    const int64_t nLimit = (int64_t)VNArrayBuffer::maxBytes;
    const bool bBeyond = bConstant && MovesPastEveryMemory(nCount, nSize);
    int64_t nDelta = bBeyond ? 0 : nCount * (int64_t)nSize;
    if (nBase == opSub)
        nDelta = -nDelta;
    if (bAssignment)
    {
        if (!left.bVariable || left.pVariable == nullptr)
        {
            ReportError(L"左辺式ではないポインタへの代入です");
            return false;
        }
        // The variable moves; the pointer reference it owns covers the same
        // memory.  Moved out of its handle it goes null.
        int e = NewTemporary();
        if (e < 0)
            return false;
        if (bBeyond)
            m_pMaker->EmitMove(e, regZero);
        else
        {
            int m = NewTemporary();
            if (m < 0)
                return false;
            LoadVariableInto(left.pVariable, e);
            m_pMaker->EmitAddImmediate(m, e, INT32_MIN);
            if (bConstant)
                EmitAddConstant(e, nDelta);
            else
                m_pMaker->EmitBytes(nBase == opAdd ? kOpAdd : kOpSub, (uint8_t)e, (uint8_t)right.nRegister);
            GuardPointerMove(e, m);
        }
        CacheWrite(left.pVariable, e);
        ReleaseTemporary(e);
        ReleaseOperand(right);
        return true;
    }
    if (bConstant)
    {
        if (!left.bInRegister || left.bVariable)
            LoadOperand(left, false);
        if (!left.bInRegister || m_bFailed)
            return false;
        // The move stays a displacement, applied at each use: kept within
        // maxBytes, it cannot carry a pointer of its handle into the next.
        int64_t nDisplacement = left.nDisplacement + nDelta;
        // A move by 0 is refused nowhere: the pointer is a new one at the
        // same place, unless an earlier move of the operand is to be checked.
        if (nCount != 0 || bBeyond)
            left.nMoved = nBase == opAdd ? 1 : -1;
        else if (left.nMoved == 0)
            left.nMoved = 2;
        if (!bBeyond && nDisplacement >= -nLimit && nDisplacement <= nLimit)
        {
            left.nDisplacement = (int32_t)nDisplacement;
            return true;
        }
        int t = NewTemporary();
        if (t < 0)
            return false;
        m_pMaker->EmitMove(t, regZero);
        ReplacePointerRegister(left, t);
        return !m_bFailed;
    }
    // The old address (without a displacement still to add) is what the
    // moved pointer is checked against.
    if (!MakePrivate(left))
        return false;
    int m = NewTemporary();
    if (m < 0)
        return false;
    m_pMaker->EmitAddImmediate(m, left.nRegister, INT32_MIN);
    if (left.nDisplacement != 0)
    {
        m_pMaker->EmitAddImmediate(left.nRegister, left.nRegister, left.nDisplacement);
        left.nDisplacement = 0;
    }
    m_pMaker->EmitBytes(nBase == opAdd ? kOpAdd : kOpSub, (uint8_t)left.nRegister, (uint8_t)right.nRegister);
    GuardPointerMove(left.nRegister, m);
    left.nMoved = nBase == opAdd ? 1 : -1;
    ReleaseOperand(right);
    return true;
}

bool VNCompiler::ApplyInstanceOf(Operand &left, Operand &right)
{
    VNClass *pClass = IsConstant(right) ? KSystem::TypedCast<VNClass>(right.pConstant) : nullptr;
    if (pClass == nullptr)
    {
        // A class known only at run time (a value of Class, or untyped):
        // left to the interpreter.
        VNClass *pClassClass = m_pContext->GetClassAt(VNContext::classClass);
        if (!IsStaticClass(right.pClass) ||
            (pClassClass != nullptr && (right.pClass == pClassClass || right.pClass->IsDerivedFrom(pClassClass))))
        {
            Decline();
            return false;
        }
        ReportError(L"instanceof の右辺が型指定ではありません");
        return false;
    }
    if (!BoxOperand(left))
        return false;
    int b = ReserveArguments(2);
    if (m_bFailed)
        return false;
    m_pMaker->EmitMove(b, left.nRegister);
    m_pMaker->EmitMoveImmediate(b + 1, EmbedObject(pClass));
    m_pMaker->EmitPushRange(b, 2);
    EmitNative(L"operator_instance_of");
    m_pMaker->EmitAdjustStack(16);
    right.pConstant = nullptr;
    if (!TakeNativeResult(left, &right, false))
        return false;
    SetNumberType(left, typeInt8);
    left.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    return true;
}

// Assignment -------------------------------------------------------------------------

bool VNCompiler::Assign(Operand &target, Operand &value)
{
    if (m_bFailed)
        return false;
    if ((target.nFlags & flagConst) != 0)
    {
        ReportError(L"代入先が const 修飾されています");
        return false;
    }
    LocalVariable *pVariable = target.bVariable ? target.pVariable : nullptr;
    if (pVariable != nullptr && pVariable->bPointer)
        return AssignPointer(target, value);
    if (pVariable != nullptr && pVariable->bRecord)
    {
        return StoreInObjectVariable(pVariable, value);
    }
    if (IsNumberOperand(target) && target.bLvalue)
    {
        if (IsUnboxable(value) && !UnboxOperand(value))
            return false;
        if (value.bPointer)
        {
            ReportClassError(value.pClass, L" を ", target.pClass, L" へ変換できません");
            return false;
        }
        if (!IsNumberOperand(value))
        {
            // An untyped value becomes a number at run time.
            if (!BoxOperand(value))
                return false;
            bool bReal = target.nType >= typeFloat;
            m_pMaker->EmitPush(value.nRegister);
            EmitNative(bReal ? L"realize_real_number" : L"realize_integer");
            m_pMaker->EmitAdjustStack(8);
            if (!TakeNativeResult(value, nullptr, false))
                return false;
            SetNumberType(value, bReal ? typeDouble : typeInt64);
            EmitExceptionCheck();
            if (m_bFailed)
                return false;
        }
        return ApplyNumberBinary(target, value, opAssign);
    }
    if (!target.bLvalue && target.bInRegister && target.nType == typeObject && !target.bPointer)
    {
        if (!BoxOperand(value))
            return false;
        PushArguments({target.nRegister, value.nRegister});
        EmitNative(L"operator_move");
        m_pMaker->EmitAdjustStack(16);
        EmitNullResultCheck(opAssign, false);
        VNClass *pClass = target.pClass;
        if (!TakeNativeResult(target, &value, true))
            return false;
        target.pClass = pClass;
        EmitExceptionCheck();
        return !m_bFailed;
    }
    ReportError(L"代入先が左辺式ではありません");
    return false;
}

bool VNCompiler::AssignPointer(Operand &target, Operand &value)
{
    LocalVariable *pVariable = target.pVariable;
    if (IsNullConstant(value))
    {
        ReleaseVariable(pVariable);
        CacheWrite(pVariable, regZero);
        value.pConstant = nullptr;
        return !m_bFailed;
    }
    if (!UnboxOperand(value))
        return false;
    if (!value.bPointer)
    {
        ReportError(L"ポインタへの不正な代入です");
        return false;
    }
    VNStructuredPointerClass *pTargetStructure = KSystem::TypedCast<VNStructuredPointerClass>(pVariable->pClass);
    VNTypedArrayPointerClass *pTargetPointer = KSystem::TypedCast<VNTypedArrayPointerClass>(pVariable->pClass);
    if (pTargetStructure != nullptr)
    {
        VNStructuredPointerClass *pValueStructure = KSystem::TypedCast<VNStructuredPointerClass>(value.pClass);
        int64_t nDistance = pValueStructure != nullptr ? pValueStructure->GetBaseOffset(pTargetStructure) : -1;
        if (nDistance < 0)
        {
            ReportClassError(value.pClass, L" を ", pVariable->pClass, L" へ変換できません");
            return false;
        }
        if (nDistance > 0 && !MoveStructurePointer(value, (int32_t)nDistance))
            return false;
    }
    else if (pTargetPointer != nullptr)
    {
        VNTypedArrayPointerClass *pValuePointer = KSystem::TypedCast<VNTypedArrayPointerClass>(value.pClass);
        if (pValuePointer == nullptr || (pTargetPointer->GetElementKind() != 0 &&
                                         (KSystem::TypedCast<VNStructuredPointerClass>(value.pClass) != nullptr ||
                                          pValuePointer->GetElementKind() != pTargetPointer->GetElementKind())))
        {
            ReportClassError(value.pClass, L" を ", pVariable->pClass, L" へ変換できません");
            return false;
        }
    }
    else
    {
        ReportError(L"不正なポインタへの代入です");
        return false;
    }
    if (!value.bInRegister || value.bVariable)
        LoadOperand(value, false);
    if (!value.bInRegister || m_bFailed)
        return false;
    StorePointerVariable(pVariable, value);
    ReleaseOperand(value);
    return !m_bFailed;
}

bool VNCompiler::MoveStructurePointer(Operand &operand, int32_t nDistance)
{
    // p moves by the distance between the classes; null stays null.  The
    // base's pointer is no result of + or - any more.
    if (!MakePrivate(operand))
        return false;
    operand.nMoved = 0;
    int p = operand.nRegister;
    if (operand.nDisplacement != 0)
    {
        m_pMaker->EmitAddImmediate(p, p, operand.nDisplacement);
        operand.nDisplacement = 0;
    }
    // Moved out of its handle's reach it goes null, as every moved pointer.
    int m = NewTemporary();
    if (m < 0)
        return false;
    m_pMaker->EmitAddImmediate(m, p, INT32_MIN);
    m_pMaker->EmitMove(regAcc, p);
    m_pMaker->EmitAddImmediate(p, p, nDistance);
    m_pMaker->EmitBytes(kOpCompareNotEqual, regAcc, regZero);
    m_pMaker->EmitBytes(kOpAnd, (uint8_t)p, regAcc);
    GuardPointerMove(p, m);
    return !m_bFailed;
}

} // namespace Velnor
