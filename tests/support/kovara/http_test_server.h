// A loopback HTTP server for the HTTP file and client tests, on a port the
// system chooses:
//   /a.txt        a small text file with a quoted charset, a date and a
//                 last-modified date;
//   /echo         the request itself as the body: the request line, every
//                 header line as received, an empty line, then the body;
//   /missing      404 with an error page;
//   /status/NNN   an empty answer with status NNN;
//   any path given to SetRaw: those bytes as they stand, then the
//   connection is closed (chunked bodies, answers without a length,
//   truncated heads and the like);
//   /endless      200 without a length and a body sent until the client
//                 goes away (or EndlessCap bytes have gone, so that a client
//                 that never stops does not hang the run).
// The last request is kept for the test to read.  FirstBytesServer keeps
// the first bytes of each connection and closes it (what a TLS client
// sends first, for example).
#pragma once

#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_http_simple_server.h"
#include "win32/kovara/ksys_sync_socket.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace HttpTest {

inline std::string Narrow(const KSystem::KString &str)
{
    std::string strOut;
    const KSystem::KArray<char> arrayBytes = str.ToUTF8();
    strOut.assign(arrayBytes.GetBuffer() != nullptr ? arrayBytes.GetBuffer() : "", arrayBytes.GetLength());
    while (!strOut.empty() && strOut.back() == 0)
        strOut.pop_back();
    return strOut;
}

inline std::wstring Wide(const std::string &str) { return std::wstring(str.begin(), str.end()); }

// The line begins with the header name and its ':', letters compared
// case-blind.
inline bool IsHeader(const std::string &strLine, const char *pszName)
{
    size_t i = 0;
    for (; pszName[i] != 0; ++i)
        if (i >= strLine.size() || std::tolower((unsigned char)strLine[i]) != std::tolower((unsigned char)pszName[i]))
            return false;
    return i < strLine.size() && strLine[i] == ':';
}

const char kTextBody[] = "hello, world\n";

class TestServer : public KSystem::KHttpSimpleServer
{
public:
    struct Request
    {
        std::string method, path;
        std::vector<std::string> lines;
        std::string body;
    };

    TestServer() { SetRequestTimeLimit(5000); }
    ~TestServer() { Stop(); }

    bool Start() { return KHttpSimpleServer::Start(0) == 0; }
    std::wstring URL(const std::string &strPath) const
    {
        return Wide("http://127.0.0.1:" + std::to_string(GetPort()) + strPath);
    }
    void SetRaw(const std::string &strPath, const std::string &strBytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raw[strPath] = strBytes;
    }
    // The body bytes the last /endless answer sent, and whether it ended.
    uint64_t EndlessSent() const { return m_nEndlessSent; }
    bool EndlessEnded() const { return m_fEndlessEnded; }
    static constexpr uint64_t EndlessCap = 64u << 20;

    Request Last()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }
    int Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nCount;
    }

    void OnRequest(KSystem::KSyncSocket *pConnection, const KSystem::KString &strMethod,
                   const KSystem::KString &strPath, KSystem::KObjectArray<KSystem::KString> &arrayLines) override
    {
        Request request;
        request.method = Narrow(strMethod);
        request.path = Narrow(strPath);
        size_t nBody = 0;
        for (uint32_t i = 0; i < arrayLines.GetLength(); ++i)
        {
            request.lines.push_back(Narrow(*arrayLines.GetAt(i)));
            const std::string &line = request.lines.back();
            if (IsHeader(line, "Content-Length"))
                nBody = std::strtoul(line.c_str() + 15, nullptr, 10);
        }
        if (nBody != 0 && nBody < (1u << 20))
        {
            request.body.resize(nBody);
            request.body.resize(pConnection->Read(&request.body[0], (uint32_t)nBody));
        }
        std::string strRaw;
        bool bRaw = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_last = request;
            ++m_nCount;
            auto it = m_raw.find(request.path);
            if (it != m_raw.end())
            {
                bRaw = true;
                strRaw = it->second;
            }
        }
        if (request.path == "/endless")
        {
            m_fEndlessEnded = false;
            m_nEndlessSent = 0;
            const std::string strHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
            pConnection->Write(strHead.data(), (uint32_t)strHead.size());
            std::vector<char> block(65536);
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = (char)('a' + i % 26);
            while (m_nEndlessSent < EndlessCap)
            {
                const uint32_t n = pConnection->Write(block.data(), (uint32_t)block.size());
                m_nEndlessSent += n;
                if (n < block.size())
                    break;
            }
            DropConnection(pConnection);
            m_fEndlessEnded = true;
            return;
        }
        if (bRaw)
        {
            if (!strRaw.empty())
                pConnection->Write(strRaw.data(), (uint32_t)strRaw.size());
            DropConnection(pConnection);
            return;
        }
        KHttpSimpleServer::OnRequest(pConnection, strMethod, strPath, arrayLines);
    }

    Response *CreateResponse(KSystem::KSyncSocket *, const KSystem::KString &, const KSystem::KString &strPath,
                             KSystem::KObjectArray<KSystem::KString> &) override
    {
        Response *pResponse = new Response;
        const std::string path = Narrow(strPath);
        if (path == "/a.txt")
        {
            pResponse->AddHeaderLine(L"Content-Type: text/plain; charset=\"utf-8\"");
            pResponse->AddHeaderLine(L"Date: Sun, 06 Nov 1994 08:49:37 GMT");
            pResponse->AddHeaderLine(L"Last-Modified: Mon, 07 Nov 1994 09:10:11 GMT");
            pResponse->SetBody(kTextBody, sizeof(kTextBody) - 1);
        }
        else if (path == "/echo")
        {
            const Request request = Last();
            std::string strBody = request.method + " " + request.path + "\n";
            for (const std::string &line : request.lines)
                strBody += line + "\n";
            strBody += "\n" + request.body;
            pResponse->AddHeaderLine(L"Content-Type: text/plain");
            pResponse->SetBody(strBody.data(), (uint32_t)strBody.size());
        }
        else if (path == "/missing")
        {
            pResponse->m_nStatus = 404;
            pResponse->AddHeaderLine(L"Content-Type: text/html");
            pResponse->SetBody("<p>no such file</p>", 19);
        }
        else if (path.compare(0, 8, "/status/") == 0)
            pResponse->m_nStatus = std::atoi(path.c_str() + 8);
        else
            pResponse->m_nStatus = 404;
        return pResponse;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_raw;
    Request m_last;
    int m_nCount = 0;
    std::atomic<uint64_t> m_nEndlessSent{0};
    std::atomic<bool> m_fEndlessEnded{false};
};

// Takes the first bytes of each connection and closes it.
class FirstBytesServer : public KSystem::KHttpSimpleServer
{
public:
    ~FirstBytesServer() { Stop(); }
    void OnConnection(KSystem::KSyncSocket *pConnection) override
    {
        char buffer[8] = {};
        const int n = pConnection->Receive(buffer, sizeof(buffer));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_strFirst.assign(buffer, n > 0 ? (size_t)n : 0);
        }
        DropConnection(pConnection);
    }
    std::string First()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strFirst;
    }

private:
    std::mutex m_mutex;
    std::string m_strFirst;
};

} // namespace HttpTest
