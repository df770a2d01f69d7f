// The WinINet session and file against a loopback server: GET and POST
// exchanges with their queries, header order and replacement, the order
// rules of Connect and SendRequest, a response without a length, the 8-bit
// call path, an https request reaching the server as TLS, the session list
// and status notifications, and cookies.
#include "win32/kovara/ksys_internet_file.h"

#include "win32/kovara/ksys_http_file.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/http_test_server.h"
#include "tests/support/kovara/platform_kind.h"
#include "tests/kovara/thread_test_support.h"
#include "win32/kovara/ksys_internet_session.h"
#include "win32/kovara/ksys_startup.h"

#include <wininet.h>

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

using HttpTest::FirstBytesServer;
using HttpTest::Narrow;
using HttpTest::TestServer;
using KSystem::KInternetFile;
using KSystem::KInternetSession;
using KSystem::KString;

namespace {

// Reads until Read returns 0 and gives back what came before it. A zero means the end of the body,
// but a closed file returns it too, so a broken read shows up as a shorter string and not as an
// error; the callers notice it by comparing with the full expected text.
std::string ReadAll(KSystem::KInputStream &stream)
{
    std::string strAll;
    char buffer[1024];
    for (;;)
    {
        // A read may bring fewer bytes than the buffer holds, so just the n bytes reported are
        // appended. Appending by count also keeps zero bytes inside a body.
        const uint32_t n = stream.Read(buffer, sizeof(buffer));
        if (n == 0)
            return strAll;
        strAll.append(buffer, n);
    }
}

// Gives the position of the first line that IsHeader accepts for the name, or npos if there is
// none. npos is no valid index. Comparing two positions tells in which order the headers arrived.
size_t IndexOfLine(const std::vector<std::string> &lines, const char *pszName)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (HttpTest::IsHeader(lines[i], pszName))
            return i;
    return std::string::npos;
}

// Exposes the shared port reading.
struct PortProbe : KInternetFile
{
    using KInternetFile::PortNumber;
};

// GoogleTest builds a new fixture for each test, so the request that Last() returns and the
// answers set with SetRaw never carry over from one test to another.
class InternetFile : public ThreadTest::LibraryStarted<>
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no request is tried against
    // a server that did not start.
    void SetUp() override { ASSERT_TRUE(m_server.Start()); }
    TestServer m_server;
};

TEST_F(InternetFile, AGetAnswersItsQueriesAndBody)
{
    ASSERT_NE(nullptr, KInternetSession::GetDefaultSession());
    EXPECT_TRUE(KInternetSession::UsesWideCalls());
    KInternetFile file;
    // One call takes the file all the way to the answer: the queries work straight after it, and
    // the separate Connect and SendRequest further down return 1 because both steps are already
    // done.
    ASSERT_EQ(0, file.Request(m_server.URL("/a.txt").c_str(), nullptr, nullptr, -1, nullptr, 1));
    int32_t nStatus = 0;
    EXPECT_EQ(0, file.QueryStatusCode(nStatus));
    EXPECT_EQ(200, nStatus);
    uint64_t nLength = 0;
    EXPECT_EQ(0, file.QueryContentLength(nLength));
    // sizeof counts the terminating zero of the text, which is not part of the body, hence the
    // minus 1.
    EXPECT_EQ(sizeof(HttpTest::kTextBody) - 1, nLength);
    EXPECT_EQ(nLength, file.GetLength());
    KString str;
    EXPECT_EQ(0, file.QueryContentType(str));
    EXPECT_EQ("text/plain; charset=\"utf-8\"", Narrow(str));
    // The type query returns the whole header value with its parameter and quotes; the charset
    // query cuts out the parameter's value and drops the quotes, so charset="utf-8" gives utf-8.
    EXPECT_EQ(0, file.QueryContentCharset(str));
    EXPECT_EQ("utf-8", Narrow(str));
    str = L"kept";
    EXPECT_EQ(1, file.QueryContentTransferEncoding(str));
    KSystem::KDateTime date = {};
    EXPECT_EQ(0, file.QueryContentDate(date));
    // The date is Sunday, 6 November 1994, 08:49:37. Months count from 1 and weekdays from 0 for
    // Sunday, so the Monday in the next query has weekday 1.
    EXPECT_EQ(1994, date.m_nYear);
    EXPECT_EQ(11, date.m_nMonth);
    EXPECT_EQ(6, date.m_nDay);
    EXPECT_EQ(0, date.m_nDayOfWeek);
    EXPECT_EQ(8, date.m_nHour);
    EXPECT_EQ(49, date.m_nMinute);
    EXPECT_EQ(37, date.m_nSecond);
    // This header differs from the first date in day, weekday and second, so a query that read the
    // wrong header would fail here.
    EXPECT_EQ(0, file.QueryContentLastModified(date));
    EXPECT_EQ(7, date.m_nDay);
    EXPECT_EQ(1, date.m_nDayOfWeek);
    EXPECT_EQ(11, date.m_nSecond);
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(file));
    EXPECT_EQ("GET", m_server.Last().method);
    EXPECT_EQ("/a.txt", m_server.Last().path);
    // The file is used once until its handles are closed.
    EXPECT_EQ(1, file.Connect(0));
    EXPECT_EQ(1, file.SendRequest());
    // Closing the handles drops the answer, so reads give 0 bytes and queries 1, but the request
    // itself is kept: Connect and SendRequest fetch the same body again without a new SetRequest.
    file.CloseHandles();
    EXPECT_EQ(0u, file.Read(&nStatus, 1));
    EXPECT_EQ(1, file.QueryStatusCode(nStatus));
    EXPECT_EQ(0, file.Connect(0));
    EXPECT_EQ(0, file.SendRequest());
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(file));
}

