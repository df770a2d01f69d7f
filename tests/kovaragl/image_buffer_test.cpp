// Image information and image buffers: creation layouts, views and sides,
// references, re-layout for devices, clipping and the block counters.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

// One step up is enough: a view of a view is held against the root itself, so a parent has no
// parent of its own.
KGLImageBuffer *RootOf(KGLImageBuffer *p)
{
    return p->ptrParent != nullptr ? p->ptrParent : p;
}

} // namespace

// The offsets are in bytes and fix the record for code that reads it as a plain structure. Where
// pointers take 8 bytes, a pointer at offset 60 is not on its natural alignment, so the record has
// to be packed. A field added, widened or moved before sizeFrame shifts these numbers.
TEST(ImageBuffer, RecordLayoutsAreTheScriptStructures)
{
    KGLImageBuffer buffer;
    const uint8_t *base = reinterpret_cast<const uint8_t *>(&buffer);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&buffer.reserved) - base, 36);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&buffer.ptrPalette) - base, 40);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&buffer.flagsBuffer) - base, 48);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&buffer.ptrParent) - base, 60);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&buffer.countRef) - base, 80);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&buffer.sizeFrame) - base, 88);
    // A record built on the stack starts with no reference, unlike one from kglCreateImageBuffer,
    // which starts with one for its caller.
    EXPECT_EQ(buffer.countFrame, 1u);
    EXPECT_EQ(buffer.countRef, 0);
    EXPECT_EQ(KGLImageBuffer::ptrFirstBufChain, nullptr);
}

TEST(ImageBuffer, CreationLayouts)
{
    // The first four numbers describe the record handed back, the root numbers the block behind
    // it. They differ when the block had to be larger than the picture: 3x5 rounds up to a 4x8
    // root with 16-byte lines, and the caller gets a 3x5 view of it.
    struct Case
    {
        const char *name;
        KGLImageInfo info;
        uint32_t flags;
        int32_t width, height, pitchPixel, pitchLine;
        int32_t rootWidth, rootHeight, rootPitchLine;
    };
    // Lines are padded to four bytes unless tight or given a pitch: ten 24-bit pixels take 30
    // bytes, so 32. The 4-bit row takes 40 bits, 5 bytes, padded to 8, although the pixel pitch is
    // reported as 1. An empty size becomes 1x1 instead of being refused.
    const Case cases[] = {
        {"3x5 power of two", Info(formatARGB, 32, 3, 5), kglbfPowerOf2, 3, 5, 4, 16, 4, 8, 16},
        {"24-bit padded", Info(formatRGB, 24, 10, 2), 0, 10, 2, 3, 32, 10, 2, 32},
        {"24-bit tight", Info(formatRGB, 24, 10, 2), kglbfTightPitch, 10, 2, 3, 30, 10, 2, 30},
        {"24-bit pitch asked", Info(formatRGB, 24, 10, 2, 0, 64), 0, 10, 2, 3, 64, 10, 2, 64},
        {"0x0", Info(formatARGB, 32, 0, 0), 0, 1, 1, 4, 4, 1, 1, 4},
        {"texture forces 32", Info(formatRGB, 24, 4, 4), kglbfTexture, 4, 4, 4, 16, 4, 4, 16},
        {"4-bit", Info(formatGray, 4, 10, 3), 0, 10, 3, 1, 8, 10, 3, 8},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        kgl_test::BlockCounter counter;
        KGLImageBuffer *p = kglCreateImageBuffer(&c.info, c.flags, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->width, c.width);
        EXPECT_EQ(p->height, c.height);
        EXPECT_EQ(p->pitchPixel, c.pitchPixel);
        // For cases without a larger root this is p itself, so the root checks then repeat the
        // checks on p.
        KGLImageBuffer *root = RootOf(p);
        EXPECT_EQ(root->width, c.rootWidth);
        EXPECT_EQ(root->height, c.rootHeight);
        EXPECT_EQ(root->pitchLine, c.rootPitchLine);
        EXPECT_EQ(p->pitchLine, c.pitchLine);
        EXPECT_EQ(p->countRef, 1);
        EXPECT_EQ(root->reserved, 0u);
        // One block is counted even for the power of two case, where there are two records, a view
        // and its root.
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + 1);
        // The caller owns one reference, on the record it was given. Dropping it must also let go
        // of a root made along with a view, or the counter stays one block up.
        EXPECT_EQ(kglReleaseImageBuffer(p), 0);
        EXPECT_TRUE(counter.Balanced());
    }
}

