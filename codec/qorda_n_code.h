// The Qorda-N code core shared by both generations: an adaptive context
// model of up to four preceding bytes coded with the Qorda arithmetic code,
// combined with copies of earlier data found through an index of the last
// 256 places where each byte value was appended.  Encoder and decoder hold
// the same state and change it in the same steps; that is the format.
#pragma once

#include "codec/qorda_arithmetic_code.h"

namespace Qorda {
namespace Core {

// The context tree: a root table and up to 2048 node tables numbered in
// creation order, reached through the tables' sub-entries.
struct QordaNModelBlock
{
    enum : uint32_t
    {
        maxNodes = 2048,
    };
    Statistics *m_pNodeArea;
    uint32_t m_dwNodeCount;
    uint32_t m_dwReserved[2];
    Statistics m_root;
    Statistics m_nodes[maxNodes];
};

// The last 256 window positions at which one byte value was appended.
struct QordaNIndexRow
{
    uint32_t m_dwCount;
    uint32_t m_dwPositions[256];
};

// Window of all bytes produced, with the last-byte index.
struct QordaNWindow
{
    enum : uint32_t
    {
        windowSize = 0x10000,
        windowMask = 0xFFFF,
    };
    uint8_t m_bytes[windowSize];
    QordaNIndexRow m_rows[256];
};

// Sub-entry shift and node creation threshold of each depth.
inline constexpr uint8_t g_qordaNShift[4] = {1, 3, 4, 5};
inline constexpr uint16_t g_qordaNThreshold[4] = {1, 8, 16, 32};

// The state both sides keep (the auxiliary tables and the arithmetic
// registers live with the coder).
struct QordaNState
{
    uint8_t m_history[4];
    uint32_t m_dwHistoryPosition;
    QordaNModelBlock *m_pModel;
    QordaNWindow *m_pWindow;
    uint32_t m_dwWindowPosition;

    // Resets the model, the history, the window and the index.
    NSL_EXPORT void Reset();

    uint8_t HistoryByte(uint32_t k) const { return m_history[(m_dwHistoryPosition + 3 - k) & 3]; }
    uint8_t LastByte() const { return m_pWindow->m_bytes[(m_dwWindowPosition - 1) & QordaNWindow::windowMask]; }

    void Append(uint8_t x)
    {
        m_history[m_dwHistoryPosition] = x;
        m_dwHistoryPosition = (m_dwHistoryPosition + 1) & 3;
        QordaNIndexRow &row = m_pWindow->m_rows[x];
        row.m_dwPositions[row.m_dwCount] = m_dwWindowPosition;
        row.m_dwCount = (row.m_dwCount + 1) & 0xFF;
        m_pWindow->m_bytes[m_dwWindowPosition] = x;
        m_dwWindowPosition = (m_dwWindowPosition + 1) & QordaNWindow::windowMask;
    }

    // The context table of the history h (position hp), and its depth.
    Statistics *FindContext(const uint8_t *h, uint32_t hp, uint32_t &nDepth) const
    {
        Statistics *pTable = &m_pModel->m_root;
        uint32_t d = 0;
        for (; d < 4; ++d) {
            const uint8_t b = h[(hp + 3 - d) & 3];
            const int32_t nChild = pTable->m_subEntries[b >> g_qordaNShift[d]].m_nChild;
            if (nChild < 0)
                break;
            pTable = &m_pModel->m_nodes[nChild];
        }
        nDepth = d;
        return pTable;
    }
    Statistics *FindContext(uint32_t &nDepth) const { return FindContext(m_history, m_dwHistoryPosition, nDepth); }

