// The minimal HTTP server.
#include "win32/kovara/ksys_http_simple_server.h"

#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "win32/kovara/ksys_sync_socket.h"

#include <winsock.h>

#include <cstdio>

// KProcedure is the interface through which Start hands this object to the thread that runs
// Execute.
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KHttpSimpleServer, NSLObject, KSystem::KProcedure)

namespace KSystem {

namespace {

// Shared by the handlers in Execute and OnRequest.
const char *const ServerExceptionFormat = "KHttpSimpleServer: exception while serving a connection\n%s\n";

const wchar_t ContentLengthName[] = L"Content-Length";

// The loop's waits: on the stop event, then on the listening socket.
const long long StopWaitMilliseconds = 1;
// An idle loop waits about 1 + 10 ms per round, which bounds how long Stop waits when no
// connection is being served.
const long long AcceptWaitMilliseconds = 10;

// The line starts exactly with the name directly followed by ':'; the index
// after the ':'.
bool StartsWithName(const KString &strLine, const wchar_t *pwszName, uint32_t &nAfter)
{
    const uint32_t nName = static_cast<uint32_t>(KString::TextLength(pwszName));
    // The line must be longer than the name, since the ':' is read at index nName. For
    // "Content-Length: 5" the name has 14 units, the ':' is at 14 and nAfter becomes 15.
    if (strLine.GetLength() <= nName)
        return false;
    const wchar_t *pLine = strLine.GetBuffer();
    for (uint32_t i = 0; i < nName; ++i)
        if (pLine[i] != pwszName[i])
            return false;
    if (pLine[nName] != L':')
        return false;
    nAfter = nName + 1;
    return true;
}

void AppendBytes(KArray<uint8_t> &arrayOut, const void *pBytes, uint32_t nBytes)
{
    const uint32_t nAt = arrayOut.GetLength();
    // If the array cannot grow, the bytes are left out and the caller is not told.
    if (nBytes == 0 || arrayOut.Resize(nAt + nBytes) != 0)
        return;
    nslMoveMemory(arrayOut.GetBuffer() + nAt, pBytes, nBytes);
}

void AppendText(KArray<uint8_t> &arrayOut, const char *pszText)
{
    uint32_t n = 0;
    // The terminating zero is not counted, so it does not end up in the response.
    while (pszText[n] != 0)
        ++n;
    AppendBytes(arrayOut, pszText, n);
}

void AppendUTF8(KArray<uint8_t> &arrayOut, const KString &str)
{
    const KArray<char> arrayText = str.ToUTF8();
    AppendBytes(arrayOut, arrayText.GetBuffer(), arrayText.GetLength());
}

// One line of the head: the decoded text, and the raw bytes it took.
int ReadHeadLine(KSyncSocket *pConnection, KString &strLine, uint32_t &nBytes)
{
    KArray<uint8_t> arrayLine;
    const int n = pConnection->ReadLine(arrayLine);
    // An ended or failed read is reported as 0 bytes with an empty text, not as an error; callers
    // that need the difference look at nBytes.
    nBytes = n > 0 ? static_cast<uint32_t>(n) : 0;
    if (nBytes == 0)
        strLine.FreeString();
    else
        strLine.SetUTF8(reinterpret_cast<const char *>(arrayLine.GetBuffer()), static_cast<int>(nBytes));
    // A line that reaches the limit without a line feed (10) was cut off, and the rest of it would
    // be taken for the next line, so it is refused.
    if (nBytes >= KSyncSocket::MaxLineLength && arrayLine[nBytes - 1] != 10)
        return 1;
    return 0;
}

} // namespace

// The connections of the loop ------------------------------------------------------

// A waiting poll for bytes lasts until bytes arrive or the request's time is
// up, and then fails, so that the receive behind it never blocks beyond the
// limit; the socket's own receive time-out bounds a derived server's reads
// that receive first.  A poll with time-out 0 stays a plain check.  Without a
// run-time class of its own it answers as the synchronous socket it is.
class KHttpSimpleServer::RequestConnection : public KSyncSocket
{
public:
    // A deadline of 0 means not accepted yet; until OnAccepted sets it, Poll behaves like that of
    // the base class.
    explicit RequestConnection(uint32_t nLimit) : m_nLimit(nLimit), m_nDeadline(0), m_bExpired(0) {}

