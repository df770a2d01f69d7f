// The previous generation's QDI file writer: the records of image, palette,
// sound, sequence and animation files read back with the container reader,
// the choice between key and difference frames, the encoding thread, the
// derived coding records, and refused or failed frames.
#include "codec/qdi_file.h"
#include "codec/qorda_decode_context.h"
#include "common/kovaragl/qma_sound_info.h"
#include "legacy/image/ngl_image.h"
#include "legacy/image/qdi_animation_writer.h"
#include "tests/support/legacy/qdi_coding_helpers.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace LegacyQdiFile;

namespace {

using LegacyQdiTest::Picture;

// An encoder that counts its codings and can fail the bidirectional ones.
class CountingEncoder : public QordaEncoder
{
public:
    // The encoder keeps a plain pointer to its writer and reads the writer's coding records at
    // each coding, so the writer has to be alive whenever EncodeFrom runs.
    explicit CountingEncoder(const QDIAnimationWriter *pWriter) : m_pWriter(pWriter) {}
    NSLResult EncodeFrom(const NGL_IMAGE_INFO *pSource, QordaEncodeContext *pContext, uint32_t nFlags) override
    {
        // Counted before the forced failure below, so a refused coding counts as well.
        ++s_nCodings;
        // A coding is told apart by its parameters alone: they must match the writer's
        // bidirectional record byte for byte. If the key and bidirectional records are identical,
        // the second comparison makes this false, so a key coding is not failed by mistake.
        const bool bBidirectional =
            std::memcmp(&GetParameters(), &m_pWriter->GetBidirectionalParameters(), sizeof(CODING_PARAMS)) == 0 &&
            std::memcmp(&GetParameters(), &m_pWriter->GetKeyParameters(), sizeof(CODING_PARAMS)) != 0;
        if (bBidirectional && s_bFailBidirectional)
            return NSL_RESULT_FAILED;
        return QordaEncoder::EncodeFrom(pSource, pContext, nFlags);
    }
    // Both members are static because the writer creates its encoders itself and the tests hold no
    // pointer to them. The values carry over from one writer to the next, so a test sets the
    // counter to 0 before each run it measures.
    static int s_nCodings;
    static bool s_bFailBidirectional;

private:
    const QDIAnimationWriter *m_pWriter;
};
int CountingEncoder::s_nCodings = 0;
bool CountingEncoder::s_bFailBidirectional = false;

// Replaces the encoder factory of the writer, so that codings made through it pass through
// CountingEncoder while the writer's own logic stays as it is.
class CountingWriter : public QDIAnimationWriter
{
public:
    QordaEncoder *CreateImageEncoder() override { return new CountingEncoder(this); }
};

QDIFile::INFO_HEADER Header(const QDIImageInfo &info)
{
    return LegacyQdiTest::MakeHeader(info);
}

// Format 1 at 32 bits per pixel, as in Lossless below, so one Animation can draw frames for either
// kind of header.
QDIImageInfo Lossy(int32_t width, int32_t height)
{
    return LegacyQdiTest::LossyInfo(qdiTransformDct, qdiSampling444, 1, width, height, 32);
}

QDIImageInfo Lossless(int32_t width, int32_t height)
{
    return LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, width, height, 32);
}

// Writes frames of a smooth moving picture (a cut to noise at cutAt).
struct Animation
{
    QDIImageInfo info;
    // Handed to BeginFileHeader as it is. With 0 the lossy tests see groups with bidirectional
    // frames; with 1 each frame becomes a key frame.
    uint32_t interval = 0;
    int frames = 5;
    // Zero-based index of the first noise frame; a negative value means no cut. It has no effect
    // while patch is set.
    int cutAt = -1;
    bool patch = false; // a fixed noise picture with a small patch moving over it
    bool multiThread = false;
    // At 0 the file gets neither a sound header record nor sound blocks.
    uint32_t soundFrames = 0; // per picture frame
    std::vector<QDIFile::SEQUENCE_RECORD> sequence;

