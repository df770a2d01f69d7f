// KovaraGL::K3DRenderBufferedContext: the render context that records
// instead of drawing, the common base of the buffered renderers.
//
// Every 3D primitive list and every 2D paint operation (fills, images,
// meshes, vector shapes with gradations) is recorded into one render buffer
// per parallax view; 2D operations become coloured or textured triangles on
// the projection-screen plane.  Small lists are merged into one
// pre-transformed list before they reach the buffer.  RenderTo later
// replays the whole recording into a renderer that really draws, mono or
// once per eye, in call order; a clear is never recorded into a buffer but
// kept pending in the view's record and issued before its content.
//
// Locks: the view records are guarded by KSystem::g_csmutexGlobal; each
// buffer's own lock is held while a paint operation builds and records its
// primitives, so a replaying thread never sees half of one; the recording
// lock guards the merge batch and is always taken after the buffer's lock.
// Recording is meant for one thread; replay may run on another meanwhile.
//
// It is also the image library's image-draw face (through its current
// buffer), so batched image draws can be recorded here.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaragl/kgl_draw_context_interface.h"
#include "common/kovaragl/kgl_image_draw_render_buffer.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer_data.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/render/k3d_render_parameter_context.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT K3DRenderBufferedContext : public K3DRenderParameterContext,
                                            public KGLDrawContextInterface,
                                            public KGLImageDrawRenderBuffer
{
    NSL_DECLARE_RUNTIME_CLASS(K3DRenderBufferedContext)

public:
    // One parallax view's recording.
    struct ViewRecord
    {
        // Owned; made on first use.
        K3DRenderBuffer *pBuffer;
        bool bClearPending;
        uint32_t argbClear;
        uint64_t nClearFlags;
    };

    enum : uint32_t
    {
        gradationNone = 0,
        gradationLinear = 1,
        gradationAngular = 2,
    };

    enum : uint32_t
    {
        // Primitive flag read only here: the list is never merged.
        renderNeverMerge = 2,
        // Lists below this many vertices and indices are merged.
        MergeListLimit = 256,
        // The merge batch is flushed before it would pass this many indices.
        MergeMaximumIndices = 4095,
        // The most vertices one 2D operation records; more answers 3.
        MaximumPaintVertices = 1u << 24,
    };

    K3DRenderBufferedContext();
    virtual ~K3DRenderBufferedContext();

    // A new render buffer for a view, or null when memory runs out.
    virtual K3DRenderBuffer *CreateRenderBuffer();

    // The paint face.
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    int FillClearTarget(uint32_t argb, uint64_t clearFlags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t columns, uint32_t rows,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int DrawImages(uint32_t count, const KGLPaintParam *pParams, KGLImageObject *const *pImages,
                   const KGLImageRect *pClips) override;
    int Flush() override;
    int Finish() override;

    // The 3D operations that differ from the parameter context's.
    void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) override;
    int GetRenderingCapacity(void *pCapacity) override;
    // 1, with nothing changed, for a view other than -1, 0, 1.
    int SelectParallaxView(int view) override;
    int SetRenderingBufferSize(uint32_t size) override;

    // The render-buffer face: forwarded to the current buffer, then stored.
    void SetShadingFlag(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int32_t AttachCustomShader(K3DCustomShader *pShader) override;
    K3DCustomShader *GetCustomShader() override;
    int32_t AddMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
    int32_t SetMatrixTransformation(const K3DMatrix &matrix, const K3DVector &vTranslation, const Color3D *pColor,
                                    int32_t nTransparency) override;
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
    // The merge path: small lists join the merge batch.
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t typePrimitive, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pvVertex,
                                    const K3DFloatVector4 *pvNormal, const K2DFloatVector *pvUVMap,
                                    const Color3D *pColor, const uint32_t *pIndexedList) override;
    int32_t AddVertexBuffer(K3DMaterial *pMaterial, uint32_t nFlags, K3DVertexBufferInterface *pBuffer,
                            int32_t iFirstMesh, int32_t iEndMesh, uint32_t nInstances,
                            const K4DFloatMatrix *pInstanceMatrices, const Color3D *pInstanceColors) override;

    // The vector-drawing face.
    int DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int ResetGradation() override;
    // A table of no colours turns the gradation off.
    int SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors, uint32_t count) override;
    int SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                             uint32_t count) override;

    // The image-draw face, through the current buffer (null without one).
    const KGLImageDrawMaterial *GetImageDrawMaterial(bool *pSmooth, KGLImageObject *pImage, uint64_t paintFlags,
                                                     uint64_t baseMaterialFlags, uint64_t extraFlags) override;
    int AddIndexedTriangleList(const KGLImageDrawMaterial *pMaterial, uint32_t kind, uint32_t countTriangle,
                               uint32_t countVertex, const float *pPositions, const float *pNormals,
                               const float *pTexCoords, const uint32_t *pColors, const uint32_t *pIndices) override;

    // For the buffered renderers.
    // Replays the recording into pRenderer (k3d_render_buffered_context.cpp
    // describes the order); 0, 3 without a renderer.
    int RenderTo(K3DRenderContextInterface *pRenderer);
    // Every view buffer cleared, every pending clear and the merge batch
    // dropped, the temporary objects deleted.
    void ClearRecording();
    bool IsRecordingEmpty();
    // Records the merge batch into the current buffer under an identity
    // transformation; 1 (and the batch dropped) without a buffer.
    int FlushMergeBatch();

    // The buffer of view -1, 0 or 1, made on first use; null for any other
    // view.
    K3DRenderBuffer *GetViewBuffer(int view);
    K3DRenderBuffer *GetCurrentBuffer() const { return m_pCurrentBuffer; }
    // A copy of record 0, 1 or 2 (views -1, 0, 1), read under the global
    // lock.
    ViewRecord GetViewRecord(uint32_t index) const;
    // The untextured materials: 0 depth-tested, 1 untested, 2 tested
    // without writes.
    K3DMaterial *GetPaintMaterial(uint32_t index) { return index < 3 ? &m_paintMaterials[index] : nullptr; }
    const K3DVertexBufferData &GetMergeBatch() const { return m_mergeBatch; }
    uint32_t GetMergedFlags() const { return m_nMergedFlags; }

    // The vertex colour pair (multiplier, addend) of a gradation colour:
    // its alpha read as a transparency.
    static Color3D ColorPairOf(uint32_t argb);
    // The vertex colour pair at a point under the current gradation for
    // colour argb and the vector operation's flags.
    Color3D GradationColorAt(float x, float y, uint32_t argb, uint64_t flags) const;

