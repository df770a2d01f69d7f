// Readers of AVI files: the AVI reader over the fixtures of
// tools/avi_fixtures.py (ffmpeg's raw and cinepak video with PCM and ADPCM
// sound, two RIFF segments, the video as stream 1, key frames, sound
// alone, top-down pictures), and the AVI frame decoder over a short clip.
// Every input opens or fails with 1; an opened one reads its frames and
// sound to a clean end, seeks, and reads on; the seeds read whole.
#include "fuzz_harness.h"

#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/kovaragl/avi_test_support.h"
#include "win32/kovaragl/kgl_avi_image_decoder.h"

#include <vector>

namespace {

using avi_test::FixtureBytes;

// Frames larger than this are not read by the harness itself (the reader
// may hold one frame of up to the image cap).
const uint64_t kMaxHarnessFrameBytes = 16u << 20;

class AVIReaderReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "avi_reader"; }
    uint32_t SeedNumber() const override { return 0xA71D; }
    // The platform's decompressor and ACM make an input cost a few tens of
    // milliseconds.
    uint32_t ShortCount() const override { return 300; }
    // One decompressed frame and one catch-up picture of up to the image
    // cap each.
    size_t AllocationCap() const override { return size_t(KovaraGL::kglMaxImageBytes) + (64u << 20); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        using namespace avi_fixture;
        seeds.push_back(Fuzz::MakeSeed("raw24 pcm", FixtureBytes(kRaw24Pcm)));
        seeds.push_back(Fuzz::MakeSeed("raw32 ms adpcm", FixtureBytes(kRaw32MsAdpcm)));
        seeds.push_back(Fuzz::MakeSeed("cinepak ima adpcm", FixtureBytes(kCinepakImaAdpcm)));
        seeds.push_back(Fuzz::MakeSeed("two segments", FixtureBytes(kTwoSegments)));
        seeds.push_back(Fuzz::MakeSeed("video as stream 1", FixtureBytes(kVideoStream1)));
        seeds.push_back(Fuzz::MakeSeed("key frames", FixtureBytes(kKeyFrames)));
        seeds.push_back(Fuzz::MakeSeed("sound only", FixtureBytes(kSoundOnly)));
        seeds.push_back(Fuzz::MakeSeed("top-down 32 bits", FixtureBytes(kTopDown32)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        avi_test::OpenedReader r(input);
        check.Expect(r.result == 0 || r.result == 1, "result other than 0 or 1");
        if (check.Intact())
            check.Expect(r.result == 0, "seed refused");
        if (r.result != 0)
            return;
        KovaraGL::KGLWindowsAVIReader &reader = r.reader;
        KovaraGL::KGLImageInfo info;
        const bool bVideo = reader.GetImageFormat(&info) == 0;
        const uint64_t nFrameBytes = bVideo ? uint64_t(info.pitchLine) * uint32_t(info.height) : 0;
        if (bVideo) {
            check.Expect(info.width >= 1 && info.width <= 16384 && info.height >= 1 && info.height <= 16384,
                         "frame side outside 1 to 16384");
            check.Expect(nFrameBytes <= KovaraGL::kglMaxImageBytes, "frame above the image cap");
        }
        const bool bFrames = bVideo && nFrameBytes <= kMaxHarnessFrameBytes;
        const uint64_t nLength = reader.GetVideoLength();
        size_t nRead = 0;
        if (bFrames) {
            nRead = avi_test::ReadFrames(reader, 5000).size();
            check.Expect(nRead < 5000, "frames without end");
            if (check.Intact())
                check.Expect(nRead == nLength, "seed read to another frame count");
        }
        KovaraGL::KGLSoundFormat format = {};
        if (reader.GetAudioFormat(&format) == 0) {
            check.Expect(format.bitsPerSample == 8 || format.bitsPerSample == 16 || format.bitsPerSample == 24 ||
                             format.bitsPerSample == 32,
                         "sample width outside 8 to 32");
            check.Expect(format.channels >= 1 && format.frequency != 0, "format without sound");
            std::vector<uint8_t> buffer(4096);
            const uint32_t nBlock = format.channels * format.bitsPerSample / 8;
            uint64_t nSamples = 0;
            int n = 0;
            for (uint32_t got;
                 n < 20000 &&
                 (got = reader.ReadAudio(buffer.data(), static_cast<uint32_t>(buffer.size() / nBlock))) != 0;
                 ++n)
                nSamples += got;
            check.Expect(n < 20000, "sound without end");
            if (check.Intact())
                check.Expect(nSamples == reader.GetAudioLength(), "seed's sound of another length");
            check.Expect(reader.SeekAudio(nSamples / 2) == 0, "sound seek refused");
            avi_test::ReadSound(reader, 1000, 1u << 20);
            reader.SeekAudio(nSamples * 3 + 7);
            avi_test::ReadSound(reader, 1000, 1u << 20);
        }
        if (bFrames) {
            reader.SeekFrame(nRead / 2);
            avi_test::ReadFrames(reader, 5000);
            reader.SeekFrame(nLength + 3);
            reader.SeekFrame(1);
            avi_test::ReadFrames(reader, 2);
        }
    }
};

class AVIImageDecoderReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "avi_image_decoder"; }
    uint32_t SeedNumber() const override { return 0xA71E; }
    size_t AllocationCap() const override { return size_t(KovaraGL::kglMaxImageBytes) + (64u << 20); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("two video streams", FixtureBytes(avi_fixture::kTwoVideoStreams)));
        seeds.push_back(Fuzz::MakeSeed("top-down 32 bits", FixtureBytes(avi_fixture::kTopDown32)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KSmartBuffer file;
        avi_test::Fill(file, input);
        KovaraGL::KGLAVIImageDecoder decoder;
        KovaraGL::KGLImage image;
        const int result = decoder.DecodeImage(&image, &file, 0);
        if (check.Intact())
            check.Expect(result == 0, "seed refused");
        if (result == 0)
            check.Expect(image.GetFrameCount() * 8 <= input.size(), "more frames than the file can hold");
    }
};

Fuzz::Registration<AVIReaderReader> s_aviReader;
Fuzz::Registration<AVIImageDecoderReader> s_aviImageDecoder;

} // namespace
