/*
 * Converts images between pixel layouts and colour types, one row at a time. A row is unpacked
 * into 32-bit words, passed through one or two colour converters and packed into the destination
 * layout, and a step that has nothing to do is a null function. The three lookup functions choose
 * these steps from format and depth, and kglConvertImageBuffer runs them after clipping, with two
 * work rows between the steps. Null can mean either that no change is needed or that no direct
 * route exists, so the caller has to tell these apart before it reads or writes rows as plain
 * words. Red and blue can also be exchanged in place, which changes the pixels and the format
 * label together.
 */
#include "common/kovaragl/kgl_pixel_conversion.h"

#include "base/nsl_heap.h"
#include "common/kovaragl/kgl_image_operation.h"

#include <cstring>
#include <emmintrin.h>

namespace KovaraGL {

namespace {

inline uint32_t B0(uint32_t w) { return w & 0xFF; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xFF; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xFF; }
inline uint32_t B3(uint32_t w) { return w >> 24; }
// The bytes are not masked here: an argument above 255 would spill into the next channel, so
// callers clamp or shift first.
inline uint32_t Word(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3)
{
    return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}
inline uint32_t Clamp255(int v)
{
    return v < 0 ? 0 : v > 255 ? 255 : (uint32_t)v;
}

//
// Unpackers
//

void Unpack8(uint32_t *d, const uint8_t *s, uint32_t n)
{
    // The sample goes into all three colour bytes, so a gray value already reads as a neutral
    // colour, and a palette index can be taken back from the low byte.
    for (uint32_t j = 0; j < n; ++j)
        d[j] = Word(s[j], s[j], s[j], 255);
}

void Unpack565(uint32_t *d, const uint8_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        d[j] = kglUnpackColor565((uint16_t)(s[2 * j] | (s[2 * j + 1] << 8)));
}

void Unpack4444(uint32_t *d, const uint8_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t v = s[2 * j] | (s[2 * j + 1] << 8);
        // The nibbles from the top down are byte 2, byte 1, byte 0 and alpha. Multiplying by 17
        // repeats a nibble, so 15 becomes 255 and 8 becomes 136: 0xF80F unpacks to 0xFFFF8800.
        d[j] = Word(((v >> 4) & 15) * 17, ((v >> 8) & 15) * 17, ((v >> 12) & 15) * 17, (v & 15) * 17);
    }
}

void Unpack24(uint32_t *d, const uint8_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        d[j] = Word(s[3 * j], s[3 * j + 1], s[3 * j + 2], 255);
}

// Packed 4:2:2: every source word gives two pixels sharing U and V; the
// byte positions of Y0, U, Y1, V in the word are the template arguments.
template <int iY0, int iU, int iY1, int iV> void UnpackYUV422(uint32_t *d, const uint8_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        // Pixels 2k and 2k + 1 read the same word, so s must address the start of a source word.
        // With an odd n the last pixel still takes both chroma bytes of its word, which therefore
        // has to be present in the row.
        const uint8_t *w = s + 4 * (j / 2);
        uint32_t y = (j & 1) ? w[iY1] : w[iY0];
        d[j] = Word(y, w[iU], w[iV], 255);
    }
}

//
// Packers
//

void Pack8(uint8_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        d[j] = (uint8_t)s[j];
}

void Pack565(uint8_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        // The low bits are cut off without rounding. kglUnpackColor565 fills them from the high
        // bits, so a 565 value that is unpacked and packed again comes back unchanged.
        uint32_t v = ((B2(s[j]) >> 3) << 11) | ((B1(s[j]) >> 2) << 5) | (B0(s[j]) >> 3);
        // Storing byte by byte fixes the order as low byte first and needs no alignment of the
        // destination row.
        d[2 * j] = (uint8_t)v;
        d[2 * j + 1] = (uint8_t)(v >> 8);
    }
}

void Pack4444(uint8_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t v = ((B2(s[j]) >> 4) << 12) | ((B1(s[j]) >> 4) << 8) | ((B0(s[j]) >> 4) << 4) | (B3(s[j]) >> 4);
        d[2 * j] = (uint8_t)v;
        d[2 * j + 1] = (uint8_t)(v >> 8);
    }
}

