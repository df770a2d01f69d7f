// The expression compiler's front: operator-precedence parsing of the code
// nodes, primaries (number literals, local variables, parenthesised
// expressions) and the number operators computed in registers.  Every form
// not handled here leaves the function interpreted (no message).
#include "velnor/compiler/vn_compiler.h"
#include "velnor/vn_keywords.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

using namespace Keywords;

namespace {

const uint8_t kOpSignExtend32 = 0xAB;

// The operands of a number operation that are elements of typed memory.
enum : uint32_t
{
    // These are bits, not indexes, so one nElements value can carry both sides: 3 means that the
    // left and the right are both elements of typed memory.
    elementLeft = 1,
    elementRight = 2,
};

// The numbers are the operator codes stored in the code nodes, and their order carries meaning.
// The range from opAssign to opAssignLast marks assignments, BaseOperator subtracts to find the
// operation behind one, and the tables kCompare and kInteger and the sum 0xB0 + nOperator are
// indexed by them. Changing a value here means changing those places too.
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
    opMemberStatic = 37,
    opMember = 38,
    opConditional = 42,
    opColon = 43,
    opNew = 41,
    opAssign = 25,
    opAssignLast = 36,
};

// The binary precedence of an operator code from the vocabulary's operator
// records (-1: not binary); the operators the evaluator handles itself
// (&&, ||, ::, ., ?) are marked 100 + precedence.  ";" ends an expression
// like the loosest operator.
int BinaryPrecedence(int32_t nOperator)
{
    // Precedence 0 is not above any minimum that CompileExpression is called with here, so a
    // semicolon ends the loop at each nesting level and stays in the stream.
    if (nOperator == VNCode::operatorSemicolon)
        return 0;
    const VNCode::OperatorRecord *pRecord = VNCode::GetOperatorRecord(nOperator);
    if (pRecord == nullptr || (pRecord->m_nFlags & VNCode::operatorBinary) == 0)
        return -1;
    // The mark can be taken off again with % 100: a special operator of precedence 5 comes back as
    // 105, compares as 5 in the loop of CompileExpression, and is still recognised as special by
    // being at least 100.
    return pRecord->m_nBinary + ((pRecord->m_nFlags & VNCode::operatorSpecial) != 0 ? 100 : 0);
}

// These operators work on integers even when an operand is real, so EmitNumberOperation converts
// both sides first. Add, subtract, multiply and divide are left out because they have a real form.
bool IsIntegerOnly(int32_t nOperator)
{
    return nOperator == opMod || nOperator == opAnd || nOperator == opOr || nOperator == opXor ||
           (nOperator >= opShr && nOperator <= opSar);
}

// The operation behind a compound assignment (+= is +).
int32_t BaseOperator(int32_t nOperator)
{
    // Code 26 gives 0 (+) and 33 gives 7 (^). From 34 on one is added to step over 8, the unary ~,
    // which has no compound form: 34 gives 9 (opShr) and 36 gives 11 (opSar). Plain = is 25 and
    // gives -1, which ApplyNumberBinary reads as "no operation, just store".
    return nOperator > opAssign ? nOperator - 26 + (nOperator >= 34 ? 1 : 0) : -1;
}

// Float and double are treated alike once they are in a register, and the same real operation
// codes serve both. The difference matters for elements of typed memory, where a float converts to
// an integer by its own rule.
bool IsReal(int nType)
{
    return nType == VNCompiler::typeFloat || nType == VNCompiler::typeDouble;
}

// The side's bit when the operand is an element of typed memory (an lvalue
// that is no variable).
uint32_t ElementSide(const VNCompiler::Operand &operand, uint32_t nSide)
{
    // Both tests are needed, since a variable is an lvalue too. The bit has to be worked out
    // before the operand is loaded or replaced by a copy, which may no longer show where the value
    // came from.
    return operand.bLvalue && !operand.bVariable ? nSide : 0;
}

} // namespace

// A pointer carries a type code as well, so the code alone does not tell a number; without the
// bPointer test an address would go into number arithmetic. A truth value counts as a number here,
// and callers that must tell it apart compare pClass with the primitive boolean class.
bool VNCompiler::IsNumberOperand(const Operand &operand)
{
    return operand.nType >= typeInt8 && !operand.bPointer;
}

// The table is indexed by the type code, so nType must be one of the nine number codes. The signed
// and unsigned forms of 8 and 32 bits share a class, while the 16-bit ones have Short and Char.
void VNCompiler::SetNumberType(Operand &operand, int nType)
{
    static const int kClasses[] = {
        VNContext::classByte, VNContext::classByte, VNContext::classShort, VNContext::classChar,   VNContext::classInt,
        VNContext::classInt,  VNContext::classLong, VNContext::classFloat, VNContext::classDouble,
    };
    operand.nType = nType;
    // This overwrites the boolean class as well. Code that produces a truth value therefore calls
    // SetNumberType with typeInt8 first and sets pClass to the primitive boolean afterwards; the
    // other order would lose it.
    operand.pClass = m_pContext->GetClassAt(kClasses[nType]);
}

// Afterwards the value is in operand.nRegister, whether it began as a constant, a variable or a
// memory element. On false nothing may be emitted that uses the register.
bool VNCompiler::LoadNumber(Operand &operand)
{
    if (IsConstant(operand))
        return LoadConstant(operand);
    LoadOperand(operand, true);
    return operand.bInRegister && !m_bFailed;
}

// Converts in place, so the register must belong to the operand and not be a variable's cached
// one. A float is left alone and keeps its type code; an integer becomes typeDouble.
void VNCompiler::ConvertToReal(Operand &operand)
{
    if (IsReal(operand.nType))
        return;
    m_pMaker->EmitBytes(0x93, (uint8_t)operand.nRegister, (uint8_t)operand.nRegister);
    SetNumberType(operand, typeDouble);
}

// The counterpart of ConvertToReal, also in place. The result is typed as 64 bits wide; callers
// that need the narrower reading of a Number or of a single element emit that step themselves
// right after.
void VNCompiler::ConvertToInteger(Operand &operand)
{
    if (!IsReal(operand.nType))
        return;
    m_pMaker->EmitBytes(0x92, (uint8_t)operand.nRegister, (uint8_t)operand.nRegister);
    SetNumberType(operand, typeInt64);
}

