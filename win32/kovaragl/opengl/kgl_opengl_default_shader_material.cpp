// The default shader's materials: the material uniforms, cull, depth and
// blend state, and the texture kinds on their units.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"

#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "threed/model/k3d_material.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

namespace {

typedef KGLOpenGLDefaultShader S;

// Surface flags (the attribute's low word) and extended flags (its high
// word) read here.
enum : uint32_t
{
    flagToonShading = 0x8,
    flagTextureTiling = 0x100,
    flagTextureTriming = 0x200,
    flagTextureSmoothing = 0x400,
    flagTextureDithering = 0x800,
    flagTextureMapping = 0x1000,
    flagEnvironmentMapping = 0x2000,
    flagGlobalEnvironmentMapping = 0x4000,
    flagNormalTexture = 0x8000,
    flagSingleSide = 0x10000,
    flagNoZBuffer = 0x20000,
    flagNoWriteZBuffer = 0x40000,
    flagLuminousTexture = 0x400000,
    flagAlphaTexture = 0x800000,
    flagNoDropShadow = 0x2000000,
    flagNoFogEffect = 0x10000000,
    flagVertexAlpha = 0x20000000,
    flagHeightTexture = 0x40000000,
    exBlendAdd = 0x8,
    exEmisiveTarget = 0x10,
    exRefractEnvMapping = 0x40,
    exSpecularMapping = 0x80,
    exNormalizedUV = 0x100,
    exGlobalAOLightmap = 0x1000,
};

// The uniforms of each kind: presence, sampler, scale and offset (-1 when
// the kind has none).
struct KindUniforms
{
    int32_t presence;
    bool presenceIsFloat;
    int32_t sampler;
    int32_t scale;
    int32_t offset;
};

const KindUniforms s_kindUniforms[TextureKindCount] = {
    {S::u_bMaterialTexture, false, S::u_samplerMaterialTexture, S::u_vMaterialTextureScale, S::u_vMaterialTextureBase},
    {S::u_fpLuminousTexture, true, S::u_samplerLuminousTexture, S::u_vLuminousTextureScale, S::u_vLuminousTextureBase},
    {S::u_typeEnvironmentMapping, false, S::u_samplerEnvironmentMapping, S::u_vEnvMapingTextureScale,
     S::u_vEnvMapingTextureBase},
    {S::u_typeEnvironmentRefraction, false, S::u_samplerEnvironmentMapping, S::u_vEnvMapingTextureScale,
     S::u_vEnvMapingTextureBase},
    {-1, false, S::u_samplerViewportDepth, -1, -1},
    {S::u_fpNormalTexture, true, S::u_samplerNormalTexture, S::u_vNormalTextureScale, S::u_vNormalTextureBase},
    {S::u_fpBumpHeight, true, S::u_samplerHeightTexture, S::u_vHeightTextureScale, S::u_vHeightTextureBase},
    {S::u_bMaterialAlphaTexture, false, S::u_samplerAlphaMapping, S::u_vAlphaMapingTextureScale,
     S::u_vAlphaMapingTextureBase},
    {S::u_bMaterialSpecularTexture, false, S::u_samplerSpecularTexture, S::u_vSpecularTextureScale,
     S::u_vSpecularTextureBase},
    {S::u_bMaterialGlobalAOTexture, false, S::u_samplerGlobalAOTexture, -1, -1},
};

// The environment-like kinds: neither repeat nor the material's smoothing
// flag; only the environment uses mipmaps.
bool IsEnvironmentKind(int32_t nKind)
{
    return nKind == kindEnvironmentTexture || nKind == kindRefractionTexture || nKind == kindViewportDepthTexture;
}

// The blend override's codes as the context's blend modes.
int32_t BlendModeOfOverride(int32_t n)
{
    switch (n)
    {
    case 2:
        return 0;
    case 3:
        return 3;
    case 4:
        return 1;
    case 5:
        return 5;
    case 6:
        return 4;
    default:
        return 2;
    }
}

float Channel(uint32_t rgb, int nShift)
{
    return (float)((rgb >> nShift) & 0xFF) / 255.0f;
}

} // namespace

