// Readers of the environment's documents: the environment document as the
// application loads it at start-up (save directory, folders, archives,
// online files, machine and update settings, the dynamic document it names),
// and the online file lists (the downloaded list kept in the save directory
// and the download information an archive's record points at), as the check
// of the online files reads them.
//
// Their files lie in memory, behind a "fuzz://" scheme of the engine-wide
// URL dispatcher (a file written there is kept until the next input), with
// no default environment.  A path an input bends out of the scheme goes to
// the operating system relative to the current directory, which is a
// private box while the readers run, removed with all it holds at the end.
#include "fuzz_text_support.h"

#include "tests/support/codec/fragment_test_support.h"
#include "tests/support/codec/qorda_archive_support.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_environment.h"

#include <algorithm>
#include <map>
#include <string>

using CodecTest::NewMemoryFile;
using KSystem::KEnvironment;
using KSystem::KString;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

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

// The files behind "fuzz://", keyed by their path after the scheme with '/'
// separators.
typedef std::map<std::wstring, Fuzz::Bytes> FileMap;
FileMap &MemoryFiles()
{
    static FileMap s_files;
    return s_files;
}

std::wstring MemoryKey(const wchar_t *pwszPath)
{
    std::wstring key = pwszPath != nullptr ? pwszPath : L"";
    if (key.compare(0, 7, L"fuzz://") == 0)
        key.erase(0, 7);
    for (wchar_t &ch : key)
        ch = ch == L'\\' ? L'/' : ch;
    while (!key.empty() && key[0] == L'/')
        key.erase(0, 1);
    return key;
}

// A file opened for writing: what it holds when it goes is stored.
class StoredFile : public KSystem::KSmartBuffer
{
public:
    explicit StoredFile(const std::wstring &key) : m_key(key) {}
    ~StoredFile() override
    {
        Fuzz::Bytes bytes(static_cast<size_t>(GetLength()));
        if (!bytes.empty())
            ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        MemoryFiles()[m_key] = bytes;
    }

private:
    std::wstring m_key;
};

class MemoryOpener : public KSystem::KFileOpener
{
public:
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags) override
    {
        const std::wstring key = MemoryKey(pwszPath);
        if ((nOpenFlags & (openWrite | openCreate)) != 0)
            return new StoredFile(key);
        const FileMap::const_iterator it = MemoryFiles().find(key);
        if (it == MemoryFiles().end())
            return nullptr;
        KSystem::KSmartBuffer *pFile = new KSystem::KSmartBuffer;
        if (!it->second.empty())
            pFile->Write(it->second.data(), static_cast<uint32_t>(it->second.size()));
        pFile->Seek(0, KSystem::KFileInterface::seekBegin);
        return pFile;
    }
    bool IsExistingFile(const wchar_t *pwszPath) override { return MemoryFiles().count(MemoryKey(pwszPath)) != 0; }
    int QueryFileState(const wchar_t *, KSystem::FILE_STATE *) override { return 1; }
    void ListFiles(KSystem::KObjectArray<KString> &, const wchar_t *) override {}
    void ListDirectories(KSystem::KObjectArray<KString> &, const wchar_t *) override {}
};

// The box as the current directory, the scheme registered (once for the
// process: the dispatcher owns its openers for good) and routing through the
// dispatcher alone, from SetUp to TearDown.
class EnvironmentBox
{
public:
    void Open(const wchar_t *pszTag)
    {
        if (!m_box.empty())
            return;
        static bool s_bScheme = KSystem::g_defURLOpener.AddScheme(L"fuzz://", new MemoryOpener, 0) == 0;
        (void)s_bScheme;
        m_box = Fuzz::MakeScratchFolder(pszTag);
        wchar_t current[MAX_PATH + 1];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, current);
        m_current.assign(current, n <= MAX_PATH ? n : 0);
        ::SetCurrentDirectoryW(m_box.c_str());
        m_pDefault = KSystem::KEnvironmentInterface::m_pDefault;
        m_pDispatcher = KSystem::g_pURLOpener;
        KSystem::KEnvironmentInterface::m_pDefault = nullptr;
        KSystem::g_pURLOpener = &KSystem::g_defURLOpener;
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
        MemoryFiles().clear();
    }
    // The memory files the input runs over, put in place of those before it
    // (which End puts back, so that no block the input made outlives it).
    void Begin(FileMap &files) { MemoryFiles().swap(files); }

    void End(FileMap &files) { MemoryFiles().swap(files); }

