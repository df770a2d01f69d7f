// The Qorda arithmetic code core shared by both generations: a 16-bit range
// coder over adaptive frequency tables (Qorda::KGLQordaSymbolStatistics),
// coding bytes with one table per preceding byte and zero runs with a table
// of their own, and signed 16-bit values with an escape to two byte tables.
// Templates over the bit source and sink of codec/qorda_gamma_code.h; the
// byte and value loops also ask the sink HasFailed() so that an encoder
// stops at the first output error.
#pragma once

#include "codec/kgl_qorda_symbol_statistics.h"
#include "codec/qorda_gamma_code.h"

namespace Qorda {
namespace Core {

typedef KGLQordaSymbolStatistics Statistics;

struct ArithmeticDecoder
{
    // Code register C: the code value less the interval's low end.
    uint32_t m_dwCode;
    // Augend A: the interval width, 0x8000 to 0xFFFF between symbols.
    uint32_t m_dwAugend;
    // Zero values still owed from a decoded zero run.
    uint32_t m_dwOwedZeros;
    // Zero bits supplied after the end of the data.
    uint32_t m_dwTailBits;
};

struct ArithmeticEncoder
{
    // Low register L (16 bits plus a carry bit 16).
    uint32_t m_dwLow;
    uint32_t m_dwAugend;
    // The 16 code bits most recently shifted out of L, which a carry may
    // still change (plus a carry bit 16).
    uint32_t m_dwCarry;
    // -1: no bit held back; n >= 0: a 0 bit held back followed by n 1 bits.
    int32_t m_nPending;
};

// The tables of a Qorda context: 257 order-1 tables (the byte after each
// byte value, and table 256 after an escape-coded value) in one block after
// their pointer list, and the three auxiliary tables.
struct ArithmeticTables
{
    enum : uint32_t
    {
        tableCount = 257,
        wordTable = 256,
    };
    static constexpr size_t blockSize = tableCount * (sizeof(Statistics *) + sizeof(Statistics));

    Statistics **m_ppTables;
    Statistics *m_pFirstAux;
    Statistics *m_pSecondAux;
    Statistics *m_pThirdAux;
    Statistics *m_pCurrentTable;