    void OnAccepted() override
    {
        // The deadline is set once per connection, so the limit covers the request as a whole; a
        // client sending one byte at a time does not gain time with each byte.
        m_nDeadline = GetMilliseconds() + m_nLimit;
        // A receive time-out of 0 would mean waiting without limit in Winsock, so a limit of 0 is
        // passed as 1 ms.
        const DWORD dwTimeout = m_nLimit != 0 ? m_nLimit : 1;
        // Where the system has no receive time-out the polls still bound
        // the line reads.
        ::setsockopt(static_cast<SOCKET>(m_socket), SOL_SOCKET, SO_RCVTIMEO,
                     reinterpret_cast<const char *>(&dwTimeout), sizeof(dwTimeout));
    }

    long long Poll(long long nFlags, long long nMilliseconds) override
    {
        // Flags of 0 count as a wait for reading, and so come under the deadline as well.
        const bool bRead = nFlags == 0 || (nFlags & pollReadable) != 0;
        // Writing polls and plain checks pass straight through, as they do not wait for the
        // client's bytes.
        if (m_nDeadline == 0 || !bRead || nMilliseconds == 0)
            return KSyncSocket::Poll(nFlags, nMilliseconds);
        const uint64_t nNow = GetMilliseconds();
        if (nNow >= m_nDeadline)
        {
            m_bExpired = 1;
            return pollFailed;
        }
        // The caller's wait is replaced by the time left. With a limit of 5000 and an accept at
        // 1000 the deadline is 6000, so a poll at 4500 waits up to 1500 ms.
        const long long nState = KSyncSocket::Poll(nFlags, static_cast<long long>(m_nDeadline - nNow));
        // No event within the time left means that the deadline has been reached, so the empty
        // result is turned into a failure that stops the reader.
        if (nState == 0)
        {
            m_bExpired = 1;
            return pollFailed;
        }
        return nState;
    }

