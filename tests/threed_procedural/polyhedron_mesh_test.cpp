// The polyhedron generator: the default cube, the solids' volumes and
// closure, swelling rings, bevels, back faces, zoom, the geodesic cache,
// both texture projections, and faces that do not fit a primitive.
#include <gtest/gtest.h>

#include "support/generator_fixtures.h"
#include "threed/geometry/k3d_geodesic_sphere.h"
#include "threed/procedural/k3d_polyhedron_mesh_controller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

using namespace KovaraGL;
using namespace generator_test;
typedef K3DPolyhedronMeshController Poly;

namespace {

const double kPi = 3.141592653589793;

// Runs one generation into the single buffer of b, with nothing passed for the first two
// arguments. Tests that compare results give each run its own Buffers, so the earlier primitives
// stay readable.
void Build(Poly &c, Buffers &b)
{
    c.Generate(nullptr, nullptr, b.pointers, 1);
}

// The reference points into b, so b has to outlive whatever is read through it.
const std::vector<Primitive> &Prims(const Buffers &b)
{
    return b.buffers[0].m_primitives;
}

// After joining coincident vertices, every undirected edge is used by two
// triangles in opposite directions, and every triangle faces away from the
// origin.
void ExpectClosedAndOutward(const std::vector<Primitive> &prims)
{
    // Faces repeat their shared corners, so vertex indices alone cannot show that two faces touch.
    // Positions rounded to a grid of 0.0001 serve as keys: a coordinate of 0.5 becomes 5000, and
    // tiny float differences usually vanish.
    std::map<std::tuple<long, long, long>, int> ids;
    const auto id = [&ids](const V3 &p) {
        const auto key = std::make_tuple(std::lround(p.x * 1e4), std::lround(p.y * 1e4), std::lround(p.z * 1e4));
        const auto it = ids.find(key);
        if (it != ids.end())
            return it->second;
        // The size is read before ids[key] inserts the entry, so ids run 0, 1, 2 and so on.
        const int n = (int)ids.size();
        ids[key] = n;
        return n;
    };
    // Keys are directed edges: a triangle with ids 0, 1, 2 adds 0-1, 1-2 and 2-0. A neighbour
    // wound the same way adds 1-0 for the side they share.
    std::map<std::pair<int, int>, int> edges;
    for (const Primitive &p : prims)
        for (uint32_t t = 0; 3 * t < p.indices.size(); ++t)
        {
            int v[3];
            V3 centre{0, 0, 0};
            for (int k = 0; k < 3; ++k)
            {
                const V3 q = At(p.positions, p.indices[3 * t + k]);
                v[k] = id(q);
                centre = centre + q * (1.0 / 3);
            }
            // Comparing the normal with the triangle's own centre only works for solids that
            // surround the origin, as a shape placed elsewhere could have outward faces that fail
            // here.
            EXPECT_GT(FaceNormal(p, t).Dot(centre), 0.0);
            for (int k = 0; k < 3; ++k)
                ++edges[{v[k], v[(k + 1) % 3]}];
        }
    for (const auto &e : edges)
    {
        // A count of 2 would mean two triangles run along an edge in the same direction, from a
        // duplicate face or a flipped one. The reverse edge must exist too, or the surface has a
        // hole there.
        EXPECT_EQ(1, e.second);
        EXPECT_EQ(1u, edges.count({e.first.second, e.first.first})) << "open edge";
    }
}

// The volume of a polyhedron given as triangles of double corners.
double TriangleVolume(const std::vector<std::array<V3, 3>> &triangles)
{
    double v = 0;
    // Each triangle spans a tetrahedron with the origin, whose signed volume is a sixth of the
    // triple product. The triangles must all be wound the same way, or their terms cancel.
    for (const auto &t : triangles)
        v += t[0].Dot(t[1].Cross(t[2])) / 6.0;
    // Dropping the sign lets callers list the corners in either winding, as long as they keep to
    // one.
    return std::fabs(v);
}

// The icosahedron of the shape table, from its local points.
double IcosahedronVolume()
{
    std::vector<std::array<V3, 3>> triangles;
    // The rings have radius sin 60° = 0.866 at heights -0.5 and 0.5, so each point is at distance
    // 1 from the origin. A regular icosahedron would have its rings at about 0.447, so its closed
    // formula does not fit and the volume is summed from triangles.
    const double s = std::sin(kPi / 3);
    for (int i = 0; i < 5; ++i)
    {
        // The remainder closes the ring: at i = 4 the next corner is corner 0 again. The upper
        // ring is turned by half a step, 36 degrees.
        const double a = 2 * kPi * i / 5, a2 = 2 * kPi * ((i + 1) % 5) / 5;
        const double b = (i + 0.5) * 2 * kPi / 5, b2 = (((i + 1) % 5) + 0.5) * 2 * kPi / 5;
        const V3 L[6] = {{0, -1, 0},
                         {s * std::cos(a), -0.5, s * std::sin(a)},
                         {s * std::cos(a2), -0.5, s * std::sin(a2)},
                         {s * std::cos(b), 0.5, s * std::sin(b)},
                         {s * std::cos(b2), 0.5, s * std::sin(b2)},
                         {0, 1, 0}};
        // Each step adds one triangle at the bottom point, two in the band between the rings and
        // one at the top point, 4 x 5 = 20 in all. The corner orders agree in winding, which
        // TriangleVolume needs.
        triangles.push_back({L[0], L[2], L[1]});
        triangles.push_back({L[1], L[2], L[3]});
        triangles.push_back({L[2], L[4], L[3]});
        triangles.push_back({L[3], L[4], L[5]});
    }
    return TriangleVolume(triangles);
}

V3 P3(const K3DGeodesicSphere::Point &p)
{
    return V3{p.x, p.y, p.z};
}

// Takes the expected volume from the faces of K3DPolyhedronMesh instead of a formula. The plain
// solid stores triangles as indices into shared vertices, while the truncated one stores a centre
// and corners in each polygon.
double GeodesicVolume(int nLevel, bool bTruncated)
{
    K3DPolyhedronMesh mesh;
    mesh.Build(nLevel, bTruncated);
    std::vector<std::array<V3, 3>> triangles;
    if (!bTruncated)
        for (uint32_t t = 0; t < mesh.GetSphere().m_triangles.GetLength(); ++t)
        {
            const auto &tri = mesh.GetSphere().m_triangles[t];
            triangles.push_back({P3(mesh.GetSphere().m_vertices[tri.a]), P3(mesh.GetSphere().m_vertices[tri.b]),
                                 P3(mesh.GetSphere().m_vertices[tri.c])});
        }
    else
        for (uint32_t i = 0; i < mesh.GetTruncated().m_polygons.GetLength(); ++i)
        {
            const auto &polygon = mesh.GetTruncated().m_polygons[i];
            // A fan around the centre: the corners of a vertex polygon need
            // not lie in one plane.
            for (uint32_t k = 0; k < polygon.nCorners; ++k)
                triangles.push_back(
                    {P3(polygon.center), P3(polygon.corners[k]), P3(polygon.corners[(k + 1) % polygon.nCorners])});
        }
    return TriangleVolume(triangles);
}

// Reverses the winding of each triangle by exchanging its last two corners, so 0, 1, 2 becomes 0,
// 2, 1. The first corner keeps its place, which makes an exact comparison of index lists possible.
std::vector<uint32_t> Swapped(const std::vector<uint32_t> &indices)
{
    std::vector<uint32_t> out(indices);
    for (size_t t = 0; t + 2 < out.size(); t += 3)
        std::swap(out[t + 1], out[t + 2]);
    return out;
}

} // namespace