// Must follow the conversion to an integer, on the same register. For 5 the mask is all ones, so r
// stays 5 and the shifted complement is 0. For 4294967301 (2^32 + 5) the sign-extended low half is
// 5, which differs, so r is cleared and the final OR puts -2147483648 there.
void VNCompiler::EmitSingleElementInteger(int r)
{
    // r holds the element's value converted to 64 bits; a 32-bit integer
    // keeps it, anything else (NaN too) becomes -2^31.  t = (sx32 r == r)
    // as a mask keeps r or clears it; its complement shifted by 31 is then
    // -2^31 or 0.
    int t = NewTemporary();
    // The register allocation failed, and there is no return value to say so. Callers find out
    // through m_bFailed or a later step.
    if (t < 0)
        return;
    m_pMaker->EmitBytes(kOpSignExtend32, (uint8_t)t, (uint8_t)r);
    m_pMaker->EmitBytes(0xC1, (uint8_t)t, (uint8_t)r);
    m_pMaker->EmitBytes(0xA5, (uint8_t)r, (uint8_t)t);
    m_pMaker->EmitBytes(0x9D, (uint8_t)t);
    m_pMaker->EmitBytes(0x96, (uint8_t)t, (uint8_t)t, 31);
    m_pMaker->EmitBytes(0xA6, (uint8_t)r, (uint8_t)t);
    ReleaseTemporary(t);
}

// Precedence climbing: CompilePrimary yields the left operand, then the loop applies suffixes and
// the operators that bind tighter than nMinPrecedence, leaving each result in operand. An operator
// that is too loose stays in the stream for the caller's loop. In a + b * c the right side of + is
// compiled with the precedence of +, so it takes the * before the addition is emitted.
bool VNCompiler::CompileExpression(Operand &operand, VNCodeStream &stream, int nMinPrecedence)
{
    // A call takes the pending object over; one no call took goes now.
    ClearPendingObject();
    if (!CompilePrimary(operand, stream))
        return false;
    for (;;)
    {
        VNCode *pNode = stream.Peek();
        if (pNode == nullptr)
            return true;
        if (pNode->GetKind() != VNCode::kindOperator)
        {
            // Statement markers may stand between the parts of an expression that runs over
            // several lines. They are skipped here and in CompilePrimary, otherwise they would be
            // taken for a missing operator.
            if (pNode->GetKind() == VNCode::kindControl &&
                static_cast<VNCodeControl *>(pNode)->GetKeyword() == VNCode::statementMarker)
            {
                stream.Take();
                continue;
            }
            // Calls and subscripts are applied without looking at nMinPrecedence, so they bind
            // tighter than any operator: in -f(x) the call is compiled before the minus.
            if (pNode->GetKind() == VNCode::kindParenthesis)
            {
                if (!CompileBracketSuffix(operand, stream))
                    return false;
                continue;
            }
            ReportError(L"数式の書式エラー：項間に演算子がありません");
            return false;
        }
        uint32_t nNodes = 1;
        // A shift can be spread over several operator nodes. JoinShift gives the joined code and
        // the number of nodes it covers but leaves them in the stream, because the operator may
        // still turn out to belong to the caller.
        int32_t nOperator = stream.JoinShift(static_cast<VNCodeOperator *>(pNode)->GetOperator(), nNodes);
        if (nOperator == opIncrement || nOperator == opDecrement)
        {
            // The prefix operators compile their operand with 15, so a postfix step is still taken
            // inside them: -x++ steps x and negates the old value.
            if (nMinPrecedence >= 16)
                return true;
            stream.Take();
            if (!ApplyPostfix(operand, nOperator))
                return false;
            continue;
        }
        int nPrecedence = BinaryPrecedence(nOperator);
        if (nPrecedence < 0)
        {
            ReportError(L"数式の書式エラー：単項演算子の用法が不正です");
            return false;
        }
        // Equal precedence also returns, which makes the operators group to the left: in a - b - c
        // the right side of the first minus stops at the second, giving (a - b) - c.
        if (nPrecedence % 100 <= nMinPrecedence)
            return true;
        // These three must be handled before the right side is compiled, since its code has to lie
        // behind a jump. The general path below would run the right side unconditionally.
        if (nOperator == opLogicalAnd || nOperator == opLogicalOr || nOperator == opConditional)
        {
            stream.Take();
            bool bOk = nOperator == opConditional ? CompileConditional(operand, stream)
                                                  : CompileShortCircuit(operand, stream, nOperator);
            if (!bOk)
                return false;
            continue;
        }
        if (nOperator == opMemberStatic || nOperator == opMember)
        {
            stream.Take();
            if (!CompileMemberAccess(operand, stream, nOperator))
                return false;
            continue;
        }
        // The special operators with a handler have been dealt with above, so a code still marked
        // with 100 here is one the compiler has no case for.
        if (nPrecedence >= 100)
        {
            ReportOperatorError(L"内部エラー：", nOperator, L" は未定義の特殊演算子です");
            return false;
        }
        // Now that the operator is accepted, the nodes that JoinShift counted are consumed; taking
        // just one would leave the rest of a joined shift to be read as another operator.
        for (uint32_t i = 0; i < nNodes; ++i)
            stream.Take();
        Operand right(this);
        bool bAssignment = nOperator >= opAssign && nOperator <= opAssignLast;
        // One less than its own precedence makes assignment group to the right: in a = b = c the
        // right side of the first = still accepts the second, so b is stored first and then serves
        // as the value for a.
        if (!CompileExpression(right, stream, bAssignment ? nPrecedence - 1 : nPrecedence))
            return false;
        bool bFoldFailed = false;
        // Folding has three outcomes: true means operand already holds the constant result, false
        // with the flag clear means code has to be emitted, and false with the flag set means the
        // operation itself failed.
        if (FoldBinary(operand, right, nOperator, &bFoldFailed))
            continue;
        if (bFoldFailed)
            return false;
        if (!ApplyBinary(operand, right, nOperator))
            return false;
    }
}

