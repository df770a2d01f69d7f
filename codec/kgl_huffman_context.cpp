/*
 * Binds the gamma and Huffman coding routines of Core to context objects that hold a bit stream
 * and the state kept between calls. The methods check for a missing stream, buffer or tree, answer
 * with the same value that reports end of data or an output error, and otherwise pass the work on.
 * Decoders keep the unfinished run in m_run, and the Huffman contexts keep their adaptive trees in
 * m_huffman. Both sides must prepare the trees with the same mode and at the same point of the
 * data, or their codes no longer match.
 */
#include "codec/kgl_huffman_context.h"

#include "base/nsl_heap.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLGammaDecodeContext, Qorda::KGLAbstractDecodeContext)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLHuffmanDecodeContext, Qorda::KGLGammaDecodeContext)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLHuffmanEncodeContext, Qorda::KGLGammaEncodeContext)

// Published under its short name.
const NSLRuntimeClass Qorda::KGLGammaEncodeContext::m_RuntimeClass = {
    "KGLGammaEncodeContext", &Qorda::KGLAbstractEncodeContext::m_RuntimeClass, nullptr};
// These two macros stand in for NSL_IMPLEMENT_RUNTIME_CLASS, which the other three classes use,
// because the class record is written out by hand above.
NSL_IMPLEMENT_CHAIN_(Qorda::KGLGammaEncodeContext, Qorda::KGLAbstractEncodeContext)
NSL_IMPLEMENT_QUERIES_(Qorda::KGLGammaEncodeContext)

