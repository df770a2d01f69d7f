#include "common/kovaragl/kgl_image_decoder.h"

#include "codec/kgl_huffman_context.h"
#include "codec/kgl_qorda_context.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLImageDecoder, NSLObject)

namespace Qorda {

namespace {

// The block buffer always has room for four planes (the missing ones stay
// 0), so a store function may read every plane its destination names.
constexpr int kStoredPlanes = 4;

template <typename T> T *Allocate(uint64_t count)
{
    return new (std::nothrow) T[static_cast<size_t>(count == 0 ? 1 : count)]();
}

inline uint8_t Sample(const KGLImageDecoder &d, int plane, int x, int y)
{
    return d.blockBuffer[plane * d.blockArea + y * d.blockSide + x];
}

template <typename Pixel> void ForEachPixel(KGLImageDecoder &d, Pixel pixel)
{
    for (int y = 0; y < d.currentHeight; ++y) {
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

template <int A, int B, int C, Fourth F, bool Add> void StoreBytes(KGLImageDecoder &d)
{
    ForEachPixel(d, [&](uint8_t *p, int x, int y) {
        const uint8_t v[4] = {Sample(d, A, x, y), Sample(d, B, x, y), Sample(d, C, x, y), Sample(d, 3, x, y)};
        const int n = F == fourthPlane ? 4 : 3;
        for (int i = 0; i < n; ++i)
            p[i] = Add ? static_cast<uint8_t>(p[i] + v[i]) : v[i];
        if (F == fourthOpaque)
            p[3] = 255;
    });
}

bool HeaderBytesAccepted(uint32_t codingVersion, uint32_t tableFlag, uint32_t encodeType, uint32_t bitCount)
{
    if (codingVersion != 1 && codingVersion != 8 && codingVersion != 16)
        return false;
    if (tableFlag != 0 || (encodeType & ~1u) != 0)
        return false;
    if (bitCount != (codingVersion == 1 ? 0u : 8u))
        return false;
    return codingVersion != 16 || encodeType == 0;
}

template <bool Add> int CombineImages(KovaraGL::KGLImageBuffer *destination, const KovaraGL::KGLImageBuffer *source)
{
    if (destination == nullptr || source == nullptr)
        return 3;
    if (destination->pitchPixel <= 2 || source->pitchPixel <= 2)
        return 3;
    KovaraGL::KGLImageBuffer to, from;
    const int clipped = KovaraGL::kglClipImageBuffers(&to, &from, destination, source, 0, 0, nullptr);
    if (clipped != 0)
        return clipped;
    if (to.ptrBuffer == nullptr || from.ptrBuffer == nullptr || to.width <= 0 || to.height <= 0)
        return 3;
    const int bytes = to.pitchPixel == 4 && from.pitchPixel == 4 ? 4 : 3;
    for (int32_t y = 0; y < to.height; ++y) {
        uint8_t *d = to.ptrBuffer + static_cast<intptr_t>(y) * to.pitchLine;
        const uint8_t *s = from.ptrBuffer + static_cast<intptr_t>(y) * from.pitchLine;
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

KGLImageDecoder::KGLImageDecoder() {}

KGLImageDecoder::~KGLImageDecoder()
{
    Release();
}

void KGLImageDecoder::Release()
{
    delete[] operationTable;
    delete[] columnBuffer;
    delete[] lineBuffer;
    delete[] blockBuffer;
    delete[] symbolBuffer;
    operationTable = columnBuffer = lineBuffer = blockBuffer = symbolBuffer = nullptr;
    for (int32_t *&table : arrangeTables) {
        delete[] table;
        table = nullptr;
    }
    delete operationTree;
    delete operationModel;
    operationTree = nullptr;
    operationModel = nullptr;
    m_initialized = false;
}

int KGLImageDecoder::Initialize(const QDIImageInfo &header)
{
    Release();
    info = header;
    QDIImageGeometry g;
    if (QDIComputeGeometry(header, g) != 0)
        return 1;
    blockSide = g.blockSide;
    blockArea = g.blockArea;
    symbolsPerBlock = g.symbolsPerBlock;
    channelCount = g.channelCount;
    blocksAcross = g.blocksAcross;
    blocksDown = g.blocksDown;
    if (!header.IsLossless())
        return 1; // lossy frames are not decoded by this build
    const uint64_t across = static_cast<uint64_t>(blocksAcross);
    operationTable = Allocate<uint8_t>(across * static_cast<uint64_t>(blocksDown));
    columnBuffer = Allocate<uint8_t>(static_cast<uint64_t>(channelCount) * blockSide);
    lineBuffer = Allocate<uint8_t>(across * blockSide * channelCount);
    blockBuffer = Allocate<uint8_t>(static_cast<uint64_t>(kStoredPlanes) * blockArea);
    symbolBuffer = Allocate<uint8_t>(symbolsPerBlock);
    bool ok = operationTable && columnBuffer && lineBuffer && blockBuffer && symbolBuffer;
    for (int32_t *&table : arrangeTables) {
        table = Allocate<int32_t>(symbolsPerBlock);
        ok = ok && table;
    }
    if (!ok) {
        Release();
        return 1;
    }
    BuildArrangeTables();
    if (header.version == qdiVersionLossless2) {
        if (header.architecture == qdiArchitectureHuffman)
            operationTree = new (std::nothrow) QordaHuffmanTree;
        else if (header.architecture == qdiArchitectureArithmetic)
            operationModel = new (std::nothrow) KGLQordaSymbolStatistics;
        if ((header.architecture == qdiArchitectureHuffman && operationTree == nullptr) ||
            (header.architecture == qdiArchitectureArithmetic && operationModel == nullptr)) {
            Release();
            return 1;
        }
    }
    m_initialized = true;
    return 0;
}

void KGLImageDecoder::BuildArrangeTables()
{
    const int w = blockSide, a = blockArea, channels = channelCount;
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < w; ++y)
            for (int x = 0; x < w; ++x) {
                const int position = c * a + y * w + x;
                arrangeTables[0][position] = position;
                arrangeTables[1][c * a + x * w + y] = position;
                arrangeTables[2][(y * w + x) * channels + c] = position;
                arrangeTables[3][(x * w + y) * channels + c] = position;
            }
}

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
    if (op == 0)
        return;

    // Bits 2-3 name the source plane, bits 0-1 the other planes it is added to.
    const int source = (op >> 2) & 3;
    const int targets = op & 3;
    if (source != 0 && targets != 0 && channelCount >= 3) {
        const int s = source - 1;
        const int others[2] = {s == 0 ? 1 : 0, s == 2 ? 1 : 2};
        for (int t = 0; t < 2; ++t) {
            if ((targets & (1 << t)) == 0)
                continue;
            uint8_t *target = blockBuffer + others[t] * a;
            const uint8_t *from = blockBuffer + s * a;
            for (int i = 0; i < a; ++i)
                target[i] = static_cast<uint8_t>(target[i] + from[i]);
        }
    }

    const int rows = channelCount * w;
    for (int r = 0; r < rows; ++r) {
        uint8_t *row = blockBuffer + r * w;
        if (op & 0x40) {
            row[0] = static_cast<uint8_t>(row[0] + columnBuffer[r]);
            for (int i = 1; i < w; ++i)
                row[i] = static_cast<uint8_t>(row[i] + row[i - 1]);
        }
        columnBuffer[r] = row[w - 1];
    }

    for (int c = 0; c < channelCount; ++c) {
        uint8_t *plane = blockBuffer + c * a;
        uint8_t *slice = lineBuffer + (static_cast<size_t>(blockIndex) * channelCount + c) * w;
        for (int i = 0; i < w; ++i)
            plane[i] = static_cast<uint8_t>(plane[i] + slice[i]);
        for (int k = 1; k < w; ++k)
            for (int i = 0; i < w; ++i)
                plane[k * w + i] = static_cast<uint8_t>(plane[k * w + i] + plane[(k - 1) * w + i]);
        std::memcpy(slice, plane + (w - 1) * w, static_cast<size_t>(w));
    }
}

KGLImageDecoder::LosslessOutputFunction KGLImageDecoder::GetLosslessOutputFunction(uint32_t format,
                                                                                   uint32_t bitsPerPixel,
                                                                                   uint32_t flags)
{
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
        if (bgr)
            return add ? StoreBytes<2, 1, 0, fourthNone, true> : StoreBytes<2, 1, 0, fourthOpaque, false>;
        return add ? StoreBytes<0, 1, 2, fourthNone, true> : StoreBytes<0, 1, 2, fourthOpaque, false>;
    default:
        return nullptr;
    }
}

int KGLImageDecoder::OnDecodedBlock(const KovaraGL::KGLImageRect &)
{
    return 0;
}

int KGLImageDecoder::DecodeImage(const KovaraGL::KGLImageInfo &imageInfo, void *pixels, KGLDecodeBitStream *bitStream,
                                 uint32_t flags)
{
    if (!m_initialized || pixels == nullptr || bitStream == nullptr)
        return 1;
    if (info.IsLossless())
        return DecodeLossless(imageInfo, static_cast<uint8_t *>(pixels), bitStream, flags);
    return 1;
}

int KGLImageDecoder::DecodeLossless(const KovaraGL::KGLImageInfo &imageInfo, uint8_t *pixels,
                                    KGLDecodeBitStream *bitStream, uint32_t flags)
{
    const bool thumbnail = (flags & qdiDecodeThumbnail) != 0;
    const int64_t imageHeight = info.height < 0 ? -static_cast<int64_t>(info.height) : info.height;
    // The destination must hold every pixel the frame stores.
    const int64_t neededWidth = thumbnail ? blocksAcross : info.width;
    const int64_t neededHeight = thumbnail ? blocksDown : imageHeight;
    int64_t destinationWidth = imageInfo.width;
    if (imageInfo.format & KovaraGL::formatFlagSideBySide)
        destinationWidth *= 2;
    if (destinationWidth < neededWidth || imageInfo.height < neededHeight)
        return 1;

    linePitch = imageInfo.pitchLine;
    pixelPitch = imageInfo.pitchPixel;
    if ((info.height < 0) != ((flags & qdiDecodeInvertRows) != 0)) {
        pixels += static_cast<intptr_t>(imageInfo.height - 1) * linePitch;
        linePitch = -linePitch;
    }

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
    const LosslessOutputFunction store = GetLosslessOutputFunction(imageInfo.format, imageInfo.depth, flags);
    if (store == nullptr)
        return 1;
    const int32_t architecture = info.architecture;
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
                operationTable[i] = static_cast<uint8_t>(gamma.ReadBits(4) + 0xC0);
            } else {
                const uint32_t op = gamma.DecodeSymbol(operationTree);
                if (op > 0xFF)
                    return 1;
                operationTable[i] = static_cast<uint8_t>(op);
            }
        }
    if (gamma.ReadBit() != 0)
        return 1;
    if (architecture == qdiArchitectureGamma) {
        if (encodeType & 1)
            gamma.StartRunLength();
    } else if (architecture == qdiArchitectureHuffman) {
        if (gamma.PrepareHuffmanTrees(1) != 0)
            return 1;
    } else if (arithmetic.PrepareDecoder() != 0) {
        return 1;
    }

