// The mesh shaper's bands and capped tubes: the stated layouts as tables,
// both delivery paths agreeing, the reservation protocol, the caps on
// document-sized grids and the failed growth of a work array.
#include "shaper_test_support.h"

#include "threed/geometry/k3d_composer_records.h"
#include "threed/geometry/k3d_geometry_limits.h"

#include <cmath>

using namespace shaper_test;

namespace {

// Entry 0 colours the centre row and later entries go outward on both sides. The second members 1
// to 4 all differ, so a vertex's rgbAdd tells which entry its row took.
const Color3D kGradient[4] = {{0xFF000000u, 1}, {0xFF111111u, 2}, {0xFF222222u, 3}, {0xFF333333u, 4}};

// A band of n colours has 2n − 1 vertices per point, since the centre is shared: 4 colours give 7,
// 3 give 5, 2 give 3. The gradient holds four entries, so a larger nColors may go only to calls
// that do not read the colours, such as GetBandInfo.
Shaper::BandParam Band(uint32_t nColors = 4, uint32_t nFlags = 0)
{
    return Shaper::BandParam{nFlags, 1.0f, 1.0f, 0.0f, 0.0f, kGradient, nColors, nullptr};
}

// Sends the same band through AddBand to a sink and through BuildBand into a reservation. The
// point count is taken from points alone, so widths, and pAlphas when given, must hold at least as
// many entries.
Mesh BandMesh(const Shaper::BandParam &param, const std::vector<K3DFloatVector4> &points,
              const std::vector<float> &widths, const uint32_t *pAlphas = nullptr)
{
    const K3DFloatVector view(0, 0, 1);
    const uint32_t n = (uint32_t)points.size();
    return BothPaths(
        [&](Shaper &s, Sink &sink) {
            return s.AddBand(&sink, view, nullptr, param, n, points.data(), widths.data(), pAlphas);
        },
        [&](Reserving &b) { return Shaper::BuildBand(&b, view, param, n, points.data(), widths.data(), pAlphas); });
}

// Builds one tube by both paths. The reference axis is worked out once, before either path runs,
// so both start from the same frame and their vertices can be compared.
Mesh TubeMesh(const Shaper::CappedTubeParam &param, const std::vector<K3DFloatVector4> &points,
              const int32_t *pAlphas = nullptr)
{
    K3DFloatVector reference;
    Shaper::GetPathReferenceAxis((uint32_t)points.size(), reference, points.data());
    const uint32_t n = (uint32_t)points.size();
    return BothPaths(
        [&](Shaper &s, Sink &sink) {
            return s.AddCappedTube(&sink, nullptr, param, reference, n, points.data(), nullptr, pAlphas, false);
        },
        [&](Reserving &b) {
            return Shaper::BuildCappedTube(&b, param, reference, n, points.data(), nullptr, pAlphas);
        });
}

// The expected indices come from a direct MakeGridIndices call with the same info that
// CommitGridMesh gets. The shapes cover a plain grid, looped columns in reverse order, looped rows
// and both caps.
TEST(MeshShaperBand, CommitGridMeshWritesTheGridIndicesIntoTheReservation)
{
    const Shaper::GridShape shapes[] = {{0, 3, 2},
                                        {Shaper::gridLoopColumns | Shaper::gridReverse, 4, 3},
                                        {Shaper::gridLoopRows, 2, 5},
                                        {Shaper::gridCapFirst | Shaper::gridCapLast, 5, 4}};
    for (const Shaper::GridShape &shape : shapes)
    {
        Shaper::GridInfo info;
        ASSERT_NE(Shaper::GetGridInfo(info, shape.nFlags, shape.nColumns, shape.nRows), 0u);
        std::vector<uint32_t> expected(3 * info.nTriangles);
        Shaper::MakeGridIndices(shape.nFlags, shape.nColumns, info, expected.data());
        Reserving buffer;
        buffer.m_bReserve = true;
        // The scripted 5 is a result the buffer would not give by itself, so getting 5 back from
        // CommitGridMesh shows that it hands on what AddPrimitiveBuffer returned.
        buffer.Script("AddPrimitiveBuffer", 5);
        Shaper::PrimitiveBuffer reserved;
        // The reservation must have exactly the sizes in info: three indices per triangle and
        // info.nVertices vertices. Kind 4 is a triangle list.
        ASSERT_EQ(buffer.AllocatePrimitiveBuffer(reserved, 4, 3 * info.nTriangles, info.nVertices), 0);
        EXPECT_EQ(Shaper::CommitGridMesh(info, &buffer, shape, reserved), 5);
        ASSERT_EQ(buffer.m_primitives.size(), 1u);
        EXPECT_EQ(buffer.m_primitives[0].indices, expected);
        EXPECT_EQ(buffer.m_primitives[0].positions.size(), info.nVertices);
    }
}

// A path needs two points, a band two colours and a tube more than one ring division. Below that
// both paths return 1 before any call reaches the sink or the buffer, so no reservation is left to
// be ended.
TEST(MeshShaperBand, DegenerateBandsAndTubesBuildNothing)
{
    const std::vector<K3DFloatVector4> one = {P4(0, 0, 0)}, two = {P4(0, 0, 0), P4(1, 0, 0)};
    const float widths[2] = {1, 1};
    Shaper::CappedTubeParam tube;
    Shaper::CappedTubeParam thin;
    thin.nRingDivisions = 1;
    struct Case
    {
        const char *what;
        Shaper::BandParam band;
        const std::vector<K3DFloatVector4> *points;
        // Null selects the band calls. In the tube cases the band member is a filler that is not
        // read.
        const Shaper::CappedTubeParam *tube;
    };
    const Case cases[] = {
        {"band of one point", Band(), &one, nullptr},
        {"band of one colour", Band(1), &two, nullptr},
        {"tube of one point", Band(), &one, &tube},
        {"tube of one ring division", Band(), &two, &thin},
    };
    const K3DFloatVector view(0, 0, 1), reference(0, 1, 0);
    for (const Case &c : cases)
    {
        Shaper shaper;
        Sink sink;
        Reserving buffer;
        buffer.m_bReserve = true;
        const uint32_t n = (uint32_t)c.points->size();
        if (c.tube == nullptr)
        {
            EXPECT_EQ(shaper.AddBand(&sink, view, nullptr, c.band, n, c.points->data(), widths, nullptr), 1) << c.what;
            EXPECT_EQ(Shaper::BuildBand(&buffer, view, c.band, n, c.points->data(), widths, nullptr), 1) << c.what;
        }
        else
        {
            EXPECT_EQ(
                shaper.AddCappedTube(&sink, nullptr, *c.tube, reference, n, c.points->data(), nullptr, nullptr, false),
                1)
                << c.what;
            EXPECT_EQ(Shaper::BuildCappedTube(&buffer, *c.tube, reference, n, c.points->data(), nullptr, nullptr), 1)
                << c.what;
        }
        EXPECT_TRUE(sink.m_calls.empty() && buffer.m_calls.empty()) << c.what;
    }
}

TEST(MeshShaperBand, RowsOfAnOpenBandLieAcrossTheWidth)
{
    // Along +X viewed along +Z: the side vector is +Z × +X = +Y.
    const std::vector<K3DFloatVector4> points = {P4(0, 0, 0, 5), P4(2, 0, 0, 6), P4(3, 0, 0, 7)};
    const Mesh mesh = BandMesh(Band(), points, {4, 4, 8});
    // 3 points × 7 vertices. The indices below are 2 bands × 6 cells × 2 triangles × 3 corners =
    // 72.
    ASSERT_EQ(mesh.positions.size(), 21u);
    EXPECT_EQ(mesh.indices.size(), 3u * 2 * 6 * 2);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t r = 0; r < 7; ++r)
        {
            // Vertices are stored point by point, so vertex r of point i is at 7i + r and r = 3 is
            // the centre.
            const uint32_t k = 7 * i + r;
            const float width = i == 2 ? 8.0f : 4.0f;
            // Without levels the offset grows by width / nColors per step from the centre. At the
            // last point r = 6 gives 3 / 4 × 8 = 6, so the outermost vertex lies at 6, not at half
            // the width.
            EXPECT_NEAR(mesh.positions[k].y, ((float)r - 3) / 4 * width, 1e-6f) << i << "," << r;
            EXPECT_EQ(mesh.positions[k].x, points[i].x);
            // Only the centre keeps the point's fourth component.
            EXPECT_EQ(mesh.positions[k].w, r == 3 ? points[i].w : 0.0f);
            EXPECT_NEAR(mesh.uvs[k].x, (float)r / 6, 1e-6f);
            // v is the length run along the path: 0, then 2, then 2 + 1 = 3.
            EXPECT_EQ(mesh.uvs[k].y, i == 0 ? 0.0f : i == 1 ? 2.0f : 3.0f);
            // The gradient is mirrored about the centre: r = 1 and r = 5 both take entry 2.
            EXPECT_EQ(mesh.colours[k].rgbAdd, kGradient[r > 3 ? r - 3 : 3 - r].rgbAdd);
            EXPECT_EQ(mesh.normals[k].z, -1.0f);
        }
    // The faces look against the viewing vector.
    const K3DFloatVector a = mesh.P(mesh.indices[0]), b = mesh.P(mesh.indices[1]), c = mesh.P(mesh.indices[2]);
    const K3DFloatVector e1 = b - a, e2 = c - a;
    // This is the z component of e1 × e2. The viewing vector is +Z, so a negative value means the
    // triangle's corner order agrees with the −Z normals.
    EXPECT_LT(e1.x * e2.y - e1.y * e2.x, 0.0f);
}

