// PrepareDrawImage: chooses between a 1:1 and a transformed draw, clips,
// and stores the routine DrawImage runs.  The direct 1:1 routines of 8-bit
// sources and plain row copies live here; they walk the clipped rows of
// sourceView and targetView.
#include "kernels/ngl_image_draw_prepare.h"

#include "base/nsl_processor.h"
#include "kernels/ngl_blend_combiners.h"
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_image_draw_kernels.h"
#include "kernels/ngl_span_table.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kTwoToMinus16 = 0x37800000u; // bit pattern of 2^-16
using DrawRoutine = int32_t (*)(NGL_IMAGE_DRAW_CONTEXT *context);

constexpr uint32_t kNotDirect = 0xFFFF0002u;     // coverage, filter or combine code

// |v| >= 2^-16 on the bit pattern without its sign, so NaNs count as large.
bool Large(float v)
{
    // Clearing the sign and comparing bits as an unsigned number works because non-negative IEEE
    // floats sort in the same order as their bit patterns. A scale of 1.00001, for instance,
    // differs from 1 by less than 2^-16 and does not count as large.
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return (bits & 0x7FFFFFFFu) >= kTwoToMinus16;
}

void EmptyView(NGL_IMAGE_VIEW *view)
{
    std::memset(view, 0, sizeof *view);
}

// Calls rowFn(source row, target row, width) for each row of the source view. The loop takes its
// size from sourceView alone, so targetView must cover at least the same area;
// PrepareUntransformed ensures this by clipping both with one width and height. Offsets are formed
// in 64 bits so that row number times pitch cannot overflow.
template <typename RowFn> int32_t ForEachRow(NGL_IMAGE_DRAW_CONTEXT *context, RowFn rowFn)
{
    const NGL_IMAGE_VIEW &s = context->sourceView, &t = context->targetView;
    for (int32_t y = 0; y < s.height; ++y)
        rowFn(s.pixels + int64_t(y) * s.bytesPerLine, t.pixels + int64_t(y) * t.bytesPerLine, s.width);
    return 0;
}

// Writes byte by byte, so the target needs no alignment, and with 3 bytes the first byte of the
// next pixel stays untouched.
void StoreEntry(uint8_t *d, uint32_t entry, uint32_t bytes)
{
    d[0] = uint8_t(entry);
    d[1] = uint8_t(entry >> 8);
    d[2] = uint8_t(entry >> 16);
    if (bytes == 4)
        d[3] = uint8_t(entry >> 24);
}

// Touches only the bytes of the pixel, so the last 24-bit pixel of a row is not read past its end.
// A 24-bit pixel comes back with a top byte of 0, and the caller has to supply the alpha.
uint32_t LoadPixel(const uint8_t *p, uint32_t bytes)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | (bytes == 4 ? uint32_t(p[3]) << 24 : 0);
}

// Copies the width as a byte count, which holds only for 8-bit pixels. The indexes go across as
// they are, without looking at either palette.
int32_t CopyBytes(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return ForEachRow(context, [](const uint8_t *s, uint8_t *d, int32_t w) { std::memcpy(d, s, size_t(w)); });
}

int32_t CopyKeyedBytes(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const uint8_t key = uint8_t(context->sourceView.keyColor);
    return ForEachRow(context, [key](const uint8_t *s, uint8_t *d, int32_t w) {
        for (int32_t x = 0; x < w; ++x)
            if (s[x] != key)
                d[x] = s[x];
    });
}

// Needs a palette, which DirectRoutine checks before choosing it, and is chosen only for
// transparency 0. Pixels equal to the low byte of keyColor are skipped in the keyed form, leaving
// the target as it was.
template <bool Keyed> int32_t ExpandPalette(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const uint32_t *palette = context->sourceView.palette;
    const uint32_t bytes = context->targetView.bitsPerPixel / 8;
    const uint8_t key = uint8_t(context->sourceView.keyColor);
    return ForEachRow(context, [&](const uint8_t *s, uint8_t *d, int32_t w) {
        for (int32_t x = 0; x < w; ++x)
        {
            if (Keyed && s[x] == key)
                continue;
            // Unkeyed 32-bit targets get an opaque entry, keyed ones the
            // whole entry.
            StoreEntry(d + x * bytes, Keyed ? palette[s[x]] : palette[s[x]] | 0xFF000000u, bytes);
        }
    });
}

// Relies on the tables DirectRoutine has just filled: colorTable holds the palette already scaled
// by 256-t, and weightTable0 the target's share i*t >> 8. With t = 128, a palette byte of 200 over
// a target byte of 100 gives 100 + 50 = 150. The alpha byte of a 32-bit target is not written.
template <bool Keyed> int32_t BlendPalette(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const uint32_t bytes = context->targetView.bitsPerPixel / 8;
    const uint8_t key = uint8_t(context->sourceView.keyColor);
    return ForEachRow(context, [&](const uint8_t *s, uint8_t *d, int32_t w) {
        for (int32_t x = 0; x < w; ++x)
        {
            if (Keyed && s[x] == key)
                continue;
            const uint32_t entry = context->colorTable[s[x]];
            uint8_t *p = d + x * bytes;
            // No clamp is needed: the two shares are weighted by 256-t and t, so their sum stays
            // within 255. The cast drops the higher channels that the shift leaves above the low
            // byte.
            for (int c = 0; c < 3; ++c)
                p[c] = uint8_t((entry >> (8 * c)) + context->weightTable0[p[c]]);
        }
    });
}

