// The previous generation's QDI picture decoder: stream parsing, buffer
// sizing and the writers; the block arithmetic is QordaDecoderState's.
#include "legacy/image/qorda_decoder.h"

#include "legacy/image/qorda_coder_buffers.h"

#include "base/system/nsl_thread.h"
#include "codec/kernels/qdi_frame_image.h"
#include "codec/kernels/qdi_transform.h"
#include "codec/kgl_qorda_symbol_statistics.h"
#include "codec/qorda_decode_context.h"
#include "codec/qorda_huffman_tree.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/qdi_block_state.h"

#include <cstring>
#include <mutex>
#include <new>

// Decodes one QDI picture from a coded stream into an image the caller owns. Prepare reads the
// header and sizes the buffers, and DecodeTo then takes one picture per call along a lossless or a
// lossy path. The lossless path restores one square block at a time, the lossy path one row of
// 16-line macroblocks at a time. Both leave their samples and the output position in members, from
// which a writer chosen by pixel depth and flags fills the destination. Reference images and the
// smoothing target are set before DecodeTo, which may change or clear them, so they need to be
// looked at again before the next picture.
NSL_IMPLEMENT_RUNTIME_CLASS(QordaDecoder, NSLObject)

int32_t QordaDecoder::s_nProcessorCountOverride = -1;

namespace {

// The format values apply to the header's format word, whose bits above the low 24 are flags. The
// marker is the first byte a lossy picture must have, and the kStream bits are tested in its
// second byte.
enum : uint32_t
{
    kFormatTypeMask = 0xFFFFFF,
    kFormatGrey = 2,
    kLossyMarker = 40,
    kStreamMotion = 0x01,
    kStreamSmoothTarget = 0x04,
    kStreamSmoothInPlace = 0x08,
};

using QordaCoderBuffers::Allocate;
using QordaCoderBuffers::Free;

// Clamps to 0..255 where wrapping would be visible: 270 becomes 255 and -5 becomes 0.
inline uint8_t SaturateByte(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline int32_t Smaller(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

inline uint8_t Plane(const QordaDecoder &d, int32_t nPlane, int32_t x, int32_t y)
{
    return d.m_pBlockBuffer[nPlane * d.m_nPlaneSize + y * d.m_nBlockWidth + x];
}

// Visits the clipped part of the current block, calling pixel with the address and the block
// position. The pitch is negative for flipped output, which is why the line offset is computed in
// a signed pointer-sized type.
template <class Pixel> void EachBlockPixel(QordaDecoder &d, Pixel pixel)
{
    for (int32_t y = 0; y < d.m_nWriteHeight; ++y)
    {
        uint8_t *p = d.m_pWritePixels + static_cast<intptr_t>(y) * d.m_nWritePitch;
        for (int32_t x = 0; x < d.m_nWriteWidth; ++x, p += d.m_nWriteBytesPerPixel)
            pixel(p, x, y);
    }
}

void WriteBlock8(QordaDecoder &d)
{
    EachBlockPixel(d, [&](uint8_t *p, int32_t x, int32_t y) { p[0] = Plane(d, 0, x, y); });
}

// Packs the low five bits of three planes into one word, plane 0 lowest, and stores it low byte
// first. Samples 1, 2 and 3 give 1 + 64 + 3072 = 0x0C41, written as 0x41, 0x0C.
void WriteBlock16(QordaDecoder &d)
{
    EachBlockPixel(d, [&](uint8_t *p, int32_t x, int32_t y) {
        const uint32_t w =
            (Plane(d, 0, x, y) & 0x1Fu) | ((Plane(d, 1, x, y) & 0x1Fu) << 5) | ((Plane(d, 2, x, y) & 0x1Fu) << 10);
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
    });
}

// With Add the plane is added to the pixel already there, modulo 256: 250 plus 10 gives 4. The
// wrap is what lets a lossless difference restore exact bytes, so it must not be clamped. With
// three planes on 32-bit pixels the fourth byte is left as it was.
template <int Planes, bool Add> void WriteBlockBytes(QordaDecoder &d)
{
    EachBlockPixel(d, [&](uint8_t *p, int32_t x, int32_t y) {
        for (int32_t k = 0; k < Planes; ++k)
            p[k] = static_cast<uint8_t>((Add ? p[k] : 0) + Plane(d, k, x, y));
    });
}

// Lossy rows: the kernels' output, or the grey forms for 8-bit images.
inline const uint8_t *LumaAt(const QordaDecoder &d, int32_t nLine, int32_t x)
{
    return d.m_pMacroblockSamples + (x >> 4) * QordaDecoderState::MACROBLOCK_SAMPLE_BYTES +
           (nLine * 16 + (x & 15)) * d.m_nSampleBytesPerPixel;
}

void WriteRowGrey(QordaDecoder &d)
{
    // The last macroblock row of a picture may have fewer than 16 lines, so the count set by
    // ReadLossyRows is used.
    for (int32_t l = 0; l < d.m_nMacroblockRowLines; ++l)
    {
        uint8_t *p = d.m_pOutputLine + static_cast<intptr_t>(l) * d.m_nOutputPitch;
        for (int32_t x = 0; x < d.m_nOutputWidth; ++x)
            p[x] = *LumaAt(d, l, x);
    }
}

// The grey difference is added straight to the destination, which must therefore already hold the
// reference picture.
void WriteRowGreyDifference(QordaDecoder &d)
{
    for (int32_t l = 0; l < d.m_nMacroblockRowLines; ++l)
    {
        uint8_t *p = d.m_pOutputLine + static_cast<intptr_t>(l) * d.m_nOutputPitch;
        // The sample is a signed difference at half scale, so it is doubled before adding. Sample
        // 0xF6 is -10, and a pixel of 15 becomes 15 - 20 = -5, stored as 0.
        for (int32_t x = 0; x < d.m_nOutputWidth; ++x)
            p[x] = SaturateByte(p[x] + 2 * static_cast<int8_t>(*LumaAt(d, l, x)));
    }
}

// This and the next three functions give the member row writers the plain signature that
// ChooseLossyWriter returns, beside the grey writers above.
void WriteRowKey(QordaDecoder &d)
{
    d.OutputKeyFrameRow();
}

void WriteRowKeyAlpha(QordaDecoder &d)
{
    d.OutputKeyFrameRowAlpha();
}

void WriteRowDifference(QordaDecoder &d)
{
    d.OutputDifferenceFrameRow();
}

void WriteRowDifferenceAlpha(QordaDecoder &d)
{
    d.OutputDifferenceFrameRowAlpha();
}

// Zero marks a depth without a writer, and DecodeTo refuses it before any line size is computed
// from it.
int32_t BytesPerPixel(uint32_t nBitsPerPixel)
{
    switch (nBitsPerPixel)
    {
    case 8:
        return 1;
    case 16:
        return 2;
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 0;
    }
}

// Any pending read-ahead request is waited for, so the next user of the
// context finds no worker running.
void SettleReadAhead(QordaDecodeContext &context)
{
    if (context.IsReadAheadActive())
    {
        // A request for zero bytes takes no symbols from the stream; the variable only provides an
        // address to pass.
        uint8_t none = 0;
        context.DecodeBytes(&none, 0);
    }
}

} // namespace

// The pointers have to start null because even the first Prepare begins with ReleaseBuffers, which
// frees whatever is not null.
QordaDecoder::QordaDecoder()
    : m_pWritePixels(nullptr), m_nWritePitch(0), m_nWriteBytesPerPixel(0), m_nWriteWidth(0), m_nWriteHeight(0),
      m_nWriteFlags(0), m_bPrepared(false), m_nHeaderTransformation(0), m_nBlocksAcross(0), m_nBlocksDown(0),
      m_nMapAcross(0), m_nMapDown(0), m_pOperationCodes(nullptr), m_pCoefficientRow(nullptr), m_nCoefficientRowBytes(0),
      m_pModes(nullptr), m_pVectors(nullptr), m_pMotion(nullptr), m_pSmoothMask(nullptr), m_pTree(nullptr),
      m_pModel(nullptr), m_pReferenceFirst{nullptr, nullptr}, m_nReferenceWidth{0, 0}, m_nReferenceHeight{0, 0},
      m_nReferenceStep{0, 0}, m_nReferenceLinePitch{0, 0}
{
    std::memset(m_references, 0, sizeof(m_references));
    std::memset(&m_smoothing, 0, sizeof(m_smoothing));
}

QordaDecoder::~QordaDecoder()
{
    ReleaseBuffers();
}

// The setting is shared by all decoders. A negative count returns to the system's processor count,
// 0 or 1 keeps DecodeLossy from starting read-ahead, and 2 or more makes it start even on a single
// processor. Read-ahead already active on a context is still used.
void QordaDecoder::OverrideProcessorCount(int32_t nCount)
{
    s_nProcessorCountOverride = nCount;
}

void QordaDecoder::BuildTransformTables()
{
    // The tables are shared by all decoders, and the once flag lets decoders on several threads
    // prepare at the same time without building them twice or reading them half built.
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        BuildDctTables();
        qordaInitializeTransformTables();
    });
}

