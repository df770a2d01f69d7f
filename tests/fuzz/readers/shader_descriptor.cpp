// Reader of a shader descriptor document (a script's RenderDevice.ShaderDesc
// loads one from any file or memory): the XML document is parsed and its
// first "shader" element read by K3DRenderDevice::ShaderDescriptor.  Any
// bytes give a result without a fault; reading the element twice gives the
// same description and stages.
#include "fuzz_harness.h"

#include "common/kovara/ksys_memory_reference_file.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "tests/kovaragl_opengl/shader_peer_fixtures.h"

#include <cstring>
#include <string>

using Descriptor = KovaraGL::K3DRenderDevice::ShaderDescriptor;

namespace {

// A std::string must not be made from a null pointer, so null becomes the empty string.
// SameDescription therefore takes a missing text and an empty one as equal.
std::string TextOf(const char *pszText)
{
    return pszText != nullptr ? std::string(pszText) : std::string();
}

// The pieces are compared by their characters, not by their addresses, as each descriptor may hold
// its text elsewhere. Of the uniforms only the number is compared. A field added to the descriptor
// is not covered until it is named here.
bool SameDescription(const Descriptor &a, const Descriptor &b)
{
    return a.language == b.language && a.version == b.version && a.baseShader == b.baseShader && a.flags == b.flags &&
           a.renderTargetCount == b.renderTargetCount && a.limitBone == b.limitBone && a.limitLight == b.limitLight &&
           a.limitShadowmap == b.limitShadowmap && a.subShaderFlags == b.subShaderFlags &&
           TextOf(a.lightingPiece.text) == TextOf(b.lightingPiece.text) &&
           TextOf(a.vertexPiece.text) == TextOf(b.vertexPiece.text) &&
           TextOf(a.fragmentPiece.text) == TextOf(b.fragmentPiece.text) &&
           TextOf(a.geometryPiece.text) == TextOf(b.geometryPiece.text) && a.GetUniformCount() == b.GetUniformCount();
}

// One parsed element is read into two fresh descriptors, so a difference between them can only
// come from the reading itself or from a change the first reading made to the element.
class ShaderDescriptorReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "shader_descriptor"; }
    uint32_t SeedNumber() const override { return 0x5DE5; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const char *const apDocuments[] = {
            ShaderPeer::kDescriptor_features,      ShaderPeer::kDescriptor_instanced, ShaderPeer::kDescriptor_mrt2,
            ShaderPeer::kDescriptor_plain_feature, ShaderPeer::kDescriptor_sources,   ShaderPeer::kDescriptor_uniforms,
        };
        // strlen leaves out the closing zero, so a seed holds only the characters of its document.
        for (const char *pszDocument : apDocuments)
            seeds.push_back(
                Fuzz::MakeSeed("descriptor", Fuzz::Bytes(pszDocument, pszDocument + std::strlen(pszDocument))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // AttachMemory takes a pointer to writable bytes, so it gets a copy and the caller's input
        // stays as it is. The copy is declared before the file and outlives it.
        Fuzz::Bytes bytes = input;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(bytes.empty() ? nullptr : bytes.data(), (uint32_t)bytes.size());
        KSystem::KXMLDocument document;
        // A document that does not parse, or one without the element, is a valid outcome and ends
        // the run without a failed check.
        if (document.ReadDocument(file, nullptr) != 0)
            return;
        // The element is found inside the document and is not deleted here, so it is used only
        // while the document lives.
        KSystem::KXMLDocument *pShader = document.GetChild(L"shader");
        if (pShader == nullptr)
            return;
        Descriptor first, second;
        // Once the element exists its reading must give 0 for mutated input too, not only for the
        // seeds.
        check.Expect(first.ReadDescriptor(pShader) == 0, "the reader refused an element");
        check.Expect(second.ReadDescriptor(pShader) == 0, "the reader refused an element the second time");
        check.Expect(SameDescription(first, second), "reading twice gave another description");
    }
};

Fuzz::Registration<ShaderDescriptorReader> s_shaderDescriptor;

} // namespace
