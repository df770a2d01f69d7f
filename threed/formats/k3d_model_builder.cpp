// The model builder: records, the copy into a model buffer, and the merge
// of bone weights.  SmoothNormals is in k3d_smooth_normals.cpp.
#include "threed/formats/k3d_model_builder.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_trace.h"
#include "threed/anim/k3d_anim_limits.h"
#include "threed/anim/k3d_model_buffer.h"

// Holds a model as records until it is complete, then replays those records into a model buffer.
// LoadModel runs the derived reader's ReadFile, which fills the public arrays and libraries, and
// BuildModel then calls one helper for each kind of record. Order matters: morph targets and bone
// weights name meshes by index, so the primitives go in before them, and bones are linked only
// after they have been made. The helpers carry on past a failed record and report the failure at
// the end. The weight functions at the end work on a model's vertex numbering and need no builder.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DModelBuilder, KovaraGL::K3DModelLoaderInterface)

namespace KovaraGL {

namespace {

// Copies n elements into the array (none when the source is null); false
// without memory.
template <class T, class S> bool CopyInto(KSystem::KArray<T> &array, const S *pSource, uint64_t n)
{
    // A null source counts as success and leaves the array empty. That is how an absent normal, UV
    // or color array is recorded without failing the whole mesh.
    if (pSource == nullptr || n == 0)
        return true;
    // Array lengths are 32 bits, so the count arrives in 64 bits and is checked before it is
    // narrowed. 1,500,000,000 triangles need 4,500,000,000 indices, which is above 4,294,967,295
    // and is refused here instead of wrapping to a small, wrong length.
    if (n > 0xFFFFFFFFu || array.Resize(static_cast<uint32_t>(n)) != 0)
        return false;
    for (uint32_t i = 0; i < n; ++i)
        array[i] = static_cast<T>(pSource[i]);
    return true;
}

template <class T> const T *OrNull(const KSystem::KArray<T> &array)
{
    // Turns an empty array into a null pointer, so an attribute that was recorded as absent is
    // also handed to the model as absent.
    return array.GetLength() != 0 ? array.GetBuffer() : nullptr;
}

// The levels from the space up to the root, counting the space; stops one
// past the bound.
uint32_t DepthOf(const K3DSceneSpace *pSpace)
{
    uint32_t nDepth = 0;
    // The bound also ends the walk if the owner chain never reaches a null owner. The result is
    // then k3dMaxBoneDepth + 1, which is enough for a caller to see that the limit is passed.
    for (; pSpace != nullptr && nDepth <= k3dMaxBoneDepth; pSpace = pSpace->GetOwnerSpace())
        ++nDepth;
    return nDepth;
}

} // namespace

K3DModelBuilder::MeshWeight::MeshWeight() : nTargetMesh(0), inv_mesh_matrix(), rel_mesh_matrix(), arrayWeight() {}

bool K3DModelBuilder::PrimitiveEntry::IsComplete() const
{
    // Positions are required, while normals, UVs and colors may be missing but never partly
    // filled. Indices are checked only for type 0, at three a triangle: 4 triangles need 12. A
    // strip takes its corners from the vertex order, so its index array is not looked at.
    const uint32_t n = static_cast<uint32_t>(nVertices);
    return arrayVertex.GetLength() == n && (arrayNormal.GetLength() == 0 || arrayNormal.GetLength() == n) &&
           (arrayUV.GetLength() == 0 || arrayUV.GetLength() == n) &&
           (arrayColor.GetLength() == 0 || arrayColor.GetLength() == n) &&
           (nType != 0 || arrayIndex.GetLength() == 3u * static_cast<uint32_t>(nTriangles));
}

K3DModelBuilder::K3DModelBuilder() {}

K3DModelBuilder::K3DModelBuilder(const K3DModelBuilder &builder)
    : K3DModelLoaderInterface(), m_libTexture(builder.m_libTexture), m_libMaterial(builder.m_libMaterial)
{
    // A constructor has no result to return, so each copy is tested with IsComplete, and one that
    // came out short is dropped and traced. The new builder can then hold fewer primitives than
    // the source, with the later ones moved down an index. pMaterial is copied as a pointer, so
    // both entries refer to the same material.
    for (uint32_t i = 0; i < builder.m_arrayPrimitive.GetLength(); ++i)
    {
        PrimitiveEntry *pCopy = new PrimitiveEntry(*builder.m_arrayPrimitive.GetAt(i));
        if (pCopy != nullptr && (!pCopy->IsComplete() || m_arrayPrimitive.Add(pCopy) < 0))
        {
            delete pCopy;
            pCopy = nullptr;
        }
        if (pCopy == nullptr)
            KSystem::Trace("K3DModelBuilder: no memory to copy primitive %u.\n", i);
    }
    for (uint32_t i = 0; i < builder.m_tagMeshGroup.GetLength(); ++i)
    {
        const auto *pEntry = builder.m_tagMeshGroup.GetAt(i);
        (void)m_tagMeshGroup.Insert(pEntry->m_key.GetBuffer(), pEntry->m_value);
    }
}

K3DModelBuilder::~K3DModelBuilder()
{
    // The primitives go after the materials they point to. This works because destroying a
    // PrimitiveEntry does not touch pMaterial, and a destructor added there must keep to that.
    m_arrayBone.RemoveAll();
    m_arrayMorphMesh.RemoveAll();
    m_tagMeshGroup.RemoveAll();
    m_libMaterial.Clear();
    m_libTexture.Clear();
    m_arrayPrimitive.RemoveAll();
}

// A nonzero result from ReadFile is returned as it is, and BuildModel is not run, so no half-read
// records reach the model. Nothing is cleared here before reading: whether records of an earlier
// load remain is up to ReadFile.
int K3DModelBuilder::LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile)
{
    KSystem::KParserErrorTracer tracer;
    const int nResult = ReadFile(pFile, &tracer);
    if (nResult != 0)
        return nResult;
    return BuildModel(model);
}

