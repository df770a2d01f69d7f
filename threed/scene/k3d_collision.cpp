// The collision world: registration, the current state and the tree.
#include "threed/scene/k3d_collision.h"

#include "base/nsl_heap.h"

#include "threed/model/k3d_mesh_geometry.h"

#include <cmath>
#include <cstring>
#include <new>

// Turns render buffer calls into collision records and keeps those that can be hit in a binary
// tree of bounding spheres. Primitives arrive through the inherited recording calls, which lead to
// a mesh record over the stored entry; colliders, spheres and boxes get their records directly.
// Each record is stamped with the current owner, margin and class word, then given a node that is
// inserted at once or, between the update calls, held back and built into a subtree at the end. A
// node's sphere must enclose its record and its children, so changes are refitted from the changed
// node up to the root.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCollision, KovaraGL::K3DRenderBuffer, KovaraGL::K3DCollider)

namespace KovaraGL {

namespace {

double Distance(const K3DVector &a, const K3DVector &b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The record's bounding sphere in its parent space.  The radius grows by
// the matrix's Frobenius norm, which bounds how far it stretches any
// direction: a rotated non-uniform scaling can stretch the bounding sphere
// far more than it stretches the diagonal (1, 1, 1).
void MeshSphere(const K3DCollisionMeshRecord &r, K3DVector &c, double &radius)
{
    // The centre is transformed as a point, rotation first and position after, which matches the
    // local-to-world rule of the record.
    K3DFloatVector b = r.vBoundCentre;
    r.rotation.TransformVector(b);
    c = K3DVector(b.x + r.vPosition.x, b.y + r.vPosition.y, b.z + r.vPosition.z);
    const K3DFloatMatrix &m = r.rotation;
    const double elements[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    double fpSquares = 0;
    for (double e : elements)
        fpSquares += e * e;
    // The bound is loose on purpose of the norm: the identity has a norm of about 1.73, so a local
    // radius of 1 becomes 1.73, and a uniform scaling by 2 gives 3.46.
    radius = r.fpBoundRadius * std::sqrt(fpSquares);
}

// Visits every node of the tree below pRoot, each before its children and
// the first child's subtree before the second's.
template <typename Visit> void ForEachNode(K3DCollisionNode *pRoot, Visit visit)
{
    KSystem::KArray<K3DCollisionNode *> stack;
    if (pRoot != nullptr)
        stack.Add(pRoot);
    // An explicit stack replaces recursion, so a deep, lopsided tree cannot exhaust the call
    // stack. The second child is pushed first so that the first one is popped first, and both are
    // pushed before the visit, which may therefore change the links of the node it is given.
    while (const uint32_t n = stack.GetLength())
    {
        K3DCollisionNode *pNode = stack[n - 1];
        stack.Resize(n - 1);
        if (pNode->pChild[1] != nullptr)
            stack.Add(pNode->pChild[1]);
        if (pNode->pChild[0] != nullptr)
            stack.Add(pNode->pChild[0]);
        visit(pNode);
    }
}

} // namespace

K3DCollision::K3DCollision()
    : m_pRoot(nullptr), m_nUpdateDepth(0), m_pOwner(nullptr), m_nClassWord(initialClassWord), m_fpMargin(0)
{}

K3DCollision::~K3DCollision() {}

// Gives a record with its pointers and counts cleared, already appended to the list of mesh
// records. Callers that need its index read the length of that list before calling.
K3DCollision::MeshCollision *K3DCollision::NewMeshObject()
{
    auto *p = static_cast<MeshCollision *>(AllocateArray(1, sizeof(MeshCollision)));
    if (p == nullptr)
        return nullptr;
    new (p) MeshCollision{};
    if (m_meshObjects.Add(p) < 0)
        return nullptr;
    return p;
}

K3DCollision::Node *K3DCollision::NewNode()
{
    auto *p = static_cast<Node *>(AllocateArray(1, sizeof(Node)));
    if (p != nullptr)
        new (p) Node{};
    return p;
}

// Must run before the caller appends to the object numbers, because the length of that list is
// taken as the new record's number: with three numbers present the record becomes number 3, and
// the append then fills slot 3.
void K3DCollision::StampCurrent(MeshCollision *p, uint32_t nKind)
{
    p->nKind = nKind;
    p->fpMargin = m_fpMargin;
    p->nObjectNumber = m_objectNumbers.GetLength();
    p->pOwner = m_pOwner;
    p->nClassWord = m_nClassWord;
}

// Expects the transform and the local bounding sphere to be final, since the node's sphere is
// computed from them here. A record whose node cannot be allocated stays registered but has no
// place in the tree.
void K3DCollision::LinkMeshObject(MeshCollision *pObject)
{
    // A record whose transform or bounds are not finite would spoil every
    // ancestor's sphere: it keeps its number but joins no tree.
    if (!pObject->IsWellFormed())
    {
        pObject->nCount = 0;
        pObject->pNode = nullptr;
        return;
    }
    Node *pNode = NewNode();
    if (pNode == nullptr)
        return;
    // The node sphere comes from the record's own transform, which holds
    // an instance matrix as well as the current transformation.
    MeshSphere(*pObject, pNode->vCenter, pNode->fpRadius);
    pNode->pMeshObject = pObject;
    pObject->pNode = pNode;
    // Held-back nodes hang from no parent, so walks that start at the root do not meet them until
    // the outermost update ends.
    if (m_nUpdateDepth > 0)
    {
        UpdateNodeSphere(pNode);
        m_pending.Add(pNode);
    }
    else
        InsertNode(pNode);
}

int32_t K3DCollision::AddMeshObject(K3DCollider *pCollider, const K4DFloatMatrix *pInstance, uint32_t nId)
{
    if (pCollider == nullptr)
        return 1;
    KSystem::KCriticalSectionLock lock(&GetLock());
    // Taken before the record is appended, this is the index it will have; the object number is
    // later mapped to it.
    const uint32_t i = m_meshObjects.GetLength();
    MeshCollision *p = NewMeshObject();
    if (p == nullptr)
        return 1;
    K3DMatrix m;
    K3DVector t;
    // Without a current transformation a null matrix is passed on, and the setters then leave the
    // translation unread.
    const bool bCurrent = GetCurrentTransformation(m, t);
    if (pInstance != nullptr)
        p->SetInstanceTransform(*pInstance, bCurrent ? &m : nullptr, &t);
    else
        p->SetTransform(bCurrent ? &m : nullptr, &t);
    K3DVector c(0, 0, 0);
    double r = 0;
    pCollider->GetBoundingSphere(c, r);
    StampCurrent(p, MeshCollision::kindCollider);
    p->vBoundCentre = c;
    // With a margin of 0.5 and a collider radius of 10 this gives 11 times 1.001, or 11.011. The
    // small excess keeps rounding from cutting into the sphere.
    p->fpBoundRadius = (float)((float)(2 * m_fpMargin) + r) * 1.001f;
    p->pCollider = pCollider;
    p->nId = nId;
    m_objectNumbers.Add(i);
    LinkMeshObject(p);
    return 0;
}

int32_t K3DCollision::AddSphere(const K3DFloatVector &vCenter, float fpRadius, uint32_t nId)
{
    // Written as a negated comparison so that a radius that is not a number is refused together
    // with zero and negative ones.
    if (!(fpRadius > 0))
        return 1;
    KSystem::KCriticalSectionLock lock(&GetLock());
    const uint32_t i = m_meshObjects.GetLength();
    MeshCollision *p = NewMeshObject();
    if (p == nullptr)
        return 1;
    K3DMatrix m;
    K3DVector t;
    const bool bCurrent = GetCurrentTransformation(m, t);
    p->SetTransform(bCurrent ? &m : nullptr, &t);
    StampCurrent(p, MeshCollision::kindSphere);
    // Centre and radius are stored nowhere else: for this kind the bounding sphere is the shape
    // itself, with the margin already added.
    p->vBoundCentre = vCenter;
    p->fpBoundRadius = fpRadius + m_fpMargin;
    p->nId = nId;
    m_objectNumbers.Add(i);
    LinkMeshObject(p);
    return 0;
}

// Stores a box as the cube from -1 to 1 in local space and puts the half extents into the matrix
// as a scaling. The scaling is composed with the current transformation, so the box follows it
// like any other shape.
int32_t K3DCollision::AddBox(const K3DFloatVector &vCenter, const K3DFloatVector &e, uint32_t nId)
{
    // An extent near zero would make the scaling impossible to invert. The sign does not matter
    // here, and the negated form also refuses values that are not numbers.
    if (!(std::fabs(e.x) >= 1e-8f) || !(std::fabs(e.y) >= 1e-8f) || !(std::fabs(e.z) >= 1e-8f))
        return 1;
    KSystem::KCriticalSectionLock lock(&GetLock());
    const uint32_t i = m_meshObjects.GetLength();
    MeshCollision *p = NewMeshObject();
    if (p == nullptr)
        return 1;
    // The scaling must not outlive this call, so it is added inside a push and a pop. Both failure
    // returns come before the push, which keeps the stack balanced.
    PushTransformation();
    AddMatrixTransformation(K3DMatrix(K3DVector(e.x, e.y, e.z)), vCenter, nullptr, -1);
    K3DMatrix m;
    K3DVector t;
    const bool bCurrent = GetCurrentTransformation(m, t);
    p->SetTransform(bCurrent ? &m : nullptr, &t);
    StampCurrent(p, MeshCollision::kindBox);
    p->vBoundCentre = K3DFloatVector(0, 0, 0);
    // The half-diagonal of the local unit cube, and the margin in local
    // units of the box's shortest axis: it encloses every box.
    const float fpShortest = std::fmin(std::fabs(e.x), std::fmin(std::fabs(e.y), std::fabs(e.z)));
    // Half extents of 4, 2 and 1 with a margin of 0.1 give 1.732 + 0.2, or about 1.932 local
    // units.
    p->fpBoundRadius = (float)(std::sqrt(3.0) + 2 * m_fpMargin / fpShortest);
    p->nId = nId;
    m_objectNumbers.Add(i);
    LinkMeshObject(p);
    PopTransformation();
    return 0;
}

// Records the points as a line strip whose margin is the capsule radius, so n points make n - 1
// capsules that share their end points.
int32_t K3DCollision::AddCapsuleChain(const K3DFloatVector *pPoints, uint32_t n, float fpRadius)
{
    if (!(fpRadius > 0) || n < 2 || pPoints == nullptr)
        return 1;
    K3DFloatVector4 local[16];
    K3DFloatVector4 *pRecords = local;
    void *pHeap = nullptr;
    if (n > 16)
    {
        // Computed in 64 bits because the product can exceed 32: 2^28 points of 16 bytes need 2^32
        // bytes, which would wrap to zero.
        const uint64_t nBytes = (uint64_t)n * 16;
        if (nBytes > MaximumRequest || (pHeap = nsl_stub_malloc((size_t)nBytes)) == nullptr)
            return 1;
        pRecords = static_cast<K3DFloatVector4 *>(pHeap);
    }
    for (uint32_t i = 0; i < n; ++i)
        pRecords[i] = K3DFloatVector4(pPoints[i].x, pPoints[i].y, pPoints[i].z, 0);
    PushTransformation();
    // The margin is part of the state saved by the push, so the pop puts the earlier one back. It
    // has to be set before the primitive call, during which the record is stamped.
    m_fpMargin = fpRadius;
    const int32_t nResult = AddIndexedPrimitiveList(GetDefaultMaterial(), 0, primitiveLineStrip, 0, n, pRecords,
                                                    nullptr, nullptr, nullptr, nullptr);
    PopTransformation();
    if (pHeap != nullptr)
        nsl_stub_free(pHeap);
    return nResult;
}

// Only the fields of the chosen kind are read. An unknown kind, or a collider shape without a
// collider, returns 1 and registers nothing.
int32_t K3DCollision::AddShape(const ShapeDescription &shape, uint32_t nId)
{
    switch (shape.nKind)
    {
    case 0:
        return shape.pCollider != nullptr ? AddMeshObject(shape.pCollider, nullptr, nId) : 1;
    case 1:
        return AddSphere(shape.vCenter, shape.fpRadius, nId);
    case 2:
        return AddBox(shape.vCenter, shape.vHalfExtents, nId);
    default:
        return 1;
    }
}

int32_t K3DCollision::PushTransformation()
{
    // Owner, margin and class word travel with the transformation, so code that changes them
    // between a push and its pop need not restore them.
    m_stateStack.Add(SavedState{m_pOwner, m_fpMargin, m_nClassWord});
    return K3DRenderBuffer::PushTransformation();
}

int32_t K3DCollision::PopTransformation()
{
    if (const uint32_t n = m_stateStack.GetLength())
    {
        // The reference points into the stack, so the three fields are copied out before the stack
        // shrinks. With nothing saved the current state is left alone and only the base is asked
        // to pop.
        const SavedState &s = m_stateStack[n - 1];
        m_pOwner = s.pOwner;
        m_fpMargin = s.fpMargin;
        m_nClassWord = s.nClassWord;
        m_stateStack.Resize(n - 1);
    }
    return K3DRenderBuffer::PopTransformation();
}

int32_t K3DCollision::ResetTransformation()
{
    // Saved states are dropped as well, so a pop that follows a reset finds nothing to bring back.
    m_stateStack.RemoveAll();
    m_pOwner = nullptr;
    m_fpMargin = 0;
    m_nClassWord = initialClassWord;
    return K3DRenderBuffer::ResetTransformation();
}

int32_t K3DCollision::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                              uint32_t nIndices, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                              const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                              const Color3D *pColor, const uint32_t *pIndexedList)
{
    KSystem::KCriticalSectionLock lock(&GetLock());
    // The record is made during the base call, by way of the entry preparation below, so its index
    // has to be read first. The number is appended only when the base reports success.
    const uint32_t i = m_meshObjects.GetLength();
    const int32_t nResult = K3DRenderBuffer::AddIndexedPrimitiveList(
        pMaterial, nFlags, typePrimitive, nIndices, nVertices, pvVertex, pvNormal, pvUVMap, pColor, pIndexedList);
    if (nResult == 0)
        m_objectNumbers.Add(i);
    return nResult;
}

int32_t K3DCollision::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                                      int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                                      const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors)
{
    KSystem::KCriticalSectionLock lock(&GetLock());
    if (pBuffer == nullptr)
        return K3DRenderBuffer::AddVertexBuffer(pMaterial, nFlags, pBuffer, iFirstMesh, iEndMesh, nInstances,
                                                pInstanceMatrices, pInstanceColors);
    auto *pWorld = static_cast<K3DCollision *>(pBuffer->DynamicCast(&K3DCollision::m_RuntimeClass));
    // A world taken whole becomes one collider record per instance, which refers to its tree and
    // copies no triangles. For a world of 5 meshes an end of -1 or 5 counts as whole, while an end
    // of 3 falls through to the replay of its entries.
    if (pWorld != nullptr && iFirstMesh == 0 && (iEndMesh < 0 || (uint32_t)iEndMesh >= pWorld->GetMeshCount()))
    {
        int32_t nResult = 0;
        if (nInstances > 0 && pInstanceMatrices != nullptr)
            for (uint32_t j = 0; j < nInstances; ++j)
                nResult = AddMeshObject(pWorld, pInstanceMatrices + j, j);
        else
            nResult = AddMeshObject(pWorld, nullptr, 0);
        return nResult;
    }
    // The source's own entries are replayed as primitives through the plain
    // render buffer's replay: a render vertex buffer hands its meshes to a
    // target as references to itself, which would come straight back here
    // without end; a vertex buffer's or a variant's entries are those of
    // the render buffer behind it.
    if (K3DRenderBuffer *pRender = K3DRenderBuffer::EntriesOf(pBuffer))
    {
        // Replaying this buffer into itself would append to the very entries being read.
        if (pRender == static_cast<K3DRenderBuffer *>(this))
            return 1;
        return pRender->K3DRenderBuffer::RenderBufferTo(this, 0, 0, iFirstMesh, iEndMesh, nInstances, pInstanceMatrices,
                                                        pInstanceColors);
    }
    return K3DRenderBuffer::AddVertexBuffer(pMaterial, nFlags, pBuffer, iFirstMesh, iEndMesh, nInstances,
                                            pInstanceMatrices, pInstanceColors);
}

// Lays positions, normals, texture coordinates and colours out in one block of 48 bytes per
// vertex, with the indices in a block of their own. For 10 vertices the parts start at bytes 0,
// 160, 320 and 400. On failure the buffer is left cleared.
int32_t K3DCollision::AllocatePrimitiveBuffer(PrimitiveBuffer &buffer, int32_t, uint32_t nIndices, uint32_t nVertices)
{
    buffer = PrimitiveBuffer{};
    const uint64_t nVertexBytes = (uint64_t)nVertices * 48, nIndexBytes = (uint64_t)nIndices * 4;
    if (nVertexBytes > MaximumRequest || nIndexBytes > MaximumRequest)
        return 1;
    // At least one byte is requested, so a buffer without vertices still gets a pointer; a null
    // vertex pointer is what marks a refused allocation when the buffer is added.
    auto *pBytes = static_cast<uint8_t *>(nsl_stub_malloc(nVertexBytes != 0 ? (size_t)nVertexBytes : 1));
    uint32_t *pIndices = nullptr;
    if (pBytes != nullptr && nIndices != 0)
        pIndices = static_cast<uint32_t *>(nsl_stub_malloc((size_t)nIndexBytes));
    if (pBytes == nullptr || (nIndices != 0 && pIndices == nullptr))
    {
        if (pBytes != nullptr)
            nsl_stub_free(pBytes);
        return 1;
    }
    buffer.pvVertex = reinterpret_cast<K3DFloatVector4 *>(pBytes);
    buffer.pvNormal = reinterpret_cast<K3DFloatVector4 *>(pBytes + (size_t)nVertices * 16);
    buffer.pvUVMap = reinterpret_cast<K2DFloatVector *>(pBytes + (size_t)nVertices * 32);
    buffer.pColor = reinterpret_cast<Color3D *>(pBytes + (size_t)nVertices * 40);
    buffer.pIndexedList = pIndices;
    return 0;
}

// Takes over the buffer: its blocks are freed whether or not the list was recorded. Only positions
// and indices are passed on, so normals, texture coordinates and colours written into it are
// dropped.
int32_t K3DCollision::AddPrimitiveBuffer(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive,
                                         PrimitiveBuffer &buffer, uint32_t nIndices, uint32_t nVertices)
{
    // An empty buffer (a refused allocation) records nothing.
    if (buffer.pvVertex == nullptr)
        return 1;
    const int32_t nResult = AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices,
                                                    buffer.pvVertex, nullptr, nullptr, nullptr, buffer.pIndexedList);
    FreePrimitiveBuffer(buffer);
    return nResult;
}

