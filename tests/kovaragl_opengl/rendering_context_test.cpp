// The fixed-function rendering context on the live driver: lights, fog and
// materials read back with glGetLightfv and glGetMaterialfv, the passes of
// a primitive list counted by a primitives query, texture binding, and a
// lit quad's pixels against OpenGL's fixed-function lighting equation.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_rendering_context.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "tests/support/trace_capture.h"
#include "threed/model/k3d_material.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;

namespace {

// Declares failure and pLive in the scope of the test, so it stands once, at the top of a test
// body. GTEST_SKIP returns from the enclosing function, which is why this must not be moved into a
// RunOnLive lambda: there it would leave only the lambda. The caller supplies the closing
// semicolon.
#define LIVE_OR_SKIP()                                                                                                 \
    std::string failure;                                                                                               \
    KGLWin32OpenGLContext *pLive = LiveContext(&failure);                                                              \
    if (pLive == nullptr)                                                                                              \
    GTEST_SKIP() << "no OpenGL context: " << failure

// The brightness of 0.5 differs from OpenGL's default attenuation of 1, so a check that reads it
// back proves that it was written. The position 1, 2, 3 has three distinct components, which
// exposes a swapped axis.
K3DLightEntry Entry(uint32_t type, uint32_t rgb, float dx = 0, float dy = 0, float dz = 1)
{
    K3DLightEntry e = {};
    // Fields not set below, such as fpAngle, stay zero.
    e.typeLight = type;
    e.rgbColor = rgb;
    e.fpBrightness = 0.5f;
    e.vecDirection.x = dx;
    e.vecDirection.y = dy;
    e.vecDirection.z = dz;
    e.vecPosition.x = 1.0f;
    e.vecPosition.y = 2.0f;
    e.vecPosition.z = 3.0f;
    return e;
}

// Serves scalar and vector parameters alike: glGetLightfv writes one float for an attenuation or
// cut-off and four for a colour or position. The slots it leaves alone stay NAN, and as NAN is
// near no number, a check on an unwritten slot fails.
std::vector<float> LightValue(int light, GLenum name)
{
    std::vector<float> v(4, NAN);
    glGetLightfv(GL_LIGHT0 + light, name, v.data());
    return v;
}

// Compares only as many components as expected holds, so a scalar is checked with a one-element
// list. v must be at least as long as expected.
void ExpectFloats(const std::vector<float> &v, std::vector<float> expected, const char *what, float tolerance = 1e-6f)
{
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i], v[i], tolerance) << what << " [" << i << "]";
}

// Identity matrices, so light positions stay as given.
void IdentityMatrices()
{
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // OpenGL multiplies a light's position by the modelview matrix in force when it is set, so
    // this must run before SetupLights. Modelview comes last and stays the current matrix mode.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// A quad over the view facing the viewer: 16-byte positions and normals,
// image-pixel texture coordinates of a 4 x 4 image.
struct Quad
{
    // Four floats per position and normal give the 16-byte step; the fourth one is padding that
    // MakeQuad leaves zero.
    float positions[4][4];
    float normals[4][4];
    float coords[4][2];
    uint32_t indices[6];
};

Quad MakeQuad()
{
    Quad q = {};
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 4; ++i)
    {
        q.positions[i][0] = corners[i][0];
        q.positions[i][1] = corners[i][1];
        q.normals[i][2] = 1.0f;
        // Maps -1 to 0 and 1 to (1 + 1) * 2 = 4, the width of the image in pixels, not the 0..1
        // range of OpenGL.
        q.coords[i][0] = (corners[i][0] + 1.0f) * 2.0f;
        q.coords[i][1] = (corners[i][1] + 1.0f) * 2.0f;
    }
    // Two triangles sharing the diagonal 0-2, both counter-clockwise seen from +z. One pass over
    // the quad therefore generates two primitives.
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    memcpy(q.indices, indices, sizeof(indices));
    return q;
}

// Fills all 16 pixels with the same value. Rows are reached through pitchLine, since a row may
// take more bytes than its 4 * 4 of pixels.
std::unique_ptr<KGLSmartImage> Image(uint32_t format, uint32_t argb)
{
    std::unique_ptr<KGLSmartImage> image(new KGLSmartImage(GLTest::MakeBuffer(format, 32, 4, 4).release()));
    KGLImageBuffer *p = image->GetImageBuffer();
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x)
            memcpy(p->ptrBuffer + y * p->pitchLine + x * 4, &argb, 4);
    return image;
}

