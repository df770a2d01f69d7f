// The software paint buffer's target handling: attaching locks the target
// and the z buffer over the view, clearing fills only the view, detaching
// unlocks; the gradation settings; the checks every fill makes first.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "image_test_support.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

// Reads one pixel under a lock of its own. The tests call it while no target is attached, since an
// attached image is already locked by the buffer.
uint32_t Pixel(KGLImageObject &image, int x, int y)
{
    KGLImageInfo info;
    const uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    if (p == nullptr)
        return 0xDEADBEEF;
    // The word is copied out before the unlock, after which p must not be used.
    uint32_t v;
    std::memcpy(&v, p + y * info.pitchLine + x * info.pitchPixel, 4);
    image.UnlockBuffer(lockRead);
    return v;
}

// An 8 x 6 target and a z buffer of the same layout. m_buffer is declared last and so destroyed
// first, which matters for a test that ends with m_target still attached.
class PaintBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KGLImageInfo info = Info(formatARGB, 32, 8, 6);
        ASSERT_EQ(m_target.CreateBuffer(&info, 0, 1, 0), 0);
        ASSERT_EQ(m_z.CreateBuffer(&info, 0, 1, 0), 0);
    }

    KGLSmartImage m_target;
    KGLSmartImage m_z;
    KGLPaintBuffer m_buffer;
};

} // namespace

TEST_F(PaintBufferTest, ClassAndDefaults)
{
    EXPECT_TRUE(m_buffer.IsKindOf(&KGLPaintParameterContext::m_RuntimeClass));
    EXPECT_TRUE(m_buffer.IsKindOf(&KGLPaintContextInterface::m_RuntimeClass));
    EXPECT_TRUE(m_buffer.IsKindOf(&KGLDrawContextInterface::m_RuntimeClass));
    // Smooth stretching is the default, so a draw that wants the unsmooth path has to ask for it.
    EXPECT_EQ(m_buffer.GetPaintFlags(), paintSmoothStretch);
    EXPECT_EQ(m_buffer.GetGradationMode(), KGLPaintBuffer::gradationNone);
    EXPECT_EQ(m_buffer.GetTargetImage(), nullptr);
    // The draw-context face reaches the same fills.
    KGLDrawContextInterface &draw = m_buffer;
    // The two results tell the checks apart: 3 is a refused argument, 1 a valid call that could
    // not be carried out. Colour 0 gives 3 although nothing is attached, so the colour is checked
    // first.
    EXPECT_EQ(draw.FillRectangle(0, 0, 4, 4, 0, 0, 0), 3); // colour 0 without a gradation
    EXPECT_EQ(draw.FillRectangle(0, 0, 4, 4, 0xFF00FF00u, 0, 0), 1); // nothing attached
}

TEST_F(PaintBufferTest, AttachLocksTheViewAndClearFillsOnlyIt)
{
    // x, y, width, height: the view covers columns 2 to 5 and rows 1 to 3 of the target.
    const KGLImageRect view(2, 1, 4, 3);
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, &m_z, &view), 0);
    EXPECT_EQ(m_buffer.GetTargetImage(), &m_target);
    EXPECT_EQ(m_buffer.GetTargetZBuffer(), &m_z);
    KGLImageRect port;
    ASSERT_EQ(m_buffer.GetViewPort(&port), 0);
    EXPECT_EQ(port.x, 2);
    EXPECT_EQ(port.w, 4);
    // The number of workers is the processor count, but not more than 4.
    EXPECT_EQ(m_buffer.GetWorkerCount(), std::min<uint32_t>(KSystem::g_cpuLogicalCount, 4));

    // Flags 0 clear both buffers. The next clear changes the colour alone, so the target must end
    // with the second colour and z with the value from this first clear.
    EXPECT_EQ(m_buffer.FillClearTarget(0xFF000000u, 0), 0); // both
    EXPECT_EQ(m_buffer.Flush(), 0);
    EXPECT_EQ(m_buffer.FillClearTarget(0x11223344u, clearTargetColor), 0);
    EXPECT_EQ(m_buffer.Finish(), 0);
    EXPECT_EQ(m_buffer.DetachTargetImage(), 0);
    EXPECT_EQ(m_buffer.GetTargetImage(), nullptr);

    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Outside the view both images must keep the 0 they were created with, which catches a
            // clear that runs over whole rows.
            const bool bInside = x >= 2 && x < 6 && y >= 1 && y < 4;
            EXPECT_EQ(Pixel(m_target, x, y), bInside ? 0x11223344u : 0u) << x << "," << y;
            EXPECT_EQ(Pixel(m_z, x, y), bInside ? KGLPaintBuffer::kClearedZ : 0u) << x << "," << y;
        }
    }

    // Clear flags 2: the z buffer only.
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, &m_z, nullptr), 0);
    const uint32_t seven = 7;
    KGLImageInfo info;
    // Pixel 0,0 lay outside the first view and still holds 0 in both images. Now the view is the
    // whole image, so z must change there while the white must not reach the target.
    EXPECT_EQ(m_buffer.FillClearTarget(0xFFFFFFFFu, clearTargetZBuffer), 0);
    EXPECT_EQ(m_buffer.DetachTargetImage(), 0);
    EXPECT_EQ(Pixel(m_target, 0, 0), 0u);
    EXPECT_EQ(Pixel(m_z, 0, 0), KGLPaintBuffer::kClearedZ);
    // Detaching unlocked both: they lock for writing again.
    uint8_t *p = m_target.LockBuffer(&info, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, &seven, 4);
    m_target.UnlockBuffer(lockWrite);
    EXPECT_EQ(Pixel(m_target, 0, 0), 7u);
}

