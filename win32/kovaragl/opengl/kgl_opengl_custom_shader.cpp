// The custom shader: source assembly from a descriptor, the uniform table,
// sampler units and the binary reload.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cstring>
#include <cwchar>
#include <vector>

namespace KovaraGL {

// Builds a GLSL program from a shader descriptor or a stored binary and feeds it named uniforms.
// Compiling turns descriptor flags into #define lines, puts that preamble before library and user
// source pieces and hands the stage lists to CreateProgram. DeclareUniform then needs an existing
// program, SetUniform stores a value and marks it dirty, and BeginShader uploads what is dirty.
// Samplers also take texture slots, whose images EndShader unbinds and forgets, so they have to be
// set again for the next use. m_csShader guards the table walks in FlushUniforms and EndShader.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLCustomShader, KovaraGL::KGLOpenGLDefaultShader)

namespace {

typedef K3DRenderDevice::ShaderDescriptor D;
typedef KGLOpenGLShaderProgram::SourcePiece Piece;

// A preprocessor directive ends with its line, so each line added brings its own line break.
void AddLine(KSystem::KString &text, const wchar_t *pwszLine)
{
    text.AppendText(pwszLine);
    text.AppendText(L"\r\n");
}

// GetTerminatedText is called on a copy, as the text passed in is const. The n + 1 bytes include
// the terminator, so "abc" takes 4 bytes and the buffer can serve as a C string.
void ConvertToAnsi(const KSystem::KString &text, KSystem::KArray<char> &out)
{
    KSystem::KString copy(text);
    KSystem::KAnsiText ansi(copy.GetTerminatedText());
    const char *psz = ansi.Get() != nullptr ? ansi.Get() : "";
    const uint32_t n = (uint32_t)strlen(psz);
    out.Resize(n + 1);
    memcpy(out.GetBuffer(), psz, n + 1);
}

// Either form of source counts as present, plain text or packed data.
bool IsPiecePresent(const Piece &piece)
{
    return piece.text != nullptr || piece.packed != nullptr;
}

// Takes the place of a piece that is left out, so the other pieces keep their positions in the
// stage list.
const Piece s_empty = {"", nullptr, 0};

} // namespace

KGLOpenGLCustomShader::KGLOpenGLCustomShader(KGLOpenGLContext *pContext)
    : KGLOpenGLDefaultShader(pContext), m_nTextureSlots(0), m_bUniformsChanged(false), m_nRequestedLevel(0),
      m_nRenderTargets(0)
{}

KGLOpenGLCustomShader::~KGLOpenGLCustomShader()
{
    m_matrixScratch.Resize(0);
    m_uniformTable.RemoveAll();
}

// Called at the end of a successful compile or binary load. The program exists by then, which
// DeclareUniform requires.
void KGLOpenGLCustomShader::OnProgramLinked() {}

//
// Source assembly
//

int32_t KGLOpenGLCustomShader::GetRequestedLevel(const K3DRenderDevice::DescriptionBlock &descriptor)
{
    // An explicit version wins; otherwise the first matching feature decides, tested from the
    // highest level down. A Phong descriptor without flagNoStdGeometryShader asks for 150, a
    // Gouraud one with no flags for 140, and 0 means that no feature sets a minimum.
    // CompileCustomShader lowers the answer to what the context offers.
    if (descriptor.version != 0)
        return (int32_t)descriptor.version;
    const uint32_t flags = descriptor.flags;
    if ((flags & D::flagGeometryStage) != 0)
        return 150;
    if (descriptor.baseShader == D::basePhong && (flags & D::flagNoStdGeometryShader) == 0)
        return 150;
    // The flag opts out, so a descriptor that says nothing about multi-shaped draws already needs
    // 140.
    if ((flags & D::flagNoMultiShapedDraw) == 0)
        return 140;
    if ((flags & (D::flagComputeDepth | D::flagMultiRenderTarget)) != 0)
        return 130;
    return 0;
}

int KGLOpenGLCustomShader::CompileCustomShader(const K3DRenderDevice::DescriptionBlock &descriptor,
                                               K3DShaderProgressInterface *pListener)
{
    // Without multitexture, buffer objects and shaders the call ends before any member is changed.
    if (!g_glMultitexture || !g_glBufferObject || !g_glShader)
        return -1;
    KGLOpenGLContext *const pContext = m_pContext;
    const uint32_t flags = descriptor.flags;
    const int32_t kind = descriptor.baseShader;
    const bool bShading = (flags & D::flagBaseShader) != 0;
    const bool bGeometryContext = pContext != nullptr && pContext->HasGeometryShader();

    // 1. Feature state.
    m_features.maxLight = 8;
    m_features.maxBone = 16;
    m_features.shadowMapping = 2;
    m_features.morphing = true;
    m_features.instancing = false;
    m_features.multiVariantDraw = false;
    // The features were just reset to their defaults, so nothing carries over from an earlier
    // compile. Instancing and multi-variant draws are turned on together here, but
    // flagInstancedDraw later replaces the instancing value with g_glInstancedDraw alone.
    if (pContext != nullptr && pContext->HasMultiVariantDraw() && (flags & D::flagNoMultiShapedDraw) == 0)
    {
        m_features.instancing = true;
        m_features.multiVariantDraw = true;
    }
    m_nVariant = kind == D::basePhong ? variantPhong : (kind == D::baseGouraud ? variantGouraud : variantNonShading);

    // 2-4. Levels.
    const int32_t contextLevel = pContext != nullptr ? KGLOpenGLContext::GetGLSLVersionOf(pContext->GetMajorVersion(),
                                                                                          pContext->GetMinorVersion())
                                                     : 0;
    m_nRequestedLevel = GetRequestedLevel(descriptor);
    // The smaller level is used: a request of 150 on a context at 140 compiles as 140, and the
    // geometry stages below, which need 150, are then left out.
    const int32_t Lv = m_nRequestedLevel < contextLevel ? m_nRequestedLevel : contextLevel;
    m_nGLSLVersion = Lv;

    // 5. Version, extensions and render targets.
    KSystem::KString &MP = m_strMainPreamble;
    KSystem::KString &OL = m_strFragmentOutput;
    // MP and OL are references to members, so this drops the text of an earlier compile before new
    // lines are appended.
    MP = nullptr;
    OL = nullptr;
    m_nRenderTargets = 0;
    wchar_t line[80];
    // A level of 0, from a descriptor without demands or from a missing context, also ends up
    // here, and m_nRenderTargets stays 0.
    if (Lv <= 100)
        AddLine(MP, L"#version 100");
    else
    {
        const int32_t maxBuffers = pContext != nullptr ? pContext->GetDrawBufferCount() : 0;
        int32_t R =
            (int32_t)descriptor.renderTargetCount < maxBuffers ? (int32_t)descriptor.renderTargetCount : maxBuffers;
        // From 120 up at least two targets are used where the context has them: one requested with
        // 8 available gives 2, while with only 1 available it stays 1.
        if (Lv >= 120 && R < 2)
            R = 2 < maxBuffers ? 2 : maxBuffers;
        m_nRenderTargets = R;
        swprintf(line, 80, L"#version %d", Lv);
        AddLine(MP, line);
        if ((flags & D::textureArray) != 0)
            AddLine(MP, L"#extension GL_EXT_texture_array : enable");
        if (Lv >= 130)
        {
            AddLine(MP, L"#define _GLSL_VERSION_130_LATER_ 1");
            // The output array goes to OL, apart from MP, because only the fragment stage may
            // declare it. With R = 4, MP gets _MULTIPLE_RENDER_TARGET 4 and OL an fr_FragData
            // array of four.
            if (R >= 2)
            {
                swprintf(line, 80, L"#define _MULTIPLE_RENDER_TARGET %d", R);
                AddLine(MP, line);
                swprintf(line, 80, L"out %ls vec4 fr_FragData[%d] ;", L"", R);
                AddLine(OL, line);
            }
            if ((flags & D::flagComputeDepth) != 0)
                AddLine(MP, L"#define _ENABLE_COMPUTE_DEPTH_ 1");
        }
    }

    // 6. Texture features.
    bool bUVAxisLine = false;
    bool bExtendLine = false;
    if ((flags & D::textureLuminous) == 0)
        AddLine(MP, L"#define _DISABLE_LUMINOUS_TEXTURE 1");
    if ((flags & D::textureNormal) == 0)
    {
        AddLine(MP, L"#define _DISABLE_NORMAL_TEXTURE 1");
        AddLine(MP, L"#define _DISABLE_UV_AXIS_ATTRIBUTE 1");
        // Remembers that the UV axis define is written, because the Phong geometry stage asks for
        // the same line and must not add it twice.
        bUVAxisLine = true;
    }
    if ((flags & D::textureAlpha) == 0)
        AddLine(MP, L"#define _DISABLE_ALPHA_MAPPING 1");
    if ((flags & D::textureHeight) == 0)
        AddLine(MP, L"#define _DISABLE_HEIGHT_TEXTURE 1");
    if ((flags & D::textureSpecular) == 0)
        AddLine(MP, L"#define _DISABLE_SPECULAR_TEXTURE 1");
    if ((flags & D::textureGlobalAO) == 0)
        AddLine(MP, L"#define _DISABLE_LIGHTMAP_AO_TEXTURE 1");
    else if (m_features.multiVariantDraw)
    {
        AddLine(MP, L"#define _ENABLE_EXTEND_ATTR_ 1");
        bExtendLine = true;
    }
    // Reached with bExtendLine set when the textureGlobalAO branch has already written this
    // define, which then is not repeated.
    if (m_features.multiVariantDraw && (flags & D::flagExAttrElements) != 0 && !bExtendLine)
        AddLine(MP, L"#define _ENABLE_EXTEND_ATTR_ 1");

    // 7. Bones.
    if ((flags & D::flagLimitBone) != 0)
        LimitBoneDefines(MP, (int32_t)descriptor.limitBone);

    // 8. Shading.
    bool bShadingLine = false;
    if (!bShading)
    {
        AddLine(MP, L"#define _DISABLE_SHADING 1");
        AddLine(MP, L"#define _DISABLE_SHADOWMAPPING 1");
        // The feature value follows the define, so that m_features and the source text agree that
        // there are no shadow maps.
        m_features.shadowMapping = 0;
        bShadingLine = true;
    }
    else
    {
        if ((flags & D::textureEnvironment) == 0)
            AddLine(MP, L"#define _DISABLE_ENVIRONMENT_MAPPING 1");
        else
        {
            if ((flags & D::textureRefraction) == 0)
                AddLine(MP, L"#define _DISABLE_REFRACTION_MAPPING 1");
            // A cube map needs the context's support as well as the flag; lacking either, the
            // define turns it off.
            if ((flags & D::textureCubeMap) == 0 || pContext == nullptr || !pContext->HasCubeMap())
                AddLine(MP, L"#define _DISABLE_ENVIRONMENT_CUBMAP 1");
            if ((flags & D::textureSphereMap) == 0)
                AddLine(MP, L"#define _DISABLE_ENVIRONMENT_SPHERE 1");
            if ((flags & D::textureViewportMap) == 0)
                AddLine(MP, L"#define _DISABLE_ENVIRONMENT_VIEWPORT 1");
        }
        if ((flags & D::flagLimitShadowmap) != 0)
        {
            // A limit of 0 or 1 lowers the define and m_features.shadowMapping together. A limit
            // of 2 or more changes nothing and leaves the 2 set in step 1.
            if (descriptor.limitShadowmap == 0)
            {
                AddLine(MP, L"#define _DISABLE_SHADOWMAPPING 1");
                m_features.shadowMapping = 0;
            }
            else if (descriptor.limitShadowmap == 1)
            {
                AddLine(MP, L"#define _DISABLE_SHADOWMAPPING_2 1");
                m_features.shadowMapping = 1;
            }
        }
        // Without a lighting piece subShaderFlags is ignored, so no define announces user code
        // that is not in the stage lists.
        if (IsPiecePresent(descriptor.lightingPiece))
        {
            static const struct
            {
                uint32_t bit;
                const wchar_t *pwszLine;
            } s_user[] = {{D::subShaderLighting, L"#define _USER_SUB_LIGHTING 1"},
                          {D::subShaderShading, L"#define _USER_SUB_SHADING 1"},
                          {D::subShaderFogging, L"#define _USER_SUB_FOGGING 1"},
                          {D::subShaderSamplingDiffusion, L"#define _USER_SUB_DIFFUSION 1"},
                          {D::subShaderSamplingEmission, L"#define _USER_SUB_EMISSION 1"},
                          {D::subShaderSamplingNormal, L"#define _USER_SUB_NORMAL 1"}};
            for (const auto &u : s_user)
                if ((descriptor.subShaderFlags & u.bit) != 0)
                    AddLine(MP, u.pwszLine);
        }
    }

    // 9. Material texture kinds.
    if ((flags & D::textureArray) != 0)
    {
        // An array texture sets the 3D define as well, and it wins when both texture flags are
        // given.
        AddLine(MP, L"#define _ENABLE_MATERIAL_TEXTURE_3D 1");
        AddLine(MP, L"#define _ENABLE_MATERIAL_TEXTURE_ARRAY 1");
    }
    else if ((flags & D::texture3D) != 0)
        AddLine(MP, L"#define _ENABLE_MATERIAL_TEXTURE_3D 1");

    // 10-11. Instancing and the vertex attributes.
    if ((flags & D::flagInstancedDraw) != 0)
        m_features.instancing = g_glInstancedDraw;
    // Called once the feature values are settled; no later step of this function sets one.
    FitVertexAttributes(MP);

    // 13. Stage lists.
    const bool bLighting = bShading && IsPiecePresent(descriptor.lightingPiece);
    const bool bVertexPiece = IsPiecePresent(descriptor.vertexPiece);
    const bool bFragmentPiece = IsPiecePresent(descriptor.fragmentPiece);
    // Sized for the longest lists, with slot 0 kept for the preamble: Gouraud fills 1 + 7 = 8
    // vertex pieces and Phong 1 + 10 = 11 fragment pieces. A piece added to one of those lists
    // needs a larger array.
    Piece vertex[8];
    Piece geometry[2];
    Piece fragment[11];
    uint32_t nVertex = 1, nGeometry = 0, nFragment = 1;
    auto P = [](GLSLPiece id) { return GetGLSLSourcePiece(id); };
    auto pick = [&](bool b, GLSLPiece id) { return b ? P(id) : s_empty; };
    if (kind == D::basePhong)
    {
        // Phong puts the lighting piece into the fragment stage. Shading pieces that are switched
        // off are replaced by s_empty, so the list length does not depend on the flags.
        for (const Piece &p : {P(glslPieceA), P(glslPieceB), P(glslPieceC), P(glslPieceD), pick(bShading, glslPieceH),
                               bVertexPiece ? descriptor.vertexPiece : P(glslPieceE)})
            vertex[nVertex++] = p;
        for (const Piece &p :
             {P(glslPieceA), P(glslPieceF), P(glslPieceC), P(glslPieceG), pick(bShading, glslPieceH),
              pick(bShading, glslPieceI), bLighting ? descriptor.lightingPiece : s_empty, pick(bShading, glslPieceJ),
              P(glslPieceM), bFragmentPiece ? descriptor.fragmentPiece : P(glslPieceK)})
            fragment[nFragment++] = p;
    }
    else if (kind == D::baseGouraud)
    {
        // Gouraud puts the lighting piece into the vertex stage instead, ahead of the vertex
        // piece; the fragment list below never receives it.
        for (const Piece &p :
             {P(glslPieceB), P(glslPieceC), pick(bShading, glslPieceH), bLighting ? descriptor.lightingPiece : s_empty,
              pick(bShading, glslPieceJ), P(glslPieceD), bVertexPiece ? descriptor.vertexPiece : P(glslPieceE2)})
            vertex[nVertex++] = p;
        for (const Piece &p : {P(glslPieceF), P(glslPieceC), P(glslPieceG), P(glslPieceM)})
            fragment[nFragment++] = p;
        if (bFragmentPiece)
            for (const Piece &p : {s_empty, s_empty, descriptor.fragmentPiece})
                fragment[nFragment++] = p;
        else
            for (const Piece &p : {P(glslPieceH), P(glslPieceI), P(glslPieceK2)})
                fragment[nFragment++] = p;
    }
    else
    {
        for (const Piece &p :
             {P(glslPieceB), P(glslPieceC), P(glslPieceD), bVertexPiece ? descriptor.vertexPiece : P(glslPieceE2)})
            vertex[nVertex++] = p;
        for (const Piece &p : {P(glslPieceF), P(glslPieceC), P(glslPieceG), P(glslPieceM)})
            fragment[nFragment++] = p;
        if (bFragmentPiece)
            fragment[nFragment++] = descriptor.fragmentPiece;
        else
            for (const Piece &p : {P(glslPieceH), P(glslPieceI), P(glslPieceK2)})
                fragment[nFragment++] = p;
    }

    // 14. The geometry stage.
    const bool bUserGeometry = (flags & D::flagGeometryStage) != 0 && bGeometryContext && Lv >= 150;
    // Phong gets the library's geometry piece unless the descriptor opts out. A user piece
    // overwrites geometry[1] further down, so the two are never linked together.
    if (kind == D::basePhong)
    {
        if (bGeometryContext && Lv >= 150 && (flags & D::flagNoStdGeometryShader) == 0)
        {
            if (!bUVAxisLine)
                AddLine(MP, L"#define _DISABLE_UV_AXIS_ATTRIBUTE 1");
            AddLine(MP, L"#define _LINK_GEOMETRY_SHADER 1");
            nGeometry = 2;
            geometry[1] = P(glslPieceL);
        }
    }
    else
    {
        if (bUserGeometry)
            AddLine(MP, L"#define _LINK_GEOMETRY_SHADER 1");
        if (kind != D::baseGouraud && bShading && !bShadingLine)
            AddLine(MP, L"#define _DISABLE_SHADING 1");
    }
    if (bUserGeometry)
    {
        nGeometry = 2;
        geometry[1] = descriptor.geometryPiece;
    }

    // 12. The fragment preamble; both in the ANSI code page.
    m_strFragmentPreamble = MP;
    // Done only now, after step 14, because the geometry stage may still add defines to MP. The
    // fragment text is the finished MP followed by the output declaration, while the vertex and
    // geometry stages share plain MP.
    m_strFragmentPreamble.Append(OL);
    m_strVersionLine = nullptr;
    m_strDefines = MP;
    ConvertToAnsi(MP, m_vertexPreamble);
    ConvertToAnsi(m_strFragmentPreamble, m_fragmentPreamble);
    // These pieces point into member buffers, not copies, so the two preamble arrays must not be
    // resized until CreateProgram has returned.
    vertex[0] = {m_vertexPreamble.GetBuffer(), nullptr, 0};
    geometry[0] = {m_vertexPreamble.GetBuffer(), nullptr, 0};
    fragment[0] = {m_fragmentPreamble.GetBuffer(), nullptr, 0};

    // 15. Compile.
    const bool bEmpty = HoldsNoProgram();
    // bEmpty is taken before this call, because a failed build may leave stages and a program
    // behind. Only an object that held no program beforehand is released after a failure.
    const int nResult =
        CreateProgram(vertex, nVertex, nGeometry != 0 ? geometry : nullptr, nGeometry, fragment, nFragment, pListener);
    if (nResult == 0)
    {
        // The locations are looked up first, so that OnProgramLinked finds them ready.
        LookUpLocations();
        OnProgramLinked();
    }
    else if (bEmpty)
        ReleaseShader(); // the failed stages and program, on this thread
    return nResult;
}

//
// Uniforms
//

const KGLOpenGLCustomShader::UniformRecord *KGLOpenGLCustomShader::GetUniformRecord(uint32_t index) const
{
    // A null result means either an index past the end or an entry that has no record.
    if (index >= m_uniformTable.GetLength())
        return nullptr;
    return m_uniformTable[index]->m_value;
}

void KGLOpenGLCustomShader::DeclareUniform(const wchar_t *pwszName, int32_t nType, uint32_t nCount)
{
    // Refusals are not reported to the caller, here or below. A uniform that passes gets a record
    // filled with zeros, which for a sampler are null images.
    if (pwszName == nullptr || nType < 0 || nType > typeSampler || nCount == 0)
        return;
    // The first declaration stands: repeating a name that has a record is ignored, even with
    // another type or count.
    const int index = m_uniformTable.Search(pwszName);
    if (index >= 0 && m_uniformTable[(uint32_t)index]->m_value != nullptr)
        return;
    // Without a program no name is used.
    if (GetProgramName() == 0)
        return;
    KSystem::KAnsiText name(pwszName);
    if (name.Get() == nullptr)
        return;
    const GLint location = GL::glGetUniformLocation(GetProgramName(), name.Get());
    CheckGLError("glGetUniformLocation");
    // OpenGL gives a negative location for a name the program does not use, for instance one the
    // linker dropped, and such a name gets no record.
    if (location < 0)
        return;
    // m_nTextureSlots never exceeds MaxTextureSlots, so the subtraction cannot wrap. With 30 of 32
    // slots taken, an array of two samplers still fits and one of three is refused.
    if (nType == typeSampler && nCount > MaxTextureSlots - m_nTextureSlots)
    {
        // Units past the 32nd slot lie beyond the context's unit table.
        KSystem::Trace("sampler uniform '%s' refused: more than %u texture slots.\n", name.Get(),
                       (unsigned)MaxTextureSlots);
        return;
    }
    // Computed in 64 bits, because a 32-bit product could wrap for a huge count and pass the limit
    // below with too small a store.
    const uint64_t nBytes = (uint64_t)nCount * GetElementSize(nType);
    if (nBytes > 0x7FFFFFFFu)
        return;
    UniformRecord *pRecord = new UniformRecord;
    if (pRecord == nullptr)
        return;
    pRecord->location = location;
    pRecord->firstSlot = -1;
    // Dirty from the start, so that the zeros, or a sampler's unit numbers, reach the program with
    // the next flush.
    pRecord->dirty = true;
    {
        std::vector<uint8_t> zeros((size_t)nBytes, 0);
        if (pRecord->value.Assign(nType, zeros.data(), nCount) != 0)
        {
            delete pRecord;
            return;
        }
    }
    if (index >= 0)
    {
        // An entry left without a record takes the new one.
        m_uniformTable[(uint32_t)index]->m_value = pRecord;
    }
    else if (m_uniformTable.SetAs(pwszName, pRecord) < 0)
    {
        delete pRecord;
        return;
    }
    // Slots are taken only once the record is in the table, so the failures above use none up. An
    // array of 3 declared when 4 slots are taken gets firstSlot 4 and moves the count to 7.
    if (nType == typeSampler)
    {
        pRecord->firstSlot = (int32_t)m_nTextureSlots;
        m_nTextureSlots += nCount;
    }
    m_bUniformsChanged = true;
}

int32_t KGLOpenGLCustomShader::FindUniform(const wchar_t *pwszName)
{
    // Whatever negative value the search gives becomes -1, which SetUniform refuses.
    const int index = m_uniformTable.Search(pwszName);
    return index >= 0 ? index : -1;
}

int32_t KGLOpenGLCustomShader::SetUniform(int32_t index, int32_t nType, const void *pData, uint32_t nCount)
{
    if (index < 0 || (uint32_t)index >= m_uniformTable.GetLength())
        return 1;
    UniformRecord *pRecord = m_uniformTable[(uint32_t)index]->m_value;
    // The type must equal the declared one, but nCount may be smaller: writing 2 elements of a
    // float array of 4 leaves the last two as they were. A refused call changes nothing.
    if (pRecord == nullptr || nType < 0 || nType > typeSampler || nType != pRecord->value.GetType() ||
        nCount > pRecord->value.GetCount() || (nCount != 0 && pData == nullptr))
        return 1;
    const bool bChangedBefore = m_bUniformsChanged;
    if (nCount != 0)
    {
        // Cannot overflow, since nCount lies within the declared count, whose size DeclareUniform
        // keeps at or below 0x7FFFFFFF bytes.
        const uint32_t nBytes = nCount * GetElementSize(nType);
        void *pStore = const_cast<void *>(pRecord->value.GetData());
        // Equal data is not marked as changed, which spares an upload for values set again on
        // every draw.
        if (memcmp(pStore, pData, nBytes) != 0)
        {
            // For a sampler these bytes are image pointers, and copying them takes no reference;
            // EndShader sets them back to null.
            memcpy(pStore, pData, nBytes);
            pRecord->dirty = true;
            m_bUniformsChanged = true;
        }
        // An image may have new pixels behind the same pointer: sampler
        // values always go up again.
        if (nType == typeSampler)
        {
            pRecord->dirty = true;
            m_bUniformsChanged = true;
        }
    }
    // glUniform calls act on the program in use in the calling thread's context, so an immediate
    // upload needs both conditions. Otherwise the value waits for FlushUniforms.
    if (m_pContext != nullptr && m_pContext->GetCurrentProgram() == this && m_pContext->IsContextThread())
    {
        const int nResult = UploadUniform(*pRecord);
        // The flag goes back to its former value rather than to false, because other uniforms may
        // still be waiting for a flush.
        if (nResult == 0)
            m_bUniformsChanged = bChangedBefore;
        return nResult;
    }
    return 0;
}

int KGLOpenGLCustomShader::UploadUniform(UniformRecord &record)
{
    // Sends the whole declared array, even when SetUniform changed only part of it, and requires
    // this program to be in use. The dirty mark is cleared only at the end, so a return of 1
    // leaves it set.
    const int32_t nType = record.value.GetType();
    const uint32_t n = record.value.GetCount();
    const GLint loc = record.location;
    const void *pData = record.value.GetData();
    const float *pf = static_cast<const float *>(pData);
    const GLint *pi = static_cast<const GLint *>(pData);
    switch (nType)
    {
    case typeInt:
        if (n == 1)
        {
            GL::glUniform1i(loc, pi[0]);
            CheckGLError("glUniform1i");
        }
        else
        {
            GL::glUniform1iv(loc, (GLsizei)n, pi);
            CheckGLError("glUniform1iv");
        }
        break;
    case typeFloat:
        if (n == 1)
        {
            GL::glUniform1f(loc, pf[0]);
            CheckGLError("glUniform1f");
        }
        else
        {
            GL::glUniform1fv(loc, (GLsizei)n, pf);
            CheckGLError("glUniform1fv");
        }
        break;
    case typeVec2:
        if (n == 1)
        {
            GL::glUniform2f(loc, pf[0], pf[1]);
            CheckGLError("glUniform2f");
        }
        else
        {
            GL::glUniform2fv(loc, (GLsizei)n, pf);
            CheckGLError("glUniform2fv");
        }
        break;
    case typeVec3:
        if (n == 1)
        {
            GL::glUniform3f(loc, pf[0], pf[1], pf[2]);
            CheckGLError("glUniform3f");
        }
        else
        {
            GL::glUniform3fv(loc, (GLsizei)n, pf);
            CheckGLError("glUniform3fv");
        }
        break;
    case typeVec4:
        if (n == 1)
        {
            GL::glUniform4f(loc, pf[0], pf[1], pf[2], pf[3]);
            CheckGLError("glUniform4f");
        }
        else
        {
            GL::glUniform4fv(loc, (GLsizei)n, pf);
            CheckGLError("glUniform4fv");
        }
        break;
    case typeMat2:
    case typeMat3:
    case typeMat4: {
        // Row-major in the engine, column-major for OpenGL.
        const uint32_t d = nType == typeMat2 ? 2 : (nType == typeMat3 ? 3 : 4);
        const uint32_t nFloats = n * d * d;
        // The scratch buffer is shared by the matrix uniforms and only grows here: one 4x4 matrix
        // needs 16 floats, three need 48.
        if (m_matrixScratch.GetLength() < nFloats && m_matrixScratch.Resize(nFloats) != 0)
            return 1;
        float *pOut = m_matrixScratch.GetBuffer();
        // Swaps rows and columns within each matrix, so OpenGL can be told GL_FALSE for its
        // transpose argument. The 2x2 rows 1 2 / 3 4 are stored as 1 2 3 4 and go out as 1 3 2 4.
        for (uint32_t m = 0; m < n; ++m)
            for (uint32_t r = 0; r < d; ++r)
                for (uint32_t c = 0; c < d; ++c)
                    pOut[m * d * d + c * d + r] = pf[m * d * d + r * d + c];
        if (nType == typeMat2)
        {
            GL::glUniformMatrix2fv(loc, (GLsizei)n, GL_FALSE, pOut);
            CheckGLError("glUniformMatrix2fv");
        }
        else if (nType == typeMat3)
        {
            GL::glUniformMatrix3fv(loc, (GLsizei)n, GL_FALSE, pOut);
            CheckGLError("glUniformMatrix3fv");
        }
        else
        {
            GL::glUniformMatrix4fv(loc, (GLsizei)n, GL_FALSE, pOut);
            CheckGLError("glUniformMatrix4fv");
        }
        break;
    }
    case typeSampler: {
        // The program receives unit numbers, not textures: the record's slot gives the unit, the
        // number goes into the uniform and the image is bound to that unit.
        KGLImageObject *const *ppImages = static_cast<KGLImageObject *const *>(pData);
        if (n == 1)
        {
            const int32_t u = GetSlotUnit((uint32_t)record.firstSlot);
            GL::glUniform1i(loc, u);
            CheckGLError("glUniform1i");
            ActivateUnit(u);
            BindSamplerImage(ppImages[0], u);
        }
        else
        {
            // Each element takes the slot after the previous one, so firstSlot 3 with two elements
            // uses slots 3 and 4. DeclareUniform keeps n within MaxTextureSlots, which makes this
            // array large enough.
            GLint units[MaxTextureSlots];
            for (uint32_t j = 0; j < n && j < MaxTextureSlots; ++j)
            {
                units[j] = GetSlotUnit((uint32_t)record.firstSlot + j);
                ActivateUnit(units[j]);
                BindSamplerImage(ppImages[j], units[j]);
            }
            GL::glUniform1iv(loc, (GLsizei)n, units);
            CheckGLError("glUniform1iv");
        }
        // Leaves unit 0 active, as EndShader does, so later texture calls do not land on the last
        // sampler's unit.
        ActivateUnit(0);
        break;
    }
    default:
        return 1;
    }
    record.dirty = false;
    return 0;
}

void KGLOpenGLCustomShader::BindSamplerImage(KGLImageObject *pImage, int32_t nUnit)
{
    // Binds on whichever unit is active, so the caller has to activate nUnit first; the number
    // itself serves only the context's record of bindings.
    KGLOpenGLTextureBuffer::GLResource *pResource = nullptr;
    if (pImage != nullptr && m_pContext != nullptr)
    {
        KGLImageRect placement;
        pResource = KGLOpenGLTextureBuffer::GetTextureResource(m_pContext, pImage, &placement);
    }
    if (pResource == nullptr || pResource->m_nTexture == 0)
    {
        // Nothing of an earlier draw stays on the unit.
        uint32_t recorded = GL_TEXTURE_2D;
        // Unbinds with the recorded target, because an OpenGL unit keeps a separate binding for
        // each target and unbinding another one would leave the old texture in place.
        if (m_pContext != nullptr && m_pContext->GetTextureBinding(nUnit, &recorded))
        {
            glBindTexture(recorded, 0);
            CheckGLError("glBindTexture(GL_TEXTURE_2D)");
            m_pContext->SetTextureBinding(nUnit, nullptr, GL_TEXTURE_2D);
        }
        return;
    }
    const uint32_t target = pResource->m_target;
    // An array texture has no fixed-function enable (enabling it is an
    // error the check would report on every draw).
    if (target != GL_TEXTURE_2D_ARRAY)
    {
        glEnable(target);
        CheckGLError("glEnable(GL_TEXTURE_2D)");
    }
    // Has to come before the glTexParameteri calls, which change the texture currently bound to
    // the target.
    glBindTexture(target, pResource->m_nTexture);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    // The mipmap filter is chosen only when mipmaps are both wanted and built, since OpenGL treats
    // a texture with missing levels as incomplete under that filter.
    const bool bMipmaps =
        pResource->m_pOwner != nullptr && pResource->m_pOwner->IsMipmapsWanted() && pResource->m_bMipmapsBuilt != 0;
    if (bMipmaps)
    {
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_LINEAR_MIPMAP_LINEAR)");
    }
    else
    {
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint)pResource->m_filter);
        CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
    }
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint)pResource->m_filter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
    glTexParameteri(target, GL_TEXTURE_WRAP_S, (GLint)pResource->m_wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
    glTexParameteri(target, GL_TEXTURE_WRAP_T, (GLint)pResource->m_wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");
    // Records the owner and target so that EndShader can unbind the right one. Units above 31 are
    // not recorded, the same limit EndShader applies.
    if (nUnit <= 31)
        m_pContext->SetTextureBinding(nUnit, pResource->m_pOwner, target);
}

void KGLOpenGLCustomShader::FlushUniforms()
{
    // Spares the lock and the walk over the table when nothing has changed since the last flush.
    if (!m_bUniformsChanged)
        return;
    KSystem::KCriticalSectionLock lock(&m_csShader);
    for (uint32_t i = 0; i < m_uniformTable.GetLength(); ++i)
    {
        UniformRecord *pRecord = m_uniformTable[i]->m_value;
        if (pRecord != nullptr && pRecord->dirty)
            UploadUniform(*pRecord);
    }
    m_bUniformsChanged = false;
}

void KGLOpenGLCustomShader::BeginShader()
{
    // The base class goes first, because the uploads that follow apply to the program in use.
    KGLOpenGLDefaultShader::BeginShader();
    FlushUniforms();
}

void KGLOpenGLCustomShader::EndShader()
{
    ResetBindings();
    // A shader without samplers has no image pointers to forget and no units to unbind.
    if (m_nTextureSlots == 0)
        return;
    {
        KSystem::KCriticalSectionLock lock(&m_csShader);
        for (uint32_t i = 0; i < m_uniformTable.GetLength(); ++i)
        {
            UniformRecord *pRecord = m_uniformTable[i]->m_value;
            if (pRecord == nullptr || pRecord->value.GetType() != typeSampler)
                continue;
            void **ppImages = static_cast<void **>(const_cast<void *>(pRecord->value.GetData()));
            for (uint32_t j = 0; j < pRecord->value.GetCount(); ++j)
                if (ppImages[j] != nullptr)
                {
                    // Forgets the image, so no pointer to it is kept between draws. The dirty mark
                    // makes the next flush visit this sampler again, and if no new image was set
                    // by then, BindSamplerImage treats it as an empty unit.
                    ppImages[j] = nullptr;
                    pRecord->dirty = true;
                    m_bUniformsChanged = true;
                }
        }
    }
    // Goes by slot rather than by record, so single samplers and arrays are handled alike: with 7
    // slots taken, k runs from 0 to 6. Only units with a recorded binding are unbound.
    for (uint32_t k = 0; k < m_nTextureSlots; ++k)
    {
        const int32_t u = GetSlotUnit(k);
        ActivateUnit(u);
        uint32_t target = GL_TEXTURE_2D;
        if (u <= 31 && m_pContext != nullptr && m_pContext->GetTextureBinding(u, &target))
        {
            glBindTexture(target, 0);
            CheckGLError("glBindTexture(GL_TEXTURE_2D)");
            m_pContext->SetTextureBinding(u, nullptr, GL_TEXTURE_2D);
        }
    }
    ActivateUnit(0);
}

//
// Binaries
//

int KGLOpenGLCustomShader::LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener)
{
    // A custom build without the base shader keeps no shadow map, so its
    // binary says 0.
    if (!AreBinaryFeaturesValid(binary, 0))
        return 1;
    // Taken before the load for the same reason as in CompileCustomShader: a failure releases only
    // an object that held no program to begin with.
    const bool bEmpty = HoldsNoProgram();
    const int nResult = KGLOpenGLShaderProgram::LoadProgramBinary(binary, pListener);
    if (nResult != 0)
    {
        // Leaves no half-made program: the same object then compiles from
        // source, and a caller off the context thread has nothing to free.
        if (bEmpty)
            ReleaseShader();
        return nResult;
    }
    // The binary's features are read only after the load has succeeded, and before
    // OnProgramLinked, so the hook sees values that belong to the new program.
    ReadBinaryFeatures(binary);
    OnProgramLinked();
    return 0;
}

} // namespace KovaraGL
