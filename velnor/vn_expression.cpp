// Expressions: one precedence-climbing evaluator over the code tree, the
// application of operators to values, the skipper the statements use, the
// array and hash literals, "new", the type reading and the entry points that
// parse and evaluate a text.
#include "base/nsl_heap.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string_parser.h"
#include "velnor/system/vn_array.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/system/vn_typed_memory.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_generic_object.h"
#include "velnor/vn_source_parser.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

namespace {

// Keyword indexes the evaluator knows.
enum : int32_t
{
    keyFunction = 3,
    keyVoid = 31,
    // The primitives must stay one unbroken run in the order of the context's classes from
    // classPrimitiveBoolean on, because a keyword becomes a class by its offset. Keyword 35 gives
    // the class at classPrimitiveBoolean + 3. Reordering one side alone would bind the wrong
    // classes without an error.
    keyFirstPrimitive = 32,
    keyLastPrimitive = 39,
    keyThis = 40,
    keySuper = 41,
};

// Operator indexes the evaluator knows.
enum : int32_t
{
    // These numbers index the operator records and texts of VNCode, so they change together with
    // that table. One number can serve two uses: opMinus is a sign at the start of an operand and
    // a subtraction after a value, and the place in the stream decides which flag and level of the
    // record count.
    opPlus = 0,
    opMinus = 1,
    opMul = 2,
    opDiv = 3,
    opMod = 4,
    opBitAnd = 5,
    opBitOr = 6,
    opBitXor = 7,
    opBitNot = 8,
    opShiftRightUnsigned = 9,
    opShiftLeft = 10,
    opShiftRight = 11,
    opIncrement = 12,
    opDecrement = 13,
    opEqual = 14,
    opNotEqual = 15,
    opLessEqual = 16,
    opLess = 17,
    opGreaterEqual = 18,
    opGreater = 19,
    opSame = 20,
    opNotSame = 21,
    opAnd = 22,
    opOr = 23,
    opNot = 24,
    opAssign = 25,
    opAddAssign = 26,
    opSubAssign = 27,
    opMulAssign = 28,
    opDivAssign = 29,
    opModAssign = 30,
    opBitAndAssign = 31,
    opBitOrAssign = 32,
    opBitXorAssign = 33,
    opShiftRightUnsignedAssign = 34,
    opShiftLeftAssign = 35,
    opShiftRightAssign = 36,
    opScope = 37,
    opDot = 38,
    opMemberPointer = 39,
    opInstanceOf = 40,
    opNew = 41,
    opQuestion = 42,
    opColon = 43,
    opComma = 44,
};

// Shared by Evaluate and SkipExpression, which both recurse and both test the stack first.
const wchar_t c_wszTooDeep[] = L"再帰呼び出しが深すぎます";
const wchar_t c_wszIndexOutOfRange[] = L"指標が範囲を超えています";

// Accepts null, like IsBracket below, so callers can pass stream.Peek() at the end of a group
// without a test of their own.
bool IsOperatorNode(VNCode *pNode, int32_t nOperator)
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindOperator &&
           static_cast<VNCodeOperator *>(pNode)->GetOperator() == nOperator;
}

bool IsBracket(VNCode *pNode, int32_t nBracket)
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindParenthesis &&
           static_cast<VNParenthesis *>(pNode)->GetBracket() == nBracket;
}

// A node that can begin an operand: after a parenthesised group it makes
// the group a cast, whose operand the skipper must move over too.
bool BeginsOperand(VNCode *pNode)
{
    if (pNode == nullptr)
        return false;
    switch (pNode->GetKind())
    {
    case VNCode::kindLiteral:
    case VNCode::kindSymbol:
        return true;
    case VNCode::kindControl: {
        int32_t nKeyword = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        return nKeyword == keyFunction || nKeyword == keyThis || nKeyword == keySuper ||
               (nKeyword >= keyFirstPrimitive && nKeyword <= keyLastPrimitive);
    }
    case VNCode::kindParenthesis: {
        // A curly group does not count as an operand: SkipExpression stops in front of one, since
        // it may be the block of the statement that follows the expression.
        int32_t nBracket = static_cast<VNParenthesis *>(pNode)->GetBracket();
        return nBracket == VNParenthesis::bracketRound || nBracket == VNParenthesis::bracketSquare;
    }
    case VNCode::kindOperator: {
        // "~", "!" and "new"; "+" and "-" read as binary operators after the
        // group cover the same nodes.
        const VNCode::OperatorRecord *pRecord =
            VNCode::GetOperatorRecord(static_cast<VNCodeOperator *>(pNode)->GetOperator());
        // The mask looks at three flags but accepts the prefix flag alone, so an operator that is
        // also binary or postfix fails here. SkipExpression therefore tests for "++" and "--"
        // itself.
        return pRecord != nullptr && (pRecord->m_nFlags & (VNCode::operatorPrefix | VNCode::operatorBinary |
                                                           VNCode::operatorPostfix)) == VNCode::operatorPrefix;
    }
    default:
        return false;
    }
}

// The source parser cuts shifts into single "<" and ">" tokens; the stream
// joins them again (VNCodeStream::JoinShift).
int32_t JoinShift(VNCodeStream &stream, int32_t nOperator, uint32_t &nNodes)
{
    // Only "<" and ">" can begin a shift.
    if (nOperator != opLess && nOperator != opGreater)
    {
        // nNodes tells the caller how many nodes the operator covers. The caller takes them once
        // it has accepted the operator's level, so an operator that binds too loosely stays in the
        // stream for an outer level.
        nNodes = 1;
        return nOperator;
    }
    return stream.JoinShift(nOperator, nNodes);
}

// Tests the value itself and not what a variable or pointer holds. Callers that want to see
// through a holder pass the result of Dereference().
VNClass *AsClass(VNObject *pValue)
{
    return pValue != nullptr && pValue->GetTypeId() == VNObject::typeClass ? static_cast<VNClass *>(pValue) : nullptr;
}

// The result is a temporary that lives to the end of the full expression. Its GetTerminatedText()
// can go straight into ThrowException, but must not be stored in a pointer for later.
KSystem::KString Joined(const wchar_t *pwszFirst, const wchar_t *pwszSecond, const wchar_t *pwszThird = nullptr)
{
    KSystem::KString strText(pwszFirst != nullptr ? pwszFirst : L"");
    strText.AppendText(pwszSecond);
    if (pwszThird != nullptr)
        strText.AppendText(pwszThird);
    return strText;
}

} // namespace

// Values ----------------------------------------------------------------------------

VNObject *VNContext::NewNullValue()
{
    // Script null is an object, a pointer that holds nothing and has no class, so methods can be
    // called on it. A C++ null means a missing value instead; the evaluator swaps it for this
    // object before it applies an operator to it.
    return NewPointer(nullptr, nullptr);
}

// Evaluation -----------------------------------------------------------------------

VNObject *VNContext::Evaluate(VNCodeStream &stream, int32_t nLevel)
{
    // The flag is a message from the caller for this one expression. It is read and cleared at
    // once, so that the operands, groups and calls evaluated below do not take it for theirs. The
    // value returned belongs to the caller, also when an exception is pending, and must be
    // released there.
    const bool bDropValue = m_bDropValue;
    m_bDropValue = false;
    // A receiver left over from an earlier member read belongs to a call that did not come.
    // Without this a function called in the new expression could receive it as its this.
    ReleaseObject(TakePendingReceiver());
    // Operands, groups and arguments come back here recursively, so the room is tested before a
    // node is taken. Deep nesting then ends in a script exception instead of an overflow of the
    // C++ stack.
    if (!HasStackRoom())
    {
        ThrowException(c_wszTooDeep);
        return nullptr;
    }
    VNCode *pNode = stream.Take();
    if (pNode == nullptr)
    {
        ThrowException(L"数式の解釈中に文末に到達しました");
        return nullptr;
    }
    // Leaves do not know their bracket, so the place is kept as the
    // stream's bracket with the node's position.
    SetCurrentPlace(stream.GetOwner(), pNode->GetPosition());
    VNObject *pValue = EvaluatePrimary(stream, pNode);
    if (HasException())
        return pValue;

    // Folds what follows into the value as long as it binds tighter than nLevel, and leaves the
    // rest to the caller. In "10 - 4 - 3" the right side of the first minus is read at the minus's
    // own level and stops at the second one, so this loop computes 10 - 4 = 6 and then 6 - 3 = 3.
    while (!HasException())
    {
        VNCode *pNext = stream.Peek();
        if (pNext == nullptr)
            return pValue;
        switch (pNext->GetKind())
        {
        case VNCode::kindOperator:
            // A ";" ends the expression at every level (a postfix operator
            // of level 0), without the operator look-up.
            if (static_cast<VNCodeOperator *>(pNext)->GetOperator() == VNCode::operatorSemicolon)
                return pValue;
            // Set again for each operator, because EvaluateOperator clears it on entry.
            m_bValueDropped = bDropValue;
            if (!EvaluateOperator(stream, static_cast<VNCodeOperator *>(pNext), nLevel, pValue))
                return pValue;
            break;
        case VNCode::kindParenthesis:
            if (!EvaluateGroupAfter(stream, static_cast<VNParenthesis *>(pNext), pValue))
                return pValue;
            break;
        default:
            // Two operands side by side, such as "a b", end up here, since a second literal,
            // symbol or keyword cannot continue a value.
            ThrowException(L"数式の書式エラー：項間に演算子がありません");
            return pValue;
        }
        // A step may succeed without a value, as a call of a function that returns nothing can.
        // The next step calls methods on pValue, so it gets the null object instead of a C++ null.
        if (pValue == nullptr && !HasException())
            pValue = NewNullValue();
    }
    return pValue;
}

