/*
 * Fills one horizontal run of pixels at a time, plain, blended or inverted, on targets of 1 to 32
 * bits a pixel. The two table makers run first; nglPrimitiveSpanRoutine then picks a kernel by
 * mode, depth and processor flags, and that kernel takes its colour, tables and pixel format from
 * the draw context. The kernels keep no state of their own, but the streaming fill leaves MMX
 * state and weakly ordered stores behind, so nglFinishPrimitiveSpans has to follow the last span.
 */
#include "kernels/ngl_primitive_span.h"
#include "base/nsl_processor.h"

#include <cstring>
#include <emmintrin.h>

namespace {

inline uint8_t SaturateByte(uint32_t v)
{
    return uint8_t(v > 255 ? 255 : v);
}

inline void Store32(uint8_t *p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

inline uint32_t Load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline bool AlphaTarget(const NGL_IMAGE_DRAW_CONTEXT *context)
{
    return (context->targetView.format & NGL_FORMAT_FLAG_ALPHA) != 0;
}

// Gives the selector something callable for unsupported pairs, so a caller tests the return value
// and not the pointer; no pixel is touched.
int32_t Refuse(NGL_IMAGE_DRAW_CONTEXT *, uint8_t *, int32_t, int32_t)
{
    return 1;
}

int32_t Plain32(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    // end is the address of the last pixel itself, hence the <=: left 2 and right 4 write bytes 8
    // to 19, and a span with left > right writes nothing.
    for (uint8_t *p = row + 4 * left, *end = row + 4 * right; p <= end; p += 4)
        Store32(p, context->drawColor);
    return 0;
}

// The first pixel alone up to an 8-byte boundary, then pairs of pixels with
// non-temporal stores, then the last pixel; the fill ends with a fence.
int32_t Plain32Stream(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    uint8_t *p = row + 4 * left;
    int32_t n = right - left + 1;
    // On a row aligned to 4 bytes, a single pixel is enough to reach the 8-byte boundary that the
    // pair stores need.
    if (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0)
    {
        Store32(p, context->drawColor);
        p += 4;
        --n;
    }
    // An address that is not a multiple of 4 cannot reach the boundary in steps of 4; this block
    // is then skipped and the loop below stores all the pixels singly.
    if ((reinterpret_cast<uintptr_t>(p) & 7) == 0)
    {
        const __m64 pair = _mm_set1_pi32(int32_t(context->drawColor));
        for (; n >= 2; n -= 2, p += 8)
            _mm_stream_pi(reinterpret_cast<__m64 *>(p), pair);
    }
    for (; n > 0; --n, p += 4)
        Store32(p, context->drawColor);
    return 0;
}

int32_t Plain24(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    const uint8_t b = uint8_t(context->drawColor), g = uint8_t(context->drawColor >> 8), r = uint8_t(context->drawColor >> 16);
    for (uint8_t *p = row + 3 * left, *end = row + 3 * right; p <= end; p += 3)
    {
        p[0] = b;
        p[1] = g;
        p[2] = r;
    }
    return 0;
}

int32_t Plain16(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    // The low 16 bits are stored as they are, so drawColor must already be in the target's 16-bit
    // pixel layout.
    const uint16_t v = uint16_t(context->drawColor);
    for (uint8_t *p = row + 2 * left, *end = row + 2 * right; p <= end; p += 2)
        std::memcpy(p, &v, 2);
    return 0;
}

// Words of four pixels, then single bytes.
int32_t Plain8(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    const uint8_t v = uint8_t(context->drawColor);
    uint8_t *p = row + left;
    int32_t n = right - left + 1;
    // The multiplication copies the byte into all four positions: 0xAB becomes 0xABABABAB.
    for (; n >= 4; n -= 4, p += 4)
        Store32(p, v * 0x01010101u);
    for (; n > 0; --n)
        *p++ = v;
    return 0;
}

// Bit 0 of the colour into each pixel's bit, the leftmost pixel in a byte's
// most significant bit.
int32_t Plain1(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    const bool set = (context->drawColor & 1) != 0;
    for (int32_t x = left; x <= right; ++x)
    {
        // For x = 10 this is bit 0x20 of byte 1; the neighbours sharing the byte keep their values
        // through the OR and AND below.
        const uint8_t bit = uint8_t(0x80u >> (x & 7));
        row[x >> 3] = set ? uint8_t(row[x >> 3] | bit) : uint8_t(row[x >> 3] & ~bit);
    }
    return 0;
}

// Each of blue, green and red becomes weights[d] plus the premultiplied
// colour byte, saturated; the alpha of an alpha target becomes 255 -
// weights[255 - d] (source over in opacity), any other fourth byte stays.
template <int Bytes> int32_t Blend(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    const uint8_t *w = context->weightTable0;
    const bool alpha = Bytes == 4 && AlphaTarget(context);
    for (uint8_t *p = row + Bytes * left, *end = row + Bytes * right; p <= end; p += Bytes)
    {
        for (int c = 0; c < 3; ++c)
            p[c] = SaturateByte(uint32_t(w[p[c]]) + context->fillColor[c]);
        // With a premultiplied alpha of 128, a clear pixel (0) becomes 255 - weights[255] = 255 -
        // 127 = 128, and an opaque one (255) stays 255.
        if (alpha)
            p[3] = uint8_t(255 - w[255 - p[3]]);
    }
    return 0;
}

template <int Bytes> int32_t Invert(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    // Three separate tables are needed because each depends on its own colour byte; with four
    // bytes a pixel the last one is left alone.
    for (uint8_t *p = row + Bytes * left, *end = row + Bytes * right; p <= end; p += Bytes)
    {
        p[0] = context->weightTable0[p[0]];
        p[1] = context->weightTable1[p[1]];
        p[2] = context->weightTable2[p[2]];
    }
    return 0;
}

// One pixel of the packed blend: every byte d becomes d * (256 - a') >> 8
// plus the premultiplied byte, saturated; the fourth byte is inverted before
// the product and, for alpha targets, after it, and gets nothing added.
inline uint32_t PackedBlendPixel(uint32_t d, uint32_t keep, const uint32_t *pre, bool alpha)
{
    // Must give the same bytes as the vector loop in PackedBlend32, which hands its last pixels to
    // it. A byte of 200 with keep 128 and 50 to add gives 100 + 50 = 150.
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c)
        out |= uint32_t(SaturateByte(((d >> 8 * c & 0xFF) * keep >> 8) + pre[c])) << 8 * c;
    const uint32_t a = (255 - (d >> 24)) * keep >> 8;
    return out | (alpha ? 255 - a : a) << 24;
}

int32_t PackedBlend32(NGL_IMAGE_DRAW_CONTEXT *context, uint8_t *row, int32_t left, int32_t right)
{
    // At most 256, and 255 * 256 = 65280 still fits an unsigned 16-bit lane, so the low half of
    // the product is the whole product.
    const uint32_t keep = 256 - context->fillColor[3];
    const bool alpha = AlphaTarget(context);
    uint8_t *p = row + 4 * left;
    int32_t n = right - left + 1;
    // Sixteen-bit lanes: the factor, the fourth-byte mask, the added colour.
    const __m128i factor = _mm_set1_epi16(int16_t(keep));
    // Lanes 3 and 7 hold the fourth bytes of two pixels; XOR with 0xFF there is 255 - x, and XOR
    // with 0 leaves the colours as they are.
    const __m128i fourth = _mm_set_epi16(0xFF, 0, 0, 0, 0xFF, 0, 0, 0);
    const __m128i after = alpha ? fourth : _mm_setzero_si128();
    // The three values must fit a byte each, or they would spill into the next channel; the top
    // byte is 0 so that nothing is added to the fourth byte.
    const uint32_t addWord = context->fillColor[0] | context->fillColor[1] << 8 | context->fillColor[2] << 16;
    const __m128i add = _mm_set1_epi32(int32_t(addWord));
    const __m128i zero = _mm_setzero_si128();
    for (; n >= 4; n -= 4, p += 16)
    {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i lo = _mm_xor_si128(_mm_unpacklo_epi8(d, zero), fourth);
        __m128i hi = _mm_xor_si128(_mm_unpackhi_epi8(d, zero), fourth);
        lo = _mm_xor_si128(_mm_srli_epi16(_mm_mullo_epi16(lo, factor), 8), after);
        hi = _mm_xor_si128(_mm_srli_epi16(_mm_mullo_epi16(hi, factor), 8), after);
        // After the shift the lanes are at most 255, so the pack loses nothing and the byte
        // addition does the saturating.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_adds_epu8(_mm_packus_epi16(lo, hi), add));
    }
    // The one to three pixels left over take the scalar path.
    for (; n > 0; --n, p += 4)
        Store32(p, PackedBlendPixel(Load32(p), keep, context->fillColor, alpha));
    return 0;
}

} // namespace

