// The media-file container: the reader against hand-built files, the writer's
// records, frame schedule and sound packets read back chunk by chunk, and the
// legacy header reader as a peer of the writer.
#include "base/nsl_little_endian.h"
#include "base/system/nsl_file_object.h"
#include "codec/kgl_bit_stream.h"
#include "codec/qdi_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/kgl_sound_encoder.h"
#include "tests/kovaragl/image_test_support.h"
#include "tests/support/kovaragl/qdi_test_support.h"

#include "tests/support/codec/chunk_bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace chunk_bytes;
using Qorda::KGLMediaFile;
using Qorda::KGLMediaFileHeader;
using Qorda::KGLMediaFileWriter;
using kgl_test::Contents;
using kgl_test::Fill;

namespace {

// The body is five 32-bit words, 20 bytes in all, and the last word is what the reader exposes as
// totalTime, so files built here report 100. RefusedFiles relies on that size: a 19-byte body is
// one byte short.
Bytes FileHdrRecord(uint32_t version, uint32_t contents = 1, uint32_t frames = 1)
{
    Bytes body;
    Put32(body, version);
    Put32(body, contents);
    Put32(body, 0);
    Put32(body, frames);
    Put32(body, 100);
    return Chunk("FileHdr ", body);
}

// Builds a 4 by 4 image description under the given identifier, so the same body serves for
// "ImageInf" and "PrevwInf". The height is passed as -4, like the headers the writer tests
// produce.
Bytes InfoRecord(const char *id)
{
    uint8_t bytes[QDIImageInfo::kSize];
    QDILosslessHeader(4, -4, 3, formatRGB, 32, qdiArchitectureGamma).Write(bytes);
    return Chunk(id, Bytes(bytes, bytes + sizeof(bytes)));
}

// Nests the records, in the order given, inside one "Header  " chunk and puts a "Stream  " chunk
// after it. The stream chunk is written even when its body is empty; RefusedFiles cuts exactly
// that empty chunk off the end.
Bytes MediaBytes(const std::vector<Bytes> &records, const Bytes &stream = Bytes())
{
    Bytes header;
    for (const Bytes &r : records)
        header.insert(header.end(), r.begin(), r.end());
    Bytes file = FileHeader(0x03000100, "Qorda Dense Image");
    const Bytes h = Chunk("Header  ", header);
    const Bytes s = Chunk("Stream  ", stream);
    file.insert(file.end(), h.begin(), h.end());
    file.insert(file.end(), s.begin(), s.end());
    return file;
}



// Returns the result of Open unchanged, so callers can assert either success or refusal. Callers
// declare the file before the reader, so the reader is destroyed first.
int OpenBytes(KGLMediaFile &media, KSystem::KSmartBuffer &file, const Bytes &bytes)
{
    Fill(file, bytes);
    return media.Open(&file, false);
}

// Copies by length rather than up to a terminator, so a stray null inside the text would make a
// comparison fail. Narrowing to char16_t lets results be compared with u"" literals whatever the
// width of wchar_t.
std::u16string Units(const KSystem::KString &s)
{
    std::u16string u;
    for (uint32_t i = 0; i < s.GetLength(); ++i)
        u.push_back(static_cast<char16_t>(s.GetBuffer()[i]));
    return u;
}

// One chunk of a stream: its identifier and body.
struct StreamChunk
{
    std::string id;
    Bytes body;
};

// The chunks of "Stream  " in order, read with the container's reader.
std::vector<StreamChunk> StreamChunks(KGLMediaFile &media)
{
    // Expects a reader fresh from Open, which rests on "Stream  ", so that Descend enters its
    // children. The walk uses up the stream: a second call on the same reader does not start over.
    std::vector<StreamChunk> chunks;
    while (media.Descend(nullptr) == 0)
    {
        StreamChunk chunk;
        // The identifier is a fixed field of eight characters, padded with spaces, so the length
        // is given explicitly instead of looking for a terminator.
        chunk.id.assign(media.GetCurrentRecord()->m_id, 8);
        chunk.body.resize(static_cast<size_t>(media.GetCurrentRecord()->m_nLength));
        // An empty vector may return a null data pointer, so a chunk without a body is recorded
        // without calling Read.
        if (!chunk.body.empty())
            media.Read(chunk.body.data(), static_cast<uint32_t>(chunk.body.size()));
        chunks.push_back(chunk);
        // Leaves the current chunk so that the next Descend finds its sibling instead of looking
        // inside it.
        media.Ascend();
    }
    return chunks;
}

// A sound encoder that writes one word per packet and records what it got.
class RecordingSoundEncoder : public Qorda::KGLSoundEncoder
{
public:
    // Lives outside the encoder because the tests read it after the writer is gone. Each test
    // declares it before the writer, which keeps m_log valid for the encoder's whole life.
    struct Log
    {
        std::vector<Bytes> packetHeaders;
        std::vector<Bytes> samples;
        int initialized = 0;
        int finished = 0;
        Bytes parameters;
    };
    explicit RecordingSoundEncoder(Log *log) : m_log(log) {}
    int Initialize(const QMASoundInfo &) override
    {
        ++m_log->initialized;
        return 0;
    }
    // The parameters are captured here, at the end of the encoder's life, so the log shows their
    // final values, including whatever was set after Initialize.
    void Delete() override
    {
        ++m_log->finished;
        m_log->parameters.assign(QMAEncoderParameters::kSize, 0);
        GetParameter().Write(m_log->parameters.data());
    }
    int EncodeSound(Qorda::KGLEncodeBitStream *bits, const QMAPacketHeader &header, const void *samples) override
    {
        Bytes raw(QMAPacketHeader::kSize);
        header.Write(raw.data());
        m_log->packetHeaders.push_back(raw);
        const uint32_t count = header.sampleCount;
        const uint8_t *p = static_cast<const uint8_t *>(samples);
        // Four bytes per sample: two channels of 16 bits, as SoundInfo describes. Another sample
        // format would need another factor here, or the copy would have the wrong length.
        m_log->samples.emplace_back(p, p + count * 4);
        // One 32-bit word per packet gives each body a known size. A packet of 100 samples yields
        // 0xC0DE0064, and SoundOnlyFilePackets expects 12 bytes: these 4 after 8 bytes of packet
        // header.
        return bits->PutBits(0xC0DE0000u | count, 32);
    }

private:
    Log *m_log;
};

// The context must be the Log pointer that was registered with SetFactory, since the cast is
// unchecked.
Qorda::KGLSoundEncoder *MakeRecorder(void *context)
{
    return new RecordingSoundEncoder(static_cast<RecordingSoundEncoder::Log *>(context));
}

// Installs the recording encoder for one test.
class SoundFactoryScope
{
public:
    explicit SoundFactoryScope(RecordingSoundEncoder::Log *log) { Qorda::KGLSoundEncoder::SetFactory(MakeRecorder, log); }
    // The factory is shared by the whole process. Without this reset, later tests would create
    // encoders pointing at a dead log, and SoundWithoutEncoderFactoryIsRefused would find a
    // factory installed.
    ~SoundFactoryScope() { Qorda::KGLSoundEncoder::SetFactory(nullptr, nullptr); }
};

// 16-bit stereo: channels at 12, bits at 36.
void SoundInfo(uint8_t *info)
{
    // The caller's buffer must hold 40 bytes. Setting only the low byte of a little-endian field
    // is enough because the rest is zero. The sample total at offset 28 also starts at zero, and
    // the writer tests check that it gets filled in.
    std::memset(info, 0, 40);
    info[12] = 2;
    info[36] = 16;
}

// A 32-bit image of w x h whose pixels follow seed.
void Paint(KGLImage &image, int w, int h, uint32_t seed)
{
    // A failed assertion in this void helper returns only from the helper; the calling test runs
    // on with the failure recorded.
    ASSERT_EQ(0, image.CreateImage(w, h, formatRGB, 32, 0, 1, 0));
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    ASSERT_NE(nullptr, p);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
        {
            // The pattern depends on nothing but seed and position, so equal seeds give identical
            // images. The product wraps at 32 bits and the top byte is forced to 0xFF: seed 1 at
            // (0, 0) gives 0xFF3779B1.
            const uint32_t v = 0xFF000000u | (((seed * 2654435761u) ^ (x * 7 + y * 13) ^ ((x * y) << 8)) & 0xFFFFFF);
            // Rows are stepped by the pitch reported by the lock, not by w * 4, and memcpy avoids
            // assuming any alignment of the buffer.
            std::memcpy(p + y * info.pitchLine + x * 4, &v, 4);
        }
    image.UnlockBuffer(lockWrite);
}

Bytes Pixels(KGLImage &image)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    // The copy is made while the buffer is locked. It covers whole rows, padding included, so
    // comparing it with a w * h * 4 buffer works only where the pitch equals w * 4, as with the
    // 32-bit images here.
    Bytes bytes(p, p + info.pitchLine * info.height);
    image.UnlockBuffer(lockRead);
    return bytes;
}

