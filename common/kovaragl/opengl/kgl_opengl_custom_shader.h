// The OpenGL form of a custom shader: a GLSL program put together from the
// default shader's source library under the control of a shader
// descriptor, with a table of named, typed uniforms.
//
// The source assembly writes a vertex and a fragment preamble from the
// descriptor (version line, extensions, render targets and the feature
// switches), chooses the library's pieces for the descriptor's base kind
// and puts the descriptor's own pieces in their places.  Uniforms are
// declared after the link (effect shaders do it in OnProgramLinked), set by
// index from any thread and uploaded only when they changed: at once when
// the shader is the current program on the context's thread, else when the
// shader is next begun.  Sampler uniforms take texture units of their own
// (2, 3, 5, 6, ... 34, at most 32 in all) and EndShader unbinds them.
//
// Source: win32/kovaragl/opengl/kgl_opengl_custom_shader.cpp.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLOpenGLCustomShader : public KGLOpenGLDefaultShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLCustomShader)

public:
    // One declared uniform.
    struct UniformRecord
    {
        int32_t location;
        // Sampler uniforms: the first texture slot given to it.
        int32_t firstSlot;
        K3DCustomShader::UniformValue value;
        // Changed since its last upload.
        bool dirty;
    };

    enum : uint32_t
    {
        // Texture slots sampler uniforms may take in all.
        MaxTextureSlots = 32,
    };

    explicit KGLOpenGLCustomShader(KGLOpenGLContext *pContext);
    virtual ~KGLOpenGLCustomShader();

    // A name already declared keeps its record; a name the linked program
    // does not use, an invalid type or count, or a sampler that would pass
    // the last texture slot (traced) is not declared.
    void DeclareUniform(const wchar_t *pwszName, int32_t nType, uint32_t nCount) override;
    int32_t FindUniform(const wchar_t *pwszName) override;
    // 0 stored (and uploaded when the shader is current on the context's
    // thread: then the upload's result); 1 for an unknown index, another
    // type, more elements than declared or no data.
    int32_t SetUniform(int32_t index, int32_t nType, const void *pData, uint32_t nCount) override;
    using K3DCustomShader::SetUniform;
    // The default shader's load, then OnProgramLinked.
    int LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener) override;
    // The default shader's begin, then FlushUniforms.
    void BeginShader() override;
    // ResetBindings; the sampler uniforms forget their images and their
    // units are unbound; unit 0 is left active.
    void EndShader() override;
    // Uploads the changed records under the shader's lock.
    void FlushUniforms() override;
    uint32_t GetTextureSlotCount() override { return m_nTextureSlots; }
    // Runs after every successful compile or binary load; nothing here.
    virtual void OnProgramLinked();

    // 0 linked; -1 without multitexture, buffer objects or GLSL (no GL
    // call); else CreateProgram's result.
    int CompileCustomShader(const K3DRenderDevice::DescriptionBlock &descriptor, K3DShaderProgressInterface *pListener);

    uint32_t GetUniformCount() const { return m_uniformTable.GetLength(); }
    // The record at the index, null out of range.
    const UniformRecord *GetUniformRecord(uint32_t index) const;
    // Whether a stored value waits for its upload.
    bool IsUniformsChanged() const { return m_bUniformsChanged; }

    // The texture unit of a slot (2, 3, then slot + 3).
    static int32_t GetSlotUnit(uint32_t nSlot) { return nSlot < 2 ? (int32_t)nSlot + 2 : (int32_t)nSlot + 3; }
    // The GLSL level a descriptor asks for (its version, else chosen from
    // its flags and kind).
    static int32_t GetRequestedLevel(const K3DRenderDevice::DescriptionBlock &descriptor);

    // What the last assembly settled on: the requested and effective GLSL
    // levels, the render-target count and the main preamble, the fragment
    // output lines and the fragment preamble (UTF-16, CR LF ended lines).
    int32_t GetAssembledRequestedLevel() const { return m_nRequestedLevel; }
    int32_t GetAssembledLevel() const { return m_nGLSLVersion; }
    int32_t GetAssembledRenderTargets() const { return m_nRenderTargets; }
    const KSystem::KString &GetMainPreamble() const { return m_strMainPreamble; }
    const KSystem::KString &GetOutputLines() const { return m_strFragmentOutput; }
    const KSystem::KString &GetFragmentPreambleText() const { return m_strFragmentPreamble; }

protected:
    // Uploads one record (0; 1 for an invalid type) and clears its dirty
    // flag.
    int UploadUniform(UniformRecord &record);
    // Binds the image's texture on the active unit nUnit with its filter
    // and wrap; a missing image or texture leaves the unit unbound.
    void BindSamplerImage(KGLImageObject *pImage, int32_t nUnit);
    // True while no program or stage name is held (a failed build then
    // frees what it made).
    bool HoldsNoProgram() const
    {
        return m_nProgram == 0 && m_nVertexShader == 0 && m_nGeometryShader == 0 && m_nFragmentShader == 0;
    }

    KSystem::KStrSortObjectArray<UniformRecord> m_uniformTable;
    uint32_t m_nTextureSlots;
    bool m_bUniformsChanged;
    KSystem::KArray<float> m_matrixScratch;

    int32_t m_nRequestedLevel;
    int32_t m_nRenderTargets;
    KSystem::KString m_strMainPreamble;
    KSystem::KString m_strFragmentPreamble;
};

} // namespace KovaraGL
