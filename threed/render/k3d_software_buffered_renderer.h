// KovaraGL::K3DSoftwareBufferedRenderer: the buffered render context whose
// recording is replayed into an embedded software renderer on the calling
// thread (renderer kind 2, and what the software render device hands out).
//
// 3D primitives are recorded into the render buffers (small lists merged);
// Flush, Finish, a detach and every direct 2D operation first replay what
// is recorded into the software renderer, whose row workers do the
// parallel work.  2D paint is not recorded: once the pending 3D work is
// drawn it goes straight to the software renderer under the current 2D
// transformation, so it lands on top of the 3D drawn before it.  DrawImages
// is recorded and drawn at the next replay.  Every state setter reaches
// both the recording side and the embedded renderer.
#pragma once

#include "threed/render/k3d_render_buffered_context.h"
#include "threed/render/k3d_software_renderer.h"

namespace KovaraGL {

class NSL_EXPORT K3DSoftwareBufferedRenderer : public K3DRenderBufferedContext
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSoftwareBufferedRenderer)

public:
    K3DSoftwareBufferedRenderer();
    virtual ~K3DSoftwareBufferedRenderer();

    K3DSoftwareRenderer &Renderer() { return m_renderer; }
    bool Is3DPending() const { return m_b3DPending; }

    // The paint face.
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    int FillClearTarget(uint32_t argb, uint64_t clearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t columns, uint32_t rows,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int Flush() override;
    int Finish() override;

    // The 3D operations.
    int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                       const KGLImageRect *pRect) override;
    int SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect) override;
    void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) override;
    void SetParallax(double xParallax, double zFocusRate, double xScreenDelta) override;
    void SetZClipRange(double zMin, double zMax) override;
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override;
    int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                     KGLImageObject *pSecond) override;
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override;
    void EnableFog(bool flagEnable) override;
    void SetRayTracingParameter(const void *pParameter) override;
    void SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags) override;
    void SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix) override;
    int GetRenderingCapacity(void *pCapacity) override;
    int SetRenderingBufferSize(uint32_t size) override;
    int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    K3DRenderDevice *GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;

    // The render-buffer face.
    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) override;
    int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                   const uint32_t *pIndexedList) override;
    int32_t AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                             const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    using K3DRenderBufferedContext::AddIndexedTriangleList;

    // The vector-drawing face.
    int DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int ResetGradation() override;
    int SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors, uint32_t count) override;
    int SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                             uint32_t count) override;

protected:
    // Replays pending 3D work, then gives the renderer the current 2D
    // transformation.
    void HandOver();
    // Replays the recording (when there is any) into the renderer and
    // clears it.
    void ReplayRecording();

    K3DSoftwareRenderer m_renderer;
    bool m_b3DPending;
};

} // namespace KovaraGL
