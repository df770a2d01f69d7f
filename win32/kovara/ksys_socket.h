// KSystem::KSocket: the engine's IPv4 socket over Windows Sockets 1.1, TCP
// or UDP, client or server, with blocking calls and a poll.
//
// A socket is a file interface, so a connected socket can be handed to
// anything that reads or writes streams: its input face's Read is Receive,
// its output face's Write is Send; it has no length or position (-1) and
// cannot be sought.  Windows Sockets is started by the library's start-up.
//
// Status words (common/kovara/ksys_status.h): 4 is a network failure (a
// refused connect, a failed listen or poll).  Byte counts report a failure, a closed
// peer and a missing socket as 0; a caller tells a closed peer from a quiet
// one with Poll.
//
// The socket has no lock: one thread may receive while another sends, but
// open, close and accept calls must not overlap other calls on the object.
#pragma once

#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

struct sockaddr;

namespace KSystem {

class NSL_EXPORT KSocket : public KFileInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KSocket)

public:
    // Kinds of Create.
    enum : int
    {
        kindStream = 0,   // TCP (any kind but 1)
        kindDatagram = 1, // UDP
    };
    // Poll flags (0 asks for both) and poll results.
    enum : int
    {
        pollReadable = 1,
        pollWritable = 2,
        pollFailed = 4,
        pollNoSocket = 16,
    };

    // No socket, empty address text.
    KSocket();
    KSocket(const KSocket &) = delete;
    KSocket &operator=(const KSocket &) = delete;
    // Closes the socket.
    virtual ~KSocket();

    // Read is Receive and Write is Send; Duplicate gives a new, unconnected
    // socket of the same class; not seekable; length and positions are -1;
    // SetEndOfFile fails (1).
    KSYS_DECLARE_FILE_INTERFACE_OVERRIDES()

    // Closes any open socket, opens an IPv4 socket (datagram for kind 1,
    // stream otherwise) and binds it to the port (host order) on the dotted
    // address, or on every local address for null.  1 when the socket
    // cannot be opened, the address is not a dotted IPv4 literal, or the
    // binding fails (the socket then stays open, unbound).
    virtual int Create(int nPort, int nKind, const wchar_t *pwszAddress);
    // Closes the socket if one is open.
    virtual void Close();
    // A dotted literal is used as it is, any other host is resolved and its
    // first address used (1 when it cannot be).  Then a blocking connect: 0
    // connected, 4 refused or failed; 1 without socket.
    virtual int Connect(const wchar_t *pwszHost, int nPort);
    // 0, 1 without socket, 4 when listening fails.
    virtual int Listen(int nBacklog);
    // Closes the target's socket, waits for a connection and gives it to
    // the target, keeps the client's dotted address in this socket's address
    // text and calls the target's OnAccepted.  0, or 1 without socket or
    // when accepting fails.
    virtual int Accept(KSocket *pTarget);
    // Waits for the socket to become readable (flag 1) or writable (2), 0
    // asking for both; -1 waits without limit.  The result holds 1 and 2 as
    // they are found (0 when the time ran out), 4 when the poll failed, 16
    // without socket.
    virtual long long Poll(long long nFlags, long long nMilliseconds);
    // One receive call: the bytes received; 0 without socket, on failure
    // and when the peer has closed the connection.
    virtual int Receive(void *pBuffer, int nSize);
    // One datagram receive; the sender's address record and its length
    // are returned.  0 without socket or on failure.
    virtual int ReceiveFrom(void *pBuffer, int nSize, sockaddr *pFrom, int *pnFromLength);
    // One send call: the bytes accepted; 0 without socket or on failure.
    virtual int Send(const void *pData, int nLength);
    // One datagram send; 0 without socket or on failure.
    virtual int SendTo(const void *pData, int nLength, const sockaddr *pTo, int nToLength);
    // The address text (on a listening socket the most recently accepted
    // client); 1 when it is empty.
    virtual int GetAcceptedClientIP(KString &strAddress);
    // Called on the target of Accept once it holds the new connection.
    virtual void OnAccepted();

    // The dotted address of the local interface of the default route: 0,
    // or 1 (the text unchanged) when there is none.
    static int GetLocalMachineIP(KString &strAddress);

    // A socket is open.
    bool IsOpen() const;
    // The port the socket is bound to (host order); 0 without socket or
    // when it is not bound.  How a socket bound to port 0 learns the port
    // the system chose.
    int GetLocalPort() const;
    // The Windows Sockets handle (all bits set when none is open).
    uintptr_t GetHandle() const { return m_socket; }

protected:
    // A stream count as the int of the socket calls (at most 2^31 - 1).
    static int ClampSize(uint32_t nBytes) { return nBytes > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(nBytes); }

    uintptr_t m_socket;
    KString m_strAddress;
};

} // namespace KSystem