    // The picture depends on nothing but the settings and f, so a test can draw frame f again
    // after writing and compare it with the decoded one. The height in the header may be negative,
    // hence the absolute value.
    Picture Frame(int f) const
    {
        Picture p(info.formatType, info.width, std::abs(info.height), info.bitsPerPixel);
        // The patch is 6 pixels wide on rows 4 to 9 and moves 3 pixels per frame: frame 2 has it
        // at columns 6 to 11 with every byte 80. The offsets assume 4 bytes per pixel and a
        // picture at least 10 rows high and 6 + 3f pixels wide.
        if (patch)
        {
            LegacyQdiTest::Fill(p, LegacyQdiTest::kNoise, 4, 5);
            for (int32_t y = 4; y < 10; ++y)
                for (int32_t x = 0; x < 6; ++x)
                    std::memset(p.Row(y) + (x + 3 * f) * 4, 40 * f, 4);
        }
        else if (cutAt >= 0 && f >= cutAt)
            LegacyQdiTest::Fill(p, LegacyQdiTest::kNoise, 3, 77 + f);
        else
            LegacyQdiTest::FillSmooth(p, 3, f * 1.5, f * 0.5);
        return p;
    }

    // Runs a whole file in the order the writer needs: open, header records between
    // BeginFileHeader and EndFileHeader, then the stream, then Close. Each step is checked with
    // EXPECT, so a failure is reported and the run goes on.
    Bytes Write(QDIAnimationWriter &writer, NSLResult *pEnd = nullptr) const
    {
        WriteFile file;
        EXPECT_EQ(0, writer.Open(&file.file));
        EXPECT_EQ(0, writer.BeginFileHeader(interval));
        EXPECT_EQ(0, writer.WriteImageInfo(Header(info)));
        if (soundFrames != 0)
        {
            EXPECT_EQ(0, writer.WriteSoundInfo(SoundInfo()));
        }
        if (!sequence.empty())
        {
            EXPECT_EQ(0, writer.WriteSequence(sequence.data(), static_cast<uint32_t>(sequence.size())));
        }
        EXPECT_EQ(0, writer.EndFileHeader());
        // Set before BeginStream, as in the test that leaves a threaded stream open.
        writer.SetMultiThread(multiThread);
        EXPECT_EQ(0, writer.BeginStream());
        for (int f = 0; f < frames; ++f)
        {
            if (soundFrames != 0)
            {
                // The sound of a frame goes in before its picture;
                // SoundWithPicturesPrecedesEachFrame checks that the records alternate in this
                // way.
                const std::vector<int16_t> s = Samples(soundFrames, f);
                EXPECT_EQ(0, writer.WriteSound(s.data(), soundFrames));
            }
            // The picture is destroyed at the end of each pass, although the writer may still have
            // the frame queued. The writer therefore has to take what it needs from the view
            // before WriteFrame returns.
            const Picture p = Frame(f);
            EXPECT_EQ(0, writer.WriteFrame(&p.view)) << f;
        }
        // The argument is the total time, which the tests find again at byte 16 of the file header
        // record.
        const NSLResult end = writer.EndStream(1234);
        // A caller that passes pEnd receives the result and judges it; otherwise anything but 0
        // fails the test here.
        if (pEnd != nullptr)
            *pEnd = end;
        else
            EXPECT_EQ(0, end);
        EXPECT_EQ(0, writer.Close());
        // Taken after Close, since closing the writer still writes into the container.
        return file.Contents();
    }
};

// Decodes the frame record the file is in: a "DiffeFrm" over the
// reference, an "ImageFrm" alone.
NSLResult DecodeRecord(QDIFile &qdi, const QDIImageInfo &info, const Picture &reference, Picture &decoded)
{
    // The caller must have descended into the record already, because the kind of frame is read
    // from the current chunk. Each call prepares a new decoder, so the reference picture is all
    // that links one record to another.
    const bool difference = ChunkName(qdi.GetCurrentChunkId()) == "DiffeFrm";
    QordaDecoder decoder;
    if (decoder.Prepare(Header(info)) != 0)
        return NSL_RESULT_FAILED;
    QordaDecodeContext context;
    context.AttachInputFile(&qdi);
    // One reference is set and the second stays null. That suits key frames and differences over a
    // single earlier frame, which is why the lossy test steps over its bidirectional records.
    if (difference)
        decoder.SetReferenceImages(&reference.view, nullptr);
    return decoder.DecodeTo(&decoded.view, &context, difference ? uint32_t(qdiDecodeDifference) : 0u);
}

