// The direct OpenGL renderer's 2D paint: fills, images and meshes as
// triangle fans and lists, with blend, culling and depth kept in the
// context's caches.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "threed/render/device/k3d_opengl_directly_renderer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_texture_buffer.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

namespace KovaraGL {

namespace {

// Grows a scratch array to n elements in steps of 16.
template <class T> T *PaintScratch(KSystem::KArray<T> &array, uint32_t n)
{
    // The capacity rounds up to a multiple of 16, so n = 17 reserves 32 elements and n = 16
    // reserves 16. A failed reserve returns null, and callers must test for that before writing.
    if (array.GetCapacity() < n && array.Reserve((n + 15) & ~15u) != 0)
        return nullptr;
    // The length only grows. After a larger paint the array still holds old elements beyond n, so
    // users must go by their own count and not by the array's length.
    if (array.GetLength() < n)
        return array.EnsureLength(n);
    return array.GetBuffer();
}

} // namespace

//
// Paint state
//

void K3DOpenGLDirectlyRenderer::ApplyPaintState(uint64_t flags)
{
    // Each of the three state groups is compared with the copy kept in the current context, and GL
    // is called only on a difference. With no current context there is no copy to compare, so the
    // calls are made every time.
    KGLOpenGLContext *pContext = CurrentContext();
    KGLOpenGLRenderState *pState = pContext != nullptr ? &pContext->GetRenderState() : nullptr;
    const uint32_t low = (uint32_t)flags;
    // Bits 16 to 23 choose how the source alpha is applied and bits 24 to 31 choose the blend
    // function. For flags 0x00880000, apply is 0x88 and function is 0, which gives GL_SRC_ALPHA
    // with GL_ONE_MINUS_SRC_ALPHA and mode 3. With both bytes zero the source factor is GL_ONE, as
    // premultiplied colours need, and the mode is 2.
    const uint32_t apply = (low >> 16) & 0xFF;
    const uint32_t function = low >> 24;
    GLenum source = apply == 0x88 ? GL_SRC_ALPHA : GL_ONE;
    GLenum destination = GL_ONE_MINUS_SRC_ALPHA;
    int32_t mode = apply == 0x88 ? 3 : 2;
    if (function == 0x80)
    {
        destination = GL_ONE;
        mode = 0;
    }
    else if (function == 0x82)
    {
        // The result is destination times source colour: the source factor of zero drops the
        // source's own contribution, whatever the apply byte chose.
        source = GL_ZERO;
        destination = GL_SRC_COLOR;
        mode = 4;
    }
    else if (function == 0x88)
    {
        // The source replaces the destination. Blending stays enabled, and the factors one and
        // zero have the effect of a plain copy.
        source = GL_ONE;
        destination = GL_ZERO;
        mode = 1;
    }
    // Code elsewhere that changes the blend function must also update blendMode, or this test
    // skips a change that is needed.
    if (pState == nullptr || pState->blendMode != mode)
    {
        glEnable(GL_BLEND);
        CheckGLError("glEnable(GL_BLEND)");
        glBlendFunc(source, destination);
        CheckGLError("glBlendFunc");
        if (pState != nullptr)
            pState->blendMode = mode;
    }
    if (pState == nullptr || !pState->cullingOff)
    {
        glDisable(GL_CULL_FACE);
        CheckGLError("glDisable(GL_CULL_FACE)");
        if (pState != nullptr)
            pState->cullingOff = 1;
    }
    // The no-write bit counts only together with paintWithZOrder. On its own it falls through to
    // depthOff.
    const bool bZ = (flags & paintWithZOrder) != 0;
    const bool bNoWrite = (flags & paintWithZOrderNoWrite) != 0;
    uint32_t want;
    if (bZ && bNoWrite)
        want = KGLOpenGLRenderState::depthLessEqual;
    else if (bZ)
        want = KGLOpenGLRenderState::depthLessEqualWrite;
    else
        want = KGLOpenGLRenderState::depthOff;
    // Depth is the last group, so returning here skips nothing else. A state group added later
    // must go above this line.
    if (pState != nullptr && pState->depthMode == want)
        return;
    if (want == KGLOpenGLRenderState::depthOff)
    {
        // The mask is turned off along with the test. glClear obeys the mask too, so a later depth
        // clear must first turn writing on again.
        glDisable(GL_DEPTH_TEST);
        CheckGLError("glDisable(GL_DEPTH_TEST)");
        glDepthMask(GL_FALSE);
        CheckGLError("glDepthMask(GL_FALSE)");
    }
    else
    {
        glEnable(GL_DEPTH_TEST);
        CheckGLError("glEnable(GL_DEPTH_TEST)");
        glDepthFunc(GL_LEQUAL);
        CheckGLError("glDepthFunc(GL_LEQUAL)");
        const bool bWrite = want == KGLOpenGLRenderState::depthLessEqualWrite;
        glDepthMask(bWrite ? GL_TRUE : GL_FALSE);
        CheckGLError(bWrite ? "glDepthMask(GL_TRUE)" : "glDepthMask(GL_FALSE)");
    }
    if (pState != nullptr)
        pState->depthMode = want;
}

// Must run after ClearPaintTexture or BindPaintTexture, because it reads m_flagPaintTexture, and
// before BuildPaintVertices, which copies m_paintPair into every vertex colour. Transparency runs
// from 0 for none to 256 for fully transparent.
void K3DOpenGLDirectlyRenderer::SetPaintColor(uint32_t argb, uint32_t transparency)
{
    // The clamp keeps 256 - t from wrapping in unsigned arithmetic.
    const uint32_t t = transparency > 256 ? 256 : transparency;
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader == nullptr)
    {
        // 65280 is 255 * 256, so one factor both scales a byte to the range 0 to 1 and applies the
        // transparency. A channel of 255 gives 1.0 at t = 0 and 0.5 at t = 128. Alpha is scaled by
        // the same factor as the colours.
        const float k = (float)(256 - t) / 65280.0f;
        glColor4f((float)((argb >> 16) & 0xFF) * k, (float)((argb >> 8) & 0xFF) * k, (float)(argb & 0xFF) * k,
                  (float)(argb >> 24) * k);
        CheckGLError("glColor4f");
        return;
    }
    Color3D pair;
    if (!m_flagPaintTexture)
    {
        // An untextured fill carries its alpha in the first colour of the pair, as a grey of 255 -
        // alpha, with the plain colour second. For argb 0x80FF0000, m is 0x7F and the pair is
        // 0x7F7F7F and 0xFF0000. A textured paint passes the colour first and zero second, and
        // does not use argb's alpha.
        const uint32_t m = 255 - (argb >> 24);
        pair = Color3D((m << 16) | (m << 8) | m, argb & 0xFFFFFF);
    }
    else
        pair = Color3D(argb & 0xFFFFFF, 0);
    Color3D transform;
    if (CurrentColorTransform(transform))
    {
        // The pair first, then the stack's colour transform.
        transform.Combine(pair);
        pair = transform;
    }
    m_paintPair = pair;
    // The transparency is not folded into the pair on this path; it goes to the shader as a
    // separate value.
    pShader->SetEffectColors(nullptr, (int32_t)t);
}

