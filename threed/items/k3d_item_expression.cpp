// The compile-and-run steps the composer items share for the script texts
// of composition documents.
#include "threed/items/k3d_item_expression.h"

#include "common/kovara/ksys_trace.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/composer/k3d_scene_debug_tracer.h"
#include "velnor/vn_context.h"
#include "velnor/vn_object.h"

namespace KovaraGL {

// Finds the script machine an item's texts may run in, compiles one text into the member evaluator
// and runs it on demand. FindMachine supplies the machine that Compile needs, and any other answer
// than scopeReady goes to ReportRefusal instead. Compile fills the evaluator, Run executes what it
// holds, and each value from Run goes back through ReleaseValue.
K3DItemExpression::K3DItemExpression() = default;

K3DItemExpression::~K3DItemExpression() = default;

K3DSceneComposer::ItemSerializer *K3DItemExpression::OwnerOf(const K3DSceneComposer::Controller *pController)
{
    K3DSceneComposer::ParameterProperty *pOwner = pController != nullptr ? pController->GetOwner() : nullptr;
    return pOwner != nullptr ? static_cast<K3DSceneComposer::ItemSerializer *>(
                                   pOwner->DynamicCast(&K3DSceneComposer::ItemSerializer::m_RuntimeClass))
                             : nullptr;
}

// The output is cleared first, so each refusal leaves it null. The trust test comes before the
// machine test: an untrusted document without a machine answers scopeUntrusted.
int K3DItemExpression::FindMachine(K3DSceneComposer::ItemSerializer *pOwner, Velnor::VNVirtualMachine *&pMachine)
{
    pMachine = nullptr;
    K3DSceneComposer *pComposer = pOwner != nullptr ? pOwner->GetComposer() : nullptr;
    K3DCompositionManager *pManager = pComposer != nullptr ? pComposer->GetManager() : nullptr;
    if (pManager == nullptr)
        return scopeNoComposition;
    if (!pComposer->IsTrusted())
        return scopeUntrusted;
    if (!pManager->IsScriptReady() || pManager->GetScriptMachine() == nullptr)
        return scopeNoMachine;
    pMachine = pManager->GetScriptMachine();
    return scopeReady;
}

void K3DItemExpression::ReportRefusal(uint32_t &nReported, int nScope, const char *pszWho)
{
    // Bit nScope of the word marks a reason as written: scopeNoMachine sets 4, scopeUntrusted then
    // makes it 12. The range test keeps the shift inside the 32 bits.
    if (nScope <= scopeReady || nScope >= 32 || (nReported & (1u << nScope)) != 0)
        return;
    nReported |= 1u << nScope;
    const char *pszWhy = nScope == scopeUntrusted   ? "the document's origin is not trusted, its scripts do not run"
                         : nScope == scopeNoMachine ? "the composition manager has no script machine"
                                                    : "the controller is in no composition of a document";
    KSystem::Trace("%s: %s\n", pszWho != nullptr ? pszWho : "controller", pszWhy);
}

int K3DItemExpression::Compile(Velnor::VNVirtualMachine *pMachine, const wchar_t *pwszText,
                               K3DSceneComposer::HostInterface *pHost)
{
    // The context has to exist before the text is compiled. A null text is compiled as an empty
    // one.
    m_evaluator.EnsureContext(pMachine);
    K3DSceneDebugTracer tracer(pHost);
    return m_evaluator.Compile(pMachine, pwszText != nullptr ? pwszText : L"", &tracer);
}

Velnor::VNObject *K3DItemExpression::Run(K3DSceneComposer::HostInterface *pHost)
{
    K3DSceneDebugTracer tracer(pHost);
    Velnor::VNObject *pValue = m_evaluator.Reevaluate(nullptr, &tracer);
    // Reported and cleared by the run; whatever else is left pending goes.
    m_evaluator.ClearException();
    return pValue;
}

void K3DItemExpression::ReleaseValue(Velnor::VNObject *pValue)
{
    if (pValue == nullptr)
        return;
    // The evaluator's context takes the value back while there is one; without it the count is
    // dropped directly.
    if (Velnor::VNContext *pContext = m_evaluator.GetContext())
        pContext->ReleaseObject(pValue);
    else
        Velnor::VNObject::Release(pValue);
}

bool K3DItemExpression::RunAsBoolean(K3DSceneComposer::HostInterface *pHost)
{
    Velnor::VNObject *pValue = Run(pHost);
    // The boolean is read from the dereferenced target, so the value that leads to it is held
    // until after AsBoolean.
    Velnor::VNObject *pTarget = pValue != nullptr ? pValue->Dereference() : nullptr;
    const bool fResult = pTarget != nullptr && pTarget->AsBoolean();
    ReleaseValue(pValue);
    return fResult;
}

} // namespace KovaraGL
