// Mesh reduction: the bending cost of every vertex (open corners, closed
// fans, flat grids), the failed analysis that leaves the object empty, the
// model mesh run check, the heap order against the literal selection sort,
// and the reduced meshes' invariants on closed and open surfaces.
#include "threed/anim/k3d_mesh_reduction.h"

#include "tests/threed_anim/support/mesh_content_buffer.h"
#include "threed/anim/k3d_model_buffer.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

// Triangle mesh that the tests fill by brace initialisation, so positions must stay declared
// before indices. Three indices make a triangle, and Triangles() drops an incomplete triple at the
// end.
struct Mesh
{
    std::vector<K3DFloatVector4> positions;
    std::vector<uint32_t> indices;
    uint32_t Triangles() const { return (uint32_t)(indices.size() / 3); }
};

K3DFloatVector4 P(double x, double y, double z)
{
    return K3DFloatVector4(x, y, z, 1);
}

// An n x n grid of vertices in the plane z = 0, two triangles a cell.
Mesh Grid(uint32_t n)
{
    Mesh m;
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
            m.positions.push_back(P(x, y, 0));
    // The bound is written y + 1 < n because n is unsigned: n - 1 would wrap round for n = 0 and
    // the loop would run off the grid.
    for (uint32_t y = 0; y + 1 < n; ++y)
        for (uint32_t x = 0; x + 1 < n; ++x)
        {
            // With n = 3, the cell x = 1, y = 0 has a = 1, b = 2, c = 4, d = 5 and gives the
            // triangles 1 2 4 and 4 2 5. Both wind counter-clockwise seen from +z, and their
            // shared edge runs 2->4 in one and 4->2 in the other.
            const uint32_t a = y * n + x, b = a + 1, c = a + n, d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, c, c, b, d});
        }
    return m;
}

// A closed surface over a (u, v) grid wrapping in u; the sphere closes its
// poles with fans.
Mesh Torus(uint32_t nu, uint32_t nv, double R, double r)
{
    Mesh m;
    const double pi = 3.14159265358979323846;
    for (uint32_t j = 0; j < nv; ++j)
        for (uint32_t i = 0; i < nu; ++i)
        {
            const double u = 2 * pi * i / nu, v = 2 * pi * j / nv;
            m.positions.push_back(
                P((R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u), r * std::sin(v)));
        }
    for (uint32_t j = 0; j < nv; ++j)
        for (uint32_t i = 0; i < nu; ++i)
        {
            // Both directions wrap by the modulo, so no vertex is doubled along a seam and no
            // border is left. For nu = 8, nv = 6 the last cell (i = 7, j = 5) has a = 47, b = 40,
            // c = 7, d = 0.
            const uint32_t a = j * nu + i, b = j * nu + (i + 1) % nu, c = ((j + 1) % nv) * nu + i,
                           d = ((j + 1) % nv) * nu + (i + 1) % nu;
            m.indices.insert(m.indices.end(), {a, b, c, c, b, d});
        }
    return m;
}

// Vertex 0 is the lower pole, then come nv - 1 rings of nu vertices, then the upper pole.
// Sphere(24, 16) has 1 + 15 * 24 + 1 = 362 vertices and 720 triangles.
Mesh Sphere(uint32_t nu, uint32_t nv)
{
    Mesh m;
    const double pi = 3.14159265358979323846;
    m.positions.push_back(P(0, 0, -1));
    // Rings 0 and nv are left out: there the cosine of t is zero and the whole ring would fall
    // onto a pole.
    for (uint32_t j = 1; j < nv; ++j)
        for (uint32_t i = 0; i < nu; ++i)
        {
            const double u = 2 * pi * i / nu, t = pi * j / nv - pi / 2;
            m.positions.push_back(P(std::cos(t) * std::cos(u), std::cos(t) * std::sin(u), std::sin(t)));
        }
    m.positions.push_back(P(0, 0, 1));
    const uint32_t top = (uint32_t)m.positions.size() - 1;
    // Rings count from 1, after the lower pole, and i wraps so that callers may pass i + 1
    // unchecked. For nu = 24, ring(1, 24) is 1 again and ring(2, 0) is 25.
    auto ring = [&](uint32_t j, uint32_t i) { return 1 + (j - 1) * nu + i % nu; };
    // The lower fan runs its rim from i + 1 back to i, against the direction of the band above it.
    // The upper fan below runs from i to i + 1 for the same reason, so each edge is used once in
    // each direction.
    for (uint32_t i = 0; i < nu; ++i)
        m.indices.insert(m.indices.end(), {0, ring(1, i + 1), ring(1, i)});
    for (uint32_t j = 1; j + 1 < nv; ++j)
        for (uint32_t i = 0; i < nu; ++i)
            m.indices.insert(m.indices.end(), {ring(j, i), ring(j, i + 1), ring(j + 1, i), ring(j + 1, i),
                                               ring(j, i + 1), ring(j + 1, i + 1)});
    for (uint32_t i = 0; i < nu; ++i)
        m.indices.insert(m.indices.end(), {top, ring(nv - 1, i), ring(nv - 1, i + 1)});
    return m;
}

