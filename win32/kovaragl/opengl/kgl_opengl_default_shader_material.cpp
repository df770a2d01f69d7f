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

// Turns a K3DMaterial's surface attribute into OpenGL state and shader uniforms, and binds its
// textures to units. SetMaterial picks the side and the effective flags, TakeMaterialRecord stops
// it when nothing changed, and the SetMaterial helpers then send the state before
// BindMaterialTextures walks a table of texture kinds. Each kind goes through BindTextureKind,
// which keeps m_bindings, the presence uniforms and the context's record of units in step.
// Environment and viewport images are stored by their setters beforehand and read during that
// walk. ReleaseMaterial undoes the bindings, while ForgetMaterial drops just the record, so the
// next SetMaterial runs in full.
typedef KGLOpenGLDefaultShader S;

// Surface flags (the attribute's low word) and extended flags (its high
// word) read here.
enum : uint32_t
{
    // The two words reuse the same bits, so a constant must be tested against its own word: 0x8 is
    // toon shading in the surface flags but additive blending in the extended flags, and 0x100 is
    // tiling in one and normalized coordinates in the other.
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
    // True where the shader takes a float strength, false where it takes an integer switch or
    // mapping type. It decides between the 1f and 1i calls; glUniform rejects a call whose type
    // does not fit the uniform.
    bool presenceIsFloat;
    int32_t sampler;
    int32_t scale;
    int32_t offset;
};

// Indexed by texture kind, so each row must stand at its kind's enum value. Environment and
// refraction share their scale and offset uniforms, and a row without a scale has no offset
// either, which lets BindTextureKind test the scale alone.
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
    // Reached for a nonzero override; zero leaves the choice to the material. Code 2 gives mode 0,
    // the one exBlendAdd selects, and a code outside 2 to 6, such as 1, gives mode 2, the same as
    // a material without exBlendAdd.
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

// Takes one byte of a packed colour to the range 0 to 1, with shift 16 for the first vector
// component, 8 for the second and 0 for the third: 0xFF8000 with shift 8 gives 128 / 255, about
// 0.502.
float Channel(uint32_t rgb, int nShift)
{
    return (float)((rgb >> nShift) & 0xFF) / 255.0f;
}

} // namespace

// Clears the record but not m_bindings, so textures stay bound and ReleaseMaterial can still find
// them. The -1 cannot match a real flag word, because TakeMaterialRecord widens the unsigned
// 32-bit words to int64_t before comparing.
void KGLOpenGLDefaultShader::ForgetMaterial()
{
    m_pCurrentAttribute = nullptr;
    m_currentFlags = -1;
    m_currentFlags2 = -1;
    m_bMaterialSet = false;
}

// Stores the image for materials with flagGlobalEnvironmentMapping; nothing is sent to OpenGL
// here. A material that is already set keeps its old binding until a SetMaterial call gets past
// TakeMaterialRecord, which ForgetMaterial can bring about.
void KGLOpenGLDefaultShader::SetEnvironmentImage(KGLImageObject *pImage, int32_t nType, const float *pMatrix)
{
    m_pEnvironmentImage = pImage;
    // Shifted by one so that 0 can mean no image: type 0 is stored as 1. BindMaterialTextures
    // leaves the environment off when the stored type is 0.
    m_nEnvironmentType = pImage != nullptr ? nType + 1 : 0;
    if (pMatrix != nullptr)
    {
        // F·M·F with F = diag(1, -1, 1): the elements of exactly one y
        // index change sign.
        static const float f[3] = {1.0f, -1.0f, 1.0f};
        // The source has four floats to a row and the result three, so the fourth column is
        // dropped. Element (0,1), read from pMatrix[1], changes sign, while (1,1), read from
        // pMatrix[5], is negated twice and keeps it. A null matrix leaves the previous one in
        // place.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m_environmentMatrix[r * 3 + c] = f[r] * pMatrix[r * 4 + c] * f[c];
    }
}

