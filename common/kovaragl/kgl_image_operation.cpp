/*
 * Works on raw pixel buffers supplied by the caller: fills, copies, premultiplied 32-bit blends,
 * halving, quarter turns and masks. The two-image blends share one path: ForEachRowPair32 clips
 * both buffers and chooses the row order, and the row functions then use SSE2 or a scalar loop
 * depending on the processor. Both kinds may handle parts of the same row, so their results have
 * to match bit for bit. Zero means done, while other results report missing pixels, an unfit
 * layout or an empty area. Nothing here allocates memory or keeps state between calls.
 */
#include "common/kovaragl/kgl_image_operation.h"

#include "base/nsl_processor.h"
#include "common/kovaragl/kernels/kgl_blend_rows.h"

#include <cstring>
#include <emmintrin.h>

namespace KovaraGL {

namespace {

inline uint8_t *RowOf(const KGLImageBuffer &buffer, int32_t row)
{
    // The row is widened before multiplying, so large buffers do not overflow 32 bits and a
    // negative pitch steps backwards correctly.
    return buffer.ptrBuffer + (intptr_t)row * buffer.pitchLine;
}

inline uint32_t Alpha(uint32_t pixel)
{
    return pixel >> 24;
}

// Sets each byte lane of the sum to 255 where it carried past 255; the
// lanes are bits 0-8 and 16-24 of sum.
inline uint32_t SaturateLanes(uint32_t sum)
{
    // Two bytes add up to at most 510, so a lane carries one bit at most. For 200 + 100 the lane
    // holds 0x12C; its carry 0x100 less 0x001 gives 0xFF, which is ORed in and leaves 255 after
    // the mask.
    uint32_t carry = sum & 0x01000100u;
    return (sum | (carry - (carry >> 8))) & 0x00FF00FFu;
}

// Per-channel floor average of two pixels.
inline uint32_t Average(uint32_t a, uint32_t b)
{
    // Masking with 0x7F drops the bit that a shift brings in from the neighbouring byte. The last
    // term restores the one lost when both inputs are odd: 5 and 3 give 2 + 1 + 1 = 4, while 5 and
    // 4 give 2 + 2 = 4.
    return ((a >> 1) & 0x7F7F7F7Fu) + ((b >> 1) & 0x7F7F7F7Fu) + (a & b & 0x01010101u);
}

// Runs fn (dst row, src row, count) over every row pair of the clipped
// views of a 32-bit two-image operation.  Rows are taken in the order that
// keeps an overlapping source intact (bottom up when the destination lies
// below it).
template <class Fn>
int ForEachRowPair32(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect, Fn fn)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    if (pDst->pitchPixel != 4 || pSrc->pitchPixel != 4)
        return 3;
    KGLImageBuffer dst, src;
    // Clipping works on copies of the descriptors, so the caller's buffers keep their size and
    // address. Any nonzero clip result is returned as it is, before a pixel is touched.
    int result = kglClipImageBuffers(&dst, &src, pDst, pSrc, x, y, pSrcRect);
    if (result != 0)
        return result;
    if (dst.ptrBuffer == nullptr || src.ptrBuffer == nullptr)
        return 3;
    // Rows without a gap between them, in blocks apart (or the same block):
    // every pixel is its own, so the whole block is one row.
    const uint32_t nWidth = (uint32_t)dst.width;
    // A clipped view narrower than its buffer has a pitch larger than its width and fails this
    // test, as it must, since the gap holds pixels outside the view. When it passes, 100 by 50
    // pixels become one call with a count of 5000.
    if (dst.height > 1 && dst.pitchLine == (int32_t)(4 * nWidth) && src.pitchLine == dst.pitchLine)
    {
        uint32_t *d = reinterpret_cast<uint32_t *>(dst.ptrBuffer);
        const uint32_t *s = reinterpret_cast<const uint32_t *>(src.ptrBuffer);
        const uint32_t nPixels = nWidth * (uint32_t)dst.height;
        // Blocks that partly overlap must not be merged: as one long row they would lose the row
        // order that the loop below relies on.
        if (d + nPixels <= s || s + nPixels <= d || d == s)
        {
            fn(d, s, nPixels);
            return 0;
        }
    }
    // Going upward, the last row is written first. When an image is moved down by one row within
    // itself, row 9 is read from row 8 before row 8 is overwritten.
    const bool upward = dst.ptrBuffer > src.ptrBuffer;
    for (int32_t n = 0; n < dst.height; ++n)
    {
        int32_t i = upward ? dst.height - 1 - n : n;
        fn(reinterpret_cast<uint32_t *>(RowOf(dst, i)), reinterpret_cast<const uint32_t *>(RowOf(src, i)), nWidth);
    }
    return 0;
}

// Rows that may be read four pixels at a time: apart, or the same row
// (each pixel then depends on its own words only).
inline bool RowsApart(const uint32_t *d, const uint32_t *s, uint32_t count)
{
    return d + count <= s || s + count <= d || d == s;
}

// Runs the 128-bit row when SSE2 is on and the rows allow it; the scalar
// rule takes what is left.
template <class Wide, class Scalar>
void RunRow(bool bWide, uint32_t *d, const uint32_t *s, uint32_t count, Wide wide, Scalar scalar)
{
    uint32_t j = 0;
    // The wide function returns how many pixels it finished, and the scalar function starts there:
    // if it reports 8 of 10, two are left. A short or overlapping row keeps j at 0 and is done
    // entirely by the scalar rule.
    if (bWide && count >= 4 && RowsApart(d, s, count))
        j = wide(d, s, count);
    scalar(d + j, s + j, count - j);
}

inline bool WideRows()
{
    return (nglGetProcessorType() & NSL_PROCESSOR_SSE2) != 0;
}

} // namespace