void KGLOpenGLDefaultShader::ForgetMaterial()
{
    m_pCurrentAttribute = nullptr;
    m_currentFlags = -1;
    m_currentFlags2 = -1;
    m_bMaterialSet = false;
}

void KGLOpenGLDefaultShader::SetEnvironmentImage(KGLImageObject *pImage, int32_t nType, const float *pMatrix)
{
    m_pEnvironmentImage = pImage;
    m_nEnvironmentType = pImage != nullptr ? nType + 1 : 0;
    if (pMatrix != nullptr)
    {
        // F·M·F with F = diag(1, -1, 1): the elements of exactly one y
        // index change sign.
        static const float f[3] = {1.0f, -1.0f, 1.0f};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m_environmentMatrix[r * 3 + c] = f[r] * pMatrix[r * 4 + c] * f[c];
    }
}

void KGLOpenGLDefaultShader::SetViewportImage(KGLImageObject *pImage, int32_t nType, float fpParameter)
{
    m_pViewportImage = pImage;
    m_nViewportType = pImage != nullptr ? nType + 1 : 0;
    m_fpViewportParameter = fpParameter;
}

void KGLOpenGLDefaultShader::SetViewportDepthImage(KGLImageObject *pImage)
{
    m_pViewportDepthImage = pImage;
}

void KGLOpenGLDefaultShader::UploadEnvironmentMatrix()
{
    if (memcmp(m_environmentMatrix, m_uploadedEnvironmentMatrix, sizeof(m_environmentMatrix)) == 0)
        return;
    memcpy(m_uploadedEnvironmentMatrix, m_environmentMatrix, sizeof(m_environmentMatrix));
    UploadMatrix3(u_mat3EnvironmentMapping, m_environmentMatrix, 3);
}

//
// Texture kinds
//

void KGLOpenGLDefaultShader::SetPresence(int32_t nKind, bool bOn)
{
    const KindUniforms &k = s_kindUniforms[nKind];
    if (k.presence < 0)
        return;
    if (k.presenceIsFloat)
        Cached1f((uint32_t)k.presence, bOn ? m_kindValue[nKind] : 0.0f);
    else
        Cached1i((uint32_t)k.presence, bOn ? (int32_t)m_kindValue[nKind] : 0);
}

void KGLOpenGLDefaultShader::ReleaseTextureKind(int32_t nKind)
{
    KGLDefaultShaderTextureBinding &b = m_bindings[nKind];
    if (b.bound && b.unit >= 0)
    {
        ActivateUnit(b.unit);
        glBindTexture(b.target, 0);
        CheckGLError("glBindTexture(GL_TEXTURE_2D)");
        if (b.target != GL_TEXTURE_2D_ARRAY)
        {
            glDisable(b.target);
            CheckGLError("glDisable(GL_TEXTURE_2D)");
        }
        if (m_pContext != nullptr)
            m_pContext->SetTextureBinding(b.unit, nullptr, GL_TEXTURE_2D);
    }
    b.bound = false;
    b.unit = -1;
    b.pImage = nullptr;
    b.pTexture = nullptr;
}

