// The renderer's view state: the fit, viewports, projections read back from
// the driver, depth conversions and the screen transforms.
#include "base/nsl_win32.h"

#include <GL/gl.h>

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

// A context that counts as current on every thread; it makes no GL call.
class CurrentContext : public KGLOpenGLContext
{
public:
    bool IsContextThread() override { return true; }
    bool IsImmediateCommit() override { return true; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
};

// Records what the view state hands to a shader.
class RecordingProgram : public KGLOpenGLShaderProgram
{
public:
    explicit RecordingProgram(KGLOpenGLContext *p) : KGLOpenGLShaderProgram(p) {}
    void DeclareUniform(const wchar_t *, int32_t, uint32_t) override {}
    // pMatrix has to point at sixteen floats: the copy length comes from the member array, not
    // from the argument.
    void SetPerspectiveView(const float *pMatrix) override { std::memcpy(m_projection, pMatrix, sizeof m_projection); }
    void SetViewScale(float sx, float sy, float sz) override
    {
        m_scale[0] = sx;
        m_scale[1] = sy;
        m_scale[2] = sz;
    }
    void SetModelView(const float *pMatrix, bool bMirrored) override
    {
        std::memcpy(m_modelView, pMatrix, sizeof m_modelView);
        m_bMirrored = bMirrored;
    }
    float m_projection[16] = {};
    float m_scale[3] = {};
    float m_modelView[16] = {};
    // Starts as true, so the false expected after SetModelView can only have been written by that
    // call.
    bool m_bMirrored = true;
};

// The first four values run down the columns of the matrix, not along its rows. With (0, 1, -1, 0,
// 480, 0) a point maps to x' = 480 - y and y' = x, so content (800, 480) lands on window (0, 800).
void ExpectAffine(const KGLAffine &affine, float a, float b, float c, float d, float tx, float ty)
{
    EXPECT_FLOAT_EQ(a, affine.a11);
    EXPECT_FLOAT_EQ(b, affine.a21);
    EXPECT_FLOAT_EQ(c, affine.a12);
    EXPECT_FLOAT_EQ(d, affine.a22);
    EXPECT_FLOAT_EQ(tx, affine.a13);
    EXPECT_FLOAT_EQ(ty, affine.a23);
}

class GLViewStateLive : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the driver is not queried
    // without a context. The message carries the reason.
    void SetUp() override { ASSERT_TRUE(GLTest::MakeContextCurrent()) << GLTest::ContextFailure(); }
    void TearDown() override
    {
        // The shared context goes back to its plain state for the other tests.
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        // glLoadIdentity acts on the matrix selected last, so each matrix needs its own
        // glMatrixMode first. Modelview comes last because it is also the mode a fresh context
        // starts in.
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glFrontFace(GL_CCW);
    }
};

} // namespace