bool VNContext::EvaluateOperator(VNCodeStream &stream, VNCodeOperator *pOperator, int32_t nLevel, VNObject *&pValue)
{
    // Read and cleared before anything else runs, so the right operand's own operators do not see
    // it.
    const bool bValueDropped = m_bValueDropped;
    m_bValueDropped = false;
    uint32_t nNodes = 1;
    int32_t nOperator = JoinShift(stream, pOperator->GetOperator(), nNodes);
    const VNCode::OperatorRecord *pRecord = VNCode::GetOperatorRecord(nOperator);
    if (pRecord == nullptr)
    {
        ThrowException(L"数式の書式エラー：二項演算子の用法が不正です");
        return false;
    }
    if ((pRecord->m_nFlags & VNCode::operatorPostfix) != 0)
    {
        // Returning false without taking the node ends this level, and an outer one with a lower
        // nLevel meets the same operator again.
        if (nLevel >= pRecord->m_nPostfix)
            return false;
        stream.Take();
        if (pValue == nullptr)
            pValue = NewNullValue();
        // The value before the step is the expression's, unless the step
        // ends an expression whose value is thrown away; copying a number
        // has no other effect.
        if (bValueDropped && pValue->GetTypeId() <= VNObject::typeBoolean &&
            (stream.Peek() == nullptr || IsOperatorNode(stream.Peek(), VNCode::operatorSemicolon)))
        {
            pValue = ApplyUnaryOperator(pValue, nOperator);
            return true;
        }
        // The copy must be made before the step changes the object. For "n++" with n = 5 the copy
        // holds 5, n becomes 6 and the expression gives 5. ApplyUnaryOperator uses up the count of
        // pValue, so pValue is replaced afterwards and not released.
        VNObject *pOld = pValue->CloneDeep(this);
        try
        {
            ReleaseObject(ApplyUnaryOperator(pValue, nOperator));
        }
        catch (...)
        {
            // A host class's operator threw: the operator gave back the
            // operand, the copy goes too.
            pValue = nullptr;
            ReleaseObject(pOld);
            throw;
        }
        pValue = pOld;
        return true;
    }
    if ((pRecord->m_nFlags & VNCode::operatorBinary) == 0)
    {
        ThrowException(L"数式の書式エラー：二項演算子の用法が不正です");
        return false;
    }
    // An operator of the same level is refused too. That is what makes operators of equal level
    // group from the left.
    if (pRecord->m_nBinary <= nLevel)
        return false;
    for (uint32_t i = 0; i < nNodes; i++)
        stream.Take();
    if (pValue == nullptr)
        pValue = NewNullValue();
    if ((pRecord->m_nFlags & VNCode::operatorSpecial) == 0)
    {
        ReleaseObject(TakePendingReceiver());
        // An assignment reads its right side one level lower, so that a second assignment is taken
        // into it: "a = b = 3" stores 3 in b and then that result in a. Other operators keep their
        // own level and group from the left.
        int32_t nRight = pRecord->m_nBinary - ((pRecord->m_nFlags & VNCode::operatorAssignment) != 0 ? 1 : 0);
        VNObject *pRight = nullptr;
        try
        {
            pRight = Evaluate(stream, nRight);
        }
        catch (...)
        {
            // A C++ exception out of a host function on the right side: the
            // left operand goes on its way to the host.
            ReleaseObject(pValue);
            pValue = nullptr;
            throw;
        }
        // The right value is released here, while pValue stays as it is: it goes back through
        // Evaluate to the caller, who releases it.
        if (HasException())
        {
            ReleaseObject(pRight);
            return false;
        }
        pValue = ApplyBinaryOperator(pValue, pRight, nOperator);
        return true;
    }
    if (nOperator == opScope || nOperator == opDot)
    {
        // The name is read from the node and not evaluated, so a variable with the same name as
        // the member plays no part. The node is taken after the check, and AccessMember then takes
        // over the count of pValue.
        VNCodeSymbol *pName = KSystem::TypedCast<VNCodeSymbol>(stream.Peek());
        if (pName == nullptr)
        {
            ThrowException(L"数式の書式エラー：メンバが指定されていません");
            return false;
        }
        stream.Take();
        pValue = AccessMember(pValue, pName->GetName().GetBuffer(), nOperator == opScope);
        return true;
    }
    if (nOperator == opAnd || nOperator == opOr)
    {
        EvaluateShortCircuit(stream, nOperator == opOr, pRecord->m_nBinary, pValue);
        return true;
    }
    if (nOperator == opQuestion)
        return EvaluateConditional(stream, pValue);
    ThrowException(
        Joined(L"内部エラー：", VNCode::GetOperatorText(nOperator), L" は未定義の特殊演算子です").GetTerminatedText());
    return false;
}

void VNContext::EvaluateShortCircuit(VNCodeStream &stream, bool bOr, int32_t nRight, VNObject *&pValue)
{
    // The left side decides alone when it equals bOr: true for "||", false for "&&". In "false &&
    // f()" both are false, so f is skipped and the result is false. The skip is still needed to
    // bring the stream to the node behind the right operand. The result is a new Boolean and not
    // the operand, except that a missing right value gives null.
    bool bLeft = pValue->AsBoolean();
    ReleaseObject(pValue);
    if (bLeft == bOr)
    {
        SkipExpression(stream, nRight);
        pValue = NewBoolean(bLeft);
        return;
    }
    VNObject *pRight = Evaluate(stream, nRight);
    pValue = nullptr;
    if (pRight == nullptr)
        pValue = HasException() ? nullptr : NewNullValue();
    else if (!HasException())
        pValue = NewBoolean(pRight->AsBoolean());
    ReleaseObject(pRight);
}

bool VNContext::EvaluateConditional(VNCodeStream &stream, VNObject *&pValue)
{
    // One branch is evaluated and the other skipped. The levels are fixed, 2 before the ":" and 4
    // after it, and SkipExpression gets the same ones as Evaluate, so the stream ends at the same
    // node whichever branch runs. A change to one of these numbers has to be made in both arms and
    // in SkipExpression.
    bool bCondition = pValue->AsBoolean();
    ReleaseObject(pValue);
    pValue = nullptr;
    const wchar_t *pwszNoColon = L"数式の書式エラー：? に対応する : が見つかりません";
    if (!bCondition)
    {
        SkipExpression(stream, 2);
        if (stream.TakeOperator(opColon) == nullptr)
        {
            ThrowException(pwszNoColon);
            return false;
        }
        pValue = Evaluate(stream, 4);
        return true;
    }
    pValue = Evaluate(stream, 2);
    // The exception is tested before the colon is looked for, because an evaluation that broke off
    // may have left the stream in the middle of the branch.
    if (HasException())
        return false;
    if (stream.TakeOperator(opColon) == nullptr)
    {
        ThrowException(pwszNoColon);
        return false;
    }
    SkipExpression(stream, 4);
    return true;
}

bool VNContext::EvaluateGroupAfter(VNCodeStream &stream, VNParenthesis *pGroup, VNObject *&pValue)
{
    // Calls and element reads do not look at the level, so they bind tighter than the operators
    // around them: in "-a[0]" the element is read first and then negated. The group is taken here,
    // and CallValue or AccessElement takes over the count of pValue.
    if (pGroup->GetBracket() == VNParenthesis::bracketRound)
    {
        stream.Take();
        pValue = CallValue(pValue, pGroup);
        return true;
    }
    if (pGroup->GetBracket() == VNParenthesis::bracketSquare)
    {
        // Only a missing value has no elements at all; the null value
        // answers its element limit (0), so an index past it is out of
        // range.
        if (pValue == nullptr)
        {
            ThrowException(L"null の要素を参照しようとしています");
            return false;
        }
        stream.Take();
        pValue = AccessElement(pValue, pGroup);
        return true;
    }
    if (pGroup->GetBracket() == VNParenthesis::bracketCurly)
        ThrowException(L"数式の書式エラー：{} 括弧が不正です");
    else
        ThrowException(L"数式の書式エラー：項間に演算子がありません");
    return false;
}

