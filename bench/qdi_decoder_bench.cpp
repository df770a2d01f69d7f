// Decoding the macroblocks of a 1920x1080 frame through the QDI decoder
// state's kernels (dequantisation, inverse DCT or LOT, macroblock store,
// line conversion and 32-bit output) in three ways in the same run: the
// SSE2 forms, the plain integer forms, and the plain forms with the
// engine's floating-point DCT.  The best of several rounds is reported in
// milliseconds per frame and as ratios to the SSE2 forms.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"
#include "codec/kernels/qdi_transform.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 5;

enum Way
{
    WAY_SIMD,
    WAY_INTEGER,
    WAY_FLOAT
};

struct Picture : QordaDecoderState
{
    int32_t across, down;
    std::vector<uint8_t> samples, lines, image;
    std::vector<int16_t> vertical;
    std::vector<int8_t> coefficients;

    Picture(uint32_t transformation)
    {
        m_nTransformation = transformation;
        m_nSampling = SAMPLING_411;
        m_nChannels = 3;
        m_nBlocksPerMacroblock = BlocksPerMacroblock(m_nSampling, 3);
        m_nSampleBytesPerPixel = 4;
        m_nOutputWidth = kWidth;
        m_nOutputBytesPerPixel = 4;
        const int32_t extra = transformation == TRANSFORM_LOT ? 1 : 0;
        across = (kWidth + 15) / 16 + extra;
        down = (kHeight + 15) / 16 + extra;
        // The zig-zag scan order.
        int n = 0;
        for (int d = 0; d < 15; ++d)
            for (int i = 0; i <= d; ++i) {
                const int row = d % 2 == 0 ? d - i : i, column = d - row;
                if (row < 8 && column < 8)
                    m_bytZigzag[n++] = static_cast<uint8_t>(row * 8 + column);
            }
        for (int m = 0; m < 2; ++m)
            for (int i = 0; i < 64; ++i)
                m_bytQuantMatrix[m][i] = static_cast<uint8_t>(2 + i / 4 + 4 * m);
        samples.assign(across * MACROBLOCK_SAMPLE_BYTES, 0);
        m_pMacroblockSamples = samples.data();
        m_nLinePitch = kWidth * 4;
        lines.assign(16 * m_nLinePitch, 0);
        m_pLineBuffer = lines.data();
        vertical.assign(across * LotEntriesPerMacroblock() * LOT_ENTRY_SAMPLES, 0);
        image.assign(static_cast<size_t>(kWidth) * 4 * kHeight, 0);
        m_nOutputPitch = kWidth * 4;

        // Coefficients as a coder leaves them: a DC byte and a few low
        // frequencies per block, the rest zero.
        const int32_t perMacroblock = 64 * m_nBlocksPerMacroblock;
        coefficients.assign(static_cast<size_t>(across) * down * perMacroblock, 0);
        uint32_t state = 0x1234567u;
        for (size_t mb = 0; mb < static_cast<size_t>(across) * down; ++mb)
            for (int i = 0; i < 10 * m_nBlocksPerMacroblock; ++i) {
                state = state * 1664525u + 1013904223u;
                coefficients[mb * perMacroblock + i] = static_cast<int8_t>((state >> 24) % 41 - 20);
            }
    }

    void Decode(Way way)
    {
        const int32_t perMacroblock = 64 * m_nBlocksPerMacroblock;
        const bool lot = m_nTransformation == TRANSFORM_LOT;
        std::memset(vertical.data(), 0, vertical.size() * sizeof(int16_t));
        const int8_t parameters[2] = {2, 3};
        for (int32_t row = 0; row < down; ++row) {
            std::memset(m_sLotHorizontal, 0, sizeof(m_sLotHorizontal));
            m_nMacroblockWrite = 0;
            for (int32_t column = 0; column < across; ++column) {
                DequantizeMacroblock(coefficients.data() + (static_cast<size_t>(row) * across + column) * perMacroblock,
                                     parameters);
                int16_t *v = vertical.data() + column * LotEntriesPerMacroblock() * LOT_ENTRY_SAMPLES;
                if (lot) {
                    if (way == WAY_INTEGER)
                        InverseLotMacroblockInteger(v);
                    else
                        InverseLotMacroblock(v);
                } else {
                    if (way == WAY_INTEGER)
                        InverseDctMacroblockInteger();
                    else
                        InverseDctMacroblock();
                }
                StoreMacroblock411(column, row, 0);
            }
            const int32_t outputRow = lot ? row - 1 : row;
            if (outputRow < 0)
                continue;
            const int32_t left = kHeight - 16 * outputRow;
            m_nMacroblockRowLines = left < 16 ? left : 16;
            m_pOutputLine = image.data() + static_cast<size_t>(outputRow) * 16 * m_nOutputPitch;
            OutputKeyFrameRow();
        }
    }
};

double Best(Picture &picture, Way way, uint32_t processor)
{
    nglSetProcessorType(processor);
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Now();
        picture.Decode(way);
        const double seconds = Now() - start;
        if (round == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

} // namespace

int main()
{
    BuildDctTables();
    nglInitializeFpuState();
    int result = 0;
    for (uint32_t transformation : {uint32_t(QordaDecoderState::TRANSFORM_DCT), uint32_t(QordaDecoderState::TRANSFORM_LOT)}) {
        Picture picture(transformation);
        // SSE stays on in every way, so that all three interpolate 4:1:1
        // chroma; only the MMX bit switches between the SSE2 and the plain
        // forms.
        const double simd = Best(picture, WAY_SIMD, 0x1A);
        const std::vector<uint8_t> simdImage = picture.image;
        const double integer = Best(picture, WAY_INTEGER, 0x18);
        const std::vector<uint8_t> integerImage = picture.image;
        const double floating = Best(picture, WAY_FLOAT, 0x18);

        // The SSE2 and the plain integer forms give the same B, G, R bytes.
        bool same = true;
        for (size_t i = 0; i < simdImage.size(); ++i)
            if (i % 4 != 3 && simdImage[i] != integerImage[i])
                same = false;
        const char *name = transformation == QordaDecoderState::TRANSFORM_DCT ? "DCT" : "LOT";
        std::printf("QDI %s 4:1:1 1920x1080 frame: SSE2 %.2f ms, plain integer %.2f ms (%.2fx), "
                    "floating-point DCT %.2f ms (%.2fx)%s\n",
                    name, simd * 1e3, integer * 1e3, integer / simd, floating * 1e3, floating / simd,
                    same ? "" : "  [forms disagree]");
        if (!same)
            result = 1;
    }
    nglSetProcessorType(0);
    return result;
}
