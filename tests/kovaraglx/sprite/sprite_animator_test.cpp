// The imager and the animator: the frame steps as one table, the sequence
// table, a multi-frame file written by the image encoders and loaded, the
// duplicate's shared pixels, the saved body and the sprite's operations on
// its imager.
#include "base/nsl_debug_output.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SavedBytes;

namespace {

// A 4 x 4 image of n frames over the total time.
struct FrameImage
{
    KGLImage image;
    FrameImage(uint32_t nFrames, int64_t nTotal)
    {
        EXPECT_EQ(image.CreateImage(4, 4, formatARGB, 32, 0, nFrames, nTotal), 0);
    }
};

// Codec registries of their own for the file tests.
class SpriteAnimatorFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        KGLImageDecoderManager::Initialize();
        KGLImageEncoderManager::Initialize();
    }
    void TearDown() override
    {
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
    }
    // A 4-frame QDI file of 400 ms in this process's temporary folder.
    std::wstring WriteAnimation(const wchar_t *pwszName)
    {
        FrameImage frames(4, 400);
        for (int32_t f = 0; f < 4; ++f)
        {
            EXPECT_EQ(frames.image.SelectFrame(f, 0), 0);
            EXPECT_EQ(frames.image.SetPixelColor(0, 0, 0xFF000000u | (uint32_t)(f * 40)), 0);
        }
        const std::wstring path = nolvix_test::PrivateTempFolder() + pwszName;
        EXPECT_EQ(frames.image.SaveImage(path.c_str(), nullptr, nullptr), 0);
        return path;
    }
};

void CollectTrace(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

} // namespace

