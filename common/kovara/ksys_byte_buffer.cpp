#include "common/kovara/ksys_byte_buffer.h"

#include "base/nsl_processor.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_queue_buffer.h"

#include <cstdint>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KByteBuffer, KSystem::KFileInterface)

namespace KSystem {

namespace {

constexpr uint32_t GatherPiece = 0x10000;
constexpr uint8_t EndOfText = 0x1A;

} // namespace

KByteBuffer::KByteBuffer() : m_nPosition(0) {}

KByteBuffer::KByteBuffer(const KByteBuffer &buffer)
    : KFileInterface(), KArray<uint8_t>(buffer), m_nPosition(buffer.m_nPosition)
{
    ClampPosition();
}

KByteBuffer::~KByteBuffer() {}

void KByteBuffer::ClampPosition()
{
    if (m_nPosition > m_nLength)
        m_nPosition = m_nLength;
}

uint32_t KByteBuffer::ReadAt(uint32_t nOffset, void *pBuffer, uint32_t nBytes) const
{
    if (nOffset >= m_nLength || pBuffer == nullptr)
        return 0;
    if (nBytes > m_nLength - nOffset)
        nBytes = m_nLength - nOffset;
    nslMoveMemory(pBuffer, m_pBuffer + nOffset, nBytes);
    return nBytes;
}

uint32_t KByteBuffer::WriteAt(uint32_t nOffset, const void *pBuffer, uint32_t nBytes)
{
    if (nOffset >= m_nLength || pBuffer == nullptr)
        return 0;
    if (nBytes > m_nLength - nOffset)
        nBytes = m_nLength - nOffset;
    nslMoveMemory(m_pBuffer + nOffset, pBuffer, nBytes);
    return nBytes;
}

uint32_t KByteBuffer::Read(void *pBuffer, uint32_t nBytes)
{
    const uint32_t n = ReadAt(m_nPosition, pBuffer, nBytes);
    m_nPosition += n;
    return n;
}

uint32_t KByteBuffer::Write(const void *pBuffer, uint32_t nBytes)
{
    const uint32_t n = WriteAt(m_nPosition, pBuffer, nBytes);
    m_nPosition += n;
    return n;
}

KFileInterface *KByteBuffer::Duplicate()
{
    KByteBuffer *pCopy = new KByteBuffer(*this);
    if (pCopy != nullptr && pCopy->m_nLength != m_nLength)
    {
        // The bytes could not be copied.
        delete pCopy;
        return nullptr;
    }
    return pCopy;
}

bool KByteBuffer::IsSeekable()
{
    return true;
}

uint64_t KByteBuffer::GetLength()
{
    return m_nLength;
}

int64_t KByteBuffer::SeekTarget(int64_t nOffset, int nOrigin, uint32_t nPosition, uint32_t nLength)
{
    const int64_t nFrom = nOrigin == seekCurrent ? (int64_t)nPosition : nOrigin == seekEnd ? (int64_t)nLength : 0;
    int64_t nTarget;
    if (__builtin_add_overflow(nFrom, nOffset, &nTarget))
        nTarget = nOffset < 0 ? INT64_MIN : INT64_MAX;
    return nTarget;
}

uint64_t KByteBuffer::Seek(int64_t nOffset, int nOrigin)
{
    const int64_t nTarget = SeekTarget(nOffset, nOrigin, m_nPosition, m_nLength);
    m_nPosition = nTarget < 0 ? 0 : nTarget > (int64_t)m_nLength ? m_nLength : (uint32_t)nTarget;
    return m_nPosition;
}

uint64_t KByteBuffer::GetPosition()
{
    return m_nPosition;
}

int KByteBuffer::SetEndOfFile()
{
    m_nLength = m_nPosition;
    return 0;
}

uint32_t KByteBuffer::Gather(KInputStream &stream, int nBytes, int nStop)
{
    uint32_t nTotal = 0;
    Resize(0);
    ReserveForRestOf(stream, nBytes);
    for (;;)
    {
        const uint32_t nPiece = KQueueBuffer::NextPiece(nBytes, nTotal, GatherPiece);
        // The room grows with what arrives, so a large count from a short
        // stream takes no more memory than the stream holds.  The piece is
        // read straight into the room past the length, without filling it
        // first: only the bytes the stream delivers ever join the length.
        if (nPiece == 0 || !GrowBuffer(nTotal + nPiece))
            break;
        uint8_t *pPiece = m_pBuffer + nTotal;
        const uint32_t nRead = KQueueBuffer::ReadPiece(stream, pPiece, nPiece);
        const uint32_t nKept = KQueueBuffer::BytesBefore(pPiece, nRead, nStop);
        nTotal += nKept;
        if (nRead == 0 || nKept < nRead)
            break;
    }
    m_nLength = nTotal;
    ClampPosition();
    return nTotal;
}

void KByteBuffer::ReserveForRestOf(KInputStream &stream, int nBytes)
{
    // Only a file of the operating system: its length is what it holds on
    // disk, whereas other files may report a length from data of their own
    // (an archive entry's size from its header) that they cannot deliver.
    KFile *pFile = TypedCast<KFile>(&stream);
    if (pFile == nullptr || !pFile->IsSeekable())
        return;
    const uint64_t nLength = pFile->GetLength();
    const uint64_t nPosition = pFile->GetPosition();
    if (nPosition >= nLength)
        return;
    uint64_t nRest = nLength - nPosition;
    if (nBytes >= 0 && nRest > (uint64_t)nBytes)
        nRest = (uint64_t)nBytes;
    // The loop asks for room for a whole piece before each read, the one
    // that finds the end included.
    if (nRest <= 0x7FFFFFFFu - GatherPiece)
        Reserve((uint32_t)nRest + GatherPiece);
}

uint32_t KByteBuffer::ReadFromStream(KInputStream &stream, int nBytes)
{
    return Gather(stream, nBytes, -1);
}

uint32_t KByteBuffer::ReadTextFromStream(KInputStream &stream)
{
    return Gather(stream, -1, EndOfText);
}

uint32_t KByteBuffer::ReadFromFile(KFileInterface &file, int nBytes)
{
    if (nBytes < 0)
    {
        nBytes = (int)(uint32_t)file.GetLength();
        if (nBytes < 1)
        {
            // No length given: gather the whole file, then take it over.
            KQueueBuffer queue;
            queue.ReadFromStream(*file.GetInputStream(), -1);
            const uint32_t nTotal = (uint32_t)queue.GetLength();
            if (Resize(nTotal) != 0)
            {
                Resize(0);
                ClampPosition();
                return 0;
            }
            const uint32_t nMoved = queue.Read(m_pBuffer, nTotal);
            ClampPosition();
            return nMoved;
        }
    }
    if (Resize((uint32_t)nBytes) != 0)
    {
        Resize(0);
        ClampPosition();
        return 0;
    }
    ClampPosition();
    if (nBytes == 0)
        return 0;
    return file.GetInputStream()->Read(m_pBuffer, (uint32_t)nBytes);
}

} // namespace KSystem
