// Statements of Velnor::VNContext: the keyword dispatch, statement lists and
// bodies, and every statement keyword that is not a definition.  Statements
// are recognised and run in one step straight from the code tree: the
// extent of a statement is found while it runs, and a statement that is not
// run is passed over with the stream's SkipStatement.
#include "velnor/vn_context.h"
#include "velnor/vn_keywords.h"

#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

using namespace Keywords;

namespace {

enum : int32_t
{
    keyHandlerCount = 44,
};

enum : int32_t
{
    opEqual = 14,
    opColon = 43,
    opSemicolon = VNCode::operatorSemicolon,
};

const wchar_t c_wszTooDeep[] = L"再帰呼び出しが深すぎます";

bool IsSymbolNamed(VNCode *pNode, const wchar_t *pwszName)
{
    return pNode != nullptr && pNode->GetKind() == VNCode::kindSymbol &&
           static_cast<VNCodeSymbol *>(pNode)->GetName().Compare(pwszName) == 0;
}

const wchar_t *NameOf(VNCodeSymbol *pSymbol)
{
    const wchar_t *pwszName = pSymbol->GetName().GetBuffer();
    return pwszName != nullptr ? pwszName : L"";
}

} // namespace

// The handler of each keyword index, the statement marker last.
const VNContext::StatementHandler VNContext::s_apfnStatementHandlers[keyHandlerCount] = {
    &VNContext::ExecuteImport,            // import
    &VNContext::DefineClass,              // class
    &VNContext::DefineStructure,          // struct
    &VNContext::DefineFunction,           // function
    &VNContext::ExecuteInvalid,           // extends
    &VNContext::ExecuteInvalid,           // implements
    &VNContext::ExecuteFor,               // for
    &VNContext::ExecuteWhile,             // while
    &VNContext::ExecuteDo,                // do
    &VNContext::ExecuteIf,                // if
    &VNContext::ExecuteInvalid,           // else
    &VNContext::ExecuteSwitch,            // switch
    &VNContext::ExecuteLabel,             // case
    &VNContext::ExecuteLabel,             // default
    &VNContext::ExecuteBreak,             // break
    &VNContext::ExecuteBreak,             // continue
    &VNContext::ExecuteTry,               // try
    &VNContext::ExecuteInvalid,           // catch
    &VNContext::ExecuteInvalid,           // finally
    &VNContext::ExecuteThrow,             // throw
    &VNContext::ExecuteReturn,            // return
    &VNContext::ExecuteWith,              // with
    &VNContext::ExecuteSynchronized,      // synchronized
    &VNContext::ApplyModifiers,           // static
    &VNContext::ApplyModifiers,           // abstract
    &VNContext::ApplyModifiers,           // native
    &VNContext::ApplyModifiers,           // const
    &VNContext::ApplyModifiers,           // public
    &VNContext::ApplyModifiers,           // protected
    &VNContext::ApplyModifiers,           // private
    &VNContext::DefineTypedStatement,     // var
    &VNContext::DefineTypedStatement,     // void
    &VNContext::DefineTypedStatement,     // boolean
    &VNContext::DefineTypedStatement,     // byte
    &VNContext::DefineTypedStatement,     // short
    &VNContext::DefineTypedStatement,     // char
    &VNContext::DefineTypedStatement,     // int
    &VNContext::DefineTypedStatement,     // long
    &VNContext::DefineTypedStatement,     // float
    &VNContext::DefineTypedStatement,     // double
    &VNContext::ExecuteExpressionKeyword, // this
    &VNContext::ExecuteExpressionKeyword, // super
    &VNContext::ApplyModifiers,           // extern
    &VNContext::ExecuteMarker,            // statement marker
};

// Lists and bodies -----------------------------------------------------------------

bool VNContext::ExecuteStatements(VNCodeStream &stream, VNClass *pClass)
{
    void *pSavedNode = m_pCurrentNode;
    m_pCurrentNode = stream.GetOwner();
    bool bEnded = false;
    for (;;)
    {
        if (HasException() || m_nControlState != controlNormal)
            break;
        if (stream.AtEnd())
        {
            bEnded = true;
            break;
        }
        uint32_t nBefore = stream.GetCursor();
        ExecuteStatement(stream, pClass);
        // A statement always moves on; a node no statement form reads is
        // stepped over, so that the list cannot loop on it.
        if (stream.GetCursor() == nBefore && !HasException() && m_nControlState == controlNormal)
            stream.Take();
    }
    m_pCurrentNode = pSavedNode;
    return bEnded;
}

