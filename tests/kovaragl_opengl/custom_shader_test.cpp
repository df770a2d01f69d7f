// The custom shader: source assembly against a described driver, and the
// uniform table, sampler units and binary reload on the live driver.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "tests/kovaragl_opengl/gl_texture_support.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;
using nolvix_test::TraceCapture;

namespace {

// The flag constants taken from D all go into the one flags word of a descriptor, which is why
// texture bits such as D::textureNormal are OR-ed together with bits such as D::flagBaseShader.
typedef K3DRenderDevice::ShaderDescriptor D;
typedef K3DRenderDevice::DescriptionBlock Block;

// A driver described field by field, without a thread or GL.
class DescribedContext : public KGLOpenGLContext
{
public:
    // The starting point is an OpenGL 2.1 driver, which caps assembly at GLSL 120. Tests that need
    // more raise m_nMajorVersion and m_nMinorVersion before they compile.
    DescribedContext()
    {
        m_nVertexAttributes = 16;
        m_nTextureImageUnits = 16;
        m_nMajorVersion = 2;
        m_nMinorVersion = 1;
        m_nDrawBuffers = 8;
    }
    // Together with the wait below that returns at once, this lets a compile run to its end on the
    // calling thread; no context thread exists here to hand work to.
    bool IsImmediateCommit() override { return true; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    using KGLOpenGLContext::m_bCubeMap;
    using KGLOpenGLContext::m_bGeometryShader;
    using KGLOpenGLContext::m_bMultiVariantDraw;
    using KGLOpenGLContext::m_nDrawBuffers;
    using KGLOpenGLContext::m_nMajorVersion;
    using KGLOpenGLContext::m_nMinorVersion;
};

// Records the stage lists each compile is handed; no GL call is made.
class RecordingCustom : public KGLOpenGLCustomShader
{
public:
    explicit RecordingCustom(KGLOpenGLContext *p) : KGLOpenGLCustomShader(p) {}
    // These are copies of the piece structures, not of their text. The text and packed pointers
    // still refer to storage held elsewhere, so a test reads them while the shader is alive, and
    // comparing them for equality compares identity, not content.
    std::vector<SourcePiece> vertex, geometry, fragment;
    int nLinked = 0;
    // Stands in for the real compile and link. Returning 0 reports success, so CompileCustomShader
    // carries on and calls OnProgramLinked as it would after a real link. A stage handed over with
    // a count of 0 ends up as an empty vector.
    int CreateProgram(const SourcePiece *pVertex, uint32_t nVertex, const SourcePiece *pGeometry, uint32_t nGeometry,
                      const SourcePiece *pFragment, uint32_t nFragment, K3DShaderProgressInterface *) override
    {
        vertex.assign(pVertex, pVertex + nVertex);
        geometry.assign(pGeometry, pGeometry + nGeometry);
        fragment.assign(pFragment, pFragment + nFragment);
        return 0;
    }
    void OnProgramLinked() override { ++nLinked; }
};

// Starts from a value-initialised descriptor, so a test states just the fields it is about and
// sets the others on the returned copy.
Block MakeBlock(int32_t kind, uint32_t flags)
{
    Block b = {};
    b.language = 1;
    b.baseShader = kind;
    b.flags = flags;
    return b;
}

// Counts plain substring matches and moves on by one character after each, so overlapping matches
// count too: "aa" is found twice in "aaa". A name searched without its value, such as
// _MULTIPLE_RENDER_TARGET, therefore counts whatever number follows it.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// GLSLPieceCount lies past the last real piece, so it can mark a place in a stage list that is
// present but holds no source.
const GLSLPiece None = GLSLPieceCount;

} // namespace

// Two steps are checked apart: the level a descriptor asks for, which needs no driver, and the
// level really assembled once the driver's version has capped it.
TEST(CustomShaderAssembly, RequestedLevels)
{
    struct Row
    {
        // With version 0 the kind and flags decide. A nonzero version is returned as it stands:
        // the last row yields 330 although its flags alone ask for nothing above level 0.
        uint32_t version;
        int32_t kind;
        // The rows run through the precedence. A geometry stage, or kind 4 with the standard
        // geometry shader allowed, asks for 150; otherwise multi-shaped drawing asks for 140,
        // computed depth or multiple targets for 130, and with all of these off the result is 0.
        // The third row shows kind 4 falling from 150 to 140 when its geometry shader is switched
        // off.
        uint32_t flags;
        int32_t level;
    } rows[] = {
        {0, 0, D::flagGeometryStage | D::flagNoMultiShapedDraw, 150},
        {0, 4, D::flagNoMultiShapedDraw, 150},
        {0, 4, D::flagNoStdGeometryShader, 140},
        {0, 0, 0, 140},
        {0, 2, D::flagNoMultiShapedDraw | D::flagComputeDepth, 130},
        {0, 0, D::flagNoMultiShapedDraw | D::flagMultiRenderTarget, 130},
        {0, 4, D::flagNoMultiShapedDraw | D::flagNoStdGeometryShader, 0},
        {330, 0, D::flagNoMultiShapedDraw, 330},
    };
    for (const Row &row : rows)
    {
        // The version is set apart because MakeBlock takes the kind and flags alone.
        Block b = MakeBlock(row.kind, row.flags);
        b.version = row.version;
        EXPECT_EQ(row.level, KGLOpenGLCustomShader::GetRequestedLevel(b)) << row.kind << " " << std::hex << row.flags;
    }
    // The effective level is the smaller of the requested and the driver's.
    SwitchGuard switches;
    // CompileCustomShader needs GLSL to be reported as available; under a guard holding false the
    // same call returns -1 and assembles nothing.
    CapabilityGuard caps(true);
    struct Driver
    {
        // OpenGL 2.1 means GLSL 120, so the 140 asked for by flags 0 drops to 120. OpenGL 3.3
        // offers 330 and the request of 140 stands. On 4.5 the geometry stage gets its 150, and
        // 1.5 gives 0.
        int major, minor;
        uint32_t flags;
        int32_t level;
    } drivers[] = {{2, 1, 0, 120}, {3, 3, 0, 140}, {4, 5, D::flagGeometryStage, 150}, {1, 5, 0, 0}};
    for (const Driver &d : drivers)
    {
        // The shader is given the address of the context, so the context is declared first and
        // destroyed last.
        DescribedContext context;
        context.m_nMajorVersion = d.major;
        context.m_nMinorVersion = d.minor;
        RecordingCustom shader(&context);
        ASSERT_EQ(0, shader.CompileCustomShader(MakeBlock(0, d.flags), nullptr));
        EXPECT_EQ(d.level, shader.GetAssembledLevel()) << d.major << "." << d.minor;
    }
}

// The three blocks walk up the levels: ES 100, 120 and 130. Each has its own context and shader,
// so nothing assembled in one can show up in the next.
TEST(CustomShaderAssembly, PreamblesOfLowAndMiddleLevels)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    {
        // Requested level 0: the ES line and nothing of render targets.
        DescribedContext context;
        RecordingCustom shader(&context);
        Block b = MakeBlock(0, D::flagNoMultiShapedDraw);
        // The count alone has no effect: without flagMultiRenderTarget the level stays 0 and no
        // target line is written.
        b.renderTargetCount = 4;
        ASSERT_EQ(0, shader.CompileCustomShader(b, nullptr));
        const std::string mp = Narrow(shader.GetMainPreamble());
        // Finding the text at position 0 matters because GLSL accepts nothing but comments and
        // white space ahead of #version.
        EXPECT_EQ(0u, mp.find("#version 100\r\n"));
        EXPECT_EQ(0u, Count(mp, "_MULTIPLE_RENDER_TARGET"));
        EXPECT_EQ(0u, Count(mp, "_GLSL_VERSION_130_LATER_"));
        // Piece 0 of a stage is the preamble itself; the library and user pieces follow from index
        // 1.
        EXPECT_EQ(std::string(shader.vertex[0].text), mp);
    }
    {
        // OpenGL 2.1 asking for 4 targets: level 120, targets counted, but
        // outputs need level 130.
        DescribedContext context;
        RecordingCustom shader(&context);
        // The flag lifts the request to 130, which the 2.1 driver then cuts to 120. The requested
        // and the effective level are stored separately, and it is the effective one that decides
        // what gets written.
        Block b = MakeBlock(0, D::flagNoMultiShapedDraw | D::flagMultiRenderTarget);
        b.renderTargetCount = 4;
        ASSERT_EQ(0, shader.CompileCustomShader(b, nullptr));
        EXPECT_EQ(130, shader.GetAssembledRequestedLevel());
        EXPECT_EQ(120, shader.GetAssembledLevel());
        // A lower bound is enough here: it shows that the target count is kept even though no line
        // for it is written at this level.
        EXPECT_GE(shader.GetAssembledRenderTargets(), 2);
        const std::string mp = Narrow(shader.GetMainPreamble());
        EXPECT_EQ(0u, mp.find("#version 120\r\n"));
        EXPECT_EQ(0u, Count(mp, "_MULTIPLE_RENDER_TARGET"));
        EXPECT_EQ(0u, Count(std::string(shader.fragment[0].text), "fr_FragData"));
    }
    {
        // From 130 on the targets are declared; a single-target request
        // still gets two.
        DescribedContext context;
        context.m_nMajorVersion = 3;
        context.m_nMinorVersion = 3;
        RecordingCustom shader(&context);
        // Computed depth is what asks for level 130 here; flagMultiRenderTarget is not set. The
        // 3.3 driver could do 330, but the lower request wins.
        Block b = MakeBlock(0, D::flagNoMultiShapedDraw | D::flagComputeDepth | D::textureArray);
        b.renderTargetCount = 1;
        ASSERT_EQ(0, shader.CompileCustomShader(b, nullptr));
        // The order is part of the check: the version comes first, then the extension line, then
        // the defines. GLSL wants #extension ahead of any real code.
        const std::string head = "#version 130\r\n#extension GL_EXT_texture_array : enable\r\n"
                                 "#define _GLSL_VERSION_130_LATER_ 1\r\n#define _MULTIPLE_RENDER_TARGET 2\r\n"
                                 "#define _ENABLE_COMPUTE_DEPTH_ 1\r\n";
        EXPECT_EQ(head, Narrow(shader.GetMainPreamble()).substr(0, head.size()));
        EXPECT_EQ("out  vec4 fr_FragData[2] ;\r\n", Narrow(shader.GetOutputLines()));
        const std::string fp(shader.fragment[0].text);
        // The output lines close the fragment head. The text expected here is 28 characters with
        // its line end, so its first match must lie 28 before the end of the head; an earlier
        // second copy would fail the check as well.
        EXPECT_EQ(fp.size() - Narrow(shader.GetOutputLines()).size(), fp.find("out  vec4 fr_FragData[2] ;"));
    }
}

