// The AVI reader and the AVI frame decoder: files written by ffmpeg (raw
// video of 24 and 32 bits and cinepak, decoded by the platform's
// decompressor, each with PCM and two ADPCM sounds converted by the ACM)
// against ffmpeg's own decoding of them; the layouts of the fixture
// script's own writer (two RIFF segments, the video as stream 1, a second
// video stream, key frames, sound alone, top-down pictures); seeking;
// damaged and hostile files; a reader over an archive entry; and clips
// loaded as animated images.
#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "codec/kgl_archive_file.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/codec/kgl_archive_support.h"
#include "tests/support/kovaragl/avi_test_support.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_avi_image_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace avi_test;
using KovaraGL::KGLImageInfo;
using KovaraGL::KGLSoundFormat;
using KovaraGL::KGLWindowsAVIReader;

namespace {

// The largest difference of one channel of two pictures (-1 for other
// sizes).
int MaxDifference(const Bytes &a, const Bytes &b)
{
    // A size mismatch gives -1, not 0, so callers check both 0 <= difference and difference <=
    // tolerance. With the upper check alone, pictures of different sizes would pass as equal.
    if (a.size() != b.size())
        return -1;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// The same rule for samples. Two 16-bit samples can lie 65535 apart, which fits the int used for
// the difference.
int MaxDifference(const std::vector<int16_t> &a, const std::vector<int16_t> &b)
{
    if (a.size() != b.size())
        return -1;
    int most = 0;
    for (size_t i = 0; i < a.size(); ++i)
        most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// The frames of the fixture's clip as ffmpeg decodes them: one picture
// after another.
std::vector<Bytes> Split(const Bytes &all, size_t frameBytes)
{
    std::vector<Bytes> frames;
    // A tail shorter than one frame is dropped. frameBytes must be above 0, since the offset would
    // otherwise never advance.
    for (size_t at = 0; at + frameBytes <= all.size(); at += frameBytes)
        frames.push_back(Bytes(all.begin() + at, all.begin() + at + frameBytes));
    return frames;
}

// The offset at which the sound read agrees with the writer's sound, or -1.
int OffsetOf(const std::vector<int16_t> &read, int channels, int total)
{
    // Offsets are tried from the start of the sound, so the smallest one that fits is returned.
    for (int p = 0; p < total; ++p)
    {
        // Only the overlap is compared. With a total of 2400 mono samples and 1400 read, offset
        // 1000 compares all 1400, while offset 2300 would compare only 100. A match near the end
        // therefore proves little by itself, and the callers also check the length read. An empty
        // read has no overlap at any offset and gives -1.
        const size_t n = std::min(read.size(), static_cast<size_t>(total - p) * channels);
        if (n != 0 && Sound(static_cast<int>(n / channels), channels, p) ==
                          std::vector<int16_t>(read.begin(), read.begin() + (n / channels) * channels))
            return p;
    }
    return -1;
}

// One clip with what the reader must report and deliver for it. The bits are those of the picture
// handed out, so a cinepak clip counts as 24, and the sound holds interleaved 16-bit samples
// whatever format the file stores.
struct FfmpegCase
{
    const char *name;
    Bytes file;
    Bytes frames;
    uint32_t bits;
    bool compressedVideo;
    std::vector<int16_t> sound;
    uint32_t channels;
    bool compressedSound;
};

std::vector<FfmpegCase> FfmpegCases()
{
    using namespace avi_fixture;
    // The sound format has no bearing on the pictures, so the three clips of one video format
    // share one set of expected frames.
    const Bytes raw24 = FixtureBytes(kRaw24Frames), raw32 = FixtureBytes(kRaw32Frames),
                cinepak = FixtureBytes(kCinepakFrames);
    const std::vector<int16_t> pcm = FixtureSamples(kPcmSound), ms = FixtureSamples(kMsAdpcmSound);
    // ffmpeg's IMA ADPCM rounds its steps otherwise: the format's own
    // algorithm is the reference.
    const std::vector<int16_t> ima = FixtureSamples(kImaAdpcmSoundReference);
    // Three video formats times three sound formats. The IMA clips are the stereo ones, which also
    // exercises the interleaving and the counting by channel.
    return {
        {"raw24 pcm", FixtureBytes(kRaw24Pcm), raw24, 24, false, pcm, 1, false},
        {"raw24 ima", FixtureBytes(kRaw24ImaAdpcm), raw24, 24, false, ima, 2, true},
        {"raw24 ms", FixtureBytes(kRaw24MsAdpcm), raw24, 24, false, ms, 1, true},
        {"raw32 pcm", FixtureBytes(kRaw32Pcm), raw32, 32, false, pcm, 1, false},
        {"raw32 ima", FixtureBytes(kRaw32ImaAdpcm), raw32, 32, false, ima, 2, true},
        {"raw32 ms", FixtureBytes(kRaw32MsAdpcm), raw32, 32, false, ms, 1, true},
        {"cinepak pcm", FixtureBytes(kCinepakPcm), cinepak, 24, true, pcm, 1, false},
        {"cinepak ima", FixtureBytes(kCinepakImaAdpcm), cinepak, 24, true, ima, 2, true},
        {"cinepak ms", FixtureBytes(kCinepakMsAdpcm), cinepak, 24, true, ms, 1, true},
    };
}

// Measured once against the platform's cinepak decompressor: its colour
// conversion differs from ffmpeg's by one step.
const int kCinepakTolerance = 1;

TEST(AVIReaderTest, FfmpegFilesGiveFfmpegsFramesAndSound)
{
    for (const FfmpegCase &c : FfmpegCases())
    {
        SCOPED_TRACE(c.name);
        OpenedReader r(c.file);
        ASSERT_EQ(0, r.result);
        KGLImageInfo info;
        ASSERT_EQ(0, r.reader.GetImageFormat(&info));
        // The pixel format follows the depth: 32 bits carry alpha, 24 bits do not.
        EXPECT_EQ(c.bits == 32 ? KovaraGL::formatARGB : KovaraGL::formatRGB, info.format);
        EXPECT_EQ(c.bits, info.depth);
        EXPECT_EQ(avi_fixture::kWidth, info.width);
        EXPECT_EQ(avi_fixture::kHeight, info.height);
        EXPECT_EQ(c.compressedVideo, r.reader.HasDecompressor());
        EXPECT_EQ(uint64_t(avi_fixture::kFrames), r.reader.GetVideoLength());
        EXPECT_EQ(400, r.reader.GetVideoDuration());
        // The size of a frame is derived from the reference data, so it also tests the size of the
        // frames read: a padded or short frame makes MaxDifference return -1.
        const std::vector<Bytes> want = Split(c.frames, c.frames.size() / avi_fixture::kFrames);
        const std::vector<Bytes> got = ReadFrames(r.reader);
        ASSERT_EQ(want.size(), got.size());
        for (size_t f = 0; f < want.size(); ++f)
        {
            const int difference = MaxDifference(want[f], got[f]);
            // This catches the -1 for a frame of another size, which the upper bound below would
            // let through.
            EXPECT_LE(0, difference) << "frame " << f;
            EXPECT_LE(difference, c.compressedVideo ? kCinepakTolerance : 0) << "frame " << f;
        }
        // Past the last frame.
        std::vector<uint8_t> buffer(static_cast<size_t>(info.pitchLine) * info.height);
        // The end of the clip is reported as 1 by the read itself, and the buffer is sized from
        // the reader's own line pitch.
        EXPECT_EQ(1, r.reader.ReadFrame(&info, buffer.data()));

        KGLSoundFormat format = {};
        ASSERT_EQ(0, r.reader.GetAudioFormat(&format));
        // Compressed sound too is announced as 16-bit PCM: the format describes what ReadAudio
        // gives, not what the file stores.
        EXPECT_EQ(KGLSoundFormat::formatPCM, format.format);
        EXPECT_EQ(uint32_t(avi_fixture::kRate), format.frequency);
        EXPECT_EQ(c.channels, format.channels);
        EXPECT_EQ(16u, format.bitsPerSample);
        EXPECT_EQ(c.compressedSound, r.reader.IsConvertingAudio());
        const std::vector<int16_t> sound = ReadSound(r.reader);
        EXPECT_EQ(c.sound.size(), sound.size());
        if (c.channels == 2)
        {
            // The stereo samples are compared with the reference algorithm, but their number must
            // also equal that of ffmpeg's decoding.
            EXPECT_EQ(FixtureSamples(avi_fixture::kImaAdpcmSound).size(), sound.size()) << "ffmpeg's length";
        }
        const int difference = MaxDifference(c.sound, sound);
        EXPECT_LE(0, difference);
        // Sound converted by the ACM may be one step off, while PCM has to come through unchanged.
        EXPECT_LE(difference, c.compressedSound ? 1 : 0);
        // The length counts sample frames, not single values: 2000 interleaved stereo values are a
        // length of 1000.
        EXPECT_EQ(sound.size() / c.channels, r.reader.GetAudioLength());
    }
}

TEST(AVIReaderTest, ReadsOnAcrossTheAVIXSegment)
{
    OpenedReader r(FixtureBytes(avi_fixture::kTwoSegments));
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(2u, r.reader.GetRiffSegmentCount());
    // The main header counts the first segment's frames, the stream header
    // all of them.
    EXPECT_EQ(4u, r.reader.GetMainHeader().totalFrames);
    // The length must come from the count over both segments. Taking the main header's 4 would end
    // the clip at the segment border.
    EXPECT_EQ(8u, r.reader.GetVideoLength());
    // Width 30: 90 bytes a line padded to 92 in the file.
    const std::vector<Bytes> frames = ReadFrames(r.reader);
    ASSERT_EQ(8u, frames.size());
    for (int f = 0; f < 8; ++f)
        EXPECT_EQ(Picture(30, 4, f, 24), frames[f]) << "frame " << f;
    EXPECT_EQ(Sound(1600, 1), ReadSound(r.reader, 77));
}

TEST(AVIReaderTest, VideoAsStreamOneBehindTheSound)
{
    OpenedReader r(FixtureBytes(avi_fixture::kVideoStream1));
    ASSERT_EQ(0, r.result);
    ASSERT_TRUE(r.reader.HasVideo());
    ASSERT_TRUE(r.reader.HasAudio());
    // Frames and sound read in turn: each keeps its own place.
    KGLImageInfo info;
    ASSERT_EQ(0, r.reader.GetImageFormat(&info));
    std::vector<uint8_t> buffer(static_cast<size_t>(info.pitchLine) * info.height);
    // The piece holds 150 stereo sample frames, which are 300 values.
    std::vector<int16_t> sound, piece(150 * 2);
    for (int f = 0; f < 6; ++f)
    {
        ASSERT_EQ(0, r.reader.ReadFrame(&info, buffer.data())) << "frame " << f;
        EXPECT_EQ(Picture(8, 4, f, 24), Bytes(buffer.begin(), buffer.end())) << "frame " << f;
        // ReadAudio takes and returns sample frames, hence the factor 2 when the values are
        // appended. Six rounds of 150 take 900 of the 1200 sample frames, so sound is still left
        // when the video ends.
        const uint32_t n = r.reader.ReadAudio(piece.data(), 150);
        sound.insert(sound.end(), piece.begin(), piece.begin() + n * 2);
    }
    EXPECT_EQ(1, r.reader.ReadFrame(&info, buffer.data()));
    // The remaining 300 sample frames must still come after the video has hit its end, so running
    // through the frames may not discard sound that nobody has read yet.
    const std::vector<int16_t> rest = ReadSound(r.reader);
    sound.insert(sound.end(), rest.begin(), rest.end());
    EXPECT_EQ(Sound(1200, 2), sound);
}

TEST(AVIReaderTest, ASecondVideoStreamIsIgnored)
{
    OpenedReader r(FixtureBytes(avi_fixture::kTwoVideoStreams));
    ASSERT_EQ(0, r.result);
    // The header still counts all three streams. A chunk of the extra video stream taken by
    // mistake would show as a wrong frame count or a wrong picture below.
    EXPECT_EQ(3u, r.reader.GetMainHeader().streams);
    const std::vector<Bytes> frames = ReadFrames(r.reader);
    ASSERT_EQ(6u, frames.size());
    for (int f = 0; f < 6; ++f)
        EXPECT_EQ(Picture(8, 4, f, 24), frames[f]) << "frame " << f;
    EXPECT_EQ(Sound(1200, 1), ReadSound(r.reader));
}

TEST(AVIReaderTest, TopDownPicturesOf32BitsAreNotFlipped)
{
    OpenedReader r(FixtureBytes(avi_fixture::kTopDown32));
    ASSERT_EQ(0, r.result);
    KGLImageInfo info;
    ASSERT_EQ(0, r.reader.GetImageFormat(&info));
    EXPECT_EQ(KovaraGL::formatARGB, info.format);
    EXPECT_EQ(KovaraGL::formatFlagAlpha, info.format & KovaraGL::formatFlagAlpha);
    // The height is reported as a positive number although the picture is stored top-down.
    EXPECT_EQ(4, info.height);
    const std::vector<Bytes> frames = ReadFrames(r.reader);
    ASSERT_EQ(3u, frames.size());
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(Picture(6, 4, f, 32), frames[f]) << "frame " << f;
    // No sound: the audio face answers as empty.
    KGLSoundFormat format;
    EXPECT_EQ(1, r.reader.GetAudioFormat(&format));
    EXPECT_EQ(0u, r.reader.GetAudioLength());
    // A missing stream is not an error for ReadAudio, which gives 0 samples, whereas the format
    // query and the seek answer 1.
    int16_t sample[4];
    EXPECT_EQ(0u, r.reader.ReadAudio(sample, 1));
    EXPECT_EQ(1, r.reader.SeekAudio(0));
}

TEST(AVIReaderTest, SeekFrameThroughKeyFramesAndTheFrameTable)
{
    OpenedReader r(FixtureBytes(avi_fixture::kKeyFrames));
    ASSERT_EQ(0, r.result);
    KGLImageInfo info;
    ASSERT_EQ(0, r.reader.GetImageFormat(&info));
    std::vector<uint8_t> buffer(static_cast<size_t>(info.pitchLine) * info.height);
    // Reads the next frame and compares it with the picture drawn for nFrame. The read moves the
    // reader on by one, so a seek has to come before each check.
    auto frameAt = [&](int nFrame) {
        EXPECT_EQ(0, r.reader.ReadFrame(&info, buffer.data())) << "frame " << nFrame;
        return Bytes(buffer.begin(), buffer.end()) == Picture(8, 4, nFrame, 24);
    };
    // To the current frame: nothing moves.
    EXPECT_EQ(0, r.reader.SeekFrame(0));
    // The table fills only as far as the file has been scanned, so after opening it holds frame 0
    // alone.
    EXPECT_EQ(1u, r.reader.GetFrameTableLength());
    EXPECT_TRUE(frameAt(0));
    // Forward past the key frame 4: from it, decoding 5 on the way.
    EXPECT_EQ(0, r.reader.SeekFrame(6));
    // The seek stops in front of frame 6: that frame is the next to be read and has not been
    // consumed.
    EXPECT_EQ(6u, r.reader.GetCurrentFrame());
    EXPECT_TRUE(frameAt(6));
    // Back, to a frame that is no key frame, and to a key frame.
    EXPECT_EQ(0, r.reader.SeekFrame(2));
    EXPECT_TRUE(frameAt(2));
    EXPECT_EQ(0, r.reader.SeekFrame(8));
    EXPECT_TRUE(frameAt(8));
    EXPECT_EQ(0, r.reader.SeekFrame(11));
    EXPECT_TRUE(frameAt(11));
    EXPECT_EQ(1, r.reader.ReadFrame(&info, buffer.data()));
    // The end (12) is a place to stand; past it fails and keeps the table.
    EXPECT_EQ(0, r.reader.SeekFrame(3));
    EXPECT_EQ(0, r.reader.SeekFrame(12));
    EXPECT_EQ(1, r.reader.ReadFrame(&info, buffer.data()));
    EXPECT_EQ(1, r.reader.SeekFrame(40));
    // Twelve frames and the end position make 13 entries. The failed seek to 40 has neither added
    // to them nor cleared them.
    EXPECT_EQ(13u, r.reader.GetFrameTableLength());
    // The reader stays usable after a failed seek.
    EXPECT_EQ(0, r.reader.SeekFrame(1));
    EXPECT_TRUE(frameAt(1));
}

TEST(AVIReaderTest, SeekFrameWithoutAnIndexScansForward)
{
    Bytes file = FixtureBytes(avi_fixture::kKeyFrames);
    // An index that is not there: "idx1" renamed.
    const size_t at = FindChunk(file, "idx1");
    ASSERT_NE(0u, at);
    // Only the four letters change. The chunk keeps its size and place, so a scan steps over it
    // and the rest of the file stays where it was.
    std::memcpy(file.data() + at, "JUNK", 4);
    OpenedReader r(file);
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(0, r.reader.SeekFrame(9));
    // at() throws when no frame was read, so an empty result fails the test instead of reading
    // past the vector.
    EXPECT_EQ(Picture(8, 4, 9, 24), ReadFrames(r.reader, 1).at(0));
    // Going back without an index has to work as well, here from behind frame 9 to frame 4.
    EXPECT_EQ(0, r.reader.SeekFrame(4));
    EXPECT_EQ(Picture(8, 4, 4, 24), ReadFrames(r.reader, 1).at(0));
}

TEST(AVIReaderTest, SeekAudioNeverGivesSoundFromBeforeTheSeek)
{
    // With video: the sound resumes at the start of a frame's interval at
    // or before the sample (200 samples a frame), never with what was
    // queued before the seek.
    for (uint32_t target : {0u, 1000u, 1333u, 2399u, 5000u})
    {
        SCOPED_TRACE(target);
        OpenedReader r(FixtureBytes(avi_fixture::kKeyFrames));
        ASSERT_EQ(0, r.result);
        int16_t first[50];
        // Reading 50 samples first leaves the rest of the first interval queued. Were it kept over
        // the seek, the sound would go on at sample 50, which the check for a multiple of 200
        // rejects.
        ASSERT_EQ(50u, r.reader.ReadAudio(first, 50));
        ASSERT_EQ(0, r.reader.SeekAudio(target));
        const std::vector<int16_t> sound = ReadSound(r.reader);
        // A target past the end is not refused. At most the last interval of 200 samples may
        // follow.
        if (target >= 2400)
        {
            EXPECT_TRUE(sound.size() <= 200u);
            continue;
        }
        const int p = OffsetOf(sound, 1, 2400);
        ASSERT_LE(0, p);
        // From the place found the sound has to run to the end without a gap, which also makes the
        // match by OffsetOf conclusive.
        EXPECT_EQ(size_t(2400 - p), sound.size());
        EXPECT_LE(p, int(target));
        // The resumed sound may begin one interval earlier than the target's own. For 1333 both
        // 1200 and 1000 pass, 133 and 333 samples before it, but 800 would be 533 before and
        // fails.
        EXPECT_LT(int(target) - p, 400);
        EXPECT_EQ(0, p % 200);
    }
    // Sound alone: the chunks are scanned from the start.
    for (uint32_t target : {0u, 450u, 999u})
    {
        SCOPED_TRACE(target);
        OpenedReader r(FixtureBytes(avi_fixture::kSoundOnly));
        ASSERT_EQ(0, r.result);
        int16_t first[10];
        ASSERT_EQ(10u, r.reader.ReadAudio(first, 10));
        ASSERT_EQ(0, r.reader.SeekAudio(target));
        const std::vector<int16_t> sound = ReadSound(r.reader);
        const int p = OffsetOf(sound, 1, 1000);
        // Without video the place is exact: the start of the chunk that holds the target. The
        // integer division gives 0 for 0, 400 for 450 and 800 for 999.
        EXPECT_EQ(int(target) / 200 * 200, p);
        EXPECT_EQ(size_t(1000 - p), sound.size());
    }
}

TEST(AVIReaderTest, SoundAloneHasNoVideoFace)
{
    OpenedReader r(FixtureBytes(avi_fixture::kSoundOnly));
    ASSERT_EQ(0, r.result);
    KGLImageInfo info;
    EXPECT_EQ(1, r.reader.GetImageFormat(&info));
    uint8_t pixels[64];
    // The reader has filled in nothing, so a plausible 1 x 1 picture is described by hand: 3 bytes
    // a pixel, the line padded to 4. The refusal then comes from the missing video and not from
    // the description.
    info.width = info.height = 1;
    info.depth = 24;
    info.pitchPixel = 3;
    info.pitchLine = 4;
    EXPECT_EQ(1, r.reader.ReadFrame(&info, pixels));
    EXPECT_EQ(1, r.reader.SeekFrame(3));
    EXPECT_EQ(0u, r.reader.GetVideoLength());
    EXPECT_EQ(1000u, r.reader.GetAudioLength());
    EXPECT_EQ(Sound(1000, 1), ReadSound(r.reader, 1));
    // A rate of 0 drops the only stream: nothing divides by it.
    Bytes zeroRate = FixtureBytes(avi_fixture::kSoundOnly);
    // FindChunk gives the place of the four letters. Eight bytes of chunk header and four bytes
    // into the sound format lies the sample rate.
    Put32(zeroRate, FindChunk(zeroRate, "strf") + 8 + 4, 0);
    OpenedReader silent(zeroRate);
    // Losing its only stream does not make the file fail to open. The reader is then open but
    // empty.
    ASSERT_EQ(0, silent.result);
    EXPECT_FALSE(silent.reader.HasAudio());
    KGLSoundFormat format;
    EXPECT_EQ(1, silent.reader.GetAudioFormat(&format));
    EXPECT_EQ(1, silent.reader.SeekAudio(10));
    int16_t sample[2];
    EXPECT_EQ(0u, silent.reader.ReadAudio(sample, 1));
}

TEST(AVIReaderTest, TheVideoCastGivesTheVideoFace)
{
    OpenedReader r(FixtureBytes(avi_fixture::kVideoStream1));
    ASSERT_EQ(0, r.result);
    KGLWindowsAVIReader *pReader = &r.reader;
    KovaraGL::KGLAudioInputStream *pAudio = pReader;
    EXPECT_TRUE(pAudio->IsKindOf(&KovaraGL::KGLAudioInputStream::m_RuntimeClass));
    // The audio face must know of the video face although neither class derives from the other.
    // Only the reader joins them.
    EXPECT_TRUE(pAudio->IsKindOf(&KovaraGL::KGLVideoInputStream::m_RuntimeClass));
    void *pVideo = pAudio->DynamicCast(&KovaraGL::KGLVideoInputStream::m_RuntimeClass);
    // The two faces are separate base objects of the reader, usually at different addresses.
    // DynamicCast returns a bare void pointer, so it has to be adjusted to the video face already,
    // or calls through it would use the wrong function table.
    EXPECT_EQ(static_cast<void *>(static_cast<KovaraGL::KGLVideoInputStream *>(pReader)), pVideo);
    ASSERT_NE(nullptr, pVideo);
    auto *pVideoFace = static_cast<KovaraGL::KGLVideoInputStream *>(pVideo);
    EXPECT_EQ(Picture(8, 4, 0, 24), ReadFrames(*pVideoFace, 1).at(0));
    // The way back must give the audio face's own address by the same rule.
    EXPECT_EQ(static_cast<void *>(pAudio), pVideoFace->DynamicCast(&KovaraGL::KGLAudioInputStream::m_RuntimeClass));
    KGLSoundFormat format;
    EXPECT_EQ(0, pAudio->GetAudioFormat(&format));
    EXPECT_EQ(2u, format.channels);
}

TEST(AVIReaderTest, AnArchiveEntryReadsAsAPlainFile)
{
    const Bytes clip = FixtureBytes(avi_fixture::kRaw24ImaAdpcm);
    // The store is declared before both archives and so outlives them: the first writes into it,
    // the second reads from it.
    codec_test::MemoryFileInterface store;
    {
        Qorda::KGLArchiveFile archive;
        Qorda::KGLArchiveFile::Directory root;
        // AddEntry reports success with any value from 0 up, unlike the calls below, which must
        // return exactly 0.
        ASSERT_LE(0, root.AddEntry("clip.avi", CodecTest::Info(0, Qorda::KGLArchiveFile::encodingQordaCode), nullptr));
        ASSERT_EQ(0, archive.Open(&store, false, CodecTest::kCreateArchive, &root));
        ASSERT_EQ(0, archive.OpenEntry(L"clip.avi", L"", 0));
        ASSERT_EQ(clip.size(), archive.Write(clip.data(), static_cast<uint32_t>(clip.size())));
        ASSERT_EQ(0, archive.CloseEntry());
        ASSERT_EQ(0, archive.Close());
    }
    // Writing has moved the store's position, and the second archive has to read from the
    // beginning.
    store.m_nPosition = 0;
    Qorda::KGLArchiveFile archive;
    ASSERT_EQ(0, archive.Open(&store, false, KSystem::KFileOpener::openRead, nullptr));
    KSystem::KFileInterface *pEntry = archive.OpenFile(L"clip.avi", KSystem::KFileOpener::openRead);
    ASSERT_NE(nullptr, pEntry);
    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(pEntry, true));
    OpenedReader plain(clip);
    ASSERT_EQ(0, plain.result);
    // Comparing with a reader over the bare bytes shows that reading through the archive changes
    // neither pictures nor sound.
    EXPECT_EQ(ReadFrames(plain.reader), ReadFrames(reader));
    EXPECT_EQ(ReadSound(plain.reader), ReadSound(reader));
    // Closed while the archive and the store still exist, since the entry gets its bytes through
    // them.
    reader.Close();
}

TEST(AVIReaderTest, FilesThatAreNoAVIFail)
{
    const Bytes good = FixtureBytes(avi_fixture::kRaw24Pcm);
    // Eleven bytes are one short of the RIFF header of id, size and form type, four bytes each.
    Bytes riffx = good, wave = good, noHeaderList = good, noMovi = good, tiny(good.begin(), good.begin() + 11);
    std::memcpy(riffx.data(), "RIFX", 4);
    std::memcpy(wave.data() + 8, "WAVE", 4);
    // Renaming the list's type leaves all sizes intact, so the list is stepped over and found to
    // be missing, not misread.
    std::memcpy(noHeaderList.data() + FindChunk(good, "hdrl"), "hdrx", 4);
    std::memcpy(noMovi.data() + FindChunk(good, "movi"), "movx", 4);
    // A RIFF size below 4 would step the scan backwards.
    Bytes small = good;
    Put32(small, 4, 2);
    // Each file must fail to open with 1, and the reader must still answer queries afterwards as
    // an empty one.
    for (const Bytes &file : {Bytes(), tiny, riffx, wave, noHeaderList, noMovi, small})
    {
        OpenedReader r(file);
        EXPECT_EQ(1, r.result);
        KGLImageInfo info;
        EXPECT_EQ(1, r.reader.GetImageFormat(&info));
        EXPECT_EQ(0u, r.reader.GetVideoLength());
    }
}

TEST(AVIReaderTest, HostileSizesAreBoundedOrDropTheStream)
{
    const Bytes base = FixtureBytes(avi_fixture::kVideoStream1);
    // The video stream is stream 1: its "strf" is the second one.
    const size_t videoFormat = FindChunk(base, "strf", 1);
    // FindChunk answers 0 for nothing found. No real match can lie there, as the file begins with
    // its RIFF id.
    ASSERT_NE(0u, videoFormat);
    struct Case
    {
        const char *name;
        Bytes file;
        bool video;
        bool audio;
    };
    std::vector<Case> cases;
    Bytes shortFormat = base;
    // Four bytes past the id is the chunk's size. Eight bytes cannot hold the 40-byte bitmap
    // header, so the video is dropped and the sound stays.
    Put32(shortFormat, videoFormat + 4, 8);
    cases.push_back({"8-byte video strf", shortFormat, false, true});
    Bytes wide = base;
    // Eight bytes of chunk header and 4 into the bitmap header is the width, and 4 further on, as
    // used for the next case, the height.
    Put32(wide, videoFormat + 12, 100000);
    cases.push_back({"width 100000", wide, false, true});
    Bytes huge = base;
    // This height is the one 32-bit value whose sign cannot be turned, so negating it as for other
    // top-down pictures would overflow.
    Put32(huge, videoFormat + 16, 0x80000000u);
    cases.push_back({"height -2^31", huge, false, true});
    Bytes index = base;
    // A size far beyond the file's end must be cut to what is there. The index only helps seeking,
    // so both streams stay.
    Put32(index, FindChunk(base, "idx1") + 4, 0xFFFFFFF0u);
    cases.push_back({"idx1 of 0xFFFFFFF0", index, true, true});
    Bytes zeroRate = base;
    Put32(zeroRate, FindChunk(base, "strf", 0) + 12, 0);
    cases.push_back({"sound rate 0", zeroRate, true, false});
    Bytes shortSound = base;
    // Fourteen bytes end just before the bits per sample, without which PCM cannot be described.
    Put32(shortSound, FindChunk(base, "strf", 0) + 4, 14);
    cases.push_back({"14-byte sound strf", shortSound, true, false});
    Bytes extra = base;
    // Offset 16 of the sound format counts the extra bytes that follow it. With 200 the format
    // would reach beyond its chunk.
    extra[FindChunk(base, "strf", 0) + 8 + 16] = 200;
    cases.push_back({"extra bytes past the strf", extra, true, false});
    Bytes noTime = base;
    // The time per frame is the first field of the main header. A zero there may neither drop a
    // stream nor be divided by.
    Put32(noTime, FindChunk(base, "avih") + 8, 0);
    cases.push_back({"0 microseconds a frame", noTime, true, true});
    // A second segment whose size would step back: the scan stops there.
    Bytes tail = base;
    // A bare segment header with a little-endian size of 2, less than the 4 bytes its own form
    // type takes.
    const uint8_t stepBack[] = {'R', 'I', 'F', 'F', 2, 0, 0, 0, 'A', 'V', 'I', 'X'};
    tail.insert(tail.end(), stepBack, stepBack + sizeof(stepBack));
    cases.push_back({"AVIX of size 2", tail, true, true});
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        OpenedReader r(c.file);
        // Opening succeeds in each case. Only the damaged stream may go, and the other one has to
        // read to its full length.
        ASSERT_EQ(0, r.result);
        EXPECT_EQ(c.video, r.reader.HasVideo());
        EXPECT_EQ(c.audio, r.reader.HasAudio());
        const std::vector<Bytes> frames = ReadFrames(r.reader);
        EXPECT_EQ(c.video ? 6u : 0u, frames.size());
        if (c.video)
        {
            EXPECT_EQ(Picture(8, 4, 5, 24), frames.back());
        }
        EXPECT_EQ(c.audio ? Sound(1200, 2) : std::vector<int16_t>(), ReadSound(r.reader));
        // A seek in a dropped stream answers 1, the same as in a file that never had one.
        EXPECT_EQ(c.audio ? 0 : 1, r.reader.SeekAudio(700));
        EXPECT_EQ(c.video ? 0 : 1, r.reader.SeekFrame(2));
    }
    // The segment that stops the scan is not counted.
    EXPECT_EQ(1u, OpenedReader(tail).reader.GetRiffSegmentCount());
}

TEST(AVIReaderTest, ANegativeHeightIsTakenAsATopDownPicture)
{
    Bytes file = FixtureBytes(avi_fixture::kKeyFrames);
    const size_t format = FindChunk(file, "strf");
    // The cast wraps -4 to 0xFFFFFFFC, the stored form of a negative height. The pixel data stays
    // as it was written, bottom line first.
    Put32(file, format + 16, static_cast<uint32_t>(-4));
    OpenedReader r(file);
    ASSERT_EQ(0, r.result);
    KGLImageInfo info;
    ASSERT_EQ(0, r.reader.GetImageFormat(&info));
    EXPECT_EQ(4, info.height);
    // The lines stand as stored: bottom line first.
    const Bytes frame = ReadFrames(r.reader, 1).at(0);
    const Bytes picture = Picture(8, 4, 0, 24);
    for (int y = 0; y < 4; ++y)
        EXPECT_TRUE(std::equal(picture.begin() + (3 - y) * 24, picture.begin() + (4 - y) * 24, frame.begin() + y * 24))
            << "line " << y;
}

TEST(AVIReaderTest, FilesCutShortReadToACleanEnd)
{
    const Bytes whole = FixtureBytes(avi_fixture::kCinepakMsAdpcm);
    // Lengths in steps of 211 put the cuts at many unrelated places, from an empty file upwards.
    for (size_t length = 0; length < whole.size(); length += 211)
    {
        SCOPED_TRACE(length);
        OpenedReader r(Bytes(whole.begin(), whole.begin() + length));
        // Being refused is a valid outcome for a cut file. What does open has to stay within the
        // bounds below.
        if (r.result != 0)
            continue;
        EXPECT_LE(ReadFrames(r.reader).size(), 4u);
        EXPECT_LE(ReadSound(r.reader).size(), FixtureSamples(avi_fixture::kMsAdpcmSound).size());
        // The results of the seeks depend on where the cut fell, so they are not checked. The
        // calls only have to return, and so does the read after them.
        r.reader.SeekFrame(3);
        r.reader.SeekAudio(1000);
        ReadSound(r.reader);
    }
}

// The engine's allocator hooks replaced by blocks with 64 marked bytes on
// either side, checked when a block is freed or resized and when the
// guard goes.
class MarkedBlocks
{
public:
    // Every block allocated under the guard must also be freed under it, and none from before it:
    // Free and Reallocate expect the size and marks in front of the pointer, which the former
    // hooks neither write nor understand.
    MarkedBlocks() : m_malloc(nsl_stub_malloc), m_relloc(nsl_stub_relloc), m_free(nsl_stub_free)
    {
        // The hooks are plain functions without an object, so the count is static. It starts anew
        // with each guard.
        s_damaged = 0;
        nsl_stub_malloc = &Allocate;
        nsl_stub_relloc = &Reallocate;
        nsl_stub_free = &Free;
    }
    ~MarkedBlocks()
    {
        nsl_stub_malloc = m_malloc;
        nsl_stub_relloc = m_relloc;
        nsl_stub_free = m_free;
    }
    static int Damaged() { return s_damaged; }

private:
    // Writes that stray up to 64 bytes from a block land in the marks, where they are counted and
    // leave the heap's own data whole.
    static const size_t kMark = 64;
    // A block is laid out as its size, one unused word, 64 marks, the user's bytes and 64 marks.
    // The unused word keeps the alignment of malloc: 16 + 64 = 80 is a multiple of 16 in a 64-bit
    // build, 8 + 64 = 72 a multiple of 8 in a 32-bit one.
    static uint8_t *Base(void *p) { return static_cast<uint8_t *>(p) - kMark - sizeof(size_t) * 2; }
    static void Check(void *p)
    {
        uint8_t *b = Base(p);
        size_t size;
        std::memcpy(&size, b, sizeof(size));
        const uint8_t *pUser = static_cast<uint8_t *>(p);
        // Both marks are walked outwards from the user's bytes, from -1 down to -64 and from size
        // up to size + 63. The first wrong byte ends the walk, so a block counts once however much
        // of it was overwritten.
        for (size_t i = 0; i < kMark; ++i)
            if (pUser[-1 - ptrdiff_t(i)] != 0xA5 || pUser[size + i] != 0xA5)
            {
                ++s_damaged;
                return;
            }
    }
    static void *Allocate(size_t size)
    {
        uint8_t *b = static_cast<uint8_t *>(std::malloc(size + 2 * kMark + sizeof(size_t) * 2));
        if (b == nullptr)
            return nullptr;
        // The size asked for is kept because Check needs it to find the rear marks and Reallocate
        // to know how much to copy.
        std::memcpy(b, &size, sizeof(size));
        uint8_t *pUser = b + sizeof(size_t) * 2 + kMark;
        std::memset(pUser - kMark, 0xA5, kMark);
        std::memset(pUser + size, 0xA5, kMark);
        return pUser;
    }
    static void Free(void *p)
    {
        if (p == nullptr)
            return;
        Check(p);
        std::free(Base(p));
    }
    static void *Reallocate(void *p, size_t size)
    {
        if (p == nullptr)
            return Allocate(size);
        Check(p);
        // The block always moves, so the new one gets marks at its new end. When the allocation
        // fails the old block stays valid, as with realloc.
        void *pNew = Allocate(size);
        if (pNew == nullptr)
            return nullptr;
        size_t old;
        std::memcpy(&old, Base(p), sizeof(old));
        // Only the smaller of both sizes may be copied: growing from 100 to 200 copies 100,
        // shrinking to 50 copies 50.
        std::memcpy(pNew, p, old < size ? old : size);
        // Freed directly and not through Free, which would check the block again and count its
        // damage twice.
        std::free(Base(p));
        return pNew;
    }
    void *(*m_malloc)(size_t);
    void *(*m_relloc)(void *, size_t);
    void (*m_free)(void *);
    static int s_damaged;
};
int MarkedBlocks::s_damaged = 0;

TEST(AVIReaderTest, DamagedCinepakFramesFailWithoutHarmingTheHeap)
{
    // The platform's decompressor writes past its own tables for a codebook
    // longer than its strip, and in whole 4 x 4 blocks past a picture whose
    // sides are no multiple of 4.
    const Bytes base = FixtureBytes(avi_fixture::kCinepakPcm);
    Bytes codebook = base;
    // The stream's index in the header names "00dc" too.
    const size_t second = FindChunk(base, "00dc", 2);
    // This confirms the counting: occurrence 1 already lies in the frame data, so occurrence 2 is
    // a frame too.
    ASSERT_LT(FindChunk(base, "movi"), FindChunk(base, "00dc", 1));
    // Frame header (10), strip header (12), the first codebook (its size),
    // then the second codebook's 16-bit big-endian size.
    const size_t frame = second + 8;
    const size_t firstCodebook = frame + 10 + 12;
    // A codebook's size stands 2 bytes behind its id, high byte first, and includes its own 4-byte
    // header. Adding it therefore leads to the next codebook: with a size of 28 that begins 28
    // bytes on, and its size field 30 bytes on.
    const size_t secondSize = firstCodebook + ((base[firstCodebook + 2] << 8) | base[firstCodebook + 3]) + 2;
    // The two bytes make 0xC820, that is 51232 bytes, far more than the strip holds.
    codebook[secondSize] = 0xC8;
    codebook[secondSize + 1] = 0x20;
    Bytes narrow = base;
    // Width and height follow at 4 and 8 bytes into the bitmap header. 17 and 13 each need a
    // further 4 x 4 block that is only partly inside the picture.
    Put32(narrow, FindChunk(base, "strf") + 8 + 4, 17);
    Bytes low = base;
    Put32(low, FindChunk(base, "strf") + 8 + 8, 13);
    struct Case
    {
        const char *name;
        Bytes file;
        // The damaged second frame ends the reading after one good frame. The odd sizes are no
        // damage, so all 4 frames must come.
        size_t frames;
    } cases[] = {{"codebook past its strip", codebook, 1}, {"width 17", narrow, 4}, {"height 13", low, 4}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        // The guard is made before the reader, and the inner block ends the reader before the
        // count is taken. Its blocks are thus freed, and so checked, while the marking hooks are
        // in place.
        MarkedBlocks marks;
        {
            OpenedReader r(c.file);
            ASSERT_EQ(0, r.result);
            EXPECT_EQ(c.frames, ReadFrames(r.reader).size());
        }
        EXPECT_EQ(0, MarkedBlocks::Damaged());
    }
}

TEST(AVIReaderTest, AFrameOfOtherCompressionWithoutDecompressorIsTakenAsADIB)
{
    // A made-up handler and compression: no decompressor, the chunk's bytes
    // are the picture.
    Bytes file = FixtureBytes(avi_fixture::kTwoVideoStreams);
    // The handler follows the 4-byte stream type in the stream header. The compression lies 16
    // bytes into the bitmap header. Both are set, so that neither leads to a decompressor.
    std::memcpy(file.data() + FindChunk(file, "strh") + 12, "zzzz", 4);
    std::memcpy(file.data() + FindChunk(file, "strf") + 8 + 16, "ZZZZ", 4);
    OpenedReader r(file);
    ASSERT_EQ(0, r.result);
    EXPECT_FALSE(r.reader.HasDecompressor());
    KGLImageInfo info;
    ASSERT_EQ(0, r.reader.GetImageFormat(&info));
    EXPECT_EQ(24u, info.depth);
    const std::vector<Bytes> frames = ReadFrames(r.reader);
    ASSERT_EQ(6u, frames.size());
    EXPECT_EQ(Picture(8, 4, 3, 24), frames[3]);
}

TEST(AVIReaderTest, OpenByPathThroughTheOpenerChain)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"avi_reader_open.avi";
    const Bytes clip = FixtureBytes(avi_fixture::kTwoSegments);
    // CREATE_ALWAYS replaces a file left by an earlier run. The share mode 0 shuts out other
    // opens, so the handle has to be closed before the reader gets the path.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD written = 0;
    ::WriteFile(h, clip.data(), static_cast<DWORD>(clip.size()), &written, nullptr);
    ::CloseHandle(h);
    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(path.c_str()));
    EXPECT_EQ(8u, ReadFrames(reader).size());
    // Closed first, because Windows does not delete a file that is held open without delete
    // sharing.
    reader.Close();
    EXPECT_EQ(1, reader.Open((path + L".missing").c_str()));
    ::DeleteFileW(path.c_str());
}

