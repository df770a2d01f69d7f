// The archive tool, run in-process through its command line: a real
// documentation tree and a small tree with every encoding round-trip byte
// for byte through create and extract, an archive list gives each file its
// encoding and password, and bad input (missing folders, unreadable or
// damaged archives, hostile entry names, wrong commands) fails with a
// nonzero exit and a message naming the file, writing nothing outside the
// extraction folder.
#include "tools/qarc/qarc_tool.h"

#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "codec/qorda_archive_list.h"

#include "tests/support/codec/archive_entry_rename.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// Keeps normal output and errors apart, each line ended by a newline so that lines can be counted.
// Text adds up when one object is used for several runs, so tests that check a single run take a
// new object.
class CapturedOutput : public Qarc::Output
{
public:
    void Print(const std::wstring &line) override { m_printed += line + L"\n"; }
    void Error(const std::wstring &line) override { m_errors += line + L"\n"; }
    std::wstring m_printed;
    std::wstring m_errors;
};

// For failure messages and ASCII paths: each character outside ASCII becomes a question mark, so
// different names can give the same text.
std::string Narrow(const std::wstring &text)
{
    std::string out;
    for (wchar_t ch : text)
        out += ch < 0x80 ? static_cast<char>(ch) : '?';
    return out;
}

int RunTool(std::initializer_list<std::wstring> args, CapturedOutput &output)
{
    // The first element stands for the program name. The others point into the strings of args,
    // which live until the call is over.
    std::vector<const wchar_t *> argv = {L"qarc"};
    for (const std::wstring &a : args)
        argv.push_back(a.c_str());
    return Qarc::Run(static_cast<int>(argv.size()), argv.data(), output);
}

bool WriteBytes(const std::wstring &path, const std::string &bytes)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    // An empty file skips the write, leaving n at 0, which the check below takes as complete.
    BOOL ok = bytes.empty() || ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    ::CloseHandle(h);
    // A write that succeeds but stores fewer bytes counts as a failure too.
    return ok && n == bytes.size();
}

bool ReadBytes(const std::wstring &path, std::string &bytes)
{
    bytes.clear();
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    char buffer[65536];
    DWORD n = 0;
    bool ok = true;
    // A successful read of 0 bytes is the end of the file and leaves ok true; a failed read ends
    // the loop with ok false. The comparison with FALSE is evaluated before the assignment.
    while ((ok = ::ReadFile(h, buffer, sizeof buffer, &n, nullptr) != FALSE) && n > 0)
        bytes.append(buffer, n);
    ::CloseHandle(h);
    return ok;
}

