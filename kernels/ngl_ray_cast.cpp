/*
 * Finds where rays hit prepared triangle meshes, four lanes at a time, and turns the hits into
 * shadow factors and surface samples. nglBuildTrianglePackets lays a mesh out for the search. A
 * cast then narrows from object spheres through spheres around runs of 32 triangles to single
 * triangles, and collects hits sorted by distance in the caller's NGL_HIT_RECORD. nglShadowStep
 * and nglFindSurfaceHit sit on top and read hits through nglMakeHitSample. The record carries the
 * limits, capacity and self and excluded objects, which must be set before a cast. Directions must
 * have unit length, since projections on them are used as distances.
 */
#include "kernels/ngl_ray_cast.h"

#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_draw_context_slots.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <xmmintrin.h>

namespace {

// Padding and degenerate lanes: zero corners with a tolerance no inside
// test can meet.
constexpr float kNeverInside = -4294967296.0f;

// Holds each component of one ray in all four lanes, so that it can be tested against four spheres
// or triangles at once. The members are declared in the order in which the constructor fills them.
struct Ray
{
    __m128 ox, oy, oz, dx, dy, dz;
    Ray(const float *direction, const float *origin)
        : ox(_mm_set1_ps(origin[0])), oy(_mm_set1_ps(origin[1])), oz(_mm_set1_ps(origin[2])),
          dx(_mm_set1_ps(direction[0])), dy(_mm_set1_ps(direction[1])), dz(_mm_set1_ps(direction[2]))
    {
    }
};

inline __m128 Dot(__m128 ax, __m128 ay, __m128 az, __m128 bx, __m128 by, __m128 bz)
{
    return _mm_add_ps(_mm_add_ps(_mm_mul_ps(ax, bx), _mm_mul_ps(ay, by)), _mm_mul_ps(az, bz));
}

// The unaligned load lets packets lie at addresses that are not multiples of 16.
inline __m128 Load(const float *p)
{
    return _mm_loadu_ps(p);
}

// Lanes below count set.
inline int LaneBits(uint32_t count)
{
    // A count of 3 gives 0x7 and 0 gives 0. Counts of 4 and more take the constant, which also
    // keeps the shift below the width of the type.
    return count >= 4 ? 0xF : int((1u << count) - 1);
}

// The sphere test of four spheres: bit i set when sphere i passes.
int SphereMask(const float *x, const float *y, const float *z, const float *r, const Ray &ray,
               const NGL_HIT_RECORD *hits)
{
    // D runs from the ray's origin to the centre, b is its length along the ray, and off = |D|^2 -
    // b^2 is the squared distance of the centre from the line. This holds for unit directions
    // only.
    const __m128 Dx = _mm_sub_ps(Load(x), ray.ox), Dy = _mm_sub_ps(Load(y), ray.oy), Dz = _mm_sub_ps(Load(z), ray.oz);
    const __m128 radius = Load(r);
    const __m128 b = Dot(Dx, Dy, Dz, ray.dx, ray.dy, ray.dz);
    const __m128 off = _mm_sub_ps(Dot(Dx, Dy, Dz, Dx, Dy, Dz), _mm_mul_ps(b, b));
    // The range is widened by the radius at both ends: a centre at b = 10 with radius 2 passes for
    // tMax = 9, because its near side starts at 8.
    __m128 pass = _mm_cmpgt_ps(_mm_add_ps(_mm_set1_ps(hits->tMax), radius), b);
    pass = _mm_and_ps(pass, _mm_cmplt_ps(_mm_sub_ps(_mm_set1_ps(hits->tMin), radius), b));
    pass = _mm_and_ps(pass, _mm_cmplt_ps(off, _mm_mul_ps(radius, radius)));
    return _mm_movemask_ps(pass);
}

// Inserts a hit keeping the list sorted by t; equal distances keep the older
// entry first and a full list drops its last entry.
void InsertHit(NGL_HIT_RECORD *hits, const float *point, const NGL_PREPARED_PRIMITIVE *object, int32_t triangle,
               float t)
{
    NGL_HIT_ENTRY *e = hits->Entries();
    const int32_t capacity = hits->hitCapacity;
    // A count above the capacity is cut down first, so entries beyond the capacity are neither
    // read nor moved.
    int32_t count = std::min(hits->hitCount, capacity);
    if (capacity <= 0)
        return;
    int32_t at = count;
    // A hit at or beyond the last entry is appended without a search. Otherwise the last entry is
    // farther than t, which is what ends the loop below without an index check.
    if (count != 0 && t < e[count - 1].t)
    {
        at = 0;
        while (e[at].t <= t)
            ++at;
    }
    // The list is full and this hit is no nearer than its last entry, so it is dropped. With a
    // capacity of 1 the list thus holds the nearest hit.
    if (at >= capacity)
        return;
    // With 4 of 4 entries used and at = 1, min(4, 3) - 1 = 2 entries move and the last is
    // overwritten; with 2 of 4 used, one entry moves.
    const int32_t moved = std::min(count, capacity - 1) - at;
    if (moved > 0)
        std::memmove(e + at + 1, e + at, size_t(moved) * sizeof *e);
    NGL_HIT_ENTRY &entry = e[at];
    std::memcpy(entry.point, point, sizeof entry.point);
    entry.object = object;
    entry.triangle = triangle;
    entry.t = t;
    hits->hitCount = std::min(count + 1, capacity);
}

// The ray against the four triangles of one packet, lanes limited by mask.
void TestTrianglePacket(const NGL_TRIANGLE_PACKET &p, int32_t firstTriangle, int lanes, const Ray &ray, float t0,
                        const NGL_PREPARED_PRIMITIVE *object, NGL_HIT_RECORD *hits)
{
    // D runs from the ray's origin to corner A and serves both the distance test and the plane
    // equation.
    const __m128 Dx = _mm_sub_ps(Load(p.a[0]), ray.ox), Dy = _mm_sub_ps(Load(p.a[1]), ray.oy),
                 Dz = _mm_sub_ps(Load(p.a[2]), ray.oz);
    const __m128 b = Dot(Dx, Dy, Dz, ray.dx, ray.dy, ray.dz);
    // Cheap rejection: the line must pass within the stored radius of corner A. PackTriangle
    // derives that radius from the longer edge at A, so it covers the whole triangle.
    __m128 pass = _mm_cmple_ps(_mm_sub_ps(Dot(Dx, Dy, Dz, Dx, Dy, Dz), _mm_mul_ps(b, b)), Load(p.radius2));
    if ((_mm_movemask_ps(pass) & lanes) == 0)
        return;
    const __m128 px = Load(p.plane[0]), py = Load(p.plane[1]), pz = Load(p.plane[2]);
    // t is num / den, so the plane vector's length cancels out and it need not be a unit vector.
    const __m128 num = Dot(px, py, pz, Dx, Dy, Dz);
    const __m128 den = Dot(px, py, pz, ray.dx, ray.dy, ray.dz);
    // Division by two approximate reciprocals: a(y), then a(y a(y)) to
    // correct the first.
    const __m128 r = _mm_rcp_ps(den);
    // num * r / (den * r) cancels the error of r and leaves that of the second reciprocal. A ray
    // parallel to the plane has den = 0, which makes r infinite and den * r NaN; the comparisons
    // below then fail for that lane.
    const __m128 t = _mm_mul_ps(_mm_mul_ps(num, r), _mm_rcp_ps(_mm_mul_ps(den, r)));
    // The lower limit is inclusive and the upper one exclusive.
    pass = _mm_and_ps(pass, _mm_cmple_ps(_mm_set1_ps(t0), t));
    pass = _mm_and_ps(pass, _mm_cmplt_ps(t, _mm_set1_ps(hits->tMax)));
    if ((_mm_movemask_ps(pass) & lanes) == 0)
        return;
    const __m128 hx = _mm_add_ps(ray.ox, _mm_mul_ps(t, ray.dx)), hy = _mm_add_ps(ray.oy, _mm_mul_ps(t, ray.dy)),
                 hz = _mm_add_ps(ray.oz, _mm_mul_ps(t, ray.dz));
    const __m128 tol = Load(p.tolerance);
    const __m128 abx = Load(p.edgeAB[0]), aby = Load(p.edgeAB[1]), abz = Load(p.edgeAB[2]);
    const __m128 acx = Load(p.edgeAC[0]), acy = Load(p.edgeAC[1]), acz = Load(p.edgeAC[2]);
    const __m128 bcx = Load(p.edgeBC[0]), bcy = Load(p.edgeBC[1]), bcz = Load(p.edgeBC[2]);
    {
        // Corner B: X runs from B to the hit point. The point lies in the wedge at B when its
        // angles to BA and to BC are both at most the angle at B, that is when both dot products
        // reach |X| * cosB. edgeBC points from C to B, hence the negation below.
        const __m128 Xx = _mm_sub_ps(hx, Load(p.b[0])), Xy = _mm_sub_ps(hy, Load(p.b[1])),
                     Xz = _mm_sub_ps(hz, Load(p.b[2]));
        const __m128 bound = _mm_sub_ps(_mm_mul_ps(_mm_sqrt_ps(Dot(Xx, Xy, Xz, Xx, Xy, Xz)), Load(p.cosB)), tol);
        pass = _mm_and_ps(pass, _mm_cmpge_ps(Dot(Xx, Xy, Xz, abx, aby, abz), bound));
        pass = _mm_and_ps(pass, _mm_cmpge_ps(_mm_sub_ps(_mm_setzero_ps(), Dot(Xx, Xy, Xz, bcx, bcy, bcz)), bound));
    }
    {
        // Corner C works the same way, with edgeAC and edgeBC already pointing away from C. The
        // wedges at B and C overlap in exactly the triangle, so corner A needs no test.
        const __m128 Yx = _mm_sub_ps(hx, Load(p.c[0])), Yy = _mm_sub_ps(hy, Load(p.c[1])),
                     Yz = _mm_sub_ps(hz, Load(p.c[2]));
        const __m128 bound = _mm_sub_ps(_mm_mul_ps(_mm_sqrt_ps(Dot(Yx, Yy, Yz, Yx, Yy, Yz)), Load(p.cosC)), tol);
        pass = _mm_and_ps(pass, _mm_cmpge_ps(Dot(Yx, Yy, Yz, acx, acy, acz), bound));
        pass = _mm_and_ps(pass, _mm_cmpge_ps(Dot(Yx, Yy, Yz, bcx, bcy, bcz), bound));
    }
    const int mask = _mm_movemask_ps(pass) & lanes;
    if (mask == 0)
        return;
    alignas(16) float T[4], X[4], Y[4], Z[4];
    _mm_store_ps(T, t);
    _mm_store_ps(X, hx);
    _mm_store_ps(Y, hy);
    _mm_store_ps(Z, hz);
    for (int lane = 0; lane < 4; ++lane)
    {
        if ((mask & (1 << lane)) == 0)
            continue;
        // Triangle i sits in packet i / 4, lane i % 4, so this gives back its number in the mesh's
        // index block.
        const int32_t index = firstTriangle + lane;
        // Leaves out the triangle the ray starts on, which rounding could otherwise report as a
        // hit close to distance 0. Other triangles of the same object still count.
        if (object == hits->selfObject && index == hits->selfIndex)
            continue;
        if (!(T[lane] < hits->tMax))
            continue;
        const float point[3] = {X[lane], Y[lane], Z[lane]};
        InsertHit(hits, point, object, index, T[lane]);
    }
}

// Runs the full mesh test for the objects whose spheres pass. Lanes with a null object are
// padding, which is how nglCastRayPacketList can pass all four lanes without knowing how many are
// used. tMax is not lowered by hits, so the sorting in InsertHit decides which one is nearest.
void TestObjectSpheres(const NGL_SPHERE_PACKET &packet, int lanes, const Ray &ray, NGL_HIT_RECORD *hits,
                       const float *direction, const float *origin)
{
    const int mask = SphereMask(packet.x, packet.y, packet.z, packet.r, ray, hits) & lanes;
    for (int lane = 0; lane < 4; ++lane)
        if ((mask & (1 << lane)) != 0 && packet.object[lane] != nullptr)
            nglIntersectObject(packet.object[lane], hits, direction, origin);
}

inline float Length3(const float *v)
{
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// One lane of a triangle packet from corners A, B, C (rotated as packed).
void PackTriangle(NGL_TRIANGLE_PACKET &p, int lane, const float *A, const float *B, const float *C)
{
    float ab[3], ac[3], bc[3];
    for (int k = 0; k < 3; ++k)
    {
        // The edges point from B to A, from C to A and from C to B; the signs in the cosines here
        // and in the corner tests depend on this.
        ab[k] = A[k] - B[k];
        ac[k] = A[k] - C[k];
        bc[k] = B[k] - C[k];
    }
    const float lab = Length3(ab), lac = Length3(ac), lbc = Length3(bc);
    float eab[3], eac[3], ebc[3];
    for (int k = 0; k < 3; ++k)
    {
        // Coincident corners divide by zero here; the lengths are checked further down, before
        // anything but the tolerance is stored.
        eab[k] = ab[k] / lab;
        eac[k] = ac[k] / lac;
        ebc[k] = bc[k] / lbc;
    }
    // The cross product of two unit edges: its length is the sine of the angle at A, so it drops
    // to 0 for corners in a line.
    const float plane[3] = {eab[1] * eac[2] - eab[2] * eac[1], eab[2] * eac[0] - eab[0] * eac[2],
                            eab[0] * eac[1] - eab[1] * eac[0]};
    const float cosB = -(eab[0] * ebc[0] + eab[1] * ebc[1] + eab[2] * ebc[2]);
    const float cosC = ebc[0] * eac[0] + ebc[1] * eac[1] + ebc[2] * eac[2];
    // The larger cosine belongs to the smaller of the two angles, and sqrt(1 - m * m) is its sine.
    const float m = std::max(cosB, cosC);
    // The slack grows with the coordinates, as their rounding error does, and shrinks for angles
    // whose sine is below 1/8. With |C| = 100, |BC| = 10 and a smaller angle of 30 degrees it is
    // 0.0002 * 100 * 1 = 0.02.
    const float tolerance =
        0.0002f * std::max(Length3(C), 2.0f * lbc) * std::min(8.0f * std::sqrt(std::max(1.0f - m * m, 0.0f)), 1.0f);
    const float area2 = plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2];
    const bool finite = lab > 0.0f && lac > 0.0f && lbc > 0.0f && area2 > 0.0f && std::isfinite(area2) &&
                        std::isfinite(tolerance) && std::isfinite(A[0] + A[1] + A[2] + B[0] + B[1] + B[2]);
    if (!finite)
    {
        // A triangle without area is never hit.
        p.tolerance[lane] = kNeverInside;
        return;
    }
    for (int k = 0; k < 3; ++k)
    {
        p.a[k][lane] = A[k];
        p.b[k][lane] = B[k];
        p.c[k][lane] = C[k];
        p.plane[k][lane] = plane[k];
        p.edgeAB[k][lane] = eab[k];
        p.edgeAC[k][lane] = eac[k];
        p.edgeBC[k][lane] = ebc[k];
    }
    // No point of a triangle is farther from A than the farther of B and C; the factor 1.125
    // leaves room for rounding in the distance test.
    p.radius2[lane] = 1.125f * std::max(lab * lab, lac * lac);
    p.tolerance[lane] = tolerance;
    p.cosB[lane] = cosB;
    p.cosC[lane] = cosC;
}

} // namespace

