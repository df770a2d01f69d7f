// Atlases: size estimates, every frame copied into one image and turned
// into a view of its place, the edge ring of opaque pictures, frames of
// differing sizes, and who keeps the pixels alive.
#include "common/kovaragl/kgl_area_allocator.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

// The largest int32_t, so that the atlas size limit never decides a placement unless a test passes
// its own.
constexpr int32_t kNoLimit = 0x7FFFFFFF;

uint32_t ColorOf(KGLImageObject &image, uint32_t x, uint32_t y)
{
    // The start value shows up in a failed comparison if GetPixelColor writes nothing; starting
    // from 0 would pass for a clear margin pixel.
    uint32_t argb = 0xDEADBEEFu;
    image.GetPixelColor(&argb, x, y);
    return argb;
}

// An opaque picture whose every pixel has its own colour.
void PaintDistinct(KGLImageObject &image, uint32_t seed)
{
    // Red holds the seed, green the row and blue the column, so an expected colour can be worked
    // out by hand: seed 1 at (5, 3) is 0xFF010305. This holds while the sides and the seed stay
    // within 256.
    const KGLSize size = image.GetImageSize();
    for (int32_t y = 0; y < size.h; ++y)
        for (int32_t x = 0; x < size.w; ++x)
            image.SetPixelColor(x, y, 0xFF000000u | (seed << 16) | uint32_t(y << 8) | uint32_t(x));
}

// The smallest size is 0 x 0, so the expected atlas sizes in the tests come from the pictures and
// margins alone.
KGLBuildAtlasParam Param(uint32_t flags, int32_t margin, KGLSize sizeMax = KGLSize(kNoLimit, kNoLimit))
{
    KGLBuildAtlasParam param;
    param.flags = flags;
    param.nMargin = margin;
    param.sizeAtlasMin = KGLSize(0, 0);
    param.sizeAtlasMax = sizeMax;
    return param;
}

} // namespace

TEST(ImageAtlas, EstimateAddsTheMarginAndRoundsToPowersOfTwo)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(100, 50, formatARGB, 32, 0, 1, 0), 0);
    // The null entry is passed over and takes no number: one picture is placed, and used[0] is 0
    // although the picture stands at index 1.
    KGLImageObject *images[] = {nullptr, &image};
    KGLSize size;
    uint32_t used[1] = {99};
    // A margin of 1 is added on both sides: 100 + 2 = 102 and 50 + 2 = 52. The limit of 0 does not
    // hold the estimate back.
    EXPECT_EQ(KGLImageObject::EstimateAtlasSize(&size, images, 2, false, 1, 0, used), 1u);
    EXPECT_EQ(size.w, 102);
    EXPECT_EQ(size.h, 52);
    EXPECT_EQ(used[0], 0u);
    // With rounding on, each side goes up to the next power of two by itself, 102 to 128 and 52 to
    // 64, so the atlas need not be square.
    EXPECT_EQ(KGLImageObject::EstimateAtlasSize(&size, images, 2, true, 1, 0, nullptr), 1u);
    EXPECT_EQ(size.w, 128);
    EXPECT_EQ(size.h, 64);
    // Past the size limit nothing is placed.
    EXPECT_EQ(KGLImageObject::EstimateAtlasSize(&size, images, 2, true, 1, 100, nullptr), 0u);
    // The smallest estimate is 16 x 16.
    KGLImage small;
    ASSERT_EQ(small.CreateImage(3, 2, formatARGB, 32, 0, 1, 0), 0);
    KGLImageObject *smallImages[] = {&small};
    EXPECT_EQ(KGLImageObject::EstimateAtlasSize(&size, smallImages, 1, false, 0, 0, nullptr), 1u);
    EXPECT_EQ(size.w, 16);
    EXPECT_EQ(size.h, 16);
    // A negative margin is refused.
    EXPECT_EQ(KGLImageObject::EstimateAtlasSize(&size, images, 2, false, -1, 0, nullptr), 0u);
    // The refused call also clears the size, which still held 16 from the estimate before.
    EXPECT_EQ(size.w, 0);
}

