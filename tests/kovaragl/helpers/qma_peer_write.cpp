// Writes a QMA round trip for the host's numpy to measure (qma_peer_test.sh):
//
//   qma_peer_write OUT_FOLDER
//
// OUT_FOLDER\input.pcm     two seconds of a stereo 44.1 kHz chord with attacks,
//                          16-bit little-endian, interleaved
// OUT_FOLDER\decoded.pcm   the same after encoding at preset 4 (architecture
//                          -1, one-second packets) and decoding
// OUT_FOLDER\snr.txt       the signal-to-noise ratio in dB as the codec tests
//                          compute it
// Exits with 0, or 1 after printing what failed.
#include "base/nsl_processor.h"
#include "codec/kernels/qdi_transform.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "tests/support/kovaragl/qma_stream_helpers.h"

#include <cmath>
#include "tests/kovaragl/helpers/peer_write_files.h"

#include <cstdio>
#include <string>

using namespace QMATest;

namespace {

using PeerWrite::Widen;
using PeerWrite::WriteFile;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: qma_peer_write OUT_FOLDER\n");
        return 1;
    }
    nglSetProcessorType(0);
    nglInitializeFpuState();
    qordaInitializeTransformTables();
    BuildDctTables();
    const uint32_t frames = 2 * 44100;
    std::vector<int16_t> samples(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i)
    {
        const double t = i / 44100.0;
        const double envelope = std::exp(-3.0 * std::fmod(t, 0.5));
        samples[2 * i] = static_cast<int16_t>(
            std::lrint(9000.0 * envelope * (std::sin(2 * M_PI * 220 * t) + 0.5 * std::sin(2 * M_PI * 330 * t))));
        samples[2 * i + 1] = static_cast<int16_t>(std::lrint(7000.0 * envelope * std::sin(2 * M_PI * 277 * t)));
    }
    QMASoundInfo info;
    info.channelCount = 2;
    info.sampleRate = 44100;
    info.bitsPerSample = 16;
    QMAEncoderParameters parameters;
    parameters.LoadPreset(4, info);
    StreamEncoder encoder(newer, info);
    std::vector<Packet> packets;
    const Bytes input = ToBytes(samples);
    Bytes decoded;
    StreamDecoder decoder(newer, info);
    if (encoder.SetParameter(parameters) != 0 || encoder.Encode(info, input, 44100, packets) != 0 ||
        decoder.Decode(info, packets, decoded) != 0)
    {
        std::fprintf(stderr, "qma_peer_write: the round trip failed\n");
        return 1;
    }
    const std::vector<int16_t> out = ToSamples(decoded);
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < samples.size(); ++i)
    {
        signal += double(samples[i]) * samples[i];
        const double e = double(samples[i]) - out[i];
        error += e * e;
    }
    const std::string snr = std::to_string(10.0 * std::log10(signal / error)) + "\n";
    const std::wstring folder = Widen(argv[1]);
    if (!WriteFile(folder + L"\\input.pcm", input.data(), input.size()) ||
        !WriteFile(folder + L"\\decoded.pcm", decoded.data(), decoded.size()) ||
        !WriteFile(folder + L"\\snr.txt", snr.data(), snr.size()))
    {
        std::fprintf(stderr, "qma_peer_write: the files were not written\n");
        return 1;
    }
    std::printf("qma_peer_write: SNR %s", snr.c_str());
    return 0;
}