// Prepares for an untextured fill by releasing the texture from whichever pipeline is in use, the
// shader or the fixed-function one.
void K3DOpenGLDirectlyRenderer::ClearPaintTexture()
{
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader != nullptr)
        pShader->SetMaterial(nullptr);
    else
    {
        m_fixed.ResetState();
        m_fixed.SetTexture(nullptr);
    }
    m_flagPaintTexture = false;
    // Both still-bound checks compare this pointer with the image to be painted, so clearing it
    // makes the next image paint bind its texture afresh.
    m_pPaintBoundImage = nullptr;
    m_paintTexture.SetIdentity();
}

// Lets BindPaintTexture skip the material set-up when one image is painted repeatedly. A false
// answer only costs a new bind, so anything doubtful must answer false.
bool K3DOpenGLDirectlyRenderer::PaintTextureStillBound(KGLOpenGLDefaultShader *pShader, KGLImageObject *pImage,
                                                       bool bSmooth)
{
    // The shader's record: its material is still the paint material, with
    // this image on unit 0 and the same smoothing.
    const KGLDefaultShaderTextureBinding &binding = pShader->GetTextureBinding(kindMaterialTexture);
    // The attribute is compared by address: another material set in between, by a 3D draw for
    // instance, ends the run even if it uses the same image.
    if (!binding.bound || binding.unit != 0 || binding.pImage != pImage || m_pPaintBoundImage != pImage ||
        m_flagPaintSmooth != bSmooth || pShader->GetCurrentAttribute() != &m_paintMaterial.FaceAttribute())
        return false;
    // GL's own state: an upload between two paints binds and then clears
    // the active unit behind the record's back.
    KGLOpenGLContext *pContext = CurrentContext();
    KGLImageRect placement;
    KGLOpenGLTextureBuffer::GLResource *pResource =
        pContext != nullptr ? KGLOpenGLTextureBuffer::GetTextureResource(pContext, pImage, &placement) : nullptr;
    // The image's present GL resource must be the one the binding was made from, in the same place
    // within its texture. A matching texture with a different placement still counts as changed,
    // since the old binding would then sample the wrong area.
    if (pResource == nullptr || pResource->m_nTexture == 0 || pResource->m_target != GL_TEXTURE_2D ||
        pResource->m_pOwner != binding.pTexture || placement.x != binding.placement.x ||
        placement.y != binding.placement.y || placement.w != binding.placement.w || placement.h != binding.placement.h)
        return false;
    // GL_TEXTURE_BINDING_2D reports the binding of the active unit only, so the name proves
    // something about unit 0 only when unit 0 is also the active one.
    GLint active = 0, name = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return active == GL_TEXTURE0 && (uint32_t)name == pResource->m_nTexture;
}

