// The default shader's three variants built on the driver as it is: a
// pairwise-covering set of switches and limits, the Phong build with its
// geometry stage and six targets, the locations each build declares, the
// binary round trip and the cache on a second context.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/kovaragl_opengl/gl_test_context.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace GLShaderTest;

namespace {

// The macro declares failure and pLive in the scope it stands in, so it goes at the top of a void
// test body, once. It ends in an open stream: the caller's semicolon closes the GTEST_SKIP
// statement, which returns from the test when there is no context.
#define LIVE_OR_SKIP()                                                                                                 \
    std::string failure;                                                                                               \
    KGLWin32OpenGLContext *pLive = LiveContext(&failure);                                                              \
    if (pLive == nullptr)                                                                                              \
    GTEST_SKIP() << "no OpenGL context: " << failure

// One row of switch settings: the nine texture switches (true = on) and
// the three limits.
struct SwitchRow
{
    // The index follows s_textureSwitches. The value says "on", while the members behind it say
    // "disabled", so BuildUnder inverts it.
    bool on[9];
    // Upper limits for the build, not promises: the program may report fewer bones than limitBone,
    // and 0 bones is a value the rows use.
    int limitBone, limitShadowmap, limitLight;
};

// The order fixes what each index of SwitchRow::on means. The tests read on[0] as normal mapping,
// on[1] as height mapping and on[4] as environment mapping, so moving an entry changes what they
// check.
bool *const s_textureSwitches[9] = {
    &KGLOpenGLContext::m_disable_normal_mapping,     &KGLOpenGLContext::m_disable_height_mapping,
    &KGLOpenGLContext::m_disable_specular_mapping,   &KGLOpenGLContext::m_disable_global_ao_lightmap,
    &KGLOpenGLContext::m_disable_env_mapping,        &KGLOpenGLContext::m_disable_env_cube_mapping,
    &KGLOpenGLContext::m_disable_env_sphere_mapping, &KGLOpenGLContext::m_disable_env_viewport_mapping,
    &KGLOpenGLContext::m_disable_env_refraction};

// Six rows in which every pair of the nine switches takes all four value
// pairs: switch c is on in row r when r lies in the c-th three-element
// subset of rows 1 to 5 (two such subsets always meet, and neither holds
// the other).
std::vector<SwitchRow> PairwiseRows()
{
    // The rows start zeroed. Row 0 lies in no subset, since a, b and d start at 1, so it has the
    // nine switches off.
    std::vector<SwitchRow> rows(6);
    int c = 0;
    // The subsets come out as 123, 124, 125, 134, 135, 145, 234, 235, 245. The c < 9 tests end the
    // three outer loops before the tenth, 345. Switch 0 is therefore on in rows 1, 2 and 3, and
    // switch 4 in rows 1, 3 and 5.
    for (int a = 1; a <= 5 && c < 9; ++a)
        for (int b = a + 1; b <= 5 && c < 9; ++b)
            for (int d = b + 1; d <= 5 && c < 9; ++d, ++c)
                for (int r = 0; r < 6; ++r)
                    rows[r].on[c] = r == a || r == b || r == d;
    const int bones[6] = {0, 4, 8, 12, 16, 12};
    for (int r = 0; r < 6; ++r)
    {
        rows[r].limitBone = bones[r];
        // Even rows allow one shadow map and odd rows two, while the light limit changes between
        // rows 2 and 3, so the two limits meet in their four combinations.
        rows[r].limitShadowmap = 1 + r % 2;
        rows[r].limitLight = r < 3 ? 2 : 8;
    }
    return rows;
}

std::string RowKey(int variant, const SwitchRow &row)
{
    // The key is made of the variant, the nine switches as digits, and the bone and shadow map
    // limits. Row 1 for Phong gives "row2:111111000:4,2".
    std::string key = "row" + std::to_string(variant) + ":";
    for (bool b : row.on)
        key += b ? '1' : '0';
    key += ":" + std::to_string(row.limitBone) + "," + std::to_string(row.limitShadowmap);
    return key;
}

// The variant built by BuildProgram under the row's switches.
KGLOpenGLDefaultShader *BuildUnder(int variant, const SwitchRow &row)
{
    // The lambda takes variant and row by value. The switches and limits are static members shared
    // by the contexts, so the guard is constructed ahead of the first write to them.
    return SharedProgram(RowKey(variant, row), [variant, row](int &nResult) {
        SwitchGuard guard;
        for (int i = 0; i < 9; ++i)
            *s_textureSwitches[i] = !row.on[i];
        KGLOpenGLContext::m_limit_bone = row.limitBone;
        KGLOpenGLContext::m_limit_shadowmap = row.limitShadowmap;
        KGLOpenGLContext::m_limit_light = row.limitLight;
        KGLOpenGLDefaultShader *pShader = new KGLOpenGLDefaultShader(LiveContext());
        // The build result goes back through nResult and the shader is returned either way; the
        // tests see a null pointer from SharedProgram as the failure.
        nResult = pShader->BuildProgram(variant, nullptr);
        return pShader;
    });
}

// The active uniform and attribute names of the program that are names of
// the tables, and the table names the look-up found.
void ActiveAndFound(KGLOpenGLDefaultShader &shader, std::set<std::string> &active, std::set<std::string> &found)
{
    const GLuint program = shader.GetProgramName();
    GLint count = 0;
    GL::glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    for (GLint i = 0; i < count; ++i)
    {
        char name[128] = {};
        GLint size = 0;
        GLenum type = 0;
        // The call writes at most sizeof(name) bytes with the terminator, so a longer name would
        // arrive cut and miss the table.
        GL::glGetActiveUniform(program, (GLuint)i, sizeof(name), nullptr, &size, &type, name);
        std::string text(name);
        // OpenGL reports an array under its first element, while the table has the plain name:
        // "u_typeLighting[0]" becomes "u_typeLighting". The length test comes first because size()
        // - 3 would wrap around for a shorter text and compare would throw.
        if (text.size() > 3 && text.compare(text.size() - 3, 3, "[0]") == 0)
            text.resize(text.size() - 3);
        // Names outside the table, such as built-in ones, are dropped, because the look-up could
        // not report them and the two sets would differ.
        if (KGLOpenGLDefaultShader::FindUniformSlot(text.c_str()) >= 0)
            active.insert(text);
    }
    GL::glGetProgramiv(program, GL_ACTIVE_ATTRIBUTES, &count);
    for (GLint i = 0; i < count; ++i)
    {
        char name[128] = {};
        GLint size = 0;
        GLenum type = 0;
        GL::glGetActiveAttrib(program, (GLuint)i, sizeof(name), nullptr, &size, &type, name);
        if (KGLOpenGLDefaultShader::FindAttributeSlot(name) >= 0)
            active.insert(name);
    }
    // A location of -1 means the program has no such uniform, so a slot counts as found from 0
    // upwards.
    for (uint32_t i = 0; i < KGLOpenGLShaderProgram::UniformTableSize; ++i)
        if (shader.GetUniformLocation(i) >= 0)
            found.insert(KGLOpenGLDefaultShader::GetUniformName(i));
    for (uint32_t i = 0; i < KGLOpenGLShaderProgram::AttributeTableSize; ++i)
        if (shader.GetAttributeLocation(i) >= 0)
            found.insert(KGLOpenGLDefaultShader::GetAttributeName(i));
}

// The name must be in the uniform table: a missing one gives a negative slot, which the cast turns
// into a huge index. A result of -1 then means that the table knows the name but the program does
// not use it.
int UniformAt(KGLOpenGLDefaultShader &shader, const char *name)
{
    return shader.GetUniformLocation((uint32_t)KGLOpenGLDefaultShader::FindUniformSlot(name));
}

// The same rule for the attribute table.
int AttributeAt(KGLOpenGLDefaultShader &shader, const char *name)
{
    return shader.GetAttributeLocation((uint32_t)KGLOpenGLDefaultShader::FindAttributeSlot(name));
}

} // namespace

