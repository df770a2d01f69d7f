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
    uint32_t GetGradationMode() const { return m_modeGradation; }
    const std::vector<uint32_t> &GetGradationColors() const { return m_arrayGradation; }
    void GetGradationOrigin(float *pX, float *pY) const;
    void GetLinearDirection(float *pX, float *pY) const;
    float GetCircularOffset() const { return m_radCircularOffset; }
    uint32_t GetWorkerCount() const { return m_countWorker; }

protected:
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
    // Maps points by the transformation level into the vertex array; with
    // no level they are copied.  Returns the array.
    const float *MapPoints(const float *pPoints, uint32_t count);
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

    // Colour state of fills.
    uint32_t m_modeGradation;
    std::vector<uint32_t> m_arrayGradation;
    float m_xGradation;
    float m_yGradation;
    float m_dxLinear;
    float m_dyLinear;
    float m_radCircularOffset;

    // Parallel state: fixed at attach.
    uint32_t m_countWorker;
    WorkerScratch m_workers[kMaxWorkers];
};

} // namespace KovaraGL
