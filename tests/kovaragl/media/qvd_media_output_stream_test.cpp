// QMA sound files and QVD movies written through the output streams, read
// back through the container, the QMA decoder and the QVD input stream.
#include "common/kovaragl/media/kgl_qvd_media_output_stream.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_codec_kernels.h"
#include "common/kovaragl/media/kgl_qma_audio_decoder.h"
#include "common/kovaragl/media/kgl_qvd_media_stream.h"
#include "tests/support/kovaragl/qma_file_helpers.h"
#include "tests/support/kovaragl/qvd_movie_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

typedef std::vector<uint8_t> Bytes;

const KGLSoundFormat kMono22 = {KGLSoundFormat::formatPCM, 22050, 1, 16};

// Interleaved samples of a sine with amplitude 8000, where channel c runs at c + 1 times the base
// frequency, so swapped channels would not match. The level halves for the second 1500 of every
// 3000 frames, so the coder also meets changes in loudness. In stereo, frame 2 of channel 1 lands
// at index 2 * 2 + 1 = 5.
std::vector<int16_t> Tone(uint32_t frames, uint32_t channels)
{
    std::vector<int16_t> pcm(size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            pcm[size_t(i) * channels + c] =
                static_cast<int16_t>(8000.0 * std::sin(0.013 * i * (c + 1)) * (i % 3000 < 1500 ? 1.0 : 0.5));
    return pcm;
}

// Signal-to-noise ratio in decibels. The loop runs over the reference length and indexes both
// vectors, so callers must first assert that the sizes are equal. An exact match would divide by
// zero and is given as 200 dB instead.
double Snr(const std::vector<int16_t> &reference, const std::vector<int16_t> &decoded)
{
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < reference.size(); ++i)
    {
        signal += double(reference[i]) * reference[i];
        const double e = double(reference[i]) - decoded[i];
        error += e * e;
    }
    return error == 0.0 ? 200.0 : 10.0 * std::log10(signal / error);
}

