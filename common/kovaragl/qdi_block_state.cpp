/*
 * Keeps the header, block sizes and working buffers of one QDI image. SetUpGeometry stores the
 * header and the sizes derived from it; AllocateLosslessState and SetUpImageView both read what it
 * stored, so it has to run before either. The remaining public helpers are static and work on
 * their arguments alone, which lets lossless and lossy paths use them without any allocated state.
 */
#include "common/kovaragl/qdi_block_state.h"

#include "codec/kgl_qorda_symbol_statistics.h"
#include "codec/qorda_huffman_tree.h"

#include <new>

namespace Qorda {

namespace {

constexpr int kBlockPlanes = 4;

template <typename T> T *Allocate(uint64_t count)
{
    return QDIBlockState::AllocateZeroed<T>(count);
}

} // namespace

// The walk goes right before it goes down: entry 1 is row 0, column 1, entry 2 (8) is row 1,
// column 0, and entry 3 (16) is row 2, column 0.
const uint8_t QDIBlockState::kZigzagScan[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

QDIBlockState::~QDIBlockState()
{
    FreeBlockState();
}

void QDIBlockState::FreeBlockState()
{
    delete[] columnBuffer;
    delete[] lineBuffer;
    delete[] blockBuffer;
    columnBuffer = lineBuffer = blockBuffer = nullptr;
    for (int32_t *&table : arrangeTables) {
        delete[] table;
        table = nullptr;
    }
    // The header only forward-declares these two classes, so the deletes must stay where their
    // full definitions are included; deleting an incomplete type would skip its destructor.
    delete operationTree;
    delete operationModel;
    operationTree = nullptr;
    operationModel = nullptr;
}

int QDIBlockState::DcGroupFirsts(int32_t perMacroblock, bool sampling444, int32_t firsts[4])
{
    int count = 0;
    for (int32_t first = 0; first + 4 <= perMacroblock && count < 4; first += 4) {
        // In 4:1:1, blocks 4 and 5 are the single chroma blocks, so the second group starts at 6:
        // 10 blocks give firsts 0 and 6, 6 blocks give just 0. In 4:4:4, 12 blocks give 0, 4 and
        // 8.
        if (!sampling444 && first == 4)
            first = 6;
        if (first + 4 > perMacroblock)
            break;
        firsts[count++] = first;
    }
    return count;
}

int QDIBlockState::SetUpImageView(const KovaraGL::KGLImageInfo &imageInfo, const void *pixels, uint32_t flags,
                                  QDIImageView &view)
{
    view = QDIImageView();
    int64_t width = imageInfo.width;
    if (imageInfo.format & KovaraGL::formatFlagSideBySide)
        width *= 2;
    if (pixels == nullptr || width <= 0 || width > INT32_MAX || imageInfo.height <= 0 || imageInfo.pitchPixel <= 0)
        return 1;
    view.width = static_cast<int32_t>(width);
    view.height = imageInfo.height;
    view.pixelPitch = imageInfo.pitchPixel;
    view.linePitch = imageInfo.pitchLine;
    view.first = static_cast<uint8_t *>(const_cast<void *>(pixels));
    // Two reversals cancel out. When one remains, the view starts at the buffer's last line and
    // walks back: 480 lines of pitch 1920 start at offset 479 x 1920 = 919680 with pitch -1920.
    view.flipped = (info.height < 0) != ((flags & qdiDecodeInvertRows) != 0);
    if (view.flipped) {
        view.first += static_cast<intptr_t>(imageInfo.height - 1) * view.linePitch;
        view.linePitch = -view.linePitch;
    }
    linePitch = view.linePitch;
    pixelPitch = view.pixelPitch;
    return 0;
}

int QDIBlockState::SetUpGeometry(const QDIImageInfo &header)
{
    // The old buffers were sized for the old geometry, so they go first. After a refusal info
    // already holds the new header while the sizes do not, so don't allocate then.
    FreeBlockState();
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
    blocksPerMacroblock = g.blocksPerMacroblock;
    return 0;
}

int QDIBlockState::AllocateLosslessState()
{
    const uint64_t across = static_cast<uint64_t>(blocksAcross);
    columnBuffer = Allocate<uint8_t>(static_cast<uint64_t>(channelCount) * blockSide);
    lineBuffer = Allocate<uint8_t>(across * blockSide * channelCount);
    blockBuffer = Allocate<uint8_t>(static_cast<uint64_t>(kBlockPlanes) * blockArea);
    bool ok = columnBuffer && lineBuffer && blockBuffer;
    for (int32_t *&table : arrangeTables) {
        table = Allocate<int32_t>(symbolsPerBlock);
        ok = ok && table;
    }
    if (ok && info.version == qdiVersionLossless2) {
        if (info.architecture == qdiArchitectureHuffman)
            ok = (operationTree = new (std::nothrow) QordaHuffmanTree) != nullptr;
        else if (info.architecture == qdiArchitectureArithmetic)
            ok = (operationModel = new (std::nothrow) KGLQordaSymbolStatistics) != nullptr;
    }
    // Whatever was allocated before a failure stays owned by the members until FreeBlockState
    // runs.
    if (!ok)
        return 1;
    BuildArrangeTables(arrangeTables, blockSide, channelCount);
    return 0;
}

void QDIBlockState::BuildArrangeTables(int32_t *const tables[4], int32_t side, int32_t channels)
{
    const int w = side, a = side * side;
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < w; ++y)
            for (int x = 0; x < w; ++x) {
                // With side 2 and 3 channels, plane 1, row 0, column 1 is position 5: index 5 in
                // table 0 (by rows), 6 in table 1 (by columns), 4 in table 2 (channels
                // interleaved, by rows) and 7 in table 3 (interleaved, by columns).
                const int position = c * a + y * w + x;
                tables[0][position] = position;
                tables[1][c * a + x * w + y] = position;
                tables[2][(y * w + x) * channels + c] = position;
                tables[3][(x * w + y) * channels + c] = position;
            }
}

void QDIBlockState::Decorrelate(uint8_t *block, int32_t area, int code, bool subtract)
{
    const int source = (code >> 2) & 3, targets = code & 3;
    if (source == 0 || targets == 0)
        return;
    const int s = source - 1;
    // The two planes other than the source, in ascending order. Code 9 has source 2 and target bit
    // 0, so plane index 1 is applied to plane index 0.
    const int others[2] = {s == 0 ? 1 : 0, s == 2 ? 1 : 2};
    const uint8_t *from = block + s * area;
    for (int t = 0; t < 2; ++t) {
        if ((targets & (1 << t)) == 0)
            continue;
        uint8_t *target = block + others[t] * area;
        // Sums wrap modulo 256, and the source plane is not changed, so the same code with
        // subtract toggled restores the block: 250 + 10 gives 4, and 4 - 10 gives 250.
        for (int32_t i = 0; i < area; ++i)
            target[i] = static_cast<uint8_t>(subtract ? target[i] - from[i] : target[i] + from[i]);
    }
}

} // namespace Qorda
