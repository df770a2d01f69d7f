// Decoder state set-up and the lossless block restoration.
#include "codec/kernels/qorda_decoder_state.h"
#include "base/nsl_processor.h"

#include <cstring>
#include <emmintrin.h>

// Zeroes the decoder state, works out how many blocks and overlap entries a macroblock takes, and
// rebuilds lossless blocks from their decoded symbols. RestoreLosslessBlock drives the lossless
// part: it scatters m_pSymbols into m_pBlockBuffer, lets AddPlanes undo the colour step, then sums
// along the lines and down the columns. Two carries link successive calls: m_pLastColumn passes
// line ends to the block on the right, and pNextLine passes the bottom rows to the block below.
// Blocks therefore have to be restored left to right and top to bottom, with the geometry fields
// and buffers set beforehand.
QordaDecoderState::QordaDecoderState()
    : m_nTransformation(0), m_nSampling(0), m_nFormat(0), m_nChannels(0), m_nBlockWidth(0),
      m_nPlaneSize(0), m_nBlockSamples(0), m_nBlocksPerMacroblock(0), m_nDecodeFlags(0),
      m_nOutputWidth(0), m_nMacroblockRowLines(0), m_nOutputBytesPerPixel(0),
      m_pOutputLine(nullptr), m_nOutputPitch(0), m_nSampleBytesPerPixel(0),
      m_pQuantParameters(nullptr), m_pMacroblockSamples(nullptr), m_nMacroblockWrite(0),
      m_pLineBuffer(nullptr), m_nLinePitch(0), m_pLotVertical(nullptr), m_pPredictions(nullptr),
      m_nReferencePitchA(0), m_nReferencePitchB(0), m_pSymbols(nullptr), m_pBlockBuffer(nullptr),
      m_pArrangement{nullptr, nullptr, nullptr, nullptr}, m_pLastColumn(nullptr),
      m_pNextLineArea(nullptr)
{
    std::memset(m_sBlocks, 0, sizeof(m_sBlocks));
    std::memset(m_bytZigzag, 0, sizeof(m_bytZigzag));
    std::memset(m_bytQuantMatrix, 0, sizeof(m_bytQuantMatrix));
    std::memset(m_sLotHorizontal, 0, sizeof(m_sLotHorizontal));
}

// Sampling codes other than SAMPLING_444 are counted as 4:1:1. With four channels that gives 4
// luma + 1 U + 1 V + 4 alpha = 10 blocks, against 16 for 4:4:4.
int32_t QordaDecoderState::BlocksPerMacroblock(uint32_t nSampling, int32_t nChannels)
{
    if (nSampling == SAMPLING_444)
        return 4 * nChannels;
    if (nChannels < 3)
        return 4;
    return nChannels == 4 ? 10 : 6;
}

// Luma takes 2 entries, chroma 4 or 2 in total, alpha 2. The largest case, 4:4:4 with alpha, gives
// 2 + 4 + 2 = 8, which exactly fills the LOT_MAX_ENTRIES of m_sLotHorizontal.
int32_t QordaDecoderState::LotEntriesPerMacroblock() const
{
    if (m_nChannels < 3)
        return 2;
    const int32_t chroma = m_nSampling == SAMPLING_444 ? 4 : 2;
    return 2 + chroma + (m_nChannels == 4 ? 2 : 0);
}

// ---------------------------------------------------------------------------
// Lossless restoration.  All arithmetic is on bytes modulo 256; the SSE2
// forms (chosen by the MMX bit) give the byte-by-byte results.

namespace {

bool UseSimd()
{
    return (nglGetProcessorType() & NSL_PROCESSOR_MMX) != 0;
}

// a[i] += b[i] for n bytes.
void AddBytes(uint8_t *a, const uint8_t *b, int32_t n, bool simd)
{
    int32_t i = 0;
    if (simd) {
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(a + i), _mm_add_epi8(x, y));
        }
    }
    // Finishes the bytes left over from the 16-byte steps, or the whole run when simd is false or
    // n is below 16.
    for (; i < n; ++i)
        a[i] = static_cast<uint8_t>(a[i] + b[i]);
}

// Running sum of one line from the value v; returns the line's last value.
uint8_t RunLinePlain(uint8_t *line, int32_t w, uint8_t v)
{
    // The sum wraps modulo 256: from v = 250, the bytes 10, 3 become 4, 7.
    for (int32_t x = 0; x < w; ++x) {
        v = static_cast<uint8_t>(v + line[x]);
        line[x] = v;
    }
    return v;
}