std::vector<std::string> StreamRecords(const std::vector<Chunk> &chunks)
{
    // The prefix with its slash is 9 characters long. The rfind at position 0 is a starts-with
    // test, so "Stream  /DiffeFrm" gives "DiffeFrm", while the bare "Stream  " group and the
    // header chunks are left out.
    std::vector<std::string> ids;
    for (const Chunk &c : chunks)
        if (c.id.rfind("Stream  /", 0) == 0)
            ids.push_back(c.id.substr(9));
    return ids;
}

TEST(QDIAnimationWriterTest, SingleImageAndPaletteImageRecords)
{
    struct Case
    {
        // The palette row differs from the plain one in three ways: 8 bits per pixel, 0x11 instead
        // of 0x1 as content flags, and an extra record in the stream.
        uint32_t format, bits, contentFlags;
        bool palette;
    } cases[] = {{1, 24, 0x1, false}, {0x01000001, 8, 0x11, true}};
    for (const Case &c : cases)
    {
        NGLImage image;
        ASSERT_NE(nullptr, image.CreateImage(c.format, 19, 11, c.bits, 0));
        Paint(image.GetImageInfo(), 3);
        WriteFile file;
        ASSERT_EQ(0, image.SaveImage(&file.file));
        NMCFile::FILE_HEADER container;
        const std::vector<Chunk> chunks = ListChunks(file.Contents(), &container);
        std::vector<std::string> expected = {"Header  ", "Header  /FileHdr ", "Header  /ImageInf", "Stream  "};
        if (c.palette)
            expected.push_back("Stream  /Palette ");
        expected.push_back("Stream  /ImageFrm");
        // The whole list is compared, so the order counts too: the palette has to come before the
        // frame that uses it.
        EXPECT_EQ(expected, ChunkIds(chunks));
        EXPECT_EQ(0x03000100u, container.m_nVersion);
        EXPECT_EQ(std::string("Qorda Dense Image"), std::string(container.m_description));
        const Chunk *fileHeader = FindChunk(chunks, "Header  /FileHdr ");
        ASSERT_NE(nullptr, fileHeader);
        // Five 32-bit words, read below at byte offsets 0, 4, 8, 12 and 16.
        EXPECT_EQ(20u, fileHeader->length);
        EXPECT_EQ(0x00020100u, Word(fileHeader->body, 0));
        EXPECT_EQ(c.contentFlags, Word(fileHeader->body, 4));
        EXPECT_EQ(1u, Word(fileHeader->body, 8));  // key-frame interval
        EXPECT_EQ(1u, Word(fileHeader->body, 12)); // frames
        EXPECT_EQ(0u, Word(fileHeader->body, 16)); // total time
        EXPECT_EQ(68u, FindChunk(chunks, "Header  /ImageInf")->length);
        if (c.palette)
        {
            // 256 entries of 4 bytes each, the full range of an 8-bit index.
            EXPECT_EQ(1024u, FindChunk(chunks, "Stream  /Palette ")->length);
        }
    }
}

TEST(QDIAnimationWriterTest, SoundOnlyFileHasOneKeyBlockAndTheTotal)
{
    QDIAnimationWriter writer;
    WriteFile file;
    ASSERT_EQ(0, writer.Open(&file.file));
    ASSERT_EQ(0, writer.BeginFileHeader(0));
    ASSERT_EQ(0, writer.WriteSoundInfo(SoundInfo()));
    ASSERT_EQ(0, writer.EndFileHeader());
    // No image information is written here; the sound record alone is enough for the header to
    // close and the stream to begin.
    ASSERT_NE(nullptr, writer.GetWaveFormat());
    ASSERT_EQ(0, writer.BeginStream());
    // Unequal block lengths, so that a block storing its neighbour's count would show. They add up
    // to the 3000 expected in the sound header.
    const uint32_t counts[] = {1000, 700, 1300};
    for (uint32_t i = 0; i < 3; ++i)
    {
        const std::vector<int16_t> s = Samples(counts[i], i);
        ASSERT_EQ(0, writer.WriteSound(s.data(), counts[i]));
    }
    ASSERT_EQ(0, writer.EndStream(0));
    ASSERT_EQ(0, writer.Close());
    const std::vector<Chunk> chunks = ListChunks(file.Contents());
    EXPECT_EQ((std::vector<std::string>{"SoundStm", "SoundStm", "SoundStm"}), StreamRecords(chunks));
    int block = 0;
    for (const Chunk &c : chunks)
    {
        if (c.id != "Stream  /SoundStm")
            continue;
        EXPECT_EQ(1, c.body[0]);
        // Byte 1 marks a key block. Without pictures just the first block carries it.
        EXPECT_EQ(block == 0 ? 1 : 0, c.body[1]) << block;
        EXPECT_EQ(counts[block], Word(c.body, 4));
        ++block;
    }
    const Chunk *info = FindChunk(chunks, "Header  /SoundInf");
    ASSERT_NE(nullptr, info);
    // The total is known only after the last WriteSound, yet it stands in a header record that was
    // written before the stream, so the writer has to go back and fill it in.
    EXPECT_EQ(3000u, Word(info->body, 28));
    EXPECT_EQ(0x100u, Word(FindChunk(chunks, "Header  /FileHdr ")->body, 4));
}

