// The expression compiler's front: operator-precedence parsing of the code
// nodes, primaries (number literals, local variables, parenthesised
// expressions) and the number operators computed in registers.  Every form
// not handled here leaves the function interpreted (no message).
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"

namespace Velnor {

namespace {

enum : int32_t
{
    opAdd = 0,
    opSub = 1,
    opMul = 2,
    opDiv = 3,
    opMod = 4,
    opAnd = 5,
    opOr = 6,
    opXor = 7,
    opBitNot = 8,
    opShr = 9,
    opShl = 10,
    opSar = 11,
    opIncrement = 12,
    opDecrement = 13,
    opEqual = 14,
    opNotEqual = 15,
    opLessEqual = 16,
    opLess = 17,
    opGreaterEqual = 18,
    opGreater = 19,
    opIdentical = 20,
    opNotIdentical = 21,
    opLogicalAnd = 22,
    opLogicalOr = 23,
    opLogicalNot = 24,
    opConditional = 42,
    opColon = 43,
    opNew = 41,
    keyBoolean = 32,
    keyDouble = 39,
    opAssign = 25,
    opAssignLast = 36,
};

// Binary precedences by operator code (-1: not binary); special operators
// (&&, ||, ::, ., ?) are marked 100 + precedence.
const int kBinaryPrecedence[47] = {
    13, 13, 14, 14, 14, 11, 10, 9, -1, 8, 8, 8, -1,  -1,  7,  7, 7,  7,   7, 7, 7, 7, 106, 105,
    -1, 3,  3,  3,  3,  3,  3,  3, 3,  3, 3, 3, 119, 118, 17, 7, -1, 104, 2, 1, 0, 0, 0,
};

bool IsIntegerOnly(int32_t nOperator)
{
    return nOperator == opMod || nOperator == opAnd || nOperator == opOr || nOperator == opXor ||
           (nOperator >= opShr && nOperator <= opSar);
}

// The operation behind a compound assignment (+= is +).
int32_t BaseOperator(int32_t nOperator)
{
    return nOperator > opAssign ? nOperator - 26 + (nOperator >= 34 ? 1 : 0) : -1;
}

bool IsReal(int nType)
{
    return nType == VNCompiler::typeFloat || nType == VNCompiler::typeDouble;
}

} // namespace

bool VNCompiler::IsNumberOperand(const Operand &operand)
{
    return operand.nType >= typeInt8 && !operand.bPointer;
}

void VNCompiler::SetNumberType(Operand &operand, int nType)
{
    static const int kClasses[] = {
        VNContext::classByte, VNContext::classByte, VNContext::classShort, VNContext::classChar,   VNContext::classInt,
        VNContext::classInt,  VNContext::classLong, VNContext::classFloat, VNContext::classDouble,
    };
    operand.nType = nType;
    operand.pClass = m_pContext->GetClassAt(kClasses[nType]);
}

bool VNCompiler::LoadNumber(Operand &operand)
{
    if (operand.pConstant != nullptr)
    {
        int r = NewTemporary();
        return r >= 0 && LoadNumberConstant(operand, r);
    }
    LoadOperand(operand, true);
    return operand.bInRegister && !m_bFailed;
}

void VNCompiler::ConvertToReal(Operand &operand)
{
    if (IsReal(operand.nType))
        return;
    m_pMaker->EmitBytes(0x93, (uint8_t)operand.nRegister, (uint8_t)operand.nRegister);
    SetNumberType(operand, typeDouble);
}

void VNCompiler::ConvertToInteger(Operand &operand)
{
    if (!IsReal(operand.nType))
        return;
    m_pMaker->EmitBytes(0x92, (uint8_t)operand.nRegister, (uint8_t)operand.nRegister);
    SetNumberType(operand, typeInt64);
}

bool VNCompiler::CompileExpression(Operand &operand, VNCodeStream &stream, int nMinPrecedence)
{
    if (!CompilePrimary(operand, stream))
        return false;
    for (;;)
    {
        VNCode *pNode = stream.Peek();
        if (pNode == nullptr)
            return true;
        if (pNode->GetKind() != VNCode::kindOperator)
        {
            if (pNode->GetKind() == VNCode::kindControl &&
                static_cast<VNCodeControl *>(pNode)->GetKeyword() == VNCode::statementMarker)
            {
                stream.Take();
                continue;
            }
            if (pNode->GetKind() == VNCode::kindParenthesis)
            {
                // Calls and element access come with the calls' compiler.
                Decline();
                return false;
            }
            ReportError(L"数式の書式エラー：項間に演算子がありません");
            return false;
        }
        uint32_t nNodes = 1;
        int32_t nOperator = stream.JoinShift(static_cast<VNCodeOperator *>(pNode)->GetOperator(), nNodes);
        if (nOperator == opIncrement || nOperator == opDecrement)
        {
            if (nMinPrecedence >= 16)
                return true;
            stream.Take();
            if (!ApplyIncrement(operand, nOperator, true))
                return false;
            continue;
        }
        int nPrecedence = nOperator >= 0 && nOperator < 47 ? kBinaryPrecedence[nOperator] : -1;
        if (nPrecedence < 0)
        {
            ReportError(L"数式の書式エラー：単項演算子の用法が不正です");
            return false;
        }
        if (nPrecedence % 100 <= nMinPrecedence)
            return true;
        if (nOperator == opLogicalAnd || nOperator == opLogicalOr || nOperator == opConditional)
        {
            stream.Take();
            bool bOk = nOperator == opConditional ? CompileConditional(operand, stream)
                                                  : CompileShortCircuit(operand, stream, nOperator);
            if (!bOk)
                return false;
            continue;
        }
        if (nPrecedence >= 100 || nOperator >= 37)
        {
            // &&, ||, ?, member access, .*, instanceof, ',' and ':' come
            // with the rest of the operators.
            Decline();
            return false;
        }
        for (uint32_t i = 0; i < nNodes; ++i)
            stream.Take();
        Operand right(this);
        bool bAssignment = nOperator >= opAssign && nOperator <= opAssignLast;
        if (!CompileExpression(right, stream, bAssignment ? nPrecedence - 1 : nPrecedence))
            return false;
        if (!ApplyNumberBinary(operand, right, nOperator))
            return false;
    }
}

bool VNCompiler::CompilePrimary(Operand &operand, VNCodeStream &stream)
{
    VNCode *pNode = stream.Take();
    while (pNode != nullptr && pNode->GetKind() == VNCode::kindControl &&
           static_cast<VNCodeControl *>(pNode)->GetKeyword() == VNCode::statementMarker)
        pNode = stream.Take();
    if (pNode == nullptr)
    {
        ReportError(L"数式の解釈中に文末に到達しました");
        return false;
    }
    switch (pNode->GetKind())
    {
    case VNCode::kindLiteral: {
        VNObject *pValue = static_cast<VNCodeLiteral *>(pNode)->GetValue();
        bool bPointer = false;
        int nType = pValue != nullptr ? GetTypeCode(pValue->GetClass(), &bPointer) : typeObject;
        if (nType < 0 || bPointer)
        {
            Decline();
            return false;
        }
        operand.nType = nType;
        operand.pClass = pValue->GetClass();
        operand.pConstant = pValue;
        return true;
    }
    case VNCode::kindSymbol: {
        const KSystem::KString &strName = static_cast<VNCodeSymbol *>(pNode)->GetName();
        LocalVariable *pVariable = FindVariable(strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"");
        if (pVariable == nullptr && (strName == L"true" || strName == L"false"))
        {
            int r = NewTemporary();
            if (r < 0)
                return false;
            m_pMaker->EmitMove(r, strName == L"true" ? regFill : regZero);
            operand.nType = typeInt8;
            operand.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
            operand.nRegister = r;
            operand.bInRegister = true;
            return true;
        }
        if (pVariable == nullptr)
        {
            // Members, globals and classes come with the name resolution of
            // objects.
            Decline();
            return false;
        }
        operand.nType = pVariable->nType;
        operand.bPointer = pVariable->bPointer;
        operand.pClass = pVariable->pClass;
        operand.nFlags = pVariable->nFlags;
        operand.bLvalue = true;
        operand.bVariable = true;
        operand.pVariable = pVariable;
        return true;
    }
    case VNCode::kindParenthesis: {
        VNParenthesis *pGroup = static_cast<VNParenthesis *>(pNode);
        if (pGroup->GetBracket() != VNParenthesis::bracketRound)
        {
            Decline();
            return false;
        }
        VNCodeStream inner(pGroup);
        if (!CompileExpression(operand, inner, 0))
            return false;
        if (!inner.AtEnd())
        {
            Decline();
            return false;
        }
        VNClass *pCastClass = operand.pConstant != nullptr && !operand.bInRegister
                                  ? KSystem::TypedCast<VNClass>(operand.pConstant)
                                  : nullptr;
        if (pCastClass != nullptr)
        {
            // (T) x: the next unary operand converted to T.
            operand.pConstant = nullptr;
            if (!CompileExpression(operand, stream, 15))
                return false;
            return CastNumber(operand, pCastClass);
        }
        return true;
    }
    case VNCode::kindControl: {
        int32_t nKeyword = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        if (nKeyword < keyBoolean || nKeyword > keyDouble)
        {
            Decline();
            return false;
        }
        // A primitive type: a class constant (for casts).
        static const int kClasses[] = {
            VNContext::classPrimitiveBoolean,
            VNContext::classByte,
            VNContext::classShort,
            VNContext::classChar,
            VNContext::classInt,
            VNContext::classLong,
            VNContext::classFloat,
            VNContext::classDouble,
        };
        VNClass *pClass = m_pContext->GetClassAt(kClasses[nKeyword - keyBoolean]);
        if (pClass == nullptr)
        {
            Decline();
            return false;
        }
        operand.nType = typeObject;
        operand.pClass = nullptr;
        operand.pConstant = pClass;
        return true;
    }
    case VNCode::kindOperator: {
        int32_t nOperator = static_cast<VNCodeOperator *>(pNode)->GetOperator();
        if (nOperator == opIncrement || nOperator == opDecrement)
        {
            if (!CompileExpression(operand, stream, 15))
                return false;
            return ApplyIncrement(operand, nOperator, false);
        }
        if (nOperator == opNew)
        {
            // Object creation comes with the calls' compiler.
            Decline();
            return false;
        }
        if (nOperator != opAdd && nOperator != opSub && nOperator != opBitNot && nOperator != opLogicalNot)
        {
            const wchar_t *pwszText = VNCode::GetOperatorText(nOperator);
            if (!m_bReported && !m_pContext->HasException())
                m_pContext->ThrowNamedException(KSystem::KString(pwszText != nullptr ? pwszText : L""),
                                                L" 演算子には左辺が必要です");
            m_bReported = true;
            m_bFailed = true;
            return false;
        }
        if (!CompileExpression(operand, stream, 15))
            return false;
        return ApplyNumberUnary(operand, nOperator);
    }
    default:
        Decline();
        return false;
    }
}

bool VNCompiler::ApplyNumberUnary(Operand &operand, int32_t nOperator)
{
    if (!IsNumberOperand(operand))
    {
        Decline();
        return false;
    }
    if (!LoadNumber(operand))
        return false;
    int r = operand.nRegister;
    switch (nOperator)
    {
    case opAdd:
        break;
    case opSub:
        m_pMaker->EmitBytes(IsReal(operand.nType) ? 0x9E : 0x9C, (uint8_t)r);
        break;
    case opBitNot:
        ConvertToInteger(operand);
        m_pMaker->EmitBytes(0x9D, (uint8_t)r);
        break;
    case opLogicalNot:
        m_pMaker->EmitBytes(IsReal(operand.nType) ? 0xC9 : 0xC1, (uint8_t)r, regZero);
        SetNumberType(operand, typeInt8);
        operand.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        break;
    default:
        Decline();
        return false;
    }
    return true;
}

bool VNCompiler::ApplyNumberBinary(Operand &left, Operand &right, int32_t nOperator)
{
    if (!IsNumberOperand(left) || !IsNumberOperand(right))
    {
        Decline();
        return false;
    }
    if (nOperator >= opAssign && nOperator <= opAssignLast)
    {
        if ((left.nFlags & flagConst) != 0)
        {
            ReportError(L"const オブジェクトへの代入です");
            return false;
        }
        if (!left.bLvalue || !left.bVariable)
        {
            if (!left.bLvalue)
                ReportError(L"左辺式ではない数値の代入です");
            else
                Decline();
            return false;
        }
        LocalVariable *pVariable = left.pVariable;
        int32_t nBase = BaseOperator(nOperator);
        if (!LoadNumber(right))
            return false;
        if (nBase < 0)
        {
            if (IsReal(pVariable->nType))
                ConvertToReal(right);
            else
                ConvertToInteger(right);
            WriteNumberToVariable(pVariable, right.nRegister);
        }
        else
        {
            Operand current(this);
            current.nType = pVariable->nType;
            current.pClass = pVariable->pClass;
            current.bLvalue = true;
            current.bVariable = true;
            current.pVariable = pVariable;
            if (!LoadNumber(current))
                return false;
            if (!EmitNumberOperation(current, right, nBase))
                return false;
            if (IsReal(pVariable->nType))
                ConvertToReal(current);
            else
                ConvertToInteger(current);
            WriteNumberToVariable(pVariable, current.nRegister);
            ReleaseOperand(current);
        }
        ReleaseOperand(right);
        return true;
    }
    if (!LoadNumber(left) || !LoadNumber(right))
        return false;
    bool bOk = EmitNumberOperation(left, right, nOperator);
    ReleaseOperand(right);
    return bOk;
}

bool VNCompiler::EmitNumberOperation(Operand &left, Operand &right, int32_t nOperator)
{
    int d = left.nRegister;
    int s = right.nRegister;
    if (nOperator >= opEqual && nOperator <= opNotIdentical)
    {
        static const uint8_t kCompare[] = {0xC1, 0xC0, 0xC3, 0xC2, 0xC5, 0xC4, 0xC1, 0xC0};
        bool bReal = IsReal(left.nType) || IsReal(right.nType);
        if (bReal)
        {
            ConvertToReal(left);
            ConvertToReal(right);
        }
        m_pMaker->EmitBytes((uint8_t)(kCompare[nOperator - opEqual] + (bReal ? 8 : 0)), (uint8_t)d, (uint8_t)s);
        SetNumberType(left, typeInt8);
        left.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        return true;
    }
    if (nOperator > opSar || nOperator == opBitNot)
    {
        Decline();
        return false;
    }
    if (IsIntegerOnly(nOperator) || (!IsReal(left.nType) && !IsReal(right.nType)))
    {
        ConvertToInteger(left);
        ConvertToInteger(right);
        // The class of the result: the wider operand's, unsigned widths
        // rounded up to the signed type of the next width.
        if (left.nType < right.nType)
        {
            static const int kWidened[] = {typeInt8, typeInt16, typeInt16, typeInt32, typeInt32, typeInt64, typeInt64};
            SetNumberType(left, kWidened[right.nType]);
        }
        switch (nOperator)
        {
        case opDiv:
        case opMod:
            EmitIntegerDivision(d, s, nOperator == opMod);
            break;
        case opShr:
        case opShl:
        case opSar:
            return EmitRegisterShift(d, s, nOperator);
        default: {
            static const uint8_t kInteger[] = {0xA0, 0xA1, 0xA2, 0, 0, 0xA5, 0xA6, 0xA7};
            m_pMaker->EmitBytes(kInteger[nOperator], (uint8_t)d, (uint8_t)s);
            break;
        }
        }
        return true;
    }
    ConvertToReal(left);
    ConvertToReal(right);
    m_pMaker->EmitBytes((uint8_t)(0xB0 + nOperator), (uint8_t)d, (uint8_t)s);
    SetNumberType(left, typeDouble);
    return true;
}

bool VNCompiler::ToBoolean(Operand &operand)
{
    if (!IsNumberOperand(operand))
    {
        Decline();
        return false;
    }
    if (!LoadNumber(operand))
        return false;
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (operand.pClass != pBoolean)
        m_pMaker->EmitBytes(IsReal(operand.nType) ? 0xC8 : 0xC0, (uint8_t)operand.nRegister, regZero);
    operand.nType = typeInt8;
    operand.pClass = pBoolean;
    return true;
}

void VNCompiler::Synchronise()
{
    WriteBack(false);
    ResetCache();
}

bool VNCompiler::CompileShortCircuit(Operand &left, VNCodeStream &stream, int32_t nOperator)
{
    if (!ToBoolean(left))
        return false;
    Synchronise();
    uint32_t nJump = nOperator == opLogicalAnd ? m_pMaker->EmitForwardJumpIfClear(left.nRegister)
                                               : m_pMaker->EmitJumpIfSet(left.nRegister, 0);
    Operand right(this);
    if (!CompileExpression(right, stream, nOperator == opLogicalAnd ? 6 : 5) || !ToBoolean(right))
        return false;
    m_pMaker->EmitMove(left.nRegister, right.nRegister);
    ReleaseOperand(right);
    Synchronise();
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
    return true;
}

bool VNCompiler::CompileConditional(Operand &condition, VNCodeStream &stream)
{
    if (!ToBoolean(condition))
        return false;
    Synchronise();
    uint32_t nElse = m_pMaker->EmitForwardJumpIfClear(condition.nRegister);
    int r = NewTemporary();
    if (r < 0)
        return false;
    Operand first(this);
    if (!CompileExpression(first, stream, 2))
        return false;
    if (!IsNumberOperand(first))
    {
        // Objects and pointers come with the boxing natives.
        Decline();
        return false;
    }
    if (!LoadNumber(first))
        return false;
    m_pMaker->EmitMove(r, first.nRegister);
    Synchronise();
    uint32_t nEnd = m_pMaker->EmitJump(0);
    m_pMaker->PatchForwardJump(nElse, m_pMaker->GetPosition());
    if (stream.TakeOperator(opColon) == nullptr)
    {
        ReportError(L"数式の書式エラー：? に対応する : が見つかりません");
        return false;
    }
    Operand second(this);
    if (!CompileExpression(second, stream, 4))
        return false;
    if (!IsNumberOperand(second))
    {
        Decline();
        return false;
    }
    int nType = first.nType;
    if (!IsReal(first.nType))
    {
        if (IsReal(second.nType))
        {
            ReportError(L"? : 演算子で各項の評価型が一致しません");
            return false;
        }
        if (second.nType > nType)
            nType = second.nType;
        // An unsigned result becomes the signed type of the next width.
        if (second.nType != first.nType && (nType == typeUint8 || nType == typeUint16 || nType == typeUint32))
            ++nType;
    }
    if (!LoadNumber(second))
        return false;
    if (IsReal(first.nType) && !IsReal(second.nType))
        m_pMaker->EmitBytes(0x93, (uint8_t)r, (uint8_t)second.nRegister);
    else
        m_pMaker->EmitMove(r, second.nRegister);
    Synchronise();
    m_pMaker->PatchForwardJump(nEnd, m_pMaker->GetPosition());
    VNClass *pClass = nType == first.nType ? first.pClass : second.nType == nType ? second.pClass : nullptr;
    ReleaseOperand(first);
    ReleaseOperand(second);
    ReleaseOperand(condition);
    condition.nRegister = r;
    condition.bInRegister = true;
    condition.bCache = false;
    condition.bLvalue = false;
    condition.bVariable = false;
    condition.pConstant = nullptr;
    if (pClass != nullptr)
    {
        condition.nType = nType;
        condition.pClass = pClass;
    }
    else
    {
        SetNumberType(condition, nType);
    }
    return true;
}

bool VNCompiler::ApplyIncrement(Operand &operand, int32_t nOperator, bool bPostfix)
{
    bool bIncrement = nOperator == opIncrement;
    if (!IsNumberOperand(operand) || (operand.bLvalue && !operand.bVariable))
    {
        // Objects, pointers and memory come with the rest of the operators.
        Decline();
        return false;
    }
    if (!operand.bLvalue)
    {
        ReportError(bIncrement ? L"左辺式ではないオブジェクトのインクリメントです"
                               : L"左辺式ではないオブジェクトのデクリメントです");
        return false;
    }
    if ((operand.nFlags & flagConst) != 0)
    {
        ReportError(bIncrement ? L"const オブジェクトへのインクリメントです"
                               : L"const オブジェクトへのデクリメントです");
        return false;
    }
    if (IsReal(operand.nType))
    {
        ReportError(bIncrement ? L"不正な浮動小数点のインクリメントです" : L"不正な浮動小数点のデクリメントです");
        return false;
    }
    LocalVariable *pVariable = operand.pVariable;
    int nOld = -1;
    if (bPostfix)
    {
        nOld = NewTemporary();
        if (nOld < 0)
            return false;
        LoadVariableInto(pVariable, nOld);
    }
    int e = NewTemporary();
    if (e < 0)
        return false;
    LoadVariableInto(pVariable, e);
    m_pMaker->EmitBytes(bIncrement ? 0xA0 : 0xA1, (uint8_t)e, regOne);
    WriteNumberToVariable(pVariable, e);
    operand.bLvalue = false;
    operand.bVariable = false;
    operand.bInRegister = true;
    operand.bCache = false;
    if (bPostfix)
    {
        // The old value is the result.
        ReleaseTemporary(e);
        operand.nRegister = nOld;
    }
    else
    {
        operand.nRegister = e;
    }
    return true;
}

bool VNCompiler::CastNumber(Operand &operand, VNClass *pClass)
{
    bool bPointer = false;
    int nTarget = GetTypeCode(pClass, &bPointer);
    if (!IsNumberOperand(operand) || nTarget < 0 || bPointer)
    {
        Decline();
        return false;
    }
    if (!LoadNumber(operand))
        return false;
    int r = operand.nRegister;
    if (pClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean))
    {
        if (operand.pClass != pClass)
            m_pMaker->EmitBytes(IsReal(operand.nType) ? 0xC8 : 0xC0, (uint8_t)r, regZero);
    }
    else if (IsReal(nTarget))
    {
        ConvertToReal(operand);
    }
    else
    {
        ConvertToInteger(operand);
        NarrowRegister(r, nTarget);
    }
    operand.nType = nTarget;
    operand.pClass = pClass;
    return true;
}

void VNCompiler::BoxNumber(Operand &operand)
{
    int r = operand.nRegister;
    m_pMaker->EmitPush(r);
    EmitNative(IsReal(operand.nType) ? L"new_real_number" : L"new_integer");
    m_pMaker->EmitAdjustStack(8);
    m_pMaker->EmitMove(r, regAcc);
    operand.nType = typeObject;
    operand.nOwnedRegister = r;
    operand.bOwnedPointer = false;
}

} // namespace Velnor
