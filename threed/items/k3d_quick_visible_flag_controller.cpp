// The visibility-flag controller: the item's visible flag from up to four
// script variables.
#include "threed/items/k3d_quick_visible_flag_controller.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition.h"
#include "threed/items/k3d_item_expression.h"

#include <cwchar>

// Drives an item's visible flag from script variables. An expression is compiled and run when its
// text changes or when scripts are bound on attaching, and the resulting object is kept in a
// holder. Advance then reads the held objects through their references, joins them and writes the
// flag, so a change of a variable shows without running the script again. LateAdvance remembers
// the flag from before a valid result and puts it back if the timeline was found disabled.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DQuickVisibleFlagController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

const wchar_t kExpressionDescription[] =
    L"Velnor 変数を参照する式\n※式は毎回評価されず、参照先の変数の内容を評価します";

// The four expression rows have to stay consecutive and in this order: the accessors turn an index
// into a slot by subtracting paramFirstExpression.
const Desc kFlagParameters[] = {
    {L"neg_logic", K3DSceneComposer::typeBool, 1, L"不論理",
     L"評価を負論理で行うか？\n全ての条件の合成の評価の論理否定", 0, 0.0, 1.0},
    {L"comb_logic", K3DSceneComposer::typeString, 13, L"結合論理", L"複数のフラグを指定した場合の結合方法", 0, 0.0,
     1.0},
    {L"default_flag", K3DSceneComposer::typeString, 13, L"デフォルト値", nullptr, 0, 0.0, 1.0},
    {L"flag_expr0", K3DSceneComposer::typeCommand, 1, L"フラグ式1", kExpressionDescription, 0, 0.0, 1.0},
    {L"flag_expr1", K3DSceneComposer::typeCommand, 1, L"フラグ式2", kExpressionDescription, 0, 0.0, 1.0},
    {L"flag_expr2", K3DSceneComposer::typeCommand, 1, L"フラグ式3", kExpressionDescription, 0, 0.0, 1.0},
    {L"flag_expr3", K3DSceneComposer::typeCommand, 1, L"フラグ式4", kExpressionDescription, 0, 0.0, 1.0},
};

struct Choice
{
    const wchar_t *m_pwszText;
    int32_t m_nValue;
};

// These numbers are what TakeChoice stores and what EvaluateVisibility compares with the combine
// and default constants, so both sides have to agree.
const Choice kCombinations[] = {{L"and", 0}, {L"or", 1}};
const Choice kDefaults[] = {{L"invisible", 0}, {L"visible", 1}, {L"timeline", 2}};

template <size_t N> const wchar_t *ChoiceText(const Choice (&table)[N], int32_t nValue)
{
    for (const Choice &choice : table)
        if (choice.m_nValue == nValue)
            return choice.m_pwszText;
    return nullptr;
}

// A text outside the table leaves the value as it was.
template <size_t N> void TakeChoice(const Choice (&table)[N], const wchar_t *pwszText, int32_t &nValue)
{
    if (pwszText == nullptr)
        return;
    // The comparison is exact and case-sensitive: "or" selects 1, while "OR" matches nothing.
    for (const Choice &choice : table)
        if (wcscmp(choice.m_pwszText, pwszText) == 0)
        {
            nValue = choice.m_nValue;
            return;
        }
}

const char kWho[] = "quick_vis_flag";

} // namespace

K3DQuickVisibleFlagController::K3DQuickVisibleFlagController()
    : Controller(L"quick_vis_flag"), m_bCommandsOff(false), m_bResultValid(false), m_bRememberedVisible(true),
      m_bNegativeLogic(false), m_nCombination(combineAnd), m_nDefault(defaultVisible), m_nRefusals(0)
{
    // The item's update runs every step, so that the flag follows the
    // variables.
    m_nFlags |= flagItemUpdate;
    for (const Desc &desc : kFlagParameters)
        AddParameter(desc);
}

K3DQuickVisibleFlagController::~K3DQuickVisibleFlagController() = default;