VNObject *VNContext::EvaluatePrimary(VNCodeStream &stream, VNCode *pNode)
{
    switch (pNode->GetKind())
    {
    case VNCode::kindLiteral: {
        // The literal belongs to the code tree and is read again each time the code runs. A copy
        // goes out, since a step or an assignment on the object itself would change the program's
        // constant.
        VNObject *pLiteral = static_cast<VNCodeLiteral *>(pNode)->GetValue();
        if (pLiteral == nullptr)
            return NewNullValue();
        // The copy of an Integer (a final class) is a new Integer of its
        // value and kind, made here without the two calls.
        if (pLiteral->GetTypeId() == VNObject::typeInteger)
        {
            VNInteger *pInteger = static_cast<VNInteger *>(pLiteral);
            return NewInteger(pInteger->GetValue(), pInteger->GetKind());
        }
        return pLiteral->Clone(this);
    }
    case VNCode::kindControl: {
        int32_t nKeyword = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        if (nKeyword == keyThis)
        {
            if (m_pCurrentThis == nullptr)
            {
                ThrowException(L"this は存在しません");
                return nullptr;
            }
            // The frame keeps its own count of the object, and the caller releases the one added
            // here.
            return m_pCurrentThis->AddRef();
        }
        if (nKeyword == keySuper)
            return EvaluateSuper(stream);
        if (nKeyword >= keyFirstPrimitive && nKeyword <= keyLastPrimitive)
        {
            VNClass *pClass = GetClassAt(classPrimitiveBoolean + (nKeyword - keyFirstPrimitive));
            if (pClass == nullptr)
            {
                ThrowException(
                    Joined(VNCode::GetKeywordText(nKeyword), L" は定義されていない基本型です").GetTerminatedText());
                return nullptr;
            }
            return pClass->AddRef();
        }
        if (nKeyword == keyFunction)
            return EvaluateFunctionExpression(stream);
        ThrowException(L"数式中に不正な予約語が含まれています");
        return nullptr;
    }
    case VNCode::kindOperator: {
        int32_t nOperator = static_cast<VNCodeOperator *>(pNode)->GetOperator();
        const VNCode::OperatorRecord *pRecord = VNCode::GetOperatorRecord(nOperator);
        if (pRecord == nullptr || (pRecord->m_nFlags & VNCode::operatorPrefix) == 0)
        {
            ThrowException(
                Joined(VNCode::GetOperatorText(nOperator), L" 演算子には左辺が必要です").GetTerminatedText());
            return nullptr;
        }
        // Branches off before the operand is evaluated, because what follows "new" is a type with
        // brackets or arguments, which EvaluateNew reads by its own rules.
        if (nOperator == opNew)
            return EvaluateNew(stream);
        // The operand is read at the operator's prefix level, so looser binary operators stay
        // outside and apply to the finished result. With an exception pending the operand is
        // handed back for release; otherwise ApplyUnaryOperator uses it up.
        VNObject *pOperand = Evaluate(stream, pRecord->m_nPrefix);
        if (HasException())
            return pOperand;
        return ApplyUnaryOperator(pOperand, nOperator);
    }
    case VNCode::kindParenthesis: {
        VNParenthesis *pGroup = static_cast<VNParenthesis *>(pNode);
        if (pGroup->GetBracket() == VNParenthesis::bracketScript)
        {
            ThrowException(L"内部エラー：未定義コードを解釈できません");
            return nullptr;
        }
        if (pGroup->GetBracket() == VNParenthesis::bracketSquare)
            return EvaluateArrayLiteral(pGroup);
        if (pGroup->GetBracket() == VNParenthesis::bracketCurly)
            return EvaluateHashLiteral(pGroup);
        // The group gets a stream of its own and starts at level 0, so its brackets shield the
        // content from the level outside. Only the cast below reads further in the outer stream.
        VNCodeStream inner(pGroup);
        VNObject *pValue = Evaluate(inner, 0);
        if (HasException())
            return pValue;
        // Evaluate stops without an error at a ";", so nodes left over in the group have to be
        // detected here.
        if (!inner.AtEnd())
        {
            ThrowException(L"数式の書式エラー：項間に演算子がありません");
            return pValue;
        }
        // Whether the group is a cast is decided by its value and not by its form. For "(short) 5"
        // the group gives a class, and 5 is then read at level 15 and cast. A class in round
        // brackets therefore needs an operand after it; without one the evaluation raises.
        VNClass *pClass = AsClass(pValue);
        if (pClass == nullptr)
            return pValue;
        // A class in parentheses casts the operand that follows.  A C++
        // exception out of a host function (the operand's or the cast's)
        // finds the operand and the class given back on its way to the host.
        VNObject *pOperand = nullptr;
        VNObject *pCast = nullptr;
        try
        {
            pOperand = Evaluate(stream, 15);
            if (HasException())
            {
                ReleaseObject(pOperand);
                ReleaseObject(pValue);
                return nullptr;
            }
            // A missing operand has no class name to report.
            pCast = pOperand != nullptr ? pClass->CastValue(this, pOperand, 1) : nullptr;
        }
        catch (...)
        {
            ReleaseObject(pOperand);
            ReleaseObject(pValue);
            throw;
        }
        if (pCast == nullptr && !HasException())
        {
            // The message needs the operand's class name, so the operand is released after this
            // block.
            KSystem::KString strMessage(pOperand != nullptr ? pOperand->GetScriptClassName() : L"");
            strMessage.AppendText(L" から ");
            strMessage.AppendText(pClass->GetName().GetBuffer());
            strMessage.AppendText(L" へキャストできません");
            ThrowException(strMessage.GetTerminatedText());
        }
        ReleaseObject(pOperand);
        ReleaseObject(pValue);
        return pCast;
    }
    case VNCode::kindSymbol: {
        const KSystem::KString &strName = static_cast<VNCodeSymbol *>(pNode)->GetName();
        const wchar_t *pwszName = strName.GetBuffer();
        if (pwszName == nullptr)
            pwszName = L"";
        // A value handed over by ParseTypeName for this same node comes first and saves a second
        // look-up. After it variables win over classes, and both win over null, true, false and
        // undefined, which are ordinary symbols and not keywords. A variable named "null" would
        // thus hide the null value.
        VNObject *pValue = TakeHandedValue(pNode);
        if (pValue == nullptr)
            pValue = LookupSymbol(pwszName);
        if (pValue != nullptr || HasException())
            return pValue;
        VNClass *pClass =
            m_pMachine != nullptr ? m_pMachine->FindClassNamedBy(static_cast<VNCodeSymbol *>(pNode)) : nullptr;
        // A "<" behind the name may open type arguments. ParseTypeArguments puts the stream back
        // in front of the "<" when they cannot be read, so "<" can still be read as the
        // comparison.
        if (pClass != nullptr)
            pClass = ParseTypeArguments(stream, pClass);
        if (pClass != nullptr)
            return pClass->AddRef();
        if (strName.Compare(L"null") == 0)
            return NewNullValue();
        if (strName.Compare(L"true") == 0)
            return NewBoolean(true);
        if (strName.Compare(L"false") == 0)
            return NewBoolean(false);
        // Distinct from null: undefined is an empty reference, null an empty pointer.
        if (strName.Compare(L"undefined") == 0)
            return NewReference(nullptr);
        KSystem::KString strMessage(L"未定義シンボル '");
        strMessage.AppendText(pwszName);
        strMessage.AppendText(L"'");
        ThrowException(strMessage.GetTerminatedText());
        return nullptr;
    }
    default:
        ThrowException(L"内部エラー：未定義コードを解釈できません");
        return nullptr;
    }
}

VNObject *VNContext::EvaluateSuper(VNCodeStream &stream)
{
    if (m_pCurrentThis == nullptr)
    {
        ThrowException(L"this は存在しません");
        return nullptr;
    }
    // The base comes from m_pCurrentClass and not from the class of the object. With B derived
    // from A and C from B, super means A while m_pCurrentClass is B, even if this is a C. Going by
    // the object's class would give B again.
    VNClass *pBase = m_pCurrentClass != nullptr ? m_pCurrentClass->GetBaseClass() : nullptr;
    if (pBase == nullptr)
    {
        ThrowException(L"super は存在しません");
        return nullptr;
    }
    VNCode *pNext = stream.Peek();
    if (IsBracket(pNext, VNParenthesis::bracketRound))
    {
        // "super(...)" runs the base constructor on the present object and makes no new one, which
        // is why m_pCurrentThis is passed as the receiver. The group is taken once the constructor
        // is known to exist.
        VNFunctionObject *pConstructor = KSystem::TypedCast<VNFunctionObject>(pBase->GetConstructor());
        if (pConstructor == nullptr)
        {
            ThrowException(L"super クラスにコンストラクタは存在しません");
            return nullptr;
        }
        stream.Take();
        VNObject *pArguments = NewArray(VNArray::noLimit, nullptr);
        VNObject *pResult = nullptr;
        try
        {
            EvaluateArguments(pArguments, static_cast<VNParenthesis *>(pNext));
            if (!HasException())
                pResult = CallFunctionWithArray(pConstructor, m_pCurrentThis, pArguments, 0, nullptr);
        }
        catch (...)
        {
            // A C++ exception out of a host function (an argument's or the
            // constructor's) takes the argument array with it.
            ReleaseObject(pArguments);
            throw;
        }
        ReleaseObject(pArguments);
        return pResult;
    }
    VNCodeSymbol *pName = KSystem::TypedCast<VNCodeSymbol>(stream.Peek(1));
    if (IsOperatorNode(pNext, opDot) && pName != nullptr)
    {
        stream.Take();
        stream.Take();
        const wchar_t *pwszName = pName->GetName().GetBuffer();
        // The base class's own member is tried first, with the class as receiver. Then comes a
        // method, which runs on the present object. Both searches start at pBase, so an override
        // in the current class is passed by.
        VNObject *pMember = pBase->GetMember(this, pwszName);
        VNObject *pReceiver = pBase;
        if (pMember == nullptr)
        {
            pMember = pBase->FindMethod(pwszName);
            if (pMember == nullptr)
            {
                ThrowException(Joined(pwszName, L" メンバが見つかりません").GetTerminatedText());
                return nullptr;
            }
            pReceiver = m_pCurrentThis;
        }
        // The new receiver is counted and stored before the old one is released. If both are the
        // same object its count cannot drop to zero in between, and a destructor run by the
        // release finds the new receiver in place.
        VNObject *pOld = m_pPendingReceiver;
        m_pPendingReceiver = pReceiver->AddRef();
        ReleaseObject(pOld);
        return pMember;
    }
    ThrowException(L"super メンバが指定されていません");
    return nullptr;
}

VNObject *VNContext::AccessMember(VNObject *pValue, const wchar_t *pwszName, bool bStatic)
{
    // Takes over the count of pValue. It usually moves into m_pPendingReceiver, where a call that
    // follows directly picks it up as its this. With "::" on something that is not a class there
    // is no receiver, and pHeld keeps the value alive until the end of the method.
    ReleaseObject(TakePendingReceiver());
    VNClass *pClass = nullptr;
    VNObject *pHeld = nullptr;
    if (bStatic)
    {
        pClass = AsClass(pValue);
        if (pClass != nullptr)
            m_pPendingReceiver = pValue;
        else
            pHeld = pValue;
    }
    else
    {
        m_pPendingReceiver = pValue;
        pClass = pValue->GetDereferencedClass();
    }
    // Methods of the class are searched before the value's members, so a method hides a member of
    // the same name. For "::" the class is the value itself, for "." it is the class of the object
    // behind the value.
    VNObject *pMember = pClass != nullptr ? pClass->FindMethod(pwszName) : nullptr;
    if (pMember == nullptr)
    {
        try
        {
            pMember = pValue->GetMember(this, pwszName);
        }
        catch (...)
        {
            // A host object's member read threw a C++ exception: no call
            // follows to take the receiver, so it goes now (unless the
            // read's own evaluation already let it go), as the held value
            // does.
            if (m_pPendingReceiver == pValue)
                ReleaseObject(TakePendingReceiver());
            ReleaseObject(pHeld);
            throw;
        }
    }
    // The access check runs when the member carries an access attribute. A miss raises a plain
    // exception if there is an object behind the value, and a NullPointerException if there is
    // none, so that scripts can tell the two apart.
    if (pMember != nullptr)
    {
        if ((pMember->GetAttributes() & VNObject::attrAccessMask) != 0)
            CheckMemberAccess(pValue, pMember, pwszName);
    }
    else if (pValue->Dereference() != nullptr)
        ThrowException(Joined(pwszName, L" メンバが見つかりません").GetTerminatedText());
    else
        ThrowException(Joined(L"null ポインタに対して ", pwszName, L" メンバを参照しています").GetTerminatedText(),
                       L"NullPointerException");
    ReleaseObject(pHeld);
    return pMember;
}

