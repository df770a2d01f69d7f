// KovaraGL::K3DItemExpression: one script text of a composition document
// (a condition, a "let" line, a flag expression) kept compiled for the
// composer items that run it.  The text runs in the script machine of the
// document's composition manager, with no "this" object; compile errors and
// raised exceptions go to the composition's host through the scene debug
// tracer (dropped when the composition has none).
//
// Texts of a document read from an untrusted origin would run with the
// program's full rights, so they are never compiled: the scope check
// answers why a text cannot run, and each holder reports that once.
#pragma once

#include "base/nsl_export.h"
#include "threed/composer/k3d_scene_composer.h"
#include "velnor/vn_expression_evaluator.h"

#include <cstdint>

namespace Velnor {
class VNObject;
class VNVirtualMachine;
} // namespace Velnor

namespace KovaraGL {

class K3DCompositionManager;

class NSL_EXPORT K3DItemExpression
{
public:
    // Why a text of an item can or cannot run.
    enum : int
    {
        scopeReady = 0,
        // Not inside a composition of a document with a manager.
        scopeNoComposition = 1,
        // The manager's scripting is not initialised.
        scopeNoMachine = 2,
        // The document came from an untrusted origin.
        scopeUntrusted = 3,
    };

    K3DItemExpression();
    ~K3DItemExpression();
    K3DItemExpression(const K3DItemExpression &) = delete;
    K3DItemExpression &operator=(const K3DItemExpression &) = delete;

    // The item serializer a controller belongs to, or null.
    static K3DSceneComposer::ItemSerializer *OwnerOf(const K3DSceneComposer::Controller *pController);
    // The machine the owner's texts run in (scopeReady), else null and the
    // reason.  The owner is the item serializer a controller belongs to.
    static int FindMachine(K3DSceneComposer::ItemSerializer *pOwner, Velnor::VNVirtualMachine *&pMachine);
    // Writes the reason to the trace once per reason: nReported keeps the
    // reasons already written (one word per controller).  pszWho names the
    // controller's type.  Nothing for scopeReady.
    static void ReportRefusal(uint32_t &nReported, int nScope, const char *pszWho);

    // Compiles the text for the machine (the holder's context made once and
    // kept); errors go to the host.  0, or 1 when the text does not compile
    // (the holder then has nothing to run).
    int Compile(Velnor::VNVirtualMachine *pMachine, const wchar_t *pwszText, K3DSceneComposer::HostInterface *pHost);
    // Runs the compiled code once.  A raised exception is reported to the
    // host and cleared, so that the next run starts clean.  The value (one
    // count, given back through ReleaseValue) or null.
    Velnor::VNObject *Run(K3DSceneComposer::HostInterface *pHost);
    // Compiled and not yet dropped.
    bool IsCompiled() const { return m_evaluator.GetScript() != nullptr; }
    void ReleaseValue(Velnor::VNObject *pValue);
    // Runs the code and answers the boolean of its value (false for none).
    bool RunAsBoolean(K3DSceneComposer::HostInterface *pHost);

private:
    Velnor::VNExpressionEvaluator m_evaluator;
};

} // namespace KovaraGL
