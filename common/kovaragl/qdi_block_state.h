// The block geometry and lossless working state that the QDI decoder and
// encoder share: the header, its geometry, the prediction buffers, the
// arrangement tables and the operation tree or model of the adaptive coders.
#pragma once

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/qdi_image_info.h"

#include <cstdint>
#include <new>

class QordaHuffmanTree;

namespace Qorda {

class KGLQordaSymbolStatistics;

// A frame's pixels as the codec walks them: the first line in the frame's
// row order, the width (twice the record's for side-by-side buffers) and
// height, and the pitches (the line pitch negative when the frame's rows
// run opposite to the buffer's lines).
struct QDIImageView
{
    uint8_t *first = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t linePitch = 0;
    int32_t pixelPitch = 0;
    bool flipped = false;
};

struct NSL_EXPORT QDIBlockState
{
    QDIBlockState() = default;
    ~QDIBlockState();
    QDIBlockState(const QDIBlockState &) = delete;
    QDIBlockState &operator=(const QDIBlockState &) = delete;

    // Frees the buffers, copies the header and sets the geometry: 0, or 1
    // when QDIComputeGeometry refuses it.
    int SetUpGeometry(const QDIImageInfo &header);
    // Allocates the column, line and block buffers (the block buffer always
    // has four planes, the missing ones 0), the arrangement tables, and for
    // version 0x00020200 the operation tree (Huffman) or model (arithmetic).
    // 0, or 1 without memory.
    int AllocateLosslessState();
    void FreeBlockState();
    // The view of a destination or source for one frame: its rows run
    // opposite to the buffer's lines when the header's height is negative,
    // unless flags has qdiDecodeInvertRows.  Also takes the pitches into
    // linePitch and pixelPitch.  0, or 1 for a buffer of no pixels.
    int SetUpImageView(const KovaraGL::KGLImageInfo &imageInfo, const void *pixels, uint32_t flags,
                       QDIImageView &view);
    // Pixel (x, y) of a view, y counted in the frame's row order.
    static uint8_t *LocateBlock(const QDIImageView &view, int64_t x, int64_t y)
    {
        return view.first + static_cast<intptr_t>(y * view.linePitch + x * view.pixelPitch);
    }
    // count zeroed elements (at least one), or null without memory.
    template <typename T> static T *AllocateZeroed(uint64_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            return nullptr;
        return new (std::nothrow) T[static_cast<size_t>(count == 0 ? 1 : count)]();
    }
    // The four arrangement tables of a block of side W and channel planes:
    // coded index n -> position in the block (plane, row, column).
    static void BuildArrangeTables(int32_t *const tables[4], int32_t side, int32_t channels);
    // The inter-channel decorrelation of operation bits 0-3 on planes of
    // area bytes: bits 2-3 name the source plane (1 to 3), bits 0-1 the
    // other planes it is added to (or, subtracting, taken from).
    static void Decorrelate(uint8_t *block, int32_t area, int code, bool subtract);
    // The first blocks of the 2 x 2 groups of one plane in a lossy
    // macroblock of perMacroblock blocks, whose DC values the DCT codes
    // against the group's first (the single 4:1:1 chroma blocks are in
    // none).  Returns the number of groups written to firsts.
    static int DcGroupFirsts(int32_t perMacroblock, bool sampling444, int32_t firsts[4]);
    // The zig-zag scan of the lossy coders' 8 x 8 blocks: entry n holds the
    // position row x 8 + column.
    static const uint8_t kZigzagScan[64];

    QDIImageInfo info;
    int32_t blockSide = 0;
    int32_t blockArea = 0;
    int32_t symbolsPerBlock = 0;
    int32_t channelCount = 0;
    int32_t blocksAcross = 0;
    int32_t blocksDown = 0;
    int32_t blocksPerMacroblock = 0; // lossy

    int32_t linePitch = 0;
    int32_t pixelPitch = 0;
    int32_t currentWidth = 0;
    int32_t currentHeight = 0;

    uint8_t *columnBuffer = nullptr; // channels x W: each row's last value of the previous block
    uint8_t *lineBuffer = nullptr;   // blocks across x W x channels: the previous block row's last rows
    uint8_t *blockBuffer = nullptr;  // four planes of W x W
    int32_t *arrangeTables[4] = {nullptr, nullptr, nullptr, nullptr};
    QordaHuffmanTree *operationTree = nullptr;
    KGLQordaSymbolStatistics *operationModel = nullptr;
};

} // namespace Qorda
