// The collider interface and the records every collision query shares.
//
// K3DCollider is what answers point, contact and swept-sphere queries:
// collision worlds, stand-alone triangle meshes, the scene.  Its operations
// take the hit record, which names the mesh records of a world, so the hit
// record, the mesh record, the tree node and the packed triangle layout are
// declared here; the world names them K3DCollision::HitInfo,
// K3DCollision::MeshCollision and so on.
#pragma once

#include "common/kovara/ksys_object.h"
#include "threed/math/k3d_float_matrix.h"
#include "threed/render/k3d_render_buffer.h"

#include <cstdint>

namespace KovaraGL {

class K3DTextureSampler;
struct K3DCollisionMeshRecord;
struct K3DCollisionHitInfo;

// Four triangles as a structure of arrays (320 bytes, 16-byte aligned):
// triangle i sits in block i >> 2, lane i & 3.  The vertices are rotated so
// that V1-V2 is a longest edge; rotation tells how they map back to the
// triangle's index order.
struct alignas(16) K3DCollisionTriangleBlock
{
    float v[3][3][4]; // V0, V1, V2; x, y, z; lane
    float normal[3][4];
    float length01[4], length02[4], length12[4];
    float cos1[4], sin1[4], cos2[4], sin2[4];
    int32_t rotation[4];
};
static_assert(sizeof(K3DCollisionTriangleBlock) == 320, "80 words");

// The bounding spheres of four clusters of a triangle mesh.
struct alignas(16) K3DCollisionClusterGroup
{
    float x[4], y[4], z[4], radius[4];
};
static_assert(sizeof(K3DCollisionClusterGroup) == 64, "16 words");

// The axis-aligned bounds of four clusters' triangles (cluster c in group
// c >> 2, lane c & 3): the least and the greatest x, y and z.
struct alignas(16) K3DCollisionClusterBoxGroup
{
    float lo[3][4], hi[3][4];
};
static_assert(sizeof(K3DCollisionClusterBoxGroup) == 96, "24 words");

// A node of a world's bounding-sphere tree.  A node that holds a mesh
// record may have children as well.
struct K3DCollisionNode
{
    K3DVector vCenter;
    double fpRadius;
    K3DCollisionMeshRecord *pMeshObject;
    K3DCollisionNode *pParent;
    K3DCollisionNode *pChild[2];
};

// The surface samples a hit can carry; all zero until a surface is read.
struct K3DCollisionHitSample
{
    uint32_t nFlags = 0;
    uint32_t rgbDiffusion = 0;
    uint32_t rgbLuminous = 0;
    float fpLuminousApply = 0;
    uint32_t rgbNormal = 0;
    uint32_t rgbHeight = 0;
    uint32_t nSpare = 0;
    uint32_t rgbSpecular = 0;
};

// An enclosing mesh record while a nested collider is tested; the links
// live on the stack of the descending test.
struct K3DCollisionParentLink
{
    const K3DCollisionParentLink *pNext;
    K3DCollisionMeshRecord *pMeshObject;
};

// A query's filters in and its result out.  One fresh record serves one
// independent query: distance, ids and the object transform carry over
// from call to call.
struct NSL_EXPORT K3DCollisionHitInfo
{
    // Called for each contact of the contact and swept tests, point and
    // normal in the mesh record's local space: 0 accepts, any other value
    // refuses, 2 also ends the scan of a triangle mesh.
    typedef int32_t (*Filter)(K3DCollisionHitInfo &hit, const K3DFloatVector &vPoint, const K3DFloatVector &vNormal,
                              K3DCollisionMeshRecord *pMeshObject, uint32_t nElement);

    K3DFloatVector vLocalPoint;
    K3DFloatVector vPoint;
    K3DFloatVector vLocalNormal;
    K3DFloatVector vNormal;
    K3DFloatVector vReflection;
    float barycentric[2] = {0, 0};
    float texCoord[2] = {0, 0};
    uint32_t rgbColor = 0xffffff;
    uint32_t rgbColor2 = 0;
    K3DMaterial *pMaterial = nullptr;
    K3DCollisionHitSample samples;
    K3DFloatMatrix objectRotation{1, 1, 1};
    K3DFloatVector vObjectPosition;
    float fpDistance = 1e30f;
    uint32_t nId = 0xffffffffu;
    uint32_t nObjectNumber = 0xffffffffu;
    uint32_t nElement = 0xffffffffu;
    K3DCollisionMeshRecord *pMeshObject = nullptr;
    K3DCollisionMeshRecord *pInnerMeshObject = nullptr;
    const K3DCollisionTriangleBlock *pBlock = nullptr;
    uint64_t nExclude = 0;
    uint64_t nInclude = ~0ull;
    const void *pIgnoredOwner;
    K3DCollisionMeshRecord *const *ppExcluded = nullptr;
    uint32_t nExcludedCount = 0;
    Filter pfnFilter = nullptr;
    void *pUser = nullptr;
    const K3DCollisionParentLink *pParents = nullptr;

