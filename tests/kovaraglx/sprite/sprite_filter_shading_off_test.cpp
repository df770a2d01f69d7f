// The shading-off (blur) filter: the software path on a quarter-size copy,
// the device path through a fake blur shader, the over colour, the
// transition drawing and the saved body.
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_shading_off.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/sprite_filter_reference.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/render/kgl_standard_render_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SpriteTestRenderer;

namespace {

// A shader that is only a custom shader, and one that is a Gaussian blur;
// both note what is set on them in the shared log.
class PlainShader : public K3DCustomShader
{
public:
    // These overrides are empty answers that let the class be created. What the filter makes of it
    // rests on its type: not being a Gaussian blur, it sends the filter down the software path, as
    // the end of DevicePathStages checks.
    void ReleaseShader() override {}
    KSystem::KString GetCompileLog() override { return KSystem::KString(); }
    KSystem::KString GetErrorSource() override { return KSystem::KString(); }
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    int32_t FindUniform(const wchar_t *) override { return -1; }
    int32_t SetUniform(int32_t, int32_t, const void *, uint32_t) override { return 1; }
};

class FakeBlurShader : public PlainShader, public K3DGaussianBlurShaderInterface
{
    // The device hands out a K3DCustomShader pointer, while the filter needs the Gaussian blur
    // interface of the same object. The runtime class names both bases, so the interface can be
    // found from that pointer at run time.
    NSL_DECLARE_RUNTIME_CLASS(FakeBlurShader)

public:
    // Keeps a reference to the log, so the log must outlive the shader; the tests declare it
    // first.
    explicit FakeBlurShader(std::vector<std::string> &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    void SetDeviation(double deviation) override
    {
        std::ostringstream line;
        // Default stream formatting drops trailing zeros, so 8.0 is logged as "8" and 1.0625 in
        // full. The expected lists depend on that form.
        line << "deviation " << deviation;
        m_log.push_back(line.str());
    }
    void SetSamplingDirection(double x, double y) override
    {
        std::ostringstream line;
        line << "direction " << x << "," << y;
        m_log.push_back(line.str());
    }
    // The gain is not logged, so the expected lists neither show nor check it.
    void SetGain(double) override {}

    std::vector<std::string> &m_log;
};

NSL_IMPLEMENT_RUNTIME_CLASS(FakeBlurShader, PlainShader, K3DGaussianBlurShaderInterface)

// A device that answers one shader under the blur shader's name.
class FakeDevice : public K3DRenderDevice
{
public:
    // The shader is borrowed: the device never deletes it, and it has to stay alive as long as the
    // device is used.
    explicit FakeDevice(K3DCustomShader *pShader) : m_pShader(pShader) {}
    bool IsContextThread() override { return true; }
    int PostProcedure(KSystem::KProcedure *, int32_t) override { return 1; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    K3DRenderContextInterface *CreateBufferedRenderer() override { return nullptr; }
    int CommitImage(KGLImageObject *, int64_t) override { return 1; }
    int CommitVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int ReleaseImage(KGLImageObject *, int64_t) override { return 1; }
    int ReleaseVertexBuffer(K3DVertexBufferInterface *, int64_t) override { return 1; }
    int GetCapabilities(Capabilities &) override { return 1; }
    K3DCustomShader *CreateCustomShader() override { return nullptr; }
    K3DCustomShader *GetShader(const wchar_t *pwszName) override
    {
        // Wrapping the name in a KString compares the text and not the two pointers. Any other
        // name gets null, so a filter that asked for a different shader would miss the device path
        // and fail the stage lists.
        return KSystem::KString(pwszName) == L"GAUSSIAN_BLUR_1X9" ? m_pShader : nullptr;
    }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int LoadCustomShaderBinary(K3DCustomShader *, const K3DShaderBinary &, K3DShaderProgressInterface *) override
    {
        return 1;
    }
    int GetCustomShaderBinary(K3DShaderBinary &, K3DCustomShader *) override { return 1; }
    void BeginFrameStatistics() override {}
    void EndFrameStatistics() override {}
    void ReportStatistics(Statistics *) override {}

    K3DCustomShader *m_pShader;
};

// The test renderer with a device, noting the blur's targets, draws and
// fills by image name: "I" the filtered image, then "A", "B" in the order
// the filter's own images first appear.
class DeviceRenderer : public SpriteTestRenderer
{
public:
    // A null device is allowed and is how the tests get the log without the device path.
    DeviceRenderer(K3DRenderDevice *pDevice, std::vector<std::string> &log, KGLImageObject *pImage)
        : m_pDevice(pDevice), m_log(log)
    {
        // The filtered image is entered before anything is drawn, so it can never be taken for one
        // of the filter's own images. Name also relies on this one entry when it picks letters.
        m_names[pImage] = "I";
    }
    K3DRenderDevice *GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    int AttachTargetImage(KGLImageObject *a, KGLImageObject *b, const KGLImageRect *c) override
    {
        // Like most of the overrides here, this logs first and then passes the call on, so the
        // test renderer still does the real work and pixels can be checked as well as the order of
        // calls.
        m_log.push_back("target " + Name(a));
        return SpriteTestRenderer::AttachTargetImage(a, b, c);
    }
    int DetachTargetImage() override
    {
        m_log.push_back("release");
        return SpriteTestRenderer::DetachTargetImage();
    }
    int FillClearTarget(uint32_t a, uint64_t b) override
    {
        m_log.push_back("clear");
        return SpriteTestRenderer::FillClearTarget(a, b);
    }
    int DrawImage(const KGLPaintParam &a, KGLImageObject *b, const KGLImageRect *c) override
    {
        m_log.push_back("draw " + Name(b));
        return SpriteTestRenderer::DrawImage(a, b, c);
    }
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb, double z, int32_t f) override
    {
        char line[64];
        // The longest line is 5 characters, four numbers of up to 11 with a space each and 8 hex
        // digits, 61 in all, so it fits the 64 with its end mark. The depth and the last argument
        // are not logged.
        std::snprintf(line, sizeof(line), "fill %d %d %d %d %08X", x, y, w, h, argb);
        m_log.push_back(line);
        return SpriteTestRenderer::FillRectangle(x, y, w, h, argb, z, f);
    }
    int32_t AttachCustomShader(K3DCustomShader *pShader) override
    {
        // The shader is only noted and not passed on, so draws on the device path copy the image
        // unblurred. Those tests can check the steps and their order, but not the blurred pixels.
        m_log.push_back(pShader != nullptr ? "shader" : "no shader");
        return 0;
    }
    int PushTransformation() override
    {
        m_log.push_back("push");
        return SpriteTestRenderer::PushTransformation();
    }
    int PopTransformation() override
    {
        m_log.push_back("pop");
        return SpriteTestRenderer::PopTransformation();
    }

