// Writes QVD movies through the QVD output stream for the host's chunk-order
// walker (run by qvd_peer_test.sh with this helper):
//
//   qvd_stream_peer_write OUT_FOLDER
//
// OUT_FOLDER\NAME.qvd      movies written frame by frame with their sound
// OUT_FOLDER\manifest.txt  one line per movie: its name and the walker's
//                          arguments
// Exits with 0, or 1 after printing what failed.
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/media/kgl_qvd_media_output_stream.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include "tests/kovaragl/helpers/peer_write_files.h"

#include <cstdio>
#include <string>

namespace {

using PeerWrite::Widen;

// One set of numbers drives both sides: WriteMovie builds the movie from it and main prints the
// same values as the walker's arguments, so the two can't drift apart.
struct Movie
{
    const char *name;
    uint32_t key;
    uint32_t cadence;
    uint32_t frames;
    uint32_t duration;
    // Samples of mono sound for one frame; 0 makes a movie without a sound stream.
    uint32_t soundPerFrame;
};

bool WriteMovie(const std::wstring &path, const Movie &movie)
{
    KovaraGL::KGLQVDMediaOutputStream stream;
    if (stream.Open(path.c_str()) != 0)
        return false;
    stream.SetFrameOrder(movie.key, movie.cadence);
    const int32_t width = 64, height = 48;
    KovaraGL::KGLImage image;
    // Frame 0 is painted ahead of the loop so that GetImageInfo has a 64 x 48 picture to describe
    // to PrepareVideo.
    QVDTest::PaintNumber(image, width, height, 0);
    KovaraGL::KGLImageInfo info;
    if (image.GetImageInfo(&info) != 0 || stream.PrepareVideo(&info, movie.frames, movie.duration, nullptr) != 0)
        return false;
    const KovaraGL::KGLSoundFormat format = {KovaraGL::KGLSoundFormat::formatPCM, 8000, 1, 16};
    if (movie.soundPerFrame != 0 && stream.PrepareAudio(&format, -1, nullptr) != 0)
        return false;
    std::vector<int16_t> pcm(movie.soundPerFrame);
    for (uint32_t f = 0; f < movie.frames; ++f)
    {
        // The remainder is unsigned, so subtracting 6000 wraps below zero and the cast to 16 bits
        // brings the sign back: n = 0 gives -6000, and the largest remainder, 11999, gives 5999.
        for (uint32_t i = 0; i < movie.soundPerFrame; ++i)
            pcm[i] = static_cast<int16_t>(((f * movie.soundPerFrame + i) * 37) % 12000 - 6000);
        // The sound of a frame goes in before its picture, and a short count from WriteAudio fails
        // the movie.
        if (movie.soundPerFrame != 0 && stream.WriteAudio(pcm.data(), movie.soundPerFrame) != movie.soundPerFrame)
            return false;
        QVDTest::PaintNumber(image, width, height, f);
        KovaraGL::KGLImageInfo frame;
        const uint8_t *pPixels = image.LockBuffer(&frame, KovaraGL::lockRead, nullptr);
        // A failed lock counts as result 1. The unlock comes before the result is looked at, so a
        // failed WriteFrame doesn't leave the image locked.
        const int result = pPixels != nullptr ? stream.WriteFrame(&frame, pPixels) : 1;
        if (pPixels != nullptr)
            image.UnlockBuffer(KovaraGL::lockRead);
        if (result != 0)
            return false;
    }
    return stream.Close() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: qvd_stream_peer_write OUT_FOLDER\n");
        return 1;
    }
    qordaInitializeTransformTables();
    const std::wstring folder = Widen(argv[1]) + L"\\";
    // Sound and pictures must last equally long: 1240 / 31 is 40 ms a frame, which is 320 samples
    // at 8000 Hz, and 1000 / 20 is 50 ms, which is 400 samples.
    const Movie movies[] = {
        {"stream_sound", 15, 3, 31, 1240, 320},
        {"stream_k6", 6, 2, 20, 1000, 400},
        {"stream_silent", 15, 3, 12, 480, 0},
    };
    std::string manifest;
    for (const Movie &movie : movies)
    {
        // The first failure ends the run before the manifest is written, so a new manifest names
        // just movies that were written whole.
        if (!WriteMovie(folder + Widen(movie.name) + L".qvd", movie))
        {
            std::fprintf(stderr, "qvd_stream_peer_write: %s could not be written\n", movie.name);
            return 1;
        }
        char line[256];
        std::snprintf(line, sizeof(line), "%s --key %u --cadence %u --frames %u --duration %u --sound-per-frame %u\n",
                      movie.name, movie.key, movie.cadence, movie.frames, movie.duration, movie.soundPerFrame);
        manifest += line;
    }
    return PeerWrite::WriteFile(folder + L"manifest.txt", manifest.data(), manifest.size()) ? 0 : 1;
}
