// The sprite buffer: its images, its saved body, and the sprite's buffer
// operations and buffered painting.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SpriteRendererHook;
using kglx_test::SpriteTestRenderer;

namespace {

// Takes sprite buffers through creation, drawing, saving, loading and release, and judges each
// step by image info, single pixels, a count of live image buffers and the calls that hooked
// renderers recorded. Where those calls matter, a SpriteRendererHook is set up before the buffer,
// and Made() then lists the renderers in the order they were made. The painting tests put a red
// child on a blue filled buffer, call Draw and compare pixels at the child's old and new places.
// Objects handed to a sprite are left to it, while a duplicated sprite is deleted by the test.
KGLImageInfo InfoOf(KGLImageObject &image)
{
    KGLImageInfo info;
    EXPECT_EQ(image.GetImageInfo(&info), 0);
    return info;
}

// The result starts at 0, so a read that writes nothing shows up as 0, which differs from the
// opaque red and blue the tests compare it with.
uint32_t PixelOf(KGLImageObject &image, uint32_t x, uint32_t y)
{
    uint32_t argb = 0;
    image.GetPixelColor(&argb, x, y);
    return argb;
}

} // namespace

TEST(SpriteBuffer, MultisampleMakesRenderThroughImages)
{
    SpriteRendererHook hook;
    KGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(16, 8, formatARGB, 32, bufferMultisample, true, true, 1), 0);
    KGLSprite::Buffer *pBuffer = sprite.GetBuffer();
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_TRUE(pBuffer->IsRenderThrough());
    EXPECT_TRUE(pBuffer->HasSecondImage());
    EXPECT_TRUE(pBuffer->HasDepthImage());
    // Only bufferMultisample was asked for; the buffer adds bufferNonPowerOf2 by itself, even for
    // 16 x 8, where both sides are powers of two.
    EXPECT_EQ(pBuffer->GetBufferFlags(), (uint64_t)(bufferMultisample | bufferNonPowerOf2));
    // Both arrays run in the same order (first, second, depth), so the index printed on a failure
    // names the pair: 2 is the depth image.
    KGLImageObject *plain[] = {&pBuffer->GetImage(), &pBuffer->GetSecondImage(), &pBuffer->GetDepthImage()};
    KGLImageObject *through[] = {&pBuffer->GetRenderThroughImage(), &pBuffer->GetRenderThroughSecondImage(),
                                 &pBuffer->GetRenderThroughDepthImage()};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(plain[i]->GetBufferFlags() & bufferMultisample, 0u) << i;
        EXPECT_NE(through[i]->GetBufferFlags() & bufferMultisample, 0u) << i;
        EXPECT_EQ(InfoOf(*through[i]).width, 16) << i;
        EXPECT_EQ(InfoOf(*through[i]).height, 8) << i;
    }
    EXPECT_EQ(InfoOf(pBuffer->GetDepthImage()).format, (uint32_t)KGLSprite::Buffer::formatDepth);
    EXPECT_EQ(InfoOf(pBuffer->GetRenderThroughDepthImage()).format, (uint32_t)KGLSprite::Buffer::formatDepth);
    // The sprite hands out the plain images, so its callers read the copied result and not the
    // multisampled image that was drawn into.
    EXPECT_EQ(sprite.GetImage(), &pBuffer->GetImage());
    EXPECT_EQ(sprite.GetSecondImage(), &pBuffer->GetSecondImage());

    // A render-through draw ends in a copy into the plain image through the
    // secondary context.
    ASSERT_EQ(SpriteRendererHook::Made().size(), 2u);
    // Index 1 is the renderer made second, which serves the second image. Its record is cleared so
    // that the count below covers this one draw.
    SpriteTestRenderer *pSecondary = SpriteRendererHook::Made()[1];
    pSecondary->m_calls.clear();
    // BeginDraw gives the image to draw into and EndDraw the image that holds the result; the copy
    // between the two has to be on record by the time EndDraw returns.
    EXPECT_EQ(pBuffer->BeginDraw(1, nullptr), &pBuffer->GetRenderThroughSecondImage());
    EXPECT_EQ(pBuffer->EndDraw(1), &pBuffer->GetSecondImage());
    ASSERT_EQ(pSecondary->CallsOf("CopyTargetFrom").size(), 1u);
    // Matching just the tail of the recorded text leaves out the leading arguments, whose values
    // the test doesn't spell out.
    EXPECT_NE(pSecondary->CallsOf("CopyTargetFrom")[0].find(", 3, 0, 0, 0x0)"), std::string::npos);
}