// Over the three colour bytes of 32-bit pixels.
double Psnr(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    // Pictures of different size, or empty ones, score 0 dB, so they fail a quality floor instead
    // of being read out of range or dividing by zero.
    if (a.size() != b.size() || a.empty())
        return 0.0;
    double error = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        for (int shift = 0; shift < 24; shift += 8)
        {
            // The shifts 0, 8 and 16 pick the three low bytes. The top byte is left out, so the
            // mean below divides by three values a pixel.
            const double d = double((a[i] >> shift) & 0xFF) - double((b[i] >> shift) & 0xFF);
            error += d * d;
        }
    const double mean = error / (3.0 * a.size());
    return mean == 0.0 ? 200.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

Bytes FileBytes(KSystem::KSmartBuffer &file)
{
    Bytes bytes(static_cast<size_t>(file.GetLength()));
    // ReadAt names its offset, so the position the writer left behind does not matter. An empty
    // vector may have no storage to read into, hence the check.
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// The header records of a written file.
struct Records
{
    // The presence flags of the container. They stay 0 when the file could not be opened.
    uint32_t present = 0;
    Qorda::KGLMediaFileHeader header;
    QDIImageInfo image;
    QMASoundInfo sound;
    std::wstring description;
};

// Parses the headers from a private memory copy. The copy must be rewound after the write, and it
// is declared before the media file so that it outlives it. A file that does not open gives
// default records, which the callers' expectations then reject.
Records ReadRecords(const Bytes &bytes)
{
    Records records;
    KSystem::KSmartBuffer file;
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    Qorda::KGLMediaFile media;
    if (media.Open(&file, false) != 0)
        return records;
    records.present = media.flagsPresent;
    records.header = media.fileHeader;
    records.image = media.imageInfo;
    // The sound record is read without looking at the flags, so whether the file really has one
    // must be judged from the presence flags, not from these fields.
    records.sound.Read(media.soundInfo);
    if (media.description.GetLength() != 0)
        records.description = media.description.GetBuffer();
    return records;
}

// Decodes a whole sound file to interleaved samples. Any failure returns an empty vector, which
// the callers catch by comparing sizes before they measure quality.
std::vector<int16_t> DecodeSoundFile(const Bytes &bytes, KGLMediaOptionalInfo *pInfo = nullptr)
{
    std::vector<int16_t> pcm;
    KGLQMAAudioDecoder *pDecoder = new KGLQMAAudioDecoder();
    if (pDecoder->OpenFile(QVDTest::MemoryFile(bytes), true) != 0)
    {
        // Until the stream below takes it over, the decoder belongs to this function, so only this
        // early return deletes it by hand.
        delete pDecoder;
        return pcm;
    }
    KGLAudioDecoderStream stream(pDecoder, true);
    KGLSoundFormat format;
    if (stream.GetAudioFormat(&format) != 0)
        return pcm;
    if (pInfo != nullptr)
        stream.GetAudioOptinalInfo(pInfo);
    std::vector<int16_t> buffer(4096 * format.channels);
    // ReadAudio counts frames, not single samples, so both the buffer and the copied range are
    // scaled by the channel count: 4096 stereo frames are 8192 samples. A return of 0 ends the
    // loop.
    while (uint32_t n = stream.ReadAudio(buffer.data(), 4096))
        pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + size_t(n) * format.channels);
    return pcm;
}

// The frame as a 24-bit RGB picture with its number painted as the movie
// helpers paint it, so that the stream has to convert it.
struct Frame24
{
    KGLImageInfo info;
    std::vector<uint8_t> pixels;
};

Frame24 NumberFrame24(int32_t width, int32_t height, uint32_t n)
{
    KGLImage image;
    QVDTest::PaintNumber(image, width, height, n);
    const std::vector<uint32_t> words = QVDTest::Pixels(&image);
    Frame24 frame;
    frame.info.format = formatRGB;
    frame.info.depth = 24;
    frame.info.width = width;
    frame.info.height = height;
    frame.info.pitchPixel = 3;
    // A pitch wider than the line, which the conversion must honour.
    frame.info.pitchLine = width * 3 + 5;
    // The five spare bytes at the end of each line hold 0xCD. For a width of 32 a line takes 32 *
    // 3 + 5 = 101 bytes, so a conversion that assumed 96 would slip five bytes further with every
    // line and miss the painted number.
    frame.pixels.assign(size_t(frame.info.pitchLine) * height, 0xCD);
    // Byte b of a pixel takes bits 8 * b and up of the 32-bit word, lowest first. The top byte has
    // no place in 24 bits and is dropped.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int b = 0; b < 3; ++b)
                frame.pixels[size_t(y) * frame.info.pitchLine + x * 3 + b] =
                    static_cast<uint8_t>(words[size_t(y) * width + x] >> (8 * b));
    return frame;
}

// Lines are packed without padding, 64 pixels giving 256 bytes, so the same description fits a
// plain vector of 32-bit words when frames are read back into one.
KGLImageInfo Info32(int32_t width, int32_t height)
{
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 32;
    info.width = width;
    info.height = height;
    info.pitchPixel = 4;
    info.pitchLine = width * 4;
    return info;
}

// The start-up's transform tables, which the sound coder needs.
class QMAAudioOutputStream : public testing::Test
{
protected:
    // GoogleTest calls this once before the first test of a suite. The movie fixture below
    // inherits it, so its suite has the tables as well, even when run alone.
    static void SetUpTestSuite() { qordaInitializeTransformTables(); }
};
class QVDMediaOutputStream : public QMAAudioOutputStream
{};

} // namespace

