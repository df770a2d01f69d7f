/*
 * Holds a model as mesh records, vertex pools, libraries, a bone tree and tables keyed by name,
 * and lets light instances be made over a source model. An instance keeps a reference to its base
 * in m_refBase, draws through a variant of the source's render data and has bones and mesh records
 * of its own. Most named lookups and stores go through TableOwner, which leads an instance to its
 * base's tables, while a few getters read the object's own table. Clearing turns an instance back
 * into a plain model. Bones, records and morph meshes are owned here, and links and bindings to
 * bones are raw pointers, so teardown order matters.
 */
#include "threed/anim/k3d_model_buffer.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_status.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "threed/scene/k3d_scene_item.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelBuffer, KovaraGL::K3DVertexBuffer)

namespace KovaraGL {

namespace {

// The largest primitive block handed out: larger requests come from
// damaged counts, not from any model the engine draws.
constexpr uint64_t kMaxPrimitiveBlock = 1ull << 30;

// The model as the object its synchronised references point at (the
// render-buffer face's KObject, the one path to a unique KObject).
KSystem::KObject *AsReferenceTarget(K3DModelBuffer *pModel)
{
    return pModel != nullptr ? static_cast<K3DRenderBufferInterface *>(pModel) : nullptr;
}

} // namespace

// Records ------------------------------------------------------------------------

K3DModelBuffer::MeshRecord::MeshRecord(const MeshRecord &record)
    : KSystem::KDefaultHeapRecord(), m_pMaterial(record.m_pMaterial), m_typePrimitive(record.m_typePrimitive),
      m_nPrimitives(record.m_nPrimitives), m_nDensitySelector(record.m_nDensitySelector),
      m_fpDensity(record.m_fpDensity), m_nVertices(record.m_nVertices), m_nExtendWidth(record.m_nExtendWidth),
      m_iFirstVertex(record.m_iFirstVertex), m_iFirstNormal(record.m_iFirstNormal), m_uvMap(record.m_uvMap),
      m_colorMap(record.m_colorMap), m_indices(record.m_indices), m_extendAttributes(record.m_extendAttributes),
      m_appliedTargets(record.m_appliedTargets), m_appliedWeights(record.m_appliedWeights)
{
    for (int i = 0; i < 4; ++i)
    {
        m_nSubTriangles[i] = record.m_nSubTriangles[i];
        m_subIndices[i] = record.m_subIndices[i];
    }
    for (uint32_t i = 0; i < record.m_morphTargetNames.GetLength(); ++i)
    {
        const KSystem::KString *pName = record.m_morphTargetNames.GetAt(i);
        // A null name is copied as an empty string instead of being skipped, so that each later
        // target keeps the index it has in the source record.
        KSystem::KString *pCopy = new KSystem::KString(pName != nullptr ? pName->GetBuffer() : L"");
        if (pCopy != nullptr && m_morphTargetNames.Add(pCopy) < 0)
            delete pCopy;
    }
}

// Searches linearly and answers the target's index in this record, or -1 for a null or unknown
// name. Names are matched with CompareKey of the sorted string arrays, not with a plain string
// comparison, so a change to that key rule changes the matches here too.
int K3DModelBuffer::MeshRecord::FindMorphTarget(const wchar_t *pwszName) const
{
    if (pwszName == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_morphTargetNames.GetLength(); ++i)
    {
        const KSystem::KString *pName = m_morphTargetNames.GetAt(i);
        if (pName != nullptr && KSystem::KStrSortArray<int>::CompareKey(*pName, pwszName) == 0)
            return (int)i;
    }
    return -1;
}

// Matches by pointer identity, not by bone name: a clone of a bone is a different bone here, which
// is why CreateInstanceOf rewrites the pointers when it copies bindings.
int K3DModelBuffer::MeshRecord::FindBoneBinding(const K3DModelBoneSpace *pBone) const
{
    for (uint32_t i = 0; i < m_bindings.GetLength(); ++i)
        if (m_bindings[i].pBone == pBone)
            return (int)i;
    return -1;
}

uint64_t K3DModelBuffer::MeshRecord::GetIndexCount() const
{
    // One factor is widened before the multiplication, so the product is formed in 64 bits. With
    // three vertices per primitive, 2,000,000,000 primitives give 6,000,000,000 indices, which
    // would wrap in 32 bits.
    return (uint64_t)K3DVerticesPerPrimitive(m_typePrimitive) * m_nPrimitives;
}

// Construction ---------------------------------------------------------------------

K3DModelBuffer::K3DModelBuffer()
{
    m_materials.SetTextureLibrary(&m_textures);
}

K3DModelBuffer::K3DModelBuffer(const K3DModelBuffer &model)
    : K3DVertexBuffer(), K3DSkeletalModelInterface(model), m_vertexPool(model.m_vertexPool),
      m_normalPool(model.m_normalPool), m_nCurrentVertices(model.m_nCurrentVertices),
      m_nCurrentNormals(model.m_nCurrentNormals), m_textures(model.m_textures), m_materials(model.m_materials),
      m_poses(model.m_poses), m_bPhysicsBones(model.m_bPhysicsBones)
{
    for (uint32_t i = 0; i < model.m_records.GetLength(); ++i)
    {
        // Records are cloned one by one because the table holds them by pointer and each model
        // deletes its own. A clone that cannot be added is deleted at once, as nothing else would
        // own it.
        MeshRecord *pCopy = new MeshRecord(*model.m_records.GetAt(i));
        if (pCopy != nullptr && m_records.Add(pCopy) < 0)
            delete pCopy;
    }
    for (uint32_t i = 0; i < model.m_meshGroups.GetLength(); ++i)
    {
        const auto *pEntry = model.m_meshGroups.GetAt(i);
        (void)m_meshGroups.Insert(pEntry->m_key.GetBuffer(), pEntry->m_value);
    }
    for (uint32_t i = 0; i < model.m_morphMeshes.GetLength(); ++i)
    {
        const auto *pEntry = model.m_morphMeshes.GetAt(i);
        // Morph meshes are cloned as well, since both tables own their values. SetMorphMesh takes
        // the clone over even when it cannot store it, so there is nothing to delete here.
        if (pEntry->m_value != nullptr)
            (void)SetMorphMesh(pEntry->m_key.GetBuffer(), new MorphMesh(*pEntry->m_value));
    }
    // The base is shared, not cloned: a copy of an instance is an instance of the same base, and
    // TableOwner leads both to the same tables.
    m_refBase.SetReference(model.m_refBase.GetReference());
    for (uint32_t i = 0; i < model.m_physMaterials.GetLength(); ++i)
    {
        const auto *pEntry = model.m_physMaterials.GetAt(i);
        (void)m_physMaterials.Insert(pEntry->m_key.GetBuffer(), pEntry->m_value);
    }
    // The copied bones hang under no parent and belong to this model.
    for (uint32_t i = 0; i < model.m_bones.GetLength(); ++i)
    {
        const auto *pEntry = model.m_bones.GetAt(i);
        if (pEntry->m_value == nullptr)
            continue;
        K3DModelBoneSpace *pBone = new K3DModelBoneSpace(*pEntry->m_value);
        if (pBone == nullptr)
            continue;
        // The bone copy is redirected to this model before it is stored, so the table does not
        // hold a bone that still names the source as its model.
        pBone->SetModelBuffer(this);
        (void)SetBone(pEntry->m_key.GetBuffer(), pBone);
    }
    // The material library is tied to this object's own m_textures, as in the default constructor,
    // and not to the texture library of the model copied from.
    m_materials.SetTextureLibrary(&m_textures);
}

K3DModelBuffer::~K3DModelBuffer()
{
    // The links are undone in the destructor body, while the bones, m_boneRoot and m_rootSpace all
    // still exist. Left to the member destructors, the order of destruction would decide whether a
    // space still pointed at a deleted bone.
    DeleteBones();
    m_boneRoot.RemoveAllItems();
    m_rootSpace.RemoveAllSpaces();
    m_rootSpace.RemoveAllItems();
}

void K3DModelBuffer::DeleteBones()
{
    // Every link of the tree goes before any bone does, so that no space
    // keeps a child that is gone.
    m_boneRoot.RemoveAllSpaces();
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
        if (K3DModelBoneSpace *pBone = m_bones.GetAt(i)->m_value)
        {
            pBone->RemoveAllSpaces();
            pBone->RemoveAllItems();
        }
    // The table owns the bones, so this call deletes them. By now neither the root nor any bone in
    // the table has a child space or item left.
    m_bones.RemoveAll();
}

// Reverses AsReferenceTarget: the stored KObject is cast down through the same
// K3DRenderBufferInterface base it was cast up through, and the two paths must stay the same. The
// casts check nothing at run time, so m_refBase may hold only a K3DModelBuffer. Null means that
// this model is not an instance.
K3DModelBuffer *K3DModelBuffer::GetBaseModel()
{
    KSystem::KObject *pObject = m_refBase.GetReference();
    return pObject != nullptr ? static_cast<K3DModelBuffer *>(static_cast<K3DRenderBufferInterface *>(pObject))
                              : nullptr;
}

// One step is enough to reach the tables, because CreateInstanceOf stores the source's base when
// the source is itself an instance. A store through an instance therefore changes the base, and
// the other instances of that base see it too.
K3DModelBuffer &K3DModelBuffer::TableOwner()
{
    K3DModelBuffer *pBase = GetBaseModel();
    return pBase != nullptr ? *pBase : *this;
}

// Instancing and clearing ------------------------------------------------------------

int K3DModelBuffer::CreateInstanceOf(K3DModelBuffer *pSource)
{
    // Clearing comes before the argument check, so a refused call also leaves this model empty.
    ClearBuffer();
    if (pSource == nullptr || pSource == this)
        return KSystem::statusFailed;
    // References do not chain. If B is an instance of A and C is made from B, C refers to A
    // directly, while the render data, libraries and bones below are still taken from B.
    K3DModelBuffer *pBase = pSource->GetBaseModel() != nullptr ? pSource->GetBaseModel() : pSource;
    m_refBase.SetReference(AsReferenceTarget(pBase));

    // The variant buffer is a vertex buffer over the source's render data;
    // one of another kind cannot be drawn through and is dropped.
    K3DVertexVariantBuffer *pVariant = pSource->NewReferenceVariantBuffer();
    K3DVertexBufferInterface *pShared = KSystem::TypedCast<K3DVertexBufferInterface>(pVariant);
    if (pShared == nullptr)
        delete pVariant;
    AttachRenderVertexBuffer(pShared, true);
    // The parents are the libraries of pSource, not of pBase. For an instance of an instance the
    // lookup chain thus runs through the middle model.
    m_textures.SetParentLibrary(&pSource->m_textures);
    m_materials.SetParentLibrary(&pSource->m_materials);
    m_poses.SetParent(&pSource->m_poses);

    // The bone tree, with the map from each source bone to its clone.
    KSystem::KArray<K3DModelBoneSpace *> sources, clones;
    // The two arrays run in parallel: clones[k] is the copy of sources[k]. The bindings further
    // down need this pairing, so the tree has to be cloned before the records are built.
    CloneBoneTree(m_boneRoot, *pSource, pSource->m_boneRoot, &sources, &clones);
    SyncBoneNames();

    for (uint32_t iMesh = 0; iMesh < pSource->m_records.GetLength(); ++iMesh)
    {
        const MeshRecord &source = *pSource->m_records.GetAt(iMesh);
        MeshRecord *pRecord = new MeshRecord;
        if (pRecord == nullptr)
            return KSystem::statusFailed;
        // The record takes the counts, the ranges and the applied morph state, but not the UV map,
        // colour map or indices, since the geometry is drawn from the source's render data. The
        // first vertex and first normal stay valid because the numbering is that of the source.
        pRecord->m_pMaterial = source.m_pMaterial;
        pRecord->m_typePrimitive = source.m_typePrimitive;
        pRecord->m_nPrimitives = source.m_nPrimitives;
        for (int i = 0; i < 4; ++i)
            pRecord->m_nSubTriangles[i] = source.m_nSubTriangles[i];
        pRecord->m_fpDensity = source.m_fpDensity;
        pRecord->m_nVertices = source.m_nVertices;
        pRecord->m_iFirstVertex = source.m_iFirstVertex;
        pRecord->m_iFirstNormal = source.m_iFirstNormal;
        for (uint32_t i = 0; i < source.m_morphTargetNames.GetLength(); ++i)
        {
            KSystem::KString *pName = new KSystem::KString(source.m_morphTargetNames.GetAt(i)->GetBuffer());
            if (pName != nullptr && pRecord->m_morphTargetNames.Add(pName) < 0)
                delete pName;
        }
        pRecord->m_appliedTargets = source.m_appliedTargets;
        pRecord->m_appliedWeights = source.m_appliedWeights;
        for (uint32_t i = 0; i < source.m_bindings.GetLength(); ++i)
        {
            // A binding is moved to the clone of its bone. If the source binds bone X and
            // sources[2] is X, the new binding points at clones[2]. A bone that the tree walk did
            // not collect has no clone, and its binding is dropped so that the instance never
            // points into the source's bones.
            const int k = sources.Find(source.m_bindings[i].pBone);
            if (k < 0)
                continue;
            BoneBinding binding = source.m_bindings[i];
            binding.pBone = clones[(uint32_t)k];
            (void)pRecord->m_bindings.Add(binding);
        }
        if (m_records.Add(pRecord) < 0)
        {
            delete pRecord;
            return KSystem::statusFailed;
        }
    }
    return KSystem::statusSuccess;
}

// Has the base write its vertices into the variant that this instance draws with. It fails for a
// model that is no instance, and for one whose render buffer is not a variant buffer, as there is
// then no target to update.
int32_t K3DModelBuffer::UpdateInstanceVariant()
{
    K3DModelBuffer *pBase = GetBaseModel();
    K3DRenderVariantBuffer *pVariant =
        KSystem::TypedCast<K3DRenderVariantBuffer>(static_cast<K3DRenderBufferInterface *>(m_pRenderBuffer));
    if (pBase == nullptr || pVariant == nullptr)
        return KSystem::statusFailed;
    return pBase->UpdateVertexVariant(pVariant->GetVariant(), 0, -1);
}

void K3DModelBuffer::ClearBuffer()
{
    if (m_refBase.GetReference() != nullptr || m_pRenderBuffer == nullptr)
    {
        // A former instance draws with a render vertex buffer of its own
        // again, so that adding or loading into it works.
        AttachRenderVertexBuffer(CreateRenderVertexBuffer(1), true);
        // The base is let go only after the variant buffer over the source's render data has been
        // replaced, so this model does not go on drawing through data it no longer holds a
        // reference for.
        m_refBase.ReleaseReference();
        DeleteTemporaryObjects();
    }
    else
        K3DVertexBuffer::ClearBuffer();
    // Both branches above deal only with the render side; the model's own data is dropped in
    // either case.
    ClearModelData();
}

void K3DModelBuffer::ClearModelData()
{
    // The records go before the bones because their bindings hold raw bone pointers. Were
    // DeleteBones to run first, the records would for a while point at deleted bones.
    m_records.RemoveAll();
    m_vertexPool.RemoveAll();
    m_normalPool.RemoveAll();
    m_textures.RemoveAllTextures();
    m_materials.RemoveAllMaterials();
    m_poses.RemoveAllPoses();
    m_meshGroups.RemoveAll();
    m_morphMeshes.RemoveAll();
    m_physMaterials.RemoveAll();
    m_boneRoot.RemoveAllItems();
    DeleteBones();
    // The running counts belong to the pools emptied above and have to return to zero together
    // with them.
    m_nCurrentVertices = 0;
    m_nCurrentNormals = 0;
}

// Primitive buffer ---------------------------------------------------------------------

int32_t K3DModelBuffer::Flush()
{
    return m_pRenderBuffer != nullptr ? m_pRenderBuffer->Flush() : KSystem::statusFailed;
}

int32_t K3DModelBuffer::AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                                uint32_t nVertices)
{
    (void)typePrimitive;
    // The buffer is emptied first, so that after a failure pvVertex is null and AddPrimitiveBuffer
    // and FreePrimitiveBuffer can tell that there is no block.
    buffer = PrimitiveBuffer{nullptr, nullptr, nullptr, nullptr, nullptr};
    // The block is measured in 32-bit words: 12 for each vertex and one for each index. Three
    // vertices and three indices take 39 words, or 156 bytes. The sum is formed in 64 bits so that
    // large counts reach the limit check without wrapping.
    const uint64_t nWords = (uint64_t)nIndices + 12ull * nVertices;
    if (nWords * 4 > kMaxPrimitiveBlock)
        return KSystem::statusFailed;
    // An empty request still gets four bytes, because a null pvVertex stands for "no block" and an
    // empty buffer must not look like a failed one.
    uint32_t *pBlock = static_cast<uint32_t *>(nsl_stub_malloc(nWords != 0 ? (size_t)(nWords * 4) : 4));
    if (pBlock == nullptr)
        return KSystem::statusFailed;
    // One block carries all five arrays, at word offsets 0, 4n, 8n, 10n and 12n for n vertices.
    // For n = 3 the normals start at word 12, the UVs at 24, the colours at 30 and the indices at
    // 36. The limit above keeps 12n far below the 32-bit range, so these offsets cannot wrap. Only
    // pvVertex may be passed to free, as it alone is the start of the block.
    buffer.pvVertex = reinterpret_cast<K3DFloatVector4 *>(pBlock);
    buffer.pvNormal = reinterpret_cast<K3DFloatVector4 *>(pBlock + 4 * nVertices);
    buffer.pvUVMap = reinterpret_cast<K2DFloatVector *>(pBlock + 8 * nVertices);
    buffer.pColor = reinterpret_cast<Color3D *>(pBlock + 10 * nVertices);
    buffer.pIndexedList = pBlock + 12 * nVertices;
    return KSystem::statusSuccess;
}