void KGLOpenGLDefaultShader::SetViewportImage(KGLImageObject *pImage, int32_t nType, float fpParameter)
{
    m_pViewportImage = pImage;
    // Shifted like the environment type. A caller's type 3 becomes 4, the value that selects
    // u_samplerViewportMapping for a 2D image and lets the viewport depth image be bound.
    m_nViewportType = pImage != nullptr ? nType + 1 : 0;
    m_fpViewportParameter = fpParameter;
}

// Stored for later: the depth image is used when the refraction kind was bound in the same walk
// and the viewport type is 4.
void KGLOpenGLDefaultShader::SetViewportDepthImage(KGLImageObject *pImage)
{
    m_pViewportDepthImage = pImage;
}

void KGLOpenGLDefaultShader::UploadEnvironmentMatrix()
{
    // Called when an environment or refraction texture has been bound, possibly both for one
    // material, so the comparison spares the second upload. It compares bytes, so 0.0 and -0.0
    // count as different, which costs just one more upload.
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
    // Uses m_kindValue, so the value must be set before a kind is switched on. Off is sent as 0
    // and leaves m_kindValue alone. The viewport depth kind has no presence uniform and returns
    // here.
    const KindUniforms &k = s_kindUniforms[nKind];
    if (k.presence < 0)
        return;
    if (k.presenceIsFloat)
        Cached1f((uint32_t)k.presence, bOn ? m_kindValue[nKind] : 0.0f);
    else
        Cached1i((uint32_t)k.presence, bOn ? (int32_t)m_kindValue[nKind] : 0);
}

// Unbinds the kind's texture and resets its binding. It leaves the released unit active and does
// not touch the presence uniform, so callers return to unit 0 and clear the uniform themselves.
void KGLOpenGLDefaultShader::ReleaseTextureKind(int32_t nKind)
{
    KGLDefaultShaderTextureBinding &b = m_bindings[nKind];
    if (b.bound && b.unit >= 0)
    {
        // glBindTexture and glDisable act on the active unit, so the unit must be selected first;
        // otherwise another kind's texture would be taken off.
        ActivateUnit(b.unit);
        glBindTexture(b.target, 0);
        CheckGLError("glBindTexture(GL_TEXTURE_2D)");
        if (b.target != GL_TEXTURE_2D_ARRAY)
        {
            glDisable(b.target);
            CheckGLError("glDisable(GL_TEXTURE_2D)");
        }
        // Keeps the context's record true to OpenGL. BindTextureKind reads that record to decide
        // whether an old target must come off the unit.
        if (m_pContext != nullptr)
            m_pContext->SetTextureBinding(b.unit, nullptr, GL_TEXTURE_2D);
    }
    b.bound = false;
    b.unit = -1;
    b.pImage = nullptr;
    b.pTexture = nullptr;
}