// Writes a lossless 32-bit animation of the frames.
void WriteAnimation(KSystem::KSmartBuffer &file, std::vector<KGLImage *> frames, uint32_t interval, int w, int h)
{
    // The calls follow the order the writer enforces: open, header, image information, end of
    // header, stream, frames, end of stream. The frame pointers are borrowed, and the same image
    // may be listed more than once to get an unchanged frame.
    KGLMediaFileWriter writer;
    ASSERT_EQ(0, writer.Open(&file, KGLMediaFileWriter::descriptionImage, false));
    ASSERT_EQ(0, writer.BeginHeader(interval, 0, 1));
    ASSERT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(w, -h, 3, formatRGB, 32, qdiArchitectureGamma)));
    ASSERT_EQ(0, writer.EndHeader());
    ASSERT_EQ(0, writer.BeginStream());
    for (KGLImage *frame : frames)
        ASSERT_EQ(0, writer.WriteImageFrame(frame));
    // This value comes back as fileHeader.totalTime when the file is read.
    ASSERT_EQ(0, writer.EndStream(1234));
    ASSERT_EQ(0, writer.Close());
}

} // namespace

TEST(MediaFileReader, RecordsInAnyOrderAndTexts)
{
    // The same text in two encodings, each announced by its byte order mark: UTF-16 little-endian
    // here, UTF-8 in the next line. Both must read back as "AB".
    const Bytes cpyright16 = {0xFF, 0xFE, 0x41, 0x00, 0x42, 0x00};
    const Bytes descriptUtf8 = {0xEF, 0xBB, 0xBF, 0x41, 0x42};
    // Five words make two entries of frame index and duration, (1, 100) and (2, 50), and leave 7
    // without a partner. The reader must drop that incomplete entry, hence the size of 2 below.
    Bytes sequence;
    for (uint32_t v : {1u, 100u, 2u, 50u, 7u})
        Put32(sequence, v);
    KSystem::KSmartBuffer file;
    KGLMediaFile media;
    ASSERT_EQ(0, OpenBytes(media, file,
                           MediaBytes({Chunk("unknown ", Bytes(5, 1)), InfoRecord("ImageInf"),
                                       Chunk("cpyright", cpyright16), FileHdrRecord(0x00020100),
                                       Chunk("descript", descriptUtf8), Chunk("Sequence", sequence),
                                       InfoRecord("PrevwInf")})));
    // 0xB7 has six bits set, one for each of the six known records. The unknown record adds none
    // and does not stop the reading of those after it.
    EXPECT_EQ(0xB7u, media.flagsPresent);
    EXPECT_EQ(u"AB", Units(media.copyright));
    EXPECT_EQ(u"AB", Units(media.description));
    ASSERT_EQ(2u, media.sequence.size());
    EXPECT_EQ(2, media.sequence[1].frameIndex);
    EXPECT_EQ(50, media.sequence[1].duration);
    EXPECT_EQ(4, media.imageInfo.width);
    EXPECT_EQ(100u, media.fileHeader.totalTime);
    // Open leaves the reader on the stream chunk, which is the position StreamChunks starts from.
    EXPECT_TRUE(media.IsCurrentChunk("Stream  "));

    KSystem::KSmartBuffer file2;
    KGLMediaFile media2;
    // A single byte without a byte order mark cannot be UTF-16, so the text has to be taken byte
    // by byte.
    ASSERT_EQ(0, OpenBytes(media2, file2, MediaBytes({FileHdrRecord(0x00020100), InfoRecord("ImageInf"),
                                                      Chunk("cpyright", Bytes{'A'})})));
    EXPECT_EQ(u"A", Units(media2.copyright));
}

