// Reader of patch archives through the patch program's apply walk
// (ApplyArchiveFolder), as the program runs it over the archive in its
// resource: the archive read from memory, applied to a game folder with
// sub-folders and install logs.  The game folder lies four levels down in a
// private box, so that a name climbing out of it lands in the box, whose
// whole tree is compared with what it held before; the game folder is made
// afresh after every input (under a new name when an interrupted input left
// a file of it open).
#include "fuzz_harness.h"
#include "byte_file.h"

#include "tests/support/codec/qorda_archive_support.h"

#include "base/nsl_win32.h"
#include "codec/qorda_archive.h"
#include "patch/patch_apply.h"

#include <algorithm>
#include <string>

using CodecTest::ArchiveFile;
using CodecTest::ArchiveTree;

namespace {

using Fuzz::ByteFile;

std::string Narrow(const std::wstring &text)
{
    std::string narrow;
    for (wchar_t ch : text)
        narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
    return narrow;
}

class PatchApplyReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "patch_apply"; }
    uint32_t SeedNumber() const override { return 0x9A7C; }
    uint32_t ShortCount() const override { return 60; }
    void SetUp() override
    {
        MakeBox();
        MakeGame();
        m_before = Fuzz::FolderNames(m_box);
        // The game folder's own content is judged apart.
        m_before.erase(std::remove_if(m_before.begin(), m_before.end(),
                                      [this](const std::wstring &name) { return IsInGame(name); }),
                       m_before.end());
    }
    void TearDown() override
    {
        Fuzz::RemoveTree(m_box);
        m_box.clear();
        m_game = L"a\\b\\c\\game";
        m_nGames = 0;
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const uint32_t kCode = QordaArchive::encodingQordaCode;
        const uint32_t kRaw = QordaArchive::encodingRaw;
        // The game's sub-folders exist; the walk never makes one.
        ArchiveTree deep;
        deep.name = "deep";
        deep.files = {{"d.txt", kCode, 200, nullptr}};
        ArchiveTree sub;
        sub.name = "sub";
        sub.files = {{"c.bin", kRaw, 300, nullptr}, {"e", kCode, 0, nullptr}};
        sub.dirs = {deep};
        ArchiveTree tree;
        tree.files = {{"a.dat", kCode, 700, nullptr}, {"b.txt", kRaw, 40, nullptr}};
        tree.dirs = {sub};
        m_trees = {tree};
        ArchiveTree flat;
        flat.files = {{"game.exe", kCode, 1500, nullptr}, {"readme.txt", kCode, 90, nullptr},
                      {"uninst.dat", kRaw, 1, nullptr}};
        m_trees.push_back(flat);
        ArchiveTree nested;
        nested.dirs = {sub};
        m_trees.push_back(nested);
        const char *const kNames[] = {"two levels", "flat", "sub-folders only"};
        for (size_t i = 0; i < m_trees.size(); ++i)
            seeds.push_back(Fuzz::MakeSeed(kNames[i], CodecTest::BuildArchive(m_trees[i])));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ByteFile file(input);
        QordaArchive archive;
        // An archive that does not open is never walked: nothing was written.
        if (archive.Open(&file, nullptr) != 0) {
            check.Expect(!check.Intact(), "seed refused");
            return;
        }
        const QordaArchive::NDirectory *pStart = archive.GetCurrentDirectory();
        const std::wstring game = m_box + L"\\" + m_game + L"\\";
        const NString folder(Narrow(game).c_str());
        const NSLResult result = ApplyArchiveFolder(archive, folder, folder);
        check.Expect(result == 0 || result == 1, "result word");
        check.Expect(result == 0 || !check.Intact(), "seed not applied");
        check.Expect(archive.GetCurrentDirectory() == pStart, "the walk ended on another directory");
        archive.Close();
        if (check.Intact() && result == 0) {
            bool bKnown = false;
            for (const ArchiveTree &tree : m_trees)
                bKnown = bKnown || HasTree(game, tree);
            check.Expect(bKnown, "seed's files not written as the archive holds them");
        }
        Restore(check);
    }