TEST(ImageAtlas, FramesBecomeViewsOfTheAtlasWithAnEdgeRingAroundOpaquePictures)
{
    // The counter stands outside the inner block so that both images are destroyed, and their
    // buffers let go, before the balance is checked.
    kgl_test::BlockCounter counter;
    {
        KGLImage opaque;
        ASSERT_EQ(opaque.CreateImage(6, 4, formatRGB, 24, 0, 1, 0), 0);
        PaintDistinct(opaque, 1);
        KGLImage translucent;
        ASSERT_EQ(translucent.CreateImage(3, 5, formatARGB, 32, 0, 1, 0), 0);
        PaintDistinct(translucent, 2);
        KGLImageObject *images[] = {&opaque, &translucent};
        const KGLBuildAtlasParam param = Param(0, 1);
        uint32_t placed = 0;
        // On return this lists picture indices in the order they were placed. The 3 x 5 picture is
        // taller than the 6 x 4 one, so index 1 comes first.
        uint32_t used[2] = {99, 99};
        KGLImage *pAtlas = KGLImageObject::BuildAtlas(images, 2, &param, &placed, used);
        ASSERT_NE(pAtlas, nullptr);
        EXPECT_EQ(placed, 2u);
        EXPECT_EQ(used[0], 1u); // the taller first
        EXPECT_EQ(used[1], 0u);
        EXPECT_EQ(pAtlas->GetImageFormat(), uint32_t(formatARGB));
        // With a margin of 1 on each side the cells are 3 + 2 = 5 and 6 + 2 = 8 wide, side by
        // side. The height is that of the taller cell, 5 + 2 = 7.
        EXPECT_EQ(pAtlas->GetWidth(), 5 + 8);
        EXPECT_EQ(pAtlas->GetHeight(), 7);

        // Each image is a view of the atlas showing its own pixels.
        KGLImageRect place;
        KGLImageObject *pRoot = opaque.GetReferenceImage(&place, 0);
        ASSERT_NE(pRoot, nullptr);
        EXPECT_EQ(pRoot->GetImageBuffer(), pAtlas->GetImageBuffer());
        // The second cell starts at column 5, and its margin moves the pixels one further, to (6,
        // 1).
        EXPECT_EQ(place.x, 5 + 1);
        EXPECT_EQ(place.y, 1);
        EXPECT_EQ(place.w, 6);
        EXPECT_EQ(place.h, 4);
        KGLImageRect otherPlace;
        KGLImageObject *pOtherRoot = translucent.GetReferenceImage(&otherPlace, 0);
        ASSERT_NE(pOtherRoot, nullptr);
        EXPECT_EQ(pOtherRoot->GetImageBuffer(), pAtlas->GetImageBuffer());
        EXPECT_EQ(otherPlace.x, 1);
        EXPECT_EQ(otherPlace.y, 1);
        EXPECT_EQ(opaque.GetWidth(), 6);
        // The last pixel of each picture is read through its view, so a wrong offset or pitch
        // would show here: (5, 3) with seed 1, then (2, 4) with seed 2.
        EXPECT_EQ(ColorOf(opaque, 5, 3), 0xFF010305u);
        EXPECT_EQ(ColorOf(translucent, 2, 4), 0xFF020402u);

        // The opaque picture's ring repeats its edges and corners.
        const int32_t X = place.x, Y = place.y, w = 6, h = 4;
        // With the picture at (6, 1), the ring is columns 5 and 12 and rows 0 and 5. The sides,
        // the top and bottom rows and the four corners are checked apart, since the loops don't
        // reach the corners.
        for (int32_t y = 0; y < h; ++y) {
            EXPECT_EQ(ColorOf(*pAtlas, X - 1, Y + y), ColorOf(opaque, 0, y));
            EXPECT_EQ(ColorOf(*pAtlas, X + w, Y + y), ColorOf(opaque, w - 1, y));
        }
        for (int32_t x = 0; x < w; ++x) {
            EXPECT_EQ(ColorOf(*pAtlas, X + x, Y - 1), ColorOf(opaque, x, 0));
            EXPECT_EQ(ColorOf(*pAtlas, X + x, Y + h), ColorOf(opaque, x, h - 1));
        }
        EXPECT_EQ(ColorOf(*pAtlas, X - 1, Y - 1), ColorOf(opaque, 0, 0));
        EXPECT_EQ(ColorOf(*pAtlas, X + w, Y - 1), ColorOf(opaque, w - 1, 0));
        EXPECT_EQ(ColorOf(*pAtlas, X - 1, Y + h), ColorOf(opaque, 0, h - 1));
        EXPECT_EQ(ColorOf(*pAtlas, X + w, Y + h), ColorOf(opaque, w - 1, h - 1));
        // A picture with alpha keeps a clear margin.
        EXPECT_EQ(ColorOf(*pAtlas, 0, 1), 0u);
        // Columns 0 and 4 lie on either side of the translucent picture, whose pixels fill columns
        // 1 to 3.
        EXPECT_EQ(ColorOf(*pAtlas, 4, 1), 0u);

        // The caller owns the atlas; the frames keep its pixels.
        delete pAtlas;
        EXPECT_EQ(ColorOf(opaque, 0, 0), 0xFF010000u);
        EXPECT_EQ(ColorOf(translucent, 2, 4), 0xFF020402u);
    }
    EXPECT_TRUE(counter.Balanced());
}