uint32_t kglBlendPremultipliedColor(uint32_t d, uint32_t s)
{
    // The weight of the backdrop runs from 256 for a transparent s to 1 for an opaque one. The
    // first leaves d exactly as it was, because d * 256 >> 8 is d; the second shifts every channel
    // of d to zero and leaves s.
    const uint32_t k = 256 - Alpha(s);
    // Red and blue are scaled in one multiplication. They lie 16 bits apart and 255 * 256 still
    // fits in 16 bits, so neither product reaches the other.
    uint32_t rb = (s & 0x00FF00FFu) + ((((d & 0x00FF00FFu) * k) >> 8) & 0x00FF00FFu);
    uint32_t g = ((s >> 8) & 0xFF) + ((((d >> 8) & 0xFF) * k) >> 8);
    if (g > 255)
        g = 255;
    // Transparency is multiplied instead of opacity, so an opaque backdrop stays at exactly 255.
    // With both alphas at 128, k is 128, 127 * 128 >> 8 is 63, and the result is 192.
    uint32_t a = 255 - (((255 - Alpha(d)) * k) >> 8);
    // The sum can pass 255 when a channel of s is larger than its alpha allows, so red and blue
    // are limited here as green was above.
    return SaturateLanes(rb) | (g << 8) | (a << 24);
}

uint32_t kglAddColorSaturated(uint32_t a, uint32_t b)
{
    // The bytes are split into two words with a free byte above each lane to catch the carry.
    // Alpha is added and limited like the colours.
    uint32_t rb = SaturateLanes((a & 0x00FF00FFu) + (b & 0x00FF00FFu));
    uint32_t ag = SaturateLanes(((a >> 8) & 0x00FF00FFu) + ((b >> 8) & 0x00FF00FFu));
    return rb | (ag << 8);
}

