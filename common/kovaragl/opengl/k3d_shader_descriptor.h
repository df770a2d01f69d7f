// The description of a custom shader, read from a shader element of XML.
//
// A descriptor starts with the description block a device's compile reads
// (language, base shading, feature flags, limits and the four source
// pieces) and goes on with the texts the pieces point to, the paths of
// sources given by "src" instead (kept, never read here: a caller that wants
// file sources fills the pieces itself) and the declared uniforms in
// document order.
//
// Descriptors come from composition files and scripts: every element and
// attribute is optional, a missing one leaves its default, and reading never
// fails.  A uniform declaration whose count lies outside 1 to
// MaxUniformCount is refused with a trace, since its storage and texture
// slots are sized from the count.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/opengl/k3d_render_device.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DRenderDevice::ShaderDescriptor : public KSystem::KObject, public K3DRenderDevice::DescriptionBlock
{
    NSL_DECLARE_RUNTIME_CLASS(ShaderDescriptor)

public:
    enum : int32_t
    {
        languageGLSL = 1,
    };

    enum : int32_t
    {
        baseNonShading = 0,
        baseGouraud = 2,
        basePhong = 4,
    };

    // Feature flags of the description block.
    enum : uint32_t
    {
        textureLuminous = 0x1,
        textureNormal = 0x2,
        textureAlpha = 0x4,
        textureHeight = 0x8,
        textureSpecular = 0x10,
        textureGlobalAO = 0x20,
        textureEnvironment = 0x1000,
        textureRefraction = 0x2000,
        textureCubeMap = 0x4000,
        textureSphereMap = 0x8000,
        textureViewportMap = 0x10000,
        textureAllEnvironment = 0x1F000,
        texture3D = 0x20000,
        textureArray = 0x4000000,
        textureMask = 0x403F03F,
        flagBaseShader = 0x100,
        flagLimitBone = 0x200,
        flagLimitLight = 0x400,
        flagLimitShadowmap = 0x800,
        flagNoMorphing = 0x40000,
        flagInstancedDraw = 0x80000,
        flagNoMultiShapedDraw = 0x100000,
        flagGeometryStage = 0x200000,
        flagNoStdGeometryShader = 0x400000,
        flagMultiRenderTarget = 0x800000,
        flagExAttrElements = 0x1000000,
        flagComputeDepth = 0x2000000,
        flagsDefault = 0x880500,
    };

    // What the user lighting function supplies.
    enum : uint32_t
    {
        subShaderLighting = 0x1,
        subShaderShading = 0x2,
        subShaderFogging = 0x4,
        subShaderSamplingDiffusion = 0x10,
        subShaderSamplingEmission = 0x20,
        subShaderSamplingNormal = 0x40,
    };

    enum : uint32_t
    {
        MaxUniformCount = 4096,
    };

    // One declared uniform: its type code, element count, name and a copy
    // of its element.
    class NSL_EXPORT UniformDeclaration : public NSLObject
    {
    public:
        UniformDeclaration() : m_nType(0), m_nCount(1) {}

        int32_t m_nType;
        uint32_t m_nCount;
        KSystem::KString m_strName;
        KSystem::KXMLDocument m_element;
    };

    ShaderDescriptor();
    virtual ~ShaderDescriptor();

    // Reads a shader element (null reads nothing); returns 0.  Reading again
    // replaces the values read and appends the uniform declarations again.
    int ReadDescriptor(KSystem::KXMLDocument *pElement);

    const DescriptionBlock &GetDescriptionBlock() const { return *this; }
    uint32_t GetUniformCount() const { return m_uniforms.GetLength(); }
    const UniformDeclaration *GetUniform(uint32_t index) const { return m_uniforms.GetAt(index); }

    // The inline texts in the system ANSI code page (null-terminated, empty
    // when none) and the "src" paths.
    KSystem::KArray<char> m_lightingText;
    KSystem::KString m_strLightingSrc;
    KSystem::KArray<char> m_vertexText;
    KSystem::KString m_strVertexSrc;
    KSystem::KArray<char> m_fragmentText;
    KSystem::KString m_strFragmentSrc;
    KSystem::KArray<char> m_geometryText;
    KSystem::KString m_strGeometrySrc;

protected:
    void ReadFeature(KSystem::KXMLDocument &feature);
    void ReadUniforms(KSystem::KXMLDocument &uniforms);
    // One source element: its "src", else its text into the piece; true
    // when the text was taken.
    static bool ReadSource(KSystem::KXMLDocument &element, KSystem::KString &strSrc, KSystem::KArray<char> &text,
                           KGLOpenGLShaderProgram::SourcePiece &piece);

    KSystem::KObjectArray<UniformDeclaration> m_uniforms;
};

} // namespace KovaraGL
