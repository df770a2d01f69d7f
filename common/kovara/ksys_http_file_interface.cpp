#include "common/kovara/ksys_http_file_interface.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_text_encoding.h"
#include "common/kovara/ksys_trace.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KHttpFileInterface, KSystem::KFileInterface)

namespace KSystem {

KHttpFileInterface::~KHttpFileInterface() {}

int KHttpFileInterface::QueryStatusCode(int32_t &) { return 1; }
int KHttpFileInterface::QueryContentLength(uint64_t &) { return 1; }
int KHttpFileInterface::QueryContentType(KString &) { return 1; }
int KHttpFileInterface::QueryContentTransferEncoding(KString &) { return 1; }
int KHttpFileInterface::QueryContentDate(KDateTime &) { return 1; }
int KHttpFileInterface::QueryContentLastModified(KDateTime &) { return 1; }
int KHttpFileInterface::QueryURL(KString &) { return 1; }

int KHttpFileInterface::JoinURL(KString &strURL, const KString &strScheme, const KString &strHost,
                                const KString &strPort, const KString &strPath)
{
    if (strHost.GetLength() == 0)
        return 1;
    strURL = strScheme;
    strURL.AppendText(L"://");
    strURL.Append(strHost);
    if (strPort.GetLength() != 0)
    {
        strURL.AppendChar(L':');
        strURL.Append(strPort);
    }
    strURL.Append(strPath);
    return 0;
}

int KHttpFileInterface::DocumentReadCount(KInputStream &stream)
{
    if (TypedCast<KHttpFileInterface>(&stream) == nullptr)
        return -1;
    const uint32_t nLimit = KEnvironmentInterface::GetDefaultOnlineDocumentLimit();
    return nLimit < 0x7FFFFFFFu ? (int)nLimit + 1 : -1;
}

bool KHttpFileInterface::IsDocumentTooLong(KInputStream &stream, int nCount, uint64_t nGathered)
{
    if (nCount < 0 || nGathered < (uint64_t)nCount)
        return false;
    KString strURL;
    KHttpFileInterface *pFile = TypedCast<KHttpFileInterface>(&stream);
    if (pFile == nullptr || pFile->QueryURL(strURL) != 0)
        strURL = L"(unknown)";
    KArray<char> arrayText;
    const char *pszURL = strURL.ToMultiByte(arrayText);
    Trace("online document '%s' is longer than %u bytes\n", pszURL != nullptr ? pszURL : "", (unsigned)(nCount - 1));
    return true;
}

int KHttpFileInterface::QueryContentCharset(KString &strCharset)
{
    KString strType;
    const int nResult = QueryContentType(strType);
    if (nResult != 0)
        return nResult;
    KStringParser parser(strType);
    parser.SeekString(L";");
    if (parser.HasToComeChar(L";") == 0)
        return 1;
    if (!parser.HasToComeNoCaseString(L"charset") || parser.HasToComeChar(L"=") == 0)
        return 1;
    // The value is a token or a quoted string (charset="utf-8" is legal
    // HTTP): the quotes are not part of the name, and a ';' ends a token
    // value where the next parameter begins.
    if (!parser.PassSpace())
        return 1;
    if (parser.CurrentCharacter() == L'"')
    {
        parser.GetCharacter();
        KString strQuoted;
        if (parser.GetEnclosedString(strQuoted, L'"') == 0)
            return 1;
        strCharset = strQuoted;
        return 0;
    }
    KString strValue;
    if (!parser.GetString(strValue))
        return 1;
    const int nSemicolon = strValue.FindChar(L';');
    strCharset = nSemicolon < 0 ? strValue : strValue.Left(nSemicolon);
    return 0;
}

int KHttpFileInterface::Request(const wchar_t *pwszURL, const wchar_t *pwszUserAgent, const void *pBody,
                                int nCount, const wchar_t *pwszContentType, int nReload)
{
    int nResult;
    if (pBody != nullptr && nCount != 0)
    {
        if ((nResult = SetRequest(pwszURL, L"POST")) != 0)
            return nResult;
        if ((nResult = SetSendData(pBody, nCount)) != 0)
            return nResult;
        KString strLine(L"Content-Type: ");
        if (pwszContentType != nullptr)
            strLine.AppendText(pwszContentType);
        else
            strLine.AppendText(L"application/x-www-form-urlencoded; charset=utf-8");
        if ((nResult = AddHeader(strLine.GetTerminatedText())) != 0)
            return nResult;
    }
    else if ((nResult = SetRequest(pwszURL, L"GET")) != 0)
        return nResult;
    if (pwszUserAgent != nullptr)
    {
        KString strLine(L"User-Agent: ");
        strLine.AppendText(pwszUserAgent);
        if ((nResult = AddHeader(strLine.GetTerminatedText())) != 0)
            return nResult;
    }
    if ((nResult = Connect(nReload)) != 0)
        return nResult;
    return SendRequest();
}

int KHttpFileInterface::SetSendText(const wchar_t *pwszText, int nCharset)
{
    KArray<uint8_t> arrayBytes;
    const uint32_t nBytes = EncodeText(arrayBytes, nCharset, pwszText != nullptr ? pwszText : L"");
    if (nBytes > 0x7FFFFFFFu)
        return 1;
    // An empty body is still a body of length 0, not a zero-terminated text.
    static const uint8_t s_empty = 0;
    return SetSendData(nBytes != 0 ? arrayBytes.GetBuffer() : &s_empty, (int)nBytes);
}

int KHttpFileInterface::StoreHeaderLine(KStrSortObjectArray<KString> &tableHeaders, const wchar_t *pwszLine)
{
    if (pwszLine == nullptr)
        return 1;
    const KString strLine(pwszLine);
    const int nColon = strLine.FindChar(L':');
    if (nColon < 0)
        return 1;
    KString *pLine = new KString(strLine);
    if (pLine == nullptr)
        return 1;
    KString strName = strLine.Left(nColon);
    if (tableHeaders.SetAs(strName.GetTerminatedText(), pLine) < 0)
    {
        delete pLine;
        return 1;
    }
    return 0;
}

int KHttpFileInterface::StoreSendData(KArray<uint8_t> &arrayData, KStrSortObjectArray<KString> &tableHeaders,
                                      const KString &strVerb, const void *pBytes, int nCount)
{
    if (strVerb.CompareNoCase(L"POST") != 0)
        return 1;
    if (pBytes == nullptr)
        nCount = 0;
    else if (nCount < 0)
    {
        const char *p = (const char *)pBytes;
        nCount = 0;
        while (p[nCount] != 0)
            ++nCount;
    }
    if (nCount == 0)
        arrayData.RemoveAll();
    else
    {
        if (arrayData.Resize((uint32_t)nCount) != 0)
            return 1;
        nslMoveMemory(arrayData.GetBuffer(), pBytes, (uint32_t)nCount);
    }
    KString strLine(L"Content-Length: ");
    strLine.AppendText(KString((long long)nCount, 0, 10).GetTerminatedText());
    return StoreHeaderLine(tableHeaders, strLine.GetTerminatedText());
}

KString KHttpFileInterface::JoinHeaderLines(const KStrSortObjectArray<KString> &tableHeaders)
{
    KString strBlock;
    for (uint32_t i = 0; i < tableHeaders.GetLength(); ++i)
    {
        const KString *pLine = tableHeaders.GetBuffer()[i]->m_value;
        if (pLine == nullptr)
            continue;
        strBlock.AppendText(pLine->GetBuffer(), (int)pLine->GetLength());
        if (pLine->CharLastCodeAt(0) != L'\n')
            strBlock.AppendText(L"\r\n");
    }
    return strBlock;
}

int KHttpFileInterface::PortNumber(const KString &strPort, int nDefault)
{
    if (strPort.GetLength() == 0)
        return nDefault;
    bool fFailed = false;
    const int64_t nPort = strPort.AsInteger(10, false, &fFailed);
    // A number outside the port range would reach the system cut to 16
    // bits, that is as another port.
    if (fFailed || nPort < 0 || nPort > 65535)
        return nDefault;
    return (int)nPort;
}

bool KHttpFileInterface::IsSeekable() { return false; }

uint64_t KHttpFileInterface::GetLength()
{
    uint64_t nLength = 0;
    return QueryContentLength(nLength) == 0 ? nLength : ~(uint64_t)0;
}

uint64_t KHttpFileInterface::Seek(int64_t, int) { return ~(uint64_t)0; }
uint64_t KHttpFileInterface::GetPosition() { return ~(uint64_t)0; }
int KHttpFileInterface::SetEndOfFile() { return 1; }
uint32_t KHttpFileInterface::Write(const void *, uint32_t) { return 0; }

// URLs -----------------------------------------------------------------------

int KHttpFileInterface::ParseURL(const wchar_t *pwszURL, KString &strScheme, KString &strHost,
                                 KString &strPort, KString &strUser, KString &strPassword,
                                 KString &strPath)
{
    const KString strURL(pwszURL != nullptr ? pwszURL : L"");
    const int nSeparator = strURL.Find(L"://");
    if (nSeparator < 0)
        return 1;
    strScheme = strURL.Left(nSeparator);
    const int nAuthority = nSeparator + 3;
    const int nSlash = strURL.FindChar(L'/', nAuthority);
    KString strHostPart = nSlash < 0 ? strURL.Middle(nAuthority) : strURL.Middle(nAuthority, nSlash - nAuthority);
    strPath = nSlash < 0 ? KString(L"/") : strURL.Middle(nSlash);
    if ((int)strPath.GetLength() == 0)
        strPath = L"/";

    const int nAt = strHostPart.FindChar(L'@');
    if (nAt >= 0)
    {
        KString strUserInfo = strHostPart.Left(nAt);
        const int nColon = strUserInfo.FindChar(L':');
        if (nColon >= 0)
        {
            DecodeURL(strUser, strUserInfo.Left(nColon).GetTerminatedText());
            DecodeURL(strPassword, strUserInfo.Middle(nColon + 1).GetTerminatedText());
        }
        else
        {
            DecodeURL(strUser, strUserInfo.GetTerminatedText());
            strPassword.FreeString();
        }
        strHostPart = strHostPart.Middle(nAt + 1);
    }
    else
    {
        strUser.FreeString();
        strPassword.FreeString();
    }

    const int nColon = strHostPart.FindChar(L':');
    if (nColon >= 0)
    {
        strPort = strHostPart.Middle(nColon + 1);
        strHost = strHostPart.Left(nColon);
    }
    else
    {
        strPort.FreeString();
        strHost = strHostPart;
    }
    return 0;
}

namespace {

bool IsKeptURLByte(uint8_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    for (const char *p = ";:/?=&$-_.+!*'(),\""; *p != 0; ++p)
        if ((uint8_t)*p == c)
            return true;
    return false;
}

int HexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

void KHttpFileInterface::EncodeURL(KString &strOut, const wchar_t *pwszText)
{
    static const wchar_t s_digits[] = L"0123456789ABCDEF";
    strOut.FreeString();
    const KArray<char> arrayBytes = KString(pwszText != nullptr ? pwszText : L"").ToUTF8();
    for (uint32_t i = 0; i < arrayBytes.GetLength(); ++i)
    {
        const uint8_t c = (uint8_t)arrayBytes.GetBuffer()[i];
        if (c == 0)
            break;
        if (IsKeptURLByte(c))
            strOut.AppendChar((wchar_t)c);
        else
        {
            strOut.AppendChar(L'%');
            strOut.AppendChar(s_digits[c >> 4]);
            strOut.AppendChar(s_digits[c & 15]);
        }
    }
}

void KHttpFileInterface::DecodeURL(KString &strOut, const wchar_t *pwszText)
{
    strOut.FreeString();
    const KArray<char> arrayBytes = KString(pwszText != nullptr ? pwszText : L"").ToUTF8();
    const uint8_t *p = (const uint8_t *)arrayBytes.GetBuffer();
    uint32_t n = arrayBytes.GetLength();
    while (n > 0 && p[n - 1] == 0)
        --n;
    KArray<char> arrayOut;
    for (uint32_t i = 0; i < n;)
    {
        const uint8_t c = p[i++];
        if (c != '%')
        {
            arrayOut.Add((char)c);
            continue;
        }
        int value = 0;
        for (int nDigits = 0; nDigits < 2 && i < n && HexValue(p[i]) >= 0; ++nDigits)
            value = value * 16 + HexValue(p[i++]);
        arrayOut.Add(value == 0 ? '%' : (char)value);
    }
    uint32_t nStart = 0;
    if (arrayOut.GetLength() >= 3 && (uint8_t)arrayOut.GetBuffer()[0] == 0xEF &&
        (uint8_t)arrayOut.GetBuffer()[1] == 0xBB && (uint8_t)arrayOut.GetBuffer()[2] == 0xBF)
        nStart = 3;
    if (arrayOut.GetLength() > nStart)
        strOut.SetUTF8(arrayOut.GetBuffer() + nStart, (int)(arrayOut.GetLength() - nStart));
}

// Dates ----------------------------------------------------------------------

namespace {

const wchar_t *const s_weekdays[7] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                      L"Thursday", L"Friday", L"Saturday"};
const wchar_t *const s_months[12] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                     L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};

wchar_t FoldAsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? (wchar_t)(c + 32) : c; }