bool Exists(const std::wstring &path)
{
    // True for files and folders alike.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolderPath(const std::wstring &path)
{
    DWORD dwAttributes = ::GetFileAttributesW(path.c_str());
    // The invalid value has all its bits set, the folder bit among them, so a missing path would
    // pass for a folder without the first test.
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void RemoveTree(const std::wstring &path)
{
    // Errors are ignored throughout, so the function can be called for a folder that doesn't
    // exist, as SetUp and the mutation rounds do.
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            // Following these two would recurse into the folder itself and into its parent.
            if (name == L"." || name == L"..")
                continue;
            std::wstring child = path + L"\\" + name;
            // Folders are emptied before they are removed, since Windows removes just empty ones.
            // Files lose a read-only attribute first, as that would stop the deletion.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(h, &data));
        ::FindClose(h);
    }
    ::RemoveDirectoryW(path.c_str());
}

// Every file below a folder by its relative path, with its bytes; folders
// appear with a trailing backslash and no bytes.
void ReadTree(const std::wstring &root, const std::wstring &relative, std::map<std::wstring, std::string> &tree)
{
    WIN32_FIND_DATAW data;
    // An empty relative path means the root itself, which gets no entry of its own in the map.
    std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << Narrow(folder);
    // Names are collected first and the search handle closed before going deeper, so nested
    // folders don't pile up open handles.
    std::vector<std::pair<std::wstring, bool>> found;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..")
            found.push_back({name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (::FindNextFileW(h, &data));
    ::FindClose(h);
    for (const auto &f : found) {
        std::wstring path = relative.empty() ? f.first : relative + L"\\" + f.first;
        if (f.second) {
            // The backslash lets a comparison notice an empty folder that is missing, and tells a
            // folder from a file of the same name.
            tree[path + L"\\"] = std::string();
            ReadTree(root, path, tree);
        } else {
            // A failed assertion returns from this call alone; the levels above go on with their
            // remaining names.
            ASSERT_TRUE(ReadBytes(root + L"\\" + path, tree[path])) << Narrow(path);
        }
    }
}

// Copies a tree of files (links are followed by the host's file system).
void CopyTree(const std::wstring &from, const std::wstring &to)
{
    ASSERT_TRUE(::CreateDirectoryW(to.c_str(), nullptr) || Exists(to));
    std::map<std::wstring, std::string> tree;
    ReadTree(from, L"", tree);
    // The map is sorted, and a folder such as "sub\" is a prefix of what it contains, so it comes
    // before "sub\x" and exists by the time its files are written.
    for (const auto &entry : tree) {
        std::wstring target = to + L"\\" + entry.first;
        if (!entry.first.empty() && entry.first.back() == L'\\')
            ASSERT_TRUE(::CreateDirectoryW(target.substr(0, target.size() - 1).c_str(), nullptr));
        else
            ASSERT_TRUE(WriteBytes(target, entry.second));
    }
}

std::string Pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the same seed gives the same
        // bytes in each run and on each machine.
        seed = seed * 1103515245u + 12345u;
        // Runs of text and noise, so that the coders have something to do.
        s[i] = (i / 512) % 2 ? static_cast<char>(seed >> 24) : "abcab cab\n"[(seed >> 28) % 10];
    }
    // The content switches every 512 bytes: 0 to 511 are text, 512 to 1023 are noise, and so on.
    // The text index comes from the top four bits, 0 to 15, reduced to the ten characters of the
    // string.
    return s;
}

// Gives each test a scratch folder of its own and a known state of the password variable, which
// belongs to the process and would otherwise carry over from one test to the next.
class QarcToolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        wchar_t szTemp[MAX_PATH];
        ASSERT_GT(::GetTempPathW(MAX_PATH, szTemp), 0u);
        // The counter separates the tests of one process, and the process id separates test
        // programs running at the same time.
        static int s_nCounter = 0;
        m_scratch = std::wstring(szTemp) + L"qarc_test_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                    std::to_wstring(++s_nCounter);
        // A folder left by an earlier process with the same id would make the creation below fail.
        RemoveTree(m_scratch);
        ASSERT_TRUE(::CreateDirectoryW(m_scratch.c_str(), nullptr));
        ::SetEnvironmentVariableW(Qarc::kPasswordVariable, nullptr);
    }
    // Clears the variable here as well, because a test that stops at a failed assertion doesn't
    // reach its own line for that.
    void TearDown() override
    {
        ::SetEnvironmentVariableW(Qarc::kPasswordVariable, nullptr);
        RemoveTree(m_scratch);
    }

    std::wstring Path(const std::wstring &relative) const { return m_scratch + L"\\" + relative; }

    // Three levels, a Shift-JIS name, names starting with "_", and sizes
    // around the 64 KB copy piece.
    void MakeSmallTree(const std::wstring &root)
    {
        ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW((root + L"\\sub").c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW((root + L"\\sub\\深い").c_str(), nullptr));
        // A folder without files survives the round trip just if the archive records folders
        // themselves.
        ASSERT_TRUE(::CreateDirectoryW((root + L"\\empty").c_str(), nullptr));
        ASSERT_TRUE(WriteBytes(root + L"\\zero.bin", ""));
        ASSERT_TRUE(WriteBytes(root + L"\\one", "x"));
        // The three larger files have 65535, 65536 and 135537 bytes: one byte short of a 64 KB
        // piece, exactly one piece, and two pieces with a rest of 4465.
        ASSERT_TRUE(WriteBytes(root + L"\\_under.txt", Pattern(0xFFFF, 1)));
        ASSERT_TRUE(WriteBytes(root + L"\\sub\\日本語.txt", Pattern(0x10000, 2)));
        ASSERT_TRUE(WriteBytes(root + L"\\sub\\深い\\big.dat", Pattern(0x10001 + 70000, 3)));
    }

    void ExpectSameTree(const std::wstring &a, const std::wstring &b)
    {
        std::map<std::wstring, std::string> treeA;
        std::map<std::wstring, std::string> treeB;
        ReadTree(a, L"", treeA);
        ReadTree(b, L"", treeB);
        // With equal counts and each name of the first tree found in the second, neither tree can
        // have a name the other lacks.
        ASSERT_EQ(treeA.size(), treeB.size());
        for (const auto &entry : treeA) {
            auto it = treeB.find(entry.first);
            ASSERT_NE(it, treeB.end()) << Narrow(entry.first);
            // Compares inside EXPECT_TRUE so that a difference prints the name and not the whole
            // binary content.
            EXPECT_TRUE(it->second == entry.second) << Narrow(entry.first);
        }
    }

    std::wstring m_scratch;
};

