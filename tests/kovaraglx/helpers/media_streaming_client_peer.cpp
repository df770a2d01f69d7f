// Helper of media_streaming_client_peer_test.sh: the media-streaming client
// against the Python peer's server.
//   media_streaming_client_peer FOLDER TCP-PORT UDP-PORT
// First writes FOLDER/sound.bin (one coded sound payload for the peer to
// send), then connects four times, as the peer's script expects: the
// results of the first three Connect calls, then on the fourth connection
// a relative move by nothing and a key press, and after the peer has closed
// the connection the counts the listener saw.  One line each in
// FOLDER/results.txt.
#include "win32/kovaraglx/extra/kglx_media_streaming_client.h"

#include "base/nsl_win32.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/kgl_sound_encoder.h"
#include "common/kovaraglx/extra/kglx_stream_buffers.h"
#include "win32/kovara/ksys_startup.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class Counter : public KovaraGL::KGLMediaStreamingClient::Listener
{
public:
    void OnSoundData(const void *, uint32_t, bool) override { ++sounds; }
    void OnCursor(const KovaraGL::CursorInfo &, KovaraGL::KGLImage *) override { ++cursors; }
    void OnVideoFrame(KovaraGL::KGLImage &) override { ++frames; }
    void OnDisconnect() override { disconnected = true; }
    std::atomic<int> sounds{0};
    std::atomic<int> cursors{0};
    std::atomic<int> frames{0};
    std::atomic<bool> disconnected{false};
};

bool WriteSound(const std::string &path)
{
    KovaraGL::EnsureStreamingTransformTables();
    QMASoundInfo info;
    info.channelCount = 1;
    info.sampleRate = 22050;
    info.bitsPerSample = 16;
    QMAEncoderParameters parameters;
    parameters.LoadPreset(0, info);
    info.architecture = kQMAGamma;
    Qorda::KGLSoundEncoder encoder;
    if (encoder.Initialize(info) != 0)
        return false;
    encoder.SetParameter(parameters);
    const uint32_t frames = 1024;
    std::vector<int16_t> pcm(frames);
    for (uint32_t i = 0; i < frames; ++i)
        pcm[i] = (int16_t)std::lround(6000 * std::sin(i * 0.1));
    QMAPacketHeader header;
    header.flags = QMAPacketHeader::kLead;
    header.sampleCount = frames;
    KovaraGL::KGLStreamByteOutput output;
    Qorda::KGLEncodeBitStream bits(65536);
    bits.m_pOutputStream = &output;
    if (encoder.EncodeSound(&bits, header, pcm.data()) != 0 || bits.Flush() != 0)
        return false;
    const KovaraGL::KGLStreamBytes payload = KovaraGL::KGLMediaStreamProtocol::BuildSoundPayload(
        info, frames, output.m_bytes.data(), (uint32_t)output.m_bytes.size());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(payload.data(), 1, payload.size(), f) == payload.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const std::string folder = argv[1];
    const int tcp = std::atoi(argv[2]), udp = std::atoi(argv[3]);
    KSystem::Initialize();
    int result = WriteSound(folder + "/sound.tmp") ? 0 : 1;
    ::MoveFileA((folder + "/sound.tmp").c_str(), (folder + "/sound.bin").c_str());
    FILE *out = std::fopen((folder + "/results.txt").c_str(), "w");
    if (out == nullptr)
        return 1;
    for (int round = 0; round < 4 && result == 0; ++round)
    {
        Counter counter;
        KovaraGL::KGLMediaStreamingClient client;
        client.SetListener(&counter);
        client.SetLocalUDPPort(0);
        client.m_limits.nReplyWait = round < 3 ? 800 : 10000;
        const int connected = client.Connect(L"127.0.0.1", L"peer-pass", tcp, udp);
        std::fprintf(out, "connect %d\n", connected);
        std::fflush(out);
        if (round < 3 || connected != 0)
            continue;
        client.SendMousePosition(0, 0, true);
        client.SendKey(65, false);
        // The peer sends its packets, then closes the connection.
        for (int i = 0; i < 3000 && !counter.disconnected; ++i)
            ::Sleep(10);
        std::fprintf(out, "disconnected %d\nsounds %d\ncursors %d\npending %u\n", counter.disconnected ? 1 : 0,
                     counter.sounds.load(), counter.cursors.load(), (unsigned)client.GetPendingVideoCount());
        client.Disconnect();
    }
    std::fclose(out);
    KSystem::Finalize();
    return result;
}
