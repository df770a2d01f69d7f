// Qorda::RSA96CryptContext: the key state of the RSA96 cipher streams.
//
// RSA96 is textbook RSA on 11-byte blocks with a modulus of two random
// 48-bit primes (so between 2^94 and 2^96), every 12-byte cipher block and
// the handed-out public key XORed with masks derived from a password both
// sides share.  The receiving side sets the password, generates the key pair
// and hands out the 12-byte masked public key; the sending side sets the
// same password and that key and enciphers.
//
// This is obfuscation, not protection: a 96-bit modulus is factored in
// moments, the masks come from a CRC-32 of the password and the fill of the
// last block is fixed, so anyone holding the masked key and the data can
// read it.  Nothing in the engine relies on it for secrecy.
//
// Wire form: each cipher block is the little-endian 96-bit value
// (m^e mod n) XOR the block mask, m being the 11 plain bytes read as a
// little-endian number; the masked public key is the low 96 bits of n XOR
// the key mask, as three little-endian words.
//
// A plain mix-in without virtual operations; the cipher streams carry it as
// a base and answer kind tests and casts for it.
#pragma once

#include "base/nsl_object.h"
#include "codec/rsa96_number.h"

namespace Qorda {

class NSL_EXPORT RSA96CryptContext
{
    NSL_DECLARE_INTERFACE_CLASS(RSA96CryptContext)

public:
    enum
    {
        PLAIN_BLOCK = 11,
        CIPHER_BLOCK = 12,
        KEY_SIZE = 12,
        // The bits of each prime of the modulus.
        PRIME_BITS = 48
    };

    static const char *GetClassNameText() { return m_RuntimeClass.m_pszClassName; }

    // Every word of the key state zero.
    RSA96CryptContext();
    ~RSA96CryptContext() {}

    // Sets the block mask, the key mask and the public exponent from the
    // password (null or empty: zero masks and e = 65537).  The private
    // exponent and the modulus are left as they are.  Both sides call it
    // first, with the same password.
    void SetPassword(const wchar_t *pwszPassword);
    // Receiving side: makes a modulus and private exponent from two primes
    // drawn from the system's random source and writes the 12-byte masked
    // public key.  0 on success; 1 when no password has been set (no
    // exponent) or the random source fails (or repeats itself), which
    // leaves key and destination as they were.
    int GenerateKey(uint8_t *pMaskedKey);
    // Sending side: the modulus from a 12-byte masked public key.
    void SetPublicKey(const uint8_t *pMaskedKey);

    // Enciphers 11 plain bytes into 12 cipher bytes.  0 on success; 1 when
    // no modulus is set.
    int EncryptBlock(const uint8_t *pPlain, uint8_t *pCipher) const;
    // Deciphers 12 cipher bytes into 11 plain bytes.  0 on success; 1 when
    // no modulus or no private exponent is set.
    int DecryptBlock(const uint8_t *pCipher, uint8_t *pPlain) const;

    bool HasModulus() const { return !m_Modulus.IsZero(); }
    bool HasPrivateKey() const { return HasModulus() && !m_PrivateExponent.IsZero(); }
    const RSA96Number &GetBlockMask() const { return m_BlockMask; }
    const RSA96Number &GetKeyMask() const { return m_KeyMask; }
    const RSA96Number &GetPublicExponent() const { return m_PublicExponent; }
    const RSA96Number &GetPrivateExponent() const { return m_PrivateExponent; }
    const RSA96Number &GetModulus() const { return m_Modulus; }

    // RSA96Number::IsPrime on a 32-bit value; exact for every one.
    static bool IsPrimeSmall(uint32_t n);
    // A random prime in [2^47, 2^48): two 32-bit values a and b from the
    // system's random source give the odd start (a XOR (b >> 16)) | 1 in the
    // low word and (b >> 16) | 0x8000 above it, which is stepped by 2 to the
    // next prime (drawn again should it pass 2^48).  0 on success; 1 when
    // the random source fails or keeps giving starts that pass 2^48.
    static int MakeRandomPrime(RSA96Number *pPrime);

protected:
    // Three password words, then three zero words.
    RSA96Number m_BlockMask;
    RSA96Number m_KeyMask;
    RSA96Number m_PublicExponent;
    // Zero on the sending side.
    RSA96Number m_PrivateExponent;
    RSA96Number m_Modulus;
};

} // namespace Qorda
