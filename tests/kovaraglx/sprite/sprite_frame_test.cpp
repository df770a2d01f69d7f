// The nine-part frame sprite: composition against Pillow's (the generated
// reference), the image set's copies, recomposition, the frame's copy and
// the parts read from a skin style.
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"

#include "sprite_body_support.h"
#include "sprite_frame_reference.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// Image k of the reference: pixel (x, y) opaque, red 20 + 28 k, green
// 16 x + 8, blue 16 y + 8.
std::unique_ptr<KGLImage> SourceImage(uint32_t k, int32_t width, int32_t height)
{
    // The image number k shows in the red channel, so a wrong part can be told apart in the
    // composed picture. For k = 9 the sum is 20 + 252 = 272, which the mask wraps to 16, still
    // different from the 20 of image 0. Green and blue carry the source column and row and stay
    // distinct up to 16 pixels a side (16 * 15 + 8 = 248).
    std::unique_ptr<KGLImage> pImage(new KGLImage);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and cannot stand in a
    // function that has a result.
    EXPECT_EQ(pImage->CreateImage(width, height, formatARGB, 32, 0, 1, 0), 0);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            pImage->SetPixelColor(
                x, y, 0xFF000000u | ((20 + 28 * k) & 0xFF) << 16 | ((16 * x + 8) & 0xFF) << 8 | ((16 * y + 8) & 0xFF));
    return pImage;
}

// The reference's parts: the corners are rectangles of the atlas (image
// 9), the edges and the pane whole images.
struct ReferenceParts
{
    // The struct owns the images while the set merely refers to them, so a ReferenceParts has to
    // live as long as a composition is to find its parts.
    std::unique_ptr<KGLImage> atlas = SourceImage(9, 16, 16);
    // Indexed by part number, which is also the k handed to SourceImage. Slots 0, 2, 6 and 8 stay
    // null, since the corners are cut from the atlas.
    std::unique_ptr<KGLImage> own[9];
    KGLSpriteFrame::ImageSet set;

    ReferenceParts()
    {
        // The sizes agree with those of the edge images below: the left column is 3 wide, the
        // right one 4, the upper row 2 high and the lower one 3. These are the margins 3, 2, 4, 3
        // that GetMargins is checked for later, so changing one size here means changing its whole
        // row or column and the expected numbers.
        const KGLImageRect corners[4] = {{0, 0, 3, 2}, {4, 0, 4, 2}, {0, 4, 3, 3}, {8, 8, 4, 3}};
        const int cornerParts[4] = {0, 2, 6, 8};
        for (int i = 0; i < 4; ++i)
        {
            KGLImageRectRef &ref = set.images[cornerParts[i]];
            ref.pImage = atlas.get();
            ref.rect = corners[i];
            // A non-null pRect marks a source rectangle and has to point at the rect of the same
            // record. The address is taken in the record's final place inside the set; a
            // memberwise copy of it would still point here, which is why the set's copies repoint
            // it.
            ref.pRect = &ref.rect;
        }
        const int ownParts[5] = {1, 3, 4, 5, 7};
        const KGLSize sizes[5] = {{7, 2}, {3, 4}, {5, 4}, {4, 2}, {3, 3}};
        for (int i = 0; i < 5; ++i)
        {
            own[ownParts[i]] = SourceImage(ownParts[i], sizes[i].w, sizes[i].h);
            KGLImageRectRef &ref = set.images[ownParts[i]];
            ref.pImage = own[ownParts[i]].get();
            // pRect stays null for these parts: the whole image is the source and rect only
            // carries its size.
            ref.rect = KGLImageRect(0, 0, sizes[i].w, sizes[i].h);
        }
    }
};

// Each run is a pair of count and pixel value, in that order, as insert(position, count, value)
// takes them. A run {3, p} gives p, p, p.
std::vector<uint32_t> Expand(const uint32_t (*runs)[2], uint32_t nRuns)
{
    std::vector<uint32_t> pixels;
    for (uint32_t i = 0; i < nRuns; ++i)
        pixels.insert(pixels.end(), runs[i][0], runs[i][1]);
    return pixels;
}