// Returns true when the kind's texture is bound to nUnit, and the caller gives out the next unit
// on that result. m_kindValue[nKind] must be set before the call. Paths that change the active
// unit end with unit 0 active again.
bool KGLOpenGLDefaultShader::BindTextureKind(int32_t nKind, bool bOn, KGLImageObject *pImage, int32_t nUnit,
                                             uint64_t flags, uint32_t exFlags)
{
    KGLDefaultShaderTextureBinding &b = m_bindings[nKind];
    const KindUniforms &k = s_kindUniforms[nKind];
    // Without a context the count is 0, so kinds other than the material texture are treated as
    // having no image. The material texture is exempt because it stays on unit 0.
    const int32_t nImageUnits = m_pContext != nullptr ? m_pContext->GetTextureImageUnits() : 0;
    // A unit the driver lacks counts as no image.
    if (!bOn || pImage == nullptr || nUnit < 0 || (nKind != kindMaterialTexture && nUnit >= nImageUnits))
    {
        // Nothing to undo: the paths that unbind a kind also clear its presence uniform, so no
        // OpenGL call is needed.
        if (!b.bound)
            return false;
        ReleaseTextureKind(nKind);
        if (nKind != kindMaterialTexture)
            ActivateUnit(0);
        SetPresence(nKind, false);
        return false;
    }
    bool bChanged = false;
    // Reached with the old unit above the new one when an earlier kind was dropped and this one
    // moved down, so the old unit is cleared. On a move up the old unit is left alone, since an
    // earlier kind may have just bound its own texture there.
    if (b.bound && b.unit != nUnit && b.unit >= nUnit)
    {
        ReleaseTextureKind(nKind);
        bChanged = true;
    }
    ActivateUnit(nUnit);
    KGLImageRect placement;
    KGLOpenGLTextureBuffer::GLResource *pResource =
        KGLOpenGLTextureBuffer::GetTextureResource(m_pContext, pImage, &placement);
    // A texture that cannot be had is handled like a missing image: the kind is switched off and
    // false goes back, so its unit is offered to the next kind.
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

    // The owner is compared as well as the image, so an image that now resolves to another texture
    // has its uniforms sent again even though pImage is unchanged.
    const bool bNew =
        bChanged || !b.bound || b.unit != nUnit || b.pImage != pImage || b.pTexture != pResource->m_pOwner;
    // The size of the whole texture, in which the image may fill just the placement rectangle. The
    // minimum of 1 keeps the divisions below from dividing by zero.
    const int32_t tw = pResource->m_infoStorage.width > 0 ? pResource->m_infoStorage.width : 1;
    const int32_t th = pResource->m_infoStorage.height > 0 ? pResource->m_infoStorage.height : 1;
    const bool bCube = target == GL_TEXTURE_CUBE_MAP;
    // The mapping type of a cube map is 3 whatever was asked.
    if ((nKind == kindEnvironmentTexture || nKind == kindRefractionTexture) && bCube)
        m_kindValue[nKind] = 3.0f;
    // A cube map needs a sampler uniform of its own, since a GLSL sampler's type must fit the
    // texture target. The cube test comes first and so wins over viewport type 4.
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
        // A sampler uniform holds the unit's number, not the texture's name, so it must follow the
        // kind whenever the kind changes units.
        Upload1i((uint32_t)sampler, nKind == kindMaterialTexture ? 0 : nUnit);
    }
    else if (k.presence >= 0)
    {
        // Strengths move in small steps while a material fades: only a
        // step of 0.01 or more is uploaded.
        const KGLDefaultShaderUniformCache &c = m_cache[k.presence];
        // The comparison is with the cached value, so small steps add up instead of being lost:
        // with 0.50 cached, 0.505 is skipped and 0.515 is sent. The shader's value may therefore
        // trail the material's by just under 0.01.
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
            // Coordinates are taken as pixels unless exNormalizedUV is set: on a texture 512 wide,
            // x = 256 becomes 0.5.
            sx = 1.0f / (float)tw;
            sy = 1.0f / (float)th;
        }
        if (bNew)
            Upload2f((uint32_t)k.scale, sx, sy);
        else
            Cached2f((uint32_t)k.scale, sx, sy);
        // Moves the coordinates to where the image starts inside its texture: a placement at x =
        // 128 in a width of 512 gives 0.25.
        const float ox = (float)placement.x / (float)tw, oy = (float)placement.y / (float)th;
        if (bNew)
            Upload2f((uint32_t)k.offset, ox, oy);
        else
            Cached2f((uint32_t)k.offset, ox, oy);
    }

    // Filtering and wrapping through the texture's own flags.
    const bool bEnvironment = IsEnvironmentKind(nKind);
    // Smoothing needs the shader's switch and the texture's own flag, and for kinds outside the
    // environment group the material's flag too.
    const bool bSmooth = m_switches.smoothFiltering && pResource->m_bSmooth != 0 &&
                         (bEnvironment || (flags & flagTextureSmoothing) != 0);
    // A mipmap filter on a texture without its mipmap levels makes the texture incomplete, and it
    // would not sample properly, so the levels must have been built.
    const bool bMipmaps = pResource->m_bMipmapsBuilt != 0 && (!bEnvironment || nKind == kindEnvironmentTexture);
    const GLint minFilter = bSmooth ? (bMipmaps ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR) : GL_NEAREST;
    const GLint magFilter = bSmooth ? GL_LINEAR : GL_NEAREST;
    const GLint wrap =
        !bEnvironment && ((flags & flagTextureTiling) != 0 || pResource->m_bTiling != 0) ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    // These parameters belong to the texture object, not to the unit or the material. Two
    // materials can share a texture with different tiling or smoothing flags, so they are set at
    // each bind.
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

