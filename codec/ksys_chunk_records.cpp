/*
 * Converts the container's two headers between structs and fixed byte layouts, so struct padding
 * and host byte order never reach the file.
 */
#include "codec/ksys_chunk_records.h"

#include <cstring>

namespace KSystem {

const uint8_t g_kChunkFileSignature[ChunkFileHeader::SignatureSize] = {'N', 'o', 'l', 'v', 'i', 0x1A, 0, 0};

// Needs room for 64 bytes: signature at 0, version at 8, reserved word at 12, description from 16.
void ChunkFileHeader::Store(uint8_t *pBytes) const
{
    std::memcpy(pBytes, m_signature, SignatureSize);
    ChunkBytes::Store32(pBytes + 8, m_nVersion);
    ChunkBytes::Store32(pBytes + 12, m_nReserved);
    std::memcpy(pBytes + 16, m_description, DescriptionSize);
}

void ChunkFileHeader::Load(const uint8_t *pBytes)
{
    std::memcpy(m_signature, pBytes, SignatureSize);
    m_nVersion = ChunkBytes::Load32(pBytes + 8);
    m_nReserved = ChunkBytes::Load32(pBytes + 12);
    std::memcpy(m_description, pBytes + 16, DescriptionSize);
}

// A length of 300 is stored as 2C 01 and six zero bytes.
void ChunkHeader::Store(uint8_t *pBytes) const
{
    std::memcpy(pBytes, m_id, IdSize);
    ChunkBytes::Store64(pBytes + 8, m_nLength);
}

void ChunkHeader::Load(const uint8_t *pBytes)
{
    std::memcpy(m_id, pBytes, IdSize);
    m_nLength = ChunkBytes::Load64(pBytes + 8);
}

} // namespace KSystem
