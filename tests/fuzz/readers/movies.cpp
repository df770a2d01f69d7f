// The QVD movie reader and its input stream over mutated movies written by
// the media-file writer: a lossy movie with sound and a palette, and a
// lossless one with a description.  Every input fails to open (1) or plays
// to a clean end through frames, seeks and sound; the seeds open and play.
#include "fuzz_harness.h"

#include "common/kovaragl/media/kgl_qvd_media_stream.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include <vector>

namespace {

class MovieReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "qvd_movie"; }
    uint32_t SeedNumber() const override { return 0x0A7D; }
    uint32_t ShortCount() const override { return 400; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        QVDTest::MovieSpec lossy;
        lossy.width = 32;
        lossy.height = 32;
        lossy.keyInterval = 4;
        // Nine frames are not a whole number of key intervals of 4, so the movie ends inside an
        // interval.
        lossy.frames = 9;
        lossy.duration = 900;
        lossy.sound = true;
        lossy.paletteEntries = 4;
        lossy.paletteBefore = 2;
        seeds.push_back(Fuzz::MakeSeed("lossy movie with sound", QVDTest::WriteMovie(lossy)));
        QVDTest::MovieSpec lossless;
        // Neither 17 nor 9 is a multiple of 8, so the picture does not divide evenly into blocks
        // of that size.
        lossless.width = 17;
        lossless.height = 9;
        lossless.lossy = false;
        lossless.keyInterval = 3;
        lossless.frames = 6;
        lossless.description = L"#title\r\nseed\r\n#end-loop-point\r\n40\r\n";
        seeds.push_back(Fuzz::MakeSeed("lossless movie", QVDTest::WriteMovie(lossless)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::KGLQVDMediaInputStream stream;
        const int result = stream.Open(QVDTest::MemoryFile(input));
        check.Expect(result == 0 || result == 1, "result other than 0 or 1");
        if (check.Intact())
            check.Expect(result == 0, "seed refused");
        if (result != 0)
            return;
        const uint64_t frames = stream.GetFrameCount();
        // The frame count comes from the input and may be huge; at most 64 frames are played,
        // which bounds the time one input takes.
        const uint64_t shown = frames < 64 ? frames : 64;
        uint8_t sound[4096];
        KovaraGL::KGLImageInfo info;
        std::vector<uint32_t> pixels;
        // Without a usable format or with a size that is not positive, pixels stays empty and the
        // loop below advances the stream instead of reading pictures.
        if (stream.GetImageFormat(&info) == 0 && info.width > 0 && info.height > 0) {
            // The picture is asked for as 32-bit pixels in lines without padding, which matches
            // the vector exactly: 17 x 9 gives lines of 68 bytes and 153 pixels. The layout and
            // the size of the vector must change together.
            info.pitchPixel = 4;
            info.depth = 32;
            info.pitchLine = info.width * 4;
            pixels.resize(size_t(info.width) * info.height);
        }
        // Two steps more than the frames shown, so a short movie is also read past its end. After
        // step f the stream stands at frame f + 1, held at the last: with 9 frames, step 7 leads
        // to frame 8 and steps 8 to 10 stay there.
        for (uint64_t f = 0; f < shown + 2; ++f) {
            const int read = pixels.empty() ? stream.AdvanceFrames(0) : stream.ReadFrame(&info, pixels.data());
            check.Expect(read == 0 || read == 1, "frame result other than 0 or 1");
            if (check.Intact())
                check.Expect(read == 0, "seed frame refused");
            stream.ReadAudio(sound, 1024);
            if (check.Intact())
                check.Expect(stream.GetCurrentFrame() == (f + 1 < frames ? f + 1 : frames - 1), "seed frame missed");
        }
        check.Expect(stream.GetQueuedCount() <= Qorda::KGLMovieFilePlayer::kMaxBidirectionalRun,
                     "look-ahead past its bound");
        // The middle, back to the start, then past the end. For 9 frames these are 4, 0 and 14,
        // and a seed must stand at 4, 0 and 8 afterwards: a target beyond the end is held at the
        // last frame.
        const uint64_t targets[] = {frames / 2, 0, frames + 5};
        for (uint64_t target : targets) {
            const int seek = stream.SeekFrame(target);
            check.Expect(seek == 0 || seek == 1, "seek result other than 0 or 1");
            if (check.Intact())
                check.Expect(seek == 0 && stream.GetCurrentFrame() == (target < frames ? target : frames - 1),
                             "seed seek missed");
            stream.ReadAudio(sound, 1024);
        }
        KovaraGL::KGLMediaOptionalInfo optional;
        stream.GetVideoOptinalInfo(&optional);
    }
};

Fuzz::Registration<MovieReader> s_movie;

} // namespace