std::vector<uint32_t> Pixels(KGLImageObject *pImage)
{
    std::vector<uint32_t> pixels;
    for (int32_t y = 0; y < pImage->GetHeight(); ++y)
        for (int32_t x = 0; x < pImage->GetWidth(); ++x)
        {
            // Starts as transparent black, so a read that writes nothing does not repeat the pixel
            // before it. Rows are the outer loop, which gives the order the expanded runs are
            // compared in.
            uint32_t argb = 0;
            pImage->GetPixelColor(&argb, x, y);
            pixels.push_back(argb);
        }
    return pixels;
}

TEST(SpriteFrame, CompositionMatchesPillow)
{
    for (const kglx_test::FrameReference &reference : kglx_test::g_frameReferences)
    {
        SCOPED_TRACE(reference.name);
        ReferenceParts parts;
        KGLSpriteFrame::ImageSet set = parts.set;
        // A negative number means that no part is missing. Dropping the image leaves the record's
        // rect as it was, so the frame sees a part with a size but no picture.
        for (int32_t nMissing : {reference.missingA, reference.missingB})
            if (nMissing >= 0)
                set.images[nMissing].pImage = nullptr;
        if (reference.paneWidth >= 0)
        {
            // A pane record whose rectangle was named with a zero width:
            // the whole image, the odd size kept.
            set.images[KGLSpriteFrame::partPane].rect.w = reference.paneWidth;
            set.images[KGLSpriteFrame::partPane].rect.h = reference.paneHeight;
        }
        KGLSpriteFrame frame;
        frame.SetFrameImages(set);
        frame.SetFrameSize(reference.frameWidth, reference.frameHeight);
        // The interior is checked before the image is fetched, so SetFrameSize alone must have
        // settled it.
        const KGLImageRect &interior = frame.GetInteriorRect();
        EXPECT_EQ(interior.x, reference.interior[0]);
        EXPECT_EQ(interior.y, reference.interior[1]);
        EXPECT_EQ(interior.w, reference.interior[2]);
        EXPECT_EQ(interior.h, reference.interior[3]);
        KGLImage *pImage = frame.GetComposedImage();
        // ASSERT, because the pointer is used below. It leaves the whole test, so the references
        // after a failing one are not tried.
        ASSERT_NE(pImage, nullptr);
        EXPECT_EQ(frame.GetImage(), pImage);
        // The size is compared first because the flat pixel vectors do not show it: a 2 x 3 and a
        // 3 x 2 image give vectors of the same length.
        ASSERT_EQ(pImage->GetWidth(), reference.width);
        ASSERT_EQ(pImage->GetHeight(), reference.height);
        EXPECT_EQ(Pixels(pImage), Expand(reference.runs, reference.runCount));
    }
}

TEST(SpriteFrame, BelowTheBordersThereIsNoImage)
{
    ReferenceParts parts;
    KGLSpriteFrame frame;
    frame.SetFrameImages(parts.set);
    // Composed once at a good size, so that the nulls below show the earlier image being dropped
    // and not merely never made.
    frame.SetFrameSize(19, 14);
    ASSERT_NE(frame.GetComposedImage(), nullptr);
    // The borders need 3 + 4 = 7 columns and 2 + 3 = 5 rows. The first size is one column short,
    // the second one row short, and the third has a negative width with ample height.
    for (const KGLSize size : {KGLSize(6, 5), KGLSize(7, 4), KGLSize(-1, 100)})
    {
        frame.SetFrameSize(size.w, size.h);
        EXPECT_EQ(frame.GetComposedImage(), nullptr);
        EXPECT_EQ(frame.GetImage(), nullptr);
        EXPECT_EQ(frame.GetInteriorRect().w, 0);
        EXPECT_EQ(frame.GetInteriorRect().x, 0);
    }
    // A pane of negative width (a rectangle named so) repeats no times.
    KGLSpriteFrame::ImageSet set = parts.set;
    set.images[KGLSpriteFrame::partPane].rect.w = -5;
    frame.SetFrameImages(set);
    frame.SetFrameSize(40, 14);
    ASSERT_NE(frame.GetComposedImage(), nullptr);
    // With no pane columns the width is the two borders, 3 + 4 = 7, although 40 was asked for. The
    // height still repeats: 14 - 5 = 9 rows hold the 4-row pane twice, so the interior is 8 high.
    EXPECT_EQ(frame.GetComposedImage()->GetWidth(), 7);
    EXPECT_EQ(frame.GetInteriorRect().w, 0);
    EXPECT_EQ(frame.GetInteriorRect().h, 8);

    int32_t l = 0, t = 0, r = 0, b = 0;
    parts.set.GetMargins(&l, &t, &r, &b);
    EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({3, 2, 4, 3}));
}