int32_t CopyRowBytes(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const size_t rowBytes = size_t(context->sourceView.width) * context->sourceView.bitsPerPixel / 8;
    return ForEachRow(context, [&](const uint8_t *s, uint8_t *d, int32_t) { std::memcpy(d, s, rowBytes); });
}

// Equal depths (SSE form): whole rows streamed; a 32-bit target with the
// alpha flag below a source without it gets alpha 255 in every copied word.
__attribute__((target("sse"))) int32_t CopySameDepth(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const NGL_IMAGE_VIEW &s = context->sourceView, &t = context->targetView;
    const bool opaque = t.bitsPerPixel == 32 && (t.format & NGL_FORMAT_FLAG_ALPHA) != 0 &&
                        (s.format & NGL_FORMAT_FLAG_ALPHA) == 0;
    const size_t rowBytes = size_t(s.width) * s.bitsPerPixel / 8;
    for (int32_t y = 0; y < s.height; ++y)
    {
        const uint8_t *row = s.pixels + int64_t(y) * s.bytesPerLine;
        // The following source row is passed for prefetching, and the last row passes null so that
        // no address beyond the view is formed.
        nglCopyRowSse(t.pixels + int64_t(y) * t.bytesPerLine, row, uint32_t(rowBytes),
                      y + 1 < s.height ? row + s.bytesPerLine : nullptr);
    }
    // Streaming stores are weakly ordered; the fence completes them before any later store,
    // including the alpha pass below, becomes visible to other processors.
    _mm_sfence();
    // The row copy carries over whatever the source has in its fourth byte, so the alpha must be
    // set after the copy and not before it. Both views have the same size here, so the pass covers
    // exactly the copied pixels.
    if (opaque)
        for (int32_t y = 0; y < t.height; ++y)
            for (int32_t x = 0; x < t.width; ++x)
                t.pixels[int64_t(y) * t.bytesPerLine + 4 * x + 3] = 0xFF;
    return 0;
}

// Converting row copy, 24 and 32 bits: rows of one depth and format word are copied byte for
// byte; otherwise every pixel is read (24-bit with alpha 255, 32-bit with
// alpha 255 unless the source has the alpha flag) and written as 3 or 4
// bytes.
int32_t CopyConverting(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const NGL_IMAGE_VIEW &s = context->sourceView, &t = context->targetView;
    if (s.bitsPerPixel == t.bitsPerPixel && s.format == t.format)
        return CopyRowBytes(context);
    const uint32_t sb = s.bitsPerPixel / 8, tb = t.bitsPerPixel / 8;
    // Only a 32-bit source with the alpha flag has a meaningful top byte. For example the 24-bit
    // bytes 10, 20, 30 load as 0x001E140A and are stored in a 32-bit target as 0xFF1E140A.
    const bool keepAlpha = sb == 4 && (s.format & NGL_FORMAT_FLAG_ALPHA) != 0;
    return ForEachRow(context, [&](const uint8_t *src, uint8_t *d, int32_t w) {
        for (int32_t x = 0; x < w; ++x)
        {
            const uint32_t v = LoadPixel(src + x * sb, sb);
            StoreEntry(d + x * tb, keepAlpha ? v : v | 0xFF000000u, tb);
        }
    });
}

// Coverage routines: an 8-bit coverage value v picks colorTable[v]; v = 0
// leaves the target pixel.
template <typename PixelFn> int32_t ForEachCovered(NGL_IMAGE_DRAW_CONTEXT *context, PixelFn pixelFn)
{
    const uint32_t bytes = context->targetView.bitsPerPixel / 8;
    return ForEachRow(context, [&](const uint8_t *s, uint8_t *d, int32_t w) {
        // Skipping value 0 matters for the result as well as for speed: its table entry is 0, and
        // CoverageBlend would still turn a blue byte of 200 into (200*255 + 127) >> 8 = 199.
        for (int32_t x = 0; x < w; ++x)
            if (s[x] != 0)
                pixelFn(d + x * bytes, context->colorTable[s[x]]);
    });
}

uint8_t AddClamped(uint32_t a, uint32_t b)
{
    return uint8_t(std::min<uint32_t>(255, a + b));
}

// Adds the entry's colour to the target without weakening the target first, so 200 plus 100
// saturates at 255. The alpha byte of a 32-bit target is left alone.
int32_t CoverageCopy(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return ForEachCovered(context, [](uint8_t *p, uint32_t e) {
        for (int c = 0; c < 3; ++c)
            p[c] = AddClamped(p[c], e >> (8 * c) & 0xFF);
    });
}

// The entry's colour is already scaled by its alpha, so only the target is weighted. The rounding
// term is 127 for blue and 255 for green and red: with alpha 128 a target byte of 200 contributes
// 99 in blue but 100 in the other two.
int32_t CoverageBlend(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return ForEachCovered(context, [](uint8_t *p, uint32_t e) {
        const uint32_t k = 255 - (e >> 24);
        p[0] = AddClamped((p[0] * k + 127) >> 8, e & 0xFF);
        p[1] = AddClamped((p[1] * k + 255) >> 8, e >> 8 & 0xFF);
        p[2] = AddClamped((p[2] * k + 255) >> 8, e >> 16 & 0xFF);
    });
}

