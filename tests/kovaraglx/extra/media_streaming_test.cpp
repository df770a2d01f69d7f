// The media-streaming server against the media-streaming client on
// loopback: a test window that paints a known pattern when printed is
// watched, a recorder that delivers a known tone is heard, and the window
// gets the client's key and mouse input.
#include "win32/kovaraglx/extra/kglx_media_streaming_client.h"
#include "win32/kovaraglx/extra/kglx_media_streaming_server.h"

#include "tests/kovaraglx/extra/media_streaming_support.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

#include <cmath>

using KovaraGL::KGLMediaStreamingClient;
using KovaraGL::KGLMediaStreamingServer;
using KovaraGL::KGLSoundFormat;

namespace {

class Collector : public KGLMediaStreamingClient::Listener
{
public:
    void OnSoundFormat(const KGLSoundFormat &format) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_formats.push_back(format);
    }
    void OnSoundData(const void *pData, uint32_t nBytes, bool bDiscontinuity) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int16_t *p = static_cast<const int16_t *>(pData);
        m_pcm.insert(m_pcm.end(), p, p + nBytes / 2);
        m_discontinuities.push_back(bDiscontinuity);
    }
    void OnVideoFrame(KovaraGL::KGLImage &picture) override
    {
        KovaraGL::KGLImageInfo info;
        const uint8_t *p = picture.LockBuffer(&info, KovaraGL::lockRead, nullptr);
        if (p == nullptr)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_width = info.width;
        m_height = info.height;
        m_frame.resize((size_t)info.width * info.height * 4);
        for (int y = 0; y < info.height; ++y)
            std::memcpy(&m_frame[(size_t)y * info.width * 4], p + (ptrdiff_t)y * info.pitchLine,
                        (size_t)info.width * 4);
        ++m_frames;
        picture.UnlockBuffer(KovaraGL::lockRead);
    }
    void OnCursor(const KovaraGL::CursorInfo &, KovaraGL::KGLImage *) override { ++m_cursors; }
    void OnDisconnect() override { m_disconnected = true; }

    // PSNR of the last frame against the window's pattern.
    double PatternPsnr(int phase)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        double sum = 0;
        size_t n = 0;
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x)
            {
                uint8_t expected[3];
                stream_test::PatternPixel(x, y, phase, expected);
                for (int c = 0; c < 3; ++c)
                {
                    const double d = (double)m_frame[((size_t)y * m_width + x) * 4 + c] - expected[c];
                    sum += d * d;
                    ++n;
                }
            }
        return n == 0 ? 0 : sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * n / sum);
    }

    std::mutex m_mutex;
    std::vector<KGLSoundFormat> m_formats;
    std::vector<int16_t> m_pcm;
    std::vector<bool> m_discontinuities;
    std::vector<uint8_t> m_frame;
    int m_width = 0;
    int m_height = 0;
    std::atomic<int> m_frames{0};
    std::atomic<int> m_cursors{0};
    std::atomic<bool> m_disconnected{false};
};

// The signal-to-noise ratio of decoded PCM against the tone, at the best
// lag within a block (the stream starts with the recording, so 0 is
// expected; the search shows a shift rather than hiding it as noise).
double ToneSnr(const std::vector<int16_t> &pcm, uint32_t channels, uint32_t rate, int &bestLag)
{
    const size_t frames = pcm.size() / channels;
    double best = -100;
    for (int lag = -1024; lag <= 1024; lag += 1)
    {
        double signal = 0, noise = 0;
        for (size_t i = 2048; i + 2048 < frames; i += 3)
            for (uint32_t c = 0; c < channels; ++c)
            {
                const int64_t source = (int64_t)i + lag;
                const double s = stream_test::ToneSample((uint64_t)source, c, rate);
                const double d = pcm[i * channels + c] - s;
                signal += s * s;
                noise += d * d;
            }
        const double snr = noise == 0 ? 99 : 10 * std::log10(signal / noise);
        if (snr > best)
        {
            best = snr;
            bestLag = lag;
        }
    }
    return best;
}

} // namespace

using MediaStreaming = stream_test::LibraryStarted;

