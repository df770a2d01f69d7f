// The GLSL source library and its lighting model through renders into
// float frame buffers, against values the tests compute with the same
// formulas on the processor.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/default_shader_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;

namespace {

// Declares a local named failure, so it fits once in a scope. GTEST_SKIP returns from the
// enclosing function, which therefore has to be the test body itself and not a helper whose caller
// would carry on. The caller's semicolon ends the streamed message.
#define LIVE_OR_SKIP()                                                                                                 \
    std::string failure;                                                                                               \
    if (LiveContext(&failure) == nullptr)                                                                              \
    GTEST_SKIP() << "no OpenGL context: " << failure

// Everything switched off, no morphing, no instancing: the plain desktop
// build the renders start from.
const std::vector<std::string> s_plain = {"_DISABLE_SHADOWMAPPING_2 1",     "_DISABLE_NORMAL_TEXTURE 1",
                                          "_DISABLE_HEIGHT_TEXTURE 1",      "_DISABLE_SPECULAR_TEXTURE 1",
                                          "_DISABLE_LIGHTMAP_AO_TEXTURE 1", "_DISABLE_UV_AXIS_ATTRIBUTE 1",
                                          "_DISABLE_ENVIRONMENT_MAPPING 1", "_DISABLE_MORPHING 1"};

// The base comes in by value, so a test can extend s_plain without changing the list the other
// tests build from.
std::vector<std::string> Plus(std::vector<std::string> base, std::initializer_list<const char *> more)
{
    for (const char *p : more)
        base.push_back(p);
    return base;
}

// The two vertex lists differ in glslPieceA at the front and in glslPieceE standing in for
// glslPieceE2. Tests that use effect_lighting or the geometry stage take the Phong list, the
// others the plain one.
const std::vector<GLSLPiece> s_vertexNone = {glslPieceB, glslPieceC, glslPieceD, glslPieceE2};
const std::vector<GLSLPiece> s_vertexPhong = {glslPieceA, glslPieceB, glslPieceC, glslPieceD, glslPieceE};
// Neither fragment list supplies the main function; Pieces takes that as text. Whatever such a
// main calls, for example write_frag1 or effect_lighting, has to come from the pieces listed here.
const std::vector<GLSLPiece> s_fragmentLibrary = {glslPieceF, glslPieceC, glslPieceG};
const std::vector<GLSLPiece> s_fragmentPhong = {glslPieceA, glslPieceF, glslPieceC, glslPieceG,
                                                glslPieceH, glslPieceI, glslPieceJ};

// The key is all that SharedProgram receives besides the builder, so it has to stand for the whole
// argument set. In these tests a different version, list of defines or main goes with a different
// key; keep that when adding a build.
KGLOpenGLDefaultShader *Pieces(const std::string &key, const std::string &version,
                               const std::vector<std::string> &defines, const std::string &output,
                               const std::vector<GLSLPiece> &vertex, const std::vector<GLSLPiece> &fragment,
                               const std::string &main, bool bGeometry = false)
{
    // The lambda captures by value, so it holds its own copies of the strings and lists. It
    // returns the new object whatever nResult says, leaving it to SharedProgram to act on a failed
    // build.
    return SharedProgram(key, [=](int &nResult) {
        CustomBuild *pBuild = new CustomBuild(LiveContext());
        nResult = pBuild->BuildPieces(version, defines, output, vertex, fragment, main, bGeometry);
        return pBuild;
    });
}

// Counterpart of Pieces for the shader's own variants: the caller picks a variant number and
// supplies no main. Keys share one space with those of Pieces.
KGLOpenGLDefaultShader *Variant(const std::string &key, int variant, const std::string &version,
                                const std::vector<std::string> &defines, const std::string &output = std::string())
{
    return SharedProgram(key, [=](int &nResult) {
        CustomBuild *pBuild = new CustomBuild(LiveContext());
        nResult = pBuild->Build(variant, version, defines, output);
        return pBuild;
    });
}

// Runs as part of the draw, on the thread that holds the context, so it may call GL directly.
// Tests that need no uniforms pass nullptr, which makes an empty function.
typedef std::function<void(KGLOpenGLDefaultShader &)> Setter;

// Draws the quad into a new target and reads one target back.
std::vector<float> Render(KGLOpenGLDefaultShader &shader, const QuadVertices &quad, const Setter &set, int width = 1,
                          int height = 1, int targets = 1, int read = 0)
{
    std::vector<float> pixels;
    // The lambda writes to pixels by reference and the vector is returned right afterwards, so
    // this depends on RunOnLive having finished the work when it returns. The target is also
    // created and destroyed inside, on the context's thread.
    RunOnLive([&] {
        FloatTarget target(width, height, targets);
        // An incomplete target leaves pixels empty. The callers notice through their size checks,
        // so the test fails instead of reading past the end.
        if (!target.IsComplete())
            return;
        target.Bind();
        DrawQuad(shader, quad, set);
        // Reads one target per draw; a test that wants two targets of the same picture calls
        // Render twice. The result has four floats per pixel, row after row from the bottom, so
        // pixel (x, y) starts at (y * width + x) * 4.
        pixels = target.Read(read);
        target.Unbind();
    });
    return pixels;
}

void ExpectPixel(const std::vector<float> &pixels, size_t index, const float (&expected)[4], float tolerance,
                 const char *what)
{
    // The index counts pixels, not floats: index 1 needs at least 8 floats. The assertion leaves
    // this helper and not the test, so the test goes on to its next check after a failure here. A
    // tolerance of 0 asks for exact equality.
    ASSERT_GE(pixels.size(), index * 4 + 4) << what;
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(expected[c], pixels[index * 4 + c], tolerance) << what << " channel " << c;
}

} // namespace