// Six rows times three variants make eighteen programs. The messages carry the row key, so a
// failure names the switches and limits it came from.
TEST(DefaultShaderLive, VariantsBuildOverPairwiseSwitchesAndLimits)
{
    LIVE_OR_SKIP();
    const std::vector<SwitchRow> rows = PairwiseRows();
    for (size_t r = 0; r < rows.size(); ++r)
        for (int variant = 0; variant < 3; ++variant)
        {
            KGLOpenGLDefaultShader *pShader = BuildUnder(variant, rows[r]);
            ASSERT_NE(nullptr, pShader) << RowKey(variant, rows[r]);
            // The look-up finds exactly the table names the program uses.
            std::set<std::string> active, found;
            // The queries need the context, so they run through RunOnLive, and the sets are
            // compared after it returns.
            RunOnLive([&] { ActiveAndFound(*pShader, active, found); });
            EXPECT_EQ(active, found) << RowKey(variant, rows[r]);
            // The limit is an upper bound because a program may be built with fewer bones. In row
            // 0 the limit of 0 leaves 0 as the sole passing value.
            EXPECT_LE(pShader->GetFeatureState().maxBone, (uint32_t)rows[r].limitBone) << RowKey(variant, rows[r]);
            EXPECT_EQ(rows[r].limitShadowmap <= 1 ? 1u : 2u, pShader->GetFeatureState().shadowMapping);
            const bool bPhong = variant == 2;
            // Only Phong has toon steps, reflection, texture axes, normal
            // and height maps.
            if (!bPhong)
            {
                for (const char *name : {"u_bMaterialToon", "u_fMaterialReflection", "u_fpNormalTexture",
                                         "u_fpBumpHeight", "u_samplerNormalTexture", "u_samplerHeightTexture"})
                {
                    EXPECT_EQ(-1, UniformAt(*pShader, name)) << name << " " << RowKey(variant, rows[r]);
                }
                for (const char *name : {"a_vVertexMappingX", "a_vVertexMappingY"})
                {
                    EXPECT_EQ(-1, AttributeAt(*pShader, name)) << name;
                }
            }
            // The check goes one way: without morphing the five attributes must be gone, and with
            // morphing nothing is asked of them here.
            if (!pShader->GetFeatureState().morphing)
            {
                for (const char *name : {"a_vMorphPosition", "a_vMorphNormal", "a_vMorphTextureCoord",
                                         "a_vMorphMulColor", "a_vMorphAddColor"})
                {
                    EXPECT_EQ(-1, AttributeAt(*pShader, name)) << name;
                }
            }
            if (bPhong)
            {
                EXPECT_GE(UniformAt(*pShader, "u_bMaterialToon"), 0) << RowKey(variant, rows[r]);
                // Comparing two booleans checks both directions. Switch 0 is on in row 1, so the
                // uniform must exist there, and off in row 4, where it must be missing.
                EXPECT_EQ(rows[r].on[0], UniformAt(*pShader, "u_fpNormalTexture") >= 0) << RowKey(variant, rows[r]);
                EXPECT_EQ(rows[r].on[1], UniformAt(*pShader, "u_fpBumpHeight") >= 0) << RowKey(variant, rows[r]);
                // The reflection strength is also a G-buffer output.
                EXPECT_GE(UniformAt(*pShader, "u_fMaterialReflection"), 0) << RowKey(variant, rows[r]);
                EXPECT_EQ(rows[r].on[4], UniformAt(*pShader, "u_typeEnvironmentMapping") >= 0)
                    << RowKey(variant, rows[r]);
            }
            EXPECT_GE(UniformAt(*pShader, "u_mat4PerspectiveView"), 0);
            // The position attribute must sit at location 0 in each variant.
            EXPECT_EQ(0, AttributeAt(*pShader, "a_vVertexPosition"));
        }
}