TEST(MediaFileReader, RefusedFiles)
{
    // The sound-only case is the one that must open. Its file header still carries the default
    // contents value 1, so acceptance depends on the information record being present, not on that
    // value.
    Bytes soundInfo(40, 0);
    struct Case
    {
        const char *name;
        Bytes bytes;
        int result;
    } cases[] = {
        {"only sound information", MediaBytes({FileHdrRecord(0x00020100), Chunk("SoundInf", soundInfo)}), 0},
        {"newer record version", MediaBytes({FileHdrRecord(0x00020101), InfoRecord("ImageInf")}), 1},
        {"short file header", MediaBytes({Chunk("FileHdr ", Bytes(19, 0)), InfoRecord("ImageInf")}), 1},
        {"no information", MediaBytes({FileHdrRecord(0x00020100)}), 1},
        {"short information", MediaBytes({FileHdrRecord(0x00020100), Chunk("ImageInf", Bytes(67, 0))}), 1},
        {"no file header", MediaBytes({InfoRecord("ImageInf")}), 1},
        {"bad signature", Bytes(200, 0), 1},
        {"empty", Bytes(), 1},
    };
    // Each case gets its own file and reader, so nothing left by one refusal can affect the next
    // result.
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer file;
        KGLMediaFile media;
        EXPECT_EQ(c.result, OpenBytes(media, file, c.bytes)) << c.name;
    }
    // A stream chunk that claims more than the file holds.
    Bytes damaged = MediaBytes({FileHdrRecord(0x00020100), InfoRecord("ImageInf")});
    // Removes the empty "Stream  " chunk, 8 bytes of identifier and 8 of length, so that the one
    // claiming 2^62 bytes takes its place. The header before it stays valid, which leaves the
    // length as the reason for the failure.
    damaged.resize(damaged.size() - 16);
    const Bytes claim = ChunkClaiming("Stream  ", Bytes(), 1ull << 62);
    damaged.insert(damaged.end(), claim.begin(), claim.end());
    KSystem::KSmartBuffer file;
    KGLMediaFile media;
    EXPECT_NE(0, OpenBytes(media, file, damaged));
}

