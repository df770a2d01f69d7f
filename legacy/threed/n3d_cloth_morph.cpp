// Cloth morphs: binding meshes of a bone model to the cloth simulation,
// fixing weights from the skeleton, colliders, and the "clothmsh" form.
#include "legacy/threed/n3d_cloth_morph.h"

#include "legacy/threed/n3d_cloth_morph_seams.h"

#include "base/nsl_heap.h"
#include "base/system/nsl_file_object.h"

#include <cstring>
#include <vector>

// Loads cloth morphs from their stored form, ties them to a bone model and drives the cloth
// simulation with them. Read fills a morph with a joint name and mesh entries; Bind finds that
// joint, creates the simulation object, gives it a private copy of each mesh primitive with fixing
// weights, and installs the colliders. The copies point into the model's rest tables, so the cloth
// works from the skinned pose: skin first, then UpdateColliders, then Step. A morph owns its
// simulation object, mesh copies and collider kernels until Unbind, but only borrows the joint.
// The set forwards these calls to its morphs and carries them through streams and copies.
NSL_IMPLEMENT_RUNTIME_CLASS(N3DBonePolygonModel::N3DClothMorph, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(N3DBonePolygonModel::N3DClothMorphModelSet, NPtrArray, NSLObject)

namespace {

typedef N3DBonePolygonModel::CLOTH_MESH_ENTRY Entry;
typedef N3DBonePolygonModel::N3DBoneJoint Bone;

// The smallest morph in a stream: the name length and the entry count.
constexpr uint64_t kMinMorphBytes = 8;

// Clearing the whole entry first leaves the mesh and collider pointers null, so Unbind finds
// nothing to free on an entry that was read but not bound. Stored bytes 8 to 19 are not taken
// over.
void DecodeEntry(const uint8_t *p, Entry &e)
{
    std::memset(&e, 0, sizeof(e));
    e.m_nKind = N3DLoadWord(p, 0);
    e.m_iPrimitive = N3DLoadWord(p, 4);
    for (int i = 0; i < 3; ++i)
        e.m_colliderParam[i] = N3DLoadWord(p, 20 + 4 * i);
    for (int i = 0; i < 4; ++i)
        e.m_clothParam[i] = N3DLoadWord(p, 32 + 4 * i);
    const uint32_t w = N3DLoadWord(p, 48);
    std::memcpy(&e.m_rWindResponse, &w, 4);
    e.m_nFixLevels = N3DLoadWord(p, 52);
    std::memcpy(e.m_reserved, p + 56, 8);
}

// Mirrors DecodeEntry offset by offset, so the two must change together. Bytes 8 to 19 go out as
// zero, and the runtime pointers never reach the stream.
void EncodeEntry(const Entry &e, uint8_t *p)
{
    std::memset(p, 0, Entry::kStoredBytes);
    N3DStoreWord(p, 0, e.m_nKind);
    N3DStoreWord(p, 4, e.m_iPrimitive);
    for (int i = 0; i < 3; ++i)
        N3DStoreWord(p, 20 + 4 * i, e.m_colliderParam[i]);
    for (int i = 0; i < 4; ++i)
        N3DStoreWord(p, 32 + 4 * i, e.m_clothParam[i]);
    uint32_t w;
    std::memcpy(&w, &e.m_rWindResponse, 4);
    N3DStoreWord(p, 48, w);
    N3DStoreWord(p, 52, e.m_nFixLevels);
    std::memcpy(p + 56, e.m_reserved, 8);
}

// The part of a bone's range [first, first + count) over a mesh's range
// [e, e + n): the offset in the mesh, the first bone weight used and the
// count, cut to end at n.
struct Overlap
{
    uint32_t nOffset = 0, iWeight = 0, nCount = 0;
};

// Example: bone [10, 30) over mesh [15, 23) gives offset 0, first weight 5 and count 15, cut to 8.
// Over mesh [4, 12) it gives offset 6, first weight 0 and count 20, cut to 2. Where the ranges do
// not meet the count is 0, but the offset may still be nonzero, so loops go by the count. The sums
// are 64-bit so that a range near the top of 32 bits cannot wrap.
Overlap Intersect(uint32_t nFirst, uint32_t nBoneCount, uint32_t e, uint32_t n)
{
    Overlap o;
    if (nFirst > e)
    {
        o.nOffset = nFirst - e;
        o.nCount = nBoneCount;
    }
    else if (uint64_t(e) < uint64_t(nFirst) + nBoneCount)
    {
        o.iWeight = e - nFirst;
        o.nCount = nBoneCount - (e - nFirst);
    }
    if (o.nOffset >= n)
        o.nCount = 0;
    else if (uint64_t(o.nOffset) + o.nCount > n)
        o.nCount = n - o.nOffset;
    return o;
}

N3DClothMorphSeams::Factory g_pfnFactory = nullptr;
void *g_pFactoryContext = nullptr;

NGL_CLOTH_MODEL_MORPH *CreateMorph()
{
    return g_pfnFactory != nullptr ? g_pfnFactory(g_pFactoryContext) : nglCreateClothModelMorph();
}

} // namespace

// The setting is shared by every model and read only when Bind creates a morph, so morphs already
// bound keep the object they have. A null factory brings back nglCreateClothModelMorph.
void N3DClothMorphSeams::SetFactory(Factory pfnFactory, void *pContext)
{
    g_pfnFactory = pfnFactory;
    g_pFactoryContext = pContext;
}

// Borrows everything: positions, normals and faces point into the mesh and its tables, so the view
// must not outlive them. Normals need both the flag and a base pointer. The face block starts 24
// bytes into the primitive and takes the rest of its size, or 0 bytes when the size is 24 or less.
N3D_MODEL_PRIMITIVE N3DMeshKernelView(const N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    N3D_MODEL_PRIMITIVE view{};
    if (pMesh == nullptr)
        return view;
    view.flags = pMesh->type;
    view.mesh.vertexCount = pMesh->count;
    view.mesh.positions = &pMesh->vertexBase->x;
    view.mesh.normals = (pMesh->type & N3D_PRIMITIVE_HAS_NORMALS) != 0 && pMesh->normalBase != nullptr
                            ? &pMesh->normalBase->x
                            : nullptr;
    view.mesh.entryCount = pMesh->count;
    view.mesh.faceBlock = reinterpret_cast<const uint8_t *>(pMesh) + 24;
    const uint32_t nSize = N3DPolygonModel::PrimitiveSize(pMesh);
    view.mesh.faceBlockBytes = nSize > 24 ? nSize - 24 : 0;
    return view;
}

// Rebuilds the given kernels from whatever the mesh's vertex table holds now. Returns 1 for null
// kernels, mesh or vertex base, which lets Bind pass on the kernels without testing them first.
int32_t N3DBuildCollider(NGL_CLOTH_KERNELS *pKernels, const N3D_PRIMITIVE_MESH_POLY *pMesh)
{
    if (pKernels == nullptr || pMesh == nullptr || pMesh->vertexBase == nullptr)
        return 1;
    const N3D_MODEL_PRIMITIVE view = N3DMeshKernelView(pMesh);
    const N3D_MODEL_PRIMITIVE *pView = &view;
    return pKernels->BuildMesh(pKernels, &pView, 1);
}

// The second collider word holds float bits when the entry is a joined mesh. In a collider entry
// the same three words go unchanged into the collider record.
float N3DBonePolygonModel::CLOTH_MESH_ENTRY::Distance() const
{
    float f;
    std::memcpy(&f, &m_colliderParam[1], 4);
    return f;
}

N3DBonePolygonModel::N3DClothMorph::N3DClothMorph()
    : m_pJoint(nullptr), m_pMorph(nullptr), m_pColliderBlock(nullptr), m_nColliderBytes(0)
{}

N3DBonePolygonModel::N3DClothMorph::~N3DClothMorph()
{
    Clear();
}

void N3DBonePolygonModel::N3DClothMorph::Clear()
{
    // Must come before the entries are removed, because Unbind walks them to release their kernels
    // and mesh copies.
    Unbind();
    m_meshes.RemoveAll();
    m_wstrName = NWideString();
}

// Any earlier content and binding is dropped before the first byte is read. A failure part way
// leaves the name and the entries decoded so far, so the caller must discard or clear the morph;
// the set deletes it.
NSLResult N3DBonePolygonModel::N3DClothMorph::Read(NSLFileObject *pFile)
{
    Clear();
    uint32_t n;
    if (pFile == nullptr || N3DReadStreamName(pFile, m_wstrName, maxBoneNameUnits) != NSL_RESULT_SUCCESS ||
        !N3DReadStreamWord(pFile, n) || n > maxRecordCount ||
        uint64_t(n) * Entry::kStoredBytes > N3DStreamBytesLeft(pFile))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < n; ++i)
    {
        uint8_t bytes[Entry::kStoredBytes];
        if (pFile->Read(bytes, sizeof(bytes)) != sizeof(bytes))
            return NSL_RESULT_FAILED;
        Entry *pEntry = new Entry;
        DecodeEntry(bytes, *pEntry);
        // A failed Add leaves the entry with this method, which has to delete it.
        if (m_meshes.Add(pEntry) < 0)
        {
            delete pEntry;
            return NSL_RESULT_FAILED;
        }
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DClothMorph::Write(NSLFileObject *pFile) const
{
    if (pFile == nullptr || N3DWriteStreamName(pFile, m_wstrName) != NSL_RESULT_SUCCESS ||
        !N3DWriteStreamWord(pFile, m_meshes.GetSize()))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < m_meshes.GetSize(); ++i)
    {
        uint8_t bytes[Entry::kStoredBytes] = {};
        // A null slot is written as an all-zero record, which keeps the number of records equal to
        // the count already written. It comes back from Read as a real entry with kind 0 and
        // primitive 0.
        if (m_meshes.GetAt(i) != nullptr)
            EncodeEntry(*m_meshes.GetAt(i), bytes);
        if (pFile->Write(bytes, sizeof(bytes)) != sizeof(bytes))
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

void N3DBonePolygonModel::N3DClothMorph::Unbind()
{
    // The simulation object goes first, since it was handed the mesh copies, kernels and collider
    // block that are given up below. Each pointer is nulled after its release, so a second call
    // does nothing more.
    if (m_pMorph != nullptr)
        m_pMorph->Release(m_pMorph);
    m_pMorph = nullptr;
    for (uint32_t i = 0; i < m_meshes.GetSize(); ++i)
    {
        Entry *pEntry = m_meshes.GetAt(i);
        if (pEntry == nullptr)
            continue;
        if (pEntry->m_pCollider != nullptr)
            pEntry->m_pCollider->Release(pEntry->m_pCollider);
        pEntry->m_pCollider = nullptr;
        if (pEntry->m_pMesh != nullptr)
            nslHeapFree(nullptr, pEntry->m_pMesh, 0);
        pEntry->m_pMesh = nullptr;
    }
    m_colliders.Delete();
    m_pColliderBlock = nullptr;
    m_nColliderBytes = 0;
    m_pJoint = nullptr;
}

// Drops the old binding even when it then fails for a null model or an unknown joint name. An
// entry whose primitive is absent, is not a mesh or cannot be copied is passed over, and the call
// still succeeds.
NSLResult N3DBonePolygonModel::N3DClothMorph::Bind(N3DBonePolygonModel *pModel)
{
    Unbind();
    if (pModel == nullptr)
        return NSL_RESULT_FAILED;
    Bone *pBone = pModel->FindBoneJoint(m_wstrName);
    if (pBone == nullptr)
        return NSL_RESULT_FAILED;
    m_pMorph = CreateMorph();
    if (m_pMorph == nullptr)
        return NSL_RESULT_FAILED;
    m_pJoint = pBone;
    for (uint32_t i = 0; i < m_meshes.GetSize(); ++i)
    {
        Entry *pEntry = m_meshes.GetAt(i);
        const N3D_PRIMITIVE_POLYGON *pPrimitive =
            pEntry != nullptr ? pModel->GetPrimitive(pEntry->m_iPrimitive) : nullptr;
        if (pPrimitive == nullptr || (pPrimitive->type & N3D_PRIMITIVE_MESH_BIT) == 0)
            continue;
        const uint32_t nSize = N3DPolygonModel::PrimitiveSize(pPrimitive);
        auto *pCopy = static_cast<N3D_PRIMITIVE_MESH_POLY *>(nslHeapAllocate(nullptr, nSize, 0));
        if (pCopy == nullptr)
            continue;
        std::memcpy(pCopy, pPrimitive, nSize);
        const auto *pSource = reinterpret_cast<const N3D_PRIMITIVE_MESH_POLY *>(pPrimitive);
        // Keeps the record index and swaps the table: a base at m_pVertexes + 120 becomes
        // m_pRestVertexes + 120. These are raw pointers, so the morph must be bound again if the
        // rest tables are reallocated. A null normal base stays null from the memcpy.
        pCopy->vertexBase = pModel->m_pRestVertexes + (pSource->vertexBase - pModel->m_pVertexes);
        if (pSource->normalBase != nullptr)
            pCopy->normalBase = pModel->m_pRestNormals + (pSource->normalBase - pModel->m_pNormals);
        pEntry->m_pMesh = pCopy;
        const uint32_t e = uint32_t(pSource->vertexBase - pModel->m_pVertexes), n = pSource->count;
        // Colliders take no weights, so they end here with kernels built from the current rest
        // pose; UpdateColliders refreshes them later.
        if (pEntry->m_nKind == CLOTH_MESH_ENTRY::kindCollider)
        {
            pEntry->m_pCollider = nglCreateClothKernels();
            N3DBuildCollider(pEntry->m_pCollider, pCopy);
            continue;
        }
        // Without fix levels the simulation gets a pointer straight into the joint's weight table,
        // starting at the first weight that falls on this mesh, plus the offset and count it
        // applies to.
        const Overlap o = Intersect(pBone->m_iFirstVertex, pBone->m_nVertexCount, e, n);
        const float *pWeights = pBone->m_pVertexWeights != nullptr ? pBone->m_pVertexWeights + o.iWeight : nullptr;
        uint32_t nOffset = o.nOffset, nCount = o.nCount;
        std::vector<float> table;
        if (pEntry->m_nFixLevels != 0)
        {
            // One weight per mesh vertex, with 0 outside the joint's range, because an ancestor
            // may cover vertices the joint does not.
            table.assign(n, 0.0f);
            for (uint32_t k = 0; k < o.nCount; ++k)
                table[o.nOffset + k] = pWeights[k];
            // Climbs at most m_nFixLevels parents and stops early at the root or at a parent that
            // is not a bone.
            const N3DModelJoint *pAncestor = pBone->m_pParent;
            for (uint32_t level = 0;
                 level < pEntry->m_nFixLevels && pAncestor != nullptr && pAncestor->IsKindOf(&Bone::m_RuntimeClass);
                 ++level, pAncestor = pAncestor->m_pParent)
            {
                const Bone *pUp = static_cast<const Bone *>(pAncestor);
                const Overlap a = Intersect(pUp->m_iFirstVertex, pUp->m_nVertexCount, e, n);
                for (uint32_t k = 0; k < a.nCount; ++k)
                {
                    const float x = pUp->m_pVertexWeights[a.iWeight + k];
                    if (x > 0)
                    {
                        float &w = table[a.nOffset + k];
                        // Combines weights as 1 - (1 - w)(1 - x), so each ancestor can only raise
                        // the value and it stays within 1 for weights in 0 to 1. Example: 0.5 and
                        // 0.5 give 0.75, and another 0.5 gives 0.875; a vertex at 0 simply takes
                        // x.
                        w = float(1.0 - (1.0 - double(w)) * (1.0 - double(x)));
                    }
                }
            }
            // The table is indexed by mesh vertex, so the range passed on becomes the whole mesh
            // instead of the overlap.
            pWeights = table.data();
            nOffset = 0;
            nCount = n;
        }
        const NGL_CLOTH_PARAMETER *pParameter = reinterpret_cast<const NGL_CLOTH_PARAMETER *>(pEntry->m_clothParam);
        // Every kind other than collider and cloth is added as a joined mesh with its distance.
        if (pEntry->m_nKind == CLOTH_MESH_ENTRY::kindCloth)
            m_pMorph->AddMesh(m_pMorph, pParameter, pCopy, pWeights, nOffset, nCount);
        else
            m_pMorph->AddJoinedMesh(m_pMorph, pParameter, pCopy, pEntry->Distance(), pWeights, nOffset, nCount);
    }
    // Installs the morph's own colliders, without any from a caller, once all entries have their
    // kernels.
    SetCollision(nullptr, 0);
    return NSL_RESULT_SUCCESS;
}

// Replaces the whole collider list: first a record for each collider entry, then the caller's
// 16-byte records, so records from an earlier call do not persist. Fails while unbound.
NSLResult N3DBonePolygonModel::N3DClothMorph::SetCollision(const void *pRecords, uint32_t nCount)
{
    if (m_pMorph == nullptr)
        return NSL_RESULT_FAILED;
    m_colliders.Delete();
    for (uint32_t i = 0; i < m_meshes.GetSize(); ++i)
    {
        const Entry *pEntry = m_meshes.GetAt(i);
        if (pEntry == nullptr || pEntry->m_nKind != CLOTH_MESH_ENTRY::kindCollider)
            continue;
        NGL_CLOTH_COLLIDER record;
        record.pKernels = pEntry->m_pCollider;
        std::memcpy(&record.word1, pEntry->m_colliderParam, 12);
        m_colliders.Write(&record, sizeof(record));
    }
    // The 64-bit test keeps nCount * 16 from wrapping; the largest count accepted is 0x7FFFFFF. A
    // larger count is ignored, and the morph's own colliders are still set.
    if (pRecords != nullptr && nCount != 0 && uint64_t(nCount) * 16 <= 0x7FFFFFF0u)
        m_colliders.Write(pRecords, nCount * 16);
    // The block pointer is taken only after the last Write, since growing the buffer may move it.
    m_nColliderBytes = m_colliders.GetLength();
    m_pColliderBlock = m_nColliderBytes != 0 ? m_colliders.GetBufferAt(0, m_nColliderBytes) : nullptr;
    return m_pMorph->SetColliders(m_pMorph, static_cast<const NGL_CLOTH_COLLIDER *>(m_pColliderBlock),
                                  m_nColliderBytes / 16);
}

// Refills the existing kernels in place from the rest tables, so the pointers in the collider
// block stay valid and SetCollision need not run again. Call it after skinning, or the colliders
// keep the previous pose.
NSLResult N3DBonePolygonModel::N3DClothMorph::UpdateColliders()
{
    for (uint32_t i = 0; i < m_meshes.GetSize(); ++i)
    {
        const Entry *pEntry = m_meshes.GetAt(i);
        if (pEntry == nullptr || pEntry->m_pCollider == nullptr || pEntry->m_pMesh == nullptr)
            continue;
        N3DBuildCollider(pEntry->m_pCollider, pEntry->m_pMesh);
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DClothMorph::Step(const NGL_CLOTH_STEP *pRecord)
{
    return m_pMorph != nullptr ? m_pMorph->Step(m_pMorph, pRecord) : NSL_RESULT_FAILED;
}

NSLResult N3DBonePolygonModel::N3DClothMorph::ResetToPose(const NGL_CLOTH_STEP *pRecord)
{
    return m_pMorph != nullptr ? m_pMorph->ResetToPose(m_pMorph, pRecord) : NSL_RESULT_FAILED;
}

// ---------------------------------------------------------------------------
// The set

N3DBonePolygonModel::N3DClothMorphModelSet::N3DClothMorphModelSet() {}

N3DBonePolygonModel::N3DClothMorphModelSet::N3DClothMorphModelSet(const N3DClothMorphModelSet &source)
{
    CopyFrom(source);
}

N3DBonePolygonModel::N3DClothMorphModelSet &
N3DBonePolygonModel::N3DClothMorphModelSet::operator=(const N3DClothMorphModelSet &source)
{
    // Without this test, assigning a set to itself would empty the source before copying it.
    if (&source != this)
    {
        RemoveAll();
        CopyFrom(source);
    }
    return *this;
}

N3DBonePolygonModel::N3DClothMorphModelSet::~N3DClothMorphModelSet()
{
    RemoveAll();
}

void N3DBonePolygonModel::N3DClothMorphModelSet::Clear()
{
    RemoveAll();
}

void N3DBonePolygonModel::N3DClothMorphModelSet::CopyFrom(const N3DClothMorphModelSet &source)
{
    for (uint32_t i = 0; i < source.GetSize(); ++i)
    {
        const N3DClothMorph *pSource = source.GetAt(i);
        if (pSource == nullptr)
            continue;
        NMemoryFile file;
        if (file.Create(4096) != NSL_RESULT_SUCCESS || pSource->Write(&file) != NSL_RESULT_SUCCESS)
            continue;
        // Writing left the position at the end, so Read needs it back at the start.
        file.Seek(0, NSLFileObject::FromBegin);
        N3DClothMorph *pCopy = new N3DClothMorph;
        // Add runs only after a good read, and the set owns the copy only once Add succeeds.
        // Morphs left out shift the indexes of those after them.
        if (pCopy->Read(&file) != NSL_RESULT_SUCCESS || Add(pCopy) < 0)
            delete pCopy;
    }
}

// The count is checked before the old morphs are removed, so a bad count leaves the set as it was.
// A later failure leaves the morphs read up to that point. With 8 bytes as the least a morph
// takes, a count of 3 needs at least 24 bytes left.
NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::Read(NSLFileObject *pFile)
{
    uint32_t n;
    if (pFile == nullptr || !N3DReadStreamWord(pFile, n) || n > maxRecordCount ||
        uint64_t(n) * kMinMorphBytes > N3DStreamBytesLeft(pFile))
        return NSL_RESULT_FAILED;
    RemoveAll();
    for (uint32_t i = 0; i < n; ++i)
    {
        N3DClothMorph *pMorph = new N3DClothMorph;
        const NSLResult result = pMorph->Read(pFile);
        if (result != NSL_RESULT_SUCCESS || Add(pMorph) < 0)
        {
            delete pMorph;
            return result != NSL_RESULT_SUCCESS ? result : NSL_RESULT_FAILED;
        }
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::Write(NSLFileObject *pFile) const
{
    if (pFile == nullptr || !N3DWriteStreamWord(pFile, GetSize()))
        return NSL_RESULT_FAILED;
    for (uint32_t i = 0; i < GetSize(); ++i)
    {
        // A null morph fails the write, unlike a null mesh entry, which is stored as zeros. The
        // count and earlier morphs are already in the stream by then.
        const NSLResult result = GetAt(i) != nullptr ? GetAt(i)->Write(pFile) : NSL_RESULT_FAILED;
        if (result != NSL_RESULT_SUCCESS)
            return result;
    }
    return NSL_RESULT_SUCCESS;
}

// Results of the single binds are dropped: a morph whose joint is not found stays unbound while
// the others are bound, and the call reports success.
NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::BindClothMorphs(N3DBonePolygonModel *pModel)
{
    for (uint32_t i = 0; i < GetSize(); ++i)
        if (GetAt(i) != nullptr)
            GetAt(i)->Bind(pModel);
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::Unbind()
{
    for (uint32_t i = 0; i < GetSize(); ++i)
        if (GetAt(i) != nullptr)
            GetAt(i)->Unbind();
    return NSL_RESULT_SUCCESS;
}

// Every bound morph gets the same caller records after its own colliders. Unbound morphs refuse
// them, which does not affect the result.
NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::SetClothCollision(const void *pRecords, uint32_t nCount)
{
    for (uint32_t i = 0; i < GetSize(); ++i)
        if (GetAt(i) != nullptr)
            GetAt(i)->SetCollision(pRecords, nCount);
    return NSL_RESULT_SUCCESS;
}

NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::UpdateColliders()
{
    for (uint32_t i = 0; i < GetSize(); ++i)
        if (GetAt(i) != nullptr)
            GetAt(i)->UpdateColliders();
    return NSL_RESULT_SUCCESS;
}

// A null record steps nothing and counts as success. Otherwise pRecord must hold a full
// NGL_CLOTH_STEP.
NSLResult N3DBonePolygonModel::N3DClothMorphModelSet::SetClothParameter(const void *pRecord)
{
    if (pRecord == nullptr)
        return NSL_RESULT_SUCCESS;
    for (uint32_t i = 0; i < GetSize(); ++i)
    {
        N3DClothMorph *pMorph = GetAt(i);
        if (pMorph == nullptr || pMorph->m_pJoint == nullptr)
            continue;
        NGL_CLOTH_STEP step;
        // Working on a copy leaves the caller's record unchanged while each morph gets its own
        // joint's matrix. That matrix is read from the live joint, so the bones must be updated
        // before this call.
        std::memcpy(&step, pRecord, sizeof(step));
        step.pBoneMatrix = &pMorph->m_pJoint->m_fmatGlobal;
        pMorph->Step(&step);
    }
    return NSL_RESULT_SUCCESS;
}

// With duplicate names the lowest index wins. When nothing matches, *pnIndex is left untouched, so
// callers must test the returned pointer.
N3DBonePolygonModel::N3DClothMorph *N3DBonePolygonModel::N3DClothMorphModelSet::FindClothMorph(const wchar_t *pszName,
                                                                                               int32_t *pnIndex) const
{
    for (uint32_t i = 0; i < GetSize(); ++i)
    {
        N3DClothMorph *pMorph = GetAt(i);
        if (pMorph != nullptr && N3DNameEquals(pMorph->m_wstrName, pszName))
        {
            if (pnIndex != nullptr)
                *pnIndex = int32_t(i);
            return pMorph;
        }
    }
    return nullptr;
}
