// The QDI animation decoder over files of the QDI writer (and movies of the
// newer generation's writer): frames in order in the caller's thread and on
// the decoding thread, reordered bidirectional frames, seeking, skipping,
// palettes, sound and the limits on what a file may ask for.
#include "legacy/image/qdi_animation.h"

#include "base/nsl_win32.h"
#include "codec/ksys_chunk_records.h"
#include "codec/qorda_decode_context.h"
#include "legacy/image/qorda_decoder.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"
#include "tests/support/legacy/qdi_animation_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace LegacyQdiAnimation;

namespace {

QDIImageInfo LosslessInfo(uint32_t bits, int32_t width = 24, int32_t height = 16)
{
    return LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, width, height, bits);
}

QDIImageInfo LossyInfo(uint32_t bits)
{
    return LegacyQdiTest::LossyInfo(qdiTransformDct, qdiSampling444, 1, 48, 32, bits);
}

// The colour bytes of the shown frame, as many per pixel as the source has.
Bytes Shown(const NGL_IMAGE_INFO *image, uint32_t sourceBits)
{
    Bytes out;
    if (image == nullptr)
        return out;
    // Colour formats without alpha keep three bytes of a 32-bit pixel.
    const uint32_t step = image->bitsPerPixel / 8, keep = sourceBits == 32 ? 3 : sourceBits / 8;
    for (int32_t y = 0; y < image->height; ++y)
    {
        const uint8_t *row = image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine;
        for (int32_t x = 0; x < image->width; ++x)
            out.insert(out.end(), row + x * step, row + x * step + keep);
    }
    return out;
}

Bytes Source(const Spec &s, int f)
{
    const Picture p = Frame(s, f);
    return Shown(&p.view, s.info.bitsPerPixel);
}

double MeanDifference(const Bytes &a, const Bytes &b)
{
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

// Every frame shown from the start, in order, with the frame numbers.
std::vector<Bytes> PlayAll(QDIAnimation &animation, uint32_t bits, std::vector<int32_t> *pNumbers = nullptr)
{
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < animation.GetFrameCount(); ++i)
    {
        if (i != 0)
        {
            EXPECT_EQ(0, animation.NextFrame(0));
        }
        if (pNumbers != nullptr)
            pNumbers->push_back(animation.GetCurrentFrame());
        frames.push_back(Shown(animation.GetCurrentImage(), bits));
    }
    return frames;
}

// Records the destination slot of every decode and the sound pushed.
class Recording : public QDIAnimation
{
public:
    class Decoder : public QordaDecoder
    {
    public:
        explicit Decoder(Recording *pOwner) : m_pOwner(pOwner) {}
        NSLResult DecodeTo(NGL_IMAGE_INFO *pDestination, QordaDecodeContext *pContext, uint32_t nFlags) override
        {
            for (int slot = 0; slot < 5; ++slot)
                if (m_pOwner->GetFrameBuffer(slot) == pDestination)
                    m_pOwner->decodedSlots.push_back(slot);
            return QordaDecoder::DecodeTo(pDestination, pContext, nFlags);
        }
        Recording *m_pOwner;
    };
    QordaDecoder *CreateImageDecoder() override { return new Decoder(this); }
    bool OpenSoundOutput(uint32_t, uint32_t, uint32_t) override { return withSound; }
    void *AllocateSoundBuffer(uint32_t nBytes) override
    {
        allocations.push_back(nBytes);
        return QDIAnimation::AllocateSoundBuffer(nBytes);
    }
    void PushSoundBuffer(void *pData, uint32_t nBytes) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(pData);
        pushed.push_back(Bytes(p, p + nBytes));
        FreeSoundBuffer(pData);
    }
    Bytes Sound() const
    {
        Bytes all;
        for (const Bytes &b : pushed)
            all.insert(all.end(), b.begin(), b.end());
        return all;
    }
    uint32_t EmptyScans() const { return m_nEmptyScans; }
    int32_t NextFrameNumber() const { return m_iNextFrame; }

    bool withSound = false;
    std::vector<int> decodedSlots;
    std::vector<uint32_t> allocations;
    std::vector<Bytes> pushed;
};