K3DModelBuilder::PrimitiveEntry *
K3DModelBuilder::AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t, uint32_t nTriangles, uint32_t nVertices,
                                        const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                        const K2DFloatVector *pvUV, const Color3D *pColor, const int32_t *pIndices)
{
    PrimitiveEntry *pEntry = new PrimitiveEntry;
    if (pEntry == nullptr)
        return nullptr;
    pEntry->nType = 0;
    pEntry->pMaterial = pMaterial;
    pEntry->nTriangles = static_cast<int32_t>(nTriangles);
    pEntry->nVertices = static_cast<int32_t>(nVertices);
    // The && chain stops at the first copy that fails. The index count is formed with 3ull so that
    // the product is 64 bits wide when CopyInto checks it.
    const bool bCopied =
        CopyInto(pEntry->arrayVertex, pvVertex, nVertices) && CopyInto(pEntry->arrayNormal, pvNormal, nVertices) &&
        CopyInto(pEntry->arrayUV, pvUV, nVertices) && CopyInto(pEntry->arrayColor, pColor, nVertices) &&
        CopyInto(pEntry->arrayIndex, pIndices, 3ull * nTriangles);
    // An entry that was not fully copied, or that the array did not take, is still owned here and
    // must be deleted. After a successful Add the returned pointer refers to the entry in
    // m_arrayPrimitive, so a caller may go on to change it but must not delete it.
    if (!bCopied || m_arrayPrimitive.Add(pEntry) < 0)
    {
        delete pEntry;
        return nullptr;
    }
    return pEntry;
}