// The fixed-function counterpart of PaintTextureStillBound. It returns the bound resource, which
// the caller needs for its storage format, or null when the state must be built again.
KGLOpenGLRenderingContext::TextureResource *
K3DOpenGLDirectlyRenderer::FixedPaintTextureStillBound(KGLImageObject *pImage, bool bSmooth)
{
    // Nothing 3D since the last paint of this image with this filter, and
    // the fixed-function record still holds its texture ...
    KGLOpenGLRenderingContext::TextureResource *pResource = m_fixed.GetCurrentTexture();
    // SetTexture stands last because it is more than a query: the cheaper tests must all pass
    // before it is called. If it yields another resource than the recorded one, the image's
    // texture has changed.
    if (!m_flagFixedPaintState || m_pPaintBoundImage != pImage || m_flagPaintSmooth != bSmooth ||
        pResource == nullptr || pResource->m_nTexture == 0 || m_fixed.SetTexture(pImage) != pResource)
        return nullptr;
    // ... and so does GL, on unit 0, enabled.
    GLint active = 0, name = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    if (active != GL_TEXTURE0 || (uint32_t)name != pResource->m_nTexture || glIsEnabled(GL_TEXTURE_2D) != GL_TRUE)
        return nullptr;
    return pResource;
}

// Returns 0 when the image is bound and the paint state applied, or 3 on failure. The flags are an
// in-out argument: the fixed-function path may fill in blend bytes the caller left at zero, and
// PreparePaintImage goes on with the updated value.
int K3DOpenGLDirectlyRenderer::BindPaintTexture(KGLImageObject *pImage, uint64_t &flags)
{
    if (pImage == nullptr)
        return 3;
    const uint64_t all = flags | m_nPaintFlags;
    // The paint's own flags and the renderer's are taken together, and a request for no smoothing
    // from either one wins over a request for smoothing.
    const bool bSmooth = (all & paintSmoothStretch) != 0 && (all & paintUnsmoothStretch) == 0;
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader != nullptr && PaintTextureStillBound(pShader, pImage, bSmooth))
    {
        // A run of paints of one image: the material and its texture stay.
        m_paintTexture.SetIdentity();
    }
    else if (pShader != nullptr)
    {
        // The paint image goes to unit 0 as a material texture of a
        // material without shading; every other unit is released.
        K3DSurfaceAttribute attribute(shadingTextureMapping | (bSmooth ? (uint32_t)shadingTextureSmoothing : 0u),
                                      0xFFFFFF, 0, 0.0f);
        attribute.nDiffusion = 256;
        m_paintMaterial.SetSurfaceAttribute(attribute);
        m_paintMaterial.SetTexture(pImage, 0, 0, 0.0f, 0.0f, nullptr);
        // m_paintMaterial is one object refilled for each image, so its address does not show that
        // its contents have changed. The shader therefore has to drop it before it is set again.
        pShader->ForgetMaterial();
        pShader->SetMaterial(&m_paintMaterial);
        // The binding record is the only sign of success here. If the image did not reach a
        // texture unit, the paint stops before m_pPaintBoundImage is changed.
        if (!pShader->GetTextureBinding(kindMaterialTexture).bound)
        {
            m_paintMaterial.SetTexture(nullptr, 0, 0, 0.0f, 0.0f, nullptr);
            return 3;
        }
        // The material lets go of the image once the shader has bound it, on failure as well as on
        // success. m_pPaintBoundImage is kept only to be compared and is not dereferenced in these
        // methods.
        m_paintMaterial.SetTexture(nullptr, 0, 0, 0.0f, 0.0f, nullptr);
        m_pPaintBoundImage = pImage;
        m_flagPaintSmooth = bSmooth;
        m_paintTexture.SetIdentity();
    }
    else
    {
        KGLOpenGLRenderingContext::TextureResource *pResource = FixedPaintTextureStillBound(pImage, bSmooth);
        if (pResource == nullptr)
        {
            // The paint state from scratch: no lighting or fog, the image
            // on unit 0 with its filter.
            m_fixed.ResetState();
            pResource = m_fixed.SetTexture(pImage);
            if (pResource == nullptr || pResource->m_nTexture == 0)
                return 3;
            m_fixed.SetTextureFilter(bSmooth);
            m_pPaintBoundImage = pImage;
            m_flagPaintSmooth = bSmooth;
            m_flagFixedPaintState = true;
        }
        // This matrix takes image coordinates to texture coordinates in BuildPaintTexCoords. On
        // the shader path it is the identity, so the shader receives the image coordinates as they
        // are.
        m_paintTexture = m_fixed.GetTextureMatrix();
        const uint32_t format = pResource->m_infoStorage.format;
        uint32_t low = (uint32_t)flags;
        // A zero byte means the caller made no choice, and the storage format then decides. With
        // bit 27 set, the apply byte becomes 0x88, which selects GL_SRC_ALPHA. With bit 26 clear,
        // the function byte becomes 0x88, which makes the paint a plain copy. Bytes that are not
        // zero stay as given.
        if ((format & (1u << 27)) != 0 && ((low >> 16) & 0xFF) == 0)
            low |= 0x880000;
        if ((format & (1u << 26)) == 0 && (low >> 24) == 0)
            low |= 0x88000000u;
        flags = (flags & ~0xFFFFFFFFull) | low;
    }
    // Set before the caller goes on to SetPaintColor, which forms a different colour pair for
    // textured paints.
    m_flagPaintTexture = true;
    ApplyPaintState(flags);
    return 0;
}

