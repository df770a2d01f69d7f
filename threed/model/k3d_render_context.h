// KovaraGL::K3DRenderContext: the render context that windows, sprites,
// scenes and scripts create.  It draws nothing itself: every operation of
// both faces goes to a renderer (another render context: the standard
// software context, the buffered software renderer or the buffered OpenGL
// renderer, made through the device hook), so the renderer can be chosen,
// replaced or attached to a render device after the context was handed out.
//
// Besides forwarding it keeps the images attached as targets and answers
// them back as given, resolves images handed in to their inner objects,
// passes a vertex buffer's render vertex buffer on, and answers type
// queries for the renderer too: its own classes first, then the renderer's,
// so a cast to the renderer's class reaches the renderer.
//
// Without a renderer every forwarded operation answers its failure value
// (1 for a status, null, false, 0, nothing) and reaches nothing.
//
// No lock: the renderer pointer, the attached images and the two wrappers
// must not change while another thread draws through the same context.
#pragma once

#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"

namespace KovaraGL {

class NSL_EXPORT K3DRenderContext : public K3DRenderContextInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderContext)

public:
    // Kinds of CreateRenderer; any other kind makes the standard one.
    enum : int32_t
    {
        rendererStandard = 1,
        rendererSoftwareBuffered = 2,
        rendererOpenGLBuffered = 3,
    };

    // A new renderer of the kind, owned by the caller; null when none can be
    // made.
    static K3DRenderContextInterface *CreateRenderer(int32_t nKind);

    // Owns a new standard renderer.
    K3DRenderContext();
    // pRenderer may be null; it is deleted with this context when owned.
    K3DRenderContext(K3DRenderContextInterface *pRenderer, bool flagOwned);
    virtual ~K3DRenderContext();

    // Deletes the current renderer when owned, takes the new one and
    // forgets the attached images.
    void AttachRenderer(K3DRenderContextInterface *pRenderer, bool flagOwned);
    K3DRenderContextInterface *GetRenderer() const { return m_pRenderer; }

    // The paint face.  The attached images are answered as given; without
    // one, the renderer's in a wrapper of this context that never owns it
    // (null when the renderer has none).
    KGLImageObject *GetTargetImage() override;
    KGLImageObject *GetTargetZBuffer() override;
    int GetViewPort(KGLImageRect *pRect) override;
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int AppendTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int SetTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int CurrentAffine(KGLAffine *pAffine) override;
    int CurrentTransparency() override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    uint64_t GetPaintFlags() override;
    int FillClearTarget(uint32_t argb, uint64_t clearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    // 1 without drawing when the image has no inner object.
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    // An image without an inner object is passed on as null.
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override;
    int Flush() override;
    int Finish() override;

    // The 3D operations.
    int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                       const KGLImageRect *pRect) override;
    int AttachMultiTargetImages(KGLImageObject *const *ppImages, uint32_t count) override;
    KGLImageObject *const *GetMultiTargetImages(uint32_t *pCount) override;
    int SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect) override;
    int GetProjectionScreen(K3DFloatVector &vScreen, double &zScale, double &pixelAspect) override;
    bool GetPerspectiveMatrix(K4DFloatMatrix &matrix) override;
    void SetPerspectiveMatrix(int32_t view, const K4DFloatMatrix &matrix, bool flagUse) override;
    void EnablePerspectiveMatrix(bool flagEnable) override;
    void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) override;
    void GetCamera(K3DMatrix &matrix, K3DVector &vPosition) override;
    bool IsSphereIntoView(const K3DVector &vCenter, double radius) override;
    // GetProjectedPosition is the interface's own, over the forwarded state.
    void SetParallax(double xParallax, double zFocusRate, double xScreenDelta) override;
    double GetParallax() override;
    void SetZClipRange(double zMin, double zMax) override;
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override;
    // Images are passed on as their inner objects (null when they have
    // none).
    int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                     KGLImageObject *pSecond) override;
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override;
    void EnableFog(bool flagEnable) override;
    void SetRayTracingParameter(const void *pParameter) override;
    void SetEnvironmentMappingImage(KGLImageObject *pImage, uint32_t flags) override;
    void SetEnvironmentMappingMatrix(const K3DFloatMatrix &matrix) override;
    int GetRenderingCapacity(void *pCapacity) override;
    // stereoViewAuto without a renderer.
    int CurrentParallaxView() override;
    int SelectParallaxView(int view) override;
    int SetRenderingBufferSize(uint32_t size) override;
    int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    // Without a renderer the event is still set, so no waiter hangs.
    int EndRendering(uint32_t flags, KSystem::KSignalEvent *pEvent) override;
    int ExtendedOperation(uint32_t nParam1, uint32_t nParam2) override;
    uint32_t CallFunction(uint32_t (*pfn)(uint32_t), uint32_t value) override;
    K3DRenderDevice *GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    // The renderer's answer; when it refuses a device, a renderer made on the
    // device replaces it.  Without a renderer, one made on the device.
    int AttachRenderDevice(K3DRenderDevice *pDevice, uint32_t nParam1, uint32_t nParam2) override;

    // The render-buffer face.
    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    uint64_t GetShadingFlag() override;
    int32_t AttachCustomShader(K3DCustomShader *pShader) override;
    K3DCustomShader *GetCustomShader() override;
    int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *pColor,
                                    int32_t *pTransparency) override;
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override;
    int32_t ResetCustomShaderUniform() override;
    void SetOffsetBorderColor(uint32_t rgbColor) override;
    void SetOffsetBorderCoefficient(float fpCoefficient1, float fpCoefficient2) override;
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nBlockSize) override;
    int32_t GetOptionalFeature(int32_t nFeature, int32_t nParam, void *pBlock, uint32_t nBlockSize) override;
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
    // The source's render vertex buffer is passed on.
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;
    void AddTemporaryObject(NSLObject *pObject) override;

protected:
    // Replaces the renderer (deleting an owned old one) and forgets the
    // attached images.
    void ReplaceRenderer(K3DRenderContextInterface *pRenderer, bool flagOwned);

    K3DRenderContextInterface *m_pRenderer;
    bool m_flagOwned;
    KGLImage m_imageTarget;
    KGLImage m_imageZBuffer;
    KGLImageObject *m_pAttachedTarget;
    KGLImageObject *m_pAttachedZBuffer;
};

} // namespace KovaraGL
