#include "codec/kgl_simple_crypt32_context.h"

#include "codec/kcl_crc32_context.h"
#include "codec/kcl_randomizer.h"
#include "codec/kcl_system_random.h"
#include "codec/qorda_cipher_settings.h"

#include <cstring>

NSL_IMPLEMENT_INTERFACE_CLASS(Qorda::KGLSimpleCrypt32Context)

namespace Qorda {

namespace {

inline uint32_t LoadWord(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreWord(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The UTF-8 form of one UTF-16 unit, taken alone: a surrogate becomes a
// three-byte sequence of its own.  Returns the byte count.
inline uint32_t EncodeUnit(uint32_t c, uint8_t *p)
{
    if (c < 0x80) {
        p[0] = static_cast<uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        p[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        p[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    p[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    p[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
}

// A random 32-bit value from the system's random source; false when the
// source cannot be had.
bool DrawSystemRandom(uint32_t *pValue)
{
    uint8_t bytes[4];
    if (KovaraCL::FillSystemRandom(bytes, sizeof(bytes)) != 0)
        return false;
    *pValue = LoadWord(bytes);
    return true;
}

} // namespace

// The key state starts defined (zero key, hash 0, multiplier 1) so that a
// block processed before the set-up is merely unenciphered, never garbage.
KGLSimpleCrypt32Context::KGLSimpleCrypt32Context() : m_nPasswordHash(0), m_nMultiplier(1), m_nCount(0)
{
    std::memset(m_bytData, 0, sizeof(m_bytData));
    std::memset(m_bytKey, 0, sizeof(m_bytKey));
}

void KGLSimpleCrypt32Context::SetPassword(const wchar_t *pwszPassword)
{
    std::memset(m_bytKey, 0, sizeof(m_bytKey));
    m_nCount = 0;

    // The bytes are folded in as they are produced; the tail pass below
    // never reaches past the first 32 of them, so only those are kept.
    uint8_t aHead[BLOCK_SIZE];
    uint32_t n = 0;
    KovaraCL::CRC32Context crc;
    if (pwszPassword != nullptr) {
        for (const wchar_t *p = pwszPassword; *p != 0; ++p) {
            uint8_t unit[3];
            const uint32_t nBytes = EncodeUnit(static_cast<uint16_t>(*p), unit);
            crc.Update(unit, nBytes);
            for (uint32_t i = 0; i < nBytes; ++i, ++n) {
                const uint8_t b = static_cast<uint8_t>(~unit[i]);
                m_bytKey[n % BLOCK_SIZE] ^= b;
                if (n < BLOCK_SIZE)
                    aHead[n] = b;
            }
        }
    }
    // The standard CRC-32 of the bytes; 0 for none.
    m_nPasswordHash = ~crc.m_nCRC32;
    if (n == 0)
        return;

    uint8_t w = QORDA_CRYPT32_INITIAL_WEIGHT;
    uint32_t pos = 0;
    for (uint32_t k = n % BLOCK_SIZE; k < BLOCK_SIZE; ++k) {
        m_bytKey[k] ^= static_cast<uint8_t>(aHead[pos] * w);
        if (++pos == n) {
            pos = 0;
            w = static_cast<uint8_t>(w * QORDA_CRYPT32_WEIGHT_FACTOR + QORDA_CRYPT32_WEIGHT_ADDEND);
        }
    }
}

uint32_t KGLSimpleCrypt32Context::InverseMultiplier(uint32_t a)
{
    if ((a & 1) == 0)
        return 0;
    // Newton's iteration doubles the correct low bits each step: a is its
    // own inverse modulo 8, so four steps reach 32 bits.
    uint32_t x = a;
    for (int i = 0; i < 4; ++i)
        x *= 2 - a * x;
    return x;
}

namespace {
KGLSimpleCrypt32Context::MultiplierHook g_pfnMultiplierHook = nullptr;
} // namespace

KGLSimpleCrypt32Context::MultiplierHook KGLSimpleCrypt32Context::SetMultiplierHook(MultiplierHook pfnHook)
{
    const MultiplierHook pfnOld = g_pfnMultiplierHook;
    g_pfnMultiplierHook = pfnHook;
    return pfnOld;
}

uint32_t KGLSimpleCrypt32Context::MakeMaskedMultiplier()
{
    uint32_t a = 0;
    const MultiplierHook pfnHook = g_pfnMultiplierHook;
    if ((pfnHook == nullptr || !pfnHook(&a)) && !DrawSystemRandom(&a)) {
        // Without the system source the multiplier still has to differ
        // between objects: a clock-seeded generator stands in.
        KovaraCL::KCLRandomizer randomizer;
        randomizer.Randomize();
        a = randomizer.QuickInt(0);
    }
    a |= 1;
    m_nMultiplier = InverseMultiplier(a);
    return a ^ m_nPasswordHash;
}

void KGLSimpleCrypt32Context::SetMaskedMultiplier(uint32_t nMaskedMultiplier)
{
    m_nMultiplier = nMaskedMultiplier ^ m_nPasswordHash;
}

void KGLSimpleCrypt32Context::CopyKey(const KGLSimpleCrypt32Context &context)
{
    std::memcpy(m_bytKey, context.m_bytKey, sizeof(m_bytKey));
    m_nPasswordHash = context.m_nPasswordHash;
    m_nMultiplier = context.m_nMultiplier;
}

uint32_t KGLSimpleCrypt32Context::FillBlock(const void *pBytes, uint32_t nCount)
{
    const uint32_t nRoom = BLOCK_SIZE - m_nCount;
    const uint32_t n = nCount < nRoom ? nCount : nRoom;
    if (n != 0)
        std::memcpy(m_bytData + m_nCount, pBytes, n);
    m_nCount += n;
    return n;
}

void KGLSimpleCrypt32Context::PadBlock()
{
    std::memset(m_bytData + m_nCount, 0, BLOCK_SIZE - m_nCount);
}

template <bool bEncrypt> uint32_t KGLSimpleCrypt32Context::TransformBlock()
{
    const uint32_t nWords = (m_nCount + 3) / 4;
    for (uint32_t i = 0; i < nWords; ++i) {
        const uint32_t k = LoadWord(m_bytKey + 4 * i);
        const uint32_t v = LoadWord(m_bytData + 4 * i);
        StoreWord(m_bytData + 4 * i, bEncrypt ? (v ^ k) * m_nMultiplier : (v * m_nMultiplier) ^ k);
    }
    m_nCount = 0;
    return 4 * nWords;
}

uint32_t KGLSimpleCrypt32Context::EncryptBlock()
{
    return TransformBlock<true>();
}

uint32_t KGLSimpleCrypt32Context::DecryptBlock()
{
    return TransformBlock<false>();
}

uint32_t KGLSimpleCrypt32Context::DeliverBytes(void *pDestination, uint32_t nWanted, const uint8_t *pHeld,
                                               uint32_t nHeld)
{
    const uint32_t n = nWanted < nHeld ? nWanted : nHeld;
    std::memcpy(pDestination, pHeld, n);
    return n;
}

uint32_t KGLSimpleCrypt32Context::CopyBlockTo(void *pDestination) const
{
    std::memcpy(pDestination, m_bytData, BLOCK_SIZE);
    return BLOCK_SIZE;
}

} // namespace Qorda
