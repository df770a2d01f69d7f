// KovaraGL::KGLPaintBuffer: the software paint target.  It paints into an
// image object on the CPU: attaching locks the target (and the z buffer)
// for reading and writing until detach, so every draw works on the locked
// pixels in image coordinates, limited to the view.  Fills, lines, points
// and image draws are turned into spans by the rasteriser and painted row
// by row by the pixel pipeline, large draws on up to four workers.
//
// Its second base is the draw-context interface: its FillRectangle and
// FillPolygon are the paint-context ones (one override serves both bases).
#pragma once

#include "common/kovaragl/kgl_draw_context_interface.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_paint_parameter_context.h"
#include "common/kovaragl/kgl_paint_pipeline.h"
#include "common/kovaragl/kgl_rasterizer.h"

#include <cstdint>
#include <vector>

namespace KovaraGL {

class NSL_EXPORT KGLPaintBuffer : public KGLPaintParameterContext, public KGLDrawContextInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLPaintBuffer)

public:
    // Gradation modes of fills.
    enum : uint32_t
    {
        gradationNone = 0,
        gradationLinear = 1,
        gradationCircular = 2,
    };
    // The most workers a draw is split over, and the least pixels of a draw
    // that is split at all.
    static constexpr uint32_t kMaxWorkers = 4;
    static constexpr uint32_t kParallelPixels = 0x4000;
    // The z value of a cleared z buffer: the float 2^127, the farthest
    // depth.
    static constexpr uint32_t kClearedZ = 0x7F000000;
    // The most points one draw maps: 2 floats each must not wrap a 32-bit
    // size.
    static constexpr uint32_t kMaxVertices = 0x4000000;

    KGLPaintBuffer();
    virtual ~KGLPaintBuffer();

    int AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView) override;
    int DetachTargetImage() override;
    int FillClearTarget(uint32_t argb, uint64_t flags) override;
    int FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                      int32_t flags) override;
    int FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip) override;
    int Flush() override;
    int Finish() override;

    int DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double z, int32_t flags) override;
    int ResetGradation() override;
    int SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors, uint32_t count) override;
    int SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                             uint32_t count) override;

    // The state a draw reads, for the painters and for tests.
    uint32_t GetGradationMode() const { return uint32_t(m_gradation.mode); }
    const std::vector<uint32_t> &GetGradationColors() const { return m_gradation.colors; }
    void GetGradationOrigin(float *pX, float *pY) const;
    void GetLinearDirection(float *pX, float *pY) const;
    float GetCircularOffset() const { return m_gradation.angleOffset; }
    uint32_t GetWorkerCount() const { return m_countWorker; }
    // How many workers painted the rows of the last draw (1: the calling
    // thread alone; 0: nothing was painted).
    uint32_t GetLastDrawWorkers() const { return m_countLastWorkers; }

protected:
    // The painters: each paints its rows through the pipeline with a
    // worker's own scratch rows; small draws run them on the calling thread,
    // large ones through a parallel procedure handing out one row at a time.
    class RowPainter;
    class RowProcedure;
    class PaintRectSimpleProc;
    class PaintRectGenericProc;
    class PaintTransformedGenericProc;

    // The rows of a direct draw: the first destination, z and source row
    // (each at the rectangle's left column) and the steps between rows.
    struct RectRows
    {
        uint8_t *pDst;
        intptr_t pitchDst;
        uint8_t *pZ;
        intptr_t pitchZ;
        const uint8_t *pSrc;
        intptr_t pitchSrc;
        uint32_t width;
        uint32_t height;
    };

    // Private rows of one worker, each the view's width: raw samples
    // (4 bytes a pixel), source ARGB, target ARGB and z (float).
    struct WorkerScratch
    {
        std::vector<uint32_t> rowSample;
        std::vector<uint32_t> rowSource;
        std::vector<uint32_t> rowTarget;
        std::vector<float> rowZ;
    };

    // A buffer record over the locked pixels of the target or the z buffer
    // (image coordinates), for the buffer operations.
    void TargetBuffer(KGLImageBuffer *pBuffer, bool bZ) const;
    // Room for count points in the vertex array; null when the count is
    // beyond kMaxVertices or memory runs out.
    float *VertexArray(uint32_t count);
    // Maps points by the transformation level into the vertex array; with
    // no level the points themselves are returned.  Null as VertexArray.
    const float *MapPoints(const float *pPoints, uint32_t count);
    // The pipeline set-up of a fill, a line set or a point set: the call's
    // flags, a 32-bit ARGB source, the stack's transparency only, and the
    // solid or gradation colour.
    void SetupFill(int32_t flags, uint32_t argb);
    // The scratch rows of worker i.
    KGLPaintScratch Scratch(uint32_t i);
    // Runs a painter on the calling thread or, for large draws, on the
    // workers; pixels is the draw's work.
    void RunRows(const RowPainter &painter, uint64_t pixels);
    // Paints the rows of a direct draw, or the spans of the span list.
    void PaintRect(const RectRows &rows);
    void PaintSpans(const KGLSpanList &list);
    // Records what the last painted draw wrote.
    void NoteWritten();
    // The transformed image draw (the source is already set up).
    int DrawImageTransformed(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip,
                             const KGLAffine &mapping, bool smooth);
    int DrawImageDirect(KGLImageObject *pSource, const KGLImageRect *pClip, const KGLAffine &mapping);
    KGLSpanList *SpanList() { return reinterpret_cast<KGLSpanList *>(m_arraySpanStorage.data()); }

    // Target state: descriptions as locked, widened to the whole image;
    // pixel bases address pixel (0, 0) of each image.
    KGLImageInfo m_infoTarget;
    KGLImageInfo m_infoZBuffer;
    uint8_t *m_pTargetBase;
    uint8_t *m_pZBase;
    bool m_bTargetWritten;
    bool m_bZWritten;

    // Geometry scratch, sized at attach; the vertex array grows on demand.
    std::vector<uint32_t> m_arraySpanStorage;
    std::vector<float> m_arrayVertex;

    // The pixel pipeline of the current draw.
    KGLPaintPipeline m_pipe;
    // Colour state of fills: the gradation mode, table, origin, linear
    // direction and circular offset.
    KGLPaintGradation m_gradation;

    // Parallel state: fixed at attach.
    uint32_t m_countWorker;
    uint32_t m_countLastWorkers;
    WorkerScratch m_workers[kMaxWorkers];
};

} // namespace KovaraGL
