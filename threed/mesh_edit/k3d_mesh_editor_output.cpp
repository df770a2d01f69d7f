// Mesh output of the editor: patches tessellated and emitted as primitive
// batches into render buffers by material slot.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/model/k3d_vertex_buffer_interface.h"
#include "threed/render/k3d_render_buffer.h"

#include <vector>

namespace KovaraGL {

namespace {

using PatchMesh = K3DMeshEditor::PatchMesh;
using MeshParam = K3DMeshEditor::MeshParam;
using Patch = K3DMeshEditor::Patch;

// The primitive kind the parameters ask for: triangles unless the primitive
// type field is used and names lines (2) or points (0).
int32_t PrimitiveKind(const MeshParam &param)
{
    // A primitiveType of 0 or 2 has no effect unless flagPrimitiveType is set.
    if ((param.flags & MeshParam::flagPrimitiveType) != 0)
    {
        if (param.primitiveType == 2)
            return primitiveLine;
        if (param.primitiveType == 0)
            return primitivePoint;
    }
    // Flagged values other than 0 and 2 also end here, so a caller sees just three kinds and can
    // leave the last one to a plain else.
    return primitiveTriangle;
}

// Writes the pair once: only when it is not in the mesh's edge pairs yet.
void AddUniqueEdge(PatchMesh &mesh, uint32_t *pOut, uint32_t &n, uint32_t a, uint32_t b)
{
    // A false result means the pair is already stored, so n stays put and the list holds fewer
    // indices than were allocated for it.
    if (!mesh.InsertEdgePair(a, b))
        return;
    // The smaller index goes first: the edge (7, 3) is written as 3, 7.
    pOut[n++] = a <= b ? a : b;
    pOut[n++] = a <= b ? b : a;
}

// Only ever grows the storage. Callers pass the largest number of pairs they can insert.
void ReserveEdgePairs(PatchMesh &mesh, uint32_t pairs)
{
    if (mesh.edgePairs.GetCapacity() < pairs)
        mesh.edgePairs.Reserve(pairs);
}

} // namespace

// Turns the quads that BuildMesh left in mesh into one batch. If a check, the allocation or the
// add fails, it returns silently and the target gets no grid batch from this patch.
void K3DMeshEditor::EmitGrid(K3DVertexBufferInterface *pTarget, K3DMaterial *pMaterial, const K3DFloatMatrix &m,
                             const K3DFloatVector &t, PatchMesh &mesh, const MeshParam &param)
{
    const uint32_t q = mesh.indexCount;
    if (pTarget == nullptr || q < 4 || mesh.indices.GetLength() < q)
        return;
    // Four indices make one quad; a remainder of one to three indices is dropped by the division.
    const uint32_t Q = q / 4, nVertices = mesh.vertexCount;
    // The copies below index these arrays up to nVertices without a check, so each must be at
    // least that long.
    if (mesh.positions.GetLength() < nVertices || mesh.normals.GetLength() < nVertices ||
        mesh.uvs.GetLength() < nVertices || mesh.colors.GetLength() < nVertices)
        return;
    // Read before the batch is added, so that the weights at the end are attached under the index
    // the batch takes.
    const uint32_t iMesh = pTarget->GetMeshCount();
    const int32_t kind = PrimitiveKind(param);
    // A quad needs 8 indices as four edges, 4 as points and 6 as two triangles, so three quads ask
    // for 24, 12 or 18. This is an upper bound; n counts what is really written.
    const uint32_t nIndices = kind == primitiveLine ? 8 * Q : kind == primitivePoint ? 4 * Q : 6 * Q;
    K3DVertexBufferInterface::PrimitiveBuffer buffer{};
    if (pTarget->AllocatePrimitiveBuffer(buffer, kind, nIndices, nVertices) != 0)
        return;
    m.TransformVectors(buffer.pvVertex, mesh.positions.GetBuffer(), nVertices, t);
    // Normals get a default vector in place of t, so the translation passed in applies to the
    // positions alone.
    m.TransformVectors(buffer.pvNormal, mesh.normals.GetBuffer(), nVertices, K3DFloatVector());
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        buffer.pvUVMap[v].x = mesh.uvs[v].u;
        buffer.pvUVMap[v].y = mesh.uvs[v].v;
        buffer.pColor[v].rgbMul = mesh.colors[v].color;
        buffer.pColor[v].rgbAdd = mesh.colors[v].color2;
    }
    // With flagEveryEdge set, a side shared by two quads is written once; without it, both quads
    // write it.
    const bool unique = kind == primitiveLine && (param.flags & MeshParam::flagEveryEdge) != 0;
    if (unique)
        ReserveEdgePairs(mesh, (8 * Q) / 2);
    uint32_t *pOut = buffer.pIndexedList, n = 0;
    for (uint32_t i = 0; i < Q; ++i)
    {
        const uint32_t a = mesh.indices[4 * i], b = mesh.indices[4 * i + 1], c = mesh.indices[4 * i + 2],
                       d = mesh.indices[4 * i + 3];
        if (kind == primitiveTriangle)
        {
            // Both triangles share the diagonal a-d. Corners 0, 1, 4, 5 give 0, 4, 5 and 0, 5, 1.
            const uint32_t tri[6] = {a, c, d, a, d, b};
            for (uint32_t x : tri)
                pOut[n++] = x;
        }
        else if (kind == primitivePoint)
        {
            pOut[n++] = a, pOut[n++] = b, pOut[n++] = c, pOut[n++] = d;
        }
        else
        {
            // The outline runs a, b, d, c. Taking the corners in stored order would draw the
            // diagonals b-c and d-a instead of two of the sides.
            const uint32_t edges[4][2] = {{a, b}, {b, d}, {d, c}, {c, a}};
            for (const auto &e : edges)
                if (unique)
                    AddUniqueEdge(mesh, pOut, n, e[0], e[1]);
                else
                    pOut[n++] = e[0], pOut[n++] = e[1];
        }
    }
    // Passes n, not nIndices: two quads sharing one side allocate 16 line indices but fill only 14
    // when edges are unique.
    if (pTarget->AddPrimitiveBuffer(pMaterial, 0, kind, buffer, n, nVertices) != 0)
        return;
    if (mesh.weightLayerCount != 0 && mesh.weights.GetLength() >= mesh.weightLayerCount * nVertices)
        pTarget->SetExtendVertexAttribute(iMesh, mesh.weightLayerCount, nVertices,
                                          reinterpret_cast<const uint32_t *>(mesh.weights.GetBuffer()));
}

