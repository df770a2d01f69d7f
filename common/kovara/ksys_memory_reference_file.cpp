// The memory reference file.
#include "common/kovara/ksys_memory_reference_file.h"

#include "base/nsl_processor.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KMemoryReferenceFile, KSystem::KFileInterface)

namespace KSystem {

KMemoryReferenceFile::KMemoryReferenceFile() : m_pMemory(nullptr), m_nLength(0), m_nPosition(0) {}

KMemoryReferenceFile::KMemoryReferenceFile(const KMemoryReferenceFile &file)
    : KFileInterface(), m_pMemory(file.m_pMemory), m_nLength(file.m_nLength), m_nPosition(file.m_nPosition)
{
}

KMemoryReferenceFile::~KMemoryReferenceFile() {}

uint32_t KMemoryReferenceFile::Read(void *pBuffer, uint32_t nBytes)
{
    if (m_nPosition >= m_nLength || pBuffer == nullptr)
        return 0;
    const uint32_t nRest = m_nLength - m_nPosition;
    if (nBytes > nRest)
        nBytes = nRest;
    nslMoveMemory(pBuffer, m_pMemory + m_nPosition, nBytes);
    m_nPosition += nBytes;
    return nBytes;
}

uint32_t KMemoryReferenceFile::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_nPosition >= m_nLength || pBuffer == nullptr)
        return 0;
    const uint32_t nRest = m_nLength - m_nPosition;
    if (nBytes > nRest)
        nBytes = nRest;
    nslMoveMemory(m_pMemory + m_nPosition, pBuffer, nBytes);
    m_nPosition += nBytes;
    return nBytes;
}

KFileInterface *KMemoryReferenceFile::Duplicate()
{
    KMemoryReferenceFile *pFile = new KMemoryReferenceFile;
    if (pFile == nullptr)
        return nullptr;
    pFile->AttachMemory(m_pMemory, m_nLength);
    pFile->Seek(m_nPosition, seekBegin);
    return pFile;
}

bool KMemoryReferenceFile::IsSeekable() { return true; }

uint64_t KMemoryReferenceFile::GetLength() { return m_nLength; }

uint64_t KMemoryReferenceFile::Seek(int64_t nOffset, int nOrigin)
{
    int64_t nFrom = 0;
    if (nOrigin == seekCurrent)
        nFrom = m_nPosition;
    else if (nOrigin == seekEnd)
        nFrom = m_nLength;
    // An offset beyond the window on either side is settled before the
    // addition, so that no offset can wrap around.
    int64_t nPosition;
    if (nOffset > (int64_t)m_nLength)
        nPosition = m_nLength;
    else if (nOffset < -(int64_t)m_nLength - 1)
        nPosition = 0;
    else
        nPosition = nFrom + nOffset;
    if (nPosition < 0)
        nPosition = 0;
    else if (nPosition > (int64_t)m_nLength)
        nPosition = m_nLength;
    m_nPosition = (uint32_t)nPosition;
    return m_nPosition;
}

uint64_t KMemoryReferenceFile::GetPosition() { return m_nPosition; }

int KMemoryReferenceFile::SetEndOfFile()
{
    if (m_nPosition > m_nLength)
        return 1;
    m_nLength = m_nPosition;
    return 0;
}

void KMemoryReferenceFile::AttachMemory(void *pMemory, uint32_t nLength)
{
    m_pMemory = static_cast<uint8_t *>(pMemory);
    m_nLength = nLength;
}

} // namespace KSystem