void KGLOpenGLDefaultShader::ReleaseMaterial()
{
    // Every unit a material bound is released, also after the record was
    // forgotten (an outline or back pass), so none stays bound.
    bool bAnyBound = false;
    for (const KGLDefaultShaderTextureBinding &b : m_bindings)
        bAnyBound = bAnyBound || b.bound;
    // The bindings are checked besides the record because ForgetMaterial resets the record and
    // leaves textures bound.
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
}

// Passing null releases the current material. Flags are cleared before others are added, so a bit
// present in both masks ends up set. The caller's masks change just this pass; the attribute
// itself is not written.
void KGLOpenGLDefaultShader::SetMaterial(K3DMaterial *pMaterial, bool bBackSide, uint32_t clearFlags,
                                         uint32_t clearFlags2, uint32_t addFlags, uint32_t addFlags2)
{
    if (pMaterial == nullptr)
    {
        ReleaseMaterial();
        return;
    }

    // 1. The side and the effective flags.
    const bool bBackAttribute = bBackSide && pMaterial->IsEnabledBackSurfaceAttribute();
    const K3DSurfaceAttribute &attr = bBackAttribute ? pMaterial->BackAttribute() : pMaterial->FaceAttribute();
    const uint32_t flags = ((uint32_t)attr.flagsShading & ~clearFlags) | addFlags;
    const uint32_t exFlags = ((uint32_t)(attr.flagsShading >> 32) & ~clearFlags2) | addFlags2;
    // The same material drawn again stops here, with its uniforms, textures and
    // firstFreeTextureUnit still standing from the earlier call.
    if (!TakeMaterialRecord(attr, bBackSide, flags, exFlags))
        return;
    // 2. Switches.
    SetMaterialSwitches(flags);
    // 3. Blending on.
    glEnable(GL_BLEND);
    CheckGLError("glEnable(GL_BLEND)");
    // 4. Culling and 5. depth.
    SetMaterialCulling(flags, bBackSide);
    SetMaterialDepth(flags);
    // 6. Colours and 7. factors.
    SetMaterialColors(attr);
    SetMaterialFactors(attr, exFlags);
    // 8. Toon, 9. back light and 10. rim light.
    SetMaterialToon(attr);
    SetMaterialBackLight(attr);
    SetMaterialRimLight(attr);
    // 11. Shadows received.
    SetMaterialShadows(flags);
    // 12. Textures and 13. what the drawing code may use next.
    const int32_t nFirstFree = BindMaterialTextures(pMaterial, bBackAttribute, attr, flags, exFlags);
    if (m_pContext != nullptr)
        m_pContext->GetRenderState().firstFreeTextureUnit = nFirstFree;
}

// Returns false when the material is already in force. The attribute is compared by address, not
// by content, so after editing an attribute in place ForgetMaterial must be called for the change
// to be seen.
bool KGLOpenGLDefaultShader::TakeMaterialRecord(const K3DSurfaceAttribute &attr, bool bBackSide, uint32_t flags,
                                                uint32_t exFlags)
{
    // The side belongs to the record: a back pass of a material without a
    // back attribute has the face attribute and flags but culls the other
    // faces.
    if (m_bMaterialSet && m_pCurrentAttribute == &attr && m_currentFlags == (int64_t)flags &&
        m_currentFlags2 == (int64_t)exFlags && m_bCurrentBackSide == bBackSide)
        return false;
    m_pCurrentAttribute = &attr;
    m_bCurrentBackSide = bBackSide;
    m_currentFlags = (int64_t)flags;
    m_currentFlags2 = (int64_t)exFlags;
    m_bMaterialSet = true;
    if (m_pContext != nullptr)
        ++m_pContext->GetCurrentStatistics().materialSwitches;
    return true;
}