int32_t K3DModelBuffer::AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                           PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    if (buffer.pvVertex == nullptr)
        return KSystem::statusFailed;
    if (pMaterial == nullptr)
        pMaterial = GetDefaultMaterial();
    const int32_t nResult =
        AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices, buffer.pvVertex, buffer.pvNormal,
                                buffer.pvUVMap, buffer.pColor, buffer.pIndexedList);
    // The block is released whether or not the list was accepted, so the caller must not use the
    // buffer's pointers after this call. Only the early exit for a missing block comes before this
    // point.
    FreePrimitiveBuffer(buffer);
    return nResult;
}

int32_t K3DModelBuffer::FreePrimitiveBuffer(PrimitiveBuffer &buffer)
{
    if (buffer.pvVertex != nullptr)
        nsl_stub_free(buffer.pvVertex);
    // Emptying the pointers makes a second call on the same buffer do nothing, and
    // AddPrimitiveBuffer refuses the buffer from then on.
    buffer = PrimitiveBuffer{nullptr, nullptr, nullptr, nullptr, nullptr};
    return KSystem::statusSuccess;
}

// Named tables -------------------------------------------------------------------------

K3DMeshGroupRecord *K3DModelBuffer::FindMeshGroup(const wchar_t *pwszId)
{
    return TableOwner().m_meshGroups.Find(pwszId);
}