// The frame decoder ----------------------------------------------------------------

struct DecodedImage
{
    // The decoding is done on construction and its code kept in result, so a test can check a
    // refusal as easily as a picture. A maxFrames of 0 sets no limit.
    explicit DecodedImage(const Bytes &bytes, uint32_t maxFrames)
    {
        Fill(file, bytes);
        result = decoder.DecodeImage(&image, &file, maxFrames);
    }
    KSystem::KSmartBuffer file;
    KovaraGL::KGLAVIImageDecoder decoder;
    KovaraGL::KGLImage image;
    int result;
};

TEST(AVIImageDecoderTest, KeepsAtMostTheFramesAskedOverTheWholeClip)
{
    DecodedImage d(FixtureBytes(avi_fixture::kHundredFrames), 10);
    ASSERT_EQ(0, d.result);
    EXPECT_EQ(10u, d.image.GetFrameCount());
    // The total time is checked along with the reduced count: it must come out at 3333 with only
    // 10 of the 100 frames kept.
    EXPECT_EQ(3333, d.image.GetTotalTime());
    KGLImageInfo info;
    ASSERT_EQ(0, d.image.GetImageInfo(&info));
    EXPECT_EQ(KovaraGL::formatRGB, info.format);
    EXPECT_EQ(4, info.width);
    // The first and the last kept frame are compared. Kept frame 9 must show the clip's picture 9.
    for (int f : {0, 9})
    {
        ASSERT_EQ(0, d.image.SelectFrame(f, 0));
        KGLImageInfo locked;
        const uint8_t *pPixels = d.image.LockBuffer(&locked, KovaraGL::lockRead, nullptr);
        ASSERT_NE(nullptr, pPixels);
        const Bytes picture = Picture(4, 4, f, 24);
        // The lines are compared one by one, because the image's pitch may exceed the 12 bytes
        // that 4 pixels take.
        for (int y = 0; y < 4; ++y)
            EXPECT_TRUE(
                std::equal(picture.begin() + y * 12, picture.begin() + (y + 1) * 12, pPixels + y * locked.pitchLine))
                << "frame " << f << " line " << y;
        // Each lock is released before the next frame is selected.
        d.image.UnlockBuffer(KovaraGL::lockRead);
    }
    DecodedImage all(FixtureBytes(avi_fixture::kHundredFrames), 0);
    ASSERT_EQ(0, all.result);
    EXPECT_EQ(100u, all.image.GetFrameCount());
}

