// The previous generation's file objects: the abstract base, the Win32 file
// and the memory file, and the path combination that relative opens use.
#include "base/system/nsl_file_object.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"

#include <atomic>
#include <cwchar>

// The lock lives in raw bytes that the methods below cast to CRITICAL_SECTION, so the storage must
// be large enough and aligned for it.
static_assert(sizeof(CRITICAL_SECTION) <= 24, "the opaque lock must hold a CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 4, "the opaque lock must be aligned for a CRITICAL_SECTION");

NSL_IMPLEMENT_RUNTIME_CLASS(NSLFileObject, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NRawFile, NSLFileObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NMemoryFile, NSLFileObject)

namespace {

using FileLock = NSLFileLock;

// The file-name part of a path that has no buffer yet.
const char g_szNoPath[] = "";

// The largest block the memory file asks the heap for; beyond it a size
// rounded up to 4096 would no longer fit in 32 bits.
constexpr uint64_t kLargestMemoryBlock = 0xFFFFF000u;

bool IsSeparator(wchar_t ch)
{
    return ch == L'\\' || ch == L'/';
}

// With neither mode flag the access is 0, which lets a handle query attributes but not read or
// write data.
DWORD AccessOf(uint32_t nOpenFlags)
{
    DWORD access = 0;
    if ((nOpenFlags & NSLFileObject::modeRead) != 0)
        access |= GENERIC_READ;
    if ((nOpenFlags & NSLFileObject::modeWrite) != 0)
        access |= GENERIC_WRITE;
    return access;
}

// Sharing not named by a flag is refused: with neither flag the result is 0, and the file cannot
// be opened a second time while this handle lives.
DWORD ShareModeOf(uint32_t nOpenFlags)
{
    DWORD share = 0;
    if ((nOpenFlags & NSLFileObject::shareRead) != 0)
        share |= FILE_SHARE_READ;
    if ((nOpenFlags & NSLFileObject::shareWrite) != 0)
        share |= FILE_SHARE_WRITE;
    return share;
}

// CreateFileA with the critical-error box turned off, so that a drive
// without a medium fails quietly instead of asking the user.  The other
// error-mode bits the process chose stay in force meanwhile.
HANDLE CreateFileQuietly(const char *pszFileName, DWORD access, DWORD share, DWORD disposition)
{
    // SetErrorMode replaces the whole mode and returns the old one, so the first call also serves
    // to read it. If other bits were set, a second call puts them back beside the new one. The
    // mode belongs to the process, not to this thread.
    const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS);
    if ((previous & ~static_cast<UINT>(SEM_FAILCRITICALERRORS)) != 0)
        ::SetErrorMode(previous | SEM_FAILCRITICALERRORS);
    HANDLE hFile = ::CreateFileA(pszFileName, access, share, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    // Restoring the mode may change the last error, so the code from CreateFileA is saved across
    // it for the caller.
    const DWORD error = ::GetLastError();
    ::SetErrorMode(previous);
    ::SetLastError(error);
    return hFile;
}

// Adding 4095 and clearing the low 12 bits gives the next multiple of 4096: 1 becomes 4096, 4096
// stays and 4097 becomes 8192. The sum is 64-bit so that sizes near 4 GiB do not wrap.
uint64_t RoundUpToPage(uint64_t n)
{
    return (n + 4095) & ~static_cast<uint64_t>(4095);
}

} // namespace

// ---------------------------------------------------------------------------
// NSLFileObject

NSLFileObject::NSLFileObject() : m_nOpenFlags(0), m_pParentFile(nullptr)
{
    ::InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csLock));
}

// This runs after the derived destructors, whose Close calls still need the lock.
NSLFileObject::~NSLFileObject()
{
    ::DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csLock));
}

void NSLFileObject::Lock()
{
    ::EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csLock));
}

void NSLFileObject::Unlock()
{
    ::LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION *>(m_csLock));
}

// The default for a file whose size cannot be set; NRawFile and NMemoryFile replace it.
NSLResult NSLFileObject::SetEndOfFile()
{
    return NSL_RESULT_FAILED;
}