// Emits the extra triangles as a second batch. Vertex data comes straight from the patch; mesh
// supplies the layer list and lends pointIndices and edgePairs, whose earlier contents are lost
// here.
void K3DMeshEditor::EmitExtraFaces(K3DVertexBufferInterface *pTarget, K3DMaterial *pMaterial, const K3DFloatMatrix &m,
                                   const K3DFloatVector &t, const Patch &patch, PatchMesh &mesh, const MeshParam &param)
{
    const uint32_t g = patch.GetGridPointCount(), P = patch.GetPointCount();
    const uint32_t k = patch.GetExtraTriangleCount();
    if (pTarget == nullptr || k == 0)
        return;
    const int32_t kind = PrimitiveKind(param);
    const uint32_t *pCorners = patch.m_extraTriangles.GetBuffer();
    // Which triangles the batch carries: line batches take every one,
    // triangle and point batches those with a front or reversed face byte.
    // A corner past the points (outside data) takes its triangle out.
    std::vector<uint8_t> emitted(k, 0);
    bool allExtra = true, any = false;
    for (uint32_t j = 0; j < k; ++j)
    {
        // Faces of extra triangles follow the grid's slots, one slot per grid point, so triangle j
        // has its byte at g + j.
        const uint8_t f = patch.GetFaceByte(g + j);
        if (kind != primitiveLine && f != 1 && f != 0xFF)
            continue;
        const uint32_t *c = pCorners + 3 * j;
        if (c[0] >= P || c[1] >= P || c[2] >= P)
            continue;
        // 1 keeps the corner order, 2 reverses it. Lines have no facing and are stored as 1.
        emitted[j] = f == 0xFF && kind != primitiveLine ? 2 : 1;
        any = true;
        // Skipped triangles never reach this line, so their corners cannot force the grid points
        // into the batch.
        allExtra = allExtra && c[0] >= g && c[1] >= g && c[2] >= g;
    }
    if (!any)
        return;
    // The stored corners are point indices: the vertices start at the first
    // extra point only when no emitted corner names a grid point.
    const uint32_t base = allExtra ? g : 0;
    // With 100 grid points and 110 in all, the batch has 10 vertices if every emitted corner is
    // 100 or above, but all 110 once a single one is, say, 40.
    const uint32_t nVertices = P - base;
    const uint32_t iMesh = pTarget->GetMeshCount();
    // Sized for all k triangles, including those left out, so the writes below cannot run past the
    // list.
    const uint32_t nIndices = kind == primitiveLine ? 6 * k : 3 * k;
    K3DVertexBufferInterface::PrimitiveBuffer buffer{};
    if (pTarget->AllocatePrimitiveBuffer(buffer, kind, nIndices, nVertices) != 0)
        return;
    std::vector<K3DFloatVector4> positions(nVertices), normals(nVertices);
    mesh.pointIndices.Resize(0);
    for (uint32_t v = 0; v < nVertices; ++v)
    {
        const K3DFloatVector p = patch.GetPosition(base + v), nrm = patch.GetNormal(base + v);
        positions[v].x = p.x, positions[v].y = p.y, positions[v].z = p.z;
        normals[v].x = nrm.x, normals[v].y = nrm.y, normals[v].z = nrm.z;
        const Patch::UV uv = patch.GetUV(base + v);
        buffer.pvUVMap[v].x = uv.u;
        buffer.pvUVMap[v].y = uv.v;
        const Patch::ColorPair c = patch.GetColors(base + v);
        buffer.pColor[v].rgbMul = c.color;
        buffer.pColor[v].rgbAdd = c.color2;
        // Records which patch point each batch vertex came from.
        mesh.pointIndices.Add(base + v);
    }
    m.TransformVectors(buffer.pvVertex, positions.data(), nVertices, t);
    m.TransformVectors(buffer.pvNormal, normals.data(), nVertices, K3DFloatVector());
    const bool unique = kind == primitiveLine && (param.flags & MeshParam::flagEveryEdge) != 0;
    // Pairs left by the grid batch use that batch's vertex numbers, while these count from base;
    // an old pair 0, 1 would suppress an unrelated new edge.
    mesh.edgePairs.Resize(0);
    if (unique)
        ReserveEdgePairs(mesh, (6 * k) / 2);
    uint32_t *pOut = buffer.pIndexedList, n = 0;
    for (uint32_t j = 0; j < k; ++j)
    {
        if (emitted[j] == 0)
            continue;
        // Cannot wrap below zero: base is g only when every emitted corner is at least g,
        // otherwise it is 0.
        const uint32_t t0 = pCorners[3 * j] - base, t1 = pCorners[3 * j + 1] - base, t2 = pCorners[3 * j + 2] - base;
        if (kind == primitiveLine)
        {
            const uint32_t edges[3][2] = {{t0, t1}, {t1, t2}, {t2, t0}};
            for (const auto &e : edges)
                if (unique)
                    AddUniqueEdge(mesh, pOut, n, e[0], e[1]);
                else
                    pOut[n++] = e[0], pOut[n++] = e[1];
        }
        else if (emitted[j] == 1)
            pOut[n++] = t0, pOut[n++] = t1, pOut[n++] = t2;
        else
            pOut[n++] = t0, pOut[n++] = t2, pOut[n++] = t1;
    }
    if (pTarget->AddPrimitiveBuffer(pMaterial, 0, kind, buffer, n, nVertices) != 0)
        return;
    const uint32_t nLayers = mesh.layers.GetLength();
    if (nLayers == 0)
        return;
    // Weights are regrouped by vertex here, whereas the patch stores them layer after layer. With
    // two layers, layer 1 of vertex 3 lands at 3 * 2 + 1 = 7. A layer the patch lacks reads as 0.
    std::vector<float> values((size_t)nLayers * nVertices);
    for (uint32_t v = 0; v < nVertices; ++v)
        for (uint32_t i = 0; i < nLayers; ++i)
            values[(size_t)v * nLayers + i] = patch.GetWeight(base + v, (uint32_t)mesh.layers[i]);
    pTarget->SetExtendVertexAttribute(iMesh, nLayers, nVertices, reinterpret_cast<const uint32_t *>(values.data()));
}