//
// The library
//

TEST(GLSLRender, DitherThresholdsFollowTheOrderedPattern)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = Pieces("dither", "", s_plain, "", s_vertexNone, s_fragmentLibrary,
                                             "void main() { write_frag1(vec4(utilPatternDithering())); }\n");
    ASSERT_NE(nullptr, pShader);
    const std::vector<float> pixels = Render(*pShader, FullQuad(), nullptr, 4, 4);
    const int pattern[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    // Has to be an assertion, because the loop below reads up to element 60 without a check of its
    // own.
    ASSERT_EQ(64u, pixels.size());
    // Entry p of the pattern stands for the middle of one of 16 equal steps: 0 gives 1/32, 8 gives
    // 17/32 and 15 gives 31/32. These are exact in binary floating point, which is why EXPECT_EQ
    // can be used.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ((2.0f * pattern[y][x] + 1.0f) / 32.0f, pixels[(y * 4 + x) * 4]) << x << "," << y;
    // Two values written out by hand, at x = 1 and x = 0 of the first row, so that the table and
    // the formula above are not checked just against themselves.
    EXPECT_EQ(17.0f / 32.0f, pixels[1 * 4]);
    EXPECT_EQ(1.0f / 32.0f, pixels[0]);
}

TEST(GLSLRender, TrimmingCutsOrDividesAndWhiteUntexturedIsAdditive)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pTrim =
        Pieces("trim", "", s_plain, "", s_vertexNone, s_fragmentLibrary,
               "void main() { vec3 a; float alpha = texture_mapping(a, vec3(0.0), vec3(1.0), "
               "make_tex_coord(v_vTextureCoord), 1.0); write_frag1(vec4(a, alpha)); }\n");
    ASSERT_NE(nullptr, pTrim);
    // One alpha on each side of the 0.5 cut: the lower one is trimmed to zero in all four
    // channels, the upper one is kept and divided.
    for (float alpha : {0.3f, 0.6f})
    {
        unsigned texture = 0;
        RunOnLive([&] { texture = SolidTexture(0, 0.2f, 0.4f, 0.6f, alpha); });
        const std::vector<float> pixels = Render(*pTrim, FullQuad(), [](KGLOpenGLDefaultShader &s) {
            Uniform1i(s, "u_bMaterialTexture", 1);
            Uniform1i(s, "u_iMaterialTriming", 1);
        });
        // The texture has to outlive the draw, so it is deleted after Render has returned, and on
        // the context's thread like its creation.
        RunOnLive([&] { DeleteTexture(texture); });
        if (alpha < 0.5f)
            ExpectPixel(pixels, 0, {0, 0, 0, 0}, 0.0f, "alpha 0.3");
        else
        {
            // For alpha 0.6, k = 1 / 0.65, about 1.538, which turns (0.2, 0.4, 0.6) into about
            // (0.308, 0.615, 0.923), while the alpha itself comes out as 1.
            const float k = 1.0f / (alpha + 0.05f);
            ExpectPixel(pixels, 0, {0.2f * k, 0.4f * k, 0.6f * k, 1.0f}, 2e-6f, "alpha 0.6");
        }
    }
    // Without a texture a white multiplicative colour lets nothing of
    // what lies behind through the alpha: the colour is purely additive.
    KGLOpenGLDefaultShader *pShader =
        Pieces("untextured", "", s_plain, "", s_vertexNone, s_fragmentLibrary,
               "void main() { vec3 a; vec3 e; float alpha = texture_mapping_shader(a, e, vec3(0.25), vec3(1.0), "
               "make_tex_coord(v_vTextureCoord), 1.0); write_frag1(vec4(a, alpha)); }\n");
    ASSERT_NE(nullptr, pShader);
    ExpectPixel(Render(*pShader, FullQuad(), nullptr), 0, {0.25f, 0.25f, 0.25f, 0.0f}, 1e-6f, "untextured");
}

TEST(GLSLRender, VertexColoursArriveInBlueGreenRedOrder)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = Pieces("colours", "", s_plain, "", s_vertexNone, s_fragmentLibrary,
                                             "void main() { write_frag1(v_vVertexAddColor); }\n");
    ASSERT_NE(nullptr, pShader);
    QuadVertices quad = FullQuad();
    // 0.1, 0.2, 0.3, 0.4 as bytes, in memory order blue, green, red, alpha.
    const unsigned char bytes[4] = {26, 51, 77, 102};
    // All four corners get the same bytes, so interpolation cannot blur the result. The expected
    // red is byte 2 and the expected blue byte 0. The quotients are taken from the bytes, since 26
    // / 255 is 0.10196 and would miss 0.1 by far more than the tolerance.
    for (auto &vertex : quad.addColor)
        for (int c = 0; c < 4; ++c)
            vertex[c] = bytes[c];
    ExpectPixel(Render(*pShader, quad, nullptr), 0, {77 / 255.0f, 51 / 255.0f, 26 / 255.0f, 102 / 255.0f}, 1e-6f,
                "additive colour");
}

