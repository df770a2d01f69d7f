#include "codec/rsa96_crypt_context.h"

#include "base/nsl_charcode.h"
#include "codec/kcl_crc32_context.h"
#include "codec/kcl_system_random.h"
#include "codec/ksys_chunk_records.h"
#include "codec/qorda_cipher_settings.h"

NSL_IMPLEMENT_INTERFACE_CLASS(Qorda::RSA96CryptContext)

namespace Qorda {

namespace {

// The public exponent's lowest value, reached with a null password.
constexpr uint32_t kExponentBase = 0x10001;
// Key pairs tried before GenerateKey gives up.  A round fails only when the
// exponent shares a factor with p - 1 or q - 1 or the extended Euclidean
// coefficient comes out negative, about half the time, so this bound is
// never reached in practice; it only keeps a broken source from hanging
// the caller.
constexpr int kMaxKeyRounds = 64;
// Draws of the random source before a prime is given up for: a prime
// search passes 2^48 only from a start within a few hundred of it, and q
// equals p about once in 2^42 draws, so only a source that repeats itself
// exhausts this.
constexpr int kMaxDraws = 16;

// The low three words of a number XOR the low three mask words, as 12
// little-endian bytes.
void StoreMasked(const RSA96Number &x, const RSA96Number &mask, uint8_t *p)
{
    for (int i = 0; i < 3; ++i)
        KSystem::ChunkBytes::Store32(p + 4 * i, x.m_nWords[i] ^ mask.m_nWords[i]);
}

// 12 little-endian bytes XOR the mask's low three words, above them the
// mask's high words.
RSA96Number LoadMasked(const uint8_t *p, const RSA96Number &mask)
{
    RSA96Number x = mask;
    for (int i = 0; i < 3; ++i)
        x.m_nWords[i] = KSystem::ChunkBytes::Load32(p + 4 * i) ^ mask.m_nWords[i];
    return x;
}

} // namespace

RSA96CryptContext::RSA96CryptContext()
{
    m_BlockMask.SetValue(0);
    m_KeyMask.SetValue(0);
    m_PublicExponent.SetValue(0);
    m_PrivateExponent.SetValue(0);
    m_Modulus.SetValue(0);
}

void RSA96CryptContext::SetPassword(const wchar_t *pwszPassword)
{
    m_BlockMask.SetValue(0);
    m_KeyMask.SetValue(0);

    uint32_t x = 0;
    if (pwszPassword != nullptr && *pwszPassword != 0) {
        // Each UTF-16 unit is encoded on its own, as the Crypt32 key is.
        KovaraCL::CRC32Context crc;
        for (const wchar_t *p = pwszPassword; *p != 0; ++p) {
            x ^= static_cast<uint16_t>(*p);
            char unit[4];
            const int nBytes = nslEncodeUtf8(p, 1, unit, sizeof(unit));
            if (nBytes > 0)
                crc.Update(unit, static_cast<uint32_t>(nBytes));
        }
        const uint32_t r = crc.m_nCRC32;
        uint32_t *pBlock = m_BlockMask.m_nWords;
        uint32_t *pKey = m_KeyMask.m_nWords;
        pBlock[0] = QordaRSA96MaskStep(r, QORDA_RSA96_BLOCK_MASK_FACTORS[0]);
        pBlock[1] = QordaRSA96MaskStep(pBlock[0], QORDA_RSA96_BLOCK_MASK_FACTORS[1]);
        pBlock[2] = QordaRSA96MaskStep(pBlock[1], QORDA_RSA96_BLOCK_MASK_FACTORS[2]);
        pKey[0] = ~r;
        pKey[1] = QordaRSA96MaskStep(pKey[0], QORDA_RSA96_KEY_MASK_FACTORS[0]);
        pKey[2] = QordaRSA96MaskStep(pKey[1], QORDA_RSA96_KEY_MASK_FACTORS[1]);
    }

    // x is below 2^16, so the search starts in [65537, 131071] and ends
    // well inside 32 bits.
    uint32_t e = x | kExponentBase;
    while (!IsPrimeSmall(e))
        e += 2;
    m_PublicExponent.SetValue(e);
}

bool RSA96CryptContext::IsPrimeSmall(uint32_t n)
{
    return RSA96Number::IsPrime(RSA96Number::FromValue(n));
}

int RSA96CryptContext::MakeRandomPrime(RSA96Number *pPrime)
{
    RSA96Number limit;
    limit.SetValue(0);
    limit.m_nWords[1] = 1u << (PRIME_BITS - 32);
    for (int nDraw = 0; nDraw < kMaxDraws; ++nDraw) {
        uint8_t bytes[8];
        if (KovaraCL::FillSystemRandom(bytes, sizeof(bytes)) != 0)
            return 1;
        const uint32_t a = KSystem::ChunkBytes::Load32(bytes), b = KSystem::ChunkBytes::Load32(bytes + 4);
        RSA96Number p;
        p.SetValue((a ^ (b >> 16)) | 1);
        p.m_nWords[1] = (b >> 16) | 0x8000u;
        const RSA96Number two = RSA96Number::FromValue(2);
        while (p < limit && !RSA96Number::IsPrime(p))
            p.Add(two);
        if (p < limit) {
            *pPrime = p;
            return 0;
        }
    }
    return 1;
}

int RSA96CryptContext::GenerateKey(uint8_t *pMaskedKey)
{
    if (m_PublicExponent.IsZero())
        return 1;
    const RSA96Number one = RSA96Number::FromValue(1);
    for (int nRound = 0; nRound < kMaxKeyRounds; ++nRound) {
        RSA96Number p, q;
        if (MakeRandomPrime(&p) != 0)
            return 1;
        int nDraw = 0;
        do {
            if (++nDraw > kMaxDraws || MakeRandomPrime(&q) != 0)
                return 1;
        } while (q == p);

        const RSA96Number n = RSA96Number::Multiply(p, q);
        RSA96Number pMinusOne = p, qMinusOne = q;
        pMinusOne.Subtract(one);
        qMinusOne.Subtract(one);
        const RSA96Number phi = RSA96Number::Multiply(pMinusOne, qMinusOne);

        RSA96Number d, y;
        if (RSA96Number::ExtendedGcd(m_PublicExponent, phi, &d, &y) != one)
            d.SetValue(0);
        // A negative coefficient fails this test as well (its unsigned
        // reading is not the inverse), and another pair is drawn.
        RSA96Number check;
        RSA96Number::Divide(RSA96Number::Multiply(m_PublicExponent, d), phi, nullptr, &check);
        if (check != one)
            continue;

        m_Modulus = n;
        m_PrivateExponent = d;
        StoreMasked(m_Modulus, m_KeyMask, pMaskedKey);
        return 0;
    }
    return 1;
}

void RSA96CryptContext::SetPublicKey(const uint8_t *pMaskedKey)
{
    m_Modulus = LoadMasked(pMaskedKey, m_KeyMask);
}

int RSA96CryptContext::EncryptBlock(const uint8_t *pPlain, uint8_t *pCipher) const
{
    if (!HasModulus())
        return 1;
    RSA96Number m;
    m.SetValue(0);
    m.m_nWords[0] = KSystem::ChunkBytes::Load32(pPlain);
    m.m_nWords[1] = KSystem::ChunkBytes::Load32(pPlain + 4);
    m.m_nWords[2] = static_cast<uint32_t>(pPlain[8]) | (static_cast<uint32_t>(pPlain[9]) << 8) |
                    (static_cast<uint32_t>(pPlain[10]) << 16);
    StoreMasked(RSA96Number::PowerMod(m, m_PublicExponent, m_Modulus), m_BlockMask, pCipher);
    return 0;
}

int RSA96CryptContext::DecryptBlock(const uint8_t *pCipher, uint8_t *pPlain) const
{
    if (!HasPrivateKey())
        return 1;
    const RSA96Number m = RSA96Number::PowerMod(LoadMasked(pCipher, m_BlockMask), m_PrivateExponent, m_Modulus);
    KSystem::ChunkBytes::Store32(pPlain, m.m_nWords[0]);
    KSystem::ChunkBytes::Store32(pPlain + 4, m.m_nWords[1]);
    pPlain[8] = static_cast<uint8_t>(m.m_nWords[2]);
    pPlain[9] = static_cast<uint8_t>(m.m_nWords[2] >> 8);
    pPlain[10] = static_cast<uint8_t>(m.m_nWords[2] >> 16);
    return 0;
}

} // namespace Qorda
