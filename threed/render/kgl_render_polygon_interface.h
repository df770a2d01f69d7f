// KovaraGL::KGLRenderPolygonInterface: the current render-context API over
// the previous generation's renderer.  Paint operations go to the image
// surface of a legacy software drawing context; 3D primitives become legacy
// polygon meshes for an embedded N3DRenderPolygon, which draws them at the
// flush through a 3D drawing context of its own.
//
// Two small classes make materials and images usable by the legacy
// renderer: KGLImageN3DTexture (an image seen as a legacy texture, attached
// to the image as its buffer copy of kind 1) and
// K3DMaterialN3DSurfaceAttribute (a material seen as a front and a back
// legacy surface, kept in the material's device cache).
//
// No lock: one thread draws through a context at a time.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "kernels/n3d_surface_attribute.h"
#include "kernels/ngl_draw_context.h"
#include "legacy/threed/n3d_render_polygon.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_parameter_context.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

// An image seen as a legacy texture: the NGL image is built once, from the
// image's buffer, when the copy is first looked up.
class NSL_EXPORT KGLImageN3DTexture : public KGLImageBufferInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLImageN3DTexture)

public:
    enum : uint32_t
    {
        kindLegacyTexture = 1,
    };

    KGLImageN3DTexture();
    virtual ~KGLImageN3DTexture();

    int InvalidateRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    // Builds the NGL image when there is none yet.
    int UpdateFromBuffer(KGLImageBuffer *pBuffer) override;
    int ReadToBuffer(KGLImageBuffer *pBuffer, const KGLImageRect *pRect) override;
    int InvalidateDevice() override;
    bool IsOwnedBy(KGLImageObject *pImage) override;

    NGL_IMAGE_INFO *GetImage() const { return m_pImage; }
    bool IsOutOfDate() const { return m_flagOutOfDate; }

    // The image's legacy texture (attached on first need); null when the
    // image has none or cannot keep one.
    static NGL_IMAGE_INFO *GetLegacyTexture(KGLImageObject *pImage);

private:
    NGL_IMAGE_INFO *m_pImage;
    bool m_flagOutOfDate;
};

// A material seen as the legacy renderer's front and back surfaces.
class NSL_EXPORT K3DMaterialN3DSurfaceAttribute : public K3DMaterialBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DMaterialN3DSurfaceAttribute)

public:
    K3DMaterialN3DSurfaceAttribute();
    virtual ~K3DMaterialN3DSurfaceAttribute();

    // Converts the material again while out of date.
    void UpdateFromMaterial(K3DMaterial *pMaterial) override;

    // The word map from a surface attribute to a legacy surface; the
    // texture words 4 to 9 are left for UpdateFromMaterial.
    static void ConvertSurfaceAttribute(const K3DSurfaceAttribute &source, N3D_SURFACE_ATTRIBUTE &destination);

    bool m_flagBack;
    N3D_SURFACE_ATTRIBUTE m_front;
    N3D_SURFACE_ATTRIBUTE m_back;
};

class NSL_EXPORT KGLRenderPolygonInterface : public K3DRenderParameterContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLRenderPolygonInterface)