TEST(MediaFileReader, OversizedTextsAndTablesAreNotRead)
{
    // A text beyond the cap is skipped (its bit stays, the text is empty);
    // a sequence past the entry cap is not read.
    Bytes bigText(KGLMediaFile::kMaxTextBytes + 2, 'x');
    // At eight bytes an entry, this is one entry more than the cap.
    Bytes bigSequence(8 * (KGLMediaFile::kMaxSequenceEntries + 1), 0);
    KSystem::KSmartBuffer file;
    KGLMediaFile media;
    ASSERT_EQ(0, OpenBytes(media, file, MediaBytes({FileHdrRecord(0x00020100), InfoRecord("ImageInf"),
                                                    Chunk("descript", bigText), Chunk("Sequence", bigSequence)})));
    // Four known records but three bits: the skipped text keeps its bit while the refused sequence
    // gets none. Neither makes Open fail.
    EXPECT_EQ(0x25u, media.flagsPresent);
    EXPECT_EQ(0u, media.description.GetLength());
    EXPECT_TRUE(media.sequence.empty());
}

// Walks one writer through its states, trying the calls that do not fit before making the one that
// does. The successes in between also show that a refused call leaves the writer usable.
TEST(MediaFileWriter, WrongStatesAnswerOne)
{
    KGLMediaFileWriter writer;
    KGLImage image;
    Paint(image, 4, 4, 1);
    const QDIImageInfo info = QDILosslessHeader(4, -4, 3, formatRGB, 32, qdiArchitectureGamma);
    EXPECT_EQ(1, writer.BeginHeader(0, 0, 1));
    EXPECT_EQ(1, writer.WriteImageInfo(info));
    EXPECT_EQ(1, writer.BeginStream());
    EXPECT_EQ(1, writer.WriteImageFrame(&image));
    EXPECT_EQ(1, writer.EndStream(0));
    KSystem::KSmartBuffer file;
    ASSERT_EQ(0, writer.Open(&file, 0, false));
    // There is no Close between these calls. The second Open answers 1, yet the third succeeds, so
    // a refusal here does not block a later Open.
    EXPECT_EQ(1, writer.Open(&file, 3, false));
    ASSERT_EQ(0, writer.Open(&file, 0, false));
    EXPECT_EQ(1, writer.WriteImageInfo(info));
    EXPECT_EQ(1, writer.EndHeader());
    // A cadence of 0 is accepted and raised to 1, which the next line checks.
    ASSERT_EQ(0, writer.BeginHeader(0, 0, 0));
    EXPECT_EQ(1u, writer.bidirCadence);
    // While the header is still open, neither the stream nor a frame may start; EndHeader has to
    // come first.
    EXPECT_EQ(1, writer.BeginStream());
    EXPECT_EQ(1, writer.WriteImageFrame(&image));
    ASSERT_EQ(0, writer.WriteImageInfo(info));
    ASSERT_EQ(0, writer.EndHeader());
    EXPECT_EQ(1, writer.WriteSequence(nullptr, 0));
    ASSERT_EQ(0, writer.BeginStream());
    // Once the stream has begun, header records are refused.
    EXPECT_EQ(1, writer.BeginHeader(0, 0, 1));
    EXPECT_EQ(1, writer.WriteDescription(L"x"));
    EXPECT_EQ(1, writer.WriteSoundData(nullptr, 0)); // no sound in this file
    ASSERT_EQ(0, writer.EndStream(0));
    EXPECT_EQ(1, writer.EndStream(0));
}

// The derived sets are computed as soon as the parameters are set, so the writer is never opened
// here. From a limit of 1000 bytes, difference frames get 650 and bidirectional frames 450.
TEST(MediaFileWriter, DerivedParametersOfTheDefaults)
{
    KGLMediaFileWriter writer;
    Qorda::KGLImageEncoder::Parameters p;
    p.SetDefault();
    p.maxFrameBytes = 1000;
    p.minFrameBytes = 900;
    writer.SetImageEncodeParameters(p);
    EXPECT_FLOAT_EQ(0.5f, writer.diffParameters.lumaQuality0);
    EXPECT_FLOAT_EQ(0.3f, writer.diffParameters.chromaQuality0);
    EXPECT_FLOAT_EQ(0.375f, writer.diffParameters.lumaQuality1);
    EXPECT_FLOAT_EQ(0.15f, writer.diffParameters.chromaQuality2);
    EXPECT_EQ(64, writer.diffParameters.lumaKeepCount);
    EXPECT_EQ(64, writer.diffParameters.chromaKeepCount);
    EXPECT_EQ(650u, writer.diffParameters.maxFrameBytes);
    EXPECT_EQ(360u, writer.diffParameters.minFrameBytes);
    EXPECT_FLOAT_EQ(0.45f, writer.bidirParameters.lumaQuality0);
    EXPECT_EQ(450u, writer.bidirParameters.maxFrameBytes);
    EXPECT_EQ(269u, writer.bidirParameters.minFrameBytes);
    // The second call starts again from p instead of adjusting the earlier derived values. With
    // 28, which is 36 short of 64, difference frames end up 12 short at 52 and bidirectional
    // frames 6 short at 58.
    p.lumaKeepCount = 28;
    writer.SetImageEncodeParameters(p);
    EXPECT_EQ(52, writer.diffParameters.lumaKeepCount);
    EXPECT_EQ(58, writer.bidirParameters.lumaKeepCount);
}

