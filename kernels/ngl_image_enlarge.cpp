/*
 * Resizes images by exactly two in either direction, for pixels of 8, 16, 24 or 32 bits. Both
 * entry points first check that the two sizes and depths match, then work row by row through the
 * target. Pixels are plainly copied unless the depth is 32 bits and the processor has SSE, in
 * which case neighbours are averaged with MMX registers. Doubling runs in two passes: the even
 * target rows come from the source, and the odd rows are then built from those finished even rows,
 * so the passes cannot be swapped.
 */
#include "kernels/ngl_image_enlarge.h"
#include "base/nsl_processor.h"

#include <cstring>
#include <mmintrin.h>
#include <xmmintrin.h>

namespace {

// The z-buffer format: its words are depths, never averaged.
constexpr uint32_t kFormatZ = 0x2005;

uint8_t *Row(const NGL_IMAGE_INFO *image, int32_t y)
{
    // The product is formed in 64 bits so that a large image does not overflow the row offset.
    return image->pixels + int64_t(y) * image->bytesPerLine;
}

bool ByteDepth(uint32_t bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

bool Usable(const NGL_IMAGE_INFO *image)
{
    return image != nullptr && image->pixels != nullptr && image->width > 0 && image->height > 0;
}

bool SseEnabled()
{
    // The averaging kernels are compiled for SSE function by function, so they may run only after
    // this runtime check.
    return (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0;
}

// Each of the first count source pixels into two neighbouring target pixels.
void DuplicatePixels(uint8_t *target, const uint8_t *source, int32_t count, uint32_t bytes)
{
    for (int32_t i = 0; i < count; ++i, source += bytes, target += 2 * bytes)
    {
        std::memcpy(target, source, bytes);
        std::memcpy(target + bytes, source, bytes);
    }
}

// Target pixels 2i and 2i+1 for the first count pixels of a 32-bit row:
// the rounded mean of s(i-1) and s(i) (s(-1) being s(0)), then s(i); the
// pairs bypass the cache.
__attribute__((target("sse"))) void DoubleRowAveraged(uint8_t *target, const uint8_t *source, int32_t count)
{
    const uint32_t *s = reinterpret_cast<const uint32_t *>(source);
    __m64 *t = reinterpret_cast<__m64 *>(target);
    // Starting with s[0] makes the first mean equal to the first pixel; the count test avoids
    // reading an empty row.
    uint32_t previous = count > 0 ? s[0] : 0;
    for (int32_t i = 0; i < count; ++i)
    {
        const __m64 current = _mm_cvtsi32_si64(int(s[i]));
        const __m64 mean = _mm_avg_pu8(_mm_cvtsi32_si64(int(previous)), current);
        // The mean goes into the low half, which is the left pixel of the pair, and the source
        // pixel into the high half.
        _mm_stream_pi(t + i, _mm_unpacklo_pi32(mean, current));
        previous = s[i];
    }
}

// The rounded byte-wise mean of two rows, in 8-byte steps; returns the
// number of bytes done.
__attribute__((target("sse"))) uint32_t AverageRows(uint8_t *target, const uint8_t *above, const uint8_t *below,
                                                    uint32_t bytes)
{
    const uint32_t steps = bytes / 8;
    for (uint32_t i = 0; i < steps; ++i)
    {
        __m64 a, b;
        std::memcpy(&a, above + 8 * i, 8);
        std::memcpy(&b, below + 8 * i, 8);
        const __m64 mean = _mm_avg_pu8(a, b);
        std::memcpy(target + 8 * i, &mean, 8);
    }
    return steps * 8;
}

// Leaves the MMX state and orders the streaming stores.
__attribute__((target("sse"))) void EndMmx()
{
    // MMX shares its registers with the x87 unit, so floating-point code run later depends on this
    // state being cleared.
    _mm_sfence();
    _mm_empty();
}

// The truncated byte-wise mean of the 2 x 2 block of 32-bit pixels at
// top[0..1] and bottom[0..1].
__attribute__((target("sse"))) uint32_t BlockMean(const uint8_t *top, const uint8_t *bottom)
{
    __m64 a, b;
    std::memcpy(&a, top, 8);
    std::memcpy(&b, bottom, 8);
    const __m64 zero = _mm_setzero_si64();
    // Bytes are widened to 16 bits because four of them can add up to 1020. Values 1, 2, 2 and 2
    // give 7, and 7 >> 2 is 1.
    __m64 sum = _mm_add_pi16(_mm_unpacklo_pi8(a, zero), _mm_unpackhi_pi8(a, zero));
    sum = _mm_add_pi16(sum, _mm_add_pi16(_mm_unpacklo_pi8(b, zero), _mm_unpackhi_pi8(b, zero)));
    return uint32_t(_mm_cvtsi64_si32(_mm_packs_pu16(_mm_srli_pi16(sum, 2), zero)));
}

} // namespace

NSL_API int32_t nglEnlargeDoubleImageBuffer(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source)
{
    // The source size is half the target size rounded up, so a target 11 wide needs a source 6
    // wide.
    if (!Usable(target) || !Usable(source) || source->width != (target->width + 1) >> 1 ||
        source->height != (target->height + 1) >> 1 || source->bitsPerPixel != target->bitsPerPixel)
        return 3;
    const uint32_t bits = target->bitsPerPixel;
    if (!ByteDepth(bits))
        return 0;
    const uint32_t bytes = bits / 8;
    const bool averaged = bits == 32 && SseEnabled();
    const bool oddWidth = (target->width & 1) != 0;
    // Counts the source pixels that yield a full pair; with an odd target width the last one is
    // written only once.
    const int32_t n = source->width - (oddWidth ? 1 : 0);
    const uint32_t rowBytes = uint32_t(target->width) * bytes;

    for (int32_t y = 0; y < source->height; ++y)
    {
        const uint8_t *s = Row(source, y);
        uint8_t *t = Row(target, 2 * y);
        // Only whole groups of four are averaged and the rest are duplicated. For a target width
        // of 11, n is 5: pixels 0 to 3 are averaged, pixel 4 fills columns 8 and 9, and pixel 5
        // fills column 10.
        const int32_t done = averaged ? n / 4 * 4 : 0;
        if (done > 0)
            DoubleRowAveraged(t, s, done);
        DuplicatePixels(t + 2 * done * bytes, s + done * bytes, n - done, bytes);
        if (oddWidth)
            std::memcpy(t + 2 * n * bytes, s + n * bytes, bytes);
    }
    for (int32_t y = 0; y + 1 < source->height; ++y)
    {
        uint8_t *t = Row(target, 2 * y + 1);
        const uint8_t *above = Row(target, 2 * y);
        const uint32_t done = averaged ? AverageRows(t, above, Row(target, 2 * y + 2), rowBytes) : 0;
        // Copies what the averaging left over from the row above: 4 bytes for an odd width, or the
        // entire row when nothing was averaged.
        std::memcpy(t + done, above + done, rowBytes - done);
    }
    // An even height leaves the last row without an even row below it, so it repeats the one
    // above.
    if ((target->height & 1) == 0)
        std::memcpy(Row(target, target->height - 1), Row(target, target->height - 2), rowBytes);
    if (averaged)
        EndMmx();
    return 0;
}

NSL_API int32_t nglEnlargeHalfImageBuffer(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source)
{
    // Halving rounds down, so an odd last source column or row is never read. A source one pixel
    // wide or high would need an empty target, which is rejected with 3.
    if (!Usable(target) || !Usable(source) || target->width != source->width >> 1 ||
        target->height != source->height >> 1 || source->bitsPerPixel != target->bitsPerPixel)
        return 3;
    const uint32_t bits = target->bitsPerPixel;
    if (!ByteDepth(bits))
        return 0;
    const uint32_t bytes = bits / 8;
    const bool averaged = bits == 32 && SseEnabled() && source->format != kFormatZ;
    for (int32_t y = 0; y < target->height; ++y)
    {
        const uint8_t *top = Row(source, 2 * y);
        const uint8_t *bottom = Row(source, 2 * y + 1);
        uint8_t *t = Row(target, y);
        for (int32_t x = 0; x < target->width; ++x, t += bytes, top += 2 * bytes, bottom += 2 * bytes)
        {
            if (averaged)
            {
                const uint32_t mean = BlockMean(top, bottom);
                // Without averaging, the top-left pixel of each 2 x 2 block stands for the whole
                // block.
                std::memcpy(t, &mean, 4);
            }
            else
                std::memcpy(t, top, bytes);
        }
    }
    if (averaged)
        EndMmx();
    return 0;
}
