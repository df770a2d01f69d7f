// Compiling one function: the prologue with the parameter bindings, the
// statements of the body, the null result and the epilogue, and the
// statement dispatcher.
#include "velnor/compiler/vn_compiler.h"
#include "velnor/vn_keywords.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/system/vn_number.h"
#include "velnor/system/vn_structured_pointer_class.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

namespace Velnor {

using namespace Keywords;

namespace {

// Keyword indexes of the vocabulary.
const int32_t kOperatorColon = 43;
const int32_t kOperatorAssign = 25;
const int32_t kOperatorComma = 44;
const uint8_t kOpCompareNotEqual = 0xC0;
const int32_t kOperatorAssignLast = 36;
const int32_t kOperatorIncrement = 12;
const int32_t kOperatorDecrement = 13;

// How the dispatcher treats a keyword at a statement start.
enum StatementForm
{
    formDeclined,
    formInvalid,
    formCase,
    formDefault,
    formReturn,
    formDeclaration,
    formModifier,
    formExpression,
};

StatementForm FormOfKeyword(int32_t nKeyword)
{
    switch (nKeyword)
    {
    case keyExtends:
    case keyImplements:
    case keyElse:
    case keyCatch:
    case keyFinally:
        return formInvalid;
    case keyCase:
        return formCase;
    case keyDefault:
        return formDefault;
    case keyReturn:
        return formReturn;
    default:
        if (nKeyword >= keyBoolean && nKeyword <= keyDouble)
            return formDeclaration;
        if (nKeyword >= keyStatic && nKeyword <= keyPrivate)
            return formModifier;
        if (nKeyword == keyVoid || nKeyword == keyVar)
            return formDeclaration;
        if (nKeyword == keyThis || nKeyword == keySuper)
            return formExpression;
        // Definitions of classes and functions, try, throw, with,
        // synchronized and extern are never compiled; control flow comes
        // with the compiler of jumps.
        return formDeclined;
    }
}

} // namespace

void VNCompiler::FindMovesOf(VNParenthesis *pBody, const wchar_t *pwszName, bool &bAssigned, bool &bStepped)
{
    bAssigned = false;
    bStepped = false;
    KSystem::KArray<VNParenthesis *> pending;
    if (pBody != nullptr)
        pending.Add(pBody);
    while (pending.GetLength() != 0)
    {
        VNParenthesis *pGroup = pending[pending.GetLength() - 1];
        pending.RemoveAt(pending.GetLength() - 1);
        for (uint32_t i = 0; i < pGroup->GetChildCount(); ++i)
        {
            VNCode *pNode = pGroup->GetChildAt(i);
            if (pNode->GetKind() == VNCode::kindParenthesis)
            {
                pending.Add(static_cast<VNParenthesis *>(pNode));
                continue;
            }
            if (pNode->GetKind() != VNCode::kindSymbol ||
                static_cast<VNCodeSymbol *>(pNode)->GetName().Compare(pwszName) != 0)
                continue;
            VNCode *pNext = pGroup->GetChildAt(i + 1);
            if (pNext != nullptr && pNext->GetKind() == VNCode::kindOperator)
            {
                const int32_t nOperator = static_cast<VNCodeOperator *>(pNext)->GetOperator();
                bAssigned |= nOperator >= kOperatorAssign && nOperator <= kOperatorAssignLast;
                bStepped |= nOperator == kOperatorIncrement || nOperator == kOperatorDecrement;
            }
            VNCode *pBefore = i != 0 ? pGroup->GetChildAt(i - 1) : nullptr;
            if (pBefore != nullptr && pBefore->GetKind() == VNCode::kindOperator)
            {
                const int32_t nOperator = static_cast<VNCodeOperator *>(pBefore)->GetOperator();
                bStepped |= nOperator == kOperatorIncrement || nOperator == kOperatorDecrement;
            }
        }
    }
}

bool VNCompiler::CompileFunction(VNClass *pClass, VNFunctionPrototype *pFunction,
                                 KSystem::KParserErrorInterface *pErrors)
{
    if (pFunction == nullptr || pFunction->m_pfnNative != nullptr || pFunction->m_nEntryAddress != ~0ull ||
        pFunction->m_pBody == nullptr)
        return false;
    ResetFunctionState();
    m_pErrors = pErrors;
    uint32_t nEncodingErrors = m_pMaker->GetEncodingErrors();
    if (pClass != nullptr)
        pClass->AddRef();
    m_pContext->PushCallFrame(pClass, pFunction);

    EmitPrologue(pClass, pFunction);
    m_pFunction = pFunction;
    m_pSource = pFunction->m_pBody;
    m_pContext->SetCurrentPlace(m_pSource, m_nSourceLine);

    VNCodeStream body(static_cast<VNParenthesis *>(pFunction->m_pBody));
    while (!m_bFailed && !body.AtEnd())
    {
        uint32_t nBefore = body.GetCursor();
        CompileStatement(body);
        if (body.GetCursor() == nBefore && !m_bFailed)
            Decline();
    }
    m_pMaker->EmitMove(regAcc, regZero);
    EmitEpilogue(regAcc);
    m_pMaker->PatchWord(m_nFrameSizePosition, (uint32_t)-m_nFrameSize);

    ClearScopes();
    m_pThis = nullptr;
    m_pContext->PopCallFrame();
    if (pClass != nullptr)
        m_pContext->ReleaseObject(pClass);
    if (m_pMaker->GetEncodingErrors() != nEncodingErrors)
        m_bFailed = true;
    m_pFunction = nullptr;
    m_pErrors = nullptr;
    return !m_bFailed;
}

void VNCompiler::EmitPrologue(VNClass *pClass, VNFunctionPrototype *pFunction)
{
    m_pMaker->EmitPushRange(regBp, 2);
    m_pMaker->EmitMove(regBp, regSp);
    m_nFrameSizePosition = m_pMaker->EmitAdjustStack(0);
    PushScope();
    m_pThis = DefineVariable(L"this", pClass);
    if ((pFunction->m_nFlags & VNFunctionPrototype::flagConst) != 0)
        m_pThis->nFlags |= flagConst;
    BindParameter(m_pThis, regTp);
    for (uint32_t i = 0; i < pFunction->GetArgumentCount() && !m_bFailed; ++i)
    {
        const wchar_t *pwszName = pFunction->GetArgumentName(i);
        LocalVariable *pVariable = DefineVariable(pwszName != nullptr ? pwszName : L"", pFunction->GetArgumentClass(i));
        if (pVariable->bPointer)
        {
            bool bAssigned = false;
            bool bStepped = false;
            FindMovesOf(static_cast<VNParenthesis *>(pFunction->m_pBody), pwszName != nullptr ? pwszName : L"",
                        bAssigned, bStepped);
            pVariable->bStepsOnly = !bAssigned;
        }
        int t = NewTemporary();
        if (t < 0)
            break;
        m_pMaker->EmitLoad(t, 0, regBp, 24 + 8 * (int32_t)i);
        BindParameter(pVariable, t);
        ReleaseTemporary(t);
    }
    ForgetTemporaries();
    EmitExceptionCheck();
}

void VNCompiler::CompileStatement(VNCodeStream &stream)
{
    VNCodeControl *pKeyword = stream.TakeControl();
    while (pKeyword != nullptr && pKeyword->GetKeyword() == keyMarker)
        pKeyword = stream.TakeControl();
    VNCode *pFirst = pKeyword != nullptr ? pKeyword : stream.Peek();
    if (pFirst == nullptr)
        return;
    m_nSourceLine = pFirst->GetPosition();
    m_pContext->SetCurrentPlace(m_pSource, m_nSourceLine);
    m_pMaker->AddSourceMark(m_pMaker->GetPosition(), m_pSource, (uint32_t)m_nSourceLine);

    if (pKeyword != nullptr)
    {
        CompileKeywordStatement(stream, pKeyword->GetKeyword());
    }
    else if (VNClass *pType = ParseStatementType(stream))
    {
        CompileDeclaration(stream, 0, pType);
    }
    else if (m_pContext->HasException())
    {
        // "配列型の記述に配列長が含まれています" from the type reader.
        m_bReported = true;
        m_bFailed = true;
    }
    else if (stream.TakeOperator(VNCode::operatorSemicolon) == nullptr)
    {
        Operand value(this);
        if (CompileExpression(value, stream, 0))
            stream.TakeOperator(VNCode::operatorSemicolon);
        ReleaseOperand(value);
    }
    FinishStatement();
}

void VNCompiler::CompileKeywordStatement(VNCodeStream &stream, int32_t nKeyword)
{
    switch (FormOfKeyword(nKeyword))
    {
    case formInvalid:
        ReportError(L"予約語が無効です");
        break;
    case formCase:
        while (!stream.AtEnd() && stream.TakeOperator(kOperatorColon) == nullptr)
            stream.Take();
        break;
    case formDefault:
        stream.TakeOperator(kOperatorColon);
        break;
    case formReturn:
        CompileReturn(stream);
        break;
    case formDeclaration:
        CompileDeclaration(stream, 0, KeywordType(stream, nKeyword));
        break;
    case formModifier:
        CompileModifiers(stream, nKeyword);
        break;
    case formExpression: {
        // this and super start an expression statement: the keyword is its
        // first token.
        stream.SetCursor(stream.GetCursor() - 1);
        Operand value(this);
        if (CompileExpression(value, stream, 0))
            stream.TakeOperator(VNCode::operatorSemicolon);
        ReleaseOperand(value);
        break;
    }
    default:
        if (!CompileControl(stream, nKeyword))
            Decline();
        break;
    }
}

VNClass *VNCompiler::KeywordType(VNCodeStream &stream, int32_t nKeyword)
{
    VNClass *pClass = ClassOfKeyword(nKeyword);
    if (pClass == nullptr || nKeyword == keyVar)
        return pClass;
    pClass = m_pContext->ParseArraySuffix(stream, pClass);
    if (m_pContext->HasException())
    {
        // "配列型の記述に配列長が含まれています".
        m_bReported = true;
        m_bFailed = true;
    }
    return pClass;
}

VNClass *VNCompiler::ParseStatementType(VNCodeStream &stream)
{
    // A name that stands for a local variable starts an expression.
    VNCode *pFirst = stream.Peek();
    if (pFirst == nullptr || pFirst->GetKind() != VNCode::kindSymbol)
        return nullptr;
    const KSystem::KString &strName = static_cast<VNCodeSymbol *>(pFirst)->GetName();
    if (FindVariable(strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"") != nullptr)
        return nullptr;
    return m_pContext->ParseTypeSpec(stream);
}

bool VNCompiler::ClassConverts(VNClass *pValueClass, VNClass *pTarget)
{
    return pTarget == nullptr || (pValueClass != nullptr && pValueClass->IsDerivedFrom(pTarget));
}

void VNCompiler::CompileBlock(VNCodeStream &stream)
{
    while (!m_bFailed && !stream.AtEnd())
    {
        uint32_t nBefore = stream.GetCursor();
        CompileStatement(stream);
        if (stream.GetCursor() == nBefore && !m_bFailed)
            Decline();
    }
}

void VNCompiler::CompileBody(VNCodeStream &stream)
{
    VNCode *pNext = stream.Peek();
    if (pNext != nullptr && pNext->GetKind() == VNCode::kindParenthesis &&
        static_cast<VNParenthesis *>(pNext)->GetBracket() == VNParenthesis::bracketCurly)
    {
        VNCodeStream inner(static_cast<VNParenthesis *>(stream.Take()));
        CompileBlock(inner);
        return;
    }
    CompileStatement(stream);
}

void VNCompiler::CompileReturn(VNCodeStream &stream)
{
    if (stream.TakeOperator(VNCode::operatorSemicolon) != nullptr || stream.AtEnd())
    {
        Synchronise();
        m_pMaker->EmitMove(regAcc, regZero);
        EmitEpilogue(regAcc);
        return;
    }
    Operand value(this);
    if (!CompileExpression(value, stream, 0) || !ConvertForReturn(value) || !BoxOperand(value) || !TakeOwnership(value))
    {
        if (!m_bFailed)
            Decline();
        ReleaseOperand(value);
        return;
    }
    // The owned reference passes to the caller in the value register.
    int r = value.nRegister;
    if (value.nOwnedRegister != r)
    {
        m_pMaker->EmitMove(r, value.nOwnedRegister);
        ReleaseTemporary(value.nOwnedRegister);
    }
    value.nOwnedRegister = -1;
    Synchronise();
    EmitEpilogue(r);
    ReleaseOperand(value);
    stream.TakeOperator(VNCode::operatorSemicolon);
}

bool VNCompiler::ConvertForReturn(Operand &value)
{
    VNClass *pReturnClass = m_pFunction != nullptr ? m_pFunction->m_pReturnClass : nullptr;
    // A var function converts nothing; an element of typed memory (or a
    // number field of a structure) is handed back as the interpreter hands
    // it back, as a reference to the memory.
    if (pReturnClass == nullptr || pReturnClass == m_pContext->GetClassAt(VNContext::classVar))
    {
        if (value.bLvalue && !value.bVariable && IsNumberOperand(value) && value.bInRegister)
            return BoxElementReference(value);
        return true;
    }
    // A real never converts to an integer class (boolean among them) without
    // an explicit cast: the function gives the real itself, with the cast's
    // exception raised, as the interpreter refuses a body's result only
    // after it returned.
    const bool bIntegerClass = KSystem::TypedCast<VNIntegerClass>(pReturnClass) != nullptr ||
                               pReturnClass == m_pContext->GetClassAt(VNContext::classPrimitiveBoolean);
    if (bIntegerClass && IsNumberOperand(value) && value.nType >= typeFloat && !IsConstant(value))
        return RaiseReturnCast(value, pReturnClass);
    // An integer outside the range of an integer class is refused the same
    // way: the function gives the integer itself, with the cast's exception.
    VNIntegerClass *pIntegerClass = KSystem::TypedCast<VNIntegerClass>(pReturnClass);
    if (pIntegerClass != nullptr && IsNumberOperand(value) && value.nType < typeFloat && !IsConstant(value))
        return ReturnCheckedInteger(value, pIntegerClass);
    // An integer returned from a function of a Number class takes the
    // class's own conversion at run time, as interpreted: an integer of the
    // integer-form range stays in a Number's integer form (it prints without
    // a decimal point), any other becomes a double.  A Number class never
    // refuses an integer, so no exception check follows.
    if (KSystem::TypedCast<VNNumberClass>(pReturnClass) != nullptr && IsNumberOperand(value) && value.nType < typeFloat)
        return BoxOperand(value) && DynamicCastOperand(value, pReturnClass, false, true);
    // An object is converted at run time; one the class refuses is returned
    // as it is, with the cast's exception, for the same reason.  Typed
    // pointer classes convert at compile time.
    if (!IsNumberOperand(value) && !value.bPointer && !IsConstant(value) &&
        KSystem::TypedCast<VNTypedArrayPointerClass>(pReturnClass) == nullptr)
        return DynamicCastOperand(value, pReturnClass, false, true);
    return Cast(value, pReturnClass, false);
}

bool VNCompiler::RaiseReturnCast(Operand &value, VNClass *pReturnClass)
{
    // A real element stays the reference to the memory, as interpreted, and
    // the cast names the reference's class.
    const bool bElement = value.bLvalue && !value.bVariable && value.bInRegister;
    if (bElement ? !BoxElementReference(value) : !BoxOperand(value))
        return false;
    Synchronise();
    EmitRefusedCast(value, pReturnClass);
    return !m_bFailed;
}

void VNCompiler::EmitRefusedCast(const Operand &value, VNClass *pReturnClass)
{
    // The cast native raises the refusal with the value's class name; its
    // null result is dropped and the boxed value stays the result.
    SaveTemporaries();
    m_pMaker->EmitMove(regAcc, regZero);
    m_pMaker->EmitPush(regAcc);
    m_pMaker->EmitMoveImmediate(regAcc, EmbedObject(pReturnClass));
    m_pMaker->EmitPush(value.nRegister);
    m_pMaker->EmitPush(regAcc);
    EmitNativeAboveSaved(L"cast_object", 24);
    RestoreTemporaries();
}

bool VNCompiler::ReturnCheckedInteger(Operand &value, VNClass *pReturnClass)
{
    bool bPointer = false;
    const int nTarget = GetTypeCode(pReturnClass, &bPointer);
    // A variable's or an element's value lies in the range of its type code;
    // any other integer may have all 64 bits.
    int nType = value.nType;
    if (!value.bVariable && !value.bLvalue && nType < typeInt64)
        nType = typeInt64;
    bool bFits = nTarget >= typeInt64 || nType == nTarget;
    switch (nTarget)
    {
    case typeInt16:
    case typeInt32:
        bFits = bFits || nType < nTarget;
        break;
    case typeUint16:
        bFits = bFits || nType == typeUint8;
        break;
    case typeUint32:
        bFits = bFits || nType == typeUint8 || nType == typeUint16;
        break;
    default:
        break;
    }
    if (bFits)
        return Cast(value, pReturnClass, false);
    // An element refused stays the reference to the memory, as interpreted:
    // the class's own cast decides on the reference.
    if (value.bLvalue && !value.bVariable && value.bInRegister)
        return BoxElementReference(value) && DynamicCastOperand(value, pReturnClass, false, true);
    if (!LoadNumber(value))
        return false;
    value.nType = nType;
    // t := whether narrowing to the class changes the value.
    int t = NewTemporary();
    if (t < 0)
        return false;
    m_pMaker->EmitMove(t, value.nRegister);
    NarrowRegister(t, nTarget);
    m_pMaker->EmitBytes(kOpCompareNotEqual, (uint8_t)t, (uint8_t)value.nRegister);
    if (!BoxOperand(value))
        return false;
    Synchronise();
    uint32_t nKept = m_pMaker->EmitForwardJumpIfClear(t);
    ReleaseTemporary(t);
    EmitRefusedCast(value, pReturnClass);
    m_pMaker->PatchForwardJump(nKept, m_pMaker->GetPosition());
    value.pClass = pReturnClass;
    return !m_bFailed;
}

VNClass *VNCompiler::ClassOfKeyword(int32_t nKeyword) const
{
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
    if (nKeyword >= keyBoolean && nKeyword <= keyDouble)
        return m_pContext->GetClassAt(kClasses[nKeyword - keyBoolean]);
    if (nKeyword == keyVar)
        return m_pContext->GetClassAt(VNContext::classVar);
    return nullptr;
}

void VNCompiler::CompileModifiers(VNCodeStream &stream, int32_t nKeyword)
{
    uint32_t nFlags = 0;
    for (;;)
    {
        switch (nKeyword)
        {
        case keyStatic:
            nFlags |= flagStatic;
            break;
        case keyAbstract:
            nFlags |= flagAbstract;
            break;
        case keyNative:
            nFlags |= 0x800;
            break;
        case keyConst:
            nFlags |= flagConst;
            break;
        case keyPublic:
            nFlags &= ~(uint32_t)(flagProtected | flagPrivate);
            break;
        case keyProtected:
            nFlags = (nFlags | flagProtected) & ~(uint32_t)flagPrivate;
            break;
        case keyPrivate:
            nFlags = (nFlags | flagPrivate) & ~(uint32_t)flagProtected;
            break;
        default:
            break;
        }
        VNCodeControl *pNext = stream.TakeControl();
        if (pNext == nullptr)
        {
            VNClass *pType = ParseStatementType(stream);
            if (pType != nullptr)
                CompileDeclaration(stream, nFlags, pType);
            else if (!m_pContext->HasException())
                ReportError(L"アクセス修飾子が無効です");
            else
                m_bReported = m_bFailed = true;
            return;
        }
        nKeyword = pNext->GetKeyword();
        if (nKeyword >= keyStatic && nKeyword <= keyPrivate)
            continue;
        if (nKeyword == keySynchronized)
        {
            // Within a list of modifiers it is one of them.
            nFlags |= 0x1000;
            nKeyword = -1;
            continue;
        }
        if ((nKeyword >= keyBoolean && nKeyword <= keyDouble) || nKeyword == keyVoid || nKeyword == keyVar)
        {
            CompileDeclaration(stream, nFlags, KeywordType(stream, nKeyword));
            return;
        }
        // Any other keyword is compiled by its own compiler, the flags
        // dropped.
        CompileKeywordStatement(stream, nKeyword);
        return;
    }
}

void VNCompiler::CompileDeclaration(VNCodeStream &stream, uint32_t nFlags, VNClass *pClass)
{
    for (;;)
    {
        VNCodeSymbol *pName = stream.TakeSymbol();
        if (pName == nullptr)
        {
            ReportError(L"定義名が記述されていません");
            return;
        }
        VNCode *pNext = stream.Peek();
        if (pNext != nullptr && pNext->GetKind() == VNCode::kindParenthesis &&
            static_cast<VNParenthesis *>(pNext)->GetBracket() == VNParenthesis::bracketRound)
        {
            // A function declaration.
            Decline();
            return;
        }
        if (pClass == nullptr)
        {
            ReportError(L"void 変数は定義できません");
            return;
        }
        const KSystem::KString &strName = pName->GetName();
        LocalVariable *pVariable = DefineVariable(strName.GetBuffer() != nullptr ? strName.GetBuffer() : L"", pClass);
        if (m_bFailed)
            return;
        pVariable->nFlags = nFlags;
        if ((nFlags & flagStatic) != 0)
        {
            ReportError(L"static は不正な修飾です");
            return;
        }
        if (pVariable->bRecord)
        {
            // Linked into the unwind chain as null; an initial value is
            // then stored like any other.
            InitialiseVariable(pVariable);
        }
        if (stream.TakeOperator(kOperatorAssign) != nullptr)
        {
            // The initial value is assigned to the new variable as to any
            // lvalue, its const flag aside.
            Operand value(this);
            Operand target(this);
            target.nType = pVariable->nType;
            target.bPointer = pVariable->bPointer;
            target.pClass = pClass;
            target.bLvalue = true;
            target.bVariable = true;
            target.pVariable = pVariable;
            bool bOk = CompileExpression(value, stream, 1) && Assign(target, value);
            ReleaseOperand(value);
            ReleaseOperand(target);
            if (!bOk)
            {
                if (!m_bFailed)
                    Decline();
                return;
            }
        }
        else if (!pVariable->bRecord)
        {
            CacheWrite(pVariable, regZero);
        }
        if (stream.TakeOperator(kOperatorComma) != nullptr)
        {
            pNext = stream.Peek();
            if (pNext == nullptr || pNext->GetKind() != VNCode::kindSymbol)
            {
                ReportError(L"変数定義で、',' の後に変数名がありません");
                return;
            }
            continue;
        }
        if (stream.TakeOperator(VNCode::operatorSemicolon) != nullptr || stream.AtEnd())
            return;
        ReportError(L"変数の初期値と次の変数が ',' で区切られていません");
        return;
    }
}

void VNCompiler::FinishStatement()
{
    if (m_pPendingObject != nullptr)
    {
        ReleaseOperand(*m_pPendingObject);
        delete m_pPendingObject;
        m_pPendingObject = nullptr;
    }
    ForgetTemporaries();
    if (m_pErrors != nullptr)
        m_pContext->ReportPendingException(m_pErrors);
}

} // namespace Velnor
