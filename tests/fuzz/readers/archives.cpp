// Readers of the legacy archive, of the newer generation's archive file, of
// the archive list and the archive tool's extraction (run in process,
// through its own code).
#include "fuzz_harness.h"
#include "byte_file.h"

#include "tests/support/codec/kgl_archive_support.h"
#include "tests/support/codec/qorda_archive_support.h"

#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "codec/qorda_archive_list.h"
#include "tools/qarc/qarc_tool.h"

#include <algorithm>

using CodecTest::ArchiveFile;
using CodecTest::ArchiveTree;

namespace {

using Fuzz::ByteFile;

// Runs four parsers of archive data over seeds and their mutants and checks what comes back. The
// seeds come from the project's own writers, apart from one list written by hand; each Read opens
// the input, reads its contents and reports through check. A refusal or short read counts as a
// failure only while check.Intact() holds, that is for an unchanged seed, while rules such as the
// range of result codes hold for every input. The archive readers share the password "pass",
// spelled narrow here and wide where an interface takes wide text, and the spellings must agree.
const char kPassword[] = "pass";

// Small trees, one per encoding, so that every decoder and decipherer of the
// archive meets damaged data.
class QordaArchiveReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qorda_archive"; }
    uint32_t SeedNumber() const override { return 0x0A5C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const uint32_t kEncodings[] = {QordaArchive::encodingRaw,         QordaArchive::encodingQordaCode,
                                       QordaArchive::encodingBshfCrypt,   QordaArchive::encodingQordaCrypt,
                                       QordaArchive::encodingCrypt32,     QordaArchive::encodingQordaCrypt32};
        for (uint32_t nEncoding : kEncodings) {
            ArchiveTree tree;
            tree.files.push_back(ArchiveFile{"a.txt", nEncoding, 700, kPassword});
            tree.files.push_back(ArchiveFile{"b", nEncoding, 40, kPassword});
            ArchiveTree sub;
            sub.name = "sub";
            sub.files.push_back(ArchiveFile{"c.bin", nEncoding, 300, kPassword});
            tree.dirs.push_back(sub);
            char name[32];
            std::snprintf(name, sizeof name, "encoding %08X", nEncoding);
            seeds.push_back(Fuzz::MakeSeed(name, CodecTest::BuildArchive(tree)));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Each mode gets its own file and archive, so the streamed pass starts without anything
        // the first pass left behind. The file is declared before the archive and so is destroyed
        // after it, which keeps the pointer given to Open valid.
        for (bool bStreaming : {false, true}) {
            ByteFile file(input);
            QordaArchive archive;
            if (archive.Open(&file, nullptr) != 0) {
                check.Expect(!check.Intact(), "seed refused");
                return;
            }
            const bool bOk = CodecTest::ExtractAll(archive, kPassword, bStreaming);
            check.Expect(bOk || !check.Intact(), "seed not extracted");
            archive.Close();
        }
    }
};

// The newer generation's archive file over trees of the encodings it reads,
// written by it and by the legacy writer: every path opened through the
// file-opener face, every root entry through the archive, loaded and
// streamed.
class KGLArchiveFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "kgl_archive_file"; }
    uint32_t SeedNumber() const override { return 0x0A5E; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const uint32_t kEncodings[] = {QordaArchive::encodingRaw, QordaArchive::encodingQordaCode,
                                       QordaArchive::encodingCrypt32, QordaArchive::encodingQordaCrypt32};
        for (uint32_t nEncoding : kEncodings) {
            ArchiveTree tree;
            tree.files.push_back(ArchiveFile{"a.txt", nEncoding, 700, kPassword});
            tree.files.push_back(ArchiveFile{"_b", nEncoding, 40, kPassword});
            ArchiveTree sub;
            sub.name = "sub";
            sub.files.push_back(ArchiveFile{"c.bin", nEncoding, 300, kPassword});
            ArchiveTree deep;
            deep.name = "deep";
            deep.files.push_back(ArchiveFile{"d", nEncoding, 100, kPassword});
            sub.dirs.push_back(deep);
            tree.dirs.push_back(sub);
            char name[40];
            std::snprintf(name, sizeof name, "newer %08X", nEncoding);
            seeds.push_back(Fuzz::MakeSeed(name, CodecTest::BuildNewArchive(tree)));
            std::snprintf(name, sizeof name, "legacy %08X", nEncoding);
            seeds.push_back(Fuzz::MakeSeed(name, CodecTest::BuildArchive(tree)));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        codec_test::MemoryFileInterface file(input);
        Qorda::KGLArchiveFile archive;
        if (archive.Open(&file, false, KSystem::KFileOpener::openRead, nullptr) != 0) {
            check.Expect(!check.Intact(), "seed refused");
            return;
        }
        archive.SetPassword(L"pass");
        // WalkPaths stands to the left of || so that it runs for mutants too; the other order
        // would skip the whole walk for them.
        check.Expect(WalkPaths(archive, L"", 0) || !check.Intact(), "seed not read by path");
        // Back to the root, where the walk's paths have left deeper levels current.
        while (archive.AscendDirectory() == 0) {
        }
        KSystem::KObjectArray<KSystem::KString> names;
        archive.ListFiles(names, L"");
        for (uint32_t i = 0; i < names.GetLength(); ++i) {
            for (int bStreaming : {0, 1}) {
                bool bOk = archive.OpenEntry(names[i]->GetBuffer(), L"pass", bStreaming) == 0;
                if (bOk) {
                    const uint64_t nSize = archive.GetLength();
                    uint64_t nRead = 0;
                    uint8_t piece[4096];
                    while (nRead < nSize) {
                        // The remainder is compared as 64 bits and cast only when it is below
                        // 4096: a damaged size of 0x100000000, cast first, would become 0. A size
                        // of 10000 is asked for as 4096, 4096 and 1808 bytes.
                        const uint32_t n = archive.Read(piece, nSize - nRead < sizeof piece
                                                                   ? static_cast<uint32_t>(nSize - nRead)
                                                                   : static_cast<uint32_t>(sizeof piece));
                        // Ends the loop when the data runs out before the stated size; otherwise a
                        // damaged size could keep it turning for good.
                        if (n == 0)
                            break;
                        nRead += n;
                    }
                    // CloseEntry comes first so that the entry is closed even after a short read.
                    bOk = archive.CloseEntry() == 0 && nRead == nSize;
                }
                check.Expect(bOk || !check.Intact(), "seed entry not read");
            }
        }
        archive.Close();
    }

private:
    // Opens and reads every file below the path; false when any fails.
    // Depth is capped for damaged archives.
    static bool WalkPaths(Qorda::KGLArchiveFile &archive, const std::wstring &path, int nDepth)
    {
        // The root is depth 0, so folders at depths 0 to 8 are listed and one at depth 9 fails the
        // walk. The seeds reach depth 2 with sub/deep, well within it.
        if (nDepth > 8)
            return false;
        bool bOk = true;
        KSystem::KObjectArray<KSystem::KString> names;
        archive.ListFiles(names, path.c_str());
        for (uint32_t i = 0; i < names.GetLength(); ++i) {
            const std::wstring filePath = (path.empty() ? path : path + L"/") + names[i]->GetBuffer();
            KSystem::KFileInterface *pFile = archive.OpenFile(filePath.c_str(), KSystem::KFileOpener::openRead);
            if (pFile == nullptr) {
                bOk = false;
                continue;
            }
            uint8_t piece[4096];
            uint64_t nRead = 0;
            // Reads until nothing comes rather than up to the stated length, so the test below
            // catches a file that gives too much as well as one that gives too little.
            for (uint32_t n; (n = pFile->Read(piece, sizeof piece)) != 0;)
                nRead += n;
            bOk = bOk && nRead == pFile->GetLength();
            delete pFile;
        }
        archive.ListDirectories(names, path.c_str());
        std::vector<std::wstring> dirs;
        for (uint32_t i = 0; i < names.GetLength(); ++i)
            dirs.push_back((path.empty() ? path : path + L"/") + names[i]->GetBuffer());
        // The recursive call stands to the left of && so that the remaining folders are walked
        // even after one has failed.
        for (const std::wstring &dir : dirs)
            bOk = WalkPaths(archive, dir, nDepth + 1) && bOk;
        return bOk;
    }
};

