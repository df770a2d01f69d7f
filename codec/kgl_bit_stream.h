// Buffered code-word input and output of the entropy coders.
//
// Every entropy code is one string of bits, most significant first, carried
// in 32-bit code words stored big-endian; a writer completes its last word
// with zero bits, and a reader pads a final read that is not a whole number
// of words with zero bytes.  The streams are the bit source and sink of the
// coder cores (codec/qorda_gamma_code.h).
#pragma once

#include "base/nsl_object.h"

namespace KSystem {
class KInputStream;
class KOutputStream;
} // namespace KSystem

namespace Qorda {

class NSL_EXPORT KGLDecodeBitStream : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLDecodeBitStream)

public:
    // The size is rounded up to a multiple of 4 (at least 4).
    explicit KGLDecodeBitStream(uint32_t dwBufferSize);
    virtual ~KGLDecodeBitStream();
    KGLDecodeBitStream(const KGLDecodeBitStream &) = delete;
    KGLDecodeBitStream &operator=(const KGLDecodeBitStream &) = delete;

    // Sets the source (not owned) and drops any buffered data.
    void AttachInputStream(KSystem::KInputStream *pStream);
    // Makes sure the register holds bits: 0, or 1 at the end of the data
    // (the stream is then left as it was).
    int FetchCodeWord()
    {
        if (m_nBitCount != 0)
            return 0;
        if (m_dwBytesLeft == 0 && Refill() != 0)
            return 1;
        const uint8_t *p = m_pReadPointer;
        m_dwBitRegister = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        m_nBitCount = 32;
        m_dwBytesLeft -= 4;
        m_pReadPointer += 4;
        return 0;
    }
    // False when the buffer could not be allocated.
    bool IsValid() const { return m_pBuffer != nullptr; }

    // Bits not yet consumed in the register (0 to 32); the next bit is the
    // register's top bit.
    int32_t m_nBitCount;
    uint32_t m_dwBitRegister;
    uint32_t m_dwBufferSize;
    uint32_t m_dwBytesLeft;
    uint8_t *m_pBuffer;
    uint8_t *m_pReadPointer;
    KSystem::KInputStream *m_pInputStream;

private:
    // Reads the next buffer: 0, or 1 when the source has nothing more.
    int Refill();
};

class NSL_EXPORT KGLEncodeBitStream : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLEncodeBitStream)

public:
    explicit KGLEncodeBitStream(uint32_t dwBufferSize);
    virtual ~KGLEncodeBitStream();
    KGLEncodeBitStream(const KGLEncodeBitStream &) = delete;
    KGLEncodeBitStream &operator=(const KGLEncodeBitStream &) = delete;

    // Appends the top n bits (0 to 32) of dwValue.  Full buffers go to the
    // output stream.  0, or 1 when the stream accepted fewer bytes than
    // offered; after that every call fails and nothing more is stored.
    int PutBits(uint32_t dwValue, int n)
    {
        if (n <= 0)
            return m_bFailed ? 1 : 0;
        const int nFree = 32 - m_nBitCount;
        if (n < nFree && !m_bFailed) {
            m_dwBitRegister = (m_dwBitRegister << n) | (dwValue >> (32 - n));
            m_nBitCount += n;
            return 0;
        }
        return PutWord(dwValue, n);
    }
    // Completes the last word with zero bits and writes the buffer (an
    // empty buffer is written as a zero-length write).  0, or 1 on a short
    // write or after an earlier failure.
    int Flush();
    // True once an output error has occurred, or without a buffer.
    bool HasFailed() const { return m_bFailed; }

    // Bits held in the register (0 to 31), the oldest highest.
    int32_t m_nBitCount;
    uint32_t m_dwBitRegister;
    uint32_t m_dwBufferSize;
    uint32_t m_dwBytesUsed;
    uint8_t *m_pBuffer;
    // The destination, not owned; the owner stores it after construction.
    KSystem::KOutputStream *m_pOutputStream;

private:
    // PutBits when the register completes a word.
    int PutWord(uint32_t dwValue, int n);
    // Stores a word, writing the buffer when it is full.
    int StoreWord(uint32_t dwWord);
    // Writes the buffer's bytes; marks the failure on a short write.
    int WriteBuffer();

    bool m_bFailed;
};

} // namespace Qorda
