/*
 * Speaks HTTP over a single socket: SetRequest splits the URL, Connect opens the connection,
 * SendRequest writes the head and body and reads the response head, and Read then delivers the
 * body. The order matters, because each step uses members the earlier one filled. Response headers
 * go into a table under normalised names, from which the Query methods answer. For a chunked body,
 * ReadNextChunk and ReadChunkPiece fill a queue that Read drains, with m_nChunkLeft and the two
 * body flags carrying the state between calls.
 */
#include "win32/kovara/ksys_http_simple_client.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_string_parser.h"

#include <winsock.h>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KHttpSimpleClient, KSystem::KHttpFileInterface)

namespace KSystem {

namespace {

// The text without the units up to 0x20 at either end.
KString Trimmed(const KString &str)
{
    // nEnd is one past the last unit kept; a text of blanks alone ends with both indexes equal and
    // gives an empty string.
    int nStart = 0, nEnd = (int)str.GetLength();
    while (nStart < nEnd && (unsigned)str.CharCodeAt(nStart) <= 0x20)
        ++nStart;
    while (nEnd > nStart && (unsigned)str.CharCodeAt(nEnd - 1) <= 0x20)
        --nEnd;
    return str.Middle(nStart, nEnd - nStart);
}

// A header name as the response table keys it: trimmed, ASCII letters in
// lower case.
KString HeaderKey(const KString &strName)
{
    KString strKey = Trimmed(strName);
    for (int i = 0; i < (int)strKey.GetLength(); ++i)
    {
        // 32 is the distance from 'A' (65) to 'a' (97), so "Content-Type" gives "content-type";
        // units outside A-Z stay as they are.
        const wchar_t c = strKey.CharCodeAt(i);
        if (c >= L'A' && c <= L'Z')
            strKey.SetAt(i, (wchar_t)(c + 32));
    }
    return strKey;
}

void AppendUTF8(KArray<uint8_t> &arrayBytes, const KString &str)
{
    // Copying stops at the first zero, so a terminator in the converted text does not reach the
    // connection.
    const KArray<char> arrayText = str.ToUTF8();
    for (uint32_t i = 0; i < arrayText.GetLength() && arrayText.GetBuffer()[i] != 0; ++i)
        arrayBytes.Add((uint8_t)arrayText.GetBuffer()[i]);
}

// A chunk-size line: hexadecimal digits, blanks around them, and an
// optional extension after ';'.  False for anything else or a size beyond
// 2^60.
bool ParseChunkSize(const KString &strLine, uint64_t &nSize)
{
    KString strSize = strLine;
    const int nSemicolon = strSize.FindChar(L';');
    if (nSemicolon >= 0)
        strSize = strSize.Left(nSemicolon);
    strSize = Trimmed(strSize);
    // Fifteen hexadecimal digits stay below 16^15 = 2^60, so the sum below cannot overflow 64
    // bits. Leading zeros count towards the fifteen.
    if (strSize.GetLength() == 0 || strSize.GetLength() > 15)
        return false;
    nSize = 0;
    for (int i = 0; i < (int)strSize.GetLength(); ++i)
    {
        const int nDigit = KString::HexDigitValue(strSize.CharCodeAt(i));
        if (nDigit < 0)
            return false;
        // The line "1A;x" has been cut to "1A" by now and gives 1 * 16 + 10 = 26.
        nSize = nSize * 16 + (uint64_t)nDigit;
    }
    return true;
}

// A stream count as the int of the socket calls.
int ClampCount(uint32_t nBytes) { return nBytes > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)nBytes; }

} // namespace

KHttpSimpleClient::KHttpSimpleClient()
    : m_nStatus(-1), m_bChunked(0), m_nChunkLeft(0), m_bBodyEnded(0), m_bBodyError(0),
      m_nReceiveTimeLimit(DefaultReceiveTimeLimit)
{
}

KHttpSimpleClient::~KHttpSimpleClient() { m_socket.Close(); }

int KHttpSimpleClient::SetRequest(const wchar_t *pwszURL, const wchar_t *pwszVerb)
{
    m_strVerb = pwszVerb != nullptr ? pwszVerb : L"";
    // A scheme other than http is not refused here but in Connect.
    return ParseURL(pwszURL, m_strScheme, m_strHost, m_strPort, m_strUser, m_strPassword, m_strPath);
}