TEST(ImageAtlas, EachFrameIsPlacedAtItsOwnSize)
{
    KGLMultiImage frames;
    KGLImageInfo info = Info(formatARGB, 32, 8, 8);
    // Two frames of 8 x 8 are made here; the ReferImage call below gives frame 1 a smaller size of
    // its own.
    ASSERT_EQ(frames.CreateBuffer(&info, 0, 2, 0), 0);
    // Frame 1 shows a 3 x 2 corner of another picture.
    KGLImage sheet;
    ASSERT_EQ(sheet.CreateImage(4, 4, formatARGB, 32, 0, 1, 0), 0);
    PaintDistinct(sheet, 3);
    const KGLImageRect corner(1, 1, 3, 2);
    ASSERT_EQ(frames.ReferImage(1, &sheet, &corner), 0);
    // Frame 0 has to be selected before painting so that seed 4 lands there and not on the sheet's
    // pixels. It is also the selection that BuildAtlas must leave in place.
    frames.SelectFrame(0, 0);
    PaintDistinct(frames, 4);

    KGLImageObject *images[] = {&frames};
    const KGLBuildAtlasParam param = Param(0, 0);
    uint32_t placed = 0;
    KGLImage *pAtlas = KGLImageObject::BuildAtlas(images, 1, &param, &placed, nullptr);
    ASSERT_NE(pAtlas, nullptr);
    EXPECT_EQ(placed, 2u);
    // The 3 x 2 frame beside the 8 x 8 one, not a second 8 x 8 cell.
    EXPECT_EQ(pAtlas->GetWidth(), 11);
    // The frames lie side by side without margins: 8 + 3 = 11 wide, and as high as the taller one,
    // 8.
    EXPECT_EQ(pAtlas->GetHeight(), 8);
    // Both frames must lead back to the atlas buffer, including frame 1, which was a view of the
    // sheet before.
    for (int32_t frame = 0; frame < 2; ++frame) {
        KGLImageRect place;
        KGLImageObject *pRoot = frames.GetReferenceImage(&place, frame);
        ASSERT_NE(pRoot, nullptr);
        EXPECT_EQ(pRoot->GetImageBuffer(), pAtlas->GetImageBuffer()) << frame;
    }
    KGLImageRect place;
    frames.GetReferenceRect(&place, 1);
    EXPECT_EQ(place.x, 8);
    EXPECT_EQ(place.y, 0);
    EXPECT_EQ(place.w, 3);
    EXPECT_EQ(place.h, 2);
    // The frame selected before is selected again, now showing the atlas.
    EXPECT_EQ(frames.GetSelectedFrame(nullptr), 0);
    EXPECT_EQ(frames.GetWidth(), 8);
    // The selected frame's buffer has to be the new view. If BuildAtlas left the old one selected,
    // its parent would not be the atlas.
    EXPECT_EQ(frames.GetImageBuffer()->ptrParent, pAtlas->GetImageBuffer());
    EXPECT_EQ(ColorOf(frames, 7, 7), 0xFF040707u);
    frames.SelectFrame(1, 0);
    // Pixel (0, 0) of frame 1 is (1, 1) of the sheet, hence row 1 and column 1 in the colour with
    // seed 3.
    EXPECT_EQ(ColorOf(frames, 0, 0), 0xFF030101u);
    // Atlas pixel (10, 1) is (2, 1) in frame 1, which begins at column 8, and so (3, 2) on the
    // sheet: 0xFF030203.
    EXPECT_EQ(ColorOf(*pAtlas, 8 + 2, 1), 0xFF030203u);
    delete pAtlas;
}

TEST(ImageAtlas, FramesThatDoNotFitKeepTheirOwnPixels)
{
    KGLImage big;
    ASSERT_EQ(big.CreateImage(40, 40, formatARGB, 32, 0, 1, 0), 0);
    PaintDistinct(big, 5);
    KGLImage small;
    ASSERT_EQ(small.CreateImage(10, 10, formatARGB, 32, 0, 1, 0), 0);
    KGLImageObject *images[] = {&big, &small};
    // The limit of 32 x 32 shuts out the 40 x 40 picture but leaves room for the 10 x 10 one. One
    // picture that does not fit must not make the whole build fail.
    const KGLBuildAtlasParam param = Param(0, 0, KGLSize(32, 32));
    uint32_t placed = 99;
    uint32_t used[2] = {99, 99};
    KGLImage *pAtlas = KGLImageObject::BuildAtlas(images, 2, &param, &placed, used);
    ASSERT_NE(pAtlas, nullptr);
    EXPECT_EQ(placed, 1u);
    // The entry is the index of the picture placed, not a flag: index 1 is the small one, and just
    // the first placed entries are checked.
    EXPECT_EQ(used[0], 1u);
    // A picture left out is not turned into a view; its reference image is still its own image
    // object.
    EXPECT_EQ(big.GetReferenceImage(nullptr, 0), big.GetImageObject());
    EXPECT_EQ(ColorOf(big, 39, 39), 0xFF052727u);
    EXPECT_EQ(small.GetReferenceImage(nullptr, 0)->GetImageBuffer(), pAtlas->GetImageBuffer());
    delete pAtlas;

    // Nothing to build: no image, a negative margin, no parameters.
    const KGLBuildAtlasParam negative = Param(0, -1);
    // A build that returns null for an empty list also sets the count to 0, replacing the 1 left
    // by the build before.
    EXPECT_EQ(KGLImageObject::BuildAtlas(images, 0, &param, &placed, nullptr), nullptr);
    EXPECT_EQ(placed, 0u);
    EXPECT_EQ(KGLImageObject::BuildAtlas(images, 2, &negative, &placed, nullptr), nullptr);
    EXPECT_EQ(KGLImageObject::BuildAtlas(images, 2, nullptr, &placed, nullptr), nullptr);
}
