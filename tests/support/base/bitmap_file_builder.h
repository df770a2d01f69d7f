// Bitmap (BMP) files built byte by byte for the icon file's tests and the
// mutation harness's icon reader.
#pragma once

#include "base/nsl_little_endian.h"

#include <cstdint>
#include <vector>

namespace bitmap_file_builder {

// A bitmap file of the given size and depth; colour bits follow the colour
// table (2^bits entries for 8 bits or less) with a recognisable pattern.
inline std::vector<uint8_t> MakeBitmap(int32_t nWidth, int32_t nHeight, uint16_t nBits, uint32_t nCompression = 0)
{
    const uint32_t nPalette = nBits <= 8 ? (1u << nBits) * 4 : 0;
    const uint32_t nRow = (nBits * static_cast<uint32_t>(nWidth) + 31) / 32 * 4;
    const uint32_t nImage = nRow * static_cast<uint32_t>(nHeight < 0 ? -nHeight : nHeight);
    std::vector<uint8_t> b(54 + nPalette + nImage);
    nsl::PutU16(&b[0], 0x4D42);
    nsl::PutU32(&b[2], static_cast<uint32_t>(b.size()));
    nsl::PutU32(&b[10], 54 + nPalette);
    nsl::PutU32(&b[14], 40);
    nsl::PutU32(&b[18], static_cast<uint32_t>(nWidth));
    nsl::PutU32(&b[22], static_cast<uint32_t>(nHeight));
    nsl::PutU16(&b[26], 1);
    nsl::PutU16(&b[28], nBits);
    nsl::PutU32(&b[30], nCompression);
    for (uint32_t i = 0; i < nPalette; ++i)
        b[54 + i] = static_cast<uint8_t>(i * 37 + 11);
    for (uint32_t i = 0; i < nImage; ++i)
        b[54 + nPalette + i] = static_cast<uint8_t>(i * 13 + 5);
    return b;
}

} // namespace bitmap_file_builder
