// The "mesh_editor" item: construction, the descriptor table, the type
// record published for the composer, the bridge face, the commands and the
// resolution of the material names and the bone space.
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"

#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene_space.h"

#include <cwchar>

// The class has two bases, the composer item and the bridge. The m_RuntimeClass used here is what
// the type record below hands to the composition managers.
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMeshEditorSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer,
                              KovaraGL::K3DMeshEditorBridge)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;

// The switch and the angle value share this label and text, just as the four material rows share
// theirs.
const wchar_t kEdgeAngleLabel[] = L"稜線角度を使用";
const wchar_t kEdgeAngleText[] = L"稜線法線を指定角度以上で分割するか指定します";
const wchar_t kMaterialText[] = L"描画に使用するマテリアルを指定します";

// The order of the rows is part of the contract: a row's place fixes its parameter index, counted
// on from the base table. By the range in the assertion below, mesh_editor is 19, material0 is 28
// and bake_instance_to_mesh is 48. Insert or move a row only together with the code that goes by
// these indexes.
const Desc kMeshEditorParameters[] = {
    {L"mesh_editor", K3DSceneComposer::typeData, 0x1001, L"メッシュエディタ", nullptr, 0, 0, 0},
    {L"mesh_primitive_type", K3DSceneComposer::typeString, 0x100D, L"プリミティブ", nullptr, 0, 0, 0},
    {L"mesh_edge_method", K3DSceneComposer::typeString, 0x100D, L"稜線分割",
     L"稜線の分割方法を指定します\npartial_edge: 稜線ごとに法線の分割を判定\nall_smooth: "
     L"全頂点の法線を分割しない\nall_div_points: 全頂点を面毎に分割する（但し法線はスムージング）\nall_flat: "
     L"全頂点を面毎に分割する（法線はフラット）\n",
     0, 0, 0},
    {L"mesh_edge_by_angle", K3DSceneComposer::typeBool, 0x1001, kEdgeAngleLabel, kEdgeAngleText, 0, 0, 0},
    {L"mesh_edge_angle", K3DSceneComposer::typeReal, 0x1041, kEdgeAngleLabel, kEdgeAngleText, 0, 0.0, 180.0},
    {L"mesh_div_ahead", K3DSceneComposer::typeBool, 0x1001, L"メッシュ細分化前処理",
     L"メッシュ細分化処理をコントローラーより前に行う", 0, 0, 0},
    {L"mesh_div_method", K3DSceneComposer::typeString, 0x100D, L"メッシュ細分化法",
     L"メッシュの細分化メソッドを指定します\nlerp: 線形補完\nbezier: ベジェ補完\n", 0, 0, 0},
    {L"mesh_div_horz", K3DSceneComposer::typeInteger, 0x1001, L"メッシュ水平細分化", nullptr, 0, 0, 0},
    {L"mesh_div_vert", K3DSceneComposer::typeInteger, 0x1001, L"メッシュ垂直細分化", nullptr, 0, 0, 0},
    {L"material0", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[0]", kMaterialText, 0, 0, 0},
    {L"material1", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[1]", kMaterialText, 0, 0, 0},
    {L"material2", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[2]", kMaterialText, 0, 0, 0},
    {L"material3", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[3]", kMaterialText, 0, 0, 0},
    {L"enable_collider", K3DSceneComposer::typeBool, 0x1001, L"当たり判定生成", L"メッシュを当たり判定として設定します",
     0, 0, 0},
    {L"enable_collider_all", K3DSceneComposer::typeBool, 0x1001, L"全メッシュ当たり判定",
     L"全てのメッシュを当たり判定として設定します", 0, 0, 0},
    {L"collider_classes", K3DSceneComposer::typeInteger, 0x1021, L"衝突フラグ",
     L"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 が形状、0x02 "
     L"が移動障壁として定義済み。\n0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 "
     L"はイベント発生判定として推奨。\n0x10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。",
     0, 0, 0},
    {L"collision_alpha", K3DSceneComposer::typeInteger, 0x1001, L"当たり判定α閾値",
     L"インスタンスのα値がこの値以上の時に当たり判定を有効にする", 0, 0, 0},
    {L"col_div_horz", K3DSceneComposer::typeInteger, 0x1001, L"当たり判定メッシュ水平細分化", nullptr, 0, 0, 0},
    {L"col_div_vert", K3DSceneComposer::typeInteger, 0x1001, L"当たり判定メッシュ垂直細分化", nullptr, 0, 0, 0},
    {L"freeze_mesh", K3DSceneComposer::typeBool, 0x1001, L"メッシュ固定化",
     L"メッシュの動的な変形・生成を無効化し、メッシュを固定します", 0, 0, 0},
    {L"enable_bone", K3DSceneComposer::typeBool, 0x1001, L"ボーン変形有効", L"ボーン変形を有効化します", 0, 0, 0},
    {L"bone_ref", K3DSceneComposer::typeCommand, 0x1005, L"ボーン参照", L"ボーン変形に参照するルートボーンを指定します",
     0, 0, 0},
    {L"bone_auto_map", K3DSceneComposer::typeBool, 0x1101, L"ボーンから自動的にウェイトマップ作成", nullptr, 0, 0, 0},
    {L"bone_clear_map", K3DSceneComposer::typeBool, 0x1101, L"ボーン用ウェイトマップ削除", nullptr, 0, 0, 0},
    {L"bone_matrix_map", K3DSceneComposer::typeBool, 0x1101, L"ボーン用行列を現在の値に設定", nullptr, 0, 0, 0},
    {L"bone_normalize_weight", K3DSceneComposer::typeBool, 0x1101, L"ボーン・ウェイトマップを正規化", nullptr, 0, 0, 0},
    {L"bone_optimize_weight", K3DSceneComposer::typeBool, 0x1101, L"ボーン・ウェイトマップを最適化", nullptr, 0, 0, 0},
    {L"instancing", K3DSceneComposer::typeData, 0x1001, L"インスタンス", nullptr, 0, 0, 0},
    {L"sort_instance", K3DSceneComposer::typeBool, 0x1001, L"インスタンス・ソート", nullptr, 0, 0, 0},
    {L"bake_instance_to_mesh", K3DSceneComposer::typeBool, 0x1101, L"インスタンスをメッシュにベイク",
     L"インスタンスをメッシュにベイクします", 0, 0, 0},
};

// 19 to 48 inclusive makes 30 rows. The check catches an added or removed row, but not two rows
// that changed places.
static_assert(sizeof(kMeshEditorParameters) / sizeof(kMeshEditorParameters[0]) == 30, "indexes 19 to 48");

// The item's record, published for every composition manager.
const K3DCompositionTypeRecord kMeshEditItemRecords[] = {
    {L"mesh_editor", &K3DMeshEditorSerializer::m_RuntimeClass},
};

// The constructor of the one static object registers the item's record during static
// initialisation, so no explicit call is needed to make the mesh_editor type known.
struct PublishMeshEditRecords
{
    PublishMeshEditRecords()
    {
        K3DCompositionManager::AddBuiltinTypeRecords(
            K3DCompositionManager::kindItem, kMeshEditItemRecords,
            (uint32_t)(sizeof(kMeshEditItemRecords) / sizeof(kMeshEditItemRecords[0])));
    }
} g_publishMeshEditRecords;

} // namespace

// Chained to the common item table, whose parameters come before these.
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DMeshEditorSerializer::s_meshEditorTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kMeshEditorParameters) / sizeof(kMeshEditorParameters[0])),
    kMeshEditorParameters};