TEST(CustomShaderAssembly, TextureShadingAndUserFunctionLines)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    DescribedContext context;
    // Without this capability the cube map asked for below could not be counted on to stay
    // enabled.
    context.m_bCubeMap = true;
    RecordingCustom shader(&context);
    Block b = MakeBlock(2, D::flagNoMultiShapedDraw | D::flagBaseShader | D::textureNormal | D::textureGlobalAO |
                               D::textureEnvironment | D::textureCubeMap | D::flagLimitShadowmap | D::texture3D);
    b.limitShadowmap = 1;
    b.lightingPiece.text = "// user lighting\n";
    // Three user functions are flagged but just the lighting one is given text. The _USER_SUB_
    // lines follow these flags, so all three are expected.
    b.subShaderFlags = D::subShaderLighting | D::subShaderFogging | D::subShaderSamplingNormal;
    ASSERT_EQ(0, shader.CompileCustomShader(b, nullptr));
    // A disable line is written for a texture that is not requested, so normal, global AO,
    // environment and cube map do not appear. The limit of 1 shadow map turns off the second one.
    // Searching for the block as one string also fixes the order and rules out any line in
    // between.
    const std::string expected = "#define _DISABLE_LUMINOUS_TEXTURE 1\r\n"
                                 "#define _DISABLE_ALPHA_MAPPING 1\r\n"
                                 "#define _DISABLE_HEIGHT_TEXTURE 1\r\n"
                                 "#define _DISABLE_SPECULAR_TEXTURE 1\r\n"
                                 "#define _DISABLE_REFRACTION_MAPPING 1\r\n"
                                 "#define _DISABLE_ENVIRONMENT_SPHERE 1\r\n"
                                 "#define _DISABLE_ENVIRONMENT_VIEWPORT 1\r\n"
                                 "#define _DISABLE_SHADOWMAPPING_2 1\r\n"
                                 "#define _USER_SUB_LIGHTING 1\r\n"
                                 "#define _USER_SUB_FOGGING 1\r\n"
                                 "#define _USER_SUB_NORMAL 1\r\n"
                                 "#define _ENABLE_MATERIAL_TEXTURE_3D 1\r\n";
    const std::string mp = Narrow(shader.GetMainPreamble());
    EXPECT_NE(std::string::npos, mp.find(expected)) << mp;
    EXPECT_EQ(0u, Count(mp, "_DISABLE_SHADING"));
    // The limit of 1 from the descriptor reaches the feature state as well as the preamble, so the
    // two must be kept in step.
    EXPECT_EQ(1u, shader.GetFeatureState().shadowMapping);
    // The user lighting piece stands after H in the Gouraud vertex list.
    ASSERT_EQ(8u, shader.vertex.size());
    // The list is the preamble at 0, B at 1, C at 2 and H at 3, so the user piece is at 4. Without
    // user lighting that place stays in the list but empty, which keeps the later pieces at the
    // same index.
    EXPECT_EQ(b.lightingPiece.text, shader.vertex[4].text);

    // Without the base shader: shading off, no environment or user lines.
    RecordingCustom plain(&context);
    // Just the base shader bit goes. The texture flags, the sub shader flags and the lighting text
    // stay set, so the checks below show that this one bit suppresses their lines.
    b.flags &= ~(uint32_t)D::flagBaseShader;
    ASSERT_EQ(0, plain.CompileCustomShader(b, nullptr));
    const std::string plainText = Narrow(plain.GetMainPreamble());
    // The whole shadow mapping is disabled here instead of the second map alone, and the feature
    // state below goes to 0 with it.
    EXPECT_NE(std::string::npos, plainText.find("#define _DISABLE_SHADING 1\r\n#define _DISABLE_SHADOWMAPPING 1\r\n"));
    EXPECT_EQ(0u, Count(plainText, "_USER_SUB_"));
    EXPECT_EQ(0u, Count(plainText, "ENVIRONMENT"));
    EXPECT_EQ(0u, plain.GetFeatureState().shadowMapping);
}