TEST(GLSLRender, BoneCountLimitsTheWeightsUsed)
{
    LIVE_OR_SKIP();
    // No bone switch: the full palette of 16 is compiled.
    KGLOpenGLDefaultShader *pShader = Pieces("bones", "", s_plain, "", s_vertexNone, s_fragmentLibrary,
                                             "void main() { write_frag1(v_vPosition); }\n");
    ASSERT_NE(nullptr, pShader);
    // An attribute that the linked program does not use has location -1, so this confirms that the
    // last group of weights is really compiled in. Without it the test could pass on a build with
    // a smaller palette.
    ASSERT_GE(pShader->GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexBoneWeight12), 0);
    // The first three weights add up to 1. The fourth, 0.7, belongs to a bone beyond the count of
    // 3 and has to be ignored.
    const float weights[4] = {0.5f, 0.25f, 0.25f, 0.7f};
    // The lifts of the first eight bones double from one to the next, so a wrong bone or a wrong
    // weight shows up as a different depth.
    const float lift[16] = {0.1f, 0.2f, 0.4f, 0.8f, 1.6f, 3.2f, 6.4f, 12.8f, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<float> pixels = Render(*pShader, FullQuad(), [&](KGLOpenGLDefaultShader &s) {
        Uniform1i(s, "u_nBoneCount", 3);
        float rotations[16 * 9] = {};
        float translations[16 * 3] = {};
        // Every bone gets the identity rotation and a shift along z alone. The identity is
        // symmetric, so the row or column order of the upload plays no part.
        for (int i = 0; i < 16; ++i)
        {
            rotations[i * 9] = rotations[i * 9 + 4] = rotations[i * 9 + 8] = 1.0f;
            translations[i * 3 + 2] = lift[i];
        }
        GL::glUniformMatrix3fv(s.GetUniformLocation(11), 16, GL_FALSE, rotations);
        GL::glUniform3fv(s.GetUniformLocation(12), 16, translations);
        GL::glVertexAttrib4fv(s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexBoneWeight0), weights);
        // The loop counts on the enumerators from a_vVertexBoneWeight4 to a_vVertexBoneWeight12
        // being consecutive weight attributes. The large weight of 0.9 would visibly move the
        // surface if any of these bones were counted.
        for (uint32_t a = KGLOpenGLDefaultShader::a_vVertexBoneWeight4;
             a <= KGLOpenGLDefaultShader::a_vVertexBoneWeight12; ++a)
            GL::glVertexAttrib4f(s.GetAttributeLocation(a), 0.9f, 0.9f, 0.9f, 0.9f);
    });
    // The quad lies at depth 1, so the sum is 1.1 * 0.5 + 1.2 * 0.25 + 1.4 * 0.25 = 1.2. Counting
    // the fourth bone as well would add 1.8 * 0.7 = 1.26.
    float z = 0.0f;
    for (int i = 0; i < 3; ++i)
        z += (1.0f + lift[i]) * weights[i];
    ExpectPixel(pixels, 0, {0.0f, 0.0f, z, 1.0f}, 2e-6f, "three bones");
}

TEST(GLSLRender, GeometryStageDerivesTheTextureAxes)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader =
        Pieces("geometry", "#version 150 core",
               {"_GLSL_VERSION_130_LATER_ 1", "_DISABLE_UV_AXIS_ATTRIBUTE 1", "_LINK_GEOMETRY_SHADER 1",
                "_MULTIPLE_RENDER_TARGET 2", "_DISABLE_MORPHING 1", "_DISABLE_BONE_OVER_0 1"},
               "out  vec4 fr_FragData[2] ;", s_vertexPhong, {glslPieceA, glslPieceF, glslPieceC},
               "void main() { fr_FragData[0] = vec4(v_vTextureAxisX, 1.0); fr_FragData[1] = vec4(v_vTextureAxisY, "
               "1.0); }\n",
               true);
    // Unlike the other tests, a missing program is a skip here and not a failure, so an error in
    // the geometry source also shows up as a skip.
    if (pShader == nullptr)
        GTEST_SKIP() << "no geometry stage on this driver";
    QuadVertices same = FullQuad();
    // With one texture coordinate at all corners there is no gradient to derive axes from. The
    // checks below expect the unit X and Y axes in that case, exactly, and not a division by zero.
    for (auto &coord : same.coord)
        coord[0] = coord[1] = 0.5f;
    // Pixel 1 of the 2 x 2 target is the lower right one, which lies inside triangle (0, 1, 2) and
    // off the diagonal that the two triangles share.
    ExpectPixel(Render(*pShader, same, nullptr, 2, 2, 2, 0), 1, {1, 0, 0, 1}, 0.0f, "X, equal coordinates");
    ExpectPixel(Render(*pShader, same, nullptr, 2, 2, 2, 1), 1, {0, 1, 0, 1}, 0.0f, "Y, equal coordinates");
    // The lower right triangle (0, 1, 2): the positions grow by 2 per unit
    // of texture coordinate.
    ExpectPixel(Render(*pShader, FullQuad(), nullptr, 2, 2, 2, 0), 1, {2, 0, 0, 1}, 1e-6f, "X");
    // The corners run from -1 to 1 while the coordinate runs from 0 to 1, hence the length of 2:
    // the derived axes keep their scale and are not normalized.
    ExpectPixel(Render(*pShader, FullQuad(), nullptr, 2, 2, 2, 1), 1, {0, 2, 0, 1}, 1e-6f, "Y");
}

