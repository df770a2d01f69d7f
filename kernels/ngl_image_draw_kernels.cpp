// Image-draw drivers, fetch, filter and standard combine kernels.
#include "kernels/ngl_image_draw_kernels.h"

#include "base/nsl_processor.h"
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_pixel_word.h"
#include "kernels/ngl_span_table.h"

#include <mmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// The address starts at this word and may take up the following one too, depending on the pointer
// size.
constexpr uint32_t kChainedFilterSlot = 2; // kernelScratch word of the chained filter

uint32_t Load24(const uint8_t *p)
{
    // The top byte comes out 0, so a 24-bit target pixel looks like one with alpha 0 to the
    // blending helpers.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

void Store24(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
}

uint32_t Byte(uint32_t v, int c)
{
    // Channel 0 is blue, 1 green, 2 red and 3 alpha.
    return v >> (8 * c) & 0xFF;
}

uint32_t Saturate(uint32_t v)
{
    return std::min<uint32_t>(v, 255);
}

bool SourceHasAlpha(const NGL_IMAGE_DRAW_CONTEXT *context)
{
    return (context->sourceView.format & NGL_FORMAT_FLAG_ALPHA) != 0;
}

uint32_t *LineBuffer(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return reinterpret_cast<uint32_t *>(context->lineBuffer);
}

// Colour bytes added with saturation, alpha of d kept.
uint32_t AddColour(uint32_t s, uint32_t d)
{
    uint32_t r = d & 0xFF000000u;
    // Each channel saturates on its own: 200 + 100 gives 255 and carries nothing into the next
    // byte.
    for (int c = 0; c < 3; ++c)
        r |= Saturate(Byte(d, c) + Byte(s, c)) << (8 * c);
    return r;
}

// Over with k = 256 - alpha; the alpha update only where the target has one.
uint32_t Over(uint32_t s, uint32_t d, uint32_t k, bool alpha)
{
    // The source colour is added unscaled, so it must already be multiplied by its alpha. With
    // source alpha 128, k is 128: a target byte of 200 gives 100, and a source byte of 60 makes it
    // 160.
    uint32_t r = 0;
    for (int c = 0; c < 3; ++c)
        r |= Saturate(((Byte(d, c) * k) >> 8) + Byte(s, c)) << (8 * c);
    // Works on the inverse of the alpha: a target alpha of 0 with k = 128 gives 255 - 127 = 128,
    // and a target alpha of 255 stays 255.
    if (alpha)
        r |= (255 - (((255 - (d >> 24)) * k) >> 8)) << 24;
    return r;
}

uint32_t Scale(uint32_t s, const uint8_t *table)
{
    // One table serves all four channels, so the colour stays in proportion to the alpha it was
    // multiplied by.
    return uint32_t(table[s & 0xFF]) | uint32_t(table[s >> 8 & 0xFF]) << 8 | uint32_t(table[s >> 16 & 0xFF]) << 16 |
           uint32_t(table[s >> 24]) << 24;
}

// The factor runs up to 256, which leaves a byte unchanged; 201 turns 200 into 157.
uint32_t ScaleBy(uint32_t s, uint32_t factor)
{
    uint32_t r = 0;
    for (int c = 0; c < 4; ++c)
        r |= ((Byte(s, c) * factor) >> 8) << (8 * c);
    return r;
}

uint32_t AlphaBlendPixel(uint32_t s, uint32_t d, bool alpha)
{
    // The three early cases are shortcuts whose colours equal those of Over. With alpha 0, k is
    // 256 and the target is kept in full before the add; with alpha 255, k is 1 and every target
    // byte shifts down to 0.
    const uint32_t a = s >> 24;
    if (s == 0)
        return d;
    if (a == 0)
        return AddColour(s, d);
    if (a == 255)
        return alpha ? s : s | (d & 0xFF000000u);
    return Over(s, d, 256 - a, alpha);
}

// The transparency combiners: s' = table(s); A = 0 adds s', otherwise over
// with the scaled alpha.
uint32_t TransparencyPixel(uint32_t s, uint32_t scaled, uint32_t d, bool alpha)
{
    // The unscaled alpha decides. A pixel whose alpha is scaled down to 0 goes through Over with k
    // = 256, which gives the same colour sum as AddColour.
    if ((s >> 24) == 0)
        return AddColour(scaled, d);
    return Over(scaled, d, 256 - (scaled >> 24), alpha);
}

template <int Bytes, typename PixelFn>
void ForEachPixel(int32_t count, const uint32_t *source, uint8_t *target, PixelFn pixelFn)
{
    // The index is passed on so that the depth combiners can address their z row. A pixel the
    // function leaves alone is still written back with its old value.
    for (int32_t x = 0; x < count; ++x)
    {
        uint8_t *p = target + x * Bytes;
        const uint32_t d = Bytes == 4 ? nglLoadPixelWord(p) : Load24(p);
        const uint32_t r = pixelFn(x, source[x], d);
        if (Bytes == 4)
            nglStorePixelWord(p, r);
        else
            Store24(p, r);
    }
}

// Ends a draw: MMX state cleared and, with SSE, streaming stores ordered.
__attribute__((target("sse"))) void FinishDraw()
{
    // MMX shares its registers with the x87 unit, so floating-point code after the draw needs them
    // released. The processor is asked first because the fence does not exist without SSE.
    const uint32_t processor = nglGetProcessorType();
    if (processor & NSL_PROCESSOR_MMX)
        _mm_empty();
    if (processor & NSL_PROCESSOR_SSE)
        _mm_sfence();
}

uint8_t *ZRowStart(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Null here makes the row drivers pass a null z row, which means no depth test.
    return context->zView.pixels;
}

// Clamps a coordinate to 0..size-1.
int32_t Clamp(int32_t v, int32_t size)
{
    // The size must be at least 1; a size of 0 would yield -1 for a coordinate that is not
    // negative.
    return v < 0 ? 0 : (v >= size ? size - 1 : v);
}

// Each transformed fetch visits the running coordinates pixel by pixel.
template <typename PixelFn> void ForEachSourcePoint(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, PixelFn pixelFn)
{
    // The running coordinates are held in locals for the loop and written back afterwards, so
    // another fetch would continue where this one stopped. The span driver sets them anew for each
    // row.
    int32_t u = nglRunningU(context), v = nglRunningV(context);
    uint32_t *out = LineBuffer(context);
    for (int32_t i = 0; i < count; ++i)
    {
        out[i] = pixelFn(u, v);
        u += context->dudx;
        v += context->dvdx;
    }
    nglRunningU(context) = u;
    nglRunningV(context) = v;
}

template <typename ReadFn> void FetchNearest(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, ReadFn read)
{
    const NGL_IMAGE_VIEW &s = context->sourceView;
    const int32_t bytes = int32_t(s.bitsPerPixel / 8);
    uint8_t *const *rows = context->sourceRows;
    ForEachSourcePoint(context, count, [&](int32_t u, int32_t v) {
        // The shift drops the 16-bit fraction and rounds down: 2.5 (0x28000) reads column 2, and
        // anything below 0 is clamped to column 0. Points outside the image thus repeat its edge
        // pixels.
        const int32_t x = Clamp(u >> 16, s.width), y = Clamp(v >> 16, s.height);
        return read(rows[y] + x * bytes);
    });
}

uint32_t PaletteKey(const NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Without the colour-key flag no index is a key.
    return (context->sourceView.format & NGL_FORMAT_FLAG_CLIPPING) ? context->sourceView.keyColor & 0xFF : 0x100;
}

uint32_t PaletteEntry(const NGL_IMAGE_DRAW_CONTEXT *context, uint32_t key, uint8_t index)
{
    // A key index becomes 0, which the alpha combiners treat as no change to the target; other
    // entries are made opaque whatever their top byte holds.
    return index == key ? 0 : context->sourceView.palette[index] | 0xFF000000u;
}

uint32_t From16(uint32_t v)
{
    // Five bits per channel, with the top bit ignored. Scaling by 255 / 31 maps 31 to exactly 255
    // and 16 to 131.
    const uint32_t b = v & 31, g = v >> 5 & 31, r = v >> 10 & 31;
    return 0xFF000000u | (255 * r / 31) << 16 | (255 * g / 31) << 8 | 255 * b / 31;
}

// Signed 16-bit words: each step is a + high half of (2*(b - a))*fraction,
// that is a + floor((b - a)*fraction / 32768), with 15-bit fractions; the
// result is packed with unsigned saturation.
__attribute__((target("mmx"))) uint32_t Bilinear(const NGL_IMAGE_DRAW_CONTEXT *context, int32_t u, int32_t v)
{
    const NGL_IMAGE_VIEW &s = context->sourceView;
    // Both neighbours are clamped separately. On the last column x1 equals x0, so the edge pixel
    // is blended with itself and nothing beyond the row is read.
    const int32_t x0 = Clamp(u >> 16, s.width), x1 = Clamp((u >> 16) + 1, s.width);
    const int32_t y0 = Clamp(v >> 16, s.height), y1 = Clamp((v >> 16) + 1, s.height);
    // The halved fraction is at most 0x7FFF and so stays positive as a signed word; the doubling
    // of the difference in step makes up for the lost bit.
    const __m64 fu = _mm_set1_pi16(short((u & 0xFFFF) >> 1)), fv = _mm_set1_pi16(short((v & 0xFFFF) >> 1));
    const uint8_t *top = context->sourceRows[y0], *bottom = context->sourceRows[y1];
    const __m64 zero = _mm_setzero_si64();
    const auto word = [&](const uint8_t *p) {
        return _mm_unpacklo_pi8(_mm_cvtsi32_si64(int(nglLoadPixelWord(p))), zero);
    };
    const auto step = [](__m64 a, __m64 b, __m64 f) {
        // From 0 to 255 at half way (0x4000) the product is 510 * 16384, whose high half is 127.
        // The doubled difference stays within -510 to 510, so the words cannot overflow.
        const __m64 difference = _mm_sub_pi16(b, a);
        return _mm_add_pi16(a, _mm_mulhi_pi16(_mm_add_pi16(difference, difference), f));
    };
    // Two horizontal steps, one per source row, and then one vertical step between their results.
    const __m64 upper = step(word(top + 4 * x0), word(top + 4 * x1), fu);
    const __m64 lower = step(word(bottom + 4 * x0), word(bottom + 4 * x1), fu);
    const uint32_t r = uint32_t(_mm_cvtsi64_si32(_mm_packs_pu16(step(upper, lower, fv), zero)));
    return SourceHasAlpha(context) ? r : r | 0xFF000000u;
}

template <typename PixelFn> void ForEachBufferPixel(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, PixelFn pixelFn)
{
    uint32_t *p = LineBuffer(context);
    for (int32_t i = 0; i < count; ++i)
        p[i] = pixelFn(p[i]);
}

// Runs the second filter stage, if one is set. The MMX multiply and premultiply filters do not
// call this, because they apply the transparency themselves.
void Chain(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    if (NGLFilterKernel next = nglGetChainedFilter(context))
        next(context, count);
}

void FilterAddColour(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    // The colour is weighted by the pixel's alpha to keep the pixel premultiplied: alpha 127 and a
    // colour byte of 100 add 128 * 100 >> 8 = 50. The alpha byte of drawColor is not used.
    const uint32_t k = context->drawColor;
    ForEachBufferPixel(context, count, [k](uint32_t p) {
        const uint32_t a = p >> 24;
        if (a == 0)
            return p;
        uint32_t r = p & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= Saturate(Byte(p, c) + (a == 255 ? Byte(k, c) : ((a + 1) * Byte(k, c)) >> 8)) << (8 * c);
        return r;
    });
    Chain(context, count);
}

void FilterAddColourMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint32_t k = context->drawColor;
    ForEachBufferPixel(context, count, [k](uint32_t p) {
        const uint32_t a = p >> 24;
        // The 1 is added to the colour byte here, not to the alpha as in the plain form, so
        // results can differ by one: alpha 200 and colour 10 add 8 here and 7 there.
        uint32_t r = p & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= Saturate(Byte(p, c) + ((a * (Byte(k, c) + 1)) >> 8)) << (8 * c);
        return r;
    });
    Chain(context, count);
}

