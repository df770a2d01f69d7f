// The default shader's per-draw state: the reset at the start of drawing,
// the matrices, the light list, the shadow maps, fog and effect colours,
// and the uniform uploads with their caches.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "threed/math/k3d_float_matrix.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace KovaraGL {

namespace {

// Keeps a CPU copy of the default shader's uniform state and sends changes to OpenGL. The Upload
// helpers make the GL call, check it and, for scalars and float vectors, record the value; the
// Cached helpers compare with that record first and skip equal values. BeginDrawing makes the
// program current and puts uniforms, caches and units back to neutral values, so it comes before
// the matrix, light, shadow, fog and effect setters. SetLightEntries then packs the lights into
// slots and builds the entry-to-slot index, which SetShadowMap needs to tie a map to its light.
typedef KGLOpenGLDefaultShader S;

// The GL call of each uniform slot: M Matrix4fv, N Matrix3fv, f 1f, i 1i,
// 2 2f, 3 3f, I 1iv, F 1fv, V 3fv.
const char s_uniformCalls[] = "MMNMNMN"
                              "fffiNVi2ii"
                              "fffffffffff"
                              "33iIVFFVVFFi3ffi"
                              "MMi2ffi"
                              "MMi2ff"
                              "33f"
                              "iiiiii33333ffffffffff33Fffff3"
                              "ii22fi22iiffiiiiN22fi22fi22iffi22ii22ii";
// sizeof counts the terminating zero of the string, hence the plus one. The check catches a
// uniform added without its letter, but not letters in the wrong order: the string has to follow
// the slot numbering by hand.
static_assert(sizeof(s_uniformCalls) == KGLOpenGLShaderProgram::UniformTableSize + 1, "one call per uniform");

// The check labels "glUniform…(name)", made once; they stay valid for good
// as CheckGLError requires.
struct UniformLabels
{
    // One fixed buffer for each slot. The array is never resized, so the pointers that
    // UniformLabel hands out stay the same.
    char text[KGLOpenGLShaderProgram::UniformTableSize][72];
    UniformLabels()
    {
        for (uint32_t i = 0; i < KGLOpenGLShaderProgram::UniformTableSize; ++i)
        {
            // The default serves the letter i, and any letter the switch does not know.
            const char *pszCall = "1i";
            switch (s_uniformCalls[i])
            {
            case 'M':
                pszCall = "Matrix4fv";
                break;
            case 'N':
                pszCall = "Matrix3fv";
                break;
            case 'f':
                pszCall = "1f";
                break;
            case '2':
                pszCall = "2f";
                break;
            case '3':
                pszCall = "3f";
                break;
            case 'I':
                pszCall = "1iv";
                break;
            case 'F':
                pszCall = "1fv";
                break;
            case 'V':
                pszCall = "3fv";
                break;
            default:
                break;
            }
            // For slot 0, whose letter is M, this gives "glUniformMatrix4fv(" followed by the
            // uniform's name and a closing bracket. A name too long for the buffer is cut short
            // and still ends in a zero.
            snprintf(text[i], sizeof(text[i]), "glUniform%s(%s)", pszCall, KGLOpenGLDefaultShader::GetUniformName(i));
        }
    }
};

// Builds the whole table on the first call and only indexes it afterwards, so an upload formats no
// string. A slot outside the table gets the plain "glUniform".
const char *UniformLabel(uint32_t nSlot)
{
    static const UniformLabels s_labels;
    return nSlot < KGLOpenGLShaderProgram::UniformTableSize ? s_labels.text[nSlot] : "glUniform";
}

// One 255th, so that a colour byte of 0 to 255 becomes 0 to about 1 by a multiplication.
const float s_colorFactor = 0.003921569f;

void Identity4(float m[16])
{
    // The diagonal of a 4 x 4 array lies at 0, 5, 10 and 15, the multiples of 5. The identity is
    // its own transpose, so row or column order does not matter here.
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5) == 0 ? 1.0f : 0.0f;
}

// The bone-weight attribute slots.
const uint32_t s_boneAttributes[4] = {S::a_vVertexBoneWeight0, S::a_vVertexBoneWeight4, S::a_vVertexBoneWeight8,
                                      S::a_vVertexBoneWeight12};

} // namespace

//
// Construction and the uploads
//

void KGLOpenGLDefaultShader::InitializeDrawState()
{
    // Sets only the members and makes no GL call, so it needs no current program. The uniforms
    // themselves get their neutral values in BeginDrawing.
    Identity4(m_modelView);
    Identity4(m_projection);
    Identity4(m_camera);
    m_inverseNormal = 1.0f;
    // Zeroing clears every valid flag, so the first Cached call on a slot uploads even when the
    // value asked for is 0.
    memset(m_cache, 0, sizeof(m_cache));
    memset(&m_lights, 0, sizeof(m_lights));
    // The multiplying ambient colour is built up as a product and has to start at 1; the zero left
    // by memset would turn the ambient light black for good.
    m_lights.ambientMul[0] = m_lights.ambientMul[1] = m_lights.ambientMul[2] = 1.0f;
    // Light slots count from 0, so -1 stands for no light.
    m_shadowSlot[0] = m_shadowSlot[1] = -1;
    m_shadowUniform[0] = m_shadowUniform[1] = -1;
    m_effectMul = 0xFFFFFF;
    m_effectAdd = 0;
    m_effectTransparency = 0;
    m_switches.smoothFiltering = true;
    m_switches.noDepthWrite = false;
    m_switches.forceToon = false;
    m_switches.outlineAll = false;
    m_switches.noOutline = false;
    m_switches.borderOffsetAll = false;
    m_switches.fullEmission = false;
    m_switches.borderColor = 0;
    m_switches.borderCoefficient = 0.0f;
    m_switches.borderOffset = 0.0f;
    m_switches.cullOverride = 0;
    m_switches.depthOverride = 0;
    m_switches.blendOverride = 0;
    m_bBaseAttributes = false;
    m_bMorphAttributes = false;
    for (bool &b : m_bBoneAttributes)
        b = false;
    m_bInstanceAttributes = false;
    m_nVertexTextureUnit = -1;
    m_fpMorphWeight = 0.0f;
    m_nBoneCount = 0;
    m_pLastSetupRecord = nullptr;
    m_nLastSetupMesh = 0;
    m_nLastSetupA = m_nLastSetupB = -1;
    m_nLastSetupBones = 0;
    m_pVertexTexture = nullptr;
    m_pCurrentAttribute = nullptr;
    m_currentFlags = -1;
    m_currentFlags2 = -1;
    m_bCurrentBackSide = false;
    m_bMaterialSet = false;
    for (KGLDefaultShaderTextureBinding &b : m_bindings)
    {
        b.unit = -1;
        b.target = GL_TEXTURE_2D;
        b.bound = false;
        b.pImage = nullptr;
        b.pTexture = nullptr;
        b.placement = KGLImageRect();
        b.textureWidth = 0;
        b.textureHeight = 0;
    }
    for (float &f : m_kindValue)
        f = 1.0f;
    m_pEnvironmentImage = nullptr;
    m_nEnvironmentType = 0;
    // In a 3 x 3 array the diagonal lies at 0, 4 and 8, the multiples of 4. The wanted matrix and
    // the uploaded copy start out equal.
    for (int i = 0; i < 9; ++i)
        m_environmentMatrix[i] = m_uploadedEnvironmentMatrix[i] = (i % 4) == 0 ? 1.0f : 0.0f;
    m_pViewportImage = nullptr;
    m_nViewportType = 0;
    m_fpViewportParameter = 1.0f;
    m_pViewportDepthImage = nullptr;
}

