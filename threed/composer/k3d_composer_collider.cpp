// The collider controller: the markers of the item's model as collision
// shapes of the world the item registers into.
#include "threed/composer/k3d_composer_collider.h"

#include "threed/anim/k3d_model_buffer.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/scene/k3d_collision.h"

// Adds the markers of an item's model to a collision world, chosen by marker kind and lead id. The
// three settings live in members and are reached through the parameter accessors, so they hold
// without a bound sequencer. The constructor raises flagItemCollision to ask for the
// OnItemCollision hook, which lends the world this controller's flags while the markers are added
// and then puts the world's own bits back.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DSceneComposer::ColliderController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The constructor adds the rows in this order, so it must match paramMarkerType, paramLeadId and
// paramColliderFlags (0, 1, 2).
const Desc kColliderParameters[] = {
    {L"marker_type", K3DSceneComposer::typeString, 0x5, L"対象マーカー",
     L"コリジョン処理に追加するマーカーの種別を指定します", 0, 0.0, 1.0},
    {L"marker_lead_id", K3DSceneComposer::typeString, 0x1, L"対象マーカー・リードID",
     L"コリジョン処理に追加するマーカーの先頭IDを指定します。\n空文字列は全マーカーが対象になります。", 0, 0.0, 1.0},
    {L"collider_flags", K3DSceneComposer::typeInteger, 0x21, L"衝突フラグ",
     L"当たり判定の対象を判別するためのビット集合を指定する。\n（※マーカーにコライダ指標が定義されている場合には"
     L"そちらを優先）\nシステム既定値として 0x01 が形状、0x02 が移動障壁として定義済み。\n0x04 は当たり判定（敵）、"
     L"0x08 は（敵）攻撃当たり判定、0x10 はイベント発生判定として推奨。\n0x10～0x80 は未定義の予約領域で、0x0100 "
     L"以上がユーザー領域である。",
     0, 0.0, 1.0},
};

// This is 0x10, the bit the parameter's description suggests for event triggers.
const uint32_t defaultColliderFlags = 16;
// Marker collider indices become class bits from bit 0 on.
const int32_t markerClassBase = 0;

} // namespace

// A name's position is the kind code handed to AddMarkerShapes, so reordering the names changes
// which markers are picked: "collision" is 2.
const wchar_t *const K3DSceneComposer::ColliderController::s_markerKinds[5] = {
    L"position", L"bone_collider", L"collision", L"collider", L"effector",
};
const wchar_t K3DSceneComposer::ColliderController::s_everyMarker[] = L"every_marker";

K3DSceneComposer::ColliderController::ColliderController()
    : Controller(L"collider_controller"), m_nMarkerKind(-1), m_nColliderFlags(defaultColliderFlags)
{
    for (const Desc &desc : kColliderParameters)
        AddParameter(desc);
    m_nFlags |= flagItemCollision;
}

NSLObject *K3DSceneComposer::ColliderController::CreateObject()
{
    return new ColliderController;
}

int32_t K3DSceneComposer::ColliderController::GetParameterInteger(int nIndex)
{
    // Flags with bit 31 set show as a negative number and come back unchanged through
    // SetParameterInteger.
    return nIndex == paramColliderFlags ? (int32_t)m_nColliderFlags : 0;
}

void K3DSceneComposer::ColliderController::SetParameterInteger(int nIndex, int32_t n)
{
    if (nIndex == paramColliderFlags)
        m_nColliderFlags = (uint32_t)n;
}

const wchar_t *K3DSceneComposer::ColliderController::GetParameterString(int nIndex)
{
    if (nIndex == paramMarkerType)
        return m_nMarkerKind >= 0 && m_nMarkerKind < 5 ? s_markerKinds[m_nMarkerKind] : s_everyMarker;
    if (nIndex == paramLeadId)
        return m_strLeadId.GetTerminatedText();
    return nullptr;
}

void K3DSceneComposer::ColliderController::SetParameterString(int nIndex, const wchar_t *pwszText)
{
    if (nIndex == paramMarkerType)
    {
        // Starting from -1 means a text that matches no name, null included, ends as every marker,
        // while "collider" ends as 3.
        m_nMarkerKind = -1;
        const KSystem::KString strText(pwszText != nullptr ? pwszText : L"");
        for (int32_t i = 0; i < 5; ++i)
            if (strText == s_markerKinds[i])
            {
                m_nMarkerKind = i;
                break;
            }
    }
    else if (nIndex == paramLeadId)
        m_strLeadId.SetString(pwszText != nullptr ? pwszText : L"");
}

bool K3DSceneComposer::ColliderController::GetParameterOptions(int nIndex,
                                                               KSystem::KObjectArray<KSystem::KString> &options)
{
    if (nIndex != paramMarkerType)
        return false;
    for (const wchar_t *pwszKind : s_markerKinds)
        options.Add(new KSystem::KString(pwszKind));
    // This choice has no place in s_markerKinds because its code is -1, so it is added by hand
    // after the five kinds.
    options.Add(new KSystem::KString(s_everyMarker));
    return true;
}

void K3DSceneComposer::ColliderController::OnItemCollision(K3DScene *, ItemSerializer *pSerializer,
                                                           K3DCollision *pCollision)
{
    if (pSerializer == nullptr || pCollision == nullptr)
        return;
    K3DModelBuffer *pModel = pSerializer->GetModel();
    if (pModel == nullptr)
        return;
    const uint32_t nSaved = pCollision->GetAttributeBits();
    // The flags replace the world's bits instead of joining them: with 0x01 in the world and 0x10
    // here, the markers go in under 0x10, not 0x11.
    pCollision->SetAttributeBits(m_nColliderFlags);
    pModel->AddMarkerShapes(*pCollision, m_nMarkerKind, m_strLeadId.GetTerminatedText(), markerClassBase, nullptr);
    // A return added between the two calls would leave this controller's flags on whatever shapes
    // are registered next.
    pCollision->SetAttributeBits(nSaved);
}

} // namespace KovaraGL
