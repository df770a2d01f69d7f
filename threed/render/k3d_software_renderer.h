// KovaraGL::K3DSoftwareRenderer: the render context that draws 3D triangles
// on the CPU into a target image and its float z-buffer.
//
// The render parameter context supplies the stored render state; an
// embedded software paint buffer supplies the locked target, the view and
// every 2D paint operation (its transformation stack and paint flags are
// kept equal to the parameter context's).  Each triangle list becomes a job
// in eye space with lit vertex colours (the rendering shader), and each job
// is rasterised row by row by the calling thread together with pooled row
// workers (one record per logical processor, fixed at AttachTargetImage).
// Depth and texturing are perspective-correct: every pixel's view ray is
// intersected with the triangle's plane.  Textures are sampled nearest
// clamped, nearest wrapped or bilinear wrapped at texel positions (no size
// scale), modulated by the vertex colour pairs (and, for the caller's
// colours of an unlit "vertex_alpha" material, scaled by their alpha),
// scaled by the transformation's opacity and blended, premultiplied, into
// the target with an optional z test.
//
// Two triangle slots form a double buffer: workers take rows of the current
// slot while the next triangle is set up in the other.  Rows of the next
// triangle are handed out only once no worker shades rows of the previous
// one, so overlapping triangles are drawn in call order whatever the number
// of workers.  An add returns when its job has been drawn; extra workers
// stay for 1 ms after the last job and Finish waits until they have left.
//
// Callers use one renderer from one thread at a time.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_stack_buffer.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_paint_buffer.h"
#include "threed/render/k3d_render_parameter_context.h"
#include "threed/render/k3d_rendering_shader.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovara/ksys_synchronism.h"

#include <cstdint>

namespace KSystem {
class KThread;
}

namespace KovaraGL {

class K3DMaterial;
class K3DRenderDevice;

class NSL_EXPORT K3DSoftwareRenderer : public K3DRenderParameterContext
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSoftwareRenderer)