bool VNContext::ExecuteBody(VNCodeStream &stream)
{
    VNParenthesis *pBlock = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    if (pBlock != nullptr)
    {
        VNCodeStream block(pBlock);
        return ExecuteStatements(block, nullptr);
    }
    ExecuteStatement(stream, nullptr);
    return !HasException() && m_nControlState == controlNormal;
}

void VNContext::ExecuteStatement(VNCodeStream &stream, VNClass *pClass)
{
    // Every nesting of statements passes here, so this is where a deep nest
    // or an endless recursion of script calls stops as a script exception.
    if (!HasStackRoom())
    {
        ThrowException(c_wszTooDeep);
        stream.SkipStatement();
        return;
    }
    VNCodeControl *pKeyword = stream.TakeControl();
    // A marker is told to the listener, and the statement it marks runs
    // here too, so that a body of one statement runs that statement.
    while (pKeyword != nullptr && pKeyword->GetKeyword() == keyMarker)
    {
        ExecuteMarker(stream, keyMarker, pClass);
        pKeyword = stream.TakeControl();
    }
    VNCode *pFirst = stream.Peek();
    if (pKeyword != nullptr)
    {
        m_pCurrentNode = stream.GetOwner();
        m_nCurrentPosition = pKeyword->GetPosition();
        m_pAnnotation = pKeyword->GetAnnotation();
        int32_t nKeyword = pKeyword->GetKeyword();
        if (nKeyword >= 0 && nKeyword < keyHandlerCount)
            (this->*s_apfnStatementHandlers[nKeyword])(stream, nKeyword, pClass);
        return;
    }
    if (pFirst == nullptr)
        return;
    m_nCurrentPosition = pFirst->GetPosition();
    m_pAnnotation = pFirst->GetAnnotation();
    // A statement that starts with a type is a definition; a name that
    // stands for a variable reads as no type and so as an expression.
    // The name the type test looks up is handed to the expression that
    // starts with it; a C++ exception out of a host function (a host
    // object's member read in the type test, or the statement's own) lets
    // the hand-over go on its way to the host.
    try
    {
        m_bHandOver = true;
        VNClass *pType = ParseTypeSpec(stream);
        m_bHandOver = false;
        if (pType != nullptr || HasException() || stream.TakeOperator(opSemicolon) != nullptr)
        {
            DropHandedValue();
            if (pType != nullptr)
                DefineTyped(stream, 0, pType, definesVariables | definesFunctions, pClass, m_pAnnotation);
            return;
        }
        ExecuteExpressionStatement(stream);
    }
    catch (...)
    {
        DropHandedValue();
        throw;
    }
    DropHandedValue();
}

void VNContext::ExecuteExpressionStatement(VNCodeStream &stream)
{
    EvaluateDropped(stream);
    stream.TakeOperator(opSemicolon);
}

void VNContext::ExecuteExpressionKeyword(VNCodeStream &stream, int32_t, VNClass *)
{
    stream.SetCursor(stream.GetCursor() - 1);
    ExecuteExpressionStatement(stream);
}

void VNContext::ExecuteInvalid(VNCodeStream &, int32_t, VNClass *)
{
    ThrowException(L"予約語が無効です");
}

void VNContext::ExecuteMarker(VNCodeStream &stream, int32_t, VNClass *)
{
    if (m_pDebugListener == nullptr)
        return;
    // The node after the marker, markers excluded, without moving on.
    uint32_t nCursor = stream.GetCursor();
    VNCode *pNext = stream.Peek();
    stream.SetCursor(nCursor);
    if (pNext != nullptr)
        NotifyStatement(stream.GetOwner(), pNext->GetPosition());
}

// Loops ---------------------------------------------------------------------------------

