// The collision world: a render buffer that is never drawn.
//
// Every primitive list recorded into it, and every sphere, box, capsule
// chain or collider registered with it, becomes a mesh record with its own
// transform, local bounding sphere, owner, id and 64-bit class word (class
// bits 0-21, attribute bits 22-63).  The records hang in a tree of bounding
// spheres (two child slots a node), grown one node at a time or built in
// bulk at the end of an update.  Records, nodes and packed triangles live in
// the render buffer's stack buffer until ClearBuffer.
//
// Queries (k3d_collision_query.cpp) only read: any number of threads may
// query a world at once while nothing registers into it.
#pragma once

#include "common/kovara/ksys_array.h"
#include "threed/scene/k3d_collider.h"

namespace KovaraGL {

class NSL_EXPORT K3DCollision : public K3DRenderBuffer, public K3DCollider
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCollision)

public:
    using HitInfo = K3DCollisionHitInfo;
    using MeshCollision = K3DCollisionMeshRecord;
    using HitSample = K3DCollisionHitSample;
    using Node = K3DCollisionNode;
    using TriangleBlock = K3DCollisionTriangleBlock;
    using ClusterGroup = K3DCollisionClusterGroup;
    using ClusterBoxGroup = K3DCollisionClusterBoxGroup;
    using K3DRenderBuffer::operator new;
    using K3DRenderBuffer::operator delete;

    class MeshObject;

    // What AddShape reads of a component's shape: kind 0 a collider, 1 a
    // sphere, 2 a box (half extents).
    struct ShapeDescription
    {
        int32_t nKind;
        K3DCollider *pCollider;
        K3DFloatVector vCenter;
        float fpRadius;
        K3DFloatVector vHalfExtents;
    };

    // The transform from a mesh record's local space to the queried
    // world's space, with the owner, id and record of the outermost record
    // reached.
    struct MeshObjectTransform
    {
        K3DFloatMatrix rotation{1, 1, 1};
        K3DFloatVector vTranslation{0, 0, 0};
        NSLObject *pOwner = nullptr;
        uint32_t nId = 0;
        MeshCollision *pMeshObject = nullptr;
    };

    // One entry of CollectContacts, point and normal in the world's space.
    struct Contact
    {
        MeshCollision *pInnerMeshObject = nullptr;
        MeshCollision *pMeshObject = nullptr;
        K3DFloatVector vPoint{0, 0, 0};
        K3DFloatVector vNormal{0, 0, 0};
    };

    // Steps through the contacts of one mesh record, mapping its local
    // space to the space of the query.
    struct ContactCursor
    {
        K3DFloatMatrix rotation{1, 1, 1};
        K3DFloatVector vTranslation{0, 0, 0};
        MeshCollision *pMeshObject = nullptr;
        K3DFloatVector vLocalCenter{0, 0, 0};
        float fpLocalRadius = 0;
        uint32_t nNextElement = 0;

        // Starts at hit.pMeshObject (nothing when it is null).
        static void Begin(ContactCursor &cursor, const HitInfo &hit, const K3DVector &vCenter, float fpRadius);
        // The next contact into hit (point and normal in the query's
        // space); false when there is none.
        static bool Next(ContactCursor &cursor, HitInfo &hit);
    };

    enum : int32_t
    {
        contactsAll = 0,
        contactsPerObject = 1,
        contactsPerOwner = 2,
    };

    K3DCollision();
    ~K3DCollision() override;

    // Registration (under the world's lock); 0 success, 1 refused with
    // nothing registered.
    virtual int32_t AddSphere(const K3DFloatVector &vCenter, float fpRadius, uint32_t nId);
    virtual int32_t AddBox(const K3DFloatVector &vCenter, const K3DFloatVector &vHalfExtents, uint32_t nId);
    virtual int32_t AddCapsuleChain(const K3DFloatVector *pPoints, uint32_t nPoints, float fpRadius);
    int32_t AddMeshObject(K3DCollider *pCollider, const K4DFloatMatrix *pInstance, uint32_t nId);
    int32_t AddShape(const ShapeDescription &shape, uint32_t nId);

    // Render-buffer operations the world takes over.
    int32_t PushTransformation() override;
    int32_t PopTransformation() override;
    int32_t ResetTransformation() override;
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    // One heap block of positions, normals and two 8-byte arrays, and one
    // of indices; 1 with null arrays when a size passes the request limit
    // or memory runs out.
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices) override;
    int32_t AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, PrimitiveBuffer &buffer,
                               uint32_t nIndices, uint32_t nVertices) override;
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer) override;
    int32_t UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                                       const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                       const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                       const uint32_t *pIndexedList) override;
    void ClearBuffer() override;
    void ReleaseDeviceBuffers() override;
    bool PrepareEntry(PrimitiveEntry *pEntry, const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                      const K2DFloatVector *pvUVMap, const Color3D *pColor) override;

    // The current state stamped on new records (no lock).
    void SetOwner(NSLObject *pOwner) { m_pOwner = pOwner; }
    NSLObject *GetOwner() const { return m_pOwner; }
    void SetMargin(float fpMargin) { m_fpMargin = fpMargin; }
    float GetMargin() const { return m_fpMargin; }
    void SetClassBits(uint32_t nBits) { m_nClassWord = (m_nClassWord & ~classBitsMask) | (nBits & classBitsMask); }
    uint32_t GetClassBits() const { return (uint32_t)(m_nClassWord & classBitsMask); }
    void SetAttributeBits(uint32_t a) { m_nClassWord = (m_nClassWord & classBitsMask) | ClassWordOfAttributes(a); }
    uint32_t GetAttributeBits() const
    {
        return AttributeBitsOf((uint32_t)m_nClassWord, (uint32_t)(m_nClassWord >> 32));
    }
    uint64_t GetClassWord() const { return m_nClassWord; }
    static uint32_t AttributeBitsOf(uint32_t nLow, uint32_t nHigh) { return (nHigh << 10) | (nLow >> 22); }
    static uint64_t ClassWordOfAttributes(uint32_t a) { return ((uint64_t)(a >> 10) << 32) | (uint32_t)(a << 22); }

    enum : uint64_t
    {
        classBitsMask = (1u << 22) - 1,
        initialClassWord = 1u << 22,
    };

    // Updates and the tree.
    void BeginUpdate();
    int32_t EndUpdate();
    // The root of a tree built from the nodes (null for none); the list is
    // used up.
    static Node *BuildTree(KSystem::KArray<Node *> &nodes, K3DCollision *pStorage);
    Node *BuildTree(KSystem::KArray<Node *> &nodes) { return BuildTree(nodes, this); }
    void InsertNode(Node *pNode);
    Node *RebuildTree();
    Node *GetRoot() const { return m_pRoot; }
    static void UpdateNodeSphere(Node *pNode);
    static void RefitUpward(Node *pNode);

    // Lookup and maintenance.
    MeshCollision *GetMeshObject(uint32_t nObjectNumber);
    uint32_t GetMeshObjectCount() const { return m_meshObjects.GetLength(); }
    void CollectMeshObjects(KSystem::KArray<MeshCollision *> &list, uint64_t nExclude, uint64_t nInclude);
    bool ValidateTree() const;

    // Collider face (k3d_collision_query.cpp).
    bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) override;
    bool HitTestPoint(const K3DVector &vPoint, float fpRadius, HitInfo &hit) override;
    bool HitTestSphere(const K3DVector &vCenter, float fpRadius, HitInfo &hit) override;
    bool HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float fpRadius, HitInfo &hit) override;

    // Hit surfaces and contact search (k3d_collision_surface.cpp).
    static void GetMeshObjectTransform(MeshObjectTransform &out, const HitInfo &hit, const MeshCollision *pObject);
    // Appends the contacts of a sphere: every one (contactsAll), one per
    // outermost record (contactsPerObject) or one per owner
    // (contactsPerOwner); whether the list grew.
    bool CollectContacts(KSystem::KArray<Contact> &list, const K3DVector &vCenter, float fpRadius, int32_t nMode,
                         uint64_t nInclude, uint64_t nExclude);
    // The tree walks' steps for one record, its bounding test first.
    static bool HitTestPointOf(MeshCollision &object, const K3DVector &vPoint, float fpRadius, HitInfo &hit);
    static bool HitTestSphereOf(MeshCollision &object, const K3DVector &vCenter, float fpRadius, HitInfo &hit);
    static bool HitTestSweptSphereOf(MeshCollision &object, const K3DVector &vStart, const K3DVector &vEnd,
                                     float fpRadius, HitInfo &hit);

    // Packing (k3d_collision_pack.cpp).
    static int32_t ClusterShiftOf(uint32_t nCount);
    // ceil(n / 2^(d + 4)) groups of four clusters, ceil(n / 4) blocks.
    static uint32_t ClusterGroupCount(uint32_t nCount, int32_t d)
    {
        const uint64_t nPerGroup = 1ull << (d + 4);
        return (uint32_t)(((uint64_t)nCount + nPerGroup - 1) / nPerGroup);
    }
    static uint32_t BlockCount(uint32_t nCount) { return (nCount + 3) / 4; }
    // ceil(n / 16) groups of four block spheres.
    static uint32_t BlockSphereGroupCount(uint32_t nCount) { return (uint32_t)(((uint64_t)nCount + 15) / 16); }
    // The blocks, the cluster spheres and, where pBlockSpheres and
    // pClusterBoxes are not null, the block spheres and the cluster boxes
    // (ClusterGroupCount groups, as the cluster spheres).
    static void PackTriangles(ClusterGroup *pClusters, TriangleBlock *pBlocks, int32_t d, uint32_t nCount,
                              const K3DFloatVector4 *pvVertex, const uint32_t *pIndices, ClusterGroup *pBlockSpheres,
                              ClusterBoxGroup *pClusterBoxes);
    static void ComputeBoundingBox(const K3DFloatVector4 *pvVertex, uint32_t nVertices, K3DFloatVector &vMin,
                                   K3DFloatVector &vMax);
    static void ComputeBoundingBox4(const K3DFloatVector4 *pvVertex, uint32_t nVertices, K3DFloatVector &vMin,
                                    K3DFloatVector &vMax);
    // A normal carried through a matrix that need not be a uniform scaling.
    static K3DFloatVector TransformNormal(const K3DFloatVector &vNormal, const K3DFloatMatrix &matrix);

    // The triangle tests of one record in its local space; the four-wide
    // forms sit in kernels/k3d_collision_query_sse.cpp.
    static bool TestSphereTriangles(MeshCollision &object, const K3DFloatVector &q, float rho, HitInfo &hit,
                                    uint32_t nFirst);
    static bool TestSphereTriangles4(MeshCollision &object, const K3DFloatVector &q, float rho, HitInfo &hit,
                                     uint32_t nFirst);
    static bool SweepTriangles(MeshCollision &object, const K3DFloatVector &s, float r, const K3DFloatVector &e,
                               HitInfo &hit);
    static bool SweepTriangles4(MeshCollision &object, const K3DFloatVector &s, float r, const K3DFloatVector &e,
                                HitInfo &hit);
    // Whether the four-wide paths are taken (bit 0x08 of g_cpuFeatures).
    static bool UseFourWide();