// Sets up an item that can be drawn before anything is loaded: default materials, no subdivision,
// no colliders and one instance. Nothing is built here; the buffers are filled by the first
// rebuild that finds a change.
K3DMeshEditorSerializer::K3DMeshEditorSerializer()
    : ItemBasicSerializer(L"mesh_editor", &s_meshEditorTable), m_enableCollider(0), m_enableColliderAll(0),
      m_collisionDirty(0), m_colliderClasses(1), m_collisionAlpha(255), m_colDivHorz(1), m_colDivVert(1), m_divAhead(0),
      m_freezeMesh(0), m_frozenBuilt(0), m_controllersApplied(0), m_enableBone(0)
{
    MeshParam &param = m_editor.GetMeshParam();
    param.flags = MeshParam::edgeAllSmooth | MeshParam::flagEdgeAngle;
    param.edgeAngle = 30.0f;
    // A division of 1 leaves the mesh as it is; the rebuild subdivides only for counts above 1.
    param.horizontalDivision = 1;
    param.verticalDivision = 1;
    param.divisionMethod = 1;
    param.primitiveType = 4;
    m_editor.SetParentInterface(this);
    for (uint32_t s = 0; s < slotCount; ++s)
    {
        // Slots start on a default material, so they are usable before ResolveMaterials has run.
        m_materials[s] = &g_defaultMaterials[0];
        m_meshCounts[s] = 0;
        m_collisionMeshCounts[s] = 0;
        // The bit is added to the flags already set on the buffer, which stay in force.
        m_vertexBuffers[s].SetBufferControlFlags(m_vertexBuffers[s].GetBufferControlFlags() | 2);
    }
    m_instances.InsertFront(K4DFloatMatrix(1, 1, 1, 1), Color3D(0xFFFFFFFFu, 0));
    ModifyFlags(flagPrepareFrame, 0);
    SetExtraClasses(GetExtraClasses() | 0x4 | 0x8);
}