namespace {

// A local scope in the state NewLocalScope gives one, which only its frame
// holds.
bool IsUntouchedLocalScope(VNObject *pScope)
{
    if (pScope == nullptr || pScope->GetReferenceCount() != 1 || !VNNamespace::IsPlainScope(pScope))
        return false;
    VNNamespace *pLocal = static_cast<VNNamespace *>(pScope);
    return pLocal->GetMemberTable().GetCount() == 0 && pLocal->GetOuterScope() == nullptr &&
           pLocal->GetBaseScope() == nullptr && pLocal->GetClass() == nullptr && pLocal->GetAttributes() == 0 &&
           pLocal->GetAuxiliary() == 0 && pLocal->GetAccessLevel() == 0;
}

} // namespace

bool VNContext::RunLoopBody(const VNCodeStream &body, VNObject **ppScope)
{
    VNCodeStream run(body);
    run.SetCursor(0);
    VNObject *pScope = *ppScope;
    *ppScope = nullptr;
    const uint32_t nFrames = m_nFrameCount;
    PushFrame(nullptr, pScope != nullptr ? pScope : NewLocalScope(), 0, false, nullptr);
    ExecuteStatements(run, nullptr);
    VNObject *pTop = m_nFrameCount == nFrames + 1 ? m_pFrames[nFrames].m_pScope : nullptr;
    // An untouched scope leaves the frame with the frame's own count: its
    // table is empty and nothing else holds it, so nothing the pop runs can
    // reach it or miss it.
    VNObject *pKept = nullptr;
    if (IsUntouchedLocalScope(pTop))
    {
        pKept = pTop;
        m_pFrames[nFrames].m_pScope = nullptr;
    }
    PopLocalFrame();
    *ppScope = pKept;
    // The loop epilogue: a continue goes on, a break ends the loop and is
    // consumed; a return, an abort or an exception ends it and stays.
    if (HasException())
        return false;
    if (m_nControlState == controlContinue)
    {
        m_nControlState = controlNormal;
        return true;
    }
    if (m_nControlState == controlBreak)
    {
        m_nControlState = controlNormal;
        return false;
    }
    return m_nControlState == controlNormal;
}

bool VNContext::EvaluateCondition(const VNCodeStream &condition)
{
    VNCodeStream run(condition);
    run.SetCursor(0);
    VNObject *pValue = Evaluate(run, 0);
    bool bTrue = !HasException() && pValue != nullptr && pValue->AsBoolean();
    ReleaseObject(pValue);
    return bTrue;
}

void VNContext::ExecuteFor(VNCodeStream &stream, int32_t, VNClass *)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ThrowException(L"for 文の構文エラーです");
        stream.SkipStatement();
        return;
    }
    VNCodeStream body;
    stream.TakeBody(body);
    if (IsSymbolNamed(pHead->GetChildAt(1), L"in"))
    {
        ExecuteForIn(pHead, body);
        return;
    }
    VNCodeStream head(pHead);
    PushFrame(nullptr, NewLocalScope(), 0, false, nullptr);
    // The init part may define loop variables ("var i = 0", "int i = 0").
    VNClass *pType = head.TakeKeyword(keyVar) != nullptr ? m_apClasses[classVar] : ParseTypeSpec(head);
    if (pType != nullptr)
        DefineTyped(head, 0, pType, definesVariables, nullptr, nullptr);
    else if (!HasException())
    {
        if (head.TakeOperator(opSemicolon) == nullptr)
        {
            ReleaseObject(Evaluate(head, 0));
            head.TakeOperator(opSemicolon);
        }
    }
    uint32_t nConditionStart = head.GetCursor();
    if (head.Peek() != nullptr && head.TakeOperator(opSemicolon) != nullptr)
        head.SetCursor(head.GetCursor() - 1);
    else
        SkipExpression(head, 0);
    uint32_t nConditionEnd = head.GetCursor();
    head.TakeOperator(opSemicolon);
    uint32_t nUpdateStart = head.GetCursor();
    VNCodeStream condition, update;
    condition.SetRange(head, nConditionStart, (int32_t)nConditionEnd);
    update.SetRange(head, nUpdateStart, -1);
    bool bCondition = nConditionEnd > nConditionStart;
    VNObject *pBodyScope = nullptr;
    // The body's scope kept between rounds goes with a C++ exception out of
    // a host function (the condition's, the body's or the update's); the
    // frames go with the call or entry that the exception leaves.
    try
    {
        while (!HasException())
        {
            if (bCondition && !EvaluateCondition(condition))
                break;
            if (!RunLoopBody(body, &pBodyScope))
                break;
            if (!update.AtEnd())
            {
                VNCodeStream run(update);
                EvaluateDropped(run);
            }
        }
    }
    catch (...)
    {
        ReleaseObject(pBodyScope);
        throw;
    }
    ReleaseObject(pBodyScope);
    PopLocalFrame();
}