// With k = 256 - alpha, an entry of alpha 0 leaves the target's share at its full value. The
// target's alpha grows toward 255: from 0, an entry of alpha 128 gives 255 - ((255*128) >> 8) =
// 128.
int32_t CoverageBlendAlphaTarget(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return ForEachCovered(context, [](uint8_t *p, uint32_t e) {
        const uint32_t k = 256 - (e >> 24);
        for (int c = 0; c < 3; ++c)
            p[c] = AddClamped((p[c] * k + 128) >> 8, e >> (8 * c) & 0xFF);
        p[3] = uint8_t(255 - (((255 - p[3]) * k) >> 8));
    });
}

// The coverage colour table: a ramp from colour 1 (value 0) to colour 2
// (value 255) scaled by the opacity; alpha i*(256-t) >> 8.  The MMX build
// takes the ramp one step ahead and truncates the products.
void BuildCoverageTable(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t color1, uint32_t color2, uint32_t t)
{
    // Both builds give premultiplied colours but differ slightly. For a ramp from 0 to 255 with t
    // = 0, entry 255 has ramp 255 and colour 254 in the MMX build, and ramp 254 and colour 253 in
    // the other; its alpha is 255 in both.
    const bool mmx = (nglGetProcessorType() & NSL_PROCESSOR_MMX) != 0;
    for (int32_t i = 0; i < 256; ++i)
    {
        const int32_t a = i * int32_t(256 - t);
        const int32_t step = mmx ? i + 1 : i;
        uint32_t entry = uint32_t(a >> 8) << 24;
        for (int c = 0; c < 3; ++c)
        {
            const int32_t c1 = int32_t(color1 >> (8 * c) & 0xFF), c2 = int32_t(color2 >> (8 * c) & 0xFF);
            // The sum equals c1*(256-step) + c2*step with step at most 256, so it is never
            // negative, even when colour 2 is darker than colour 1, and the ramp stays within 0 to
            // 255.
            const int32_t ramp = (c1 * 256 + step * (c2 - c1)) >> 8;
            const int32_t value = mmx ? (ramp * a) >> 16 : (ramp * a + 32768) >> 16;
            entry |= uint32_t(value & 0xFF) << (8 * c);
        }
        context->colorTable[i] = entry;
    }
}

// Coverage blend of 32-bit targets (SSE form; the SSE copy is the integer
// copy): all four bytes alike, min(255, ((c*(255-a)) >> 8) + entry byte).
int32_t CoverageBlendSse(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // The alpha byte follows the colour formula here, so results differ from
    // CoverageBlendAlphaTarget: an opaque target under an entry of alpha 128 ends at ((255*127) >>
    // 8) + 128 = 254, where the other routine keeps 255.
    return ForEachCovered(context, [](uint8_t *p, uint32_t e) {
        const uint32_t k = 255 - (e >> 24);
        for (int c = 0; c < 4; ++c)
            p[c] = AddClamped((p[c] * k) >> 8, e >> (8 * c) & 0xFF);
    });
}

} // namespace

