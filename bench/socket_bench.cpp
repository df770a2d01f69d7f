// 256 MB over loopback through KSyncSocket (Write and exact Read) and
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
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kTotal = 256ull << 20;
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

double Plain()
{
    KSocket listener, client, server;
    if (!Connect(listener, client, server))
        return -1;
    const SOCKET sender = static_cast<SOCKET>(client.GetHandle());
    const SOCKET receiver = static_cast<SOCKET>(server.GetHandle());
    const double start = Now();
    std::thread thread([&] {
        std::vector<char> data(kPiece, 'p');
        for (uint64_t nDone = 0; nDone < kTotal;)
        {
            const int n = ::send(sender, data.data(), kPiece, 0);
            if (n <= 0)
                return;
            nDone += static_cast<uint64_t>(n);
        }
    });
    std::vector<char> buffer(kPiece);
    uint64_t nReceived = 0;
    while (nReceived < kTotal)
    {
        const int n = ::recv(receiver, buffer.data(), kPiece, 0);
        if (n <= 0)
            break;
        nReceived += static_cast<uint64_t>(n);
    }
    const double seconds = Now() - start;
    thread.join();
    return nReceived >= kTotal ? seconds : -1;
}

double Sync()
{
    KSocket listener;
    KSystem::KSyncSocket client, server;
    if (!Connect(listener, client, server))
        return -1;
    const double start = Now();
    std::thread thread([&] {
        std::vector<char> data(kPiece, 's');
        for (uint64_t nDone = 0; nDone < kTotal; nDone += kPiece)
            if (client.Write(data.data(), kPiece) != static_cast<uint32_t>(kPiece))
                return;
    });
    std::vector<char> buffer(kPiece);
    uint64_t nReceived = 0;
    while (nReceived < kTotal)
    {
        const uint32_t n = server.Read(buffer.data(), kPiece);
        if (n == 0)
            break;
        nReceived += n;
    }
    const double seconds = Now() - start;
    thread.join();
    return nReceived >= kTotal ? seconds : -1;
}

double Async()
{
    KSocket listener;
    KSystem::KAsyncSocket client, server;
    if (!Connect(listener, client, server))
        return -1;
    const double start = Now();
    std::thread thread([&] {
        std::vector<char> data(kAsyncBatch, 'a');
        for (uint64_t nDone = 0; nDone < kTotal; nDone += kAsyncBatch)
        {
            if (client.Send(data.data(), kAsyncBatch) != kAsyncBatch)
                return;
            // One batch queued at a time; FlushSend gives up after a second
            // and is asked again.
            while (client.FlushSend() == 4)
            {
            }
        }
    });
    std::vector<char> buffer(kPiece);
    uint64_t nReceived = 0;
    while (nReceived < kTotal)
    {
        if (server.WaitReceived(10000) != 0)
            break;
        const int n = server.Receive(buffer.data(), kPiece);
        if (n == 0 && server.WaitClosed(0) == 0)
            break;
        nReceived += static_cast<uint64_t>(n);
    }
    const double seconds = Now() - start;
    thread.join();
    return nReceived >= kTotal ? seconds : -1;
}

} // namespace

int main()
{
    KSystem::Initialize();
    const double plain = Plain();
    const double sync = Sync();
    const double async = Async();
    const double mb = static_cast<double>(kTotal >> 20);
    std::printf("loopback transfer of %.0f MB\n", mb);
    std::printf("plain send/recv %.3f s, KSyncSocket %.3f s, KAsyncSocket %.3f s\n", plain, sync, async);
    if (plain > 0 && sync > 0)
        std::printf("KSyncSocket/plain send-recv time ratio: %.3f\n", sync / plain);
    if (plain > 0 && async > 0)
        std::printf("KAsyncSocket/plain send-recv time ratio: %.3f\n", async / plain);
    KSystem::Finalize();
    return plain > 0 && sync > 0 && async > 0 ? 0 : 1;
}
