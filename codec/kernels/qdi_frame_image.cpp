// Whole-frame QDI kernels: copy, average, sum of absolute differences and
// smoothing, each in a plain form and the SIMD forms the flag word selects.
#include "codec/kernels/qdi_frame_image.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"

#include <cstring>
#include <emmintrin.h>

namespace {

// Null fails here as well, so the kernels test this before SameSize, which dereferences both
// images.
bool HasSupportedDepth(const NGL_IMAGE_INFO *image)
{
    return image != nullptr && (image->bitsPerPixel == 24 || image->bitsPerPixel == 32);
}

bool SameSize(const NGL_IMAGE_INFO *a, const NGL_IMAGE_INFO *b)
{
    return a->width == b->width && a->height == b->height;
}

int32_t BytesPerPixel(const NGL_IMAGE_INFO *image)
{
    return image->bitsPerPixel / 8;
}

uint8_t *Line(const NGL_IMAGE_INFO *image, int32_t y)
{
    // The row number is widened before the multiplication, so the offset is not limited to 32 bits
    // on a 64-bit build, and a negative pitch steps backwards in memory.
    return static_cast<uint8_t *>(image->pixels) + static_cast<intptr_t>(y) * image->bytesPerLine;
}

// (a + b) >> 1 per byte, sixteen at a time.
inline __m128i AverageDown(__m128i a, __m128i b)
{
    // _mm_avg_epu8 rounds up, and the low bit of a ^ b is set exactly when the sum is odd, so
    // subtracting it rounds down instead. For 3 and 6 the average is 5, 3 ^ 6 has its low bit set,
    // and the result is 4.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void Store(uint8_t *p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

template <bool RoundUp> inline uint8_t Half(uint32_t a, uint32_t b)
{
    // The sum is formed in 32 bits, so 255 + 255 + 1 does not wrap before the shift.
    return static_cast<uint8_t>((a + b + (RoundUp ? 1 : 0)) >> 1);
}

// Rounds the same way as Half, so the vector part of a line and its byte-wise tail agree.
template <bool RoundUp> inline __m128i HalfSimd(__m128i a, __m128i b)
{
    if constexpr (RoundUp)
        return _mm_avg_epu8(a, b);
    else
        return AverageDown(a, b);
}

// ---- Smoothing -------------------------------------------------------------

// Horizontal [1 2 1] / 4 of one line of width 4-byte pixels; the first and
// last pixels are copied.
template <bool RoundUp, bool Simd>
void FilterLine(uint8_t *out, const uint8_t *in, int32_t width)
{
    const int32_t bytes = width * 4;
    std::memcpy(out, in, 4);
    int32_t i = 4;
    if constexpr (Simd) {
        // A vector also reads the pixel on either side, up to byte i + 19. The bound keeps that
        // read inside the line and leaves the last pixel to the copy below.
        for (; i + 16 <= bytes - 4; i += 16) {
            const __m128i outer = HalfSimd<RoundUp>(Load(in + i - 4), Load(in + i + 4));
            Store(out + i, HalfSimd<RoundUp>(outer, Load(in + i)));
        }
    }
    // Averaging the outer pair first and the centre second gives the weights 1, 2, 1 over 4. Each
    // halving rounds by itself: neighbours 1 and 4 around a centre of 2 give 2, then 2 when
    // rounding down, but 3, then 3 when rounding up.
    for (; i < bytes - 4; ++i)
        out[i] = Half<RoundUp>(Half<RoundUp>(in[i - 4], in[i + 4]), in[i]);
    // A line of one pixel was already copied whole by the first memcpy.
    if (width > 1)
        std::memcpy(out + bytes - 4, in + bytes - 4, 4);
}

// The vertical half of the filter. Neighbours share one byte index in three rows, so no pixel at
// the ends of a line needs special treatment and every byte is filtered.
template <bool RoundUp, bool Simd>
void FilterColumn(uint8_t *out, const uint8_t *above, const uint8_t *centre, const uint8_t *below,
                  int32_t bytes)
{
    int32_t i = 0;
    if constexpr (Simd) {
        for (; i + 16 <= bytes; i += 16)
            Store(out + i, HalfSimd<RoundUp>(HalfSimd<RoundUp>(Load(above + i), Load(below + i)),
                                             Load(centre + i)));
    }
    for (; i < bytes; ++i)
        out[i] = Half<RoundUp>(Half<RoundUp>(above[i], below[i]), centre[i]);
}

// One area of width x height 4-byte pixels from source rows to destination
// rows (which may be the same rows): every source line is filtered into a
// buffer before the destination line that replaces it is written.
template <bool RoundUp, bool Simd>
void SmoothArea(uint8_t *dst, int32_t dstPitch, const uint8_t *src, int32_t srcPitch, int32_t width,
                int32_t height, uint8_t *buffers, int32_t bufferPitch)
{
    const int32_t bytes = width * 4;
    // When row y is written, these hold the horizontally filtered rows y - 1, y and y + 1, in that
    // order.
    uint8_t *lines[3] = {buffers, buffers + bufferPitch, buffers + 2 * bufferPitch};
    auto source = [&](int32_t y) { return src + static_cast<intptr_t>(y) * srcPitch; };
    auto target = [&](int32_t y) { return dst + static_cast<intptr_t>(y) * dstPitch; };

    FilterLine<RoundUp, Simd>(lines[0], source(0), width);
    if (height > 1)
        FilterLine<RoundUp, Simd>(lines[1], source(1), width);
    // The top row has no row above it, so it gets the horizontal filter only.
    std::memcpy(target(0), lines[0], bytes);
    for (int32_t y = 1; y < height - 1; ++y) {
        // Row y + 1 is read before row y is written, and row y itself is already in a buffer. This
        // order is what lets source and destination be the same rows.
        FilterLine<RoundUp, Simd>(lines[2], source(y + 1), width);
        FilterColumn<RoundUp, Simd>(target(y), lines[0], lines[1], lines[2], bytes);
        // Only the pointers rotate; the buffer of the oldest row is refilled in the next pass.
        uint8_t *oldest = lines[0];
        lines[0] = lines[1];
        lines[1] = lines[2];
        lines[2] = oldest;
    }
    // lines[1] holds the last row at this point, either from the setup when the height is 2 or
    // from the final rotation. Like the top row it is filtered horizontally only.
    if (height > 1)
        std::memcpy(target(height - 1), lines[1], bytes);
}

// The form is chosen for each area, not for the image. With SSE and an image 35 pixels wide, a run
// reaching the right edge has an odd width and takes the plain form, while a run of one full block
// takes the SSE form.
void SmoothAreaByForm(uint8_t *dst, int32_t dstPitch, const uint8_t *src, int32_t srcPitch,
                      int32_t width, int32_t height, uint8_t *buffers, int32_t bufferPitch)
{
    // The SSE form rounds up and serves even widths only; the MMX form
    // rounds down like the plain one and gives its results.
    if ((width & 1) == 0 && (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0)
        SmoothArea<true, true>(dst, dstPitch, src, srcPitch, width, height, buffers, bufferPitch);
    else if ((width & 1) == 0 && (nglGetProcessorType() & NSL_PROCESSOR_MMX) != 0)
        SmoothArea<false, true>(dst, dstPitch, src, srcPitch, width, height, buffers, bufferPitch);
    else
        SmoothArea<false, false>(dst, dstPitch, src, srcPitch, width, height, buffers, bufferPitch);
}

// ---- Sum of absolute differences ------------------------------------------

uint64_t SumLinePlain(const uint8_t *a, int32_t stepA, const uint8_t *b, int32_t stepB, int32_t width)
{
    uint64_t sum = 0;
    // Separate steps allow a 24-bit line to be compared with a 32-bit one; the fourth byte is
    // passed over.
    for (int32_t x = 0; x < width; ++x, a += stepA, b += stepB)
        for (int k = 0; k < 3; ++k)
            sum += a[k] > b[k] ? a[k] - b[k] : b[k] - a[k];
    return sum;
}

// Equal depths, bytes a multiple of 8; mask selects the bytes counted.
uint64_t SumLineSimd(const uint8_t *a, const uint8_t *b, int32_t bytes, __m128i mask)
{
    // _mm_sad_epu8 leaves one partial sum in each 64-bit half, so the halves are accumulated
    // separately and joined at the end.
    __m128i total = _mm_setzero_si128();
    int32_t i = 0;
    for (; i + 16 <= bytes; i += 16)
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_and_si128(Load(a + i), mask),
                                                  _mm_and_si128(Load(b + i), mask)));
    // As bytes is a multiple of 8, a remainder is exactly 8 bytes. The half-width load stays
    // inside the line and zeroes the upper half of both operands, which then adds nothing.
    if (i < bytes) {
        const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + i));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + i));
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_and_si128(va, mask), _mm_and_si128(vb, mask)));
    }
    uint64_t parts[2];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(parts), total);
    return parts[0] + parts[1];
}

} // namespace

