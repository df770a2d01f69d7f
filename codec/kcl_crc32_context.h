// The running checksums of archive entries: the CRC-32 register and the
// XOR32 sum.
//
// CRC32Context runs the standard reflected CRC-32 (polynomial 0xEDB88320)
// over the bytes given, without an initial value or a final inversion of
// its own: the register is what the owner started it at, updated.  Started
// at 0xFFFFFFFF, the standard CRC-32 of the data is the complement of the
// register, which is what the engine stores.
//
// XOR32Context folds the bytes into the XOR of the data taken as
// consecutive little-endian 32-bit words, the last partial word filled with
// zero bytes at its top.  The byte lane carries over between calls, so the
// sum does not depend on how the data is split.
//
// Both are plain mix-ins without virtual operations; they carry run-time
// class records so that the stream classes built on them can answer for
// them.
#pragma once

#include "base/nsl_object.h"

namespace KovaraCL {

class NSL_EXPORT CRC32Context
{
    NSL_DECLARE_INTERFACE_CLASS(CRC32Context)

public:
    static const char *GetClassNameText() { return m_RuntimeClass.m_pszClassName; }

    // The register starts at 0xFFFFFFFF, the start of the standard CRC-32.
    CRC32Context() : m_nCRC32(0xFFFFFFFFu) {}
    explicit CRC32Context(uint32_t nRegister) : m_nCRC32(nRegister) {}

    // Runs the register over the bytes; returns the count.
    uint32_t Update(const void *pBytes, uint32_t nBytes);
    // Runs a register over the bytes without a context.
    static uint32_t UpdateRegister(uint32_t nRegister, const void *pBytes, uint32_t nBytes);
    // The standard CRC-32 of the bytes (started at all ones, complemented).
    static uint32_t Checksum(const void *pBytes, uint32_t nBytes)
    {
        return ~UpdateRegister(0xFFFFFFFFu, pBytes, nBytes);
    }
    // The 256-entry table of the polynomial.
    static const uint32_t *GetTable();

    // The register.
    uint32_t m_nCRC32;
};

class NSL_EXPORT XOR32Context
{
    NSL_DECLARE_INTERFACE_CLASS(XOR32Context)

public:
    static const char *GetClassNameText() { return m_RuntimeClass.m_pszClassName; }

    XOR32Context() : m_nXOR32(0), m_nXORLane(0) {}

    // Folds the bytes into the sum.
    void Update(const void *pBytes, uint32_t nBytes);

    // The sum, and the lane (0 to 3) of the next byte in its word.
    uint32_t m_nXOR32;
    uint32_t m_nXORLane;
};

} // namespace KovaraCL
