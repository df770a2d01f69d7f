// The media-streaming client: its login results against a scripted server
// on loopback, and its packet handling (sound, video and cursor packets
// handed to it as the receiver would, hostile ones included).
#include "win32/kovaraglx/extra/kglx_media_streaming_client.h"

#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/kgl_sound_encoder.h"
#include "common/kovaraglx/extra/kglx_stream_buffers.h"
#include "tests/kovaraglx/extra/media_streaming_support.h"

#include <gtest/gtest.h>

using KovaraGL::CursorInfo;
using KovaraGL::KGLMediaStreamingClient;
using KovaraGL::KGLMediaStreamProtocol;
using KovaraGL::StreamDatagramView;
using KovaraGL::VideoFrameInfo;
using stream_test::KGLStreamBytes;

namespace {

// A server that plays a script on one connection: the greeting, the login
// answer, and whether it acknowledges the UDP registration.
class ScriptedServer
{
public:
    // Port 0 lets the system choose free ports, which the tests then read through TCPPort and
    // UDPPort. The thread starts in the body, after the sockets are bound and all members exist;
    // from the initializer list it could run before m_mutex and m_lines, declared after m_thread,
    // are constructed.
    ScriptedServer(std::string greeting, std::string answer, bool bAcknowledge)
        : m_greeting(std::move(greeting)), m_answer(std::move(answer)), m_acknowledge(bAcknowledge)
    {
        m_ready = m_listener.Create(0, KSystem::KSocket::kindStream, L"127.0.0.1") == 0 && m_listener.Listen(5) == 0 &&
                  m_udp.Create(0, KSystem::KSocket::kindDatagram, L"127.0.0.1") == 0;
        m_thread = std::thread([this] { Run(); });
    }
    // Run looks at m_stop between short polls, so the join returns soon. It has to come before the
    // members go away, because the thread uses the sockets and strings, and destroying a joinable
    // std::thread ends the process.
    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
    }
    int TCPPort() const { return m_listener.GetLocalPort(); }
    int UDPPort() const { return m_udp.GetLocalPort(); }
    bool Ready() const { return m_ready; }
    // The lines the client wrote after its login.
    std::vector<std::string> Lines()
    {
        // The copy is made under the lock, so a test can walk through it while Run goes on
        // appending.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    // One thread serves both sockets: the 10 ms poll on the connection paces the loop, and the UDP
    // socket is looked at without waiting. One connection is accepted per object, so each new
    // login needs a new server.
    void Run()
    {
        // Waits in slices of 20 ms instead of blocking in Accept, so a test that never connects
        // can still be torn down.
        while (!m_stop && (m_listener.Poll(KSystem::KSocket::pollReadable, 20) & KSystem::KSocket::pollReadable) == 0)
        {}
        if (m_stop || m_listener.Accept(&m_connection) != 0)
            return;
        // An empty greeting stands for a server that accepts and then stays silent.
        if (!m_greeting.empty())
            m_connection.Send(m_greeting.data(), (int)m_greeting.size());
        std::string received;
        bool bAnswered = false;
        while (!m_stop)
        {
            if ((m_connection.Poll(KSystem::KSocket::pollReadable, 10) & KSystem::KSocket::pollReadable) != 0)
            {
                char piece[1024];
                const int n = m_connection.Receive(piece, sizeof(piece));
                // A closed or failed connection ends the script, including the answers on the UDP
                // socket.
                if (n <= 0)
                    break;
                received.append(piece, (size_t)n);
            }
            // TCP does not keep line boundaries: a receive may bring half a line or several.
            // Complete lines are taken off the front and the rest waits in received for the next
            // piece.
            for (size_t feed; (feed = received.find('\n')) != std::string::npos;)
            {
                const std::string line = received.substr(0, feed);
                received.erase(0, feed + 1);
                // The first line is taken to be the login, whatever it says: the scripted answer
                // goes out without any check of the response, and the line is not recorded.
                if (!bAnswered)
                {
                    bAnswered = true;
                    m_connection.Send(m_answer.data(), (int)m_answer.size());
                    continue;
                }
                // The line is stored before its reply is sent, so once a client has the reply to a
                // command, Lines already includes that command.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(line);
                // Commands with replies get a success.
                if (line.compare(0, 10, "key_press ") != 0)
                    m_connection.Send("100 ok\n", 7);
            }
            // Without m_acknowledge the registration is left unread and the client gets no answer.
            // Otherwise any datagram, whatever it contains, is answered with an empty login packet
            // to the address it came from.
            if (m_acknowledge && (m_udp.Poll(KSystem::KSocket::pollReadable, 0) & KSystem::KSocket::pollReadable) != 0)
            {
                uint8_t datagram[4096], from[64];
                int nFrom = sizeof(from);
                if (m_udp.ReceiveFrom(datagram, sizeof(datagram), reinterpret_cast<sockaddr *>(from), &nFrom) > 0)
                {
                    const KGLStreamBytes ack =
                        KGLMediaStreamProtocol::BuildServerDatagram(KovaraGL::streamPacketLogin, 0, nullptr, 0);
                    m_udp.SendTo(ack.data(), (int)ack.size(), reinterpret_cast<const sockaddr *>(from), nFrom);
                }
            }
        }
    }

    std::string m_greeting;
    std::string m_answer;
    bool m_acknowledge;
    bool m_ready = false;
    // Atomic because the destructor sets it on the test's thread while Run reads it on its own.
    std::atomic<bool> m_stop{false};
    KSystem::KSocket m_listener;
    KSystem::KSocket m_connection;
    KSystem::KSocket m_udp;
    std::thread m_thread;
    // Guards m_lines only. The script strings and m_acknowledge need no lock, as they are set
    // before the thread starts and not changed afterwards.
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

using MediaStreamingClient = stream_test::LibraryStarted;

// The client's packet handlers, reached without a connection.
class ClientProbe : public KGLMediaStreamingClient
{
public:
    // Builds a complete datagram and parses it again, so a handler sees the same kind of view as
    // for a received one, and a payload that is broken inside still has a valid outer header. The
    // view refers to bytes local to this call, so a handler must copy what it keeps. Any type
    // other than sound and video goes to the cursor handler.
    void Deliver(uint32_t type, uint64_t sequence, const KGLStreamBytes &payload)
    {
        const KGLStreamBytes datagram =
            KGLMediaStreamProtocol::BuildServerDatagram(type, sequence, payload.data(), (uint32_t)payload.size());
        StreamDatagramView view;
        ASSERT_TRUE(KGLMediaStreamProtocol::ParseServerDatagram(datagram.data(), datagram.size(), view));
        if (type == KovaraGL::streamPacketSound)
            OnSoundPacket(view);
        else if (type == KovaraGL::streamPacketVideo)
            OnVideoPacket(view, datagram.data(), (int)datagram.size());
        else
            OnCursorPacket(view);
    }
    // With no connection to send them, the acknowledgements pile up in the queue, so its size
    // counts all of them since the client was made.
    size_t Acknowledgements() const { return m_outgoing.size(); }
    // Gives the sequence number of each waiting packet in list order. Stored packets still begin
    // with their datagram header, which is where the number is read. A frame with several packets
    // appears several times.
    std::vector<uint64_t> PendingFrames()
    {
        std::vector<uint64_t> frames;
        for (const KGLStreamBytes &p : m_pendingVideo)
        {
            KovaraGL::StreamPacketHeader header;
            header.Read(p.data());
            frames.push_back(header.sequence);
        }
        return frames;
    }
};

// Counts the calls and remembers only the latest cursor's x and whether it came with an image. The
// image pointer is compared with null and not kept.
class Counter : public KGLMediaStreamingClient::Listener
{
public:
    void OnSoundFormat(const KovaraGL::KGLSoundFormat &) override { ++formats; }
    void OnSoundData(const void *, uint32_t, bool) override { ++sounds; }
    void OnCursor(const CursorInfo &info, KovaraGL::KGLImage *pImage) override
    {
        ++cursors;
        lastX = info.x;
        withShape = pImage != nullptr;
    }
    int formats = 0;
    int sounds = 0;
    int cursors = 0;
    int32_t lastX = 0;
    bool withShape = false;
};

// Produces a payload that can really be decoded, by running a test tone through the encoder. The
// transform tables are prepared first, before the encoder is used. One channel means that frames
// and samples are the same number here.
KGLStreamBytes SoundPayload(uint32_t frames)
{
    KovaraGL::EnsureStreamingTransformTables();
    QMASoundInfo info;
    info.channelCount = 1;
    info.sampleRate = 22050;
    info.bitsPerSample = 16;
    QMAEncoderParameters parameters;
    parameters.LoadPreset(0, info);
    // Set only after LoadPreset has been given the information, but before Initialize and
    // BuildSoundPayload, so the encoder and the packet name the same architecture.
    info.architecture = kQMAGamma;
    Qorda::KGLSoundEncoder encoder;
    EXPECT_EQ(encoder.Initialize(info), 0);
    encoder.SetParameter(parameters);
    std::vector<int16_t> pcm(frames);
    for (uint32_t i = 0; i < frames; ++i)
        pcm[i] = stream_test::ToneSample(i, 0, 22050);
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = frames;
    KovaraGL::KGLStreamByteOutput output;
    Qorda::KGLEncodeBitStream bits(65536);
    bits.m_pOutputStream = &output;
    EXPECT_EQ(encoder.EncodeSound(&bits, header, pcm.data()), 0);
    // Bits still held in the stream reach output only through Flush; reading m_bytes earlier could
    // miss the end of the sound.
    EXPECT_EQ(bits.Flush(), 0);
    return KGLMediaStreamProtocol::BuildSoundPayload(info, frames, output.m_bytes.data(),
                                                     (uint32_t)output.m_bytes.size());
}

// The packet covers just the first macroblock of the picture, which is enough for tests that look
// at queueing. Size and quantiser shift are written as given, so callers can also build records
// that the parser must refuse.
KGLStreamBytes VideoPayload(uint32_t width, uint32_t height, bool bDifference, uint8_t q = 0)
{
    VideoFrameInfo info;
    info.width = width;
    info.height = height;
    info.firstBlock = 0;
    info.blockCount = 1;
    info.differenceFlag = bDifference ? 1 : 0;
    info.quantShift = q;
    // One skipped block (mode 10).
    const uint8_t bits[4] = {0x80, 0, 0, 0};
    return KGLMediaStreamProtocol::BuildVideoPayload(info, bits, sizeof(bits));
}

// nCut removes bytes from the end and must not exceed the payload's size. With an 8-pixel shape
// the payload is 32 + 8 * 8 * 4 = 288 bytes, so a cut of 1 leaves 287. Without a shape only the
// 32-byte record is there, and a cut of 4 damages the record itself.
KGLStreamBytes CursorPayload(int32_t x, bool bShape, int32_t side, size_t nCut = 0)
{
    CursorInfo info;
    info.x = x;
    info.flags = CursorInfo::kShowing | (bShape ? CursorInfo::kShape : 0);
    info.width = info.height = bShape ? side : 0;
    std::vector<uint8_t> shape((size_t)side * side * 4, 0x7F);
    KGLStreamBytes payload = KGLMediaStreamProtocol::BuildCursorPayload(info, shape.data());
    payload.resize(payload.size() - nCut);
    return payload;
}

} // namespace

TEST_F(MediaStreamingClient, ConnectResults)
{
    // An empty string means that the server says nothing at that step. A 900 status gives a
    // failure and an unknown number an unexpected result. A 100 greeting without the hello token
    // is also a failure, while silence at any step ends in no answer.
    struct Case
    {
        const char *greeting;
        const char *answer;
        bool acknowledge;
        int result;
    } cases[] = {
        {"500 hello there\n", "", false, KGLMediaStreamingClient::resultUnexpected},
        {"no number\n", "", false, KGLMediaStreamingClient::resultUnexpected},
        {"900 busy\n", "", false, KGLMediaStreamingClient::resultFailure},
        {"100 welcome\n", "", false, KGLMediaStreamingClient::resultFailure},
        {"", "", false, KGLMediaStreamingClient::resultNoAnswer},
        {"100 hello AQIDBAUGBwgJCgsM\n", "900 error\n", false, KGLMediaStreamingClient::resultFailure},
        {"100 hello AQIDBAUGBwgJCgsM\n", "777 what\n", false, KGLMediaStreamingClient::resultUnexpected},
        {"100 hello AQIDBAUGBwgJCgsM\n", "", false, KGLMediaStreamingClient::resultNoAnswer},
        // Logged in, but no type 0 datagram within the limit.
        {"100 hello AQIDBAUGBwgJCgsM\n", "100 connected TCP.\n", false, KGLMediaStreamingClient::resultNoAnswer},
        {"100 hello AQIDBAUGBwgJCgsM\n", "100 connected TCP.\n", true, KGLMediaStreamingClient::resultSuccess},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.greeting) + "/" + c.answer);
        // Declared before the client, so the client is destroyed first and the server outlives its
        // connection.
        ScriptedServer server(c.greeting, c.answer, c.acknowledge);
        ASSERT_TRUE(server.Ready());
        KGLMediaStreamingClient client;
        // Any free local port will do, so clients do not compete for a fixed one.
        client.SetLocalUDPPort(0);
        // Has to be set before Connect. It bounds how long the rows with a silent server hold up
        // the test.
        client.m_limits.nReplyWait = 300;
        EXPECT_EQ(client.Connect(L"127.0.0.1", L"pw", server.TCPPort(), server.UDPPort()), c.result);
        EXPECT_EQ(client.IsConnected(), c.result == 0);
        // Commands after a failed login send nothing and report a failure.
        if (c.result != 0)
        {
            EXPECT_EQ(client.BeginVideo(), KGLMediaStreamingClient::resultFailure);
        }
        // Called after failed logins as well, so Disconnect has to cope with a client that never
        // got connected.
        client.Disconnect();
    }
}

