// The simple mesh builder: the default sphere, division clamping, the
// plane's sides, the alpha fades, colours, the atlas rectangle, and grids
// that do not fit a primitive.
#include <gtest/gtest.h>

#include "support/generator_fixtures.h"
#include "threed/procedural/k3d_standard_mesh_controller.h"

#include <cmath>

using namespace KovaraGL;
using namespace generator_test;
// Drives the mesh controller through its numbered parameters and reads back what it writes into
// recording buffers. Each test sets parameters first, then generates, then inspects the result,
// since the geometry reflects the settings held at the time of the call. Successful runs are read
// through Only, which expects a single primitive in buffer 0, while the refusal tests look at the
// buffer's primitives directly. Vertices are addressed row by row, so a grid of n divisions across
// has rows of n + 1 vertices.
typedef K3DStandardMeshController Standard;

namespace {

// Passes no scene and no item, so these tests depend on the parameters alone. The status is
// dropped; a test that needs it calls Generate itself.
void Build(Standard &c, Buffers &b, uint32_t nCount = 1)
{
    c.Generate(nullptr, nullptr, b.pointers, nCount);
}

// The multiply colour keeps alpha in its top byte, above the three colour bytes.
uint32_t Alpha(const Primitive &p, uint32_t i)
{
    return p.colours[i].rgbMul >> 24;
}

} // namespace

TEST(StandardMesh, DefaultSphereGridNormalsUVsAndColours)
{
    Standard c;
    Buffers b;
    Build(c, b);
    const Primitive &p = Only(b);
    // 16 x 16 cells need 17 x 17 = 289 vertices and 16 x 16 x 6 = 1536 indices. These are ASSERTs
    // because the loops below index the arrays directly, and Only hands back an empty primitive
    // when nothing was written.
    ASSERT_EQ(289u, p.positions.size());
    ASSERT_EQ(1536u, p.indices.size());
    EXPECT_EQ(4, p.typePrimitive);
    for (uint32_t r = 0; r <= 16; ++r)
        for (uint32_t col = 0; col <= 16; ++col)
        {
            const uint32_t i = r * 17 + col;
            const V3 pos = At(p.positions, i), n = At(p.normals, i);
            EXPECT_NEAR(1.0, pos.Length(), 1e-6) << i;
            // Row 0 lies at y = -1 and row 16 at y = 1, so v grows from the bottom pole to the top
            // one.
            EXPECT_NEAR(-std::cos(3.141592653589793 * r / 16), pos.y, 1e-6) << i;
            EXPECT_NEAR(1.0, n.Length(), 1e-6) << i;
            // Both vectors have unit length, so a dot product of 1 means that they point the same
            // way.
            EXPECT_NEAR(1.0, n.Dot(pos), 1e-5) << "normal points out at " << i;
            EXPECT_EQ(0.0f, p.positions[i].w);
            EXPECT_EQ(0.0f, p.normals[i].w);
            EXPECT_FLOAT_EQ(col / 16.0f, p.uvs[i].x);
            EXPECT_FLOAT_EQ(r / 16.0f, p.uvs[i].y);
            EXPECT_EQ(0xFFFFFFFFu, p.colours[i].rgbMul);
            EXPECT_EQ(0u, p.colours[i].rgbAdd);
        }
    // Each triangle that is not collapsed at a pole faces along its normals.
    for (uint32_t t = 0; t < 512; ++t)
    {
        const V3 f = FaceNormal(p, t);
        // A triangle with two corners at the pole has no area, and its zero normal would fail the
        // strict comparison below.
        if (f.Length() < 1e-9)
            continue;
        EXPECT_GT(f.Dot(At(p.normals, p.indices[3 * t])), 0.0) << t;
    }
}

TEST(StandardMesh, DivisionsBelowOneBecomeOne)
{
    Standard c;
    for (const int32_t n : {0, -5})
    {
        c.SetParameterInteger(6, n);
        EXPECT_EQ(1, c.GetParameterInteger(6));
        c.SetParameterInteger(7, n);
        EXPECT_EQ(1, c.GetParameterInteger(7));
    }
    Buffers b;
    Build(c, b);
    // One cell each way: 2 x 2 corners and two triangles.
    EXPECT_EQ(4u, Only(b).positions.size());
    EXPECT_EQ(6u, Only(b).indices.size());
}