K3DModelBuilder::PrimitiveEntry *K3DModelBuilder::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t,
                                                                   uint32_t nTriangles, const K3DFloatVector4 *pvVertex,
                                                                   const K3DFloatVector4 *pvNormal,
                                                                   const K2DFloatVector *pvUV, const Color3D *pColor)
{
    PrimitiveEntry *pEntry = new PrimitiveEntry;
    if (pEntry == nullptr)
        return nullptr;
    // A strip of t triangles has t + 2 vertices, so 10 triangles read 12 elements from each array
    // given. Even 0 triangles read 2, and callers must supply that many. The sum is 64 bits wide
    // so that it cannot wrap before CopyInto checks it.
    const uint64_t nVertices = static_cast<uint64_t>(nTriangles) + 2;
    pEntry->nType = 1;
    pEntry->pMaterial = pMaterial;
    pEntry->nTriangles = static_cast<int32_t>(nTriangles);
    pEntry->nVertices = static_cast<int32_t>(nVertices);
    const bool bCopied = CopyInto(pEntry->arrayVertex, pvVertex, nVertices) &&
                         CopyInto(pEntry->arrayNormal, pvNormal, nVertices) &&
                         CopyInto(pEntry->arrayUV, pvUV, nVertices) && CopyInto(pEntry->arrayColor, pColor, nVertices);
    if (!bCopied || m_arrayPrimitive.Add(pEntry) < 0)
    {
        delete pEntry;
        return nullptr;
    }
    return pEntry;
}