int Analyse(K3DMeshReduction &r, const Mesh &m)
{
    return r.Analyse(m.positions.data(), (uint32_t)m.positions.size(), m.indices.data(), m.Triangles());
}

// Copies the reduced index list into a std::vector, so that tests can compare it with
// Mesh::indices directly. It also checks that the returned value is the triangle count, a third of
// the list's length.
std::vector<uint32_t> Output(const K3DMeshReduction &r)
{
    KSystem::KArray<uint32_t> list;
    const uint32_t n = r.GetIndexList(list);
    EXPECT_EQ(list.GetLength(), 3 * n);
    return std::vector<uint32_t>(list.GetBuffer(), list.GetBuffer() + list.GetLength());
}

// Signed volume and area of a triangle list.
void Measure(const Mesh &m, const std::vector<uint32_t> &indices, double &volume, double &area)
{
    // Both results are reset here, so callers may pass uninitialised variables.
    volume = area = 0;
    for (size_t f = 0; f + 2 < indices.size(); f += 3)
    {
        const K3DFloatVector4 &a = m.positions[indices[f]], &b = m.positions[indices[f + 1]],
                              &c = m.positions[indices[f + 2]];
        // Adds the signed volume of the tetrahedron between the origin and the triangle. On a
        // closed surface with consistent winding the parts outside cancel, so the origin's place
        // does not matter; on an open one the sum has no such meaning.
        volume += (a.x * ((double)b.y * c.z - (double)b.z * c.y) - a.y * ((double)b.x * c.z - (double)b.z * c.x) +
                   a.z * ((double)b.x * c.y - (double)b.y * c.x)) /
                  6;
        const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z, vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
        const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
        area += std::sqrt(nx * nx + ny * ny + nz * nz) / 2;
    }
}

} // namespace

TEST(MeshReduction, SingleTriangleCostsByTheAngleAtEachCorner)
{
    // The expected numbers equal 2 * (1 - cos(angle)): 90 degrees gives 2, 45 degrees gives 2 -
    // sqrt(2) = 0.58578644, and 60 degrees gives 1.
    const struct
    {
        Mesh mesh;
        float costs[3];
    } cases[] = {
        {{{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {0, 1, 2}}, {2.0f, 0.58578644f, 0.58578644f}},
        {{{P(0, 0, 0), P(1, 0, 0), P(0.5, std::sqrt(3.0) / 2, 0)}, {0, 1, 2}}, {1.0f, 1.0f, 1.0f}},
    };
    for (const auto &c : cases)
    {
        K3DMeshReduction r;
        ASSERT_EQ(0, Analyse(r, c.mesh));
        for (uint32_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(0, r.GetVertexRecord(i)->bClosed);
            EXPECT_NEAR(c.costs[i], r.GetVertexRecord(i)->cost, 1e-5) << i;
        }
    }
}

TEST(MeshReduction, RegularTetrahedronIsClosedAndCostsFourEverywhere)
{
    // The four faces use each of the twelve directed edges exactly once, for instance 0->1 in the
    // first and 1->0 in the second, so no border is left. Neighbouring face normals have the
    // cosine -1/3, and three edges of 1 + 1/3 each make the expected 4.
    const Mesh m{{P(1, 1, 1), P(1, -1, -1), P(-1, 1, -1), P(-1, -1, 1)}, {0, 1, 2, 0, 3, 1, 0, 2, 3, 1, 3, 2}};
    K3DMeshReduction r;
    ASSERT_EQ(0, Analyse(r, m));
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(1, r.GetVertexRecord(i)->bClosed) << i;
        EXPECT_NEAR(4.0f, r.GetVertexRecord(i)->cost, 1e-5) << i;
    }
    // The starting values differ from the expected ones, so a call that left its outputs untouched
    // would fail the checks.
    float mean = 0, deviation = 1;
    EXPECT_EQ(0, r.GetCostStatistics(mean, deviation));
    EXPECT_NEAR(4.0f, mean, 1e-5);
    EXPECT_NEAR(0.0f, deviation, 1e-5);
}