void Pack24(uint8_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        d[3 * j] = (uint8_t)B0(s[j]);
        d[3 * j + 1] = (uint8_t)B1(s[j]);
        d[3 * j + 2] = (uint8_t)B2(s[j]);
    }
}

//
// Converters
//

void AddAlpha(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        d[j] = s[j] | 0xFF000000u;
}

void Premultiply(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        // The factor (a + 1) / 256 avoids a division: colour 200 at alpha 128 gives 200 * 129 >> 8
        // = 100. The cases 0 and 255 are shortcuts that give the same words as the formula. A
        // result is never larger than its alpha.
        uint32_t p = s[j], a = B3(p);
        if (a == 0)
            d[j] = 0;
        else if (a == 255)
            d[j] = p;
        else
            d[j] = Word(B0(p) * (a + 1) >> 8, B1(p) * (a + 1) >> 8, B2(p) * (a + 1) >> 8, a);
    }
}

void Unpremultiply(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t p = s[j], a = B3(p);
        // Alpha 0 must leave before the division below; at 255 the colours are already at full
        // scale.
        if (a == 0 || a == 255)
        {
            d[j] = p;
            continue;
        }
        // e is 64 * 256 / a in integers, so e * v >> 6 is about v * 256 / a: colour 100 at alpha
        // 128 gives e = 128 and 200. A colour equal to its alpha can reach 256 (128 at 128), hence
        // the limit of 255, without which Word would carry into the next channel.
        uint32_t e = 16384 / a;
        auto c = [e](uint32_t v) { return (e * v >> 6) > 255 ? 255u : e * v >> 6; };
        d[j] = Word(c(B0(p)), c(B1(p)), c(B2(p)), a);
    }
}

void GrayToColor(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
        d[j] = B0(s[j]) * 0x01010101u;
}

void RgbToGray(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        uint32_t p = s[j];
        // The weights add up to 256, so white stays 255 and a neutral colour keeps its level.
        uint32_t g = (75 * B2(p) + 149 * B1(p) + 32 * B0(p)) >> 8;
        d[j] = Word(g, g, g, B3(p));
    }
}

template <bool addAlpha> void Exchange(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        // The word is read in full before d[j] is written, so the row may be converted in place,
        // as the second step of kglConvertImageBuffer does.
        uint32_t p = s[j];
        d[j] = Word(B2(p), B1(p), B0(p), addAlpha ? 255 : B3(p));
    }
}

void RgbToYuv(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        int B = (int)B0(s[j]), G = (int)B1(s[j]), R = (int)B2(s[j]);
        int Y = (32 * B + 149 * G + 75 * R) >> 8;
        // The chroma weights of each line add up to 0, so a neutral colour gives 32768 >> 8 = 128
        // for U and V, the centre that YuvToRgb subtracts again.
        int U = (128 * B - 85 * G - 43 * R + 32768) >> 8;
        int V = (121 * R - 100 * G - 21 * B + 32768) >> 8;
        d[j] = Word(Clamp255(Y), Clamp255(U), Clamp255(V), B3(s[j]));
    }
}

template <bool addAlpha> void YuvToRgb(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        int Y = (int)B0(s[j]), U = (int)B1(s[j]), V = (int)B2(s[j]);
        // 896 is 7 * 128 and 384 is 3 * 128, which removes the chroma centre before scaling. Blue
        // gets 1.75 (U - 128), red 1.5 (V - 128), and green loses 0.375 and 0.75 of them. Y = 100,
        // U = 128, V = 168 gives e = 60 and so red 160, green 70, blue 100. YUV422ToRgb repeats
        // these shifts, so a change here has to be made there too.
        int blue = Y + ((7 * U - 896) >> 2);
        int e = (3 * V - 384) >> 1;
        int green = Y - ((3 * U - 384) >> 3) - (e >> 1);
        int red = Y + e;
        d[j] = Word(Clamp255(blue), Clamp255(green), Clamp255(red), addAlpha ? 255 : B3(s[j]));
    }
}