bool KGLOpenGLDefaultShader::BindTextureKind(int32_t nKind, bool bOn, KGLImageObject *pImage, int32_t nUnit,
                                             uint64_t flags, uint32_t exFlags)
{
    KGLDefaultShaderTextureBinding &b = m_bindings[nKind];
    const KindUniforms &k = s_kindUniforms[nKind];
    const int32_t nImageUnits = m_pContext != nullptr ? m_pContext->GetTextureImageUnits() : 0;
    // A unit the driver lacks counts as no image.
    if (!bOn || pImage == nullptr || nUnit < 0 || (nKind != kindMaterialTexture && nUnit >= nImageUnits))
    {
        if (!b.bound)
            return false;
        ReleaseTextureKind(nKind);
        if (nKind != kindMaterialTexture)
            ActivateUnit(0);
        SetPresence(nKind, false);
        return false;
    }
    bool bChanged = false;
    if (b.bound && b.unit != nUnit && b.unit >= nUnit)
    {
        ReleaseTextureKind(nKind);
        bChanged = true;
    }
    ActivateUnit(nUnit);
    KGLImageRect placement;
    KGLOpenGLTextureBuffer::GLResource *pResource =
        KGLOpenGLTextureBuffer::GetTextureResource(m_pContext, pImage, &placement);
    if (pResource == nullptr || pResource->m_nTexture == 0)
    {
        if (b.bound && b.unit == nUnit)
            ClearUnit(nUnit);
        b.bound = false;
        b.unit = -1;
        b.pImage = nullptr;
        b.pTexture = nullptr;
        SetPresence(nKind, false);
        if (nKind != kindMaterialTexture)
            ActivateUnit(0);
        return false;
    }
    const uint32_t target = pResource->m_target;
    // Another target recorded on the unit is taken off it first.
    uint32_t recorded = GL_TEXTURE_2D;
    if (m_pContext != nullptr && m_pContext->GetTextureBinding(nUnit, &recorded) && recorded != target)
    {
        glBindTexture(recorded, 0);
        CheckGLError("glBindTexture(GL_TEXTURE_2D)");
        if (recorded != GL_TEXTURE_2D_ARRAY)
        {
            glDisable(recorded);
            CheckGLError("glDisable(GL_TEXTURE_2D)");
        }
        bChanged = true;
    }
    // An array texture has no fixed-function enable.
    if (target != GL_TEXTURE_2D_ARRAY)
    {
        glEnable(target);
        CheckGLError("glEnable(GL_TEXTURE_2D)");
    }
    glBindTexture(target, pResource->m_nTexture);
    CheckGLError("glBindTexture(GL_TEXTURE_2D)");
    if (m_pContext != nullptr)
        m_pContext->SetTextureBinding(nUnit, pResource->m_pOwner, target);

    const bool bNew =
        bChanged || !b.bound || b.unit != nUnit || b.pImage != pImage || b.pTexture != pResource->m_pOwner;
    const int32_t tw = pResource->m_infoStorage.width > 0 ? pResource->m_infoStorage.width : 1;
    const int32_t th = pResource->m_infoStorage.height > 0 ? pResource->m_infoStorage.height : 1;
    const bool bCube = target == GL_TEXTURE_CUBE_MAP;
    // The mapping type of a cube map is 3 whatever was asked.
    if ((nKind == kindEnvironmentTexture || nKind == kindRefractionTexture) && bCube)
        m_kindValue[nKind] = 3.0f;
    int32_t sampler = k.sampler;
    if (nKind == kindEnvironmentTexture || nKind == kindRefractionTexture)
    {
        if (bCube)
            sampler = u_samplerEnvironmentCube;
        else if (nKind == kindRefractionTexture && (int32_t)m_kindValue[nKind] == 4)
            sampler = u_samplerViewportMapping;
    }
    if (bNew)
    {
        if (k.presence >= 0)
        {
            if (k.presenceIsFloat)
                Upload1f((uint32_t)k.presence, m_kindValue[nKind]);
            else
                Upload1i((uint32_t)k.presence, (int32_t)m_kindValue[nKind]);
        }
        Upload1i((uint32_t)sampler, nKind == kindMaterialTexture ? 0 : nUnit);
    }
    else if (k.presence >= 0)
    {
        // Strengths move in small steps while a material fades: only a
        // step of 0.01 or more is uploaded.
        const KGLDefaultShaderUniformCache &c = m_cache[k.presence];
        if (nKind == kindLuminousTexture || nKind == kindNormalTexture)
        {
            if (!c.valid || std::fabs(c.value[0] - m_kindValue[nKind]) >= 0.01f)
                Upload1f((uint32_t)k.presence, m_kindValue[nKind]);
        }
        else
            SetPresence(nKind, true);
    }
    if (k.scale >= 0)
    {
        float sx, sy;
        if (IsEnvironmentKind(nKind))
        {
            // The part of the texture the environment image covers (2D).
            sx = bCube ? 1.0f : (float)placement.w / (float)tw;
            sy = bCube ? 1.0f : (float)placement.h / (float)th;
        }
        else if (exFlags & exNormalizedUV)
            sx = sy = 1.0f;
        else
        {
            sx = 1.0f / (float)tw;
            sy = 1.0f / (float)th;
        }
        if (bNew)
            Upload2f((uint32_t)k.scale, sx, sy);
        else
            Cached2f((uint32_t)k.scale, sx, sy);
        const float ox = (float)placement.x / (float)tw, oy = (float)placement.y / (float)th;
        if (bNew)
            Upload2f((uint32_t)k.offset, ox, oy);
        else
            Cached2f((uint32_t)k.offset, ox, oy);
    }

    // Filtering and wrapping through the texture's own flags.
    const bool bEnvironment = IsEnvironmentKind(nKind);
    const bool bSmooth = m_switches.smoothFiltering && pResource->m_bSmooth != 0 &&
                         (bEnvironment || (flags & flagTextureSmoothing) != 0);
    const bool bMipmaps = pResource->m_bMipmapsBuilt != 0 && (!bEnvironment || nKind == kindEnvironmentTexture);
    const GLint minFilter = bSmooth ? (bMipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR) : GL_NEAREST;
    const GLint magFilter = bSmooth ? GL_LINEAR : GL_NEAREST;
    const GLint wrap =
        !bEnvironment && ((flags & flagTextureTiling) != 0 || pResource->m_bTiling != 0) ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minFilter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, magFilter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
    glTexParameteri(target, GL_TEXTURE_WRAP_S, wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
    glTexParameteri(target, GL_TEXTURE_WRAP_T, wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");

    b.unit = nUnit;
    b.target = target;
    b.bound = true;
    b.pImage = pImage;
    b.pTexture = pResource->m_pOwner;
    b.placement = placement;
    b.textureWidth = tw;
    b.textureHeight = th;
    if (nKind != kindMaterialTexture)
        ActivateUnit(0);
    return true;
}

//
// Materials
//

void KGLOpenGLDefaultShader::SetMaterial(K3DMaterial *pMaterial, bool bBackSide, uint32_t clearFlags,
                                         uint32_t clearFlags2, uint32_t addFlags, uint32_t addFlags2)
{
    if (pMaterial == nullptr)
    {
        // Every unit a material bound is released, also after the record
        // was forgotten (an outline or back pass), so none stays bound.
        bool bAnyBound = false;
        for (const KGLDefaultShaderTextureBinding &b : m_bindings)
            bAnyBound = bAnyBound || b.bound;
        if (m_bMaterialSet || m_currentFlags != -1 || m_currentFlags2 != -1 || bAnyBound)
        {
            for (int32_t nKind = 0; nKind < TextureKindCount; ++nKind)
                if (m_bindings[nKind].bound)
                {
                    ReleaseTextureKind(nKind);
                    SetPresence(nKind, false);
                }
            ActivateUnit(0);
        }
        if (m_pContext != nullptr)
            m_pContext->GetRenderState().firstFreeTextureUnit = 0;
        ForgetMaterial();
        return;
    }

    // 1. The side and the effective flags.
    const bool bBackAttribute = bBackSide && pMaterial->IsEnabledBackSurfaceAttribute();
    const K3DSurfaceAttribute &attr = bBackAttribute ? pMaterial->BackAttribute() : pMaterial->FaceAttribute();
    const uint32_t flags = ((uint32_t)attr.flagsShading & ~clearFlags) | addFlags;
    const uint32_t exFlags = ((uint32_t)(attr.flagsShading >> 32) & ~clearFlags2) | addFlags2;
    // The side belongs to the record: a back pass of a material without a
    // back attribute has the face attribute and flags but culls the other
    // faces.
    if (m_bMaterialSet && m_pCurrentAttribute == &attr && m_currentFlags == (int64_t)flags &&
        m_currentFlags2 == (int64_t)exFlags && m_bCurrentBackSide == bBackSide)
        return;
    m_pCurrentAttribute = &attr;
    m_bCurrentBackSide = bBackSide;
    m_currentFlags = (int64_t)flags;
    m_currentFlags2 = (int64_t)exFlags;
    m_bMaterialSet = true;
    if (m_pContext != nullptr)
        ++m_pContext->GetCurrentStatistics().materialSwitches;

    // 2. Switches.
    Cached1i(u_bMaterialShading, (flags & 0xFF) != 0 ? 1 : 0);
    Cached1i(u_bMaterialToon, m_switches.forceToon || (flags & flagToonShading) != 0 ? 1 : 0);
    Cached1i(u_iMaterialTriming, (flags & flagTextureTriming) == 0 ? 0 : ((flags & flagTextureDithering) != 0 ? 2 : 1));
    Cached1i(u_bMaterialNoFogEffect, (flags & flagNoFogEffect) != 0 ? 1 : 0);
    Cached1i(u_bMaterialVertexAlpha, (flags & flagVertexAlpha) != 0 ? 1 : 0);

    // 3. Blending on.
    glEnable(GL_BLEND);
    CheckGLError("glEnable(GL_BLEND)");

    // 4. Culling: 1 back faces, 2 front faces, 3 none.
    KGLOpenGLRenderState *pState = m_pContext != nullptr ? &m_pContext->GetRenderState() : nullptr;
    int32_t cull = m_switches.cullOverride;
    if (cull == 0)
        cull = bBackSide ? 2 : ((flags & flagSingleSide) != 0 ? 1 : 3);
    if (cull == 3)
    {
        Cached1i(u_bMaterialDoubleSide, 1);
        if (pState == nullptr || !pState->cullingOff)
        {
            glDisable(GL_CULL_FACE);
            CheckGLError("glDisable(GL_CULL_FACE)");
            if (pState != nullptr)
                pState->cullingOff = 1;
        }
    }
    else
    {
        Cached1i(u_bMaterialDoubleSide, 0);
        if (pState == nullptr || pState->cullingOff)
        {
            glEnable(GL_CULL_FACE);
            CheckGLError("glEnable(GL_CULL_FACE)");
            if (pState != nullptr)
                pState->cullingOff = 0;
        }
        if (cull == 1 && (pState == nullptr || !pState->cullBack))
        {
            glCullFace(GL_BACK);
            CheckGLError("glCullFace(GL_BACK)");
            if (pState != nullptr)
                pState->cullBack = 1;
        }
        else if (cull == 2 && (pState == nullptr || pState->cullBack))
        {
            glCullFace(GL_FRONT);
            CheckGLError("glCullFace(GL_FRONT)");
            if (pState != nullptr)
                pState->cullBack = 0;
        }
    }

    // 5. Depth: 1 test and write, 2 test only, 3 greater without writes,
    // 4 and above no test.
    int32_t depth = m_switches.depthOverride;
    if (depth == 0)
        depth =
            (flags & flagNoZBuffer) != 0 ? 4 : ((m_switches.noDepthWrite || (flags & flagNoWriteZBuffer) != 0) ? 2 : 1);
    const uint32_t depthMode = depth == 1   ? KGLOpenGLRenderState::depthLessEqualWrite
                               : depth == 2 ? KGLOpenGLRenderState::depthLessEqual
                               : depth == 3 ? KGLOpenGLRenderState::depthGreater
                                            : KGLOpenGLRenderState::depthOff;
    if (pState == nullptr || pState->depthMode != depthMode)
    {
        if (depthMode == KGLOpenGLRenderState::depthOff)
        {
            glDisable(GL_DEPTH_TEST);
            CheckGLError("glDisable(GL_DEPTH_TEST)");
            glDepthMask(GL_FALSE);
            CheckGLError("glDepthMask(GL_FALSE)");
        }
        else
        {
            glEnable(GL_DEPTH_TEST);
            CheckGLError("glEnable(GL_DEPTH_TEST)");
            if (depthMode == KGLOpenGLRenderState::depthGreater)
            {
                glDepthFunc(GL_GREATER);
                CheckGLError("glDepthFunc(GL_GREATER)");
            }
            else
            {
                glDepthFunc(GL_LEQUAL);
                CheckGLError("glDepthFunc(GL_LEQUAL)");
            }
            const bool bWrite = depthMode == KGLOpenGLRenderState::depthLessEqualWrite;
            glDepthMask(bWrite ? GL_TRUE : GL_FALSE);
            CheckGLError(bWrite ? "glDepthMask(GL_TRUE)" : "glDepthMask(GL_FALSE)");
        }
        if (pState != nullptr)
            pState->depthMode = depthMode;
    }

    // 6. Colours (the multiply and add colours less their shades, signed).
    const uint32_t colorMul = attr.colorBase.rgbMul, colorAdd = attr.colorBase.rgbAdd;
    const uint32_t shadeMul = attr.colorShade.rgbMul, shadeAdd = attr.colorShade.rgbAdd;
    Cached3f(u_vMaterialMulColor, Channel(colorMul, 16) - Channel(shadeMul, 16),
             Channel(colorMul, 8) - Channel(shadeMul, 8), Channel(colorMul, 0) - Channel(shadeMul, 0));
    Cached3f(u_vMaterialAddColor, Channel(colorAdd, 16) - Channel(shadeAdd, 16),
             Channel(colorAdd, 8) - Channel(shadeAdd, 8), Channel(colorAdd, 0) - Channel(shadeAdd, 0));
    CachedColor(u_vMaterialMulShade, shadeMul);
    CachedColor(u_vMaterialAddShade, shadeAdd);
    if (attr.nExFlags & shadingExSpecularColor)
        CachedColor(u_vMaterialSpecularColor, attr.rgbSpecularColor);
    else
        Cached3f(u_vMaterialSpecularColor, 1.0f, 1.0f, 1.0f);

    // 7. Factors.
    const float k = 0.00390625f;
    Cached1f(u_fMaterialAmbient, (float)(attr.nAmbient + attr.nEmission) * k);
    Cached1f(u_fMaterialDiffusion, (float)attr.nDiffusion * k);
    Cached1f(u_fMaterialBackDiffusion,
             (attr.nExFlags & shadingExBackDiffusion) != 0 ? (float)attr.nBackDiffusion * k : 0.0f);
    Cached1f(u_fMaterialSpecular, (float)attr.nSpecular * k);
    Cached1f(u_fMaterialSpecularPow, 256.0f / (float)(attr.nSpecularSize > 1 ? attr.nSpecularSize : 1));
    Cached1f(u_fMaterialAlpha, 1.0f - (float)attr.nTransparency * k);
    Cached1f(u_fMaterialDeepness, (float)attr.nDeepness * k);
    Cached1f(u_fMaterialDeepnessPow, (float)attr.nDeepnessPower * k);
    Cached1f(u_fMaterialReflection, (float)attr.nReflection * k);
    Cached1f(u_fMaterialEmission,
             m_switches.fullEmission || (exFlags & exEmisiveTarget) != 0 ? 1.0f : (float)attr.nEmission * k);

    // 8. Toon: the light cosine c becomes a·c - b, which maps c = K to 0
    // and c = 1 to 1.
    float K = 0.0f, threshold = 0.5f, brightness = 0.5f;
    if (attr.nExFlags & shadingExVarietyShade)
    {
        K = attr.cosShadeThreshold;
        threshold = attr.fpToonShadeThreshold;
        brightness = attr.fpToonShadeBrightness;
    }
    const float a = K < 1.0f ? 1.0f / (1.0f - K) : 1.0f;
    const float bShift = K < 1.0f ? K / (1.0f - K) : 1.0f;
    {
        KGLDefaultShaderUniformCache &c = m_cache[u_cosShadeCoefficient];
        if (!c.valid || c.value[0] != a || c.value[1] != bShift)
        {
            const float pair[2] = {a, bShift};
            GL::glUniform1fv(m_uniforms[u_cosShadeCoefficient], 2, pair);
            CheckGLError("glUniform1fv(u_cosShadeCoefficient)");
            c.value[0] = a;
            c.value[1] = bShift;
            c.valid = true;
        }
    }
    Cached1f(u_fpToonShadeThreshold, threshold);
    Cached1f(u_fpToonShadeBrightness, brightness);

    // 9. Back light: the colour pair the table holds.
    if (attr.nExFlags & shadingExBackLight)
    {
        CachedColor(u_vMaterialBackLightMul, attr.colorBackLight.rgbMul);
        CachedColor(u_vMaterialBackLightAdd, attr.colorBackLight.rgbAdd);
    }
    else
    {
        Cached3f(u_vMaterialBackLightMul, 0.0f, 0.0f, 0.0f);
        Cached3f(u_vMaterialBackLightAdd, 0.0f, 0.0f, 0.0f);
    }

    // 10. Rim light.
    if (attr.nExFlags & shadingExRimLight)
    {
        Cached1f(u_fMaterialRimLight, attr.fpRimLight);
        Cached1f(u_fMaterialRimDeepness, attr.fpRimLightDeepness);
        CachedColor(u_vMaterialRimColor, attr.rgbRimLightColor);
    }
    else
    {
        Cached1f(u_fMaterialRimLight, 0.0f);
        Cached1f(u_fMaterialRimDeepness, 0.1f);
        Cached3f(u_vMaterialRimColor, 1.0f, 1.0f, 1.0f);
    }

    // 11. Shadows received.
    for (int i = 0; i < 2; ++i)
    {
        const int32_t slot = (flags & flagNoDropShadow) != 0 ? -1 : m_shadowSlot[i];
        if (slot != m_shadowUniform[i])
        {
            Upload1i(i == 0 ? u_iEnableShadowmap : u_iEnableShadowmap2, slot);
            m_shadowUniform[i] = slot;
        }
    }

    // 12. Textures, from the side whose table the pass uses.
    auto textureOf = [&](int32_t nType, float *pA, float *pB) -> KGLImageObject * {
        const int i = bBackAttribute ? pMaterial->FindBackTextureTypeOf(nType) : pMaterial->FindTextureTypeOf(nType);
        if (i < 0)
            return nullptr;
        if (pA != nullptr)
            *pA = bBackAttribute ? pMaterial->GetBackTextureApplication(i) : pMaterial->GetTextureApplication(i);
        if (pB != nullptr)
            *pB = bBackAttribute ? pMaterial->GetBackTextureParameter(i) : pMaterial->GetTextureParameter(i);
        return bBackAttribute ? pMaterial->GetBackTexture(i) : pMaterial->GetTexture(i);
    };
    uint32_t nEntry = GetTextureSlotCount() + (m_features.multiVariantDraw ? 1 : 0);
    auto unit = [&nEntry]() { return kglDefaultShaderTextureUnit(nEntry); };
    const uint64_t wide = flags;

    // The material texture on unit 0, and the blend mode with it.
    m_kindValue[kindMaterialTexture] = 1.0f;
    BindTextureKind(kindMaterialTexture, (flags & flagTextureMapping) != 0, textureOf(textureMain, nullptr, nullptr), 0,
                    wide, exFlags);
    if (m_pContext != nullptr)
        m_pContext->SetBlendMode(m_switches.blendOverride != 0 ? BlendModeOfOverride(m_switches.blendOverride)
                                                               : ((exFlags & exBlendAdd) != 0 ? 0 : 2));

    // The environment: the shader's own image or the material's.
    {
        KGLImageObject *pImage = nullptr;
        int32_t nType = 0;
        if (flags & flagGlobalEnvironmentMapping)
        {
            pImage = m_pEnvironmentImage;
            nType = m_nEnvironmentType;
        }
        else if (flags & flagEnvironmentMapping)
        {
            pImage = textureOf(textureEnvironment, nullptr, nullptr);
            nType = 2;
        }
        m_kindValue[kindEnvironmentTexture] = (float)nType;
        if (BindTextureKind(kindEnvironmentTexture, pImage != nullptr && nType != 0, pImage, unit(), wide, exFlags))
        {
            UploadEnvironmentMatrix();
            ++nEntry;
        }
    }
    // Refraction through the viewport image, and its depth for type 4.
    {
        const bool bOn = (exFlags & exRefractEnvMapping) != 0 && m_pViewportImage != nullptr && m_nViewportType != 0;
        m_kindValue[kindRefractionTexture] = (float)m_nViewportType;
        const bool bBound = BindTextureKind(kindRefractionTexture, bOn, m_pViewportImage, unit(), wide, exFlags);
        if (bBound)
        {
            UploadEnvironmentMatrix();
            Cached1f(u_fpRefractionRatio, attr.fpRefraction);
            Cached1f(u_fpRefractionParam, m_fpViewportParameter);
            ++nEntry;
        }
        if (BindTextureKind(kindViewportDepthTexture, bBound && m_nViewportType == 4, m_pViewportDepthImage, unit(),
                            wide, exFlags))
            ++nEntry;
    }
    // Luminous.
    {
        float A = 0.0f;
        KGLImageObject *pImage = textureOf(textureLuminous, &A, nullptr);
        m_kindValue[kindLuminousTexture] = A;
        if (BindTextureKind(kindLuminousTexture, (flags & flagLuminousTexture) != 0, pImage, unit(), wide, exFlags))
            ++nEntry;
    }
    // Alpha.
    {
        float A = 0.0f, B = 0.0f;
        KGLImageObject *pImage = textureOf(textureAlpha, &A, &B);
        m_kindValue[kindAlphaTexture] = 1.0f;
        if (BindTextureKind(kindAlphaTexture, (flags & flagAlphaTexture) != 0, pImage, unit(), wide, exFlags))
        {
            Cached1f(u_fpAlphaCoefficient, A != 0.0f ? A : 1.0f);
            Cached1f(u_fpAlphaBase, B);
            ++nEntry;
        }
    }
    // Normal.
    {
        float A = 0.0f;
        KGLImageObject *pImage = textureOf(textureNormal, &A, nullptr);
        m_kindValue[kindNormalTexture] = A;
        if (BindTextureKind(kindNormalTexture, (flags & flagNormalTexture) != 0, pImage, unit(), wide, exFlags))
            ++nEntry;
    }
    // Height.
    {
        float A = 0.0f, B = 0.0f;
        KGLImageObject *pImage = textureOf(textureHeight, &A, &B);
        m_kindValue[kindHeightTexture] = A * B;
        if (BindTextureKind(kindHeightTexture, (flags & flagHeightTexture) != 0, pImage, unit(), wide, exFlags))
            ++nEntry;
    }
    // Specular.
    {
        KGLImageObject *pImage = textureOf(textureSpecular, nullptr, nullptr);
        m_kindValue[kindSpecularTexture] = 1.0f;
        if (BindTextureKind(kindSpecularTexture, (exFlags & exSpecularMapping) != 0, pImage, unit(), wide, exFlags))
            ++nEntry;
    }
    // Global ambient occlusion.
    {
        KGLImageObject *pImage = textureOf(textureGlobalAO, nullptr, nullptr);
        m_kindValue[kindGlobalAOTexture] = 1.0f;
        if (BindTextureKind(kindGlobalAOTexture, (exFlags & exGlobalAOLightmap) != 0, pImage, unit(), wide, exFlags))
            ++nEntry;
    }

    // 13. What the drawing code may use next.
    if (m_pContext != nullptr)
        m_pContext->GetRenderState().firstFreeTextureUnit = unit();
}

} // namespace KovaraGL
