// The fixed-function rendering context: lights, fog, materials, textures,
// vertex arrays and the passes of one primitive list.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_rendering_context.h"

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "threed/model/k3d_material.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include <cmath>

namespace KovaraGL {

namespace {

// Turns material, light, fog and texture settings into fixed-function OpenGL state and draws one
// primitive list with it. DrawPrimitive leads: SetMaterial chooses a side and its texture,
// SetVertexArrays and SetVertexColors then build arrays from that choice, and the draw follows,
// with a second additive pass where add colours need one. The m_pCur members remember what was
// last sent so that repeated calls can return early, and ResetState clears them. The transparency
// and colour transform feed the colour helpers through m_alpha, m_rgbMul and m_rgbAdd, so they
// must be set before the draw. The OpenGL calls need a current context.
const float s_colorFactor = 0.003921569f;

// The primitive kinds of the renderer.
const GLenum s_primitiveModes[6] = {GL_POINTS, GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES, GL_TRIANGLE_STRIP};

// Per-channel saturating sum of two packed colours (all four channels).
uint32_t AddSaturated(uint32_t a, uint32_t b)
{
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        // Each byte is summed on its own, so a channel that overflows can't carry into its
        // neighbour: 0x80 + 0x90 gives 0x110 and is held at 0xFF.
        uint32_t c = ((a >> shift) & 0xFF) + ((b >> shift) & 0xFF);
        out |= (c > 255 ? 255 : c) << shift;
    }
    return out;
}

// Reads red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7. The top byte is ignored
// and alpha is set to 1, so 0xFF8000 becomes about 1.0, 0.502, 0.0, 1.0.
void ColorOf(float *pRGBA, uint32_t rgb)
{
    pRGBA[0] = (float)((rgb >> 16) & 0xFF) * s_colorFactor;
    pRGBA[1] = (float)((rgb >> 8) & 0xFF) * s_colorFactor;
    pRGBA[2] = (float)(rgb & 0xFF) * s_colorFactor;
    pRGBA[3] = 1.0f;
}

// The cut-off of a spot in degrees from the cosine of its cone: OpenGL
// takes 0 to 90 (and 180), so a cosine below 0 or outside -1..1 (a script
// value) is held to the cone's ends instead of leaving the light broken.
float SpotCutOff(float fpAngle)
{
    // Written as a negated comparison so that a NaN, which fails every ordered comparison, also
    // ends up at 90 degrees.
    if (!(fpAngle > 0.0f))
        return 90.0f;
    if (fpAngle >= 1.0f)
        return 0.0f;
    // The factor converts radians to degrees: a cosine of 0.5 gives 60 degrees. The clamp after it
    // absorbs rounding at the two ends.
    const float degrees = (float)(std::acos((double)fpAngle) * 57.29577951308232);
    return degrees < 0.0f ? 0.0f : (degrees > 90.0f ? 90.0f : degrees);
}

} // namespace

// Starts with no material or texture recorded, lighting off, smoothing allowed and full opacity.
// The colour transform begins as the identity, multiply by 1 and add 0, so the colour helpers can
// use it before SetColorTransform is called.
KGLOpenGLRenderingContext::KGLOpenGLRenderingContext()
    : m_pCurMaterial(nullptr), m_bBackSurface(0), m_bStraightAlpha(0), m_bOpaqueTexture(0), m_pCurAttribute(nullptr),
      m_pCurImage(nullptr), m_pCurTexture(nullptr), m_bLighting(0), m_bTextureSmoothing(1), m_bColorMul(0),
      m_bColorAdd(0), m_alphaBase(1.0f), m_alpha(1.0f)
{
    m_matTexture.SetIdentity();
    m_rgbMul[0] = m_rgbMul[1] = m_rgbMul[2] = 1.0f;
    m_rgbAdd[0] = m_rgbAdd[1] = m_rgbAdd[2] = 0.0f;
}

KGLOpenGLRenderingContext::~KGLOpenGLRenderingContext() {}

// SetVertexArrays and SetVertexColors hand OpenGL pointers into these arrays, so empty them only
// when no draw will read those pointers again.
void KGLOpenGLRenderingContext::FreeArrays()
{
    m_bufTexCoord.RemoveAll();
    m_bufAddColor.RemoveAll();
    m_bufColor.RemoveAll();
}

// Grows a scratch array to at least n floats and never shrinks it, so later lists of similar size
// reuse the memory. Returns null when memory runs out, which callers must handle. Growth can move
// the buffer, so pointers taken earlier from the same array must not be used afterwards.
float *KGLOpenGLRenderingContext::EnsureArray(KSystem::KArray<float> &array, uint32_t n)
{
    if (array.GetLength() >= n)
        return array.GetBuffer();
    // Capacity is rounded up to a multiple of 256 floats to avoid a new allocation for each
    // slightly larger list: n = 300 reserves 512.
    if (array.Reserve((n + 255) & ~255u) != 0 || array.Resize(n) != 0)
        return nullptr;
    return array.GetBuffer();
}

//
// Colours
//