void FilterMultiply(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint32_t k = context->drawColor;
    ForEachBufferPixel(context, count, [k](uint32_t p) {
        uint32_t r = 0;
        // Adding 1 to the pixel byte makes 255 neutral on either side: a pixel byte of 255 gives
        // the colour byte itself, and a colour byte of 255 leaves the pixel byte unchanged. Alpha
        // is multiplied as well.
        for (int c = 0; c < 4; ++c)
            r |= (((Byte(p, c) + 1) * Byte(k, c)) >> 8) << (8 * c);
        return r;
    });
    Chain(context, count);
}

// The transparency is folded into the colour factors.
void FilterMultiplyMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint32_t k = context->drawColor, t = context->transparency;
    uint32_t factor[4];
    // A colour byte of 200 with transparency 128 gives (200 * 128 >> 8) + 1 = 101, and a pixel
    // byte of 255 then becomes 100. With colour 255 and transparency 0 the factor is 256, which
    // changes nothing.
    for (int c = 0; c < 4; ++c)
        factor[c] = ((Byte(k, c) * (256 - t)) >> 8) + 1;
    ForEachBufferPixel(context, count, [&factor](uint32_t p) {
        uint32_t r = 0;
        for (int c = 0; c < 4; ++c)
            r |= ((Byte(p, c) * factor[c]) >> 8) << (8 * c);
        return r;
    });
}