TEST(GLViewState, FitTable)
{
    struct Case
    {
        int32_t window[2], content[2];
        bool allowRotation;
        int32_t viewport[4];
        bool rotated;
        int32_t storedContent[2];
    };
    // The fit takes the smaller of the two ratios and centres the result. For 1920x1080 and
    // 640x480 these are 3 and 2.25, giving 1440x1080 at x = (1920 - 1440) / 2 = 240. Without
    // rotation, 800x480 in 480x800 scales by 0.6 to 480x288 at y = 256. An empty content counts as
    // 1x1, so 300x200 holds a 200x200 square at x = 50.
    const Case cases[] = {
        {{800, 600}, {640, 480}, false, {0, 0, 800, 600}, false, {640, 480}},
        {{1920, 1080}, {640, 480}, false, {240, 0, 1440, 1080}, false, {640, 480}},
        {{640, 1000}, {640, 480}, false, {0, 260, 640, 480}, false, {640, 480}},
        {{480, 800}, {800, 480}, true, {0, 0, 480, 800}, true, {800, 480}},
        {{480, 800}, {800, 480}, false, {0, 256, 480, 288}, false, {800, 480}},
        {{300, 200}, {0, 0}, false, {50, 0, 200, 200}, false, {1, 1}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.window[0] << "x" << c.window[1] << " " << c.content[0] << "x"
                                        << c.content[1]);
        KGLOpenGLViewState state;
        // A plain field that the fit reads, so it is set before the size calls; no separate refit
        // follows them.
        state.allowRotation = c.allowRotation;
        state.SetWindowSize(c.window[0], c.window[1]);
        state.SetContentSize(c.content[0], c.content[1]);
        EXPECT_EQ(c.storedContent[0], state.contentWidth);
        EXPECT_EQ(c.storedContent[1], state.contentHeight);
        EXPECT_EQ(c.rotated, state.rotated);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c.viewport[i], state.viewport[i]) << i;
    }

    // No content size is given here: the scale of 1.25 comes from the default content of 640x480,
    // as 800 / 640 and 600 / 480.
    KGLOpenGLViewState plain;
    plain.SetWindowSize(800, 600);
    ExpectAffine(plain.toWindow, 1.25f, 0, 0, 1.25f, 0, 0);
    ExpectAffine(plain.screenRotation, 1, 0, 0, 1, 0, 0);

    // The content size goes in before the window size, the reverse of the table loop, and the
    // quarter turn must come out the same.
    KGLOpenGLViewState turned;
    turned.allowRotation = true;
    turned.SetContentSize(800, 480);
    turned.SetWindowSize(480, 800);
    ExpectAffine(turned.toWindow, 0, 1, -1, 0, 480, 0);
    ExpectAffine(turned.screenRotation, 0, 1, -1, 0, 480, 0);
    // The entries of screen are left, right, bottom and top. Turned, they span the 480x800 window;
    // once rotation is disabled the right edge is the content width of 800 again.
    EXPECT_EQ(0, turned.screen[0]);
    EXPECT_EQ(480, turned.screen[1]);
    EXPECT_EQ(800, turned.screen[2]);
    EXPECT_EQ(0, turned.screen[3]);
    turned.DisableRotation();
    EXPECT_FALSE(turned.rotated);
    EXPECT_EQ(800, turned.screen[1]);
}

TEST(GLViewState, WindowToContentUndoesContentToWindow)
{
    for (bool bRotated : {false, true})
    {
        KGLOpenGLViewState state;
        state.allowRotation = bRotated;
        state.SetContentSize(800, 480);
        // The turned case fills 480x800 exactly and has its origin at zero. The upright case
        // scales by 1.25 to 1000x600 and sits at y = 100, so there the viewport origin really
        // counts.
        state.SetWindowSize(bRotated ? 480 : 1000, 800);
        // Nonzero and different on each axis, so that an inverse which forgets the offset, or
        // swaps its axes, does not return to the starting point.
        state.offset[0] = 12.5f;
        state.offset[1] = -3.25f;
        ASSERT_EQ(bRotated, state.rotated);
        // The last point lies outside the content on both axes: the transforms must extend past
        // the edges and not clamp.
        const double points[][2] = {{0, 0}, {800, 480}, {123.25, 77.5}, {-40, 900}};
        for (const auto &p : points)
        {
            double q[2] = {p[0], p[1]};
            state.ContentToWindow(q);
            double r[2] = {p[0], p[1]};
            state.ContentToViewport(r);
            // The window form adds the viewport origin to the viewport form.
            EXPECT_NEAR(r[0] + state.viewport[0], q[0], 1e-9);
            EXPECT_NEAR(r[1] + state.viewport[1], q[1], 1e-9);
            // The matrix form has to agree with ContentToWindow, offset included, but only to a
            // thousandth, whereas the two direct forms above must agree to 1e-9.
            KGLAffine affine;
            state.GetContentToWindow(affine);
            double s[2];
            affine.TransformPoint(s, p);
            EXPECT_NEAR(q[0], s[0], 1e-3);
            EXPECT_NEAR(q[1], s[1], 1e-3);
            state.WindowToContent(q);
            state.ViewportToContent(r);
            EXPECT_NEAR(p[0], q[0], 1e-4);
            EXPECT_NEAR(p[1], q[1], 1e-4);
            EXPECT_NEAR(p[0], r[0], 1e-4);
            EXPECT_NEAR(p[1], r[1], 1e-4);
        }
    }
}