void KGLOpenGLRenderingContext::SetColorTransform(const Color3D *pColors, uint32_t nTransparency)
{
    // Resets to the identity first, because the factors below are written only when their flag is
    // set. AddColorForm uses both triples if either flag is set, so the unused one must still be
    // neutral.
    m_rgbMul[0] = m_rgbMul[1] = m_rgbMul[2] = 1.0f;
    m_rgbAdd[0] = m_rgbAdd[1] = m_rgbAdd[2] = 0.0f;
    if (pColors == nullptr)
        m_bColorMul = m_bColorAdd = 0;
    else
    {
        // The top byte is masked off so that it can't make a neutral transform look active; white
        // for the multiply and black for the add mean no change.
        const uint32_t mul = pColors->rgbMul & 0xFFFFFF, add = pColors->rgbAdd & 0xFFFFFF;
        m_bColorMul = mul != 0xFFFFFF ? 1 : 0;
        if (m_bColorMul)
        {
            m_rgbMul[0] = (float)((mul >> 16) & 0xFF) / 255.0f;
            m_rgbMul[1] = (float)((mul >> 8) & 0xFF) / 255.0f;
            m_rgbMul[2] = (float)(mul & 0xFF) / 255.0f;
        }
        m_bColorAdd = add != 0 ? 1 : 0;
        if (m_bColorAdd)
        {
            m_rgbAdd[0] = (float)((add >> 16) & 0xFF) / 255.0f;
            m_rgbAdd[1] = (float)((add >> 8) & 0xFF) / 255.0f;
            m_rgbAdd[2] = (float)(add & 0xFF) / 255.0f;
        }
    }
    // Transparency runs from 0, opaque, to 256, invisible: 64 gives 0.75. The range test comes
    // first because the subtraction is unsigned and would wrap for values above 256. m_alphaBase
    // keeps the object's own value while SetMaterial derives m_alpha from it.
    m_alphaBase = m_alpha = nTransparency <= 256 ? (float)(256 - nTransparency) / 256.0f : 0.0f;
}

// Packs an add and multiply colour into one premultiplied RGBA for untextured drawing. Blended
// with GL_ONE and GL_ONE_MINUS_SRC_ALPHA, the add colour is laid over a background dimmed by the
// multiply part.
void KGLOpenGLRenderingContext::FilterColorForm(float *p, const Color3D &color) const
{
    const uint32_t add = color.rgbAdd, mul = color.rgbMul;
    p[0] = (float)((add >> 16) & 0xFF) * m_alpha / 255.0f;
    p[1] = (float)((add >> 8) & 0xFF) * m_alpha / 255.0f;
    p[2] = (float)(add & 0xFF) * m_alpha / 255.0f;
    // Blending has a single alpha, so the three multiply channels are averaged (765 is 3 * 255).
    // White gives alpha 0 and keeps the background, black gives m_alpha; 0xFF0000 at m_alpha 1
    // gives 1 - 255/765, about 0.667.
    const uint32_t sum = ((mul >> 16) & 0xFF) + ((mul >> 8) & 0xFF) + (mul & 0xFF);
    p[3] = (1.0f - (float)sum / 765.0f) * m_alpha;
}

void KGLOpenGLRenderingContext::MultiplyColorForm(float *p, const Color3D &color) const
{
    const uint32_t mul = color.rgbMul;
    p[0] = (float)((mul >> 16) & 0xFF) * m_alpha / 255.0f;
    p[1] = (float)((mul >> 8) & 0xFF) * m_alpha / 255.0f;
    p[2] = (float)(mul & 0xFF) * m_alpha / 255.0f;
    p[3] = m_alpha;
    if (m_bColorMul)
        for (int c = 0; c < 3; ++c)
            p[c] *= m_rgbMul[c];
}

// Produces the colour of the additive pass. That pass blends with GL_ONE and GL_ONE, so alpha
// doesn't weigh the colour, and opacity has to be multiplied into RGB here.
void KGLOpenGLRenderingContext::AddColorForm(float *p, const Color3D &color) const
{
    const uint32_t add = color.rgbAdd;
    p[0] = (float)((add >> 16) & 0xFF) * m_alpha / 255.0f;
    p[1] = (float)((add >> 8) & 0xFF) * m_alpha / 255.0f;
    p[2] = (float)(add & 0xFF) * m_alpha / 255.0f;
    p[3] = 1.0f;
    if (m_bColorMul || m_bColorAdd)
        for (int c = 0; c < 3; ++c)
            p[c] = p[c] * m_rgbMul[c] + m_rgbAdd[c];
}

//
// Lights and fog
//

