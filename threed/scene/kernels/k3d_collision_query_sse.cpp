// The four-wide triangle tests of the collision queries (SSE): four cluster
// spheres or four triangles a step on the packed blocks.  The products and
// sums are taken in the order of the scalar tests, so both find the same
// contacts apart from the equality cases (strict comparisons here).
#include "threed/scene/k3d_collision.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

namespace KovaraGL {

namespace {

using HitInfo = K3DCollisionHitInfo;
using MeshCollision = K3DCollisionMeshRecord;
using Block = K3DCollisionTriangleBlock;
using ClusterBoxGroup = K3DCollisionClusterBoxGroup;

// Three registers hold the x, y and z of four vectors, one vector per lane. Lane l of block k
// stands for triangle 4 * k + l of the mesh throughout.
struct Lanes3
{
    __m128 x, y, z;
};

// The sum is grouped as (x + y) + z; regrouping it changes the rounding, and so which borderline
// lanes pass.
inline __m128 Dot(const Lanes3 &a, const Lanes3 &b)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a.x, b.x), _mm_mul_ps(a.y, b.y)), _mm_mul_ps(a.z, b.z));
}

inline Lanes3 Minus(const Lanes3 &a, const Lanes3 &b)
{
    return Lanes3{_mm_sub_ps(a.x, b.x), _mm_sub_ps(a.y, b.y), _mm_sub_ps(a.z, b.z)};
}

// The array is indexed by axis, then lane. The aligned load faults on an address that is not a
// multiple of 16, so the packed records must keep that alignment.
inline Lanes3 Load(const float (&v)[3][4])
{
    return Lanes3{_mm_load_ps(v[0]), _mm_load_ps(v[1]), _mm_load_ps(v[2])};
}

inline Lanes3 Cross(const Lanes3 &a, const Lanes3 &b)
{
    return Lanes3{_mm_sub_ps(_mm_mul_ps(a.y, b.z), _mm_mul_ps(a.z, b.y)),
                  _mm_sub_ps(_mm_mul_ps(a.z, b.x), _mm_mul_ps(a.x, b.z)),
                  _mm_sub_ps(_mm_mul_ps(a.x, b.y), _mm_mul_ps(a.y, b.x))};
}

inline Lanes3 Splat(const K3DFloatVector &v)
{
    return Lanes3{_mm_set1_ps(v.x), _mm_set1_ps(v.y), _mm_set1_ps(v.z)};
}

// -0.0f has the sign bit alone set, and andnot clears that bit in each lane.
inline __m128 Abs(__m128 a)
{
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), a);
}

// The lanes whose foot f lies within both angle tests of the block's
// triangles, widened by tol.
inline int AngleMask(const Block &b, const Lanes3 &f, __m128 tol)
{
    // Two corners, v1 and v2, are tested. With tol 0 a lane passes when the foot's direction from
    // the corner is no farther from either edge than the stored cosine allows. The tol * sin term
    // moves the limit outwards: with cos1 = 0, sin1 = 1 and tol = 0.1, a foot 0.05 outside a unit
    // edge's limit gives -0.1 > -0.05, which is false, so it is kept; at 0.2 outside it is bad.
    const Lanes3 v0 = Load(b.v[0]), v1 = Load(b.v[1]), v2 = Load(b.v[2]);
    const Lanes3 f1 = Minus(f, v1), f2 = Minus(f, v2);
    const __m128 x1 =
        _mm_sub_ps(_mm_mul_ps(_mm_sqrt_ps(Dot(f1, f1)), _mm_load_ps(b.cos1)), _mm_mul_ps(tol, _mm_load_ps(b.sin1)));
    const __m128 x2 =
        _mm_sub_ps(_mm_mul_ps(_mm_sqrt_ps(Dot(f2, f2)), _mm_load_ps(b.cos2)), _mm_mul_ps(tol, _mm_load_ps(b.sin2)));
    const __m128 l12 = _mm_load_ps(b.length12);
    // One failed test of the four is enough to drop a lane, so the results are joined with or.
    // Both sides keep the edge length as a factor, which spares a division.
    __m128 bad = _mm_cmpgt_ps(_mm_mul_ps(_mm_load_ps(b.length01), x1), Dot(Minus(v0, v1), f1));
    bad = _mm_or_ps(bad, _mm_cmpgt_ps(_mm_mul_ps(l12, x1), Dot(Minus(v2, v1), f1)));
    bad = _mm_or_ps(bad, _mm_cmpgt_ps(_mm_mul_ps(_mm_load_ps(b.length02), x2), Dot(Minus(v0, v2), f2)));
    bad = _mm_or_ps(bad, _mm_cmpgt_ps(_mm_mul_ps(l12, x2), Dot(Minus(v1, v2), f2)));
    // The movemask has a bit for each bad lane; the inverse is cut to four bits because ~ also
    // sets the upper ones.
    return ~_mm_movemask_ps(bad) & 15;
}

