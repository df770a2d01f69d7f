// The default shader: preambles and fall-backs against a described driver,
// the default features, the cached feature properties, the packed GLSL
// source library, and the three variants built on the live driver with
// their locations and binaries.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;

namespace {

// A driver described field by field, without a thread or GL.
class DescribedContext : public KGLOpenGLContext
{
public:
    // The starting point is OpenGL 2.1 with 16 attributes and 16 texture units, for which the
    // builds below expect no version line. Each test then raises or lowers single fields.
    DescribedContext()
    {
        m_nVertexAttributes = 16;
        m_nTextureImageUnits = 16;
        m_nMajorVersion = 2;
        m_nMinorVersion = 1;
    }
    // Together with the wait below, which returns at once, this keeps the shader from waiting on a
    // context thread that doesn't exist.
    bool IsImmediateCommit() override { return true; }
    int WaitUntilAsyncAllProcedures(int64_t) override { return 0; }
    using KGLOpenGLContext::m_bCubeMap;
    using KGLOpenGLContext::m_bGeometryShader;
    using KGLOpenGLContext::m_bMultiRenderTarget;
    using KGLOpenGLContext::m_bMultiVariantDraw;
    using KGLOpenGLContext::m_nDrawBuffers;
    using KGLOpenGLContext::m_nMajorVersion;
    using KGLOpenGLContext::m_nTextureImageUnits;
    using KGLOpenGLContext::m_nVertexAttributes;
};

// Records what each program build is handed and answers from a script
// (0 once the script is used up); no GL call is made.
class RecordingShader : public KGLOpenGLDefaultShader
{
public:
    explicit RecordingShader(KGLOpenGLContext *p) : KGLOpenGLDefaultShader(p) {}
    // Entry i answers build attempt i. With {1, 0} the first attempt is refused and the second
    // accepted.
    std::vector<int> results;
    std::vector<std::string> vertexPreambles;
    std::vector<std::string> fragmentPreambles;
    std::vector<std::vector<const void *>> vertexPieces, geometryPieces, fragmentPieces;
    // Expects each vertex and fragment list to begin with a text piece, the preamble. That text is
    // copied, while the pieces after it are recorded by their packed pointers.
    int CreateProgram(const SourcePiece *pVertex, uint32_t nVertex, const SourcePiece *pGeometry, uint32_t nGeometry,
                      const SourcePiece *pFragment, uint32_t nFragment, K3DShaderProgressInterface *) override
    {
        vertexPreambles.push_back(pVertex[0].text);
        fragmentPreambles.push_back(pFragment[0].text);
        auto packed = [](const SourcePiece *p, uint32_t n) {
            std::vector<const void *> v;
            // Starts at 1 to skip the preamble. With a count of 0, as for a missing geometry
            // stage, the loop doesn't run and p may be null.
            for (uint32_t i = 1; i < n; ++i)
                v.push_back(p[i].packed);
            return v;
        };
        vertexPieces.push_back(packed(pVertex, nVertex));
        geometryPieces.push_back(packed(pGeometry, nGeometry));
        fragmentPieces.push_back(packed(pFragment, nFragment));
        // This attempt's preamble is already in the list, so its index is the size less one.
        const size_t n = vertexPreambles.size() - 1;
        return n < results.size() ? results[n] : 0;
    }
};

// The order is part of what the tests check, since they compare whole strings. The bone line must
// stay first: the multi-variant test leaves it out by starting at index 1.
const char *const s_baseDefines[] = {"#define _DISABLE_BONE_OVER_12 1",      "#define _DISABLE_SHADOWMAPPING_2 1",
                                     "#define _DISABLE_NORMAL_TEXTURE 1",    "#define _DISABLE_HEIGHT_TEXTURE 1",
                                     "#define _DISABLE_SPECULAR_TEXTURE 1",  "#define _DISABLE_LIGHTMAP_AO_TEXTURE 1",
                                     "#define _DISABLE_UV_AXIS_ATTRIBUTE 1", "#define _DISABLE_ENVIRONMENT_MAPPING 1"};

// Ends every line with CR LF, the line end the shader's define list uses, so that whole lists can
// be compared as one string.
std::string Lines(std::initializer_list<const char *> lines)
{
    std::string s;
    for (const char *p : lines)
        s += std::string(p) + "\r\n";
    return s;
}

std::string BaseDefines()
{
    std::string s;
    for (const char *p : s_baseDefines)
        s += std::string(p) + "\r\n";
    return s;
}

} // namespace

