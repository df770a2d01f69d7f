// The default shader's per-draw state and materials on the live driver:
// uniforms read back after BeginDrawing, the light list, shadow maps, fog
// and effect colours; materials with their caches, cull, depth and blend
// state and texture units (with and without multi-variant drawing); and a
// lit, textured picture against the lighting formulas on the processor.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "threed/model/k3d_material.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;

namespace {

// The macro declares failure and pLive for the rest of the test, so it stands first in a void test
// body and once in a scope. The open stream at its end takes the caller's semicolon.
#define LIVE_OR_SKIP()                                                                                                 \
    std::string failure;                                                                                               \
    KGLWin32OpenGLContext *pLive = LiveContext(&failure);                                                              \
    if (pLive == nullptr)                                                                                              \
    GTEST_SKIP() << "no OpenGL context: " << failure

// Shortens the names of the variants and attribute slots, as in S::variantPhong.
typedef KGLOpenGLDefaultShader S;

// The shader with its feature state open to the tests.
class StateShader : public KGLOpenGLDefaultShader
{
public:
    explicit StateShader(KGLOpenGLContext *p) : KGLOpenGLDefaultShader(p) {}
    using KGLOpenGLDefaultShader::m_features;
};

// The Phong variant with normal and specular maps, built on the context.
StateShader *BuildStateShader(KGLOpenGLContext *pContext, int &nResult)
{
    // The switches are static, so the guard precedes the writes. False in a "disable" member turns
    // the map on.
    SwitchGuard guard;
    KGLOpenGLContext::m_disable_normal_mapping = false;
    KGLOpenGLContext::m_disable_specular_mapping = false;
    StateShader *pShader = new StateShader(pContext);
    nResult = pShader->BuildProgram(S::variantPhong, nullptr);
    // The shader is returned even when the build failed, so the caller must read nResult and still
    // release the object.
    return pShader;
}

// The downcast holds because the builder under the key "state-phong" creates a StateShader.
// Another builder under that key would break it. A null result stays null and is caught by the
// tests' ASSERT_NE.
StateShader *SharedStateShader()
{
    return static_cast<StateShader *>(SharedProgram("state-phong", [](int &nResult) {
        return static_cast<KGLOpenGLDefaultShader *>(BuildStateShader(LiveContext(), nResult));
    }));
}

// Uniform read-back by name ("name" or "name[k]"); 16 NaNs for a name the
// program lacks.
std::vector<float> ReadF(KGLOpenGLDefaultShader &s, const std::string &name)
{
    // Sixteen floats hold the largest uniform read here, a 4 by 4 matrix. NaN fails both
    // EXPECT_NEAR and EXPECT_EQ, so a uniform the linker dropped cannot pass as a zero.
    std::vector<float> v(16, NAN);
    const GLint location = GL::glGetUniformLocation(s.GetProgramName(), name.c_str());
    if (location >= 0)
        GL::glGetUniformfv(s.GetProgramName(), location, v.data());
    return v;
}

// k picks a component of a vector; an array element is chosen in the name, as in
// "u_cosShadeCoefficient[1]".
float F(KGLOpenGLDefaultShader &s, const std::string &name, int k = 0)
{
    return ReadF(s, name)[k];
}

int I(KGLOpenGLDefaultShader &s, const std::string &name)
{
    // A value that no test expects, so a missing uniform shows up as -99 and not as a plausible 0
    // or -1.
    GLint v[4] = {-99, -99, -99, -99};
    const GLint location = GL::glGetUniformLocation(s.GetProgramName(), name.c_str());
    if (location >= 0)
        GL::glGetUniformiv(s.GetProgramName(), location, v);
    return v[0];
}

void ExpectVector(KGLOpenGLDefaultShader &s, const std::string &name, std::vector<float> expected,
                  float tolerance = 1e-6f)
{
    const std::vector<float> v = ReadF(s, name);
    // Just the components given are compared, at most sixteen: an expected list of one value
    // checks the first and ignores the rest.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(expected[i], v[i], tolerance) << name << " [" << i << "]";
}

// A uniform element from the column-major read-back of a matrix.
float MatrixAt(const std::vector<float> &columns, int n, int row, int column)
{
    // Columns lie one after another, so row 2, column 3 of a 4 by 4 matrix is element 3 * 4 + 2 =
    // 14.
    return columns[(size_t)(column * n + row)];
}

// The identity is its own transpose, so it can be compared with the column-major read-back without
// MatrixAt.
std::vector<float> Identity(int n)
{
    std::vector<float> m((size_t)(n * n), 0.0f);
    for (int i = 0; i < n; ++i)
        m[(size_t)(i * n + i)] = 1.0f;
    return m;
}

// A light with brightness 1, attenuation power 1 and direction +z unless told otherwise. The
// zeroed rest includes the spot's angle and gradation, which a test must set if it wants a cone.
K3DLightEntry Light(uint32_t type, uint32_t rgb, float x = 0, float y = 0, float z = 0, float dx = 0, float dy = 0,
                    float dz = 1)
{
    K3DLightEntry e = {};
    e.typeLight = type;
    e.rgbColor = rgb;
    e.fpBrightness = 1.0f;
    e.fpAttenuationPower = 1.0f;
    e.vecPosition.x = x;
    e.vecPosition.y = y;
    e.vecPosition.z = z;
    e.vecDirection.x = dx;
    e.vecDirection.y = dy;
    e.vecDirection.z = dz;
    return e;
}

// A 32-bit image of one colour (bytes blue, green, red, alpha).
std::unique_ptr<KGLSmartImage> SolidImage(uint32_t argb, int32_t size = 4)
{
    // release() hands the buffer over to the KGLSmartImage, so the unique pointer no longer frees
    // it.
    std::unique_ptr<KGLSmartImage> image(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, size, size).release()));
    KGLImageBuffer *p = image->GetImageBuffer();
    // Rows are stepped by pitchLine, which may be wider than the pixels. The copy puts the low
    // byte of argb first, which gives the order blue, green, red, alpha.
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            memcpy(p->ptrBuffer + y * p->pitchLine + x * 4, &argb, 4);
    return image;
}

// Leaves unit 0 active whatever unit was asked for, and later code counts on that: the filter
// query in ExpectTextureUnits reads the active unit. The result is 0 for an empty unit; -1 would
// mean that the query wrote nothing.
GLint BoundTexture(int unit)
{
    GLint name = -1;
    GL::glActiveTexture(GL_TEXTURE0 + unit);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    GL::glActiveTexture(GL_TEXTURE0);
    return name;
}

// Gives 0, the name of no texture, when the image has no resource on this context.
GLuint TextureName(KGLOpenGLContext *pContext, KGLImageObject *pImage)
{
    KGLOpenGLTextureBuffer::GLResource *p = KGLOpenGLTextureBuffer::GetTextureResource(pContext, pImage, nullptr);
    return p != nullptr ? p->m_nTexture : 0;
}

} // namespace

//
// Per-draw state
//