// Sends the value whatever the cache holds, then records it. Like all glUniform calls it acts on
// the program in use, so this shader's program has to be current. Integers are recorded in their
// own member and floats in value, so a slot must keep to one type for the Cached comparison to
// mean anything.
void KGLOpenGLDefaultShader::Upload1i(uint32_t nSlot, int32_t n)
{
    GL::glUniform1i(m_uniforms[nSlot], n);
    CheckGLError(UniformLabel(nSlot));
    m_cache[nSlot].integer = n;
    m_cache[nSlot].valid = true;
}

void KGLOpenGLDefaultShader::Upload1f(uint32_t nSlot, float f)
{
    GL::glUniform1f(m_uniforms[nSlot], f);
    CheckGLError(UniformLabel(nSlot));
    m_cache[nSlot].value[0] = f;
    m_cache[nSlot].valid = true;
}

void KGLOpenGLDefaultShader::Upload2f(uint32_t nSlot, float x, float y)
{
    GL::glUniform2f(m_uniforms[nSlot], x, y);
    CheckGLError(UniformLabel(nSlot));
    m_cache[nSlot].value[0] = x;
    m_cache[nSlot].value[1] = y;
    m_cache[nSlot].valid = true;
}

// All three components are recorded before the slot counts as valid, because Cached3f compares
// each of them.
void KGLOpenGLDefaultShader::Upload3f(uint32_t nSlot, float x, float y, float z)
{
    GL::glUniform3f(m_uniforms[nSlot], x, y, z);
    CheckGLError(UniformLabel(nSlot));
    m_cache[nSlot].value[0] = x;
    m_cache[nSlot].value[1] = y;
    m_cache[nSlot].value[2] = z;
    m_cache[nSlot].valid = true;
}

// Matrices bypass the uniform cache: each call uploads, and a caller that wants to skip equal
// matrices has to compare them itself.
void KGLOpenGLDefaultShader::UploadMatrix4(uint32_t nSlot, const float *pRowMajor)
{
    SetGLUniformMatrix4(m_uniforms[nSlot], pRowMajor);
    CheckGLError(UniformLabel(nSlot));
}

// nStride is the number of floats from one row to the next: 3 for a plain 3 x 3 matrix, 4 to take
// the upper left part of a 4 x 4 one. With 4 the first column is read from m[0], m[4] and m[8].
// The values are already in column order, so GL is told not to transpose.
void KGLOpenGLDefaultShader::UploadMatrix3(uint32_t nSlot, const float *m, uint32_t nStride)
{
    // Column by column, so that the 3 x 3 and the transposed 4 x 4 uploads
    // describe the same linear map.
    const float columns[9] = {m[0], m[nStride],     m[2 * nStride],    m[1], m[nStride + 1], m[2 * nStride + 1],
                              m[2], m[nStride + 2], m[2 * nStride + 2]};
    GL::glUniformMatrix3fv(m_uniforms[nSlot], 1, GL_FALSE, columns);
    CheckGLError(UniformLabel(nSlot));
}

// Skips the GL call when the slot is valid and holds the same value. This is right only while
// changes to the slot go through the Upload helpers or update the cache beside the GL call.
void KGLOpenGLDefaultShader::Cached1i(uint32_t nSlot, int32_t n)
{
    if (!m_cache[nSlot].valid || m_cache[nSlot].integer != n)
        Upload1i(nSlot, n);
}

// The comparison is exact, with no tolerance, so the smallest change is sent. A NaN differs from
// itself and is therefore uploaded on each call.
void KGLOpenGLDefaultShader::Cached1f(uint32_t nSlot, float f)
{
    if (!m_cache[nSlot].valid || m_cache[nSlot].value[0] != f)
        Upload1f(nSlot, f);
}

void KGLOpenGLDefaultShader::Cached2f(uint32_t nSlot, float x, float y)
{
    const KGLDefaultShaderUniformCache &c = m_cache[nSlot];
    if (!c.valid || c.value[0] != x || c.value[1] != y)
        Upload2f(nSlot, x, y);
}

void KGLOpenGLDefaultShader::Cached3f(uint32_t nSlot, float x, float y, float z)
{
    const KGLDefaultShaderUniformCache &c = m_cache[nSlot];
    if (!c.valid || c.value[0] != x || c.value[1] != y || c.value[2] != z)
        Upload3f(nSlot, x, y, z);
}

// Splits a colour with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; higher bits are
// ignored. 0xFF8000 becomes about 1.0, 0.502 and 0.0. The same colour always gives the same
// floats, so the exact comparison in Cached3f works.
void KGLOpenGLDefaultShader::CachedColor(uint32_t nSlot, uint32_t rgb)
{
    Cached3f(nSlot, (float)((rgb >> 16) & 0xFF) * s_colorFactor, (float)((rgb >> 8) & 0xFF) * s_colorFactor,
             (float)(rgb & 0xFF) * s_colorFactor);
}