TEST(SpriteFrame, ANewSizeRecomposesAndDropsTheOldImageAfterTheNewExists)
{
    ReferenceParts parts;
    KGLSpriteFrame frame;
    frame.SetFrameImages(parts.set);
    frame.SetFrameSize(19, 14);
    KGLImage *pOld = frame.GetComposedImage();
    // The reference turns null when its object is deleted, which lets the test see the deletion
    // without touching the old image. pOld itself is used later for its address alone.
    KSystem::KSmartReference<KGLImageObject> old(pOld);
    ASSERT_NE(old.Get(), nullptr);
    // The same size again on purpose: setting it is no shortcut and still composes a new image.
    frame.SetFrameSize(19, 14);
    KGLImage *pNew = frame.GetComposedImage();
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(old.Get(), nullptr) << "the old image is deleted";
    // Made while the old one still lived, the new image has another place.
    EXPECT_NE(pNew, pOld);
    EXPECT_EQ(frame.GetImage(), pNew);

    // A part that dies is skipped at the next composition.
    parts.own[KGLSpriteFrame::partPane].reset();
    frame.SetFrameSize(19, 14);
    ASSERT_NE(frame.GetComposedImage(), nullptr);
    // Starts at 1, so the 0 expected below must have been written by the read. Pixel (3, 2) is the
    // first one inside the left margin of 3 and the upper margin of 2, where the pane would be.
    uint32_t argb = 1;
    frame.GetComposedImage()->GetPixelColor(&argb, 3, 2);
    EXPECT_EQ(argb, 0u);
    EXPECT_EQ(frame.GetFrameImages().images[KGLSpriteFrame::partPane].pImage, nullptr);
}

TEST(SpriteFrame, CopiesRepointTheirRectangles)
{
    ReferenceParts parts;
    KGLSpriteFrame::ImageSet copy(parts.set);
    KGLSpriteFrame::ImageSet assigned;
    // Kept apart from the declaration so that this runs the assignment operator; an initialiser
    // would run the copy constructor a second time.
    assigned = parts.set;
    for (const KGLSpriteFrame::ImageSet *pSet : {&copy, &assigned})
        for (int i = 0; i < KGLSpriteFrame::partCount; ++i)
        {
            const KGLImageRectRef &ref = pSet->images[i];
            EXPECT_EQ(ref.pImage, parts.set.images[i].pImage);
            // Corners must point at the copy's own rect and whole-image parts stay null. A pointer
            // into parts.set would dangle once the source set is gone.
            EXPECT_EQ(ref.pRect, parts.set.images[i].pRect != nullptr ? &ref.rect : nullptr) << i;
            EXPECT_EQ(ref.rect.w, parts.set.images[i].rect.w);
        }
    assigned.Clear();
    EXPECT_EQ(assigned.images[0].pImage, nullptr);
    EXPECT_EQ(assigned.images[0].pRect, nullptr);
    EXPECT_EQ(assigned.images[0].rect.w, 0);

    // The frame's copy composes the same picture from its own records.
    KGLSpriteFrame frame;
    frame.SetFrameImages(parts.set);
    frame.SetFrameSize(19, 14);
    // Duplicate hands over a new object, which the unique_ptr frees; pCopy is a typed view of the
    // same object.
    std::unique_ptr<KGLObject> pDuplicate(frame.Duplicate());
    auto *pCopy = KSystem::TypedCast<KGLSpriteFrame>(pDuplicate.get());
    ASSERT_NE(pCopy, nullptr);
    ASSERT_NE(pCopy->GetComposedImage(), nullptr);
    EXPECT_NE(pCopy->GetComposedImage(), frame.GetComposedImage());
    EXPECT_EQ(Pixels(pCopy->GetComposedImage()), Pixels(frame.GetComposedImage()));
    EXPECT_EQ(pCopy->GetFrameImages().images[0].pRect, &pCopy->GetFrameImages().images[0].rect);
}

