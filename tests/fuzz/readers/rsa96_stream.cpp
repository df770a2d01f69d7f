// Reader of the RSA96 decipher stream: any bytes as cipher text, read with
// two fixed receiving keys (no password, and a password's masks) through
// sources and readers of several piece sizes.  The seeds are plain texts
// enciphered by the engine's own cipher stream.
#include "fuzz_harness.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "codec/kgl_rsa96_stream.h"

#include <cstring>

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;
using Qorda::KGLDecryptRSA96InputStream;
using Qorda::KGLEncryptRSA96OutputStream;
using Qorda::RSA96CryptContext;
using Qorda::RSA96Number;

namespace {

const wchar_t kPassword[] = L"鍵のパスワード";

// A receiving key from two fixed primes, so that every run mutates the same
// seeds (key generation draws its primes from the system's random source).
class FixedKey : public RSA96CryptContext
{
public:
    // False when no key could be made from primes near the starts.
    bool Make(const wchar_t *pwszPassword, uint32_t nStartP, uint32_t nStartQ)
    {
        SetPassword(pwszPassword);
        const RSA96Number one = RSA96Number::FromValue(1);
        RSA96Number p = Prime48(nStartP);
        RSA96Number q = Prime48(nStartQ);
        for (int nRound = 0; nRound < 64; ++nRound) {
            const RSA96Number n = RSA96Number::Multiply(p, q);
            RSA96Number pMinusOne = p, qMinusOne = q;
            pMinusOne.Subtract(one);
            qMinusOne.Subtract(one);
            const RSA96Number phi = RSA96Number::Multiply(pMinusOne, qMinusOne);
            RSA96Number d, y;
            RSA96Number check;
            if (RSA96Number::ExtendedGcd(m_PublicExponent, phi, &d, &y) == one) {
                RSA96Number::Divide(RSA96Number::Multiply(m_PublicExponent, d), phi, nullptr, &check);
                if (check == one) {
                    m_Modulus = n;
                    m_PrivateExponent = d;
                    return true;
                }
            }
            // This pair does not give an inverse: the next prime after q.
            q.Add(RSA96Number::FromValue(2));
            q = NextPrime(q);
        }
        return false;
    }
    // The masked public key the sender is handed.
    void MaskedKey(uint8_t *pKey) const
    {
        for (int i = 0; i < 12; ++i)
            pKey[i] = static_cast<uint8_t>((m_Modulus.m_nWords[i / 4] ^ m_KeyMask.m_nWords[i / 4]) >> (8 * (i % 4)));
    }

private:
    // The first prime from 2^47 + start * 2^16 + 1 on.
    static RSA96Number Prime48(uint32_t nStart)
    {
        RSA96Number x = RSA96Number::FromValue((nStart << 16) | 1);
        x.m_nWords[1] = 0x8000 | (nStart >> 16);
        return NextPrime(x);
    }
    static RSA96Number NextPrime(RSA96Number x)
    {
        x.m_nWords[0] |= 1;
        while (!RSA96Number::IsPrime(x))
            x.Add(RSA96Number::FromValue(2));
        return x;
    }
};

// Everything the stream delivers over the cipher bytes, the source handing
// out nPiece bytes a read and the reader asking for nAsk at a time.
Fuzz::Bytes Decipher(const Fuzz::Bytes &cipher, const RSA96CryptContext &key, uint32_t nPiece, uint32_t nAsk,
                     Fuzz::Check &check)
{
    MemoryInput source(cipher, nPiece);
    KGLDecryptRSA96InputStream stream(&source);
    static_cast<RSA96CryptContext &>(stream) = key;
    Fuzz::Bytes out;
    Fuzz::Bytes buffer(nAsk + 1);
    // Each read delivers at least one byte until the end, so this bounds
    // the loop with room to spare.
    for (size_t nReads = 0; nReads <= cipher.size() + 1; ++nReads) {
        buffer[nAsk] = 0xA5;
        const uint32_t n = stream.Read(buffer.data(), nAsk);
        check.Expect(n <= nAsk, "more bytes than asked for");
        check.Expect(buffer[nAsk] == 0xA5, "a byte written past the read");
        if (n > nAsk)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
        if (n < nAsk) {
            check.Expect(stream.Read(buffer.data(), nAsk) == 0, "bytes after the end");
            return out;
        }
    }
    check.Fail(Fuzz::kindHang, "the stream never ends");
    return out;
}

class RSA96StreamReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "rsa96_stream"; }
    uint32_t SeedNumber() const override { return 0x5A96; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        m_bKeys = m_keys[0].Make(nullptr, 0x1234, 0x9876) && m_keys[1].Make(kPassword, 0x0F0F, 0x7777);
        m_seeds.clear();
        const uint32_t kSizes[] = {11, 12, 132, 133, 200};
        for (int nKey = 0; nKey < 2 && m_bKeys; ++nKey) {
            uint8_t key[12];
            m_keys[nKey].MaskedKey(key);
            for (uint32_t nSize : kSizes) {
                Fuzz::Bytes plain(nSize);
                for (uint32_t i = 0; i < nSize; ++i)
                    plain[i] = static_cast<uint8_t>(i * 29 + nSize + nKey);
                MemoryOutput sink;
                KGLEncryptRSA96OutputStream stream(&sink);
                stream.SetPassword(nKey == 0 ? nullptr : kPassword);
                stream.SetPublicKey(key);
                stream.Write(plain.data(), nSize);
                stream.Flush();
                // The receiver gets the sender's fill of the last block too.
                plain.resize((nSize + 10) / 11 * 11, 0xFF);
                m_seeds.push_back(SeedPlain{sink.m_data, plain, nKey});
                seeds.push_back(Fuzz::MakeSeed((nKey == 0 ? "plain key, " : "masked key, ") + std::to_string(nSize),
                                               sink.m_data));
            }
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        if (!m_bKeys) {
            check.Fail(Fuzz::kindResult, "no fixed key");
            return;
        }
        // Every block costs a modular power: a long mutant is read as its
        // first batches and the last cut block, so that one input stays
        // within its budget (batches beyond these meet no other code).
        Fuzz::Bytes bounded = input;
        if (bounded.size() > kLongest) {
            bounded.resize(kLongest);
            bounded.insert(bounded.end(), input.end() - input.size() % 12, input.end());
        }
        RunKeys(bounded, check);
    }

private:
    // More than 28 batches of cipher bytes.
    static const size_t kLongest = 4032;

    void RunKeys(const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        const size_t nExpected = input.size() / 12 * 11;
        for (int nKey = 0; nKey < 2; ++nKey) {
            const Fuzz::Bytes whole = Decipher(input, m_keys[nKey], 0xFFFFFFFFu, 4096, check);
            check.Expect(whole.size() == nExpected, "not 11 bytes for every whole block");
            // Any cut of the source and of the reads gives the same bytes
            // (one key is read in small pieces, the other at once).
            if (nKey == 1)
                check.Expect(Decipher(input, m_keys[nKey], 7, 5, check) == whole, "bytes differ with piece sizes");
            if (check.Intact()) {
                for (const SeedPlain &seed : m_seeds)
                    if (seed.nKey == nKey && seed.cipher == input)
                        check.Expect(whole == seed.plain, "seed not deciphered to its plain text");
            }
        }
        // Without a private key nothing is delivered.
        RSA96CryptContext sender;
        sender.SetPassword(nullptr);
        uint8_t key[12];
        m_keys[0].MaskedKey(key);
        sender.SetPublicKey(key);
        check.Expect(Decipher(input, sender, 0xFFFFFFFFu, 64, check).empty(), "deciphered without a private key");
    }

    struct SeedPlain
    {
        Fuzz::Bytes cipher;
        Fuzz::Bytes plain;
        int nKey;
    };
    FixedKey m_keys[2];
    bool m_bKeys = false;
    std::vector<SeedPlain> m_seeds;
};

Fuzz::Registration<RSA96StreamReader> s_rsa96;

} // namespace
