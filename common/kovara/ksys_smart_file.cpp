// The smart file.
#include "common/kovara/ksys_smart_file.h"

#include "common/kovara/ksys_string.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KSmartFile, KSystem::KFileInterface)

namespace KSystem {

// Both members start out empty because AttachFile first runs DetachFile, which reads them. Being
// virtual, AttachFile called from a constructor runs this class's version, not an override in a
// derived class.
KSmartFile::KSmartFile(KObject *pOpener, KFileInterface *pFile, bool fOwnFile)
    : m_refOpener(pOpener), m_pFile(nullptr), m_fOwnFile(false)
{
    AttachFile(pFile, fOwnFile);
}

KSmartFile::~KSmartFile()
{
    // The file goes first, so the opener reference is still held while an owned file's destructor
    // runs.
    DetachFile();
    m_refOpener.ReleaseReference();
}

// The cast is made afresh on each call and its result is not kept, so an opener that dies between
// two calls is noticed by the second. A referenced object of another kind gives null as well.
KFileOpener *KSmartFile::GetOpener() { return TypedCast<KFileOpener>(m_refOpener.GetReference()); }

void KSmartFile::AttachOpener(KObject *pOpener) { m_refOpener.SetReference(pOpener); }

void KSmartFile::AttachFile(KFileInterface *pFile, bool fOwnFile)
{
    DetachFile();
    m_pFile = pFile;
    // Ownership is recorded only for a real file, so a null pFile with fOwnFile true leaves the
    // flag false.
    m_fOwnFile = pFile != nullptr && fOwnFile;
}

// Both members are cleared before the delete, so code reached from the file's destructor finds no
// file attached here. A file that is not owned is only forgotten and stays the caller's to delete.
void KSmartFile::DetachFile()
{
    KFileInterface *pFile = m_pFile;
    const bool fOwn = m_fOwnFile;
    m_pFile = nullptr;
    m_fOwnFile = false;
    if (fOwn)
        delete pFile;
}

// The fallback names KFileInterface explicitly to bypass virtual dispatch; a plain OpenFile call
// would land here again and recurse without end. The other opener operations with a base fallback
// depend on the same qualification.
KFileInterface *KSmartFile::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->OpenFile(pwszPath, nOpenFlags)
                              : KFileInterface::OpenFile(pwszPath, nOpenFlags);
}

bool KSmartFile::IsExistingFile(const wchar_t *pwszPath)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->IsExistingFile(pwszPath) : KFileInterface::IsExistingFile(pwszPath);
}

int KSmartFile::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->QueryFileState(pwszPath, pState)
                              : KFileInterface::QueryFileState(pwszPath, pState);
}

void KSmartFile::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    if (KFileOpener *pOpener = GetOpener())
        pOpener->ListFiles(arrayNames, pwszDirectory);
    else
        KFileInterface::ListFiles(arrayNames, pwszDirectory);
}

void KSmartFile::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    if (KFileOpener *pOpener = GetOpener())
        pOpener->ListDirectories(arrayNames, pwszDirectory);
    else
        KFileInterface::ListDirectories(arrayNames, pwszDirectory);
}

int KSmartFile::RemoveFile(const wchar_t *pwszPath)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->RemoveFile(pwszPath) : KFileInterface::RemoveFile(pwszPath);
}

// Unlike RemoveFile, there is no base fallback here: without an opener nothing is attempted and
// the result is 1, statusFailed.
int KSmartFile::CreateDirectory(const wchar_t *pwszPath, int nOption)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->CreateDirectory(pwszPath, nOption) : 1;
}

int KSmartFile::RemoveDirectory(const wchar_t *pwszPath)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->RemoveDirectory(pwszPath) : 1;
}

int KSmartFile::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->RenameFile(pwszExisting, pwszNew)
                              : KFileInterface::RenameFile(pwszExisting, pwszNew);
}

int KSmartFile::GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    KFileOpener *pOpener = GetOpener();
    return pOpener != nullptr ? pOpener->GetFullPath(strFullPath, pwszPath) : 1;
}

// A count of 0 also stands for no attached file, which by the status rule reads as a failed
// transfer when nBytes is above 0.
uint32_t KSmartFile::Read(void *pBuffer, uint32_t nBytes)
{
    return m_pFile != nullptr ? m_pFile->Read(pBuffer, nBytes) : 0;
}

uint32_t KSmartFile::Write(const void *pBuffer, uint32_t nBytes)
{
    return m_pFile != nullptr ? m_pFile->Write(pBuffer, nBytes) : 0;
}

KFileInterface *KSmartFile::Duplicate()
{
    if (m_pFile == nullptr)
        return nullptr;
    KFileInterface *pCopy = m_pFile->Duplicate();
    // The raw referenced object is passed on rather than GetOpener's result, so the duplicate
    // refers to the same object even when it is not an opener. The true flag makes the new smart
    // file delete pCopy.
    KSmartFile *pFile = new KSmartFile(m_refOpener.GetReference(), pCopy, true);
    // Until the constructor has run, pCopy has no owner, so it must be deleted here when no smart
    // file could be made.
    if (pFile == nullptr)
        delete pCopy;
    return pFile;
}

bool KSmartFile::IsSeekable() { return m_pFile != nullptr && m_pFile->IsSeekable(); }

uint64_t KSmartFile::GetLength() { return m_pFile != nullptr ? m_pFile->GetLength() : 0; }

// A result of 0 can mean the start of the file or no file at all; GetFile tells the two apart.
uint64_t KSmartFile::Seek(int64_t nOffset, int nOrigin)
{
    return m_pFile != nullptr ? m_pFile->Seek(nOffset, nOrigin) : 0;
}

uint64_t KSmartFile::GetPosition() { return m_pFile != nullptr ? m_pFile->GetPosition() : 0; }

int KSmartFile::SetEndOfFile() { return m_pFile != nullptr ? m_pFile->SetEndOfFile() : 1; }

} // namespace KSystem