TEST(AVIImageDecoderTest, FormatsFollowTheBitsAndBadClipsAreRefused)
{
    DecodedImage argb(FixtureBytes(avi_fixture::kRaw32Pcm), 0);
    ASSERT_EQ(0, argb.result);
    KGLImageInfo info;
    ASSERT_EQ(0, argb.image.GetImageInfo(&info));
    EXPECT_EQ(KovaraGL::formatARGB, info.format);
    EXPECT_EQ(4u, argb.image.GetFrameCount());
    DecodedImage rgb(FixtureBytes(avi_fixture::kCinepakPcm), 0);
    ASSERT_EQ(0, rgb.result);
    ASSERT_EQ(0, rgb.image.GetImageInfo(&info));
    EXPECT_EQ(KovaraGL::formatRGB, info.format);
    // No AVI, and a clip cut short: refused.
    const Bytes bitmap = {'B', 'M', 0, 0, 0, 0};
    EXPECT_EQ(1, DecodedImage(bitmap, 0).result);
    const Bytes whole = FixtureBytes(avi_fixture::kHundredFrames);
    // A clip with frames missing is refused as a whole, not loaded with the frames that are left.
    EXPECT_EQ(1, DecodedImage(Bytes(whole.begin(), whole.begin() + whole.size() / 2), 0).result);
    // The extension is given without its dot, and capitals are accepted.
    EXPECT_TRUE(KovaraGL::KGLAVIImageDecoder().IsSupportedExtension(L"AVI"));
    EXPECT_TRUE(KovaraGL::KGLAVIImageDecoder().IsSupportedMIMEType(L"video/avi"));
    EXPECT_FALSE(KovaraGL::KGLAVIImageDecoder().IsSupportedMIMEType(L"video/mp4"));
}

