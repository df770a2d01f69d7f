// The QVD movie reader and its input stream over movies written by the
// media-file writer: display order and decode order of lossy movies, seek
// points, skipping, palettes, lossless and unaligned frames, lossy frames
// stored in either row order, the reference frames against the decoder's own
// output, the sound of the input stream,
// and damaged movies that must fail to open or play to a clean end.
#include "codec/kgl_bit_stream.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/media/kgl_qvd_media_stream.h"
#include "common/kovaragl/media/qorda_movie_file_player.h"
#include "tests/support/codec/chunk_bytes.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

using namespace QVDTest;
using Qorda::KGLMovieFilePlayer;

namespace {

// A reader that notes the number of every frame chunk it decodes and keeps
// the pixels of each reference frame it makes.
class RecordingReader : public KGLMovieFilePlayer
{
public:
    int DecodeFrame(PreloadBuffer *pChunk, uint32_t nFlags) override
    {
        const int type = GetFrameType(pChunk);
        const int result = KGLMovieFilePlayer::DecodeFrame(pChunk, nFlags);
        if (type != frameNone)
            decoded.push_back(pChunk->m_nFrame);
        if (type == frameKey || type == frameForward)
        {
            const FrameSlot &slot = m_slots[m_bLossless ? 0 : m_nNewer];
            std::vector<uint8_t> &copy = references[pChunk->m_nFrame];
            copy.resize(size_t(slot.info.pitchLine) * slot.info.height);
            std::memcpy(copy.data(), slot.pPixels, copy.size());
        }
        return result;
    }
    // Opens a memory copy of the movie, owned.
    int OpenBytes(const Bytes &bytes) { return Open(MemoryFile(bytes), true); }
    int64_t Number() { return ReadNumber(GetCurrentImage()); }

    std::vector<uint64_t> decoded;
    std::map<uint64_t, std::vector<uint8_t>> references;
};

const Bytes &LossyMovie()
{
    static const Bytes movie = WriteMovie(MovieSpec());
    return movie;
}

MovieSpec Lossless(uint32_t keyInterval, uint32_t frames = 30)
{
    MovieSpec spec;
    spec.lossy = false;
    spec.keyInterval = keyInterval;
    spec.frames = frames;
    return spec;
}

std::vector<int64_t> ShowAll(RecordingReader &reader, uint32_t frames)
{
    std::vector<int64_t> shown{reader.Number()};
    for (uint32_t f = 1; f < frames; ++f)
    {
        EXPECT_EQ(0, reader.AdvanceFrames(0));
        EXPECT_EQ(f, reader.GetCurrentFrame());
        shown.push_back(reader.Number());
    }
    return shown;
}

// The colour of each pixel (the frames have no alpha).
std::vector<uint32_t> Colours(std::vector<uint32_t> pixels)
{
    for (uint32_t &p : pixels)
        p &= 0x00FFFFFFu;
    return pixels;
}

std::vector<int64_t> Sequence(int64_t from, int64_t to)
{
    std::vector<int64_t> v;
    for (int64_t i = from; i < to; ++i)
        v.push_back(i);
    return v;
}

// The last frame at or before the frame that is coded as a key frame.
uint64_t LastKeyFrame(const Bytes &movie, uint64_t frame)
{
    uint64_t number = 0, last = 0;
    for (const StreamChunk &chunk : StreamChunks(movie))
    {
        if (chunk.id != "ImageFrm" && chunk.id != "DiffeFrm")
            continue;
        if (number <= frame && chunk.id == "ImageFrm")
            last = number;
        ++number;
    }
    return last;
}

} // namespace

TEST(MovieFilePlayer, LossyMovieShowsDisplayOrderAndDecodesReferencesAhead)
{
    ASSERT_FALSE(LossyMovie().empty());
    RecordingReader reader;
    ASSERT_EQ(0, reader.OpenBytes(LossyMovie()));
    EXPECT_EQ(0u, reader.GetCurrentFrame());
    EXPECT_EQ(30u, reader.GetFrameCount());
    EXPECT_EQ(Sequence(0, 30), ShowAll(reader, 30));
    const std::vector<uint64_t> order(reader.decoded.begin(), reader.decoded.begin() + 7);
    EXPECT_EQ((std::vector<uint64_t>{0, 3, 1, 2, 6, 4, 5}), order);
    // Past the last frame the header's last frame stays current.
    EXPECT_EQ(0, reader.AdvanceFrames(0));
    EXPECT_EQ(29u, reader.GetCurrentFrame());

    // Frames that ask for no display copy are shown from their own slot.
    MovieSpec plain;
    plain.halfPel = false;
    RecordingReader direct;
    ASSERT_EQ(0, direct.OpenBytes(WriteMovie(plain)));
    EXPECT_EQ(Sequence(0, 30), ShowAll(direct, 30));
}