// Packed 4:2:2 straight into 32-bit RGB words, eight pixels a step: the
// unpacker and YuvToRgb fused, with the same integer rule (16-bit lanes,
// arithmetic shifts, the saturating pack doing Clamp255).  Alpha is 255, as
// the unpacker gives it.  The last pixels of a row go through the two
// routines themselves.
template <int iY0, int iU, int iY1, int iV> void YUV422ToRgb(uint32_t *d, const uint8_t *s, uint32_t n)
{
    // The vector code separates luma from chroma by odd and even bytes alone, which works only
    // while Y0 and Y1 are two bytes apart and U and V fill the other two places.
    static_assert(iY1 == iY0 + 2 && iV == (iU ^ 2), "luma and chroma alternate");
    const __m128i lowBytes = _mm_set1_epi16(0xFF);
    const __m128i lowHalves = _mm_set1_epi32(0xFFFF);
    const __m128i c896 = _mm_set1_epi16(896), c384 = _mm_set1_epi16(384);
    const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
    uint32_t j = 0;
    for (; j + 8 <= n; j += 8)
    {
        // Sixteen bytes are four source words, or eight pixels; the load allows any alignment.
        // Each 16-bit lane then holds one luma and one chroma byte, and iY0 tells which of them is
        // the low one.
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * j));
        const __m128i y = iY0 == 0 ? _mm_and_si128(w, lowBytes) : _mm_srli_epi16(w, 8);
        const __m128i chroma = iY0 == 0 ? _mm_srli_epi16(w, 8) : _mm_and_si128(w, lowBytes);
        // chroma holds the two chroma bytes of each source word in memory
        // order, each repeated for the word's two pixels.
        const __m128i first = _mm_and_si128(chroma, lowHalves), second = _mm_srli_epi32(chroma, 16);
        const __m128i firstPair = _mm_or_si128(first, _mm_slli_epi32(first, 16));
        const __m128i secondPair = _mm_or_si128(second, _mm_slli_epi32(second, 16));
        const bool uFirst = iU < iV;
        const __m128i u = uFirst ? firstPair : secondPair, v = uFirst ? secondPair : firstPair;
        const __m128i u3 = _mm_add_epi16(_mm_add_epi16(u, u), u);
        // (u << 3) - u is 7 U. The intermediate values stay within about 2040 in size, so the
        // signed 16-bit lanes cannot overflow before the pack saturates them to 0..255.
        const __m128i blue =
            _mm_add_epi16(y, _mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_slli_epi16(u, 3), u), c896), 2));
        const __m128i e = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(v, v), v), c384), 1);
        const __m128i green =
            _mm_sub_epi16(_mm_sub_epi16(y, _mm_srai_epi16(_mm_sub_epi16(u3, c384), 3)), _mm_srai_epi16(e, 1));
        const __m128i red = _mm_add_epi16(y, e);
        const __m128i b8 = _mm_packus_epi16(blue, blue), g8 = _mm_packus_epi16(green, green);
        const __m128i r8 = _mm_packus_epi16(red, red);
        // Interleaving bytes gives the pairs B G and R A; interleaving those pairs gives the words
        // B G R A, pixels 0 to 3 from the low half and 4 to 7 from the high half.
        const __m128i bg = _mm_unpacklo_epi8(b8, g8), ra = _mm_unpacklo_epi8(r8, alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), _mm_unpacklo_epi16(bg, ra));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j + 4), _mm_unpackhi_epi16(bg, ra));
    }
    // j is a multiple of 8 here, so the remainder begins on a whole source word, as UnpackYUV422
    // needs. The second call works in place on the words just unpacked.
    if (j < n)
    {
        UnpackYUV422<iY0, iU, iY1, iV>(d + j, s + 2 * j, n - j);
        YuvToRgb<true>(d + j, d + j, n - j);
    }
}

