// The bit-level cores shared by the coders of both generations: reading bits
// from a code-word register and the interleaved gamma code with its
// run-length blocks.
//
// A coder core is a template over its bit source or sink, so each code is
// written once and each generation supplies its own plumbing:
//   a bit source has m_nBitCount (bits left in the register, 0 to 32),
//   m_dwBitRegister (next bit on top) and FetchCodeWord() (0 when the
//   register holds bits afterwards, 1 at the end of the data);
//   a bit sink has PutBits(value, n): the top n bits of value (0 to 32),
//   0 on success, 1 on an output error.
// Bits run most significant first (the format of every entropy code).
#pragma once

#include "base/nsl_export.h"

namespace Qorda {
namespace Core {

// The next bit (0 or 1), or -1 at the end of the data (nothing consumed).
template <class Source> inline int TakeBit(Source &src)
{
    if (src.m_nBitCount == 0 && src.FetchCodeWord() != 0)
        return -1;
    --src.m_nBitCount;
    const int nBit = static_cast<int>(src.m_dwBitRegister >> 31);
    src.m_dwBitRegister <<= 1;
    return nBit;
}

// The next n bits (1 to 32) as a number, first bit most significant.  At the
// end of the data: false, with the bits gathered so far right-aligned.
template <class Source> inline bool TakeBits(Source &src, int n, uint32_t &dwValue)
{
    uint32_t v = 0;
    while (n > 0) {
        if (src.m_nBitCount == 0 && src.FetchCodeWord() != 0) {
            dwValue = v;
            return false;
        }
        const int k = n < src.m_nBitCount ? n : src.m_nBitCount;
        const uint32_t top = src.m_dwBitRegister >> (32 - k);
        v = k == 32 ? top : (v << k) | top;
        src.m_dwBitRegister = k == 32 ? 0 : src.m_dwBitRegister << k;
        src.m_nBitCount -= k;
        n -= k;
    }
    dwValue = v;
    return true;
}

// Value and length of the gamma codes that end within 8 bits following a
// leading 1 bit, indexed by those 8 bits (a length of 0 marks codes that run
// on), and 2 * floor(log2 n) + 1 for n below 256 (1 for 0 and 1).  Both
// follow from the coding rule and are built at compile time.
struct GammaTables
{
    struct Entry
    {
        uint8_t m_nValue;
        uint8_t m_nBits;
    };
    Entry m_decode[256];
    uint8_t m_lengths[256];

    constexpr GammaTables() : m_decode{}, m_lengths{}
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t dwBase = 2, r = 0;
            for (int nPair = 0; nPair < 4; ++nPair) {
                const uint32_t dwPair = (i >> (6 - 2 * nPair)) & 3;
                r = 2 * r + (dwPair >> 1);
                if ((dwPair & 1) == 0) {
                    m_decode[i] = Entry{static_cast<uint8_t>(dwBase + r), static_cast<uint8_t>(2 * nPair + 2)};
                    break;
                }
                dwBase <<= 1;
            }
            uint8_t nLog = 0;
            while (i >> (nLog + 1))
                ++nLog;
            m_lengths[i] = static_cast<uint8_t>(2 * nLog + 1);
        }
    }
};
inline constexpr GammaTables g_gammaTables{};

// Length in bits of the gamma code of n (1 for n = 0 or 1).
inline uint32_t GammaCodeLength(uint32_t n)
{
    if (n < 256)
        return g_gammaTables.m_lengths[n];
    uint32_t nLog = 8;
    while (nLog < 31 && (n >> (nLog + 1)) != 0)
        ++nLog;
    return 2 * nLog + 1;
}

// Decodes one gamma code: the value (1 or more), or 0 at the end of the data
// and for a code longer than any 32-bit value has.
template <class Source> uint32_t GetGammaCode(Source &src)
{
    const int nFirst = TakeBit(src);
    if (nFirst <= 0)
        return nFirst == 0 ? 1 : 0;
    if (src.m_nBitCount >= 8) {
        const GammaTables::Entry &e = g_gammaTables.m_decode[src.m_dwBitRegister >> 24];
        if (e.m_nBits != 0) {
            src.m_dwBitRegister <<= e.m_nBits;
            src.m_nBitCount -= e.m_nBits;
            return e.m_nValue;
        }
    }
    uint32_t dwBase = 2, r = 0;
    for (int nPairs = 1; nPairs <= 31; ++nPairs) {
        uint32_t dwPair;
        if (src.m_nBitCount >= 2) {
            dwPair = src.m_dwBitRegister >> 30;
            src.m_dwBitRegister <<= 2;
            src.m_nBitCount -= 2;
        } else if (!TakeBits(src, 2, dwPair)) {
            return 0;
        }
        r = 2 * r + (dwPair >> 1);
        if ((dwPair & 1) == 0)
            return dwBase + r;
        dwBase <<= 1;
    }
    return 0;
}