TEST(ImageBuffer, DefaultFormatAndPalette)
{
    // The default format is global to the process, so the old values are kept and put back for the
    // tests that follow.
    const uint32_t oldFormat = g_defaultImageFormat, oldDepth = g_defaultImageDepth;
    kglSetDefaultImageFormat(formatGray | formatFlagPalette, 8);
    // Format 0 and depth 0 ask for the default set on the line before.
    KGLImageInfo info = Info(0, 0, 4, 4);
    // Flag 0x1 does not force 32 bits for the default format.
    KGLImageBuffer *p = kglCreateImageBuffer(&info, kglbfTexture, 0);
    // Restored ahead of the first ASSERT, which leaves the test at once on failure and would
    // otherwise leave the changed default behind.
    kglSetDefaultImageFormat(oldFormat, oldDepth);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, formatGray | formatFlagPalette);
    EXPECT_EQ(p->depth, 8u);
    ASSERT_NE(p->ptrPalette, nullptr);
    // The palette made for a new buffer is a grey ramp with the index in all four bytes, alpha
    // too: entry 0x42 is 0x42424242.
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(p->ptrPalette[i], i * 0x01010101u);
    EXPECT_EQ(p->ptrBuffer[0], 0);
    kglReleaseImageBuffer(p);
}

TEST(ImageBuffer, SizesPastTheCapOrNegativeAreRefused)
{
    kgl_test::BlockCounter counter;
    // The width of 16385 is refused although its single row needs just 65540 bytes, so the sides
    // are limited apart from the byte count. The asked pitch of 0x20000000 over 8 lines is again
    // exactly 4 GiB. With a depth of 0xFFFFFFFF, adding 7 to round up to bytes would wrap to 6 in
    // 32 bits.
    const KGLImageInfo refused[] = {
        Info(formatARGB, 32, -1, 4),
        Info(formatARGB, 32, 4, -5),
        Info(formatARGB, 32, 16385, 1),
        // 16 bytes a pixel: 4 GiB, which a 32-bit product wraps to 0.
        Info(formatARGB, 128, 16384, 16384),
        // A huge asked line pitch.
        Info(formatARGB, 32, 4, 8, 0, 0x20000000),
        Info(formatARGB, 0xFFFFFFFF, 4, 4),
    };
    for (const KGLImageInfo &info : refused)
        EXPECT_EQ(kglCreateImageBuffer(&info, 0, 0), nullptr);
    EXPECT_TRUE(counter.Balanced());
    // 65536 times 65536 is 2 to the 32nd, which would be 0 in 32 bits; the size function answers
    // -1 instead, as it does for a negative factor.
    EXPECT_EQ(kglImageBlockBytes(65536, 65536), -1);
    EXPECT_EQ(kglImageBlockBytes(-1, 4), -1);
}