TEST(QDIAnimationWriterTest, LossyFiveFramesGroupBidirectionalFrames)
{
    Animation animation;
    animation.info = Lossy(48, 32);
    QDIAnimationWriter writer;
    const std::vector<Chunk> chunks = ListChunks(animation.Write(writer));
    const std::vector<std::string> records = StreamRecords(chunks);
    // Frames 2 and 3 wait until frame 4 arrives as their second reference. Frame 5 has no group to
    // complete and is left to EndStream. Record 3, which is frame 4, goes unchecked because it may
    // be a key or a difference frame.
    ASSERT_EQ(5u, records.size());
    EXPECT_EQ("ImageFrm", records[0]);
    EXPECT_EQ("DiffeFrm", records[1]); // frame 2, bidirectional
    EXPECT_EQ("DiffeFrm", records[2]); // frame 3, bidirectional
    EXPECT_EQ("ImageFrm", records[4]); // frame 5, the key frame of EndStream
    EXPECT_EQ(5u, Word(FindChunk(chunks, "Header  /FileHdr ")->body, 12));
    EXPECT_EQ(1234u, Word(FindChunk(chunks, "Header  /FileHdr ")->body, 16));
}

TEST(QDIAnimationWriterTest, SequenceSetsTheFrameCount)
{
    Animation animation;
    animation.info = Lossless(16, 16);
    animation.frames = 7;
    animation.sequence.resize(3);
    for (uint32_t i = 0; i < 3; ++i)
    {
        // Each entry is two 32-bit words, here the picture index and 100, so three entries make
        // the 24 bytes expected below.
        KSystem::ChunkBytes::Store32(animation.sequence[i].m_bytes, i);
        KSystem::ChunkBytes::Store32(animation.sequence[i].m_bytes + 4, 100);
    }
    QDIAnimationWriter writer;
    const std::vector<Chunk> chunks = ListChunks(animation.Write(writer));
    EXPECT_EQ(24u, FindChunk(chunks, "Header  /Sequence")->length);
    // The header counts the 3 steps of the sequence, while all 7 pictures are still stored in the
    // stream.
    EXPECT_EQ(3u, Word(FindChunk(chunks, "Header  /FileHdr ")->body, 12));
    EXPECT_EQ(7u, StreamRecords(chunks).size());
}

TEST(QDIAnimationWriterTest, SoundWithPicturesPrecedesEachFrame)
{
    Animation animation;
    animation.info = Lossless(16, 16);
    animation.frames = 4;
    animation.interval = 2;
    animation.soundFrames = 441;
    QDIAnimationWriter writer;
    const std::vector<Chunk> chunks = ListChunks(animation.Write(writer));
    std::vector<std::string> records;
    // Starts true because the first sound block is a key block even though no picture precedes it.
    // After that, a block is a key block when an "ImageFrm" was written since the previous block.
    bool keySinceSound = true;
    for (const Chunk &c : chunks)
    {
        if (c.id == "Stream  /SoundStm")
        {
            records.push_back("S");
            EXPECT_EQ(keySinceSound ? 1 : 0, c.body[1]);
            keySinceSound = false;
        }
        else if (c.id == "Stream  /ImageFrm" || c.id == "Stream  /DiffeFrm")
        {
            // The first letter of the record id, "I" or "D", which cannot be confused with the "S"
            // used for sound.
            records.push_back(c.id.substr(9, 1));
            if (c.id == "Stream  /ImageFrm")
                keySinceSound = true;
        }
    }
    // Four frames with one sound block each; the even places must then be sound.
    ASSERT_EQ(8u, records.size());
    for (size_t i = 0; i < records.size(); i += 2)
        EXPECT_EQ("S", records[i]);
    EXPECT_EQ(4u * 441u, Word(FindChunk(chunks, "Header  /SoundInf")->body, 28));
}