// The primitives OpenGL generated while the function drew.
GLuint CountPrimitives(const std::function<void()> &draw)
{
    // This query counts primitives before face culling, so a pass whose triangles are all culled
    // still adds two for the quad. That makes the count a measure of passes, whichever way the
    // quad faces. Asking for GL_QUERY_RESULT waits until OpenGL has finished counting.
    GLuint query = 0, count = 0;
    GL::glGenQueries(1, &query);
    GL::glBeginQuery(GL_PRIMITIVES_GENERATED, query);
    draw();
    GL::glEndQuery(GL_PRIMITIVES_GENERATED);
    GL::glGetQueryObjectuiv(query, GL_QUERY_RESULT, &count);
    GL::glDeleteQueries(1, &query);
    return count;
}

} // namespace

TEST(GLRenderingContext, LightsFillEightSlotsAndTheAmbientOnlyWhenOneIsLeft)
{
    LIVE_OR_SKIP();
    RunOnLive([&] {
        // With no program in use, drawing goes through the fixed-function pipeline these tests are
        // about.
        pLive->UseProgram(nullptr);
        IdentityMatrices();
        KGLOpenGLRenderingContext rc;
        rc.SetLighting(true);
        // Collects the trace output of the SetupLights calls below for the check on "failed to"
        // further down.
        nolvix_test::TraceCapture trace;

        // Nine vector lights and two ambient entries after them.
        std::vector<K3DLightEntry> entries;
        // Each light gets its own red and its own direction length, so a slot tells which entry
        // filled it. The eighth (i = 7) has colour 0x800000 and direction z = 8; the ninth finds
        // no slot.
        for (int i = 0; i < 9; ++i)
            entries.push_back(Entry(lightTypeVector, 0x100000u * (uint32_t)(i + 1), 0, 0, (float)(i + 1)));
        entries.push_back(Entry(lightTypeAmbient, 0x404040));
        entries.push_back(Entry(lightTypeAmbient, 0x404040));
        rc.SetupLights(entries.data(), (uint32_t)entries.size());
        EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(glIsEnabled(GL_LIGHT0 + i)) << i;
        // The light's colour is also loaded as its ambient term. It adds nothing to a lit surface,
        // because the material's ambient reflectance is zero, as the last test checks.
        ExpectFloats(LightValue(7, GL_AMBIENT), {0x80 / 255.0f, 0, 0, 1}, "light 7 is the eighth vector light", 1e-6f);
        // The entry's direction (0, 0, 8) is negated, since OpenGL wants the vector towards the
        // light; w = 0 marks it as directional.
        ExpectFloats(LightValue(7, GL_POSITION), {0, 0, -8, 0}, "towards the light");
        ExpectFloats(LightValue(7, GL_CONSTANT_ATTENUATION), {0.5f}, "brightness");

        // Ambient entries only: one light of their saturated sum.
        const K3DLightEntry ambient[2] = {Entry(lightTypeAmbient, 0x808040), Entry(lightTypeAmbient, 0x909020)};
        // Red and green pass the top of the byte, 0x80 + 0x90 = 0x110, and are held at 0xFF; blue
        // stays below it, 0x40 + 0x20 = 0x60.
        rc.SetupLights(ambient, 2);
        EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
        EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
        // The call before had all eight lights on, so this also shows that SetupLights switches
        // off the slots it no longer needs.
        for (int i = 1; i < 8; ++i)
            EXPECT_FALSE(glIsEnabled(GL_LIGHT0 + i)) << i;
        ExpectFloats(LightValue(0, GL_AMBIENT), {1, 1, 0x60 / 255.0f, 1}, "saturated sum");
        ExpectFloats(LightValue(0, GL_DIFFUSE), {0, 0, 0, 1}, "no diffuse");
        // The summed ambient light gets a constant attenuation of 1, not the 0.5 brightness of its
        // entries.
        ExpectFloats(LightValue(0, GL_CONSTANT_ATTENUATION), {1}, "constant");

        // Nothing usable: lighting off.
        const K3DLightEntry none[2] = {Entry(lightTypeFog, 0xFFFFFF), Entry(3, 0xFFFFFF)};
        rc.SetupLights(none, 2);
        EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
        for (int i = 0; i < 8; ++i)
            EXPECT_FALSE(glIsEnabled(GL_LIGHT0 + i)) << i;

        // Spots: the cut-off from the cosine, held to 0..90 for cosines
        // OpenGL cannot take; a point light spreads all round.
        const struct
        {
            // The angle field holds a cosine. 0.5 gives 60 degrees; -0.5 would give 120, which
            // OpenGL refuses as a cut-off, and is held to 90. 1.5 has no arc cosine and counts as
            // 1, so 0 degrees, while NAN ends at the widest cone, 90.
            float angle, cutoff;
        } spots[] = {{0.5f, 60.0f}, {1.0f, 0.0f}, {-0.5f, 90.0f}, {1.5f, 0.0f}, {NAN, 90.0f}, {0.0f, 90.0f}};
        for (const auto &row : spots)
        {
            K3DLightEntry spot = Entry(lightTypeSpot, 0xFFFFFF);
            spot.fpAngle = row.angle;
            rc.SetupLights(&spot, 1);
            EXPECT_NEAR(row.cutoff, LightValue(0, GL_SPOT_CUTOFF)[0], 1e-4f) << row.angle;
            // Here w = 1, a light at a place, in contrast to the directional vector light.
            ExpectFloats(LightValue(0, GL_POSITION), {1, 2, 3, 1}, "spot position");
            // A spot carries its brightness in the linear attenuation, where a vector light uses
            // the constant one.
            ExpectFloats(LightValue(0, GL_LINEAR_ATTENUATION), {0.5f}, "brightness");
        }
        const K3DLightEntry point = Entry(lightTypePoint, 0xFFFFFF);
        rc.SetupLights(&point, 1);
        // 180 is OpenGL's special value for a light without a cone, the one cut-off allowed above
        // 90.
        EXPECT_EQ(180.0f, LightValue(0, GL_SPOT_CUTOFF)[0]);
        EXPECT_EQ(std::string::npos, trace.Text().find("failed to")) << trace.Text();

        // Without lighting the lights are not looked at.
        rc.SetLighting(false);
        // The same point light was usable a moment ago, so only the switched-off lighting can
        // explain the result.
        rc.SetupLights(&point, 1);
        EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
        rc.ResetState();
    });
}

