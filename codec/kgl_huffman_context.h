// Run-length gamma and adaptive Huffman stream coders of the newer
// generation.
//
// Gamma: each Write codes one run-length block of signed bytes; a reader
// starts each block with StartRunLength and reads its values.  Huffman:
// bytes coded with one adaptive tree per preceding byte (mode non-zero) or
// one shared tree (mode 0), zero runs by their lengths in a tree of their
// own; PrepareHuffmanTrees must come before the first Read or Write.
#pragma once

#include "codec/kgl_code_context.h"
#include "codec/qorda_gamma_code.h"
#include "codec/qorda_huffman_code.h"

namespace Qorda {

// The tree set of a newer Huffman context: allocated through the raw
// allocator on the first Prepare and released with the context.
struct NSL_EXPORT KGLHuffmanTreeSet : public Core::HuffmanModel
{
    KGLHuffmanTreeSet();
    ~KGLHuffmanTreeSet();
    KGLHuffmanTreeSet(const KGLHuffmanTreeSet &) = delete;
    KGLHuffmanTreeSet &operator=(const KGLHuffmanTreeSet &) = delete;

    // 0, or 1 without memory.
    int Prepare(int32_t nMode);
    bool IsPrepared() const { return m_ppTrees != nullptr; }
    // Tree 0 to 256, or null before the first Prepare.
    QordaHuffmanTree *GetTree(uint32_t nIndex) const;
};

class NSL_EXPORT KGLGammaDecodeContext : public KGLAbstractDecodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLGammaDecodeContext)

public:
    explicit KGLGammaDecodeContext(KGLDecodeBitStream *pBitStream);
    virtual ~KGLGammaDecodeContext();

    // Reads the first bit of a block (the kind of its first run).
    void StartRunLength();
    // One gamma code: the value, or 0 at the end of the data.
    uint32_t GetGammaCode();
    // Values of the current block as signed bytes or signed 16-bit words.
    // Returns the count stored; fewer at the end of the data or at a
    // magnitude the form cannot hold.
    uint32_t DecodeGammaCodeBytes(void *pBuffer, uint32_t nCount);
    uint32_t DecodeGammaCodeWords(int16_t *pValues, uint32_t nCount);

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

protected:
    Core::GammaRunState m_run;
};

class NSL_EXPORT KGLHuffmanDecodeContext : public KGLGammaDecodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLHuffmanDecodeContext)

public:
    explicit KGLHuffmanDecodeContext(KGLDecodeBitStream *pBitStream);
    virtual ~KGLHuffmanDecodeContext();

    // Resets (allocating on first use) the trees for the mode; tree 0
    // becomes current and no zeros are owed.  0, or 1 without memory.
    int PrepareHuffmanTrees(int32_t nMode);
    // One symbol of a tree, or 0x7FFFFFFF at the end of the data.
    uint32_t GetHuffmanCode(QordaHuffmanTree *pTree);
    // One zero-run length, or 0x7FFFFFFF at the end of the data.
    uint32_t GetLengthHuffman();
    // Decoded bytes; 0 before the trees are prepared.
    uint32_t DecodeHuffmanCodeBytes(void *pBuffer, uint32_t nBytes);
    // One byte of a tree held apart from the context's set (it need not be
    // prepared): a byte the tree lacks comes as its escape and 8 raw bits
    // and is then added; the tree always counts (rescaling at 0x4000).
    // 0x7FFFFFFF at the end of the data.
    uint32_t DecodeSymbol(QordaHuffmanTree *pTree);
    // Empties such a tree to the escape alone.
    static void ResetTree(QordaHuffmanTree *pTree);

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

    QordaHuffmanTree *GetTree(uint32_t nIndex) const { return m_huffman.GetTree(nIndex); }

protected:
    KGLHuffmanTreeSet m_huffman;
};

class NSL_EXPORT KGLGammaEncodeContext : public KGLAbstractEncodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLGammaEncodeContext)

public:
    explicit KGLGammaEncodeContext(KGLEncodeBitStream *pBitStream);
    virtual ~KGLGammaEncodeContext();

    // 0, or 1 on an output error.
    int PutGammaCode(uint32_t dwValue);
    // One run-length block of signed bytes or signed 16-bit words.  Returns
    // the count consumed; at an output error the position reached.
    uint32_t EncodeGammaCodeBytes(const void *pBuffer, uint32_t nCount);
    uint32_t EncodeGammaCodes(const int16_t *pValues, uint32_t nCount);

    // 2 * floor(log2 n) + 1 (1 for n = 0 or 1).
    static uint32_t GetGammaCodeLength(uint32_t n);
    // Exact bit length of the block the signed bytes would make.
    static uint32_t EstimateGammaCodeBytes(const void *pBuffer, uint32_t nCount);

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
};

class NSL_EXPORT KGLHuffmanEncodeContext : public KGLGammaEncodeContext
{
    NSL_DECLARE_RUNTIME_CLASS(KGLHuffmanEncodeContext)

public:
    explicit KGLHuffmanEncodeContext(KGLEncodeBitStream *pBitStream);
    virtual ~KGLHuffmanEncodeContext();

    // As the decoder's.  0, or 1 without memory.
    int PrepareHuffmanTrees(int32_t nMode);
    // 0, or 1 on an output error.
    int PutHuffmanCode(QordaHuffmanTree *pTree, uint32_t dwSymbol);
    int PutLengthHuffman(uint32_t dwLength);
    // Codes bytes; returns the count consumed (the position reached at an
    // output error; 0 before the trees are prepared).
    uint32_t EncodeSymbols(const void *pBuffer, uint32_t nBytes);
    // Codes a byte in a tree held apart, as the decoder's DecodeSymbol reads
    // it.  0, or 1 on an output error.
    int EncodeSymbol(QordaHuffmanTree *pTree, uint8_t bySymbol);
    static void ResetTree(QordaHuffmanTree *pTree) { KGLHuffmanDecodeContext::ResetTree(pTree); }

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    QordaHuffmanTree *GetTree(uint32_t nIndex) const { return m_huffman.GetTree(nIndex); }

protected:
    KGLHuffmanTreeSet m_huffman;
};

} // namespace Qorda