VNObject *VNContext::CallValue(VNObject *pValue, VNParenthesis *pGroup)
{
    VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr)
    {
        ThrowException(L"null を関数として呼び出そうとしています");
        return pValue;
    }
    // The function is counted before the value that led to it is released, since a variable or a
    // temporary may be its last holder.
    pTarget->AddRef();
    ReleaseObject(pValue);
    VNFunctionObject *pFunction =
        pTarget->GetTypeId() == VNObject::typeFunction ? KSystem::TypedCast<VNFunctionObject>(pTarget) : nullptr;
    VNClass *pClass = AsClass(pTarget);
    if (pFunction == nullptr && pClass == nullptr)
    {
        ThrowException(L"関数ではないオブジェクトの関数の呼び出しです");
        ReleaseObject(pTarget);
        return nullptr;
    }
    // The receiver has to be taken now: evaluating the first argument goes through Evaluate, which
    // drops a pending receiver. A class that is called has no use for one.
    VNObject *pReceiver = pFunction != nullptr ? TakePendingReceiver() : nullptr;
    // With commas between them, n arguments take at least 2n - 1 nodes. A group with fewer than 2
    // * fixedCallArguments children therefore cannot hold more than fixedCallArguments values: for
    // a limit of 4, at most 7 children, which is 4 arguments and 3 commas. This bound replaces an
    // index check in CallWithArgumentList.
    if (pFunction != nullptr && pGroup->GetChildCount() < 2 * fixedCallArguments)
        return CallWithArgumentList(pFunction, pReceiver, pTarget, pGroup);
    VNObject *pArguments = NewArray(VNArray::noLimit, nullptr);
    VNObject *pResult = nullptr;
    // A C++ exception out of a host function (an argument's, the one called
    // or a host class's constructor) finds what is held here given back on
    // its way to the host.
    try
    {
        EvaluateArguments(pArguments, pGroup);
        if (!HasException())
        {
            if (pFunction != nullptr)
                pResult = CallFunctionWithArray(pFunction, pReceiver, pArguments, 1, nullptr);
            else
            {
                // The last argument may have ended in a member read and left a receiver behind,
                // which must not reach the calls the constructor makes.
                ReleaseObject(TakePendingReceiver());
                pResult = pClass->Construct(this, pArguments);
            }
        }
    }
    catch (...)
    {
        ReleaseObject(pReceiver);
        ReleaseObject(pArguments);
        ReleaseObject(pTarget);
        throw;
    }
    ReleaseObject(pReceiver);
    ReleaseObject(pArguments);
    ReleaseObject(pTarget);
    return pResult;
}

VNObject *VNContext::CallWithArgumentList(VNFunctionObject *pFunction, VNObject *pReceiver, VNObject *pTarget,
                                          VNParenthesis *pGroup)
{
    // The values go to a list on the stack rather than into an argument
    // array.  Each carries the count the array would hold and the one its
    // element read would add, so that the callee sees the counts it sees
    // through CallFunctionWithArray (a parameter copies a number whose
    // count says someone else holds it), and they are let go in the
    // array's order: the read counts first, the receiver, then the values
    // from the last to the first.  A C++ exception out of a host function
    // (an argument's or the one called) lets them go in the same order on
    // its way to the host.
    VNObject *apValues[fixedCallArguments];
    // Counts the values in apValues that this method still owns. It goes up as soon as a value is
    // stored, so the clean-up on both ways out releases exactly those, and a null value among them
    // is noted in bMissing.
    uint32_t nCount = 0;
    VNObject *pArguments = nullptr;
    VNObject *pResult = nullptr;
    try
    {
        bool bMissing = false;
        VNCodeStream stream(pGroup);
        while (!stream.AtEnd() && !HasException())
        {
            SetCurrentPlace(pGroup, pGroup->GetPosition());
            // Level 1 makes the evaluation stop at the comma, which here separates arguments and
            // is not the comma operator.
            VNObject *pValue = Evaluate(stream, 1);
            apValues[nCount++] = pValue;
            bMissing = bMissing || pValue == nullptr;
            if (HasException() || stream.TakeOperator(opComma) == nullptr)
                break;
        }
        // A value was read but neither a comma nor the end followed, for instance a ";" inside the
        // brackets.
        if (!HasException() && !stream.AtEnd())
            ThrowException(L"引数の書式が不正です");
        if (!HasException() && bMissing)
        {
            // A missing value reads from an array as a reference to its
            // element, which only the array itself can give.
            pArguments = NewArray(VNArray::noLimit, nullptr);
            for (uint32_t i = 0; i < nCount; i++)
                ReleaseObject(pArguments->SetElementAt(this, i, apValues[i]));
            // The array owns the values from here on, so the clean-up below must not release them
            // a second time.
            nCount = 0;
            pResult = CallFunctionWithArray(pFunction, pReceiver, pArguments, 1, nullptr);
            ReleaseObject(pReceiver);
            ReleaseObject(pArguments);
            ReleaseObject(pTarget);
            return pResult;
        }
        if (!HasException())
        {
            for (uint32_t i = 0; i < nCount; i++)
                apValues[i]->AddRef();
            try
            {
                pResult = CallFunction(pFunction, pReceiver, apValues, nCount, 1, nullptr);
            }
            catch (...)
            {
                for (uint32_t i = 0; i < nCount; i++)
                    ReleaseObject(apValues[i]);
                throw;
            }
            for (uint32_t i = 0; i < nCount; i++)
                ReleaseObject(apValues[i]);
        }
    }
    catch (...)
    {
        ReleaseObject(pReceiver);
        ReleaseObject(pArguments);
        while (nCount != 0)
            ReleaseObject(apValues[--nCount]);
        ReleaseObject(pTarget);
        throw;
    }
    ReleaseObject(pReceiver);
    while (nCount != 0)
        ReleaseObject(apValues[--nCount]);
    ReleaseObject(pTarget);
    return pResult;
}

VNObject *VNContext::AccessElement(VNObject *pValue, VNParenthesis *pGroup)
{
    // A class followed by empty brackets is an array type and not an element read. "int[]" gives
    // the array class of int, and with a second "[]" Evaluate comes back here with that class and
    // gets the array class of it.
    VNClass *pClass = AsClass(pValue);
    if (pClass != nullptr && pGroup->GetChildCount() == 0)
    {
        VNClass *pArray = m_pMachine != nullptr ? m_pMachine->GetArrayClass(pClass, 1) : nullptr;
        ReleaseObject(pValue);
        return pArray != nullptr ? pArray->AddRef() : nullptr;
    }
    // A C++ exception out of a host function (the index's, or a host
    // object's element or member read) finds the index and the value given
    // back on its way to the host.
    VNCodeStream inner(pGroup);
    VNObject *pIndex = nullptr;
    VNObject *pMember = nullptr;
    try
    {
        pIndex = Evaluate(inner, 0);
        if (HasException())
        {
            // On the error paths the index is released here, while pValue is returned still
            // counted. Evaluate passes it up and the caller releases it.
            ReleaseObject(pIndex);
            return pValue;
        }
        if (pIndex == nullptr)
        {
            ThrowException(L"要素の参照で指標が null です");
            return pValue;
        }
        // An index that is not an integer is turned into text and read as a member name, so a["x"]
        // reads the member x. Unlike AccessMember this does not search the methods of the class
        // first, but the access check is the same.
        if (!pIndex->IsInteger())
        {
            KSystem::KString strKey;
            if (!pIndex->ToString(strKey))
            {
                ThrowException(L"要素の参照で指標型が不正です");
                ReleaseObject(pIndex);
                return pValue;
            }
            const wchar_t *pwszKey = strKey.GetTerminatedText();
            if (pwszKey == nullptr)
                pwszKey = L"";
            pMember = pValue->GetMember(this, pwszKey);
            if (pMember != nullptr && (pMember->GetAttributes() & VNObject::attrAccessMask) != 0)
                CheckMemberAccess(pValue, pMember, pwszKey);
        }
        else
        {
            int64_t nSigned = 0;
            pIndex->AsInteger(nSigned);
            // The unsigned cast lets one comparison refuse negative indexes as well: -1 becomes
            // 18446744073709551615, far above 0x7FFFFFFF. It also makes the narrowing to 32 bits
            // in the read below exact.
            uint64_t nIndex = (uint64_t)nSigned;
            // The limit, not the count: a typed array reads its defaults up to its
            // length, and a write past the stored elements grows the array.
            if (nIndex > 0x7FFFFFFF || nIndex > pValue->GetElementLimit())
            {
                ThrowException(c_wszIndexOutOfRange);
                ReleaseObject(pIndex);
                return pValue;
            }
            pMember = pValue->GetElementAt(this, (uint32_t)nIndex);
        }
    }
    catch (...)
    {
        ReleaseObject(pIndex);
        ReleaseObject(pValue);
        throw;
    }
    ReleaseObject(pIndex);
    ReleaseObject(pValue);
    return pMember;
}

// Operators ------------------------------------------------------------------------

VNObject *VNContext::ApplyUnaryOperator(VNObject *pOperand, int32_t nOperator)
{
    // Uses up the count of pOperand on each way out, so the caller must not touch the operand
    // afterwards. The result has a count of its own. A missing operand skips the switch and is
    // reported at the end as not evaluated.
    VNObject *pResult = nullptr;
    // A host class's operator may throw a C++ exception: the operand goes
    // on its way to the host, as it goes below.
    try
    {
        if (pOperand != nullptr)
        {
            // Const matters for the two operators that change their operand; the others make a new
            // value and ignore it.
            bool bConst = (pOperand->GetAttributes() & VNObject::attrConstant) != 0;
            switch (nOperator)
            {
            case opPlus:
                pResult = pOperand->OperatorPlus(this);
                break;
            case opMinus:
                pResult = pOperand->OperatorNegate(this);
                break;
            case opBitNot:
                pResult = pOperand->OperatorBitNot(this);
                break;
            case opIncrement:
                if (bConst)
                    ThrowException(L"const オブジェクトへのインクリメントです");
                else
                    pResult = pOperand->OperatorIncrement(this);
                break;
            case opDecrement:
                if (bConst)
                    ThrowException(L"const オブジェクトへのデクリメントです");
                else
                    pResult = pOperand->OperatorDecrement(this);
                break;
            case opNot:
                pResult = NewBoolean(!pOperand->AsBoolean());
                break;
            case opNew:
                pResult = pOperand->AddRef();
                break;
            default:
                ThrowException(
                    Joined(L"内部エラー：", VNCode::GetOperatorText(nOperator), L" は定義されない単項演算子です")
                        .GetTerminatedText());
                break;
            }
        }
    }
    catch (...)
    {
        ReleaseObject(pOperand);
        throw;
    }
    ReleaseObject(pOperand);
    // A null result without a pending exception means that the operand's type has no such
    // operator. Raising here spares the types from building that message.
    if (pResult == nullptr && !HasException())
        ThrowException(
            Joined(VNCode::GetOperatorText(nOperator), L" 単項演算子は評価されませんでした").GetTerminatedText());
    return pResult;
}