TEST(MediaFileWriter, LosslessAnimationKeyAndDifferenceFrames)
{
    const int w = 24, h = 20;
    KGLImage a, b, c;
    Paint(a, w, h, 1);
    Paint(b, w, h, 2);
    // Frame 2 repeats frame 1 but for one pixel: its difference is small.
    Paint(c, w, h, 2);
    ASSERT_EQ(0, c.SetPixelColor(3, 3, 0xFF102030));
    KSystem::KSmartBuffer file;
    WriteAnimation(file, {&a, &b, &c, &c}, 0, w, h);

    KGLMediaFile media;
    // The writer moved the position of this shared file object, so it has to go back to the start
    // before the reader opens it.
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, media.Open(&file, false));
    EXPECT_EQ(4u, media.fileHeader.frameCount);
    EXPECT_EQ(1234u, media.fileHeader.totalTime);
    EXPECT_EQ(1u, media.fileHeader.contentsFlags);
    EXPECT_EQ(0x00020100u, media.fileHeader.version);
    const std::vector<StreamChunk> chunks = StreamChunks(media);
    ASSERT_EQ(4u, chunks.size());
    EXPECT_EQ("ImageFrm", chunks[0].id);
    // The kind of chunk 1 is left unchecked: frames a and b come from different seeds, so little
    // is gained by a difference. Chunks 2 and 3 change one pixel and none, so they must be
    // differences.
    EXPECT_EQ("DiffeFrm", chunks[2].id);
    EXPECT_EQ("DiffeFrm", chunks[3].id);
    EXPECT_LT(chunks[2].body.size(), chunks[0].body.size() / 2);

    // Each chunk decodes to its frame, differences onto the frame before.
    Qorda::KGLImageDecoder decoder;
    ASSERT_EQ(0, decoder.Initialize(media.imageInfo));
    const KGLImageInfo dest = QDIDestination(w, h, formatRGB, 32);
    // This buffer is kept across the loop because a difference is applied to what it already
    // holds. The chunks must therefore be decoded in file order, without clearing it in between.
    Bytes pixels(w * h * 4, 0);
    KGLImage *expected[] = {&a, &b, &c, &c};
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        const uint32_t flags = chunks[i].id == "DiffeFrm" ? qdiDecodeInvertRows | qdiDecodeDifference : qdiDecodeInvertRows;
        ASSERT_EQ(0, QDIDecode(decoder, chunks[i].body, dest, pixels.data(), flags)) << i;
        EXPECT_EQ(Pixels(*expected[i]), pixels) << i;
    }
}

TEST(MediaFileWriter, ScheduledKeyFramesAndEightBitFrames)
{
    // With interval 2 frames 0 and 2 are key frames whatever their size.
    const int w = 16, h = 16;
    // The same image is written four times, so a difference would be tiny each time. A key frame
    // at index 2 can then come only from the schedule.
    KGLImage a;
    Paint(a, w, h, 5);
    KSystem::KSmartBuffer file;
    WriteAnimation(file, {&a, &a, &a, &a}, 2, w, h);
    KGLMediaFile media;
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, media.Open(&file, false));
    EXPECT_EQ(2u, media.fileHeader.keyFrameInterval);
    const std::vector<StreamChunk> chunks = StreamChunks(media);
    ASSERT_EQ(4u, chunks.size());
    EXPECT_EQ("ImageFrm", chunks[0].id);
    EXPECT_EQ("DiffeFrm", chunks[1].id);
    EXPECT_EQ("ImageFrm", chunks[2].id);
    EXPECT_EQ("DiffeFrm", chunks[3].id);
}