TEST(StandardMesh, PlaneSidesAndWindings)
{
    for (const bool back : {false, true})
    {
        SCOPED_TRACE(back);
        Standard c;
        c.SetParameterString(0, L"plane");
        c.SetParameterInteger(6, 2);
        c.SetParameterInteger(7, 2);
        // Parameter 1 picks the side: false gives normals along -y, true along +y, with the
        // winding reversed to match.
        c.SetParameterBool(1, back);
        Buffers b;
        Build(c, b);
        const Primitive &p = Only(b);
        ASSERT_EQ(9u, p.positions.size());
        for (uint32_t i = 0; i < 9; ++i)
        {
            EXPECT_EQ(back ? 1.0f : -1.0f, p.normals[i].y);
            EXPECT_EQ(0.0f, p.positions[i].y);
            EXPECT_GE(p.positions[i].x, -0.5f);
            EXPECT_LE(p.positions[i].x, 0.5f);
        }
        // The first cell: k, k + W, k + 1 (or k, k + 1, k + W turned over).
        const std::vector<uint32_t> first(p.indices.begin(), p.indices.begin() + 6);
        // Two divisions make W = 3, so for k = 0 the front cell is 0, 3, 1 and 1, 3, 4; the back
        // swaps the last two indices of each triangle.
        EXPECT_EQ(back ? (std::vector<uint32_t>{0, 1, 3, 1, 4, 3}) : (std::vector<uint32_t>{0, 3, 1, 1, 3, 4}), first);
        // 2 x 2 cells give 8 triangles; the factor turns the expected sign positive for either
        // side.
        for (uint32_t t = 0; t < 8; ++t)
            EXPECT_GT(FaceNormal(p, t).y * (back ? 1 : -1), 0.0) << t;
    }
}

TEST(StandardMesh, AlphaFadesAndClamps)
{
    // Each case changes one real parameter on a fresh controller, so the other alpha settings keep
    // their defaults.
    const struct
    {
        int nIndex;
        double value;
        uint32_t nRow0Middle, nMiddle;
    } cases[] = {
        {19, 0.0, 0, 255},   // alpha_top 0: the first row clear, the middle opaque
        {17, 2.0, 255, 255}, // alpha_master 2 clamps at 255
        {17, -1.0, 0, 0},    // a negative result gives 0
        {17, 0.5, 128, 128}, // 127.5 rounds away from zero
    };
    for (const auto &cs : cases)
    {
        SCOPED_TRACE(cs.nIndex);
        Standard c;
        c.SetParameterReal(cs.nIndex, cs.value);
        Buffers b;
        Build(c, b);
        const Primitive &p = Only(b);
        // Vertex 8 is the middle of the first 17-vertex row, and 8 * 17 + 8 = 144 is the centre of
        // the grid.
        EXPECT_EQ(cs.nRow0Middle, Alpha(p, 8));
        EXPECT_EQ(cs.nMiddle, Alpha(p, 8 * 17 + 8));
        // The fades touch alpha only; the colour bytes stay white even where alpha is 0.
        EXPECT_EQ(0xFFFFFFu, p.colours[8].rgbMul & 0xFFFFFF);
    }
}

TEST(StandardMesh, ColoursAreRoundedAndClamped)
{
    Standard c;
    c.SetParameterVector(15, K3DVector(300, -4, 127.6));
    c.SetParameterVector(16, K3DVector(1, 2, 3));
    K3DVector v;
    // The clamped values are already visible through the getter, before any mesh is generated.
    c.GetParameterVector(v, 15);
    EXPECT_EQ(255.0, v.x);
    EXPECT_EQ(0.0, v.y);
    EXPECT_EQ(128.0, v.z);
    Buffers b;
    Build(c, b);
    // Alpha FF, then 255, 0 and 128 as FF, 00 and 80. The add colour packs 1, 2, 3 the same way
    // but with a zero top byte.
    EXPECT_EQ(0xFFFF0080u, Only(b).colours[0].rgbMul);
    EXPECT_EQ(0x00010203u, Only(b).colours[0].rgbAdd);
}