int K3DModelBuffer::InsertMeshGroup(const wchar_t *pwszId, const K3DMeshGroupRecord &group)
{
    return TableOwner().m_meshGroups.Insert(pwszId, group);
}

void K3DModelBuffer::RemoveAllMeshGroups()
{
    TableOwner().m_meshGroups.RemoveAll();
}

const wchar_t *K3DModelBuffer::GetMeshGroupName(uint32_t index)
{
    // This and the next two getters read the object's own table, while FindMeshGroup and
    // InsertMeshGroup go to the table owner. On an instance the two can give different answers.
    const auto *pEntry = m_meshGroups.GetAt(index);
    return pEntry != nullptr ? pEntry->m_key.GetBuffer() : nullptr;
}

const K3DMeshGroupRecord *K3DModelBuffer::GetMeshGroupAt(uint32_t index)
{
    const auto *pEntry = m_meshGroups.GetAt(index);
    return pEntry != nullptr ? &pEntry->m_value : nullptr;
}

const K3DMeshGroupRecord *K3DModelBuffer::GetMeshGroup(const wchar_t *pwszName)
{
    return m_meshGroups.Find(pwszName);
}

K3DModelBuffer::MorphMesh *K3DModelBuffer::FindMorphMesh(const wchar_t *pwszName)
{
    return TableOwner().m_morphMeshes.GetAs(pwszName);
}