int kglFillImageBuffer(KGLImageBuffer *pBuffer, const void *pPixel, const KGLImageRect *pRect)
{
    if (pBuffer == nullptr || pPixel == nullptr)
        return 3;
    KGLImageBuffer view;
    // All later steps use the view, which covers pRect within the buffer; if no view can be made,
    // nothing is written.
    if (!kglSetImageBufferView(&view, pBuffer, pRect))
        return 1;
    if (view.pitchPixel < 1 || view.pitchPixel > 4)
        return 1;
    if (view.ptrBuffer == nullptr)
        return 3;
    uint32_t value;
    // A three-byte pixel is read as four bytes, so pPixel must have four readable bytes in that
    // case. For pitches of 1 and 2 just the low bytes of value are set, and the branches below use
    // no others.
    std::memcpy(&value, pPixel, view.pitchPixel == 3 ? 4 : view.pitchPixel);
    for (int32_t i = 0; i < view.height; ++i)
    {
        uint8_t *pRow = RowOf(view, i);
        switch (view.pitchPixel)
        {
        case 4:
            for (int32_t j = 0; j < view.width; ++j)
                std::memcpy(pRow + 4 * j, &value, 4);
            break;
        case 3:
            for (int32_t j = 0; j < view.width; ++j)
            {
                // Written byte by byte, because a four-byte store would spill into the next pixel
                // and, at the end of the row, past it.
                pRow[3 * j] = (uint8_t)value;
                pRow[3 * j + 1] = (uint8_t)(value >> 8);
                pRow[3 * j + 2] = (uint8_t)(value >> 16);
            }
            break;
        case 2:
        {
            uint16_t half = (uint16_t)value;
            for (int32_t j = 0; j < view.width; ++j)
                std::memcpy(pRow + 2 * j, &half, 2);
            break;
        }
        default:
        {
            // Pixels smaller than a byte are filled as whole bytes, rounded up: ten pixels of
            // depth 1 take two bytes. The byte in pPixel must therefore already hold the pattern
            // for all pixels it covers.
            uint32_t bytes = view.depth < 8 ? ((uint32_t)view.width * view.depth + 7) / 8 : (uint32_t)view.width;
            std::memset(pRow, (uint8_t)value, bytes);
            break;
        }
        }
    }
    return 0;
}

int kglCopyImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    // Equal pixel pitch is the only match required. Bytes are moved unchanged, so images of
    // different formats need a conversion instead.
    if (pDst->pitchPixel != pSrc->pitchPixel)
        return 3;
    KGLImageBuffer dst, src;
    int result = kglClipImageBuffers(&dst, &src, pDst, pSrc, x, y, pSrcRect);
    if (result != 0)
        return result;
    if (dst.ptrBuffer == nullptr || src.ptrBuffer == nullptr)
        return 3;
    const uint32_t bytes = (uint32_t)dst.pitchPixel * (uint32_t)dst.width;
    // Overlap is handled at two levels: the row order protects rows that have not been read yet,
    // and memmove protects bytes within one row.
    const bool upward = dst.ptrBuffer > src.ptrBuffer;
    for (int32_t n = 0; n < dst.height; ++n)
    {
        int32_t i = upward ? dst.height - 1 - n : n;
        std::memmove(RowOf(dst, i), RowOf(src, i), bytes);
    }
    return 0;
}

int kglBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect)
{
    // The processor is asked once per call and the answer is captured, so all rows of the image
    // follow the same choice.
    const bool bWide = WideRows();
    return ForEachRowPair32(pDst, pSrc, x, y, pSrcRect, [bWide](uint32_t *d, const uint32_t *s, uint32_t count) {
        RunRow(bWide, d, s, count, kglBlendRowSse2, [](uint32_t *d, const uint32_t *s, uint32_t count) {
            for (uint32_t j = 0; j < count; ++j)
            {
                uint32_t sp = s[j];
                // Both shortcuts give what the full formula would give: a zero source leaves the
                // destination unchanged and an opaque one replaces it. They save work and do not
                // alter the result.
                if (sp == 0)
                    continue;
                d[j] = Alpha(sp) == 255 ? sp : kglBlendPremultipliedColor(d[j], sp);
            }
        });
    });
}

int kglBlendBackImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                            const KGLImageRect *pSrcRect)
{
    const bool bWide = WideRows();
    return ForEachRowPair32(pDst, pSrc, x, y, pSrcRect, [bWide](uint32_t *d, const uint32_t *s, uint32_t count) {
        RunRow(bWide, d, s, count, kglBlendBackRowSse2, [](uint32_t *d, const uint32_t *s, uint32_t count) {
            for (uint32_t j = 0; j < count; ++j)
            {
                // The roles are swapped compared with kglBlendImageBuffer: the destination is in
                // front and the source shows through from behind. An opaque destination pixel
                // therefore stays, and an empty one takes the source pixel whole.
                uint32_t dp = d[j];
                if (dp == 0)
                    d[j] = s[j];
                else if (Alpha(dp) != 255)
                    d[j] = kglBlendPremultipliedColor(s[j], dp);
            }
        });
    });
}

int kglAdditionalBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                  const KGLImageRect *pSrcRect)
{
    const bool bWide = WideRows();
    return ForEachRowPair32(pDst, pSrc, x, y, pSrcRect, [bWide](uint32_t *d, const uint32_t *s, uint32_t count) {
        RunRow(bWide, d, s, count, kglAddSaturatedRowSse2, [](uint32_t *d, const uint32_t *s, uint32_t count) {
            // Adding zero changes nothing, so such pixels are left unwritten. Channels that would
            // pass 255 stop there.
            for (uint32_t j = 0; j < count; ++j)
                if (s[j] != 0)
                    d[j] = kglAddColorSaturated(d[j], s[j]);
        });
    });
}

int kglMultiplierBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                                  const KGLImageRect *pSrcRect)
{
    const bool bWide = WideRows();
    return ForEachRowPair32(pDst, pSrc, x, y, pSrcRect, [bWide](uint32_t *d, const uint32_t *s, uint32_t count) {
        RunRow(bWide, d, s, count, kglMultiplyRowSse2, [](uint32_t *d, const uint32_t *s, uint32_t count) {
            for (uint32_t j = 0; j < count; ++j)
            {
                uint32_t sp = s[j];
                // Skipping white is exact, because (d + 1) * 255 >> 8 equals d for every byte
                // value.
                if (sp == 0xFFFFFFFFu)
                    continue;
                uint32_t dp = d[j], out = 0;
                // Adding one to d lets 255 act as one: d = 255 yields s itself, and d = 100 with s
                // = 128 gives 101 * 128 >> 8 = 50. Alpha is multiplied in the same way.
                for (int shift = 0; shift < 32; shift += 8)
                    out |= (((((dp >> shift) & 0xFF) + 1) * ((sp >> shift) & 0xFF)) >> 8) << shift;
                d[j] = out;
            }
        });
    });
}

namespace {

void AddNeighboursFrom(uint32_t j, uint32_t *d, const uint32_t *c, const uint32_t *s, const uint32_t *pAbove,
                       const uint32_t *pBelow, uint32_t count)
{
    for (; j < count; ++j)
    {
        // The row s is read one pixel beyond both ends, at s[-1] and s[count], so the caller must
        // provide a border there. The order of the additions does not matter, since each one stops
        // at 255.
        uint32_t sum = kglAddColorSaturated(c[j], s[j - 1]);
        sum = kglAddColorSaturated(sum, s[j + 1]);
        sum = kglAddColorSaturated(sum, pAbove[j]);
        d[j] = kglAddColorSaturated(sum, pBelow[j]);
    }
}

} // namespace

void kglAddNeighboursRow(uint32_t *d, const uint32_t *s, const uint32_t *pAbove, const uint32_t *pBelow, uint32_t count)
{
    // Here d is both the centre value and the result, so no pixel may be processed twice or its
    // neighbours would be added twice. The remainder is therefore left to the scalar loop,
    // starting at the first pixel not yet done.
    const uint32_t j = WideRows() ? kglAddNeighboursRowSse2(d, d, s, pAbove, pBelow, count) : 0;
    AddNeighboursFrom(j, d, d, s, pAbove, pBelow, count);
}

void kglAddNeighboursToRow(uint32_t *d, const uint32_t *c, const uint32_t *s, const uint32_t *pAbove,
                           const uint32_t *pBelow, uint32_t count)
{
    // With fewer than four pixels the closing group used below would begin before the start of the
    // row.
    if (!WideRows() || count < 4)
    {
        AddNeighboursFrom(0, d, c, s, pAbove, pBelow, count);
        return;
    }
    // d is read by nothing, so the last pixels are one more group of four
    // ending at the row's end, over some the groups before wrote alike.
    const uint32_t j = kglAddNeighboursRowSse2(d, c, s, pAbove, pBelow, count);
    if (j < count)
    {
        // With 10 pixels and 8 done, the closing group covers 6 to 9 and writes 6 and 7 again with
        // the same values. This holds only while c, s and the rows above and below do not overlap
        // d.
        const uint32_t k = count - 4;
        kglAddNeighboursRowSse2(d + k, c + k, s + k, pAbove + k, pBelow + k, 4);
    }
}

