// Readers of the environment's documents: the environment document as the
// application loads it at start-up (save directory, folders, archives,
// online files, machine and update settings, the dynamic document it names),
// and the online file lists (the downloaded list kept in the save directory
// and the download information an archive's record points at), as the check
// of the online files reads them.
//
// Both work in a private box whose work folder is the process's current
// directory while they run, with no default environment and no URL schemes,
// so nothing reaches the network; what an input creates in the box is
// removed after it.
#include "fuzz_harness.h"

#include "../../codec/fragment_test_support.h"
#include "../../codec/qorda_archive_support.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_environment.h"

#include <algorithm>
#include <string>

using CodecTest::NewMemoryFile;
using KSystem::KEnvironment;
using KSystem::KString;

namespace {

Fuzz::Bytes FromText(const std::string &text) { return Fuzz::Bytes(text.begin(), text.end()); }

// Asks nothing, shows nothing and is never cancelled; counts the boxes.
class QuietFace : public KSystem::KProgressiveUserInterface
{
public:
    int Create() override { return 0; }
    void Close() override {}
    int SetCaption(const wchar_t *) override { return 0; }
    int SetMessage(const wchar_t *) override { return 0; }
    int SetStatus(uint32_t, uint32_t) override { return 0; }
    bool IsCanceled() override { return false; }
    int MessageBox(const wchar_t *, const wchar_t *, int) override
    {
        ++m_nBoxes;
        return 0;
    }
    int m_nBoxes = 0;
};

class QuietErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *) override {}
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

// The box, its work folder as the current directory, and routing without a
// default environment or URL schemes, from SetUp to TearDown.  Files the
// reader puts there are part of the box's first state, which Clean brings
// back.
class EnvironmentBox
{
public:
    void Open(const wchar_t *pszTag)
    {
        if (!m_box.empty())
            return;
        m_box = Fuzz::MakeScratchFolder(pszTag);
        m_work = m_box + L"\\a\\b\\c\\work";
        for (const wchar_t *pszLevel : {L"\\a", L"\\a\\b", L"\\a\\b\\c", L"\\a\\b\\c\\work"})
            ::CreateDirectoryW((m_box + pszLevel).c_str(), nullptr);
        wchar_t current[MAX_PATH + 1];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, current);
        m_current.assign(current, n <= MAX_PATH ? n : 0);
        ::SetCurrentDirectoryW(m_work.c_str());
        m_pDefault = KSystem::KEnvironmentInterface::m_pDefault;
        m_pDispatcher = KSystem::g_pURLOpener;
        KSystem::KEnvironmentInterface::m_pDefault = nullptr;
        KSystem::g_pURLOpener = nullptr;
    }
    void Close()
    {
        if (m_box.empty())
            return;
        KSystem::KEnvironmentInterface::m_pDefault = m_pDefault;
        KSystem::g_pURLOpener = m_pDispatcher;
        if (!m_current.empty())
            ::SetCurrentDirectoryW(m_current.c_str());
        Fuzz::RemoveTree(m_box);
        m_box.clear();
        m_first.clear();
    }
    // The present tree is the first state.
    void Keep() { m_first = Fuzz::FolderNames(m_box); }
    // Removes what is not in the first state.
    void Clean()
    {
        // Deepest first, so that a folder is emptied before it goes.
        std::vector<std::wstring> names = Fuzz::FolderNames(m_box);
        std::reverse(names.begin(), names.end());
        for (const std::wstring &name : names) {
            if (std::binary_search(m_first.begin(), m_first.end(), name))
                continue;
            const std::wstring path = m_box + L"\\" + name;
            ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!::DeleteFileW(path.c_str()))
                Fuzz::RemoveTree(path);
        }
    }
    const std::wstring &Work() const { return m_work; }

private:
    std::wstring m_box;
    std::wstring m_work;
    std::wstring m_current;
    std::vector<std::wstring> m_first;
    KSystem::KEnvironmentInterface *m_pDefault = nullptr;
    KSystem::KVirtualURLOpener *m_pDispatcher = nullptr;
};

