#include "codec/kgl_crypt32_stream.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLEncrypt32OutputStream, KSystem::KOutputStream,
                            Qorda::KGLSimpleCrypt32Context)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLDecrypt32InputStream, KSystem::KInputStream,
                            Qorda::KGLSimpleCrypt32Context)

namespace Qorda {

KGLEncrypt32OutputStream::KGLEncrypt32OutputStream(KSystem::KOutputStream *pDestination)
    : m_pDestination(pDestination), m_bFailed(false)
{
}

KGLEncrypt32OutputStream::~KGLEncrypt32OutputStream() {}

uint32_t KGLEncrypt32OutputStream::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_pDestination == nullptr || nBytes == 0 || m_bFailed)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
    uint32_t nTaken = 0;
    while (nTaken < nBytes) {
        const uint32_t nFilled = FillBlock(p + nTaken, nBytes - nTaken);
        nTaken += nFilled;
        if (!IsBlockFull())
            break;
        EncryptBlock();
        if (m_pDestination->Write(m_bytData, BLOCK_SIZE) != BLOCK_SIZE) {
            // The block is lost with the destination's refusal; the caller
            // learns that this call's bytes in it did not arrive.
            m_bFailed = true;
            return nTaken - nFilled;
        }
    }
    return nTaken;
}

int KGLEncrypt32OutputStream::Flush()
{
    if (m_bFailed)
        return 1;
    PadBlock();
    if (m_pDestination == nullptr)
        return 0;
    const uint32_t nProduced = EncryptBlock();
    if (nProduced != 0 && m_pDestination->Write(m_bytData, nProduced) != nProduced) {
        m_bFailed = true;
        return 1;
    }
    return 0;
}

KGLDecrypt32InputStream::KGLDecrypt32InputStream(KSystem::KInputStream *pSource)
    : m_pSource(pSource), m_nOutputFill(0), m_nOutputPosition(0), m_bEnd(false)
{
}

KGLDecrypt32InputStream::~KGLDecrypt32InputStream() {}

uint32_t KGLDecrypt32InputStream::Read(void *pBuffer, uint32_t nBytes)
{
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nDelivered = 0;
    while (nDelivered < nBytes) {
        if (m_nOutputPosition < m_nOutputFill) {
            const uint32_t n = DeliverBytes(pOut + nDelivered, nBytes - nDelivered, m_bytOutput + m_nOutputPosition,
                                            m_nOutputFill - m_nOutputPosition);
            m_nOutputPosition += n;
            nDelivered += n;
            continue;
        }
        if (m_pSource == nullptr || m_bEnd)
            break;

        uint8_t raw[SOURCE_PIECE];
        uint32_t nRead = m_pSource->Read(raw, SOURCE_PIECE);
        // A source that claims more than it was asked for is held to the
        // piece it could have written.
        if (nRead > SOURCE_PIECE)
            nRead = SOURCE_PIECE;
        m_nOutputFill = 0;
        m_nOutputPosition = 0;
        m_bEnd = nRead == 0;
        // Fewer than 32 bytes are held before the piece, so at most 16
        // blocks come out of it, and at the end at most one partial block.
        for (uint32_t nUsed = 0; nUsed < nRead;) {
            nUsed += FillBlock(raw + nUsed, nRead - nUsed);
            if (IsBlockFull()) {
                DecryptBlock();
                m_nOutputFill += CopyBlockTo(m_bytOutput + m_nOutputFill);
            }
        }
        if (m_bEnd) {
            PadBlock();
            const uint32_t nProduced = DecryptBlock();
            std::memcpy(m_bytOutput + m_nOutputFill, m_bytData, nProduced);
            m_nOutputFill += nProduced;
        }
    }
    return nDelivered;
}

} // namespace Qorda