TEST(StandardMesh, UnknownShapeAndNoBuffersChangeNothing)
{
    Standard c;
    c.SetParameterString(0, L"cube");
    // An unknown name is ignored, so the previous shape stays in force.
    EXPECT_EQ(std::wstring(L"sphere"), c.GetParameterString(0));
    c.SetParameterString(0, L"Torus");
    EXPECT_EQ(std::wstring(L"sphere"), c.GetParameterString(0));
    Buffers b;
    // With a count of 0 the valid pointers must not be used, so not even a reservation is made.
    Build(c, b, 0);
    EXPECT_EQ(0, b.Reservations());
    EXPECT_TRUE(b.buffers[0].m_primitives.empty());
}

TEST(StandardMesh, AtlasRectangleFromTheImageAsset)
{
    Scene scene;
    scene.AddImage(L"atlas", new RectImage(KGLImageRect(10, 7, 5, 6), 3, false));
    scene.AddImage(L"broken", new RectImage(KGLImageRect(1, 1, 1, 1), 1, true));
    // The item owns the controller from here on, so the test must not delete it.
    Standard *pC = scene.Attach(new Standard);
    pC->SetParameterInteger(6, 2);
    pC->SetParameterInteger(7, 2);
    pC->SetParameterString(12, L"atlas");
    EXPECT_EQ((std::vector<int32_t>{10, 7, 5, 6}), std::vector<int32_t>(pC->GetAtlasRect(), pC->GetAtlasRect() + 4));
    // The options list both images, including the one that cannot give a rectangle.
    EXPECT_EQ((std::vector<std::wstring>{L"atlas", L"broken"}), Options(*pC, 12));
    Buffers b;
    pC->Generate(nullptr, nullptr, b.pointers, 1);
    const Primitive &p = Only(b);
    // u = x + offset + (scale / horz) w c: the last vertex at (15, 13).
    EXPECT_FLOAT_EQ(10.0f, p.uvs[0].x);
    EXPECT_FLOAT_EQ(7.0f, p.uvs[0].y);
    // Vertex 8 is the last of the 3 x 3 grid: 10 + (5 / 2) * 2 = 15 and 7 + (6 / 2) * 2 = 13. The
    // coordinates stay in the rectangle's units rather than 0 to 1.
    EXPECT_FLOAT_EQ(15.0f, p.uvs[8].x);
    EXPECT_FLOAT_EQ(13.0f, p.uvs[8].y);
    // A missing asset keeps the rectangle, a failing image resets it, and
    // so does an empty name.
    pC->SetParameterString(12, L"missing");
    EXPECT_EQ(10, pC->GetAtlasRect()[0]);
    pC->SetParameterString(12, L"broken");
    EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 1}), std::vector<int32_t>(pC->GetAtlasRect(), pC->GetAtlasRect() + 4));
    // The failing image has just reset the rectangle, so it is loaded again to give the empty name
    // something to clear.
    pC->SetParameterString(12, L"atlas");
    pC->SetParameterString(12, L"");
    EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 1}), std::vector<int32_t>(pC->GetAtlasRect(), pC->GetAtlasRect() + 4));
}

TEST(StandardMesh, GridsBeyondThePrimitiveCapsWriteNothing)
{
    // 10^6 x 10^6 cells would reserve 6 x 10^12 indices; 65536 x 65536 cells
    // wrap to no indices at all in 32 bits.
    const int32_t sizes[][2] = {{1000000, 1000000}, {65536, 65536}, {2048, 2048}};
    // The 2048 x 2048 grid does not wrap: it needs 25165824 indices, which fit in 32 bits, so an
    // overflow check alone would let it through.
    for (const auto &s : sizes)
    {
        SCOPED_TRACE(s[0]);
        Standard c;
        c.SetParameterInteger(6, s[0]);
        c.SetParameterInteger(7, s[1]);
        Buffers b;
        Build(c, b);
        // The grid has to be rejected before the buffer is asked for space, not after a failed
        // reservation.
        EXPECT_EQ(0, b.Reservations());
        EXPECT_TRUE(b.buffers[0].m_primitives.empty());
    }
}

TEST(StandardMesh, RefusedReservationWritesNothing)
{
    Standard c;
    Buffers b;
    b.buffers[0].m_iRefuse = 0;
    // Called directly because the status matters here: a refused reservation must reach the caller
    // as 7.
    EXPECT_EQ(7, c.Generate(nullptr, nullptr, b.pointers, 1));
    EXPECT_TRUE(b.buffers[0].m_primitives.empty());
}