TEST(ImageBuffer, SidesOfSideBySideBuffers)
{
    // The width given is that of one side. The line holds both, 200 pixels of 4 bytes, hence the
    // lower bound of 800 on the pitch below.
    KGLImageInfo info = Info(formatARGB | formatFlagSideBySide, 32, 100, 4);
    KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
    ASSERT_NE(root, nullptr);
    EXPECT_GE(root->pitchLine, 800);
    // Side 1 is the second half, side 0 the first, and -1 the whole line of 200 pixels. A side
    // that is none of these, here 5, is treated like side 0.
    struct Case
    {
        int side;
        int32_t offsetPixels, width;
    } cases[] = {{1, 100, 100}, {0, 0, 100}, {-1, 0, 200}, {5, 0, 100}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.side);
        KGLImageBuffer *view = kglCreateSubImageBuffer(root, nullptr, c.side);
        ASSERT_NE(view, nullptr);
        // ptrBuffer counts bytes, so the 100-pixel offset of side 1 is 400 bytes into the line.
        EXPECT_EQ(view->ptrBuffer, root->ptrBuffer + 4 * c.offsetPixels);
        EXPECT_EQ(view->width, c.width);
        EXPECT_EQ(view->ptrParent, root);
        kglReleaseImageBuffer(view);
    }
    EXPECT_EQ(root->countRef, 1);
    kglReleaseImageBuffer(root);
}

TEST(ImageBuffer, ViewOfAViewRefersToTheRoot)
{
    KGLImageInfo info = Info(formatARGB, 32, 20, 20);
    KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
    // r2 is given in the coordinates of v1, so its origin lands at 5+2 and 5+3 in the root. It
    // asks for 20x20, but v1 has 10-2 columns and 10-3 rows left from there, which clips it to
    // 8x7.
    KGLImageRect r1(5, 5, 10, 10), r2(2, 3, 20, 20);
    KGLImageBuffer *v1 = kglCreateSubImageBuffer(root, &r1, 0);
    KGLImageBuffer *v2 = kglCreateSubImageBuffer(v1, &r2, 0);
    ASSERT_NE(v2, nullptr);
    EXPECT_EQ(v2->ptrParent, root);
    EXPECT_EQ(v2->rectInParent.x, 7);
    EXPECT_EQ(v2->rectInParent.y, 8);
    EXPECT_EQ(v2->width, 8);
    EXPECT_EQ(v2->height, 7);
    EXPECT_EQ(v2->ptrBuffer, root->ptrBuffer + 8 * root->pitchLine + 7 * 4);
    // One reference belongs to the creator and one to each view. The second view counts against
    // the root and not against v1, so v1 need not outlive it.
    EXPECT_EQ(root->countRef, 3);
    // A rectangle outside the view gives no view at all.
    KGLImageRect outside(50, 50, 4, 4);
    EXPECT_EQ(kglCreateSubImageBuffer(v1, &outside, 0), nullptr);
    kglReleaseImageBuffer(v2);
    kglReleaseImageBuffer(v1);
    kglReleaseImageBuffer(root);
}

TEST(ImageBuffer, SetViewAndClipping)
{
    KGLImageInfo info = Info(formatARGB, 32, 10, 4);
    KGLImageBuffer *dst = kglCreateImageBuffer(&info, 0, 0);
    KGLImageBuffer *src = kglCreateImageBuffer(&info, 0, 0);
    KGLImageBuffer dv, sv;
    // The source is placed three pixels left of the destination, so its columns 0 to 2 fall
    // outside. Both views shrink to 7 columns: the source view starts at x 3, 12 bytes in, and the
    // destination view at 0. Answer 0 means something is left to copy, 1 means nothing is.
    ASSERT_EQ(kglClipImageBuffers(&dv, &sv, dst, src, -3, 0, nullptr), 0);
    EXPECT_EQ(sv.rectInParent.x, 3);
    EXPECT_EQ(sv.width, 7);
    EXPECT_EQ(dv.rectInParent.x, 0);
    EXPECT_EQ(dv.width, 7);
    EXPECT_EQ(sv.ptrBuffer, src->ptrBuffer + 12);
    // Columns run from 0 to 9, so placing the source at 10 is the first position with no overlap.
    EXPECT_EQ(kglClipImageBuffers(&dv, &sv, dst, src, 10, 0, nullptr), 1);
    KGLImageRect far(40, 40, 3, 3);
    EXPECT_EQ(kglClipImageBuffers(&dv, &sv, dst, src, 0, 0, &far), 1);
    // x plus width passes the largest 32-bit signed value. A right edge computed in 32 bits would
    // overflow, and the clipping must still end in an empty view.
    KGLImageRect huge(0x7FFFFFF0, 0, 0x7FFFFFFF, 2);
    KGLImageBuffer view;
    EXPECT_FALSE(kglSetImageBufferView(&view, dst, &huge));
    EXPECT_EQ(view.width, 0);
    EXPECT_EQ(view.height, 0);
    kglReleaseImageBuffer(dst);
    kglReleaseImageBuffer(src);
}

