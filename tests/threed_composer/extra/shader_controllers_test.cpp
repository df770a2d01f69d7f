// The shader controllers over a recording render context: the standard
// shader's shading bits by target class and pass, the depth modes by pass
// and the translucent instances drawn apart, and the user shader's uniform
// parameters (keys, types, flags, defaults, selectors, rebuilds) with their
// upload and the report of a shader that does not build.
#include <gtest/gtest.h>

#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_composer/instancing_doubles.h"
#include "tests/support/threed_composer/recording_device.h"
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed_composer/extra/user_shader_fixture.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/composer/extra/k3d_common_shader_controller.h"
#include "threed/composer/extra/k3d_depth_func_controller.h"
#include "threed/composer/extra/k3d_user_shader_controller.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/composer/k3d_composer_user_shader.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_scene.h"

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
typedef K3DSceneComposer SC;

namespace {

// A scene whose pass kind the test sets.
class PassScene : public K3DScene
{
public:
    void SetPass(int32_t nKind) { m_passKind = nKind; }
};

// Keeps the uniforms' bytes and the shading flags; records every call.
class ShaderContext : public threed_test::RecordingRenderContext
{
public:
    struct Uniform
    {
        std::wstring name;
        int32_t type;
        uint32_t count;
        std::vector<uint8_t> bytes;
        std::vector<float> Floats() const
        {
            std::vector<float> f(bytes.size() / 4);
            std::memcpy(f.data(), bytes.data(), f.size() * 4);
            return f;
        }
    };
    uint64_t m_nShading = 0xA5A5A5A5C3C3C3FFull;
    std::vector<Uniform> m_uniforms;

    uint64_t GetShadingFlag() override
    {
        Note("GetShadingFlag");
        return m_nShading;
    }
    void SetShadingFlag(uint32_t a, uint32_t b) override
    {
        Note("SetShadingFlag", a, b);
        m_nShading = ((uint64_t)b << 32) | a;
    }
    int32_t SetCustomShaderUniform(const wchar_t *a, int32_t b, const void *c, uint32_t d) override
    {
        Note("SetCustomShaderUniform", b, d);
        const uint32_t nBytes = b == uniformTexture ? 4 * d : K3DCustomShader::GetElementSize(b) * d;
        const uint8_t *p = static_cast<const uint8_t *>(c);
        m_uniforms.push_back({a, b, d, std::vector<uint8_t>(p, p + nBytes)});
        return 0;
    }
    const Uniform *Find(const wchar_t *pwszName) const
    {
        for (const Uniform &u : m_uniforms)
            if (u.name == pwszName)
                return &u;
        return nullptr;
    }
};

void Draw(SC::Controller &controller, K3DScene &scene, int32_t nClass, K3DRenderContextInterface &context)
{
    controller.OnBeforeRender(&scene, nClass, nullptr, &context, 0, 0);
    controller.OnAfterRender(&scene, nClass, nullptr, &context, 0, 0);
}

} // namespace