uint32_t Premultiply(uint32_t p)
{
    // Colour under a zero alpha must be cleared, since the blend combiners would otherwise add it
    // to the target as light. At alpha 127 a byte of 200 becomes 200 * 128 >> 8 = 100.
    const uint32_t a = p >> 24;
    if (a == 0)
        return 0;
    if (a == 255)
        return p;
    uint32_t r = p & 0xFF000000u;
    for (int c = 0; c < 3; ++c)
        r |= ((Byte(p, c) * (a + 1)) >> 8) << (8 * c);
    return r;
}

void FilterPremultiply(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    // The multiplication by alpha comes first, so a chained transparency then scales colour and
    // alpha together.
    ForEachBufferPixel(context, count, Premultiply);
    Chain(context, count);
}

// With a transparency all four bytes are scaled first and the colour is
// then premultiplied by the scaled alpha.
void FilterPremultiplyMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint32_t t = context->transparency;
    // A shortcut: with a factor of 256 the general path below would give the same pixels.
    if (t == 0)
    {
        ForEachBufferPixel(context, count, Premultiply);
        return;
    }
    ForEachBufferPixel(context, count, [t](uint32_t p) {
        const uint32_t scaled = ScaleBy(p, 256 - t), a = scaled >> 24;
        uint32_t r = scaled & 0xFF000000u;
        for (int c = 0; c < 3; ++c)
            r |= ((Byte(scaled, c) * (a + 1)) >> 8) << (8 * c);
        return r;
    });
}

void FilterColourKey(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    // All 32 bits are compared. For sources whose fetch forces the alpha to 255, drawColor must
    // therefore carry 0xFF in its top byte to match.
    const uint32_t key = context->drawColor;
    ForEachBufferPixel(context, count, [key](uint32_t p) { return p == key ? 0u : p; });
    Chain(context, count);
}

} // namespace

