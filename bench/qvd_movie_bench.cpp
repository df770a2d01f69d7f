// The QVD movie reader against the QDI decoder alone on the same chunks, in
// the same run: frames per second of AdvanceFrames (0) over whole movies at
// 640 x 480 and 1280 x 720, lossy with bidirectional frames and lossless.
// The reference decodes every frame chunk in stream order from memory, with
// the references the reader keeps.  The best of several rounds is reported.
#include "bench/bench_timing.h"
#include "codec/kgl_bit_stream.h"
#include "common/kovaragl/media/qorda_movie_file_player.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include <cstdio>
#include <vector>

namespace {

// Times two ways of decoding one generated movie and prints their frame rates side by side.
// ReaderSeconds goes through the movie player, while DecoderSeconds splits the same bytes into
// chunks and hands the frame chunks straight to the image decoder, managing the reference pictures
// itself. Both return seconds for a pass over the movie, which main converts using kFrames.
constexpr uint32_t kFrames = 24;
constexpr int kRounds = 3;

// Frames per second of the reader over the movie.
double ReaderSeconds(const QVDTest::Bytes &movie)
{
    Qorda::KGLMovieFilePlayer reader;
    if (reader.Open(QVDTest::MemoryFile(movie), true) != 0)
        return -1;
    // Opening stays outside the timed work; every round rewinds first, so each covers the same
    // frames.
    return BestOf(kRounds, [&]() {
        reader.Rewind();
        for (uint32_t f = 1; f < kFrames; ++f)
            reader.AdvanceFrames(0);
    });
}

double DecoderSeconds(const QVDTest::Bytes &movie, const QDIImageInfo &header)
{
    const std::vector<QVDTest::StreamChunk> chunks = QVDTest::StreamChunks(movie);
    Qorda::KGLImageDecoder decoder;
    if (decoder.Initialize(header) != 0)
        return -1;
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatRGB;
    info.depth = 32;
    info.width = header.width;
    // The header's height may be negative, but the image description needs the plain row count.
    info.height = header.height < 0 ? -header.height : header.height;
    info.pitchPixel = 4;
    info.pitchLine = info.width * 4;
    // Slots 0 and 1 take turns holding the two latest reference pictures; slot 2 receives
    // bidirectional frames, which are never used as references.
    std::vector<uint8_t> slots[3];
    for (std::vector<uint8_t> &slot : slots)
        slot.assign(size_t(info.pitchLine) * info.height, 0);
    Qorda::KGLDecodeBitStream bits(16384);
    return BestOf(kRounds, [&]() {
        uint32_t newer = 0;
        for (const QVDTest::StreamChunk &chunk : chunks)
        {
            const bool key = chunk.id == "ImageFrm";
            if (!key && chunk.id != "DiffeFrm")
                continue;
            // The size test must come before the look at the second byte, whose bit 2 marks a
            // bidirectional frame here.
            const bool bidirectional = header.IsLossy() && !key && chunk.body.size() >= 2 && (chunk.body[1] & 2) != 0;
            // Lossless movies stay on slot 0, so each difference frame is decoded over the picture
            // before it.
            uint32_t target = 0;
            uint32_t flags = qdiDecodeInvertRows | (key ? 0u : uint32_t(qdiDecodeDifference));
            if (header.IsLossy())
            {
                if (bidirectional)
                {
                    // The older reference goes first, the newer second. newer stays unchanged, so
                    // the next frame still sees the same pair.
                    decoder.SetReferenceImages(&info, slots[newer ^ 1].data(), &info, slots[newer].data());
                    target = 2;
                }
                else
                {
                    decoder.SetReferenceImages(key ? nullptr : &info, key ? nullptr : slots[newer].data(), nullptr,
                                               nullptr);
                    // Overwrites the older reference, then makes it the newer. From newer = 0, a
                    // key frame lands in slot 1, the next difference frame refers to slot 1 and
                    // lands in slot 0, and a bidirectional frame then uses slots 1 and 0.
                    target = newer ^ 1;
                    newer = target;
                }
            }
            KSystem::KSmartBuffer input;
            input.Write(chunk.body.data(), static_cast<uint32_t>(chunk.body.size()));
            // Writing leaves the position at the end, so it is moved back for the decoder to read
            // from the first byte.
            input.Seek(0, KSystem::KFileInterface::seekBegin);
            bits.AttachInputStream(input.GetInputStream());
            decoder.DecodeImage(info, slots[target].data(), &bits, flags);
            // input is destroyed at the end of this iteration while bits lives on, so the stream
            // is detached first.
            bits.AttachInputStream(nullptr);
        }
    });
}

} // namespace

int main()
{
    const struct
    {
        int32_t width, height;
        bool lossy;
    } cases[] = {{640, 480, true}, {640, 480, false}, {1280, 720, true}, {1280, 720, false}};
    for (const auto &c : cases)
    {
        QVDTest::MovieSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.lossy = c.lossy;
        spec.frames = kFrames;
        const QVDTest::Bytes movie = QVDTest::WriteMovie(spec);
        if (movie.empty())
        {
            std::printf("%dx%d %s: the movie could not be written\n", c.width, c.height,
                        c.lossy ? "lossy" : "lossless");
            return 1;
        }
        const double ours = ReaderSeconds(movie);
        const double reference = DecoderSeconds(movie, QVDTest::FrameHeader(spec));
        // Seconds are inverted in the ratio, making it reader speed over decoder speed: 0.2 s
        // against 0.1 s prints 120 fps, 240 fps and 0.500.
        std::printf("%4dx%-4d %-8s reader %8.1f fps   decoder alone %8.1f fps   ratio %.3f\n", c.width, c.height,
                    c.lossy ? "lossy" : "lossless", kFrames / ours, kFrames / reference, reference / ours);
    }
    return 0;
}
