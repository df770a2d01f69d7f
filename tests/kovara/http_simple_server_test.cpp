// The simple HTTP server on a port the system chooses: start and stop, a
// port in use, the base answer, a derived answer with a body, the
// Content-Length rewrite, the request time limit against a silent client,
// Wine's WinINet as an independent client, and bad input (random bytes,
// over-long request lines, endless headers) after which it goes on serving.
#include "win32/kovara/ksys_http_simple_server.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "tests/kovara/socket_test_support.h"
#include "tests/support/scripted_connection.h"
#include "win32/kovara/ksys_sync_socket.h"

#include <wininet.h>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using KSystem::KHttpSimpleServer;
using KSystem::KObjectArray;
using KSystem::KString;
using KSystem::KSyncSocket;
using SocketTest::Exchange;

namespace {

const char kBaseAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

// A request time limit for the cases that do not test it: a request that
// ends is served at once, but on a loaded machine the client's thread may
// start sending long after the server has accepted the connection.
const uint32_t kPatientLimit = 120000;

std::string Narrow(const KString &str)
{
    std::string strOut;
    for (uint32_t i = 0; i < str.GetLength(); ++i)
        strOut += static_cast<char>(str[i]);
    return strOut;
}

// Answers "/missing" with 404 and a 5-byte body, anything else with a small
// HTML page, and keeps what the last request said.
class DerivedServer : public KHttpSimpleServer
{
public:
    ~DerivedServer() { Stop(); }

    Response *CreateResponse(KSyncSocket *, const KString &strMethod, const KString &strPath,
                             KObjectArray<KString> &arrayLines) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strMethod = Narrow(strMethod);
            m_strPath = Narrow(strPath);
            m_lines.clear();
            for (uint32_t i = 0; i < arrayLines.GetLength(); ++i)
                m_lines.push_back(Narrow(*arrayLines.GetAt(i)));
        }
        Response *pResponse = new Response;
        if (strPath == L"/missing")
        {
            pResponse->m_nStatus = 404;
            pResponse->AddHeaderLine(L"X-Test: yes   ");
            pResponse->SetBody("gone!", 5);
        }
        else
        {
            pResponse->AddHeaderLine(L"Content-Type: text/html");
            pResponse->AddHeaderLine(L"Content-Length: 999");
            pResponse->SetBody("<p>hi</p>", 9);
        }
        return pResponse;
    }

    // Counts the requests whose connection has been answered and closed.
    void OnRequest(KSyncSocket *pConnection, const KString &strMethod, const KString &strPath,
                   KObjectArray<KString> &arrayLines) override
    {
        KHttpSimpleServer::OnRequest(pConnection, strMethod, strPath, arrayLines);
        ++m_nServed;
    }

    std::atomic<int> m_nServed{0};
    std::mutex m_mutex;
    std::string m_strMethod, m_strPath;
    std::vector<std::string> m_lines;
};

class HttpSimpleServer : public ThreadTest::LibraryStarted<>
{
};