    K3DCollisionHitInfo() : pIgnoredOwner(this) {}

    // Surface data at the hit (k3d_collision_surface.cpp); 0 done, 1 the
    // hit object lacks the data and the record is left as it was.
    int32_t ComputeBarycentric();
    int32_t ComputeNormal();
    int32_t ComputeTexCoord();
    int32_t ComputeVertexColors();
    // The material's samples come through the sampler when one is given.
    int32_t ComputeSurface(K3DTextureSampler *pSampler = nullptr);
    int32_t GetSurfaceColor(uint32_t &rgbColor) const;
    int32_t GetSurfaceSample(uint32_t &rgbSample) const;
    // The innermost mesh record hit.
    K3DCollisionMeshRecord *GetHitMeshObject() const
    {
        return pInnerMeshObject != nullptr ? pInnerMeshObject : pMeshObject;
    }
    // The first non-zero masked attribute bits, class word or owner of the
    // given class, of the record and then of its enclosing records (known
    // only while a nested collider is being tested).
    uint32_t FindAttributeBits(const K3DCollisionMeshRecord *pObject, uint32_t a) const;
    uint64_t FindClassWord(const K3DCollisionMeshRecord *pObject, uint32_t nLow, uint32_t nHigh) const;
    NSLObject *FindOwnerOfClass(const K3DCollisionMeshRecord *pObject, const NSLRuntimeClass *pClass) const;
    void PushParent(K3DCollisionParentLink &link, K3DCollisionMeshRecord *pObject)
    {
        link.pNext = pParents;
        link.pMeshObject = pObject;
        pParents = &link;
    }
    void PopParent() { pParents = pParents != nullptr ? pParents->pNext : nullptr; }
    void SetFromTriangle(const K3DFloatMatrix &m, const K3DFloatVector &t, const K3DFloatVector &p,
                         const K3DFloatVector &n, K3DCollisionMeshRecord *pObject, uint32_t nTriangle);

    // The class bits (0-21) and attribute bits (22-63, a 32-bit value) of
    // the exclude and include words.
    void SetExclusionClasses(uint32_t nValue, uint32_t nMask = classMask)
    {
        nExclude = WithClasses(nExclude, nValue, nMask);
    }
    uint32_t GetExclusionClasses() const { return (uint32_t)nExclude & classMask; }
    void SetInclusionClasses(uint32_t nValue, uint32_t nMask = classMask)
    {
        nInclude = WithClasses(nInclude, nValue, nMask);
    }
    uint32_t GetInclusionClasses() const { return (uint32_t)nInclude & classMask; }
    void ClearInclusionClasses() { nInclude &= ~(uint64_t)classMask; }
    void SetExclusionHigh(uint32_t a) { nExclude = WithAttributes(nExclude, a); }
    uint32_t GetExclusionHigh() const { return AttributesOf(nExclude); }
    void SetInclusionHigh(uint32_t a) { nInclude = WithAttributes(nInclude, a); }
    uint32_t GetInclusionHigh() const { return AttributesOf(nInclude); }

    enum : uint32_t
    {
        classMask = (1u << 22) - 1,
    };
    static uint64_t WithClasses(uint64_t nWord, uint32_t nValue, uint32_t nMask)
    {
        return (nWord & ~(uint64_t)(nMask & classMask)) | (nValue & classMask);
    }
    // Bits 0-9 of a into word bits 22-31, bits 10-21 into 32-43; the word's
    // higher bits are kept.
    static uint64_t WithAttributes(uint64_t nWord, uint32_t a)
    {
        const uint64_t nField = 0xFFFFFFFFFFFull & ~(uint64_t)classMask;
        return (nWord & ~nField) | (((uint64_t)(a & 0x3FFFFF) << 22) & nField);
    }
    static uint32_t AttributesOf(uint64_t nWord) { return ((uint32_t)(nWord >> 32) << 10) | ((uint32_t)nWord >> 22); }

    // The filter's answer, 0 without a filter.
    int32_t CallFilter(const K3DFloatVector &vPoint, const K3DFloatVector &vNormal, K3DCollisionMeshRecord *pObject,
                       uint32_t nElement);
    // Whether the walks pass over the mesh record: no class bit shared with
    // include, one shared with exclude, the ignored owner, or listed.
    bool IsExcluded(const K3DCollisionMeshRecord *pObject) const;
    // Carries point, normal and object transform of a hit from the mesh
    // record's local space into its parent space.
    static void ToParentSpace(K3DCollisionHitInfo &hit, const K3DCollisionMeshRecord &object);
};

class NSL_EXPORT K3DCollider : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCollider)