TEST(ImageBuffer, SmallValueFunctions)
{
    EXPECT_EQ(kglRoundUpToPowerOf2(0), 0u);
    EXPECT_EQ(kglRoundUpToPowerOf2(1), 1u);
    EXPECT_EQ(kglRoundUpToPowerOf2(3), 4u);
    EXPECT_EQ(kglRoundUpToPowerOf2(1025), 2048u);
    // Halves go to the even neighbour: 2.5 gives 2 while 3.5 gives 4, and -1.5 gives -2.
    EXPECT_EQ(kglRoundFloat(2.5f), 2);
    EXPECT_EQ(kglRoundFloat(3.5f), 4);
    EXPECT_EQ(kglRoundFloat(-1.5f), -2);
    KGLImageRect a(0, 0, 10, 10), b(5, 5, 10, 10), out;
    // Both rectangles end at 10 or beyond, so the overlap runs from 5 to 10 and is 5 wide. Without
    // an overlap the function answers false and also empties the output, as the next pair shows.
    EXPECT_TRUE(kglIntersectRect(&out, &a, &b));
    EXPECT_EQ(out.x, 5);
    EXPECT_EQ(out.w, 5);
    KGLImageRect c(20, 20, 2, 2);
    EXPECT_FALSE(kglIntersectRect(&out, &a, &c));
    EXPECT_EQ(out.w, 0);
    // The right edge is outside: a rectangle of width 10 at 0 contains x 9 but not x 10.
    EXPECT_TRUE(kglPointInRect(&a, 9, 0));
    EXPECT_FALSE(kglPointInRect(&a, 10, 0));
    KGLPoint p(1, 2), q(1, 3);
    EXPECT_TRUE(kglPointNotEqual(&p, &q));
    EXPECT_EQ(MinFloat(1.0f, 2.0f), 1.0f);
    EXPECT_EQ(MaxFloat(1.0f, 2.0f), 2.0f);
}

TEST(ImageBuffer, ReferKeepsTheRootAViewHoldsAlone)
{
    kgl_test::BlockCounter counter;
    KGLImageInfo info = Info(formatARGB, 32, 8, 8);
    KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
    kgl_test::SetPixel(root, 6, 6, 0x12345678);
    KGLImageBuffer *view = kglCreateSubImageBuffer(root, nullptr, 0);
    kglReleaseImageBuffer(root); // the view holds the root's only reference
    ASSERT_EQ(root->countRef, 1);
    KGLImageRect rect(4, 4, 4, 4);
    // The view is re-pointed at the root it already holds alone. The new reference has to be taken
    // before the old one is dropped; in the other order the count would reach 0 and free the root
    // in the middle of the call.
    EXPECT_EQ(kglReferImageBuffer(view, root, &rect), 0);
    EXPECT_EQ(view->ptrParent, root);
    EXPECT_EQ(root->countRef, 1);
    // Pixel (6,6) of the root is (2,2) in a view that starts at (4,4).
    EXPECT_EQ(kgl_test::PixelAt(view, 2, 2), 0x12345678u);
    // A record cannot be made to show itself.
    EXPECT_EQ(kglReferImageBuffer(root, view, nullptr), 1);
    // A null source answers 3, the same code as kglAddRefImageBuffer and kglReleaseImageBuffer
    // give for a null record.
    EXPECT_EQ(kglReferImageBuffer(view, nullptr, nullptr), 3);
    kglReleaseImageBuffer(view);
    EXPECT_TRUE(counter.Balanced());
}

