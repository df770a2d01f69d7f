// KovaraGL::K3DQuickVisibleFlagController: the "quick_vis_flag"
// controller.  It shows and hides its item from up to four script
// variables: each flag expression is evaluated once, when the controller is
// bound in its composition, normally to a reference to a variable; every
// step the current booleans behind those values are combined with "and" or
// "or", optionally negated, and written to the item's visible flag.  Without
// any usable value the default decides: invisible, visible, or the item's
// own timeline.  Expressions of a document of untrusted origin are never
// evaluated (they have no value).
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/composer/k3d_composer_controller.h"
#include "velnor/vn_object.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DQuickVisibleFlagController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(K3DQuickVisibleFlagController)

public:
    enum : int
    {
        paramNegLogic = 0,
        paramCombLogic = 1,
        paramDefaultFlag = 2,
        paramFirstExpression = 3,
        expressionCount = 4,
    };
    enum : int32_t
    {
        combineAnd = 0,
        combineOr = 1,
        defaultInvisible = 0,
        defaultVisible = 1,
        defaultTimeline = 2,
    };
    enum : uint32_t
    {
        // The attachment flag that binds the expressions: the script stage
        // of a document's attachment (an item added at run time gets it too).
        attachBindScripts = 0x08,
    };

    K3DQuickVisibleFlagController();
    ~K3DQuickVisibleFlagController() override;

    static NSLObject *CreateObject();

    bool GetParameterBool(int nIndex) override;
    const wchar_t *GetParameterString(int nIndex) override;
    void SetParameterBool(int nIndex, bool f) override;
    // 1 and 2 take a text of their choice table (others are ignored); 3 to
    // 6 store a changed expression and bind it at once.
    void SetParameterString(int nIndex, const wchar_t *pwszText) override;
    bool GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options) override;
    uint32_t AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer, uint32_t nMask) override;
    void Advance(K3DScene *pScene, K3DSceneComposer::ItemSerializer *pSerializer, int32_t nUpdate) override;
    void LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double frame, int nMode) override;

    // Evaluates expression i once and keeps its value (none without text,
    // owner, composition or a script machine that may run it).
    void BindExpression(int i);
    // The visible flag the bound values give, from the current one.
    bool EvaluateVisibility(bool fCurrent);
    bool IsResultValid() const { return m_bResultValid; }
    bool HasExpressionValue(int i) const;

private:
    K3DSceneComposer::ItemSerializer *GetOwnerItem() const;
    static K3DSceneComposer::CommonSerializer *AsCommonSerializer(K3DSceneComposer::ItemSerializer *pSerializer);

    bool m_bCommandsOff;
    bool m_bResultValid;
    bool m_bRememberedVisible;
    bool m_bNegativeLogic;
    int32_t m_nCombination;
    int32_t m_nDefault;
    KSystem::KString m_expressions[expressionCount];
    Velnor::VNObjectHolder m_values[expressionCount];
    // The reasons for refusing to evaluate, each reported once.
    uint32_t m_nRefusals;
};

} // namespace KovaraGL