int32_t K3DCollision::FreePrimitiveBuffer(PrimitiveBuffer &buffer)
{
    // Normals, texture coordinates and colours point into the vertex block and must not be freed
    // themselves. Clearing the buffer afterwards makes a second call do nothing.
    for (void *p : {static_cast<void *>(buffer.pvVertex), static_cast<void *>(buffer.pIndexedList)})
        if (p != nullptr)
            nsl_stub_free(p);
    buffer = PrimitiveBuffer{};
    return 0;
}

// Lets the base replace the entry's data, then repacks the triangles in place and refits the tree.
// The record, its object number and its node stay the same, and the node keeps its position in the
// tree even when the triangles have moved far.
int32_t K3DCollision::UpdateIndexedPrimitiveList(uint32_t iMesh, uint32_t nFlags, uint32_t nIndices, uint32_t nVertices,
                                                 const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                 const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                 const uint32_t *pIndexedList)
{
    const int32_t nResult = K3DRenderBuffer::UpdateIndexedPrimitiveList(iMesh, nFlags, nIndices, nVertices, pvVertex,
                                                                        pvNormal, pvUVMap, pColor, pIndexedList);
    const PrimitiveEntry *pEntry = GetEntryAt(iMesh);
    if (nResult != 0 || pEntry == nullptr)
        return nResult;
    // Mesh numbers and object numbers agree while only lists are recorded;
    // shapes registered between them shift the object numbers, so the
    // record is the one made from the updated entry.
    MeshCollision *p = iMesh < m_objectNumbers.GetLength() ? GetMeshObject(iMesh) : nullptr;
    if (p == nullptr || p->pSource != pEntry)
    {
        // The search loop runs only while no record is found, so the wrong candidate has to be
        // cleared first.
        p = nullptr;
        for (uint32_t i = 0; i < m_meshObjects.GetLength() && p == nullptr; ++i)
            if (m_meshObjects[i]->pSource == pEntry)
                p = m_meshObjects[i];
    }
    // The repack writes into the existing blocks and spheres, so the triangle count must be the
    // one they were sized for: a record of 12 triangles takes exactly 36 to 38 indices by this
    // division.
    if (p == nullptr || p->nKind != MeshCollision::kindTriangles || p->pBlocks == nullptr || p->nCount != nIndices / 3)
        return nResult;
    // The entry holds the updated positions and indices (its own list for
    // lists recorded without one); the update checked them against the
    // vertex count.
    PackTriangles(p->pClusterSpheres, p->pBlocks, p->nClusterShift, p->nCount, p->pSource->pvVertex,
                  p->pSource->pIndexedList, p->pBlockSpheres, p->pClusterBoxes);
    // The local sphere follows the moved triangles, or the culls of the
    // tree and of the queries would keep looking where they were.
    p->vBoundCentre = p->pSource->vCenter;
    // Uses the margin stamped at registration, not the current one, which may have changed since.
    p->fpBoundRadius = (float)(2 * p->fpMargin + p->pSource->fpRadius) * 1.001f;
    // A record that joined no tree has no node to refit.
    if (p->pNode != nullptr)
        RefitUpward(p->pNode);
    return nResult;
}

