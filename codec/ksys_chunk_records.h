// The two records of the chunk-file container, shared by both generations of
// chunk files (NMCFile and KSystem::KChunkFile).
//
// A container is a 64-byte file header followed by nested chunks; each chunk
// is a 16-byte chunk header (an 8-character id padded with spaces and the
// unsigned 64-bit length of the body that follows) and its body.  All
// numbers are little-endian; the records are stored and loaded field by
// field.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_little_endian.h"

namespace KSystem {

// The 64-byte file header.
struct NSL_EXPORT ChunkFileHeader
{
    enum : uint32_t
    {
        Size = 64,
        SignatureSize = 8,
        DescriptionSize = 48,
    };

    uint8_t m_signature[SignatureSize];
    uint32_t m_nVersion;
    uint32_t m_nReserved;
    // 8-bit text, NUL padded; not terminated when all 48 bytes are used.
    char m_description[DescriptionSize];

    void Store(uint8_t *pBytes) const;
    void Load(const uint8_t *pBytes);
};

// The 16-byte chunk header.
struct NSL_EXPORT ChunkHeader
{
    enum : uint32_t
    {
        Size = 16,
        IdSize = 8,
    };

    char m_id[IdSize];
    uint64_t m_nLength;

    void Store(uint8_t *pBytes) const;
    void Load(const uint8_t *pBytes);
};

// The standard signature: "Nolvi", 0x1A, 0, 0.
NSL_EXPORT extern const uint8_t g_kChunkFileSignature[ChunkFileHeader::SignatureSize];

// Little-endian helpers of the container's records.
namespace ChunkBytes {

inline uint32_t Load32(const uint8_t *p)
{
    return nsl::GetU32(p);
}

inline uint64_t Load64(const uint8_t *p)
{
    return static_cast<uint64_t>(Load32(p)) | (static_cast<uint64_t>(Load32(p + 4)) << 32);
}

inline void Store32(uint8_t *p, uint32_t v)
{
    nsl::PutU32(p, v);
}

inline void Store64(uint8_t *p, uint64_t v)
{
    Store32(p, static_cast<uint32_t>(v));
    Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// a + b, held at the 64-bit limits instead of wrapping, for seek targets
// formed from a caller's distance.
inline int64_t AddSaturated(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

} // namespace ChunkBytes

} // namespace KSystem