// Takes ownership of pMesh at once: if the insertion fails the mesh is deleted and null returned,
// so the caller must go on with the result and not with the pointer passed in. The store goes into
// this object's own table, whatever base is set.
K3DModelBuffer::MorphMesh *K3DModelBuffer::SetMorphMesh(const wchar_t *pwszName, MorphMesh *pMesh)
{
    if (pMesh == nullptr)
        return nullptr;
    if (m_morphMeshes.Insert(pwszName, pMesh) < 0)
    {
        delete pMesh;
        return nullptr;
    }
    return pMesh;
}

K3DMeshDivision *K3DModelBuffer::FindMeshDivision(const wchar_t *pwszId)
{
    return TableOwner().m_meshDivisions.GetAs(pwszId);
}

const K3DMeshDivision *K3DModelBuffer::GetMeshDivision(const wchar_t *pwszName)
{
    // Looks only in this object's own table; FindMeshDivision is the variant that follows an
    // instance to its base.
    return m_meshDivisions.GetAs(pwszName);
}

namespace {

// The replacing store into an owning table: the index, or -1 with the value
// deleted.
template <class T> int StoreOwned(KSystem::KStrSortObjectArray<T> &table, const wchar_t *pwszId, T *pValue)
{
    // Null is refused before the table is touched, so storing null neither removes nor blanks an
    // existing entry.
    if (pValue == nullptr)
        return -1;
    const int index = table.SetAs(pwszId, pValue);
    if (index < 0)
        delete pValue;
    return index;
}

template <class T> const wchar_t *KeyAt(const KSystem::KStrSortObjectArray<T> &table, uint32_t index)
{
    const auto *pEntry = table.GetAt(index);
    return pEntry != nullptr ? pEntry->m_key.GetBuffer() : nullptr;
}

template <class T> T *ValueAt(const KSystem::KStrSortObjectArray<T> &table, uint32_t index)
{
    // A null result can mean either that there is no such entry or that the entry holds null;
    // KeyAt tells the two apart.
    const auto *pEntry = table.GetAt(index);
    return pEntry != nullptr ? pEntry->m_value : nullptr;
}

} // namespace

