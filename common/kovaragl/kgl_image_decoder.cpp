/*
 * Decodes Qorda still images and video frames from a bit stream into a caller's pixel buffer, and
 * adds or subtracts whole images byte by byte. Initialize sizes the buffers from a header and must
 * succeed before DecodeImage, which picks the lossless or the lossy path. Lossless frames go block
 * by block: a symbol run is decoded, RebuildBlock undoes its prediction using edges carried from
 * neighbouring blocks, and a store function writes the pixels. Lossy frames read their side
 * information first, then turn each macroblock row into samples, add a prediction for difference
 * frames, and convert and store. Reference and companion images are set between Initialize and
 * DecodeImage, because they live in the lossy state that Initialize creates.
 */
#include "common/kovaragl/kgl_image_decoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"

#include "common/kovaragl/kgl_transform_kernels.h"
#include "win32/kovara/ksys_parallel_procedure.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLImageDecoder, NSLObject)

namespace Qorda {

namespace {

template <typename T> T *Allocate(uint64_t count)
{
    // The memory comes back zeroed and is freed with delete[] in Release. Initialize checks the
    // results for null.
    return QDIBlockState::AllocateZeroed<T>(count);
}

inline uint8_t Sample(const KGLImageDecoder &d, int plane, int x, int y)
{
    // blockBuffer holds the planes one after another, blockArea bytes each, with rows of blockSide
    // bytes.
    return d.blockBuffer[plane * d.blockArea + y * d.blockSide + x];
}

// Visits just the currentWidth x currentHeight part of the block that lies inside the image, so
// blocks at the right and bottom edges never write past it.
template <typename Pixel> void ForEachPixel(KGLImageDecoder &d, Pixel pixel)
{
    for (int y = 0; y < d.currentHeight; ++y) {
        // The offset is computed as a signed pointer-sized value, so a negative linePitch walks
        // upwards through memory.
        uint8_t *line = d.destination + static_cast<intptr_t>(y) * d.linePitch;
        for (int x = 0; x < d.currentWidth; ++x)
            pixel(line + static_cast<intptr_t>(x) * d.pixelPitch, x, y);
    }
}

void Store8(KGLImageDecoder &d)
{
    ForEachPixel(d, [&](uint8_t *p, int x, int y) { p[0] = Sample(d, 0, x, y); });
}

void Store16(KGLImageDecoder &d)
{
    ForEachPixel(d, [&](uint8_t *p, int x, int y) {
        // Three 5-bit samples are packed with plane 0 lowest. Samples 3, 2 and 1 give 3 + 64 +
        // 1024 = 0x443, stored low byte first as 0x43, 0x04.
        const uint32_t word = (Sample(d, 0, x, y) & 0x1F) | ((Sample(d, 1, x, y) << 5) & 0x3E0) |
                              ((Sample(d, 2, x, y) << 10) & 0x7C00);
        p[0] = static_cast<uint8_t>(word);
        p[1] = static_cast<uint8_t>(word >> 8);
    });
}

// Bytes 0 .. 2 take planes (a, b, c); Alpha: byte 3 takes plane 3 (or 255
// when writing without alpha); Add: the planes are added modulo 256.
enum Fourth
{
    fourthNone,
    fourthOpaque,
    fourthPlane,
};

// A, B and C are the planes that go to bytes 0, 1 and 2. With Add the pixel must already hold the
// earlier image, since the decoded values are added to it.
template <int A, int B, int C, Fourth F, bool Add> void StoreBytes(KGLImageDecoder &d)
{
    ForEachPixel(d, [&](uint8_t *p, int x, int y) {
        const uint8_t v[4] = {Sample(d, A, x, y), Sample(d, B, x, y), Sample(d, C, x, y), Sample(d, 3, x, y)};
        const int n = F == fourthPlane ? 4 : 3;
        for (int i = 0; i < n; ++i)
            p[i] = Add ? static_cast<uint8_t>(p[i] + v[i]) : v[i];
        // A three-byte store leaves byte 3 alone unless this case fills it, so fourthNone also
        // serves 24-bit pixels, which have no byte 3.
        if (F == fourthOpaque)
            p[3] = 255;
    });
}

// Checks the four leading bytes of a lossless frame against each other before any table is read:
// coding version 1 goes with a bit count of 0, versions 8 and 16 with 8.
bool HeaderBytesAccepted(uint32_t codingVersion, uint32_t tableFlag, uint32_t encodeType, uint32_t bitCount)
{
    if (codingVersion != 1 && codingVersion != 8 && codingVersion != 16)
        return false;
    // Bit 0 is the one encode type bit accepted. DecodeLossless uses it to tell whether per-block
    // operations come first as a table.
    if (tableFlag != 0 || (encodeType & ~1u) != 0)
        return false;
    if (bitCount != (codingVersion == 1 ? 0u : 8u))
        return false;
    // Version 16 cannot have the leading table, so its encode type must be 0.
    return codingVersion != 16 || encodeType == 0;
}

// Works in place on the area that both images share after clipping. Returns 0 on success, 3 for
// unusable arguments, or the clipper's own result when that is not 0.
template <bool Add> int CombineImages(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *source)
{
    if (destination == nullptr || source == nullptr)
        return 3;
    // At least three bytes are touched per pixel, so narrower formats are refused.
    if (destination->pitchPixel <= 2 || source->pitchPixel <= 2)
        return 3;
    KovaraGL::KGLImageBuffer to, from;
    const int clipped = KovaraGL::kglClipImageBuffers(&to, &from, destination, source, 0, 0, nullptr);
    if (clipped != 0)
        return clipped;
    if (to.ptrBuffer == nullptr || from.ptrBuffer == nullptr || to.width <= 0 || to.height <= 0)
        return 3;
    // The fourth byte takes part only when both images have one. With a mix of three and four
    // bytes per pixel, the destination's fourth byte keeps its value.
    const int bytes = to.pitchPixel == 4 && from.pitchPixel == 4 ? 4 : 3;
    for (int32_t y = 0; y < to.height; ++y) {
        uint8_t *d = to.ptrBuffer + static_cast<intptr_t>(y) * to.pitchLine;
        const uint8_t *s = from.ptrBuffer + static_cast<intptr_t>(y) * from.pitchLine;
        // The arithmetic wraps modulo 256, so subtraction reverses addition exactly: 250 + 10
        // becomes 4, and 4 - 10 becomes 250 again. Clamping here would lose that.
        for (int32_t x = 0; x < to.width; ++x, d += to.pitchPixel, s += from.pitchPixel)
            for (int i = 0; i < bytes; ++i)
                d[i] = static_cast<uint8_t>(Add ? d[i] + s[i] : d[i] - s[i]);
    }
    return 0;
}

} // namespace

int AddImage(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *source)
{
    return CombineImages<true>(destination, source);
}

int SubtractImage(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *source)
{
    return CombineImages<false>(destination, source);
}

// Defined with the lossy state below.
static void DeleteLossyState(KGLImageDecoder::LossyState *state);

KGLImageDecoder::KGLImageDecoder() {}

KGLImageDecoder::~KGLImageDecoder()
{
    Release();
}

// Puts the decoder back into its uninitialised state. It may run repeatedly, as the pointers are
// nulled after deletion and deleting null does nothing.
void KGLImageDecoder::Release()
{
    FreeBlockState();
    delete[] operationTable;
    delete[] symbolBuffer;
    operationTable = symbolBuffer = nullptr;
    DeleteLossyState(m_lossy);
    m_lossy = nullptr;
    // These three point into vectors owned by the lossy state just deleted, so they are cleared
    // and not freed.
    macroblockScales = nullptr;
    macroblockTypes = nullptr;
    motionVectors = nullptr;
    m_initialized = false;
}

// Returns 0 when the decoder is ready and 1 otherwise. Old state is dropped first, so one object
// can be set up again for another header, and a failed allocation leaves nothing half built.
int KGLImageDecoder::Initialize(const QDIImageInfo &header)
{
    Release();
    if (SetUpGeometry(header) != 0)
        return 1;
    if (header.IsLossy()) {
        if (InitializeLossy() != 0) {
            Release();
            return 1;
        }
        m_initialized = true;
        return 0;
    }
    // One operation byte per block. Both factors are widened before multiplying, so the product
    // cannot overflow 32 bits.
    operationTable = Allocate<uint8_t>(static_cast<uint64_t>(blocksAcross) * static_cast<uint64_t>(blocksDown));
    symbolBuffer = Allocate<uint8_t>(symbolsPerBlock);
    if (AllocateLosslessState() != 0 || operationTable == nullptr || symbolBuffer == nullptr) {
        Release();
        return 1;
    }
    m_initialized = true;
    return 0;
}

// Turns symbolBuffer into finished samples in blockBuffer, in the order rearrange, decorrelate,
// sum along rows, sum down columns. The op byte steers it: bits 0-3 choose the colour transform,
// bits 4-5 the arrangement, bit 6 the row sums. blockIndex is the block's column, which selects
// its slice of lineBuffer.
void KGLImageDecoder::RebuildBlock(uint8_t op, int32_t blockIndex)
{
    const int w = blockSide, a = blockArea;
    const int arrangement = (op >> 4) & 3;
    if (arrangement != 0) {
        const int32_t *table = arrangeTables[arrangement];
        for (int n = 0; n < symbolsPerBlock; ++n)
            blockBuffer[table[n]] = symbolBuffer[n];
    } else {
        std::memcpy(blockBuffer, symbolBuffer, static_cast<size_t>(symbolsPerBlock));
    }
    // Operation 0 means the symbols are the samples. It returns before the carry buffers are
    // updated, so they still hold the edges of the last block with another operation.
    if (op == 0)
        return;

    if (channelCount >= 3)
        Decorrelate(blockBuffer, a, op & 15, false);

    // All planes are treated as one run of rows: row r belongs to plane r / w, and columnBuffer
    // has one entry for each.
    const int rows = channelCount * w;
    for (int r = 0; r < rows; ++r) {
        uint8_t *row = blockBuffer + r * w;
        // Each value is a difference from its left neighbour, the first one from the last column
        // of the block to the left. With a carry of 10, the differences 5, 1, 255 become 15, 16,
        // 15 modulo 256.
        if (op & 0x40) {
            row[0] = static_cast<uint8_t>(row[0] + columnBuffer[r]);
            for (int i = 1; i < w; ++i)
                row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
        }
        // The carry is updated even when the row sums are off, since the next block may use them.
        columnBuffer[r] = row[w - 1];
    }

    for (int c = 0; c < channelCount; ++c) {
        uint8_t *plane = blockBuffer + c * a;
        // lineBuffer keeps the bottom line of the block above, for each block column and plane.
        uint8_t *slice = lineBuffer + (static_cast<size_t>(blockIndex) * channelCount + c) * w;
        for (int i = 0; i < w; ++i)
            plane[i] = static_cast<uint8_t>(plane[i] + slice[i]);
        // Rows must go from top to bottom, because each one adds the finished row above it.
        for (int k = 1; k < w; ++k)
            for (int i = 0; i < w; ++i)
                plane[k * w + i] = static_cast<uint8_t>(plane[k * w + i] + plane[(k - 1) * w + i]);
        std::memcpy(slice, plane + (w - 1) * w, static_cast<size_t>(w));
    }
}

// Chooses the store function once per frame, so the pixel loops need no format tests. An
// unsupported depth gives null, which DecodeLossless treats as failure.
KGLImageDecoder::LosslessOutputFunction KGLImageDecoder::GetLosslessOutputFunction(uint32_t format,
                                                                                   uint32_t bitsPerPixel,
                                                                                   uint32_t flags)
{
    // In a BGR-typed format byte 0 takes plane 2 and byte 2 takes plane 0; in the others planes 0,
    // 1, 2 are stored in order.
    const bool bgr = (format & KovaraGL::formatTypeMask) == KovaraGL::formatBGR;
    const bool alpha = (format & KovaraGL::formatFlagAlpha) != 0;
    const bool add = (flags & qdiDecodeDifference) != 0;
    switch (bitsPerPixel) {
    case 8:
        return Store8;
    case 16:
        return Store16;
    case 24:
        if (bgr)
            return add ? StoreBytes<2, 1, 0, fourthNone, true> : StoreBytes<2, 1, 0, fourthNone, false>;
        return add ? StoreBytes<0, 1, 2, fourthNone, true> : StoreBytes<0, 1, 2, fourthNone, false>;
    case 32:
        if (alpha) {
            if (bgr)
                return add ? StoreBytes<2, 1, 0, fourthPlane, true> : StoreBytes<2, 1, 0, fourthPlane, false>;
            return add ? StoreBytes<0, 1, 2, fourthPlane, true> : StoreBytes<0, 1, 2, fourthPlane, false>;
        }
        // Without alpha, writing sets the fourth byte to 255, while adding must leave the byte
        // that is already there.
        if (bgr)
            return add ? StoreBytes<2, 1, 0, fourthNone, true> : StoreBytes<2, 1, 0, fourthOpaque, false>;
        return add ? StoreBytes<0, 1, 2, fourthNone, true> : StoreBytes<0, 1, 2, fourthOpaque, false>;
    default:
        return nullptr;
    }
}

// Progress hook that does nothing here. Zero lets decoding go on; any other value ends it and
// becomes the result of DecodeImage. Row-parallel lossy decoding does not call it.
int KGLImageDecoder::OnDecodedBlock(const KovaraGL::KGLImageRect &)
{
    return 0;
}

// Returns 0 on success, 1 on failure, or the value with which OnDecodedBlock stopped the decoding.
int KGLImageDecoder::DecodeImage(const KovaraGL::KGLImageInfo &imageInfo, void *pixels, KGLDecodeBitStream *bitStream,
                                 uint32_t flags)
{
    if (!m_initialized || pixels == nullptr || bitStream == nullptr)
        return 1;
    if (info.IsLossless())
        return DecodeLossless(imageInfo, static_cast<uint8_t *>(pixels), bitStream, flags);
    if (info.IsLossy() && m_lossy != nullptr)
        return DecodeLossy(imageInfo, static_cast<uint8_t *>(pixels), bitStream, flags);
    return 1;
}

// Reads the frame strictly in stream order: four header bytes, the optional operation table, a
// zero bit, then the blocks row by row. On failure the blocks stored so far stay in the
// destination.
int KGLImageDecoder::DecodeLossless(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels,
                                    KGLDecodeBitStream *bitStream, uint32_t flags)
{
    // A thumbnail takes one pixel from each block. The blocks are still decoded in full, since
    // later ones are predicted from their edges.
    const bool thumbnail = (flags & qdiDecodeThumbnail) != 0;
    // The height may be negative; its magnitude is taken in 64 bits because negating the smallest
    // 32-bit value would overflow.
    const int64_t imageHeight = info.height < 0 ? -static_cast<int64_t>(info.height) : info.height;
    // The destination must hold every pixel the frame stores.
    const int64_t neededWidth = thumbnail ? blocksAcross : info.width;
    const int64_t neededHeight = thumbnail ? blocksDown : imageHeight;
    QDIImageView view;
    if (SetUpImageView(imageInfo, pixels, flags, view) != 0 || view.width < neededWidth || view.height < neededHeight)
        return 1;

    // The gamma coder reads the frame header and serves gamma frames; the
    // Huffman context is a gamma context too, so one object serves both.
    KGLHuffmanDecodeContext gamma(bitStream);
    KGLQordaDecodeContext arithmetic(bitStream);
    const uint32_t codingVersion = gamma.ReadBits(8);
    const uint32_t tableFlag = gamma.ReadBits(8);
    const uint32_t encodeType = gamma.ReadBits(8);
    const uint32_t bitCount = gamma.ReadBits(8);
    if (!HeaderBytesAccepted(codingVersion, tableFlag, encodeType, bitCount))
        return 1;
    // Resolved before the block data is read, so an unsupported pixel format fails without
    // touching the destination.
    const LosslessOutputFunction store = GetLosslessOutputFunction(imageInfo.format, imageInfo.depth, flags);
    if (store == nullptr)
        return 1;
    const int32_t architecture = info.architecture;
    // With fewer than three channels no operations are coded, so even a set encode type bit brings
    // no table.
    const bool withTable = (encodeType & 1) != 0 && channelCount >= 3;
    if (architecture == qdiArchitectureHuffman) {
        if (operationTree == nullptr)
            return 1;
        KGLHuffmanDecodeContext::ResetTree(operationTree);
    } else if (architecture == qdiArchitectureArithmetic) {
        // The arithmetic code starts after the table, so a frame cannot
        // carry one.
        if (operationModel == nullptr || withTable)
            return 1;
        operationModel->Initialize();
    }

    const int32_t blockCount = blocksAcross * blocksDown;
    if (withTable)
        for (int32_t i = 0; i < blockCount; ++i) {
            if (architecture == qdiArchitectureGamma) {
                // Gamma frames code only the colour transform. Adding 0xC0 sets bit 6, so a coded
                // 5 becomes 0xC5: transform 5, plain arrangement, row sums on.
                operationTable[i] = static_cast<uint8_t>(gamma.ReadBits(4) + 0xC0);
            } else {
                // A result above 0xFF is no operation byte, and the frame is given up.
                const uint32_t op = gamma.DecodeSymbol(operationTree);
                if (op > 0xFF)
                    return 1;
                operationTable[i] = static_cast<uint8_t>(op);
            }
        }
    if (gamma.ReadBit() != 0)
        return 1;
    if (architecture == qdiArchitectureGamma) {
        // With encode type bit 0 set, the symbols of the whole frame form one run-length sequence
        // started here. Otherwise a new sequence starts for each block in the loop below.
        if (encodeType & 1)
            gamma.StartRunLength();
    } else if (architecture == qdiArchitectureHuffman) {
        if (gamma.PrepareHuffmanTrees(1) != 0)
            return 1;
    } else if (arithmetic.PrepareDecoder() != 0) {
        return 1;
    }

    // The first block row has nothing above it, so the vertical prediction starts from zero.
    // Leftovers from the previous frame would spoil the whole image.
    std::memset(lineBuffer, 0, static_cast<size_t>(blocksAcross) * blockSide * channelCount);
    // Used when a block has no operation of its own. Gray images get the row and column sums
    // without a colour transform (0xC0); other formats with fewer than three channels get plain
    // samples.
    const uint8_t fixedOp = (info.formatType & KovaraGL::formatTypeMask) == KovaraGL::formatGray ? 0xC0 : 0;
    const uint32_t n = static_cast<uint32_t>(symbolsPerBlock);
    for (int32_t by = 0; by < blocksDown; ++by) {
        // Each block row starts with no left neighbour, so the horizontal carry is reset here and
        // not just once per frame.
        std::memset(columnBuffer, 0, static_cast<size_t>(channelCount) * blockSide);
        const int64_t rowStep = thumbnail ? by : static_cast<int64_t>(by) * blockSide;
        currentHeight = thumbnail ? 1 : static_cast<int32_t>(std::min<int64_t>(blockSide, imageHeight - rowStep));
        for (int32_t bx = 0; bx < blocksAcross; ++bx) {
            const int32_t x = thumbnail ? bx : bx * blockSide;
            // The last column may be narrower: with blocks of 8 and a width of 20, the block at x
            // = 16 stores 4 pixels.
            currentWidth = thumbnail ? 1 : std::min(blockSide, info.width - x);
            destination = LocateBlock(view, x, rowStep);
            uint8_t op = fixedOp;
            if (withTable) {
                op = operationTable[by * blocksAcross + bx];
            } else if (channelCount >= 3) {
                if (architecture == qdiArchitectureGamma) {
                    // The operation's four bits come before the block's run-length sequence, so
                    // StartRunLength has to follow this read.
                    op = static_cast<uint8_t>(gamma.ReadBits(4) + 0xC0);
                    gamma.StartRunLength();
                } else if (architecture == qdiArchitectureHuffman) {
                    const uint32_t code = gamma.DecodeSymbol(operationTree);
                    if (code > 0xFF)
                        return 1;
                    op = static_cast<uint8_t>(code);
                } else {
                    const int32_t code = arithmetic.DecodeSymbol(operationModel);
                    if (code < 0)
                        return 1;
                    op = static_cast<uint8_t>(code);
                }
            } else if (architecture == qdiArchitectureGamma && (encodeType & 1) == 0) {
                gamma.StartRunLength();
            }
            uint32_t decoded;
            if (architecture == qdiArchitectureGamma)
                decoded = gamma.DecodeGammaCodeBytes(symbolBuffer, n);
            else if (architecture == qdiArchitectureHuffman)
                decoded = gamma.DecodeHuffmanCodeBytes(symbolBuffer, n);
            else
                decoded = arithmetic.DecodeQordaCodeBytes(symbolBuffer, n);
            // A short block means the data ended early or was invalid. It is dropped before
            // RebuildBlock can carry it into its neighbours.
            if (decoded != n)
                return 1;
            RebuildBlock(op, bx);
            store(*this);
            const KovaraGL::KGLImageRect rect{x, static_cast<int32_t>(rowStep), currentWidth, currentHeight};
            const int stop = OnDecodedBlock(rect);
            if (stop != 0)
                return stop;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Lossy frames.

namespace {

// Limits the contexts that InitializeLossy creates, which keeps the fixed pointer array in
// DecodeLossyRows large enough.
constexpr int kMaxLineContexts = KSystem::KParallelProcedure::MaxParts;

// Where one macroblock takes its prediction from: whole-pixel positions plus the half-pixel modes
// of FetchPrediction. The default value predicts nothing.
struct Prediction
{
    int32_t forwardX = 0, forwardY = 0, backwardX = 0, backwardY = 0;
    uint8_t forwardMode = 0, backwardMode = 0;
    bool forward = false, backward = false;
};

// A source image for prediction. It borrows the pixels, and its width and height must be positive,
// as the clamping needs a valid range.
struct Reference
{
    KovaraGL::KGLImageInfo info;
    const uint8_t *pixels = nullptr;
    bool bgr = false;

    // Pixel (x, y) of the frame's row order as B, G, R, A; reads outside
    // the image take its last column and line.
    void Pixel(int32_t x, int32_t y, bool flip, uint8_t out[4]) const
    {
        x = std::clamp(x, 0, info.width - 1);
        y = std::clamp(y, 0, info.height - 1);
        // y counts in the frame's row order and is mirrored after clamping, so the mirrored line
        // is in range too.
        if (flip)
            y = info.height - 1 - y;
        const uint8_t *p = pixels + static_cast<intptr_t>(y) * info.pitchLine + static_cast<intptr_t>(x) * info.pitchPixel;
        if (info.pitchPixel >= 4) {
            std::memcpy(out, p, 4);
        } else if (info.pitchPixel == 3) {
            out[0] = p[0];
            out[1] = p[1];
            out[2] = p[2];
            out[3] = 0;
        } else {
            out[0] = out[1] = out[2] = p[0];
            out[3] = 0;
        }
    }
};

inline uint8_t Average(uint8_t a, uint8_t b)
{
    // Halves round up: 3 and 4 give 4.
    return static_cast<uint8_t>((a + b + 1) >> 1);
}

inline uint8_t ClampByte(int32_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Keeps a signed sample in an unsigned byte as two's complement, so -5 is stored as 251.
// ConvertAndStore casts it back to int8_t.
inline uint8_t ClampSigned(int32_t v)
{
    return static_cast<uint8_t>(static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v));
}

// 16 x 16 pixels of a reference from (x, y), at a half-pixel mode (bit 0
// half a pixel right, bit 1 half a pixel down), into rows of pitch bytes.
void FetchPrediction(const Reference &ref, int32_t x, int32_t y, uint8_t mode, bool flip, uint8_t *out, int32_t pitch)
{
    for (int32_t j = 0; j < 16; ++j)
        for (int32_t i = 0; i < 16; ++i) {
            // b, c and d are filled only for the modes that read them in the switch below.
            uint8_t a[4], b[4], c[4], d[4], *o = out + j * pitch + i * 4;
            ref.Pixel(x + i, y + j, flip, a);
            if (mode & 1)
                ref.Pixel(x + i + 1, y + j, flip, b);
            if (mode & 2)
                ref.Pixel(x + i, y + j + 1, flip, c);
            if (mode == 3)
                ref.Pixel(x + i + 1, y + j + 1, flip, d);
            for (int k = 0; k < 4; ++k) {
                switch (mode) {
                case 1: o[k] = Average(a[k], b[k]); break;
                case 2: o[k] = Average(a[k], c[k]); break;
                // Rounding happens twice, so this differs from dividing the sum of four once: 0,
                // 1, 0, 0 gives 1 here, but (1 + 2) >> 2 would give 0. The order of the averages
                // is part of the result.
                case 3: o[k] = Average(Average(a[k], b[k]), Average(c[k], d[k])); break;
                default: o[k] = a[k]; break;
                }
            }
            // Brings BGR-typed references into the byte order of the working pixels, which
            // StoreLossyLine swaps back when storing to such a format.
            if (ref.bgr)
                std::swap(o[0], o[2]);
        }
}

// Copies 32-bit working pixels to the destination format. Fourth is -1 to leave byte 3 alone, 3 to
// copy it, and 4 to set it to 255.
template <int A, int B, int C, int Fourth> void StoreLossyLine(const uint8_t *line, uint8_t *d, int32_t width, int32_t pitch)
{
    for (int32_t x = 0; x < width; ++x, line += 4, d += pitch) {
        d[0] = line[A];
        d[1] = line[B];
        d[2] = line[C];
        if (Fourth >= 0)
            d[3] = Fourth == 4 ? 255 : line[3];
    }
}

void StoreLossyGray(const uint8_t *line, uint8_t *d, int32_t width, int32_t pitch)
{
    for (int32_t x = 0; x < width; ++x, line += 4, d += pitch)
        d[0] = line[0];
}

} // namespace

// Scratch buffers for one macroblock row. They are overwritten for each row, so a context can
// serve only one row, and one worker, at a time.
struct KGLImageDecoder::LossyRowContext
{
    int32_t row = 0;
    // Coefficient bytes of a whole macroblock row, as they come from the Huffman coder.
    std::vector<uint8_t> symbolRow;
    std::vector<int16_t> blocks;
    // Samples in groups of eight pixels, with the planes of a group side by side.
    std::vector<uint8_t> yuv;
    // 32-bit pixels. For a difference frame the prediction is put here first and the decoded
    // residual is added on top.
    std::vector<uint8_t> output;
};

// Buffers that last from Initialize to Release and are reused by each lossy frame. The reference
// and companion pixels are borrowed from the caller.
struct KGLImageDecoder::LossyState
{
    std::vector<LossyRowContext> contexts; // context 0 serves serial decoding
    // Two scale codes for each macroblock, one per base table.
    std::vector<int8_t> scales;
    std::vector<uint8_t> types;
    // Four values for each macroblock: forward x and y, then backward x and y, in half pixels.
    std::vector<int8_t> vectors;
    std::vector<Prediction> predictions;
    std::vector<int16_t> horizontal, vertical; // overlap slots of the lapped transform
    int32_t slotsPerMacroblock = 0;
    int32_t yuvStride = 0, outputStride = 0;
    Reference forward, backward;
    bool hasForward = false, hasBackward = false;
    KovaraGL::KGLImageInfo companionInfo;
    uint8_t *companion = nullptr;
    std::vector<uint8_t> snapshot; // the destination before a frame predicted from it
};

// What is settled for a single call of DecodeLossy. forward may point at this object's own
// destination member, so a prepared frame must not be copied or moved.
struct KGLImageDecoder::LossyFrame
{
    bool lot = false, difference = false, flip = false;
    int32_t across = 0, down = 0;         // macroblocks of the frame's transform
    int32_t gridAcross = 0, gridDown = 0; // macroblocks with side information
    int32_t perMacroblock = 0;
    bool sampling444 = true;
    int32_t groupStride = 0;
    LossyOutputFunction store = nullptr;
    uint8_t *pixels = nullptr; // the destination's first line in frame order
    int32_t linePitch = 0, pixelPitch = 0, width = 0, height = 0;
    uint32_t format = 0;
    const Reference *forward = nullptr;
    const Reference *backward = nullptr;
    // The destination as it was, for a difference frame without a forward
    // reference of its own.
    Reference destination;
};

static void DeleteLossyState(KGLImageDecoder::LossyState *state)
{
    // This has to stand after the definition of LossyState, since the type must be complete for
    // its vectors to be destroyed. Null is accepted.
    delete state;
}

KGLImageDecoder::LossyOutputFunction KGLImageDecoder::GetLossyOutputFunction(uint32_t format, uint32_t bitsPerPixel,
                                                                             uint32_t)
{
    const bool bgr = (format & KovaraGL::formatTypeMask) == KovaraGL::formatBGR;
    const bool alpha = (format & KovaraGL::formatFlagAlpha) != 0;
    switch (bitsPerPixel) {
    case 8:
        return StoreLossyGray;
    case 24:
        return bgr ? StoreLossyLine<2, 1, 0, -1> : StoreLossyLine<0, 1, 2, -1>;
    case 32:
        if (bgr)
            return alpha ? StoreLossyLine<2, 1, 0, 3> : StoreLossyLine<2, 1, 0, 4>;
        return alpha ? StoreLossyLine<0, 1, 2, 3> : StoreLossyLine<0, 1, 2, 4>;
    default:
        return nullptr;
    }
}

// Sets the images that difference frames are predicted from. Only the descriptions are copied, so
// the pixels must stay valid until the frame is decoded. The call has no effect before a lossy
// Initialize, and a later Initialize discards the references. Without a usable forward image,
// prediction uses the destination's earlier contents.
void KGLImageDecoder::SetReferenceImages(const KovaraGL::KGLImageInfo *forwardInfo, const void *forwardPixels,
                                         const KovaraGL::KGLImageInfo *backwardInfo, const void *backwardPixels)
{
    if (m_lossy == nullptr)
        return;
    LossyState &s = *m_lossy;
    s.hasForward = forwardInfo != nullptr && forwardPixels != nullptr && forwardInfo->width > 0 &&
                   forwardInfo->height > 0 && forwardInfo->pitchPixel > 0;
    s.hasBackward = backwardInfo != nullptr && backwardPixels != nullptr && backwardInfo->width > 0 &&
                    backwardInfo->height > 0 && backwardInfo->pitchPixel > 0;
    if (s.hasForward) {
        s.forward.info = *forwardInfo;
        s.forward.pixels = static_cast<const uint8_t *>(forwardPixels);
        s.forward.bgr = (forwardInfo->format & KovaraGL::formatTypeMask) == KovaraGL::formatBGR;
    }
    if (s.hasBackward) {
        s.backward.info = *backwardInfo;
        s.backward.pixels = static_cast<const uint8_t *>(backwardPixels);
        s.backward.bgr = backwardInfo->format == KovaraGL::formatBGR;
    }
}

void KGLImageDecoder::SetHalfPelImage(const KovaraGL::KGLImageInfo *companionInfo, void *companionPixels)
{
    if (m_lossy == nullptr)
        return;
    // The pixels are borrowed. StoreHalfPel writes to them after a frame that asks for it; a null
    // description removes the companion.
    m_lossy->companion = companionInfo != nullptr ? static_cast<uint8_t *>(companionPixels) : nullptr;
    if (companionInfo != nullptr)
        m_lossy->companionInfo = *companionInfo;
}

// Creates the lossy state and its buffers. It returns 1 on any failed allocation and leaves the
// clean-up to Initialize.
int KGLImageDecoder::InitializeLossy()
{
    m_lossy = new (std::nothrow) LossyState;
    if (m_lossy == nullptr)
        return 1;
    LossyState &s = *m_lossy;
    const bool s444 = info.samplingFlags == qdiSampling444;
    // Overlap slots needed by PlaceMacroblock. A plane coded as 2 x 2 blocks takes two, an
    // enlarged chroma block one, so subsampled frames need 2, 2 + 1 + 1 = 4, or 6 with a fourth
    // plane.
    s.slotsPerMacroblock = s444 ? 2 * channelCount : channelCount == 1 ? 2 : channelCount == 3 ? 4 : 6;
    // Three channels still get room for four planes, because ConvertAndStore reads the fourth one
    // whenever there are at least three.
    const int32_t groupStride = channelCount == 3 ? 4 : channelCount;
    const size_t across = static_cast<size_t>(blocksAcross), down = static_cast<size_t>(blocksDown);
    const size_t count = across * down;
    s.yuvStride = static_cast<int32_t>(((across * groupStride * 16 + 15) / 16) * 16);
    s.outputStride = static_cast<int32_t>(across * 64);
    // Lapped frames are collected as a whole image before conversion; DCT frames need just the 16
    // lines of one row.
    const size_t lines = info.transformation == qdiTransformLot ? down * 16 : 16;
    try {
        s.scales.assign(2 * count, 0);
        s.types.assign(count, 0);
        s.vectors.assign(4 * count, 0);
        s.predictions.assign(count, Prediction());
        s.horizontal.assign(static_cast<size_t>(s.slotsPerMacroblock) * 64, 0);
        s.vertical.assign(across * s.slotsPerMacroblock * 64, 0);
        size_t contexts = 1;
        // Extra contexts are made only when there are several rows and processors to share them.
        // With 8 processors and 5 rows there are at most 5.
        if (down >= 3 && KSystem::g_cpuLogicalCount >= 2)
            contexts = std::min<size_t>({down, KSystem::g_cpuLogicalCount, size_t(kMaxLineContexts)});
        s.contexts.resize(contexts);
        for (LossyRowContext &c : s.contexts) {
            c.symbolRow.assign(static_cast<size_t>(blocksPerMacroblock) * 64 * across, 0);
            c.blocks.assign(16 * 64, 0);
            c.yuv.assign(static_cast<size_t>(s.yuvStride) * (contexts > 1 ? 16 : lines), 0);
            c.output.assign(static_cast<size_t>(s.outputStride) * (contexts > 1 ? 16 : lines), 0);
        }
        // The serial context covers a lapped frame's whole image.
        s.contexts[0].yuv.assign(static_cast<size_t>(s.yuvStride) * lines, 0);
        s.contexts[0].output.assign(static_cast<size_t>(s.outputStride) * lines, 0);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    // The decoder works through these raw pointers, so the vectors must not be resized from here
    // on.
    macroblockScales = s.scales.data();
    macroblockTypes = s.types.data();
    motionVectors = s.vectors.data();
    std::memcpy(zigzag, kZigzagScan, 64);
    operationTree = new (std::nothrow) QordaHuffmanTree;
    operationModel = new (std::nothrow) KGLQordaSymbolStatistics;
    return operationTree != nullptr && operationModel != nullptr ? 0 : 1;
}

// Dequantises one macroblock, transforms its blocks and writes the samples into the context's yuv
// buffer. Lapped frames must visit macroblocks from left to right and top to bottom, as the
// overlap slots pass data from one to the next.
void KGLImageDecoder::PlaceMacroblock(const LossyFrame &frame, LossyRowContext &context, int32_t mx, int32_t my)
{
    LossyState &s = *m_lossy;
    const int32_t B = frame.perMacroblock;
    // Within a macroblock the bytes are interleaved by coefficient: first the DC of all B blocks,
    // then coefficient 1 of all B blocks, and so on.
    const uint8_t *bytes = context.symbolRow.data() + static_cast<size_t>(mx) * B * 64;
    const int8_t *scale = macroblockScales + 2 * (static_cast<size_t>(my) * frame.across + mx);

    // Effective tables of the two scale codes.
    uint16_t table[2][64];
    int right[2];
    for (int t = 0; t < 2; ++t) {
        // A scale code counts half steps: code 2n multiplies by 2^n and code 2n + 1 by 1.5 x 2^n.
        // Code 4 gives x4, code 5 gives (3 << 2) >> 1 = x6, and code -1 gives 3 >> 2, which is
        // x0.75.
        const int32_t code = scale[t];
        const int32_t half = code >> 1;
        const int32_t left = std::max(half, 0);
        right[t] = std::min<int32_t>(half < 0 ? (code & 1) - half : (code & 1), 15);
        for (int k = 0; k < 64; ++k) {
            const uint32_t step = (baseTables[t * 64 + k] + 1u) * ((code & 1) ? 3u : 1u);
            // The table has 16-bit entries; a shift of 16 or more would push out all the bits, so
            // the entry is 0.
            table[t][k] = left >= 16 ? 0 : static_cast<uint16_t>(step << left);
        }
    }
    int8_t dc[16];
    for (int b = 0; b < B; ++b)
        dc[b] = static_cast<int8_t>(bytes[b]);
    if (!frame.lot) {
        // Each 2 x 2 group of one plane codes its later DC values against the first.
        int32_t firsts[4];
        const int groups = DcGroupFirsts(B, frame.sampling444, firsts);
        // Each of the three later blocks adds the first one's value, not a running sum: 10, 2, -1,
        // 0 becomes 10, 12, 9, 10.
        for (int g = 0; g < groups; ++g)
            for (int b = firsts[g] + 1; b < firsts[g] + 4; ++b)
                dc[b] = static_cast<int8_t>(dc[b] + dc[firsts[g]]);
    }
    for (int b = 0; b < B; ++b) {
        int16_t *block = context.blocks.data() + b * 64;
        // Chroma blocks use the second table: blocks 4 to 11 at full sampling, blocks 4 and 5 when
        // chroma is subsampled.
        const int t = frame.sampling444 ? (b >= 4 && b < 12 ? 1 : 0) : (b >= 4 && b < 6 ? 1 : 0);
        for (int k = 0; k < 64; ++k) {
            const int32_t coefficient = k == 0 ? dc[b] : static_cast<int8_t>(bytes[k * B + b]);
            // The product is cut to 16 bits before the right shift, so large values wrap. Swapping
            // the two steps would change the result.
            const int16_t product = static_cast<int16_t>(coefficient * table[t][k]);
            // k follows the scan order of the stream and the tables; zigzag gives the place in the
            // 8 x 8 block.
            block[zigzag[k]] = static_cast<int16_t>(product >> right[t]);
        }
    }

    // Transform and place every block: plane, position in the plane's 2 x 2
    // group (or one enlarged chroma block), overlap slots.
    const int32_t stride = s.yuvStride;
    const int32_t group = frame.groupStride * 8;
    const int32_t lineBase = frame.lot ? 0 : -my * 16; // the DCT buffer holds one row
    for (int b = 0; b < B; ++b) {
        int plane, i = 0, j = 0, slot;
        bool enlarged = false;
        if (frame.sampling444) {
            plane = b / 4;
            i = b & 1;
            j = (b >> 1) & 1;
            slot = 2 * plane;
        } else if (b < 4 || b >= 6) {
            plane = b < 4 ? 0 : 3;
            const int q = b < 4 ? b : b - 6;
            i = q & 1;
            j = q >> 1;
            slot = b < 4 ? 0 : 4;
        } else {
            plane = b - 3; // blocks 4 and 5: U and V
            enlarged = true;
            slot = plane + 1;
        }
        int16_t *block = context.blocks.data() + b * 64;
        if (frame.lot) {
            // Horizontal slots go by block line within the macroblock and are shared along the
            // row. Vertical slots also go by macroblock column, so they reach the row below.
            int16_t *h = s.horizontal.data() + static_cast<size_t>(slot + (enlarged ? 0 : j)) * 64;
            int16_t *v = s.vertical.data() +
                         (static_cast<size_t>(mx) * s.slotsPerMacroblock + slot + (enlarged ? 0 : i)) * 64;
            IntegerIlot8x8(block, h, v);
        } else {
            IntegerIdct8x8(block);
        }
        // Chroma is signed in any frame. In a difference frame all the planes hold signed
        // residuals.
        const bool isSigned = plane == 1 || plane == 2 || frame.difference;
        // Block position in 8-pixel units.
        int32_t bx, by;
        if (enlarged) {
            bx = 2 * (mx - (frame.lot ? 1 : 0));
            by = 2 * (my - (frame.lot ? 1 : 0));
        } else {
            // Lapped frames lag one macroblock under either sampling: the
            // first row and column only prime the overlap slots.
            const int32_t delay = frame.lot ? 2 : 0;
            bx = 2 * mx - delay + i;
            by = 2 * my - delay + j;
        }
        // The block is skipped only after its transform has run, because the transform also has to
        // fill the overlap slots for the neighbours.
        if (bx < 0 || by < 0)
            continue;
        // A subsampled chroma block covers the whole macroblock, so each sample is repeated over 2
        // x 2 pixels.
        const int32_t scaleUp = enlarged ? 2 : 1;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x) {
                const int32_t v = block[y * 8 + x];
                const uint8_t stored = isSigned ? ClampSigned(v) : ClampByte(v);
                for (int32_t dy = 0; dy < scaleUp; ++dy)
                    for (int32_t dx = 0; dx < scaleUp; ++dx) {
                        const int32_t px = bx * 8 + x * scaleUp + dx;
                        const int32_t py = by * 8 + y * scaleUp + dy + lineBase;
                        // With four planes a group has 32 bytes, so pixel 19 of plane 1 lands at 2
                        // x 32 + 8 + 3 = 75 in its line.
                        context.yuv[static_cast<size_t>(py) * stride + (px / 8) * group + plane * 8 + (px & 7)] = stored;
                    }
            }
    }
}

// Expects symbolRow and row of the context to be filled in already.
void KGLImageDecoder::DecodeLossyRow(const LossyFrame &frame, LossyRowContext &context)
{
    for (int32_t mx = 0; mx < frame.across; ++mx)
        PlaceMacroblock(frame, context, mx, context.row);
}

// The predictions of macroblock row `row` into output (16 lines from its
// first line), zero where a macroblock has none.
void KGLImageDecoder::PredictRow(const LossyFrame &frame, uint8_t *output, int32_t row)
{
    const LossyState &s = *m_lossy;
    const int32_t pitch = s.outputStride;
    uint8_t backward[16 * 64];
    for (int32_t mx = 0; mx < frame.across; ++mx) {
        uint8_t *o = output + mx * 64;
        // The grid of predictions covers only the visible image, which can be smaller than the
        // transform's grid. Macroblocks outside it get zeros.
        const Prediction *p =
            mx < frame.gridAcross && row < frame.gridDown ? &s.predictions[static_cast<size_t>(row) * frame.gridAcross + mx]
                                                          : nullptr;
        if (p != nullptr && p->forward) {
            FetchPrediction(*frame.forward, p->forwardX, p->forwardY, p->forwardMode, frame.flip, o, pitch);
            // With two sources the forward pixels are averaged with the backward ones, byte by
            // byte.
            if (p->backward) {
                FetchPrediction(*frame.backward, p->backwardX, p->backwardY, p->backwardMode, frame.flip, backward, 64);
                for (int32_t y = 0; y < 16; ++y)
                    for (int32_t x = 0; x < 64; ++x)
                        o[y * pitch + x] = Average(o[y * pitch + x], backward[y * 64 + x]);
            }
        } else if (p != nullptr && p->backward) {
            FetchPrediction(*frame.backward, p->backwardX, p->backwardY, p->backwardMode, frame.flip, o, pitch);
        } else {
            for (int32_t y = 0; y < 16; ++y)
                std::memset(o + y * pitch, 0, 64);
        }
    }
}

// Converts buffer lines first .. first + lines of a context into 32-bit
// pixels and stores them at the destination's image lines from imageLine.
void KGLImageDecoder::ConvertAndStore(const LossyFrame &frame, LossyRowContext &context, int32_t first, int32_t lines)
{
    const LossyState &s = *m_lossy;
    const int32_t group = frame.groupStride * 8;
    const int32_t width = frame.across * 16;
    for (int32_t l = first; l < first + lines; ++l) {
        const uint8_t *yuv = context.yuv.data() + static_cast<size_t>(l) * s.yuvStride;
        uint8_t *o = context.output.data() + static_cast<size_t>(l) * s.outputStride;
        for (int32_t x = 0; x < width; ++x, o += 4) {
            const uint8_t *g = yuv + (x / 8) * group + (x & 7);
            if (channelCount >= 3) {
                // Within a group plane 0 starts at byte 0, and U, V and the fourth plane at bytes
                // 8, 16 and 24.
                const int32_t u = static_cast<int8_t>(g[8]), v = static_cast<int8_t>(g[16]);
                if (!frame.difference) {
                    const int32_t y = g[0];
                    // Integer colour conversion: Y = 100, U = 8, V = -4 gives 100 + 14 = 114, 100
                    // - 0 = 100 and 100 - 6 = 94 for bytes 0, 1 and 2.
                    o[0] = ClampByte(y + ((7 * u) >> 2));
                    o[1] = ClampByte(y - ((3 * u + 6 * v) >> 3));
                    o[2] = ClampByte(y + ((3 * v) >> 1));
                    o[3] = g[24];
                } else {
                    const int32_t y = static_cast<int8_t>(g[0]), a = static_cast<int8_t>(g[24]);
                    // Residuals count double and are added to the prediction already in the
                    // output, so PredictRow must run first. Doubling inside the shift keeps the
                    // half steps: (14 x 1) >> 2 is 3, while 2 x (7 >> 2) is 2. A prediction of 100
                    // with Y = -3, U = 4 gives 100 - 6 + 14 = 108.
                    o[0] = ClampByte(o[0] + 2 * y + ((14 * u) >> 2));
                    o[1] = ClampByte(o[1] + 2 * y - ((6 * u + 12 * v) >> 3));
                    o[2] = ClampByte(o[2] + 2 * y + 3 * v);
                    o[3] = ClampByte(o[3] + 2 * a);
                }
            } else if (!frame.difference) {
                o[0] = o[1] = o[2] = g[0];
                o[3] = 255;
            } else {
                const int32_t y = static_cast<int8_t>(g[0]);
                for (int k = 0; k < 3; ++k)
                    o[k] = ClampByte(o[k] + 2 * y);
            }
        }
    }
    // Buffer line l holds image line l (lapped frames) or 16 x row + l.
    const int32_t imageFirst = frame.lot ? first : context.row * 16 + first;
    for (int32_t l = 0; l < lines; ++l) {
        const int32_t y = imageFirst + l;
        if (y >= frame.height)
            break;
        frame.store(context.output.data() + static_cast<size_t>(first + l) * s.outputStride,
                    frame.pixels + static_cast<intptr_t>(y) * frame.linePitch, frame.width, frame.pixelPitch);
    }
}

// Writes a copy of the finished frame shifted by half a pixel right and down. It quietly does
// nothing unless frame and companion both have 32-bit pixels and a companion was set.
void KGLImageDecoder::StoreHalfPel(const LossyFrame &frame)
{
    const LossyState &s = *m_lossy;
    const KovaraGL::KGLImageInfo &c = s.companionInfo;
    if (s.companion == nullptr || c.depth != 32 || frame.pixelPitch != 4 || c.pitchPixel != 4 || info.bitsPerPixel != 32)
        return;
    const int32_t w = std::min(frame.width, c.width), h = std::min(frame.height, c.height);
    if (w <= 0 || h <= 0)
        return;
    const bool swap = (c.format & KovaraGL::formatTypeMask) != (frame.format & KovaraGL::formatTypeMask);
    uint8_t *companionFirst = s.companion;
    int32_t companionPitch = c.pitchLine;
    // frame.pixels already follows the frame's row order, so for a flipped frame the companion is
    // walked from its last line upwards to match.
    if (frame.flip) {
        companionFirst += static_cast<intptr_t>(c.height - 1) * c.pitchLine;
        companionPitch = -companionPitch;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t *row = frame.pixels + static_cast<intptr_t>(y) * frame.linePitch;
        // On the last line and column these fall back to the pixel itself, so nothing outside the
        // shared area is read.
        const uint8_t *below = y + 1 < h ? row + frame.linePitch : row;
        uint8_t *d = companionFirst + static_cast<intptr_t>(y) * companionPitch;
        for (int32_t x = 0; x < w; ++x, d += 4) {
            const int32_t r = x + 1 < w ? 4 : 0;
            const uint8_t *p = row + x * 4, *q = below + x * 4;
            // The last column and the last line copy the frame's.
            for (int k = 0; k < 4; ++k)
                d[k] = y + 1 < h && r != 0 ? Average(Average(p[k], q[k]), Average(p[k + r], q[k + r])) : p[k];
            if (swap)
                std::swap(d[0], d[2]);
        }
    }
}

namespace {

// Row-parallel decoding of DCT frames: the coefficient bytes of each row
// are decoded in order under the procedure's lock; dequantisation,
// transforms, prediction, conversion and storing run on the workers.
class DecodeLossyLineProc : public KSystem::KParallelProcedure
{
public:
    using Run = std::function<void(KGLImageDecoder::LossyRowContext &)>;
    DecodeLossyLineProc(KGLHuffmanDecodeContext &coder, int32_t rows, uint32_t bytesPerRow, Run run)
        : m_coder(coder), m_rows(rows), m_bytesPerRow(bytesPerRow), m_run(std::move(run))
    {
    }
    bool NextWork(void *pContext) override;
    // The context still holds the row number and coefficient bytes that NextWork put there.
    void DoWork(void *pContext) override { m_run(*static_cast<KGLImageDecoder::LossyRowContext *>(pContext)); }
    bool Failed() const { return m_failed; }

private:
    KGLHuffmanDecodeContext &m_coder;
    int32_t m_rows;
    uint32_t m_bytesPerRow;
    Run m_run;
    int32_t m_next = 0;
    // Set once by the first row that fails. No further rows are handed out after that.
    bool m_failed = false;
};

} // namespace

bool DecodeLossyLineProc::NextWork(void *pContext)
{
    // Returning false tells the worker that no row is left for it.
    if (m_failed || m_next >= m_rows)
        return false;
    auto &context = *static_cast<KGLImageDecoder::LossyRowContext *>(pContext);
    // The Huffman code has no entry points for single rows, so rows must be read one after
    // another, whichever worker asks. The bytes go into the caller's own context, so the
    // transforms can then run at the same time as the next read.
    if (m_coder.DecodeHuffmanCodeBytes(context.symbolRow.data(), m_bytesPerRow) != m_bytesPerRow) {
        m_failed = true;
        return false;
    }
    context.row = m_next++;
    return true;
}

// Runs the steps of a lossy frame in stream order: header bytes, side information, rows. Returns
// 0, 1 on failure, or the value with which OnDecodedBlock stopped it.
int KGLImageDecoder::DecodeLossy(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels,
                                 KGLDecodeBitStream *bitStream, uint32_t flags)
{
    KGLHuffmanDecodeContext coder(bitStream);
    const uint32_t marker = coder.ReadBits(8);
    const uint32_t lossyFlags = coder.ReadBits(8);
    const uint32_t transformOverride = coder.ReadBits(8);
    // The fourth header byte is not used, but it must be read to reach the bit that follows.
    coder.ReadBits(8);

    // 1. The frame and its destination.
    LossyFrame frame;
    if (SetUpLossyFrame(imageInfo, pixels, flags, transformOverride, frame) != 0)
        return 1;
    if (coder.ReadBit() != 0 || marker != 40)
        return 1;
    // 2. The side information: base tables, scales, types and vectors.
    if (ReadLossySideInformation(coder, frame, lossyFlags) != 0)
        return 1;
    // 3. The predictions of a difference frame.
    if (frame.difference && PrepareLossyPrediction(imageInfo, pixels, frame) != 0)
        return 1;
    // 4. The rows.
    if (const int result = DecodeLossyRows(coder, frame))
        return result;
    // 5. The half-pel companion.
    const bool halfPel =
        (flags & qdiDecodeNoHalfPel) == 0 && ((flags & qdiDecodeForceHalfPel) != 0 || (lossyFlags & 4) != 0);
    // The flag against half-pel output wins over the one that forces it. Without the output the
    // companion is forgotten, so it has to be set again before a later frame can write one.
    if (!halfPel)
        m_lossy->companion = nullptr;
    else
        StoreHalfPel(frame);
    return 0;
}

// Fills the frame from the header, the flags and the destination's description, without reading
// the stream. It returns 1 for a destination or pixel format that cannot be used.
int KGLImageDecoder::SetUpLossyFrame(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels, uint32_t flags,
                                     uint32_t transformOverride, LossyFrame &frame)
{
    frame.lot = transformOverride != 1 && info.transformation == qdiTransformLot;
    frame.difference = (flags & qdiDecodeDifference) != 0;
    // A lapped image has one more macroblock column and row than it shows. If the frame switches
    // to the DCT they are left out: with blocksAcross = 4, a lapped frame has 4 across and a DCT
    // frame 3, and both show at most 48 pixels.
    const int32_t extra = info.transformation == qdiTransformLot && !frame.lot ? 1 : 0;
    frame.across = blocksAcross - extra;
    frame.down = blocksDown - extra;
    frame.perMacroblock = blocksPerMacroblock;
    frame.sampling444 = info.samplingFlags == qdiSampling444;
    frame.groupStride = channelCount == 3 ? 4 : channelCount;
    frame.format = imageInfo.format;
    // The buffers were sized from the header: a destination larger than its
    // padded size is refused.
    QDIImageView view;
    const int32_t imageAcross = frame.across - (frame.lot ? 1 : 0);
    const int32_t imageDown = frame.down - (frame.lot ? 1 : 0);
    if (SetUpImageView(imageInfo, pixels, flags, view) != 0 || view.width > imageAcross * 16 ||
        view.height > imageDown * 16)
        return 1;
    frame.store = GetLossyOutputFunction(imageInfo.format, imageInfo.depth, flags);
    if (frame.store == nullptr)
        return 1;
    frame.width = view.width;
    frame.height = view.height;
    frame.pixelPitch = view.pixelPitch;
    frame.linePitch = view.linePitch;
    frame.flip = view.flipped;
    frame.pixels = view.first;
    return 0;
}

// The reads must keep this order, as each part starts where the one before it ended. Each
// gamma-coded array is a run-length sequence of its own and needs its own StartRunLength.
int KGLImageDecoder::ReadLossySideInformation(KGLHuffmanDecodeContext &coder, LossyFrame &frame, uint32_t lossyFlags)
{
    KGLHuffmanDecodeContext::ResetTree(operationTree);
    if (coder.PrepareHuffmanTrees(0) != 0)
        return 1;
    for (uint8_t &b : baseTables) {
        const uint32_t v = coder.DecodeSymbol(operationTree);
        if (v > 0xFF)
            return 1;
        b = static_cast<uint8_t>(v);
    }
    coder.StartRunLength();
    const uint32_t macroblocks = static_cast<uint32_t>(frame.across * frame.down);
    if (coder.DecodeGammaCodeBytes(macroblockScales, 2 * macroblocks) != 2 * macroblocks)
        return 1;
    // Types and vectors cover only the visible image, while the scales above cover the transform's
    // whole grid. The destination was checked against that grid, so these counts fit the arrays.
    frame.gridAcross = (frame.width + 15) / 16;
    frame.gridDown = (frame.height + 15) / 16;
    const uint32_t n = static_cast<uint32_t>(frame.gridAcross * frame.gridDown);
    if (lossyFlags & 1) {
        coder.StartRunLength();
        if (coder.DecodeGammaCodeBytes(macroblockTypes, n) != n)
            return 1;
        coder.StartRunLength();
        if (coder.DecodeGammaCodeBytes(motionVectors, 4 * n) != 4 * n)
            return 1;
    } else if (frame.difference) {
        // A difference frame without coded motion is predicted from the same position in the
        // forward image. In a frame that is not a difference these arrays are not read.
        std::memset(macroblockTypes, qdiMacroblockForward, n);
        std::memset(motionVectors, 0, 4 * static_cast<size_t>(n));
    }
    return 0;
}

// Picks the reference images and turns the coded vectors into one Prediction per macroblock. It
// changes motionVectors in place, so it must run exactly once after they are read.
int KGLImageDecoder::PrepareLossyPrediction(const KovaraGL::KGLImageInfo &imageInfo, const uint8_t *pixels,
                                            LossyFrame &frame)
{
    LossyState &s = *m_lossy;
    if (s.hasForward)
    {
        frame.forward = &s.forward;
    }
    else
    {
        // Predict from the destination as it was before this frame: a
        // copy, since the frame overwrites it as it goes.
        const size_t lineBytes = static_cast<size_t>(std::abs(imageInfo.pitchLine));
        try
        {
            s.snapshot.resize(lineBytes * static_cast<size_t>(imageInfo.height));
        }
        catch (const std::bad_alloc &)
        {
            return 1;
        }
        const uint8_t *top = pixels;
        // With a negative pitch the first line lies highest in memory, so the copy starts from the
        // last line, which has the lowest address.
        if (imageInfo.pitchLine < 0)
            top += static_cast<intptr_t>(imageInfo.height - 1) * imageInfo.pitchLine;
        std::memcpy(s.snapshot.data(), top, s.snapshot.size());
        Reference &destination = frame.destination;
        destination.info = imageInfo;
        destination.info.width = frame.width;
        destination.pixels = s.snapshot.data();
        // Points at the first image line inside the copy again, so that the negative pitch kept in
        // info works there as well.
        if (imageInfo.pitchLine < 0)
            destination.pixels += static_cast<intptr_t>(imageInfo.height - 1) * lineBytes;
        destination.bgr = (imageInfo.format & KovaraGL::formatTypeMask) == KovaraGL::formatBGR;
        frame.forward = &destination;
    }
    frame.backward = s.hasBackward ? &s.backward : nullptr;
    // Vectors: each row adds the row above, then each macroblock its left neighbour.
    int8_t *mv = motionVectors;
    // Together the two passes undo a two-dimensional difference. For one component, the rows 1 2
    // and 3 4 become 1 2 and 4 6 after this pass, then 1 3 and 4 10 after the next. Sums wrap in 8
    // bits.
    for (int32_t my = 1; my < frame.gridDown; ++my)
        for (int32_t i = 0; i < frame.gridAcross * 4; ++i)
            mv[my * frame.gridAcross * 4 + i] =
                static_cast<int8_t>(mv[my * frame.gridAcross * 4 + i] + mv[(my - 1) * frame.gridAcross * 4 + i]);
    for (int32_t my = 0; my < frame.gridDown; ++my)
        for (int32_t mx = 1; mx < frame.gridAcross; ++mx)
            for (int k = 0; k < 4; ++k)
            {
                int8_t &v = mv[(my * frame.gridAcross + mx) * 4 + k];
                v = static_cast<int8_t>(v + mv[(my * frame.gridAcross + mx - 1) * 4 + k]);
            }
    for (int32_t my = 0; my < frame.gridDown; ++my)
        for (int32_t mx = 0; mx < frame.gridAcross; ++mx)
        {
            const size_t m = static_cast<size_t>(my) * frame.gridAcross + mx;
            const uint8_t type = macroblockTypes[m];
            const int8_t *v = mv + m * 4;
            Prediction &p = s.predictions[m];
            p = Prediction();
            const int32_t x = mx * 16, y = my * 16;
            auto place = [&](int32_t vx, int32_t vy, int32_t &sx, int32_t &sy, uint8_t &mode) {
                // The shift rounds down and the low bit adds the half pixel, also for negative
                // values: -3 gives -2 with a half step, which is -1.5.
                sx = x + (vx >> 1);
                sy = y + (vy >> 1);
                mode = static_cast<uint8_t>((vx & 1) | ((vy & 1) << 1));
                // A block that would leave the image falls back to its own position without motion
                // in both directions. At width 40, x = 16 and vx = 20 give 26 + 16 = 42 > 40, so
                // it is taken from 16. The extra column or line of a half-pixel mode is not tested
                // here; Reference::Pixel clamps it.
                if (sx < 0 || sy < 0 || sx + 16 > frame.width || sy + 16 > frame.height)
                {
                    sx = x;
                    sy = y;
                    mode = 0;
                }
            };
            if (type == qdiMacroblockForward || type == qdiMacroblockBidirectional)
            {
                p.forward = true;
                place(v[0], v[1], p.forwardX, p.forwardY, p.forwardMode);
            }
            // Without a backward image a bidirectional macroblock uses its forward half alone, and
            // a backward one gets no prediction.
            if (frame.backward != nullptr && (type == qdiMacroblockBackward || type == qdiMacroblockBidirectional))
            {
                p.backward = true;
                place(v[2], v[3], p.backwardX, p.backwardY, p.backwardMode);
            }
        }
    return 0;
}

// Uses the workers for DCT frames when there are several contexts. Otherwise it goes row by row in
// context 0, which is the only one with room for a whole lapped image.
int KGLImageDecoder::DecodeLossyRows(KGLHuffmanDecodeContext &coder, LossyFrame &frame)
{
    LossyState &s = *m_lossy;
    const uint32_t bytesPerRow = static_cast<uint32_t>(frame.perMacroblock) * 64 * static_cast<uint32_t>(frame.across);
    // DCT rows do not depend on each other once their bytes are read. Lapped rows need the overlap
    // slots of the row above, so they stay serial.
    if (!frame.lot && s.contexts.size() >= 2) {
        DecodeLossyLineProc procedure(coder, frame.down, bytesPerRow, [&](LossyRowContext &context) {
            DecodeLossyRow(frame, context);
            if (frame.difference)
                PredictRow(frame, context.output.data(), context.row);
            ConvertAndStore(frame, context, 0, 16);
        });
        void *contexts[kMaxLineContexts];
        for (size_t i = 0; i < s.contexts.size(); ++i)
            contexts[i] = &s.contexts[i];
        procedure.Execute(contexts, static_cast<unsigned int>(s.contexts.size()));
        return procedure.Failed() ? 1 : 0;
    }
    LossyRowContext &context = s.contexts[0];
    if (frame.lot)
        std::fill(s.vertical.begin(), s.vertical.end(), 0);
    for (int32_t row = 0; row < frame.down; ++row)
    {
        if (frame.lot)
            std::fill(s.horizontal.begin(), s.horizontal.end(), 0);
        if (coder.DecodeHuffmanCodeBytes(context.symbolRow.data(), bytesPerRow) != bytesPerRow)
            return 1;
        context.row = row;
        DecodeLossyRow(frame, context);
        if (!frame.lot)
        {
            if (frame.difference)
                PredictRow(frame, context.output.data(), row);
            ConvertAndStore(frame, context, 0, 16);
            const int32_t lines = std::min(16, frame.height - 16 * row);
            const int stop = OnDecodedBlock(KovaraGL::KGLImageRect{0, 16 * row, frame.width, lines});
            if (stop != 0)
                return stop;
        }
        else if (row > 0)
        {
            // A lapped row completes the image row above it, hence row - 1 and no call for the
            // first row. These calls report progress: the pixels are stored after the last row.
            const int stop = OnDecodedBlock(KovaraGL::KGLImageRect{0, 16 * (row - 1), frame.width, 16});
            if (stop != 0)
                return stop;
        }
    }
    if (frame.lot)
    {
        // The residual of the whole image is now in yuv, so the predictions for all rows are laid
        // out first and then added in a single conversion.
        if (frame.difference)
            for (int32_t row = 0; row < frame.down; ++row)
                PredictRow(frame, context.output.data() + static_cast<size_t>(row) * 16 * s.outputStride, row);
        context.row = 0;
        ConvertAndStore(frame, context, 0, std::min(frame.height, frame.down * 16));
    }
    return 0;
}

} // namespace Qorda
