#include "common/kovaragl/kgl_paint_buffer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cmath>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLPaintBuffer, KovaraGL::KGLPaintParameterContext,
                            KovaraGL::KGLDrawContextInterface)

namespace KovaraGL {

namespace {

constexpr double kPi = 3.14159265358979323846;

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
    uint8_t *p = pImage->LockBuffer(pInfo, lockReadWrite, &view);
    if (p == nullptr)
        return nullptr;
    *pLocked = true;
    if (pInfo->format & formatTypeDXT1)
        return nullptr;
    pInfo->width = whole.width;
    pInfo->height = whole.height;
    return p - intptr_t(view.y) * pInfo->pitchLine - intptr_t(view.x) * pInfo->pitchPixel;
}

bool Finite(float a, float b, float c, float d)
{
    return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d);
}

} // namespace

KGLPaintBuffer::KGLPaintBuffer()
    : m_pTargetBase(nullptr), m_pZBase(nullptr), m_bTargetWritten(false), m_bZWritten(false),
      m_modeGradation(gradationNone), m_xGradation(0), m_yGradation(0), m_dxLinear(0), m_dyLinear(0),
      m_radCircularOffset(0), m_countWorker(0)
{
}

KGLPaintBuffer::~KGLPaintBuffer()
{
    DetachTargetImage();
}

int KGLPaintBuffer::AttachTargetImage(KGLImageObject *pTarget, KGLImageObject *pZBuffer, const KGLImageRect *pView)
{
    DetachTargetImage();
    // Both become plain 32-bit layouts before they are locked.
    if (pTarget != nullptr)
        pTarget->NormalizeToTexture(bufferNonPowerOf2);
    if (pZBuffer != nullptr)
        pZBuffer->NormalizeToTexture(bufferNonPowerOf2);
    const int result = KGLPaintParameterContext::AttachTargetImage(pTarget, pZBuffer, pView);
    if (result != 0) {
        DetachTargetImage();
        return result;
    }

    bool bLocked;
    m_pTargetBase = LockForPainting(pTarget, m_rectView, &m_infoTarget, &bLocked);
    if (m_pTargetBase == nullptr) {
        if (bLocked)
            pTarget->UnlockBuffer(0);
        DetachTargetImage();
        return 1;
    }
    if (pZBuffer != nullptr) {
        m_pZBase = LockForPainting(pZBuffer, m_rectView, &m_infoZBuffer, &bLocked);
        if (m_pZBase == nullptr) {
            if (bLocked)
                pZBuffer->UnlockBuffer(0);
            DetachTargetImage();
            return 1;
        }
    }

    m_bTargetWritten = m_bZWritten = false;
    m_arraySpanStorage.assign(KGLSpanList::StorageBytes(uint32_t(m_rectView.h)) / 4, 0);
    m_countWorker = std::min<uint32_t>(KSystem::g_cpuLogicalCount, kMaxWorkers);
    const size_t width = size_t(m_rectView.w);
    for (uint32_t i = 0; i < m_countWorker; ++i) {
        m_workers[i].rowSample.assign(width, 0);
        m_workers[i].rowSource.assign(width, 0);
        m_workers[i].rowTarget.assign(width, 0);
        m_workers[i].rowZ.assign(width, 0.0f);
    }
    return 0;
}

int KGLPaintBuffer::DetachTargetImage()
{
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
    static_cast<KGLImageInfo &>(*pBuffer) = bZ ? m_infoZBuffer : m_infoTarget;
    pBuffer->ptrBuffer = bZ ? m_pZBase : m_pTargetBase;
}

int KGLPaintBuffer::FillClearTarget(uint32_t argb, uint64_t flags)
{
    KGLImageBuffer buffer;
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
    const float left = float(x), top = float(y), right = float(x + int64_t(width)),
                bottom = float(y + int64_t(height));
    const float corners[8] = {left, top, right, top, right, bottom, left, bottom};
    return FillPolygon(corners, 4, argb, z, flags);
}

