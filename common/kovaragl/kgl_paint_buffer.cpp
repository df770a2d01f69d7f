/*
 * Paints fills, lines, points and images in software into a target image, with an optional Z image
 * beside it. Attaching locks both images over the view and keeps their addresses until detach, so
 * draws write straight to the pixels. A draw maps its points, clips to the view, sets up the
 * shared row pipeline and then paints row by row, on the calling thread or, for large draws, on
 * several workers. Pipeline, span list, vertex array and scratch rows are members reused from draw
 * to draw, so one object can run one draw at a time. Written flags gathered after painting tell
 * flush and detach whether to report a change.
 */
#include "common/kovaragl/kgl_paint_buffer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "base/nsl_processor.h"
#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cmath>
#include <thread>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPaintBuffer, KovaraGL::KGLPaintParameterContext,
                            KovaraGL::KGLDrawContextInterface)

namespace KovaraGL {

namespace {

// Locks an image for painting over the view and returns the address of its
// pixel (0, 0), with info widened to the whole image; null when the lock
// fails or the pixels are DXT1 blocks (*pLocked tells whether an unlock is
// owed).
uint8_t *LockForPainting(KGLImageObject *pImage, const KGLImageRect &view, KGLImageInfo *pInfo, bool *pLocked)
{
    KGLImageInfo whole;
    *pLocked = false;
    if (pImage->GetImageInfo(&whole) != 0)
        return nullptr;
    // The lock covers the view alone, so the address returned is that of the view's top left
    // pixel, not of the image's.
    uint8_t *p = pImage->LockBuffer(pInfo, lockReadWrite, &view);
    if (p == nullptr)
        return nullptr;
    *pLocked = true;
    if (pInfo->format & formatTypeDXT1)
        return nullptr;
    pInfo->width = whole.width;
    pInfo->height = whole.height;
    // Steps back from the view's corner so that callers can index with image coordinates. With a
    // view at (10, 5), pitchLine 400 and pitchPixel 4 the address moves back by 2000 + 40 bytes.
    // The result may lie outside the locked area, so it must be used with coordinates inside the
    // view.
    return p - intptr_t(view.y) * pInfo->pitchLine - intptr_t(view.x) * pInfo->pitchPixel;
}

bool Finite(float a, float b, float c, float d)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

} // namespace

KGLPaintBuffer::KGLPaintBuffer()
    : m_pTargetBase(nullptr), m_pZBase(nullptr), m_bTargetWritten(false), m_bZWritten(false),
      m_countWorker(0), m_countLastWorkers(0)
{
}

KGLPaintBuffer::~KGLPaintBuffer()
{
    // Gives back locks that are still held; with nothing attached both base addresses are null and
    // no unlock is made.
    DetachTargetImage();
}

int KGLPaintBuffer::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView)
{
    // Releases the images of an earlier attach first, so attaching again needs no detach by the
    // caller. The failure exits below detach as well, which leaves the object with no target
    // rather than half attached.
    DetachTargetImage();
    // Both become plain 32-bit layouts before they are locked.
    if (pTarget != nullptr)
        pTarget->NormalizeToTexture(bufferNonPowerOf2);
    if (pZBuffer != nullptr)
        pZBuffer->NormalizeToTexture(bufferNonPowerOf2);
    // The base class goes before the locks because they are taken over m_rectView, the view it
    // works out from pView.
    const int result = KGLPaintParameterContext::AttachTargetImage(pTarget, pZBuffer, pView);
    if (result != 0) {
        DetachTargetImage();
        return result;
    }

    bool bLocked;
    m_pTargetBase = LockForPainting(pTarget, m_rectView, &m_infoTarget, &bLocked);
    if (m_pTargetBase == nullptr) {
        // DetachTargetImage unlocks an image only when its base address is set, and here it is
        // null. A lock taken on an image that was then refused has to be returned at this point,
        // with 0 because nothing was written.
        if (bLocked)
            pTarget->UnlockBuffer(0);
        DetachTargetImage();
        return 1;
    }
    if (pZBuffer != nullptr) {
        m_pZBase = LockForPainting(pZBuffer, m_rectView, &m_infoZBuffer, &bLocked);
        if (m_pZBase == nullptr) {
            // As for the target, the refused Z lock is returned by hand. The target's own lock is
            // released by the detach that follows, since m_pTargetBase is already set.
            if (bLocked)
                pZBuffer->UnlockBuffer(0);
            DetachTargetImage();
            return 1;
        }
    }

    m_bTargetWritten = m_bZWritten = false;
    // Room for one span per view row, counted in 4-byte elements. Rasterising is clipped to the
    // view, so its height bounds what a draw can need until the next attach.
    m_arraySpanStorage.assign(KGLSpanList::StorageBytes(uint32_t(m_rectView.h)) / 4, 0);
    m_pipe.SetTarget(m_infoTarget, m_pZBase != nullptr);
    m_countWorker = std::min<uint32_t>(KSystem::g_cpuLogicalCount, kMaxWorkers);
    // The calling thread always paints, so the first record has rows even
    // when the processor count reads 0.
    const size_t width = size_t(m_rectView.w);
    // Scratch rows are as wide as the view, which is enough because clipped rows are never wider.
    // Each worker gets its own set, so rows painted at the same time do not share scratch memory.
    for (uint32_t i = 0; i < std::max<uint32_t>(m_countWorker, 1); ++i) {
        m_workers[i].rowSample.assign(width, 0);
        m_workers[i].rowSource.assign(width, 0);
        m_workers[i].rowTarget.assign(width, 0);
        m_workers[i].rowZ.assign(width, 0.0f);
    }
    return 0;
}