void VNContext::ExecuteForIn(VNParenthesis *pHead, const VNCodeStream &body)
{
    VNCodeStream head(pHead);
    VNCodeSymbol *pVariable = KSystem::TypedCast<VNCodeSymbol>(head.Peek());
    if (pVariable == nullptr || pVariable->GetKind() != VNCode::kindSymbol)
    {
        ThrowException(L"for in 文の反復変数名が不正です");
        return;
    }
    head.Take();
    head.Take();
    VNObject *pCollection = Evaluate(head, 0);
    if (HasException() || pCollection == nullptr)
    {
        ReleaseObject(pCollection);
        return;
    }
    // A refused push leaves the loop variable to the scope below, if any.
    PushFrame(nullptr, NewLocalScope(), 0, false, nullptr);
    VNObject *pLoop = m_nFrameCount != 0 ? m_pFrames[m_nFrameCount - 1].m_pScope : nullptr;
    if (pLoop == nullptr)
    {
        PopFrame();
        ReleaseObject(pCollection);
        return;
    }
    VNObject *pTarget = pCollection->Dereference();
    VNObject *pVariableValue = pLoop->DefineMember(this, NameOf(pVariable), NewPointer(nullptr, nullptr));
    VNObject *pBodyScope = nullptr;
    // What the loop holds goes with a C++ exception out of a host function
    // (the body's); the frames go with the call or entry that the
    // exception leaves.
    try
    {
        if (!HasException() && pTarget != nullptr && pVariableValue != nullptr)
        {
            // The member count is read again after every iteration, so members
            // added by the body extend the loop.
            for (uint32_t i = 0; i < pTarget->GetElementCount(); i++)
            {
                const wchar_t *pwszName = pTarget->GetElementNameAt(i);
                VNObject *pName = NewString(pwszName);
                ReleaseObject(pVariableValue->OperatorMove(this, pName));
                ReleaseObject(pName);
                if (HasException() || !RunLoopBody(body, &pBodyScope))
                    break;
            }
        }
    }
    catch (...)
    {
        ReleaseObject(pBodyScope);
        ReleaseObject(pVariableValue);
        ReleaseObject(pCollection);
        throw;
    }
    ReleaseObject(pBodyScope);
    PopLocalFrame();
    ReleaseObject(pVariableValue);
    ReleaseObject(pCollection);
}

void VNContext::ExecuteWhile(VNCodeStream &stream, int32_t, VNClass *)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ThrowException(L"while 文の構文エラーです");
        stream.SkipStatement();
        return;
    }
    VNCodeStream body;
    stream.TakeBody(body);
    VNCodeStream condition(pHead);
    VNObject *pBodyScope = nullptr;
    // The body's scope kept between rounds goes with a C++ exception out of
    // a host function.
    try
    {
        while (EvaluateCondition(condition) && RunLoopBody(body, &pBodyScope))
        {}
    }
    catch (...)
    {
        ReleaseObject(pBodyScope);
        throw;
    }
    ReleaseObject(pBodyScope);
}

void VNContext::ExecuteDo(VNCodeStream &stream, int32_t, VNClass *)
{
    VNCodeStream body;
    stream.TakeBody(body);
    if (stream.TakeKeyword(keyWhile) == nullptr)
    {
        ThrowException(L"do ～ while 文の構文エラーです");
        return;
    }
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ThrowException(L"do ～ while 文の反復条件がありません");
        return;
    }
    if (stream.TakeOperator(opSemicolon) == nullptr)
    {
        ThrowException(L"do ～ while 文末のセミコロンがありません");
        return;
    }
    VNCodeStream condition(pHead);
    VNObject *pBodyScope = nullptr;
    // The body's scope kept between rounds goes with a C++ exception out of
    // a host function.
    try
    {
        while (RunLoopBody(body, &pBodyScope) && EvaluateCondition(condition))
        {}
    }
    catch (...)
    {
        ReleaseObject(pBodyScope);
        throw;
    }
    ReleaseObject(pBodyScope);
}