// Each row fixes the exact pieces and their order for the vertex and fragment stages. GLSL needs
// names declared before use, so a change of order in the assembly can break a build even when the
// set of pieces is the same.
TEST(CustomShaderAssembly, StageListsByKind)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    const Block base = MakeBlock(0, D::flagNoMultiShapedDraw | D::flagBaseShader);
    const KGLOpenGLShaderProgram::SourcePiece user = {"// user fragment\n", nullptr, 0};
    // One above None, so that neither marker can be taken for a library piece or for the other.
    const GLSLPiece U = (GLSLPiece)(GLSLPieceCount + 1); // the user piece
    struct Row
    {
        int32_t kind;
        bool fragmentPiece;
        std::vector<GLSLPiece> vertex, fragment;
    } rows[] = {
        {4,
         false,
         {glslPieceA, glslPieceB, glslPieceC, glslPieceD, glslPieceH, glslPieceE},
         {glslPieceA, glslPieceF, glslPieceC, glslPieceG, glslPieceH, glslPieceI, None, glslPieceJ, glslPieceM,
          glslPieceK}},
        {2,
         false,
         {glslPieceB, glslPieceC, glslPieceH, None, glslPieceJ, glslPieceD, glslPieceE2},
         {glslPieceF, glslPieceC, glslPieceG, glslPieceM, glslPieceH, glslPieceI, glslPieceK2}},
        {2,
         true,
         {glslPieceB, glslPieceC, glslPieceH, None, glslPieceJ, glslPieceD, glslPieceE2},
         {glslPieceF, glslPieceC, glslPieceG, glslPieceM, None, None, U}},
        {0,
         false,
         {glslPieceB, glslPieceC, glslPieceD, glslPieceE2},
         {glslPieceF, glslPieceC, glslPieceG, glslPieceM, glslPieceH, glslPieceI, glslPieceK2}},
        {0,
         true,
         {glslPieceB, glslPieceC, glslPieceD, glslPieceE2},
         {glslPieceF, glslPieceC, glslPieceG, glslPieceM, U}},
    };
    for (const Row &row : rows)
    {
        DescribedContext context;
        RecordingCustom shader(&context);
        Block b = base;
        b.baseShader = row.kind;
        // Keeps the standard geometry shader out of kind 4, so that all rows can share the check
        // for an empty geometry list. A kind 4 row would otherwise ask for level 150.
        b.flags |= D::flagNoStdGeometryShader;
        if (row.fragmentPiece)
            b.fragmentPiece = user;
        ASSERT_EQ(0, shader.CompileCustomShader(b, nullptr));
        // The ASSERT inside leaves just the lambda, so a wrong length in the vertex list does not
        // keep the fragment list from being checked. It also guards the loop from reading past the
        // end of got.
        auto check = [&](const std::vector<KGLOpenGLShaderProgram::SourcePiece> &got,
                         const std::vector<GLSLPiece> &want, const char *stage) {
            // One more than the row lists, because the preamble sits in front.
            ASSERT_EQ(want.size() + 1, got.size()) << stage << " kind " << row.kind;
            for (size_t i = 0; i < want.size(); ++i)
            {
                const KGLOpenGLShaderProgram::SourcePiece &p = got[i + 1];
                // User text must arrive as the very pointer that was described. An empty place may
                // have null or empty text but no packed data, and a library piece is recognised by
                // its packed pointer.
                if (want[i] == U)
                    EXPECT_EQ(user.text, p.text) << stage << i;
                else if (want[i] == None)
                    EXPECT_TRUE(p.packed == nullptr && (p.text == nullptr || p.text[0] == 0)) << stage << i;
                else
                    EXPECT_EQ(GetGLSLSourcePiece(want[i]).packed, p.packed)
                        << stage << " kind " << row.kind << " " << i;
            }
        };
        check(shader.vertex, row.vertex, "vertex");
        check(shader.fragment, row.fragment, "fragment");
        EXPECT_TRUE(shader.geometry.empty());
        // The recording CreateProgram never calls the hook, so this count comes from the compile
        // path itself: exactly one call for a successful build.
        EXPECT_EQ(1, shader.nLinked);
        // Kinds other than 2 and 4 with the base shader still disable
        // shading.
        EXPECT_EQ(row.kind == 0 ? 1u : 0u, Count(Narrow(shader.GetMainPreamble()), "#define _DISABLE_SHADING 1"));
    }
}

