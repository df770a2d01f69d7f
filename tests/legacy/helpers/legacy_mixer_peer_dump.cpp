// Mixes RIFF WAVE files with the software mixer in stream mode (44100 Hz,
// 16-bit stereo, unit gains, all sounds started at sample 0) and writes the
// raw mix, cut to the longest sound's length at the output rate.
// legacy_mixer_peer_test.sh compares it with sox's mix of the same files.
//   legacy_mixer_peer_dump OUT_RAW IN_WAV...
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"
#include "legacy/sound/nwave_mixing_server.h"
#include "legacy/sound/nwave_sound.h"

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const uint32_t rate = 44100;
    NStreamBuffer output;
    NWaveMixingServer server;
    if (server.OpenStream(&output, 100, 33, rate, 2, 16) != 0)
        return 1;
    std::vector<std::unique_ptr<NWaveSound>> sounds;
    std::vector<std::vector<uint8_t>> files;
    uint64_t frames = 0;
    for (int i = 2; i < argc; ++i) {
        FILE *in = std::fopen(argv[i], "rb");
        if (in == nullptr)
            return 1;
        std::vector<uint8_t> bytes;
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), in)) != 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(in);
        files.push_back(bytes);
        NMemoryFile file;
        file.Attach(files.back().data(), static_cast<uint32_t>(files.back().size()));
        sounds.emplace_back(new NWaveSound(&server));
        const NSLResult loaded = sounds.back()->LoadWaveFile(&file);
        if (loaded != 0) {
            std::fprintf(stderr, "%s: %s\n", argv[i], nslGetResultText(loaded));
            return 1;
        }
        const tWAVEFORMATEX *format = sounds.back()->GetFormat();
        const uint64_t length = sounds.back()->BytesToSamples(sounds.back()->GetDataBytes());
        frames = std::max<uint64_t>(frames, length * rate / format->nSamplesPerSec);
    }
    for (auto &sound : sounds)
        if (sound->Play(false, nullptr) != 0)
            return 1;
    server.Render(static_cast<uint32_t>(frames + server.GetBufferSamples()));
    FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr)
        return 1;
    std::vector<uint8_t> mix(size_t(frames) * 4);
    const uint32_t got = output.Read(mix.data(), static_cast<uint32_t>(mix.size()));
    std::fwrite(mix.data(), 1, got, out);
    std::fclose(out);
    std::printf("%u frames mixed from %d sounds\n", got / 4, argc - 2);
    return got == mix.size() ? 0 : 1;
}