void K3DCollision::ClearBuffer()
{
    KSystem::KCriticalSectionLock lock(&GetLock());
    // The base's data goes first, and then the root and the lists that point to records and nodes
    // are dropped together; keeping any one of them would leave pointers to cleared records.
    K3DRenderBuffer::ClearBuffer();
    m_pRoot = nullptr;
    m_meshObjects.RemoveAll();
    m_objectNumbers.RemoveAll();
    m_pending.RemoveAll();
    m_pOwner = nullptr;
}

void K3DCollision::ReleaseDeviceBuffers() {}

bool K3DCollision::PrepareEntry(PrimitiveEntry *pEntry, const K3DFloatVector4 *pvVertex,
                                const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    // Registration reads the entry's bounds, indices and transformation, so it waits until the
    // base has prepared them.
    if (K3DRenderBuffer::PrepareEntry(pEntry, pvVertex, pvNormal, pvUVMap, pColor))
        RegisterEntry(pEntry);
    return true;
}

// Makes the mesh record of a recorded entry. It starts as a triangle record, and the switch
// changes the kind and the element count for lines and points. Triangle strips are turned into
// index lists, so both triangle forms end in the same packed blocks.
void K3DCollision::RegisterEntry(PrimitiveEntry *pEntry)
{
    MeshCollision *p = NewMeshObject();
    if (p == nullptr)
        return;
    StampCurrent(p, MeshCollision::kindTriangles);
    p->pSource = pEntry;
    p->nCount = pEntry->nPrimitives;
    // The entry's own transformation is used, so the record agrees with what the render buffer
    // stored; an entry without one is taken as untransformed.
    if (const TransformationState *pState = pEntry->pTransformation)
        p->SetTransform(&pState->matrix, &pState->vPosition);
    else
        p->SetTransform(nullptr, nullptr);
    p->vBoundCentre = pEntry->vCenter;
    p->fpBoundRadius = (float)(2 * m_fpMargin + pEntry->fpRadius) * 1.001f;
    const bool bIndexed = pEntry->pIndexedList != nullptr;
    const uint32_t nIndices = pEntry->nIndices, nVertices = pEntry->nVertices;
    switch (pEntry->typePrimitive)
    {
    case primitiveTriangle:
    case primitiveTriangleStrip: {
        const uint32_t n = p->nCount;
        // The shift fixes how many triangles a cluster holds, and with it the number of cluster
        // spheres and boxes. It is kept in the record because a later repack has to group the
        // triangles the same way.
        const int32_t d = ClusterShiftOf(n);
        p->nClusterShift = d;
        p->pClusterSpheres = static_cast<ClusterGroup *>(AllocateArray(ClusterGroupCount(n, d), sizeof(ClusterGroup)));
        p->pBlocks = static_cast<TriangleBlock *>(AllocateArray(BlockCount(n), sizeof(TriangleBlock)));
        p->pBlockSpheres = static_cast<ClusterGroup *>(AllocateArray(BlockSphereGroupCount(n), sizeof(ClusterGroup)));
        p->pClusterBoxes =
            static_cast<ClusterBoxGroup *>(AllocateArray(ClusterGroupCount(n, d), sizeof(ClusterBoxGroup)));
        const uint32_t *pIndices = nullptr;
        if (pEntry->typePrimitive == primitiveTriangle)
        {
            if (!bIndexed)
            {
                // A list recorded without indices gets 0, 1, 2 and so on, so that packing and
                // later updates can rely on an index list.
                auto *pList = static_cast<uint32_t *>(AllocateArray((uint64_t)n * 3, 4));
                if (pList != nullptr)
                    for (uint32_t k = 0; k < n * 3; ++k)
                        pList[k] = k;
                pEntry->pIndexedList = pList;
            }
            pIndices = pEntry->pIndexedList;
        }
        else
        {
            const uint32_t *pStrip = MakeTriangleStripIndices(m_stripIndices, n);
            auto *pList = static_cast<uint32_t *>(AllocateArray((uint64_t)n * 3, 4));
            if (pStrip != nullptr && pList != nullptr)
            {
                // A strip recorded through indices is read through them.
                for (uint32_t k = 0; k < n * 3; ++k)
                    pList[k] = bIndexed ? pEntry->pIndexedList[pStrip[k]] : pStrip[k];
                pEntry->pIndexedList = pList;
                pIndices = pList;
            }
        }
        // Any one failed allocation discards all four, so a record has either the complete set or
        // none. It is still linked below and keeps its number, but has no elements to test.
        if (p->pClusterSpheres == nullptr || p->pBlocks == nullptr || p->pBlockSpheres == nullptr ||
            p->pClusterBoxes == nullptr || pIndices == nullptr)
        {
            // Out of storage: an object without triangles.
            p->pClusterSpheres = nullptr;
            p->pBlocks = nullptr;
            p->pBlockSpheres = nullptr;
            p->pClusterBoxes = nullptr;
            p->nCount = 0;
            break;
        }
        PackTriangles(p->pClusterSpheres, p->pBlocks, d, n, pEntry->pvVertex, pIndices, p->pBlockSpheres,
                      p->pClusterBoxes);
        break;
    }
    case primitiveLine:
        p->nKind = MeshCollision::kindSegments;
        // A leftover element without a partner is ignored: 7 elements make 3 segments.
        p->nCount = (bIndexed ? nIndices : nVertices) / 2;
        break;
    case primitiveLineStrip:
        p->nKind = MeshCollision::kindSegmentStrip;
        p->nCount = bIndexed ? (nIndices >= 2 ? nIndices - 1 : 0) : nVertices - 1;
        break;
    case primitivePoint:
    case 1:
        p->nKind = MeshCollision::kindPoints;
        p->nCount = bIndexed ? nIndices : nVertices;
        break;
    default:
        // Nothing of another kind can be hit.
        p->nCount = 0;
        break;
    }
    // Comes after the switch because linking sets the count of a malformed record to zero, and the
    // switch would overwrite that.
    LinkMeshObject(p);
}