TEST_F(MediaStreaming, ServerAndClientOnLoopback)
{
    stream_test::ToneRecorderScope tone;
    nolvix_test::TraceCapture trace;
    stream_test::PatternWindow window(L"Streaming test window", 64, 48);
    ASSERT_NE(window.Handle(), nullptr);

    KGLMediaStreamingServer server;
    server.SetPassword(L"pa55");
    server.SetBindAddress(L"127.0.0.1");
    ASSERT_EQ(server.Start(0, 0), 0);

    Collector collector;
    KGLMediaStreamingClient client;
    client.SetListener(&collector);
    client.SetLocalUDPPort(0);
    client.m_limits.nReplyWait = 5000;
    EXPECT_EQ(client.Connect(L"127.0.0.1", L"wrong", server.GetTCPPort(), server.GetUDPPort()),
              KGLMediaStreamingClient::resultFailure);
    // With the limit of one, the next login waits for the refused one to go.
    ASSERT_TRUE(stream_test::WaitUntil([&] { return server.GetConnectionCount() == 0; }, 60000));
    ASSERT_EQ(client.Connect(L"127.0.0.1", L"pa55", server.GetTCPPort(), server.GetUDPPort()), 0);
    EXPECT_GE(client.GetDecoderCount(), 1u);

    // The capture sources: the monitors first, then the test window.
    KSystem::KObjectArray<KSystem::KString> list;
    ASSERT_EQ(client.QueryWindowList(list), 0);
    ASSERT_GE(list.GetLength(), 2u);
    EXPECT_EQ(std::wstring(list[0]->GetTerminatedText()), L"Display #1");
    int index = -1;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (std::wstring(list[i]->GetTerminatedText()) == L"Window: Streaming test window")
            index = (int)i;
    ASSERT_GE(index, 1);
    EXPECT_EQ(client.SelectWindow(index), 0);
    EXPECT_EQ(client.SelectWindow((int)list.GetLength()), KGLMediaStreamingClient::resultFailure);
    EXPECT_EQ(client.UpdateVideoParam(500, 20, 0, 0, 0), 0);

    // Input before the video runs does nothing.
    POINT before;
    ::GetCursorPos(&before);
    client.SendMousePosition(37, 11, true);
    ::Sleep(200);
    POINT after;
    ::GetCursorPos(&after);
    EXPECT_EQ(after.x, before.x);
    EXPECT_EQ(after.y, before.y);

    // Video: the client's picture is the window's pattern.
    ASSERT_EQ(client.BeginVideo(), 0);
    ASSERT_TRUE(stream_test::WaitUntil([&] { return collector.m_frames >= 3; }, 60000));
    ASSERT_TRUE(stream_test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(collector.m_mutex);
            return collector.m_width == 64 && collector.m_height == 48;
        },
        5000));
    const double psnr = collector.PatternPsnr(0);
    std::printf("picture PSNR %.2f dB\n", psnr);
    EXPECT_GT(psnr, 30.0);
    // A change of the window follows.
    window.SetPhase(3);
    EXPECT_TRUE(stream_test::WaitUntil([&] { return collector.PatternPsnr(3) > 30.0; }, 60000));
    EXPECT_TRUE(stream_test::WaitUntil([&] { return collector.m_cursors > 0; }, 60000));

    // Input reaches the window: the pointer moves into it and a key and a
    // click arrive.
    // (Absolute moves go through the normalised 0..65535 coordinates, which
    // can land one pixel short.)
    client.SendMousePosition(20, 20, false);
    POINT point = {};
    EXPECT_TRUE(stream_test::WaitUntil(
        [&] {
            ::GetCursorPos(&point);
            return std::abs(point.x - 20) <= 1 && std::abs(point.y - 20) <= 1;
        },
        3000))
        << point.x << "," << point.y;
    const POINT moved = point;
    client.SendMousePosition(5, 3, true);
    EXPECT_TRUE(stream_test::WaitUntil(
        [&] {
            ::GetCursorPos(&point);
            return point.x > moved.x && point.y > moved.y;
        },
        3000))
        << point.x << "," << point.y;
    ::SetForegroundWindow(window.Handle());
    client.SendKey('Q', false);
    client.SendKey('Q', true);
    EXPECT_TRUE(stream_test::WaitUntil(
        [&] {
            const auto keys = window.Keys();
            return std::find(keys.begin(), keys.end(), (WPARAM)'Q') != keys.end();
        },
        3000));
    client.SendMouseEvent(0, 0);
    client.SendMouseEvent(1, 0);
    EXPECT_TRUE(stream_test::WaitUntil([&] { return window.ButtonPresses() > 0; }, 60000));
    EXPECT_EQ(client.EndVideo(), 0);

    // Sound: the recorder's tone arrives as PCM.
    ASSERT_EQ(client.BeginSound(40000, 1024, 22050, 2), 0) << trace.Text();
    EXPECT_EQ(client.BeginSound(40000, 1024, 22050, 2), KGLMediaStreamingClient::resultFailure);
    ASSERT_TRUE(stream_test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(collector.m_mutex);
            return collector.m_pcm.size() >= 22050 * 2 * 2;
        },
        15000));
    EXPECT_EQ(client.EndSound(), 0);
    {
        std::lock_guard<std::mutex> lock(collector.m_mutex);
        ASSERT_EQ(collector.m_formats.size(), 1u);
        EXPECT_EQ(collector.m_formats[0].format, 0u);
        EXPECT_EQ(collector.m_formats[0].frequency, 22050u);
        EXPECT_EQ(collector.m_formats[0].channels, 2u);
        EXPECT_EQ(collector.m_formats[0].bitsPerSample, 16u);
        ASSERT_FALSE(collector.m_discontinuities.empty());
        EXPECT_TRUE(collector.m_discontinuities[0]);
        for (size_t i = 1; i < collector.m_discontinuities.size(); ++i)
            EXPECT_FALSE(collector.m_discontinuities[i]) << i;
        int lag = 0;
        const double snr = ToneSnr(collector.m_pcm, 2, 22050, lag);
        std::printf("sound SNR %.2f dB at lag %d\n", snr, lag);
        // Floor measured once (39.3 dB for the preset that rate 40000 picks
        // at 22 050 Hz stereo).
        EXPECT_GT(snr, 37.0);
    }

    // Stopping the server ends the client's connection.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_TRUE(stream_test::WaitUntil([&] { return collector.m_disconnected.load(); }, 60000));
    EXPECT_EQ(client.Disconnect(), 0);
}
