// The version downloader over lists and files on disk: conditions, package
// selection, downloads with their checks and refusals, pending replacements
// of files in use and the rename lists.
#include "app_test_support.h"

#include "apps/kgl_version_condition.h"
#include "apps/kgl_version_downloader.h"
#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using AppsTest::Bytes;
using KovaraGL::KGLVersionDownloader;
using KSystem::KXMLDocument;

namespace {

std::wstring Str(const KSystem::KString &s)
{
    return s.GetBuffer() != nullptr ? s.GetBuffer() : L"";
}

TEST(VersionCondition, FixedGrammar)
{
    struct Case
    {
        const wchar_t *m_pwszText;
        int64_t m_nVersion;
        bool m_bResult;
    };
    const Case cases[] = {
        {L"version < 120", 119, true},
        {L"version < 120", 120, false},
        {L"version >= 100 && version != 105", 100, true},
        {L"version >= 100 && version != 105", 105, false},
        {L"version >= 100 && version != 105", 99, false},
        {L"!(version == 3)", 3, false},
        {L"!(version == 3)", 4, true},
        {L"version == 1 || version == 2", 2, true},
        {L"1 || 0 && 0", 0, true}, // && binds tighter
        {L"(1 || 0) && 0", 0, false},
        {L"version<=5&&version>=5", 5, true},
        {L"version > 2", 3, true},
        {L"7", 0, true},
        {L"0", 0, false},
        {L"!!version", 9, true},
        {L"  version\t==\r\n10  ", 10, true},
        {L"", 0, false},
        {L"system.exec(\"calc\")", 0, false},
        {L"version < 120; evil()", 0, false},
        {L"versionx < 1", 0, false},
        {L"version = 1", 1, false},
        {L"(version == 1", 1, false},
        {L"version == 1)", 1, false},
        {L"99999999999999999999 > 1", 0, false},
        {L"-1 < version", 0, false},
        {L"version < 0x10", 0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KovaraGL::EvaluateVersionCondition(c.m_pwszText, c.m_nVersion), c.m_bResult)
            << std::wstring(c.m_pwszText).c_str() << " with " << c.m_nVersion;
    // Deep nesting ends as false, not in a stack overflow.
    std::wstring deep(100000, L'(');
    deep += L"1";
    EXPECT_FALSE(KovaraGL::EvaluateVersionCondition(deep.c_str(), 0));
    EXPECT_FALSE(KovaraGL::EvaluateVersionCondition(std::wstring(100000, L'!').c_str(), 0));
}

// What a listener was told.
class RecordingListener : public KGLVersionDownloader::DownloadListener
{
public:
    void OnBeginFile(const wchar_t *, int nIndex, int nCount, uint64_t nDone, uint64_t nTotal, const wchar_t *pwszName,
                     const wchar_t *, const wchar_t *) override
    {
        m_begins.push_back(std::to_wstring(nIndex) + L"/" + std::to_wstring(nCount) + L" " + std::to_wstring(nDone) +
                           L"/" + std::to_wstring(nTotal) + L" " + pwszName);
    }
    void OnEndFile() override { ++m_nEnds; }
    int OnProgress(uint64_t nDone, uint64_t) override
    {
        ++m_nProgress;
        return nDone > 0 ? m_nAbortAfterBlock : 0;
    }
    void OnError(const wchar_t *pwszText) override { m_errors.push_back(pwszText); }

    std::vector<std::wstring> m_begins;
    std::vector<std::wstring> m_errors;
    int m_nEnds = 0;
    int m_nProgress = 0;
    int m_nAbortAfterBlock = 0;
};

class DownloaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_root = AppsTest::TempPath(L"downloader_" + std::to_wstring(m_nNext++));
        m_dest = m_root + L"\\dest";
        m_src = m_root + L"\\src";
        CreateDirectoryW(m_root.c_str(), nullptr);
        CreateDirectoryW(m_dest.c_str(), nullptr);
        CreateDirectoryW(m_src.c_str(), nullptr);
        m_downloader.SetListener(&m_listener);
    }
    void TearDown() override { AppsTest::RemoveTree(m_root); }

