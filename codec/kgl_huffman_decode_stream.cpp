// The Huffman decode stream.
#include "codec/kgl_huffman_decode_stream.h"

#include "common/kovara/ksys_fragment_file.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLHuffmanDecodeStream, KSystem::KInputStream)

namespace Qorda {

KGLHuffmanDecodeStream::KGLHuffmanDecodeStream(KSystem::KInputStream *pSource)
    : m_bits(BitBufferSize), m_decoder(&m_bits), m_fValid(false)
{
    m_bits.AttachInputStream(pSource);
    // Mode 1 keeps one tree per preceding byte, so the data must have been coded with a non-zero
    // mode too.
    m_fValid = m_bits.IsValid() && m_decoder.PrepareHuffmanTrees(1) == 0;
}

KGLHuffmanDecodeStream::~KGLHuffmanDecodeStream() {}

uint32_t KGLHuffmanDecodeStream::Read(void *pBuffer, uint32_t nBytes)
{
    if (!m_fValid || pBuffer == nullptr)
        return 0;
    const uint32_t nRead = m_decoder.Read(pBuffer, nBytes);
    // The caller never sees a count larger than it asked for.
    return nRead <= nBytes ? nRead : nBytes;
}

// Hands out only a stream whose buffer and trees are ready; otherwise the half-built object is
// deleted and null returned.
KSystem::KInputStream *KGLHuffmanDecodeStream::Create(KSystem::KInputStream *pSource)
{
    KGLHuffmanDecodeStream *pStream = new KGLHuffmanDecodeStream(pSource);
    if (pStream != nullptr && !pStream->IsValid())
    {
        delete pStream;
        return nullptr;
    }
    return pStream;
}

namespace {

struct FragmentDecoderInstaller
{
    FragmentDecoderInstaller() { KSystem::SetFragmentDecoder(&KGLHuffmanDecodeStream::Create); }
};

// Its constructor runs during static initialization, so Create is registered without any explicit
// call, provided this object file is linked in.
FragmentDecoderInstaller s_installFragmentDecoder;

} // namespace

} // namespace Qorda
