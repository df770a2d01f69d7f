// The mesh-buffer item as a particle render target: the sprite frames by
// their geometric properties over random directions, rolls, sizes and
// ratios (the near-vertical and zero-length branches included), matrix
// instances with and without matrix records, refused counts, and the
// transform from world space into the item.
#include <gtest/gtest.h>

#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <cmath>
#include <vector>

using namespace KovaraGL;
// Feeds sprites and matrix instances into the item's particle interface and inspects the working
// list of its instancing serializer. Calls append to that list, so later results are found behind
// earlier ones, and the tests index them by that order. The sprite frames are checked by lengths,
// angles and handedness instead of against a second copy of the formula. The last test leaves the
// list aside and checks the transform that takes world positions into the item's own space.
typedef K3DMeshBufferItemSerializer Item;

namespace {

struct Column
{
    double x, y, z;
};

// Takes the upper three elements of a column: columns 0 to 2 are the axes of the frame, and column
// 3 would be its position.
Column ColumnOf(const K4DFloatMatrix &m, int c)
{
    return {m.m[0][c], m.m[1][c], m.m[2][c]};
}

double Dot(const Column &a, const Column &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Column Cross(const Column &a, const Column &b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The fixed starting state repeats the same sequence in each run. Next returns values from -1 up
// to, but not including, 1, because the wrapped 32-bit state is read as signed and divided by
// 2^31.
struct Draw
{
    uint32_t state = 777;
    double Next()
    {
        state = state * 251 + 9685387;
        return (double)(int32_t)state / 2147483648.0;
    }
};

} // namespace

// Sends the same 2000 sprites twice, first with a roll and then with the roll set to 0. The second
// pass gives a reference frame for each sprite, from which the effect of the roll can be measured.
TEST(MeshBufferParticles, SpriteFramesTurnZOntoTheDirectionAndRoll)
{
    Item item;
    Draw draw;
    const uint32_t n = 2000;
    std::vector<K3DFloatVector4> positions(n), orientations(n), unrolled(n);
    std::vector<float> sizes(n), ratios(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        positions[i] = K3DFloatVector4((float)draw.Next(), (float)draw.Next(), (float)draw.Next(), 0);
        float x = (float)draw.Next(), y = (float)draw.Next(), z = (float)draw.Next();
        if (i % 10 == 1)
            x = z = 0; // straight up or down: no horizontal step
        if (i % 10 == 2)
            x = y = z = 0; // no direction at all
        if (i % 10 == 3)
            x = 1e-12f, z = -1e-12f; // below the horizontal limit
        // The fourth component is the roll angle in radians, here between -3 and 3; the first
        // three give the direction, which need not have unit length.
        orientations[i] = K3DFloatVector4(x, y, z, (float)(3 * draw.Next()));
        unrolled[i] = K3DFloatVector4(x, y, z, 0);
        // Sizes start at 0.1 and ratios at 0.2, so the divisions by s and k in the checks never
        // meet a zero.
        sizes[i] = (float)(0.1 + std::fabs(draw.Next()) * 3);
        ratios[i] = (float)(0.2 + std::fabs(draw.Next()) * 2);
    }
    item.SetParticleSprites(n, positions.data(), nullptr, nullptr, sizes.data(), orientations.data(), ratios.data());
    item.SetParticleSprites(n, positions.data(), nullptr, nullptr, sizes.data(), unrolled.data(), ratios.data());
    K3DItemInstancingSerializer &list = *item.GetInstancingSerializer();
    ASSERT_EQ(2 * n, list.GetWorkingCount());
    for (uint32_t i = 0; i < n; ++i)
    {
        SCOPED_TRACE(i);
        const K4DFloatMatrix &m = list.GetWorkingMatrices()[i];
        // The unrolled sprite i sits n places further on, since the second call appended its n
        // entries after those of the first.
        const K4DFloatMatrix &u = list.GetWorkingMatrices()[n + i];
        // The ratio stretches the first axis only: its length is size times ratio, while the other
        // two keep the plain size.
        const double s = sizes[i], k = sizes[i] * ratios[i], a = orientations[i].w;
        const Column c0 = ColumnOf(m, 0), c1 = ColumnOf(m, 1), c2 = ColumnOf(m, 2);
        EXPECT_NEAR(k, std::sqrt(Dot(c0, c0)), 1e-6 * k);
        EXPECT_NEAR(s, std::sqrt(Dot(c1, c1)), 1e-6 * s);
        EXPECT_NEAR(s, std::sqrt(Dot(c2, c2)), 1e-6 * s);
        EXPECT_NEAR(0, Dot(c0, c1) / (k * s), 1e-6);
        EXPECT_NEAR(0, Dot(c0, c2) / (k * s), 1e-6);
        EXPECT_NEAR(0, Dot(c1, c2) / (s * s), 1e-6);
        // The scaled triple product is +1 for a right-handed frame and would be -1 for a mirrored
        // one, which the length and right-angle checks could not tell apart.
        EXPECT_NEAR(1, Dot(Cross(c0, c1), c2) / (k * s * s), 1e-6);
        const double x = orientations[i].x, y = orientations[i].y, z = orientations[i].z;
        const double f = std::sqrt(x * x + y * y + z * z), g = std::sqrt(x * x + z * z);
        // A direction of no usable length falls back to the z axis, so such sprites keep an
        // unturned third axis.
        const Column d = f > 1e-10 ? Column{x / f, y / f, z / f} : Column{0, 0, 1};
        EXPECT_NEAR(1, Dot(c2, d) / s, 1e-6);
        // Unrolled, the first axis lies horizontal (or is x itself when the
        // horizontal step is left out); the roll turns it by the angle.
        const Column u0 = ColumnOf(u, 0);
        if (g > 1e-10)
            EXPECT_NEAR(0, u0.y / k, 1e-6);
        else
            EXPECT_NEAR(1, u0.x / k, 1e-6);
        // Both first axes have length k, so their dot product divided by k squared is the cosine
        // of the angle between them, which must be the roll.
        EXPECT_NEAR(std::cos(a), Dot(c0, u0) / (k * k), 1e-6);
        EXPECT_EQ(positions[i].x, m.m[0][3]);
        EXPECT_EQ(positions[i].z, m.m[2][3]);
        EXPECT_EQ(1.0f, m.m[3][3]);
        // No colours were passed, so the multiply colour must be opaque white, which changes
        // nothing.
        EXPECT_EQ(0xFFFFFFFFu, list.GetWorkingColors()[i].rgbMul);
    }
}

// Without orientations the frame is a plain diagonal: size 2 and ratio 3 give 6, 2 and 2, with the
// position in the last column.
TEST(MeshBufferParticles, PlainSpritesScaleTheAxes)
{
    Item item;
    const K3DFloatVector4 p(1, 2, 3, 0);
    const Color3D color(0x80FF0000u, 5);
    const float size = 2, ratio = 3;
    item.SetParticleSprites(1, &p, nullptr, &color, &size, nullptr, &ratio);
    // A count of zero adds nothing even with valid pointers, so the list still has one entry
    // below.
    item.SetParticleSprites(0, &p, nullptr, &color, &size, nullptr, &ratio);
    K3DItemInstancingSerializer &list = *item.GetInstancingSerializer();
    ASSERT_EQ(1u, list.GetWorkingCount());
    const K4DFloatMatrix &m = list.GetWorkingMatrices()[0];
    EXPECT_EQ(6.0f, m.m[0][0]);
    EXPECT_EQ(2.0f, m.m[1][1]);
    EXPECT_EQ(2.0f, m.m[2][2]);
    EXPECT_EQ(0.0f, m.m[0][1]);
    EXPECT_EQ(3.0f, m.m[2][3]);
    EXPECT_EQ(0x80FF0000u, list.GetWorkingColors()[0].rgbMul);
    EXPECT_EQ(5u, list.GetWorkingColors()[0].rgbAdd);
}

// Each range yields at most one instance, placed at the first position of the range; matrix and
// colour come from the same instance. The third range starts at position 3, past the last index 2,
// and is left out.
TEST(MeshBufferParticles, MatrixInstancesTakeTheirPointAndSkipRangesPastThePositions)
{
    Item item;
    const K3DFloatVector4 points[3] = {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}};
    // Two instances of one and two positions: three positions in all.
    const K3DParticleRenderTarget::Range ranges[3] = {{2, 1, 0}, {0, 2, 1}, {3, 0, 2}};
    K3DFloatMatrix matrices[3];
    for (int i = 0; i < 3; ++i)
    {
        matrices[i] = K3DFloatMatrix(1, 1, 1);
        // A different off-diagonal value in each matrix shows which one reached which entry.
        matrices[i].m01 = (float)(i + 1);
    }
    const Color3D colors[3] = {{1, 0}, {2, 0}, {3, 0}};
    item.SetParticleInstances(3, points, ranges, nullptr, colors, matrices);
    K3DItemInstancingSerializer &list = *item.GetInstancingSerializer();
    ASSERT_EQ(2u, list.GetWorkingCount());
    // Range 0 starts at position 2, whose x is 3, and takes matrix 0 with its m01 of 1.
    EXPECT_EQ(3.0f, list.GetWorkingMatrices()[0].m[0][3]);
    EXPECT_EQ(1.0f, list.GetWorkingMatrices()[0].m[0][1]);
    // Range 1 covers positions 0 and 1 but gives a single entry at position 0, with matrix 1 and
    // colour 1.
    EXPECT_EQ(1.0f, list.GetWorkingMatrices()[1].m[0][3]);
    EXPECT_EQ(2.0f, list.GetWorkingMatrices()[1].m[0][1]);
    EXPECT_EQ(2u, list.GetWorkingColors()[1].rgbMul);
    EXPECT_EQ(1u, list.GetWorkingColors()[0].rgbMul);

    // Without matrix records the frame is the identity.
    const K3DParticleRenderTarget::Range first = {0, 1, 0};
    item.SetParticleInstances(1, points, &first, nullptr, nullptr, nullptr);
    ASSERT_EQ(3u, list.GetWorkingCount());
    const K4DFloatMatrix &m = list.GetWorkingMatrices()[2];
    EXPECT_EQ(1.0f, m.m[0][0]);
    EXPECT_EQ(0.0f, m.m[0][1]);
    EXPECT_EQ(1.0f, m.m[2][2]);
    EXPECT_EQ(0xFFFFFFFFu, list.GetWorkingColors()[2].rgbMul);
}

// The arrays hold a single element, so an attempt to process the stated count would read far
// outside them. In 32 bits the size 2^27 × 64 = 2^33 would even wrap to 0.
TEST(MeshBufferParticles, CountsTooLargeForTheScratchAddNothing)
{
    Item item;
    const K3DFloatVector4 p(1, 2, 3, 0);
    const K3DParticleRenderTarget::Range range = {0, 1, 0};
    // 2^27 matrices of 64 bytes pass 2^31 bytes: refused before any read.
    item.SetParticleSprites(1u << 27, &p, nullptr, nullptr, nullptr, nullptr, nullptr);
    item.SetParticleInstances(1u << 27, &p, &range, nullptr, nullptr, nullptr);
    EXPECT_EQ(0u, item.GetInstancingSerializer()->GetWorkingCount());
    EXPECT_TRUE(item.IsInstanceTarget());
    // Starts at 5 to show that the length is set to 0 although the call returns false.
    double rSeconds = 5;
    EXPECT_FALSE(item.GetAnimationLength(rSeconds));
    EXPECT_EQ(0.0, rSeconds);
    EXPECT_EQ(1, item.GetAnimationFrameCount());
}

// The result is a matrix and an offset to be added after it. Together they undo the item's
// position, rotation and zoom, so the item's own position has to land on zero.
TEST(MeshBufferParticles, ParticleTransformMapsTheItemsPlaceToZero)
{
    Item item;
    const K3DVector p(3, -2, 7);
    K3DMatrix r(1, 1, 1);
    // Two rotations about different axes make a matrix that is not symmetric, so using it in place
    // of its inverse would fail the second check.
    r.RotateY(std::sin(0.7), std::cos(0.7));
    r.RotateX(std::sin(-0.3), std::cos(-0.3));
    item.SetParameterMatrix(1, r);
    item.SetParameterVector(2, K3DVector(2, 2, 2));
    item.SetParameterVector(0, p);
    K3DMatrix m;
    K3DVector o;
    item.GetParticleTransform(m, o);
    K3DVector mapped;
    m.TransformVector(mapped, p);
    EXPECT_NEAR(0, mapped.x + o.x, 1e-12);
    EXPECT_NEAR(0, mapped.y + o.y, 1e-12);
    EXPECT_NEAR(0, mapped.z + o.z, 1e-12);
    // A point one unit along the item's x axis (zoom 2) maps to (0.5, 0, 0).
    K3DVector q(p.x + r.m00, p.y + r.m10, p.z + r.m20);
    m.TransformVector(mapped, q);
    EXPECT_NEAR(0.5, mapped.x + o.x, 1e-12);
    EXPECT_NEAR(0, mapped.y + o.y, 1e-12);
}