NSLObject *K3DQuickVisibleFlagController::CreateObject()
{
    return new K3DQuickVisibleFlagController();
}

K3DSceneComposer::ItemSerializer *K3DQuickVisibleFlagController::GetOwnerItem() const
{
    return K3DItemExpression::OwnerOf(this);
}

K3DSceneComposer::CommonSerializer *
K3DQuickVisibleFlagController::AsCommonSerializer(K3DSceneComposer::ItemSerializer *pSerializer)
{
    return pSerializer != nullptr ? static_cast<K3DSceneComposer::CommonSerializer *>(
                                        pSerializer->DynamicCast(&K3DSceneComposer::CommonSerializer::m_RuntimeClass))
                                  : nullptr;
}

// Parameters ------------------------------------------------------------------------------

bool K3DQuickVisibleFlagController::GetParameterBool(int nIndex)
{
    return nIndex == paramNegLogic ? m_bNegativeLogic : false;
}

const wchar_t *K3DQuickVisibleFlagController::GetParameterString(int nIndex)
{
    if (nIndex == paramCombLogic)
        return ChoiceText(kCombinations, m_nCombination);
    if (nIndex == paramDefaultFlag)
        return ChoiceText(kDefaults, m_nDefault);
    if (nIndex >= paramFirstExpression && nIndex < paramFirstExpression + expressionCount)
        return ComposerText(m_expressions[nIndex - paramFirstExpression]);
    return nullptr;
}

void K3DQuickVisibleFlagController::SetParameterBool(int nIndex, bool f)
{
    if (nIndex == paramNegLogic)
        m_bNegativeLogic = f;
}

void K3DQuickVisibleFlagController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramCombLogic)
        TakeChoice(kCombinations, pwszText, m_nCombination);
    else if (nIndex == paramDefaultFlag)
        TakeChoice(kDefaults, pwszText, m_nDefault);
    else if (nIndex >= paramFirstExpression && nIndex < paramFirstExpression + expressionCount)
    {
        const int i = nIndex - paramFirstExpression;
        const wchar_t *pwszNew = pwszText != nullptr ? pwszText : L"";
        // Setting the same text again keeps the bound object and skips compiling. A new text has
        // to be stored before BindExpression, which reads it from m_expressions.
        if (m_expressions[i] == pwszNew)
            return;
        m_expressions[i] = pwszNew;
        BindExpression(i);
    }
}

bool K3DQuickVisibleFlagController::GetParameterOptions(int nIndex, KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramCombLogic)
        return false;
    for (const Choice &choice : kCombinations)
        options.Add(new KSystem::KString(choice.m_pwszText));
    return true;
}

// Binding ---------------------------------------------------------------------------------

bool K3DQuickVisibleFlagController::HasExpressionValue(int i) const
{
    return i >= 0 && i < expressionCount && m_values[i].GetValue() != nullptr;
}

void K3DQuickVisibleFlagController::BindExpression(int i)
{
    if (i < 0 || i >= expressionCount)
        return;
    Velnor::VNObjectHolder &holder = m_values[i];
    K3DSceneComposer::ItemSerializer *pOwner = GetOwnerItem();
    K3DSceneComposer::Composition *pComposition = pOwner != nullptr ? pOwner->GetComposition() : nullptr;
    // Without a composition the slot is emptied but the text stays, so AttachComposition can bind
    // it later.
    if (m_expressions[i].GetLength() == 0 || pComposition == nullptr)
    {
        holder.Assign(nullptr);
        return;
    }
    // Noted here for LateAdvance, so the value dates from the last binding that had both a text
    // and a composition.
    m_bCommandsOff = pComposition->IsTimelineDisabled();
    Velnor::VNVirtualMachine *pMachine = nullptr;
    const int nScope = K3DItemExpression::FindMachine(pOwner, pMachine);
    if (nScope != K3DItemExpression::scopeReady)
    {
        K3DItemExpression::ReportRefusal(m_nRefusals, nScope, kWho);
        holder.Assign(nullptr);
        return;
    }
    // The value outlives the evaluation's own context: the holder gives it
    // back by the plain release.
    K3DItemExpression expression;
    K3DSceneComposer::HostInterface *pHost = pOwner->GetCompositionHost();
    Velnor::VNObject *pValue = nullptr;
    // A compile error leaves pValue null, and assigning that empties the slot; EvaluateVisibility
    // then passes over it instead of counting it as false.
    if (expression.Compile(pMachine, ComposerText(m_expressions[i]), pHost) == 0)
        pValue = expression.Run(pHost);
    holder.m_pContext = nullptr;
    holder.Assign(pValue);
}

