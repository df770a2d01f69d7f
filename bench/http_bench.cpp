// A 32 MB body (or the megabytes given) from a loopback KHttpSimpleServer
// through KHttpSimpleClient and through the WinINet file, against a raw
// socket reading the same answer with plain recv, measured in the same run.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "win32/kovara/ksys_http_simple_client.h"
#include "win32/kovara/ksys_http_simple_server.h"
#include "win32/kovara/ksys_internet_file.h"
#include "win32/kovara/ksys_startup.h"

#include <winsock.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint32_t s_nBody = 32u << 20;
constexpr uint32_t kPiece = 65536;

// Answers every request with the same body.
class BodyServer : public KSystem::KHttpSimpleServer
{
public:
    ~BodyServer() { Stop(); }
    Response *CreateResponse(KSystem::KSyncSocket *, const KSystem::KString &, const KSystem::KString &,
                             KSystem::KObjectArray<KSystem::KString> &) override
    {
        Response *pResponse = new Response;
        pResponse->AddHeaderLine(L"Content-Type: application/octet-stream");
        pResponse->SetBody(m_body.data(), (uint32_t)m_body.size());
        return pResponse;
    }
    std::vector<char> m_body = std::vector<char>(s_nBody, 'b');
};

// The seconds to read the whole answer with plain recv, or -1.
double Raw(int nPort)
{
    KSystem::KSocket socket;
    if (socket.Create(0, KSystem::KSocket::kindStream, nullptr) != 0 || socket.Connect(L"127.0.0.1", nPort) != 0)
        return -1;
    const double start = Now();
    static const char request[] = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send((SOCKET)socket.GetHandle(), request, sizeof(request) - 1, 0);
    std::vector<char> buffer(kPiece);
    uint64_t nTotal = 0;
    for (int n; (n = ::recv((SOCKET)socket.GetHandle(), buffer.data(), kPiece, 0)) > 0;)
        nTotal += (uint64_t)n;
    const double seconds = Now() - start;
    return nTotal >= s_nBody ? seconds : -1;
}

// The seconds for a GET and the read of its whole body through the file.
double Through(KSystem::KHttpFileInterface &file, const std::wstring &strURL)
{
    const double start = Now();
    if (file.Request(strURL.c_str(), nullptr, nullptr, 0, nullptr, 1) != 0)
        return -1;
    std::vector<char> buffer(kPiece);
    uint64_t nTotal = 0;
    while (nTotal < s_nBody)
    {
        const uint32_t n = file.Read(buffer.data(), kPiece);
        if (n == 0)
            break;
        nTotal += n;
    }
    const double seconds = Now() - start;
    return nTotal >= s_nBody ? seconds : -1;
}

double Client(const std::wstring &strURL)
{
    KSystem::KHttpSimpleClient client;
    return Through(client, strURL);
}

double WinINet(const std::wstring &strURL)
{
    KSystem::KInternetFile file;
    return Through(file, strURL);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::atoi(argv[1]) > 0)
        s_nBody = (uint32_t)std::atoi(argv[1]) << 20;
    KSystem::Initialize();
    int nResult = 1;
    {
        BodyServer server;
        if (server.Start(0) == 0)
        {
            const std::wstring strURL = L"http://127.0.0.1:" + std::to_wstring(server.GetPort()) + L"/big";
            // The better of two runs each, so that a first run's warm-up
            // counts against none.
            const double raw = Best(Raw(server.GetPort()), Raw(server.GetPort()));
            const double client = Best(Client(strURL), Client(strURL));
            const double wininet = Best(WinINet(strURL), WinINet(strURL));
            std::printf("loopback HTTP body of %u MB\n", s_nBody >> 20);
            std::printf("raw recv %.3f s, KHttpSimpleClient %.3f s, WinINet file %.3f s\n", raw, client, wininet);
            if (raw > 0 && client > 0)
                std::printf("KHttpSimpleClient/raw recv time ratio: %.3f\n", client / raw);
            if (raw > 0 && wininet > 0)
                std::printf("WinINet file/raw recv time ratio: %.3f\n", wininet / raw);
            nResult = raw > 0 && client > 0 && wininet > 0 ? 0 : 1;
        }
    }
    KSystem::Finalize();
    return nResult;
}