VNObject *VNContext::ApplyBinaryOperator(VNObject *pLeft, VNObject *pRight, int32_t nOperator)
{
    // A missing operand has no object to call the operator on. The two identity operators still
    // work, with a missing value counting as null: against the null object bSame is true, so
    // opSame gives true and opNotSame false. The other operators raise.
    if (pLeft == nullptr || pRight == nullptr)
    {
        VNObject *pResult = nullptr;
        VNObject *pOther = pLeft != nullptr ? pLeft : pRight;
        bool bSame = pOther == nullptr || pOther->Dereference() == nullptr;
        if (nOperator == opSame || nOperator == opNotSame)
            pResult = NewBoolean(bSame == (nOperator == opSame));
        else
            ThrowException(Joined(L"null への演算子 ", VNCode::GetOperatorText(nOperator), L" は定義されていません")
                               .GetTerminatedText());
        ReleaseObject(pLeft);
        ReleaseObject(pRight);
        return pResult;
    }
    // Taken from the left operand, since that is the side an assignment changes.
    bool bConst = (pLeft->GetAttributes() & VNObject::attrConstant) != 0;
    VNObject *pResult = nullptr;
    typedef VNObject *(VNObject::*Binary)(VNContext *, VNObject *);
    // The assignment cases just pick their method here. The call is made after the switch, so the
    // const check stands in one place for the whole family.
    Binary pfnAssign = nullptr;
    // A host class's operator may throw a C++ exception: both operands go
    // on its way to the host, in the order they go below.
    try
    {
        switch (nOperator)
        {
        case opPlus:
            pResult = pLeft->OperatorAdd(this, pRight);
            break;
        case opMinus:
            pResult = pLeft->OperatorSub(this, pRight);
            break;
        case opMul:
            pResult = pLeft->OperatorMul(this, pRight);
            break;
        case opDiv:
            pResult = pLeft->OperatorDiv(this, pRight);
            break;
        case opMod:
            pResult = pLeft->OperatorMod(this, pRight);
            break;
        case opBitAnd:
            pResult = pLeft->OperatorBitAnd(this, pRight);
            break;
        case opBitOr:
            pResult = pLeft->OperatorBitOr(this, pRight);
            break;
        case opBitXor:
            pResult = pLeft->OperatorBitXor(this, pRight);
            break;
        case opShiftLeft:
            pResult = pLeft->OperatorShiftLeft(this, pRight);
            break;
        // The names cross over: opShiftRight goes to the Arithmetic method, while
        // OperatorShiftRight serves opShiftRightUnsigned. The assignment forms further down follow
        // the same pattern.
        case opShiftRight:
            pResult = pLeft->OperatorShiftRightArithmetic(this, pRight);
            break;
        case opShiftRightUnsigned:
            pResult = pLeft->OperatorShiftRight(this, pRight);
            break;
        case opEqual:
            pResult = pLeft->OperatorEqual(this, pRight);
            break;
        case opNotEqual:
            pResult = pLeft->OperatorNotEqual(this, pRight);
            break;
        case opLessEqual:
            pResult = pLeft->OperatorLessEqual(this, pRight);
            break;
        case opLess:
            pResult = pLeft->OperatorLessThan(this, pRight);
            break;
        case opGreaterEqual:
            pResult = pLeft->OperatorGreaterEqual(this, pRight);
            break;
        case opGreater:
            pResult = pLeft->OperatorGreaterThan(this, pRight);
            break;
        case opSame:
        case opNotSame:
            // Compares the objects behind both values and not their contents. Two variables that
            // hold the same object are the same; two separate Integers of value 5 are not.
            pResult = NewBoolean((pLeft->Dereference() == pRight->Dereference()) == (nOperator == opSame));
            break;
        // EvaluateOperator sends "&&" and "||" to EvaluateShortCircuit when they are marked
        // special. Here both operands are already evaluated, as they are for a caller of
        // EvaluateBinaryConstant, and nothing is left to skip.
        case opAnd:
            pResult = NewBoolean(pLeft->AsBoolean() && pRight->AsBoolean());
            break;
        case opOr:
            pResult = NewBoolean(pLeft->AsBoolean() || pRight->AsBoolean());
            break;
        case opAssign:
            pfnAssign = &VNObject::OperatorMove;
            break;
        case opAddAssign:
            pfnAssign = &VNObject::OperatorMoveAdd;
            break;
        case opSubAssign:
            pfnAssign = &VNObject::OperatorMoveSub;
            break;
        case opMulAssign:
            pfnAssign = &VNObject::OperatorMoveMul;
            break;
        case opDivAssign:
            pfnAssign = &VNObject::OperatorMoveDiv;
            break;
        case opModAssign:
            pfnAssign = &VNObject::OperatorMoveMod;
            break;
        case opBitAndAssign:
            pfnAssign = &VNObject::OperatorMoveBitAnd;
            break;
        case opBitOrAssign:
            pfnAssign = &VNObject::OperatorMoveBitOr;
            break;
        case opBitXorAssign:
            pfnAssign = &VNObject::OperatorMoveBitXor;
            break;
        case opShiftRightUnsignedAssign:
            pfnAssign = &VNObject::OperatorMoveShiftRight;
            break;
        case opShiftLeftAssign:
            pfnAssign = &VNObject::OperatorMoveShiftLeft;
            break;
        case opShiftRightAssign:
            pfnAssign = &VNObject::OperatorMoveShiftRightArithmetic;
            break;
        case opScope:
        case opDot:
            ThrowException(Joined(L"内部エラー：", VNCode::GetOperatorText(nOperator), L" は定義されない二項演算子です")
                               .GetTerminatedText());
            break;
        // The result is the right operand, and the left one waits as the pending receiver. If the
        // next step calls the result, CallValue takes the left operand as its this.
        case opMemberPointer: {
            VNObject *pOld = m_pPendingReceiver;
            m_pPendingReceiver = pLeft->AddRef();
            ReleaseObject(pOld);
            pResult = pRight->AddRef();
            break;
        }
        case opInstanceOf: {
            // The right side is dereferenced, so a variable that holds a class works as well as
            // the class name. The left side is asked through its own InstanceOf, which gives null
            // for no match.
            VNClass *pClass = AsClass(pRight->Dereference());
            if (pClass != nullptr)
                pResult = NewBoolean(pLeft->InstanceOf(pClass) != nullptr);
            else
                ThrowException(L"instanceof の右辺が型指定ではありません");
            break;
        }
        case opComma:
            // The left value has been evaluated for its effects and is released below; the right
            // one is the result.
            pResult = pRight->AddRef();
            break;
        default:
            ThrowException(
                Joined(VNCode::GetOperatorText(nOperator), L" は定義されない二項演算子です").GetTerminatedText());
            break;
        }
        if (pfnAssign != nullptr)
        {
            if (bConst)
                ThrowException(L"const オブジェクトへの代入です");
            else
                pResult = (pLeft->*pfnAssign)(this, pRight);
        }
    }
    catch (...)
    {
        ReleaseObject(pLeft);
        ReleaseObject(pRight);
        throw;
    }
    // Released after the operator has run, because it reads from both. The result keeps its own
    // count, also in the cases that return an operand.
    ReleaseObject(pLeft);
    ReleaseObject(pRight);
    if (pResult == nullptr && !HasException())
        ThrowException(
            Joined(VNCode::GetOperatorText(nOperator), L" 演算子は評価されませんでした").GetTerminatedText());
    return pResult;
}

VNObject *VNContext::EvaluateUnaryConstant(VNObject *pOperand, int32_t nOperator)
{
    // ApplyUnaryOperator uses up one count, so one is added first and the caller keeps its
    // operand. This suits constants that stay in the code tree.
    if (pOperand != nullptr)
        pOperand->AddRef();
    return ApplyUnaryOperator(pOperand, nOperator);
}

VNObject *VNContext::EvaluateBinaryConstant(VNObject *pLeft, VNObject *pRight, int32_t nOperator)
{
    // Both operands get an extra count for the same reason as above. If one object is passed for
    // both sides it is counted twice, matching the two releases.
    if (pLeft != nullptr)
        pLeft->AddRef();
    if (pRight != nullptr)
        pRight->AddRef();
    return ApplyBinaryOperator(pLeft, pRight, nOperator);
}

// Skipping -------------------------------------------------------------------------

void VNContext::SkipExpression(VNCodeStream &stream, int32_t nLevel)
{
    // Moves the stream over one expression without running any of it. It has to stop at the node
    // where Evaluate would stop for the same nLevel, or the caller reads on at the wrong place.
    // Its loop therefore repeats the level tests of EvaluateOperator, and a change to those rules
    // belongs in both.
    if (!HasStackRoom())
    {
        ThrowException(c_wszTooDeep);
        return;
    }
    VNCode *pFirst = stream.Take();
    // An expression that is missing altogether is not reported here. The caller finds out when the
    // node it expects next, such as a ":", is not there.
    if (pFirst == nullptr)
        return;
    if (pFirst->GetKind() == VNCode::kindControl)
    {
        int32_t nKeyword = static_cast<VNCodeControl *>(pFirst)->GetKeyword();
        if (nKeyword == keyFunction)
        {
            // A function expression is passed over up to its body, or up to a ";" when there is
            // none. The nodes between the argument list and the body, such as a return type, are
            // taken unread. What follows the body is left to the loop below.
            stream.TakeParenthesis(VNParenthesis::bracketRound);
            for (VNCode *pNode; (pNode = stream.Take()) != nullptr;)
            {
                if (IsBracket(pNode, VNParenthesis::bracketCurly) || IsOperatorNode(pNode, VNCode::operatorSemicolon))
                    break;
            }
        }
        else if (nKeyword != keyThis && nKeyword != keySuper)
            return;
    }
    else if (pFirst->GetKind() == VNCode::kindOperator)
    {
        const VNCode::OperatorRecord *pRecord =
            VNCode::GetOperatorRecord(static_cast<VNCodeOperator *>(pFirst)->GetOperator());
        if (pRecord == nullptr || (pRecord->m_nFlags & VNCode::operatorPrefix) == 0)
            return;
        SkipExpression(stream, pRecord->m_nPrefix);
    }
    else if (IsBracket(pFirst, VNParenthesis::bracketRound))
    {
        // A group followed by an operand is a cast ("(short) 5"): the operand
        // is read as that of a prefix operator.  "++" and "--" after the
        // group are a cast's prefix operator only when an operand follows.
        VNCode *pNext = stream.Peek();
        bool bStep = IsOperatorNode(pNext, opIncrement) || IsOperatorNode(pNext, opDecrement);
        // Without evaluating the group it is not known whether it gives a class, so the next node
        // has to decide. A call such as "(f)(x)" is passed over as if it were a cast. That reaches
        // the same end, because the loop below goes on with whatever comes after.
        if (BeginsOperand(pNext) || (bStep && BeginsOperand(stream.Peek(1))))
            SkipExpression(stream, 15);
    }
    while (!HasException())
    {
        VNCode *pNode = stream.Peek();
        if (pNode == nullptr)
            return;
        if (pNode->GetKind() == VNCode::kindParenthesis)
        {
            // Round and square groups continue the value as calls and element reads and are passed
            // over whole. A curly one ends the expression and stays for the caller.
            if (static_cast<VNParenthesis *>(pNode)->GetBracket() == VNParenthesis::bracketCurly)
                return;
            stream.Take();
            continue;
        }
        if (pNode->GetKind() != VNCode::kindOperator)
            return;
        uint32_t nNodes = 1;
        int32_t nOperator = JoinShift(stream, static_cast<VNCodeOperator *>(pNode)->GetOperator(), nNodes);
        const VNCode::OperatorRecord *pRecord = VNCode::GetOperatorRecord(nOperator);
        if (pRecord == nullptr)
            return;
        // The same level test as in EvaluateOperator, so a postfix step is taken or left exactly
        // as it would be in an evaluation.
        if ((pRecord->m_nFlags & VNCode::operatorPostfix) != 0)
        {
            if (nLevel >= pRecord->m_nPostfix)
                return;
            stream.Take();
            continue;
        }
        if ((pRecord->m_nFlags & VNCode::operatorBinary) == 0 || nLevel >= pRecord->m_nBinary)
            return;
        // A shift consists of more than one node, so as many are taken as JoinShift reported. A
        // single take would leave a ">" behind, to be read as a comparison.
        for (uint32_t i = 0; i < nNodes; i++)
            stream.Take();
        // The member name is one node and no expression of its own; calls and brackets after it
        // are met again by the loop.
        if (nOperator == opScope || nOperator == opDot)
            stream.Take();
        else if (nOperator == opQuestion)
        {
            // The levels 2 and 4 are those of EvaluateConditional, so a conditional nested in a
            // skipped branch ends where it would end when evaluated.
            SkipExpression(stream, 2);
            stream.TakeOperator(opColon);
            SkipExpression(stream, 4);
        }
        else
            SkipExpression(stream,
                           pRecord->m_nBinary - ((pRecord->m_nFlags & VNCode::operatorAssignment) != 0 ? 1 : 0));
    }
}