// Takes one operand and the prefix operators before it, and leaves suffixes and binary operators
// to the loop in CompileExpression. Two kinds of failure are kept apart: Decline hands the
// function to the interpreter without a message, while ReportError is for text that is wrong as an
// expression.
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
        if (pValue == nullptr)
        {
            Decline();
            return false;
        }
        // The code node keeps the literal alive as long as the function.
        SetConstant(operand, pValue, false);
        return true;
    }
    case VNCode::kindSymbol: {
        const KSystem::KString &strName = static_cast<VNCodeSymbol *>(pNode)->GetName();
        return ResolveName(operand, stream, strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"");
    }
    case VNCode::kindParenthesis: {
        VNParenthesis *pGroup = static_cast<VNParenthesis *>(pNode);
        if (pGroup->GetBracket() != VNParenthesis::bracketRound)
        {
            // Array and object literals stay interpreted; the script's own
            // bracket cannot stand in an expression.
            if (pGroup->GetBracket() == VNParenthesis::bracketScript)
                ReportError(L"内部エラー：未定義コードを解釈できません");
            else
                Decline();
            return false;
        }
        VNCodeStream inner(pGroup);
        if (!CompileExpression(operand, inner, 0))
            return false;
        // The group has to be used up by one expression. What remains, such as a second expression
        // after a semicolon, is left to the interpreter.
        if (!inner.AtEnd())
        {
            Decline();
            return false;
        }
        // A class constant in round brackets can only be told from a value after the group has
        // been compiled, which is why the cast is recognised here and not from the syntax.
        VNClass *pCastClass = IsConstant(operand) && operand.pConstant->GetTypeId() == VNObject::typeClass
                                  ? static_cast<VNClass *>(operand.pConstant)
                                  : nullptr;
        if (pCastClass != nullptr)
        {
            // (T) x: the next unary operand converted to T.
            Operand value(this);
            // Minimum 15 gives the cast the reach of a unary operator: in (int) a + b it covers a
            // alone, while a suffix such as a[1] is applied before the conversion.
            if (!CompileExpression(value, stream, 15))
                return false;
            MoveOperand(operand, value);
            return Cast(operand, pCastClass, true);
        }
        return true;
    }
    case VNCode::kindControl: {
        int32_t nKeyword = static_cast<VNCodeControl *>(pNode)->GetKeyword();
        if (nKeyword == keyFunction)
        {
            // Function literals stay interpreted.
            Decline();
            return false;
        }
        if (nKeyword == keyThis)
        {
            // Without a this variable in the function being compiled, the name is left for the
            // interpreter to settle.
            if (m_pThis == nullptr)
            {
                Decline();
                return false;
            }
            SetVariableOperand(operand, m_pThis);
            return true;
        }
        if (nKeyword == keySuper)
            return CompileSuper(operand, stream);
        if (nKeyword < keyBoolean || nKeyword > keyDouble)
        {
            ReportError(L"数式中に不正な予約語が含まれています");
            return false;
        }
        // A primitive type: a class constant (for casts).
        VNClass *pClass = ClassOfKeyword(nKeyword);
        if (pClass == nullptr)
        {
            const wchar_t *pwszText = VNCode::GetKeywordText(nKeyword);
            // The first error wins: a new exception is thrown only if none has been reported by
            // this compiler and none is pending in the context. The two flags are set in either
            // case, so compilation still stops.
            if (!m_bReported && !m_pContext->HasException())
                m_pContext->ThrowNamedException(KSystem::KString(pwszText != nullptr ? pwszText : L""),
                                                L" は定義されていない基本型です");
            m_bReported = true;
            m_bFailed = true;
            return false;
        }
        SetConstant(operand, pClass, false);
        return true;
    }
    case VNCode::kindOperator: {
        int32_t nOperator = static_cast<VNCodeOperator *>(pNode)->GetOperator();
        if (nOperator == opIncrement || nOperator == opDecrement)
        {
            // Steps skip the folding used for the other unary operators, because they need the
            // lvalue and not its value.
            if (!CompileExpression(operand, stream, 15))
                return false;
            return ApplyUnary(operand, nOperator);
        }
        // CompileNew reads the type, the dimensions and the argument list from the stream itself.
        // What follows them, such as a member access, is applied by the caller's loop.
        if (nOperator == opNew)
            return CompileNew(operand, stream);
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
        // The operand is compiled first and the operator applied on the way back, so several
        // prefixes nest from the inside out: !-x negates x and then tests it.
        if (!CompileExpression(operand, stream, 15))
            return false;
        bool bFoldFailed = false;
        if (FoldUnary(operand, nOperator, &bFoldFailed))
            return true;
        if (bFoldFailed)
            return false;
        return ApplyUnary(operand, nOperator);
    }
    default:
        ReportError(L"内部エラー：未定義コードを解釈できません");
        return false;
    }
}

bool VNCompiler::CompileBracketSuffix(Operand &operand, VNCodeStream &stream)
{
    VNParenthesis *pGroup = static_cast<VNParenthesis *>(stream.Take());
    switch (pGroup->GetBracket())
    {
    case VNParenthesis::bracketRound:
        return CompileCall(operand, pGroup);
    case VNParenthesis::bracketSquare: {
        // Empty brackets after a class name a type, not an element. Since the result is a class
        // constant again, int[][] passes here twice and gains one dimension each time.
        if (IsConstant(operand) && operand.pConstant->GetTypeId() == VNObject::typeClass &&
            pGroup->GetChildCount() == 0)
        {
            // T[]: the array class of one more dimension.
            VNVirtualMachine *pMachine = m_pContext->GetVirtualMachine();
            VNClass *pArray =
                pMachine != nullptr ? pMachine->GetArrayClass(static_cast<VNClass *>(operand.pConstant), 1) : nullptr;
            if (CheckRaised())
                return false;
            if (pArray == nullptr)
            {
                Decline();
                return false;
            }
            ClearPendingObject();
            SetConstant(operand, pArray, false);
            return true;
        }
        VNCodeStream inner(pGroup);
        Operand index(this);
        if (!CompileExpression(index, inner, 0))
            return false;
        if (!inner.AtEnd())
        {
            Decline();
            return false;
        }
        return CompileElementAccess(operand, index, &stream);
    }
    default:
        ReportError(L"数式の書式エラー：{} 括弧が不正です");
        return false;
    }
}

// The order of the tests matters: pointers come before numbers and objects because their type code
// alone does not tell them apart, and whatever remains is an object handled by a native.
bool VNCompiler::ApplyUnary(Operand &operand, int32_t nOperator)
{
    if (m_bFailed)
        return false;
    bool bStep = nOperator == opIncrement || nOperator == opDecrement;
    // The plain operators can work on the unboxed value. A step has to change the object itself,
    // so ++ and -- keep it boxed.
    if (!bStep && IsUnboxable(operand) && !UnboxOperand(operand))
        return false;
    if (operand.bPointer)
        return ApplyPointerUnary(operand, nOperator);
    if (IsNumberOperand(operand))
    {
        if (bStep)
            return ApplyIncrement(operand, nOperator, false);
        return ApplyNumberUnary(operand, nOperator);
    }
    return ApplyObjectUnary(operand, nOperator);
}