TEST(DefaultShaderState, BeginDrawingWritesEveryResetValue)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    // An ASSERT inside this lambda returns from the lambda alone, so the calls after it are
    // skipped while the test body goes on.
    RunOnLive([&] {
        const GLuint program = s.GetProgramName();
        const uint32_t nBones = s.GetFeatureState().maxBone;
        // The checks below use element nBones - 1, which would wrap around with no bones.
        ASSERT_GT(nBones, 0u);
        // Values a previous frame might have left.
        GL::glUseProgram(program);
        // Each value differs from the reset value checked later, so a uniform that BeginDrawing
        // forgets keeps its junk and is noticed. The program must be current, because glUniform
        // calls write to the current one.
        Uniform1f(s, "u_fpInverseNormal", -1.0f);
        Uniform1f(s, "u_fpEffectAlpha", 0.3f);
        Uniform1i(s, "u_countLight", 5);
        Uniform1i(s, "u_iEnableShadowmap", 3);
        Uniform1f(s, "u_fMaterialDiffusion", 0.2f);
        Uniform1i(s, "u_bMaterialTexture", 1);
        Uniform1f(s, "u_fpAlphaCoefficient", 5.0f);
        const float pair[2] = {3.0f, 3.0f};
        Uniform1fv(s, "u_cosShadeCoefficient", 2, pair);
        // The last array element shows that the reset covers the whole length: with 16 bones it is
        // "[15]".
        const std::string last = "[" + std::to_string(nBones - 1) + "]";
        GL::glUniform3f(GL::glGetUniformLocation(program, ("u_vBoneTranslate" + last).c_str()), 1, 2, 3);
        const float zero9[9] = {};
        GL::glUniformMatrix3fv(GL::glGetUniformLocation(program, ("u_mat3BoneRotation" + last).c_str()), 1, GL_FALSE,
                               zero9);
        float junk[16];
        for (int i = 0; i < 16; ++i)
            junk[i] = (float)i;
        UniformMatrix4(s, "u_mat4ModelView", junk);
        UniformMatrix4(s, "u_mat4CameraView", junk);
        // No program is current now, so the check of GL_CURRENT_PROGRAM shows that BeginDrawing
        // installs it by itself.
        GL::glUseProgram(0);

        ASSERT_EQ(0, s.BeginDrawing());
        EXPECT_EQ((GLint)program, [] {
            GLint n = 0;
            glGetIntegerv(GL_CURRENT_PROGRAM, &n);
            return n;
        }());
        for (const char *name : {"u_mat4PerspectiveView", "u_mat4CameraView", "u_mat4ModelView"})
            ExpectVector(s, name, Identity(4));
        for (const char *name : {"u_mat3CameraViewForNormal", "u_mat3ModelViewForNormal"})
            ExpectVector(s, name, Identity(3));
        ExpectVector(s, "u_mat3BoneRotation" + last, Identity(3));
        ExpectVector(s, "u_vBoneTranslate" + last, {0, 0, 0});
        struct Row
        {
            const char *name;
            std::vector<float> value;
        };
        // The expected values are neutral for drawing: factors are 1, added colours 0. For colours
        // the three components are listed, for scalars one.
        const Row floats[] = {
            {"u_fpInverseNormal", {1}},
            {"u_fpBorderOffset", {0}},
            {"u_vLightAmbientColor", {0, 0, 0}},
            {"u_vLightAmbientColorMul", {1, 1, 1}},
            {"u_vEffectMulColor", {1, 1, 1}},
            {"u_vEffectAddColor", {0, 0, 0}},
            {"u_fpEffectAlpha", {1}},
            {"u_vMaterialMulColor", {1, 1, 1}},
            {"u_vMaterialAddColor", {0, 0, 0}},
            {"u_vMaterialSpecularColor", {1, 1, 1}},
            {"u_fMaterialDiffusion", {1}},
            {"u_fMaterialSpecularPow", {1}},
            {"u_fMaterialAlpha", {1}},
            {"u_fMaterialDeepnessPow", {1}},
            {"u_cosShadeCoefficient[0]", {1}},
            {"u_cosShadeCoefficient[1]", {0}},
            {"u_fpToonShadeThreshold", {0.5f}},
            {"u_fpToonShadeBrightness", {0.5f}},
            {"u_fMaterialRimDeepness", {0.1f}},
            {"u_vMaterialRimColor", {1, 1, 1}},
            {"u_fpLuminousTexture", {0}},
            {"u_fpNormalTexture", {0}},
            {"u_fpAlphaCoefficient", {1}},
        };
        for (const Row &row : floats)
            ExpectVector(s, row.name, row.value);
        struct IntRow
        {
            const char *name;
            int value;
        };
        // Zero means off or none here, except for the shadow map, where -1 does and 0 is a valid
        // value. The first and the last light kind stand for the array of eight.
        const IntRow ints[] = {
            {"u_nBoneCount", 0},
            {"u_countLight", 0},
            {"u_typeLighting[0]", 0},
            {"u_typeLighting[7]", 0},
            {"u_bEnableFog", 0},
            {"u_iEnableShadowmap", -1},
            {"u_bMaterialShading", 0},
            {"u_bMaterialToon", 0},
            {"u_iMaterialTriming", 0},
            {"u_bMaterialTexture", 0},
            {"u_bMaterialSpecularTexture", 0},
        };
        for (const IntRow &row : ints)
            EXPECT_EQ(row.value, I(s, row.name)) << row.name;
        // The two flags are checked just on a program built for multi-variant drawing.
        if (s.GetFeatureState().multiVariantDraw)
        {
            EXPECT_EQ(0, I(s, "u_bVertexMorphing"));
            EXPECT_EQ(0, I(s, "u_bVertexBoneInstance"));
        }

        // With no bones the bone arrays are left alone.
        GL::glUniform3f(GL::glGetUniformLocation(program, "u_vBoneTranslate[0]"), 7, 7, 7);
        // With the count at 0 the marker (7, 7, 7) must survive BeginDrawing. The count goes back
        // right after the call because other tests share this shader, and before the read-back so
        // a failed check cannot leave it at 0.
        s.m_features.maxBone = 0;
        EXPECT_EQ(0, s.BeginDrawing());
        s.m_features.maxBone = nBones;
        ExpectVector(s, "u_vBoneTranslate[0]", {7, 7, 7});
        GL::glUseProgram(0);
        // The raw glUseProgram call goes around the context, so the context is told as well.
        pLive->UseProgram(nullptr);

        // Without a program there is nothing to draw with.
        KGLOpenGLDefaultShader empty(pLive);
        EXPECT_EQ(1, empty.BeginDrawing());
    });
}

TEST(DefaultShaderState, LightListFillsSlotsAmbientAndFogInOrder)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    RunOnLive([&] {
        ASSERT_EQ(0, s.BeginDrawing());
        // Nine point lights: eight slots, the ninth left out.
        std::vector<K3DLightEntry> nine;
        // The factor i + 1 gives each light its own colour: light 7 has 8 * 0x010203 = 0x081018,
        // that is 8, 16 and 24, without a carry between bytes. The x position repeats the index,
        // so a swapped slot shows in both.
        for (int i = 0; i < 9; ++i)
            nine.push_back(Light(lightTypePoint, 0x010203u * (uint32_t)(i + 1), (float)i, 0, 0));
        s.SetLightEntries(nine.data(), 9);
        EXPECT_EQ(8, I(s, "u_countLight"));
        // The index table has one element for each entry of the list, not for each slot: nine
        // here, with -1 for the light that got no slot.
        ASSERT_EQ(9u, s.GetLightIndexTable().GetLength());
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(i, s.GetLightIndexTable().GetBuffer()[i]);
        EXPECT_EQ(-1, s.GetLightIndexTable().GetBuffer()[8]);
        EXPECT_EQ(4, I(s, "u_typeLighting[7]"));
        ExpectVector(s, "u_vLightPosition[7]", {7, 0, 0});
        ExpectVector(s, "u_vLightColor[7]", {8.0f / 255, 16.0f / 255, 24.0f / 255});

        // Ambient entries add, an ambient multiply entry scales.
        const K3DLightEntry ambient[3] = {Light(lightTypeAmbient, 0x102030), Light(lightTypeAmbient, 0x201008),
                                          Light(lightTypeAmbientMul, 0x808080)};
        // The sums per channel are 0x10 + 0x20 = 0x30, 0x20 + 0x10 = 0x30 and 0x30 + 0x08 = 0x38.
        // None of the three entries takes a light slot, so the count is 0 afterwards.
        s.SetLightEntries(ambient, 3);
        ExpectVector(s, "u_vLightAmbientColor", {0x30 / 255.0f, 0x30 / 255.0f, 0x38 / 255.0f});
        ExpectVector(s, "u_vLightAmbientColorMul", {128 / 255.0f, 128 / 255.0f, 128 / 255.0f});
        EXPECT_EQ(0, I(s, "u_countLight"));

        // Fog takes its slot after the counted lights and no index.
        const K3DLightEntry fog[3] = {Light(lightTypePoint, 0xFF0000), Light(lightTypeFog, 0x00FF00, 0, 0, 0, 0, 0, 2),
                                      Light(lightTypePoint, 0x0000FF)};
        // The list is point, fog, point, but the slots become point, point, fog. The count of 2
        // leaves the fog out, entry 2 maps to slot 1, and entry 1 has index -1. The fog's
        // direction of length 2 comes back with length 1.
        s.SetLightEntries(fog, 3);
        EXPECT_EQ(2, I(s, "u_countLight"));
        const int kinds[8] = {4, 4, 8, 0, 0, 0, 0, 0};
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(kinds[i], I(s, "u_typeLighting[" + std::to_string(i) + "]")) << i;
        EXPECT_EQ(-1, s.GetLightIndexTable().GetBuffer()[1]);
        EXPECT_EQ(1, s.GetLightIndexTable().GetBuffer()[2]);
        ExpectVector(s, "u_vLightDirection[2]", {0, 0, 1});
        ExpectVector(s, "u_vLightColor[2]", {0, 1, 0});

        // A shadow-casting spot keeps its plain kind; its direction is
        // normalised.
        const K3DLightEntry spot = Light(lightShadowMapping | lightTypeSpot, 0xFFFFFF, 0, 0, 0, 3, 0, 4);
        // The direction (3, 0, 4) has length 5, which gives (0.6, 0, 0.8). The kind reads 6
        // without the shadow bit, and the shadow map stays at -1 because SetShadowMap has not been
        // called for this list.
        s.SetLightEntries(&spot, 1);
        EXPECT_EQ(6, I(s, "u_typeLighting[0]"));
        ExpectVector(s, "u_vLightDirection[0]", {0.6f, 0, 0.8f});
        EXPECT_EQ(-1, I(s, "u_iEnableShadowmap"));
        pLive->UseProgram(nullptr);
    });
}