TEST(PolyhedronMesh, DefaultCubeIsSixFans)
{
    Poly c;
    Buffers b;
    Build(c, b);
    ASSERT_EQ(6u, Prims(b).size());
    for (const Primitive &p : Prims(b))
    {
        // Four corners and a centre, joined by four triangles of three indices.
        EXPECT_EQ(5u, p.positions.size());
        EXPECT_EQ(12u, p.indices.size());
        for (uint32_t i = 0; i < 5; ++i)
        {
            EXPECT_EQ(0.0f, p.positions[i].w);
            EXPECT_EQ(0xFFFFFFFFu, p.colours[i].rgbMul);
            EXPECT_EQ(0u, p.colours[i].rgbAdd);
        }
    }
    // The default cube reaches from -1 to 1 on each axis, so its volume is 2 x 2 x 2.
    EXPECT_NEAR(8.0, Volume(Prims(b)), 1e-5);
    ExpectClosedAndOutward(Prims(b));
}

TEST(PolyhedronMesh, SolidsEncloseTheirVolumesAndAreClosed)
{
    const double phi = (1 + std::sqrt(5.0)) / 2;
    // With this edge, about 0.764, the outermost coordinates of a regular dodecahedron are 1. The
    // volume formula below then gives about 3.42.
    const double edge = 2 / (phi * phi);
    // The tetrahedron uses four corners of the cube of side 2: cutting off four pieces of 4/3
    // leaves 8 - 16/3 = 8/3. The octahedron has its corners at distance 1 on the axes, which gives
    // 4/3.
    const struct
    {
        const wchar_t *pwszShape;
        double volume;
    } cases[] = {
        {L"tetrahedron", 8.0 / 3},
        {L"hexahedron", 8.0},
        {L"octahedron", 4.0 / 3},
        {L"dodecahedron", (15 + 7 * std::sqrt(5.0)) / 4 * edge * edge * edge},
        {L"icosahedron", IcosahedronVolume()},
        {L"icosahedron_x4", GeodesicVolume(1, false)},
        {L"truncated_icosahedron", GeodesicVolume(0, true)},
        {L"truncated_icosahedron_x4", GeodesicVolume(1, true)},
    };
    for (const auto &cs : cases)
    {
        // Names the shape in any failure of this round. Copying wide characters one by one into a
        // narrow string works because the names are plain ASCII.
        SCOPED_TRACE(std::string(cs.pwszShape, cs.pwszShape + wcslen(cs.pwszShape)));
        Poly c;
        c.SetParameterString(0, cs.pwszShape);
        Buffers b;
        Build(c, b);
        // The closure check loops over the primitives and would pass on an empty list.
        ASSERT_FALSE(Prims(b).empty());
        // Dividing by the expected volume makes the tolerance relative, so small and large solids
        // are held to the same precision.
        EXPECT_NEAR(1.0, Volume(Prims(b)) / cs.volume, 1e-5);
        ExpectClosedAndOutward(Prims(b));
        // The orthogonal projection maps each face into the unit square.
        for (const Primitive &p : Prims(b))
            for (const K2DFloatVector &uv : p.uvs)
            {
                EXPECT_GE(uv.x, -1e-6f);
                EXPECT_LE(uv.x, 1 + 1e-6f);
                EXPECT_GE(uv.y, -1e-6f);
                EXPECT_LE(uv.y, 1 + 1e-6f);
            }
    }
}

