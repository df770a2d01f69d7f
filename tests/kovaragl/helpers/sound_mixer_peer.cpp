// Mixes two raw sounds with the software mixer for the host's sox to set
// against its own mix, then records the mix as a capture device would
// deliver it, for numpy to recompute the recorder's resampling
// (sound_mixer_peer_test.sh):
//
//   sound_mixer_peer [--eight-bit] FIRST SECOND OUT [RECORDED READS]
//
// FIRST and SECOND are 44.1 kHz stereo 16-bit little-endian PCM (8-bit
// unsigned PCM with --eight-bit); OUT
// receives their mix at 48 kHz stereo 16-bit, in slices of 40 ms, for as
// long as the longer input lasts.  With RECORDED and READS, the mix is fed
// as 32-bit float device frames (sample / 32768) in uneven packets to the
// Core Audio recorder's feeding seam, opened for 22,050 Hz stereo 16-bit
// and read in uneven buffers; RECORDED receives the 16-bit frames read and
// READS one line a read that gave frames: the device frames it took and
// the output frames it made.  Exits with 0, or 1 after printing what failed.
#include "common/kovaragl/media/kgl_sound_mixer.h"
#include "win32/kovaragl/kgl_win_core_audio_recorder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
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

bool WriteFile(const char *path, const std::vector<uint8_t> &data)
{
    FILE *pFile = std::fopen(path, "wb");
    if (pFile == nullptr)
        return false;
    const bool bWritten = std::fwrite(data.data(), 1, data.size(), pFile) == data.size();
    return std::fclose(pFile) == 0 && bWritten;
}

// Feeds the 48 kHz stereo 16-bit mix to the recorder as float device frames
// and reads it back at 22,050 Hz.
bool Record(const std::vector<uint8_t> &mix, const char *pathRecorded, const char *pathReads)
{
    KGLWinCoreAudioRecorder recorder;
    const KGLSoundFormat asked{KGLSoundFormat::formatPCM, 22050, 2, 16};
    if (recorder.OpenFed(KGLSoundFormat{KGLSoundFormat::formatPCM, 48000, 2, 32}, &asked) != 0)
    {
        std::printf("the fed recorder does not open\n");
        return false;
    }
    const size_t nFrames = mix.size() / 4;
    std::vector<float> device(2 * nFrames);
    for (size_t i = 0; i < 2 * nFrames; ++i)
        device[i] = static_cast<int16_t>(mix[2 * i] | mix[2 * i + 1] << 8) / 32768.0f;
    const size_t packets[] = {480, 333, 1024, 7, 1};
    const uint32_t reads[] = {4000, 1000, 64, 12, 2400};
    std::vector<uint8_t> recorded, buffer(4000);
    FILE *pReads = std::fopen(pathReads, "w");
    if (pReads == nullptr)
        return false;
    uint64_t nConsumed = 0;
    size_t nFed = 0;
    for (size_t k = 0;; ++k)
    {
        if (nFed < nFrames)
        {
            const size_t n = std::min(packets[k % 5], nFrames - nFed);
            recorder.FeedDeviceBytes(&device[2 * nFed], static_cast<uint32_t>(n * 8));
            nFed += n;
        }
        const uint32_t nBytes = recorder.Read(buffer.data(), reads[k % 5]);
        if (nBytes == 0)
        {
            if (nFed == nFrames)
                break;
            continue;
        }
        recorded.insert(recorded.end(), buffer.begin(), buffer.begin() + nBytes);
        std::fprintf(pReads, "%llu %u\n", (unsigned long long)(recorder.GetDeviceFramesConsumed() - nConsumed),
                     nBytes / 4);
        nConsumed = recorder.GetDeviceFramesConsumed();
    }
    const bool bClosed = std::fclose(pReads) == 0;
    std::printf("%llu device frames recorded as %zu frames\n", (unsigned long long)nConsumed, recorded.size() / 4);
    return bClosed && WriteFile(pathRecorded, recorded);
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t nInputBits = 16;
    if (argc > 1 && std::strcmp(argv[1], "--eight-bit") == 0)
    {
        nInputBits = 8;
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 6)
    {
        std::printf("usage: sound_mixer_peer [--eight-bit] FIRST SECOND OUT [RECORDED READS]\n");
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
        line->Open(KGLSoundFormat{KGLSoundFormat::formatPCM, 44100, 2, nInputBits});
        line->WriteStatic(data.data(), static_cast<uint32_t>(data.size()));
        line->Play(0);
        lines.push_back(std::move(line));
    }
    const size_t slices = longest / (44100 * 2 * (nInputBits / 8) * 40 / 1000);
    std::vector<uint8_t> out;
    for (size_t s = 0; s < slices; ++s)
    {
        mixer.Mix(40);
        std::vector<uint8_t> piece(mixer.GetOutputLength());
        piece.resize(mixer.ReadOutput(piece.data(), static_cast<uint32_t>(piece.size())));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    if (!WriteFile(argv[3], out))
    {
        std::printf("cannot write %s\n", argv[3]);
        return 1;
    }
    std::printf("%zu slices, %zu bytes\n", slices, out.size());
    if (argc == 6 && !Record(out, argv[4], argv[5]))
    {
        std::printf("the recording of the mix failed\n");
        return 1;
    }
    return 0;
}
