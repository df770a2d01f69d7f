// The operating-system file: construction, path resolution, the opener
// operations of a file object and the folder-chain creation.  The system
// calls are in win32/kovara/ksys_file_win32.cpp.
#include "common/kovara/ksys_file.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFile, KSystem::KFileInterface)

namespace KSystem {

namespace {

// The system's invalid-handle value.
void *const kClosedHandle = reinterpret_cast<void *>(static_cast<intptr_t>(-1));

inline bool IsSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// Index just past the first ':' that comes before any separator; 0 when
// the path has no drive or scheme part.
uint32_t DrivePartLength(const wchar_t *p, uint32_t n)
{
    for (uint32_t i = 0; i < n && !IsSeparator(p[i]); ++i)
        if (p[i] == L':')
            return i + 1;
    return 0;
}

} // namespace

KFile::KFile() : hFile(kClosedHandle), nOpenFlags(0)
{
}

KFile::KFile(const wchar_t *pwszPath, void *hAdopted, int flags)
    : hFile(hAdopted), nOpenFlags(flags), strPath(pwszPath)
{
}

KFile::~KFile()
{
    KFile::Close();
}

void KFile::SetFilePath(const wchar_t *pwszPath)
{
    strPath.InitString(pwszPath);
}

bool KFile::IsOpen() const
{
    return hFile != kClosedHandle;
}

KString KFile::FolderOf(const wchar_t *pwszPath)
{
    const int n = KString::TextLength(pwszPath);
    int end = n;
    while (end > 0 && !IsSeparator(pwszPath[end - 1]))
        --end;
    return end > 0 ? KString(pwszPath, end) : KString();
}

KString KFile::JoinPath(const KString &strFolder, const wchar_t *pwszPath)
{
    const int n = KString::TextLength(pwszPath);
    if (n == 0)
        return strFolder;
    // A path with its own drive or scheme stands alone.
    if (DrivePartLength(pwszPath, static_cast<uint32_t>(n)) != 0)
        return KString(pwszPath, n);

    const wchar_t *pFolder = strFolder.GetBuffer();
    const uint32_t nFolder = strFolder.GetLength();
    KString result;
    if (IsSeparator(pwszPath[0])) {
        // A rooted path goes after the folder's drive part; "scheme://"
        // folders keep their double slash before a '/' path.
        const uint32_t nDrive = pFolder != nullptr ? DrivePartLength(pFolder, nFolder) : 0;
        if (nDrive != 0)
            result.InitString(pFolder, static_cast<int>(nDrive));
        if (pwszPath[0] == L'/' && nFolder >= nDrive + 2 && pFolder[nDrive] == L'/' &&
            pFolder[nDrive + 1] == L'/')
            result.AppendChar(L'/');
        result.AppendText(pwszPath, n);
        return result;
    }
    result = strFolder;
    if (nFolder != 0 && !IsSeparator(pFolder[nFolder - 1]))
        result.AppendChar(L'\\');
    result.AppendText(pwszPath, n);
    return result;
}

KString KFile::Resolve(const wchar_t *pwszPath) const
{
    KString strFolder;
    if (strPath.GetBuffer() != nullptr)
        strFolder = FolderOf(strPath.GetBuffer());
    return JoinPath(strFolder, pwszPath);
}

KFileInterface *KFile::OpenFile(const wchar_t *pwszPath, int flags)
{
    KString strResolved = Resolve(pwszPath);
    return NewOpen(strResolved.GetBuffer(), flags);
}

bool KFile::IsExistingFile(const wchar_t *pwszPath)
{
    KString strResolved = Resolve(pwszPath);
    FILE_STATE state;
    return System::QueryFileState(strResolved.GetBuffer(), &state) == 0;
}

void KFile::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    KString strResolved = Resolve(pwszDirectory);
    System::ListFiles(arrayNames, strResolved.GetBuffer());
}

void KFile::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    KString strResolved = Resolve(pwszDirectory);
    System::ListDirectories(arrayNames, strResolved.GetBuffer());
}

int KFile::RemoveFile(const wchar_t *pwszPath)
{
    KString strResolved = Resolve(pwszPath);
    return System::RemoveFile(strResolved.GetBuffer());
}

int KFile::CreateDirectory(const wchar_t *pwszPath, int)
{
    KString strResolved = Resolve(pwszPath);
    return System::CreateDirectory(strResolved.GetBuffer());
}

int KFile::RemoveDirectory(const wchar_t *pwszPath)
{
    KString strResolved = Resolve(pwszPath);
    return System::RemoveDirectory(strResolved.GetBuffer());
}

int KFile::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    KString strFrom = Resolve(pwszExisting);
    KString strTo = Resolve(pwszNew);
    return System::RenameFile(strFrom.GetBuffer(), strTo.GetBuffer());
}

int KFile::GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    strFullPath = Resolve(pwszPath);
    return 0;
}

KFile *KFile::NewOpen(const wchar_t *pwszFilePath, int flags)
{
    KFile *pFile = new KFile();
    if (pFile == nullptr)
        return nullptr;
    if (pFile->Open(pwszFilePath, flags) != 0) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

int KFile::CreateDirectoryTree(const wchar_t *pwszPath)
{
    // The chain of folders that do not exist yet, deepest first; the walk up
    // ends at an existing folder, a drive or the start of a relative path.
    // Built as a list rather than by recursion, so that a path of thousands
    // of levels cannot exhaust the stack.
    KObjectArray<KString> chain;
    KString strCurrent(pwszPath != nullptr ? pwszPath : L"");
    for (;;) {
        uint32_t n = strCurrent.GetLength();
        const wchar_t *p = strCurrent.GetBuffer();
        while (n > 0 && IsSeparator(p[n - 1]))
            --n;
        if (n == 0 || p[n - 1] == L':')
            break;
        KString *pLevel = new KString(p, static_cast<int>(n));
        if (pLevel == nullptr)
            return 1;
        FILE_STATE state;
        if (System::QueryFileState(pLevel->GetBuffer(), &state) == 0) {
            delete pLevel;
            break;
        }
        if (chain.Add(pLevel) < 0) {
            delete pLevel;
            return 1;
        }
        strCurrent = FolderOf(pLevel->GetBuffer());
    }
    // The path itself existed: nothing to create.
    if (chain.GetLength() == 0)
        return 0;
    // Create from the top down; the result is that of the last creation.
    int result = 1;
    for (uint32_t i = chain.GetLength(); i-- > 0;)
        result = System::CreateDirectory(chain.GetAt(i)->GetBuffer());
    return result;
}

} // namespace KSystem