TEST(DefaultShaderLive, PhongWithGeometryStageAndSixTargets)
{
    LIVE_OR_SKIP();
    // Normal mapping on: the texture axes come from the geometry stage.
    SwitchRow row = {};
    // The other eight switches stay off from the zero initialisation.
    row.on[0] = true;
    row.limitBone = 12;
    row.limitShadowmap = 2;
    row.limitLight = 8;
    KGLOpenGLDefaultShader *pShader = BuildUnder(2, row);
    ASSERT_NE(nullptr, pShader);
    // The checks below expect six targets and a geometry stage in the preambles, which a lesser
    // driver cannot give, so the test ends here on one.
    if (!pLive->HasGeometryShader() || !pLive->HasMultiRenderTarget() || pLive->GetDrawBufferCount() < 6)
        GTEST_SKIP() << "the driver lacks geometry shaders or six draw buffers";
    const std::string vertex = pShader->GetVertexPreamble().GetBuffer();
    const std::string fragment = pShader->GetFragmentPreamble().GetBuffer();
    // Position 0, not just presence: GLSL wants the version directive ahead of other code.
    EXPECT_EQ(0u, vertex.find("#version 150 core\r\n"));
    EXPECT_NE(std::string::npos, vertex.find("#define _LINK_GEOMETRY_SHADER 1\r\n"));
    EXPECT_NE(std::string::npos, vertex.find("#define _MULTIPLE_RENDER_TARGET 6\r\n"));
    // The last occurrence must begin exactly its own length before the end, so the output array
    // closes the fragment preamble. A missing line gives npos and fails.
    EXPECT_EQ(fragment.size() - strlen("out  vec4 fr_FragData[6] ;\r\n"),
              fragment.rfind("out  vec4 fr_FragData[6] ;\r\n"));
    EXPECT_NE(0u, pShader->GetGeometrySource().GetLength());
    EXPECT_EQ(-1, AttributeAt(*pShader, "a_vVertexMappingX"));
    EXPECT_GE(UniformAt(*pShader, "u_fpNormalTexture"), 0);
    EXPECT_EQ(2u, pShader->GetFeatureState().shadowMapping);
}