// Sorts the patches into four material slots. Mode bit 1 takes every patch; otherwise bit 2 picks
// colliders, even hidden ones, and without it the patches that are not hidden pass. Bit 4 also
// drops excluded patches, so mode 6 means colliders that are not excluded.
void K3DMeshEditor::BuildMeshes(K3DRenderBuffer *buffers[4], const K3DMaterial *materials[4], uint32_t counts[4],
                                const MeshParam &param, uint32_t mode)
{
    Update(param);
    for (int s = 0; s < 4; ++s)
        counts[s] = 0;
    // One mesh serves as scratch space for all patches, and its layer list is filled once, before
    // the loop.
    PatchMesh mesh;
    ListAttributeLayers(mesh.layers);
    const K3DFloatMatrix m(1, 1, 1);
    const K3DFloatVector t;
    for (uint32_t i = 0; i < m_patches.GetLength(); ++i)
    {
        const Patch *pPatch = m_patches.GetAt(i);
        if (pPatch == nullptr)
            continue;
        const uint32_t flags = pPatch->GetFlags();
        if ((mode & 1) == 0)
        {
            const bool admitted =
                (mode & 2) != 0 ? (flags & Patch::flagCollider) != 0 : (flags & Patch::flagHidden) == 0;
            if (!admitted || ((mode & 4) != 0 && (flags & Patch::flagExcluded) != 0))
                continue;
        }
        pPatch->BuildMesh(mesh, param);
        // The unsigned cast lets one comparison reject both ends: a material of -1 becomes
        // 4294967295 and fails the test against 4.
        const uint32_t s = (uint32_t)pPatch->GetMaterial();
        if (s >= 4 || buffers[s] == nullptr)
            continue;
        // The buffer only refers to the material; it never changes it.
        K3DMaterial *pMaterial = const_cast<K3DMaterial *>(materials[s]);
        EmitGrid(buffers[s], pMaterial, m, t, mesh, param);
        EmitExtraFaces(buffers[s], pMaterial, m, t, *pPatch, mesh, param);
        // Counts patches handed to the emitters, not batches: a patch with both grid and extra
        // faces adds 1, and so does one that emitted nothing.
        ++counts[s];
    }
}

} // namespace KovaraGL