int32_t qdiCopyImage(NGL_IMAGE_INFO *destination, const NGL_IMAGE_INFO *source)
{
    // Null source pixels are not refused here, because they ask for the clearing below.
    if (!HasSupportedDepth(destination) || !HasSupportedDepth(source) || !SameSize(destination, source)
        || destination->pixels == nullptr)
        return 1;
    const int32_t width = destination->width;
    const int32_t height = destination->height;
    if (width <= 0 || height <= 0)
        return 0;
    const int32_t dstStep = BytesPerPixel(destination);
    const int32_t srcStep = BytesPerPixel(source);
    if (source->pixels == nullptr) {
        for (int32_t y = 0; y < height; ++y)
            std::memset(Line(destination, y), 0, static_cast<size_t>(width) * dstStep);
        return 0;
    }
    // The pitch and depth must match too, since the same start address with another layout
    // describes different rows.
    if (source->pixels == destination->pixels && source->bytesPerLine == destination->bytesPerLine
        && dstStep == srcStep)
        return 0;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *out = Line(destination, y);
        const uint8_t *in = Line(source, y);
        if (dstStep == srcStep) {
            // memmove permits the two rows to overlap.
            std::memmove(out, in, static_cast<size_t>(width) * dstStep);
            continue;
        }
        for (int32_t x = 0; x < width; ++x, out += dstStep, in += srcStep) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return 0;
}