TEST_F(QMAAudioOutputStream, DurationTotalAndLeadPacketsOfTheWrittenFile)
{
    const std::vector<int16_t> pcm = Tone(44100, 1);
    // The file is declared outside the block and lent to the stream, so it is still there to be
    // read after the stream is gone.
    KSystem::KSmartBuffer file;
    {
        KGLQMAAudioOutputStream stream;
        ASSERT_EQ(0, stream.Open(&file, false));
        // The length of -1 announces no total, so the 44100 checked further down has to come from
        // the samples actually written.
        ASSERT_EQ(0, stream.PrepareAudio(&kMono22, -1, nullptr));
        EXPECT_EQ(1, stream.PrepareAudio(&kMono22, -1, nullptr)) << "a begun stream";
        // 44 calls of 1000 samples and one of 100: one packet each.
        for (uint32_t at = 0; at < 44100; at += 1000)
        {
            const uint32_t n = std::min<uint32_t>(1000, 44100 - at);
            ASSERT_EQ(n, stream.WriteAudio(pcm.data() + at, n));
        }
        EXPECT_EQ(44100u, stream.GetSamplesWritten());
        ASSERT_EQ(0, stream.Close());
    }
    const Bytes bytes = FileBytes(file);
    const Records records = ReadRecords(bytes);
    // 44100 samples at 22050 a second last two seconds, and the header counts in milliseconds.
    EXPECT_EQ(2000u, records.header.totalTime);
    EXPECT_EQ(44100u, records.sound.totalSampleCount);
    EXPECT_EQ(22050u, records.sound.sampleRate);
    EXPECT_EQ(kQMALappedTransform, records.sound.transformation);
    EXPECT_EQ(0u, records.present & Qorda::KGLMediaFile::presentDescription);
    const std::vector<QMATest::Packet> packets = QMATest::ReadPackets(bytes);
    ASSERT_EQ(45u, packets.size());
    for (size_t i = 0; i < packets.size(); ++i)
    {
        // Packets 0, 16 and 32 are lead packets. The last one, index 44, holds the remaining 44100
        // - 44 * 1000 = 100 samples.
        EXPECT_EQ(i % 16 == 0, packets[i].header.IsLead()) << i;
        EXPECT_EQ(i == 44 ? 100u : 1000u, packets[i].header.sampleCount) << i;
    }
    const std::vector<int16_t> decoded = DecodeSoundFile(bytes);
    ASSERT_EQ(pcm.size(), decoded.size());
    // Preset 4's floor for a tone is above 26 dB.
    EXPECT_GT(Snr(pcm, decoded), 24.0);
}

TEST_F(QMAAudioOutputStream, OptionalInformationBecomesTagsTheDecoderReadsBack)
{
    KGLMediaOptionalInfo info;
    info.m_nFlags = KGLMediaOptionalInfo::flagLoopStart | KGLMediaOptionalInfo::flagLoopEnd |
                    KGLMediaOptionalInfo::flagTitle | KGLMediaOptionalInfo::flagVocalPlayer |
                    KGLMediaOptionalInfo::flagComposer | KGLMediaOptionalInfo::flagArranger;
    info.m_nLoopStart = 1200;
    info.m_nLoopEnd = 7000;
    info.m_strTitle.AppendText(L"夜の曲");
    info.m_strPlayer.AppendText(L"Singer");
    // The leading # is the hard case: it has to be doubled in the description text and come back
    // single from the decoder.
    info.m_strComposer.AppendText(L"#Composer");
    info.m_strArranger.AppendText(L"Arranger");
    const KGLSoundFormat stereo = {KGLSoundFormat::formatPCM, 44100, 2, 16};
    const std::vector<int16_t> pcm = Tone(8000, 2);
    KSystem::KSmartBuffer file;
    {
        KGLQMAAudioOutputStream stream;
        ASSERT_EQ(0, stream.Open(&file, false));
        // The total is in frames: 8000 here, although the stereo buffer holds 16000 samples.
        ASSERT_EQ(0, stream.PrepareAudio(&stereo, 8000, &info));
        // Close is not called. Leaving the block destroys the stream, and that alone must complete
        // the file that is read next.
        ASSERT_EQ(8000u, stream.WriteAudio(pcm.data(), 8000));
    }
    const Bytes bytes = FileBytes(file);
    const Records records = ReadRecords(bytes);
    EXPECT_EQ(std::wstring(L"\xFEFF#rewind-point\r\n1200\r\n#end-loop-point\r\n7000\r\n#title\r\n夜の曲\r\n"
                           L"#vocal-player\r\nSinger\r\n#composer\r\n##Composer\r\n#arranger\r\nArranger\r\n"),
              records.description);
    // Kept as preset 4 gives it to a record without channels.
    EXPECT_EQ(kQMALappedTransform, records.sound.transformation);
    KGLMediaOptionalInfo back;
    const std::vector<int16_t> decoded = DecodeSoundFile(bytes, &back);
    EXPECT_EQ(info.m_nFlags, back.m_nFlags);
    EXPECT_EQ(1200, back.m_nLoopStart);
    EXPECT_EQ(7000, back.m_nLoopEnd);
    // The description stores each text with a line end after it. These comparisons hold only if
    // the decoder takes that line end off again.
    EXPECT_TRUE(back.m_strTitle == info.m_strTitle);
    EXPECT_TRUE(back.m_strPlayer == info.m_strPlayer);
    EXPECT_TRUE(back.m_strComposer == info.m_strComposer);
    EXPECT_TRUE(back.m_strArranger == info.m_strArranger);
    ASSERT_EQ(pcm.size(), decoded.size());
    EXPECT_GT(Snr(pcm, decoded), 24.0);
}