TEST(QDIAnimationWriterTest, FrameChoiceAndCodingCounts)
{
    // Interval 1: every frame a key frame, one coding each.
    {
        Animation animation;
        animation.info = Lossy(32, 32);
        animation.interval = 1;
        CountingWriter writer;
        CountingEncoder::s_nCodings = 0;
        const std::vector<std::string> records = StreamRecords(ListChunks(animation.Write(writer)));
        EXPECT_EQ(std::vector<std::string>(5, "ImageFrm"), records);
        EXPECT_EQ(5, CountingEncoder::s_nCodings);
    }
    // A cut to an unrelated picture at a reference frame: a key frame
    // without a difference coding.  Frames 1 and 4 are references; frames
    // 2 and 3 are bidirectional.
    {
        Animation smooth, cut;
        smooth.info = cut.info = Lossy(48, 48);
        smooth.frames = cut.frames = 4;
        // Zero-based, so the cut falls on frame 4, the reference that closes the group. Frames 1
        // to 3 are the same in both animations.
        cut.cutAt = 3;
        CountingWriter a, b;
        CountingEncoder::s_nCodings = 0;
        smooth.Write(a);
        const int smoothCodings = CountingEncoder::s_nCodings;
        CountingEncoder::s_nCodings = 0;
        const std::vector<std::string> records = StreamRecords(ListChunks(cut.Write(b)));
        // Measured against the smooth run instead of a fixed number: the two runs differ in frame
        // 4 alone, so one coding less means that its difference coding was skipped.
        EXPECT_EQ(smoothCodings - 1, CountingEncoder::s_nCodings);
        ASSERT_EQ(4u, records.size());
        EXPECT_EQ("ImageFrm", records[3]);
    }
}

TEST(QDIAnimationWriterTest, LosslessDifferenceFrameDecodesToTheSource)
{
    Animation animation;
    animation.info = Lossless(40, 24);
    animation.frames = 3;
    // Noise compresses badly by itself but cancels out in a difference, which leaves little more
    // than the moving patch. This makes a difference frame the cheaper choice.
    animation.patch = true;
    QDIAnimationWriter writer;
    const Bytes bytes = animation.Write(writer);
    const std::vector<Chunk> chunks = ListChunks(bytes);
    const std::vector<std::string> records = StreamRecords(chunks);
    ASSERT_EQ(3u, records.size());
    // At least one difference frame must exist, or the decoding below would test key frames alone.
    EXPECT_NE(records.end(), std::find(records.begin(), records.end(), "DiffeFrm"));

    // Decode every record in order over the previous frame.
    ReadFile source(bytes);
    QDIFile qdi;
    ASSERT_EQ(0, qdi.Open(&source.file, 2));
    // The starting value does not matter when the first record is a key frame, since DecodeRecord
    // sets no reference for one.
    Picture previous = animation.Frame(0);
    for (int f = 0; f < 3; ++f)
    {
        ASSERT_EQ(0, qdi.Descend(nullptr));
        Picture decoded = previous;
        ASSERT_EQ(0, DecodeRecord(qdi, animation.info, previous, decoded)) << f;
        // Record f has to give frame f exactly. This also shows that the lossless records follow
        // the order of the frames.
        EXPECT_TRUE(LegacyQdiTest::SamePixels(decoded, animation.Frame(f), 3)) << f;
        // The decoded picture, not the source, becomes the next reference, so an error in one
        // frame would carry on into the later ones.
        std::copy(decoded.storage.begin(), decoded.storage.end(), previous.storage.begin());
        // Leaves the record, so that the next Descend enters the following one and not something
        // inside this one.
        qdi.Ascend();
    }
}

