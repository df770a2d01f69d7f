// The block geometry and lossless working state that the QDI decoder and
// encoder share: the header, its geometry, the prediction buffers, the
// arrangement tables and the operation tree or model of the adaptive coders.
#pragma once

#include "common/kovaragl/qdi_image_info.h"

#include <cstdint>

class QordaHuffmanTree;

namespace Qorda {

class KGLQordaSymbolStatistics;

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
    // The four arrangement tables of a block of side W and channel planes:
    // coded index n -> position in the block (plane, row, column).
    static void BuildArrangeTables(int32_t *const tables[4], int32_t side, int32_t channels);
    // The inter-channel decorrelation of operation bits 0-3 on planes of
    // area bytes: bits 2-3 name the source plane (1 to 3), bits 0-1 the
    // other planes it is added to (or, subtracting, taken from).
    static void Decorrelate(uint8_t *block, int32_t area, int code, bool subtract);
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