TEST(GLSLRender, WritersFillAsManyTargetsAsTheBuildHas)
{
    LIVE_OR_SKIP();
    // The same main serves the builds with one, two and three targets. It hands over all six
    // values each time, and the build decides how many of them are stored.
    const char *const main = "void main() { write_frag6(vec4(0.1, 0.2, 0.3, 0.5), vec3(0.4, 0.5, 0.6), "
                             "vec3(0.0, 0.0, -2.0), vec3(0.7), vec3(0.8), vec3(0.9)); }\n";
    for (int n : {2, 3})
    {
        const std::string count = std::to_string(n);
        KGLOpenGLDefaultShader *pShader =
            Pieces("writers" + count, "#version 130",
                   Plus(s_plain, {("_GLSL_VERSION_130_LATER_ 1"),
                                  n == 2 ? "_MULTIPLE_RENDER_TARGET 2" : "_MULTIPLE_RENDER_TARGET 3"}),
                   "out  vec4 fr_FragData[" + count + "] ;", s_vertexNone, s_fragmentLibrary, main);
        ASSERT_NE(nullptr, pShader) << n;
        // The build of two targets compiles only because its writers stop
        // at the second element of the two-element output array.
        ExpectPixel(Render(*pShader, FullQuad(), nullptr, 1, 1, n, 0), 0, {0.1f, 0.2f, 0.3f, 0.5f}, 1e-6f, "colour");
        // The emission arrives as a vec3; its fourth channel is the alpha 0.5 of the colour.
        ExpectPixel(Render(*pShader, FullQuad(), nullptr, 1, 1, n, 1), 0, {0.4f, 0.5f, 0.6f, 0.5f}, 1e-6f, "emission");
        // The expected normal fits the unit vector (0, 0, -1) mapped to 0..1 and multiplied by the
        // alpha: (0 * 0.5 + 0.5) * 0.5 = 0.25 for x and y, and (-1 * 0.5 + 0.5) * 0.5 = 0 for z.
        // The input has length 2, so a normal used without normalizing would not give 0.
        if (n == 3)
            ExpectPixel(Render(*pShader, FullQuad(), nullptr, 1, 1, 3, 2), 0, {0.25f, 0.25f, 0.0f, 0.5f}, 1e-6f,
                        "normal");
    }
    // Without several targets only the colour is written.
    KGLOpenGLDefaultShader *pSingle = Pieces("writers1", "", s_plain, "", s_vertexNone, s_fragmentLibrary, main);
    ASSERT_NE(nullptr, pSingle);
    ExpectPixel(Render(*pSingle, FullQuad(), nullptr), 0, {0.1f, 0.2f, 0.3f, 0.5f}, 1e-6f, "colour");
}

//
// The lighting model
//

namespace {

// The lit Phong variant (its own fragment main) and the formulas of one
// light's response, as the shader computes them, for the tests' setups.
KGLOpenGLDefaultShader *PhongLit(const std::vector<std::string> &extra = {})
{
    std::vector<std::string> defines = s_plain;
    std::string key = "phong";
    for (const std::string &line : extra)
    {
        // Each extra define goes into the key too, so a build with other switches does not share
        // the key of the plain one, "phong".
        defines.push_back(line);
        key += "+" + line;
    }
    return Variant(key, KGLOpenGLDefaultShader::variantPhong, "", defines);
}

struct Light
{
    // The tests use 2 for a vector light, 4 for a point light, 6 for a spot and 8 for a fog light.
    int type;
    float color[3];
    float brightness, power;
    float position[3], direction[3];
    // Both are in units of cosine, not degrees or radians: angle is the cosine at the rim of the
    // cone, and gradation is how far above it the soft edge reaches.
    float angle, gradation;
};

void SetLights(KGLOpenGLDefaultShader &s, const std::vector<Light> &lights, int count)
{
    // The arrays have eight slots and the loop does not check, so lights may hold at most eight
    // entries. Slots beyond them are uploaded as zeros, which clears what an earlier draw may have
    // left there.
    int types[8] = {};
    float colors[24] = {}, brightness[8] = {}, power[8] = {}, positions[24] = {}, directions[24] = {}, angles[8] = {},
          gradations[8] = {};
    for (size_t i = 0; i < lights.size(); ++i)
    {
        types[i] = lights[i].type;
        brightness[i] = lights[i].brightness;
        power[i] = lights[i].power;
        angles[i] = lights[i].angle;
        gradations[i] = lights[i].gradation;
        for (int c = 0; c < 3; ++c)
        {
            colors[i * 3 + c] = lights[i].color[c];
            positions[i * 3 + c] = lights[i].position[c];
            directions[i * 3 + c] = lights[i].direction[c];
        }
    }
    // The count is separate from the size of the list because a fog light sits in the slot just
    // after the counted lights: one fog light alone is passed with a count of 0.
    Uniform1i(s, "u_countLight", count);
    // Eight elements are sent even to the build that declares five; OpenGL ignores the values past
    // the end of a uniform array.
    Uniform1iv(s, "u_typeLighting", 8, types);
    Uniform3fv(s, "u_vLightColor", 8, colors);
    Uniform1fv(s, "u_fpLightBrightness", 8, brightness);
    Uniform1fv(s, "u_fpLightAttenuationPower", 8, power);
    Uniform3fv(s, "u_vLightPosition", 8, positions);
    Uniform3fv(s, "u_vLightDirection", 8, directions);
    Uniform1fv(s, "u_fpLightAngle", 8, angles);
    Uniform1fv(s, "u_fpLightGradation", 8, gradations);
}

// The point or spot factor r for a light at P seen from the point X.
float PointFactor(const Light &light, const float X[3], float d[3])
{
    // The vector runs from the light to the point, and d returns it at unit length. A surface
    // facing the light therefore has a negative dot(normal, d).
    float v[3] = {X[0] - light.position[0], X[1] - light.position[1], X[2] - light.position[2]};
    // The floor on the length keeps the divisions below finite when the point coincides with the
    // light.
    const float length = std::max(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0e-5f);
    for (int c = 0; c < 3; ++c)
        d[c] = v[c] / length;
    // At distance 0.5 with power 2 and brightness 1 this is 2 * 2 = 4. A power of 0 switches the
    // distance off and leaves the brightness.
    float r = std::pow(1.0f / length, light.power) * light.brightness;
    // The two types are limited differently. A spot is cut to 1 before its cone is applied, while
    // a point light above 1 is softened by a square root and then held to 2, so 2.25 becomes 1.5
    // and 9 becomes 2.
    if (light.type == 6)
    {
        r = std::min(r, 1.0f);
        const float c = d[0] * light.direction[0] + d[1] * light.direction[1] + d[2] * light.direction[2] - light.angle;
        if (c <= 0.0f)
            return 0.0f;
        // The ramp is linear from 0 at the rim to full strength at gradation. With a gradation of
        // 0 the branch is not entered, since c is positive here, so there is no division by zero.
        if (c < light.gradation)
            r = r * c / light.gradation;
    }
    else if (r > 1.0f)
        r = std::min(std::sqrt(r), 2.0f);
    return r;
}

// A lit, untextured surface whose multiplicative colour is 0 and additive
// colour white shows the light's multiplicative part as its colour.
void LitWhite(KGLOpenGLDefaultShader &s)
{
    // Ambient light, lights and textures are left alone; the setters call this first and then add
    // what their case needs.
    Uniform1i(s, "u_bMaterialShading", 1);
    Uniform3f(s, "u_vMaterialMulColor", 0, 0, 0);
    Uniform3f(s, "u_vMaterialAddColor", 1, 1, 1);
}

// The point of the quad that the single pixel of a 1 x 1 target sees, with the quad at its default
// depth of 1.
const float s_centre[3] = {0.0f, 0.0f, 1.0f};

} // namespace