// Translates a position in the caller's light list into the slot that SetLightEntries gave it. The
// result is -1 when the index has no such entry, and also for entries that are not vector, point
// or spot lights, since these keep the -1 they were filled with.
int32_t KGLOpenGLDefaultShader::LightSlotOf(uint32_t nEntry) const
{
    const int32_t *p = m_lightIndex.GetAt(nEntry);
    return p != nullptr ? *p : -1;
}

void KGLOpenGLDefaultShader::ActivateUnit(int32_t nUnit)
{
    // The labels are built once and kept in static storage, because CheckGLError needs text that
    // stays valid.
    static const struct UnitLabels
    {
        char text[KGLOpenGLRenderState::TextureUnitCount + 3][32];
        UnitLabels()
        {
            for (uint32_t i = 0; i < sizeof(text) / sizeof(text[0]); ++i)
                snprintf(text[i], sizeof(text[i]), "glActiveTexture(GL_TEXTURE%u)", i);
        }
    } s_labels;
    GL::glActiveTexture(GL_TEXTURE0 + (GLenum)nUnit);
    CheckGLError(nUnit >= 0 && nUnit < (int32_t)(sizeof(s_labels.text) / sizeof(s_labels.text[0]))
                     ? s_labels.text[nUnit]
                     : "glActiveTexture(GL_TEXTUREx)");
    // The context's record has to follow the GL call, or code that reads the active unit from the
    // render state would work on the wrong one.
    if (m_pContext != nullptr)
        m_pContext->GetRenderState().activeTextureUnit = nUnit;
}

// Unbinds whatever the unit holds and clears the context's record of it. glBindTexture and
// glDisable act on the active unit, so ActivateUnit(nUnit) has to come first.
void KGLOpenGLDefaultShader::ClearUnit(int32_t nUnit)
{
    uint32_t target = GL_TEXTURE_2D;
    if (m_pContext != nullptr)
    {
        // The old target is read before the record is overwritten. Binding 0 to GL_TEXTURE_2D
        // would leave an array texture bound, since each target of a unit has its own binding.
        m_pContext->GetTextureBinding(nUnit, &target);
        m_pContext->SetTextureBinding(nUnit, nullptr, GL_TEXTURE_2D);
    }
    glBindTexture(target, 0);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    // An array texture has no enable in the fixed-function state.
    if (target != GL_TEXTURE_2D_ARRAY)
    {
        glDisable(target);
        CheckGLError("glDisable(GL_TEXTURE_2D)");
    }
}

// Switches off only the groups whose flag says they are on, then clears the flags, so a second
// call in a row makes no GL calls. Code that enables a group has to set its flag, or the arrays
// stay on for later draws.
void KGLOpenGLDefaultShader::ResetAttributeArrays()
{
    static const uint32_t s_base[] = {a_vVertexPosition, a_vVertexNormal,   a_vVertexMappingX, a_vVertexMappingY,
                                      a_vTextureCoord,   a_vVertexMulColor, a_vVertexAddColor};
    static const uint32_t s_morph[] = {a_vMorphPosition,     a_vMorphNormal,   a_vMorphMappingX, a_vMorphMappingY,
                                       a_vMorphTextureCoord, a_vMorphMulColor, a_vMorphAddColor};
    static const uint32_t s_instance[] = {a_matInstancingModelView0, a_matInstancingModelView1,
                                          a_matInstancingModelView2, a_vInstancingMulColor, a_vInstancingAddColor};
    if (m_bBaseAttributes)
        for (uint32_t slot : s_base)
            DisableAttribArray(m_attributes[slot]);
    if (m_bMorphAttributes)
        for (uint32_t slot : s_morph)
            DisableAttribArray(m_attributes[slot]);
    // The bone weights have one flag for each attribute rather than one for the group, so any
    // subset of the four can be on.
    for (int i = 0; i < 4; ++i)
        if (m_bBoneAttributes[i])
            DisableAttribArray(m_attributes[s_boneAttributes[i]]);
    if (m_bInstanceAttributes)
        for (uint32_t slot : s_instance)
            DisableAttribArray(m_attributes[slot]);
    m_bBaseAttributes = m_bMorphAttributes = m_bInstanceAttributes = false;
    for (bool &b : m_bBoneAttributes)
        b = false;
}

//
// Program switches
//

void KGLOpenGLDefaultShader::BeginShader()
{
    // Drops the remembered material without touching the texture bindings here; ResetBindings is
    // the variant that goes through SetMaterial with no material instead. Both switch off the
    // attribute arrays and unbind a vertex buffer that is still bound.
    ForgetMaterial();
    ResetAttributeArrays();
    if (m_pContext != nullptr && m_pContext->GetRenderState().vertexBufferBound != 0)
        m_pContext->UnbindVertexBuffer();
}

void KGLOpenGLDefaultShader::ResetBindings()
{
    ResetAttributeArrays();
    if (m_pContext != nullptr && m_pContext->GetRenderState().vertexBufferBound != 0)
        m_pContext->UnbindVertexBuffer();
    // A null material releases the bound texture kinds, which ForgetMaterial alone is not relied
    // on to do.
    SetMaterial(nullptr, false, 0, 0, 0, 0);
}

//
// Drawing start
//