TEST_F(InternetFile, APostSendsItsBodyAndHeadersInNameOrder)
{
    KInternetFile file;
    // The method is written in lower case on purpose for two checks: it still counts as a POST
    // that may carry a body, and it reaches the server exactly as written.
    ASSERT_EQ(0, file.SetRequest(m_server.URL("/echo").c_str(), L"post"));
    EXPECT_EQ(0, file.AddHeader(L"User-Agent: first"));
    // A second header of the same name replaces the first, so the server must see nolvix-test. The
    // two calls after it are refused with 1, one for a line without a colon and one for null, and
    // leave the headers already added as they were.
    EXPECT_EQ(0, file.AddHeader(L"User-Agent: nolvix-test"));
    EXPECT_EQ(1, file.AddHeader(L"no colon here"));
    EXPECT_EQ(1, file.AddHeader(nullptr));
    // Added after User-Agent but expected before it at the server, which shows that the headers go
    // out sorted by name and not in the order of the calls.
    EXPECT_EQ(0, file.AddHeader(L"Content-Type: text/plain"));
    // A length of -1 takes the text up to its terminating zero: "abc" makes 3 bytes, which the
    // Content-Length check below confirms.
    EXPECT_EQ(0, file.SetSendData("abc", -1));
    ASSERT_EQ(0, file.Connect(0));
    ASSERT_EQ(0, file.SendRequest());
    int32_t nStatus = 0;
    EXPECT_EQ(0, file.QueryStatusCode(nStatus));
    EXPECT_EQ(200, nStatus);
    const std::string strEcho = ReadAll(file);
    const TestServer::Request request = m_server.Last();
    EXPECT_EQ("post", request.method);
    EXPECT_EQ("abc", request.body);
    EXPECT_NE(std::string::npos, strEcho.find("\n\nabc"));
    const size_t nType = IndexOfLine(request.lines, "Content-Type");
    const size_t nAgent = IndexOfLine(request.lines, "User-Agent");
    ASSERT_NE(std::string::npos, nType);
    ASSERT_NE(std::string::npos, nAgent);
    EXPECT_LT(nType, nAgent);
    EXPECT_EQ("User-Agent: nolvix-test", request.lines[nAgent]);
    ASSERT_NE(std::string::npos, IndexOfLine(request.lines, "Content-Length"));
    EXPECT_EQ("Content-Length: 3", request.lines[IndexOfLine(request.lines, "Content-Length")]);

    // A text body in UTF-8 through the shared sequence.
    KInternetFile text;
    ASSERT_EQ(0, text.SetRequest(m_server.URL("/echo").c_str(), L"POST"));
    // Three characters become five bytes: each accented letter takes two (C3 A9) and the t takes
    // one.
    EXPECT_EQ(0, text.SetSendText(L"\u00E9t\u00E9", 1));
    ASSERT_EQ(0, text.Connect(0));
    ASSERT_EQ(0, text.SendRequest());
    ReadAll(text);
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", m_server.Last().body);

    // A body is for POST only.
    KInternetFile get;
    ASSERT_EQ(0, get.SetRequest(m_server.URL("/echo").c_str(), L"GET"));
    // The refused body must leave no trace: the request can still be sent, and it carries no
    // Content-Length.
    EXPECT_EQ(1, get.SetSendData("abc", 3));
    ASSERT_EQ(0, get.Connect(0));
    ASSERT_EQ(0, get.SendRequest());
    ReadAll(get);
    EXPECT_EQ(std::string::npos, IndexOfLine(m_server.Last().lines, "Content-Length"));
}