// Shading bits only for the target class (or every class with "allways"),
// never in the shadow pass; an unknown word keeps the class; nothing is
// restored after the draw.
TEST(StandardShaderController, ShadingBitsByTargetClassAndPass)
{
    K3DStandardShaderController shader;
    EXPECT_EQ(2, shader.GetParameterCount());
    EXPECT_STREQ(L"shading_type", shader.GetParameterName(0));
    EXPECT_STREQ(L"target_class", shader.GetParameterName(1));
    EXPECT_EQ(0x0Du, shader.GetParameterFlags(1));
    EXPECT_STREQ(L"phong", shader.GetParameterString(0));
    EXPECT_STREQ(L"allways", shader.GetParameterString(1));
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(shader.GetParameterOptions(1, options));
    EXPECT_EQ(15u, options.GetLength());
    EXPECT_TRUE(*options.GetAt(14) == L"effect2");

    struct Case
    {
        const wchar_t *pwszShading;
        const wchar_t *pwszTarget;
        int32_t nClass;
        int32_t nPass;
        bool bApplied;
        uint32_t nBits;
    };
    const Case cases[] = {
        {L"no_shade", L"dynamic_item1", 11, 0, true, 0}, {L"gouraud", L"dynamic_item1", 11, 0, true, 2},
        {L"phong", L"dynamic_item1", 11, 2, true, 4},    {L"phong", L"dynamic_item1", 12, 0, false, 0},
        {L"gouraud", L"allways", 3, 0, true, 2},         {L"gouraud", L"allways", 19, 0, true, 2},
        {L"gouraud", L"allways", 11, 1, false, 0},       {L"no_shade", L"effect2", 19, 0, true, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << (const char *)KSystem::KString(c.pwszShading).ToMultiByte().GetBuffer()
                                        << " class " << c.nClass << " pass " << c.nPass);
        shader.SetParameterString(0, c.pwszShading);
        shader.SetParameterString(1, c.pwszTarget);
        PassScene scene;
        scene.SetPass(c.nPass);
        ShaderContext context;
        Draw(shader, scene, c.nClass, context);
        if (!c.bApplied)
        {
            EXPECT_TRUE(context.m_calls.empty());
            continue;
        }
        ASSERT_EQ(2u, context.m_calls.size());
        EXPECT_EQ(0xA5A5A5A5C3C3C300ull | c.nBits, context.m_nShading);
    }
    // An unknown word keeps the class and reads back its word.
    shader.SetParameterString(1, L"dynamic_item2");
    shader.SetParameterString(1, L"dynamic_item9");
    EXPECT_EQ(12, shader.GetTargetClass());
    EXPECT_STREQ(L"dynamic_item2", shader.GetParameterString(1));
    shader.SetParameterString(0, L"flat");
    EXPECT_STREQ(L"no_shade", shader.GetParameterString(0));
}

// The mode of each pass kind as optional feature 4; "default" sets nothing.
TEST(DepthFuncController, ModesByPass)
{
    K3DShadowDepthFuncController depth;
    EXPECT_EQ(5, depth.GetParameterCount());
    for (int i = 0; i < 5; ++i)
        EXPECT_STREQ(L"default", depth.GetParameterString(i));
    EXPECT_STREQ(L"transparent_depth", depth.GetParameterName(4));
    // Every mode "default": nothing in any pass.
    for (int32_t nPass = 0; nPass < 4; ++nPass)
    {
        PassScene scene;
        scene.SetPass(nPass);
        ShaderContext context;
        Draw(depth, scene, 11, context);
        EXPECT_TRUE(context.m_calls.empty()) << nPass;
    }
    depth.SetParameterString(1, L"no_test");
    depth.SetParameterString(3, L"write");
    depth.SetParameterString(3, L"never");
    EXPECT_STREQ(L"write", depth.GetParameterString(3));
    const char *const expected[] = {"", "SetOptionalFeature(4, 4, 0x0, 0)", "", "SetOptionalFeature(4, 1, 0x0, 0)"};
    for (int32_t nPass = 0; nPass < 4; ++nPass)
    {
        PassScene scene;
        scene.SetPass(nPass);
        ShaderContext context;
        Draw(depth, scene, 11, context);
        EXPECT_EQ(expected[nPass], context.LastCall()) << nPass;
    }
    depth.SetParameterString(0, L"compare_gt");
    PassScene scene;
    ShaderContext context;
    Draw(depth, scene, 11, context);
    EXPECT_EQ("SetOptionalFeature(4, 3, 0x0, 0)", context.LastCall());
}

namespace {

typedef K3DItemInstancingSerializer::DrawRequest Request;

struct InstanceSet
{
    std::vector<K4DFloatMatrix> matrices;
    std::vector<Color3D> colors;
    // Instance i carries i in its matrix; alphas from the text ('o' 255,
    // 'p' 0xFE the least opaque, 'e' 0xFD just below, 't' 0x80).
    explicit InstanceSet(const char *pszAlphas)
    {
        for (int i = 0; pszAlphas[i] != 0; ++i)
        {
            K4DFloatMatrix m;
            m.m[3][0] = (float)i;
            matrices.push_back(m);
            const char c = pszAlphas[i];
            const uint32_t alpha = c == 'o' ? 0xFF : c == 'p' ? 0xFE : c == 'e' ? 0xFD : 0x80;
            colors.push_back(Color3D(alpha << 24 | 0xFFFFFF, 0));
        }
    }
    Request MakeRequest(K3DVertexBufferInterface *pModel)
    {
        Request request{};
        request.pModel = pModel;
        request.words[0] = 1, request.words[1] = 2, request.words[2] = 0, request.words[3] = 0xFFFFFFFFu;
        request.nCount = (int32_t)matrices.size();
        request.pMatrices = matrices.data();
        request.pColors = colors.data();
        request.nRanges = 1;
        request.nRangeCapacity = 16;
        request.pRanges = request.ranges;
        request.ranges[0] = {0, request.nCount};
        return request;
    }
};

std::vector<int> Numbers(const std::vector<K4DFloatMatrix> &matrices)
{
    std::vector<int> n;
    for (const K4DFloatMatrix &m : matrices)
        n.push_back((int)m.m[3][0]);
    return n;
}

} // namespace

