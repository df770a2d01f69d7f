// A small HTTP server on 127.0.0.1 (a port the system chooses) for the
// HTTP natives' tests: a thread of its own takes each connection, reads one
// request (its head and a body of its Content-Length), records it and
// answers with what the test's responder gives for it, then closes.  Every
// wait is bounded, and the destructor stops the thread.
#pragma once

#include "base/nsl_win32.h"

#include <winsock2.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvxxs_natives_test {

// A stream socket listening on 127.0.0.1 at a port the system chooses
// (*pnPort); INVALID_SOCKET when it cannot be had.
SOCKET ListenOnLoopback(int nBacklog, int *pnPort);

struct HttpRequest
{
    std::string head; // request line and header lines, up to the blank line
    std::string body;
};

class LoopbackHttpServer
{
public:
    // The responder gets the request and gives the whole response.
    explicit LoopbackHttpServer(std::function<std::string(const HttpRequest &)> respond);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    int Port() const { return m_nPort; }
    // "http://127.0.0.1:port" followed by the path.
    std::wstring URL(const wchar_t *pwszPath) const;
    // The requests received so far.
    std::vector<HttpRequest> Requests();

private:
    void Serve(SOCKET s);

    std::function<std::string(const HttpRequest &)> m_respond;
    SOCKET m_socket;
    int m_nPort;
    std::atomic<bool> m_bStop;
    std::mutex m_lock;
    std::vector<HttpRequest> m_requests;
    std::thread m_thread;
};

} // namespace qvxxs_natives_test