TEST(MovieFilePlayer, ReferenceFramesEqualTheDecodersOutput)
{
    RecordingReader reader;
    ASSERT_EQ(0, reader.OpenBytes(LossyMovie()));
    ShowAll(reader, 30);
    // The same chunks through the decoder alone, each reference decoded
    // over the older one against the newer one, as the reader keeps them.
    Qorda::KGLImageDecoder decoder;
    ASSERT_EQ(0, decoder.Initialize(FrameHeader(MovieSpec())));
    const Qorda::KGLMovieFilePlayer::FrameSlot &slot = reader.GetSlot(0);
    const KovaraGL::KGLImageInfo info = slot.info;
    std::vector<uint8_t> older(size_t(info.pitchLine) * info.height), newer(older.size());
    Qorda::KGLDecodeBitStream bits(16384);
    uint64_t frame = 0;
    uint32_t compared = 0;
    for (const StreamChunk &chunk : StreamChunks(LossyMovie()))
    {
        const bool key = chunk.id == "ImageFrm";
        if (!key && chunk.id != "DiffeFrm")
            continue;
        const bool bidirectional = !key && chunk.body.size() >= 2 && (chunk.body[1] & 2) != 0;
        if (!bidirectional)
        {
            std::swap(older, newer);
            decoder.SetReferenceImages(key ? nullptr : &info, key ? nullptr : older.data(), nullptr, nullptr);
            decoder.SetHalfPelImage(nullptr, nullptr);
            KSystem::KSmartBuffer input;
            input.Write(chunk.body.data(), static_cast<uint32_t>(chunk.body.size()));
            input.Seek(0, KSystem::KFileInterface::seekBegin);
            bits.AttachInputStream(input.GetInputStream());
            ASSERT_EQ(0, decoder.DecodeImage(info, newer.data(), &bits, key ? 0x01u : 0x03u)) << frame;
            bits.AttachInputStream(nullptr);
            ASSERT_EQ(1u, reader.references.count(frame)) << frame;
            EXPECT_TRUE(reader.references[frame] == newer) << "reference frame " << frame;
            ++compared;
        }
        ++frame;
    }
    EXPECT_GE(compared, 10u);
}

TEST(MovieFilePlayer, SeekPointsFollowTheKeyFrameInterval)
{
    // A seek back from the last frame starts at the seek point of the
    // target's group (frame 0 for K = 0) and decodes forward from the last
    // key frame at or before the target (the writer makes a key frame
    // wherever a difference would not pay).
    struct Case
    {
        const char *what;
        MovieSpec spec;
        uint64_t target;
    };
    MovieSpec lossyEvery = MovieSpec();
    lossyEvery.keyInterval = 1;
    const Case cases[] = {
        {"lossless K = 1", Lossless(1, 12), 5},
        {"lossless K = 0", Lossless(0, 12), 3},
        {"lossless K = 4", Lossless(4, 12), 6},
        {"lossy K = 1", lossyEvery, 7},
    };
    for (const Case &c : cases)
    {
        const Bytes movie = WriteMovie(c.spec);
        const uint32_t k = c.spec.keyInterval;
        const uint64_t seekPoint = k != 0 ? c.target - c.target % k : 0;
        std::vector<uint64_t> expected{seekPoint};
        if (c.spec.lossy)
        {
            expected.push_back(c.target + 1);
        }
        else
        {
            for (uint64_t f = std::max(LastKeyFrame(movie, c.target), seekPoint + 1); f <= c.target; ++f)
                expected.push_back(f);
        }
        RecordingReader reader;
        ASSERT_EQ(0, reader.OpenBytes(movie)) << c.what;
        const uint32_t frames = c.spec.frames;
        ASSERT_EQ(0, reader.SeekFrame(frames - 1)) << c.what;
        if (c.spec.keyInterval == 1)
        {
            EXPECT_GE(reader.GetKeyFrameIndex().GetLength(), frames) << c.what;
        }
        reader.decoded.clear();
        ASSERT_EQ(0, reader.SeekFrame(c.target)) << c.what;
        EXPECT_EQ(c.target, reader.GetCurrentFrame()) << c.what;
        EXPECT_EQ(int64_t(c.target), reader.Number()) << c.what;
        EXPECT_EQ(expected, reader.decoded) << c.what;
        // Forward within the group decodes on from the current frame.
        reader.decoded.clear();
        ASSERT_EQ(0, reader.SeekFrame(c.target + 1)) << c.what;
        EXPECT_EQ(int64_t(c.target + 1), reader.Number()) << c.what;
    }
}