// Three cases: the library's own geometry piece, a described piece that replaces it, and a context
// where GLSL is unavailable.
TEST(CustomShaderAssembly, GeometryStages)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    // Run with and without a normal map, since the UV-axis line must appear once in either case
    // and never twice.
    for (uint32_t normal : {0u, (uint32_t)D::textureNormal})
    {
        // Phong on 3.3 with geometry shaders: level 150, {MP, L}, the
        // UV-axis line once.
        DescribedContext context;
        // OpenGL 3.3 allows level 330, so the 150 that kind 4 asks for is reached; nothing here
        // switches the standard geometry shader off.
        context.m_nMajorVersion = 3;
        context.m_nMinorVersion = 3;
        context.m_bGeometryShader = true;
        RecordingCustom shader(&context);
        ASSERT_EQ(0, shader.CompileCustomShader(MakeBlock(4, D::flagBaseShader | normal), nullptr));
        EXPECT_EQ(150, shader.GetAssembledLevel());
        const std::string mp = Narrow(shader.GetMainPreamble());
        EXPECT_EQ(0u, mp.find("#version 150\r\n"));
        EXPECT_EQ(1u, Count(mp, "#define _DISABLE_UV_AXIS_ATTRIBUTE 1\r\n")) << normal;
        EXPECT_EQ(1u, Count(mp, "#define _LINK_GEOMETRY_SHADER 1\r\n"));
        ASSERT_EQ(2u, shader.geometry.size());
        // Compared by content: the geometry stage starts with the same preamble text as the other
        // stages, so its #version and defines agree with theirs.
        EXPECT_EQ(mp, std::string(shader.geometry[0].text));
        EXPECT_EQ(GetGLSLSourcePiece(glslPieceL).packed, shader.geometry[1].packed);
    }
    // A described geometry stage replaces L, for any kind; below 150 it is
    // left out.
    const KGLOpenGLShaderProgram::SourcePiece geometry = {"// geometry\n", nullptr, 0};
    // Version 3.1 means GLSL 140, below the 150 a geometry stage needs, so the stage is dropped
    // and the build still succeeds. Version 4.1 allows 410 and the request of 150 stands.
    for (int major : {3, 4})
    {
        DescribedContext context;
        context.m_nMajorVersion = major;
        context.m_nMinorVersion = 1;
        context.m_bGeometryShader = true;
        RecordingCustom shader(&context);
        Block b = MakeBlock(0, D::flagGeometryStage | D::flagBaseShader);
        b.geometryPiece = geometry;
        ASSERT_EQ(0, shader.CompileCustomShader(b, nullptr));
        if (major == 3)
            EXPECT_TRUE(shader.geometry.empty());
        else
        {
            ASSERT_EQ(2u, shader.geometry.size());
            // Pointer identity again: the described text is passed on, not copied or merged with
            // L.
            EXPECT_EQ(geometry.text, shader.geometry[1].text);
            EXPECT_EQ(1u, Count(Narrow(shader.GetMainPreamble()), "_LINK_GEOMETRY_SHADER"));
        }
    }
    // No GLSL: -1 and nothing assembled.
    CapabilityGuard off(false);
    DescribedContext context;
    RecordingCustom shader(&context);
    EXPECT_EQ(-1, shader.CompileCustomShader(MakeBlock(0, 0), nullptr));
    // The call fails before CreateProgram is reached, so the recorder has received nothing.
    EXPECT_TRUE(shader.vertex.empty());
}

//
// Live driver
//

