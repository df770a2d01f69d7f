// The software mixer in stream mode for legacy_mixer_peer_test.sh.
//   legacy_mixer_peer_dump mix OUT_RAW IN_WAV...
// mixes RIFF WAVE files (44100 Hz, 16-bit stereo, unit gains, all started at
// sample 0) and writes the raw mix, cut to the longest sound's length at the
// output rate, for comparison with sox's mix.
//   legacy_mixer_peer_dump wave IN_WAV OUT_WAV...
// loads each RIFF WAVE file and saves it again (pairs of names).
//   legacy_mixer_peer_dump table DIR exact|mmx
// plays each case of DIR/cases.txt ("index bits channels rate outRate
// outChannels outBits gain", the sound's raw PCM in DIR/index.in) alone at
// its gain, rendering one output buffer at a time until it has ended and
// one more, and writes what was rendered to DIR/index.MODE.out; exact
// disables the MMX kernels, mmx lets them run.
#include "base/nsl_processor.h"
#include "base/nsl_win32.h"
#include "base/nstream_buffer.h"
#include "base/system/nsl_file_object.h"
#include "legacy/sound/nwave_mixing_server.h"
#include "legacy/sound/nwave_sound.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

namespace {

std::vector<uint8_t> ReadAll(const char *path, bool *ok)
{
    std::vector<uint8_t> bytes;
    FILE *in = std::fopen(path, "rb");
    *ok = in != nullptr;
    if (in == nullptr)
        return bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), in)) != 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(in);
    return bytes;
}

int Table(const std::string &dir, const std::string &mode)
{
    if (mode == "exact")
        nglClearProcessorType(NSL_PROCESSOR_MMX);
    else
        nglSetProcessorType(0);
    FILE *cases = std::fopen((dir + "/cases.txt").c_str(), "r");
    if (cases == nullptr)
        return 1;
    unsigned index, bits, channels, rate, outRate, outChannels, outBits;
    float gain;
    int failures = 0;
    while (std::fscanf(cases, "%u %u %u %u %u %u %u %f", &index, &bits, &channels, &rate, &outRate, &outChannels,
                       &outBits, &gain) == 8)
    {
        bool ok = false;
        const std::vector<uint8_t> pcm = ReadAll((dir + "/" + std::to_string(index) + ".in").c_str(), &ok);
        NStreamBuffer output;
        NWaveMixingServer server;
        if (!ok || server.OpenStream(&output, 100, 33, outRate, outChannels, outBits) != 0)
        {
            ++failures;
            continue;
        }
        WAVEFORMATEX format;
        std::memset(&format, 0, sizeof(format));
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = static_cast<WORD>(channels);
        format.nSamplesPerSec = rate;
        format.wBitsPerSample = static_cast<WORD>(bits);
        format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        format.nAvgBytesPerSec = rate * format.nBlockAlign;
        NWaveSound sound(&server);
        sound.SetDataRef(&format, pcm.data(), static_cast<uint32_t>(pcm.size()));
        sound.m_fGainLeft = sound.m_fGainRight = gain;
        if (sound.Play(false, nullptr) != 0)
        {
            ++failures;
            continue;
        }
        for (int guard = 0; sound.IsPlaying() && guard < 1000; ++guard)
            server.Render(server.GetBufferSamples());
        server.Render(server.GetBufferSamples());
        std::vector<uint8_t> mix(output.GetLength());
        output.Read(mix.data(), static_cast<uint32_t>(mix.size()));
        FILE *out = std::fopen((dir + "/" + std::to_string(index) + "." + mode + ".out").c_str(), "wb");
        if (out == nullptr)
        {
            ++failures;
            continue;
        }
        std::fwrite(mix.data(), 1, mix.size(), out);
        std::fclose(out);
    }
    std::fclose(cases);
    return failures == 0 ? 0 : 1;
}

} // namespace

int Resave(int argc, char **argv)
{
    int failures = 0;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        bool ok = false;
        std::vector<uint8_t> bytes = ReadAll(argv[i], &ok);
        NMemoryFile in;
        in.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
        NWaveSound sound;
        const NSLResult loaded = ok ? sound.LoadWaveFile(&in) : NSLResult(1);
        NRawFile out;
        if (loaded != 0 || out.Open(argv[i + 1], NSLFileObject::modeCreate | NSLFileObject::modeWrite) != 0 ||
            sound.SaveWaveFile(&out) != 0)
        {
            std::fprintf(stderr, "%s: %s\n", argv[i], loaded != 0 ? nslGetResultText(loaded) : "not saved");
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc >= 4 && std::string(argv[1]) == "wave")
        return Resave(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "table")
        return Table(argv[2], argv[3]);
    if (argc < 4 || std::string(argv[1]) != "mix")
        return 2;
    ++argv;
    --argc;
    const uint32_t rate = 44100;
    NStreamBuffer output;
    NWaveMixingServer server;
    if (server.OpenStream(&output, 100, 33, rate, 2, 16) != 0)
        return 1;
    std::vector<std::unique_ptr<NWaveSound>> sounds;
    std::vector<std::vector<uint8_t>> files;
    uint64_t frames = 0;
    for (int i = 2; i < argc; ++i)
    {
        bool ok = false;
        files.push_back(ReadAll(argv[i], &ok));
        if (!ok)
            return 1;
        NMemoryFile file;
        file.Attach(files.back().data(), static_cast<uint32_t>(files.back().size()));
        sounds.emplace_back(new NWaveSound(&server));
        const NSLResult loaded = sounds.back()->LoadWaveFile(&file);
        if (loaded != 0)
        {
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