private:
    bool IsInGame(const std::wstring &name) const
    {
        return name == m_game || name.rfind(m_game + L"\\", 0) == 0;
    }

    // True when every file of the tree lies in the folder with its content.
    static bool HasTree(const std::wstring &folder, const ArchiveTree &tree)
    {
        for (const ArchiveFile &f : tree.files) {
            std::wstring path = folder;
            for (char ch : f.name)
                path += static_cast<wchar_t>(ch);
            if (CodecTest::ReadDiskFile(path) != CodecTest::ArchiveContent(f.name, f.size))
                return false;
        }
        for (const ArchiveTree &dir : tree.dirs) {
            std::wstring path = folder;
            for (char ch : dir.name)
                path += static_cast<wchar_t>(ch);
            if (!HasTree(path + L"\\", dir))
                return false;
        }
        return true;
    }

    // Everything in the box was there before or lies in the game folder, and
    // no temporary file of the walk is left; then the game folder is made
    // afresh.
    void Restore(Fuzz::Check &check)
    {
        for (const std::wstring &name : Fuzz::FolderNames(m_box)) {
            if (IsInGame(name)) {
                const size_t nSlash = name.rfind(L'\\');
                if (name.compare(nSlash + 1, 3, L"~pt") == 0)
                    check.Fail(Fuzz::kindResult, "a temporary file left: " + Narrow(name));
                continue;
            }
            if (std::binary_search(m_before.begin(), m_before.end(), name))
                continue;
            check.Fail(Fuzz::kindOutside, "wrote " + Narrow(name));
            Fuzz::RemoveTree(m_box + L"\\" + name);
            ::DeleteFileW((m_box + L"\\" + name).c_str());
        }
        MakeGame();
    }

    void MakeBox()
    {
        if (!m_box.empty())
            return;
        m_box = Fuzz::MakeScratchFolder(L"patch");
        for (const wchar_t *pszLevel : {L"\\a", L"\\a\\b", L"\\a\\b\\c"})
            ::CreateDirectoryW((m_box + pszLevel).c_str(), nullptr);
    }

    // The game folder with its sub-folders, a game file and the install
    // logs: the top one names the folder, the sub-folder's does not.
    void MakeGame()
    {
        std::wstring game = m_box + L"\\" + m_game;
        Fuzz::RemoveTree(game);
        if (::GetFileAttributesW(game.c_str()) != INVALID_FILE_ATTRIBUTES) {
            // An input stopped past its budget left a file of the walk open
            // there: what it left counts as the box's own from now on, and
            // the game folder moves to a fresh name.
            for (const std::wstring &name : Fuzz::FolderNames(m_box))
                if (IsInGame(name))
                    m_before.push_back(name);
            m_before.push_back(m_game);
            std::sort(m_before.begin(), m_before.end());
            m_game = L"a\\b\\c\\game" + std::to_wstring(++m_nGames);
            game = m_box + L"\\" + m_game;
        }
        ::CreateDirectoryW(game.c_str(), nullptr);
        ::CreateDirectoryW((game + L"\\sub").c_str(), nullptr);
        ::CreateDirectoryW((game + L"\\sub\\deep").c_str(), nullptr);
        const std::string log = "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n<setup>\r\n<directory path=\"" +
                                Narrow(game) + "\"><file path=\"game.exe\"/></directory>\r\n</setup>\r\n";
        CodecTest::WriteDiskFile(game + L"\\uninst.log", Fuzz::Bytes(log.begin(), log.end()));
        const std::string subLog = "<setup/>";
        CodecTest::WriteDiskFile(game + L"\\sub\\uninst.log", Fuzz::Bytes(subLog.begin(), subLog.end()));
        CodecTest::WriteDiskFile(game + L"\\game.exe", Fuzz::Bytes(64, 'g'));
    }

    std::wstring m_box;
    std::vector<std::wstring> m_before;
    std::vector<ArchiveTree> m_trees;
    // The game folder below the box.
    std::wstring m_game = L"a\\b\\c\\game";
    uint32_t m_nGames = 0;
};

Fuzz::Registration<PatchApplyReader> s_patchApply;

} // namespace