namespace {

// Chooses a direct 1:1 routine (step of a draw without coverage, filter or
// combine code); null when none applies.
DrawRoutine DirectRoutine(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t flags)
{
    // Besides choosing, this fills weightTable0, weightTable2 and colorTable when a palette source
    // is drawn with transparency, so the returned routine is valid only together with the context
    // as it is left here. The views and the transparency must already be set.
    const NGL_IMAGE_VIEW &s = context->sourceView, &t = context->targetView;
    const bool keyed = (s.format & NGL_FORMAT_FLAG_CLIPPING) != 0;
    const uint32_t t8 = context->transparency;
    if (s.bitsPerPixel == 8)
    {
        // An 8-bit target receives the raw indexes whatever the transparency is, since indexes
        // cannot be mixed.
        if (t.bitsPerPixel == 8)
            return keyed ? CopyKeyedBytes : CopyBytes;
        if ((t.bitsPerPixel != 24 && t.bitsPerPixel != 32) || s.palette == nullptr)
            return nullptr;
        if (t8 == 0)
            return keyed ? ExpandPalette<true> : ExpandPalette<false>;
        // weightTable0 holds the target's share here, the reverse of FillWeightTables, which puts
        // the source's share there. With t8 = 64, weightTable0[200] is 50 and weightTable2[200] is
        // 150. BlendPalette depends on this arrangement.
        for (uint32_t i = 0; i < 256; ++i)
        {
            context->weightTable0[i] = uint8_t((i * t8) >> 8);
            context->weightTable2[i] = uint8_t((i * (256 - t8)) >> 8);
        }
        // Scaling the palette once leaves the row loop with a lookup and an addition per channel.
        // The table is a snapshot, so a palette changed after preparation does not affect this
        // draw.
        for (uint32_t i = 0; i < 256; ++i)
        {
            const uint32_t e = s.palette[i];
            context->colorTable[i] = uint32_t(context->weightTable2[e & 0xFF]) |
                                     uint32_t(context->weightTable2[e >> 8 & 0xFF]) << 8 |
                                     uint32_t(context->weightTable2[e >> 16 & 0xFF]) << 16;
        }
        return keyed ? BlendPalette<true> : BlendPalette<false>;
    }
    // Transparency, alpha blending and depth tests need the fetch, filter and combine kernels;
    // null sends the caller on to PrepareKernels.
    if (t8 != 0 || (flags & (NGL_DRAW_ALPHA | NGL_DRAW_Z)) != 0)
        return nullptr;
    if (s.bitsPerPixel == t.bitsPerPixel)
        return (nglGetProcessorType() & NSL_PROCESSOR_SSE) ? CopySameDepth : CopyConverting;
    if ((s.bitsPerPixel == 24 && t.bitsPerPixel == 32) || (s.bitsPerPixel == 32 && t.bitsPerPixel == 24))
        return CopyConverting;
    return nullptr;
}

// The rectangle is passed as origin and size, not as edges. The callers take a non-zero result to
// mean that nothing is left to draw.
int32_t ClipView(NGL_IMAGE_VIEW *view, const NGL_IMAGE_INFO *image, int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t rectangle[4] = {x, y, w, h};
    return nglClipImageView(view->Info(), image, rectangle);
}

// Rounds to the nearest integer under the thread's rounding mode (ties to
// even after the library's FPU set-up).
int32_t RoundStep(double v)
{
    return int32_t(std::nearbyint(v));
}

void FillWeightTables(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t t)
{
    // Since t is below 256, each product shifted by 8 fits a byte. At t = 0 weightTable0 maps
    // every value to itself and weightTable1 is all zeros; at t = 64 the value 200 splits into 150
    // and 50.
    for (uint32_t i = 0; i < 256; ++i)
    {
        context->weightTable0[i] = uint8_t((i * (256 - t)) >> 8);
        context->weightTable1[i] = uint8_t((i * t) >> 8);
    }
}

// The standard combiner (combine code 0) for the target, with t the
// transparency as the choice sees it.
NGLCombineKernel StandardCombiner(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t flags, uint32_t t)
{
    const uint32_t processor = nglGetProcessorType(), depth = context->target->bitsPerPixel;
    const bool z = (flags & NGL_DRAW_Z) != 0, alpha = (flags & NGL_DRAW_ALPHA) != 0;
    // The SSE choices return before the weight tables are filled, as their transparency kernels
    // scale by 256-t directly.
    if (depth == 32 && (processor & NSL_PROCESSOR_SSE))
    {
        if (z)
            return t > 0 ? nglCombineZTransparency32Sse : nglCombineZ32Sse;
        if (t > 0)
            return nglCombineTransparency32Sse;
        return alpha ? nglCombineAlphaBlend32Sse : nglCombineCopy32Sse;
    }
    // The integer depth kernels go through weightTable0 even without transparency, so z alone is
    // reason enough to fill the tables.
    if (t > 0 || z)
        FillWeightTables(context, t);
    if (depth == 32)
    {
        if (z)
            return nglCombineZ32;
        if (t > 0)
            return nglCombineTransparency32;
        if (alpha)
            return (processor & NSL_PROCESSOR_MMX) ? nglCombineAlphaBlend32Mmx : nglCombineAlphaBlend32;
        return nglCombineCopy32;
    }
    if (depth == 24)
    {
        if (z)
            return nglCombineZ24;
        if (t > 0)
            return nglCombineTransparency24;
        return alpha ? nglCombineAlphaBlend24 : nglCombineCopy24;
    }
    // Only depth 8 gets this far, because PrepareKernels handles or refuses the depths other than
    // 8, 24 and 32 before it asks for a combiner.
    return nglCombineGreyOver;
}

// Fetch kernel and driver by depths; false when the source depth has no
// fetch (or a palette fetch has no palette).
bool ChooseFetch(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t flags, bool transformed, NGLSampleKernel *sample,
                 DrawRoutine *driver)
{
    const NGL_IMAGE_VIEW &s = context->sourceView;
    const uint32_t processor = nglGetProcessorType();
    const bool coverage = (flags & NGL_DRAW_COVERAGE) != 0;
    // A coverage source looks its values up in colorTable, so only a palette fetch needs the
    // source's own palette.
    if (s.bitsPerPixel == 8 && !coverage && s.palette == nullptr)
        return false;
    switch (s.bitsPerPixel)
    {
    // Bilinear fetching exists only for 32-bit sources and needs MMX. The masked flags are
    // compared as a whole, so smooth drawing combined with another context flag selects the
    // nearest fetch.
    case 32:
        if (!transformed)
            *sample = nglFetch32Row;
        else if (!(processor & NSL_PROCESSOR_MMX))
            *sample = nglFetch32NearestAt;
        else if ((flags & NGL_DRAW_CONTEXT_FLAGS) == NGL_DRAW_SMOOTH)
            // Sources beyond the 16-bit coordinate words take the integer
            // fetch.
            *sample = !nglFitsMmxBilinear(&s)             ? nglFetch32NearestAt
                      : (processor & NSL_PROCESSOR_SSE) ? nglFetch32BilinearSse
                                                        : nglFetch32BilinearMmx;
        else
            *sample = nglFitsMmxNearest(&s) ? nglFetch32NearestMmx : nglFetch32NearestAt;
        break;
    case 8:
        *sample = transformed ? (coverage ? nglFetchCoverageAt : nglFetchPaletteAt)
                              : (coverage ? nglFetchCoverageRow : nglFetchPaletteRow);
        break;
    case 24:
        *sample = transformed ? nglFetch24At : nglFetch24Row;
        break;
    case 16:
        *sample = transformed ? nglFetch16At : nglFetch16Row;
        break;
    default:
        return false;
    }
    // A transformed draw is run by spans. A 1:1 draw may use the alpha row driver only when there
    // is neither a filter nor a combine code, because that driver reads the source row directly
    // and would skip the filter.
    if (transformed)
    {
        // For sizes up to 32768 the exclusive or gives the distance from the last column or row to
        // 32767: a width of 100 gives 32767 - 99 = 32668.
        const uint16_t width = uint16_t((s.width - 1) ^ 0x7FFF), height = uint16_t((s.height - 1) ^ 0x7FFF);
        // Bytes per pixel sit in the low word and the pitch in the high word, so x times the low
        // word plus y times the high word is a pixel's byte offset. A 32-bit source with a pitch
        // of 400 gives 0x01900004.
        const uint32_t step = (s.bitsPerPixel / 8) | uint32_t(s.bytesPerLine) << 16;
        for (int i = 0; i < 2; ++i)
        {
            context->wrapSize[2 * i] = width;
            context->wrapSize[2 * i + 1] = height;
            context->wrapStep[i] = step;
            context->wrapPixels[i] = s.pixels;
        }
        *driver = nglDrawImageSpans;
    }
    else
        *driver = s.bitsPerPixel == 32 && (s.format & NGL_FORMAT_FLAG_ALPHA) && (flags & 0xFFFF0000u) == 0
                      ? nglDrawImageAlphaRows
                      : nglDrawImageRows;
    return true;
}

// Coverage, fetch, filter and combiner of a draw whose views are set;
// transparency and drawParam32 are already taken from the request.
int32_t PrepareKernels(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM *request, uint32_t flags,
                       bool transformed)
{
    const NGL_IMAGE_INFO *source = request->source;
    const uint32_t depth = context->target->bitsPerPixel, processor = nglGetProcessorType();
    const bool mmx = (processor & NSL_PROCESSOR_MMX) != 0, sse = (processor & NSL_PROCESSOR_SSE) != 0;
    if (flags & NGL_DRAW_COVERAGE)
    {
        if (source->bitsPerPixel != 8)
            return 1;
        BuildCoverageTable(context, request->color1, request->color2, context->transparency);
        if (!transformed && (depth == 24 || depth == 32))
        {
            context->drawFlags = flags;
            // Only 32-bit pixels have an alpha byte to blend: a 24-bit
            // target with the alpha flag takes the 24-bit routines.
            const bool alphaTarget = depth == 32 && ((flags & NGL_DRAW_ALPHA) || nglHasAlpha(context->target));
            // A 32-bit target with the alpha flag set always satisfies alphaTarget, so the branch
            // that names CoverageBlendSse is reached only on processors with SSE.
            if (alphaTarget && !sse)
                context->DrawImage = CoverageBlendAlphaTarget;
            else if (flags & NGL_DRAW_ALPHA)
                context->DrawImage = depth == 32 ? CoverageBlendSse : CoverageBlend;
            else
                context->DrawImage = CoverageCopy;
            return 0;
        }
        // Without the alpha flag the entries lose their alpha and the flag is then turned on: a
        // blend treats alpha 0 as light to be added, which is also what CoverageCopy does in the
        // direct case.
        if ((flags & NGL_DRAW_ALPHA) == 0)
        {
            for (uint32_t &entry : context->colorTable)
                entry &= 0x00FFFFFFu;
            flags |= NGL_DRAW_ALPHA;
        }
        // The table already contains the opacity, so a transparency left here would be applied a
        // second time by the combiner or a chained filter.
        context->transparency = 0;
    }
    else if (!nglHasAlpha(source))
    {
        if (!transformed)
            flags &= ~NGL_DRAW_ALPHA;
    }
    else if (!nglHasAlpha(context->target))
        flags |= NGL_DRAW_ALPHA;
    DrawRoutine driver = nullptr;
    // Such targets can only be reached by plain conversion from sourceView to targetView, which
    // cannot follow a transformation, so a transformed draw is refused.
    if (depth != 8 && depth != 24 && depth != 32)
    {
        if (transformed)
            return 1;
        context->drawFlags = flags;
        context->DrawImage = nglDrawImageConverted;
        return 0;
    }
    NGLSampleKernel sample = nullptr;
    if (!ChooseFetch(context, flags, transformed, &sample, &driver))
        return 1;
    context->drawColor = request->color;
    // Bits 16 to 23 hold the filter code and bits 24 to 31 the combine code. Zero means none and
    // the index is the low seven bits, so index 0 has to be requested as 0x80.
    const uint32_t filterCode = flags >> 16 & 0xFF, combineCode = flags >> 24;
    NGLFilterKernel filter = nglFilterNone;
    if (filterCode != 0)
    {
        // Filter 9 needs a blending combiner: without the flag a plain draw would get a copy,
        // which overwrites the target with every filtered pixel.
        if (filterCode == 0x89)
            flags |= NGL_DRAW_ALPHA;
        // An index of 16 or more leaves the no-op filter in place, whereas a combine index out of
        // range refuses the draw below.
        if ((filterCode & 0x7F) < 16)
            filter = nglGetImageFilter(filterCode & 0x7F, mmx);
    }
    NGLFilterKernel chained = nullptr;
    NGLCombineKernel combine = nullptr;
    uint32_t t = context->transparency;
    if (combineCode == 0)
    {
        // A filtered draw folds its transparency into weightTable0 and is
        // combined as an opaque one.
        if (filterCode != 0)
        {
            for (uint32_t i = 0; i < 256; ++i)
                context->weightTable0[i] = uint8_t((i * (256 - t)) >> 8);
            t = 0;
        }
        combine = StandardCombiner(context, flags, t);
    }
    else
    {
        // The special combiners are chosen without regard to transparency, so it is applied to the
        // line buffer ahead of them. Only the integer filter reads weightTable0, hence the tables
        // are filled just for that case.
        if (t > 0)
        {
            if (!mmx)
                FillWeightTables(context, t);
            chained = mmx ? nglFilterTransparencyMmx : nglFilterTransparency;
        }
        const uint32_t index = combineCode & 0x7F;
        if (index >= 16)
            return 1;
        // Combine mode 2 fades toward white instead of black: with t = 128 a byte of 100 becomes
        // 255 - ((155*128) >> 8) = 178 rather than 50.
        if (index == 2 && chained != nullptr)
            chained = mmx ? nglFilterTransparencyMode2Mmx : nglFilterTransparencyMode2;
        uint32_t column;
        if (depth == 32)
        {
            column = mmx ? NGL_BLEND_COLUMN_MMX32 : NGL_BLEND_COLUMN_INTEGER32;
            // This case installs the integer filter even at t = 0, when the branch above has not
            // filled the tables. They must be filled here, and at t = 0 the filter then changes
            // nothing.
            if (index == 8 && !mmx)
            {
                FillWeightTables(context, t);
                chained = nglFilterTransparency;
            }
        }
        else if (depth == 8)
            column = NGL_BLEND_COLUMN_GREY8;
        else
            return 1;
        combine = nglGetBlendCombiner(index, column);
        if (combine == nullptr)
            return 1;
        // The no-op filter does not run a chained one, so the transparency filter takes its place.
        // Clearing chained keeps it from being applied twice.
        if (filter == nglFilterNone && chained != nullptr)
        {
            filter = chained;
            chained = nullptr;
        }
    }
    // The kernels and the driver are stored only after the last possible refusal, so a refused
    // request never leaves a half-changed set. The chained filter is set even when null, which
    // removes one left by an earlier draw.
    context->drawFlags = flags;
    context->sampleFn = sample;
    context->filterFn = filter;
    nglSetChainedFilter(context, chained);
    context->combineFn = combine;
    context->DrawImage = driver;
    return 0;
}

// The outline of a transformed draw into the span table, and the source
// coordinates at the table's first row; false when nothing is to be drawn.
bool BuildOutline(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM *request, uint32_t flags, const float *m,
                  int32_t width, int32_t height)
{
    if (context->spanTable == nullptr)
        return false;
    int32_t x0, y0;
    // Both branches produce the draw's origin in 16.16. With originX 10 and a fixed-point x of
    // 0x18000 (1.5) the result is 0xB8000, or 11.5. The arithmetic is unsigned because signed
    // overflow would be undefined.
    if (flags & NGL_DRAW_FIXED_POINT)
    {
        x0 = int32_t((uint32_t(context->originX) << 16) + uint32_t(request->x));
        y0 = int32_t((uint32_t(context->originY) << 16) + uint32_t(request->y));
    }
    else
    {
        x0 = int32_t(uint32_t(context->originX + request->x) << 16);
        y0 = int32_t(uint32_t(context->originY + request->y) << 16);
    }
    float corners[8];
    const float *points = corners;
    uint32_t count = 4;
    float *polygon = nullptr;
    if (flags & NGL_DRAW_POLYGON)
    {
        // The limit keeps count * 8 bytes within 32 bits: 0x1FFFFFFF points need 0xFFFFFFF8 bytes.
        // The points are moved by the context origin only; the request's x and y do not shift the
        // polygon but still anchor the source coordinates through x0 and y0.
        count = uint32_t(request->pointCount);
        polygon = count <= 0x1FFFFFFFu
                      ? static_cast<float *>(nslHeapAllocate(context->heap, count * 2 * sizeof(float), 0))
                      : nullptr;
        if (polygon == nullptr)
            return false;
        for (uint32_t i = 0; i < count; ++i)
        {
            polygon[2 * i] = request->points[2 * i] + float(context->originX);
            polygon[2 * i + 1] = request->points[2 * i + 1] + float(context->originY);
        }
        points = polygon;
    }
    else
    {
        const float px = float(double(x0) / 65536), py = float(double(y0) / 65536);
        // The image's width runs along (m[0], m[1]) and its height along (m[2], m[3]). A 100 by 50
        // image at (10, 20) with matrix 2, 0, 0, 1 has the corners (10,20), (210,20), (210,70) and
        // (10,70).
        const float wx = float(width) * m[0], wy = float(width) * m[1];
        const float hx = float(height) * m[2], hy = float(height) * m[3];
        const float outline[8] = {px, py, px + wx, py + wy, px + wx + hx, py + wy + hy, px + hx, py + hy};
        std::memcpy(corners, outline, sizeof corners);
    }
    const NGL_RECT clip = {context->clipLeft, context->clipTop, context->clipRight, context->clipBottom};
    const NGL_SPAN_TABLE *table = nglBuildSpanTable(context->spanTable, &clip, count, points, nullptr, nullptr);
    nslHeapFree(context->heap, polygon, 0);
    if (table == nullptr)
        return false;
    // The start values belong to target column 0 of the first row, not to the edge of the shape.
    // At x0 = 10.0 with dudx = 0x8000 and dy = 0, uStart is -5.0, so column 10 reads u = 0. The
    // products are 64-bit, since two 16.16 factors exceed 32 bits.
    const int64_t dy = int64_t(table->firstRow) * 65536 - y0;
    context->uStart = int32_t((dy * context->dudy >> 16) - (int64_t(x0) * context->dudx >> 16));
    context->vStart = int32_t((dy * context->dvdy >> 16) - (int64_t(x0) * context->dvdx >> 16));
    return true;
}

int32_t DrawNothing(NGL_IMAGE_DRAW_CONTEXT *context)
{
    context->DrawImage = nglDrawNothing;
    return 0;
}

int32_t PrepareUntransformed(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM *request, uint32_t flags)
{
    const NGL_IMAGE_INFO *source = request->source;
    if (source == nullptr)
        return 1;
    int32_t x = request->x, y = request->y;
    if (flags & NGL_DRAW_FIXED_POINT)
    {
        // Rounds to the nearest pixel with halves going up: 1.5 becomes 2 and -0.5 becomes 0.
        // Widening to 64 bits keeps the added half from overflowing.
        x = int32_t((int64_t(x) + 0x8000) >> 16);
        y = int32_t((int64_t(y) + 0x8000) >> 16);
    }
    x += context->originX;
    y += context->originY;
    const NGL_RECT clip = {context->clipLeft, context->clipTop, context->clipRight, context->clipBottom};
    const NGL_POINT position = {x, y};
    const int32_t size[2] = {source->width, source->height};
    int32_t read[4];
    // Nothing left to draw replaces the not-prepared routine with the empty
    // draw; a refusal further on leaves the not-prepared one.
    if (nglClipDrawRect(read, &clip, request->sourceRect, &position, size) == nullptr)
        return DrawNothing(context);
    // The target start moves by as much as clipping moved the source start. With x = -5, no source
    // rectangle and a clip starting at 0, reading begins at column 5 and tx = -5 + 5 - 0 = 0. A
    // negative rectangle start counts as 0 on both sides of this sum.
    const int32_t startX = request->sourceRect ? std::max(request->sourceRect->left, 0) : 0;
    const int32_t startY = request->sourceRect ? std::max(request->sourceRect->top, 0) : 0;
    const int32_t tx = x + read[0] - startX, ty = y + read[1] - startY;
    // Clears the depth view of an earlier draw, so that a draw without a z-buffer does not carry
    // it on.
    EmptyView(&context->zView);
    if (ClipView(&context->sourceView, source, read[0], read[1], read[2], read[3]) != 0 ||
        ClipView(&context->targetView, context->target, tx, ty, read[2], read[3]) != 0)
        return DrawNothing(context);
    if ((flags & NGL_DRAW_Z) && ClipView(&context->zView, context->zBuffer, tx, ty, read[2], read[3]) != 0)
        return DrawNothing(context);
    // Must be set before DirectRoutine and PrepareKernels, which both read the transparency from
    // the context.
    context->transparency = request->transparency;
    context->drawParam32 = request->param32;
    if ((flags & kNotDirect) == 0)
    {
        // A target without alpha cannot store the source's alpha, so it has to be blended in. When
        // both have alpha the request's flag decides between blending and copying, and a source
        // without alpha has nothing to blend.
        if (!nglHasAlpha(source))
            flags &= ~NGL_DRAW_ALPHA;
        else if (!nglHasAlpha(context->target))
            flags |= NGL_DRAW_ALPHA;
        context->drawFlags = flags;
        if (DrawRoutine routine = DirectRoutine(context, flags))
        {
            context->DrawImage = routine;
            return 0;
        }
    }
    return PrepareKernels(context, request, flags, false);
}

int32_t PrepareTransformed(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM *request, uint32_t flags,
                           const float *m)
{
    // Set first so that each early return of 0 below stands for a successful empty draw. Unlike in
    // the 1:1 path, a refusal further down also leaves this routine in place.
    context->DrawImage = nglDrawNothing;
    const float det = m[0] * m[3] - m[1] * m[2];
    // Written as a negated comparison so that a NaN determinant is caught together with a matrix
    // too flat to invert.
    if (!(std::fabs(det) >= 1.0f / 65536))
        return 0;
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE)
    {
        // The steps are the inverse matrix in 16.16: a scale of 2 in both directions has det = 4
        // and k = 16384, so dudx = 32768, half a source pixel per target pixel. This branch works
        // in float and the other in double, so the last bits may differ.
        const float k = 65536.0f / det;
        context->dudx = RoundStep(m[3] * k);
        context->dvdx = RoundStep(-m[1] * k);
        context->dudy = RoundStep(-m[2] * k);
        context->dvdy = RoundStep(m[0] * k);
    }
    else
    {
        const double k = 65536.0 / double(det);
        context->dudx = RoundStep(double(m[3]) * k);
        context->dvdx = RoundStep(-double(m[1]) * k);
        context->dudy = RoundStep(-double(m[2]) * k);
        context->dvdy = RoundStep(double(m[0]) * k);
    }
    NGL_IMAGE_INFO *target = context->target;
    EmptyView(&context->zView);
    // The views cover the whole target because the clip rectangle is applied later, when the span
    // table is built.
    if (ClipView(&context->targetView, target, 0, 0, target->width, target->height) != 0)
        return 0;
    if ((flags & NGL_DRAW_Z) && ClipView(&context->zView, context->zBuffer, 0, 0, target->width, target->height) != 0)
        return 0;
    const NGL_IMAGE_INFO *source = request->source;
    if (source == nullptr)
        return 1;
    // The source rectangle: inclusive, negative starts raised to 0, ends cut
    // to the source; anything starting outside or reversed draws nothing.
    int32_t left = 0, top = 0, right = source->width, bottom = source->height;
    if (const NGL_RECT *rect = request->sourceRect)
    {
        if (rect->left >= source->width || rect->top >= source->height)
            return 0;
        left = std::max(rect->left, 0);
        top = std::max(rect->top, 0);
        if (rect->right < left || rect->bottom < top)
            return 0;
        // The ends are inclusive, so one is added to get an exclusive end, in 64 bits because the
        // largest 32-bit end would overflow. An end of 99 in a source 80 wide is cut to 80.
        right = int32_t(std::min<int64_t>(int64_t(rect->right) + 1, source->width));
        bottom = int32_t(std::min<int64_t>(int64_t(rect->bottom) + 1, source->height));
    }
    if (ClipView(&context->sourceView, source, left, top, right - left, bottom - top) != 0)
        return 0;
    // Row addresses: the source's own table for a whole full header, else a
    // table of the view's rows on the context heap.
    nslHeapFree(context->heap, context->rowTable, 0);
    // Forgetting the freed table at once prevents a second free if this draw borrows the source's
    // table or its allocation fails.
    context->rowTable = nullptr;
    const bool whole = left == 0 && top == 0 && right == source->width && bottom == source->height;
    // A borrowed table is kept only in sourceRows, and rowTable stays null, so the context never
    // frees memory that belongs to the source image.
    if (whole && source->headerSize == NGL_IMAGE_FULL_HEADER_SIZE && source->rowTable != nullptr)
        context->sourceRows = source->rowTable;
    else
    {
        const NGL_IMAGE_VIEW &view = context->sourceView;
        context->rowTable =
            static_cast<uint8_t **>(nslHeapAllocate(context->heap, uint32_t(view.height) * sizeof(uint8_t *), 0));
        if (context->rowTable == nullptr)
            return 1;
        // The addresses start at the view's left edge, so row and column numbers count from the
        // source rectangle's corner.
        for (int32_t y = 0; y < view.height; ++y)
            context->rowTable[y] = view.pixels + int64_t(y) * view.bytesPerLine;
        context->sourceRows = context->rowTable;
    }
    context->drawFlags = flags;
    context->transparency = request->transparency;
    context->drawParam32 = request->param32;
    // Uses the steps computed above and must succeed before kernels are chosen; on false the empty
    // draw set at the start remains.
    if (!BuildOutline(context, request, flags, m, right - left, bottom - top))
        return 0;
    return PrepareKernels(context, request, flags, true);
}

} // namespace

