/*
 * Builds 256-entry byte maps and runs image bytes through them, one map per byte position of a
 * pixel. nglAdjustImageBrightness chains the two halves: it fills a table for each byte of the
 * source's pixel, then passes them to nglApplyToneTables. The grey conversion uses no table and
 * mixes the three colour bytes directly. Images are walked row by row through their own line
 * strides, so bytes past the last pixel of a row stay as they are.
 */
#include "kernels/ngl_tone_table.h"

namespace {

int32_t Clamp(int32_t v, int32_t low, int32_t high)
{
    return v < low ? low : (v > high ? high : v);
}

// False for a null image too, so callers that test this first may then dereference both.
bool SameSize(const NGL_IMAGE_INFO *a, const NGL_IMAGE_INFO *b)
{
    return a != nullptr && b != nullptr && a->width == b->width && a->height == b->height;
}

uint8_t *Row(const NGL_IMAGE_INFO *image, int32_t y)
{
    return image->pixels + int64_t(y) * image->bytesPerLine;
}

} // namespace

NSL_API int32_t nglMakeToneTable(uint8_t *table, int32_t value, int32_t type)
{
    if (table == nullptr)
        return 1;
    // Value 0 gives the identity for the other kinds; contrast is left out because its identity is
    // -256.
    if (value == 0 && type != NGL_TONE_CONTRAST)
    {
        for (int32_t i = 0; i < 256; ++i)
            table[i] = uint8_t(i);
        return 0;
    }
    switch (type)
    {
    case NGL_TONE_BRIGHTNESS:
        if (value > 0)
        {
            // Above 256 the factor 256 - value would turn negative. At 256 every entry is 255; at
            // 128 entry 0 becomes 127 and entry 255 becomes 254.
            value = value > 256 ? 256 : value;
            for (int32_t i = 0; i < 256; ++i)
                table[i] = uint8_t(((value - 1) * 256 + i * (256 - value)) >> 8);
        }
        else
        {
            value = value < -256 ? -256 : value;
            for (int32_t i = 0; i < 256; ++i)
                table[i] = uint8_t((i * (256 + value)) >> 8);
        }
        return 0;
    case NGL_TONE_CONTRAST: {
        value = Clamp(value, -256, 256);
        // The entry for i = 0. For -256 it is 0 and the slope is +1, giving i; for 256 it is 255,
        // giving 255 - i.
        const int32_t start = (value >> 1) + 128 - (value >= 0 ? 1 : 0);
        for (int32_t i = 0; i < 256; ++i)
            table[i] = uint8_t((start * 256 - i * value) >> 8);
        return 0;
    }
    case NGL_TONE_OFFSET:
        for (int32_t i = 0; i < 256; ++i)
            table[i] = uint8_t(Clamp(i + value, 0, 255));
        return 0;
    default:
        return 1;
    }
}

NSL_API int32_t nglApplyToneTables(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source,
                                   const uint8_t *table0, const uint8_t *table1,
                                   const uint8_t *table2, const uint8_t *table3)
{
    if (!SameSize(target, source))
        return 1;
    const uint8_t *tables[4] = {table0, table1, table2, table3};
    int32_t bytes;
    switch (source->bitsPerPixel)
    {
    case 8:
        bytes = 1;
        break;
    case 24:
        bytes = 3;
        break;
    case 32:
        bytes = 4;
        break;
    default:
        return 1;
    }
    // Only the tables this depth uses must exist, and nothing has been written yet when one is
    // missing.
    for (int32_t k = 0; k < bytes; ++k)
        if (tables[k] == nullptr)
            return 1;
    for (int32_t y = 0; y < source->height; ++y)
    {
        const uint8_t *s = Row(source, y);
        uint8_t *t = Row(target, y);
        for (int32_t x = 0; x < source->width; ++x)
            for (int32_t k = 0; k < bytes; ++k, ++s, ++t)
                *t = tables[k][*s];
    }
    return 0;
}

NSL_API int32_t nglAdjustImageBrightness(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source,
                                         int32_t value0, int32_t value1, int32_t value2,
                                         int32_t value3)
{
    // Tested here because the depth is read before nglApplyToneTables makes its own checks.
    if (source == nullptr)
        return 1;
    uint8_t tables[4][256];
    const int32_t values[4] = {value0, value1, value2, value3};
    const int32_t count = source->bitsPerPixel == 8 ? 1 : source->bitsPerPixel == 24 ? 3 : 4;
    for (int32_t k = 0; k < count; ++k)
        nglMakeToneTable(tables[k], values[k], NGL_TONE_BRIGHTNESS);
    return nglApplyToneTables(target, source, tables[0], tables[1], tables[2], tables[3]);
}

NSL_API int32_t nglMakeGrayImageFromRGB(NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *source)
{
    if (!SameSize(target, source) || (source->bitsPerPixel != 24 && source->bitsPerPixel != 32))
        return 1;
    const int32_t step = int32_t(source->bitsPerPixel) / 8;
    for (int32_t y = 0; y < source->height; ++y)
    {
        const uint8_t *s = Row(source, y);
        uint8_t *t = Row(target, y);
        for (int32_t x = 0; x < source->width; ++x, s += step, t += step)
        {
            // Weights 1, 3, 2 sum to 6, and 10922 / 65536 is about 1/6; 32768 rounds. White: 1530
            // * 10922 + 32768, shifted, gives 255.
            const uint8_t grey = uint8_t(((s[0] + 3 * s[1] + 2 * s[2]) * 10922 + 32768) >> 16);
            t[0] = t[1] = t[2] = grey;
        }
    }
    return 0;
}
