// The collider's class record, the hit record's filter and skip rules, and
// the transform of a mesh record.
#include "threed/scene/k3d_collider.h"

#include <cmath>

// Builds a mesh record's transform and answers whether a query may touch the record. Both setters
// store position and rotation, then share one helper that derives the inverse, the local scale and
// the uniformity flag, so those three fields depend on the rotation and go stale if it is written
// directly. The finiteness test is meant to run after a setter, and the skip rules read only the
// class word, the owner and the exclusion list of the hit record. The element readers fetch
// positions through the source entry on each call and keep no copy.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCollider, KSystem::KObject)

namespace KovaraGL {

namespace {

bool IsFinite(const K3DFloatMatrix &m)
{
    const float a[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (float f : a)
        if (!std::isfinite(f))
            return false;
    return true;
}

// Steps common to both transforms: the inverse, the local scale and the
// uniformity of the inverse's rows and columns.
void CompleteTransform(K3DCollisionMeshRecord &r)
{
    r.inverseRotation.InverseOf(r.rotation);
    const K3DFloatMatrix &m = r.inverseRotation;
    // The cube root of the inverse's determinant turns a world length into a local one. A uniform
    // scaling by 2 has an inverse determinant of 0.125 and gives 0.5. A scaling by (2, 1, 1) gives
    // about 0.794, while its row lengths are 0.5, 1 and 1, so it is not uniform.
    r.fpLocalScale = (float)std::pow(std::fabs((double)K3DMatrixDeterminant(m)), 0.3333333432674408);
    const double lengths[6] = {
        K3DFloatVector(m.m00, m.m01, m.m02).Length(), K3DFloatVector(m.m10, m.m11, m.m12).Length(),
        K3DFloatVector(m.m20, m.m21, m.m22).Length(), K3DFloatVector(m.m00, m.m10, m.m20).Length(),
        K3DFloatVector(m.m01, m.m11, m.m21).Length(), K3DFloatVector(m.m02, m.m12, m.m22).Length()};
    r.bUniform = 1;
    // The negated comparison also clears the flag when a length is not a number.
    for (double l : lengths)
        if (!(std::fabs(l - r.fpLocalScale) < 0.01))
            r.bUniform = 0;
}

} // namespace

int32_t K3DCollisionHitInfo::CallFilter(const K3DFloatVector &vAt, const K3DFloatVector &vDirection,
                                        K3DCollisionMeshRecord *pObject, uint32_t nAt)
{
    return pfnFilter != nullptr ? pfnFilter(*this, vAt, vDirection, pObject, nAt) : 0;
}

bool K3DCollisionHitInfo::IsExcluded(const K3DCollisionMeshRecord *pObject) const
{
    if ((pObject->nClassWord & nInclude) == 0 || (pObject->nClassWord & nExclude) != 0)
        return true;
    // A fresh hit record ignores itself as owner, which matches no mesh record's owner; setting
    // the ignored owner to null would skip every record that has none.
    if (pObject->pOwner == pIgnoredOwner)
        return true;
    for (uint32_t i = 0; i < nExcludedCount; ++i)
        if (ppExcluded[i] == pObject)
            return true;
    return false;
}

void K3DCollisionMeshRecord::SetTransform(const K3DMatrix *pMatrix, const K3DVector *pTranslation)
{
    // Without a matrix the translation is not read, so callers may pass null or an unset vector
    // with it.
    if (pMatrix == nullptr)
    {
        vPosition = K3DVector(0, 0, 0);
        rotation = K3DFloatMatrix(1, 1, 1);
        inverseRotation = rotation;
        fpLocalScale = 1;
        bUniform = 1;
        return;
    }
    vPosition = *pTranslation;
    rotation = K3DFloatMatrix(*pMatrix);
    CompleteTransform(*this);
}

void K3DCollisionMeshRecord::SetInstanceTransform(const K4DFloatMatrix &x, const K3DMatrix *pMatrix,
                                                  const K3DVector *pTranslation)
{
    // The instance matrix is homogeneous, with its translation in the last column; dividing by the
    // corner element brings that element to 1.
    const float w = 1.0f / x.m[3][3];
    K3DFloatMatrix a;
    a.m00 = x.m[0][0] * w, a.m01 = x.m[0][1] * w, a.m02 = x.m[0][2] * w;
    a.m10 = x.m[1][0] * w, a.m11 = x.m[1][1] * w, a.m12 = x.m[1][2] * w;
    a.m20 = x.m[2][0] * w, a.m21 = x.m[2][1] * w, a.m22 = x.m[2][2] * w;
    K3DFloatVector p(x.m[0][3] * w, x.m[1][3] * w, x.m[2][3] * w);
    if (pMatrix != nullptr)
    {
        const K3DFloatMatrix m(*pMatrix);
        m.TransformVector(p);
        vPosition = K3DVector(p.x + pTranslation->x, p.y + pTranslation->y, p.z + pTranslation->z);
        vPosition = K3DVector((float)vPosition.x, (float)vPosition.y, (float)vPosition.z);
        // The instance acts first and the current transformation second, for the rotation here as
        // for the point above.
        rotation = m.Product(a);
    }
    else
    {
        vPosition = p;
        rotation = a;
    }
    CompleteTransform(*this);
}

bool K3DCollisionMeshRecord::IsWellFormed() const
{
    if (!std::isfinite(vPosition.x) || !std::isfinite(vPosition.y) || !std::isfinite(vPosition.z))
        return false;
    // A zero determinant means a flattened shape, which has no inverse to carry queries into local
    // space.
    if (!IsFinite(rotation) || !IsFinite(inverseRotation) || K3DMatrixDeterminant(rotation) == 0)
        return false;
    if (!(fpLocalScale > 0) || !std::isfinite(fpLocalScale))
        return false;
    return std::isfinite(vBoundCentre.x) && std::isfinite(vBoundCentre.y) && std::isfinite(vBoundCentre.z) &&
           std::isfinite(fpBoundRadius);
}

void K3DCollisionMeshRecord::SegmentAt(uint32_t k, K3DFloatVector &a, K3DFloatVector &b) const
{
    // Segments of a list join elements 2k and 2k + 1, those of a strip k
    // and k + 1; an entry with indices is read through them.
    const uint32_t i = nKind == kindSegments ? 2 * k : k;
    const uint32_t *pIndices = pSource->pIndexedList;
    const K3DFloatVector4 &p = pSource->pvVertex[pIndices != nullptr ? pIndices[i] : i];
    const K3DFloatVector4 &q = pSource->pvVertex[pIndices != nullptr ? pIndices[i + 1] : i + 1];
    a = K3DFloatVector(p.x, p.y, p.z);
    b = K3DFloatVector(q.x, q.y, q.z);
}

K3DFloatVector K3DCollisionMeshRecord::PointAt(uint32_t k) const
{
    const uint32_t *pIndices = pSource->pIndexedList;
    const K3DFloatVector4 &p = pSource->pvVertex[pIndices != nullptr ? pIndices[k] : k];
    return K3DFloatVector(p.x, p.y, p.z);
}

} // namespace KovaraGL