// Choices -------------------------------------------------------------------------------

void VNContext::ExecuteIf(VNCodeStream &stream, int32_t, VNClass *)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ThrowException(L"if 文の条件式がありません");
        stream.SkipStatement();
        return;
    }
    VNCodeStream condition(pHead);
    VNObject *pValue = Evaluate(condition, 0);
    if (HasException())
    {
        ReleaseObject(pValue);
        stream.SkipStatement();
        return;
    }
    bool bTrue = pValue != nullptr && pValue->AsBoolean();
    ReleaseObject(pValue);
    for (int nPart = 0; nPart < 2; nPart++)
    {
        if (nPart == 1 && stream.TakeKeyword(keyElse) == nullptr)
            break;
        if (bTrue == (nPart == 0))
        {
            PushFrame(nullptr, NewLocalScope(), 0, false, nullptr);
            ExecuteBody(stream);
            PopLocalFrame();
        }
        else
            stream.SkipStatement();
    }
}

void VNContext::ExecuteSwitch(VNCodeStream &stream, int32_t, VNClass *pClass)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ThrowException(L"switch 文評価式がありません");
        stream.SkipStatement();
        return;
    }
    VNCodeStream head(pHead);
    VNObject *pValue = Evaluate(head, 0);
    if (HasException())
    {
        ReleaseObject(pValue);
        stream.TakeParenthesis(VNParenthesis::bracketCurly);
        return;
    }
    VNParenthesis *pBlock = stream.TakeParenthesis(VNParenthesis::bracketCurly);
    if (pBlock == nullptr)
    {
        ReleaseObject(pValue);
        ThrowException(L"switch 文ブロックがありません");
        return;
    }
    // The value compared goes with a C++ exception out of a host function
    // (a case value's, the comparison's or a statement's); the case value
    // being compared goes first.
    try
    {
        VNCodeStream block(pBlock);
        int64_t nDefault = -1;
        bool bMatched = false;
        // Case values are evaluated in source order up to the first match;
        // statements between the labels are passed over.
        while (!block.AtEnd() && !HasException())
        {
            if (block.TakeKeyword(keyCase) != nullptr)
            {
                uint32_t nFrom = block.GetCursor();
                if (block.FindColon() == nullptr)
                {
                    ThrowException(L"case 値を評価できません");
                    break;
                }
                VNCodeStream run;
                run.SetRange(block, nFrom, (int32_t)block.GetCursor() - 1);
                VNObject *pCase = Evaluate(run, 0);
                if (HasException())
                {
                    ReleaseObject(pCase);
                    break;
                }
                // A value that stands for nothing cannot be compared.
                if (pCase == nullptr || pCase->Dereference() == nullptr)
                {
                    ReleaseObject(pCase);
                    ThrowException(L"case 値を評価できません");
                    break;
                }
                VNObject *pEqual = nullptr;
                try
                {
                    pEqual = EvaluateBinaryConstant(pValue, pCase, opEqual);
                }
                catch (...)
                {
                    ReleaseObject(pCase);
                    throw;
                }
                bMatched = pEqual != nullptr && !HasException() && pEqual->AsBoolean();
                ReleaseObject(pEqual);
                ReleaseObject(pCase);
                if (bMatched)
                    break;
            }
            else if (block.TakeKeyword(keyDefault) != nullptr)
            {
                block.TakeOperator(opColon);
                nDefault = block.GetCursor();
            }
            else
                block.SkipStatement();
        }
        if (!HasException() && (bMatched || nDefault >= 0))
        {
            if (!bMatched)
                block.SetCursor((uint32_t)nDefault);
            ExecuteStatements(block, pClass);
            if (m_nControlState == controlBreak)
                m_nControlState = controlNormal;
        }
    }
    catch (...)
    {
        ReleaseObject(pValue);
        throw;
    }
    ReleaseObject(pValue);
}

void VNContext::ExecuteLabel(VNCodeStream &stream, int32_t nKeyword, VNClass *)
{
    // Met while statements fall through: the label itself does nothing.
    if (nKeyword == keyCase)
        stream.FindColon();
    else
        stream.TakeOperator(opColon);
}

