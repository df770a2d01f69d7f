// The view framework: the secondary producer list, the thread's current
// producer, the exterior bands with their fills and tiles, and the view
// producer's point mapping.
#include "codec/kgl_affine.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "common/kovaragl/window/kgl_window_view_producer.h"
#include "fake_view_producer.h"
#include "test_window.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KovaraGL;

namespace {

// Records fills and draws instead of painting.
class RecordingContext : public KGLPaintContext
{
public:
    // Position and scale of one drawn tile, which is all the band tests compare.
    struct Draw
    {
        int32_t x, y;
        float scale;
    };
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double, int32_t) override
    {
        m_Fills.push_back(KGLImageRect(x, y, width, height));
        // Overwritten by each fill, so it holds the colour of the last one.
        m_argb = argb;
        return 0;
    }
    int DrawImage(const KGLPaintParam &param, KGLImageObject *, const KGLImageRect *) override
    {
        // A draw without a matrix counts as scale 1. With one, a11 stands for the whole scale,
        // which is valid because the next check requires a22 to be equal.
        m_Draws.push_back({param.ptPaint.x, param.ptPaint.y, param.pAffine != nullptr ? param.pAffine->a11 : 1.0f});
        EXPECT_TRUE(param.pAffine == nullptr || param.pAffine->a11 == param.pAffine->a22);
        return 0;
    }
    std::vector<KGLImageRect> m_Fills;
    std::vector<Draw> m_Draws;
    uint32_t m_argb = 0;
};

class TestSecondary : public KGLSecondaryViewProducer
{
public:
    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *) override
    {
        // Taken during the call, since the current producer is cleared again afterwards and could
        // not be checked later. The null return means there is no context to paint.
        m_pSeenCurrent = KGLWindowViewFramework::GetCurrentSecondaryViewProducer();
        return nullptr;
    }
    void EndRender(KGLAbstractWindow *, K3DRenderContextInterface *) override {}
    void Present(KGLAbstractWindow *, bool) override {}
    bool IsStereo() override { return false; }
    bool HidesMainView() override { return false; }
    bool IsActive() override { return true; }
    KGLSecondaryViewProducer *m_pSeenCurrent = nullptr;
};

// Compares field by field, so a failure names the coordinate that differs.
void ExpectRect(const KGLImageRect &expected, const KGLImageRect &actual)
{
    EXPECT_EQ(expected.x, actual.x);
    EXPECT_EQ(expected.y, actual.y);
    EXPECT_EQ(expected.w, actual.w);
    EXPECT_EQ(expected.h, actual.h);
}

// Returns a new image that the caller must take over; the band test puts it straight into a smart
// reference. A zero width or height gives an image that never gets a buffer, used as the tile
// without area.
KGLImage *Tile(int32_t w, int32_t h)
{
    KGLImage *pImage = new KGLImage;
    if (w > 0 && h > 0)
    {
        KGLImageInfo info;
        info.format = 0x4000003;
        info.depth = 32;
        info.width = w;
        info.height = h;
        EXPECT_EQ(0, pImage->CreateBuffer(&info, 0, 1, 0));
    }
    return pImage;
}

} // namespace

TEST(ViewFramework, SecondaryProducerList)
{
    TestWindow window;
    KGLWindowViewFramework framework(&window, nullptr);
    TestSecondary a, b;
    EXPECT_EQ(1, framework.AddSecondaryViewProducer(nullptr, true));
    EXPECT_EQ(0, framework.AddSecondaryViewProducer(&a, true));
    // A duplicate is refused with 1 and changes nothing: the count stays at 1, and the false flag
    // does not take the primary role from a.
    EXPECT_EQ(1, framework.AddSecondaryViewProducer(&a, false));
    EXPECT_EQ(1u, framework.GetSecondaryViewProducerCount());
    EXPECT_EQ(&a, framework.GetPrimaryViewProducer());
    EXPECT_EQ(0, framework.AddSecondaryViewProducer(&b, false));

    EXPECT_EQ(1, framework.SetPrimaryViewProducer(nullptr, false)); // looked up, not listed
    EXPECT_EQ(0, framework.SetPrimaryViewProducer(&b, true));
    EXPECT_EQ(0, framework.SetPrimaryViewProducer(&a, false)); // not the primary: stays b
    EXPECT_EQ(&b, framework.GetPrimaryViewProducer());
    // Null together with true clears the primary, whereas null with false above is treated as a
    // producer to look up and fails.
    EXPECT_EQ(0, framework.SetPrimaryViewProducer(nullptr, true));
    EXPECT_EQ(nullptr, framework.GetPrimaryViewProducer());

    EXPECT_EQ(0, framework.SetPrimaryViewProducer(&a, true));
    // Removing the primary must also clear the primary pointer, or the framework would keep
    // pointing at a producer it no longer lists.
    EXPECT_EQ(0, framework.RemoveSecondaryViewProducer(&a));
    EXPECT_EQ(nullptr, framework.GetPrimaryViewProducer());
    EXPECT_EQ(1, framework.RemoveSecondaryViewProducer(&a));
    EXPECT_EQ(1u, framework.GetSecondaryViewProducerCount());
    EXPECT_EQ(&b, framework.GetSecondaryViewProducer(0));

    // The thread's current producer is seen inside its render call only.
    EXPECT_EQ(nullptr, KGLWindowViewFramework::GetCurrentSecondaryViewProducer());
    KGLWindowViewFramework::SetCurrentSecondaryViewProducer(&b);
    b.BeginRender(&window);
    // The setter is static and the value belongs to the thread, so it must be cleared here;
    // otherwise it would still point at the local b after this test ends.
    KGLWindowViewFramework::SetCurrentSecondaryViewProducer(nullptr);
    EXPECT_EQ(&b, b.m_pSeenCurrent);
    EXPECT_EQ(nullptr, KGLWindowViewFramework::GetCurrentSecondaryViewProducer());
}

