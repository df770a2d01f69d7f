// The built-in GLSL shader of the OpenGL renderer, the one that draws every
// ordinary 3D mesh.
//
// One object exists per context and variant (non shading, Gouraud, Phong),
// built on the context's thread.  A build assembles a preamble of #define
// lines fitted to the driver's limits and the process-wide switches, puts
// it in front of the stage lists of the GLSL source library
// (kgl_glsl_source_library.h) and falls back to fewer bones and no morphing
// when the driver refuses the program.  The feature state that the build
// settled on travels with the program binary in the cache.  After every
// build or binary load the 23 attribute and 128 uniform locations are
// looked up by name; a location of -1 is a name the program does not use.
//
// Source: win32/kovaragl/opengl/kgl_opengl_default_shader.cpp.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/kgl_opengl_shader_program.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLOpenGLDefaultShader : public KGLOpenGLShaderProgram
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLDefaultShader)

public:
    enum DefaultVariant : int32_t
    {
        variantNonShading = 0,
        variantGouraud = 1,
        variantPhong = 2,
    };

    // What the program was built for.
    struct FeatureState
    {
        int32_t maxLight;
        uint32_t maxBone;
        uint32_t shadowMapping;
        bool morphing;
        bool instancing;
        bool multiVariantDraw;
    };

    // The attribute slots, in the order of the location table.
    enum Attribute : uint32_t
    {
        a_vVertexPosition,
        a_vVertexNormal,
        a_vVertexMappingX,
        a_vVertexMappingY,
        a_vTextureCoord,
        a_vVertexMulColor,
        a_vVertexAddColor,
        a_vMorphPosition,
        a_vMorphNormal,
        a_vMorphMappingX,
        a_vMorphMappingY,
        a_vMorphTextureCoord,
        a_vMorphMulColor,
        a_vMorphAddColor,
        a_vVertexBoneWeight0,
        a_vVertexBoneWeight4,
        a_vVertexBoneWeight8,
        a_vVertexBoneWeight12,
        a_matInstancingModelView0,
        a_matInstancingModelView1,
        a_matInstancingModelView2,
        a_vInstancingMulColor,
        a_vInstancingAddColor,
    };

    explicit KGLOpenGLDefaultShader(KGLOpenGLContext *pContext);
    virtual ~KGLOpenGLDefaultShader();

    void DeclareUniform(const wchar_t *pwszName, int32_t nType, uint32_t nCount) override;
    // 1 without a retrieved binary; else the format record, the bytes and
    // the five feature properties.
    int GetProgramBinary(K3DShaderBinary &binary) override;
    // The feature properties are checked first: a binary whose present
    // properties lie outside what a build can produce is refused (1) before
    // any GL call, so the caller builds from source and replaces it.
    int LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener) override;
    void EndShader() override;
    void SetPerspectiveView(const float *pMatrix) override;
    void SetViewScale(float sx, float sy, float sz) override;
    void SetModelView(const float *pMatrix, bool bMirrored) override;

    // 0 linked and looked up; -1 without multitexture, buffer objects or
    // GLSL (no GL call); else the last CreateProgram's result.
    int BuildProgram(int32_t nVariant, K3DShaderProgressInterface *pProgress);

    // The preamble steps shared with the custom shaders' source assembly:
    // each appends its #define lines (CR LF ended) and adjusts the state.
    void LimitBoneDefines(KSystem::KString &defines, int32_t nLimit);
    void FitVertexAttributes(KSystem::KString &defines);
    // The feature part of a shader descriptor's block (flags and the three
    // limits) under the current switches.
    static void MakeDefaultFeatures(K3DRenderDevice::DescriptionBlock &descriptor);

    // Fills the 23 attribute and 128 uniform locations.
    void LookUpLocations();

    const FeatureState &GetFeatureState() const { return m_features; }
    // The define list of the last build (retries included), its version
    // line and fragment output declaration, and the two preambles as
    // handed to the compiler.
    const KSystem::KString &GetDefineList() const { return m_strDefines; }
    const KSystem::KString &GetVersionLine() const { return m_strVersionLine; }
    const KSystem::KString &GetFragmentOutput() const { return m_strFragmentOutput; }
    const KSystem::KArray<char> &GetVertexPreamble() const { return m_vertexPreamble; }
    const KSystem::KArray<char> &GetFragmentPreamble() const { return m_fragmentPreamble; }
    int GetAttributeLocation(uint32_t nIndex) const { return nIndex < AttributeTableSize ? m_attributes[nIndex] : -1; }
    int GetUniformLocation(uint32_t nIndex) const { return nIndex < UniformTableSize ? m_uniforms[nIndex] : -1; }
    // The slot of a name in the attribute or uniform table, or -1.
    static int FindAttributeSlot(const char *pszName);
    static int FindUniformSlot(const char *pszName);
    static const char *GetAttributeName(uint32_t nIndex);
    static const char *GetUniformName(uint32_t nIndex);
    // The built-in names "DEFAULT_NON_SHADING", "DEFAULT_GOURAUD",
    // "DEFAULT_PHONG".
    static const wchar_t *GetVariantName(int32_t nVariant);

protected:
    // Builds both preambles from the version line, the define list and the
    // fragment output declaration, converted to the ANSI code page.
    void MakePreambles();
    // Compiles and links the variant's stage lists after the preambles
    // made (the geometry stage with bGeometry); with bFallBacks a refused
    // program is retried with 8, 4 and 0 bones and no morphing.
    int CreateVariantProgram(bool bGeometry, bool bFallBacks, K3DShaderProgressInterface *pProgress);
    // Checks a cached binary's feature properties: false when one that is
    // present is not a decimal integer in its range.
    static bool AreBinaryFeaturesValid(const K3DShaderBinary &binary);

    FeatureState m_features;
    int32_t m_nVariant;
    int32_t m_nGLSLVersion;
    KSystem::KString m_strVersionLine;
    KSystem::KString m_strDefines;
    KSystem::KString m_strFragmentOutput;
    KSystem::KArray<char> m_vertexPreamble;
    KSystem::KArray<char> m_fragmentPreamble;
    int m_attributes[AttributeTableSize];
    int m_uniforms[UniformTableSize];
    float m_viewScale[3];
};

} // namespace KovaraGL