void KGLOpenGLDefaultShader::SetMaterialSwitches(uint32_t flags)
{
    Cached1i(u_bMaterialShading, (flags & 0xFF) != 0 ? 1 : 0);
    Cached1i(u_bMaterialToon, m_switches.forceToon || (flags & flagToonShading) != 0 ? 1 : 0);
    // Dithering counts just together with trimming: flags 0x200 give 1, 0xA00 give 2, and 0x800
    // alone gives 0.
    Cached1i(u_iMaterialTriming, (flags & flagTextureTriming) == 0 ? 0 : ((flags & flagTextureDithering) != 0 ? 2 : 1));
    Cached1i(u_bMaterialNoFogEffect, (flags & flagNoFogEffect) != 0 ? 1 : 0);
    Cached1i(u_bMaterialVertexAlpha, (flags & flagVertexAlpha) != 0 ? 1 : 0);
}

void KGLOpenGLDefaultShader::SetMaterialCulling(uint32_t flags, bool bBackSide)
{
    // 1 back faces, 2 front faces, 3 none.
    int32_t cull = m_switches.cullOverride;
    if (cull == 0)
        cull = bBackSide ? 2 : ((flags & flagSingleSide) != 0 ? 1 : 3);
    Cached1i(u_bMaterialDoubleSide, cull == 3 ? 1 : 0);
    KGLOpenGLContext::SetCullMode(m_pContext, cull);
}

void KGLOpenGLDefaultShader::SetMaterialDepth(uint32_t flags)
{
    // 1 test and write, 2 test only, 3 greater without writes, 4 and above
    // no test.
    int32_t depth = m_switches.depthOverride;
    if (depth == 0)
        depth =
            (flags & flagNoZBuffer) != 0 ? 4 : ((m_switches.noDepthWrite || (flags & flagNoWriteZBuffer) != 0) ? 2 : 1);
    KGLOpenGLContext::SetDepthMode(m_pContext, depth == 1   ? KGLOpenGLRenderState::depthLessEqualWrite
                                               : depth == 2 ? KGLOpenGLRenderState::depthLessEqual
                                               : depth == 3 ? KGLOpenGLRenderState::depthGreater
                                                            : KGLOpenGLRenderState::depthOff);
}

void KGLOpenGLDefaultShader::SetMaterialColors(const K3DSurfaceAttribute &attr)
{
    // The multiply and add colours less their shades, signed.
    const uint32_t colorMul = attr.colorBase.rgbMul, colorAdd = attr.colorBase.rgbAdd;
    const uint32_t shadeMul = attr.colorShade.rgbMul, shadeAdd = attr.colorShade.rgbAdd;
    // Adding the shade uniform gives the full colour back: a channel of 0xFF with a shade of 0x40
    // sends 1.0 - 0.251 = 0.749. Where the shade is the brighter of the two, the difference is
    // negative.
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
}

void KGLOpenGLDefaultShader::SetMaterialFactors(const K3DSurfaceAttribute &attr, uint32_t exFlags)
{
    // This is 1/256, so 256 stands for 1.0 and 128 for 0.5.
    const float k = 0.00390625f;
    // Emission is added to the ambient term as well as sent on its own below: ambient 64 with
    // emission 32 gives 96 / 256 = 0.375.
    Cached1f(u_fMaterialAmbient, (float)(attr.nAmbient + attr.nEmission) * k);
    Cached1f(u_fMaterialDiffusion, (float)attr.nDiffusion * k);
    Cached1f(u_fMaterialBackDiffusion,
             (attr.nExFlags & shadingExBackDiffusion) != 0 ? (float)attr.nBackDiffusion * k : 0.0f);
    Cached1f(u_fMaterialSpecular, (float)attr.nSpecular * k);
    // A larger highlight size gives a smaller exponent: size 8 gives 32. Sizes of 1 and below give
    // 256, which also avoids dividing by zero.
    Cached1f(u_fMaterialSpecularPow, 256.0f / (float)(attr.nSpecularSize > 1 ? attr.nSpecularSize : 1));
    // Transparency is turned into alpha: 64 gives 0.75 and 256 gives 0.
    Cached1f(u_fMaterialAlpha, 1.0f - (float)attr.nTransparency * k);
    Cached1f(u_fMaterialDeepness, (float)attr.nDeepness * k);
    Cached1f(u_fMaterialDeepnessPow, (float)attr.nDeepnessPower * k);
    Cached1f(u_fMaterialReflection, (float)attr.nReflection * k);
    Cached1f(u_fMaterialEmission,
             m_switches.fullEmission || (exFlags & exEmisiveTarget) != 0 ? 1.0f : (float)attr.nEmission * k);
}

