/*
 * Converts every pixel of one image into another image of the same size, changing colour model,
 * depth or both. nglConvertImageFormat compares the low 24 bits of the two format words and picks
 * a route: a direct grey loop, DepthRules for RGB and grey pairs, or a per-pixel model conversion
 * with RGB on one side. DepthRules handles the depth pairs it has a loop for and passes the rest
 * to GeneralPath, which goes through nglGetPixel and nglSetPixel. A result of 1 is decided before
 * any pixel is written, so the target is then unchanged. The dither and palette search generators
 * restart in each call and advance in pixel order, so changing the traversal order changes the
 * output.
 */
#include "kernels/ngl_image_convert.h"
#include "kernels/ngl_color_model.h"

#include <cstring>

namespace {

constexpr uint32_t kModelRgb = 1;
constexpr uint32_t kModelGray = 2;
constexpr uint32_t kModelYuv = 4;
constexpr uint32_t kModelHsb = 6;
// The palette search's generator starts here for every conversion, so a
// conversion is repeatable.
constexpr uint32_t kPaletteSearchSeed = 0x2F6B4A13;

// The 64-bit product keeps the sign of bytesPerLine, so a negative stride walks a bottom-up image
// from the row 0 that pixels points at.
uint8_t *Row(const NGL_IMAGE_INFO *image, int32_t y)
{
    return image->pixels + int64_t(y) * image->bytesPerLine;
}

// Pixel words in memory are little-endian, as the processor's own: a 32-bit
// pixel moves as one word.
uint32_t ReadWord(const uint8_t *p, uint32_t bits)
{
    // A 24-bit pixel is read by bytes, since a four-byte read would run into the next pixel and
    // past the end of the last one. Its byte 3 comes back as 0.
    uint32_t v;
    if (bits == 32)
        std::memcpy(&v, p, 4);
    else
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    return v;
}

void WriteWord(uint8_t *p, uint32_t bits, uint32_t v)
{
    if (bits == 32)
        std::memcpy(p, &v, 4);
    else
    {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
    }
}

bool Is24Or32(uint32_t bits)
{
    return bits == 24 || bits == 32;
}

// The key index, or -1 when the source draws no colour key.
int64_t SourceKey(const NGL_IMAGE_INFO *source)
{
    // The wider signed type keeps -1 apart from every 32-bit key, 0xFFFFFFFF included.
    return (source->format & NGL_FORMAT_FLAG_CLIPPING) ? int64_t(source->keyColor) : -1;
}

uint32_t PaletteEntry(const NGL_IMAGE_INFO *source, uint32_t index)
{
    // Pixel data may hold an index beyond the palette; it reads as 0 instead of running off the
    // table.
    return index < source->paletteCount ? source->palette[index] : 0;
}

// Row by row over the pixels of both images, the bytes per pixel fixed at
// compile time so that each depth pair gets a loop of its own.
template <uint32_t SourceBytes, uint32_t TargetBytes, typename PixelFunction>
void EachPixelOf(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source, PixelFunction f)
{
    for (int32_t y = 0; y < source->height; ++y)
    {
        const uint8_t *s = Row(source, y);
        uint8_t *t = Row(target, y);
        for (int32_t x = 0; x < source->width; ++x, s += SourceBytes, t += TargetBytes)
            f(t, s);
    }
}

// Passed by value to a generic lambda, which recovers the depth as a constant through decltype and
// can use it as a template argument.
template <uint32_t Bits> struct Depth
{
    static constexpr uint32_t bits = Bits;
    static constexpr uint32_t bytes = Bits / 8;
};

// Calls f with the Depth of 24 or 32 bits.
template <typename F> void With24Or32(uint32_t bits, F f)
{
    if (bits == 24)
        f(Depth<24>());
    else
        f(Depth<32>());
}

// The depths are read at run time and must be whole bytes, because a 1-bit or 4-bit depth would
// give a step of 0. The source's size bounds the loop, so the target must be at least as large.
template <typename PixelFunction> void EachPixel(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source, PixelFunction f)
{
    const uint32_t sb = source->bitsPerPixel / 8, tb = target->bitsPerPixel / 8;
    for (int32_t y = 0; y < source->height; ++y)
    {
        const uint8_t *s = Row(source, y);
        uint8_t *t = Row(target, y);
        for (int32_t x = 0; x < source->width; ++x, s += sb, t += tb)
            f(t, s);
    }
}

// Finds the two closest entries by squared distance over the low three bytes, then sometimes
// returns the second to dither. The chance of that grows with the best distance: for 0x808080
// against black and white, white wins with 3*127*127 = 48387, and black is returned about 48387
// times in 262144. An exact match has distance 0 and is never replaced. An empty or one-entry
// palette gives index 0.
uint32_t NearestPaletteIndex(const NGL_IMAGE_INFO *target, uint32_t v, uint32_t &generator)
{
    // Above the largest possible distance, 3*255*255 = 195075, so any entry beats the starting
    // value.
    uint32_t best = 0x3FFFF, second = 0x3FFFF, bestIndex = 0, secondIndex = 0;
    for (uint32_t i = 0; i < target->paletteCount; ++i)
    {
        const uint32_t e = target->palette[i];
        uint32_t distance = 0;
        for (int shift = 0; shift < 24; shift += 8)
        {
            const int32_t d = int32_t(v >> shift & 0xFF) - int32_t(e >> shift & 0xFF);
            distance += uint32_t(d * d);
        }
        if (distance < second)
        {
            if (distance < best)
            {
                second = best;
                secondIndex = bestIndex;
                best = distance;
                bestIndex = i;
            }
            else
            {
                second = distance;
                secondIndex = i;
            }
        }
    }
    generator = generator * 5 + 0x351A29F3;
    return (generator & 0x3FFFF) < best ? secondIndex : bestIndex;
}

int32_t GeneralPath(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source)
{
    const int64_t key = SourceKey(source);
    uint32_t generator = kPaletteSearchSeed;
    for (int32_t y = 0; y < source->height; ++y)
        for (int32_t x = 0; x < source->width; ++x)
        {
            uint32_t v = nglGetPixel(source, x, y);
            // The key is compared with the raw pixel value, before the palette lookup, so for an
            // indexed source it is an index and not a colour.
            if (key >= 0 && v == uint32_t(key))
                v = 0;
            else if (source->palette != nullptr)
                v = v < source->paletteCount ? source->palette[v] | 0xFF000000u : 0;
            else if ((source->format & NGL_FORMAT_FLAG_ALPHA) == 0)
                v |= 0xFF000000u;
            if (target->format == kModelGray)
            {
                // Weights 1, 2 and 3 for bytes 0, 2 and 1, with 43/256 standing in for 1/6. White
                // gives 1530*43 >> 8 = 256, hence the clamp below.
                const uint32_t grey = ((v & 0xFF) + 2 * (v >> 16 & 0xFF) + 3 * (v >> 8 & 0xFF)) * 43 >> 8;
                v = grey > 255 ? 255 : grey;
            }
            else if ((target->format & NGL_FORMAT_FLAG_PALETTE) && target->palette != nullptr)
                v = NearestPaletteIndex(target, v, generator);
            nglSetPixel(target, x, y, v);
        }
    return 0;
}

int32_t DepthRules(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source)
{
    const uint32_t d = target->bitsPerPixel, s = source->bitsPerPixel;
    const bool targetAlpha = (target->format & NGL_FORMAT_FLAG_ALPHA) != 0;
    const int64_t key = SourceKey(source);
    if (s == 8 && Is24Or32(d))
    {
        if (source->palette == nullptr)
            return 1;
        EachPixel(target, source, [&](uint8_t *t, const uint8_t *p) {
            uint32_t v = PaletteEntry(source, *p);
            // The key matters only where the target can show transparency; otherwise a key pixel
            // is written in its palette colour.
            if (d == 32 && targetAlpha)
                v = (key >= 0 && *p == key) ? 0 : v | 0xFF000000u;
            WriteWord(t, d, v);
        });
        return 0;
    }
    if (s == 16 && Is24Or32(d))
    {
        EachPixel(target, source, [&](uint8_t *t, const uint8_t *p) {
            const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8;
            // Repeats the top bits in the low ones so that the full range is reached: 31 becomes
            // 248 | 7 = 255, and 0 stays 0.
            auto expand = [](uint32_t c) { return (c << 3) | (c >> 2); };
            WriteWord(t, d, expand(w & 31) | expand(w >> 5 & 31) << 8 | expand(w >> 10 & 31) << 16);
        });
        return 0;
    }
    if (d == 16 && Is24Or32(s))
    {
        // Runs on across pixels and rows; restarting it for each pixel would repeat the same
        // thresholds everywhere and show as a pattern.
        uint32_t x = 0x87654321u;
        With24Or32(s, [&](auto from) {
            EachPixelOf<decltype(from)::bytes, 2>(target, source, [&](uint8_t *t, const uint8_t *p) {
                uint32_t w = 0, out = 0;
                for (int k = 0; k < 3; ++k)
                {
                    const uint32_t c = p[k];
                    x = x * 9 + 0x843AB539u;
                    // Puts the three bits that the 5-bit value loses at the top of w, so x < w
                    // holds in about that many eighths of cases. For c = 12, c >> 3 is 1 and the
                    // lost bits are 4, so roughly half such values round up to 2.
                    w = (w >> 3) | (c << 29);
                    uint32_t five = (c >> 3) + (x < w ? 1 : 0);
                    // Rounding up from 31 would give 32 and spill into the next component's bits.
                    out |= (five > 31 ? 31 : five) << (5 * k);
                }
                t[0] = uint8_t(out);
                t[1] = uint8_t(out >> 8);
            });
        });
        return 0;
    }
    if (s == 4 || s == 1)
    {
        if (source->palette == nullptr)
            return 1;
        // These pixels are smaller than a byte, so they go through nglGetPixel and not through the
        // byte-stepping loops.
        for (int32_t y = 0; y < source->height; ++y)
            for (int32_t x = 0; x < source->width; ++x)
            {
                const uint32_t index = nglGetPixel(source, x, y);
                uint32_t v = index;
                if (key >= 0 && index == key)
                    v = 0;
                else if (Is24Or32(d))
                    v = PaletteEntry(source, index) | (targetAlpha ? 0xFF000000u : 0);
                nglSetPixel(target, x, y, v);
            }
        return 0;
    }
    if (Is24Or32(d) && Is24Or32(s))
    {
        // Alpha from the source's byte 3 (0 for 24 bits), else 255.
        const uint32_t alphaKept = (source->format & NGL_FORMAT_FLAG_ALPHA) ? 0xFF000000u : 0;
        // Exactly one of the two masks holds the alpha byte. Without the alpha flag 0x00123456
        // becomes 0xFF123456; with it, the source's byte 3 passes through. A 24-bit target drops
        // that byte in WriteWord.
        const uint32_t alphaSet = 0xFF000000u & ~alphaKept;
        With24Or32(s, [&](auto from) {
            With24Or32(d, [&](auto to) {
                EachPixelOf<decltype(from)::bytes, decltype(to)::bytes>(target, source, [&](uint8_t *t, const uint8_t *p) {
                    const uint32_t v = ReadWord(p, decltype(from)::bits);
                    WriteWord(t, decltype(to)::bits, (v & (0xFFFFFFu | alphaKept)) | alphaSet);
                });
            });
        });
        return 0;
    }
    return GeneralPath(target, source);
}

} // namespace