protected:
    // Makes view buffer 0 afresh (the others none) and hands it the stored
    // render state.
    void ResetViewBuffers();
    // The untextured material for the paint flags.
    K3DMaterial *PaintMaterialOf(uint64_t flags);
    // Positions (x, y, 0, 0) of the points into the position scratch.
    K3DFloatVector4 *ScreenPositions(const float *pPoints, uint32_t count);
    // The fan (0, i + 1, i + 2) of count points from base on, appended at
    // iIndex of the index scratch.
    uint32_t *FanIndices(uint32_t count, uint32_t iBase, uint32_t iIndex);
    // Gradation colours of the points into the colour scratch.
    Color3D *GradationColors(const float *pPoints, uint32_t count, uint32_t argb, uint64_t flags);
    // Copies the gradation's colour table; no colours turn the gradation
    // off.
    int SetGradationTable(const uint32_t *pColors, uint32_t count);
    // Records the vector shape of kind points (count vertices) or lines.
    int RecordVectorShape(const float *pPoints, uint32_t nVertices, int32_t typePrimitive, uint32_t argb, double z,
                          uint64_t flags);
    // The screen-plane transformation and the paint's own affine, colour
    // operand and transparency on the current buffer.
    void ApplyPaintTransformation(const KGLPaintParam &param);
    // The frame of pImage: its holding image and rectangle, moved and
    // resized by the clip; null when there is none.
    KGLImageObject *ImageFrameOf(KGLImageObject *pImage, const KGLImageRect *pClip, KGLImageRect &rect);
    // The image's device material for the paint flags, and the primitive
    // flags of its list (fenced; never merged unless the material allows it
    // and the paint does not flush).
    K3DMaterial *ImageMaterialOf(KGLImageObject *pHolder, uint64_t paintFlags, uint32_t &nListFlags);
    // Drops the merge batch (the buffer's lock, then the recording lock).
    void DiscardMergeBatch();
    bool IsMergeBatchEmpty();

    ViewRecord m_views[3];
    ViewRecord *m_pCurrentView;
    K3DRenderBuffer *m_pCurrentBuffer;
    KSystem::KArray<K3DFloatVector4> m_positions;
    KSystem::KArray<K2DFloatVector> m_points;
    KSystem::KArray<Color3D> m_colors;
    KSystem::KArray<uint32_t> m_indices;
    KSystem::KArray<KGLImageRect> m_rects;
    K3DMaterial m_paintMaterials[3];
    uint32_t m_nGradationMode;
    KSystem::KArray<uint32_t> m_gradationColors;
    float m_gradationOrigin[2];
    float m_gradationStep[2];
    float m_gradationOffset;
    K3DVertexBufferData m_mergeBatch;
    KSystem::KCriticalSection m_csRecording;
    uint32_t m_nMergedFlags;
};

} // namespace KovaraGL