TEST(MediaFileWriter, SoundOnlyFilePackets)
{
    RecordingSoundEncoder::Log log;
    SoundFactoryScope scope(&log);
    uint8_t info[40];
    SoundInfo(info);
    // Three packets of 100 samples at four bytes each. The pattern wraps at 256, so packets start
    // with different bytes (0, 176 and 96), and a packet taken from the wrong offset would be
    // noticed.
    std::vector<uint8_t> samples(4 * 300);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(i * 3);
    KSystem::KSmartBuffer file;
    {
        // The inner scope destroys the writer before the log and the file are examined.
        KGLMediaFileWriter writer;
        ASSERT_EQ(0, writer.Open(&file, KGLMediaFileWriter::descriptionSound, false));
        ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
        ASSERT_EQ(0, writer.WriteSoundInfo(info));
        ASSERT_EQ(0, writer.EndHeader());
        ASSERT_EQ(0, writer.BeginStream());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(0, writer.WriteSoundData(samples.data() + 400 * i, 100));
        ASSERT_EQ(0, writer.EndStream(777));
    }
    EXPECT_EQ(1, log.initialized);
    EXPECT_EQ(1, log.finished);
    // In a little-endian double at offset 0, the upper half sits in bytes 4 to 7.
    EXPECT_EQ(0x40100000u, Get32(log.parameters, 4)); // the high word of 4.0
    ASSERT_EQ(3u, log.samples.size());
    EXPECT_EQ(Bytes(samples.begin() + 400, samples.begin() + 800), log.samples[1]);

    KGLMediaFile media;
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, media.Open(&file, false));
    EXPECT_EQ(0x100u, media.fileHeader.contentsFlags);
    // The information passed in held zero at offset 28. The total of 3 times 100 is known only
    // once the stream has been written, so the stored record has to be updated afterwards.
    EXPECT_EQ(300u, Get32(Bytes(media.soundInfo, media.soundInfo + 40), 28));
    const std::vector<StreamChunk> chunks = StreamChunks(media);
    ASSERT_EQ(3u, chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        EXPECT_EQ("SoundStm", chunks[i].id);
        ASSERT_EQ(12u, chunks[i].body.size());
        EXPECT_EQ(1, chunks[i].body[0]);
        // Byte 1 is the key flag; in a file without frames, the first packet alone carries it.
        EXPECT_EQ(i == 0 ? 1 : 0, chunks[i].body[1]) << i;
        EXPECT_EQ(100u, Get32(chunks[i].body, 4));
    }
}

TEST(MediaFileWriter, SoundGatheredBeforeFrameChunks)
{
    RecordingSoundEncoder::Log log;
    SoundFactoryScope scope(&log);
    uint8_t info[40];
    SoundInfo(info);
    std::vector<uint8_t> samples(4 * 50, 9);
    const int w = 16, h = 8;
    KGLImage a;
    Paint(a, w, h, 3);
    KSystem::KSmartBuffer file;
    {
        KGLMediaFileWriter writer;
        ASSERT_EQ(0, writer.Open(&file, KGLMediaFileWriter::descriptionMovie, false));
        ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
        ASSERT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(w, -h, 3, formatRGB, 32, qdiArchitectureGamma)));
        ASSERT_EQ(0, writer.WriteSoundInfo(info));
        ASSERT_EQ(0, writer.EndHeader());
        ASSERT_EQ(0, writer.BeginStream());
        // Sound is held until a frame chunk is about to be written: 20 and 30 samples become one
        // packet of 50 before the first frame, 10 go before the second, and EndStream writes the
        // last 5. Together they make the 65 checked below.
        ASSERT_EQ(0, writer.WriteSoundData(samples.data(), 20));
        ASSERT_EQ(0, writer.WriteSoundData(samples.data(), 30));
        ASSERT_EQ(0, writer.WriteImageFrame(&a));
        ASSERT_EQ(0, writer.WriteSoundData(samples.data(), 10));
        ASSERT_EQ(0, writer.WriteImageFrame(&a));
        ASSERT_EQ(0, writer.WriteSoundData(samples.data(), 5));
        ASSERT_EQ(0, writer.EndStream(66));
    }
    KGLMediaFile media;
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, media.Open(&file, false));
    EXPECT_EQ(0x101u, media.fileHeader.contentsFlags);
    EXPECT_EQ(2u, media.fileHeader.frameCount);
    EXPECT_EQ(65u, Get32(Bytes(media.soundInfo, media.soundInfo + 40), 28));
    const std::vector<StreamChunk> chunks = StreamChunks(media);
    const char *ids[] = {"SoundStm", "ImageFrm", "SoundStm", "DiffeFrm", "SoundStm"};
    // The zeros in the frame positions only keep the arrays aligned with ids; counts and key flags
    // are compared for sound packets alone.
    const uint32_t counts[] = {50, 0, 10, 0, 5};
    // The packet placed before a key frame's chunk carries the key flag.
    const int keys[] = {1, 0, 0, 0, 0};
    ASSERT_EQ(5u, chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        EXPECT_EQ(ids[i], chunks[i].id) << i;
        if (chunks[i].id == "SoundStm")
        {
            EXPECT_EQ(counts[i], Get32(chunks[i].body, 4)) << i;
            EXPECT_EQ(keys[i], chunks[i].body[1]) << i;
        }
    }
}

TEST(MediaFileWriter, SoundWithoutEncoderFactoryIsRefused)
{
    uint8_t info[40];
    SoundInfo(info);
    KSystem::KSmartBuffer file;
    KGLMediaFileWriter writer;
    ASSERT_EQ(0, writer.Open(&file, KGLMediaFileWriter::descriptionSound, false));
    ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
    ASSERT_EQ(0, writer.WriteSoundInfo(info));
    ASSERT_EQ(0, writer.EndHeader());
    // The missing factory shows up only here, since the header calls accept the sound information.
    // After the refusal the writer is in stateOpen, not in a stream.
    EXPECT_EQ(1, writer.BeginStream());
    EXPECT_EQ(KGLMediaFileWriter::stateOpen, writer.state);
}