// The result is the value from before the step, so the pointer and object forms secure it in a
// separate operand first, step the original, and then move the saved operand into place. Numbers
// do the same inside ApplyIncrement.
bool VNCompiler::ApplyPostfix(Operand &operand, int32_t nOperator)
{
    if (m_bFailed)
        return false;
    if (IsNumberOperand(operand))
        return ApplyIncrement(operand, nOperator, true);
    if (operand.bPointer)
    {
        // The copy is the variable's old address in a register of its own;
        // the variable keeps the memory's reference.
        if (!operand.bVariable || operand.pVariable == nullptr)
            return ApplyPointerUnary(operand, nOperator);
        Operand old(this);
        int r = NewTemporary();
        if (r < 0)
            return false;
        // Loaded into a fresh register before the step, since afterwards the variable gives the
        // new address.
        LoadVariableInto(operand.pVariable, r);
        old.nType = operand.nType;
        old.bPointer = true;
        old.pClass = operand.pClass;
        old.nRegister = r;
        old.bInRegister = true;
        if (!ApplyPointerUnary(operand, nOperator))
            return false;
        ReleaseOperand(operand);
        MoveOperand(operand, old);
        return true;
    }
    // An object: the old value's clone is the result, then the object
    // itself is stepped (a variable's, as a copy the variable then holds).
    LocalVariable *pVariable = operand.bVariable ? operand.pVariable : nullptr;
    if (!BoxOperand(operand))
        return false;
    Synchronise();
    SaveTemporaries();
    m_pMaker->EmitPush(operand.nRegister);
    EmitNativeAboveSaved(L"clone_object", 8);
    RestoreTemporaries();
    Operand old(this);
    int r = NewTemporary();
    if (r < 0)
        return false;
    m_pMaker->EmitMove(r, regAcc);
    old.nRegister = r;
    old.bInRegister = true;
    // The clone is a reference of its own, so the operand is marked as owning it and gives it up
    // when released. The same holds for the copy made in StepObjectVariable.
    old.nOwnedRegister = r;
    old.pClass = operand.pClass;
    if (pVariable != nullptr ? !StepObjectVariable(operand, pVariable, nOperator)
                             : !ApplyObjectUnary(operand, nOperator))
        return false;
    ReleaseOperand(operand);
    MoveOperand(operand, old);
    return true;
}

bool VNCompiler::ApplyPointerUnary(Operand &operand, int32_t nOperator)
{
    bool bIncrement = nOperator == opIncrement;
    if (bIncrement || nOperator == opDecrement)
    {
        if (!operand.bVariable || operand.pVariable == nullptr)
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
        // The variable moves by one element (out of its handle it goes
        // null); the expression is the variable.
        int32_t nSize = (int32_t)GetElementSize(operand.pClass);
        int e = NewTemporary();
        int m = e >= 0 ? NewTemporary() : -1;
        if (m < 0)
            return false;
        LoadVariableInto(operand.pVariable, e);
        // m is derived from the old address, so it has to be computed before the next line moves
        // e. GuardPointerMove then gets both the moved address and this value.
        m_pMaker->EmitAddImmediate(m, e, INT32_MIN);
        m_pMaker->EmitAddImmediate(e, e, bIncrement ? nSize : -nSize);
        GuardPointerMove(e, m);
        // The new address goes to the variable and e is given back. The operand still names the
        // variable, so the value of the prefix form is read from there.
        CacheWrite(operand.pVariable, e);
        ReleaseTemporary(e);
        return true;
    }
    if (nOperator == opLogicalNot)
    {
        // The comparison below overwrites the register, so it must not be one that holds a
        // variable's address.
        if (!MakePrivate(operand))
            return false;
        // Comparing with zero makes a null pointer true and any other address false. The owned
        // reference is released after the test, while the operand is still marked as a pointer.
        m_pMaker->EmitBytes(0xC1, (uint8_t)operand.nRegister, regZero);
        ReleaseOwnedReference(operand);
        operand.bPointer = false;
        operand.nDisplacement = 0;
        SetNumberType(operand, typeInt8);
        operand.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        return true;
    }
    ReportOperatorError(L"ポインタエラー：", nOperator, L" は定義されない単項演算子です");
    return false;
}

// Called for the prefix form through ApplyObjectUnary and for the postfix form through
// ApplyPostfix. In both cases operand ends up holding the stepped copy, which is also what the
// variable now has.
bool VNCompiler::StepObjectVariable(Operand &operand, LocalVariable *pVariable, int32_t nOperator)
{
    // The variable steps a copy of its value and then holds that copy, so
    // that whoever shares the old value (another variable that took it)
    // keeps it, as after an assignment.
    if (!BoxOperand(operand))
        return false;
    Synchronise();
    SaveTemporaries();
    m_pMaker->EmitPush(operand.nRegister);
    EmitNativeAboveSaved(L"clone_object", 8);
    RestoreTemporaries();
    Operand copy(this);
    int r = NewTemporary();
    if (r < 0)
        return false;
    m_pMaker->EmitMove(r, regAcc);
    copy.nRegister = r;
    copy.bInRegister = true;
    copy.nOwnedRegister = r;
    copy.pClass = operand.pClass;
    ReleaseOperand(operand);
    // The copy is not tied to a variable, so ApplyObjectUnary runs the native on it directly and
    // does not come back to this method.
    if (!ApplyObjectUnary(copy, nOperator))
        return false;
    Synchronise();
    StoreObjectVariable(pVariable, copy);
    MoveOperand(operand, copy);
    return !m_bFailed;
}

bool VNCompiler::ApplyObjectUnary(Operand &operand, int32_t nOperator)
{
    if ((nOperator == opIncrement || nOperator == opDecrement) && operand.bVariable && operand.pVariable != nullptr)
        return StepObjectVariable(operand, operand.pVariable, nOperator);
    const wchar_t *pwszNative = nullptr;
    switch (nOperator)
    {
    case opAdd:
        pwszNative = L"operator_plus";
        break;
    case opSub:
        pwszNative = L"operator_negate";
        break;
    case opBitNot:
        pwszNative = L"operator_bit_not";
        break;
    case opIncrement:
        pwszNative = L"operator_increment";
        break;
    case opDecrement:
        pwszNative = L"operator_decrement";
        break;
    case opLogicalNot:
        pwszNative = L"operator_logical_not";
        break;
    default:
        ReportOperatorError(L"", nOperator, L" は定義されない単項演算子です");
        return false;
    }
    // The native takes an object, so a raw value is boxed first. Then cached variables are written
    // back and live temporaries saved, because the call may use the registers they are in.
    if (!BoxOperand(operand))
        return false;
    Synchronise();
    SaveTemporaries();
    m_pMaker->EmitPush(operand.nRegister);
    EmitNativeAboveSaved(pwszNative, 8);
    RestoreTemporaries();
    // Logical not returns a plain truth value, the other natives an object. That decides three
    // things below: the check for a null result, whether the operand owns what came back, and the
    // type it gets.
    bool bTruth = nOperator == opLogicalNot;
    if (!bTruth)
        EmitNullResultCheck(nOperator, true);
    if (!TakeNativeResult(operand, nullptr, !bTruth))
        return false;
    if (bTruth)
    {
        SetNumberType(operand, typeInt8);
        operand.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    }
    EmitExceptionCheck();
    return !m_bFailed;
}