TEST(MeshReduction, FlatGridIsFreeInsideAndFourOnStraightEdges)
{
    const uint32_t n = 5;
    const Mesh m = Grid(n);
    K3DMeshReduction r;
    ASSERT_EQ(0, Analyse(r, m));
    std::vector<float> costs;
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x)
        {
            const K3DMeshReduction::VertexRecord &v = *r.GetVertexRecord(y * n + x);
            costs.push_back(v.cost);
            const bool inside = x > 0 && y > 0 && x + 1 < n && y + 1 < n;
            // Corners are checked only for being open, not for their cost: the diagonal split
            // gives some corners one triangle and others two.
            const bool corner = (x == 0 || x + 1 == n) && (y == 0 || y + 1 == n);
            EXPECT_EQ(inside ? 1 : 0, v.bClosed) << x << ',' << y;
            if (inside)
            {
                EXPECT_NEAR(0.0f, v.cost, 1e-6) << x << ',' << y;
            }
            else if (!corner)
            {
                EXPECT_NEAR(4.0f, v.cost, 1e-5) << x << ',' << y;
            }
        }
    // The inside vertices come first in the order of the pass.
    KSystem::KArray<uint32_t> order;
    ASSERT_EQ(0, K3DMeshReduction::SortByCost(costs.data(), (uint32_t)costs.size(), order));
    // The first (5 - 2)^2 = 9 places must hold inside vertices, in whatever order, since their
    // costs need only be near zero. Costs were gathered row by row, so % n and / n turn an entry
    // back into x and y.
    for (uint32_t p = 0; p < (n - 2) * (n - 2); ++p)
    {
        const uint32_t x = order[p] % n, y = order[p] / n;
        EXPECT_TRUE(x > 0 && y > 0 && x + 1 < n && y + 1 < n) << p;
    }
}

TEST(MeshReduction, ThirdVertexOfEachDirectedEdge)
{
    const Mesh m{{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)}, {0, 1, 2}};
    K3DMeshReduction r;
    ASSERT_EQ(0, Analyse(r, m));
    // A directed edge is found only in the triangle's own winding. The reversed edges 1->0 and
    // 0->2 and the degenerate 0->0 give -1.
    const struct
    {
        uint32_t a, b;
        int32_t third;
    } cases[] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {1, 0, -1}, {0, 2, -1}, {0, 0, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.third, r.ThirdVertexOfEdge(0, c.a, c.b)) << c.a << "->" << c.b;
    // Triangle 1 does not exist in a mesh of one triangle; the answer is -1 again.
    EXPECT_EQ(-1, r.ThirdVertexOfEdge(1, 0, 1));
}

TEST(MeshReduction, BadIndexLeavesTheObjectEmpty)
{
    Mesh m = Grid(3);
    K3DMeshReduction r;
    // This successful analysis fills the object first, so the zero counts further down show that a
    // failed one also drops the earlier result.
    ASSERT_EQ(0, Analyse(r, m));
    // An index equal to the vertex count, in the last triangle.
    m.indices.back() = (uint32_t)m.positions.size();
    EXPECT_EQ(1, Analyse(r, m));
    EXPECT_EQ(0u, r.GetTriangleCount());
    EXPECT_EQ(0u, r.GetVertexCount());
    // Reducing an emptied object is no error: it returns 0 and the index list stays empty.
    EXPECT_EQ(0, r.Reduce(1e30f));
    EXPECT_EQ(0u, Output(r).size());
    float mean = 1, deviation = 1;
    EXPECT_EQ(0, r.GetCostStatistics(mean, deviation));
    EXPECT_EQ(0.0f, mean);
    EXPECT_EQ(0.0f, deviation);
}

