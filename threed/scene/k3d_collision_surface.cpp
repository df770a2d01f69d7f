// What a hit says beyond point and normal: the place on the hit triangle,
// the interpolated surface data and material samples there, the hit
// object's whole transform and the class words and owners up its enclosing
// records; and the contact searches built on the contact test.
#include "threed/model/k3d_material.h"
#include "threed/scene/k3d_collision.h"

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

using HitInfo = K3DCollisionHitInfo;
using MeshCollision = K3DCollisionMeshRecord;

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    K3DFloatVector r;
    a.ExteriorProduct(r, b);
    return r;
}

K3DFloatVector Sum(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.x + b.x, a.y + b.y, a.z + b.z);
}

K3DFloatVector Transformed(const K3DFloatMatrix &m, const K3DFloatVector &v)
{
    K3DFloatVector r;
    m.TransformVector(r, v);
    return r;
}

// The index triple of the hit triangle in its source entry, or null when
// the hit record's object has no triangle source or the element is not
// one of its triangles.
const uint32_t *TriangleIndices(const HitInfo &hit, const K3DRenderBuffer::PrimitiveEntry *&pEntry)
{
    const MeshCollision *r = hit.GetHitMeshObject();
    // The kind is checked along with the source because nElement is used below as a triangle
    // number, which has no meaning for a record of another kind.
    if (r == nullptr || r->pSource == nullptr || r->nKind != MeshCollision::kindTriangles ||
        hit.nElement >= r->nCount || r->pSource->pIndexedList == nullptr)
        return nullptr;
    pEntry = r->pSource;
    // Three indices per triangle, so element 4 starts at index 12. The widening to size_t comes
    // before the multiplication, which keeps a large element number from wrapping at 32 bits.
    const uint32_t *pIndices = pEntry->pIndexedList + (size_t)hit.nElement * 3;
    // Callers index the normal, texture coordinate and colour arrays with these values unchecked,
    // so one index at or past nVertices voids the whole triple. pEntry is already set by then; the
    // returned pointer alone tells success.
    for (int k = 0; k < 3; ++k)
        if (pIndices[k] >= pEntry->nVertices)
            return nullptr;
    return pIndices;
}

// X[i0] + (X[i1] - X[i0]) u + (X[i2] - X[i0]) v per component.
float Interpolate(float x0, float x1, float x2, float u, float v)
{
    // u weighs the second corner, v the third, and the first gets the remaining 1 - u - v. For
    // corner values 10, 20, 30 with u = 0.25 and v = 0.5 this is 10 + 2.5 + 10 = 22.5.
    return x0 + (x1 - x0) * u + (x2 - x0) * v;
}

// The quantised weighted sum of one channel of three colour words.
uint32_t QuantisedChannels(const uint32_t rgb[3], const int32_t q[3])
{
    uint32_t nResult = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        // The weights are in 128ths and each product is shifted down before it is added, so
        // fractions are lost per corner. Channel 255 in three corners with weights 64, 64, 0 gives
        // 127 + 127 + 0 = 254, not 255.
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k)
        {
            const int32_t c = (int32_t)((rgb[k] >> shift) & 0xFF);
            sum += (c * q[k]) >> 7;
            sum = std::clamp(sum, -32768, 32767);
        }
        nResult |= (uint32_t)std::clamp(sum, 0, 255) << shift;
    }
    return nResult;
}

// The unclamped float interpolation of three colour words with alpha 1.
uint32_t InterpolatedColor(const uint32_t rgb[3], const float w[3])
{
    uint32_t nResult = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8)
    {
        float x = 0;
        for (int k = 0; k < 3; ++k)
            x += (float)((rgb[k] >> shift) & 0xFF) / 255.0f * w[k];
        // Rounds once, after the sum, so 255 in each corner with weights 0.5, 0.5, 0 stays 255.
        // Outside the triangle a weight may be negative, and the clamp below keeps such a result
        // from spilling into the neighbouring channel.
        const long n = std::lrint(x * 255.0f);
        nResult |= (uint32_t)std::clamp(n, 0L, 255L) << shift;
    }
    return nResult;
}