// Loads a description of an archive's folders and files, then saves whatever the list holds. The
// save has no check on its output; it runs the writer over lists that damaged text produced, also
// after a refused load.
class ArchiveListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "archive_list"; }
    uint32_t SeedNumber() const override { return 0x0A51; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Covers the cases the description has to carry: nested folders, names and passwords
        // outside ASCII, characters that XML must escape, and both an empty and a null password.
        QordaArchiveList list;
        list.AppendDirectory("a");
        list.AppendFile("日本語.txt", QordaArchive::encodingQordaCrypt32, "パス");
        list.AppendFile("top.dat", QordaArchive::encodingRaw, "");
        list.EnterDirectory("a");
        list.AppendDirectory("b");
        list.AppendFile("x.txt", QordaArchive::encodingBshfCrypt, nullptr);
        list.EnterDirectory("b");
        list.AppendFile("deep.bin", QordaArchive::encodingQordaCode, nullptr);
        list.GoToPath("");
        list.AppendFile("_<&\">'.txt", QordaArchive::encodingCrypt32, "p&<\"w");
        NMemoryFile file;
        file.Create(0);
        list.SaveDescription(&file);
        Fuzz::Bytes bytes(file.GetLength());
        file.Seek(0, NSLFileObject::FromBegin);
        file.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
        seeds.push_back(Fuzz::MakeSeed("saved list", bytes));
        // Unlike the saved list, this one mixes the case of tags and encoding names and has a
        // comment, loose text inside a folder and an empty folder, so the parser meets forms the
        // writer may not give.
        const char kHand[] = "<?xml version=\"1.0\" encoding=\"shift_jis\"?>\r\n<!-- list -->\r\n"
                             "<FILE name=\"a.bin\" encoding=\"QORDA_CRYPT32\" password=\"pw\"/>\r\n"
                             "<Directory name=\"d\">text<file name=\"n.txt\" encoding=\"Crypt32\"/>"
                             "<directory name=\"e\"/></Directory>\r\n";
        seeds.push_back(Fuzz::MakeSeed("hand list", Fuzz::Bytes(kHand, kHand + sizeof kHand - 1)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        ByteFile file(input);
        QordaArchiveList list;
        const NSLResult result = list.LoadDescription(&file);
        check.Expect(result == 0 || result == 1, "result word");
        check.Expect(result == 0 || !check.Intact(), "seed refused");
        NMemoryFile out;
        out.Create(0);
        list.SaveDescription(&out);
    }
};

class QuietOutput : public Qarc::Output
{
public:
    void Print(const std::wstring &) override {}
    void Error(const std::wstring &) override {}
};

// `qarc extract` over a mutated archive.  The target lies four levels down
// in a private box, so that a name climbing out of it lands in the box,
// whose whole tree is compared with what it held before.
class QarcExtractReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qarc_extract"; }
    uint32_t SeedNumber() const override { return 0x0A7C; }
    uint32_t ShortCount() const override { return 60; }
    void SetUp() override
    {
        MakeBox();
        // Records the empty levels a, a\b and a\b\c that MakeBox has made. Read searches this list
        // with std::binary_search, so the names have to be in sorted order.
        m_before = Fuzz::FolderNames(m_box);
    }
    // A later SetUp (the runner starts a reader afresh after a hang) makes
    // the box anew.
    void TearDown() override
    {
        Fuzz::RemoveTree(m_box);
        // MakeBox takes a non-empty path to mean that the box exists, so without this the next
        // SetUp would not make the removed folders again.
        m_box.clear();
    }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        MakeBox();
        const std::wstring in = m_box + L"\\in";
        ::CreateDirectoryW(in.c_str(), nullptr);
        ::CreateDirectoryW((in + L"\\dd").c_str(), nullptr);
        ::CreateDirectoryW((in + L"\\dd\\ee").c_str(), nullptr);
        CodecTest::WriteDiskFile(in + L"\\ab", Fuzz::Bytes(1, 'a'));
        CodecTest::WriteDiskFile(in + L"\\.a", CodecTest::TextBytes(300));
        CodecTest::WriteDiskFile(in + L"\\dd\\x.b", CodecTest::RandomBytes(200, 5));
        CodecTest::WriteDiskFile(in + L"\\dd\\ee\\yy", CodecTest::TextBytes(100));
        const struct
        {
            const char *name;
            uint32_t nEncoding;
        } kEncodings[] = {{"raw", QordaArchive::encodingRaw},
                          {"qorda_code", QordaArchive::encodingQordaCode},
                          {"crypt32", QordaArchive::encodingCrypt32},
                          {"bshf_crypt", QordaArchive::encodingBshfCrypt}};
        for (const auto &e : kEncodings) {
            QuietOutput output;
            const std::wstring archive = m_box + L"\\seed.orv";
            // Every encoding uses the same archive path, so each archive is read into memory and
            // deleted before the next is made.
            Qarc::CreateFromFolder(archive.c_str(), in.c_str(), e.nEncoding, L"pass", output);
            seeds.push_back(Fuzz::MakeSeed(e.name, CodecTest::ReadDiskFile(archive)));
            ::DeleteFileW(archive.c_str());
        }
        // The source tree must not stay in the box, where Read would report its files as written
        // outside the target unless the snapshot held them.
        Fuzz::RemoveTree(in);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // An input stopped past its budget leaves the mutant open (the
        // interrupted extraction never closes it): the next one goes to a
        // fresh name, so one hang does not fail every input after it.
        std::wstring archive = m_box + L"\\" + m_archiveName;
        // Nine writes at most: the current name, then up to eight new ones. Starting from m.orv,
        // failures lead through m1.orv and m2.orv on to m8.orv, and if that fails too the attempt
        // count is 8 and the reader gives up.
        for (int attempt = 0; !CodecTest::WriteDiskFile(archive, input); ++attempt) {
            if (attempt == 8) {
                check.Fail(Fuzz::kindResult, "cannot write the mutant");
                return;
            }
            m_archiveName = L"m" + std::to_wstring(++m_nArchiveNames) + L".orv";
            // Older names stay on the list because a mutant left open may still be in the box when
            // its contents are compared.
            m_archiveNames.push_back(m_archiveName);
            archive = m_box + L"\\" + m_archiveName;
        }
        const std::wstring target = m_box + L"\\a\\b\\c\\out";
        QuietOutput output;
        const int nExit = Qarc::ExtractArchive(archive.c_str(), target.c_str(), L"pass", output);
        check.Expect(nExit == Qarc::exitSuccess || nExit == Qarc::exitFailure, "exit code");
        check.Expect(nExit == Qarc::exitSuccess || !check.Intact(), "seed not extracted");
        // Everything in the box was there before, is the mutant, or lies in the target.
        for (const std::wstring &name : Fuzz::FolderNames(m_box)) {
            // The target is matched once as itself and once with a closing backslash, so a
            // neighbour such as a\b\c\outer is not taken for part of it. rfind with position 0
            // matches only at the start of the name.
            if (std::find(m_archiveNames.begin(), m_archiveNames.end(), name) != m_archiveNames.end() ||
                name == L"a\\b\\c\\out" || name.rfind(L"a\\b\\c\\out\\", 0) == 0 ||
                std::binary_search(m_before.begin(), m_before.end(), name))
                continue;
            std::string narrow;
            for (wchar_t ch : name)
                narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
            check.Fail(Fuzz::kindOutside, "wrote " + narrow);
            // The stray name may be a folder or a file, so both removals are tried. It has to go,
            // or the next input would be blamed for it too.
            Fuzz::RemoveTree(m_box + L"\\" + name);
            ::DeleteFileW((m_box + L"\\" + name).c_str());
        }
        Fuzz::RemoveTree(target);
        ::DeleteFileW(archive.c_str());
    }

private:
    void MakeBox()
    {
        if (!m_box.empty())
            return;
        m_box = Fuzz::MakeScratchFolder(L"qarc");
        // CreateDirectoryW makes only the last folder of a path, so parents come before children.
        for (const wchar_t *pszLevel : {L"\\a", L"\\a\\b", L"\\a\\b\\c"})
            ::CreateDirectoryW((m_box + pszLevel).c_str(), nullptr);
    }

    std::wstring m_box;
    std::vector<std::wstring> m_before;
    std::wstring m_archiveName = L"m.orv";
    // Each name a mutant may have been written under; it starts with the first value of
    // m_archiveName, and the two must agree.
    std::vector<std::wstring> m_archiveNames{L"m.orv"};
    int m_nArchiveNames = 0;
};

Fuzz::Registration<QordaArchiveReader> s_archive;
Fuzz::Registration<KGLArchiveFileReader> s_newerArchive;
Fuzz::Registration<ArchiveListReader> s_list;
Fuzz::Registration<QarcExtractReader> s_qarc;

} // namespace