    // After a literal x coded in S at depth D (x already appended): counts
    // the sub-entry hit and creates a node table once the depth's threshold
    // is reached.
    void Grow(Statistics &S, uint32_t nDepth, uint8_t x)
    {
        // Once the model is full (or at the deepest table) nothing grows:
        // the common case on long inputs, decided here without a call.
        if (m_pModel->m_dwNodeCount < QordaNModelBlock::maxNodes && nDepth < 4)
            GrowModel(S, nDepth, x);
    }
    // Grow's work while the model still has room.
    NSL_EXPORT void GrowModel(Statistics &S, uint32_t nDepth, uint8_t x);
};

// Decoder side of a copy in progress and the end of the stream.
struct QordaNDecodeState
{
    uint32_t m_dwCopyLength;
    // Next window position to copy from; -1 when the copy repeats the last
    // byte.
    int32_t m_nCopySource;
    // Set by the end mark or a copy index that cannot be decoded.
    int32_t m_bEnd;
};

// Encoder flags: bit 0 copies through the last-byte index, bit 1 runs of the
// last byte.
enum : uint32_t
{
    qordaNCopies = 1,
    qordaNRuns = 2,
};

// Decodes up to nCount bytes.  Returns the bytes stored; 0 once the end flag
// is set.
template <class Source>
uint32_t DecodeQordaNBytes(Source &src, ArithmeticDecoder &dec, ArithmeticTables &tables, QordaNState &state,
                           QordaNDecodeState &ds, uint32_t dwTailLimit, uint8_t *pData, uint32_t nCount)
{
    uint32_t n = 0;
    bool bFailed;
    Statistics &root = state.m_pModel->m_root;
    while (n < nCount && ds.m_bEnd == 0) {
        if (ds.m_dwCopyLength != 0) {
            const uint32_t k = nCount - n < ds.m_dwCopyLength ? nCount - n : ds.m_dwCopyLength;
            if (ds.m_nCopySource >= 0) {
                uint32_t nSource = static_cast<uint32_t>(ds.m_nCopySource);
                for (uint32_t i = 0; i < k; ++i) {
                    const uint8_t x = state.m_pWindow->m_bytes[nSource];
                    nSource = (nSource + 1) & QordaNWindow::windowMask;
                    state.Append(x);
                    pData[n + i] = x;
                }
                ds.m_nCopySource = static_cast<int32_t>(nSource);
            } else {
                // A run repeats the last byte.
                const uint8_t x = state.LastByte();
                for (uint32_t i = 0; i < k; ++i) {
                    state.Append(x);
                    pData[n + i] = x;
                }
            }
            n += k;
            ds.m_dwCopyLength -= k;
            continue;
        }
        uint32_t nDepth;
        Statistics *pS = state.FindContext(nDepth);
        int32_t nSymbol = DecodeSymbol(src, dec, *pS, dwTailLimit, bFailed);
        if (bFailed)
            break;
        if (nSymbol < 0 && pS != &root) {
            nSymbol = DecodeSymbol(src, dec, root, dwTailLimit, bFailed);
            if (bFailed)
                break;
            if (nSymbol >= 0) {
                // A full table cannot lack a byte: only damage leads here.
                if (pS->m_dwEntryCount >= Statistics::maxEntries) {
                    ds.m_bEnd = 1;
                    break;
                }
                pS->AppendSymbol(nSymbol);
            }
        }
        if (nSymbol >= 0) {
            const uint8_t x = static_cast<uint8_t>(nSymbol);
            state.Append(x);
            pData[n++] = x;
            state.Grow(*pS, nDepth, x);
            continue;
        }
        const int32_t g = DecodeSymbol(src, dec, *tables.m_pSecondAux, dwTailLimit, bFailed);
        if (bFailed || g < 0) {
            ds.m_bEnd = 1;
            break;
        }
        const int32_t nLength =
            DecodeSymbol(src, dec, g != 0 ? *tables.m_pFirstAux : *tables.m_pThirdAux, dwTailLimit, bFailed);
        if (bFailed)
            break;
        if (nLength < 0) {
            // The encoder never codes the escape as a length.
            ds.m_bEnd = 1;
            break;
        }
        ds.m_dwCopyLength = static_cast<uint32_t>(nLength);
        if (g == 0) {
            ds.m_nCopySource = -1;
        } else {
            const QordaNIndexRow &row = state.m_pWindow->m_rows[state.LastByte()];
            const uint32_t p = row.m_dwPositions[(row.m_dwCount - static_cast<uint32_t>(g)) & 0xFF];
            ds.m_nCopySource = static_cast<int32_t>((p + 1) & QordaNWindow::windowMask);
        }
    }
    return n;
}

// Encoder costs in bits; a candidate that cannot be used costs this.
inline constexpr uint32_t qordaNNoCandidate = 0xFFFFFFFFu;

// Codes the escape of S, and of the root when S is not the root.
template <class Sink> void EncodeEscapes(Sink &sink, ArithmeticEncoder &enc, QordaNState &state, Statistics &S)
{
    EncodeSymbol(sink, enc, S, Statistics::escapeSymbol);
    if (&S != &state.m_pModel->m_root)
        EncodeSymbol(sink, enc, state.m_pModel->m_root, Statistics::escapeSymbol);
}

// Cost of coding the next m bytes as literals from the present state, with
// no table changed; stops counting once the sum reaches dwLimit.
NSL_EXPORT uint32_t QordaNLiteralCost(const QordaNState &state, const uint8_t *pData, uint32_t m, uint32_t dwLimit);

// Codes nCount bytes.  Returns the bytes consumed; at an output error the
// position reached.  Copies never reach beyond the data of one call.
template <class Sink>
uint32_t EncodeQordaNBytes(Sink &sink, ArithmeticEncoder &enc, ArithmeticTables &tables, QordaNState &state,
                           uint32_t dwFlags, const uint8_t *pData, uint32_t nCount)
{
    Statistics &root = state.m_pModel->m_root;
    const uint8_t *pWindow = state.m_pWindow->m_bytes;
    uint32_t nPos = 0;
    while (nPos < nCount) {
        const uint32_t nStart = nPos;
        uint32_t nDepth;
        Statistics &S = *state.FindContext(nDepth);
        const uint8_t b = state.LastByte();
        const uint32_t nLeft = nCount - nPos;
        const uint32_t nMax = nLeft < 255 ? nLeft : 255;
        const uint8_t *pIn = pData + nPos;

        uint32_t r = 0;
        if (dwFlags & qordaNRuns)
            while (r < nMax && pIn[r] == b)
                ++r;
        uint32_t nBest = 0, g = 0;
        if (dwFlags & qordaNCopies) {
            const QordaNIndexRow &row = state.m_pWindow->m_rows[b];
            const uint32_t *pPositions = row.m_dwPositions;
            const uint32_t wp = state.m_dwWindowPosition;
            uint32_t nSlot = row.m_dwCount;
            // The encoder's hottest loop: up to 255 candidates for every
            // position coded.  nBest stays below nMax inside it (the loop
            // ends when a copy reaches nMax), so pIn[nBest] is input.
            for (uint32_t k = 1; k <= 255; ++k) {
                nSlot = (nSlot - 1) & 0xFF;
                const uint32_t p = pPositions[nSlot] & QordaNWindow::windowMask;
                if (pWindow[p] != b)
                    break;
                // Only a strictly longer match can win; most candidates
                // fail at its last byte, so that is tested first.
                if (pIn[nBest] != pWindow[(p + 1 + nBest) & QordaNWindow::windowMask])
                    continue;
                const uint32_t nSpan = (wp - p - 1) & QordaNWindow::windowMask;
                const uint32_t nLimit = nMax < nSpan ? nMax : nSpan;
                if (nLimit <= nBest)
                    continue;
                uint32_t nLength = 0;
                while (nLength < nLimit && pIn[nLength] == pWindow[(p + 1 + nLength) & QordaNWindow::windowMask])
                    ++nLength;
                if (nLength > nBest) {
                    nBest = nLength;
                    g = k;
                    // No later candidate can be longer than the longest
                    // allowed.
                    if (nBest == nMax)
                        break;
                }
            }
        }

        bool bLiteral = nBest < 2 && r < 2;
        uint32_t m = 0;
        bool bRun = false;
        if (!bLiteral) {
            uint32_t dwEscape = S.CostInBits(Statistics::escapeSymbol);
            if (&S != &root)
                dwEscape += root.CostInBits(Statistics::escapeSymbol);
            const uint32_t dwCopyCost = nBest >= 2 ? dwEscape + tables.m_pSecondAux->CostInBits(static_cast<int32_t>(g)) +
                                                         tables.m_pFirstAux->CostInBits(static_cast<int32_t>(nBest))
                                                   : qordaNNoCandidate;
            const uint32_t dwRunCost = r >= 2 ? dwEscape + tables.m_pSecondAux->CostInBits(0) +
                                                    tables.m_pThirdAux->CostInBits(static_cast<int32_t>(r))
                                              : qordaNNoCandidate;
            bRun = !(dwCopyCost < dwRunCost);
            m = bRun ? r : nBest;
            const uint32_t dwCost = bRun ? dwRunCost : dwCopyCost;
            bLiteral = QordaNLiteralCost(state, pIn, m, dwCost) < dwCost;
        }

        if (bLiteral) {
            const uint8_t x = pIn[0];
            state.Append(x);
            uint32_t dwCum;
            const int32_t i = FindInterval(S, x, dwCum);
            if (i >= 0) {
                EncodeIndex(sink, enc, S, i, dwCum & 0xFFFF);
            } else {
                EncodeSymbol(sink, enc, S, Statistics::escapeSymbol);
                EncodeSymbol(sink, enc, root, x);
                S.AppendSymbol(x);
            }
            state.Grow(S, nDepth, x);
            ++nPos;
        } else {
            EncodeEscapes(sink, enc, state, S);
            EncodeSymbol(sink, enc, *tables.m_pSecondAux, bRun ? 0 : static_cast<int32_t>(g));
            EncodeSymbol(sink, enc, bRun ? *tables.m_pThirdAux : *tables.m_pFirstAux, static_cast<int32_t>(m));
            for (uint32_t i = 0; i < m; ++i)
                state.Append(pIn[i]);
            nPos += m;
        }
        if (sink.HasFailed())
            return nStart;
    }
    return nCount;
}

// The end mark: the escapes of the context table (and the root), then the
// escape of the second auxiliary table.
template <class Sink> void EncodeQordaNEnd(Sink &sink, ArithmeticEncoder &enc, ArithmeticTables &tables, QordaNState &state)
{
    uint32_t nDepth;
    EncodeEscapes(sink, enc, state, *state.FindContext(nDepth));
    EncodeSymbol(sink, enc, *tables.m_pSecondAux, Statistics::escapeSymbol);
}

} // namespace Core
} // namespace Qorda