TEST(DefaultShaderState, ShadowMapProjectionsAndLightView)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    // The steps with a second map further down rest on a program built for exactly one.
    ASSERT_EQ(1u, s.GetFeatureState().shadowMapping);
    RunOnLive([&] {
        // Width and height differ, so an exchange of the two would show in the texel size and in
        // the projection.
        std::unique_ptr<KGLSmartImage> depth(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 16, 8).release()));
        ASSERT_EQ(0, s.BeginDrawing());
        // The ambient entry comes first so that the spot's place in the list, 1, differs from its
        // light slot, 0.
        const K3DLightEntry lights[2] = {Light(lightTypeAmbient, 0x101010),
                                         Light(lightShadowMapping | lightTypeSpot, 0xFFFFFF)};
        s.SetLightEntries(lights, 2);
        // The light's axes: a turn of 30 degrees about y; the light at
        // (1, 2, 3); the inverse camera a shift by (0.5, -1, 2).
        const float c = std::cos(0.5235988f), sn = std::sin(0.5235988f);
        ShadowMapInfo info = {};
        info.vAxisX = {c, 0, -sn, 0};
        info.vAxisY = {0, 1, 0, 0};
        info.vRay = {sn, 0, c, 0};
        info.vLight = {1, 2, 3, 0};
        info.fpFixErrorGap = 0.25f;
        info.fpVarErrorGap = 0.125f;
        info.zPersScreen = 2.0f;
        info.zPersScale = 1.5f;
        info.zPersNear = 1.0f;
        info.zPersFar = 11.0f;
        // Three rows of four values, with the shift in the fourth column.
        const float inverseCamera[12] = {1, 0, 0, 0.5f, 0, 1, 0, -1, 0, 0, 1, 2};
        // The first argument is the map and the third the light's place in the list, here entry 1.
        // The entry must belong to the list set just before.
        s.SetShadowMap(0, inverseCamera, 1, depth.get(), &info);

        EXPECT_EQ(0, I(s, "u_iEnableShadowmap"));
        EXPECT_EQ(1, I(s, "u_samplerShadowmap"));
        ExpectVector(s, "u_vShadowmapUnit", {1.0f / 16, 1.0f / 8});
        // The fixed gap does not go up as given: 0.25 reads back as 0.75. The variable gap of
        // 0.125 is passed on unchanged.
        ExpectVector(s, "u_fpShadowmapFixErrorGap", {0.75f});
        ExpectVector(s, "u_fpShadowmapVarErrorGap", {0.125f});
        EXPECT_EQ((GLint)TextureName(pLive, depth.get()), BoundTexture(1));
        // Perspective rows: s = 3, w = 8, h = 4, n = 1, f = 11.
        std::vector<float> p = ReadF(s, "u_mat4PerspectiveShadowmap");
        // s is zPersScreen times zPersScale, 2 * 1.5; w and h are half the image's 16 by 8. The
        // third row takes depth 1 to (1.2 - 2.2) / 1 = -1 and depth 11 to (13.2 - 2.2) / 11 = 1,
        // after the division by z that the last row sets up.
        const float perspective[4][4] = {
            {3.0f / 8, 0, 0, 0}, {0, -3.0f / 4, 0, 0}, {0, 0, 12.0f / 10, -22.0f / 10}, {0, 0, 1, 0}};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(perspective[r][k], MatrixAt(p, 4, r, k), 1e-6f) << r << "," << k;
        // The light view: rows of the axes, the light's position taken
        // away after the inverse camera, the second row negated.
        const float axes[3][3] = {{c, 0, -sn}, {0, 1, 0}, {sn, 0, c}};
        // The inverse camera's shift less the light's position: (-0.5, -3, -1). Projected on the
        // axes it gives about 0.067 for the first row, -3 for the second, which the sign turns
        // into 3, and about -1.116 for the third.
        const float shift[3] = {0.5f - 1.0f, -1.0f - 2.0f, 2.0f - 3.0f};
        std::vector<float> v = ReadF(s, "u_mat4ModelViewShadowmap");
        for (int r = 0; r < 3; ++r)
        {
            const float sign = r == 1 ? -1.0f : 1.0f;
            const float t = axes[r][0] * shift[0] + axes[r][1] * shift[1] + axes[r][2] * shift[2];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(sign * axes[r][k], MatrixAt(v, 4, r, k), 1e-5f) << r << "," << k;
            EXPECT_NEAR(sign * t, MatrixAt(v, 4, r, 3), 1e-5f) << r;
        }
        EXPECT_NEAR(1.0f, MatrixAt(v, 4, 3, 3), 1e-6f);

        // The orthographic rows.
        info.zPersScreen = 0.0f;
        s.SetShadowMap(0, inverseCamera, 1, depth.get(), &info);
        p = ReadF(s, "u_mat4PerspectiveShadowmap");
        // The scale is zPersScale alone over half the size. Depth maps linearly: 1 gives 0.2 - 1.2
        // = -1 and 11 gives 2.2 - 1.2 = 1, with w left at 1.
        const float ortho[4][4] = {
            {1.5f / 8, 0, 0, 0}, {0, -1.5f / 4, 0, 0}, {0, 0, 2.0f / 10, 12.0f / -10}, {0, 0, 0, 1}};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(ortho[r][k], MatrixAt(p, 4, r, k), 1e-6f) << r << "," << k;

        // A second map on a one-map program, and an entry past the list,
        // change nothing.
        GLint before = BoundTexture(4);
        s.SetShadowMap(1, inverseCamera, 1, depth.get(), &info);
        EXPECT_EQ(before, BoundTexture(4));
        EXPECT_EQ(0, I(s, "u_iEnableShadowmap"));
        // The changed gap is the marker: had the call with entry 2 of a two-entry list been
        // accepted, 0.5 would replace 0.125.
        info.fpVarErrorGap = 0.5f;
        s.SetShadowMap(0, inverseCamera, 2, depth.get(), &info);
        ExpectVector(s, "u_fpShadowmapVarErrorGap", {0.125f});
        // A new light list empties the unit again.
        s.SetLightEntries(lights, 2);
        EXPECT_EQ(0, BoundTexture(1));
        EXPECT_EQ(-1, I(s, "u_iEnableShadowmap"));
        pLive->UseProgram(nullptr);
    });
}

