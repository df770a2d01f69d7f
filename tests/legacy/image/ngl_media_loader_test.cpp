// The media loader: BMP files in and out, packed DIBs, path extensions,
// AVI files written and read back through the system's AVI library, PNG
// pictures through GDI+ from a file's middle and from two threads, QDI
// thumbnails, and PSD layers as frames or composed by their blend keys.
#include "legacy/image/ngl_media_loader.h"
#include "legacy/image/psd_file.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "common/kovaragl/psd_file.h"
#include "tests/support/legacy/qdi_animation_helpers.h"
#include "tests/support/legacy/qdi_file_helpers.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

using LegacyQdiFile::Bytes;

// The value is copied byte by byte because BMP fields such as the one at offset 2 are not aligned.
// There is no bounds check: the bytes must already reach past at + sizeof(T).
template <typename T> void Put(Bytes &bytes, size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// A bottom-up BMP file: headers, colour table, then the lines; the pixel
// byte of line y (bottom first), column byte x is (x * 7 + y * 13) & 0xFF.
Bytes MakeBmp(int32_t width, int32_t height, uint16_t depth, uint32_t colors, uint32_t clrUsed = 0,
              uint32_t compression = 0)
{
    // Lines are padded to four bytes: 6 pixels of 24 bits give (144 + 31) >> 3 = 21, cut down to
    // 20.
    const uint32_t p = ((uint32_t(depth) * uint32_t(width) + 31) >> 3) & ~3u;
    // Negative or very large heights get only 4 lines of data, and widths from 4096 up get none,
    // so a header can claim a huge picture while the test allocates little.
    const uint32_t lines = height > 0 && height < 4096 ? uint32_t(height) : 4;
    Bytes bytes(54 + colors * 4 + (width < 4096 ? p * lines : 0), 0);
    // Offsets count from the start of the file. The file header takes 14 bytes and the info header
    // 40, so the colour table begins at 54 and the pixels follow it.
    bytes[0] = 'B';
    bytes[1] = 'M';
    Put<uint32_t>(bytes, 2, uint32_t(bytes.size()));
    Put<uint32_t>(bytes, 10, 54 + colors * 4);
    Put<uint32_t>(bytes, 14, 40);
    Put<int32_t>(bytes, 18, width);
    Put<int32_t>(bytes, 22, height);
    Put<uint16_t>(bytes, 26, 1);
    Put<uint16_t>(bytes, 28, depth);
    Put<uint32_t>(bytes, 30, compression);
    Put<uint32_t>(bytes, 34, p * lines);
    Put<uint32_t>(bytes, 46, clrUsed);
    // Entry i is the grey i with 0x55 in the unused top byte, so recognising a grey ramp must not
    // depend on that byte.
    for (uint32_t i = 0; i < colors; ++i)
        Put<uint32_t>(bytes, 54 + i * 4, i | i << 8 | i << 16 | 0x55000000u);
    for (size_t k = 54 + colors * 4; k < bytes.size(); ++k)
    {
        const size_t o = k - 54 - colors * 4;
        bytes[k] = uint8_t(((o % p) * 7 + (o / p) * 13) & 0xFF);
    }
    return bytes;
}

// LoadBMP is called directly, so a refusal is its own answer and no other decoder gets a turn.
NSLResult LoadBytes(NGLMediaLoader &loader, const Bytes &bytes)
{
    LegacyQdiFile::ReadFile file(bytes);
    return loader.LoadBMP(&file.file, 0, 0);
}

// The process id keeps test programs running at the same time apart. The folder is narrowed
// character by character, which holds only for plain ASCII paths.
std::string TempPath(const char *name)
{
    const std::wstring &folder = nolvix_test::PrivateTempFolder();
    std::string path(folder.begin(), folder.end());
    return path + "media_loader_" + std::to_string(GetCurrentProcessId()) + "_" + name;
}

// Accepted headers must give one frame and a sequence of one entry; refused ones return 1 and
// leave no image.
TEST(NGLMediaLoaderTest, BmpHeaderRulesAndLimits)
{
    Bytes notGrey = MakeBmp(4, 3, 8, 256);
    // Entry 7 gets green 8 instead of 7. This single difference must turn the picture from grey,
    // format 2, into a palette image.
    Put<uint32_t>(notGrey, 54 + 7 * 4, 0x00070807u);
    Bytes reserved = MakeBmp(4, 3, 24, 0);
    // Byte 6 belongs to a reserved field of the file header, which has to be zero here.
    reserved[6] = 1;
    Bytes lowOffset = MakeBmp(4, 3, 24, 0);
    // Pixels starting at 50 would overlap the 54 bytes of headers.
    Put<uint32_t>(lowOffset, 10, 50);
    Bytes shortTable = MakeBmp(4, 3, 8, 256);
    // Only 100 of the 1024 table bytes are left, enough for 25 entries.
    shortTable.resize(54 + 100);
    // The limits are tested from several sides. 300 colours are more than 8 bits can index. The
    // width 0x08000001 times 32 bits is 2^32 + 32, which wraps to 32 in 32-bit arithmetic and
    // would look like a line of 4 bytes. For 65536 x 65536 each side is within its own limit, yet
    // the pixels need 2^34 bytes, so the product has to be checked in a wider type.
    const struct
    {
        const char *name;
        Bytes bytes;
        NSLResult result;
        uint32_t format;
    } cases[] = {
        {"grey ramp", MakeBmp(4, 3, 8, 256), 0, 2},
        {"one entry off the ramp", notGrey, 0, 0x01000001},
        {"16 colours", MakeBmp(5, 2, 4, 16), 0, 0x01000001},
        {"1 bit", MakeBmp(9, 2, 1, 2), 0, 0x01000001},
        {"16 bits", MakeBmp(3, 2, 16, 0), 0, 1},
        {"24 bits", MakeBmp(3, 2, 24, 0), 0, 1},
        {"32 bits", MakeBmp(3, 2, 32, 0), 0, 1},
        {"300 colours used", MakeBmp(4, 3, 8, 256, 300), 1, 0},
        {"compression 1", MakeBmp(4, 3, 8, 256, 0, 1), 1, 0},
        {"depth 12", MakeBmp(4, 3, 12, 0), 1, 0},
        {"reserved word", reserved, 1, 0},
        {"pixel offset 50", lowOffset, 1, 0},
        {"short colour table", shortTable, 1, 0},
        {"top-down", MakeBmp(4, -3, 24, 0), 1, 0},
        {"width beyond 2^16", MakeBmp(65537, 1, 8, 0), 1, 0},
        {"height beyond 2^16", MakeBmp(1, 65537, 24, 0), 1, 0},
        {"width that wraps the line length", MakeBmp(0x08000001, 1, 32, 0), 1, 0},
        {"pixel section beyond 2^28", MakeBmp(65536, 65536, 32, 0), 1, 0},
        {"no header", Bytes{'B', 'M', 0}, 1, 0},
    };
    for (const auto &c : cases)
    {
        // Each case starts with a new loader, so an image left by the case before cannot satisfy
        // the checks.
        NGLMediaLoader loader;
        EXPECT_EQ(LoadBytes(loader, c.bytes), c.result) << c.name;
        if (c.result == 0)
        {
            EXPECT_EQ(loader.GetFormatType(), c.format) << c.name;
            EXPECT_EQ(loader.GetFrameCount(), 1u) << c.name;
            EXPECT_EQ(loader.GetSequenceLength(), 1u) << c.name;
        }
        else
        {
            EXPECT_EQ(loader.GetImageInfo(), nullptr) << c.name;
        }
    }
}

TEST(NGLMediaLoaderTest, BmpLinesLoadUprightAndShortSectionKeepsLinesRead)
{
    NGLMediaLoader loader;
    const Bytes bytes = MakeBmp(6, 4, 24, 0);
    ASSERT_EQ(LoadBytes(loader, bytes), 0);
    const NGL_IMAGE_INFO *image = loader.GetImageInfo();
    ASSERT_NE(image, nullptr);
    // A negative line length means that pixels points at the top line and lower lines lie at lower
    // addresses.
    EXPECT_LT(image->bytesPerLine, 0);
    // The picture's top line is the file's last line.
    const uint32_t p = 20;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 18; ++x)
            EXPECT_EQ(image->pixels[int64_t(image->bytesPerLine) * y + x], bytes[54 + p * (3 - y) + x]);

    // Two lines of four: the load succeeds with the bottom two.
    Bytes cut = bytes;
    cut.resize(54 + 2 * p);
    NGLMediaLoader partial;
    ASSERT_EQ(LoadBytes(partial, cut), 0);
    const NGL_IMAGE_INFO *half = partial.GetImageInfo();
    for (int32_t x = 0; x < 18; ++x)
        EXPECT_EQ(half->pixels[int64_t(half->bytesPerLine) * 3 + x], bytes[54 + x]);
}