int KGLPaintBuffer::DetachTargetImage()
{
    // The unlocks run while m_pTarget and m_pZBuffer still name the images, before the base class
    // detaches them. lockWrite is passed only if something was painted since the last flush.
    // Clearing the addresses afterwards makes a second call skip the unlocks.
    if (m_pTargetBase != nullptr && m_pTarget != nullptr)
        m_pTarget->UnlockBuffer(m_bTargetWritten ? lockWrite : 0);
    if (m_pZBase != nullptr && m_pZBuffer != nullptr)
        m_pZBuffer->UnlockBuffer(m_bZWritten ? lockWrite : 0);
    m_pTargetBase = m_pZBase = nullptr;
    m_infoTarget = KGLImageInfo();
    m_infoZBuffer = KGLImageInfo();
    m_bTargetWritten = m_bZWritten = false;
    return KGLPaintParameterContext::DetachTargetImage();
}

int KGLPaintBuffer::Flush()
{
    // The images stay locked and attached, so drawing can go on afterwards. Clearing the flags
    // keeps a later detach from reporting the same changes again.
    if (m_pTargetBase != nullptr)
        m_pTarget->FlushBuffer(m_bTargetWritten ? lockWrite : 0);
    if (m_pZBase != nullptr)
        m_pZBuffer->FlushBuffer(m_bZWritten ? lockWrite : 0);
    m_bTargetWritten = m_bZWritten = false;
    return 0;
}

// Nothing is deferred, so finishing a frame is flushing it.
int KGLPaintBuffer::Finish()
{
    return Flush();
}

void KGLPaintBuffer::TargetBuffer(KGLImageBuffer *pBuffer, bool bZ) const
{
    *pBuffer = KGLImageBuffer();
    // The cast assigns just the KGLImageInfo part of the buffer; the pixel address is set
    // separately. It points at pixel (0, 0) of the image, so rectangles passed along with this
    // buffer are in image coordinates.
    static_cast<KGLImageInfo &>(*pBuffer) = bZ ? m_infoZBuffer : m_infoTarget;
    pBuffer->ptrBuffer = bZ ? m_pZBase : m_pTargetBase;
}

int KGLPaintBuffer::FillClearTarget(uint32_t argb, uint64_t flags)
{
    KGLImageBuffer buffer;
    // Flags of 0 clear both images; otherwise each is cleared when its own bit is set. The clear
    // is limited to the view and ignores transformation and gradation, unlike FillRectangle.
    if (m_pTargetBase != nullptr && (flags == 0 || (flags & clearTargetColor) != 0)) {
        TargetBuffer(&buffer, false);
        kglFillImageBuffer(&buffer, &argb, &m_rectView);
        m_bTargetWritten = true;
    }
    if (m_pZBase != nullptr && (flags == 0 || (flags & clearTargetZBuffer) != 0)) {
        TargetBuffer(&buffer, true);
        const uint32_t farthest = kClearedZ;
        kglFillImageBuffer(&buffer, &farthest, &m_rectView);
        m_bZWritten = true;
    }
    return 0;
}

int KGLPaintBuffer::FillRectangle(int32_t x, int32_t y, int32_t width, int32_t height, uint32_t argb, double z,
                                  int32_t flags)
{
    // The far edges are added in 64 bits because x + width can pass the int32_t range: 2000000000
    // + 1000000000 gives 3000000000 here instead of overflowing.
    const float left = float(x), top = float(y), right = float(x + int64_t(width)),
                bottom = float(y + int64_t(height));
    const float corners[8] = {left, top, right, top, right, bottom, left, bottom};
    // Going through the polygon fill lets the current transformation turn or skew the rectangle
    // and lets a gradation colour it.
    return FillPolygon(corners, 4, argb, z, flags);
}