namespace {

typedef K3DModelBuilder::PrimitiveEntry PrimitiveEntry;
typedef K3DModelBuilder::MorphEntry MorphEntry;
typedef K3DModelBuilder::BoneEntry BoneEntry;
typedef K3DModelBuilder::BoneData BoneData;
typedef K3DModelBuilder::MeshWeight MeshWeight;

// Textures and materials into the source model's libraries, with the
// parent (and, for textures, the linked) libraries.
int BuildLibraries(K3DModelBuilder &builder, K3DModelBuffer &source)
{
    int nResult = 0;
    K3DTextureLibrary &textures = source.GetTextureLibrary();
    // Textures are added to those the source model already has, but its parent library and its
    // linked libraries are replaced by the builder's. A failure is noted and the remaining steps
    // still run.
    if (textures.AddTexturesFrom(builder.m_libTexture) != 0)
        nResult = KSystem::statusFailed;
    textures.SetParentLibrary(builder.m_libTexture.GetParentLibrary());
    textures.ClearLinkedLibraries();
    for (int i = 0; i < builder.m_libTexture.GetLinkedLibraryCount(); ++i)
        if (textures.AddLinkedLibrary(builder.m_libTexture.GetLinkedLibrary(i)) < 0)
            nResult = KSystem::statusFailed;
    K3DMaterialLibrary *pMaterials = source.GetMaterialLibrary();
    if (pMaterials->AddMaterialsFrom(builder.m_libMaterial) != 0)
        nResult = KSystem::statusFailed;
    pMaterials->SetParentLibrary(builder.m_libMaterial.GetParentLibrary());
    return nResult;
}

// The primitives in recording order, then Flush.
void BuildPrimitives(K3DModelBuilder &builder, K3DModelBuffer &model)
{
    // An entry whose type is neither 0 nor 1 is passed over. The strip call takes no vertex count,
    // so its arrays must hold nTriangles + 2 elements. The index cast only changes signedness,
    // which C++ allows for access to the same integers.
    for (uint32_t i = 0; i < builder.m_arrayPrimitive.GetLength(); ++i)
    {
        const PrimitiveEntry &entry = *builder.m_arrayPrimitive.GetAt(i);
        const uint32_t nTriangles = static_cast<uint32_t>(entry.nTriangles);
        if (entry.nType == 0)
            model.AddIndexedTriangleList(entry.pMaterial, 0, nTriangles, static_cast<uint32_t>(entry.nVertices),
                                         OrNull(entry.arrayVertex), OrNull(entry.arrayNormal), OrNull(entry.arrayUV),
                                         OrNull(entry.arrayColor),
                                         reinterpret_cast<const uint32_t *>(OrNull(entry.arrayIndex)));
        else if (entry.nType == 1)
            model.AddTriangleStrip(entry.pMaterial, 0, nTriangles, OrNull(entry.arrayVertex), OrNull(entry.arrayNormal),
                                   OrNull(entry.arrayUV), OrNull(entry.arrayColor));
    }
    model.Flush();
}

// The mesh groups in name order, inserted beside any of the same name.
int BuildGroups(K3DModelBuilder &builder, K3DModelBuffer &source)
{
    int nResult = 0;
    for (uint32_t i = 0; i < builder.m_tagMeshGroup.GetLength(); ++i)
    {
        const auto *pEntry = builder.m_tagMeshGroup.GetAt(i);
        if (source.InsertMeshGroup(pEntry->m_key.GetBuffer(), pEntry->m_value) < 0)
            nResult = KSystem::statusFailed;
    }
    return nResult;
}

// The morph meshes, then ApplyMorphMeshes; a target of another vertex
// count is skipped, since morphing walks the two arrays together.
int BuildMorphMeshes(K3DModelBuilder &builder, K3DModelBuffer &model)
{
    int nResult = 0;
    for (uint32_t i = 0; i < builder.m_arrayMorphMesh.GetLength(); ++i)
    {
        const MorphEntry &entry = *builder.m_arrayMorphMesh.GetAt(i);
        K3DModelBuffer::MorphMesh *pMorph = new K3DModelBuffer::MorphMesh;
        if (pMorph == nullptr)
        {
            nResult = KSystem::statusFailed;
            continue;
        }
        pMorph->m_nVertices = static_cast<uint32_t>(entry.nVertices);
        pMorph->m_vertices = entry.arrayVertex;
        pMorph->m_normals = entry.arrayNormal;
        pMorph->m_uvMap = entry.arrayUV;
        pMorph->m_colorMap = entry.arrayColor;
        pMorph->m_weights = entry.arrayWeight;
        // The morph mesh is registered under its name before any target refers to it. The targets
        // store only that name, and the single ApplyMorphMeshes call after the loop comes once all
        // the names are in place.
        if (model.SetMorphMesh(entry.strName.GetBuffer(), pMorph) == nullptr)
        {
            nResult = KSystem::statusFailed;
            continue;
        }
        for (uint32_t k = 0; k < entry.arrayTargetMesh.GetLength(); ++k)
        {
            // The cast lets one comparison reject negative indices too: -1 becomes 4,294,967,295,
            // which is not below the mesh count. Such a target is skipped without changing the
            // result.
            const uint32_t iMesh = static_cast<uint32_t>(entry.arrayTargetMesh[k]);
            K3DModelBuffer::MeshRecord *pRecord = iMesh < model.GetMeshCount() ? model.GetMeshRecordAt(iMesh) : nullptr;
            if (pRecord == nullptr)
                continue;
            if (pRecord->m_nVertices != pMorph->m_nVertices)
            {
                KSystem::Trace("K3DModelBuilder: mesh %u of %u vertices cannot take a morph target of %u.\n", iMesh,
                               pRecord->m_nVertices, pMorph->m_nVertices);
                continue;
            }
            KSystem::KString *pName = new KSystem::KString(entry.strName);
            // If Add fails, the name is still owned here. If the allocation failed, pName is null
            // and deleting it does nothing, so one branch serves both cases.
            if (pName == nullptr || pRecord->m_morphTargetNames.Add(pName) < 0)
            {
                delete pName;
                nResult = KSystem::statusFailed;
            }
        }
    }
    model.ApplyMorphMeshes();
    return nResult;
}

// The bone spaces of the records, in order, into the bone table; the
// space made for each record is kept beside it (null where none was), so
// that two bones of one name each link their own space.
int BuildBoneSpaces(K3DModelBuilder &builder, K3DModelBuffer &model, KSystem::KArray<K3DModelBoneSpace *> &spaces)
{
    int nResult = 0;
    if (spaces.Resize(builder.m_arrayBone.GetLength()) != 0)
        nResult = KSystem::statusFailed;
    // The second bound keeps spaces[i] in range when the Resize above has failed. Position i in
    // spaces must stay matched to record i, because LinkBoneSpaces uses the same index for both.
    for (uint32_t i = 0; i < builder.m_arrayBone.GetLength() && i < spaces.GetLength(); ++i)
    {
        const BoneEntry &entry = *builder.m_arrayBone.GetAt(i);
        if (entry.pData == nullptr)
            continue;
        const BoneData &data = *entry.pData;
        K3DModelBoneSpace *pBone = new K3DModelBoneSpace;
        if (pBone == nullptr)
        {
            nResult = KSystem::statusFailed;
            continue;
        }
        pBone->SetLocalPosition(data.vPosition);
        pBone->SetHandle(data.vHandle);
        pBone->SetFlags(data.nFlags);
        pBone->SetPhysMaterial(data.phys);
        // The window is made anew for each bone, so no weights carry over from the bone before. If
        // the merge fails part way, the failure is recorded and whatever weights the window holds
        // are still set.
        K3DWeightWindow window;
        if (data.arrayWeightMap.GetLength() != 0 &&
            k3dMergeMeshWeights(window, model, data.arrayWeightMap.GetBuffer(), data.arrayWeightMap.GetLength()) != 0)
            nResult = KSystem::statusFailed;
        if (window.weights.GetLength() != 0)
        {
            pBone->SetWeightMap(&model, window.nFirstVertex, static_cast<uint32_t>(window.nFirstNormal),
                                window.weights.GetLength(), window.weights.GetBuffer());
            for (uint32_t k = 0; k < data.arrayWeightMap.GetLength(); ++k)
            {
                const MeshWeight &weight = *data.arrayWeightMap.GetAt(k);
                pBone->SetMeshMatrix(static_cast<int32_t>(weight.nTargetMesh), &weight.inv_mesh_matrix.m[0][0],
                                     &weight.rel_mesh_matrix.m[0][0]);
            }
        }
        else
            pBone->ResetWeightMap(&model);
        // Only a bone the model has accepted is written to spaces. One that was refused is
        // therefore never linked under a parent in the second pass.
        if (model.SetBone(entry.strName.GetBuffer(), pBone) < 0)
        {
            nResult = KSystem::statusFailed;
            continue;
        }
        spaces[i] = pBone;
    }
    return nResult;
}

// Each space under its parent: only parents are looked up by name.  A link
// that would close a loop or pass the depth bound is refused.
void LinkBoneSpaces(K3DModelBuilder &builder, K3DModelBuffer &model, const KSystem::KArray<K3DModelBoneSpace *> &spaces)
{
    // This is a separate pass so that a record may name a parent that comes later in the list: by
    // now every accepted bone can be found by name.
    for (uint32_t i = 0; i < spaces.GetLength(); ++i)
    {
        K3DModelBoneSpace *pBone = spaces[i];
        if (pBone == nullptr)
            continue;
        // pData needs no check here, since BuildBoneSpaces stores a space only for records that
        // have one.
        const BoneData &data = *builder.m_arrayBone.GetAt(i)->pData;
        K3DSceneSpace *pParent =
            data.strParent.GetLength() == 0 ? &model.GetBoneRoot() : model.FindBone(data.strParent.GetBuffer());
        // A parent name that finds no bone leaves this bone in the table but unlinked. That does
        // not count as a failure of the build.
        if (pParent == nullptr)
            continue;
        if (!k3dLinkBone(*pParent, *pBone))
            KSystem::Trace("K3DModelBuilder: bone %u would close a loop or pass the depth bound; left unlinked.\n", i);
    }
}

} // namespace