TEST(NGLMediaLoaderTest, SaveBmpWritesHeadersAndReadsBack)
{
    const struct
    {
        // offset is where the pixels must begin: 54 plus four bytes for each colour, which makes
        // 1024 more for 256 entries and 64 more for 16.
        uint32_t format, depth;
        uint32_t offset, clrUsed;
    } kinds[] = {{1, 32, 54, 0}, {1, 24, 54, 0}, {0x01000001, 8, 54 + 1024, 256}, {0x01000001, 4, 54 + 64, 16}};
    for (const auto &kind : kinds)
    {
        NGLMediaLoader source;
        ASSERT_NE(source.CreateImage(kind.format, 7, 5, kind.depth, 0), nullptr);
        LegacyQdiFile::Paint(source.GetImageInfo(), kind.depth);
        NGL_IMAGE_INFO *image = source.GetImageInfo();
        // The multiplier makes the four bytes of an entry differ, so swapped channels or a dropped
        // top byte would show. Images without a palette skip the loop.
        for (uint32_t i = 0; image->palette != nullptr && i < image->paletteCount; ++i)
            image->palette[i] = 0x01020304u * (i + 1);
        source.m_nResolution = 96;
        LegacyQdiFile::WriteFile out;
        ASSERT_EQ(source.SaveBMP(&out.file), 0);
        const Bytes bytes = out.Contents();
        // Seven pixels give lines of 28, 24, 8 and 4 bytes for the depths 32, 24, 8 and 4.
        const uint32_t p = ((kind.depth * 7 + 31) >> 3) & ~3u;
        ASSERT_EQ(bytes.size(), kind.offset + p * 5) << kind.depth;
        uint32_t offset, clrUsed;
        int32_t ppm;
        std::memcpy(&offset, bytes.data() + 10, 4);
        std::memcpy(&clrUsed, bytes.data() + 46, 4);
        std::memcpy(&ppm, bytes.data() + 38, 4);
        EXPECT_EQ(offset, kind.offset);
        EXPECT_EQ(clrUsed, kind.clrUsed);
        EXPECT_EQ(ppm, 96 * 3937 / 10000);

        NGLMediaLoader back;
        ASSERT_EQ(LoadBytes(back, bytes), 0) << kind.depth;
        const NGL_IMAGE_INFO *loaded = back.GetImageInfo();
        ASSERT_EQ(loaded->bitsPerPixel, kind.depth);
        // Each side steps by its own line length, so the order of lines in memory does not matter.
        // At 4 bits, 7 * 4 / 8 is 3 whole bytes, so the seventh pixel is not compared.
        for (int32_t y = 0; y < 5; ++y)
            EXPECT_EQ(std::memcmp(loaded->pixels + int64_t(loaded->bytesPerLine) * y,
                                  image->pixels + int64_t(image->bytesPerLine) * y, 7 * kind.depth / 8),
                      0)
                << kind.depth << " line " << y;
        if (kind.depth <= 8)
        {
            EXPECT_EQ(std::memcmp(loaded->palette, image->palette, image->paletteCount * 4), 0);
        }
    }
    NGLMediaLoader empty;
    LegacyQdiFile::WriteFile out;
    // A loader without an image has nothing to save and returns 1.
    EXPECT_EQ(empty.SaveBMP(&out.file), 1);
}

