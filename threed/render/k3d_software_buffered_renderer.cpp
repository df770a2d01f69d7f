/*
 * Keeps 3D drawing and 2D painting in call order although they take different routes to one
 * target. 3D calls go to the buffered context's recording and set m_b3DPending; painting goes
 * straight to the embedded m_renderer, but first passes through HandOver, which has pending 3D
 * replayed. Flush, Finish and DetachTargetImage empty the recording through ReplayRecording.
 * Camera, fog and similar settings are given to both sides, so that the replay finds them in the
 * embedded renderer.
 */
#include "threed/render/k3d_software_buffered_renderer.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSoftwareBufferedRenderer, KovaraGL::K3DRenderBufferedContext)

namespace KovaraGL {

K3DSoftwareBufferedRenderer::K3DSoftwareBufferedRenderer() : m_b3DPending(false) {}

// The embedded renderer is destroyed before the buffered context (members
// go before bases), which stops its row workers first.
K3DSoftwareBufferedRenderer::~K3DSoftwareBufferedRenderer() {}

void K3DSoftwareBufferedRenderer::ReplayRecording()
{
    if (!IsRecordingEmpty())
    {
        // The recording is cleared after the replay, or the next flush would draw the same meshes
        // a second time.
        RenderTo(&m_renderer);
        ClearRecording();
    }
}

void K3DSoftwareBufferedRenderer::HandOver()
{
    // The recorded 3D was called for before this paint and must reach the target first, or it
    // could cover the paint. The flag spares a row of paint calls a flush each.
    if (m_b3DPending)
        Flush();
    KGLAffine affine;
    CurrentAffine(&affine);
    // This context holds the current transformation and transparency. They are passed on at each
    // paint, whether 3D is pending or not, since they may have changed since the last one.
    m_renderer.SetTransformation(affine, uint32_t(CurrentTransparency()));
}

//
// Paint face
//

int K3DSoftwareBufferedRenderer::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer,
                                                   const KGLImageRect *pView)
{
    // The embedded renderer needs the target to draw into, and this context is told of it through
    // the parameter context, whose result is the one returned.
    m_renderer.AttachTargetImage(pTarget, pZBuffer, pView);
    return K3DRenderParameterContext::AttachTargetImage(pTarget, pZBuffer, pView);
}

int K3DSoftwareBufferedRenderer::DetachTargetImage()
{
    // The merge batch is closed first, so that what it still holds is in the recording when the
    // replay runs. The flag is cleared by hand because this path does not go through Flush.
    FlushMergeBatch();
    m_b3DPending = false;
    ReplayRecording();
    // Drawing must be complete before either side lets go of the target image.
    m_renderer.Finish();
    K3DRenderParameterContext::DetachTargetImage();
    return m_renderer.DetachTargetImage();
}

uint64_t K3DSoftwareBufferedRenderer::SetPaintFlags(uint64_t flags)
{
    m_renderer.SetPaintFlags(flags);
    return K3DRenderBufferedContext::SetPaintFlags(flags);
}

int K3DSoftwareBufferedRenderer::FillClearTarget(uint32_t argb, uint64_t clearFlags)
{
    // A clear takes the recorded route like a mesh and so keeps its place among them. Painting
    // done after it must have it flushed first, or the late clear would wipe the paint.
    m_b3DPending = true;
    return K3DRenderBufferedContext::FillClearTarget(argb, clearFlags);
}

int K3DSoftwareBufferedRenderer::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb,
                                               double z, int32_t flags)
{
    // Painting is not recorded: after the hand-over the embedded renderer draws it with the
    // arguments unchanged. FillPolygon, DrawImage and DrawMesh work the same way.
    HandOver();
    return m_renderer.FillRectangle(x, y, width, height, argb, z, flags);
}

int K3DSoftwareBufferedRenderer::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z,
                                             int32_t flags)
{
    HandOver();
    return m_renderer.FillPolygon(pPoints, count, argb, z, flags);
}

int K3DSoftwareBufferedRenderer::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource,
                                           const KGLImageRect *pClip)
{
    HandOver();
    return m_renderer.DrawImage(param, pSource, pClip);
}

int K3DSoftwareBufferedRenderer::DrawMesh(const float *pDestination, const float *pSource, uint32_t columns,
                                          uint32_t rows, const KGLPaintParam &param, KGLImageObject *pImage,
                                          const KGLImageRect *pClip)
{
    HandOver();
    return m_renderer.DrawMesh(pDestination, pSource, columns, rows, param, pImage, pClip);
}

int K3DSoftwareBufferedRenderer::Flush()
{
    // The batch and the current buffer are emptied before the replay, so that it takes in what
    // they held. The replay itself runs with or without a current buffer.
    if (m_pCurrentBuffer != nullptr)
    {
        FlushMergeBatch();
        m_pCurrentBuffer->Flush();
    }
    m_b3DPending = false;
    ReplayRecording();
    return m_renderer.Flush();
}