TEST(GLRenderingContext, ColourTransformAndFog)
{
    LIVE_OR_SKIP();
    KGLOpenGLRenderingContext rc;
    // The first colour multiplies and the second adds. The top byte of the add colour is 0xFF
    // here, yet IsColorAdd must stay false: that byte does not count as a colour to add.
    const Color3D neutral(0xFFFFFFFFu, 0xFF000000u);
    // The second argument is a transparency out of 256: 64 leaves (256 - 64) / 256 = 0.75.
    rc.SetColorTransform(&neutral, 64);
    EXPECT_FALSE(rc.IsColorMul());
    EXPECT_FALSE(rc.IsColorAdd());
    EXPECT_EQ(0.75f, rc.GetAlphaBase());
    EXPECT_EQ(0.75f, rc.GetAlpha());
    // A transparency beyond 256 is held at fully transparent and does not turn the alpha negative.
    rc.SetColorTransform(&neutral, 300);
    EXPECT_EQ(0.0f, rc.GetAlphaBase());
    // Red 0xFF multiplies by 1 and green 0x80 by 128 / 255, while the add colour holds a single
    // step of green. The top byte of the multiplier is zero but leaves the alpha at 1.
    const Color3D tint(0x00FF8000u, 0x00000100u);
    rc.SetColorTransform(&tint, 0);
    EXPECT_TRUE(rc.IsColorMul());
    EXPECT_TRUE(rc.IsColorAdd());
    EXPECT_EQ(1.0f, rc.GetColorMul()[0]);
    EXPECT_FLOAT_EQ(128.0f / 255.0f, rc.GetColorMul()[1]);
    EXPECT_FLOAT_EQ(1.0f / 255.0f, rc.GetColorAdd()[1]);
    EXPECT_EQ(1.0f, rc.GetAlpha());
    // A null transform clears the multiply and add colours left by the tint, but the transparency
    // still applies.
    rc.SetColorTransform(nullptr, 256);
    EXPECT_FALSE(rc.IsColorMul());
    EXPECT_EQ(0.0f, rc.GetAlpha());

    RunOnLive([&] {
        pLive->UseProgram(nullptr);
        rc.SetLighting(true);
        rc.SetupFog(2.0, 8.0, 0x336699);
        rc.EnableFog(true);
        EXPECT_TRUE(glIsEnabled(GL_FOG));
        GLint mode = 0;
        glGetIntegerv(GL_FOG_MODE, &mode);
        EXPECT_EQ(GL_LINEAR, mode);
        float v[4] = {};
        glGetFloatv(GL_FOG_START, v);
        EXPECT_EQ(2.0f, v[0]);
        glGetFloatv(GL_FOG_END, v);
        EXPECT_EQ(8.0f, v[0]);
        glGetFloatv(GL_FOG_COLOR, v);
        // Red and blue differ in 0x336699, so checking both ends catches a swapped channel order.
        EXPECT_NEAR(0x33 / 255.0f, v[0], 1e-6f);
        EXPECT_NEAR(0x99 / 255.0f, v[2], 1e-6f);
        // Fog depends on lighting at the moment EnableFog is called: asking for it with lighting
        // off turns off the fog that was on.
        rc.SetLighting(false);
        rc.EnableFog(true);
        EXPECT_FALSE(glIsEnabled(GL_FOG));
        rc.ResetState();
    });
}