// Jumps ---------------------------------------------------------------------------------

void VNContext::ExecuteBreak(VNCodeStream &, int32_t nKeyword, VNClass *)
{
    m_nControlState = nKeyword == keyBreak ? controlBreak : controlContinue;
}

void VNContext::ExecuteReturn(VNCodeStream &stream, int32_t, VNClass *)
{
    if (stream.TakeOperator(opSemicolon) != nullptr)
    {
        ReleaseObject(m_pReturnValue);
        m_pReturnValue = nullptr;
        m_nControlState = controlReturn;
        return;
    }
    VNObject *pValue = Evaluate(stream, 0);
    stream.TakeOperator(opSemicolon);
    if (!HasException())
        SetReturnValue(pValue);
    else
        ReleaseObject(pValue);
}

void VNContext::ExecuteThrow(VNCodeStream &stream, int32_t, VNClass *)
{
    VNObject *pValue = Evaluate(stream, 0);
    stream.TakeOperator(opSemicolon);
    VNObject *pTarget = pValue != nullptr && !HasException() ? pValue->Dereference() : nullptr;
    if (pTarget != nullptr)
        SetException(pTarget->AddRef());
    ReleaseObject(pValue);
}

// Exceptions ----------------------------------------------------------------------------

void VNContext::RestoreException(VNObject *pException, void *pNode, int32_t nPosition)
{
    ReleaseObject(m_pException);
    m_pException = pException;
    m_pExceptionNode = pException != nullptr ? pNode : nullptr;
    m_nExceptionPosition = pException != nullptr ? nPosition : 0;
}

void VNContext::ExecuteTry(VNCodeStream &stream, int32_t, VNClass *)
{
    ExecuteBody(stream);
    void *pExceptionNode = m_pExceptionNode;
    int32_t nExceptionPosition = m_nExceptionPosition;
    VNObject *pException = TakeException();
    bool bReading = pException != nullptr;
    while (bReading && stream.TakeKeyword(keyCatch) != nullptr)
    {
        VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
        VNCodeStream head(pHead);
        VNClass *pType = nullptr;
        VNCodeSymbol *pName = nullptr;
        VNObject *pCaught = pException;
        try
        {
            // The type path may read a host object's member, and a host
            // class's cast may run host code: a C++ exception out of either
            // takes the exception held here with it.
            pType = pHead != nullptr ? ParseTypeSpec(head) : nullptr;
            pName = pHead != nullptr ? head.TakeSymbol() : nullptr;
            if (pHead != nullptr && pType != nullptr)
                pCaught = pType->CastValue(this, pException, 0);
        }
        catch (...)
        {
            ReleaseObject(pException);
            throw;
        }
        if (pHead == nullptr || (pType == nullptr && pName == nullptr))
        {
            // The syntax error is what the caller hears of, not the
            // exception the clause could not be read for.
            stream.SkipStatement();
            ReleaseObject(pException);
            pException = nullptr;
            ThrowException(L"catch 文が不正です");
            break;
        }
        if (pType != nullptr)
        {
            if (pCaught == nullptr)
            {
                stream.SkipStatement();
                continue;
            }
            ReleaseObject(pException);
        }
        pException = nullptr;
        if (pName != nullptr)
        {
            PushFrame(nullptr, NewLocalScope(), 0, false, nullptr);
            DefineVariable(NameOf(pName), pCaught);
            ExecuteBody(stream);
            PopLocalFrame();
        }
        else
        {
            try
            {
                ExecuteBody(stream);
            }
            catch (...)
            {
                ReleaseObject(pCaught);
                throw;
            }
            ReleaseObject(pCaught);
        }
        bReading = false;
    }
    // The clauses that did not run.
    while (stream.TakeKeyword(keyCatch) != nullptr)
    {
        stream.TakeParenthesis(VNParenthesis::bracketRound);
        stream.SkipStatement();
    }
    if (stream.TakeKeyword(keyFinally) == nullptr)
    {
        if (pException != nullptr)
            RestoreException(pException, pExceptionNode, nExceptionPosition);
        return;
    }
    // The finally block starts from a normal state; afterwards the state of
    // the try part comes back, so a break, continue or return inside the
    // block is dropped (a returned value stays stored).
    int32_t nSavedState = m_nControlState;
    VNObject *pSavedReturn = nSavedState == controlReturn ? TakeReturnValue() : nullptr;
    if (pException == nullptr)
    {
        pExceptionNode = m_pExceptionNode;
        nExceptionPosition = m_nExceptionPosition;
        pException = TakeException();
    }
    m_nControlState = controlNormal;
    try
    {
        ExecuteBody(stream);
    }
    catch (...)
    {
        // A C++ exception out of a host function in the finally block: the
        // exception and the value it kept go, as a raised one lets them go.
        ReleaseObject(pException);
        ReleaseObject(pSavedReturn);
        throw;
    }
    if (!HasException())
    {
        if (pException != nullptr)
            RestoreException(pException, pExceptionNode, nExceptionPosition);
    }
    else
        ReleaseObject(pException);
    if (nSavedState == controlReturn && m_nControlState == controlNormal && !HasException())
        SetReturnValue(pSavedReturn);
    else
    {
        ReleaseObject(pSavedReturn);
        m_nControlState = nSavedState;
    }
}