TEST(MediaFileWriter, LegacyHeaderReaderReadsTheWritersHeaders)
{
    KSystem::KSmartBuffer file;
    {
        KGLMediaFileWriter writer;
        ASSERT_EQ(0, writer.Open(&file, 0, false));
        ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
        ASSERT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(8, -8, 3, formatRGB, 32, qdiArchitectureGamma)));
        ASSERT_EQ(0, writer.WriteCopyright(L"(c) Qorda", -1));
        ASSERT_EQ(0, writer.WriteDescription(L"#hot-spot\r\n1,2\r\n"));
        // Both entries show frame 0, the only one in the file. Their durations of 40 and 60 add up
        // to the 100 passed to EndStream.
        const Qorda::KGLMediaSequenceEntry entries[2] = {{0, 40}, {0, 60}};
        ASSERT_EQ(0, writer.WriteSequence(entries, 2));
        ASSERT_EQ(0, writer.EndHeader());
        ASSERT_EQ(0, writer.BeginStream());
        KGLImage a;
        Paint(a, 8, 8, 4);
        ASSERT_EQ(0, writer.WriteImageFrame(&a));
        ASSERT_EQ(0, writer.EndStream(100));
    }
    Bytes bytes = Contents(file);
    NMemoryFile memory;
    memory.Attach(bytes.data(), bytes.size());
    QDIFile qdi;
    ASSERT_EQ(0u, static_cast<uint32_t>(qdi.Open(&memory, 3)));
    EXPECT_EQ(0xB5u, qdi.GetSectionFlags() & 0xB5u);
    EXPECT_EQ(0x00020100u, qdi.GetQDIFileHeader().GetVersion());
    uint32_t count = 0;
    ASSERT_NE(nullptr, qdi.SequenceRecords(&count));
    EXPECT_EQ(2u, count);
    QDIFile::NTagList tags;
    tags.ParseText(qdi.GetDescriptionText());
    // Starting from zero makes a hot spot that is not found fail the checks for 1 and 2.
    int32_t x = 0, y = 0;
    tags.ReadHotSpot(x, y);
    EXPECT_EQ(1, x);
    EXPECT_EQ(2, y);
}

namespace {

// Opens a movie of w x h RGB frames coded lossy with the parameters of
// preset level and starts its stream (key-frame interval and cadence as
// given).
void BeginLossyStream(KGLMediaFileWriter &writer, KSystem::KSmartBuffer &file, int w, int h, int level,
                      uint32_t keyInterval, uint32_t cadence)
{
    // Starts out as a lossless header and goes through LoadPreset before WriteImageInfo stores it,
    // so the preset has to be loaded first. No sound information is written although the file is
    // opened as a movie.
    QDIImageInfo info = QDILosslessHeader(w, -h, 3, formatRGB, 32, qdiArchitectureGamma);
    Qorda::KGLImageEncoder::Parameters p;
    p.SetDefault();
    p.LoadPreset(level, info);
    writer.SetImageEncodeParameters(p);
    ASSERT_EQ(0, writer.Open(&file, KGLMediaFileWriter::descriptionMovie, false));
    ASSERT_EQ(0, writer.BeginHeader(keyInterval, 0, cadence));
    ASSERT_EQ(0, writer.WriteImageInfo(info));
    ASSERT_EQ(0, writer.EndHeader());
    ASSERT_EQ(0, writer.BeginStream());
}

} // namespace

TEST(MediaFileWriter, LossyScheduleHoldsFramesBack)
{
    // Interval 6, cadence 3: frame 0 key, 1 and 2 held back and written
    // before frame 3, 4 held back; at the end frame 5 (held) becomes a key
    // frame with frame 4 written before it.
    const int w = 32, h = 32;
    std::vector<KGLImage> frames(6);
    for (int f = 0; f < 6; ++f)
        Paint(frames[f], w, h, 7 + (f & 1));
    KSystem::KSmartBuffer file;
    {
        KGLMediaFileWriter writer;
        BeginLossyStream(writer, file, w, h, 0, 6, 3);
        // The assertions inside the helper return only from the helper, so the test has to stop
        // itself when the stream could not be started.
        if (HasFatalFailure())
            return;
        for (int f = 0; f < 6; ++f)
        {
            ASSERT_EQ(0, writer.WriteImageFrame(&frames[f])) << f;
            // The expected queue sizes for frames 0 to 5 are 0, 1, 2, 0, 1, 2: frame 3 empties the
            // queue, while frames 4 and 5 are still waiting when EndStream is called.
            EXPECT_EQ(f == 1 || f == 4 ? 1u : f == 2 || f == 5 ? 2u : 0u, writer.heldBackImages.size()) << f;
        }
        ASSERT_EQ(0, writer.EndStream(600));
    }
    KGLMediaFile media;
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, media.Open(&file, false));
    EXPECT_EQ(6u, media.fileHeader.frameCount);
    const std::vector<StreamChunk> chunks = StreamChunks(media);
    ASSERT_EQ(6u, chunks.size());
    EXPECT_EQ("ImageFrm", chunks[0].id);
    EXPECT_EQ("DiffeFrm", chunks[1].id);
    EXPECT_EQ("DiffeFrm", chunks[2].id);
    EXPECT_EQ("DiffeFrm", chunks[4].id);
    EXPECT_EQ("ImageFrm", chunks[5].id);
    // The closing key frame decodes on its own.
    Qorda::KGLImageDecoder decoder;
    ASSERT_EQ(0, decoder.Initialize(media.imageInfo));
    const KGLImageInfo dest = QDIDestination(w, h, formatRGB, 32);
    Bytes pixels(w * h * 4, 0);
    // The buffer holds zeros and the difference flag is absent, so this succeeds without any
    // earlier frame having been decoded.
    ASSERT_EQ(0, QDIDecode(decoder, chunks[5].body, dest, pixels.data(), qdiDecodeInvertRows | qdiDecodeNoHalfPel));
}