// Lists and literals -------------------------------------------------------------------

void VNContext::EvaluateArguments(VNObject *pArray, VNParenthesis *pGroup)
{
    VNCodeStream stream(pGroup);
    uint32_t nIndex = 0;
    while (!stream.AtEnd() && !HasException())
    {
        SetCurrentPlace(pGroup, pGroup->GetPosition());
        VNObject *pValue = Evaluate(stream, 1);
        // The array takes over the count of pValue, and what SetElementAt gives back is released
        // here. A missing value is stored as well, so the arguments after it keep their positions.
        ReleaseObject(pArray->SetElementAt(this, nIndex++, pValue));
        if (HasException())
            return;
        // The comma is taken before the end is tested, so a comma behind the last argument is
        // accepted: "f(1, 2, )" passes two arguments.
        if (stream.TakeOperator(opComma) == nullptr)
            break;
    }
    if (!HasException() && !stream.AtEnd())
        ThrowException(L"引数の書式が不正です");
}

void VNContext::EvaluateArgumentStream(VNObject *pArray, VNCodeStream &stream)
{
    while (!stream.AtEnd() && !HasException())
    {
        VNObject *pValue = Evaluate(stream, 1);
        // Appends behind what the array already holds, in contrast to EvaluateArguments, which
        // starts at index 0. If the array comes in with two elements, the first value read here
        // becomes element 2.
        ReleaseObject(pArray->SetElementAt(this, pArray->GetElementCount(), pValue));
        if (HasException())
            return;
        if (stream.TakeOperator(opComma) == nullptr)
            break;
    }
    if (!HasException() && !stream.AtEnd())
        ThrowException(L"引数の書式が不正です");
}

VNObject *VNContext::EvaluateArrayLiteral(VNParenthesis *pGroup)
{
    VNObject *pArray = NewArray(VNArray::noLimit, nullptr);
    if (pArray == nullptr)
        return nullptr;
    VNCodeStream stream(pGroup);
    uint32_t nIndex = 0;
    // Tracks whether the elements share one class. The first sets pCommon, and a later one that
    // differs clears bCommon for good. For values of the classes Integer, Integer and String the
    // third clears it and the array keeps its general form.
    VNClass *pCommon = nullptr;
    bool bCommon = true;
    // A C++ exception out of a host function (an element's) takes the
    // array and the elements made so far with it.
    try
    {
        while (!stream.AtEnd() && !HasException())
        {
            VNObject *pValue = Evaluate(stream, 1);
            VNClass *pClass = pValue != nullptr ? pValue->GetClass() : nullptr;
            if (nIndex == 0)
                pCommon = pClass;
            else if (pClass != pCommon)
                bCommon = false;
            // What a variable holds becomes the element (never the variable's
            // box), a number another holder keeps as a copy of its own.
            VNObject *pElement = KeepValue(pValue);
            // The element carries its own count, so the evaluated value is released separately.
            // SetElementAt then takes over the element.
            ReleaseObject(pValue);
            ReleaseObject(pArray->SetElementAt(this, nIndex++, pElement));
            if (HasException() || stream.AtEnd())
                break;
            if (stream.TakeOperator(opComma) == nullptr)
            {
                ThrowException(L"配列要素が ',' が区切られていません");
                break;
            }
        }
    }
    catch (...)
    {
        ReleaseObject(pArray);
        throw;
    }
    // The type can be set no earlier than here, since the last element may still differ. An empty
    // literal has no class to go by and stays untyped. SetLimit gives the array its element class
    // and SetClass its own, and the two have to agree.
    if (!HasException() && nIndex != 0 && bCommon && pCommon != nullptr && m_pMachine != nullptr)
    {
        VNClass *pArrayClass = m_pMachine->GetArrayClass(pCommon, 1);
        if (pArrayClass != nullptr)
        {
            static_cast<VNArray *>(pArray)->SetLimit(VNArray::noLimit, pCommon);
            pArray->SetClass(pArrayClass);
        }
    }
    return pArray;
}

VNObject *VNContext::EvaluateHashLiteral(VNParenthesis *pGroup)
{
    VNObject *pHash = new VNDynamicObject(GetClassAt(classHashMap));
    if (pHash == nullptr)
        return nullptr;
    VNCodeStream stream(pGroup);
    // A C++ exception out of a host function (a key's or a value's) takes
    // the hash and the members made so far with it.
    try
    {
        while (!stream.AtEnd() && !HasException())
        {
            KSystem::KString strKey;
            // A bare name is the key itself and is not looked up: { a: 1 } makes the member "a"
            // even where a variable a exists. To use the variable's content the key has to be
            // written as an expression, for example (a), because then the node is not a symbol.
            VNCodeSymbol *pName = stream.TakeSymbol();
            if (pName != nullptr)
                strKey = pName->GetName();
            else
            {
                // Level 2 stops in front of the ":", as for the first branch of a conditional. The
                // value after it is read at level 1 and stops at the comma.
                VNObject *pKey = Evaluate(stream, 2);
                bool bText = false;
                try
                {
                    bText = !HasException() && pKey != nullptr && pKey->ToString(strKey);
                }
                catch (...)
                {
                    // A host object's text threw: the key goes too.
                    ReleaseObject(pKey);
                    throw;
                }
                ReleaseObject(pKey);
                if (!bText)
                {
                    ThrowException(L"連想配列キーを評価できません");
                    break;
                }
            }
            if (stream.TakeOperator(opColon) == nullptr)
            {
                ThrowException(L"連想配列キーが ':' で値と区切られていません");
                break;
            }
            VNObject *pValue = Evaluate(stream, 1);
            if (HasException())
            {
                ReleaseObject(pValue);
                break;
            }
            // An empty key text may come back as a null pointer; SetMember gets L"" instead. The
            // hash takes over pValue, so the value is not released here.
            const wchar_t *pwszKey = strKey.GetTerminatedText();
            ReleaseObject(pHash->SetMember(this, pwszKey != nullptr ? pwszKey : L"", pValue));
            if (stream.AtEnd() || HasException())
                break;
            if (stream.TakeOperator(opComma) == nullptr)
            {
                ThrowException(L"連想配列要素が ',' が区切られていません");
                break;
            }
        }
    }
    catch (...)
    {
        ReleaseObject(pHash);
        throw;
    }
    return pHash;
}

VNObject *VNContext::EvaluateNew(VNCodeStream &stream)
{
    // First the type, its square brackets and the argument list are read, then the kind of type
    // decides. A class without brackets constructs, a class with brackets makes an array, and a
    // type that is no class is treated as a constructor function with a prototype. Brackets after
    // such a function are an error.
    VNObject *pType = ParseTypeName(stream);
    if (pType == nullptr)
    {
        if (!HasException())
            ThrowException(L"new 演算子の型指定が不正です");
        return nullptr;
    }
    uint32_t nDimensions = 0;
    VNParenthesis *pFirstBracket = nullptr;
    for (VNParenthesis *pGroup; (pGroup = stream.TakeParenthesis(VNParenthesis::bracketSquare)) != nullptr;)
    {
        // Only the first pair can carry the length of the array to be made; the others just add a
        // dimension to its element type.
        if (nDimensions++ == 0)
            pFirstBracket = pGroup;
    }
    // Made even when no list follows, so Construct and the function call receive an empty array
    // and not null.
    VNObject *pArguments = NewArray(VNArray::noLimit, nullptr);
    VNObject *pResult = nullptr;
    // A C++ exception out of a host function (an argument's, the length's,
    // a constructor's or the function's that makes the object) finds the
    // object being made, the arguments and the type given back on its way to
    // the host.
    try
    {
        if (IsBracket(stream.Peek(), VNParenthesis::bracketRound))
            EvaluateArguments(pArguments, stream.TakeParenthesis(VNParenthesis::bracketRound));
        VNClass *pClass = AsClass(pType->Dereference());
        if (HasException())
        {}
        else if (pClass != nullptr && nDimensions == 0)
            pResult = pClass->Construct(this, pArguments);
        else if (pClass != nullptr)
        {
            // The element class has one dimension less than the array itself. For "new int[3][4]"
            // nDimensions is 2, so the elements are of the class int[] and nLength is 3.
            VNClass *pElementClass =
                m_pMachine != nullptr ? m_pMachine->GetArrayClass(pClass, (int)nDimensions - 1) : nullptr;
            // Stays at noLimit when the first pair is empty, as in "new int[]", which gives an
            // array without a fixed length.
            uint32_t nLength = VNArray::noLimit;
            if (pFirstBracket->GetChildCount() != 0)
            {
                VNCodeStream inner(pFirstBracket);
                VNObject *pLength = Evaluate(inner, 0);
                int64_t n = 0;
                if (!HasException() && pLength != nullptr && pLength->AsInteger(n) && n >= 0 && n <= VNArray::noLimit)
                    nLength = (uint32_t)n;
                ReleaseObject(pLength);
            }
            if (!HasException())
                pResult = NewArray(nLength, pElementClass);
        }
        else if (nDimensions != 0)
            ThrowException(L"new で配列型の指定が不正です");
        else
        {
            // Objects made by a function start as a copy of its "prototype" member. The copy is
            // deep, so setting a member in one object does not show in the next one made from the
            // same prototype. Without a prototype the object starts empty.
            VNObject *pPrototype = pType->GetMember(this, L"prototype");
            VNObject *pSource = pPrototype != nullptr ? pPrototype->Dereference() : nullptr;
            VNObject *pObject = pSource != nullptr ? pSource->CloneDeep(this) : new VNDynamicObject(nullptr);
            ReleaseObject(pPrototype);
            VNFunctionObject *pFunction = pType->GetTypeId() == VNObject::typeFunction
                                              ? KSystem::TypedCast<VNFunctionObject>(pType->Dereference())
                                              : nullptr;
            if (pFunction != nullptr && pObject != nullptr)
            {
                VNObject *pMade = nullptr;
                try
                {
                    // The function runs with the new object as its this and fills it in. The usual
                    // constructor returns nothing and pObject is kept.
                    pMade = CallFunctionWithArray(pFunction, pObject, pArguments, 0, nullptr);
                }
                catch (...)
                {
                    ReleaseObject(pObject);
                    throw;
                }
                // A value the function returns replaces the prepared object, which is then
                // released.
                if (pMade != nullptr)
                {
                    ReleaseObject(pObject);
                    pObject = pMade;
                }
            }
            pResult = pObject;
        }
    }
    catch (...)
    {
        ReleaseObject(pArguments);
        ReleaseObject(pType);
        throw;
    }
    ReleaseObject(pArguments);
    ReleaseObject(pType);
    return pResult;
}

