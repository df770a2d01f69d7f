// The default shader: preambles, stage lists, fall-backs, binaries and the
// location look-up.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cstring>

namespace KovaraGL {

// Builds, restores and queries one GLSL program in a non-shading, Gouraud or Phong variant. A
// build turns driver capabilities and the context's static limits into a version line and a list
// of defines, while m_features records what the program can do. MakePreambles turns those texts
// into the first source piece of each stage, and CreateVariantProgram compiles them with the
// library pieces, retrying with fewer bones and no morphing on failure. Loading a binary skips all
// of that and takes the features from stored properties. Both paths end in LookUpLocations, which
// fills m_attributes and m_uniforms from the name tables by index, so it has to run after a
// program exists.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLDefaultShader, KovaraGL::KGLOpenGLShaderProgram)

namespace {

// The position in this table is the slot number: LookUpLocations stores the location of entry i in
// m_attributes[i], so reordering names silently moves them to other slots. A missing name would
// leave a null pointer at the end, which the strcmp in FindAttributeSlot can't take. The four bone
// weight names step by 4 because each attribute carries weights for four bones, which is the unit
// FitVertexAttributes counts in.
const char *const s_attributeNames[KGLOpenGLShaderProgram::AttributeTableSize] = {
    "a_vVertexPosition",         "a_vVertexNormal",           "a_vVertexMappingX",
    "a_vVertexMappingY",         "a_vTextureCoord",           "a_vVertexMulColor",
    "a_vVertexAddColor",         "a_vMorphPosition",          "a_vMorphNormal",
    "a_vMorphMappingX",          "a_vMorphMappingY",          "a_vMorphTextureCoord",
    "a_vMorphMulColor",          "a_vMorphAddColor",          "a_vVertexBoneWeight0",
    "a_vVertexBoneWeight4",      "a_vVertexBoneWeight8",      "a_vVertexBoneWeight12",
    "a_matInstancingModelView0", "a_matInstancingModelView1", "a_matInstancingModelView2",
    "a_vInstancingMulColor",     "a_vInstancingAddColor"};

// Slots work as in the attribute table: entry i belongs to m_uniforms[i]. The strings are matched
// exactly against the names in the linked program, so spellings such as u_iMaterialTriming and
// u_vEnvMapingTextureScale have to change together with the GLSL that declares them. Changing one
// side alone makes the look-up fail for that uniform.
const char *const s_uniformNames[KGLOpenGLShaderProgram::UniformTableSize] = {"u_mat4PerspectiveView",
                                                                              "u_mat4CameraView",
                                                                              "u_mat3CameraViewForNormal",
                                                                              "u_mat4ICameraView",
                                                                              "u_mat3ICameraViewForNormal",
                                                                              "u_mat4ModelView",
                                                                              "u_mat3ModelViewForNormal",
                                                                              "u_fpInverseNormal",
                                                                              "u_fpBorderOffset",
                                                                              "u_fpMorphApplication",
                                                                              "u_nBoneCount",
                                                                              "u_mat3BoneRotation",
                                                                              "u_vBoneTranslate",
                                                                              "u_samplerVertex",
                                                                              "u_vVertexTextureScale",
                                                                              "u_bVertexMorphing",
                                                                              "u_bVertexBoneInstance",
                                                                              "u_yVertexMorphingFirst",
                                                                              "u_yNormalMorphingFirst",
                                                                              "u_yVertexMorphingStride",
                                                                              "u_yVertexMorphingInstance",
                                                                              "u_xVertexMorphingInstanceStride",
                                                                              "u_yVertexBoneWeight",
                                                                              "u_yVertexBoneIndex",
                                                                              "u_yVertexBoneMatrix",
                                                                              "u_yVertexBoneMatrixStride",
                                                                              "u_yVertexExAttrElements",
                                                                              "u_xVertexExAttrStride",
                                                                              "u_vLightAmbientColor",
                                                                              "u_vLightAmbientColorMul",
                                                                              "u_countLight",
                                                                              "u_typeLighting",
                                                                              "u_vLightColor",
                                                                              "u_fpLightBrightness",
                                                                              "u_fpLightAttenuationPower",
                                                                              "u_vLightPosition",
                                                                              "u_vLightDirection",
                                                                              "u_fpLightAngle",
                                                                              "u_fpLightGradation",
                                                                              "u_bEnableFog",
                                                                              "u_rgbFogColor",
                                                                              "u_zFogNear",
                                                                              "u_zFogDistance",
                                                                              "u_iEnableShadowmap",
                                                                              "u_mat4PerspectiveShadowmap",
                                                                              "u_mat4ModelViewShadowmap",
                                                                              "u_samplerShadowmap",
                                                                              "u_vShadowmapUnit",
                                                                              "u_fpShadowmapFixErrorGap",
                                                                              "u_fpShadowmapVarErrorGap",
                                                                              "u_iEnableShadowmap2",
                                                                              "u_mat4PerspectiveShadowmap2",
                                                                              "u_mat4ModelViewShadowmap2",
                                                                              "u_samplerShadowmap2",
                                                                              "u_vShadowmapUnit2",
                                                                              "u_fpShadowmapFixErrorGap2",
                                                                              "u_fpShadowmapVarErrorGap2",
                                                                              "u_vEffectMulColor",
                                                                              "u_vEffectAddColor",
                                                                              "u_fpEffectAlpha",
                                                                              "u_bMaterialShading",
                                                                              "u_bMaterialToon",
                                                                              "u_bMaterialDoubleSide",
                                                                              "u_iMaterialTriming",
                                                                              "u_bMaterialNoFogEffect",
                                                                              "u_bMaterialVertexAlpha",
                                                                              "u_vMaterialMulColor",
                                                                              "u_vMaterialAddColor",
                                                                              "u_vMaterialMulShade",
                                                                              "u_vMaterialAddShade",
                                                                              "u_vMaterialSpecularColor",
                                                                              "u_fMaterialAmbient",
                                                                              "u_fMaterialDiffusion",
                                                                              "u_fMaterialBackDiffusion",
                                                                              "u_fMaterialSpecular",
                                                                              "u_fMaterialSpecularPow",
                                                                              "u_fMaterialAlpha",
                                                                              "u_fMaterialDeepness",
                                                                              "u_fMaterialDeepnessPow",
                                                                              "u_fMaterialReflection",
                                                                              "u_fMaterialEmission",
                                                                              "u_vMaterialBackLightMul",
                                                                              "u_vMaterialBackLightAdd",
                                                                              "u_cosShadeCoefficient",
                                                                              "u_fpToonShadeThreshold",
                                                                              "u_fpToonShadeBrightness",
                                                                              "u_fMaterialRimLight",
                                                                              "u_fMaterialRimDeepness",
                                                                              "u_vMaterialRimColor",
                                                                              "u_bMaterialTexture",
                                                                              "u_samplerMaterialTexture",
                                                                              "u_vMaterialTextureScale",
                                                                              "u_vMaterialTextureBase",
                                                                              "u_fpLuminousTexture",
                                                                              "u_samplerLuminousTexture",
                                                                              "u_vLuminousTextureScale",
                                                                              "u_vLuminousTextureBase",
                                                                              "u_typeEnvironmentMapping",
                                                                              "u_typeEnvironmentRefraction",
                                                                              "u_fpRefractionRatio",
                                                                              "u_fpRefractionParam",
                                                                              "u_samplerEnvironmentCube",
                                                                              "u_samplerEnvironmentMapping",
                                                                              "u_samplerViewportMapping",
                                                                              "u_samplerViewportDepth",
                                                                              "u_mat3EnvironmentMapping",
                                                                              "u_vEnvMapingTextureScale",
                                                                              "u_vEnvMapingTextureBase",
                                                                              "u_fpNormalTexture",
                                                                              "u_samplerNormalTexture",
                                                                              "u_vNormalTextureScale",
                                                                              "u_vNormalTextureBase",
                                                                              "u_fpBumpHeight",
                                                                              "u_samplerHeightTexture",
                                                                              "u_vHeightTextureScale",
                                                                              "u_vHeightTextureBase",
                                                                              "u_bMaterialAlphaTexture",
                                                                              "u_fpAlphaCoefficient",
                                                                              "u_fpAlphaBase",
                                                                              "u_samplerAlphaMapping",
                                                                              "u_vAlphaMapingTextureScale",
                                                                              "u_vAlphaMapingTextureBase",
                                                                              "u_bMaterialSpecularTexture",
                                                                              "u_samplerSpecularTexture",
                                                                              "u_vSpecularTextureScale",
                                                                              "u_vSpecularTextureBase",
                                                                              "u_bMaterialGlobalAOTexture",
                                                                              "u_samplerGlobalAOTexture"};

// Indexed by variant number, in the order that BuildProgram's bits give: 0 for no shading, 1 for
// Gouraud, 2 for Phong.
const wchar_t *const s_variantNames[3] = {L"DEFAULT_NON_SHADING", L"DEFAULT_GOURAUD", L"DEFAULT_PHONG"};

// Ends the text with a line break because a GLSL preprocessor directive runs to the end of its
// line; two defines joined without one would become a single broken directive.
void AppendLine(KSystem::KString &text, const wchar_t *pwszLine)
{
    text.AppendText(pwszLine);
    text.AppendText(L"\r\n");
}

// The bone define for a bound, written only while maxBone exceeds it.
void CutBones(KSystem::KString &defines, uint32_t &maxBone, uint32_t nBound)
{
    // The bound can go down but not up, so the cuts may be made in any order. With maxBone 16, a
    // cut to 8 writes the define and sets 8; a later cut to 12 does nothing, and a later cut to 4
    // adds a second define beside the first.
    if (maxBone <= nBound)
        return;
    wchar_t line[48];
    // The longest result, with a ten-digit bound, is 39 characters and the terminator, so it fits
    // in the 48 of the buffer. A longer define name needs this checked again.
    swprintf(line, 48, L"#define _DISABLE_BONE_OVER_%u 1", nBound);
    AppendLine(defines, line);
    maxBone = nBound;
}

// Converts wide text into a zero-terminated char array that the caller keeps, since the converted
// text held by the local KAnsiText goes away on return. A null conversion result counts as empty
// text, so the output holds at least the terminator and its buffer can be passed on as a C string.
void ToAnsi(const KSystem::KString &text, KSystem::KArray<char> &out)
{
    KSystem::KString copy(text);
    KSystem::KAnsiText ansi(copy.GetTerminatedText());
    const char *psz = ansi.Get() != nullptr ? ansi.Get() : "";
    const uint32_t n = (uint32_t)strlen(psz);
    // The extra element is for the terminator, which the memcpy below copies along with the text.
    out.Resize(n + 1);
    memcpy(out.GetBuffer(), psz, n + 1);
}

// A cached property: absent, or a decimal integer (an optional minus sign
// and 1 to 9 digits) in the list of allowed values.
bool IsPropertyAllowed(const K3DShaderBinary &binary, const wchar_t *pwszKey, const int *pAllowed, int nAllowed)
{
    // Two different defaults come back only for an absent key.
    KSystem::KString value = binary.GetProperty(pwszKey, L"0");
    // An absent key passes because ReadBinaryFeatures then uses its own default, and those
    // defaults (8, 16, 2, 1 and 1) are all in the lists that AreBinaryFeaturesValid hands over. A
    // present key returns the same text for both defaults and goes on to be parsed.
    if (value.Compare(binary.GetProperty(pwszKey, L"1")) != 0)
        return true;
    const uint32_t n = value.GetLength();
    uint32_t i = 0;
    bool bNegative = false;
    if (i < n && value.CharCodeAt(0) == L'-')
    {
        bNegative = true;
        ++i;
    }
    // Refuses an empty value and a lone minus sign, where no digits are left. The cap of nine
    // digits keeps the sum below within an int: 999999999 fits in 32 bits, while ten digits might
    // not.
    if (i == n || n - i > 9)
        return false;
    int nValue = 0;
    for (; i < n; ++i)
    {
        // One character that isn't a digit refuses the whole value, so "8x" or " 8" fails instead
        // of being read as 8. Leading zeros are accepted: "08" gives 0 * 10 + 0, then 0 * 10 + 8 =
        // 8.
        const wchar_t c = (wchar_t)value.CharCodeAt((int)i);
        if (c < L'0' || c > L'9')
            return false;
        nValue = nValue * 10 + (c - L'0');
    }
    if (bNegative)
        nValue = -nValue;
    // Compares numbers, not text, so different spellings of an allowed value match. A value such
    // as "-8" parses correctly to -8 and is then refused because no list holds it.
    for (int k = 0; k < nAllowed; ++k)
        if (pAllowed[k] == nValue)
            return true;
    return false;
}

} // namespace

// Starts with the same light, bone, shadow map and morphing values as a build, so the features can
// be read before a program exists. The locations start at -1, the value OpenGL uses for a name
// that isn't found, because 0 is a valid location and would point at a real variable.
KGLOpenGLDefaultShader::KGLOpenGLDefaultShader(KGLOpenGLContext *pContext)
    : KGLOpenGLShaderProgram(pContext), m_nVariant(variantNonShading), m_nGLSLVersion(0)
{
    m_features.maxLight = 8;
    m_features.maxBone = 16;
    m_features.shadowMapping = 2;
    m_features.morphing = true;
    m_features.instancing = false;
    m_features.multiVariantDraw = false;
    for (int &n : m_attributes)
        n = -1;
    for (int &n : m_uniforms)
        n = -1;
    m_viewScale[0] = m_viewScale[1] = m_viewScale[2] = 1.0f;
    InitializeDrawState();
}

KGLOpenGLDefaultShader::~KGLOpenGLDefaultShader() {}

// Ignores the declaration: the uniforms of this shader come from the fixed table s_uniformNames
// and are resolved by LookUpLocations, so there is nothing to register by name.
void KGLOpenGLDefaultShader::DeclareUniform(const wchar_t *, int32_t, uint32_t) {}

void KGLOpenGLDefaultShader::EndShader()
{
    ResetBindings();
}

// Just stores the three factors; no GL call is made here, so a change doesn't reach the program by
// this call alone. The constructor sets them to 1, which means no scaling.
void KGLOpenGLDefaultShader::SetViewScale(float sx, float sy, float sz)
{
    m_viewScale[0] = sx;
    m_viewScale[1] = sy;
    m_viewScale[2] = sz;
}

// Has nothing to send, since DeclareUniform keeps no list of values that would need flushing.
void KGLOpenGLDefaultShader::FlushUniforms() {}

uint32_t KGLOpenGLDefaultShader::GetTextureSlotCount()
{
    return 0;
}

//
// Preambles
//

void KGLOpenGLDefaultShader::LimitBoneDefines(KSystem::KString &defines, int32_t nLimit)
{
    // Rounds the limit up to the next multiple of four, as the shader drops bones in groups of
    // four. A limit of 6 selects the bound 8, and zero or a negative limit removes bones
    // altogether. Above 12 nothing is cut and the full 16 stay; the exact limit is applied to
    // maxBone in BuildProgram after the program has been made.
    if (nLimit <= 0)
        CutBones(defines, m_features.maxBone, 0);
    else if (nLimit <= 4)
        CutBones(defines, m_features.maxBone, 4);
    else if (nLimit <= 8)
        CutBones(defines, m_features.maxBone, 8);
    else if (nLimit <= 12)
        CutBones(defines, m_features.maxBone, 12);
}

void KGLOpenGLDefaultShader::FitVertexAttributes(KSystem::KString &defines)
{
    // Without a context the count is 0, so the code below takes the path for the smallest hardware
    // instead of failing.
    const int32_t V = m_pContext != nullptr ? m_pContext->GetVertexAttributeCount() : 0;
    if (m_features.multiVariantDraw)
    {
        // Morphing is given up for multi-variant drawing whatever the attribute count; the count
        // then decides whether instancing can be used.
        m_features.morphing = false;
        if (V >= 10)
        {
            m_features.instancing = true;
            AppendLine(defines, L"#define _ENABLE_INSTANCING 1");
            AppendLine(defines, L"#define _ENABLE_VT_INSTANCING 1");
            return;
        }
        // With fewer than 10 attributes the multi-variant mode is dropped as well, and the shader
        // falls back to its plainest form without bones, morphing or instancing. BuildProgram
        // reads multiVariantDraw again after this call and so skips the GLSL 140 step.
        m_features.instancing = false;
        m_features.multiVariantDraw = false;
        CutBones(defines, m_features.maxBone, 0);
        AppendLine(defines, L"#define _DISABLE_MORPHING 1");
        return;
    }
    // Rounds up to whole attributes of four bones each: 16 bones need (16 + 3) / 4 = 4 attributes,
    // 12 need 3, and 0 need none.
    int32_t b = (int32_t)(m_features.maxBone + 3) / 4;
    // Counts five attributes for the base vertex, b for the bones and five each for instancing and
    // morphing. The five for instancing are three matrix vectors and two colours. With 16 bones
    // and both features on, that is 5 + 4 + 5 + 5 = 19.
    int32_t need = 5 + b + (m_features.instancing ? 5 : 0) + (m_features.morphing ? 5 : 0);
    if (V < need)
    {
        // Morphing goes first, as it frees five attributes at once. With V = 16 and need = 19 this
        // alone is enough: need drops to 14, and all 16 bones and instancing stay.
        if (m_features.morphing)
        {
            AppendLine(defines, L"#define _DISABLE_MORPHING 1");
            m_features.morphing = false;
            need -= 5;
        }
        if (V < need)
        {
            // Base and instancing take ten attributes together, so below 10 instancing can't fit
            // even without bones and is dropped. From 10 upwards it stays and bones are cut
            // instead.
            if (V < 10 && m_features.instancing)
            {
                m_features.instancing = false;
                need -= 5;
            }
            else
            {
                // need - b is the demand without bones, so r is the number of bones that fit in
                // what is left. With V = 12, instancing on and 16 bones, need is 14 here and r = 4
                // * (12 - (14 - 4)) = 8. As V is below need and b is at most 4, r can't reach 16,
                // so the four cases below cover it.
                const int32_t r = 4 * (V - (need - b));
                if (r <= 0)
                    CutBones(defines, m_features.maxBone, 0);
                else if (r == 4)
                    CutBones(defines, m_features.maxBone, 4);
                else if (r == 8)
                    CutBones(defines, m_features.maxBone, 8);
                else if (r == 12)
                    CutBones(defines, m_features.maxBone, 12);
                // Counts the bone attributes again after the cut, so that need matches the reduced
                // shader. In the example above b goes from 4 to 2 and need from 14 to 12, which
                // equals V.
                const int32_t bNew = (int32_t)(m_features.maxBone + 3) / 4;
                need += bNew - b;
            }
        }
        if (V < need)
            m_features.instancing = false;
    }
    // The define is written last, when instancing has survived all the cuts, so the shader text
    // and m_features agree.
    if (m_features.instancing)
        AppendLine(defines, L"#define _ENABLE_INSTANCING 1");
}

void KGLOpenGLDefaultShader::MakePreambles()
{
    // The version line has to lead, because GLSL allows nothing but comments and white space
    // before #version. The fragment text is the same with the output declaration added, which is
    // kept out of the vertex text because it belongs to the fragment stage alone. Run this again
    // after each change to the defines; it also replaces the arrays that the source pieces point
    // into.
    KSystem::KString vertex(m_strVersionLine);
    vertex.Append(m_strDefines);
    KSystem::KString fragment(vertex);
    fragment.Append(m_strFragmentOutput);
    ToAnsi(vertex, m_vertexPreamble);
    ToAnsi(fragment, m_fragmentPreamble);
}

void KGLOpenGLDefaultShader::MakeDefaultFeatures(K3DRenderDevice::DescriptionBlock &descriptor)
{
    typedef K3DRenderDevice::ShaderDescriptor D;
    uint32_t flags = D::textureLuminous | D::flagBaseShader | D::flagLimitBone | D::flagLimitShadowmap;
    // The switch for environment mapping as a whole outranks the four below it: when it is set, no
    // cube, sphere, viewport or refraction flag is given, whatever their own switches say.
    if (!KGLOpenGLContext::m_disable_env_mapping)
    {
        flags |= D::textureEnvironment;
        if (!KGLOpenGLContext::m_disable_env_cube_mapping)
            flags |= D::textureCubeMap;
        if (!KGLOpenGLContext::m_disable_env_sphere_mapping)
            flags |= D::textureSphereMap;
        if (!KGLOpenGLContext::m_disable_env_viewport_mapping)
            flags |= D::textureViewportMap;
        if (!KGLOpenGLContext::m_disable_env_refraction)
            flags |= D::textureRefraction;
    }
    if (!KGLOpenGLContext::m_disable_normal_mapping)
        flags |= D::textureNormal;
    if (!KGLOpenGLContext::m_disable_height_mapping)
        flags |= D::textureHeight;
    if (!KGLOpenGLContext::m_disable_specular_mapping)
        flags |= D::textureSpecular;
    if (!KGLOpenGLContext::m_disable_global_ao_lightmap)
        flags |= D::textureGlobalAO;
    // The cast makes a negative limit a huge number, so it counts as no limit: -1 becomes
    // 4294967295, which isn't below 8. Limits from 0 to 7 set the flag. The limit fields are
    // filled in either way, so a reader has to look at the flag first.
    if ((uint32_t)KGLOpenGLContext::m_limit_light < 8)
        flags |= D::flagLimitLight;
    descriptor.flags = flags;
    descriptor.limitBone = (uint32_t)KGLOpenGLContext::m_limit_bone;
    descriptor.limitLight = (uint32_t)KGLOpenGLContext::m_limit_light;
    descriptor.limitShadowmap = (uint32_t)KGLOpenGLContext::m_limit_shadowmap;
}

//
// Build
//

int KGLOpenGLDefaultShader::BuildProgram(int32_t nVariant, K3DShaderProgressInterface *pProgress)
{
    // Shaders, buffer objects and multitexturing are all required. The test comes before any
    // member is changed, so on -1 the features, texts and locations of an earlier build stay as
    // they were.
    if (!g_glMultitexture || !g_glBufferObject || !g_glShader)
        return -1;
    KGLOpenGLContext *const pContext = m_pContext;
    // The variant is read as bits, and the Phong bit wins: 3 gives Phong just as 2 does, 1 gives
    // Gouraud, and a value with neither bit, such as 0 or 4, gives non-shading.
    const bool bPhong = (nVariant & 2) != 0;
    const bool bGouraud = !bPhong && (nVariant & 1) != 0;
    m_nVariant = bPhong ? variantPhong : (bGouraud ? variantGouraud : variantNonShading);

    // Everything a build derives is set back first. The defines are appended to and the bone count
    // can only be cut, so values left from an earlier build would be repeated or would restrict
    // this one.
    m_features.instancing = g_glInstancedDraw;
    m_features.maxLight = 8;
    m_features.maxBone = 16;
    m_features.shadowMapping = 2;
    m_features.morphing = true;
    m_features.multiVariantDraw = pContext != nullptr && pContext->HasMultiVariantDraw();
    m_strVersionLine = nullptr;
    m_nGLSLVersion = 0;
    m_strDefines = nullptr;
    m_strFragmentOutput = nullptr;

    // Bones.
    if (m_features.multiVariantDraw)
        m_features.maxBone = 4;
    else
        LimitBoneDefines(m_strDefines, KGLOpenGLContext::m_limit_bone);
    // Shadow maps: one always remains.
    if (KGLOpenGLContext::m_limit_shadowmap <= 1 || pContext == nullptr || pContext->GetTextureImageUnits() < 4)
    {
        // The second shadow map is dropped if the limit is 1 or less, if there is no context, or
        // if there are fewer than four texture units. The limit can't go below one map: even 0
        // leaves shadowMapping at 1.
        AppendLine(m_strDefines, L"#define _DISABLE_SHADOWMAPPING_2 1");
        m_features.shadowMapping = 1;
    }
    // Material textures.
    if (KGLOpenGLContext::m_disable_normal_mapping)
        AppendLine(m_strDefines, L"#define _DISABLE_NORMAL_TEXTURE 1");
    if (KGLOpenGLContext::m_disable_height_mapping)
        AppendLine(m_strDefines, L"#define _DISABLE_HEIGHT_TEXTURE 1");
    if (KGLOpenGLContext::m_disable_specular_mapping)
        AppendLine(m_strDefines, L"#define _DISABLE_SPECULAR_TEXTURE 1");
    if (KGLOpenGLContext::m_disable_global_ao_lightmap)
        AppendLine(m_strDefines, L"#define _DISABLE_LIGHTMAP_AO_TEXTURE 1");
    // Texture axes: attributes, or the geometry stage of a Phong build.
    bool bGeometry = false;
    // With both normal and height maps off the axes aren't needed, so their attributes are
    // disabled. Otherwise a Phong build on a context with geometry shaders disables them too and
    // links the geometry stage instead; the remaining builds keep the attributes.
    if (KGLOpenGLContext::m_disable_normal_mapping && KGLOpenGLContext::m_disable_height_mapping)
        AppendLine(m_strDefines, L"#define _DISABLE_UV_AXIS_ATTRIBUTE 1");
    else if (pContext != nullptr && pContext->HasGeometryShader() && bPhong)
    {
        bGeometry = true;
        // Geometry shaders are core from GLSL 150, so the version is fixed here. The later steps
        // raise the version if it is too low but don't lower it.
        AppendLine(m_strVersionLine, L"#version 150 core");
        m_nGLSLVersion = 150;
        AppendLine(m_strDefines, L"#define _GLSL_VERSION_130_LATER_ 1");
        AppendLine(m_strDefines, L"#define _DISABLE_UV_AXIS_ATTRIBUTE 1");
        AppendLine(m_strDefines, L"#define _LINK_GEOMETRY_SHADER 1");
    }
    // Environment mapping.
    if (KGLOpenGLContext::m_disable_env_mapping)
        AppendLine(m_strDefines, L"#define _DISABLE_ENVIRONMENT_MAPPING 1");
    else
    {
        // This line also depends on the hardware: the cube map is disabled when the context lacks
        // support or doesn't exist, while the other environment kinds follow their switches alone.
        if (KGLOpenGLContext::m_disable_env_cube_mapping || pContext == nullptr || !pContext->HasCubeMap())
            AppendLine(m_strDefines, L"#define _DISABLE_ENVIRONMENT_CUBMAP 1");
        if (KGLOpenGLContext::m_disable_env_sphere_mapping)
            AppendLine(m_strDefines, L"#define _DISABLE_ENVIRONMENT_SPHERE 1");
        if (KGLOpenGLContext::m_disable_env_viewport_mapping)
            AppendLine(m_strDefines, L"#define _DISABLE_ENVIRONMENT_VIEWPORT 1");
        if (KGLOpenGLContext::m_disable_env_refraction)
            AppendLine(m_strDefines, L"#define _DISABLE_REFRACTION_MAPPING 1");
    }
    // Multiple render targets.
    if (pContext != nullptr && pContext->HasMultiRenderTarget() && pContext->GetMajorVersion() >= 3)
    {
        // A version already at 150 is kept, and its define for 130 and later isn't written twice.
        // Clearing the line before appending matters because a shader may hold just one #version.
        if (m_nGLSLVersion < 130)
        {
            m_strVersionLine = nullptr;
            AppendLine(m_strVersionLine, L"#version 130");
            m_nGLSLVersion = 130;
            AppendLine(m_strDefines, L"#define _GLSL_VERSION_130_LATER_ 1");
        }
        // Uses at most six outputs: 8 draw buffers give 6, and 4 give 4. With fewer than two,
        // neither the define nor the output array is written, though the raised GLSL version
        // stays.
        const int32_t n = pContext->GetDrawBufferCount() < 6 ? pContext->GetDrawBufferCount() : 6;
        if (n >= 2)
        {
            wchar_t line[64];
            swprintf(line, 64, L"#define _MULTIPLE_RENDER_TARGET %d", n);
            AppendLine(m_strDefines, line);
            swprintf(line, 64, L"out %ls vec4 fr_FragData[%d] ;", L"", n);
            m_strFragmentOutput = nullptr;
            AppendLine(m_strFragmentOutput, line);
        }
    }
    // Has to come after the bone limit, since it counts attributes from maxBone, and before the
    // next test, since it may turn multiVariantDraw off.
    FitVertexAttributes(m_strDefines);
    if (m_features.multiVariantDraw)
    {
        // Raises the version to at least 140. The define for 130 and later is added just when no
        // earlier step wrote it: from 0 it is added here, from 130 only the version line is
        // replaced, and 150 stays as it is.
        if (m_nGLSLVersion < 140)
        {
            if (m_nGLSLVersion < 130)
                AppendLine(m_strDefines, L"#define _GLSL_VERSION_130_LATER_ 1");
            m_strVersionLine = nullptr;
            AppendLine(m_strVersionLine, L"#version 140");
            m_nGLSLVersion = 140;
        }
        AppendLine(m_strDefines, L"#define _ENABLE_EXTEND_ATTR_ 1");
    }
    if (m_nVariant == variantNonShading)
        AppendLine(m_strDefines, L"#define _DISABLE_SHADING 1");
    // The source pieces are made from the texts as they stand here, so a define appended after
    // this call wouldn't reach the compiler.
    MakePreambles();

    const int nResult = CreateVariantProgram(bGeometry, true, pProgress);
    if (nResult != 0)
        return nResult;
    // Applies the exact limit that the groups of four rounded up. A limit of 6 compiled a shader
    // for 8 bones, and maxBone becomes 6 here. It must wait until the program exists, because
    // CreateVariantProgram compares maxBone with its retry steps.
    if (KGLOpenGLContext::m_limit_bone >= 0 && (uint32_t)KGLOpenGLContext::m_limit_bone < m_features.maxBone)
        m_features.maxBone = (uint32_t)KGLOpenGLContext::m_limit_bone;
    LookUpLocations();
    return 0;
}

int KGLOpenGLDefaultShader::CreateVariantProgram(bool bGeometry, bool bFallBacks, K3DShaderProgressInterface *pProgress)
{
    const bool bPhong = m_nVariant == variantPhong;
    const bool bGouraud = m_nVariant == variantGouraud;
    // The stage lists; the preambles are the first piece of each stage.
    typedef KGLOpenGLShaderProgram::SourcePiece Piece;
    // The pieces hold bare pointers into the preamble arrays and own nothing, so they go stale as
    // soon as MakePreambles runs again.
    const Piece vertexPreamble = {m_vertexPreamble.GetBuffer(), nullptr, 0};
    const Piece fragmentPreamble = {m_fragmentPreamble.GetBuffer(), nullptr, 0};
    // The arrays have a fixed size and the add helper doesn't check it. The longest lists are 7 of
    // 8 for a Gouraud vertex stage and 9 of 10 for a Phong fragment stage, preamble included; the
    // geometry list is full at 2. Adding pieces may mean enlarging the array.
    Piece vertex[8] = {};
    Piece geometry[2] = {};
    Piece fragment[10] = {};
    uint32_t nVertex = 0, nGeometry = 0, nFragment = 0;
    auto add = [](Piece *pList, uint32_t &n, GLSLPiece id) { pList[n++] = GetGLSLSourcePiece(id); };
    // The preamble takes index 0 both because #version has to come first and because the retries
    // below replace the text at that index.
    vertex[nVertex++] = vertexPreamble;
    fragment[nFragment++] = fragmentPreamble;
    if (bPhong)
    {
        for (GLSLPiece id : {glslPieceA, glslPieceB, glslPieceC, glslPieceD, glslPieceE})
            add(vertex, nVertex, id);
        if (bGeometry)
        {
            // The geometry stage shares the vertex preamble, so it gets the same version and
            // defines but not the fragment output declaration.
            geometry[nGeometry++] = vertexPreamble;
            add(geometry, nGeometry, glslPieceL);
        }
        for (GLSLPiece id :
             {glslPieceA, glslPieceF, glslPieceC, glslPieceG, glslPieceH, glslPieceI, glslPieceJ, glslPieceK})
            add(fragment, nFragment, id);
    }
    else if (bGouraud)
    {
        for (GLSLPiece id : {glslPieceB, glslPieceC, glslPieceH, glslPieceJ, glslPieceD, glslPieceE2})
            add(vertex, nVertex, id);
        for (GLSLPiece id : {glslPieceF, glslPieceC, glslPieceG, glslPieceH, glslPieceI, glslPieceK2})
            add(fragment, nFragment, id);
    }
    else
    {
        for (GLSLPiece id : {glslPieceB, glslPieceC, glslPieceD, glslPieceE2})
            add(vertex, nVertex, id);
        for (GLSLPiece id : {glslPieceF, glslPieceC, glslPieceG, glslPieceK2})
            add(fragment, nFragment, id);
    }

    // Outside a Phong build with bGeometry set, nGeometry is 0 and the geometry list is passed
    // empty.
    int nResult = CreateProgram(vertex, nVertex, geometry, nGeometry, fragment, nFragment, pProgress);
    if (nResult != 0 && bFallBacks)
    {
        // Fewer bones and no morphing, from the list as it stood before the
        // first attempt's preambles.
        const KSystem::KString base(m_strDefines);
        // Tried from the mildest cut to the hardest, stopping at the first that works. With 16
        // bones the attempts use 8, 4 and 0. If the first build already had 4, the bound 8 cuts
        // nothing and that attempt differs at most by giving up morphing.
        static const uint32_t s_retryBones[3] = {8, 4, 0};
        for (uint32_t nBones : s_retryBones)
        {
            // Each attempt starts from the saved list, so the bone and morphing defines of a
            // failed one don't pile up.
            m_strDefines = base;
            // Cuts a local copy, so m_features keeps describing the first attempt until a retry
            // has succeeded. If all three fail, the bone count and morphing flag are unchanged and
            // the last error is returned.
            uint32_t maxBone = m_features.maxBone;
            CutBones(m_strDefines, maxBone, nBones);
            if (m_features.morphing)
                AppendLine(m_strDefines, L"#define _DISABLE_MORPHING 1");
            MakePreambles();
            // MakePreambles has just resized the arrays, which can move their buffers, so the
            // pointer in each stage has to be fetched again. The library pieces after index 0 stay
            // as they are.
            vertex[0].text = m_vertexPreamble.GetBuffer();
            fragment[0].text = m_fragmentPreamble.GetBuffer();
            if (nGeometry != 0)
                geometry[0].text = m_vertexPreamble.GetBuffer();
            // Lets go of what the failed attempt left behind before the next program is made.
            ReleaseShader();
            nResult = CreateProgram(vertex, nVertex, geometry, nGeometry, fragment, nFragment, pProgress);
            if (nResult == 0)
            {
                // Takes the smaller count, because a retry bound may be above what the build
                // already allowed: with maxBone 4 and a success at 8, the value stays 4.
                m_features.maxBone = nBones < m_features.maxBone ? nBones : m_features.maxBone;
                m_features.morphing = false;
                break;
            }
        }
    }
    return nResult;
}

//
// Binaries
//

int KGLOpenGLDefaultShader::GetProgramBinary(K3DShaderBinary &binary)
{
    // If the base class can't deliver the program, the result is 1 and no feature properties are
    // written.
    if (KGLOpenGLShaderProgram::GetProgramBinary(binary) != 0)
        return 1;
    // The binary itself doesn't tell how many bones or shadow maps it was built for, so those
    // facts travel as properties. The keys have to match the ones in AreBinaryFeaturesValid and
    // ReadBinaryFeatures; a renamed key would count as absent there and be replaced by a default.
    binary.SetIntegerProperty(L"max_light", m_features.maxLight);
    binary.SetIntegerProperty(L"max_bone", m_features.maxBone);
    binary.SetIntegerProperty(L"shadowmapping", m_features.shadowMapping);
    binary.SetIntegerProperty(L"morphing", m_features.morphing ? 1 : 0);
    binary.SetIntegerProperty(L"instancing", m_features.instancing ? 1 : 0);
    return 0;
}

bool KGLOpenGLDefaultShader::AreBinaryFeaturesValid(const K3DShaderBinary &binary, int nMinShadowMaps)
{
    static const int s_light[] = {8};
    static const int s_bone[] = {0, 4, 8, 12, 16};
    static const int s_shadow[] = {0, 1, 2};
    static const int s_flag[] = {0, 1};
    // Skips the first entries of s_shadow to demand a minimum: 1 leaves {1, 2} and 2 leaves {2}.
    // The clamp keeps the pointer inside the table and the count at least 1, so -1 acts as 0 and 5
    // acts as 2.
    const int nFirstShadow = nMinShadowMaps < 0 ? 0 : (nMinShadowMaps > 2 ? 2 : nMinShadowMaps);
    return IsPropertyAllowed(binary, L"max_light", s_light, 1) && IsPropertyAllowed(binary, L"max_bone", s_bone, 5) &&
           IsPropertyAllowed(binary, L"shadowmapping", s_shadow + nFirstShadow, 3 - nFirstShadow) &&
           IsPropertyAllowed(binary, L"morphing", s_flag, 2) && IsPropertyAllowed(binary, L"instancing", s_flag, 2);
}

int KGLOpenGLDefaultShader::LoadProgramBinary(const K3DShaderBinary &binary, K3DShaderProgressInterface *pListener)
{
    // The properties size CPU-side arrays and uploads, and the cache file
    // is outside input: a value no build produces refuses the binary.
    if (!AreBinaryFeaturesValid(binary))
        return 1;
    // The base class loads the program before any feature is touched, so a refused or failed load
    // leaves m_features as it was and passes the error code on.
    const int nResult = KGLOpenGLShaderProgram::LoadProgramBinary(binary, pListener);
    if (nResult != 0)
        return nResult;
    ReadBinaryFeatures(binary);
    return 0;
}

void KGLOpenGLDefaultShader::ReadBinaryFeatures(const K3DShaderBinary &binary)
{
    // Does no checking of its own, so the values have to pass AreBinaryFeaturesValid first; a
    // negative max_bone would turn into a huge unsigned count here. Each default stands in for an
    // absent key and equals the full feature set.
    m_features.maxLight = (int32_t)binary.GetIntegerProperty(L"max_light", 8);
    m_features.maxBone = (uint32_t)binary.GetIntegerProperty(L"max_bone", 16);
    m_features.shadowMapping = (uint32_t)binary.GetIntegerProperty(L"shadowmapping", 2);
    m_features.morphing = binary.GetIntegerProperty(L"morphing", 1) != 0;
    m_features.instancing = binary.GetIntegerProperty(L"instancing", 1) != 0;
    // Locations belong to one linked program, so those of the previous program can't be kept after
    // a load.
    LookUpLocations();
}

//
// Locations
//

void KGLOpenGLDefaultShader::LookUpLocations()
{
    // A program that was never made has no locations (and needs no GL call
    // to say so).
    if (GetProgramName() == 0)
    {
        for (int &n : m_attributes)
            n = -1;
        for (int &n : m_uniforms)
            n = -1;
        return;
    }
    // Each entry pairs the address of a member slot with the name at the same index, so a result
    // lands in the right slot without a second mapping. The entries are on the stack, so the
    // look-ups must be done with them before this method returns.
    LocationEntry attributes[AttributeTableSize];
    LocationEntry uniforms[UniformTableSize];
    for (uint32_t i = 0; i < AttributeTableSize; ++i)
        attributes[i] = {&m_attributes[i], s_attributeNames[i]};
    for (uint32_t i = 0; i < UniformTableSize; ++i)
        uniforms[i] = {&m_uniforms[i], s_uniformNames[i]};
    LookUpAttributes(attributes);
    LookUpUniforms(uniforms);
}

int KGLOpenGLDefaultShader::FindAttributeSlot(const char *pszName)
{
    // Returns the index in the table, not the GL location; the location is in m_attributes at that
    // index. A null or unknown name gives -1. The match is exact and case-sensitive.
    for (uint32_t i = 0; pszName != nullptr && i < AttributeTableSize; ++i)
        if (strcmp(pszName, s_attributeNames[i]) == 0)
            return (int)i;
    return -1;
}

int KGLOpenGLDefaultShader::FindUniformSlot(const char *pszName)
{
    // Works like FindAttributeSlot on the uniform table. Array uniforms are listed without a
    // subscript, so "u_vLightColor" is found while "u_vLightColor[0]" gives -1.
    for (uint32_t i = 0; pszName != nullptr && i < UniformTableSize; ++i)
        if (strcmp(pszName, s_uniformNames[i]) == 0)
            return (int)i;
    return -1;
}

const char *KGLOpenGLDefaultShader::GetAttributeName(uint32_t nIndex)
{
    // The reverse of FindAttributeSlot. The index is unsigned, so a -1 from that method turns into
    // a huge value and gives null instead of reading outside the table.
    return nIndex < AttributeTableSize ? s_attributeNames[nIndex] : nullptr;
}

const char *KGLOpenGLDefaultShader::GetUniformName(uint32_t nIndex)
{
    return nIndex < UniformTableSize ? s_uniformNames[nIndex] : nullptr;
}

const wchar_t *KGLOpenGLDefaultShader::GetVariantName(int32_t nVariant)
{
    // Takes the plain numbers 0 to 2, not bits as BuildProgram does: 3 builds the Phong variant
    // there but has no name here and gives null.
    return nVariant >= 0 && nVariant < 3 ? s_variantNames[nVariant] : nullptr;
}

} // namespace KovaraGL