TEST(MediaFileWriter, LossyReferenceIsTheDecodedFrame)
{
    // Cadence 1: every frame after the first is coded against the one
    // before; the writer's reference is what a reader decodes, unchanged.
    const int w = 48, h = 32;
    KGLImage a, b;
    Paint(a, w, h, 11);
    Paint(b, w, h, 11);
    ASSERT_EQ(0, b.SetPixelColor(5, 5, 0xFF000000u));
    KSystem::KSmartBuffer file;
    KGLMediaFileWriter writer;
    BeginLossyStream(writer, file, w, h, 1, 0, 1);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(0, writer.WriteImageFrame(&a));
    ASSERT_EQ(0, writer.WriteImageFrame(&b));
    // Taken while the stream is still open, right after frame b, so it is the picture that the
    // next frame would be coded against.
    const Bytes reference = Pixels(*writer.referenceImage);
    ASSERT_EQ(0, writer.EndStream(66));

    KGLMediaFile media;
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(0, media.Open(&file, false));
    const std::vector<StreamChunk> chunks = StreamChunks(media);
    ASSERT_EQ(2u, chunks.size());
    EXPECT_EQ("DiffeFrm", chunks[1].id);
    Qorda::KGLImageDecoder decoder;
    ASSERT_EQ(0, decoder.Initialize(media.imageInfo));
    const KGLImageInfo dest = QDIDestination(w, h, formatRGB, 32);
    Bytes pixels(w * h * 4, 0);
    for (const StreamChunk &chunk : chunks)
    {
        const uint32_t flags = chunk.id == "DiffeFrm" ? qdiDecodeInvertRows | qdiDecodeDifference : qdiDecodeInvertRows;
        ASSERT_EQ(0, QDIDecode(decoder, chunk.body, dest, pixels.data(), flags));
    }
    // The comparison is byte for byte. If the reference differed from the reader's picture even
    // slightly, the error would carry over into each following difference frame.
    EXPECT_EQ(reference, pixels);
}

namespace {

// Makes the inherited EncodeQueuedFrames public so the test can run the queue directly; it adds no
// state or behaviour.
class QueueWriter : public KGLMediaFileWriter
{
public:
    using KGLMediaFileWriter::EncodeQueuedFrames;
};

} // namespace

TEST(MediaFileWriter, QueuedFramesStopAtTheFirstThatFails)
{
    // Interval 6, cadence 3: frames 1 and 2 are held back after the key
    // frame.  The first of them cannot be locked: the queue ends there with
    // 1, and the second is not coded either.
    const int w = 32, h = 32;
    std::vector<KGLImage> frames(3);
    for (int f = 0; f < 3; ++f)
        Paint(frames[f], w, h, 3 + f);
    KSystem::KSmartBuffer file;
    QueueWriter writer;
    BeginLossyStream(writer, file, w, h, 0, 6, 3);
    if (HasFatalFailure())
        return;
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(0, writer.WriteImageFrame(&frames[f])) << f;
    ASSERT_EQ(2u, writer.heldBackImages.size());
    // The queue holds owning raw pointers, so the old image is deleted and its replacement comes
    // from new. A KGLImage without CreateImage has no pixels, which is what makes the lock fail.
    delete writer.heldBackImages[0];
    writer.heldBackImages[0] = new KGLImage();
    const uint64_t length = file.GetLength();
    EXPECT_EQ(1, writer.EncodeQueuedFrames());
    // An unchanged length shows that neither the failing frame nor the intact one behind it
    // produced a chunk.
    EXPECT_EQ(length, file.GetLength()) << "nothing may be coded after the failing frame";
    // The queue is emptied even on failure, so EndStream has no held frames left to code and still
    // answers 0.
    EXPECT_TRUE(writer.heldBackImages.empty());
    EXPECT_EQ(0, writer.EndStream(300));
}