// The result is a callable routine for unknown modes too. The processor flags matter just for
// plain 32-bit fills; the other modes are chosen by mode and depth alone.
NGLSpanKernel nglPrimitiveSpanRoutine(uint32_t mode, uint32_t bitsPerPixel, uint32_t processor)
{
    switch (mode)
    {
    case NGL_PRIMITIVE_PLAIN:
        switch (bitsPerPixel)
        {
        case 32:
            return (processor & NSL_PROCESSOR_SSE) ? Plain32Stream : Plain32;
        case 24:
            return Plain24;
        case 16:
            return Plain16;
        case 8:
            return Plain8;
        case 1:
            return Plain1;
        }
        return Refuse;
    case NGL_PRIMITIVE_BLEND:
        return bitsPerPixel == 32 ? Blend<4> : bitsPerPixel == 24 ? Blend<3> : Refuse;
    case NGL_PRIMITIVE_MMX_BLEND:
        return bitsPerPixel == 32 ? PackedBlend32 : Refuse;
    case NGL_PRIMITIVE_INVERT:
        return bitsPerPixel == 32 ? Invert<4> : bitsPerPixel == 24 ? Invert<3> : Refuse;
    }
    return Refuse;
}

// Call it once the spans are done: the fence orders the streamed pixels before later stores, and
// emptying the MMX state lets x87 code run again.
void nglFinishPrimitiveSpans(uint32_t processor)
{
    if (processor & NSL_PROCESSOR_SSE)
        _mm_sfence();
    if (processor & (NSL_PROCESSOR_SSE | NSL_PROCESSOR_MMX))
        _mm_empty();
}

