/*
 * Enciphers written bytes and deciphers read bytes in whole RSA blocks, between the caller and
 * another stream. The writer gathers plain bytes into a batch and sends it when full, or at Flush,
 * which pads the last block; the reader refills its plain buffer from the source whenever it runs
 * empty. Both need a key set in the crypt context they inherit.
 */
#include "codec/kgl_rsa96_stream.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLEncryptRSA96OutputStream, KSystem::KOutputStream, Qorda::RSA96CryptContext)
NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLDecryptRSA96InputStream, KSystem::KInputStream, Qorda::RSA96CryptContext)

namespace Qorda {

KGLEncryptRSA96OutputStream::KGLEncryptRSA96OutputStream(KSystem::KOutputStream *pDestination)
    : m_pDestination(pDestination), m_nPlainCount(0), m_bFailed(false)
{
}

KGLEncryptRSA96OutputStream::~KGLEncryptRSA96OutputStream() {}

bool KGLEncryptRSA96OutputStream::WriteBlocks(uint32_t nBlocks)
{
    // The key may have been replaced by an empty one since the bytes were
    // taken: they cannot be enciphered.
    if (!HasModulus()) {
        m_bFailed = true;
        return false;
    }
    for (uint32_t i = 0; i < nBlocks; ++i)
        EncryptBlock(m_bytPlain + PLAIN_BLOCK * i, m_bytCipher + CIPHER_BLOCK * i);
    // Cleared before the write, so a refused batch is not sent again; the failure flag then blocks
    // later writes and flushes.
    m_nPlainCount = 0;
    const uint32_t nBytes = CIPHER_BLOCK * nBlocks;
    if (m_pDestination->Write(m_bytCipher, nBytes) != nBytes) {
        m_bFailed = true;
        return false;
    }
    return true;
}

uint32_t KGLEncryptRSA96OutputStream::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_pDestination == nullptr || nBytes == 0 || m_bFailed || !HasModulus())
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
    uint32_t nTaken = 0;
    while (nTaken < nBytes) {
        const uint32_t nRoom = PLAIN_BATCH - m_nPlainCount;
        // Takes what is left of the input or what fits in the batch, whichever is less, so one
        // call may fill several batches.
        const uint32_t n = nBytes - nTaken < nRoom ? nBytes - nTaken : nRoom;
        std::memcpy(m_bytPlain + m_nPlainCount, p + nTaken, n);
        m_nPlainCount += n;
        nTaken += n;
        if (m_nPlainCount < PLAIN_BATCH)
            break;
        // The batch is lost with the destination's refusal; the caller
        // learns that this call's bytes in it did not arrive.
        if (!WriteBlocks(BATCH_BLOCKS))
            return nTaken - n;
    }
    return nTaken;
}

int KGLEncryptRSA96OutputStream::Flush()
{
    // Write cannot report bytes still waiting in the batch, so the caller must call Flush at the
    // end and check its result.
    if (m_bFailed)
        return 1;
    if (m_nPlainCount == 0)
        return 0;
    // Rounds up to whole blocks: one byte more than a full block gives two. The 0xFF padding
    // carries no length, and the reader delivers it as data.
    const uint32_t nBlocks = (m_nPlainCount + PLAIN_BLOCK - 1) / PLAIN_BLOCK;
    std::memset(m_bytPlain + m_nPlainCount, 0xFF, PLAIN_BLOCK * nBlocks - m_nPlainCount);
    return WriteBlocks(nBlocks) ? 0 : 1;
}

KGLDecryptRSA96InputStream::KGLDecryptRSA96InputStream(KSystem::KInputStream *pSource)
    : m_pSource(pSource), m_nCipherCount(0), m_nPlainRemaining(0), m_nPlainPosition(0), m_bEnd(false)
{
}

KGLDecryptRSA96InputStream::~KGLDecryptRSA96InputStream() {}

uint32_t KGLDecryptRSA96InputStream::Read(void *pBuffer, uint32_t nBytes)
{
    uint8_t *pOut = static_cast<uint8_t *>(pBuffer);
    uint32_t nDelivered = 0;
    while (nDelivered < nBytes) {
        if (m_nPlainRemaining != 0) {
            const uint32_t n = nBytes - nDelivered < m_nPlainRemaining ? nBytes - nDelivered : m_nPlainRemaining;
            std::memcpy(pOut + nDelivered, m_bytPlain + m_nPlainPosition, n);
            m_nPlainPosition += n;
            m_nPlainRemaining -= n;
            nDelivered += n;
            continue;
        }
        // Reached only with the plain buffer empty. A missing private key stops the read without
        // setting the end, so reading can go on once a key is there.
        if (m_bEnd || m_pSource == nullptr || !HasPrivateKey())
            break;

        const uint32_t nWanted = CIPHER_BATCH - m_nCipherCount;
        uint32_t nRead = m_pSource->Read(m_bytCipher + m_nCipherCount, nWanted);
        // A source that claims more than it was asked for is held to the
        // room it could have written.
        if (nRead > nWanted)
            nRead = nWanted;
        if (nRead == 0) {
            // The end is final. Cipher bytes short of a whole block are never deciphered.
            m_bEnd = true;
            break;
        }
        m_nCipherCount += nRead;

        const uint32_t nBlocks = m_nCipherCount / CIPHER_BLOCK;
        for (uint32_t i = 0; i < nBlocks; ++i)
            DecryptBlock(m_bytCipher + CIPHER_BLOCK * i, m_bytPlain + PLAIN_BLOCK * i);
        const uint32_t nUsed = CIPHER_BLOCK * nBlocks;
        m_nCipherCount -= nUsed;
        // The incomplete block moves to the front for the next read to complete. It is shorter
        // than a block, so there is always room to ask for more.
        std::memmove(m_bytCipher, m_bytCipher + nUsed, m_nCipherCount);
        m_nPlainPosition = 0;
        m_nPlainRemaining = PLAIN_BLOCK * nBlocks;
    }
    return nDelivered;
}

} // namespace Qorda