    // Lays the order-1 block out (pBlock of blockSize bytes, or the present
    // block when null) and resets its tables; table 0 becomes current.
    NSL_EXPORT void PrepareOrderOne(void *pBlock);
    // Resets the three auxiliary tables.
    NSL_EXPORT void PrepareAuxiliary();
};

// Decoder limits on the zero bits supplied past the end of the data: the
// newer decoders go on for 255 of them, the previous generation's for none.
inline constexpr uint32_t newerTailBits = 255;

inline void ResetDecoderRegisters(ArithmeticDecoder &dec, uint32_t dwFirstBits)
{
    dec.m_dwCode = dwFirstBits;
    dec.m_dwAugend = 0xFFFF;
    dec.m_dwOwedZeros = 0;
    dec.m_dwTailBits = 0;
}

inline void ResetEncoderRegisters(ArithmeticEncoder &enc)
{
    enc.m_dwLow = 0;
    enc.m_dwAugend = 0xFFFF;
    enc.m_dwCarry = 0;
    enc.m_nPending = -1;
}

// A quotient held to 32 bits: larger ones lie beyond every table (whose
// counts sum to less than 2^32) either way.
inline uint32_t Wide(uint64_t v)
{
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Decodes one interval of table S: the entry number, or -1 when the data
// (and the tail bits allowed) ran out or the code value lies beyond the
// table (corrupt data).  A failed renormalisation leaves the augend below
// 0x8000, and every later call fails at once.  The entry is not counted.
template <class Source>
int32_t DecodeIndex(Source &src, ArithmeticDecoder &dec, const Statistics &S, uint32_t dwTailLimit)
{
    uint32_t A = dec.m_dwAugend;
    if (A < 0x8000)
        return -1;
    const uint32_t T = S.m_dwTotal;
    // The products are 64-bit in general; with 16-bit operands (always so
    // after the first symbol) they fit 32 bits, where the division is one
    // instruction instead of a library call.
    const bool bNarrow = (dec.m_dwCode | T) <= 0xFFFF;
    uint32_t v = bNarrow ? dec.m_dwCode * T / A : Wide(static_cast<uint64_t>(dec.m_dwCode) * T / A);
    // The entry whose interval holds v, two entries a step; the counts
    // passed sum to the interval's start.
    const uint32_t v0 = v;
    uint32_t i = 0;
    const uint32_t nEntries = S.m_dwEntryCount;
    const KGLQordaSymbolEntry *pEntries = S.m_entries;
    for (; i + 1 < nEntries; i += 2) {
        const uint32_t c0 = pEntries[i].m_wCount;
        if (v < c0)
            goto found;
        v -= c0;
        const uint32_t c1 = pEntries[i + 1].m_wCount;
        if (v < c1) {
            ++i;
            goto found;
        }
        v -= c1;
    }
    if (i == nEntries || v >= pEntries[i].m_wCount)
        return -1;
found:
    const uint32_t dwCum = v0 - v;
    const uint32_t c = pEntries[i].m_wCount;
    uint32_t C;
    if (bNarrow && (dwCum | A) <= 0xFFFF) {
        C = dec.m_dwCode - (dwCum * A + T - 1) / T;
        A = c * A / T;
    } else {
        C = dec.m_dwCode - static_cast<uint32_t>((static_cast<uint64_t>(dwCum) * A + T - 1) / T);
        A = static_cast<uint32_t>(static_cast<uint64_t>(c) * A / T);
    }
    while (A < 0x8000) {
        // Take as many bits at once as the register holds and the augend
        // needs; bit by bit across a word boundary and at the end.
        int k = 0;
        while ((A << k) < 0x8000)
            ++k;
        if (src.m_nBitCount >= k) {
            C = (C << k) | (src.m_dwBitRegister >> (32 - k));
            src.m_dwBitRegister <<= k;
            src.m_nBitCount -= k;
            A <<= k;
            break;
        }
        int nBit = TakeBit(src);
        if (nBit < 0) {
            if (dec.m_dwTailBits >= dwTailLimit) {
                dec.m_dwCode = C;
                dec.m_dwAugend = A;
                return -1;
            }
            ++dec.m_dwTailBits;
            nBit = 0;
        }
        A <<= 1;
        C = (C << 1) | static_cast<uint32_t>(nBit);
    }
    dec.m_dwCode = C & 0xFFFF;
    dec.m_dwAugend = A;
    return static_cast<int32_t>(i);
}

// DecodeIndex and then the entry's symbol counted: the symbol (the escape
// is -1), or failed = true.
template <class Source>
int32_t DecodeSymbol(Source &src, ArithmeticDecoder &dec, Statistics &S, uint32_t dwTailLimit, bool &bFailed)
{
    const int32_t i = DecodeIndex(src, dec, S, dwTailLimit);
    if (i < 0) {
        bFailed = true;
        return -1;
    }
    const int32_t nSymbol = S.m_entries[i].m_nSymbol;
    S.CountSymbol(i);
    bFailed = false;
    return nSymbol;
}

// Puts n bits of one value (the held-back bits are such runs).
template <class Sink> void PutRun(Sink &sink, uint32_t dwBit, int32_t n)
{
    const uint32_t dwWord = dwBit != 0 ? 0xFFFFFFFFu : 0;
    while (n > 0) {
        const int k = n > 32 ? 32 : n;
        sink.PutBits(dwWord, k);
        n -= k;
    }
}

// Codes entry i of table S whose interval starts at dwCum, then counts it.
template <class Sink>
void EncodeIndex(Sink &sink, ArithmeticEncoder &enc, Statistics &S, int32_t i, uint32_t dwCum)
{
    const uint32_t T = S.m_dwTotal;
    uint32_t A = enc.m_dwAugend;
    const uint32_t c = S.m_entries[i].m_wCount;
    uint32_t L;
    // 16-bit operands (the tables and registers keep them so) fit 32-bit
    // products, whose division is one instruction.
    if ((dwCum | A | T) <= 0xFFFF) {
        L = enc.m_dwLow + (dwCum * A + T - 1) / T;
        A = c * A / T;
    } else {
        L = enc.m_dwLow + static_cast<uint32_t>((static_cast<uint64_t>(dwCum) * A + T - 1) / T);
        A = static_cast<uint32_t>(static_cast<uint64_t>(c) * A / T);
    }
    uint32_t H = enc.m_dwCarry;
    if (L & 0x10000) {
        ++H;
        if (H & 0x10000) {
            // The carry turns the held 0 and its 1s into a 1 and 0s; the
            // last 0 is held back in turn.
            sink.PutBits(0x80000000u, 1);
            if (enc.m_nPending > 0) {
                PutRun(sink, 0, enc.m_nPending - 1);
                enc.m_nPending = 0;
            } else {
                enc.m_nPending = -1;
            }
            H &= 0xFFFF;
        }
        L &= 0xFFFF;
    }
    while (A < 0x8000) {
        A <<= 1;
        L <<= 1;
        H = (H << 1) | ((L >> 16) & 1);
        if (H & 0x10000) {
            ++enc.m_nPending;
        } else {
            if (enc.m_nPending >= 0) {
                sink.PutBits(0, 1);
                PutRun(sink, 1, enc.m_nPending);
            }
            enc.m_nPending = 0;
        }
        L &= 0xFFFF;
        H &= 0xFFFF;
    }
    enc.m_dwLow = L;
    enc.m_dwAugend = A;
    enc.m_dwCarry = H;
    S.CountSymbol(i);
}

// The first entry of symbol s (low 16 bits compared) and the start of its
// interval (the counts before it), or -1 when the table lacks it.
inline int32_t FindInterval(const Statistics &S, int32_t nSymbol, uint32_t &dwCum)
{
    const int16_t s = static_cast<int16_t>(nSymbol);
    const KGLQordaSymbolEntry *pEntries = S.m_entries;
    const int32_t nEntries = static_cast<int32_t>(S.m_dwEntryCount);
    uint32_t dwSum = 0;
    for (int32_t i = 0; i < nEntries; ++i) {
        if (pEntries[i].m_nSymbol == s) {
            dwCum = dwSum;
            return i;
        }
        dwSum += pEntries[i].m_wCount;
    }
    return -1;
}

// Codes symbol s (which the table must hold) through its first entry.
template <class Sink> void EncodeSymbol(Sink &sink, ArithmeticEncoder &enc, Statistics &S, int32_t nSymbol)
{
    uint32_t dwCum;
    const int32_t i = FindInterval(S, nSymbol, dwCum);
    if (i >= 0)
        EncodeIndex(sink, enc, S, i, dwCum & 0xFFFF);
}

// Ends the code: the held bits, then H's and L's 16 bits.  The caller then
// flushes the bit sink.
template <class Sink> void TerminateCode(Sink &sink, ArithmeticEncoder &enc)
{
    if (enc.m_nPending >= 0) {
        sink.PutBits(0, 1);
        PutRun(sink, 1, enc.m_nPending);
    }
    sink.PutBits(enc.m_dwCarry << 16, 16);
    sink.PutBits(enc.m_dwLow << 16, 16);
    enc.m_nPending = -1;
}

// Length of the run of zero values from i (at most 255).
template <class T> uint32_t ZeroRunFrom(const T *pValues, uint32_t i, uint32_t nCount)
{
    uint32_t j = i;
    while (j < nCount && j - i < 255 && pValues[j] == 0)
        ++j;
    return j - i;
}

// Codes bytes (T = uint8_t) or signed 16-bit values (T = int16_t), each in
// the table of the byte before it; after a zero the count of the zeros that
// follow in this call (at most 255) goes to the third auxiliary table.  A
// 16-bit value that is not a sign-extended byte is coded as the escape, then
// its high byte in the second and its low byte in the first auxiliary
// table, and table 256 codes what follows it.  Returns the count consumed
// (the position reached at an output error).
template <class T, class Sink>
uint32_t EncodeQordaValues(Sink &sink, ArithmeticEncoder &enc, ArithmeticTables &tables, const T *pValues, uint32_t nCount)
{
    uint32_t i = 0;
    while (i < nCount) {
        const uint32_t nStart = i;
        const uint32_t v = sizeof(T) == 1 ? static_cast<uint8_t>(pValues[i]) : static_cast<uint16_t>(pValues[i]);
        ++i;
        if (v >= 0x80 && v < 0xFF80 && sizeof(T) == 2) {
            EncodeSymbol(sink, enc, *tables.m_pCurrentTable, Statistics::escapeSymbol);
            EncodeSymbol(sink, enc, *tables.m_pSecondAux, static_cast<int32_t>(v >> 8));
            EncodeSymbol(sink, enc, *tables.m_pFirstAux, static_cast<int32_t>(v & 0xFF));
            tables.m_pCurrentTable = tables.m_ppTables[ArithmeticTables::wordTable];
        } else {
            EncodeSymbol(sink, enc, *tables.m_pCurrentTable, static_cast<int32_t>(v & 0xFF));
            tables.m_pCurrentTable = tables.m_ppTables[v & 0xFF];
            if (v == 0) {
                const uint32_t nRun = ZeroRunFrom(pValues, i, nCount);
                EncodeSymbol(sink, enc, *tables.m_pThirdAux, static_cast<int32_t>(nRun));
                i += nRun;
            }
        }
        if (sink.HasFailed())
            return nStart;
    }
    return nCount;
}

// Decodes up to nCount bytes or signed 16-bit values.  Returns the count
// stored; fewer when the code fails (end of data beyond the tail bits, or
// corrupt data).  In the byte form an escape stands as the byte 0xFF.
template <class T, class Source>
uint32_t DecodeQordaValues(Source &src, ArithmeticDecoder &dec, ArithmeticTables &tables, uint32_t dwTailLimit,
                           T *pValues, uint32_t nCount)
{
    uint32_t n = 0;
    bool bFailed;
    while (n < nCount) {
        if (dec.m_dwOwedZeros != 0) {
            const uint32_t k = nCount - n < dec.m_dwOwedZeros ? nCount - n : dec.m_dwOwedZeros;
            for (uint32_t i = 0; i < k; ++i)
                pValues[n + i] = 0;
            n += k;
            dec.m_dwOwedZeros -= k;
            continue;
        }
        const int32_t nSymbol = DecodeSymbol(src, dec, *tables.m_pCurrentTable, dwTailLimit, bFailed);
        if (bFailed)
            break;
        if (nSymbol < 0 && sizeof(T) == 2) {
            const int32_t nHigh = DecodeSymbol(src, dec, *tables.m_pSecondAux, dwTailLimit, bFailed);
            if (bFailed || nHigh < 0)
                break;
            const int32_t nLow = DecodeSymbol(src, dec, *tables.m_pFirstAux, dwTailLimit, bFailed);
            if (bFailed || nLow < 0)
                break;
            pValues[n++] = static_cast<T>((nHigh << 8) | nLow);
            tables.m_pCurrentTable = tables.m_ppTables[ArithmeticTables::wordTable];
            continue;
        }
        pValues[n++] = sizeof(T) == 1 ? static_cast<T>(nSymbol) : static_cast<T>(static_cast<int8_t>(nSymbol));
        tables.m_pCurrentTable = tables.m_ppTables[nSymbol & 0xFF];
        if ((nSymbol & 0xFF) == 0) {
            // The encoder never codes the escape here; taken as damage.
            const int32_t nRun = DecodeSymbol(src, dec, *tables.m_pThirdAux, dwTailLimit, bFailed);
            if (bFailed || nRun < 0)
                break;
            dec.m_dwOwedZeros = static_cast<uint32_t>(nRun);
        }
    }
    return n;
}

} // namespace Core
} // namespace Qorda
