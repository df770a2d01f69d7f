// Readers of the legacy archive, of the archive list and the archive tool's
// extraction (run in process, through its own code).
#include "fuzz_harness.h"
#include "byte_file.h"

#include "../../codec/qorda_archive_support.h"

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

class ArchiveListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "archive_list"; }
    uint32_t SeedNumber() const override { return 0x0A51; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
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

bool WriteFileBytes(const std::wstring &path, const Fuzz::Bytes &bytes)
{
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD n = 0;
    const BOOL bOk = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    ::CloseHandle(h);
    return bOk && n == bytes.size();
}

Fuzz::Bytes ReadFileBytes(const std::wstring &path)
{
    Fuzz::Bytes bytes;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(::GetFileSize(h, nullptr));
    DWORD n = 0;
    ::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    bytes.resize(n);
    ::CloseHandle(h);
    return bytes;
}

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
        m_before = Fuzz::FolderNames(m_box);
    }
    void TearDown() override { Fuzz::RemoveTree(m_box); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        MakeBox();
        const std::wstring in = m_box + L"\\in";
        ::CreateDirectoryW(in.c_str(), nullptr);
        ::CreateDirectoryW((in + L"\\dd").c_str(), nullptr);
        ::CreateDirectoryW((in + L"\\dd\\ee").c_str(), nullptr);
        WriteFileBytes(in + L"\\ab", Fuzz::Bytes(1, 'a'));
        WriteFileBytes(in + L"\\.a", CodecTest::TextBytes(300));
        WriteFileBytes(in + L"\\dd\\x.b", CodecTest::RandomBytes(200, 5));
        WriteFileBytes(in + L"\\dd\\ee\\yy", CodecTest::TextBytes(100));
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
            Qarc::CreateFromFolder(archive.c_str(), in.c_str(), e.nEncoding, L"pass", output);
            seeds.push_back(Fuzz::MakeSeed(e.name, ReadFileBytes(archive)));
            ::DeleteFileW(archive.c_str());
        }
        Fuzz::RemoveTree(in);
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const std::wstring archive = m_box + L"\\m.orv";
        if (!WriteFileBytes(archive, input)) {
            check.Fail(Fuzz::kindResult, "cannot write the mutant");
            return;
        }
        const std::wstring target = m_box + L"\\a\\b\\c\\out";
        QuietOutput output;
        const int nExit = Qarc::ExtractArchive(archive.c_str(), target.c_str(), L"pass", output);
        check.Expect(nExit == Qarc::exitSuccess || nExit == Qarc::exitFailure, "exit code");
        check.Expect(nExit == Qarc::exitSuccess || !check.Intact(), "seed not extracted");
        // Everything in the box was there before, is the mutant, or lies in the target.
        for (const std::wstring &name : Fuzz::FolderNames(m_box)) {
            if (name == L"m.orv" || name == L"a\\b\\c\\out" || name.rfind(L"a\\b\\c\\out\\", 0) == 0 ||
                std::binary_search(m_before.begin(), m_before.end(), name))
                continue;
            std::string narrow;
            for (wchar_t ch : name)
                narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
            check.Fail(Fuzz::kindOutside, "wrote " + narrow);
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
        for (const wchar_t *pszLevel : {L"\\a", L"\\a\\b", L"\\a\\b\\c"})
            ::CreateDirectoryW((m_box + pszLevel).c_str(), nullptr);
    }

    std::wstring m_box;
    std::vector<std::wstring> m_before;
};

Fuzz::Registration<QordaArchiveReader> s_archive;
Fuzz::Registration<ArchiveListReader> s_list;
Fuzz::Registration<QarcExtractReader> s_qarc;

} // namespace