TEST(QDIAnimationTest, LosslessFramesEqualTheSourcesInEveryReadingMode)
{
    for (uint32_t bits : {24u, 32u})
        for (uint32_t interval : {0u, 1u, 3u, 8u})
        {
            Spec s;
            s.info = LosslessInfo(bits);
            s.interval = interval;
            s.frames = 37;
            const Bytes bytes = Write(s);
            ASSERT_FALSE(bytes.empty());
            for (int32_t preload : {0, -5, 8})
            {
                LegacyQdiFile::ReadFile file(bytes);
                QDIAnimation animation;
                ASSERT_EQ(0, animation.Open(&file.file, preload, 0)) << bits << " " << interval << " " << preload;
                EXPECT_EQ(preload > 0, animation.HasThread());
                EXPECT_EQ(37u, animation.GetFrameCount());
                // A lossless file decodes into two buffers only.
                EXPECT_NE(nullptr, animation.GetFrameBuffer(1));
                EXPECT_EQ(nullptr, animation.GetFrameBuffer(2));
                std::vector<int32_t> numbers;
                const std::vector<Bytes> frames = PlayAll(animation, bits, &numbers);
                for (int f = 0; f < 37; ++f)
                {
                    EXPECT_EQ(f, numbers[f]);
                    EXPECT_TRUE(frames[f] == Source(s, f)) << bits << " " << interval << " " << preload << " " << f;
                }
                // Past the end the last frame stays on show.
                EXPECT_EQ(0, animation.NextFrame(0));
                EXPECT_EQ(36, animation.GetCurrentFrame());
                EXPECT_EQ(0, animation.NextFrame(5));
                EXPECT_EQ(36, animation.GetCurrentFrame());
            }
        }
}

TEST(QDIAnimationTest, LossyFramesInOrderAndTheThreadMatchesTheCaller)
{
    for (uint32_t bits : {24u, 32u})
        for (uint32_t interval : {0u, 3u, 8u})
        {
            Spec s;
            s.info = LossyInfo(bits);
            s.interval = interval;
            s.frames = 37;
            const Bytes bytes = Write(s);
            ASSERT_FALSE(bytes.empty());
            std::vector<Bytes> first;
            for (int32_t preload : {0, 8})
            {
                LegacyQdiFile::ReadFile file(bytes);
                QDIAnimation animation;
                ASSERT_EQ(0, animation.Open(&file.file, preload, 0));
                std::vector<int32_t> numbers;
                const std::vector<Bytes> frames = PlayAll(animation, bits, &numbers);
                for (int f = 0; f < 37; ++f)
                {
                    EXPECT_EQ(f, numbers[f]) << interval;
                    EXPECT_LT(MeanDifference(frames[f], Source(s, f)), 14.0) << bits << " " << interval << " " << f;
                }
                if (first.empty())
                {
                    first = frames;
                }
                else
                {
                    EXPECT_TRUE(first == frames) << bits << " " << interval;
                }
            }
        }
}