TEST(SpriteBuffer, EyeOneWithoutSecondImageAnswersTheFirst)
{
    SpriteRendererHook hook;
    KGLSprite::Buffer buffer(2);
    // With both switches false there is no second image, and without multisampling no separate
    // drawing target, so eye 1 gets the first image at the start and at the end of the draw.
    ASSERT_EQ(buffer.CreateBuffer(4, 4, formatARGB, 32, 0, 0, false, false), 0);
    EXPECT_EQ(buffer.BeginDraw(1, nullptr), &buffer.GetImage());
    EXPECT_EQ(buffer.EndDraw(1), &buffer.GetImage());
    // The kind given to the constructor is passed on to the renderer.
    EXPECT_EQ(SpriteRendererHook::Made()[0]->m_nKind, 2);
}

TEST(SpriteBuffer, SavedBodyRoundTripsAndNarrowFlags)
{
    SpriteRendererHook hook;
    KGLSprite::Buffer buffer(2);
    ASSERT_EQ(buffer.CreateBuffer(640, 480, formatARGB, 32, 0, 0, false, false), 0);
    buffer.SetFillBackColor(0xFF000000);
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(buffer);
    // Nine words of four bytes. The first word, 0x14, is 0x10 for buffer flags that take two words
    // plus 0x4 for the switched-on background fill.
    ASSERT_EQ(bytes.size(), 36u);
    EXPECT_EQ(SavedBody::GetWord(bytes.data()), 0x14u);

    // Built with kind 1, so the kind 2 checked below can only have come from the saved body.
    KGLSprite::Buffer loaded(1);
    FixedStream stream(bytes);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_EQ(InfoOf(loaded.GetImage()).width, 640);
    EXPECT_EQ(InfoOf(loaded.GetImage()).height, 480);
    EXPECT_EQ(loaded.GetFillColor(), 0xFF000000u);
    EXPECT_TRUE(loaded.IsFillBack());
    EXPECT_FALSE(loaded.HasDepthImage());
    EXPECT_FALSE(loaded.HasSecondImage());
    EXPECT_EQ(loaded.GetKind(), 2);
    EXPECT_EQ(loaded.GetBufferFlags(), (uint64_t)bufferNonPowerOf2);

    // Without 0x10 the buffer flags are one word: 32 bytes, then whatever
    // follows is not read.
    std::vector<uint8_t> narrow(36, 0);
    // Word 0 is 0x2, a depth image without a fill; word 2 is the fill colour, and words 6 and 7
    // are the size, 4 x 2. The ninth word is a marker that has to stay unread.
    const uint32_t words[] = {0x2, 1, 0x11223344, 0x8, formatARGB, 32, 4, 2, 0xDEADBEEF};
    for (uint32_t i = 0; i < 9; ++i)
        SavedBody::PutWord(narrow.data() + 4 * i, words[i]);
    KGLSprite::Buffer fromNarrow(1);
    FixedStream narrowStream(narrow);
    ASSERT_EQ(fromNarrow.LoadObject(&narrowStream), 0);
    // Eight words of four bytes make 32, so the load stopped just before the marker.
    EXPECT_EQ(narrowStream.GetPosition(), 32u);
    EXPECT_EQ(InfoOf(fromNarrow.GetImage()).width, 4);
    EXPECT_EQ(InfoOf(fromNarrow.GetImage()).height, 2);
    EXPECT_TRUE(fromNarrow.HasDepthImage());
    EXPECT_FALSE(fromNarrow.IsFillBack());
    EXPECT_EQ(fromNarrow.GetFillColor(), 0x11223344u);

    // Every truncated body and an absurd size are refused.
    for (size_t n = 0; n < bytes.size(); ++n)
    {
        // A new buffer for each length from 0 to 35 bytes, so that nothing from an earlier load
        // can influence the result.
        KGLSprite::Buffer cut(1);
        FixedStream cutStream(bytes, n);
        EXPECT_EQ(cut.LoadObject(&cutStream), 1) << n;
    }
    std::vector<uint8_t> huge = bytes;
    // In the wide form the width is at byte 28 and the height at byte 32. At four bytes a pixel
    // this size comes to nearly 2^64 bytes, and the load has to answer 1.
    SavedBody::PutWord(huge.data() + 28, 0x7FFFFFFF);
    SavedBody::PutWord(huge.data() + 32, 0x7FFFFFFF);
    KGLSprite::Buffer refused(1);
    FixedStream hugeStream(huge);
    EXPECT_EQ(refused.LoadObject(&hugeStream), 1);
}

