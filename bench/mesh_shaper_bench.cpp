// The mesh shaper's capped tubes rebuilt every frame: 256 tubes of 64
// points, 16 ring divisions and caps of 4, written by BuildCappedTube into
// a real K3DVertexBuffer cleared each frame, against a plain loop written
// here that computes the same rings with one sine and cosine per vertex and
// writes them into the same reserved primitives (its vertices are checked
// within 1e-4 of the shaper's first).  Also AddCappedTube through the work
// arrays into a target that takes the list and does nothing.  Best of 5
// rounds; the ratios are the plain loop's time over the shaper's (at least
// 0.8 is the aim) and the same for the adder.
#include "bench/bench_timing.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

// Both timed loops for a target build kTubes tubes in each of kFrames frames, so one round covers
// 8 × 256 = 2048 tubes and the shared factor cancels in the ratios.
constexpr int kRounds = 5, kTubes = 256, kPoints = 64, kFrames = 8;
const double kPi = 3.14159265358979323846;

using Shaper = K3DMeshShaper;

struct V3
{
    double x, y, z;
};
V3 Sub(V3 a, V3 b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 Add(V3 a, V3 b)
{
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 Mul(V3 a, double s)
{
    return {a.x * s, a.y * s, a.z * s};
}
double Dot(V3 a, V3 b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
V3 Cross(V3 a, V3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A zero vector comes back unchanged instead of being divided by zero, so callers get a direction
// of length zero, not NaN.
V3 Unit(V3 a)
{
    const double l = std::sqrt(Dot(a, a));
    return l > 0 ? Mul(a, 1 / l) : a;
}
// v turned by the angle about the unit axis (Rodrigues).
V3 Turn(V3 v, V3 axis, double angle)
{
    const double c = std::cos(angle), s = std::sin(angle);
    // The axis must have unit length. The first two terms turn the part of v across the axis, and
    // the last restores the part along it. For example, (1,0,0) turned a quarter about (0,0,1) has
    // c = 0 and s = 1 and gives (0,1,0).
    return Add(Add(Mul(v, c), Mul(Cross(axis, v), s)), Mul(axis, Dot(axis, v) * (1 - c)));
}
V3 P(const K3DFloatVector4 &p)
{
    return {p.x, p.y, p.z};
}

// The plain loop's tube: the same ring frames, each vertex from its own
// sine and cosine.
void PlainTube(const Shaper::PrimitiveBuffer &b, const Shaper::CappedTubeParam &param, const K3DFloatVector &vRef,
               const std::vector<K3DFloatVector4> &points)
{
    // The arrays in b must hold (N + 2K) × D vertices, here (64 + 8) × 16 = 1152. points needs at
    // least two entries, since the first direction is read from points[1].
    const uint32_t D = param.nRingDivisions, K = param.nCapDivisions, N = (uint32_t)points.size();
    uint32_t index = 0;
    float v = param.rVOffset;
    // Writes one ring of D vertices around q and moves index on, so the order of the calls is the
    // order of the rings in the buffer. The part of r0 along the axis stays fixed while the rest
    // turns. The axis must be a unit vector.
    auto Ring = [&](const K3DFloatVector4 &q, V3 r0, double rho, V3 axis) {
        const V3 along = Mul(axis, Dot(r0, axis)), across = Sub(r0, along), side = Cross(axis, r0);
        for (uint32_t j = 0; j < D; ++j, ++index)
        {
            // With D = 16, j = 4 gives a quarter turn, where r is along + side. j stops at D - 1,
            // so no vertex is repeated at the seam.
            const double theta = j * 2 * kPi / D, c = std::cos(theta), s = std::sin(theta);
            const V3 r = Add(along, Add(Mul(across, c), Mul(side, s)));
            K3DFloatVector4 &p = b.pvVertex[index];
            p.x = (float)(q.x + rho * r.x), p.y = (float)(q.y + rho * r.y), p.z = (float)(q.z + rho * r.z), p.w = q.w;
            K3DFloatVector4 &n = b.pvNormal[index];
            // The normal is the radius direction before scaling by rho, so it keeps the length of
            // r0.
            n.x = (float)r.x, n.y = (float)r.y, n.z = (float)r.z, n.w = 0;
            b.pvUVMap[index] = K2DFloatVector(param.rUOffset + (float)j * param.rUScale / (float)D, v);
            b.pColor[index] = Color3D(param.nColorMultiply, param.nColorAdd);
        }
    };
    // vRef must not be parallel to the first segment, or the cross product below is zero and the
    // cap has no axis to turn about.
    V3 d = Unit(Sub(P(points[1]), P(points[0]))), n = Unit({vRef.x, vRef.y, vRef.z});
    const V3 c0 = Unit(Cross(d, n));
    // The cap runs from its pole towards the tube. With K = 4 the angles are 90, 67.5, 45 and 22.5
    // degrees, and the first body ring supplies 0. At 90 degrees a normal square to d points along
    // -d, so that ring's vertices all meet in one point.
    for (uint32_t r = 0; r < K; ++r, v += param.rCapVLength / (float)K)
        Ring(points[0], Turn(n, c0, (1.0 - (double)r / K) * kPi / 2), param.rRadius, d);
    for (uint32_t i = 0; i < N; ++i)
    {
        // The last point has no next segment, so s and n2 keep the incoming values and its ring
        // stands square to the last segment.
        V3 s = d, n2 = n;
        if (i + 1 < N)
        {
            s = Unit(Sub(P(points[i + 1]), P(points[i])));
            const V3 g = Cross(d, s);
            const double lg = std::sqrt(Dot(g, g));
            // The normal gets the same turn that takes d to s, which carries it round the bend
            // without added twist. On a straight run the cross product is nearly zero and gives no
            // usable axis, so the normal is kept.
            if (lg > 1e-8)
                n2 = Unit(Turn(n, Mul(g, 1 / lg), std::atan2(lg, Dot(d, s))));
        }
        // The ring at a bend uses the halfway frame. Turning from (1,0,0) to (0,1,0), its axis is
        // (1,1,0) scaled to unit length.
        Ring(points[i], Unit(Mul(Add(n, n2), 0.5)), param.rRadius, Unit(Mul(Add(d, s), 0.5)));
        // v advances by segment length after the ring is written, so each body ring carries the
        // length travelled up to its own point.
        if (i + 1 < N)
            v += param.rVScale *
                 (float)std::sqrt(Dot(Sub(P(points[i + 1]), P(points[i])), Sub(P(points[i + 1]), P(points[i]))));
        d = s, n = n2;
    }
    const V3 c1 = Unit(Cross(d, n));
    // The angles are negative here, so the rings close towards +d, ending at the pole after 90
    // degrees.
    for (uint32_t r = 1; r <= K; ++r, v += param.rCapVLength / (float)K)
        Ring(points[N - 1], Turn(n, c1, -((double)r / K) * kPi / 2), param.rRadius, d);
}

// A target that takes every list and keeps nothing.
class NullTarget : public K3DVertexBuffer
{
public:
    NullTarget() : K3DVertexBuffer(nullptr, false) {}
    // Returning 0 without reading the arrays keeps the cost of storing a list out of the adder's
    // time.
    int32_t AddIndexedTriangleList(K3DMaterial *, uint32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                   const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                   const uint32_t *) override
    {
        return 0;
    }
};

} // namespace

int main()
{
    k3dInstallRenderHooks();
    Shaper::CappedTubeParam param;
    param.nFlags = Shaper::CappedTubeParam::capFirst | Shaper::CappedTubeParam::capLast;
    param.rRadius = 0.05f;
    param.nRingDivisions = 16;
    param.nCapDivisions = 4;
    std::vector<std::vector<K3DFloatVector4>> tubes(kTubes);
    std::vector<K3DFloatVector> references(kTubes);
    for (int t = 0; t < kTubes; ++t)
    {
        for (int i = 0; i < kPoints; ++i)
            tubes[t].push_back(K3DFloatVector4(0.1 * i, std::sin(0.2 * i + t), std::cos(0.13 * i * (1 + t % 5)), 0));
        // The axes are found once, before timing, and both the shaper and the plain loop start
        // from the same one.
        Shaper::GetPathReferenceAxis(kPoints, references[t], tubes[t].data());
    }
    Shaper::GridInfo info;
    Shaper::GridShape shape;
    // One info and shape serve every tube, because they all share param and the point count.
    Shaper::GetCappedTubeInfo(info, shape, param, kPoints, false);

    // The plain loop computes what the shaper computes.
    std::vector<K3DFloatVector4> p1(info.nVertices), n1(info.nVertices), p2(info.nVertices), n2(info.nVertices);
    std::vector<K2DFloatVector> u1(info.nVertices), u2(info.nVertices);
    std::vector<Color3D> c1(info.nVertices), c2(info.nVertices);
    const Shaper::PrimitiveBuffer a{p1.data(), n1.data(), u1.data(), c1.data(), nullptr};
    const Shaper::PrimitiveBuffer b{p2.data(), n2.data(), u2.data(), c2.data(), nullptr};
    double worst = 0;
    for (int t = 0; t < kTubes; ++t)
    {
        Shaper::MakeCappedTubeVertices(a, param, references[t], kPoints, tubes[t].data(), nullptr, nullptr, false);
        PlainTube(b, param, references[t], tubes[t]);
        for (uint32_t i = 0; i < info.nVertices; ++i)
        {
            // Only positions and normals are compared; texture coordinates and colours are not.
            const double e[6] = {p1[i].x - p2[i].x, p1[i].y - p2[i].y, p1[i].z - p2[i].z,
                                 n1[i].x - n2[i].x, n1[i].y - n2[i].y, n1[i].z - n2[i].z};
            for (double x : e)
                worst = std::fmax(worst, std::fabs(x));
        }
    }
    // A mismatch ends the run before anything is timed, since a ratio between different shapes
    // would mean nothing.
    if (!(worst <= 1e-4))
    {
        std::printf("the plain loop differs from the shaper by %g\n", worst);
        return 1;
    }

    K3DVertexBuffer target;
    const double shaper = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            target.ClearBuffer();
            for (int t = 0; t < kTubes; ++t)
                Shaper::BuildCappedTube(&target, param, references[t], kPoints, tubes[t].data(), nullptr, nullptr);
        }
    });
    const double plain = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            target.ClearBuffer();
            for (int t = 0; t < kTubes; ++t)
            {
                Shaper::PrimitiveBuffer reserved{nullptr, nullptr, nullptr, nullptr, nullptr};
                if (target.AllocatePrimitiveBuffer(reserved, 4, 3 * info.nTriangles, info.nVertices) != 0)
                    continue;
                // PlainTube writes vertices only. The indices come from the shaper's own helper,
                // and the primitive is added once both are in place, with the counts it was
                // reserved with.
                PlainTube(reserved, param, references[t], tubes[t]);
                Shaper::MakeGridIndices(shape.nFlags, shape.nColumns, info, reserved.pIndexedList);
                target.AddPrimitiveBuffer(nullptr, 0, 4, reserved, 3 * info.nTriangles, info.nVertices);
            }
        }
    });
    // One adder serves all rounds, so its work arrays are not set up afresh for each tube.
    Shaper adder;
    NullTarget sink;
    const double added = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
            for (int t = 0; t < kTubes; ++t)
                adder.AddCappedTube(&sink, nullptr, param, references[t], kPoints, tubes[t].data(), nullptr, nullptr,
                                    false);
    });
    // The plain time is on top, so a larger figure is better for the shaper: 2 ms over 1.6 ms
    // prints 1.250.
    std::printf("mesh-shaper-tube/plain-loop: %.3f\n", plain / shaper);
    std::printf("mesh-shaper-tube/adder: %.3f\n", plain / added);
    return 0;
}