int KGLOpenGLDefaultShader::BeginDrawing()
{
    // Returns 1 when there is no program, or when glUseProgram fails on the path without a
    // context, and 0 once everything is reset. The program has to be in use before the first
    // upload below, since uniforms go to the current program.
    if (GetProgramName() == 0)
        return 1;
    if (m_pContext != nullptr)
        m_pContext->UseProgram(this);
    else
    {
        GL::glUseProgram(GetProgramName());
        if (!CheckGLError("glUseProgram"))
            return 1;
    }
    // Attribute arrays: the four bone-weight arrays off.
    m_bBaseAttributes = m_bMorphAttributes = m_bInstanceAttributes = false;
    // The bone arrays are switched off whatever their flags say, so that flag and GL state agree
    // from here on.
    for (int i = 0; i < 4; ++i)
    {
        DisableAttribArray(m_attributes[s_boneAttributes[i]]);
        m_bBoneAttributes[i] = false;
    }
    // Matrices.
    float identity[16];
    // The setters are used instead of bare uploads so that the member copies, the inverse camera
    // and the normal matrices are reset together.
    Identity4(identity);
    SetPerspectiveView(identity);
    SetCameraView(identity);
    SetModelView(identity, false);
    // Outline, morphing and bones.
    Upload1f(u_fpBorderOffset, 0.0f);
    Upload1f(u_fpMorphApplication, 0.0f);
    Upload1i(u_nBoneCount, 0);
    m_fpMorphWeight = 0.0f;
    m_nBoneCount = 0;
    // The local arrays below hold 16 bones, so the count is cut to that. With maxBone at 0 the
    // block is skipped and no bone array is uploaded.
    const uint32_t nBones = m_features.maxBone <= 16 ? m_features.maxBone : 16;
    if (nBones > 0)
    {
        float rotations[16 * 9];
        float translations[16 * 3];
        for (uint32_t b = 0; b < nBones; ++b)
            for (int i = 0; i < 9; ++i)
                rotations[b * 9 + i] = (i % 4) == 0 ? 1.0f : 0.0f;
        // With identity rotations and zero translations a bone leaves a vertex where it is.
        memset(translations, 0, sizeof(translations));
        GL::glUniformMatrix3fv(m_uniforms[u_mat3BoneRotation], (GLsizei)nBones, GL_FALSE, rotations);
        CheckGLError(UniformLabel(u_mat3BoneRotation));
        GL::glUniform3fv(m_uniforms[u_vBoneTranslate], (GLsizei)nBones, translations);
        CheckGLError(UniformLabel(u_vBoneTranslate));
    }
    // The vertex-data texture.
    m_nVertexTextureUnit = -1;
    m_pVertexTexture = nullptr;
    // These three uniforms are touched only when the shader's features include multiVariantDraw.
    if (m_features.multiVariantDraw)
    {
        Upload1i(u_samplerVertex, 0);
        Upload1i(u_bVertexMorphing, 0);
        Upload1i(u_bVertexBoneInstance, 0);
    }
    // Effect colours.
    Upload3f(u_vEffectMulColor, 1.0f, 1.0f, 1.0f);
    Upload3f(u_vEffectAddColor, 0.0f, 0.0f, 0.0f);
    Upload1f(u_fpEffectAlpha, 1.0f);
    // SetEffectColors uploads only what differs from these members, so they have to be reset
    // together with the three uniforms above. Otherwise it could skip a colour that the shader no
    // longer holds.
    m_effectMul = 0xFFFFFF;
    m_effectAdd = 0;
    m_effectTransparency = 0;
    // Lights, fog and shadow maps.
    memset(&m_lights, 0, sizeof(m_lights));
    m_lights.ambientMul[0] = m_lights.ambientMul[1] = m_lights.ambientMul[2] = 1.0f;
    Upload3f(u_vLightAmbientColor, 0.0f, 0.0f, 0.0f);
    Upload3f(u_vLightAmbientColorMul, 1.0f, 1.0f, 1.0f);
    Upload1i(u_countLight, 0);
    // The types were just zeroed by memset, so this clears every light slot and not only the
    // count.
    GL::glUniform1iv(m_uniforms[u_typeLighting], KGLDefaultShaderLightBlock::SlotCount, m_lights.types);
    CheckGLError(UniformLabel(u_typeLighting));
    Upload1i(u_bEnableFog, 0);
    Upload1i(u_iEnableShadowmap, -1);
    Upload1i(u_iEnableShadowmap2, -1);
    // Matches the -1 just sent to both shadow uniforms.
    m_shadowSlot[0] = m_shadowSlot[1] = -1;
    m_shadowUniform[0] = m_shadowUniform[1] = -1;

    // Material uniforms at their reset values, the caches with them.
    ForgetMaterial();
    static const uint32_t s_zeroInts[] = {
        u_bMaterialShading,          u_bMaterialToon,         u_bMaterialDoubleSide,      u_iMaterialTriming,
        u_bMaterialNoFogEffect,      u_bMaterialVertexAlpha,  u_bMaterialTexture,         u_typeEnvironmentMapping,
        u_typeEnvironmentRefraction, u_bMaterialAlphaTexture, u_bMaterialSpecularTexture, u_bMaterialGlobalAOTexture};
    // The Upload helpers are used rather than the Cached ones: the values are sent regardless of
    // the cache, and afterwards the cache truly matches the program.
    for (uint32_t slot : s_zeroInts)
        Upload1i(slot, 0);
    // Multiplying material and specular colours start at 1 and added ones at 0, so an untouched
    // material changes nothing in the colour it is applied to.
    static const struct
    {
        uint32_t slot;
        float x, y, z;
    } s_colors[] = {{u_vMaterialMulColor, 1, 1, 1},      {u_vMaterialAddColor, 0, 0, 0},
                    {u_vMaterialMulShade, 0, 0, 0},      {u_vMaterialAddShade, 0, 0, 0},
                    {u_vMaterialSpecularColor, 1, 1, 1}, {u_vMaterialBackLightMul, 0, 0, 0},
                    {u_vMaterialBackLightAdd, 0, 0, 0},  {u_vMaterialRimColor, 1, 1, 1}};
    for (const auto &c : s_colors)
        Upload3f(c.slot, c.x, c.y, c.z);
    static const struct
    {
        uint32_t slot;
        float value;
    } s_floats[] = {{u_fMaterialAmbient, 0},  {u_fMaterialDiffusion, 1},      {u_fMaterialBackDiffusion, 0},
                    {u_fMaterialSpecular, 0}, {u_fMaterialSpecularPow, 1},    {u_fMaterialAlpha, 1},
                    {u_fMaterialDeepness, 0}, {u_fMaterialDeepnessPow, 1},    {u_fMaterialReflection, 0},
                    {u_fMaterialEmission, 0}, {u_fpToonShadeThreshold, 0.5f}, {u_fpToonShadeBrightness, 0.5f},
                    {u_fMaterialRimLight, 0}, {u_fMaterialRimDeepness, 0.1f}, {u_fpLuminousTexture, 0},
                    {u_fpRefractionRatio, 0}, {u_fpRefractionParam, 1},       {u_fpNormalTexture, 0},
                    {u_fpBumpHeight, 0},      {u_fpAlphaCoefficient, 1},      {u_fpAlphaBase, 0}};
    for (const auto &f : s_floats)
        Upload1f(f.slot, f.value);
    // This uniform is an array of two floats, which no Upload helper covers, so the cache is
    // filled by hand below. The cached pair has to equal the array, or a later comparison would
    // skip a needed upload.
    const float shade[2] = {1.0f, 0.0f};
    GL::glUniform1fv(m_uniforms[u_cosShadeCoefficient], 2, shade);
    CheckGLError(UniformLabel(u_cosShadeCoefficient));
    m_cache[u_cosShadeCoefficient].value[0] = 1.0f;
    m_cache[u_cosShadeCoefficient].value[1] = 0.0f;
    m_cache[u_cosShadeCoefficient].valid = true;
    // The texture uniforms without a reset value are uploaded again with
    // the next texture.
    static const uint32_t s_unset[] = {
        u_samplerMaterialTexture,  u_vMaterialTextureScale,  u_vMaterialTextureBase,   u_samplerLuminousTexture,
        u_vLuminousTextureScale,   u_vLuminousTextureBase,   u_samplerEnvironmentCube, u_samplerEnvironmentMapping,
        u_samplerViewportMapping,  u_samplerViewportDepth,   u_vEnvMapingTextureScale, u_vEnvMapingTextureBase,
        u_samplerNormalTexture,    u_vNormalTextureScale,    u_vNormalTextureBase,     u_samplerHeightTexture,
        u_vHeightTextureScale,     u_vHeightTextureBase,     u_samplerAlphaMapping,    u_vAlphaMapingTextureScale,
        u_vAlphaMapingTextureBase, u_samplerSpecularTexture, u_vSpecularTextureScale,  u_vSpecularTextureBase,
        u_samplerGlobalAOTexture};
    for (uint32_t slot : s_unset)
        Forget(slot);

    // Unit 0 empty.
    ActivateUnit(0);
    {
        // As in ClearUnit, the old target is fetched before the record is reset, so that the
        // texture is unbound from the target it was bound to.
        uint32_t target = GL_TEXTURE_2D;
        if (m_pContext != nullptr)
        {
            m_pContext->GetTextureBinding(0, &target);
            m_pContext->SetTextureBinding(0, nullptr, GL_TEXTURE_2D);
        }
        glBindTexture(target, 0);
        CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    }
    // The bound kinds stay bound (SetMaterial with no material releases
    // them); their images are forgotten so that the next material uploads
    // samplers and scales again.  The material kind lost its unit.
    for (KGLDefaultShaderTextureBinding &b : m_bindings)
        b.pImage = nullptr;
    // Unit 0 was just emptied, so a binding still marked as bound there would claim a texture that
    // is gone.
    m_bindings[kindMaterialTexture].bound = false;
    m_bindings[kindMaterialTexture].unit = -1;
    // The environment matrix.
    for (int i = 0; i < 9; ++i)
        m_uploadedEnvironmentMatrix[i] = (i % 4) == 0 ? 1.0f : 0.0f;
    UploadMatrix3(u_mat3EnvironmentMapping, m_uploadedEnvironmentMatrix, 3);
    return 0;
}

