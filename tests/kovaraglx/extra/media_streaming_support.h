// Shared pieces of the media-streaming tests: a recorder that delivers a
// known tone at the real-time rate, a desktop window that paints a known
// pattern when it is printed and records the input it gets, and a raw peer
// that speaks the wire byte by byte on loopback sockets.
#pragma once

#include "base/nsl_win32.h"
#include "common/kovaragl/media/kgl_sound_recorder.h"
#include "common/kovaraglx/extra/kglx_media_stream_protocol.h"
#include "common/kovara/ksys_performance_timer.h"
#include "win32/kovara/ksys_socket.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stream_test {

using KovaraGL::KGLStreamBytes;

// The system library started for a suite (Windows Sockets, the threads'
// slots) and shut down after it.
class LibraryStarted : public ::testing::Test
{
public:
    // The suite-level hooks run once, before the first fixture object is built and after the last
    // one is gone, so fixture members may rely on the library for their whole life.
    static void SetUpTestSuite() { KSystem::Initialize(); }
    static void TearDownTestSuite() { KSystem::Finalize(); }
};

// Polls the condition about every 5 ms. The condition is tested before the clock, so it runs at
// least once even with a wait of 0, and a condition that blocks is not interrupted.
inline bool WaitUntil(const std::function<bool()> &done, int nMilliseconds)
{
    KSystem::KPerformanceTimer timer;
    while (!done())
    {
        if (timer.GetTime() > nMilliseconds)
            return false;
        ::Sleep(5);
    }
    return true;
}

// The tone: a 440 Hz sine on the left channel and 660 Hz on the right.
inline int16_t ToneSample(uint64_t frame, uint32_t channel, uint32_t rate)
{
    // The sample depends only on the absolute frame number, so consecutive reads join without a
    // jump in phase. At 44 100 Hz, frame 25 of the left channel is about a quarter of a 440 Hz
    // period and gives the peak, 8000.
    const double f = channel == 0 ? 440.0 : 660.0;
    return (int16_t)std::lround(8000.0 * std::sin(2.0 * 3.14159265358979 * f * (double)frame / rate));
}

class ToneRecorder : public KovaraGL::KGLSoundRecorderInterface
{
public:
    int EnumerateDevices(wchar_t *pwszNames, uint32_t nCapacity) override
    {
        uint32_t nUsed = 0;
        return AppendDeviceName(pwszNames, nCapacity, nUsed, L"Tone") ? 1 : 0;
    }
    int Open(int, const KovaraGL::KGLSoundFormat *pFormat) override
    {
        // The format is checked before it is copied, so a refused one leaves the stored format as
        // it was.
        if (!IsRecordableFormat(pFormat))
            return 1;
        m_format = *pFormat;
        return 0;
    }
    int Close() override { return 0; }
    int PrepareStream(uint32_t) override { return 0; }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        if (!m_running)
            return 0;
        // The clock decides how much sound exists: with 0.5 s elapsed at 44 100 Hz, 22 050 frames
        // are due, and if 20 000 were delivered, 2050 are ready. A read that comes too early gets
        // 0 bytes instead of waiting.
        const double elapsed = m_start.GetTimeAsDouble() / 1000.0;
        const uint64_t due = (uint64_t)(elapsed * m_format.frequency);
        const uint32_t frameBytes = m_format.channels * 2;
        uint64_t n = due > m_delivered ? due - m_delivered : 0;
        // Only whole frames are handed out. A buffer of 4096 bytes holds 1024 stereo frames of 4
        // bytes; frames that do not fit stay due and come with the next read.
        n = std::min<uint64_t>(n, nBytes / frameBytes);
        int16_t *p = static_cast<int16_t *>(pBuffer);
        for (uint64_t i = 0; i < n; ++i)
            for (uint32_t c = 0; c < m_format.channels; ++c)
                *p++ = ToneSample(m_delivered + i, c, m_format.frequency);
        m_delivered += n;
        return (uint32_t)(n * frameBytes);
    }
    int Start(uint32_t, uint32_t) override
    {
        // Clock and count are reset together. With a count left from an earlier run, nothing would
        // be due until the new clock had caught up with it.
        m_start.SetTime(0);
        m_delivered = 0;
        m_running = true;
        return 0;
    }
    int Stop() override
    {
        m_running = false;
        return 0;
    }
    // Volume is not supported: both calls return the nonzero result that Open also uses for a
    // refusal.
    int GetVolume(float *, uint32_t) override { return 1; }
    int SetVolume(const float *, uint32_t) override { return 1; }
    bool IsRecording() override { return m_running; }

    static KovaraGL::KGLSoundRecorderInterface *Create() { return new ToneRecorder; }