TEST(QDIAnimationWriterTest, LossyFramesStayWithinTheQualityBound)
{
    Animation animation;
    animation.info = Lossy(64, 48);
    animation.frames = 4;
    QDIAnimationWriter writer;
    const Bytes bytes = animation.Write(writer);
    ReadFile source(bytes);
    QDIFile qdi;
    ASSERT_EQ(0, qdi.Open(&source.file, 2));
    // Records: key 1, bidirectional 2 and 3, then 4 (key or difference
    // over frame 1's reconstruction).
    Picture key(1, 64, 48, 32);
    for (int r = 0; r < 4; ++r)
    {
        ASSERT_EQ(0, qdi.Descend(nullptr));
        // Records 1 and 2 need two references, so they are entered and left without decoding.
        if (r == 0 || r == 3)
        {
            Picture decoded = key;
            ASSERT_EQ(0, DecodeRecord(qdi, animation.info, key, decoded)) << r;
            const int frame = r == 0 ? 0 : 3;
            EXPECT_GE(LegacyQdiTest::Compare(decoded, animation.Frame(frame), 3).psnr, 34.0) << r;
            // The reconstruction of the key frame is kept, because the difference in record 3 was
            // formed over it; the source picture would add the coding error of the key frame.
            if (r == 0)
                std::copy(decoded.storage.begin(), decoded.storage.end(), key.storage.begin());
        }
        qdi.Ascend();
    }
}

TEST(QDIAnimationWriterTest, EncodingThreadGivesTheSameBytes)
{
    Animation animation;
    animation.info = Lossy(48, 32);
    // Seven frames make one key frame and two full groups, 2 to 4 and 5 to 7, so the thread has
    // more than one group to keep in order.
    animation.frames = 7;
    QDIAnimationWriter single, threaded;
    const Bytes a = animation.Write(single);
    animation.multiThread = true;
    const Bytes b = animation.Write(threaded);
    // Comparing whole files covers the frame choice, the record order and the header totals at
    // once.
    EXPECT_EQ(a, b);
    // A writer destroyed with its stream and thread still open ends the
    // thread on the way.
    WriteFile file; // outlives the writer, which closes the container into it
    QDIAnimationWriter open;
    ASSERT_EQ(0, open.Open(&file.file));
    ASSERT_EQ(0, open.BeginFileHeader(0));
    ASSERT_EQ(0, open.WriteImageInfo(Header(animation.info)));
    ASSERT_EQ(0, open.EndFileHeader());
    open.SetMultiThread(true);
    // The test ends here without EndStream or Close, leaving the destructor to do the work.
    ASSERT_EQ(0, open.BeginStream());
}

TEST(QDIAnimationWriterTest, DerivedCodingRecords)
{
    // The defaults and two presets, so that the formulas are checked on more than one set of
    // values.
    std::vector<QordaEncoder::CODING_PARAMS> rows(3);
    QordaEncoder::GetDefaultParameters(rows[0]);
    ASSERT_TRUE(QordaEncoder::GetPresetParameters(0, rows[1]));
    ASSERT_TRUE(QordaEncoder::GetPresetParameters(6, rows[2]));
    for (const QordaEncoder::CODING_PARAMS &p : rows)
    {
        QDIAnimationWriter writer;
        writer.SetImageParameters(p);
        const QordaEncoder::CODING_PARAMS &k = writer.GetKeyParameters();
        const QordaEncoder::CODING_PARAMS &d = writer.GetDifferenceParameters();
        const QordaEncoder::CODING_PARAMS &b = writer.GetBidirectionalParameters();
        // The key record is the caller's record unchanged, byte for byte.
        EXPECT_EQ(0, std::memcmp(&k, &p, sizeof(p)));
        const float s = p.m_rDiffQuality, q = p.m_rBiQuality;
        EXPECT_FLOAT_EQ(p.m_rLowLuma * s, d.m_rLowLuma);
        EXPECT_FLOAT_EQ(p.m_rLowChroma * s, d.m_rLowChroma);
        // In both derived records the middle band is 0.75 and the high band 0.5 of the low band
        // after scaling; the caller's own middle and high values do not enter.
        EXPECT_FLOAT_EQ(0.75f * d.m_rLowLuma, d.m_rMidLuma);
        EXPECT_FLOAT_EQ(0.5f * d.m_rLowChroma, d.m_rHighChroma);
        // Keeps a third of the distance to 64, in whole numbers: a limit of 40 becomes 64 - 24 / 3
        // = 56.
        EXPECT_EQ(64 - (64 - p.m_nLumaLimit) / 3, d.m_nLumaLimit);
        EXPECT_EQ(64 - (64 - p.m_nChromaLimit) / 3, d.m_nChromaLimit);
        // The product is cut down to a whole number, not rounded. The order of the factors follows
        // the writer's result closely enough to be compared for equality, so keep it when changing
        // either side.
        EXPECT_EQ(static_cast<uint32_t>(p.m_nMaxBytes * s * 0.65), d.m_nMaxBytes);
        EXPECT_EQ(static_cast<uint32_t>(p.m_nMinBytes * s * 0.4), d.m_nMinBytes);
        EXPECT_FLOAT_EQ(p.m_rLowLuma * q, b.m_rLowLuma);
        EXPECT_FLOAT_EQ(0.75f * b.m_rLowChroma, b.m_rMidChroma);
        EXPECT_FLOAT_EQ(0.5f * b.m_rLowLuma, b.m_rHighLuma);
        // Halves the distance that the difference limit still has to 64: 40 gives 56 for the
        // difference record and (56 + 64) / 2 = 60 here.
        EXPECT_EQ((64 - (64 - p.m_nLumaLimit) / 3 + 64) / 2, b.m_nLumaLimit);
        EXPECT_EQ((64 - (64 - p.m_nChromaLimit) / 3 + 64) / 2, b.m_nChromaLimit);
        EXPECT_EQ(static_cast<uint32_t>(p.m_nMaxBytes * q * 0.5), b.m_nMaxBytes);
        EXPECT_EQ(static_cast<uint32_t>(p.m_nMinBytes * q * 0.333), b.m_nMinBytes);
        EXPECT_EQ(p.m_nSceneChangeStep, d.m_nSceneChangeStep);
    }
}

