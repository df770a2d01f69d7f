// Macroblock assembly of the decoder state, the YUV to RGB line conversion
// and the key-frame output.
//
// Sample buffer: MACROBLOCK_SAMPLE_BYTES per macroblock in left-to-right
// order, each 16 lines of 16 pixels, row-major; a pixel is (Y, U, V, A)
// when c >= 3 and Y alone otherwise.  Line buffer: 4 bytes (B, G, R, A)
// per pixel, m_nLinePitch bytes per line.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"

#include <cstring>
#include <emmintrin.h>

namespace {

inline uint32_t Flags()
{
    return nglGetProcessorType();
}

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

inline __m128i Load(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
inline void Store(void *p, __m128i v)
{
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

// The 16x16 plane of a group of four blocks (quarters top-left, top-right,
// bottom-left, bottom-right) clamped to bytes: 0 ... 255 when unsigned,
// else -128 ... 127.
void ClampQuarters(const int16_t (*blocks)[64], uint8_t *plane, bool isSigned, bool simd)
{
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t half = 0; half < 2; ++half) {
            const int16_t *row = blocks[(y >> 3) * 2 + half] + (y & 7) * 8;
            uint8_t *out = plane + y * 16 + half * 8;
            if (simd) {
                const __m128i v = Load(row);
                const __m128i bytes = isSigned ? _mm_packs_epi16(v, v) : _mm_packus_epi16(v, v);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
            } else {
                for (int32_t x = 0; x < 8; ++x)
                    out[x] = static_cast<uint8_t>(isSigned ? Clamp(row[x], -128, 127) : Clamp(row[x], 0, 255));
            }
        }
}

// One 8x8 chroma block clamped to signed bytes.
void ClampChroma(const int16_t *block, int8_t *out)
{
    for (int32_t i = 0; i < 64; ++i)
        out[i] = static_cast<int8_t>(Clamp(block[i], -128, 127));
}

// 8x8 chroma to 16x16 by repeating each sample into a 2x2 square.
void RepeatChroma(const int8_t *chroma, uint8_t *plane)
{
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            plane[y * 16 + x] = static_cast<uint8_t>(chroma[(y >> 1) * 8 + (x >> 1)]);
}

// 8x8 chroma to 16x16 by interpolation, rounding averages (a + b + 1) >> 1
// of the signed samples (taken offset by 128): each chroma row is widened
// first (sample 2j = j, 2j+1 = avg(j-1, j), sample 1 repeating sample 0),
// then output row 2i is widened row i and row 2i+1 avg(widened i, i+1),
// row 15 repeating row 14.
void InterpolateChroma(const int8_t *chroma, uint8_t *plane)
{
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i first = _mm_cvtsi32_si128(0xFF);
    __m128i wide[8];
    for (int32_t i = 0; i < 8; ++i) {
        const __m128i c = _mm_xor_si128(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(chroma + i * 8)), bias);
        const __m128i previous = _mm_or_si128(_mm_slli_si128(c, 1), _mm_and_si128(c, first));
        wide[i] = _mm_unpacklo_epi8(c, _mm_avg_epu8(previous, c));
    }
    for (int32_t i = 0; i < 8; ++i) {
        Store(plane + 2 * i * 16, _mm_xor_si128(wide[i], bias));
        const __m128i below = i < 7 ? _mm_avg_epu8(wide[i], wide[i + 1]) : wide[i];
        Store(plane + (2 * i + 1) * 16, _mm_xor_si128(below, bias));
    }
}

// Interleaves the planes into (Y, U, V, A) pixels.
void Interleave(const uint8_t *y, const uint8_t *u, const uint8_t *v, const uint8_t *a, uint8_t *out, bool simd)
{
    if (simd) {
        for (int32_t i = 0; i < 256; i += 16) {
            const __m128i yy = Load(y + i), uu = Load(u + i), vv = Load(v + i), aa = Load(a + i);
            const __m128i yuLo = _mm_unpacklo_epi8(yy, uu), yuHi = _mm_unpackhi_epi8(yy, uu);
            const __m128i vaLo = _mm_unpacklo_epi8(vv, aa), vaHi = _mm_unpackhi_epi8(vv, aa);
            Store(out + 4 * i, _mm_unpacklo_epi16(yuLo, vaLo));
            Store(out + 4 * i + 16, _mm_unpackhi_epi16(yuLo, vaLo));
            Store(out + 4 * i + 32, _mm_unpacklo_epi16(yuHi, vaHi));
            Store(out + 4 * i + 48, _mm_unpackhi_epi16(yuHi, vaHi));
        }
        return;
    }
    for (int32_t i = 0; i < 256; ++i) {
        out[4 * i] = y[i];
        out[4 * i + 1] = u[i];
        out[4 * i + 2] = v[i];
        out[4 * i + 3] = a[i];
    }
}

// One (Y, U, V, A) pixel to (B, G, R, A): Y unsigned, or signed in a
// difference frame, where the results are clamped to -128 ... 127.
inline void ConvertPixel(const uint8_t *src, uint8_t *dst, bool difference)
{
    const int32_t y = difference ? static_cast<int8_t>(src[0]) : src[0];
    const int32_t u = static_cast<int8_t>(src[1]);
    const int32_t v = static_cast<int8_t>(src[2]);
    const int32_t lo = difference ? -128 : 0, hi = difference ? 127 : 255;
    dst[0] = static_cast<uint8_t>(Clamp(y + ((7 * u) >> 2), lo, hi));
    dst[1] = static_cast<uint8_t>(Clamp(y - ((3 * u + 6 * v) >> 3), lo, hi));
    dst[2] = static_cast<uint8_t>(Clamp(y + ((3 * v) >> 1), lo, hi));
    dst[3] = src[3];
}

// Eight pixels at once, the same formulas in 32-bit lanes; the saturating
// packs do the clamping.
inline void Convert8(const uint8_t *src, bool difference, __m128i &out0, __m128i &out1)
{
    __m128i b[2], g[2], r[2], a[2];
    for (int32_t k = 0; k < 2; ++k) {
        const __m128i p = Load(src + 16 * k);
        const __m128i y = difference ? _mm_srai_epi32(_mm_slli_epi32(p, 24), 24)
                                     : _mm_and_si128(p, _mm_set1_epi32(0xFF));
        const __m128i u = _mm_srai_epi32(_mm_slli_epi32(p, 16), 24);
        const __m128i v = _mm_srai_epi32(_mm_slli_epi32(p, 8), 24);
        a[k] = difference ? _mm_srai_epi32(p, 24) : _mm_srli_epi32(p, 24);
        const __m128i u7 = _mm_sub_epi32(_mm_slli_epi32(u, 3), u);
        const __m128i u3 = _mm_add_epi32(_mm_slli_epi32(u, 1), u);
        const __m128i v3 = _mm_add_epi32(_mm_slli_epi32(v, 1), v);
        b[k] = _mm_add_epi32(y, _mm_srai_epi32(u7, 2));
        g[k] = _mm_sub_epi32(y, _mm_srai_epi32(_mm_add_epi32(u3, _mm_slli_epi32(v3, 1)), 3));
        r[k] = _mm_add_epi32(y, _mm_srai_epi32(v3, 1));
    }
    const __m128i b16 = _mm_packs_epi32(b[0], b[1]), g16 = _mm_packs_epi32(g[0], g[1]);
    const __m128i r16 = _mm_packs_epi32(r[0], r[1]), a16 = _mm_packs_epi32(a[0], a[1]);
    const __m128i bg = difference ? _mm_packs_epi16(b16, g16) : _mm_packus_epi16(b16, g16);
    const __m128i ra = difference ? _mm_packs_epi16(r16, a16) : _mm_packus_epi16(r16, a16);
    const __m128i t1 = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));
    const __m128i t2 = _mm_unpacklo_epi8(ra, _mm_srli_si128(ra, 8));
    out0 = _mm_unpacklo_epi16(t1, t2);
    out1 = _mm_unpackhi_epi16(t1, t2);
}

} // namespace

