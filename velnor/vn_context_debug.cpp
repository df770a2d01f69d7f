// The debug-listener notifications of Velnor::VNContext: the interpreter
// calls these points, which hand the event to the installed listener with
// the script that holds the place.  Also the two entry points that run a
// statement list and call a function on behalf of the host.
#include "velnor/vn_context.h"

#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_function.h"
#include "velnor/vn_virtual_machine.h"

namespace Velnor {

VNScript *VNContext::FindScriptOfNode(VNCode *pNode)
{
    if (pNode == nullptr)
        return nullptr;
    if (pNode == m_pListenerNode)
        return m_pListenerScript;
    m_pListenerScript = VNScript::EnclosingScript(pNode);
    m_pListenerNode = pNode;
    return m_pListenerScript;
}

void VNContext::NotifyStatement(VNParenthesis *pOwner, int32_t nPosition)
{
    if (m_pDebugListener != nullptr)
        m_pDebugListener->OnStatement(this, FindScriptOfNode(pOwner), nPosition);
}

void VNContext::NotifyEnterFunction(VNFunctionPrototype *pPrototype)
{
    if (m_pDebugListener != nullptr)
        m_pDebugListener->OnEnterFunction(this, pPrototype);
}

void VNContext::NotifyLeaveFunction()
{
    if (m_pDebugListener != nullptr)
        m_pDebugListener->OnLeaveFunction(this, FindScriptOfNode(static_cast<VNCode *>(m_pCurrentNode)),
                                          m_nCurrentPosition);
}

void VNContext::ExecuteScript(VNCodeStream &stream, VNObject *pThis)
{
    if (m_pMachine != nullptr)
        m_pMachine->AddRef();
    if (pThis != nullptr)
        pThis->AddRef();
    const uint32_t nEntryFrames = m_nFrameCount;
    const uint32_t nEntryRefused = GetTopRefusals();
    void *pSavedNode = m_pCurrentNode;
    PushFrame(pThis, NewScope(nullptr, 0, m_pMachine), 0, true, nullptr);
    try
    {
        ExecuteStatements(stream, nullptr);
    }
    catch (...)
    {
        // A C++ exception out of a host function: the frames the statements
        // pushed and this one go as local frames, and the current place
        // leaves the script, before the exception goes on to the host.
        PopPushesSince(nEntryFrames, nEntryRefused, true);
        m_pCurrentNode = pSavedNode;
        throw;
    }
    // The functions the statements defined go with the scope.
    PopLocalFrame();
}

VNObject *VNContext::CallFunctionReporting(VNFunctionObject *pFunction, VNObject *pThis, VNObject **ppArguments,
                                           uint32_t nArguments, KSystem::KParserErrorInterface *pErrors)
{
    if (m_pMachine != nullptr)
        m_pMachine->AddRef();
    if (pThis != nullptr)
        pThis->AddRef();
    const uint32_t nEntryFrames = m_nFrameCount;
    const uint32_t nEntryRefused = GetTopRefusals();
    PushFrame(pThis, m_pMachine, 0, true, nullptr);
    VNObject *pResult = nullptr;
    try
    {
        pResult = CallFunction(pFunction, pThis, ppArguments, nArguments, 1, nullptr);
    }
    catch (...)
    {
        // A C++ exception out of a host function takes the frame with it.
        PopPushesSince(nEntryFrames, nEntryRefused);
        throw;
    }
    if (pErrors != nullptr)
        ReportPendingException(pErrors);
    PopFrame();
    return pResult;
}

} // namespace Velnor