TEST_F(QarcToolTest, RoundTripsADocumentationTree)
{
    const std::wstring source = L"Z:\\usr\\share\\doc\\nlohmann-json3-dev";
    // The test depends on a package of the host, seen through the Z: drive, and is skipped where
    // that is missing.
    if (!Exists(source))
        GTEST_SKIP() << "the documentation folder of nlohmann-json3-dev is not installed";
    const std::wstring tree = Path(L"doc");
    CopyTree(source, tree);
    std::map<std::wstring, std::string> files;
    ReadTree(tree, L"", files);
    // Guards the test itself: a nearly empty copy would make the round trip below prove little.
    ASSERT_GT(files.size(), 200u);

    CapturedOutput output;
    ASSERT_EQ(RunTool({L"create", Path(L"doc.orv"), tree}, output), 0) << Narrow(output.m_errors);
    ASSERT_EQ(RunTool({L"extract", Path(L"doc.orv"), Path(L"out")}, output), 0) << Narrow(output.m_errors);
    ExpectSameTree(tree, Path(L"out"));

    // The listing shows every entry once, with its encoding.
    CapturedOutput listing;
    ASSERT_EQ(RunTool({L"list", Path(L"doc.orv")}, listing), 0) << Narrow(listing.m_errors);
    // One newline per printed entry, so the count must equal the map's size, in which folders
    // count as entries too.
    size_t nLines = 0;
    for (wchar_t ch : listing.m_printed)
        nLines += ch == L'\n';
    EXPECT_EQ(nLines, files.size());
    // No encoding was given on the command line, so this is the default at work.
    EXPECT_NE(listing.m_printed.find(L"qorda_code"), std::wstring::npos);
    // The object was used for both create and extract, so neither may have reported anything even
    // though they succeeded.
    EXPECT_TRUE(output.m_errors.empty()) << Narrow(output.m_errors);
}

TEST_F(QarcToolTest, EveryEncodingRoundTrips)
{
    MakeSmallTree(Path(L"in"));
    // Covers encodings with and without a password. The same variable is set for both kinds, so it
    // must do no harm to raw and qorda_code.
    const wchar_t *const encodings[] = {L"raw", L"qorda_code", L"bshf_crypt", L"qorda_crypt", L"crypt32",
                                        L"qorda_crypt32"};
    for (const wchar_t *pszEncoding : encodings) {
        SCOPED_TRACE(Narrow(pszEncoding));
        std::wstring archive = Path(std::wstring(pszEncoding) + L".orv");
        std::wstring out = Path(std::wstring(L"out_") + pszEncoding);
        CapturedOutput output;
        // The password comes from the environment.
        ::SetEnvironmentVariableW(Qarc::kPasswordVariable, L"秘密 pass");
        ASSERT_EQ(RunTool({L"create", archive, Path(L"in"), L"--encoding", pszEncoding}, output), 0)
            << Narrow(output.m_errors);
        ASSERT_EQ(RunTool({L"extract", archive, out}, output), 0) << Narrow(output.m_errors);
        // Folders, including the empty one, and names outside ASCII are compared along with the
        // contents.
        ExpectSameTree(Path(L"in"), out);
        ::SetEnvironmentVariableW(Qarc::kPasswordVariable, nullptr);
        CapturedOutput listing;
        // The password has been cleared by now: listing has to work without it for the encrypted
        // archives too.
        ASSERT_EQ(RunTool({L"list", archive}, listing), 0);
        // The space after the name keeps a listing of qorda_crypt32 from passing for qorda_crypt.
        EXPECT_NE(listing.m_printed.find(std::wstring(pszEncoding) + L" "), std::wstring::npos);
        EXPECT_NE(listing.m_printed.find(L"sub\\日本語.txt"), std::wstring::npos);
    }

    // A wrong password on the command line fails the Crypt32 check; the
    // damaged output does not stay.
    CapturedOutput output;
    // Uses the archive the loop made with the other password. The variable is unset, so the option
    // is the one source of a password here.
    EXPECT_EQ(RunTool({L"extract", Path(L"crypt32.orv"), Path(L"wrong"), L"--password", L"other"}, output), 1);
    EXPECT_NE(output.m_errors.find(Path(L"crypt32.orv")), std::wstring::npos) << Narrow(output.m_errors);
    // The bytes decoded with the wrong password must not be left behind as a file that looks
    // extracted.
    EXPECT_FALSE(Exists(Path(L"wrong\\one")));
}