private:
    KovaraGL::KGLSoundFormat m_format = {};
    KSystem::KPerformanceTimer m_start;
    uint64_t m_delivered = 0;
    bool m_running = false;
};

// Puts the tone recorder in place of the current creator and restores the previous one at the end
// of the scope. It has to exist before the code under test creates its recorder.
class ToneRecorderScope
{
public:
    ToneRecorderScope() : m_previous(KovaraGL::KGLSoundRecorder::SetRecorderCreator(&ToneRecorder::Create)) {}
    ~ToneRecorderScope() { KovaraGL::KGLSoundRecorder::SetRecorderCreator(m_previous); }

private:
    KovaraGL::KGLSoundRecorder::Creator m_previous;
};

// The pattern the window paints: smooth in every channel, so that the codec
// keeps it closely.
inline void PatternPixel(int x, int y, int phase, uint8_t bgr[3])
{
    // A ramp of 2 per pixel from 40 to 167 that restarts every 64 pixels. Each phase step moves it
    // by 4 pixels: x = 10 at phase 1 gives 40 + 28 = 68, the value x = 14 has at phase 0.
    bgr[0] = (uint8_t)(40 + ((x * 2 + phase * 8) & 127));
    // Reaches 255 at row 65; a taller window would wrap to small values from row 66 on.
    bgr[1] = (uint8_t)(60 + y * 3);
    bgr[2] = (uint8_t)(128 + 60 * std::sin((x + y) / 12.0));
}

