// The operating-system file's system calls: opening, transfers and
// positions, times, duplicates, the class-wide path operations and the
// named system folders.  Paths always take the wide system calls.
#include "common/kovara/ksys_file.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_registry_key.h"

namespace KSystem {

namespace {

const wchar_t kStdout[] = L"<stdout>";
const wchar_t kStdin[] = L"<stdin>";

// Switches the system's critical-error message boxes off for its lifetime,
// so that a missing medium gives a plain failure.
class QuietErrors
{
public:
    QuietErrors() : m_nPrevious(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
    ~QuietErrors() { SetErrorMode(m_nPrevious); }

private:
    UINT m_nPrevious;
};

DWORD AccessOf(int flags)
{
    DWORD access = 0;
    if ((flags & KFileOpener::openRead) != 0)
        access |= GENERIC_READ;
    if ((flags & KFileOpener::openWrite) != 0)
        access |= GENERIC_WRITE;
    return access;
}

HANDLE DuplicateOwnHandle(HANDLE hSource, DWORD access)
{
    HANDLE hCopy = INVALID_HANDLE_VALUE;
    if (hSource == nullptr || hSource == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), hSource, GetCurrentProcess(), &hCopy, access, TRUE, 0))
        return INVALID_HANDLE_VALUE;
    return hCopy;
}

// False when the path names a drive letter whose root the system does not
// know, so that opening there fails at once.
bool IsKnownDrive(const wchar_t *pwszPath)
{
    if (pwszPath[0] == 0 || pwszPath[1] != L':')
        return true;
    const wchar_t wszRoot[4] = {pwszPath[0], L':', L'\\', 0};
    const UINT type = GetDriveTypeW(wszRoot);
    return type != DRIVE_UNKNOWN && type != DRIVE_NO_ROOT_DIR;
}

// A system file time as a local KDateTime; false when a conversion fails.
bool ToLocalDateTime(const FILETIME &ftUniversal, KDateTime &time)
{
    FILETIME ftLocal;
    SYSTEMTIME st;
    if (!FileTimeToLocalFileTime(&ftUniversal, &ftLocal) || !FileTimeToSystemTime(&ftLocal, &st))
        return false;
    time.m_nYear = static_cast<int16_t>(st.wYear);
    time.m_nMonth = st.wMonth;
    time.m_nDay = st.wDay;
    time.m_nDayOfWeek = st.wDayOfWeek;
    time.m_nHour = st.wHour;
    time.m_nMinute = st.wMinute;
    time.m_nSecond = st.wSecond;
    time.m_nMillisecond = st.wMilliseconds;
    return true;
}

bool FromLocalDateTime(const KDateTime &time, FILETIME &ftUniversal)
{
    SYSTEMTIME st;
    st.wYear = static_cast<WORD>(time.m_nYear);
    st.wMonth = time.m_nMonth;
    st.wDayOfWeek = 0;
    st.wDay = time.m_nDay;
    st.wHour = time.m_nHour;
    st.wMinute = time.m_nMinute;
    st.wSecond = time.m_nSecond;
    st.wMilliseconds = time.m_nMillisecond;
    FILETIME ftLocal;
    return SystemTimeToFileTime(&st, &ftLocal) && LocalFileTimeToFileTime(&ftLocal, &ftUniversal);
}

// Lists the entries of a directory whose directory attribute is as asked.
void ListEntries(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirPath, bool bDirectories)
{
    arrayNames.RemoveAll();
    KString strPattern(pwszDirPath != nullptr ? pwszDirPath : L"");
    const uint32_t n = strPattern.GetLength();
    if (n != 0 && strPattern[n - 1] != L'\\' && strPattern[n - 1] != L'/')
        strPattern.AppendChar(L'\\');
    strPattern.AppendText(L"*.*");

    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(strPattern.GetBuffer(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        const bool bDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (bDirectory != bDirectories)
            continue;
        KString *pName = new KString(data.cFileName);
        if (pName == nullptr || arrayNames.Add(pName) < 0) {
            delete pName;
            break;
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
}

// Where a named system folder comes from.
enum PlacementSource
{
    sourceCurrent,
    sourceWindows,
    sourceSystem,
    sourceUserShell,    // a value of the user's "Shell Folders" key
    sourceMachineShell, // a value of the machine's "Shell Folders" key
    sourceMachineWindows,
    sourceInstalled,
};

struct Placement
{
    const wchar_t *pwszId;
    PlacementSource source;
    const wchar_t *pwszValue;
};

const wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const wchar_t kWindowsVersion[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

const Placement kPlacements[] = {
    {L"Current", sourceCurrent, nullptr},
    {L"Windows", sourceWindows, nullptr},
    {L"WindowsSystem", sourceSystem, nullptr},
    {L"WindowsStartMenu", sourceUserShell, L"Programs"},
    {L"WindowsDesktop", sourceUserShell, L"Desktop"},
    {L"AppData", sourceUserShell, L"AppData"},
    {L"UserDocuments", sourceUserShell, L"Personal"},
    {L"UserMusic", sourceUserShell, L"My Music"},
    {L"UserPictures", sourceUserShell, L"My Pictures"},
    {L"UserVideos", sourceUserShell, L"My Video"},
    {L"WindowsCommonStartMenu", sourceMachineShell, L"Common Programs"},
    {L"WindowsProgramFiles", sourceMachineWindows, L"ProgramFilesDir"},
    {L"AppInstalled", sourceInstalled, L"InstallLocation"},
};

} // namespace

// Opening and closing ----------------------------------------------------------

int KFile::Open(const wchar_t *pwszFilePath, int flags)
{
    Close();
    const DWORD access = AccessOf(flags);
    DWORD share = 0;
    if ((flags & openShareRead) != 0)
        share |= FILE_SHARE_READ;
    if ((flags & openShareWrite) != 0)
        share |= FILE_SHARE_WRITE;
    const DWORD disposition = (flags & openCreate) != 0 ? CREATE_ALWAYS : OPEN_EXISTING;

    if (pwszFilePath == nullptr || pwszFilePath[0] == 0)
        return 1;

    const bool bStdout = KString::CompareText(pwszFilePath, kStdout) == 0;
    if (bStdout || KString::CompareText(pwszFilePath, kStdin) == 0) {
        if (bStdout && (flags & openWrite) == 0)
            return 1;
        HANDLE hStd = GetStdHandle(bStdout ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (bStdout && hStd != nullptr && hStd != INVALID_HANDLE_VALUE && GetConsoleMode(hStd, &mode))
            SetConsoleMode(hStd, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        HANDLE hCopy = DuplicateOwnHandle(hStd, access);
        if (hCopy == INVALID_HANDLE_VALUE)
            return 1;
        hFile = hCopy;
        strPath.InitString(pwszFilePath);
        nOpenFlags = flags;
        return 0;
    }

    if (!IsKnownDrive(pwszFilePath))
        return 1;
    if ((flags & openCreate) != 0 && (flags & openMakeDirectories) != 0)
        CreateDirectoryTree(FolderOf(pwszFilePath).GetBuffer());

    HANDLE hOpened;
    {
        QuietErrors quiet;
        hOpened = CreateFileW(pwszFilePath, access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (hOpened == INVALID_HANDLE_VALUE)
        return 1;
    hFile = hOpened;
    strPath.InitString(pwszFilePath);
    nOpenFlags = flags;
    return 0;
}

void KFile::Close()
{
    if (hFile == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(hFile);
    hFile = INVALID_HANDLE_VALUE;
}

KFileInterface *KFile::Duplicate()
{
    if (hFile == INVALID_HANDLE_VALUE)
        return nullptr;
    const DWORD access = AccessOf(nOpenFlags);
    DWORD share = 0;
    int flags = nOpenFlags & ~openCreate;
    if ((nOpenFlags & openRead) != 0) {
        share |= FILE_SHARE_READ;
        flags |= openShareRead;
    }
    if ((nOpenFlags & openWrite) != 0) {
        share |= FILE_SHARE_WRITE;
        flags |= openShareWrite;
    }

    // A file of its own on the same path starts at position 0.
    HANDLE hOpened = INVALID_HANDLE_VALUE;
    if (strPath.GetBuffer() != nullptr) {
        QuietErrors quiet;
        hOpened = CreateFileW(strPath.GetBuffer(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    KFile *pCopy = nullptr;
    if (hOpened != INVALID_HANDLE_VALUE) {
        pCopy = new KFile(strPath.GetBuffer(), hOpened, flags);
    } else {
        // The console and files that cannot be opened again share the
        // source's handle, and so its position.
        hOpened = DuplicateOwnHandle(hFile, access);
        if (hOpened == INVALID_HANDLE_VALUE)
            return nullptr;
        pCopy = new KFile(strPath.GetBuffer(), hOpened, nOpenFlags);
    }
    if (pCopy == nullptr)
        CloseHandle(hOpened);
    return pCopy;
}

// Transfers and positions --------------------------------------------------------

uint32_t KFile::Read(void *pBuffer, uint32_t nBytes)
{
    DWORD nRead = 0;
    if (hFile == INVALID_HANDLE_VALUE || nBytes == 0 || pBuffer == nullptr ||
        !ReadFile(hFile, pBuffer, nBytes, &nRead, nullptr))
        return 0;
    return nRead;
}

uint32_t KFile::Write(const void *pBuffer, uint32_t nBytes)
{
    DWORD nWritten = 0;
    if (hFile == INVALID_HANDLE_VALUE || nBytes == 0 || pBuffer == nullptr ||
        !WriteFile(hFile, pBuffer, nBytes, &nWritten, nullptr))
        return 0;
    return nWritten;
}

bool KFile::IsSeekable()
{
    return hFile != INVALID_HANDLE_VALUE;
}

uint64_t KFile::GetLength()
{
    LARGE_INTEGER size;
    if (hFile == INVALID_HANDLE_VALUE || !GetFileSizeEx(hFile, &size))
        return 0;
    return static_cast<uint64_t>(size.QuadPart);
}

uint64_t KFile::Seek(int64_t nOffset, int nOrigin)
{
    if (hFile == INVALID_HANDLE_VALUE)
        return 0;
    DWORD method = FILE_BEGIN;
    if (nOrigin == seekCurrent)
        method = FILE_CURRENT;
    else if (nOrigin == seekEnd)
        method = FILE_END;
    LARGE_INTEGER distance;
    distance.QuadPart = nOffset;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(hFile, distance, &position, method))
        return 0;
    return static_cast<uint64_t>(position.QuadPart);
}

uint64_t KFile::GetPosition()
{
    if (hFile == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER distance;
    distance.QuadPart = 0;
    LARGE_INTEGER position;
    if (!SetFilePointerEx(hFile, distance, &position, FILE_CURRENT))
        return 0;
    return static_cast<uint64_t>(position.QuadPart);
}

int KFile::SetEndOfFile()
{
    if (hFile == INVALID_HANDLE_VALUE)
        return 1;
    return ::SetEndOfFile(hFile) ? 0 : 1;
}

int KFile::GetFileTime(KDateTime &time)
{
    FILETIME ftWrite;
    if (hFile == INVALID_HANDLE_VALUE || !::GetFileTime(hFile, nullptr, nullptr, &ftWrite))
        return 1;
    return ToLocalDateTime(ftWrite, time) ? 0 : 1;
}

int KFile::SetFileTime(const KDateTime &time)
{
    FILETIME ftWrite;
    if (hFile == INVALID_HANDLE_VALUE || !FromLocalDateTime(time, ftWrite))
        return 1;
    return ::SetFileTime(hFile, nullptr, nullptr, &ftWrite) ? 0 : 1;
}

// Class-wide operations ------------------------------------------------------------

int KFile::System::QueryFileState(const wchar_t *pwszFilePath, FILE_STATE *pState)
{
    if (pwszFilePath == nullptr || pwszFilePath[0] == 0 || pState == nullptr)
        return 1;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW(pwszFilePath, &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return 1;

    pState->nFlags = FILE_STATE::stateAttributes | FILE_STATE::stateSize;
    pState->nAttributes = FILE_STATE::attributeOwnerRead | FILE_STATE::attributeOwnerWrite |
                          FILE_STATE::attributeOwnerExecute;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        pState->nAttributes |= FILE_STATE::attributeDirectory;
    pState->nFileSize = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    if (ToLocalDateTime(data.ftLastAccessTime, pState->dtLastAccess))
        pState->nFlags |= FILE_STATE::stateLastAccess;
    if (ToLocalDateTime(data.ftLastWriteTime, pState->dtLastWrite))
        pState->nFlags |= FILE_STATE::stateLastWrite;
    if (ToLocalDateTime(data.ftCreationTime, pState->dtCreation))
        pState->nFlags |= FILE_STATE::stateCreation;

    const bool bMore = FindNextFileW(hFind, &data) != FALSE;
    FindClose(hFind);
    return bMore ? 1 : 0;
}

int KFile::System::RemoveFile(const wchar_t *pwszFilePath)
{
    return pwszFilePath != nullptr && DeleteFileW(pwszFilePath) ? 0 : 1;
}

void KFile::System::ListFiles(KObjectArray<KString> &listFiles, const wchar_t *pwszDirPath)
{
    ListEntries(listFiles, pwszDirPath, false);
}

void KFile::System::ListDirectories(KObjectArray<KString> &listDirs, const wchar_t *pwszDirPath)
{
    ListEntries(listDirs, pwszDirPath, true);
}

int KFile::System::CreateDirectory(const wchar_t *pwszPath)
{
    return pwszPath != nullptr && CreateDirectoryW(pwszPath, nullptr) ? 0 : 1;
}

int KFile::System::RemoveDirectory(const wchar_t *pwszPath)
{
    return pwszPath != nullptr && RemoveDirectoryW(pwszPath) ? 0 : 1;
}

int KFile::System::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    return pwszExisting != nullptr && pwszNew != nullptr && MoveFileW(pwszExisting, pwszNew) ? 0 : 1;
}

// Named system folders ---------------------------------------------------------------

int KFile::GetDefaultDirectory(KString &strDirPath, const wchar_t *pwszPlacementId,
                               const wchar_t *pwszAppKey)
{
    if (pwszPlacementId == nullptr)
        return 1;
    const Placement *pPlacement = nullptr;
    for (const Placement &placement : kPlacements)
        if (KString::CompareText(pwszPlacementId, placement.pwszId) == 0) {
            pPlacement = &placement;
            break;
        }
    if (pPlacement == nullptr)
        return 1;

    wchar_t wszPath[MAX_PATH];
    wszPath[0] = 0;
    switch (pPlacement->source) {
    case sourceCurrent:
    case sourceWindows:
    case sourceSystem: {
        UINT n;
        if (pPlacement->source == sourceCurrent)
            n = GetCurrentDirectoryW(MAX_PATH, wszPath);
        else if (pPlacement->source == sourceWindows)
            n = GetWindowsDirectoryW(wszPath, MAX_PATH);
        else
            n = GetSystemDirectoryW(wszPath, MAX_PATH);
        // A folder longer than the buffer is not cut short.
        if (n == 0 || n >= MAX_PATH)
            wszPath[0] = 0;
        strDirPath.InitString(wszPath);
        return 0;
    }
    default:
        break;
    }

    // Reading a value needs read access only, which every user has, also
    // below HKEY_LOCAL_MACHINE.
    HKEY hRoot = pPlacement->source == sourceUserShell ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    KString strKey;
    if (pPlacement->source == sourceInstalled) {
        strKey = kUninstall;
        strKey.AppendText(pwszAppKey);
    } else {
        strKey = pPlacement->source == sourceMachineWindows ? kWindowsVersion : kShellFolders;
    }
    KRegistryKey key;
    if (key.Open(hRoot, strKey.GetBuffer(), KEY_READ) != 0)
        return 1;
    key.GetString(strDirPath, pPlacement->pwszValue);
    return 0;
}

} // namespace KSystem