void KGLOpenGLRenderingContext::SetupLights(const K3DLightEntry *pEntries, uint32_t nCount)
{
    // OpenGL transforms light positions and spot directions by the modelview matrix current at the
    // call, so that matrix must be set before lights are set up.
    if (!m_bLighting)
    {
        glDisable(GL_LIGHTING);
        CheckGLError("glDisable(GL_LIGHTING)");
        return;
    }
    if (pEntries == nullptr)
        nCount = 0;
    uint32_t n = 0;
    uint32_t ambient = 0;
    // n counts used light slots, not entries: ambient and unknown kinds take none. Reading stops
    // once eight lamps are placed, so entries after the eighth, ambient ones included, are not
    // looked at.
    for (uint32_t i = 0; i < nCount && n < 8; ++i)
    {
        const K3DLightEntry &entry = pEntries[i];
        const uint32_t kind = entry.typeLight & lightTypeMask;
        if (kind == lightTypeAmbient)
        {
            ambient = AddSaturated(ambient, entry.rgbColor);
            continue;
        }
        if (kind != lightTypeVector && kind != lightTypePoint && kind != lightTypeSpot)
            continue;
        const GLenum light = GL_LIGHT0 + n;
        glEnable(light);
        CheckGLError("glEnable(GL_LIGHT0+x)");
        float c[4];
        ColorOf(c, entry.rgbColor);
        glLightfv(light, GL_AMBIENT, c);
        CheckGLError("glLightfv(GL_AMBIENT)");
        glLightfv(light, GL_DIFFUSE, c);
        CheckGLError("glLightfv(GL_DIFFUSE)");
        glLightfv(light, GL_SPECULAR, c);
        CheckGLError("glLightfv(GL_SPECULAR)");
        if (kind == lightTypeVector)
        {
            // A w of 0 makes the light directional. OpenGL wants the vector towards the light
            // while the entry holds the direction the light travels, hence the negation.
            const float position[4] = {-entry.vecDirection.x, -entry.vecDirection.y, -entry.vecDirection.z, 0.0f};
            glLightfv(light, GL_POSITION, position);
            CheckGLError("glLightfv(GL_POSITION)");
            glLightf(light, GL_CONSTANT_ATTENUATION, entry.fpBrightness);
            CheckGLError("glLightfv(GL_CONSTANT_ATTENUATION)");
            glLightf(light, GL_LINEAR_ATTENUATION, 0.0f);
            CheckGLError("glLightfv(GL_LINEAR_ATTENUATION)");
        }
        else
        {
            // A w of 1 makes this a place in space, so distance attenuation applies to it.
            const float position[4] = {entry.vecPosition.x, entry.vecPosition.y, entry.vecPosition.z, 1.0f};
            glLightfv(light, GL_POSITION, position);
            CheckGLError("glLightfv(GL_POSITION)");
            if (kind == lightTypeSpot)
            {
                const float direction[3] = {entry.vecDirection.x, entry.vecDirection.y, entry.vecDirection.z};
                glLightfv(light, GL_SPOT_DIRECTION, direction);
                CheckGLError("glLightfv(GL_SPOT_DIRECTION)");
                glLightf(light, GL_SPOT_CUTOFF, SpotCutOff(entry.fpAngle));
            }
            else
                glLightf(light, GL_SPOT_CUTOFF, 180.0f);
            CheckGLError("glLightfv(GL_SPOT_CUTOFF)");
            // With the constant and quadratic terms at 0 the light is scaled by 1 / (fpBrightness
            // * distance): 0.01 at distance 200 gives 0.5.
            glLightf(light, GL_LINEAR_ATTENUATION, entry.fpBrightness);
            CheckGLError("glLightfv(GL_LINEAR_ATTENUATION)");
            glLightf(light, GL_CONSTANT_ATTENUATION, 0.0f);
            CheckGLError("glLightfv(GL_CONSTANT_ATTENUATION)");
        }
        glLightf(light, GL_QUADRATIC_ATTENUATION, 0.0f);
        CheckGLError("glLightfv(GL_QUADRATIC_ATTENUATION)");
        ++n;
    }
    // The ambient entries as one more light, where a slot is left.
    if (ambient != 0 && n < 8)
    {
        const GLenum light = GL_LIGHT0 + n;
        glEnable(light);
        CheckGLError("glEnable(GL_LIGHT0+x)");
        float c[4];
        ColorOf(c, ambient);
        // Black diffuse and specular colours leave only the ambient term, so the position at the
        // origin doesn't matter. The constant attenuation of 1 with the other two at 0 keeps the
        // light independent of distance.
        const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        const float position[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        glLightfv(light, GL_AMBIENT, c);
        CheckGLError("glLightfv(GL_AMBIENT)");
        glLightfv(light, GL_DIFFUSE, black);
        CheckGLError("glLightfv(GL_DIFFUSE)");
        glLightfv(light, GL_SPECULAR, black);
        CheckGLError("glLightfv(GL_SPECULAR)");
        glLightfv(light, GL_POSITION, position);
        CheckGLError("glLightfv(GL_POSITION)");
        glLightf(light, GL_SPOT_CUTOFF, 180.0f);
        CheckGLError("glLightfv(GL_SPOT_CUTOFF)");
        glLightf(light, GL_CONSTANT_ATTENUATION, 1.0f);
        CheckGLError("glLightfv(GL_CONSTANT_ATTENUATION)");
        glLightf(light, GL_LINEAR_ATTENUATION, 0.0f);
        CheckGLError("glLightfv(GL_LINEAR_ATTENUATION)");
        glLightf(light, GL_QUADRATIC_ATTENUATION, 0.0f);
        CheckGLError("glLightfv(GL_QUADRATIC_ATTENUATION)");
        ++n;
    }
    // Slots keep their enabled state between calls, so lamps of an earlier, longer list are
    // switched off here.
    for (uint32_t i = n; i < 8; ++i)
    {
        glDisable(GL_LIGHT0 + i);
        CheckGLError("glDisable(GL_LIGHT0+x)");
    }
    // With no light at all, OpenGL lighting is turned off although m_bLighting stays set; lit
    // materials would otherwise show little beyond their emission.
    if (n == 0)
    {
        glDisable(GL_LIGHTING);
        CheckGLError("glDisable(GL_LIGHTING)");
    }
    else
    {
        glEnable(GL_LIGHTING);
        CheckGLError("glEnable(GL_LIGHTING)");
    }
}

void KGLOpenGLRenderingContext::SetupFog(double zStart, double zEnd, uint32_t rgbFog)
{
    // Sets the fog's parameters only; EnableFog switches it on. Unlit contexts skip it, matching
    // the test there.
    if (!m_bLighting)
        return;
    glFogi(GL_FOG_MODE, GL_LINEAR);
    CheckGLError("glFogx(GL_FOG_MODE,GL_LINEAR)");
    glHint(GL_FOG_HINT, GL_DONT_CARE);
    CheckGLError("glHint(GL_FOG_HINT,GL_DONT_CARE)");
    float c[4];
    ColorOf(c, rgbFog);
    glFogfv(GL_FOG_COLOR, c);
    CheckGLError("glFogfv(GL_FOG_COLOR)");
    // Density has no effect in linear mode. There the weight of the fragment's own colour is (end
    // - z) / (end - start): start 10, end 30 and z 15 leave 0.75 of it and mix in 0.25 fog.
    glFogf(GL_FOG_DENSITY, 1.0f);
    CheckGLError("glFogf(GL_FOG_DENSITY)");
    glFogf(GL_FOG_START, (float)zStart);
    CheckGLError("glFogf(GL_FOG_START)");
    glFogf(GL_FOG_END, (float)zEnd);
    CheckGLError("glFogf(GL_FOG_END)");
}

// Fog needs both the request and lighting. In the other cases it is disabled explicitly, so fog
// from an earlier list can't remain on.
void KGLOpenGLRenderingContext::EnableFog(bool bEnable)
{
    if (bEnable && m_bLighting)
    {
        glEnable(GL_FOG);
        CheckGLError("glEnable(GL_FOG)");
    }
    else
    {
        glDisable(GL_FOG);
        CheckGLError("glDisable(GL_FOG)");
    }
}

void KGLOpenGLRenderingContext::ResetState()
{
    glDisable(GL_LIGHTING);
    CheckGLError("glDisable(GL_LIGHTING)");
    glDisable(GL_FOG);
    CheckGLError("glDisable(GL_FOG)");
    // The context's shadow knows which target is bound on unit 0, so the unbinding goes to that
    // one; GL_TEXTURE_2D is the fallback without a context.
    KGLOpenGLContext *pContext = KGLOpenGLContext::GetCurrentContext();
    uint32_t target = GL_TEXTURE_2D;
    if (pContext != nullptr)
        pContext->GetTextureBinding(0, &target);
    glBindTexture(target, 0);
    CheckGLError("glBindTexture(GL_TEXTURE_2D,0)");
    if (pContext != nullptr)
        pContext->SetTextureBinding(0, nullptr, GL_TEXTURE_2D);
    glDisable(GL_TEXTURE_2D);
    CheckGLError("glDisable(GL_TEXTURE_2D)");
    glDisable(GL_DEPTH_TEST);
    CheckGLError("glDisable(GL_DEPTH_TEST)");
    // The shadow has to follow the direct glDisable above, or later depth settings would be
    // compared with a state that no longer holds.
    if (pContext != nullptr)
        pContext->GetRenderState().depthMode = KGLOpenGLRenderState::depthOff;
    // Forget what was sent, because texturing and depth testing were just switched off. With the
    // old pointers kept, SetMaterial and SetTexture would take their early returns and leave that
    // state off.
    m_pCurMaterial = nullptr;
    m_bBackSurface = 0;
    m_bStraightAlpha = 0;
    m_bOpaqueTexture = 0;
    m_pCurAttribute = nullptr;
    m_pCurImage = nullptr;
    m_pCurTexture = nullptr;
}

//
// Textures
//

KGLOpenGLRenderingContext::TextureResource *KGLOpenGLRenderingContext::SetTexture(KGLImageObject *pImage)
{
    // A null image must not take this shortcut, since it is the request to switch texturing off.
    if (pImage != nullptr && pImage == m_pCurImage)
        return m_pCurTexture;
    if (pImage == nullptr)
    {
        glDisable(GL_TEXTURE_2D);
        CheckGLError("glDisable(GL_TEXTURE_2D)");
        m_bStraightAlpha = m_bOpaqueTexture = 0;
        m_pCurTexture = nullptr;
        m_pCurImage = nullptr;
        return nullptr;
    }
    KGLOpenGLContext *pContext = KGLOpenGLContext::GetCurrentContext();
    KGLImageRect placement;
    TextureResource *pResource =
        pContext != nullptr ? KGLOpenGLTextureBuffer::GetTextureResource(pContext, pImage, &placement) : nullptr;
    if (pResource != nullptr && pResource == m_pCurTexture)
    {
        m_pCurImage = pImage;
        return pResource;
    }
    // The order matters: binding makes this texture the one that SetTextureFilter and
    // SetTextureWrap change next, and the context's shadow is updated to match the bind.
    if (pResource != nullptr && pResource->m_nTexture != 0)
    {
        glEnable(GL_TEXTURE_2D);
        CheckGLError("glEnable(GL_TEXTURE_2D)");
        glBindTexture(GL_TEXTURE_2D, pResource->m_nTexture);
        CheckGLError("glBindTexture(GL_TEXTURE_2D)");
        pContext->SetTextureBinding(0, pResource->m_pOwner, GL_TEXTURE_2D);
        // Sizes are held to at least 1 so that the divisions below can't divide by zero.
        const float width = (float)(pResource->m_infoStorage.width > 0 ? pResource->m_infoStorage.width : 1);
        const float height = (float)(pResource->m_infoStorage.height > 0 ? pResource->m_infoStorage.height : 1);
        // Maps pixel coordinates within the image to the 0..1 range of the whole texture, adding
        // the place where the image lies in it. For a 256 wide texture with the image at x = 64, u
        // = 32 becomes 32/256 + 64/256 = 0.375.
        m_matTexture.a11 = 1.0f / width;
        m_matTexture.a21 = 0.0f;
        m_matTexture.a12 = 0.0f;
        m_matTexture.a22 = 1.0f / height;
        m_matTexture.a13 = (float)placement.x / width;
        m_matTexture.a23 = (float)placement.y / height;
        const uint32_t format = pResource->m_infoStorage.format;
        // These two flags choose the blend function in SetMaterialBlend: colour not yet multiplied
        // by alpha, and a format without alpha.
        m_bStraightAlpha = (format & formatFlagNoProductOfAlpha) != 0 ? 1 : 0;
        m_bOpaqueTexture = (format & formatFlagAlpha) == 0 ? 1 : 0;
    }
    else
    {
        // Drawn untextured.
        glDisable(GL_TEXTURE_2D);
        CheckGLError("glDisable(GL_TEXTURE_2D)");
        m_bStraightAlpha = m_bOpaqueTexture = 0;
    }
    m_pCurTexture = pResource;
    m_pCurImage = pImage;
    return pResource;
}

void KGLOpenGLRenderingContext::SetTextureFilter(bool bSmooth)
{
    // Filters belong to the bound texture object, so call this after SetTexture. Neither value
    // uses mipmaps, so a texture with a single level is enough.
    const GLint filter = bSmooth ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MIN_FILTER)");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_MAG_FILTER)");
}