TEST(AVIImageDecoderTest, TheRegistryHoldsItRightAfterGdiplusAndFallsThrough)
{
    KovaraGL::KGLImageDecoderManager::Initialize();
    KovaraGL::KGLImageDecoderInterface *pDecoder =
        KovaraGL::KGLImageDecoderManager::GetDecoderForMIMEType(L"video/avi");
    ASSERT_NE(nullptr, pDecoder);
    EXPECT_STREQ("KovaraGL::KGLAVIImageDecoder", pDecoder->GetClassName());
    auto *pArray = KovaraGL::KGLImageDecoderManager::m_arrayImageDecoder;
    ASSERT_NE(nullptr, pArray);
    // The place depends on whether the GDI+ decoder is registered: if it stands at 0 the AVI
    // decoder must be at 1, otherwise at 0.
    const uint32_t at = std::string((*pArray)[0]->GetClassName()) == "KovaraGL::KGLGdiplusImageDecoder" ? 1 : 0;
    EXPECT_STREQ("KovaraGL::KGLAVIImageDecoder", (*pArray)[at]->GetClassName());
    // Tried on every file: an AVI clip loads, a file it refuses goes on.
    KSystem::KSmartBuffer clip;
    Fill(clip, FixtureBytes(avi_fixture::kKeyFrames));
    KovaraGL::KGLImage image;
    // No name or MIME type is passed, so the clip has to be recognised from its bytes alone, with
    // decoders earlier in the list declining it first.
    ASSERT_EQ(0, KovaraGL::KGLImageDecoderManager::DecodeImage(&image, &clip, 0));
    EXPECT_EQ(12u, image.GetFrameCount());
}

} // namespace
