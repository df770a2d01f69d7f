// The simple HTTP server's reading of a request: the bytes a client sent,
// queued ahead in a connection that has no socket behind it (so the head
// ends where the bytes end), served by a server that checks what it is
// handed; the answer written back is captured and checked too.
#include "fuzz_text_support.h"

#include "win32/kovara/ksys_http_simple_server.h"
#include "win32/kovara/ksys_sync_socket.h"
#include "tests/support/scripted_connection.h"

#include <cstring>
#include <string>

using Fuzz::FromText;

namespace {

using KSystem::KHttpSimpleServer;
using KSystem::KObjectArray;
using KSystem::KString;
using KSystem::KSyncSocket;

const char kBaseAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";

// Checks the head it is handed, then answers as the base server does.
class CheckingServer : public KHttpSimpleServer
{
public:
    explicit CheckingServer(Fuzz::Check &check) : m_check(check) {}

    Response *CreateResponse(KSyncSocket *pConnection, const KString &strMethod, const KString &strPath,
                             KObjectArray<KString> &arrayLines) override
    {
        m_bAsked = true;
        m_strMethod = strMethod;
        m_check.Expect(arrayLines.GetLength() <= MaxHeaderLines, "more header lines than the bound");
        for (uint32_t i = 0; i < strMethod.GetLength(); ++i)
            m_check.Expect(strMethod[i] > 0x20, "a blank inside the method");
        for (uint32_t i = 0; i < arrayLines.GetLength(); ++i)
        {
            const KString *pLine = arrayLines.GetAt(i);
            m_check.Expect(pLine != nullptr && pLine->GetLength() != 0, "an empty header line handed over");
            if (pLine != nullptr && pLine->GetLength() != 0)
                m_check.Expect((*pLine)[pLine->GetLength() - 1] > 0x20, "a header line not stripped");
        }
        return KHttpSimpleServer::CreateResponse(pConnection, strMethod, strPath, arrayLines);
    }

    bool m_bAsked = false;
    KString m_strMethod;

private:
    Fuzz::Check &m_check;
};

class HttpRequestReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "http_request"; }
    uint32_t SeedNumber() const override { return 0x4774; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "get", FromText("GET /index.html HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                            "User-Agent: seed/1.0\r\n\r\n")));
        seeds.push_back(Fuzz::MakeSeed(
            "post with body", FromText("POST /form?a=1&b=%20 HTTP/1.0\nContent-Length: 3\n"
                                       "Content-Type: text/plain\n\nabc")));
        seeds.push_back(Fuzz::MakeSeed(
            "utf-8 path", FromText("GET /\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF HTTP/1.1\r\nX-Blank:   \t\r\n"
                                   "Cookie: a=b; c=d\r\n\r\n")));
    }

    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        std::string strAnswer;
        CheckingServer server(check);
        // The server owns the connection from here and deletes it.
        ScriptedConnection *pConnection =
            new ScriptedConnection(input.data(), static_cast<uint32_t>(input.size()), strAnswer);
        if (pConnection == nullptr)
            return;
        server.OnConnection(pConnection);
        check.Expect(strAnswer.empty() || strAnswer == kBaseAnswer, "an answer other than the base one");
        check.Expect(strAnswer.empty() != server.m_bAsked, "answered without a request, or asked and not answered");
        if (check.Intact())
        {
            check.Expect(strAnswer == kBaseAnswer, "seed not answered");
            check.Expect(server.m_strMethod.GetLength() != 0, "seed's method lost");
        }
    }
};

Fuzz::Registration<HttpRequestReader> s_httpRequest;

} // namespace
