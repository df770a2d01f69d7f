// 256 MB (or the megabytes given) over loopback through KSyncSocket (Write and exact Read) and
// through KAsyncSocket (queued Send with FlushSend, WaitReceived and
// Receive), against plain send and recv loops on raw sockets, measured in
// the same run.
#include "base/nsl_win32.h"
#include "bench/bench_timing.h"
#include "win32/kovara/ksys_async_socket.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_sync_socket.h"

#include <winsock.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// The megabytes to move: 256, or the number given on the command line.
uint64_t s_nTotal = 256ull << 20;
constexpr int kPiece = 65536;
constexpr int kAsyncBatch = 1 << 20;

using KSystem::KSocket;

// A listening socket on 127.0.0.1 and a connected pair through it.
bool Connect(KSocket &listener, KSocket &client, KSocket &server)
{
    return listener.Create(0, KSocket::kindStream, L"127.0.0.1") == 0 && listener.Listen(1) == 0 &&
           client.Create(0, KSocket::kindStream, nullptr) == 0 &&
           client.Connect(L"127.0.0.1", listener.GetLocalPort()) == 0 && listener.Accept(&server) == 0;
}

// The time of s_nTotal bytes: send(data) on a thread of its own offers bytes
// and returns how many went (0 ends it), receive(buffer) takes up to kPiece
// bytes and returns how many came (0: the connection ended).  -1 when
// fewer than s_nTotal bytes arrived.
template <class SendFunction, class ReceiveFunction> double Transfer(SendFunction send, ReceiveFunction receive)
{
    const double start = Now();
    std::thread thread([&] {
        std::vector<char> data(kAsyncBatch, 'x');
        for (uint64_t nDone = 0; nDone < s_nTotal;)
        {
            const uint64_t n = send(data.data());
            if (n == 0)
                return;
            nDone += n;
        }
    });
    std::vector<char> buffer(kPiece);
    uint64_t nReceived = 0;
    while (nReceived < s_nTotal)
    {
        const uint64_t n = receive(buffer.data());
        if (n == 0)
            break;
        nReceived += n;
    }
    const double seconds = Now() - start;
    thread.join();
    return nReceived >= s_nTotal ? seconds : -1;
}

uint64_t Counted(int n)
{
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

double Plain()
{
    KSocket listener, client, server;
    if (!Connect(listener, client, server))
        return -1;
    const SOCKET sender = static_cast<SOCKET>(client.GetHandle());
    const SOCKET receiver = static_cast<SOCKET>(server.GetHandle());
    return Transfer([&](const char *pData) { return Counted(::send(sender, pData, kPiece, 0)); },
                    [&](char *pBuffer) { return Counted(::recv(receiver, pBuffer, kPiece, 0)); });
}

// Plain sockets moved in the steps the asynchronous socket's listener takes
// (one select before every call, 1024 bytes per send, 4096 per receive):
// what its loop costs in system calls alone, without queues, events or locks.
double ListenerSteps()
{
    KSocket listener, client, server;
    if (!Connect(listener, client, server))
        return -1;
    const SOCKET sender = static_cast<SOCKET>(client.GetHandle());
    const SOCKET receiver = static_cast<SOCKET>(server.GetHandle());
    auto ready = [](SOCKET s, bool fWrite) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval wait = {0, 5000};
        return ::select(0, fWrite ? nullptr : &set, fWrite ? &set : nullptr, nullptr, &wait) > 0;
    };
    return Transfer(
        [&](const char *pData) {
            uint64_t nSent = 0;
            for (int nAt = 0; nAt < kPiece;)
            {
                if (!ready(sender, true))
                    continue;
                const int n = ::send(sender, pData + nAt, 1024, 0);
                if (n <= 0)
                    return nSent;
                nAt += n;
                nSent += static_cast<uint64_t>(n);
            }
            return nSent;
        },
        [&](char *pBuffer) {
            while (!ready(receiver, false))
            {}
            return Counted(::recv(receiver, pBuffer, 4096, 0));
        });
}

double Sync()
{
    KSocket listener;
    KSystem::KSyncSocket client, server;
    if (!Connect(listener, client, server))
        return -1;
    return Transfer([&](const char *pData) { return static_cast<uint64_t>(client.Write(pData, kPiece)); },
                    [&](char *pBuffer) { return static_cast<uint64_t>(server.Read(pBuffer, kPiece)); });
}

double Async()
{
    KSocket listener;
    KSystem::KAsyncSocket client, server;
    if (!Connect(listener, client, server))
        return -1;
    return Transfer(
        [&](const char *pData) {
            const uint64_t n = Counted(client.Send(pData, kAsyncBatch));
            // One batch queued at a time; FlushSend gives up after a second
            // and is asked again.
            while (n != 0 && client.FlushSend() == 4)
            {
            }
            return n;
        },
        [&](char *pBuffer) {
            for (;;)
            {
                if (server.WaitReceived(10000) != 0)
                    return static_cast<uint64_t>(0);
                const int n = server.Receive(pBuffer, kPiece);
                if (n > 0)
                    return static_cast<uint64_t>(n);
                if (server.WaitClosed(0) == 0)
                    return static_cast<uint64_t>(0);
            }
        });
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::atoi(argv[1]) > 0)
        s_nTotal = static_cast<uint64_t>(std::atoi(argv[1])) << 20;
    KSystem::Initialize();
    // The better of two runs each for the fast two, so that the first run's
    // warm-up does not count against either; the listener-served socket
    // moves 1 KB per send and is run once.
    const double plain = Best(Plain(), Plain());
    const double sync = Best(Sync(), Sync());
    const double async = Async();
    const double steps = ListenerSteps();
    const double mb = static_cast<double>(s_nTotal >> 20);
    std::printf("loopback transfer of %.0f MB\n", mb);
    std::printf(
        "plain send/recv %.3f s, KSyncSocket %.3f s, KAsyncSocket %.3f s, plain in the listener's steps %.3f s\n",
        plain, sync, async, steps);
    if (plain > 0 && sync > 0)
        std::printf("KSyncSocket/plain send-recv time ratio: %.3f\n", sync / plain);
    if (plain > 0 && async > 0)
        std::printf("async-socket/plain: ratio %.3f\n", async / plain);
    // The listener sends at most 1024 bytes per loop, a select before each:
    // against plain sockets doing the same, the queues' own cost shows.
    if (steps > 0 && async > 0)
        std::printf("async-socket/plain-in-listener-steps: ratio %.3f\n", async / steps);
    KSystem::Finalize();
    return plain > 0 && sync > 0 && async > 0 && steps > 0 ? 0 : 1;
}