TEST(DefaultShaderState, EffectColoursFogAndCamera)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    RunOnLive([&] {
        ASSERT_EQ(0, s.BeginDrawing());
        // Transparency to opacity.
        const struct
        {
            // The scale runs from 0, opaque, to 256, clear: alpha is (256 - transparency) / 256,
            // so 64 gives 0.75. A value of 300 is held at 0 instead of turning negative.
            int32_t transparency;
            float alpha;
        } alphas[] = {{256, 0.0f}, {128, 0.5f}, {0, 1.0f}, {300, 0.0f}, {64, 0.75f}};
        for (const auto &row : alphas)
        {
            s.SetEffectColors(nullptr, row.transparency);
            EXPECT_FLOAT_EQ(row.alpha, F(s, "u_fpEffectAlpha")) << row.transparency;
        }
        // Colours go up only when they change: a value written behind the
        // shader's back stays while the same pair is given again.
        const Color3D pair(0xFF808080u, 0x00204060u);
        s.SetEffectColors(&pair, 0);
        ExpectVector(s, "u_vEffectMulColor", {128 / 255.0f, 128 / 255.0f, 128 / 255.0f});
        ExpectVector(s, "u_vEffectAddColor", {0x20 / 255.0f, 0x40 / 255.0f, 0x60 / 255.0f});
        // The marker works because BeginDrawing left the program current. A repeated upload would
        // overwrite 0.2 with 128 / 255.
        Uniform3f(s, "u_vEffectMulColor", 0.2f, 0.2f, 0.2f);
        s.SetEffectColors(&pair, 0);
        ExpectVector(s, "u_vEffectMulColor", {0.2f, 0.2f, 0.2f});
        // The high byte does not count; no pair means white and black.
        const Color3D alphaOnly(0x10808080u, 0x00204060u);
        s.SetEffectColors(&alphaOnly, 0);
        ExpectVector(s, "u_vEffectMulColor", {0.2f, 0.2f, 0.2f});
        // This pair differs from the remembered one, so it must go up and replace the marker.
        s.SetEffectColors(nullptr, 0);
        ExpectVector(s, "u_vEffectMulColor", {1, 1, 1});
        ExpectVector(s, "u_vEffectAddColor", {0, 0, 0});

        // Fog; equal planes give no fog depth instead of an infinity.
        s.SetFog(0x336699, 2.0f, 6.0f);
        s.EnableFog(true);
        ExpectVector(s, "u_rgbFogColor", {0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f});
        ExpectVector(s, "u_zFogNear", {2.0f});
        ExpectVector(s, "u_zFogDistance", {0.25f});
        EXPECT_EQ(1, I(s, "u_bEnableFog"));
        s.SetFog(0x336699, 5.0f, 5.0f);
        EXPECT_EQ(0.0f, F(s, "u_zFogDistance"));
        s.EnableFog(false);
        EXPECT_EQ(0, I(s, "u_bEnableFog"));

        const float camera[16] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3, 0, 0, 0, 1};
        // A mirrored model view flips the normals.
        s.SetModelView(camera, true);
        EXPECT_EQ(-1.0f, F(s, "u_fpInverseNormal"));
        s.SetModelView(camera, false);
        EXPECT_EQ(1.0f, F(s, "u_fpInverseNormal"));
        pLive->UseProgram(nullptr);
    });
}

// The camera's inverse and the environment matrix, which only the custom
// shaders' helpers read: a program whose fragment stage uses them.
TEST(DefaultShaderState, CameraInverseAndEnvironmentMatrix)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = SharedProgram("state-helpers", [](int &nResult) {
        CustomBuild *pBuild = new CustomBuild(LiveContext());
        const std::vector<std::string> defines = {
            "_DISABLE_SHADOWMAPPING_2 1",  "_DISABLE_NORMAL_TEXTURE 1",      "_DISABLE_HEIGHT_TEXTURE 1",
            "_DISABLE_SPECULAR_TEXTURE 1", "_DISABLE_LIGHTMAP_AO_TEXTURE 1", "_DISABLE_UV_AXIS_ATTRIBUTE 1",
            "_DISABLE_MORPHING 1"};
        // The written colour uses each of the helpers and the environment matrix. A uniform that
        // does not affect an output may be removed by the linker, and ReadF would then give NaN.
        nResult = pBuild->BuildPieces(
            "", defines, "", {glslPieceB, glslPieceC, glslPieceD, glslPieceE2}, {glslPieceF, glslPieceC, glslPieceG},
            "void main() { write_frag1(vec4(utilCameraViewToGlobalPosition(v_vPosition.xyz) + "
            "utilCameraViewToGlobalDirection(v_vNormal) + utilGlobalPositionToCameraView(v_vNormal) + "
            "utilGlobalDirectionToCameraView(v_vNormal) + u_mat3EnvironmentMapping * v_vNormal, 1.0)); }\n");
        // The cast gives the lambda the common shader type that the shared programs are returned
        // as.
        return static_cast<KGLOpenGLDefaultShader *>(pBuild);
    });
    ASSERT_NE(nullptr, pShader);
    KGLOpenGLDefaultShader &s = *pShader;
    RunOnLive([&] {
        float junk[16];
        // The values 0 to 15 form no identity, so a matrix that is not reset is seen. The 3 by 3
        // uploads use the first nine.
        for (int i = 0; i < 16; ++i)
            junk[i] = (float)i;
        GL::glUseProgram(s.GetProgramName());
        UniformMatrix4(s, "u_mat4ICameraView", junk);
        UniformMatrix3(s, "u_mat3ICameraViewForNormal", junk);
        UniformMatrix3(s, "u_mat3EnvironmentMapping", junk);
        GL::glUseProgram(0);
        ASSERT_EQ(0, s.BeginDrawing());
        ExpectVector(s, "u_mat4ICameraView", Identity(4));
        for (const char *name : {"u_mat3ICameraViewForNormal", "u_mat3EnvironmentMapping"})
            ExpectVector(s, name, Identity(3));

        // A camera with a scale keeps it in the normal matrix (not the
        // inverse transpose); the inverse undoes scale and shift.
        const float camera[16] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3, 0, 0, 0, 1};
        // The camera maps x to 2x + 1, so its inverse is 0.5x - 0.5; the shifts 2 and 3 become -1
        // and -1.5 in the same way. An inverse transpose would have put 0.5 in the normal matrix,
        // where 2 is expected.
        s.SetCameraView(camera);
        ExpectVector(s, "u_mat3CameraViewForNormal", {2, 0, 0, 0, 2, 0, 0, 0, 2});
        const std::vector<float> inverse = ReadF(s, "u_mat4ICameraView");
        EXPECT_NEAR(0.5f, MatrixAt(inverse, 4, 0, 0), 1e-6f);
        EXPECT_NEAR(-0.5f, MatrixAt(inverse, 4, 0, 3), 1e-6f);
        EXPECT_NEAR(-1.0f, MatrixAt(inverse, 4, 1, 3), 1e-6f);
        EXPECT_NEAR(-1.5f, MatrixAt(inverse, 4, 2, 3), 1e-6f);
        ExpectVector(s, "u_mat3ICameraViewForNormal", {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 0.5f});
        // The matrix is given by rows, so the shift 3 must be found in row 2, column 3 of the
        // read-back.
        EXPECT_EQ(3.0f, MatrixAt(ReadF(s, "u_mat4CameraView"), 4, 2, 3));

        // The environment matrix F·M·F (F = diag(1, -1, 1)) goes up with a
        // material that maps the shader's environment.
        std::unique_ptr<KGLSmartImage> environment = SolidImage(0xFF808080u);
        // The fourth column is no part of the result. Entries with exactly one index in the middle
        // change sign, that is 2, 4, 6 and 8, while 5 changes twice and stays. Read by columns
        // this is 1, -4, 7, then -2, 5, -8, then 3, -6, 9.
        const float m[12] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
        s.SetEnvironmentImage(environment.get(), 1, m);
        K3DSurfaceAttribute a;
        a.flagsShading = 0x4 | 0x4000;
        K3DMaterial material(a);
        s.SetMaterial(&material);
        ExpectVector(s, "u_mat3EnvironmentMapping", {1, -4, 7, -2, 5, -8, 3, -6, 9});
        // The material and the environment image are locals of this lambda, so the shader lets go
        // of them before they are destroyed.
        s.SetMaterial(nullptr);
        s.SetEnvironmentImage(nullptr, 0, nullptr);
        pLive->UseProgram(nullptr);
    });
}

//
// Materials
//