public:
    virtual bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) = 0;
    // Whether a sphere at the point lies in or against anything; the first
    // hit ends the search.  No filter is consulted.
    virtual bool HitTestPoint(const K3DVector &vPoint, float fpRadius, K3DCollisionHitInfo &hit) = 0;
    // The first contact of a sphere with any surface.
    virtual bool HitTestSphere(const K3DVector &vCenter, float fpRadius, K3DCollisionHitInfo &hit) = 0;
    // The nearest contact of a sphere moving from start to end.
    virtual bool HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float fpRadius,
                                    K3DCollisionHitInfo &hit) = 0;
};

// One shape of a world (or a stand-alone mesh) in its local space.
struct NSL_EXPORT K3DCollisionMeshRecord
{
    enum : uint32_t
    {
        kindTriangles = 0,
        kindCollider = 1,
        kindSphere = 2,
        kindBox = 3,
        kindSegments = 4,
        kindSegmentStrip = 5,
        kindPoints = 6,
    };

    uint32_t nKind;
    // world = rotation·local + position; local = inverseRotation·(world − position).
    K3DVector vPosition;
    K3DFloatMatrix rotation;
    K3DFloatMatrix inverseRotation;
    // A world radius times this is the radius in local units.
    float fpLocalScale;
    uint8_t bUniform;
    K3DFloatVector vBoundCentre;
    float fpBoundRadius;
    float fpMargin;
    K3DCollisionNode *pNode;
    // A cluster holds 2^(d + 2) consecutive triangles.
    int32_t nClusterShift;
    K3DCollisionClusterGroup *pClusterSpheres;
    K3DCollisionTriangleBlock *pBlocks;
    // The bounding spheres of the blocks, four to a group (block k in group
    // k >> 2, lane k & 3), so that a swept test passes over the blocks of a
    // cluster its path does not come near; null in a record made without
    // them, whose sweeps test every block of a cluster they reach.
    K3DCollisionClusterGroup *pBlockSpheres;
    // The bounding boxes of the clusters, four to a group as their spheres,
    // so that a swept test passes over a cluster whose sphere its path
    // enters but whose box it stays away from (the sphere of a long, thin
    // cluster, such as a strip of a grid, reaches far beside it); null in a
    // record made without them.
    K3DCollisionClusterBoxGroup *pClusterBoxes;
    K3DCollider *pCollider;
    uint32_t nId;
    uint32_t nObjectNumber;
    const K3DRenderBuffer::PrimitiveEntry *pSource;
    uint32_t nCount;
    NSLObject *pOwner;
    uint64_t nClassWord;

    // The transform from a render buffer's transformation (null: identity).
    void SetTransform(const K3DMatrix *pMatrix, const K3DVector *pTranslation);
    // The transform of an instance matrix under the current transformation.
    void SetInstanceTransform(const K4DFloatMatrix &instance, const K3DMatrix *pMatrix, const K3DVector *pTranslation);
    // Whether the transform and the bounding sphere are finite and the
    // rotation can be inverted; a record failing it joins no tree.
    bool IsWellFormed() const;

    // The tests in the record's local space (k3d_collision_query.cpp).
    static bool TestPoint(K3DCollisionMeshRecord &object, const K3DFloatVector &q, float rho, K3DCollisionHitInfo &hit);
    static bool TestSphere(K3DCollisionMeshRecord &object, const K3DFloatVector &q, float rho, K3DCollisionHitInfo &hit,
                           uint32_t nFirst);
    static bool SweepSphere(K3DCollisionMeshRecord &object, const K3DFloatVector &s, float r, const K3DFloatVector &e,
                            K3DCollisionHitInfo &hit);
    // The swept test of the record from the querying space.
    static bool SweepInWorld(K3DCollisionMeshRecord &object, const K3DVector &s, const K3DVector &e, float r,
                             K3DCollisionHitInfo &hit, double fpLength, double fpInverseLength);

    // A point and radius of the querying space in the record's local space.
    static void ToLocal(const K3DCollisionMeshRecord &object, const K3DVector &vPoint, float fpRadius,
                        K3DFloatVector &vLocal, float &fpLocalRadius);

    // Position k of the source entry; the segment ends of element k.
    const K3DFloatVector4 &PositionAt(uint32_t k) const { return pSource->pvVertex[k]; }
    void SegmentAt(uint32_t k, K3DFloatVector &a, K3DFloatVector &b) const;
    // The point of element k of a points record.
    K3DFloatVector PointAt(uint32_t k) const;
};

} // namespace KovaraGL