// The large variants here only widen the 32-bit ones. A class whose files can pass 4 GiB has to
// override them, as NRawFile does.
uint64_t NSLFileObject::GetLargeLength()
{
    return GetLength();
}

uint64_t NSLFileObject::SeekLarge(int64_t nDistance, int32_t nOrigin)
{
    // Only the low 32 bits of the distance are passed on, read as signed, so -1 stays -1 and
    // distances within the signed 32-bit range are unchanged.
    return Seek(static_cast<int32_t>(static_cast<uint32_t>(nDistance)), nOrigin);
}

uint64_t NSLFileObject::GetLargePosition()
{
    return GetPosition();
}

// The base cannot open anything itself and hands the request up the chain of parents, until a
// class with its own version answers or the chain ends with null.
NSLFileObject *NSLFileObject::OpenRelativeFile(const wchar_t *pszFileName, uint32_t nOpenFlags)
{
    // A file that names itself as its parent would forward for ever.
    if (m_pParentFile == nullptr || m_pParentFile == this)
        return nullptr;
    return m_pParentFile->OpenRelativeFile(pszFileName, nOpenFlags);
}

// ---------------------------------------------------------------------------
// NRawFile

NRawFile::NRawFile() : m_hFile(INVALID_HANDLE_VALUE), m_pszFileName(g_szNoPath)
{
}

NRawFile::~NRawFile()
{
    Close();
}

bool NRawFile::IsOpen() const
{
    return m_hFile != INVALID_HANDLE_VALUE;
}

// The pointer leads into m_strFullPath or to the static empty text, so it is good only until the
// object is opened again or destroyed.
const char *NRawFile::GetFileNamePart() const
{
    return m_pszFileName;
}

// Closing twice does no harm. The path and the open flags are kept, so the file name can still be
// asked for afterwards. Open and OpenHandle call this while holding the lock, which works because
// a critical section can be entered again by its owner.
void NRawFile::Close()
{
    FileLock lock(*this);
    if (m_hFile != INVALID_HANDLE_VALUE) {
        ::CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }
}

// Only positive answers are remembered, so a drive that appears later is still found, while one
// seen once counts as known even after it is removed.
bool nslIsKnownDrive(wchar_t chLetter)
{
    // One bit per letter A-Z that was seen to name a drive.
    static std::atomic<uint32_t> s_nKnownDrives{0};
    const wchar_t chUpper = (chLetter >= L'a' && chLetter <= L'z') ? static_cast<wchar_t>(chLetter - 32) : chLetter;
    const bool bLetter = chUpper >= L'A' && chUpper <= L'Z';
    // 'c' and 'C' share bit 2, value 4. Other characters have no bit and ask the system each time.
    const uint32_t nBit = bLetter ? 1u << (chUpper - L'A') : 0;
    if (bLetter && (s_nKnownDrives.load(std::memory_order_relaxed) & nBit) != 0)
        return true;
    const wchar_t szRoot[4] = {chLetter, L':', L'\\', 0};
    const UINT type = ::GetDriveTypeW(szRoot);
    if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR)
        return false;
    // Relaxed order is enough, since each bit stands alone and guards no other data. Threads that
    // race here merely set the same bit twice.
    if (bLetter)
        s_nKnownDrives.fetch_or(nBit, std::memory_order_relaxed);
    return true;
}