    static bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
    static Bytes Text(const char *psz) { return Bytes(psz, psz + strlen(psz)); }

    // Files of the destination folder whose names end with the suffix.
    std::vector<std::wstring> Leftovers()
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW((m_dest + L"\\*").c_str(), &data);
        if (hFind == INVALID_HANDLE_VALUE)
            return names;
        do
        {
            const std::wstring name = data.cFileName;
            if (name.find(L".tmp") != std::wstring::npos ||
                (name.size() > 4 && name[name.size() - 4] == L'.' && iswdigit(name.back())))
                names.push_back(name);
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
        return names;
    }

    // Writes the list (the body of `versions`) beside the sources and loads
    // it.
    void LoadList(const std::string &packages)
    {
        const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<versions>" + packages + "</versions>";
        AppsTest::WriteBytes(m_root + L"\\list.xml", Bytes(text.begin(), text.end()));
        ASSERT_EQ(m_downloader.LoadVersionList((m_root + L"\\list.xml").c_str()), 0);
    }
    KXMLDocument *FirstPackage()
    {
        KSystem::KArray<KXMLDocument *> packages;
        if (m_downloader.SelectPackages(packages, 1) < 1)
            return nullptr;
        return packages[0];
    }
    int Download() { return m_downloader.DownloadPackage(FirstPackage(), m_dest.c_str()); }

    std::wstring m_root, m_dest, m_src;
    KGLVersionDownloader m_downloader;
    RecordingListener m_listener;
    static int m_nNext;
};
int DownloaderTest::m_nNext = 0;

// "123456789" has the standard check value CBF43926.
const char kCheckFile[] =
    "<package condition=\"1\" display_name=\"P\"><file path=\"sub\\a.dat\" url=\"src/a.bin\" size=\"9\" "
    "crc32=\"CBF43926\"/></package>";

TEST_F(DownloaderTest, SelectionFollowsTheConditions)
{
    LoadList("<package condition=\"version &lt; 120\" version=\"1\"/>"
             "<package condition=\"system.exec(&quot;calc&quot;)\" version=\"2\"/>"
             "<package condition=\"version &gt;= 100 &amp;&amp; version != 105\" version=\"3\"/>"
             "<other condition=\"1\"/>"
             "<package condition=\"!(version == 3)\" version=\"4\"/>");
    struct Case
    {
        int64_t m_nVersion;
        std::vector<int> m_versions;
    };
    const Case cases[] = {{3, {1}}, {100, {1, 3, 4}}, {105, {1, 4}}, {200, {3, 4}}};
    for (const Case &c : cases)
    {
        KSystem::KArray<KXMLDocument *> packages;
        const int n = m_downloader.SelectPackages(packages, c.m_nVersion);
        std::vector<int> versions;
        for (uint32_t i = 0; i < packages.GetLength(); ++i)
            versions.push_back(static_cast<int>(packages[i]->GetAttrInteger(L"version")));
        EXPECT_EQ(versions, c.m_versions) << "version " << c.m_nVersion;
        EXPECT_EQ(n, static_cast<int>(c.m_versions.size()));
    }

    LoadList("<package condition=\"0\"/><package/>");
    KSystem::KArray<KXMLDocument *> none;
    EXPECT_EQ(m_downloader.SelectPackages(none, 1), 0);
    const std::string noVersions = "<list><package condition=\"1\"/></list>";
    AppsTest::WriteBytes(m_root + L"\\other.xml", Bytes(noVersions.begin(), noVersions.end()));
    ASSERT_EQ(m_downloader.LoadVersionList((m_root + L"\\other.xml").c_str()), 0);
    EXPECT_EQ(m_downloader.SelectPackages(none, 1), 0);
}