TEST_F(PaintBufferTest, AttachFailures)
{
    // No target is a bad argument and gives 3; a target that is there but cannot be attached gives
    // 1 in the cases below.
    EXPECT_EQ(m_buffer.AttachTargetImage(nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(m_buffer.GetTargetImage(), nullptr);

    // The view starts at 20, 20, beyond the 8 x 6 target, so no part of it is left to lock.
    const KGLImageRect outside(20, 20, 4, 4);
    EXPECT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, &outside), 1);
    EXPECT_EQ(m_buffer.GetTargetImage(), nullptr);
    // Clearing without a target succeeds and does nothing, unlike the fills, which return 1 in
    // that state.
    EXPECT_EQ(m_buffer.FillClearTarget(0xFFFFFFFFu, 0), 0); // nothing locked: nothing cleared
    EXPECT_EQ(Pixel(m_target, 0, 0), 0u);

    // A target of DXT1 blocks is refused and left unlocked.
    KGLSmartImage blocks;
    KGLImageInfo info = Info(formatRGB | formatTypeDXT1, 4, 8, 8);
    ASSERT_EQ(blocks.CreateBuffer(&info, 0, 1, 0), 0);
    EXPECT_EQ(m_buffer.AttachTargetImage(&blocks, nullptr, nullptr), 1);
    EXPECT_EQ(m_buffer.GetTargetImage(), nullptr);
    KGLImageInfo locked;
    // Locking for writing works and still reports DXT1, so the refused attach neither kept a lock
    // nor changed the image's format.
    ASSERT_NE(blocks.LockBuffer(&locked, lockWrite, nullptr), nullptr);
    EXPECT_NE(locked.format & formatTypeDXT1, 0u);
    blocks.UnlockBuffer(lockWrite);

    // A z buffer that does not lock detaches the target again.
    KGLSmartImage empty;
    EXPECT_EQ(m_buffer.AttachTargetImage(&m_target, &empty, nullptr), 1);
    EXPECT_EQ(m_buffer.GetTargetImage(), nullptr);
    // Attaching the same target again shows that the failed call gave back the lock it had already
    // taken on it.
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    EXPECT_EQ(m_buffer.DetachTargetImage(), 0);
}