// Builds once without and once with instanced drawing. Instancing should add two lines after the
// base list and turn morphing off, with everything else the same.
TEST(DefaultShaderPreamble, DefaultSwitchesGiveTheBaseDefinesInOrder)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    for (bool bInstanced : {false, true})
    {
        // Set after the capability guard, which turns instancing off and later restores the value
        // from before the test.
        g_glInstancedDraw = bInstanced;
        DescribedContext context;
        RecordingShader shader(&context);
        ASSERT_EQ(0, shader.BuildProgram(KGLOpenGLDefaultShader::variantGouraud, nullptr));
        const std::string expected =
            BaseDefines() + (bInstanced ? Lines({"#define _DISABLE_MORPHING 1", "#define _ENABLE_INSTANCING 1"}) : "");
        EXPECT_EQ(expected, Narrow(shader.GetDefineList())) << bInstanced;
        // OpenGL 2.1 gets no version line, so the preambles compared below consist of the defines
        // alone.
        EXPECT_EQ(0u, shader.GetVersionLine().GetLength());
        EXPECT_EQ(expected, std::string(shader.GetVertexPreamble().GetBuffer()));
        EXPECT_EQ(expected, std::string(shader.GetFragmentPreamble().GetBuffer()));
        EXPECT_EQ(12u, shader.GetFeatureState().maxBone);
        EXPECT_EQ(1u, shader.GetFeatureState().shadowMapping);
        EXPECT_EQ(!bInstanced, shader.GetFeatureState().morphing);
        EXPECT_EQ(bInstanced, shader.GetFeatureState().instancing);
        // The light limit is 2 in this scope, yet the feature state reports 8: maxLight does not
        // follow m_limit_light.
        EXPECT_EQ(8, shader.GetFeatureState().maxLight);
        // One recorded preamble means one attempt, as an empty script accepts the first build.
        ASSERT_EQ(1u, shader.vertexPreambles.size());
    }
}