TEST(GLSLLighting, PointAndSpotLights)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = PhongLit();
    ASSERT_NE(nullptr, pShader);
    // Brightness 1 at distance 0.5 with power 2: r = 4, limited to 2.
    const Light point = {4, {0.25f, 0.125f, 0.0625f}, 1.0f, 2.0f, {0, 0, 0.5f}, {0, 0, 1}, 0, 0};
    float d[3];
    const float r = PointFactor(point, s_centre, d);
    // Checks the helper itself: the square root of 4 meets the limit of 2 exactly. Without this,
    // the same mistake in the helper and in the shader could go unnoticed.
    EXPECT_EQ(2.0f, r);
    ExpectPixel(Render(*pShader, FullQuad(),
                       [&](KGLOpenGLDefaultShader &s) {
                           LitWhite(s);
                           SetLights(s, {point}, 1);
                       }),
                0, {0.25f * r, 0.125f * r, 0.0625f * r, 1.0f}, 1e-6f, "point");
    // A spot whose cone leaves the point outside adds nothing, not even
    // back or rim light; inside its soft edge it is scaled.
    const Light away = {6, {1, 1, 1}, 1.0f, 0.0f, {0, 0, 0.5f}, {0, 0, -1}, 0.5f, 0.1f};
    // The spot points away from the surface: the dot product is -1, less the angle 0.5 makes -1.5,
    // so the factor is 0 and the ambient 0.1 is all that remains.
    ExpectPixel(Render(*pShader, FullQuad(),
                       [&](KGLOpenGLDefaultShader &s) {
                           LitWhite(s);
                           Uniform3f(s, "u_vLightAmbientColor", 0.1f, 0.1f, 0.1f);
                           Uniform3f(s, "u_vMaterialBackLightAdd", 1, 1, 1);
                           Uniform3f(s, "u_vMaterialBackLightMul", 1, 1, 1);
                           Uniform1f(s, "u_fMaterialRimLight", 1.0f);
                           SetLights(s, {away}, 1);
                       }),
                0, {0.1f, 0.1f, 0.1f, 1.0f}, 1e-6f, "spot outside its cone");
    const Light edge = {6, {1, 1, 1}, 1.0f, 0.0f, {0, 0, 0.5f}, {0, 0, 1}, 0.95f, 0.1f};
    // The ray runs along the axis, so c = 1 - 0.95 = 0.05, half of the gradation 0.1. The power of
    // 0 keeps the distance out of it, which leaves a factor of 0.5.
    const float rEdge = PointFactor(edge, s_centre, d);
    EXPECT_NEAR(0.5f, rEdge, 1e-6f);
    ExpectPixel(Render(*pShader, FullQuad(),
                       [&](KGLOpenGLDefaultShader &s) {
                           LitWhite(s);
                           SetLights(s, {edge}, 1);
                       }),
                0, {rEdge, rEdge, rEdge, 1.0f}, 1e-6f, "spot at its soft edge");
}

TEST(GLSLLighting, ShadeCoefficientsAndToonSteps)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = PhongLit();
    ASSERT_NE(nullptr, pShader);
    // A vector light straight onto the surface: dot(normal, d) = -1.
    const Light straight = {2, {1, 1, 1}, 1.0f, 0.0f, {0, 0, 0}, {0, 0, 1}, 0, 0};
    struct Row
    {
        float a, b;
        bool toon;
        float expected;
    };
    // The expected values follow max(-(a * dot + b), 0) with dot = -1: 0.5 and 0.25 give 0.25, and
    // a = -1 gives -1, held at 0. In the toon rows 0.5 does not exceed the threshold 0.5 and takes
    // the dark step 0.3, while 0.51 takes the full 1.
    const Row rows[] = {
        {1.0f, 0.0f, false, 1.0f}, {0.5f, 0.25f, false, 0.25f}, {0.5f, 0.0f, true, 0.3f},
        {0.51f, 0.0f, true, 1.0f}, {-1.0f, 0.0f, false, 0.0f},
    };
    for (const Row &row : rows)
    {
        ExpectPixel(Render(*pShader, FullQuad(),
                           [&](KGLOpenGLDefaultShader &s) {
                               LitWhite(s);
                               const float shade[2] = {row.a, row.b};
                               // Both toon values are set for the rows without toon as well, so
                               // the switch alone decides and no row depends on what the one
                               // before it left behind.
                               Uniform1fv(s, "u_cosShadeCoefficient", 2, shade);
                               Uniform1i(s, "u_bMaterialToon", row.toon ? 1 : 0);
                               Uniform1f(s, "u_fpToonShadeThreshold", 0.5f);
                               Uniform1f(s, "u_fpToonShadeBrightness", 0.3f);
                               // The ambient light has to be 0 here; any floor would hide the last
                               // row's expected 0.
                               Uniform3f(s, "u_vLightAmbientColor", 0.0f, 0.0f, 0.0f);
                               SetLights(s, {straight}, 1);
                           }),
                    0, {row.expected, row.expected, row.expected, 1.0f}, 1e-6f,
                    (std::to_string(row.a) + "," + std::to_string(row.b) + (row.toon ? " toon" : "")).c_str());
    }
}

