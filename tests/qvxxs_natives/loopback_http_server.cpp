/*
 * Runs a one-thread HTTP responder on the loopback address. The constructor opens the listening
 * socket and starts a thread that polls it and hands each accepted connection to Serve, so
 * connections are answered one after another. Serve collects a request, stores it under the lock
 * for Requests and sends back the responder's text. The destructor raises the stop flag, which
 * both loops test, and joins the thread.
 */
#include "loopback_http_server.h"

#include <cstdlib>
#include <cstring>

namespace qvxxs_natives_test {

namespace {

// The value of the request's Content-Length header, 0 without one.
size_t ContentLength(const std::string &head)
{
    std::string lower(head);
    for (char &c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The leading line break ties the match to the start of a header line. Lowercasing keeps the
    // length, so the offset also fits head; 17 is the length of the searched text.
    const size_t nAt = lower.find("\r\ncontent-length:");
    return nAt == std::string::npos ? 0 : static_cast<size_t>(strtoul(head.c_str() + nAt + 17, nullptr, 10));
}

} // namespace

SOCKET ListenOnLoopback(int nBacklog, int *pnPort)
{
    *pnPort = 0;
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so bind picks a free one and getsockname reads it back.
    int nLength = sizeof(address);
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(s, nBacklog) != 0 || getsockname(s, reinterpret_cast<sockaddr *>(&address), &nLength) != 0)
    {
        if (s != INVALID_SOCKET)
            closesocket(s);
        return INVALID_SOCKET;
    }
    *pnPort = ntohs(address.sin_port);
    return s;
}

LoopbackHttpServer::LoopbackHttpServer(std::function<std::string(const HttpRequest &)> respond)
    : m_respond(std::move(respond)), m_nPort(0), m_bStop(false)
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_socket = ListenOnLoopback(8, &m_nPort);
    m_thread = std::thread([this] {
        try
        {
            while (!m_bStop)
            {
                // select overwrites the set, so it is rebuilt on each pass; the 10 ms slice lets
                // the loop notice m_bStop.
                fd_set set;
                FD_ZERO(&set);
                FD_SET(m_socket, &set);
                timeval slice = {0, 10000};
                if (select(0, &set, nullptr, nullptr, &slice) > 0)
                {
                    const SOCKET s = accept(m_socket, nullptr, nullptr);
                    if (s != INVALID_SOCKET)
                        Serve(s);
                }
            }
        }
        catch (...)
        {}
    });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    m_bStop = true;
    // Joined before the socket is closed, because the thread still uses it.
    m_thread.join();
    closesocket(m_socket);
    WSACleanup();
}

std::wstring LoopbackHttpServer::URL(const wchar_t *pwszPath) const
{
    return L"http://127.0.0.1:" + std::to_wstring(m_nPort) + pwszPath;
}

std::vector<HttpRequest> LoopbackHttpServer::Requests()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void LoopbackHttpServer::Serve(SOCKET s)
{
    // A client that stops sending is given up after 10 s.
    const DWORD nTimeout = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&nTimeout), sizeof(nTimeout));
    std::string received;
    size_t nHeadEnd = std::string::npos;
    char chunk[16384];
    while (!m_bStop)
    {
        if (nHeadEnd == std::string::npos)
            nHeadEnd = received.find("\r\n\r\n");
        // With "POST / HTTP/1.1" and "Content-Length: 5" the head ends at 34, so 34 + 4 + 5 = 43
        // bytes are needed.
        if (nHeadEnd != std::string::npos &&
            received.size() >= nHeadEnd + 4 + ContentLength(received.substr(0, nHeadEnd + 2)))
            break;
        const int n = recv(s, chunk, sizeof(chunk), 0);
        if (n <= 0)
            break;
        received.append(chunk, static_cast<size_t>(n));
    }
    if (nHeadEnd != std::string::npos)
    {
        HttpRequest request{received.substr(0, nHeadEnd + 2), received.substr(nHeadEnd + 4)};
        {
            // Stored before the answer goes out, so a client holding its response finds its
            // request in Requests. The responder runs outside the lock.
            std::lock_guard<std::mutex> guard(m_lock);
            m_requests.push_back(request);
        }
        const std::string response = m_respond(request);
        for (size_t nSent = 0; nSent < response.size();)
        {
            const int n = send(s, response.data() + nSent, static_cast<int>(response.size() - nSent), 0);
            if (n <= 0)
                break;
            nSent += static_cast<size_t>(n);
        }
    }
    shutdown(s, SD_SEND);
    closesocket(s);
}

} // namespace qvxxs_natives_test