TEST(GLRenderingContext, TextureBindsOnceWithItsTransformAndAlphaKind)
{
    LIVE_OR_SKIP();
    RunOnLive([&] {
        pLive->UseProgram(nullptr);
        KGLOpenGLRenderingContext rc;
        std::unique_ptr<KGLSmartImage> opaque = Image(formatRGB, 0xFF102030u);
        std::unique_ptr<KGLSmartImage> straight = Image(formatARGB | formatFlagNoProductOfAlpha, 0x80102030u);
        std::unique_ptr<KGLSmartImage> premultiplied = Image(formatARGB, 0x80102030u);
        // A view of the opaque image: its place in the texture.
        KGLImageRect rect(1, 2, 2, 2);
        // The view refers to the opaque image, which is declared earlier and so outlives it.
        std::unique_ptr<KGLImageObject> view(opaque->NewReference(&rect, -1, 0));
        ASSERT_TRUE(view);
        KGLOpenGLRenderingContext::TextureResource *pTexture = rc.SetTexture(view.get());
        ASSERT_NE(nullptr, pTexture);
        GLint name = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
        EXPECT_EQ((GLint)pTexture->m_nTexture, name);
        EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
        const KGLAffine &m = rc.GetTextureMatrix();
        // The matrix takes image pixels to texture coordinates: a scale of 1 / 4 for the 4-pixel
        // texture, and the view's corner (1, 2) as offsets 1 / 4 and 2 / 4.
        EXPECT_EQ(0.25f, m.a11);
        EXPECT_EQ(0.25f, m.a22);
        EXPECT_EQ(0.0f, m.a12);
        EXPECT_EQ(0.25f, m.a13);
        EXPECT_EQ(0.5f, m.a23);
        EXPECT_TRUE(rc.IsOpaqueTexture());
        EXPECT_FALSE(rc.IsStraightAlpha());
        // The same image again makes no call: a binding changed behind the
        // context's back stays.
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ(pTexture, rc.SetTexture(view.get()));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
        EXPECT_EQ(0, name);

        rc.SetTexture(straight.get());
        // The flag formatFlagNoProductOfAlpha alone separates this image from the premultiplied
        // one; both hold the same pixel value.
        EXPECT_TRUE(rc.IsStraightAlpha());
        EXPECT_FALSE(rc.IsOpaqueTexture());
        rc.SetTexture(premultiplied.get());
        EXPECT_FALSE(rc.IsStraightAlpha());
        EXPECT_FALSE(rc.IsOpaqueTexture());
        // Filter and wrap belong to the texture object, so they are read back from the image bound
        // last, the premultiplied one.
        rc.SetTextureFilter(true);
        rc.SetTextureWrap(true);
        GLint filter = 0, wrap = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap);
        EXPECT_EQ(GL_LINEAR, filter);
        EXPECT_EQ(GL_REPEAT, wrap);
        EXPECT_EQ(nullptr, rc.SetTexture(nullptr));
        EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
        EXPECT_FALSE(rc.IsStraightAlpha());
        // rc is declared before the images and is destroyed after them, so it is reset while they
        // still exist.
        rc.ResetState();
    });
}