// Each row changes a few properties of the driver or the switches and lists the exact defines,
// version line and feature state expected from them.
TEST(DefaultShaderPreamble, LimitsAttributesTargetsAndGeometryStage)
{
    const char *const
        OVER12 = "#define _DISABLE_BONE_OVER_12 1",
        *const SHADOW = "#define _DISABLE_SHADOWMAPPING_2 1", *const NORMAL = "#define _DISABLE_NORMAL_TEXTURE 1",
        *const HEIGHT = "#define _DISABLE_HEIGHT_TEXTURE 1", *const SPECULAR = "#define _DISABLE_SPECULAR_TEXTURE 1",
        *const AO = "#define _DISABLE_LIGHTMAP_AO_TEXTURE 1", *const UVAXIS = "#define _DISABLE_UV_AXIS_ATTRIBUTE 1",
        *const ENV = "#define _DISABLE_ENVIRONMENT_MAPPING 1", *const V130 = "#define _GLSL_VERSION_130_LATER_ 1",
        *const MORPH = "#define _DISABLE_MORPHING 1";
    struct Row
    {
        const char *name;
        int limitBone;
        int attributes;
        bool instanced;
        int drawBuffers; // with multiple render targets on OpenGL 3
        bool geometry;   // geometry shaders and normal mapping on
        int variant;
        const char *version;
        std::vector<const char *> lines;
        uint32_t maxBone;
        bool morphing, instancing;
        const char *fragmentOutput;
    };
    // Order counts within a row too. With 7 attributes the 12-bone line stays and an 8-bone line
    // follows at the end. With 8 attributes instancing stays off although the flag is on. Eight
    // draw buffers give an array of 6 outputs, and the geometry row has no NORMAL line because it
    // switches normal mapping on.
    const Row rows[] = {
        {"bone limit 0",
         0,
         16,
         false,
         0,
         false,
         1,
         "",
         {"#define _DISABLE_BONE_OVER_0 1", SHADOW, NORMAL, HEIGHT, SPECULAR, AO, UVAXIS, ENV},
         0,
         true,
         false,
         ""},
        {"bone limit 16",
         16,
         16,
         false,
         0,
         false,
         1,
         "",
         {SHADOW, NORMAL, HEIGHT, SPECULAR, AO, UVAXIS, ENV},
         16,
         true,
         false,
         ""},
        {"V 8 instanced",
         12,
         8,
         true,
         0,
         false,
         1,
         "",
         {OVER12, SHADOW, NORMAL, HEIGHT, SPECULAR, AO, UVAXIS, ENV, MORPH},
         12,
         false,
         false,
         ""},
        {"V 7",
         12,
         7,
         false,
         0,
         false,
         1,
         "",
         {OVER12, SHADOW, NORMAL, HEIGHT, SPECULAR, AO, UVAXIS, ENV, MORPH, "#define _DISABLE_BONE_OVER_8 1"},
         8,
         false,
         false,
         ""},
        {"8 draw buffers",
         12,
         16,
         false,
         8,
         false,
         1,
         "#version 130\r\n",
         {OVER12, SHADOW, NORMAL, HEIGHT, SPECULAR, AO, UVAXIS, ENV, V130, "#define _MULTIPLE_RENDER_TARGET 6"},
         12,
         true,
         false,
         "out  vec4 fr_FragData[6] ;\r\n"},
        {"geometry stage",
         12,
         16,
         false,
         0,
         true,
         2,
         "#version 150 core\r\n",
         {OVER12, SHADOW, HEIGHT, SPECULAR, AO, V130, UVAXIS, "#define _LINK_GEOMETRY_SHADER 1", ENV},
         12,
         true,
         false,
         ""},
    };
    for (const Row &row : rows)
    {
        // Made anew for each row, so that a bone limit or a switch set by one row is undone before
        // the next. The row's own settings must come after the guards.
        SwitchGuard switches;
        CapabilityGuard caps(true);
        g_glInstancedDraw = row.instanced;
        KGLOpenGLContext::m_limit_bone = row.limitBone;
        DescribedContext context;
        context.m_nVertexAttributes = row.attributes;
        // Zero leaves the driver at version 2.1 without multiple targets. Otherwise all three
        // fields are set together, and version 3 goes with the expected "#version 130".
        if (row.drawBuffers != 0)
        {
            context.m_bMultiRenderTarget = true;
            context.m_nMajorVersion = 3;
            context.m_nDrawBuffers = row.drawBuffers;
        }
        if (row.geometry)
        {
            context.m_bGeometryShader = true;
            KGLOpenGLContext::m_disable_normal_mapping = false;
        }
        RecordingShader shader(&context);
        ASSERT_EQ(0, shader.BuildProgram(row.variant, nullptr)) << row.name;
        std::string expected;
        for (const char *p : row.lines)
            expected += std::string(p) + "\r\n";
        EXPECT_EQ(expected, Narrow(shader.GetDefineList())) << row.name;
        EXPECT_EQ(std::string(row.version), Narrow(shader.GetVersionLine())) << row.name;
        EXPECT_EQ(std::string(row.fragmentOutput), Narrow(shader.GetFragmentOutput())) << row.name;
        // The vertex preamble is version plus defines. The fragment preamble checked next also
        // ends in the output declaration, which is empty except in the draw buffer row.
        EXPECT_EQ(std::string(row.version) + expected, std::string(shader.GetVertexPreamble().GetBuffer())) << row.name;
        EXPECT_EQ(std::string(row.version) + expected + row.fragmentOutput,
                  std::string(shader.GetFragmentPreamble().GetBuffer()))
            << row.name;
        EXPECT_EQ(row.maxBone, shader.GetFeatureState().maxBone) << row.name;
        EXPECT_EQ(row.morphing, shader.GetFeatureState().morphing) << row.name;
        EXPECT_EQ(row.instancing, shader.GetFeatureState().instancing) << row.name;
        // Only a geometry stage's list holds a piece after its preamble.
        EXPECT_EQ(row.geometry ? 1u : 0u, shader.geometryPieces[0].size()) << row.name;
    }
}