NSL_API void nglSetChainedFilter(NGL_IMAGE_DRAW_CONTEXT *context, NGLFilterKernel filter)
{
    static_assert(sizeof(filter) <= sizeof(context->kernelScratch[0]) * 2, "a kernel address fits the scratch");
    // Copied as bytes because the scratch area is an array of 32-bit words, not of function
    // pointers. Storing null turns chaining off.
    std::memcpy(&context->kernelScratch[kChainedFilterSlot], &filter, sizeof filter);
}

NSL_API NGLFilterKernel nglGetChainedFilter(const NGL_IMAGE_DRAW_CONTEXT *context)
{
    NGLFilterKernel filter;
    std::memcpy(&filter, &context->kernelScratch[kChainedFilterSlot], sizeof filter);
    return filter;
}

// ---- Drivers ---------------------------------------------------------------

NSL_API int32_t nglDrawImageRows(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Draws without scaling, so the source view's size sets the loop; the target and z views must
    // cover at least as many rows and columns. Each row passes through the line buffer: fetch,
    // filter, combine.
    const NGL_IMAGE_VIEW &s = context->sourceView, &t = context->targetView, &z = context->zView;
    uint8_t *zRow = ZRowStart(context);
    for (int32_t y = 0; y < s.height; ++y)
    {
        // The offset is computed in 64 bits, and a negative bytesPerLine walks a bottom-up image
        // correctly.
        const uint8_t *sourceRow = s.pixels + int64_t(y) * s.bytesPerLine;
        uint8_t *targetRow = t.pixels + int64_t(y) * t.bytesPerLine;
        context->sampleFn(context, s.width, sourceRow);
        context->filterFn(context, s.width);
        context->combineFn(context, s.width, LineBuffer(context), targetRow,
                           zRow ? reinterpret_cast<uint32_t *>(zRow + int64_t(y) * z.bytesPerLine) : nullptr);
    }
    FinishDraw();
    return 0;
}

NSL_API int32_t nglDrawImageAlphaRows(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Hands the source rows straight to the combiner. The source must therefore hold 32-bit pixels
    // in the form the combiner expects, and neither filterFn nor a chained filter runs.
    const NGL_IMAGE_VIEW &s = context->sourceView, &t = context->targetView, &z = context->zView;
    uint8_t *zRow = ZRowStart(context);
    for (int32_t y = 0; y < s.height; ++y)
    {
        const uint8_t *sourceRow = s.pixels + int64_t(y) * s.bytesPerLine;
        context->combineFn(context, s.width, reinterpret_cast<const uint32_t *>(sourceRow),
                           t.pixels + int64_t(y) * t.bytesPerLine,
                           zRow ? reinterpret_cast<uint32_t *>(zRow + int64_t(y) * z.bytesPerLine) : nullptr);
    }
    FinishDraw();
    return 0;
}

NSL_API int32_t nglDrawImageSpans(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const NGL_SPAN_TABLE *table = context->spanTable;
    // An empty table is a successful draw of nothing. The test also keeps the marker value from
    // being used as a row number below.
    if (table == nullptr || table->firstRow == NGL_SPAN_TABLE_EMPTY)
        return 0;
    const NGL_IMAGE_VIEW &t = context->targetView, &z = context->zView;
    const int32_t step = int32_t(t.bitsPerPixel / 8);
    // These are the source coordinates at column 0 of the current row, not at the start of its
    // span.
    int32_t rowU = context->uStart, rowV = context->vStart;
    uint8_t *targetRow = t.pixels + int64_t(table->firstRow) * t.bytesPerLine;
    uint8_t *zRow = z.pixels ? z.pixels + int64_t(table->firstRow) * z.bytesPerLine : nullptr;
    for (int32_t r = 0; r <= table->lastRow - table->firstRow; ++r)
    {
        const NGL_SPAN_ROW &span = table->rows[r];
        // A span starting part way into a column begins with the next one: leftX 10 with a
        // non-zero fraction starts at 11.
        const int32_t first = span.leftX + (span.leftFraction != 0 ? 1 : 0);
        // A right end just beyond the clip is pulled back: 640 with clipRight 639 gives 639. One
        // column at most is taken off, so the table must not contain ends further out.
        const int32_t last = span.rightX - (uint32_t(span.rightX) > uint32_t(context->clipRight) ? 1 : 0);
        if (last >= first)
        {
            // Moves from column 0 to the first pixel drawn: first = 10 and a step of half a pixel
            // (0x8000) add 5.0. Unsigned arithmetic is used because it wraps, where signed
            // overflow would be undefined.
            nglRunningU(context) = int32_t(uint32_t(rowU) + uint32_t(first) * uint32_t(context->dudx));
            nglRunningV(context) = int32_t(uint32_t(rowV) + uint32_t(first) * uint32_t(context->dvdx));
            const int32_t count = last - first + 1;
            // No source row is passed, as the transformed fetches find their pixels through the
            // running coordinates.
            context->sampleFn(context, count, nullptr);
            context->filterFn(context, count);
            context->combineFn(context, count, LineBuffer(context), targetRow + first * step,
                               zRow ? reinterpret_cast<uint32_t *>(zRow) + first : nullptr);
        }
        // Advanced for rows without pixels too, or the rows after them would sample the wrong part
        // of the source.
        rowU = int32_t(uint32_t(rowU) + uint32_t(context->dudy));
        rowV = int32_t(uint32_t(rowV) + uint32_t(context->dvdy));
        targetRow += t.bytesPerLine;
        if (zRow)
            zRow += z.bytesPerLine;
    }
    FinishDraw();
    return 0;
}