// Validates the index block before anything is built from it. Word 0 is the block's size in bytes,
// word 1 the triangle count, then come four words a triangle: the value 3 and three vertex
// numbers. Any mismatch gives -1, while an empty mesh gives 0.
int32_t nglMeshTriangleCount(const NGL_PREPARED_PRIMITIVE *mesh)
{
    if (mesh == nullptr || (mesh->type & NGL_PRIMITIVE_MESH) == 0 || mesh->mesh.indexBlock == nullptr ||
        mesh->vertices == nullptr)
        return -1;
    const uint32_t *block = mesh->mesh.indexBlock;
    const uint32_t count = block[1];
    // Two triangles need 8 + 2 * 16 = 40 bytes. The 64-bit product cannot wrap, and since word 0
    // has 32 bits, a match keeps the count below 2^28, so the cast at the end stays positive.
    if (block[0] != 8 + uint64_t(count) * 16)
        return -1;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint32_t *t = block + 2 + 4 * size_t(i);
        if (t[0] != 3 || t[1] >= mesh->vertexCount || t[2] >= mesh->vertexCount || t[3] >= mesh->vertexCount)
            return -1;
    }
    return int32_t(count);
}

// Allocates and fills both packet arrays from the heap and returns 0, or 1 for an invalid mesh or
// a failed allocation; the mesh's packet pointers are then unchanged. Since the packets copy the
// corner positions, they have to be built again when vertices or indices change.
int32_t nglBuildTrianglePackets(NSLSTACKHEAP heap, NGL_PREPARED_PRIMITIVE *mesh)
{
    const int32_t count = nglMeshTriangleCount(mesh);
    if (count < 0)
        return 1;
    // Packets round up but groups cover full runs of 32 only. 70 triangles give 18 packets, 2
    // groups and 1 group packet; triangles 64 to 69 belong to no group.
    const uint32_t packetCount = (uint32_t(count) + 3) / 4;
    const uint32_t groups = uint32_t(count) / 32;
    const uint32_t groupPacketCount = (groups + 3) / 4;
    // The minimum of one element keeps an empty mesh from asking for 0 bytes.
    auto *packets = static_cast<NGL_TRIANGLE_PACKET *>(
        nslStackHeapAllocate(heap, std::max<uint32_t>(packetCount, 1) * sizeof(NGL_TRIANGLE_PACKET)));
    auto *groupPackets = static_cast<NGL_GROUP_PACKET *>(
        nslStackHeapAllocate(heap, std::max<uint32_t>(groupPacketCount, 1) * sizeof(NGL_GROUP_PACKET)));
    if (packets == nullptr || groupPackets == nullptr)
        return 1;
    std::memset(packets, 0, packetCount * sizeof *packets);
    std::memset(groupPackets, 0, groupPacketCount * sizeof *groupPackets);
    // Lanes past the last triangle must fail the inside test, which zeroed memory alone would not
    // ensure.
    for (uint32_t p = 0; p < packetCount; ++p)
        for (int lane = 0; lane < 4; ++lane)
            packets[p].tolerance[lane] = kNeverInside;
    const uint32_t *block = mesh->mesh.indexBlock;
    const float *v = mesh->vertices;
    for (uint32_t i = 0; i < uint32_t(count); ++i)
    {
        const uint32_t *t = block + 2 + 4 * size_t(i);
        // Vertices are four floats apart, of which the first three are used.
        const float *A = v + 4 * size_t(t[1]), *B = v + 4 * size_t(t[2]), *C = v + 4 * size_t(t[3]);
        float ab[3], ca[3], bc[3];
        for (int k = 0; k < 3; ++k)
        {
            ab[k] = A[k] - B[k];
            ca[k] = C[k] - A[k];
            bc[k] = B[k] - C[k];
        }
        // A gets a short edge at it: the corner tests run at B and C.
        const float lbc = Length3(bc);
        // Taken when BC is no longer than either other edge. The corners move round cyclically, so
        // the winding stays the same. The index block is not reordered, and nglMakeHitSample goes
        // by its order.
        if (!(Length3(ab) < lbc) && !(Length3(ca) < lbc))
        {
            const float *first = A;
            A = B;
            B = C;
            C = first;
        }
        PackTriangle(packets[i / 4], int(i % 4), A, B, C);
    }
    for (uint32_t g = 0; g < groups; ++g)
    {
        // A box around the run's 96 corners; the first corner sets both ends, so the zeros here do
        // not pull the box to the origin.
        float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        for (uint32_t i = g * 32; i < g * 32 + 32; ++i)
        {
            const uint32_t *t = block + 2 + 4 * size_t(i);
            for (int c = 1; c <= 3; ++c)
            {
                const float *P = v + 4 * size_t(t[c]);
                for (int k = 0; k < 3; ++k)
                {
                    if ((i == g * 32 && c == 1) || P[k] < lo[k])
                        lo[k] = P[k];
                    if ((i == g * 32 && c == 1) || P[k] > hi[k])
                        hi[k] = P[k];
                }
            }
        }
        NGL_GROUP_PACKET &gp = groupPackets[g / 4];
        // The sphere sits at the box's centre with half its diagonal as radius, so it encloses the
        // box: sides of 2, 3 and 6 have a diagonal of 7 and give 3.5.
        const float d[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
        gp.x[g % 4] = (lo[0] + hi[0]) * 0.5f;
        gp.y[g % 4] = (lo[1] + hi[1]) * 0.5f;
        gp.z[g % 4] = (lo[2] + hi[2]) * 0.5f;
        gp.r[g % 4] = Length3(d) * 0.5f;
    }
    // Published last, when both arrays are complete.
    mesh->mesh.trianglePackets = packets;
    mesh->mesh.groupPackets = groupPackets;
    return 0;
}

// Adds one object's hits to the record without clearing it, so that several objects can share a
// list. Objects without packets are skipped. The index block's count must still be the one the
// packets were built with, because the packet and group numbers are derived from it.
void nglIntersectObject(const NGL_PREPARED_PRIMITIVE *object, NGL_HIT_RECORD *hits, const float *direction,
                        const float *origin)
{
    if (object == nullptr || object == hits->excludedObject || object->mesh.trianglePackets == nullptr ||
        object->mesh.indexBlock == nullptr)
        return;
    // tMin holds back near hits on the object the ray starts from; other objects may be hit from
    // distance 0 on.
    const float t0 = object == hits->selfObject ? hits->tMin : 0.0f;
    const uint32_t count = object->mesh.indexBlock[1];
    const uint32_t packetCount = (count + 3) / 4;
    const uint32_t runs = count / 32;
    const NGL_TRIANGLE_PACKET *packets = object->mesh.trianglePackets;
    const Ray ray(direction, origin);
    // One step tests the spheres of four runs, or of those that remain in the last group packet.
    for (uint32_t g = 0; g < runs; g += 4)
    {
        const NGL_GROUP_PACKET &gp = object->mesh.groupPackets[g / 4];
        const int mask = SphereMask(gp.x, gp.y, gp.z, gp.r, ray, hits) & LaneBits(runs - g);
        for (int lane = 0; lane < 4; ++lane)
        {
            if ((mask & (1 << lane)) == 0)
                continue;
            // A run of 32 triangles is 8 packets: run 5 covers packets 40 to 47, triangles 160 to
            // 191.
            const uint32_t first = (g + uint32_t(lane)) * 8;
            for (uint32_t p = first; p < first + 8; ++p)
                TestTrianglePacket(packets[p], int32_t(p * 4), 0xF, ray, t0, object, hits);
        }
    }
    // The triangles after the last full run have no group sphere and are tested directly. With 70
    // triangles these are packets 16 and 17, the latter with LaneBits(70 - 68) = 0x3.
    for (uint32_t p = runs * 8; p < packetCount; ++p)
        TestTrianglePacket(packets[p], int32_t(p * 4), LaneBits(count - p * 4), ray, t0, object, hits);
}

// Casts against a contiguous array; sphereCount counts spheres and not packets, so 6 spheres use
// two lanes of the second packet. The hit count is reset before the null check, so a missing array
// reads as no hit.
void nglCastRayPackets(const NGL_SPHERE_PACKET *packets, uint32_t sphereCount, NGL_HIT_RECORD *hits,
                       const float *direction, const float *origin)
{
    hits->hitCount = 0;
    if (packets == nullptr)
        return;
    const Ray ray(direction, origin);
    for (uint32_t p = 0; p * 4 < sphereCount; ++p)
        TestObjectSpheres(packets[p], LaneBits(sphereCount - p * 4), ray, hits, direction, origin);
}

// Casts against a list of packet pointers, such as nglGatherSpherePackets produces. packetCount
// counts packets here, and null pointers in the list are passed over.
void nglCastRayPacketList(const NGL_SPHERE_PACKET *const *list, uint32_t packetCount, NGL_HIT_RECORD *hits,
                          const float *direction, const float *origin)
{
    hits->hitCount = 0;
    if (list == nullptr)
        return;
    const Ray ray(direction, origin);
    for (uint32_t p = 0; p < packetCount; ++p)
        if (list[p] != nullptr)
            TestObjectSpheres(*list[p], 0xF, ray, hits, direction, origin);
}

// Collects the packets with at least one sphere overlapping the given one, and returns how many.
// out needs room for sphereCount / 4 pointers, rounded up. It receives pointers into the array,
// which must therefore stay in place while the list is used.
uint32_t nglGatherSpherePackets(const NGL_SPHERE_PACKET **out, const NGL_SPHERE_PACKET *packets,
                                uint32_t sphereCount, const float *centre, float radius)
{
    if (packets == nullptr)
        return 0;
    uint32_t stored = 0;
    const __m128 cx = _mm_set1_ps(centre[0]), cy = _mm_set1_ps(centre[1]), cz = _mm_set1_ps(centre[2]);
    for (uint32_t p = 0; p * 4 < sphereCount; ++p)
    {
        const NGL_SPHERE_PACKET &s = packets[p];
        const __m128 dx = _mm_sub_ps(Load(s.x), cx), dy = _mm_sub_ps(Load(s.y), cy), dz = _mm_sub_ps(Load(s.z), cz);
        const __m128 reach = _mm_add_ps(Load(s.r), _mm_set1_ps(radius));
        // Squared distances avoid a root. Touching is not overlapping: centres 5 apart with radii
        // 3 and 2 give 25 < 25, which fails.
        const __m128 near = _mm_cmplt_ps(Dot(dx, dy, dz, dx, dy, dz), _mm_mul_ps(reach, reach));
        // A single near sphere keeps the whole packet; the farther ones in it are sorted out again
        // by the sphere test of each cast.
        if ((_mm_movemask_ps(near) & LaneBits(sphereCount - p * 4)) != 0)
            out[stored++] = &s;
    }
    return stored;
}

namespace {

inline void Cross(float *out, const float *a, const float *b)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

inline float Dot3(const float *a, const float *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Accurate to about 12 bits; an argument of 0 gives infinity.
inline float ApproxReciprocal(float x)
{
    return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
}

inline float ApproxInvSqrt(float x)
{
    return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
}

// cA + floor((cB - cA) wb / 128) + floor((cC - cA) wc / 128) per byte.
uint32_t BlendColor(uint32_t a, uint32_t b, uint32_t c, int32_t wb, int32_t wc)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        const int32_t ca = int32_t((a >> shift) & 0xFF), cb = int32_t((b >> shift) & 0xFF),
                      cc = int32_t((c >> shift) & 0xFF);
        // The right shift rounds negative steps down, so two of them can undershoot: a = 1, b = c
        // = 0 and weights of 64 give 1 - 1 - 1 = -1. The clamp below catches this, and also
        // weights that sum to more than 128.
        const int32_t v = ca + (((cb - ca) * wb) >> 7) + (((cc - ca) * wc) >> 7);
        out |= uint32_t(std::clamp(v, 0, 255)) << shift;
    }
    return out;
}

uint32_t TexelAt(const NGL_IMAGE_INFO *t, int32_t x, int32_t y, bool wrapped)
{
    // Masking also wraps negative coordinates: with a mask of 255, -1 becomes 255. The clamp that
    // follows runs in both cases and keeps the read inside the image; it needs a width and height
    // of at least 1, which FullTexture checks.
    if (wrapped)
    {
        x &= int32_t(t->widthMask);
        y &= int32_t(t->heightMask);
    }
    x = std::clamp(x, 0, t->width - 1);
    y = std::clamp(y, 0, t->height - 1);
    uint32_t word;
    std::memcpy(&word, t->pixels + size_t(y) * size_t(t->bytesPerLine) + size_t(x) * 4, 4);
    return word;
}

// t + floor((u - t) f / 128) per byte, f of 7 bits.
uint32_t Lerp7(uint32_t t, uint32_t u, int32_t f)
{
    return BlendColor(t, u, t, f, 0);
}

uint32_t SampleTexture(const NGL_IMAGE_INFO *t, float u, float v, uint32_t flags)
{
    const bool wrapped = (flags & N3D_SURFACE_WRAPPED) != 0;
    uint32_t texel;
    if ((flags & N3D_SURFACE_FILTERED) != 0)
    {
        // Coordinates are in texels, taken to 1/256. u = 10.75 gives s = 2752, so x = 10 and fs =
        // 192 >> 1 = 96, or 96/128. The shift rounds down, so -0.25 gives x = -1 with the same
        // fraction.
        const int32_t s = int32_t(std::lrint(u * 256.0f)), r = int32_t(std::lrint(v * 256.0f));
        const int32_t x = s >> 8, y = r >> 8, fs = (s & 0xFF) >> 1, ft = (r & 0xFF) >> 1;
        // Blends along x in two neighbouring rows, then between the rows. A whole coordinate has
        // fraction 0 and returns its texel unchanged.
        const uint32_t top = Lerp7(TexelAt(t, x, y, wrapped), TexelAt(t, x + 1, y, wrapped), fs);
        const uint32_t bottom = Lerp7(TexelAt(t, x, y + 1, wrapped), TexelAt(t, x + 1, y + 1, wrapped), fs);
        texel = Lerp7(top, bottom, ft);
    }
    else
        texel = TexelAt(t, int32_t(std::lrint(u)), int32_t(std::lrint(v)), wrapped);
    // Has to come before the alpha test, or a texture without alpha would be judged by its unused
    // fourth byte.
    if (!nglHasAlpha(t))
        texel |= 0xFF000000u;
    // Runs on the filtered texel: from 128 up it becomes opaque, below that all four bytes become
    // 0.
    if ((flags & N3D_SURFACE_ALPHA_TEST) != 0)
        texel = (texel >> 24) >= 128 ? texel | 0xFF000000u : 0;
    return texel;
}

// The conditions under which TexelAt's four-byte reads stay within the rows; checked before
// SampleTexture is called.
bool FullTexture(const NGL_IMAGE_INFO *t)
{
    return t != nullptr && t->headerSize == NGL_IMAGE_FULL_HEADER_SIZE && t->pixels != nullptr &&
           t->bitsPerPixel == 32 && t->width > 0 && t->height > 0 && t->bytesPerLine >= t->width * 4;
}

} // namespace