// The current file is closed before the name is looked at, so a failed call leaves the object
// without an open file.
NSLResult NRawFile::Open(const char *pszFileName, uint32_t nOpenFlags)
{
    FileLock lock(*this);
    Close();

    // CREATE_ALWAYS empties a file that already exists; without modeCreate a missing file is an
    // error.
    const DWORD disposition = (nOpenFlags & modeCreate) != 0 ? CREATE_ALWAYS : OPEN_EXISTING;
    const DWORD access = AccessOf(nOpenFlags);
    const DWORD share = ShareModeOf(nOpenFlags);

    if (pszFileName == nullptr || pszFileName[0] == 0)
        return NSL_RESULT_FAILED;

    // A drive letter that names no drive fails here, before the system
    // gets a chance to ask for a medium.
    if (pszFileName[1] == ':' && !nslIsKnownDrive(static_cast<unsigned char>(pszFileName[0]))) {
        m_nOpenFlags = 0;
        return NSL_RESULT_FAILED;
    }

    HANDLE hFile = CreateFileQuietly(pszFileName, access, share, disposition);
    if (hFile == INVALID_HANDLE_VALUE) {
        m_nOpenFlags = 0;
        return NSL_RESULT_FAILED;
    }
    m_hFile = hFile;
    m_nOpenFlags = nOpenFlags;
    // The full path is fixed now, while the current folder is still the one the name was resolved
    // against. Duplicate and OpenRelativeFile depend on it later.
    StoreFullPath(pszFileName);
    return NSL_RESULT_SUCCESS;
}

void NRawFile::StoreFullPath(const char *pszFileName)
{
    // LockBuffer may move the text, so the old pointer into it is dropped first.
    m_pszFileName = g_szNoPath;
    DWORD nLimit = 256;
    char *pszBuffer = m_strFullPath.LockBuffer(nLimit);
    LPSTR pszPart = nullptr;
    DWORD nReported = 0;
    // The path may grow between two calls (another thread changing the
    // current folder), so the call is repeated a few times at most.
    for (int nAttempt = 0; pszBuffer != nullptr && nAttempt < 4; ++nAttempt) {
        pszPart = nullptr;
        nReported = ::GetFullPathNameA(pszFileName, nLimit, pszBuffer, &pszPart);
        // On success the call reports the length without the terminator, and on a short buffer the
        // size needed with it. A 300-character path thus first reports 301, and the second call,
        // with a limit of 301, reports 300 and ends the loop.
        if (nReported < nLimit)
            break;
        nLimit = nReported;
        pszBuffer = m_strFullPath.LockBuffer(nReported + 1);
    }
    if (pszBuffer == nullptr)
        return; // no memory for the path: it stays empty
    // Zero means the system failed, and a count not below the limit means that the path kept
    // outgrowing the buffer. Both leave an empty path, though the file itself stays open.
    if (nReported == 0 || nReported >= nLimit) {
        pszBuffer[0] = 0;
        pszPart = nullptr;
    }
    m_strFullPath.SetLength(-1);
    const char *pszText = m_strFullPath;
    // The part pointer is used only if it lies within the string as it now stands. Otherwise, as
    // for a path ending in a separator, the name part is the empty text at the terminator.
    if (pszPart != nullptr && pszPart >= pszText && pszPart <= pszText + m_strFullPath.GetLength())
        m_pszFileName = pszPart;
    else
        m_pszFileName = pszText + m_strFullPath.GetLength();
}

// The object holds a duplicate, so the caller still owns hFile and must close it. Both handles
// refer to the same open file and share one position. No path is known, so the stored one is
// emptied.
NSLResult NRawFile::OpenHandle(void *hFile, uint32_t nOpenFlags)
{
    FileLock lock(*this);
    Close();
    m_strFullPath = "";
    const char *pszText = m_strFullPath;
    m_pszFileName = pszText != nullptr ? pszText : g_szNoPath;

    HANDLE hCopy = INVALID_HANDLE_VALUE;
    // INVALID_HANDLE_VALUE is also the current process's pseudo-handle,
    // which must not be taken for a file.
    if (hFile == nullptr || hFile == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), hFile, ::GetCurrentProcess(), &hCopy,
                           AccessOf(nOpenFlags), TRUE, 0)) {
        m_hFile = INVALID_HANDLE_VALUE;
        m_nOpenFlags = 0;
        return NSL_RESULT_FAILED;
    }
    m_hFile = hCopy;
    m_nOpenFlags = nOpenFlags;
    return NSL_RESULT_SUCCESS;
}

