// The operating-system file's system calls: opening, transfers and
// positions, times, duplicates, the class-wide path operations and the
// named system folders.  Paths take the wide system calls, except on
// systems older than Windows XP (platform kind platformBeforeXP), where the
// 8-bit calls get Shift-JIS (opening, listing) or system-code-page paths.
#include "common/kovara/ksys_file.h"

#include "base/nsl_charcode.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "win32/kovara/ksys_registry_key.h"
#include "win32/kovara/ksys_startup.h"

namespace KSystem {

namespace {

const wchar_t kStdout[] = L"<stdout>";
const wchar_t kStdin[] = L"<stdin>";

bool UseNarrowCalls()
{
    return g_infoPlatform.m_dwPlatform == platformBeforeXP;
}

// A path in an 8-bit form for the 8-bit system calls, zero-terminated.
class NarrowPath
{
public:
    enum Form
    {
        formShiftJIS,
        formCodePage,
    };

    // The bytes stay empty when the path is null or the Shift-JIS conversion reports no length.
    // Get then gives null, which the callers or FindFirst test for before the system call.
    NarrowPath(const wchar_t *pwszPath, Form form)
    {
        if (pwszPath == nullptr)
            return;
        if (form == formCodePage) {
            KString(pwszPath).ToMultiByte(m_arrayBytes);
            return;
        }
        // The count includes the terminator.
        const int n = nslUnicodeToShiftJis(pwszPath, -1, nullptr, 0);
        if (n > 0 && m_arrayBytes.Resize(static_cast<uint32_t>(n)) == 0)
            nslUnicodeToShiftJis(pwszPath, -1, m_arrayBytes.GetBuffer(), n);
    }
    // Null when there is no path (or no memory for it), which the system
    // calls refuse.
    const char *Get() const { return m_arrayBytes.GetBuffer(); }

private:
    KArray<char> m_arrayBytes;
};

// Switches the system's critical-error message boxes off for its lifetime,
// so that a missing medium gives a plain failure.
class QuietErrors
{
public:
    // The error mode belongs to the whole process: SetErrorMode replaces it and returns the old
    // one, which the destructor puts back.
    QuietErrors() : m_nPrevious(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
    ~QuietErrors() { SetErrorMode(m_nPrevious); }

private:
    UINT m_nPrevious;
};

// Gives 0 when neither flag is set; openRead with openWrite gives GENERIC_READ | GENERIC_WRITE.
// Open and Duplicate both derive their access here, so a duplicate asks for what the source was
// opened with.
DWORD AccessOf(int flags)
{
    DWORD access = 0;
    if ((flags & KFileOpener::openRead) != 0)
        access |= GENERIC_READ;
    if ((flags & KFileOpener::openWrite) != 0)
        access |= GENERIC_WRITE;
    return access;
}

// Copies a handle within this process with the given access. The copy is inheritable (TRUE),
// refers to the same open file and so shares its position, and needs its own CloseHandle. A null
// source or a failed call comes back as INVALID_HANDLE_VALUE, so callers test one value.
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
    // Only "X:..." forms are checked: for "C:\a.txt" the letter C is looked up, while a relative
    // path or "\\server\share" passes unchecked. The test for an empty path comes first, so that
    // index 1 is read only when it exists.
    if (pwszPath[0] == 0 || pwszPath[1] != L':')
        return true;
    return nslIsKnownDrive(pwszPath[0]);
}

// A system file time as a local KDateTime; false when a conversion fails.
bool ToLocalDateTime(const FILETIME &ftUniversal, KDateTime &time)
{
    FILETIME ftLocal;
    SYSTEMTIME st;
    // FileTimeToLocalFileTime applies the time zone setting of now, not that of the date
    // converted. FromLocalDateTime goes back by the same rule, so a time read and written under
    // one setting keeps its value down to the millisecond.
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
    // SystemTimeToFileTime ignores the day of the week, so m_nDayOfWeek need not be right. It does
    // refuse impossible dates such as month 13, which makes this function return false.
    st.wDayOfWeek = 0;
    st.wDay = time.m_nDay;
    st.wHour = time.m_nHour;
    st.wMinute = time.m_nMinute;
    st.wSecond = time.m_nSecond;
    st.wMilliseconds = time.m_nMillisecond;
    FILETIME ftLocal;
    return SystemTimeToFileTime(&st, &ftLocal) && LocalFileTimeToFileTime(&ftLocal, &ftUniversal);
}

// The overloads of FindFirst, FindNext and NewName pick the wide or 8-bit form by argument type,
// so that ListMatches and QueryMatches are written once for both.
HANDLE FindFirst(const wchar_t *pwszPattern, WIN32_FIND_DATAW &data)
{
    return FindFirstFileW(pwszPattern, &data);
}

HANDLE FindFirst(const char *pszPattern, WIN32_FIND_DATAA &data)
{
    return pszPattern != nullptr ? FindFirstFileA(pszPattern, &data) : INVALID_HANDLE_VALUE;
}

BOOL FindNext(HANDLE hFind, WIN32_FIND_DATAW &data)
{
    return FindNextFileW(hFind, &data);
}

BOOL FindNext(HANDLE hFind, WIN32_FIND_DATAA &data)
{
    return FindNextFileA(hFind, &data);
}

KString *NewName(const wchar_t *pwszName)
{
    return new KString(pwszName);
}

// Found names of the 8-bit calls come back through the system code page.
KString *NewName(const char *pszName)
{
    KString *pName = new KString();
    if (pName != nullptr)
        pName->SetMultiByte(pszName);
    return pName;
}

// Lists the entries of a search pattern whose directory attribute is as
// asked.
template <class Char, class FindData>
void ListMatches(KObjectArray<KString> &arrayNames, const Char *pPattern, bool bDirectories)
{
    FindData data;
    HANDLE hFind = FindFirst(pPattern, data);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do {
        const bool bDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // In a do loop, continue goes on to the FindNext condition, so a skipped entry still moves
        // the search forward. The entries "." and ".." carry the directory attribute and come out
        // with the directories.
        if (bDirectory != bDirectories)
            continue;
        KString *pName = NewName(data.cFileName);
        // The array takes the name over only when Add succeeds; a refused one is still ours to
        // delete. The loop is left by break so that FindClose is still reached.
        if (pName == nullptr || arrayNames.Add(pName) < 0) {
            delete pName;
            break;
        }
    } while (FindNext(hFind, data));
    FindClose(hFind);
}

void ListEntries(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirPath, bool bDirectories)
{
    arrayNames.RemoveAll();
    // Without a path the pattern is plain "*.*", which searches the current directory. "C:\Data"
    // becomes "C:\Data\*.*", and "C:/Data/" gets no second separator. For the system "*.*" also
    // matches names without a dot.
    KString strPattern(pwszDirPath != nullptr ? pwszDirPath : L"");
    const uint32_t n = strPattern.GetLength();
    if (n != 0 && strPattern[n - 1] != L'\\' && strPattern[n - 1] != L'/')
        strPattern.AppendChar(L'\\');
    strPattern.AppendText(L"*.*");
    if (UseNarrowCalls()) {
        NarrowPath pattern(strPattern.GetBuffer(), NarrowPath::formShiftJIS);
        ListMatches<char, WIN32_FIND_DATAA>(arrayNames, pattern.Get(), bDirectories);
    } else {
        ListMatches<wchar_t, WIN32_FIND_DATAW>(arrayNames, strPattern.GetBuffer(), bDirectories);
    }
}

// Fills the record from the first match of a search and tells whether
// there is another.  The old platform reports no permission bits.
template <class Char, class FindData>
int QueryMatches(const Char *pPattern, FILE_STATE *pState, bool bPermissions)
{
    FindData data;
    HANDLE hFind = FindFirst(pPattern, data);
    if (hFind == INVALID_HANDLE_VALUE)
        return 1;

    pState->nFlags = FILE_STATE::stateAttributes | FILE_STATE::stateSize;
    pState->nAttributes = 0;
    if (bPermissions)
        pState->nAttributes = FILE_STATE::attributeOwnerRead | FILE_STATE::attributeOwnerWrite |
                              FILE_STATE::attributeOwnerExecute;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        pState->nAttributes |= FILE_STATE::attributeDirectory;
    // The two halves make one 64-bit size: high 1 and low 5 give 4294967301. The cast comes before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    pState->nFileSize = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    if (ToLocalDateTime(data.ftLastAccessTime, pState->dtLastAccess))
        pState->nFlags |= FILE_STATE::stateLastAccess;
    if (ToLocalDateTime(data.ftLastWriteTime, pState->dtLastWrite))
        pState->nFlags |= FILE_STATE::stateLastWrite;
    if (ToLocalDateTime(data.ftCreationTime, pState->dtCreation))
        pState->nFlags |= FILE_STATE::stateCreation;

    // Success (0) means exactly one match. A pattern such as "*.txt" that matches two files gives
    // 1, although the record was already filled from the first.
    const bool bMore = FindNext(hFind, data) != FALSE;
    FindClose(hFind);
    return bMore ? 1 : 0;
}

// A system call on one path in the form the platform takes; 0 when it
// succeeds.
template <class WideCall, class NarrowCall>
int CallOnPath(const wchar_t *pwszPath, WideCall wide, NarrowCall narrow)
{
    if (pwszPath == nullptr)
        return 1;
    if (!UseNarrowCalls())
        return wide(pwszPath) ? 0 : 1;
    NarrowPath path(pwszPath, NarrowPath::formCodePage);
    return path.Get() != nullptr && narrow(path.Get()) ? 0 : 1;
}

// CreateFile in the form the platform takes.
HANDLE CreateFileOnPath(const wchar_t *pwszPath, NarrowPath::Form form, DWORD access, DWORD share,
                        DWORD disposition)
{
    QuietErrors quiet;
    if (!UseNarrowCalls())
        return CreateFileW(pwszPath, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    NarrowPath path(pwszPath, form);
    if (path.Get() == nullptr)
        return INVALID_HANDLE_VALUE;
    return CreateFileA(path.Get(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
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

// One row per folder name: pwszId is what the caller passes, source selects the system call or
// registry key, and pwszValue names the value to read under that key. It is null for the three
// rows answered by a system call.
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
    // Closing first means that a failed Open leaves the object closed, not on its former file.
    // hFile, strPath and nOpenFlags are set together and only on success, because Duplicate opens
    // strPath again with nOpenFlags.
    Close();
    const DWORD access = AccessOf(flags);
    DWORD share = 0;
    if ((flags & openShareRead) != 0)
        share |= FILE_SHARE_READ;
    if ((flags & openShareWrite) != 0)
        share |= FILE_SHARE_WRITE;
    // CREATE_ALWAYS empties a file that exists already; without openCreate a missing file is a
    // failure. With share left at 0, nobody else can open the file until it is closed.
    const DWORD disposition = (flags & openCreate) != 0 ? CREATE_ALWAYS : OPEN_EXISTING;

    if (pwszFilePath == nullptr || pwszFilePath[0] == 0)
        return 1;

    const bool bStdout = KString::CompareText(pwszFilePath, kStdout) == 0;
    if (bStdout || KString::CompareText(pwszFilePath, kStdin) == 0) {
        if (bStdout && (flags & openWrite) == 0)
            return 1;
        HANDLE hStd = GetStdHandle(bStdout ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
        DWORD mode = 0;
        // ENABLE_VIRTUAL_TERMINAL_PROCESSING makes a console interpret escape sequences.
        // GetConsoleMode fails for output redirected to a file or pipe, which is then left alone.
        if (bStdout && hStd != nullptr && hStd != INVALID_HANDLE_VALUE && GetConsoleMode(hStd, &mode))
            SetConsoleMode(hStd, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
        // The object gets a copy because Close calls CloseHandle: closing the standard handle
        // itself would take it away from the rest of the process. DuplicateOwnHandle also turns a
        // missing standard handle into a failure.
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
    // Missing folders are made only for a file about to be created, and before the open, which
    // would fail without them.
    if ((flags & openCreate) != 0 && (flags & openMakeDirectories) != 0)
        CreateDirectoryTree(FolderOf(pwszFilePath).GetBuffer());

    HANDLE hOpened =
        CreateFileOnPath(pwszFilePath, NarrowPath::formShiftJIS, access, share, disposition);
    if (hOpened == INVALID_HANDLE_VALUE)
        return 1;
    hFile = hOpened;
    strPath.InitString(pwszFilePath);
    nOpenFlags = flags;
    return 0;
}

void KFile::Close()
{
    // hFile doubles as the open state, so a second Close does nothing, and the members below test
    // it before their system calls.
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
    // openCreate is dropped and OPEN_EXISTING used below: creating again would empty the very file
    // being duplicated.
    int flags = nOpenFlags & ~openCreate;
    // The source handle is still open, so the new one must share the access the source holds or
    // the system refuses it. The source's own share mode counts too: a file opened for writing
    // without openShareWrite cannot be opened again and takes the handle copy further down.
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
    // A stored name such as "<stdout>" is not a valid file name, so this open fails and the handle
    // copy is used.
    if (strPath.GetBuffer() != nullptr)
        hOpened = CreateFileOnPath(strPath.GetBuffer(), NarrowPath::formCodePage, access, share,
                                   OPEN_EXISTING);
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
    // No object took the handle over, so it is closed here.
    if (pCopy == nullptr)
        CloseHandle(hOpened);
    return pCopy;
}

// Transfers and positions --------------------------------------------------------

uint32_t KFile::Read(void *pBuffer, uint32_t nBytes)
{
    DWORD nRead = 0;
    // 0 stands for a closed file, an empty request, a failed call and the end of the file alike.
    // At the end of a file ReadFile succeeds with nRead 0, and a request for 100 bytes with 30
    // left returns 30.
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
    // Any origin other than seekCurrent and seekEnd counts from the start. The result is the new
    // absolute position: in a 100-byte file, -10 from seekEnd gives 90. A failure gives 0, which a
    // seek to the start gives as well.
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
    // Cuts or extends the file at the current position, so callers seek first. The :: picks the
    // system call; without it the member itself would be found.
    return ::SetEndOfFile(hFile) ? 0 : 1;
}

int KFile::GetFileTime(KDateTime &time)
{
    FILETIME ftWrite;
    // Only the last-write time is asked for. The creation and access times are passed as null here
    // and in SetFileTime, which leaves them as they are.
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
    if (!UseNarrowCalls())
        return QueryMatches<wchar_t, WIN32_FIND_DATAW>(pwszFilePath, pState, true);
    NarrowPath path(pwszFilePath, NarrowPath::formCodePage);
    return QueryMatches<char, WIN32_FIND_DATAA>(path.Get(), pState, false);
}

int KFile::System::RemoveFile(const wchar_t *pwszFilePath)
{
    return CallOnPath(pwszFilePath, [](const wchar_t *p) { return DeleteFileW(p); },
                      [](const char *p) { return DeleteFileA(p); });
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
    return CallOnPath(pwszPath, [](const wchar_t *p) { return CreateDirectoryW(p, nullptr); },
                      [](const char *p) { return CreateDirectoryA(p, nullptr); });
}

int KFile::System::RemoveDirectory(const wchar_t *pwszPath)
{
    return CallOnPath(pwszPath, [](const wchar_t *p) { return RemoveDirectoryW(p); },
                      [](const char *p) { return RemoveDirectoryA(p); });
}

int KFile::System::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    if (pwszExisting == nullptr || pwszNew == nullptr)
        return 1;
    // With two paths to convert, this cannot go through CallOnPath. MoveFile fails when the new
    // name exists already, and that comes back as 1.
    if (!UseNarrowCalls())
        return MoveFileW(pwszExisting, pwszNew) ? 0 : 1;
    NarrowPath from(pwszExisting, NarrowPath::formCodePage);
    NarrowPath to(pwszNew, NarrowPath::formCodePage);
    return from.Get() != nullptr && to.Get() != nullptr && MoveFileA(from.Get(), to.Get()) ? 0 : 1;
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
        // Each call returns the length without the terminator, or the size needed when the buffer
        // is too small: a folder of 300 characters gives 301, which is not below MAX_PATH (260),
        // and the path becomes empty. The result is 0 even then, so an empty string is the sign of
        // failure here.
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
    // The application's key name completes the uninstall path: pwszAppKey L"Foo" opens the key
    // ...\Uninstall\Foo and reads InstallLocation there. The other sources do not use pwszAppKey.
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
