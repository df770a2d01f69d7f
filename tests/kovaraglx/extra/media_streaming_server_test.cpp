// The media-streaming server against a peer that speaks the wire itself, on
// loopback sockets with ports the system chooses: the login and its
// refusals, the UDP registration, and the commands whose peer-given values
// could otherwise break the server.
#include "win32/kovaraglx/extra/kglx_media_streaming_server.h"

#include "common/kovaraglx/extra/kglx_stream_video_codec.h"

#include "tests/kovaraglx/extra/media_streaming_support.h"
#include "tests/support/trace_capture.h"

#include <gtest/gtest.h>

using KovaraGL::KGLMediaStreamingServer;
using KovaraGL::KGLMediaStreamProtocol;
using KovaraGL::StreamDatagramView;
using KovaraGL::StreamVideoPacketView;
using stream_test::KGLStreamBytes;
using stream_test::RawPeer;

namespace {

class MediaStreamingServer : public stream_test::LibraryStarted
{
protected:
    void SetUp() override
    {
        m_server.SetPassword(L"s3cret");
        m_server.SetBindAddress(L"127.0.0.1");
        // Generous waits: a loaded test machine can take hundreds of
        // milliseconds between two steps of a peer.
        m_server.m_limits.nLoginWait = 1500;
        m_server.m_limits.nFarewellWait = 500;
        ASSERT_EQ(m_server.Start(0, 0), 0);
        m_tcp = m_server.GetTCPPort();
        m_udp = m_server.GetUDPPort();
        ASSERT_NE(m_tcp, 0);
        ASSERT_NE(m_udp, 0);
    }
    void TearDown() override { m_server.Stop(); }

    // A logged-in, registered peer.
    void LogIn(RawPeer &peer)
    {
        ASSERT_TRUE(peer.Connect(m_tcp));
        ASSERT_EQ(peer.Login(L"s3cret"), "100 connected TCP.\n");
        ASSERT_TRUE(peer.Register(m_udp));
    }
    // One failed login from this host.
    void FailOnce()
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(m_tcp));
        EXPECT_EQ(peer.Login(L"wrong"), "900 error\n");
        EXPECT_TRUE(peer.WaitClosed(60000));
    }
    // The first line a new connection gets.
    std::string FirstLine()
    {
        RawPeer peer;
        EXPECT_TRUE(peer.Connect(m_tcp));
        return peer.ReadLine();
    }
    // Waits for a video packet and returns its frame information.
    bool NextVideo(RawPeer &peer, StreamVideoPacketView &video, StreamDatagramView &view, KGLStreamBytes &bytes,
                   int nMilliseconds = 5000)
    {
        KSystem::KPerformanceTimer timer;
        while (timer.GetTime() < nMilliseconds)
        {
            bytes = peer.ReceiveDatagram(50);
            if (!bytes.empty() && KGLMediaStreamProtocol::ParseServerDatagram(bytes.data(), bytes.size(), view) &&
                view.header.type == KovaraGL::streamPacketVideo &&
                KGLMediaStreamProtocol::ParseVideoPayload(view.payload, view.payloadLength, video))
                return true;
        }
        return false;
    }

    KGLMediaStreamingServer m_server;
    int m_tcp = 0;
    int m_udp = 0;
};

} // namespace

using MediaStreamingServerStart = stream_test::LibraryStarted;

