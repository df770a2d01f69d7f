// Sprite filters: the parameter mapping, the transparency drawer, the alpha
// mask, their saved bodies and how a buffered sprite drives them.
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "tests/kovaraglx/sprite/sprite_alpha_mask_reference.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SpriteRendererHook;
using kglx_test::SpriteTestRenderer;

namespace {

// The transparencies of the draws that reach it.
class TransparencyProbe : public threed_test::RecordingRenderContext
{
public:
    // Records and draws nothing. The image and the rectangle are ignored, so a draw passed on
    // without an image would still show up as an extra entry in the list.
    int DrawImage(const KGLPaintParam &param, KGLImageObject *, const KGLImageRect *) override
    {
        m_transparencies.push_back(param.nTransparency);
        return 0;
    }
    std::vector<uint32_t> m_transparencies;
};

// A 256 x 1 image of the reference's pixels and a 256 x 1 grey ramp.
struct RampImages
{
    KGLImage image;
    KGLImage mask;
    // Mask pixel x holds the value x, so a threshold on the mask can be read directly as a column:
    // whatever happens to mask value 200 is seen at pixel 200.
    RampImages()
    {
        EXPECT_EQ(image.CreateImage(256, 1, formatARGB, 32, 0, 1, 0), 0);
        EXPECT_EQ(mask.CreateImage(256, 1, formatGray, 8, 0, 1, 0), 0);
        for (uint32_t x = 0; x < 256; ++x)
        {
            const uint32_t argb = kglx_test::AlphaMaskSource(x);
            EXPECT_EQ(image.SetPixel(x, 0, &argb), 0);
            const uint8_t m = (uint8_t)x;
            EXPECT_EQ(mask.SetPixel(x, 0, &m), 0);
        }
    }
    // Starts from 0, so a failed read yields 0 rather than an uninitialised word.
    uint32_t Pixel(uint32_t x)
    {
        uint32_t argb = 0;
        image.GetPixel(&argb, x, 0);
        return argb;
    }
};

} // namespace

TEST(SpriteFilter, ParametersMapThroughTheTransform)
{
    struct Case
    {
        float t[6];
        int32_t p, q;
        int32_t v1, v2;
    };
    // Value 1 is t[0]*p + t[2]*q + t[4] and value 2 is t[1]*p + t[3]*q + t[5]. Halves round to the
    // even neighbour: 2.5 gives 2 and 3.5 gives 4 in the third row, 9.5 gives 10 and 1.5 gives 2
    // in the fourth. The last row goes far beyond 32 bits and must end at the limits instead of
    // wrapping.
    const Case cases[] = {
        {{1, 0, 0, 1, 0, 0}, 100, 7, 100, 7},
        {{0.5f, 0, 0, 1, 0, 0}, 100, 7, 50, 7},
        {{0.5f, 0, 0, 0.5f, 0, 0}, 5, 7, 2, 4},
        {{0, 1, 1, 0, 0.5f, -1.5f}, 3, 9, 10, 2},
        {{0, 0, 0, 0, 1e12f, -1e12f}, 0, 0, INT32_MAX, INT32_MIN},
    };
    for (const Case &c : cases)
    {
        KGLSpriteFilter filter;
        filter.SetParameterTransform(c.t[0], c.t[1], c.t[2], c.t[3], c.t[4], c.t[5]);
        filter.SetFilterParameters(c.p, c.q);
        EXPECT_EQ(filter.GetValue1(), c.v1) << c.p << ", " << c.q;
        EXPECT_EQ(filter.GetValue2(), c.v2) << c.p << ", " << c.q;
    }
}

TEST(SpriteFilter, TransparencyDrawerCombinesItsValue)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    struct Case
    {
        int32_t nValue;
        uint32_t nOwn;
        // Empty when the drawer is expected to skip the draw altogether.
        std::vector<uint32_t> drawn;
    };
    // Transparency runs from 0, opaque, to 256, invisible, and the remaining opacities multiply:
    // 128 over 128 leaves 128*128/256 = 64, so 192 is drawn. From 256 up nothing is drawn, and a
    // negative value counts as 0.
    const Case cases[] = {
        {0, 40, {40}}, {128, 0, {128}}, {128, 128, {192}}, {256, 0, {}}, {300, 0, {}}, {-5, 64, {64}},
    };
    for (const Case &c : cases)
    {
        KGLSpriteFilterTransparencyDrawer drawer;
        EXPECT_TRUE(drawer.IsDrawingFilter());
        // With the four factors at 0 only the offset remains, so value 1 is nValue whatever
        // parameters follow.
        drawer.SetParameterTransform(0, 0, 0, 0, (float)c.nValue, 0);
        drawer.SetFilterParameters(0, 0);
        TransparencyProbe probe;
        KGLPaintParam param;
        param.nTransparency = c.nOwn;
        drawer.Draw(&probe, param, &image);
        // A null image must add no entry, which is why the expected lists hold at most one draw.
        drawer.Draw(&probe, param, nullptr);
        EXPECT_EQ(probe.m_transparencies, c.drawn) << c.nValue << " over " << c.nOwn;
    }
}