// One call is split as 200000 = 3 * 65536 + 3392, giving four packets, while the call itself still
// reports all 200000 frames as taken.
TEST_F(QMAAudioOutputStream, LongWritesAreSplitIntoPacketsOfAtMost65536Frames)
{
    const std::vector<int16_t> pcm = Tone(200000, 1);
    KSystem::KSmartBuffer file;
    KGLQMAAudioOutputStream stream;
    ASSERT_EQ(0, stream.Open(&file, false));
    ASSERT_EQ(0, stream.PrepareAudio(&kMono22, 200000, nullptr));
    ASSERT_EQ(200000u, stream.WriteAudio(pcm.data(), 200000));
    // The stream is still in scope when the file is read, so it has to be closed explicitly here.
    ASSERT_EQ(0, stream.Close());
    const std::vector<QMATest::Packet> packets = QMATest::ReadPackets(FileBytes(file));
    ASSERT_EQ(4u, packets.size());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(i < 3 ? 65536u : 200000u - 3 * 65536u, packets[i].header.sampleCount);
    EXPECT_EQ(200000u, ReadRecords(FileBytes(file)).sound.totalSampleCount);
}

TEST_F(QMAAudioOutputStream, RefusalsLeaveNothingWritten)
{
    KGLQMAAudioOutputStream stream;
    int16_t samples[64] = {};
    // The order matters: these calls run before any file is attached, the two null opens must
    // attach nothing, and only then is a real file given so that the bad formats are what gets
    // refused.
    EXPECT_EQ(1, stream.PrepareAudio(&kMono22, -1, nullptr)) << "no file";
    EXPECT_EQ(0u, stream.WriteAudio(samples, 64));
    EXPECT_EQ(1, stream.Open(static_cast<KSystem::KFileInterface *>(nullptr), false));
    EXPECT_EQ(1, stream.Open(static_cast<const wchar_t *>(nullptr)));
    KSystem::KSmartBuffer file;
    ASSERT_EQ(0, stream.Open(&file, false));
    const KGLSoundFormat noFrequency = {KGLSoundFormat::formatPCM, 0, 1, 16};
    const KGLSoundFormat noChannels = {KGLSoundFormat::formatPCM, 22050, 0, 16};
    EXPECT_EQ(1, stream.PrepareAudio(&noFrequency, -1, nullptr));
    EXPECT_EQ(1, stream.PrepareAudio(&noChannels, -1, nullptr));
    EXPECT_EQ(1, stream.PrepareAudio(nullptr, -1, nullptr));
    EXPECT_FALSE(stream.IsBegun());
    EXPECT_EQ(0u, stream.WriteAudio(samples, 64));
    // Closing a stream that was opened but never begun counts as success, not as an error.
    EXPECT_EQ(0, stream.Close());
}