TEST_F(MediaStreamingServerStart, RefusesWithoutPasswordAndWhenRunning)
{
    // Without a password anyone reaching the port would drive the input.
    KGLMediaStreamingServer server;
    server.SetBindAddress(L"127.0.0.1");
    EXPECT_EQ(server.Start(0, 0), 1);
    server.SetPassword(L"");
    EXPECT_EQ(server.Start(0, 0), 1);
    EXPECT_EQ(server.Stop(), 1);
    server.SetPassword(L"x");
    ASSERT_EQ(server.Start(0, 0), 0);
    EXPECT_EQ(server.Start(0, 0), 1);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Stop(), 1);
    // Start and Stop repeat.
    ASSERT_EQ(server.Start(0, 0), 0);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(MediaStreamingServer, LoginGreetingDigestAndFailureCount)
{
    m_server.SetMaxConnection(16);
    nolvix_test::TraceCapture trace;
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(m_tcp));
        const std::string greeting = peer.ReadLine();
        ASSERT_EQ(greeting.size(), 10u + 16u + 1u) << greeting;
        EXPECT_EQ(greeting.compare(0, 10, "100 hello "), 0);
        // The right digest in lower case is refused: the comparison is exact.
        std::wstring token;
        std::vector<uint8_t> challenge;
        ASSERT_TRUE(KGLMediaStreamProtocol::ParseGreetingText(std::wstring(greeting.begin() + 4, greeting.end() - 1),
                                                              token, challenge));
        std::wstring response = KGLMediaStreamProtocol::ComputeLoginResponse(L"s3cret", challenge.data(), 12);
        for (wchar_t &c : response)
            c = (wchar_t)towlower(c);
        peer.Send("pass " + std::string(response.begin(), response.end()) + "\n");
        EXPECT_EQ(peer.ReadLine(), "900 error\n");
        EXPECT_TRUE(peer.WaitClosed(60000));
    }
    // Two greetings never share a challenge.
    EXPECT_NE(FirstLine(), FirstLine());
    // Three more failures make four; a correct login clears the count.
    for (int i = 0; i < 3; ++i)
        FailOnce();
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(m_tcp));
        EXPECT_EQ(peer.Login(L"s3cret"), "100 connected TCP.\n");
    }
    ASSERT_TRUE(stream_test::WaitUntil([&] { return m_server.GetConnectionCount() == 0; }, 60000));
    for (int i = 0; i < 4; ++i)
        FailOnce();
    EXPECT_EQ(FirstLine().compare(0, 10, "100 hello "), 0);
    // The connection just opened ended silently at the login wait and
    // counted nothing: a fifth failure is needed before the refusal.
    ASSERT_TRUE(stream_test::WaitUntil([&] { return m_server.GetConnectionCount() == 0; }, 60000));
    FailOnce();
    EXPECT_EQ(FirstLine(), "999 bye\n");
    EXPECT_NE(trace.Text().find("KGLMediaStreamingServer: deny connect 127.0.0.1.\n"), std::string::npos);
    EXPECT_NE(trace.Text().find("KGLMediaStreamingServer: connect client 127.0.0.1.\n"), std::string::npos);
}

TEST_F(MediaStreamingServer, SilentClientIsDroppedAfterTheLoginWait)
{
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(m_tcp));
    EXPECT_EQ(peer.ReadLine().compare(0, 10, "100 hello "), 0);
    KSystem::KPerformanceTimer timer;
    EXPECT_TRUE(peer.WaitClosed(60000));
    const int64_t waited = timer.GetTime();
    EXPECT_GE(waited, 1000);
    // No reply came before the close.
    EXPECT_EQ(peer.m_buffer, "");
}

TEST_F(MediaStreamingServer, ConnectionLimitRefusesTheSecondClient)
{
    nolvix_test::TraceCapture trace;
    RawPeer first;
    LogIn(first);
    EXPECT_EQ(FirstLine(), "999 bye\n");
    EXPECT_NE(trace.Text().find("KGLMediaStreamingServer: too many connection 127.0.0.1.\n"), std::string::npos);
}

TEST_F(MediaStreamingServer, RegistrationOnlyAfterTheLogin)
{
    // (A datagram from another host is the Python peer's case: Wine binds
    // no second loopback address.)
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(m_tcp));
    const std::string greeting = peer.ReadLine();
    ASSERT_EQ(greeting.compare(0, 10, "100 hello "), 0);
    peer.m_token = greeting.substr(10, 16);
    // Before the login the token registers nothing.
    for (int i = 0; i < 5; ++i)
        peer.SendLoginDatagram(m_udp);
    EXPECT_TRUE(peer.ReceiveDatagram(300).empty());
    peer.m_buffer = greeting;
    ASSERT_EQ(peer.Login(L"s3cret"), "100 connected TCP.\n");
    EXPECT_TRUE(peer.Register(m_udp));
}