// Updates may be nested. Only the outermost one clears the pending nodes, so an inner one does not
// lose those already collected.
void K3DCollision::BeginUpdate()
{
    KSystem::KCriticalSectionLock lock(&GetLock());
    if (m_nUpdateDepth == 0)
        m_pending.RemoveAll();
    ++m_nUpdateDepth;
}

int32_t K3DCollision::EndUpdate()
{
    KSystem::KCriticalSectionLock lock(&GetLock());
    // An end without a matching begin does nothing, as the depth is tested before it is lowered.
    if (m_nUpdateDepth > 0 && --m_nUpdateDepth == 0)
    {
        // The pending nodes are joined into one subtree, which then enters the tree like a single
        // node. With nothing pending the build gives null, and the insertion ignores it.
        InsertNode(BuildTree(m_pending));
        m_pending.RemoveAll();
    }
    return 0;
}

// Recomputes one node's sphere from its record and the stored spheres of its children, so the
// children must be up to date first. A node with neither gets radius zero at the origin.
void K3DCollision::UpdateNodeSphere(Node *pNode)
{
    bool bSphere = false;
    K3DVector c(0, 0, 0);
    double r = 0;
    if (pNode->pMeshObject != nullptr)
    {
        MeshSphere(*pNode->pMeshObject, c, r);
        bSphere = true;
    }
    for (Node *pChild : pNode->pChild)
    {
        if (pChild == nullptr)
            continue;
        if (!bSphere)
        {
            c = pChild->vCenter;
            r = pChild->fpRadius;
            bSphere = true;
            continue;
        }
        const double h = Distance(pChild->vCenter, c);
        // Both spheres are measured along the line from the current centre to the child's. With
        // radius 1 and a child of radius 2 at distance 4 they span -1 to 6, so the centre moves by
        // 2.5 and the radius becomes 7 times 0.50005, about 3.5004.
        const double hi = std::fmax(r, h + pChild->fpRadius), lo = std::fmin(-r, h - pChild->fpRadius);
        const double m = (hi + lo) / 2;
        K3DVector d(pChild->vCenter.x - c.x, pChild->vCenter.y - c.y, pChild->vCenter.z - c.z);
        // Concentric spheres have no direction, but their span is symmetric, so the centre moves
        // by zero and the division can be left out.
        if (h != 0)
            d = K3DVector(d.x / h, d.y / h, d.z / h);
        c = K3DVector(c.x + m * d.x, c.y + m * d.y, c.z + m * d.z);
        // Slightly more than half the span, by 0.01 percent, so that rounding cannot leave a child
        // sticking out.
        r = (hi - lo) * 0.50005;
    }
    pNode->vCenter = c;
    pNode->fpRadius = r;
}