TEST_F(QMAAudioOutputStream, OpensAPathThroughTheOpenerChain)
{
    wchar_t folder[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    // The process id keeps parallel runs apart. GetTempPathW returns a path that ends in a
    // backslash, so none is added. The test never creates this folder, so opening the stream has
    // to. The file name also checks that characters outside ASCII survive.
    const std::wstring path =
        std::wstring(folder) + L"nolvix_qma_stream_" + std::to_wstring(::GetCurrentProcessId()) + L"\\サウンド.qma";
    const std::vector<int16_t> pcm = Tone(3000, 1);
    {
        // The block ends the stream, and so finishes the file, before the reader opens the same
        // path.
        KGLQMAAudioOutputStream stream;
        ASSERT_EQ(0, stream.Open(path.c_str()));
        ASSERT_EQ(0, stream.PrepareAudio(&kMono22, 3000, nullptr));
        ASSERT_EQ(3000u, stream.WriteAudio(pcm.data(), 3000));
    }
    KGLQMAAudioDecoder reader;
    ASSERT_EQ(0, reader.Open(path.c_str(), nullptr));
    EXPECT_EQ(3000, reader.GetTotalLength());
    // The reader has to let go of the file before it is deleted, and the folder can be removed
    // only once it is empty.
    reader.Close();
    ::DeleteFileW(path.c_str());
    ::RemoveDirectoryW(path.substr(0, path.rfind(L'\\')).c_str());
}

TEST_F(QVDMediaOutputStream, RateScaleAndDurationFromTheFrameCount)
{
    KSystem::KSmartBuffer file;
    KGLQVDMediaOutputStream stream;
    ASSERT_EQ(0, stream.Open(&file, false));
    const KGLImageInfo info = Info32(32, 16);
    ASSERT_EQ(0, stream.PrepareVideo(&info, 300, 10000, nullptr));
    // 300 frames in 10000 ms are 300 * 1000 / 10000, reduced to 30 over 1.
    EXPECT_EQ(30, stream.GetFrameRate());
    EXPECT_EQ(1, stream.GetFrameScale());
    const Frame24 frame = NumberFrame24(32, 16, 5);
    for (int f = 0; f < 90; ++f)
        ASSERT_EQ(0, stream.WriteFrame(&frame.info, frame.pixels.data())) << f;
    EXPECT_EQ(1, stream.PrepareVideo(&info, 300, 10000, nullptr)) << "a begun stream";
    ASSERT_EQ(0, stream.Close());
    const Records records = ReadRecords(FileBytes(file));
    // The time follows the frames written, not those announced: 90 frames at 30 a second are 3000
    // ms, not the 10000 given to PrepareVideo.
    EXPECT_EQ(3000u, records.header.totalTime);
    EXPECT_EQ(90u, records.header.frameCount);
    EXPECT_EQ(15u, records.header.keyFrameInterval);
    EXPECT_EQ(Qorda::KGLMediaFile::presentImageInfo,
              records.present & (Qorda::KGLMediaFile::presentImageInfo | Qorda::KGLMediaFile::presentSoundInfo));

    // Other frame rates reduce to lowest terms.
    const struct
    {
        // Rate over scale is frames * 1000 over duration, divided by the common factor: 1000/3000
        // becomes 1/3, while 24000/1001 is already in lowest terms. A duration of 0 is accepted,
        // and 10000/0 reduces to 1/0.
        int64_t frames, duration, rate, scale;
    } rates[] = {{30, 1000, 30, 1}, {1, 3000, 1, 3}, {24, 1001, 24000, 1001}, {10, 0, 1, 0}};
    for (const auto &r : rates)
    {
        // No file is opened: the rate is worked out by PrepareVideo alone.
        KGLQVDMediaOutputStream other;
        ASSERT_EQ(0, other.PrepareVideo(&info, r.frames, r.duration, nullptr));
        EXPECT_EQ(r.rate, other.GetFrameRate()) << r.frames << "/" << r.duration;
        EXPECT_EQ(r.scale, other.GetFrameScale()) << r.frames << "/" << r.duration;
    }
}

TEST_F(QVDMediaOutputStream, OnlyThePreparedFacesGetTheirRecords)
{
    const std::vector<int16_t> pcm = Tone(4000, 1);
    KSystem::KSmartBuffer soundOnly;
    {
        KGLQVDMediaOutputStream stream;
        ASSERT_EQ(0, stream.Open(&soundOnly, false));
        ASSERT_EQ(0, stream.PrepareAudio(&kMono22, -1, nullptr));
        EXPECT_FALSE(stream.IsBegun()) << "the movie begins at its first write";
        // This first write begins the movie with sound only, so the frame offered afterwards has
        // no stream to go to and is refused.
        ASSERT_EQ(4000u, stream.WriteAudio(pcm.data(), 4000));
        const Frame24 frame = NumberFrame24(16, 16, 1);
        EXPECT_EQ(1, stream.WriteFrame(&frame.info, frame.pixels.data())) << "no video was prepared";
    }
    const Records sound = ReadRecords(FileBytes(soundOnly));
    EXPECT_NE(0u, sound.present & Qorda::KGLMediaFile::presentSoundInfo);
    EXPECT_EQ(0u, sound.present & Qorda::KGLMediaFile::presentImageInfo);
    EXPECT_EQ(4000u, sound.sound.totalSampleCount);

    KSystem::KSmartBuffer framesOnly;
    {
        KGLQVDMediaOutputStream stream;
        ASSERT_EQ(0, stream.Open(&framesOnly, false));
        const KGLImageInfo info = Info32(16, 16);
        ASSERT_EQ(0, stream.PrepareVideo(&info, 4, 400, nullptr));
        // The mirror case. WriteAudio reports refusal as 0 samples taken, where WriteFrame returns
        // 1, and the refused call must not stop the frames that follow.
        EXPECT_EQ(0u, stream.WriteAudio(pcm.data(), 100)) << "no audio was prepared";
        const Frame24 frame = NumberFrame24(16, 16, 2);
        for (int f = 0; f < 4; ++f)
            ASSERT_EQ(0, stream.WriteFrame(&frame.info, frame.pixels.data()));
    }
    const Records frames = ReadRecords(FileBytes(framesOnly));
    EXPECT_EQ(0u, frames.present & Qorda::KGLMediaFile::presentSoundInfo);
    EXPECT_NE(0u, frames.present & Qorda::KGLMediaFile::presentImageInfo);
    // Four frames announced over 400 ms make 10 a second, so the four written last 400 ms again.
    EXPECT_EQ(400u, frames.header.totalTime);
}

TEST_F(QVDMediaOutputStream, ConvertedFramesAndSoundReadBackThroughTheMovieReader)
{
    const int32_t width = 64, height = 48;
    // 400 samples at 8000 a second last 50 ms, the same as one of 20 frames in 1000 ms, so sound
    // and picture end together.
    const uint32_t count = 20, perFrame = 400;
    const KGLSoundFormat format = {KGLSoundFormat::formatPCM, 8000, 1, 16};
    const std::vector<int16_t> pcm = Tone(count * perFrame, 1);
    KSystem::KSmartBuffer file;
    {
        KGLQVDMediaOutputStream stream;
        ASSERT_EQ(0, stream.Open(&file, false));
        const KGLImageInfo info = Info32(width, height);
        // Both faces are prepared before anything is written, because the first write begins the
        // movie and a begun stream refuses further preparation.
        ASSERT_EQ(0, stream.PrepareAudio(&format, count * perFrame, nullptr));
        ASSERT_EQ(0, stream.PrepareVideo(&info, count, 1000, nullptr));
        for (uint32_t f = 0; f < count; ++f)
        {
            ASSERT_EQ(perFrame, stream.WriteAudio(pcm.data() + f * perFrame, perFrame));
            const Frame24 frame = NumberFrame24(width, height, f);
            ASSERT_EQ(0, stream.WriteFrame(&frame.info, frame.pixels.data())) << f;
        }
        EXPECT_EQ(uint64_t(count), stream.GetFramesWritten());
        ASSERT_EQ(0, stream.Close());
    }
    const Bytes movie = FileBytes(file);
    // The frame's height as given: rows stored bottom-up, which the writer
    // codes and the reader turns upright.
    EXPECT_EQ(height, ReadRecords(movie).image.height);
    // Key frames every 15 frames of the stream order.
    std::vector<size_t> keys;
    // Counts key and difference frames in the order they are stored, so the index is a place in
    // the stream, not a display number.
    size_t frameIndex = 0;
    for (const QVDTest::StreamChunk &chunk : QVDTest::StreamChunks(movie))
    {
        if (chunk.id == "ImageFrm")
            keys.push_back(frameIndex);
        if (chunk.id == "ImageFrm" || chunk.id == "DiffeFrm")
            ++frameIndex;
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(0u, keys[0]);
    // Only the presence of index 15 is checked, since the writer may place key frames elsewhere
    // too.
    EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), 15u)) << "a key frame every 15";

    KGLQVDMediaInputStream reader;
    ASSERT_EQ(0, reader.Open(QVDTest::MemoryFile(movie)));
    EXPECT_EQ(uint64_t(count), reader.GetVideoLength());
    EXPECT_EQ(1000, reader.GetVideoDuration());
    KGLSoundFormat back;
    ASSERT_EQ(0, reader.GetAudioFormat(&back));
    EXPECT_EQ(8000u, back.frequency);
    std::vector<int16_t> sound;
    const KGLImageInfo dest = Info32(width, height);
    std::vector<uint32_t> pixels(size_t(width) * height);
    int16_t buffer[1000];
    for (uint32_t f = 0; f < count; ++f)
    {
        // The current image is checked before ReadFrame, which hands out that frame and moves on
        // to the next. The pixels compared below therefore still belong to frame f.
        EXPECT_EQ(int64_t(f), QVDTest::ReadNumber(reader.GetCurrentImage())) << f;
        ASSERT_EQ(0, reader.ReadFrame(&dest, pixels.data())) << f;
        // The floor of preset 1 on these hard-edged frames, about 2 dB
        // below what the media-file writer alone gives them (21.9 to 26.2).
        KGLImage painted;
        QVDTest::PaintNumber(painted, width, height, f);
        EXPECT_GT(Psnr(QVDTest::Pixels(&painted), pixels), 20.0) << f;
        // Takes whatever sound is available at this point; 0 means none for now, not the end of
        // the movie. With one channel, n frames are n samples, so buffer + n is the right end.
        while (uint32_t n = reader.ReadAudio(buffer, 1000))
            sound.insert(sound.end(), buffer, buffer + n);
    }
    // Collects any sound left after the last frame, without which the size check could come up
    // short.
    while (uint32_t n = reader.ReadAudio(buffer, 1000))
        sound.insert(sound.end(), buffer, buffer + n);
    ASSERT_EQ(pcm.size(), sound.size());
    EXPECT_GT(Snr(pcm, sound), 24.0);
}