TEST(SpriteFilter, AlphaMaskMatchesTheModel)
{
    for (const kglx_test::AlphaMaskCase &c : kglx_test::g_alphaMaskCases)
    {
        // The filter rewrites the image in place, so every case needs fresh pixels. The mask is a
        // member of ramp, which is declared before the filter and so outlives it.
        RampImages ramp;
        KGLSpriteFilterBlendAlpha filter;
        filter.SetMask(&ramp.mask);
        filter.SetCoefficient(c.nCoefficient);
        // The identity transform makes value 1 equal to the progress from the reference table.
        filter.SetParameterTransform(1, 0, 0, 1, 0, 0);
        filter.SetFilterParameters(c.nProgress, 0);
        filter.ApplyFilter(nullptr, &ramp.image);
        for (uint32_t x = 0; x < 256; ++x)
            ASSERT_EQ(ramp.Pixel(x), c.pixels[x]) << "k " << c.nCoefficient << ", p " << c.nProgress << ", x " << x;
    }

    // A coefficient from a file past the blend's limit: held to 65535, no
    // overflow (the last cleared mask value is 1, the edge at 2).
    RampImages ramp;
    KGLSpriteFilterBlendAlpha filter;
    // No transform is set here: the filter's initial one has to pass the 2 through as value 1 for
    // the expected edge to come out at mask value 2.
    filter.SetMask(&ramp.mask);
    filter.SetCoefficient(0x7FFFFFFF);
    filter.SetFilterParameters(2, 0);
    filter.ApplyFilter(nullptr, &ramp.image);
    EXPECT_EQ(ramp.Pixel(0), 0u);
    EXPECT_EQ(ramp.Pixel(1), 0u);
    // The edge pixel is scaled by 255/256 in all four bytes, alpha included, and truncated: a byte
    // of 255 becomes 255*255 >> 8 = 254. From mask value 3 on the pixels are unchanged.
    uint32_t scaled = 0;
    for (int nShift = 0; nShift < 32; nShift += 8)
        scaled |= ((((kglx_test::AlphaMaskSource(2) >> nShift) & 0xFF) * 255) >> 8) << nShift;
    EXPECT_EQ(ramp.Pixel(2), scaled);
    EXPECT_EQ(ramp.Pixel(3), kglx_test::AlphaMaskSource(3));

    // A three-byte image is left alone.
    KGLImage rgb;
    ASSERT_EQ(rgb.CreateImage(4, 1, formatRGB, 24, 0, 1, 0), 0);
    const uint32_t white = 0xFFFFFFFF;
    rgb.FillImage(&white, nullptr);
    // On a 32-bit image this progress clears pixels, so white that survives shows that the filter
    // turned the format down.
    filter.SetFilterParameters(256, 0);
    filter.ApplyFilter(nullptr, &rgb);
    uint32_t argb = 0;
    rgb.GetPixelColor(&argb, 1, 0);
    // Only the three colour bytes are compared, as the image stores no alpha of its own.
    EXPECT_EQ(argb & 0xFFFFFF, 0xFFFFFFu);
}

