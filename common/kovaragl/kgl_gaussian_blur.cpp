/*
 * Blurs a 32-bit image with integer weights in two passes that share one kernel. kglGaussianBlur
 * checks its arguments, has MakeKernel turn the spread into taps, then runs a horizontal pass from
 * source to temporary and a vertical pass from temporary to destination. Each pass object hands
 * out column or row numbers; BlurColumn or BlurRow handles one of them and leaves the weighted sum
 * to Convolve. The second pass reads what the first wrote, so the first has to be complete before
 * it starts.
 */
#include "common/kovaragl/kgl_gaussian_blur.h"

#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <initializer_list>

namespace KovaraGL {

namespace {

const uint32_t kMaxRadius = 126;
const uint32_t kMaxThreads = 16;

struct Kernel
{
    int32_t radius;
    // Filled only as far as the radius, or the first zero weight just past it; later entries stay
    // uninitialised.
    uint32_t weight[kMaxRadius + 1]; // by distance from the centre
    uint32_t tap[2 * kMaxRadius + 1]; // by offset + radius
};

void MakeKernel(Kernel &kernel, double spread, uint32_t limit)
{
    const uint32_t n = limit < kMaxRadius ? limit : kMaxRadius;
    uint32_t w[kMaxRadius + 1];
    uint64_t sum = 0;
    for (uint32_t i = 0; i <= n; ++i)
    {
        // With spread 8 and limit 1, d is 1 and then 3, giving w = 240 and 146 and a sum of 240 +
        // 2 x 146 = 532.
        const double d = 2.0 * i + 1.0;
        const double e = std::nearbyint(256.0 * std::exp(-0.5 * d * d / spread));
        w[i] = e <= 1.0 ? 1 : e >= 256.0 ? 256 : static_cast<uint32_t>(e);
        sum += i == 0 ? w[i] : 2 * static_cast<uint64_t>(w[i]);
    }
    kernel.radius = static_cast<int32_t>(n);
    for (uint32_t j = 0; j <= n; ++j)
    {
        // Rounding down keeps the total of the taps at or below 256. The 240 and 146 above become
        // 115 and 70, so the taps are 70, 115, 70.
        kernel.weight[j] = static_cast<uint32_t>(static_cast<uint64_t>(w[j]) * 256 / sum);
        // Weights do not grow with distance, so the first zero ends the kernel; taps further out
        // would add nothing.
        if (kernel.weight[j] == 0)
        {
            kernel.radius = j == 0 ? 0 : static_cast<int32_t>(j) - 1;
            break;
        }
    }
    for (int32_t j = -kernel.radius; j <= kernel.radius; ++j)
        kernel.tap[j + kernel.radius] = kernel.weight[j < 0 ? -j : j];
}

const uint32_t *PixelAt(const KGLImageBuffer *p, int32_t x, int32_t y)
{
    // The pitch counts bytes and x counts pixels, so the row is found on the byte pointer before
    // the cast.
    return reinterpret_cast<const uint32_t *>(p->ptrBuffer + static_cast<ptrdiff_t>(y) * p->pitchLine) + x;
}

// One output pixel from the taps along a line: the pixel at offset j is
// fetched through at(j).  Two channels go through each multiply; every
// term is at most 255 and there are at most 253 taps, so the sums of the
// 16-bit lanes cannot carry into each other and saturate only at the end
// (the terms are never negative, so this equals a saturating add per tap).
template <class At> uint32_t Convolve(const Kernel &k, At at)
{
    uint32_t rb = 0, ag = 0;
    const uint32_t *pTap = k.tap;
    for (int32_t j = -k.radius; j <= k.radius; ++j)
    {
        const uint32_t p = at(j);
        const uint32_t w = *pTap++;
        // A channel times a weight is at most 255 x 256 = 65280, so the lower product stays out of
        // the upper one. The mask then drops the upper channel's fraction bits, which the shift
        // moved into the lower lane. A channel of 200 with weight 115 adds 23000 >> 8 = 89.
        rb += ((p & 0x00FF00FFu) * w >> 8) & 0x00FF00FFu;
        ag += (((p >> 8) & 0x00FF00FFu) * w >> 8) & 0x00FF00FFu;
    }
    const uint32_t c0 = rb & 0xFFFF, c2 = rb >> 16, c1 = ag & 0xFFFF, c3 = ag >> 16;
    return (c0 > 255 ? 255 : c0) | (c1 > 255 ? 255 : c1) << 8 | (c2 > 255 ? 255 : c2) << 16 |
           (c3 > 255 ? 255 : c3) << 24;
}

void BlurColumn(const Kernel &k, KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int32_t x)
{
    const int32_t last = pSrc->width - 1;
    // Away from the edges no tap needs clamping.
    const bool inside = x - k.radius >= 0 && x + k.radius <= last;
    for (int32_t y = 0; y < pSrc->height; ++y)
    {
        const uint32_t *pRow = PixelAt(pSrc, 0, y);
        uint32_t *pOut = const_cast<uint32_t *>(PixelAt(pDst, x, y));
        if (inside)
        {
            const uint32_t *pCentre = pRow + x;
            *pOut = Convolve(k, [&](int32_t j) { return pCentre[j]; });
        }
        else
            *pOut = Convolve(k, [&](int32_t j) {
                // Offsets past an edge repeat the edge pixel: at x = 0 with radius 2, pixel 0 is
                // taken three times, then pixels 1 and 2.
                const int32_t s = x + j;
                return pRow[s < 0 ? 0 : s > last ? last : s];
            });
    }
}

void BlurRow(const Kernel &k, KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int32_t y)
{
    const int32_t last = pSrc->height - 1;
    uint32_t *pOut = const_cast<uint32_t *>(PixelAt(pDst, 0, y));
    // The whole row shares one y, so a single test decides whether its taps can step by pitch
    // without clamping.
    if (y - k.radius >= 0 && y + k.radius <= last)
    {
        const ptrdiff_t pitch = pSrc->pitchLine;
        const uint8_t *pCentre = reinterpret_cast<const uint8_t *>(PixelAt(pSrc, 0, y));
        for (int32_t x = 0; x < pSrc->width; ++x)
        {
            const uint8_t *pColumn = pCentre + 4 * static_cast<ptrdiff_t>(x);
            pOut[x] = Convolve(k, [&](int32_t j) { return *reinterpret_cast<const uint32_t *>(pColumn + j * pitch); });
        }
        return;
    }
    for (int32_t x = 0; x < pSrc->width; ++x)
        pOut[x] = Convolve(k, [&](int32_t j) {
            const int32_t s = y + j;
            return *PixelAt(pSrc, x, s < 0 ? 0 : s > last ? last : s);
        });
}

} // namespace

// The two passes as parallel procedures: a unit is one column (horizontal)
// or one row (vertical).
class GaussianBlurPassProc : public KSystem::KParallelProcedure
{
public:
    // The kernel is held by reference and has to outlive the pass.
    GaussianBlurPassProc(const Kernel &kernel, KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, bool horizontal)
        : m_kernel(kernel), m_pDst(pDst), m_pSrc(pSrc), m_horizontal(horizontal), m_next(0),
          m_count(horizontal ? pSrc->width : pSrc->height)
    {
    }
    // Stores the next unit number in the caller's slot, or returns false when none is left. m_next
    // is a plain counter, so calls must not overlap; it is not reset, so each pass needs a new
    // object.
    bool NextWork(void *pContext) override
    {
        if (m_next >= m_count)
            return false;
        *static_cast<int32_t *>(pContext) = m_next++;
        return true;
    }
    void DoWork(void *pContext) override { RunUnit(*static_cast<int32_t *>(pContext)); }
    // A unit writes only its own column or row of the destination, so units can run in any order.
    void RunUnit(int32_t i)
    {
        if (m_horizontal)
            BlurColumn(m_kernel, m_pDst, m_pSrc, i);
        else
            BlurRow(m_kernel, m_pDst, m_pSrc, i);
    }
    void Run()
    {
        const uint32_t threads = KSystem::g_cpuLogicalCount < kMaxThreads ? KSystem::g_cpuLogicalCount : kMaxThreads;
        if (threads <= 1)
        {
            for (int32_t i = 0; i < m_count; ++i)
                RunUnit(i);
            return;
        }
        // One slot per context keeps the unit number of one from being overwritten by another's.
        int32_t units[kMaxThreads];
        void *contexts[kMaxThreads];
        for (uint32_t t = 0; t < threads; ++t)
            contexts[t] = &units[t];
        Execute(contexts, threads);
    }

private:
    const Kernel &m_kernel;
    KGLImageBuffer *m_pDst;
    const KGLImageBuffer *m_pSrc;
    bool m_horizontal;
    int32_t m_next;
    int32_t m_count;
};

class GaussianBlurHorizontalProc : public GaussianBlurPassProc
{
public:
    GaussianBlurHorizontalProc(const Kernel &kernel, KGLImageBuffer *pDst, const KGLImageBuffer *pSrc)
        : GaussianBlurPassProc(kernel, pDst, pSrc, true)
    {
    }
};

class GaussianBlurVerticalProc : public GaussianBlurPassProc
{
public:
    GaussianBlurVerticalProc(const Kernel &kernel, KGLImageBuffer *pDst, const KGLImageBuffer *pSrc)
        : GaussianBlurPassProc(kernel, pDst, pSrc, false)
    {
    }
};

// The destination may be the source, since the source is read only in the first pass, which writes
// to pTemp. A radiusLimit of 0 leaves a single tap of 256, which copies the image unchanged.
int kglGaussianBlur(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, float spread, KGLImageBuffer *pTemp,
                    uint32_t radiusLimit)
{
    for (const KGLImageBuffer *p : {static_cast<const KGLImageBuffer *>(pDst), pSrc,
                                    static_cast<const KGLImageBuffer *>(pTemp)})
        if (p == nullptr || p->pitchPixel != 4 || p->ptrBuffer == nullptr)
            return -1;
    if (pDst->width != pSrc->width || pDst->height != pSrc->height || pTemp->width != pSrc->width ||
        pTemp->height != pSrc->height || pSrc->width <= 0 || pSrc->height <= 0)
        return 3;
    if (pTemp == pSrc || pTemp == pDst || pTemp->ptrBuffer == pSrc->ptrBuffer || pTemp->ptrBuffer == pDst->ptrBuffer)
        return 3;
    // Written as a negated comparison so that NaN is refused too.
    if (!(spread > 0.0f) || !std::isfinite(spread))
        return 3;
    Kernel kernel;
    MakeKernel(kernel, spread, radiusLimit);
    // An exception caught here becomes result 3, and pTemp and pDst may then be partly written.
    try
    {
        GaussianBlurHorizontalProc horizontal(kernel, pTemp, pSrc);
        horizontal.Run();
        GaussianBlurVerticalProc vertical(kernel, pDst, pTemp);
        vertical.Run();
    }
    catch (...)
    {
        return 3;
    }
    return 0;
}

} // namespace KovaraGL