void KGLOpenGLDefaultShader::SetMaterialToon(const K3DSurfaceAttribute &attr)
{
    // The light cosine c becomes a·c - b, which maps c = K to 0 and c = 1
    // to 1.
    float K = 0.0f, threshold = 0.5f, brightness = 0.5f;
    if (attr.nExFlags & shadingExVarietyShade)
    {
        K = attr.cosShadeThreshold;
        threshold = attr.fpToonShadeThreshold;
        brightness = attr.fpToonShadeBrightness;
    }
    // K = 0.5 gives a = 2 and b = 1, so c = 0.5 maps to 0 and c = 1 to 1. The default K = 0 leaves
    // the cosine as it is. K of 1 or more would divide by zero or turn the slope round, so it
    // falls back to c - 1, which is not above 0 for a cosine.
    const float a = K < 1.0f ? 1.0f / (1.0f - K) : 1.0f;
    const float bShift = K < 1.0f ? K / (1.0f - K) : 1.0f;
    KGLDefaultShaderUniformCache &c = m_cache[u_cosShadeCoefficient];
    if (!c.valid || c.value[0] != a || c.value[1] != bShift)
    {
        const float pair[2] = {a, bShift};
        // The pair goes up as an array of two floats, so the cache entry is checked and filled by
        // hand here. glUniform1fv writes to the program in use, so this shader's program must be
        // current.
        GL::glUniform1fv(m_uniforms[u_cosShadeCoefficient], 2, pair);
        CheckGLError("glUniform1fv(u_cosShadeCoefficient)");
        c.value[0] = a;
        c.value[1] = bShift;
        c.valid = true;
    }
    Cached1f(u_fpToonShadeThreshold, threshold);
    Cached1f(u_fpToonShadeBrightness, brightness);
}

void KGLOpenGLDefaultShader::SetMaterialBackLight(const K3DSurfaceAttribute &attr)
{
    // The colour pair the table holds.
    if (attr.nExFlags & shadingExBackLight)
    {
        CachedColor(u_vMaterialBackLightMul, attr.colorBackLight.rgbMul);
        CachedColor(u_vMaterialBackLightAdd, attr.colorBackLight.rgbAdd);
    }
    else
    {
        // The uniforms outlive the material, so without the flag they are set to black, or the
        // previous material's back light would carry over.
        Cached3f(u_vMaterialBackLightMul, 0.0f, 0.0f, 0.0f);
        Cached3f(u_vMaterialBackLightAdd, 0.0f, 0.0f, 0.0f);
    }
}

void KGLOpenGLDefaultShader::SetMaterialRimLight(const K3DSurfaceAttribute &attr)
{
    if (attr.nExFlags & shadingExRimLight)
    {
        Cached1f(u_fMaterialRimLight, attr.fpRimLight);
        Cached1f(u_fMaterialRimDeepness, attr.fpRimLightDeepness);
        CachedColor(u_vMaterialRimColor, attr.rgbRimLightColor);
    }
    else
    {
        // Zero strength turns the rim light off; the other two are reset as well so that they do
        // not depend on the material drawn before.
        Cached1f(u_fMaterialRimLight, 0.0f);
        Cached1f(u_fMaterialRimDeepness, 0.1f);
        Cached3f(u_vMaterialRimColor, 1.0f, 1.0f, 1.0f);
    }
}

