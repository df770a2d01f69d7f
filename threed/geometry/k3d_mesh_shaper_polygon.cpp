// Polygon triangulation of K3DMeshShaper: ear clipping over a linked ring.
//
// All arithmetic is on the points' floats in single precision, left to
// right as written; square roots are taken in double and rounded once, so
// the result is the same on every processor path.
#include "threed/geometry/k3d_mesh_shaper.h"

#include "threed/math/k3d_vertex_kernels.h"

#include <cmath>

namespace KovaraGL {

namespace {

const uint32_t s_removed = 0xFFFFFFFFu;

struct Vec
{
    float x, y, z;
};

Vec Point(const K3DFloatVector4 *pv, uint32_t i)
{
    return Vec{pv[i].x, pv[i].y, pv[i].z};
}

Vec Sub(const Vec &a, const Vec &b)
{
    return Vec{a.x - b.x, a.y - b.y, a.z - b.z};
}

Vec Cross(const Vec &a, const Vec &b)
{
    return Vec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Dot(const Vec &a, const Vec &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

float Length(const Vec &v)
{
    return (float)std::sqrt((double)Dot(v, v));
}

// v / |v|; a zero length leaves v as it is.
Vec Unit(const Vec &v)
{
    const float l = Length(v);
    if (l == 0.0f)
        return v;
    return Vec{v.x / l, v.y / l, v.z / l};
}

uint32_t Prev(const KSystem::KArray<uint32_t> &links, uint32_t i)
{
    return links[2 * i];
}

uint32_t Next(const KSystem::KArray<uint32_t> &links, uint32_t i)
{
    return links[2 * i + 1];
}

// The normalised corner normal (p_prev − p_i) × (p_next − p_i).
Vec CornerNormal(const KSystem::KArray<uint32_t> &links, uint32_t i, const K3DFloatVector4 *pv)
{
    const Vec p = Point(pv, i);
    return Unit(Cross(Sub(Point(pv, Prev(links, i)), p), Sub(Point(pv, Next(links, i)), p)));
}

K3DFloatVector4 ToVector4(const Vec &v)
{
    K3DFloatVector4 out;
    out.x = v.x, out.y = v.y, out.z = v.z;
    return out;
}

Vec FromVector4(const K3DFloatVector4 &v)
{
    return Vec{v.x, v.y, v.z};
}

// Takes i out of the ring: its neighbours are linked to each other.
void Unlink(KSystem::KArray<uint32_t> &links, uint32_t i)
{
    const uint32_t p = Prev(links, i), q = Next(links, i);
    links[2 * p + 1] = q;
    links[2 * q] = p;
    links[2 * i] = s_removed;
}

void AddTriangle(KSystem::KArray<uint32_t> &triangles, uint32_t a, uint32_t b, uint32_t c)
{
    // Room for every triangle was reserved before clipping began.
    triangles.Add(a);
    triangles.Add(b);
    triangles.Add(c);
}

} // namespace

bool K3DMeshShaper::IsConvexCorner(const KSystem::KArray<uint32_t> &links, uint32_t i, const K3DFloatVector4 &vNormal,
                                   const K3DFloatVector4 *pvPoints)
{
    return Dot(CornerNormal(links, i, pvPoints), FromVector4(vNormal)) >= 0.0f;
}

uint32_t K3DMeshShaper::IsEarClear(uint32_t c, const KSystem::KArray<uint32_t> &links, const K3DFloatVector4 &vNormal,
                                   const K3DFloatVector4 *pvPoints, float epsilon)
{
    const uint32_t b = Prev(links, c), d = Next(links, c);
    const Vec pb = Point(pvPoints, b), pc = Point(pvPoints, c), pd = Point(pvPoints, d);
    const Vec m = FromVector4(vNormal);
    struct Edge
    {
        Vec s, u;
        float l;
    };
    const Edge edges[3] = {
        {pc, Unit(Sub(pb, pc)), Length(Sub(pb, pc))},
        {pb, Unit(Sub(pd, pb)), Length(Sub(pd, pb))},
        {pd, Unit(Sub(pc, pd)), Length(Sub(pc, pd))},
    };
    const float epsilon2 = epsilon * epsilon;
    for (uint32_t e = Next(links, d); e != b; e = Next(links, e))
    {
        const Vec pe = Point(pvPoints, e);
        const Vec toB = Sub(pb, pe), toC = Sub(pc, pe), toD = Sub(pd, pe);
        // Inside the triangle as it turns: the corner normal points against
        // the turning of (b, c, d).
        if (Dot(Cross(toB, toD), m) > 0.0f && Dot(Cross(toD, toC), m) > 0.0f && Dot(Cross(toC, toB), m) > 0.0f)
            return 1;
        for (const Edge &edge : edges)
        {
            const Vec w = Sub(pe, edge.s);
            const float t = Dot(w, edge.u);
            if (epsilon < t && t < edge.l - epsilon && Dot(w, w) - t * t < epsilon2)
                return 1;
        }
    }
    return 0;
}

uint32_t K3DMeshShaper::FindEar(uint32_t f, uint32_t s, uint32_t a, const KSystem::KArray<uint32_t> &links,
                                const K3DFloatVector4 &vNormal, const K3DFloatVector4 *pvPoints, float epsilon)
{
    for (uint32_t c = Next(links, a); c != s; c = Next(links, c))
    {
        if (IsConvexCorner(links, c, vNormal, pvPoints) &&
            IsEarClear(c, links, ToVector4(CornerNormal(links, c, pvPoints)), pvPoints, epsilon) == 0)
            return c;
    }
    return f;
}

uint32_t K3DMeshShaper::TriangulatePolygon(KSystem::KArray<uint32_t> &triangles, KSystem::KArray<uint32_t> &links,
                                           const K3DFloatVector4 *pvPoints, uint32_t n)
{
    if (n < 3 || pvPoints == nullptr || n > 0x7FFFFFFFu)
        return 0;
    // At most n − 2 triangles: the room is taken first, so that a call that
    // cannot have it appends nothing.
    const uint64_t nMostIndices = (uint64_t)triangles.GetLength() + 3 * ((uint64_t)n - 2);
    if (nMostIndices > 0xFFFFFFFFu || triangles.Reserve((uint32_t)nMostIndices) != 0 ||
        links.EnsureLength(2 * n) == nullptr)
        return 0;

    for (uint32_t i = 0; i < n; ++i)
    {
        links[2 * i] = i == 0 ? n - 1 : i - 1;
        links[2 * i + 1] = i == n - 1 ? 0 : i + 1;
    }
    // The polygon's sense: its area vector (the fan from point 0), turned to
    // point the way the normals of its convex corners do.  Summed corner
    // normals would point the wrong way on rings with more reflex corners
    // than convex ones.
    Vec normal{0.0f, 0.0f, 0.0f};
    const Vec p0 = Point(pvPoints, 0);
    for (uint32_t i = 0; i < n; ++i)
    {
        const Vec m = Cross(Sub(Point(pvPoints, i == n - 1 ? 0 : i + 1), p0), Sub(Point(pvPoints, i), p0));
        normal = Vec{normal.x + m.x, normal.y + m.y, normal.z + m.z};
    }
    const K3DFloatVector4 vNormal = ToVector4(normal);
    K3DFloatVector4 vMax, vMin;
    k3dGetBoundingBox(vMax, vMin, pvPoints, n);
    const float epsilon = 0.001f * Length(Sub(FromVector4(vMax), FromVector4(vMin)));

    uint32_t r = n;
    for (uint32_t i = 0; i < n; ++i)
    {
        if (Length(Sub(Point(pvPoints, i), Point(pvPoints, Prev(links, i)))) < epsilon)
        {
            Unlink(links, i);
            --r;
        }
    }
    if (r < 3)
        return 0;

    while (r > 2)
    {
        // The remaining point farthest from their centroid is convex on
        // every simple polygon, so the search starts there.
        Vec sum{0.0f, 0.0f, 0.0f};
        for (uint32_t i = 0; i < n; ++i)
            if (Prev(links, i) != s_removed)
                sum = Vec{sum.x + pvPoints[i].x, sum.y + pvPoints[i].y, sum.z + pvPoints[i].z};
        const float fr = (float)r;
        const Vec centroid{sum.x / fr, sum.y / fr, sum.z / fr};
        uint32_t o = 0;
        float farthest = -1.0f;
        for (uint32_t i = 0; i < n; ++i)
        {
            if (Prev(links, i) == s_removed)
                continue;
            const Vec w = Sub(Point(pvPoints, i), centroid);
            const float d2 = Dot(w, w);
            if (d2 > farthest)
                farthest = d2, o = i;
        }

        const uint32_t oNext = Next(links, o), oPrev = Prev(links, o);
        uint32_t ear = o;
        if (IsConvexCorner(links, o, vNormal, pvPoints))
        {
            const K3DFloatVector4 vCorner = ToVector4(CornerNormal(links, o, pvPoints));
            if (IsEarClear(o, links, vCorner, pvPoints, epsilon) == 0)
                ear = o;
            else if (IsConvexCorner(links, oNext, vNormal, pvPoints) &&
                     IsEarClear(oNext, links, vCorner, pvPoints, epsilon) == 0)
                ear = oNext;
            else if (IsConvexCorner(links, oPrev, vNormal, pvPoints) &&
                     IsEarClear(oPrev, links, vCorner, pvPoints, epsilon) == 0)
                ear = oPrev;
            else
                ear = FindEar(o, oPrev, oNext, links, vNormal, pvPoints, epsilon);
        }
        else
            ear = FindEar(o, oPrev, oNext, links, vNormal, pvPoints, epsilon);

        const uint32_t p = Prev(links, ear), q = Next(links, ear);
        AddTriangle(triangles, ear, q, p);
        Unlink(links, ear);
        if (--r <= 2)
            break;

        // Clipping an ear often makes its neighbours ears: they are tried
        // before the next search.
        uint32_t c = q, other = p;
        while (c != s_removed)
        {
            if (Prev(links, c) == s_removed)
                break;
            // A reflex corner's triangle lies outside the polygon: only
            // convex corners are clipped here.
            if (!IsConvexCorner(links, c, vNormal, pvPoints) ||
                IsEarClear(c, links, ToVector4(CornerNormal(links, c, pvPoints)), pvPoints, epsilon) != 0)
            {
                c = other;
                other = s_removed;
                continue;
            }
            const uint32_t cPrev = Prev(links, c), cNext = Next(links, c);
            AddTriangle(triangles, c, cNext, cPrev);
            Unlink(links, c);
            if (--r <= 2)
                return triangles.GetLength();
            c = other;
            other = cNext;
        }
    }
    return triangles.GetLength();
}

} // namespace KovaraGL
