// The IPv4 socket on 127.0.0.1 inside the test process: UDP and TCP
// creation, name resolution only where it belongs, polls of idle and closed
// connections, the accepted client's address, refused connects, a socket
// that was never created and the socket as a file interface.
#include "win32/kovara/ksys_socket.h"

#include "base/nsl_win32.h"
#include "tests/kovara/socket_test_support.h"

#include <winsock.h>

#include <cstring>
#include <gtest/gtest.h>

using KSystem::KSocket;
using KSystem::KString;
using SocketTest::Listener;

namespace {

class Socket : public ThreadTest::LibraryStarted<>
{
};

TEST_F(Socket, DatagramOnPortZeroBindsAnEphemeralPort)
{
    KSocket receiver, sender;
    // Port 0 lets the system choose a free port, so the test cannot collide with one in use.
    ASSERT_EQ(0, receiver.Create(0, KSocket::kindDatagram, nullptr));
    const int nPort = receiver.GetLocalPort();
    EXPECT_GT(nPort, 0);
    ASSERT_EQ(0, sender.Create(0, KSocket::kindDatagram, L"127.0.0.1"));

    sockaddr_in to = {};
    to.sin_family = AF_INET;
    // GetLocalPort answers in host byte order, while the address structure needs network order.
    to.sin_port = htons(static_cast<u_short>(nPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(5, sender.SendTo("hello", 5, reinterpret_cast<const sockaddr *>(&to), sizeof(to)));
    // Polling first bounds the wait: a lost datagram fails the test here instead of blocking it in
    // ReceiveFrom.
    ASSERT_EQ(KSocket::pollReadable, receiver.Poll(KSocket::pollReadable, ThreadTest::Patience));
    char buffer[16] = {};
    sockaddr_in from = {};
    int nFrom = sizeof(from);
    // nFrom goes in as the room for the address and comes back as the size filled in.
    EXPECT_EQ(5, receiver.ReceiveFrom(buffer, sizeof(buffer), reinterpret_cast<sockaddr *>(&from), &nFrom));
    EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
    EXPECT_EQ(static_cast<int>(sizeof(from)), nFrom);
    // The sender was also created on port 0, so its chosen port must appear as the datagram's
    // origin.
    EXPECT_EQ(sender.GetLocalPort(), ntohs(from.sin_port));
}

TEST_F(Socket, CreateTakesOnlyLiteralsWhileConnectResolvesNames)
{
    Listener listener;
    ASSERT_TRUE(listener.Ready());
    KSocket socket;
    // Create refuses the very name that Connect resolves further down.
    EXPECT_EQ(1, socket.Create(0, KSocket::kindStream, L"localhost"));
    EXPECT_EQ(1, socket.Create(0, KSocket::kindStream, L"127.0.0.256"));
    EXPECT_EQ(1, socket.Create(0, KSocket::kindStream, L"127.1"));
    // Ports end at 65535. Cut to 16 bits, 70000 would silently become 4464, so it has to be
    // refused.
    EXPECT_EQ(1, socket.Create(70000, KSocket::kindStream, nullptr));
    // The socket is open though unbound.
    EXPECT_TRUE(socket.IsOpen());

    KSocket client;
    ASSERT_EQ(0, client.Create(0, KSocket::kindStream, nullptr));
    EXPECT_EQ(0, client.Connect(L"localhost", listener.Port()));
    KSocket unresolved;
    ASSERT_EQ(0, unresolved.Create(0, KSocket::kindStream, nullptr));
    // The top-level name "invalid" is reserved and never resolves, so the failure does not depend
    // on the network.
    EXPECT_EQ(1, unresolved.Connect(L"no-such-host.invalid", listener.Port()));
}

TEST_F(Socket, PollsAnIdleConnectionAndAClosedPeer)
{
    Listener listener;
    KSocket client, server;
    ASSERT_TRUE(SocketTest::Pair(listener, client, server));
    // Without a flag an idle connection answers pollWritable; asked for pollReadable, the same
    // connection answers 0.
    EXPECT_EQ(KSocket::pollWritable, client.Poll(0, 0));
    EXPECT_EQ(0, client.Poll(KSocket::pollReadable, 0));

    EXPECT_EQ(3, server.Send("abc", 3));
    ASSERT_EQ(KSocket::pollReadable, client.Poll(KSocket::pollReadable, ThreadTest::Patience));
    char buffer[8] = {};
    EXPECT_EQ(3, client.Receive(buffer, sizeof(buffer)));

    server.Close();
    EXPECT_FALSE(server.IsOpen());
    // An orderly close counts as readable, and only the Receive that returns 0 tells it from data.
    EXPECT_EQ(KSocket::pollReadable, client.Poll(KSocket::pollReadable, ThreadTest::Patience));
    EXPECT_EQ(0, client.Receive(buffer, sizeof(buffer)));
    // That Receive does not use up the end of the stream, so the connection stays readable and the
    // poll returns.
    EXPECT_EQ(KSocket::pollReadable, client.Poll(KSocket::pollReadable, -1));
}

TEST_F(Socket, AcceptKeepsTheClientAddressOnTheListeningSocket)
{
    Listener listener;
    KString strAddress(L"unchanged");
    // Before any client was accepted the call fails and also empties the string, so the old text
    // does not survive.
    EXPECT_EQ(1, listener.Socket().GetAcceptedClientIP(strAddress));
    EXPECT_EQ(0, strAddress.GetLength());

    struct Hooked : KSocket
    {
        // Storing IsOpen instead of plain true checks two things: that the hook ran, and that the
        // accepted connection was already in place when it did.
        void OnAccepted() override { m_bAccepted = IsOpen(); }
        bool m_bAccepted = false;
    } server;
    KSocket client;
    ASSERT_TRUE(SocketTest::Pair(listener, client, server));
    EXPECT_TRUE(server.m_bAccepted);
    // The address is asked of the listening socket, not of the server socket that took over the
    // connection.
    EXPECT_EQ(0, listener.Socket().GetAcceptedClientIP(strAddress));
    EXPECT_TRUE(strAddress == L"127.0.0.1");
    EXPECT_EQ(client.GetLocalPort() > 0, true);
}

TEST_F(Socket, ConnectToAPortNobodyListensOnIsRefused)
{
    // Bound but not listening, and kept so while the test runs, so that no
    // other program can take the port meanwhile.
    KSocket bound;
    // Create binds the port, but without Listen the system turns connections to it away.
    ASSERT_EQ(0, bound.Create(0, KSocket::kindStream, L"127.0.0.1"));
    KSocket client;
    ASSERT_EQ(0, client.Create(0, KSocket::kindStream, nullptr));
    // A refused connection gives 4, distinct from the 1 of a name that cannot be resolved.
    EXPECT_EQ(4, client.Connect(L"127.0.0.1", bound.GetLocalPort()));
}

TEST_F(Socket, ANeverCreatedSocketAnswersOneSixteenOrZero)
{
    // Create is called on neither, so each answer below has to come without a system socket.
    KSocket socket, target;
    char buffer[4] = {};
    sockaddr_in address = {};
    int nLength = sizeof(address);
    KString strAddress;
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(1, socket.Connect(L"127.0.0.1", 80));
    EXPECT_EQ(1, socket.Listen(5));
    EXPECT_EQ(1, socket.Accept(&target));
    EXPECT_EQ(1, socket.GetAcceptedClientIP(strAddress));
    EXPECT_EQ(KSocket::pollNoSocket, socket.Poll(0, 0));
    // Returns at once even with -1, as there is nothing to wait for.
    EXPECT_EQ(KSocket::pollNoSocket, socket.Poll(KSocket::pollReadable, -1));
    // Transfers answer 0, the same value a closed peer gives, so a loop that stops at n <= 0 ends
    // here too.
    EXPECT_EQ(0, socket.Receive(buffer, sizeof(buffer)));
    EXPECT_EQ(0, socket.Send("x", 1));
    EXPECT_EQ(0, socket.ReceiveFrom(buffer, sizeof(buffer), reinterpret_cast<sockaddr *>(&address), &nLength));
    EXPECT_EQ(0, socket.SendTo("x", 1, reinterpret_cast<const sockaddr *>(&address), nLength));
    EXPECT_EQ(0u, socket.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0u, socket.Write("x", 1));
    EXPECT_EQ(0, socket.GetLocalPort());
    // Closing a socket that was never opened is allowed.
    socket.Close();
}

TEST_F(Socket, IsAFileInterfaceWithoutLengthOrPosition)
{
    Listener listener;
    KSocket client, server;
    ASSERT_TRUE(SocketTest::Pair(listener, client, server));
    // All 64 bits set, so that "no length" cannot be confused with a length of 0.
    const uint64_t nNone = ~static_cast<uint64_t>(0);
    EXPECT_FALSE(client.IsSeekable());
    EXPECT_EQ(nNone, client.GetLength());
    EXPECT_EQ(nNone, client.Seek(0, KSystem::KFileInterface::seekBegin));
    EXPECT_EQ(nNone, client.GetPosition());
    EXPECT_EQ(1, client.SetEndOfFile());

    KSystem::KOutputStream *pOut = client.GetOutputStream();
    // The input side is looked up by runtime class, which gives null if the object does not have
    // it; hence the check before use.
    KSystem::KInputStream *pIn = static_cast<KSystem::KInputStream *>(
        server.DynamicCast(&KSystem::KInputStream::m_RuntimeClass));
    ASSERT_NE(nullptr, pIn);
    EXPECT_EQ(4u, pOut->Write("data", 4));
    char buffer[8] = {};
    ASSERT_EQ(KSocket::pollReadable, server.Poll(KSocket::pollReadable, ThreadTest::Patience));
    EXPECT_EQ(4u, pIn->Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp(buffer, "data", 4));

    // The duplicate is a new, unopened socket of the same class that does not take over the
    // connection. The caller owns it and deletes it.
    KSystem::KFileInterface *pCopy = client.Duplicate();
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(client.GetRuntimeClass(), pCopy->GetRuntimeClass());
    // The equal runtime classes checked above are what justifies this cast.
    EXPECT_FALSE(static_cast<KSocket *>(pCopy)->IsOpen());
    EXPECT_STREQ("KSystem::KSocket", pCopy->GetClassName());
    delete pCopy;
}

TEST_F(Socket, LocalMachineAddressIsDottedOrLeftUnchanged)
{
    KString strAddress(L"unchanged");
    // The outcome depends on the machine's network setup, so both results are accepted and each is
    // held to its own rule.
    const int nResult = KSocket::GetLocalMachineIP(strAddress);
    if (nResult == 0)
    {
        // Four dotted parts, none of them the unspecified address.
        int nDots = 0;
        for (uint32_t i = 0; i < strAddress.GetLength(); ++i)
            nDots += strAddress[i] == L'.';
        EXPECT_EQ(3, nDots);
        EXPECT_FALSE(strAddress == L"0.0.0.0");
    }
    else
    {
        EXPECT_EQ(1, nResult);
        // Unlike GetAcceptedClientIP, a failure here leaves the caller's string alone.
        EXPECT_TRUE(strAddress == L"unchanged");
    }
}

} // namespace