// Translucent instances drawn first with their own mode, the ranges left
// with the opaque ones; the request points at the controller's copies.
TEST(DepthFuncController, TranslucentInstancesDrawnApart)
{
    struct Case
    {
        const char *pszAlphas;
        std::vector<int> drawn;
        int32_t nLeft;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"oooooooeee", {7, 8, 9}, 7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"otootoooto", {4, 8, 1}, 7, {0, 9, 2, 3, 7, 5, 6, 4, 8, 1}},
        {"ptpt", {1, 3}, 2, {0, 2, 1, 3}},
        {"tttt", {0, 1, 2, 3}, 0, {0, 1, 2, 3}},
        {"oooo", {}, 4, {0, 1, 2, 3}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszAlphas);
        K3DShadowDepthFuncController depth;
        InstanceSet set(c.pszAlphas);
        nolvix_test::RecordingModel model;
        ShaderContext context;
        // "default": nothing changes and nothing is drawn.
        Request request = set.MakeRequest(&model);
        EXPECT_EQ(1, depth.RenderInstances(0, &context, nullptr, 0, &request));
        EXPECT_TRUE(context.m_calls.empty());
        EXPECT_EQ(set.matrices.data(), request.pMatrices);

        depth.SetParameterString(4, L"no_test");
        EXPECT_EQ(1, depth.RenderInstances(0, &context, nullptr, 0, &request));
        ASSERT_GE(context.m_calls.size(), 2u);
        EXPECT_EQ("PushTransformation()", context.m_calls.front());
        EXPECT_EQ("SetOptionalFeature(4, 4, 0x0, 0)", context.m_calls[1]);
        EXPECT_EQ("PopTransformation()", context.m_calls.back());
        ASSERT_EQ(c.drawn.empty() ? 0u : 1u, model.m_draws.size());
        if (!c.drawn.empty())
        {
            EXPECT_EQ(c.drawn, Numbers(model.m_draws[0]));
        }
        EXPECT_EQ(c.nLeft, request.ranges[0].nCount);
        // The copies, reordered; the serializer's own list untouched.
        EXPECT_NE(set.matrices.data(), request.pMatrices);
        EXPECT_EQ(c.order, Numbers(std::vector<K4DFloatMatrix>(request.pMatrices, request.pMatrices + request.nCount)));
        for (size_t i = 0; i < set.matrices.size(); ++i)
            EXPECT_EQ((int)i, (int)set.matrices[i].m[3][0]);
        for (int32_t i = 0; i < request.ranges[0].nCount; ++i)
            EXPECT_GE(request.pColors[i].rgbMul >> 24, 0xFEu);
    }
}

// Ranges another controller left outside the instances are skipped.
TEST(DepthFuncController, RangesOutsideTheInstancesAreLeftAlone)
{
    K3DShadowDepthFuncController depth;
    depth.SetParameterString(4, L"compare");
    InstanceSet set("ttt");
    nolvix_test::RecordingModel model;
    ShaderContext context;
    Request request = set.MakeRequest(&model);
    request.nRanges = 3;
    request.ranges[0] = {2, 5};
    request.ranges[1] = {-1, 2};
    request.ranges[2] = {1, 2};
    EXPECT_EQ(1, depth.RenderInstances(0, &context, nullptr, 0, &request));
    ASSERT_EQ(1u, model.m_draws.size());
    EXPECT_EQ(5, request.ranges[0].nCount);
    EXPECT_EQ(2, request.ranges[1].nCount);
    EXPECT_EQ(0, request.ranges[2].nCount);
}