TEST_F(HttpSimpleServer, StartsOnceAndStopsOnce)
{
    KHttpSimpleServer server;
    EXPECT_EQ(0, server.GetPort());
    EXPECT_EQ(1, server.Stop());
    ASSERT_EQ(0, server.Start(0));
    EXPECT_TRUE(server.IsRunning());
    EXPECT_GT(server.GetPort(), 0);
    EXPECT_EQ(1, server.Start(0));
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ(1, server.Stop());
    EXPECT_FALSE(server.IsRunning());
    EXPECT_EQ(0, server.GetPort());
    // Started again after Stop, it serves again.
    server.SetRequestTimeLimit(kPatientLimit);
    ASSERT_EQ(0, server.Start(0));
    EXPECT_EQ(kBaseAnswer, Exchange(server.GetPort(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(0, server.Stop());
}

TEST_F(HttpSimpleServer, APortInUseLeavesTheServerStopped)
{
    KHttpSimpleServer first, second;
    ASSERT_EQ(0, first.Start(0));
    EXPECT_EQ(1, second.Start(first.GetPort()));
    EXPECT_FALSE(second.IsRunning());
    EXPECT_EQ(1, second.Stop());
    EXPECT_EQ(0, first.Stop());
}

TEST_F(HttpSimpleServer, TheBaseServerAnswersFourLinesAndCloses)
{
    KHttpSimpleServer server;
    server.SetRequestTimeLimit(kPatientLimit);
    ASSERT_EQ(0, server.Start(0));
    EXPECT_EQ(kBaseAnswer,
              Exchange(server.GetPort(), "GET /index.html HTTP/1.0\r\nHost: localhost\r\nAccept: */*\r\n\r\n"));
    // A request that names a body or asks to keep the connection is still
    // answered once and closed.
    EXPECT_EQ(kBaseAnswer, Exchange(server.GetPort(), "POST /x HTTP/1.1\nConnection: keep-alive\n\n"));
    server.Stop();
}

TEST_F(HttpSimpleServer, ADerivedServerAnswersWithItsStatusLinesAndBody)
{
    DerivedServer server;
    server.SetRequestTimeLimit(kPatientLimit);
    ASSERT_EQ(0, server.Start(0));
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nX-Test: yes\r\nContent-Length: 5\r\n\r\ngone!",
              Exchange(server.GetPort(), "GET  /missing   HTTP/1.1\r\nHost: here  \r\nX-Empty:\r\n\r\n"));
    {
        std::lock_guard<std::mutex> lock(server.m_mutex);
        EXPECT_EQ("GET", server.m_strMethod);
        EXPECT_EQ("/missing", server.m_strPath);
        EXPECT_EQ((std::vector<std::string>{"Host: here", "X-Empty:"}), server.m_lines);
    }
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\n\r\n<p>hi</p>",
              Exchange(server.GetPort(), "GET / HTTP/1.1\r\n\r\n"));
    // UTF-8 in the request line reaches the server decoded.
    Exchange(server.GetPort(), "GET /\xE3\x81\x82 HTTP/1.1\r\n\r\n");
    {
        std::lock_guard<std::mutex> lock(server.m_mutex);
        ASSERT_EQ(2u, server.m_strPath.size());
        EXPECT_EQ(static_cast<char>(0x42), server.m_strPath[1]); // U+3042, narrowed
    }
    server.Stop();
}

TEST_F(HttpSimpleServer, ContentLengthRewriteTakesTheExactNameOnly)
{
    struct Case
    {
        std::vector<const wchar_t *> lines;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{}, {"Content-Length: 5"}},
        {{L"Content-Length:77", L"Content-Length: 88"}, {"Content-Length: 5", "Content-Length: 88"}},
        {{L"content-length: 9", L"X: 1"}, {"content-length: 9", "X: 1", "Content-Length: 5"}},
        {{L"Content-Lengthy: 9"}, {"Content-Lengthy: 9", "Content-Length: 5"}},
        {{L"Content-Length : 9"}, {"Content-Length : 9", "Content-Length: 5"}},
    };
    for (const Case &c : cases)
    {
        KHttpSimpleServer::Response response;
        EXPECT_EQ(200, response.m_nStatus);
        for (const wchar_t *pwsz : c.lines)
            response.AddHeaderLine(pwsz);
        response.SetContentLength(L"5");
        std::vector<std::string> lines;
        for (uint32_t i = 0; i < response.m_arrayHeaderLines.GetLength(); ++i)
            lines.push_back(Narrow(*response.m_arrayHeaderLines.GetAt(i)));
        EXPECT_EQ(c.expected, lines);
    }

    KHttpSimpleServer::Response response;
    response.AddHeaderLine(L"content-type: a");
    response.AddHeaderLine(L"Content-Type: \t text/plain");
    response.AddHeaderLine(L"Content-Type: second");
    KString strValue(L"untouched");
    EXPECT_TRUE(response.FindHeaderValue(L"Content-Type", strValue));
    EXPECT_EQ("text/plain", Narrow(strValue));
    strValue = L"untouched";
    EXPECT_FALSE(response.FindHeaderValue(L"Content", strValue));
    EXPECT_FALSE(response.FindHeaderValue(L"Host", strValue));
    EXPECT_EQ("untouched", Narrow(strValue));
}