// Works out weights, normals, colours and texture at a hit point from the mesh's original arrays.
// Returns 1 with a zeroed sample when the entry names no existing triangle. It returns 0 for a
// mesh without a surface too, so callers that need one must check sample->surface.
int32_t nglMakeHitSample(const NGL_DRAW_CONTEXT *context, NGL_HIT_SAMPLE *sample, const NGL_HIT_ENTRY *entry)
{
    const NGL_PREPARED_PRIMITIVE *object = entry->object;
    std::memset(sample, 0, sizeof *sample);
    if (object == nullptr || object->mesh.indexBlock == nullptr || entry->triangle < 0 ||
        uint32_t(entry->triangle) >= object->mesh.indexBlock[1])
        return 1;
    // The last + 1 steps over the triangle's leading word to its three vertex numbers.
    const uint32_t *corner = object->mesh.indexBlock + 2 + 4 * size_t(entry->triangle) + 1;
    const float *v = object->vertices;
    const float *A = v + 4 * size_t(corner[0]), *B = v + 4 * size_t(corner[1]), *C = v + 4 * size_t(corner[2]);
    float E1[3], E2[3], W[3], N[3], t1[3], t2[3];
    for (int k = 0; k < 3; ++k)
    {
        E1[k] = B[k] - A[k];
        E2[k] = C[k] - A[k];
        W[k] = entry->point[k] - A[k];
    }
    // For a point A + 0.25 E1 + 0.5 E2, t1 = E1 x W is 0.5 N and t2 = W x E2 is 0.25 N, so their
    // lengths relative to N are the weights of C and B.
    Cross(N, E1, E2);
    Cross(t1, E1, W);
    Cross(t2, W, E2);
    const float invN2 = ApproxReciprocal(Dot3(N, N));
    // Being lengths, the weights cannot be negative: a point slightly outside an edge gets a small
    // positive weight.
    const float wc = std::sqrt(Dot3(t1, t1) * invN2), wb = std::sqrt(Dot3(t2, t2) * invN2);
    sample->weightB = wb;
    sample->weightC = wc;

    float n[3];
    if (object->normals != nullptr)
    {
        const float *nA = object->normals + 4 * size_t(corner[0]), *nB = object->normals + 4 * size_t(corner[1]),
                    *nC = object->normals + 4 * size_t(corner[2]);
        // A's weight is implicit as 1 - wb - wc. The blended normal is generally shorter than 1
        // and is scaled below.
        for (int k = 0; k < 3; ++k)
            n[k] = nA[k] + (nB[k] - nA[k]) * wb + (nC[k] - nA[k]) * wc;
    }
    else
        std::memcpy(n, N, sizeof n);
    const float scale = ApproxInvSqrt(Dot3(n, n));
    // Turns the geometric normal to the side of the shading normal, whatever the winding.
    // faceNormal keeps the length of N, twice the triangle's area.
    const float flip = Dot3(N, n) < 0.0f ? -1.0f : 1.0f;
    for (int k = 0; k < 3; ++k)
    {
        sample->normal[k] = n[k] * scale;
        sample->faceNormal[k] = N[k] * flip;
    }

    if (object->colorPairs != nullptr)
    {
        const NGL_COLOR_PAIR &a = object->colorPairs[corner[0]], &b = object->colorPairs[corner[1]],
                             &c = object->colorPairs[corner[2]];
        // BlendColor takes its weights in 128ths.
        const int32_t ib = int32_t(std::lrint(wb * 128.0f)), ic = int32_t(std::lrint(wc * 128.0f));
        sample->colors.color1 = BlendColor(a.color1, b.color1, c.color1, ib, ic);
        sample->colors.color2 = BlendColor(a.color2, b.color2, c.color2, ib, ic);
    }
    if (object->mesh.texCoords != nullptr)
    {
        const float *uv = object->mesh.texCoords;
        const float *ua = uv + 2 * size_t(corner[0]), *ub = uv + 2 * size_t(corner[1]), *uc = uv + 2 * size_t(corner[2]);
        sample->texU = ua[0] + (ub[0] - ua[0]) * wb + (uc[0] - ua[0]) * wc;
        sample->texV = ua[1] + (ub[1] - ua[1]) * wb + (uc[1] - ua[1]) * wc;
    }
    const N3D_SURFACE_ATTRIBUTE *surface = object->surface;
    sample->surface = surface;
    // Flags, transparencies and texel stay 0 from the memset.
    if (surface == nullptr)
        return 0;
    sample->flags = nglEffectiveSurfaceFlags(context, surface->flags);
    sample->lightTransparency = surface->lightTransparency;
    sample->angleTransparency = surface->angleTransparency;
    // A texture that fails the check leaves texel at 0 although the textured flag stays set.
    if ((sample->flags & N3D_SURFACE_TEXTURED) != 0 && FullTexture(surface->texture))
        sample->texel = SampleTexture(surface->texture, sample->texU, sample->texV, sample->flags);
    return 0;
}

