/*
 * Keeps an adaptive Huffman tree in a fixed node array ordered from lightest to heaviest. Counting
 * or inserting a symbol raises one weight, then a climb to the root swaps nodes that have fallen
 * out of order and refreshes the sums. When counting brings the root to its limit, the leaves are
 * halved and the tree is rebuilt in the same array. Whenever a link moves, one helper updates the
 * parent fields, symbol table or escape index that lookup and code extraction read.
 */
#include "codec/qorda_huffman_tree.h"

void QordaHuffmanTree::Initialize()
{
    for (int i = 0; i < 256; ++i)
        m_nSymbolTable[i] = noNode;
    m_nEscapeIndex = noNode;
    m_nTopIndex = rootNode;
    m_nodes[rootNode].m_wWeight = 0;
    m_nodes[rootNode].m_wParent = noNode;
    m_nodes[rootNode].m_nLink = noNode;
}

void QordaHuffmanTree::Repoint(int32_t nLink, int32_t nPosition)
{
    if (nLink >= 0) {
        m_nodes[nLink].m_wParent = static_cast<uint16_t>(nPosition);
        m_nodes[nLink + 1].m_wParent = static_cast<uint16_t>(nPosition);
    } else if (nLink == escapeLink) {
        // The escape has to be tested before the symbol case: -1 & 0xFF is 255, so it would
        // otherwise overwrite that table entry.
        m_nEscapeIndex = nPosition;
    } else {
        m_nSymbolTable[nLink & 0xFF] = nPosition;
    }
}

void QordaHuffmanTree::SumChildren(int32_t nNode)
{
    const int32_t nLink = m_nodes[nNode].m_nLink;
    m_nodes[nNode].m_wWeight =
        static_cast<uint16_t>(m_nodes[nLink].m_wWeight + m_nodes[nLink + 1].m_wWeight);
}

void QordaHuffmanTree::Reorder(int32_t nNode)
{
    int32_t n = nNode;
    while (n < rootNode) {
        const uint16_t w = m_nodes[n].m_wWeight;
        int32_t m = n;
        // Finds the last node lighter than w, stopping short of the root. With weights 3, 2, 2, 4
        // from n on, where the 3 has just grown from 2, m ends at n + 2.
        while (m + 1 < rootNode && m_nodes[m + 1].m_wWeight < w)
            ++m;
        if (m != n) {
            // Each position keeps its own parent field; the contents trade
            // places and what hangs below them follows.
            const int32_t nLinkN = m_nodes[n].m_nLink;
            const int32_t nLinkM = m_nodes[m].m_nLink;
            Repoint(nLinkN, m);
            Repoint(nLinkM, n);
            m_nodes[n].m_nLink = nLinkM;
            m_nodes[m].m_nLink = nLinkN;
            m_nodes[n].m_wWeight = m_nodes[m].m_wWeight;
            m_nodes[m].m_wWeight = w;
        }
        // The node moved down to n weighs w - 1, just what n held before it grew, so the old
        // parent's sum still holds. Only the parent of position m gains one, and the climb goes on
        // from there.
        const int32_t p = m_nodes[m].m_wParent;
        SumChildren(p);
        n = p;
    }
}

void QordaHuffmanTree::CountLeaf(int32_t nNode)
{
    ++m_nodes[nNode].m_wWeight;
    Reorder(nNode);
    if (m_nodes[rootNode].m_wWeight >= rescaleWeight)
        Rescale();
}

void QordaHuffmanTree::InsertSymbol(uint32_t dwSymbol)
{
    const int32_t nLeafLink = static_cast<int32_t>(dwSymbol | 0x80000000u);
    const int32_t t = m_nTopIndex;
    // Each symbol takes two nodes from 512 down, so 256 symbols bring the top index to 0.
    if (t <= 0) {
        // Full: the lightest leaf gives up its symbol (never the escape).
        int32_t k = t < 0 ? 0 : t;
        if (m_nodes[k].m_nLink == escapeLink)
            ++k;
        // The new symbol inherits the leaf's weight and the symbol table is not touched. FindLeaf
        // compares links, so it rejects the evicted symbol's old entry and finds the new symbol by
        // searching.
        m_nodes[k].m_nLink = nLeafLink;
        return;
    }
    const int32_t n = t - 2;
    m_nTopIndex = n;
    m_nodes[n].m_wWeight = 1;
    m_nodes[n].m_nLink = nLeafLink;
    m_nSymbolTable[dwSymbol & 0xFF] = n;
    if (m_nodes[rootNode].m_nLink == noNode) {
        m_nodes[n].m_wParent = rootNode;
        m_nodes[n + 1].m_wWeight = 1;
        m_nodes[n + 1].m_wParent = rootNode;
        m_nodes[n + 1].m_nLink = escapeLink;
        m_nEscapeIndex = n + 1;
        m_nodes[rootNode].m_wWeight = 2;
        m_nodes[rootNode].m_nLink = n;
        return;
    }
    // The lightest node, always a leaf, becomes the parent of itself and the
    // new leaf.
    m_nodes[n + 1] = m_nodes[t];
    Repoint(m_nodes[n + 1].m_nLink, n + 1);
    m_nodes[t].m_nLink = n;
    m_nodes[t].m_wWeight = static_cast<uint16_t>(m_nodes[n + 1].m_wWeight + m_nodes[n].m_wWeight);
    m_nodes[n].m_wParent = static_cast<uint16_t>(t);
    m_nodes[n + 1].m_wParent = static_cast<uint16_t>(t);
    Reorder(t);
}