void K3DCollision::RefitUpward(Node *pNode)
{
    // Begins with the given node itself, then goes through its ancestors in order, as each sphere
    // is built from those below it.
    for (; pNode != nullptr; pNode = pNode->pParent)
        UpdateNodeSphere(pNode);
}

// Puts the new node where the old one hangs, at the root if it has no parent. The old node's
// parent link is read but not changed, so callers must call this before they redirect it.
void K3DCollision::ReplaceChild(Node *pOld, Node *pNew)
{
    Node *pParent = pOld->pParent;
    pNew->pParent = pParent;
    if (pParent == nullptr)
        m_pRoot = pNew;
    else
        pParent->pChild[pParent->pChild[0] == pOld ? 0 : 1] = pNew;
}

// Places n in the given slot of q and keeps whatever was there. An empty slot takes n directly;
// otherwise n adopts the former child if it has a free slot, and if both are taken a new node
// joins the two. Spheres are left stale, so the caller refits from n.
void K3DCollision::InsertNodeAt(Node *q, int i, Node *n)
{
    Node *c = q->pChild[i];
    if (c == nullptr)
    {
        q->pChild[i] = n;
        n->pParent = q;
        return;
    }
    for (Node *&pSlot : n->pChild)
        if (pSlot == nullptr)
        {
            pSlot = c;
            c->pParent = n;
            q->pChild[i] = n;
            n->pParent = q;
            return;
        }
    // Reached when n is the root of a subtree with two children of its own. If no node can be had,
    // n stays out of the tree.
    Node *k = NewNode();
    if (k == nullptr)
        return;
    ReplaceChild(c, k);
    k->pChild[0] = c;
    k->pChild[1] = n;
    c->pParent = n->pParent = k;
}