void kglHalfBlendRowScalar(uint32_t *pDst, const uint32_t *pSrc, uint32_t count)
{
    for (uint32_t j = 0; j < count; ++j)
        pDst[j] = Average(pDst[j], pSrc[j]);
}

namespace {

__attribute__((target("sse2"))) void HalfBlendRowSse2(uint32_t *pDst, const uint32_t *pSrc, uint32_t count)
{
    // A one in each byte picks out the lowest bit of d xor s, which is set when the sum is odd.
    // For 5 and 4 the instruction rounds up to 5, the odd bit is 1, and the difference is the
    // wanted 4.
    const __m128i ones = _mm_set1_epi8(1);
    uint32_t j = 0;
    for (; j + 8 <= count; j += 8)
    {
        // Unaligned loads and stores are needed because a row may begin at any pixel of a clipped
        // view.
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pDst + j));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pDst + j + 4));
        __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSrc + j));
        __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pSrc + j + 4));
        // The rounding-up average less the odd bit gives the floor.
        __m128i r0 = _mm_sub_epi8(_mm_avg_epu8(d0, s0), _mm_and_si128(_mm_xor_si128(d0, s0), ones));
        __m128i r1 = _mm_sub_epi8(_mm_avg_epu8(d1, s1), _mm_and_si128(_mm_xor_si128(d1, s1), ones));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pDst + j), r0);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pDst + j + 4), r1);
    }
    // The remaining pixels, at most seven, go through the scalar rule, which rounds down in the
    // same way, so no seam appears in the row.
    kglHalfBlendRowScalar(pDst + j, pSrc + j, count - j);
}

} // namespace

void kglHalfBlendRow(uint32_t *pDst, const uint32_t *pSrc, uint32_t count)
{
    // Eight at a time only when the rows do not overlap: an overlapping
    // source must be read pixel by pixel as the scalar rule reads it.
    const bool apart = pDst + count <= pSrc || pSrc + count <= pDst || pDst == pSrc;
    if (count >= 8 && apart && (nglGetProcessorType() & NSL_PROCESSOR_SSE2))
        HalfBlendRowSse2(pDst, pSrc, count);
    else
        kglHalfBlendRowScalar(pDst, pSrc, count);
}

int kglHalfBlendImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y,
                            const KGLImageRect *pSrcRect)
{
    return ForEachRowPair32(pDst, pSrc, x, y, pSrcRect, [](uint32_t *d, const uint32_t *s, uint32_t count) {
        kglHalfBlendRow(d, s, count);
    });
}

int kglEnlargeHalfImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    const int32_t pp = pSrc->pitchPixel;
    // Single-byte pixels are averaged as one value and four-byte pixels channel by channel; other
    // sizes are refused.
    if (pDst->pitchPixel != pp || (pp != 1 && pp != 4))
        return 3;
    if (pDst->ptrBuffer == nullptr || pSrc->ptrBuffer == nullptr)
        return 3;
    // Sizes are rounded up so that an odd last row or column is kept: a source of 5 by 3 gives 3
    // by 2. A smaller destination then limits both.
    int32_t H = (pSrc->height + 1) / 2, W = (pSrc->width + 1) / 2;
    if (pDst->height < H)
        H = pDst->height;
    if (pDst->width < W)
        W = pDst->width;
    if (H <= 0 || W <= 0)
        return 1;
    // Counts the output rows that have two source rows to draw from. With a source height of 5 and
    // H = 3 it is 2, as the last row has no partner. If the destination cut H to 2, the odd row is
    // not reached and both rows are full.
    const int32_t hp = (pSrc->height & 1) && pSrc->height < 2 * H ? H - 1 : H;
    const int32_t wp = (pSrc->width & 1) && pSrc->width < 2 * W ? W - 1 : W;
    for (int32_t i = 0; i < H; ++i)
    {
        const uint8_t *r0 = RowOf(*pSrc, 2 * i);
        // Without a partner row r1 stays on r0, so no address beyond the source is formed.
        const uint8_t *r1 = i < hp ? RowOf(*pSrc, 2 * i + 1) : r0;
        uint8_t *out = RowOf(*pDst, i);
        for (int32_t j = 0; j < W; ++j)
        {
            const bool fullCol = j < wp, fullRow = i < hp;
            if (pp == 4)
            {
                uint32_t p00, p01, p10, p11;
                std::memcpy(&p00, r0 + 8 * j, 4);
                p01 = p00;
                p10 = p00;
                if (fullCol)
                    std::memcpy(&p01, r0 + 8 * j + 4, 4);
                if (fullRow)
                    std::memcpy(&p10, r1 + 8 * j, 4);
                uint32_t v;
                if (fullCol && fullRow)
                {
                    std::memcpy(&p11, r1 + 8 * j + 4, 4);
                    // The average is rounded down at each of the two stages, while the single-byte
                    // branch rounds once. For 1, 0, 1 and 2 this can give 0 where the other gives
                    // 4 >> 2 = 1, so the two layouts may differ slightly.
                    v = Average(Average(p10, p11), Average(p00, p01));
                }
                else if (fullRow)
                    v = Average(p00, p10);
                else if (fullCol)
                    v = Average(p01, p00);
                else
                    v = p00;
                std::memcpy(out + 4 * j, &v, 4);
            }
            else
            {
                uint32_t p00 = r0[2 * j];
                uint32_t v;
                if (fullCol && fullRow)
                    v = (p00 + r0[2 * j + 1] + r1[2 * j] + r1[2 * j + 1]) >> 2;
                else if (fullRow)
                    v = (p00 + r1[2 * j]) >> 1;
                else if (fullCol)
                    v = (p00 + r0[2 * j + 1]) >> 1;
                else
                    v = p00;
                out[j] = (uint8_t)v;
            }
        }
    }
    return 0;
}

int kglOrthogonalRotateImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int degAngle)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 1;
    // The angle is rounded to the nearest quarter turn and reduced to 0 to 3. 450 gives 495 / 90 =
    // 5, which becomes 1; -90 gives -135 / 90 = -1, which becomes 3. The 64-bit sum prevents
    // overflow for angles near the limits of int.
    const int q = (degAngle >= 0 ? ((int64_t)degAngle + 45) / 90 : ((int64_t)degAngle - 45) / 90) & 3;
    const int32_t W = pSrc->width, H = pSrc->height;
    const bool swap = (q & 1) != 0;
    // The size must match exactly, because the loops below run over the destination and compute
    // source positions without further checks.
    if (pDst->width != (swap ? H : W) || pDst->height != (swap ? W : H) || pDst->depth != pSrc->depth)
        return 1;
    const uint32_t depth = pSrc->depth;
    if (depth != 8 && depth != 16 && depth != 24 && depth != 32)
        return 1;
    const int32_t bytes = (int32_t)depth / 8;
    if (pDst->pitchPixel < bytes || pSrc->pitchPixel < bytes)
        return 1;
    if (pDst->ptrBuffer == nullptr || pSrc->ptrBuffer == nullptr)
        return 3;
    for (int32_t y = 0; y < pDst->height; ++y)
    {
        uint8_t *out = RowOf(*pDst, y);
        for (int32_t x = 0; x < pDst->width; ++x)
        {
            // For each destination pixel the source position is looked up, so each one is written
            // exactly once. With row 0 at the top, case 1 puts the source's top right corner at
            // the top left, a counterclockwise turn, and the default case turns clockwise.
            int32_t sx, sy;
            switch (q)
            {
            case 0: sx = x; sy = y; break;
            case 1: sx = W - 1 - y; sy = x; break;
            case 2: sx = W - 1 - x; sy = H - 1 - y; break;
            default: sx = y; sy = H - 1 - x; break;
            }
            std::memcpy(out + (intptr_t)x * pDst->pitchPixel, RowOf(*pSrc, sy) + (intptr_t)sx * pSrc->pitchPixel,
                        bytes);
        }
    }
    return 0;
}

