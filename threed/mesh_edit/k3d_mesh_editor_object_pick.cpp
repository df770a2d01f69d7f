// The editor object's collision world: rebuilt from the model's raw
// triangles when stale, asked for the bounds and for the first face along a
// ray or a swept sphere.
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

#include "threed/model/k3d_material.h"

#include <cmath>

namespace KovaraGL {

// The hit filter of one pick: it refuses triangles of other owners, of the
// excluded patches, holes and faces turned away, as the flags ask.  The
// world's sweep itself ends at the segment's end point.
class K3DMeshEditorObject::PickFilter
{
public:
    // Unit vector along the picked segment; it stays the zero vector when both ends coincide.
    K3DFloatVector direction;
    uint32_t flags;
    Patch *const *ppExcluded;
    uint32_t nExcluded;

    // Yields null for a record without an owner or with an owner that is not a patch, so both
    // Accept and PickFace can treat null as not pickable.
    static Patch *PatchOfRecord(const K3DCollisionMeshRecord *pRecord)
    {
        NSLObject *pOwner = pRecord != nullptr ? pRecord->pOwner : nullptr;
        if (pOwner == nullptr || !pOwner->IsKindOf(&Patch::m_RuntimeClass))
            return nullptr;
        return static_cast<Patch *>(pOwner->DynamicCast(&Patch::m_RuntimeClass));
    }

