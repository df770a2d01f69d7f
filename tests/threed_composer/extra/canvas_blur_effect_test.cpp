// The canvas blur effector: its parameters, when it is active, and the
// passes it draws through a recording paint context that checks every draw
// against the image attached as the target.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "tests/support/threed/recording_shader.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/extra/k3d_canvas_blur_effect_controller.h"
#include "threed/composer/k3d_composition_manager.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace blur_test {

using namespace KovaraGL;
typedef K3DSceneComposer SC;
typedef K3DCanvasBlurEffectController Blur;
using Log = std::vector<std::string>;

// Text beyond 255 characters is cut off by vsnprintf, so log lines must stay short to compare as a
// whole.
std::string Text(const char *pszFormat, ...)
{
    char sz[256];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(sz, sizeof(sz), pszFormat, args);
    va_end(args);
    return sz;
}

// Stands in for the Gaussian blur shader: each setter writes its values to the log instead of
// setting a uniform. The runtime class declaration matters as much as the C++ base, since the
// effector has to find the blur interface on a shader it receives as a plain K3DCustomShader.
class BlurStub : public ThreeDTest::RecordingShader, public K3DGaussianBlurShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(BlurStub)

public:
    explicit BlurStub(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    void SetDeviation(double d) override { m_log.push_back(Text("deviation %g", d)); }
    // %g drops trailing zeros and rounds to six digits, so a computed 1.2 compares as the text
    // "1.2" in spite of floating point error.
    void SetSamplingDirection(double x, double y) override { m_log.push_back(Text("direction %g %g", x, y)); }
    void SetGain(double g) override { m_log.push_back(Text("gain %g", g)); }
    // The same log is shared with the paint context, which puts shader settings and paint
    // operations into one ordered sequence.
    Log &m_log;
};

// The radial counterpart of BlurStub. Its setters use other words (center, unit, scale power), so
// a log also shows which of the two shaders was set up.
class RadialStub : public ThreeDTest::RecordingShader, public K3DGaussianRadialBlurShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(RadialStub)

public:
    explicit RadialStub(Log &log) : m_log(log) {}
    void ApplyUniforms(K3DRenderBufferInterface *) override {}
    void SetDeviation(double d) override { m_log.push_back(Text("deviation %g", d)); }
    void SetRadialCenter(double x, double y) override { m_log.push_back(Text("center %g %g", x, y)); }
    void SetGain(double g) override { m_log.push_back(Text("gain %g", g)); }
    void SetSamplingUnit(double u) override { m_log.push_back(Text("unit %g", u)); }
    void SetBlurScalePower(double s, double p) override { m_log.push_back(Text("scale power %g %g", s, p)); }
    Log &m_log;
};

} // namespace blur_test

