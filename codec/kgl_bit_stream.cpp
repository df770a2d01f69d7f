/*
 * Feeds 32-bit words from an input stream to bit-wise decoding, and packs coded bits into words
 * for an output stream. When reading, FetchCodeWord calls Refill once the buffer runs dry. When
 * writing, PutBits keeps short runs in the register and sends a run that completes a word through
 * PutWord and StoreWord, with WriteBuffer emptying a full buffer. The last bits reach the output
 * only through Flush, so it has to follow the final PutBits.
 */
#include "codec/kgl_bit_stream.h"

#include "base/nsl_heap.h"
#include "common/kovara/ksys_stream.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLDecodeBitStream, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLEncodeBitStream, NSLObject)

namespace Qorda {

namespace {

// Refill's padding and StoreWord's test for a full buffer both need a whole number of words, so 5
// becomes 8. The cap is there because adding 3 to 0xFFFFFFFD would wrap to 0.
uint32_t RoundedBufferSize(uint32_t dwSize)
{
    if (dwSize < 4)
        return 4;
    if (dwSize > 0xFFFFFFF0u)
        return 0xFFFFFFF0u;
    return (dwSize + 3) & ~3u;
}

} // namespace

KGLDecodeBitStream::KGLDecodeBitStream(uint32_t dwBufferSize)
    : m_nBitCount(0), m_dwBitRegister(0), m_dwBufferSize(RoundedBufferSize(dwBufferSize)), m_dwBytesLeft(0),
      m_pBuffer(static_cast<uint8_t *>(nsl_stub_malloc(m_dwBufferSize))), m_pReadPointer(m_pBuffer),
      m_pInputStream(nullptr)
{
}

KGLDecodeBitStream::~KGLDecodeBitStream()
{
    if (m_pBuffer != nullptr)
        nsl_stub_free(m_pBuffer);
}

void KGLDecodeBitStream::AttachInputStream(KSystem::KInputStream *pStream)
{
    m_pInputStream = pStream;
    // Zero counts are enough to drop the old data: the next FetchCodeWord goes to Refill, which
    // resets the read pointer.
    m_nBitCount = 0;
    m_dwBytesLeft = 0;
}

int KGLDecodeBitStream::Refill()
{
    if (m_pInputStream == nullptr || m_pBuffer == nullptr)
        return 1;
    m_pReadPointer = m_pBuffer;
    uint32_t dwCount = m_pInputStream->Read(m_pBuffer, m_dwBufferSize);
    // A source that claims more than it was asked for is taken at its word
    // for the buffer only.
    if (dwCount > m_dwBufferSize)
        dwCount = m_dwBufferSize;
    if (dwCount == 0)
        return 1;
    // A read of 6 bytes is padded to 8, which always fits because the buffer size is a multiple of
    // 4. Any read is padded, so a source must give whole words until its last.
    while (dwCount % 4 != 0)
        m_pBuffer[dwCount++] = 0;
    m_dwBytesLeft = dwCount;
    return 0;
}

KGLEncodeBitStream::KGLEncodeBitStream(uint32_t dwBufferSize)
    : m_nBitCount(0), m_dwBitRegister(0), m_dwBufferSize(RoundedBufferSize(dwBufferSize)), m_dwBytesUsed(0),
      m_pBuffer(static_cast<uint8_t *>(nsl_stub_malloc(m_dwBufferSize))), m_pOutputStream(nullptr),
      m_bFailed(m_pBuffer == nullptr)
{
}

KGLEncodeBitStream::~KGLEncodeBitStream()
{
    if (m_pBuffer != nullptr)
        nsl_stub_free(m_pBuffer);
}

int KGLEncodeBitStream::WriteBuffer()
{
    const uint32_t dwBytes = m_dwBytesUsed;
    if (m_pOutputStream == nullptr || m_pOutputStream->Write(m_pBuffer, dwBytes) != dwBytes) {
        m_bFailed = true;
        return 1;
    }
    m_dwBytesUsed = 0;
    return 0;
}

int KGLEncodeBitStream::StoreWord(uint32_t dwWord)
{
    uint8_t *p = m_pBuffer + m_dwBytesUsed;
    p[0] = static_cast<uint8_t>(dwWord >> 24);
    p[1] = static_cast<uint8_t>(dwWord >> 16);
    p[2] = static_cast<uint8_t>(dwWord >> 8);
    p[3] = static_cast<uint8_t>(dwWord);
    m_dwBytesUsed += 4;
    // Emptying the buffer as soon as it fills leaves room for one more word, here and in Flush.
    if (m_dwBytesUsed == m_dwBufferSize)
        return WriteBuffer();
    return 0;
}

int KGLEncodeBitStream::PutWord(uint32_t dwValue, int n)
{
    if (m_bFailed)
        return 1;
    if (n > 32)
        n = 32;
    const int nFree = 32 - m_nBitCount;
    const int nRest = n - nFree;
    // The register's bits, then the first nFree bits of the value.
    const uint32_t dwHead = nFree == 32 ? 0 : m_dwBitRegister << nFree;
    const uint32_t dwWord = dwHead | (dwValue >> (32 - nFree));
    // With 30 bits held and n = 5, nFree is 2 and nRest is 3: two bits complete the word and the
    // next three stay, right-aligned, in the register.
    m_dwBitRegister = nRest == 0 ? 0 : (dwValue << nFree) >> (32 - nRest);
    m_nBitCount = nRest;
    return StoreWord(dwWord);
}

int KGLEncodeBitStream::Flush()
{
    if (m_bFailed)
        return 1;
    if (m_nBitCount != 0) {
        uint8_t *p = m_pBuffer + m_dwBytesUsed;
        const uint32_t dwWord = m_dwBitRegister << (32 - m_nBitCount);
        p[0] = static_cast<uint8_t>(dwWord >> 24);
        p[1] = static_cast<uint8_t>(dwWord >> 16);
        p[2] = static_cast<uint8_t>(dwWord >> 8);
        p[3] = static_cast<uint8_t>(dwWord);
        m_dwBytesUsed += 4;
        m_nBitCount = 0;
        m_dwBitRegister = 0;
    }
    return WriteBuffer();
}

} // namespace Qorda