// Prefix sum of the bytes within each 64-bit half.
inline __m128i PrefixInHalves(__m128i x)
{
    // Each step doubles the span already summed: 1, 2, 3, 4 becomes 1, 3, 5, 7 and then 1, 3, 6,
    // 10. A left shift moves bytes towards higher addresses, and the 64-bit shifts keep the two
    // halves from mixing.
    x = _mm_add_epi8(x, _mm_slli_epi64(x, 8));
    x = _mm_add_epi8(x, _mm_slli_epi64(x, 16));
    return _mm_add_epi8(x, _mm_slli_epi64(x, 32));
}

// Prefix sum of all sixteen bytes.
inline __m128i Prefix16(__m128i x)
{
    x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    return _mm_add_epi8(x, _mm_slli_si128(x, 8));
}

// The last byte of x in every byte.
inline __m128i BroadcastLastByte(__m128i x)
{
    // Doubling the high bytes puts two copies of byte 15 in the top word; the two shuffles then
    // spread that word over the upper half and over the whole register.
    const __m128i words = _mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF);
    return _mm_shuffle_epi32(words, 0xFF);
}

// Horizontal running sums of every line.  SSE2: two 8-byte lines per
// register when W = 8, sixteen bytes of one line per step when W >= 16;
// narrower blocks take the plain form.
void RunLinesSimd(uint8_t *lines, uint8_t *last, int32_t lineCount, int32_t w)
{
    if (w == 8) {
        // Multiplying by this constant copies one byte into all eight positions, for example 5
        // into 0x0505050505050505; no product carries into its neighbour because a byte is at most
        // 255.
        const uint64_t ones = 0x0101010101010101ULL;
        // Lines go in pairs, so lineCount must be even; c * W with W = 8 is. The first line of a
        // pair sits in the low half, which is the second argument of _mm_set_epi64x.
        for (int32_t l = 0; l < lineCount; l += 2) {
            __m128i *p = reinterpret_cast<__m128i *>(lines + l * 8);
            const __m128i start = _mm_set_epi64x(static_cast<int64_t>(ones * last[l + 1]),
                                                 static_cast<int64_t>(ones * last[l]));
            const __m128i x = _mm_add_epi8(PrefixInHalves(_mm_loadu_si128(p)), start);
            _mm_storeu_si128(p, x);
            last[l] = lines[l * 8 + 7];
            last[l + 1] = lines[l * 8 + 15];
        }
        return;
    }
    if (w >= 16) {
        for (int32_t l = 0; l < lineCount; ++l) {
            uint8_t *line = lines + l * w;
            __m128i carry = _mm_set1_epi8(static_cast<char>(last[l]));
            // The step fits the line exactly because W is a power of two, here at least 16. carry
            // holds the last restored byte so far and starts each group of sixteen where the
            // previous one ended.
            for (int32_t x = 0; x < w; x += 16) {
                __m128i *p = reinterpret_cast<__m128i *>(line + x);
                const __m128i v = _mm_add_epi8(Prefix16(_mm_loadu_si128(p)), carry);
                _mm_storeu_si128(p, v);
                carry = BroadcastLastByte(v);
            }
            last[l] = line[w - 1];
        }
        return;
    }
    for (int32_t l = 0; l < lineCount; ++l)
        last[l] = RunLinePlain(lines + l * w, w, last[l]);
}

} // namespace

// A block of fewer than three planes has no colour operation (its decoder
// gives it none); a code that names a missing plane changes nothing rather
// than reaching past the block buffer.
void QordaDecoderState::AddPlanes(int32_t nBase, int32_t nFirst, int32_t nSecond)
{
    // A negative nFirst or nSecond means there is no such target. The base plane is never one of
    // its own targets in the calls below, so both additions see the same base values.
    if (m_nChannels < 3)
        return;
    const bool simd = UseSimd();
    const uint8_t *base = m_pBlockBuffer + nBase * m_nPlaneSize;
    if (nFirst >= 0)
        AddBytes(m_pBlockBuffer + nFirst * m_nPlaneSize, base, m_nPlaneSize, simd);
    if (nSecond >= 0)
        AddBytes(m_pBlockBuffer + nSecond * m_nPlaneSize, base, m_nPlaneSize, simd);
}

void QordaDecoderState::KeepPlanes() {}
void QordaDecoderState::AddPlane0To1() { AddPlanes(0, 1, -1); }
void QordaDecoderState::AddPlane0To2() { AddPlanes(0, 2, -1); }
void QordaDecoderState::AddPlane0To1And2() { AddPlanes(0, 1, 2); }
void QordaDecoderState::AddPlane1To0() { AddPlanes(1, 0, -1); }
void QordaDecoderState::AddPlane1To2() { AddPlanes(1, 2, -1); }
void QordaDecoderState::AddPlane1To0And2() { AddPlanes(1, 0, 2); }
void QordaDecoderState::AddPlane2To0() { AddPlanes(2, 0, -1); }
void QordaDecoderState::AddPlane2To1() { AddPlanes(2, 1, -1); }
void QordaDecoderState::AddPlane2To0And1() { AddPlanes(2, 0, 1); }