K3DMeshEditorSerializer::~K3DMeshEditorSerializer()
{
    // The controllers go before the model they may still look at.
    m_controllers.RemoveAll();
    m_boneSpace.ReleaseReference();
}

NSLObject *K3DMeshEditorSerializer::CreateObject()
{
    // The cast settles which base the NSLObject pointer is taken from, as the class also derives
    // from the bridge. The caller receives a new object.
    return static_cast<K3DSceneItem *>(new K3DMeshEditorSerializer);
}

// Gives null both when the buffer has no render side and when that side is of another class, so
// callers must test the result before using it.
K3DRenderBuffer *K3DMeshEditorSerializer::RenderBufferOf(K3DVertexBuffer &buffer)
{
    K3DVertexBufferInterface *pRender = buffer.GetRenderVertexBuffer();
    if (pRender == nullptr)
        return nullptr;
    return static_cast<K3DRenderBuffer *>(pRender->DynamicCast(&K3DRenderBuffer::m_RuntimeClass));
}

// Without a scene nothing is rebuilt, and the pending change stays pending for a later call.
void K3DMeshEditorSerializer::UpdateMesh()
{
    if (K3DScene *pScene = ItemCommonSerializer::GetScene())
        RebuildMesh(pScene);
}

// Only stores the name and drops the old pointer. Until ResolveMaterials runs the slot is null,
// which BuildRenderBuffers replaces by the default material. A null name is stored as an empty
// one.
void K3DMeshEditorSerializer::SetMaterialName0(const wchar_t *pwszName)
{
    m_materialNames[0].SetString(pwszName != nullptr ? pwszName : L"");
    m_materials[0] = nullptr;
}

// Commands ----------------------------------------------------------------------

void K3DMeshEditorSerializer::SendCommand(const wchar_t *pwszCommand, uint32_t a, uint32_t b, uint32_t c)
{
    // The base class gets each command first. What follows only adds a trace message at
    // InitializeItem, telling the user that this item's mesh is not frozen.
    ItemBasicSerializer::SendCommand(pwszCommand, a, b, c);
    if (pwszCommand == nullptr || wcscmp(pwszCommand, L"InitializeItem") != 0)
        return;
    K3DSceneComposer::Composition *pComposition = GetComposition();
    if (pComposition == nullptr || m_freezeMesh != 0)
        return;
    K3DSceneComposer *pComposer = pComposition->GetComposer();
    if (pComposer == nullptr)
        return;
    // The name is an argument of the constant format, never a format itself.
    KSystem::KString strMessage;
    strMessage.Format(L"'%s' はメッシュ固定化されていません。\n", ComposerText(m_strId));
    pComposer->TraceText(strMessage.GetTerminatedText());
}

void K3DMeshEditorSerializer::ApplySequencers(double frame, int nMode)
{
    // The base class runs first in each mode; only mode 3 goes on to clear the extra instances.
    ItemBasicSerializer::ApplySequencers(frame, nMode);
    if (nMode != 3)
        return;
    // Held until the function returns, so the instance list does not change under another thread
    // that takes the same lock.
    InstanceLock lock(m_lock);
    m_instances.ClearExtra();
}

// Bit 0x1 of the mask resolves the materials and bit 0x2 the bone reference; a mask of 3 does
// both. Both come after the base class has attached its controllers, and its result is returned
// unchanged.
int K3DMeshEditorSerializer::AttachControllers(KSystem::KObject *pComposition, uint32_t nMask)
{
    const int nResult = ItemBasicSerializer::AttachControllers(pComposition, nMask);
    if ((nMask & 0x1) != 0)
        ResolveMaterials();
    if ((nMask & 0x2) != 0)
        ResolveBoneSpace();
    return nResult;
}

// Materials and the bone space ------------------------------------------------

