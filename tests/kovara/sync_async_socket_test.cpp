// The buffered and the listener-served sockets on 127.0.0.1: lines split
// over several sends, the read-ahead queue behind a line, exact reads from a
// peer that closes, the line bound against a peer that never sends a line
// feed, bytes queued as received; the receive limit, the flush time-out,
// the listener's callbacks on its own thread and Close while the listener
// runs.
#include "win32/kovara/ksys_async_socket.h"
#include "win32/kovara/ksys_sync_socket.h"

#include "base/nsl_win32.h"
#include "tests/kovara/socket_test_support.h"
#include "tests/support/scripted_connection.h"

#include <winsock.h>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using KSystem::KArray;
using KSystem::KAsyncSocket;
using KSystem::KAsyncSocketListener;
using KSystem::KSocket;
using KSystem::KSyncSocket;
using SocketTest::Listener;
using ThreadTest::Patience;
using ThreadTest::WaitUntil;

namespace {

class SyncSocket : public ThreadTest::LibraryStarted<>
{
protected:
    Listener m_listener;
    KSocket m_client;
    KSyncSocket m_server;

    void SetUp() override { ASSERT_TRUE(SocketTest::Pair(m_listener, m_client, m_server)); }
};

TEST_F(SyncSocket, ALongLineSplitOverSeveralSendsArrivesWhole)
{
    std::string strLine(999, 'x');
    for (size_t i = 0; i < strLine.size(); ++i)
        strLine[i] = static_cast<char>('a' + i % 26);
    strLine += '\n';
    std::thread sender([&] {
        for (size_t i = 0; i < strLine.size(); i += 100)
        {
            m_client.Send(strLine.data() + i, 100);
            KSystem::Sleep(5);
        }
    });
    KArray<uint8_t> arrayLine;
    const int n = m_server.ReadLine(arrayLine);
    sender.join();
    ASSERT_EQ(1000, n);
    EXPECT_EQ(strLine, std::string(reinterpret_cast<const char *>(arrayLine.GetBuffer()), 1000));
}

TEST_F(SyncSocket, BytesBehindALineStayQueuedForReceiveReadAndPoll)
{
    const char kText[] = "0123456789ABCDEF\nXYZ";
    ASSERT_EQ(20, m_client.Send(kText, 20));
    // Everything has arrived before the first line is read.
    ASSERT_TRUE(WaitUntil([&] {
        char probe[32];
        return ::recv(static_cast<SOCKET>(m_server.GetHandle()), probe, sizeof(probe), MSG_PEEK) == 20;
    }));
    char buffer[64] = {};
    EXPECT_EQ(10, m_server.ReceiveLine(buffer, 10));
    EXPECT_EQ(0, std::memcmp(buffer, "0123456789", 10));
    EXPECT_EQ(7, m_server.ReceiveLine(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp(buffer, "ABCDEF\n", 7));
    // The socket itself holds nothing now: readability comes from the queue.
    EXPECT_EQ(KSocket::pollReadable, m_server.Poll(KSocket::pollReadable, 0) & KSocket::pollReadable);
    EXPECT_EQ(1, m_server.Receive(buffer, 1));
    EXPECT_EQ('X', buffer[0]);
    EXPECT_EQ(2u, m_server.Read(buffer, 2));
    EXPECT_EQ(0, std::memcmp(buffer, "YZ", 2));
    EXPECT_EQ(0, m_server.Poll(KSocket::pollReadable, 0));
    EXPECT_FALSE(m_server.IsClosed());
}

TEST_F(SyncSocket, ReadFromAPeerThatClosesEarlyGivesWhatCameAndSetsClosed)
{
    std::thread sender([&] {
        const std::string strData(60, 'q');
        m_client.Send(strData.data(), 30);
        KSystem::Sleep(20);
        m_client.Send(strData.data(), 30);
        m_client.Close();
    });
    char buffer[100];
    const uint32_t n = m_server.Read(buffer, sizeof(buffer));
    sender.join();
    EXPECT_EQ(60u, n);
    EXPECT_TRUE(m_server.IsClosed());
    EXPECT_EQ(0u, m_server.Write("late", 4));
}

// The bound is ReadLine's own, wherever the bytes come from: here 1 MB
// without a line feed already queued, so that the test does not pay for
// 256 network reads of 256 bytes each.
TEST_F(SyncSocket, APeerThatNeverSendsALineFeedStopsAtTheLineBound)
{
    const std::string strFlood(1 << 20, 'a');
    std::string strAnswer;
    ScriptedConnection connection(strFlood.data(), static_cast<uint32_t>(strFlood.size()), strAnswer);
    KArray<uint8_t> arrayLine;
    EXPECT_EQ(static_cast<int>(KSyncSocket::MaxLineLength), connection.ReadLine(arrayLine));
    EXPECT_EQ(KSyncSocket::MaxLineLength, arrayLine.GetLength());
    EXPECT_EQ('a', arrayLine[arrayLine.GetLength() - 1]);
    // The rest stays queued for the next read.
    EXPECT_EQ(static_cast<int>(KSyncSocket::MaxLineLength), connection.ReadLine(arrayLine));
    char buffer[16];
    EXPECT_EQ(16u, connection.Read(buffer, sizeof(buffer)));
}

// Bytes queued as received come before what the peer sends; with no socket
// behind them, reads end where they end.
TEST_F(SyncSocket, QueuedBytesComeFirstAndEndWhereTheyEnd)
{
    EXPECT_EQ(6u, m_server.QueueReceived("first\n", 6));
    EXPECT_EQ(0u, m_server.QueueReceived(nullptr, 3));
    ASSERT_EQ(7, m_client.Send("second\n", 7));
    KArray<uint8_t> arrayLine;
    ASSERT_EQ(6, m_server.ReadLine(arrayLine));
    EXPECT_EQ(0, std::memcmp(arrayLine.GetBuffer(), "first\n", 6));
    ASSERT_EQ(7, m_server.ReadLine(arrayLine));
    EXPECT_EQ(0, std::memcmp(arrayLine.GetBuffer(), "second\n", 7));

    KSyncSocket unconnected;
    EXPECT_EQ(12u, unconnected.QueueReceived("line\nrest of", 12));
    ASSERT_EQ(5, unconnected.ReadLine(arrayLine));
    char buffer[16] = {};
    EXPECT_EQ(7u, unconnected.Read(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp(buffer, "rest of", 7));
    EXPECT_TRUE(unconnected.IsClosed());
}

TEST_F(SyncSocket, WriteSendsEverythingAndANewConnectionStartsAfresh)
{
    std::string strData(100000, 0);
    for (size_t i = 0; i < strData.size(); ++i)
        strData[i] = static_cast<char>(i * 7);
    std::string strReceived;
    std::thread reader([&] { strReceived = SocketTest::ReceiveAll(m_client); });
    EXPECT_EQ(strData.size(), m_server.Write(strData.data(), static_cast<uint32_t>(strData.size())));
    m_server.Close();
    reader.join();
    EXPECT_EQ(strData, strReceived);

    // A socket closed by its peer, then reused for a new connection.
    KSocket client;
    ASSERT_TRUE(SocketTest::Pair(m_listener, client, m_server));
    client.Send("a\nb", 3);
    client.Close();
    char buffer[8];
    EXPECT_EQ(2, m_server.ReceiveLine(buffer, sizeof(buffer)));
    EXPECT_EQ(1u, m_server.Read(buffer, sizeof(buffer)));
    EXPECT_TRUE(m_server.IsClosed());
    KSocket again;
    ASSERT_TRUE(SocketTest::Pair(m_listener, again, m_server));
    EXPECT_FALSE(m_server.IsClosed());
    EXPECT_EQ(0, m_server.Poll(KSocket::pollReadable, 0));
    EXPECT_EQ(2u, m_server.Write("ok", 2));
}

// Records the thread of every callback.
class Recorder : public KAsyncSocketListener
{
public:
    void OnReceived(KAsyncSocket *) override { Record(m_nReceived); }
    void OnSent(KAsyncSocket *) override { Record(m_nSent); }
    void OnClosed(KAsyncSocket *) override { Record(m_nClosed); }

    std::atomic<int> m_nReceived{0}, m_nSent{0}, m_nClosed{0};
    std::atomic<uint32_t> m_dwThread{0};
    std::atomic<bool> m_bOneThread{true};

private:
    void Record(std::atomic<int> &nCount)
    {
        const uint32_t dwThread = ::GetCurrentThreadId();
        uint32_t dwExpected = 0;
        if (!m_dwThread.compare_exchange_strong(dwExpected, dwThread) && dwExpected != dwThread)
            m_bOneThread = false;
        ++nCount;
    }
};

class AsyncSocket : public ThreadTest::LibraryStarted<>
{
protected:
    Listener m_listener;
};

TEST_F(AsyncSocket, TheReceiveLimitLeavesBytesInTheSocketUntilReceived)
{
    KAsyncSocket server;
    server.SetReceiveLimit(100);
    EXPECT_EQ(256u, server.GetReceiveLimit());
    KSocket client;
    ASSERT_TRUE(SocketTest::Pair(m_listener, client, server));
    EXPECT_TRUE(server.IsListening());

    const int nTotal = 40000;
    std::string strData(nTotal, 0);
    for (int i = 0; i < nTotal; ++i)
        strData[i] = static_cast<char>(i % 251);
    std::thread sender([&] {
        for (int nDone = 0; nDone < nTotal;)
        {
            const int n = client.Send(strData.data() + nDone, nTotal - nDone);
            if (n <= 0)
                break;
            nDone += n;
        }
    });
    ASSERT_EQ(0, server.WaitReceived(Patience));
    ASSERT_TRUE(WaitUntil([&] { return server.GetReceivedLength() >= 256; }));
    KSystem::Sleep(50);
    // One receive of the loop may pass the limit by less than a piece; then
    // it stops reading.
    const uint32_t nQueued = server.GetReceivedLength();
    EXPECT_LT(nQueued, 256u + KAsyncSocket::ReceivePiece);
    KSystem::Sleep(30);
    EXPECT_EQ(nQueued, server.GetReceivedLength());

    std::string strReceived;
    char buffer[1000];
    while (static_cast<int>(strReceived.size()) < nTotal)
    {
        if (server.WaitReceived(Patience) != 0)
            break;
        const int n = server.Receive(buffer, sizeof(buffer));
        strReceived.append(buffer, static_cast<size_t>(n));
    }
    sender.join();
    EXPECT_EQ(strData, strReceived);
    EXPECT_EQ(0u, server.GetReceivedLength());
}

TEST_F(AsyncSocket, FlushSendTimesOutWhenThePeerDoesNotRead)
{
    // Small buffers on both ends, so that the data stays queued.
    const int nSmall = 4096;
    ::setsockopt(static_cast<SOCKET>(m_listener.Socket().GetHandle()), SOL_SOCKET, SO_RCVBUF,
                 reinterpret_cast<const char *>(&nSmall), sizeof(nSmall));
    KAsyncSocket client;
    ASSERT_EQ(0, client.Create(0, KSocket::kindStream, nullptr));
    ::setsockopt(static_cast<SOCKET>(client.GetHandle()), SOL_SOCKET, SO_SNDBUF,
                 reinterpret_cast<const char *>(&nSmall), sizeof(nSmall));
    ASSERT_EQ(0, client.Connect(L"127.0.0.1", m_listener.Port()));
    KSocket server;
    ASSERT_EQ(0, m_listener.Socket().Accept(&server));

    const std::string strData(8 << 20, 'z');
    EXPECT_EQ(static_cast<int>(strData.size()), client.Send(strData.data(), static_cast<int>(strData.size())));
    EXPECT_EQ(4, client.FlushSend());
    client.Close();
    EXPECT_FALSE(client.IsListening());
    EXPECT_EQ(1, client.WaitClosed(0));
}

TEST_F(AsyncSocket, CallbacksArriveOnTheListenerThread)
{
    Recorder recorder;
    KAsyncSocket client;
    client.SetListener(&recorder);
    ASSERT_EQ(0, client.Create(0, KSocket::kindStream, nullptr));
    ASSERT_EQ(0, client.Connect(L"127.0.0.1", m_listener.Port()));
    KSocket server;
    ASSERT_EQ(0, m_listener.Socket().Accept(&server));

    EXPECT_EQ(6, client.Send("hello\n", 6));
    EXPECT_EQ(0, client.FlushSend());
    ASSERT_TRUE(WaitUntil([&] { return recorder.m_nSent >= 1; }));
    char buffer[16] = {};
    ASSERT_EQ(KSocket::pollReadable, server.Poll(KSocket::pollReadable, Patience));
    EXPECT_EQ(6, server.Receive(buffer, sizeof(buffer)));

    EXPECT_EQ(10, server.Send("line one\nx", 10));
    ASSERT_TRUE(WaitUntil([&] { return client.GetReceivedLength() == 10; }));
    // The callback follows the append, outside the lock.
    EXPECT_TRUE(WaitUntil([&] { return recorder.m_nReceived >= 1; }));
    EXPECT_EQ(9, client.ReceiveLine(buffer, sizeof(buffer)));
    EXPECT_EQ(0, std::memcmp(buffer, "line one\n", 9));
    // A line that has not fully arrived comes in part.
    EXPECT_EQ(1, client.ReceiveLine(buffer, sizeof(buffer)));
    EXPECT_EQ('x', buffer[0]);
    EXPECT_EQ(4, client.WaitReceived(0));

    server.Close();
    EXPECT_EQ(0, client.WaitClosed(Patience));
    EXPECT_EQ(1, recorder.m_nClosed);
    EXPECT_TRUE(recorder.m_bOneThread);
    EXPECT_NE(0u, recorder.m_dwThread.load());
    EXPECT_NE(static_cast<uint32_t>(::GetCurrentThreadId()), recorder.m_dwThread.load());
    // After the end the waits return at once.
    EXPECT_EQ(0, client.WaitReceived(0));
    EXPECT_EQ(0, client.FlushSend());
    EXPECT_TRUE(client.IsListening());
    client.Close();
    EXPECT_EQ(1, client.WaitClosed(0));
}

TEST_F(AsyncSocket, CloseWhileTheListenerRuns)
{
    Recorder recorder;
    KAsyncSocket server;
    server.SetListener(&recorder);
    KSocket client;
    ASSERT_TRUE(SocketTest::Pair(m_listener, client, server));
    EXPECT_EQ(4, server.WaitClosed(0));
    server.Close();
    EXPECT_EQ(1, recorder.m_nClosed);
    EXPECT_FALSE(server.IsListening());
    EXPECT_FALSE(server.IsOpen());
    EXPECT_EQ(0, server.Receive(nullptr, 0));
    // The peer sees the connection end.
    EXPECT_EQ("", SocketTest::ReceiveAll(client));

    // Reused for a new connection: a new listener run.
    KSocket again;
    ASSERT_TRUE(SocketTest::Pair(m_listener, again, server));
    EXPECT_EQ(2, again.Send("ok", 2));
    EXPECT_EQ(0, server.WaitReceived(Patience));
    char buffer[4];
    EXPECT_EQ(2u, server.Read(buffer, sizeof(buffer)));
}

TEST_F(AsyncSocket, SendingSizeCountsTheBytesStillQueued)
{
    KAsyncSocket client;
    KSocket server;
    ASSERT_TRUE(SocketTest::Pair(m_listener, client, server));
    EXPECT_EQ(0u, client.GetSendingSize());
    const std::string strData(8 << 20, 'q');
    ASSERT_EQ(static_cast<int>(strData.size()), client.Send(strData.data(), static_cast<int>(strData.size())));
    // The peer has read nothing yet: most of the bytes still wait.
    const uint32_t nQueued = client.GetSendingSize();
    EXPECT_GT(nQueued, 0u);
    EXPECT_LE(nQueued, strData.size());
    size_t nReceived = 0;
    char buffer[65536];
    while (nReceived < strData.size())
    {
        const int n = server.Receive(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        nReceived += static_cast<size_t>(n);
    }
    EXPECT_EQ(strData.size(), nReceived);
    // The loop releases the bytes it sent right after the send.
    EXPECT_TRUE(WaitUntil([&] { return client.GetSendingSize() == 0; }));
}

} // namespace