void VNCompiler::DropTruthClass(Operand &operand)
{
    // Arithmetic on a truth value gives a number (true | false is the
    // Integer -1, as interpreted), not a boolean to box as a Boolean: the
    // class of type code 0 that is not boolean.
    if (operand.pClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean))
        SetNumberType(operand, typeInt8);
}

// Works in place on the loaded register. The width and the element test are taken before
// LoadNumber, since they depend on where the value came from.
bool VNCompiler::ApplyNumberUnary(Operand &operand, int32_t nOperator)
{
    // - and ~ keep the width of a variable of codes 0 to 5, as the
    // interpreter's Integer keeps its kind: -c of the char 1 is 65535.
    const bool bBoolean = operand.pClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    // With a uint8 variable holding 1, ~ computes -2 and narrowing gives 254. Elements, computed
    // values, truth values and reals get typeInt64, so their result keeps its full width.
    const int nWidth = operand.bVariable && !bBoolean && operand.nType < typeInt64 ? operand.nType : typeInt64;
    const bool bSingleElement = operand.nType == typeFloat && ElementSide(operand, 1) != 0;
    if (!LoadNumber(operand))
        return false;
    int r = operand.nRegister;
    switch (nOperator)
    {
    case opAdd:
        break;
    case opSub:
        m_pMaker->EmitBytes(IsReal(operand.nType) ? 0x9E : 0x9C, (uint8_t)r);
        NarrowRegister(r, nWidth);
        DropTruthClass(operand);
        break;
    case opBitNot:
        ConvertToInteger(operand);
        if (bSingleElement)
            EmitSingleElementInteger(r);
        m_pMaker->EmitBytes(0x9D, (uint8_t)r);
        NarrowRegister(r, nWidth);
        DropTruthClass(operand);
        break;
    case opLogicalNot:
        // Not is a comparison with zero. The real form is needed for reals: 0.5 is not equal to 0,
        // so !0.5 is false, where a conversion to an integer first could give the opposite.
        m_pMaker->EmitBytes(IsReal(operand.nType) ? 0xC9 : 0xC1, (uint8_t)r, regZero);
        SetNumberType(operand, typeInt8);
        operand.pClass = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        break;
    default:
        ReportOperatorError(L"", nOperator, L" は定義されない単項演算子です");
        return false;
    }
    return true;
}

// An assignment stores into left and leaves it an lvalue, so its value can be read on by an outer
// expression. Any other operator replaces left with the result. The right operand is used up in
// both cases when the operation succeeds.
bool VNCompiler::ApplyNumberBinary(Operand &left, Operand &right, int32_t nOperator)
{
    if (nOperator >= opAssign && nOperator <= opAssignLast)
    {
        if ((left.nFlags & flagConst) != 0)
        {
            ReportError(L"const オブジェクトへの代入です");
            return false;
        }
        if (!left.bLvalue)
        {
            ReportError(L"左辺式ではない数値の代入です");
            return false;
        }
        // The left is known to be a number here, so a boxed right side is opened first; what is
        // still no number after that is an error.
        if (IsUnboxable(right) && !UnboxOperand(right))
            return false;
        if (!IsNumberOperand(right))
        {
            ReportError(L"数値演算の不正な右辺式です");
            return false;
        }
        int32_t nBase = BaseOperator(nOperator);
        // Both facts are taken before LoadNumber: once the right side is in a register it may no
        // longer show that it was a constant or an element of memory.
        const bool bNonZeroDivisor = IsNonZeroIntegerConstant(right);
        const uint32_t nElements = (left.bVariable ? 0u : (uint32_t)elementLeft) | ElementSide(right, elementRight);
        if (!LoadNumber(right))
            return false;
        // = converts the right to the left's kind; a compound operator
        // computes as the number operator would and converts its result.
        // A real becomes a truth value before it is written to a boolean
        // (0.5 is true, not 0).
        VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
        if (nBase < 0 && left.pClass == pBoolean && IsReal(right.nType) && !ToBoolean(right))
            return false;
        if (nBase < 0 && IsReal(left.nType))
            ConvertToReal(right);
        else if (nBase < 0)
        {
            const bool bSingleElement = right.nType == typeFloat && (nElements & elementRight) != 0;
            ConvertToInteger(right);
            if (bSingleElement)
                EmitSingleElementInteger(right.nRegister);
        }
        // A memory lvalue: the pointer stays in its register, the element
        // is read and written with its memory code.
        bool bMemory = !left.bVariable;
        int nValue = right.nRegister;
        Operand current(this);
        // A compound assignment computes with the unconverted right side and converts the result.
        // With the int i at 2, i *= 1.5 computes 3.0 and stores 3; converting 1.5 to an integer
        // beforehand would lose the fraction.
        if (nBase >= 0)
        {
            current.nType = left.nType;
            current.pClass = left.pClass;
            int e = NewTemporary();
            if (e < 0)
                return false;
            if (bMemory)
            {
                // The code position is noted before the access is emitted, so that MarkFaultOwners
                // is given the place where this load begins. The store below and IncrementMemory
                // follow the same order.
                const uint32_t nAccess = m_pMaker->GetPosition();
                m_pMaker->EmitLoad(e, GetMemoryCode(left.nType), regZp, left.nDisplacement, left.nRegister);
                MarkFaultOwners(nAccess);
            }
            else
                LoadVariableInto(left.pVariable, e);
            current.nRegister = e;
            current.bInRegister = true;
            // current is a copy in a register and no longer looks like an element, so nElements
            // carries that fact for the left side.
            if (!EmitNumberOperation(current, right, nBase, bNonZeroDivisor, nElements))
                return false;
            // As with plain =, the real result is tested for being non-zero before it is
            // converted, so a boolean gets true for a result of 0.5.
            if (left.pClass == pBoolean && IsReal(current.nType) && !ToBoolean(current))
                return false;
            if (IsReal(left.nType))
                ConvertToReal(current);
            else
                ConvertToInteger(current);
            nValue = current.nRegister;
        }
        if (bMemory)
        {
            const uint32_t nAccess = m_pMaker->GetPosition();
            m_pMaker->EmitStore(nValue, GetMemoryCode(left.nType), left.nRegister, left.nDisplacement);
            MarkFaultOwners(nAccess);
        }
        else
            WriteNumberToVariable(left.pVariable, nValue);
        // For plain = current was never filled, and releasing it has nothing to give back.
        ReleaseOperand(current);
        ReleaseOperand(right);
        return !m_bFailed;
    }
    const bool bNonZeroDivisor = IsNonZeroIntegerConstant(right);
    const uint32_t nElements = ElementSide(left, elementLeft) | ElementSide(right, elementRight);
    if (!LoadNumber(left) || !LoadNumber(right))
        return false;
    bool bOk = EmitNumberOperation(left, right, nOperator, bNonZeroDivisor, nElements);
    ReleaseOperand(right);
    return bOk;
}