// Type reading -------------------------------------------------------------------------

VNObject *VNContext::ParseTypeName(VNCodeStream &stream)
{
    // The cursor is kept so that a failed reading leaves no trace: the caller can read the same
    // nodes again as something else, for instance as an expression.
    uint32_t nStart = stream.GetCursor();
    VNObject *pValue = nullptr;
    VNCode *pNode = stream.Peek();
    if (pNode != nullptr && pNode->GetKind() == VNCode::kindSymbol)
    {
        stream.Take();
        const wchar_t *pwszName = static_cast<VNCodeSymbol *>(pNode)->GetName().GetBuffer();
        if (pwszName == nullptr)
            pwszName = L"";
        // A request from the statement that called, good for the first name alone. It is cleared
        // at once, because ParseTypeArguments may come back into this method for a nested type.
        const bool bHandOver = m_bHandOver;
        m_bHandOver = false;
        VNClass *pClass =
            m_pMachine != nullptr ? m_pMachine->FindClassNamedBy(static_cast<VNCodeSymbol *>(pNode)) : nullptr;
        if (pClass != nullptr)
            pClass = ParseTypeArguments(stream, pClass);
        // Classes win over variables here, the reverse of the order in EvaluatePrimary, because a
        // type is expected. A variable still serves when no class has that name, as for a function
        // used with "new" or a holder of a class.
        pValue = pClass != nullptr ? pClass->AddRef() : LookupSymbol(pwszName);
        // If the nodes turn out to be an expression, EvaluatePrimary picks the value up by its
        // node instead of looking the name up again. A look-up that left a pending receiver is not
        // handed over, since the value alone does not carry that receiver.
        if (bHandOver && pClass == nullptr && pValue != nullptr && m_pPendingReceiver == nullptr)
        {
            // The hand-over shares the count of the value read here until
            // this count would be let go: the type test or a member step
            // passes it on instead (two interlocked counts fewer a
            // statement).
            m_pHandedNode = pNode;
            m_pHandedValue = pValue;
            m_bHandedShared = true;
        }
    }
    else if (pNode != nullptr && pNode->GetKind() == VNCode::kindControl)
    {
        int32_t nKeyword = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        VNClass *pClass = nKeyword >= keyFirstPrimitive && nKeyword <= keyLastPrimitive
                              ? GetClassAt(classPrimitiveBoolean + (nKeyword - keyFirstPrimitive))
                              : nullptr;
        if (pClass != nullptr)
        {
            stream.Take();
            pValue = pClass->AddRef();
        }
    }
    // Follows member steps such as "A.B.C" one name at a time. A dot without a name behind it is
    // left in the stream and ends the type. A member that is not found makes pValue null, and then
    // the whole reading is undone below.
    while (pValue != nullptr)
    {
        VNCode *pStep = stream.Peek();
        if (!(IsOperatorNode(pStep, opDot) || IsOperatorNode(pStep, opScope)))
            break;
        VNCodeSymbol *pName = KSystem::TypedCast<VNCodeSymbol>(stream.Peek(1));
        if (pName == nullptr)
            break;
        // The member read may run script code, which may replace the
        // hand-over: it holds a count of its own from here.
        if (m_bHandedShared)
        {
            m_bHandedShared = false;
            m_pHandedValue->AddRef();
        }
        stream.Take();
        stream.Take();
        const wchar_t *pwszName = pName->GetName().GetBuffer();
        VNObject *pMember = nullptr;
        try
        {
            pMember = pValue->GetMember(this, pwszName != nullptr ? pwszName : L"");
        }
        catch (...)
        {
            // A host object's member read threw a C++ exception: the value
            // read so far goes on its way to the host (a hand-over keeps a
            // count of its own, which the statement lets go).
            ReleaseObject(pValue);
            throw;
        }
        ReleaseObject(pValue);
        pValue = pMember;
    }
    if (pValue == nullptr)
        stream.SetCursor(nStart);
    return pValue;
}

VNClass *VNContext::ParseTypeSpec(VNCodeStream &stream)
{
    uint32_t nStart = stream.GetCursor();
    // The value is dereferenced further down, so a variable that holds a class can name a type. If
    // it holds something else the cursor goes back to the start and null is returned without an
    // exception of this method's own. That lets a caller test whether a type stands here.
    VNObject *pValue = ParseTypeName(stream);
    // A hand-over that shares the value's count keeps it.
    VNObject *pCounted = m_bHandedShared ? nullptr : pValue;
    m_bHandedShared = false;
    VNClass *pClass = AsClass(pValue != nullptr ? pValue->Dereference() : nullptr);
    // Classes live as long as the machine, so the count can go at once.
    ReleaseObject(pCounted);
    if (pClass == nullptr)
    {
        stream.SetCursor(nStart);
        return nullptr;
    }
    return ParseArraySuffix(stream, pClass);
}

VNClass *VNContext::ParseArraySuffix(VNCodeStream &stream, VNClass *pClass)
{
    // Counts the bracket pairs and asks for the array class once: "int[][]" gives
    // GetArrayClass(int, 2). Without brackets the class comes back unchanged. A length between the
    // brackets raises, but the remaining pairs are still taken.
    int nDimensions = 0;
    while (IsBracket(stream.Peek(), VNParenthesis::bracketSquare))
    {
        VNParenthesis *pGroup = stream.TakeParenthesis(VNParenthesis::bracketSquare);
        if (pGroup->GetChildCount() != 0)
            ThrowException(L"配列型の記述に配列長が含まれています");
        nDimensions++;
    }
    if (nDimensions == 0 || pClass == nullptr || m_pMachine == nullptr)
        return pClass;
    return m_pMachine->GetArrayClass(pClass, nDimensions);
}

VNClass *VNContext::ParseTypeArguments(VNCodeStream &stream, VNClass *pClass)
{
    // Type arguments are looked for behind the hash map and function classes and nowhere else.
    // Behind any other class a "<" keeps its meaning as an operator.
    if (pClass == nullptr || m_pMachine == nullptr || !IsOperatorNode(stream.Peek(), opLess))
        return pClass;
    const bool bHashMap = pClass == GetClassAt(classHashMap);
    const bool bFunction = pClass == GetClassAt(classFunction);
    if (!bHashMap && !bFunction)
        return pClass;
    // Points at the "<", so every failed attempt below can return the plain class and leave the
    // "<" to the expression reader.
    uint32_t nAfterName = stream.GetCursor();
    stream.Take();
    if (bHashMap)
    {
        // The value type is read by ParseTypeSpec and may have type arguments itself. Closing
        // brackets arrive as single ">" nodes, so in a nested type such as HashMap<HashMap<int>>
        // the inner reading takes one and leaves the next for the outer.
        VNClass *pValueClass = ParseTypeSpec(stream);
        if (pValueClass != nullptr && IsOperatorNode(stream.Peek(), opGreater))
        {
            stream.Take();
            return m_pMachine->GetHashMapClass(pValueClass);
        }
        stream.SetCursor(nAfterName);
        return pClass;
    }
    // The list is read by position: return type, then the class for this, then the argument types.
    // Function<void, A, int, String> has no return class, the owner A and two arguments. Argument
    // names do not occur in a type, so each argument gets the same filler name.
    VNFunctionPrototype prototype;
    bool bRead = true;
    VNCode *pNext = stream.Peek();
    if (pNext != nullptr && pNext->GetKind() == VNCode::kindControl &&
        static_cast<VNCodeControl *>(pNext)->GetKeyword() == keyVoid)
        stream.Take();
    else
        bRead = (prototype.m_pReturnClass = ParseTypeSpec(stream)) != nullptr;
    if (bRead && IsOperatorNode(stream.Peek(), opComma))
    {
        stream.Take();
        bRead = (prototype.m_pOwnerClass = ParseTypeSpec(stream)) != nullptr;
    }
    while (bRead && IsOperatorNode(stream.Peek(), opComma))
    {
        stream.Take();
        VNClass *pArgument = ParseTypeSpec(stream);
        bRead = pArgument != nullptr;
        if (bRead)
            prototype.AddArgument(pArgument, L"a0");
    }
    if (bRead && IsOperatorNode(stream.Peek(), opGreater))
    {
        stream.Take();
        VNClass *pType = m_pMachine->GetFunctionClass(&prototype);
        if (pType != nullptr)
            return pType;
    }
    // Reached when a part was no type, the ">" was missing or no function class came back. The
    // plain class is then the answer.
    stream.SetCursor(nAfterName);
    return pClass;
}

// Makers by name -----------------------------------------------------------------------

namespace {

// The class a type text names: a class name, else the text read as a type
// ("int[]", "A.B"); null when neither gives one.
VNClass *FindClassOfTypeText(VNContext *pContext, const wchar_t *pwszType)
{
    // The plain name is tried first, which saves parsing for the common case. The script made for
    // other texts ends with this block, and the class found stays valid because classes live as
    // long as the machine.
    VNClass *pClass = pContext->FindClass(pwszType);
    if (pClass == nullptr && pwszType != nullptr)
    {
        VNScript script;
        script.ParseDetached(pContext, pwszType, nullptr);
        VNCodeStream stream(&script);
        pClass = pContext->ParseTypeSpec(stream);
    }
    return pClass;
}

} // namespace