TEST(PolyhedronMesh, SwellingRings)
{
    Poly c;
    c.SetParameterString(0, L"triangle");
    // Parameter 13 is the number of divisions from rim to centre. Three divisions give 3 x 3 + 1 =
    // 10 vertices, and 3 triangles at the centre plus 2 bands of 6 make 15, or 45 indices.
    c.SetParameterInteger(13, 3);
    Buffers b;
    Build(c, b);
    const Primitive &p = Only(b);
    EXPECT_EQ(10u, p.positions.size());
    EXPECT_EQ(45u, p.indices.size());
    for (uint32_t i = 0; i < 10; ++i)
    {
        EXPECT_EQ(0.0f, p.positions[i].y);
        EXPECT_EQ(0.0f, p.normals[i].x);
        EXPECT_EQ(-1.0f, p.normals[i].y);
        EXPECT_EQ(0.0f, p.normals[i].z);
    }
    // A bulge lifts the centre along the face normal.
    c.SetParameterReal(12, 0.5);
    Buffers swollen;
    Build(c, swollen);
    // The centre is the last vertex, index 9. The face normal is (0, -1, 0), so a bulge of 0.5
    // puts it at y = -0.5.
    EXPECT_FLOAT_EQ(-0.5f, Only(swollen).positions[9].y);
    // Division counts below one act as one.
    for (const int32_t n : {0, -2})
    {
        c.SetParameterInteger(13, n);
        Buffers one;
        Build(c, one);
        // One division leaves the three corners and the centre, with three triangles between them.
        EXPECT_EQ(4u, Only(one).positions.size());
        EXPECT_EQ(9u, Only(one).indices.size());
    }
}

