// The adaptive Huffman code core shared by both generations' Huffman
// coders: 257 trees (one for the byte after each byte value, one for the
// lengths of zero runs) coding bytes, with unseen symbols sent through the
// escape leaf.  Templates over the bit source and sink of
// codec/qorda_gamma_code.h.
#pragma once

#include "codec/qorda_gamma_code.h"
#include "codec/qorda_huffman_tree.h"

namespace Qorda {
namespace Core {

// Result of the symbol decoders at the end of the data.
inline constexpr uint32_t huffmanEndOfData = 0x7FFFFFFF;

// The tree set of a Huffman context and the tree the next byte uses.  The
// set is one block of 257 tree pointers followed by 257 trees, allocated by
// the context.
struct HuffmanModel
{
    enum : uint32_t
    {
        treeCount = 257,
        lengthTree = 256,
        // Shared trees stop adapting once their root weight reaches this.
        frozenWeight = 0x3FFF,
        // Longest zero run coded as one length (the symbol above it is not
        // available to the tree).
        maxRunLength = 0x7FFFFFFE,
    };
    static constexpr size_t blockSize = treeCount * (sizeof(QordaHuffmanTree *) + sizeof(QordaHuffmanTree));

    // Non-zero: every tree of its own; zero: trees 0 to 255 are one tree.
    int32_t m_nMode;
    QordaHuffmanTree *m_pCurrentTree;
    // The block; null until the first Prepare.
    QordaHuffmanTree **m_ppTrees;

    // Lays the block out (pBlock of blockSize bytes, or the present block
    // when null) for the mode and resets every distinct tree; tree 0 becomes
    // current.
    NSL_EXPORT void Prepare(void *pBlock, int32_t nMode);

    // The model of a tree held apart from any set: it always counts.
    static HuffmanModel Counting() { return HuffmanModel{1, nullptr, nullptr}; }