namespace {

// A white lit quad under one vector light straight on, ambient 0.25, with
// light 0's shadow map a 1 x 1 texture of (0.5, 0.5, 0.5, 1) seen through
// identity matrices: every one of the nine taps reads the same texel.
std::vector<float> RenderUnderEqualShadowTexels(KGLOpenGLDefaultShader &shader)
{
    const Light straight = {2, {1, 1, 1}, 1.0f, 0.0f, {0, 0, 0}, {0, 0, 1}, 0, 0};
    unsigned texture = 0;
    RunOnLive([&] { texture = SolidTexture(1, 0.5f, 0.5f, 0.5f, 1.0f); });
    const std::vector<float> pixels = Render(shader, FullQuad(), [&](KGLOpenGLDefaultShader &s) {
        LitWhite(s);
        Uniform3f(s, "u_vLightAmbientColor", 0.25f, 0.25f, 0.25f);
        SetLights(s, {straight}, 1);
        float identity[16] = {};
        identity[0] = identity[5] = identity[10] = identity[15] = 1.0f;
        // The 0 is the index of the light that owns the map and does not mean off: the callers
        // expect a shadowed result from it.
        Uniform1i(s, "u_iEnableShadowmap", 0);
        // With both matrices the identity, the position reaches the shadow lookup unchanged, so
        // the depth compared is the quad's own, 1.
        UniformMatrix4(s, "u_mat4PerspectiveShadowmap", identity);
        UniformMatrix4(s, "u_mat4ModelViewShadowmap", identity);
        Uniform2f(s, "u_vShadowmapUnit", 0.5f, 0.5f);
        Uniform1f(s, "u_fpShadowmapFixErrorGap", 1.0f);
        Uniform1f(s, "u_fpShadowmapVarErrorGap", 0.0f);
    });
    RunOnLive([&] { DeleteTexture(texture); });
    return pixels;
}

} // namespace

TEST(GLSLLighting, SoftShadowWithNineEqualTexels)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = PhongLit();
    ASSERT_NE(nullptr, pShader);
    const std::vector<float> pixels = RenderUnderEqualShadowTexels(*pShader);
    // M = (0.5, 0.5, 1): the threshold 1 lies beyond the mean 0.5, the
    // variance is its floor, and the shadow factor nearly 0.
    const float mean = 0.5f, variance = 0.000001f, theta = 1.0f;
    // The bound that variance shadow maps use: 0.000001 / (0.000001 + 0.25), about 0.000004. That
    // is small but above the tolerance of 1e-6, so the test would notice if the variance floor
    // changed or were dropped.
    const float s = variance / (variance + (theta - mean) * (theta - mean));
    const float v = 0.25f + s;
    ExpectPixel(pixels, 0, {v, v, v, 1.0f}, 1e-6f, "shadowed");
}

TEST(GLSLLighting, FogLightTwentyUnitsDeepIsFullFog)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = PhongLit();
    ASSERT_NE(nullptr, pShader);
    // The fog plane at depth 0.5 facing away from the eye (which is
    // outside), the surface 20 units beyond it: amount min(20 x 0.1, 1).
    const Light fog = {8, {0.3f, 0.6f, 0.9f}, 0.1f, 0.0f, {0, 0, 0.5f}, {0, 0, 1}, 0, 0};
    // The depth beyond the plane is 20.5 - 0.5 = 20, and 20 * 0.1 = 2 is held to 1. The pixel is
    // then the fog colour alone, with no trace of the ambient 0.1.
    ExpectPixel(Render(*pShader, FullQuad(20.5f),
                       [&](KGLOpenGLDefaultShader &s) {
                           LitWhite(s);
                           Uniform3f(s, "u_vLightAmbientColor", 0.1f, 0.1f, 0.1f);
                           // The light is in slot 0 and the count is 0, which puts it in the fog
                           // slot directly after the counted lights.
                           SetLights(s, {fog}, 0);
                       }),
                0, {0.3f, 0.6f, 0.9f, 1.0f}, 1e-6f, "fog light");
}