// Returns |z| / 2^shift by lowering the float's exponent field: z = -8 with shift 10 gives
// 0.0078125. The result is 0 where the exponent would run out, and for infinity and NaN.
float nglRayOffset(float z, int shift)
{
    const uint32_t bits = __builtin_bit_cast(uint32_t, z) & 0x7FFFFFFFu;
    if ((bits >> 23) <= uint32_t(shift) || (bits >> 23) == 0xFF)
        return 0.0f;
    return __builtin_bit_cast(float, bits - (uint32_t(shift) << 23));
}

namespace {

// The result for full light: 16384 stands for a factor of 1, and the fourth lane gets no light.
void Unshadowed(int32_t intensity, int32_t lit[4], int32_t factor[4])
{
    for (int lane = 0; lane < 4; ++lane)
    {
        lit[lane] = lane < 3 ? intensity : 0;
        factor[lane] = 16384;
    }
}

} // namespace

// Works out how much of a light's intensity reaches a point, as light values and factors out of
// 16384. It sets the record's limits and capacity itself, but the self and excluded objects are
// used as the caller left them. Without casters, a record or remaining depth the light counts as
// unblocked.
void nglShadowStep(const NGL_DRAW_CONTEXT *context, NGL_HIT_RECORD *hits, const float *position, const float *normal,
                   const float *toLight, float rayLength, int32_t intensity, uint32_t depth, int32_t lit[4],
                   int32_t factor[4])
{
    const auto *casters = reinterpret_cast<const NGL_SPHERE_PACKET *const *>(context->casterPackets);
    if (context->casterPacketCount == 0 || casters == nullptr || depth == 0 || hits == nullptr)
    {
        Unshadowed(intensity, lit, factor);
        return;
    }
    // The start is moved off the surface by about a thousandth of |z|, to the side of the normal
    // that faces the light, so that the surface does not shadow itself.
    const float epsilon = nglRayOffset(position[2], 10);
    const float side = Dot3(normal, toLight) < 0.0f ? -epsilon : epsilon;
    const float origin[4] = {position[0] + normal[0] * side, position[1] + normal[1] * side,
                             position[2] + normal[2] * side, 0};
    const float direction[4] = {toLight[0], toLight[1], toLight[2], 0};
    hits->tMin = epsilon;
    hits->tMax = rayLength;
    const NGL_RAY_CAST_PARAMETERS &rays = context->rayParameters;
    // Without this flag the nearest caster alone decides and its material is ignored.
    if ((rays.rayFlags & 0x02) == 0)
    {
        hits->hitCapacity = 1;
        nglCastRayPacketList(casters, context->casterPacketCount, hits, direction, origin);
        if (hits->hitCount == 0)
        {
            Unshadowed(intensity, lit, factor);
            return;
        }
        // The shadow fades with the caster's distance: at q = 0.25 an intensity of 200 becomes 50
        // and the factor 4096, and a caster at distance 0 blocks everything.
        const float q = std::max(hits->Entries()[0].t, 0.0f) * rays.invShadowRayLength;
        for (int lane = 0; lane < 4; ++lane)
        {
            lit[lane] = lane < 3 ? int32_t(std::lrint(float(intensity) * q)) : 0;
            factor[lane] = lane < 3 ? int32_t(std::lrint(16384.0f * q)) : 0;
        }
        return;
    }
    // The sum is taken in 64 bits so that it cannot wrap before it is limited to the record's
    // maximum.
    hits->hitCapacity = int32_t(std::min<uint64_t>(uint64_t(depth) + rays.extraHits, kNglMaxHitEntries));
    nglCastRayPacketList(casters, context->casterPacketCount, hits, direction, origin);
    float F[4] = {16384, 16384, 16384, 16384};
    const float L = rays.shadowRayLength;
    for (int32_t h = 0; h < hits->hitCount; ++h)
    {
        const NGL_HIT_ENTRY &entry = hits->Entries()[h];
        NGL_HIT_SAMPLE sample;
        // A hit without a valid sample or surface casts no shadow.
        if (nglMakeHitSample(context, &sample, &entry) != 0 || sample.surface == nullptr)
            continue;
        const bool textured = (sample.flags & N3D_SURFACE_TEXTURED) != 0;
        // m is the share of light that passes, out of 256. A textured surface lets through 255
        // minus the texel's alpha, an opaque texel thus nothing; others pass light by the bytes of
        // color1, which tints the shadow.
        int32_t m[4];
        for (int lane = 0; lane < 4; ++lane)
            m[lane] = textured ? (lane < 3 ? 255 - int32_t(sample.texel >> 24) : 0)
                               : int32_t((sample.colors.color1 >> (8 * lane)) & 0xFF);
        int64_t b = sample.lightTransparency;
        if (!(textured && (sample.flags & 0x02) != 0))
        {
            // dn is the cosine between ray and normal, so this part is largest where the light
            // meets the surface head-on and vanishes at grazing angles.
            const float dn = Dot3(direction, sample.normal);
            b += std::lrint(dn * dn * float(sample.angleTransparency));
        }
        if (b > 0)
        {
            // Moves m towards 256: b = 128 turns 0 into 256 + (-256 * 128 >> 8) = 128, and b of
            // 256 or more lets everything through.
            const int32_t keep = int32_t(std::max<int64_t>(256 - b, 0));
            for (int lane = 0; lane < 3; ++lane)
                m[lane] = 256 + (((m[lane] - 256) * keep) >> 8);
            m[3] = 256;
        }
        // The share is also eased towards 1 with distance, from m / 256 at t = 0 to 1 at t = L.
        // For m = 128 and t = L / 4 it is 0.25 + 0.5 * 0.75 = 0.625, taking 16384 to 10240.
        // Successive casters multiply.
        const float t = std::max(entry.t, 0.0f);
        for (int lane = 0; lane < 4; ++lane)
            F[lane] = lane < 3 ? std::nearbyint(F[lane] * (t + float(m[lane]) * (L - t) / 256.0f) / L) : 0.0f;
    }
    for (int lane = 0; lane < 4; ++lane)
    {
        // The limit of 16383 keeps factor * 4 within 16 bits. A factor of 8192 at intensity 200
        // gives 8192 * 4 * 200 >> 16 = 100.
        factor[lane] = int32_t(std::min(F[lane], 16383.0f));
        lit[lane] = int32_t((int64_t(factor[lane]) * 4 * intensity) >> 16);
    }
}

