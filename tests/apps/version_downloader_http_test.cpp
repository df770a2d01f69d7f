// The version downloader against a loopback HTTP server: the list and its
// files over http, and the sources it must not fetch.
#include "app_test_support.h"

#include "apps/kgl_version_downloader.h"
#include "base/nsl_win32.h"
#include "tests/support/kovara/http_test_server.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using AppsTest::Bytes;
using KovaraGL::KGLVersionDownloader;

namespace {

class Errors : public KGLVersionDownloader::DownloadListener
{
public:
    void OnError(const wchar_t *pwszText) override { m_errors.push_back(pwszText); }
    std::vector<std::wstring> m_errors;
};

class HttpDownloadTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { KSystem::Initialize(); }
    static void TearDownTestSuite() { KSystem::Finalize(); }
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start());
        m_dest = AppsTest::TempPath(L"http_dest_" + std::to_wstring(m_nNext++));
        CreateDirectoryW(m_dest.c_str(), nullptr);
        m_downloader.SetListener(&m_errors);
    }
    void TearDown() override
    {
        DeleteFileW((m_dest + L"\\a.dat").c_str());
        RemoveDirectoryW(m_dest.c_str());
    }
    void Serve(const std::string &path, const std::string &body)
    {
        m_server.SetRaw(path, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(m_server.GetPort()); }
    int DownloadWith(const std::string &file)
    {
        Serve("/up/list.xml",
              "<versions><package condition=\"1\" display_name=\"P\">" + file + "</package></versions>");
        if (m_downloader.LoadVersionList(m_server.URL("/up/list.xml").c_str()) != 0)
            return -1;
        KSystem::KArray<KSystem::KXMLDocument *> packages;
        if (m_downloader.SelectPackages(packages, 1) != 1)
            return -1;
        return m_downloader.DownloadPackage(packages[0], m_dest.c_str());
    }

    HttpTest::TestServer m_server;
    std::wstring m_dest;
    KGLVersionDownloader m_downloader;
    Errors m_errors;
    static int m_nNext;
};
int HttpDownloadTest::m_nNext = 0;

TEST_F(HttpDownloadTest, FilesBesideTheListAndOnItsServer)
{
    Serve("/up/a.bin", "123456789");
    Serve("/other/a.bin", "123456789");
    for (const std::string &url : {std::string("a.bin"), std::string("../other/a.bin"), Origin() + "/other/a.bin"})
    {
        DeleteFileW((m_dest + L"\\a.dat").c_str());
        EXPECT_EQ(DownloadWith("<file path=\"a.dat\" url=\"" + url + "\" size=\"9\" crc32=\"CBF43926\"/>"), 0) << url;
        EXPECT_EQ(AppsTest::ReadBytes(m_dest + L"\\a.dat"), (Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    }
    EXPECT_TRUE(m_errors.m_errors.empty());
}

TEST_F(HttpDownloadTest, RefusedSourcesAndShortTransfers)
{
    Serve("/up/a.bin", "123456789");
    const std::string otherPort = "http://127.0.0.1:" + std::to_string(m_server.GetPort() + 1) + "/up/a.bin";
    const std::string cases[] = {
        "<file path=\"a.dat\" url=\"" + otherPort + "\" crc32=\"CBF43926\"/>",
        "<file path=\"a.dat\" url=\"file:///C:/windows/win.ini\"/>",
        "<file path=\"a.dat\" url=\"a.bin\" size=\"10\" crc32=\"CBF43926\"/>",
        "<file path=\"..\\a.dat\" url=\"a.bin\" crc32=\"CBF43926\"/>",
    };
    for (const std::string &file : cases)
    {
        m_errors.m_errors.clear();
        EXPECT_EQ(DownloadWith(file), 1) << file;
        EXPECT_EQ(m_errors.m_errors.size(), 1u) << file;
        EXPECT_EQ(GetFileAttributesW((m_dest + L"\\a.dat").c_str()), INVALID_FILE_ATTRIBUTES) << file;
    }
}

} // namespace