TEST(ImageBuffer, ReferTurnsARootIntoAView)
{
    kgl_test::BlockCounter counter;
    KGLImageInfo info = Info(formatARGB, 32, 8, 8);
    KGLImageBuffer *a = kglCreateImageBuffer(&info, 0, 0);
    KGLImageBuffer *b = kglCreateImageBuffer(&info, 0, 0);
    kgl_test::RecordingCopy *copy = new kgl_test::RecordingCopy(kglifWin32DIBitmap);
    // Attaching hands the copy over to the buffer: the test never deletes it, and s_live is back
    // at 0 once a is released.
    kglAttachImageBufferInterface(a, copy);
    KGLImageRect r(2, 2, 4, 4);
    KGLImageBuffer *bView = kglCreateSubImageBuffer(b, &r, 0);
    // The source is a view: its position moves the rectangle into its root.
    EXPECT_EQ(kglReferImageBuffer(a, bView, nullptr), 0);
    // The parent is b, the root behind bView, so bView can be released without pulling the pixels
    // from under a.
    EXPECT_EQ(a->ptrParent, b);
    EXPECT_EQ(a->rectInParent.x, 2);
    EXPECT_EQ(a->width, 4);
    EXPECT_EQ(a->ptrInterfaceChain, copy); // identity and copies stay
    // Two blocks were in use and one is left: a gave up its own, as no view was showing it.
    EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + 1);
    // After these two releases the reference held by a is the last on the block of b, and the
    // release of a frees it.
    kglReleaseImageBuffer(bView);
    kglReleaseImageBuffer(b);
    kglReleaseImageBuffer(a);
    EXPECT_EQ(kgl_test::RecordingCopy::s_live, 0);
    EXPECT_TRUE(counter.Balanced());
}

