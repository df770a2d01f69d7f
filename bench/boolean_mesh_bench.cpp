// The boolean engine's intersection search against brute force: two
// subdivided icosahedra of 1,280 triangles each, overlapping by half their
// radius.  The plain reference tests every pair of triangles (each edge of
// one against the other triangle, both ways); the engine cuts the two work
// sets' edges against each other's collision world (IntersectMeshes, the
// work sets built before the clock starts).  Best of 5 rounds; the figure
// is the brute force's time over the engine's (for information).
#include "bench/bench_timing.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_editor.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

using namespace KovaraGL;

namespace {

// Measures how much time the boolean engine's intersection search saves over testing every
// triangle pair. Two spheres are built as plain point and index lists, which the brute force reads
// directly and which are copied into mesh editors for the engine. The engine's work sets are
// rebuilt for each round outside the timed span, so only the intersection itself is compared. The
// two crossing results are not checked against each other; only times are reported.
typedef std::array<float, 3> V3;

// Triangles hold indices into points, so neighbouring faces share their corners.
struct Sphere
{
    std::vector<V3> points;
    std::vector<std::array<uint32_t, 3>> triangles;
};

// Scales a vector to length 1; the input must not be zero, as its length is the divisor.
V3 Unit(const V3 &v)
{
    const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return V3{v[0] / l, v[1] / l, v[2] / l};
}

// An icosahedron subdivided n times onto the unit sphere, moved by dx.
Sphere Icosphere(int n, float dx)
{
    const float t = (1.0f + std::sqrt(5.0f)) / 2;
    Sphere s;
    for (const V3 &v : {V3{-1, t, 0}, V3{1, t, 0}, V3{-1, -t, 0}, V3{1, -t, 0}, V3{0, -1, t}, V3{0, 1, t},
                        V3{0, -1, -t}, V3{0, 1, -t}, V3{t, 0, -1}, V3{t, 0, 1}, V3{-t, 0, -1}, V3{-t, 0, 1}})
        s.points.push_back(Unit(v));
    s.triangles = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                   {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                   {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    // Each level splits a triangle into four: 20, 80, 320, then 1,280 after three levels.
    for (int level = 0; level < n; ++level)
    {
        // Two triangles share each edge but visit it in opposite directions. Ordering the key's
        // indices makes (5, 2) and (2, 5) find the same midpoint, so the mesh stays closed without
        // duplicate points.
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> middles;
        auto middle = [&](uint32_t a, uint32_t b) {
            const auto key = std::make_pair(std::min(a, b), std::max(a, b));
            auto it = middles.find(key);
            if (it != middles.end())
                return it->second;
            const V3 &p = s.points[a], &q = s.points[b];
            s.points.push_back(Unit(V3{p[0] + q[0], p[1] + q[1], p[2] + q[2]}));
            return middles[key] = (uint32_t)s.points.size() - 1;
        };
        std::vector<std::array<uint32_t, 3>> next;
        for (const auto &f : s.triangles)
        {
            const uint32_t a = middle(f[0], f[1]), b = middle(f[1], f[2]), c = middle(f[2], f[0]);
            // The three corner triangles and the central one keep the winding of the triangle they
            // replace.
            next.push_back({f[0], a, c});
            next.push_back({f[1], b, a});
            next.push_back({f[2], c, b});
            next.push_back({a, b, c});
        }
        s.triangles = next;
    }
    // The shift must come after subdivision, because Unit projects midpoints onto a sphere around
    // the origin.
    for (V3 &p : s.points)
        p[0] += dx;
    return s;
}

// Points are appended in their original order, so the sphere's triangle indices can be used
// unchanged in the new patch.
void AddToModel(K3DMeshEditor &model, const Sphere &s)
{
    K3DMeshEditor::Patch *p = model.CreatePatch();
    for (const V3 &v : s.points)
    {
        const K3DFloatVector f(v[0], v[1], v[2]);
        p->InsertExtraPoints(p->GetExtraPointCount(), &f, 1);
    }
    for (uint32_t k = 0; k < s.triangles.size(); ++k)
        p->InsertExtraTriangle(k, 1, s.triangles[k].data());
    model.AddPatch(p);
}

// Whether the segment a-b crosses the triangle (p, q, r).
bool SegmentCrosses(const V3 &a, const V3 &b, const V3 &p, const V3 &q, const V3 &r)
{
    auto sub = [](const V3 &x, const V3 &y) { return V3{x[0] - y[0], x[1] - y[1], x[2] - y[2]}; };
    auto cross = [](const V3 &x, const V3 &y) {
        return V3{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    };
    auto dot = [](const V3 &x, const V3 &y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    const V3 d = sub(b, a), e1 = sub(q, p), e2 = sub(r, p);
    const V3 h = cross(d, e2);
    const float det = dot(e1, h);
    // A determinant near zero means the segment is parallel to the triangle's plane; such pairs,
    // coplanar ones included, count as no crossing and the divisions below are avoided.
    if (std::fabs(det) < 1e-12f)
        return false;
    const V3 s = sub(a, p);
    // u and v locate the hit within the triangle and t along the segment. For the triangle
    // (0,0,0), (1,0,0), (0,1,0) and a segment from (0.25, 0.25, 1) to (0.25, 0.25, -1), det is 2,
    // u and v are 0.25 and t is 0.5, so they cross.
    const float u = dot(s, h) / det;
    if (u < 0 || u > 1)
        return false;
    const V3 qv = cross(s, e1);
    const float v = dot(d, qv) / det;
    if (v < 0 || u + v > 1)
        return false;
    const float t = dot(e2, qv) / det;
    return t >= 0 && t <= 1;
}

// Six segment tests per pair make 1,280 x 1,280 x 6 = 9,830,400 tests. An edge shared by two
// triangles is tested for both, so the sum is not a count of distinct crossings.
uint32_t BruteForce(const Sphere &a, const Sphere &b)
{
    uint32_t crossings = 0;
    for (const auto &f : a.triangles)
        for (const auto &g : b.triangles)
            for (int k = 0; k < 3; ++k)
            {
                crossings += SegmentCrosses(a.points[f[k]], a.points[f[(k + 1) % 3]], b.points[g[0]], b.points[g[1]],
                                            b.points[g[2]]);
                crossings += SegmentCrosses(b.points[g[k]], b.points[g[(k + 1) % 3]], a.points[f[0]], a.points[f[1]],
                                            a.points[f[2]]);
            }
    return crossings;
}

} // namespace

int main()
{
    const Sphere a = Icosphere(3, 0), b = Icosphere(3, 0.5f);
    K3DMeshEditor ma, mb;
    AddToModel(ma, a);
    AddToModel(mb, b);
    // The volatile sink keeps the brute force's result in use, so its work cannot be dropped.
    volatile uint32_t sink = 0;
    const double brute = BestOf(5, [&] { sink = sink + BruteForce(a, b); });
    double engine = 0;
    const K3DMaterial *materials[4] = {nullptr, nullptr, nullptr, nullptr};
    K3DMeshEditor::MeshParam param;
    param.flags = K3DMeshEditor::MeshParam::edgeAllSmooth;
    K3DBooleanMeshEditor boolean;
    for (int round = 0; round < 5; ++round)
    {
        K3DBooleanMeshEditor::MeshWorkSet sa, sb;
        boolean.Reset();
        boolean.BuildWorkSet(ma, sa, param, 4, materials);
        boolean.BuildWorkSet(mb, sb, param, 0, materials);
        // The clock is read by hand because BestOf would also time the reset and the work set
        // building.
        const double start = Now();
        boolean.IntersectMeshes(sa, sb);
        const double seconds = Now() - start;
        if (round == 0 || seconds < engine)
            engine = seconds;
    }
    std::printf("triangles: %u and %u\n", (unsigned)a.triangles.size(), (unsigned)b.triangles.size());
    // Here the reference's time is on top, so a figure above 1 means the engine is faster.
    std::printf("boolean-mesh/brute-force: %.3f\n", engine > 0 ? brute / engine : 0.0);
    return 0;
}
