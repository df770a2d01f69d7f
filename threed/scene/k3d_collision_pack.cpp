// Packing of triangle meshes four to a block with their cluster spheres,
// bounding boxes, and the stand-alone packed mesh.
#include "threed/scene/k3d_collision.h"

#include "base/nsl_heap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Turns an indexed triangle mesh into blocks of four triangles, with bounds around runs of them.
// MeshObject::Build checks its input, takes a cluster size from ClusterShiftOf, lays four arrays
// out in one heap block and has PackTriangles fill them; Update refills the same arrays while the
// triangle count stays equal. Triangle i sits in block i >> 2 at lane i & 3, and spheres and boxes
// are addressed the same way by cluster or block number. The bounds are computed from corners read
// back out of the blocks, so the blocks must be filled first.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCollision::MeshObject, KovaraGL::K3DCollider)

namespace KovaraGL {

namespace {

K3DFloatVector Xyz(const K3DFloatVector4 &v)
{
    return K3DFloatVector(v.x, v.y, v.z);
}

float Distance(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return (float)(a - b).Length();
}

} // namespace

// Floor of the base-4 logarithm of nCount / 16, so a cluster of 2^(d + 2) triangles grows with
// about the square root of the mesh. For 100 triangles, 100 / 16 = 6.25 gives d = 1: clusters of
// 8, 13 of them, in 4 groups. Below 16 triangles the result is negative, but a single triangle
// gives -2, the lowest value, so shifts by d + 2 and d + 4 stay valid.
int32_t K3DCollision::ClusterShiftOf(uint32_t nCount)
{
    // Zero has no logarithm.
    if (nCount == 0)
        return 0;
    return (int32_t)std::floor(std::log(nCount * 0.0625) / std::log(2.0) * 0.5);
}

namespace {

// The sphere of the box of triangles [iFirst, iEnd): centre the box's
// middle, radius half its diagonal and a thousandth more.
void PutSphereOfTriangles(const K3DCollisionTriangleBlock *pBlocks, uint32_t iFirst, uint32_t iEnd,
                          K3DCollisionClusterGroup &g, uint32_t l)
{
    // The inverted start box is replaced by the first corner, so the range must hold at least one
    // triangle; the loops in PackTriangles stop before n and keep to that.
    K3DFloatVector vMin(1e38f, 1e38f, 1e38f), vMax(-1e38f, -1e38f, -1e38f);
    for (uint32_t i = iFirst; i < iEnd; ++i)
    {
        const K3DCollisionTriangleBlock &b = pBlocks[i >> 2];
        for (int k = 0; k < 3; ++k)
        {
            vMin = K3DFloatVector(std::fmin(vMin.x, b.v[k][0][i & 3]), std::fmin(vMin.y, b.v[k][1][i & 3]),
                                  std::fmin(vMin.z, b.v[k][2][i & 3]));
            vMax = K3DFloatVector(std::fmax(vMax.x, b.v[k][0][i & 3]), std::fmax(vMax.y, b.v[k][1][i & 3]),
                                  std::fmax(vMax.z, b.v[k][2][i & 3]));
        }
    }
    g.x[l] = (vMin.x + vMax.x) / 2;
    g.y[l] = (vMin.y + vMax.y) / 2;
    g.z[l] = (vMin.z + vMax.z) / 2;
    // A box of 2 by 4 by 4 has diagonal 6 and gets radius 3.003; the excess absorbs rounding that
    // could leave a corner just outside.
    g.radius[l] = (float)((vMax - vMin).Length() * 0.5005);
}

} // namespace

void K3DCollision::PackTriangles(ClusterGroup *pClusters, TriangleBlock *pBlocks, int32_t d, uint32_t n,
                                 const K3DFloatVector4 *pvVertex, const uint32_t *pIndices, ClusterGroup *pBlockSpheres,
                                 ClusterBoxGroup *pClusterBoxes)
{
    // Clearing gives the unused lanes of the last group and block zeros, and leaves a zero normal
    // for triangles that take the early continue below. It also wipes the previous contents when
    // Update packs again.
    std::memset(static_cast<void *>(pClusters), 0, (size_t)ClusterGroupCount(n, d) * sizeof(ClusterGroup));
    std::memset(static_cast<void *>(pBlocks), 0, (size_t)BlockCount(n) * sizeof(TriangleBlock));
    for (uint32_t i = 0; i < n; ++i)
    {
        const K3DFloatVector p[3] = {Xyz(pvVertex[pIndices[3 * i]]), Xyz(pvVertex[pIndices[3 * i + 1]]),
                                     Xyz(pvVertex[pIndices[3 * i + 2]])};
        // Chooses the rotation that puts the longest edge between v1 and v2, opposite v0, so the
        // angles at v1 and v2 are never obtuse. The corners only move cyclically, which keeps the
        // winding and the side the normal points to. With edges e01 = 4, e02 = 5 and e12 = 3 the
        // rotation is 1: v0 = P1, v1 = P2, v2 = P0.
        const float e01 = Distance(p[0], p[1]), e02 = Distance(p[0], p[2]), e12 = Distance(p[2], p[1]);
        int32_t nRotation;
        if (e02 > e12)
            nRotation = e01 > e02 ? 2 : 1;
        else
            nRotation = e01 > e12 ? 2 : 0;
        // N = 1 gives (P1, P2, P0), N = 2 gives (P2, P0, P1).
        const K3DFloatVector &v0 = p[nRotation], &v1 = p[(nRotation + 1) % 3], &v2 = p[(nRotation + 2) % 3];
        TriangleBlock &b = pBlocks[i >> 2];
        const uint32_t l = i & 3;
        const K3DFloatVector *v[3] = {&v0, &v1, &v2};
        for (int k = 0; k < 3; ++k)
        {
            b.v[k][0][l] = v[k]->x;
            b.v[k][1][l] = v[k]->y;
            b.v[k][2][l] = v[k]->z;
        }
        const float l01 = Distance(v0, v1), l02 = Distance(v0, v2), l12 = Distance(v1, v2);
        b.length01[l] = l01;
        b.length02[l] = l02;
        b.length12[l] = l12;
        // Kept so that a stored corner can be traced to its source: v[k] is P[(rotation + k) % 3].
        b.rotation[l] = nRotation;
        // With coinciding corners the cosines below would divide by zero. Fixed values stand in
        // for them, and the corners already stored still count towards the bounds.
        if (l01 == 0 || l02 == 0 || l12 == 0)
        {
            b.cos1[l] = b.cos2[l] = 1;
            b.sin1[l] = b.sin2[l] = 0;
            continue;
        }
        K3DFloatVector nrm;
        (v1 - v0).ExteriorProduct(nrm, v2 - v0);
        nrm.Normalize();
        b.normal[0][l] = nrm.x;
        b.normal[1][l] = nrm.y;
        b.normal[2][l] = nrm.z;
        // Cosines of the angles at v1 and v2. For the 3-4-5 triangle above, l01 = 3, l02 = 4 and
        // l12 = 5 give c1 = 9 / 15 = 0.6 and c2 = 16 / 20 = 0.8.
        const float c1 = (float)((v0 - v1).InnerProduct(v2 - v1) / ((double)l12 * l01));
        const float c2 = (float)((v0 - v2).InnerProduct(v1 - v2) / ((double)l12 * l02));
        b.cos1[l] = c1;
        b.cos2[l] = c2;
        // Rounding can push a cosine slightly past 1; the clamp keeps the square root from
        // returning NaN.
        b.sin1[l] = (float)std::sqrt(std::fmax(0.0, 1.0 - (double)c1 * c1));
        b.sin2[l] = (float)std::sqrt(std::fmax(0.0, 1.0 - (double)c2 * c2));
    }
    const uint32_t nPerCluster = 1u << (d + 2);
    for (uint32_t c = 0; c < n; c += nPerCluster)
    {
        const uint32_t iCluster = c >> (d + 2);
        // The last cluster may be short: 100 triangles in clusters of 8 leave 4 for cluster 12,
        // which lands in group 3, lane 0.
        PutSphereOfTriangles(pBlocks, c, std::min(n, c + nPerCluster), pClusters[iCluster >> 2], iCluster & 3);
    }
    if (pClusterBoxes != nullptr)
    {
        std::memset(static_cast<void *>(pClusterBoxes), 0, (size_t)ClusterGroupCount(n, d) * sizeof(ClusterBoxGroup));
        for (uint32_t c = 0; c < n; c += nPerCluster)
        {
            const uint32_t iCluster = c >> (d + 2), l = iCluster & 3;
            ClusterBoxGroup &g = pClusterBoxes[iCluster >> 2];
            // Seeding from a corner of the cluster's first triangle is needed because the cleared
            // zeros would otherwise pull every box to the origin.
            for (int a = 0; a < 3; ++a)
                g.lo[a][l] = g.hi[a][l] = pBlocks[c >> 2].v[0][a][c & 3];
            for (uint32_t i = c; i < std::min(n, c + nPerCluster); ++i)
                for (int k = 0; k < 3; ++k)
                    for (int a = 0; a < 3; ++a)
                    {
                        const float x = pBlocks[i >> 2].v[k][a][i & 3];
                        g.lo[a][l] = std::min(g.lo[a][l], x);
                        g.hi[a][l] = std::max(g.hi[a][l], x);
                    }
        }
    }
    if (pBlockSpheres == nullptr)
        return;
    std::memset(static_cast<void *>(pBlockSpheres), 0, (size_t)BlockSphereGroupCount(n) * sizeof(ClusterGroup));
    // One sphere per block, whatever the cluster size. With 10 triangles, the third sphere covers
    // only triangles 8 and 9.
    for (uint32_t k = 0; 4 * k < n; ++k)
        PutSphereOfTriangles(pBlocks, 4 * k, std::min(n, 4 * k + 4), pBlockSpheres[k >> 2], k & 3);
}

void K3DCollision::ComputeBoundingBox(const K3DFloatVector4 *pvVertex, uint32_t nVertices, K3DFloatVector &vMin,
                                      K3DFloatVector &vMax)
{
    // Must come before both paths below: the scalar one reads vertex 0 unconditionally. An empty
    // mesh gets a point box at the origin.
    if (nVertices == 0)
    {
        vMin = vMax = K3DFloatVector(0, 0, 0);
        return;
    }
    if (UseFourWide())
    {
        ComputeBoundingBox4(pvVertex, nVertices, vMin, vMax);
        return;
    }
    vMin = vMax = Xyz(pvVertex[0]);
    for (uint32_t i = 1; i < nVertices; ++i)
    {
        const K3DFloatVector4 &v = pvVertex[i];
        vMin = K3DFloatVector(v.x < vMin.x ? v.x : vMin.x, v.y < vMin.y ? v.y : vMin.y, v.z < vMin.z ? v.z : vMin.z);
        vMax = K3DFloatVector(v.x > vMax.x ? v.x : vMax.x, v.y > vMax.y ? v.y : vMax.y, v.z > vMax.z ? v.z : vMax.z);
    }
}

K3DCollision::MeshObject::MeshObject() : K3DCollisionMeshRecord{}, m_pStorage(nullptr)
{
    SetTransform(nullptr, nullptr);
}

K3DCollision::MeshObject::~MeshObject()
{
    Release();
}

// The four arrays lie inside the single block at m_pStorage, so only that is freed and their
// pointers are just dropped. Calling it again is harmless, and Update refuses until the next
// Build.
void K3DCollision::MeshObject::Release()
{
    if (m_pStorage != nullptr)
        nsl_stub_free(m_pStorage);
    m_pStorage = nullptr;
    pClusterSpheres = nullptr;
    pBlocks = nullptr;
    pBlockSpheres = nullptr;
    pClusterBoxes = nullptr;
    nCount = 0;
}

namespace {

bool IndicesFit(uint32_t n, uint32_t v, const uint32_t *pIndices, const K3DFloatVector4 *pvVertex)
{
    if (n != 0 && (pIndices == nullptr || pvVertex == nullptr))
        return false;
    // Counted in 64 bits because three times a large n passes 2^32. An empty mesh is accepted even
    // with null arrays.
    for (uint64_t k = 0; k < (uint64_t)n * 3; ++k)
        if (pIndices[k] >= v)
            return false;
    return true;
}

} // namespace

int32_t K3DCollision::MeshObject::Build(uint32_t n, uint32_t v, const K3DFloatVector4 *pvVertex,
                                        const uint32_t *pIndices)
{
    const int32_t d = ClusterShiftOf(n);
    const uint64_t nClusterBytes = (uint64_t)ClusterGroupCount(n, d) * sizeof(ClusterGroup);
    const uint64_t nBlockBytes = (uint64_t)BlockCount(n) * sizeof(TriangleBlock);
    const uint64_t nBlockSphereBytes = (uint64_t)BlockSphereGroupCount(n) * sizeof(ClusterGroup);
    // The extra 16 bytes leave room to round the start up to a 16-byte boundary.
    const uint64_t nBytes = nClusterBytes + nBlockBytes + nBlockSphereBytes +
                            (uint64_t)ClusterGroupCount(n, d) * sizeof(ClusterBoxGroup) + 16;
    if (nBytes > (1ull << 31) || !IndicesFit(n, v, pIndices, pvVertex))
        return 1;
    void *pStorage = nsl_stub_malloc((size_t)nBytes);
    if (pStorage == nullptr)
        return 1;
    // The old storage goes only once the checks and the allocation have succeeded, so a failed
    // Build leaves the previous mesh usable. Release also zeroes nCount, so the fields must be set
    // after it.
    Release();
    m_pStorage = pStorage;
    // The arrays start at the rounded address, while m_pStorage keeps the original one for
    // freeing. Each array follows the one before without padding, so the later ones stay 16-byte
    // aligned only while the element sizes are multiples of 16.
    auto *pBase = reinterpret_cast<uint8_t *>(((uintptr_t)pStorage + 15) & ~(uintptr_t)15);
    nKind = kindTriangles;
    SetTransform(nullptr, nullptr);
    pNode = nullptr;
    pCollider = nullptr;
    pSource = nullptr;
    nObjectNumber = 0;
    pOwner = nullptr;
    nCount = n;
    nClusterShift = d;
    pClusterSpheres = reinterpret_cast<ClusterGroup *>(pBase);
    pBlocks = reinterpret_cast<TriangleBlock *>(pBase + nClusterBytes);
    pBlockSpheres = reinterpret_cast<ClusterGroup *>(pBase + nClusterBytes + nBlockBytes);
    pClusterBoxes = reinterpret_cast<ClusterBoxGroup *>(pBase + nClusterBytes + nBlockBytes + nBlockSphereBytes);
    PackTriangles(pClusterSpheres, pBlocks, d, n, pvVertex, pIndices, pBlockSpheres, pClusterBoxes);
    RefreshBounds(v, pvVertex);
    return 0;
}

int32_t K3DCollision::MeshObject::Update(uint32_t n, uint32_t v, const K3DFloatVector4 *pvVertex,
                                         const uint32_t *pIndices)
{
    // Every check precedes the first write, so a refusal leaves the packed mesh untouched. The
    // vertex count may differ from the one given to Build; the triangle count may not, as it fixed
    // the array sizes and the cluster shift.
    if (n != nCount || m_pStorage == nullptr || !IndicesFit(n, v, pIndices, pvVertex))
        return 1;
    // Clears and refills the arrays in place, so no query may run on this mesh meanwhile.
    PackTriangles(pClusterSpheres, pBlocks, nClusterShift, n, pvVertex, pIndices, pBlockSpheres, pClusterBoxes);
    RefreshBounds(v, pvVertex);
    return 0;
}

void K3DCollision::MeshObject::RefreshBounds(uint32_t v, const K3DFloatVector4 *pvVertex)
{
    K3DFloatVector vMin, vMax;
    // Bounds all v vertices, including those no triangle uses. A null array, possible only with
    // zero triangles, counts as empty and gives radius 0 at the origin.
    ComputeBoundingBox(pvVertex, pvVertex != nullptr ? v : 0, vMin, vMax);
    vBoundCentre = K3DFloatVector((vMin.x + vMax.x) / 2, (vMin.y + vMax.y) / 2, (vMin.z + vMax.z) / 2);
    fpBoundRadius = (float)(vMax - vMin).Length() * 0.5005f;
}

} // namespace KovaraGL