namespace {

// A composer that counts its reports and keeps its traces.
class ReportingComposer : public SC
{
public:
    explicit ReportingComposer(K3DCompositionManager *pManager) : SC(pManager) {}
    void ReportError(const wchar_t *pwszMessage, const wchar_t *, int, const wchar_t *) override
    {
        m_reports.push_back(pwszMessage != nullptr ? pwszMessage : L"");
    }
    void TraceText(const wchar_t *pwszText) override { m_traces.push_back(pwszText != nullptr ? pwszText : L""); }
    std::vector<std::wstring> m_reports;
    std::vector<std::wstring> m_traces;
};

// Builds or fails as told, and counts the compiles; the failed shader
// carries a compile log and its source.
class BuildingDevice : public nolvix_test::ComposerRecordingDevice
{
public:
    int result = 0;
    K3DCustomShader *CreateCustomShader() override
    {
        auto *pShader = new ThreeDTest::RecordingShader;
        pShader->m_log = L"0:1(17): error: syntax error\n";
        pShader->m_source = L"void main() { this does not compile }\n";
        return pShader;
    }
    int CompileCustomShader(K3DCustomShader *, const DescriptionBlock &, K3DShaderProgressInterface *) override
    {
        ++compiles;
        return result;
    }
};

struct UserShaderFixture
{
    K3DCompositionManager manager;
    ReportingComposer composer{&manager};
    nolvix_test::ComposerOwnedItem *pItem = new nolvix_test::ComposerOwnedItem;
    K3DUserShaderController *pShader = new K3DUserShaderController;
    BuildingDevice device;

    UserShaderFixture()
    {
        pItem->m_pComposer = &composer;
        pItem->AddController(pShader);
        // Ids of their own: the devices' program-binary cache is shared.
        AddShader(L"ush221_every", UserShaderFixtures::k_every_type);
        AddShader(L"ush221_reordered", UserShaderFixtures::k_reordered);
        AddShader(L"ush221_broken", UserShaderFixtures::k_broken);
        composer.AddAsset(L"checker", new KGLImage, L"image", L"checker.png", L"", nullptr);
    }
    ~UserShaderFixture()
    {
        delete pItem;
        composer.GetAssets().Clear();
    }
    void AddShader(const wchar_t *pwszId, const wchar_t *pwszText)
    {
        KSystem::KXMLDocument document;
        EXPECT_EQ(0, document.ParseText(pwszText, nullptr));
        auto *pAsset = new SC::UserShader(pwszId);
        EXPECT_EQ(0, pAsset->ReadShader(document.GetChild(L"shader")));
        composer.AddAsset(pwszId, pAsset, L"shader_def", L"", L"", nullptr);
    }
    int Index(const wchar_t *pwszKey) { return pShader->FindParameter(pwszKey); }
    std::wstring Text(int nIndex)
    {
        KSystem::KString strText;
        pShader->FormatParameterValue(strText, pShader->GetParameterType(nIndex), nIndex);
        return std::wstring(ComposerText(strText));
    }
    void Draw(ShaderContext &context, K3DRenderDevice *pDevice, int32_t nPass = 0)
    {
        context.Script("GetRenderDevice", pDevice);
        PassScene scene;
        scene.SetPass(nPass);
        pShader->OnBeforeRender(&scene, 11, pItem, &context, 0, 0);
    }
};

} // namespace