// The lanes of block triangles [iFirst, iEnd) that lie in block k.
inline int RangeMask(uint32_t k, uint32_t iFirst, uint32_t iEnd)
{
    // For k = 2 the lanes are triangles 8 to 11; the range [9, 11) keeps lanes 1 and 2, so the
    // mask is 6. This is what hides the neighbours or unused lanes of a partly covered block.
    int m = 0;
    for (uint32_t l = 0; l < 4; ++l)
        if (4 * k + l >= iFirst && 4 * k + l < iEnd)
            m |= 1 << l;
    return m;
}

inline K3DFloatVector Lane(const Lanes3 &v, uint32_t l)
{
    alignas(16) float x[4], y[4], z[4];
    _mm_store_ps(x, v.x);
    _mm_store_ps(y, v.y);
    _mm_store_ps(z, v.z);
    return K3DFloatVector(x[l], y[l], z[l]);
}

// Stores pointers to the mesh record and block, not copies, so both must outlive the hit. The
// distance is not set here; the sweep writes it itself. The index i is mesh-wide, and its low two
// bits give the lane within pBlock.
void Accept(HitInfo &hit, MeshCollision &r, const Block &b, const K3DFloatVector &f, const K3DFloatVector &n,
            uint32_t i)
{
    hit.vLocalPoint = hit.vPoint = f;
    hit.vLocalNormal = hit.vNormal = n;
    hit.nElement = i;
    hit.pMeshObject = hit.pInnerMeshObject = &r;
    hit.pBlock = &b;
}

} // namespace

// Stops at the first contact the filter accepts, looking at triangles from nFirst upwards in index
// order. False means either that none was found or that the filter ended the search.
bool K3DCollision::TestSphereTriangles4(MeshCollision &r, const K3DFloatVector &q, float rho, HitInfo &hit,
                                        uint32_t nFirst)
{
    // The stored shift counts blocks, and adding 2 turns it into triangles, four to a block. A
    // shift of 1 gives 8 triangles per cluster, so 20 triangles make (20 + 7) >> 3 = 3 clusters,
    // the last one half full.
    const uint32_t nShift = (uint32_t)(r.nClusterShift + 2), nPerCluster = 1u << nShift;
    const uint32_t nClusters = (r.nCount + nPerCluster - 1) >> nShift;
    const Lanes3 vq = Splat(q);
    // The angle tests are widened by only a tenth of the radius here, while the sweep widens them
    // by the whole radius.
    const __m128 vrho = _mm_set1_ps(rho), tol = _mm_set1_ps(0.1f * rho);
    // Cluster spheres are packed by four, so the start is rounded down to a group. With nFirst =
    // 50 and nShift = 3 the first cluster is 6, c0 is 4, and the inner loop skips clusters 4 and
    // 5.
    for (uint32_t c0 = (nFirst >> nShift) & ~3u; c0 < nClusters; c0 += 4)
    {
        const ClusterGroup &g = r.pClusterSpheres[c0 >> 2];
        const Lanes3 dc = Minus(vq, Lanes3{_mm_load_ps(g.x), _mm_load_ps(g.y), _mm_load_ps(g.z)});
        const __m128 reach = _mm_add_ps(vrho, _mm_load_ps(g.radius));
        const int nClusterMask = _mm_movemask_ps(_mm_cmplt_ps(Dot(dc, dc), _mm_mul_ps(reach, reach)));
        for (uint32_t c = std::max(c0, nFirst >> nShift); c < c0 + 4 && c < nClusters; ++c)
        {
            if (!(nClusterMask & (1 << (c & 3))))
                continue;
            // The first cluster may be entered in its middle and the last may be short; RangeMask
            // applies these limits to the lanes.
            const uint32_t iBegin = std::max(nFirst, c << nShift), iEnd = std::min(r.nCount, (c + 1) << nShift);
            for (uint32_t k = iBegin >> 2; 4 * k < iEnd; ++k)
            {
                const Block &b = r.pBlocks[k];
                const Lanes3 n = Load(b.normal);
                // The signed distance from the plane through v0. Its absolute value is compared,
                // so both faces count, and the foot below lies on the plane only if the stored
                // normals have length one.
                const __m128 dist = Dot(Minus(vq, Load(b.v[0])), n);
                int m = RangeMask(k, iBegin, iEnd) & _mm_movemask_ps(_mm_cmplt_ps(Abs(dist), vrho));
                if (m == 0)
                    continue;
                const Lanes3 f{_mm_sub_ps(vq.x, _mm_mul_ps(n.x, dist)), _mm_sub_ps(vq.y, _mm_mul_ps(n.y, dist)),
                               _mm_sub_ps(vq.z, _mm_mul_ps(n.z, dist))};
                // The angle tests cost square roots, so they come after the cheap plane test has
                // left at least one lane.
                m &= AngleMask(b, f, tol);
                for (uint32_t l = 0; l < 4; ++l)
                {
                    if (!(m & (1 << l)))
                        continue;
                    const K3DFloatVector vf = Lane(f, l), vn = Lane(n, l);
                    // The filter sees the contact before hit is filled. Verdict 0 accepts it, 2
                    // ends the whole search, and other values pass on to the next lane.
                    const int32_t nVerdict = hit.CallFilter(vf, vn, &r, 4 * k + l);
                    if (nVerdict == 2)
                        return false;
                    if (nVerdict != 0)
                        continue;
                    Accept(hit, r, b, vf, vn, 4 * k + l);
                    return true;
                }
            }
        }
    }
    return false;
}