void nglMakePrimitiveBlend(uint32_t color, uint32_t transparency, uint32_t *premultiplied, uint8_t *weights)
{
    // Transparency 0 gives 256, which keeps the colour bytes exact after the shift; 256 and above
    // give 0 instead of wrapping.
    const uint32_t a = transparency >= 256 ? 0 : 256 - transparency;
    for (int c = 0; c < 4; ++c)
        premultiplied[c] = (color >> 8 * c & 0xFF) * a >> 8;
    // The colour's own top byte counts as its alpha. For alpha 255 and transparency 128, a' = 255
    // * 128 >> 8 = 127, keep = 129 and weights[255] = 128. An alpha of 0 gives keep = 256, an
    // identity table.
    const uint32_t keep = 256 - premultiplied[3];
    for (uint32_t i = 0; i < 256; ++i)
        weights[i] = uint8_t(i * keep >> 8);
}

void nglMakePrimitiveInvert(uint32_t channel, uint8_t *table)
{
    // Adding c >> 7 lifts 255 to a strength of 256, so full inversion is exact. For c = 128, s =
    // 129 and start = 191: entry 0 is 191 and entry 255 is 62.
    const int32_t c = int32_t(channel & 0xFF), s = c + (c >> 7), start = s / 2 + 127;
    for (int32_t i = 0; i < 256; ++i)
        table[i] = uint8_t(((start << 8) - i * s) >> 8);
}