K3DMaterial *K3DMeshEditorSerializer::LookUpMaterial(K3DSceneComposer *pComposer, const wchar_t *pwszName)
{
    // The places are searched from the most specific to the most general and the first hit wins,
    // so a material held directly as an asset hides one of the same name in a library.
    K3DSceneComposer::ResourceAssets &assets = pComposer->GetAssets();
    // An asset of the document holding a material.
    if (K3DSceneComposer::ResourceContainer *pRecord = assets.FindRecord(pwszName))
        if (K3DMaterial *pMaterial = KSystem::TypedCast<K3DMaterial>(pRecord->GetHeldObject()))
            return pMaterial;
    // The document's own library (its linked libraries with it).
    if (K3DMaterial *pMaterial = assets.GetMaterialLibrary().GetMaterial(pwszName))
        return pMaterial;
    // "library#name": the material library asset of that id.
    if (wcschr(pwszName, L'#') != nullptr)
        if (K3DMaterial *pMaterial = assets.FindMaterialEntry(pwszName))
            return pMaterial;
    // A plain name in the first material library asset that has it.
    for (uint32_t i = 0; i < assets.GetRecordCount(); ++i)
    {
        // Records that are empty or hold something other than a material library are passed over.
        K3DSceneComposer::ResourceContainer *pRecord = assets.GetRecordAt(i);
        K3DMaterialLibrary *pLibrary =
            pRecord != nullptr ? KSystem::TypedCast<K3DMaterialLibrary>(pRecord->GetHeldObject()) : nullptr;
        if (pLibrary != nullptr)
            if (K3DMaterial *pMaterial = pLibrary->GetMaterial(pwszName))
                return pMaterial;
    }
    return nullptr;
}

// Points each slot at the material its name stands for. A slot without a name, or without a
// composer to ask, gets the first default material. A name that is not found leaves null, which
// drawing replaces by the default but the collision build passes on as it is.
void K3DMeshEditorSerializer::ResolveMaterials()
{
    K3DSceneComposer *pComposer = nullptr;
    bool bComposerFetched = false;
    for (uint32_t s = 0; s < slotCount; ++s)
    {
        m_materials[s] = &g_defaultMaterials[0];
        if (m_materialNames[s].GetLength() == 0)
            continue;
        // The composer is fetched once, at the first slot that has a name. The separate flag
        // remembers a null result too, so the lookup is not repeated for the other slots.
        if (!bComposerFetched)
        {
            K3DSceneComposer::Composition *pComposition = GetComposition();
            pComposer = pComposition != nullptr ? pComposition->GetComposer() : nullptr;
            bComposerFetched = true;
        }
        if (pComposer == nullptr)
            continue;
        m_materials[s] = LookUpMaterial(pComposer, m_materialNames[s].GetTerminatedText());
        // Built meshes may still refer to the former material, so each looked-up slot asks for a
        // rebuild, even if the lookup gave the same material again.
        MarkForRebuild();
    }
}

// An empty path releases the bone space. A missing composition leaves the former reference as it
// is, whereas a path that finds no item replaces it with null.
void K3DMeshEditorSerializer::ResolveBoneSpace()
{
    if (m_boneRef.GetLength() == 0)
    {
        m_boneSpace.ReleaseReference();
        return;
    }
    K3DSceneComposer::Composition *pComposition = GetComposition();
    if (pComposition == nullptr)
        return;
    m_boneSpace = pComposition->FindItemByPath(m_boneRef.GetTerminatedText());
}

// Applies the same tests as ApplyBoneDeformation (bone flag, name, item found at that path) and
// stops at the first layer that passes. It looks at the item's own model, not at a controller's
// result.
bool K3DMeshEditorSerializer::IsBoneLayerBound()
{
    K3DSceneComposer::Composition *pComposition = GetComposition();
    if (pComposition == nullptr)
        return false;
    for (uint32_t i = 0; i < m_editor.GetWeightLayerCount(); ++i)
    {
        const K3DMeshEditor::WeightLayerInfo *pInfo = m_editor.GetWeightLayerInfo(i);
        const wchar_t *pwszName = m_editor.GetWeightLayerName(i);
        if (pInfo != nullptr && (pInfo->flags & K3DMeshEditor::WeightLayerInfo::flagBoneWeights) != 0 &&
            pwszName != nullptr && pComposition->FindItemByPath(pwszName) != nullptr)
            return true;
    }
    return false;
}

void K3DMeshEditorSerializer::ClearBoneLayers()
{
    // Goes from the last layer to the first, because a removal moves the later layers down. With
    // layers 1 and 2 flagged, an upward loop would remove 1, see the old 2 take its place and step
    // past it. The form of the condition also ends the unsigned count correctly at zero layers.
    for (uint32_t i = m_editor.GetWeightLayerCount(); i-- > 0;)
    {
        const K3DMeshEditor::WeightLayerInfo *pInfo = m_editor.GetWeightLayerInfo(i);
        if (pInfo != nullptr && (pInfo->flags & K3DMeshEditor::WeightLayerInfo::flagBoneWeights) != 0)
            m_editor.RemoveWeightLayers(i, 1);
    }
    // Requested even if no layer was removed.
    MarkForRebuild();
}

} // namespace KovaraGL
