/*
 * Carries one request through WinINet. SetRequest splits the URL into parts, Connect turns those
 * parts into a connection handle, SendRequest opens a request handle on that connection, and the
 * header queries and Read then work on the request handle. Connect and SendRequest test the two
 * handles, so the steps cannot be taken out of order or repeated before CloseHandles.
 * KInternetSession::UsesWideCalls decides between the W functions and the A functions, which get
 * converted copies of the texts.
 */
#include "win32/kovara/ksys_internet_file.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_internet_session.h"

#include <wininet.h>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KInternetFile, KSystem::KHttpFileInterface)

namespace KSystem {

namespace {

// A string's text for a WinINet call: null for an empty string.
const wchar_t *TextOrNull(KString &str) { return str.GetLength() != 0 ? str.GetTerminatedText() : nullptr; }

// Never returns null: it serves the host, verb and path, which are passed as empty text when there
// is none, while TextOrNull serves the optional arguments.
const wchar_t *Terminated(KString &str)
{
    const wchar_t *pwsz = str.GetTerminatedText();
    return pwsz != nullptr ? pwsz : L"";
}

} // namespace

KInternetFile::KInternetFile() : m_pSession(nullptr), m_hConnection(nullptr), m_hRequest(nullptr), m_nReload(0), m_bBodyEnded(0) {}

KInternetFile::~KInternetFile() { CloseHandles(); }

// The request handle was opened on the connection handle, so it goes first. Nulling both makes a
// second call do nothing and lets Connect and SendRequest pass their tests again. The URL parts,
// headers and body stay stored, so the same request can be sent once more.
void KInternetFile::CloseHandles()
{
    // Left set, this would make Write refuse every call on the next request.
    m_bBodyEnded = 0;
    if (m_hRequest != nullptr)
    {
        ::InternetCloseHandle(m_hRequest);
        m_hRequest = nullptr;
    }
    if (m_hConnection != nullptr)
    {
        ::InternetCloseHandle(m_hConnection);
        m_hConnection = nullptr;
    }
}

int KInternetFile::SetRequest(const wchar_t *pwszURL, const wchar_t *pwszVerb)
{
    m_strVerb = pwszVerb != nullptr ? pwszVerb : L"";
    return ParseURL(pwszURL, m_strScheme, m_strHost, m_strPort, m_strUser, m_strPassword, m_strPath);
}

int KInternetFile::SetSendData(const void *pBytes, int nCount)
{
    return StoreSendData(m_arraySendData, m_tableHeaders, m_strVerb, pBytes, nCount);
}

int KInternetFile::AddHeader(const wchar_t *pwszLine) { return StoreHeaderLine(m_tableHeaders, pwszLine); }

int KInternetFile::Connect(int nReload)
{
    // A live handle is never overwritten, as it could then no longer be closed.
    if (m_hConnection != nullptr)
        return 1;
    // A session set on the file goes before the default one. With neither, the handle stays null,
    // InternetConnect refuses it and Connect returns 1.
    KInternetSession *pSession = m_pSession != nullptr ? m_pSession : KInternetSession::GetDefaultSession();
    HINTERNET hSession = pSession != nullptr ? pSession->GetHandle() : nullptr;

    DWORD nService = INTERNET_SERVICE_HTTP;
    int nPort = 0;
    // The scheme picks the service and the port that goes to PortNumber beside the URL's own port
    // text: 80 for http, 443 for https, 21 for ftp. Any other scheme keeps the HTTP service and 0.
    if (m_strScheme.CompareNoCase(L"http") == 0)
        nPort = INTERNET_DEFAULT_HTTP_PORT;
    else if (m_strScheme.CompareNoCase(L"https") == 0)
        nPort = INTERNET_DEFAULT_HTTPS_PORT;
    else if (m_strScheme.CompareNoCase(L"ftp") == 0)
    {
        nService = INTERNET_SERVICE_FTP;
        nPort = INTERNET_DEFAULT_FTP_PORT;
    }
    nPort = PortNumber(m_strPort, nPort);
    m_nReload = (uint32_t)nReload;

    // The object's address goes along as the context value, which WinINet passes to status
    // callbacks; with a context of zero it would send no notifications for this handle.
    if (KInternetSession::UsesWideCalls())
        m_hConnection = ::InternetConnectW(hSession, Terminated(m_strHost), (INTERNET_PORT)nPort,
                                           TextOrNull(m_strUser), TextOrNull(m_strPassword), nService, 0,
                                           (DWORD_PTR)this);
    else
    {
        // Named locals, so that the converted texts live until the call below has returned.
        const KAnsiText host(Terminated(m_strHost)), user(TextOrNull(m_strUser)),
            password(TextOrNull(m_strPassword));
        m_hConnection = ::InternetConnectA(hSession, host.Get(), (INTERNET_PORT)nPort, user.Get(), password.Get(),
                                           nService, 0, (DWORD_PTR)this);
    }
    return m_hConnection != nullptr ? 0 : 1;
}

int KInternetFile::SendRequest()
{
    // Fails when a request is already open, and also when Connect has not succeeded yet.
    if (m_hRequest != nullptr || m_hConnection == nullptr)
        return 1;
    DWORD nFlags = INTERNET_FLAG_EXISTING_CONNECT;
    // The port alone does not turn encryption on; without this flag an https request would go out
    // as plain HTTP.
    if (m_strScheme.CompareNoCase(L"https") == 0)
        nFlags |= INTERNET_FLAG_SECURE;
    // Only bit 0 of Connect's argument counts: 1 and 3 ask for a reload past the cache, 2 does
    // not.
    if ((m_nReload & 1) != 0)
        nFlags |= INTERNET_FLAG_RELOAD;
    KString strHeaders = JoinHeaderLines(m_tableHeaders);
    void *pData = m_arraySendData.GetLength() != 0 ? m_arraySendData.GetBuffer() : nullptr;
    const DWORD nData = m_arraySendData.GetLength();

    BOOL fSent = FALSE;
    if (KInternetSession::UsesWideCalls())
    {
        // WinINet reads the accepted types up to the null entry, so the array must end with one.
        const wchar_t *apwszTypes[] = {L"*/*", nullptr};
        m_hRequest = ::HttpOpenRequestW(m_hConnection, Terminated(m_strVerb), Terminated(m_strPath), L"HTTP/1.1",
                                        nullptr, apwszTypes, nFlags, (DWORD_PTR)this);
        if (m_hRequest == nullptr)
            return 1;
        fSent = ::HttpSendRequestW(m_hRequest, TextOrNull(strHeaders), strHeaders.GetLength(), pData, nData);
    }
    else
    {
        const char *apszTypes[] = {"*/*", nullptr};
        const KAnsiText verb(Terminated(m_strVerb)), path(Terminated(m_strPath)),
            headers(TextOrNull(strHeaders));
        m_hRequest = ::HttpOpenRequestA(m_hConnection, verb.Get(), path.Get(), "HTTP/1.1", nullptr, apszTypes,
                                        nFlags, (DWORD_PTR)this);
        if (m_hRequest == nullptr)
            return 1;
        // The A call counts bytes of the converted text. These can outnumber the characters of
        // strHeaders in a multibyte code page, so the length is measured again.
        const DWORD nHeaders = headers.Get() != nullptr ? (DWORD)lstrlenA(headers.Get()) : 0;
        fSent = ::HttpSendRequestA(m_hRequest, headers.Get(), nHeaders, pData, nData);
    }
    // A failed send leaves m_hRequest set. Trying again takes CloseHandles, which drops the
    // connection too, and then a new Connect.
    return fSent ? 0 : 1;
}

// The number flag makes WinINet convert the header text into a DWORD itself. nValue is written
// only on success, so callers keep their old value when the header is absent.
int KInternetFile::QueryNumber(uint32_t nLevel, uint32_t &nValue)
{
    DWORD nNumber = 0, nSize = sizeof(nNumber);
    const DWORD nQuery = nLevel | HTTP_QUERY_FLAG_NUMBER;
    const BOOL fDone = KInternetSession::UsesWideCalls() ? ::HttpQueryInfoW(m_hRequest, nQuery, &nNumber, &nSize, nullptr)
                                                         : ::HttpQueryInfoA(m_hRequest, nQuery, &nNumber, &nSize, nullptr);
    if (!fDone)
        return 1;
    nValue = nNumber;
    return 0;
}

// WinINet parses the header into a SYSTEMTIME, which is copied field by field: months count from
// 1, days of the week from 0 for Sunday, and the time is GMT as in HTTP headers. On failure the
// date is untouched.
int KInternetFile::QueryDate(uint32_t nLevel, KDateTime &date)
{
    SYSTEMTIME time = {};
    DWORD nSize = sizeof(time);
    const DWORD nQuery = nLevel | HTTP_QUERY_FLAG_SYSTEMTIME;
    const BOOL fDone = KInternetSession::UsesWideCalls() ? ::HttpQueryInfoW(m_hRequest, nQuery, &time, &nSize, nullptr)
                                                         : ::HttpQueryInfoA(m_hRequest, nQuery, &time, &nSize, nullptr);
    if (!fDone)
        return 1;
    date.m_nYear = (int16_t)time.wYear;
    date.m_nMonth = time.wMonth;
    date.m_nDay = time.wDay;
    date.m_nDayOfWeek = time.wDayOfWeek;
    date.m_nHour = time.wHour;
    date.m_nMinute = time.wMinute;
    date.m_nSecond = time.wSecond;
    date.m_nMillisecond = time.wMilliseconds;
    return 0;
}

int KInternetFile::QueryStatusCode(int32_t &nStatus)
{
    uint32_t nValue = 0;
    if (QueryNumber(HTTP_QUERY_STATUS_CODE, nValue) != 0)
        return 1;
    nStatus = (int32_t)nValue;
    return 0;
}

// Fails, leaving nLength alone, when the response has no such header, as with a chunked body.
int KInternetFile::QueryContentLength(uint64_t &nLength)
{
    uint32_t nValue = 0;
    if (QueryNumber(HTTP_QUERY_CONTENT_LENGTH, nValue) != 0)
        return 1;
    nLength = nValue;
    return 0;
}

int KInternetFile::QueryContentType(KString &strType) { return QueryInfo(strType, HTTP_QUERY_CONTENT_TYPE); }

int KInternetFile::QueryContentTransferEncoding(KString &strEncoding)
{
    return QueryInfo(strEncoding, HTTP_QUERY_CONTENT_TRANSFER_ENCODING);
}

int KInternetFile::QueryContentDate(KDateTime &date) { return QueryDate(HTTP_QUERY_DATE, date); }

int KInternetFile::QueryContentLastModified(KDateTime &date) { return QueryDate(HTTP_QUERY_LAST_MODIFIED, date); }

// Built from the parts SetRequest stored, so it works before Connect and does not follow
// redirects. The user name and password are not passed on.
int KInternetFile::QueryURL(KString &strURL) { return JoinURL(strURL, m_strScheme, m_strHost, m_strPort, m_strPath); }

int KInternetFile::QueryInfo(KString &strInfo, uint32_t nLevel)
{
    DWORD nSize = 0;
    if (KInternetSession::UsesWideCalls())
    {
        // This call has no buffer and is expected to fail, reporting the size needed. Only a
        // failure with size 0 means that there is nothing to fetch, such as a missing header.
        if (!::HttpQueryInfoW(m_hRequest, nLevel, nullptr, &nSize, nullptr) && nSize == 0)
            return 1;
        // The size is in bytes; room for its characters and a terminator.
        wchar_t *pBuffer = strInfo.LockBuffer((int)(nSize / 2));
        // A 9-character value reported as 20 bytes, terminator included, gives 10 characters to
        // lock and a room of 22 bytes. The second call then sets nRoom to 18, which makes the
        // final length 9.
        DWORD nRoom = (nSize / 2 + 1) * sizeof(wchar_t);
        if (pBuffer == nullptr || !::HttpQueryInfoW(m_hRequest, nLevel, pBuffer, &nRoom, nullptr))
        {
            strInfo.FreeString();
            return 1;
        }
        strInfo.UnlockBuffer((int)(nRoom / 2));
        return 0;
    }
    // On this path strInfo keeps its old text after any failure, since it is written only once
    // both calls have succeeded.
    if (!::HttpQueryInfoA(m_hRequest, nLevel, nullptr, &nSize, nullptr) && nSize == 0)
        return 1;
    KArray<char> arrayText;
    if (arrayText.Resize(nSize + 1) != 0)
        return 1;
    DWORD nRoom = arrayText.GetLength();
    if (!::HttpQueryInfoA(m_hRequest, nLevel, arrayText.GetBuffer(), &nRoom, nullptr))
        return 1;
    // The count returned leaves out the terminator.
    strInfo.SetMultiByte(arrayText.GetBuffer(), nRoom < arrayText.GetLength() ? (int)nRoom : -1);
    return 0;
}

// The session is not carried over either: the new file uses the default session until SetSession
// is called.
KFileInterface *KInternetFile::Duplicate() { return new KInternetFile; }

uint32_t KInternetFile::Read(void *pBuffer, uint32_t nBytes)
{
    DWORD nRead = 0;
    if (m_hRequest == nullptr || !::InternetReadFile(m_hRequest, pBuffer, nBytes, &nRead))
        return 0;
    // A successful read of 0 bytes is how WinINet reports the end of the body. A request for 0
    // bytes also yields 0 but proves nothing, so it must not set the flag.
    if (nRead == 0 && nBytes != 0)
        m_bBodyEnded = 1;
    return nRead;
}

uint32_t KInternetFile::Write(const void *pBuffer, uint32_t nBytes)
{
    // Once the body has been read to its end the request may have handed
    // its connection back, and some WinINet implementations then fault in
    // InternetWriteFile instead of failing: the write fails here.
    DWORD nWritten = 0;
    if (m_hRequest == nullptr || m_bBodyEnded != 0 || !::InternetWriteFile(m_hRequest, pBuffer, nBytes, &nWritten))
        return 0;
    return nWritten;
}

} // namespace KSystem
