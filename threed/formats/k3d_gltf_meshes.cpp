// K3DModelGLTFImporter: a node's mesh primitives as meshes of the model
// buffer in model space, their morph targets as absolute morph meshes, and
// the skins as vertex weights and mesh matrices of the joints' bones.
#include "common/kovara/ksys_status.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/formats/k3d_gltf_internal.h"
#include "threed/formats/k3d_model_gltf_importer.h"
#include "threed/math/k3d_vertex_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace KovaraGL {

namespace {

int32_t PrimitiveKind(int mode)
{
    switch (mode)
    {
    case TINYGLTF_MODE_POINTS:
        return 0;
    case TINYGLTF_MODE_LINE:
        return 2;
    case TINYGLTF_MODE_TRIANGLES:
        return 4;
    case TINYGLTF_MODE_TRIANGLE_STRIP:
        return 5;
    default:
        return -1;
    }
}

void NormalizeXYZ(K3DFloatVector4 &v)
{
    K3DFloatVector n(v.x, v.y, v.z);
    n.Normalize();
    v.x = n.x;
    v.y = n.y;
    v.z = n.z;
}

// Whether the map has an allocated page over [first, first + count).
bool HasWeightPages(const K3DBoneWeightMap &map, uint32_t first, uint32_t count)
{
    const uint64_t mapEnd = static_cast<uint64_t>(map.GetFirst()) + map.GetLength();
    const uint64_t lo = std::max<uint64_t>(first, map.GetFirst());
    const uint64_t hi = std::min<uint64_t>(static_cast<uint64_t>(first) + count, mapEnd);
    if (lo >= hi)
        return false;
    const uint32_t n = K3DBoneWeightMap::PageLength;
    for (uint64_t page = (lo - map.GetFirst()) / n; page <= (hi - 1 - map.GetFirst()) / n; ++page)
        if (map.HasPage(static_cast<uint32_t>(page)))
            return true;
    return false;
}

// Bit c set when slot c of a vertex's four joints stands for its joint: a
// joint below the count not named in an earlier slot (a joint named twice
// takes the sum of its weights).
inline uint32_t FirstSlots(const uint32_t p[4], uint32_t nJoints)
{
    return static_cast<uint32_t>(p[0] < nJoints) | static_cast<uint32_t>(p[1] < nJoints && p[1] != p[0]) << 1 |
           static_cast<uint32_t>(p[2] < nJoints && p[2] != p[0] && p[2] != p[1]) << 2 |
           static_cast<uint32_t>(p[3] < nJoints && p[3] != p[0] && p[3] != p[1] && p[3] != p[2]) << 3;
}

// The slots of vertex v that give it an entry, as a mask, with their joints
// in p and their sums in sums: the first slot of each joint below the count
// (FirstSlots) whose summed weight is not zero.  A zero weight would store
// a zero into the joint's run, which holds zeros already, and neither
// widens its span nor makes the joint weigh anything, so it is left out.
template <uint32_t N>
inline uint32_t VertexEntries(const K3DGltfElements &joints, const K3DGltfElements &weights, uint32_t v,
                              uint32_t nJoints, uint32_t p[4], float sums[4])
{
    k3dGltfJointsAt<N>(joints, v, p);
    uint32_t mask = FirstSlots(p, nJoints);
    if (mask == 0)
        return 0;
    float q[4];
    k3dGltfWeightsAt(weights, v, q);
    if (mask == 0xFu)
    {
        // Four different joints: each slot's sum is its own weight added
        // to 0 (which turns -0 into +0, as the sum does).  A NaN compares
        // unequal to 0 and keeps its slot, as below.
        // Written out: the loop's variable shifts and its chain through
        // the mask cost more than the four sums.
        const float s0 = 0.0f + q[0], s1 = 0.0f + q[1], s2 = 0.0f + q[2], s3 = 0.0f + q[3];
        sums[0] = s0;
        sums[1] = s1;
        sums[2] = s2;
        sums[3] = s3;
        return static_cast<uint32_t>(s0 != 0.0f) | static_cast<uint32_t>(s1 != 0.0f) << 1 |
               static_cast<uint32_t>(s2 != 0.0f) << 2 | static_cast<uint32_t>(s3 != 0.0f) << 3;
    }
    for (uint32_t c = 0; c < 4; ++c)
        if ((mask >> c) & 1u)
        {
            float sum = 0;
            for (uint32_t e = 0; e < 4; ++e)
                if (p[e] == p[c])
                    sum += q[e];
            sums[c] = sum;
        }
    for (uint32_t c = 0; c < 4; ++c)
        if (((mask >> c) & 1u) && sums[c] == 0.0f)
            mask &= ~(1u << c);
    return mask;
}

// A vertex's weight of a joint, found while listing: the sum of the
// weights of the slots naming the joint, in slot order.
struct PendingEntry
{
    uint32_t joint;
    uint32_t v;
    float w;
};

// A joint's weights over one mesh: its non-zero sums lie in [from, to)
// (none while to is 0), bAny tells whether one is at least 1e-8 in
// magnitude, and its window of to - from weights lies in the scratch block
// from base on.
struct JointSpan
{
    uint32_t from = 0, to = 0, base = 0;
    bool bAny = false;
};

// Lists every vertex's entries in vertex order into pPending (room for
// four a vertex), widening each joint's span over them; answers how many
// it listed.
template <uint32_t N>
uint32_t ListJointEntries(const K3DGltfElements &jointElements, const K3DGltfElements &weightElements,
                          uint32_t nVertices, uint32_t nJoints, JointSpan *pSpans, PendingEntry *pPending)
{
    // Local copies: the spans are 32-bit words, which the compiler must
    // assume could be the elements' own fields, reloading them each vertex.
    const K3DGltfElements joints = jointElements, weights = weightElements;
    uint32_t nPending = 0;
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        uint32_t p[4];
        float sums[4];
        // The slots in order, lowest first.
        for (uint32_t mask = VertexEntries<N>(joints, weights, v, nJoints, p, sums); mask != 0; mask &= mask - 1)
        {
            const uint32_t c = static_cast<uint32_t>(__builtin_ctz(mask));
            const uint32_t h = p[c];
            const float sum = sums[c];
            JointSpan &span = pSpans[h];
            if (span.to == 0)
                span.from = v;
            span.to = v + 1;
            if (std::fabs(sum) >= 1e-8f)
                span.bAny = true;
            pPending[nPending++] = PendingEntry{h, v, sum};
        }
    }
    return nPending;
}