void QordaDecoderState::RestoreLosslessBlock(uint32_t nCode, int32_t nLineCount, uint8_t *pNextLine)
{
    // Bits 2-3 name the base plane, bits 0 and 1 add it to the first and
    // the second of the other two planes.
    typedef void (QordaDecoderState::*ColourOperation)();
    // Indexed by the low four bits. Base value 0 (entries 0 to 3) names no plane, and values 1 to
    // 3 stand for planes 0 to 2. Code 0xD6, for example, has low bits 6, which adds plane 0 to
    // plane 2, then selects arrangement 1 and both running sums.
    static const ColourOperation s_colourOperations[16] = {
        &QordaDecoderState::KeepPlanes,   &QordaDecoderState::KeepPlanes,
        &QordaDecoderState::KeepPlanes,   &QordaDecoderState::KeepPlanes,
        &QordaDecoderState::KeepPlanes,   &QordaDecoderState::AddPlane0To1,
        &QordaDecoderState::AddPlane0To2, &QordaDecoderState::AddPlane0To1And2,
        &QordaDecoderState::KeepPlanes,   &QordaDecoderState::AddPlane1To0,
        &QordaDecoderState::AddPlane1To2, &QordaDecoderState::AddPlane1To0And2,
        &QordaDecoderState::KeepPlanes,   &QordaDecoderState::AddPlane2To0,
        &QordaDecoderState::AddPlane2To1, &QordaDecoderState::AddPlane2To0And1,
    };

    const bool simd = UseSimd();
    const int32_t w = m_nBlockWidth;

    const uint32_t *arrangement = m_pArrangement[(nCode >> 4) & 3];
    // The arrangement gives the destination of each symbol, not its source. Being a permutation,
    // it overwrites the whole block, so nothing of the previous block remains.
    for (int32_t i = 0; i < m_nBlockSamples; ++i)
        m_pBlockBuffer[arrangement[i]] = m_pSymbols[i];

    (this->*s_colourOperations[nCode & 15])();

    // The sums run after the colour step and continue from the left neighbour's line ends.
    // m_pLastColumn receives the line ends before the vertical sums are applied, so moving this
    // after the vertical pass would hand the next block different starting values.
    if (nCode & 0x40) {
        if (simd)
            RunLinesSimd(m_pBlockBuffer, m_pLastColumn, nLineCount, w);
        else
            for (int32_t l = 0; l < nLineCount; ++l)
                m_pLastColumn[l] = RunLinePlain(m_pBlockBuffer + l * w, w, m_pLastColumn[l]);
    } else {
        // A block without horizontal sums still records its line ends, since the block to its
        // right may have bit 6 set and continue from them.
        for (int32_t l = 0; l < nLineCount; ++l)
            m_pLastColumn[l] = m_pBlockBuffer[l * w + w - 1];
    }

    if (nCode & 0x80) {
        // nLineCount is c * W, so this yields the channel count; each plane has its own W bytes in
        // pNextLine.
        const int32_t planes = nLineCount / w;
        const bool wide = simd && w >= 8;
        for (int32_t p = 0; p < planes; ++p) {
            uint8_t *plane = m_pBlockBuffer + p * m_nPlaneSize;
            uint8_t *next = pNextLine + p * w;
            AddBytes(plane, next, w, wide);
            // Rows must go from top to bottom, because each adds the row above in its already
            // restored form. A column 5, 1, 2 under a carried 10 becomes 15, 16, 18.
            for (int32_t y = 1; y < w; ++y) {
                // Eight-byte rows are too short for the 16-byte loop of AddBytes, so they get
                // their own step, which loads and stores only eight bytes and leaves the following
                // row untouched.
                if (wide && w == 8) {
                    __m128i *row = reinterpret_cast<__m128i *>(plane + y * 8);
                    const __m128i above = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(plane + (y - 1) * 8));
                    _mm_storel_epi64(row, _mm_add_epi8(_mm_loadl_epi64(row), above));
                } else {
                    AddBytes(plane + y * w, plane + (y - 1) * w, w, wide);
                }
            }
            // Saves the finished bottom row, replacing the one used above, as the starting row for
            // the block below in this block column.
            std::memcpy(next, plane + (w - 1) * w, w);
        }
    }
}