int K3DSoftwareBufferedRenderer::Finish()
{
    FlushMergeBatch();
    m_b3DPending = false;
    ReplayRecording();
    return m_renderer.Finish();
}

//
// 3D operations
//

int K3DSoftwareBufferedRenderer::CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x,
                                                int32_t y, const KGLImageRect *pRect)
{
    // The copy goes to the embedded renderer directly, so 3D recorded before it must be drawn
    // first. Unlike HandOver, this passes no transformation on.
    if (m_b3DPending)
        Flush();
    return m_renderer.CopyTargetFrom(pSource, flags, x, y, pRect);
}

int K3DSoftwareBufferedRenderer::SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect)
{
    // The buffered context and the embedded renderer each keep the value, and the embedded one
    // takes it at once, not at the replay. SetCamera, SetParallax and SetZClipRange follow the
    // same pattern.
    K3DRenderBufferedContext::SetProjectionScreen(vScreen, zScale, pixelAspect);
    return m_renderer.SetProjectionScreen(vScreen, zScale, pixelAspect);
}

void K3DSoftwareBufferedRenderer::SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition)
{
    K3DRenderBufferedContext::SetCamera(matrix, vPosition);
    m_renderer.SetCamera(matrix, vPosition);
}

void K3DSoftwareBufferedRenderer::SetParallax(double xParallax, double zFocusRate, double xScreenDelta)
{
    K3DRenderBufferedContext::SetParallax(xParallax, zFocusRate, xScreenDelta);
    m_renderer.SetParallax(xParallax, zFocusRate, xScreenDelta);
}

void K3DSoftwareBufferedRenderer::SetZClipRange(double zMin, double zMax)
{
    K3DRenderBufferedContext::SetZClipRange(zMin, zMax);
    m_renderer.SetZClipRange(zMin, zMax);
}

int K3DSoftwareBufferedRenderer::SetLightEntries(const K3DLightEntry *pLights, uint32_t count)
{
    // Lights are not handed to the buffered context; they go to the embedded renderer alone, which
    // draws the meshes. Shadow maps take the same way.
    return m_renderer.SetLightEntries(pLights, count);
}

int K3DSoftwareBufferedRenderer::SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                                              KGLImageObject *pSecond)
{
    return m_renderer.SetShadowMap(idLight, pDepth, pInfo, pSecond);
}

void K3DSoftwareBufferedRenderer::SetFog(uint32_t rgbFog, double zNear, double zFar)
{
    K3DRenderBufferedContext::SetFog(rgbFog, zNear, zFar);
    m_renderer.SetFog(rgbFog, zNear, zFar);
}

void K3DSoftwareBufferedRenderer::EnableFog(bool flagEnable)
{
    K3DRenderBufferedContext::EnableFog(flagEnable);
    m_renderer.EnableFog(flagEnable);
}

void K3DSoftwareBufferedRenderer::SetRayTracingParameter(const void *pParameter)
{
    K3DRenderBufferedContext::SetRayTracingParameter(pParameter);
    m_renderer.SetRayTracingParameter(pParameter);
}

void K3DSoftwareBufferedRenderer::SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags)
{
    K3DRenderBufferedContext::SetEnvironmentMappingImage(pImage, flags);
    m_renderer.SetEnvironmentMappingImage(pImage, flags);
}

void K3DSoftwareBufferedRenderer::SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix)
{
    K3DRenderBufferedContext::SetEnvironmentMappingMatrix(matrix);
    m_renderer.SetEnvironmentMappingMatrix(matrix);
}

int K3DSoftwareBufferedRenderer::GetRenderingCapacity(void *pCapacity)
{
    const int result = m_renderer.GetRenderingCapacity(pCapacity);
    // The two lowest bits are added to what the embedded renderer reports, so 0x10 becomes 0x13.
    // The record must start with a 32-bit word; after a failure nothing is added.
    if (result == 0)
        *static_cast<uint32_t *>(pCapacity) |= 3;
    return result;
}

int K3DSoftwareBufferedRenderer::SetRenderingBufferSize(uint32_t size)
{
    K3DRenderBufferedContext::SetRenderingBufferSize(size);
    return m_renderer.SetRenderingBufferSize(size);
}

int K3DSoftwareBufferedRenderer::Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    // Begin and End act on the embedded renderer at once; they neither flush nor mark anything as
    // pending.
    return m_renderer.Begin3DRenderer(nFlagsLow, nFlagsHigh);
}

int K3DSoftwareBufferedRenderer::End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    return m_renderer.End3DRenderer(nFlagsLow, nFlagsHigh);
}

K3DRenderDevice *K3DSoftwareBufferedRenderer::GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    return m_renderer.GetRenderDevice(nFlagsLow, nFlagsHigh);
}