// Every uniform of the definition as parameters: keys, display names,
// types, flags, ranges and the defaults of every type.
TEST(UserShaderController, UniformsBecomeParameters)
{
    UserShaderFixture f;
    EXPECT_EQ(2, f.pShader->GetParameterCount());
    f.pShader->SetParameterString(0, L"ush221_every");
    EXPECT_STREQ(L"ush221_every", f.pShader->GetParameterString(0));
    ASSERT_EQ(16, f.pShader->GetParameterCount());
    struct Row
    {
        const wchar_t *pwszKey;
        const wchar_t *pwszDisplay;
        int nType;
        uint32_t nFlags;
        const wchar_t *pwszValue;
    };
    const Row rows[] = {
        {L"ufid_speed", L"speed", SC::typeReal, 0x1040, L"1.5"},
        {L"ufeid_offset_0", L"offset[0]", SC::typeVector, 0x1000, L"1.000000 2.000000 3.000000"},
        {L"ufeid_offset_1", L"offset[1]", SC::typeVector, 0x1000, L"1.000000 2.000000 3.000000"},
        {L"ufeid_offset_2", L"offset[2]", SC::typeVector, 0x1000, L"1.000000 2.000000 3.000000"},
        {L"ufid_mode", L"モード", SC::typeString, 0x100C, L"fast"},
        {L"ufid_clock", L"clock", SC::typeReal, 0x1000, L"0.5"},
        {L"ufid_tint", L"tint", SC::typeColor, 0x1000, L"255.000000 128.000000 0.000000"},
        {L"ufid_frame", L"frame", SC::typeMatrix4, 0x1000, L"1. 2. 3. 4. 5. 6. 7. 8. 9. 10. 11. 12. 13. 14. 15. 16."},
        {L"ufid_pattern", L"pattern", SC::typeString, 0x1004, L"checker"},
        {L"ufid_skew", L"skew", SC::typeMatrix, 0x1000,
         L"1.000000 0.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000 1.000000"},
        {L"ufid_count", L"count", SC::typeInteger, 0x1000, L"7"},
        {L"ufid_shift", L"shift", SC::typeVector2, 0x1000, L"0.25 0.75"},
        {L"ufid_weights", L"weights", SC::typeVector4, 0x1000, L"1. 2. 3. 4."},
        {L"ufid_basis", L"basis", SC::typeMatrix, 0x1000,
         L"1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 9.000000"},
    };
    for (int i = 0; i < 14; ++i)
    {
        const Row &row = rows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(i + 2, f.Index(row.pwszKey));
        EXPECT_STREQ(row.pwszKey, f.pShader->GetParameterName(i + 2));
        EXPECT_STREQ(row.pwszDisplay, f.pShader->GetParameterDisplayName(i + 2));
        EXPECT_EQ(row.nType, f.pShader->GetParameterType(i + 2));
        EXPECT_EQ(row.nFlags, f.pShader->GetParameterFlags(i + 2));
        EXPECT_EQ(std::wstring(row.pwszValue), f.Text(i + 2));
    }
    EXPECT_STREQ(L"速さの切り替え", f.pShader->GetParameterDescription(6));
    double rMinimum = 0, rMaximum = 0;
    EXPECT_TRUE(f.pShader->GetParameterRange(2, rMinimum, rMaximum));
    EXPECT_EQ(-2.0, rMinimum);
    EXPECT_EQ(8.0, rMaximum);
    // The sampler holds the image of its default name.
    EXPECT_EQ(f.composer.GetAssets().GetImage(L"checker"), f.pShader->GetRow(8)->texture);
    EXPECT_STREQ(L"シェーダ―設定", f.pShader->GetParameterGroupName(1));
    EXPECT_STREQ(L"基本設定", f.pShader->GetParameterGroupName(0));
    // Index 0 offers the shader definitions, a selector its names.
    KSystem::KObjectArray<KSystem::KString> ids, names;
    EXPECT_TRUE(f.pShader->GetParameterOptions(0, ids));
    EXPECT_EQ(3u, ids.GetLength());
    EXPECT_TRUE(f.pShader->GetParameterOptions(6, names));
    ASSERT_EQ(2u, names.GetLength());
    EXPECT_TRUE(*names.GetAt(1) == L"fast");
    // Indexes past the rows answer nothing and take nothing.
    EXPECT_EQ(nullptr, f.pShader->GetParameterString(16));
    f.pShader->SetParameterReal(16, 3.0);
    EXPECT_EQ(0.0, f.pShader->GetParameterReal(16));
}

// A selector stores the option's number and reads back its name, also
// through a document written and read again.
TEST(UserShaderController, SelectorByNumberSurvivesTheDocument)
{
    UserShaderFixture f;
    f.pShader->SetParameterString(0, L"ush221_every");
    const int nMode = f.Index(L"ufid_mode");
    f.pShader->SetParameterString(nMode, L"slow");
    EXPECT_EQ(0, f.pShader->GetRow(nMode - 2)->GetInteger());
    f.pShader->SetParameterString(nMode, L"fast");
    EXPECT_EQ(5, f.pShader->GetRow(nMode - 2)->GetInteger());
    f.pShader->SetParameterString(nMode, L"medium");
    EXPECT_STREQ(L"fast", f.pShader->GetParameterString(nMode));
    f.pShader->SetParameterReal(f.Index(L"ufid_speed"), 6.5);

    KSystem::KXMLDocument element;
    ASSERT_EQ(0, f.pShader->WriteXML(&f.composer, &element, 0));
    K3DUserShaderController read;
    ASSERT_EQ(0, read.ReadXML(&f.composer, nullptr, &element));
    EXPECT_STREQ(L"fast", read.GetParameterString(nMode));
    EXPECT_EQ(6.5, read.GetParameterReal(f.Index(L"ufid_speed")));
    EXPECT_EQ(0u, read.GetKeptElementCount());
}