public:
    enum : uint32_t
    {
        samplerNone = 0,
        samplerNearestClamp = 1,
        samplerNearestWrap = 2,
        samplerBilinearWrap = 3,
    };
    enum : uint32_t
    {
        formatStageNone = 0,
        formatStageForceAlpha = 1,
        formatStageForceAlphaSwap = 2,
        formatStageSwap = 3,
    };
    enum : uint32_t
    {
        writerPlain = 0,
        writerTest = 1,
        writerTestWrite = 2,
    };
    enum : uint32_t
    {
        // The largest job-allocator block SetRenderingBufferSize makes.
        MaximumBlockSize = 16u << 20,
        // Lists beyond these counts are refused (their arrays would not fit
        // one allocation).
        MaximumJobVertices = 1u << 24,
        MaximumJobTriangles = 1u << 24,
    };

    // The stages of a job's pixels (chosen per job, copied into the slots).
    struct Pipeline
    {
        uint32_t sampler;
        uint32_t format;
        bool modulate;
        // Modulation also scales the texel, alpha included, by the first
        // vertex colour's alpha (the caller's colours of an unlit
        // "vertex_alpha" material).
        bool vertexAlpha;
        bool transparency;
        bool colorPairs;
        uint32_t writer;
        uint32_t opacity;
        uint64_t materialFlags;
        uint32_t materialExFlags;
    };

    // One triangle list in eye space, from the job allocator.
    struct TriangleJob
    {
        TriangleJob *pNext;
        uint32_t nTriangles;
        uint32_t nVertices;
        K3DMaterial *pMaterial;
        uint32_t opacity;
        K3DFloatVector4 *pPositions;
        K3DFloatVector4 *pNormals;
        K2DFloatVector *pTexCoords;
        Color3D *pColors;
        uint32_t *pIndices;
        // The colour pairs are the caller's, unchanged, and their first
        // colours' alpha is the vertex alpha ("vertex_alpha" material).
        bool vertexAlpha;
    };

    // A texture as the samplers read it.
    struct TextureView
    {
        int32_t width;
        int32_t height;
        intptr_t pitch;
        const uint8_t *pPixels;
    };

    // One triangle being drawn: its pipeline, its rows and its plane.
    struct TriangleSlot
    {
        // Rows are left to hand out.
        volatile bool busy;
        // The slot holds a triangle (set by set-up, kept after its last
        // row has gone).
        bool loaded;
        Pipeline pipe;
        TextureView texture;
        KSystem::KArray<uint32_t> edgeStorage;
        KGLSpanList *pRows;
        int32_t top;
        int32_t bottom;
        float cx, cy, f;
        float n[3];
        float k;
        float base;
        float B[3], A[3];
        float offsetB, offsetA;
        float Ps[3], Pt[3];
        // The triangle's three vertices carry one colour pair: the pixels
        // take it as it is (the edge rows' 8-bit interpolation would lose
        // a step on the way).
        bool constantPairs;
        uint32_t constantPair[2];
        int32_t nextRow;
        volatile int32_t users;
    };

    // The scratch and span state of one worker (record 0 is the driving
    // thread's).
    struct SpanWorker
    {
        K3DSoftwareRenderer *pOwner;
        KSystem::KArray<uint32_t> colors;
        KSystem::KArray<uint32_t> pairs;
        KSystem::KArray<float> depths;
        uint32_t *pTarget;
        uint32_t *pZ;
        KGLSpan row;
        uint32_t count;
        int32_t xs;
        int32_t y;
        float rx, ry, rz;
        float D0;
        volatile bool active;
        KSystem::KSignalEvent done;
    };

    // How extra workers are started (KSystem::KThread::BeginStockThread
    // unless replaced); tests replace it.  Returns the previous one.
    typedef KSystem::KThread *(*StockThreadStarter)(KSystem::KProcedureFunction pfnFunction, void *pArgument);
    static StockThreadStarter SetStockThreadStarter(StockThreadStarter pfnStarter);

    // The head of the software render devices' chain, which the device
    // area keeps under KSystem::g_csmutexGlobal.
    static void SetFirstSoftwareDevice(K3DRenderDevice *pDevice);
    static K3DRenderDevice *GetFirstSoftwareDevice();

    K3DSoftwareRenderer();
    virtual ~K3DSoftwareRenderer();

    // The paint face.
    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int AppendTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int SetTransformation(const KGLAffine &affine, uint32_t transparency) override;
    int PushTransformation() override;
    int PopTransformation() override;
    int ResetTransformation() override;
    uint64_t SetPaintFlags(uint64_t flags) override;
    uint64_t GetPaintFlags() override;
    int FillClearTarget(uint32_t argb, uint64_t flags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int DrawMesh(const float *pDestination, const float *pSource, uint32_t width, uint32_t height,
                 const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pClip) override;
    int Flush() override;
    int Finish() override;

    // The 3D operations.
    int CopyTargetFrom(K3DRenderContextInterface *pSource, uint32_t flags, int32_t x, int32_t y,
                       const KGLImageRect *pRect) override;
    void SetCamera(const K3DMatrix &matrix, const K3DVector &vPosition) override;
    int SetLightEntries(const K3DLightEntry *pLights, uint32_t count) override;
    void SetFog(uint32_t rgbFog, double zNear, double zFar) override;
    void EnableFog(bool flagEnable) override;
    int GetRenderingCapacity(void *pCapacity) override;
    int SetRenderingBufferSize(uint32_t size) override;
    int Begin3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    int End3DRenderer(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;
    K3DRenderDevice *GetRenderDevice(uint32_t nFlagsLow, uint32_t nFlagsHigh) override;

    // The render-buffer face.  AddIndexedTriangleList answers 0 when the
    // job was recorded (and drawn, once a target is attached), 1 when it
    // could not be, 3 for missing arrays or an index past the vertices.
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

    // The paint buffer's vector-drawing face.
    KGLDrawContextInterface *DrawContext();

    // State for the buffered renderer and for tests.
    K3DRenderingShader &RenderingShader() { return m_shader; }
    const KSystem::KArray<K3DLightEntry> &EyeSpaceLights() const { return m_eyeLights; }
    uint32_t GetWorkerRecordCount() const { return m_nWorkerRecords; }
    int32_t GetRunningWorkerCount() const;
    uint32_t GetJobBlockSize() const { return m_jobs.GetBlockSize(); }
    // The rows (and plane) of the last triangle set up, kept for tests when
    // enabled: the edge rows from top to bottom and the slot's values.
    struct TraceRecord
    {
        Pipeline pipe;
        int32_t top, bottom;
        float cx, cy, f, n[3], k, base, B[3], A[3], offsetB, offsetA;
        bool constantPairs;
        uint32_t constantPair[2];
        KSystem::KArray<KGLSpan> rows;
    };
    void EnableTrace(bool flag) { m_bTrace = flag; }
    const KSystem::KArray<TraceRecord *> &Traces() const { return m_traces; }
    void ClearTraces();

    // The pixels of one span (k3d_software_pixel.cpp).
    static void ShadeSpan(SpanWorker &worker, const TriangleSlot &slot);
    // The texel a sampler reads for (s, t), for tests.
    static uint32_t SampleTexel(uint32_t sampler, const TextureView &texture, float s, float t);

protected:
    // The paint buffer with its locked target exposed.
    class PaintBuffer : public KGLPaintBuffer
    {
    public:
        uint8_t *TargetBase() const { return m_pTargetBase; }
        uint8_t *ZBase() const { return m_pZBase; }
        intptr_t TargetPitch() const { return m_infoTarget.pitchLine; }
        intptr_t ZPitch() const { return m_infoZBuffer.pitchLine; }
        const KGLImageRect &View() const { return m_rectView; }
        void MarkWritten()
        {
            m_bTargetWritten = true;
            if (m_pZBase != nullptr)
                m_bZWritten = true;
        }
    };

    // k3d_software_raster.cpp
    void UnlockTexture();
    void StopExtraWorkers();
    bool SizeWorkers();
    void Drive();
    bool StartNextJob();
    bool SelectPipeline(TriangleJob *pJob);
    void StartExtraWorkers();
    void Advance();
    bool SetUpTriangle(TriangleSlot &slot, uint32_t index);
    void SetUpInto(TriangleSlot &slot);
    bool FetchRow(TriangleSlot &slot, SpanWorker &worker);
    void DrawRows(TriangleSlot &slot, SpanWorker &worker);
    static void ExtraWorkerEntry(void *pArgument);
    void ExtraWorkerLoop(SpanWorker &worker);
    void RebuildEyeSpaceLights();
    void ResetJobsWhenIdle();

    PaintBuffer m_paint;
    K3DRenderingShader m_shader;
    KSystem::KCriticalSection m_lock;
    KSystem::KSignalEvent m_eventWork;
    KSystem::KStackBuffer m_jobs;
    TriangleJob *m_pQueueHead;
    TriangleJob *m_pQueueTail;
    uint32_t m_nQueued;
    TriangleJob *m_pCurrentJob;
    TriangleSlot m_slots[2];
    uint32_t m_iSlot;
    uint32_t m_iNextTriangle;
    KSystem::KArray<SpanWorker *> m_workers;
    // The records that take part (the logical processors at attach).
    uint32_t m_nWorkerRecords;
    bool m_bReady;
    Pipeline m_pipeline;
    TextureView m_textureView;
    KGLImageObject *m_pLockedTexture;
    KGLImageInfo m_infoTexture;
    volatile bool m_bStop;
    volatile int32_t m_nExtraWorkers;
    // The driving thread's floating-point control words, which the extra
    // workers take on.
    uint16_t m_fpuX87;
    uint32_t m_fpuMxcsr;
    KSystem::KSignalEvent m_eventWorkerFinished;
    bool m_b3DBegun;
    KSystem::KArray<K3DLightEntry> m_eyeLights;
    bool m_bTrace;
    KSystem::KArray<TraceRecord *> m_traces;
};

} // namespace KovaraGL