namespace {

// Two sets of bits share this enumeration: names with "ex" go into the second argument of
// Attribute, the others into the first. The values alone do not tell them apart, as toon and
// exBlendAdd are both 0x8.
enum : uint32_t
{
    phong = 0x4,
    toon = 0x8,
    tiling = 0x100,
    triming = 0x200,
    smoothing = 0x400,
    mapping = 0x1000,
    normalTexture = 0x8000,
    singleSide = 0x10000,
    noZBuffer = 0x20000,
    noWriteZBuffer = 0x40000,
    luminousTexture = 0x400000,
    exBlendAdd = 0x8,
    exSpecularMapping = 0x80,
};

K3DSurfaceAttribute Attribute(uint32_t flags, uint32_t exFlags = 0)
{
    K3DSurfaceAttribute a;
    // The extended flags fill the upper half of the 64-bit word, so 0x80 becomes 0x8000000000.
    // They are widened first because shifting a 32-bit value by 32 is undefined.
    a.flagsShading = (uint64_t)flags | ((uint64_t)exFlags << 32);
    a.nDiffusion = 256;
    return a;
}

// Blend factors, cull and depth state in force.
struct GLState
{
    // Factors and modes are read as integers, switches as GLboolean, to suit the queries in
    // ReadState. The blend factors are those of the colour channels.
    GLint blendSource, blendDestination, cullMode, depthFunc;
    GLboolean blend, cull, depthTest, depthMask;
};

GLState ReadState()
{
    GLState st = {};
    glGetIntegerv(GL_BLEND_SRC_RGB, &st.blendSource);
    glGetIntegerv(GL_BLEND_DST_RGB, &st.blendDestination);
    glGetIntegerv(GL_CULL_FACE_MODE, &st.cullMode);
    glGetIntegerv(GL_DEPTH_FUNC, &st.depthFunc);
    st.blend = glIsEnabled(GL_BLEND);
    st.cull = glIsEnabled(GL_CULL_FACE);
    st.depthTest = glIsEnabled(GL_DEPTH_TEST);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &st.depthMask);
    return st;
}

// The context's count of texture image units, to take units away.
struct UnitsAccess : KGLOpenGLContext
{
    // Naming the member through the derived class gives access to it, yet the pointer has the type
    // of the base that declares it. It can therefore be applied to an existing context, and no
    // UnitsAccess object is needed.
    static int32_t KGLOpenGLContext::*Member() { return &UnitsAccess::m_nTextureImageUnits; }
};

// The unit check of a material with material, normal and specular
// textures; firstFree the unit expected free afterwards.
void ExpectTextureUnits(KGLOpenGLContext *pContext, StateShader &s, int normalUnit, int specularUnit, int firstFree)
{
    // The images are declared before the material, so they are destroyed after it.
    std::unique_ptr<KGLSmartImage> texture = SolidImage(0xFF804020u);
    std::unique_ptr<KGLSmartImage> normal = SolidImage(0xFF8080FFu);
    std::unique_ptr<KGLSmartImage> specular = SolidImage(0xFFFFFFFFu);
    K3DMaterial material(Attribute(phong | mapping | normalTexture, exSpecularMapping));
    // The number after the kind is the texture's strength: the 0.5 of the normal map comes back in
    // u_fpNormalTexture.
    material.SetTexture(texture.get(), 0, textureMain, 1.0f, 0.0f, L"t");
    material.SetTexture(normal.get(), 1, textureNormal, 0.5f, 0.0f, L"n");
    material.SetTexture(specular.get(), 2, textureSpecular, 1.0f, 0.0f, L"s");
    ASSERT_EQ(0, s.BeginDrawing());
    s.SetMaterial(&material);
    EXPECT_EQ((GLint)TextureName(pContext, texture.get()), BoundTexture(0));
    EXPECT_EQ((GLint)TextureName(pContext, normal.get()), BoundTexture(normalUnit));
    EXPECT_EQ((GLint)TextureName(pContext, specular.get()), BoundTexture(specularUnit));
    EXPECT_EQ(firstFree, pContext->GetRenderState().firstFreeTextureUnit);
    EXPECT_EQ(0, I(s, "u_samplerMaterialTexture"));
    EXPECT_EQ(normalUnit, I(s, "u_samplerNormalTexture"));
    EXPECT_EQ(specularUnit, I(s, "u_samplerSpecularTexture"));
    EXPECT_EQ(1, I(s, "u_bMaterialTexture"));
    EXPECT_EQ(0.5f, F(s, "u_fpNormalTexture"));
    EXPECT_EQ(1, I(s, "u_bMaterialSpecularTexture"));
    // The images are 4 pixels wide and high, and the scale is 1 / 4.
    ExpectVector(s, "u_vMaterialTextureScale", {0.25f, 0.25f});
    // The query reads the active unit, which BoundTexture has set back to 0, where the main
    // texture is. The material lacks the smoothing flag, so the filter must be the nearest pixel.
    EXPECT_EQ(GL_NEAREST, [] {
        GLint n = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &n);
        return n;
    }());

    // Without a material every unit it bound is released.
    s.SetMaterial(nullptr);
    EXPECT_EQ(0, BoundTexture(0));
    EXPECT_EQ(0, BoundTexture(normalUnit));
    EXPECT_EQ(0, BoundTexture(specularUnit));
    EXPECT_EQ(0, pContext->GetRenderState().firstFreeTextureUnit);
    EXPECT_EQ(0, I(s, "u_bMaterialTexture"));
    EXPECT_EQ(0.0f, F(s, "u_fpNormalTexture"));
    EXPECT_EQ(0, I(s, "u_bMaterialSpecularTexture"));
    EXPECT_FALSE(pContext->GetTextureBinding(normalUnit, nullptr));

    // A unit the driver lacks counts as no texture.
    s.SetMaterial(&material);
    // First with the full number of units, so that the 0 found later is due to the missing unit.
    EXPECT_EQ(1, I(s, "u_bMaterialSpecularTexture"));
    // Giving the same material again uploads nothing, so it must be forgotten for the changed unit
    // count to matter.
    s.ForgetMaterial();
    int32_t &units = pContext->*UnitsAccess::Member();
    const int32_t saved = units;
    // A count equal to specularUnit leaves the units below it: with 5, units 0 to 4 remain and the
    // specular map has none. The count is put back straight after the call, before the checks.
    units = specularUnit;
    s.SetMaterial(&material);
    units = saved;
    EXPECT_EQ(0, I(s, "u_bMaterialSpecularTexture"));
    EXPECT_EQ(0, BoundTexture(specularUnit));
    EXPECT_EQ((GLint)TextureName(pContext, normal.get()), BoundTexture(normalUnit));
    // The refused texture takes no unit, so the first free one is where it would have gone.
    EXPECT_EQ(specularUnit, pContext->GetRenderState().firstFreeTextureUnit);
    s.SetMaterial(nullptr);
    pContext->UseProgram(nullptr);
}

// A context whose driver is taken to lack multi-variant drawing.
class SingleVariantContext : public KGLWin32OpenGLContext
{
public:
    void InitializeContext() override
    {
        // The base runs first and the flag is cleared after it, so the value set here stands
        // whatever the driver offers.
        KGLWin32OpenGLContext::InitializeContext();
        m_bMultiVariantDraw = false;
    }
};

} // namespace