NSL_API int32_t nglDrawImageConverted(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // The converter does the whole draw, so the kernels and the line buffer are not involved. Its
    // result, 1 on failure, becomes the result of DrawImage.
    return nglConvertImageFormat(context->targetView.Info(), context->sourceView.Info());
}

// ---- Fetch kernels -----------------------------------------------------------

NSL_API void nglFetchPaletteRow(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row)
{
    // Looked up once per row, since the key cannot change within it.
    const uint32_t key = PaletteKey(context);
    uint32_t *out = LineBuffer(context);
    for (int32_t i = 0; i < count; ++i)
        out[i] = PaletteEntry(context, key, row[i]);
}

NSL_API void nglFetchCoverageRow(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row)
{
    uint32_t *out = LineBuffer(context);
    for (int32_t i = 0; i < count; ++i)
        out[i] = context->colorTable[row[i]];
}

NSL_API void nglFetch16Row(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row)
{
    uint32_t *out = LineBuffer(context);
    // Put together from single bytes, low byte first, so the row may start at an odd address.
    for (int32_t i = 0; i < count; ++i)
        out[i] = From16(uint32_t(row[2 * i]) | uint32_t(row[2 * i + 1]) << 8);
}

NSL_API void nglFetch24Row(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row)
{
    uint32_t *out = LineBuffer(context);
    for (int32_t i = 0; i < count; ++i)
        out[i] = Load24(row + 3 * i) | 0xFF000000u;
}

NSL_API void nglFetch32Row(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row)
{
    uint32_t *out = LineBuffer(context);
    // With an alpha format the pixels are copied as they are; otherwise the fourth byte has no
    // meaning as alpha and is overwritten with 255, so the combiners see opaque pixels.
    if (SourceHasAlpha(context))
    {
        std::memcpy(out, row, size_t(count) * 4);
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        out[i] = nglLoadPixelWord(row + 4 * i) | 0xFF000000u;
}

NSL_API void nglFetchPaletteAt(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    const uint32_t key = PaletteKey(context);
    FetchNearest(context, count, [&](const uint8_t *p) { return PaletteEntry(context, key, *p); });
}

NSL_API void nglFetchCoverageAt(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    FetchNearest(context, count, [&](const uint8_t *p) { return context->colorTable[*p]; });
}

NSL_API void nglFetch16At(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    FetchNearest(context, count, [](const uint8_t *p) { return From16(uint32_t(p[0]) | uint32_t(p[1]) << 8); });
}

NSL_API void nglFetch24At(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    FetchNearest(context, count, [](const uint8_t *p) { return Load24(p) | 0xFF000000u; });
}

NSL_API void nglFetch32NearestAt(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    // Decided once per call: OR with 0 keeps the stored alpha, OR with 0xFF000000 makes the pixel
    // opaque.
    const uint32_t opaque = SourceHasAlpha(context) ? 0 : 0xFF000000u;
    FetchNearest(context, count, [opaque](const uint8_t *p) { return nglLoadPixelWord(p) | opaque; });
}

// Addresses as x*bytes + y*pitch from the first pixel, with the pitch as a
// signed 16-bit word of the wrap data.
NSL_API void nglFetch32NearestMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    const NGL_IMAGE_VIEW &s = context->sourceView;
    const uint32_t opaque = SourceHasAlpha(context) ? 0 : 0xFF000000u;
    // The casts restore the sign: 0xF6000004 stands for 4 bytes per pixel and a pitch of -2560.
    // nglFitsMmxNearest tests whether a pitch fits this field.
    const int32_t bytes = int16_t(context->wrapStep[0] & 0xFFFF), pitch = int16_t(context->wrapStep[0] >> 16);
    // The same XOR undoes the packing: 639 is stored as 0x7D80 and comes back as 639.
    const int32_t lastX = int32_t(context->wrapSize[0] ^ 0x7FFF), lastY = int32_t(context->wrapSize[1] ^ 0x7FFF);
    const uint8_t *first = context->wrapPixels[0];
    (void)s;
    ForEachSourcePoint(context, count, [&](int32_t u, int32_t v) {
        const int32_t x = Clamp(u >> 16, lastX + 1), y = Clamp(v >> 16, lastY + 1);
        return nglLoadPixelWord(first + x * bytes + y * pitch) | opaque;
    });
}

NSL_API void nglFetch32BilinearMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *)
{
    ForEachSourcePoint(context, count, [context](int32_t u, int32_t v) { return Bilinear(context, u, v); });
    // The interpolation leaves MMX state behind; it is cleared before the filter and the combiner
    // run.
    _mm_empty();
}

NSL_API void nglFetch32BilinearSse(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count, const uint8_t *row)
{
    nglFetch32BilinearMmx(context, count, row);
}

NSL_API bool nglFitsMmxBilinear(const NGL_IMAGE_VIEW *source)
{
    // The largest coordinate, 32767, is also the largest whole part a signed 16.16 number can
    // hold.
    return source->width <= 32768 && source->height <= 32768;
}