int KHttpSimpleClient::SetSendData(const void *pBytes, int nCount)
{
    // The verb and the header table are used as they stand, so SetRequest, which replaces the
    // verb, belongs before this call.
    return StoreSendData(m_arraySendData, m_tableRequestHeaders, m_strVerb, pBytes, nCount);
}

int KHttpSimpleClient::AddHeader(const wchar_t *pwszLine) { return StoreHeaderLine(m_tableRequestHeaders, pwszLine); }

int KHttpSimpleClient::Connect(int)
{
    // -1 means that no status has been read; QueryStatusCode fails on it, so the status of an
    // earlier response does not outlive a reconnect.
    m_nStatus = -1;
    const int nResult = m_socket.Create(0, KSocket::kindStream, nullptr);
    if (nResult != 0)
        return nResult;
    if (m_strScheme.CompareNoCase(L"http") != 0)
        return 1;
    const int nPort = PortNumber(m_strPort, 80);
    KString strHost = m_strHost;
    const int nConnected = m_socket.Connect(strHost.GetTerminatedText(), nPort);
    if (nConnected == 0)
    {
        // A receive that times out fails: the line or body read ends there.
        const DWORD dwTimeout = m_nReceiveTimeLimit;
        ::setsockopt(static_cast<SOCKET>(m_socket.GetHandle()), SOL_SOCKET, SO_RCVTIMEO,
                     reinterpret_cast<const char *>(&dwTimeout), sizeof(dwTimeout));
    }
    return nConnected;
}

int KHttpSimpleClient::ReadTextLine(KString &strLine)
{
    KArray<uint8_t> arrayLine;
    const int nBytes = m_socket.ReadLine(arrayLine);
    // A line that fills the limit and still ends in '\n' is complete and accepted; without the
    // '\n' it was cut off.
    if (nBytes >= (int)KSyncSocket::MaxLineLength && arrayLine[(uint32_t)nBytes - 1] != '\n')
        return -1;
    const uint8_t *p = arrayLine.GetBuffer();
    int nStart = 0;
    // EF BB BF is the UTF-8 byte order mark. It is left out of the text but stays in the returned
    // count, so a count of 0 keeps its meaning of an ended connection.
    if (nBytes >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF)
        nStart = 3;
    if (nBytes > nStart)
        strLine.SetUTF8((const char *)p + nStart, nBytes - nStart);
    else
        strLine.FreeString();
    return nBytes;
}