// ---------------------------------------------------------------------------
// Macroblock assembly

void QordaDecoderState::StoreMacroblock444(int32_t nColumn, int32_t nRow, uint32_t nFlags)
{
    StoreMacroblock(nColumn, nRow, nFlags, false);
}

void QordaDecoderState::StoreMacroblock411(int32_t nColumn, int32_t nRow, uint32_t nFlags)
{
    StoreMacroblock(nColumn, nRow, nFlags, true);
}

void QordaDecoderState::StoreMacroblock(int32_t nColumn, int32_t nRow, uint32_t nFlags, bool b411)
{
    if (m_nTransformation == TRANSFORM_LOT && (nColumn < 1 || nRow < 1))
        return;
    const uint32_t processor = Flags();
    const bool simd = (processor & NSL_PROCESSOR_MMX) != 0;
    const bool difference = (nFlags & DECODE_DIFFERENCE) != 0;
    uint8_t *out = m_pMacroblockSamples + m_nMacroblockWrite;
    m_nMacroblockWrite += MACROBLOCK_SAMPLE_BYTES;

    if (m_nChannels < 3) {
        ClampQuarters(m_sBlocks, out, difference, simd);
        return;
    }
    alignas(16) uint8_t y[256], u[256], v[256], a[256];
    ClampQuarters(m_sBlocks, y, difference, simd);
    int32_t nAlpha = 12;
    if (b411) {
        const bool interpolate = (processor & NSL_PROCESSOR_SSE) != 0 && (nFlags & DECODE_REDUCED) == 0;
        alignas(16) int8_t chroma[2][64];
        ClampChroma(m_sBlocks[4], chroma[0]);
        ClampChroma(m_sBlocks[5], chroma[1]);
        if (interpolate) {
            InterpolateChroma(chroma[0], u);
            InterpolateChroma(chroma[1], v);
        } else {
            RepeatChroma(chroma[0], u);
            RepeatChroma(chroma[1], v);
        }
        nAlpha = 6;
    } else {
        ClampQuarters(m_sBlocks + 4, u, true, simd);
        ClampQuarters(m_sBlocks + 8, v, true, simd);
    }
    if (m_nChannels == 4)
        ClampQuarters(m_sBlocks + nAlpha, a, difference, simd);
    else
        std::memset(a, 0, sizeof(a));
    Interleave(y, u, v, a, out, simd);
}