// A lossy key frame is shown as its record decodes alone (as the writer
// reconstructs it for the next difference frame): with a key interval of 1
// every frame is one.
TEST(QDIAnimationTest, LossyKeyFramesEqualTheirRecordsDecodedAlone)
{
    for (uint32_t bits : {24u, 32u})
    {
        Spec s;
        s.info = LossyInfo(bits);
        s.interval = 1;
        s.frames = 37;
        const Bytes bytes = Write(s);
        ASSERT_FALSE(bytes.empty());
        const std::vector<size_t> keys = FindBodies(bytes, "ImageFrm");
        ASSERT_EQ(37u, keys.size()) << bits;
        QordaDecoder decoder;
        ASSERT_EQ(0, decoder.Prepare(LegacyQdiTest::MakeHeader(s.info)));
        NGL_IMAGE_INFO *alone = nglCreateImageBuffer(1, 48, 32, bits, 0);
        ASSERT_NE(nullptr, alone);
        std::vector<Bytes> expected;
        for (size_t body : keys)
        {
            uint64_t length = 0;
            std::memcpy(&length, bytes.data() + body - 8, 8);
            ASSERT_LE(body + length, bytes.size());
            NMemoryFile memory;
            memory.Attach(const_cast<uint8_t *>(bytes.data() + body), static_cast<uint32_t>(length));
            QordaDecodeContext context;
            context.AttachInputFile(&memory);
            ASSERT_EQ(0, decoder.DecodeTo(alone, &context, 0));
            expected.push_back(Shown(alone, bits));
        }
        decoder.ReleaseBuffers();
        nglReleaseImageBuffer(alone);
        for (int32_t preload : {0, 8})
        {
            LegacyQdiFile::ReadFile file(bytes);
            QDIAnimation animation;
            ASSERT_EQ(0, animation.Open(&file.file, preload, 0));
            const std::vector<Bytes> frames = PlayAll(animation, bits);
            ASSERT_EQ(37u, frames.size());
            for (int f = 0; f < 37; ++f)
                EXPECT_TRUE(frames[f] == expected[f]) << bits << " " << preload << " " << f;
        }
    }
}

// The colour bytes of movie frame n as the newer generation's writer was
// given it (grey blocks), three a pixel, in the order of the decoder's
// frame buffers: the bottom line first.
Bytes NumberFrame(const QVDTest::MovieSpec &spec, uint32_t n)
{
    Bytes out;
    int columns, rows;
    QVDTest::Grid(spec.width, columns, rows);
    for (int32_t y = spec.height - 1; y >= 0; --y)
        for (int32_t x = 0; x < spec.width; ++x)
        {
            const uint32_t v = QVDTest::CellValue(n, (y * rows / spec.height) * columns + x * columns / spec.width);
            out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
        }
    return out;
}

// Movies of the newer generation's media writer (key frames every 15,
// bidirectional frames between references; rows top-down or bottom-up)
// decode frame by frame: lossless ones to the written frames exactly, lossy
// ones close to them.
TEST(QDIAnimationTest, MoviesOfTheNewerWriterDecode)
{
    const struct
    {
        bool lossy, bottomUp;
        double tolerance;
    } cases[] = {{false, false, 0.0}, {false, true, 0.0}, {true, false, 6.0}};
    for (const auto &c : cases)
    {
        QVDTest::MovieSpec spec;
        spec.lossy = c.lossy;
        spec.bottomUp = c.bottomUp;
        const Bytes movie = QVDTest::WriteMovie(spec);
        ASSERT_FALSE(movie.empty());
        LegacyQdiFile::ReadFile file(movie);
        QDIAnimation animation;
        ASSERT_EQ(0, animation.Open(&file.file, 4, 0)) << c.lossy << c.bottomUp;
        ASSERT_EQ(30u, animation.GetFrameCount());
        std::vector<int32_t> numbers;
        const std::vector<Bytes> frames = PlayAll(animation, 24, &numbers);
        for (uint32_t f = 0; f < 30; ++f)
        {
            EXPECT_EQ(int32_t(f), numbers[f]);
            const Bytes want = NumberFrame(spec, f);
            if (c.tolerance == 0.0)
            {
                EXPECT_TRUE(frames[f] == want) << c.bottomUp << " frame " << f;
            }
            else
            {
                EXPECT_LT(MeanDifference(frames[f], want), c.tolerance) << "frame " << f;
            }
        }
    }
}

TEST(QDIAnimationTest, BidirectionalFramesAreDecodedAfterTheirLaterReference)
{
    Spec s;
    s.info = LossyInfo(32);
    s.frames = 4;
    const Bytes bytes = Write(s);
    LegacyQdiFile::ReadFile file(bytes);
    Recording animation;
    ASSERT_EQ(0, animation.Open(&file.file, 0, 0));
    std::vector<int32_t> numbers;
    PlayAll(animation, 32, &numbers);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3}), numbers);
    // I0 into slot 1, P3 into slot 0, then B1 and B2 into slot 2.
    EXPECT_EQ((std::vector<int>{1, 0, 2, 2}), animation.decodedSlots);
}