NSL_API int32_t nglPrepareDrawImage(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_DRAW_PARAM *request)
{
    nglBeginImagePreparation(context);
    if (request == nullptr)
        return 1;
    // Nothing would be visible at 256 or more. Stopping here also keeps 256-t at 1 or more for all
    // the weight calculations that follow.
    if (request->transparency >= 256)
    {
        context->DrawImage = nglDrawNothing;
        return 0;
    }
    if (context->target == nullptr)
        return 1;
    uint32_t flags = (context->contextFlags & NGL_DRAW_CONTEXT_FLAGS) | request->flags;
    // The transformed bit is a result of this function, so a value passed in by the caller is
    // discarded and it is set again below only when needed.
    flags &= ~NGL_DRAW_TRANSFORMED;
    // Dropping the depth flag here means the later code never clips a null z-buffer.
    if (context->zBuffer == nullptr)
        flags &= ~NGL_DRAW_Z;
    bool transformed = false;
    const float *m = request->matrix;
    if (flags & NGL_DRAW_POLYGON)
    {
        if (request->pointCount < 3 || request->points == nullptr)
            return 3;
        transformed = true;
    }
    else if ((flags & NGL_DRAW_FIXED_POINT) && (flags & NGL_DRAW_CONTEXT_FLAGS) == NGL_DRAW_SMOOTH &&
             ((request->x | request->y) & 0xFFFF) != 0)
        transformed = true;
    // A matrix within 2^-16 of identity is drawn 1:1. A NaN counts as large, takes the transformed
    // path and ends there as an empty draw through the determinant test.
    if (m != nullptr && !transformed)
        transformed = Large(m[1]) || Large(m[2]) || Large(m[0] - 1.0f) || Large(m[3] - 1.0f);
    context->drawFlags = flags;
    if (!transformed)
        return PrepareUntransformed(context, request, flags);
    // Stands in when a polygon, or a smooth draw at a fractional position, comes without a matrix.
    static const float kIdentity[4] = {1, 0, 0, 1};
    flags |= NGL_DRAW_TRANSFORMED;
    context->drawFlags = flags;
    return PrepareTransformed(context, request, flags, m != nullptr ? m : kIdentity);
}