//
// Matrices
//

void KGLOpenGLDefaultShader::SetPerspectiveView(const float *pMatrix)
{
    // A null matrix changes nothing, neither uniform nor copy. The pointer has to lead to 16
    // floats in row order.
    if (pMatrix == nullptr)
        return;
    UploadMatrix4(u_mat4PerspectiveView, pMatrix);
    memcpy(m_projection, pMatrix, sizeof(m_projection));
}

// One call refreshes four uniforms: the camera matrix, its inverse, and the 3 x 3 part of each for
// normals. They have to change together, or positions and normals would be in different spaces.
void KGLOpenGLDefaultShader::SetCameraView(const float *pMatrix)
{
    if (pMatrix == nullptr)
        return;
    UploadMatrix4(u_mat4CameraView, pMatrix);
    UploadMatrix3(u_mat3CameraViewForNormal, pMatrix, 4);
    K4DFloatMatrix camera;
    memcpy(camera.m, pMatrix, sizeof(camera.m));
    K4DFloatMatrix inverse(K4DFloatMatrix::inverseOf, camera);
    UploadMatrix4(u_mat4ICameraView, &inverse.m[0][0]);
    // For a camera whose last row is 0, 0, 0, 1, the 3 x 3 part of the inverse is also the inverse
    // of the 3 x 3 part, so no second inversion is needed.
    UploadMatrix3(u_mat3ICameraViewForNormal, &inverse.m[0][0], 4);
    memcpy(m_camera, pMatrix, sizeof(m_camera));
}

// Whether the matrix mirrors is taken from the caller and not worked out from the determinant. A
// mirroring matrix reverses the winding of the faces, which the factor of -1 lets the shader allow
// for.
void KGLOpenGLDefaultShader::SetModelView(const float *pMatrix, bool bMirrored)
{
    if (pMatrix == nullptr)
        return;
    UploadMatrix4(u_mat4ModelView, pMatrix);
    UploadMatrix3(u_mat3ModelViewForNormal, pMatrix, 4);
    m_inverseNormal = bMirrored ? -1.0f : 1.0f;
    Upload1f(u_fpInverseNormal, m_inverseNormal);
    memcpy(m_modelView, pMatrix, sizeof(m_modelView));
}

//
// Lights
//