void CopySample(K3DCollisionHitSample &to, const K3DMaterialSample &from)
{
    to.nFlags = from.flags;
    to.rgbDiffusion = from.rgbDiffusion;
    to.rgbLuminous = from.rgbLuminous;
    to.fpLuminousApply = from.fpLuminousApply;
    to.rgbNormal = from.rgbNormal;
    to.rgbHeight = from.rgbHeight;
    to.nSpare = 0;
    to.rgbSpecular = from.rgbSpecular;
}

// The record's own transform: its source entry's transformation when it has
// a source (identity without one), else its rotation and position.
void ObjectTransform(const MeshCollision &r, K3DFloatMatrix &m, K3DFloatVector &t)
{
    if (r.pSource != nullptr)
    {
        if (const K3DRenderBuffer::TransformationState *pState = r.pSource->pTransformation)
        {
            m = K3DFloatMatrix(pState->matrix);
            t = pState->vPosition;
        }
        else
        {
            m = K3DFloatMatrix(1, 1, 1);
            t = K3DFloatVector(0, 0, 0);
        }
        return;
    }
    m = r.rotation;
    t = r.vPosition;
}

// The settings one CollectContacts call hands to its filter through hit.pUser. It lives on that
// call's stack, so the pointer is good only while the search runs.
struct CollectState
{
    KSystem::KArray<K3DCollision::Contact> *pList;
    K3DCollision *pWorld;
    int32_t nMode;
};

// Works as a visitor: it answers 2 on every path, whether the contact was added or not, so the
// outcome of the search is the list and not the hit.
int32_t CollectFilter(HitInfo &hit, const K3DFloatVector &vPoint, const K3DFloatVector &vNormal, MeshCollision *r,
                      uint32_t)
{
    const CollectState &state = *static_cast<const CollectState *>(hit.pUser);
    K3DCollision::MeshObjectTransform g;
    // After this, g names the outermost enclosing record, so the duplicate checks below compare
    // whole placed objects, while the inner record is kept only in pInnerMeshObject.
    K3DCollision::GetMeshObjectTransform(g, hit, r);
    KSystem::KArray<K3DCollision::Contact> &list = *state.pList;
    // The scan starts at entry 0, so contacts the caller left in the list from an earlier search
    // also count as duplicates. With contactsAll it is skipped altogether.
    for (uint32_t i = 0; state.nMode != K3DCollision::contactsAll && i < list.GetLength(); ++i)
    {
        const MeshCollision *o = list[i].pMeshObject;
        if (o == g.pMeshObject)
            return 2;
        // Objects without an owner are not merged with each other here; they are told apart by
        // record alone.
        if (state.nMode == K3DCollision::contactsPerOwner && g.pMeshObject->pOwner != nullptr &&
            o->pOwner == g.pMeshObject->pOwner)
            return 2;
    }
    K3DCollision::Contact c;
    c.pInnerMeshObject = r;
    c.pMeshObject = g.pMeshObject;
    c.vPoint = Sum(Transformed(g.rotation, vPoint), g.vTranslation);
    c.vNormal = Transformed(g.rotation, vNormal);
    // A full list keeps what it holds; the search goes on regardless.
    list.Add(c);
    return 2;
}

// Maps the cursor into record p of its current space.
void Descend(K3DCollision::ContactCursor &cursor, MeshCollision *p, const K3DVector &vCenter, float fpRadius)
{
    // The translation has to be updated before the rotation, because the record's position is
    // given in the space the cursor is leaving. With translation (10, 0, 0) and a rotation turning
    // x into y, a record at (2, 0, 0) ends up at (10, 2, 0).
    K3DFloatVector vPosition;
    vPosition = p->vPosition;
    cursor.vTranslation = Sum(Transformed(cursor.rotation, vPosition), cursor.vTranslation);
    cursor.rotation = cursor.rotation.Product(p->rotation);
    cursor.pMeshObject = p;
    cursor.nNextElement = 0;
    MeshCollision::ToLocal(*p, vCenter, fpRadius, cursor.vLocalCenter, cursor.fpLocalRadius);
}

// The local point is the source of the world point, but the normal is rotated in place. It must
// therefore run exactly once per reported hit, or the normal is turned twice.
void PlaceContact(const K3DCollision::ContactCursor &cursor, HitInfo &hit)
{
    hit.vPoint = Sum(Transformed(cursor.rotation, hit.vLocalPoint), cursor.vTranslation);
    hit.vNormal = Transformed(cursor.rotation, hit.vNormal);
}

} // namespace

