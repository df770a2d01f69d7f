// Mixes two raw sounds with the software mixer for the host's sox to set
// against its own mix (sound_mixer_peer_test.sh):
//
//   sound_mixer_peer FIRST SECOND OUT
//
// FIRST and SECOND are 44.1 kHz stereo 16-bit little-endian PCM; OUT
// receives their mix at 48 kHz stereo 16-bit, in slices of 40 ms, for as
// long as the longer input lasts.  Exits with 0, or 1 after printing what
// failed.
#include "common/kovaragl/media/kgl_sound_mixer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

bool ReadFile(const char *path, std::vector<uint8_t> &data)
{
    // The paths are plain ASCII (Wine's drive Z: names the Unix root).
    FILE *pFile = std::fopen(path, "rb");
    if (pFile == nullptr)
        return false;
    uint8_t piece[65536];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof(piece), pFile)) > 0)
        data.insert(data.end(), piece, piece + n);
    std::fclose(pFile);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4)
    {
        std::printf("usage: sound_mixer_peer FIRST SECOND OUT\n");
        return 1;
    }
    KGLSoundSoftwareMixer mixer;
    mixer.SetFormat(KGLSoundFormat{KGLSoundFormat::formatPCM, 48000, 2, 16});
    std::vector<std::unique_ptr<KGLSoundMixerLinePlayer>> lines;
    size_t longest = 0;
    for (int i = 1; i <= 2; ++i)
    {
        std::vector<uint8_t> data;
        if (!ReadFile(argv[i], data))
        {
            std::printf("cannot read %s\n", argv[i]);
            return 1;
        }
        longest = std::max(longest, data.size());
        auto line = std::make_unique<KGLSoundMixerLinePlayer>(&mixer);
        line->Open(KGLSoundFormat{KGLSoundFormat::formatPCM, 44100, 2, 16});
        line->WriteStatic(data.data(), static_cast<uint32_t>(data.size()));
        line->Play(0);
        lines.push_back(std::move(line));
    }
    const size_t slices = longest / (44100 * 4 * 40 / 1000);
    std::vector<uint8_t> out;
    for (size_t s = 0; s < slices; ++s)
    {
        mixer.Mix(40);
        std::vector<uint8_t> piece(mixer.GetOutputLength());
        piece.resize(mixer.ReadOutput(piece.data(), static_cast<uint32_t>(piece.size())));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    FILE *pFile = std::fopen(argv[3], "wb");
    if (pFile == nullptr || std::fwrite(out.data(), 1, out.size(), pFile) != out.size() || std::fclose(pFile) != 0)
    {
        std::printf("cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("%zu slices, %zu bytes\n", slices, out.size());
    return 0;
}