private:
    std::wstring m_box;
    std::wstring m_current;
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
    void SetUp() override
    {
        m_box.Open(L"environment");
        CodecTest::ArchiveTree tree;
        tree.files = {{"a.txt", QordaArchive::encodingRaw, 100, nullptr},
                      {"b.bin", QordaArchive::encodingQordaCode, 300, nullptr}};
        m_files[L"one.arc"] = CodecTest::BuildArchive(tree);
        m_files[L"data/c.txt"] = FromText("folder file");
        m_files[L"save/dynamic.xml"] = FromText("<?xml version=\"1.0\"?><dorvane><archive id=\"dyn\" "
                                                "path=\"fuzz://one.arc\" key=\"k\"/><other/></dorvane>");
        m_files[L"save/downloaded.xml"] = FromText("<downloaded><file path=\"fuzz://one.arc\" crc=\"1234ABCD\" "
                                                   "size=\"10\" url=\"fuzz://src/one.arc\"/></downloaded>");
    }
    void TearDown() override { m_box.Close(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "full document",
            FromText("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<script dynamic_env=\"fuzz://save/dynamic.xml\">\r\n"
                     "<save_dir path=\"$(CURRENT)/save\" accept_other_dir=\"false\"/>\r\n"
                     "<display caption=\"ゲーム\"/>\r\n"
                     "<file path=\"fuzz://data\" id=\"data\"><file path=\"fuzz://src/x.bin\" display_name=\"X\" "
                     "crc=\"DEADBEEF\" size=\"1024\"/></file>\r\n"
                     "<file path=\"$(CURRENT)/data\" fragment=\"true\" fragment_cache=\"4\"/>\r\n"
                     "<archive path=\"fuzz://one.arc\" id=\"one\" key=\"k\"/>\r\n"
                     "<archive path=\"fuzz://save/d.arc\" id=\"d\" download=\"fuzz://info/d.xml\" display_name=\"D\" "
                     "updatable=\"true\"/>\r\n"
                     "<archive path=\"fuzz://save/c.arc\" id=\"c\"><file path=\"fuzz://src/c.arc\" crc=\"ff\" "
                     "size=\"77\"/></archive>\r\n"
                     "<archive path=\"fuzz://save/dyn.arc\" id=\"dn\" load_dynamic=\"true\" "
                     "download=\"fuzz://info/x.xml\"/>\r\n"
                     "<vm jit_compiler=\"true\" jit_boundary=\"true\" max_heap_block=\"100\" heap_size=\"128\" "
                     "init_stack_size=\"8\" x86=\"mmx sse2\"/>\r\n"
                     "<update version=\"12\" url=\"$(CURRENT)/versions.xml\" cmd=\"up.exe %(version) %(url)\" "
                     "auto_check=\"true\"/>\r\n"
                     "<requirement memory=\"1\" cpu_features=\"float simd64\"/>\r\n"
                     "<text><ID_CONFIRM_DOWNLOAD>%(0) files</ID_CONFIRM_DOWNLOAD></text>\r\n"
                     "</script>\r\n")));
        seeds.push_back(Fuzz::MakeSeed(
            "older root", FromText("<dorvane><save_dir path=\"fuzz://save\"/><archive path=\"fuzz://one.arc\" "
                                   "id=\"o\"/><display caption=\"old\"/><vm jit_compiler=\"false\"/></dorvane>")));
        seeds.push_back(Fuzz::MakeSeed("no save directory", FromText("<script><display caption=\"x\"/></script>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        FileMap files = m_files;
        m_box.Begin(files);
        ReadDocument(input, check);
        m_box.End(files);
    }

private:
    void ReadDocument(const Fuzz::Bytes &input, Fuzz::Check &check)
    {
        InspectedEnvironment environment;
        environment.SetEnvironmentString(L"CURRENT", L"fuzz://current");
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
            for (int i = 0; i < 64 && pRouted->Read(piece, sizeof piece) != 0; ++i) {
            }
            delete pRouted;
        }
        if (check.Intact())
            check.Expect(environment.GetSaveDirOpener() != nullptr, "seed left no save directory");
    }

    EnvironmentBox m_box;
    FileMap m_files;
};