int K3DModelBuffer::SetMeshDivision(const wchar_t *pwszId, K3DMeshDivision *pDivision)
{
    return StoreOwned(TableOwner().m_meshDivisions, pwszId, pDivision);
}

// Differs from SetMeshDivision in using the table's Insert in place of the replacing SetAs.
// Ownership passes in both: after -1 for a non-null division, the object has been deleted and must
// not be touched.
int K3DModelBuffer::InsertMeshDivision(const wchar_t *pwszId, K3DMeshDivision *pDivision)
{
    if (pDivision == nullptr)
        return -1;
    const int index = TableOwner().m_meshDivisions.Insert(pwszId, pDivision);
    if (index < 0)
        delete pDivision;
    return index;
}

const wchar_t *K3DModelBuffer::GetMeshDivisionName(uint32_t index) const
{
    return KeyAt(m_meshDivisions, index);
}

K3DMeshDivision *K3DModelBuffer::GetMeshDivisionAt(uint32_t index) const
{
    return ValueAt(m_meshDivisions, index);
}

const wchar_t *K3DModelBuffer::GetMorphMeshName(uint32_t index) const
{
    return KeyAt(m_morphMeshes, index);
}

K3DModelBuffer::MorphMesh *K3DModelBuffer::GetMorphMeshAt(uint32_t index) const
{
    return ValueAt(m_morphMeshes, index);
}