// Attaching again keeps edited values and their sequencers; a new shader id
// starts every uniform from its default.
TEST(UserShaderController, ReattachKeepsValuesNewShaderResets)
{
    UserShaderFixture f;
    f.pShader->SetParameterString(0, L"ush221_every");
    const int nSpeed = f.Index(L"ufid_speed"), nOffset = f.Index(L"ufeid_offset_1");
    f.pShader->SetParameterReal(nSpeed, 3.25);
    f.pShader->SetParameterVector(nOffset, K3DVector(7, 8, 9));
    ASSERT_NE(nullptr, f.pShader->GetOrCreateSequencer(nSpeed));
    f.pShader->AttachComposition(nullptr, static_cast<SC::ItemSerializer *>(f.pItem), 1);
    ASSERT_EQ(16, f.pShader->GetParameterCount());
    EXPECT_EQ(3.25, f.pShader->GetParameterReal(nSpeed));
    EXPECT_EQ(L"7.000000 8.000000 9.000000", f.Text(nOffset));
    EXPECT_NE(nullptr, f.pShader->GetSequencer(nSpeed));

    // Another definition: only what keeps its key and type matches anything,
    // and a new id starts from the defaults anyway.
    f.pShader->SetParameterString(0, L"ush221_reordered");
    ASSERT_EQ(6, f.pShader->GetParameterCount());
    EXPECT_EQ(L"1.000000 2.000000 3.000000", f.Text(f.Index(L"ufeid_offset_1")));
    EXPECT_EQ(SC::typeVector2, f.pShader->GetParameterType(f.Index(L"ufid_speed")));
    EXPECT_EQ(nullptr, f.pShader->GetSequencer(f.Index(L"ufid_speed")));
    f.pShader->SetParameterString(0, L"ush221_every");
    EXPECT_EQ(1.5, f.pShader->GetParameterReal(nSpeed));
    // No asset of the id: no uniform parameters, and nothing is applied.
    f.pShader->SetParameterString(0, L"missing");
    EXPECT_EQ(2, f.pShader->GetParameterCount());
    ShaderContext context;
    f.Draw(context, &f.device);
    EXPECT_TRUE(context.m_calls.empty());
}

// The upload: the program selected, every uniform in order, an array in one
// call, the timer added, colours in 0..1, 2 x 2 matrices left out; nothing
// in the shadow pass; compiled once per device.
TEST(UserShaderController, UniformsUploadedInOrder)
{
    UserShaderFixture f;
    f.pShader->SetParameterString(0, L"ush221_every");
    f.pShader->Advance(nullptr, nullptr, 250);
    f.pShader->Advance(nullptr, nullptr, 250);
    ShaderContext shadow;
    f.Draw(shadow, &f.device, 1);
    EXPECT_TRUE(shadow.m_calls.empty());
    ShaderContext context;
    f.Draw(context, &f.device);
    ASSERT_NE(nullptr, f.pShader->GetProgram());
    EXPECT_EQ(1, f.device.compiles);
    std::vector<std::wstring> names;
    for (const ShaderContext::Uniform &u : context.m_uniforms)
        names.push_back(u.name);
    const std::vector<std::wstring> order = {L"speed",   L"offset", L"mode",  L"clock",   L"tint", L"frame",
                                             L"pattern", L"count",  L"shift", L"weights", L"basis"};
    EXPECT_EQ(order, names);
    const ShaderContext::Uniform *pOffset = context.Find(L"offset");
    ASSERT_NE(nullptr, pOffset);
    EXPECT_EQ(3u, pOffset->count);
    EXPECT_EQ(std::vector<float>({1, 2, 3, 1, 2, 3, 1, 2, 3}), pOffset->Floats());
    EXPECT_EQ(std::vector<float>({1.0f}), context.Find(L"clock")->Floats());
    EXPECT_EQ(std::vector<float>({1.5f}), context.Find(L"speed")->Floats());
    const std::vector<float> tint = context.Find(L"tint")->Floats();
    ASSERT_EQ(3u, tint.size());
    EXPECT_EQ(1.0f, tint[0]);
    EXPECT_NEAR(0.50196, tint[1], 1e-5);
    EXPECT_EQ(0.0f, tint[2]);
    EXPECT_EQ(std::vector<float>({1, 2, 3, 1}), context.Find(L"weights")->Floats());
    int32_t nMode = 0;
    std::memcpy(&nMode, context.Find(L"mode")->bytes.data(), 4);
    EXPECT_EQ(5, nMode);
    KGLImageObject *pTexture = nullptr;
    std::memcpy(&pTexture, context.Find(L"pattern")->bytes.data(), 4);
    EXPECT_EQ(f.composer.GetAssets().GetImage(L"checker"), pTexture);
    EXPECT_EQ(uniformMatrix4x4, context.Find(L"frame")->type);
    EXPECT_EQ(uniformMatrix3x3, context.Find(L"basis")->type);
    // The program goes first; a second draw takes the remembered one.
    EXPECT_EQ("GetRenderDevice(0, 0)", context.m_calls[0]);
    EXPECT_EQ(0u, context.m_calls[1].find("AttachCustomShader(0x"));
    EXPECT_NE("AttachCustomShader(0x0)", context.m_calls[1]);
    ShaderContext again;
    f.Draw(again, &f.device);
    EXPECT_EQ(1, f.device.compiles);
    EXPECT_EQ(context.m_calls[1], again.m_calls[1]);
    // Without a device nothing happens.
    ShaderContext bare;
    f.Draw(bare, nullptr);
    EXPECT_EQ(1u, bare.m_calls.size());
}