//
// Vertices
//

bool K3DOpenGLDirectlyRenderer::BuildPaintVertices(const float *pPoints, uint32_t count, uint64_t flags,
                                                   const KGLAffine *pAffine, double z)
{
    // Transforms the points and stores them in m_positions, ready for DrawPaintTriangles. A false
    // result means that nothing can be drawn; it is returned before any client array is enabled,
    // so the caller need not call EndPaint.
    const bool bProjection = m_viewState.projectionValid;
    // Without z order the paint lies in the screen plane. That is z = 0 under a 2D projection, and
    // otherwise the screen distance, which makes k below equal to 1. With z order and no such
    // projection, a depth below 1 is refused.
    if ((flags & paintWithZOrder) == 0)
        z = bProjection ? 0.0 : m_vScreen.z;
    else if (!bProjection && z < 1.0)
        return false;
    KGLAffine affine;
    GetCurrentAffine(affine);
    if (pAffine != nullptr)
        affine.Append(*pAffine);
    K3DFloatVector4 *pOut = PaintScratch(m_positions, count);
    if (pOut == nullptr)
        return false;
    const double cx = m_vScreen.x, cy = m_vScreen.y, d = m_vScreen.z;
    // Scaling by z / d around the screen centre cancels the perspective division, so a paint keeps
    // its place and size at any depth. With d = 1000 and z = 2000, k is 2: a point 100 right of
    // the centre is placed at 200, and the projection brings it back to 100. A zero d leaves the
    // points unscaled.
    const double k = (!bProjection && d != 0.0) ? z / d : 1.0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const double x = pPoints[2 * i], y = pPoints[2 * i + 1];
        double px = affine.a11 * x + affine.a12 * y + affine.a13;
        double py = affine.a21 * x + affine.a22 * y + affine.a23;
        if (!bProjection)
        {
            px = (px - cx) * k;
            py = (py - cy) * k;
        }
        pOut[i] = K3DFloatVector4((float)px, (float)py, (float)z, 1.0f);
    }
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader == nullptr)
    {
        glEnableClientState(GL_VERTEX_ARRAY);
        CheckGLError("glEnableClientState(GL_VERTEX_ARRAY)");
        // The stride of 16 steps over the fourth float of each vector. GL keeps this address and
        // reads it at the draw call, so m_positions must not be resized before then.
        glVertexPointer(3, GL_FLOAT, 16, pOut);
        CheckGLError("glVertexPointer");
        return true;
    }
    static const float s_identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float flip[16] = {1, 0, 0, 0, 0, m_flagFlipped ? -1.0f : 1.0f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The flip of a frame-buffer target stays in the model-view, as the 2D
    // projection expects it.
    pShader->SetModelView(bProjection && !m_flag3DMode ? flip : s_identity, false);
    // The arrays go to the shader's own primitive drawing, which also feeds
    // the attributes the program reads besides them (instance rows, morph).
    Color3D *pPairs = PaintScratch(m_colors, count);
    if (pPairs == nullptr)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        pPairs[i] = m_paintPair;
    // Texture coordinates are off until BuildPaintTexCoords turns them on, which is why that
    // method must run after this one. A fill never calls it and so draws without them.
    m_flagPaintTexCoords = false;
    return true;
}

