// The key state of the Crypt32 cipher.
//
// Data is enciphered in independent 32-byte blocks of eight little-endian
// 32-bit words: word i becomes (word XOR key word i) x multiplier, and the
// reading side undoes it with the inverse multiplier.  The key block comes
// from the password's UTF-8 bytes; the multiplier is drawn anew for every
// enciphered object and stored beside the data masked with the password's
// CRC-32.  Nothing checks the password: a wrong one gives garbled data.
//
// This is obfuscation, not protection.
//
// A plain mix-in without virtual operations; the cipher streams and files
// carry it as a base or a member and answer kind tests and casts for it.
#pragma once

#include "base/nsl_object.h"

namespace Qorda {

class NSL_EXPORT KGLSimpleCrypt32Context
{
    NSL_DECLARE_INTERFACE_CLASS(KGLSimpleCrypt32Context)

public:
    enum
    {
        BLOCK_SIZE = 32
    };

    // Only the count is set; SetPassword and one of the multiplier
    // operations make the state usable.
    KGLSimpleCrypt32Context();
    ~KGLSimpleCrypt32Context() {}

    // The class-name text of the record.
    static const char *GetClassNameText() { return m_RuntimeClass.m_pszClassName; }

    // Derives the password hash and the key block from the password's UTF-8
    // bytes (null or empty: no bytes, a zero key block and hash 0) and
    // empties the data block.  The multiplier is left as it is.
    void SetPassword(const wchar_t *pwszPassword);
    // Writing side: draws an odd multiplier A from the system's random
    // source, keeps its inverse for enciphering and returns A XOR the
    // password hash, the value to store beside the data.
    uint32_t MakeMaskedMultiplier();
    // Where new multipliers come from before the system's random source: a
    // process-wide routine (null: none) that answers true with the value
    // set, or false to fall through.  A seam for tests, so that two
    // enciphered objects can be compared byte for byte; set it while
    // nothing is being enciphered.  Returns the routine it replaces.
    typedef bool (*MultiplierHook)(uint32_t *pValue);
    static MultiplierHook SetMultiplierHook(MultiplierHook pfnHook);
    // Reading side: the multiplier becomes the stored value XOR the
    // password hash.
    void SetMaskedMultiplier(uint32_t nMaskedMultiplier);
    // Copies key block, password hash and multiplier.
    void CopyKey(const KGLSimpleCrypt32Context &context);

    // Appends min(count, room) bytes to the data block; returns that number.
    uint32_t FillBlock(const void *pBytes, uint32_t nCount);
    // Zero-fills the data block after the held bytes; the count stays.
    void PadBlock();
    bool IsBlockFull() const { return m_nCount >= BLOCK_SIZE; }
    uint32_t GetBlockCount() const { return m_nCount; }
    // Process the first ceil(held / 4) words in place, empty the block and
    // return the bytes produced (4 x ceil(held / 4)).  Bytes after the held
    // ones in the last word take part as they are: pad first.
    uint32_t EncryptBlock();
    uint32_t DecryptBlock();
    // Copies the 32-byte data block out; returns 32.
    uint32_t CopyBlockTo(void *pDestination) const;
    const uint8_t *GetBlock() const { return m_bytData; }

    uint32_t GetPasswordHash() const { return m_nPasswordHash; }
    uint32_t GetMultiplier() const { return m_nMultiplier; }
    const uint8_t *GetKeyBlock() const { return m_bytKey; }

    // Copies min(wanted, held) bytes from a buffer of deciphered bytes to
    // the caller's; returns that number.
    static uint32_t DeliverBytes(void *pDestination, uint32_t nWanted, const uint8_t *pHeld, uint32_t nHeld);

    // The inverse of an odd value modulo 2^32 (0 for an even one, which has
    // none).
    static uint32_t InverseMultiplier(uint32_t a);

protected:
    uint8_t m_bytData[BLOCK_SIZE];
    uint8_t m_bytKey[BLOCK_SIZE];
    uint32_t m_nPasswordHash;
    uint32_t m_nMultiplier;
    uint32_t m_nCount;

private:
    // Runs one transform over the held words.
    template <bool bEncrypt> uint32_t TransformBlock();
};

} // namespace Qorda
