// The media-streaming client's handling of server datagrams: a sound packet
// decoded (and acknowledged), a video packet queued and then decoded into
// the client's picture, a cursor packet copied into its cursor image.  The
// datagram comes from the network with no CRC check on the client's side,
// so every field of it is the peer's.
#include "fuzz_harness.h"

#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/kgl_sound_encoder.h"
#include "common/kovaraglx/extra/kglx_stream_buffers.h"
#include "common/kovaraglx/extra/kglx_stream_video_codec.h"
#include "win32/kovaraglx/extra/kglx_media_streaming_client.h"

#include <cmath>

namespace {

using KovaraGL::KGLMediaStreamProtocol;
using KovaraGL::KGLStreamBytes;

// Counts the callbacks and keeps the last sizes. Nothing of the sound buffer or picture is held
// past the call. One listener serves one input, so the counters start at zero each time.
class Listener : public KovaraGL::KGLMediaStreamingClient::Listener
{
public:
    void OnSoundData(const void *, uint32_t nBytes, bool) override
    {
        ++sounds;
        soundBytes = nBytes;
    }
    void OnVideoFrame(KovaraGL::KGLImage &picture) override
    {
        ++frames;
        width = picture.GetWidth();
        height = picture.GetHeight();
    }
    void OnCursor(const KovaraGL::CursorInfo &, KovaraGL::KGLImage *) override { ++cursors; }
    int sounds = 0;
    uint32_t soundBytes = 0;
    int frames = 0;
    int32_t width = 0;
    int32_t height = 0;
    int cursors = 0;
};

// The handlers reached as the receiver and a decoder thread reach them.
class Probe : public KovaraGL::KGLMediaStreamingClient
{
public:
    // False when the datagram fails the length test.
    bool Deliver(const Fuzz::Bytes &input)
    {
        // Hands the parsed datagram to the client's own handler for its type, on the calling
        // thread and without a socket.
        KovaraGL::StreamDatagramView view;
        if (!KGLMediaStreamProtocol::ParseServerDatagram(input.data(), input.size(), view))
            return false;
        // A type that is none of the three is dropped, yet the result is true: false is kept for
        // datagrams the parser refuses. The video handler gets the raw bytes as well as the view.
        if (view.header.type == KovaraGL::streamPacketSound)
            OnSoundPacket(view);
        else if (view.header.type == KovaraGL::streamPacketVideo)
            OnVideoPacket(view, input.data(), (int)input.size());
        else if (view.header.type == KovaraGL::streamPacketCursor)
            OnCursorPacket(view);
        return true;
    }
    // Decodes what waits, as the primary decoder would.
    size_t DecodePending()
    {
        // Empties the queue on the calling thread and returns how many packets it decoded, so
        // picture callbacks come from here and not from Deliver.
        size_t n = 0;
        while (!m_pendingVideo.empty())
        {
            // The packet is swapped out and its entry removed before decoding, so the bytes are
            // not copied and the queue no longer holds the packet while it is decoded.
            KGLStreamBytes packet;
            packet.swap(m_pendingVideo.front());
            m_pendingVideo.pop_front();
            DecodeVideoPacket(packet);
            ++n;
        }
        return n;
    }
};

// Encodes a real packet, because the client decodes it, unlike the arbitrary bytes in the protocol
// reader's sound seed. A failing step returns empty bytes, which become an empty seed.
KGLStreamBytes SoundSeed()
{
    // The encoder works with shared transform tables, so they have to be ready before it is set
    // up.
    KovaraGL::EnsureStreamingTransformTables();
    QMASoundInfo info;
    info.channelCount = 2;
    info.sampleRate = 22050;
    info.bitsPerSample = 16;
    QMAEncoderParameters parameters;
    parameters.LoadPreset(0, info);
    info.architecture = kQMAGamma;
    Qorda::KGLSoundEncoder encoder;
    if (encoder.Initialize(info) != 0)
        return KGLStreamBytes();
    encoder.SetParameter(parameters);
    // 512 samples for each of 2 channels, 1024 values in all. The 512 must agree with the count in
    // the packet header and in the payload below.
    std::vector<int16_t> pcm(512 * 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = (int16_t)std::lround(5000 * std::sin(i * 0.05));
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = 512;
    KovaraGL::KGLStreamByteOutput output;
    // The stream writes into "output", which must be connected before encoding starts. Flush has
    // to succeed before m_bytes is read, as the last bits may still wait in the stream; it is
    // skipped when encoding failed.
    Qorda::KGLEncodeBitStream bits(65536);
    bits.m_pOutputStream = &output;
    if (encoder.EncodeSound(&bits, header, pcm.data()) != 0 || bits.Flush() != 0)
        return KGLStreamBytes();
    const KGLStreamBytes payload =
        KGLMediaStreamProtocol::BuildSoundPayload(info, 512, output.m_bytes.data(), (uint32_t)output.m_bytes.size());
    return KGLMediaStreamProtocol::BuildServerDatagram(1, 3, payload.data(), (uint32_t)payload.size());
}

// Encodes one small picture and wraps it as the server would send it, so the client's decoder has
// a real bit stream to work on.
KGLStreamBytes VideoSeed()
{
    const uint32_t width = 40, height = 24;
    std::vector<uint8_t> picture(width * height * 4);
    // The value wraps at 256: byte 64 is 448 + 1 = 449, stored as 193. The shifted term keeps the
    // pattern from repeating exactly every 256 bytes.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = (uint8_t)(i * 7 + (i >> 6));
    KovaraGL::KGLStreamVideoEncoder encoder;
    encoder.SetPictureSize(width, height);
    std::vector<KGLStreamBytes> payloads;
    // Rows are 40 * 4 = 160 bytes apart. The test for an empty list protects payloads[0] below.
    if (encoder.EncodeFrame(picture.data(), width * 4, nullptr, 0, true, payloads) != 0 || payloads.empty())
        return KGLStreamBytes();
    // A frame may be split over several payloads; the first one alone makes the seed, one
    // datagram.
    return KGLMediaStreamProtocol::BuildServerDatagram(2, 4, payloads[0].data(), (uint32_t)payloads[0].size());
}

class ClientDatagramReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "stream_client_datagram"; }
    uint32_t SeedNumber() const override { return 0x5D64; }
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("sound", SoundSeed()));
        seeds.push_back(Fuzz::MakeSeed("video", VideoSeed()));
        KovaraGL::CursorInfo cursor;
        cursor.flags = 3;
        cursor.width = 4;
        cursor.height = 3;
        // 4 by 3 pixels of four bytes: 48.
        const uint8_t shape[48] = {0xFF, 0x10, 0x20, 0xFF};
        const KGLStreamBytes pointer = KGLMediaStreamProtocol::BuildCursorPayload(cursor, shape);
        seeds.push_back(Fuzz::MakeSeed(
            "cursor", KGLMediaStreamProtocol::BuildServerDatagram(3, 2, pointer.data(), (uint32_t)pointer.size())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Declared before the client, which is given its address, so it is destroyed after the
        // client.
        Listener listener;
        Probe client;
        client.SetListener(&listener);
        const bool delivered = client.Deliver(input);
        check.Expect(delivered || !check.Intact(), "seed refused");
        // One datagram can queue one video packet at most. This has to be checked before
        // DecodePending empties the queue.
        check.Expect(client.GetPendingVideoCount() <= 1, "more than the one packet pending");
        client.DecodePending();
        // At most 65536 samples, 2 channels and 2 bytes a value, 262144 bytes in all.
        if (listener.sounds != 0)
            check.Expect(listener.soundBytes <= 65536u * 2 * 2, "more sound than a packet may carry");
        if (listener.frames != 0)
            check.Expect(listener.width > 0 && listener.height > 0 && listener.width <= 16384 &&
                             listener.height <= 16384,
                         "picture outside the parser's bounds");
        // Each seed must lead to exactly one callback of one kind. It is checked after
        // DecodePending because the video seed reaches the listener only there.
        if (check.Intact())
            check.Expect(listener.sounds + listener.frames + listener.cursors == 1, "seed not handed on");
    }
};

Fuzz::Registration<ClientDatagramReader> s_clientDatagram;

} // namespace