TEST_F(MediaStreamingServer, CommandsWithHostileValues)
{
    RawPeer peer;
    LogIn(peer);
    uint16_t before[4][64], after[4][64];
    for (int t = 0; t < 4; ++t)
        ASSERT_EQ(m_server.GetQuantTable(0, t, before[t]), 0);
    // An index outside the four tables reads its line and changes nothing.
    peer.Send("update_video_dct index=9\n1 2 3\n");
    EXPECT_EQ(peer.ReadLine(), "900 failed to update DCT param.\n");
    peer.Send("update_video_dct\n");
    EXPECT_EQ(peer.ReadLine(), "900 failed to update DCT param.\n");
    for (int t = 0; t < 4; ++t)
    {
        ASSERT_EQ(m_server.GetQuantTable(0, t, after[t]), 0);
        EXPECT_EQ(std::memcmp(before[t], after[t], sizeof(before[t])), 0) << t;
    }
    peer.Send("update_video_dct index=1\n1 2 3\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to update DCT param.\n");
    ASSERT_EQ(m_server.GetQuantTable(0, 1, after[1]), 0);
    EXPECT_EQ(after[1][0], 1);
    EXPECT_EQ(after[1][2], 3);
    EXPECT_EQ(after[1][3], 32);

    // Recording formats the block arithmetic cannot take.
    for (const char *line :
         {"begin_sound freq=0\n", "begin_sound freq=7999\n", "begin_sound freq=192001\n", "begin_sound ch=0\n",
          "begin_sound ch=3\n", "begin_sound buf=65537\n", "begin_sound buf=2147483000\n"})
    {
        peer.Send(line);
        EXPECT_EQ(peer.ReadLine(), "900 failed to begin sound.\n") << line;
    }
    peer.Send("video_scale scale=5\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to update video scale.\n");
    peer.Send("select_window index=100\n");
    EXPECT_EQ(peer.ReadLine(), "900 failed.\n");
    peer.Send("no_such_command\nend_video\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to end video.\n");

    // A request bitmap of 2 MiB closes the connection.
    peer.Send("frame_rate bytes=100 duration=50 req_iblock=2097152\n");
    EXPECT_TRUE(peer.WaitClosed(60000));
}

