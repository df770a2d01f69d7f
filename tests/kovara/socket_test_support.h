// Helpers of the socket and HTTP server tests: a loopback listener on a
// port the system chooses, a connected pair of sockets, and a client that
// sends bytes on a thread of its own while the test reads the answer.
#pragma once

#include "base/nsl_win32.h"
#include "tests/kovara/thread_test_support.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/kovara/ksys_sync_socket.h"

#include <winsock.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace SocketTest {

// A TCP socket listening on 127.0.0.1 at a port the system chose.
class Listener
{
public:
    Listener()
    {
        m_bReady = m_socket.Create(0, KSystem::KSocket::kindStream, L"127.0.0.1") == 0 && m_socket.Listen(5) == 0;
        m_nPort = m_socket.GetLocalPort();
    }

    bool Ready() const { return m_bReady && m_nPort > 0; }
    int Port() const { return m_nPort; }
    KSystem::KSocket &Socket() { return m_socket; }

private:
    KSystem::KSocket m_socket;
    bool m_bReady;
    int m_nPort;
};

// Opens the client and connects it to the port on 127.0.0.1.
inline bool ConnectTo(KSystem::KSocket &client, int nPort)
{
    return client.Create(0, KSystem::KSocket::kindStream, nullptr) == 0 && client.Connect(L"127.0.0.1", nPort) == 0;
}

// A client connected to the listener, and the listener's side of the
// connection accepted into the server socket.  The connect completes in the
// listen queue, so no second thread is needed.
inline bool Pair(Listener &listener, KSystem::KSocket &client, KSystem::KSocket &server)
{
    return listener.Ready() && ConnectTo(client, listener.Port()) && listener.Socket().Accept(&server) == 0;
}

// Everything the socket delivers until the peer closes (or the socket
// fails).
inline std::string ReceiveAll(KSystem::KSocket &socket)
{
    std::string strAll;
    char buffer[4096];
    for (;;)
    {
        const int n = socket.Receive(buffer, sizeof(buffer));
        if (n <= 0)
            return strAll;
        strAll.append(buffer, static_cast<size_t>(n));
    }
}

// Sends the bytes to the port on a thread of its own (so that the peer may
// stop reading midway) and, with bHalfClose, ends the sending direction
// after them, so that the peer sees the end of the request.  Returns what
// came back until the server closed the connection.
inline std::string Exchange(int nPort, const std::string &strRequest, bool bHalfClose = true)
{
    KSystem::KSocket client;
    if (!ConnectTo(client, nPort))
        return "(no connection)";
    std::thread sender([&] {
        size_t nDone = 0;
        while (nDone < strRequest.size())
        {
            const size_t nPiece = strRequest.size() - nDone < 65536 ? strRequest.size() - nDone : 65536;
            const int n = client.Send(strRequest.data() + nDone, static_cast<int>(nPiece));
            if (n <= 0)
                break;
            nDone += static_cast<size_t>(n);
        }
        if (bHalfClose)
            ::shutdown(static_cast<SOCKET>(client.GetHandle()), 1);
    });
    const std::string strAnswer = ReceiveAll(client);
    // The server has closed: a send still blocked fails now.
    sender.join();
    return strAnswer;
}

} // namespace SocketTest
