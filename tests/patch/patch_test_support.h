// Shared helpers of the patch tests: scratch folders, whole-file reads and
// writes, and payload bytes.
#pragma once

#include "base/nsl_win32.h"
#include "patch/embed/patch_packer.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace PatchTest {

typedef std::vector<uint8_t> Bytes;

// A new empty folder under the Windows temporary folder (ending with "\"),
// deleted with everything in it by the destructor.
class ScratchFolder
{
public:
    explicit ScratchFolder(const wchar_t *pszStem);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::wstring &Path() const { return m_path; }
    std::wstring operator/(const std::wstring &name) const { return m_path + name; }

private:
    std::wstring m_path;
};

bool WriteBytes(const std::wstring &path, const Bytes &bytes);
bool WriteText(const std::wstring &path, const std::string &text);
// The file's bytes; *pbExists (when given) says whether it could be read.
Bytes ReadBytes(const std::wstring &path, bool *pbExists = nullptr);
// The names in a folder (files and folders, without "." and "..").
std::set<std::wstring> ListNames(const std::wstring &folder);
// n bytes of a repeatable pattern that differs with the seed.
Bytes Pattern(size_t n, uint32_t seed);
Bytes BytesOf(const std::string &text);

// A file entry and a directory entry of an archive to make.
PatchPacker::Entry FileEntry(const std::string &name, const Bytes &bytes, uint32_t nEncoding = 0);
PatchPacker::Entry DirectoryEntry(const std::string &name, std::vector<PatchPacker::Entry> children);

// Writes the archive with stand-in names and then puts the entries' own
// names into its directory records, so that it may hold names the
// archive's writer refuses (at most 36 entries).
NSLResult WriteArchiveWithNames(const std::wstring &path, std::vector<PatchPacker::Entry> entries);

// The 8-bit (system code page) form of a wide path.
std::string Narrow(const std::wstring &text);
std::wstring Wide(const std::string &text);

} // namespace PatchTest