TEST_F(MediaStreamingClient, InputLines)
{
    // The acknowledgement must be on, or Connect would wait for the type 0 datagram and fail.
    ScriptedServer server("100 hello AQIDBAUGBwgJCgsM\n", "100 connected TCP.\n", true);
    KGLMediaStreamingClient client;
    client.SetLocalUDPPort(0);
    ASSERT_EQ(client.Connect(L"127.0.0.1", L"pw", server.TCPPort(), server.UDPPort()), 0);
    // A relative move by nothing sends nothing.
    client.SendMousePosition(0, 0, true);
    // This is expected as the server's first line, which is also the proof that the empty mouse
    // move before it sent nothing.
    client.SendKey(65, false);
    EXPECT_EQ(client.SetVideoScale(1), 0);
    int32_t table[64];
    for (int k = 0; k < 64; ++k)
        table[k] = k + 1;
    EXPECT_EQ(client.UpdateVideoDCT(2, table), 0);
    // Four lines are due: the key, the scale, and two for the table, its index and its numbers.
    // The wait is needed because the server collects them on its own thread, and a key press has
    // no reply whose arrival would show that it was read.
    ASSERT_TRUE(stream_test::WaitUntil([&] { return server.Lines().size() >= 4; }, 60000));
    const std::vector<std::string> lines = server.Lines();
    EXPECT_EQ(lines[0], "key_press code=65");
    EXPECT_EQ(lines[1], "video_scale scale=1");
    EXPECT_EQ(lines[2], "update_video_dct index=2");
    EXPECT_EQ(lines[3].compare(0, 9, "1 2 3 4 5"), 0);
    EXPECT_EQ(client.GetSendQueueSize(), 0u);
    client.Disconnect();
}