uint32_t K3DModelBuffer::GetMarkerCount()
{
    // The count and the getters by index go through the same table owner, so a loop up to this
    // count fits GetMarkerEntryAt and GetMarkerAt on an instance as well. The cloth entries below
    // follow the same pattern.
    return TableOwner().m_markers.GetLength();
}

const wchar_t *K3DModelBuffer::GetMarkerEntryAt(uint32_t index)
{
    return KeyAt(TableOwner().m_markers, index);
}

K3DModelBuffer::Marker *K3DModelBuffer::GetMarkerAt(uint32_t index)
{
    return ValueAt(TableOwner().m_markers, index);
}

K3DModelBuffer::Marker *K3DModelBuffer::FindMarker(const wchar_t *pwszId)
{
    return TableOwner().m_markers.GetAs(pwszId);
}

int K3DModelBuffer::SetMarker(const wchar_t *pwszId, Marker *pMarker)
{
    return StoreOwned(TableOwner().m_markers, pwszId, pMarker);
}

uint32_t K3DModelBuffer::GetClothEntryCount()
{
    return TableOwner().m_clothEntries.GetLength();
}

const wchar_t *K3DModelBuffer::GetClothEntryAt(uint32_t index)
{
    return KeyAt(TableOwner().m_clothEntries, index);
}

K3DModelBuffer::ClothInfo *K3DModelBuffer::GetClothInfoAt(uint32_t index)
{
    return ValueAt(TableOwner().m_clothEntries, index);
}

K3DModelBuffer::ClothInfo *K3DModelBuffer::FindClothEntry(const wchar_t *pwszId)
{
    return TableOwner().m_clothEntries.GetAs(pwszId);
}