public:
    // Records and limits of the mesh records.
    enum : uint32_t
    {
        meshFlagsBase = 0x11,
        meshTexCoords = 2,
        meshColors = 4,
    };
    static constexpr uint64_t kMaxMeshRecordBytes = 0x40000000u;

    // pContext may be null (then only usable after AttachTargetImage); it
    // is not owned.
    explicit KGLRenderPolygonInterface(NGL_DRAW_CONTEXT *pContext);
    virtual ~KGLRenderPolygonInterface();

    int GetViewPort(KGLImageRect *pRect) override;
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    int FillClearTarget(uint32_t argb, uint64_t clearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int Flush() override;
    int Finish() override;

    int SetProjectionScreen(const K3DFloatVector &vScreen, double zScale, double pixelAspect) override;
    void SetZClipRange(double zMin, double zMax) override;
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override;
    int SetShadowMap(int32_t idLight, KGLImageObject *pDepth, const ShadowMapInfo *pInfo,
                     KGLImageObject *pSecond) override;
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override;
    void EnableFog(bool flagEnable) override;
    void SetRayTracingParameter(const void *pParameter) override;
    int GetRenderingCapacity(void *pCapacity) override;
    int EndRendering(uint32_t flags, KSystem::KSignalEvent *pEvent) override;
    int ExtendedOperation(uint32_t nParam1, uint32_t nParam2) override;

    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    // Indices at or above the vertex count and records above 1 GiB are
    // refused with 1.
    int32_t AddIndexedTriangleList(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles, uint32_t nVertices,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                                   const K2DFloatVector *pvUVMap, const Color3D *pColor,
                                   const uint32_t *pIndexedList) override;
    int32_t AddTriangleStrip(K3DMaterial *pMaterial, uint32_t nFlags, uint32_t nTriangles,
                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                             const K2DFloatVector *pvUVMap, const Color3D *pColor) override;
    // Type 4 triangles, type 5 a strip (1 below three vertices); any other
    // type 3.
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;

    // For the window producer and the tests.
    bool IsClearZRequested() const { return m_flagClearZ; }
    N3DRenderPolygon &PolygonRenderer() { return m_renderer; }
    NGL_DRAW_CONTEXT *DrawContext() const { return m_pContext; }
    const NGL_IMAGE_VIEW &TargetView() const { return m_viewTarget; }
    const NGL_IMAGE_VIEW &ZBufferView() const { return m_viewZBuffer; }
    const KSystem::KArray<NGL_LIGHT_ENTRY> &LegacyLights() const { return m_lights; }
    const float *Screen() const { return m_screen; }
    // Records handed to the polygon renderer, seen by tests before drawing.
    typedef void (*MeshObserver)(void *pData, const uint32_t *pMesh, bool flagBack);
    void SetMeshObserver(MeshObserver pfn, void *pData)
    {
        m_pfnMeshObserver = pfn;
        m_pMeshObserverData = pData;
    }

protected:
    void ApplyDrawFlags();
    void RebuildLegacyLights();
    void AttachViews();
    uint32_t TransparentColor(uint32_t argb) const;
    uint32_t BlendFlag(int32_t flags) const;
    int FinishSurfaceDraw(int32_t flags, bool flagImage);
    int SubmitMesh(K3DMaterial *pMaterial, uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                   const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap, const Color3D *pColor,
                   uint32_t nTriangles, const uint32_t *pIndices, bool flagStrip);
    int SubmitPolygonMesh(const N3D_SURFACE_ATTRIBUTE *pSurface, bool flagBack, uint32_t nVertices,
                          const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                          const K2DFloatVector *pvUVMap, const Color3D *pColor, uint32_t nTriangles,
                          const uint32_t *pIndices, bool flagStrip);
    void DeleteShadowEntries();

    N3DRenderPolygon m_renderer;
    NGL_DRAW_CONTEXT *m_pContext;
    NGL_IMAGE_DRAW_CONTEXT *m_pSurface;
    NGL_IMAGE_VIEW *m_pTargetView = nullptr;
    NGL_IMAGE_VIEW *m_pZBufferView = nullptr;
    NGL_RECT *m_pClip = nullptr;
    float m_screen[3] = {};
    NGL_IMAGE_VIEW m_viewTarget = {};
    NGL_IMAGE_VIEW m_viewZBuffer = {};
    NGL_RECT m_rectClip = {};
    bool m_flagTargetModified = false;
    bool m_flagZBufferModified = false;
    bool m_flagMeshesQueued = false;
    bool m_flagClearZ = false;
    std::vector<NGL_POINT> m_points;
    KSystem::KArray<NGL_LIGHT_ENTRY> m_lights;
    std::vector<NGL_SHADOW_MAP_INFO *> m_shadowEntries;
    MeshObserver m_pfnMeshObserver = nullptr;
    void *m_pMeshObserverData = nullptr;
};

} // namespace KovaraGL