// Compares packed pointers, not decoded text, so it checks which library pieces each variant takes
// and in what order, without decoding them.
TEST(DefaultShaderPreamble, StageListsOfTheThreeVariants)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    auto P = [](GLSLPiece id) { return GetGLSLSourcePiece(id).packed; };
    // The first index is the variant, the second the stage: 0 for vertex, 1 for fragment.
    // Preambles are absent because the recorder skips them.
    const std::vector<const void *> lists[3][2] = {
        {{P(glslPieceB), P(glslPieceC), P(glslPieceD), P(glslPieceE2)},
         {P(glslPieceF), P(glslPieceC), P(glslPieceG), P(glslPieceK2)}},
        {{P(glslPieceB), P(glslPieceC), P(glslPieceH), P(glslPieceJ), P(glslPieceD), P(glslPieceE2)},
         {P(glslPieceF), P(glslPieceC), P(glslPieceG), P(glslPieceH), P(glslPieceI), P(glslPieceK2)}},
        {{P(glslPieceA), P(glslPieceB), P(glslPieceC), P(glslPieceD), P(glslPieceE)},
         {P(glslPieceA), P(glslPieceF), P(glslPieceC), P(glslPieceG), P(glslPieceH), P(glslPieceI), P(glslPieceJ),
          P(glslPieceK)}}};
    for (int variant = 0; variant < 3; ++variant)
    {
        DescribedContext context;
        RecordingShader shader(&context);
        ASSERT_EQ(0, shader.BuildProgram(variant, nullptr));
        EXPECT_EQ(lists[variant][0], shader.vertexPieces[0]) << variant;
        EXPECT_EQ(lists[variant][1], shader.fragmentPieces[0]) << variant;
        // Only variant 0 may carry the _DISABLE_SHADING line, so the search must succeed for it
        // and fail for 1 and 2.
        const bool bNone = variant == 0;
        EXPECT_EQ(bNone, Narrow(shader.GetDefineList()).find("#define _DISABLE_SHADING 1\r\n") != std::string::npos);
    }
    // Variant numbers are read as bits: 3 is Phong.
    DescribedContext context;
    RecordingShader shader(&context);
    // 3 has both low bits set, and its fragment list equals that of variant 2, so the higher bit
    // decides over the lower one.
    ASSERT_EQ(0, shader.BuildProgram(3, nullptr));
    EXPECT_EQ(lists[2][1], shader.fragmentPieces[0]);
}

// Covers the fall-back after a refused program: a shorter bone limit and no morphing, tried again
// up to a fixed number of attempts.
TEST(DefaultShaderPreamble, RefusedProgramIsRetriedWithFewerBonesAndNoMorphing)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    g_glInstancedDraw = false;
    DescribedContext context;
    RecordingShader shader(&context);
    // The first attempt is refused with 1 and the second accepted, so two preambles are expected
    // and the build as a whole returns 0.
    shader.results = {1, 0};
    ASSERT_EQ(0, shader.BuildProgram(KGLOpenGLDefaultShader::variantPhong, nullptr));
    ASSERT_EQ(2u, shader.vertexPreambles.size());
    const std::string first = BaseDefines();
    EXPECT_EQ(first, shader.vertexPreambles[0]);
    // The retry keeps the first list and appends its lines after it. Both stages must get the new
    // preamble, and the feature state must match the reduced program, not the first request.
    const std::string retry = first + Lines({"#define _DISABLE_BONE_OVER_8 1", "#define _DISABLE_MORPHING 1"});
    EXPECT_EQ(retry, Narrow(shader.GetDefineList()));
    EXPECT_EQ(retry, shader.vertexPreambles[1]);
    EXPECT_EQ(retry, shader.fragmentPreambles[1]);
    EXPECT_EQ(8u, shader.GetFeatureState().maxBone);
    EXPECT_FALSE(shader.GetFeatureState().morphing);

    // Every retry refused: the last result, after 4 attempts (the last with
    // no bones).
    RecordingShader failing(&context);
    // Four different slots make the returned value traceable: 7 can come only from the fourth
    // attempt.
    failing.results = {1, 1, 1, 7};
    EXPECT_EQ(7, failing.BuildProgram(KGLOpenGLDefaultShader::variantPhong, nullptr));
    ASSERT_EQ(4u, failing.vertexPreambles.size());
    // The last list holds the 0-bone line but not the 8-bone line of the earlier retry, so each
    // retry starts again from the first list instead of adding to the previous one.
    EXPECT_EQ(first + Lines({"#define _DISABLE_BONE_OVER_0 1", "#define _DISABLE_MORPHING 1"}),
              failing.vertexPreambles[3]);
}