TEST(MeshShaperBand, LevelsZBiasAlphasAndTheClosedPath)
{
    const std::vector<K3DFloatVector4> square = {P4(0, 0, 0), P4(1, 0, 0), P4(1, 1, 0), P4(0, 1, 0)};
    // Levels replace the even steps: the offset is level × width, here 0.5 and 2. The 99 stands at
    // the centre's index and must have no effect, as the centre stays at y = 0.
    const float levels[3] = {99, 0.5f, 2.0f};
    Shaper::BandParam param = Band(3);
    param.pLevels = levels;
    param.rZBias = 2;
    // There is one alpha per point, shared by all five of its vertices. The band has two points,
    // so 300 and 0 are used and the last two entries are not read.
    const uint32_t alphas[4] = {300, 0, 255, 7};
    const Mesh mesh = BandMesh(param, {square[0], square[1]}, {1, 1}, alphas);
    ASSERT_EQ(mesh.positions.size(), 10u);
    const float wantY[5] = {-2, -0.5f, 0, 0.5f, 2};
    for (uint32_t r = 0; r < 5; ++r)
    {
        EXPECT_EQ(mesh.positions[r].y, wantY[r]);
        EXPECT_EQ(mesh.positions[r].z, 2.0f) << "z bias along the viewing vector";
        EXPECT_EQ(mesh.colours[r].rgbMul >> 24, 255u) << "alpha 300 stored as 255";
        EXPECT_EQ(mesh.colours[5 + r].rgbMul >> 24, 0u);
    }

    // Closed: N rows and N bands, the last band back to the first row.
    Shaper::GridInfo info;
    Shaper::GridShape shape;
    // 4 bands × 2 cells × 2 triangles. An open band over the same 4 points would have 3 bands.
    EXPECT_EQ(Shaper::GetBandInfo(info, shape, Band(2, Shaper::BandParam::closedPath), 4), 4u * 2 * 2);
    EXPECT_EQ(info.nBands, 4u);
    const Mesh closed = BandMesh(Band(2, Shaper::BandParam::closedPath), square, {1, 1, 1, 1});
    ASSERT_EQ(closed.positions.size(), 12u);
    // The last band joins vertices 9 to 11 to 0 to 2. Without the wrap its indices would run to 12
    // and beyond, past the 12 vertices.
    EXPECT_EQ(std::vector<uint32_t>(closed.indices.end() - 3, closed.indices.end()), (std::vector<uint32_t>{11, 2, 1}));
    // The first row's direction blends the closing and the first segment
    // without normalising: (1, 0, 0) and (0, −1, 0) halved, then normalised
    // with the first segment, gives the side (1, 3) / √10 of the first row,
    // half the width out.
    const float s = 0.5f / std::sqrt(10.0f);
    // The halved sum is (0.5, −0.5). Adding the first segment (1, 0) gives (1.5, −0.5), which is
    // (3, −1) / √10 when normalised, and +Z × that is (1, 3) / √10. Vertex 2 is the outer one on
    // the positive side, at about (0.158, 0.474).
    EXPECT_NEAR(closed.positions[2].x, s * 1, 1e-6f);
    EXPECT_NEAR(closed.positions[2].y, s * 3, 1e-6f);
}