TEST_F(MediaStreamingClient, SoundPackets)
{
    ClientProbe client;
    Counter counter;
    client.SetListener(&counter);
    const KGLStreamBytes payload = SoundPayload(1024);
    // The first packet announces the format and then delivers its data. Packet 2 below has the
    // same format, so the format count stays at 1.
    client.Deliver(KovaraGL::streamPacketSound, 1, payload);
    EXPECT_EQ(counter.formats, 1);
    EXPECT_EQ(counter.sounds, 1);
    // A duplicate is acknowledged again but not decoded.
    client.Deliver(KovaraGL::streamPacketSound, 1, payload);
    EXPECT_EQ(client.Acknowledgements(), 2u);
    EXPECT_EQ(counter.sounds, 1);
    client.Deliver(KovaraGL::streamPacketSound, 2, payload);
    EXPECT_EQ(counter.sounds, 2);
    EXPECT_EQ(counter.formats, 1);
    // Payloads cut inside the 48 bytes of header and information, or
    // holding more frames than the parser takes, are dropped (and
    // acknowledged).
    KGLStreamBytes cut(payload.begin(), payload.begin() + 40);
    client.Deliver(KovaraGL::streamPacketSound, 3, cut);
    KGLStreamBytes huge = payload;
    // The frame count lies in bytes 4 to 7, low byte first: 1 + 0 * 256 + 1 * 65536 = 65537. Byte
    // 7 is already 0 from the original 1024.
    huge[4] = 0x01;
    huge[5] = 0x00;
    huge[6] = 0x01; // 65 537 frames
    client.Deliver(KovaraGL::streamPacketSound, 4, huge);
    EXPECT_EQ(counter.sounds, 2);
    // Five deliveries so far, numbered 1, 1, 2, 3 and 4, and each one is acknowledged, including
    // the duplicate and the two that were dropped.
    EXPECT_EQ(client.Acknowledgements(), 5u);
    // A good packet after the two bad ones is decoded as usual, so dropped packets do not stall
    // the stream.
    client.Deliver(KovaraGL::streamPacketSound, 5, payload);
    EXPECT_EQ(counter.sounds, 3);
}