// The offset is added in image coordinates, before the texture matrix. With dx = 64 and dy = 32
// the point (0, 0) samples from (64, 32), while its position on the target does not move.
void K3DOpenGLDirectlyRenderer::BuildPaintTexCoords(const float *pPoints, uint32_t count, float dx, float dy)
{
    K2DFloatVector *pOut = PaintScratch(m_texCoords, count);
    if (pOut == nullptr)
        return;
    const KGLAffine &t = m_paintTexture;
    for (uint32_t i = 0; i < count; ++i)
    {
        const float x = pPoints[2 * i] + dx, y = pPoints[2 * i + 1] + dy;
        pOut[i] = K2DFloatVector(t.a11 * x + t.a12 * y + t.a13, t.a21 * x + t.a22 * y + t.a23);
    }
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader == nullptr)
    {
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        CheckGLError("glEnableClientState(GL_TEXTURE_COORD_ARRAY)");
        glTexCoordPointer(2, GL_FLOAT, 8, pOut);
        CheckGLError("glTexCoordPointer");
        return;
    }
    m_flagPaintTexCoords = true;
}

// Draws the vertices left by BuildPaintVertices. Null pIndices means that the count points form
// one fan, and nIndices is ignored; otherwise pIndices is a triangle list over those points.
int K3DOpenGLDirectlyRenderer::DrawPaintTriangles(uint32_t count, const uint32_t *pIndices, uint32_t nIndices)
{
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader == nullptr)
    {
        if (pIndices == nullptr)
        {
            glDrawArrays(GL_TRIANGLE_FAN, 0, (GLsizei)count);
            CheckGLError("glDrawArrays(GL_TRIANGLE_FAN)");
        }
        else
        {
            glDrawElements(GL_TRIANGLES, (GLsizei)nIndices, GL_UNSIGNED_INT, pIndices);
            CheckGLError("glDrawElements(GL_TRIANGLES)");
        }
        return 0;
    }
    if (pIndices == nullptr)
    {
        // The fan as a triangle list around its first point.
        nIndices = 3 * (count - 2);
        // A fan of count points has count - 2 triangles, so count must be at least 3; FillPolygon
        // and DrawImage check this. For 4 points the list is 0, 1, 2, 0, 2, 3.
        uint32_t *pFan = PaintScratch(m_indices, nIndices);
        if (pFan == nullptr)
            return 3;
        for (uint32_t i = 1; i + 1 < count; ++i)
        {
            *pFan++ = 0;
            *pFan++ = i;
            *pFan++ = i + 1;
        }
        // pFan now points past the last index, so the start is taken from the array again.
        // DrawMesh passes its own list in m_indices, which this branch would overwrite, but it is
        // skipped for a given list.
        pIndices = m_indices.GetBuffer();
    }
    // One normal for every vertex: nothing is shaded, and the shader then
    // need not derive them.
    K3DFloatVector4 *pNormals = PaintScratch(m_normals, count);
    if (pNormals == nullptr)
        return 3;
    for (uint32_t i = 0; i < count; ++i)
        pNormals[i] = K3DFloatVector4(0.0f, 0.0f, -1.0f, 0.0f);
    return pShader->DrawPrimitives(0, 4, nIndices, count, m_positions.GetBuffer(), pNormals,
                                   m_flagPaintTexCoords ? m_texCoords.GetBuffer() : nullptr, m_colors.GetBuffer(),
                                   pIndices);
}

