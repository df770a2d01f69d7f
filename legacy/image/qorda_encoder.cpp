// The previous generation's QDI picture encoder.
#include "legacy/image/qorda_encoder.h"

#include "codec/kernels/qdi_sample_convert.h"
#include "codec/kernels/qdi_transform.h"
#include "codec/kgl_qorda_symbol_statistics.h"
#include "codec/qdi_encoder_presets.h"
#include "codec/qorda_encode_context.h"
#include "codec/qorda_huffman_tree.h"
#include "common/kovaragl/kgl_transform_kernels.h"
#include "common/kovaragl/qdi_block_state.h"
#include "kernels/ngl_color_planes.h"
#include "legacy/image/qorda_coder_buffers.h"
#include "legacy/image/qorda_decoder.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

// Encodes one picture into a QDI stream by a lossless or a lossy route, picked from the header
// given to Prepare, which has to succeed before EncodeFrom will run. The lossless route predicts,
// reorders and codes one block at a time, carrying a line buffer and a left-column buffer between
// blocks. The lossy route transforms and quantises the whole picture into kept buffers, may
// quantise once more to meet size bounds, and writes afterwards. AnalyzeMotion may come before a
// lossy difference frame: it turns the image into halved differences and leaves modes and vectors
// for WriteLossy to write and clear.
NSL_IMPLEMENT_RUNTIME_CLASS(QordaEncoder, NSLObject)

