// KSystem::KHttpFileInterface: one HTTP request and its response seen as a
// file whose input stream is the response body.  The request-building and
// response-query operations are filled in by the WinINet file and by the
// engine's own HTTP/1.1 client; this class adds the steps both share (the
// whole GET/POST sequence, text bodies, the charset of the content type) and
// the static helpers for URLs, percent-coding and HTTP dates.
//
// Status words: common/kovara/ksys_status.h; nothing raises.
#pragma once

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_str_sort_array.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KSystem {

class NSL_EXPORT KHttpFileInterface : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KHttpFileInterface)

public:
    KHttpFileInterface() {}
    virtual ~KHttpFileInterface();

    // Request building.
    virtual int SetRequest(const wchar_t *pwszURL, const wchar_t *pwszVerb) = 0;
    // A negative count takes the bytes as a zero-terminated 8-bit text.
    virtual int SetSendData(const void *pBytes, int nCount) = 0;
    // One line "Name: value".
    virtual int AddHeader(const wchar_t *pwszLine) = 0;
    virtual int Connect(int nReload) = 0;
    virtual int SendRequest() = 0;

    // Response queries; the defaults answer 1 (not supported).
    virtual int QueryStatusCode(int32_t &nStatus);
    virtual int QueryContentLength(uint64_t &nLength);
    virtual int QueryContentType(KString &strType);
    // The value of a "charset" parameter directly after the media type.
    virtual int QueryContentCharset(KString &strCharset);
    virtual int QueryContentTransferEncoding(KString &strEncoding);
    virtual int QueryContentDate(KDateTime &date);
    virtual int QueryContentLastModified(KDateTime &date);
    // The URL of the request without its user and password (for traces):
    // 0, or 1 when no request is set; the default answers 1.
    virtual int QueryURL(KString &strURL);

    // The whole sequence: a POST when a body with a non-zero count is given,
    // else a GET; optional user agent and content type.
    virtual int Request(const wchar_t *pwszURL, const wchar_t *pwszUserAgent, const void *pBody,
                        int nCount, const wchar_t *pwszContentType, int nReload);
    // The text encoded in the character set (0 Shift-JIS, 1 UTF-8,
    // 2 ISO-2022-JP, 3 EUC-JP, 4 UTF-16) as the POST body.
    virtual int SetSendText(const wchar_t *pwszText, int nCharset);

    // File-interface answers: not seekable, the length is the content
    // length (all bits set when unknown), writes take nothing.
    bool IsSeekable() override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override;
    int SetEndOfFile() override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    // Whole documents read from HTTP responses are bounded, so that a
    // server sending without end cannot exhaust the memory: the count a
    // reader of a whole document hands to ReadFromStream (one more than the
    // default environment's online-document limit when the stream is an
    // HTTP response, else -1 for everything), and whether the bytes it
    // gathered passed the limit (traced with the response's URL).
    static int DocumentReadCount(KInputStream &stream);
    static bool IsDocumentTooLong(KInputStream &stream, int nCount, uint64_t nGathered);

    // Splits "scheme://user:password@host:port/path"; user and password are
    // percent-decoded, the rest kept as written, an empty path becomes "/".
    // 1 without "://" (the outputs are then unchanged).
    static int ParseURL(const wchar_t *pwszURL, KString &strScheme, KString &strHost,
                        KString &strPort, KString &strUser, KString &strPassword,
                        KString &strPath);
    // Percent-coding of the text's UTF-8 bytes.
    static void EncodeURL(KString &strOut, const wchar_t *pwszText);
    static void DecodeURL(KString &strOut, const wchar_t *pwszText);
    // RFC 1123, RFC 850 and asctime dates; 0 on success.
    static int ParseHttpDate(KDateTime &date, const wchar_t *pwszText);
    // 0 (Sunday) to 6, or 1 (January) to 12; -1 when the name is unknown.
    static int FindWeekdayName(const wchar_t *pwszText);
    static int FindShortWeekdayName(const wchar_t *pwszText);
    static int FindMonthName(const wchar_t *pwszText);

protected:
    // Request steps both implementations share.  The header table maps a
    // header name (the text before the first ':', compared exactly) to the
    // whole line.
    //
    // Stores the line under its name, replacing a stored line of the same
    // name: 0, or 1 for a null line, a line without ':' or no memory.
    static int StoreHeaderLine(KStrSortObjectArray<KString> &tableHeaders, const wchar_t *pwszLine);
    // The POST body: accepted only for the verb "POST" (any letter case); a
    // negative count takes the bytes as a zero-terminated 8-bit text.  The
    // data becomes a copy of the bytes and "Content-Length: n" is stored.
    static int StoreSendData(KArray<uint8_t> &arrayData, KStrSortObjectArray<KString> &tableHeaders,
                             const KString &strVerb, const void *pBytes, int nCount);
    // Every stored line in name order, each ended by CR LF unless it ends
    // with LF already.
    static KString JoinHeaderLines(const KStrSortObjectArray<KString> &tableHeaders);
    // The port text as a number when it reads entirely as a decimal
    // integer (blanks around it allowed), else nDefault.
    static int PortNumber(const KString &strPort, int nDefault);
    // "scheme://host[:port]path" of the request's parts; 1 without a host.
    static int JoinURL(KString &strURL, const KString &strScheme, const KString &strHost, const KString &strPort,
                       const KString &strPath);
};

// The request and query operations of an HTTP file declared as overrides,
// for implementations that fill in all of them.
#define KSYS_DECLARE_HTTP_FILE_OVERRIDES()                                                       \
    int SetRequest(const wchar_t *pwszURL, const wchar_t *pwszVerb) override;                   \
    int SetSendData(const void *pBytes, int nCount) override;                                   \
    int AddHeader(const wchar_t *pwszLine) override;                                            \
    int Connect(int nReload) override;                                                          \
    int SendRequest() override;                                                                 \
    int QueryStatusCode(int32_t &nStatus) override;                                             \
    int QueryContentLength(uint64_t &nLength) override;                                         \
    int QueryContentType(KString &strType) override;                                            \
    int QueryContentTransferEncoding(KString &strEncoding) override;                            \
    int QueryContentDate(KDateTime &date) override;                                             \
    int QueryContentLastModified(KDateTime &date) override;

} // namespace KSystem
