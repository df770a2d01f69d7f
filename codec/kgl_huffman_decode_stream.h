// An input stream of the bytes decoded from a source in the adaptive
// Huffman code (one tree per preceding byte), with its own bit stream, as
// fragment files stored with "qdx" are read.  Installed as the fragment
// files' decoder during static initialisation.
#pragma once

#include "codec/kgl_bit_stream.h"
#include "codec/kgl_huffman_context.h"

namespace Qorda {

class NSL_EXPORT KGLHuffmanDecodeStream : public KSystem::KInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLHuffmanDecodeStream)

public:
    enum : uint32_t
    {
        BitBufferSize = 65536
    };

    // The source is not owned.
    explicit KGLHuffmanDecodeStream(KSystem::KInputStream *pSource);
    virtual ~KGLHuffmanDecodeStream();
    KGLHuffmanDecodeStream(const KGLHuffmanDecodeStream &) = delete;
    KGLHuffmanDecodeStream &operator=(const KGLHuffmanDecodeStream &) = delete;

    // False when the bit buffer or the trees could not be had.
    bool IsValid() const { return m_fValid; }

    // Decoded bytes; fewer at the end of the code.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;

    // A new stream over the source, or null (the fragment files' decoder).
    static KSystem::KInputStream *Create(KSystem::KInputStream *pSource);

private:
    KGLDecodeBitStream m_bits;
    KGLHuffmanDecodeContext m_decoder;
    bool m_fValid;
};

} // namespace Qorda
