// Writes WAVE files through the engine's wave writer for the host's peers to
// read (wave_peer_test.sh):
//
//   wave_peer_write OUT_FOLDER
//
// OUT_FOLDER\NAME.wav    8-bit mono at 11,025 Hz (an odd number of samples),
//                        16-bit stereo at 44,100 Hz and 24-bit mono at
//                        48,000 Hz, each written in several pieces
// OUT_FOLDER\NAME.raw    the sample bytes handed to the writer
// OUT_FOLDER\NAME.txt    "channels rate bits samples"
// Exits with 0, or 1 after printing what failed.
#include "tests/kovaragl/helpers/peer_write_files.h"
#include "win32/kovaragl/kgl_wave_file.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

struct Kind
{
    const char *name;
    uint32_t channels;
    uint32_t rate;
    uint32_t bits;
    uint32_t samples;
};

bool WriteKind(const std::wstring &folder, const Kind &kind)
{
    const uint32_t block = kind.channels * kind.bits / 8;
    std::vector<uint8_t> bytes(static_cast<size_t>(kind.samples) * block);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 37 + (i >> 7) * 11) & 0xFF);
    const std::wstring stem = folder + L"\\" + PeerWrite::Widen(kind.name);
    KGLWindowWaveFileWriter writer;
    if (writer.Open((stem + L".wav").c_str()) != 0)
        return false;
    const KGLSoundFormat format = {KGLSoundFormat::formatPCM, kind.rate, kind.channels, kind.bits};
    if (writer.PrepareAudio(&format, kind.samples, nullptr) != 0)
        return false;
    // Pieces of 1, 100 and the rest.
    uint32_t done = 0;
    for (uint32_t piece : {1u, 100u, kind.samples})
    {
        const uint32_t n = piece < kind.samples - done ? piece : kind.samples - done;
        if (writer.WriteAudio(bytes.data() + static_cast<size_t>(done) * block, n) != n)
            return false;
        done += n;
    }
    writer.Close();
    char text[64];
    const int length =
        std::snprintf(text, sizeof(text), "%u %u %u %u\n", kind.channels, kind.rate, kind.bits, kind.samples);
    return PeerWrite::WriteFile(stem + L".raw", bytes.data(), bytes.size()) &&
           PeerWrite::WriteFile(stem + L".txt", text, static_cast<size_t>(length));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
    {
        std::printf("usage: wave_peer_write OUT_FOLDER\n");
        return 1;
    }
    const std::wstring folder = PeerWrite::Widen(argv[1]);
    const Kind kinds[] = {
        {"mono8", 1, 11025, 8, 1001},
        {"stereo16", 2, 44100, 16, 2205},
        {"mono24", 1, 48000, 24, 480},
    };
    int result = 0;
    for (const Kind &kind : kinds)
    {
        if (!WriteKind(folder, kind))
        {
            std::printf("FAILED: writing %s\n", kind.name);
            result = 1;
        }
    }
    return result;
}