bool K3DCollision::SweepTriangles4(MeshCollision &r, const K3DFloatVector &s, float rad, const K3DFloatVector &e,
                                   HitInfo &hit)
{
    const K3DFloatVector d = e - s;
    const double fpLength = d.Length();
    const float l = (float)fpLength;
    // A path of no length gets a zero direction; every slope against a normal is then 0, the
    // parallel test rejects all lanes and no contact results.
    const float fpInverse = fpLength > 0 ? (float)(1 / fpLength) : 0.0f;
    const K3DFloatVector u(d.x * fpInverse, d.y * fpInverse, d.z * fpInverse);
    const uint32_t nShift = (uint32_t)(r.nClusterShift + 2), nPerCluster = 1u << nShift;
    const uint32_t nClusters = (r.nCount + nPerCluster - 1) >> nShift;
    const Lanes3 vs = Splat(s), vu = Splat(u);
    const __m128 vrad = _mm_set1_ps(rad), zero = _mm_setzero_ps();
    // A foot the angle tests accept lies on the path within 2 r of its
    // triangle (the widened corner opposite the longest edge reaches
    // farthest, at most r / sin 30 degrees), so within the block's sphere
    // widened by that: a block whose sphere the path passes farther off
    // cannot give a contact and is passed over before its division and
    // square roots.  The reach is 3 r, and wider still for rounding, in
    // proportion to the radius and to the coordinates along the path; a
    // sphere whose test is not a number keeps its block.
    const ClusterGroup *pBlockSpheres = r.pBlockSpheres;
    // With rad = 0.5, s = (10, 0, 0) and l = 20 the reach is 1.5 + 0.0001 * 30 = 1.503.
    const __m128 vReachOffset = _mm_set1_ps(3 * rad + 1e-4f * (std::fabs(s.x) + std::fabs(s.y) + std::fabs(s.z) + l));
    const __m128 vReachScale = _mm_set1_ps(1.0001f);
    // Returns the lanes to keep. It captures hit by reference, so each call uses the shortest
    // distance found so far.
    auto nearBlocks = [&](const ClusterGroup &g) {
        const Lanes3 dc = Minus(Lanes3{_mm_load_ps(g.x), _mm_load_ps(g.y), _mm_load_ps(g.z)}, vs);
        const __m128 rc = _mm_add_ps(_mm_mul_ps(_mm_load_ps(g.radius), vReachScale), vReachOffset);
        const __m128 w = Dot(dc, vu);
        const __m128 wm = _mm_sub_ps(w, rc);
        // As vu has length one, the cross product's length is the centre's distance from the
        // path's line. Taking |dc|² - w² instead would lose digits when the centre is far along
        // the path.
        const Lanes3 side = Cross(dc, vu);
        __m128 far = _mm_cmplt_ps(_mm_add_ps(w, rc), zero);
        far = _mm_or_ps(far, _mm_cmpgt_ps(wm, _mm_set1_ps(l)));
        far = _mm_or_ps(far, _mm_cmpgt_ps(wm, _mm_set1_ps(hit.fpDistance)));
        far = _mm_or_ps(far, _mm_cmpgt_ps(Dot(side, side), _mm_mul_ps(rc, rc)));
        return ~_mm_movemask_ps(far) & 15;
    };
    // The same reach widens the path's own box against the clusters' boxes:
    // a cluster whose box, so widened, lies beside the path's on some axis
    // holds no foot the path can reach.  A box whose test is not a number
    // keeps its cluster.
    const ClusterBoxGroup *pClusterBoxes = r.pClusterBoxes;
    const Lanes3 ve = Splat(e);
    // The path may run either way on an axis, so the lower and upper corners are picked per axis.
    const Lanes3 pathLo{_mm_sub_ps(_mm_min_ps(vs.x, ve.x), vReachOffset),
                        _mm_sub_ps(_mm_min_ps(vs.y, ve.y), vReachOffset),
                        _mm_sub_ps(_mm_min_ps(vs.z, ve.z), vReachOffset)};
    const Lanes3 pathHi{_mm_add_ps(_mm_max_ps(vs.x, ve.x), vReachOffset),
                        _mm_add_ps(_mm_max_ps(vs.y, ve.y), vReachOffset),
                        _mm_add_ps(_mm_max_ps(vs.z, ve.z), vReachOffset)};
    // Returns the lanes to drop, the opposite sense to nearBlocks; the caller inverts it.
    auto besideBoxes = [&](const ClusterBoxGroup &b) {
        __m128 beside =
            _mm_or_ps(_mm_cmpgt_ps(pathLo.x, _mm_load_ps(b.hi[0])), _mm_cmplt_ps(pathHi.x, _mm_load_ps(b.lo[0])));
        beside = _mm_or_ps(beside, _mm_cmpgt_ps(pathLo.y, _mm_load_ps(b.hi[1])));
        beside = _mm_or_ps(beside, _mm_cmplt_ps(pathHi.y, _mm_load_ps(b.lo[1])));
        beside = _mm_or_ps(beside, _mm_cmpgt_ps(pathLo.z, _mm_load_ps(b.hi[2])));
        beside = _mm_or_ps(beside, _mm_cmplt_ps(pathHi.z, _mm_load_ps(b.lo[2])));
        return _mm_movemask_ps(beside);
    };
    bool bResult = false;
    for (uint32_t c0 = 0; c0 < nClusters; c0 += 4)
    {
        const ClusterGroup &g = r.pClusterSpheres[c0 >> 2];
        const Lanes3 dc = Minus(Lanes3{_mm_load_ps(g.x), _mm_load_ps(g.y), _mm_load_ps(g.z)}, vs);
        const __m128 rc = _mm_add_ps(vrad, _mm_load_ps(g.radius));
        const __m128 w = Dot(dc, vu);
        const __m128 wm = _mm_sub_ps(w, rc);
        // A cluster stays if its sphere is not wholly behind the start, past the end or past the
        // best contact, and its centre is nearer to the line than rc. The last test is written as
        // |dc|² < w² + rc², which needs no root.
        __m128 ok = _mm_cmple_ps(zero, _mm_add_ps(w, rc));
        ok = _mm_and_ps(ok, _mm_cmple_ps(wm, _mm_set1_ps(l)));
        ok = _mm_and_ps(ok, _mm_cmple_ps(wm, _mm_set1_ps(hit.fpDistance)));
        ok = _mm_and_ps(ok, _mm_cmplt_ps(Dot(dc, dc), _mm_add_ps(_mm_mul_ps(w, w), _mm_mul_ps(rc, rc))));
        int nClusterMask = _mm_movemask_ps(ok);
        // The boxes are optional and can only remove clusters the spheres have kept.
        if (nClusterMask != 0 && pClusterBoxes != nullptr)
            nClusterMask &= ~besideBoxes(pClusterBoxes[c0 >> 2]);
        for (uint32_t c = c0; c < c0 + 4 && c < nClusters; ++c)
        {
            if (!(nClusterMask & (1 << (c & 3))))
                continue;
            const uint32_t iBegin = c << nShift, iEnd = std::min(r.nCount, (c + 1) << nShift);
            // Rounded up so that a partly used last block is visited: iEnd = 10 gives 3 blocks.
            const uint32_t kEnd = (iEnd + 3) >> 2;
            int nNear = 15;
            for (uint32_t k = iBegin >> 2; k < kEnd; ++k)
            {
                if (pBlockSpheres != nullptr)
                {
                    // One group covers four blocks. The mask is fetched at the cluster's first
                    // block, which may lie inside a group, and again at each group's start.
                    if (k == iBegin >> 2 || (k & 3) == 0)
                    {
                        nNear = nearBlocks(pBlockSpheres[k >> 2]);
                        // For k = 5 the jump goes to 7 and the loop's increment to 8, whose low
                        // bits are 0, so a new mask is fetched there.
                        if (nNear == 0)
                        {
                            // On to the next group's first block.
                            k |= 3;
                            continue;
                        }
                    }
                    if (!(nNear & (1 << (k & 3))))
                        continue;
                }
                const Block &b = r.pBlocks[k];
                const Lanes3 n = Load(b.normal);
                const __m128 a = Dot(vu, n);
                // A triangle nearly parallel to the path is left out, as dividing by its tiny
                // slope gives no usable distance.
                const __m128 aok = _mm_cmpge_ps(Abs(a), _mm_set1_ps(1e-6f));
                const __m128 t = _mm_and_ps(aok, _mm_div_ps(Dot(Minus(Load(b.v[0]), vs), n), a));
                // Only crossings between the start and the end point count.
                const __m128 tok = _mm_and_ps(_mm_cmpge_ps(t, zero), _mm_cmple_ps(t, _mm_set1_ps(l)));
                // Parallel lanes had t masked to 0, which passes the range test, so aok has to be
                // applied again.
                int m = RangeMask(k, iBegin, iEnd) & _mm_movemask_ps(_mm_and_ps(aok, tok));
                if (m == 0)
                    continue;
                const Lanes3 f{_mm_add_ps(vs.x, _mm_mul_ps(vu.x, t)), _mm_add_ps(vs.y, _mm_mul_ps(vu.y, t)),
                               _mm_add_ps(vs.z, _mm_mul_ps(vu.z, t))};
                m &= AngleMask(b, f, vrad);
                alignas(16) float ts[4];
                _mm_store_ps(ts, t);
                for (uint32_t ln = 0; ln < 4; ++ln)
                {
                    // The limit may have dropped since the lanes were computed, so it is compared
                    // afresh. The comparison is strict: of two equal distances the earlier
                    // triangle stays.
                    if (!(m & (1 << ln)) || !(hit.fpDistance > ts[ln]))
                        continue;
                    const K3DFloatVector vf = Lane(f, ln), vn = Lane(n, ln);
                    const int32_t nVerdict = hit.CallFilter(vf, vn, &r, 4 * k + ln);
                    if (nVerdict == 2)
                        return false;
                    // A contact the filter refuses does not shorten the limit, so farther ones can
                    // still be found.
                    if (nVerdict != 0)
                        continue;
                    Accept(hit, r, b, vf, vn, 4 * k + ln);
                    hit.fpDistance = ts[ln];
                    bResult = true;
                }
            }
        }
    }
    return bResult;
}

// Needs at least one vertex, since the first is read before the loop. Each load takes four floats
// without asking for alignment; the fourth is carried along and dropped at the end.
void K3DCollision::ComputeBoundingBox4(const K3DFloatVector4 *pvVertex, uint32_t nVertices, K3DFloatVector &vMin,
                                       K3DFloatVector &vMax)
{
    __m128 lo = _mm_loadu_ps(&pvVertex[0].x), hi = lo;
    for (uint32_t i = 1; i < nVertices; ++i)
    {
        const __m128 v = _mm_loadu_ps(&pvVertex[i].x);
        lo = _mm_min_ps(lo, v);
        hi = _mm_max_ps(hi, v);
    }
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, lo);
    _mm_store_ps(b, hi);
    vMin = K3DFloatVector(a[0], a[1], a[2]);
    vMax = K3DFloatVector(b[0], b[1], b[2]);
}

} // namespace KovaraGL