NSL_API bool nglFitsMmxNearest(const NGL_IMAGE_VIEW *source)
{
    // The pitch must fit the signed 16-bit half of wrapStep, in addition to the size limits.
    return nglFitsMmxBilinear(source) && source->bytesPerLine >= -32768 && source->bytesPerLine <= 32767;
}

// ---- Filters -------------------------------------------------------------------

NSL_API void nglFilterNone(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    // Leaves the pixels alone but still runs the chained filter, so a transparency set there is
    // not lost.
    Chain(context, count);
}

NSL_API NGLFilterKernel nglGetImageFilter(uint32_t code, bool mmx)
{
    // Unknown codes fall back to nglFilterNone. For codes 2 and 8 the choice of mmx also decides
    // where the transparency is applied: inside the filter with it, in the chained filter without
    // it.
    switch (code)
    {
    case 0:
        return mmx ? FilterAddColourMmx : FilterAddColour;
    case 2:
        return mmx ? FilterMultiplyMmx : FilterMultiply;
    case 8:
        return mmx ? FilterPremultiplyMmx : FilterPremultiply;
    case 9:
        return FilterColourKey;
    default:
        return nglFilterNone;
    }
}

NSL_API void nglFilterTransparency(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    // Does not call Chain. This filter can itself be the chained one, and would then call itself
    // without end.
    const uint8_t *table = context->weightTable0;
    ForEachBufferPixel(context, count, [table](uint32_t p) { return Scale(p, table); });
}

NSL_API void nglFilterTransparencyMmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint32_t factor = 256 - context->transparency;
    ForEachBufferPixel(context, count, [factor](uint32_t p) { return ScaleBy(p, factor); });
}

NSL_API void nglFilterTransparencyMode2(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint8_t *table = context->weightTable0;
    // Scaling the inverted bytes fades towards 255 instead of 0, so a byte of 255 stays as it is.
    ForEachBufferPixel(context, count, [table](uint32_t p) { return ~Scale(~p, table); });
}

NSL_API void nglFilterTransparencyMode2Mmx(NGL_IMAGE_DRAW_CONTEXT *context, int32_t count)
{
    const uint32_t factor = 256 - context->transparency;
    // At transparency 128 a byte of 0 becomes 255 - 127 = 128.
    ForEachBufferPixel(context, count, [factor](uint32_t p) { return ~ScaleBy(~p, factor); });
}

// ---- Standard combiners --------------------------------------------------------

NSL_API void nglCombineGreyOver(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    for (int32_t x = 0; x < count; ++x)
    {
        const uint32_t s = source[x], a = s >> 24;
        // Green counts twice: blue 100, green 200 and red 100 give 600 >> 2 = 150.
        const uint32_t grey = (Byte(s, 0) + Byte(s, 2) + 2 * Byte(s, 1)) >> 2;
        // At source alpha 0 the scaled term is exactly the old grey, and at 255 it is 0. The
        // source grey is added in full, since its colour is already premultiplied.
        target[x] = uint8_t(Saturate((((255 - a) * (target[x] + 1u)) >> 8) + grey));
    }
}

NSL_API void nglCombineCopy24(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    for (int32_t x = 0; x < count; ++x)
        Store24(target + 3 * x, source[x]);
}

NSL_API void nglCombineCopy32(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    std::memcpy(target, source, size_t(count) * 4);
}

// Runs of 128 pixels or more onto a 4-byte aligned target: the target is
// brought to a 16-byte boundary and eight pixels are streamed per step.
namespace {

__attribute__((target("sse"))) void StreamCopy(int32_t count, const uint32_t *source, uint8_t *target)
{
    // The loop below moves in steps of 4 bytes, so a target not aligned to 4 would never reach a
    // 16-byte boundary.
    if (count < 128 || (reinterpret_cast<uintptr_t>(target) & 3) != 0)
    {
        std::memcpy(target, source, size_t(count) * 4);
        return;
    }
    // At most three pixels are stored here; _mm_stream_ps faults on an address that is not a
    // multiple of 16.
    while ((reinterpret_cast<uintptr_t>(target) & 15) != 0)
    {
        nglStorePixelWord(target, *source++);
        target += 4;
        --count;
    }
    const float *from = reinterpret_cast<const float *>(source);
    float *to = reinterpret_cast<float *>(target);
    // The float registers only carry the bits, no arithmetic touches them. The source may be
    // unaligned. The streamed stores are fenced by FinishDraw at the end of the draw.
    for (; count >= 8; count -= 8, from += 8, to += 8)
    {
        const __m128 a = _mm_loadu_ps(from), b = _mm_loadu_ps(from + 4);
        _mm_stream_ps(to, a);
        _mm_stream_ps(to + 4, b);
    }
    // The remaining 0 to 7 pixels.
    std::memcpy(to, from, size_t(count) * 4);
}

} // namespace

NSL_API void nglCombineCopy32Sse(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    StreamCopy(count, source, target);
}

NSL_API void nglCombineAlphaBlend24(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    // The target has no alpha byte, so its update is switched off.
    ForEachPixel<3>(count, source, target, [](int32_t, uint32_t s, uint32_t d) { return AlphaBlendPixel(s, d, false); });
}