float *KGLPaintBuffer::VertexArray(uint32_t count)
{
    // The array is shared by all draws and may move when it grows, so a returned pointer holds
    // until the next call. It has room for count x, y pairs; too many vertices and lack of memory
    // both give null.
    if (count > kMaxVertices)
        return nullptr;
    try {
        m_arrayVertex.resize(2 * size_t(count));
    } catch (...) {
        // Out of memory: the caller fails the draw.
        return nullptr;
    }
    return m_arrayVertex.data();
}

const float *KGLPaintBuffer::MapPoints(const float *pPoints, uint32_t count)
{
    // Without a transformation the caller's own array is returned, uncopied and without the
    // kMaxVertices check. Otherwise the result lies in the shared vertex array and pPoints stays
    // unchanged, which DrawLines relies on when it compares the original points. Null means the
    // draw must fail.
    if (m_pTransform == nullptr)
        return pPoints;
    float *pOut = VertexArray(count);
    if (pOut != nullptr)
        m_pTransform->affine.TransformPoints(pOut, pPoints, count);
    return pOut;
}

// ---- painters ----------------------------------------------------------------

// One worker's record: its scratch rows, the row it paints next and
// whether its thread has had the engine's floating-point set-up (stock
// threads come without it; the calling thread already has it).
struct PaintWorkerContext
{
    KGLPaintScratch scratch;
    // Set by NextWork and read by DoWork, so the two must be called in turn on the same context.
    uint32_t row;
    bool bFpuReady;
};

// The rows of one draw: which rows have pixels and how one row is painted.
// A painter is read-only while it runs, so any number of threads paint its
// rows at once.
class KGLPaintBuffer::RowPainter
{
public:
    RowPainter(const KGLPaintPipeline &pipe, uint32_t rows) : m_pipe(pipe), m_rows(rows) {}
    virtual ~RowPainter() = default;

    uint32_t Rows() const { return m_rows; }
    // PaintRow is called just for rows that answer true here. A painter whose rows can be empty
    // must override this.
    virtual bool HasPixels(uint32_t) const { return true; }
    virtual void PaintRow(uint32_t row, const KGLPaintScratch &scratch) const = 0;

protected:
    const KGLPaintPipeline &m_pipe;

private:
    uint32_t m_rows;
};

// A painter's rows handed out one at a time to the workers.
class KGLPaintBuffer::RowProcedure : public KSystem::KParallelProcedure
{
public:
    explicit RowProcedure(const RowPainter &painter)
        : m_painter(painter), m_nextRow(0), m_caller(std::this_thread::get_id())
    {
    }

    bool NextWork(void *pContext) override
    {
        PaintWorkerContext *pWorker = static_cast<PaintWorkerContext *>(pContext);
        // Rows without pixels are passed over here, so a worker is not woken for nothing.
        // m_nextRow is a plain counter with no lock of its own, so calls to NextWork must not
        // overlap, while DoWork may run in parallel because each call writes through its own
        // context.
        while (m_nextRow < m_painter.Rows())
        {
            const uint32_t row = m_nextRow++;
            if (m_painter.HasPixels(row))
            {
                pWorker->row = row;
                return true;
            }
        }
        return false;
    }

    void DoWork(void *pContext) override
    {
        PaintWorkerContext *pWorker = static_cast<PaintWorkerContext *>(pContext);
        // Done once per context, on its first row, which takes for granted that a context stays
        // with one thread. m_caller is recorded in the constructor, so the procedure must be built
        // on the thread that issues the draw.
        if (!pWorker->bFpuReady) {
            if (std::this_thread::get_id() != m_caller)
                nglInitializeFpuState();
            pWorker->bFpuReady = true;
        }
        m_painter.PaintRow(pWorker->row, pWorker->scratch);
    }

private:
    const RowPainter &m_painter;
    uint32_t m_nextRow;
    std::thread::id m_caller;
};

// A direct draw whose rows need only the plain blend.
class KGLPaintBuffer::PaintRectSimpleProc : public KGLPaintBuffer::RowPainter
{
public:
    PaintRectSimpleProc(const KGLPaintPipeline &pipe, const RectRows &rows)
        : RowPainter(pipe, rows.height), m_rows(rows)
    {
    }

protected:
    void PaintRow(uint32_t row, const KGLPaintScratch &) const override
    {
        // Row 0 is the first row of the clipped rectangle, not of the image; pDst, pZ and pSrc
        // already point at its first pixels. The plain blend needs no scratch rows.
        m_pipe.PaintPlainRow(m_rows.pDst + intptr_t(row) * m_rows.pitchDst, ZRow(m_rows, row),
                             m_rows.pSrc + intptr_t(row) * m_rows.pitchSrc, m_rows.width);
    }

