// The HTTP opener and the "http://" and "https://" schemes against a
// loopback server: a GET through the engine's routing, a path without a
// scheme, an error status that opens nothing, the opener's empty answers,
// and the default Internet session over start-up and shut-down.
#include "win32/kovara/ksys_http_file_opener.h"

#include "common/kovara/ksys_url_opener.h"
#include "tests/support/kovara/http_test_server.h"
#include "tests/kovara/thread_test_support.h"
#include "win32/kovara/ksys_http_file.h"
#include "win32/kovara/ksys_internet_file.h"
#include "win32/kovara/ksys_internet_session.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using HttpTest::TestServer;
using KSystem::KFileInterface;
using KSystem::KHttpFileOpener;
using KSystem::KVirtualURLOpener;

namespace {

std::string ReadAll(KFileInterface *pFile)
{
    std::string strAll;
    char buffer[256];
    for (uint32_t n; (n = pFile->Read(buffer, sizeof(buffer))) != 0;)
        strAll.append(buffer, n);
    return strAll;
}

class HttpFileOpener : public ThreadTest::LibraryStarted<>
{
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }
    TestServer m_server;
};

TEST_F(HttpFileOpener, TheSchemesOpenAGetThroughRouting)
{
    for (const wchar_t *pwszScheme : {L"http://", L"HTTPS://"})
    {
        const int index = KSystem::g_defURLOpener.FindScheme((std::wstring(pwszScheme) + L"h/").c_str());
        ASSERT_GT(index, KSystem::g_defURLOpener.FindScheme(L"file://x"));
        const KVirtualURLOpener::SCHEME_ENTRY *pEntry = KSystem::g_defURLOpener.GetEntry(index);
        EXPECT_EQ((uint32_t)KVirtualURLOpener::schemeOnline, pEntry->nFlags);
        KSystem::KOffsetFileOpener *pOffset = KSystem::TypedCast<KSystem::KOffsetFileOpener>(pEntry->pOpener);
        ASSERT_NE(nullptr, pOffset);
        KHttpFileOpener *pHttp = KSystem::TypedCast<KHttpFileOpener>(pOffset->GetOpener());
        ASSERT_NE(nullptr, pHttp);
        EXPECT_STREQ("KHttpFileOpener", pHttp->GetClassName());
    }

    std::unique_ptr<KFileInterface> pFile(KSystem::OpenFile(m_server.URL("/a.txt").c_str(), KSystem::KFileOpener::openRead));
    ASSERT_NE(nullptr, pFile);
    EXPECT_NE(nullptr, KSystem::TypedCast<KSystem::KHttpFile>(pFile.get()));
    EXPECT_NE(nullptr, KSystem::TypedCast<KSystem::KInternetFile>(pFile.get()));
    EXPECT_EQ(sizeof(HttpTest::kTextBody) - 1, pFile->GetLength());
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(pFile.get()));
    EXPECT_EQ("/a.txt", m_server.Last().path);

    // An error page is not content; an empty success is.
    const int nBefore = m_server.Count();
    EXPECT_EQ(nullptr, KSystem::OpenFile(m_server.URL("/missing").c_str(), KSystem::KFileOpener::openRead));
    EXPECT_EQ(nBefore + 1, m_server.Count());
    EXPECT_EQ(nullptr, KSystem::OpenFile(m_server.URL("/status/503").c_str(), KSystem::KFileOpener::openRead));
    // A final redirection status (none to follow) is no content either.
    for (const char *pszStatus : {"/status/300", "/status/302", "/status/304"})
        EXPECT_EQ(nullptr, KSystem::OpenFile(m_server.URL(pszStatus).c_str(), KSystem::KFileOpener::openRead))
            << pszStatus;
    std::unique_ptr<KFileInterface> pEmpty(KSystem::OpenFile(m_server.URL("/status/204").c_str(), 0));
    ASSERT_NE(nullptr, pEmpty);
    EXPECT_EQ("", ReadAll(pEmpty.get()));
}

TEST_F(HttpFileOpener, APathWithoutSchemeIsHttpAndTheOpenerHoldsNothing)
{
    KHttpFileOpener opener;
    const std::wstring strPath = L"127.0.0.1:" + std::to_wstring(m_server.GetPort()) + L"/a.txt";
    // Opening for writing still performs a GET.
    std::unique_ptr<KFileInterface> pFile(opener.OpenFile(strPath.c_str(), KSystem::KFileOpener::openWrite));
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ("GET", m_server.Last().method);
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(pFile.get()));
    EXPECT_EQ(nullptr, opener.OpenFile(L"", 0));

    EXPECT_FALSE(opener.IsExistingFile(strPath.c_str()));
    KSystem::FILE_STATE state = {};
    EXPECT_EQ(1, opener.QueryFileState(strPath.c_str(), &state));
    KSystem::KObjectArray<KSystem::KString> names;
    names.Add(new KSystem::KString(L"kept"));
    opener.ListFiles(names, strPath.c_str());
    opener.ListDirectories(names, strPath.c_str());
    EXPECT_EQ(1u, names.GetLength());
    EXPECT_EQ(1, opener.RemoveFile(strPath.c_str()));
}

TEST(HttpFileOpenerStartup, StartUpMakesTheDefaultSessionAndShutDownDeletesIt)
{
    ASSERT_EQ(KSystem::TlsNotAllocated, KSystem::g_tlsThread);
    EXPECT_EQ(nullptr, KSystem::KInternetSession::GetDefaultSession());
    KSystem::Initialize();
    KSystem::KInternetSession *pSession = KSystem::KInternetSession::GetDefaultSession();
    ASSERT_NE(nullptr, pSession);
    EXPECT_NE(nullptr, pSession->GetHandle());
    EXPECT_GE(KSystem::g_defURLOpener.FindScheme(L"https://x"), 0);
    KSystem::Finalize();
    EXPECT_EQ(nullptr, KSystem::KInternetSession::GetDefaultSession());
    EXPECT_EQ(-1, KSystem::g_defURLOpener.FindScheme(L"http://x"));
}

} // namespace