// An environment whose inner state the readers judge.
class InspectedEnvironment : public KEnvironment
{
public:
    using KEnvironment::m_arrayOnlineFiles;
    using KEnvironment::m_docDownloaded;
};

uint32_t CRC32(const Fuzz::Bytes &bytes)
{
    const KSystem::KArchiveCodecHook *pCodec = KSystem::GetArchiveCodecHook();
    if (pCodec == nullptr || pCodec->m_pfnUpdateCRC32 == nullptr || bytes.empty())
        return 0;
    return pCodec->m_pfnUpdateCRC32(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

class EnvironmentDocumentReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "environment_document"; }
    uint32_t SeedNumber() const override { return 0xE4D0; }
    uint32_t ShortCount() const override { return 100; }
    void SetUp() override
    {
        m_box.Open(L"environment");
        const std::wstring work = m_box.Work();
        ::CreateDirectoryW((work + L"\\data").c_str(), nullptr);
        ::CreateDirectoryW((work + L"\\save").c_str(), nullptr);
        CodecTest::ArchiveTree tree;
        tree.files = {{"a.txt", QordaArchive::encodingRaw, 100, nullptr},
                      {"b.bin", QordaArchive::encodingQordaCode, 300, nullptr}};
        CodecTest::WriteDiskFile(work + L"\\one.arc", CodecTest::BuildArchive(tree));
        CodecTest::WriteDiskFile(work + L"\\data\\c.txt", FromText("folder file"));
        CodecTest::WriteDiskFile(work + L"\\save\\dynamic.xml",
                                 FromText("<?xml version=\"1.0\"?><dorvane><archive id=\"dyn\" path=\"one.arc\" "
                                          "key=\"k\"/><other/></dorvane>"));
        CodecTest::WriteDiskFile(work + L"\\save\\downloaded.xml",
                                 FromText("<downloaded><file path=\"one.arc\" crc=\"1234ABCD\" size=\"10\" "
                                          "url=\"src/one.arc\"/></downloaded>"));
        m_box.Keep();
    }
    void TearDown() override { m_box.Close(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "full document",
            FromText("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<script dynamic_env=\"save\\dynamic.xml\">\r\n"
                     "<save_dir path=\"$(CURRENT)\\save\" accept_other_dir=\"false\"/>\r\n"
                     "<display caption=\"ゲーム\"/>\r\n"
                     "<file path=\"$(CURRENT)\\data\" id=\"data\"><file path=\"src/x.bin\" display_name=\"X\" "
                     "crc=\"DEADBEEF\" size=\"1024\"/></file>\r\n"
                     "<file path=\"data\" fragment=\"true\" fragment_cache=\"4\"/>\r\n"
                     "<archive path=\"one.arc\" id=\"one\" key=\"k\"/>\r\n"
                     "<archive path=\"save\\d.arc\" id=\"d\" download=\"info\\d.xml\" display_name=\"D\" "
                     "updatable=\"true\"/>\r\n"
                     "<archive path=\"save\\c.arc\" id=\"c\"><file path=\"src\\c.arc\" crc=\"ff\" size=\"77\"/>"
                     "</archive>\r\n"
                     "<archive path=\"save\\dyn.arc\" id=\"dn\" load_dynamic=\"true\" download=\"info\\x.xml\"/>\r\n"
                     "<vm jit_compiler=\"true\" jit_boundary=\"true\" max_heap_block=\"100\" heap_size=\"128\" "
                     "init_stack_size=\"8\" x86=\"mmx sse2\"/>\r\n"
                     "<update version=\"12\" url=\"$(CURRENT)\\versions.xml\" cmd=\"up.exe %(version) %(url)\" "
                     "auto_check=\"true\"/>\r\n"
                     "<requirement memory=\"1\" cpu_features=\"float simd64\"/>\r\n"
                     "<text><ID_CONFIRM_DOWNLOAD>%(0) files</ID_CONFIRM_DOWNLOAD></text>\r\n"
                     "</script>\r\n")));
        seeds.push_back(Fuzz::MakeSeed(
            "older root", FromText("<dorvane><save_dir path=\"save\"/><archive path=\"one.arc\" id=\"o\"/>"
                                   "<display caption=\"old\"/><vm jit_compiler=\"false\"/></dorvane>")));
        seeds.push_back(Fuzz::MakeSeed("no save directory", FromText("<script><display caption=\"x\"/></script>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        {
            InspectedEnvironment environment;
            environment.SetEnvironmentString(L"CURRENT", m_box.Work().c_str());
            KSystem::KFileInterface *pFile = NewMemoryFile(input);
            QuietErrors errors;
            const int nResult = environment.ReadEnvironmentFile(pFile, &errors);
            delete pFile;
            check.Expect(nResult == 0 || nResult == 1, "result word");
            check.Expect(nResult == 0 || !check.Intact(), "seed refused");
            // What the document set, asked as the application asks it.
            KString strValue;
            environment.GetEnvironmentString(strValue, L"display\\caption");
            environment.GetApplicationName(strValue);
            environment.GetText(L"ID_CONFIRM_DOWNLOAD", L"default");
            check.Expect(environment.GetMaxHeapBlock() > 0 || !check.Intact(), "seed's heap block");
            environment.HasOnlineFiles();
            for (unsigned int i = 0; i < environment.GetArchiveCount(); ++i)
                check.Expect(environment.GetArchiveAt(i) != nullptr, "an archive entry without its opener");
            // A file reached through the routing the document set up.
            KSystem::KFileInterface *pRouted = environment.OpenFile(L"a.txt", KEnvironment::openForReading);
            if (pRouted != nullptr) {
                uint8_t piece[64];
                while (pRouted->Read(piece, sizeof piece) != 0) {
                }
                delete pRouted;
            }
            if (check.Intact())
                check.Expect(environment.GetSaveDirOpener() != nullptr, "seed left no save directory");
        }
        m_box.Clean();
    }

private:
    EnvironmentBox m_box;
};

// The online file lists: each input is both the downloaded list in the save
// directory and the download information of the archive records, which the
// check of the online files reads; the list is then written and read back.
class OnlineListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "online_list"; }
    uint32_t SeedNumber() const override { return 0x0711; }
    uint32_t ShortCount() const override { return 100; }
    void SetUp() override
    {
        m_box.Open(L"online");
        const std::wstring work = m_box.Work();
        for (const wchar_t *pszFolder : {L"\\save", L"\\info", L"\\info\\files", L"\\src"})
            ::CreateDirectoryW((work + pszFolder).c_str(), nullptr);
        CodecTest::WriteDiskFile(work + L"\\save\\a.arc", kLocal);
        CodecTest::WriteDiskFile(work + L"\\src\\c.arc", kLocal);
        m_box.Keep();
    }
    void TearDown() override { m_box.Close(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The lists the environment writes itself: entries for the local
        // copies with the figures the check compares.
        char szCRC[16];
        std::snprintf(szCRC, sizeof szCRC, "%X", CRC32(kLocal));
        const std::string figures = std::string("crc=\"") + szCRC + "\" size=\"" + std::to_string(kLocal.size()) + "\"";
        InspectedEnvironment environment;
        KSystem::KXMLDocument *pList = environment.m_docDownloaded.GetOrAddElement(L"downloaded");
        if (pList != nullptr) {
            const wchar_t *const kPaths[] = {L"save\\a.arc", L"save\\b.arc", L"save\\c.arc"};
            for (const wchar_t *pszPath : kPaths) {
                KSystem::KXMLDocument *pEntry = environment.GetDownloadedEntry(pszPath);
                if (pEntry == nullptr)
                    continue;
                pEntry->SetAttribute(L"url", L"info\\files\\a.arc");
                pEntry->SetAttrHexInteger(L"crc", CRC32(kLocal));
                pEntry->SetAttrInteger(L"size", static_cast<int64_t>(kLocal.size()));
            }
        }
        CodecTest::MemoryOutput out;
        environment.m_docDownloaded.WriteDocument(out);
        seeds.push_back(Fuzz::MakeSeed("downloaded list", out.m_data));
        seeds.push_back(Fuzz::MakeSeed(
            "download information", FromText("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<file path=\"files\\a.arc\" " +
                                             figures + "/>\r\n")));
        // One document in both roles: the list first, the information beside it.
        seeds.push_back(Fuzz::MakeSeed(
            "list and information",
            FromText("<downloaded><file path=\"save\\a.arc\" url=\"info\\files\\a.arc\" " + figures +
                     "/><file path=\"other\" crc=\"zz\" size=\"-1\"/></downloaded>\r\n<file path=\"files/a.arc\" " +
                     figures + "/>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const std::wstring work = m_box.Work();
        if (!CodecTest::WriteDiskFile(work + L"\\save\\downloaded.xml", input) ||
            !CodecTest::WriteDiskFile(work + L"\\info\\a.xml", input)) {
            check.Fail(Fuzz::kindResult, "cannot write the lists");
            return;
        }
        {
            InspectedEnvironment environment;
            environment.SetSaveDirOpener(environment.NewDirectoryOpener((work + L"\\save").c_str(), false, -1));
            const int nList = environment.LoadDownloadedList();
            check.Expect(nList == 0 || nList == 1, "result word of the list");
            environment.AddDownloadArchive(L"a", L"A", L"save\\a.arc", L"info\\a.xml", L"", false, false);
            environment.AddDownloadArchive(L"b", nullptr, L"save\\b.arc", L"info\\a.xml", L"k", true, false);
            environment.AddCopyArchive(L"c", L"C", L"save\\c.arc", L"src\\c.arc", L"", CRC32(kLocal),
                                       kLocal.size(), false);
            QuietFace face;
            KEnvironment::OnlineFileStats stats = {};
            const int n = environment.CheckOnlineFiles(&stats, &face);
            check.Expect(n >= -1 && n <= 3, "count of records to fetch");
            if (n >= 0) {
                check.Expect(stats.m_nDownloadCount + stats.m_nCopyCount == static_cast<uint32_t>(n),
                             "counts do not add up");
                for (uint32_t i = 0; i < environment.m_arrayOnlineFiles.GetLength(); ++i) {
                    const KEnvironment::OnlineFile *pRecord = environment.m_arrayOnlineFiles.GetAt(i);
                    check.Expect(pRecord != nullptr && pRecord->m_strSource.GetLength() != 0,
                                 "a checked record without its source");
                }
            }
            check.Expect(n >= 0 || face.m_nBoxes != 0, "a failed check told nobody");
            check.Expect(!check.Intact() || nList == 0 || n >= 0, "seed read in neither role");
            // The list as the environment keeps it is written and reads back.
            check.Expect(environment.SaveDownloadedList() == 0, "list not written");
            KSystem::KXMLDocument kept;
            check.Expect(kept.CopyFrom(environment.m_docDownloaded) == 0, "list not copied");
            check.Expect(environment.LoadDownloadedList() == 0 || kept.GetChild(L"downloaded") == nullptr,
                         "the written list does not read back");
            if (n >= 0)
                check.Expect(environment.FindDownloadedEntry(L"save\\a.arc") != nullptr, "a checked record has no entry");
        }
        m_box.Clean();
    }

private:
    const Fuzz::Bytes kLocal = FromText("the local copy of an online archive");
    EnvironmentBox m_box;
};

Fuzz::Registration<EnvironmentDocumentReader> s_environmentDocument;
Fuzz::Registration<OnlineListReader> s_onlineList;

} // namespace