int K3DModelBuilder::BuildModel(K3DModelBuffer &model)
{
    // Libraries and mesh groups go to the source model, while primitives, morph meshes and bones
    // go through the model itself.
    K3DModelBuffer &source = model.GetSourceModel();
    int nResult = BuildLibraries(*this, source);
    BuildPrimitives(*this, model);
    // Each step runs whatever the earlier ones returned, and the conditional keeps an earlier
    // failure from being overwritten by a later success.
    nResult = BuildGroups(*this, source) != 0 ? KSystem::statusFailed : nResult;
    nResult = BuildMorphMeshes(*this, model) != 0 ? KSystem::statusFailed : nResult;
    KSystem::KArray<K3DModelBoneSpace *> spaces;
    nResult = BuildBoneSpaces(*this, model, spaces) != 0 ? KSystem::statusFailed : nResult;
    LinkBoneSpaces(*this, model, spaces);
    // Skinning from the weights and bones.
    model.RebuildSkinning();
    return nResult;
}

bool k3dLinkBone(K3DSceneSpace &parent, K3DModelBoneSpace &bone)
{
    // AddSpace refuses the space itself and its ancestors.
    return &parent != &bone && DepthOf(&parent) < k3dMaxBoneDepth && parent.AddSpace(&bone);
}