TEST(MovieFilePlayer, SkippingAcrossAKeyFrameDecodesNothingBeforeIt)
{
    RecordingReader reader;
    ASSERT_EQ(0, reader.OpenBytes(WriteMovie(Lossless(4, 12))));
    ASSERT_EQ(0, reader.AdvanceFrames(0));
    reader.decoded.clear();
    ASSERT_EQ(0, reader.AdvanceFrames(5));
    EXPECT_EQ(7u, reader.GetCurrentFrame());
    EXPECT_EQ(7, reader.Number());
    const Bytes movie = WriteMovie(Lossless(4, 12));
    std::vector<uint64_t> expected;
    for (uint64_t f = LastKeyFrame(movie, 7); f <= 7; ++f)
        expected.push_back(f);
    EXPECT_GE(expected.front(), 4u);
    EXPECT_EQ(expected, reader.decoded);

    // Lossy: the bidirectional frames passed over are not decoded.
    RecordingReader lossy;
    ASSERT_EQ(0, lossy.OpenBytes(LossyMovie()));
    lossy.decoded.clear();
    ASSERT_EQ(0, lossy.AdvanceFrames(lossy.GetPendingCount()));
    EXPECT_EQ(3u, lossy.GetCurrentFrame());
    EXPECT_EQ(3, lossy.Number());
    for (uint64_t f : lossy.decoded)
        EXPECT_TRUE(f % 3 == 0) << f;
}

TEST(MovieFilePlayer, PaletteChunkReachesEveryFrameImage)
{
    // 1250 entries (5000 bytes): the first 256 are used.
    MovieSpec spec;
    spec.frames = 8;
    spec.paletteEntries = 1250;
    spec.paletteBefore = 4;
    // Frame images that carry a palette table beside their RGB pixels.
    class PaletteReader : public RecordingReader
    {
    public:
        KovaraGL::KGLImageObject *CreateImageBuffer(uint32_t format, int32_t width, int32_t height,
                                                    uint32_t bits) override
        {
            return RecordingReader::CreateImageBuffer(format | KovaraGL::formatFlagPalette, width, height, bits);
        }
    };
    PaletteReader reader;
    ASSERT_EQ(0, reader.OpenBytes(WriteMovie(spec)));
    EXPECT_EQ(nullptr, reader.GetPalette());
    ShowAll(reader, 6);
    const uint32_t *pPalette = reader.GetPalette();
    ASSERT_NE(nullptr, pPalette);
    EXPECT_EQ(256u, reader.GetMediaFile().palette.size());
    EXPECT_EQ(0xFF000000u | 255u * 0x010203u, pPalette[255]);
    for (uint32_t k = 0; k < KGLMovieFilePlayer::kSlotCount; ++k)
    {
        std::vector<uint32_t> table(300, 0);
        ASSERT_EQ(256u, reader.GetSlot(k).pImage->GetPaletteTable(table.data(), 300)) << k;
        EXPECT_EQ(pPalette[100], table[100]) << k;
    }
}

TEST(MovieFilePlayer, LosslessFramesEqualTheSourceExactly)
{
    RecordingReader reader;
    ASSERT_EQ(0, reader.OpenBytes(WriteMovie(Lossless(15))));
    EXPECT_EQ(-1, reader.GetPendingCount());
    for (uint32_t f = 0; f < 30; ++f)
    {
        if (f != 0)
        {
            ASSERT_EQ(0, reader.AdvanceFrames(0));
        }
        KovaraGL::KGLImage source;
        PaintNumber(source, 64, 48, f);
        EXPECT_TRUE(Colours(Pixels(&source)) == Colours(Pixels(reader.GetCurrentImage()))) << f;
    }
}