TEST_F(QarcToolTest, ListGivesEachFileItsEncodingAndPassword)
{
    // The list leaves out zero.bin and the folder "empty", gives four files different encodings,
    // and sets a password for just one of those that need it.
    MakeSmallTree(Path(L"in"));
    std::string xml = "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n"
                      "<file name=\"one\" encoding=\"raw\"/>\r\n"
                      "<file name=\"_under.txt\" encoding=\"qorda_crypt32\" password=\"pw\"/>\r\n"
                      "<directory name=\"sub\">\r\n"
                      "  <file name=\"日本語.txt\" encoding=\"bshf_crypt\"/>\r\n"
                      "  <directory name=\"深い\"><file name=\"big.dat\" encoding=\"qorda_code\"/></directory>\r\n"
                      "</directory>\r\n";
    // The list lies in the folder it describes, and the command gives no root, so its names are
    // looked up beside it.
    ASSERT_TRUE(WriteBytes(Path(L"in\\list.xml"), xml));
    CapturedOutput output;
    // Files the list names no password for take the command line's.
    ASSERT_EQ(RunTool({L"create", Path(L"l.orv"), L"--list", Path(L"in\\list.xml"), L"--password=pw"}, output), 0)
        << Narrow(output.m_errors);
    CapturedOutput listing;
    ASSERT_EQ(RunTool({L"list", Path(L"l.orv")}, listing), 0);
    const std::wstring &text = listing.m_printed;
    EXPECT_NE(text.find(L"raw"), std::wstring::npos);
    EXPECT_NE(text.find(L"qorda_crypt32"), std::wstring::npos);
    EXPECT_NE(text.find(L"bshf_crypt"), std::wstring::npos);
    // A file that the list doesn't name must not get into the archive by lying in the same folder.
    EXPECT_EQ(text.find(L"zero.bin"), std::wstring::npos);
    // One password opens both encrypted files, as the list and the command line gave the same one.
    // Here it is a separate argument, while create had it joined by an equals sign.
    ASSERT_EQ(RunTool({L"extract", Path(L"l.orv"), Path(L"out"), L"--password", L"pw"}, output), 0)
        << Narrow(output.m_errors);
    std::string a, b;
    for (const wchar_t *pszFile : {L"one", L"_under.txt", L"sub\\日本語.txt", L"sub\\深い\\big.dat"}) {
        ASSERT_TRUE(ReadBytes(Path(L"in\\") + pszFile, a));
        ASSERT_TRUE(ReadBytes(Path(L"out\\") + pszFile, b)) << Narrow(pszFile);
        EXPECT_TRUE(a == b) << Narrow(pszFile);
    }
    // Left out of the archive, so it can't come back out of it.
    EXPECT_FALSE(Exists(Path(L"out\\zero.bin")));

    // Saving the folder's list gives a list the tool builds the same tree
    // from.
    QordaArchiveList list;
    ASSERT_EQ(Qarc::ListFolder(Path(L"in").c_str(), QordaArchive::encodingQordaCode, list, output), 0);
    NRawFile saved;
    ASSERT_EQ(saved.Open(Narrow(Path(L"folder.xml")).c_str(), 7), 0);
    ASSERT_EQ(list.SaveDescription(&saved), 0);
    // The list has to be closed before the tool opens it by its path.
    saved.Close();
    // This list lies outside the folder, so the root has to be given for its names to be found.
    ASSERT_EQ(RunTool({L"create", Path(L"f.orv"), L"--list", Path(L"folder.xml"), L"--root", Path(L"in")}, output),
              0)
        << Narrow(output.m_errors);
    ASSERT_EQ(RunTool({L"extract", Path(L"f.orv"), Path(L"out2")}, output), 0) << Narrow(output.m_errors);
    // The whole folder is listed this time, so list.xml, zero.bin and the empty folder have to
    // come back as well.
    ExpectSameTree(Path(L"in"), Path(L"out2"));
}

// An entry of an archive written through the archive class itself: a file
// holding "data", or a folder with its entries.
struct RawEntry
{
    std::string m_name;
    std::vector<RawEntry> m_children;
    // Tells a folder without children from a file; the empty list alone couldn't.
    bool m_bFolder = false;
};

RawEntry RawFolder(const std::string &name, std::vector<RawEntry> children)
{
    // The children are taken by value and moved on, so nested calls don't copy whole subtrees
    // again at this step.
    return RawEntry{name, std::move(children), true};
}

// Gives every entry a stand-in name, counting through the tree.
void UseStandIns(std::vector<RawEntry> &entries, std::vector<std::pair<std::string, std::string>> &renames)
{
    for (RawEntry &e : entries) {
        // The number of names handed out so far serves as the index: the first entry gets 0, its
        // first child 1, and so on, so no index is used twice in a tree.
        const std::string standIn = ArchiveTestNames::StandIn(e.m_name, renames.size());
        renames.push_back({standIn, e.m_name});
        e.m_name = standIn;
        // Comes after the push, so that a folder's own number is taken before its children count
        // on.
        UseStandIns(e.m_children, renames);
    }
}

// Expects the entries of this level to be declared already: the caller lists them when it opens
// the archive or enters the folder. The function then goes through them in the same order.
void WriteLevel(QordaArchive &archive, const std::vector<RawEntry> &entries)
{
    for (const RawEntry &e : entries) {
        if (e.m_bFolder) {
            // The folder's entries are declared before it is entered, one level down, with the
            // attribute that marks those that are folders themselves.
            QordaArchive::NDirectory list;
            for (const RawEntry &child : e.m_children)
                ASSERT_NE(list.AddEntry(child.m_name.c_str(), child.m_bFolder ? static_cast<uint32_t>(QordaArchive::attributeDirectory) : 0u, 0),
                          nullptr);
            ASSERT_EQ(archive.DescendDirectory(e.m_name.c_str(), &list), 0);
            WriteLevel(archive, e.m_children);
            // Goes back to the parent level before the next sibling is written, since names belong
            // to the current folder.
            ASSERT_EQ(archive.AscendDirectory(), 0);
            continue;
        }
        ASSERT_EQ(archive.OpenFile(e.m_name.c_str(), nullptr, 1), 0);
        ASSERT_EQ(archive.Write("data", 4), 4u);
        ASSERT_EQ(archive.CloseFile(), 0);
    }
}