TEST(SpriteFilter, SavedBodiesAndDuplicates)
{
    KGLSpriteFilter filter;
    // Six different factors expose a swapped pair. With 10 and 20 the values are 5 + 40 + 4 = 49
    // and 10 + 60 - 5 = 65.
    filter.SetParameterTransform(0.5f, 1, 2, 3, 4, -5);
    filter.SetFilterParameters(10, 20);
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(filter);
    // Six floats of the transform take 24 bytes and the two computed values 8 more. 0x3F000000 is
    // the bit pattern of 0.5f, the first factor, and value 1 follows at offset 24.
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(SavedBody::GetWord(bytes.data()), 0x3F000000u);
    EXPECT_EQ((int32_t)SavedBody::GetWord(bytes.data() + 24), filter.GetValue1());
    KGLSpriteFilter loaded;
    FixedStream stream(bytes);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_EQ(loaded.GetParameterTransform()[5], -5.0f);
    EXPECT_EQ(loaded.GetValue2(), filter.GetValue2());
    // Tries every length from 0 to 31, so a cut inside any field, not only between fields, has to
    // fail with 1.
    for (size_t n = 0; n < bytes.size(); ++n)
    {
        KGLSpriteFilter cut;
        FixedStream cutStream(bytes, n);
        EXPECT_EQ(cut.LoadObject(&cutStream), 1) << n;
        // Every short write is reported.
        std::vector<uint8_t> room(n, 0);
        FixedStream small(room);
        EXPECT_EQ(filter.SaveObject(&small), 1) << n;
    }
    std::unique_ptr<KGLObject> pCopy(filter.Duplicate());
    KGLSpriteFilter *pFilterCopy = KSystem::TypedCast<KGLSpriteFilter>(pCopy.get());
    ASSERT_NE(pFilterCopy, nullptr);
    EXPECT_EQ(pFilterCopy->GetValue1(), filter.GetValue1());
    EXPECT_EQ(pFilterCopy->GetParameterTransform()[0], 0.5f);

    // A mask given by SetMask saves an empty path; that record yields no
    // filter, and the record after it still reads.
    RampImages ramp;
    KGLSpriteFilterBlendAlpha alpha;
    alpha.SetMask(&ramp.mask);
    alpha.SetCoefficient(77);
    KSystem::KSmartBuffer records;
    ASSERT_EQ(KGLObject::WriteObject(&alpha, &records), 0);
    ASSERT_EQ(KGLObject::WriteObject(&filter, &records), 0);
    records.Seek(0, KSystem::KFileInterface::seekBegin);
    // The null result must still consume the whole first record. If the reader stopped partway,
    // the next call would start in the middle of the alpha filter's data.
    EXPECT_EQ(KGLObject::ReadObject(&records), nullptr);
    std::unique_ptr<KGLObject> pNext(KGLObject::ReadObject(&records));
    EXPECT_NE(KSystem::TypedCast<KGLSpriteFilter>(pNext.get()), nullptr);

    // Objects are created from their names when records are read, so the name a class reports has
    // to match the one it is registered under.
    for (const wchar_t *pwszName : {L"KovaraGL::KGLSpriteFilter", L"KovaraGL::KGLSpriteFilterTransparencyDrawer",
                                    L"KovaraGL::KGLSpriteFilterBlendAlpha"})
    {
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(pwszName));
        ASSERT_NE(pObject, nullptr) << pwszName;
        EXPECT_TRUE(KSystem::KString(pObject->GetClassName()) == pwszName);
    }
}

TEST(SpriteFilter, LoadedMaskSurvivesTheSourceInADuplicate)
{
    // Releasing first gives the test freshly initialised codecs whatever ran before it. Both
    // managers are needed: the encoder for saving the mask and the decoder for loading it.
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    {
        RampImages ramp;
        const std::wstring path = nolvix_test::PrivateTempFolder() + L"sprite_filter_mask.qdi";
        ASSERT_EQ(ramp.mask.SaveImage(path.c_str(), nullptr, nullptr), 0);
        auto *pSource = new KGLSpriteFilterBlendAlpha;
        EXPECT_EQ(pSource->LoadMask(L"no such mask.qdi"), 1);
        EXPECT_EQ(pSource->GetMask(), nullptr);
        ASSERT_EQ(pSource->LoadMask(path.c_str()), 0);
        ASSERT_NE(pSource->GetMask(), nullptr);
        // Set before the copy is made. The copy is given no parameters of its own, so the cleared
        // pixel below also shows that value 1 was carried over.
        pSource->SetFilterParameters(256, 0);
        std::unique_ptr<KGLObject> pCopy(pSource->Duplicate());
        // The source goes before the copy is used. A copy that merely pointed at a mask owned by
        // the source would now hold a dangling pointer.
        delete pSource;
        auto *pAlpha = KSystem::TypedCast<KGLSpriteFilterBlendAlpha>(pCopy.get());
        ASSERT_NE(pAlpha, nullptr);
        ASSERT_NE(pAlpha->GetMask(), nullptr);
        EXPECT_TRUE(pAlpha->GetMaskPath() == path.c_str());
        EXPECT_EQ(pAlpha->GetMask()->GetWidth(), 256);
        pAlpha->ApplyFilter(nullptr, &ramp.image);
        // Mask value 200 lies below the progress of 256, so the pixel is cleared completely.
        EXPECT_EQ(ramp.Pixel(200), 0u);

        // Saved with its path, it loads the mask again.
        std::unique_ptr<KGLSpriteFilterBlendAlpha> pLoaded(new KGLSpriteFilterBlendAlpha);
        const std::vector<uint8_t> bytes = kglx_test::SavedBytes(*pAlpha);
        FixedStream stream(bytes);
        ASSERT_EQ(pLoaded->LoadObject(&stream), 0);
        // No coefficient was set on the source, so 256 is the initial one, carried through the
        // duplicate and the saved body.
        EXPECT_EQ(pLoaded->GetCoefficient(), 256);
        EXPECT_NE(pLoaded->GetMask(), nullptr);
    }
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}