    static float *ZRow(const RectRows &rows, uint32_t row)
    {
        // Null tells the pipeline that the draw has no Z row; pitchZ is then not used.
        return rows.pZ != nullptr ? reinterpret_cast<float *>(rows.pZ + intptr_t(row) * rows.pitchZ) : nullptr;
    }

    const RectRows m_rows;
};

// A direct draw through the full row pipeline.
class KGLPaintBuffer::PaintRectGenericProc : public KGLPaintBuffer::PaintRectSimpleProc
{
public:
    using PaintRectSimpleProc::PaintRectSimpleProc;

protected:
    void PaintRow(uint32_t row, const KGLPaintScratch &scratch) const override
    {
        m_pipe.PaintSourceRow(m_rows.pDst + intptr_t(row) * m_rows.pitchDst, ZRow(m_rows, row),
                              m_rows.pSrc + intptr_t(row) * m_rows.pitchSrc, m_rows.width, scratch);
    }
};

// The spans of a fill, a line or a transformed draw, from the span source.
class KGLPaintBuffer::PaintTransformedGenericProc : public KGLPaintBuffer::RowPainter
{
public:
    PaintTransformedGenericProc(const KGLPaintPipeline &pipe, const KGLSpanList &list, const KGLImageInfo &target,
                                uint8_t *pTargetBase, const KGLImageInfo &zBuffer, uint8_t *pZBase)
        : RowPainter(pipe, uint32_t(list.lastRow - list.firstRow + 1)), m_list(list), m_target(target),
          m_pTargetBase(pTargetBase), m_zBuffer(zBuffer), m_pZBase(pZBase)
    {
    }

protected:
    // Rounds a 16.16 edge up to a whole pixel: 2.5 is 0x28000, plus 0xFFFF is 0x37FFF, which
    // shifts down to 3, while exactly 2.0 stays 2. End rounds the same way and is exclusive, so
    // two spans meeting at one edge neither overlap nor leave a gap.
    static int32_t First(const KGLSpan &span) { return (span.xLeft + 0xFFFF) >> 16; }
    static int32_t End(const KGLSpan &span) { return (span.xRight + 0xFFFF) >> 16; }

    bool HasPixels(uint32_t row) const override
    {
        const KGLSpan &span = m_list.spans[row];
        // A narrow span can hold no pixel: edges at 2.25 and 2.75 both round up to 3.
        return End(span) > First(span);
    }

    void PaintRow(uint32_t row, const KGLPaintScratch &scratch) const override
    {
        const KGLSpan &span = m_list.spans[row];
        const int32_t x = First(span), y = m_list.firstRow + int32_t(row);
        uint8_t *pDst = m_pTargetBase + intptr_t(y) * m_target.pitchLine + intptr_t(x) * m_target.pitchPixel;
        float *pZ = m_pZBase != nullptr
                        ? reinterpret_cast<float *>(m_pZBase + intptr_t(y) * m_zBuffer.pitchLine +
                                                    intptr_t(x) * m_zBuffer.pitchPixel)
                        : nullptr;
        // The width is converted to unsigned, so an empty or reversed span would turn into a huge
        // count. HasPixels must have accepted the row before this runs.
        m_pipe.PaintSpanRow(pDst, pZ, x, y, uint32_t(End(span) - x), scratch);
    }

private:
    const KGLSpanList &m_list;
    const KGLImageInfo &m_target;
    uint8_t *m_pTargetBase;
    const KGLImageInfo &m_zBuffer;
    uint8_t *m_pZBase;
};

KGLPaintScratch KGLPaintBuffer::Scratch(uint32_t i)
{
    // The pointers lead into the rows sized at attach and are valid until the next attach resizes
    // them. Index 0 exists even when m_countWorker is 0.
    WorkerScratch &w = m_workers[i];
    return KGLPaintScratch{w.rowSample.data(), w.rowSource.data(), w.rowTarget.data(), w.rowZ.data()};
}

