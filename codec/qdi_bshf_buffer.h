// The block-shuffle cipher of the previous generation's archive entries.
//
// Data is enciphered in 32-byte blocks: each of a block's 256 bits moves to
// a place chosen by a walk over the key, and no bit value changes.  The
// buffer holds the key and one block in each direction; the decode and
// encode contexts gather the bytes of a block into the input block, run
// EncodeBuffer or DecodeBuffer and take the output block.
//
// Bit i of a block (0 to 255) is bit 7 - (i mod 8) of byte i / 8: the most
// significant bit of each byte comes first.
//
// This is obfuscation, not protection.
#pragma once

#include "base/ngen_string.h"

class NSL_EXPORT QDIBshfBuffer : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(QDIBshfBuffer)

public:
    enum
    {
        BLOCK_SIZE = 32
    };

    QDIBshfBuffer();
    virtual ~QDIBshfBuffer();
    QDIBshfBuffer(const QDIBshfBuffer &) = delete;
    QDIBshfBuffer &operator=(const QDIBshfBuffer &) = delete;

    // Sets up the key from a password (null or empty: the default key).  A
    // key shorter than a block gets the separator byte and is then
    // stretched to 32 bytes; a longer one is used as it is.  The key
    // position returns to 0.  False, leaving no key, when the memory cannot
    // be had.
    bool SetPassword(const char *pszPassword);
    // True once a key is set up.
    bool HasKey() const { return m_strKey.GetLength() >= BLOCK_SIZE; }

    // Enciphers the input block into the output block with the key position
    // reached, then advances the key position by one (back to 0 at the
    // key's end), so equal blocks in a row encipher differently.  False
    // without a key.
    bool EncodeBuffer();
    // The inverse of EncodeBuffer for the block at the same key position.
    bool DecodeBuffer();

    uint8_t *GetInputBlock() { return m_bytInput; }
    const uint8_t *GetOutputBlock() const { return m_bytOutput; }
    const NString &GetKey() const { return m_strKey; }
    uint32_t GetKeyPosition() const { return m_nKeyPosition; }

    // The library's default key: one printable character (0x20 to 0x7E),
    // used for a null or empty password.  Data enciphered under one default
    // key deciphers only under the same.  False, keeping the old value, for
    // any other character.
    static bool SetDefaultKey(char ch);
    static char GetDefaultKey();

private:
    // Runs the place walk for the current block: aPlace[i] receives the bit
    // place P(i).  Advances the key position.
    void ComputePlaces(uint8_t *aPlace);
    // One block through the places, in either direction.
    bool MoveBits(bool bEncode);

    NString m_strKey;
    uint32_t m_nKeyPosition;
    uint8_t m_bytOutput[BLOCK_SIZE];
    uint8_t m_bytInput[BLOCK_SIZE];
    // One bit per place of a block, set once a place is taken.
    uint8_t m_bytUsed[BLOCK_SIZE];
};