TEST(QDIAnimationWriterTest, FailedBidirectionalFrameIsReportedAndNotCounted)
{
    Animation animation;
    animation.info = Lossy(32, 32);
    animation.frames = 4;
    CountingWriter writer;
    // Distinct records, so that the encoder can tell a bidirectional coding.
    QordaEncoder::CODING_PARAMS params;
    QordaEncoder::GetDefaultParameters(params);
    // Both factors differ from each other and from 1, and a limit of 40 leads to 56 and 60, so the
    // three records cannot be equal.
    params.m_rDiffQuality = 0.9f;
    params.m_rBiQuality = 0.7f;
    params.m_nLumaLimit = 40;
    writer.SetImageParameters(params);
    CountingEncoder::s_bFailBidirectional = true;
    WriteFile file;
    ASSERT_EQ(0, writer.Open(&file.file));
    ASSERT_EQ(0, writer.BeginFileHeader(0));
    ASSERT_EQ(0, writer.WriteImageInfo(Header(animation.info)));
    ASSERT_EQ(0, writer.EndFileHeader());
    ASSERT_EQ(0, writer.BeginStream());
    NSLResult results[4];
    for (int f = 0; f < 4; ++f)
    {
        const Picture p = animation.Frame(f);
        results[f] = writer.WriteFrame(&p.view);
    }
    // Cleared before EndStream and the checks, since the flag is shared by every CountingEncoder.
    CountingEncoder::s_bFailBidirectional = false;
    EXPECT_EQ(0, results[0]);
    EXPECT_EQ(0, results[1]); // queued
    EXPECT_EQ(0, results[2]);
    // Frames 2 and 3 are coded when frame 4 completes the group, so their failure comes out of the
    // fourth call, after their own calls returned 0.
    EXPECT_EQ(1, results[3]); // its group's bidirectional frames failed
    EXPECT_EQ(0, writer.EndStream(0));
    writer.Close();
    const std::vector<Chunk> chunks = ListChunks(file.Contents());
    const std::vector<std::string> records = StreamRecords(chunks);
    // Frames 1 and 4 remain: the reference is still written although its group failed, and the
    // frame count in the header follows the records really stored.
    EXPECT_EQ(2u, records.size());
    EXPECT_EQ(records.size(), Word(FindChunk(chunks, "Header  /FileHdr ")->body, 12));
}