namespace Qorda {

KGLHuffmanTreeSet::KGLHuffmanTreeSet()
{
    m_nMode = 0;
    m_pCurrentTree = nullptr;
    // Null marks the set as unprepared: Prepare allocates only then, and IsPrepared and GetTree
    // test it.
    m_ppTrees = nullptr;
}

KGLHuffmanTreeSet::~KGLHuffmanTreeSet()
{
    if (m_ppTrees != nullptr)
        nsl_stub_free(m_ppTrees);
}

// The block is allocated once. Later calls hand the base a null block, so the trees already held
// are reset in place for the new mode. When the allocation fails the base is not called and the
// set stays unprepared.
int KGLHuffmanTreeSet::Prepare(int32_t nMode)
{
    void *pBlock = nullptr;
    if (m_ppTrees == nullptr) {
        pBlock = nsl_stub_malloc(blockSize);
        if (pBlock == nullptr)
            return 1;
    }
    Core::HuffmanModel::Prepare(pBlock, nMode);
    return 0;
}

QordaHuffmanTree *KGLHuffmanTreeSet::GetTree(uint32_t nIndex) const
{
    if (m_ppTrees == nullptr || nIndex >= treeCount)
        return nullptr;
    return m_ppTrees[nIndex];
}

// Decoders.

KGLGammaDecodeContext::KGLGammaDecodeContext(KGLDecodeBitStream *pBitStream)
    : KGLAbstractDecodeContext(pBitStream)
{
    m_run.m_nRunKind = 0;
    m_run.m_dwRemaining = 0;
}

KGLGammaDecodeContext::~KGLGammaDecodeContext() {}

void KGLGammaDecodeContext::StartRunLength()
{
    if (m_pBitStream == nullptr) {
        m_run.m_nRunKind = 1;
        m_run.m_dwRemaining = 0;
        return;
    }
    Core::StartRunLength(*m_pBitStream, m_run);
}

uint32_t KGLGammaDecodeContext::GetGammaCode()
{
    // A result of 0 can therefore mean a missing stream as well as the end of the data.
    return m_pBitStream == nullptr ? 0 : Core::GetGammaCode(*m_pBitStream);
}

uint32_t KGLGammaDecodeContext::DecodeGammaCodeBytes(void *pBuffer, uint32_t nCount)
{
    if (m_pBitStream == nullptr || pBuffer == nullptr)
        return 0;
    return Core::DecodeGammaRuns(*m_pBitStream, m_run, static_cast<int8_t *>(pBuffer), nCount);
}

// The pointer type selects the 16-bit form. nCount counts values, not bytes, so 100 values need a
// 200-byte buffer.
uint32_t KGLGammaDecodeContext::DecodeGammaCodeWords(int16_t *pValues, uint32_t nCount)
{
    if (m_pBitStream == nullptr || pValues == nullptr)
        return 0;
    return Core::DecodeGammaRuns(*m_pBitStream, m_run, pValues, nCount);
}

// Does not start a block itself. Each encoder Write makes a block of its own, so data written as
// two blocks of 100 bytes is read as StartRunLength, Read of 100, StartRunLength, Read of 100.
// Within a block, m_run carries an unfinished run over to the next Read.
uint32_t KGLGammaDecodeContext::Read(void *pBuffer, uint32_t nBytes)
{
    return DecodeGammaCodeBytes(pBuffer, nBytes);
}

KGLHuffmanDecodeContext::KGLHuffmanDecodeContext(KGLDecodeBitStream *pBitStream)
    : KGLGammaDecodeContext(pBitStream)
{
}

KGLHuffmanDecodeContext::~KGLHuffmanDecodeContext() {}

int KGLHuffmanDecodeContext::PrepareHuffmanTrees(int32_t nMode)
{
    // Zeros still owed from before the reset must not leak into the new data.
    m_run.m_dwRemaining = 0;
    return m_huffman.Prepare(nMode);
}

// Needs no check for prepared trees when pTree comes from GetTree, which gives null until Prepare
// has succeeded.
uint32_t KGLHuffmanDecodeContext::GetHuffmanCode(QordaHuffmanTree *pTree)
{
    if (m_pBitStream == nullptr || pTree == nullptr)
        return Core::huffmanEndOfData;
    return Core::GetHuffmanCode(*m_pBitStream, m_huffman, *pTree);
}

// Works with the shared counting model instead of m_huffman, so the context's own mode has no
// effect on pTree. The tree must have seen the same symbols in the same order as the one given to
// EncodeSymbol.
uint32_t KGLHuffmanDecodeContext::DecodeSymbol(QordaHuffmanTree *pTree)
{
    if (m_pBitStream == nullptr || pTree == nullptr)
        return Core::huffmanEndOfData;
    return Core::GetHuffmanCode(*m_pBitStream, Core::HuffmanModel::Counting(), *pTree);
}

void KGLHuffmanDecodeContext::ResetTree(QordaHuffmanTree *pTree)
{
    if (pTree != nullptr)
        pTree->Initialize();
}

uint32_t KGLHuffmanDecodeContext::GetLengthHuffman()
{
    if (m_pBitStream == nullptr || !m_huffman.IsPrepared())
        return Core::huffmanEndOfData;
    return Core::GetLengthHuffman(*m_pBitStream, m_huffman);
}

uint32_t KGLHuffmanDecodeContext::DecodeHuffmanCodeBytes(void *pBuffer, uint32_t nBytes)
{
    if (m_pBitStream == nullptr || !m_huffman.IsPrepared() || pBuffer == nullptr)
        return 0;
    // The zeros owed live in m_run: if a run of 10 zeros starts with 4 bytes of room left, 6 are
    // delivered by the next call. Gamma decoding uses the same field, so the two must not be mixed
    // in the middle of a run.
    return Core::DecodeHuffmanBytes(*m_pBitStream, m_huffman, &m_run.m_dwRemaining, static_cast<uint8_t *>(pBuffer),
                                    nBytes);
}

uint32_t KGLHuffmanDecodeContext::Read(void *pBuffer, uint32_t nBytes)
{
    return DecodeHuffmanCodeBytes(pBuffer, nBytes);
}

// Encoders.

KGLGammaEncodeContext::KGLGammaEncodeContext(KGLEncodeBitStream *pBitStream)
    : KGLAbstractEncodeContext(pBitStream)
{
}

KGLGammaEncodeContext::~KGLGammaEncodeContext() {}

int KGLGammaEncodeContext::PutGammaCode(uint32_t dwValue)
{
    return m_pBitStream == nullptr ? 1 : Core::PutGammaCode(*m_pBitStream, dwValue);
}

uint32_t KGLGammaEncodeContext::EncodeGammaCodeBytes(const void *pBuffer, uint32_t nCount)
{
    if (m_pBitStream == nullptr || pBuffer == nullptr)
        return 0;
    return Core::EncodeGammaRuns(*m_pBitStream, static_cast<const int8_t *>(pBuffer), nCount);
}

uint32_t KGLGammaEncodeContext::EncodeGammaCodes(const int16_t *pValues, uint32_t nCount)
{
    if (m_pBitStream == nullptr || pValues == nullptr)
        return 0;
    return Core::EncodeGammaRuns(*m_pBitStream, pValues, nCount);
}

// For n = 9 the result is 7, as floor(log2 9) is 3.
uint32_t KGLGammaEncodeContext::GetGammaCodeLength(uint32_t n)
{
    return Core::GammaCodeLength(n);
}

// Needs no stream and writes nothing. The result is in bits despite the name, so 17 means 3 bytes
// of output once rounded up.
uint32_t KGLGammaEncodeContext::EstimateGammaCodeBytes(const void *pBuffer, uint32_t nCount)
{
    if (pBuffer == nullptr)
        return 0;
    return Core::EstimateGammaRuns(static_cast<const int8_t *>(pBuffer), nCount);
}

uint32_t KGLGammaEncodeContext::Write(const void *pBuffer, uint32_t nBytes)
{
    return EncodeGammaCodeBytes(pBuffer, nBytes);
}

KGLHuffmanEncodeContext::KGLHuffmanEncodeContext(KGLEncodeBitStream *pBitStream)
    : KGLGammaEncodeContext(pBitStream)
{
}

KGLHuffmanEncodeContext::~KGLHuffmanEncodeContext() {}

// Unlike the decoder, this context holds no run count of its own, so only the trees are reset.
int KGLHuffmanEncodeContext::PrepareHuffmanTrees(int32_t nMode)
{
    return m_huffman.Prepare(nMode);
}

int KGLHuffmanEncodeContext::PutHuffmanCode(QordaHuffmanTree *pTree, uint32_t dwSymbol)
{
    if (m_pBitStream == nullptr || pTree == nullptr)
        return 1;
    return Core::PutHuffmanCode(*m_pBitStream, m_huffman, *pTree, dwSymbol);
}

int KGLHuffmanEncodeContext::EncodeSymbol(QordaHuffmanTree *pTree, uint8_t bySymbol)
{
    // A result of 1 covers both a missing stream or tree and an output error.
    if (m_pBitStream == nullptr || pTree == nullptr)
        return 1;
    return Core::PutHuffmanCode(*m_pBitStream, Core::HuffmanModel::Counting(), *pTree, bySymbol);
}

int KGLHuffmanEncodeContext::PutLengthHuffman(uint32_t dwLength)
{
    if (m_pBitStream == nullptr || !m_huffman.IsPrepared())
        return 1;
    return Core::PutLengthHuffman(*m_pBitStream, m_huffman, dwLength);
}

uint32_t KGLHuffmanEncodeContext::EncodeSymbols(const void *pBuffer, uint32_t nBytes)
{
    if (m_pBitStream == nullptr || !m_huffman.IsPrepared() || pBuffer == nullptr)
        return 0;
    return Core::EncodeSymbols(*m_pBitStream, m_huffman, static_cast<const uint8_t *>(pBuffer), nBytes);
}

uint32_t KGLHuffmanEncodeContext::Write(const void *pBuffer, uint32_t nBytes)
{
    return EncodeSymbols(pBuffer, nBytes);
}

} // namespace Qorda
