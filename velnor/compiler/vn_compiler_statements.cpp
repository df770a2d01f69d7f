// Compiling one function: the prologue with the parameter bindings, the
// statements of the body, the null result and the epilogue, and the
// statement dispatcher.
#include "velnor/compiler/vn_compiler.h"

#include "common/qvxxs/nxs_module_maker.h"
#include "velnor/vn_class.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"

namespace Velnor {

namespace {

// Keyword indexes of the vocabulary.
enum : int32_t
{
    keyExtends = 4,
    keyImplements = 5,
    keyElse = 10,
    keyCase = 12,
    keyDefault = 13,
    keyCatch = 17,
    keyFinally = 18,
    keyReturn = 20,
    keyMarker = VNCode::statementMarker,
};

const int32_t kOperatorColon = 43;

// How the dispatcher treats a keyword at a statement start.
enum StatementForm
{
    formDeclined,
    formInvalid,
    formCase,
    formDefault,
    formReturn,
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
        // Definitions of classes and functions, try, throw, with,
        // synchronized and extern are never compiled; control flow,
        // declarations and expression statements come with the expression
        // compiler.
        return formDeclined;
    }
}

} // namespace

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
        switch (FormOfKeyword(pKeyword->GetKeyword()))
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
        default:
            Decline();
            break;
        }
    }
    else if (stream.TakeOperator(VNCode::operatorSemicolon) == nullptr)
    {
        // Declarations and expression statements come with the expression
        // compiler; until then the function stays interpreted.
        Decline();
    }
    FinishStatement();
}

void VNCompiler::CompileReturn(VNCodeStream &stream)
{
    if (stream.TakeOperator(VNCode::operatorSemicolon) == nullptr && !stream.AtEnd())
    {
        // A returned value needs the expression compiler.
        Decline();
        return;
    }
    m_pMaker->EmitMove(regAcc, regZero);
    EmitEpilogue(regAcc);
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