TEST_F(DownloaderTest, PackageInfoSumsTheFiles)
{
    LoadList("<package condition=\"1\" version=\"7\" display_name=\"Fix\" description=\"D\">"
             "<file path=\"a\" size=\"10\"/><note/><file path=\"b\" size=\"5\"/><file path=\"c\"/></package>");
    KGLVersionDownloader::PackageInfo info;
    KGLVersionDownloader::GetPackageInfo(FirstPackage(), info);
    EXPECT_EQ(info.m_nVersion, 7);
    EXPECT_EQ(Str(info.m_strDisplayName), L"Fix");
    EXPECT_EQ(Str(info.m_strDescription), L"D");
    EXPECT_EQ(info.m_nFileCount, 3u);
    EXPECT_EQ(info.m_nTotalSize, 15u);
}

TEST_F(DownloaderTest, DownloadReplacesAndLogs)
{
    AppsTest::WriteBytes(m_src + L"\\a.bin", Text("123456789"));
    LoadList(kCheckFile);
    ASSERT_EQ(Download(), 0);
    EXPECT_EQ(AppsTest::ReadBytes(m_dest + L"\\sub\\a.dat"), Text("123456789"));
    EXPECT_TRUE(Leftovers().empty());
    EXPECT_FALSE(m_downloader.HasPendingReplacements());
    EXPECT_NE(KovaraGL::KGLSetupFileManager::FindFile(
                  m_downloader.GetSetupLog().GetDirectory((m_dest + L"\\sub").c_str()), L"a.dat"),
              nullptr);
    ASSERT_EQ(m_listener.m_begins.size(), 1u);
    EXPECT_EQ(m_listener.m_begins[0], L"0/1 0/9 a");
    EXPECT_EQ(m_listener.m_nEnds, 1);
}

TEST_F(DownloaderTest, FailuresLeaveNothingAndSayWhy)
{
    struct Case
    {
        const char *m_pszName;
        const char *m_pszFile; // the `file` element
        Bytes m_content;
        std::wstring m_error;
    };
    const Case cases[] = {
        {"crc differs", "<file path=\"a.dat\" url=\"src/a.bin\" crc32=\"CBF43927\"/>", Text("123456789"),
         L"CRC が一致しません。"},
        {"no crc on content", "<file path=\"a.dat\" url=\"src/a.bin\"/>", Text("123456789"), L"CRC が一致しません。"},
        {"declared size larger", "<file path=\"a.dat\" url=\"src/a.bin\" size=\"10\" crc32=\"CBF43926\"/>",
         Text("123456789"), L"src/a.bin をダウンロードできませんでした"},
        {"missing source", "<file path=\"a.dat\" url=\"src/none.bin\"/>", Bytes(),
         L"src/none.bin をダウンロードできませんでした"},
        {"climbing path", "<file path=\"..\\a.dat\" url=\"src/a.bin\" crc32=\"CBF43926\"/>", Text("123456789"),
         L"..\\a.dat を生成できませんでした"},
        {"drive path", "<file path=\"C:\\a.dat\" url=\"src/a.bin\" crc32=\"CBF43926\"/>", Text("123456789"),
         L"C:\\a.dat を生成できませんでした"},
        {"rooted path", "<file path=\"\\a.dat\" url=\"src/a.bin\" crc32=\"CBF43926\"/>", Text("123456789"),
         L"\\a.dat を生成できませんでした"},
        {"climbing url", "<file path=\"a.dat\" url=\"../x/src/a.bin\" crc32=\"CBF43926\"/>", Text("123456789"),
         L"../x/src/a.bin をダウンロードできませんでした"},
        {"file url", "<file path=\"a.dat\" url=\"file:///C:/windows/win.ini\"/>", Bytes(),
         L"file:///C:/windows/win.ini をダウンロードできませんでした"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.m_pszName);
        AppsTest::WriteBytes(m_src + L"\\a.bin", c.m_content);
        AppsTest::WriteBytes(m_dest + L"\\a.dat", Text("old"));
        AppsTest::WriteBytes(m_root + L"\\a.dat", Text("outside"));
        m_listener.m_errors.clear();
        // A first good file, so that a failure must also take its
        // temporary away.
        LoadList(std::string("<package condition=\"1\"><file path=\"first.dat\" url=\"src/first.bin\"/>") +
                 c.m_pszFile + "</package>");
        AppsTest::WriteBytes(m_src + L"\\first.bin", Bytes());
        EXPECT_EQ(Download(), 1);
        EXPECT_EQ(AppsTest::ReadBytes(m_dest + L"\\a.dat"), Text("old"));
        EXPECT_EQ(AppsTest::ReadBytes(m_root + L"\\a.dat"), Text("outside"));
        EXPECT_FALSE(Exists(m_dest + L"\\first.dat"));
        EXPECT_TRUE(Leftovers().empty());
        ASSERT_EQ(m_listener.m_errors.size(), 1u);
        EXPECT_EQ(m_listener.m_errors[0], c.m_error);
    }
}