int KHttpSimpleClient::SendRequest()
{
    KString strHost(L"Host: ");
    strHost.AppendText(m_strHost.GetBuffer(), (int)m_strHost.GetLength());
    // The port is written when the URL part holds one, as in "Host: name:8080".
    if (m_strPort.GetLength() != 0)
    {
        strHost.AppendChar(L':');
        strHost.AppendText(m_strPort.GetBuffer(), (int)m_strPort.GetLength());
    }
    int nResult = AddHeader(strHost.GetTerminatedText());
    if (nResult != 0)
        return nResult;

    KString strHead = m_strVerb;
    strHead.AppendChar(L' ');
    strHead.AppendText(m_strPath.GetBuffer(), (int)m_strPath.GetLength());
    strHead.AppendText(L" HTTP/1.1\r\n");
    strHead.AppendText(JoinHeaderLines(m_tableRequestHeaders).GetTerminatedText());
    // Emptied after the lines have been joined, so that the next request on this client does not
    // repeat these headers, Host among them.
    m_tableRequestHeaders.RemoveAll();
    strHead.AppendText(L"\r\n");
    KArray<uint8_t> arrayHead;
    AppendUTF8(arrayHead, strHead);
    m_socket.Write(arrayHead.GetBuffer(), arrayHead.GetLength());
    if (m_strVerb.CompareNoCase(L"POST") == 0 && m_arraySendData.GetLength() != 0)
    {
        m_socket.Write(m_arraySendData.GetBuffer(), m_arraySendData.GetLength());
        m_arraySendData.RemoveAll();
    }

    // Nothing of an earlier response's body is left to read.
    m_bChunked = 0;
    m_queueChunk.RemoveAll();
    m_nChunkLeft = 0;
    m_bBodyEnded = 0;
    m_bBodyError = 0;

    KString strLine;
    // The version has to match in full, so an HTTP/1.0 answer fails here too, with the status left
    // as it was.
    if (ReadTextLine(strLine) <= 0 || strLine.CompareHeadNoCase(L"HTTP/1.1") != 0)
        return 1;
    // Middle(8) drops "HTTP/1.1", so "HTTP/1.1 200 OK" leaves " 200 OK" for the parser.
    KStringParser parserStatus(strLine.Middle(8));
    m_nStatus = (int32_t)parserStatus.NextInteger(KStringParser::numberRadix10);

    m_tableResponseHeaders.RemoveAll();
    bool fHeadComplete = false;
    // The <= gives one pass more than MaxHeaderLines: 1000 header lines and the empty line that
    // closes the head.
    for (uint32_t nLines = 0; nLines <= MaxHeaderLines; ++nLines)
    {
        const int nBytes = ReadTextLine(strLine);
        if (nBytes < 0)
            return 1;
        if (nBytes == 0)
            break;
        strLine = Trimmed(strLine);
        if (strLine.GetLength() == 0)
        {
            fHeadComplete = true;
            break;
        }
        const int nColon = strLine.FindChar(L':');
        // A line without a colon is skipped but still uses up one of the passes.
        if (nColon < 0)
            continue;
        KString *pValue = new KString(Trimmed(strLine.Middle(nColon + 1)));
        if (pValue == nullptr)
            return 1;
        KString strKey = HeaderKey(strLine.Left(nColon));
        // The table owns the value once SetAs succeeds; after a negative result it still belongs
        // to this code.
        if (m_tableResponseHeaders.SetAs(strKey.GetTerminatedText(), pValue) < 0)
        {
            delete pValue;
            return 1;
        }
    }
    // A head cut off by the connection, or one without end, is no answer;
    // the headers read so far stay for the caller to inspect.
    if (!fHeadComplete)
        return 1;

    KString strCoding;
    // HeaderKey serves for the value as well, so that "Chunked" with blanks around it also
    // matches.
    if (QueryHeader(strCoding, L"Transfer-Encoding") == 0 && HeaderKey(strCoding) == L"chunked")
    {
        m_bChunked = 1;
        // The first piece is fetched before the status is judged, so a broken first chunk fails
        // the request even with status 200.
        ReadNextChunk();
        if (m_bBodyError != 0)
            return 1;
    }

    // The unsigned cast turns a negative status into a huge number, which falls to the default. By
    // example, 204 gives 0, 404 gives 3 and 503 gives 1.
    switch ((uint32_t)m_nStatus / 100)
    {
    case 1:
        return 6;
    case 2:
    case 3:
        return 0;
    case 4:
        return 3;
    default:
        return 1;
    }
}

void KHttpSimpleClient::EndBody(bool fError)
{
    m_bBodyEnded = 1;
    // With nothing left of the chunk, a later Read goes to ReadNextChunk, which returns at once
    // because the body has ended.
    m_nChunkLeft = 0;
    if (fError)
        m_bBodyError = 1;
}

void KHttpSimpleClient::ReadNextChunk()
{
    if (m_bBodyEnded != 0)
        return;
    KString strLine;
    uint64_t nSize = 0;
    if (ReadTextLine(strLine) <= 0 || !ParseChunkSize(strLine, nSize))
    {
        EndBody(true);
        return;
    }
    // The trailer after the last chunk is not read.
    if (nSize == 0)
    {
        EndBody(false);
        return;
    }
    m_nChunkLeft = nSize;
    ReadChunkPiece();
}