// ---------------------------------------------------------------------------
// Line conversion

const uint8_t *QordaDecoderState::SampleAt(int32_t nLine, int32_t nX) const
{
    return m_pMacroblockSamples + (nX >> 4) * MACROBLOCK_SAMPLE_BYTES +
           (nLine * 16 + (nX & 15)) * m_nSampleBytesPerPixel;
}

void QordaDecoderState::ConvertMacroblockRowLines(uint32_t nFlags)
{
    if (m_nChannels < 3)
        return;
    if (Flags() & NSL_PROCESSOR_MMX)
        ConvertLinesSimd(nFlags);
    else
        ConvertLinesPlain(nFlags);
}

void QordaDecoderState::ConvertLinesPlain(uint32_t nFlags)
{
    const bool difference = (nFlags & DECODE_DIFFERENCE) != 0;
    for (int32_t l = 0; l < m_nMacroblockRowLines; ++l) {
        uint8_t *line = m_pLineBuffer + l * m_nLinePitch;
        for (int32_t x = 0; x < m_nOutputWidth; ++x)
            ConvertPixel(SampleAt(l, x), line + 4 * x, difference);
    }
}

void QordaDecoderState::ConvertLinesSimd(uint32_t nFlags)
{
    const bool difference = (nFlags & DECODE_DIFFERENCE) != 0;
    for (int32_t l = 0; l < m_nMacroblockRowLines; ++l)
        ConvertLineSimd(l, m_pLineBuffer + l * m_nLinePitch, difference, false);
}