    // Returns 1 to refuse the triangle and 0 to let it count as a hit. The record's pUser must
    // point at a PickFilter that outlives the sweep; PickFace keeps it in a local for that reason.
    static int32_t Accept(K3DCollisionHitInfo &hit, const K3DFloatVector &, const K3DFloatVector &vNormal,
                          K3DCollisionMeshRecord *pRecord, uint32_t nElement)
    {
        const PickFilter &filter = *static_cast<const PickFilter *>(hit.pUser);
        const Patch *pPatch = PatchOfRecord(pRecord);
        if (pPatch == nullptr)
            return 1;
        for (uint32_t i = 0; i < filter.nExcluded; ++i)
            if (filter.ppExcluded[i] == pPatch)
                return 1;
        // A face byte of 0 marks a hole. The triangle number has to be turned into a face index
        // first, because the two are numbered differently.
        if ((filter.flags & pickSkipHoles) != 0 && pPatch->GetFaceByte(FaceOfTriangle(*pPatch, nElement)) == 0)
            return 1;
        // The face is refused unless its normal points against the ray, so one seen exactly
        // edge-on (inner product 0) is refused too.
        if ((filter.flags & pickSkipBackFaces) != 0 && vNormal.InnerProduct(filter.direction) >= 0.0f)
            return 1;
        return 0;
    }
};

// Triangles are numbered two per grid face, row by row, then come the extra triangles. Face
// indices instead advance by W per row, leaving W - C unused at each row's end, and extra faces
// start at W * H. With W 4, H 3, C 3 and L 2, triangle 7 is quad 3, the first of the second row,
// so face 3 + 1 * 1 = 4; triangle 12 is the first extra one, face 12.
uint32_t K3DMeshEditorObject::FaceOfTriangle(const Patch &patch, uint32_t t)
{
    const uint32_t W = patch.GetColumnCount(), H = patch.GetLineCount();
    const uint32_t C = W * H == 0 ? 0 : patch.GetFaceColumnCount();
    const uint32_t L = W * H == 0 ? 0 : patch.GetFaceLineCount();
    const uint32_t q = t / 2;
    // When C is 0 this test fails, which also keeps the division by C from being reached.
    if (q < C * L)
        return q + (W - C) * (q / C);
    return W * H + (t - 2 * C * L);
}

void K3DMeshEditorObject::UpdateCollision()
{
    // Either flag alone forces a full rebuild; there is no update of single patches.
    if (m_bCollisionDirty == 0 && m_updatePending == 0)
        return;
    K3DMeshEditor::Update(m_meshParam);
    m_collision.ClearBuffer();
    PatchMesh mesh;
    for (uint32_t i = 0; i < K3DMeshEditor::GetPatchCount(); ++i)
    {
        Patch *pPatch = K3DMeshEditor::GetPatchAt(i);
        // Hidden patches never enter the world, so they can neither be picked nor widen the
        // bounding sphere.
        if (pPatch == nullptr || (pPatch->GetFlags() & Patch::flagHidden) != 0)
            continue;
        pPatch->BuildTriangles(mesh);
        if (mesh.vertexCount == 0)
            continue;
        static_assert(sizeof(PatchMesh::UV) == sizeof(K2DFloatVector) && sizeof(PatchMesh::ColorPair) == 8,
                      "the mesh's arrays are the primitive list's layouts");
        // The owner is set before the patch's triangles are added; PatchOfRecord reads it back to
        // name the patch that was hit.
        m_collision.SetOwner(pPatch);
        m_collision.AddIndexedPrimitiveList(
            &g_defaultMaterials[0], 0, primitiveTriangle, mesh.indexCount, mesh.vertexCount, mesh.positions.GetBuffer(),
            mesh.normals.GetBuffer(), reinterpret_cast<const K2DFloatVector *>(mesh.uvs.GetBuffer()),
            reinterpret_cast<const Color3D *>(mesh.colors.GetBuffer()), mesh.indices.GetBuffer());
    }
    m_bCollisionDirty = 0;
}

// Returns radius 0 when the world has no sphere to give; the centre is preset to the origin before
// asking.
double K3DMeshEditorObject::GetBoundingSphere(K3DVector &vCenter)
{
    UpdateCollision();
    double fpRadius = 0;
    vCenter = K3DVector(0, 0, 0);
    if (!m_collision.GetBoundingSphere(vCenter, fpRadius))
        return 0;
    return fpRadius;
}

// On false, out is left untouched. On true, every value in it comes from the one accepted hit.
bool K3DMeshEditorObject::PickFace(const K3DVector &from, const K3DVector &to, float radius, uint32_t flags,
                                   PickResult &out, Patch *const *ppExcluded, uint32_t nExcluded)
{
    UpdateCollision();
    const K3DVector d(to.x - from.x, to.y - from.y, to.z - from.z);
    const double fpLength = d.Length();
    PickFilter filter;
    filter.direction = fpLength > 0 ? K3DVector(d.x / fpLength, d.y / fpLength, d.z / fpLength) : d;
    filter.flags = flags;
    filter.ppExcluded = ppExcluded;
    // A null list counts as empty whatever count was passed, so Accept never reads through it.
    filter.nExcluded = ppExcluded != nullptr ? nExcluded : 0;

    K3DCollision::HitInfo hit;
    hit.pfnFilter = &PickFilter::Accept;
    hit.pUser = &filter;
    if (!m_collision.HitTestSweptSphere(from, to, radius, hit))
        return false;
    Patch *pPatch = PickFilter::PatchOfRecord(hit.GetHitMeshObject());
    if (pPatch == nullptr)
        return false;

    hit.ComputeBarycentric();
    // Without per-vertex data the hit record's own normal and texture
    // coordinates stand.
    const K3DFloatVector vNormal = hit.ComputeNormal() == 0 ? hit.vLocalNormal : hit.vNormal;
    hit.ComputeTexCoord();
    hit.ComputeVertexColors();

    out.patch = pPatch;
    // The element number can serve as the patch's own triangle number because UpdateCollision adds
    // a single list per patch.
    out.face = FaceOfTriangle(*pPatch, hit.nElement);
    out.position[0] = hit.vPoint.x;
    out.position[1] = hit.vPoint.y;
    out.position[2] = hit.vPoint.z;
    out.normal[0] = vNormal.x;
    out.normal[1] = vNormal.y;
    out.normal[2] = vNormal.z;
    out.uv[0] = hit.texCoord[0];
    out.uv[1] = hit.texCoord[1];
    out.color = hit.rgbColor;
    out.color2 = hit.rgbColor2;
    return true;
}

} // namespace KovaraGL