TEST(DefaultShaderLive, BinaryRoundTripLooksUpTheLoadedProgram)
{
    LIVE_OR_SKIP();
    // Row 1 has six switches on, a bone limit of 4 and two shadow maps. The low bone limit matters
    // at the end, where the fallback of 16 must differ from it.
    const SwitchRow row = PairwiseRows()[1];
    KGLOpenGLDefaultShader *pShader = BuildUnder(2, row);
    ASSERT_NE(nullptr, pShader);
    if (!pLive->HasProgramBinaryFormats())
        GTEST_SKIP() << "the driver has no program binary formats";
    K3DShaderBinary binary;
    K3DShaderBinary bare;
    // The value -2 tells a step that did not run from one that returned a result; 0 is success.
    int nGet = -2, nLoad = -2, nBare = -2;
    std::vector<std::pair<int, int>> locations; // (ours, the loaded program's)
    KGLOpenGLDefaultShader::FeatureState bareFeatures = {};
    GLuint loadedName = 0;
    RunOnLive([&] {
        nGet = pShader->GetProgramBinary(binary);
        KGLOpenGLDefaultShader loaded(pLive);
        nLoad = loaded.LoadProgramBinary(binary, nullptr);
        loadedName = loaded.GetProgramName();
        // The linker may number a loaded program's uniforms differently, so the table is compared
        // with the loaded program's own answers and not with pShader's.
        for (uint32_t i = 0; i < KGLOpenGLShaderProgram::UniformTableSize; ++i)
            locations.emplace_back(
                loaded.GetUniformLocation(i),
                GL::glGetUniformLocation(loaded.GetProgramName(), KGLOpenGLDefaultShader::GetUniformName(i)));
        // The release is made inside RunOnLive, where the program's context can be used.
        loaded.ReleaseShader();
        // The same program without its feature properties.
        uint32_t nRecord = 0, nBytes = 0;
        const uint8_t *pRecord = binary.GetFormatRecord(&nRecord);
        const uint8_t *pBytes = binary.GetBinaryData(&nBytes);
        // Just the format record and the bytes are handed over, so bare has no properties. The
        // pointers come from binary, which is declared first and outlives bare.
        bare.SetProgramBinary(pRecord, nRecord, pBytes, nBytes);
        KGLOpenGLDefaultShader plain(pLive);
        nBare = plain.LoadProgramBinary(bare, nullptr);
        bareFeatures = plain.GetFeatureState();
        plain.ReleaseShader();
    });
    ASSERT_EQ(0, nGet);
    EXPECT_EQ(5u, binary.GetPropertyCount());
    EXPECT_EQ(8, binary.GetIntegerProperty(L"max_light", -1));
    EXPECT_EQ((int64_t)pShader->GetFeatureState().maxBone, binary.GetIntegerProperty(L"max_bone", -1));
    EXPECT_EQ((int64_t)pShader->GetFeatureState().shadowMapping, binary.GetIntegerProperty(L"shadowmapping", -1));
    EXPECT_EQ(pShader->GetFeatureState().morphing ? 1 : 0, binary.GetIntegerProperty(L"morphing", -1));
    EXPECT_EQ(pShader->GetFeatureState().instancing ? 1 : 0, binary.GetIntegerProperty(L"instancing", -1));
    ASSERT_EQ(0, nLoad);
    // Both programs exist at the time of loading, so their names must differ; equal names would
    // mean that nothing new was created.
    EXPECT_NE(pShader->GetProgramName(), loadedName);
    for (const auto &pair : locations)
        EXPECT_EQ(pair.second, pair.first);
    ASSERT_EQ(0, nBare);
    EXPECT_EQ(8, bareFeatures.maxLight);
    // The program was built with at most 4 bones, so 16 shows that the loader filled in its own
    // values for the missing properties.
    EXPECT_EQ(16u, bareFeatures.maxBone);
    EXPECT_EQ(2u, bareFeatures.shadowMapping);
    EXPECT_TRUE(bareFeatures.morphing);
    EXPECT_TRUE(bareFeatures.instancing);
}