// The caller owns the returned object. A copy of a closed file is a closed object with the same
// path and flags.
NSLFileObject *NRawFile::Duplicate()
{
    FileLock lock(*this);
    NRawFile *pCopy = new NRawFile;
    if (pCopy == nullptr)
        return nullptr;

    pCopy->m_strFullPath = m_strFullPath;
    const char *pszSource = m_strFullPath;
    const char *pszCopy = pCopy->m_strFullPath;
    // The name pointer is carried over as an offset, because the copy must point into its own
    // string. If the source pointer lies outside its path, the copy's name part is the empty text
    // at the end.
    if (pszSource != nullptr && pszCopy != nullptr && m_pszFileName >= pszSource &&
        m_pszFileName <= pszSource + m_strFullPath.GetLength() &&
        pCopy->m_strFullPath.GetLength() == m_strFullPath.GetLength())
        pCopy->m_pszFileName = pszCopy + (m_pszFileName - pszSource);
    else if (pszCopy != nullptr)
        pCopy->m_pszFileName = pszCopy + pCopy->m_strFullPath.GetLength();
    pCopy->m_nOpenFlags = m_nOpenFlags;

    if (!IsOpen())
        return pCopy;

    HANDLE hCopy = INVALID_HANDLE_VALUE;
    // OPEN_EXISTING is used even if the source was opened with modeCreate, since creating again
    // would empty the file. The new handle starts at position 0 and not at the source's position.
    if ((m_nOpenFlags & modeRead) != 0 && !m_strFullPath.IsEmpty()) {
        // A handle of its own gives the copy its own position.
        hCopy = CreateFileQuietly(m_strFullPath, AccessOf(m_nOpenFlags & (modeRead | modeWrite)),
                                  ShareModeOf(m_nOpenFlags), OPEN_EXISTING);
    }
    if (hCopy == INVALID_HANDLE_VALUE) {
        // Reopening is refused (no read access, no path, or the source's own
        // sharing forbids it): the duplicated handle shares the position.
        if (!::DuplicateHandle(::GetCurrentProcess(), m_hFile, ::GetCurrentProcess(), &hCopy, 0,
                               TRUE, DUPLICATE_SAME_ACCESS))
            hCopy = INVALID_HANDLE_VALUE;
    }
    // If both ways failed, the copy is still returned but is not open, so callers should check
    // IsOpen.
    pCopy->m_hFile = hCopy;
    return pCopy;
}

// End of file, a closed file, a null buffer and a read error all give 0.
uint32_t NRawFile::Read(void *pBuffer, uint32_t nBytes)
{
    FileLock lock(*this);
    if (!IsOpen() || pBuffer == nullptr || nBytes == 0)
        return 0;
    DWORD nRead = 0;
    if (!::ReadFile(m_hFile, pBuffer, nBytes, &nRead, nullptr))
        return 0;
    return nRead;
}

uint32_t NRawFile::Write(const void *pBuffer, uint32_t nBytes)
{
    FileLock lock(*this);
    if (!IsOpen() || pBuffer == nullptr || nBytes == 0)
        return 0;
    DWORD nWritten = 0;
    if (!::WriteFile(m_hFile, pBuffer, nBytes, &nWritten, nullptr))
        return 0;
    return nWritten;
}

uint64_t NRawFile::GetLargeLength()
{
    FileLock lock(*this);
    if (!IsOpen())
        return 0;
    // The low word 0xFFFFFFFF is both the error mark and a legal value, as for a file of
    // 0x1FFFFFFFF bytes. The last error, cleared beforehand, tells them apart.
    DWORD nHigh = 0;
    ::SetLastError(NO_ERROR);
    const DWORD nLow = ::GetFileSize(m_hFile, &nHigh);
    if (nLow == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR)
        return 0;
    return (static_cast<uint64_t>(nHigh) << 32) | nLow;
}

// Only the low 32 bits survive: a 5 GiB file reports 1 GiB. Larger files need GetLargeLength.
uint32_t NRawFile::GetLength()
{
    return static_cast<uint32_t>(GetLargeLength());
}

