/*
 * Keeps one parsed expression together with a private context, so the text is parsed once and can
 * be evaluated many times. Evaluate makes the context, compiles the text into a script and hands
 * over to Reevaluate, which rewinds the code stream and runs it through the context. The stream
 * reads from the script and the context can remember places in it, so both must let go before a
 * script is deleted. A raised exception stays pending in the context unless a tracer is given.
 */
#include "velnor/vn_expression_evaluator.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_context.h"
#include "velnor/vn_source_parser.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNExpressionEvaluator::VNExpressionEvaluator() : m_pScript(nullptr), m_fScript(0), m_pContext(nullptr), m_fContext(0) {}

VNExpressionEvaluator::~VNExpressionEvaluator()
{
    // The context first: it may still point at places of the script.
    delete m_pContext;
    delete m_pScript;
}

void VNExpressionEvaluator::EnsureContext(VNVirtualMachine *pMachine)
{
    // The first machine wins: once a context exists, a call with another machine leaves it as it
    // is.
    if (m_pContext != nullptr || pMachine == nullptr)
        return;
    m_pContext = new VNContext(pMachine);
    m_fContext = m_pContext != nullptr ? 1 : 0;
}

int VNExpressionEvaluator::Compile(VNVirtualMachine *pMachine, const wchar_t *pwszText)
{
    return Compile(pMachine, pwszText, nullptr);
}

int VNExpressionEvaluator::Compile(VNVirtualMachine *pMachine, const wchar_t *pwszText,
                                   KSystem::KParserErrorInterface *pErrors)
{
    if (m_pScript != nullptr)
    {
        // Done while the script still exists; the stream below is likewise reset because it was
        // built over the deleted script.
        if (m_pContext != nullptr)
            m_pContext->ForgetPlacesIn(m_pScript);
        delete m_pScript;
        m_pScript = nullptr;
        m_fScript = 0;
        m_stream = VNCodeStream();
    }
    if (pMachine == nullptr)
        return 1;
    VNScript *pScript = new VNScript();
    if (pScript == nullptr)
        return 1;
    // Without a sink the messages are not wanted: a text that does not parse
    // simply has no value.
    KSystem::KParserErrorTracer tracer;
    // The error count, not a result of ParseText, decides whether the script is kept.
    VNErrorCounter counter(pErrors != nullptr ? pErrors : &tracer);
    VNContext *pParseContext = pMachine->LockMachine();
    pScript->ParseText(pParseContext != nullptr ? pParseContext : m_pContext, pwszText, &counter);
    pMachine->UnlockMachine();
    if (counter.GetErrorCount() != 0)
    {
        delete pScript;
        return 1;
    }
    m_pScript = pScript;
    m_fScript = 1;
    m_stream = VNCodeStream(pScript);
    return 0;
}

VNObject *VNExpressionEvaluator::Evaluate(VNVirtualMachine *pMachine, const wchar_t *pwszText, VNObject *pThis,
                                          KSystem::KParserErrorInterface *pTracer)
{
    EnsureContext(pMachine);
    if (Compile(pMachine, pwszText) != 0)
        return nullptr;
    return Reevaluate(pThis, pTracer);
}

VNObject *VNExpressionEvaluator::Reevaluate(VNObject *pThis, KSystem::KParserErrorInterface *pTracer)
{
    if (m_pScript == nullptr || m_pContext == nullptr)
        return nullptr;
    // Back to the start, since the previous evaluation left the cursor where it stopped.
    m_stream.SetCursor(0);
    VNObject *pResult = m_stream.AtEnd() ? nullptr : m_pContext->EvaluateExpression(m_stream, pThis);
    if (m_pContext->HasException())
    {
        // A value half made before the exception is not the expression's.
        m_pContext->ReleaseObject(pResult);
        pResult = nullptr;
        if (pTracer != nullptr)
            m_pContext->ReportPendingException(pTracer);
    }
    return pResult;
}

bool VNExpressionEvaluator::HasException() const
{
    return m_pContext != nullptr && m_pContext->HasException();
}

VNObject *VNExpressionEvaluator::GetException() const
{
    return m_pContext != nullptr ? m_pContext->GetException() : nullptr;
}

void VNExpressionEvaluator::ClearException()
{
    if (m_pContext != nullptr)
        m_pContext->ClearException();
}

} // namespace Velnor
