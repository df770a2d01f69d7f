// Applying a patch archive to a game folder.
#include "patch/patch_apply.h"

#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "patch/install_folder.h"
#include "patch/ninstall_log.h"
#include "patch/patch_settings.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

const uint32_t kLogOpenFlags = NSLFileObject::modeRead | NSLFileObject::modeWrite;
const uint32_t kTempOpenFlags = NSLFileObject::modeCreate | NSLFileObject::modeWrite;

// The absolute form of a path, or empty when it cannot be had.
std::wstring FullPathOf(const wchar_t *pszPath)
{
    const DWORD nNeeded = ::GetFullPathNameW(pszPath, 0, nullptr, nullptr);
    if (nNeeded == 0)
        return std::wstring();
    std::vector<wchar_t> buffer(nNeeded + 1);
    const DWORD n = ::GetFullPathNameW(pszPath, nNeeded + 1, buffer.data(), nullptr);
    if (n == 0 || n > nNeeded)
        return std::wstring();
    return std::wstring(buffer.data(), n);
}

// A new, empty temporary file in the folder, named as the system names its
// own ("~pt", up to four hexadecimal digits, ".tmp"), made with CREATE_NEW so
// that no existing file is ever taken, and kept open for writing: the handle
// that made it writes it, with no second open.  INVALID_HANDLE_VALUE when
// none could be made.
HANDLE CreateTemporaryFile(const NWideString &folder, std::wstring &path)
{
    std::wstring prefix(static_cast<const wchar_t *>(folder) != nullptr ? static_cast<const wchar_t *>(folder) : L"");
    if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/')
        prefix += L'\\';
    prefix += L"~pt";
    // Names are tried from a value that differs from run to run, so that
    // leftovers of an earlier run rarely stand in the way.
    const uint32_t nStart = ::GetTickCount();
    for (uint32_t i = 0; i < 0x10000; ++i) {
        const uint32_t nUnique = (nStart + i) & 0xFFFF;
        if (nUnique == 0)
            continue;
        wchar_t szName[16];
        std::swprintf(szName, sizeof szName / sizeof szName[0], L"%X.tmp", static_cast<unsigned>(nUnique));
        path = prefix + szName;
        HANDLE hFile = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                     nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            return hFile;
        const DWORD nError = ::GetLastError();
        if (nError != ERROR_FILE_EXISTS && nError != ERROR_ALREADY_EXISTS)
            break;
    }
    path.clear();
    return INVALID_HANDLE_VALUE;
}

// Writes all the bytes to the handle; false after a failed or short write.
bool WriteAll(HANDLE hFile, const uint8_t *pBytes, uint32_t nBytes)
{
    DWORD nWritten = 0;
    return nBytes == 0 || (::WriteFile(hFile, pBytes, nBytes, &nWritten, nullptr) && nWritten == nBytes);
}

// The length of the open file; false when it cannot be had.
bool FileLengthOf(HANDLE hFile, uint64_t &nLength)
{
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(hFile, &size))
        return false;
    nLength = static_cast<uint64_t>(size.QuadPart);
    return true;
}

// False when the target exists and cannot be had for writing, for example
// because another program holds it open: replacing it would fail, or
// pull the file away under that program.
bool IsTargetAvailable(const NWideString &target)
{
    HANDLE hFile = ::CreateFileW(target, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    ::CloseHandle(hFile);
    return true;
}

// Copies the open entry into a temporary file beside the target and, when
// every byte arrived and the entry's check value holds, replaces the target
// with it.  The entry is closed either way.
NSLResult CopyEntry(QordaArchive &archive, const QordaArchive::FILE_INFO &info, const NWideString &folder,
                    const NWideString &target)
{
    std::wstring temp;
    HANDLE hFile = IsTargetAvailable(target) ? CreateTemporaryFile(folder, temp) : INVALID_HANDLE_VALUE;
    if (hFile == INVALID_HANDLE_VALUE) {
        archive.CloseFile();
        return NSL_RESULT_FAILED;
    }
    NSLResult result = NSL_RESULT_SUCCESS;
    NStreamBuffer piece;
    uint8_t *pBuffer = piece.PutBuffer(PatchSettings::kCopyPiece);
    if (pBuffer == nullptr)
        result = NSL_RESULT_FAILED;
    uint64_t nPosition = 0;
    while (result == NSL_RESULT_SUCCESS && nPosition < info.m_nSize) {
        const uint64_t nLeft = info.m_nSize - nPosition;
        const uint32_t n = nLeft < PatchSettings::kCopyPiece ? static_cast<uint32_t>(nLeft)
                                                             : PatchSettings::kCopyPiece;
        const uint32_t nRead = archive.Read(pBuffer, n);
        // A short read (damaged or truncated data) or a short write ends the
        // copy: the loop would otherwise never reach the size.
        if (nRead != n || !WriteAll(hFile, pBuffer, nRead))
            result = NSL_RESULT_FAILED;
        nPosition += nRead;
    }
    // The check value of the entry covers the bytes delivered.
    if (archive.CloseFile() != NSL_RESULT_SUCCESS)
        result = NSL_RESULT_FAILED;
    uint64_t nLength = 0;
    if (result == NSL_RESULT_SUCCESS && (!FileLengthOf(hFile, nLength) || nLength != info.m_nSize))
        result = NSL_RESULT_FAILED;
    if (!::CloseHandle(hFile))
        result = NSL_RESULT_FAILED;
    if (result == NSL_RESULT_SUCCESS)
        result = ReplaceFileWith(temp.c_str(), target);
    if (result != NSL_RESULT_SUCCESS)
        ::DeleteFileW(temp.c_str());
    return result;
}

// Writes the log to a temporary file beside it and replaces the log with it.
NSLResult RewriteLog(NInstallLog &log, const NWideString &folder, const NWideString &logPath)
{
    std::wstring temp;
    HANDLE hFile = CreateTemporaryFile(folder, temp);
    if (hFile == INVALID_HANDLE_VALUE)
        return NSL_RESULT_FAILED;
    // The log is written through the engine's file object, which opens the
    // file again by its name.
    ::CloseHandle(hFile);
    NRawFile file;
    NSLResult result = file.Open(NString(temp.c_str()), kTempOpenFlags);
    if (result == NSL_RESULT_SUCCESS && log.WriteLog(&file) != NSL_RESULT_SUCCESS)
        result = NSL_RESULT_FAILED;
    if (result == NSL_RESULT_SUCCESS && file.SetEndOfFile() != NSL_RESULT_SUCCESS)
        result = NSL_RESULT_FAILED;
    file.Close();
    if (result == NSL_RESULT_SUCCESS)
        result = ReplaceFileWith(temp.c_str(), logPath);
    if (result != NSL_RESULT_SUCCESS)
        ::DeleteFileW(temp.c_str());
    return result;
}

// The folder's path as the log names folders: UTF-16 without one trailing
// "\".
NWideString LogFolderPath(const NString &folder)
{
    NWideString path(static_cast<const char *>(folder));
    if (path.GetLength() > 0 && path.GetAt(path.GetLength() - 1) == L'\\')
        path = NWideString(static_cast<const wchar_t *>(path), static_cast<int>(path.GetLength() - 1));
    return path;
}

} // namespace