// Gives q and n a common new parent in q's old place, which also works at the root. As with the
// slot insertion, the caller refits.
void K3DCollision::InsertNodeAbove(Node *q, Node *n)
{
    Node *k = NewNode();
    if (k == nullptr)
        return;
    ReplaceChild(q, k);
    k->pChild[0] = q;
    k->pChild[1] = n;
    q->pParent = n->pParent = k;
}

// Walks down from the root to a place for n, which may be a single node or a whole subtree. At
// each level n takes a free slot, replaces a child it encloses, gets a new parent above q, or the
// walk goes on into a child. Each step goes one level deeper, so the loop ends.
void K3DCollision::InsertNode(Node *n)
{
    if (n == nullptr)
        return;
    if (m_pRoot == nullptr)
    {
        m_pRoot = n;
        n->pParent = nullptr;
        return;
    }
    Node *q = m_pRoot;
    for (;;)
    {
        int best = -1;
        double fpBest = 1e8;
        Node *pEnclosing = nullptr;
        for (int i = 0; i < 2; ++i)
        {
            Node *c = q->pChild[i];
            if (c == nullptr)
            {
                q->pChild[i] = n;
                n->pParent = q;
                RefitUpward(n);
                return;
            }
            const double g = Distance(c->vCenter, n->vCenter);
            // A node that encloses a child goes above it: with radius 10 against a child of radius
            // 2 at distance 5, 10 exceeds 7.
            if (n->fpRadius > c->fpRadius + g)
            {
                InsertNodeAt(q, i, n);
                RefitUpward(n);
                return;
            }
            if (best < 0 || fpBest > g)
            {
                best = i;
                fpBest = g;
                // This follows the nearest child only. If the first child encloses n but the
                // second is nearer and does not, the pointer is cleared again and the tests below
                // decide.
                pEnclosing = c->fpRadius > n->fpRadius + g ? c : nullptr;
            }
        }
        if (pEnclosing != nullptr)
        {
            q = pEnclosing;
            continue;
        }
        // Here n lies farther from both children than q's radius, so pushing it down would swell
        // the spheres below q; it becomes q's sibling instead.
        if (fpBest > q->fpRadius)
        {
            InsertNodeAbove(q, n);
            RefitUpward(n);
            return;
        }
        Node *c = q->pChild[best];
        // The larger of the two goes above, so a small node is not made to hold a big one.
        if (n->fpRadius > c->fpRadius)
        {
            InsertNodeAt(q, best, n);
            RefitUpward(n);
            return;
        }
        q = c;
    }
}