TEST(SpriteBuffer, RecreatingReleasesTheOldImages)
{
    // The counter is global, so the test compares with its value at the start and doesn't expect
    // zero.
    const int32_t nStart = g_countUsedImageBuffer;
    {
        KGLSprite sprite;
        ASSERT_EQ(sprite.CreateBuffer(8, 8, formatARGB, 32, 0, true, true, 1), 0);
        const int32_t nOne = g_countUsedImageBuffer;
        EXPECT_GT(nOne, nStart);
        ASSERT_EQ(sprite.CreateBuffer(16, 16, formatARGB, 32, 0, true, true, 1), 0);
        // The second buffer has the same set of images as the first, so an equal count means the
        // old set was given back.
        EXPECT_EQ(g_countUsedImageBuffer, nOne);
        sprite.ReleaseBuffer();
        EXPECT_EQ(sprite.GetImage(), nullptr);
        EXPECT_EQ(g_countUsedImageBuffer, nStart);
        ASSERT_EQ(sprite.CreateBuffer(4, 4, formatARGB, 32, 0, false, false, 1), 0);
        KGLSprite *pCopy = static_cast<KGLSprite *>(sprite.Duplicate());
        ASSERT_NE(pCopy->GetBuffer(), nullptr);
        EXPECT_EQ(InfoOf(*pCopy->GetImage()).width, 4);
        // The copy has images of its own; if it lived on, the count after the block would be above
        // the start.
        delete pCopy;
    }
    // The last buffer was not released by hand, so this shows that the sprite's destructor gives
    // its images back.
    EXPECT_EQ(g_countUsedImageBuffer, nStart);
}

TEST(SpriteBuffer, SpriteOperations)
{
    SpriteRendererHook hook;
    KGLSprite sprite;
    uint32_t argb = 0;
    EXPECT_FALSE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(sprite.SetFillBackColor(0xFF00FF00, true), 1);
    EXPECT_EQ(sprite.BufferOperation(5), 1);
    EXPECT_EQ(sprite.GetBufferContext(), nullptr);
    int nDeaths = 0;
    struct Counted : KGLObject
    {
        int *m_pDeaths;
        explicit Counted(int *p) : m_pDeaths(p) {}
        ~Counted() override { ++*m_pDeaths; }
    };
    // The true hands the object over. With no buffer to keep it, the sprite destroys it at once,
    // hence one death already.
    sprite.AttachBufferObject(new Counted(&nDeaths), true);
    EXPECT_EQ(nDeaths, 1);

    ASSERT_EQ(sprite.CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
    EXPECT_TRUE(sprite.IsBuffered());
    EXPECT_TRUE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0u);
    EXPECT_EQ(sprite.SetFillBackColor(0xFF00FF00, true), 0);
    EXPECT_TRUE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0xFF00FF00u);
    // Passing false turns the fill off; the 0 given with it doesn't appear in argb, which still
    // reads the earlier green.
    EXPECT_EQ(sprite.SetFillBackColor(0, false), 0);
    EXPECT_FALSE(sprite.GetFillBackColor(&argb));
    EXPECT_EQ(argb, 0xFF00FF00u);

    SpriteTestRenderer *pRenderer = SpriteRendererHook::Made()[0];
    ASSERT_NE(sprite.GetBufferContext(), nullptr);
    EXPECT_EQ(sprite.GetBufferContext()->GetRenderer(), pRenderer);
    pRenderer->m_calls.clear();
    EXPECT_EQ(sprite.BufferOperation(7), 0);
    EXPECT_EQ(pRenderer->LastCall(), "AttachRenderDevice(0x7, 0, 0)");
    sprite.ResetBuffer();
    EXPECT_EQ(pRenderer->LastCall(), "ExtendedOperation(0, 0)");
    // Now there is a buffer to hold the object, so it lives until ReleaseBuffer and the count goes
    // to 2 only then.
    sprite.AttachBufferObject(new Counted(&nDeaths), true);
    EXPECT_EQ(nDeaths, 1);
    sprite.ReleaseBuffer();
    EXPECT_EQ(nDeaths, 2);
}