void KHttpSimpleClient::ReadChunkPiece()
{
    // A chunk of 150000 bytes is read as 65536, 65536 and 18928, so the announced size does not
    // decide how much memory is reserved at once.
    const uint32_t nPiece = m_nChunkLeft < ChunkPiece ? (uint32_t)m_nChunkLeft : (uint32_t)ChunkPiece;
    uint8_t *pBack = m_queueChunk.GetBackBuffer(nPiece);
    if (pBack == nullptr)
    {
        EndBody(true);
        return;
    }
    const uint32_t nRead = m_socket.Read(pBack, nPiece);
    // The bytes that did arrive are kept in the queue even if the piece is short, so Read can
    // still deliver them.
    m_queueChunk.ReleaseBackBuffer(nRead);
    m_nChunkLeft -= nRead;
    if (nRead < nPiece)
    {
        // The connection ended inside the chunk.
        EndBody(true);
        return;
    }
    if (m_nChunkLeft == 0)
    {
        // The line end after the chunk data.
        KString strLineEnd;
        // This line has to be consumed, or the next size line would be read as empty and end the
        // body with an error.
        ReadTextLine(strLineEnd);
    }
}

uint32_t KHttpSimpleClient::Read(void *pBuffer, uint32_t nBytes)
{
    if (m_bChunked == 0)
        return (uint32_t)m_socket.Receive(pBuffer, ClampCount(nBytes));
    if (nBytes == 0)
        return 0;
    // A call fetches at most one piece, and only when the queue is empty, so it can return fewer
    // bytes than asked for in the middle of a body.
    if (m_queueChunk.GetLength() == 0)
    {
        if (m_nChunkLeft != 0)
            ReadChunkPiece();
        else
            ReadNextChunk();
    }
    return m_queueChunk.Read(pBuffer, nBytes);
}

uint32_t KHttpSimpleClient::Write(const void *pBuffer, uint32_t nBytes)
{
    // A larger count is clamped and a send can be partial, so the caller has to go by the returned
    // count; a failed send gives 0.
    const int nSent = m_socket.Send(pBuffer, ClampCount(nBytes));
    return nSent > 0 ? (uint32_t)nSent : 0;
}

KFileInterface *KHttpSimpleClient::GetFileInterface() { return m_socket.GetFileInterface(); }

KFileInterface *KHttpSimpleClient::Duplicate()
{
    KHttpSimpleClient *pClient = new KHttpSimpleClient;
    // The time limit is the one setting carried over; request, headers and connection start empty.
    if (pClient != nullptr)
        pClient->m_nReceiveTimeLimit = m_nReceiveTimeLimit;
    return pClient;
}

int KHttpSimpleClient::QueryHeader(KString &strValue, const wchar_t *pwszName)
{
    // The name goes through the same normalisation as the stored keys, so case and outer blanks in
    // the question do not matter.
    KString strKey = HeaderKey(KString(pwszName != nullptr ? pwszName : L""));
    KString *pValue = m_tableResponseHeaders.GetAs(strKey.GetTerminatedText());
    if (pValue == nullptr)
        return 1;
    strValue = *pValue;
    return 0;
}

int KHttpSimpleClient::QueryURL(KString &strURL)
{
    return JoinURL(strURL, m_strScheme, m_strHost, m_strPort, m_strPath);
}

int KHttpSimpleClient::QueryStatusCode(int32_t &nStatus)
{
    if (m_nStatus == -1)
        return 1;
    nStatus = m_nStatus;
    return 0;
}

int KHttpSimpleClient::QueryContentLength(uint64_t &nLength)
{
    KString strValue;
    if (QueryHeader(strValue, L"Content-Length") != 0)
        return 1;
    bool fFailed = false;
    // nLength is written even when the conversion fails, so it counts only with a result of 0.
    nLength = (uint64_t)strValue.AsInteger(10, false, &fFailed);
    return fFailed ? 1 : 0;
}

int KHttpSimpleClient::QueryContentType(KString &strType) { return QueryHeader(strType, L"Content-Type"); }

int KHttpSimpleClient::QueryContentTransferEncoding(KString &strEncoding)
{
    return QueryHeader(strEncoding, L"Content-Transfer-Encoding");
}

int KHttpSimpleClient::QueryContentDate(KDateTime &date)
{
    KString strValue;
    if (QueryHeader(strValue, L"Date") != 0)
        return 1;
    return ParseHttpDate(date, strValue.GetTerminatedText());
}

int KHttpSimpleClient::QueryContentLastModified(KDateTime &date)
{
    KString strValue;
    if (QueryHeader(strValue, L"Last-Modified") != 0)
        return 1;
    return ParseHttpDate(date, strValue.GetTerminatedText());
}

} // namespace KSystem