private:
    struct SavedState
    {
        NSLObject *pOwner;
        float fpMargin;
        uint64_t nClassWord;
    };

    MeshCollision *NewMeshObject();
    Node *NewNode();
    // Stamps the current state; the object number is the next one.
    void StampCurrent(MeshCollision *pObject, uint32_t nKind);
    void LinkMeshObject(MeshCollision *pObject);
    // The record made for a recorded entry.
    void RegisterEntry(PrimitiveEntry *pEntry);
    void InsertNodeAt(Node *q, int i, Node *n);
    void InsertNodeAbove(Node *q, Node *n);
    void ReplaceChild(Node *pOld, Node *pNew);

    Node *m_pRoot;
    KSystem::KArray<MeshCollision *> m_meshObjects;
    KSystem::KArray<uint32_t> m_objectNumbers;
    KSystem::KArray<uint32_t> m_stripIndices;
    KSystem::KArray<Node *> m_pending;
    int32_t m_nUpdateDepth;
    NSLObject *m_pOwner;
    uint64_t m_nClassWord;
    float m_fpMargin;
    KSystem::KArray<SavedState> m_stateStack;
};

// A stand-alone collider over one packed triangle mesh, its own local
// space.  It owns one heap block for its clusters and blocks.
class NSL_EXPORT K3DCollision::MeshObject : public K3DCollider, public K3DCollisionMeshRecord
{
    NSL_DECLARE_RUNTIME_CLASS(MeshObject)

public:
    MeshObject();
    ~MeshObject() override;
    // 0 success; 1 (nothing stored) for an index at or above v, a size
    // above 2^31 bytes or no memory.  Storage held before is released.
    int32_t Build(uint32_t nTriangles, uint32_t nVertices, const K3DFloatVector4 *pvVertex, const uint32_t *pIndices);
    // Repacks into the same storage: 1 when n differs from the count or an
    // index is out of range.
    int32_t Update(uint32_t nTriangles, uint32_t nVertices, const K3DFloatVector4 *pvVertex, const uint32_t *pIndices);
    void Release();

    bool GetBoundingSphere(K3DVector &vCenter, double &fpRadius) override;
    bool HitTestPoint(const K3DVector &vPoint, float fpRadius, HitInfo &hit) override;
    bool HitTestSphere(const K3DVector &vCenter, float fpRadius, HitInfo &hit) override;
    bool HitTestSweptSphere(const K3DVector &vStart, const K3DVector &vEnd, float fpRadius, HitInfo &hit) override;

private:
    void RefreshBounds(uint32_t nVertices, const K3DFloatVector4 *pvVertex);

    void *m_pStorage;
};

} // namespace KovaraGL