TEST(QDIAnimationTest, SeekingGivesTheFramesOfSequentialPlay)
{
    struct Case
    {
        bool lossy;
        uint32_t interval;
        int32_t preload;
    } cases[] = {{false, 3, 0}, {false, 0, 8}, {true, 8, 0}, {true, 8, 8}, {true, 0, -5}};
    for (const Case &c : cases)
    {
        Spec s;
        s.info = c.lossy ? LossyInfo(32) : LosslessInfo(32);
        s.interval = c.interval;
        s.frames = 20;
        const Bytes bytes = Write(s);
        LegacyQdiFile::ReadFile file(bytes);
        QDIAnimation animation;
        ASSERT_EQ(0, animation.Open(&file.file, c.preload, 0));
        const std::vector<Bytes> frames = PlayAll(animation, 32);
        for (int32_t target : {5, 3, 4, 17, 0, 9, 10, 19, 8, 1, 7})
        {
            ASSERT_EQ(0, animation.SeekToFrame(target)) << target;
            EXPECT_EQ(target, animation.GetCurrentFrame());
            // Skipped lossy reference frames decode in the fast mode up to
            // the next key frame, so a seek shows a close picture only (and
            // without key frames the loss grows with the distance).
            const Bytes shown = Shown(animation.GetCurrentImage(), 32);
            if (c.lossy && c.interval == 0)
            {
                EXPECT_LT(MeanDifference(frames[target], shown), 64.0) << target;
            }
            else if (c.lossy)
            {
                EXPECT_LT(MeanDifference(frames[target], shown), 4.0)
                    << c.interval << " " << c.preload << " " << target;
            }
            else
            {
                EXPECT_TRUE(frames[target] == shown) << c.interval << " " << c.preload << " " << target;
            }
        }
        ASSERT_EQ(0, animation.Rewind());
        EXPECT_EQ(0, animation.GetCurrentFrame());
        EXPECT_TRUE(frames[0] == Shown(animation.GetCurrentImage(), 32));
    }
}

TEST(QDIAnimationTest, SkippableFramesStopBeforeTheLastQueuedKeyFrame)
{
    Spec s;
    s.info = LosslessInfo(32);
    s.interval = 4;
    s.frames = 20;
    s.totalTime = 2000; // 100 ms a frame
    const Bytes bytes = Write(s);
    LegacyQdiFile::ReadFile file(bytes);
    QDIAnimation animation;
    ASSERT_EQ(0, animation.Open(&file.file, 0, 0));
    EXPECT_EQ(500u, animation.TimeFromFrame(5));
    EXPECT_EQ(5u, animation.FrameFromTime(599));
    // The writer codes a frame as a key frame wherever that is smaller.
    std::vector<std::string> records;
    for (const LegacyQdiFile::Chunk &c : LegacyQdiFile::ListChunks(bytes))
        if (c.id == "Stream  /ImageFrm" || c.id == "Stream  /DiffeFrm")
            records.push_back(c.id.substr(9));
    ASSERT_EQ(20u, records.size());
    for (uint32_t ms : {0u, 100u, 350u, 500u, 1000u, 1900u})
    {
        const int32_t d = static_cast<int32_t>(ms / 100);
        int32_t expected = 0;
        for (int32_t j = d; j >= 1; --j)
            if (records[j] == "ImageFrm")
            {
                expected = j - 1;
                break;
            }
        EXPECT_EQ(expected, animation.GetSkippableFrames(ms)) << ms;
    }
    // Skipping that many lands on the key frame.
    const int32_t skip = animation.GetSkippableFrames(1000);
    ASSERT_EQ(0, animation.NextFrame(skip));
    EXPECT_EQ(skip + 1, animation.GetCurrentFrame());
    EXPECT_TRUE(Shown(animation.GetCurrentImage(), 32) == Source(s, skip + 1));
}