TEST(GLSLLighting, OverflowBleedsIntoWhiteAndCountsAsEmission)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = Variant(
        "phong-mrt2", KGLOpenGLDefaultShader::variantPhong, "#version 130",
        Plus(s_plain, {"_GLSL_VERSION_130_LATER_ 1", "_MULTIPLE_RENDER_TARGET 2"}), "out  vec4 fr_FragData[2] ;");
    ASSERT_NE(nullptr, pShader);
    const Light light = {2, {1.2f, 0.5f, 0.25f}, 1.0f, 0.0f, {0, 0, 0}, {0, 0, 1}, 0, 0};
    unsigned texture = 0;
    RunOnLive([&] { texture = SolidTexture(0, 1.0f, 1.0f, 1.0f, 1.0f); });
    // Shared by both renders below, so the two targets are read from identical draws. The additive
    // colour is 0, which leaves the white texture to carry the light into the result.
    auto set = [&](KGLOpenGLDefaultShader &s) {
        Uniform1i(s, "u_bMaterialShading", 1);
        Uniform1i(s, "u_bMaterialTexture", 1);
        Uniform3f(s, "u_vMaterialAddColor", 0, 0, 0);
        SetLights(s, {light}, 1);
    };
    const std::vector<float> colour = Render(*pShader, FullQuad(), set, 1, 1, 2, 0);
    const std::vector<float> emission = Render(*pShader, FullQuad(), set, 1, 1, 2, 1);
    RunOnLive([&] { DeleteTexture(texture); });
    // V = (1.2, 0.5, 0.25): 0.2 of red overflows, half of it onto every
    // channel, then the colour is held to 1.
    float V[3] = {1.2f, 0.5f, 0.25f}, V1[3], O[3], colourExpected[3];
    // Splits V into (1, 0.5, 0.25) and the overflow (0.2, 0, 0). Half of the overflow's sum, 0.1,
    // is added to every channel, giving (1, 0.6, 0.35) after the limit; the overflow itself is
    // what the emission target has to hold.
    for (int c = 0; c < 3; ++c)
    {
        V1[c] = std::min(V[c], 1.0f);
        O[c] = V[c] - V1[c];
    }
    for (int c = 0; c < 3; ++c)
        colourExpected[c] = std::min(V1[c] + (O[0] + O[1] + O[2]) * 0.5f, 1.0f);
    ExpectPixel(colour, 0, {colourExpected[0], colourExpected[1], colourExpected[2], 1.0f}, 1e-6f, "colour");
    ExpectPixel(emission, 0, {O[0], O[1], O[2], 1.0f}, 1e-6f, "emission");
}

TEST(GLSLLighting, TrimmedFragmentAndFlatHeightMap)
{
    LIVE_OR_SKIP();
    const char *const main =
        "void main() { vec3 m, a, em, am, di, sp, n, lit; float alpha = effect_lighting(m, a, em, am, di, sp, n, "
        "lit, v_vPosition.xyz, v_vNormal, make_tex_coord(v_vTextureCoord), u_vMaterialMulColor, "
        "u_vMaterialAddColor, u_vMaterialMulShade, u_vMaterialAddShade, v_vVertexMulColor, v_vVertexAddColor); "
        "write_frag1(vec4(sp, alpha)); }\n";
    KGLOpenGLDefaultShader *pTrim = Pieces("trim-lit", "", s_plain, "", s_vertexPhong, s_fragmentPhong, main);
    ASSERT_NE(nullptr, pTrim);
    unsigned texture = 0;
    RunOnLive([&] { texture = SolidTexture(0, 1.0f, 1.0f, 1.0f, 0.3f); });
    ExpectPixel(Render(*pTrim, FullQuad(),
                       [](KGLOpenGLDefaultShader &s) {
                           LitWhite(s);
                           Uniform1i(s, "u_bMaterialTexture", 1);
                           Uniform1i(s, "u_iMaterialTriming", 1);
                           // A specular strength other than the expected output: a trimmed
                           // fragment has to return (0, 0, 1) and alpha 0, whatever the material
                           // asks for.
                           Uniform1f(s, "u_fMaterialSpecular", 0.5f);
                       }),
                0, {0, 0, 1, 0}, 0.0f, "trimmed");
    RunOnLive([&] { DeleteTexture(texture); });

    // The lit position's shift through a height map: none for a flat map,
    // some for a raised one, on a surface seen at a slant.
    std::vector<std::string> height = s_plain;
    // The text has to match the entry in s_plain exactly. If find came back with end(), the erase
    // would be undefined behaviour, so a changed spelling there has to be changed here too.
    height.erase(std::find(height.begin(), height.end(), "_DISABLE_HEIGHT_TEXTURE 1"));
    // The texture axes have to come from vertex attributes in this build, because the setter below
    // supplies them that way.
    height.erase(std::find(height.begin(), height.end(), "_DISABLE_UV_AXIS_ATTRIBUTE 1"));
    KGLOpenGLDefaultShader *pHeight =
        Pieces("height", "", height, "", s_vertexPhong, s_fragmentPhong,
               "void main() { vec3 m, a, em, am, di, sp, n, lit; effect_lighting(m, a, em, am, di, sp, n, lit, "
               "v_vPosition.xyz, v_vNormal, make_tex_coord(v_vTextureCoord), u_vMaterialMulColor, "
               "u_vMaterialAddColor, u_vMaterialMulShade, u_vMaterialAddShade, v_vVertexMulColor, "
               "v_vVertexAddColor); write_frag1(vec4(lit - v_vPosition.xyz, 1.0)); }\n");
    ASSERT_NE(nullptr, pHeight);
    QuadVertices slanted = FullQuad();
    // (0.6, 0, -0.8) has length 1, so the slant changes the direction of the normal and not its
    // scale.
    for (auto &normal : slanted.normal)
    {
        normal[0] = 0.6f;
        normal[2] = -0.8f;
    }
    for (float level : {0.0f, 1.0f})
    {
        RunOnLive([&] { texture = SolidTexture(5, level, level, level, 1.0f); });
        const std::vector<float> shift = Render(*pHeight, slanted, [](KGLOpenGLDefaultShader &s) {
            LitWhite(s);
            Uniform1f(s, "u_fpBumpHeight", 0.1f);
            // Sets one constant value for all vertices, so the texture axes are the same X and Y
            // over the whole quad.
            GL::glVertexAttrib3f(s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexMappingX), 1, 0, 0);
            GL::glVertexAttrib3f(s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexMappingY), 0, 1, 0);
        });
        RunOnLive([&] { DeleteTexture(texture); });
        ASSERT_EQ(4u, shift.size());
        // Adding absolute values keeps shifts in opposite directions from cancelling out. A flat
        // map has to give exactly 0; for the raised one the test sets just a lower bound, as it
        // does not predict the size of the shift.
        const float moved = std::fabs(shift[0]) + std::fabs(shift[1]) + std::fabs(shift[2]);
        if (level == 0.0f)
            EXPECT_EQ(0.0f, moved);
        else
            EXPECT_GT(moved, 0.001f);
    }
}

