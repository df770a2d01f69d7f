// KSystem::KInternetFile: the HTTP file over WinINet, for the schemes http,
// https and ftp.  It builds one request (SetRequest, SetSendData,
// AddHeader), connects through its session or the default session, sends
// the request with its headers in name order and its body, answers the
// header queries and reads the response body through its input face.
//
// A file is used once: a second Connect or SendRequest fails until
// CloseHandles releases the handles.  No time-out or other option is set on
// a request and nothing is retried.  One thread uses a file at a time.
#pragma once

#include "common/kovara/ksys_http_file_interface.h"
#include "common/kovara/ksys_str_sort_array.h"

namespace KSystem {

class KInternetSession;

class NSL_EXPORT KInternetFile : public KHttpFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KInternetFile)

public:
    KInternetFile();
    // Closes the request handle, then the connection handle.
    virtual ~KInternetFile();

    KSYS_DECLARE_HTTP_FILE_OVERRIDES()
    int QueryURL(KString &strURL) override;
    // HttpQueryInfo of the information level as text.
    virtual int QueryInfo(KString &strInfo, uint32_t nLevel);

    // A new, empty WinINet file (nothing of the request is copied).
    KFileInterface *Duplicate() override;
    // The response body; 0 on failure or without a request.
    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    // InternetWriteFile on the request handle; 0 on failure and once the
    // body has been read to its end.
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;

    // The session Connect uses (not owned); null means the default session.
    void SetSession(KInternetSession *pSession) { m_pSession = pSession; }
    // Closes the request and connection handles, so that the file can
    // connect and send again.
    void CloseHandles();

protected:
    int QueryNumber(uint32_t nLevel, uint32_t &nValue);
    int QueryDate(uint32_t nLevel, KDateTime &date);

    KInternetSession *m_pSession;
    void *m_hConnection;
    void *m_hRequest;
    KString m_strVerb;
    KString m_strScheme;
    KString m_strHost;
    KString m_strPort;
    KString m_strUser;
    KString m_strPassword;
    KString m_strPath;
    uint32_t m_nReload;
    KArray<uint8_t> m_arraySendData;
    KStrSortObjectArray<KString> m_tableHeaders;
    // Read found the end of the response body.
    uint8_t m_bBodyEnded;
};

} // namespace KSystem