int K3DModelBuffer::SetClothEntry(const wchar_t *pwszId, ClothInfo *pInfo)
{
    return StoreOwned(TableOwner().m_clothEntries, pwszId, pInfo);
}

int K3DModelBuffer::SetBone(const wchar_t *pwszName, K3DModelBoneSpace *pBone)
{
    if (pBone == nullptr)
        return -1;
    // Bones are stored in the object's own table and not in the base's, since each instance has
    // its own cloned bone tree.
    return m_bones.Insert(pwszName, pBone);
}

K3DModelBoneSpace *K3DModelBuffer::FindBone(const wchar_t *pwszName)
{
    return m_bones.GetAs(pwszName);
}

const wchar_t *K3DModelBuffer::GetBoneName(uint32_t index)
{
    return KeyAt(m_bones, index);
}

K3DModelBoneSpace *K3DModelBuffer::GetBoneAt(uint32_t index)
{
    return ValueAt(m_bones, index);
}

// The table is ordered by name, so looking up a bone by its address has to walk all entries. The
// result is an index for GetBoneName and GetBoneAt, and it may no longer fit once bones are added
// or removed.
int K3DModelBuffer::FindBoneEntry(const K3DModelBoneSpace *pBone) const
{
    for (uint32_t i = 0; i < m_bones.GetLength(); ++i)
        if (m_bones.GetAt(i)->m_value == pBone)
            return (int)i;
    return -1;
}

void K3DModelBuffer::AttachOwnerItem(K3DSceneItem *pItem)
{
    m_refOwnerItem.SetReference(pItem);
}

K3DSceneItem *K3DModelBuffer::GetOwnerItem()
{
    // The reference yields a plain object, so the type is checked on the way out; the caller gets
    // null if there is no item and has to test for it.
    return KSystem::TypedCast<K3DSceneItem>(m_refOwnerItem.GetReference());
}

K3DMaterialLibrary *K3DModelBuffer::GetMaterialLibrary()
{
    return &TableOwner().m_materials;
}

// Device resources and the lock ------------------------------------------------------

int K3DModelBuffer::PrepareDeviceResources(K3DRenderDevice *pDevice, int64_t msecTimeout)
{
    (void)m_textures.CommitDeviceTextures(pDevice, msecTimeout);
    const K3DDeviceHook *pHook = GetDeviceHook();
    // Without a hook, a commit function or a render buffer there is nothing to commit, and that
    // counts as success. The result of the texture commit above is dropped, so the returned status
    // speaks for the vertex buffer alone.
    if (pHook == nullptr || pHook->m_pfnCommitVertexBuffer == nullptr || m_pRenderBuffer == nullptr)
        return KSystem::statusSuccess;
    return pHook->m_pfnCommitVertexBuffer(pDevice, m_pRenderBuffer, msecTimeout);
}

int K3DModelBuffer::ReleaseDeviceResources(K3DRenderDevice *pDevice)
{
    (void)m_textures.ReleaseDeviceTextures();
    const K3DDeviceHook *pHook = GetDeviceHook();
    // As when preparing, having nothing to release is a success, and the status covers only the
    // vertex buffer.
    if (pHook == nullptr || pHook->m_pfnReleaseVertexBuffer == nullptr || m_pRenderBuffer == nullptr)
        return KSystem::statusSuccess;
    return pHook->m_pfnReleaseVertexBuffer(pDevice, m_pRenderBuffer, 1);
}

void K3DModelBuffer::Lock()
{
    m_lock.Lock();
    // Owner and count are written only after the lock is held, so no two threads change them at
    // once. The count follows nested calls: two Lock calls by one thread make it 2, and it takes
    // two Unlock calls to bring it back to 0.
    m_nLockOwner = (uint32_t)::GetCurrentThreadId();
    ++m_nLockCount;
}

void K3DModelBuffer::Unlock()
{
    // A thread that holds no lock here has nothing to leave.
    if (m_nLockCount == 0 || m_nLockOwner != (uint32_t)::GetCurrentThreadId())
        return;
    // The owner is kept while outer levels remain and cleared on the last one. This must happen
    // before m_lock is released; afterwards it could wipe out the id that the next holder has just
    // written.
    if (--m_nLockCount == 0)
        m_nLockOwner = 0;
    m_lock.Unlock();
}

} // namespace KovaraGL