// One line, eight pixels per step and the rest one at a time; with bStream
// the steps that land on 16-byte boundaries store non-temporally.
void QordaDecoderState::ConvertLineSimd(int32_t nLine, uint8_t *pLine, bool bDifference, bool bStream) const
{
    int32_t x = 0;
    for (; x + 8 <= m_nOutputWidth; x += 8) {
        __m128i out0, out1;
        Convert8(SampleAt(nLine, x), bDifference, out0, out1);
        uint8_t *dst = pLine + 4 * x;
        if (bStream && (reinterpret_cast<uintptr_t>(dst) & 15) == 0) {
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst), out0);
            _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 16), out1);
        } else {
            Store(dst, out0);
            Store(dst + 16, out1);
        }
    }
    for (; x < m_nOutputWidth; ++x)
        ConvertPixel(SampleAt(nLine, x), pLine + 4 * x, bDifference);
}

// ---------------------------------------------------------------------------
// Key-frame output

void QordaDecoderState::OutputKeyFrameRow()
{
    OutputRow(false);
}

void QordaDecoderState::OutputKeyFrameRowAlpha()
{
    OutputRow(true);
}

void QordaDecoderState::OutputRow(bool bAlpha)
{
    if (m_nChannels < 3)
        OutputGrey();
    else if ((Flags() & NSL_PROCESSOR_MMX) && m_nOutputBytesPerPixel == 4 && m_nSampleBytesPerPixel == 4)
        OutputDirect();
    else
        OutputFromLines(bAlpha);
}

// Converts straight from the sample buffer into the image, eight pixels per
// step with non-temporal stores where the line allows them; A is written
// too, whatever the image's kind.
void QordaDecoderState::OutputDirect()
{
    const bool difference = (m_nDecodeFlags & DECODE_DIFFERENCE) != 0;
    for (int32_t l = 0; l < m_nMacroblockRowLines; ++l)
        ConvertLineSimd(l, m_pOutputLine + l * m_nOutputPitch, difference, true);
    _mm_sfence();
}

void QordaDecoderState::OutputFromLines(bool bAlpha)
{
    ConvertMacroblockRowLines(m_nDecodeFlags);
    const int32_t bpp = m_nOutputBytesPerPixel;
    if (bpp != 3 && bpp != 4)
        return;
    const bool all = bAlpha && bpp == 4;
    for (int32_t l = 0; l < m_nMacroblockRowLines; ++l) {
        const uint8_t *src = m_pLineBuffer + l * m_nLinePitch;
        uint8_t *dst = m_pOutputLine + l * m_nOutputPitch;
        if (all) {
            std::memcpy(dst, src, 4 * static_cast<size_t>(m_nOutputWidth));
            continue;
        }
        for (int32_t x = 0; x < m_nOutputWidth; ++x, src += 4, dst += bpp) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    }
}

// A picture without colour: B = G = R = Y, a 32-bit pixel's fourth byte
// kept.
void QordaDecoderState::OutputGrey()
{
    const int32_t bpp = m_nOutputBytesPerPixel;
    if (bpp != 3 && bpp != 4)
        return;
    for (int32_t l = 0; l < m_nMacroblockRowLines; ++l) {
        uint8_t *dst = m_pOutputLine + l * m_nOutputPitch;
        for (int32_t x = 0; x < m_nOutputWidth; ++x, dst += bpp) {
            const uint8_t y = *SampleAt(l, x);
            dst[0] = dst[1] = dst[2] = y;
        }
    }
}