TEST_F(MediaStreamingClient, PendingVideoPackets)
{
    ClientProbe client;
    // Difference frames 5 and 6 wait; a refresh frame's first packet
    // deletes them.
    client.Deliver(KovaraGL::streamPacketVideo, 5, VideoPayload(64, 32, true));
    client.Deliver(KovaraGL::streamPacketVideo, 6, VideoPayload(64, 32, true));
    // A second packet of frame 6 is kept next to the first: a repeated frame number is not treated
    // as a duplicate here.
    client.Deliver(KovaraGL::streamPacketVideo, 6, VideoPayload(64, 32, true));
    EXPECT_EQ(client.PendingFrames(), (std::vector<uint64_t>{5, 6, 6}));
    client.Deliver(KovaraGL::streamPacketVideo, 7, VideoPayload(64, 32, false));
    EXPECT_EQ(client.PendingFrames(), (std::vector<uint64_t>{7}));
    // Later packets keep frame order; an older frame goes in front.
    client.Deliver(KovaraGL::streamPacketVideo, 8, VideoPayload(64, 32, true));
    // Also a refresh packet, but not the first of frame 7, so it deletes nothing. It is placed
    // before frame 8 although it arrived later.
    client.Deliver(KovaraGL::streamPacketVideo, 7, VideoPayload(64, 32, false));
    EXPECT_EQ(client.PendingFrames(), (std::vector<uint64_t>{7, 7, 8}));

    // Hostile packets never reach the list: a 65 535-pixel side, an
    // unknown quantiser shift, a cut record.
    client.Deliver(KovaraGL::streamPacketVideo, 9, VideoPayload(65535, 65535, true));
    client.Deliver(KovaraGL::streamPacketVideo, 9, VideoPayload(64, 32, true, 3));
    KGLStreamBytes cut = VideoPayload(64, 32, true);
    cut.resize(20);
    client.Deliver(KovaraGL::streamPacketVideo, 9, cut);
    EXPECT_EQ(client.PendingFrames().size(), 3u);

    // A flood of difference frames stays within the cap.
    for (uint64_t frame = 10; frame < 3010; ++frame)
        client.Deliver(KovaraGL::streamPacketVideo, frame, VideoPayload(64, 32, true));
    const std::vector<uint64_t> frames = client.PendingFrames();
    // 3000 frames were added to the three already waiting. Whatever is discarded to respect the
    // limit, the newest frame, 3009, must remain and the order must hold.
    EXPECT_LE(frames.size(), (size_t)KovaraGL::KGLMediaStreamingBounds::kMaxPendingVideoPackets);
    EXPECT_EQ(frames.back(), 3009u);
    EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
}