TEST(QDIAnimationTest, PaletteRecordsReachEveryBuffer)
{
    Spec s;
    s.info = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 0x01000001, 16, 8, 8);
    s.frames = 6;
    s.paletteAt = 3;
    const Bytes bytes = Write(s);
    ASSERT_FALSE(bytes.empty());
    LegacyQdiFile::ReadFile file(bytes);
    QDIAnimation animation;
    ASSERT_EQ(0, animation.Open(&file.file, 0, 0));
    const std::vector<uint32_t> first = Palette(1), second = Palette(2);
    for (int f = 0; f < 6; ++f)
    {
        if (f != 0)
        {
            ASSERT_EQ(0, animation.NextFrame(0));
        }
        EXPECT_TRUE(Shown(animation.GetCurrentImage(), 8) == Source(s, f)) << f;
        const std::vector<uint32_t> &expected = f < 3 ? first : second;
        for (int slot = 0; slot < 2; ++slot)
        {
            const NGL_IMAGE_INFO *image = animation.GetFrameBuffer(slot);
            ASSERT_NE(nullptr, image->palette);
            EXPECT_EQ(0, std::memcmp(image->palette, expected.data(), 1024)) << f << " " << slot;
        }
        EXPECT_EQ(0, std::memcmp(animation.GetPaletteTable(), expected.data(), 1024));
    }
}

// Sound of the whole file pushed from frame 0, in the caller's thread.
Bytes WholeSound(const Bytes &bytes, int32_t preload, std::vector<Bytes> *pBlocks = nullptr)
{
    LegacyQdiFile::ReadFile file(bytes);
    Recording animation;
    animation.withSound = true;
    EXPECT_EQ(0, animation.Open(&file.file, preload, 0));
    animation.StartSound();
    PlayAll(animation, 32);
    animation.Close();
    if (pBlocks != nullptr)
        *pBlocks = animation.pushed;
    return animation.Sound();
}

TEST(QDIAnimationTest, SoundFromAnyFrameIsTheTailOfTheWholeSound)
{
    Spec s;
    s.info = LosslessInfo(32);
    s.interval = 5;
    s.frames = 15;
    s.totalTime = 1500;
    s.soundFrames = 2205; // 100 ms at 22050 Hz
    const Bytes bytes = Write(s);
    ASSERT_FALSE(bytes.empty());
    std::vector<Bytes> callerBlocks, threadBlocks;
    const Bytes whole = WholeSound(bytes, 0, &callerBlocks);
    EXPECT_EQ(15u * 2205 * 4, whole.size());
    WholeSound(bytes, 6, &threadBlocks);
    EXPECT_TRUE(callerBlocks == threadBlocks);

    // Frame 7 begins at sample 7 * 100 ms: inside the sound of that frame's
    // packet once the writer's packets do not start exactly there.
    for (int32_t frame : {7, 3, 12})
    {
        LegacyQdiFile::ReadFile file(bytes);
        Recording animation;
        animation.withSound = true;
        ASSERT_EQ(0, animation.Open(&file.file, 0, 0));
        ASSERT_EQ(0, animation.SeekToFrame(frame));
        animation.StartSound();
        while (animation.GetCurrentFrame() < 14)
            animation.NextFrame(0);
        const size_t start = static_cast<size_t>(frame) * 2205 * 4;
        const Bytes sound = animation.Sound();
        ASSERT_EQ(whole.size() - start, sound.size()) << frame;
        EXPECT_TRUE(std::equal(sound.begin(), sound.end(), whole.begin() + start)) << frame;
    }
}