// The first map that yields weights sets the window's start, and later maps widen it at either
// end. Where two maps cover the same vertices, the later one overwrites the earlier, so the order
// of the maps matters.
int k3dMergeMeshWeights(K3DWeightWindow &window, K3DSkeletalModelInterface &model,
                        const K3DModelBuilder::MeshWeight *const *ppWeightMaps, uint32_t nCount)
{
    window.nFirstVertex = 0;
    window.nFirstNormal = 0;
    window.weights.RemoveAll();
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const K3DModelBuilder::MeshWeight *pMap = ppWeightMaps[i];
        uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
        // The index is tested before the vertex run is asked for. A null map, or one without a
        // usable mesh, is skipped and does not make the merge fail.
        if (pMap == nullptr || pMap->nTargetMesh >= model.GetMeshCount() ||
            !model.GetMeshVertexRun(pMap->nTargetMesh, nVertices, nFirst, nFirstNormal))
            continue;
        // A list longer than its mesh would spill onto the next meshes.
        const uint32_t n = pMap->arrayWeight.GetLength() < nVertices ? pMap->arrayWeight.GetLength() : nVertices;
        const float *pWeights = pMap->arrayWeight.GetBuffer();
        KSystem::KArray<float> &w = window.weights;
        // An empty window means that no map has given weights yet. A map with n = 0 leaves it
        // empty, so the next map comes through here again and sets the start afresh.
        if (w.GetLength() == 0)
        {
            window.nFirstVertex = nFirst;
            window.nFirstNormal = static_cast<int32_t>(nFirstNormal);
            w.RemoveAll();
            if (n != 0 && (w.Resize(n) != 0))
                return KSystem::statusFailed;
            for (uint32_t k = 0; k < n; ++k)
                w[k] = pWeights[k];
            continue;
        }
        // The mesh begins before the window, so the window grows at the front. With 4 weights from
        // vertex 10 and a mesh of 3 from vertex 6, d is 4: the old weights move to places 4 to 7,
        // places 0 to 3 become 0, and the window starts at 6. The new weights then fill places 0
        // to 2, and place 3, for vertex 9, stays 0.
        if (nFirst < window.nFirstVertex)
        {
            const uint32_t d = window.nFirstVertex - nFirst, nOld = w.GetLength();
            if (static_cast<uint64_t>(nOld) + d > 0xFFFFFFFFu || w.Resize(nOld + d) != 0)
                return KSystem::statusFailed;
            // The move runs from the top down because the two ranges can overlap. Going upward
            // with d = 1, w[1] would be overwritten by w[0] before it had been moved to w[2].
            for (uint32_t k = nOld; k-- > 0;)
                w[k + d] = w[k];
            for (uint32_t k = 0; k < d; ++k)
                w[k] = 0;
            window.nFirstVertex -= d;
            // The normal start moves back by the same distance. It is signed because d can be
            // larger than the normal start.
            window.nFirstNormal -= static_cast<int32_t>(d);
        }
        // The length the window needs to reach the end of this map. For a window of 8 from vertex
        // 6 and 2 weights from vertex 20, it is 20 + 2 - 6 = 16, and the weights land in places 14
        // and 15. The window only grows: a map that ends inside it leaves the length alone.
        const uint64_t nEnd = static_cast<uint64_t>(nFirst) + n - window.nFirstVertex;
        if (nEnd > w.GetLength() && (nEnd > 0xFFFFFFFFu || w.Resize(static_cast<uint32_t>(nEnd)) != 0))
            return KSystem::statusFailed;
        for (uint32_t k = 0; k < n; ++k)
            w[nFirst - window.nFirstVertex + k] = pWeights[k];
    }
    return 0;
}