TEST(GLSLLighting, GouraudLightsPerVertexWithTheSameFormulas)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = Variant("gouraud", KGLOpenGLDefaultShader::variantGouraud, "", s_plain);
    ASSERT_NE(nullptr, pShader);
    // A point light above corner 0 of the quad: each corner is lit by the
    // point-light formula (r, times the cosine |dot(normal, d)|, the shade
    // coefficients being (1, 0)), and the fragments between get the
    // corners' light interpolated across the two triangles (0, 1, 2) and
    // (0, 2, 3), not the light at their own positions.
    const Light point = {4, {0.25f, 0.125f, 0.0625f}, 1.0f, 2.0f, {-1, -1, 0.5f}, {0, 0, 1}, 0, 0};
    const QuadVertices quad = FullQuad();
    float corner[4];
    for (int k = 0; k < 4; ++k)
    {
        float d[3];
        const float r = PointFactor(point, quad.position[k], d);
        // The quad's normal is (0, 0, -1), so d[2] is the cosine; light from behind counts as 0.
        // Corner 0, straight below the light at distance 0.5, gets 1 * 2 = 2, while corner 1 gets
        // about 0.2425 * 0.2353 = 0.057.
        corner[k] = d[2] > 0.0f ? d[2] * r : 0.0f;
    }
    EXPECT_EQ(2.0f, corner[0]);
    const std::vector<float> pixels = Render(
        *pShader, quad,
        [&](KGLOpenGLDefaultShader &s) {
            LitWhite(s);
            SetLights(s, {point}, 1);
        },
        2, 2);
    ASSERT_EQ(16u, pixels.size());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
        {
            // The pixel centre in clip space and its weights in its triangle.
            const float px = x - 0.5f, py = y - 0.5f;
            // Pixel centres of a 2 x 2 target lie at -0.5 and 0.5 in clip space. On or below the
            // diagonal the triangle is (0, 1, 2), above it (0, 2, 3). For a pixel on the diagonal
            // the choice does not matter, because the weight of corner b is 0 there.
            const int b = py <= px ? 1 : 3, c = 2;
            const float(&P)[4][3] = quad.position;
            // Twice the signed area of the triangle u, v, w. The sign depends on the winding, but
            // each weight divides two areas of the same winding, so it cancels out.
            auto area = [](const float *u, const float *v, float wx, float wy) {
                return (v[0] - u[0]) * (wy - u[1]) - (v[1] - u[1]) * (wx - u[0]);
            };
            const float whole = area(P[0], P[b], P[c][0], P[c][1]);
            const float w0 = area(P[b], P[c], px, py) / whole;
            const float wb = area(P[c], P[0], px, py) / whole;
            const float wc = 1.0f - w0 - wb;
            // For pixel (0, 0) the weights are 0.75, 0 and 0.25, so f = 0.75 * 2 + 0.25 * 0.021,
            // about 1.505. Lighting the fragment at its own position would give a different value.
            const float f = w0 * corner[0] + wb * corner[b] + wc * corner[c];
            ExpectPixel(pixels, (size_t)(y * 2 + x), {0.25f * f, 0.125f * f, 0.0625f * f, 1.0f}, 1e-5f,
                        (std::to_string(x) + "," + std::to_string(y)).c_str());
        }

    // The fragment stage's soft shadow of light 0 (a vector light) scales
    // the vertex light above the ambient floor: the value of the Phong
    // test with nine equal texels.
    const std::vector<float> shadowed = RenderUnderEqualShadowTexels(*pShader);
    const float variance = 0.000001f;
    // The two 0.25 are different things: the first is the ambient light, the second the squared
    // distance (1 - 0.5)^2 between the threshold and the mean.
    const float v = 0.25f + variance / (variance + 0.25f);
    ExpectPixel(shadowed, 0, {v, v, v, 1.0f}, 1e-6f, "shadowed");
}

TEST(GLSLLighting, GLSLESBuildHoldsFiveLights)
{
    LIVE_OR_SKIP();
    KGLOpenGLDefaultShader *pShader = Variant("es", KGLOpenGLDefaultShader::variantPhong, "#version 100", s_plain);
    ASSERT_NE(nullptr, pShader);
    GLint size = 0;
    RunOnLive([&] {
        const GLuint program = pShader->GetProgramName();
        GLint count = 0;
        GL::glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i)
        {
            char name[64] = {};
            GLint n = 0;
            GLenum type = 0;
            GL::glGetActiveUniform(program, (GLuint)i, sizeof(name), nullptr, &n, &type, name);
            // Drivers may report an array with or without the [0], so both spellings are accepted.
            // If the uniform is not found, size stays 0 and the check below fails.
            if (std::string(name) == "u_typeLighting[0]" || std::string(name) == "u_typeLighting")
                size = n;
        }
    });
    EXPECT_EQ(5, size);
    // Four lights and a fog light in slot 4.
    const Light vector = {2, {0.125f, 0.125f, 0.125f}, 1.0f, 0.0f, {0, 0, 0}, {0, 0, 1}, 0, 0};
    // The four lights add up to 4 * 0.125 = 0.5. Slot 4 is uploaded as zeros and has to add
    // nothing.
    ExpectPixel(Render(*pShader, FullQuad(),
                       [&](KGLOpenGLDefaultShader &s) {
                           LitWhite(s);
                           SetLights(s, {vector, vector, vector, vector}, 4);
                       }),
                0, {0.5f, 0.5f, 0.5f, 1.0f}, 1e-6f, "four lights");
}