TEST_F(HttpSimpleServer, ASilentClientIsDroppedAtTheTimeLimit)
{
    KHttpSimpleServer server;
    server.SetRequestTimeLimit(300);
    ASSERT_EQ(0, server.Start(0));
    // One client says nothing, one stops in the middle of its head: each is
    // closed unanswered once its time is up.
    KSystem::KSocket silent;
    ASSERT_TRUE(SocketTest::ConnectTo(silent, server.GetPort()));
    EXPECT_EQ("", Exchange(server.GetPort(), "GET / HTTP/1.1\r\nHost: x", false));
    EXPECT_EQ("", SocketTest::ReceiveAll(silent));
    // A client that drips its head, a byte every 50 ms, so that no single
    // read waits as long as the limit: the limit holds for the whole
    // request, so the server drops the client while it is still dripping.
    // A server that limited each read alone would keep it until the drip
    // stops, which it does only long past the limit.
    KSystem::KSocket drip;
    ASSERT_TRUE(SocketTest::ConnectTo(drip, server.GetPort()));
    std::string strAnswer = "(none)";
    std::atomic<bool> bEnded{false};
    std::thread reader([&] {
        strAnswer = SocketTest::ReceiveAll(drip);
        bEnded = true;
    });
    const uint64_t nGiveUp = KSystem::GetMilliseconds() + 30000;
    bool bDropped = false;
    while (!bDropped && KSystem::GetMilliseconds() < nGiveUp)
    {
        bDropped = bEnded || drip.Send("G", 1) != 1;
        if (!bDropped)
            KSystem::Sleep(50);
    }
    reader.join();
    EXPECT_TRUE(bDropped) << "a client that kept dripping was served past the time limit";
    EXPECT_EQ("", strAnswer);

    // A pending Stop waits for a silent client no longer than the limit.
    KSystem::KSocket pending;
    ASSERT_TRUE(SocketTest::ConnectTo(pending, server.GetPort()));
    KSystem::Sleep(50);
    EXPECT_EQ(0, server.Stop());
    EXPECT_EQ("", SocketTest::ReceiveAll(pending));
}

// One GET through WinINet: the status, the named headers and the body.
struct WinInetAnswer
{
    DWORD dwStatus = 0;
    std::string strContentType, strContentLength, strBody;
    bool bOk = false;
};