void KGLOpenGLRenderingContext::SetTextureWrap(bool bTile)
{
    // Also stored in the bound texture object, so each material sends its own choice again, even
    // when several share one texture.
    const GLint wrap = bTile ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_S)");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    CheckGLError("glTexParameteri(GL_TEXTURE_2D,GL_TEXTURE_WRAP_T)");
}

//
// Materials
//

void KGLOpenGLRenderingContext::SetMaterialBlend(KGLOpenGLContext *pContext)
{
    // The code mirrors the chosen blend function in the context's shadow: 1 to 3 here, 0 for the
    // additive pass. Straight alpha is tested first; an untextured material has both flags clear
    // and takes the premultiplied blend.
    int32_t code;
    if (m_bStraightAlpha)
    {
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        CheckGLError("glBlendFunc(GL_SRC_ALPHA,GL_ONE_MINUS_SRC_ALPHA)");
        code = 3;
    }
    else if (m_bOpaqueTexture)
    {
        glBlendFunc(GL_ONE, GL_ZERO);
        CheckGLError("glBlendFunc(GL_ONE,GL_ZERO)");
        code = 1;
    }
    else
    {
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        CheckGLError("glBlendFunc(GL_ONE,GL_ONE_MINUS_SRC_ALPHA)");
        code = 2;
    }
    if (pContext != nullptr)
        pContext->GetRenderState().blendMode = code;
}