    // The request's time ran out during a read.
    bool IsExpired() const { return m_bExpired != 0; }

private:
    uint32_t m_nLimit;
    // A point on the GetMilliseconds clock, not a duration.
    uint64_t m_nDeadline;
    // Stays set once the time has run out; OnConnection reads it after the head to tell a
    // timed-out head from a finished one.
    uint8_t m_bExpired;
};

// The response record ------------------------------------------------------------

void KHttpSimpleServer::Response::AddHeaderLine(const wchar_t *pwszLine)
{
    KString *pLine = new KString(pwszLine != nullptr ? pwszLine : L"");
    // The array owns the line once Add succeeds; a negative result leaves it to be freed here.
    if (pLine != nullptr && m_arrayHeaderLines.Add(pLine) < 0)
        delete pLine;
}

void KHttpSimpleServer::Response::AddHeaderLine(const KString &strLine)
{
    KString *pLine = new KString(strLine);
    if (pLine != nullptr && m_arrayHeaderLines.Add(pLine) < 0)
        delete pLine;
}

// Overwrites the first line that carries this exact name, keeping its place among the headers, and
// adds a line when there is none. This is how WriteResponse puts the real body size over a value
// set earlier.
void KHttpSimpleServer::Response::SetContentLength(const wchar_t *pwszDecimal)
{
    KString strLine(ContentLengthName);
    strLine.AppendText(L": ");
    strLine.AppendText(pwszDecimal != nullptr ? pwszDecimal : L"");
    for (uint32_t i = 0; i < m_arrayHeaderLines.GetLength(); ++i)
    {
        KString *pLine = m_arrayHeaderLines.GetAt(i);
        uint32_t nAfter;
        if (pLine != nullptr && StartsWithName(*pLine, ContentLengthName, nAfter))
        {
            *pLine = strLine;
            return;
        }
    }
    AddHeaderLine(strLine);
}

// The first matching line wins and strValue is left alone when there is none. For "Content-Type:
// text/plain" the index after the ':' is 13, the blank moves it to 14, and the remaining 24 - 14 =
// 10 units are the value.
bool KHttpSimpleServer::Response::FindHeaderValue(const wchar_t *pwszName, KString &strValue) const
{
    if (pwszName == nullptr)
        return false;
    for (uint32_t i = 0; i < m_arrayHeaderLines.GetLength(); ++i)
    {
        const KString *pLine = m_arrayHeaderLines.GetAt(i);
        uint32_t nAfter;
        if (pLine == nullptr || !StartsWithName(*pLine, pwszName, nAfter))
            continue;
        const wchar_t *pText = pLine->GetBuffer();
        while (nAfter < pLine->GetLength() && (pText[nAfter] == L' ' || pText[nAfter] == L'\t'))
            ++nAfter;
        strValue.SetString(pText + nAfter, static_cast<int>(pLine->GetLength() - nAfter));
        return true;
    }
    return false;
}

bool KHttpSimpleServer::Response::SetBody(const void *pData, uint32_t nBytes)
{
    // A null pointer clears the body even with a count above 0, and that counts as success.
    if (nBytes == 0 || pData == nullptr)
    {
        m_arrayBody.RemoveAll();
        return true;
    }
    // The copy is made before the old body is released, so a failed allocation leaves the old body
    // in place, and pData may point into that body.
    KArray<uint8_t> arrayBody;
    if (arrayBody.Resize(nBytes) != 0)
        return false;
    nslMoveMemory(arrayBody.GetBuffer(), pData, nBytes);
    m_arrayBody.RemoveAll();
    m_arrayBody = arrayBody;
    // The assignment gives no result of its own, so the length shows whether the copy succeeded.
    return m_arrayBody.GetLength() == nBytes;
}

// The server -------------------------------------------------------------------------

KHttpSimpleServer::KHttpSimpleServer() : m_bRunning(0), m_nRequestTimeLimit(DefaultRequestTimeLimit), m_pServing(nullptr)
{
}

KHttpSimpleServer::~KHttpSimpleServer()
{
    // The thread runs Execute on this object, so it has to end before the members go away.
    if (m_bRunning != 0)
        Stop();
    m_eventStop.Close();
}

// Sets up the listening socket, the stop event and the thread in that order, because Execute uses
// the first two from its first round. A failure closes the socket again, so that Start can be
// retried, perhaps with the same port.
int KHttpSimpleServer::Start(int nPort)
{
    if (m_bRunning != 0)
        return 1;
    if (m_socketListen.Create(nPort, KSocket::kindStream, nullptr) != 0 || m_socketListen.Listen(ListenBacklog) != 0)
    {
        m_socketListen.Close();
        return 1;
    }
    // A previous Start whose thread did not begin leaves its event open, so it is closed before a
    // new one is made.
    m_eventStop.Close();
    if (m_eventStop.Create(false) != 0)
    {
        m_socketListen.Close();
        return 1;
    }
    if (m_thread.Begin(static_cast<KProcedure *>(this)) != 0)
    {
        // The procedure stays attached to a thread that never started.
        m_thread.Close();
        m_socketListen.Close();
        return 1;
    }
    // Set last, so a failed Start leaves the server stopped, and Stop then answers 1.
    m_bRunning = 1;
    return 0;
}

int KHttpSimpleServer::Stop()
{
    if (m_bRunning == 0)
        return 1;
    // Signal, wait, then close: the loop still uses the event and the socket until the thread has
    // ended. The wait includes a connection being served, and calling Stop from the server's own
    // thread would make that thread wait for itself.
    m_eventStop.SetSignal();
    m_thread.Wait(-1);
    m_eventStop.Close();
    m_thread.Close();
    m_socketListen.Close();
    m_bRunning = 0;
    return 0;
}

// The body of the server thread. It serves one connection at a time, so a slow request holds up
// the next client, which waits in the listen queue.
int KHttpSimpleServer::Execute()
{
    for (;;)
    {
        const int nWait = m_eventStop.Wait(StopWaitMilliseconds);
        // The result 4 keeps the loop going; a different one ends the thread and becomes its
        // return value.
        if (nWait != 4)
            return nWait;
        if ((m_socketListen.Poll(KSocket::pollReadable, AcceptWaitMilliseconds) & KSocket::pollReadable) == 0)
            continue;
        RequestConnection *pConnection = new RequestConnection(m_nRequestTimeLimit);
        if (pConnection == nullptr)
            continue;
        if (m_socketListen.Accept(pConnection) != 0)
        {
            delete pConnection;
            continue;
        }
        // Lets OnConnection recognise this socket as a RequestConnection and ask for its expiry
        // without a cast.
        m_pServing = pConnection;
        try
        {
            OnConnection(pConnection);
        }
        catch (...)
        {
            // The connection may or may not have been deleted by then; the
            // loop goes on serving either way.
            KThread::TraceUncaughtException(ServerExceptionFormat);
        }
        // The connection has normally been deleted by now, so the pointer must not be kept for the
        // next round.
        m_pServing = nullptr;
    }
}

void KHttpSimpleServer::DropConnection(KSyncSocket *pConnection)
{
    // Takes the connection over for good: it must come from new, and the caller may not touch it
    // afterwards.
    pConnection->Close();
    delete pConnection;
}

// Reads the request head and owns the connection from here on: each path after the null test
// either drops it or passes it to OnRequest, which drops it.
void KHttpSimpleServer::OnConnection(KSyncSocket *pConnection)
{
    if (pConnection == nullptr)
        return;
    KString strLine;
    uint32_t nBytes = 0;
    if (ReadHeadLine(pConnection, strLine, nBytes) != 0)
    {
        DropConnection(pConnection);
        return;
    }
    // Counts raw bytes, request line and line ends included, for the comparison with MaxHeadBytes.
    uint32_t nHead = nBytes;
    KStringParser parser(strLine);
    KString strMethod, strPath, strVersion;
    // The parser takes the request line apart in order: "GET /a HTTP/1.1" gives "GET", "/a" and
    // "HTTP/1.1".
    parser.GetString(strMethod);
    parser.GetString(strPath);
    parser.GetString(strVersion);

    KObjectArray<KString> arrayLines;
    for (;;)
    {
        if (ReadHeadLine(pConnection, strLine, nBytes) != 0)
        {
            DropConnection(pConnection);
            return;
        }
        nHead += nBytes;
        // Removes the CR LF, so that the line closing the head becomes empty and ends the loop.
        strLine.TrimRight();
        if (strLine.GetLength() == 0)
            break;
        // Tested after the empty line, so a head with exactly MaxHeaderLines lines is still
        // served; one line more drops the connection without an answer.
        if (nHead > MaxHeadBytes || arrayLines.GetLength() >= MaxHeaderLines)
        {
            DropConnection(pConnection);
            return;
        }
        KString *pLine = new KString(strLine);
        // The array owns the line once Add succeeds; otherwise it is freed here, and deleting null
        // does nothing.
        if (pLine == nullptr || arrayLines.Add(pLine) < 0)
        {
            delete pLine;
            DropConnection(pConnection);
            return;
        }
    }
    // A read that ran out of time can look like the empty line after the head, so the flag is
    // checked before a partial request is acted on. The pointer comparison comes first because a
    // different socket has no such flag.
    if (m_pServing != nullptr && pConnection == m_pServing && m_pServing->IsExpired())
    {
        DropConnection(pConnection);
        return;
    }
    OnRequest(pConnection, strMethod, strPath, arrayLines);
}

void KHttpSimpleServer::OnRequest(KSyncSocket *pConnection, const KString &strMethod, const KString &strPath,
                                  KObjectArray<KString> &arrayLines)
{
    if (pConnection == nullptr)
        return;
    // Declared outside the try block, so that a response created before an exception is still
    // freed below.
    Response *pResponse = nullptr;
    try
    {
        pResponse = CreateResponse(pConnection, strMethod, strPath, arrayLines);
        // A null response sends nothing; the client just sees the connection close.
        if (pResponse != nullptr)
            WriteResponse(pConnection, pResponse);
    }
    catch (...)
    {
        // A derived server's fault: the connection is still closed and
        // freed below.
        KThread::TraceUncaughtException(ServerExceptionFormat);
    }
    delete pResponse;
    DropConnection(pConnection);
}

KHttpSimpleServer::Response *KHttpSimpleServer::CreateResponse(KSyncSocket *, const KString &, const KString &,
                                                               KObjectArray<KString> &)
{
    // The default answer has a type but no body, and WriteResponse adds "Content-Length: 0" to it.
    // A derived server overrides this method; OnRequest deletes what it returns.
    Response *pResponse = new Response;
    if (pResponse != nullptr)
        pResponse->AddHeaderLine(L"Content-Type: text/plain");
    return pResponse;
}

int KHttpSimpleServer::ReadLine(KSyncSocket *pConnection, KString &strLine)
{
    uint32_t nBytes;
    // The byte count is dropped, so an ended connection and an empty result look alike here: both
    // give 0 and an empty text.
    return ReadHeadLine(pConnection, strLine, nBytes);
}

const char *KHttpSimpleServer::ReasonPhrase(int nStatus)
{
    switch (nStatus)
    {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status such as 299 gets an empty phrase, and the status line is then "HTTP/1.1
    // 299 " with the blank kept.
    default: return "";
    }
}

void KHttpSimpleServer::WriteResponse(KSyncSocket *pConnection, Response *pResponse)
{
    if (pConnection == nullptr || pResponse == nullptr)
        return;
    KArray<uint8_t> arrayHead;
    char szStatus[16];
    // The longest int, "-2147483648", takes 11 characters and a terminator, so 16 are enough.
    std::snprintf(szStatus, sizeof(szStatus), "%d", static_cast<int>(pResponse->m_nStatus));
    AppendText(arrayHead, "HTTP/1.1 ");
    AppendText(arrayHead, szStatus);
    AppendText(arrayHead, " ");
    AppendText(arrayHead, ReasonPhrase(pResponse->m_nStatus));
    AppendText(arrayHead, "\r\n");

    KString strLength(static_cast<long long>(pResponse->m_arrayBody.GetLength()), 0, 10);
    // Has to come before the loop that writes the headers. It replaces a length set by
    // CreateResponse with the size of the body actually sent.
    pResponse->SetContentLength(strLength.GetTerminatedText());
    for (uint32_t i = 0; i < pResponse->m_arrayHeaderLines.GetLength(); ++i)
    {
        KString *pLine = pResponse->m_arrayHeaderLines.GetAt(i);
        if (pLine == nullptr)
            continue;
        // A line stored with its own CR LF would otherwise give an empty line and end the head
        // early: "X: 1\r\n" is cut to "X: 1" and gets one line end below.
        pLine->TrimRight();
        AppendUTF8(arrayHead, *pLine);
        AppendText(arrayHead, "\r\n");
    }
    // The empty line that separates the head from the body; it is needed even when there is no
    // body.
    AppendText(arrayHead, "\r\n");
    // A write to a connection the client has closed is lost: there is
    // nobody to tell.
    pConnection->Write(arrayHead.GetBuffer(), arrayHead.GetLength());
    // The body goes out as raw bytes in a second write, after the head that announced its length.
    if (pResponse->m_arrayBody.GetLength() != 0)
        pConnection->Write(pResponse->m_arrayBody.GetBuffer(), pResponse->m_arrayBody.GetLength());
}

} // namespace KSystem