TEST(MovieFilePlayer, UnalignedLossyFramesAreNormalised)
{
    MovieSpec spec;
    spec.width = 17;
    spec.height = 17;
    spec.frames = 12;
    RecordingReader reader;
    ASSERT_EQ(0, reader.OpenBytes(WriteMovie(spec)));
    for (uint32_t k = 0; k < KGLMovieFilePlayer::kSlotCount; ++k)
    {
        KovaraGL::KGLImageInfo info;
        ASSERT_EQ(0, reader.GetSlot(k).pImage->GetImageInfo(&info));
        EXPECT_EQ(17, info.width);
        EXPECT_EQ(17, info.height);
        KovaraGL::KGLImageBuffer *pBuffer = reader.GetSlot(k).pImage->GetImageBuffer();
        ASSERT_NE(nullptr, pBuffer);
        EXPECT_GE(pBuffer->pitchLine, 32 * 4);
    }
    EXPECT_EQ(Sequence(0, 12), ShowAll(reader, 12));
}

// Either sign of the stored height reads back upright, difference and
// bidirectional frames included: the writer's motion search must walk the
// rows in the order the frame is coded in, whichever that is.
TEST(MovieFilePlayer, LossyFramesOfEitherRowOrderReadBackUpright)
{
    struct Case
    {
        bool bottomUp;
        int32_t width, height;
    };
    const Case cases[] = {{true, 64, 48}, {false, 64, 48}, {true, 17, 17}, {false, 17, 17}, {true, 40, 56}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.bottomUp ? "bottom-up " : "top-down ") << c.width << "x" << c.height);
        MovieSpec spec;
        spec.bottomUp = c.bottomUp;
        spec.width = c.width;
        spec.height = c.height;
        spec.frames = 20;
        const Bytes movie = WriteMovie(spec);
        ASSERT_FALSE(movie.empty());
        // Frames 3, 6 ... are forward or key frames, the others between
        // them bidirectional.
        bool bidirectional = false;
        for (const StreamChunk &chunk : StreamChunks(movie))
            bidirectional |= chunk.id == "DiffeFrm" && chunk.body.size() >= 2 && (chunk.body[1] & 2) != 0;
        EXPECT_TRUE(bidirectional);

        RecordingReader reader;
        ASSERT_EQ(0, reader.OpenBytes(movie));
        // Narrow frames carry 4 bits of the number.
        int columns, rows;
        Grid(c.width, columns, rows);
        for (uint32_t f = 0; f < spec.frames; ++f)
        {
            if (f > 0)
            {
                ASSERT_EQ(0, reader.AdvanceFrames(0));
            }
            EXPECT_EQ(int64_t(f & ((1u << (columns * rows)) - 1)), reader.Number()) << f;
            // Coded well, a frame stays within a few levels of its source;
            // rows or vectors out of place miss by far more.
            KovaraGL::KGLImage source;
            PaintNumber(source, c.width, c.height, f);
            const std::vector<uint32_t> a = Pixels(&source), b = Pixels(reader.GetCurrentImage());
            ASSERT_EQ(a.size(), b.size());
            double sum = 0;
            for (size_t i = 0; i < a.size(); ++i)
                for (int k = 0; k < 24; k += 8)
                    sum += std::abs(int((a[i] >> k) & 0xFF) - int((b[i] >> k) & 0xFF));
            EXPECT_LT(sum / (3.0 * a.size()), 20.0) << f;
        }
    }
}

TEST(MovieFilePlayer, MendedEndsAndSeeksPastTheEnd)
{
    // A seek past the end shows the last frame (not frame - key).
    RecordingReader reader;
    ASSERT_EQ(0, reader.OpenBytes(LossyMovie()));
    ASSERT_EQ(0, reader.SeekFrame(1000));
    EXPECT_EQ(29u, reader.GetCurrentFrame());
    EXPECT_EQ(29, reader.Number());

    // A header that counts no frames: frame 0 stays current at the end.
    Bytes movie = WriteMovie(Lossless(15, 4));
    Bytes::iterator at = std::search(movie.begin(), movie.end(), std::begin("FileHdr "), std::end("FileHdr ") - 1);
    ASSERT_NE(movie.end(), at);
    const size_t frameCount = size_t(at - movie.begin()) + 16 + 12;
    for (int i = 0; i < 4; ++i)
        movie[frameCount + i] = 0;
    RecordingReader empty;
    ASSERT_EQ(0, empty.OpenBytes(movie));
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, empty.AdvanceFrames(0));
    EXPECT_EQ(0u, empty.GetCurrentFrame());
}