TEST_F(InternetFile, OrderRulesAndAResponseWithoutLength)
{
    KInternetFile file;
    // The steps have a fixed order: SetRequest, Connect, SendRequest. This one comes with no
    // request set, the next SendRequest comes before Connect, and after that Connect and
    // SendRequest are each repeated; every such call returns 1 without spoiling the steps that
    // follow.
    EXPECT_EQ(1, file.SendRequest());
    EXPECT_EQ(1, file.SetRequest(L"127.0.0.1/a.txt", L"GET"));
    // With no Content-Length in the head, the closing of the connection marks the end of the body.
    m_server.SetRaw("/nolength", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nbody bytes");
    ASSERT_EQ(0, file.SetRequest(m_server.URL("/nolength").c_str(), L"GET"));
    EXPECT_EQ(1, file.SendRequest());
    ASSERT_EQ(0, file.Connect(0));
    EXPECT_EQ(1, file.Connect(0));
    ASSERT_EQ(0, file.SendRequest());
    EXPECT_EQ(1, file.SendRequest());
    uint64_t nLength = 5;
    EXPECT_EQ(1, file.QueryContentLength(nLength));
    // An unknown length is reported as the value with all bits set and not as 0, so that it cannot
    // be taken for an empty body.
    EXPECT_EQ(~(uint64_t)0, file.GetLength());
    EXPECT_EQ("body bytes", ReadAll(file));
    // Writing to a GET request is refused by WinINet.
    EXPECT_EQ(0u, file.Write("x", 1));
    EXPECT_EQ(0u, KInternetFile().Write("x", 1));
    // The caller owns the duplicate and deletes it through the interface pointer.
    KSystem::KFileInterface *pCopy = file.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_TRUE(pCopy->IsKindOf(&KInternetFile::m_RuntimeClass));
    EXPECT_EQ(~(uint64_t)0, pCopy->GetLength());
    delete pCopy;

    // The text must be a port number as a whole, apart from blanks around it: " 81 " gives 81, but
    // "80a" gives the default 443 and not 80. Empty text, a negative number and 70000, which is
    // above the largest port 65535, fall back to the default too.
    const struct
    {
        const wchar_t *port;
        int expected;
    } ports[] = {{L"", 443}, {L"8080", 8080}, {L"80a", 443}, {L" 81 ", 81}, {L"-1", 443}, {L"70000", 443}};
    for (const auto &c : ports)
        EXPECT_EQ(c.expected, PortProbe::PortNumber(KString(c.port), 443)) << Narrow(KString(c.port));
}

TEST_F(InternetFile, TheEightBitPathAnswersAlike)
{
    // Declared first, so the switch to 8-bit calls is in force before the session is opened.
    // Locals are destroyed in reverse order, so the files go before the session they point to, and
    // the session goes before the switch.
    PlatformKind kind(KSystem::platformBeforeXP);
    ASSERT_FALSE(KInternetSession::UsesWideCalls());
    KInternetSession session;
    ASSERT_EQ(0, session.Open());
    KInternetFile file;
    file.SetSession(&session);
    ASSERT_EQ(0, file.Request(m_server.URL("/a.txt").c_str(), L"agent8", nullptr, 0, nullptr, 0));
    KString str;
    EXPECT_EQ(0, file.QueryContentType(str));
    EXPECT_EQ("text/plain; charset=\"utf-8\"", Narrow(str));
    int32_t nStatus = 0;
    EXPECT_EQ(0, file.QueryStatusCode(nStatus));
    EXPECT_EQ(200, nStatus);
    KSystem::KDateTime date = {};
    EXPECT_EQ(0, file.QueryContentDate(date));
    EXPECT_EQ(1994, date.m_nYear);
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(file));
    EXPECT_EQ("User-Agent: agent8", m_server.Last().lines[IndexOfLine(m_server.Last().lines, "User-Agent")]);

    KInternetFile post;
    post.SetSession(&session);
    // No header is added here, so the form Content-Type checked below comes from Request itself
    // when it is given body data.
    ASSERT_EQ(0, post.Request(m_server.URL("/echo").c_str(), nullptr, "x=1", 3, nullptr, 0));
    ReadAll(post);
    EXPECT_EQ("x=1", m_server.Last().body);
    const std::vector<std::string> lines = m_server.Last().lines;
    ASSERT_NE(std::string::npos, IndexOfLine(lines, "Content-Type"));
    EXPECT_EQ("Content-Type: application/x-www-form-urlencoded; charset=utf-8",
              lines[IndexOfLine(lines, "Content-Type")]);
}

