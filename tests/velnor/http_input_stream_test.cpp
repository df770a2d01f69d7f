// HttpInputStream against the loopback server: the requests the members
// send (verbs, headers, bodies from memory and from text), the answers
// they query (status, length, content type and charset, transfer encoding,
// dates as Date values), the body through the inherited InputStream
// members, bodies from memory kept inside their pointer's window, an HTTPS
// URL going out over TLS, and the checks of this.
#include "snippet_fixture.h"

#include "tests/support/kovara/http_test_server.h"
#include "velnor/system/vn_date.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <string>

namespace VelnorTest {

namespace {

// Puts a request's lines into one text, each ended by a newline, for the failure messages.
std::string Joined(const std::vector<std::string> &lines)
{
    std::string str;
    for (const std::string &line : lines)
        str += line + "\n";
    return str;
}

// Compares the whole line, so the header's name, spacing and value must all match exactly.
bool HasLine(const HttpTest::TestServer::Request &request, const std::string &strLine)
{
    return std::find(request.lines.begin(), request.lines.end(), strLine) != request.lines.end();
}

// Looks for the header by name alone, whatever its value, which is what a check for absence needs.
bool HasHeader(const HttpTest::TestServer::Request &request, const char *pszName)
{
    for (const std::string &line : request.lines)
        if (HttpTest::IsHeader(line, pszName))
            return true;
    return false;
}

// Each test gets a server of its own, while the library is started once for the whole suite.
// Scripts reach the server through the "@@" placeholder, and tests then look at Last() and Count()
// to see what arrived.
class HttpInputStreamTest : public SnippetFixture
{
protected:
    // Sockets and the Internet session come with the library's start-up.
    static void SetUpTestSuite() { KSystem::Initialize(); }
    static void TearDownTestSuite() { KSystem::Finalize(); }
    void SetUp() override
    {
        SnippetFixture::SetUp();
        // A server that doesn't start fails here, and the test body is then not run.
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override
    {
        m_server.Stop();
        SnippetFixture::TearDown();
    }
    // The script with every "@@" replaced by the server's base URL.
    std::wstring Script(const std::wstring &strText)
    {
        std::wstring str = strText;
        const std::wstring strBase = m_server.URL("");
        // After each replacement the search goes on behind the inserted URL, so the inserted text
        // is never searched again. "@@/echo" becomes the base URL followed by "/echo".
        for (size_t i = 0; (i = str.find(L"@@", i)) != std::wstring::npos; i += strBase.size())
            str.replace(i, 2, strBase);
        return str;
    }
    // Returns what the script logged: one line for each log call, its values separated by "|". The
    // message of an exception the script doesn't catch goes to pstrException.
    std::wstring Run(const std::wstring &strText, std::wstring *pstrException = nullptr)
    {
        return RunScript(Script(strText).c_str(), pstrException);
    }

    // A fresh object for every test, so request counts and answers set with SetRaw() don't carry
    // over.
    HttpTest::TestServer m_server;
};

} // namespace

// The preamble of the request cases: "p" is a Uint8Pointer over "abcde".
const wchar_t c_wszFiveBytes[] = L"var buffer = new ArrayBuffer(5);\n"
                                 L"var p = new Uint8Pointer(buffer);\n"
                                 L"for (int i = 0; i < 5; i++) p[i] = 0x61 + i;\n"
                                 L"HttpInputStream h = new HttpInputStream();\n";

// Each case appends its calls to the five-byte preamble, runs them against "/echo", and compares
// the request the server received with the expected verb, body and headers.
TEST_F(HttpInputStreamTest, RequestsCarryTheirVerbsHeadersAndBodies)
{
    // With openURL the verb follows from the body: a pointer makes it POST, with the form content
    // type unless another is given. No pointer, or null even with a count of 5, makes it GET
    // without a body. With setRequest the verb is the one passed, or GET when left out.
    static const struct
    {
        // One log statement using "h" and "p" from the preamble. It must log the success of the
        // calls first and the status code second, as the loop compares both.
        const wchar_t *m_pwszCalls;
        const char *m_pszMethod;
        // The exact body expected. In the last case a count of 3 sends only "abc" of the five
        // bytes.
        const char *m_pszBody;
        // A header line the request must hold ("" for none), and a header
        // it must not hold (null for none).
        const char *m_pszLine;
        const char *m_pszAbsent;
    } s_aCases[] = {
        {L"log(h.openURL(\"@@/echo\", \"agent\"), h.queryStatusCode());", "GET", "", "User-Agent: agent",
         "Content-Type"},
        {L"log(h.openURL(\"@@/echo\", \"agent\", p, 5), h.queryStatusCode());", "POST", "abcde",
         "Content-Type: application/x-www-form-urlencoded; charset=utf-8", nullptr},
        {L"log(h.openURL(\"@@/echo\", \"agent\", p, 5, \"text/plain\"), h.queryStatusCode());", "POST", "abcde",
         "Content-Type: text/plain", nullptr},
        {L"log(h.openURL(\"@@/echo\", \"agent\", null, 5), h.queryStatusCode());", "GET", "", "User-Agent: agent",
         "Content-Length"},
        {L"log(h.setRequest(\"@@/echo\") && h.connect() && h.sendRequest(), h.queryStatusCode());", "GET", "", "",
         "Content-Length"},
        {L"log(h.setRequest(\"@@/echo\", \"POST\") && h.setSendURLFormData(\"a=1&b=2\") && h.connect() &&\n"
         L"    h.sendRequest(), h.queryStatusCode());",
         "POST", "a=1&b=2", "Content-Length: 7", nullptr},
        {L"log(h.setRequest(\"@@/echo\", \"POST\") && h.addHeader(\"X-Test: 1\") && h.setSendData(p, 3) &&\n"
         L"    h.connect() && h.sendRequest(), h.queryStatusCode());",
         "POST", "abc", "X-Test: 1", nullptr},
    };
    for (const auto &c : s_aCases)
    {
        EXPECT_EQ(L"true|200\n", Run(std::wstring(c_wszFiveBytes) + c.m_pwszCalls)) << c.m_pwszCalls;
        // Read straight after the run, so it is this case's request and not an earlier one's.
        const HttpTest::TestServer::Request request = m_server.Last();
        EXPECT_EQ(c.m_pszMethod, request.method) << c.m_pwszCalls;
        EXPECT_EQ("/echo", request.path);
        EXPECT_EQ(c.m_pszBody, request.body) << c.m_pwszCalls;
        // An empty string would never equal a header line, so it stands for having nothing to
        // check.
        if (c.m_pszLine[0] != 0)
        {
            EXPECT_TRUE(HasLine(request, c.m_pszLine)) << c.m_pszLine << " in\n" << Joined(request.lines);
        }
        if (c.m_pszAbsent != nullptr)
        {
            EXPECT_FALSE(HasHeader(request, c.m_pszAbsent)) << c.m_pszAbsent << " in\n" << Joined(request.lines);
        }
    }
}

// Reads one plain answer in full through a single object: first the header queries, then the body,
// then the inherited members that can't work on it.
TEST_F(HttpInputStreamTest, AnswersAreQueriedAndTheBodyRead)
{
    // The content type keeps the quotes around its charset, while the charset query returns the
    // bare name. The 0 after the first date is getDay() for a Sunday. The read returns all 13
    // bytes announced by the content length, from 104, an "h", to 10, the newline. After that
    // readLine and skip raise, and available gives 0.
    EXPECT_EQ(L"true|200|13|text/plain; charset=\"utf-8\"|utf-8\n"
              L"1994/11/06 08:49:37.000|0|1994/11/07 09:10:11.000\n"
              L"13|104|10\n"
              L"readLine の this が InputStream ではありません\n"
              L"IOException|シークできません\n"
              L"false|0\n",
              Run(L"HttpInputStream h = new HttpInputStream();\n"
                  L"log(h.openURL(\"@@/a.txt\", null), h.queryStatusCode(), h.queryContentLength(),\n"
                  L"    h.queryContentType(), h.queryContentTypeCharset());\n"
                  L"log(h.queryContentDate(), h.queryContentDate().getDay(), h.queryContentLastModified());\n"
                  L"byte[] b = new byte[100];\n"
                  L"int n = h.read(b);\n"
                  L"log(n, b[0], b[n - 1]);\n"
                  L"try { h.readLine(); } catch (e) { log(e); }\n"
                  L"try { h.skip(1); } catch (e) { log(e.getClass().getName(), e); }\n"
                  L"log(h.markSupported(), h.available());\n"
                  L"h.close();\n"));
    // openURL answers true for a 404 as well: true means that an answer came, not that the server
    // found the page. Scripts have to look at the status code for that.
    EXPECT_EQ(L"true|404\n", Run(L"HttpInputStream h = new HttpInputStream();\n"
                                 L"log(h.openURL(\"@@/missing\", null), h.queryStatusCode());\n"));
}

// The transfer encoding answered is the one the Content-Transfer-Encoding
// header names; the chunked body comes whole through read (byte[]).
TEST_F(HttpInputStreamTest, ChunkedBodiesAndMissingDatesAnswerAsTheyCome)
{
    // The chunks hold 5 and 6 bytes, "hello" and " world", and the chunk of size 0 ends the body.
    // That gives the 11 logged below. No date headers are sent, so both date queries have to
    // raise.
    m_server.SetRaw("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Transfer-Encoding: binary\r\nConnection: close\r\n\r\n"
                                "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    // The values 104 and 100 are the "h" and the "d" of "hello world". The loop passes the same
    // array to each read, so they also show that one read delivers the whole body: a read for each
    // chunk would leave the space, 32, in b[0].
    EXPECT_EQ(L"true|binary\n11|104|100\n"
              L"HTTP コンテンツ日付を取得できません\n"
              L"HTTP 最終更新日時を取得できません\n",
              Run(L"HttpInputStream h = new HttpInputStream();\n"
                  L"log(h.openURL(\"@@/chunked\", null), h.queryContentTransferEncoding());\n"
                  L"byte[] b = new byte[100];\n"
                  L"int total = 0;\n"
                  L"for (int n = h.read(b); n > 0; n = h.read(b)) total += n;\n"
                  L"log(total, b[0], b[10]);\n"
                  L"try { h.queryContentDate(); } catch (e) { log(e); }\n"
                  L"try { h.queryContentLastModified(); } catch (e) { log(e); }\n"));
}

// Every query is made on a newly built object, and each must raise a message of its own instead of
// returning a default value.
TEST_F(HttpInputStreamTest, QueriesBeforeAnyRequestRaise)
{
    static const struct
    {
        // The bare member name; the loop adds the object, the parentheses and the semicolon.
        const wchar_t *m_pwszQuery;
        const wchar_t *m_pwszRaised;
    } s_aCases[] = {
        {L"queryStatusCode", L"HTTP ステータスコードを取得できません"},
        {L"queryContentLength", L"HTTP コンテンツ長を取得できません"},
        {L"queryContentType", L"HTTP コンテンツタイプを取得できません"},
        {L"queryContentTypeCharset", L"HTTP コンテンツ文字セットを取得できません"},
        {L"queryContentTransferEncoding", L"HTTP コンテンツ転送エンコーディングを取得できません"},
        {L"queryContentDate", L"HTTP コンテンツ日付を取得できません"},
        {L"queryContentLastModified", L"HTTP 最終更新日時を取得できません"},
    };
    for (const auto &c : s_aCases)
    {
        std::wstring strRaised;
        // The script has no try, so the message leaves it and arrives in strRaised.
        Run(std::wstring(L"HttpInputStream h = new HttpInputStream();\nh.") + c.m_pwszQuery + L"();\n", &strRaised);
        EXPECT_EQ(c.m_pwszRaised, strRaised);
    }
}

// A body from memory never reaches past its pointer's window: a count
// beyond it is refused before anything is sent, and -1 stops at the first
// zero byte of the window or at its end.
TEST_F(HttpInputStreamTest, BodiesFromMemoryStayInsideTheWindow)
{
    // A count of 6 or 4 exceeds windows of 5 and 3, and a count of 1 exceeds the empty window, so
    // all three are refused. With -1, window (0, 5) stops at the zero after "ab", while (3, 3)
    // holds no zero and ends with the window at "cde". A length of -1 opens the window to the
    // buffer's end: 9 - 3 = 6 bytes, "cdefgh".
    static const struct
    {
        // The window (offset, length) over the bytes "ab", 0, "cdefgh" and
        // the count passed.
        int m_nOffset, m_nLength, m_nCount;
        // Null marks a case that must be refused.
        const char *m_pszBody;
    } s_aCases[] = {
        {0, 5, 6, nullptr}, {0, 5, 5, "ab\0cd"},   {0, 5, -1, "ab"},   {3, 3, -1, "cde"},
        {3, 3, 4, nullptr}, {3, -1, -1, "cdefgh"}, {0, 0, 1, nullptr},
    };
    for (const auto &c : s_aCases)
    {
        // Taken before the script runs, so an unchanged count afterwards proves that nothing
        // reached the server.
        const int nBefore = m_server.Count();
        std::wstring strRaised;
        // The array is filled through a pointer over all 9 bytes; "p" is a second pointer over the
        // same buffer that sees only its window. The calls are chained with &&, so connect and
        // sendRequest run only after setSendData has accepted the body.
        const std::wstring strLog = Run(L"var buffer = new ArrayBuffer(9);\n"
                                        L"var all = new Uint8Pointer(buffer);\n"
                                        L"var bytes = [0x61, 0x62, 0, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68];\n"
                                        L"for (int i = 0; i < 9; i++) all[i] = bytes[i];\n"
                                        L"var p = new Uint8Pointer(buffer, " +
                                            std::to_wstring(c.m_nOffset) + L", " + std::to_wstring(c.m_nLength) +
                                            L");\n"
                                            L"HttpInputStream h = new HttpInputStream();\n"
                                            L"h.setRequest(\"@@/echo\", \"POST\");\n"
                                            L"log(h.setSendData(p, " +
                                            std::to_wstring(c.m_nCount) + L") && h.connect() && h.sendRequest());\n",
                                        &strRaised);
        const std::string strCase =
            std::to_string(c.m_nOffset) + "," + std::to_string(c.m_nLength) + "," + std::to_string(c.m_nCount);
        if (c.m_pszBody == nullptr)
        {
            // The message comes from setSendData, before connect, which is why the server's count
            // must stay the same.
            EXPECT_EQ(L"引数がバッファ長を超えています", strRaised) << strCase;
            EXPECT_EQ(nBefore, m_server.Count()) << strCase;
            continue;
        }
        EXPECT_EQ(L"", strRaised) << strCase;
        EXPECT_EQ(L"true\n", strLog) << strCase;
        // The expected body "ab\0cd" contains a zero where strlen would stop after 2 bytes, so the
        // case with a count of 5 gives its length outright. An explicit count sends zero bytes
        // like any others.
        const std::string strBody(c.m_pszBody, c.m_nCount == 5 ? 5 : strlen(c.m_pszBody));
        EXPECT_EQ(strBody, m_server.Last().body) << strCase;
    }
    // openURL refuses the same way, and sends nothing.
    const int nBefore = m_server.Count();
    std::wstring strRaised;
    // The preamble's pointer covers 5 bytes, so a count of 6 goes one past its window.
    Run(std::wstring(c_wszFiveBytes) + L"h.openURL(\"@@/echo\", \"agent\", p, 6);\n", &strRaised);
    EXPECT_EQ(L"引数がバッファ長を超えています", strRaised);
    EXPECT_EQ(nBefore, m_server.Count());
    // With the count left out, the five bytes are sent whole; there is no zero among them.
    EXPECT_EQ(L"true\n", Run(std::wstring(c_wszFiveBytes) + L"log(h.openURL(\"@@/echo\", \"agent\", p));\n"));
    EXPECT_EQ("abcde", m_server.Last().body);
}

// The same object is used for a request that fails and then for one that succeeds, so a failure
// must not leave anything behind that spoils the next openURL.
TEST_F(HttpInputStreamTest, AFailedRequestLeavesTheObjectUsable)
{
    // A second server is started only to get a URL with a real port, then stopped, so that nothing
    // listens there when the script connects.
    HttpTest::TestServer closed;
    ASSERT_TRUE(closed.Start());
    const std::wstring strClosed = closed.URL("/echo");
    closed.Stop();
    // The failed connection is reported by a false result and not by an exception, so the script
    // carries on to the second call.
    EXPECT_EQ(L"false\ntrue|200\n", Run(L"HttpInputStream h = new HttpInputStream();\n"
                                        L"log(h.openURL(\"" +
                                        strClosed +
                                        L"\", \"agent\"));\n"
                                        L"log(h.openURL(\"@@/echo\", \"agent\"), h.queryStatusCode());\n"));
}

// The server here only records the first bytes sent to it and isn't expected to complete a TLS
// exchange, so openURL has to return false. What counts is how the client began.
TEST_F(HttpInputStreamTest, AnHttpsURLGoesOutOverTls)
{
    HttpTest::FirstBytesServer raw;
    // Start returns 0 on success; the port it ended up with is asked for through GetPort() below.
    ASSERT_EQ(0, raw.Start(0));
    EXPECT_EQ(L"false\n", Run(L"HttpInputStream h = new HttpInputStream();\n"
                              L"log(h.openURL(\"https://127.0.0.1:" +
                              std::to_wstring(raw.GetPort()) + L"/\", \"agent\"));\n"));
    const std::string strFirst = raw.First();
    // Stops the test when nothing arrived, before the first byte is looked at.
    ASSERT_FALSE(strFirst.empty());
    // 0x16 is the record type of a TLS handshake. A request sent in plain text would begin with
    // the "G" of GET, 0x47, instead.
    EXPECT_EQ(0x16, (unsigned char)strFirst[0]);
}

// Calls the native entries directly with a String as this, which a script's ordinary member call
// on an HttpInputStream wouldn't do. Each must return null and leave a message, not treat the
// string as a stream.
TEST_F(HttpInputStreamTest, MembersRefuseAThisThatIsNoHttpFile)
{
    VNClass *pClass = Find(L"HttpInputStream");
    ASSERT_NE(nullptr, pClass);
    VNObject *pString = Str(L"x");
    // The one string serves as both this and the argument for every call, and is freed only after
    // the last of them.
    auto CallNativeOn = [&](const wchar_t *pwszMember) {
        return CallNativeEntry(pClass, pwszMember, pString, {pString});
    };
    for (const wchar_t *pwszMember : {L"openURL", L"setSendData", L"queryStatusCode", L"queryContentDate"})
    {
        EXPECT_EQ(nullptr, CallNativeOn(pwszMember)) << pwszMember;
        // Taking the message also clears it, so the next member starts with none pending.
        EXPECT_EQ(L"this が HttpInputStream ではありません", TakePending()) << pwszMember;
    }
    // The constructor's check is worded differently: its message names InputStream.<init>, so the
    // refusal comes from the inherited class and not from HttpInputStream.
    EXPECT_EQ(nullptr, CallNativeOn(L"<init>"));
    EXPECT_EQ(L"InputStream.<init> の this が InputStream ではありません", TakePending());
    Free(pString);
}

} // namespace VelnorTest