// Can be called at any time and repeatedly, since Free and the assignments below leave null
// pointers behind. The tree and the model come from new, so they are deleted and not returned to
// the engine heap. Afterwards DecodeTo fails until Prepare succeeds again.
NSLResult QordaDecoder::ReleaseBuffers()
{
    Free(m_pOperationCodes);
    Free(m_pSymbols);
    Free(m_pBlockBuffer);
    for (uint32_t *&table : m_pArrangement)
        Free(table);
    Free(m_pLastColumn);
    Free(m_pNextLineArea);
    Free(m_pQuantParameters);
    Free(m_pMacroblockSamples);
    Free(m_pLineBuffer);
    Free(m_pLotVertical);
    Free(m_pPredictions);
    Free(m_pCoefficientRow);
    Free(m_pModes);
    Free(m_pVectors);
    Free(m_pMotion);
    Free(m_pSmoothMask);
    delete m_pTree;
    delete m_pModel;
    m_pTree = nullptr;
    m_pModel = nullptr;
    m_bPrepared = false;
    return NSL_RESULT_SUCCESS;
}

NSLResult QordaDecoder::Prepare(const QDIFile::INFO_HEADER &header)
{
    // The old buffers go first, so a decoder can be prepared again for another header, and one
    // whose new header is refused is left unprepared.
    ReleaseBuffers();
    QDIImageGeometry geometry;
    m_nChannels = QordaCoderBuffers::ReadHeader(header.m_bytes, m_header, geometry);
    if (m_nChannels == 0)
        return NSL_RESULT_FAILED;
    // The header's transformation is kept apart because a lossy picture may switch to the DCT for
    // itself, and m_nTransformation must then be put back.
    m_nHeaderTransformation = m_header.transformation;
    m_nTransformation = m_header.transformation;
    m_nSampling = m_header.samplingFlags;
    m_nFormat = m_header.formatType;
    m_nBlocksAcross = geometry.blocksAcross;
    m_nBlocksDown = geometry.blocksDown;
    const NSLResult result = m_header.IsLossless() ? PrepareLossless() : PrepareLossy();
    if (result != NSL_RESULT_SUCCESS)
    {
        // A failed preparation may have allocated some of its buffers; they are all released here,
        // so the two Prepare helpers can simply return.
        ReleaseBuffers();
        return NSL_RESULT_FAILED;
    }
    m_bPrepared = true;
    return NSL_RESULT_SUCCESS;
}