TEST_F(InternetFile, AnHttpsRequestOpensTlsOnTheURLPort)
{
    // This server does not complete a TLS handshake, so SendRequest has to fail. What counts is
    // the first byte it received: a plain request would start with the letter G (0x47).
    FirstBytesServer raw;
    ASSERT_EQ(0, raw.Start(0));
    KInternetFile file;
    const std::wstring strURL = L"https://127.0.0.1:" + std::to_wstring(raw.GetPort()) + L"/a.txt";
    ASSERT_EQ(0, file.SetRequest(strURL.c_str(), L"GET"));
    ASSERT_EQ(0, file.Connect(1));
    EXPECT_EQ(1, file.SendRequest());
    const std::string strFirst = raw.First();
    ASSERT_FALSE(strFirst.empty());
    EXPECT_EQ(0x16, (unsigned char)strFirst[0]); // a TLS handshake record
}

// Keeps what the callback reports for the test to check. The getters return copies made under the
// lock, so a notification that arrives meanwhile cannot change a vector while it is being read.
class RecordingSession : public KInternetSession
{
public:
    void OnStatusCallback(uintptr_t nContext, uint32_t nStatus, void *, uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Both values are added under one lock, so entries with the same index belong to the same
        // notification.
        m_statuses.push_back(nStatus);
        m_contexts.push_back(nContext);
    }
    std::vector<uint32_t> Statuses()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }
    std::vector<uintptr_t> Contexts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_contexts;
    }
    KInternetSession *Next() const { return m_pisNext; }
    KInternetSession *Previous() const { return m_pisPrev; }

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_statuses;
    std::vector<uintptr_t> m_contexts;
};

