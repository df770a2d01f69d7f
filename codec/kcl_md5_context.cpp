/*
 * Computes the MD5 digest of data handed over in pieces. Initialize sets the starting state,
 * Update gathers bytes into 64-byte blocks and passes full ones to Transform, and Finish pads the
 * remainder and adds the message length. The digest getters only read the state, so they give the
 * MD5 of the message once Finish has run. Fewer than 64 bytes wait in the block buffer between
 * calls, and both Update and Finish rely on that.
 */
#include "codec/kcl_md5_context.h"

#include "codec/ksys_chunk_records.h"
#include "common/kovara/ksys_string.h"

#include <cstring>

NSL_IMPLEMENT_INTERFACE_CLASS(KovaraCL::MD5Context)

namespace KovaraCL {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotate(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// The four auxiliary functions of the rounds.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
// Selects bit by bit: x where z is set, y where it is clear. F selects in the same way with x as
// the selector.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The sine-derived constants: the integer part of 2^32 * |sin(i + 1)|.
constexpr uint32_t kSine[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391,
};

// One step: a = b + ((a + f(b, c, d) + word + constant) <<< shift).
#define MD5_STEP(f, a, b, c, d, k, s, i) a = b + Rotate(a + f(b, c, d) + x[k] + kSine[i], s)

} // namespace

// Has to run again before another message: Finish leaves the padded state, the held count and the
// byte count in place.
void MD5Context::Initialize()
{
    m_nState[0] = 0x67452301u;
    m_nState[1] = 0xEFCDAB89u;
    m_nState[2] = 0x98BADCFEu;
    m_nState[3] = 0x10325476u;
    m_pBlockWords = nullptr;
    std::memset(m_bytBlock, 0, sizeof(m_bytBlock));
    m_nHeld = 0;
    m_nByteCount = 0;
}

// Reads exactly 64 bytes at pBlock, which may be the context's own buffer or the caller's data.
void MD5Context::Transform(const void *pBlock)
{
    const uint8_t *p = static_cast<const uint8_t *>(pBlock);
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = KSystem::ChunkBytes::Load32(p + 4 * i);
    // Points at the local array, so it is valid only during the steps and is cleared before
    // returning.
    m_pBlockWords = x;

    // Working copies, because the old state is still needed for the addition at the end.
    uint32_t a = m_nState[0], b = m_nState[1], c = m_nState[2], d = m_nState[3];

    // Round 1 takes the words in order. Instead of moving values, each step names the four
    // variables in rotated order, so every group of four brings them back to their places.
    MD5_STEP(F, a, b, c, d, 0, 7, 0);
    MD5_STEP(F, d, a, b, c, 1, 12, 1);
    MD5_STEP(F, c, d, a, b, 2, 17, 2);
    MD5_STEP(F, b, c, d, a, 3, 22, 3);
    MD5_STEP(F, a, b, c, d, 4, 7, 4);
    MD5_STEP(F, d, a, b, c, 5, 12, 5);
    MD5_STEP(F, c, d, a, b, 6, 17, 6);
    MD5_STEP(F, b, c, d, a, 7, 22, 7);
    MD5_STEP(F, a, b, c, d, 8, 7, 8);
    MD5_STEP(F, d, a, b, c, 9, 12, 9);
    MD5_STEP(F, c, d, a, b, 10, 17, 10);
    MD5_STEP(F, b, c, d, a, 11, 22, 11);
    MD5_STEP(F, a, b, c, d, 12, 7, 12);
    MD5_STEP(F, d, a, b, c, 13, 12, 13);
    MD5_STEP(F, c, d, a, b, 14, 17, 14);
    MD5_STEP(F, b, c, d, a, 15, 22, 15);

    // Round 2 takes word (5i + 1) mod 16 at step i: step 16 uses word 1, step 17 word 6.
    MD5_STEP(G, a, b, c, d, 1, 5, 16);
    MD5_STEP(G, d, a, b, c, 6, 9, 17);
    MD5_STEP(G, c, d, a, b, 11, 14, 18);
    MD5_STEP(G, b, c, d, a, 0, 20, 19);
    MD5_STEP(G, a, b, c, d, 5, 5, 20);
    MD5_STEP(G, d, a, b, c, 10, 9, 21);
    MD5_STEP(G, c, d, a, b, 15, 14, 22);
    MD5_STEP(G, b, c, d, a, 4, 20, 23);
    MD5_STEP(G, a, b, c, d, 9, 5, 24);
    MD5_STEP(G, d, a, b, c, 14, 9, 25);
    MD5_STEP(G, c, d, a, b, 3, 14, 26);
    MD5_STEP(G, b, c, d, a, 8, 20, 27);
    MD5_STEP(G, a, b, c, d, 13, 5, 28);
    MD5_STEP(G, d, a, b, c, 2, 9, 29);
    MD5_STEP(G, c, d, a, b, 7, 14, 30);
    MD5_STEP(G, b, c, d, a, 12, 20, 31);

    // Round 3 takes word (3i + 5) mod 16: step 32 uses word 5, step 33 word 8.
    MD5_STEP(H, a, b, c, d, 5, 4, 32);
    MD5_STEP(H, d, a, b, c, 8, 11, 33);
    MD5_STEP(H, c, d, a, b, 11, 16, 34);
    MD5_STEP(H, b, c, d, a, 14, 23, 35);
    MD5_STEP(H, a, b, c, d, 1, 4, 36);
    MD5_STEP(H, d, a, b, c, 4, 11, 37);
    MD5_STEP(H, c, d, a, b, 7, 16, 38);
    MD5_STEP(H, b, c, d, a, 10, 23, 39);
    MD5_STEP(H, a, b, c, d, 13, 4, 40);
    MD5_STEP(H, d, a, b, c, 0, 11, 41);
    MD5_STEP(H, c, d, a, b, 3, 16, 42);
    MD5_STEP(H, b, c, d, a, 6, 23, 43);
    MD5_STEP(H, a, b, c, d, 9, 4, 44);
    MD5_STEP(H, d, a, b, c, 12, 11, 45);
    MD5_STEP(H, c, d, a, b, 15, 16, 46);
    MD5_STEP(H, b, c, d, a, 2, 23, 47);

    // Round 4 takes word 7i mod 16: step 48 uses word 0, step 49 word 7.
    MD5_STEP(I, a, b, c, d, 0, 6, 48);
    MD5_STEP(I, d, a, b, c, 7, 10, 49);
    MD5_STEP(I, c, d, a, b, 14, 15, 50);
    MD5_STEP(I, b, c, d, a, 5, 21, 51);
    MD5_STEP(I, a, b, c, d, 12, 6, 52);
    MD5_STEP(I, d, a, b, c, 3, 10, 53);
    MD5_STEP(I, c, d, a, b, 10, 15, 54);
    MD5_STEP(I, b, c, d, a, 1, 21, 55);
    MD5_STEP(I, a, b, c, d, 8, 6, 56);
    MD5_STEP(I, d, a, b, c, 15, 10, 57);
    MD5_STEP(I, c, d, a, b, 6, 15, 58);
    MD5_STEP(I, b, c, d, a, 13, 21, 59);
    MD5_STEP(I, a, b, c, d, 4, 6, 60);
    MD5_STEP(I, d, a, b, c, 11, 10, 61);
    MD5_STEP(I, c, d, a, b, 2, 15, 62);
    MD5_STEP(I, b, c, d, a, 9, 21, 63);

    // The block's result is added to the state it started from, modulo 2^32, which chains the
    // blocks together.
    m_nState[0] += a;
    m_nState[1] += b;
    m_nState[2] += c;
    m_nState[3] += d;
    m_pBlockWords = nullptr;
}

void MD5Context::Update(const void *pBytes, uint32_t nCount)
{
    // Returns before the pointer is used, so an empty piece may come with a null pointer.
    if (nCount == 0)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(pBytes);
    // Counted here because nCount shrinks below, and the padding needs the length of the whole
    // message.
    m_nByteCount += nCount;
    // With 60 bytes held and 200 given, 4 complete the held block, 192 are transformed as three
    // blocks in place, and 4 are held for the next call.
    if (m_nHeld != 0) {
        const uint32_t nRoom = BLOCK_SIZE - m_nHeld;
        // Strictly less: a piece that exactly fills the block goes on to Transform, so the buffer
        // is not left full.
        if (nCount < nRoom) {
            std::memcpy(m_bytBlock + m_nHeld, p, nCount);
            m_nHeld += nCount;
            return;
        }
        std::memcpy(m_bytBlock + m_nHeld, p, nRoom);
        Transform(m_bytBlock);
        p += nRoom;
        nCount -= nRoom;
        m_nHeld = 0;
    }
    // Whole blocks are transformed where they lie; copying them through the
    // buffer first would give the same state.
    for (; nCount >= BLOCK_SIZE; p += BLOCK_SIZE, nCount -= BLOCK_SIZE)
        Transform(p);
    if (nCount != 0)
        std::memcpy(m_bytBlock, p, nCount);
    // Also set when nothing is left, so that the held count is 0 after a whole number of blocks.
    m_nHeld = nCount;
}

// Run once, after the last Update; a second call would transform padding again and change the
// digest.
void MD5Context::Finish()
{
    // Clears what earlier blocks left in the tail. The marker byte must follow, or this would wipe
    // it; it fits because at most 63 bytes are held.
    std::memset(m_bytBlock + m_nHeld, 0, BLOCK_SIZE - m_nHeld);
    m_bytBlock[m_nHeld] = 0x80;
    // With 55 bytes held the marker takes byte 55 and the length bytes 56 to 63, so one block is
    // enough. With 56 held only 7 bytes remain after the marker, and a second block is needed.
    if (m_nHeld >= BLOCK_SIZE - 8) {
        // No room for the length: it takes a block of its own.
        Transform(m_bytBlock);
        // The last 8 bytes need no clearing, as the length overwrites them.
        std::memset(m_bytBlock, 0, BLOCK_SIZE - 8);
    }
    // The length is stored in bits, lowest byte first: a 3-byte message gives 24, so 0x18 followed
    // by seven zero bytes.
    const uint64_t nBits = m_nByteCount * 8;
    for (int i = 0; i < 8; ++i)
        m_bytBlock[BLOCK_SIZE - 8 + i] = static_cast<uint8_t>(nBits >> (8 * i));
    Transform(m_bytBlock);
}

// Writes 16 bytes, each state word lowest byte first: 0x67452301 would come out as 01 23 45 67.
void MD5Context::GetDigest(uint8_t *pDigest) const
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            pDigest[4 * i + j] = static_cast<uint8_t>(m_nState[i] >> (8 * j));
}

// Gives 32 uppercase hexadecimal digits, or null when the string's buffer cannot be locked.
wchar_t *MD5Context::GetDigestString(KSystem::KString &str) const
{
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    uint8_t digest[DIGEST_SIZE];
    GetDigest(digest);
    wchar_t *pBuffer = str.LockBuffer(2 * DIGEST_SIZE);
    if (pBuffer == nullptr)
        return nullptr;
    for (int i = 0; i < DIGEST_SIZE; ++i) {
        // High half first, so the byte 0x3F reads "3F".
        pBuffer[2 * i] = kDigits[digest[i] >> 4];
        pBuffer[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    return str.UnlockBuffer(2 * DIGEST_SIZE);
}

} // namespace KovaraCL