void QordaHuffmanTree::Rescale()
{
    // Gather the leaves, halved, at the top end in their present order.
    int32_t nFree = rootNode;
    // nFree stays above k, so no leaf is overwritten before it is read. Rounding up turns 5 into 3
    // and keeps 1 at 1, so no weight drops to zero.
    for (int32_t k = rootNode - 1; k >= m_nTopIndex; --k) {
        if (m_nodes[k].m_nLink < 0) {
            const uint32_t w = (static_cast<uint32_t>(m_nodes[k].m_wWeight) + 1) >> 1;
            m_nodes[nFree].m_wWeight = static_cast<uint16_t>(w);
            m_nodes[nFree].m_wParent = m_nodes[k].m_wParent;
            m_nodes[nFree].m_nLink = m_nodes[k].m_nLink;
            --nFree;
        }
    }
    // Build: the two lightest queued nodes are laid out from the top index
    // upward, and their parent joins the queue ahead of nodes of its weight.
    int32_t q = nFree + 1;
    int32_t j = m_nTopIndex;
    for (;;) {
        // With L leaves, q starts L - 1 above j and the gap shrinks by one each round, so j + 1
        // never passes q and no queued node is lost.
        m_nodes[j] = m_nodes[q];
        m_nodes[j + 1] = m_nodes[q + 1];
        q += 2;
        Repoint(m_nodes[j].m_nLink, j);
        Repoint(m_nodes[j + 1].m_nLink, j + 1);
        const uint16_t s = static_cast<uint16_t>(m_nodes[j].m_wWeight + m_nodes[j + 1].m_wWeight);
        if (q > rootNode) {
            m_nodes[rootNode].m_wWeight = s;
            m_nodes[rootNode].m_wParent = noNode;
            m_nodes[rootNode].m_nLink = j;
            m_nodes[j].m_wParent = rootNode;
            m_nodes[j + 1].m_wParent = rootNode;
            return;
        }
        int32_t k = q;
        while (k <= rootNode && m_nodes[k].m_wWeight < s) {
            m_nodes[k - 1] = m_nodes[k];
            ++k;
        }
        m_nodes[k - 1].m_wWeight = s;
        m_nodes[k - 1].m_nLink = j;
        q -= 1;
        j += 2;
    }
}

int32_t QordaHuffmanTree::FindLeaf(uint32_t dwSymbol) const
{
    const int32_t nLeafLink = static_cast<int32_t>(dwSymbol | 0x80000000u);
    const int32_t nEntry = m_nSymbolTable[dwSymbol & 0xFF];
    if (nEntry >= 0 && nEntry < nodeCount && m_nodes[nEntry].m_nLink == nLeafLink)
        return nEntry;
    if (IsEmpty())
        return -1;
    for (int32_t k = rootNode - 1; k >= m_nTopIndex && k >= 0; --k)
        if (m_nodes[k].m_nLink == nLeafLink)
            return k;
    return -1;
}

int QordaHuffmanTree::LeafCode(int32_t nNode, uint64_t *pCode) const
{
    uint64_t code = 0;
    int nLength = 0;
    int32_t n = nNode;
    while (n < rootNode && nLength < 64) {
        const int32_t p = m_nodes[n].m_wParent;
        // The climb meets the last code bit first, so that bit lands in bit 0. The second child of
        // the root's first child gives code 1 with length 2, read as 01.
        if (n != m_nodes[p].m_nLink)
            code |= uint64_t(1) << nLength;
        ++nLength;
        n = p;
    }
    *pCode = code;
    return nLength;
}