void KGLOpenGLDefaultShader::SetLightEntries(const K3DLightEntry *pEntries, uint32_t nCount)
{
    // Rebuilds the whole light block from the list and uploads it. Ambient entries are folded into
    // two colours and take no slot; vector, point and spot lights take slots in list order, and
    // fog entries take what is left. A null list counts as empty and turns the lights off.
    const uint32_t nSlots = KGLDefaultShaderLightBlock::SlotCount;
    memset(&m_lights, 0, sizeof(m_lights));
    m_lights.ambientMul[0] = m_lights.ambientMul[1] = m_lights.ambientMul[2] = 1.0f;
    if (pEntries == nullptr)
        nCount = 0;
    // If the index cannot be sized it is left empty. The lights are still uploaded in that case;
    // only SetShadowMap finds no entry and returns early.
    if (m_lightIndex.Resize(nCount) != 0)
        m_lightIndex.Resize(0);
    const uint32_t nIndexed = m_lightIndex.GetLength();
    for (uint32_t i = 0; i < nIndexed; ++i)
        m_lightIndex.GetBuffer()[i] = -1;

    uint32_t nUsed = 0;
    // Copies one entry into the next free slot and returns its number. It does not check for room,
    // so both loops test nUsed against nSlots before they call it.
    auto write = [&](const K3DLightEntry &entry) {
        const uint32_t n = nUsed++;
        m_lights.types[n] = (int32_t)(entry.typeLight & lightTypeMask);
        m_lights.colors[n][0] = (float)((entry.rgbColor >> 16) & 0xFF) / 255.0f;
        m_lights.colors[n][1] = (float)((entry.rgbColor >> 8) & 0xFF) / 255.0f;
        m_lights.colors[n][2] = (float)(entry.rgbColor & 0xFF) / 255.0f;
        m_lights.brightness[n] = entry.fpBrightness;
        m_lights.power[n] = entry.fpAttenuationPower;
        m_lights.positions[n][0] = entry.vecPosition.x;
        m_lights.positions[n][1] = entry.vecPosition.y;
        m_lights.positions[n][2] = entry.vecPosition.z;
        float d[3] = {entry.vecDirection.x, entry.vecDirection.y, entry.vecDirection.z};
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // The direction is scaled to length 1, so (0, 3, 4) becomes (0, 0.6, 0.8). A zero vector
        // stays zero instead of being divided by 0.
        if (length > 0.0f)
            for (float &c : d)
                c /= length;
        m_lights.directions[n][0] = d[0];
        m_lights.directions[n][1] = d[1];
        m_lights.directions[n][2] = d[2];
        m_lights.angles[n] = entry.fpAngle;
        m_lights.gradations[n] = entry.fpGradation;
        return (int32_t)n;
    };
    for (uint32_t i = 0; i < nCount && nUsed < nSlots; ++i)
    {
        const K3DLightEntry &entry = pEntries[i];
        const uint32_t rgb = entry.rgbColor;
        switch (entry.typeLight & lightTypeMask)
        {
        case lightTypeAmbient:
            // Ambient lights add up without a limit: two entries of 0x808080 give about 1.004 in
            // each channel.
            m_lights.ambient[0] += (float)((rgb >> 16) & 0xFF) / 255.0f;
            m_lights.ambient[1] += (float)((rgb >> 8) & 0xFF) / 255.0f;
            m_lights.ambient[2] += (float)(rgb & 0xFF) / 255.0f;
            break;
        case lightTypeVector:
        case lightTypePoint:
        case lightTypeSpot: {
            // For a list of ambient, point, fog and spot, the index becomes -1, 0, -1, 1. The
            // count is then 2, and the fog entry goes to slot 2 in the later pass.
            const int32_t slot = write(entry);
            if (i < nIndexed)
                m_lightIndex.GetBuffer()[i] = slot;
            break;
        }
        case lightTypeAmbientMul:
            // Each entry scales the product so far: two of 0x808080 leave about 0.252 in each
            // channel.
            m_lights.ambientMul[0] *= (float)((rgb >> 16) & 0xFF) / 255.0f;
            m_lights.ambientMul[1] *= (float)((rgb >> 8) & 0xFF) / 255.0f;
            m_lights.ambientMul[2] *= (float)(rgb & 0xFF) / 255.0f;
            break;
        default:
            break;
        }
    }
    // The count is taken before the fog pass, so it covers only vector, point and spot lights,
    // which fill the slots from 0 without gaps.
    m_lights.count = (int32_t)nUsed;
    // Fog slots after the counted lights; their index stays -1, so no
    // shadow map ever belongs to one.
    for (uint32_t i = 0; i < nCount && nUsed < nSlots; ++i)
        if ((pEntries[i].typeLight & lightTypeMask) == lightTypeFog)
            write(pEntries[i]);

    Upload3f(u_vLightAmbientColor, m_lights.ambient[0], m_lights.ambient[1], m_lights.ambient[2]);
    Upload3f(u_vLightAmbientColorMul, m_lights.ambientMul[0], m_lights.ambientMul[1], m_lights.ambientMul[2]);
    Upload1i(u_countLight, m_lights.count);
    // The arrays are sent at full length, zeros included, so nothing of a longer earlier list
    // remains in the unused slots.
    GL::glUniform1iv(m_uniforms[u_typeLighting], nSlots, m_lights.types);
    CheckGLError(UniformLabel(u_typeLighting));
    GL::glUniform3fv(m_uniforms[u_vLightColor], nSlots, &m_lights.colors[0][0]);
    CheckGLError(UniformLabel(u_vLightColor));
    GL::glUniform1fv(m_uniforms[u_fpLightBrightness], nSlots, m_lights.brightness);
    CheckGLError(UniformLabel(u_fpLightBrightness));
    GL::glUniform1fv(m_uniforms[u_fpLightAttenuationPower], nSlots, m_lights.power);
    CheckGLError(UniformLabel(u_fpLightAttenuationPower));
    GL::glUniform3fv(m_uniforms[u_vLightPosition], nSlots, &m_lights.positions[0][0]);
    CheckGLError(UniformLabel(u_vLightPosition));
    GL::glUniform3fv(m_uniforms[u_vLightDirection], nSlots, &m_lights.directions[0][0]);
    CheckGLError(UniformLabel(u_vLightDirection));
    GL::glUniform1fv(m_uniforms[u_fpLightAngle], nSlots, m_lights.angles);
    CheckGLError(UniformLabel(u_fpLightAngle));
    GL::glUniform1fv(m_uniforms[u_fpLightGradation], nSlots, m_lights.gradations);
    CheckGLError(UniformLabel(u_fpLightGradation));

    // The new list may have moved the lights to other slots, so earlier shadow assignments no
    // longer hold. SetShadowMap therefore has to be called again after each SetLightEntries.
    Upload1i(u_iEnableShadowmap, -1);
    Upload1i(u_iEnableShadowmap2, -1);
    m_shadowSlot[0] = m_shadowSlot[1] = -1;
    m_shadowUniform[0] = m_shadowUniform[1] = -1;

    // The shadow-map units empty until SetShadowMap fills them.
    const int32_t nUnits = m_pContext != nullptr ? m_pContext->GetTextureImageUnits() : 0;
    // Unit 1 serves the first shadow map and unit 4 the second, so the second is cleared only when
    // there are at least five units. Without a context the count is 0 and nothing is touched.
    if (nUnits > 1)
    {
        ActivateUnit(1);
        ClearUnit(1);
        if (nUnits >= 5)
        {
            ActivateUnit(4);
            ClearUnit(4);
        }
        ActivateUnit(0);
    }
}

