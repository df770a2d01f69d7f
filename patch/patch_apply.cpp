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

// A unique temporary file in the folder (created empty by the system).
std::wstring MakeTemporaryFile(const NWideString &folder)
{
    wchar_t szTemp[MAX_PATH + 1] = {0};
    if (::GetTempFileNameW(folder, L"~pt", 0, szTemp) == 0)
        return std::wstring();
    return std::wstring(szTemp);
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
    const std::wstring temp = IsTargetAvailable(target) ? MakeTemporaryFile(folder) : std::wstring();
    if (temp.empty()) {
        archive.CloseFile();
        return NSL_RESULT_FAILED;
    }
    NRawFile file;
    NSLResult result = file.Open(NString(temp.c_str()), kTempOpenFlags);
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
        if (nRead != n || file.Write(pBuffer, nRead) != nRead)
            result = NSL_RESULT_FAILED;
        nPosition += nRead;
    }
    // The check value of the entry covers the bytes delivered.
    if (archive.CloseFile() != NSL_RESULT_SUCCESS)
        result = NSL_RESULT_FAILED;
    if (result == NSL_RESULT_SUCCESS && file.GetLargeLength() != info.m_nSize)
        result = NSL_RESULT_FAILED;
    file.Close();
    if (result == NSL_RESULT_SUCCESS)
        result = ReplaceFileWith(temp.c_str(), target);
    if (result != NSL_RESULT_SUCCESS)
        ::DeleteFileW(temp.c_str());
    return result;
}

// Writes the log to a temporary file beside it and replaces the log with it.
NSLResult RewriteLog(NInstallLog &log, const NWideString &folder, const NWideString &logPath)
{
    const std::wstring temp = MakeTemporaryFile(folder);
    if (temp.empty())
        return NSL_RESULT_FAILED;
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