int KGLOpenGLRenderingContext::SetMaterial(KGLOpenGLContext *pContext, K3DMaterial *pMaterial, int32_t nSide)
{
    // A result of 0 means the side is ready to draw, 3 that there is no such side. DrawPrimitive
    // uses this to decide on the second draw.
    if (pMaterial == nullptr)
        return 3;
    // 1. The side already in OpenGL.
    if (pMaterial == m_pCurMaterial && (nSide != 0 ? 1 : 0) == m_bBackSurface)
        return 0;
    // 2. The side's attribute and texture image.
    const K3DSurfaceAttribute *pAttribute;
    KGLImageObject *pImage;
    if (nSide == 0)
    {
        pAttribute = &pMaterial->FaceAttribute();
        pImage = pMaterial->GetTexture(0);
    }
    else
    {
        // The back is a pass of its own only if it has an enabled attribute and the front is
        // single-sided. Otherwise the front pass already covers both faces and drawing the back
        // would repeat it.
        if (!pMaterial->IsEnabledBackSurfaceAttribute() ||
            (pMaterial->FaceAttribute().flagsShading & shadingSingleSidePlane) == 0)
            return 3;
        pAttribute = &pMaterial->BackAttribute();
        pImage = pMaterial->GetBackTexture(0);
    }
    const K3DSurfaceAttribute &attr = *pAttribute;
    const uint64_t flags = attr.flagsShading;
    // 3. Record it; the texture.
    m_pCurMaterial = pMaterial;
    m_bBackSurface = nSide != 0 ? 1 : 0;
    m_pCurAttribute = pAttribute;
    TextureResource *pTexture = SetTexture((flags & shadingTextureMapping) != 0 ? pImage : nullptr);
    if (pTexture != nullptr)
    {
        // Smoothing needs both the material's flag and the context's own switch; either one alone
        // gives nearest filtering.
        SetTextureFilter((flags & shadingTextureSmoothing) != 0 && m_bTextureSmoothing);
        SetTextureWrap((flags & shadingTextureTiling) != 0);
    }
    // 4. Blending.
    glEnable(GL_BLEND);
    CheckGLError("glEnable(GL_BLEND)");
    // Must follow SetTexture, which sets the alpha flags that this reads.
    SetMaterialBlend(pContext);
    // 5. Culling and 6. depth, sent whatever the context's shadow holds.
    const bool bSingle = (flags & shadingSingleSidePlane) != 0 || nSide != 0;
    // The mode is 1 for a single-sided front, 2 for the back pass and 3 for a front drawn without
    // the single-side flag.
    KGLOpenGLContext::SetCullMode(pContext, bSingle ? (nSide == 0 ? 1 : 2) : 3, true);
    KGLOpenGLContext::SetDepthMode(pContext,
                                   (flags & shadingNoZBuffer) != 0        ? KGLOpenGLRenderState::depthOff
                                   : (flags & shadingZBufferNoWrite) != 0 ? KGLOpenGLRenderState::depthLessEqual
                                                                          : KGLOpenGLRenderState::depthLessEqualWrite,
                                   true);
    // 7. The material's transparency on the object's.
    if (attr.nTransparency > 0 && (pTexture != nullptr || m_bLighting))
        m_alpha = attr.nTransparency < 256 ? (float)(256 - attr.nTransparency) * m_alphaBase / 256.0f : 0.0f;
    // 8. Unlit.
    if (!m_bLighting)
    {
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
        CheckGLError("glColor4f");
        return 0;
    }
    // 9. Not shaded: the emission alone.
    if ((flags & 0xFF) == shadingMethodNothing)
    {
        // With every reflectance black the lamps contribute nothing and the white emission is the
        // whole lit colour. Lit alpha comes from the diffuse material, so black still carries
        // alpha 1.
        const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        const float white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, black);
        CheckGLError("glMaterialfv(GL_AMBIENT)");
        glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, black);
        CheckGLError("glMaterialfv(GL_DIFFUSE)");
        glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, black);
        CheckGLError("glMaterialfv(GL_SPECULAR)");
        glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, white);
        CheckGLError("glMaterialfv(GL_EMISSION)");
        return 0;
    }
    // 10. Shaded: base B and shade S; the ambient factor acts through the
    // emission, the material's ambient reflectance being zero.
    float B[4], S[4];
    if (pTexture != nullptr)
    {
        ColorOf(B, attr.colorBase.rgbMul);
        ColorOf(S, attr.colorShade.rgbMul);
        B[3] = 1.0f;
    }
    else
    {
        FilterColorForm(B, attr.colorBase);
        FilterColorForm(S, attr.colorShade);
    }
    const float A = B[3];
    // The light moves the colour from S towards B. With B 1.0, S 0.2, nAmbient 64 and nDiffusion
    // 192, emission is 0.8 * 0.25 + 0.2 = 0.4 and a white lamp shining straight on adds 0.6,
    // reaching 1.0. A shade brighter than the base makes D negative, so light then darkens.
    const float D[3] = {B[0] - S[0], B[1] - S[1], B[2] - S[2]};
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float diffuse[4], specular[4], emission[4];
    for (int c = 0; c < 3; ++c)
    {
        diffuse[c] = D[c] * (float)attr.nDiffusion / 256.0f;
        specular[c] = D[c] * (float)attr.nSpecular / 256.0f;
        emission[c] = D[c] * (float)attr.nAmbient / 256.0f + S[c];
    }
    diffuse[3] = specular[3] = emission[3] = A;
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, zero);
    CheckGLError("glMaterialfv(GL_AMBIENT)");
    glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, diffuse);
    CheckGLError("glMaterialfv(GL_DIFFUSE)");
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
    CheckGLError("glMaterialfv(GL_SPECULAR)");
    // OpenGL takes a shininess of 0 to 128 only.
    float shininess = (float)attr.nSpecularSize * 0.5f;
    shininess = shininess < 0.0f ? 0.0f : (shininess > 128.0f ? 128.0f : shininess);
    glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, shininess);
    CheckGLError("glMaterialfv(GL_SHININESS)");
    glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, emission);
    CheckGLError("glMaterialfv(GL_EMISSION)");
    glShadeModel(GL_SMOOTH);
    CheckGLError("glShadeModel(GL_SMOOTH)");
    return 0;
}

