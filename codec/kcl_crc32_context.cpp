/*
 * Keeps two running checksums whose state stays in the context between calls. For the CRC, tables
 * computed at compile time let the static register routine fold eight bytes a pass and finish the
 * rest singly; the member Update just applies it to the stored register. The XOR sum first
 * completes a word left open by an earlier call, then takes whole words, then leaves the next word
 * open.
 */
#include "codec/kcl_crc32_context.h"

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraCL::CRC32Context)
NSL_IMPLEMENT_INTERFACE_CLASS(KovaraCL::XOR32Context)

namespace KovaraCL {

namespace {

// Eight tables: table 0 is the usual byte table of the polynomial; table k
// advances a byte's contribution by k further zero bytes, so eight bytes are
// folded in with one look-up each (the same register as eight single steps).
struct CRCTables
{
    uint32_t m_table[8][256];

    constexpr CRCTables() : m_table()
    {
        // Eight shift steps for each byte value. For n = 128 seven shifts bring the bit down to 1,
        // and the eighth yields 0xEDB88320.
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            m_table[0][n] = c;
        }
        // Needs table 0 complete, because c & 0xFF may select any entry of it.
        for (uint32_t n = 0; n < 256; ++n) {
            for (int k = 1; k < 8; ++k) {
                const uint32_t c = m_table[k - 1][n];
                m_table[k][n] = (c >> 8) ^ m_table[0][c & 0xFF];
            }
        }
    }
};

constexpr CRCTables g_crcTables;

} // namespace

const uint32_t *CRC32Context::GetTable()
{
    return g_crcTables.m_table[0];
}

uint32_t CRC32Context::UpdateRegister(uint32_t nRegister, const void *pBytes, uint32_t nBytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    // A null pointer leaves the register as it was, whatever the count.
    if (p == nullptr)
        return nRegister;
    const auto &t = g_crcTables.m_table;
    uint32_t c = nRegister;
    uint32_t n = nBytes;
    while (n >= 8) {
        // Assembling the word from single bytes gives the same value on any byte order and needs
        // no alignment.
        const uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
        // The table number is the count of bytes still to follow in the group: p[0] has seven
        // after it and uses table 7, p[7] has none and uses table 0.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- != 0)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

uint32_t CRC32Context::Update(const void *pBytes, uint32_t nBytes)
{
    m_nCRC32 = UpdateRegister(m_nCRC32, pBytes, nBytes);
    return nBytes;
}

void XOR32Context::Update(const void *pBytes, uint32_t nBytes)
{
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    if (p == nullptr)
        return;
    uint32_t sum = m_nXOR32;
    // The mask keeps the shift below 32.
    uint32_t lane = m_nXORLane & 3;
    uint32_t n = nBytes;
    // With lane 2 and 7 bytes, two bytes finish the open word at shifts 16 and 24, four go in as a
    // word, and one is left at shift 0, so the lane ends at 1.
    while (n != 0 && lane != 0) {
        sum ^= static_cast<uint32_t>(*p++) << (8 * lane);
        lane = (lane + 1) & 3;
        --n;
    }
    while (n >= 4) {
        sum ^= static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        p += 4;
        n -= 4;
    }
    while (n != 0) {
        sum ^= static_cast<uint32_t>(*p++) << (8 * lane);
        lane = (lane + 1) & 3;
        --n;
    }
    m_nXOR32 = sum;
    m_nXORLane = lane;
}

} // namespace KovaraCL