void KGLOpenGLDefaultShader::SetMaterialShadows(uint32_t flags)
{
    for (int i = 0; i < 2; ++i)
    {
        // A slot of -1 turns off receiving for that shadow map. flagNoDropShadow applies it to
        // both maps, whatever slots are assigned, and m_shadowUniform holds the last slot sent so
        // an unchanged one is not sent again.
        const int32_t slot = (flags & flagNoDropShadow) != 0 ? -1 : m_shadowSlot[i];
        if (slot != m_shadowUniform[i])
        {
            Upload1i(i == 0 ? u_iEnableShadowmap : u_iEnableShadowmap2, slot);
            m_shadowUniform[i] = slot;
        }
    }
}

namespace {

// Where a kind's image comes from: a texture type of the material's table
// or one of the shader's own images.
enum : int32_t
{
    // These two have cases of their own in BindMaterialTextures; any other source is looked up as
    // a texture type of the material.
    sourceViewport = -1,
    sourceViewportDepth = -2,
};

// How a kind's value (its presence uniform) is formed.
enum : uint8_t
{
    // BindMaterialTextures tests for the two application values and valueKept. The type values are
    // formed in the branch for their source, and valueOne is the starting value there. valueKept
    // leaves m_kindValue as it was.
    valueOne,
    valueApplication,
    valueApplicationTimesParameter,
    valueEnvironmentType,
    valueViewportType,
    valueKept,
};

// One texture kind of a material, in binding order: the flag word (0 the
// surface flags, 1 the extended flags) and bit that turn it on, its
// source and how its value is formed.
struct MaterialTextureRow
{
    int32_t kind;
    uint8_t flagWord;
    // Two kinds go beyond this bit: flagGlobalEnvironmentMapping can turn the environment on
    // without it, and the viewport depth kind follows whether refraction was bound.
    uint32_t bit;
    int32_t source;
    uint8_t value;
};

// The order matters: refraction must come before viewport depth, which depends on its result, and
// units are given out in this order, so moving a row changes the units of the kinds after it.
const MaterialTextureRow s_materialTextures[TextureKindCount] = {
    {kindMaterialTexture, 0, flagTextureMapping, textureMain, valueOne},
    {kindEnvironmentTexture, 0, flagEnvironmentMapping, textureEnvironment, valueEnvironmentType},
    {kindRefractionTexture, 1, exRefractEnvMapping, sourceViewport, valueViewportType},
    {kindViewportDepthTexture, 1, exRefractEnvMapping, sourceViewportDepth, valueKept},
    {kindLuminousTexture, 0, flagLuminousTexture, textureLuminous, valueApplication},
    {kindAlphaTexture, 0, flagAlphaTexture, textureAlpha, valueOne},
    {kindNormalTexture, 0, flagNormalTexture, textureNormal, valueApplication},
    {kindHeightTexture, 0, flagHeightTexture, textureHeight, valueApplicationTimesParameter},
    {kindSpecularTexture, 1, exSpecularMapping, textureSpecular, valueOne},
    {kindGlobalAOTexture, 1, exGlobalAOLightmap, textureGlobalAO, valueOne},
};

} // namespace