TEST(MeshReduction, VertexWithoutFacesCostsNothingAndStays)
{
    Mesh m = Grid(4);
    m.positions.push_back(P(100, 100, 100));
    const uint32_t loose = (uint32_t)m.positions.size() - 1;
    K3DMeshReduction r, plain;
    ASSERT_EQ(0, Analyse(r, m));
    EXPECT_EQ(0.0f, r.GetVertexRecord(loose)->cost);
    EXPECT_EQ(0, r.GetVertexRecord(loose)->bClosed);
    // The statistics are those of the mesh without it.
    Mesh without = m;
    without.positions.pop_back();
    ASSERT_EQ(0, Analyse(plain, without));
    float mean = 0, deviation = 0, mean2 = 0, deviation2 = 0;
    r.GetCostStatistics(mean, deviation);
    plain.GetCostStatistics(mean2, deviation2);
    // Exact equality is meant. Were the loose vertex counted with its cost of 0, the sum would be
    // divided by 17 instead of 16 and the mean would change.
    EXPECT_EQ(mean2, mean);
    EXPECT_EQ(deviation2, deviation);
    // The limit lies far above the costs of this mesh, so it holds no vertex back.
    EXPECT_EQ(0, r.Reduce(1e30f));
    EXPECT_EQ(0, r.GetVertexRecord(loose)->bLocked);
    for (uint32_t index : Output(r))
        EXPECT_NE(loose, index);
}

TEST(MeshReduction, NothingCollapsesBelowEveryCost)
{
    const Mesh m = Torus(8, 6, 2, 0.5);
    K3DMeshReduction r;
    ASSERT_EQ(0, Analyse(r, m));
    EXPECT_EQ(0, r.Reduce(-1.0f));
    // The whole list is compared, so the order of the triangles and of the corners within them
    // must survive too.
    EXPECT_EQ(m.indices, Output(r));
}

TEST(MeshReduction, PrepareChecksTheWholeRunOfTheMesh)
{
    K3DModelBuffer model;
    const Mesh m = Grid(3);
    ASSERT_EQ(0, model.AddIndexedTriangleList(nullptr, 0, m.Triangles(), (uint32_t)m.positions.size(),
                                              m.positions.data(), nullptr, nullptr, nullptr, m.indices.data()));
    K3DMeshReduction r;
    EXPECT_EQ(1, r.Prepare(nullptr, 0));
    EXPECT_EQ(1, r.Prepare(&model, 1));
    ASSERT_EQ(0, r.Prepare(&model, 0));
    // The record is a reference into the model, so the assignments below change what the next
    // Prepare sees.
    EXPECT_EQ(m.Triangles(), r.GetTriangleCount());
    // A run one past the pool's end: its first vertex lies inside.
    K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(0);
    record.m_nVertices = model.GetVertexCount() + 1;
    EXPECT_EQ(1, r.Prepare(&model, 0));
    // The count is valid again, but starting at vertex 1 the run still ends one past the pool.
    // Checking the start or the count alone would miss it.
    record.m_nVertices = model.GetVertexCount();
    record.m_iFirstVertex = 1;
    EXPECT_EQ(1, r.Prepare(&model, 0));
}

TEST(MeshReduction, HeapOrderIsTheSelectionSortWithTiesAndNaN)
{
    // The fixed seed makes mt19937 repeat the same rounds on each run, so a round number printed
    // on failure can be reproduced.
    std::mt19937 rng(200);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int round = 0; round < 300; ++round)
    {
        // Lengths run from 0 to 59, which takes in the empty list and the single element.
        const uint32_t n = rng() % 60;
        std::vector<float> costs(n);
        for (float &c : costs)
        {
            const uint32_t pick = rng() % 10;
            // About one cost in ten is NaN, four in ten are whole numbers from 0 to 3 to force
            // ties, and the rest are spread out. NaN compares false either way, so the two sorts
            // agree only if they treat it alike.
            c = pick == 0 ? nan : pick < 5 ? (float)(rng() % 4) : (float)(rng() % 1000) / 7.0f;
        }
        KSystem::KArray<uint32_t> heap, literal;
        ASSERT_EQ(0, K3DMeshReduction::SortByCost(costs.data(), n, heap));
        ASSERT_EQ(0, K3DMeshReduction::SelectionSortByCost(costs.data(), n, literal));
        // Vertex indices are compared rather than costs, so equal costs must also come out in the
        // same order.
        ASSERT_EQ(std::vector<uint32_t>(literal.GetBuffer(), literal.GetBuffer() + n),
                  std::vector<uint32_t>(heap.GetBuffer(), heap.GetBuffer() + n))
            << round;
    }
}