// A packed DIB is a single block of header, colour table and pixels. CreatePackedDIB also hands
// out the address of the pixels within it.
TEST(NGLMediaLoaderTest, PackedDibRoundTrips)
{
    const struct
    {
        uint32_t format, depth, colors;
    } kinds[] = {{1, 24, 0}, {1, 32, 0}, {0x01000001, 8, 256}, {2, 8, 256}};
    for (const auto &kind : kinds)
    {
        NGLMediaLoader source;
        ASSERT_NE(source.CreateImage(kind.format, 9, 4, kind.depth, 0), nullptr);
        LegacyQdiFile::Paint(source.GetImageInfo(), 11);
        void *bits = nullptr;
        void *block = source.CreatePackedDIB(&bits);
        ASSERT_NE(block, nullptr);
        const BITMAPINFOHEADER *header = static_cast<const BITMAPINFOHEADER *>(block);
        EXPECT_EQ(header->biSize, 40u);
        EXPECT_EQ(header->biBitCount, kind.depth);
        // The pixels follow the 40-byte header and the table, so with 256 colours they start at 40
        // + 1024 = 1064.
        EXPECT_EQ(static_cast<uint8_t *>(bits), static_cast<uint8_t *>(block) + 40 + kind.colors * 4);
        // A grey image has to bring a written-out ramp, since a DIB has no other way to say grey.
        // Entry 200 is 0xC8 in all three channels.
        if (kind.format == 2)
        {
            EXPECT_EQ(static_cast<const uint32_t *>(static_cast<const void *>(header + 1))[200], 0x00C8C8C8u);
        }

        NGLMediaLoader back;
        // Only the header is passed, so the loader has to work out from it where the pixels of the
        // packed block begin.
        ASSERT_EQ(back.CreateFromDIB(header, nullptr, 0), 0);
        const NGL_IMAGE_INFO *a = source.GetImageInfo();
        const NGL_IMAGE_INFO *b = back.GetImageInfo();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(back.GetFrameCount(), 1u);
        for (int32_t y = 0; y < 4; ++y)
            EXPECT_EQ(std::memcmp(a->pixels + int64_t(a->bytesPerLine) * y,
                                  b->pixels + int64_t(b->bytesPerLine) * (3 - y), 9 * kind.depth / 8),
                      0)
                << kind.depth;
        // The block belongs to the caller and came from the NSL heap, so it must go back there and
        // not to free or delete.
        nslHeapFree(nullptr, block, 0);
    }
    NGLMediaLoader empty;
    // The pointer starts out non-null, so the check below proves that the failing call cleared it.
    void *bits = &empty;
    EXPECT_EQ(empty.CreatePackedDIB(&bits), nullptr);
    EXPECT_EQ(bits, nullptr);
}