void KGLPaintBuffer::RunRows(const RowPainter &painter, uint64_t pixels)
{
    // Threads are used when the draw has at least kParallelPixels pixels and two or more workers
    // exist. Otherwise the count is 1, also when m_countWorker is 0.
    const uint32_t count = pixels >= kParallelPixels && m_countWorker >= 2 ? m_countWorker : 1;
    m_countLastWorkers = count;
    if (count == 1) {
        // Small draws stay on the calling thread: no procedure, no event.
        const KGLPaintScratch scratch = Scratch(0);
        for (uint32_t row = 0; row < painter.Rows(); ++row)
        {
            if (painter.HasPixels(row))
                painter.PaintRow(row, scratch);
        }
    }
    else
    {
        // Contexts, procedure and painter live on the stack of the calling thread, so Execute must
        // not return while a worker is still painting.
        PaintWorkerContext contexts[kMaxWorkers];
        void *pContexts[kMaxWorkers];
        for (uint32_t i = 0; i < count; ++i)
        {
            contexts[i] = PaintWorkerContext{Scratch(i), 0, false};
            pContexts[i] = &contexts[i];
        }
        RowProcedure procedure(painter);
        procedure.Execute(pContexts, count);
    }
    NoteWritten();
}

void KGLPaintBuffer::NoteWritten()
{
    // The flags only gather here: a draw that writes nothing does not erase the mark of an earlier
    // one. The pipeline may count Z as written with no Z image attached, hence the extra test.
    m_bTargetWritten = m_bTargetWritten || m_pipe.TargetWritten();
    m_bZWritten = m_bZWritten || (m_pipe.ZWritten() && m_pZBase != nullptr);
}

void KGLPaintBuffer::PaintRect(const RectRows &rows)
{
    // The pipeline must be set up before this, since its state picks the painter. The pixel count
    // is multiplied in 64 bits, because 70000 by 70000 would not fit in 32.
    if (m_pipe.IsPlain()) {
        const PaintRectSimpleProc painter(m_pipe, rows);
        RunRows(painter, uint64_t(rows.width) * rows.height);
    } else {
        const PaintRectGenericProc painter(m_pipe, rows);
        RunRows(painter, uint64_t(rows.width) * rows.height);
    }
}

void KGLPaintBuffer::PaintSpans(const KGLSpanList &list)
{
    const PaintTransformedGenericProc painter(m_pipe, list, m_infoTarget, m_pTargetBase, m_infoZBuffer, m_pZBase);
    RunRows(painter, list.countPixel);
}

void KGLPaintBuffer::SetupFill(int32_t flags, uint32_t argb)
{
    KGLImageInfo source;
    source.format = formatARGB;
    source.depth = 32;
    source.pitchPixel = 4;
    // A fill has no image, so the pipeline gets the description of a 32-bit ARGB source with a
    // null object. -1 is passed when there is no transformation level to take a transparency from.
    // The colour source is set after Setup, from the gradation and argb.
    m_pipe.Setup(uint32_t(flags), source, nullptr, 0, 0.0f, 0,
                 m_pTransform != nullptr ? int32_t(m_pTransform->transparency) : -1);
    m_pipe.SetGradationSource(&m_gradation, argb);
}

// ---- fills, lines, points ------------------------------------------------------

int KGLPaintBuffer::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t flags)
{
    // An argb of 0 is refused only without a gradation, which supplies its own colours. Here and
    // in the line and point draws 3 means unusable arguments, and 1 a missing target or a failed
    // mapping.
    if (pPoints == nullptr || count < 3 || (m_gradation.mode == KGLPaintGradation::modeNone && argb == 0))
        return 3;
    if (m_pTargetBase == nullptr)
        return 1;
    // The clip's right and bottom are the last pixels inside the view: x 10 with width 100 gives
    // 109.
    const KGLRect clip = {m_rectView.x, m_rectView.y, m_rectView.x + m_rectView.w - 1,
                          m_rectView.y + m_rectView.h - 1};
    const float *pMapped = MapPoints(pPoints, count);
    if (pMapped == nullptr)
        return 1;
    // No spans to paint counts as success, and the pipeline is left untouched.
    if (!kglRasterizePolygon(SpanList(), clip, pMapped, count, nullptr))
        return 0;
    SetupFill(flags, argb);
    PaintSpans(*SpanList());
    return 0;
}

int KGLPaintBuffer::DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t flags)
{
    if (pPoints == nullptr || (m_gradation.mode == KGLPaintGradation::modeNone && argb == 0))
        return 3;
    if (m_pTargetBase == nullptr)
        return 1;
    // count segments through count + 1 points, as the draw-context
    // interface gives them (DrawLine passes 1, the outlines n).
    if (count == 0)
        return 0;
    // count + 1 points are mapped below, and this count would wrap that sum to 0.
    if (count == UINT32_MAX)
        return 1;
    const KGLRect clip = {m_rectView.x, m_rectView.y, m_rectView.x + m_rectView.w - 1,
                          m_rectView.y + m_rectView.h - 1};
    const float *pMapped = MapPoints(pPoints, count + 1);
    if (pMapped == nullptr)
        return 1;
    // One set-up serves all segments, as they share flags and colour; the span list is refilled
    // for each segment and painted before the next one.
    SetupFill(flags, argb);
    for (uint32_t k = 0; k < count; ++k)
    {
        // Only a later segment can close the line on its first point.
        const float *pNext = pPoints + 2 * size_t(k + 1);
        // Keeps a joint from being blended twice. For a closed triangle, 3 segments over 4 points,
        // the first segment keeps both ends, the second skips its start and the third skips start
        // and end. The closing test uses the untransformed points, so rounding in the mapping
        // cannot hide a match.
        uint32_t skip = k > 0 ? static_cast<uint32_t>(rasterSkipStart) : 0u;
        if (k > 0 && pNext[0] == pPoints[0] && pNext[1] == pPoints[1])
            skip |= rasterSkipEnd;
        if (kglRasterizeLine(SpanList(), clip, pMapped + 2 * size_t(k), pMapped + 2 * size_t(k + 1), skip))
            PaintSpans(*SpanList());
    }
    return 0;
}