// Ends every paint that reached DrawPaintTriangles. Both client arrays are switched off even after
// a fill, which enabled only the first; disabling an array that is already off does no harm.
void K3DOpenGLDirectlyRenderer::EndPaint()
{
    KGLOpenGLDefaultShader *pShader = m_pDefaultShader;
    if (pShader == nullptr)
    {
        glDisableClientState(GL_VERTEX_ARRAY);
        CheckGLError("glDisableClientState(GL_VERTEX_ARRAY)");
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
        CheckGLError("glDisableClientState(GL_TEXTURE_COORD_ARRAY)");
    }
    m_flagDrawn = true;
}

//
// Paint operations
//

int K3DOpenGLDirectlyRenderer::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb,
                                             double z, int32_t flags)
{
    const float fx = (float)x, fy = (float)y;
    // The far edges are added in double, because x + width can pass the range of int32_t:
    // 2000000000 + 2000000000 would overflow as an integer. The corners run round the rectangle,
    // as the fan needs.
    const float fx1 = (float)((double)x + width), fy1 = (float)((double)y + height);
    const float points[8] = {fx, fy, fx, fy1, fx1, fy1, fx1, fy};
    return FillPolygon(points, 4, argb, z, flags);
}

int K3DOpenGLDirectlyRenderer::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    if (pPoints == nullptr || count < 3)
        return 3;
    // The cast through uint32_t prevents sign extension. A function byte such as 0x88 makes the
    // int32_t negative, and widening it directly would set all the upper 32 flag bits.
    const uint64_t wide = (uint32_t)flags;
    ClearPaintTexture();
    ApplyPaintState(wide);
    SetPaintColor(argb, 0);
    // A paint refused for its depth counts as done and reports success.
    if (!BuildPaintVertices(pPoints, count, wide, nullptr, z))
        return 0;
    const int nResult = DrawPaintTriangles(count, nullptr, 0);
    EndPaint();
    return nResult;
}

// The steps shared by DrawImage and DrawMesh, from the bind to the texture coordinates. It returns
// 0 when ready to draw, 3 when the image could not be bound, and -1 when there is nothing to draw,
// which both callers turn into success.
int K3DOpenGLDirectlyRenderer::PreparePaintImage(const KGLPaintParam &param, KGLImageObject *pImage,
                                                 const float *pPoints, uint32_t count, const float *pTexPoints,
                                                 float dx, float dy)
{
    uint64_t flags = param.nFlags;
    if (BindPaintTexture(pImage, flags) != 0)
        return 3;
    // Only the apply byte 0x82 tints the image, with the parameter's colour at full alpha.
    // Otherwise white is used, which leaves the image's own colours alone.
    const uint32_t color = ((flags >> 16) & 0xFF) == 0x82 ? (param.rgbColorParam | 0xFF000000u) : 0xFFFFFFFFu;
    SetPaintColor(color, param.nTransparency);
    KGLAffine affine;
    param.GetTransformation(&affine);
    if (!BuildPaintVertices(pPoints, count, flags, &affine, param.zOrder))
        return -1;
    BuildPaintTexCoords(pTexPoints, count, dx, dy);
    return 0;
}