TEST(MeshShaperBand, BandAlongAnAxisTakesItsWidthsFromTheAxis)
{
    const std::vector<K3DFloatVector4> points = {P4(1, 0, 3), P4(2, 0, 5)};
    Shaper shaper;
    Sink sink;
    // No widths are passed. The 1 subtracted in them below is the z of the second vector, and the
    // first vector's length of 2 does not scale them.
    ASSERT_EQ(shaper.AddBandAlongAxis(&sink, K3DFloatVector(0, 0, 2), K3DFloatVector(0, 0, 1), nullptr, Band(2), 2,
                                      0.5f, points.data(), nullptr),
              0);
    ASSERT_EQ(sink.m_lists.size(), 1u);
    const auto &p = sink.m_lists[0].positions;
    // Widths (3 − 1) × 0.5 and (5 − 1) × 0.5, across ±Y, half of each.
    EXPECT_NEAR(p[2].y, 0.5f, 1e-6f);
    EXPECT_NEAR(p[5].y, 1.0f, 1e-6f);
}

TEST(MeshShaperTube, RingsCapsAndPoles)
{
    Shaper::CappedTubeParam param;
    param.nFlags = Shaper::CappedTubeParam::capFirst | Shaper::CappedTubeParam::capLast;
    param.rRadius = 0.5f;
    param.nRingDivisions = 8;
    param.nCapDivisions = 3;
    param.rCapVLength = 0.75f;
    const std::vector<K3DFloatVector4> points = {P4(0, 0, 0, 3), P4(4, 0, 0, 9)};
    const Mesh mesh = TubeMesh(param, points);
    // 8 rings of 8 vertices: three for the start cap, one for each of the two points, three for
    // the end cap. The points' rings therefore start at vertices 24 and 32, and the last ring at
    // 56.
    ASSERT_EQ(mesh.positions.size(), 64u);
    for (uint32_t j = 0; j < 8; ++j)
    {
        EXPECT_NEAR(mesh.positions[j].x, -0.5f, 1e-6f) << "first ring on the start pole";
        EXPECT_NEAR(mesh.positions[56 + j].x, 4.5f, 1e-6f) << "last ring on the end pole";
        // Cap vertices take the fourth component of the point they close, 3 at the start and 9 at
        // the end.
        EXPECT_EQ(mesh.positions[j].w, 3.0f);
        EXPECT_EQ(mesh.positions[56 + j].w, 9.0f);
        // The rings of the points: radius 0.5 about the axis, v after the cap.
        EXPECT_NEAR(std::hypot(mesh.positions[24 + j].y, mesh.positions[24 + j].z), 0.5f, 1e-6f);
        EXPECT_NEAR(mesh.uvs[24 + j].y, 0.75f, 1e-6f);
        // v continues from the cap's 0.75 by the segment's length of 4.
        EXPECT_NEAR(mesh.uvs[32 + j].y, 0.75f + 4, 1e-5f);
        // A ring has no doubled seam vertex, so u ends at 7 / 8 and does not reach 1.
        EXPECT_NEAR(mesh.uvs[24 + j].x, j / 8.0f, 1e-6f);
    }
    // Every face looks outward, along its corners' normals.
    for (size_t t = 0; t < mesh.indices.size(); t += 3)
    {
        const uint32_t a = mesh.indices[t], b = mesh.indices[t + 1], c = mesh.indices[t + 2];
        const K3DFloatVector e1 = mesh.P(b) - mesh.P(a), e2 = mesh.P(c) - mesh.P(a);
        const K3DFloatVector f(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
        const K3DFloatVector n = mesh.N(a);
        const K3DFloatVector sum(n.x + mesh.N(b).x + mesh.N(c).x, n.y + mesh.N(b).y + mesh.N(c).y,
                                 n.z + mesh.N(b).z + mesh.N(c).z);
        // Triangles with two corners on a pole have no area, as the pole's eight vertices
        // coincide. Their product is about 0, hence the small negative tolerance.
        EXPECT_GE(f.x * sum.x + f.y * sum.y + f.z * sum.z, -1e-6f) << "triangle " << t / 3;
    }
}

TEST(MeshShaperTube, AlphasScaleTheBaseAlpha)
{
    Shaper::CappedTubeParam param;
    param.nRingDivisions = 4;
    param.nColorMultiply = 0x80102030u;
    param.nColorAdd = 0x00010203u;
    const int32_t alphas[3] = {-5, 1000, 128};
    const Mesh mesh = TubeMesh(param, {P4(0, 0, 0), P4(0, 1, 0), P4(0, 2, 0)}, alphas);
    ASSERT_EQ(mesh.colours.size(), 12u);
    // Alphas are clamped to 0 to 255 and then scale the base alpha 0x80: −5 gives 0, 1000 counts
    // as 255 and keeps 0x80, and 128 gives 128 × 128 / 255 ≈ 64 = 0x40. The lower 24 bits and the
    // added colour stay as they are.
    const uint32_t want[3] = {0x00102030u, 0x80102030u, 0x40102030u};
    for (uint32_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(mesh.colours[4 * i].rgbMul, want[i]) << i;
        EXPECT_EQ(mesh.colours[4 * i].rgbAdd, 0x00010203u);
    }
}

TEST(MeshShaperTube, ReferenceAxisAndTheBulletRendererDefaults)
{
    struct Case
    {
        std::vector<K3DFloatVector4> points;
        K3DFloatVector axis;
    };
    const Case cases[] = {
        {{P4(5, 5, 5)}, {1, 0, 0}},
        {{}, {1, 0, 0}},
        {{P4(0, 0, 0), P4(0, 0, 3)}, {1, 0, 0}},
    };
    for (const Case &c : cases)
    {
        // Starts from values no case expects, so the test also shows that the axis is written when
        // there are no points or just one.
        K3DFloatVector axis(9, 9, 9);
        Shaper::GetPathReferenceAxis((uint32_t)c.points.size(), axis, c.points.data());
        EXPECT_EQ(axis.x, c.axis.x);
        EXPECT_EQ(axis.y, c.axis.y);
        EXPECT_EQ(axis.z, c.axis.z);
    }
    // The reference is perpendicular to any first segment.
    const K3DFloatVector4 slanted[2] = {P4(1, 2, 3), P4(-2, 7, 4)};
    K3DFloatVector axis;
    Shaper::GetPathReferenceAxis(2, axis, slanted);
    // The first segment is (−2 − 1, 7 − 2, 4 − 3) = (−3, 5, 1), and its dot product with the axis
    // must vanish.
    EXPECT_NEAR(axis.x * -3 + axis.y * 5 + axis.z * 1, 0.0f, 1e-5f);

    // The band record's 32 bytes need 4-byte pointers: flags 4, four floats 16, colour pointer 4,
    // count 4, levels pointer 4.
    static_assert(sizeof(Shaper::BandParam) == 32 && sizeof(Shaper::CappedTubeParam) == 44);
    const K3DBulletRenderParam render;
    EXPECT_EQ(render.nRingDivisions, 16u);
    EXPECT_EQ(render.nColorMultiply, 0xFFFFFFFFu);
}

TEST(MeshShaperTube, DocumentSizedGridsAboveTheCapsAreEmpty)
{
    // 10,000 ring divisions × 1,001 rings: 10^7 vertices, whose indices
    // still fit 32 bits.
    Shaper::CappedTubeParam param;
    param.nRingDivisions = 10000;
    Shaper::GridInfo info;
    Shaper::GridShape shape;
    EXPECT_EQ(Shaper::GetCappedTubeInfo(info, shape, param, 1001, false), 0u);
    // A refused grid also clears the info, so a caller that sizes its arrays from it gets 0.
    EXPECT_EQ(info.nVertices, 0u);
    // Colour entries of 2^22: a band row alone above the vertex cap.
    Shaper::BandParam band = Band(1u << 22);
    // One row has 2 × 2^22 − 1 = 8,388,607 vertices.
    EXPECT_EQ(Shaper::GetBandInfo(info, shape, band, 2), 0u);
    // 6 × 1024 indices per band: 2730 bands are within the index cap, 2731
    // above it.
    param.nRingDivisions = 1024;
    // 2731 rings make 2730 bands, or 6144 × 2730 = 16,773,120 indices. One more ring makes
    // 16,779,264, which is refused.
    EXPECT_EQ(Shaper::GetCappedTubeInfo(info, shape, param, 2731, false), 1024u * 2 * 2730);
    EXPECT_LE(3 * info.nTriangles, k3dMaxPrimitiveIndices);
    EXPECT_EQ(Shaper::GetCappedTubeInfo(info, shape, param, 2732, false), 0u);
    Reserving buffer;
    buffer.m_bReserve = true;
    const K3DFloatVector4 points[2] = {P4(0, 0, 0), P4(1, 0, 0)};
    param.nRingDivisions = 10000;
    // The call claims 1,001 points but the array holds two. It must return on the grid's size
    // before it reads the path.
    EXPECT_EQ(Shaper::BuildCappedTube(&buffer, param, K3DFloatVector(0, 1, 0), 1001, points, nullptr, nullptr), 1);
    EXPECT_TRUE(buffer.m_calls.empty());
}

TEST(MeshShaperTube, RefusedReservationsAndFailedGrowthCallNothingMore)
{
    Shaper::CappedTubeParam param;
    param.nRingDivisions = 4;
    const K3DFloatVector4 points[2] = {P4(0, 0, 0), P4(1, 0, 0)};
    Reserving buffer;
    buffer.m_bReserve = true;
    buffer.m_iRefuse = 0;
    // The buffer's own result 7 is passed on, unlike the 1 for a tube that cannot be built. The
    // single call recorded is the refused reservation, so nothing is added or freed after it.
    EXPECT_EQ(Shaper::BuildCappedTube(&buffer, param, K3DFloatVector(0, 1, 0), 2, points, nullptr, nullptr), 7);
    EXPECT_EQ(buffer.m_calls.size(), 1u);
    EXPECT_TRUE(buffer.m_primitives.empty());

    Shaper shaper;
    Sink sink;
    const float widths[2] = {1, 1};
    // The results are kept and checked after the block, so that the checks themselves do not run
    // while allocations are refused.
    int tube, band;
    {
        // The shaper is new, so its work arrays have to grow in both calls. That growth fails, and
        // each call returns 1 before the sink is reached.
        RefusingAllocator refuse;
        tube = shaper.AddCappedTube(&sink, nullptr, param, K3DFloatVector(0, 1, 0), 2, points, nullptr, nullptr, false);
        band = shaper.AddBand(&sink, K3DFloatVector(0, 0, 1), nullptr, Band(), 2, points, widths, nullptr);
    }
    EXPECT_EQ(tube, 1);
    EXPECT_EQ(band, 1);
    EXPECT_TRUE(sink.m_calls.empty());
}

} // namespace
