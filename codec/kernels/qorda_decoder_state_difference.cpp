// Difference-frame output of the decoder state: the motion-compensated
// prediction of every macroblock, built from one or two reference frames,
// plus twice the colour-converted difference, written straight into the
// output image.
//
// Each macroblock's 16-pixel segment of a line is predicted and finished
// whole before it is stored, in the same order in both forms, so the forms
// agree byte for byte even where a reference overlaps the output.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"

#include <cstring>
#include <emmintrin.h>

namespace {

inline uint8_t Average(uint32_t a, uint32_t b)
{
    return static_cast<uint8_t>((a + b + 1) >> 1);
}

inline uint8_t ClampByte(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline __m128i Load(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The prediction of bytes [0, count) of a segment from one reference:
// right is the byte step to the next pixel, below the reference pitch.
void PredictPlain(uint8_t *out, const uint8_t *p, int32_t right, int32_t below, uint32_t mode, int32_t count)
{
    for (int32_t i = 0; i < count; ++i, ++p) {
        switch (mode) {
        case 0:
            out[i] = p[0];
            break;
        case 1:
            out[i] = Average(p[0], p[right]);
            break;
        case 2:
            out[i] = Average(p[0], p[below]);
            break;
        default:
            out[i] = Average(Average(p[0], p[right]), Average(p[below], p[below + right]));
            break;
        }
    }
}

// Sixteen bytes of a 4-byte-pixel prediction, at byte offset i of the
// segment; loads only what the mode reads.
inline __m128i PredictSimd(const uint8_t *p, int32_t below, uint32_t mode)
{
    switch (mode) {
    case 0:
        return Load(p);
    case 1:
        return _mm_avg_epu8(Load(p), Load(p + 4));
    case 2:
        return _mm_avg_epu8(Load(p), Load(p + below));
    default:
        return _mm_avg_epu8(_mm_avg_epu8(Load(p), Load(p + 4)), _mm_avg_epu8(Load(p + below), Load(p + below + 4)));
    }
}

// clamp(prediction + 2 * difference, 0, 255) for sixteen bytes, the
// difference taken as signed bytes.
inline __m128i AddDifference(__m128i prediction, __m128i difference)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i dLo = _mm_srai_epi16(_mm_unpacklo_epi8(difference, difference), 8);
    const __m128i dHi = _mm_srai_epi16(_mm_unpackhi_epi8(difference, difference), 8);
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(prediction, zero), _mm_add_epi16(dLo, dLo));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(prediction, zero), _mm_add_epi16(dHi, dHi));
    return _mm_packus_epi16(lo, hi);
}

struct DifferenceRow
{
    const QordaDecoderState &state;
    int32_t bpp;
    bool reduced;
    bool grey; // c < 3: the difference is the Y sample

    uint32_t Mode(uint32_t mode) const { return reduced ? 0 : mode & 3; }

    // The signed difference of byte k of pixel x on line l.
    int32_t Difference(int32_t l, int32_t x, int32_t k) const
    {
        if (grey) {
            if (k == 3)
                return 0;
            const uint8_t *sample = state.m_pMacroblockSamples + (x >> 4) * QordaDecoderState::MACROBLOCK_SAMPLE_BYTES
                + (l * 16 + (x & 15)) * state.m_nSampleBytesPerPixel;
            return static_cast<int8_t>(sample[0]);
        }
        return static_cast<int8_t>(state.m_pLineBuffer[l * state.m_nLinePitch + 4 * x + k]);
    }