namespace {

// Declares failure and pLive in the scope of the test, so it can be used once per scope and
// belongs directly in the test body: GTEST_SKIP returns from the function it stands in. The last
// line is left open for the semicolon at the place of use.
#define LIVE_OR_SKIP()                                                                                                 \
    std::string failure;                                                                                               \
    KGLWin32OpenGLContext *pLive = LiveContext(&failure);                                                              \
    if (pLive == nullptr)                                                                                              \
    GTEST_SKIP() << "no OpenGL context: " << failure

// Every uniform feeds into the colour that is written. A linker may drop a uniform that has no
// effect on the output; its location would then be -1 and it could not be declared. The array of
// three samplers next to a single one makes slot numbering visible.
const char s_uniformPiece[] = "uniform float u_x;\n"
                              "uniform vec4 u_v;\n"
                              "uniform mat3 u_m;\n"
                              "uniform sampler2D u_s[3];\n"
                              "uniform sampler2D u_t;\n"
                              "void main()\n"
                              "{\n"
                              "    vec4 c = _TEX2D(u_s[0], v_vTextureCoord) + _TEX2D(u_s[1], v_vTextureCoord);\n"
                              "    c += _TEX2D(u_s[2], v_vTextureCoord) + _TEX2D(u_t, v_vTextureCoord);\n"
                              "    write_frag1(c * u_x + u_v + vec4(u_m * vec3(1.0), 0.0));\n"
                              "}\n";

class LinkedCounter : public KGLOpenGLCustomShader
{
public:
    // Unlike RecordingCustom, this keeps the real CreateProgram, so nLinked counts links the
    // driver has accepted. m_features is opened so that a test can spoil it before a reload.
    explicit LinkedCounter(KGLOpenGLContext *p) : KGLOpenGLCustomShader(p) {}
    int nLinked = 0;
    void OnProgramLinked() override { ++nLinked; }
    using KGLOpenGLCustomShader::m_features;
};

// A compiled shader of the uniform piece, released and deleted on the
// context thread at the end of the scope.
struct LiveShader
{
    // A failed build does not throw; it is left in nResult, which a test must check before it uses
    // the shader.
    explicit LiveShader(KGLWin32OpenGLContext *p) : pContext(p), pShader(new LinkedCounter(p))
    {
        Block b = MakeBlock(0, D::flagLimitBone | D::flagLimitLight);
        b.fragmentPiece.text = s_uniformPiece;
        // Compiled from this thread: the context runs it on its own.
        nResult = pContext->CompileCustomShader(pShader, b, nullptr);
    }
    ~LiveShader()
    {
        // The program is taken out of use before it is released, so the context does not keep a
        // pointer to an object about to be deleted. The GL name is gone by the time of the delete
        // below, which runs on the calling thread.
        RunOnLive([&] {
            if (pContext->GetCurrentProgram() == pShader)
                pContext->UseProgram(nullptr);
            pShader->ReleaseShader();
        });
        delete pShader;
    }
    KGLWin32OpenGLContext *pContext;
    LinkedCounter *pShader;
    int nResult;
};

std::vector<float> ReadUniform(KGLOpenGLCustomShader &shader, const char *name, int n)
{
    // Sixteen floats hold the largest matrix, since glGetUniformfv takes no buffer size and writes
    // the uniform's full extent. The fill of -1 stays in place when the name has no location, so a
    // failed read cannot pass for the zeros of a fresh program.
    std::vector<float> v(16, -1.0f);
    RunOnLive([&] {
        const GLint loc = GL::glGetUniformLocation(shader.GetProgramName(), name);
        GL::glGetUniformfv(shader.GetProgramName(), loc, v.data());
    });
    v.resize(n);
    return v;
}

} // namespace

