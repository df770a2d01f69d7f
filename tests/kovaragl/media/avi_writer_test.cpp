// The AVI writer over the platform's AVIFile: the stream headers it asks
// for, the DIB layout of its frames, its refusals, names outside the ANSI
// code page, files read back by the engine's AVI reader, and the system's
// compressor dialog driven as a user would.
#include "win32/kovaragl/kgl_windows_avi_writer.h"

#include "base/nsl_win32.h"
#include "tests/support/kovara/dialog_driver.h"
#include "tests/kovara/ui_test_window.h"
#include "tests/support/kovaragl/avi_test_support.h"
#include "win32/kovaragl/kgl_avi_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace KovaraGL;
using avi_test::Bytes;

namespace {

// With 2 channels of 16 bits a sample block is 4 bytes, so a second of this sound is 22050 * 4 =
// 88200 bytes; the header checks below rest on both numbers.
const KGLSoundFormat kStereo = {KGLSoundFormat::formatPCM, 22050, 2, 16};

// A fresh folder of this process and test.
class AVIWriterTest : public testing::Test
{
protected:
    // The process id and the test's name in the folder name keep processes running side by side,
    // and tests within one process, out of each other's files.
    void SetUp() override
    {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        m_folder = std::wstring(temp) + L"nolvix_avi_writer_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                   Widen(testing::UnitTest::GetInstance()->current_test_info()->name());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
    }
    void TearDown() override
    {
        // RemoveDirectoryW removes only an empty folder, so the files go first. Only names that
        // came through Path() are listed here; a file made any other way would keep the folder
        // from being removed.
        for (const std::wstring &path : m_files)
            ::DeleteFileW(path.c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }
    // Copies char by char without any code page, which is enough for test names because they are
    // plain C++ identifiers.
    static std::wstring Widen(const char *p)
    {
        std::wstring s;
        while (*p)
            s += static_cast<wchar_t>(*p++);
        return s;
    }
    // Only builds the name and notes it for TearDown; the file itself need not exist yet. The
    // result is a copy, so later calls may grow m_files without disturbing it.
    std::wstring Path(const wchar_t *pwszName)
    {
        m_files.push_back(m_folder + L"\\" + pwszName);
        return m_files.back();
    }
    // Gives the whole file, or an empty buffer if it cannot be opened. The share mode allows other
    // readers only, so a writer must have closed the file before this is called.
    static Bytes ReadBytes(const std::wstring &path)
    {
        Bytes bytes;
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return bytes;
        bytes.resize(::GetFileSize(h, nullptr));
        DWORD read = 0;
        if (!bytes.empty())
            ::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
        ::CloseHandle(h);
        // Cut back to what was really read, so a failed or short read does not leave zero bytes
        // that look like file contents.
        bytes.resize(read);
        return bytes;
    }

    std::wstring m_folder;
    std::vector<std::wstring> m_files;
};

// Describes tightly packed lines: 3 pixels of 24 bits give a pixel pitch of 3 and a line pitch of
// 9, with none of the padding to 4 bytes that a DIB line has. Tests that need another pitch change
// the returned copy.
KGLImageInfo Info(int32_t width, int32_t height, uint32_t depth)
{
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = depth;
    info.width = width;
    info.height = height;
    info.pitchPixel = static_cast<int32_t>(depth / 8);
    info.pitchLine = width * info.pitchPixel;
    return info;
}

// A stream header's fields, in file order ("strh" number n).
struct StreamHeader
{
    // The type stays empty and the numbers stay 0 when the header is not found, so a comparison
    // with the expected type fails instead of reading out of bounds.
    std::string type;
    uint32_t handler = 0, scale = 0, rate = 0, length = 0, sampleSize = 0;
};

// Counts headers from 0 in the order the streams were created, so the caller has to know which
// stream was prepared first.
StreamHeader ReadStreamHeader(const Bytes &file, int n)
{
    StreamHeader header;
    const size_t at = avi_test::FindChunk(file, "strh", n);
    // An offset of 0 means not found. Otherwise 8 bytes of chunk id and size are followed by the
    // fields, and the last one read here, at 44, ends at byte 48.
    if (at == 0 || at + 8 + 48 > file.size())
        return header;
    const size_t body = at + 8;
    header.type.assign(reinterpret_cast<const char *>(&file[body]), 4);
    header.handler = avi_test::Get32(file, body + 4);
    // Rate divided by scale is the number of units a second, for sound and video alike; neither
    // field says much alone.
    header.scale = avi_test::Get32(file, body + 20);
    header.rate = avi_test::Get32(file, body + 24);
    header.length = avi_test::Get32(file, body + 32);
    header.sampleSize = avi_test::Get32(file, body + 44);
    return header;
}

} // namespace

TEST_F(AVIWriterTest, StreamHeadersCarryTheLengthAndTheFixedPointRate)
{
    const struct
    {
        // The video rate is frames * 1000 * 65536 / duration, with the duration in milliseconds:
        // 30 in 1000 gives 30 * 65536 = 1966080, and 1 in 3000 gives 21845.33, cut to 21845. An
        // expected sound length of -1 means unknown and is stored as 0.
        int64_t expected;
        int64_t frames, duration;
        uint32_t length, rate;
    } cases[] = {{-1, 30, 1000, 0, 1966080}, {44100, 1, 3000, 44100, 21845}};
    int n = 0;
    for (const auto &c : cases)
    {
        const std::wstring path = Path((L"headers" + std::to_wstring(n++) + L".avi").c_str());
        {
            // The inner scope destroys the writer, which finishes and closes the file, before the
            // file is read below.
            KGLWindowsAVIWriter writer;
            ASSERT_EQ(0, writer.Open(path.c_str()));
            // Sound is prepared first and so becomes stream 0, with video as stream 1; the two
            // ReadStreamHeader calls depend on this order.
            ASSERT_EQ(0, writer.PrepareAudio(&kStereo, c.expected, nullptr));
            const KGLImageInfo info = Info(8, 6, 24);
            ASSERT_EQ(0, writer.PrepareVideo(&info, c.frames, c.duration, nullptr));
            EXPECT_EQ(4u, writer.GetSoundFormat().blockAlign);
            EXPECT_EQ(88200u, writer.GetSoundFormat().avgBytesPerSec);
            EXPECT_EQ(KGLWindowsAVIWriter::kHandlerDIB, writer.GetVideoHandler());
        }
        const Bytes file = ReadBytes(path);
        const StreamHeader sound = ReadStreamHeader(file, 0);
        EXPECT_EQ("auds", sound.type);
        // Wine's library sets a new stream's length to 0 whatever it is
        // given (and then counts the writes), so only -1's 0 shows here.
        if (c.expected < 0)
        {
            EXPECT_EQ(c.length, sound.length);
        }
        // For PCM the scale is the block size and the rate is the bytes a second: 88200 / 4 gives
        // back 22050 samples a second.
        EXPECT_EQ(4u, sound.scale);
        EXPECT_EQ(88200u, sound.rate);
        EXPECT_EQ(4u, sound.sampleSize);
        const StreamHeader video = ReadStreamHeader(file, 1);
        EXPECT_EQ("vids", video.type);
        EXPECT_EQ(KGLWindowsAVIWriter::kHandlerDIB, video.handler);
        // The scale is fixed at 65536, so the rate field is a 16.16 fixed-point number of frames a
        // second.
        EXPECT_EQ(65536u, video.scale);
        EXPECT_EQ(c.rate, video.rate) << c.frames << " in " << c.duration;
    }
}

TEST_F(AVIWriterTest, FramesAreStoredBottomLineFirstInPaddedLines)
{
    const std::wstring path = Path(L"lines.avi");
    const KGLImageInfo info = Info(3, 2, 24);
    // Two lines of 9 bytes, the source pitch wider than a line.
    KGLImageInfo source = info;
    source.pitchLine = 11;
    // The 0xEE bytes fill the gap between the 9 used bytes and the pitch of 11. If the writer
    // stepped by the line width, or copied whole pitches, they would turn up in the stored frame.
    const uint8_t pixels[22] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE, 0xEE};
    {
        KGLWindowsAVIWriter writer;
        ASSERT_EQ(0, writer.Open(path.c_str()));
        ASSERT_EQ(0, writer.PrepareVideo(&info, 1, 1000, nullptr));
        // A line of 9 bytes is padded to 12, and two lines make 24.
        EXPECT_EQ(24u, writer.GetVideoFormat().biSizeImage);
        // The frame comes with its own layout, whose pitch differs from the one given to
        // PrepareVideo; size and depth are the same, and the pitch of the frame passed in is the
        // one that counts.
        ASSERT_EQ(0, writer.WriteFrame(&source, pixels));
        ASSERT_EQ(0, writer.WriteFrame(&source, pixels));
        EXPECT_EQ(2u, writer.GetFramesWritten());
    }
    const Bytes file = ReadBytes(path);
    // The chunk id joins the stream number 00 with db, for an uncompressed bitmap; video is the
    // only stream of this file.
    const size_t at = avi_test::FindChunk(file, "00db");
    ASSERT_NE(0u, at);
    ASSERT_EQ(24u, avi_test::Get32(file, at + 4));
    // The source's second line comes first, and each line ends in three zero bytes, not in bytes
    // taken from the source.
    const Bytes expected = {11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
    EXPECT_EQ(expected, Bytes(file.begin() + at + 8, file.begin() + at + 32));
}

TEST_F(AVIWriterTest, RefusesWhatItCannotWrite)
{
    // One writer goes through all the steps, so each refusal must also leave it fit for the valid
    // calls that follow. Most calls report refusal as 1, but WriteAudio returns a count and so
    // reports it as 0.
    KGLWindowsAVIWriter writer;
    const KGLImageInfo info = Info(4, 4, 32);
    const uint8_t pixels[64] = {};
    // Nothing open.
    EXPECT_EQ(1, writer.PrepareAudio(&kStereo, -1, nullptr));
    EXPECT_EQ(1, writer.PrepareVideo(&info, 10, 1000, nullptr));
    EXPECT_EQ(1, writer.Open(nullptr));
    const std::wstring path = Path(L"refusals.avi");
    ASSERT_EQ(0, writer.Open(path.c_str()));
    // Nothing prepared.
    EXPECT_EQ(0u, writer.WriteAudio(pixels, 4));
    EXPECT_EQ(1, writer.WriteFrame(&info, pixels));
    // Rates that divide by zero or do not fit, formats without whole bytes.
    EXPECT_EQ(1, writer.PrepareVideo(&info, 10, 0, nullptr));
    EXPECT_EQ(1, writer.PrepareVideo(&info, 0, 1000, nullptr));
    EXPECT_EQ(1, writer.PrepareVideo(&info, 10, -5, nullptr));
    // 100000 frames in a millisecond would be 100000 * 1000 * 65536, about 6.5e12, far beyond the
    // 32 bits of the rate field.
    EXPECT_EQ(1, writer.PrepareVideo(&info, 100000, 1, nullptr));
    const KGLSoundFormat noFrequency = {KGLSoundFormat::formatPCM, 0, 2, 16};
    // One channel of 4 bits makes half a byte a sample, which leaves no whole block size.
    const KGLSoundFormat fourBits = {KGLSoundFormat::formatPCM, 8000, 1, 4};
    EXPECT_EQ(1, writer.PrepareAudio(&noFrequency, -1, nullptr));
    EXPECT_EQ(1, writer.PrepareAudio(&fourBits, -1, nullptr));
    // Frame headers past the image cap, computed in 64 bits.
    BITMAPINFOHEADER header;
    // The largest size accepted: 16384 * 4 = 65536 bytes a line, times 16384 lines, is exactly
    // 0x40000000.
    EXPECT_TRUE(KGLWindowsAVIWriter::BuildBitmapHeader(Info(16384, 16384, 32), header));
    EXPECT_EQ(0x40000000u, header.biSizeImage);
    // This picture would take only 262160 bytes, so it is the width itself that is refused, not
    // the total.
    EXPECT_FALSE(KGLWindowsAVIWriter::BuildBitmapHeader(Info(16385, 4, 32), header));
    KGLImageInfo wide = Info(16384, 16384, 32);
    // Set after Info() so that the sides and pitches stay those of the accepted picture and only
    // the depth differs.
    wide.depth = 33;
    EXPECT_FALSE(KGLWindowsAVIWriter::BuildBitmapHeader(wide, header));
    EXPECT_FALSE(KGLWindowsAVIWriter::BuildBitmapHeader(Info(0, 4, 24), header));

    // Once a sample is written the library creates no more streams.
    ASSERT_EQ(0, writer.PrepareAudio(&kStereo, -1, nullptr));
    // The refused second stream does not harm the first, which still takes the samples written
    // next.
    EXPECT_EQ(1, writer.PrepareAudio(&kStereo, -1, nullptr)) << "a second sound stream";
    // Counts are in samples across both channels, so 4 of them take 16 of the 64 bytes.
    EXPECT_EQ(4u, writer.WriteAudio(pixels, 4));
    // The same arguments are valid in themselves; the sound already written is what makes this
    // fail, and with no video stream the next WriteFrame fails too.
    EXPECT_EQ(1, writer.PrepareVideo(&info, 10, 1000, nullptr));
    EXPECT_EQ(1, writer.WriteFrame(&info, pixels));
    EXPECT_EQ(0, writer.Close());
    EXPECT_EQ(0u, writer.WriteAudio(pixels, 4));
}

TEST_F(AVIWriterTest, ReadsBackFrameForFrameAndSampleForSample)
{
    const int width = 6, height = 5, frames = 7;
    // At 10 frames a second each picture goes with 2205 samples, so the 7 frames carry 15435.
    const int samplesPerFrame = 22050 / 10;
    const std::wstring path = Path(L"表示サウンド.avi");
    {
        KGLWindowsAVIWriter writer;
        ASSERT_EQ(0, writer.Open(path.c_str()));
        const KGLImageInfo info = Info(width, height, 24);
        ASSERT_EQ(0, writer.PrepareAudio(&kStereo, frames * samplesPerFrame, nullptr));
        ASSERT_EQ(0, writer.PrepareVideo(&info, 10, 1000, nullptr));
        for (int f = 0; f < frames; ++f)
        {
            // Each piece starts where the previous one ended, so the pieces join into the single
            // run of sound that is compared at the end.
            const std::vector<int16_t> sound = avi_test::Sound(samplesPerFrame, 2, f * samplesPerFrame);
            ASSERT_EQ(uint32_t(samplesPerFrame), writer.WriteAudio(sound.data(), samplesPerFrame));
            // A line of 6 pixels is 18 bytes and is stored as 20, so an exact match on reading
            // back also shows that the padding is taken off again.
            const Bytes picture = avi_test::Picture(width, height, f, 24);
            ASSERT_EQ(0, writer.WriteFrame(&info, picture.data()));
        }
        EXPECT_EQ(uint32_t(frames * samplesPerFrame), writer.GetSamplesWritten());
    }
    KGLWindowsAVIReader reader;
    ASSERT_EQ(0, reader.Open(path.c_str()));
    EXPECT_EQ(uint64_t(frames), reader.GetVideoLength());
    // (The reader's duration comes from the main header's time a frame,
    // which Wine's library does not compute from the video stream.)
    KGLImageInfo format;
    ASSERT_EQ(0, reader.GetImageFormat(&format));
    EXPECT_EQ(width, format.width);
    EXPECT_EQ(height, format.height);
    EXPECT_EQ(24u, format.depth);
    const std::vector<Bytes> pictures = avi_test::ReadFrames(reader);
    ASSERT_EQ(size_t(frames), pictures.size());
    for (int f = 0; f < frames; ++f)
        EXPECT_EQ(avi_test::Picture(width, height, f, 24), pictures[f]) << f;
    EXPECT_EQ(avi_test::Sound(frames * samplesPerFrame, 2), avi_test::ReadSound(reader));
}

TEST_F(AVIWriterTest, NamesOutsideTheAnsiCodePageKeepTheirCharacters)
{
    // Neither é nor 한 is in code page 932.
    const std::wstring path = Path(L"caf\u00E9_\uD55C.avi");
    {
        KGLWindowsAVIWriter writer;
        ASSERT_EQ(0, writer.Open(path.c_str()));
        const KGLImageInfo info = Info(2, 2, 32);
        ASSERT_EQ(0, writer.PrepareVideo(&info, 1, 1000, nullptr));
        const uint8_t pixels[16] = {};
        ASSERT_EQ(0, writer.WriteFrame(&info, pixels));
    }
    WIN32_FIND_DATAW found;
    // Lists the folder instead of opening the path again: the listing shows the name as the file
    // system holds it, so a character replaced on the way would be seen.
    HANDLE h = ::FindFirstFileW((m_folder + L"\\*.avi").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::vector<std::wstring> names;
    // FindFirstFileW has already delivered the first match, so it is stored before the next one is
    // asked for.
    do
        names.push_back(found.cFileName);
    while (::FindNextFileW(h, &found));
    ::FindClose(h);
    EXPECT_EQ(std::vector<std::wstring>{L"caf\u00E9_\uD55C.avi"}, names);
}

// The system's dialog, found by its title and driven from a thread of the
// test as a user would.
TEST_F(AVIWriterTest, CompressorDialogCancelKeepsUncompressedFramesAndOkChooses)
{
    const KGLImageInfo info = Info(16, 8, 24);
    KovaraTest::UITestWindow window;
    ASSERT_NE(nullptr, window.Handle());
    auto isChooser = [](HWND dialog) { return KovaraTest::WindowText(dialog) == L"圧縮選択"; };

    // Filled in by the driver's thread and read by the test only after Join(), so it needs no
    // lock.
    struct Seen
    {
        HWND dialog = nullptr;
        HWND owner = nullptr;
        DWORD thread = 0;
    };
    // Builds the work for a driver thread. The Seen is held by reference and has to outlive that
    // thread; the button and the title check are copied.
    auto drive = [&](Seen &seen, int button) {
        return [&seen, button, isChooser]() {
            seen.dialog = KovaraTest::WaitForDialog(isChooser);
            if (seen.dialog == nullptr)
                return;
            // Owner and thread are asked for before the button is pressed, as the handle is of no
            // use once the dialog is gone.
            seen.owner = ::GetWindow(seen.dialog, GW_OWNER);
            seen.thread = ::GetWindowThreadProcessId(seen.dialog, nullptr);
            KovaraTest::Press(seen.dialog, button);
            KovaraTest::WaitGone(seen.dialog);
        };
    };

    KGLWindowsAVIWriter writer;
    // Cancelled over the window: the default choice stands, and counts as
    // made.
    Seen cancelled;
    {
        // The driver has to be waiting before ChooseCompressor is called, since that call does not
        // return until somebody closes the dialog.
        KovaraTest::DriverThread driver(drive(cancelled, IDCANCEL));
        EXPECT_EQ(1, writer.ChooseCompressor(&window, &info));
        EXPECT_TRUE(driver.Join());
    }
    ASSERT_NE(nullptr, cancelled.dialog) << "no dialog titled 圧縮選択";
    EXPECT_EQ(window.Handle(), cancelled.owner);
    EXPECT_EQ(window.ThreadId(), cancelled.thread);
    EXPECT_TRUE(writer.IsCompressorChosen());
    EXPECT_EQ(KGLWindowsAVIWriter::kHandlerDIB, writer.GetVideoHandler());
    const std::wstring path = Path(L"cancelled.avi");
    ASSERT_EQ(0, writer.Open(path.c_str()));
    ASSERT_EQ(0, writer.PrepareVideo(&info, 10, 1000, nullptr));
    const Bytes picture = avi_test::Picture(16, 8, 0, 24);
    ASSERT_EQ(0, writer.WriteFrame(&info, picture.data()));
    writer.Close();
    // Video is the only stream here, hence header 0. The writer is still in scope, so it was
    // closed by hand before the file is read.
    EXPECT_EQ(KGLWindowsAVIWriter::kHandlerDIB, ReadStreamHeader(ReadBytes(path), 0).handler);

    // Confirmed without a window: no owner; only uncompressed frames are
    // offered here.
    KGLWindowsAVIWriter other;
    Seen confirmed;
    {
        KovaraTest::DriverThread driver(drive(confirmed, IDOK));
        EXPECT_EQ(0, other.ChooseCompressor(nullptr, &info));
        EXPECT_TRUE(driver.Join());
    }
    ASSERT_NE(nullptr, confirmed.dialog);
    EXPECT_EQ(nullptr, confirmed.owner);
    EXPECT_TRUE(other.IsCompressorChosen());

    // A window that refuses the work shows nothing.
    KGLWindowsAVIWriter refused;
    window.Refuse(true);
    // The result is 1, as after a cancel; only IsCompressorChosen() tells the two apart, being
    // true after a cancel and false here.
    EXPECT_EQ(1, refused.ChooseCompressor(&window, &info));
    EXPECT_FALSE(refused.IsCompressorChosen());
    window.Refuse(false);
}