// Sizes everything from the blocking degree: degree 3 gives blocks 8 wide, 64 samples a plane and,
// with three channels, 192 symbols a block. ReadHeader must have set the channel count and Prepare
// the block counts before.
NSLResult QordaDecoder::PrepareLossless()
{
    const int32_t w = int32_t(1) << m_header.blockingDegree;
    const uint64_t c = static_cast<uint64_t>(m_nChannels);
    m_nBlockWidth = w;
    m_nPlaneSize = w * w;
    m_nBlockSamples = static_cast<int32_t>(c) * m_nPlaneSize;
    m_nBlocksPerMacroblock = 0;

    // One code per block of the picture, filled only when the stream puts its operation codes in a
    // table ahead of the blocks.
    m_pOperationCodes = Allocate<uint8_t>(static_cast<uint64_t>(m_nBlocksAcross) * m_nBlocksDown);
    m_pSymbols = Allocate<uint8_t>(m_nBlockSamples);
    // Four planes whatever c is, so every writer reads defined bytes.
    m_pBlockBuffer = Allocate<uint8_t>(4 * static_cast<uint64_t>(m_nPlaneSize));
    m_pLastColumn = Allocate<uint8_t>(c * w);
    // Each block column keeps its own w bytes per channel, carried from one block row to the next.
    // With 100 blocks across, three channels and w = 8 this is 2400 bytes.
    m_pNextLineArea = Allocate<uint8_t>(static_cast<uint64_t>(m_nBlocksAcross) * c * w);
    for (uint32_t *&table : m_pArrangement)
        table = Allocate<uint32_t>(m_nBlockSamples);
    if (m_pOperationCodes == nullptr || m_pSymbols == nullptr || m_pBlockBuffer == nullptr ||
        m_pLastColumn == nullptr || m_pNextLineArea == nullptr || m_pArrangement[0] == nullptr ||
        m_pArrangement[1] == nullptr || m_pArrangement[2] == nullptr || m_pArrangement[3] == nullptr)
        return NSL_RESULT_FAILED;

    // The tables are filled only after the null check, as the builder writes through all four
    // pointers.
    QordaCoderBuffers::BuildArrangementTables(m_pArrangement, w, m_nChannels);

    // Other versions leave both the tree and the model null, and DecodeLossless relies on this to
    // refuse the adaptive coders for them.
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

// Derives the counts from the current transformation, so it must run again after each change of
// m_nTransformation, and only once m_nBlocksPerMacroblock is known. A width of 100 gives (100 +
// 15) / 16 = 7 macroblocks, or 8 with the LOT, whose overlap needs one more column and row.
void QordaDecoder::CountMacroblocks()
{
    // Negating in 64 bits keeps the smallest 32-bit height from overflowing.
    const int64_t h = m_header.height < 0 ? -static_cast<int64_t>(m_header.height) : m_header.height;
    const int32_t extra = m_nTransformation == TRANSFORM_LOT ? 1 : 0;
    m_nBlocksAcross = static_cast<int32_t>((m_header.width + 15) / 16) + extra;
    m_nBlocksDown = static_cast<int32_t>((h + 15) / 16) + extra;
    // One macroblock row of coefficient symbols under this transformation.
    m_nCoefficientRowBytes = static_cast<uint32_t>(m_nBlocksPerMacroblock * 64 * m_nBlocksAcross);
}

// Allocates for the header's transformation, the largest layout that a picture or SetTransform can
// select later. BlocksPerMacroblock has to run before CountMacroblocks, which uses its result for
// the row size.
NSLResult QordaDecoder::PrepareLossy()
{
    BuildTransformTables();
    m_nBlocksPerMacroblock = BlocksPerMacroblock(m_nSampling, m_nChannels);
    // Three-channel samples take four bytes as four-channel ones do; only grey is stored one byte
    // a sample.
    m_nSampleBytesPerPixel = m_nChannels >= 3 ? 4 : m_nChannels;
    std::memcpy(m_bytZigzag, Qorda::QDIBlockState::kZigzagScan, sizeof(m_bytZigzag));
    CountMacroblocks();
    const uint64_t across = static_cast<uint64_t>(m_nBlocksAcross);
    const uint32_t nRowBytes = m_nCoefficientRowBytes;
    const uint64_t count = across * static_cast<uint64_t>(m_nBlocksDown);
    const int64_t h = m_header.height < 0 ? -static_cast<int64_t>(m_header.height) : m_header.height;
    // The motion and smoothing maps cover the picture itself, without the extra LOT column and
    // row, so their index differs from that of the quantizer parameters under the LOT.
    m_nMapAcross = static_cast<int32_t>((m_header.width + 15) / 16);
    m_nMapDown = static_cast<int32_t>((h + 15) / 16);
    const uint64_t map = static_cast<uint64_t>(m_nMapAcross) * static_cast<uint64_t>(m_nMapDown);

    m_nLinePitch = static_cast<int32_t>((across * 64 + 15) & ~uint64_t(15));
    // Two parameters for each macroblock, the LOT's extra ones included.
    m_pQuantParameters = Allocate<int8_t>(2 * count);
    m_pMacroblockSamples = Allocate<uint8_t>(across * MACROBLOCK_SAMPLE_BYTES);
    m_pLineBuffer = Allocate<uint8_t>(16 * static_cast<uint64_t>(m_nLinePitch));
    m_pLotVertical = Allocate<int16_t>(across * LotEntriesPerMacroblock() * LOT_ENTRY_SAMPLES);
    m_pPredictions = Allocate<QordaPredictionRecord>(across);
    m_pCoefficientRow = Allocate<int8_t>(nRowBytes);
    m_pModes = Allocate<int8_t>(map);
    m_pVectors = Allocate<int8_t>(4 * map);
    m_pMotion = Allocate<MotionEntry>(map);
    m_pSmoothMask = Allocate<uint8_t>(map);
    m_pTree = new (std::nothrow) QordaHuffmanTree;
    m_pModel = new (std::nothrow) Qorda::KGLQordaSymbolStatistics;
    // One check serves all the allocations; Prepare releases those that succeeded when any of them
    // failed.
    if (m_pQuantParameters == nullptr || m_pMacroblockSamples == nullptr || m_pLineBuffer == nullptr ||
        m_pLotVertical == nullptr || m_pPredictions == nullptr || m_pCoefficientRow == nullptr || m_pModes == nullptr ||
        m_pVectors == nullptr || m_pMotion == nullptr || m_pSmoothMask == nullptr || m_pTree == nullptr ||
        m_pModel == nullptr)
        return NSL_RESULT_FAILED;
    return NSL_RESULT_SUCCESS;
}

// Usable only after Prepare and only for lossy headers. A header with the LOT may switch to the
// DCT and back, since the DCT needs fewer macroblocks than were allocated.
NSLResult QordaDecoder::SetTransform(uint32_t nTransformation)
{
    if (!m_bPrepared || !m_header.IsLossy() || (nTransformation != TRANSFORM_DCT && nTransformation != TRANSFORM_LOT))
        return NSL_RESULT_FAILED;
    // The buffers were sized for the header's transformation; the LOT's
    // extra macroblock column and row only fit when the header has them.
    if (nTransformation == TRANSFORM_LOT && m_nHeaderTransformation != TRANSFORM_LOT)
        return NSL_RESULT_FAILED;
    m_nTransformation = nTransformation;
    CountMacroblocks();
    return NSL_RESULT_SUCCESS;
}

// Copies only the view headers, so the pixels stay the caller's and must remain valid until the
// decode that uses them is over. A null image, or one without pixels, clears its slot.
void QordaDecoder::SetReferenceImages(const NGL_IMAGE_INFO *pFirst, const NGL_IMAGE_INFO *pSecond)
{
    const NGL_IMAGE_INFO *images[2] = {pFirst, pSecond};
    for (int i = 0; i < 2; ++i)
    {
        m_references[i].bSet = images[i] != nullptr && images[i]->pixels != nullptr;
        std::memset(&m_references[i].image, 0, sizeof(NGL_IMAGE_INFO));
        if (m_references[i].bSet)
            std::memcpy(&m_references[i].image, images[i], NGL_IMAGE_VIEW_HEADER_SIZE);
    }
}

// Keeps a copy of the view header and not of the pixels, as for the references. Null clears the
// target, which is how the decode paths drop it.
void QordaDecoder::SetSmoothingTarget(const NGL_IMAGE_INFO *pImage)
{
    m_smoothing.bSet = pImage != nullptr && pImage->pixels != nullptr;
    std::memset(&m_smoothing.image, 0, sizeof(NGL_IMAGE_INFO));
    if (m_smoothing.bSet)
        std::memcpy(&m_smoothing.image, pImage, NGL_IMAGE_VIEW_HEADER_SIZE);
}

// Called after each block, or each macroblock of the lossy path, with its row and column. Success
// lets decoding go on; any other result ends it at once and is returned from DecodeTo.
NSLResult QordaDecoder::NotifyBlockDecoded(int32_t, int32_t, const void *)
{
    return NSL_RESULT_SUCCESS;
}

// Returns null for a depth that cannot be written, which the caller turns into a failure before it
// reads any block.
QordaDecoder::LosslessWriter QordaDecoder::ChooseLosslessWriter(uint32_t, uint32_t nBitsPerPixel, uint32_t nFlags)
{
    const bool bAdd = (nFlags & DECODE_DIFFERENCE) != 0;
    switch (nBitsPerPixel)
    {
    case 8:
        return WriteBlock8;
    case 16:
        return WriteBlock16;
    case 24:
        return bAdd ? WriteBlockBytes<3, true> : WriteBlockBytes<3, false>;
    case 32:
        if (m_nFormat == FORMAT_RGB_ALPHA)
            return bAdd ? WriteBlockBytes<4, true> : WriteBlockBytes<4, false>;
        // Without alpha only the three colour bytes of a 32-bit pixel are written, and the fourth
        // keeps its value.
        return bAdd ? WriteBlockBytes<3, true> : WriteBlockBytes<3, false>;
    default:
        return nullptr;
    }
}

// There is no 16-bit form here, so a lossy picture cannot be decoded into a 16-bit image although
// a lossless one can.
QordaDecoder::LossyWriter QordaDecoder::ChooseLossyWriter(uint32_t, uint32_t nBitsPerPixel, uint32_t nFlags)
{
    const bool bDifference = (nFlags & DECODE_DIFFERENCE) != 0;
    switch (nBitsPerPixel)
    {
    case 8:
        return bDifference ? WriteRowGreyDifference : WriteRowGrey;
    case 24:
        return bDifference ? WriteRowDifference : WriteRowKey;
    case 32:
        if (m_nFormat == FORMAT_RGB_ALPHA)
            return bDifference ? WriteRowDifferenceAlpha : WriteRowKeyAlpha;
        return bDifference ? WriteRowDifference : WriteRowKey;
    default:
        return nullptr;
    }
}

bool QordaDecoder::Flipped(uint32_t nFlags) const
{
    // A negative header height and the invert flag each turn the picture over, so together they
    // cancel out.
    return (m_header.height < 0) != ((nFlags & DECODE_INVERT) != 0);
}

// Yields the address of the line to write first and the step to the next one. A flipped image of
// 100 lines with pitch 64 starts at byte 99 * 64 = 6336 and steps by -64; a pitch that is already
// negative turns positive in the same way.
void QordaDecoder::Orient(const NGL_IMAGE_INFO &image, uint32_t nFlags, uint8_t *&pFirst, int32_t &nPitch) const
{
    pFirst = image.pixels;
    nPitch = image.bytesPerLine;
    if (Flipped(nFlags) && image.height > 0)
    {
        pFirst += static_cast<intptr_t>(image.height - 1) * nPitch;
        nPitch = -nPitch;
    }
}

NSLResult QordaDecoder::DecodeTo(NGL_IMAGE_INFO *pDestination, QordaDecodeContext *pContext, uint32_t nFlags)
{
    if (!m_bPrepared || pDestination == nullptr || pContext == nullptr || pDestination->pixels == nullptr ||
        pDestination->width <= 0 || pDestination->height <= 0)
        return NSL_RESULT_FAILED;
    const int32_t bpp = BytesPerPixel(pDestination->bitsPerPixel);
    // The pitch may be negative, so its magnitude is taken, in 64 bits, before it is compared with
    // the bytes a line needs.
    const int64_t nLineBytes =
        pDestination->bytesPerLine < 0 ? -int64_t(pDestination->bytesPerLine) : int64_t(pDestination->bytesPerLine);
    if (bpp == 0 || nLineBytes < int64_t(pDestination->width) * bpp)
        return NSL_RESULT_FAILED;
    // A side-by-side image holds its two views in lines of twice its
    // width; only a pitch that really has room for them is written so.
    int32_t nWidth = pDestination->width;
    // Both views are then decoded as one picture of double width. At width 320 and 24 bits this
    // needs lines of at least 1920 bytes.
    if ((pDestination->format & NGL_FORMAT_FLAG_SIDE_BY_SIDE) != 0 && nLineBytes >= 2 * int64_t(nWidth) * bpp)
        nWidth *= 2;
    uint8_t *pFirst;
    int32_t nPitch;
    Orient(*pDestination, nFlags, pFirst, nPitch);
    m_nOutputBytesPerPixel = bpp;
    if (m_header.IsLossless())
        return DecodeLossless(pFirst, nPitch, nWidth, pDestination->height, *pDestination, *pContext, nFlags);
    const NSLResult result =
        DecodeLossy(pFirst, nPitch, nWidth, pDestination->height, *pDestination, *pContext, nFlags);
    // Runs after failures too, because a decode that stops in the middle may have asked for a row
    // nobody will collect. The lossless path makes no read-ahead requests.
    SettleReadAhead(*pContext);
    return result;
}

// Reads four head bytes, an optional table of operation codes and a zero bit, then the blocks row
// by row. Blocks depend on rows and columns restored before them, so none can be skipped. A
// failure midway leaves the blocks written so far in the destination.
NSLResult QordaDecoder::DecodeLossless(uint8_t *pFirst, int32_t nPitch, int32_t nWidth, int32_t nHeight,
                                       const NGL_IMAGE_INFO &destination, QordaDecodeContext &context, uint32_t nFlags)
{
    // Bits still counted from an earlier picture are dropped, so that the head is read from fresh
    // data.
    context.m_nBitCount = 0;
    SetSmoothingTarget(nullptr);
    const uint32_t b0 = context.ReadBits(8), b1 = context.ReadBits(8);
    const uint32_t b2 = context.ReadBits(8), b3 = context.ReadBits(8);
    // The accepted heads are 1, 0, t, 0 and 8, 0, t, 8 with t being 0 or 1, and 16, 0, 0, 8. Bit 0
    // of the third byte tells that the operation codes come in a table first.
    const bool bHead = (b0 == 1 && b3 == 0) || (b0 == 8 && b3 == 8) || (b0 == 16 && b3 == 8 && b2 == 0);
    if (b1 != 0 || (b2 & ~1u) != 0 || !bHead)
        return NSL_RESULT_FAILED;
    const bool bTable = (b2 & 1) != 0;
    const int32_t nArchitecture = m_header.architecture;
    // The arithmetic code starts after the table, so no table can be read
    // with it.
    if (bTable && nArchitecture == qdiArchitectureArithmetic && m_nChannels >= 3)
        return NSL_RESULT_FAILED;

    // When no reference is set, the difference is added to what the destination already holds.
    if ((nFlags & DECODE_DIFFERENCE) != 0 && m_references[0].bSet)
    {
        // The frame adds to a copy of its reference, which must match the
        // destination (a smaller one would leave pixels undefined, a larger
        // one be read past the destination's lines).
        // (qdiCopyImage refuses images of different sizes.)
        if (qdiCopyImage(const_cast<NGL_IMAGE_INFO *>(&destination), &m_references[0].image) != 0)
            return NSL_RESULT_FAILED;
        // The reference serves one lossless difference only; the next one adds to its destination
        // unless a reference is set again.
        m_references[0].bSet = false;
    }
    const LosslessWriter writer = ChooseLosslessWriter(destination.format, destination.bitsPerPixel, nFlags);
    if (writer == nullptr)
        return NSL_RESULT_FAILED;
    // The tree and the model adapt as symbols are read, so every picture has to start from their
    // initial state.
    if (nArchitecture == qdiArchitectureHuffman && m_pTree != nullptr)
        m_pTree->Initialize();
    else if (nArchitecture == qdiArchitectureArithmetic && m_pModel != nullptr)
        m_pModel->Initialize();
    // Version 0x00020100 has no operation-code tree or model, which Prepare
    // refused for the adaptive coders: only the gamma code remains then.
    if (nArchitecture != qdiArchitectureGamma && m_pTree == nullptr && m_pModel == nullptr)
        return NSL_RESULT_FAILED;

    const int32_t nBlocks = m_nBlocksAcross * m_nBlocksDown;
    // The context reads symbols of any tree only once its own trees are
    // set up; they are reset again for the block symbols below.
    if (bTable && m_nChannels >= 3 && nArchitecture == qdiArchitectureHuffman && context.PrepareHuffmanTrees(1) != 0)
        return NSL_RESULT_FAILED;
    // One-channel pictures have no operation codes in the stream and use the fixed code chosen
    // below.
    if (bTable && m_nChannels >= 3)
        for (int32_t i = 0; i < nBlocks; ++i)
        {
            if (nArchitecture == qdiArchitectureGamma)
            {
                // Four bits select one of sixteen codes from 0xC0 to 0xCF; the value 5 gives 0xC5.
                m_pOperationCodes[i] = static_cast<uint8_t>(context.ReadBits(4) + 0xC0);
            }
            else
            {
                const uint32_t nCode = context.GetHuffmanCode(m_pTree);
                // Operation codes fit in a byte, so a larger value means the code could not be
                // read.
                if (nCode > 0xFF)
                    return NSL_RESULT_FAILED;
                m_pOperationCodes[i] = static_cast<uint8_t>(nCode);
            }
        }
    if (context.ReadBit() != 0)
        return NSL_RESULT_FAILED;
    if (nArchitecture == qdiArchitectureGamma)
    {
        context.PrepareGammaCode();
        // With a table the symbols of all blocks form one run-length sequence, started once here.
        // Without it the operation codes lie between the blocks, and the sequence starts anew
        // after each of them.
        if (bTable)
            context.StartRunLength();
    }
    else if (nArchitecture == qdiArchitectureHuffman)
    {
        if (context.PrepareHuffmanTrees(1) != 0)
            return NSL_RESULT_FAILED;
    }
    else if (context.PrepareArithmeticDecoder() != 0)
    {
        return NSL_RESULT_FAILED;
    }

    const bool bThumbnail = (nFlags & DECODE_THUMBNAIL) != 0;
    const int32_t w = m_nBlockWidth;
    // A thumbnail advances one pixel per block and takes only the block's top left sample, though
    // every block is still fully decoded because later blocks build on it.
    const int32_t nStep = bThumbnail ? 1 : w;
    const int64_t nHeaderHeight = m_header.height < 0 ? -int64_t(m_header.height) : m_header.height;
    // What is written: the smaller of the destination and the picture (in
    // thumbnail decoding one pixel per block).
    const int32_t nWriteWidth = Smaller(nWidth, bThumbnail ? m_nBlocksAcross : m_header.width);
    const int32_t nWriteHeight = Smaller(nHeight, bThumbnail ? m_nBlocksDown : static_cast<int32_t>(nHeaderHeight));
    const uint32_t nSymbols = static_cast<uint32_t>(m_nBlockSamples);
    // The code for one-channel pictures: 0xC0 for grey and 0 for palette images. Pictures with
    // three or four channels replace it for each block.
    const uint8_t nFixedCode = (m_nFormat & kFormatTypeMask) == kFormatGrey ? 0xC0 : 0;
    m_nWritePitch = nPitch;
    m_nWriteBytesPerPixel = m_nOutputBytesPerPixel;
    m_nWriteFlags = nFlags;

    // The first block row has nothing above it and starts from zeros. The area is not cleared
    // again, since it carries values from row to row.
    std::memset(m_pNextLineArea, 0, static_cast<size_t>(m_nBlocksAcross) * m_nChannels * w);
    for (int32_t by = 0; by < m_nBlocksDown; ++by)
    {
        // Nothing lies to the left of the first block of a row, so the column kept from the
        // previous row's last block must not reach it.
        std::memset(m_pLastColumn, 0, static_cast<size_t>(m_nChannels) * w);
        const int32_t y = by * nStep;
        for (int32_t bx = 0; bx < m_nBlocksAcross; ++bx)
        {
            // Not constant because its address is passed to NotifyBlockDecoded below.
            int32_t x = bx * nStep;
            uint32_t nCode = nFixedCode;
            if (m_nChannels >= 3)
            {
                if (bTable)
                {
                    nCode = m_pOperationCodes[by * m_nBlocksAcross + bx];
                }
                else if (nArchitecture == qdiArchitectureGamma)
                {
                    nCode = context.ReadBits(4) + 0xC0;
                }
                else if (nArchitecture == qdiArchitectureHuffman)
                {
                    nCode = context.GetHuffmanCode(m_pTree);
                    if (nCode > 0xFF)
                        return NSL_RESULT_FAILED;
                }
                else
                {
                    const int32_t nSymbol = context.DecodeSymbol(m_pModel);
                    if (nSymbol < 0 || nSymbol > 0xFF)
                        return NSL_RESULT_FAILED;
                    nCode = static_cast<uint32_t>(nSymbol);
                }
            }
            if (nArchitecture == qdiArchitectureGamma && !bTable)
                context.StartRunLength();
            // A short count means that the stream ended or failed. A block is restored only from
            // its full set of symbols.
            if (context.DecodeBytes(m_pSymbols, nSymbols) != nSymbols)
                return NSL_RESULT_FAILED;
            RestoreLosslessBlock(nCode, m_nChannels * w, m_pNextLineArea + static_cast<size_t>(bx) * m_nChannels * w);
            // Clips the block to the output. At a written width of 100 with w = 8, the block at x
            // = 96 writes 4 columns, and one at x = 104 gets -4 and is not written at all.
            m_nWriteWidth = Smaller(bThumbnail ? 1 : w, nWriteWidth - x);
            m_nWriteHeight = Smaller(bThumbnail ? 1 : w, nWriteHeight - y);
            if (m_nWriteWidth > 0 && m_nWriteHeight > 0)
            {
                m_pWritePixels =
                    pFirst + static_cast<intptr_t>(y) * nPitch + static_cast<intptr_t>(x) * m_nWriteBytesPerPixel;
                writer(*this);
            }
            const NSLResult stop = NotifyBlockDecoded(by, bx, &x);
            if (stop != NSL_RESULT_SUCCESS)
                return stop;
        }
    }
    return NSL_RESULT_SUCCESS;
}

// Turns the modes and vectors of the stream into checked reference positions, so that
// SetPredictions can form pointers without testing again. The reference starts and sizes must be
// set before the call.
void QordaDecoder::BuildMotionEntries(int32_t nWidth, int32_t nHeight, uint32_t nFlags)
{
    const int32_t across = m_nMapAcross, down = m_nMapDown;
    // The vectors are coded as differences: down each column, then along
    // each row, in wrapping 8-bit arithmetic.
    for (int32_t r = 1; r < down; ++r)
        for (int32_t i = 0; i < 4 * across; ++i)
            m_pVectors[r * 4 * across + i] =
                static_cast<int8_t>(m_pVectors[r * 4 * across + i] + m_pVectors[(r - 1) * 4 * across + i]);
    // Runs on the result of the column pass. Differences 1, 2 over 3, 4 become 1, 2 over 4, 6
    // after the first pass and 1, 3 over 4, 10 after this one. Each of the four bytes of an entry
    // is summed separately, and 100 + 60 wraps to -96.
    for (int32_t r = 0; r < down; ++r)
        for (int32_t c = 1; c < across; ++c)
            for (int32_t k = 0; k < 4; ++k)
                m_pVectors[(r * across + c) * 4 + k] = static_cast<int8_t>(m_pVectors[(r * across + c) * 4 + k] +
                                                                           m_pVectors[(r * across + c - 1) * 4 + k]);

    // Reduced decoding does not ask for the extra column or line in the range test below.
    const bool bWhole = (nFlags & DECODE_REDUCED) != 0;
    for (int32_t r = 0; r < down; ++r)
        for (int32_t c = 0; c < across; ++c)
        {
            const int32_t m = r * across + c;
            const int8_t nMode = m_pModes[m];
            const int8_t *v = m_pVectors + 4 * m;
            MotionEntry &e = m_pMotion[m];
            // Vectors count from the macroblock's own corner, whose position is the same in the
            // reference.
            const int32_t x = 16 * c, y = 16 * r;
            // The area the block's writes predict from.
            const int32_t bw = Smaller(16, nWidth - x), bh = Smaller(16, nHeight - y);
            // Mode 1 predicts from the first reference, -1 from the second, 2 from both, and 0
            // from neither.
            const bool bWanted[2] = {nMode == 1 || nMode == 2,
                                     m_pReferenceFirst[1] != nullptr && (nMode == -1 || nMode == 2)};
            for (int32_t k = 0; k < 2; ++k)
            {
                // Cleared first, because the entries still hold the values of the previous
                // picture.
                e.bUse[k] = false;
                e.nHalf[k] = 0;
                if (!bWanted[k] || m_pReferenceFirst[k] == nullptr || bw <= 0 || bh <= 0)
                    continue;
                // Vectors are in half pixels: the low bit asks for interpolation and the rest is
                // the whole step. A vx of -3 has its low bit set and shifts to -2, so it means -2
                // + 0.5 = -1.5.
                const int32_t vx = v[2 * k], vy = v[2 * k + 1];
                const uint32_t nHalf = static_cast<uint32_t>((vx & 1) | ((vy & 1) << 1));
                // The interpolation reads one more column or line when its
                // half-pixel word asks for it.
                const int32_t ex = !bWhole && (nHalf & 1) ? 1 : 0, ey = !bWhole && (nHalf & 2) ? 1 : 0;
                const int32_t px = x + (vx >> 1), py = y + (vy >> 1);
                const int32_t rw = m_nReferenceWidth[k], rh = m_nReferenceHeight[k];
                // The whole area read must lie inside the reference. A block at x = 16 that is 16
                // wide with vx = 5 starts at 18 and needs one more column, so the reference must
                // be at least 18 + 16 + 1 = 35 wide.
                if (px >= 0 && py >= 0 && px + bw + ex <= rw && py + bh + ey <= rh)
                {
                    e.nX[k] = px;
                    e.nY[k] = py;
                    e.nHalf[k] = nHalf;
                    e.bUse[k] = true;
                }
                else if (x + bw <= rw && y + bh <= rh)
                {
                    // Out of range: the block's own position, whole pixels.
                    e.nX[k] = x;
                    e.nY[k] = y;
                    // The half-pixel word stays 0 here. When even this position does not fit, the
                    // reference is left unused for the block.
                    e.bUse[k] = true;
                }
            }
        }
}

// Fills the prediction records for one row of output macroblocks just before the difference writer
// runs. BuildMotionEntries must have run for this picture; if it has not, as for grey images, the
// row writer must be one that ignores the records.
void QordaDecoder::SetPredictions(int32_t nRow)
{
    m_nReferencePitchA = m_nReferenceLinePitch[0];
    m_nReferencePitchB = m_nReferenceLinePitch[1];
    const int32_t nMacroblocks = (m_nOutputWidth + 15) / 16;
    for (int32_t c = 0; c < nMacroblocks; ++c)
    {
        QordaPredictionRecord &record = m_pPredictions[c];
        // Null pointers stand for no prediction, and they also remain for macroblocks beyond the
        // motion map.
        record = QordaPredictionRecord{nullptr, nullptr, 0, 0};
        if (nRow >= m_nMapDown || c >= m_nMapAcross)
            continue;
        const MotionEntry &e = m_pMotion[nRow * m_nMapAcross + c];
        const uint8_t *pointers[2] = {nullptr, nullptr};
        // Positions count from the oriented first line, so the same arithmetic serves flipped
        // references, whose pitch is negative.
        for (int32_t k = 0; k < 2; ++k)
            if (e.bUse[k])
                pointers[k] = m_pReferenceFirst[k] + static_cast<intptr_t>(e.nY[k]) * m_nReferenceLinePitch[k] +
                              static_cast<intptr_t>(e.nX[k]) * m_nReferenceStep[k];
        record.pReferenceA = pointers[0];
        record.pReferenceB = pointers[1];
        record.nModeA = e.nHalf[0];
        record.nModeB = e.nHalf[1];
    }
}

// The sections have to be read in stream order: four head bytes, a zero bit, the quantizer
// matrices, the parameters per macroblock, the optional motion data and then the coefficient rows.
// The tables are complete before the first row is decoded.
NSLResult QordaDecoder::DecodeLossy(uint8_t *pFirst, int32_t nPitch, int32_t nWidth, int32_t nHeight,
                                    const NGL_IMAGE_INFO &destination, QordaDecodeContext &context, uint32_t nFlags)
{
    context.m_nBitCount = 0;
    const uint32_t b0 = context.ReadBits(8), b1 = context.ReadBits(8);
    const uint32_t b2 = context.ReadBits(8);
    // The fourth head byte is read to move past it, and its value is ignored.
    context.ReadBits(8);
    if (b0 != kLossyMarker)
        return NSL_RESULT_FAILED;
    // The transformation of this picture; the header's comes back at the end.
    struct Restore
    {
        QordaDecoder &d;
        ~Restore()
        {
            d.m_nTransformation = d.m_nHeaderTransformation;
            d.CountMacroblocks();
        }
    } restore{*this};
    // A third byte of 1 selects the DCT for this picture alone. Under a LOT header this lowers the
    // macroblock counts, so the buffers still have room. The object above puts the header's counts
    // back on every return.
    m_nTransformation = b2 == 1 ? static_cast<uint32_t>(TRANSFORM_DCT) : m_nHeaderTransformation;
    CountMacroblocks();

    // Full decoding wins when both flags are given.
    if (nFlags & DECODE_FULL)
        nFlags &= ~static_cast<uint32_t>(DECODE_REDUCED);
    m_nDecodeFlags = nFlags;
    const bool bDifference = (nFlags & DECODE_DIFFERENCE) != 0;
    const LossyWriter writer = ChooseLossyWriter(destination.format, destination.bitsPerPixel, nFlags);
    if (writer == nullptr || context.ReadBit() != 0)
        return NSL_RESULT_FAILED;

    m_pTree->Initialize();
    if (context.PrepareHuffmanTrees(0) != 0)
        return NSL_RESULT_FAILED;
    for (int32_t i = 0; i < 128; ++i)
    {
        const uint32_t nByte = context.GetHuffmanCode(m_pTree);
        if (nByte > 0xFF)
            return NSL_RESULT_FAILED;
        // The 128 bytes fill two matrices of 64 in turn: byte 70 goes to entry 6 of the second
        // one.
        m_bytQuantMatrix[i >> 6][i & 63] = static_cast<uint8_t>(nByte);
    }
    // Each gamma-coded section is a run-length sequence of its own, so the state is started again
    // before the parameters, the modes and the vectors.
    context.StartRunLength();
    const uint32_t nParameters = 2 * static_cast<uint32_t>(m_nBlocksAcross * m_nBlocksDown);
    if (context.DecodeGammaCodeBytes(m_pQuantParameters, nParameters) != nParameters)
        return NSL_RESULT_FAILED;
    const uint32_t nMap = static_cast<uint32_t>(m_nMapAcross * m_nMapDown);
    if (b1 & kStreamMotion)
    {
        context.StartRunLength();
        if (context.DecodeGammaCodeBytes(m_pModes, nMap) != nMap)
            return NSL_RESULT_FAILED;
        context.StartRunLength();
        if (context.DecodeGammaCodeBytes(m_pVectors, 4 * nMap) != 4 * nMap)
            return NSL_RESULT_FAILED;
    }
    else
    {
        // Without motion data a difference predicts each macroblock from the same place in the
        // first reference, and a key frame predicts none.
        std::memset(m_pModes, bDifference ? 1 : 0, nMap);
        std::memset(m_pVectors, 0, 4 * static_cast<size_t>(nMap));
    }

    const int64_t nHeaderHeight = m_header.height < 0 ? -int64_t(m_header.height) : m_header.height;
    // Nothing is written beyond the smaller of the destination and the picture, so neither of them
    // is overrun.
    const int32_t nWriteWidth = Smaller(nWidth, m_header.width);
    const int32_t nWriteHeight = Smaller(nHeight, static_cast<int32_t>(nHeaderHeight));
    // Grey differences use no references, as their writer adds to the destination itself.
    if (bDifference && destination.bitsPerPixel != 8)
    {
        if (!m_references[0].bSet)
        {
            // Without a reference the destination predicts itself and must still hold the previous
            // picture. The entry stays set after the return, until SetReferenceImages replaces it
            // or a lossless difference uses it up.
            m_references[0].bSet = true;
            std::memcpy(&m_references[0].image, &destination, NGL_IMAGE_VIEW_HEADER_SIZE);
        }
        for (int32_t k = 0; k < 2; ++k)
        {
            m_pReferenceFirst[k] = nullptr;
            if (!m_references[k].bSet)
                continue;
            const NGL_IMAGE_INFO &reference = m_references[k].image;
            // The prediction kernels step through a reference as through
            // the destination.
            if (reference.bitsPerPixel != destination.bitsPerPixel || reference.width <= 0 || reference.height <= 0)
                return NSL_RESULT_FAILED;
            uint8_t *pReference;
            // The reference is turned by the same flags as the destination, so that equal
            // coordinates mean the same picture position in both.
            Orient(reference, nFlags, pReference, m_nReferenceLinePitch[k]);
            m_pReferenceFirst[k] = pReference;
            m_nReferenceWidth[k] = reference.width;
            m_nReferenceHeight[k] = reference.height;
            m_nReferenceStep[k] = m_nOutputBytesPerPixel;
        }
        BuildMotionEntries(nWriteWidth, nWriteHeight, nFlags);
    }

    const uint32_t nProcessors =
        s_nProcessorCountOverride >= 0 ? static_cast<uint32_t>(s_nProcessorCountOverride) : nslGetProcessorCount();
    // With a second processor a worker can decode the next coefficient row while this thread
    // transforms the current one. The first row is requested here, before the row loop asks for
    // it.
    if (nProcessors >= 2)
    {
        if (!context.IsReadAheadActive())
            context.StartReadAhead();
        context.RequestReadAhead(m_nCoefficientRowBytes);
    }
    const NSLResult result = ReadLossyRows(context, writer, pFirst, nPitch, nWriteWidth, nWriteHeight, bDifference);
    if (result != NSL_RESULT_SUCCESS)
        return result;
    // Smoothing works on the finished picture and is skipped when a row failed or decoding was
    // stopped.
    Smooth(pFirst, nPitch, nWriteWidth, nWriteHeight, destination, b1, nFlags);
    return NSL_RESULT_SUCCESS;
}

// Decodes coefficients a row at a time, transforms each macroblock into the sample buffer and lets
// the writer output the lines. The writer gets its position, size and pitch from members, so these
// must be set before it is called.
NSLResult QordaDecoder::ReadLossyRows(QordaDecodeContext &context, LossyWriter writer, uint8_t *pFirst, int32_t nPitch,
                                      int32_t nWidth, int32_t nHeight, bool bDifference)
{
    const bool bLot = m_nTransformation == TRANSFORM_LOT;
    const bool b411 = m_nSampling == SAMPLING_411;
    const int32_t nEntries = LotEntriesPerMacroblock() * LOT_ENTRY_SAMPLES;
    const int32_t nCoefficients = m_nBlocksPerMacroblock * 64;
    static const uint8_t s_zero[16] = {};
    // The vertical overlap passes from one macroblock row to the next, so it is cleared once per
    // picture; the horizontal one below is cleared for every row.
    if (bLot)
        std::memset(m_pLotVertical, 0, static_cast<size_t>(m_nBlocksAcross) * nEntries * sizeof(int16_t));
    m_nOutputWidth = nWidth;
    m_nOutputPitch = nPitch;
    for (int32_t r = 0; r < m_nBlocksDown; ++r)
    {
        if (bLot)
            std::memset(m_sLotHorizontal, 0, sizeof(m_sLotHorizontal));
        if (context.DecodeBytes(m_pCoefficientRow, m_nCoefficientRowBytes) != m_nCoefficientRowBytes)
            return NSL_RESULT_FAILED;
        // No request follows the last row, which keeps the worker from reading beyond this
        // picture's coefficients.
        if (r + 1 < m_nBlocksDown && context.IsReadAheadActive())
            context.RequestReadAhead(m_nCoefficientRowBytes);
        m_nMacroblockWrite = 0;
        for (int32_t c = 0; c < m_nBlocksAcross; ++c)
        {
            // The symbols are those of the current row only, while the parameters cover the whole
            // picture and are indexed by row and column, two for each macroblock.
            DequantizeMacroblock(m_pCoefficientRow + static_cast<size_t>(c) * nCoefficients,
                                 m_pQuantParameters + 2 * (static_cast<size_t>(r) * m_nBlocksAcross + c));
            if (bLot)
                InverseLotMacroblock(m_pLotVertical + static_cast<size_t>(c) * nEntries);
            else
                InverseDctMacroblock();
            if (b411)
                StoreMacroblock411(c, r, m_nDecodeFlags);
            else
                StoreMacroblock444(c, r, m_nDecodeFlags);
            const NSLResult stop = NotifyBlockDecoded(r, c, s_zero);
            if (stop != NSL_RESULT_SUCCESS)
                return stop;
        }
        // The LOT's rows lag one behind: row r completes the lines of r - 1.
        if (bLot && r == 0)
            continue;
        const int32_t nRow = bLot ? r - 1 : r;
        // A picture 100 lines high leaves 100 - 96 = 4 lines for row 6. Rows below the written
        // area get zero or less and are decoded but not written.
        m_nMacroblockRowLines = Smaller(16, nHeight - 16 * nRow);
        if (m_nMacroblockRowLines <= 0 || nWidth <= 0)
            continue;
        m_pOutputLine = pFirst + static_cast<intptr_t>(16 * nRow) * nPitch;
        // The predictions must be those of the lines being written, so under the LOT they follow
        // the lagging row and not r.
        if (bDifference)
            SetPredictions(nRow);
        writer(*this);
    }
    return NSL_RESULT_SUCCESS;
}

// Either smooths into the separate target or smooths the picture in place, as the stream or the
// caller asks. On every way out except the target one, the target is cleared.
void QordaDecoder::Smooth(uint8_t *pFirst, int32_t nPitch, int32_t nWidth, int32_t nHeight,
                          const NGL_IMAGE_INFO &destination, uint32_t nStreamFlags, uint32_t nFlags)
{
    if ((nFlags & (DECODE_REDUCED | DECODE_NO_SMOOTHING)) != 0)
    {
        SetSmoothingTarget(nullptr);
        return;
    }
    // A view of just the written area, already oriented, so the smoothing sees the same lines and
    // size as the writers did.
    NGL_IMAGE_INFO picture;
    std::memset(&picture, 0, sizeof(picture));
    std::memcpy(&picture, &destination, NGL_IMAGE_VIEW_HEADER_SIZE);
    picture.pixels = pFirst;
    picture.bytesPerLine = nPitch;
    picture.width = nWidth;
    picture.height = nHeight;
    if ((nStreamFlags & kStreamSmoothTarget) != 0 || (nFlags & DECODE_FORCE_SMOOTHING) != 0)
    {
        // The target stays set: the next lossy decode smooths into it again.
        if (m_smoothing.bSet)
        {
            NGL_IMAGE_INFO target = m_smoothing.image;
            // The target is turned like the picture, so that their lines correspond.
            Orient(m_smoothing.image, nFlags, target.pixels, target.bytesPerLine);
            qdiSmoothImage(&target, &picture, nullptr);
        }
        return;
    }
    if ((nStreamFlags & kStreamSmoothInPlace) != 0)
    {
        // The mask is laid out for the written area, which may be narrower than the motion map:
        // 100 written columns give 7 entries a row. As the written area is never larger than the
        // picture, the mask fits its buffer. Only macroblocks of mode 0, those without prediction,
        // are marked 1.
        const int32_t nMaskAcross = (nWidth + 15) / 16, nMaskDown = (nHeight + 15) / 16;
        for (int32_t r = 0; r < nMaskDown; ++r)
            for (int32_t c = 0; c < nMaskAcross; ++c)
                m_pSmoothMask[r * nMaskAcross + c] =
                    r < m_nMapDown && c < m_nMapAcross && m_pModes[r * m_nMapAcross + c] == 0 ? 1 : 0;
        qdiSmoothImage(&picture, nullptr, m_pSmoothMask);
    }
    SetSmoothingTarget(nullptr);
}