TEST_F(MediaStreamingServer, NegativeScaleCodesAtFullSize)
{
    RawPeer peer;
    LogIn(peer);
    const int width = ::GetSystemMetrics(SM_CXSCREEN), height = ::GetSystemMetrics(SM_CYSCREEN);
    peer.Send("video_scale scale=-3\nbegin_video\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to update video scale.\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to begin video.\n");
    StreamVideoPacketView video;
    StreamDatagramView view;
    KGLStreamBytes bytes;
    ASSERT_TRUE(NextVideo(peer, video, view, bytes));
    EXPECT_EQ((int)video.info.width, width);
    EXPECT_EQ((int)video.info.height, height);
    // Scale 1 halves it.
    peer.Send("end_video\nvideo_scale scale=1\nbegin_video\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peer.ReadLine().compare(0, 4, "100 "), 0);
    bool bHalf = false;
    for (int i = 0; i < 200 && !bHalf; ++i)
        bHalf = NextVideo(peer, video, view, bytes) && (int)video.info.width == width / 2 &&
                (int)video.info.height == height / 2;
    EXPECT_TRUE(bHalf);
}

TEST_F(MediaStreamingServer, RefreshFramesAndBandwidthPacing)
{
    // A noisy window whose frames are far above the minimum rate.
    stream_test::PatternWindow window(L"Pacing pattern", 320, 240);
    window.SetNoise(true);
    RawPeer peer;
    LogIn(peer);
    peer.Send("query_window_list\n");
    EXPECT_EQ(peer.ReadLine(), "100 return window list.\n");
    int index = -1;
    for (int i = 0;; ++i)
    {
        const std::string line = peer.ReadLine();
        ASSERT_FALSE(line.empty());
        if (line == "\n")
            break;
        if (line == "Window: Pacing pattern\n")
            index = i;
    }
    ASSERT_GE(index, 0);
    peer.Send("select_window index=" + std::to_string(index) + "\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed.\n");
    peer.Send("update_video_param refresh_interval=200 frame_interval=20\nbegin_video\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to update video param.\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to begin video.\n");

    // Refresh frames (difference flag 0) come about every refresh interval.
    uint64_t unpaced = 0;
    std::vector<uint64_t> refreshFrames;
    std::vector<int64_t> refreshTimes;
    KSystem::KPerformanceTimer clock;
    while (clock.GetTime() < 10000 && refreshFrames.size() < 5)
    {
        StreamVideoPacketView video;
        StreamDatagramView view;
        KGLStreamBytes bytes;
        if (!NextVideo(peer, video, view, bytes, 100))
            continue;
        EXPECT_EQ(video.info.width, 320u);
        unpaced += bytes.size();
        if (video.info.differenceFlag == 0 && video.info.firstBlock == 0 &&
            (refreshFrames.empty() || refreshFrames.back() != view.header.sequence))
        {
            refreshFrames.push_back(view.header.sequence);
            refreshTimes.push_back(clock.GetTime());
        }
    }
    const double unpacedSeconds = clock.GetTimeAsDouble() / 1000.0;
    ASSERT_GE(refreshFrames.size(), 4u);
    for (size_t i = 1; i < refreshTimes.size(); ++i)
    {
        const int64_t gap = refreshTimes[i] - refreshTimes[i - 1];
        EXPECT_GE(gap, 150) << i;
        EXPECT_GT(refreshFrames[i], refreshFrames[i - 1]);
    }

    // A report of 20 kB a second: the server sends what its queue holds at
    // the report's bytes over four frame intervals (250 000 a second), or
    // at least its minimum rate (the largest frame's size a second).
    peer.Send("frame_rate bytes=20000 duration=1000 req_iblock=0\n");
    ::Sleep(300);
    while (!peer.ReceiveDatagram(1).empty())
    {}
    uint64_t received = 0, largestFrame = 0, frameBytes = 0, frame = 0;
    KSystem::KPerformanceTimer paced;
    while (paced.GetTime() < 2000)
    {
        const KGLStreamBytes bytes = peer.ReceiveDatagram(20);
        StreamDatagramView view;
        if (bytes.empty() || !KGLMediaStreamProtocol::ParseServerDatagram(bytes.data(), bytes.size(), view))
            continue;
        received += bytes.size();
        if (view.header.type != KovaraGL::streamPacketVideo)
            continue;
        if (view.header.sequence != frame)
        {
            frame = view.header.sequence;
            frameBytes = 0;
        }
        frameBytes += view.payloadLength;
        largestFrame = std::max(largestFrame, frameBytes);
    }
    const double seconds = paced.GetTimeAsDouble() / 1000.0;
    const double rate = (double)received / seconds;
    const double limit = std::max<double>(250000.0, (double)largestFrame);
    const double unpacedRate = unpaced / unpacedSeconds;
    std::printf("paced: %.0f bytes/s against a limit of %.0f bytes/s; %.0f bytes/s without a report\n", rate, limit,
                unpacedRate);
    EXPECT_GT(received, 0u);
    // Each one-second window may pass the limit by the datagram that
    // crossed it, and a cursor packet goes out beside the queue.
    EXPECT_LE(rate, limit * 1.25);
}

TEST_F(MediaStreamingServer, SoundIsPacedByAcknowledgements)
{
    stream_test::ToneRecorderScope tone;
    RawPeer peer;
    LogIn(peer);
    auto nextSound = [&](StreamDatagramView &view, KovaraGL::StreamSoundPacketView &sound, int nMilliseconds) {
        KSystem::KPerformanceTimer timer;
        while (timer.GetTime() < nMilliseconds)
        {
            const KGLStreamBytes bytes = peer.ReceiveDatagram(20);
            if (!bytes.empty() && KGLMediaStreamProtocol::ParseServerDatagram(bytes.data(), bytes.size(), view) &&
                view.header.type == KovaraGL::streamPacketSound &&
                KGLMediaStreamProtocol::ParseSoundPayload(view.payload, view.payloadLength, sound))
            {
                // The payload opens with version 1, the lead flag and the
                // sample count.
                EXPECT_EQ(view.payload[0], 1);
                EXPECT_EQ(view.payload[1], 1);
                EXPECT_EQ(view.payload[2] | view.payload[3], 0);
                return true;
            }
        }
        return false;
    };
    // Rate 200 at 44 100 Hz stereo picks the second preset (subband degree
    // 10); a block request of 1000 becomes 1024 frames.
    peer.Send("begin_sound freq=44100 ch=2 rate=200 buf=1000\n");
    ASSERT_EQ(peer.ReadLine(), "100 successed to begin sound.\n");
    peer.Send("begin_sound\n");
    EXPECT_EQ(peer.ReadLine(), "900 failed to begin sound.\n");
    StreamDatagramView view;
    KovaraGL::StreamSoundPacketView sound;
    // Unacknowledged, the oldest waiting packet is sent again and again
    // (the oldest of more than four is dropped).
    int copies = 0;
    uint64_t last = 0;
    // Watched until two copies came (a minute at most: a loaded machine
    // may send them late).
    KSystem::KPerformanceTimer timer;
    while (copies < 2 && timer.GetTime() < 60000)
        if (nextSound(view, sound, 100))
        {
            EXPECT_GE(view.header.sequence, last);
            copies += view.header.sequence == last ? 1 : 0;
            last = view.header.sequence;
            EXPECT_EQ(sound.info.subbandDegree, 10u);
            EXPECT_EQ(sound.info.channelCount, 2u);
            EXPECT_EQ(sound.info.sampleRate, 44100u);
            EXPECT_EQ(sound.info.architecture, -2);
            EXPECT_EQ(sound.header.sampleCount % 1024, 0u);
        }
    EXPECT_GE(copies, 2);
    // Each acknowledgement lets the next packet go.
    int advances = 0, steps = 0;
    peer.SendCommands(KGLMediaStreamProtocol::BuildSentSoundDocument(last), m_udp);
    timer.SetTime(0);
    while (timer.GetTime() < 60000 && advances < 12)
        if (nextSound(view, sound, 100) && view.header.sequence != last)
        {
            EXPECT_GT(view.header.sequence, last);
            steps += view.header.sequence == last + 1 ? 1 : 0;
            last = view.header.sequence;
            ++advances;
            peer.SendCommands(KGLMediaStreamProtocol::BuildSentSoundDocument(last), m_udp);
        }
    EXPECT_GE(steps, 8);
    EXPECT_GE(advances, 3);
    peer.Send("end_sound\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to end sound.\n");
    // The defaults with only ch=1: 22 050 Hz mono at rate 40 000, the
    // first preset (subband degree 9).
    peer.Send("begin_sound ch=1\n");
    ASSERT_EQ(peer.ReadLine(), "100 successed to begin sound.\n");
    bool bMono = false;
    for (int i = 0; i < 600 && !bMono; ++i)
        bMono = nextSound(view, sound, 100) && sound.info.channelCount == 1;
    ASSERT_TRUE(bMono);
    EXPECT_EQ(sound.info.sampleRate, 22050u);
    EXPECT_EQ(sound.info.subbandDegree, 9u);
    // The sequence goes on from the earlier run.
    EXPECT_GT(view.header.sequence, last);
}

TEST_F(MediaStreamingServer, IdleConnectionIsClosed)
{
    // A limit far above the pauses between the commands, so that a loaded
    // machine that stretches a pause does not close the connection early.
    m_server.m_limits.nIdleLimit = 3000;
    RawPeer peer;
    LogIn(peer);
    // Commands keep it open well past the limit.
    for (int i = 0; i < 20; ++i)
    {
        peer.Send("video_scale scale=0\n");
        EXPECT_EQ(peer.ReadLine(), "100 successed to update video scale.\n");
        ::Sleep(200);
    }
    KSystem::KPerformanceTimer timer;
    EXPECT_TRUE(peer.WaitClosed(60000));
    // About the limit after the last command (200 ms of it slept above).
    EXPECT_GE(timer.GetTime(), 2500);
}

TEST_F(MediaStreamingServer, RequestedIBlocks)
{
    // One row of sixteen macroblocks that never changes: after the refresh
    // frame every block is skipped, except those the client asks for.
    stream_test::PatternWindow window(L"Request pattern", 256, 16);
    RawPeer peer;
    LogIn(peer);
    peer.Send("query_window_list\n");
    EXPECT_EQ(peer.ReadLine(), "100 return window list.\n");
    int index = -1;
    for (int i = 0;; ++i)
    {
        const std::string line = peer.ReadLine();
        ASSERT_FALSE(line.empty());
        if (line == "\n")
            break;
        if (line == "Window: Request pattern\n")
            index = i;
    }
    ASSERT_GE(index, 0);
    peer.Send("select_window index=" + std::to_string(index) + "\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed.\n");
    peer.Send("update_video_param refresh_interval=60000 frame_interval=20\nbegin_video\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to update video param.\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to begin video.\n");
    StreamVideoPacketView video;
    StreamDatagramView view;
    KGLStreamBytes bytes;
    // Wait for the difference frames.
    bool bDifference = false;
    for (int i = 0; i < 100 && !bDifference; ++i)
        bDifference = NextVideo(peer, video, view, bytes) && video.info.differenceFlag == 1;
    ASSERT_TRUE(bDifference);
    ASSERT_EQ(video.info.width, 256u);
    ASSERT_EQ(video.info.height, 16u);
    // Bytes beyond the sixteen blocks (a line feed among them) are read and
    // dropped: the next line is a command again.
    const uint8_t bitmap[6] = {0x80, 0x01, 0xFF, 0x0A, 0xFF, 0xFF};
    peer.Send("frame_rate bytes=100 duration=50 req_iblock=6\n");
    peer.SendBytes(bitmap, sizeof(bitmap));
    peer.Send("video_scale scale=0\n");
    EXPECT_EQ(peer.ReadLine(), "100 successed to update video scale.\n");
    // A frame whose blocks 0 and 15 are I-blocks and the rest skipped: the
    // decoder zeroes the counters of I-blocks and leaves skipped ones.
    bool bRequested = false;
    KovaraGL::KGLStreamVideoDecoder decoder;
    std::vector<uint8_t> picture(256 * 16 * 4);
    for (int i = 0; i < 100 && !bRequested; ++i)
    {
        if (!NextVideo(peer, video, view, bytes) || video.info.differenceFlag != 1)
            continue;
        std::vector<uint8_t> counters(16, 5);
        ASSERT_EQ(decoder.DecodePacket(video, picture.data(), 256 * 4, counters.data()), 0);
        std::vector<uint8_t> expected(16, 5);
        expected[0] = expected[15] = 0;
        bRequested = counters == expected;
    }
    EXPECT_TRUE(bRequested);
}

TEST_F(MediaStreamingServer, ClosedWindowFallsBackToTheScreen)
{
    RawPeer peer;
    LogIn(peer);
    StreamVideoPacketView video;
    StreamDatagramView view;
    KGLStreamBytes bytes;
    {
        stream_test::PatternWindow window(L"Closing pattern", 96, 32);
        peer.Send("query_window_list\n");
        EXPECT_EQ(peer.ReadLine(), "100 return window list.\n");
        int index = -1;
        for (int i = 0;; ++i)
        {
            const std::string line = peer.ReadLine();
            ASSERT_FALSE(line.empty());
            if (line == "\n")
                break;
            if (line == "Window: Closing pattern\n")
                index = i;
        }
        ASSERT_GE(index, 0);
        peer.Send("select_window index=" + std::to_string(index) + "\nbegin_video\n");
        EXPECT_EQ(peer.ReadLine(), "100 successed.\n");
        EXPECT_EQ(peer.ReadLine(), "100 successed to begin video.\n");
        ASSERT_TRUE(NextVideo(peer, video, view, bytes));
        EXPECT_EQ(video.info.width, 96u);
        EXPECT_EQ(video.info.height, 32u);
    }
    // The window is gone: the frames show the primary screen.
    bool bScreen = false;
    for (int i = 0; i < 400 && !bScreen; ++i)
        bScreen = NextVideo(peer, video, view, bytes) && (int)video.info.width == ::GetSystemMetrics(SM_CXSCREEN) &&
                  (int)video.info.height == ::GetSystemMetrics(SM_CYSCREEN);
    EXPECT_TRUE(bScreen);
}