// The extension is what follows the last dot of the file name, with its case kept. A dot in a
// folder name does not count, after either kind of slash, and a missing extension is an empty
// string, not null.
TEST(NGLMediaLoaderTest, PathExtensions)
{
    const struct
    {
        const char *path, *extension;
    } cases[] = {
        {"a.JPG", "JPG"},
        {"dir\\PIC.BMP", "BMP"},
        {"dir.x\\file", ""},
        {"dir.x/file", ""},
        {"none", ""},
        {"a.b.avi", "avi"},
        // A double-byte character whose trail byte is '\\' does not end
        // the folder part.
        {"\x95\x5c.psd", "psd"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(NGLMediaLoader::GetExtension(c.path), c.extension) << c.path;
}

// Three 8 x 6 frames of 24 bits, the sequence [0, 0, 1] or as given.
void MakeAnimation(NGLMediaLoader &loader, uint32_t frames, const std::vector<uint32_t> &sequence)
{
    for (uint32_t i = 0; i < frames; ++i)
    {
        // The frame is not released here because AddFrame hands it to the loader. The seed i + 1
        // gives each frame its own picture.
        NGL_IMAGE_INFO *frame = nglCreateImageBuffer(1, 8, 6, 24, 0);
        LegacyQdiFile::Paint(frame, i + 1);
        nglFlipImageVertical(frame);
        loader.AddFrame(frame);
    }
    // The sequence holds frame indices in playing order, so one frame can be shown several times
    // without being stored again.
    for (uint32_t s : sequence)
        loader.m_sequence.Add(s);
    loader.ResetPosition();
}

// Only pixel bytes are compared, line by line and with each image's own line length, so padding
// and line order do not count. Both pointers must be valid.
bool SameLines(const NGL_IMAGE_INFO *a, const NGL_IMAGE_INFO *b)
{
    if (a->width != b->width || a->height != b->height || a->bitsPerPixel != b->bitsPerPixel)
        return false;
    for (int32_t y = 0; y < a->height; ++y)
        if (std::memcmp(a->pixels + int64_t(a->bytesPerLine) * y, b->pixels + int64_t(b->bytesPerLine) * y,
                        size_t(a->width) * a->bitsPerPixel / 8) != 0)
            return false;
    return true;
}

// An AVI file has no sequence table, so SaveAVI writes one video frame for each sequence entry.
// Two frames played as 0, 0, 1 therefore come back as three frames.
TEST(NGLMediaLoaderTest, AviSavesSequenceAndLoadsFrames)
{
    const std::string path = TempPath("sequence.avi");
    NGLMediaLoader source;
    MakeAnimation(source, 2, {0, 0, 1});
    // The total covers all three entries and must come back unchanged, even when only some of the
    // frames are loaded.
    source.m_nTotalTime = 300;
    ASSERT_EQ(source.SaveAVI(path.c_str()), 0);
    EXPECT_EQ(NGLMediaLoader::GetGdiPlusUsageCount(), 0);

    NGLMediaLoader all;
    ASSERT_EQ(all.LoadFile(path.c_str(), 0, 0, 0, 0), 0);
    ASSERT_EQ(all.GetFrameCount(), 3u);
    EXPECT_EQ(all.m_nTotalTime, 300u);
    EXPECT_TRUE(SameLines(all.GetFrame(0), source.GetFrame(0)));
    EXPECT_TRUE(SameLines(all.GetFrame(1), source.GetFrame(0)));
    EXPECT_TRUE(SameLines(all.GetFrame(2), source.GetFrame(1)));
    EXPECT_EQ(all.GetImageInfo(), all.GetFrame(0));

    // A frame limit keeps the whole stream's time; the byte budget stops
    // at the frame that reaches it (144 bytes a frame).
    NGLMediaLoader limited;
    // The last two arguments are the frame limit and the byte budget; 0 switches either off, and a
    // limit of -1 loads no frames but still succeeds.
    ASSERT_EQ(limited.LoadAVI(path.c_str(), 0, 0, 2, 0), 0);
    EXPECT_EQ(limited.GetFrameCount(), 2u);
    EXPECT_EQ(limited.m_nTotalTime, 300u);
    NGLMediaLoader budget;
    // One frame takes 8 * 6 * 3 = 144 bytes, below the budget of 200. The second brings the sum to
    // 288 and is kept, and loading stops there.
    ASSERT_EQ(budget.LoadAVI(path.c_str(), 0, 0, 0, 200), 0);
    EXPECT_EQ(budget.GetFrameCount(), 2u);
    NGLMediaLoader none;
    EXPECT_EQ(none.LoadAVI(path.c_str(), 0, 0, -1, 0), 0);
    EXPECT_EQ(none.GetFrameCount(), 0u);
    NGLMediaLoader missing;
    EXPECT_EQ(missing.LoadAVI(TempPath("missing.avi").c_str(), 0, 0, 0, 0), 1);
    DeleteFileA(path.c_str());
}

TEST(NGLMediaLoaderTest, AviWithoutTotalTimeGetsTheDefaultFrameTime)
{
    const std::string path = TempPath("untimed.avi");
    NGLMediaLoader source;
    MakeAnimation(source, 3, {0, 1, 2});
    ASSERT_EQ(source.SaveAVI(path.c_str()), 0);
    NGLMediaLoader back;
    ASSERT_EQ(back.LoadAVI(path.c_str(), 0, 0, 0, 0), 0);
    EXPECT_EQ(back.GetFrameCount(), 3u);
    // The source has no total time, so each of the three frames counts 66, giving 198.
    EXPECT_EQ(back.m_nTotalTime, 3u * 66);
    DeleteFileA(path.c_str());
}

// The first sample goes through and the second fails, so the error arrives when the file is
// already partly written.
long FailSecondWrite(void *, int32_t sample, const void *, uint32_t)
{
    return sample == 1 ? E_FAIL : S_OK;
}

TEST(NGLMediaLoaderTest, AviFailedWriteFailsTheSave)
{
    const std::string path = TempPath("failing.avi");
    NGLMediaLoader source;
    MakeAnimation(source, 2, {0, 1});
    source.m_nTotalTime = 100;
    // The seam is shared by all loaders, so it is taken out right after the save, before a check
    // can end the test.
    NGLMediaLoader::SetAVIWriteSeam(FailSecondWrite);
    const NSLResult result = source.SaveAVI(path.c_str());
    NGLMediaLoader::SetAVIWriteSeam(nullptr);
    EXPECT_EQ(result, 1);
    // The failed save must give up its hold on GDI+ just as a successful one does.
    EXPECT_EQ(NGLMediaLoader::GetGdiPlusUsageCount(), 0);
    DeleteFileA(path.c_str());
}

// The PNG writer hands over its output through this callback. Appending keeps the data whole,
// however many pieces it comes in.
void AppendBytes(void *context, void *data, int size)
{
    Bytes *bytes = static_cast<Bytes *>(context);
    bytes->insert(bytes->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

// A 5 x 3 RGB PNG: pixel (x, y) = (x * 40, y * 80, 200).
Bytes MakePng()
{
    uint8_t rgb[5 * 3 * 3];
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
        {
            rgb[(y * 5 + x) * 3 + 0] = uint8_t(x * 40);
            rgb[(y * 5 + x) * 3 + 1] = uint8_t(y * 80);
            rgb[(y * 5 + x) * 3 + 2] = 200;
        }
    Bytes png;
    // The last argument is the length of a source line in bytes, 5 * 3 = 15.
    stbi_write_png_to_func(AppendBytes, &png, 5, 3, 3, rgb, 15);
    return png;
}

// A failed ASSERT here leaves only this helper, not the calling test. It still keeps the loops
// from reading a missing or smaller image.
void ExpectPngPixels(const NGLMediaLoader &loader)
{
    const NGL_IMAGE_INFO *image = loader.GetImageInfo();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->width, 5);
    ASSERT_EQ(image->height, 3);
    ASSERT_EQ(image->bitsPerPixel, 32u);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
        {
            // Bytes are stored as blue, green, red, so pixel (3, 2) must read 200, 160, 120. The
            // fourth byte is not checked.
            const uint8_t *px = image->pixels + int64_t(image->bytesPerLine) * y + x * 4;
            EXPECT_EQ(px[0], 200);
            EXPECT_EQ(px[1], y * 80);
            EXPECT_EQ(px[2], x * 40);
        }
}

TEST(NGLMediaLoaderTest, StreamFromTheMiddleOfAFile)
{
    const Bytes png = MakePng();
    ASSERT_FALSE(png.empty());
    // The picture begins after 1000 bytes that belong to no image format, so the load succeeds
    // only if it starts at the file's current position and not at 0.
    Bytes bytes(1000, 0x5A);
    bytes.insert(bytes.end(), png.begin(), png.end());
    LegacyQdiFile::ReadFile file(bytes);
    file.file.Seek(1000, NSLFileObject::FromBegin);
    NGLMediaLoader loader;
    ASSERT_EQ(loader.LoadFromStream(&file.file, 0, 0), 0);
    EXPECT_EQ(loader.GetFrameCount(), 1u);
    ExpectPngPixels(loader);
    EXPECT_EQ(NGLMediaLoader::GetGdiPlusUsageCount(), 0);

    // A position at or past the end has nothing to decode.
    file.file.Seek(0, NSLFileObject::FromEnd);
    EXPECT_EQ(loader.LoadFromStream(&file.file, 0, 0), 1);
}

// A memory file whose reads stop after a given number of bytes.
class ShortFile : public NMemoryFile
{
public:
    // The allowance starts at 0, so nothing can be read until a test sets it.
    uint32_t m_nLeft = 0;
    uint32_t Read(void *pBuffer, uint32_t nBytes) override
    {
        // The request is cut to what is left, and only the bytes really delivered are taken off,
        // so the allowance cannot fall below zero.
        const uint32_t n = NMemoryFile::Read(pBuffer, nBytes < m_nLeft ? nBytes : m_nLeft);
        m_nLeft -= n;
        return n;
    }
};

TEST(NGLMediaLoaderTest, ShortStreamReadFails)
{
    Bytes png = MakePng();
    // Room after the picture: a block of the file's length read short
    // would hand the decoder a whole picture and unread bytes.
    const size_t size = png.size();
    png.resize(size + 64, 0);
    ShortFile file;
    file.Attach(png.data(), uint32_t(png.size()));
    // An allowance far above the file's size lets the first load read everything. It shows that
    // the 64 extra bytes do no harm by themselves, so the later failure comes from the short read.
    file.m_nLeft = 1u << 30;
    NGLMediaLoader loader;
    ASSERT_EQ(loader.LoadStreamWithGdiPlus(&file, 0, 0), 0);
    file.Seek(0, NSLFileObject::FromBegin);
    // The whole PNG can now be read, but not the 64 bytes after it. The load must fail because
    // fewer bytes arrive than were asked for, although a decoder could still make a picture of
    // them.
    file.m_nLeft = uint32_t(size);
    EXPECT_EQ(loader.LoadStreamWithGdiPlus(&file, 0, 0), 1);
    // The image from the first load must not remain after the failure.
    EXPECT_EQ(loader.GetImageInfo(), nullptr);
}

// Both threads take and drop the GDI+ binding again and again, so one may be letting it go while
// the other asks for it.
TEST(NGLMediaLoaderTest, TwoThreadsShareTheGdiPlusBinding)
{
    const Bytes png = MakePng();
    const std::string path = TempPath("threads.png");
    {
        // The inner block closes the file before the threads open it.
        NRawFile out;
        ASSERT_EQ(out.Open(path.c_str(), NSLFileObject::modeCreate | NSLFileObject::modeWrite), 0);
        ASSERT_EQ(out.Write(png.data(), uint32_t(png.size())), png.size());
    }
    // Each thread counts in its own element, and the sums are read only after both joins, so no
    // lock is needed.
    int failures[2] = {0, 0};
    auto work = [&](int k) {
        for (int i = 0; i < 200; ++i)
        {
            // The loader ends with each round, so what it holds does not build up over the 200
            // loads.
            NGLMediaLoader loader;
            if (loader.LoadFile(path.c_str(), 0, 0, 0, 0) != 0 || loader.GetWidth() != 5)
                ++failures[k];
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    EXPECT_EQ(failures[0] + failures[1], 0);
    EXPECT_EQ(NGLMediaLoader::GetGdiPlusUsageCount(), 0);
    // With the last user gone the binding is given up. The load that follows shows that it can be
    // taken again.
    EXPECT_FALSE(NGLMediaLoader::IsGdiPlusAvailable());
    NGLMediaLoader loader;
    ASSERT_EQ(loader.LoadFile(path.c_str(), 0, 0, 0, 0), 0);
    ExpectPngPixels(loader);
    DeleteFileA(path.c_str());
}

} // namespace

namespace {

bool s_bQuality = false;
uint32_t s_nQuality = 0;
int s_nSaves = 0;

// Stands in the save path and notes whether a quality was passed and which one, since the saved
// file would not show it.
void RecordSave(bool bQuality, uint32_t nQuality)
{
    s_bQuality = bQuality;
    s_nQuality = nQuality;
    ++s_nSaves;
}

// A failed ASSERT ends only this helper; the test goes on and fails at its own load. The file is
// closed on return, so it can be opened again at once.
void WriteBytes(const std::string &path, const Bytes &bytes)
{
    NRawFile out;
    ASSERT_EQ(out.Open(path.c_str(), NSLFileObject::modeCreate | NSLFileObject::modeWrite), 0);
    ASSERT_EQ(out.Write(bytes.data(), uint32_t(bytes.size())), bytes.size());
}

TEST(NGLMediaLoaderTest, GdiPlusSavesWithQualityAndReadsBack)
{
    NGLMediaLoader png;
    LegacyQdiFile::ReadFile input(MakePng());
    ASSERT_EQ(png.LoadFromStream(&input.file, 0, 0), 0);

    NGLMediaLoader::SetGdiSaveSeam(RecordSave);
    const std::string path = TempPath("saved.png");
    s_nSaves = 0;
    // Two rules in one call: the MIME type is matched without regard to case, and the quality 150
    // is brought down to 100.
    ASSERT_EQ(png.SaveWithGdiPlus(path.c_str(), L"IMAGE/PNG", 150), 0);
    EXPECT_EQ(s_nSaves, 1);
    EXPECT_TRUE(s_bQuality);
    EXPECT_EQ(s_nQuality, 100u);
    LegacyQdiFile::WriteFile stream;
    // A negative quality means that none is passed on, which the recorder sees as false.
    ASSERT_EQ(png.SaveStreamWithGdiPlus(&stream.file, L"image/png", -1), 0);
    EXPECT_EQ(s_nSaves, 2);
    EXPECT_FALSE(s_bQuality);
    // No encoder has this type, so the save returns 1.
    EXPECT_EQ(png.SaveWithGdiPlus(path.c_str(), L"image/x-none", 50), 1);
    NGLMediaLoader::SetGdiSaveSeam(nullptr);

    NGLMediaLoader fromFile;
    ASSERT_EQ(fromFile.LoadFile(path.c_str(), 0, 0, 0, 0), 0);
    ExpectPngPixels(fromFile);
    LegacyQdiFile::ReadFile saved(stream.Contents());
    NGLMediaLoader fromStream;
    ASSERT_EQ(fromStream.LoadFromStream(&saved.file, 0, 0), 0);
    ExpectPngPixels(fromStream);
    DeleteFileA(path.c_str());

    NGLMediaLoader::NCodecList encoders;
    ASSERT_EQ(png.GetEncoderList(encoders), 0);
    bool hasPng = false;
    // The list may hold any number of encoders in any order, so the loop looks for PNG by its MIME
    // type.
    for (uint32_t i = 0; i < encoders.GetSize(); ++i)
        hasPng = hasPng || std::wcscmp(encoders.GetAt(i)->m_strMimeType, L"image/png") == 0;
    EXPECT_TRUE(hasPng);
    NGLMediaLoader::NCodecList decoders;
    ASSERT_EQ(png.GetDecoderList(decoders), 0);
    EXPECT_GE(decoders.GetSize(), 5u);

    NGLMediaLoader odd;
    // An image buffer may have 12 bits a pixel, but no GDI+ bitmap is made from it. The pointer
    // starts non-null to show that the failure clears it.
    ASSERT_NE(odd.CreateImage(1, 4, 4, 12, 0), nullptr);
    void *bitmap = &odd;
    EXPECT_EQ(odd.CreateGdiPlusBitmap(&bitmap), 1);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(NGLMediaLoader::GetGdiPlusUsageCount(), 0);
}

TEST(NGLMediaLoaderTest, ThumbnailFitsTheBox)
{
    std::vector<uint8_t> rgb(400 * 200 * 3, 0x80);
    Bytes png;
    stbi_write_png_to_func(AppendBytes, &png, 400, 200, 3, rgb.data(), 400 * 3);
    const std::string path = TempPath("wide.png");
    WriteBytes(path, png);
    NGLMediaLoader loader;
    NGL_POINT size = {0, 0};
    // The wider side decides: 400 has to shrink to 100, so 200 becomes 50. The size handed out
    // stays that of the original.
    ASSERT_EQ(loader.LoadThumbnail(path.c_str(), 100, 100, 0, &size, nullptr, 0), 0);
    EXPECT_EQ(loader.GetWidth(), 100);
    EXPECT_EQ(loader.GetHeight(), 50);
    EXPECT_EQ(size.x, 400);
    EXPECT_EQ(size.y, 200);
    DeleteFileA(path.c_str());
}

// A QDI file's thumbnail is its preview (or what the preview flags make of
// the full image), never a GDI+ one, and the size out is the image's.
TEST(NGLMediaLoaderTest, ThumbnailOfAQdiFileIsItsPreview)
{
    // The two pictures differ in size and seed, so the loaded pixels tell which of them was used.
    NGLImage full, small;
    ASSERT_NE(full.CreateImage(1, 64, 48, 24, 0), nullptr);
    ASSERT_NE(small.CreateImage(1, 16, 12, 24, 0), nullptr);
    LegacyQdiFile::Paint(full.GetImageInfo(), 5);
    LegacyQdiFile::Paint(small.GetImageInfo(), 6);
    const QDIImageInfo previewInfo = LegacyQdiAnimation::InfoOf(small.GetImageInfo(), 2);
    const std::string withPreview = TempPath("preview.qdi"), plain = TempPath("plain.qdi");
    const QDIImageInfo info = LegacyQdiAnimation::InfoOf(full.GetImageInfo());
    WriteBytes(withPreview,
               LegacyQdiAnimation::WriteFileWith(info, full.GetImageInfo(), &previewInfo, small.GetImageInfo()));
    WriteBytes(plain, LegacyQdiAnimation::WriteFileWith(info, full.GetImageInfo()));

    NGLMediaLoader loader;
    NGL_POINT size = {0, 0};
    // The box is one pixel narrower than the image, which is enough to choose the preview. The
    // preview comes back at its own 16 x 12, not scaled up.
    ASSERT_EQ(loader.LoadThumbnail(withPreview.c_str(), 63, 48, NGLImage::previewNoReduced, &size, nullptr, 0), 0);
    EXPECT_EQ(size.x, 64);
    EXPECT_EQ(size.y, 48);
    ASSERT_EQ(loader.GetWidth(), 16);
    ASSERT_EQ(loader.GetHeight(), 12);
    // The preview becomes the loader's current image without being added to the frame list.
    EXPECT_EQ(loader.GetFrameCount(), 0u);
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 16; ++x)
            ASSERT_EQ(loader.GetPixel(x, y) & 0xFFFFFF, small.GetPixel(x, y) & 0xFFFFFF) << x << "," << y;

    // Without a preview: the flags decide; flags 0 refuse with the preview
    // message rather than turning to GDI+.
    ASSERT_EQ(loader.LoadThumbnail(plain.c_str(), 32, 32,
                                   NGLImage::previewFullImage | NGLImage::previewScale | NGLImage::previewNoReduced,
                                   &size, nullptr, 0),
              0);
    // The full 64 x 48 picture is halved to meet the width of 32, which leaves a height of 24.
    EXPECT_EQ(loader.GetWidth(), 32);
    EXPECT_EQ(loader.GetHeight(), 24);
    const NSLResult refused = loader.LoadThumbnail(plain.c_str(), 32, 32, 0, &size, nullptr, 0);
    // The result may be read as a string only if it lies in the range of message addresses, so
    // this must be asserted before the cast.
    ASSERT_GE(static_cast<uintptr_t>(refused), NSL_RESULT_TEXT_BASE);
    EXPECT_STREQ(reinterpret_cast<const char *>(refused), "プレビュー画像がありません");
    EXPECT_EQ(NGLMediaLoader::GetGdiPlusUsageCount(), 0);
    DeleteFileA(withPreview.c_str());
    DeleteFileA(plain.c_str());
}

TEST(NGLMediaLoaderTest, WithoutGdiPlusOnlyItsWaysFail)
{
    const std::string path = TempPath("refused.png");
    WriteBytes(path, MakePng());
    // The refusal acts as if GDI+ were not there. It applies to all loaders, so it must be lifted
    // again for the tests that follow.
    NGLMediaLoader::SetGdiPlusRefused(true);
    NGLMediaLoader loader;
    EXPECT_EQ(loader.LoadFile(path.c_str(), 0, 0, 0, 0), 1);
    EXPECT_FALSE(NGLMediaLoader::IsGdiPlusAvailable());
    LegacyQdiFile::ReadFile bmp(MakeBmp(4, 3, 24, 0));
    // BMP files have a reader of their own and load even now.
    EXPECT_EQ(loader.LoadFromStream(&bmp.file, 0, 0), 0);
    NGLMediaLoader::SetGdiPlusRefused(false);
    // The earlier refusal is not remembered: the same loader opens the same PNG once GDI+ is
    // allowed again.
    EXPECT_EQ(loader.LoadFile(path.c_str(), 0, 0, 0, 0), 0);
    DeleteFileA(path.c_str());
}

} // namespace

namespace {

// A 12 x 8 RGB document with the given number of 24-bit layers.
Bytes PsdDocument(int layers)
{
    // The calls must come in the order BeginWrite, AddLayer for each layer, EndWrite. A failing
    // step gives empty bytes, which callers can check for.
    NGLMediaLoader base;
    if (base.CreateImage(1, 12, 8, 24, 0) == nullptr)
        return Bytes();
    LegacyQdiFile::Paint(base.GetImageInfo(), 3);
    LegacyQdiFile::WriteFile file;
    PSD::File psd;
    if (psd.BeginWrite(&file.file, base.GetImageInfo()) != 0)
        return Bytes();
    for (int i = 0; i < layers; ++i)
    {
        NGLImage layer;
        // The sizes vary, 6 x 4, 7 x 5, 8 x 6, 9 x 4 and 10 x 5 for five layers, and all of them
        // fit into the 12 x 8 document.
        if (layer.CreateImage(1, 6 + i, 4 + i % 3, 24, 0) == nullptr)
            return Bytes();
        LegacyQdiFile::Paint(layer.GetImageInfo(), 5 + i);
        if (psd.AddLayer(layer.GetImageInfo()) != 0)
            return Bytes();
    }
    if (psd.EndWrite() != 0)
        return Bytes();
    return file.Contents();
}

TEST(NGLMediaLoaderTest, PsdLayersAsFramesOrComposed)
{
    const Bytes five = PsdDocument(5);
    ASSERT_FALSE(five.empty());
    // A positive limit turns layers into frames, at most that many: 10 gives the five there are.
    // Limits of 0 and -1 give a single frame. A budget of one byte is used up by the first frame,
    // which is still kept.
    const struct
    {
        int32_t limit;
        uint32_t budget, frames;
    } cases[] = {{0, 0, 1}, {2, 0, 2}, {-1, 0, 1}, {10, 0, 5}, {10, 1, 1}};
    for (const auto &c : cases)
    {
        LegacyQdiFile::ReadFile file(five);
        NGLMediaLoader loader;
        ASSERT_EQ(loader.LoadPSD(&file.file, 0, 0, c.limit, c.budget), 0) << c.limit;
        EXPECT_EQ(loader.GetFrameCount(), c.frames) << c.limit;
        EXPECT_EQ(loader.GetSequenceLength(), c.frames) << c.limit;
        // Frames have the size of the document, not of their layer: the first layer is only 6 x 4.
        EXPECT_EQ(loader.GetWidth(), 12) << c.limit;
        EXPECT_EQ(loader.GetHeight(), 8) << c.limit;
        if (c.limit == 10 && c.budget == 0)
        {
            // The first layer (painted with seed 5) lies at the top left.
            const uint8_t *px = loader.GetFrame(0)->pixels;
            EXPECT_EQ(px[0], (5 * 29) & 0xFF);
            EXPECT_EQ(px[1], (5 * 29 + 51) & 0xFF);
            EXPECT_EQ(px[2], (5 * 29 + 102) & 0xFF);
        }
    }
    // Without layers the merged image is the one frame, also through the
    // stream's fallbacks.
    LegacyQdiFile::ReadFile flat(PsdDocument(0));
    NGLMediaLoader loader;
    ASSERT_EQ(loader.LoadFromStream(&flat.file, 0, 0), 0);
    EXPECT_EQ(loader.GetFrameCount(), 1u);
    EXPECT_EQ(loader.GetWidth(), 12);
    // Sixty-four bytes of 7 do not begin with a PSD signature, so LoadPSD must refuse them.
    LegacyQdiFile::ReadFile bad(Bytes(64, 7));
    EXPECT_NE(loader.LoadPSD(&bad.file, 0, 0, 0, 0), 0);
}

// A 12 x 8 document of two uniform 24-bit layers: the first (colour
// `under`) covers it, the second (colour `over`, 6 x 4) has the blend key.
Bytes TwoLayerDocument(uint32_t under, uint32_t over, const char *key)
{
    NGLImage base, first, second;
    if (base.CreateImage(1, 12, 8, 24, 0) == nullptr || first.CreateImage(1, 12, 8, 24, 0) == nullptr ||
        second.CreateImage(1, 6, 4, 24, 0) == nullptr)
        return Bytes();
    // The merged image is black while the layers are not, so a loader that returned it instead of
    // composing the layers would fail the pixel counts.
    base.FillImage(0);
    first.FillImage(under);
    second.FillImage(over);
    LegacyQdiFile::WriteFile file;
    PSD::File psd;
    if (psd.BeginWrite(&file.file, base.GetImageInfo()) != 0 || psd.AddLayer(first.GetImageInfo()) != 0 ||
        psd.AddLayer(second.GetImageInfo()) != 0 || psd.EndWrite() != 0)
        return Bytes();
    Bytes bytes = file.Contents();
    // Records from 116: 18 bytes, three channel entries, the blend block
    // (its key 4 bytes in, the extra length 12 in), the extra data.
    const size_t secondRecord = 116 + 18 + 18 + 16 + PSD::GetU32(bytes.data() + 116 + 18 + 18 + 12);
    // The key is written into the finished file because AddLayer is not given one. Exactly four
    // characters are copied, without the terminator, so shorter keys need a trailing space, as in
    // "mul ".
    std::memcpy(bytes.data() + secondRecord + 18 + 18 + 4, key, 4);
    return bytes;
}

// The layers of LoadPSD with L = 0 are composed by their blend keys: each
// key chooses its combiner of the image draws (colour channels).
TEST(NGLMediaLoaderTest, PsdBlendKeysChooseTheCombiner)
{
    const uint32_t d = 0x8040C0, s = 0x40A020; // red, green, blue
    // Applies f to each of the three 8-bit channels, cuts the result to 255 and puts it back in
    // its place. The upper layer's colour is the first argument.
    auto each = [](uint32_t a, uint32_t b, uint32_t (*f)(uint32_t, uint32_t)) {
        uint32_t out = 0;
        for (int i = 0; i < 3; ++i)
            out |= std::min(255u, f((a >> (8 * i)) & 0xFF, (b >> (8 * i)) & 0xFF)) << (8 * i);
        return out;
    };
    // These are the expected formulas for each channel, s from the upper layer and d from the
    // lower. For red, s = 0x40 and d = 0x80: "scrn" adds to 0xC0, "hLit" subtracts to 0x40, "mul "
    // gives (65 * 128) >> 8 = 0x20, and "div " gives 128 * 85 >> 6 = 0xAA. In "div " a channel of
    // s must stay below 255, or the divisor would be zero.
    const struct
    {
        const char *key;
        uint32_t (*f)(uint32_t s, uint32_t d);
    } cases[] = {
        {"norm", [](uint32_t s, uint32_t) { return s; }},
        {"lite", [](uint32_t s, uint32_t) { return s; }},
        {"scrn", [](uint32_t s, uint32_t d) { return s + d; }},
        {"hLit", [](uint32_t s, uint32_t d) { return d > s ? d - s : 0; }},
        {"mul ", [](uint32_t s, uint32_t d) { return ((s + 1) * d) >> 8; }},
        {"div ", [](uint32_t s, uint32_t d) { return d * (16384 / (255 - s)) >> 6; }},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.key);
        const Bytes bytes = TwoLayerDocument(d, s, c.key);
        ASSERT_FALSE(bytes.empty());
        LegacyQdiFile::ReadFile file(bytes);
        NGLMediaLoader loader;
        ASSERT_EQ(loader.LoadPSD(&file.file, 0, 0, 0, 0), 0);
        ASSERT_EQ(loader.GetFrameCount(), 1u);
        ASSERT_EQ(loader.GetWidth(), 12);
        ASSERT_EQ(loader.GetHeight(), 8);
        const uint32_t composed = each(s, d, c.f);
        // The upper layer covers 6 * 4 = 24 of the 96 pixels, and the other 72 must keep the lower
        // colour. The counts work only while the composed colour differs from d, so new colours or
        // keys must keep them apart.
        int over = 0, under = 0;
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 12; ++x)
            {
                const uint32_t pixel = loader.GetPixel(x, y) & 0xFFFFFF;
                over += pixel == composed;
                under += pixel == d;
            }
        EXPECT_EQ(over, 24) << std::hex << composed;
        EXPECT_EQ(under, 96 - 24);
    }
}

TEST(NGLMediaLoaderTest, SavePsdWritesFramesAsLayers)
{
    NGLMediaLoader source;
    MakeAnimation(source, 3, {0, 1, 2});
    LegacyQdiFile::WriteFile out;
    ASSERT_EQ(source.SavePSD(&out.file), 0);
    // The file is opened with PSD::File, not with the loader, so the layer count comes from the
    // file and not from how LoadPSD makes frames.
    LegacyQdiFile::ReadFile in(out.Contents());
    PSD::File psd;
    ASSERT_EQ(psd.Open(&in.file), 0);
    EXPECT_EQ(psd.GetLayerCount(), 3u);
    NGLMediaLoader empty;
    // With no frames there is nothing to write, and the save returns 1.
    EXPECT_EQ(empty.SavePSD(&out.file), 1);
}

} // namespace