TEST(SpriteBuffer, BufferedPaintingFillsDrawsAndRepaintsTheDirtyPart)
{
    SpriteRendererHook hook;
    KGLImage red;
    ASSERT_EQ(red.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t nRed = 0xFFFF0000;
    red.FillImage(&nRed, nullptr);

    KGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
    sprite.SetFillBackColor(0xFF0000FF, true);
    // The child is left to the sprite to delete, whereas red is a local declared before the sprite
    // and so outlives both.
    KGLSprite *pChild = new KGLSprite;
    pChild->AttachImage(&red, nullptr);
    pChild->SetPosition(3, 3);
    sprite.AddChild(pChild);
    sprite.Draw(-1);
    EXPECT_FALSE(sprite.IsDirty());
    KGLImageObject *pImage = sprite.GetImage();
    EXPECT_EQ(PixelOf(*pImage, 0, 0), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(*pImage, 3, 4), nRed);

    SpriteTestRenderer *pRenderer = SpriteRendererHook::Made()[0];
    const std::vector<std::string> screens = pRenderer->CallsOf("SetProjectionScreen");
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(pRenderer->CallsOf("SetParallax"), std::vector<std::string>{"SetParallax(0, 1, 0)"});

    // A move repaints the union of the old and new place only.
    pRenderer->m_calls.clear();
    pChild->SetPosition(4, 3);
    EXPECT_EQ(sprite.GetDirtyState(), 1);
    // Rectangle edges are inclusive: the 2 pixel wide child covered 3 to 4 and now covers 4 to 5,
    // so the union runs from 3 to 5.
    EXPECT_EQ(sprite.GetDirtyRect().left, 3);
    EXPECT_EQ(sprite.GetDirtyRect().right, 5);
    sprite.Draw(-1);
    const std::vector<std::string> attaches = pRenderer->CallsOf("AttachTargetImage");
    ASSERT_EQ(attaches.size(), 1u);
    // The last argument must not print as a null pointer: this repaint was limited to a rectangle.
    EXPECT_EQ(attaches[0].find(", 0x0)"), std::string::npos);
    EXPECT_EQ(PixelOf(*pImage, 3, 3), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(*pImage, 5, 4), nRed);

    // Painted into a target, the buffer shows as one image.
    KGLImage target;
    ASSERT_EQ(target.CreateImage(12, 12, formatARGB, 32, 0, 1, 0), 0);
    sprite.SetPosition(2, 2);
    SpriteTestRenderer renderer;
    renderer.AttachTargetImage(&target, nullptr, nullptr);
    sprite.Paint(&renderer, nullptr, -1);
    renderer.DetachTargetImage();
    // Just the buffer's image was drawn; the child is already part of it and isn't painted a
    // second time.
    EXPECT_EQ(renderer.m_drawn, std::vector<KGLImageObject *>{pImage});
    // Target pixel (7, 6) less the position (2, 2) is buffer pixel (5, 4), inside the moved child.
    EXPECT_EQ(PixelOf(target, 7, 6), nRed);
}

TEST(SpriteBuffer, AFrozenBufferKeepsItsPictureUntilDefrosted)
{
    SpriteRendererHook hook;
    KGLImage red;
    ASSERT_EQ(red.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t nRed = 0xFFFF0000, nBlue = 0xFF0000FF;
    red.FillImage(&nRed, nullptr);
    KGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
    sprite.SetFillBackColor(nBlue, true);
    KGLSprite *pChild = new KGLSprite;
    pChild->AttachImage(&red, nullptr);
    pChild->SetPosition(3, 3);
    sprite.AddChild(pChild);
    sprite.Draw(-1);
    KGLImageObject *pImage = sprite.GetImage();
    ASSERT_EQ(PixelOf(*pImage, 3, 3), nRed);

    // Two freezes need two defrosts; the move waits for the last.
    sprite.FreezeBuffer();
    sprite.FreezeBuffer();
    EXPECT_EQ(2, sprite.GetBufferFreezeCount());
    // The move is noted while the buffer is frozen and isn't lost: the child leaves (3, 3) for the
    // square from 5 to 6, but the picture shows it only in the last step.
    pChild->SetPosition(5, 5);
    // The freeze count is 2, 1 and 0 at the three draws. Red stays at (3, 3) for the first two and
    // turns blue at the third.
    const struct
    {
        bool m_bDefrost;
        uint32_t m_nAt33;
        uint32_t m_nAt55;
    } steps[] = {{false, nRed, nBlue}, {true, nRed, nBlue}, {true, nBlue, nRed}};
    for (const auto &step : steps)
    {
        if (step.m_bDefrost)
            sprite.DefrostBuffer();
        sprite.Draw(-1);
        EXPECT_EQ(PixelOf(*pImage, 3, 3), step.m_nAt33) << sprite.GetBufferFreezeCount();
        EXPECT_EQ(PixelOf(*pImage, 5, 5), step.m_nAt55) << sprite.GetBufferFreezeCount();
    }
    EXPECT_EQ(0, sprite.GetBufferFreezeCount());
    EXPECT_FALSE(sprite.IsDirty());
}