TEST_F(DownloaderTest, EmptyFileNeedsNoCRC)
{
    AppsTest::WriteBytes(m_src + L"\\a.bin", Bytes());
    LoadList("<package condition=\"1\"><file path=\"a.dat\" url=\"src/a.bin\" size=\"0\"/></package>");
    EXPECT_EQ(Download(), 0);
    EXPECT_TRUE(Exists(m_dest + L"\\a.dat"));
}

TEST_F(DownloaderTest, ProgressAnswerStopsAfterTheBlock)
{
    AppsTest::WriteBytes(m_src + L"\\big.bin", Bytes(3 * 65536, 7));
    LoadList("<package condition=\"1\"><file path=\"big.dat\" url=\"src/big.bin\"/></package>");
    m_listener.m_nAbortAfterBlock = 2;
    EXPECT_EQ(Download(), 2);
    EXPECT_EQ(m_listener.m_nProgress, 2); // the start and the first block
    EXPECT_FALSE(Exists(m_dest + L"\\big.dat"));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DownloaderTest, FileInUseStaysPendingWithTheOldContent)
{
    AppsTest::WriteBytes(m_src + L"\\a.bin", Text("123456789"));
    AppsTest::WriteBytes(m_dest + L"\\sub\\a.dat", Text("old"));
    CreateDirectoryW((m_dest + L"\\sub").c_str(), nullptr);
    AppsTest::WriteBytes(m_dest + L"\\sub\\a.dat", Text("old"));
    AppsTest::WriteBytes(m_dest + L"\\sub\\a.dat.tmp", Text("someone's"));
    LoadList(kCheckFile);

    // Held the way a running program holds its files: others may read it
    // and even delete it, but the name stays taken while it is open.
    const std::wstring target = m_dest + L"\\sub\\a.dat";
    HANDLE hHeld = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    const int nResult = Download();
    const bool bPending = m_downloader.HasPendingReplacements();
    const int nWhileHeld = m_downloader.RetryReplacement();
    CloseHandle(hHeld);

    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(AppsTest::ReadBytes(m_dest + L"\\sub\\a.dat.tmp"), Text("someone's"));
    if (bPending)
    {
        // The system refused the replacement: the old file is still there
        // and the new one waits under the next free name.
        EXPECT_EQ(nWhileHeld, 5);
        ASSERT_EQ(m_downloader.GetPendingReplacements().size(), 1u);
        EXPECT_EQ(Str(m_downloader.GetPendingReplacements()[0].m_strTemporary), target + L".000");
        EXPECT_EQ(AppsTest::ReadBytes(target), Text("old"));
        EXPECT_EQ(m_downloader.RetryReplacement(), 0);
    }
    EXPECT_EQ(AppsTest::ReadBytes(target), Text("123456789"));
    EXPECT_FALSE(m_downloader.HasPendingReplacements());
}