// Views taken of a root before it is re-pointed keep showing its old pixels
// and palette: the old block stays counted while they live and goes with
// the last of them.  Fresh blocks of the old block's size are taken and
// scribbled between re-pointing and reading, so a freed block would show.
TEST(ImageBuffer, ViewsKeepWhatARePointedRootShowed)
{
    kgl_test::BlockCounter counter;
    // Eight blocks are held together before any is released, so the allocator cannot hand out the
    // same one again and again. That makes it likely that a wrongly freed block of this size is
    // among them and gets overwritten with 0xEE.
    auto scribble = [](uint32_t bytes) {
        std::vector<void *> blocks;
        for (int i = 0; i < 8; ++i)
        {
            blocks.push_back(kglAllocateImageMemory(bytes));
            std::memset(blocks.back(), 0xEE, bytes);
        }
        for (void *block : blocks)
            kglReleaseImageMemory(block);
    };
    enum Way
    {
        Refer,
        Normalize
    };
    for (Way way : {Refer, Normalize})
    {
        SCOPED_TRACE(way == Refer ? "refer" : "normalize");
        // A palette root of 8-bit indices (normalised to 32 bits) and an
        // ARGB root to point it at.
        KGLImageInfo info = Info(formatGray | formatFlagPalette, 8, 30, 20);
        KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
        ASSERT_NE(root, nullptr);
        // This index at (7,5) shows up at (3,2) in the view that starts at (4,3), and at its own
        // place in the whole view. The palette entry is changed as well, because the views must
        // keep the old palette along with the old pixels.
        root->ptrBuffer[5 * root->pitchLine + 7] = 0x42;
        root->ptrPalette[0x42] = 0x11223344;
        KGLImageRect rect(4, 3, 10, 10);
        KGLImageBuffer *view = kglCreateSubImageBuffer(root, &rect, 0);
        KGLImageBuffer *wholeView = kglCreateSubImageBuffer(root, nullptr, 0);
        KGLImageInfo otherInfo = Info(formatARGB, 32, 16, 16);
        KGLImageBuffer *other = kglCreateImageBuffer(&otherInfo, 0, 0);
        kgl_test::SetPixel(other, 1, 1, 0xCAFEF00D);
        // Worked out before the re-pointing, which changes the size and pitch of the record.
        // Thirty indices padded to 32, times 20 rows, make 640 bytes.
        const uint32_t oldBytes = (uint32_t)(root->height * root->pitchLine);

        // Both ways end with the former root being a view: of the other root, or of a fresh 32x32
        // root that holds the converted pixels.
        if (way == Refer)
            ASSERT_EQ(kglReferImageBuffer(root, other, nullptr), 0);
        else
            ASSERT_EQ(kglNormalizeImageBuffer(root, 0x3, 0), 0);
        ASSERT_NE(root->ptrParent, nullptr);
        // The old block, the other root's and (normalised) the new root's.
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + (way == Refer ? 2 : 3));
        scribble(oldBytes);
        EXPECT_EQ(view->ptrBuffer[2 * view->pitchLine + 3], 0x42);
        EXPECT_EQ(view->ptrPalette[0x42], 0x11223344u);
        EXPECT_EQ(wholeView->ptrBuffer[5 * wholeView->pitchLine + 7], 0x42);
        if (way == Refer)
            EXPECT_EQ(kgl_test::PixelAt(root, 1, 1), 0xCAFEF00Du);
        else
            EXPECT_EQ(root->ptrParent->width, 32);

        // A view made of a view after the re-pointing shows what the record
        // shows now, held against its root.
        KGLImageRect inner(1, 1, 4, 4);
        KGLImageBuffer *later = kglCreateSubImageBuffer(wholeView, &inner, 0);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(later->ptrParent, root->ptrParent);
        EXPECT_EQ(later->ptrBuffer, root->ptrBuffer + root->pitchLine + root->pitchPixel);

        kglReleaseImageBuffer(view);
        // wholeView still shows the old block, so dropping the first view must not change the
        // count.
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + (way == Refer ? 2 : 3));
        kglReleaseImageBuffer(wholeView); // the last view of the old block
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + (way == Refer ? 1 : 2));
        // The root it showed goes; the later view keeps those pixels.
        const uint32_t shown = kgl_test::PixelAt(later, 0, 0);
        kglReleaseImageBuffer(other);
        KGLImageInfo third = Info(formatARGB, 32, 8, 8);
        KGLImageBuffer *elsewhere = kglCreateImageBuffer(&third, 0, 0);
        // Moving the record on leaves the later view as the sole holder of the pixels it shows.
        ASSERT_EQ(kglReferImageBuffer(root, elsewhere, nullptr), 0);
        kglReleaseImageBuffer(elsewhere);
        // 4096 bytes is the size of the 32x32 root of 32-bit pixels made by normalising, so its
        // block would be reused here had it been freed.
        scribble(64 * 64);
        EXPECT_EQ(kgl_test::PixelAt(later, 0, 0), shown);
        kglReleaseImageBuffer(later);
        kglReleaseImageBuffer(root);
        EXPECT_TRUE(counter.Balanced());
    }
}