TEST(GLViewState, DepthConversionsMatchTheElementFormulaBitForBit)
{
    // The fixed seed repeats the same inputs on each run, so a mismatch can be reproduced.
    std::mt19937 random(72);
    std::uniform_real_distribution<float> depths(-1.0f, 1.0f);
    std::uniform_real_distribution<float> views(1.0f, 5000.0f);
    for (bool bOrtho : {true, false})
    {
        KGLOpenGLViewState state;
        state.orthographic = bOrtho;
        state.depthScale = bOrtho ? 2.0f / 2000.0f : 1.0010005f;
        state.depthOffset = bOrtho ? -0.25f : -20.01f;
        // Counts from 0 to 40 cover the empty call and every remainder that blocks of 4, 8 or 16
        // elements would leave.
        for (uint32_t count = 0; count <= 40; ++count)
        {
            // The extra element holds the guard value and also keeps data() pointing at real
            // storage when count is 0.
            std::vector<float> d(count + 1), v(count + 1), back(count + 1);
            for (uint32_t i = 0; i < count; ++i)
            {
                d[i] = depths(random);
                v[i] = views(random);
            }
            d[count] = v[count] = back[count] = 1234.5f; // past the end: untouched
            std::vector<float> view(count + 1, 1234.5f), depth(count + 1, 1234.5f);
            EXPECT_EQ(0, state.ConvertDepthToView(view.data(), d.data(), count));
            EXPECT_EQ(0, state.ConvertViewToDepth(depth.data(), v.data(), count));
            for (uint32_t i = 0; i < count; ++i)
            {
                const float a = state.DepthToView(d[i]), b = state.ViewToDepth(v[i]);
                // Comparing bytes is stricter than comparing floats: it tells -0 from +0 and
                // allows no rounding difference between the array form and the single-element
                // form.
                EXPECT_EQ(0, std::memcmp(&a, &view[i], 4)) << count << " " << i;
                EXPECT_EQ(0, std::memcmp(&b, &depth[i], 4)) << count << " " << i;
            }
            EXPECT_EQ(1234.5f, view[count]);
            EXPECT_EQ(1234.5f, depth[count]);
            // In place: the same result.
            back = v;
            state.ConvertViewToDepth(back.data(), back.data(), count);
            EXPECT_EQ(0, std::memcmp(back.data(), depth.data(), count * 4));
        }
    }
}

TEST(GLViewState, DepthImagesConvertLineByLineAndRefuseOtherFormats)
{
    KGLOpenGLViewState state;
    state.orthographic = true;
    state.depthScale = 0.5f;
    state.depthOffset = 1.0f;
    // Three lines of five floats in lines of eight: the padding stays.
    std::vector<float> pixels(24, 7.0f);
    KGLImageBuffer image;
    image.format = formatZ;
    image.depth = 32;
    image.width = 5;
    image.height = 3;
    image.pitchPixel = 4;
    // pitchLine is in bytes: 32 bytes are eight floats, of which width uses five. A conversion
    // that ran over width * height elements in one go would write into the padding.
    image.pitchLine = 32;
    image.ptrBuffer = reinterpret_cast<uint8_t *>(pixels.data());
    EXPECT_EQ(0, state.ConvertViewImageToDepth(image));
    // 2.75 agrees with 7 * 0.5 + 1 = 4.5, moved from the range -1..1 to 0..1 as (4.5 + 1) / 2.
    // These values are exact in binary, so the way back can be compared with exactly 7.
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(i % 8 < 5 ? 2.75f : 7.0f, pixels[i]) << i;
    EXPECT_EQ(0, state.ConvertDepthImageToView(image));
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(7.0f, pixels[i]) << i;

    struct Refused
    {
        uint32_t format, depth;
        int32_t pitchPixel;
    };
    // The formatZ rows fail on depth or pixel pitch. The colour rows have the accepted 32 bits and
    // 4 bytes, so only their format can cause the refusal.
    const Refused refused[] = {{formatZ, 24, 3}, {formatZ, 32, 8}, {formatRGB, 32, 4}, {formatDefaultRGBA, 32, 4}};
    for (const Refused &r : refused)
    {
        // The copied descriptor still points at pixels, which is why the check after the loop can
        // tell whether a refused call wrote anything.
        KGLImageBuffer other = image;
        other.format = r.format;
        other.depth = r.depth;
        other.pitchPixel = r.pitchPixel;
        EXPECT_EQ(1, state.ConvertDepthImageToView(other));
        EXPECT_EQ(1, state.ConvertViewImageToDepth(other));
    }
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(7.0f, pixels[i]) << i;
    KGLImageBuffer empty = image;
    empty.ptrBuffer = nullptr;
    EXPECT_EQ(1, state.ConvertDepthImageToView(empty));
}