TEST(SpriteAnimator, FrameSteps)
{
    struct Case
    {
        const char *name;
        uint32_t nFrames;
        int32_t nLoop;
        uint32_t iLoopStart, iLoopEnd, iPosition, nStep;
        uint32_t nPosition;
        int32_t nLoopAfter;
        uint32_t nLeftOver;
    } cases[] = {
        {"loop count 1 over 0..10 at 9, three frames: stops on 9", 10, 1, 0, 10, 9, 300, 9, 0, 0},
        {"for ever over the same range: 12 wraps to 2", 10, -1, 0, 10, 9, 300, 2, -1, 0},
        {"3 over span 4 at 5, eleven frames: stops on 5", 10, 3, 2, 6, 5, 1100, 5, 0, 0},
        {"loop count 3 going on: 2 passes left", 10, 3, 2, 6, 5, 100, 2, 2, 0},
        {"a step of no frame keeps all but the time left over", 10, -1, 0, 0, 4, 50, 4, -1, 50},
        {"loop end 0 is the frame count", 10, -1, 0, 0, 8, 300, 1, -1, 0},
        {"loop start past the end, for ever", 10, -1, 7, 5, 3, 300, 8, -1, 0},
        {"loop start past the end, last pass", 10, 1, 7, 5, 3, 300, 4, 0, 0},
        {"a stopped animator does not move", 10, 0, 0, 10, 3, 300, 3, 0, 0},
        {"one frame does not animate", 1, -1, 0, 0, 0, 500, 0, -1, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        FrameImage frames(c.nFrames, 1000);
        KGLSpriteAnimator animator;
        animator.SetImage(&frames.image, nullptr);
        animator.SetAnimation(c.nLoop, c.iLoopStart, c.iLoopEnd, c.iPosition, 0);
        animator.Update(nullptr, c.nStep);
        EXPECT_EQ(animator.GetPosition(), c.nPosition);
        EXPECT_EQ(animator.GetLoopCount(), c.nLoopAfter);
        EXPECT_EQ(animator.GetTimeLeftOver(), c.nLeftOver);
    }

    // 10 frames over 1000 ms stepped by 16 ms: the seventh step has 112 ms,
    // one frame, and 12 ms stay over.
    FrameImage frames(10, 1000);
    KGLSpriteAnimator animator;
    animator.SetImage(&frames.image, nullptr);
    for (int i = 0; i < 6; ++i)
        animator.Update(nullptr, 16);
    EXPECT_EQ(animator.GetPosition(), 0u);
    EXPECT_EQ(animator.GetTimeLeftOver(), 96u);
    animator.Update(nullptr, 16);
    EXPECT_EQ(animator.GetPosition(), 1u);
    EXPECT_EQ(animator.GetTimeLeftOver(), 12u);
    EXPECT_EQ(animator.GetImage()->GetSelectedFrame(nullptr), 1);

    // Long durations and many frames: the products are not cut to 32 bits.
    FrameImage many(100, 1000);
    KGLSpriteAnimator slow;
    slow.SetImage(&many.image, nullptr);
    slow.SetAnimation(-1, 0, 0, 0, 100000000u);
    slow.Update(nullptr, 50000000u);
    EXPECT_EQ(slow.GetPosition(), 50u);
    EXPECT_EQ(slow.GetTimeLeftOver(), 0u);

    // Without an image, or without a known duration, nothing happens.
    KGLSpriteAnimator empty;
    empty.Update(nullptr, 100);
    EXPECT_EQ(empty.GetTimeLeftOver(), 0u);
    FrameImage timeless(10, 0);
    KGLSpriteAnimator still;
    still.SetImage(&timeless.image, nullptr);
    still.Update(nullptr, 100);
    EXPECT_EQ(still.GetTimeLeftOver(), 0u);
}

TEST(SpriteAnimator, SequenceTable)
{
    FrameImage frames(3, 400);
    const int32_t sequence[4] = {0, 1, 2, 1};
    frames.image.SetSequenceTable(sequence, 4);
    KGLSpriteAnimator animator;
    animator.SetImage(&frames.image, nullptr);
    ASSERT_EQ(animator.GetSequence().GetLength(), 4u);
    animator.SelectFrame(3);
    EXPECT_EQ(animator.GetPosition(), 3u);
    EXPECT_EQ(animator.GetImage()->GetSelectedFrame(nullptr), 1);
    EXPECT_EQ(animator.GetSecondImage()->GetSelectedFrame(nullptr), 1);
    // One frame on reaches the end of the sequence (position 4): for ever it
    // wraps to the start, on the last pass it stays on position 3.
    animator.Update(nullptr, 100);
    EXPECT_EQ(animator.GetPosition(), 0u);
    animator.SelectFrame(3);
    animator.SetLoop(1, 0, 0);
    animator.Update(nullptr, 100);
    EXPECT_EQ(animator.GetPosition(), 3u);
    EXPECT_EQ(animator.GetLoopCount(), 0);
    // A position outside the table is the frame itself.
    animator.SelectFrame(2);
    EXPECT_EQ(animator.GetImage()->GetSelectedFrame(nullptr), 2);

    // SetImage (null) drops the images and stops.
    animator.SetImage(nullptr, nullptr);
    EXPECT_EQ(animator.GetImage(), nullptr);
    EXPECT_EQ(animator.GetSequence().GetLength(), 0u);
    EXPECT_EQ(animator.GetLoopCount(), 0);
    KGLSpriteAnimator fresh;
    EXPECT_EQ(fresh.GetLoopEnd(), 0xFFFFFFFFu);
    EXPECT_EQ(fresh.GetLoopCount(), -1);
}

TEST_F(SpriteAnimatorFiles, LoadsDuplicatesSavesAndReloads)
{
    const std::wstring path = WriteAnimation(L"sprite_animation.qdi");
    KGLSpriteAnimator animator;
    ASSERT_EQ(animator.LoadAnimation(path.c_str()), 0);
    ASSERT_NE(animator.GetImage(), nullptr);
    ASSERT_NE(animator.GetSecondImage(), nullptr);
    EXPECT_EQ(animator.GetImage()->GetFrameCount(), 4u);
    EXPECT_EQ(animator.GetImage()->GetTotalTime(), 400);
    EXPECT_EQ(animator.GetLoopEnd(), 0u);
    animator.Update(nullptr, 250);
    EXPECT_EQ(animator.GetPosition(), 2u);
    uint32_t argb = 0;
    animator.GetImage()->GetPixelColor(&argb, 0, 0);
    EXPECT_EQ(argb, 0xFF000050u);

    // A failing load leaves the animator as it was.
    EXPECT_EQ(animator.LoadAnimation((path + L".missing").c_str()), 1);
    EXPECT_EQ(animator.GetPosition(), 2u);
    EXPECT_EQ(animator.GetImage()->GetFrameCount(), 4u);

    // The duplicate shares the pixels and shows the same position.
    KGLObject *pCopy = animator.Duplicate();
    KGLSpriteAnimator *pDuplicate = KSystem::TypedCast<KGLSpriteAnimator>(pCopy);
    ASSERT_NE(pDuplicate, nullptr);
    EXPECT_EQ(pDuplicate->GetPosition(), 2u);
    EXPECT_EQ(pDuplicate->GetImage()->GetSelectedFrame(nullptr), 2);
    EXPECT_EQ(animator.GetImage()->SetPixelColor(1, 1, 0xFF123456u), 0);
    argb = 0;
    pDuplicate->GetImage()->GetPixelColor(&argb, 1, 1);
    EXPECT_EQ(argb, 0xFF123456u);
    delete pCopy;

    // Saved and reloaded: the path loads again and the numbers come back.
    animator.SetAnimation(2, 1, 3, 2, 500);
    animator.Update(nullptr, 130);
    const std::vector<uint8_t> bytes = SavedBytes(animator);
    ASSERT_EQ(bytes.size(), 4 + 2 * path.size() + 24);
    KGLSpriteAnimator loaded;
    FixedStream stream(bytes);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_EQ(std::wstring(loaded.GetPath().GetBuffer(), loaded.GetPath().GetLength()), path);
    ASSERT_NE(loaded.GetImage(), nullptr);
    EXPECT_EQ(loaded.GetImage()->GetFrameCount(), 4u);
    EXPECT_EQ(SavedBytes(loaded), bytes) << "byte for byte";
    for (size_t n = 0; n < bytes.size(); ++n)
    {
        KGLSpriteAnimator partial;
        FixedStream shortStream(bytes, n);
        EXPECT_EQ(partial.LoadObject(&shortStream), 1) << n;
    }
    FixedStream tight(std::vector<uint8_t>(bytes.size() - 1, 0));
    EXPECT_EQ(animator.SaveObject(&tight), 1);

    // A path length of 0xFFFFFFFF is refused without a large allocation.
    std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF};
    huge.resize(200, 0x41);
    kglx_test::LargestRequest watch;
    KGLSpriteAnimator refused;
    FixedStream hugeStream(huge);
    EXPECT_EQ(refused.LoadObject(&hugeStream), 1);
    EXPECT_LT(kglx_test::LargestRequest::Largest(), (size_t)4096);
}

