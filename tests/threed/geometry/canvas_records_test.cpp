// The canvas billboard records: defaults, copies, and a particle's life and
// fade.
#include "threed/geometry/k3d_canvas_records.h"

#include <gtest/gtest.h>

using KovaraGL::K3DCanvasBillboardParticleParam;
using KovaraGL::K3DCanvasBillboardPiece;

TEST(CanvasRecords, DefaultsAndCopies)
{
    // The object is const and declared without an initialiser, so it compiles only while the
    // record's own defaults cover its fields.
    const K3DCanvasBillboardPiece piece;
    EXPECT_EQ(0, piece.iImage);
    EXPECT_EQ(0.0f, piece.xOffset + piece.yOffset);
    EXPECT_EQ(1.0f, piece.xScale);
    EXPECT_EQ(1.0f, piece.yScale);
    EXPECT_EQ(0, piece.nTransparency);
    K3DCanvasBillboardPiece changed;
    changed.iImage = 3;
    changed.xOffset = -2.5f;
    changed.yScale = 0.5f;
    changed.nTransparency = 77;
    K3DCanvasBillboardPiece copy(changed), assigned;
    assigned = changed;
    // Copy construction and assignment go through the same checks. The four values set above
    // differ from the defaults, so a field left out of either copy would show.
    for (const K3DCanvasBillboardPiece *p : {&copy, &assigned})
    {
        EXPECT_EQ(3, p->iImage);
        EXPECT_EQ(-2.5f, p->xOffset);
        EXPECT_EQ(0.5f, p->yScale);
        EXPECT_EQ(77, p->nTransparency);
    }
    const K3DCanvasBillboardParticleParam param;
    EXPECT_EQ(0.0, param.vPosition.x + param.vPosition.y + param.vPosition.z);
    EXPECT_EQ(0.0, param.vVelocity.x + param.vVelocity.y + param.vVelocity.z);
    EXPECT_EQ(0.9, param.rDamping);
    EXPECT_EQ(1000u, param.msecLife);
    EXPECT_EQ(500u, param.msecFadeOut);
}

TEST(CanvasRecords, LifeAndFade)
{
    const K3DCanvasBillboardParticleParam param;
    struct Case
    {
        uint32_t age;
        int32_t transparency;
    } cases[] = {{0, 0}, {500, 0}, {501, 1}, {750, 128}, {999, 256}, {1000, 256}};
    // The expected values fit 256 - floor(r × 256 / 500), with r the life left. At age 501, r =
    // 499 gives 256 - 255 = 1; at 999, r = 1 gives 256 - 0.
    for (const Case &c : cases)
        EXPECT_EQ(c.transparency, param.FadeTransparency(c.age)) << c.age;
    EXPECT_FALSE(param.HasEnded(999));
    // The end is inclusive: a particle has ended at exactly msecLife.
    EXPECT_TRUE(param.HasEnded(1000));
    EXPECT_TRUE(param.HasEnded(1500));
    // A fade of 2^25 ms: r × 256 taken in 32 bits would wrap and give 129.
    K3DCanvasBillboardParticleParam slow;
    slow.msecLife = slow.msecFadeOut = 1u << 25;
    EXPECT_EQ(1, slow.FadeTransparency(1));
    EXPECT_EQ(128, slow.FadeTransparency(1u << 24));
    K3DCanvasBillboardParticleParam none;
    none.msecFadeOut = 0;
    // A zero fade length must not be divided by; the particle stays at 0 up to its last
    // millisecond.
    EXPECT_EQ(0, none.FadeTransparency(999));
}