TEST(QDIAnimationTest, SoundWithoutAKeyPointIsReadFromTheStart)
{
    Spec s;
    s.info = LosslessInfo(32);
    s.frames = 4;
    s.soundFrames = 1000;
    Bytes bytes = Write(s);
    const std::vector<size_t> packets = FindBodies(bytes, "SoundStm");
    ASSERT_FALSE(packets.empty());
    for (size_t offset : packets)
        bytes[offset + 1] &= 0xFE;
    LegacyQdiFile::ReadFile file(bytes);
    Recording animation;
    animation.withSound = true;
    ASSERT_EQ(0, animation.Open(&file.file, 0, 0));
    animation.StartSound();
    PlayAll(animation, 32);
    // The first packet is read again from the stream's start.
    ASSERT_FALSE(animation.pushed.empty());
    EXPECT_EQ(1000u * 4, animation.pushed[0].size());
}

TEST(QDIAnimationTest, HugeSoundPacketsAreDroppedUnallocated)
{
    Spec s;
    s.info = LosslessInfo(32);
    s.frames = 3;
    s.soundFrames = 500;
    Bytes bytes = Write(s);
    const std::vector<size_t> packets = FindBodies(bytes, "SoundStm");
    ASSERT_GE(packets.size(), 2u);
    // 2^30 + 1 samples of 4 bytes wrap to 4 bytes in 32 bits; 2^21 samples
    // ask for 8 MB.
    KSystem::ChunkBytes::Store32(bytes.data() + packets[0] + 4, 0x40000001u);
    KSystem::ChunkBytes::Store32(bytes.data() + packets[1] + 4, 0x00200000u);
    LegacyQdiFile::ReadFile file(bytes);
    Recording animation;
    animation.withSound = true;
    ASSERT_EQ(0, animation.Open(&file.file, 0, 0));
    animation.StartSound();
    PlayAll(animation, 32);
    for (uint32_t n : animation.allocations)
        EXPECT_EQ(500u * 4, n);
    EXPECT_EQ(packets.size() - 2, animation.pushed.size());
}

// The bytes of a file followed by a long tail of zeros that is never
// stored.
class ZeroTailFile : public NSLFileObject
{
public:
    ZeroTailFile(const Bytes &bytes, uint32_t nTail) : m_bytes(bytes), m_nLength(uint32_t(bytes.size()) + nTail) {}
    NSLFileObject *Duplicate() override { return nullptr; }
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        const uint32_t n = nBytes < m_nLength - m_nPosition ? nBytes : m_nLength - m_nPosition;
        for (uint32_t i = 0; i < n; ++i)
        {
            const uint32_t at = m_nPosition + i;
            static_cast<uint8_t *>(pBuffer)[i] = at < m_bytes.size() ? m_bytes[at] : 0;
        }
        m_nPosition += n;
        return n;
    }
    uint32_t Write(const void *, uint32_t) override { return 0; }
    uint32_t GetLength() override { return m_nLength; }
    uint32_t Seek(int32_t nDistance, int32_t nOrigin) override
    {
        const int64_t base = nOrigin == FromBegin ? 0 : nOrigin == FromCurrent ? m_nPosition : m_nLength;
        const int64_t to = base + nDistance;
        if (to >= 0 && to <= m_nLength)
            m_nPosition = static_cast<uint32_t>(to);
        return m_nPosition;
    }
    uint32_t GetPosition() override { return m_nPosition; }

private:
    Bytes m_bytes;
    uint32_t m_nLength;
    uint32_t m_nPosition = 0;
};

TEST(QDIAnimationTest, RecordsBeyondTheLimitArePassedOver)
{
    Spec s;
    s.info = LosslessInfo(32);
    s.frames = 3;
    Bytes bytes = Write(s);
    const std::vector<size_t> streams = FindBodies(bytes, "Stream  ");
    ASSERT_EQ(1u, streams.size());
    // A last "ImageFrm" record of 2^28 + 1 bytes inside "Stream  ".
    const uint32_t nRecord = (1u << 28) + 1;
    const size_t at = bytes.size();
    bytes.resize(at + 16, 0);
    std::memcpy(bytes.data() + at, "ImageFrm", 8);
    KSystem::ChunkBytes::Store32(bytes.data() + at + 8, nRecord);
    const uint64_t nStream = bytes.size() - streams[0] + nRecord;
    KSystem::ChunkBytes::Store32(bytes.data() + streams[0] - 8, static_cast<uint32_t>(nStream));
    ZeroTailFile file(bytes, nRecord);
    Recording animation;
    ASSERT_EQ(0, animation.Open(&file, 0, 0));
    std::vector<int32_t> numbers;
    PlayAll(animation, 32, &numbers);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), numbers);
    animation.NextFrame(0);
    EXPECT_TRUE(animation.IsPastEnd());
    EXPECT_EQ(3, animation.NextFrameNumber());
}