    bool Counts(const QordaHuffmanTree &tree) const
    {
        return m_nMode != 0 || tree.m_nodes[QordaHuffmanTree::rootNode].m_wWeight < frozenWeight;
    }
};

// Puts a leaf's code (root first).
template <class Sink> int PutLeafCode(Sink &sink, const QordaHuffmanTree &tree, int32_t nNode)
{
    uint64_t code;
    const int nLength = tree.LeafCode(nNode, &code);
    if (nLength > 32 && sink.PutBits(static_cast<uint32_t>(code >> 32) << (64 - nLength), nLength - 32) != 0)
        return 1;
    const int nLow = nLength > 32 ? 32 : nLength;
    return nLow == 0 ? 0 : sink.PutBits(static_cast<uint32_t>(code) << (32 - nLow), nLow);
}

// Walks the tree from the root by the code bits: the leaf reached, or -1 at
// the end of the data.
template <class Source> int32_t WalkTree(Source &src, const QordaHuffmanTree &tree)
{
    int32_t nNode = tree.m_nodes[QordaHuffmanTree::rootNode].m_nLink;
    for (;;) {
        const int nBit = TakeBit(src);
        if (nBit < 0)
            return -1;
        nNode += nBit;
        const int32_t nLink = tree.m_nodes[nNode].m_nLink;
        if (nLink < 0)
            return nNode;
        nNode = nLink;
    }
}

// Decodes one symbol of a tree; bLength selects the run-length form (gamma
// codes in place of 8 raw bits).  huffmanEndOfData at the end of the data.
template <class Source>
uint32_t GetTreeSymbol(Source &src, const HuffmanModel &model, QordaHuffmanTree &tree, bool bLength)
{
    if (!tree.IsEmpty()) {
        const int32_t nLeaf = WalkTree(src, tree);
        if (nLeaf < 0)
            return huffmanEndOfData;
        const int32_t nLink = tree.m_nodes[nLeaf].m_nLink;
        if (model.Counts(tree))
            tree.CountLeaf(nLeaf);
        if (nLink != QordaHuffmanTree::escapeLink)
            return static_cast<uint32_t>(nLink) & 0x7FFFFFFFu;
    }
    uint32_t dwSymbol;
    if (bLength) {
        dwSymbol = GetGammaCode(src);
        if (dwSymbol == 0 || dwSymbol > HuffmanModel::maxRunLength)
            return huffmanEndOfData;
    } else if (!TakeBits(src, 8, dwSymbol)) {
        return huffmanEndOfData;
    }
    tree.InsertSymbol(dwSymbol);
    return dwSymbol;
}

template <class Source> uint32_t GetHuffmanCode(Source &src, const HuffmanModel &model, QordaHuffmanTree &tree)
{
    return GetTreeSymbol(src, model, tree, false);
}

template <class Source> uint32_t GetLengthHuffman(Source &src, const HuffmanModel &model)
{
    return GetTreeSymbol(src, model, *model.m_ppTrees[HuffmanModel::lengthTree], true);
}

// Codes the escape of a tree that has one (the first symbol of an empty
// tree goes without it), counting it as the decoder will.
template <class Sink> int PutEscape(Sink &sink, const HuffmanModel &model, QordaHuffmanTree &tree)
{
    if (tree.IsEmpty())
        return 0;
    const int32_t nEscape = tree.m_nEscapeIndex;
    if (PutLeafCode(sink, tree, nEscape) != 0)
        return 1;
    if (model.Counts(tree))
        tree.CountLeaf(nEscape);
    return 0;
}

template <class Sink> int PutKnownLeaf(Sink &sink, const HuffmanModel &model, QordaHuffmanTree &tree, int32_t nLeaf)
{
    if (PutLeafCode(sink, tree, nLeaf) != 0)
        return 1;
    if (model.Counts(tree))
        tree.CountLeaf(nLeaf);
    return 0;
}

// Codes a symbol of a tree: its leaf's code, or (nLeaf < 0) the escape and
// the symbol itself, as 8 bits or (bLength) as a gamma code.
template <class Sink>
int PutTreeSymbol(Sink &sink, const HuffmanModel &model, QordaHuffmanTree &tree, int32_t nLeaf, uint32_t dwSymbol,
                  bool bLength)
{
    if (nLeaf >= 0)
        return PutKnownLeaf(sink, model, tree, nLeaf);
    if (PutEscape(sink, model, tree) != 0)
        return 1;
    if ((bLength ? PutGammaCode(sink, dwSymbol) : sink.PutBits(dwSymbol << 24, 8)) != 0)
        return 1;
    tree.InsertSymbol(dwSymbol);
    return 0;
}

// Codes a byte in a tree of bytes.  0, or 1 on an output error.
template <class Sink> int PutHuffmanCode(Sink &sink, const HuffmanModel &model, QordaHuffmanTree &tree, uint32_t dwSymbol)
{
    const int32_t nLeaf = tree.m_nSymbolTable[dwSymbol & 0xFF];
    return PutTreeSymbol(sink, model, tree, nLeaf == QordaHuffmanTree::noNode ? -1 : nLeaf, dwSymbol, false);
}

// Codes a zero-run length in the length tree.
template <class Sink> int PutLengthHuffman(Sink &sink, const HuffmanModel &model, uint32_t dwLength)
{
    QordaHuffmanTree &tree = *model.m_ppTrees[HuffmanModel::lengthTree];
    return PutTreeSymbol(sink, model, tree, tree.FindLeaf(dwLength), dwLength, true);
}

// Codes bytes: each byte in the tree of the byte before it; after a zero
// byte the length of the zero run it starts (itself included) in the length
// tree.  Returns the bytes consumed; on an output error the position
// reached.
template <class Sink> uint32_t EncodeSymbols(Sink &sink, HuffmanModel &model, const uint8_t *pData, uint32_t nCount)
{
    uint32_t i = 0;
    while (i < nCount) {
        const uint8_t b = pData[i];
        if (PutHuffmanCode(sink, model, *model.m_pCurrentTree, b) != 0)
            return i;
        model.m_pCurrentTree = model.m_ppTrees[b];
        if (b != 0) {
            ++i;
            continue;
        }
        uint32_t j = i + 1;
        while (j < nCount && pData[j] == 0 && j - i < HuffmanModel::maxRunLength)
            ++j;
        if (PutLengthHuffman(sink, model, j - i) != 0)
            return i;
        i = j;
    }
    return nCount;
}

// Decodes up to nCount bytes; *pOwedZeros carries the rest of a zero run
// the caller's buffer could not take to the next call.  Returns the bytes
// stored; fewer at the end of the data.
template <class Source>
uint32_t DecodeHuffmanBytes(Source &src, HuffmanModel &model, uint32_t *pOwedZeros, uint8_t *pData, uint32_t nCount)
{
    uint32_t n = 0;
    for (;;) {
        if (*pOwedZeros != 0) {
            const uint32_t k = nCount - n < *pOwedZeros ? nCount - n : *pOwedZeros;
            for (uint32_t i = 0; i < k; ++i)
                pData[n + i] = 0;
            n += k;
            *pOwedZeros -= k;
        }
        if (n >= nCount)
            return n;
        const uint32_t dwSymbol = GetHuffmanCode(src, model, *model.m_pCurrentTree);
        if (dwSymbol == huffmanEndOfData)
            return n;
        const uint8_t b = static_cast<uint8_t>(dwSymbol);
        pData[n++] = b;
        model.m_pCurrentTree = model.m_ppTrees[b];
        if (b == 0) {
            const uint32_t dwLength = GetLengthHuffman(src, model);
            if (dwLength == huffmanEndOfData)
                return n;
            *pOwedZeros = dwLength - 1;
        }
    }
}

} // namespace Core
} // namespace Qorda