int KGLPaintBuffer::DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t flags)
{
    if (pPoints == nullptr || (m_gradation.mode == KGLPaintGradation::modeNone && argb == 0))
        return 3;
    if (m_pTargetBase == nullptr)
        return 1;
    const float *pMapped = MapPoints(pPoints, count);
    if (pMapped == nullptr)
        return 1;
    SetupFill(flags, argb);
    const KGLPaintScratch scratch = Scratch(0);
    bool bPainted = false;
    for (uint32_t i = 0; i < count; ++i) {
        // Rounds to the nearest pixel, halves upwards: 2.5 gives 3 and -0.5 gives 0. The sum is
        // made in double because in float a value just under 0.5 could round up to 1.
        const double x = std::floor(double(pMapped[2 * i]) + 0.5), y = std::floor(double(pMapped[2 * i + 1]) + 0.5);
        // Not finite compares false and is skipped too.
        if (!(x >= m_rectView.x && x < double(m_rectView.x) + m_rectView.w && y >= m_rectView.y &&
              y < double(m_rectView.y) + m_rectView.h))
            continue;
        // Converted after the range check, because turning a double outside the int32_t range into
        // an integer is undefined.
        const int32_t px = int32_t(x), py = int32_t(y);
        uint8_t *pDst = m_pTargetBase + intptr_t(py) * m_infoTarget.pitchLine + intptr_t(px) * m_infoTarget.pitchPixel;
        float *pZ = m_pZBase != nullptr
                        ? reinterpret_cast<float *>(m_pZBase + intptr_t(py) * m_infoZBuffer.pitchLine +
                                                    intptr_t(px) * m_infoZBuffer.pitchPixel)
                        : nullptr;
        // Each point is a span of one pixel, painted at once on the calling thread with the first
        // scratch set. This bypasses RunRows, so the worker count and written flags are updated
        // after the loop.
        m_pipe.PaintSpanRow(pDst, pZ, px, py, 1, scratch);
        bPainted = true;
    }
    if (bPainted) {
        m_countLastWorkers = 1;
        NoteWritten();
    }
    return 0;
}

// ---- image draws ---------------------------------------------------------------

int KGLPaintBuffer::DrawImage(const KGLPaintParam &param, KGLImageObject *pSource, const KGLImageRect *pClip)
{
    if (pSource == nullptr || m_pTargetBase == nullptr)
        return 3;
    // The object's paint flags are joined with the draw's and cut to the 32 bits that the pipeline
    // takes. An image marked as not smoothed adds paintUnsmoothStretch, which wins over
    // paintSmoothStretch below.
    uint64_t f = (m_nPaintFlags | param.nFlags) & 0xFFFFFFFFu;
    if (pSource->GetBufferFlags() & bufferSampleNoSmooth)
        f |= paintUnsmoothStretch;

    // The param's transformation (its position counted in 16.16 when the
    // flags say so), then the stack's level after it.
    KGLPaintParam placed = param;
    placed.nFlags = f;
    KGLAffine mapping;
    placed.GetTransformation(&mapping);
    if (m_pTransform != nullptr) {
        // Works on a copy, so the level on the transformation stack is not altered by the draw.
        KGLAffine level = m_pTransform->affine;
        mapping = level.Append(mapping);
    }
    const bool bTranslation = !mapping.IsNotIdentity(1e-5);

    KGLImageInfo source;
    if (pSource->GetImageInfo(&source) != 0)
        return 1;
    // Both image paths below paint with this set-up, so it has to come before either is called.
    m_pipe.Setup(uint32_t(f), source, pSource, param.nTransparency, param.zOrder, param.rgbColorParam,
                 m_pTransform != nullptr ? int32_t(m_pTransform->transparency) : -1);

    const bool bSmooth = (f & paintSmoothStretch) != 0 && (f & paintUnsmoothStretch) == 0;
    const double tx = mapping.a13, ty = mapping.a23;
    // Offsets less than 1/128 pixel above a whole position count as whole: 10.005 does, while
    // 9.999 has a fraction of 0.999 and does not. This matters just for smoothed draws; unsmoothed
    // ones are rounded to the nearest pixel by the direct path.
    const bool bFraction = tx - std::floor(tx) >= 1.0 / 128 || ty - std::floor(ty) >= 1.0 / 128;
    // The direct path copies rows one to one, so it cannot serve compressed blocks, a polygon
    // shape, scaling or turning, or a smoothed offset between pixels. These go through spans and
    // the sampler.
    if ((source.format & formatTypeDXT1) != 0 || ((f & paintPolygonShaped) != 0 && param.pVertices != nullptr) ||
        !bTranslation || (bSmooth && bFraction))
        return DrawImageTransformed(param, pSource, pClip, mapping, bSmooth);
    return DrawImageDirect(pSource, pClip, mapping);
}