bool IsPathInsideFolder(const wchar_t *pszPath, const wchar_t *pszFolder)
{
    if (pszPath == nullptr || pszFolder == nullptr || pszFolder[0] == 0)
        return false;
    std::wstring folder = FullPathOf(pszFolder);
    const std::wstring path = FullPathOf(pszPath);
    if (folder.empty() || path.empty())
        return false;
    if (folder.back() != L'\\')
        folder += L'\\';
    return path.size() > folder.size() &&
           ::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                  static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

NSLResult ReplaceFileWith(const wchar_t *pszSource, const wchar_t *pszTarget)
{
    return ::MoveFileExW(pszSource, pszTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? NSL_RESULT_SUCCESS
               : NSL_RESULT_FAILED;
}

namespace {

// One level of the walk: the archive's current directory into the folder.
NSLResult ApplyLevel(QordaArchive &archive, const NString &folder, const NString &installFolder)
{
    const NWideString wideFolder(static_cast<const char *>(folder));
    const NWideString wideInstallFolder(static_cast<const char *>(installFolder));

    // The folder's log, extended only when it reads without error; a log
    // that does not parse is left as it is.
    NInstallLog log;
    bool bLogLoaded = false;
    const NString logPath = JoinPath(folder, PatchSettings::kInstallLogName);
    {
        NRawFile logFile;
        if (logFile.Open(logPath, kLogOpenFlags) == NSL_RESULT_SUCCESS)
            bLogLoaded = log.ReadLog(&logFile) == NSL_RESULT_SUCCESS;
    }
    NDescription *pDirectory = nullptr;
    if (bLogLoaded) {
        const NWideString logFolder = LogFolderPath(folder);
        pDirectory = log.FindDirectory(logFolder);
    }

    QordaArchive::NDirectory entries;
    if (archive.GetFileEntries(&entries) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;

    for (uint32_t i = 0; i < entries.GetEntryCount(); ++i) {
        const QordaArchive::FILE_INFO *pInfo = entries.GetEntryInfo(i);
        if (pInfo == nullptr)
            continue;
        const char *pszName = pInfo->GetName();
        if (!QordaArchive::IsValidEntryName(pszName))
            return NSL_RESULT_FAILED;
        const NString target = folder + pszName;
        const NWideString wideTarget(static_cast<const char *>(target));
        if (!IsPathInsideFolder(wideTarget, wideInstallFolder))
            return NSL_RESULT_FAILED;

        if (pInfo->IsDirectory()) {
            if (archive.DescendDirectory(pszName, nullptr) != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
            const NSLResult result = ApplyLevel(archive, target + "\\", installFolder);
            archive.AscendDirectory();
            if (result != NSL_RESULT_SUCCESS)
                return result;
            continue;
        }

        if (archive.OpenFile(pszName, nullptr, 1) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        if (CopyEntry(archive, *pInfo, wideFolder, wideTarget) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        if (pDirectory != nullptr &&
            NInstallLog::AddFile(pDirectory, NWideString(pszName)) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }

    if (bLogLoaded)
        return RewriteLog(log, wideFolder, NWideString(static_cast<const char *>(logPath)));
    return NSL_RESULT_SUCCESS;
}

} // namespace

NSLResult ApplyArchiveFolder(QordaArchive &archive, const NString &folder, const NString &installFolder)
{
    // Two entries that would land on one file, or a tree too deep to walk,
    // stop the patch before anything is written.
    NString first;
    NString second;
    if (archive.FindNameClash(first, second) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    return ApplyLevel(archive, folder, installFolder);
}
