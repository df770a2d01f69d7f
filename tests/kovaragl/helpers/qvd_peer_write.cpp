// Writes QVD movies for the host's chunk-order walker (qvd_peer_test.sh):
//
//   qvd_peer_write OUT_FOLDER
//
// OUT_FOLDER\NAME.qvd      movies written by the media-file writer
// OUT_FOLDER\manifest.txt  one line per movie: its name, then the walker's
//                          arguments that describe how it was written
// Exits with 0, or 1 after printing what failed.
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include "tests/kovaragl/helpers/peer_write_files.h"

#include <cstdio>
#include <string>

namespace {

using PeerWrite::Widen;
using PeerWrite::WriteFile;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: qvd_peer_write OUT_FOLDER\n");
        return 1;
    }
    const std::wstring folder = Widen(argv[1]) + L"\\";
    struct Movie
    {
        const char *name;
        QVDTest::MovieSpec spec;
    };
    Movie movies[3];
    movies[0].name = "lossy_sound";
    movies[0].spec.keyInterval = 6;
    movies[0].spec.frames = 20;
    movies[0].spec.duration = 1000;
    movies[0].spec.sound = true;
    movies[1].name = "lossy_k15";
    movies[1].spec.frames = 31;
    movies[1].spec.duration = 1240;
    movies[1].spec.sound = true;
    movies[2].name = "lossless";
    movies[2].spec.lossy = false;
    movies[2].spec.keyInterval = 4;
    movies[2].spec.frames = 10;
    movies[2].spec.duration = 400;
    std::string manifest;
    for (const Movie &movie : movies)
    {
        const QVDTest::Bytes bytes = QVDTest::WriteMovie(movie.spec);
        if (bytes.empty() || !WriteFile(folder + Widen(movie.name) + L".qvd", bytes.data(), bytes.size()))
        {
            std::fprintf(stderr, "qvd_peer_write: %s could not be written\n", movie.name);
            return 1;
        }
        uint32_t perFrame = 0;
        if (movie.spec.sound)
            QVDTest::SoundFor(movie.spec, 0, perFrame);
        char line[256];
        std::snprintf(line, sizeof(line), "%s --key %u --cadence %u --frames %u --duration %u --sound-per-frame %u%s\n",
                      movie.name, movie.spec.keyInterval, movie.spec.cadence, movie.spec.frames, movie.spec.duration,
                      perFrame, movie.spec.lossy ? "" : " --lossless");
        manifest += line;
    }
    if (!WriteFile(folder + L"manifest.txt", manifest.data(), manifest.size()))
        return 1;
    return 0;
}