// A shader that does not build: one report and one trace of its log and
// source per device and build, the null program selected on every draw
// without a compile; a good shader id then draws.
TEST(UserShaderController, FailedBuildReportedOncePerDeviceAndBuild)
{
    UserShaderFixture f;
    f.device.result = 1;
    f.pShader->SetParameterString(0, L"ush221_broken");
    for (int i = 0; i < 101; ++i)
    {
        ShaderContext context;
        f.Draw(context, &f.device);
        ASSERT_EQ(2u, context.m_calls.size());
        EXPECT_EQ("AttachCustomShader(0x0)", context.m_calls[1]);
    }
    EXPECT_EQ(1, f.device.compiles);
    ASSERT_EQ(1u, f.composer.m_reports.size());
    EXPECT_EQ(L"failed to compile shader 'ush221_broken'", f.composer.m_reports[0]);
    ASSERT_EQ(1u, f.composer.m_traces.size());
    EXPECT_EQ(L"\n--------error--------\n0:1(17): error: syntax error\n--------source--------\n"
              L"void main() { this does not compile }\n--------end of source--------\n",
              f.composer.m_traces[0]);
    // Another device: its own report.
    BuildingDevice second;
    second.result = 1;
    ShaderContext other;
    f.Draw(other, &second);
    f.Draw(other, &second);
    EXPECT_EQ(2u, f.composer.m_reports.size());
    second.NotifyReleaseDevice();
    // A rebuild of the uniforms reports again, once.
    f.pShader->AttachComposition(nullptr, static_cast<SC::ItemSerializer *>(f.pItem), 1);
    for (int i = 0; i < 3; ++i)
    {
        ShaderContext context;
        f.Draw(context, &f.device);
    }
    EXPECT_EQ(3u, f.composer.m_reports.size());
    EXPECT_EQ(1, f.device.compiles);
    // A good shader draws.
    f.device.result = 0;
    f.pShader->SetParameterString(0, L"ush221_every");
    ShaderContext good;
    f.Draw(good, &f.device);
    EXPECT_NE(nullptr, f.pShader->GetProgram());
    EXPECT_EQ(11u, good.m_uniforms.size());
    EXPECT_EQ(3u, f.composer.m_reports.size());
}

// The three controllers are published under their type words.
TEST(ShaderControllers, CreatedByTypeWord)
{
    K3DCompositionManager manager;
    SC composer(&manager);
    for (const wchar_t *pwszWord : {L"standard_shader", L"user_shader", L"depth_func"})
    {
        SC::Controller *pController = composer.CreateController(pwszWord);
        ASSERT_NE(nullptr, pController);
        EXPECT_STREQ(pwszWord, pController->GetTypeId());
        EXPECT_NE(0u, pController->GetFlags() & SC::Controller::flagBeforeAfterRender);
        delete pController;
    }
}
