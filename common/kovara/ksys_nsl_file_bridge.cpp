// Bridges between the two generations of file objects.
#include "common/kovara/ksys_nsl_file_bridge.h"

// Lets code written for one kind of file object work on the other. A call on a bridge becomes the
// matching call on the wrapped file, with widths, seek origins and result codes translated where
// the two kinds differ. The position lives in the wrapped file, so moving that file directly moves
// the bridge as well. A bridge may hold null: reads, writes, lengths and positions are then 0,
// SetEndOfFile fails, and no duplicate or preload bridge is made.
NSL_IMPLEMENT_RUNTIME_CLASS(NSLSFileInterface, NSLFileObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KNSLFileInterface, KSystem::KFileInterface)

// NSLSFileInterface ---------------------------------------------------------------

NSLSFileInterface::NSLSFileInterface(KSystem::KFileInterface *pFile) : m_pFile(pFile), m_bOwned(true)
{
}

NSLSFileInterface::~NSLSFileInterface()
{
    if (m_bOwned)
        delete m_pFile;
}

NSLFileObject *NSLSFileInterface::Duplicate()
{
    KSystem::KFileInterface *pCopy = m_pFile != nullptr ? m_pFile->Duplicate() : nullptr;
    if (pCopy == nullptr)
        return nullptr;
    // Until a bridge takes it, the copy has no other owner, so it is deleted here when no bridge
    // could be made.
    NSLSFileInterface *pBridge = new NSLSFileInterface(pCopy);
    if (pBridge == nullptr)
        delete pCopy;
    return pBridge;
}

uint32_t NSLSFileInterface::Read(void *pBuffer, uint32_t nBytes)
{
    return m_pFile != nullptr ? m_pFile->GetInputStream()->Read(pBuffer, nBytes) : 0;
}

uint32_t NSLSFileInterface::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_pFile != nullptr ? m_pFile->GetOutputStream()->Write(pBuffer, nBytes) : 0;
}

uint32_t NSLSFileInterface::GetLength()
{
    // A length of 0x100000005 comes back as 5, so callers that may meet files of 4 GB or more need
    // GetLargeLength.
    return static_cast<uint32_t>(GetLargeLength());
}

uint32_t NSLSFileInterface::Seek(int32_t nDistance, int32_t nOrigin)
{
    // Widening the signed distance keeps backward seeks intact: -1 stays -1 instead of becoming
    // 4294967295. The result is cut to 32 bits, so position 0x100000000 reads as 0.
    return static_cast<uint32_t>(SeekLarge(static_cast<int64_t>(nDistance), nOrigin));
}

uint32_t NSLSFileInterface::GetPosition()
{
    return static_cast<uint32_t>(GetLargePosition());
}

NSLResult NSLSFileInterface::SetEndOfFile()
{
    if (m_pFile == nullptr)
        return NSL_RESULT_FAILED;
    // The file interface reports success as 0, which is turned into the legacy result code here.
    return m_pFile->SetEndOfFile() == 0 ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

uint64_t NSLSFileInterface::GetLargeLength()
{
    return m_pFile != nullptr ? m_pFile->GetLength() : 0;
}

uint64_t NSLSFileInterface::SeekLarge(int64_t nDistance, int32_t nOrigin)
{
    return m_pFile != nullptr ? m_pFile->Seek(nDistance, nOrigin) : 0;
}

uint64_t NSLSFileInterface::GetLargePosition()
{
    return m_pFile != nullptr ? m_pFile->GetPosition() : 0;
}

// KNSLFileInterface ---------------------------------------------------------------

KNSLFileInterface::KNSLFileInterface(NSLFileObject *pFile, bool bOwned)
    : m_pFile(pFile), m_bOwned(bOwned)
{
}

KNSLFileInterface::~KNSLFileInterface()
{
    if (m_bOwned)
        delete m_pFile;
}

bool KNSLFileInterface::IsExistingFile(const wchar_t *)
{
    return false;
}

KSystem::KFileInterface *KNSLFileInterface::Duplicate()
{
    NSLFileObject *pCopy = m_pFile != nullptr ? m_pFile->Duplicate() : nullptr;
    if (pCopy == nullptr)
        return nullptr;
    KNSLFileInterface *pBridge = new KNSLFileInterface(pCopy, true);
    if (pBridge == nullptr)
        delete pCopy;
    return pBridge;
}

bool KNSLFileInterface::IsSeekable()
{
    if (m_pFile == nullptr)
        return false;
    // The length itself is dropped: a wrapped file counts as seekable even when its length is 0.
    m_pFile->GetLargeLength();
    return true;
}

uint64_t KNSLFileInterface::GetLength()
{
    return m_pFile != nullptr ? m_pFile->GetLargeLength() : 0;
}

uint64_t KNSLFileInterface::Seek(int64_t nOffset, int nOrigin)
{
    if (m_pFile == nullptr)
        return 0;
    // Origins outside the three count from the start, as for every file
    // interface.
    if (nOrigin != seekCurrent && nOrigin != seekEnd)
        nOrigin = seekBegin;
    // The origin's number is passed on untranslated, so the three seek constants must mean the
    // same to the legacy file.
    return m_pFile->SeekLarge(nOffset, nOrigin);
}

uint64_t KNSLFileInterface::GetPosition()
{
    return m_pFile != nullptr ? m_pFile->GetLargePosition() : 0;
}

int KNSLFileInterface::SetEndOfFile()
{
    return m_pFile != nullptr && m_pFile->SetEndOfFile() == NSL_RESULT_SUCCESS ? 0 : 1;
}

uint32_t KNSLFileInterface::Read(void *pBuffer, uint32_t nBytes)
{
    return m_pFile != nullptr ? m_pFile->Read(pBuffer, nBytes) : 0;
}

uint32_t KNSLFileInterface::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_pFile != nullptr ? m_pFile->Write(pBuffer, nBytes) : 0;
}

KNSLFileInterface *KNSLFileInterface::GetPreloadInterface(const wchar_t *pwszFileName,
                                                          uint32_t nOpenFlags)
{
    // The new bridge owns what OpenRelativeFile returns, so that must be an object the bridge may
    // delete.
    NSLFileObject *pPreload =
        m_pFile != nullptr ? m_pFile->OpenRelativeFile(pwszFileName, nOpenFlags) : nullptr;
    if (pPreload == nullptr)
        return nullptr;
    KNSLFileInterface *pBridge = new KNSLFileInterface(pPreload, true);
    if (pBridge == nullptr)
        delete pPreload;
    return pBridge;
}