NSL_API void nglCombineAlphaBlend32(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    ForEachPixel<4>(count, source, target, [](int32_t, uint32_t s, uint32_t d) { return AlphaBlendPixel(s, d, true); });
}

namespace {

// Over of one pair of pixels in MMX words.  Over with k = 256 - A covers the
// alpha blend's special cases exactly (A = 0 keeps the target and adds the
// colour, A = 255 gives s), so no pixel needs a branch.  The target's alpha
// byte is inverted first, so that ((255 - alpha)*k) >> 8 comes out of the
// colour arithmetic, and inverted back after the add (s's alpha masked out).
__attribute__((target("mmx"))) inline __m64 OverPairMmx(__m64 s, __m64 d)
{
    const __m64 zero = _mm_setzero_si64(), alphas = _mm_set1_pi32(int(0xFF000000u));
    const uint32_t s0 = uint32_t(_mm_cvtsi64_si32(s)), s1 = uint32_t(_mm_cvtsi64_si32(_mm_srli_si64(s, 32)));
    // k lies between 1 and 256, and each half of the pair gets its own factor.
    const __m64 k0 = _mm_set1_pi16(short(256 - (s0 >> 24))), k1 = _mm_set1_pi16(short(256 - (s1 >> 24)));
    const __m64 inverted = _mm_xor_si64(d, alphas);
    // The largest product, 255 * 256 = 65280, still fits an unsigned word, so the low half is the
    // full result. The shift must be the logical one, as such products have the top bit set.
    const __m64 low = _mm_srli_pi16(_mm_mullo_pi16(_mm_unpacklo_pi8(inverted, zero), k0), 8);
    const __m64 high = _mm_srli_pi16(_mm_mullo_pi16(_mm_unpackhi_pi8(inverted, zero), k1), 8);
    const __m64 scaled = _mm_packs_pu16(low, high);
    // A target alpha of 0 is 255 when inverted; k = 128 makes it 127, and inverting back gives
    // 128. The source alpha is masked out so that it does not disturb this.
    return _mm_xor_si64(_mm_adds_pu8(scaled, _mm_andnot_si64(alphas, s)), alphas);
}

__attribute__((target("sse"))) void BlendPairsSse(int32_t count, const uint32_t *source, uint8_t *target)
{
    int32_t x = 0;
    for (; x + 2 <= count; x += 2)
    {
        // Once per 16 pixels, which is 64 bytes, for target data 256 bytes ahead.
        if ((x & 15) == 0)
            _mm_prefetch(reinterpret_cast<const char *>(target + 4 * x + 256), _MM_HINT_NTA);
        __m64 s, d;
        std::memcpy(&s, source + x, 8);
        if ((source[x] | source[x + 1]) == 0)
            continue; // a pair of zeros changes nothing
        std::memcpy(&d, target + 4 * x, 8);
        const __m64 r = OverPairMmx(s, d);
        std::memcpy(target + 4 * x, &r, 8);
    }
    _mm_empty();
    // An odd count leaves one pixel, which the scalar blend handles with the same result as the
    // pair code.
    if (x < count)
        nglStorePixelWord(target + 4 * x, AlphaBlendPixel(source[x], nglLoadPixelWord(target + 4 * x), true));
}

__attribute__((target("mmx"))) void BlendPairsMmx(int32_t count, const uint32_t *source, uint8_t *target)
{
    int32_t x = 0;
    for (; x + 2 <= count; x += 2)
    {
        // Skipping pairs of zeros saves reading and writing the target under the transparent parts
        // of an image.
        if ((source[x] | source[x + 1]) == 0)
            continue;
        __m64 s, d;
        std::memcpy(&s, source + x, 8);
        std::memcpy(&d, target + 4 * x, 8);
        const __m64 r = OverPairMmx(s, d);
        std::memcpy(target + 4 * x, &r, 8);
    }
    // Needed after the loop because the pair arithmetic uses the MMX registers.
    _mm_empty();
    if (x < count)
        nglStorePixelWord(target + 4 * x, AlphaBlendPixel(source[x], nglLoadPixelWord(target + 4 * x), true));
}

} // namespace

NSL_API void nglCombineAlphaBlend32Mmx(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    BlendPairsMmx(count, source, target);
}

// The SSE form prefetches the target ahead of the pairs.
NSL_API void nglCombineAlphaBlend32Sse(NGLIDC *, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *)
{
    BlendPairsSse(count, source, target);
}

NSL_API void nglCombineTransparency24(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                      uint32_t *)
{
    // The table must have been filled for the current transparency before the draw; it is read
    // here for every channel.
    const uint8_t *table = context->weightTable0;
    ForEachPixel<3>(count, source, target, [table](int32_t, uint32_t s, uint32_t d) {
        return TransparencyPixel(s, Scale(s, table), d, false);
    });
}

NSL_API void nglCombineTransparency32(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                      uint32_t *)
{
    const uint8_t *table = context->weightTable0;
    ForEachPixel<4>(count, source, target, [table](int32_t, uint32_t s, uint32_t d) {
        return TransparencyPixel(s, Scale(s, table), d, true);
    });
}