TEST_F(QVDMediaOutputStream, RefusesFormatsThatWouldDivideByZero)
{
    KGLQVDMediaOutputStream stream;
    const KGLImageInfo info = Info32(16, 16);
    // A frame count must be positive, so both zero and a negative one are refused. A zero duration
    // is a different matter and is accepted in the rate test above.
    EXPECT_EQ(1, stream.PrepareVideo(&info, 0, 1000, nullptr));
    EXPECT_EQ(1, stream.PrepareVideo(&info, -5, 1000, nullptr));
    EXPECT_EQ(1, stream.PrepareVideo(nullptr, 10, 1000, nullptr));
    // A picture without width is refused even though its height and frame count are valid.
    const KGLImageInfo empty = Info32(0, 16);
    EXPECT_EQ(1, stream.PrepareVideo(&empty, 10, 1000, nullptr));
    const KGLSoundFormat noFrequency = {KGLSoundFormat::formatPCM, 0, 2, 16};
    const KGLSoundFormat noChannels = {KGLSoundFormat::formatPCM, 8000, 0, 16};
    EXPECT_EQ(1, stream.PrepareAudio(&noFrequency, -1, nullptr));
    EXPECT_EQ(1, stream.PrepareAudio(&noChannels, -1, nullptr));
    // Without a file nothing begins.
    ASSERT_EQ(0, stream.PrepareVideo(&info, 10, 1000, nullptr));
    const Frame24 frame = NumberFrame24(16, 16, 0);
    // The earlier refusals left the stream usable, so the valid preparation succeeded. The write
    // then has to begin the movie, which fails for want of a file, and asking for that directly
    // fails in the same way.
    EXPECT_EQ(1, stream.WriteFrame(&frame.info, frame.pixels.data()));
    EXPECT_EQ(1, stream.BeginStream());
    // The video face is found through the run-time class.
    NSLObject *pObject = static_cast<KGLAudioOutputStream *>(&stream);
    // The video face is a base of its own inside the object and may lie at another address than
    // the audio face. Comparing as void pointers keeps the compiler from adjusting either side, so
    // the test shows that DynamicCast returns the address of the video part itself.
    EXPECT_EQ(static_cast<void *>(static_cast<KGLVideoOutputStream *>(&stream)),
              pObject->DynamicCast(&KGLVideoOutputStream::m_RuntimeClass));
}