// Follows a uniform through its life: declaration, refused and accepted values, upload by
// BeginShader or FlushUniforms, and the direct upload when the shader is current on the context
// thread.
TEST(CustomShaderLive, DeclarationsSlotsAndValues)
{
    LIVE_OR_SKIP();
    LiveShader live(pLive);
    ASSERT_EQ(0, live.nResult) << Narrow(live.pShader->GetCompileLog());
    KGLOpenGLCustomShader &s = *live.pShader;
    EXPECT_EQ(1, live.pShader->nLinked);

    // Declarations look locations up: on the context thread.
    const KGLOpenGLCustomShader::UniformRecord *pFirst = nullptr, *pSecond = nullptr;
    RunOnLive([&] {
        // Declaring the same name twice must keep the first record: both lookups have to return
        // the same address, compared further down.
        s.DeclareUniform(L"u_x", K3DCustomShader::typeFloat, 1);
        pFirst = s.GetUniformRecord((uint32_t)s.FindUniform(L"u_x"));
        s.DeclareUniform(L"u_x", K3DCustomShader::typeFloat, 1);
        pSecond = s.GetUniformRecord((uint32_t)s.FindUniform(L"u_x"));
        // A name the program does not use is not declared.
        s.DeclareUniform(L"u_unused", K3DCustomShader::typeFloat, 1);
        s.DeclareUniform(L"u_s", K3DCustomShader::typeSampler, 3);
        // An array takes one slot per element, so u_s holds slots 0 to 2 and u_t, declared next,
        // starts at 3.
        EXPECT_EQ(3u, s.GetTextureSlotCount());
        s.DeclareUniform(L"u_t", K3DCustomShader::typeSampler, 1);
        s.DeclareUniform(L"u_v", K3DCustomShader::typeVec4, 1);
        s.DeclareUniform(L"u_m", K3DCustomShader::typeMat3, 1);
    });
    ASSERT_NE(nullptr, pFirst);
    EXPECT_EQ(pFirst, pSecond);
    EXPECT_EQ(-1, s.FindUniform(L"u_unused"));
    // -1 is what FindUniform gives for an unknown name, so its result can be passed straight on;
    // the call then refuses with 1.
    EXPECT_EQ(1, s.SetUniform(-1, K3DCustomShader::typeFloat, nullptr, 1));
    const KGLOpenGLCustomShader::UniformRecord *pT = s.GetUniformRecord((uint32_t)s.FindUniform(L"u_t"));
    ASSERT_NE(nullptr, pT);
    EXPECT_EQ(3, pT->firstSlot);
    // Slots and texture units are different numbers: slot 3 is unit 6, because the units used have
    // gaps. Code that binds textures has to go through GetSlotUnit.
    EXPECT_EQ(6, KGLOpenGLCustomShader::GetSlotUnit((uint32_t)pT->firstSlot));
    EXPECT_EQ(4u, s.GetTextureSlotCount());

    const int32_t iV = s.FindUniform(L"u_v");
    // These fractions are exact in binary, so the values read back can be compared for equality.
    const float v[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // Wrong type, too many elements and no data are refused.
    EXPECT_EQ(1, s.SetUniform(iV, K3DCustomShader::typeVec3, v, 1));
    EXPECT_EQ(1, s.SetUniform(iV, K3DCustomShader::typeVec4, v, 2));
    EXPECT_EQ(1, s.SetUniform(iV, K3DCustomShader::typeVec4, nullptr, 1));
    EXPECT_EQ(0, s.SetUniform(iV, K3DCustomShader::typeVec4, v, 1));
    // Nine different values make a transposed upload visible.
    const float m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(0, s.SetUniform(s.FindUniform(L"u_m"), K3DCustomShader::typeMat3, m, 1));
    // From this thread nothing is uploaded before the shader is begun.
    EXPECT_TRUE(s.IsUniformsChanged());
    // A freshly linked program has its uniforms at zero, so zeros here mean that the value is
    // still waiting in the record.
    EXPECT_EQ(std::vector<float>(4, 0.0f), ReadUniform(s, "u_v", 4));
    RunOnLive([&] {
        // glUniform calls act on the program in use, so UseProgram has to come before BeginShader
        // uploads the waiting values.
        live.pContext->UseProgram(&s);
        s.BeginShader();
    });
    EXPECT_FALSE(s.IsUniformsChanged());
    EXPECT_EQ(std::vector<float>(v, v + 4), ReadUniform(s, "u_v", 4));
    // Row-major in, column-major in the program.
    EXPECT_EQ((std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}), ReadUniform(s, "u_m", 9));

    // The same bytes change nothing; a sampler value always counts.
    EXPECT_EQ(0, s.SetUniform(iV, K3DCustomShader::typeVec4, v, 1));
    EXPECT_FALSE(s.IsUniformsChanged());
    KGLImageObject *pNone = nullptr;
    // A sampler value is an array of image pointers, so the address of a pointer is passed. The
    // null image is accepted as a value, unlike null data, which is refused.
    EXPECT_EQ(0, s.SetUniform(s.FindUniform(L"u_t"), K3DCustomShader::typeSampler, &pNone, 1));
    EXPECT_TRUE(s.IsUniformsChanged());
    // Clears the flag left by the sampler, so that the next check of it speaks for the new vector
    // alone.
    RunOnLive([&] { s.FlushUniforms(); });
    // Current, but set from another thread: it waits for the flush.
    const float w[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_EQ(0, s.SetUniform(iV, K3DCustomShader::typeVec4, w, 1));
    EXPECT_TRUE(s.IsUniformsChanged());
    // The old values are still in the program: being current is not enough, the call must also
    // come from the context thread.
    EXPECT_EQ(std::vector<float>(v, v + 4), ReadUniform(s, "u_v", 4));
    RunOnLive([&] { s.FlushUniforms(); });
    EXPECT_EQ(std::vector<float>(w, w + 4), ReadUniform(s, "u_v", 4));

    // Current on the context thread: uploaded at once, and the flag is as
    // it was.
    const float x = 3.0f;
    RunOnLive([&] {
        EXPECT_EQ(0, s.SetUniform(s.FindUniform(L"u_x"), K3DCustomShader::typeFloat, &x, 1));
        EXPECT_FALSE(s.IsUniformsChanged());
    });
    // No flush stands between the call and this read, so the value can only have been uploaded by
    // SetUniform itself.
    EXPECT_EQ(std::vector<float>{3.0f}, ReadUniform(s, "u_x", 1));
    RunOnLive([&] { s.EndShader(); });
}

// Looks at the driver's own state during and after use, so that a shader that has ended leaves no
// texture bound on the units it used.
TEST(CustomShaderLive, SamplerUnitsAreUnboundAfterEndShader)
{
    LIVE_OR_SKIP();
    LiveShader live(pLive);
    ASSERT_EQ(0, live.nResult) << Narrow(live.pShader->GetCompileLog());
    KGLOpenGLCustomShader &s = *live.pShader;
    RunOnLive([&] {
        s.DeclareUniform(L"u_s", K3DCustomShader::typeSampler, 3);
        s.DeclareUniform(L"u_t", K3DCustomShader::typeSampler, 1);
    });
    // Declared after live, so the images are destroyed before the shader. No record may still
    // point at them by then, which the null check near the end shows for u_t.
    std::unique_ptr<KGLSmartImage> images[4];
    for (auto &image : images)
        image.reset(new KGLSmartImage(GLTest::MakeBuffer(formatARGB, 32, 4, 4).release()));
    KGLImageObject *three[3] = {images[0].get(), images[1].get(), images[2].get()};
    KGLImageObject *pFourth = images[3].get();
    // The start values are chosen to fail: bound must become nonzero and after must become 0, so a
    // query that writes nothing cannot pass.
    GLint bound[4] = {}, units[4] = {}, after[4] = {-1, -1, -1, -1};
    GLint active = 0;
    TraceCapture trace;
    RunOnLive([&] {
        live.pContext->UseProgram(&s);
        s.BeginShader();
        // The shader is current and this is the context thread, so both calls bind their images at
        // once and no flush is needed before the queries.
        EXPECT_EQ(0, s.SetUniform(s.FindUniform(L"u_s"), K3DCustomShader::typeSampler, three, 3));
        EXPECT_EQ(0, s.SetUniform(s.FindUniform(L"u_t"), K3DCustomShader::typeSampler, &pFourth, 1));
        // Slots 0 to 3 in order: the three elements of u_s, then u_t.
        const int unitOf[4] = {2, 3, 5, 6};
        for (int i = 0; i < 4; ++i)
        {
            // The binding query answers for the active unit, so each unit has to be selected
            // before it is asked.
            GL::glActiveTexture(GL_TEXTURE0 + unitOf[i]);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound[i]);
        }
        // An array name without an index gives its first element alone, so this fills units[0] and
        // the next line units[3]. Elements 1 and 2 are read by their own names later.
        GL::glGetUniformiv(s.GetProgramName(), GL::glGetUniformLocation(s.GetProgramName(), "u_s"), units);
        GL::glGetUniformiv(s.GetProgramName(), GL::glGetUniformLocation(s.GetProgramName(), "u_t"), &units[3]);
        // The loop leaves unit 6 active. Going back to unit 0 first gives EndShader a known start,
        // and the query after it shows that unit 0 is active again once the units have been
        // unbound.
        GL::glActiveTexture(GL_TEXTURE0);
        s.EndShader();
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        for (int i = 0; i < 4; ++i)
        {
            GL::glActiveTexture(GL_TEXTURE0 + unitOf[i]);
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &after[i]);
        }
        GL::glActiveTexture(GL_TEXTURE0);
        live.pContext->UseProgram(nullptr);
    });
    for (int i = 0; i < 4; ++i)
    {
        // The trace text is added so that a failed bind shows what was logged on the way.
        EXPECT_NE(0, bound[i]) << i << trace.Text();
        EXPECT_EQ(0, after[i]) << i;
    }
    GLint sUnits[3];
    RunOnLive([&] {
        GL::glGetUniformiv(s.GetProgramName(), GL::glGetUniformLocation(s.GetProgramName(), "u_s[1]"), &sUnits[1]);
        GL::glGetUniformiv(s.GetProgramName(), GL::glGetUniformLocation(s.GetProgramName(), "u_s[2]"), &sUnits[2]);
    });
    EXPECT_EQ(2, units[0]);
    EXPECT_EQ(3, sUnits[1]);
    EXPECT_EQ(5, sUnits[2]);
    EXPECT_EQ(6, units[3]);
    EXPECT_EQ(GL_TEXTURE0, active);
    // The images were forgotten: the records wait to upload null.
    const KGLOpenGLCustomShader::UniformRecord *pT = s.GetUniformRecord((uint32_t)s.FindUniform(L"u_t"));
    // The record's storage holds image pointers, hence the cast before it is read. Null together
    // with the dirty mark means that the next upload binds nothing instead of an old image.
    EXPECT_EQ(nullptr, *static_cast<KGLImageObject *const *>(pT->value.GetData()));
    EXPECT_TRUE(pT->dirty);
    // The images' GL objects are let go on the context thread, where the context is current, while
    // the images are still alive.
    RunOnLive([&] {
        for (auto &image : images)
            image->ReleaseBufferInterface(0x1000000);
    });
}