// The online file lists: each input is both the downloaded list in the save
// directory and the download information of the archive records, which the
// check of the online files reads; the list is then written and read back.
class OnlineListReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "online_list"; }
    uint32_t SeedNumber() const override { return 0x0711; }
    void SetUp() override
    {
        m_box.Open(L"online");
        m_files[L"save/a.arc"] = kLocal;
        m_files[L"src/c.arc"] = kLocal;
    }
    void TearDown() override { m_box.Close(); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The list as the environment writes it: entries for the local
        // copies with the figures the check compares.
        char szCRC[16];
        std::snprintf(szCRC, sizeof szCRC, "%X", CRC32(kLocal));
        const std::string figures = std::string("crc=\"") + szCRC + "\" size=\"" + std::to_string(kLocal.size()) + "\"";
        InspectedEnvironment environment;
        const wchar_t *const kPaths[] = {L"fuzz://save/a.arc", L"fuzz://save/b.arc", L"fuzz://save/c.arc"};
        for (const wchar_t *pszPath : kPaths) {
            KSystem::KXMLDocument *pEntry = environment.GetDownloadedEntry(pszPath);
            if (pEntry == nullptr)
                continue;
            pEntry->SetAttribute(L"url", L"fuzz://info/files/a.arc");
            pEntry->SetAttrHexInteger(L"crc", CRC32(kLocal));
            pEntry->SetAttrInteger(L"size", static_cast<int64_t>(kLocal.size()));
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
            FromText("<downloaded><file path=\"fuzz://save/a.arc\" url=\"fuzz://info/files/a.arc\" " + figures +
                     "/><file path=\"other\" crc=\"zz\" size=\"-1\"/></downloaded>\r\n<file path=\"files/a.arc\" " +
                     figures + "/>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        FileMap files = m_files;
        files[L"save/downloaded.xml"] = input;
        files[L"info/a.xml"] = input;
        m_box.Begin(files);
        ReadLists(check);
        m_box.End(files);
    }

private:
    void ReadLists(Fuzz::Check &check)
    {
        InspectedEnvironment environment;
        environment.SetSaveDirOpener(environment.NewDirectoryOpener(L"fuzz://save", false, -1));
        const int nList = environment.LoadDownloadedList();
        check.Expect(nList == 0 || nList == 1, "result word of the list");
        environment.AddDownloadArchive(L"a", L"A", L"fuzz://save/a.arc", L"fuzz://info/a.xml", L"", false, false);
        environment.AddDownloadArchive(L"b", nullptr, L"fuzz://save/b.arc", L"fuzz://info/a.xml", L"k", true, false);
        environment.AddCopyArchive(L"c", L"C", L"fuzz://save/c.arc", L"fuzz://src/c.arc", L"", CRC32(kLocal),
                                   kLocal.size(), false);
        QuietFace face;
        KEnvironment::OnlineFileStats stats = {};
        const int n = environment.CheckOnlineFiles(&stats, &face);
        check.Expect(n >= -1 && n <= 3, "count of records to fetch");
        if (n >= 0) {
            check.Expect(stats.m_nDownloadCount + stats.m_nCopyCount == static_cast<uint32_t>(n), "counts do not add up");
            for (uint32_t i = 0; i < environment.m_arrayOnlineFiles.GetLength(); ++i) {
                const KEnvironment::OnlineFile *pRecord = environment.m_arrayOnlineFiles.GetAt(i);
                check.Expect(pRecord != nullptr && pRecord->m_strSource.GetLength() != 0,
                             "a checked record without its source");
            }
        }
        check.Expect(!check.Intact() || nList == 0 || n >= 0, "seed read in neither role");
        // The list as the environment keeps it is written and reads back.
        check.Expect(environment.SaveDownloadedList() == 0, "list not written");
        bool bElement = false;
        for (uint32_t i = 0; i < environment.m_docDownloaded.GetChildCount(); ++i)
            bElement = bElement || environment.m_docDownloaded.GetChildAt(i)->GetNodeType() ==
                                       KSystem::KXMLDocument::nodeElement;
        // A list that read without error is one the writer must keep: its
        // output reads back without error too.  (A damaged list is kept as
        // it was read, its errors with it.)
        const int nBack = environment.LoadDownloadedList();
        check.Expect(nList != 0 || nBack == 0 || !bElement, "the written list does not read back");
        if (n >= 0)
            check.Expect(environment.FindDownloadedEntry(L"fuzz://save/a.arc") != nullptr,
                         "a checked record has no entry");
    }

    const Fuzz::Bytes kLocal = FromText("the local copy of an online archive");
    EnvironmentBox m_box;
    FileMap m_files;
};

Fuzz::Registration<EnvironmentDocumentReader> s_environmentDocument;
Fuzz::Registration<OnlineListReader> s_onlineList;

} // namespace
