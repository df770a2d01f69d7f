// Packing payload folders and embedding archives into patch programs.
#include "patch/embed/patch_packer.h"

#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"

#include <algorithm>

namespace PatchPacker {

namespace {

// Builds an archive from entries held in memory, and puts archive bytes into a copy of a program
// as a resource; helpers for whole files and folders stand beside these. WriteArchive announces a
// directory's complete entry list before any of its content: FillList makes the list, opening the
// archive or descending hands it over, and WriteLevel then writes that level's files in the same
// order and recurses into its directories. Failures travel up as NSL_RESULT_FAILED, except in
// DeleteTree, which reports nothing.
const uint16_t kJapanese = MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT);

NSLResult FillList(const std::vector<Entry> &entries, QordaArchive::NDirectory &list)
{
    for (const Entry &entry : entries) {
        const uint32_t nAttribute = entry.m_bDirectory ? static_cast<uint32_t>(QordaArchive::attributeDirectory) : 0u;
        // A directory is listed with encoding 0, whatever its entry holds.
        if (list.AddEntry(entry.m_strName.c_str(), nAttribute, entry.m_bDirectory ? 0 : entry.m_nEncoding) ==
            nullptr)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

// Writes the entries of the archive's current (written) level.
NSLResult WriteLevel(QordaArchive &archive, const std::vector<Entry> &entries)
{
    for (const Entry &entry : entries) {
        if (entry.m_bDirectory) {
            QordaArchive::NDirectory list;
            if (FillList(entry.m_children, list) != NSL_RESULT_SUCCESS ||
                archive.DescendDirectory(entry.m_strName.c_str(), &list) != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
            const NSLResult result = WriteLevel(archive, entry.m_children);
            // The ascent comes first in the test, so the archive leaves the child level even when
            // writing the children failed.
            if (archive.AscendDirectory() != NSL_RESULT_SUCCESS || result != NSL_RESULT_SUCCESS)
                return NSL_RESULT_FAILED;
            continue;
        }
        if (archive.OpenFile(entry.m_strName.c_str(), nullptr, 1) != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
        size_t nDone = 0;
        // Content goes out in pieces of at most 0x10000 bytes: 150000 bytes make 65536, 65536 and
        // 18928. An empty file is opened and closed without a write.
        while (nDone < entry.m_bytes.size()) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(entry.m_bytes.size() - nDone, 0x10000));
            if (archive.Write(entry.m_bytes.data() + nDone, n) != n) {
                archive.CloseFile();
                return NSL_RESULT_FAILED;
            }
            nDone += n;
        }
        if (archive.CloseFile() != NSL_RESULT_SUCCESS)
            return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

} // namespace

NSLResult WriteArchive(const wchar_t *pszArchive, const std::vector<Entry> &entries)
{
    // Declared before the archive that works on it, so on an early return the archive is destroyed
    // first, while the file object still exists.
    NRawFile file;
    const uint32_t nFlags = NSLFileObject::modeCreate | NSLFileObject::modeRead | NSLFileObject::modeWrite;
    if (file.Open(NString(pszArchive), nFlags) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    QordaArchive::NDirectory root;
    if (FillList(entries, root) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    QordaArchive archive;
    if (archive.Open(&file, &root) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    const NSLResult result = WriteLevel(archive, entries);
    // Close stands first in the test so that it also runs after a failed WriteLevel.
    if (archive.Close() != NSL_RESULT_SUCCESS || result != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    file.Close();
    return NSL_RESULT_SUCCESS;
}

NSLResult ReadWholeFile(const wchar_t *pszPath, std::vector<uint8_t> &bytes)
{
    bytes.clear();
    HANDLE hFile = ::CreateFileW(pszPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return NSL_RESULT_FAILED;
    NSLResult result = NSL_RESULT_SUCCESS;
    uint8_t buffer[0x10000];
    for (;;) {
        DWORD nRead = 0;
        if (!::ReadFile(hFile, buffer, sizeof(buffer), &nRead, nullptr)) {
            // The bytes read so far stay in the vector, so callers must go by the result.
            result = NSL_RESULT_FAILED;
            break;
        }
        // A successful read of 0 bytes marks the end of the file.
        if (nRead == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + nRead);
    }
    ::CloseHandle(hFile);
    return result;
}

NSLResult WriteWholeFile(const wchar_t *pszPath, const std::vector<uint8_t> &bytes)
{
    HANDLE hFile = ::CreateFileW(pszPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return NSL_RESULT_FAILED;
    DWORD nWritten = 0;
    // For no bytes, CREATE_ALWAYS has already left the wanted empty file, so the write is skipped.
    const bool bOk = bytes.empty() ||
                     (::WriteFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr) &&
                      nWritten == bytes.size());
    ::CloseHandle(hFile);
    return bOk ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

// Contents go first, because RemoveDirectoryW takes only an empty folder. A file that cannot be
// deleted therefore keeps its folder, and the folders above it, in place.
void DeleteTree(const std::wstring &path)
{
    std::wstring folder = path;
    if (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    WIN32_FIND_DATAW found;
    HANDLE hFind = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Following these two entries would recurse into the same folder without end or climb
            // into its parent.
            if (name == L"." || name == L"..")
                continue;
            const std::wstring child = folder + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                DeleteTree(child);
            else
                ::DeleteFileW(child.c_str());
        } while (::FindNextFileW(hFind, &found));
        ::FindClose(hFind);
    }
    ::RemoveDirectoryW(folder.c_str());
}

NSLResult EmbedArchive(const wchar_t *pszProgram, const wchar_t *pszOutput, const void *pBytes,
                       uint32_t nBytes)
{
    // FALSE lets the copy replace an existing output. When a later step fails, the copy stays on
    // disk.
    if (!::CopyFileW(pszProgram, pszOutput, FALSE))
        return NSL_RESULT_FAILED;
    // FALSE keeps the resources the program already has.
    HANDLE hUpdate = ::BeginUpdateResourceW(pszOutput, FALSE);
    if (hUpdate == nullptr)
        return NSL_RESULT_FAILED;
    // The type is the string "RT_RCDATA", so a lookup with the system's numeric RT_RCDATA would
    // not find the resource.
    if (!::UpdateResourceW(hUpdate, L"RT_RCDATA", L"IDR_ARCHIVE", kJapanese, const_cast<void *>(pBytes),
                           nBytes)) {
        ::EndUpdateResourceW(hUpdate, TRUE);
        return NSL_RESULT_FAILED;
    }
    // The update is only gathered until this call writes it into the file; the TRUE in the failure
    // branch discards it instead.
    return ::EndUpdateResourceW(hUpdate, FALSE) ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

} // namespace PatchPacker