// The limit is 32 slots over all samplers together, and it goes by the declared count: u_t is a
// single sampler in the program and still takes 29.
TEST(CustomShaderLive, TheThirtyThirdSlotIsRefused)
{
    LIVE_OR_SKIP();
    LiveShader live(pLive);
    ASSERT_EQ(0, live.nResult);
    KGLOpenGLCustomShader &s = *live.pShader;
    TraceCapture trace;
    RunOnLive([&] {
        s.DeclareUniform(L"u_s", K3DCustomShader::typeSampler, 3);
        // 3 + 30 = 33, one too many. The declaration is refused as a whole, so the count stays at
        // 3 and no slot is taken in part.
        s.DeclareUniform(L"u_t", K3DCustomShader::typeSampler, 30);
    });
    EXPECT_EQ(-1, s.FindUniform(L"u_t"));
    EXPECT_EQ(3u, s.GetTextureSlotCount());
    EXPECT_NE(std::string::npos, trace.Text().find("sampler uniform 'u_t' refused"));
    // 3 + 29 = 32 just fits, and it shows that the refusal did not block the name for a later
    // declaration.
    RunOnLive([&] { s.DeclareUniform(L"u_t", K3DCustomShader::typeSampler, 29); });
    EXPECT_NE(-1, s.FindUniform(L"u_t"));
    EXPECT_EQ(32u, s.GetTextureSlotCount());
}

TEST(CustomShaderLive, BinaryReloadRestoresFeaturesAndLinks)
{
    LIVE_OR_SKIP();
    if (!pLive->HasProgramBinaryFormats())
        GTEST_SKIP() << "the driver has no program binary formats";
    LiveShader live(pLive);
    ASSERT_EQ(0, live.nResult);
    // The program's own record without the feature properties.
    K3DShaderBinary binary;
    // The qualified call goes past the custom shader's own version of this method, so the record
    // holds the program and no feature properties. What the load does without them can then be
    // seen.
    ASSERT_EQ(0, live.pShader->KGLOpenGLShaderProgram::GetProgramBinary(binary));
    binary.SetIntegerProperty(L"max_bone", 4);
    LinkedCounter *pLoaded = new LinkedCounter(pLive);
    // Turned off first, so that finding them on afterwards proves that the load set them.
    pLoaded->m_features.morphing = false;
    pLoaded->m_features.instancing = false;
    EXPECT_EQ(0, pLive->LoadCustomShaderBinary(pLoaded, binary, nullptr));
    EXPECT_EQ(1, pLoaded->nLinked);
    EXPECT_TRUE(pLoaded->GetFeatureState().morphing);
    EXPECT_TRUE(pLoaded->GetFeatureState().instancing);
    // With no property for it, the light limit comes out as 8, and the shadow mapping below as 2.
    // The bone limit is 4 because that property was added by hand.
    EXPECT_EQ(8, pLoaded->GetFeatureState().maxLight);
    EXPECT_EQ(4u, pLoaded->GetFeatureState().maxBone);
    EXPECT_EQ(2u, pLoaded->GetFeatureState().shadowMapping);
    // A build without the base shader keeps no shadow map: its binary
    // says 0 and still loads; values no build writes are refused.
    binary.SetIntegerProperty(L"shadowmapping", 0);
    LinkedCounter *pNoShadow = new LinkedCounter(pLive);
    EXPECT_EQ(0, pLive->LoadCustomShaderBinary(pNoShadow, binary, nullptr));
    EXPECT_EQ(0u, pNoShadow->GetFeatureState().shadowMapping);
    // The program bytes are the same ones that have just loaded twice, so the refusal comes from
    // the property value alone. The link hook must not run for it.
    binary.SetIntegerProperty(L"shadowmapping", 3);
    LinkedCounter *pRefused = new LinkedCounter(pLive);
    EXPECT_EQ(1, pLive->LoadCustomShaderBinary(pRefused, binary, nullptr));
    EXPECT_EQ(0, pRefused->nLinked);
    // The refused object is released like the one that loaded, so callers need no separate path
    // for it. pLoaded stays, as it is still used below.
    RunOnLive([&] {
        pNoShadow->ReleaseShader();
        pRefused->ReleaseShader();
    });
    delete pNoShadow;
    delete pRefused;
    // Uniforms declare on the loaded program as on a compiled one.
    RunOnLive([&] { pLoaded->DeclareUniform(L"u_x", K3DCustomShader::typeFloat, 1); });
    EXPECT_NE(-1, pLoaded->FindUniform(L"u_x"));
    // And the device answers the binary of a custom shader only.
    K3DShaderBinary again;
    EXPECT_EQ(0, pLive->GetCustomShaderBinary(again, live.pShader));
    EXPECT_EQ(1, pLive->GetCustomShaderBinary(again, nullptr));
    RunOnLive([&] { pLoaded->ReleaseShader(); });
    delete pLoaded;
}

