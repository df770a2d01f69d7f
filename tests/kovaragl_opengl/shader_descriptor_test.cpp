// Shader descriptors read from documents written by Python's xml.etree: the
// defaults, each feature attribute's rule, the source elements (src kept,
// text and CDATA taken), and the uniform declarations with the refused
// counts.
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"

#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_parser_error.h"
#include "tests/kovaragl_opengl/shader_peer_fixtures.h"
#include "tests/support/codec/code_stream_helpers.h"

#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>

using KovaraGL::K3DRenderDevice;
using KSystem::KXMLDocument;

namespace {

typedef K3DRenderDevice::ShaderDescriptor Descriptor;

// Reads the document and then the descriptor from its shader element.
void Read(Descriptor &descriptor, const char *pszDocument)
{
    CodecTest::MemoryInput input(std::vector<uint8_t>(pszDocument, pszDocument + std::strlen(pszDocument)));
    KXMLDocument document;
    ASSERT_EQ(0, document.ReadDocument(input, nullptr)) << pszDocument;
    KXMLDocument *pShader = document.GetChild(L"shader");
    ASSERT_NE(nullptr, pShader) << pszDocument;
    EXPECT_EQ(0, descriptor.ReadDescriptor(pShader));
}

std::wstring Text(const KSystem::KString &str)
{
    return std::wstring(str.GetBuffer() != nullptr ? str.GetBuffer() : L"", str.GetLength());
}

void CollectTrace(const char *pszText, void *pContext)
{
    static_cast<std::string *>(pContext)->append(pszText);
}

TEST(ShaderDescriptor, AnEmptyShaderKeepsTheDefaults)
{
    Descriptor descriptor;
    Read(descriptor, ShaderPeer::kDescriptor_empty);
    EXPECT_EQ(1, descriptor.language);
    EXPECT_EQ(0u, descriptor.version);
    EXPECT_EQ(4, descriptor.baseShader);
    EXPECT_EQ(0x880500u, descriptor.flags);
    EXPECT_EQ(6u, descriptor.renderTargetCount);
    EXPECT_EQ(16u, descriptor.limitBone);
    EXPECT_EQ(1u, descriptor.limitLight);
    EXPECT_EQ(2u, descriptor.limitShadowmap);
    EXPECT_EQ(0u, descriptor.subShaderFlags);
    EXPECT_EQ(nullptr, descriptor.vertexPiece.text);
    EXPECT_EQ(0u, descriptor.GetUniformCount());
    EXPECT_EQ(0, descriptor.ReadDescriptor(nullptr));
    EXPECT_EQ(0x880500u, descriptor.flags);
}

TEST(ShaderDescriptor, FeatureRules)
{
    struct Case
    {
        const char *pszFirst; // read before, or null
        const char *pszDocument;
        int32_t baseShader;
        uint32_t flags;
        uint32_t renderTargets;
    };
    const Case cases[] = {
        // A feature element clears the light limit's flag it does not give.
        // Instancing and multi-shaped drawing are set only by their words:
        // a later feature without them clears the one and sets the other.
        {nullptr, ShaderPeer::kDescriptor_instanced, 4, 0x880100, 6},
        {ShaderPeer::kDescriptor_instanced, ShaderPeer::kDescriptor_plain_feature, 4, 0x900100, 6},
        {nullptr, ShaderPeer::kDescriptor_base_nothing, 0, 0x900000, 6},
        {nullptr, ShaderPeer::kDescriptor_base_unknown, 4, 0x900100, 6},
        {nullptr, ShaderPeer::kDescriptor_mrt1, 4, 0x100100, 1},
        {nullptr, ShaderPeer::kDescriptor_mrt2, 4, 0x900100, 2},
        // gouraud; texture words normal alpha 3d array global_ao specular;
        // bone and shadow-map limits; the four switches.
        {nullptr, ShaderPeer::kDescriptor_features, 2,
         0x100 | 0x200 | 0x800 | 0x2 | 0x4 | 0x20000 | 0x4000000 | 0x20 | 0x10 | 0x40000 | 0x100000 | 0x400000 |
             0x1000000 | 0x2000000 | 0x800000,
         6},
    };
    for (const Case &c : cases)
    {
        Descriptor descriptor;
        if (c.pszFirst != nullptr)
            Read(descriptor, c.pszFirst);
        Read(descriptor, c.pszDocument);
        EXPECT_EQ(c.baseShader, descriptor.baseShader) << c.pszDocument;
        EXPECT_EQ(c.flags, descriptor.flags) << std::hex << c.pszDocument;
        EXPECT_EQ(c.renderTargets, descriptor.renderTargetCount) << c.pszDocument;
    }

    Descriptor features;
    Read(features, ShaderPeer::kDescriptor_features);
    // "hlsl" leaves the language; the limits given are stored, the one not
    // given keeps its value.
    EXPECT_EQ(1, features.language);
    EXPECT_EQ(330u, features.version);
    EXPECT_EQ(64u, features.limitBone);
    EXPECT_EQ(1u, features.limitLight);
    EXPECT_EQ(4u, features.limitShadowmap);
}

TEST(ShaderDescriptor, SourcesTakeTextUnlessASourcePathIsGiven)
{
    Descriptor descriptor;
    Read(descriptor, ShaderPeer::kDescriptor_sources);
    EXPECT_EQ(L"shaders/water.vs", Text(descriptor.m_strVertexSrc));
    EXPECT_EQ(nullptr, descriptor.vertexPiece.text);
    ASSERT_NE(nullptr, descriptor.fragmentPiece.text);
    EXPECT_STREQ("if (a < b && c) discard;", descriptor.fragmentPiece.text);
    ASSERT_NE(nullptr, descriptor.lightingPiece.text);
    EXPECT_STREQ("vec3 light;", descriptor.lightingPiece.text);
    EXPECT_EQ(0x1u | 0x4u | 0x40u, descriptor.subShaderFlags);
    // An empty geometry element describes a stage but gives no text.
    EXPECT_EQ(nullptr, descriptor.geometryPiece.text);
    EXPECT_EQ(0x880500u | 0x200000u, descriptor.flags);
    EXPECT_EQ(nullptr, descriptor.vertexPiece.packed);
}

TEST(ShaderDescriptor, UniformsInDocumentOrderWithBadCountsRefused)
{
    std::string trace;
    const NSLDebugOutputHook pfnPrevious = nslSetDebugOutputHook(&CollectTrace, &trace);
    Descriptor descriptor;
    Read(descriptor, ShaderPeer::kDescriptor_uniforms);
    nslSetDebugOutputHook(pfnPrevious, nullptr);

    const struct
    {
        const wchar_t *name;
        int32_t type;
        uint32_t count;
    } expected[] = {
        {L"u_world", 7, 1}, {L"u_maps", 8, 4}, {L"u_plain", 0, 1}, {L"u_odd", 0, 1}, {L"u_largest", 1, 4096}};
    ASSERT_EQ(5u, descriptor.GetUniformCount());
    for (uint32_t i = 0; i < 5; ++i)
    {
        const Descriptor::UniformDeclaration *pUniform = descriptor.GetUniform(i);
        EXPECT_EQ(expected[i].name, Text(pUniform->m_strName));
        EXPECT_EQ(expected[i].type, pUniform->m_nType) << i;
        EXPECT_EQ(expected[i].count, pUniform->m_nCount) << i;
        EXPECT_EQ(L"uniform", Text(pUniform->m_element.GetTag()));
    }
    EXPECT_EQ(L"u_maps", Text(const_cast<KXMLDocument &>(descriptor.GetUniform(1)->m_element).GetAttrString(L"name")));
    for (const char *pszName : {"u_zero", "u_negative", "u_huge"})
        EXPECT_NE(std::string::npos, trace.find(std::string("uniform '") + pszName + "'")) << trace;

    // Reading again appends the declarations again.
    Read(descriptor, ShaderPeer::kDescriptor_uniforms);
    EXPECT_EQ(10u, descriptor.GetUniformCount());
}

} // namespace