TEST_F(SpriteAnimatorFiles, MissingFileIsTracedAndTheNumbersRead)
{
    const std::wstring path = L"no_such_animation.qdi";
    std::vector<uint8_t> bytes = {(uint8_t)path.size(), 0, 0, 0};
    for (wchar_t c : path)
    {
        bytes.push_back((uint8_t)c);
        bytes.push_back(0);
    }
    for (uint32_t n : {3u, 1u, 5u, 700u, 9u, 2u})
        for (int b = 0; b < 4; ++b)
            bytes.push_back((uint8_t)(n >> (8 * b)));
    std::string trace;
    const NSLDebugOutputHook previous = nslSetDebugOutputHook(&CollectTrace, &trace);
    KGLSpriteAnimator animator;
    FixedStream stream(bytes);
    const int nResult = animator.LoadObject(&stream);
    nslSetDebugOutputHook(previous, nullptr);
    EXPECT_EQ(nResult, 0);
    EXPECT_NE(trace.find("failed to load image 'no_such_animation.qdi'\n"), std::string::npos) << trace;
    EXPECT_EQ(animator.GetImage(), nullptr);
    EXPECT_EQ(animator.GetLoopCount(), 3);
    EXPECT_EQ(animator.GetLoopStart(), 1u);
    EXPECT_EQ(animator.GetLoopEnd(), 5u);
    EXPECT_EQ(animator.GetDuration(), 700u);
    EXPECT_EQ(animator.GetTimeLeftOver(), 9u);
    EXPECT_EQ(animator.GetPosition(), 2u);
}

TEST_F(SpriteAnimatorFiles, SpriteOperations)
{
    const std::wstring path = WriteAnimation(L"sprite_load_image.qdi");
    KGLSprite sprite;
    EXPECT_EQ(sprite.LoadImage((path + L".missing").c_str()), 1);
    EXPECT_EQ(sprite.GetImager(), nullptr);
    ASSERT_EQ(sprite.LoadImage(path.c_str()), 0);
    KGLSpriteAnimator *pAnimator = KSystem::TypedCast<KGLSpriteAnimator>(sprite.GetImager());
    ASSERT_NE(pAnimator, nullptr);
    EXPECT_EQ(sprite.GetImage(), pAnimator->GetImage());
    EXPECT_EQ(sprite.GetSecondImage(), pAnimator->GetSecondImage());

    sprite.BeginAnimation(2, 1, 3, 2, 800);
    EXPECT_EQ(pAnimator->GetLoopCount(), 2);
    EXPECT_EQ(pAnimator->GetLoopStart(), 1u);
    EXPECT_EQ(pAnimator->GetLoopEnd(), 3u);
    EXPECT_EQ(pAnimator->GetPosition(), 2u);
    EXPECT_EQ(pAnimator->GetDuration(), 800u);
    sprite.SetLoopAnimation();
    EXPECT_EQ(pAnimator->GetLoopCount(), -1);
    EXPECT_EQ(pAnimator->GetLoopEnd(), 0u);
    EXPECT_EQ(pAnimator->GetDuration(), 800u);

    // The copy has its own animator over the same pixels.
    KGLSprite copy(sprite);
    KGLSpriteAnimator *pCopied = KSystem::TypedCast<KGLSpriteAnimator>(copy.GetImager());
    ASSERT_NE(pCopied, nullptr);
    EXPECT_NE(pCopied, pAnimator);
    EXPECT_EQ(copy.GetImage(), pCopied->GetImage());
    EXPECT_EQ(pCopied->GetLoopCount(), -1);

    // AttachAnimation over an image object; BeginAnimation does nothing for
    // an imager that is not an animator.
    FrameImage frames(5, 500);
    EXPECT_EQ(sprite.AttachAnimation(&frames.image), 0);
    pAnimator = KSystem::TypedCast<KGLSpriteAnimator>(sprite.GetImager());
    ASSERT_NE(pAnimator, nullptr);
    EXPECT_EQ(pAnimator->GetImage()->GetFrameCount(), 5u);
    EXPECT_EQ(pAnimator->GetPath().GetLength(), 0u);
    sprite.SetImager(new KGLSprite::Imager);
    sprite.BeginAnimation(3);
    EXPECT_EQ(KSystem::TypedCast<KGLSpriteAnimator>(sprite.GetImager()), nullptr);
}