// Works through s_materialTextures, binds the kinds that are on and returns the unit after the
// last one used, which SetMaterial records as the first free one. Kinds that are off go through
// BindTextureKind too, so the previous material's textures are released.
int32_t KGLOpenGLDefaultShader::BindMaterialTextures(K3DMaterial *pMaterial, bool bBackAttribute,
                                                     const K3DSurfaceAttribute &attr, uint32_t flags, uint32_t exFlags)
{
    // Textures come from the side whose table the pass uses.
    auto textureOf = [&](int32_t nType, float *pA, float *pB) -> KGLImageObject * {
        // A type the table lacks gives a null image and leaves A and B at the 0 they were set to.
        const int i = bBackAttribute ? pMaterial->FindBackTextureTypeOf(nType) : pMaterial->FindTextureTypeOf(nType);
        if (i < 0)
            return nullptr;
        *pA = bBackAttribute ? pMaterial->GetBackTextureApplication(i) : pMaterial->GetTextureApplication(i);
        *pB = bBackAttribute ? pMaterial->GetBackTextureParameter(i) : pMaterial->GetTextureParameter(i);
        return bBackAttribute ? pMaterial->GetBackTexture(i) : pMaterial->GetTexture(i);
    };
    // Skips the entries counted by GetTextureSlotCount, plus one for a multi-variant draw: a count
    // of 4 with that feature on makes entry 5 the first for a material.
    uint32_t nEntry = GetTextureSlotCount() + (m_features.multiVariantDraw ? 1 : 0);
    const uint64_t wide = flags;
    bool bRefractionBound = false;
    for (const MaterialTextureRow &row : s_materialTextures)
    {
        bool bOn = ((row.flagWord == 0 ? flags : exFlags) & row.bit) != 0;
        float A = 0.0f, B = 0.0f;
        KGLImageObject *pImage = nullptr;
        float fpValue = 1.0f;
        switch (row.source)
        {
        case sourceViewport:
            pImage = m_pViewportImage;
            bOn = bOn && pImage != nullptr && m_nViewportType != 0;
            fpValue = (float)m_nViewportType;
            break;
        case sourceViewportDepth:
            pImage = m_pViewportDepthImage;
            // Replaces the row's flag test: the depth image has no use unless the refraction
            // texture was really bound in this walk, which a missing image or unit can prevent.
            bOn = bRefractionBound && m_nViewportType == 4;
            break;
        default:
            if (row.kind == kindEnvironmentTexture)
            {
                // The shader's own environment before the material's.
                int32_t nType = 0;
                // With the global flag set, the material's own environment texture is not tried,
                // even if the shader has no image; the kind is then off. A material's own texture
                // gets mapping type 2, which BindTextureKind changes to 3 for a cube map.
                if (flags & flagGlobalEnvironmentMapping)
                {
                    pImage = m_pEnvironmentImage;
                    nType = m_nEnvironmentType;
                }
                else if (bOn)
                {
                    pImage = textureOf(row.source, &A, &B);
                    nType = 2;
                }
                bOn = pImage != nullptr && nType != 0;
                fpValue = (float)nType;
            }
            else
                pImage = textureOf(row.source, &A, &B);
            break;
        }
        if (row.value == valueApplication)
            fpValue = A;
        else if (row.value == valueApplicationTimesParameter)
            fpValue = A * B;
        if (row.value != valueKept)
            m_kindValue[row.kind] = fpValue;

        // The material texture stays on unit 0; the others take the next
        // entry of the unit table, which moves on only when bound.
        const int32_t nUnit = row.kind == kindMaterialTexture ? 0 : kglDefaultShaderTextureUnit(nEntry);
        const bool bBound = BindTextureKind(row.kind, bOn, pImage, nUnit, wide, exFlags);
        if (row.kind == kindMaterialTexture)
        {
            // The blend mode goes with the material texture.
            if (m_pContext != nullptr)
                m_pContext->SetBlendMode(m_switches.blendOverride != 0 ? BlendModeOfOverride(m_switches.blendOverride)
                                                                       : ((exFlags & exBlendAdd) != 0 ? 0 : 2));
            continue;
        }
        if (!bBound)
            continue;
        ++nEntry;
        if (row.kind == kindEnvironmentTexture)
            UploadEnvironmentMatrix();
        else if (row.kind == kindRefractionTexture)
        {
            bRefractionBound = true;
            UploadEnvironmentMatrix();
            Cached1f(u_fpRefractionRatio, attr.fpRefraction);
            Cached1f(u_fpRefractionParam, m_fpViewportParameter);
        }
        else if (row.kind == kindAlphaTexture)
        {
            // An application of 0 is taken as 1, so that a coefficient left at 0 does not cancel
            // the alpha texture.
            Cached1f(u_fpAlphaCoefficient, A != 0.0f ? A : 1.0f);
            Cached1f(u_fpAlphaBase, B);
        }
    }
    return kglDefaultShaderTextureUnit(nEntry);
}

} // namespace KovaraGL