// Scopes and monitors -------------------------------------------------------------------

void VNContext::ExecuteWith(VNCodeStream &stream, int32_t, VNClass *)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ThrowException(L"with 文が不正です");
        stream.SkipStatement();
        return;
    }
    VNCodeStream head(pHead);
    VNObject *pValue = Evaluate(head, 0);
    VNObject *pTarget = pValue != nullptr && !HasException() ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr)
    {
        ReleaseObject(pValue);
        if (!HasException())
            ThrowException(L"with 文が不正です");
        stream.SkipStatement();
        return;
    }
    PushFrame(nullptr, pTarget->AddRef(), 0, false, nullptr);
    PushFrame(nullptr, NewLocalScope(), 0, false, nullptr);
    try
    {
        ExecuteBody(stream);
    }
    catch (...)
    {
        // A C++ exception out of a host function: the value goes; the two
        // frames go with the call or entry that the exception leaves.
        ReleaseObject(pValue);
        throw;
    }
    PopLocalFrame();
    PopFrame();
    ReleaseObject(pValue);
}

void VNContext::ExecuteSynchronized(VNCodeStream &stream, int32_t nKeyword, VNClass *pClass)
{
    VNParenthesis *pHead = stream.TakeParenthesis(VNParenthesis::bracketRound);
    if (pHead == nullptr)
    {
        ApplyModifiers(stream, nKeyword, pClass);
        return;
    }
    VNCodeStream head(pHead);
    VNObject *pValue = Evaluate(head, 0);
    VNObject *pTarget = pValue != nullptr && !HasException() ? pValue->Dereference() : nullptr;
    if (pTarget == nullptr)
    {
        ReleaseObject(pValue);
        ThrowException(L"synchronized 文に null が指定されています");
        stream.SkipStatement();
        return;
    }
    // The owner record lives in this frame for as long as the monitor is
    // held.
    VNObject::MonitorOwner owner = {nullptr, 0};
    if (pTarget->EnterMonitor(&owner, this) == 0)
    {
        try
        {
            ExecuteBody(stream);
        }
        catch (...)
        {
            // A C++ exception out of a host function gives back the monitor
            // (whose owner record goes with this frame) and the value.
            pTarget->ExitMonitor(this);
            ReleaseObject(pValue);
            throw;
        }
        pTarget->ExitMonitor(this);
    }
    else
        stream.SkipStatement();
    ReleaseObject(pValue);
}

// Import --------------------------------------------------------------------------------

void VNContext::ExecuteImport(VNCodeStream &stream, int32_t, VNClass *)
{
    VNObject *pValue = Evaluate(stream, 0);
    stream.TakeOperator(opSemicolon);
    KSystem::KString strName;
    try
    {
        if (!HasException() && pValue != nullptr && pValue->ToString(strName) && !ImportScript(strName))
        {
            strName.AppendText(L" を読み込めませんでした");
            ThrowException(strName.GetTerminatedText());
        }
    }
    catch (...)
    {
        // A C++ exception out of a host function in the imported script.
        ReleaseObject(pValue);
        throw;
    }
    ReleaseObject(pValue);
}

} // namespace Velnor
