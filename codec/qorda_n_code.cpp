/*
 * Resets the context model and window, grows the model by at most one node table per literal, and
 * prices a run of literals without changing any state. Growth follows the newest history bytes
 * down from the root, the same path that context lookup takes, so a new table serves the literals
 * that follow.
 */
#include "codec/qorda_n_code.h"

#include <cstring>

namespace Qorda {
namespace Core {

void QordaNState::Reset()
{
    m_pModel->m_pNodeArea = m_pModel->m_nodes;
    m_pModel->m_dwNodeCount = 0;
    m_pModel->m_dwReserved[0] = 0;
    m_pModel->m_dwReserved[1] = 0;
    m_pModel->m_root.Initialize();
    std::memset(m_history, 0, sizeof(m_history));
    m_dwHistoryPosition = 0;
    // The zeros matter to both coders: before the first append, LastByte reads position 0xFFFF.
    std::memset(m_pWindow, 0, sizeof(QordaNWindow));
    m_dwWindowPosition = 0;
}

void QordaNState::GrowModel(Statistics &S, uint32_t nDepth, uint8_t x)
{
    QordaNModelBlock &model = *m_pModel;
    // The slot is chosen by the literal just coded, while its child link is followed for a
    // preceding byte; the two uses are separate.
    KGLQordaSubEntry &hit = S.m_subEntries[x >> g_qordaNShift[nDepth]];
    ++hit.m_wHits;
    if (hit.m_wHits < g_qordaNThreshold[nDepth])
        return;
    Statistics *pTable = &model.m_root;
    // x is already in the history, so HistoryByte(0) is x. The first missing link on the path gets
    // the new table, which may be shallower than nDepth + 1; if no link is missing, nothing is
    // created.
    for (uint32_t d = 0; d <= nDepth; ++d) {
        KGLQordaSubEntry &sub = pTable->m_subEntries[HistoryByte(d) >> g_qordaNShift[d]];
        if (sub.m_nChild >= 0) {
            pTable = &model.m_nodes[sub.m_nChild];
            continue;
        }
        // A new node table takes S's counts divided by 16 (those that stay
        // above zero) in S's order, then the escape.
        Statistics &node = model.m_nodes[model.m_dwNodeCount];
        sub.m_nChild = static_cast<int16_t>(model.m_dwNodeCount);
        ++model.m_dwNodeCount;
        uint32_t nEntries = 0, dwTotal = 0;
        for (uint32_t i = 0; i < S.m_dwEntryCount; ++i) {
            const KGLQordaSymbolEntry &e = S.m_entries[i];
            // A count of 40 becomes 2 and one of 15 is dropped; if nothing survives, the table
            // holds only the escape.
            const uint32_t c = e.m_wCount / 16u;
            if (e.m_nSymbol == Statistics::escapeSymbol || c == 0)
                continue;
            node.m_entries[nEntries].m_wCount = static_cast<uint16_t>(c);
            node.m_entries[nEntries].m_nSymbol = e.m_nSymbol;
            ++nEntries;
            dwTotal += c;
        }
        node.m_entries[nEntries].m_wCount = 1;
        node.m_entries[nEntries].m_nSymbol = Statistics::escapeSymbol;
        node.m_dwEntryCount = nEntries + 1;
        node.m_dwTotal = dwTotal + 1;
        for (uint32_t i = 0; i < Statistics::subEntryCount; ++i) {
            node.m_subEntries[i].m_wHits = 0;
            node.m_subEntries[i].m_nChild = -1;
        }
        return;
    }
}

uint32_t QordaNLiteralCost(const QordaNState &state, const uint8_t *pData, uint32_t m, uint32_t dwLimit)
{
    uint8_t h[4];
    std::memcpy(h, state.m_history, sizeof(h));
    uint32_t hp = state.m_dwHistoryPosition;
    const Statistics &root = state.m_pModel->m_root;
    uint32_t dwCost = 0;
    // The limit is checked before each byte, so the result may exceed it; the encoder only asks
    // whether literals are cheaper than the copy or run.
    for (uint32_t k = 0; k < m && dwCost < dwLimit; ++k) {
        const uint8_t x = pData[k];
        uint32_t nDepth;
        const Statistics &T = *state.FindContext(h, hp, nDepth);
        const int32_t i = T.IndexOf(x);
        if (i >= 0)
            dwCost += T.CostInBitsAt(i);
        else
            dwCost += T.CostInBits(Statistics::escapeSymbol) + root.CostInBits(x);
        h[hp] = x;
        hp = (hp + 1) & 3;
    }
    return dwCost;
}

} // namespace Core
} // namespace Qorda