namespace {

// a ∩ b; empty when they do not meet.
KGLImageRect Intersect(const KGLImageRect &a, const KGLImageRect &b)
{
    // Edges are added in 64 bits so that a rectangle near the int32_t limit does not wrap.
    // Rectangles that merely touch have right equal to left and count as empty.
    const int64_t left = std::max<int64_t>(a.x, b.x), top = std::max<int64_t>(a.y, b.y);
    const int64_t right = std::min<int64_t>(int64_t(a.x) + a.w, int64_t(b.x) + b.w);
    const int64_t bottom = std::min<int64_t>(int64_t(a.y) + a.h, int64_t(b.y) + b.h);
    if (right <= left || bottom <= top)
        return KGLImageRect();
    return KGLImageRect(int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top));
}

// The source rectangle of a draw: the clip within the image, or the whole
// image.
KGLImageRect SourceRect(const KGLImageInfo &source, const KGLImageRect *pClip)
{
    const KGLImageRect whole(0, 0, source.width, source.height);
    return pClip != nullptr ? Intersect(*pClip, whole) : whole;
}

} // namespace

int KGLPaintBuffer::DrawImageDirect(KGLImageObject *pSource, const KGLImageRect *pClip, const KGLAffine &mapping)
{
    KGLImageInfo source;
    if (pSource->GetImageInfo(&source) != 0)
        return 1;
    // Rounds the position to the nearest pixel. A NaN stays NaN and fails the comparison below, so
    // it draws nothing instead of reaching the integer conversion.
    const double tx = std::floor(double(mapping.a13) + 0.5), ty = std::floor(double(mapping.a23) + 0.5);
    // A position no image coordinate reaches shows nothing.
    if (!(std::fabs(tx) < 1e9 && std::fabs(ty) < 1e9))
        return 0;
    // The clip picks which pixels are shown, not where: its top left corner, not the image's,
    // lands on the draw position.
    const KGLImageRect rectSource = SourceRect(source, pClip);
    if (rectSource.IsEmpty())
        return 0;
    const int64_t x = int64_t(tx), y = int64_t(ty);
    // The destination clipped to the view: the source moves by the cuts.
    const int64_t left = std::max<int64_t>(x, m_rectView.x), top = std::max<int64_t>(y, m_rectView.y);
    const int64_t right = std::min<int64_t>(x + rectSource.w, int64_t(m_rectView.x) + m_rectView.w);
    const int64_t bottom = std::min<int64_t>(y + rectSource.h, int64_t(m_rectView.y) + m_rectView.h);
    if (right <= left || bottom <= top)
        return 0;
    // An image 20 wide drawn at x -5 into a view starting at 0 has left 0 and right 15, so the
    // lock starts 5 pixels into the source and is 15 wide.
    const KGLImageRect rectLock(rectSource.x + int32_t(left - x), rectSource.y + int32_t(top - y),
                                int32_t(right - left), int32_t(bottom - top));
    KGLImageInfo locked;
    const uint8_t *pSrc = pSource->LockBuffer(&locked, lockRead, &rectLock);
    if (pSrc == nullptr)
        return 1;
    RectRows rows;
    // left and top are image coordinates within the view, as the base addresses require. The
    // source needs no such offset, since its lock already starts at the cut rectangle.
    rows.pDst = m_pTargetBase + intptr_t(top) * m_infoTarget.pitchLine + intptr_t(left) * m_infoTarget.pitchPixel;
    rows.pitchDst = m_infoTarget.pitchLine;
    rows.pZ = m_pZBase != nullptr
                  ? m_pZBase + intptr_t(top) * m_infoZBuffer.pitchLine + intptr_t(left) * m_infoZBuffer.pitchPixel
                  : nullptr;
    rows.pitchZ = m_infoZBuffer.pitchLine;
    rows.pSrc = pSrc;
    rows.pitchSrc = locked.pitchLine;
    rows.width = uint32_t(right - left);
    rows.height = uint32_t(bottom - top);
    // The rows are read from the locked pixels, so the source is unlocked only after painting has
    // finished.
    PaintRect(rows);
    pSource->UnlockBuffer(lockRead);
    return 0;
}