WinInetAnswer FetchWithWinInet(int nPort, const wchar_t *pwszPath)
{
    WinInetAnswer answer;
    HINTERNET hSession = ::InternetOpenW(L"nolvix-test", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (hSession == nullptr)
        return answer;
    HINTERNET hConnect = ::InternetConnectW(hSession, L"127.0.0.1", static_cast<INTERNET_PORT>(nPort), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET hRequest = hConnect == nullptr
                             ? nullptr
                             : ::HttpOpenRequestW(hConnect, L"GET", pwszPath, nullptr, nullptr, nullptr,
                                                  INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    if (hRequest != nullptr && ::HttpSendRequestW(hRequest, nullptr, 0, nullptr, 0))
    {
        DWORD dwSize = sizeof(answer.dwStatus);
        ::HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &answer.dwStatus, &dwSize,
                         nullptr);
        auto query = [&](DWORD dwInfo, std::string &strOut) {
            wchar_t wsz[256] = {};
            DWORD dwBytes = sizeof(wsz) - sizeof(wchar_t);
            if (::HttpQueryInfoW(hRequest, dwInfo, wsz, &dwBytes, nullptr))
                for (const wchar_t *p = wsz; *p != 0; ++p)
                    strOut += static_cast<char>(*p);
        };
        query(HTTP_QUERY_CONTENT_TYPE, answer.strContentType);
        query(HTTP_QUERY_CONTENT_LENGTH, answer.strContentLength);
        char buffer[1024];
        DWORD dwRead = 0;
        while (::InternetReadFile(hRequest, buffer, sizeof(buffer), &dwRead) && dwRead != 0)
            answer.strBody.append(buffer, dwRead);
        answer.bOk = true;
    }
    if (hRequest != nullptr)
        ::InternetCloseHandle(hRequest);
    if (hConnect != nullptr)
        ::InternetCloseHandle(hConnect);
    ::InternetCloseHandle(hSession);
    return answer;
}

TEST_F(HttpSimpleServer, WinInetFetchesTheBaseAnswerAndADerivedBody)
{
    KHttpSimpleServer base;
    ASSERT_EQ(0, base.Start(0));
    const WinInetAnswer empty = FetchWithWinInet(base.GetPort(), L"/");
    ASSERT_TRUE(empty.bOk);
    EXPECT_EQ(200u, empty.dwStatus);
    EXPECT_EQ("text/plain", empty.strContentType);
    EXPECT_EQ("0", empty.strContentLength);
    EXPECT_EQ("", empty.strBody);
    base.Stop();

    DerivedServer derived;
    ASSERT_EQ(0, derived.Start(0));
    const WinInetAnswer page = FetchWithWinInet(derived.GetPort(), L"/page");
    ASSERT_TRUE(page.bOk);
    // The answer names no "Connection: close", so WinINet keeps the
    // connection for the next request unless it has seen the server close
    // it; the server closes it only after the answer, which on a loaded
    // machine can be well after WinINet has read all of it.
    EXPECT_TRUE(ThreadTest::WaitUntil([&] { return derived.m_nServed.load() == 1; }, kPatientLimit));
    EXPECT_EQ(200u, page.dwStatus);
    EXPECT_EQ("text/html", page.strContentType);
    EXPECT_EQ("9", page.strContentLength);
    EXPECT_EQ("<p>hi</p>", page.strBody);
    const WinInetAnswer missing = FetchWithWinInet(derived.GetPort(), L"/missing");
    ASSERT_TRUE(missing.bOk);
    EXPECT_EQ(404u, missing.dwStatus);
    EXPECT_EQ("gone!", missing.strBody);
    {
        std::lock_guard<std::mutex> lock(derived.m_mutex);
        EXPECT_EQ("GET", derived.m_strMethod);
        EXPECT_EQ("/missing", derived.m_strPath);
    }
    derived.Stop();
}

TEST_F(HttpSimpleServer, BadInputIsDroppedOrAnsweredAndServingGoesOn)
{
    KHttpSimpleServer server;
    server.SetRequestTimeLimit(kPatientLimit);
    ASSERT_EQ(0, server.Start(0));
    const int nPort = server.GetPort();
    auto answered = [](const std::string &strAnswer) {
        return strAnswer.empty() || strAnswer == kBaseAnswer;
    };

    uint32_t nSeed = 0x5EED1234u;
    for (int nCase = 0; nCase < 6; ++nCase)
    {
        std::string strNoise(200 + nCase * 700, 0);
        for (char &c : strNoise)
        {
            nSeed = nSeed * 1664525u + 1013904223u;
            c = static_cast<char>(nSeed >> 24);
        }
        // Some with a line feed at the end, so that the head can end.
        if (nCase % 2 == 0)
            strNoise += "\n\n";
        EXPECT_TRUE(answered(Exchange(nPort, strNoise))) << "noise case " << nCase;
    }

    // Endless headers: more lines than a head may hold.
    std::string strHeaders = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 1200; ++i)
        strHeaders += "X-Header: value\r\n";
    strHeaders += "\r\n";
    EXPECT_EQ("", Exchange(nPort, strHeaders));

    // And the server still serves.
    EXPECT_EQ(kBaseAnswer, Exchange(nPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(0, server.Stop());
}

// The bounds of a request head, over a connection whose bytes are all
// queued ahead (the network adds nothing to what is tested here).
TEST_F(HttpSimpleServer, AHeadPastItsBoundsIsDroppedUnanswered)
{
    const std::string strLong(KSyncSocket::MaxLineLength + 100, 'A');
    const std::string strValue(60000, 'v');
    std::string strManyLines, strMaxLines, strBigHead;
    for (uint32_t i = 0; i <= KHttpSimpleServer::MaxHeaderLines; ++i)
        strManyLines += "X: 1\r\n";
    for (uint32_t i = 0; i < KHttpSimpleServer::MaxHeaderLines; ++i)
        strMaxLines += "X: 1\r\n";
    for (int i = 0; i < 5; ++i)
        strBigHead += "X-Big: " + strValue + "\r\n";
    struct Case
    {
        const char *pszName;
        std::string strRequest;
        bool bAnswered;
    };
    const Case cases[] = {
        {"request line without line feed", "GET /" + strLong, false},
        {"request line past the bound", "GET /" + strLong + " HTTP/1.1\r\n\r\n", false},
        {"header line past the bound", "GET / HTTP/1.1\r\nX: " + strLong + "\r\n\r\n", false},
        {"too many header lines", "GET / HTTP/1.1\r\n" + strManyLines + "\r\n", false},
        {"head past its byte bound", "GET / HTTP/1.1\r\n" + strBigHead + "\r\n", false},
        {"as many header lines as allowed", "GET / HTTP/1.1\r\n" + strMaxLines + "\r\n", true},
        {"a line just below the bound", "GET /" + std::string(KSyncSocket::MaxLineLength - 20, 'b') + " HTTP/1.1\n\n",
         true},
        {"a head that ends with the bytes", "GET / HTTP/1.1\r\nHost: x", true},
        {"nothing at all", "", true},
    };
    for (const Case &c : cases)
    {
        KHttpSimpleServer server;
        std::string strAnswer;
        server.OnConnection(new ScriptedConnection(c.strRequest.data(), static_cast<uint32_t>(c.strRequest.size()),
                                                   strAnswer));
        EXPECT_EQ(c.bAnswered ? std::string(kBaseAnswer) : std::string(), strAnswer) << c.pszName;
    }
}

} // namespace