// The hue circle has 256 steps with red at 0, green at 85 and blue at 171. The comparisons find
// the largest and smallest channel, and the middle one moves the hue by up to 42 steps towards its
// own colour. This expects channels stretched to about 0..255, as RgbToHsb prepares them: (255,
// 128, 0) gives 128 * 43 >> 8 = 21.
uint32_t HueSector(int r, int g, int b)
{
    int h;
    if (r < g)
    {
        if (g < b)
            h = 171 - (g * 43 >> 8);
        else if (b < r)
            h = 85 - (r * 43 >> 8);
        else
            h = 85 + (b * 43 >> 8);
    }
    else
    {
        if (r < b)
            h = 171 + (r * 43 >> 8);
        else if (g < b)
            h = -(b * 43 >> 8);
        else
            h = g * 43 >> 8;
    }
    // Hues between blue and red come out negative and wrap round: (255, 0, 128) gives -21, which
    // is stored as 235.
    return (uint32_t)h & 0xFF;
}

void RgbToHsb(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        int c[3] = {(int)B2(s[j]), (int)B1(s[j]), (int)B0(s[j])}; // R, G, B
        int mx = c[0], mn = c[0];
        for (int i = 1; i < 3; ++i)
        {
            mx = c[i] > mx ? c[i] : mx;
            mn = c[i] < mn ? c[i] : mn;
        }
        // L is the rounded middle of the largest and smallest channel. It is at most 255, so 256 -
        // L in the bright branch cannot be 0, and black is kept away from the division by L in the
        // dark branch.
        int L = (mx + mn + 1) >> 1;
        int sat;
        if (L > 128)
        {
            // k is 32768 / (256 - L), rounded. It scales the distances from white, as the dark
            // branch scales those from black, so that the channels spread around 128 and the
            // saturation can be read from one extreme.
            int k = (((256 - L) >> 1) | 0x8000) / (256 - L);
            for (int i = 0; i < 3; ++i)
                c[i] = ((c[i] - 255) * k >> 8) + 256;
            sat = -(k * (mn - 255) >> 8) - 128;
        }
        else if (L > 0)
        {
            int k = ((L >> 1) | 0x8000) / L;
            for (int i = 0; i < 3; ++i)
                c[i] = c[i] * k >> 8;
            sat = (mx * k >> 8) - 128;
        }
        else
            sat = 0;
        // Rounding can leave sat slightly below 0 for neutral colours: gray 200 gives k = 585 and
        // sat = -2, which the clamp turns into saturation 0.
        uint32_t S = Clamp255(2 * sat);
        // Saturation 0 would divide by zero, and its hue does not matter, since HsbToRgb
        // multiplies the hue part by S. Otherwise m stretches the channels around 128 to nearly
        // the full range that HueSector expects. Pure red gives L = 128, S = 254, H = 0.
        if (S != 0)
        {
            int m = (int)(((S >> 1) + 65280) / S);
            for (int i = 0; i < 3; ++i)
                c[i] = (int)Clamp255(((c[i] - 128) * m >> 8) + 128);
        }
        d[j] = Word((uint32_t)L, S, HueSector(c[0], c[1], c[2]), B3(s[j]));
    }
}

template <bool addAlpha> void HsbToRgb(uint32_t *d, const uint32_t *s, uint32_t n)
{
    for (uint32_t j = 0; j < n; ++j)
    {
        int L = (int)B0(s[j]), S = (int)B1(s[j]), H = (int)B2(s[j]);
        auto channel = [&](int centre) {
            // Red is centred on 0, so hues above 128 are taken as negative to measure the short
            // way round: 235 lies 21 steps from red. The ranges around 85 and 170 do not cross the
            // end of the circle.
            int h = (centre == 0 && H > 128) ? H - 256 : H;
            int dist = h > centre ? h - centre : centre - h;
            // The weight is full up to 42 steps from the centre and falls to 0 at 86, so
            // neighbouring colours overlap and mix.
            int w = (86 - dist) * 1518 >> 8;
            int v = ((int)Clamp255(w) - 128) * S >> 8;
            // Dark levels scale the channel up from black, bright ones scale its distance down
            // from white, so L = 0 gives 0 and L = 255 gives 255 for any hue. The word of pure
            // red, L = 128, S = 254, H = 0, returns as red 254, green 5, blue 1: the round trip is
            // close but not exact.
            int out = L > 128 ? ((v - 127) * (255 - L) >> 7) + 255 : (v + 128) * L >> 7;
            return Clamp255(out);
        };
        d[j] = Word(channel(170), channel(85), channel(0), addAlpha ? 255 : B3(s[j]));
    }
}