// A file whose reads of frame records are slow, so that the caller waits
// for the decoding thread.
class SlowFile : public NMemoryFile
{
public:
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        if (nBytes > 64)
            ::Sleep(30);
        return NMemoryFile::Read(pBuffer, nBytes);
    }
};

TEST(QDIAnimationTest, WaitingForTheThreadDoesNotSpin)
{
    Spec s;
    s.info = LossyInfo(32);
    s.frames = 10;
    Bytes bytes = Write(s);
    SlowFile file;
    file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Recording animation;
    ASSERT_EQ(0, animation.Open(&file, 2, 0));
    std::vector<int32_t> numbers;
    PlayAll(animation, 32, &numbers);
    EXPECT_EQ(9, numbers.back());
    // Each wait between scans lasts until a record arrives or 5 ms pass;
    // a spinning caller scans thousands of times while a record is read.
    EXPECT_LT(animation.EmptyScans(), 200u);
}

TEST(QDIAnimationTest, CloseWhileTheThreadWaitsForRoom)
{
    Spec s;
    s.info = LosslessInfo(32);
    s.frames = 12;
    const Bytes bytes = Write(s);
    LegacyQdiFile::ReadFile file(bytes);
    QDIAnimation animation;
    ASSERT_EQ(0, animation.Open(&file.file, 2, 0));
    ::Sleep(20);
    animation.Close();
    EXPECT_FALSE(animation.IsOpen());
    EXPECT_FALSE(animation.HasThread());
    animation.Close();
}

// Gives the test the thread's start wait after the thread filled the queue.
class StartWaiter : public QDIAnimation
{
public:
    bool RoomIsSet() const { return ::WaitForSingleObject(static_cast<HANDLE>(m_hQueueRoom), 0) == WAIT_OBJECT_0; }
    bool WaitForStart() { return WaitForThreadStart(); }
};

TEST(QDIAnimationTest, TheStartWaitSeesAThreadThatFilledTheQueueFirst)
{
    // A caller that is held up after starting the thread may find the room
    // event set and reset again by a thread that filled the whole queue; the
    // wait must see the start anyway instead of waiting for room forever.
    Spec s;
    s.info = LosslessInfo(32);
    s.frames = 12;
    const Bytes bytes = Write(s);
    LegacyQdiFile::ReadFile file(bytes);
    StartWaiter animation;
    ASSERT_EQ(0, animation.Open(&file.file, 2, 0));
    for (const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
         animation.RoomIsSet() && ::GetTickCount64() < nDeadline;)
        ::Sleep(1);
    ASSERT_FALSE(animation.RoomIsSet());
    EXPECT_TRUE(animation.WaitForStart());
    EXPECT_EQ(0, animation.NextFrame(0));
    EXPECT_EQ(1, animation.GetCurrentFrame());
    animation.Close();
    EXPECT_FALSE(animation.HasThread());
}

TEST(QDIAnimationTest, OpenFailuresAreReported)
{
    QDIAnimation animation;
    Bytes junk(100, 7);
    LegacyQdiFile::ReadFile file(junk);
    EXPECT_STREQ(QDIAnimation::NoFileHeaderMessage(), nslGetResultText(animation.Open(&file.file, 0, 0)));
    EXPECT_FALSE(animation.IsOpen());
    EXPECT_EQ(-1, animation.GetRecordKind(nullptr));
}

} // namespace