//
// Render-buffer face
//

void K3DSoftwareBufferedRenderer::SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh)
{
    K3DRenderBufferedContext::SetShadingFlag(nFlagsLow, nFlagsHigh);
    m_renderer.SetShadingFlag(nFlagsLow, nFlagsHigh);
}

void K3DSoftwareBufferedRenderer::SetOffsetBorderColor(uint32_t rgbColor)
{
    K3DRenderBufferedContext::SetOffsetBorderColor(rgbColor);
    m_renderer.SetOffsetBorderColor(rgbColor);
}

void K3DSoftwareBufferedRenderer::SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2)
{
    K3DRenderBufferedContext::SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
    m_renderer.SetOffsetBorderCoefficient(fpCoefficient1, fpCoefficient2);
}

int32_t K3DSoftwareBufferedRenderer::AddIndexedTriangleList(
    K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap, const Color3D *pColor, const uint32_t *pIndexedList)
{
    // Set before the checks, so a refused list can cost one extra flush, but an accepted one is
    // not missed.
    m_b3DPending = true;
    // Three indices per triangle must fit 32 bits: 0x55555555 triangles give 0xFFFFFFFF indices,
    // and one more would wrap to 2.
    if (nTriangles > 0x55555555u)
        return 3;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangle, 3 * nTriangles, nVertices, pvVertex, pvNormal,
                                   pvUVMap, pColor, pIndexedList);
}

int32_t K3DSoftwareBufferedRenderer::AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                                                      const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                                      const K2DFloatVector *pvUVMap, const Color3D *pColor)
{
    m_b3DPending = true;
    // An empty strip ends here, because the count + 2 below would turn it into a strip of two
    // vertices.
    if (nTriangles == 0)
        return 0;
    // The limit keeps that sum from wrapping. A strip of 4 triangles has 6 vertices, since each
    // vertex after the first two makes one more triangle.
    if (nTriangles > 0xFFFFFFF0u)
        return 3;
    return AddIndexedPrimitiveList(pMaterial, nFlags, primitiveTriangleStrip, nTriangles + 2, nTriangles + 2, pvVertex,
                                   pvNormal, pvUVMap, pColor, nullptr);
}

int32_t K3DSoftwareBufferedRenderer::AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags,
                                                             int32_t typePrimitive, uint32_t nIndices,
                                                             uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                                             const K3DFloatVector4 *pvNormal,
                                                             const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                                             const uint32_t *pIndexedList)
{
    m_b3DPending = true;
    return K3DRenderBufferedContext::AddIndexedPrimitiveList(pMaterial, nFlags, typePrimitive, nIndices, nVertices,
                                                             pvVertex, pvNormal, pvUVMap, pColor, pIndexedList);
}

int32_t K3DSoftwareBufferedRenderer::AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags,
                                                     K3DVertexBufferInterface *pBuffer, int32_t iFirstMesh,
                                                     int32_t iEndMesh, uint32_t nInstances,
                                                     const K4DFloatMatrix *pInstanceMatrices,
                                                     const Color3D *pInstanceColors)
{
    // Vertex buffers are recorded like plain lists, so painting after this call also waits for
    // their replay.
    m_b3DPending = true;
    return K3DRenderBufferedContext::AddVertexBuffer(pMaterial, nFlags, pBuffer, iFirstMesh, iEndMesh, nInstances,
                                                     pInstanceMatrices, pInstanceColors);
}

//
// Vector-drawing face
//

int K3DSoftwareBufferedRenderer::DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double z,
                                            int32_t flags)
{
    // Points and lines go through the embedded renderer's drawing context. They need the same
    // hand-over as the other paint calls, since they share the target with the recorded meshes.
    HandOver();
    return m_renderer.DrawContext()->DrawPoints(pPoints, count, argb, z, flags);
}

int K3DSoftwareBufferedRenderer::DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags)
{
    HandOver();
    return m_renderer.DrawContext()->DrawLines(pPoints, count, argb, z, flags);
}

int K3DSoftwareBufferedRenderer::ResetGradation()
{
    // The three gradation calls make no hand-over: pending 3D stays recorded until a paint call or
    // a flush, and the current transformation is passed on with the next paint.
    return m_renderer.DrawContext()->ResetGradation();
}

int K3DSoftwareBufferedRenderer::SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors,
                                                    uint32_t count)
{
    return m_renderer.DrawContext()->SetLinearGradation(x0, y0, x1, y1, pColors, count);
}

int K3DSoftwareBufferedRenderer::SetCircularGradation(float xCenter, float yCenter, float angle,
                                                      const uint32_t *pColors, uint32_t count)
{
    return m_renderer.DrawContext()->SetCircularGradation(xCenter, yCenter, angle, pColors, count);
}

} // namespace KovaraGL
