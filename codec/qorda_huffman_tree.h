// The adaptive Huffman code tree with an escape leaf on which the Huffman
// coders of both generations are built.
//
// A tree is a plain record of fixed size: 513 nodes kept in sibling order
// (weights never decrease from the top index up to the root at node 512),
// the map from a symbol's low byte to its leaf, the escape leaf and the
// lowest node in use.  It allocates nothing and checks no argument; the
// coders keep to the limits noted at each operation.  An encoder and its
// decoder apply the same operations to the same symbols in the same order,
// and every rule here, ties included, decides the code produced.
#pragma once

#include "base/nsl_export.h"

struct QordaHuffmanNode
{
    uint16_t m_wWeight;
    // Node number of the parent; 0x8000 for the root.
    uint16_t m_wParent;
    // Zero or positive: the children are nodes m_nLink (code bit 0) and
    // m_nLink + 1 (code bit 1).  Negative: a leaf holding its symbol with
    // bit 31 set; the escape leaf holds -1.
    int32_t m_nLink;
};

class NSL_EXPORT QordaHuffmanTree
{
public:
    enum : int32_t
    {
        nodeCount = 513,
        rootNode = 512,
        // Root parent, root link of an empty tree, and "no leaf" in the
        // symbol table and the escape index.
        noNode = 0x8000,
        escapeLink = -1,
        // A tree is rescaled once its root weight reaches this.
        rescaleWeight = 0x4000,
    };

    QordaHuffmanNode m_nodes[nodeCount];
    // Leaf of each symbol, by the symbol's low 8 bits; noNode when none.
    int32_t m_nSymbolTable[256];
    int32_t m_nEscapeIndex;
    // Lowest node in use: 512 when empty, two lower per added symbol.
    int32_t m_nTopIndex;

    // The empty state (nodes below the root are left as they are).
    void Initialize();
    // One more occurrence of a leaf in use: weight + 1, Reorder, then
    // Rescale when the root's weight has reached 0x4000.
    void CountLeaf(int32_t nNode);
    // An internal node's weight := the sum of its children's, in 16 bits.
    void SumChildren(int32_t nNode);
    // Restores sibling order and the sums from a node whose weight has just
    // grown by one up to the root.
    void Reorder(int32_t nNode);
    // Adds a leaf of weight 1 for a symbol (31 bits) that has none.  A full
    // tree recycles the leaf at the top index (the next one up when that is
    // the escape).
    void InsertSymbol(uint32_t dwSymbol);
    // Halves every leaf weight (rounding up) and rebuilds the tree in weight
    // order.  The tree must hold at least one symbol.
    void Rescale();

    // The same operations under the names the coders use.
    void IncreaseCount(int32_t nNode) { CountLeaf(nNode); }
    void AddNewEntry(uint32_t dwSymbol) { InsertSymbol(dwSymbol); }
    void Normalize() { Rescale(); }

    bool IsEmpty() const { return m_nEscapeIndex == noNode; }
    // The leaf of a symbol: the table entry when that leaf holds exactly the
    // symbol, otherwise a search of the leaves from node 511 down to the top
    // index (symbols wider than a byte share table entries); -1 when absent.
    int32_t FindLeaf(uint32_t dwSymbol) const;
    // The code of a leaf, root first, right-aligned in *pCode with its
    // length in bits as the result (at most 64; the weight limit keeps real
    // trees far shorter).
    int LeafCode(int32_t nNode, uint64_t *pCode) const;

private:
    // Points whatever hangs below a node's link at its new position.
    void Repoint(int32_t nLink, int32_t nPosition);
};