// Writes the tree with stand-in names and then puts the real names into the
// directory records (which hold UTF-8), so that it may hold names the writer
// refuses; without stand-ins (names the writer takes, any number of them)
// the tree is written as it is.
void WriteTreeArchive(const std::wstring &path, std::vector<RawEntry> entries, bool bStandIns = true)
{
    std::vector<std::pair<std::string, std::string>> renames;
    if (bStandIns)
        UseStandIns(entries, renames);
    NMemoryFile memory;
    ASSERT_EQ(memory.Create(16), 0);
    {
        QordaArchive archive;
        QordaArchive::NDirectory list;
        for (const RawEntry &e : entries)
            ASSERT_NE(list.AddEntry(e.m_name.c_str(), e.m_bFolder ? static_cast<uint32_t>(QordaArchive::attributeDirectory) : 0u, 0), nullptr);
        // The error text may be null, and streaming a null string isn't allowed, hence the empty
        // text in its place.
        ASSERT_EQ(archive.Open(&memory, &list), 0) << (archive.GetErrorText() ? archive.GetErrorText() : "");
        WriteLevel(archive, entries);
        // Closed and destroyed before the bytes are taken, so that nothing of the archive is still
        // waiting to be written.
        ASSERT_EQ(archive.Close(), 0);
    }
    std::vector<uint8_t> bytes(memory.GetLength());
    // Writing left the position elsewhere, so the read has to begin with a seek to the start.
    memory.Seek(0, NSLFileObject::FromBegin);
    ASSERT_EQ(memory.Read(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    for (const auto &r : renames)
        ASSERT_TRUE(ArchiveTestNames::RenameStored(bytes, r.first, r.second)) << r.second;
    ASSERT_TRUE(WriteBytes(path, std::string(bytes.begin(), bytes.end())));
}

void WriteArchive(const std::wstring &path, const std::vector<std::string> &names)
{
    // A flat archive: files in the root folder, no folders.
    std::vector<RawEntry> entries;
    for (const std::string &name : names)
        entries.push_back(RawEntry{name, {}, false});
    WriteTreeArchive(path, entries);
}

TEST_F(QarcToolTest, BadInputFailsAndNamesTheFile)
{
    MakeSmallTree(Path(L"in"));
    CapturedOutput made;
    ASSERT_EQ(RunTool({L"create", Path(L"good.orv"), Path(L"in")}, made), 0) << Narrow(made.m_errors);
    std::string good;
    ASSERT_TRUE(ReadBytes(Path(L"good.orv"), good));
    ASSERT_TRUE(WriteBytes(Path(L"garbage.orv"), "this is not an archive at all, not even close......"));
    // Half of a valid archive begins like a good one, so the tool gets some way before it fails.
    ASSERT_TRUE(WriteBytes(Path(L"truncated.orv"), good.substr(0, good.size() / 2)));
    std::string damaged = good;
    // Flips one bit 3000 bytes before the end, inside the data of the entry written last, so the
    // entries before it can still be extracted.
    damaged[damaged.size() - 3000] ^= 0x40;
    ASSERT_TRUE(WriteBytes(Path(L"damaged.orv"), damaged));
    ASSERT_TRUE(WriteBytes(Path(L"bad.xml"), "<file name=\"one\" encoding=\"raw\"/><directory name=\"x\"><fi"));
    ASSERT_TRUE(WriteBytes(Path(L"missing.xml"), "<file name=\"not-there.txt\"/>"));
    // The path leads out of the root to a file that does exist, so the refusal must come from the
    // name and not from a missing file.
    ASSERT_TRUE(WriteBytes(Path(L"hostile.xml"), "<?xml version=\"1.0\"?><file name=\"..\\good.orv\"/>"));
    // Windows reserves the device names with an extension as well, so con.txt is no ordinary file.
    ASSERT_TRUE(WriteBytes(Path(L"device.xml"), "<file name=\"con.txt\"/>"));
    WriteArchive(Path(L"device.orv"), {"ok.txt", "nul"});
    // The system drops a final dot, so this name would quietly become another one on disk.
    WriteArchive(Path(L"dots.orv"), {"a.txt", "trailing."});

    struct Case
    {
        std::vector<std::wstring> m_args;
        // Exit code 1 means that the work failed, 2 that the command line itself was wrong.
        int m_nExit;
        std::wstring m_named;    // a file the message must name
    };
    // The cases with a list aim at good.orv, an archive that exists already, so that the checks
    // after the loop can tell whether a failed creation touched it.
    const Case cases[] = {
        {{L"create", Path(L"x.orv"), Path(L"no-such-folder")}, 1, Path(L"no-such-folder")},
        {{L"create", Path(L"x.orv"), Path(L"in\\one")}, 1, Path(L"in\\one")},
        {{L"list", Path(L"no-such.orv")}, 1, Path(L"no-such.orv")},
        {{L"list", Path(L"garbage.orv")}, 1, Path(L"garbage.orv")},
        {{L"extract", Path(L"garbage.orv"), Path(L"o1")}, 1, Path(L"garbage.orv")},
        {{L"extract", Path(L"truncated.orv"), Path(L"o2")}, 1, Path(L"truncated.orv")},
        {{L"extract", Path(L"damaged.orv"), Path(L"o3")}, 1, Path(L"damaged.orv")},
        {{L"extract", Path(L"device.orv"), Path(L"o4")}, 1, Path(L"device.orv")},
        {{L"extract", Path(L"dots.orv"), Path(L"o5")}, 1, Path(L"dots.orv")},
        {{L"create", Path(L"good.orv"), L"--list", Path(L"bad.xml"), L"--root", Path(L"in")}, 1, Path(L"bad.xml")},
        {{L"create", Path(L"good.orv"), L"--list", Path(L"missing.xml"), L"--root", Path(L"in")}, 1,
         Path(L"in\\not-there.txt")},
        {{L"create", Path(L"good.orv"), L"--list", Path(L"hostile.xml"), L"--root", Path(L"in")}, 1, L"good.orv"},
        {{L"create", Path(L"good.orv"), L"--list", Path(L"device.xml"), L"--root", Path(L"in")}, 1, L"con.txt"},
        {{L"create", Path(L"x.orv"), Path(L"in"), L"--encoding", L"zip"}, 2, L"zip"},
        {{L"unpack", Path(L"good.orv")}, 2, L"unpack"},
        {{L"list"}, 2, L"usage"},
        {{L"extract", Path(L"good.orv"), Path(L"o6"), L"--password"}, 2, L"--password"},
        {{L"list", Path(L"good.orv"), L"--bogus"}, 2, L"--bogus"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.m_args[0] + L" " + c.m_args.back()));
        // Built by hand because RunTool takes an initializer list and the arguments here are in a
        // vector.
        std::vector<const wchar_t *> argv = {L"qarc"};
        for (const std::wstring &a : c.m_args)
            argv.push_back(a.c_str());
        CapturedOutput output;
        EXPECT_EQ(Qarc::Run(static_cast<int>(argv.size()), argv.data(), output), c.m_nExit);
        // A message without the name of the offending file or word would leave a user with many
        // inputs guessing.
        EXPECT_NE(output.m_errors.find(c.m_named), std::wstring::npos) << Narrow(output.m_errors);
    }

    // The archive that failed creations were aimed at is as it was, and no
    // half-made file is left beside it.
    std::string after;
    ASSERT_TRUE(ReadBytes(Path(L"good.orv"), after));
    // A byte-for-byte comparison, since a replaced archive could still be a valid one.
    EXPECT_TRUE(after == good);
    EXPECT_FALSE(Exists(Path(L"good.orv.qarc-new")));
    // The wrong encoding and the two bad folders must not leave a new archive either.
    EXPECT_FALSE(Exists(Path(L"x.orv")));
    // The damaged entry (the last one written, "_" sorting after the
    // letters) was removed, and the refused names wrote nothing.
    EXPECT_TRUE(Exists(Path(L"o3\\one")));
    // The entry whose data was changed: it was partly written before the fault showed, and then
    // removed.
    EXPECT_FALSE(Exists(Path(L"o3\\_under.txt")));
    // The name as the system would have shortened it. Looking for "trailing." would come to the
    // same file.
    EXPECT_FALSE(Exists(Path(L"o5\\trailing")));
}

// The names directly inside a folder.
std::vector<std::wstring> FolderNames(const std::wstring &folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    // A missing folder gives an empty list and no failure, which suits callers whose extraction
    // may have written nothing.
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name != L"." && name != L"..")
                names.push_back(name);
        } while (::FindNextFileW(h, &data));
        ::FindClose(h);
    }
    // The order of a directory search depends on the file system; sorting lets two snapshots be
    // compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Entries of one directory that the file system takes for one file: the