namespace {

enum : uint32_t
{
    // Strips the top eight bits of formatType, where flags could otherwise spoil the comparison
    // with kFormatGrey.
    kFormatTypeMask = 0xFFFFFF,
    kFormatGrey = 2,
    // Becomes the top byte of the lossy stream's first 32-bit word (40 is 0x28).
    kLossyMarker = 40,
};

using QordaCoderBuffers::Free;

// The kept float coefficients may take twice the decoder's limit.
template <class T> T *Allocate(uint64_t nCount)
{
    return QordaCoderBuffers::Allocate<T>(nCount, 2 * kQDIMaxBufferBytes);
}

inline int32_t Smaller(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

// ChooseOperation only compares these figures with one another, so the gamma code estimate also
// ranks candidates for the Huffman and arithmetic architectures.
uint32_t Cost(const uint8_t *pBytes, int32_t n)
{
    return QordaEncodeContext::EstimateGammaCodeBytes(pBytes, static_cast<uint32_t>(n));
}

// nPitch may be negative for a picture walked from its last line. The widening to intptr_t comes
// before the multiplication, so a large y times nPitch cannot overflow 32 bits. nStep is in bytes.
template <class Pixel>
void EachPixel(const uint8_t *pSource, int32_t nPitch, int32_t nStep, int32_t nWidth, int32_t nHeight, Pixel pixel)
{
    for (int32_t y = 0; y < nHeight; ++y)
    {
        const uint8_t *p = pSource + static_cast<intptr_t>(y) * nPitch;
        for (int32_t x = 0; x < nWidth; ++x, p += nStep)
            pixel(p, x, y);
    }
}

// Like the other readers, it writes rows side bytes apart and touches only w x h cells. Whatever
// lies beyond them in the destination is left as it was, so the caller clears or pads partial
// blocks itself.
void ReadPlane8(const uint8_t *s, int32_t pitch, int32_t step, int32_t w, int32_t h, uint8_t *planes, int32_t side)
{
    EachPixel(s, pitch, step, w, h, [&](const uint8_t *p, int32_t x, int32_t y) { planes[y * side + x] = p[0]; });
}

// Puts each pixel together low byte first and splits it into three five-bit planes, dropping the
// top bit. The word 0x7C1F gives 31, 0 and 31; values stay in 0..31 and are not stretched to eight
// bits.
void ReadPlanes555(const uint8_t *s, int32_t pitch, int32_t step, int32_t w, int32_t h, uint8_t *planes, int32_t side)
{
    const int32_t area = side * side;
    EachPixel(s, pitch, step, w, h, [&](const uint8_t *p, int32_t x, int32_t y) {
        const uint32_t word = p[0] | (uint32_t(p[1]) << 8);
        planes[y * side + x] = static_cast<uint8_t>(word & 0x1F);
        planes[area + y * side + x] = static_cast<uint8_t>((word >> 5) & 0x1F);
        planes[2 * area + y * side + x] = static_cast<uint8_t>((word >> 10) & 0x1F);
    });
}

// Plane k takes byte k of each pixel in memory order. With three planes and a step of four, the
// fourth byte is skipped.
template <int Planes>
void ReadPlaneBytes(const uint8_t *s, int32_t pitch, int32_t step, int32_t w, int32_t h, uint8_t *planes, int32_t side)
{
    const int32_t area = side * side;
    EachPixel(s, pitch, step, w, h, [&](const uint8_t *p, int32_t x, int32_t y) {
        for (int32_t k = 0; k < Planes; ++k)
            planes[k * area + y * side + x] = p[k];
    });
}

// The quantised value's limits and the mean of |c| over [from, to].
float MeanMagnitude(const float *c, int32_t from, int32_t to)
{
    float sum = 0.0f;
    for (int32_t k = from; k <= to; ++k)
        sum += std::fabs(c[k]);
    // Both ends are included, so the range 1..27 is divided by 27.
    return sum / static_cast<float>(to - from + 1);
}

// 1 / (2^(s >> 1) x (1.5 when s is odd)).
float ScaleFactor(int32_t s)
{
    // The shift rounds down, which keeps the ladder regular below zero. For s = 3 the divisor is 2
    // x 1.5 = 3; for s = -3 it is 0.25 x 1.5 = 0.375, a factor of about 2.67. Two steps of s
    // double the divisor.
    return 1.0f / (std::ldexp(1.0f, s >> 1) * ((s & 1) ? 1.5f : 1.0f));
}

// Turns a weight into a whole quantiser step in 1..256, so that the step minus one fits a byte. A
// weight of 0.3 gives 3.33, rounded to 3. Zero, negative and tiny weights go straight to 256,
// which also avoids dividing by zero.
int32_t StepOf(float weight)
{
    if (weight <= 0.0001f)
        return 256;
    const int32_t u = nslRoundToInteger(1.0f / weight);
    return u < 1 ? 1 : u > 256 ? 256 : u;
}

} // namespace

// The values are positional and must follow the order in which CODING_PARAMS declares its fields;
// moving a field there silently changes the defaults here.
void QordaEncoder::GetDefaultParameters(CODING_PARAMS &p)
{
    p = CODING_PARAMS{0, 0.5f, 0.3f, 0.25f, 0.2f, 0.25f, 0.2f, 0, 0, 64, 64, 288, 1.0f, 0.9f, 0, 0};
}

// Copies one row of the preset table. A row number outside the table returns false and leaves p
// untouched.
bool QordaEncoder::GetPresetParameters(int32_t nRow, CODING_PARAMS &p)
{
    if (nRow < 0 || nRow >= kQDIEncoderPresetCount)
        return false;
    const QDIEncoderPreset &row = g_qdiEncoderPresets[nRow];
    p.m_dwFlags = row.flagsPrevious;
    p.m_rLowLuma = row.quality[0];
    p.m_rLowChroma = row.quality[1];
    p.m_rMidLuma = row.quality[2];
    p.m_rMidChroma = row.quality[3];
    p.m_rHighLuma = row.quality[4];
    p.m_rHighChroma = row.quality[5];
    p.m_nLumaCode = row.deadZone[0];
    p.m_nChromaCode = row.deadZone[1];
    p.m_nLumaLimit = row.keepCount[0];
    p.m_nChromaLimit = row.keepCount[1];
    p.m_nSceneChangeStep = row.word11;
    p.m_rDiffQuality = row.diffFrameScale;
    p.m_rBiQuality = row.bidirFrameScale;
    // EncodeLossy corrects the size only while the minimum is below the maximum, so equal values
    // switch rate control off.
    p.m_nMaxBytes = row.maxFrameBytes;
    p.m_nMinBytes = row.minFrameBytes;
    return true;
}

// Starts unprepared with null pointers, so EncodeFrom, SetTransform and AnalyzeMotion fail until
// Prepare has succeeded.
QordaEncoder::QordaEncoder()
    : m_bPrepared(false), m_nChannels(0), m_nWidth(0), m_nHeight(0), m_nSide(0), m_nPlane(0), m_nSymbols(0),
      m_nBlocksAcross(0), m_nBlocksDown(0), m_pBlock(nullptr), m_pWork(nullptr), m_pLastColumn(nullptr),
      m_pLineArea(nullptr), m_pArrangement{nullptr, nullptr, nullptr, nullptr}, m_nTransformation(0),
      m_nPerMacroblock(0), m_nMacroblocksAcross(0), m_nMacroblocksDown(0), m_nMapAcross(0), m_nMapDown(0),
      m_rLastScale(1.0f), m_pGrid(nullptr), m_pCoefficients(nullptr), m_pScaleCodes(nullptr),
      m_pCoefficientBytes(nullptr), m_pLotHorizontal(nullptr), m_pLotVertical(nullptr), m_nLotEntries(0),
      m_pModes(nullptr), m_pVectors(nullptr), m_nMotionBlocks(0), m_bTwoReferences(false), m_rAverageError(0.0f),
      m_rLargestError(0.0f), m_pTree(nullptr), m_pModel(nullptr)
{
    GetDefaultParameters(m_params);
    std::memset(m_bytZigzag, 0, sizeof(m_bytZigzag));
    std::memset(m_bytTables, 0, sizeof(m_bytTables));
    std::memset(m_rReciprocals, 0, sizeof(m_rReciprocals));
}

QordaEncoder::~QordaEncoder()
{
    ReleaseBuffers();
}

// Runs at the start of Prepare, after a failed Prepare and from the destructor, so it has to
// tolerate repeated calls. The tree and the model are set to null after deletion for that reason.
NSLResult QordaEncoder::ReleaseBuffers()
{
    Free(m_pBlock);
    Free(m_pWork);
    Free(m_pLastColumn);
    Free(m_pLineArea);
    for (uint32_t *&table : m_pArrangement)
        Free(table);
    Free(m_pGrid);
    Free(m_pCoefficients);
    Free(m_pScaleCodes);
    Free(m_pCoefficientBytes);
    Free(m_pLotHorizontal);
    Free(m_pLotVertical);
    Free(m_pModes);
    Free(m_pVectors);
    delete m_pTree;
    delete m_pModel;
    m_pTree = nullptr;
    m_pModel = nullptr;
    // The count vouches for the contents of m_pModes and m_pVectors. Left standing after they are
    // freed, it would make the next lossy encode read maps that no analysis has filled.
    m_nMotionBlocks = 0;
    m_bPrepared = false;
    return NSL_RESULT_SUCCESS;
}

// Drops the previous state first, so even a failing call leaves the encoder unprepared. A channel
// count of 0 means the header was refused, and lossy headers are accepted only with the gamma
// architecture. m_bPrepared is set last, once the buffers exist.
NSLResult QordaEncoder::Prepare(const QDIFile::INFO_HEADER &header)
{
    ReleaseBuffers();
    QDIImageGeometry geometry;
    m_nChannels = QordaCoderBuffers::ReadHeader(header.m_bytes, m_header, geometry);
    if (m_nChannels == 0 || (m_header.IsLossy() && m_header.architecture != qdiArchitectureGamma))
        return NSL_RESULT_FAILED;
    m_nWidth = m_header.width;
    // A negative height asks for the lines in reverse order, which EncodeFrom handles; here only
    // the size matters. The negation is done in 64 bits because the lowest 32-bit value has no
    // positive counterpart.
    m_nHeight = static_cast<int32_t>(m_header.height < 0 ? -int64_t(m_header.height) : m_header.height);
    const NSLResult result = m_header.IsLossless() ? PrepareLossless() : PrepareLossy();
    if (result != NSL_RESULT_SUCCESS)
    {
        ReleaseBuffers();
        return NSL_RESULT_FAILED;
    }
    m_bPrepared = true;
    return NSL_RESULT_SUCCESS;
}

// Sizes everything from the block side, a power of two. A blocking degree of 3 gives 8 x 8 blocks,
// 64 symbols per plane and 192 per block with three channels.
NSLResult QordaEncoder::PrepareLossless()
{
    const int32_t w = int32_t(1) << m_header.blockingDegree;
    const uint64_t c = static_cast<uint64_t>(m_nChannels);
    m_nSide = w;
    m_nPlane = w * w;
    m_nSymbols = static_cast<int32_t>(c) * m_nPlane;
    // Rounded up, so partial blocks at the right edge count too: a width of 100 with a side of 8
    // gives 13 blocks.
    m_nBlocksAcross = (m_nWidth + w - 1) / w;
    m_nBlocksDown = (m_nHeight + w - 1) / w;
    // Four planes whatever the channel count, because a reader may fill four and EncodeLossless
    // clears four.
    m_pBlock = Allocate<uint8_t>(4 * static_cast<uint64_t>(m_nPlane));
    // Three sections of m_nSymbols bytes each: the vertical differences, both differences, and the
    // trial area, where ChooseOperation leaves its final result.
    m_pWork = Allocate<uint8_t>(3 * static_cast<uint64_t>(m_nSymbols));
    m_pLastColumn = Allocate<uint8_t>(c * w);
    // One row of w bytes per channel for each block across, so that a block can be differenced
    // against the one above it.
    m_pLineArea = Allocate<uint8_t>(static_cast<uint64_t>(m_nBlocksAcross) * c * w);
    for (uint32_t *&table : m_pArrangement)
        table = Allocate<uint32_t>(m_nSymbols);
    if (m_pBlock == nullptr || m_pWork == nullptr || m_pLastColumn == nullptr || m_pLineArea == nullptr ||
        m_pArrangement[0] == nullptr || m_pArrangement[1] == nullptr || m_pArrangement[2] == nullptr ||
        m_pArrangement[3] == nullptr)
        return NSL_RESULT_FAILED;
    // The decoder's tables: symbol k comes from block position table[k].
    QordaCoderBuffers::BuildArrangementTables(m_pArrangement, w, m_nChannels);
    // Only this version gets a tree or a model here. EncodeLossless fails if the coder its
    // architecture needs is still null.
    if (m_header.version == qdiVersionLossless2)
    {
        if (m_header.architecture == qdiArchitectureHuffman &&
            (m_pTree = new (std::nothrow) QordaHuffmanTree) == nullptr)
            return NSL_RESULT_FAILED;
        if (m_header.architecture == qdiArchitectureArithmetic &&
            (m_pModel = new (std::nothrow) Qorda::KGLQordaSymbolStatistics) == nullptr)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// The plain count is the size divided by 16 and rounded up. The lapped count is one more in each
// direction, because its blocks start eight pixels up and to the left: a width of 64 gives 4 plain
// macroblocks and 5 lapped ones.
void QordaEncoder::CountMacroblocks(bool bLapped)
{
    if (bLapped)
    {
        m_nMacroblocksAcross = ((m_nWidth + 7) / 8 + 1) / 2 + 1;
        m_nMacroblocksDown = ((m_nHeight + 7) / 8 + 1) / 2 + 1;
    }
    else
    {
        m_nMacroblocksAcross = (m_nWidth + 15) / 16;
        m_nMacroblocksDown = (m_nHeight + 15) / 16;
    }
}

// Sizes the buffers for the header's own transform. With a lapped header that is the larger
// macroblock count, so a later switch to the plain transform fits in the same memory.
NSLResult QordaEncoder::PrepareLossy()
{
    QordaDecoder::BuildTransformTables();
    m_nTransformation = m_header.transformation;
    // Full sampling takes four blocks per channel, 12 for three channels and 16 for four.
    // Otherwise there are four luma blocks, one block for each of two chroma channels, and four
    // more for a fourth channel: 4, 6 or 10.
    m_nPerMacroblock = m_header.samplingFlags == qdiSampling444 ? 4 * m_nChannels
                       : m_nChannels < 3                        ? 4
                       : m_nChannels == 4                       ? 10
                                                                : 6;
    std::memcpy(m_bytZigzag, Qorda::QDIBlockState::kZigzagScan, sizeof(m_bytZigzag));
    CountMacroblocks(m_nTransformation == qdiTransformLot);
    // The motion map counts plain 16 x 16 blocks even under a lapped header, so its width can
    // differ from m_nMacroblocksAcross.
    m_nMapAcross = (m_nWidth + 15) / 16;
    m_nMapDown = (m_nHeight + 15) / 16;
    const uint64_t count = static_cast<uint64_t>(m_nMacroblocksAcross) * static_cast<uint64_t>(m_nMacroblocksDown);
    const uint64_t coefficients = count * static_cast<uint64_t>(m_nPerMacroblock) * 64;
    const uint64_t map = static_cast<uint64_t>(m_nMapAcross) * static_cast<uint64_t>(m_nMapDown);
    // The kept float coefficients are the largest buffer.
    if (coefficients * sizeof(float) > kQDIMaxBufferBytes)
        return NSL_RESULT_FAILED;
    // Slots of carried lapped state: two for each channel at full size and one for each averaged
    // chroma channel. Three channels need 6 at full sampling and 4 otherwise. TransformMacroblock
    // derives its entry numbers from this same layout, so the two must change together.
    m_nLotEntries =
        m_nChannels < 3 ? 2 : 2 + (m_header.samplingFlags == qdiSampling444 ? 4 : 2) + (m_nChannels == 4 ? 2 : 0);
    m_pGrid = Allocate<float>(4 * 9 * 64);
    m_pCoefficients = Allocate<float>(coefficients);
    // Two scale codes per macroblock, the first for the luma table and the second for the chroma
    // table.
    m_pScaleCodes = Allocate<int8_t>(2 * count);
    m_pCoefficientBytes = Allocate<int8_t>(coefficients);
    m_pLotHorizontal = Allocate<float>(static_cast<uint64_t>(m_nLotEntries) * 64);
    // The vertical state has to survive a whole macroblock row, hence one set for each column; the
    // horizontal state needs a single set.
    m_pLotVertical = Allocate<float>(static_cast<uint64_t>(m_nMacroblocksAcross) * m_nLotEntries * 64);
    m_pModes = Allocate<int8_t>(map);
    m_pVectors = Allocate<int8_t>(4 * map);
    m_pTree = new (std::nothrow) QordaHuffmanTree;
    if (m_pGrid == nullptr || m_pCoefficients == nullptr || m_pScaleCodes == nullptr ||
        m_pCoefficientBytes == nullptr || m_pLotHorizontal == nullptr || m_pLotVertical == nullptr ||
        m_pModes == nullptr || m_pVectors == nullptr || m_pTree == nullptr)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

// Overrides the header's transform for later encodes and recounts the macroblocks. With a lapped
// header the caller may switch back and forth, because the buffers stay at the larger size.
NSLResult QordaEncoder::SetTransform(uint32_t nTransformation)
{
    if (!m_bPrepared || !m_header.IsLossy() ||
        (nTransformation != qdiTransformDct && nTransformation != qdiTransformLot))
        return NSL_RESULT_FAILED;
    // The buffers hold the LOT's extra macroblocks only for a LOT header.
    if (nTransformation == qdiTransformLot && m_header.transformation != qdiTransformLot)
        return NSL_RESULT_FAILED;
    m_nTransformation = nTransformation;
    CountMacroblocks(nTransformation == qdiTransformLot);
    return NSL_RESULT_SUCCESS;
}

// Called after each lossless block or first-pass macroblock with its row and then its column. Any
// result but success ends the encode and is handed back to the caller of EncodeFrom; this one
// always continues.
NSLResult QordaEncoder::NotifyBlockEncoded(int32_t, int32_t)
{
    return NSL_RESULT_SUCCESS;
}

// Only the bit depth decides; the format and flags arguments are ignored. A depth not listed gives
// null, which EncodeFrom turns into a failure.
QordaEncoder::BlockReader QordaEncoder::ChooseBlockReader(uint32_t, uint32_t nBitsPerPixel, uint32_t)
{
    switch (nBitsPerPixel)
    {
    case 8:
        return ReadPlane8;
    case 16:
        return ReadPlanes555;
    case 24:
        return ReadPlaneBytes<3>;
    case 32:
        // The header, not the source image, decides whether the fourth byte becomes a plane of its
        // own.
        return (m_header.formatType & NGL_FORMAT_FLAG_ALPHA) != 0 ? ReadPlaneBytes<4> : ReadPlaneBytes<3>;
    default:
        return nullptr;
    }
}

// The lossy route's reader. ReadGrid calls it for 8 x 8 blocks, not for whole macroblocks.
QordaEncoder::BlockReader QordaEncoder::ChooseMacroblockReader(uint32_t nFormat, uint32_t nBitsPerPixel,
                                                               uint32_t nFlags)
{
    return ChooseBlockReader(nFormat, nBitsPerPixel, nFlags);
}

// Checks the source against the prepared header, fixes the direction in which lines are walked,
// and passes on to the route the header names. Nothing is written to the context before these
// checks have passed.
NSLResult QordaEncoder::EncodeFrom(const NGL_IMAGE_INFO *pSource, QordaEncodeContext *pContext, uint32_t nFlags)
{
    if (!m_bPrepared || pSource == nullptr || pContext == nullptr || pSource->pixels == nullptr)
        return NSL_RESULT_FAILED;
    const int32_t nStep = static_cast<int32_t>(pSource->bitsPerPixel / 8);
    const int64_t nLineBytes = pSource->bytesPerLine < 0 ? -int64_t(pSource->bytesPerLine) : pSource->bytesPerLine;
    // A depth below eight bits gives a step of 0 and is refused. So is a line too short for its
    // own pixels, since the readers do no bounds checks.
    if (nStep == 0 || nLineBytes < int64_t(pSource->width) * nStep)
        return NSL_RESULT_FAILED;
    int32_t nWidth = pSource->width;
    // A flagged image counts as twice as wide, but only when its lines really have room for both
    // halves.
    if ((pSource->format & NGL_FORMAT_FLAG_SIDE_BY_SIDE) != 0 && nLineBytes >= 2 * int64_t(nWidth) * nStep)
        nWidth *= 2;
    // Every pixel of the header's picture is read.
    if (nWidth < m_nWidth || pSource->height < m_nHeight)
        return NSL_RESULT_FAILED;
    Source source;
    source.pFirst = pSource->pixels;
    source.nPitch = pSource->bytesPerLine;
    source.nStep = nStep;
    if (m_header.height < 0)
    {
        // Starts at the source's last line and walks upwards: with 4 lines of 12 bytes the first
        // row lies at offset 36 and the pitch becomes -12. If the source is taller than the
        // header's picture, the lines taken are its bottom ones.
        source.pFirst += static_cast<intptr_t>(pSource->height - 1) * source.nPitch;
        source.nPitch = -source.nPitch;
    }
    if (m_header.IsLossless())
    {
        source.reader = ChooseBlockReader(pSource->format, pSource->bitsPerPixel, nFlags);
        if (source.reader == nullptr)
            return NSL_RESULT_FAILED;
        return EncodeLossless(source, *pContext, nFlags);
    }
    source.reader = ChooseMacroblockReader(pSource->format, pSource->bitsPerPixel, nFlags);
    if (source.reader == nullptr)
        return NSL_RESULT_FAILED;
    return EncodeLossy(source, *pContext, nFlags);
}

// ---------------------------------------------------------------------------
// Lossless

uint8_t QordaEncoder::ChooseOperation(int32_t nColumn, uint32_t nFlags)
{
    // Leaves the symbols to code in the third section of m_pWork and returns the code byte: the
    // operation in bits 0 to 3, the arrangement in bits 4 and 5, the differences in bits 6 and 7.
    // Operation 7 with both differences and arrangement 2 gives 0xE7. It also advances the line
    // and column buffers, so it must run exactly once per block, from left to right.
    const int32_t w = m_nSide, a = m_nPlane, n = m_nSymbols, c = m_nChannels;
    uint8_t *vertical = m_pWork, *both = m_pWork + n, *trial = m_pWork + 2 * n;
    // The vertical step against the line buffer, which takes the block's
    // last row as read.
    std::memcpy(vertical, m_pBlock, static_cast<size_t>(n));
    for (int32_t p = 0; p < c; ++p)
    {
        uint8_t *plane = vertical + p * a;
        uint8_t *line = m_pLineArea + (static_cast<size_t>(nColumn) * c + p) * w;
        // Goes from the bottom up because each row needs the row above it before that row is
        // changed.
        for (int32_t y = w - 1; y >= 1; --y)
            for (int32_t x = 0; x < w; ++x)
                plane[y * w + x] = static_cast<uint8_t>(plane[y * w + x] - plane[(y - 1) * w + x]);
        for (int32_t x = 0; x < w; ++x)
        {
            plane[x] = static_cast<uint8_t>(plane[x] - line[x]);
            // Taken from m_pBlock, since the copy in plane already holds differences.
            line[x] = m_pBlock[p * a + (w - 1) * w + x];
        }
    }
    // The horizontal step against the left-column buffer, which takes the
    // last column of the vertical differences.
    std::memcpy(both, vertical, static_cast<size_t>(n));
    // The planes lie one after another, so one loop over c x w rows covers every channel.
    for (int32_t l = 0; l < c * w; ++l)
    {
        uint8_t *row = both + l * w;
        // Saved before the row is overwritten, because the next block is differenced against this
        // value and not against its difference.
        const uint8_t last = row[w - 1];
        for (int32_t x = w - 1; x >= 1; --x)
            row[x] = static_cast<uint8_t>(row[x] - row[x - 1]);
        row[0] = static_cast<uint8_t>(row[0] - m_pLastColumn[l]);
        // Updated even if the vertical differences alone win below, so that the next block can
        // still weigh both choices.
        m_pLastColumn[l] = last;
    }
    if (c < 3)
    {
        // Grey takes both steps, a palette image none.
        if ((m_header.formatType & kFormatTypeMask) == kFormatGrey)
        {
            std::memcpy(trial, both, static_cast<size_t>(n));
            return 0xC0;
        }
        std::memcpy(trial, m_pBlock, static_cast<size_t>(n));
        return 0;
    }

    // The gamma stream carries only the low four bits of the code byte. The differences and the
    // arrangement have no place there, so they must stay fixed at both differences and arrangement
    // 0.
    const bool bGamma = m_header.architecture == qdiArchitectureGamma;
    const bool bFixed = bGamma || (nFlags & ENCODE_BOTH_DIFFERENCES) != 0;
    uint8_t *chosen = both;
    uint32_t nDifference = 0xC0;
    // With the differences fixed and both of these flag bits set, the search is skipped altogether
    // and the operation stays 0. One bit alone, or both without fixed differences, only shortens
    // the candidate list.
    if (bFixed && (nFlags & 0x30) == 0x30)
    {
        std::memcpy(trial, both, static_cast<size_t>(n));
        return 0xC0;
    }
    // On a tie the vertical differences win.
    if (!bFixed && Cost(both, n) >= Cost(vertical, n))
    {
        chosen = vertical;
        nDifference = 0x80;
    }
    // The cost without any operation is the mark to beat, which is why 0 is missing from the
    // candidate lists. Only a strictly lower cost replaces the current best, so on a tie the
    // earlier candidate stays.
    uint32_t nBest = Cost(chosen, n);
    int32_t nOperation = 0;
    static const int32_t s_all[] = {5, 6, 7, 9, 10, 11, 13, 14, 15};
    static const int32_t s_short[] = {7, 11, 15};
    const bool bShort = (nFlags & 0x30) != 0;
    const int32_t *candidates = bShort ? s_short : s_all;
    const int32_t nCandidates = bShort ? 3 : 9;
    for (int32_t i = 0; i < nCandidates; ++i)
    {
        // Decorrelate works in place, so each candidate starts from a fresh copy.
        std::memcpy(trial, chosen, static_cast<size_t>(n));
        Qorda::QDIBlockState::Decorrelate(trial, a, candidates[i], true);
        const uint32_t nCost = Cost(trial, n);
        if (nCost < nBest)
        {
            nBest = nCost;
            nOperation = candidates[i];
        }
    }
    // The winner is now applied to the chosen bytes themselves, because trial holds whichever
    // candidate came last.
    Qorda::QDIBlockState::Decorrelate(chosen, a, nOperation, true);

    int32_t nArrangement = 0;
    if (!bFixed)
    {
        // nBest carries over from the operation search, so an arrangement has to beat the bytes in
        // their present order.
        auto tryArrangement = [&](int32_t t) {
            for (int32_t k = 0; k < n; ++k)
                trial[k] = chosen[m_pArrangement[t][k]];
            const uint32_t nCost = Cost(trial, n);
            if (nCost < nBest)
            {
                nBest = nCost;
                nArrangement = t;
            }
        };
        if (nFlags & ENCODE_SHORT_ARRANGEMENT)
        {
            // Two trials instead of three: arrangement 2 first, then 3 if it helped or 1 if it did
            // not.
            tryArrangement(2);
            tryArrangement(nArrangement == 2 ? 3 : 1);
        }
        else
        {
            for (int32_t t = 1; t <= 3; ++t)
                tryArrangement(t);
        }
    }
    // Built again, since trial holds the last arrangement tried and not necessarily the best one.
    for (int32_t k = 0; k < n; ++k)
        trial[k] = chosen[m_pArrangement[nArrangement][k]];
    return static_cast<uint8_t>(nOperation | nDifference | (nArrangement << 4));
}

// Writes the head word and a zero bit, readies the coder for the architecture, then handles the
// blocks row by row: read, choose, write the code byte, write the symbols. The order is binding,
// because each block is predicted from the blocks above and to its left.
NSLResult QordaEncoder::EncodeLossless(const Source &source, QordaEncodeContext &context, uint32_t nFlags)
{
    const int32_t nArchitecture = m_header.architecture;
    const uint32_t nHead = nArchitecture == qdiArchitectureGamma     ? 0x01000000u
                           : nArchitecture == qdiArchitectureHuffman ? 0x08000008u
                                                                     : 0x10000008u;
    context.PutBits(nHead, 32);
    context.PutBits(0, 1);
    if (nArchitecture == qdiArchitectureGamma)
    {
        context.PrepareGammaCode();
    }
    else if (nArchitecture == qdiArchitectureHuffman)
    {
        if (m_pTree == nullptr || context.PrepareHuffmanTrees(1) != 0)
            return NSL_RESULT_FAILED;
        m_pTree->Initialize();
    }
    else
    {
        if (m_pModel == nullptr || context.PrepareArithmeticEncoder() != 0)
            return NSL_RESULT_FAILED;
        m_pModel->Initialize();
    }
    const int32_t w = m_nSide, c = m_nChannels, n = m_nSymbols;
    // The first block row is differenced against zeros, and so is the first block of each row
    // through m_pLastColumn below. Stale bytes from an earlier picture would change the stream.
    std::memset(m_pLineArea, 0, static_cast<size_t>(m_nBlocksAcross) * c * w);
    for (int32_t by = 0; by < m_nBlocksDown; ++by)
    {
        std::memset(m_pLastColumn, 0, static_cast<size_t>(c) * w);
        for (int32_t bx = 0; bx < m_nBlocksAcross; ++bx)
        {
            const int32_t x = bx * w, y = by * w;
            const int32_t bw = Smaller(w, m_nWidth - x), bh = Smaller(w, m_nHeight - y);
            // The readers fill only the part inside the picture, so the rest must be cleared of
            // the previous block. With a width of 100 and a side of 8, the last block starts at 96
            // and has 4 real columns.
            if (bw < w || bh < w)
                std::memset(m_pBlock, 0, 4 * static_cast<size_t>(m_nPlane));
            source.reader(source.pFirst + static_cast<intptr_t>(y) * source.nPitch +
                              static_cast<intptr_t>(x) * source.nStep,
                          source.nPitch, source.nStep, bw, bh, m_pBlock, w);
            const uint8_t nCode = ChooseOperation(bx, nFlags);
            // Below three channels the format alone fixes the code, so it is not written.
            if (c >= 3)
            {
                // The shift by 28 moves the low four bits to the top of the word and drops the
                // difference and arrangement bits.
                if (nArchitecture == qdiArchitectureGamma)
                    context.PutBits(static_cast<uint32_t>(nCode) << 28, 4);
                else if (nArchitecture == qdiArchitectureHuffman)
                    context.PutHuffmanCode(m_pTree, nCode);
                else
                    context.EncodeSymbol(m_pModel, nCode);
            }
            // Codes the third section of m_pWork, where ChooseOperation left its result. A count
            // that differs from the one asked for is a failure.
            if (context.EncodeBytes(m_pWork + 2 * n, static_cast<uint32_t>(n)) != static_cast<uint32_t>(n) ||
                context.HasFailed())
                return NSL_RESULT_FAILED;
            // A stop returns before Finish, so the context is left with an incomplete stream.
            const NSLResult stop = NotifyBlockEncoded(by, bx);
            if (stop != NSL_RESULT_SUCCESS)
                return stop;
        }
    }
    return context.Finish() != 0 ? NSL_RESULT_FAILED : NSL_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Lossy

void QordaEncoder::BuildQuantizationTables(const CODING_PARAMS &p, float v, bool bLapped, uint8_t bytes[2][64],
                                           float reciprocals[2][64])
{
    // Derives one step table for luma and one for chroma from three qualities each. Every quality
    // is multiplied by v first, so a larger v means smaller steps and a larger stream.
    const float low[2] = {p.m_rLowLuma, p.m_rLowChroma};
    const float mid[2] = {p.m_rMidLuma, p.m_rMidChroma};
    const float high[2] = {p.m_rHighLuma, p.m_rHighChroma};
    for (int32_t t = 0; t < 2; ++t)
    {
        const double x = double(low[t]) * v, y = double(mid[t]) * v, z = double(high[t]) * v;
        for (int32_t k = 0; k < 64; ++k)
        {
            // d is the sum of the two index halves. The ratio (a x a + b x b) / (d x d) is 1 when
            // either half is 0 and falls to 0.5 when they are equal, as at k = 9 where a = b = 1
            // and d = 2.
            const int32_t a = k >> 3, b = k & 7, d = a + b;
            double weight;
            if (d == 0)
                weight = x;
            else if (d <= 6)
                weight = (x + (y - x) * std::pow(d / 6.0, 0.7)) * (a * a + b * b) / double(d * d);
            else
                weight = (y + (z - y) * d / 8.0) * (a * a + b * b) / double(d * d);
            // Past d = 8 the second slope runs beyond z and can drop below zero when z is much
            // smaller than y; StepOf turns that into the step 256.
            const int32_t u = StepOf(static_cast<float>(weight));
            // The stream carries the step minus one, so 256 fits as 255. The reciprocal is taken
            // from the rounded step, which makes the encoder quantise with exactly the step it
            // writes.
            bytes[t][k] = static_cast<uint8_t>(u - 1);
            reciprocals[t][k] = 1.0f / static_cast<float>(u);
        }
        if (!bLapped)
            continue;
        // The lapped transform's odd rows are coarser; here the table is
        // addressed by the position's zig-zag index.
        uint8_t inverse[64];
        for (int32_t k = 0; k < 64; ++k)
            inverse[Qorda::QDIBlockState::kZigzagScan[k]] = static_cast<uint8_t>(k);
        for (int32_t row = 1; row < 8; row += 2)
            for (int32_t col = 0; col < 8; ++col)
            {
                const int32_t z8 = inverse[row * 8 + col];
                const float factor = (col & 1) ? 1.75f : 1.4f;
                // The factor multiplies the reciprocal: a step of 7 becomes 5 with 1.4 (1/7 x 1.4
                // = 0.2) and 4 with 1.75. It is rounded again so that the byte and the reciprocal
                // still agree.
                const int32_t u = StepOf(reciprocals[t][z8] * factor);
                bytes[t][z8] = static_cast<uint8_t>(u - 1);
                reciprocals[t][z8] = 1.0f / static_cast<float>(u);
            }
    }
}

// Fills m_pGrid: for each channel the 3 x 3 blocks of 8 x 8 samples around
// macroblock (mx, my) (rows and columns 1 and 2 its own 16 x 16 pixels).
void QordaEncoder::ReadGrid(const Source &source, int32_t mx, int32_t my, bool bLapped, bool bSigned)
{
    // bSigned is set for difference frames, whose bytes are read as signed values from -128 to
    // 127.
    const int32_t c = m_nChannels;
    float *grid = m_pGrid;
    bool inside[3][3];
    uint8_t planes[4 * 64];
    std::memset(grid, 0, sizeof(float) * 4 * 9 * 64);
    // The plain transform uses only the macroblock's own four blocks, so row 0 and column 0 are
    // skipped and stay zero.
    const int32_t first = bLapped ? 0 : 1;
    for (int32_t gr = 0; gr < 3; ++gr)
        for (int32_t gc = 0; gc < 3; ++gc)
        {
            // The grid starts eight pixels up and to the left of the macroblock. For mx = 0 the
            // first column begins at -8, outside the picture.
            const int32_t x0 = 16 * mx - 8 + 8 * gc, y0 = 16 * my - 8 + 8 * gr;
            inside[gr][gc] = gr >= first && gc >= first && x0 >= 0 && y0 >= 0 && x0 < m_nWidth && y0 < m_nHeight;
            if (!inside[gr][gc])
                continue;
            const int32_t bw = Smaller(8, m_nWidth - x0), bh = Smaller(8, m_nHeight - y0);
            std::memset(planes, 0, sizeof(planes));
            source.reader(source.pFirst + static_cast<intptr_t>(y0) * source.nPitch +
                              static_cast<intptr_t>(x0) * source.nStep,
                          source.nPitch, source.nStep, bw, bh, planes, 8);
            for (int32_t p = 0; p < c; ++p)
            {
                uint8_t *plane = planes + 64 * p;
                // Beyond the right edge the last column repeats, then
                // beyond the bottom edge the last line.
                for (int32_t y = 0; y < bh; ++y)
                    for (int32_t x = bw; x < 8; ++x)
                        plane[y * 8 + x] = plane[y * 8 + bw - 1];
                for (int32_t y = bh; y < 8; ++y)
                    std::memcpy(plane + y * 8, plane + (bh - 1) * 8, 8);
                // Blocks are ordered by channel, then row, then column; TransformMacroblock
                // indexes the grid by the same formula.
                float *block = grid + (p * 9 + gr * 3 + gc) * 64;
                for (int32_t i = 0; i < 64; ++i)
                    block[i] =
                        bSigned ? static_cast<float>(static_cast<int8_t>(plane[i])) : static_cast<float>(plane[i]);
            }
        }
    if (bLapped)
    {
        // Each outside block takes the mean of the first inside block of
        // this list, in every channel.
        float filled[4][9];
        bool bFilled[9] = {};
        for (int32_t gr = 0; gr < 3; ++gr)
            for (int32_t gc = 0; gc < 3; ++gc)
            {
                if (inside[gr][gc])
                    continue;
                // At the picture's top left corner, block (0, 0) finds the first six entries
                // outside and takes the mean of (1, 1).
                const int32_t order[7][2] = {{gr, 1}, {1, gc}, {gr, 0}, {0, gc}, {gr, 2}, {2, gc}, {1, 1}};
                int32_t sr = -1, sc = -1;
                for (const auto &o : order)
                    if (inside[o[0]][o[1]])
                    {
                        sr = o[0];
                        sc = o[1];
                        break;
                    }
                // A corner block whose listed sources are all outside tries the diagonally
                // opposite corner. At the bottom right of a 16 x 16 picture only block (0, 0) is
                // inside, and block (2, 2) takes its mean from there.
                if (sr < 0 && gr != 1 && gc != 1 && inside[2 - gr][2 - gc])
                {
                    sr = 2 - gr;
                    sc = 2 - gc;
                }
                if (sr < 0)
                    continue;
                bFilled[gr * 3 + gc] = true;
                for (int32_t p = 0; p < c; ++p)
                {
                    const float *from = grid + (p * 9 + sr * 3 + sc) * 64;
                    float sum = 0.0f;
                    for (int32_t i = 0; i < 64; ++i)
                        sum += from[i];
                    filled[p][gr * 3 + gc] = sum / 64.0f;
                }
            }
        for (int32_t g = 0; g < 9; ++g)
            if (bFilled[g])
                for (int32_t p = 0; p < c; ++p)
                {
                    float *block = grid + (p * 9 + g) * 64;
                    for (int32_t i = 0; i < 64; ++i)
                        block[i] = filled[p][g];
                }
    }
    // Runs after the filling, so the filled means are converted along with the real samples. The
    // nine blocks of the first three channels go through in one call, and a fourth channel stays
    // as read.
    if (c >= 3)
        ConvertPlanesToLumaChroma(grid, grid + 9 * 64, grid + 18 * 64, 9 * 64);
}

// The macroblock's blocks from the grid, transformed, into pCoefficients
// (B blocks of 64 row-major coefficients).
void QordaEncoder::TransformMacroblock(int32_t mx, int32_t, bool bLapped, float *pCoefficients)
{
    const bool b444 = m_header.samplingFlags == qdiSampling444;
    const int32_t B = m_nPerMacroblock;
    // Full-size lapped blocks come from grid rows and columns 0 and 1, eight pixels up and to the
    // left of the plain ones. Averaged chroma blocks use 1 and 2 under both transforms.
    const int32_t base = bLapped ? 0 : 1;
    alignas(16) float block[64];
    for (int32_t b = 0; b < B; ++b)
    {
        int32_t plane, quarter, entry;
        bool bAveraged = false;
        if (b444)
        {
            // Four blocks per channel in turn: block 6 is quarter 2 of plane 1.
            plane = b / 4;
            quarter = b & 3;
            entry = 2 * plane;
        }
        else if (b < 4 || b >= 6)
        {
            plane = b < 4 ? 0 : 3;
            quarter = b < 4 ? b : b - 6;
            entry = b < 4 ? 0 : 4;
        }
        else
        {
            // Block 4 is plane 1 with entry 2, and block 5 is plane 2 with entry 3; each is a
            // single block made from 16 x 16 samples.
            plane = b - 3;
            quarter = 0;
            entry = plane + 1;
            bAveraged = true;
        }
        // Bit 0 of the quarter is its column and bit 1 its row, so quarter 2 is the lower left
        // one.
        const int32_t qi = quarter & 1, qj = quarter >> 1;
        if (bAveraged)
        {
            // 2 x 2 averages of the macroblock's own 16 x 16 samples.
            for (int32_t gq = 0; gq < 4; ++gq)
            {
                const float *g = m_pGrid + (plane * 9 + (1 + (gq >> 1)) * 3 + 1 + (gq & 1)) * 64;
                for (int32_t y = 0; y < 4; ++y)
                    for (int32_t x = 0; x < 4; ++x)
                        block[((gq >> 1) * 4 + y) * 8 + (gq & 1) * 4 + x] =
                            (g[2 * y * 8 + 2 * x] + g[2 * y * 8 + 2 * x + 1] + g[(2 * y + 1) * 8 + 2 * x] +
                             g[(2 * y + 1) * 8 + 2 * x + 1]) *
                            0.25f;
            }
        }
        else
        {
            std::memcpy(block, m_pGrid + (plane * 9 + (base + qj) * 3 + base + qi) * 64, sizeof(block));
        }
        float *out = pCoefficients + b * 64;
        if (bLapped)
        {
            // The horizontal state is kept by block row, the vertical state by macroblock column
            // and block column. Macroblocks therefore have to be transformed from left to right
            // and from top to bottom, with no block done twice.
            float *h = m_pLotHorizontal + (entry + (bAveraged ? 0 : qj)) * 64;
            float *v = m_pLotVertical + (static_cast<size_t>(mx) * m_nLotEntries + entry + (bAveraged ? 0 : qi)) * 64;
            FastLot8x8(block, h, v);
            std::memcpy(out, block, sizeof(block));
        }
        else
        {
            // Eight column transforms, then eight row transforms.
            alignas(16) float columns[64], samples[8], work[8];
            for (int32_t x = 0; x < 8; ++x)
            {
                for (int32_t y = 0; y < 8; ++y)
                    samples[y] = block[y * 8 + x];
                FastForwardDct(columns + x, 8, samples, work, 3);
            }
            for (int32_t y = 0; y < 8; ++y)
            {
                std::memcpy(samples, columns + y * 8, sizeof(samples));
                FastForwardDct(out + y * 8, 1, samples, work, 3);
            }
        }
        for (int32_t i = 0; i < 64; ++i)
            out[i] *= 0.25f;
    }
}

// Reorders the coefficients, judges each block, picks a scale for each table, quantises, and
// interleaves the bytes. The kept floats are only read, so rate control can call it again with new
// tables.
void QordaEncoder::QuantizeMacroblock(const float *pCoefficients, int32_t nMacroblock, bool bLapped, bool bDifference,
                                      int32_t nMode)
{
    const bool b444 = m_header.samplingFlags == qdiSampling444;
    const int32_t B = m_nPerMacroblock;
    // Mode 0 in a difference frame marks a macroblock that AnalyzeMotion did not predict.
    const bool bPredicted = bDifference && nMode != 0;
    // The two chroma channels use table 1. A fourth channel shares the luma table.
    auto tableOf = [&](int32_t b) { return b444 ? (b >= 4 && b < 12 ? 1 : 0) : (b >= 4 && b < 6 ? 1 : 0); };

    // Sixteen is the largest block count: four channels at full sampling.
    float zig[16][64];
    int32_t codes[16], limits[16];
    int32_t adjust[2] = {0, 0};
    for (int32_t b = 0; b < B; ++b)
    {
        for (int32_t k = 0; k < 64; ++k)
            zig[b][k] = pCoefficients[b * 64 + m_bytZigzag[k]];
        const int32_t t = tableOf(b);
        int32_t code = t == 0 ? m_params.m_nLumaCode : m_params.m_nChromaCode;
        int32_t limit = t == 0 ? m_params.m_nLumaLimit : m_params.m_nChromaLimit;
        const float *c = zig[b];
        const float dc = std::fabs(c[0]), mid = (std::fabs(c[1]) + std::fabs(c[2])) / 2.0f;
        const float low = MeanMagnitude(c, 1, 27), high = MeanMagnitude(c, 28, 63);
        // Energy sits almost wholly in the first coefficient, as with 640 there and means of 10
        // and 2 after it. The dead zone narrows by one, though not for the lapped transform. An
        // all-zero block also lands here, without effect.
        if (low >= 4.0f * high && dc >= 64.0f * low)
        {
            if (!bLapped && code > 0)
                --code;
        }
        else if (low < 2.0f * high)
        {
            // The high half holds more than half the mean of the low half, so fine detail counts.
            // How far the settings loosen depends on how large the low coefficients are against
            // the first one.
            if (bPredicted)
            {
                if (3.0f * low > dc)
                {
                    code /= 2;
                    // Moves the limit halfway to keeping everything: 32 becomes 48.
                    limit = (limit + 64) / 2;
                }
            }
            else if (8.0f * low > dc || (8.0f * mid >= dc && 3.0f * low > mid))
            {
                // The strongest case keeps all 64 coefficients, halves the dead zone and counts
                // two towards a finer scale for the whole table.
                limit = 64;
                code /= 2;
                adjust[t] -= 2;
            }
            else if (16.0f * low > dc || (16.0f * mid >= dc && 3.0f * low > mid))
            {
                // The milder case takes one step of each kind and counts one.
                if (code > 0)
                    --code;
                limit = (limit + 64) / 2;
                adjust[t] -= 1;
            }
        }
        codes[b] = code;
        limits[b] = limit;
    }

    int32_t scale[2];
    float factor[2];
    for (int32_t t = 0; t < 2; ++t)
    {
        scale[t] = 0;
        // Unpredicted macroblocks of a difference frame start at scale -3, a factor of about 2.67.
        if (bDifference && nMode == 0)
            scale[t] = -3;
        else if (adjust[t] < 0)
            scale[t] = adjust[t] + 1 < -4 ? -4 : adjust[t] + 1;
        factor[t] = ScaleFactor(scale[t]);
        // The largest magnitude any block of this table would reach; below, it decides how far the
        // scale must rise for the values to fit a signed byte.
        float q = 0.0f;
        for (int32_t b = 0; b < B; ++b)
            if (tableOf(b) == t)
                for (int32_t k = 0; k < 64; ++k)
                {
                    const float m = std::fabs(zig[b][k] * m_rReciprocals[t][k] * factor[t]);
                    if (m > q)
                        q = m;
                }
        if (q > 128.0f && q <= 192.0f)
        {
            scale[t] += 1;
        }
        else if (q > 192.0f)
        {
            // A peak of 300 halves to 150 and then 75, raising the scale by 4. As 75 is below 96,
            // one step is taken back, so a scale that began at 0 ends at 3, which divides by 3 and
            // puts the peak at 100.
            while (q > 128.0f)
            {
                q /= 2.0f;
                scale[t] += 2;
            }
            if (q < 96.0f)
                scale[t] -= 1;
        }
        // Recomputed because the scale may just have changed; the stored code and the factor used
        // below have to match.
        factor[t] = ScaleFactor(scale[t]);
        m_pScaleCodes[2 * nMacroblock + t] = static_cast<int8_t>(scale[t]);
    }

    int8_t *out = m_pCoefficientBytes + static_cast<size_t>(nMacroblock) * B * 64;
    int8_t values[16][64];
    for (int32_t b = 0; b < B; ++b)
    {
        const int32_t t = tableOf(b);
        float scaled[64];
        for (int32_t k = 0; k < 64; ++k)
        {
            scaled[k] = zig[b][k] * m_rReciprocals[t][k] * factor[t];
            const int32_t r = nslRoundToInteger(scaled[k]);
            // The scale leaves a few peaks slightly outside the byte range, such as exactly 128,
            // so the rounded value is still clamped.
            values[b][k] = static_cast<int8_t>(r < -128 ? -128 : r > 127 ? 127 : r);
        }
        const int32_t code = codes[b];
        if (code != 0)
        {
            // The dead zone zeroes coefficients 3 to 7 when they fall below d, which grows with
            // the index. For code 1 the thresholds run from 0.6 to 0.65, so a value of 0.55, which
            // had rounded to 1, becomes 0.
            float d = 0.6f * static_cast<float>(code);
            if (bPredicted)
                for (int32_t k = 0; k < 3; ++k)
                    if (std::fabs(scaled[k]) < 0.7f)
                    {
                        // Only the first weak one among the three leading coefficients is dropped.
                        // It also widens the zone for the later ones: with code 1, d starts at 1.2
                        // instead of 0.6.
                        values[b][k] = 0;
                        d += 0.6f;
                        break;
                    }
            for (int32_t k = 3; k < 8; ++k)
            {
                if (std::fabs(scaled[k]) < d)
                    values[b][k] = 0;
                d += 0.0125f * static_cast<float>(code);
            }
        }
        // Everything from the limit onwards is dropped; a limit of 64 or more keeps all, and a
        // negative one counts as 0.
        for (int32_t k = limits[b] < 0 ? 0 : limits[b]; k < 64; ++k)
            values[b][k] = 0;
    }
    if (!bLapped)
    {
        // The decoder predicts each group's later DC values from its first.
        int32_t groups[4], nGroups = 0;
        groups[nGroups++] = 0;
        if (m_nChannels >= 3 && b444)
        {
            groups[nGroups++] = 4;
            groups[nGroups++] = 8;
        }
        // The fourth channel's blocks start after the chroma blocks, at 12 or at 6. Averaged
        // chroma has one block per channel and so nothing to predict.
        if (m_nChannels == 4)
            groups[nGroups++] = b444 ? 12 : 6;
        for (int32_t g = 0; g < nGroups; ++g)
            for (int32_t b = groups[g] + 1; b < groups[g] + 4; ++b)
                values[b][0] = static_cast<int8_t>(static_cast<uint8_t>(values[b][0]) -
                                                   static_cast<uint8_t>(values[groups[g]][0]));
    }
    // Interleaves the blocks, so that coefficient k of every block lies together and the zeroed
    // high positions gather at the end of the macroblock. With six blocks, block 2 has its first
    // value at index 2 and its second at index 8.
    for (int32_t k = 0; k < 64; ++k)
        for (int32_t b = 0; b < B; ++b)
            out[k * B + b] = values[b][k];
}

// The first pass reads, transforms and quantises every macroblock, a second may quantise again,
// and WriteLossy then produces the stream. Nothing reaches the context before that, so a stop from
// NotifyBlockEncoded leaves it untouched.
NSLResult QordaEncoder::EncodeLossy(const Source &source, QordaEncodeContext &context, uint32_t nFlags)
{
    const bool bDifference = (nFlags & ENCODE_DIFFERENCE) != 0;
    const uint32_t nSaved = m_nTransformation;
    // Difference frames use the plain transform even when the lapped one is set. The macroblock
    // counts are switched to match here and put back at the end.
    const bool bLapped = !bDifference && m_nTransformation == qdiTransformLot;
    CountMacroblocks(bLapped);
    m_rLastScale = 1.0f;
    BuildQuantizationTables(m_params, 1.0f, bLapped, m_bytTables, m_rReciprocals);
    const int32_t B = m_nPerMacroblock;
    const bool bMotion = m_nMotionBlocks != 0;
    // The carried lapped state starts from zero, the vertical part once per picture and the
    // horizontal part at each macroblock row.
    if (bLapped)
        std::memset(m_pLotVertical, 0, sizeof(float) * m_nMacroblocksAcross * m_nLotEntries * 64);
    NSLResult result = NSL_RESULT_SUCCESS;
    for (int32_t my = 0; my < m_nMacroblocksDown && result == NSL_RESULT_SUCCESS; ++my)
    {
        if (bLapped)
            std::memset(m_pLotHorizontal, 0, sizeof(float) * m_nLotEntries * 64);
        for (int32_t mx = 0; mx < m_nMacroblocksAcross; ++mx)
        {
            const int32_t m = my * m_nMacroblocksAcross + mx;
            float *coefficients = m_pCoefficients + static_cast<size_t>(m) * B * 64;
            // The order matters: ReadGrid fills m_pGrid, TransformMacroblock reads it, and the
            // coefficients are kept for a possible second pass.
            ReadGrid(source, mx, my, bLapped, bDifference);
            TransformMacroblock(mx, my, bLapped, coefficients);
            // Without a motion map a macroblock counts as predicted from the first reference.
            int32_t nMode = 1;
            if (bDifference && bMotion && mx < m_nMapAcross && my < m_nMapDown)
                nMode = m_pModes[my * m_nMapAcross + mx];
            QuantizeMacroblock(coefficients, m, bLapped, bDifference, nMode);
            result = NotifyBlockEncoded(my, mx);
            if (result != NSL_RESULT_SUCCESS)
                break;
        }
    }
    const uint64_t nBytes = static_cast<uint64_t>(m_nMacroblocksAcross) * m_nMacroblocksDown * B * 64;
    // The estimate covers the coefficient bytes only, not the tables, scales or vectors. There is
    // one correction and no second measurement, so the bounds steer the size but do not guarantee
    // it.
    if (result == NSL_RESULT_SUCCESS && m_params.m_nMinBytes < m_params.m_nMaxBytes)
    {
        // Rate control: one more pass at a scale from the first pass's size.
        const uint32_t nSize =
            QordaEncodeContext::EstimateGammaCodeBytes(m_pCoefficientBytes, static_cast<uint32_t>(nBytes)) / 8;
        // Qualities are multiplied by v. An estimate of 1000 against a minimum of 2000 gives 2 to
        // the power 0.85, about 1.8; against a maximum of 500 it gives 0.5 to the power 0.8, about
        // 0.57. The result stays within 0.125 and 32.
        float v = 1.0f;
        if (nSize < m_params.m_nMinBytes)
        {
            // An all-zero picture costs nothing: the largest scale.
            v = nSize == 0 ? 32.0f
                           : static_cast<float>(std::fmin(32.0, std::pow(double(m_params.m_nMinBytes) / nSize, 0.85)));
        }
        else if (nSize > m_params.m_nMaxBytes)
        {
            v = static_cast<float>(std::fmax(0.125, std::pow(double(m_params.m_nMaxBytes) / nSize, 0.8)));
        }
        if (v != 1.0f)
        {
            m_rLastScale = v;
            BuildQuantizationTables(m_params, v, bLapped, m_bytTables, m_rReciprocals);
            // Works from the kept coefficients, so the source is neither read nor transformed
            // again. The modes have to be looked up exactly as in the first pass.
            for (int32_t my = 0; my < m_nMacroblocksDown; ++my)
                for (int32_t mx = 0; mx < m_nMacroblocksAcross; ++mx)
                {
                    const int32_t m = my * m_nMacroblocksAcross + mx;
                    int32_t nMode = 1;
                    if (bDifference && bMotion && mx < m_nMapAcross && my < m_nMapDown)
                        nMode = m_pModes[my * m_nMapAcross + mx];
                    QuantizeMacroblock(m_pCoefficients + static_cast<size_t>(m) * B * 64, m, bLapped, bDifference,
                                       nMode);
                }
        }
    }
    if (result == NSL_RESULT_SUCCESS)
        result = WriteLossy(context, bLapped, nBytes);
    // Restores the state of the prepared header or of SetTransform, also after a failure, so that
    // the next encode counts its macroblocks correctly.
    m_nTransformation = nSaved;
    CountMacroblocks(m_nTransformation == qdiTransformLot);
    return result;
}

// Writes the head, the two step tables, the scale codes, the motion maps if there are any, and the
// coefficients, in that order. The tables are those of the last pass, so they match the quantised
// bytes.
NSLResult QordaEncoder::WriteLossy(QordaEncodeContext &context, bool bLapped, uint64_t nCoefficientBytes)
{
    const bool bMotion = m_nMotionBlocks != 0;
    // Bit 0 announces motion maps and bit 1 a second reference. Of the two parameter flags the
    // first takes precedence.
    uint32_t b1 = bMotion ? (m_bTwoReferences ? 0x03u : 0x01u) : 0u;
    if (m_params.m_dwFlags & 1)
        b1 |= 0x04;
    else if (m_params.m_dwFlags & 2)
        b1 |= 0x08;
    const uint32_t b2 = bLapped ? 0 : 1;
    // A lapped picture without motion or flags starts with 0x28000008, a plain one with
    // 0x28000108.
    context.PutBits((kLossyMarker << 24) | (b1 << 16) | (b2 << 8) | 8, 32);
    context.PutBits(0, 1);
    m_pTree->Initialize();
    if (context.PrepareHuffmanTrees(0) != 0)
        return NSL_RESULT_FAILED;
    for (int32_t t = 0; t < 2; ++t)
        for (int32_t k = 0; k < 64; ++k)
            if (context.PutHuffmanCode(m_pTree, m_bytTables[t][k]) != 0)
                return NSL_RESULT_FAILED;
    const uint32_t nScales = 2 * static_cast<uint32_t>(m_nMacroblocksAcross * m_nMacroblocksDown);
    if (context.EncodeGammaCodeBytes(m_pScaleCodes, nScales) != nScales)
        return NSL_RESULT_FAILED;
    if (bMotion)
    {
        const uint32_t nMap = static_cast<uint32_t>(m_nMotionBlocks);
        if (context.EncodeGammaCodeBytes(m_pModes, nMap) != nMap ||
            context.EncodeGammaCodeBytes(m_pVectors, 4 * nMap) != 4 * nMap)
            return NSL_RESULT_FAILED;
        // The maps serve one picture only; the next one needs a new AnalyzeMotion to have any.
        m_nMotionBlocks = 0;
    }
    const uint32_t nBytes = static_cast<uint32_t>(nCoefficientBytes);
    if (context.EncodeSymbols(m_pCoefficientBytes, nBytes) != nBytes || context.Finish() != 0)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Motion analysis

namespace {

// A frame with its walking direction already settled, so a negative nPitch means that row 0 is the
// image's last line. It borrows the pixels, and At does no bounds check.
struct FrameView
{
    uint8_t *pFirst;
    int32_t nPitch;
    int32_t nStep;
    int32_t nWidth;
    int32_t nHeight;

    uint8_t *At(int32_t x, int32_t y) const
    {
        return pFirst + static_cast<intptr_t>(y) * nPitch + static_cast<intptr_t>(x) * nStep;
    }
};

// One block's predicted bytes (16 x 16 pixels, nStep bytes each).
struct Prediction
{
    // Rows are always 16 pixels apart, even for a narrower block at the edge.
    uint8_t bytes[16 * 16 * 4];
};

// The prediction from ref at the half-pixel vector (hx, hy) of the block
// at (x, y), bw x bh pixels: floor averages of the whole-pixel blocks.
void Predict(const FrameView &ref, int32_t x, int32_t y, int32_t bw, int32_t bh, int32_t hx, int32_t hy,
             Prediction &out)
{
    // The shift rounds down, so the half step always leads right or down: hx = -3 gives a whole
    // offset of -2 plus a half, which is -1.5.
    const int32_t bx = x + (hx >> 1), by = y + (hy >> 1);
    const bool right = (hx & 1) != 0, down = (hy & 1) != 0;
    const int32_t s = ref.nStep;
    for (int32_t j = 0; j < bh; ++j)
        for (int32_t i = 0; i < bw; ++i)
        {
            const uint8_t *p = ref.At(bx + i, by + j);
            uint8_t *o = out.bytes + (j * 16 + i) * s;
            for (int32_t k = 0; k < s; ++k)
            {
                const int32_t a = p[k];
                // A half step reads one pixel further right or down, so the caller must make sure
                // that this pixel is inside the reference.
                const int32_t b = right ? p[s + k] : a;
                if (!down)
                {
                    o[k] = static_cast<uint8_t>((a + b) >> 1);
                    continue;
                }
                const int32_t c = p[ref.nPitch + k];
                const int32_t d = right ? p[ref.nPitch + s + k] : c;
                // Halving in two stages rounds down twice: the pixels 1, 2, 2 and 3 give 1,
                // although their mean is 2.
                o[k] = right ? static_cast<uint8_t>((((a + b) >> 1) + ((c + d) >> 1)) >> 1)
                             : static_cast<uint8_t>((a + c) >> 1);
            }
        }
}

struct Measures
{
    uint32_t nSad; // M
    // The squared difference left after removing each channel's mean difference, so an even change
    // of brightness costs nothing.
    double rError; // E
};

Measures Measure(const FrameView &cur, int32_t x, int32_t y, int32_t bw, int32_t bh, const Prediction &p,
                 int32_t nSadBytes)
{
    Measures m{0, 0.0};
    const int32_t s = cur.nStep;
    double sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
    for (int32_t j = 0; j < bh; ++j)
        for (int32_t i = 0; i < bw; ++i)
        {
            const uint8_t *c = cur.At(x + i, y + j);
            const uint8_t *q = p.bytes + (j * 16 + i) * s;
            for (int32_t k = 0; k < nSadBytes; ++k)
                m.nSad += static_cast<uint32_t>(std::abs(int32_t(c[k]) - int32_t(q[k])));
            // The error covers the first three bytes of each pixel, while the sum of absolute
            // differences may take in a fourth.
            for (int32_t k = 0; k < 3; ++k)
            {
                const double d = double(c[k]) - double(q[k]);
                sum[k] += d;
                squares[k] += d * d;
            }
        }
    const double n = double(bw) * bh;
    // If all 256 pixels differ by 5, the squares sum to 6400 and 1280 x 1280 / 256 is also 6400,
    // leaving 0.
    for (int32_t k = 0; k < 3; ++k)
        m.rError += squares[k] - sum[k] * sum[k] / n;
    return m;
}

// Leaves the prediction behind in scratch; AnalyzeMotion relies on that to subtract it later.
Measures MeasureVector(const FrameView &cur, const FrameView &ref, int32_t x, int32_t y, int32_t bw, int32_t bh,
                       int32_t hx, int32_t hy, int32_t nSadBytes, Prediction &scratch)
{
    Predict(ref, x, y, bw, bh, hx, hy, scratch);
    return Measure(cur, x, y, bw, bh, scratch, nSadBytes);
}

// The measure M of the whole-pixel vector (dx, dy) for a full block,
// given up (returning at least nLimit) once it reaches nLimit: only a
// strictly smaller measure can win.
uint32_t WholePixelSad(const FrameView &cur, const FrameView &ref, int32_t x, int32_t y, int32_t dx, int32_t dy,
                       int32_t nSadBytes, uint32_t nLimit)
{
    uint32_t nSad = 0;
    const int32_t s = cur.nStep;
    for (int32_t j = 0; j < 16; ++j)
    {
        const uint8_t *c = cur.At(x, y + j);
        const uint8_t *r = ref.At(x + dx, y + dy + j);
        for (int32_t i = 0; i < 16; ++i, c += s, r += s)
            for (int32_t k = 0; k < nSadBytes; ++k)
                nSad += static_cast<uint32_t>(std::abs(int32_t(c[k]) - int32_t(r[k])));
        // Tested once per row, so the value returned may lie above the limit but never below the
        // point where it was crossed.
        if (nSad >= nLimit)
            return nSad;
    }
    return nSad;
}

// Step 2 of the analysis: the half-pixel vector found in one reference.
void Search(const FrameView &cur, const FrameView &ref, int32_t x, int32_t y, bool bSearch, int32_t nSadBytes,
            int32_t &hx, int32_t &hy)
{
    // Tries a coarse grid, checks the winner against no motion, then leans half a pixel towards
    // the best neighbour. Blocks that are not full keep the zero vector.
    hx = hy = 0;
    if (!bSearch)
        return;
    Prediction scratch;
    // The whole 16 x 16 block has to lie within the reference, since the measuring loops do not
    // clip.
    const auto inside = [&](int32_t dx, int32_t dy) {
        return x + dx >= 0 && y + dy >= 0 && x + dx + 16 <= ref.nWidth && y + dy + 16 <= ref.nHeight;
    };
    const Measures zero = MeasureVector(cur, ref, x, y, 16, 16, 0, 0, nSadBytes, scratch);
    uint32_t nBest = zero.nSad;
    int32_t vx = 0, vy = 0;
    // Odd offsets only, at most 18 x 18 candidates. The zero vector is not among them, so its
    // measure serves as the starting best and wins ties.
    for (int32_t dy = -17; dy <= 17; dy += 2)
        for (int32_t dx = -17; dx <= 17; dx += 2)
        {
            if (!inside(dx, dy))
                continue;
            const uint32_t nSad = WholePixelSad(cur, ref, x, y, dx, dy, nSadBytes, nBest);
            if (nSad < nBest)
            {
                nBest = nSad;
                vx = dx;
                vy = dy;
            }
        }
    // The grid is judged by absolute differences, which an even brightness change can mislead. If
    // the mean-free error is worse than without motion, the vector goes back to zero.
    if ((vx != 0 || vy != 0) &&
        MeasureVector(cur, ref, x, y, 16, 16, 2 * vx, 2 * vy, nSadBytes, scratch).rError > zero.rError)
    {
        vx = vy = 0;
        nBest = zero.nSad;
    }
    static const int32_t s_neighbours[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    // Starts without a limit, because the best of the neighbours is wanted even if it is worse
    // than the present position.
    uint32_t nNeighbour = UINT32_MAX;
    int32_t nx = 0, ny = 0;
    for (const auto &n : s_neighbours)
    {
        if (!inside(vx + n[0], vy + n[1]))
            continue;
        const uint32_t nSad = WholePixelSad(cur, ref, x, y, vx + n[0], vy + n[1], nSadBytes, nNeighbour);
        if (nSad < nNeighbour)
        {
            nNeighbour = nSad;
            nx = n[0];
            ny = n[1];
        }
    }
    hx = 2 * vx;
    hy = 2 * vy;
    // A neighbour within a quarter of the best measure pulls the vector half a pixel its way: 1240
    // against 1000 does, 1250 does not. A perfect match of 0 stays put. Both whole positions are
    // inside the reference, so the half one between them is too.
    if (nNeighbour != UINT32_MAX && 4.0 * nNeighbour < 5.0 * nBest)
    {
        hx += nx;
        hy += ny;
    }
    // The search reaches 2 x 17 + 1 = 35 at most, well within the signed byte that stores it.
    hx = hx < -127 ? -127 : hx > 127 ? 127 : hx;
    hy = hy < -127 ? -127 : hy > 127 ? 127 : hy;
}

bool SameFrame(const NGL_IMAGE_INFO *a, const NGL_IMAGE_INFO *b)
{
    return a->width == b->width && a->height == b->height && a->bitsPerPixel == b->bitsPerPixel;
}

// Applies the same reversal as EncodeFrom, so that map rows and picture rows agree.
FrameView Orient(const NGL_IMAGE_INFO *image, bool bFlip)
{
    FrameView v{image->pixels, image->bytesPerLine, static_cast<int32_t>(image->bitsPerPixel / 8), image->width,
                image->height};
    if (bFlip)
    {
        v.pFirst += static_cast<intptr_t>(image->height - 1) * v.nPitch;
        v.nPitch = -v.nPitch;
    }
    return v;
}

} // namespace

// Picks a mode and vectors for each 16 x 16 block and overwrites pCurrent with halved differences.
// The image is then meant for EncodeFrom with ENCODE_DIFFERENCE, which reads the bytes as signed.
// The checks come before any pixel changes, so a failure leaves the image as it was.
NSLResult QordaEncoder::AnalyzeMotion(NGL_IMAGE_INFO *pCurrent, const NGL_IMAGE_INFO *pFirst, int32_t *pPeakStep,
                                      const NGL_IMAGE_INFO *pSecond)
{
    if (!m_bPrepared || !m_header.IsLossy() || pCurrent == nullptr || pFirst == nullptr ||
        pCurrent->pixels == nullptr || pFirst->pixels == nullptr)
        return NSL_RESULT_FAILED;
    // Every image the search reads must have the current frame's form,
    // the second reference as well as the first.
    if (!SameFrame(pCurrent, pFirst) ||
        (pSecond != nullptr && (pSecond->pixels == nullptr || !SameFrame(pCurrent, pSecond))))
        return NSL_RESULT_FAILED;
    if ((pCurrent->bitsPerPixel != 24 && pCurrent->bitsPerPixel != 32) || pCurrent->width != m_nWidth ||
        pCurrent->height != m_nHeight)
        return NSL_RESULT_FAILED;
    const bool bFlip = m_header.height < 0;
    const FrameView cur = Orient(pCurrent, bFlip);
    const FrameView refs[2] = {Orient(pFirst, bFlip), pSecond != nullptr ? Orient(pSecond, bFlip) : FrameView{}};
    const bool bTwo = pSecond != nullptr;
    const int32_t s = cur.nStep;
    // The fourth byte counts in the search only if the image is flagged as carrying alpha.
    const int32_t nSadBytes = s == 4 && (pCurrent->format & NGL_FORMAT_FLAG_ALPHA) != 0 ? 4 : 3;
    const int32_t nStepBytes = nSadBytes;

    int32_t nPeak = -1;
    int32_t nUnpredicted = 0;
    double rSum = 0.0, rLargest = 0.0;
    const int32_t nBlocks = m_nMapAcross * m_nMapDown;
    for (int32_t r = 0; r < m_nMapDown; ++r)
        for (int32_t c = 0; c < m_nMapAcross; ++c)
        {
            const int32_t x = 16 * c, y = 16 * r;
            const int32_t bw = Smaller(16, m_nWidth - x), bh = Smaller(16, m_nHeight - y);
            // The search works on full blocks, so a partial block at the right or bottom edge is
            // measured with the zero vector alone.
            const bool bSearch = bw == 16 && bh == 16;
            // The activity: the current block's deviation from its mean colour.
            double activity = 0.0;
            {
                double sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
                for (int32_t j = 0; j < bh; ++j)
                    for (int32_t i = 0; i < bw; ++i)
                    {
                        const uint8_t *p = cur.At(x + i, y + j);
                        for (int32_t k = 0; k < 3; ++k)
                        {
                            sum[k] += p[k];
                            squares[k] += double(p[k]) * p[k];
                        }
                    }
                for (int32_t k = 0; k < 3; ++k)
                    activity += squares[k] - sum[k] * sum[k] / (double(bw) * bh);
            }
            int32_t hv[2][2] = {{0, 0}, {0, 0}};
            Prediction pred[2];
            Measures m[2];
            for (int32_t k = 0; k < (bTwo ? 2 : 1); ++k)
            {
                Search(cur, refs[k], x, y, bSearch, nSadBytes, hv[k][0], hv[k][1]);
                m[k] = MeasureVector(cur, refs[k], x, y, bw, bh, hv[k][0], hv[k][1], nSadBytes, pred[k]);
            }
            // Mode 1 is the first reference, -1 the second, 2 their average and 0 no prediction.
            // Mode 0 can arise only with a single reference.
            int8_t nMode;
            const Prediction *chosen = &pred[0];
            double rChosenError = m[0].rError;
            Prediction average;
            if (!bTwo)
            {
                const double e = m[0].rError;
                // Over the 768 values of a full block these limits are mean squares of 2048 and
                // 1024, or about 45 and 32 per value. Up to the lower one the prediction is taken;
                // up to the higher one only if it beats the block's own deviation.
                nMode = e <= 0x180000 && (e < activity || e <= 0xC0000) ? 1 : 0;
            }
            else
            {
                for (int32_t i = 0; i < 16 * 16 * s; ++i)
                    average.bytes[i] = static_cast<uint8_t>((pred[0].bytes[i] + pred[1].bytes[i]) >> 1);
                const Measures m2 = Measure(cur, x, y, bw, bh, average, nSadBytes);
                // The average has to keep to the same error limits, be no worse than either
                // reference alone, and come from two references of which neither measures three
                // times the other or more.
                const bool bPass = m2.rError <= 0x180000 && !(m2.rError >= activity && m2.rError > 0xC0000) &&
                                   m2.nSad <= m[0].nSad && m2.nSad <= m[1].nSad &&
                                   uint64_t(m[0].nSad) < 3 * uint64_t(m[1].nSad) &&
                                   uint64_t(m[1].nSad) < 3 * uint64_t(m[0].nSad);
                if (bPass)
                {
                    nMode = 2;
                    chosen = &average;
                    rChosenError = m2.rError;
                }
                else if (m[1].nSad < m[0].nSad)
                {
                    nMode = -1;
                    // The vector of the unused reference is cleared, so only a used vector reaches
                    // the stream.
                    hv[0][0] = hv[0][1] = 0;
                    chosen = &pred[1];
                    rChosenError = m[1].rError;
                }
                else
                {
                    nMode = 1;
                    hv[1][0] = hv[1][1] = 0;
                }
            }
            const int32_t b = r * m_nMapAcross + c;
            m_pModes[b] = nMode;
            m_pVectors[4 * b] = static_cast<int8_t>(hv[0][0]);
            m_pVectors[4 * b + 1] = static_cast<int8_t>(hv[0][1]);
            m_pVectors[4 * b + 2] = static_cast<int8_t>(hv[1][0]);
            m_pVectors[4 * b + 3] = static_cast<int8_t>(hv[1][1]);
            if (nMode == 0)
            {
                // Halving the pixels brings 0..255 down to 0..127, so they survive being read as
                // signed bytes. These blocks add nothing to the error figures or the peak step.
                ++nUnpredicted;
                for (int32_t j = 0; j < bh; ++j)
                {
                    uint8_t *p = cur.At(x, y + j);
                    for (int32_t i = 0; i < bw * s; ++i)
                        p[i] = static_cast<uint8_t>(p[i] >> 1);
                }
                continue;
            }
            // Rounding can push the error a little below zero, and the square root must not see
            // that.
            const double rms = std::sqrt(rChosenError > 0 ? rChosenError / (double(bw) * bh * 3) : 0.0);
            rSum += rms;
            if (rms > rLargest)
                rLargest = rms;
            for (int32_t j = 0; j < bh; ++j)
            {
                uint8_t *p = cur.At(x, y + j);
                const uint8_t *q = chosen->bytes + j * 16 * s;
                int32_t previous[4] = {0, 0, 0, 0};
                for (int32_t i = 0; i < bw; ++i)
                    for (int32_t k = 0; k < s; ++k)
                    {
                        // The full range of -255..255 halves to -127..127 and fits a signed byte.
                        // Division rounds towards zero, so -5 becomes -2.
                        const int32_t d = (int32_t(p[i * s + k]) - int32_t(q[i * s + k])) / 2;
                        p[i * s + k] = static_cast<uint8_t>(static_cast<int8_t>(d));
                        if (k < nStepBytes)
                        {
                            if (i > 0)
                            {
                                // Steps are taken between horizontal neighbours inside one block,
                                // each channel by itself, and never across a block border.
                                const int32_t step = std::abs(d - previous[k]);
                                if (step > nPeak)
                                    nPeak = step;
                            }
                            previous[k] = d;
                        }
                    }
            }
        }
    // Still -1 when no step could be measured, for instance when no block was predicted; the
    // caller then gets the largest integer.
    if (pPeakStep != nullptr)
        *pPeakStep = nPeak < 0 ? INT32_MAX : nPeak;
    // The extra 1 avoids a division by zero when no block was predicted, and pulls the average
    // down a little: three blocks at 4 give 3.
    m_rAverageError = static_cast<float>(rSum / double(nBlocks - nUnpredicted + 1));
    m_rLargestError = static_cast<float>(rLargest);
    // The true vectors are gone after this call, so it has to come after their last use.
    CodeVectorDifferences(m_pVectors, m_nMapAcross, m_nMapDown);
    // Tells EncodeLossy and WriteLossy that the maps are valid, hence set only once they are
    // complete.
    m_nMotionBlocks = nBlocks;
    m_bTwoReferences = bTwo;
    return NSL_RESULT_SUCCESS;
}

// Going backwards keeps each left or upper neighbour unchanged until it has been used: a row of 4,
// 6, 6 becomes 4, 2, 0.
void QordaEncoder::CodeVectorDifferences(int8_t *pVectors, int32_t nAcross, int32_t nDown)
{
    // The reverse of the decoder's accumulation (down each column, then
    // along each row): along each row from the right, then from the bottom.
    for (int32_t r = 0; r < nDown; ++r)
        for (int32_t c = nAcross - 1; c >= 1; --c)
            for (int32_t k = 0; k < 4; ++k)
                pVectors[(r * nAcross + c) * 4 + k] =
                    static_cast<int8_t>(pVectors[(r * nAcross + c) * 4 + k] - pVectors[(r * nAcross + c - 1) * 4 + k]);
    // Works on the row differences, where vectors of up to 35 either way can produce 140. The cast
    // wraps that to -116, and adding in bytes undoes it.
    for (int32_t r = nDown - 1; r >= 1; --r)
        for (int32_t i = 0; i < 4 * nAcross; ++i)
            pVectors[r * 4 * nAcross + i] =
                static_cast<int8_t>(pVectors[r * 4 * nAcross + i] - pVectors[(r - 1) * 4 * nAcross + i]);
}