TEST_F(InternetFile, StatusNotificationsReachTheirSession)
{
    RecordingSession closed;
    // A session that is not open cannot join the list. The null head also shows that no other
    // session, such as the default one, is listed at this point, which the checks of the head
    // below rely on.
    EXPECT_EQ(1, closed.SetStatusCallback(true));
    EXPECT_EQ(nullptr, KInternetSession::m_pisFirst);

    RecordingSession first, second;
    ASSERT_EQ(0, first.Open());
    ASSERT_EQ(0, second.Open());
    ASSERT_EQ(0, first.SetStatusCallback(true));
    ASSERT_EQ(0, second.SetStatusCallback(true));
    EXPECT_EQ(0, second.SetStatusCallback(true)); // already listed: stays where it is
    // A session joins at the front, so after first and then second the list reads second, first.
    EXPECT_EQ(&second, KInternetSession::m_pisFirst);
    EXPECT_EQ(&first, second.Next());
    EXPECT_EQ(&second, first.Previous());

    KInternetFile file;
    file.SetSession(&first);
    ASSERT_EQ(0, file.Request(m_server.URL("/a.txt").c_str(), nullptr, nullptr, 0, nullptr, 0));
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(file));
    file.CloseHandles();
    const std::vector<uint32_t> statuses = first.Statuses();
    EXPECT_FALSE(statuses.empty());
    // WinINet reports the new connection with the session's handle.
    bool bCreated = false;
    for (uint32_t n : statuses)
        bCreated = bCreated || n == INTERNET_STATUS_HANDLE_CREATED;
    EXPECT_TRUE(bCreated);
    // The context handed to the callback is the address of the file that made the request.
    for (uintptr_t n : first.Contexts())
        EXPECT_EQ((uintptr_t)&file, n);
    // The second session is listed as well, yet hears nothing: a notification goes to the session
    // the request belongs to and not to the whole list.
    EXPECT_TRUE(second.Statuses().empty());

    // Leaving the list joins the neighbours.
    EXPECT_EQ(0, second.SetStatusCallback(false));
    EXPECT_EQ(&first, KInternetSession::m_pisFirst);
    EXPECT_EQ(nullptr, first.Previous());
    // Closing a session also takes it off the list; asking to leave afterwards returns 1.
    first.Close();
    EXPECT_EQ(nullptr, KInternetSession::m_pisFirst);
    EXPECT_EQ(1, first.SetStatusCallback(false));
}

TEST_F(InternetFile, SessionOptionsGoToTheHandle)
{
    KInternetSession session;
    uint32_t nTimeout = 0, nLength = sizeof(nTimeout);
    EXPECT_EQ(1, session.QueryOption(INTERNET_OPTION_CONNECT_TIMEOUT, &nTimeout, nullptr));
    ASSERT_EQ(0, session.Open());
    uint32_t nSet = 12345;
    EXPECT_EQ(0, session.SetOption(INTERNET_OPTION_CONNECT_TIMEOUT, &nSet, sizeof(nSet), 0));
    nLength = sizeof(nTimeout);
    // The length goes in as the size of the buffer and comes back as the number of bytes stored,
    // here 4.
    EXPECT_EQ(0, session.QueryOption(INTERNET_OPTION_CONNECT_TIMEOUT, &nTimeout, &nLength));
    EXPECT_EQ(12345u, nTimeout);
    EXPECT_EQ(sizeof(nTimeout), nLength);
    // Opening again replaces the handle.
    ASSERT_EQ(0, session.Open());
    EXPECT_NE(nullptr, session.GetHandle());
    session.Close();
    EXPECT_EQ(nullptr, session.GetHandle());
}

TEST_F(InternetFile, CookiesRoundTrip)
{
    // The process id makes the host name differ between test processes running at the same time,
    // so none can read back a cookie that another has set.
    const std::wstring strURL = L"http://cookie" + std::to_wstring(::GetCurrentProcessId()) + L".test/";
    EXPECT_EQ(0, KInternetSession::SetCookie(strURL.c_str(), L"flavour", L"oat"));
    KString strCookie(L"before");
    EXPECT_EQ(0, KInternetSession::GetCookie(strURL.c_str(), nullptr, strCookie));
    EXPECT_EQ("flavour=oat", Narrow(strCookie));
    {
        PlatformKind kind(KSystem::platformBeforeXP);
        // Reset so that the result of the first lookup cannot satisfy the check of the 8-bit one.
        strCookie = L"before";
        EXPECT_EQ(0, KInternetSession::GetCookie(strURL.c_str(), nullptr, strCookie));
        EXPECT_EQ("flavour=oat", Narrow(strCookie));
    }
    strCookie = L"kept";
    // A lookup that finds no cookie returns 1 and leaves the output string unchanged.
    EXPECT_EQ(1, KInternetSession::GetCookie(L"http://nocookie.test/", nullptr, strCookie));
    EXPECT_EQ("kept", Narrow(strCookie));
}