// Follows a ray to the first surface that can be seen from its side and fills sample and entry for
// it. False means nothing was found, the hit had no surface, or the attempts ran out; both outputs
// may have been written by then. tMin and the self fields come from the caller, and the self
// fields are changed when a back face is passed.
bool nglFindSurfaceHit(const NGL_DRAW_CONTEXT *context, NGL_HIT_RECORD *hits, const float *direction,
                       const float *origin, uint32_t attempts, NGL_HIT_SAMPLE *sample, NGL_HIT_ENTRY *entry)
{
    const auto *reflectors = reinterpret_cast<const NGL_SPHERE_PACKET *const *>(context->reflectorPackets);
    const auto *environment = static_cast<const NGL_SPHERE_PACKET *>(context->environment);
    float from[4] = {origin[0], origin[1], origin[2], 0};
    hits->hitCapacity = 1;
    hits->excludedObject = nullptr;
    for (uint32_t attempt = 0; attempt < attempts; ++attempt)
    {
        // Set again on each pass, since the environment search raises it; the length thus counts
        // from the latest starting point.
        hits->tMax = context->rayParameters.reflectRayLength;
        nglCastRayPacketList(reflectors, context->reflectorPacketCount, hits, direction, from);
        if (hits->hitCount == 0)
        {
            // The environment is searched when no reflector was hit, so a reflector in range wins
            // even over a nearer environment object. The limit, 2^127, is close to the largest
            // float.
            hits->tMax = __builtin_bit_cast(float, 0x7F000000u);
            nglCastRayPackets(environment, context->environmentCount, hits, direction, from);
        }
        if (hits->hitCount == 0)
            return false;
        *entry = hits->Entries()[0];
        if (nglMakeHitSample(context, sample, entry) != 0 || sample->surface == nullptr)
            return false;
        // Two-sided surfaces are accepted from either side, one-sided ones only when the normal
        // does not point along the ray.
        if ((sample->flags & N3D_SURFACE_ONE_SIDED) == 0 || Dot3(sample->normal, direction) <= 0.0f)
            return true;
        // Seen from behind: go on from the hit point in the same direction, with this triangle
        // marked as self so that the next cast does not find it again.
        std::memcpy(from, entry->point, 12);
        hits->selfObject = entry->object;
        hits->selfIndex = entry->triangle;
    }
    return false;
}