TEST(PolyhedronMesh, BackFaceTurnsEverythingOver)
{
    // The two controllers differ only in parameter 2. Curved strips, two divisions and a bulge are
    // switched on so that the reversal is checked on strips and on swollen faces.
    Poly front, back;
    for (Poly *p : {&front, &back})
    {
        p->SetParameterString(9, L"curved");
        p->SetParameterInteger(13, 2);
        p->SetParameterReal(12, 0.3);
    }
    back.SetParameterBool(2, true);
    Buffers a, z;
    Build(front, a);
    Build(back, z);
    // Each face is a strip and a face primitive.
    ASSERT_EQ(12u, Prims(a).size());
    // The loops below index both results together, so differing sizes have to end the test here.
    ASSERT_EQ(Prims(a).size(), Prims(z).size());
    for (size_t i = 0; i < Prims(a).size(); ++i)
    {
        const Primitive &f = Prims(a)[i], &r = Prims(z)[i];
        ASSERT_EQ(f.positions.size(), r.positions.size());
        EXPECT_EQ(Swapped(f.indices), r.indices) << i;
        for (size_t v = 0; v < f.positions.size(); ++v)
        {
            EXPECT_EQ(f.positions[v].x, r.positions[v].x);
            // Exact equality is fair here: negating a float loses nothing, and 0 compares equal to
            // -0.
            EXPECT_EQ(-f.normals[v].x, r.normals[v].x);
            EXPECT_EQ(-f.normals[v].y, r.normals[v].y);
            EXPECT_EQ(-f.normals[v].z, r.normals[v].z);
        }
    }
}

TEST(PolyhedronMesh, BevelsCutOffAndStrips)
{
    Poly c;
    c.SetParameterString(9, L"cut_off");
    Buffers cut;
    // Cutting off adds no strips, so there are still six primitives. A corner of the uncut face
    // lies sqrt(2) = 1.414 from its centre, vertex 4, and should now lie at 1.314.
    Build(c, cut);
    ASSERT_EQ(6u, Prims(cut).size());
    // Each corner moved 0.1 toward its face's centre.
    for (const Primitive &p : Prims(cut))
        for (uint32_t k = 0; k < 4; ++k)
            EXPECT_NEAR(std::sqrt(2.0) - 0.1, (At(p.positions, k) - At(p.positions, 4)).Length(), 1e-5);

    // The star's corner factor is 0: its strip stays in the plane.
    Poly star;
    star.SetParameterString(0, L"star");
    star.SetParameterString(9, L"flat");
    Buffers s;
    Build(star, s);
    // The strip comes first and its face second. Its 60 indices are 20 triangles, enough for a
    // closed ring of ten quads over 20 shared vertices.
    ASSERT_EQ(2u, Prims(s).size());
    EXPECT_EQ(20u, Prims(s)[0].positions.size());
    EXPECT_EQ(60u, Prims(s)[0].indices.size());
    for (const K3DFloatVector4 &v : Prims(s)[0].positions)
        EXPECT_EQ(0.0f, v.y);

    // On a solid the strip's outer corners sink along the corner normals.
    Poly cube;
    cube.SetParameterString(9, L"flat");
    Buffers f;
    Build(cube, f);
    ASSERT_EQ(12u, Prims(f).size());
    // The normal at a cube corner points straight away from the origin, so sinking along it
    // shortens the corner's distance by the full d = 0.0707, from 1.732 to 1.661.
    const double d = 0.1 * std::cos(kPi / 4);
    EXPECT_NEAR(std::sqrt(3.0) - d, At(Prims(f)[0].positions, 0).Length(), 1e-5);
}

TEST(PolyhedronMesh, ZoomScalesPositionsAndNormalsAlike)
{
    Poly plain, wide;
    // Only x is stretched, so y and z show that the axes are scaled separately. The offset in
    // parameter 3 is added to positions after the zoom.
    wide.SetParameterVector(5, K3DVector(2, 1, 1));
    wide.SetParameterVector(3, K3DVector(0, 0, 5));
    Buffers a, b;
    Build(plain, a);
    Build(wide, b);
    ASSERT_EQ(Prims(a).size(), Prims(b).size());
    for (size_t i = 0; i < Prims(a).size(); ++i)
        for (size_t v = 0; v < Prims(a)[i].positions.size(); ++v)
        {
            EXPECT_FLOAT_EQ(2 * Prims(a)[i].positions[v].x, Prims(b)[i].positions[v].x);
            EXPECT_FLOAT_EQ(Prims(a)[i].positions[v].z + 5, Prims(b)[i].positions[v].z);
            // Not renormalised.
            EXPECT_FLOAT_EQ(2 * Prims(a)[i].normals[v].x, Prims(b)[i].normals[v].x);
            EXPECT_FLOAT_EQ(Prims(a)[i].normals[v].y, Prims(b)[i].normals[v].y);
        }
}