namespace {

// The movie with the frame header's 32-bit field at offset (from the
// "FileHdr " body, or the "ImageInf" body) replaced.
Bytes Patched(const Bytes &movie, const char *pszRecord, size_t offset, uint32_t value)
{
    Bytes out = movie;
    const std::string id(pszRecord);
    Bytes::iterator at = std::search(out.begin(), out.end(), id.begin(), id.end());
    if (at == out.end())
        return Bytes();
    const size_t body = size_t(at - out.begin()) + 16 + offset;
    for (int i = 0; i < 4; ++i)
        out[body + i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

// A movie around hand-built stream chunks, with the lossy header.
Bytes BuiltMovie(const Bytes &stream, uint32_t frameCount)
{
    using namespace chunk_bytes;
    Bytes fileHeader;
    for (uint32_t v : {0x00020100u, 0x1u, 15u, frameCount, 0u})
        Put32(fileHeader, v);
    Bytes record(QDIImageInfo::kSize);
    FrameHeader(MovieSpec()).Write(record.data());
    return FileHeader(0x03000100, "Qorda Video Data") +
           Chunk("Header  ", Chunk("FileHdr ", fileHeader) + Chunk("ImageInf", record)) + Chunk("Stream  ", stream);
}

} // namespace

TEST(MovieFilePlayer, DamagedMoviesFailOrPlayToACleanEnd)
{
    using namespace chunk_bytes;
    const Bytes &good = LossyMovie();
    const std::vector<StreamChunk> chunks = StreamChunks(good);
    Bytes bidirectional;
    Bytes one = {0x28, 0x02, 0x00, 0x08};
    for (int i = 0; i < 600; ++i)
        bidirectional = bidirectional + Chunk("DiffeFrm", one);
    Bytes huge = Chunk("ImageFrm", chunks[0].body);
    Bytes claiming = ChunkClaiming("ImageFrm", Bytes(16, 0), uint64_t(1) << 40);
    struct Case
    {
        const char *what;
        Bytes movie;
        int open; // -1: either
    };
    const Case cases[] = {
        {"frame count 0xFFFFFFFF", Patched(good, "FileHdr ", 12, 0xFFFFFFFFu), 0},
        {"width 100000", Patched(good, "ImageInf", 16, 100000), 1},
        {"height 0", Patched(good, "ImageInf", 20, 0), 1},
        {"chunk length 2^40", BuiltMovie(huge + claiming + huge, 3), -1},
        {"bidirectional frames only", BuiltMovie(bidirectional, 600), 0},
        {"truncated stream", Bytes(good.begin(), good.begin() + good.size() / 2), -1},
    };
    for (const Case &c : cases)
    {
        ASSERT_FALSE(c.movie.empty()) << c.what;
        RecordingReader reader;
        const int result = reader.OpenBytes(c.movie);
        if (c.open >= 0)
        {
            EXPECT_EQ(c.open, result) << c.what;
        }
        if (result != 0)
            continue;
        EXPECT_LE(reader.GetKeyFrameIndex().GetCapacity(), KGLMovieFilePlayer::kIndexReserve) << c.what;
        for (int i = 0; i < 40 && reader.GetCurrentFrame() + 1 < std::min<uint64_t>(reader.GetFrameCount(), 40); ++i)
            ASSERT_EQ(0, reader.AdvanceFrames(0) > 1 ? 1 : 0) << c.what;
        EXPECT_LE(reader.GetQueuedCount(), KGLMovieFilePlayer::kMaxBidirectionalRun) << c.what;
        reader.SeekFrame(0);
        reader.SeekFrame(reader.GetFrameCount());
    }
}

// The input stream ---------------------------------------------------------------

namespace {

Bytes ReadAllAudio(KovaraGL::KGLQVDMediaInputStream &stream)
{
    Bytes pcm;
    uint8_t buffer[2000];
    while (uint32_t n = stream.ReadAudio(buffer, 1000))
        pcm.insert(pcm.end(), buffer, buffer + 2 * n);
    return pcm;
}

MovieSpec SoundMovie()
{
    MovieSpec spec;
    spec.keyInterval = 5;
    spec.frames = 20;
    spec.duration = 1000;
    spec.sound = true;
    return spec;
}

} // namespace

TEST(QVDMediaInputStream, SoundEqualsThePacketsDecodedAndFollowsSeeks)
{
    const Bytes movie = WriteMovie(SoundMovie());
    ASSERT_FALSE(movie.empty());
    const Bytes expected = DecodedSound(movie, 8000);
    ASSERT_EQ(20u * 400 * 2, expected.size());

    KovaraGL::KGLQVDMediaInputStream stream;
    ASSERT_EQ(0, stream.Open(MemoryFile(movie)));
    KovaraGL::KGLSoundFormat format;
    ASSERT_EQ(0, stream.GetAudioFormat(&format));
    EXPECT_EQ(8000u, format.frequency);
    EXPECT_EQ(1u, format.channels);
    EXPECT_EQ(16u, format.bitsPerSample);
    EXPECT_EQ(8000u, stream.GetAudioLength());
    EXPECT_EQ(20u, stream.GetVideoLength());
    EXPECT_EQ(1000, stream.GetVideoDuration());
    KovaraGL::KGLImageInfo info;
    ASSERT_EQ(0, stream.GetImageFormat(&info));
    Bytes pcm;
    std::vector<uint32_t> frame(size_t(info.width) * info.height);
    KovaraGL::KGLImageInfo dest = info;
    dest.pitchPixel = 4;
    dest.pitchLine = info.width * 4;
    for (uint32_t f = 0; f < 20; ++f)
    {
        EXPECT_EQ(int64_t(f), ReadNumber(stream.GetCurrentImage())) << f;
        ASSERT_EQ(0, stream.ReadFrame(&dest, frame.data())) << f;
        const Bytes piece = ReadAllAudio(stream);
        pcm.insert(pcm.end(), piece.begin(), piece.end());
    }
    const Bytes rest = ReadAllAudio(stream);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    EXPECT_TRUE(expected == pcm) << pcm.size();

    // After a seek the sound starts at the frame's own sample.
    for (uint64_t target : {7u, 2u, 13u})
    {
        ASSERT_EQ(0, stream.SeekFrame(target));
        EXPECT_EQ(int64_t(target), ReadNumber(stream.GetCurrentImage()));
        const Bytes after = ReadAllAudio(stream);
        const size_t start = size_t(target) * 400 * 2;
        ASSERT_GE(after.size(), 800u) << target;
        EXPECT_TRUE(std::equal(after.begin(), after.end(), expected.begin() + start)) << target;
    }
}

TEST(QVDMediaInputStream, WithoutSoundAndWithDescription)
{
    MovieSpec spec = Lossless(15, 4);
    spec.description = L"\xFEFF#title\r\nMovie\r\n#composer\r\nSomeone\r\n#rewind-point\r\n120\r\n";
    KovaraGL::KGLQVDMediaInputStream stream;
    ASSERT_EQ(0, stream.Open(MemoryFile(WriteMovie(spec))));
    KovaraGL::KGLSoundFormat format;
    EXPECT_EQ(1, stream.GetAudioFormat(&format));
    uint8_t buffer[64];
    EXPECT_EQ(0u, stream.ReadAudio(buffer, 16));
    EXPECT_EQ(0u, stream.GetAudioLength());
    EXPECT_EQ(1, stream.SeekAudio(0));
    KovaraGL::KGLMediaOptionalInfo optional;
    ASSERT_EQ(0, stream.GetVideoOptinalInfo(&optional));
    EXPECT_EQ(KovaraGL::KGLMediaOptionalInfo::flagTitle | KovaraGL::KGLMediaOptionalInfo::flagComposer |
                  KovaraGL::KGLMediaOptionalInfo::flagLoopStart,
              optional.m_nFlags);
    EXPECT_STREQ(L"Movie", optional.m_strTitle.GetTerminatedText());
    EXPECT_STREQ(L"Someone", optional.m_strComposer.GetTerminatedText());
    EXPECT_EQ(120, optional.m_nLoopStart);
    // The video face as seen through a cast of the object.
    NSLObject *pObject = static_cast<KovaraGL::KGLAudioInputStream *>(&stream);
    EXPECT_EQ(static_cast<void *>(static_cast<KovaraGL::KGLVideoInputStream *>(&stream)),
              pObject->DynamicCast(&KovaraGL::KGLVideoInputStream::m_RuntimeClass));
    EXPECT_EQ(1, KovaraGL::KGLQVDMediaInputStream().Open(static_cast<const wchar_t *>(nullptr)));
}