//
// Vertex arrays
//

void KGLOpenGLRenderingContext::SetVertexArrays(const float *pPositions, const float *pNormals, const float *pTexCoords,
                                                uint32_t nVertexCount)
{
    glEnableClientState(GL_VERTEX_ARRAY);
    CheckGLError("glEnableClientState(GL_VERTEX_ARRAY)");
    // The stride of 16 bytes means four floats per vertex, of which three are read. OpenGL keeps
    // only the pointer, so the caller's memory must stay valid until the draw, and no buffer may
    // be bound to GL_ARRAY_BUFFER or the address would be read as an offset.
    glVertexPointer(3, GL_FLOAT, 16, pPositions);
    CheckGLError("glVertexPointer");
    if (pNormals != nullptr)
    {
        // Scaling in the modelview matrix would change the length of the normals and with it the
        // brightness, so OpenGL renormalizes them.
        glEnable(GL_NORMALIZE);
        CheckGLError("glEnable(GL_NORMALIZE)");
        glEnableClientState(GL_NORMAL_ARRAY);
        CheckGLError("glEnableClientState(GL_NORMAL_ARRAY)");
        glNormalPointer(GL_FLOAT, 16, pNormals);
        CheckGLError("glNormalPointer");
    }
    else
    {
        glDisableClientState(GL_NORMAL_ARRAY);
        CheckGLError("glDisableClientState(GL_NORMAL_ARRAY)");
    }
    // Needs the texture chosen by SetMaterial, whose m_matTexture is applied below. No
    // coordinates, no texture or no memory all lead to drawing without a coordinate array.
    float *pCoords =
        pTexCoords != nullptr && m_pCurTexture != nullptr ? EnsureArray(m_bufTexCoord, nVertexCount * 2) : nullptr;
    if (pCoords != nullptr)
    {
        const KGLAffine &m = m_matTexture;
        for (uint32_t i = 0; i < nVertexCount; ++i)
        {
            const float u = pTexCoords[i * 2], v = pTexCoords[i * 2 + 1];
            pCoords[i * 2] = m.a11 * u + m.a12 * v + m.a13;
            pCoords[i * 2 + 1] = m.a21 * u + m.a22 * v + m.a23;
        }
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        CheckGLError("glEnableClientState(GL_TEXTURE_COORD_ARRAY)");
        glTexCoordPointer(2, GL_FLOAT, 0, pCoords);
        CheckGLError("glTexCoordPointer");
    }
    else
    {
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        CheckGLError("glDisableClientState(GL_TEXTURE_COORD_ARRAY)");
    }
}

