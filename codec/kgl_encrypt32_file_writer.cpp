/*
 * Enciphers plain bytes on their way to a destination file. Write fills the 32-byte block held in
 * m_key, enciphers it when full and moves it to m_queue, from which WriteQueued feeds the
 * destination. Open must come first, since it notes the header position and sets up the key, and
 * Close last, since only then do the partial block, the rest of the queue and the true length go
 * out. A refusal during Write sets m_bFailed, which stops later Writes and makes Close return 1.
 */
#include "codec/kgl_encrypt32_file_writer.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(Qorda::KGLEncrypt32FileWriter, KSystem::KFileInterface)

namespace Qorda {

namespace {

inline void StoreWord(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

KGLEncrypt32FileWriter::KGLEncrypt32FileWriter()
    : m_pDestination(nullptr), m_bOwned(false), m_nHeaderPosition(0), m_nPlainLength(0), m_bFailed(false)
{
    std::memset(m_bytHeader, 0, sizeof(m_bytHeader));
}

KGLEncrypt32FileWriter::~KGLEncrypt32FileWriter()
{
    Close();
}

void KGLEncrypt32FileWriter::StorePlainLength()
{
    // The low half goes to offset 8 and the high half to 12: a length of 0x100000002 stores 2,
    // then 1.
    StoreWord(m_bytHeader + 8, static_cast<uint32_t>(m_nPlainLength));
    StoreWord(m_bytHeader + 12, static_cast<uint32_t>(m_nPlainLength >> 32));
}

void KGLEncrypt32FileWriter::ReleaseDestination()
{
    if (m_bOwned)
        delete m_pDestination;
    m_pDestination = nullptr;
    m_bOwned = false;
}

int KGLEncrypt32FileWriter::Open(KSystem::KFileInterface *pDestination, bool bOwned, const wchar_t *pwszPassword)
{
    Close();
    m_pDestination = pDestination;
    m_bOwned = bOwned;
    m_bFailed = false;
    m_nPlainLength = 0;
    if (pDestination == nullptr)
        return 1;
    m_nHeaderPosition = static_cast<int64_t>(pDestination->GetPosition());
    m_key.SetPassword(pwszPassword);
    std::memset(m_bytHeader, 0, sizeof(m_bytHeader));
    std::memcpy(m_bytHeader, "scpd", 4);
    // The password has to be set before this, because the multiplier is masked with its hash.
    StoreWord(m_bytHeader + 4, m_key.MakeMaskedMultiplier());
    StorePlainLength();
    if (pDestination->Write(m_bytHeader, HEADER_SIZE) != HEADER_SIZE) {
        ReleaseDestination();
        return 1;
    }
    return 0;
}

bool KGLEncrypt32FileWriter::WriteQueued(uint32_t nBytes)
{
    if (nBytes == 0)
        return true;
    uint32_t nLocked = nBytes;
    const uint8_t *p = m_queue.GetFrontBuffer(nLocked);
    if (p == nullptr || nLocked < nBytes) {
        m_queue.ReleaseFrontBuffer(0);
        m_bFailed = true;
        return false;
    }
    const uint32_t nWritten = m_pDestination->Write(p, nBytes);
    // Only accepted bytes leave the queue, and the count is capped at nBytes should the
    // destination report more.
    m_queue.ReleaseFrontBuffer(static_cast<int>(nWritten < nBytes ? nWritten : nBytes));
    if (nWritten != nBytes) {
        m_bFailed = true;
        return false;
    }
    return true;
}

uint32_t KGLEncrypt32FileWriter::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_pDestination == nullptr || nBytes == 0 || m_bFailed)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(pBuffer);
    uint32_t nTaken = 0;
    while (nTaken < nBytes) {
        // A call with 40 bytes on an empty block makes two passes: 32 bytes are enciphered and
        // queued, and 8 wait in m_key for the next Write or Close.
        const uint32_t nPass = m_key.FillBlock(p + nTaken, nBytes - nTaken);
        if (m_key.IsBlockFull()) {
            m_key.EncryptBlock();
            if (m_queue.Write(m_key.GetBlock(), KGLSimpleCrypt32Context::BLOCK_SIZE) !=
                KGLSimpleCrypt32Context::BLOCK_SIZE) {
                m_bFailed = true;
                return nTaken;
            }
            // Blocks of 32 bytes bring the queue to exactly 65536, so a written piece empties it.
            // On failure the current pass is left out of both the result and the plain length.
            if (m_queue.GetLength() >= WRITE_PIECE && !WriteQueued(WRITE_PIECE))
                return nTaken;
        }
        nTaken += nPass;
        m_nPlainLength += nPass;
    }
    StorePlainLength();
    return nTaken;
}

int KGLEncrypt32FileWriter::Close()
{
    if (m_pDestination == nullptr) {
        m_queue.RemoveAll();
        return 0;
    }
    bool bComplete = !m_bFailed;
    if (bComplete) {
        // With 10 bytes waiting, 12 are produced (three whole words) while the header still says
        // 10.
        m_key.PadBlock();
        const uint32_t nProduced = m_key.EncryptBlock();
        if (nProduced != 0 && m_queue.Write(m_key.GetBlock(), nProduced) != nProduced)
            bComplete = false;
    }
    if (bComplete)
        bComplete = WriteQueued(static_cast<uint32_t>(m_queue.GetLength()));
    if (bComplete) {
        // The header goes back where it was written, now with the final
        // plain length; the destination is left at the end of the data.
        StorePlainLength();
        const uint64_t nEnd = m_pDestination->GetPosition();
        const uint64_t nHeader = static_cast<uint64_t>(m_nHeaderPosition);
        // The header is written only if the seek landed on its position, so it cannot overwrite
        // enciphered data elsewhere.
        bComplete = m_pDestination->Seek(m_nHeaderPosition, seekBegin) == nHeader &&
                    m_pDestination->Write(m_bytHeader, HEADER_SIZE) == HEADER_SIZE;
        if (m_pDestination->Seek(static_cast<int64_t>(nEnd), seekBegin) != nEnd)
            bComplete = false;
    }
    // m_nPlainLength is kept until the next Open, so GetLength still answers after closing.
    ReleaseDestination();
    m_queue.RemoveAll();
    m_bFailed = false;
    return bComplete ? 0 : 1;
}

uint32_t KGLEncrypt32FileWriter::Read(void *, uint32_t)
{
    return 0;
}

uint64_t KGLEncrypt32FileWriter::Seek(int64_t, int)
{
    return m_nPlainLength;
}

KSystem::KFileInterface *KGLEncrypt32FileWriter::Duplicate()
{
    return new KGLEncrypt32FileWriter;
}

} // namespace Qorda