TEST(SpriteFrameImageTable, CopyFromAndSetFromRepointAndNeverShare)
{
    // Never created with a size: the table test needs nothing but its address.
    KGLImage image;
    KGLSpriteFrameImageTable source;
    source.Clear();
    source.images[KGLSpriteFrame::partPane].pImage = &image;
    source.images[KGLSpriteFrame::partPane].rect = KGLImageRect(3, 4, 5, 6);
    source.images[KGLSpriteFrame::partPane].pRect = &source.images[KGLSpriteFrame::partPane].rect;
    // A rectangle without its pointer is no source rectangle.
    source.images[0].pImage = &image;
    source.images[0].rect = KGLImageRect(7, 7, 7, 7);

    KGLSpriteFrameImageTable copy;
    copy.CopyFrom(source);
    // A reference into the table, so the checks below, also those after the source changes, read
    // the live record.
    const KGLImageRectRef &pane = copy.images[KGLSpriteFrame::partPane];
    EXPECT_EQ(pane.pImage, &image);
    EXPECT_EQ(pane.pRect, &pane.rect);
    EXPECT_EQ(pane.rect.x, 3);
    EXPECT_EQ(pane.rect.h, 6);
    EXPECT_EQ(copy.images[0].pRect, nullptr);
    // Changed after the copy was taken. The copy keeps 3, while SetFrom, called later, picks up
    // 99.
    source.images[KGLSpriteFrame::partPane].rect.x = 99;
    EXPECT_EQ(pane.rect.x, 3);

    KGLSpriteFrameImageTable set;
    set.SetFrom(source);
    EXPECT_EQ(set.images[KGLSpriteFrame::partPane].pRect, &set.images[KGLSpriteFrame::partPane].rect);
    EXPECT_EQ(set.images[KGLSpriteFrame::partPane].rect.x, 99);

    copy.Clear();
    for (const KGLImageRectRef &ref : copy.images)
    {
        EXPECT_EQ(ref.pImage, nullptr);
        EXPECT_EQ(ref.pRect, nullptr);
    }
}

TEST(SpriteFrame, TheSavedBodyIsThePlainSpritesAndLoadsWithoutParts)
{
    ReferenceParts parts;
    KGLSpriteFrame frame;
    frame.SetPosition(5, 6);
    frame.SetFrameImages(parts.set);
    frame.SetFrameSize(19, 14);
    // Copies just the KGLSprite part of the frame. Equal bytes then mean that the frame adds
    // nothing of its own to the saved body.
    KGLSprite plain(frame);
    EXPECT_EQ(kglx_test::SavedBytes(frame), kglx_test::SavedBytes(plain));

    KSystem::KSmartBuffer records;
    ASSERT_EQ(KGLObject::WriteObject(&frame, &records), 0);
    records.Seek(0, KSystem::KFileInterface::seekBegin);
    std::unique_ptr<KGLObject> pLoaded(KGLObject::ReadObject(&records));
    auto *pFrame = KSystem::TypedCast<KGLSpriteFrame>(pLoaded.get());
    // The cast succeeds only if the record names the frame's class, although its body is the plain
    // sprite's. The position comes back; the parts and the frame size do not.
    ASSERT_NE(pFrame, nullptr);
    EXPECT_EQ(pFrame->GetComposedImage(), nullptr);
    EXPECT_EQ(pFrame->GetFrameImages().images[KGLSpriteFrame::partPane].pImage, nullptr);
    EXPECT_EQ(pFrame->GetFrameWidth(), 0);
    EXPECT_EQ(pFrame->GetParameter().vDst.x, 5.0);
}