// archive's lookup finds only one of them, so list and extract refuse the
// archive, naming both, before anything is printed or written.
TEST_F(QarcToolTest, EntriesEqualIgnoringCaseAreRefused)
{
    struct Case
    {
        const wchar_t *m_pszArchive;
        std::vector<RawEntry> m_entries;
        // Both names are expected in quotes with their path in the archive, and a folder with a
        // final backslash, as in "Data\".
        std::wstring m_first;
        std::wstring m_second;
    };
    // Covers two files, a folder beside a file, a pair one level down, and letters outside ASCII.
    // The nested pair shows that the check isn't limited to the root.
    const Case cases[] = {
        {L"twins.orv", {RawEntry{"A.txt", {}, false}, RawEntry{"a.txt", {}, false}}, L"\"A.txt\"", L"\"a.txt\""},
        {L"beside.orv", {RawFolder("Data", {RawEntry{"x", {}, false}}), RawEntry{"DATA", {}, false}}, L"\"Data\\\"",
         L"\"DATA\""},
        {L"nested.orv", {RawEntry{"top", {}, false}, RawFolder("sub", {RawEntry{"x.bin", {}, false}, RawEntry{"X.BIN", {}, false}})},
         L"\"sub\\x.bin\"", L"\"sub\\X.BIN\""},
        // Full-width Ａ and ａ (stored as UTF-8): the system folds them, the
        // format's order does not.
        {L"wide.orv", {RawEntry{"\xEF\xBC\xA1", {}, false}, RawEntry{"\xEF\xBD\x81", {}, false}}, L"\"\uFF21\"",
         L"\"\uFF41\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(Narrow(c.m_pszArchive));
        WriteTreeArchive(Path(c.m_pszArchive), c.m_entries);
        for (const wchar_t *pszCommand : {L"list", L"extract"}) {
            CapturedOutput output;
            const std::wstring out = Path(L"twin-out");
            // list takes the archive alone, while extract needs a target folder too.
            const int nExit = std::wstring(pszCommand) == L"list" ? RunTool({pszCommand, Path(c.m_pszArchive)}, output)
                                                                  : RunTool({pszCommand, Path(c.m_pszArchive), out}, output);
            EXPECT_EQ(nExit, 1) << Narrow(pszCommand);
            // Even the names that are fine must not be printed, so the check has to come before
            // the first line of the listing.
            EXPECT_TRUE(output.m_printed.empty()) << Narrow(output.m_printed);
            EXPECT_NE(output.m_errors.find(c.m_first), std::wstring::npos) << Narrow(output.m_errors);
            EXPECT_NE(output.m_errors.find(c.m_second), std::wstring::npos) << Narrow(output.m_errors);
            // Not even the target folder may have been created.
            EXPECT_FALSE(Exists(out));
        }
    }
}

// Folders nested 300 deep: the name check, which walks the whole tree
// before anything is listed or written, stops at its depth bound.
TEST_F(QarcToolTest, TreeNestedTooDeeplyIsRefusedBeforeAnythingIsListed)
{
    RawEntry chain{"x.bin", {}, false};
    // Each round wraps the chain in one more folder, so x.bin ends up below 300 of them.
    for (int i = 0; i < 300; ++i)
        chain = RawFolder("d", {chain});
    WriteTreeArchive(Path(L"deep.orv"), {RawEntry{"a.bin", {}, false}, chain}, false);
    for (const wchar_t *pszCommand : {L"list", L"extract"}) {
        SCOPED_TRACE(Narrow(pszCommand));
        CapturedOutput output;
        const std::wstring out = Path(L"deep-out");
        const int nExit = std::wstring(pszCommand) == L"list" ? RunTool({pszCommand, Path(L"deep.orv")}, output)
                                                              : RunTool({pszCommand, Path(L"deep.orv"), out}, output);
        EXPECT_EQ(nExit, 1);
        // Should the listing appear after all, the message is cut to 200 characters.
        EXPECT_TRUE(output.m_printed.empty()) << Narrow(output.m_printed.substr(0, 200));
        EXPECT_NE(output.m_errors.find(L"cannot read the directory"), std::wstring::npos) << Narrow(output.m_errors);
        EXPECT_NE(output.m_errors.find(L": directories nested too deeply"), std::wstring::npos)
            << Narrow(output.m_errors);
        EXPECT_FALSE(Exists(out));
    }
}

TEST_F(QarcToolTest, MutatedArchivesNeverWriteOutsideTheFolder)
{
    // Short names of two and three letters, so that a changed byte can turn
    // them into "..", or put a separator or a colon into them.
    ASSERT_TRUE(::CreateDirectoryW(Path(L"in").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(Path(L"in\\dd").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(Path(L"in\\dd\\ee").c_str(), nullptr));
    ASSERT_TRUE(WriteBytes(Path(L"in\\ab"), "a"));
    ASSERT_TRUE(WriteBytes(Path(L"in\\.a"), Pattern(300, 4)));
    ASSERT_TRUE(WriteBytes(Path(L"in\\dd\\x.b"), Pattern(200, 5)));
    ASSERT_TRUE(WriteBytes(Path(L"in\\dd\\ee\\yy"), Pattern(100, 6)));

    for (const wchar_t *pszEncoding : {L"raw", L"qorda_code", L"crypt32"}) {
        SCOPED_TRACE(Narrow(pszEncoding));
        CapturedOutput output;
        std::wstring archive = Path(L"m.orv");
        ASSERT_EQ(RunTool({L"create", archive, Path(L"in"), L"--encoding", pszEncoding}, output), 0)
            << Narrow(output.m_errors);
        std::string bytes;
        ASSERT_TRUE(ReadBytes(archive, bytes));
        // Taken for each encoding after the archive is made, so from the second one on it also
        // holds the mutated archive of the pass before.
        const std::vector<std::wstring> before = FolderNames(m_scratch);

        // The seed starts again for each encoding, so a failing round can be repeated from its
        // number.
        uint32_t seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after few steps, so they are dropped.
            return seed >> 8;
        };
        for (int round = 0; round < 60; ++round) {
            std::string mutated = bytes;
            // Rounds 9, 19 and so on cut the file to a random length, which may be 0; the others
            // change one to three bytes.
            if (round % 10 == 9) {
                mutated.resize(next() % mutated.size());
            } else {
                for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k) {
                    // Any byte of the file, the headers included. In even rounds this draw is
                    // replaced by one from offset 64 up to 319, or to the end of a shorter file.
                    size_t at = next() % mutated.size();
                    // Past the file header, with a bias to the directory
                    // records near the start.
                    if (round % 2 == 0)
                        at = 64 + next() % (mutated.size() < 320 ? mutated.size() - 64 : 256);
                    // Characters with a meaning in paths, a control character, a byte of all ones
                    // and a terminator that shortens a name. About half of the changes use them.
                    const char kHostile[] = {'.', '/', '\\', ':', '\x01', '\xFF', '\0'};
                    mutated[at] = (next() % 2) ? kHostile[next() % sizeof kHostile] : static_cast<char>(next());
                }
            }
            const std::wstring mutatedPath = Path(L"mutated.orv");
            ASSERT_TRUE(WriteBytes(mutatedPath, mutated));
            const std::wstring out = Path(L"out");
            int nExit = RunTool({L"extract", mutatedPath, out}, output);
            // Both results are allowed, since a change may hit a byte that makes no difference.
            // What is tested is where files appear, and that the tool comes back with a regular
            // exit code.
            EXPECT_TRUE(nExit == 0 || nExit == 1) << round;
            // Besides the extraction folder, the scratch folder holds what
            // it held before.
            std::vector<std::wstring> after = FolderNames(m_scratch);
            std::vector<std::wstring> expected = before;
            expected.push_back(L"mutated.orv");
            expected.push_back(L"out");
            std::sort(expected.begin(), expected.end());
            // Checks for additions alone: a round in which nothing was extracted has no "out"
            // folder, and that is fine.
            for (const std::wstring &name : after)
                EXPECT_TRUE(std::find(expected.begin(), expected.end(), name) != expected.end())
                    << "round " << round << " wrote " << Narrow(name);
            // Each round starts without the folder, so leftovers can't hide what the next one
            // writes.
            RemoveTree(out);
        }
    }
}

TEST_F(QarcToolTest, NamesStoredAsCodePageBytesStayInside)
{
    // An archive may store names as code-page bytes (the UTF-8 flag clear);
    // a lead byte before a separator then passes a byte-wise test, and the
    // conversion for the file system may give the separator back.
    const char *const kNames[] = {"\x81/..\x81/xy", "\x81\\..\x81\\x", "\x81/\x81/\x81/..", "\x81:\x81:xyz"};
    int nCase = 0;
    for (const char *pszHostile : kNames) {
        SCOPED_TRACE(nCase);
        // The number goes up here, so the archives are h1 to h4, while the trace above shows the
        // count before it.
        const std::wstring archive = Path(L"h" + std::to_wstring(++nCase) + L".orv");
        // The plain name holds the place of the hostile one: 8 characters that the writer accepts
        // and that can be found again in the bytes.
        WriteArchive(archive, {"abcdefgh"});
        std::string bytes;
        ASSERT_TRUE(ReadBytes(archive, bytes));
        // The length of 9 includes the terminating zero, so a longer name that merely begins this
        // way wouldn't match.
        size_t at = bytes.find(std::string("abcdefgh", 9));
        ASSERT_NE(at, std::string::npos);
        // A second occurrence would mean that the bytes changed below might not be the stored
        // name.
        ASSERT_EQ(bytes.find("abcdefgh", at + 1), std::string::npos);
        std::string hostile(pszHostile);
        // The second and fourth names have 7 bytes and get a "z" at the end; the other two have 8
        // already.
        hostile.resize(8, 'z');
        // Eight bytes for eight, so later offsets in the archive stay valid. The top byte of the
        // word cleared next is its fourth, at 32 - 3 = 29 bytes before the name.
        bytes.replace(at, 8, hostile);
        // The attribute word lies 32 bytes before the name; its top byte
        // holds the UTF-8 flag.
        bytes[at - 29] = static_cast<char>(bytes[at - 29] & ~0x01);
        ASSERT_TRUE(WriteBytes(archive, bytes));

        const std::vector<std::wstring> before = FolderNames(m_scratch);
        CapturedOutput output;
        int nExit = RunTool({L"extract", archive, Path(L"o")}, output);
        // The tool may refuse the name or extract it under a harmless one; the checks below hold
        // for both.
        EXPECT_TRUE(nExit == 0 || nExit == 1);
        if (nExit != 0) {
            // A refusal has to say which archive it was.
            EXPECT_NE(output.m_errors.find(archive), std::wstring::npos) << Narrow(output.m_errors);
        }
        std::vector<std::wstring> after = FolderNames(m_scratch);
        // The target folder may or may not have been created, so it is taken out before the
        // comparison.
        after.erase(std::remove(after.begin(), after.end(), L"o"), after.end());
        // Equality this time, not just the absence of new names: the archives and files from
        // before must still be there too.
        EXPECT_EQ(after, before);
        // Whatever was written lies directly in the folder.
        for (const std::wstring &name : FolderNames(Path(L"o")))
            EXPECT_FALSE(IsFolderPath(Path(L"o\\" + name))) << Narrow(name);
        // Removed so that the next name is judged by its own files.
        RemoveTree(Path(L"o"));
    }
}

} // namespace