TEST(PolyhedronMesh, GeodesicCacheFollowsTheShape)
{
    Poly c;
    // Creating the controller builds no sphere; that waits until a shape needs one.
    EXPECT_FALSE(c.IsSphereBuilt());
    c.SetParameterString(0, L"truncated_icosahedron");
    Buffers a;
    Build(c, a);
    // 32 polygons: one for each of the 12 vertices and 20 faces of the icosahedron.
    EXPECT_EQ(32u, Prims(a).size());
    EXPECT_EQ(0, c.GetCachedLevel());
    EXPECT_TRUE(c.IsTruncatedBuilt());
    c.SetParameterString(0, L"truncated_icosahedron_x4");
    Buffers b;
    Build(c, b);
    // At level 1 each of the 20 triangles is split into four, giving 80, and the 30 edge midpoints
    // join the 12 vertices to make 42. Truncation yields one polygon for each vertex and each
    // triangle.
    EXPECT_EQ(42u + 80u, Prims(b).size());
    EXPECT_EQ(1, c.GetCachedLevel());
    c.SetParameterString(0, L"icosahedron_x4");
    Buffers x;
    Build(c, x);
    EXPECT_EQ(80u, Prims(x).size());
    // The plain shape uses the same level, so the truncated data from the previous run is kept
    // although this shape does not draw it.
    EXPECT_TRUE(c.IsTruncatedBuilt());
    c.SetParameterString(0, L"truncated_icosahedron");
    Buffers again;
    Build(c, again);
    EXPECT_EQ(32u, Prims(again).size());
    // Going back to level 0 replaces the cached level 1; the cache reports one level at a time.
    EXPECT_EQ(0, c.GetCachedLevel());
}

TEST(PolyhedronMesh, CubeCrossTiles)
{
    Poly c;
    c.SetParameterString(1, L"cube");
    Buffers b;
    Build(c, b);
    ASSERT_EQ(6u, Prims(b).size());
    // The cross lies on a grid four tiles wide and three high, so a tile covers 0.25 by 1/3. The
    // four side faces fill the middle row, and the two y faces sit before and after it in the
    // second column.
    const double third = 1.0 / 3;
    // By face normal: the tile's u and v ranges.
    const struct
    {
        V3 normal;
        double u0, u1, v0, v1;
    } tiles[] = {
        {{0, -1, 0}, 0.25, 0.5, 0, third},         {{0, 1, 0}, 0.25, 0.5, 2 * third, 1},
        {{0, 0, -1}, 0.25, 0.5, third, 2 * third}, {{0, 0, 1}, 0.75, 1, third, 2 * third},
        {{-1, 0, 0}, 0, 0.25, third, 2 * third},   {{1, 0, 0}, 0.5, 0.75, third, 2 * third},
    };
    int nMatched = 0;
    for (const Primitive &p : Prims(b))
    {
        // Vertex 4 is the centre of the face, whose normal stands for the whole flat face.
        const V3 n = At(p.normals, 4);
        for (const auto &tile : tiles)
        {
            // The normals lie along the axes, so the product is 1 for the matching tile and 0 or
            // -1 for the others.
            if (n.Dot(tile.normal) < 0.9)
                continue;
            ++nMatched;
            // The start values lie outside the texture range, so the first vertex replaces all
            // four.
            double u0 = 9, u1 = -9, v0 = 9, v1 = -9;
            for (const K2DFloatVector &uv : p.uvs)
                u0 = std::min(u0, (double)uv.x), u1 = std::max(u1, (double)uv.x), v0 = std::min(v0, (double)uv.y),
                v1 = std::max(v1, (double)uv.y);
            EXPECT_NEAR(tile.u0, u0, 1e-6);
            EXPECT_NEAR(tile.u1, u1, 1e-6);
            EXPECT_NEAR(tile.v0, v0, 1e-6);
            EXPECT_NEAR(tile.v1, v1, 1e-6);
        }
    }
    // Without this count, a face that matched no tile would skip the range checks unnoticed.
    EXPECT_EQ(6, nMatched);
}