// A borderless top-level window on a thread of its own (so that printing it
// from the server's threads never waits for the test's thread).
class PatternWindow
{
public:
    PatternWindow(const wchar_t *pwszTitle, int nWidth, int nHeight) : m_width(nWidth), m_height(nHeight)
    {
        // The thread gets its own copy of the title, so the caller's string need not outlive the
        // constructor. It is started in the body and not in the initializer list because m_mutex
        // and m_keys are declared after m_thread and must exist before Run can use them.
        m_thread = std::thread([this, title = std::wstring(pwszTitle)] { Run(title); });
        WaitUntil([this] { return m_ready.load(); }, 10000);
    }
    ~PatternWindow()
    {
        // The quit message ends the loop in Run, which then destroys the window on the thread that
        // created it, as Windows requires. The join has to come before the members go away, since
        // Run and Paint use them.
        if (m_threadId != 0)
            ::PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        if (m_thread.joinable())
            m_thread.join();
    }
    HWND Handle() const { return m_hWindow; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    void SetPhase(int phase) { m_phase = phase; }
    // Noise: every paint draws new random pixels.
    void SetNoise(bool bNoise) { m_noise = bNoise; }
    int Phase() const { return m_phase; }
    std::vector<WPARAM> Keys()
    {
        // The window's thread appends keys while a test reads them, so the caller gets a copy made
        // under the lock.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_keys;
    }
    int ButtonPresses() const { return m_buttons; }

private:
    static LRESULT CALLBACK Procedure(HWND hWindow, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // The object is found through the window's user data. Messages sent during CreateWindowExW
        // arrive before Run has stored the pointer, find null and get the default handling.
        PatternWindow *self = reinterpret_cast<PatternWindow *>(::GetWindowLongPtrW(hWindow, GWLP_USERDATA));
        if (self != nullptr)
        {
            // A print request passes the device context to draw into as wParam, so no BeginPaint
            // belongs here.
            if (message == WM_PRINTCLIENT)
            {
                self->Paint(reinterpret_cast<HDC>(wParam));
                return 0;
            }
            if (message == WM_PAINT)
            {
                PAINTSTRUCT paint;
                // BeginPaint also validates the update region; without it Windows would go on
                // sending WM_PAINT.
                HDC hdc = ::BeginPaint(hWindow, &paint);
                self->Paint(hdc);
                ::EndPaint(hWindow, &paint);
                return 0;
            }
            if (message == WM_KEYDOWN)
            {
                // The key is only recorded; the message still goes on to the default procedure
                // below.
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_keys.push_back(wParam);
            }
            if (message == WM_LBUTTONDOWN)
                ++self->m_buttons;
        }
        return ::DefWindowProcW(hWindow, message, wParam, lParam);
    }
    void Paint(HDC hdc)
    {
        std::vector<uint8_t> pixels((size_t)m_width * m_height * 4);
        // Read once, so that a SetPhase during the paint cannot mix two phases in one picture.
        const int phase = m_phase;
        // The generator's state carries over from paint to paint, so each noise frame differs from
        // the last. Bits 16 to 23 are taken because the low bits of such a generator repeat after
        // short periods; from the initial state 1 the first byte is 198.
        if (m_noise)
            for (uint8_t &b : pixels)
                b = (uint8_t)((m_random = m_random * 1103515245u + 12345u) >> 16);
        else
            for (int y = 0; y < m_height; ++y)
                for (int x = 0; x < m_width; ++x)
                    PatternPixel(x, y, phase, &pixels[((size_t)y * m_width + x) * 4]);
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = m_width;
        // A negative height means the rows run from the top down, as the loops above fill them; a
        // positive one would show the pattern upside down.
        info.bmiHeader.biHeight = -m_height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        ::SetDIBitsToDevice(hdc, 0, 0, m_width, m_height, 0, 0, 0, m_height, pixels.data(), &info, DIB_RGB_COLORS);
    }
    void Run(std::wstring title)
    {
        m_threadId = ::GetCurrentThreadId();
        WNDCLASSW windowClass = {};
        windowClass.lpfnWndProc = &Procedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"MediaStreamingTestWindow";
        windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
        ::RegisterClassW(&windowClass);
        // A popup window without a border has a client area of exactly the size asked for, so
        // tests can compare frame sizes with the constructor's arguments.
        m_hWindow = ::CreateWindowExW(WS_EX_TOPMOST, windowClass.lpszClassName, title.c_str(), WS_POPUP | WS_VISIBLE, 0,
                                      0, m_width, m_height, nullptr, nullptr, windowClass.hInstance, nullptr);
        // The pointer is stored before UpdateWindow, which sends a pending WM_PAINT straight to
        // the procedure, so that this paint reaches the object.
        if (m_hWindow != nullptr)
        {
            ::SetWindowLongPtrW(m_hWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            ::ShowWindow(m_hWindow, SW_SHOW);
            ::UpdateWindow(m_hWindow);
        }
        // Peeking makes sure that the thread has a message queue even if no window could be
        // created; the destructor's PostThreadMessageW needs one.
        MSG message;
        ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        // Set last: the constructor waits for this flag, so the plain members m_threadId and
        // m_hWindow are written before the other thread reads them.
        m_ready = true;
        // GetMessageW returns 0 for the quit message and -1 for an error; both end the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0)
        {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        if (m_hWindow != nullptr)
            ::DestroyWindow(m_hWindow);
    }

    int m_width;
    int m_height;
    // The atomic members are shared between the test's thread and the window's thread without the
    // mutex, which guards only m_keys.
    std::atomic<int> m_phase{0};
    std::atomic<bool> m_noise{false};
    uint32_t m_random = 1;
    std::atomic<bool> m_ready{false};
    std::atomic<int> m_buttons{0};
    HWND m_hWindow = nullptr;
    DWORD m_threadId = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<WPARAM> m_keys;
};

// A sender or destination record of an IPv4 address: family, port (network
// order), four address bytes, eight zero bytes.
inline std::vector<uint8_t> IPv4Record(const uint8_t address[4], int nPort)
{
    std::vector<uint8_t> record(16, 0);
    // The family is AF_INET (2), low byte first as on Windows. Port 8080 is 0x1F90 and is stored
    // as 31, 144.
    record[0] = 2;
    record[2] = (uint8_t)(nPort >> 8);
    record[3] = (uint8_t)nPort;
    std::memcpy(record.data() + 4, address, 4);
    return record;
}

// A peer that speaks the wire itself.
class RawPeer
{
public:
    // Connects the TCP side; the UDP side binds the local address given.
    bool Connect(int nTCPPort, const wchar_t *pwszLocal = L"127.0.0.1")
    {
        return m_tcp.Create(0, KSystem::KSocket::kindStream, L"127.0.0.1") == 0 &&
               m_tcp.Connect(L"127.0.0.1", nTCPPort) == 0 &&
               m_udp.Create(0, KSystem::KSocket::kindDatagram, pwszLocal) == 0;
    }
    void Close()
    {
        m_tcp.Close();
        m_udp.Close();
    }
    // A line (line feed included), or empty after the time or at the end.
    std::string ReadLine(int nMilliseconds = 5000)
    {
        KSystem::KPerformanceTimer timer;
        for (;;)
        {
            // The buffer is searched before the socket is read, because one receive may bring
            // several replies. After a timeout an unfinished line stays in the buffer and the next
            // call continues it.
            const size_t feed = m_buffer.find('\n');
            if (feed != std::string::npos)
            {
                std::string line = m_buffer.substr(0, feed + 1);
                m_buffer.erase(0, feed + 1);
                return line;
            }
            const int64_t left = nMilliseconds - timer.GetTime();
            if (left <= 0)
                return std::string();
            if ((m_tcp.Poll(KSystem::KSocket::pollReadable, left) & KSystem::KSocket::pollReadable) == 0)
                continue;
            char piece[4096];
            const int n = m_tcp.Receive(piece, sizeof(piece));
            if (n <= 0)
            {
                // Remembered so that a later WaitClosed returns at once.
                m_closed = true;
                return std::string();
            }
            m_buffer.append(piece, (size_t)n);
        }
    }
    // True when the server closed the connection within the time.
    bool WaitClosed(int nMilliseconds)
    {
        KSystem::KPerformanceTimer timer;
        while (!m_closed && timer.GetTime() < nMilliseconds)
        {
            // A closed connection also polls as readable, and only a receive that returns 0 or
            // less tells it from data. Data that arrives first is kept, so a test can still read
            // it or check that none came.
            if ((m_tcp.Poll(KSystem::KSocket::pollReadable, 20) & KSystem::KSocket::pollReadable) == 0)
                continue;
            char piece[4096];
            const int n = m_tcp.Receive(piece, sizeof(piece));
            if (n <= 0)
                m_closed = true;
            else
                m_buffer.append(piece, (size_t)n);
        }
        return m_closed;
    }
    // Makes a single send call and ignores its result, which suits short command lines; SendBytes
    // repeats until everything is out.
    void Send(const std::string &text) { m_tcp.Send(text.data(), (int)text.size()); }
    void SendBytes(const void *p, size_t n)
    {
        const uint8_t *bytes = static_cast<const uint8_t *>(p);
        while (n != 0)
        {
            // A send may take only part of the bytes, so the loop goes on from where it stopped.
            // The cap keeps the length within an int.
            const int sent = m_tcp.Send(bytes, (int)std::min<size_t>(n, 65536));
            if (sent <= 0)
                return;
            bytes += sent;
            n -= (size_t)sent;
        }
    }
    // Reads the greeting and answers it with the password's response; the
    // reply line.
    std::string Login(const wchar_t *pwszPassword)
    {
        const std::string greeting = ReadLine();
        // A refusal such as "999 bye" is returned as it came, and nothing is sent in answer.
        if (greeting.compare(0, 10, "100 hello ") != 0)
            return greeting;
        // Cuts off the 10 characters of the prefix and the line feed: a greeting of 27 characters
        // leaves a token of 16. The token is kept because the UDP registration sends it again.
        m_token = greeting.substr(10, greeting.size() - 11);
        std::wstring text(m_token.begin(), m_token.end());
        std::wstring token;
        std::vector<uint8_t> challenge;
        KovaraGL::KGLMediaStreamProtocol::ParseGreetingText(L"hello " + text, token, challenge);
        const std::wstring response = KovaraGL::KGLMediaStreamProtocol::ComputeLoginResponse(
            pwszPassword, challenge.data(), (uint32_t)challenge.size());
        Send("pass " + std::string(response.begin(), response.end()) + "\n");
        return ReadLine();
    }
    void SendCommands(const KGLStreamBytes &document, int nUDPPort)
    {
        const KGLStreamBytes datagram =
            KovaraGL::KGLMediaStreamProtocol::BuildCommandDatagram(document.data(), (uint32_t)document.size());
        static const uint8_t loopback[4] = {127, 0, 0, 1};
        const std::vector<uint8_t> to = IPv4Record(loopback, nUDPPort);
        m_udp.SendTo(datagram.data(), (int)datagram.size(), reinterpret_cast<const sockaddr *>(to.data()),
                     (int)to.size());
    }
    void SendLoginDatagram(int nUDPPort)
    {
        std::wstring token(m_token.begin(), m_token.end());
        SendCommands(KovaraGL::KGLMediaStreamProtocol::BuildLoginDocument(token.c_str()), nUDPPort);
    }
    // The next server datagram within the time; empty when none came.
    KGLStreamBytes ReceiveDatagram(int nMilliseconds)
    {
        if ((m_udp.Poll(KSystem::KSocket::pollReadable, nMilliseconds) & KSystem::KSocket::pollReadable) == 0)
            return KGLStreamBytes();
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        KGLStreamBytes bytes(65536);
        uint8_t from[64];
        int nFrom = sizeof(from);
        const int n = m_udp.ReceiveFrom(bytes.data(), (int)bytes.size(), reinterpret_cast<sockaddr *>(from), &nFrom);
        // A failed receive gives an empty result, the same as no datagram within the time.
        bytes.resize(n > 0 ? (size_t)n : 0);
        return bytes;
    }
    // Registers the UDP side: true when the type 0 acknowledgement came.
    bool Register(int nUDPPort, int nMilliseconds = 3000)
    {
        KSystem::KPerformanceTimer timer;
        while (timer.GetTime() < nMilliseconds)
        {
            // Datagrams can be lost, or arrive before the server accepts the token, so the login
            // is sent again in every round. Other datagrams received meanwhile are dropped. The
            // token must already be set, by Login or by the test.
            SendLoginDatagram(nUDPPort);
            const KGLStreamBytes bytes = ReceiveDatagram(20);
            KovaraGL::StreamDatagramView view;
            if (!bytes.empty() &&
                KovaraGL::KGLMediaStreamProtocol::ParseServerDatagram(bytes.data(), bytes.size(), view) &&
                view.header.type == KovaraGL::streamPacketLogin)
                return true;
        }
        return false;
    }

    KSystem::KSocket m_tcp;
    KSystem::KSocket m_udp;
    // Bytes received on the TCP side and not yet returned as lines. A test that has read the
    // greeting itself can put it back here for Login to read.
    std::string m_buffer;
    std::string m_token;
    // Never goes back to false, not even in Connect, so each peer object serves for one
    // connection.
    bool m_closed = false;
};

} // namespace stream_test
