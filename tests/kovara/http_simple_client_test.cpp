// The engine's own HTTP client against a loopback server: a GET with its
// queries and Host header, status classes, the version check, chunked
// bodies (extensions, letter case of names and coding), POST through the
// shared sequence, request headers cleared after a send, https refused, and
// bad answers (truncated heads, lines without ':', huge, negative and
// malformed chunk sizes, a server closing mid-body) failing cleanly.
#include "win32/kovara/ksys_http_simple_client.h"

#include "tests/support/kovara/http_test_server.h"
#include "tests/kovara/thread_test_support.h"
#include "win32/kovara/ksys_http_file.h"
#include "win32/kovara/ksys_socket.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using HttpTest::Narrow;
using HttpTest::TestServer;
using KSystem::KHttpSimpleClient;
using KSystem::KString;

namespace {

// Exposes the request table.
struct ProbeClient : KHttpSimpleClient
{
    uint32_t RequestHeaderCount() const { return m_tableRequestHeaders.GetLength(); }
};

std::vector<uint32_t> ReadCounts(KHttpSimpleClient &client, std::string &strBody)
{
    std::vector<uint32_t> counts;
    char buffer[64];
    for (int i = 0; i < 100; ++i)
    {
        const uint32_t n = client.Read(buffer, sizeof(buffer));
        counts.push_back(n);
        strBody.append(buffer, n);
        if (n == 0)
            break;
    }
    return counts;
}

class HttpSimpleClient : public ThreadTest::LibraryStarted<>
{
protected:
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }

    // Connect and send a GET of the path; the result of SendRequest.
    int Get(KHttpSimpleClient &client, const std::string &strPath)
    {
        if (client.SetRequest(m_server.URL(strPath).c_str(), L"GET") != 0 || client.Connect(0) != 0)
            return -1;
        return client.SendRequest();
    }
    // A raw answer at a fresh path, fetched by the client.
    int GetRaw(KHttpSimpleClient &client, const std::string &strAnswer)
    {
        const std::string strPath = "/raw" + std::to_string(++m_nRaw);
        m_server.SetRaw(strPath, strAnswer);
        return Get(client, strPath);
    }

    TestServer m_server;
    int m_nRaw = 0;
};

TEST_F(HttpSimpleClient, AGetAnswersItsQueriesAndSendsOnlyHost)
{
    ProbeClient client;
    int32_t nStatus = 0;
    EXPECT_EQ(1, client.QueryStatusCode(nStatus));
    ASSERT_EQ(0, Get(client, "/a.txt"));
    EXPECT_EQ(0u, client.RequestHeaderCount());
    EXPECT_EQ(0, client.QueryStatusCode(nStatus));
    EXPECT_EQ(200, nStatus);
    uint64_t nLength = 0;
    EXPECT_EQ(0, client.QueryContentLength(nLength));
    EXPECT_EQ(sizeof(HttpTest::kTextBody) - 1, nLength);
    KString str;
    EXPECT_EQ(0, client.QueryContentCharset(str));
    EXPECT_EQ("utf-8", Narrow(str));
    EXPECT_EQ(0, client.QueryHeader(str, L"LAST-modified"));
    EXPECT_EQ("Mon, 07 Nov 1994 09:10:11 GMT", Narrow(str));
    KSystem::KDateTime date = {};
    EXPECT_EQ(0, client.QueryContentDate(date));
    EXPECT_EQ(1994, date.m_nYear);
    EXPECT_EQ(49, date.m_nMinute);
    EXPECT_EQ(0, client.QueryContentLastModified(date));
    EXPECT_EQ(7, date.m_nDay);
    EXPECT_EQ(1, client.QueryContentTransferEncoding(str));
    std::string strBody;
    ReadCounts(client, strBody);
    EXPECT_EQ(HttpTest::kTextBody, strBody);
    const TestServer::Request request = m_server.Last();
    EXPECT_EQ((std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(m_server.GetPort())}), request.lines);

    // Without a port in the URL the Host header is the host alone (sent
    // here on a fresh connection to the test port).
    ASSERT_EQ(0, client.SetRequest(m_server.URL("/a.txt").c_str(), L"GET"));
    ASSERT_EQ(0, client.Connect(0));
    ASSERT_EQ(0, client.SetRequest(L"http://127.0.0.1/a.txt", L"GET"));
    ASSERT_EQ(0, client.SendRequest());
    EXPECT_EQ((std::vector<std::string>{"Host: 127.0.0.1"}), m_server.Last().lines);

    KSystem::KFileInterface *pCopy = client.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_TRUE(pCopy->IsKindOf(&KHttpSimpleClient::m_RuntimeClass));
    EXPECT_EQ(1, static_cast<KHttpSimpleClient *>(pCopy)->QueryStatusCode(nStatus));
    delete pCopy;
    EXPECT_TRUE(client.GetFileInterface()->IsKindOf(&KSystem::KSyncSocket::m_RuntimeClass));
}

