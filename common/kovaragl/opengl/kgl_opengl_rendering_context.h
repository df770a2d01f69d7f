// KovaraGL::KGLOpenGLRenderingContext: 3D primitives through OpenGL's
// fixed-function pipeline (vertex arrays, glLightfv, glMaterialfv, the fog
// calls, blend, cull and depth state), the path of the directly drawing
// renderer on drivers without a default shader program.
//
// The renderer embeds one context by value: it calls ResetState after each
// clear and around its own 2D drawing, SetColorTransform per object,
// SetupLights and SetupFog when it takes the frame's lights and fog, and
// DrawPrimitive for every primitive list (positions and normals already
// transformed).  Textured 2D drawing uses SetTexture, SetTextureFilter and
// SetTextureWrap directly and reads the texture transform and the two
// texture-alpha flags afterwards.
//
// The context remembers which material side is in OpenGL and skips a
// SetMaterial of the same side; whoever changes OpenGL state behind it
// calls ResetState.  Everything runs on the thread whose OpenGL context is
// current; every call is checked (CheckGLError) and drawing goes on after
// a failure.
//
// Source: win32/kovaragl/opengl/kgl_opengl_rendering_context.cpp.
#pragma once

#include "codec/kgl_affine.h"
#include "common/kovara/ksys_array.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"

#include <cstdint>

struct Color3D;

namespace KovaraGL {

class K3DMaterial;
class KGLImageObject;
class KGLOpenGLContext;
struct K3DLightEntry;
struct K3DSurfaceAttribute;

class NSL_EXPORT KGLOpenGLRenderingContext
{
public:
    typedef KGLOpenGLTextureBuffer::GLResource TextureResource;

    KGLOpenGLRenderingContext();
    virtual ~KGLOpenGLRenderingContext();

    // Draws the primitive list (kind 0 to 5) with the material, face side
    // first and then the back side where it applies, each with an additive
    // pass when a vertex or the colour transform adds colour.  Positions and
    // normals are 16-byte records (x, y, z first), texture coordinates
    // pairs in image pixels, colours one Color3D per vertex; indices are
    // 32-bit (null draws the vertices in order).  Always 0.
    virtual int DrawPrimitive(K3DMaterial *pMaterial, uint32_t nFlags, int32_t nKind, uint32_t nIndexCount,
                              uint32_t nVertexCount, const float *pPositions, const float *pNormals,
                              const float *pTexCoords, const Color3D *pColors, const uint32_t *pIndices);

    // The object's colour pair {multiply, add} (null: none) and its
    // transparency 0 to 256.
    void SetColorTransform(const Color3D *pColors, uint32_t nTransparency);
    // Up to eight lights, the ambient entries summed into one more light
    // when a slot is left; lighting off when no light was set.
    void SetupLights(const K3DLightEntry *pEntries, uint32_t nCount);
    void SetupFog(double zStart, double zEnd, uint32_t rgbFog);
    void EnableFog(bool bEnable);
    // Lighting, fog, texture and depth test off; the material forgotten.
    void ResetState();
    // 0 set or unchanged; 3 when the back side does not apply (the
    // material has no back attribute or is not single-sided).
    int SetMaterial(KGLOpenGLContext *pContext, K3DMaterial *pMaterial, int32_t nSide);
    // Binds the image's texture (null unbinds) and sets the texture
    // transform; the texture resource, or null.
    TextureResource *SetTexture(KGLImageObject *pImage);
    void SetTextureFilter(bool bSmooth);
    void SetTextureWrap(bool bTile);
    void SetVertexArrays(const float *pPositions, const float *pNormals, const float *pTexCoords,
                         uint32_t nVertexCount);
    // The vertex colours; true when an additive pass is needed.
    bool SetVertexColors(const Color3D *pColors, uint32_t nVertexCount);
    void DisableArrays();

    void SetLighting(bool bLighting) { m_bLighting = bLighting ? 1 : 0; }
    bool IsLighting() const { return m_bLighting != 0; }
    void SetTextureSmoothing(bool bSmoothing) { m_bTextureSmoothing = bSmoothing ? 1 : 0; }
    bool IsTextureSmoothing() const { return m_bTextureSmoothing != 0; }

    const KGLAffine &GetTextureMatrix() const { return m_matTexture; }
    bool IsStraightAlpha() const { return m_bStraightAlpha != 0; }
    bool IsOpaqueTexture() const { return m_bOpaqueTexture != 0; }
    bool IsColorMul() const { return m_bColorMul != 0; }
    bool IsColorAdd() const { return m_bColorAdd != 0; }
    const float *GetColorMul() const { return m_rgbMul; }
    const float *GetColorAdd() const { return m_rgbAdd; }
    float GetAlphaBase() const { return m_alphaBase; }
    float GetAlpha() const { return m_alpha; }
    K3DMaterial *GetCurrentMaterial() const { return m_pCurMaterial; }
    bool IsBackSurface() const { return m_bBackSurface != 0; }
    TextureResource *GetCurrentTexture() const { return m_pCurTexture; }
    // Frees the three arrays (the renderer does so when it is destroyed).
    void FreeArrays();

protected:
    // The colour forms of a Color3D under the current alpha (RGBA).
    void FilterColorForm(float *pRGBA, const Color3D &color) const;
    void MultiplyColorForm(float *pRGBA, const Color3D &color) const;
    void AddColorForm(float *pRGBA, const Color3D &color) const;
    // The blend function of the current texture's alpha kind (step 4 of
    // SetMaterial), recorded in the context.
    void SetMaterialBlend(KGLOpenGLContext *pContext);
    // Grows the array to hold n elements, in steps of 256.
    static float *EnsureArray(KSystem::KArray<float> &array, uint32_t n);

    K3DMaterial *m_pCurMaterial;
    uint8_t m_bBackSurface;
    uint8_t m_bStraightAlpha;
    uint8_t m_bOpaqueTexture;
    const K3DSurfaceAttribute *m_pCurAttribute;
    KGLImageObject *m_pCurImage;
    TextureResource *m_pCurTexture;
    KGLAffine m_matTexture;
    uint8_t m_bLighting;
    uint8_t m_bTextureSmoothing;
    uint8_t m_bColorMul;
    uint8_t m_bColorAdd;
    float m_rgbMul[3];
    float m_rgbAdd[3];
    float m_alphaBase;
    float m_alpha;
    KSystem::KArray<float> m_bufTexCoord;
    KSystem::KArray<float> m_bufAddColor;
    KSystem::KArray<float> m_bufColor;
};

} // namespace KovaraGL