// Takes away one of the three capabilities at a time, so each must be enough on its own to stop
// the build. The build then returns -1 with no program attempted and no define list made.
TEST(DefaultShaderPreamble, WithoutCapabilitiesNothingIsDone)
{
    for (int missing = 0; missing < 3; ++missing)
    {
        SwitchGuard switches;
        CapabilityGuard caps(true);
        (missing == 0 ? g_glMultitexture : missing == 1 ? g_glBufferObject : g_glShader) = false;
        DescribedContext context;
        RecordingShader shader(&context);
        EXPECT_EQ(-1, shader.BuildProgram(KGLOpenGLDefaultShader::variantPhong, nullptr));
        EXPECT_TRUE(shader.vertexPreambles.empty());
        EXPECT_EQ(0u, shader.GetDefineList().GetLength());
    }
}

// Here instancing is expected although g_glInstancedDraw is off, and the version line is 140
// although the driver says 2.1: the multi-variant flag alone brings both.
TEST(DefaultShaderPreamble, MultiVariantDrawTakesVertexTexturesAndVersion140)
{
    SwitchGuard switches;
    CapabilityGuard caps(true);
    DescribedContext context;
    context.m_bMultiVariantDraw = true;
    RecordingShader shader(&context);
    ASSERT_EQ(0, shader.BuildProgram(KGLOpenGLDefaultShader::variantGouraud, nullptr));
    std::string expected;
    // Starts at 1 to leave out the 12-bone line, which this build doesn't have. The bound 8 is the
    // length of s_baseDefines.
    for (size_t i = 1; i < 8; ++i)
        expected += std::string(s_baseDefines[i]) + "\r\n";
    expected += Lines({"#define _ENABLE_INSTANCING 1", "#define _ENABLE_VT_INSTANCING 1",
                       "#define _GLSL_VERSION_130_LATER_ 1", "#define _ENABLE_EXTEND_ATTR_ 1"});
    EXPECT_EQ(expected, Narrow(shader.GetDefineList()));
    EXPECT_EQ("#version 140\r\n", Narrow(shader.GetVersionLine()));
    EXPECT_EQ(4u, shader.GetFeatureState().maxBone);
    EXPECT_TRUE(shader.GetFeatureState().instancing);
    EXPECT_FALSE(shader.GetFeatureState().morphing);

    // Below 10 attributes the vertex textures are given up.
    DescribedContext small;
    small.m_bMultiVariantDraw = true;
    // One less than the 10 attributes this mode needs, to test the edge. The build still succeeds,
    // but without bones, morphing or the multi-variant feature.
    small.m_nVertexAttributes = 9;
    RecordingShader narrow(&small);
    ASSERT_EQ(0, narrow.BuildProgram(KGLOpenGLDefaultShader::variantGouraud, nullptr));
    // Searches for the two lines as one string, so they must stand next to each other and in this
    // order.
    EXPECT_NE(
        std::string::npos,
        Narrow(narrow.GetDefineList()).find(Lines({"#define _DISABLE_BONE_OVER_0 1", "#define _DISABLE_MORPHING 1"})));
    EXPECT_FALSE(narrow.GetFeatureState().multiVariantDraw);
    EXPECT_EQ(0u, narrow.GetFeatureState().maxBone);
}

// Calls MakeDefaultFeatures three times on the same block with different switches. Since the
// expected flags lose bits between calls, the function has to write the flags afresh instead of
// adding to them.
TEST(DefaultShaderPreamble, DefaultFeaturesFollowTheSwitches)
{
    SwitchGuard switches;
    K3DRenderDevice::DescriptionBlock block = {};
    KGLOpenGLDefaultShader::MakeDefaultFeatures(block);
    EXPECT_EQ(0xF01u, block.flags);
    EXPECT_EQ(12u, block.limitBone);
    EXPECT_EQ(2u, block.limitLight);
    EXPECT_EQ(1u, block.limitShadowmap);

    KGLOpenGLContext::m_disable_env_mapping = false;
    KGLOpenGLContext::m_disable_env_sphere_mapping = false;
    KGLOpenGLContext::m_disable_normal_mapping = false;
    KGLOpenGLContext::m_limit_light = 8;
    KGLOpenGLContext::m_limit_bone = 16;
    KGLOpenGLDefaultShader::MakeDefaultFeatures(block);
    // Amounts to 0x9B03. Against the first value 0xF01, bit 0x400 is gone and 0x1000, 0x8000 and
    // 0x2 are new.
    EXPECT_EQ(0xB01u | 0x1000u | 0x8000u | 0x2u, block.flags);
    EXPECT_EQ(16u, block.limitBone);
    EXPECT_EQ(8u, block.limitLight);

    // Environment sub-switches count only with environment mapping on.
    KGLOpenGLContext::m_disable_env_mapping = true;
    KGLOpenGLContext::m_disable_env_cube_mapping = false;
    KGLOpenGLContext::m_disable_height_mapping = false;
    KGLOpenGLContext::m_disable_specular_mapping = false;
    KGLOpenGLContext::m_disable_global_ao_lightmap = false;
    KGLOpenGLContext::m_limit_light = -1;
    KGLOpenGLDefaultShader::MakeDefaultFeatures(block);
    EXPECT_EQ(0xB01u | 0x2u | 0x8u | 0x10u | 0x20u, block.flags);
}