TEST_F(HttpSimpleClient, StatusClassesAndTheVersionCheck)
{
    const struct
    {
        int status, result;
    } cases[] = {{101, 6}, {204, 0}, {302, 0}, {404, 3}, {503, 1}};
    for (const auto &c : cases)
    {
        KHttpSimpleClient client;
        EXPECT_EQ(c.result, Get(client, "/status/" + std::to_string(c.status))) << c.status;
        int32_t nStatus = 0;
        EXPECT_EQ(0, client.QueryStatusCode(nStatus));
        EXPECT_EQ(c.status, nStatus);
    }
    KHttpSimpleClient lower;
    EXPECT_EQ(0, GetRaw(lower, "http/1.1 200 OK\r\nContent-Length:   42  \r\n\r\n"));
    uint64_t nLength = 0;
    EXPECT_EQ(0, lower.QueryContentLength(nLength));
    EXPECT_EQ(42u, nLength);
    KHttpSimpleClient old;
    EXPECT_EQ(1, GetRaw(old, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    int32_t nStatus = 0;
    EXPECT_EQ(1, old.QueryStatusCode(nStatus));
    KHttpSimpleClient badLength;
    EXPECT_EQ(0, GetRaw(badLength, "HTTP/1.1 200 OK\r\nContent-Length: 4x\r\n\r\n"));
    EXPECT_EQ(1, badLength.QueryContentLength(nLength));

    // https is not spoken: no connection is made.
    KHttpSimpleClient secure;
    const int nBefore = m_server.Count();
    ASSERT_EQ(0, secure.SetRequest((L"https://127.0.0.1:" + std::to_wstring(m_server.GetPort()) + L"/").c_str(), L"GET"));
    EXPECT_EQ(1, secure.Connect(0));
    EXPECT_EQ(nBefore, m_server.Count());
}

TEST_F(HttpSimpleClient, ChunkedBodiesAreDecoded)
{
    const char *const heads[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\ncontent-type: text/x\r\n\r\n",
    };
    for (const char *pszHead : heads)
    {
        KHttpSimpleClient client;
        ASSERT_EQ(0, GetRaw(client, std::string(pszHead) + "5\r\nhello\r\n3;name=\"v\"\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n"));
        std::string strBody;
        EXPECT_EQ((std::vector<uint32_t>{5, 3, 0}), ReadCounts(client, strBody)) << pszHead;
        EXPECT_EQ("helloabc", strBody);
        EXPECT_FALSE(client.HasBodyError());
    }
    KHttpSimpleClient typed;
    ASSERT_EQ(0, GetRaw(typed, std::string(heads[1]) + "0\r\n\r\n"));
    KString str;
    EXPECT_EQ(0, typed.QueryContentType(str));
    EXPECT_EQ("text/x", Narrow(str));

    // A chunk larger than one piece arrives whole, piece by piece.
    const std::string strLarge(200000, 'q');
    KHttpSimpleClient large;
    char szSize[16];
    std::snprintf(szSize, sizeof(szSize), "%X\r\n", (unsigned)strLarge.size());
    ASSERT_EQ(0, GetRaw(large, std::string(heads[0]) + szSize + strLarge + "\r\n0\r\n\r\n"));
    std::string strBody;
    char buffer[70000];
    for (uint32_t n; (n = large.Read(buffer, sizeof(buffer))) != 0;)
        strBody.append(buffer, n);
    EXPECT_EQ(strLarge, strBody);
}

TEST_F(HttpSimpleClient, BadAnswersFailCleanly)
{
    KString str;
    KHttpSimpleClient truncated;
    EXPECT_EQ(1, GetRaw(truncated, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nno colon line\r\n"));
    EXPECT_EQ(0, truncated.QueryContentType(str));
    EXPECT_EQ("text/plain", Narrow(str));
    KHttpSimpleClient empty;
    EXPECT_EQ(1, GetRaw(empty, ""));

    KHttpSimpleClient skipped;
    EXPECT_EQ(0, GetRaw(skipped, "HTTP/1.1 200 OK\r\nno colon line\r\nX-A: 1\r\n\r\n"));
    EXPECT_EQ(0, skipped.QueryHeader(str, L"x-a"));
    EXPECT_EQ("1", Narrow(str));

    // Sizes that cannot be a chunk fail the request instead of ending the
    // body quietly; a huge one reserves nothing and ends with the
    // connection.
    const char *const sizes[] = {"FFFFFFFF\r\nabc", "-5\r\nabcde\r\n0\r\n\r\n", "zz\r\n", "FFFFFFFFFFFFFFFFFF\r\n", ""};
    for (const char *pszSize : sizes)
    {
        KHttpSimpleClient client;
        EXPECT_EQ(1, GetRaw(client, std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + pszSize))
            << pszSize;
        EXPECT_TRUE(client.HasBodyError()) << pszSize;
        // What arrived of a chunk is delivered, then the body ends.
        std::string strBody;
        const std::vector<uint32_t> counts = ReadCounts(client, strBody);
        EXPECT_EQ(0u, counts.back()) << pszSize;
        EXPECT_LE(strBody.size(), 3u) << pszSize;
    }

    // The server closes in the middle of the second chunk.
    KHttpSimpleClient cut;
    ASSERT_EQ(0, GetRaw(cut, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc"));
    std::string strBody;
    EXPECT_EQ((std::vector<uint32_t>{5, 3, 0}), ReadCounts(cut, strBody));
    EXPECT_TRUE(cut.HasBodyError());
}

TEST_F(HttpSimpleClient, TheHeadIsBounded)
{
    // As many header lines as a head may have, and one more.
    for (const int nLines : {1000, 1001})
    {
        std::string strAnswer = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < nLines; ++i)
            strAnswer += "X-H" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        KHttpSimpleClient client;
        EXPECT_EQ(nLines == 1000 ? 0 : 1, GetRaw(client, strAnswer + "\r\n")) << nLines;
        KString str;
        EXPECT_EQ(0, client.QueryHeader(str, L"X-H999")) << nLines;
        EXPECT_EQ("999", Narrow(str));
    }
    // A status line of 64 KiB without its line end.
    KHttpSimpleClient client;
    EXPECT_EQ(1, GetRaw(client, "HTTP/1.1 200 " + std::string(65536, 'x') + "\r\n\r\n"));
}

TEST_F(HttpSimpleClient, ASilentServerEndsTheRequestAtTheReceiveTimeLimit)
{
    KHttpSimpleClient client;
    EXPECT_EQ(30000u, client.GetReceiveTimeLimit());
    client.SetReceiveTimeLimit(200);
    KHttpSimpleClient *pCopy = static_cast<KHttpSimpleClient *>(client.Duplicate());
    EXPECT_EQ(200u, pCopy->GetReceiveTimeLimit());
    delete pCopy;

    // The system completes the connection; nobody ever accepts it or answers.
    KSystem::KSocket listener;
    ASSERT_EQ(0, listener.Create(0, KSystem::KSocket::kindStream, L"127.0.0.1"));
    ASSERT_EQ(0, listener.Listen(5));
    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(listener.GetLocalPort()) + L"/silent";
    ASSERT_EQ(0, client.SetRequest(url.c_str(), L"GET"));
    ASSERT_EQ(0, client.Connect(0));
    std::atomic<int> nResult{-1};
    std::thread sender([&] { nResult = client.SendRequest(); });
    // A client that waited for ever would fail here, not hang the run: the
    // listener's end then resets the connection.
    const bool fEnded = ThreadTest::WaitUntil([&] { return nResult != -1; });
    if (!fEnded)
        listener.Close();
    sender.join();
    EXPECT_TRUE(fEnded);
    EXPECT_EQ(1, nResult.load());
    int32_t nStatus = 0;
    EXPECT_EQ(1, client.QueryStatusCode(nStatus));
}

TEST_F(HttpSimpleClient, APostThroughTheSharedSequenceAndAnHttpFile)
{
    KSystem::KHttpFile file(new KHttpSimpleClient);
    EXPECT_NE(nullptr, KSystem::TypedCast<KHttpSimpleClient>(&file));
    ASSERT_EQ(0, file.Request(m_server.URL("/echo").c_str(), L"client/1", "k=v", 3, L"text/plain", 0));
    const TestServer::Request request = m_server.Last();
    EXPECT_EQ("POST", request.method);
    EXPECT_EQ("k=v", request.body);
    EXPECT_EQ((std::vector<std::string>{"Content-Length: 3", "Content-Type: text/plain",
                                        "Host: 127.0.0.1:" + std::to_string(m_server.GetPort()),
                                        "User-Agent: client/1"}),
              request.lines);
    uint64_t nLength = 0;
    EXPECT_EQ(0, file.QueryContentLength(nLength));
    std::string strEcho(nLength, 0);
    uint32_t nDone = 0;
    while (nDone < nLength)
    {
        const uint32_t n = file.Read(&strEcho[nDone], (uint32_t)(nLength - nDone));
        if (n == 0)
            break;
        nDone += n;
    }
    EXPECT_EQ(nLength, nDone);
    EXPECT_EQ("POST /echo\n", strEcho.substr(0, 11));
    EXPECT_EQ("\n\nk=v", strEcho.substr(strEcho.size() - 5));
}

} // namespace