TEST_F(PaintBufferTest, FillChecksComeFirst)
{
    const float triangle[6] = {0, 0, 4, 0, 0, 4};
    EXPECT_EQ(m_buffer.FillPolygon(triangle, 3, 0, 0, 0), 3);           // colour 0, no gradation
    EXPECT_EQ(m_buffer.FillPolygon(triangle, 2, 0xFF0000FFu, 0, 0), 3); // too few points
    // With colour and count valid, the missing target is what remains, and the result changes from
    // 3 to 1.
    EXPECT_EQ(m_buffer.FillPolygon(triangle, 3, 0xFF0000FFu, 0, 0), 1); // nothing attached
    EXPECT_EQ(m_buffer.DrawLines(triangle, 2, 0, 0, 0), 3);
    EXPECT_EQ(m_buffer.DrawPoints(triangle, 3, 0xFF0000FFu, 0, 0), 1);
    // DrawImage reports a missing target as 3, where the fills report 1.
    EXPECT_EQ(m_buffer.DrawImage(KGLPaintParam(), &m_target, nullptr), 3); // no target

    const uint32_t colours[2] = {0xFF000000u, 0xFFFFFFFFu};
    ASSERT_EQ(m_buffer.SetLinearGradation(0, 0, 4, 0, colours, 2), 0);
    // The gradation lifts the ban on colour 0, so the call gets as far as the missing target.
    EXPECT_EQ(m_buffer.FillPolygon(triangle, 3, 0, 0, 0), 1); // a gradation needs no colour
    ASSERT_EQ(m_buffer.AttachTargetImage(&m_target, nullptr, nullptr), 0);
    EXPECT_EQ(m_buffer.DrawImage(KGLPaintParam(), nullptr, nullptr), 3);
    // Outside the view nothing is visible, which is success.
    const float away[6] = {100, 100, 104, 100, 100, 104};
    EXPECT_EQ(m_buffer.FillPolygon(away, 3, 0, 0, 0), 0);
}

TEST_F(PaintBufferTest, GradationSettings)
{
    const uint32_t colours[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
    ASSERT_EQ(m_buffer.SetLinearGradation(1, 2, 11, 2, colours, 3), 0);
    EXPECT_EQ(m_buffer.GetGradationMode(), KGLPaintBuffer::gradationLinear);
    EXPECT_EQ(m_buffer.GetGradationColors(), std::vector<uint32_t>(colours, colours + 3));
    float x, y;
    m_buffer.GetGradationOrigin(&x, &y);
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 2.0f);
    // (ex, ey) (count - 1) / L^2: one table step per 5 pixels.
    m_buffer.GetLinearDirection(&x, &y);
    // The vector is 10, 0 with three colours, so x is 10 * 2 / 100 = 0.2: pixel 6, 5 pixels from
    // the start, reaches the second colour.
    EXPECT_FLOAT_EQ(x, 0.2f);
    EXPECT_EQ(y, 0.0f);
    // Equal end points have length 0. The direction is left at 0, 0, which avoids a division by
    // zero, and the call still succeeds.
    ASSERT_EQ(m_buffer.SetLinearGradation(3, 3, 3, 3, colours, 3), 0); // zero length: unscaled
    m_buffer.GetLinearDirection(&x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);

    const double pi = 3.14159265358979323846;
    struct Case
    {
        float angle;
        double offset;
    };
    // The offset is 4 pi minus the angle after it is brought into 0 to 2 pi. For -1 that angle is
    // 2 pi - 1, giving 2 pi + 1; for 7 it is 7 - 2 pi, giving 6 pi - 7.
    const Case cases[] = {{0, 4 * pi}, {1, 4 * pi - 1}, {-1, 2 * pi + 1}, {float(7), 6 * pi - 7}};
    for (const Case &c : cases) {
        ASSERT_EQ(m_buffer.SetCircularGradation(5, 6, c.angle, colours, 2), 0);
        EXPECT_EQ(m_buffer.GetGradationMode(), KGLPaintBuffer::gradationCircular);
        // The angle is passed as a float, so the offset is compared with a tolerance.
        EXPECT_NEAR(m_buffer.GetCircularOffset(), c.offset, 1e-5) << c.angle;
    }
    // Two colours, not three: setting the circular gradation replaced the table of the linear one.
    EXPECT_EQ(m_buffer.GetGradationColors().size(), 2u);

    // An empty table or a non-finite position is refused; the setting stays.
    EXPECT_EQ(m_buffer.SetLinearGradation(0, 0, 1, 1, colours, 0), 3);
    // Arguments are checked before anything is stored, so the circular mode from the loop is still
    // in place after the three refused calls.
    EXPECT_EQ(m_buffer.SetCircularGradation(0, 0, std::nanf(""), colours, 3), 3);
    EXPECT_EQ(m_buffer.SetLinearGradation(0, 0, INFINITY, 1, colours, 3), 3);
    EXPECT_EQ(m_buffer.GetGradationMode(), KGLPaintBuffer::gradationCircular);
    EXPECT_EQ(m_buffer.ResetGradation(), 0);
    EXPECT_EQ(m_buffer.GetGradationMode(), KGLPaintBuffer::gradationNone);
}
