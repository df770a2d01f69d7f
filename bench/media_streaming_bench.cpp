// Media streaming on loopback: a 1280 x 720 window whose pattern moves is
// captured, coded and sent by the server and received and decoded by the
// client as fast as they go, once with a band sweeping over a still
// gradient (few macroblocks change) and once with the whole pattern
// scrolling (every macroblock changes).  The
// frames decoded per second are set against a raw UDP loopback send of the
// same bytes in datagrams of the same mean size, measured in the same run:
// the ratio is the share of the wire's speed the whole pipeline reaches.
// The aim: 0.3 or more.
#include "win32/kovaraglx/extra/kglx_media_streaming_client.h"
#include "win32/kovaraglx/extra/kglx_media_streaming_server.h"

#include "bench/bench_timing.h"
#include "win32/kovara/ksys_startup.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr double kSeconds = 5.0;

std::atomic<int> g_phase{0};
std::atomic<bool> g_scroll{false};

LRESULT CALLBACK WindowProcedure(HWND hWindow, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_PRINTCLIENT)
        return ::DefWindowProcW(hWindow, message, wParam, lParam);
    static std::vector<uint32_t> pixels((size_t)kWidth * kHeight);
    const int phase = g_phase++;
    const int band = (phase * 16) % kWidth;
    const int shift = g_scroll ? phase * 3 : 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
        {
            const bool inBand = !g_scroll && x >= band && x < band + 64;
            const int u = x + shift;
            pixels[(size_t)y * kWidth + x] =
                inBand ? 0x00F0C020u
                       : (uint32_t)(((u * 7) & 255) | ((((y + u) * 5) & 255) << 8) | ((((u ^ y) * 3) & 255) << 16));
        }
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = kWidth;
    info.bmiHeader.biHeight = -kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    ::SetDIBitsToDevice(reinterpret_cast<HDC>(wParam), 0, 0, kWidth, kHeight, 0, 0, 0, kHeight, pixels.data(), &info,
                        DIB_RGB_COLORS);
    return 0;
}

class FrameCounter : public KovaraGL::KGLMediaStreamingClient::Listener
{
public:
    void OnVideoFrame(KovaraGL::KGLImage &) override { ++frames; }
    std::atomic<int> frames{0};
};

// Seconds to send the bytes in datagrams of the size from one loopback
// socket to another and receive them; -1 when the sockets fail.
double RawUdp(uint64_t nBytes, int nDatagram)
{
    KSystem::KSocket receiver, sender;
    if (receiver.Create(0, KSystem::KSocket::kindDatagram, L"127.0.0.1") != 0 ||
        sender.Create(0, KSystem::KSocket::kindDatagram, L"127.0.0.1") != 0 ||
        sender.Connect(L"127.0.0.1", receiver.GetLocalPort()) != 0)
        return -1;
    const uint64_t count = (nBytes + nDatagram - 1) / nDatagram;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(65536);
        while (!done)
            if ((receiver.Poll(KSystem::KSocket::pollReadable, 10) & KSystem::KSocket::pollReadable) != 0 &&
                receiver.Receive(buffer.data(), (int)buffer.size()) > 0)
                ++received;
    });
    std::vector<uint8_t> datagram((size_t)nDatagram, 0x5A);
    const double start = Now();
    for (uint64_t i = 0; i < count; ++i)
    {
        // Paced by the reader, so that the loopback buffer does not drop.
        while (i - received > 64 && Now() - start < 60)
            std::this_thread::yield();
        sender.Send(datagram.data(), nDatagram);
    }
    while (received + 64 < count && Now() - start < 60)
        std::this_thread::yield();
    const double seconds = Now() - start;
    done = true;
    reader.join();
    return seconds;
}

struct Run
{
    int frames = 0;
    uint64_t bytes = 0;
    uint64_t datagrams = 0;
    double seconds = 0;
};

// Streams the window for a while; false when the stream did not run.
bool Stream(HWND hWindow, Run &run)
{
    KovaraGL::KGLMediaStreamingServer server;
    server.SetPassword(L"bench");
    server.SetBindAddress(L"127.0.0.1");
    if (server.Start(0, 0) != 0)
        return false;
    FrameCounter counter;
    KovaraGL::KGLMediaStreamingClient client;
    client.SetListener(&counter);
    client.SetLocalUDPPort(0);
    std::atomic<bool> running{true};
    bool ok = false;
    std::thread driver([&] {
        if (client.Connect(L"127.0.0.1", L"bench", server.GetTCPPort(), server.GetUDPPort()) == 0)
        {
            KSystem::KObjectArray<KSystem::KString> list;
            client.QueryWindowList(list);
            for (uint32_t i = 0; i < list.GetLength(); ++i)
                if (list[i]->GetTerminatedText() != nullptr &&
                    std::wstring(list[i]->GetTerminatedText()) == L"Window: Streaming bench")
                    client.SelectWindow((int)i);
            client.UpdateVideoParam(3000, 1, 0, 0, 0);
            client.BeginVideo();
            // The first frames settle the sizes.
            for (int i = 0; i < 1000 && counter.frames < 3; ++i)
                ::Sleep(10);
            const int firstFrames = counter.frames;
            const uint64_t firstBytes = client.GetReceivedVideoBytes();
            const double start = Now();
            ::Sleep((DWORD)(kSeconds * 1000));
            run.seconds = Now() - start;
            run.frames = counter.frames - firstFrames;
            run.bytes = client.GetReceivedVideoBytes() - firstBytes;
            client.EndVideo();
            client.Disconnect();
            ok = run.frames > 0;
        }
        running = false;
    });
    // The window's messages are served on this thread while the others run.
    (void)hWindow;
    while (running)
    {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    driver.join();
    server.Stop();
    return ok;
}

} // namespace

int main()
{
    KSystem::Initialize();
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = &WindowProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"MediaStreamingBench";
    ::RegisterClassW(&windowClass);
    HWND hWindow = ::CreateWindowExW(0, windowClass.lpszClassName, L"Streaming bench", WS_POPUP | WS_VISIBLE, 0, 0,
                                     kWidth, kHeight, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (hWindow == nullptr)
    {
        std::printf("media_streaming_bench: no window\n");
        return 1;
    }
    int result = 0;
    for (const bool scroll : {false, true})
    {
        g_scroll = scroll;
        Run run;
        if (!Stream(hWindow, run))
        {
            std::printf("media_streaming_bench: the stream did not run\n");
            result = 1;
            continue;
        }
        const double fps = run.frames / run.seconds;
        const double frameBytes = (double)run.bytes / run.frames;
        // Datagrams of up to one packet of the coder (16 KiB of bits and a
        // macroblock's rest); a frame of fewer bytes is one datagram.
        const int datagram = (int)std::min<double>(frameBytes, 16384 + 1024);
        const double rawSeconds = RawUdp(run.bytes, std::max(datagram, 64));
        const double rawFps = rawSeconds > 0 ? run.frames / rawSeconds : 0;
        std::printf("%s: %.1f frames/s decoded, %.0f bytes a frame; raw UDP loopback of the same bytes %.1f frames/s "
                    "(%.1f MB/s); ratio %.4f (aim 0.3 or more)\n",
                    scroll ? "whole pattern scrolling" : "band over a still gradient", fps, frameBytes, rawFps,
                    rawSeconds > 0 ? run.bytes / rawSeconds / 1048576.0 : 0.0, rawFps > 0 ? fps / rawFps : 0);
    }
    ::DestroyWindow(hWindow);
    KSystem::Finalize();
    return result;
}