// Fills the two weights that the Compute methods for normal, texture coordinates and colours read,
// so it has to run before them. Without a block it returns 1 and leaves the weights as they were.
int32_t K3DCollisionHitInfo::ComputeBarycentric()
{
    if (pBlock == nullptr)
        return 1;
    // A block holds four triangles side by side; the low two bits of the element number pick the
    // lane.
    const uint32_t l = nElement & 3;
    static const int s_corners[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
    const int32_t nRotation = pBlock->rotation[l];
    // The stored vertices may be a cyclic shift of the source order. With rotation 1, stored
    // vertex 0 is source corner 1, vertex 1 is corner 2 and vertex 2 is corner 0. Undoing this
    // makes the weights match the order of the index triple; a value outside 0 to 2 is taken as no
    // shift.
    const int *row = s_corners[nRotation >= 0 && nRotation < 3 ? nRotation : 0];
    K3DFloatVector corner[3];
    for (int k = 0; k < 3; ++k)
        corner[row[k]] = K3DFloatVector(pBlock->v[k][0][l], pBlock->v[k][1][l], pBlock->v[k][2][l]);
    const K3DFloatVector e1 = corner[1] - corner[0], e2 = corner[2] - corner[0], w = vLocalPoint - corner[0];
    K3DFloatVector n = Cross(e1, e2);
    const float s = n.InnerProduct(n);
    // Dividing by the squared length turns the products below into area ratios. For corners
    // (0,0,0), (2,0,0), (0,2,0) and point (0.5,1,0), n is (0,0,4), then (0,0,0.25), and the
    // weights are 0.25 and 0.5. A triangle with almost no area skips the division, which would
    // blow up.
    if (s >= 1e-8f)
        n = n / s;
    barycentric[0] = Cross(w, e2).InnerProduct(n);
    barycentric[1] = Cross(e1, w).InnerProduct(n);
    return 0;
}

// Blends the corner normals with the weights from ComputeBarycentric and writes only vLocalNormal;
// vNormal stays as the hit test left it. On a return of 1 the earlier local normal survives.
int32_t K3DCollisionHitInfo::ComputeNormal()
{
    const K3DRenderBuffer::PrimitiveEntry *e = nullptr;
    const uint32_t *i = TriangleIndices(*this, e);
    if (i == nullptr || e->pvNormal == nullptr)
        return 1;
    const K3DFloatVector4 &a = e->pvNormal[i[0]], &b = e->pvNormal[i[1]], &c = e->pvNormal[i[2]];
    const float u = barycentric[0], v = barycentric[1];
    K3DFloatVector n(Interpolate(a.x, b.x, c.x, u, v), Interpolate(a.y, b.y, c.y, u, v),
                     Interpolate(a.z, b.z, c.z, u, v));
    // A blend of unit vectors that differ is shorter than 1, so the length has to be restored.
    n.Normalize();
    vLocalNormal = n;
    return 0;
}

int32_t K3DCollisionHitInfo::ComputeTexCoord()
{
    const K3DRenderBuffer::PrimitiveEntry *e = nullptr;
    const uint32_t *i = TriangleIndices(*this, e);
    if (i == nullptr || e->pvUVMap == nullptr)
        return 1;
    const K2DFloatVector &a = e->pvUVMap[i[0]], &b = e->pvUVMap[i[1]], &c = e->pvUVMap[i[2]];
    texCoord[0] = Interpolate(a.x, b.x, c.x, barycentric[0], barycentric[1]);
    texCoord[1] = Interpolate(a.y, b.y, c.y, barycentric[0], barycentric[1]);
    return 0;
}

// Gives the vertex colours in the coarse 128-step arithmetic, alpha included, whereas
// ComputeSurface blends in float and forces alpha to 255. The two can therefore differ slightly
// for the same hit.
int32_t K3DCollisionHitInfo::ComputeVertexColors()
{
    const K3DRenderBuffer::PrimitiveEntry *e = nullptr;
    const uint32_t *i = TriangleIndices(*this, e);
    if (i == nullptr || e->pColor == nullptr)
        return 1;
    const float u = barycentric[0], v = barycentric[1];
    // On the far edge rounding can push u + v just over 1; the lower limit keeps the first
    // corner's weight from going negative. With u = 0.5 and v = 0.25 the quantised weights become
    // 32, 64 and 32.
    const float w[3] = {std::max(0.0f, 1 - u - v), u, v};
    int32_t q[3];
    for (int k = 0; k < 3; ++k)
        q[k] = (int32_t)std::clamp(std::lrint(w[k] * 128.0f), -128L, 128L);
    const uint32_t mul[3] = {e->pColor[i[0]].rgbMul, e->pColor[i[1]].rgbMul, e->pColor[i[2]].rgbMul};
    const uint32_t add[3] = {e->pColor[i[0]].rgbAdd, e->pColor[i[1]].rgbAdd, e->pColor[i[2]].rgbAdd};
    rgbColor = QuantisedChannels(mul, q);
    rgbColor2 = QuantisedChannels(add, q);
    return 0;
}

// Expects the weights to be computed already. It stores the material and texture coordinates that
// GetSurfaceColor and GetSurfaceSample read later, so those two depend on this call.
int32_t K3DCollisionHitInfo::ComputeSurface(K3DTextureSampler *pSampler)
{
    const K3DRenderBuffer::PrimitiveEntry *e = nullptr;
    const uint32_t *i = TriangleIndices(*this, e);
    if (i == nullptr)
        return 1;
    // The result is ignored on purpose of the fallback: an entry without normals keeps the local
    // normal already in the hit.
    ComputeNormal();
    // ComputeTexCoord writes nothing when the entry has no texture coordinates, so they are
    // cleared first; otherwise values of an earlier hit would reach the sampling below.
    texCoord[0] = texCoord[1] = 0;
    ComputeTexCoord();
    // Without vertex colours these are the neutral values: multiply by white, add nothing.
    rgbColor = 0xFFFFFFFFu;
    rgbColor2 = 0;
    if (e->pColor != nullptr)
    {
        const float u = barycentric[0], v = barycentric[1];
        const float w[3] = {1 - u - v, u, v};
        const uint32_t mul[3] = {e->pColor[i[0]].rgbMul, e->pColor[i[1]].rgbMul, e->pColor[i[2]].rgbMul};
        const uint32_t add[3] = {e->pColor[i[0]].rgbAdd, e->pColor[i[1]].rgbAdd, e->pColor[i[2]].rgbAdd};
        rgbColor = InterpolatedColor(mul, w);
        rgbColor2 = InterpolatedColor(add, w);
    }
    pMaterial = e->pMaterial;
    K3DMaterialSample sample;
    if (pMaterial != nullptr)
        pMaterial->SampleTextures(&sample, texCoord[0], texCoord[1], pSampler);
    CopySample(samples, sample);
    return 0;
}

int32_t K3DCollisionHitInfo::GetSurfaceColor(uint32_t &rgbOut) const
{
    const MeshCollision *r = GetHitMeshObject();
    if (r == nullptr || r->pSource == nullptr || pMaterial == nullptr)
        return 1;
    return pMaterial->GetColorAt(texCoord[0], texCoord[1], &rgbOut) ? 0 : 1;
}

int32_t K3DCollisionHitInfo::GetSurfaceSample(uint32_t &rgbOut) const
{
    // Cleared before the checks, so the caller reads 0 when there is no source or material.
    // GetSurfaceColor leaves its output untouched in that case.
    rgbOut = 0;
    const MeshCollision *r = GetHitMeshObject();
    if (r == nullptr || r->pSource == nullptr || pMaterial == nullptr)
        return 1;
    return pMaterial->GetLuminousColorAt(texCoord[0], texCoord[1], &rgbOut) ? 0 : 1;
}

// Asks the record first, then its enclosing records outwards, and returns the matching bits of the
// first one that has some. They are not merged: for a = 0x41, a parent with 0x40 inside one with
// 0x01 gives 0x40.
uint32_t K3DCollisionHitInfo::FindAttributeBits(const K3DCollisionMeshRecord *r, uint32_t a) const
{
    if (r != nullptr)
        if (const uint32_t bits = AttributesOf(r->nClassWord) & a)
            return bits;
    for (const K3DCollisionParentLink *p = pParents; p != nullptr; p = p->pNext)
        if (const uint32_t bits = AttributesOf(p->pMeshObject->nClassWord) & a)
            return bits;
    return 0;
}

// The same nearest-first search as FindAttributeBits, but over the full 64-bit class word, whose
// mask arrives in two halves.
uint64_t K3DCollisionHitInfo::FindClassWord(const K3DCollisionMeshRecord *r, uint32_t nLow, uint32_t nHigh) const
{
    const uint64_t nMask = ((uint64_t)nHigh << 32) | nLow;
    if (r != nullptr && (r->nClassWord & nMask) != 0)
        return r->nClassWord & nMask;
    for (const K3DCollisionParentLink *p = pParents; p != nullptr; p = p->pNext)
        if (const uint64_t bits = p->pMeshObject->nClassWord & nMask)
            return bits;
    return 0;
}

// An owner of another class does not end the search; the walk goes on outwards until one matches.
// The class check is what lets callers cast the result to pClass.
NSLObject *K3DCollisionHitInfo::FindOwnerOfClass(const K3DCollisionMeshRecord *r, const NSLRuntimeClass *pClass) const
{
    if (r != nullptr && r->pOwner != nullptr && r->pOwner->IsKindOf(pClass))
        return r->pOwner;
    for (const K3DCollisionParentLink *p = pParents; p != nullptr; p = p->pNext)
        if (NSLObject *pOwner = p->pMeshObject->pOwner; pOwner != nullptr && pOwner->IsKindOf(pClass))
            return pOwner;
    return nullptr;
}

void K3DCollisionHitInfo::SetFromTriangle(const K3DFloatMatrix &m, const K3DFloatVector &t, const K3DFloatVector &p,
                                          const K3DFloatVector &n, K3DCollisionMeshRecord *r, uint32_t i)
{
    vLocalPoint = p;
    vPoint = Sum(Transformed(m, p), t);
    vLocalNormal = n;
    vNormal = Transformed(m, n);
    nElement = i;
    pMeshObject = pInnerMeshObject = r;
    // Four triangles share a block, so triangle 10 is in block 2, and ComputeBarycentric finds it
    // in lane 10 & 3 = 2.
    pBlock = r->pBlocks != nullptr ? r->pBlocks + (i >> 2) : nullptr;
}

void K3DCollisionMeshRecord::ToLocal(const K3DCollisionMeshRecord &r, const K3DVector &p, float rad,
                                     K3DFloatVector &vLocal, float &fpLocalRadius)
{
    // Subtracts first and narrows to float afterwards, so a point close to a record that lies far
    // from the origin keeps its small offset.
    K3DFloatVector d((float)(p.x - r.vPosition.x), (float)(p.y - r.vPosition.y), (float)(p.z - r.vPosition.z));
    r.inverseRotation.TransformVector(vLocal, d);
    fpLocalRadius = rad * r.fpLocalScale;
}

// Composes from the inside out, starting with r and then each enclosing record. A record at (1, 0,
// 0) in a parent at (10, 0, 0), both unrotated, gives (11, 0, 0). Owner, id and object are
// overwritten at each step, so the outermost record's values remain.
void K3DCollision::GetMeshObjectTransform(MeshObjectTransform &out, const HitInfo &hit, const MeshCollision *r)
{
    out = MeshObjectTransform();
    const auto compose = [&out](const MeshCollision &o) {
        K3DFloatMatrix m;
        K3DFloatVector t;
        ObjectTransform(o, m, t);
        out.rotation = m.Product(out.rotation);
        out.vTranslation = Sum(Transformed(m, out.vTranslation), t);
        out.pOwner = o.pOwner;
        out.nId = o.nId;
        out.pMeshObject = const_cast<MeshCollision *>(&o);
    };
    if (r != nullptr)
        compose(*r);
    for (const K3DCollisionParentLink *p = hit.pParents; p != nullptr; p = p->pNext)
        compose(*p->pMeshObject);
}

// Returns whether this call added something, not whether the list holds something, as the list may
// arrive filled. The hit test's own answer is not used because the filter does the collecting.
bool K3DCollision::CollectContacts(KSystem::KArray<Contact> &list, const K3DVector &vCenter, float fpRadius,
                                   int32_t nMode, uint64_t nIncludeWord, uint64_t nExcludeWord)
{
    CollectState state{&list, this, nMode};
    HitInfo hit;
    hit.nInclude = nIncludeWord;
    hit.nExclude = nExcludeWord;
    hit.pfnFilter = CollectFilter;
    hit.pUser = &state;
    const uint32_t n = list.GetLength();
    HitTestSphere(vCenter, fpRadius, hit);
    return list.GetLength() > n;
}

// Composes onto whatever transform the cursor already holds, so the cursor should be fresh. A hit
// without an object leaves it unchanged.
void K3DCollision::ContactCursor::Begin(ContactCursor &cursor, const HitInfo &hit, const K3DVector &vCenter,
                                        float fpRadius)
{
    if (hit.pMeshObject != nullptr)
        Descend(cursor, hit.pMeshObject, vCenter, fpRadius);
}

// Each call reports one more contact. A collider record is searched as a whole and the cursor
// moves into the record that was hit; from then on calls step through that record's elements.
bool K3DCollision::ContactCursor::Next(ContactCursor &cursor, HitInfo &hit)
{
    MeshCollision *p = cursor.pMeshObject;
    if (p == nullptr)
        return false;
    if (p->nKind == MeshCollision::kindCollider && p->pCollider != nullptr)
    {
        // Descend overwrites the cursor's local centre, so the centre in the collider's space is
        // held in a copy.
        const K3DVector c = cursor.vLocalCenter;
        if (!p->pCollider->HitTestSphere(c, cursor.fpLocalRadius, hit))
            return false;
        if (MeshCollision *q = hit.pMeshObject)
        {
            // The contact just found is the first of the record descended
            // into; the next step starts after it.
            Descend(cursor, q, c, cursor.fpLocalRadius);
            // If element 4 was just reported, the next search starts at 5. A nested collider keeps
            // the 0 set by Descend, since its own contents are still to be searched.
            if (q->nKind != MeshCollision::kindCollider)
                cursor.nNextElement = hit.nElement + 1;
        }
        PlaceContact(cursor, hit);
        return true;
    }
    if (!MeshCollision::TestSphere(*p, cursor.vLocalCenter, cursor.fpLocalRadius, hit, cursor.nNextElement))
        return false;
    cursor.nNextElement = hit.nElement + 1;
    PlaceContact(cursor, hit);
    return true;
}

bool K3DCollision::HitTestPointOf(MeshCollision &r, const K3DVector &vPoint, float fpRadius, HitInfo &hit)
{
    K3DFloatVector q;
    float rho;
    MeshCollision::ToLocal(r, vPoint, fpRadius, q, rho);
    const K3DFloatVector d = q - r.vBoundCentre;
    const double reach = (double)rho + r.fpBoundRadius;
    // A cheap sphere-against-sphere check before the exact test: with a radius of 1 and a bound of
    // 2, a centre 3.5 away is out because 9 < 12.25. Written as a negated comparison, it also
    // rejects distances that are not numbers.
    if (!(reach * reach >= d.InnerProduct(d)) || !MeshCollision::TestPoint(r, q, rho, hit))
        return false;
    hit.nId = r.nId;
    hit.nObjectNumber = r.nObjectNumber;
    hit.pMeshObject = &r;
    // With no block set, ComputeBarycentric returns 1 for a point hit.
    hit.pBlock = nullptr;
    return true;
}

bool K3DCollision::HitTestSphereOf(MeshCollision &r, const K3DVector &vCenter, float fpRadius, HitInfo &hit)
{
    K3DFloatVector q;
    float rho;
    MeshCollision::ToLocal(r, vCenter, fpRadius, q, rho);
    const K3DFloatVector d = q - r.vBoundCentre;
    const float reach = rho + r.fpBoundRadius;
    if (!(reach * reach >= d.InnerProduct(d)) || !MeshCollision::TestSphere(r, q, rho, hit, 0))
        return false;
    HitInfo::ToParentSpace(hit, r);
    hit.nObjectNumber = r.nObjectNumber;
    return true;
}

bool K3DCollision::HitTestSweptSphereOf(MeshCollision &r, const K3DVector &s, const K3DVector &e, float fpRadius,
                                        HitInfo &hit)
{
    const double dx = e.x - s.x, dy = e.y - s.y, dz = e.z - s.z;
    const double l = std::sqrt(dx * dx + dy * dy + dz * dz);
    // The reciprocal of the length is passed on below, so a motion too short to have a direction
    // counts as no hit. The negated form also catches a length that is not a number.
    if (!(l > 1e-8))
        return false;
    return MeshCollision::SweepInWorld(r, s, e, fpRadius, hit, l, 1 / l);
}

} // namespace KovaraGL