namespace {

// Keeps the numbers of the successful steps in the order reported. A failed step leaves no trace,
// so a missing number means "not done with success".
class StepListener : public K3DShaderProgressInterface
{
public:
    std::vector<int> steps;
    void OnShaderProgress(KGLOpenGLShaderProgram *, int32_t nStep, bool bOk) override
    {
        if (bOk)
            steps.push_back(nStep);
    }
};

} // namespace

TEST(DefaultShaderLive, SecondContextLoadsTheDefaultShaderFromTheCache)
{
    SwitchGuard switches;
    K3DShaderBinaryLibrary library;
    K3DShaderBinaryLibrary::SetDefault(&library);
    StepListener first, second;
    // The pointer outlives the first context because it refers to an entry of library, which is
    // declared outside the block.
    const K3DShaderBinary *pCached = nullptr;
    {
        nolvix_test::TraceCapture trace;
        KGLWin32OpenGLContext context;
        context.SetShaderProgressInterface(&first);
        if (context.Start(nullptr) != 0)
            GTEST_SKIP() << "no OpenGL context";
        if (!context.HasProgramBinaryFormats())
        {
            // The context has started by now, so it is stopped before the skip returns.
            context.Stop();
            GTEST_SKIP() << "the driver has no program binary formats";
        }
        EXPECT_NE(nullptr, context.GetShader(L"DEFAULT_NON_SHADING"));
        EXPECT_EQ(context.GetDefaultShaderExact(0), context.GetDefaultShaderFor(0x4));
        context.Stop();
        EXPECT_NE(std::string::npos, trace.Text().find("enabled non shading by GLSL.\n"));
        // Looked up after Stop, so the entry must outlast the context that made it.
        pCached = library.FindBinary(L"DEFAULT_NON_SHADING", K3DShaderBinary::kindOpenGL);
        ASSERT_NE(nullptr, pCached);
        EXPECT_EQ(5u, pCached->GetPropertyCount());
    }
    // A fresh context with its own listener. The library is what links it to the first one, so a
    // shader made without compiling must come from there.
    KGLWin32OpenGLContext context;
    context.SetShaderProgressInterface(&second);
    ASSERT_EQ(0, context.Start(nullptr));
    EXPECT_NE(nullptr, context.GetDefaultShaderFor(0));
    context.Stop();
    // Built from source the first time (no step 7), made from the binary
    // the second, which stays the one cached.
    EXPECT_EQ(first.steps.end(), std::find(first.steps.begin(), first.steps.end(), 7));
    EXPECT_NE(second.steps.end(), std::find(second.steps.begin(), second.steps.end(), 7));
    EXPECT_EQ(second.steps.end(), std::find(second.steps.begin(), second.steps.end(), 2));
    // The same address shows that the second context did not replace the entry.
    EXPECT_EQ(pCached, library.FindBinary(L"DEFAULT_NON_SHADING", K3DShaderBinary::kindOpenGL));
}