// Joins the nodes of the list pairwise, pass after pass, until one root is left. A pass pairs all
// but at most one node, so 5 nodes become 3, then 2, then 1. The list is consumed on the way, and
// the spheres must be current on entry since the pairing depends on them. An empty list gives
// null.
K3DCollision::Node *K3DCollision::BuildTree(KSystem::KArray<Node *> &list, K3DCollision *pStorage)
{
    while (list.GetLength() > 1)
    {
        Node **a = list.GetBuffer();
        const uint32_t n = list.GetLength();
        // Ascending radius (insertion sort keeps it simple and stable).
        for (uint32_t i = 1; i < n; ++i)
        {
            Node *x = a[i];
            uint32_t j = i;
            for (; j > 0 && a[j - 1]->fpRadius > x->fpRadius; --j)
                a[j] = a[j - 1];
            a[j] = x;
        }
        for (uint32_t j = 0; j < n; ++j)
        {
            Node *s = a[j];
            if (s == nullptr)
                continue;
            uint32_t iPartner = n;
            double fpBest = 1e10;
            for (uint32_t k = j + 1; k < n; ++k)
            {
                Node *r = a[k];
                if (r == nullptr)
                    continue;
                const double sum = r->fpRadius + s->fpRadius;
                // Nodes are sorted by radius and the cost is the distance plus both radii, so it
                // is never below the sum. With a best cost of 5, a candidate whose radii add up to
                // 5.5 cannot win, nor can those after it.
                if (iPartner != n && sum > fpBest)
                    break;
                const double f = Distance(s->vCenter, r->vCenter) + sum;
                if (iPartner == n || fpBest > f)
                {
                    iPartner = k;
                    fpBest = f;
                }
            }
            // No partner means that every later slot is already empty, so the pass is over and
            // this node goes on to the next one alone.
            if (iPartner == n)
                break;
            Node *r = a[iPartner];
            Node *pJoined = nullptr;
            // A free child slot is used before a new node is made, with the partner tried first
            // because it is the one of larger or equal radius. Two leaves thus join without extra
            // storage, which is how a node with a record comes to have children.
            for (int l = 0; l < 2 && pJoined == nullptr; ++l)
            {
                if (r->pChild[l] == nullptr)
                {
                    r->pChild[l] = s;
                    s->pParent = r;
                    pJoined = r;
                }
                else if (s->pChild[l] == nullptr)
                {
                    s->pChild[l] = r;
                    r->pParent = s;
                    pJoined = s;
                }
            }
            if (pJoined == nullptr)
            {
                pJoined = pStorage->NewNode();
                if (pJoined == nullptr)
                    return nullptr;
                pJoined->pChild[0] = s;
                pJoined->pChild[1] = r;
                s->pParent = r->pParent = pJoined;
            }
            pJoined->pParent = nullptr;
            UpdateNodeSphere(pJoined);
            // The joined node stays in a slot already passed, so it is not paired again before the
            // next pass, when the sort sees its new radius. The partner's slot is emptied, and the
            // loops skip it.
            a[j] = pJoined;
            a[iPartner] = nullptr;
        }
        uint32_t m = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (a[i] != nullptr)
                a[m++] = a[i];
        // The survivors were moved forward in place, which works because the write position never
        // passes the read position.
        list.Resize(m);
    }
    return list.GetLength() == 1 ? list[0] : nullptr;
}