NSL_API void nglCombineTransparency32Sse(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                         uint32_t *)
{
    // Computes the scale from the transparency instead of using the table; at transparency 0 the
    // factor is 256 and the source is unchanged.
    const uint32_t factor = 256 - context->transparency;
    ForEachPixel<4>(count, source, target, [factor](int32_t, uint32_t s, uint32_t d) {
        return s == 0 ? d : TransparencyPixel(s, ScaleBy(s, factor), d, true);
    });
}

namespace {

// The integer z combiners: depth test, then the transparency combiner; the
// drawing depth is written where the scaled alpha is 255.
template <int Bytes>
void CombineZ(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    const uint8_t *table = context->weightTable0;
    ForEachPixel<Bytes>(count, source, target, [&](int32_t x, uint32_t s, uint32_t d) {
        // A hidden pixel returns the target value, which is then stored back unchanged.
        if (!nglDepthPasses(context, zRow, x))
            return d;
        const uint32_t scaled = Scale(s, table);
        // Translucent pixels leave the old depth in place, so something drawn later behind them
        // can still appear. The scaled alpha is tested, so an opaque source pixel made translucent
        // by the table writes no depth.
        if ((scaled >> 24) == 255 && zRow)
            zRow[x] = context->drawParam32;
        return TransparencyPixel(s, scaled, d, Bytes == 4);
    });
}

} // namespace

NSL_API void nglCombineZ24(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    CombineZ<3>(context, count, source, target, zRow);
}

NSL_API void nglCombineZ32(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    CombineZ<4>(context, count, source, target, zRow);
}

// Signed depth test: depths of 2^31 and above count as negative.
NSL_API void nglCombineZ32Sse(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target, uint32_t *zRow)
{
    const int32_t depth = int32_t(context->drawParam32);
    ForEachPixel<4>(count, source, target, [&](int32_t x, uint32_t s, uint32_t d) {
        // Empty pixels are dismissed before the z row is read, and they leave the depth alone.
        if (s == 0 || (zRow && depth > int32_t(zRow[x])))
            return d;
        if ((s >> 24) == 255)
        {
            // An opaque pixel replaces colour, alpha and depth together. The transparency is not
            // consulted in this kernel.
            if (zRow)
                zRow[x] = uint32_t(depth);
            return s;
        }
        // Alpha 0 with some colour also arrives here; k is then 256, which adds the colour to the
        // target.
        return Over(s, d, 256 - (s >> 24), true);
    });
}

NSL_API void nglCombineZTransparency32Sse(NGLIDC *context, int32_t count, const uint32_t *source, uint8_t *target,
                                          uint32_t *zRow)
{
    const uint32_t factor = 256 - context->transparency;
    ForEachPixel<4>(count, source, target, [&](int32_t x, uint32_t s, uint32_t d) {
        // Uses the unsigned depth test and writes no depth. With any transparency above 0 even
        // alpha 255 scales to 254 or less, so no pixel is fully opaque.
        if (s == 0 || !nglDepthPasses(context, zRow, x))
            return d;
        return TransparencyPixel(s, ScaleBy(s, factor), d, true);
    });
}

namespace {

__attribute__((target("sse"))) void StreamRow(uint8_t *target, const uint8_t *source, uint32_t bytes,
                                              const uint8_t *nextRow)
{
    uint32_t done = 0;
    // One test for both addresses: the aligned load and the streaming store each fault when their
    // address is not a multiple of 16.
    const bool aligned = ((reinterpret_cast<uintptr_t>(target) | reinterpret_cast<uintptr_t>(source)) & 15) == 0;
    if (aligned)
    {
        for (; done + 32 <= bytes; done += 32)
        {
            // Fetches the next row ahead, one request per 64 bytes. A null nextRow, as for a last
            // row, turns this off.
            if (nextRow != nullptr && (done & 63) == 0)
                _mm_prefetch(reinterpret_cast<const char *>(nextRow + done), _MM_HINT_NTA);
            const __m128 a = _mm_load_ps(reinterpret_cast<const float *>(source + done));
            const __m128 b = _mm_load_ps(reinterpret_cast<const float *>(source + done + 16));
            _mm_stream_ps(reinterpret_cast<float *>(target + done), a);
            _mm_stream_ps(reinterpret_cast<float *>(target + done + 16), b);
        }
    }
    else
    {
        // Moves 8 bytes at a time through an MMX register, loaded with memcpy so that the source
        // needs no alignment.
        for (; done + 32 <= bytes; done += 32)
            for (uint32_t i = 0; i < 32; i += 8)
            {
                __m64 v;
                std::memcpy(&v, source + done + i, 8);
                _mm_stream_pi(reinterpret_cast<__m64 *>(target + done + i), v);
            }
        // The aligned branch uses SSE registers alone, so the MMX state needs clearing just here.
        _mm_empty();
    }
    // Finishes with words and then bytes: of 45 bytes, 32 go through the main loop, 12 as three
    // words and the last one alone.
    for (; done + 4 <= bytes; done += 4)
        nglStorePixelWord(target + done, nglLoadPixelWord(source + done));
    for (; done < bytes; ++done)
        target[done] = source[done];
}

} // namespace

NSL_API void nglCopyRowSse(uint8_t *target, const uint8_t *source, uint32_t bytes, const uint8_t *nextRow)
{
    // No store fence is issued on this path, so a caller that hands the copied rows to another
    // thread must order the streamed stores itself.
    StreamRow(target, source, bytes, nextRow);
}