bool EqualAsciiNoCase(const wchar_t *p, const wchar_t *q, int nLength)
{
    for (int i = 0; i < nLength; ++i)
        if (FoldAsciiLower(p[i]) != FoldAsciiLower(q[i]))
            return false;
    return p[nLength] == 0;
}

int FindName(const wchar_t *pwszText, const wchar_t *const *ppNames, int nNames, int nLength)
{
    if (pwszText == nullptr)
        return -1;
    for (int i = 0; i < nNames; ++i)
    {
        const int n = nLength < 0 ? KString::TextLength(ppNames[i]) : nLength;
        if (KString::TextLength(pwszText) == n && EqualAsciiNoCase(pwszText, ppNames[i], n))
            return i;
    }
    return -1;
}

int64_t NextDecimal(KStringParser &parser) { return parser.NextInteger(KStringParser::numberRadix10); }

// hh:mm:ss, each field written as it is read.
int ParseTime(KStringParser &parser, KDateTime &date)
{
    date.m_nHour = (uint16_t)NextDecimal(parser);
    if (parser.HasToComeChar(L":") == 0)
        return 1;
    date.m_nMinute = (uint16_t)NextDecimal(parser);
    if (parser.HasToComeChar(L":") == 0)
        return 1;
    date.m_nSecond = (uint16_t)NextDecimal(parser);
    date.m_nMillisecond = 0;
    return 0;
}