TEST(DefaultShaderBinary, FeaturePropertiesOutOfRangeAreRefusedBeforeAnyGLCall)
{
    struct Row
    {
        const wchar_t *key;
        const wchar_t *value;
        bool accepted;
    };
    // Bone counts are a fixed choice, not a range: 0, 12 and 16 pass while 7 and 32 fail. The
    // empty value and "12x" check that a text which isn't wholly a number is refused.
    const Row rows[] = {
        {L"max_light", L"8", true},      {L"max_light", L"9", false},     {L"max_light", L"1000000", false},
        {L"max_bone", L"0", true},       {L"max_bone", L"12", true},      {L"max_bone", L"16", true},
        {L"max_bone", L"7", false},      {L"max_bone", L"32", false},     {L"max_bone", L"-4", false},
        {L"max_bone", L"", false},       {L"max_bone", L"12x", false},    {L"shadowmapping", L"1", true},
        {L"shadowmapping", L"3", false}, {L"shadowmapping", L"0", false}, {L"morphing", L"1", true},
        {L"morphing", L"2", false},      {L"instancing", L"0", true},     {L"instancing", L"-1", false},
    };
    // With GLSL off, a binary that passes the property check is stopped at the program base with
    // -1. That differs from the 1 of a refusal, so both outcomes can be told apart without a
    // driver.
    CapabilityGuard caps(false);
    DescribedContext context;
    for (const Row &row : rows)
    {
        K3DShaderBinary binary;
        const uint8_t record[16] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        const uint8_t data[4] = {1, 2, 3, 4};
        binary.SetProgramBinary(record, 16, data, 4);
        // One property per binary, so the result depends on this row alone.
        binary.SetProperty(row.key, row.value);
        KGLOpenGLDefaultShader shader(&context);
        // An accepted binary reaches the program base, which has no GLSL
        // here (-1); a refused one stops with 1.
        EXPECT_EQ(row.accepted ? -1 : 1, shader.LoadProgramBinary(binary, nullptr))
            << Narrow(row.key) << "=" << Narrow(row.value);
        EXPECT_EQ(0u, shader.GetProgramName());
        // Stays 16 even for the accepted rows with max_bone 0 or 12, so a load that fails later
        // must not leave its properties in the shader.
        EXPECT_EQ(16u, shader.GetFeatureState().maxBone);
    }
}

// Guards the packed library against drifting from its source files: each piece is decoded and
// compared with the file of the same index. g_glslPieceFiles must therefore keep the order of the
// GLSLPiece values.
TEST(GLSLLibrary, PackedPiecesDecodeToTheirTextsByteForByte)
{
    for (uint32_t i = 0; i < GLSLPieceCount; ++i)
    {
        const KGLOpenGLShaderProgram::SourcePiece &piece = GetGLSLSourcePiece((GLSLPiece)i);
        EXPECT_EQ(nullptr, piece.text);
        ASSERT_NE(nullptr, piece.packed);
        // Declared inside the loop because ReadSourceFile and DecodePackedBytes both append to the
        // string they are given.
        std::string text;
        ASSERT_TRUE(ReadSourceFile(std::string(GLSL_SOURCE_DIR) + "/" + g_glslPieceFiles[i], text))
            << g_glslPieceFiles[i];
        std::string decoded;
        ASSERT_EQ(0, DecodePackedBytes(piece, decoded)) << g_glslPieceFiles[i];
        // Line ends count as well, so a source file saved with different ones fails here until the
        // pieces are packed again.
        EXPECT_EQ(text, decoded) << g_glslPieceFiles[i] << ": run tools/pack_glsl.sh";
    }
    // The count itself is one past the last piece. Asking for it must give a piece without packed
    // data instead of reading beyond the table.
    EXPECT_EQ(nullptr, GetGLSLSourcePiece(GLSLPieceCount).packed);
}