    std::memset(lineBuffer, 0, static_cast<size_t>(blocksAcross) * blockSide * channelCount);
    const uint8_t fixedOp = (info.formatType & KovaraGL::formatTypeMask) == KovaraGL::formatGray ? 0xC0 : 0;
    const uint32_t n = static_cast<uint32_t>(symbolsPerBlock);
    for (int32_t by = 0; by < blocksDown; ++by) {
        std::memset(columnBuffer, 0, static_cast<size_t>(channelCount) * blockSide);
        const int64_t rowStep = thumbnail ? by : static_cast<int64_t>(by) * blockSide;
        destination = pixels + static_cast<intptr_t>(rowStep * linePitch);
        currentHeight = thumbnail ? 1 : static_cast<int32_t>(std::min<int64_t>(blockSide, imageHeight - rowStep));
        for (int32_t bx = 0; bx < blocksAcross; ++bx) {
            const int32_t x = thumbnail ? bx : bx * blockSide;
            currentWidth = thumbnail ? 1 : std::min(blockSide, info.width - x);
            uint8_t op = fixedOp;
            if (withTable) {
                op = operationTable[by * blocksAcross + bx];
            } else if (channelCount >= 3) {
                if (architecture == qdiArchitectureGamma) {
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
            if (decoded != n)
                return 1;
            RebuildBlock(op, bx);
            store(*this);
            const KovaraGL::KGLImageRect rect{x, static_cast<int32_t>(rowStep), currentWidth, currentHeight};
            const int stop = OnDecodedBlock(rect);
            if (stop != 0)
                return stop;
            destination += static_cast<intptr_t>(pixelPitch) * (thumbnail ? 1 : blockSide);
        }
    }
    return 0;
}

} // namespace Qorda