int32_t qdiAverageImages(NGL_IMAGE_INFO *destination, const NGL_IMAGE_INFO *sourceA,
                         const NGL_IMAGE_INFO *sourceB)
{
    if (!HasSupportedDepth(destination) || !HasSupportedDepth(sourceA) || !HasSupportedDepth(sourceB)
        || !SameSize(destination, sourceA) || !SameSize(destination, sourceB)
        || destination->pixels == nullptr || sourceA->pixels == nullptr || sourceB->pixels == nullptr)
        return 1;
    const int32_t width = destination->width;
    const int32_t height = destination->height;
    if (width <= 0 || height <= 0)
        return 0;
    const int32_t d = BytesPerPixel(destination);
    const int32_t a = BytesPerPixel(sourceA);
    const int32_t b = BytesPerPixel(sourceB);
    const bool all32 = d == 4 && a == 4 && b == 4;
    // Equal depths make every line one run of bytes; 24-bit images keep no
    // fourth byte to preserve.
    const bool contiguous = all32 || (d == 3 && a == 3 && b == 3);
    // Only equal depths allow this, because a byte index then means the same channel in all three
    // images.
    const bool simd = contiguous && (nglGetProcessorType() & NSL_PROCESSOR_MMX) != 0;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t *out = Line(destination, y);
        const uint8_t *pa = Line(sourceA, y);
        const uint8_t *pb = Line(sourceB, y);
        if (contiguous) {
            const int32_t bytes = width * d;
            int32_t i = 0;
            if (simd)
                for (; i + 16 <= bytes; i += 16)
                    Store(out + i, AverageDown(Load(pa + i), Load(pb + i)));
            // Finishes the tail of fewer than 16 bytes, or does the whole line without SIMD, with
            // the same rounding as AverageDown.
            for (; i < bytes; ++i)
                out[i] = Half<false>(pa[i], pb[i]);
            continue;
        }
        // With mixed depths each pointer advances by its own pixel size, and only three bytes are
        // written per pixel.
        for (int32_t x = 0; x < width; ++x, out += d, pa += a, pb += b)
            for (int k = 0; k < 3; ++k)
                out[k] = Half<false>(pa[k], pb[k]);
    }
    return 0;
}