bool KGLOpenGLRenderingContext::SetVertexColors(const Color3D *pColors, uint32_t nVertexCount)
{
    // Returns true when an additive pass is needed. A texture can be scaled by the vertex colour
    // but not added to in the same pass, so textured lists split the colour in two; untextured
    // ones put both parts into one filter colour.
    bool bAdd = false;
    float *pColor = pColors != nullptr ? EnsureArray(m_bufColor, nVertexCount * 4) : nullptr;
    if (pColor != nullptr && m_pCurTexture != nullptr)
    {
        float *pAdd = EnsureArray(m_bufAddColor, nVertexCount * 4);
        // An add colour in the transform asks for the second pass even if all the vertices have
        // none.
        bAdd = m_bColorAdd != 0;
        for (uint32_t i = 0; i < nVertexCount; ++i)
        {
            if (pAdd != nullptr)
                AddColorForm(pAdd + i * 4, pColors[i]);
            MultiplyColorForm(pColor + i * 4, pColors[i]);
            bAdd = bAdd || (pColors[i].rgbAdd & 0xFFFFFF) != 0;
        }
        // Without memory for the add colours the second pass is dropped, and the main pass still
        // draws.
        if (pAdd == nullptr)
            bAdd = false;
    }
    else if (pColor != nullptr)
    {
        for (uint32_t i = 0; i < nVertexCount; ++i)
            FilterColorForm(pColor + i * 4, pColors[i]);
    }
    if (pColor != nullptr)
    {
        glEnableClientState(GL_COLOR_ARRAY);
        CheckGLError("glEnableClientState(GL_COLOR_ARRAY)");
        glColorPointer(4, GL_FLOAT, 0, pColor);
        CheckGLError("glColorPointer(GL_FLOAT)");
        return bAdd;
    }
    glDisableClientState(GL_COLOR_ARRAY);
    CheckGLError("glDisableClientState(GL_COLOR_ARRAY)");
    // No colour array: one colour serves all vertices. It starts as premultiplied white at the
    // current opacity and is replaced by the base colour when the material is shaded.
    float c[4] = {m_alpha, m_alpha, m_alpha, m_alpha};
    if (m_pCurAttribute != nullptr && (m_pCurAttribute->flagsShading & 0xFF) != shadingMethodNothing)
    {
        if (m_pCurTexture != nullptr)
            MultiplyColorForm(c, m_pCurAttribute->colorBase);
        else
            FilterColorForm(c, m_pCurAttribute->colorBase);
    }
    glColor4f(c[0], c[1], c[2], c[3]);
    CheckGLError("glColor4f");
    return false;
}