TEST(GLRenderingContext, PassesPerSideAndTheAdditivePass)
{
    LIVE_OR_SKIP();
    RunOnLive([&] {
        pLive->UseProgram(nullptr);
        IdentityMatrices();
        FloatTarget target(4, 4, 1);
        ASSERT_TRUE(target.IsComplete());
        target.Bind();
        KGLOpenGLRenderingContext rc;
        rc.SetLighting(true);
        rc.SetColorTransform(nullptr, 0);
        std::unique_ptr<KGLSmartImage> image = Image(formatRGB, 0xFF808080u);
        const Quad q = MakeQuad();
        // shadingSingleSidePlane is what gives the face and the back side a pass of their own; the
        // attribute without it further down is drawn once.
        K3DSurfaceAttribute face(shadingMethodGouraud | shadingTextureMapping | shadingSingleSidePlane, 0xFFFFFF, 0,
                                 0.0f);
        K3DMaterial twoSided(face);
        twoSided.SetTexture(image.get(), 0, textureMain, 1.0f, 0.0f, L"t");
        twoSided.SetBackSurfaceAttribute(face);
        twoSided.SetBackTexture(image.get(), 0, textureMain, 1.0f, 0.0f, L"t");
        twoSided.EnableBackSurfaceAttribute(true);
        // White to multiply and nothing to add, so at first the vertices give no reason for an
        // additive pass.
        Color3D colors[4] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
        auto draw = [&](K3DMaterial &material) {
            return CountPrimitives([&] {
                rc.DrawPrimitive(&material, 0, 4, 6, 4, &q.positions[0][0], &q.normals[0][0], &q.coords[0][0], colors,
                                 q.indices);
            });
        };
        // Face and back side, no colour to add: one pass each.
        EXPECT_EQ(4u, draw(twoSided));
        // One vertex adding a little green: an additive pass per side.
        colors[2].rgbAdd = 0x000100;
        // The reset drops the current material, so the next draw sets its state up from the start.
        rc.ResetState();
        // Two sides, each with a base and an additive pass, times two triangles make 8. Before the
        // colour was added it was two sides of one pass, 4. One vertex out of four with an add
        // colour is enough.
        EXPECT_EQ(8u, draw(twoSided));
        // Not single-sided: drawn once, culling off, although its back
        // attribute is enabled.
        K3DSurfaceAttribute both(shadingMethodGouraud | shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
        K3DMaterial material(both);
        material.SetTexture(image.get(), 0, textureMain, 1.0f, 0.0f, L"t");
        material.SetBackSurfaceAttribute(both);
        material.EnableBackSurfaceAttribute(true);
        // Cleared so that the additive pass seen later can come only from the colour transform.
        colors[2].rgbAdd = 0;
        EXPECT_EQ(2u, draw(material));
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
        EXPECT_EQ(3, rc.SetMaterial(pLive, &material, 1));
        // The colour transform's add colour asks for the additive pass too.
        const Color3D add(0xFFFFFFFFu, 0x00010000u);
        rc.SetColorTransform(&add, 0);
        rc.ResetState();
        // One base and one additive pass of two triangles each. The add colour is a single step of
        // red, so even the smallest value counts.
        EXPECT_EQ(4u, draw(material));
        target.Unbind();
        rc.ResetState();
        EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
        EXPECT_EQ(nullptr, rc.GetCurrentMaterial());
    });
}

TEST(GLRenderingContext, LitQuadFollowsTheFixedFunctionLightingEquation)
{
    LIVE_OR_SKIP();
    // The results live outside the lambda because a failed ASSERT inside it returns from the
    // lambda alone. pixels then stays empty, and the size check after it ends the test.
    std::vector<float> pixels;
    std::vector<float> diffuse(4), emission(4), ambient(4);
    K3DSurfaceAttribute a(shadingMethodGouraud, 0xFF202020u, 0x806040u, 0.0f);
    a.colorShade = Color3D(0, 0x102030);
    // Both weights are parts of 256: 64 is 0.25 and 192 is 0.75.
    a.nAmbient = 64;
    a.nDiffusion = 192;
    K3DMaterial material(a);
    const K3DLightEntry light = Entry(lightTypeVector, 0xC08040, 0.3f, -0.2f, -1.0f);
    RunOnLive([&] {
        pLive->UseProgram(nullptr);
        IdentityMatrices();
        FloatTarget target(4, 4, 1);
        ASSERT_TRUE(target.IsComplete());
        target.Bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        KGLOpenGLRenderingContext rc;
        // Lighting goes on before SetupLights, which ignores its lights otherwise.
        rc.SetLighting(true);
        rc.SetColorTransform(nullptr, 0);
        rc.SetupLights(&light, 1);
        const Quad q = MakeQuad();
        // No texture coordinates and no vertex colours are passed, so the result depends on
        // material and light alone.
        rc.DrawPrimitive(&material, 0, 4, 6, 4, &q.positions[0][0], &q.normals[0][0], nullptr, nullptr, q.indices);
        // Read after the draw, which is what loads the material, and before ResetState.
        glGetMaterialfv(GL_FRONT, GL_DIFFUSE, diffuse.data());
        glGetMaterialfv(GL_FRONT, GL_EMISSION, emission.data());
        glGetMaterialfv(GL_FRONT, GL_AMBIENT, ambient.data());
        pixels = target.Read(0);
        target.Unbind();
        rc.ResetState();
    });
    // 4 x 4 pixels of four floats each.
    ASSERT_EQ(64u, pixels.size());
    // The material: base B and shade S in their filter forms, D = B - S.
    const float B[4] = {0x80 / 255.0f, 0x60 / 255.0f, 0x40 / 255.0f, 1.0f - 96.0f / 765.0f};
    const float S[3] = {0x10 / 255.0f, 0x20 / 255.0f, 0x30 / 255.0f};
    for (int c = 0; c < 3; ++c)
    {
        // For red, (128 - 16) / 255 * 0.75 = 84 / 255 in the diffuse colour, and 112 / 255 * 0.25
        // + 16 / 255 = 44 / 255 in the emission.
        EXPECT_NEAR((B[c] - S[c]) * 0.75f, diffuse[c], 1e-6f) << c;
        EXPECT_NEAR((B[c] - S[c]) * 0.25f + S[c], emission[c], 1e-6f) << c;
        // The ambient share sits in the emission instead, so it does not depend on which lights
        // are on.
        EXPECT_EQ(0.0f, ambient[c]);
    }
    // The opacity is 1 less the mean of the filter colour 0x202020: 3 * 32 = 96 out of 3 * 255 =
    // 765, about 0.875.
    EXPECT_NEAR(B[3], diffuse[3], 1e-6f);
    // Emission plus the diffuse light of the direction towards the light;
    // the ambient terms meet a zero reflectance.
    const float L[3] = {-0.3f, 0.2f, 1.0f};
    // The normal is (0, 0, 1), so the dot product is L's z over its length, 1 / sqrt(1.13), about
    // 0.941. The entry's brightness of 0.5 does not enter, because OpenGL does not attenuate a
    // directional light.
    const float ndotl = 1.0f / std::sqrt(L[0] * L[0] + L[1] * L[1] + L[2] * L[2]);
    const float lightColor[3] = {0xC0 / 255.0f, 0x80 / 255.0f, 0x40 / 255.0f};
    float expected[4];
    for (int c = 0; c < 3; ++c)
        expected[c] = std::min(1.0f, emission[c] + diffuse[c] * lightColor[c] * ndotl);
    // In OpenGL the alpha of a lit vertex is the material's diffuse alpha; the lights do not
    // change it.
    expected[3] = diffuse[3];
    // All four normals are equal and the light is directional, so the whole quad has one colour.
    // Red comes to about 0.173 + 0.329 * 0.753 * 0.941 = 0.406.
    for (int i = 0; i < 16; ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(expected[c], pixels[(size_t)i * 4 + c], 1e-4f) << "pixel " << i << " channel " << c;
}