TEST(ViewFramework, ExteriorBands)
{
    TestWindow window;
    // No view producer is needed, because DrawExteriorFrame is called directly and takes its
    // rectangles from the window.
    KGLWindowViewFramework framework(&window, nullptr);
    KSystem::KSmartReference<KGLImageObject> tile(Tile(64, 64)), tall(Tile(64, 100)), empty(Tile(0, 0));

    // A view equal to the client: no band, no fill.
    window.m_view = window.m_client;
    framework.SetExteriorBackgroundFrame(KGLWindowViewFramework::exteriorFillColor, 0xFF102030, tile, nullptr, nullptr,
                                         nullptr, nullptr);
    RecordingContext none;
    framework.DrawExteriorFrame(&none);
    EXPECT_TRUE(none.m_Fills.empty());
    EXPECT_TRUE(none.m_Draws.empty());

    // Pillarbox: the left band's tiles align on its right edge.
    window.m_view = KGLImageRect(100, 0, 600, 600);
    // The background set above stays in force; just the view has moved, and the next draw must
    // pick up the new rectangle.
    RecordingContext pillar;
    framework.DrawExteriorFrame(&pillar);
    ASSERT_EQ(2u, pillar.m_Fills.size());
    ExpectRect(KGLImageRect(0, 0, 100, 600), pillar.m_Fills[0]);
    ExpectRect(KGLImageRect(700, 0, 100, 600), pillar.m_Fills[1]);
    EXPECT_EQ(0xFF102030u, pillar.m_argb);
    // Left: columns -28 and 36 over rows 0..576 (10 rows); right: 700 and
    // 764.
    ASSERT_EQ(40u, pillar.m_Draws.size());
    // Two 64-pixel tiles are needed to cover a 100-pixel band, so the first starts at 100 - 128 =
    // -28. Rows are drawn left to right: draws 0 and 1 share the top row, and draw 19 ends the
    // tenth row.
    EXPECT_EQ(-28, pillar.m_Draws[0].x);
    EXPECT_EQ(36, pillar.m_Draws[1].x);
    EXPECT_EQ(36 + 64, 100);
    EXPECT_EQ(0, pillar.m_Draws[0].y);
    EXPECT_EQ(576, pillar.m_Draws[19].y);
    EXPECT_EQ(700, pillar.m_Draws[20].x);
    EXPECT_EQ(1.0f, pillar.m_Draws[0].scale);

    // Stretched: a 100-pixel-high tile in 600 pixels draws at scale 6.
    framework.SetExteriorBackgroundFrame(KGLWindowViewFramework::exteriorStretchImage, 0, tall, nullptr, nullptr,
                                         nullptr, nullptr);
    RecordingContext stretched;
    framework.DrawExteriorFrame(&stretched);
    EXPECT_TRUE(stretched.m_Fills.empty());
    ASSERT_EQ(2u, stretched.m_Draws.size());
    EXPECT_EQ(6.0f, stretched.m_Draws[0].scale);
    // At scale 6 the 64-pixel tile is 384 wide, so a single one covers the band. Its right edge
    // sits on the view's left edge at 100, which puts its start at -284.
    EXPECT_EQ(100 - 384, stretched.m_Draws[0].x);

    // A tile without area draws nothing and returns.
    for (uint32_t nFlags : {0u, 2u})
    {
        // A width of 0 gives no step to tile by and a height of 0 nothing to divide the band's
        // height by, so such an image has to be skipped before either is used.
        framework.SetExteriorBackgroundFrame(nFlags, 0, nullptr, empty, empty, nullptr, nullptr);
        RecordingContext skipped;
        framework.DrawExteriorFrame(&skipped);
        EXPECT_TRUE(skipped.m_Draws.empty());
    }
}

TEST(ViewProducer, ViewToClientAndBack)
{
    FakeViewProducer producer;
    // The fields are in the order a11, a12, a21, a22 and then the two offsets. The point (12.5,
    // -7.25) maps to x = 18.75 + 3.625 + 100 = 122.375 and y = 3.125 - 14.5 - 20 = -31.375.
    producer.m_affine = {1.5f, 0.25f, -0.5f, 2.0f, 100.0f, -20.0f};
    double point[2] = {12.5, -7.25};
    producer.ViewToClient(point);
    EXPECT_DOUBLE_EQ(1.5 * 12.5 + -0.5 * -7.25 + 100.0, point[0]);
    EXPECT_DOUBLE_EQ(0.25 * 12.5 + 2.0 * -7.25 - 20.0, point[1]);
    // Works in place on the mapped point. The determinant is 3 + 0.125 = 3.125, and a small
    // tolerance allows for rounding in the inverse.
    producer.ClientToView(point);
    EXPECT_NEAR(12.5, point[0], 1e-9);
    EXPECT_NEAR(-7.25, point[1], 1e-9);

    // 2 * 2 - 1 * 4 = 0, so there is no inverse. The point must then become (0, 0) whatever it
    // was, not infinity or NaN from a division by zero.
    producer.m_affine = {2.0f, 1.0f, 4.0f, 2.0f, 5.0f, 6.0f}; // det 0
    for (double x : {0.0, 33.0, -1e6})
    {
        double p[2] = {x, 17.0};
        producer.ClientToView(p);
        EXPECT_EQ(0.0, p[0]);
        EXPECT_EQ(0.0, p[1]);
    }
}