int KGLPaintBuffer::DrawImageTransformed(const KGLPaintParam &param, KGLImageObject *pSource,
                                         const KGLImageRect *pClip, const KGLAffine &mapping, bool smooth)
{
    KGLImageInfo locked;
    // The whole image is locked, since the sampler gets the source rectangle as an offset into it.
    // From here each exit has to unlock.
    const uint8_t *pPixels = pSource->LockBuffer(&locked, lockRead, nullptr);
    if (pPixels == nullptr)
        return 1;
    const bool bBlocks = (locked.format & formatTypeDXT1) != 0;
    // Outside compressed blocks, depths from 8 to 39 bits are accepted, which divide down to 1 to
    // 4 whole bytes per pixel.
    if (!bBlocks && (locked.depth < 8 || locked.depth > 39)) {
        pSource->UnlockBuffer(lockRead);
        return 3;
    }
    const KGLImageRect rectSource = SourceRect(locked, pClip);
    const bool bShaped = ((param.nFlags | m_nPaintFlags) & paintPolygonShaped) != 0 && param.pVertices != nullptr;
    if (bShaped && param.countVertex < 3) {
        pSource->UnlockBuffer(lockRead);
        return 3;
    }
    if (rectSource.IsEmpty()) {
        pSource->UnlockBuffer(lockRead);
        return 0;
    }
    uint32_t count = 4;
    const float w = float(rectSource.w), h = float(rectSource.h);
    // The corners start at 0 even when the clip starts elsewhere in the image, so the clip's
    // corner lands on the draw position, as in the direct path.
    const float corners[8] = {0, 0, w, 0, w, h, 0, h};
    const float *pPolygon = corners;
    if (bShaped) {
        count = param.countVertex;
        pPolygon = param.pVertices;
    }
    // Not MapPoints: mapping already contains the transformation level, which would otherwise be
    // applied twice.
    float *pVertices = VertexArray(count);
    if (pVertices == nullptr) {
        pSource->UnlockBuffer(lockRead);
        return 1;
    }
    mapping.TransformPoints(pVertices, pPolygon, count);
    const KGLRect clip = {m_rectView.x, m_rectView.y, m_rectView.x + m_rectView.w - 1,
                          m_rectView.y + m_rectView.h - 1};
    int result = 0;
    if (kglRasterizePolygon(SpanList(), clip, pVertices, count, nullptr)) {
        // The sampler is set when there are spans to paint, so a shape outside the view returns 0
        // without it. If the sampler refuses the source, nothing is painted and the result is 3.
        if (m_pipe.SetSampler(pPixels, locked, rectSource.x, rectSource.y, rectSource.w, rectSource.h, mapping,
                              smooth))
            PaintSpans(*SpanList());
        else
            result = 3;
    }
    pSource->UnlockBuffer(lockRead);
    return result;
}

int KGLPaintBuffer::ResetGradation()
{
    m_gradation.Reset();
    return 0;
}

// An empty table or a non-finite position gives a gradation with nothing
// to sample: refused with 3, the setting unchanged.  A table that cannot
// be stored fails with 1.
int KGLPaintBuffer::SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors,
                                       uint32_t count)
{
    if (pColors == nullptr || count == 0 || !Finite(x0, y0, x1, y1))
        return 3;
    return m_gradation.SetLinear(x0, y0, x1, y1, pColors, count) ? 0 : 1;
}

int KGLPaintBuffer::SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                                         uint32_t count)
{
    // Finite takes four values, so the unused one is filled with 0, which always passes.
    if (pColors == nullptr || count == 0 || !Finite(xCenter, yCenter, angle, 0.0f))
        return 3;
    return m_gradation.SetCircular(xCenter, yCenter, angle, pColors, count) ? 0 : 1;
}

void KGLPaintBuffer::GetGradationOrigin(float *pX, float *pY) const
{
    *pX = m_gradation.xOrigin;
    *pY = m_gradation.yOrigin;
}

void KGLPaintBuffer::GetLinearDirection(float *pX, float *pY) const
{
    *pX = m_gradation.dx;
    *pY = m_gradation.dy;
}

} // namespace KovaraGL