// Roots re-pointed while other threads take and drop views of them and
// read through those views.
TEST(ImageBuffer, RePointingWhileViewsComeAndGo)
{
    kgl_test::BlockCounter counter;
    KGLImageInfo info = Info(formatARGB, 32, 32, 32);
    // Each filled buffer has 0x5A in every byte, so a reader can tell its pixels from reused or
    // foreign memory by a single value.
    auto filled = [&info] {
        KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
        std::memset(p->ptrBuffer, 0x5A, (size_t)p->height * p->pitchLine);
        return p;
    };
    KGLImageBuffer *target = filled();
    KGLImageBuffer *holders[4];
    for (KGLImageBuffer *&holder : holders)
        holder = kglCreateImageBuffer(&info, 0, 0);
    // The worker threads report through this flag and the test checks it once, after the join.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it. Each thread uses its own slot
    // of holders, so the slots need no lock; target is the buffer the threads share.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i)
            {
                KGLImageBuffer *own = filled();
                KGLImageBuffer *previous = holders[t];
                holders[t] = own;
                // The corner goes up to (7,4), so the 8x8 rectangle lies inside the 32x32 buffer
                // and is never clipped.
                KGLImageRect r(i % 8, i % 5, 8, 8);
                KGLImageBuffer *view = kglCreateSubImageBuffer(own, &r, 0);
                // Re-pointing the old holder frees nothing the view shows.
                kglReferImageBuffer(own, (i & 1) ? target : previous, nullptr);
                // The view was taken before own was re-pointed, so it must still show the first
                // block of own. Its last pixel, (7,7), reads 0x5A5A5A5A as long as that block
                // lives.
                if (kgl_test::PixelAt(view, 7, 7) != 0x5A5A5A5Au)
                    bad = true;
                // Own may be showing the pixels of previous by now. Its own reference on their
                // root keeps them after this release.
                kglReleaseImageBuffer(previous);
                kglReleaseImageBuffer(view);
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_FALSE(bad);
    for (KGLImageBuffer *holder : holders)
        kglReleaseImageBuffer(holder);
    kglReleaseImageBuffer(target);
    EXPECT_TRUE(counter.Balanced());
}

TEST(ImageBuffer, NormalizeReLaysTheRootOut)
{
    kgl_test::BlockCounter counter;
    // 0x3 asks for 32 bits and power of two sides, 0x1 for 32 bits alone: the 30x20 picture gets a
    // 32x32 root in the first round and a 30x20 root in the second.
    for (uint32_t flags : {0x3u, 0x1u})
    {
        SCOPED_TRACE(flags);
        KGLImageInfo info = Info(formatRGB, 24, 30, 20);
        KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
        p->ptrBuffer[5 * p->pitchLine + 7 * 3] = 0x11;
        p->ptrBuffer[5 * p->pitchLine + 7 * 3 + 1] = 0x22;
        p->ptrBuffer[5 * p->pitchLine + 7 * 3 + 2] = 0x33;
        // The two copies differ in the last argument. The one given true is deleted by the
        // re-layout, the one given false stays as the sole member of the chain.
        kgl_test::RecordingCopy *gone = new kgl_test::RecordingCopy(kglifOpenGLTexture, 0, true);
        kgl_test::RecordingCopy *kept = new kgl_test::RecordingCopy(kglifImageObject, 0, false);
        kglAttachImageBufferInterface(p, gone);
        kglAttachImageBufferInterface(p, kept);
        ASSERT_EQ(kglNormalizeImageBuffer(p, flags, 0), 0);
        ASSERT_NE(p->ptrParent, nullptr);
        EXPECT_EQ(p->width, 30);
        EXPECT_EQ(p->height, 20);
        EXPECT_EQ(p->pitchPixel, 4);
        EXPECT_EQ(p->ptrParent->width, flags == 0x3 ? 32 : 30);
        EXPECT_EQ(p->ptrParent->height, flags == 0x3 ? 32 : 20);
        EXPECT_EQ(p->ptrParent->depth, 32u);
        // The three bytes written were blue, green and red in memory order, so the pixel reads
        // 0x332211, and the widening fills alpha with 0xFF.
        EXPECT_EQ(kgl_test::PixelAt(p, 7, 5), 0xFF332211u);
        EXPECT_EQ(p->ptrInterfaceChain, kept);
        EXPECT_EQ(kept->ptrNext, nullptr);
        EXPECT_EQ(kgl_test::RecordingCopy::s_live, 1);
        // Nothing to do the second time.
        KGLImageBuffer *parent = p->ptrParent;
        // An unchanged parent shows that the second call made no new root, so normalising
        // repeatedly costs no further copies.
        EXPECT_EQ(kglNormalizeImageBuffer(p, flags, 0), 0);
        EXPECT_EQ(p->ptrParent, parent);
        kglReleaseImageBuffer(p);
        EXPECT_EQ(kgl_test::RecordingCopy::s_live, 0);
    }
    EXPECT_EQ(kglNormalizeImageBuffer(nullptr, 3, 0), 1);
    EXPECT_TRUE(counter.Balanced());
}

TEST(ImageBuffer, CountersFollowTheBlocks)
{
    const int32_t before = g_bytesUsedImageBuffer;
    KGLImageInfo info = Info(formatARGB, 32, 256, 256);
    KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
    // 256 x 256 pixels of 4 bytes are 256 KiB. The counter follows the pixel block and not the
    // records.
    EXPECT_EQ(g_bytesUsedImageBuffer, before + 256 * 1024);
    EXPECT_GE(g_bytesMaxUsedImageBuffer, before + 256 * 1024);
    // The memory comes with a reference of its own, to be given back with kglReleaseImageMemory.
    // It may therefore outlive the record it was taken from.
    void *pBlock = kglGetRootImageMemory(p);
    EXPECT_EQ(pBlock, p->ptrBuffer);
    kglReleaseImageBuffer(p);
    // The lock's reference keeps the block.
    EXPECT_EQ(g_bytesUsedImageBuffer, before + 256 * 1024);
    kglReleaseImageMemory(pBlock);
    EXPECT_EQ(g_bytesUsedImageBuffer, before);
    // The maximum is a high-water mark and does not go down when blocks are freed.
    EXPECT_GE(g_bytesMaxUsedImageBuffer, before + 256 * 1024);
    EXPECT_EQ(kglAddRefImageBuffer(nullptr), 3);
    EXPECT_EQ(kglReleaseImageBuffer(nullptr), 3);
    EXPECT_EQ(kglGetRootImageMemory(nullptr), nullptr);
    kglReleaseImageMemory(nullptr);
}

TEST(ImageBuffer, EightThreadsReferencingARootStayConsistent)
{
    kgl_test::BlockCounter counter;
    KGLImageInfo info = Info(formatARGB, 32, 64, 64);
    KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
    KGLImageRect quarter(0, 0, 32, 32);
    KGLImageBuffer *shared = kglCreateSubImageBuffer(root, &quarter, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        // The rectangle reaches 15 at most, inside both the root and the 32x32 shared view, so no
        // call here fails by clipping. Odd rounds go through the shared view and even ones through
        // the root, mixing both paths to the same counter.
        threads.emplace_back([root, shared, t] {
            KGLImageRect r(t, t, 8, 8);
            KGLImageBuffer *mine = kglCreateSubImageBuffer(root, &r, 0);
            for (int i = 0; i < 500; ++i)
            {
                KGLImageBuffer *v = kglCreateSubImageBuffer((i & 1) ? shared : root, &r, 0);
                kglAddRefImageBuffer(v);
                kglReleaseImageBuffer(v);
                kglReferImageBuffer(mine, (i & 1) ? root : shared, &r);
                void *pBlock = kglGetRootImageMemory(v);
                kglReleaseImageMemory(pBlock);
                kglReleaseImageBuffer(v);
            }
            kglReleaseImageBuffer(mine);
        });
    }
    for (auto &t : threads)
        t.join();
    // What remains is the creator's reference and the one held by shared. A larger number means a
    // lost release, a smaller one a lost reference.
    EXPECT_EQ(root->countRef, 2);
    kglReleaseImageBuffer(shared);
    EXPECT_EQ(root->countRef, 1);
    kglReleaseImageBuffer(root);
    EXPECT_TRUE(counter.Balanced());
}