    std::string Name(KGLImageObject *pImage)
    {
        auto it = m_names.find(pImage);
        if (it != m_names.end())
            return it->second;
        // The filtered image already takes one entry, so the first new image finds a size of 1 and
        // becomes "A", the next finds 2 and becomes "B". Images are known by address, so a reused
        // working image keeps its letter.
        const std::string name(1, (char)('A' + m_names.size() - 1));
        m_names[pImage] = name;
        return name;
    }

    K3DRenderDevice *m_pDevice;
    std::vector<std::string> &m_log;
    std::map<KGLImageObject *, std::string> m_names;
};

// An opaque ARGB image of the words (premultiplied colours as stored).
void MakeImage(KGLImage &image, int32_t w, int32_t h, const uint32_t *pWords)
{
    // A failing ASSERT ends only this helper and the test goes on. The array must hold at least w
    // * h words.
    ASSERT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    for (int32_t i = 0; i < w * h; ++i)
        ASSERT_EQ(image.SetPixel(i % w, i / w, &pWords[i]), 0);
}

std::vector<uint32_t> Pixels(KGLImageObject &image)
{
    std::vector<uint32_t> pixels;
    const int32_t w = image.GetWidth(), h = image.GetHeight();
    for (int32_t i = 0; i < w * h; ++i)
    {
        uint32_t v = 0;
        image.GetPixel(&v, i % w, i / w);
        pixels.push_back(v);
    }
    return pixels;
}

// Only the two values, the transition flag and the over colour are set; the blur scale stays at
// its default of 32, on which the strengths expected in these tests are based.
KGLSpriteFilterShadingOff Filter(int32_t value1, int32_t value2, bool bTransition = false, uint32_t over = 0)
{
    KGLSpriteFilterShadingOff filter;
    filter.SetTransition(bTransition, over);
    filter.SetFilterParameters(value1, value2);
    return filter;
}

std::vector<uint32_t> Ramp(int32_t n)
{
    std::vector<uint32_t> words;
    // Each channel wraps at its own pace: index 7 gives 0xFF034D23, where red has just fallen from
    // 222 to 3. Such jumps give the blur something to smooth, so a sharp and a blurred picture are
    // well apart.
    for (int32_t i = 0; i < n; ++i)
        words.push_back(0xFF000000 | ((i * 37 % 256) << 16) | ((i * 11 % 256) << 8) | (i * 5 % 256));
    return words;
}

// The image halved twice and blurred at the radius, as the software path
// is to compute it.
std::vector<uint32_t> QuarterBlur(KGLImage &source, float radius)
{
    KGLImage half, quarter, scratch;
    // Halving rounds up, so 20 by 12 becomes 10 by 6 and then 5 by 3. An odd side keeps its last
    // column or row, and no side can drop to zero.
    const int32_t w = (source.GetWidth() + 1) / 2, h = (source.GetHeight() + 1) / 2;
    EXPECT_EQ(half.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    EXPECT_EQ(quarter.CreateImage((w + 1) / 2, (h + 1) / 2, formatARGB, 32, 0, 1, 0), 0);
    EXPECT_EQ(scratch.CreateImage((w + 1) / 2, (h + 1) / 2, formatARGB, 32, 0, 1, 0), 0);
    // The quarter copy is made from the half copy, so this step has to come first.
    EXPECT_EQ(half.EnlargeHalfImage(&source), 0);
    EXPECT_EQ(quarter.EnlargeHalfImage(&half), 0);
    {
        // The inner block ends the locks before Pixels reads the quarter image. The blur runs in
        // place, with the quarter buffer as both source and result, and therefore needs the
        // scratch image of the same size.
        ScopedImageLock q(&quarter, lockReadWrite), s(&scratch, lockReadWrite);
        EXPECT_EQ(kglGaussianBlur(q.Buffer(), q.Buffer(), radius, s.Buffer(), 8), 0);
    }
    return Pixels(quarter);
}

// Peak signal-to-noise ratio in decibels over the three colour bytes; higher means more alike, and
// the alpha byte is left out. The second array must hold at least as many words as the first. A
// difference of 10 in every byte gives a mean square of 100 and about 28.1 dB.
double Psnr(const std::vector<uint32_t> &a, const uint32_t *b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8)
        {
            const double d = (double)((a[i] >> shift) & 0xFF) - (double)((b[i] >> shift) & 0xFF);
            sum += d * d;
        }
    const double mse = sum / (3.0 * (double)a.size());
    // Equal pictures have a mean square of zero, which would divide by zero; they score a fixed 99
    // instead.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

TEST(SpriteFilterShadingOff, SoftwarePathStrengths)
{
    const std::vector<uint32_t> words = Ramp(20 * 12);
    struct Case
    {
        int32_t value1;
        bool bDraws;
        // In the cases below this falls by 32 for each unit of D: value 1 = 8 gives n = 256, D = 1
        // and 224, while 16 gives D = 2 and 192. At 64, D is 8 and the blur is opaque. Value 7
        // gives n = 224, below 256, and nothing is drawn.
        uint32_t nTransparency;
        // The radius on the quarter copy. The lower bound of 2 holds up to D = 8, that is value 1
        // = 64; at 128, D = 16 gives 16 / 4 = 4.
        float radius;
    };
    // Default scale 32: n = 32 value 1, D = n / 256, r = max(2, D / 4).
    const Case cases[] = {{0, false, 0, 0},      {-8, false, 0, 0},   {7, false, 0, 0},    {8, true, 224, 2.0f},
                          {16, true, 192, 2.0f}, {64, true, 0, 2.0f}, {128, true, 0, 4.0f}};
    for (const Case &c : cases)
    {
        KGLImage image, reference;
        MakeImage(image, 20, 12, words.data());
        // The filter writes into the first image, so a second, untouched one is needed to work out
        // the expected blur afterwards.
        MakeImage(reference, 20, 12, words.data());
        SpriteTestRenderer renderer;
        KGLSpriteFilterShadingOff filter = Filter(c.value1, 0);
        filter.ApplyFilter(&renderer, &image);
        const std::vector<std::string> draws = renderer.CallsOf("DrawImage");
        if (!c.bDraws)
        {
            EXPECT_TRUE(draws.empty()) << c.value1;
            EXPECT_EQ(Pixels(image), words) << c.value1;
            continue;
        }
        ASSERT_EQ(draws.size(), 1u) << c.value1;
        // The transparency is the first argument in the logged call. "DrawImage(" has 10
        // characters, so for 224 the first 13 are compared and the later arguments are left open.
        EXPECT_EQ(draws[0].compare(0, 10 + std::to_string(c.nTransparency).size(),
                                   "DrawImage(" + std::to_string(c.nTransparency)),
                  0)
            << draws[0];
        ASSERT_EQ(renderer.m_drawn.size(), 1u);
        // The pointer refers to an image the filter holds, so it can be used only while the filter
        // lives, here until the end of the loop body.
        KGLImageObject *pQuarter = renderer.m_drawn[0];
        EXPECT_EQ(pQuarter->GetWidth(), 5);
        EXPECT_EQ(pQuarter->GetHeight(), 3);
        // The drawn image is compared pixel for pixel with a blur worked out outside the filter,
        // so the halving, the radius and the blur call must all agree.
        EXPECT_EQ(Pixels(*pQuarter), QuarterBlur(reference, c.radius)) << c.value1;
        if (c.nTransparency == 0)
        {
            // Drawn opaque with replacing pixels: the first pixel is the
            // quarter copy's.
            EXPECT_EQ(Pixels(image)[0], Pixels(*pQuarter)[0]);
        }
        // The working images stay for the next use of the same size.
        filter.ApplyFilter(&renderer, &image);
        ASSERT_EQ(renderer.m_drawn.size(), 2u);
        EXPECT_EQ(renderer.m_drawn[1], pQuarter);
    }
}

TEST(SpriteFilterShadingOff, SoftwarePathThroughTheStandardRenderer)
{
    // The engine's default software renderer has no device, so the blur
    // runs in software there too.  Its stretch and its replacing draw
    // sample and round in their own way, so the picture is compared with
    // the test renderer's loosely: the same below n = 256 (nothing drawn),
    // near it for the faded-in blur at value 1 = 8, the opaque ones at 64
    // and 128 and the over colour laid on top, and in each case nearer to
    // it than to the sharp image.
    const std::vector<uint32_t> words = Ramp(20 * 12);
    struct Case
    {
        int32_t value1;
        int32_t value2;
        uint32_t over;
    };
    for (const Case &c : {Case{7, 0, 0}, Case{8, 0, 0}, Case{64, 0, 0}, Case{128, 128, 0xFF000000}})
    {
        KGLImage viaTest, viaStandard;
        MakeImage(viaTest, 20, 12, words.data());
        MakeImage(viaStandard, 20, 12, words.data());
        SpriteTestRenderer test;
        KGLStandardRenderContext standard;
        // Each renderer gets a filter of its own, so no working image made for one run can reach
        // the other.
        Filter(c.value1, c.value2, false, c.over).ApplyFilter(&test, &viaTest);
        Filter(c.value1, c.value2, false, c.over).ApplyFilter(&standard, &viaStandard);
        const std::vector<uint32_t> expected = Pixels(viaTest), got = Pixels(viaStandard);
        // An untouched picture is checked for equality and skips the decibel test, which it could
        // not pass: both scores would be 99, and the second check asks for strictly more.
        if (c.value1 < 8)
        {
            EXPECT_EQ(got, words);
            continue;
        }
        const double psnr = Psnr(got, expected.data());
        std::printf("value 1 %d: standard renderer %.1f dB from the test renderer, %.1f dB from the sharp image\n",
                    c.value1, psnr, Psnr(got, words.data()));
        // 20 dB is a root mean square difference of about 25 steps out of 255 in a colour byte.
        EXPECT_GE(psnr, 20.0) << "value 1 " << c.value1;
        // Guards against a filter that does nothing: an unchanged picture would score 99 against
        // the sharp words and fail here, however close the two renderers came.
        EXPECT_GT(psnr, Psnr(got, words.data())) << "value 1 " << c.value1;
    }
}

TEST(SpriteFilterShadingOff, SmallImagesAndOverColour)
{
    struct Case
    {
        int32_t size;
        int32_t value2;
        uint32_t fill;
    };
    // Sides of 1 and 2 get no blur even at value 1 = 64, only the over colour. Value 2 weighs it:
    // 255 * 128 / 256 rounds down to 127, so 0xFF000000 becomes 0x7F000000. A weight of 0 gives an
    // empty colour but still makes the fill call, and -1 leaves the colour at full strength.
    const Case cases[] = {{1, 128, 0x7F000000}, {2, 128, 0x7F000000}, {2, 0, 0x00000000}, {1, -1, 0xFF000000}};
    for (const Case &c : cases)
    {
        const std::vector<uint32_t> white(c.size * c.size, 0xFFFFFFFF);
        KGLImage image;
        MakeImage(image, c.size, c.size, white.data());
        std::vector<std::string> log;
        DeviceRenderer renderer(nullptr, log, &image);
        KGLSpriteFilterShadingOff filter = Filter(64, c.value2, false, 0xFF000000);
        filter.ApplyFilter(&renderer, &image);
        char fill[64];
        std::snprintf(fill, sizeof(fill), "fill 0 0 %d %d %08X", c.size, c.size, c.fill);
        // The whole log is compared, so a stray draw of a working image or a second fill would
        // fail as well.
        EXPECT_EQ(log, (std::vector<std::string>{"target I", fill, "release"})) << c.size << " " << c.value2;
        uint32_t argb = 0;
        image.GetPixel(&argb, 0, 0);
        // Only a visible fill changes the white pixel.
        EXPECT_EQ(argb == 0xFFFFFFFFu, c.fill == 0) << std::hex << argb;
    }
    // Every byte is scaled, alpha included: 64 / 256 is a quarter, so 0x80, 0x40, 0x20 and 0x10
    // become 0x20, 0x10, 0x08 and 0x04. Scaling all four alike keeps a premultiplied colour valid.
    EXPECT_EQ(KGLSpriteFilterShadingOff::WeightOverColor(0x80402010, 64), 0x20100804u);
    EXPECT_EQ(KGLSpriteFilterShadingOff::WeightOverColor(0x80402010, 256), 0x80402010u);
    EXPECT_EQ(KGLSpriteFilterShadingOff::WeightOverColor(0x80402010, 1000), 0x80402010u);
    // A negative weight counts as full weight just as one above 256 does; it is not cut to zero.
    // INT32_MIN is the extreme case, which must not overflow on the way.
    EXPECT_EQ(KGLSpriteFilterShadingOff::WeightOverColor(0x80402010, INT32_MIN), 0x80402010u);
}

TEST(SpriteFilterShadingOff, SoftwareBlurNearPillowsGaussian)
{
    // The quarter copy is blurred with the image library's kernel and
    // stretched back corner to corner, so it matches a Gaussian only
    // roughly: the opaque blurs stay within about 22 dB of Pillow's blur
    // of radius 4, and nearer to it than to the sharp image.  (The
    // library's taps are floored after normalising, so at spreads 2 to 8
    // each pass keeps only 240 to 248 of 256 and the result comes out some
    // 6 to 12 per cent darker and more transparent; the quarter size and
    // the corner-to-corner stretch cost the rest.)
    std::vector<uint32_t> sharp(kglx_test::g_blurSource, kglx_test::g_blurSource + 48 * 48);
    // At the default scale these give D = 8, 16 and 32, and so radii of 2, 4 and 8 on the quarter
    // copy. All three are opaque, so no sharp pixels show through, and all are held against the
    // same reference picture.
    for (int32_t value1 : {64, 128, 256})
    {
        KGLImage image;
        MakeImage(image, 48, 48, kglx_test::g_blurSource);
        SpriteTestRenderer renderer;
        KGLSpriteFilterShadingOff filter = Filter(value1, 0);
        filter.ApplyFilter(&renderer, &image);
        const std::vector<uint32_t> blurred = Pixels(image);
        const double psnr = Psnr(blurred, kglx_test::g_blurPillow4);
        std::printf("value 1 %d: %.1f dB against Pillow's radius 4, %.1f dB against the sharp image\n", value1, psnr,
                    Psnr(blurred, sharp.data()));
        EXPECT_GE(psnr, 20.0) << value1;
        // The sharp source itself could be fairly close to the reference, so passing 20 dB is not
        // enough; the result must also have moved towards the blur.
        EXPECT_GT(psnr, Psnr(blurred, sharp.data())) << value1;
    }
}

TEST(SpriteFilterShadingOff, DevicePathStages)
{
    struct Case
    {
        int32_t value1;
        uint32_t over;
        std::vector<std::string> expected;
    };
    // One stage is a horizontal pass from the image into A and a vertical pass from A back into
    // the image. No pass reads the image it writes, so one working image is enough. The shader
    // stays attached for both passes and is taken off before the transformation is popped.
    const std::vector<std::string> oneStage = {"push",  "deviation 8", "direction 1,0", "shader",        "target A",
                                               "clear", "draw I",      "release",       "direction 0,1", "target I",
                                               "clear", "draw A",      "release",       "no shader",     "pop"};
    // The second stage repeats both passes with samples 3 apart and a deviation of 1.0625, which
    // is 17 / 16. The first stage now ends in B, so that A can be written again while B is read,
    // and the last pass returns to the image. The over colour is filled after that, in a target
    // step of its own, and while the shader is still attached.
    const std::vector<std::string> twoStages = {"push",
                                                "deviation 8",
                                                "direction 1,0",
                                                "shader",
                                                "target A",
                                                "clear",
                                                "draw I",
                                                "release",
                                                "direction 0,1",
                                                "target B",
                                                "clear",
                                                "draw A",
                                                "release",
                                                "deviation 1.0625",
                                                "direction 3,0",
                                                "target A",
                                                "clear",
                                                "draw B",
                                                "release",
                                                "direction 0,3",
                                                "target I",
                                                "clear",
                                                "draw A",
                                                "release",
                                                "target I",
                                                "fill 0 0 8 6 7F000000",
                                                "release",
                                                "no shader",
                                                "pop"};
    // Value 1 = 16 is the last to use one stage and 17 already needs two. An over colour of 0
    // brings no fill, while 0xFF000000 weighed by the value 2 of 128 brings 7F000000. With value 1
    // at 0 or below the log stays empty: even the over colour is left out.
    const Case cases[] = {{16, 0, oneStage}, {17, 0xFF000000, twoStages}, {0, 0xFF000000, {}}, {-3, 0, {}}};
    for (const Case &c : cases)
    {
        std::vector<std::string> log;
        // Log, shader and device are declared in this order because each later one refers to an
        // earlier one; they are destroyed in reverse.
        FakeBlurShader shader(log);
        FakeDevice device(&shader);
        const std::vector<uint32_t> words = Ramp(8 * 6);
        KGLImage image;
        MakeImage(image, 8, 6, words.data());
        DeviceRenderer renderer(&device, log, &image);
        KGLSpriteFilterShadingOff filter = Filter(c.value1, 128, false, c.over);
        filter.ApplyFilter(&renderer, &image);
        EXPECT_EQ(log, c.expected) << "value 1 " << c.value1;
    }

    // A shader of that name that is no Gaussian blur: the software path.
    PlainShader plain;
    FakeDevice device(&plain);
    const std::vector<uint32_t> words = Ramp(8 * 6);
    KGLImage image;
    MakeImage(image, 8, 6, words.data());
    std::vector<std::string> log;
    DeviceRenderer renderer(&device, log, &image);
    KGLSpriteFilterShadingOff filter = Filter(64, 0);
    filter.ApplyFilter(&renderer, &image);
    // The software path makes and blurs the quarter copy without the renderer, so only the final
    // draw back into the image is logged. No clear comes before it.
    EXPECT_EQ(log, (std::vector<std::string>{"target I", "draw A", "release"}));
    ASSERT_EQ(renderer.m_drawn.size(), 1u);
    // A width of 8 is halved to 4 and then to 2, which tells the quarter copy from a full-size
    // working image.
    EXPECT_EQ(renderer.m_drawn[0]->GetWidth(), 2);
}

TEST(SpriteFilterShadingOff, TransitionDraws)
{
    KGLImage image;
    const uint32_t white = 0xFFFFFFFF;
    MakeImage(image, 1, 1, &white);
    struct Case
    {
        bool bTransition;
        int32_t value2;
        uint32_t t;
        std::vector<std::string> expected;
    };
    // Value 2 acts as a transparency only in a transition: at 256 the plain filter still draws,
    // while the transition draws nothing. A negative value 2 hides nothing. A parameter
    // transparency of 256 stops the draw whatever value 2 adds.
    const Case cases[] = {
        {false, 256, 0, {"draw I"}}, {true, 256, 0, {}},   {true, 0, 100, {"draw I"}},
        {true, -5, 100, {"draw I"}}, {true, 128, 256, {}}, {true, 128, 128, {"draw I"}},
    };
    for (const Case &c : cases)
    {
        std::vector<std::string> log;
        DeviceRenderer renderer(nullptr, log, &image);
        KGLSpriteFilterShadingOff filter = Filter(0, c.value2, c.bTransition);
        // The filter counts as a drawing filter only while it is a transition.
        EXPECT_EQ(filter.IsDrawingFilter(), c.bTransition);
        KGLPaintParam param;
        param.nTransparency = c.t;
        filter.Draw(&renderer, param, &image);
        // A null image must leave no trace, so the expected log holds the first Draw alone.
        filter.Draw(&renderer, param, nullptr);
        EXPECT_EQ(log, c.expected) << c.bTransition << " " << c.value2 << " " << c.t;
        if (!c.expected.empty())
        {
            // The parts let through are multiplied: value 2 = 128 with t = 128 gives 256 - (128 *
            // 128 >> 8) = 192. Zero and negative values skip the formula and keep t; put into it,
            // -5 would count as letting through 261 of 256.
            const uint32_t t = c.bTransition && c.value2 > 0 ? 256 - ((256 - c.value2) * (256 - c.t) >> 8) : c.t;
            EXPECT_EQ(renderer.CallsOf("DrawImage")[0].compare(0, 10 + std::to_string(t).size(),
                                                               "DrawImage(" + std::to_string(t)),
                      0);
        }
    }
}

TEST(SpriteFilterShadingOff, SavedBody)
{
    KGLSpriteFilterShadingOff filter = Filter(40, 7, true, 0x80FF0000);
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(filter);
    ASSERT_EQ(bytes.size(), (size_t)KGLSpriteFilterShadingOff::bodyBytes);
    // Words are stored lowest byte first. The blur scale starts at byte 32 with its default of 32,
    // the over colour fills bytes 36 to 39, so its alpha 0x80 comes last, and the transition flag
    // starts at 40.
    EXPECT_EQ(bytes[32], 32);
    EXPECT_EQ(bytes[39], 0x80);
    EXPECT_EQ(bytes[40], 1);
    std::vector<uint8_t> edited = bytes;
    edited[32] = 64;
    // Sets a bit beside the transition bit; the load must still succeed and read the flag as on.
    edited[40] = 3;
    KGLSpriteFilterShadingOff loaded;
    FixedStream stream(edited);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_EQ(loaded.GetBlurScale(), 64u);
    EXPECT_TRUE(loaded.IsTransition());
    EXPECT_EQ(loaded.GetOverColor(), 0x80FF0000u);
    EXPECT_EQ(loaded.GetValue1(), 40);
    std::unique_ptr<KGLObject> pCopy(loaded.Duplicate());
    // The extra bit is not kept: 3 was loaded as a plain true and is saved as 1. The expected
    // bytes are put right here, while the edited scale of 64 must survive both the load and the
    // copy.
    edited[40] = 1;
    EXPECT_EQ(kglx_test::SavedBytes(*pCopy), edited);

    const std::vector<uint8_t> fresh = kglx_test::SavedBytes(*std::make_unique<KGLSpriteFilterShadingOff>());
    // The lengths stop just before or inside each field: 31 ends in the part before the scale, 32
    // and 35 cut the scale, 36 and 39 the over colour, 40 and 43 the flag word.
    for (size_t n : {0u, 31u, 32u, 35u, 36u, 39u, 40u, 43u})
    {
        KGLSpriteFilterShadingOff cut;
        FixedStream short_(bytes, n);
        EXPECT_EQ(cut.LoadObject(&short_), 1) << n;
        // Fields read before the stream ran out must not remain in the filter, so after a failed
        // load it still saves like a new one.
        EXPECT_EQ(kglx_test::SavedBytes(cut), fresh) << n;
        FixedStream small(std::vector<uint8_t>(n, 0), n);
        // Saving into a stream with room for only n bytes has to report the failure too, and not
        // pass off a cut body as complete.
        EXPECT_EQ(filter.SaveObject(&small), 1) << n;
    }
}