// The origin goes to the system unchanged, so its values must be those of SetFilePointer. A
// failure gives 0, which is also the answer for the start of the file.
uint64_t NRawFile::SeekLarge(int64_t nDistance, int32_t nOrigin)
{
    FileLock lock(*this);
    if (!IsOpen())
        return 0;
    // The distance travels as two halves, and the high one returns as the upper half of the new
    // position. For -1 both halves are 0xFFFFFFFF.
    LONG nHigh = static_cast<LONG>(static_cast<uint64_t>(nDistance) >> 32);
    ::SetLastError(NO_ERROR);
    const DWORD nLow = ::SetFilePointer(m_hFile, static_cast<LONG>(static_cast<uint32_t>(nDistance)),
                                        &nHigh, static_cast<DWORD>(nOrigin));
    if (nLow == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR)
        return 0;
    return (static_cast<uint64_t>(static_cast<uint32_t>(nHigh)) << 32) | nLow;
}

uint32_t NRawFile::Seek(int32_t nDistance, int32_t nOrigin)
{
    return static_cast<uint32_t>(SeekLarge(nDistance, nOrigin));
}

// A move by 0 from the current place changes nothing and returns the position.
uint64_t NRawFile::GetLargePosition()
{
    return SeekLarge(0, FromCurrent);
}

uint32_t NRawFile::GetPosition()
{
    return static_cast<uint32_t>(GetLargePosition());
}