TEST(DefaultShaderState, SameMaterialUploadsNothingAndFlagsCountAsNew)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    RunOnLive([&] {
        // The values are chosen to differ from what BeginDrawing writes, so the read-backs show an
        // upload and not a reset.
        K3DSurfaceAttribute a = Attribute(phong | singleSide);
        a.colorBase = Color3D(0xFF806040u, 0x00102030u);
        a.colorShade = Color3D(0x00202020u, 0x00101010u);
        a.nTransparency = 256;
        a.nSpecularSize = 0;
        a.nExFlags = shadingExVarietyShade;
        a.cosShadeThreshold = 0.5f;
        a.fpToonShadeThreshold = 0.25f;
        a.fpToonShadeBrightness = 0.75f;
        K3DMaterial material(a);
        ASSERT_EQ(0, s.BeginDrawing());
        // A reference to the context's counter, so the later comparisons see it move.
        int32_t &switches = pLive->GetCurrentStatistics().materialSwitches;
        const int32_t n0 = switches;
        s.SetMaterial(&material);
        EXPECT_EQ(n0 + 1, switches);
        EXPECT_EQ(1, I(s, "u_bMaterialShading"));
        EXPECT_EQ(0.0f, F(s, "u_fMaterialAlpha"));
        // A specular size of 0 must still give a finite power, 256. The transparency of 256 gives
        // alpha 0 in the line above.
        EXPECT_EQ(256.0f, F(s, "u_fMaterialSpecularPow"));
        // The threshold of 0.5 gives 2 and 1, against the 1 and 0 left by BeginDrawing.
        ExpectVector(s, "u_cosShadeCoefficient[0]", {2.0f});
        ExpectVector(s, "u_cosShadeCoefficient[1]", {1.0f});
        ExpectVector(s, "u_fpToonShadeThreshold", {0.25f});
        ExpectVector(s, "u_fpToonShadeBrightness", {0.75f});
        // The colours sent are the base less the shade: 0x80 - 0x20 = 0x60 for red, and for the
        // added colour 0x10 - 0x10 = 0. The shade itself goes up separately as
        // u_vMaterialMulShade.
        ExpectVector(s, "u_vMaterialMulColor", {0x60 / 255.0f, 0x40 / 255.0f, 0x20 / 255.0f}, 1e-6f);
        ExpectVector(s, "u_vMaterialAddColor", {0, 0x10 / 255.0f, 0x20 / 255.0f}, 1e-6f);
        ExpectVector(s, "u_vMaterialMulShade", {0x20 / 255.0f, 0x20 / 255.0f, 0x20 / 255.0f});

        // The same material again: no upload, no switch.
        Uniform1f(s, "u_fMaterialAlpha", 0.3f);
        s.SetMaterial(&material);
        EXPECT_EQ(n0 + 1, switches);
        EXPECT_FLOAT_EQ(0.3f, F(s, "u_fMaterialAlpha"));
        // Added or cleared flags make it a new material.
        s.SetMaterial(&material, false, 0, 0, triming, 0);
        EXPECT_EQ(n0 + 2, switches);
        EXPECT_EQ(1, I(s, "u_iMaterialTriming"));
        s.SetMaterial(&material, false, phong, 0, 0, 0);
        EXPECT_EQ(n0 + 3, switches);
        EXPECT_EQ(0, I(s, "u_bMaterialShading"));
        EXPECT_EQ(0, I(s, "u_iMaterialTriming"));
        // Forced toon and a forgotten material upload again.
        s.SetForceToon(true);
        s.ForgetMaterial();
        s.SetMaterial(&material);
        EXPECT_EQ(1, I(s, "u_bMaterialToon"));
        // The shader is shared with other tests, so the forced mode is switched off again.
        s.SetForceToon(false);
        s.SetMaterial(nullptr);
        pLive->UseProgram(nullptr);
    });
}

TEST(DefaultShaderState, CullDepthAndBlendModes)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    RunOnLive([&] {
        ASSERT_EQ(0, s.BeginDrawing());
        K3DMaterial single(Attribute(phong | singleSide));
        K3DMaterial both(Attribute(phong));
        // This material blends additively and keeps the depth test but not the depth writes; flat
        // below has neither test nor writes.
        K3DMaterial additive(Attribute(phong | noWriteZBuffer, exBlendAdd));
        K3DMaterial flat(Attribute(phong | noZBuffer));

        s.SetMaterial(&single);
        GLState st = ReadState();
        EXPECT_TRUE(st.blend);
        EXPECT_TRUE(st.cull);
        EXPECT_EQ(GL_BACK, st.cullMode);
        EXPECT_TRUE(st.depthTest);
        EXPECT_EQ(GL_LEQUAL, st.depthFunc);
        EXPECT_TRUE(st.depthMask);
        // A source factor of one means that the shader's colour is taken as already multiplied by
        // its alpha.
        EXPECT_EQ(GL_ONE, st.blendSource);
        EXPECT_EQ(GL_ONE_MINUS_SRC_ALPHA, st.blendDestination);
        EXPECT_EQ(0, I(s, "u_bMaterialDoubleSide"));

        // A back pass of a material without a back attribute: the face
        // attribute, front faces culled.
        s.SetMaterial(&single, true);
        st = ReadState();
        EXPECT_TRUE(st.cull);
        EXPECT_EQ(GL_FRONT, st.cullMode);
        EXPECT_EQ(&single.FaceAttribute(), s.GetCurrentAttribute());

        // Without the single-side flag nothing is culled and the shader is told to light both
        // sides.
        s.SetMaterial(&both);
        EXPECT_FALSE(ReadState().cull);
        EXPECT_EQ(1, I(s, "u_bMaterialDoubleSide"));

        s.SetMaterial(&additive);
        st = ReadState();
        EXPECT_TRUE(st.depthTest);
        EXPECT_FALSE(st.depthMask);
        EXPECT_EQ(GL_ONE, st.blendSource);
        EXPECT_EQ(GL_ONE, st.blendDestination);
        s.SetMaterial(&flat);
        st = ReadState();
        EXPECT_FALSE(st.depthTest);
        EXPECT_FALSE(st.depthMask);
        // The setting belongs to the shader and holds for the materials after it. Forgetting the
        // material makes the next call set the state again, and single, which wrote depth before,
        // now does not.
        s.SetDepthWrite(false);
        s.ForgetMaterial();
        s.SetMaterial(&single);
        EXPECT_FALSE(ReadState().depthMask);
        s.SetDepthWrite(true);

        // The overrides: cull 2 front faces, depth 3 greater without
        // writes, and the blend codes onto the context's modes.
        s.SetCullOverride(2);
        s.SetDepthOverride(3);
        s.SetMaterial(&single);
        st = ReadState();
        EXPECT_EQ(GL_FRONT, st.cullMode);
        EXPECT_TRUE(st.depthTest);
        EXPECT_EQ(GL_GREATER, st.depthFunc);
        EXPECT_FALSE(st.depthMask);
        // Zero ends an override and gives the choice back to the material.
        s.SetCullOverride(0);
        s.SetDepthOverride(0);
        const struct
        {
            int32_t code;
            GLint source, destination;
        } blends[] = {
            {2, GL_ONE, GL_ONE},
            {3, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA},
            {4, GL_ONE, GL_ZERO},
            {5, GL_DST_COLOR, GL_ONE_MINUS_SRC_ALPHA},
            {6, GL_ZERO, GL_SRC_COLOR},
            {1, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
            {7, GL_ONE, GL_ONE_MINUS_SRC_ALPHA},
        };
        for (const auto &row : blends)
        {
            // The material would add with one and one by itself, so codes 3 to 7 and 1 show that
            // the override wins. Code 7, past the listed modes, ends up with the same factors as
            // code 1.
            s.SetBlendOverride(row.code);
            s.SetMaterial(&additive);
            st = ReadState();
            EXPECT_EQ(row.source, st.blendSource) << row.code;
            EXPECT_EQ(row.destination, st.blendDestination) << row.code;
        }
        s.SetBlendOverride(0);
        s.SetMaterial(nullptr);
        pLive->UseProgram(nullptr);
    });
}

TEST(DefaultShaderState, TextureUnitsWithMultiVariantDrawing)
{
    LIVE_OR_SKIP();
    if (!pLive->HasMultiVariantDraw())
        GTEST_SKIP() << "the driver has no multi-variant drawing";
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    ASSERT_TRUE(pShader->GetFeatureState().multiVariantDraw);
    // The vertex-data texture keeps unit 2.
    RunOnLive([&] { ExpectTextureUnits(pLive, *pShader, 3, 5, 6); });
}

TEST(DefaultShaderState, TextureUnitsWithoutMultiVariantDrawing)
{
    // A context of its own, since the flag has to be cleared during the start and the shared
    // context must not change.
    SingleVariantContext context;
    GLTEST_START_OR_SKIP(context);
    StateShader *pShader = nullptr;
    GLTest::RunSync(context, [&] {
        int nResult = -2;
        pShader = BuildStateShader(&context, nResult);
        // ADD_FAILURE does not return, so the release and the delete below run after a failed
        // build too.
        if (nResult != 0)
            ADD_FAILURE() << "build failed (" << nResult << "): " << Narrow(pShader->GetCompileLog());
        else
        {
            EXPECT_FALSE(pShader->GetFeatureState().multiVariantDraw);
            // No vertex-data texture takes unit 2 here, so the normal map moves there and the
            // specular map to 3. The next free unit is 5, as 4 is passed over.
            ExpectTextureUnits(&context, *pShader, 2, 3, 5);
        }
        // The program is released on the context's side, ahead of the delete and before Stop ends
        // the context.
        pShader->ReleaseShader();
        delete pShader;
    });
    context.Stop();
}