TEST(PolyhedronMesh, AtlasPlacement)
{
    Scene scene;
    scene.AddImage(L"atlas", new RectImage(KGLImageRect(10, 20, 4, 8), 1, false));
    // Attached to the scene that holds the image, unlike the stand-alone controllers of the other
    // tests, since the atlas is given by name.
    Poly *pC = scene.Attach(new Poly);
    pC->SetParameterString(0, L"squeare");
    pC->SetParameterString(6, L"atlas");
    const double scale[2] = {0.5, 1};
    // The last argument is a size in bytes: two doubles take 16.
    pC->SetParameterData(8, scale, 16);
    Buffers b;
    pC->Generate(nullptr, nullptr, b.pointers, 1);
    // The unit square placed at (10, 20), sized 4 x 0.5 by 8 x 1.
    for (const K2DFloatVector &uv : Only(b).uvs)
    {
        EXPECT_GE(uv.x, 10 - 1e-4f);
        EXPECT_LE(uv.x, 12 + 1e-4f);
        EXPECT_GE(uv.y, 20 - 1e-4f);
        EXPECT_LE(uv.y, 28 + 1e-4f);
    }
    // Vertex 4 is the face's centre, at 0.5 in both directions: 10 + 0.5 x 4 x 0.5 = 11 and 20 +
    // 0.5 x 8 x 1 = 24.
    EXPECT_FLOAT_EQ(11.0f, Only(b).uvs[4].x);
    EXPECT_FLOAT_EQ(24.0f, Only(b).uvs[4].y);
    // "uv_position" is kept but moves nothing.
    const double moved[2] = {0.5, 0.25};
    EXPECT_EQ(16u, pC->SetParameterData(7, moved, 16));
    Buffers same;
    pC->Generate(nullptr, nullptr, same.pointers, 1);
    for (size_t i = 0; i < Only(b).uvs.size(); ++i)
    {
        EXPECT_EQ(Only(b).uvs[i].x, Only(same).uvs[i].x);
        EXPECT_EQ(Only(b).uvs[i].y, Only(same).uvs[i].y);
    }
    pC->SetParameterString(6, L"none");
    // The scene has no image called "none", and such a name leaves the earlier rectangle in place.
    EXPECT_EQ(10, pC->GetAtlasRect()[0]);
    pC->SetParameterString(6, L"");
    EXPECT_EQ(0, pC->GetAtlasRect()[0]);
    EXPECT_EQ(1, pC->GetAtlasRect()[2]);
}

TEST(PolyhedronMesh, FacesBeyondTheCapsAreSkippedWithTheirStrips)
{
    // 4 x 2^20 + 1 vertices per cube face: above the cap.
    Poly c;
    c.SetParameterInteger(13, 1 << 20);
    c.SetParameterString(9, L"flat");
    Buffers b;
    Build(c, b);
    // No reservation at all means the size is checked before any memory is asked for, and that the
    // strips are dropped along with their faces.
    EXPECT_EQ(0, b.Reservations());
    EXPECT_TRUE(Prims(b).empty());
    // Here 4 x 0x7FFFFFFF + 1 is 8589934589, more than 32 bits can hold, so the cap must also hold
    // for counts beyond that range.
    c.SetParameterInteger(13, 0x7FFFFFFF);
    Buffers huge;
    Build(c, huge);
    EXPECT_EQ(0, huge.Reservations());
}

TEST(PolyhedronMesh, RefusedReservationSkipsOnlyThatPrimitive)
{
    Poly c;
    Buffers b;
    // Reservations are counted from zero, so this refuses the third of six and leaves five.
    b.buffers[0].m_iRefuse = 2;
    Build(c, b);
    EXPECT_EQ(5u, Prims(b).size());
    // A refused strip still leaves its face.
    c.SetParameterString(9, L"flat");
    Buffers s;
    // The first reservation is the first face's strip. Of 12 primitives 11 remain, and the list
    // now opens with that face, recognisable by its five vertices.
    s.buffers[0].m_iRefuse = 0;
    Build(c, s);
    EXPECT_EQ(11u, Prims(s).size());
    EXPECT_EQ(5u, Prims(s)[0].positions.size());
}
