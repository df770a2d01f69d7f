// Buffers both QDI picture coders of the previous generation size from a
// header: arrays on the default engine heap, counted in 64 bits and held to
// the coders' limit, and the four lossless arrangement tables.
#pragma once

#include "base/nsl_heap.h"
#include "common/kovaragl/qdi_image_info.h"

#include <cstdint>

namespace QordaCoderBuffers {

// Reads the 68-byte header into info and checks it (QDIComputeGeometry,
// and a format type of colour 1 or grey 2): the channel count, 1 for grey
// and palette images (colour of at most 8 bits), 4 with the alpha flag,
// else 3; or 0 when the coders refuse the header.
inline int32_t ReadHeader(const uint8_t *pBytes, QDIImageInfo &info, QDIImageGeometry &geometry)
{
    info.Read(pBytes);
    const uint32_t nType = info.formatType & 0xFFFFFF;
    if ((nType != 1 && nType != 2) || QDIComputeGeometry(info, geometry) != 0)
        return 0;
    if (nType == 2 || info.bitsPerPixel <= 8)
        return 1;
    return (info.formatType & 0x4000000) != 0 ? 4 : 3;
}

// nCount zero-filled elements (at least one), or null above the limit or
// without memory.
template <class T> T *Allocate(uint64_t nCount, uint64_t nLimit = kQDIMaxBufferBytes)
{
    const uint64_t nBytes = (nCount == 0 ? 1 : nCount) * sizeof(T);
    if (nBytes > nLimit)
        return nullptr;
    return static_cast<T *>(nslHeapAllocate(nullptr, static_cast<uint32_t>(nBytes), 1));
}

template <class T> void Free(T *&p)
{
    if (p != nullptr)
        nslHeapFree(nullptr, const_cast<void *>(static_cast<const void *>(p)), 0);
    p = nullptr;
}

// The lossless arrangements of a block of c planes of w x w bytes: symbol
// k sits at position table[k] of the block (plane, row, column): plane by
// plane row by row, plane by plane column by column, pixel by pixel across
// and pixel by pixel down (the channels of a pixel one after another).
inline void BuildArrangementTables(uint32_t *const tables[4], int32_t w, int32_t c)
{
    const uint32_t area = static_cast<uint32_t>(w) * static_cast<uint32_t>(w);
    uint32_t k1 = 0, k2 = 0, k3 = 0;
    for (uint32_t i = 0; i < static_cast<uint32_t>(c) * area; ++i)
        tables[0][i] = i;
    for (int32_t p = 0; p < c; ++p)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t y = 0; y < w; ++y)
                tables[1][k1++] = p * area + y * w + x;
    for (int32_t y = 0; y < w; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t p = 0; p < c; ++p)
                tables[2][k2++] = p * area + y * w + x;
    for (int32_t x = 0; x < w; ++x)
        for (int32_t y = 0; y < w; ++y)
            for (int32_t p = 0; p < c; ++p)
                tables[3][k3++] = p * area + y * w + x;
}

} // namespace QordaCoderBuffers