TEST(QDIAnimationWriterTest, FrameOfAnotherSizeIsRefused)
{
    const QDIImageInfo info = Lossless(16, 12);
    QDIImageInfo sideBySide = info;
    sideBySide.formatType |= NGL_FORMAT_FLAG_SIDE_BY_SIDE;
    // The header gives the width of both halves together, while a frame is described by the width
    // of one half. So 16 is accepted and 32 refused.
    sideBySide.width = 32;
    struct Case
    {
        QDIImageInfo header;
        int32_t width, height;
        uint32_t bits;
        // Besides sizes off by one pixel, the table has a picture twice as large each way and one
        // with the right size but 24 bits.
        NSLResult expected;
    } cases[] = {
        {info, 16, 12, 32, 0}, {info, 15, 12, 32, 1},       {info, 16, 13, 32, 1},       {info, 16, 12, 24, 1},
        {info, 32, 24, 32, 1}, {sideBySide, 16, 12, 32, 0}, {sideBySide, 32, 12, 32, 1},
    };
    for (const Case &c : cases)
    {
        QDIAnimationWriter writer;
        WriteFile file;
        ASSERT_EQ(0, writer.Open(&file.file));
        ASSERT_EQ(0, writer.BeginFileHeader(0));
        ASSERT_EQ(0, writer.WriteImageInfo(Header(c.header)));
        ASSERT_EQ(0, writer.EndFileHeader());
        ASSERT_EQ(0, writer.BeginStream());
        const bool sbs = (c.header.formatType & NGL_FORMAT_FLAG_SIDE_BY_SIDE) != 0;
        Picture p(c.header.formatType, c.width, c.height, c.bits, sbs ? c.width * 4 : 0);
        LegacyQdiTest::Fill(p, LegacyQdiTest::kGradient, static_cast<int32_t>(c.bits / 8));
        EXPECT_EQ(c.expected, writer.WriteFrame(&p.view)) << c.width << "x" << c.height << "x" << c.bits;
        // A refused frame must leave no trace: it is not counted, EndStream still succeeds and the
        // stream holds no record.
        EXPECT_EQ(c.expected == 0 ? 1u : 0u, writer.GetFrameCount());
        EXPECT_TRUE(p.GuardsIntact());
        EXPECT_EQ(0, writer.EndStream(0));
        writer.Close();
        EXPECT_EQ(c.expected == 0 ? 1u : 0u, StreamRecords(ListChunks(file.Contents())).size());
    }
}

TEST(QDIAnimationWriterTest, StatesAndHugeWorkImages)
{
    WriteFile file;
    QDIAnimationWriter writer;
    // Nothing is open yet, so header and stream are both refused. After Open, the image record is
    // still refused until BeginFileHeader has been called.
    EXPECT_EQ(1, writer.BeginFileHeader(0));
    EXPECT_EQ(1, writer.BeginStream());
    ASSERT_EQ(0, writer.Open(&file.file));
    EXPECT_EQ(1, writer.WriteImageInfo(Header(Lossless(8, 8))));
    EXPECT_EQ(1, writer.WritePalette(nullptr, 0));
    // The work images are sized in 64 bits and held to 2^28 bytes.
    EXPECT_EQ(nullptr, QDIAnimationWriter::CreateWorkImage(Lossless(0x10000, 0x10000)));
    // Both sizes come to 2^34 bytes at 4 bytes per pixel, which 32-bit arithmetic would turn into
    // 0. Here one row alone is already 2^32 bytes.
    EXPECT_EQ(nullptr, QDIAnimationWriter::CreateWorkImage(Lossless(0x40000000, 4)));
    NGL_IMAGE_INFO *image = QDIAnimationWriter::CreateWorkImage(Lossless(7, 3));
    ASSERT_NE(nullptr, image);
    // 7 pixels of 4 bytes each.
    EXPECT_EQ(28, image->bytesPerLine);
    QDIAnimationWriter::FreeWorkImage(image);
    // An encoder that refuses the header gives the encoder message.
    QDIImageInfo bad = Lossless(8, 8);
    bad.blockingDegree = 12;
    // The header can still be begun, so the calls refused above did not spoil the state of the
    // writer.
    ASSERT_EQ(0, writer.BeginFileHeader(0));
    ASSERT_EQ(0, writer.WriteImageInfo(Header(bad)));
    ASSERT_EQ(0, writer.EndFileHeader());
    const NSLResult result = writer.BeginStream();
    // A result at or above this base is the address of a message, not a code. The ASSERT has to
    // come first, as the cast below would otherwise read a small number as a pointer.
    ASSERT_GE(static_cast<uintptr_t>(result), NSL_RESULT_TEXT_BASE);
    EXPECT_STREQ("画像エンコーダの初期化に失敗しました", reinterpret_cast<const char *>(result));
}

} // namespace