TEST(GLViewState, ProjectionsGoToTheShaderAndPublishTheRecord)
{
    CurrentContext context;
    RecordingProgram program(&context);
    KGLOpenGLViewState state;
    state.SetWindowSize(800, 600);
    // Setting a size alone does not publish the state; the projection call below does.
    EXPECT_EQ(nullptr, KGLOpenGLContext::GetCurrentViewState());

    state.SetOrthographicProjection(&program);
    EXPECT_EQ(&state, KGLOpenGLContext::GetCurrentViewState());
    EXPECT_TRUE(state.projectionValid);
    EXPECT_TRUE(state.orthographic);
    EXPECT_EQ(0, std::memcmp(program.m_projection, &state.projection.m[0][0], 64));
    // The default depth range is 200000 long and centred on zero, hence the zero offset: a depth
    // of 100000 maps to 1.
    EXPECT_FLOAT_EQ(2.0f / 200000.0f, state.depthScale);
    EXPECT_FLOAT_EQ(0.0f, state.depthOffset);
    // Content corners land on the corners of clip space.
    EXPECT_FLOAT_EQ(2.0f / 640, state.projection.m[0][0]);
    EXPECT_FLOAT_EQ(-1.0f, state.projection.m[0][3]);

    state.SetDepthRange(1.0f, 1000.0f);
    state.SetPerspectiveProjection(&program, 320, 240, 500, 1.0);
    EXPECT_FALSE(state.orthographic);
    EXPECT_EQ(320.0f, program.m_scale[0]);
    EXPECT_EQ(240.0f, program.m_scale[1]);
    EXPECT_EQ(500.0f, program.m_scale[2]);
    EXPECT_EQ(state.projection.m[2][2], state.depthScale);
    EXPECT_EQ(state.projection.m[2][3], state.depthOffset);
    // Depth to view and back for the perspective and orthographic terms.
    for (bool bOrtho : {false, true})
    {
        // The first pass uses the perspective projection set above, so false has to come before
        // true.
        if (bOrtho)
            state.SetOrthographicProjection(&program);
        for (float v : {1.5f, 10.0f, 250.0f, 999.0f})
        {
            const float back = state.DepthToView(state.ViewToDepth(v));
            // The tolerance grows with v because perspective depth values crowd together towards
            // the far plane, where one float step covers more distance.
            EXPECT_NEAR(v, back, v * 1e-3f) << bOrtho;
        }
    }

    K4DFloatMatrix given;
    given.m[0][0] = given.m[1][1] = 1;
    given.m[2][2] = 3;
    given.m[2][3] = 4;
    given.m[3][2] = 1;
    // A matrix supplied by the caller yields its depth terms from the third row: m[2][2] is the
    // scale and m[2][3] the offset.
    state.SetProjectionMatrix(&program, given, 1, 2, 3);
    EXPECT_EQ(3.0f, state.depthScale);
    EXPECT_EQ(4.0f, state.depthOffset);
    EXPECT_EQ(2.0f, program.m_scale[1]);
    EXPECT_EQ(0, std::memcmp(program.m_projection, &given.m[0][0], 64));

    state.SetModelView(&program, true);
    EXPECT_EQ(-1.0f, program.m_modelView[5]);
    // With a shader the flip is carried by the matrix alone, as -1 in the y scale; the mirrored
    // flag stays false.
    EXPECT_FALSE(program.m_bMirrored);
    // The context holds a pointer to the local state. It must be cleared before state goes out of
    // scope, and the null check at the top of this test relies on nothing being left published.
    context.SetViewState(nullptr);
}