TEST(DefaultShaderState, EnvironmentRefractionAndViewportDepthUnits)
{
    LIVE_OR_SKIP();
    // The key is used with this builder alone, which makes a StateShader, so the downcast is
    // right.
    StateShader *pShader = static_cast<StateShader *>(SharedProgram("state-environment", [](int &nResult) {
        SwitchGuard guard;
        KGLOpenGLContext::m_disable_env_mapping = false;
        KGLOpenGLContext::m_disable_env_sphere_mapping = false;
        KGLOpenGLContext::m_disable_env_viewport_mapping = false;
        KGLOpenGLContext::m_disable_env_refraction = false;
        StateShader *p = new StateShader(LiveContext());
        nResult = p->BuildProgram(S::variantPhong, nullptr);
        return static_cast<KGLOpenGLDefaultShader *>(p);
    }));
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    RunOnLive([&] {
        std::unique_ptr<KGLSmartImage> environment = SolidImage(0xFF406080u);
        std::unique_ptr<KGLSmartImage> viewport = SolidImage(0xFF204060u, 8);
        std::unique_ptr<KGLSmartImage> depth = SolidImage(0xFFFFFFFFu);
        K3DSurfaceAttribute a = Attribute(phong | 0x2000, 0x40);
        a.fpRefraction = 0.5f;
        K3DMaterial material(a);
        material.SetTexture(environment.get(), 0, textureEnvironment, 1.0f, 0.0f, L"e");
        // Type 3 is kept as 4: refraction through the viewport, with its
        // depth on the next unit.
        s.SetViewportImage(viewport.get(), 3, 0.25f);
        s.SetViewportDepthImage(depth.get());
        // With multi-variant drawing the environment's place in the texture order moves up by one.
        // The helper turns such a place into a real unit, so the test adds 1 to the place and not
        // to the unit.
        const uint32_t start = s.GetFeatureState().multiVariantDraw ? 1 : 0;
        const int envUnit = kglDefaultShaderTextureUnit(start);
        const int refractionUnit = kglDefaultShaderTextureUnit(start + 1);
        const int depthUnit = kglDefaultShaderTextureUnit(start + 2);
        ASSERT_EQ(0, s.BeginDrawing());
        s.SetMaterial(&material);
        EXPECT_EQ((GLint)TextureName(pLive, environment.get()), BoundTexture(envUnit));
        EXPECT_EQ((GLint)TextureName(pLive, viewport.get()), BoundTexture(refractionUnit));
        EXPECT_EQ((GLint)TextureName(pLive, depth.get()), BoundTexture(depthUnit));
        // Environment, viewport and depth take three places in a row, so the fourth is the first
        // free.
        EXPECT_EQ(kglDefaultShaderTextureUnit(start + 3), pLive->GetRenderState().firstFreeTextureUnit);
        EXPECT_EQ(2, I(s, "u_typeEnvironmentMapping"));
        EXPECT_EQ(envUnit, I(s, "u_samplerEnvironmentMapping"));
        EXPECT_EQ(4, I(s, "u_typeEnvironmentRefraction"));
        EXPECT_EQ(refractionUnit, I(s, "u_samplerViewportMapping"));
        EXPECT_EQ(depthUnit, I(s, "u_samplerViewportDepth"));
        EXPECT_EQ(0.5f, F(s, "u_fpRefractionRatio"));
        EXPECT_EQ(0.25f, F(s, "u_fpRefractionParam"));
        // The viewport's share of its texture, as the environment's.
        const std::vector<float> scale = ReadF(s, "u_vEnvMapingTextureScale");
        // The exact share depends on how the texture is laid out, so a range is checked; the NaN
        // of a missing uniform fails it as well.
        EXPECT_GT(scale[0], 0.0f);
        EXPECT_LE(scale[0], 1.0f);

        // Another viewport type needs no depth: its unit is released.
        s.SetViewportImage(viewport.get(), 1, 0.25f);
        // The viewport image belongs to the shader and not to the material. The material is the
        // same, so it is forgotten to make the change take effect.
        s.ForgetMaterial();
        s.SetMaterial(&material);
        EXPECT_EQ(2, I(s, "u_typeEnvironmentRefraction"));
        EXPECT_EQ(0, BoundTexture(depthUnit));
        EXPECT_EQ((GLint)TextureName(pLive, viewport.get()), BoundTexture(refractionUnit));
        // The depth was the last unit taken, so dropping it makes its unit the first free one;
        // without the viewport the same happens one place earlier.
        EXPECT_EQ(depthUnit, pLive->GetRenderState().firstFreeTextureUnit);
        // No viewport image: no refraction.
        s.SetViewportImage(nullptr, 0, 0.0f);
        s.ForgetMaterial();
        s.SetMaterial(&material);
        EXPECT_EQ(0, I(s, "u_typeEnvironmentRefraction"));
        EXPECT_EQ(0, BoundTexture(refractionUnit));
        EXPECT_EQ(refractionUnit, pLive->GetRenderState().firstFreeTextureUnit);

        s.SetMaterial(nullptr);
        EXPECT_EQ(0, BoundTexture(envUnit));
        EXPECT_EQ(0, I(s, "u_typeEnvironmentMapping"));
        // The images are locals of this lambda, so the shader must not keep the depth image after
        // it.
        s.SetViewportDepthImage(nullptr);
        pLive->UseProgram(nullptr);
    });
}

//
// The picture
//

namespace {

// One light's response on the processor, as the lighting model computes it
// for a lit, front-facing, untrimmed surface without specular, back or rim
// light: the multiplicative light it adds.
void AddLight(float Lm[3], const K3DLightEntry &entry, const float X[3], const float n[3])
{
    // The mask strips bits such as the shadow flag, leaving the kind to compare.
    const uint32_t kind = entry.typeLight & lightTypeMask;
    const float color[3] = {(float)((entry.rgbColor >> 16) & 0xFF) / 255.0f,
                            (float)((entry.rgbColor >> 8) & 0xFF) / 255.0f, (float)(entry.rgbColor & 0xFF) / 255.0f};
    float dir[3] = {entry.vecDirection.x, entry.vecDirection.y, entry.vecDirection.z};
    // The direction must not be zero, as its length divides it.
    const float dl = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    for (float &c : dir)
        c /= dl;
    float d[3];
    float r;
    if (kind == lightTypeVector)
    {
        for (int c = 0; c < 3; ++c)
            d[c] = dir[c];
        // A directional light has no position, so its strength does not fall with distance.
        r = entry.fpBrightness;
    }
    else
    {
        float v[3] = {X[0] - entry.vecPosition.x, X[1] - entry.vecPosition.y, X[2] - entry.vecPosition.z};
        // The floor keeps the division finite when the surface point lies on the light.
        const float length = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0e-5f);
        for (int c = 0; c < 3; ++c)
            d[c] = v[c] / length;
        // The falloff is the inverse distance raised to the light's power; a power of 0 gives 1 at
        // any distance.
        r = std::pow(1.0f / length, entry.fpAttenuationPower) * entry.fpBrightness;
        if (kind == lightTypeSpot)
        {
            r = std::min(r, 1.0f);
            // fpAngle is compared with a cosine, so a larger value means a narrower cone. With 0.9
            // and a gradation of 0.05, a cosine of 0.92 leaves 0.02 and 0.02 / 0.05 = 0.4 of the
            // strength; outside the cone nothing is added.
            const float k = d[0] * dir[0] + d[1] * dir[1] + d[2] * dir[2] - entry.fpAngle;
            if (k <= 0.0f)
                return;
            if (k < entry.fpGradation)
                r = r * k / entry.fpGradation;
        }
        else if (r > 1.0f)
            r = std::min(std::sqrt(r), 2.0f);
    }
    const float t = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
    // d points from the light to the surface, so a lit surface has its normal against it and t is
    // negative.
    if (t >= 0.0f)
        return;
    for (int c = 0; c < 3; ++c)
        Lm[c] += color[c] * r * -t;
}

} // namespace