const float *KGLPaintBuffer::MapPoints(const float *pPoints, uint32_t count)
{
    if (m_pTransform == nullptr)
        return pPoints;
    m_arrayVertex.resize(2 * size_t(count));
    m_pTransform->affine.TransformPoints(m_arrayVertex.data(), pPoints, count);
    return m_arrayVertex.data();
}

int KGLPaintBuffer::FillPolygon(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t)
{
    if (pPoints == nullptr || count < 3 || (m_modeGradation == gradationNone && argb == 0))
        return 3;
    if (m_pTargetBase == nullptr)
        return 1;
    const KGLRect clip = {m_rectView.x, m_rectView.y, m_rectView.x + m_rectView.w - 1,
                          m_rectView.y + m_rectView.h - 1};
    if (!kglRasterizePolygon(SpanList(), clip, MapPoints(pPoints, count), count, nullptr))
        return 0;
    // TODO: paint the spans through the row pipeline with the solid,
    // linear or circular span source; until then a visible fill fails.
    return 1;
}

int KGLPaintBuffer::DrawLines(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t)
{
    if (pPoints == nullptr || (m_modeGradation == gradationNone && argb == 0))
        return 3;
    if (m_pTargetBase == nullptr)
        return 1;
    // TODO: rasterise each segment (skip flag 1 after the first, 2 when it
    // closes on point 0) and paint it through the row pipeline.
    return count == 0 ? 0 : 1;
}

int KGLPaintBuffer::DrawPoints(const float *pPoints, uint32_t count, uint32_t argb, double, int32_t)
{
    if (pPoints == nullptr || (m_modeGradation == gradationNone && argb == 0))
        return 3;
    if (m_pTargetBase == nullptr)
        return 1;
    // TODO: paint each mapped, rounded point inside the view as a one-pixel
    // span through the row pipeline.
    return count == 0 ? 0 : 1;
}

int KGLPaintBuffer::DrawImage(const KGLPaintParam &, KGLImageObject *pSource, const KGLImageRect *)
{
    if (pSource == nullptr || m_pTargetBase == nullptr)
        return 3;
    // TODO: the direct and the transformed path through the row pipeline.
    return 1;
}

int KGLPaintBuffer::ResetGradation()
{
    m_modeGradation = gradationNone;
    return 0;
}

// An empty table or a non-finite position gives a gradation with nothing
// to sample: refused with 3, the setting unchanged.
int KGLPaintBuffer::SetLinearGradation(float x0, float y0, float x1, float y1, const uint32_t *pColors,
                                       uint32_t count)
{
    if (pColors == nullptr || count == 0 || !Finite(x0, y0, x1, y1))
        return 3;
    m_arrayGradation.assign(pColors, pColors + count);
    m_xGradation = x0;
    m_yGradation = y0;
    const float ex = x1 - x0, ey = y1 - y0;
    const float length = std::sqrt(ex * ex + ey * ey);
    if (length > 0) {
        const float k = float(count - 1) / (length * length);
        m_dxLinear = ex * k;
        m_dyLinear = ey * k;
    } else {
        m_dxLinear = ex;
        m_dyLinear = ey;
    }
    m_modeGradation = gradationLinear;
    return 0;
}

int KGLPaintBuffer::SetCircularGradation(float xCenter, float yCenter, float angle, const uint32_t *pColors,
                                         uint32_t count)
{
    if (pColors == nullptr || count == 0 || !Finite(xCenter, yCenter, angle, 0.0f))
        return 3;
    m_arrayGradation.assign(pColors, pColors + count);
    m_xGradation = xCenter;
    m_yGradation = yCenter;
    m_radCircularOffset = float((2.0 * std::floor(angle / (2.0 * kPi)) + 4.0) * kPi - angle);
    m_modeGradation = gradationCircular;
    return 0;
}

void KGLPaintBuffer::GetGradationOrigin(float *pX, float *pY) const
{
    *pX = m_xGradation;
    *pY = m_yGradation;
}

void KGLPaintBuffer::GetLinearDirection(float *pX, float *pY) const
{
    *pX = m_dxLinear;
    *pY = m_dyLinear;
}

} // namespace KovaraGL