uint32_t qdiSumAbsoluteDifference(const NGL_IMAGE_INFO *imageA, const NGL_IMAGE_INFO *imageB)
{
    if (!HasSupportedDepth(imageA) || !HasSupportedDepth(imageB) || !SameSize(imageA, imageB)
        || imageA->pixels == nullptr || imageB->pixels == nullptr)
        return QDI_SAD_ERROR;
    const int32_t width = imageA->width;
    const int32_t height = imageA->height;
    if (width <= 0 || height <= 0)
        return 0;
    const int32_t a = BytesPerPixel(imageA);
    const int32_t b = BytesPerPixel(imageB);
    const int32_t bytes = width * a;
    // SumLineSimd needs matching byte positions and a length divisible by 8. At 24 bits a width of
    // 8 gives 24 bytes and qualifies; a width of 5 gives 15 and takes the plain form.
    const bool simd = (nglGetProcessorType() & NSL_PROCESSOR_SSE) != 0 && a == b && bytes % 8 == 0;
    __m128i mask = _mm_set1_epi8(static_cast<char>(0xFF));
    // In little-endian order this clears the fourth byte of each pixel on both sides. Lines of
    // 24-bit pixels keep the full mask, as every byte there is a colour.
    if (a == 4 && (imageA->format & NGL_FORMAT_FLAG_ALPHA) == 0)
        mask = _mm_set1_epi32(0x00FFFFFF);
    // The sum is kept wide and saturated: a wrapped 32-bit sum could pass
    // for a small difference.
    uint64_t sum = 0;
    // Once the sum reaches the limit the answer is settled, so the remaining lines are skipped.
    for (int32_t y = 0; y < height && sum < QDI_SAD_ERROR; ++y) {
        if (simd)
            sum += SumLineSimd(Line(imageA, y), Line(imageB, y), bytes, mask);
        else
            sum += SumLinePlain(Line(imageA, y), a, Line(imageB, y), b, width);
    }
    // The largest real answer is 0x7FFFFFFE, which keeps it distinct from the error value.
    return sum >= QDI_SAD_ERROR ? QDI_SAD_ERROR - 1 : static_cast<uint32_t>(sum);
}

void qdiSmoothImage(NGL_IMAGE_INFO *destination, const NGL_IMAGE_INFO *source, const uint8_t *blockMask)
{
    if (destination == nullptr || destination->pixels == nullptr)
        return;
    const NGL_IMAGE_INFO *from = source != nullptr ? source : destination;
    const int32_t width = destination->width;
    const int32_t height = destination->height;
    // With a null source the destination already holds the image, so nothing has to be done.
    auto copyOnly = [&] {
        if (source != nullptr)
            qdiCopyImage(destination, source);
    };
    if (destination->bitsPerPixel != 32 || width < 2 || height < 2 || from->bitsPerPixel != 32
        || !SameSize(destination, from) || from->pixels == nullptr) {
        copyOnly();
        return;
    }
    // Rounds the line up to a multiple of 16 bytes: a width of 5 gives 20 + 15 = 35, masked to 32.
    // It is sized for the full image width, so every narrower area fits the same three buffers.
    const int32_t bufferPitch = (width * 4 + 15) & ~15;
    uint8_t *buffers = static_cast<uint8_t *>(
        nslHeapAllocate(nullptr, static_cast<uint32_t>(bufferPitch) * 3, NSL_HEAP_FAIL_SILENTLY));
    if (buffers == nullptr) {
        copyOnly();
        return;
    }
    if (blockMask == nullptr) {
        SmoothAreaByForm(Line(destination, 0), destination->bytesPerLine, Line(from, 0), from->bytesPerLine,
                         width, height, buffers, bufferPitch);
    } else {
        // Marked rectangles are smoothed in place, so the rest of the
        // destination first takes the source as it is.
        if (from != destination)
            qdiCopyImage(destination, from);
        // Partial blocks at the right and bottom edges count as blocks: a width of 40 gives 55 /
        // 16 = 3 columns.
        const int32_t columns = (width + 15) / 16;
        const int32_t rows = (height + 15) / 16;
        const int32_t pitch = destination->bytesPerLine;
        for (int32_t row = 0; row < rows; ++row) {
            const uint8_t *marks = blockMask + static_cast<size_t>(row) * columns;
            for (int32_t column = 0; column < columns;) {
                if (marks[column] == 0) {
                    ++column;
                    continue;
                }
                // Adjacent marked blocks are joined into one rectangle, so pixels at the borders
                // inside the run are still filtered with their neighbours across them.
                int32_t run = 0;
                while (column + run < columns && marks[column + run] != 0)
                    ++run;
                const int32_t x = 16 * column;
                // The last block may be cut short. With a width of 40 and marks 0, 1, 1, the run
                // starts at x = 16 and its 32 pixels are limited to 24.
                const int32_t areaWidth = run * 16 < width - x ? run * 16 : width - x;
                const int32_t areaHeight = 16 < height - 16 * row ? 16 : height - 16 * row;
                uint8_t *area = Line(destination, 16 * row) + x * 4;
                // Source and destination are the same rows here, which the buffering in SmoothArea
                // permits.
                SmoothAreaByForm(area, pitch, area, pitch, areaWidth, areaHeight, buffers, bufferPitch);
                column += run;
            }
        }
    }
    // Both branches end here, so the buffers shared by all areas are released once.
    nslHeapFree(nullptr, buffers, 0);
}