// The same object goes through failure, success and repeated use without being released in
// between, for source builds first and for binaries after that.
TEST(CustomShaderLive, FailedBuildsLeaveTheObjectReadyForSource)
{
    LIVE_OR_SKIP();
    Block good = MakeBlock(0, D::flagLimitBone | D::flagLimitLight);
    good.fragmentPiece.text = s_uniformPiece;
    // A fragment piece that does not compile: the log stays, no name is
    // held, and the same object then builds from a good descriptor.
    Block bad = good;
    bad.fragmentPiece.text = "void main() { this does not compile }\n";
    LinkedCounter *pShader = new LinkedCounter(pLive);
    EXPECT_NE(0, pLive->CompileCustomShader(pShader, bad, nullptr));
    EXPECT_NE(0u, pShader->GetCompileLog().GetLength());
    // A name left over from the failed build would make the object look linked, and the next build
    // would be refused.
    EXPECT_EQ(0u, pShader->GetProgramName());
    EXPECT_EQ(0, pShader->nLinked);
    ASSERT_EQ(0, pLive->CompileCustomShader(pShader, good, nullptr)) << Narrow(pShader->GetCompileLog());
    // One call in all: the failed build did not reach the hook.
    EXPECT_EQ(1, pShader->nLinked);
    // A second build on a linked object is refused and keeps the program.
    const uint32_t nProgram = pShader->GetProgramName();
    // To build again, the object has to be released first. Until then the program it holds keeps
    // its name.
    EXPECT_NE(0, pLive->CompileCustomShader(pShader, good, nullptr));
    EXPECT_EQ(nProgram, pShader->GetProgramName());

    if (pLive->HasProgramBinaryFormats())
    {
        // Bytes the driver does not take: 1, nothing held, and a compile
        // from source follows on the same object.
        K3DShaderBinary binary;
        ASSERT_EQ(0, pLive->GetCustomShaderBinary(binary, pShader));
        uint32_t nRecord = 0, nBytes = 0;
        const uint8_t *pRecord = binary.GetFormatRecord(&nRecord);
        // Copied out because the pointer leads into binary, whose contents are replaced by
        // SetProgramBinary below.
        std::vector<uint8_t> record(pRecord, pRecord + nRecord);
        std::vector<uint8_t> garbled(binary.GetBinaryData(&nBytes), binary.GetBinaryData(&nBytes) + nBytes);
        // The mask grows with the index, starting at 0x5A, so a repeated pattern is not kept.
        // Where its low byte is 0, first at i = 166, the byte stays as it was; the others change.
        for (size_t i = 0; i < garbled.size(); ++i)
            garbled[i] = (uint8_t)(garbled[i] ^ (0x5A + i));
        // The format record goes back unaltered, so the refusal has to come from the program
        // bytes.
        ASSERT_EQ(0, binary.SetProgramBinary(record.data(), nRecord, garbled.data(), (uint32_t)garbled.size()));
        LinkedCounter *pLoaded = new LinkedCounter(pLive);
        EXPECT_EQ(1, pLive->LoadCustomShaderBinary(pLoaded, binary, nullptr));
        EXPECT_EQ(0u, pLoaded->GetProgramName());
        EXPECT_EQ(0, pLoaded->nLinked);
        // No release is needed after a refused binary: source can follow directly on the same
        // object.
        EXPECT_EQ(0, pLive->CompileCustomShader(pLoaded, good, nullptr)) << Narrow(pLoaded->GetCompileLog());
        // A binary offered to a linked object is refused and keeps it.
        const uint32_t nLoaded = pLoaded->GetProgramName();
        // What counts here is that the held program survives: the offer fails with 1 and the name
        // stays the same.
        EXPECT_EQ(1, pLive->LoadCustomShaderBinary(pLoaded, binary, nullptr));
        EXPECT_EQ(nLoaded, pLoaded->GetProgramName());
        RunOnLive([&] { pLoaded->ReleaseShader(); });
        delete pLoaded;
    }
    RunOnLive([&] { pShader->ReleaseShader(); });
    delete pShader;
}

// The described context shows that the ES preamble is assembled; here a real driver has to accept
// it along with the library pieces. No user piece is involved.
TEST(CustomShaderLive, LevelOneHundredCompiles)
{
    LIVE_OR_SKIP();
    KGLOpenGLCustomShader *pShader = new KGLOpenGLCustomShader(pLive);
    // With multi-shaped drawing off and no other request the level is 0, which is written as
    // #version 100.
    EXPECT_EQ(0, pLive->CompileCustomShader(pShader, MakeBlock(0, D::flagNoMultiShapedDraw), nullptr))
        << Narrow(pShader->GetCompileLog());
    EXPECT_EQ(0u, Narrow(pShader->GetMainPreamble()).find("#version 100\r\n"));
    RunOnLive([&] { pShader->ReleaseShader(); });
    delete pShader;
}