TEST_F(InternetFile, TheHttpFileForwardsToItsInnerInterface)
{
    KSystem::KHttpFile file;
    ASSERT_NE(nullptr, file.GetInner());
    ASSERT_EQ(0, file.Request(m_server.URL("/a.txt").c_str(), nullptr, nullptr, -1, nullptr, 1));
    int32_t nStatus = 0;
    EXPECT_EQ(0, file.QueryStatusCode(nStatus));
    EXPECT_EQ(200, nStatus);
    EXPECT_EQ(sizeof(HttpTest::kTextBody) - 1, file.GetLength());
    KString str;
    EXPECT_EQ(0, file.QueryContentCharset(str));
    EXPECT_EQ("utf-8", Narrow(str));
    KSystem::KDateTime date = {};
    EXPECT_EQ(0, file.QueryContentLastModified(date));
    EXPECT_EQ(9, date.m_nHour);
    EXPECT_EQ(1, file.QueryContentTransferEncoding(str));
    EXPECT_EQ(HttpTest::kTextBody, ReadAll(*file.GetInputStream()));
    EXPECT_EQ(0u, file.GetOutputStream()->Write("x", 1));

    // Its own classes answer with the handle; the WinINet class with the
    // inner file.
    EXPECT_EQ(&file, file.GetFileInterface());
    EXPECT_STREQ("KSystem::KHttpFile", file.GetClassName());
    EXPECT_TRUE(file.IsKindOf(&KSystem::KHttpFile::m_RuntimeClass));
    EXPECT_TRUE(file.IsKindOf(&KSystem::KFileOpener::m_RuntimeClass));
    EXPECT_TRUE(file.IsKindOf(&KInternetFile::m_RuntimeClass));
    EXPECT_FALSE(file.IsKindOf(&KInternetSession::m_RuntimeClass));
    // The cast names the base that TypedCast must return, since with several bases a base's
    // address may differ from that of the object. The casts that follow reach the input stream and
    // the inner file, and give null for a class that neither the handle nor its inner file has.
    EXPECT_EQ(static_cast<KSystem::KHttpFileInterface *>(&file),
              KSystem::TypedCast<KSystem::KHttpFileInterface>(&file));
    EXPECT_EQ(file.GetInputStream(), KSystem::TypedCast<KSystem::KInputStream>(&file));
    EXPECT_EQ(file.GetInner(), KSystem::TypedCast<KInternetFile>(&file));
    EXPECT_EQ(nullptr, KSystem::TypedCast<KInternetSession>(&file));

    // A duplicate is a new, unconnected request.
    KSystem::KFileInterface *pCopy = file.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    KSystem::KHttpFile *pHttp = KSystem::TypedCast<KSystem::KHttpFile>(pCopy);
    ASSERT_NE(nullptr, pHttp);
    // The copy must have an inner file of its own; with a shared one, the two calls below would
    // act on the original's finished request.
    EXPECT_NE(file.GetInner(), pHttp->GetInner());
    EXPECT_EQ(1, pHttp->QueryStatusCode(nStatus));
    EXPECT_EQ(1, pHttp->SendRequest());
    delete pCopy;

    // Without an inner interface everything fails.
    KSystem::KHttpFile empty(nullptr);
    uint64_t nLength = 0;
    EXPECT_EQ(1, empty.SetRequest(L"http://h/", L"GET"));
    EXPECT_EQ(1, empty.SetSendData("a", 1));
    EXPECT_EQ(1, empty.AddHeader(L"A: b"));
    EXPECT_EQ(1, empty.Connect(0));
    EXPECT_EQ(1, empty.SendRequest());
    EXPECT_EQ(1, empty.QueryContentLength(nLength));
    EXPECT_EQ(1, empty.QueryContentType(str));
    EXPECT_EQ(1, empty.QueryContentDate(date));
    EXPECT_EQ(0u, empty.Read(&nLength, 1));
    EXPECT_EQ(0u, empty.Write("x", 1));
    EXPECT_FALSE(empty.IsKindOf(&KInternetFile::m_RuntimeClass));
}

} // namespace
