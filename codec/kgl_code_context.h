// Abstract stream coders of the newer generation.  A decode context is an
// input stream that yields decoded bytes read from a decode bit stream; an
// encode context is an output stream that codes the bytes written to it into
// an encode bit stream.  Neither owns its bit stream.
#pragma once

#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_stream.h"

namespace Qorda {

class NSL_EXPORT KGLAbstractDecodeContext : public KSystem::KInputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAbstractDecodeContext)

public:
    explicit KGLAbstractDecodeContext(KGLDecodeBitStream *pBitStream) : m_pBitStream(pBitStream) {}
    virtual ~KGLAbstractDecodeContext();

    // 0 for a 0 bit, -1 (all bits set) for a 1 bit, 1 at the end of the data
    // (nothing consumed).
    int32_t ReadBit();
    // The next n bits (1 to 32), first bit most significant; at the end of
    // the data the bits gathered so far, right-aligned.
    uint32_t ReadBits(int n);
    // Moves the context to another bit stream (not owned); its models stay.
    void AttachBitStream(KGLDecodeBitStream *pBitStream) { m_pBitStream = pBitStream; }

    uint32_t Read(void *pBuffer, uint32_t nBytes) override = 0;

protected:
    KGLDecodeBitStream *m_pBitStream;
};

class NSL_EXPORT KGLAbstractEncodeContext : public KSystem::KOutputStream
{
    NSL_DECLARE_RUNTIME_CLASS(KGLAbstractEncodeContext)

public:
    explicit KGLAbstractEncodeContext(KGLEncodeBitStream *pBitStream) : m_pBitStream(pBitStream) {}
    virtual ~KGLAbstractEncodeContext();

    uint32_t Write(const void *pBuffer, uint32_t nBytes) override = 0;
    // Ends the code and flushes the bit stream: 0, or 1 on an output error
    // (now or earlier).
    virtual int Flush();
    // Moves the context to another bit stream (not owned); its models stay.
    void AttachBitStream(KGLEncodeBitStream *pBitStream) { m_pBitStream = pBitStream; }

protected:
    KGLEncodeBitStream *m_pBitStream;
};

} // namespace Qorda
