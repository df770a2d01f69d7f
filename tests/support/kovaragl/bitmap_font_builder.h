// Builds bitmap-font files in memory for the tests and the mutation harness:
// the chunk-file header, "fontentr" entries with their index records and one
// "fontgrph" glyph chunk with glyph records at chosen offsets.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bitmap_font_builder {

using Bytes = std::vector<uint8_t>;

// Appends the low byte first on any host: 0x01020304 goes out as 04 03 02 01.
inline void Put32(Bytes &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes the low half before the high half, so the eight bytes together are little-endian too.
inline void Put64(Bytes &out, uint64_t v)
{
    Put32(out, static_cast<uint32_t>(v));
    Put32(out, static_cast<uint32_t>(v >> 32));
}

// Overwrites four bytes in place, growing the buffer with zeros when they reach past its end.
// Fields can therefore be set in any order, and gaps between them read as zero.
inline void Set32(Bytes &out, size_t at, uint32_t v)
{
    if (out.size() < at + 4)
        out.resize(at + 4, 0);
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline Bytes FileHeader()
{
    Bytes out = {'N', 'o', 'l', 'v', 'i', 0x1A, 0, 0};
    Put32(out, 1);
    Put32(out, 0);
    // Eight signature bytes and two words make 16 bytes; zeros fill the header up to 64, where the
    // first chunk starts.
    out.resize(64, 0);
    return out;
}

// Short ids are padded with spaces to eight bytes and longer ones are cut. nDeclared puts a length
// in the header that differs from the body's; ~0ull stands for the real length and so cannot
// itself be declared.
inline void Chunk(Bytes &out, const char *pszId, const Bytes &body, uint64_t nDeclared = ~0ull)
{
    char id[8];
    std::memset(id, ' ', 8);
    std::memcpy(id, pszId, std::strlen(pszId) < 8 ? std::strlen(pszId) : 8);
    out.insert(out.end(), id, id + 8);
    Put64(out, nDeclared == ~0ull ? body.size() : nDeclared);
    out.insert(out.end(), body.begin(), body.end());
}

struct Index
{
    uint32_t codeWord;
    uint32_t offset;
};

struct Entry
{
    uint32_t size = 24;
    uint32_t bitsPerPixel = 8;
    int32_t metrics[10] = {0, 20, 4, 1, 24, 24, 0, 0, 0, 0};
    std::vector<Index> index;
    // The count written; the index's own length when ~0.
    uint32_t declaredCount = ~0u;
};

// The fixed part takes 60 bytes and each index record 8, so two records give a body of 76.
// declaredCount changes only the number written, never how many records follow.
inline Bytes EntryBody(const Entry &entry)
{
    Bytes body;
    Put32(body, entry.size);
    Put32(body, 0);
    for (int32_t word : entry.metrics)
        Put32(body, static_cast<uint32_t>(word));
    Put32(body, 0);
    Put32(body, entry.bitsPerPixel);
    Put32(body, entry.declaredCount == ~0u ? static_cast<uint32_t>(entry.index.size()) : entry.declaredCount);
    for (const Index &record : entry.index) {
        Put32(body, record.codeWord);
        Put32(body, record.offset);
    }
    return body;
}

// Writes a glyph record at the offset of the glyph chunk body (growing it).
inline void Glyph(Bytes &glyphs, uint32_t offset, int32_t advance, int32_t x, int32_t y, uint32_t width,
                  uint32_t height, const Bytes &image)
{
    Set32(glyphs, offset, static_cast<uint32_t>(advance));
    Set32(glyphs, offset + 4, static_cast<uint32_t>(x));
    Set32(glyphs, offset + 8, static_cast<uint32_t>(y));
    Set32(glyphs, offset + 12, width);
    Set32(glyphs, offset + 16, height);
    // The image starts behind the five words, at offset + 20.
    if (glyphs.size() < offset + 20 + image.size())
        glyphs.resize(offset + 20 + image.size(), 0);
    std::memcpy(glyphs.data() + offset + 20, image.data(), image.size());
}

inline Bytes Font(const std::vector<Entry> &entries, const Bytes &glyphs, bool bGlyphChunk = true)
{
    Bytes out = FileHeader();
    for (const Entry &entry : entries)
        Chunk(out, "fontentr", EntryBody(entry));
    if (bGlyphChunk)
        Chunk(out, "fontgrph", glyphs);
    return out;
}

} // namespace bitmap_font_builder