TEST(MeshReduction, ReducedMeshesKeepTheirInvariants)
{
    struct Case
    {
        const char *name;
        Mesh mesh;
    };
    Mesh fan = Grid(6);
    // A non-manifold fan: one triangle three times over.
    fan.indices.insert(fan.indices.end(), {7, 8, 13, 7, 8, 13, 7, 13, 8});
    const Case cases[] = {
        {"sphere", Sphere(24, 16)}, {"torus", Torus(24, 12, 2, 0.6)}, {"grid", Grid(12)}, {"fan", fan}};
    for (const Case &c : cases)
        for (int withDeviation = 0; withDeviation < 2; ++withDeviation)
        {
            K3DMeshReduction r;
            ASSERT_EQ(0, Analyse(r, c.mesh)) << c.name;
            float mean = 0, deviation = 0;
            r.GetCostStatistics(mean, deviation);
            std::vector<uint8_t> closed(c.mesh.positions.size());
            for (uint32_t i = 0; i < closed.size(); ++i)
                closed[i] = r.GetVertexRecord(i)->bClosed;
            // Each mesh is reduced afresh with two limits, its mean cost and the mean plus one
            // deviation, so the limit adapts to the surface.
            ASSERT_EQ(0, r.Reduce(withDeviation ? mean + deviation : mean));
            const std::vector<uint32_t> out = Output(r);
            EXPECT_LE(out.size(), c.mesh.indices.size()) << c.name;
            // At least one triangle must have gone; otherwise the checks below would only look at
            // the input again.
            EXPECT_LT(out.size(), c.mesh.indices.size()) << c.name;
            for (size_t f = 0; f < out.size(); f += 3)
            {
                EXPECT_TRUE(out[f] != out[f + 1] && out[f + 1] != out[f + 2] && out[f] != out[f + 2]) << c.name;
                // Output indices still refer to the original vertex array, which is why Measure
                // can use the old positions with the new list.
                for (int k = 0; k < 3; ++k)
                    EXPECT_LT(out[f + k], c.mesh.positions.size()) << c.name;
            }
            // Volume and area are compared only for the sphere at the lower limit, within a tenth
            // of the original values. The name is wrapped in a std::string because == on two char
            // pointers would compare addresses.
            if (std::string(c.name) == "sphere" && !withDeviation)
            {
                double v0, a0, v1, a1;
                Measure(c.mesh, c.mesh.indices, v0, a0);
                Measure(c.mesh, out, v1, a1);
                EXPECT_NEAR(v0, v1, 0.1 * std::fabs(v0));
                EXPECT_NEAR(a0, a1, 0.1 * a0);
            }
        }
}

TEST(MeshReduction, ClosedVertexCollapsesOnlyOntoAClosedNeighbour)
{
    // A flat square fan round vertex 0 (closed, cost 0) whose rim is open;
    // the rim vertices are cheaper than nothing else, so only the closed
    // rule keeps the centre where it is.
    Mesh m{{P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(-1, 0, 0), P(0, -1, 0)}, {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 1}};
    K3DMeshReduction r;
    ASSERT_EQ(0, Analyse(r, m));
    // These are the premises of the test: a closed centre whose four neighbours are all open. If
    // one failed, an unchanged mesh would prove nothing, hence ASSERT.
    ASSERT_EQ(1, r.GetVertexRecord(0)->bClosed);
    for (uint32_t i = 1; i < 5; ++i)
        ASSERT_EQ(0, r.GetVertexRecord(i)->bClosed);
    ASSERT_EQ(0, r.Reduce(1e30f));
    // An identical list shows that the rim vertices have not collapsed either, although the limit
    // is far above their costs.
    EXPECT_EQ(m.indices, Output(r));
}