TEST_F(DownloaderTest, LockedDestinationRetriesUntilReleased)
{
    AppsTest::WriteBytes(m_src + L"\\a.bin", Text("123456789"));
    CreateDirectoryW((m_dest + L"\\sub").c_str(), nullptr);
    const std::wstring target = m_dest + L"\\sub\\a.dat";
    AppsTest::WriteBytes(target, Text("old"));
    LoadList(kCheckFile);
    HANDLE hHeld = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hHeld, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Download(), 0);
    EXPECT_TRUE(m_downloader.HasPendingReplacements());
    EXPECT_EQ(m_downloader.RetryReplacement(), 5);
    CloseHandle(hHeld);
    EXPECT_EQ(AppsTest::ReadBytes(target), Text("old"));
    EXPECT_EQ(m_downloader.RetryReplacement(), 0);
    EXPECT_EQ(AppsTest::ReadBytes(target), Text("123456789"));
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DownloaderTest, DiscardDeletesTheTemporaries)
{
    AppsTest::WriteBytes(m_src + L"\\a.bin", Text("123456789"));
    CreateDirectoryW((m_dest + L"\\sub").c_str(), nullptr);
    const std::wstring target = m_dest + L"\\sub\\a.dat";
    AppsTest::WriteBytes(target, Text("old"));
    LoadList(kCheckFile);
    HANDLE hHeld = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(Download(), 0);
    m_downloader.DiscardReplacement();
    CloseHandle(hHeld);
    EXPECT_FALSE(m_downloader.HasPendingReplacements());
    EXPECT_FALSE(Exists(target + L".tmp"));
    EXPECT_EQ(AppsTest::ReadBytes(target), Text("old"));
}

TEST_F(DownloaderTest, RenameListRoundTrip)
{
    KGLVersionDownloader source;
    KXMLDocument list;
    KXMLDocument *pList = list.GetOrAddElement(L"list");
    KXMLDocument *pRename = pList->CreateNode();
    pRename->SetTag(L"rename");
    pRename->SetAttribute(L"old", L"C:\\App\\a.dat.tmp");
    pRename->SetAttribute(L"new", L"C:\\App\\a.dat");
    pList->AddChildNode(pRename);
    KXMLDocument *pOther = pList->CreateNode();
    pOther->SetTag(L"note");
    pList->AddChildNode(pOther);
    ASSERT_EQ(source.LoadRenameList(pList), 0);
    ASSERT_EQ(source.LoadRenameList(pList), 0);
    const std::wstring path = m_root + L"\\rename.xml";
    ASSERT_EQ(source.SaveRenameList(path.c_str()), 0);

    KXMLDocument saved;
    ASSERT_EQ(saved.LoadFile(path.c_str(), nullptr), 0);
    KGLVersionDownloader loaded;
    ASSERT_EQ(loaded.LoadRenameList(saved.GetChild(L"list")), 0);
    ASSERT_EQ(loaded.GetPendingReplacements().size(), 2u);
    for (const auto &entry : loaded.GetPendingReplacements())
    {
        EXPECT_EQ(Str(entry.m_strTemporary), L"C:\\App\\a.dat.tmp");
        EXPECT_EQ(Str(entry.m_strDestination), L"C:\\App\\a.dat");
    }
    // Appending keeps what the element holds.
    loaded.AppendRenameList(pList);
    EXPECT_EQ(pList->GetChildCount(), 4u);
    EXPECT_EQ(Str(pList->GetChildAt(3)->GetAttrString(L"new")), L"C:\\App\\a.dat");
}

