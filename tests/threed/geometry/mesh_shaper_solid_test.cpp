// The mesh shaper's solids: the stated layouts as a table, inside-out
// solids, faces along their normals, closed surfaces whose edges pair up,
// and the enclosed volumes and areas.
#include "shaper_test_support.h"

#include <cmath>
#include <map>
#include <tuple>

using namespace shaper_test;

namespace {

const double kPi = 3.14159265358979323846;

// S is the number of vertices round a ring and G the number of bands along the length. The axis
// (0, 0, 2) is not a unit vector, so a build that scaled the length of 4 by it would show up.
Shaper::CylinderParam Cylinder(uint32_t S, uint32_t G)
{
    return Shaper::CylinderParam{{1, 2, 3}, {0, 0, 2}, 0.5f, 4, S, G, 1, 1, 0, 0, 0xFFFFFFFFu, 0};
}

// S divides the circle and B the latitude range, which is given in degrees; the colour callback
// receives radians.
Shaper::SphereParam Sphere(uint32_t S, uint32_t B, float start = -90, float end = 90)
{
    return Shaper::SphereParam{2, 1, 1, 1, start, end, S, B, 1, 1, 0, 0, 0xFFFFFFFFu, 0, nullptr, 0};
}

// Gives BothPaths two routes to the same cylinder, one through a shaper and a sink and one
// straight into a reserving builder.
Mesh CylinderMesh(const Shaper::CylinderParam &param, bool bInsideOut)
{
    return BothPaths([&](Shaper &s, Sink &sink) { return s.AddCylinder(&sink, nullptr, param, bInsideOut); },
                     [&](Reserving &b) { return Shaper::BuildCylinder(&b, param, bInsideOut); });
}

Mesh SphereMesh(const Shaper::SphereParam &param, bool bInsideOut)
{
    return BothPaths([&](Shaper &s, Sink &sink) { return s.AddSphere(&sink, nullptr, param, bInsideOut); },
                     [&](Reserving &b) { return Shaper::BuildSphere(&b, param, bInsideOut); });
}

Mesh DiscMesh(const Shaper::DiscParam &param)
{
    return BothPaths([&](Shaper &s, Sink &sink) { return s.AddDisc(&sink, nullptr, param); },
                     [&](Reserving &b) { return Shaper::BuildDisc(&b, param); });
}

// Here c is the centre and e the half extents. A box goes through the sink only and must carry
// neither texture coordinates nor colours.
Mesh BoxMesh(const K3DFloatVector &c, const K3DFloatVector &e)
{
    Shaper shaper;
    Sink sink;
    EXPECT_EQ(shaper.AddBox(&sink, nullptr, c, e), 0);
    EXPECT_EQ(sink.m_lists.size(), 1u);
    EXPECT_FALSE(sink.m_lists[0].bUV || sink.m_lists[0].bColors);
    return FromList(sink.m_lists[0]);
}

// The cross product of two edges, left unnormalised: its direction follows the winding and its
// length is twice the triangle's area, which Area relies on. The argument t is an offset into the
// indices, not a triangle number.
K3DFloatVector FaceNormal(const Mesh &m, size_t t)
{
    const K3DFloatVector a = m.P(m.indices[t]), e1 = m.P(m.indices[t + 1]) - a, e2 = m.P(m.indices[t + 2]) - a;
    return K3DFloatVector(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
}

// Every non-degenerate face along the sum of its corners' normals.
void ExpectFacesAlongNormals(const Mesh &m, const char *what)
{
    for (size_t t = 0; t < m.indices.size(); t += 3)
    {
        const K3DFloatVector f = FaceNormal(m, t);
        K3DFloatVector n(0, 0, 0);
        for (int k = 0; k < 3; ++k)
            n += m.N(m.indices[t + k]);
        // Collapsed triangles give a product of about zero, so the small negative tolerance lets
        // them through without a separate test.
        EXPECT_GE(f.x * n.x + f.y * n.y + f.z * n.z, -1e-6f) << what << " triangle " << t / 3;
    }
}

// After joining coincident vertices every undirected edge is used exactly
// twice, once each way, and no face is left out of that.
void ExpectClosedSurface(const Mesh &m, const char *what)
{
    std::map<std::tuple<float, float, float>, int> ids;
    // Snaps positions to a grid of 1e-4 and numbers each distinct point in order of first use. For
    // a known point emplace inserts nothing and returns the existing number, which is what joins
    // vertices that differ only in normal or texture coordinate.
    auto Id = [&](uint32_t i) {
        const auto key = std::make_tuple(std::round(m.positions[i].x * 1e4f), std::round(m.positions[i].y * 1e4f),
                                         std::round(m.positions[i].z * 1e4f));
        return ids.emplace(key, (int)ids.size()).first->second;
    };
    std::map<std::pair<int, int>, int> directed;
    for (size_t t = 0; t < m.indices.size(); t += 3)
    {
        const int a = Id(m.indices[t]), b = Id(m.indices[t + 1]), c = Id(m.indices[t + 2]);
        // Triangles that collapse once points are joined, as at a pole or a repeated seam, have no
        // proper edges and would upset the count.
        if (a == b || b == c || c == a)
            continue;
        ++directed[{a, b}], ++directed[{b, c}], ++directed[{c, a}];
    }
    // A count of 1 each way means two faces meet at the edge with matching winding. A hole leaves
    // an edge without its twin, and a flipped face uses the same direction twice.
    for (const auto &[edge, count] : directed)
    {
        EXPECT_EQ(count, 1) << what;
        const auto back = directed.find({edge.second, edge.first});
        EXPECT_TRUE(back != directed.end() && back->second == 1) << what << " edge without its twin";
    }
}

// Σ (a · (b × c)) / 6 over the faces (divergence theorem).
double Volume(const Mesh &m)
{
    double v = 0;
    for (size_t t = 0; t < m.indices.size(); t += 3)
    {
        const K3DFloatVector a = m.P(m.indices[t]), b = m.P(m.indices[t + 1]), c = m.P(m.indices[t + 2]);
        // Adds signed tetrahedra from the origin to each face. For a closed surface the parts
        // outside cancel, so the solid need not contain the origin, and outward winding gives a
        // positive sum.
        v += (double)a.x * (b.y * c.z - b.z * c.y) + (double)a.y * (b.z * c.x - b.x * c.z) +
             (double)a.z * (b.x * c.y - b.y * c.x);
    }
    return v / 6;
}

double Area(const Mesh &m)
{
    double s = 0;
    for (size_t t = 0; t < m.indices.size(); t += 3)
        s += FaceNormal(m, t).Length() / 2;
    return s;
}

TEST(MeshShaperSolid, StatedLayouts)
{
    // Discs of 2 ring divisions or one ring build nothing.
    Shaper::DiscParam disc{{0, 0, 0}, P4(0, -1, 0, 1), 1, 1, 1, 1, 1, 2, nullptr, 3};
    Shaper shaper;
    Sink sink;
    // Each refusal returns 1, first for too few divisions and then for too few rings, and must
    // leave the sink untouched.
    EXPECT_EQ(shaper.AddDisc(&sink, nullptr, disc), 1);
    disc.nRingDivisions = 9, disc.nRingCount = 1;
    EXPECT_EQ(shaper.AddDisc(&sink, nullptr, disc), 1);
    EXPECT_TRUE(sink.m_calls.empty());

    // Cylinder 8 × 2: 3 rings of 8, 32 triangles.
    const Mesh cylinder = CylinderMesh(Cylinder(8, 2), false);
    // Cylinder rings close by index and repeat no vertex: 3 × 8 = 24. The triangles are 2 bands ×
    // 8 quads × 2 = 32.
    EXPECT_EQ(cylinder.positions.size(), 24u);
    EXPECT_EQ(cylinder.indices.size(), 3u * 32);
    // Vertex 16 opens the last ring, at the start z of 3 plus the length of 4.
    EXPECT_NEAR(cylinder.positions[16].z, 7.0f, 1e-6f);
    // Vertex 12 is in the middle ring, so its coordinate along the length is 1 / 2.
    EXPECT_EQ(cylinder.uvs[12].y, 0.5f);

    // Sphere 8 × 4: 5 rings of 9, 64 triangles, poles at the ends, the
    // ninth vertex of a ring on its first (the seam kept).
    const Mesh sphere = SphereMesh(Sphere(8, 4), false);
    ASSERT_EQ(sphere.positions.size(), 45u);
    EXPECT_EQ(sphere.indices.size(), 3u * 64);
    for (uint32_t j = 0; j < 9; ++j)
    {
        // Ring 0 belongs to the start latitude of -90 yet lies at +Y, so y falls as latitude
        // rises.
        EXPECT_NEAR(sphere.positions[j].y, 2.0f, 1e-6f);
        EXPECT_NEAR(sphere.positions[36 + j].y, -2.0f, 1e-6f);
    }
    for (uint32_t k = 0; k < 5; ++k)
    {
        EXPECT_NEAR(sphere.positions[9 * k + 8].x, sphere.positions[9 * k].x, 1e-6f);
        EXPECT_NEAR(sphere.positions[9 * k + 8].z, sphere.positions[9 * k].z, 1e-6f);
    }

    // The box at (1, 2, 3) with half extents 1.
    const Mesh box = BoxMesh(K3DFloatVector(1, 2, 3), K3DFloatVector(1, 1, 1));
    // Twelve triangles with three vertices each and nothing shared, so the indices simply count
    // up.
    ASSERT_EQ(box.positions.size(), 36u);
    for (uint32_t i = 0; i < 36; ++i)
    {
        // Exact comparison works because 1 ± 1, 2 ± 1 and 3 ± 1 have no rounding in float.
        EXPECT_TRUE(box.positions[i].x == 0 || box.positions[i].x == 2);
        EXPECT_TRUE(box.positions[i].y == 1 || box.positions[i].y == 3);
        EXPECT_TRUE(box.positions[i].z == 2 || box.positions[i].z == 4);
        EXPECT_EQ(box.indices[i], i);
    }
}

TEST(MeshShaperSolid, InsideOutNegatesNormalsAndSwapsTheWinding)
{
    const Mesh cylinder = CylinderMesh(Cylinder(6, 3), false), cylinderOut = CylinderMesh(Cylinder(6, 3), true);
    const Mesh sphere = SphereMesh(Sphere(6, 3), false), sphereOut = SphereMesh(Sphere(6, 3), true);
    // Pairs of pointers let one loop serve both solids without copying the meshes.
    for (const auto &[plain, out] : {std::pair{&cylinder, &cylinderOut}, std::pair{&sphere, &sphereOut}})
    {
        ASSERT_EQ(plain->indices.size(), out->indices.size());
        EXPECT_TRUE(SameBits(plain->positions, out->positions));
        for (size_t i = 0; i < plain->normals.size(); ++i)
            EXPECT_EQ(out->normals[i].x, -plain->normals[i].x);
        // The first corner stays and the other two change places. Together with the negated
        // normals this keeps faces and normals in agreement, so the same check passes for both
        // versions.
        for (size_t t = 0; t < plain->indices.size(); t += 3)
            EXPECT_TRUE(out->indices[t] == plain->indices[t] && out->indices[t + 1] == plain->indices[t + 2] &&
                        out->indices[t + 2] == plain->indices[t + 1]);
        ExpectFacesAlongNormals(*plain, "outward");
        ExpectFacesAlongNormals(*out, "inside out");
    }
}

TEST(MeshShaperSolid, DiscFacesItsDirectionWithItsSeamRepeated)
{
    const Color3D rings[3] = {{1, 0}, {2, 0}, {3, 0}};
    // Facing +Z (not unit), inner radius 1, width 2.
    const Shaper::DiscParam disc{{0, 0, 5}, P4(0, 0, 3, 1), 2, 1, 1, 1, 1, 9, rings, 3};
    const Mesh mesh = DiscMesh(disc);
    ASSERT_EQ(mesh.positions.size(), 27u);
    // Rings run from the outside in: 1 + 2 = 3, then 2, then the inner radius 1.
    const float radii[3] = {3, 2, 1};
    for (uint32_t k = 0; k < 3; ++k)
    {
        EXPECT_NEAR(std::hypot(mesh.positions[9 * k].x, mesh.positions[9 * k].y), radii[k], 1e-5f);
        EXPECT_NEAR(mesh.positions[9 * k + 8].x, mesh.positions[9 * k].x, 1e-5f) << "seam vertex repeated";
        EXPECT_EQ(mesh.colours[9 * k].rgbMul, rings[k].rgbMul);
        EXPECT_EQ(mesh.normals[9 * k].z, 3.0f) << "normal as given";
    }
    // The closing quad of each band joins the two seam vertices: zero area.
    size_t nZero = 0;
    for (size_t t = 0; t < mesh.indices.size(); t += 3)
        nZero += FaceNormal(mesh, t).Length() < 1e-5;
    // Two bands between three rings, each with one closing quad of two triangles. Nine divisions
    // thus give eight visible steps round the disc.
    EXPECT_EQ(nZero, 2u * 2);
    ExpectFacesAlongNormals(mesh, "disc");
}

TEST(MeshShaperSolid, ClosedSurfacesAreasAndVolumes)
{
    // A capped tube, a cylinder with its ring closed and a box are closed
    // surfaces once coincident vertices are joined.
    Shaper::CappedTubeParam tube;
    tube.nFlags = Shaper::CappedTubeParam::capFirst | Shaper::CappedTubeParam::capLast;
    tube.rRadius = 0.5f;
    tube.nRingDivisions = 64;
    tube.nCapDivisions = 32;
    // The spacing is uneven but the line is straight, so the tube's length is simply 3.
    const std::vector<K3DFloatVector4> points = {P4(0, 0, 0), P4(1, 0, 0), P4(3, 0, 0)};
    Shaper shaper;
    Sink sink;
    ASSERT_EQ(
        shaper.AddCappedTube(&sink, nullptr, tube, K3DFloatVector(0, 1, 0), 3, points.data(), nullptr, nullptr, false),
        0);
    const Mesh capped = FromList(sink.m_lists[0]);
    ExpectClosedSurface(capped, "capped tube");
    ExpectFacesAlongNormals(capped, "capped tube");
    const double r = 0.5, L = 3;
    // A cylinder plus two half spheres, about 2.356 + 0.524 = 2.880. The margin of 1% of the
    // cylinder part allows for flat facets, which enclose slightly less than the true curves.
    EXPECT_NEAR(Volume(capped), kPi * r * r * L + 4.0 / 3 * kPi * r * r * r, 0.01 * (kPi * r * r * L));

    const Mesh box = BoxMesh(K3DFloatVector(1, 2, 3), K3DFloatVector(0.5f, 1.5f, 2));
    ExpectClosedSurface(box, "box");
    ExpectFacesAlongNormals(box, "box");
    EXPECT_NEAR(Volume(box), 8 * 0.5 * 1.5 * 2, 1e-5 * 12);

    // The cylinder's lateral area: 2 S ρ sin(π / S) × length.
    const Mesh cylinder = CylinderMesh(Cylinder(12, 3), false);
    ExpectFacesAlongNormals(cylinder, "cylinder");
    // Each of the 12 flat sides is a chord 2 × 0.5 × sin(π / 12) ≈ 0.259 wide and 4 long, about
    // 12.42 in all. Using the chord instead of the arc (12.57) allows a tight tolerance.
    const double lateral = 2 * 12 * 0.5 * std::sin(kPi / 12) * 4;
    EXPECT_NEAR(Area(cylinder), lateral, 1e-5 * lateral);
}

TEST(MeshShaperSolid, SphereColourCallbackSeesEveryVertex)
{
    // Two bands of four divisions give 3 rings × 5 vertices = 15, the fifth in each ring repeating
    // the seam.
    Shaper::SphereParam param = Sphere(4, 2, -90, 0);
    param.nColorArgument = 0x11;
    param.pfnColor = [](Color3D &colour, uint32_t nArgument, const Shaper::SphereParam &, double rTheta,
                        double rLatitude) {
        // Packs both angles, in hundredths of a radian, into one value: θ in the low 16 bits and
        // latitude above. Latitude is negated because this sphere covers -90 to 0 and the cast
        // needs a value that isn't negative.
        colour.rgbAdd =
            nArgument + (uint32_t)std::lround(rTheta * 100) + ((uint32_t)std::lround(-rLatitude * 100) << 16);
    };
    const Mesh mesh = SphereMesh(param, false);
    ASSERT_EQ(mesh.colours.size(), 15u);
    // Vertex 1 of ring 0: θ = π/2, latitude −π/2; ring 2 ends on the
    // equator (latitude 0).
    EXPECT_EQ(mesh.colours[1].rgbAdd, 0x11u + 157 + (157u << 16));
    // Vertex 10 is the first of ring 2, where both angles are 0 and only the argument 0x11 is
    // left.
    EXPECT_EQ(mesh.colours[10].rgbAdd, 0x11u);
    EXPECT_NEAR(mesh.positions[10].y, 0.0f, 1e-6f);
}

} // namespace