// Puts the gamma code of v (v = 0 is coded as 1).  0, or 1 on an output
// error.
template <class Sink> int PutGammaCode(Sink &sink, uint32_t v)
{
    if (v <= 1)
        return sink.PutBits(0, 1);
    int n = 31;
    while ((v >> n) == 0)
        --n;
    if (n <= 15) {
        uint32_t dwCode = 0;
        for (int i = n - 1; i >= 0; --i)
            dwCode = (dwCode << 2) | 2 | ((v >> i) & 1);
        dwCode <<= 1;
        const int nLength = 2 * n + 1;
        return sink.PutBits(dwCode << (32 - nLength), nLength);
    }
    for (int i = n - 1; i >= 0; --i) {
        const uint32_t dwPair = 2 | ((v >> i) & 1);
        if (sink.PutBits(dwPair << 30, 2) != 0)
            return 1;
    }
    return sink.PutBits(0, 1);
}

// State of a run-length gamma block being decoded.
struct GammaRunState
{
    // Non-zero while inside a non-zero run.
    int32_t m_nRunKind;
    // Values left in the current run.
    uint32_t m_dwRemaining;
};

// Starts a block: its first bit names the kind of the first run (non-zero at
// the end of the data).
template <class Source> void StartRunLength(Source &src, GammaRunState &state)
{
    state.m_nRunKind = TakeBit(src) != 0 ? 1 : 0;
    state.m_dwRemaining = 0;
}

// Decodes up to nCount values of a run-length gamma block into pValues
// (T = int8_t for the byte form, int16_t for the word form).  Returns the
// number stored; fewer at the end of the data or at a magnitude the form
// cannot hold.
template <class T, class Source>
uint32_t DecodeGammaRuns(Source &src, GammaRunState &state, T *pValues, uint32_t nCount)
{
    const uint32_t dwMask = sizeof(T) == 1 ? 0xFFu : 0xFFFFu;
    uint32_t nDone = 0;
    if (nCount == 0)
        return 0;
    if (state.m_dwRemaining == 0) {
        state.m_dwRemaining = GetGammaCode(src);
        if (state.m_dwRemaining == 0)
            return 0;
    }
    for (;;) {
        const uint32_t nWanted = nCount - nDone;
        const uint32_t m = nWanted < state.m_dwRemaining ? nWanted : state.m_dwRemaining;
        state.m_dwRemaining -= m;
        if (state.m_nRunKind != 0) {
            for (uint32_t i = 0; i < m; ++i) {
                const int nSign = TakeBit(src);
                const uint32_t dwMagnitude = nSign < 0 ? 0 : GetGammaCode(src);
                if ((dwMagnitude & dwMask) == 0)
                    return nDone;
                pValues[nDone++] =
                    static_cast<T>(nSign != 0 ? 0u - dwMagnitude : dwMagnitude);
            }
        } else {
            for (uint32_t i = 0; i < m; ++i)
                pValues[nDone++] = 0;
        }
        if (nDone == nCount) {
            if (state.m_dwRemaining == 0)
                state.m_nRunKind = state.m_nRunKind != 0 ? 0 : 1;
            return nDone;
        }
        state.m_nRunKind = state.m_nRunKind != 0 ? 0 : 1;
        state.m_dwRemaining = GetGammaCode(src);
        if (state.m_dwRemaining == 0)
            return nDone;
    }
}

// Codes one run-length gamma block of nCount values.  Returns the number of
// values consumed; on an output error the position reached.
template <class T, class Sink> uint32_t EncodeGammaRuns(Sink &sink, const T *pValues, uint32_t nCount)
{
    if (nCount == 0)
        return 0;
    if (sink.PutBits(pValues[0] != 0 ? 0x80000000u : 0, 1) != 0)
        return 0;
    uint32_t i = 0;
    while (i < nCount) {
        uint32_t j = i;
        if (pValues[i] == 0) {
            while (j < nCount && pValues[j] == 0)
                ++j;
            if (PutGammaCode(sink, j - i) != 0)
                return i;
        } else {
            while (j < nCount && pValues[j] != 0)
                ++j;
            if (PutGammaCode(sink, j - i) != 0)
                return i;
            for (; i < j; ++i) {
                const int32_t v = pValues[i];
                const uint32_t dwMagnitude = static_cast<uint32_t>(v < 0 ? -v : v);
                if (sink.PutBits(v < 0 ? 0x80000000u : 0, 1) != 0 || PutGammaCode(sink, dwMagnitude) != 0)
                    return i;
            }
        }
        i = j;
    }
    return nCount;
}

// Exact length in bits of the run-length gamma block the values would make.
template <class T> uint32_t EstimateGammaRuns(const T *pValues, uint32_t nCount)
{
    if (nCount == 0)
        return 0;
    uint32_t dwBits = 1;
    uint32_t i = 0;
    while (i < nCount) {
        uint32_t j = i;
        const bool bZero = pValues[i] == 0;
        while (j < nCount && (pValues[j] == 0) == bZero)
            ++j;
        dwBits += GammaCodeLength(j - i);
        if (!bZero)
            for (; i < j; ++i) {
                const int32_t v = pValues[i];
                dwBits += 1 + GammaCodeLength(static_cast<uint32_t>(v < 0 ? -v : v));
            }
        i = j;
    }
    return dwBits;
}

} // namespace Core
} // namespace Qorda