TEST_F(DownloaderTest, OversizedListsAreRefused)
{
    std::string files;
    for (uint32_t i = 0; i <= KGLVersionDownloader::MaxListEntries; ++i)
        files += "<file/>";
    const std::string text = "<versions><package condition=\"1\">" + files + "</package></versions>";
    AppsTest::WriteBytes(m_root + L"\\list.xml", Bytes(text.begin(), text.end()));
    EXPECT_NE(m_downloader.LoadVersionList((m_root + L"\\list.xml").c_str()), 0);

    KXMLDocument list;
    KXMLDocument *pList = list.GetOrAddElement(L"list");
    for (uint32_t i = 0; i <= KGLVersionDownloader::MaxListEntries; ++i)
    {
        KXMLDocument *pRename = pList->CreateNode();
        pRename->SetTag(L"rename");
        pList->AddChildNode(pRename);
    }
    EXPECT_NE(m_downloader.LoadRenameList(pList), 0);
    EXPECT_FALSE(m_downloader.HasPendingReplacements());

    KXMLDocument longList;
    KXMLDocument *pLong = longList.GetOrAddElement(L"list");
    KXMLDocument *pRename = pLong->CreateNode();
    pRename->SetTag(L"rename");
    pRename->SetAttribute(L"new", std::wstring(40000, L'a').c_str());
    pLong->AddChildNode(pRename);
    EXPECT_NE(m_downloader.LoadRenameList(pLong), 0);
    EXPECT_FALSE(m_downloader.HasPendingReplacements());
}

TEST(VersionDownloaderSource, URLsStayOnTheListsServer)
{
    struct Case
    {
        const wchar_t *m_pwszList;
        const wchar_t *m_pwszURL;
        const wchar_t *m_pwszSource; // empty: refused
    };
    const Case cases[] = {
        {L"http://127.0.0.1:8080/up/list.xml", L"files/a.bin", L"http://127.0.0.1:8080/up/files/a.bin"},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8080/other/a.bin",
         L"http://127.0.0.1:8080/other/a.bin"},
        {L"http://Example.com/list.xml", L"HTTP://example.COM:80/a.bin", L"HTTP://example.COM:80/a.bin"},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8081/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"https://127.0.0.1:8080/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://evil.example/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8080@evil.example/a.bin", L""},
        // The fetcher reads the authority up to the first '/': what stands
        // before '\\', '?' or '#' is not the host it reaches, and blanks or
        // control units in the port are refused outright.
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8080\\@evil.example/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8080?@evil.example/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8080#@evil.example/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:8080\\a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml",
         L"http://127.0.0.1:808\x17"
         L"0/a.bin",
         L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1:808 0/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"http://127.0.0.1: 8080/a.bin", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"file:///C:/windows/win.ini", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"C:\\windows\\win.ini", L""},
        {L"http://127.0.0.1:8080/up/list.xml", L"//evil.example/a.bin", L""},
        {L"https://example.com/list.xml", L"https://example.com:443/a.bin", L"https://example.com:443/a.bin"},
        {L"C:\\lists\\list.xml", L"files\\a.bin", L"C:\\lists\\files\\a.bin"},
        {L"C:\\lists\\list.xml", L"..\\secret.bin", L""},
        {L"C:\\lists\\list.xml", L"http://127.0.0.1/a.bin", L""},
        {L"C:\\lists\\list.xml", L"C:\\secret.bin", L""},
        {L"C:\\lists\\list.xml", L"", L""},
    };
    for (const Case &c : cases)
    {
        const KSystem::KString strSource = KGLVersionDownloader::ResolveSourceURL(c.m_pwszList, c.m_pwszURL);
        std::wstring source = Str(strSource);
        for (wchar_t &ch : source)
            if (ch == L'/' && std::wstring(c.m_pwszList).find(L"://") == std::wstring::npos)
                ch = L'\\';
        EXPECT_EQ(source, c.m_pwszSource) << std::wstring(c.m_pwszURL).c_str();
    }
}

} // namespace