// Cuts or extends the file to its current position, so the caller seeks first.
NSLResult NRawFile::SetEndOfFile()
{
    if (!IsOpen())
        return NSL_RESULT_FAILED;
    return ::SetEndOfFile(m_hFile) ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

// Times are given in local time, and null targets are skipped. The targets are filled in order, so
// if a later conversion fails the earlier ones have already been written.
NSLResult NRawFile::GetFileTime(_SYSTEMTIME *pCreation, _SYSTEMTIME *pLastAccess,
                                _SYSTEMTIME *pLastWrite)
{
    if (!IsOpen())
        return NSL_RESULT_FAILED;
    FILETIME times[3];
    if (!::GetFileTime(m_hFile, &times[0], &times[1], &times[2]))
        return NSL_RESULT_FAILED;
    SYSTEMTIME *targets[3] = {pCreation, pLastAccess, pLastWrite};
    for (int i = 0; i < 3; ++i) {
        if (targets[i] == nullptr)
            continue;
        FILETIME local;
        if (!::FileTimeToLocalFileTime(&times[i], &local) ||
            !::FileTimeToSystemTime(&local, targets[i]))
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// Takes local times. All of them are converted before the file is touched, so one bad date changes
// nothing. A null source leaves that time of the file as it is.
NSLResult NRawFile::SetFileTime(const _SYSTEMTIME *pCreation, const _SYSTEMTIME *pLastAccess,
                                const _SYSTEMTIME *pLastWrite)
{
    if (!IsOpen())
        return NSL_RESULT_FAILED;
    const SYSTEMTIME *sources[3] = {pCreation, pLastAccess, pLastWrite};
    FILETIME times[3];
    const FILETIME *given[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] == nullptr)
            continue;
        FILETIME local;
        if (!::SystemTimeToFileTime(sources[i], &local) ||
            !::LocalFileTimeToFileTime(&local, &times[i]))
            return NSL_RESULT_FAILED;
        given[i] = &times[i];
    }
    return ::SetFileTime(m_hFile, given[0], given[1], given[2]) ? NSL_RESULT_SUCCESS
                                                                 : NSL_RESULT_FAILED;
}

// Opens the name relative to this file's own folder instead of asking the parent. The caller owns
// the result, and null means that the open failed.
NSLFileObject *NRawFile::OpenRelativeFile(const wchar_t *pszFileName, uint32_t nOpenFlags)
{
    NWideString strFolder;
    {
        // The lock covers only the reading of the path; the new file is opened after it is
        // released.
        FileLock lock(*this);
        // The folder part ends after the last separator; the second byte of
        // a double-byte character is never taken for one.
        const char *pszPath = m_strFullPath;
        const uint32_t nLength = m_strFullPath.GetLength();
        uint32_t nFolder = 0;
        for (uint32_t i = 0; pszPath != nullptr && i < nLength;) {
            const char ch = pszPath[i];
            // In some ANSI code pages the second byte of a character can equal the backslash, so
            // both bytes are stepped over together.
            if (::IsDBCSLeadByte(static_cast<BYTE>(ch)) && i + 1 < nLength) {
                i += 2;
                continue;
            }
            if (ch == '\\' || ch == '/')
                nFolder = i + 1;
            ++i;
        }
        // For "C:\data\a.txt" nFolder is 8 and the folder is "C:\data\". With no separator the
        // folder stays empty, and a plain name is then resolved against the current folder.
        if (nFolder != 0)
            strFolder = NWideString(pszPath, static_cast<int>(nFolder));
    }

    const NWideString strCombined = CombinePath(strFolder, pszFileName);
    const wchar_t *pszCombined = strCombined;
    const NString strName(pszCombined != nullptr ? pszCombined : L"");

    NRawFile *pFile = new NRawFile;
    if (pFile == nullptr)
        return nullptr;
    if (pFile->Open(strName, nOpenFlags) != NSL_RESULT_SUCCESS) {
        delete pFile;
        return nullptr;
    }
    return pFile;
}

// ---------------------------------------------------------------------------
// NMemoryFile

NMemoryFile::NMemoryFile() : m_pBlock(nullptr), m_nLength(0), m_nPosition(0), m_nCapacity(0)
{
}

NMemoryFile::~NMemoryFile()
{
    Close();
}

// A borrowed block is only forgotten, since it still belongs to whoever passed it to Attach.
void NMemoryFile::Close()
{
    FileLock lock(*this);
    if (m_pBlock != nullptr && IsOwned())
        nslHeapFree(nullptr, m_pBlock, 0);
    m_pBlock = nullptr;
    m_nOpenFlags = 0;
    // A closed file has nothing to read: keeping the old length would let
    // a read go to the freed block.
    m_nLength = 0;
    m_nPosition = 0;
    m_nCapacity = 0;
}

// nSize reserves room and is not the file's length: the file starts empty and grows as it is
// written.
NSLResult NMemoryFile::Create(uint32_t nSize)
{
    FileLock lock(*this);
    Close();
    void *pBlock = nslHeapAllocate(nullptr, nSize, 0);
    if (pBlock == nullptr)
        return NSL_RESULT_FAILED;
    m_pBlock = static_cast<uint8_t *>(pBlock);
    m_nCapacity = nSize;
    m_nLength = 0;
    m_nPosition = 0;
    m_nOpenFlags = modeCreate | modeRead | modeWrite;
    return NSL_RESULT_SUCCESS;
}

// The memory is used in place, not copied, so it must outlive the file or the next Close. Its
// whole size counts as content from the start.
NSLResult NMemoryFile::Attach(void *pMemory, uint32_t nSize)
{
    FileLock lock(*this);
    Close();
    if (pMemory == nullptr)
        return NSL_RESULT_FAILED;
    m_pBlock = static_cast<uint8_t *>(pMemory);
    m_nLength = nSize;
    m_nCapacity = nSize;
    m_nPosition = 0;
    m_nOpenFlags = modeRead;
    return NSL_RESULT_SUCCESS;
}

// nNeeded must be met, while nCapacity is only a wish that leaves room for later writes. On
// failure the block and its capacity stay as they were; on success the block may have moved.
bool NMemoryFile::GrowBlock(uint32_t nNeeded, uint64_t nCapacity)
{
    if (nNeeded <= m_nCapacity)
        return true;
    if (!IsOwned() || m_pBlock == nullptr)
        return false;
    // A wish below the need or above the largest rounded size falls back to exactly what is
    // needed.
    if (nCapacity < nNeeded || nCapacity > kLargestMemoryBlock)
        nCapacity = nNeeded;
    void *pBlock = nslHeapReallocate(nullptr, m_pBlock, static_cast<uint32_t>(nCapacity), 0);
    if (pBlock == nullptr)
        return false;
    m_pBlock = static_cast<uint8_t *>(pBlock);
    m_nCapacity = static_cast<uint32_t>(nCapacity);
    return true;
}

// Zeroes the bytes from nFrom up to but not including nTo, so that a grown length does not expose
// leftovers in the block. A borrowed block is left alone, and the range is cut at the capacity, so
// callers grow the block first.
void NMemoryFile::ClearGap(uint32_t nFrom, uint32_t nTo)
{
    if (!IsOwned() || m_pBlock == nullptr)
        return;
    if (nTo > m_nCapacity)
        nTo = m_nCapacity;
    if (nFrom < nTo)
        nslFillMemory(m_pBlock + nFrom, 0, nTo - nFrom);
}

// The copy gets an owned block even if the source borrowed its memory, so it can grow and does not
// depend on the source. It starts at position 0.
NSLFileObject *NMemoryFile::Duplicate()
{
    FileLock lock(*this);
    NMemoryFile *pCopy = new NMemoryFile;
    if (pCopy == nullptr)
        return nullptr;
    // A write that falls short means the copy is incomplete, so it is thrown away.
    if (pCopy->Create(m_nLength) != NSL_RESULT_SUCCESS ||
        (m_nLength != 0 && pCopy->Write(m_pBlock, m_nLength) != m_nLength)) {
        delete pCopy;
        return nullptr;
    }
    pCopy->Seek(0, FromBegin);
    return pCopy;
}

uint32_t NMemoryFile::Read(void *pBuffer, uint32_t nBytes)
{
    FileLock lock(*this);
    // The length never exceeds the block, but a read is bounded by both.
    const uint32_t nEnd = m_nLength < m_nCapacity ? m_nLength : m_nCapacity;
    if (m_pBlock == nullptr || pBuffer == nullptr || m_nPosition >= nEnd)
        return 0;
    if (nBytes > nEnd - m_nPosition)
        nBytes = nEnd - m_nPosition;
    nslMoveMemory(pBuffer, m_pBlock + m_nPosition, nBytes);
    m_nPosition += nBytes;
    return nBytes;
}

uint32_t NMemoryFile::Write(const void *pBuffer, uint32_t nBytes)
{
    FileLock lock(*this);
    if (m_pBlock == nullptr || pBuffer == nullptr || nBytes == 0)
        return 0;
    // A file cannot reach past 4 GiB - 1.
    if (nBytes > 0xFFFFFFFFu - m_nPosition)
        nBytes = 0xFFFFFFFFu - m_nPosition;
    // The limit above keeps this sum from wrapping, which would make the end look smaller than the
    // position.
    uint32_t nEnd = m_nPosition + nBytes;
    if (nEnd > m_nCapacity) {
        // Asking for more than needed keeps a run of small writes from reallocating each time.
        // With a capacity of 4096, writing 100 bytes at 4096 gives 4196 + 100 + 2048 = 6344,
        // rounded up to 8192.
        const uint64_t nGrown = RoundUpToPage(static_cast<uint64_t>(nEnd) + nBytes + m_nCapacity / 2);
        if (!GrowBlock(nEnd, nGrown)) {
            // A borrowed block cannot grow, and the heap may refuse: what
            // fits in the block is written and the count tells the rest.
            if (m_nPosition >= m_nCapacity)
                return 0;
            // For example, 10 bytes written at position 12 of a 16-byte borrowed block become 4,
            // and the end is 16.
            nBytes = m_nCapacity - m_nPosition;
            nEnd = m_nCapacity;
        }
    }
    // The position can lie past the length if an earlier Seek could not extend the file. The gap
    // is cleared after growing, when the block covers it, and before the length moves.
    if (m_nPosition > m_nLength)
        ClearGap(m_nLength, m_nPosition);
    nslMoveMemory(m_pBlock + m_nPosition, pBuffer, nBytes);
    if (nEnd > m_nLength)
        m_nLength = nEnd;
    m_nPosition = nEnd;
    return nBytes;
}

uint32_t NMemoryFile::GetLength()
{
    return m_nLength;
}

uint32_t NMemoryFile::GetPosition()
{
    return m_nPosition;
}

// In an owned file, seeking past the end lengthens it at once with zero bytes; a borrowed one only
// moves its position. An unknown origin changes nothing and returns the current position.
uint32_t NMemoryFile::Seek(int32_t nDistance, int32_t nOrigin)
{
    FileLock lock(*this);
    uint32_t nBase;
    switch (nOrigin) {
    case FromBegin:
        nBase = 0;
        break;
    case FromCurrent:
        nBase = m_nPosition;
        break;
    case FromEnd:
        nBase = m_nLength;
        break;
    default:
        return m_nPosition;
    }
    // The sum is unsigned and wraps, and a set top bit then counts as a negative place: 10 moved
    // by -20 gives 0xFFFFFFF6 and becomes 0. Seeking therefore reaches only positions below 2 GiB.
    uint32_t nPosition = nBase + static_cast<uint32_t>(nDistance);
    if (static_cast<int32_t>(nPosition) < 0)
        nPosition = 0;
    m_nPosition = nPosition;
    if (nPosition > m_nLength && IsOwned() && m_pBlock != nullptr) {
        // The block is made to cover the new length at once, so that no
        // read can reach past it; when the heap refuses, the length stays
        // and reads at the position find nothing.
        if (GrowBlock(nPosition, RoundUpToPage(nPosition))) {
            ClearGap(m_nLength, nPosition);
            m_nLength = nPosition;
        }
    }
    return m_nPosition;
}

// Makes the current position the new length, shorter or longer. The capacity stays, so room freed
// by shortening can be written again without a new allocation.
NSLResult NMemoryFile::SetEndOfFile()
{
    if (m_pBlock == nullptr)
        return NSL_RESULT_FAILED;
    // The block is not resized, so it cannot hold a length past its end.
    if (m_nPosition > m_nCapacity)
        return NSL_RESULT_FAILED;
    if (m_nPosition > m_nLength)
        ClearGap(m_nLength, m_nPosition);
    m_nLength = m_nPosition;
    return NSL_RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Path combination

NWideString DrivePrefixOf(const wchar_t *pszPath)
{
    if (pszPath == nullptr)
        return NWideString();
    for (const wchar_t *p = pszPath; *p != 0; ++p) {
        if (IsSeparator(*p))
            break;
        if (*p == L':')
            return NWideString(pszPath, static_cast<int>(p - pszPath + 1));
    }
    return NWideString();
}

// Joins text only: "." and ".." are left in place, and nothing is checked on disk. A null folder
// counts as empty, and a null or empty name gives the folder itself.
NWideString CombinePath(const wchar_t *pszFolder, const wchar_t *pszRelative)
{
    if (pszFolder == nullptr)
        pszFolder = L"";
    if (pszRelative == nullptr || pszRelative[0] == 0)
        return NWideString(pszFolder);

    if (IsSeparator(pszRelative[0])) {
        // Two separators start a UNC path, which is complete in itself.
        if (IsSeparator(pszRelative[1]))
            return NWideString(pszRelative);
        // A name with one leading separator starts at the root of the folder's drive: "C:\data"
        // with "\x.txt" gives "C:\x.txt".
        NWideString strResult = DrivePrefixOf(pszFolder);
        strResult += pszRelative;
        return strResult;
    }

    // A colon in the first part of the name marks a drive, so the name stands without the folder.
    // A colon after the first separator does not count.
    for (const wchar_t *p = pszRelative; *p != 0 && !IsSeparator(*p); ++p) {
        if (*p == L':')
            return NWideString(pszRelative);
    }

    NWideString strResult(pszFolder);
    // A separator is added only if the folder is not empty and lacks one: "C:\data" and "x.txt"
    // give "C:\data\x.txt". An empty folder gets none, which would turn a relative name into one
    // at the root.
    const size_t nFolder = std::wcslen(pszFolder);
    if (nFolder != 0 && !IsSeparator(pszFolder[nFolder - 1]))
        strResult += L'\\';
    strResult += pszRelative;
    return strResult;
}