// Writes the entries of the joints [h0, h1) into their windows (zero
// between them).  A vertex names a joint in one slot at most, so each place
// is written once at most.
void PlaceJointEntries(const PendingEntry *pPending, uint32_t nPending, uint32_t h0, uint32_t h1,
                       const JointSpan *pSpans, float *pWeights)
{
    for (uint32_t k = 0; k < nPending; ++k)
    {
        const PendingEntry &entry = pPending[k];
        if (entry.joint - h0 < h1 - h0)
        {
            const JointSpan &span = pSpans[entry.joint];
            pWeights[span.base + (entry.v - span.from)] = entry.w;
        }
    }
}

void ToFloat4(K4DFloatMatrix &out, const double m[16])
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out.m[i][j] = static_cast<float>(m[i * 4 + j]);
}

} // namespace

int K3DModelGLTFImporter::ImportMesh(int32_t n, const tinygltf::Node &node, const double G[16])
{
    const tinygltf::Model &doc = *m_document;
    NodeRecord *pRecord = m_nodes.GetAt(static_cast<uint32_t>(n));
    if (pRecord == nullptr || !k3dGltfIndexIn(node.mesh, doc.meshes.size()))
        return KSystem::statusFailed;
    const K3DFloatMatrix P(m_axis * k3dGltfLinearOf(G));
    K3DVector tv = k3dGltfTranslationOf(G);
    m_axis.TransformVector(tv);
    const K3DFloatVector t(static_cast<float>(tv.x), static_cast<float>(tv.y), static_cast<float>(tv.z));
    const K3DFloatVector zero;

    const tinygltf::Mesh &mesh = doc.meshes[static_cast<size_t>(node.mesh)];
    KSystem::KString base = k3dGltfName(mesh.name);
    if (base.GetLength() == 0)
        base = KSystem::KString(L"mesh");

    int nResult = 0;
    for (const tinygltf::Primitive &primitive : mesh.primitives)
    {
        if (primitive.indices < 0)
            continue;
        if (!k3dGltfIndexIn(primitive.material, m_materials.GetLength()) ||
            m_materials[static_cast<uint32_t>(primitive.material)].pMaterial == nullptr)
        {
            Report(true, base, L"：マテリアル情報が見つかりません");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        const MaterialEntry &material = m_materials[static_cast<uint32_t>(primitive.material)];
        const uint32_t mi = m_buffer->GetMeshCount();
        SkinAttributes *pSkin = new SkinAttributes;
        if (pSkin == nullptr || (m_skinAttributes.GetLength() <= mi && m_skinAttributes.SetSize(mi + 1) != 0))
        {
            delete pSkin;
            return KSystem::statusFailed;
        }
        m_skinAttributes.SetAt(mi, pSkin);

        // Positions and normals are read straight into the model's pools,
        // which AddIndexedPrimitiveList then takes as the mesh's runs; a
        // primitive that is not added gives the pools back their length.
        const uint32_t nOldVertices = m_buffer->GetVertexCount(), nOldNormals = m_buffer->GetNormalCount();
        uint32_t nPositions = 0, nNormals = 0;
        auto dropPools = [&]() {
            (void)m_buffer->ResizeVertexPool(nOldVertices);
            (void)m_buffer->ResizeNormalPool(nOldNormals);
        };
        // The texture coordinates and indices go to the build's scratch
        // block once every attribute is known: the model copies them.
        K3DGltfElements uvElements;
        bool bFailed = false;
        for (const auto &attribute : primitive.attributes)
        {
            const std::string &key = attribute.first;
            if (key == "POSITION")
            {
                K3DGltfElements e;
                // Every new entry is written just below.
                if (!k3dGltfVectorElements(*m_document, attribute.second, e) ||
                    m_buffer->ResizeVertexPoolUnfilled(nOldVertices + e.nCount) != 0)
                {
                    Report(true, base, L"：頂点座標形式が不正です");
                    bFailed = true;
                    continue;
                }
                nPositions = e.nCount;
                K3DFloatVector4 *pPositions = m_buffer->GetVertexAt(nOldVertices);
                if (pPositions != nullptr)
                {
                    // Triples are read and transformed in one pass.
                    if (e.type == TINYGLTF_TYPE_VEC3)
                        k3dTransformFloat3(pPositions, e.pFirst, e.nStride, nPositions, P, t);
                    else
                    {
                        k3dGltfCopyVectors(e, pPositions);
                        P.TransformVectors(pPositions, pPositions, nPositions, t);
                    }
                }
            }
            else if (key == "NORMAL")
            {
                K3DGltfElements e;
                if (!k3dGltfVectorElements(*m_document, attribute.second, e) ||
                    m_buffer->ResizeNormalPoolUnfilled(nOldNormals + e.nCount) != 0)
                {
                    Report(true, base, L"：法線形式が不正です");
                    bFailed = true;
                    continue;
                }
                nNormals = e.nCount;
                K3DFloatVector4 *pNormals = m_buffer->GetNormalAt(nOldNormals);
                if (pNormals != nullptr)
                {
                    if (e.type == TINYGLTF_TYPE_VEC3)
                        k3dTransformNormalizeFloat3(pNormals, e.pFirst, e.nStride, nNormals, P);
                    else
                    {
                        k3dGltfCopyVectors(e, pNormals);
                        P.TransformVectors(pNormals, pNormals, nNormals, zero);
                        k3dNormalizeVectors(pNormals, nNormals);
                    }
                }
            }
            else if (key == "TEXCOORD_0")
            {
                if (!k3dGltfPairElements(*m_document, attribute.second, uvElements))
                {
                    uvElements = K3DGltfElements();
                    Report(true, base, L"：UV座標形式が不正です");
                    bFailed = true;
                    continue;
                }
            }
            else if (key == "WEIGHTS_0")
            {
                K3DGltfElements e;
                if (k3dGltfWeightElements(*m_document, attribute.second, e))
                    pSkin->weights = attribute.second;
                else
                {
                    Report(true, base, L"：ウェイトマップ形式が不正です");
                    bFailed = true;
                }
            }
            else if (key == "JOINTS_0")
            {
                K3DGltfElements e;
                uint32_t nSize = 0;
                if (k3dGltfJointElements(*m_document, attribute.second, e, nSize))
                    pSkin->joints = attribute.second;
                else
                {
                    Report(true, base, L"：ジョイントマップ形式が不正です");
                    bFailed = true;
                }
            }
        }
        if (bFailed)
        {
            dropPools();
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        const uint32_t nVertices = nPositions;
        K3DGltfElements indexElements;
        uint32_t nIndexSize = 0;
        bool bIndicesFit = k3dGltfIndexElements(*m_document, primitive.indices, indexElements, nIndexSize);
        const uint32_t nUVs = uvElements.nCount, nIndices = bIndicesFit ? indexElements.nCount : 0;
        // Packed, aligned 32-bit indices are handed to the model where they
        // lie in the document, which the model copies; others are copied
        // into the scratch block first.
        const bool bIndicesInPlace = nIndexSize == 4 && indexElements.nStride == 4 &&
                                     reinterpret_cast<uintptr_t>(indexElements.pFirst) % alignof(uint32_t) == 0;
        const uint64_t nCopiedIndices = bIndicesInPlace ? 0 : nIndices;
        uint8_t *pScratch =
            m_pIndex->Scratch(static_cast<uint64_t>(nUVs) * sizeof(K2DFloatVector) + nCopiedIndices * sizeof(uint32_t));
        K2DFloatVector *pUVs = reinterpret_cast<K2DFloatVector *>(pScratch);
        const uint32_t *pIndices = nullptr;
        if (pScratch == nullptr)
            bIndicesFit = false;
        else if (nIndices != 0) // an empty index accessor leaves the list without indices
        {
            if (bIndicesInPlace)
                pIndices = reinterpret_cast<const uint32_t *>(indexElements.pFirst);
            else
            {
                uint32_t *pCopy =
                    reinterpret_cast<uint32_t *>(pScratch + static_cast<size_t>(nUVs) * sizeof(K2DFloatVector));
                (void)k3dGltfCopyIndices(indexElements, nIndexSize, pCopy);
                pIndices = pCopy;
            }
        }
        if (pScratch != nullptr)
            k3dGltfCopyScaledPairs(uvElements, pUVs, material.fpScaleU, material.fpScaleV);
        // An index past the vertices would make skinning, drawing and the
        // winding fix read outside the mesh.  AddIndexedPrimitiveList refuses
        // such a list without taking anything, so the indices are checked
        // here only when it or the primitive kind has failed, to give the
        // reason; the indices past the last whole primitive, which the model
        // drops without a look, are checked before.
        auto indicesBelow = [&](uint32_t iFirst) {
            return pIndices == nullptr || k3dIndicesBelow(pIndices + iFirst, nIndices - iFirst, nVertices);
        };
        auto rejectIndices = [&]() {
            dropPools();
            Report(true, base, L"：インデックス形式が不正です");
            nResult = KSystem::statusInvalidParameter;
        };
        if (!bIndicesFit)
        {
            rejectIndices();
            continue;
        }
        const int32_t kind = PrimitiveKind(primitive.mode);
        if (kind < 0)
        {
            if (!indicesBelow(0))
            {
                rejectIndices();
                continue;
            }
            dropPools();
            Report(true, base, L"：未対応のプリミティブモードです");
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        const uint32_t nPerPrimitive = K3DVerticesPerPrimitive(kind == 5 ? 4 : kind);
        if (!indicesBelow(nIndices - nIndices % nPerPrimitive))
        {
            rejectIndices();
            continue;
        }
        const bool bNormals = nNormals >= nVertices && nVertices != 0;
        const bool bUVs = nUVs >= nVertices && nVertices != 0;
        // Normals beyond the vertices are not kept, too few not at all.
        (void)m_buffer->ResizeNormalPool(bNormals ? nOldNormals + nVertices : nOldNormals);
        const K3DFloatVector4 *pPositions = m_buffer->GetVertexAt(nOldVertices);
        const int32_t nAdded = m_buffer->AddIndexedPrimitiveList(
            material.pMaterial, 0, kind, nIndices, nVertices, nVertices != 0 ? pPositions : nullptr,
            bNormals ? m_buffer->GetNormalAt(nOldNormals) : nullptr, bUVs ? pUVs : nullptr, nullptr, pIndices);
        if (m_buffer->GetMeshCount() != mi + 1)
        {
            if (!indicesBelow(0))
            {
                rejectIndices();
                continue;
            }
            dropPools();
        }
        if (nAdded != 0 || m_buffer->GetMeshCount() != mi + 1)
        {
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        if (m_meshSources.EnsureLength(mi + 1) == nullptr)
            return KSystem::statusFailed;
        m_meshSources[mi] = n;

        K3DFloatVector4 vMax, vMin;
        k3dGetBoundingBox(vMax, vMin, m_buffer->GetVertexAt(nOldVertices), nVertices);
        K3DMeshGroupRecord group;
        group.m_firstMesh = mi;
        group.m_meshCount = 1;
        group.m_center[0] = (static_cast<double>(vMin.x) + vMax.x) * 0.5;
        group.m_center[1] = (static_cast<double>(vMin.y) + vMax.y) * 0.5;
        group.m_center[2] = (static_cast<double>(vMin.z) + vMax.z) * 0.5;
        const KSystem::KString name = UniqueMeshName(base);
        m_buffer->InsertMeshGroup(name.GetBuffer(), group);
        KSystem::KString *pName = new KSystem::KString(name);
        if (pName == nullptr || pRecord->meshNames.Add(pName) < 0)
            delete pName;
        if (ImportMorphTargets(mi, name, P, primitive, bNormals) != 0)
            nResult = KSystem::statusInvalidParameter;
    }
    return nResult;
}

int K3DModelGLTFImporter::ImportMorphTargets(uint32_t iMesh, const KSystem::KString &meshName, const K3DFloatMatrix &P,
                                             const tinygltf::Primitive &primitive, bool bNormals)
{
    K3DModelBuffer::MeshRecord *pMesh = m_buffer->GetMeshRecordAt(iMesh);
    if (pMesh == nullptr)
        return KSystem::statusFailed;
    const uint32_t nVertices = pMesh->m_nVertices;
    const K3DFloatVector4 *pBase = nullptr;
    const K3DFloatVector4 *pBaseNormals = nullptr;
    if (pMesh->m_iFirstVertex >= 0 &&
        static_cast<uint64_t>(pMesh->m_iFirstVertex) + nVertices <= m_buffer->GetVertexCount())
        pBase = m_buffer->GetVertexAt(static_cast<uint32_t>(pMesh->m_iFirstVertex));
    // A mesh imported without normals has none to add a target's normal
    // displacement to.
    if (bNormals && pMesh->m_iFirstNormal >= 0 &&
        static_cast<uint64_t>(pMesh->m_iFirstNormal) + nVertices <= m_buffer->GetNormalCount())
        pBaseNormals = m_buffer->GetNormalAt(static_cast<uint32_t>(pMesh->m_iFirstNormal));
    if (pBase == nullptr && nVertices != 0)
        return KSystem::statusFailed;

    const tinygltf::Value *pNames = nullptr;
    if (primitive.extras.IsObject() && primitive.extras.Has("targetNames"))
        pNames = &primitive.extras.Get("targetNames");
    const K3DFloatVector zero;
    int nResult = 0;
    for (size_t k = 0; k < primitive.targets.size(); ++k)
    {
        KSystem::KString name = k3dGltfNumbered(k3dGltfJoin(meshName, L"_morph"), static_cast<int>(k + 1));
        if (pNames != nullptr && pNames->IsArray() && k < pNames->ArrayLen() &&
            pNames->Get(static_cast<int>(k)).IsString())
            name = k3dGltfName(pNames->Get(static_cast<int>(k)).Get<std::string>());
        name = UniqueMorphName(name);
        std::unique_ptr<K3DModelBuffer::MorphMesh> target(new K3DModelBuffer::MorphMesh);
        if (target == nullptr)
            return KSystem::statusFailed;
        target->m_nVertices = nVertices;
        bool bFailed = false;
        for (const auto &attribute : primitive.targets[k])
        {
            if (attribute.first == "POSITION")
            {
                KSystem::KArray<K3DFloatVector4> &d = target->m_vertices;
                if (!ReadVec3(attribute.second, d))
                {
                    Report(true, name, L"：頂点座標形式が不正です");
                    bFailed = true;
                    continue;
                }
                // Longer target arrays are cut to the mesh, shorter ones
                // extended with zero displacements.
                if (d.GetLength() > nVertices)
                    d.Resize(nVertices);
                if (target->m_weights.Resize(d.GetLength()) != 0)
                    return KSystem::statusFailed;
                for (uint32_t i = 0; i < d.GetLength(); ++i)
                    target->m_weights[i] = (d[i].x != 0 || d[i].y != 0 || d[i].z != 0) ? 1.0f : 0.0f;
                P.TransformVectors(d.GetBuffer(), d.GetBuffer(), d.GetLength(), zero);
                if (d.EnsureLength(nVertices) == nullptr && nVertices != 0)
                    return KSystem::statusFailed;
                for (uint32_t i = 0; i < nVertices; ++i)
                {
                    d[i].x += pBase[i].x;
                    d[i].y += pBase[i].y;
                    d[i].z += pBase[i].z;
                    d[i].w = pBase[i].w;
                }
            }
            else if (attribute.first == "NORMAL")
            {
                if (pBaseNormals == nullptr)
                    continue;
                KSystem::KArray<K3DFloatVector4> &d = target->m_normals;
                if (!ReadVec3(attribute.second, d))
                {
                    Report(true, name, L"：法線形式が不正です");
                    bFailed = true;
                    continue;
                }
                if (d.GetLength() > nVertices)
                    d.Resize(nVertices);
                P.TransformVectors(d.GetBuffer(), d.GetBuffer(), d.GetLength(), zero);
                if (d.EnsureLength(nVertices) == nullptr && nVertices != 0)
                    return KSystem::statusFailed;
                for (uint32_t i = 0; i < nVertices; ++i)
                {
                    d[i].x += pBaseNormals[i].x;
                    d[i].y += pBaseNormals[i].y;
                    d[i].z += pBaseNormals[i].z;
                    NormalizeXYZ(d[i]);
                }
            }
        }
        if (bFailed)
        {
            nResult = KSystem::statusInvalidParameter;
            continue;
        }
        if (target->m_vertices.GetLength() == 0)
            continue;
        if (m_buffer->SetMorphMesh(name.GetBuffer(), target.release()) == nullptr)
            continue;
        KSystem::KString *pName = new KSystem::KString(name);
        if (pName == nullptr || pMesh->m_morphTargetNames.Add(pName) < 0)
            delete pName;
    }
    return nResult;
}

int K3DModelGLTFImporter::ImportSkin(NodeRecord &record, int32_t n)
{
    const tinygltf::Model &doc = *m_document;
    if (record.node == nullptr || !k3dGltfIndexIn(record.node->skin, doc.skins.size()))
        return KSystem::statusFailed;
    const tinygltf::Skin &skin = doc.skins[static_cast<size_t>(record.node->skin)];
    const std::vector<int> &joints = skin.joints;
    KSystem::KArray<float> ibm;
    if (skin.inverseBindMatrices < 0)
    {
        static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (size_t h = 0; h < joints.size(); ++h)
            if (ibm.AddArray(kIdentity, 16) < 0)
                return KSystem::statusFailed;
    }
    else
    {
        if (!ReadMatrices(skin.inverseBindMatrices, ibm))
            return 255;
        if (ibm.GetLength() / 16 < joints.size())
            return KSystem::statusInvalidParameter;
    }
    K4DFloatMatrix gm, gmInverse;
    ToFloat4(gm, record.globalMatrix);
    gmInverse.InverseOf(gm);
    const K4DFloatMatrix relative = m_axis4 * gmInverse * m_axis4Inverse;

    // The node's meshes whose weights and joints cover their vertices, each
    // with its entries listed in one pass over the vertices (in place of
    // one per joint) and every joint's span over them.
    struct SkinnedMesh
    {
        uint32_t iMesh, first, nVertices;
        std::vector<JointSpan> spans; // one a joint
        K3DGltfScratch<PendingEntry> pending;
        uint32_t nPending = 0;
    };
    const uint32_t nJoints = static_cast<uint32_t>(joints.size());
    std::vector<std::unique_ptr<SkinnedMesh>> meshes;
    uint32_t nMost = 0;
    uint64_t nAllVertices = 0;
    for (uint32_t i = 0; i < m_meshSources.GetLength(); ++i)
    {
        if (m_meshSources[i] != n)
            continue;
        const K3DModelBuffer::MeshRecord *pMesh = m_buffer->GetMeshRecordAt(i);
        const SkinAttributes *pSkin = m_skinAttributes.GetAt(i);
        if (pMesh == nullptr || pSkin == nullptr || pMesh->m_iFirstVertex < 0)
            continue;
        const uint32_t V = pMesh->m_nVertices;
        K3DGltfElements jointElements, weightElements;
        uint32_t nJointSize = 0;
        if (!k3dGltfWeightElements(doc, pSkin->weights, weightElements) ||
            !k3dGltfJointElements(doc, pSkin->joints, jointElements, nJointSize) || weightElements.nCount < V ||
            jointElements.nCount < V)
            continue;
        std::unique_ptr<SkinnedMesh> mesh(new SkinnedMesh);
        mesh->iMesh = i;
        mesh->first = static_cast<uint32_t>(pMesh->m_iFirstVertex);
        mesh->nVertices = V;
        mesh->spans.resize(nJoints);
        if (!mesh->pending.Allocate(4ull * V))
            return KSystem::statusFailed;
        JointSpan *pSpans = mesh->spans.data();
        PendingEntry *pPending = mesh->pending.Get();
        if (nJointSize == 1)
            mesh->nPending = ListJointEntries<1>(jointElements, weightElements, V, nJoints, pSpans, pPending);
        else if (nJointSize == 2)
            mesh->nPending = ListJointEntries<2>(jointElements, weightElements, V, nJoints, pSpans, pPending);
        else
            mesh->nPending = ListJointEntries<4>(jointElements, weightElements, V, nJoints, pSpans, pPending);
        nAllVertices += V;
        if (V > nMost)
            nMost = V;
        meshes.push_back(std::move(mesh));
    }

    // The joints' windows lie in the scratch block a group of joints at a
    // time, in joint order: a group's windows hold four weights a vertex at
    // most (one joint's, a weight a vertex at most, always fit), and the
    // bones get their weights joint by joint, each joint's meshes in order.
    const uint64_t nBudget = std::max<uint64_t>(4 * nAllVertices, 1);
    // A whole mesh's run, all zero between uses, for a bone that has pages
    // over the mesh already: the run clears what they hold.
    KSystem::KArray<float> wholeRun;
    for (uint32_t h0 = 0; h0 < nJoints;)
    {
        uint64_t nGroup = 0;
        uint32_t h1 = h0;
        for (; h1 < nJoints; ++h1)
        {
            uint64_t nJoint = 0;
            for (const std::unique_ptr<SkinnedMesh> &pMesh : meshes)
                nJoint += pMesh->spans[h1].to - pMesh->spans[h1].from;
            if (h1 > h0 && nGroup + nJoint > nBudget)
                break;
            nGroup += nJoint;
        }
        float *pWeights = reinterpret_cast<float *>(m_pIndex->Scratch(nGroup * sizeof(float)));
        if (pWeights == nullptr)
            return KSystem::statusFailed;
        if (nGroup != 0)
            std::memset(pWeights, 0, static_cast<size_t>(nGroup) * sizeof(float));
        uint32_t base = 0;
        for (const std::unique_ptr<SkinnedMesh> &pMesh : meshes)
        {
            for (uint32_t h = h0; h < h1; ++h)
            {
                JointSpan &span = pMesh->spans[h];
                span.base = base;
                base += span.to - span.from;
            }
            PlaceJointEntries(pMesh->pending.Get(), pMesh->nPending, h0, h1, pMesh->spans.data(), pWeights);
        }

        for (uint32_t h = h0; h < h1; ++h)
        {
            NodeRecord *pJoint = k3dGltfIndexIn(joints[h], m_nodes.GetLength())
                                     ? m_nodes.GetAt(static_cast<uint32_t>(joints[h]))
                                     : nullptr;
            if (pJoint == nullptr || pJoint->bone == nullptr)
                continue;
            K4DFloatMatrix gj, bind;
            ToFloat4(gj, pJoint->globalMatrix);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    bind.m[i][j] = ibm[static_cast<uint32_t>(h * 16 + i * 4 + j)];
            K3DVector tj = k3dGltfTranslationOf(pJoint->globalMatrix);
            m_axis.TransformVector(tj);
            K4DFloatMatrix T(1, 1, 1, 1);
            T.m[0][3] = static_cast<float>(-tj.x);
            T.m[1][3] = static_cast<float>(-tj.y);
            T.m[2][3] = static_cast<float>(-tj.z);
            const K4DFloatMatrix inverse = T * m_axis4 * gj * bind * m_axis4Inverse;

            for (const std::unique_ptr<SkinnedMesh> &pMesh : meshes)
            {
                const SkinnedMesh &mesh = *pMesh;
                const JointSpan &span = mesh.spans[h];
                if (!span.bAny)
                    continue;
                K3DModelBoneSpace &bone = *pJoint->bone;
                bone.SetMeshMatrix(static_cast<int32_t>(mesh.iMesh), &inverse.m[0][0], &relative.m[0][0]);
                bone.SetWeightRange(mesh.first, mesh.nVertices);
                // The window, from the joint's first to its last non-zero
                // weight, is stored when the bone has no page over the mesh
                // yet: the zeros around it would make no page and clear
                // none.  Otherwise the whole mesh's run is.
                const float *pWindow = pWeights + span.base;
                const uint32_t nSpan = span.to - span.from;
                if (HasWeightPages(bone.GetWeightMap(), mesh.first, mesh.nVertices))
                {
                    if (wholeRun.GetLength() < nMost && wholeRun.Resize(nMost) != 0)
                        return KSystem::statusFailed;
                    float *pRun = wholeRun.GetBuffer();
                    std::memcpy(pRun + span.from, pWindow, static_cast<size_t>(nSpan) * sizeof(float));
                    bone.SetWeights(mesh.first, pRun, mesh.nVertices);
                    std::memset(pRun + span.from, 0, static_cast<size_t>(nSpan) * sizeof(float));
                }
                else
                    bone.SetWeights(mesh.first + span.from, pWindow, nSpan);
            }
        }
        h0 = h1;
    }
    return 0;
}

} // namespace KovaraGL