// Ends what SetVertexArrays and SetVertexColors enabled. The pointers lead to the caller's memory
// and the scratch arrays, so an array left enabled could be read by a later draw after that memory
// is gone.
void KGLOpenGLRenderingContext::DisableArrays()
{
    glDisable(GL_NORMALIZE);
    CheckGLError("glDisable(GL_NORMALIZE)");
    glDisableClientState(GL_VERTEX_ARRAY);
    CheckGLError("glDisableClientState(GL_VERTEX_ARRAY)");
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    CheckGLError("glDisableClientState(GL_TEXTURE_COORD_ARRAY)");
    glDisableClientState(GL_NORMAL_ARRAY);
    CheckGLError("glDisableClientState(GL_NORMAL_ARRAY)");
    glDisableClientState(GL_COLOR_ARRAY);
    CheckGLError("glDisableClientState(GL_COLOR_ARRAY)");
}

//
// Drawing
//

int KGLOpenGLRenderingContext::DrawPrimitive(K3DMaterial *pMaterial, uint32_t, int32_t nKind, uint32_t nIndexCount,
                                             uint32_t nVertexCount, const float *pPositions, const float *pNormals,
                                             const float *pTexCoords, const Color3D *pColors, const uint32_t *pIndices)
{
    if (pPositions == nullptr || nVertexCount == 0)
        return 0;
    KGLOpenGLContext *pContext = KGLOpenGLContext::GetCurrentContext();
    // A kind outside 0 to 5 is drawn as points instead of reading past the table.
    const GLenum mode = nKind >= 0 && nKind < 6 ? s_primitiveModes[nKind] : GL_POINTS;
    auto draw = [&](bool bAdditive) {
        if (pIndices != nullptr)
        {
            // Indices are not compared with nVertexCount, so the caller must keep each one below
            // it.
            glDrawElements(mode, (GLsizei)nIndexCount, GL_UNSIGNED_INT, pIndices);
            CheckGLError(bAdditive ? "glDrawElements(GL_TRIANGLES)" : "glDrawElements()");
        }
        else
        {
            glDrawArrays(mode, 0, (GLsizei)nVertexCount);
            CheckGLError("glDrawArrays()");
        }
    };
    // The additive pass: the add colours summed onto what was drawn.
    auto additive = [&]() {
        glColorPointer(4, GL_FLOAT, 0, m_bufAddColor.GetBuffer());
        CheckGLError("glColorPointer(GL_FLOAT)");
        glBlendFunc(GL_ONE, GL_ONE);
        CheckGLError("glBlendFunc(GL_ONE,GL_ONE)");
        if (pContext != nullptr)
            pContext->GetRenderState().blendMode = 0;
        // Texturing is off so that the add colours reach the screen unscaled by the texture.
        glDisable(GL_TEXTURE_2D);
        CheckGLError("glDisable(GL_TEXTURE_2D)");
        // The same geometry is drawn at the same depth again; a less-or-equal depth test lets
        // those equal fragments through.
        draw(true);
        // Puts back the material's blending and, below, texturing, because a back pass may follow
        // that relies on them.
        SetMaterialBlend(pContext);
        if (m_pCurTexture != nullptr && m_pCurTexture->m_nTexture != 0)
        {
            glEnable(GL_TEXTURE_2D);
            CheckGLError("glEnable(GL_TEXTURE_2D)");
        }
    };

    // The order is fixed: the material sets the texture, its matrix and m_alpha, which the two
    // array calls then read. A null material changes nothing, and the list is drawn with the state
    // already set.
    SetMaterial(pContext, pMaterial, 0);
    SetVertexArrays(pPositions, pNormals, pTexCoords, nVertexCount);
    const bool bAdd = SetVertexColors(pColors, nVertexCount);
    draw(false);
    if (bAdd)
        additive();
    if (SetMaterial(pContext, pMaterial, 1) == 0)
    {
        if (bAdd)
        {
            // The additive pass left the colour pointer on the add colours, so the main colours
            // are selected again before the back is drawn.
            glColorPointer(4, GL_FLOAT, 0, m_bufColor.GetBuffer());
            CheckGLError("glColorPointer(GL_FLOAT)");
        }
        draw(false);
        if (bAdd)
            additive();
    }
    DisableArrays();
    return 0;
}

} // namespace KovaraGL