// The same points serve as positions and as texture coordinates, so the image is drawn unscaled in
// its own space and the affine in param does the placing and stretching.
int K3DOpenGLDirectlyRenderer::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    if (pSource == nullptr)
        return 3;
    float quad[8];
    const float *pPoints = quad;
    uint32_t count = 4;
    float dx = 0, dy = 0;
    if (param.nFlags & paintPolygonShaped)
    {
        if (param.pVertices == nullptr || param.countVertex < 3)
            return 3;
        pPoints = param.pVertices;
        count = param.countVertex;
    }
    else
    {
        float w, h;
        // The quad starts at (0, 0) even for a source rectangle. A clip of 100 by 50 at (64, 32)
        // is drawn from (0, 0) to (100, 50) and samples from (64, 32) to (164, 82).
        if (pClip != nullptr)
        {
            w = (float)pClip->w;
            h = (float)pClip->h;
        }
        else
        {
            KGLImageInfo info;
            pSource->GetImageInfo(&info);
            w = (float)info.width;
            h = (float)info.height;
        }
        const float corners[8] = {0, 0, 0, h, w, h, w, 0};
        for (int i = 0; i < 8; ++i)
            quad[i] = corners[i];
    }
    // The source rectangle's origin is added once, in the texture
    // coordinates.
    if (pClip != nullptr)
    {
        dx = (float)pClip->x;
        dy = (float)pClip->y;
    }
    const int nPrepared = PreparePaintImage(param, pSource, pPoints, count, pPoints, dx, dy);
    if (nPrepared > 0)
        return nPrepared;
    if (nPrepared < 0)
        return 0;
    const int nResult = DrawPaintTriangles(count, nullptr, 0);
    EndPaint();
    return nResult;
}

// Draws the image over a grid of width by height cells. pDestination, and pSource if given, hold
// (width + 1) * (height + 1) points as x, y pairs, row by row.
int K3DOpenGLDirectlyRenderer::DrawMesh(const float *pDestination, const float *pSource, uint32_t width,
                                        uint32_t height, const KGLPaintParam &param, KGLImageObject *pImage,
                                        const KGLImageRect *pClip)
{
    // 64-bit products: script sizes must not wrap the counts the arrays are
    // sized from.
    const uint64_t nCells = (uint64_t)width * height;
    const uint64_t nPoints = ((uint64_t)width + 1) * ((uint64_t)height + 1);
    if (nCells == 0 || pDestination == nullptr || pImage == nullptr)
        return 3;
    // A grid has fewer cells than points, so this limit bounds the index count as well. The
    // narrowing casts to uint32_t below depend on it.
    if (nPoints > MaximumMeshVertices)
        return 3;
    const uint32_t n = (uint32_t)nPoints;
    KSystem::KArray<float> grid;
    const float *pTexPoints = pSource;
    // Without source points the image is spread evenly over the grid. With w = 100 and width = 4
    // the columns fall at 0, 25, 50, 75 and 100. The loops include the last row and column,
    // because points are wanted and not cells.
    if (pSource == nullptr)
    {
        float w, h;
        if (pClip != nullptr)
        {
            w = (float)pClip->w;
            h = (float)pClip->h;
        }
        else
        {
            KGLImageInfo info;
            pImage->GetImageInfo(&info);
            w = (float)info.width;
            h = (float)info.height;
        }
        if (grid.Resize(2 * n) != 0)
            return 3;
        float *p = grid.GetBuffer();
        for (uint32_t i = 0; i <= height; ++i)
            for (uint32_t j = 0; j <= width; ++j)
            {
                *p++ = (float)j * w / (float)width;
                *p++ = (float)i * h / (float)height;
            }
        pTexPoints = grid.GetBuffer();
    }
    const float dx = pClip != nullptr ? (float)pClip->x : 0.0f, dy = pClip != nullptr ? (float)pClip->y : 0.0f;
    const int nPrepared = PreparePaintImage(param, pImage, pDestination, n, pTexPoints, dx, dy);
    if (nPrepared > 0)
        return nPrepared;
    if (nPrepared < 0)
        return 0;
    uint32_t *pIndices = PaintScratch(m_indices, (uint32_t)(nCells * 6));
    if (pIndices == nullptr)
        return 3;
    const uint32_t stride = width + 1;
    uint32_t *q = pIndices;
    for (uint32_t i = 0; i < height; ++i)
        for (uint32_t j = 0; j < width; ++j)
        {
            // a and b are the cell's corners on row i, c and d those on the next row. With width =
            // 2 the stride is 3, and the first cell has a = 0, b = 1, c = 3, d = 4, giving the
            // triangles 0, 3, 4 and 0, 4, 1, which share the diagonal from a to d.
            const uint32_t a = i * stride + j, b = a + 1, c = a + stride, d = c + 1;
            *q++ = a;
            *q++ = c;
            *q++ = d;
            *q++ = a;
            *q++ = d;
            *q++ = b;
        }
    const int nResult = DrawPaintTriangles(n, pIndices, (uint32_t)(nCells * 6));
    EndPaint();
    return nResult;
}

} // namespace KovaraGL