TEST_F(MediaStreamingClient, CursorPackets)
{
    ClientProbe client;
    Counter counter;
    client.SetListener(&counter);
    // The 8 x 8 shape is complete, so the listener is given an image.
    client.Deliver(KovaraGL::streamPacketCursor, 4, CursorPayload(10, true, 8));
    EXPECT_EQ(counter.cursors, 1);
    EXPECT_TRUE(counter.withShape);
    // A lower number is dropped; the same one is taken.
    client.Deliver(KovaraGL::streamPacketCursor, 3, CursorPayload(20, false, 0));
    EXPECT_EQ(counter.cursors, 1);
    client.Deliver(KovaraGL::streamPacketCursor, 4, CursorPayload(30, false, 0));
    EXPECT_EQ(counter.cursors, 2);
    // 30 and not 20 confirms that the packet numbered 3 never reached the listener. The accepted
    // one has no shape, so its image pointer is null.
    EXPECT_EQ(counter.lastX, 30);
    EXPECT_FALSE(counter.withShape);
    // A shape cut short, or a record shorter than 32 bytes, is dropped.
    client.Deliver(KovaraGL::streamPacketCursor, 5, CursorPayload(40, true, 8, 1));
    client.Deliver(KovaraGL::streamPacketCursor, 6, CursorPayload(50, false, 0, 4));
    EXPECT_EQ(counter.cursors, 2);
}
