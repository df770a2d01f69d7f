// The WAVE file streams: the reader's reads of any length over the
// decoder's pieces, its seeks and its compressed files, and the writer's
// canonical files, their formats, odd lengths, calling order, the routing of
// its paths through the environment and its bound at 4 GiB.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "tests/kovara/file_test_support.h"
#include "tests/kovaragl/media/wave_fixture_data.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_wave_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using KovaraGL::KGLSoundFormat;
using KovaraGL::KGLWindowWaveFileReader;
using KovaraGL::KGLWindowWaveFileWriter;

namespace {

typedef std::vector<uint8_t> Bytes;

// N is deduced from the array's own type, so the copy has the fixture's full length and no caller
// passes a count that could drift from the data.
template <size_t N> Bytes FixtureBytes(const uint8_t (&bytes)[N])
{
    return Bytes(bytes, bytes + N);
}

// The 16-bit stereo fixture's sample frame i, channel c.
int16_t Stereo16(int i, int c)
{
    // The remainder lies in 0..4000, so the value lies in -2000..2000 and, times 16, in
    // -32000..32000, which fits int16_t. For frame 990, channel 1: 60390 + 1000 = 61390, the
    // remainder by 4001 is 1375, less 2000 is -625, times 16 is -10000. The 1000 added per channel
    // makes swapped channels show up.
    return static_cast<int16_t>(((i * 61 + c * 1000) % 4001 - 2000) * 16);
}

uint32_t Get32(const Bytes &bytes, size_t at)
{
    // Little-endian, lowest byte first. Each byte is widened to uint32_t before its shift, so a
    // top byte of 0x80 or more does not run into the sign bit of an int. There is no bounds check:
    // the caller must know that at + 3 is inside the vector, hence the size assertions before the
    // header checks.
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

uint16_t Get16(const Bytes &bytes, size_t at)
{
    // Both bytes are promoted to int, so the shifted value is at most 0xFFFF and the cast loses
    // nothing.
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// A reader over a memory copy of the bytes.
struct OpenedReader
{
    // The outcome of Open is kept in result, because a constructor cannot return it and ASSERT
    // macros cannot be used in one. Each test has to check result before it uses reader.
    explicit OpenedReader(const Bytes &bytes)
    {
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Writing leaves the position behind the last byte, so without this seek Open would find
        // no header.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        result = reader.Open(&file, false);
    }
    // Declared before reader on purpose: members are destroyed in reverse order, so the file
    // outlives the reader that was opened on its address.
    KSystem::KSmartBuffer file;
    KGLWindowWaveFileReader reader;
    int result;
};

std::wstring TempPath(const wchar_t *pwszName)
{
    // Plain concatenation: any separator between folder and name has to come from the folder's
    // string.
    return nolvix_test::PrivateTempFolder() + pwszName;
}

Bytes ReadWholeFile(const std::wstring &path)
{
    // A file that cannot be opened gives an empty vector, the same as a file of no bytes. Callers
    // therefore assert the expected size before they look at any offset.
    Bytes bytes;
    // Sharing is limited to reading, so the open fails while another handle still has the file
    // open for writing. A writer must be closed or destroyed before its file is read back here.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(::GetFileSize(h, nullptr));
    DWORD read = 0;
    if (!bytes.empty())
        ::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    // Cuts the buffer to what ReadFile delivered. If the read fails, read is still 0 and the
    // result is empty instead of a block of zeros.
    bytes.resize(read);
    ::CloseHandle(h);
    return bytes;
}

TEST(WaveFileReaderTest, ReadsPastTheEndGiveWhatRemainedThenNothing)
{
    OpenedReader r(FixtureBytes(wave_fixture::kPcm16Stereo));
    ASSERT_EQ(0, r.result);
    KGLSoundFormat format = {};
    ASSERT_EQ(0, r.reader.GetAudioFormat(&format));
    EXPECT_EQ(44100u, format.frequency);
    EXPECT_EQ(2u, format.channels);
    EXPECT_EQ(16u, format.bitsPerSample);
    EXPECT_EQ(1000u, r.reader.GetAudioLength());
    KovaraGL::KGLMediaOptionalInfo info;
    EXPECT_EQ(0, r.reader.GetAudioOptinalInfo(&info));
    EXPECT_EQ(0, info.m_nFlags);
    std::vector<int16_t> buffer(2 * 200);
    // Frame 990 of 1000 leaves 10 frames, so the request for 200 has to come back short rather
    // than fail.
    ASSERT_EQ(0, r.reader.SeekAudio(990));
    ASSERT_EQ(10u, r.reader.ReadAudio(buffer.data(), 200));
    // Samples are interleaved, so channel 1 of frame i sits at 2 * i + 1. The first one compared
    // is frame 990, with the value -10000.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Stereo16(990 + i, 1), buffer[2 * i + 1]);
    EXPECT_EQ(0u, r.reader.ReadAudio(buffer.data(), 200));
    // The null buffer is passed when the stream is already at its end, so there is no frame left
    // to store in it.
    EXPECT_EQ(0u, r.reader.ReadAudio(nullptr, 200));
}

TEST(WaveFileReaderTest, ASeekDropsWhatWasQueuedBeforeIt)
{
    OpenedReader r(FixtureBytes(wave_fixture::kPcm16Stereo));
    ASSERT_EQ(0, r.result);
    std::vector<int16_t> buffer(2 * 50);
    // The first read queues the decoder's whole piece.
    ASSERT_EQ(3u, r.reader.ReadAudio(buffer.data(), 3));
    // The targets go forward, back, to the very start and to the last frame. If the queue survived
    // a seek, the next read would go on from frame 3 instead of the target. At 999 one frame is
    // left, so min(50, 1000 - 999) expects a read of 1.
    for (uint32_t target : {500u, 7u, 0u, 999u})
    {
        ASSERT_EQ(0, r.reader.SeekAudio(target));
        const uint32_t n = r.reader.ReadAudio(buffer.data(), 50);
        ASSERT_EQ(std::min(50u, 1000 - target), n);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(Stereo16(static_cast<int>(target + i), 0), buffer[2 * i]) << target;
    }
}

TEST(WaveFileReaderTest, OneSampleAtATimeEqualsOneBulkRead)
{
    // 20,000 bytes of 8-bit mono: more than one 16 KiB piece of the decoder.
    OpenedReader bulk(FixtureBytes(wave_fixture::kPcm8Mono));
    OpenedReader single(FixtureBytes(wave_fixture::kPcm8Mono));
    ASSERT_EQ(0, bulk.result);
    ASSERT_EQ(0, single.result);
    Bytes all(25000);
    // The request is 5000 samples larger than the file, so this also checks that a read over
    // several pieces stops at the true end.
    ASSERT_EQ(20000u, bulk.reader.ReadAudio(all.data(), 25000));
    all.resize(20000);
    Bytes one;
    uint8_t sample = 0;
    // The size bound ends the loop if the reader should go on returning samples for ever. It lies
    // above the 20000 expected, so an overlong result still fails the comparison below.
    while (single.reader.ReadAudio(&sample, 1) == 1 && one.size() < 30000)
        one.push_back(sample);
    EXPECT_EQ(all, one);
    // Ties both results to the fixture's formula, since two readers could agree and both be wrong:
    // 19999 * 7 = 139993, and its remainder by 256 is 217.
    EXPECT_EQ(uint8_t(19999 * 7 % 256), all.back());
}

TEST(WaveFileReaderTest, CompressedFilesReadAs16BitPCM)
{
    struct Case
    {
        Bytes file;
        std::vector<int16_t> pcm;
        uint32_t channels;
    };
    const Case cases[] = {
        {FixtureBytes(wave_fixture::kImaAdpcmStereo),
         std::vector<int16_t>(std::begin(wave_fixture::kImaAdpcmStereoReferencePcm),
                              std::end(wave_fixture::kImaAdpcmStereoReferencePcm)),
         2},
        {FixtureBytes(wave_fixture::kMsAdpcmMono),
         std::vector<int16_t>(std::begin(wave_fixture::kMsAdpcmMonoPcm), std::end(wave_fixture::kMsAdpcmMonoPcm)), 1},
    };
    for (const Case &c : cases)
    {
        OpenedReader r(c.file);
        ASSERT_EQ(0, r.result);
        KGLSoundFormat format = {};
        ASSERT_EQ(0, r.reader.GetAudioFormat(&format));
        EXPECT_EQ(16u, format.bitsPerSample);
        EXPECT_EQ(c.channels, format.channels);
        EXPECT_EQ(22050u, format.frequency);
        // ReadAudio counts sample frames while the vector counts single values, so stereo needs
        // 602 values for 301 frames.
        std::vector<int16_t> read, piece(c.channels * 301);
        // Appends just the n * channels values delivered, since the last read may be short and
        // leaves older values behind them in piece. The bound of a million values stops a reader
        // that does not come to an end.
        for (uint32_t n; (n = r.reader.ReadAudio(piece.data(), 301)) != 0 && read.size() < 1000000;)
            read.insert(read.end(), piece.begin(), piece.begin() + n * c.channels);
        ASSERT_EQ(c.pcm.size(), read.size());
        // The operands are promoted to int, so even 32767 - -32768 = 65535 does not overflow. A
        // single maximum over the file then allows each sample to be off by at most one step.
        int most = 0;
        for (size_t i = 0; i < read.size(); ++i)
            most = std::max(most, std::abs(read[i] - c.pcm[i]));
        EXPECT_LE(most, 1);
    }
}

TEST(WaveFileReaderTest, OpensByPathAndRefusesWhatIsNoWave)
{
    const std::wstring path = TempPath(L"wave_reader_path.wav");
    {
        // The inner scope ends the writer's life before the reader opens the same path, so the
        // file on disk is finished by then.
        KGLWindowWaveFileWriter writer;
        ASSERT_EQ(0, writer.Open(path.c_str()));
        const KGLSoundFormat format = {0, 8000, 1, 16};
        ASSERT_EQ(0, writer.PrepareAudio(&format, -1, nullptr));
        const int16_t samples[5] = {1, -2, 3, -4, 5};
        EXPECT_EQ(5u, writer.WriteAudio(samples, 5));
    }
    KGLWindowWaveFileReader reader;
    ASSERT_EQ(0, reader.Open(path.c_str()));
    int16_t back[8] = {};
    ASSERT_EQ(5u, reader.ReadAudio(back, 8));
    EXPECT_EQ(-4, back[3]);
    reader.Close();
    KGLSoundFormat format;
    // After Close the format is refused and reads give 0, as for a reader that was not opened. The
    // format variable is left uninitialised because just the return code is looked at.
    EXPECT_EQ(1, reader.GetAudioFormat(&format));
    EXPECT_EQ(0u, reader.ReadAudio(back, 8));
    EXPECT_EQ(1, reader.Open((path + L".missing").c_str()));
    ::DeleteFileW(path.c_str());
    // A well-formed RIFF header whose form type is not WAVE. The size of 4 covers just the form
    // type, so the 12 bytes are consistent and the type alone is what is wrong.
    OpenedReader notWave(Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '});
    EXPECT_EQ(1, notWave.result);
}

TEST(WaveFileWriterTest, APreparedFileClosedAtOnceIs44Bytes)
{
    const std::wstring path = TempPath(L"wave_writer_empty.wav");
    KGLWindowWaveFileWriter writer;
    const KGLSoundFormat format = {0, 22050, 2, 16};
    // Nothing to write to yet.
    EXPECT_EQ(1, writer.PrepareAudio(&format, 0, nullptr));
    ASSERT_EQ(0, writer.Open(path.c_str()));
    const int16_t samples[4] = {};
    // The file is open but has no format yet, so nothing may be written. The 44 bytes found later
    // confirm that these samples left no trace.
    EXPECT_EQ(0u, writer.WriteAudio(samples, 2));
    ASSERT_EQ(0, writer.PrepareAudio(&format, 100, nullptr));
    // A second preparation of the same file is refused, and the size checked below shows that it
    // added no second header.
    EXPECT_EQ(1, writer.PrepareAudio(&format, 100, nullptr));
    writer.Close();
    const Bytes file = ReadWholeFile(path);
    // 12 bytes of RIFF header, 8 + 16 of "fmt " chunk and 8 of "data" header make 44. The RIFF
    // size leaves out its own first 8 bytes, hence 36. The data size is 0 although 100 was passed
    // to PrepareAudio: it follows what was written.
    ASSERT_EQ(44u, file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
    EXPECT_EQ(36u, Get32(file, 4));
    EXPECT_EQ(0, std::memcmp(file.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(16u, Get32(file, 16));
    EXPECT_EQ(0, std::memcmp(file.data() + 36, "data", 4));
    EXPECT_EQ(0u, Get32(file, 40));
    // Closed: writes and preparations are refused.
    EXPECT_EQ(0u, writer.WriteAudio(samples, 2));
    EXPECT_EQ(1, writer.PrepareAudio(&format, 100, nullptr));
    ::DeleteFileW(path.c_str());
}

TEST(WaveFileWriterTest, FormatsAndOddLengthsAsWritten)
{
    struct Case
    {
        KGLSoundFormat format;
        uint32_t samples;
        uint16_t blockAlign;
        uint32_t bytesPerSecond;
    };
    // The block align is channels times bytes per sample, and the byte rate is that times the
    // frequency: 2 * 2 = 4 and 44100 * 4 = 176400. The first and last cases give 7 and 9 data
    // bytes, the odd lengths under test.
    const Case cases[] = {
        {{0, 11025, 1, 8}, 7, 1, 11025},
        {{0, 44100, 2, 16}, 10, 4, 176400},
        {{5, 48000, 1, 24}, 3, 3, 144000},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.format.bitsPerSample);
        const std::wstring path = TempPath(L"wave_writer_format.wav");
        Bytes samples(c.samples * c.blockAlign);
        // 13 is odd, so the pattern does not repeat within 256 bytes, and a shifted or swapped
        // byte cannot go unnoticed in buffers of at most 40.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>(i * 13 + 1);
        {
            // The destructor at the end of this scope finishes the file before ReadWholeFile opens
            // it.
            KGLWindowWaveFileWriter writer;
            ASSERT_EQ(0, writer.Open(path.c_str()));
            ASSERT_EQ(0, writer.PrepareAudio(&c.format, -1, nullptr));
            EXPECT_EQ(c.samples, writer.WriteAudio(samples.data(), c.samples));
        }
        const Bytes file = ReadWholeFile(path);
        // No pad byte behind an odd "data" chunk.
        ASSERT_EQ(44 + samples.size(), file.size());
        // With 7 data bytes the file is 51 bytes long and the RIFF size is 43. A pad byte, counted
        // or not, would break one of these checks.
        EXPECT_EQ(file.size() - 8, Get32(file, 4));
        EXPECT_EQ(1u, Get16(file, 20)) << "format tag PCM whatever the format code";
        EXPECT_EQ(c.format.channels, Get16(file, 22));
        EXPECT_EQ(c.format.frequency, Get32(file, 24));
        EXPECT_EQ(c.bytesPerSecond, Get32(file, 28));
        EXPECT_EQ(c.blockAlign, Get16(file, 32));
        EXPECT_EQ(c.format.bitsPerSample, Get16(file, 34));
        EXPECT_EQ(samples.size(), Get32(file, 40));
        EXPECT_EQ(samples, Bytes(file.begin() + 44, file.end()));
        // The reader takes it back as written.
        OpenedReader r(file);
        ASSERT_EQ(0, r.result);
        // Room for the 4 frames asked for beyond the end: at the largest block align, 4, they take
        // 16 bytes.
        Bytes back(samples.size() + 16);
        EXPECT_EQ(c.samples, r.reader.ReadAudio(back.data(), c.samples + 4));
        back.resize(samples.size());
        EXPECT_EQ(samples, back);
        ::DeleteFileW(path.c_str());
    }
}

TEST(WaveFileWriterTest, PathsOutsideTheEnvironmentNeedItsAcceptance)
{
    FileTestSupport::KFakeEnvironment environment;
    // Declared after environment, so the routing is destroyed first and does not outlive the
    // object it points to.
    FileTestSupport::ScopedRouting routing(&environment, nullptr);
    const std::wstring path = TempPath(L"wave_writer_routed.wav");
    ::DeleteFileW(path.c_str());
    KGLWindowWaveFileWriter writer;
    environment.m_fAcceptAll = false;
    EXPECT_EQ(1, writer.Open(path.c_str()));
    // The refusal has to come before the file is created, not after. The path was deleted above,
    // so a file found here could only come from the refused Open.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
    ASSERT_EQ(1u, environment.m_calls.size());
    // The writer stays as it was: still nothing to prepare.
    const KGLSoundFormat format = {0, 8000, 1, 8};
    EXPECT_EQ(1, writer.PrepareAudio(&format, -1, nullptr));
    environment.m_fAcceptAll = true;
    ASSERT_EQ(0, writer.Open(path.c_str()));
    EXPECT_EQ(0, writer.PrepareAudio(&format, -1, nullptr));
    writer.Close();
    EXPECT_EQ(44u, ReadWholeFile(path).size());
    ::DeleteFileW(path.c_str());
}

// A file that keeps only its first 64 bytes and counts the rest, so that a
// writer can be driven to 4 GiB.
class SparseFile : public KSystem::KFileInterface
{
public:
    // Kept apart from the stream because the writer deletes the stream it is given. The test owns
    // the record and can still read the header, length and deletion flag afterwards.
    struct Record
    {
        uint8_t head[64] = {};
        uint64_t length = 0;
        bool deleted = false;
    };
    explicit SparseFile(Record *pRecord) : m_pRecord(pRecord) {}
    ~SparseFile() override { m_pRecord->deleted = true; }
    uint32_t Read(void *, uint32_t) override { return 0; }
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override
    {
        // Copies just the part of a write that falls into the first 64 bytes, which covers the
        // 44-byte header and later patches of its sizes. A write at position 44 has 20 bytes of
        // its buffer read, and one further back has none, however large nBytes is.
        for (uint32_t i = 0; i < nBytes && m_nPosition + i < sizeof(m_pRecord->head); ++i)
            m_pRecord->head[m_nPosition + i] = static_cast<const uint8_t *>(pBuffer)[i];
        m_nPosition += nBytes;
        // The length grows but does not shrink, so going back to patch the header leaves it as it
        // was.
        if (m_nPosition > m_pRecord->length)
            m_pRecord->length = m_nPosition;
        return nBytes;
    }
    KSystem::KFileInterface *Duplicate() override { return nullptr; }
    bool IsSeekable() override { return true; }
    uint64_t GetLength() override { return m_pRecord->length; }
    uint64_t Seek(int64_t nOffset, int nOrigin) override
    {
        // Any origin other than current or end counts from the start. The lengths are 64-bit, so
        // positions near 4 GiB do not wrap.
        const int64_t base = nOrigin == seekCurrent ? int64_t(m_nPosition)
                             : nOrigin == seekEnd   ? int64_t(m_pRecord->length)
                                                    : 0;
        m_nPosition = static_cast<uint64_t>(base + nOffset);
        return m_nPosition;
    }
    uint64_t GetPosition() override { return m_nPosition; }
    int SetEndOfFile() override { return 1; }

private:
    Record *m_pRecord;
    uint64_t m_nPosition = 0;
};

TEST(WaveFileWriterTest, TheFileStopsAt4GiBWithSizesThatFit)
{
    SparseFile::Record record;
    KGLWindowWaveFileWriter writer;
    ASSERT_EQ(0, writer.Open(new SparseFile(&record)));
    const KGLSoundFormat format = {0, 48000, 2, 24};
    ASSERT_EQ(0, writer.PrepareAudio(&format, -1, nullptr));
    // The sparse file never reads the samples, so one byte stands for all.
    static const uint8_t source[64] = {};
    const uint64_t room = KGLWindowWaveFileWriter::kMaxFileBytes - 44;
    // A frame is 2 channels of 3 bytes, so room / 6 whole frames fit. The request, 0xFFFFFFFF
    // frames or about 25.8 billion bytes, would overflow a 32-bit byte count; the writer has to
    // cut it to what fits and report that number.
    EXPECT_EQ(uint32_t(room / 6), writer.WriteAudio(source, 0xFFFFFFFFu));
    EXPECT_EQ(0u, writer.WriteAudio(source, 1));
    writer.Close();
    EXPECT_TRUE(record.deleted);
    // Dividing and multiplying by 6 rounds down to whole frames, so the file may end a few bytes
    // short of the limit but not inside a frame.
    EXPECT_EQ(44 + room / 6 * 6, record.length);
    EXPECT_LE(record.length, 0xFFFFFFFFull);
    const Bytes head(record.head, record.head + 64);
    // Both header sizes must equal the 64-bit length less their offsets. A size that had wrapped
    // at 32 bits would differ here.
    EXPECT_EQ(record.length - 8, Get32(head, 4));
    EXPECT_EQ(record.length - 44, Get32(head, 40));
}

TEST(WaveFileWriterTest, AHeaderThatCannotBeWrittenLetsTheFileGo)
{
    // A memory file that refuses writes.
    class ReadOnly : public KSystem::KSmartBuffer
    {
    public:
        // The flag lives in the test, since the object itself is gone when it is checked.
        explicit ReadOnly(bool *pDeleted) : m_pDeleted(pDeleted) {}
        ~ReadOnly() override { *m_pDeleted = true; }
        uint32_t Write(const void *, uint32_t) override { return 0; }
        bool *m_pDeleted;
    };
    bool deleted = false;
    KGLWindowWaveFileWriter writer;
    // The test keeps no pointer to the new object, so a failing Open has to delete it or it would
    // leak.
    EXPECT_EQ(1, writer.Open(new ReadOnly(&deleted)));
    EXPECT_TRUE(deleted);
    const KGLSoundFormat format = {0, 8000, 1, 8};
    EXPECT_EQ(1, writer.PrepareAudio(&format, -1, nullptr));
}

} // namespace