// Builds the tree anew from the nodes that hold a record. Nodes that only joined others are left
// behind, and new ones are made where needed.
K3DCollision::Node *K3DCollision::RebuildTree()
{
    KSystem::KCriticalSectionLock lock(&GetLock());
    // A list of its own: nodes pending in an update stay pending.
    KSystem::KArray<Node *> nodes;
    nodes.Reserve(m_meshObjects.GetLength());
    ForEachNode(m_pRoot, [&nodes](Node *pNode) {
        if (pNode->pMeshObject != nullptr)
            nodes.Add(pNode);
    });
    for (uint32_t i = 0; i < nodes.GetLength(); ++i)
    {
        Node *pNode = nodes[i];
        // Links are cut before the sphere is computed, so that it covers the record alone and not
        // the children of the old tree.
        pNode->pParent = pNode->pChild[0] = pNode->pChild[1] = nullptr;
        UpdateNodeSphere(pNode);
    }
    m_pRoot = BuildTree(nodes);
    return m_pRoot;
}

// An object number is not an index of the record list but goes through the number table, and both
// steps are range checked. An unknown number gives null.
K3DCollision::MeshCollision *K3DCollision::GetMeshObject(uint32_t nObjectNumber)
{
    if (nObjectNumber >= m_objectNumbers.GetLength())
        return nullptr;
    const uint32_t i = m_objectNumbers[nObjectNumber];
    return i < m_meshObjects.GetLength() ? m_meshObjects[i] : nullptr;
}

// Appends the tree's records whose class word shares a bit with the include word and none with the
// exclude word. Exclusion wins: class word 6 with include 2 and exclude 4 is left out. Records
// without a node in the tree are not found, and the list is not emptied first.
void K3DCollision::CollectMeshObjects(KSystem::KArray<MeshCollision *> &list, uint64_t nExclude, uint64_t nInclude)
{
    ForEachNode(m_pRoot, [&](Node *pNode) {
        if (MeshCollision *p = pNode->pMeshObject)
            if ((p->nClassWord & nInclude) != 0 && (p->nClassWord & nExclude) == 0)
                list.Add(p);
    });
}

// Checks that each node's sphere encloses its record's sphere and those of its children, within
// 0.1 percent for rounding. An empty tree passes.
bool K3DCollision::ValidateTree() const
{
    KSystem::KArray<const Node *> stack;
    if (m_pRoot != nullptr)
        stack.Add(m_pRoot);
    while (const uint32_t n = stack.GetLength())
    {
        const Node *pNode = stack[n - 1];
        stack.Resize(n - 1);
        const double fpLimit = pNode->fpRadius * 1.001;
        if (const MeshCollision *p = pNode->pMeshObject)
        {
            K3DFloatVector b = p->vBoundCentre;
            p->rotation.TransformVector(b);
            const K3DVector c(b.x + p->vPosition.x, b.y + p->vPosition.y, b.z + p->vPosition.z);
            // Dividing by the local scale takes the radius back to the parent space: under a
            // scaling by 2 the local scale is 0.5, and a radius of 3 becomes 6. The negated
            // comparison makes values that are not numbers fail the check.
            if (!(Distance(c, pNode->vCenter) + p->fpBoundRadius / p->fpLocalScale <= fpLimit))
                return false;
        }
        for (const Node *pChild : pNode->pChild)
        {
            if (pChild == nullptr)
                continue;
            if (!(Distance(pChild->vCenter, pNode->vCenter) + pChild->fpRadius <= fpLimit))
                return false;
            stack.Add(pChild);
        }
    }
    return true;
}

} // namespace KovaraGL