uint32_t K3DQuickVisibleFlagController::AttachComposition(KSystem::KObject *pComposition, KSystem::KObject *pSerializer,
                                                          uint32_t nMask)
{
    const uint32_t nResult = Controller::AttachComposition(pComposition, pSerializer, nMask);
    // All four slots are run again, which also catches expressions set before the item had a
    // composition.
    if ((nMask & attachBindScripts) != 0)
        for (int i = 0; i < expressionCount; ++i)
            BindExpression(i);
    return nResult;
}

// Steps ------------------------------------------------------------------------------------

bool K3DQuickVisibleFlagController::EvaluateVisibility(bool fCurrent)
{
    // The start value is the neutral one, true for "and" and false for "or", so the first bound
    // variable decides. For "or" with the values false and true the accumulator goes false, false,
    // true, and negative logic turns the final true into false.
    bool fAccumulator = m_nCombination != combineOr;
    bool fValid = false;
    for (const Velnor::VNObjectHolder &holder : m_values)
    {
        Velnor::VNObject *pTarget = holder.GetValue() != nullptr ? holder.GetValue()->Dereference() : nullptr;
        // An unset slot, or one whose reference leads nowhere, takes no part. Were it read as
        // false, a single empty slot would make every "and" false.
        if (pTarget == nullptr)
            continue;
        const bool b = pTarget->AsBoolean();
        fValid = true;
        if (m_nCombination == combineAnd)
            fAccumulator = fAccumulator && b;
        else if (m_nCombination == combineOr)
            fAccumulator = fAccumulator || b;
    }
    // The negation applies to the joined result, not to the single flags. The default below is
    // returned as it stands, without negation.
    if (m_bNegativeLogic)
        fAccumulator = !fAccumulator;
    // LateAdvance reads this to tell whether the visible flag is now the controller's doing.
    m_bResultValid = fValid;
    if (fValid)
        return fAccumulator;
    if (m_nDefault == defaultInvisible)
        return false;
    if (m_nDefault == defaultVisible)
        return true;
    // The "timeline" choice: the flag passed in comes back, so Advance writes what was already
    // there.
    return fCurrent;
}

void K3DQuickVisibleFlagController::Advance(K3DScene *, K3DSceneComposer::ItemSerializer *pSerializer, int32_t)
{
    if (K3DSceneComposer::CommonSerializer *pCommon = AsCommonSerializer(pSerializer))
        pCommon->SetItemVisible(EvaluateVisibility(pCommon->IsItemVisible()));
}

void K3DQuickVisibleFlagController::LateAdvance(K3DSceneComposer::ItemSerializer *pSerializer, double, int nMode)
{
    if (nMode != K3DSceneComposer::Composition::modeInitial)
        return;
    K3DSceneComposer::CommonSerializer *pCommon = AsCommonSerializer(pSerializer);
    if (pCommon == nullptr)
        return;
    // While no valid result stands, the flag is still the item's own and is worth remembering.
    // Afterwards it holds this controller's output, and storing that would lose the original.
    if (!m_bResultValid)
        m_bRememberedVisible = pCommon->IsItemVisible();
    else if (m_bCommandsOff)
    {
        // An item visible at first and then hidden by its variables becomes visible again here.
        // Clearing the mark afterwards lets the next initial pass remember the flag afresh.
        pCommon->SetItemVisible(m_bRememberedVisible);
        m_bResultValid = false;
    }
}

} // namespace KovaraGL