int kglMultiplyImageByMask(KGLImageBuffer *pDst, const KGLImageBuffer *pMask)
{
    if (pDst == nullptr || pMask == nullptr || pDst->pitchPixel != 4 || pMask->pitchPixel != 1)
        return 3;
    if (pDst->ptrBuffer == nullptr || pMask->ptrBuffer == nullptr)
        return 3;
    // Just the area shared by both buffers is scaled; destination pixels outside the mask keep
    // their values.
    const int32_t w = pDst->width < pMask->width ? pDst->width : pMask->width;
    const int32_t h = pDst->height < pMask->height ? pDst->height : pMask->height;
    if (w <= 0 || h <= 0)
        return 1;
    for (int32_t i = 0; i < h; ++i)
    {
        uint8_t *d = RowOf(*pDst, i);
        const uint8_t *m = RowOf(*pMask, i);
        for (int32_t j = 0; j < w; ++j)
        {
            uint32_t mv = m[j];
            // A full mask value would reproduce the pixel exactly, so it can be skipped.
            if (mv == 255)
                continue;
            // All four channels are scaled alike, which keeps premultiplied pixels valid. A mask
            // of 128 turns 200 into 128 * 201 >> 8 = 100, and a mask of 0 clears the pixel.
            for (int c = 0; c < 4; ++c)
                d[4 * j + c] = (uint8_t)((mv * (d[4 * j + c] + 1u)) >> 8);
        }
    }
    return 0;
}

int kglReduceBitMask(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    // Each destination pixel stands for a block of eight by eight bits, with sizes rounded up: a
    // source 20 bits wide needs 3 pixels.
    if (pDst->depth != 8 || pDst->pitchPixel != 1 || pSrc->depth != 1 || pSrc->width < 0 || pSrc->height < 0 ||
        pDst->width != (pSrc->width + 7) / 8 || pDst->height != (pSrc->height + 7) / 8)
        return 3;
    if (pDst->ptrBuffer == nullptr || pSrc->ptrBuffer == nullptr)
        return 3;
    uint8_t table[65];
    for (int n = 0; n <= 64; ++n)
    {
        // Maps the number of set bits to coverage. 32 bits give 129, 63 already give 255, and 64
        // would give 259, which is why the value is limited.
        int v = n * 255 / 63;
        table[n] = (uint8_t)(v > 255 ? 255 : v);
    }
    for (int32_t i = 0; i < pDst->height; ++i)
    {
        // The last block may have fewer than eight rows; the missing ones count as empty.
        int32_t rowEnd = 8 * i + 8 < pSrc->height ? 8 * i + 8 : pSrc->height;
        uint8_t *out = RowOf(*pDst, i);
        for (int32_t j = 0; j < pDst->width; ++j)
        {
            int count = 0;
            // Byte j of each row holds the eight bits of this block, and counting them makes the
            // bit order irrelevant. Unused bits at the end of a row are counted too, so they have
            // to be zero.
            for (int32_t r = 8 * i; r < rowEnd; ++r)
                count += __builtin_popcount(RowOf(*pSrc, r)[j]);
            // The sum is cut to a byte and not limited to 255, so the destination should be
            // cleared beforehand, as CreateShapeMask does.
            out[j] = (uint8_t)(out[j] + table[count]);
        }
    }
    return 0;
}

void kglFillBehindRow(uint32_t *pRow, uint32_t count, uint32_t color)
{
    for (uint32_t j = 0; j < count; ++j)
    {
        // The existing pixel is the front layer and color the backdrop, so the pixel is passed as
        // the second argument of the blend. color must be premultiplied, because its channels are
        // used as they are.
        uint32_t p = pRow[j];
        if (p == 0)
            pRow[j] = color;
        else if (Alpha(p) != 255)
            pRow[j] = kglBlendPremultipliedColor(color, p);
    }
}

int kglFillBehindImageBuffer(KGLImageBuffer *pBuffer, uint32_t color)
{
    // Unlike the blends above, an unfit layout gives 1 here, and 3 is kept for a buffer without
    // pixels.
    if (pBuffer == nullptr || pBuffer->depth != 32 || pBuffer->pitchPixel != 4)
        return 1;
    if (pBuffer->ptrBuffer == nullptr)
        return 3;
    for (int32_t i = 0; i < pBuffer->height; ++i)
        kglFillBehindRow(reinterpret_cast<uint32_t *>(RowOf(*pBuffer, i)), (uint32_t)pBuffer->width, color);
    return 0;
}

} // namespace KovaraGL