// Both operands must already be in registers of their own: the result is left in left's register
// with left's type updated, and the conversions may overwrite the right's as well. The caller
// still has to release right.
bool VNCompiler::EmitNumberOperation(Operand &left, Operand &right, int32_t nOperator, bool bNonZeroDivisor,
                                     uint32_t nElements)
{
    int d = left.nRegister;
    int s = right.nRegister;
    if (nOperator >= opEqual && nOperator <= opNotIdentical)
    {
        // Indexed from opEqual, with the identity operators sharing the codes of == and !=, since
        // for plain numbers they mean the same. The real comparisons lie 8 higher: < is index 3,
        // so 0xC2 for integers and 0xCA for reals.
        static const uint8_t kCompare[] = {0xC1, 0xC0, 0xC3, 0xC2, 0xC5, 0xC4, 0xC1, 0xC0};
        bool bReal = IsReal(left.nType) || IsReal(right.nType);
        // One real side makes the comparison real, so 1 < 1.5 compares 1.0 with 1.5.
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
    // An integer dividend (not a truth value, nor an element of typed
    // memory, whose % is always of integers) and a real divisor give the
    // floating remainder; every other % takes the remainder of integers.
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (nOperator == opMod && IsReal(right.nType) && !IsReal(left.nType) && left.pClass != pBoolean &&
        (nElements & elementLeft) == 0)
        return EmitRealRemainder(left, right);
    if (IsIntegerOnly(nOperator) || (!IsReal(left.nType) && !IsReal(right.nType)))
    {
        // An element of typed memory reads its own integer (a double's all
        // 64 bits, a single's 32 or -2^31).
        const bool bRealLeft = IsReal(left.nType) && (nElements & elementLeft) == 0;
        const bool bRealRight = IsReal(right.nType) && (nElements & elementRight) == 0;
        const bool bSingleLeft = left.nType == typeFloat && (nElements & elementLeft) != 0;
        const bool bSingleRight = right.nType == typeFloat && (nElements & elementRight) != 0;
        // Past this point both types are integer codes, which keeps the index into kWidened within
        // its seven entries.
        ConvertToInteger(left);
        ConvertToInteger(right);
        if (bSingleLeft)
            EmitSingleElementInteger(d);
        if (bSingleRight)
            EmitSingleElementInteger(s);
        // A real read as an integer (by %, the bit operators and the
        // shifts): rounded, then its low 32 bits sign-extended, as a Number
        // reads itself (1e10 % 7 is 1410065408 % 7).
        if (bRealLeft)
            m_pMaker->EmitBytes(kOpSignExtend32, (uint8_t)d, (uint8_t)d);
        if (bRealRight)
            m_pMaker->EmitBytes(kOpSignExtend32, (uint8_t)s, (uint8_t)s);
        // The class of the result: the wider operand's, unsigned widths
        // rounded up to the signed type of the next width.
        if (left.nType < right.nType)
        {
            // Indexed by the right operand's code. An int8 with a uint16 gives int32, because
            // int16 could not hold the upper half of the unsigned range; a uint32 on the right
            // gives int64 for the same reason.
            static const int kWidened[] = {typeInt8, typeInt16, typeInt16, typeInt32, typeInt32, typeInt64, typeInt64};
            SetNumberType(left, kWidened[right.nType]);
        }
        DropTruthClass(left);
        switch (nOperator)
        {
        case opDiv:
        case opMod:
            // bNonZeroDivisor tells the division that the divisor is a constant known not to be
            // zero; otherwise the divisor's value is open until run time.
            EmitIntegerDivision(d, s, nOperator == opMod, bNonZeroDivisor);
            break;
        case opShr:
        case opShl:
        case opSar:
            return EmitRegisterShift(d, s, nOperator);
        default: {
            // The two zeros stand at the codes of / and %, which have their own case above. Shifts
            // are also handled there and ~ was declined earlier, so a zero is not emitted.
            static const uint8_t kInteger[] = {0xA0, 0xA1, 0xA2, 0, 0, 0xA5, 0xA6, 0xA7};
            m_pMaker->EmitBytes(kInteger[nOperator], (uint8_t)d, (uint8_t)s);
            break;
        }
        }
        return true;
    }
    ConvertToReal(left);
    ConvertToReal(right);
    // Just +, -, * and / arrive here, codes 0 to 3, giving 0xB0 to 0xB3; the others were treated
    // as integer operations.
    m_pMaker->EmitBytes((uint8_t)(0xB0 + nOperator), (uint8_t)d, (uint8_t)s);
    SetNumberType(left, typeDouble);
    return true;
}

// For example 7 % 2.5 is 2.0 here, where the integer path would round the divisor first and give
// 1. The price is a boxed call followed by a second native that turns the Number back into a raw
// double.
bool VNCompiler::EmitRealRemainder(Operand &left, Operand &right)
{
    // No machine instruction gives the floating remainder (the dividend's
    // sign, exact): the Integer's own % runs on the boxed operands, as for
    // untyped values, and its Number comes back as a double.
    if (!ApplyObjectBinary(left, right, opMod))
        return false;
    SaveTemporaries();
    m_pMaker->EmitPush(left.nRegister);
    EmitNativeAboveSaved(L"realize_real_number", 8);
    RestoreTemporaries();
    if (!TakeNativeResult(left, nullptr, false))
        return false;
    SetNumberType(left, typeDouble);
    return !m_bFailed;
}

// Brings any operand to one form: a register of its own with all bits set for true and zero for
// false, typed as the primitive boolean. The branches of &&, || and ?: rely on this form.
bool VNCompiler::ToBoolean(Operand &operand)
{
    if (m_bFailed)
        return false;
    VNClass *pBoolean = m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (operand.pConstant != nullptr && !operand.bInRegister)
    {
        // A constant is decided now.
        int r = NewTemporary();
        if (r < 0)
            return false;
        m_pMaker->EmitMove(r, operand.pConstant->AsBoolean() ? regFill : regZero);
        operand.pConstant = nullptr;
        operand.nRegister = r;
        operand.bInRegister = true;
        operand.bCache = false;
    }
    else if (operand.bPointer)
    {
        if (!MakePrivate(operand))
            return false;
        // The address is replaced by the test's result, so the reference that kept the memory is
        // released afterwards and the pointer marks are cleared.
        m_pMaker->EmitBytes(0xC0, (uint8_t)operand.nRegister, regZero);
        ReleaseOwnedReference(operand);
        operand.bPointer = false;
        operand.nDisplacement = 0;
    }
    else if (!IsNumberOperand(operand))
    {
        if (!BoxOperand(operand))
            return false;
        m_pMaker->EmitPush(operand.nRegister);
        EmitNative(L"operator_boolean");
        // Takes the pushed object off the stack again.
        m_pMaker->EmitAdjustStack(8);
        if (!TakeNativeResult(operand, nullptr, false))
            return false;
    }
    else
    {
        if (!LoadNumber(operand))
            return false;
        // A boolean is already in its final form. Other numbers are compared with zero in their
        // own kind, so that 0.5 counts as true.
        if (operand.pClass != pBoolean)
            m_pMaker->EmitBytes(IsReal(operand.nType) ? 0xC8 : 0xC0, (uint8_t)operand.nRegister, regZero);
    }
    operand.nType = typeInt8;
    operand.pClass = pBoolean;
    // The register now holds a truth value and not the variable's or element's content, so a later
    // write must not go through this operand.
    operand.bLvalue = false;
    operand.bVariable = false;
    return true;
}

// Writes changed variables back and forgets which registers hold them. It is needed wherever two
// paths part or meet: a variable cached on one path would otherwise be read from a register that
// the other path never loaded. Calls to natives use it too.
void VNCompiler::Synchronise()
{
    WriteBack(false);
    ResetCache();
}

// The left's register is also the result. If the jump is taken it already holds the answer, false
// for && or true for ||; otherwise the right side's truth value is moved over it before the paths
// meet.
bool VNCompiler::CompileShortCircuit(Operand &left, VNCodeStream &stream, int32_t nOperator)
{
    if (!ToBoolean(left))
        return false;
    // The object of a call this part left goes before the jump or join.
    ClearPendingObject();
    Synchronise();
    uint32_t nJump = nOperator == opLogicalAnd ? m_pMaker->EmitForwardJumpIfClear(left.nRegister)
                                               : m_pMaker->EmitJumpIfSet(left.nRegister, 0);
    Operand right(this);
    // The minimum makes the right side stop at a binary operator of precedence 6 or lower for &&,
    // or 5 or lower for ||. That operator is then applied to the joined result by the caller's
    // loop.
    if (!CompileExpression(right, stream, nOperator == opLogicalAnd ? 6 : 5) || !ToBoolean(right))
        return false;
    m_pMaker->EmitMove(left.nRegister, right.nRegister);
    ReleaseOperand(right);
    // The object of a call this part left goes before the jump or join.
    ClearPendingObject();
    Synchronise();
    m_pMaker->PatchForwardJump(nJump, m_pMaker->GetPosition());
    return true;
}

// Used for both sides, so that they leave their values in the same form for CompileConditional.
// Numbers return early because they have no reference to own.
bool VNCompiler::PrepareBranchValue(Operand &operand)
{
    // The value of one side of ?: in a register of its own; a pointer or an
    // object owns its reference, since the result outlives the side.
    if (IsUnboxable(operand) && !UnboxOperand(operand))
        return false;
    if (IsNumberOperand(operand))
        return LoadNumber(operand);
    if (!operand.bPointer && !BoxOperand(operand))
        return false;
    if (!MakePrivate(operand))
        return false;
    // The result is passed on as one register, so an offset kept apart from the address has to be
    // added to it here.
    if (operand.bPointer && operand.nDisplacement != 0 && !FoldPointerDisplacement(operand))
        return false;
    return TakeOwnership(operand);
}

// Both sides write their value to the register r and their reference, if there is one, to a second
// shared register. The code runs: test, jump to the else part, first side, jump to the end, second
// side, end. The condition operand is reused for the result.
bool VNCompiler::CompileConditional(Operand &condition, VNCodeStream &stream)
{
    if (!ToBoolean(condition))
        return false;
    // The object of a call this part left goes before the jump or join.
    ClearPendingObject();
    Synchronise();
    uint32_t nElse = m_pMaker->EmitForwardJumpIfClear(condition.nRegister);
    // Reserved before either side is compiled, so that both write to the same register.
    int r = NewTemporary();
    if (r < 0)
        return false;
    Operand first(this);
    if (!CompileExpression(first, stream, 2) || !PrepareBranchValue(first))
        return false;
    m_pMaker->EmitMove(r, first.nRegister);
    // The owned reference moves to a register of the result, shared by both
    // sides; no operand owns it until both are done.
    int nOwned = -1;
    bool bOwnedPointer = first.bOwnedPointer;
    if (first.nOwnedRegister >= 0)
    {
        nOwned = NewTemporary();
        if (nOwned < 0)
            return false;
        m_pMaker->EmitMove(nOwned, first.nOwnedRegister);
        if (first.nOwnedRegister != first.nRegister)
            ReleaseTemporary(first.nOwnedRegister);
        // The reference now lives in nOwned. Clearing the mark keeps ReleaseOperand(first) from
        // giving it up a second time.
        first.nOwnedRegister = -1;
    }
    // The object of a call this part left goes before the jump or join.
    ClearPendingObject();
    Synchronise();
    uint32_t nEnd = m_pMaker->EmitJump(0);
    // The else part begins here, behind the jump that the first side just took to the end.
    m_pMaker->PatchForwardJump(nElse, m_pMaker->GetPosition());
    if (stream.TakeOperator(opColon) == nullptr)
    {
        ReportError(L"数式の書式エラー：? に対応する : が見つかりません");
        return false;
    }
    Operand second(this);
    if (!CompileExpression(second, stream, 4))
        return false;
    // Unboxed before the types are compared, so that a boxed number on this side can agree with a
    // raw one on the first.
    if (IsUnboxable(second) && !UnboxOperand(second))
        return false;
    int nType = first.nType;
    VNClass *pClass = first.pClass;
    // The first side sets the kind. Pointers and objects need the same class on both sides. A real
    // first side accepts any number, so c ? 1.5 : 2 is allowed; an integer first side refuses a
    // real, so c ? 1 : 1.5 is an error.
    bool bAgree;
    if (first.bPointer)
        bAgree = second.bPointer && second.pClass == first.pClass;
    else if (!IsNumberOperand(first))
        bAgree = !second.bPointer && !IsNumberOperand(second) && second.pClass == first.pClass;
    else if (IsReal(first.nType))
        bAgree = IsNumberOperand(second);
    else
        bAgree = IsNumberOperand(second) && !IsReal(second.nType);
    if (!bAgree)
    {
        ReportError(L"? : 演算子で各項の評価型が一致しません");
        return false;
    }
    if (IsNumberOperand(first) && !IsReal(first.nType) && second.nType != first.nType)
    {
        // Different integer codes: the larger, an unsigned one becoming the
        // signed type of the next width.
        nType = second.nType > nType ? second.nType : nType;
        if (nType == typeUint8 || nType == typeUint16 || nType == typeUint32)
            ++nType;
        // The class is taken from the side whose code won. With int8 and uint8 the larger is
        // uint8, raised to int16, which neither side has, so the class stays null and
        // SetNumberType supplies it at the end.
        pClass = nType == first.nType ? first.pClass : nType == second.nType ? second.pClass : nullptr;
    }
    if (!PrepareBranchValue(second))
        return false;
    // The code for the first side has already been emitted with a real in r, so an integer second
    // side is converted on its way there: c ? 1.5 : 2 yields 2.0 from the second side.
    if (IsReal(first.nType) && !IsReal(second.nType))
        m_pMaker->EmitBytes(0x93, (uint8_t)r, (uint8_t)second.nRegister);
    else
        m_pMaker->EmitMove(r, second.nRegister);
    if (nOwned >= 0)
    {
        // A second side without a reference writes zero, since the shared register would otherwise
        // hold an undefined value on this path.
        m_pMaker->EmitMove(nOwned, second.nOwnedRegister >= 0 ? second.nOwnedRegister : (int)regZero);
        if (second.nOwnedRegister != second.nRegister)
            ReleaseTemporary(second.nOwnedRegister);
        second.nOwnedRegister = -1;
    }
    // The object of a call this part left goes before the jump or join.
    ClearPendingObject();
    Synchronise();
    m_pMaker->PatchForwardJump(nEnd, m_pMaker->GetPosition());
    // Copied out before the sides are released, which may clear them.
    bool bPointer = first.bPointer;
    uint32_t nFlags = first.nFlags;
    ReleaseOperand(first);
    ReleaseOperand(second);
    ReleaseOperand(condition);
    condition.nRegister = r;
    condition.bInRegister = true;
    condition.bCache = false;
    condition.bLvalue = false;
    condition.bVariable = false;
    condition.pVariable = nullptr;
    condition.pConstant = nullptr;
    condition.bPointer = bPointer;
    condition.nFlags = nFlags;
    condition.nDisplacement = 0;
    // From here the result operand owns the shared reference and releases it like any other.
    condition.nOwnedRegister = nOwned;
    condition.bOwnedPointer = bOwnedPointer;
    if (pClass != nullptr || !IsNumberOperand(first))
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

// Steps an integer variable, or hands an element to IncrementMemory. The checks run first, so no
// code is emitted for an operand that cannot be stepped. The result is no longer an lvalue.
bool VNCompiler::ApplyIncrement(Operand &operand, int32_t nOperator, bool bPostfix)
{
    bool bIncrement = nOperator == opIncrement;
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
    if (!operand.bVariable)
        return IncrementMemory(operand, bIncrement, bPostfix);
    LocalVariable *pVariable = operand.pVariable;
    int nOld = -1;
    if (bPostfix)
    {
        // The postfix form needs two registers, one keeping the old value and one that is stepped:
        // with i at 5, i++ gives 5 and ++i gives 6, and the variable holds 6 after either.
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

// Called after the checks in ApplyIncrement, so the operand is a writable integer element whose
// address is nRegister plus nDisplacement.
bool VNCompiler::IncrementMemory(Operand &operand, bool bIncrement, bool bPostfix)
{
    // The element is read, stepped and stored back at the same address;
    // the pointer register is kept until then.
    int p = operand.nRegister;
    uint8_t nCode = GetMemoryCode(operand.nType);
    int nOld = -1;
    if (bPostfix)
    {
        nOld = NewTemporary();
        if (nOld < 0)
            return false;
        const uint32_t nAccess = m_pMaker->GetPosition();
        m_pMaker->EmitLoad(nOld, nCode, regZp, operand.nDisplacement, p);
        MarkFaultOwners(nAccess);
    }
    int e = NewTemporary();
    if (e < 0)
        return false;
    uint32_t nAccess = m_pMaker->GetPosition();
    m_pMaker->EmitLoad(e, nCode, regZp, operand.nDisplacement, p);
    MarkFaultOwners(nAccess);
    // The store narrows the element; the expression's value is the
    // computed one, as the interpreter's reference numbers give it.
    m_pMaker->EmitBytes(bIncrement ? 0xA0 : 0xA1, (uint8_t)e, regOne);
    nAccess = m_pMaker->GetPosition();
    m_pMaker->EmitStore(e, nCode, p, operand.nDisplacement);
    MarkFaultOwners(nAccess);
    // The pointer's register is no longer needed after the store. A cached one belongs to a
    // variable and is just unlocked; a temporary is given back unless it also holds the owned
    // reference, which the operand still has to release later.
    if (operand.bCache)
        UnlockRegister(p);
    else if (p != operand.nOwnedRegister)
        ReleaseTemporary(p);
    if (bPostfix)
        ReleaseTemporary(e);
    operand.nRegister = bPostfix ? nOld : e;
    operand.bCache = false;
    operand.bLvalue = false;
    operand.nDisplacement = 0;
    operand.bPointer = false;
    return true;
}

} // namespace Velnor