TEST(SpriteFilter, BufferedSpriteDrivesItsFilters)
{
    // Declared first so that it is destroyed last, after the sprite and the images.
    SpriteRendererHook hook;
    KGLImage white;
    ASSERT_EQ(white.CreateImage(4, 4, formatARGB, 32, 0, 1, 0), 0);
    const uint32_t nWhite = 0xFFFFFFFF;
    white.FillImage(&nWhite, nullptr);

    // A drawing filter that is not last draws inside the buffer; the last
    // one draws at paint time.
    KGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(4, 4, formatARGB, 32, 0, false, false, 1), 0);
    // A clear background means that the alpha found in the buffer comes from the child alone.
    sprite.SetFillBackColor(0, true);
    KGLSprite *pChild = new KGLSprite;
    pChild->AttachImage(&white, nullptr);
    sprite.AddChild(pChild);
    auto *pInside = new KGLSpriteFilterTransparencyDrawer;
    auto *pLast = new KGLSpriteFilterTransparencyDrawer;
    // Value 1 of this filter takes the second parameter, so a single SetParameter gives the two
    // filters different values, 128 and 64, and their effects can be told apart.
    pLast->SetParameterTransform(0, 0, 1, 0, 0, 0);
    sprite.AddFilter(pInside);
    sprite.AddFilter(pLast);
    KGLSprite::Parameter param = sprite.GetParameter();
    param.paramFilter = 128;
    param.paramFilter2 = 64;
    sprite.SetParameter(param);
    sprite.Draw(-1);
    uint32_t argb = 0;
    sprite.GetImage()->GetPixelColor(&argb, 1, 1);
    // The opaque child drawn at transparency 128 keeps half its alpha, 255*128/256 = 127.5, hence
    // the tolerance of 1.
    EXPECT_NEAR((double)(argb >> 24), 128.0, 1.0);
    EXPECT_EQ(pInside->GetValue1(), 128);
    EXPECT_EQ(pLast->GetValue1(), 64);

    TransparencyProbe probe;
    // With the sprite opaque, the 64 recorded comes from the last filter only. Had the inner
    // filter been applied again at paint time, the result would be 256 - 128*192/256 = 160.
    sprite.SetTransparency(0);
    sprite.Paint(&probe, nullptr, -1);
    EXPECT_EQ(probe.m_transparencies, std::vector<uint32_t>{64});

    // A sprite with a drawer of its own: its last drawing filter draws in
    // the buffer too, and the drawer paints.
    sprite.SetDrawer(new KGLSpriteDrawer);
    // The buffer already holds a finished picture, so it is invalidated to make Draw build it
    // again under the new drawer.
    sprite.InvalidateRect(nullptr);
    sprite.Draw(-1);
    sprite.GetImage()->GetPixelColor(&argb, 1, 1);
    // Both filters now act in the buffer: 128*192/256 = 96. Two roundings allow a wider tolerance
    // than before.
    EXPECT_NEAR((double)(argb >> 24), 96.0, 2.0);
    TransparencyProbe drawn;
    sprite.Paint(&drawn, nullptr, -1);
    // The buffer already contains both transparencies, so 0 is expected here; 64 would mean that
    // the last filter was applied twice.
    EXPECT_EQ(drawn.m_transparencies, std::vector<uint32_t>{0});
}