// Placed at global scope with qualified names, outside the namespace block. The interface is
// listed next to the base class so that a runtime cast to it can succeed.
NSL_IMPLEMENT_RUNTIME_CLASS(blur_test::BlurStub, ThreeDTest::RecordingShader, KovaraGL::K3DGaussianBlurShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(blur_test::RadialStub, ThreeDTest::RecordingShader,
                            KovaraGL::K3DGaussianRadialBlurShaderInterface)

namespace blur_test {

namespace {

// Answers the two blur shaders by name (each may be left out).
class BlurDevice : public nolvix_test::ComposerRecordingDevice
{
public:
    // A shader left out here is not registered at all, which lets a test see how the effector
    // behaves when the lookup by name finds nothing.
    BlurDevice(Log &log, bool bBlur, bool bRadial)
    {
        if (bBlur)
            RegisterCustomShader(L"GAUSSIAN_BLUR_1X9", new BlurStub(log));
        if (bRadial)
            RegisterCustomShader(L"GAUSSIAN_RADIAL_BLUR_X9", new RadialStub(log));
    }
    K3DCustomShader *GetShader(const wchar_t *pwszName) override { return FindCustomShader(pwszName); }
};

// Logs the paint operations with the images' names and counts every draw
// or fill that reaches the image attached as its target, or that runs with
// no target attached.
class PaintLog : public threed_test::RecordingRenderContext
{
public:
    explicit PaintLog(Log &log) : m_log(log) {}
    // Ignores its arguments and hands out whatever the test put in m_pDevice; null plays a context
    // without a device.
    K3DRenderDevice *GetRenderDevice(uint32_t, uint32_t) override { return m_pDevice; }
    // Records only whether a shader is attached, not which one; the setter lines logged before it
    // tell the two kinds apart.
    int32_t AttachCustomShader(K3DCustomShader *p) override
    {
        m_log.push_back(p != nullptr ? "shader on" : "shader off");
        return 0;
    }
    // Attaching while another target is still attached counts as a fault, so every pass has to
    // detach before the next one begins.
    int AttachTargetImage(KGLImageObject *p, KGLImageObject *, const KGLImageRect *) override
    {
        if (m_pTarget != nullptr)
            ++m_nFaults;
        m_pTarget = p;
        m_log.push_back("target " + Name(p));
        return 0;
    }
    int DetachTargetImage() override
    {
        m_pTarget = nullptr;
        m_log.push_back("detach");
        return 0;
    }
    // Logged without a fault check, unlike fills and draws. A misplaced clear shows up only when
    // the log is compared.
    int FillClearTarget(uint32_t argb, uint64_t flags) override
    {
        m_log.push_back(Text("clear %x %x", argb, (uint32_t)flags));
        return 0;
    }
    // The colour is padded to six hex digits, so an addend of 1 2 3 reads 010203.
    int FillRectangle(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t argb, double z, int32_t flags) override
    {
        if (m_pTarget == nullptr)
            ++m_nFaults;
        m_log.push_back(Text("fill %d %d %d %d %06x %g %x", x, y, w, h, argb, z, flags));
        return 0;
    }
    // Three things are faults: no target, drawing an image into itself, and a clip rectangle.
    // Position and colour are added to the line only when they are not zero, so "draw B 10" means
    // an unshifted draw without a colour, with flags 0x10.
    int DrawImage(const KGLPaintParam &param, KGLImageObject *p, const KGLImageRect *pClip) override
    {
        if (m_pTarget == nullptr || p == m_pTarget || pClip != nullptr)
            ++m_nFaults;
        std::string line = Text("draw %s %x", Name(p).c_str(), (uint32_t)param.nFlags);
        if (param.ptPaint.x != 0 || param.ptPaint.y != 0)
            line += Text(" at %d %d", param.ptPaint.x, param.ptPaint.y);
        if (param.rgbColorParam != 0)
            line += Text(" color %08x", param.rgbColorParam);
        m_log.push_back(line);
        return 0;
    }
    // An image that was not registered, or null, reads "?". Register every image a test expects to
    // see before the effect runs.
    std::string Name(KGLImageObject *p) const
    {
        auto it = m_names.find(p);
        return it != m_names.end() ? it->second : std::string("?");
    }

    Log &m_log;
    K3DRenderDevice *m_pDevice = nullptr;
    KGLImageObject *m_pTarget = nullptr;
    // Tests compare this with 0 next to the log, which catches an image read while it is the
    // target even if the expected lines were written wrongly.
    int m_nFaults = 0;
    std::map<KGLImageObject *, std::string> m_names;
};

// An effector, the canvas's image pair and a context over a device.
struct Rig
{
    // Must stay ahead of device and context: members are built in the order of declaration, and
    // both take a reference to the log.
    Log log;
    BlurDevice device;
    PaintLog context{log};
    Blur blur;
    KGLImage a, b;
    // a is the image free for drawing and b holds the current picture. Both get the same size, 8
    // by 4 unless the test asks otherwise, and that size also appears in the logged fills.
    explicit Rig(bool bBlur = true, bool bRadial = true, int32_t w = 8, int32_t h = 4) : device(log, bBlur, bRadial)
    {
        KGLImageInfo info;
        info.format = formatARGB;
        info.depth = 32;
        info.width = w;
        info.height = h;
        a.CreateBuffer(&info, 0, 0, 0);
        b.CreateBuffer(&info, 0, 0, 0);
        context.m_pDevice = &device;
        // The work image is named before it has any contents. The name belongs to the address of
        // the effector's own image object, so it still holds after the buffer is made or replaced.
        context.m_names = {{&a, "A"}, {&b, "B"}, {&blur.GetWorkImage(), "work"}};
    }
    // The effect of the current picture B; the answer's name.
    std::string Apply()
    {
        // Clearing first keeps each log to one application, so a test may call this repeatedly on
        // the same rig.
        log.clear();
        return context.Name(blur.ApplyEffect(&context, &a, &b));
    }
    // Goes through the text parser with the parameter's own type, the way a value in a document
    // would. A failed ASSERT leaves only this function, not the calling test, but the test is
    // still marked as failed.
    void Set(const wchar_t *pwszKey, const wchar_t *pwszValue)
    {
        const int n = blur.FindParameter(pwszKey);
        ASSERT_GE(n, 0);
        ASSERT_TRUE(blur.ParseParameterValue(blur.GetParameterType(n), n, pwszValue)) << pwszKey;
    }
};

// The vertical pass draws B into A, the one across draws A into the work image. Deviation and gain
// are set once, while the direction is changed between the passes, after the first detach. The
// shader is attached again for the second pass but taken off only at the end.
const Log kDefaultPasses = {"deviation 4", "direction 0 1", "gain 1",    "target A",      "clear 0 0",
                            "shader on",   "draw B 10",     "detach",    "direction 1 0", "target work",
                            "clear 0 0",   "shader on",     "draw A 10", "detach",        "shader off"};

} // namespace

TEST(CanvasBlurEffector, ParameterTable)
{
    Blur blur;
    struct Row
    {
        const wchar_t *key;
        int type;
        uint32_t flags;
        const wchar_t *display;
        double minimum, maximum;
    };
    // The row number is the parameter index, so the order of the rows is checked too; inserting a
    // parameter in the middle shifts all that follow.
    const Row rows[] = {
        {L"blur_type", SC::typeString, 0x1D, L"ブラータイプ", 0, 0},
        {L"center_pos", SC::typeVector, 0x200, L"放射中心座標", 0, 0},
        {L"blur_direction", SC::typeVector2, 0, L"ぼかしベクトル", 0, 0},
        {L"blur_offset", SC::typeVector2, 0, L"オフセット座標", 0, 0},
        {L"blur_gauss", SC::typeReal, 0x40, L"ガウス値", 0, 20},
        {L"blur_unit", SC::typeReal, 0x40, L"距離単位", 1, 4},
        {L"blur_power", SC::typeReal, 0x40, L"距離乗数", 0, 1},
        {L"brightness", SC::typeReal, 0x40, L"輝度", 0, 2},
        {L"color_mul", SC::typeColor, 0, L"色乗算", 0, 0},
        {L"color_add", SC::typeColor, 0, L"色加算", 0, 0},
    };
    ASSERT_EQ((int)(sizeof(rows) / sizeof(rows[0])), blur.GetParameterCount());
    for (int i = 0; i < blur.GetParameterCount(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_STREQ(rows[i].key, blur.GetParameterName(i));
        EXPECT_EQ(rows[i].type, blur.GetParameterType(i));
        EXPECT_EQ(rows[i].flags, blur.GetParameterFlags(i));
        EXPECT_STREQ(rows[i].display, blur.GetParameterDisplayName(i));
        double lo = -1, hi = -1;
        // Having a range and carrying the flag 0x40 must go together. The zeros in the other rows
        // are only fillers and are not compared.
        EXPECT_EQ(rows[i].flags == 0x40, blur.GetParameterRange(i, lo, hi));
        if (rows[i].flags == 0x40)
        {
            EXPECT_EQ(rows[i].minimum, lo);
            EXPECT_EQ(rows[i].maximum, hi);
        }
    }
    EXPECT_STREQ(L"サンプリングの距離単位", blur.GetParameterDescription(Blur::paramUnit));
    EXPECT_STREQ(L"基本設定", blur.GetParameterGroupName(0));
    EXPECT_EQ(nullptr, blur.GetParameterGroupName(1));
    EXPECT_STREQ(L"canvas_blur_effector", blur.GetTypeId());
    // The effector has to answer to both classes: as an image effector and as a controller in
    // general.
    EXPECT_NE(nullptr, blur.DynamicCast(&K3DCanvasSerializer::ImageEffector::m_RuntimeClass));
    EXPECT_NE(nullptr, blur.DynamicCast(&SC::Controller::m_RuntimeClass));

    // The defaults.
    EXPECT_STREQ(L"biaxial", blur.GetParameterString(Blur::paramBlurType));
    EXPECT_EQ(4.0, blur.GetParameterReal(Blur::paramGauss));
    EXPECT_EQ(1.0, blur.GetParameterReal(Blur::paramUnit));
    EXPECT_EQ(0.25, blur.GetParameterReal(Blur::paramPower));
    EXPECT_EQ(1.0, blur.GetParameterReal(Blur::paramBrightness));
    double v[2] = {-1, -1};
    // The result is the number of bytes, two doubles making 16. Starting from -1 shows that both
    // values were really written.
    EXPECT_EQ(16u, blur.GetParameterData(v, 16, Blur::paramDirection));
    EXPECT_EQ(1.0, v[0]);
    EXPECT_EQ(0.0, v[1]);
    K3DVector c;
    blur.GetParameterVector(c, Blur::paramColorMul);
    EXPECT_EQ(255.0, c.x);
    EXPECT_EQ(255.0, c.z);
    blur.GetParameterVector(c, Blur::paramColorAdd);
    EXPECT_EQ(0.0, c.y);

    // Options matched exactly; an unmatched text keeps the type.
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(blur.GetParameterOptions(Blur::paramBlurType, options));
    ASSERT_EQ(4u, options.GetLength());
    EXPECT_STREQ(L"radial", ComposerText(*options.GetAt(3)));
    // Neither the capitalised "Radial" nor null may replace the type, so "vector" has to survive
    // both calls.
    blur.SetParameterString(Blur::paramBlurType, L"vector");
    blur.SetParameterString(Blur::paramBlurType, L"Radial");
    blur.SetParameterString(Blur::paramBlurType, nullptr);
    EXPECT_STREQ(L"vector", blur.GetParameterString(Blur::paramBlurType));

    // The 2D vectors only as 16 bytes; a null buffer asks for the size.
    const double offset[2] = {3, -2};
    EXPECT_EQ(0u, blur.SetParameterData(Blur::paramOffset, offset, 8));
    EXPECT_EQ(16u, blur.SetParameterData(Blur::paramOffset, offset, 16));
    EXPECT_EQ(16u, blur.GetParameterData(nullptr, 0, Blur::paramOffset));
    // The size must match exactly: 24 is refused as well as 8. As v holds only 16 bytes, the
    // refusal has to come before anything is copied.
    EXPECT_EQ(0u, blur.GetParameterData(v, 24, Blur::paramOffset));
    EXPECT_EQ(16u, blur.GetParameterData(v, 16, Blur::paramOffset));
    EXPECT_EQ(-2.0, v[1]);

    // Colours keep their low 24 bits, components held to 0..255.
    blur.SetParameterVector(Blur::paramColorMul, K3DVector(300, 128, -4));
    // 300 is held to 255 (FF), 128 becomes 80 and -4 is held to 0, with red in the highest byte:
    // FF8000.
    EXPECT_EQ(0xFF8000u, blur.GetColorMul());
}

TEST(CanvasBlurEffector, EnabledParametersFollowTheType)
{
    Blur blur;
    // center, direction, gauss, unit, power, brightness; the others always.
    struct Row
    {
        const wchar_t *type;
        bool enabled[10];
    };
    // The centre and the power belong to the radial type alone and the direction to the vector
    // type alone. Type, offset and the two colours stay enabled even with "no", since they work
    // without a blur.
    const Row rows[] = {
        {L"no", {true, false, false, true, false, false, false, false, true, true}},
        {L"biaxial", {true, false, false, true, true, true, false, true, true, true}},
        {L"vector", {true, false, true, true, true, true, false, true, true, true}},
        {L"radial", {true, true, false, true, true, true, true, true, true, true}},
    };
    for (const Row &row : rows)
    {
        // One effector runs through all the types, so the answers must follow the current type and
        // not anything left from the row before.
        blur.SetParameterString(Blur::paramBlurType, row.type);
        for (int i = 0; i < Blur::paramCount; ++i)
            EXPECT_EQ(row.enabled[i], blur.IsParameterEnabled(i)) << row.type << " " << i;
    }
}

TEST(CanvasBlurEffector, DirectionIsReadOnlyAfterTheVectorType)
{
    // Reads the text into a fresh effector and returns its direction as text with six decimals.
    // Checks in here have to be EXPECT, because ASSERT cannot be used in a function that returns a
    // value.
    auto read = [](const wchar_t *pwszText) {
        auto *pBlur = new Blur;
        KSystem::KXMLDocument document;
        EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
        EXPECT_EQ(0, pBlur->ReadXML(nullptr, nullptr, document.GetChild(L"canvas_blur_effector")));
        double v[2] = {};
        pBlur->GetParameterData(v, 16, Blur::paramDirection);
        delete pBlur;
        return std::to_wstring(v[0]) + L" " + std::to_wstring(v[1]);
    };
    // The direction comes before the type here and is dropped, leaving the default 1 0. With the
    // type first, below, the same value is taken.
    EXPECT_EQ(L"1.000000 0.000000", read(L"<canvas_blur_effector><blur_direction value=\"0 2\"/>"
                                         L"<blur_type value=\"vector\"/></canvas_blur_effector>"));
    EXPECT_EQ(L"0.000000 2.000000", read(L"<canvas_blur_effector><blur_type value=\"vector\"/>"
                                         L"<blur_direction value=\"0 2\"/></canvas_blur_effector>"));

    // The writer lists the type first, so a document written reads back.
    Blur blur;
    blur.SetParameterString(Blur::paramBlurType, L"vector");
    const double direction[2] = {0, 2};
    blur.SetParameterData(Blur::paramDirection, direction, 16);
    KSystem::KXMLDocument element;
    // The element gets its name from the writer; read() looks for canvas_blur_effector in the text
    // made from it, so a wrong name would fail as well.
    ASSERT_EQ(0, blur.WriteXML(nullptr, &element, 0));
    // At least the type and the direction must have been written, or the round trip would prove
    // nothing.
    ASSERT_GT(element.GetChildCount(), 1u);
    KSystem::KString text;
    element.ToString(text);
    EXPECT_EQ(L"0.000000 2.000000", read(ComposerText(text)));
}

// An inactive effector is one that would leave the picture as it is. For the blur itself, type and
// deviation count together: "biaxial" with gauss 0 and "no" with gauss 0.5 are both inactive. A
// colour differing by a single step from white or black is enough on its own.
TEST(CanvasBlurEffector, ActiveTable)
{
    struct Row
    {
        const wchar_t *key;
        const wchar_t *value;
        bool active;
    };
    // Each row on a fresh effector of type "no" with gauss 0 unless said.
    const Row rows[] = {
        {nullptr, nullptr, false},          {L"color_mul", L"255 255 254", true},
        {L"color_add", L"0 0 1", true},     {L"blur_offset", L"0.01 0", false},
        {L"blur_offset", L"0.011 0", true}, {L"blur_offset", L"0.006 0.008", false},
        {L"blur_type", L"biaxial", false},  {L"blur_gauss", L"0.5", false},
    };
    for (const Row &row : rows)
    {
        Rig rig;
        // A new effector starts as "biaxial" with a deviation of 4 and is therefore active. Both
        // settings are turned off first so that the row alone decides.
        rig.Set(L"blur_type", L"no");
        rig.Set(L"blur_gauss", L"0");
        if (row.key != nullptr)
            rig.Set(row.key, row.value);
        EXPECT_EQ(row.active, rig.blur.IsActive())
            << (row.key ? row.key : L"-") << " " << (row.value ? row.value : L"");
    }
    Blur defaults;
    EXPECT_TRUE(defaults.IsActive());
    defaults.SetParameterString(Blur::paramBlurType, L"no");
    EXPECT_FALSE(defaults.IsActive());
}

TEST(CanvasBlurEffector, DefaultsBlurVerticallyThenAcross)
{
    Rig rig;
    // Two draws end in the work image, so the result is neither of the images passed in, and B is
    // only read.
    EXPECT_EQ("work", rig.Apply());
    EXPECT_EQ(kDefaultPasses, rig.log);
    EXPECT_EQ(0, rig.context.m_nFaults);

    // The work image is made at the picture's size once and kept.
    KGLImageInfo info;
    ASSERT_EQ(0, rig.blur.GetWorkImage().GetImageInfo(&info));
    EXPECT_EQ(8, info.width);
    EXPECT_EQ(4, info.height);
    EXPECT_EQ(32u, info.depth);
    // The same buffer pointer after a second run shows that the work image was reused and not made
    // anew for each picture.
    KGLImageBuffer *pBuffer = rig.blur.GetWorkImage().GetImageBuffer();
    EXPECT_EQ("work", rig.Apply());
    EXPECT_EQ(pBuffer, rig.blur.GetWorkImage().GetImageBuffer());

    // A picture of another size makes it again at that size.
    KGLImageInfo other;
    other.format = formatARGB;
    other.depth = 32;
    other.width = 5;
    other.height = 3;
    KGLImage small, smallOther;
    small.CreateBuffer(&other, 0, 0, 0);
    smallOther.CreateBuffer(&other, 0, 0, 0);
    rig.context.m_names[&small] = "S";
    rig.context.m_names[&smallOther] = "T";
    // Only the size of the work image matters here. The new names merely keep the log readable.
    rig.blur.ApplyEffect(&rig.context, &smallOther, &small);
    ASSERT_EQ(0, rig.blur.GetWorkImage().GetImageInfo(&info));
    EXPECT_EQ(5, info.width);
    EXPECT_EQ(3, info.height);
}

TEST(CanvasBlurEffector, PassesOfEachType)
{
    // The settings are applied in the order given. The result is the name of the image returned,
    // and the log has to match line by line, so the order of the operations is part of the check.
    struct Row
    {
        std::vector<std::pair<const wchar_t *, const wchar_t *>> settings;
        std::string result;
        Log log;
    };
    // The fixed point shift of the first row is 0.011 * 65536 = 720.9, logged as 721, and -2.5 *
    // 65536 = -163840. The vector 3 4 has length 5, so with unit 2 it becomes 0.6 * 2 = 1.2 and
    // 0.8 * 2 = 1.6. In the radial row the unit goes into the scale, the sampling unit stays 1,
    // and the third centre component is not used.
    const Row rows[] = {
        // Gaussian 0 still runs the passes when an offset makes it active;
        // the offset is drawn first, in 16.16 fixed point.
        {{{L"blur_gauss", L"0"}, {L"blur_offset", L"0.011 -2.5"}},
         "A",
         {"target A", "clear 0 0", "draw B 150 at 721 -163840", "detach", "deviation 0", "direction 0 1", "gain 1",
          "target work", "clear 0 0", "shader on", "draw A 10", "detach", "direction 1 0", "target A", "clear 0 0",
          "shader on", "draw work 10", "detach", "shader off"}},
        // A vector is normalised and scaled by the unit.
        {{{L"blur_type", L"vector"}, {L"blur_direction", L"3 4"}, {L"blur_unit", L"2"}, {L"brightness", L"1.5"}},
         "A",
         {"deviation 4", "direction 1.2 1.6", "gain 1.5", "target A", "clear 0 0", "shader on", "draw B 10", "detach",
          "shader off"}},
        // A zero vector is used as it is.
        {{{L"blur_type", L"vector"}, {L"blur_direction", L"0 0"}},
         "A",
         {"deviation 4", "direction 0 0", "gain 1", "target A", "clear 0 0", "shader on", "draw B 10", "detach",
          "shader off"}},
        {{{L"blur_type", L"radial"},
          {L"center_pos", L"0.25 0.75 9"},
          {L"blur_gauss", L"6"},
          {L"blur_unit", L"2"},
          {L"blur_power", L"0.5"}},
         "A",
         {"deviation 6", "center 0.25 0.75", "gain 1", "unit 1", "scale power 2 0.5", "target A", "clear 0 0",
          "shader on", "draw B 10", "detach", "shader off"}},
        // The multiplier draws once more into the other image; the addend
        // is filled over the result.
        {{{L"blur_type", L"no"}, {L"color_mul", L"128 128 128"}, {L"color_add", L"32 32 32"}},
         "A",
         {"target A", "clear 0 0", "draw B 820110 color ff808080", "fill 0 0 8 4 202020 0 100", "detach"}},
        // With a white multiplier the addend is filled onto the picture.
        {{{L"blur_type", L"no"}, {L"color_add", L"1 2 3"}}, "B", {"target B", "fill 0 0 8 4 010203 0 100", "detach"}},
        // An offset of 0.01 is no shift.
        {{{L"blur_type", L"no"}, {L"blur_offset", L"0.01 0"}, {L"color_add", L"0 0 1"}},
         "B",
         {"target B", "fill 0 0 8 4 000001 0 100", "detach"}},
    };
    for (const Row &row : rows)
    {
        // A fresh rig per row, because settings, work image and fault count would otherwise carry
        // over.
        Rig rig;
        for (const auto &setting : row.settings)
            rig.Set(setting.first, setting.second);
        // Names a failing row by its result and the length of its log, as the rows have no names
        // of their own.
        SCOPED_TRACE(row.result + " " + std::to_string(row.log.size()));
        EXPECT_EQ(row.result, rig.Apply());
        EXPECT_EQ(row.log, rig.log);
        EXPECT_EQ(0, rig.context.m_nFaults);
    }
}

TEST(CanvasBlurEffector, EveryStepAlternatesImages)
{
    // Offset, both blur passes and the colour: five draws, each from the
    // last one's target into the other image.
    Rig rig;
    // 3 * 65536 = 196608 is the shift logged for the first draw.
    rig.Set(L"blur_offset", L"3 0");
    rig.Set(L"color_mul", L"128 0 255");
    rig.Set(L"color_add", L"1 1 1");
    // The chain runs B to A, A to work, work to A and A to work. After the first draw only A and
    // the work image take turns, so an even number of draws ends in the work image.
    EXPECT_EQ("work", rig.Apply());
    // Keeps only targets and draws, so that the alternation can be read without the shader lines
    // and clears.
    Log draws;
    for (const std::string &line : rig.log)
        if (line.compare(0, 7, "target ") == 0 || line.compare(0, 5, "draw ") == 0)
            draws.push_back(line);
    // The addend's fill goes onto the multiplied picture (no draw).
    const Log expected = {"target A", "draw B 150 at 196608 0", "target work", "draw A 10",
                          "target A", "draw work 10",           "target work", "draw A 820110 color ff8000ff"};
    EXPECT_EQ(expected, draws);
    // The last line is the detach, so the fill is the one before it. It runs while the target of
    // the multiplying draw is still attached, with no second attach.
    EXPECT_EQ("fill 0 0 8 4 010101 0 100", rig.log[rig.log.size() - 2]);
    EXPECT_EQ(0, rig.context.m_nFaults);
}

TEST(CanvasBlurEffector, MissingDeviceOrShaderSkipsTheBlurOnly)
{
    // In all three cases the colour step still has to run, drawing from B into A as though no blur
    // had been asked for. The multiplier 0 255 255 is logged as ff00ffff, the alpha being full.
    for (int k = 0; k < 3; ++k)
    {
        // k 0: no device; 1: no shaders; 2: only the radial shader (a
        // biaxial blur has none).
        Rig rig(false, k == 2);
        if (k == 0)
            rig.context.m_pDevice = nullptr;
        rig.Set(L"color_mul", L"0 255 255");
        EXPECT_EQ("A", rig.Apply()) << k;
        // Neither a shader line nor a setter line appears, so the blur is given up before it
        // touches the context.
        EXPECT_EQ((Log{"target A", "clear 0 0", "draw B 820110 color ff00ffff", "detach"}), rig.log) << k;
    }
    // A shader of the name without the blur face is no blur shader either.
    Rig rig(false, false);
    // Registered under the right name but without the Gaussian interface, so a lookup by name
    // alone is not enough. With no other step set, the picture comes back unchanged and the log
    // stays empty.
    rig.device.RegisterCustomShader(L"GAUSSIAN_BLUR_1X9", new ThreeDTest::RecordingShader);
    EXPECT_EQ("B", rig.Apply());
    EXPECT_TRUE(rig.log.empty());
    // Without a context or picture nothing is drawn.
    EXPECT_EQ(nullptr, rig.blur.ApplyEffect(&rig.context, &rig.a, nullptr));
    EXPECT_EQ(&rig.b, rig.blur.ApplyEffect(nullptr, &rig.a, &rig.b));
}

TEST(CanvasBlurEffector, TheCanvasSkipsItWhileInactive)
{
    Rig rig;
    K3DCanvasSerializer canvas;
    // The canvas has the same size as the rig's images, 8 by 4.
    canvas.SetParameterInteger(K3DCanvasSerializer::paramCanvasWidth, 8);
    canvas.SetParameterInteger(K3DCanvasSerializer::paramCanvasHeight, 4);
    auto *pBlur = new Blur;
    // Type "no" with everything else at its defaults makes the effector inactive, so the canvas
    // must return the very image it was given.
    pBlur->SetParameterString(Blur::paramBlurType, L"no");
    canvas.AddController(pBlur);
    // The names are keyed by pointers to non-const images while the canvas hands out a const one;
    // the cast serves only as a key for the lookup.
    rig.context.m_names[const_cast<KGLImage *>(&canvas.GetWorkImage())] = "canvas work";
    EXPECT_EQ(&rig.b, canvas.GetFilteredImage(&rig.context, &rig.b, &rig.b));
    EXPECT_TRUE(rig.log.empty());
    // Active, it blurs from the buffer into the canvas's work image and from
    // there into its own.
    rig.context.m_names[&pBlur->GetWorkImage()] = "effector work";
    pBlur->SetParameterString(Blur::paramBlurType, L"biaxial");
    EXPECT_EQ(&pBlur->GetWorkImage(), canvas.GetFilteredImage(&rig.context, &rig.b, &rig.b));
    EXPECT_EQ(0, rig.context.m_nFaults);
    // Has to stop the test on a mismatch, since the lines below index into the log. The places 3,
    // 6, 9 and 12 are the two targets and the two draws of kDefaultPasses.
    ASSERT_EQ(kDefaultPasses.size(), rig.log.size());
    EXPECT_EQ("target canvas work", rig.log[3]);
    EXPECT_EQ("draw B 10", rig.log[6]);
    EXPECT_EQ("target effector work", rig.log[9]);
    EXPECT_EQ("draw canvas work 10", rig.log[12]);
}

// The word in a document, the type id and the class created must agree, or a written effector
// could not be read back.
TEST(CanvasBlurEffector, CreatedByItsTypeWord)
{
    K3DCompositionManager manager;
    SC::Controller *pController = manager.CreateController(L"canvas_blur_effector");
    ASSERT_NE(nullptr, pController);
    EXPECT_NE(nullptr, KSystem::TypedCast<K3DCanvasBlurEffectController>(pController));
    // The test disposes of the controller itself, through the base class pointer it received.
    delete pController;
}

} // namespace blur_test