int k3dSetBoneWeights(K3DModelBoneSpace &bone, K3DSkeletalModelInterface &model,
                      const KSystem::KObjectArray<K3DModelBuilder::MeshWeight> &weights)
{
    int nResult = 0;
    K3DWeightWindow window;
    // A failed merge sets the result to 1 but does not return, so the bone is still given the
    // merged weights or reset below.
    if (weights.GetLength() != 0 && k3dMergeMeshWeights(window, model, weights.GetBuffer(), weights.GetLength()) != 0)
        nResult = 1;
    if (window.weights.GetLength() == 0)
    {
        bone.ResetWeightMap(&model);
        return nResult;
    }
    bone.SetWeightMap(&model, window.nFirstVertex, static_cast<uint32_t>(window.nFirstNormal),
                      window.weights.GetLength(), window.weights.GetBuffer());
    // The matrices are set for every map, including those whose weights the merge skipped. Unlike
    // BuildBoneSpaces, this loop reports a matrix that was refused.
    for (uint32_t k = 0; k < weights.GetLength(); ++k)
    {
        const K3DModelBuilder::MeshWeight &weight = *weights.GetAt(k);
        if (bone.SetMeshMatrix(static_cast<int32_t>(weight.nTargetMesh), &weight.inv_mesh_matrix.m[0][0],
                               &weight.rel_mesh_matrix.m[0][0]) != 0)
            nResult = 1;
    }
    return nResult;
}

bool k3dGetBoneMeshWeights(KSystem::KArray<float> &weights, K3DSkeletalModelInterface &model,
                           const K3DModelBoneSpace &bone, int32_t meshId, bool &bMemory)
{
    uint32_t nVertices = 0, nFirst = 0, nFirstNormal = 0;
    if (meshId < 0 || !model.GetMeshVertexRun(static_cast<uint32_t>(meshId), nVertices, nFirst, nFirstNormal))
        return false;
    // The end is one past the last weight, in 64 bits so that the sum cannot wrap. The mesh must
    // lie wholly inside: for weights 6 to 13 the end is 14, so by positions a mesh of 4 vertices
    // from 10 fits, and one of 5 is refused, not cut.
    const uint64_t wFirst = bone.GetWeightFirst(), wEnd = wFirst + bone.GetWeightCount();
    if (nVertices == 0 || nFirst < wFirst || nFirst + static_cast<uint64_t>(nVertices) > wEnd ||
        nFirstNormal < wFirst || nFirstNormal + static_cast<uint64_t>(nVertices) > wEnd)
        return false;
    if (weights.Resize(nVertices) != 0)
    {
        // bMemory is written only here, so the caller must set it to true beforehand to tell this
        // failure from a mesh without weights.
        bMemory = false;
        return false;
    }
    bone.GetWeights(nFirst, nVertices, weights.GetBuffer());
    // One nonzero weight is enough for true. When all are 0 the result is false, though the array
    // has already been resized and filled, so callers must go by the result and not by the array's
    // length.
    for (uint32_t i = 0; i < nVertices; ++i)
        if (weights[i] != 0.0f)
            return true;
    return false;
}

} // namespace KovaraGL
