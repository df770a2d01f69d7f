// Shared helpers of the patch tests.
#include "patch_test_support.h"

#include "base/ngen_string.h"

#include "tests/support/codec/archive_entry_rename.h"

namespace PatchTest {

// The name is made of the stem, the process number and a counter, so test programs running side by
// side do not share a folder. On failure Path() stays empty and the destructor deletes nothing.
ScratchFolder::ScratchFolder(const wchar_t *pszStem)
{
    wchar_t szTemp[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    std::wstring base = szTemp;
    if (!base.empty() && base.back() != L'\\')
        base += L'\\';
    static unsigned s_nCounter = 0;
    for (;;) {
        // With the stem "patch_program" in process 1234 the first try ends in
        // "patch_program_1234_1\". The counter is static, so the next object goes on with 2.
        m_path = base + pszStem + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                 std::to_wstring(++s_nCounter) + L"\\";
        if (::CreateDirectoryW(m_path.c_str(), nullptr))
            break;
        // Only a name already taken, such as a leftover of an earlier run, is worth another
        // number. Another error would come back on the next try and the loop would not end.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            m_path.clear();
            break;
        }
    }
}

ScratchFolder::~ScratchFolder()
{
    if (!m_path.empty())
        PatchPacker::DeleteTree(m_path);
}

bool WriteBytes(const std::wstring &path, const Bytes &bytes)
{
    return PatchPacker::WriteWholeFile(path.c_str(), bytes) == NSL_RESULT_SUCCESS;
}

bool WriteText(const std::wstring &path, const std::string &text)
{
    return WriteBytes(path, BytesOf(text));
}

// An empty file and an unreadable one can both give no bytes; pbExists tells them apart.
Bytes ReadBytes(const std::wstring &path, bool *pbExists)
{
    Bytes bytes;
    const bool bRead = PatchPacker::ReadWholeFile(path.c_str(), bytes) == NSL_RESULT_SUCCESS;
    if (pbExists != nullptr)
        *pbExists = bRead;
    return bytes;
}

// A folder that cannot be listed gives an empty set. Being a set, the result compares equal
// whatever order the system lists the names in.
std::set<std::wstring> ListNames(const std::wstring &folder)
{
    std::set<std::wstring> names;
    std::wstring pattern = folder;
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    WIN32_FIND_DATAW found;
    HANDLE hFind = ::FindFirstFileW((pattern + L"*").c_str(), &found);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            names.insert(name);
    } while (::FindNextFileW(hFind, &found));
    ::FindClose(hFind);
    return names;
}

Bytes Pattern(size_t n, uint32_t seed)
{
    Bytes bytes(n);
    uint32_t x = seed * 2654435761u + 12345u;
    // The rule changes every 7 bytes: bytes 0 to 6 take the generator's top byte, 7 to 20 are
    // their own index modulo 64, and 21 to 27 come from the generator again. The generator
    // advances on each byte, used or not, and wraps at 32 bits.
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs of repeated bytes give the coder something to compress.
        bytes[i] = static_cast<uint8_t>((i / 7) % 3 == 0 ? (x >> 24) : (i & 0x3F));
    }
    return bytes;
}

Bytes BytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

PatchPacker::Entry FileEntry(const std::string &name, const Bytes &bytes, uint32_t nEncoding)
{
    PatchPacker::Entry entry;
    entry.m_strName = name;
    entry.m_bytes = bytes;
    entry.m_nEncoding = nEncoding;
    return entry;
}

namespace {

// The number of renames so far serves as the index, so entries at different depths get different
// numbers. A directory is recorded before its children.
void UseStandIns(std::vector<PatchPacker::Entry> &entries, std::vector<std::pair<std::string, std::string>> &renames)
{
    for (PatchPacker::Entry &e : entries) {
        const std::string standIn = ArchiveTestNames::StandIn(e.m_strName, renames.size());
        renames.push_back({standIn, e.m_strName});
        e.m_strName = standIn;
        UseStandIns(e.m_children, renames);
    }
}

} // namespace

// The entries are taken by value, so the caller's names stay as they were. Renaming works on the
// bytes in memory; when one fails, the file on disk keeps the substitute names.
NSLResult WriteArchiveWithNames(const std::wstring &path, std::vector<PatchPacker::Entry> entries)
{
    std::vector<std::pair<std::string, std::string>> renames;
    UseStandIns(entries, renames);
    if (PatchPacker::WriteArchive(path.c_str(), entries) != NSL_RESULT_SUCCESS)
        return NSL_RESULT_FAILED;
    bool bExists = false;
    Bytes bytes = ReadBytes(path, &bExists);
    for (const auto &r : renames) {
        if (!ArchiveTestNames::RenameStored(bytes, r.first, r.second))
            return NSL_RESULT_FAILED;
    }
    // With no entries the loop above does not run, so bExists is what reports a failed read-back.
    return bExists && WriteBytes(path, bytes) ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
}

PatchPacker::Entry DirectoryEntry(const std::string &name, std::vector<PatchPacker::Entry> children)
{
    PatchPacker::Entry entry;
    entry.m_strName = name;
    entry.m_bDirectory = true;
    entry.m_children = std::move(children);
    return entry;
}

std::string Narrow(const std::wstring &text)
{
    const NString narrow(text.c_str());
    return narrow.IsEmpty() ? std::string() : std::string(static_cast<const char *>(narrow));
}

std::wstring Wide(const std::string &text)
{
    const NWideString wide(text.c_str());
    return wide.IsEmpty() ? std::wstring() : std::wstring(static_cast<const wchar_t *>(wide));
}

} // namespace PatchTest
