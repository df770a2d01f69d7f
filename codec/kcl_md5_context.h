// KovaraCL::MD5Context: the MD5 message digest (RFC 1321) over data given in
// pieces, with its 16-byte and its text form.
//
// Calling order: construct (or Initialize), Update any number of times,
// Finish, then GetDigest or GetDigestString.  Reuse needs Initialize first.
//
// MD5 serves as an identifier and a checksum here; it is not a defence
// against anyone who chooses the data.
//
// A plain class without virtual operations; it carries a run-time class
// record so that the script classes built on it can answer for it.
#pragma once

#include "base/nsl_object.h"

#include <cstdint>

namespace KSystem {
class KString;
}

namespace KovaraCL {

class NSL_EXPORT MD5Context
{
    NSL_DECLARE_INTERFACE_CLASS(MD5Context)

public:
    enum
    {
        BLOCK_SIZE = 64,
        DIGEST_SIZE = 16
    };

    static const char *GetClassNameText() { return m_RuntimeClass.m_pszClassName; }

    MD5Context() { Initialize(); }

    // The MD5 initial state; nothing held, nothing counted.
    void Initialize();
    // Adds the bytes to the message; a count of 0 does nothing.
    void Update(const void *pBytes, uint32_t nCount);
    // Pads the message with its length and runs the last transforms; the
    // state then holds the digest.  The held count and the byte count stay.
    void Finish();
    // The digest: the state words A, B, C, D, each little-endian.
    void GetDigest(uint8_t *pDigest) const;
    // Sets the string to the digest as 32 upper-case hexadecimal digits
    // (high nibble first, bytes in digest order) and returns its buffer.  A
    // string with room for more than 32 units keeps its buffer; a smaller
    // one gets a buffer of 33.  Null when the memory cannot be had.
    wchar_t *GetDigestString(KSystem::KString &str) const;
    // The MD5 compression function over one 64-byte block, added into the
    // state.
    void Transform(const void *pBlock);

    uint32_t m_nState[4];
    // The sixteen words of the block being transformed; null between
    // transforms.
    const uint32_t *m_pBlockWords;
    uint8_t m_bytBlock[BLOCK_SIZE];
    // Bytes in m_bytBlock not yet transformed (0 to 63).
    uint32_t m_nHeld;
    // Bytes added since Initialize.
    uint64_t m_nByteCount;
};

} // namespace KovaraCL