bool AddsAlpha(uint32_t formatDst, uint32_t formatSrc)
{
    return (formatDst & formatFlagAlpha) && !(formatSrc & formatFlagAlpha);
}

} // namespace

uint16_t kglPackColor565(uint32_t rgb)
{
    return (uint16_t)((((rgb >> 19) & 0x1F) << 11) | (((rgb >> 10) & 0x3F) << 5) | ((rgb >> 3) & 0x1F));
}

uint32_t kglUnpackColor565(uint16_t value)
{
    // The high bits are repeated in the free low bits so that the full range is reached: 31
    // becomes 248 | 7 = 255 and 16 becomes 132, while 0 stays 0.
    uint32_t r5 = (value >> 11) & 0x1F, g6 = (value >> 5) & 0x3F, b5 = value & 0x1F;
    return Word((b5 << 3) | (b5 >> 2), (g6 << 2) | (g6 >> 4), (r5 << 3) | (r5 >> 2), 255);
}

KGLPixelUnpacker kglGetPixelUnpacker(uint32_t format, uint32_t depth)
{
    const uint32_t packing = (format >> 8) & 0xFF;
    // For packed 4:2:2 the layout follows from the packing number alone and depth is not looked
    // at.
    if ((format & 0xFF) == formatYUV && packing != 0)
    {
        switch (packing)
        {
        case 1:
        case 2: return &UnpackYUV422<0, 1, 2, 3>;
        case 3: return &UnpackYUV422<0, 3, 2, 1>;
        case 4: return &UnpackYUV422<1, 0, 3, 2>;
        default: return nullptr;
        }
    }
    // The DXT1 type bit (0x1000) lies in these bits too: blocks have no
    // pixels to widen.
    if (packing != 0)
        return nullptr;
    switch (depth)
    {
    case 8: return &Unpack8;
    // Both 16-bit layouts have the same depth; the alpha flag alone decides between them, here and
    // in kglGetPixelPacker.
    case 16: return (format & formatFlagAlpha) ? &Unpack4444 : &Unpack565;
    case 24: return &Unpack24;
    default: return nullptr;
    }
}

KGLPixelPacker kglGetPixelPacker(uint32_t format, uint32_t depth)
{
    switch (depth)
    {
    case 8: return &Pack8;
    case 16: return (format & formatFlagAlpha) ? &Pack4444 : &Pack565;
    case 24: return &Pack24;
    default: return nullptr;
    }
}

KGLPixelConverter kglGetPixelConverter(uint32_t formatDst, uint32_t formatSrc)
{
    const uint32_t dstType = formatDst & 0xFF, srcType = formatSrc & 0xFF;
    const bool addAlpha = AddsAlpha(formatDst, formatSrc);
    if (dstType == formatRGB)
    {
        switch (srcType)
        {
        case formatRGB:
            // Missing alpha is tested before the premultiplication flag: the added alpha is 255,
            // where both forms of the colour are equal.
            if (addAlpha)
                return &AddAlpha;
            if ((formatDst ^ formatSrc) & formatFlagNoProductOfAlpha)
                return (formatSrc & formatFlagNoProductOfAlpha) ? &Premultiply : &Unpremultiply;
            return nullptr;
        case formatGray: return &GrayToColor;
        case formatBGR: return addAlpha ? &Exchange<true> : &Exchange<false>;
        case formatYUV: return addAlpha ? &YuvToRgb<true> : &YuvToRgb<false>;
        case formatHSB: return addAlpha ? &HsbToRgb<true> : &HsbToRgb<false>;
        default: return nullptr;
        }
    }
    if (srcType == formatRGB)
    {
        switch (dstType)
        {
        case formatGray: return &RgbToGray;
        case formatBGR: return addAlpha ? &Exchange<true> : &Exchange<false>;
        case formatYUV: return &RgbToYuv;
        case formatHSB: return &RgbToHsb;
        default: return nullptr;
        }
    }
    // Gray has three equal colour bytes, so the order of red and blue makes no difference and no
    // second step is needed.
    if (dstType == formatBGR && srcType == formatGray)
        return &GrayToColor;
    return nullptr;
}