uint16_t MonthField(KStringParser &parser)
{
    KString strMonth;
    parser.GetToken(strMonth);
    return (uint16_t)KHttpFileInterface::FindMonthName(strMonth.GetTerminatedText());
}

} // namespace

int KHttpFileInterface::FindWeekdayName(const wchar_t *pwszText) { return FindName(pwszText, s_weekdays, 7, -1); }
int KHttpFileInterface::FindShortWeekdayName(const wchar_t *pwszText) { return FindName(pwszText, s_weekdays, 7, 3); }
int KHttpFileInterface::FindMonthName(const wchar_t *pwszText)
{
    const int index = FindName(pwszText, s_months, 12, 3);
    return index < 0 ? -1 : index + 1;
}

int KHttpFileInterface::ParseHttpDate(KDateTime &date, const wchar_t *pwszText)
{
    KStringParser parser(pwszText != nullptr ? pwszText : L"");
    KString strWord;
    parser.GetToken(strWord);
    const int nShort = FindShortWeekdayName(strWord.GetTerminatedText());
    if (nShort >= 0)
    {
        date.m_nDayOfWeek = (uint16_t)nShort;
        if (parser.HasToComeChar(L",") != 0)
        {
            date.m_nDay = (uint16_t)NextDecimal(parser);
            date.m_nMonth = MonthField(parser);
            date.m_nYear = (int16_t)NextDecimal(parser);
            return ParseTime(parser, date);
        }
        date.m_nMonth = MonthField(parser);
        date.m_nDay = (uint16_t)NextDecimal(parser);
        // The asctime form ends with the year, after the time.
        if (ParseTime(parser, date) != 0)
            return 1;
        date.m_nYear = (int16_t)NextDecimal(parser);
        return 0;
    }
    if (FindWeekdayName(strWord.GetTerminatedText()) < 0 || parser.HasToComeChar(L",") == 0)
        return 1;
    date.m_nDay = (uint16_t)NextDecimal(parser);
    if (parser.HasToComeChar(L"-") == 0)
        return 1;
    date.m_nMonth = MonthField(parser);
    if (parser.HasToComeChar(L"-") == 0)
        return 1;
    const int64_t yy = NextDecimal(parser);
    date.m_nYear = (int16_t)(yy < 80 ? 2000 + yy : 1900 + yy);
    return ParseTime(parser, date);
}

} // namespace KSystem