TEST(DefaultShaderState, LitTexturedQuadMatchesTheLightingFormulas)
{
    LIVE_OR_SKIP();
    StateShader *pShader = SharedStateShader();
    ASSERT_NE(nullptr, pShader);
    StateShader &s = *pShader;
    const int size = 4;
    std::vector<float> pixels;
    const uint32_t texel = 0xFFC08040u, glow = 0xFF204060u;
    K3DSurfaceAttribute a = Attribute(phong | singleSide | mapping | luminousTexture);
    a.colorBase = Color3D(0xFFE0C0A0u, 0);
    K3DMaterial material(a);
    const K3DLightEntry lights[4] = {
        Light(lightTypeAmbient, 0x101820),
        Light(lightTypePoint, 0xCC9966, 0.3f, -0.2f, 0.2f),
        Light(lightTypeSpot, 0x336699, 0.0f, 0.0f, 0.0f, 0.1f, 0.0f, 1.0f),
        Light(lightTypeVector, 0x404040, 0, 0, 0, 0.3f, 0.2f, 1.0f),
    };
    // Light() gives each entry a brightness of 1, so the copy is where the strengths and the cone
    // are set. The shader and the processor both read this copy.
    K3DLightEntry lit[4];
    memcpy(lit, lights, sizeof(lit));
    lit[1].fpBrightness = 0.3f;
    lit[2].fpBrightness = 0.5f;
    // With a power of 0 the spot does not fade with distance, so its edge alone varies over the
    // picture.
    lit[2].fpAttenuationPower = 0.0f;
    lit[2].fpAngle = 0.9f;
    lit[2].fpGradation = 0.05f;
    lit[3].fpBrightness = 0.7f;
    const Color3D effect(0xFFC0C0C0u, 0x00101010u);
    RunOnLive([&] {
        std::unique_ptr<KGLSmartImage> texture = SolidImage(texel);
        std::unique_ptr<KGLSmartImage> luminous = SolidImage(glow);
        material.SetTexture(texture.get(), 0, textureMain, 1.0f, 0.0f, L"t");
        material.SetTexture(luminous.get(), 1, textureLuminous, 0.5f, 0.0f, L"l");
        // The target stores floats, so results above 1 and small differences are not lost to
        // clamping or rounding.
        FloatTarget target(size, size, 1);
        ASSERT_TRUE(target.IsComplete());
        target.Bind();
        ASSERT_EQ(0, s.BeginDrawing());
        float flat[16];
        FlatProjection(flat);
        s.SetPerspectiveView(flat);
        s.SetLightEntries(lit, 4);
        s.SetMaterial(&material);
        s.SetEffectColors(&effect, 0);
        // The quad's attributes from client arrays, one identity instance.
        const QuadVertices quad = FullQuad();
        const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
        // Attributes with no array enabled take one constant value for the whole draw. The rows
        // are those of a 3 by 4 identity, and a location below 0 means that the program has no
        // such input.
        for (int i = 0; i < 3; ++i)
            if (s.GetAttributeLocation(S::a_matInstancingModelView0 + i) >= 0)
                GL::glVertexAttrib4fv(s.GetAttributeLocation(S::a_matInstancingModelView0 + i), rows[i]);
        if (s.GetAttributeLocation(S::a_vInstancingMulColor) >= 0)
            GL::glVertexAttrib4f(s.GetAttributeLocation(S::a_vInstancingMulColor), 1, 1, 1, 1);
        if (s.GetAttributeLocation(S::a_vInstancingAddColor) >= 0)
            GL::glVertexAttrib4f(s.GetAttributeLocation(S::a_vInstancingAddColor), 0, 0, 0, 0);
        std::vector<int> enabled;
        // Stride 0 means tightly packed data, and normalized bytes arrive as 0 to 1. The pointers
        // refer to quad, so it must live until the draw call. The locations used are noted for
        // switching off.
        auto feed = [&](uint32_t slot, int n, GLenum type, bool normalized, const void *data) {
            const int location = s.GetAttributeLocation(slot);
            if (location < 0)
                return;
            GL::glEnableVertexAttribArray((GLuint)location);
            GL::glVertexAttribPointer((GLuint)location, n, type, normalized ? GL_TRUE : GL_FALSE, 0, data);
            enabled.push_back(location);
        };
        feed(S::a_vVertexPosition, 3, GL_FLOAT, false, quad.position);
        feed(S::a_vVertexNormal, 3, GL_FLOAT, false, quad.normal);
        feed(S::a_vTextureCoord, 2, GL_FLOAT, false, quad.coord);
        feed(S::a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, true, quad.mulColor);
        feed(S::a_vVertexAddColor, 4, GL_UNSIGNED_BYTE, true, quad.addColor);
        // Two triangles that share the diagonal from corner 0 to corner 2.
        static const GLubyte s_indices[6] = {0, 1, 2, 0, 2, 3};
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, s_indices);
        // The arrays point into local memory, so they are switched off before it goes out of
        // scope.
        for (int location : enabled)
            GL::glDisableVertexAttribArray((GLuint)location);
        pixels = target.Read(0);
        target.Unbind();
        s.SetMaterial(nullptr);
        pLive->UseProgram(nullptr);
        // The material outlives the two images, which end with this lambda, so its texture entries
        // are emptied first.
        material.SetTexture(nullptr, 0, textureMain, 1.0f, 0.0f, L"");
        material.SetTexture(nullptr, 1, textureMain, 1.0f, 0.0f, L"");
    });
    // This also stops the test when an ASSERT inside the lambda returned early: pixels is then
    // empty and the loops below would read past its end.
    ASSERT_EQ((size_t)(size * size * 4), pixels.size());

    // The same on the processor, pixel by pixel.
    auto byte = [](uint32_t c, int shift) { return (float)((c >> shift) & 0xFF) / 255.0f; };
    const float D[3] = {byte(texel, 16), byte(texel, 8), byte(texel, 0)};
    const float glowRGB[3] = {byte(glow, 16), byte(glow, 8), byte(glow, 0)};
    const float materialMul[3] = {byte(0xE0C0A0, 16), byte(0xE0C0A0, 8), byte(0xE0C0A0, 0)};
    const float normal[3] = {0.0f, 0.0f, -1.0f};
    for (int j = 0; j < size; ++j)
        for (int i = 0; i < size; ++i)
        {
            // Pixel centres over the range -1 to 1: with four pixels they are -0.75, -0.25, 0.25
            // and 0.75. The surface lies at depth 1, and its normal points back towards the
            // origin.
            const float X[3] = {((float)i + 0.5f) / size * 2.0f - 1.0f, ((float)j + 0.5f) / size * 2.0f - 1.0f, 1.0f};
            float Lm[3] = {byte(0x101820, 16), byte(0x101820, 8), byte(0x101820, 0)};
            // Light 0 is the ambient one and is already the starting value of Lm, so the loop
            // begins at 1.
            for (int k = 1; k < 4; ++k)
                AddLight(Lm, lit[k], X, normal);
            float V[3], O = 0.0f;
            for (int c = 0; c < 3; ++c)
            {
                V[c] = D[c] * materialMul[c] * Lm[c];
                // O gathers what the channels have above 1, and half of it is then added to each
                // channel. For V = (1.2, 0.5, 0.1) O is 0.2, and the colour becomes (1.1, 0.6,
                // 0.2) before it is clipped.
                O += V[c] - std::min(V[c], 1.0f);
            }
            float expected[4];
            for (int c = 0; c < 3; ++c)
            {
                const float Ct = std::min(V[c], 1.0f) + O * 0.5f;
                // The luminous texture is added after the clip at its strength of 0.5, so the sum
                // may pass 1. The effect colours then scale and shift it; both are grey, so one
                // byte of each serves the three channels.
                const float additive = std::min(Ct, 1.0f) + glowRGB[c] * 0.5f;
                expected[c] = additive * byte(0xC0C0C0, 0) + byte(0x101010, 0);
            }
            expected[3] = 1.0f;
            const size_t index = (size_t)(j * size + i);
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(expected[c], pixels[index * 4 + c], 2e-5f) << "pixel " << i << "," << j << " channel " << c;
        }
}