//
// Shadow maps
//

void KGLOpenGLDefaultShader::SetShadowMap(int32_t i, const float *pInverseCamera, uint32_t nEntry,
                                          KGLImageObject *pImage, const ShadowMapInfo *pInfo)
{
    // Connects shadow map i to light entry nEntry: binds the texture, then uploads the light's
    // slot, the two matrices and the sampling values. It returns without a change when
    // multitexturing, the context, a needed pointer or the map's index is missing or out of range,
    // or when nEntry lies outside the last light list.
    if (!g_glMultitexture || nEntry >= m_lightIndex.GetLength() || m_pContext == nullptr ||
        m_pContext->GetTextureImageUnits() <= 1 || i < 0 || (uint32_t)i >= m_features.shadowMapping ||
        pInverseCamera == nullptr || pInfo == nullptr)
        return;
    const int32_t nUnit = i == 0 ? 1 : 4;
    ActivateUnit(nUnit);

    KGLImageRect placement;
    KGLOpenGLTextureBuffer::GLResource *pResource =
        pImage != nullptr ? KGLOpenGLTextureBuffer::GetTextureResource(m_pContext, pImage, &placement) : nullptr;
    // Without a usable texture the unit is emptied and the method ends before any shadow uniform
    // is written.
    if (pResource == nullptr || pResource->m_nTexture == 0)
    {
        ClearUnit(nUnit);
        ActivateUnit(0);
        return;
    }
    const uint32_t target = pResource->m_target;
    if (target != GL_TEXTURE_2D_ARRAY)
    {
        glEnable(target);
        CheckGLError("glEnable(GL_TEXTURE_2D)");
    }
    glBindTexture(target, pResource->m_nTexture);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    // The context has to know the owner and the target, because ClearUnit later reads the target
    // back to unbind the right one.
    m_pContext->SetTextureBinding(nUnit, pResource->m_pOwner, target);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint)pResource->m_filter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint)pResource->m_filter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
    glTexParameteri(target, GL_TEXTURE_WRAP_S, (GLint)pResource->m_wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
    glTexParameteri(target, GL_TEXTURE_WRAP_T, (GLint)pResource->m_wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");

    // The slot is -1 when the entry is an ambient or fog one. That is the same value the reset
    // sends, so such an entry gets no shadow.
    const int32_t nSlot = LightSlotOf(nEntry);
    m_shadowSlot[i] = nSlot;
    m_shadowUniform[i] = nSlot;
    Upload1i(i == 0 ? u_iEnableShadowmap : u_iEnableShadowmap2, nSlot);

    // The projection of the light's view onto the map.
    const ShadowMapInfo &info = *pInfo;
    // Clip space runs from -1 to 1, so half the size of the image's placement is the divisor. With
    // a width of 1024 and s at 512, x / z = 1 falls exactly on the right edge.
    const float w = (float)placement.w * 0.5f;
    const float h = (float)placement.h * 0.5f;
    const float n = info.zPersNear, f = info.zPersFar;
    float projection[16] = {};
    // A zPersScreen of 0 selects the parallel projection; any other value selects the perspective
    // one.
    if (info.zPersScreen != 0.0f)
    {
        const float s = info.zPersScreen * info.zPersScale;
        projection[0] = s / w;
        projection[5] = -s / h;
        // The planes map to -1 and 1 after the division by w, which is z here. With n = 1 and f =
        // 3 the depth is 2z - 3: z = 1 gives -1 over 1, and z = 3 gives 3 over 3. Equal planes
        // would divide by zero, so they have to differ.
        projection[10] = (f + n) / (f - n);
        projection[11] = -2.0f * f * n / (f - n);
        projection[14] = 1.0f;
    }
    else
    {
        const float s = info.zPersScale;
        projection[0] = s / w;
        projection[5] = -s / h;
        // Here w stays 1 and depth is linear. With n = 1 and f = 3 it is z - 2, which gives -1 at
        // the near plane and 1 at the far one.
        projection[10] = 2.0f / (f - n);
        projection[11] = (n + f) / (n - f);
        projection[15] = 1.0f;
    }
    UploadMatrix4(i == 0 ? u_mat4PerspectiveShadowmap : u_mat4PerspectiveShadowmap2, projection);

    // View space to the light's space: the inverse of the axes, the
    // light's position taken away, after the inverse camera.
    K3DFloatMatrix axes;
    // The light's two axes and its ray form the columns, so this matrix leads from light space
    // outwards and its inverse leads back. A true inverse also copes with axes that are not of
    // length 1 or not at right angles.
    axes.m00 = info.vAxisX.x;
    axes.m10 = info.vAxisX.y;
    axes.m20 = info.vAxisX.z;
    axes.m01 = info.vAxisY.x;
    axes.m11 = info.vAxisY.y;
    axes.m21 = info.vAxisY.z;
    axes.m02 = info.vRay.x;
    axes.m12 = info.vRay.y;
    axes.m22 = info.vRay.z;
    K3DFloatMatrix R;
    R.InverseOf(axes);
    const float rows[3][3] = {{R.m00, R.m01, R.m02}, {R.m10, R.m11, R.m12}, {R.m20, R.m21, R.m22}};
    K4DFloatMatrix light;
    for (int r = 0; r < 3; ++r)
    {
        for (int c = 0; c < 3; ++c)
            light.m[r][c] = rows[r][c];
        // The translation is minus the rotated light position, which makes vLight itself land on
        // the origin of light space.
        light.m[r][3] = -(rows[r][0] * info.vLight.x + rows[r][1] * info.vLight.y + rows[r][2] * info.vLight.z);
    }
    light.m[3][3] = 1.0f;
    K4DFloatMatrix inverseCamera;
    // Only the first three rows are read from pInverseCamera, so its last row has no influence on
    // the result.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            inverseCamera.m[r][c] = pInverseCamera[r * 4 + c];
    inverseCamera.m[3][3] = 1.0f;
    light.Multiply(inverseCamera);
    // Turns the y axis of light space around. The projection above has a negative y scale, so the
    // two signs cancel when both matrices are applied.
    for (int c = 0; c < 4; ++c)
        light.m[1][c] = -light.m[1][c];
    UploadMatrix4(i == 0 ? u_mat4ModelViewShadowmap : u_mat4ModelViewShadowmap2, &light.m[0][0]);

    // A size of 0 or less is replaced by 1 so that the reciprocals below stay finite.
    const int32_t tw = pResource->m_infoStorage.width > 0 ? pResource->m_infoStorage.width : 1;
    const int32_t th = pResource->m_infoStorage.height > 0 ? pResource->m_infoStorage.height : 1;
    Upload1i(i == 0 ? u_samplerShadowmap : u_samplerShadowmap2, nUnit);
    // The step of one texel in texture coordinates: a storage 2048 wide gives 1/2048. It uses the
    // size of the whole storage and not that of the placement.
    Upload2f(i == 0 ? u_vShadowmapUnit : u_vShadowmapUnit2, 1.0f / (float)tw, 1.0f / (float)th);
    // The fixed gap is sent as its distance from 1, so 0.01 arrives as 0.99, while the variable
    // gap goes out unchanged.
    Upload1f(i == 0 ? u_fpShadowmapFixErrorGap : u_fpShadowmapFixErrorGap2, 1.0f - info.fpFixErrorGap);
    Upload1f(i == 0 ? u_fpShadowmapVarErrorGap : u_fpShadowmapVarErrorGap2, info.fpVarErrorGap);
    // Leaves unit 0 active, as the other methods that switch units do.
    ActivateUnit(0);
}

//
// Fog and effect colours
//

void KGLOpenGLDefaultShader::SetFog(uint32_t rgbFog, float zNear, float zFar)
{
    // Sets colour and range only; EnableFog decides whether fog is applied. The distance uniform
    // receives the reciprocal of the range: planes at 100 and 500 give 1/400 = 0.0025, so the
    // shader can multiply instead of divide.
    Upload3f(u_rgbFogColor, (float)((rgbFog >> 16) & 0xFF) / 255.0f, (float)((rgbFog >> 8) & 0xFF) / 255.0f,
             (float)(rgbFog & 0xFF) / 255.0f);
    Upload1f(u_zFogNear, zNear);
    // Equal planes (script values) leave no fog depth: 0 rather than an
    // infinity that turns the fog amount into NaN at the plane.
    Upload1f(u_zFogDistance, zFar != zNear ? 1.0f / (zFar - zNear) : 0.0f);
}

void KGLOpenGLDefaultShader::EnableFog(bool bOn)
{
    // BeginDrawing switches fog off, so this has to be called again after each start of drawing
    // that wants it.
    Upload1i(u_bEnableFog, bOn ? 1 : 0);
}

void KGLOpenGLDefaultShader::SetEffectColors(const Color3D *pColors, int32_t nTransparency)
{
    // Uploads only what differs from the last colours and transparency. A null pointer asks for
    // the neutral colours, white to multiply and black to add, but the transparency is still
    // applied.
    if (pColors != nullptr)
    {
        // The top byte is masked off, so colours that differ only there count as equal and cause
        // no upload.
        const uint32_t mul = pColors->rgbMul & 0xFFFFFF;
        if (mul != m_effectMul)
        {
            if (mul == 0xFFFFFF)
                Upload3f(u_vEffectMulColor, 1.0f, 1.0f, 1.0f);
            else
                Upload3f(u_vEffectMulColor, (float)((mul >> 16) & 0xFF) / 255.0f, (float)((mul >> 8) & 0xFF) / 255.0f,
                         (float)(mul & 0xFF) / 255.0f);
            m_effectMul = mul;
        }
        const uint32_t add = pColors->rgbAdd & 0xFFFFFF;
        if (add != m_effectAdd)
        {
            if (add == 0)
                Upload3f(u_vEffectAddColor, 0.0f, 0.0f, 0.0f);
            else
                Upload3f(u_vEffectAddColor, (float)((add >> 16) & 0xFF) / 255.0f, (float)((add >> 8) & 0xFF) / 255.0f,
                         (float)(add & 0xFF) / 255.0f);
            m_effectAdd = add;
        }
    }
    else
    {
        if (m_effectMul != 0xFFFFFF)
        {
            Upload3f(u_vEffectMulColor, 1.0f, 1.0f, 1.0f);
            m_effectMul = 0xFFFFFF;
        }
        if (m_effectAdd != 0)
        {
            Upload3f(u_vEffectAddColor, 0.0f, 0.0f, 0.0f);
            m_effectAdd = 0;
        }
    }
    if (nTransparency != m_effectTransparency)
    {
        float alpha;
        // Transparency 0 gives alpha 1, 128 gives 0.5 and 255 gives 1/256, which is faint but not
        // gone. Only values above 255 give exactly 0, and negative ones count as opaque.
        if (nTransparency > 255 || nTransparency < 0)
            alpha = nTransparency > 255 ? 0.0f : 1.0f;
        else
            alpha = (float)(256 - nTransparency) / 256.0f;
        Upload1f(u_fpEffectAlpha, alpha);
        m_effectTransparency = nTransparency;
    }
}

//
// Overrides
//

void KGLOpenGLDefaultShader::SetCullOverride(int32_t n)
{
    // The remembered material was set under the old override, so a changed value drops it; an
    // equal value keeps it and costs nothing.
    if (n != m_switches.cullOverride)
        ForgetMaterial();
    m_switches.cullOverride = n;
}

// Works like SetCullOverride: only a real change drops the remembered material, and the new value
// is stored in either case.
void KGLOpenGLDefaultShader::SetDepthOverride(int32_t n)
{
    if (n != m_switches.depthOverride)
        ForgetMaterial();
    m_switches.depthOverride = n;
}

void KGLOpenGLDefaultShader::SetBlendOverride(int32_t n)
{
    if (n != m_switches.blendOverride)
        ForgetMaterial();
    // The switch is only stored here and no GL blend state is touched.
    m_switches.blendOverride = n;
}

} // namespace KovaraGL