TEST(SpriteFrame, PartsReadFromASkinStyle)
{
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    {
        // The attributes cover one case each: a real rectangle, a whole image, an id that is not
        // declared, a rectangle of zero width, and a second image element that has to be ignored.
        // The inner scope ends the skin and the frame before the codec managers are released.
        std::vector<kglx_test::SkinEntry> entries = {
            {L"system.inf",
             kglx_test::Utf8("<skin><resource><image id='A' src='a.bmp'/><image id='B' src='b.bmp'/></resource>"
                             "<declare_style>"
                             "<style id='frame'><text/><image pane='A:RECT(1,1,2,2)' upper_left='B' left='none'"
                             " under='A:RECT(0,0,0,3)'/><image upper='B'/></style>"
                             "<style id='plain'/>"
                             "</declare_style></skin>")},
            {L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)},
            {L"b.bmp", kglx_test::BitmapBytes(2, 2, 2)},
        };
        codec_test::MemoryFileInterface file(kglx_test::BuildSkinArchive(entries));
        KGLSkinManager skin;
        ASSERT_EQ(skin.ReadSkin(&file, false), 0);

        ReferenceParts parts;
        KGLSpriteFrame::ImageSet set = parts.set;
        KGLSpriteFrame::ReadFrameImages(&skin, set, skin.FindStyle(L"plain"));
        EXPECT_EQ(set.images[0].pImage, parts.set.images[0].pImage) << "no image element: untouched";

        KGLSpriteFrame::ReadFrameImages(&skin, set, skin.FindStyle(L"frame"));
        const KGLImageRectRef &pane = set.images[KGLSpriteFrame::partPane];
        EXPECT_EQ(pane.pImage, skin.GetImage(L"A"));
        EXPECT_EQ(pane.pRect, &pane.rect);
        EXPECT_EQ(pane.rect.x, 1);
        EXPECT_EQ(pane.rect.w, 2);
        // This corner had an atlas rectangle before, so reading a plain image id must also clear
        // pRect and take over the size of B, 2 x 2.
        const KGLImageRectRef &corner = set.images[KGLSpriteFrame::partUpperLeft];
        EXPECT_EQ(corner.pImage, skin.GetImage(L"B"));
        EXPECT_EQ(corner.pRect, nullptr);
        EXPECT_EQ(corner.rect.w, 2);
        // The zero width makes this no source rectangle, so pRect is null, yet the size 0 x 3 is
        // kept as named. The pane record in the composition test is set up the same way.
        const KGLImageRectRef &under = set.images[KGLSpriteFrame::partUnder];
        EXPECT_EQ(under.pRect, nullptr);
        EXPECT_EQ(under.rect.w, 0);
        EXPECT_EQ(under.rect.h, 3);
        // Unresolved and absent references, and a second image element,
        // leave their records as they were.
        EXPECT_EQ(set.images[KGLSpriteFrame::partLeft].pImage, parts.set.images[KGLSpriteFrame::partLeft].pImage);
        EXPECT_EQ(set.images[KGLSpriteFrame::partUpper].pImage, parts.set.images[KGLSpriteFrame::partUpper].pImage);

        KGLSpriteFrame frame;
        frame.SetFrameImages(set);
        frame.SetFrameSize(30, 30);
        EXPECT_NE(frame.GetComposedImage(), nullptr);
    }
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}

} // namespace