NSL_API int32_t nglConvertImageFormat(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source)
{
    if (target == nullptr || source == nullptr || target->width != source->width ||
        target->height != source->height)
        return 1;
    // Drops the palette, clipping, alpha and side-by-side flags, leaving the colour model.
    const uint32_t t = target->format & 0xFFFFFF, s = source->format & 0xFFFFFF;
    if (t == kModelGray && s == kModelRgb && target->bitsPerPixel == 8 && Is24Or32(source->bitsPerPixel))
    {
        // 10922 is about 65536/6 and 32768 rounds to nearest. White gives (1530*10922 + 32768) >>
        // 16 = 255, so no clamp is needed here.
        EachPixel(target, source, [](uint8_t *out, const uint8_t *p) {
            *out = uint8_t(((p[0] + 3 * p[1] + 2 * p[2]) * 10922 + 32768) >> 16);
        });
        return 0;
    }
    if (t == kModelGray || s == kModelGray || (t == kModelRgb && s == kModelRgb))
        return DepthRules(target, source);
    // Two different or equal non-RGB models have no direct route; a caller must go through RGB in
    // between.
    if (t != kModelRgb && s != kModelRgb)
        return 1;
    // One side is RGB from here on, so the target's model alone selects a conversion away from
    // RGB, and the source's model is looked at only when the target is RGB. An unknown model
    // leaves null and fails below.
    void (*convert)(uint32_t *) = t == kModelYuv   ? nglRgbToYuv
                                  : t == kModelHsb ? nglRgbToHsb
                                  : s == kModelYuv ? nglYuvToRgb
                                  : s == kModelHsb ? nglHsbToRgb
                                                   : nullptr;
    if (convert == nullptr || !Is24Or32(target->bitsPerPixel) || !Is24Or32(source->bitsPerPixel))
        return 1;
    const uint32_t d = target->bitsPerPixel, sb = source->bitsPerPixel;
    EachPixel(target, source, [&](uint8_t *out, const uint8_t *p) {
        uint32_t v = ReadWord(p, sb);
        convert(&v);
        WriteWord(out, d, v);
    });
    return 0;
}