int kglConvertImageBuffer(KGLImageBuffer *pDst, const KGLImageBuffer *pSrc, int x, int y, const KGLImageRect *pSrcRect)
{
    if (pDst == nullptr || pSrc == nullptr)
        return 3;
    KGLPixelConverter conv = kglGetPixelConverter(pDst->format, pSrc->format);
    KGLPixelConverter conv2 = nullptr;
    const KGLPixelUnpacker unpack = kglGetPixelUnpacker(pSrc->format, pSrc->depth);
    const KGLPixelPacker pack =
        pDst->depth >= 8 && pDst->depth <= 39 ? kglGetPixelPacker(pDst->format, pDst->depth) : nullptr;
    bool missing = conv == nullptr;
    if (missing && ((pDst->format & 0xFF) == formatBGR || (pSrc->format & 0xFF) == formatBGR))
    {
        // Two steps through RGB.
        const uint32_t dstAsRgb = (pDst->format & ~0xFFu) | formatRGB;
        conv = kglGetPixelConverter(dstAsRgb, pSrc->format);
        conv2 = kglGetPixelConverter(pDst->format, dstAsRgb);
        missing = conv == nullptr || conv2 == nullptr;
        if (missing)
            conv = conv2 = nullptr;
    }
    // Without a converter, equal pixel sizes leave nothing to widen or narrow, so the copy is
    // enough. RGB without alpha from 3 to 4 bytes per pixel has no converter either, but goes on
    // to the row loop for its unpacker.
    if (missing && (pDst->pitchPixel == pSrc->pitchPixel || (unpack == nullptr && pack == nullptr)))
        return kglCopyImageBuffer(pDst, pSrc, x, y, pSrcRect);

    // Without an unpacker the source rows are read as words, without a
    // packer the destination rows are written as words: other pixel sizes
    // would be read or written past their rows.
    if ((unpack == nullptr && (pSrc->depth != 32 || pSrc->pitchPixel != 4)) ||
        (pack == nullptr && (pDst->depth != 32 || pDst->pitchPixel != 4)))
        return 3;

    KGLImageBuffer dst, src;
    int result = kglClipImageBuffers(&dst, &src, pDst, pSrc, x, y, pSrcRect);
    if (result != 0)
        return result;
    if (dst.ptrBuffer == nullptr || src.ptrBuffer == nullptr)
        return 3;
    const uint32_t width = (uint32_t)dst.width;
    // Short rows (glyphs, icons, sprite cells) take their two work rows from
    // the stack: converting a small image then allocates nothing.
    constexpr uint32_t kLocalWidth = 256;
    uint32_t local[2 * kLocalWidth];
    const bool bLocal = width <= kLocalWidth;
    uint32_t *pTemp = bLocal ? local : static_cast<uint32_t *>(nsl_stub_malloc((size_t)width * 2 * sizeof(uint32_t)));
    if (pTemp == nullptr)
        return 3;
    // From here on, each return has to call this first, or the work rows of an image wider than
    // 256 pixels leak.
    auto releaseTemp = [&]() {
        if (!bLocal)
            nsl_stub_free(pTemp);
    };
    uint32_t *pConverted = pTemp, *pUnpacked = pTemp + width;
    // With the flag set but no table, the lookup is skipped and the indices go on as gray levels.
    const uint32_t *pPalette = (pSrc->format & formatFlagPalette) ? pSrc->ptrPalette : nullptr;

    // Packed 4:2:2 into 32-bit RGB words (video frames) runs fused.
    KGLPixelUnpacker fused = nullptr;
    // A null pack means 32-bit destination words here, as checked above. YuvToRgb<false> qualifies
    // as well, because the unpacker sets alpha to 255 and copying it gives the same result as
    // adding it.
    if (pack == nullptr && conv2 == nullptr && pPalette == nullptr &&
        (conv == &YuvToRgb<true> || conv == &YuvToRgb<false>))
    {
        if (unpack == &UnpackYUV422<0, 1, 2, 3>)
            fused = &YUV422ToRgb<0, 1, 2, 3>;
        else if (unpack == &UnpackYUV422<0, 3, 2, 1>)
            fused = &YUV422ToRgb<0, 3, 2, 1>;
        else if (unpack == &UnpackYUV422<1, 0, 3, 2>)
            fused = &YUV422ToRgb<1, 0, 3, 2>;
    }
    if (fused != nullptr)
    {
        for (int32_t i = 0; i < dst.height; ++i)
            fused(reinterpret_cast<uint32_t *>(dst.ptrBuffer + (intptr_t)i * dst.pitchLine),
                  src.ptrBuffer + (intptr_t)i * src.pitchLine, width);
        releaseTemp();
        return 0;
    }

    for (int32_t i = 0; i < dst.height; ++i)
    {
        const uint8_t *pSrcRow = src.ptrBuffer + (intptr_t)i * src.pitchLine;
        uint8_t *pDstRow = dst.ptrBuffer + (intptr_t)i * dst.pitchLine;
        const uint32_t *pWords;
        if (unpack != nullptr)
        {
            // Unpacking alone goes straight into the destination row.
            const bool direct = conv == nullptr && pack == nullptr;
            uint32_t *pTarget = direct ? reinterpret_cast<uint32_t *>(pDstRow) : pUnpacked;
            unpack(pTarget, pSrcRow, width);
            // The lookup runs before the converter, which therefore sees the colours of the
            // palette and not its indices.
            if (pPalette != nullptr)
                for (uint32_t j = 0; j < width; ++j)
                    pTarget[j] = pPalette[pTarget[j] & 0xFF];
            if (direct)
                continue;
            pWords = pUnpacked;
        }
        else
            pWords = reinterpret_cast<const uint32_t *>(pSrcRow);

        if (conv != nullptr)
        {
            // Without a packer the converter writes straight into the destination row; otherwise
            // its words wait in the work row until they are packed.
            uint32_t *pOut = pack != nullptr ? pConverted : reinterpret_cast<uint32_t *>(pDstRow);
            conv(pOut, pWords, width);
            if (conv2 != nullptr)
                conv2(pOut, pOut, width);
            if (pack != nullptr)
                pack(pDstRow, pOut, width);
        }
        else if (pack != nullptr)
            pack(pDstRow, pWords, width);
        else
            std::memcpy(pDstRow, pWords, (size_t)width * 4);
    }
    releaseTemp();
    return 0;
}

int kglSwapRedBlue(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 3;
    // The mask takes in the packing bits as well as the type, so a packed or block layout fails
    // the comparison below and is refused.
    const uint32_t type = pBuffer->format & 0xFFFF;
    if ((type != formatRGB && type != formatBGR) || pBuffer->depth < 24 || pBuffer->pitchPixel < 3 ||
        pBuffer->ptrBuffer == nullptr)
        return 3;
    // The label changes only after the checks that can refuse the image, so it stays in step with
    // the pixels. The flags in the upper half are kept, and a second call restores both label and
    // pixels.
    pBuffer->format = (pBuffer->format & ~0xFFFFu) | (type == formatRGB ? formatBGR : formatRGB);
    for (int32_t i = 0; i < pBuffer->height; ++i)
    {
        uint8_t *p = pBuffer->ptrBuffer + (intptr_t)i * pBuffer->pitchLine;
        for (int32_t j = 0; j < pBuffer->width; ++j, p += pBuffer->pitchPixel)
        {
            uint8_t t = p[0];
            p[0] = p[2];
            p[2] = t;
        }
    }
    return 0;
}

} // namespace KovaraGL
