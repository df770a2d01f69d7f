// Builders of raw chunk-file bytes for the container tests, so readers can
// be fed exactly the layouts (and the damage) a case needs.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace chunk_bytes {

typedef std::vector<uint8_t> Bytes;

inline void Put32(Bytes &bytes, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void Put64(Bytes &bytes, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t Get32(const Bytes &bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | bytes.at(at + i);
    return v;
}

inline uint64_t Get64(const Bytes &bytes, size_t at)
{
    return Get32(bytes, at) | (static_cast<uint64_t>(Get32(bytes, at + 4)) << 32);
}

// A 64-byte file header with the standard signature.
inline Bytes FileHeader(uint32_t nVersion = 0x02000400, const char *pszDescription = "test",
                        uint32_t nReserved = 0)
{
    Bytes bytes = {'N', 'o', 'l', 'v', 'i', 0x1A, 0, 0};
    Put32(bytes, nVersion);
    Put32(bytes, nReserved);
    char description[48] = {};
    std::memcpy(description, pszDescription, std::min<size_t>(sizeof(description), std::strlen(pszDescription)));
    bytes.insert(bytes.end(), description, description + sizeof(description));
    return bytes;
}

// A chunk whose header claims the given length: the 8 id bytes as given
// (padded with spaces), the length and the body.
inline Bytes ChunkClaiming(const char *pszId, const Bytes &body, uint64_t nLength)
{
    Bytes bytes(8, ' ');
    std::memcpy(bytes.data(), pszId, std::min<size_t>(8, std::strlen(pszId)));
    Put64(bytes, nLength);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// A sound chunk: the header claims the body's length.
inline Bytes Chunk(const char *pszId, const Bytes &body)
{
    return ChunkClaiming(pszId, body, body.size());
}

inline Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace chunk_bytes