TEST_F(GLViewStateLive, ViewportsAndTheFixedFunctionMatrices)
{
    KGLOpenGLViewState state;
    state.SetWindowSize(1920, 1080);
    GLint viewport[4];

    // A rectangle equal to the whole content is not treated as custom: the fitted viewport at x =
    // 240 is used instead of 640x480 pixels.
    const KGLImageRect whole(0, 0, 640, 480);
    state.ApplyViewport(&whole, nullptr);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(240, viewport[0]);
    EXPECT_EQ(1440, viewport[2]);
    EXPECT_FALSE(state.customViewport);
    EXPECT_EQ(640, state.subViewport[2]);

    const KGLImageRect part(100, 50, 320, 240);
    const float shift[2] = {4, 5};
    state.ApplyViewport(&part, shift);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(100, viewport[0]);
    EXPECT_EQ(50, viewport[1]);
    EXPECT_EQ(320, viewport[2]);
    EXPECT_EQ(240, viewport[3]);
    EXPECT_TRUE(state.customViewport);
    EXPECT_EQ(100, state.screen[0]);
    EXPECT_EQ(420, state.screen[1]);
    EXPECT_EQ(290, state.screen[2]);
    EXPECT_EQ(50, state.screen[3]);
    // The part is stretched to the 640x480 content, so both scales are 2. Its y counts from the
    // lower edge, which puts its top at 480 - 50 - 240 = 190 from above: the shifts are -100 * 2
    // and -190 * 2.
    ExpectAffine(state.subViewportMap, 2, 0, 0, 2, -200, -380);
    EXPECT_EQ(4.0f, state.offset[0]);
    state.ReapplyViewport();
    EXPECT_TRUE(state.customViewport);
    EXPECT_EQ(5.0f, state.offset[1]);
    // A null rectangle returns to the fitted viewport and a null shift resets the offset to zero,
    // while ReapplyViewport keeps both.
    state.ApplyViewport(nullptr, nullptr);
    EXPECT_FALSE(state.customViewport);
    EXPECT_EQ(0.0f, state.offset[0]);

    // Row-major here, column by column in the driver.
    state.SetOrthographicProjectionAt(nullptr, 10, 20, 2.0);
    GLfloat read[16];
    glGetFloatv(GL_PROJECTION_MATRIX, read);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_FLOAT_EQ(state.projection.m[i][j], read[j * 4 + i]) << i << j;
    state.SetPerspectiveProjection(nullptr, 320, 240, 400, 1.0);
    glGetFloatv(GL_PROJECTION_MATRIX, read);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_FLOAT_EQ(state.projection.m[i][j], read[j * 4 + i]) << i << j;

    state.SetModelView(nullptr, true);
    glGetFloatv(GL_MODELVIEW_MATRIX, read);
    EXPECT_EQ(-1.0f, read[5]);
    GLint face = 0;
    glGetIntegerv(GL_FRONT_FACE, &face);
    // Negating y reverses the winding of each triangle, so the front face has to switch to
    // clockwise with it, and back again without the flip.
    EXPECT_EQ(GL_CW, face);
    state.SetModelView(nullptr, false);
    glGetFloatv(GL_MODELVIEW_MATRIX, read);
    EXPECT_EQ(1.0f, read[5]);
    glGetIntegerv(GL_FRONT_FACE, &face);
    EXPECT_EQ(GL_CCW, face);
    // GL keeps an error recorded until it is read, so one query at the end covers the calls above.
    EXPECT_EQ(GL_NO_ERROR, glGetError());
}