    // Pixels [16m, 16m + count) of line l, whatever the depth and form.
    void SegmentPlain(int32_t l, int32_t m, int32_t count, const QordaPredictionRecord &record,
                      uint8_t *out) const
    {
        const int32_t bytes = count * bpp;
        uint8_t prediction[64], second[64];
        if (record.pReferenceA != nullptr) {
            PredictPlain(prediction, record.pReferenceA, bpp, state.m_nReferencePitchA, Mode(record.nModeA), bytes);
            if (record.pReferenceB != nullptr) {
                PredictPlain(second, record.pReferenceB, bpp, state.m_nReferencePitchB, Mode(record.nModeB), bytes);
                for (int32_t i = 0; i < bytes; ++i)
                    prediction[i] = Average(prediction[i], second[i]);
            }
        } else if (record.pReferenceB != nullptr) {
            PredictPlain(prediction, record.pReferenceB, bpp, state.m_nReferencePitchB, Mode(record.nModeB), bytes);
        } else {
            std::memset(prediction, 0, sizeof(prediction));
        }
        for (int32_t i = 0; i < bytes; ++i)
            out[i] = ClampByte(prediction[i] + 2 * Difference(l, 16 * m + i / bpp, i % bpp));
    }

    // All 16 pixels of macroblock m on line l, 4 bytes each, from colour
    // differences in the line buffer.
    void SegmentSimd(int32_t l, int32_t m, const QordaPredictionRecord &record, uint8_t *out) const
    {
        const uint8_t *difference = state.m_pLineBuffer + l * state.m_nLinePitch + 64 * m;
        __m128i result[4];
        for (int32_t j = 0; j < 4; ++j) {
            __m128i prediction = _mm_setzero_si128();
            if (record.pReferenceA != nullptr) {
                prediction = PredictSimd(record.pReferenceA + 16 * j, state.m_nReferencePitchA, Mode(record.nModeA));
                if (record.pReferenceB != nullptr)
                    prediction = _mm_avg_epu8(
                        prediction, PredictSimd(record.pReferenceB + 16 * j, state.m_nReferencePitchB, Mode(record.nModeB)));
            } else if (record.pReferenceB != nullptr) {
                prediction = PredictSimd(record.pReferenceB + 16 * j, state.m_nReferencePitchB, Mode(record.nModeB));
            }
            result[j] = AddDifference(prediction, Load(difference + 16 * j));
        }
        for (int32_t j = 0; j < 4; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * j), result[j]);
    }
};

} // namespace

void QordaDecoderState::OutputDifferenceFrameRow()
{
    OutputDifferenceFrameRowAlpha();
}

// The rule covers every byte of the pixel, so the call for images with
// alpha is the common one.
void QordaDecoderState::OutputDifferenceFrameRowAlpha()
{
    const int32_t bpp = m_nOutputBytesPerPixel;
    if ((bpp != 3 && bpp != 4) || m_nOutputWidth <= 0 || m_nMacroblockRowLines <= 0 || m_pPredictions == nullptr)
        return;
    const bool grey = m_nChannels < 3;
    if (!grey)
        ConvertMacroblockRowLines(m_nDecodeFlags | DECODE_DIFFERENCE);
    const uint32_t processor = nglGetProcessorType();
    const bool simd = (processor & NSL_PROCESSOR_MMX) != 0 && (processor & NSL_PROCESSOR_SSE) != 0 && bpp == 4
        && !grey && m_nSampleBytesPerPixel == 4;
    const DifferenceRow row{*this, bpp, (m_nDecodeFlags & DECODE_REDUCED) != 0, grey};
    const int32_t macroblocks = (m_nOutputWidth + 15) / 16;
    for (int32_t l = 0; l < m_nMacroblockRowLines; ++l) {
        uint8_t *line = m_pOutputLine + static_cast<intptr_t>(l) * m_nOutputPitch;
        for (int32_t m = 0; m < macroblocks; ++m) {
            QordaPredictionRecord &record = m_pPredictions[m];
            const int32_t count = m_nOutputWidth - 16 * m < 16 ? m_nOutputWidth - 16 * m : 16;
            uint8_t *out = line + 16 * m * bpp;
            if (simd && count == 16)
                row.SegmentSimd(l, m, record, out);
            else
                row.SegmentPlain(l, m, count, record, out);
            if (record.pReferenceA != nullptr)
                record.pReferenceA += m_nReferencePitchA;
            if (record.pReferenceB != nullptr)
                record.pReferenceB += m_nReferencePitchB;
        }
    }
}