int VNContext::ParseDeclaredType(const wchar_t *pwszText, KSystem::KParserErrorInterface *pTracer, VNClass *&pClass)
{
    // Returns 0 on success and 1 when the text cannot be parsed or its reading raised. A result of
    // 0 does not promise a class: pClass is null for a null text, and also for a text that parses
    // but names no type, so callers test both.
    pClass = pwszText != nullptr ? FindClass(pwszText) : nullptr;
    if (pClass != nullptr || pwszText == nullptr)
        return 0;
    VNScript script;
    if (script.ParseDetached(this, pwszText, pTracer) != 0)
        return 1;
    VNCodeStream stream(&script);
    VNClass *pRead = ParseTypeSpec(stream);
    // Reported while the script that may hold its place still lives.
    bool bFailed = HasException();
    ReportPendingException(pTracer);
    // The script is a local and goes at the return. Its nodes must not remain in the context as
    // the current or exception place.
    ForgetPlacesIn(&script);
    if (bFailed)
        return 1;
    pClass = pRead;
    return 0;
}

VNObject *VNContext::NewInstanceByName(const wchar_t *pwszType)
{
    VNClass *pClass = FindClassOfTypeText(this, pwszType);
    if (pClass == nullptr)
    {
        ThrowException(Joined(pwszType, L" クラスは未定義です").GetTerminatedText());
        return nullptr;
    }
    return NewInstance(pClass);
}

VNObject *VNContext::NewStructure(const wchar_t *pwszClassName, uint64_t nCount)
{
    VNClass *pClass = FindClassOfTypeText(this, pwszClassName);
    if (pClass == nullptr)
    {
        ThrowException(Joined(pwszClassName, L" クラスは未定義です").GetTerminatedText());
        return nullptr;
    }
    // An ordinary class passes the look-up but has no memory layout to make a buffer from, so it
    // is refused with a message of its own.
    VNStructuredPointerClass *pStructure = KSystem::TypedCast<VNStructuredPointerClass>(pClass);
    if (pStructure == nullptr)
    {
        ThrowException(Joined(pwszClassName, L" は構造体ではありません").GetTerminatedText());
        return nullptr;
    }
    // The pointer returned at the end is made over this buffer. When no buffer comes back the
    // method just gives null and adds no exception to what NewArrayBuffer may have raised.
    VNArrayBuffer *pBuffer = pStructure->NewArrayBuffer(this, nCount);
    if (pBuffer == nullptr)
        return nullptr;
    return NewStructuredPointer(pStructure, pBuffer, 0, -1);
}

VNObject *VNContext::NewTypedValue(const wchar_t *pwszClassName)
{
    // Looks the name up as a class only and does not read it as a type text, so "int[]" is not
    // understood here, unlike in NewInstanceByName. The new instance is wrapped in a pointer typed
    // with its class.
    VNClass *pClass = FindClass(pwszClassName);
    if (pClass == nullptr)
    {
        ThrowException(Joined(pwszClassName, L" クラスは未定義です").GetTerminatedText());
        return nullptr;
    }
    return NewPointer(NewInstance(pClass), pClass);
}

// Entry points ------------------------------------------------------------------------

void VNContext::ForgetPlacesIn(VNParenthesis *pTree)
{
    // Has to run while the tree still exists, because the test reads its nodes. Places in other
    // trees stay untouched.
    if (m_pExceptionNode != nullptr && VNParenthesis::IsInside(static_cast<VNCode *>(m_pExceptionNode), pTree))
        m_pExceptionNode = nullptr;
    if (m_pCurrentNode != nullptr && VNParenthesis::IsInside(static_cast<VNCode *>(m_pCurrentNode), pTree))
        m_pCurrentNode = nullptr;
    // A node of a new tree may later take the address of a deleted one.
    if (m_pListenerNode != nullptr && VNParenthesis::IsInside(m_pListenerNode, pTree))
    {
        m_pListenerNode = nullptr;
        m_pListenerScript = nullptr;
    }
}

VNObject *VNContext::ParseAndEvaluate(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors, bool bParseHere)
{
    VNScript *pScript = new VNScript();
    if (pScript == nullptr)
        return nullptr;
    uint32_t nErrors = 0;
    // Both ways give the number of errors. ParseText reports to a counter wrapped round pErrors,
    // ParseDetached returns its count itself.
    if (bParseHere)
    {
        VNErrorCounter counter(pErrors);
        pScript->ParseText(this, pwszText, &counter);
        nErrors = counter.GetErrorCount();
    }
    else
        nErrors = pScript->ParseDetached(this, pwszText, pErrors);
    // A text with errors is not run at all. The caller gets null and learns the reason from
    // pErrors, since no script exception is raised here.
    if (nErrors != 0)
    {
        delete pScript;
        return nullptr;
    }
    VNCodeStream stream(pScript);
    VNObject *pResult = nullptr;
    try
    {
        // An empty text gives null without an exception, whereas Evaluate would raise on finding
        // no node.
        if (!stream.AtEnd())
            pResult = Evaluate(stream, 0);
    }
    catch (...)
    {
        // A C++ exception out of a host function: the text goes, and no
        // place of it stays, before the exception goes on to the host.
        ForgetPlacesIn(pScript);
        delete pScript;
        throw;
    }
    // Reported before the script can be deleted below, as the exception's place may lie in it.
    // Without pErrors the exception stays pending for the caller.
    if (pErrors != nullptr)
        ReportPendingException(pErrors);
    // A result that can own a script keeps this one, so that what the text
    // made stays valid as long as the result; one that already owns a script
    // keeps it, since code of that script may still be in use.
    VNGenericObject *pOwner = KSystem::TypedCast<VNGenericObject>(pResult);
    if (pOwner != nullptr && static_cast<VNScriptOwner *>(pOwner)->GetScript() == nullptr)
    {
        // From here the result owns the script, so this branch must not delete it.
        static_cast<VNScriptOwner *>(pOwner)->SetScript(pScript);
        // The result deletes the script when it goes, unknown to this
        // context: the current place must not stay in it.
        if (m_pCurrentNode != nullptr && VNParenthesis::IsInside(static_cast<VNCode *>(m_pCurrentNode), pScript))
            m_pCurrentNode = nullptr;
        if (m_pListenerNode != nullptr && VNParenthesis::IsInside(m_pListenerNode, pScript))
        {
            m_pListenerNode = nullptr;
            m_pListenerScript = nullptr;
        }
    }
    else
    {
        ForgetPlacesIn(pScript);
        delete pScript;
    }
    return pResult;
}

VNObject *VNContext::EvaluateText(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors)
{
    return ParseAndEvaluate(pwszText, pErrors, false);
}

VNObject *VNContext::EvaluateParsedHere(const wchar_t *pwszText, KSystem::KParserErrorInterface *pErrors)
{
    return ParseAndEvaluate(pwszText, pErrors, true);
}

template <class Fn> VNObject *VNContext::EvaluateInOwnFrame(VNObject *pThis, Fn evaluate)
{
    // The frame takes over one count of the machine and one of pThis, and gives them back when it
    // is popped. They are added here so that the caller's own counts stay untouched.
    if (m_pMachine != nullptr)
        m_pMachine->AddRef();
    if (pThis != nullptr)
        pThis->AddRef();
    // Both marks are taken before the push. If a C++ exception cuts the evaluation short, frames
    // of inner calls may still be open, and PopPushesSince goes back to exactly this state. On the
    // normal way the inner calls have popped theirs and a single PopFrame is enough.
    const uint32_t nEntryFrames = m_nFrameCount;
    const uint32_t nEntryRefused = GetTopRefusals();
    PushFrame(pThis, m_pMachine, 0, true, nullptr);
    VNObject *pResult = nullptr;
    try
    {
        pResult = evaluate();
    }
    catch (...)
    {
        // A C++ exception out of a host function takes the frame with it.
        PopPushesSince(nEntryFrames, nEntryRefused);
        throw;
    }
    PopFrame();
    return pResult;
}

VNObject *VNContext::EvaluateExpression(VNCodeStream &stream, VNObject *pThis)
{
    // Reads one expression at level 0 and leaves the nodes behind it in the caller's stream.
    return EvaluateInOwnFrame(pThis, [&] { return Evaluate(stream, 0); });
}

VNObject *VNContext::EvaluateSource(const wchar_t *pwszText, VNObject *pThis, KSystem::KParserErrorInterface *pErrors)
{
    // Parsing happens inside the new frame too, and so does the report of an exception to pErrors.
    return EvaluateInOwnFrame(pThis, [&] { return ParseAndEvaluate(pwszText, pErrors, false); });
}

// Expression scripts ------------------------------------------------------------------

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNExpressionScript, Velnor::VNScript)

VNExpressionScript::VNExpressionScript() : m_pResult(nullptr) {}

VNExpressionScript::~VNExpressionScript()
{
    // The context that made the result is long gone, so the count is released without one.
    VNContext::PlainRelease(m_pResult);
}

int VNExpressionScript::Evaluate(VNVirtualMachine *pMachine, const wchar_t *pwszText,
                                 KSystem::KParserErrorInterface *pErrors)
{
    // The context serves this one call. The script parsed is this object itself, so the code that
    // the result may refer to lives as long as the object.
    VNContext context(pMachine, nullptr);
    if (ParseDetached(&context, pwszText, pErrors) != 0)
        return 1;
    // The temporary context goes with this call, so no place may point into
    // it; positions lead into this script, which stays.
    if (pMachine != nullptr)
        pMachine->AddRef();
    context.PushFrame(nullptr, pMachine, 0, true, nullptr);
    VNCodeStream stream(this);
    // An empty text counts as success with a null result.
    VNObject *pResult = stream.AtEnd() ? nullptr : context.Evaluate(stream, 0);
    // The earlier result is let go after the new evaluation, so repeated calls on one object keep
    // just the latest. It is replaced even when the evaluation raised.
    VNContext::PlainRelease(m_pResult);
    m_pResult = pResult;
    context.PopFrame();
    int nResult = 0;
    if (context.HasException())
    {
        // The report needs the context, which still exists here, and the nodes of this script. The
        // return value 1 covers both a text that did not parse and one that raised while running.
        context.ReportPendingException(pErrors);
        nResult = 1;
    }
    return nResult;
}

} // namespace Velnor
