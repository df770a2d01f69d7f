// The mesh-buffer item: its parameter table, construction, the slots and
// the rebuild steps (stored meshes, generators, the static bake, the
// material resolution and the item's own collision world).
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_buffer.h"

#include <cmath>
#include <cwchar>

// Builds an item's drawable and collidable geometry from stored meshes and generator controllers.
// A rebuild runs in order: ResolveMaterials turns names into pointers, LoadStoredMeshes empties
// and refills the buffers, RunGenerators adds to them, BakeBuffers flattens a static item, and
// BuildCollision copies the result into the item's own collision world. SetMaterialCount decides
// how many slots there are, and the other steps loop up to that count. The steps share m_bRebuild,
// which LoadStoredMeshes consumes, and m_bColliderDirty, which it sets for BuildCollision. Each
// step takes m_lock by itself, so the lock is not held from one step to the next.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshBufferItemController, KovaraGL::K3DSceneComposer::Controller)
NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::K3DMeshBufferItemSerializer, KovaraGL::K3DSceneComposer::ItemBasicSerializer)

namespace KovaraGL {

namespace {

typedef K3DSceneComposer::ParameterDesc Desc;
typedef K3DSceneComposer::Controller Controller;

const wchar_t kMaterialDescription[] = L"描画に使用するマテリアルを指定します";
const wchar_t kMeshDescription[] = L"静的なメッシュデータ";
const wchar_t kClassesDescription[] =
    L"当たり判定の対象を判別するためのビット集合を指定する。\n"
    L"システム既定値として 0x01 が形状、0x02 が移動障壁として定義済み。\n"
    L"0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 はイベント発生判定として推奨。\n"
    L"0x10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。";

// The row order must match the param enum of the header, which numbers these rows from 19 after
// those of the base table. Row 0 is paramDynamicMesh (19) and the last of the 25 rows is
// paramCullingAngleGap (43). Materials and meshes alternate, so slot i has its material at 21 + 2i
// and its mesh at 22 + 2i: "mesh_data2" is 26. A row inserted or moved here shifts every index
// after it.
const Desc kMeshBufferParameters[] = {
    {L"dynamic_mesh", K3DSceneComposer::typeString, 0x1005, L"動的メッシュ",
     L"メッシュバッファの更新モードを指定します", 0, 0, 0},
    {L"material_count", K3DSceneComposer::typeInteger, 0x1011, L"マテリアル数", nullptr, 0, 0, 0},
    {L"material", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[0]", kMaterialDescription, 0, 0, 0},
    {L"mesh_data", K3DSceneComposer::typeData, 0x1001, L"メッシュ[0]", kMeshDescription, 0, 0, 0},
    {L"material1", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[1]", kMaterialDescription, 0, 0, 0},
    {L"mesh_data1", K3DSceneComposer::typeData, 0x1001, L"メッシュ[1]", kMeshDescription, 0, 0, 0},
    {L"material2", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[2]", kMaterialDescription, 0, 0, 0},
    {L"mesh_data2", K3DSceneComposer::typeData, 0x1001, L"メッシュ[2]", kMeshDescription, 0, 0, 0},
    {L"material3", K3DSceneComposer::typeCommand, 0x1005, L"マテリアル[3]", kMaterialDescription, 0, 0, 0},
    {L"mesh_data3", K3DSceneComposer::typeData, 0x1001, L"メッシュ[3]", kMeshDescription, 0, 0, 0},
    {L"enable_collider", K3DSceneComposer::typeBool, 0x1001, L"当たり判定", L"メッシュを当たり判定として設定します", 0,
     0, 0},
    {L"collider_classes", K3DSceneComposer::typeInteger, 0x1021, L"衝突フラグ", kClassesDescription, 0, 0, 0},
    {L"collision_alpha", K3DSceneComposer::typeInteger, 0x1001, L"当たり判定α閾値",
     L"インスタンスのα値がこの値以上の時に当たり判定を有効にする", 0, 0, 0},
    {L"visible_mask", K3DSceneComposer::typeInteger, 0x1021, L"表示マスク",
     L"表示するマテリアルのビットマスクを指定します。", 0, 0, 0},
    {L"collider_mask", K3DSceneComposer::typeInteger, 0x1021, L"当たり判定マスク",
     L"当たり判定対象とするマテリアルのビットマスクを指定します。", 0, 0, 0},
    {L"enable_instancing", K3DSceneComposer::typeBool, 0x2001, L"複数描画有効", L"インスタンシング描画を行います", 0, 0,
     0},
    {L"instancing", K3DSceneComposer::typeData, 0x2001, L"インスタンス", nullptr, 0, 0, 0},
    {L"instance_rotate", K3DSceneComposer::typeRotation, 0x2001, L"回転", nullptr, 0, 0, 0},
    {L"instance_zoom", K3DSceneComposer::typeScale, 0x2001, L"拡大", nullptr, 0, 0, 0},
    {L"sorting_method", K3DSceneComposer::typeString, 0x2005, L"ソート", nullptr, 0, 0, 0},
    {L"culling_method", K3DSceneComposer::typeString, 0x2015, L"カリング", nullptr, 0, 0, 0},
    {L"culling_near_z", K3DSceneComposer::typeReal, 0x2001, L"カリング最近ｚ", nullptr, 0, 0, 0},
    {L"culling_far_z", K3DSceneComposer::typeReal, 0x2001, L"カリング最遠ｚ", nullptr, 0, 0, 0},
    {L"culling_offset", K3DSceneComposer::typeReal, 0x2001, L"カリングオフセット", nullptr, 0, 0, 0},
    {L"culling_angle_gap", K3DSceneComposer::typeReal, 0x2001, L"カリング遊び角",
     L"カリングを行わない追加の遊び視野角[deg]", 0, 0, 0},
};

bool IsMeshController(Controller *pController)
{
    // This class test is what makes the static_cast in EnabledGenerator valid, since an item may
    // also carry controllers of other kinds.
    return pController != nullptr && pController->IsKindOf(&K3DMeshBufferItemController::m_RuntimeClass);
}

// The enabled generator at the index, or null.
K3DMeshBufferItemController *EnabledGenerator(K3DSceneComposer::ItemSerializer *pItem, int i)
{
    Controller *pController = pItem->GetControllerAt(i);
    if (!IsMeshController(pController) || (pController->GetFlags() & Controller::flagDisabled) != 0)
        return nullptr;
    return static_cast<K3DMeshBufferItemController *>(pController);
}

typedef KSystem::KCriticalSectionLock ItemLock;

// A buffer's primitive lists as one set, each list carried by the
// transformation it was added under (what drawing applies to it).
int32_t CollectPlaced(K3DVertexBufferData &set, K3DVertexBufferInterface *pBuffer)
{
    // Only a K3DRenderBuffer exposes its entries with their transformations; any other kind of
    // buffer is collected whole by AppendVertexBuffer.
    auto *pRender = KSystem::TypedCast<K3DRenderBuffer>(pBuffer->GetRenderVertexBuffer());
    if (pRender == nullptr)
        return K3DVertexBufferData::AppendVertexBuffer(set, pBuffer);
    // The entries are read through raw pointers into the render buffer, so its lock is held until
    // the last one has been appended.
    KSystem::KCriticalSectionLock lock(&pRender->GetLock());
    const uint32_t n = pRender->GetMeshCount();
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DRenderBuffer::PrimitiveEntry *pEntry = pRender->GetEntryAt(i);
        if (pEntry == nullptr || pEntry->typePrimitive < 0 || pEntry->nVertices == 0)
            continue;
        // Passing the entry's transformation along lets lists added under different
        // transformations end up in one set, each at its own place. The first failing append ends
        // the walk and leaves the earlier lists in the set, so a caller must check the result
        // before using it.
        const int32_t nResult = set.Append(pEntry->pMaterial, pEntry->typePrimitive, pEntry->nIndices,
                                           pEntry->nVertices, 0, pEntry->pvVertex, pEntry->pvNormal, pEntry->pvUVMap,
                                           pEntry->pColor, nullptr, pEntry->pIndexedList, pEntry->pTransformation);
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

} // namespace

// Indexed by the mode value: modeStatic is 0, modeUpdatable 1 and modeDynamic 2, so the order must
// follow that enum.
const wchar_t *const K3DMeshBufferItemSerializer::s_modeNames[3] = {L"static", L"updatable", L"dynamic"};
const K3DSceneComposer::ItemSerializer::DescriptorTable K3DMeshBufferItemSerializer::s_meshBufferTable = {
    &ItemCommonSerializer::s_itemTable, (uint32_t)(sizeof(kMeshBufferParameters) / sizeof(kMeshBufferParameters[0])),
    kMeshBufferParameters};

// Both dirty flags start at 1 so that the first pass builds the buffers and the collision world.
// The masks start at 0xF, one bit for each of the four possible slots.
K3DMeshBufferItemSerializer::K3DMeshBufferItemSerializer()
    : ItemBasicSerializer(L"mesh_buffer", &s_meshBufferTable), m_nMeshMode(modeDynamic), m_bRebuild(1),
      m_bEnableCollider(0), m_bColliderDirty(1), m_bEnableInstancing(0), m_nBufferCount(0), m_nColliderClasses(1),
      m_nVisibleMask(0xF), m_nColliderMask(0xF), m_materials{}, m_nCollisionAlpha(255), m_rCullingOffset(0.0),
      m_rCullingAngleGap(0.0)
{
    ModifyFlags(flagPrepareFrame, 0);
    SetExtraClasses(GetExtraClasses() | 0xC);
    // Creates slot 0. It relies on m_nBufferCount having been initialised to 0, because new slots
    // are made from that count upward.
    SetMaterialCount(1);
}

K3DMeshBufferItemSerializer::~K3DMeshBufferItemSerializer()
{
    // The controllers go while the buffers they may name still stand.
    m_controllers.RemoveAll();
}

NSLObject *K3DMeshBufferItemSerializer::CreateObject()
{
    return static_cast<K3DSceneItem *>(new K3DMeshBufferItemSerializer);
}

// Runs the enabled generators in controller order, so the order of the controllers is the order in
// which they write. The result of Generate is not looked at: a generator that fails does not keep
// the later ones from running.
void K3DMeshBufferItemSerializer::InvokeGenerators(K3DScene *pScene, K3DSceneComposer::ItemCommonSerializer *pItem,
                                                   K3DVertexBufferInterface *const *ppBuffers, uint32_t nCount)
{
    if (pItem == nullptr)
        return;
    const int nControllers = pItem->GetControllerCount();
    for (int i = 0; i < nControllers; ++i)
        if (K3DMeshBufferItemController *pGenerator = EnabledGenerator(pItem, i))
            pGenerator->Generate(pScene, pItem, ppBuffers, nCount);
}

void K3DMeshBufferItemSerializer::BuildMeshes(K3DScene *pScene, K3DVertexBufferInterface *const *ppBuffers,
                                              uint32_t nCount)
{
    // Writes into the caller's buffers, not the item's own, and does not clear them first. A null
    // entry gets no stored mesh but is still handed to the generators, with nCount unchanged, even
    // where nCount exceeds the item's slot count.
    ItemLock lock(&m_lock);
    for (uint32_t i = 0; i < m_nBufferCount && i < nCount; ++i)
        if (ppBuffers[i] != nullptr)
            m_meshData.GetAt(i)->WriteToBuffer(ppBuffers[i]);
    InvokeGenerators(pScene, this, ppBuffers, nCount);
}

void K3DMeshBufferItemSerializer::SetMaterialCount(int32_t n)
{
    // n − 1 taken in 64 bits (INT_MIN − 1 does not wrap), clamped to 0..3.
    int64_t nMinus = (int64_t)n - 1;
    // For example n = 0 gives -1, clamped to 0, so one slot; n = 9 gives 8, clamped to 3, so four
    // slots.
    nMinus = nMinus < 0 ? 0 : (nMinus > 3 ? 3 : nMinus);
    const uint32_t nNew = (uint32_t)nMinus + 1;
    ItemLock lock(&m_lock);
    if (nNew < m_nBufferCount)
    {
        m_meshData.SetSize(nNew);
        m_buffers.SetSize(nNew);
    }
    for (uint32_t i = m_nBufferCount; i < nNew; ++i)
    {
        K3DVertexBuffer *pBuffer = new K3DVertexBuffer();
        pBuffer->SetBufferControlFlags(3);
        K3DMeshDataSet *pSet = new K3DMeshDataSet();
        // A nonzero result means the array did not take the object, so it is still owned here and
        // has to be deleted.
        if (m_buffers.SetAt(i, pBuffer) != 0)
            delete pBuffer;
        if (m_meshData.SetAt(i, pSet) != 0)
            delete pSet;
    }
    // A slot whose objects could not be stored ends the count there.
    uint32_t nCount = 0;
    // Keeps the rule that every index below m_nBufferCount has both a buffer and a mesh set, which
    // the other methods dereference without a test. If growth from 1 to 4 fails to store the mesh
    // set of slot 2, the count stops at 2, and the SetSize calls below also drop slot 2's buffer
    // and all of slot 3.
    while (nCount < nNew && m_buffers.GetAt(nCount) != nullptr && m_meshData.GetAt(nCount) != nullptr)
        ++nCount;
    m_meshData.SetSize(nCount);
    m_buffers.SetSize(nCount);
    m_nBufferCount = nCount;
    m_generatorBuffers.Resize(nCount);
}

K3DVertexBufferInterface *const *K3DMeshBufferItemSerializer::GetGeneratorBuffers(uint32_t &nCount)
{
    // Set first so that a failed resize returns null together with a count of 0.
    nCount = 0;
    if (m_generatorBuffers.GetLength() < m_nBufferCount && m_generatorBuffers.Resize(m_nBufferCount) != 0)
        return nullptr;
    // The pointers are copied again on each call because SetMaterialCount may have replaced
    // buffers since the last one. The returned array is the item's own storage, so RunGenerators
    // and RunUpdaters hold the lock for as long as they use it.
    for (uint32_t i = 0; i < m_nBufferCount; ++i)
        m_generatorBuffers.GetBuffer()[i] = m_buffers.GetAt(i);
    nCount = m_nBufferCount;
    return m_generatorBuffers.GetBuffer();
}

K3DVertexBuffer *K3DMeshBufferItemSerializer::GetDynamicBuffer() const
{
    return m_nMeshMode == modeDynamic && m_nBufferCount != 0 ? m_buffers.GetAt(0) : nullptr;
}

void K3DMeshBufferItemSerializer::SetMaterial(uint32_t i, K3DMaterial *pMaterial, const wchar_t *pwszName)
{
    if (i >= m_nBufferCount)
        return;
    // The pointer lasts only until the next ResolveMaterials, which looks the slot up again by
    // name; with an empty name the slot then becomes null.
    m_materials[i] = pMaterial;
    m_materialNames[i].SetString(pwszName != nullptr ? pwszName : L"");
}

// Tries the sources from the most to the least specific and returns the first hit: named asset,
// default library, the imported library named before '#', then each imported library with the
// whole text. Null means that none has it.
K3DMaterial *K3DMeshBufferItemSerializer::ResolveMaterial(K3DSceneComposer *pComposer, const KSystem::KString &strName)
{
    KSystem::KString name = strName;
    const wchar_t *pwszName = name.GetTerminatedText();
    K3DSceneComposer::ResourceAssets &assets = pComposer->GetAssets();
    // A named asset holding a material.
    if (K3DSceneComposer::ResourceContainer *pRecord = assets.FindRecord(pwszName))
        if (K3DMaterial *pMaterial = KSystem::TypedCast<K3DMaterial>(pRecord->GetObject()))
            return pMaterial;
    // The default library.
    K3DMaterialLibrary &library = assets.GetMaterialLibrary();
    if (K3DMaterial *pMaterial = library.GetMaterial(pwszName))
        return pMaterial;
    // "library#material" in the imported library of exactly that name; a
    // name without '#' reaches only a library whose name is empty.
    const wchar_t *pwszHash = std::wcschr(pwszName, L'#');
    // For "stone#wall" the prefix length is 5 and the entry is "wall". The split is at the first
    // '#', so any later one stays part of the entry name.
    const uint32_t nPrefix = pwszHash != nullptr ? (uint32_t)(pwszHash - pwszName) : 0;
    const wchar_t *pwszEntry = pwszHash != nullptr ? pwszHash + 1 : pwszName;
    const int nLinked = library.GetLinkedLibraryCount();
    for (int i = 0; i < nLinked; ++i)
    {
        K3DMaterialLibrary *pLinked = library.GetLinkedLibraryAt(i);
        if (pLinked == nullptr)
            continue;
        const KSystem::KString &strLibrary = pLinked->GetLibraryName();
        // The lengths are compared first, so a library called "sto" or "stones" cannot pass for
        // "stone".
        if ((uint32_t)strLibrary.GetLength() != nPrefix || std::wmemcmp(strLibrary.GetBuffer(), pwszName, nPrefix) != 0)
            continue;
        if (K3DMaterial *pMaterial = pLinked->GetMaterial(pwszEntry))
            return pMaterial;
        // Only the first library of that name is asked for the entry; after a miss the search goes
        // on with the whole text below.
        break;
    }
    // Every imported library for the whole text.
    for (int i = 0; i < nLinked; ++i)
        if (K3DMaterialLibrary *pLinked = library.GetLinkedLibraryAt(i))
            if (K3DMaterial *pMaterial = pLinked->GetMaterial(pwszName))
                return pMaterial;
    return nullptr;
}

void K3DMeshBufferItemSerializer::ResolveMaterials()
{
    K3DSceneComposer *pComposer = nullptr;
    bool bLooked = false;
    ItemLock lock(&m_lock);
    for (uint32_t i = 0; i < m_nBufferCount; ++i)
    {
        // Cleared before the lookup so that a name that no longer resolves leaves null, not the
        // old material. BuildCollision leaves out slots without a material.
        m_materials[i] = nullptr;
        m_buffers.GetAt(i)->AttachDefaultMaterial(nullptr);
        if (m_materialNames[i].GetLength() == 0)
            continue;
        // The composer is fetched at most once per call, and not at all when every name is empty.
        if (!bLooked)
        {
            pComposer = GetComposer();
            bLooked = true;
        }
        if (pComposer != nullptr)
            m_materials[i] = ResolveMaterial(pComposer, m_materialNames[i]);
    }
}

void K3DMeshBufferItemSerializer::LoadStoredMeshes()
{
    ItemLock lock(&m_lock);
    // A dynamic item is refilled on every call, the other modes only when a rebuild was requested.
    if (m_nMeshMode != modeDynamic && m_bRebuild == 0)
        return;
    for (uint32_t i = 0; i < m_nBufferCount; ++i)
    {
        K3DVertexBuffer *pBuffer = m_buffers.GetAt(i);
        pBuffer->AttachDefaultMaterial(m_materials[i]);
        pBuffer->ClearBuffer();
        // Without this, a transformation still set on the buffer from the previous build would
        // apply to the stored meshes too.
        pBuffer->ResetTransformation();
        m_meshData.GetAt(i)->WriteToBuffer(pBuffer);
    }
    // The request is used up here, before the generators run. RunGenerators and BakeBuffers do not
    // test it, so a caller that wants them only on a rebuild has to read the flag before calling
    // this method.
    m_bRebuild = 0;
    m_bColliderDirty = 1;
}

void K3DMeshBufferItemSerializer::RunGenerators(K3DScene *pScene)
{
    ItemLock lock(&m_lock);
    uint32_t nCount = 0;
    K3DVertexBufferInterface *const *ppBuffers = GetGeneratorBuffers(nCount);
    if (ppBuffers != nullptr)
        InvokeGenerators(pScene, this, ppBuffers, nCount);
}

// Unlike the generator pass, this calls UpdateMesh on buffers that keep their present contents;
// nothing is cleared beforehand.
void K3DMeshBufferItemSerializer::RunUpdaters(K3DScene *pScene)
{
    ItemLock lock(&m_lock);
    uint32_t nCount = 0;
    K3DVertexBufferInterface *const *ppBuffers = GetGeneratorBuffers(nCount);
    if (ppBuffers == nullptr)
        return;
    const int nControllers = GetControllerCount();
    for (int i = 0; i < nControllers; ++i)
        if (K3DMeshBufferItemController *pGenerator = EnabledGenerator(this, i))
            pGenerator->UpdateMesh(pScene, this, ppBuffers, nCount);
}

void K3DMeshBufferItemSerializer::BakeBuffers()
{
    ItemLock lock(&m_lock);
    if (m_nMeshMode != modeStatic)
        return;
    for (uint32_t i = 0; i < m_nBufferCount; ++i)
    {
        K3DVertexBuffer *pBuffer = m_buffers.GetAt(i);
        // A fresh set for each slot, filled completely before the buffer is cleared, because the
        // buffer is the only source of the geometry it gets back.
        K3DVertexBufferData data;
        // A failed collection leaves the buffer as it was.
        if (K3DVertexBufferData::AppendVertexBuffer(data, pBuffer) != 0)
            continue;
        pBuffer->ClearBuffer();
        if (data.GetVertexCount() != 0)
            data.AddTo(pBuffer);
    }
}

uint64_t K3DMeshBufferItemSerializer::CollisionClassWord(uint32_t nRenderMask, int32_t nRenderClass,
                                                         uint32_t nColliderClasses)
{
    // The range test is needed because shifting a 32-bit value by a negative count or by 32 and
    // more is undefined. Classes 22 to 31 pass the test but are removed by the 22-bit mask below.
    const uint32_t nClassBit = nRenderClass >= 0 && nRenderClass < 32 ? 1u << nRenderClass : 0u;
    const uint64_t nLow = (uint64_t)((nRenderMask | nClassBit) & 0x3FFFFFu);
    // The collider classes sit above the 22 low bits and are widened before the shift so that
    // their upper bits survive. With render mask 0xC, render class 1 and collider classes 1, the
    // low part is 0xE and the word is 0x40000E.
    return nLow | ((uint64_t)nColliderClasses << 22);
}

// Does nothing until the buffers have been refilled since the last build. Whether the item is
// enabled as a collider is not tested here.
void K3DMeshBufferItemSerializer::BuildCollision()
{
    ItemLock lock(&m_lock);
    if (m_bColliderDirty == 0)
        return;
    m_collision.ClearBuffer();
    m_collision.BeginUpdate();
    m_collision.SetOwner(static_cast<K3DSceneItem *>(this));
    const uint64_t nWord = CollisionClassWord(GetExtraClasses(), GetRenderClass(), m_nColliderClasses);
    // The world takes the class word cut down by classBitsMask, while the collider classes go in
    // unshifted as attribute bits.
    m_collision.SetClassBits((uint32_t)(nWord & K3DCollision::classBitsMask));
    m_collision.SetAttributeBits(m_nColliderClasses);
    // Each buffer's primitives are collected and registered as one list: a
    // render vertex buffer replayed into a collision world through
    // RenderBufferTo comes back to it as AddVertexBuffer, which replays it
    // again without end.
    for (uint32_t i = 0; i < m_nBufferCount; ++i)
    {
        // Bit i of the mask stands for slot i: 0x5 registers slots 0 and 2, provided their
        // materials were resolved.
        if (((m_nColliderMask >> i) & 1u) == 0 || m_materials[i] == nullptr)
            continue;
        K3DVertexBufferData data;
        if (CollectPlaced(data, m_buffers.GetAt(i)) == 0 && !data.IsEmpty())
            data.AddPrimitiveListTo(&m_collision);
    }
    m_collision.EndUpdate();
    m_bColliderDirty = 0;
}

int32_t K3DMeshBufferItemSerializer::TransparencyToRecord(double r)
{
    // Scales 0..1 to 0..256, so 0.5 gives 128 and 1.0 gives 256. The range tests come before the
    // rounding, so lroundf sees only values between 0 and 256; a tie such as 128.5 becomes 129,
    // and 255.7 still rounds up to 256.
    const float f = (float)r * 256.0f;
    if (std::isnan(f) || !(f > 0.0f))
        return 0;
    if (f >= 256.0f)
        return 256;
    return (int32_t)lroundf(f);
}

} // namespace KovaraGL
