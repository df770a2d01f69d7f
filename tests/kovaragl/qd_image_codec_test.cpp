// The QDI decoder and encoder of the registries: formats and animations
// through SaveImage and LoadImage, the header of each MIME type, hot spot,
// sequences, frame limits and reference files.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_media_file.h"
#include "common/kovaragl/kgl_qd_image_codec.h"
#include "image_test_support.h"
#include "tests/support/kovaragl/qdi_test_support.h"
#include "tests/support/image_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace KovaraGL;
using Bytes = std::vector<uint8_t>;
using kgl_test::Contents;

namespace {

// Returns a path in the user's temporary directory. The system call ends the directory with a
// backslash, so the name is appended as it is. The names are fixed, so a test run again overwrites
// its own files, and a picture and the reference it names land side by side.
std::wstring TempPath(const wchar_t *pwszName)
{
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + pwszName;
}

// Replaces the whole file at path. The ASSERT returns from this helper only: after a failed open
// the calling test is marked failed but still runs on.
void WriteWhole(const std::wstring &path, const Bytes &bytes)
{
    // CREATE_ALWAYS empties a file left by an earlier run, so no old tail follows the new bytes
    // when the new content is shorter.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD done = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    ::CloseHandle(h);
}


// Fills every frame of the image with a pattern of its index.
void PaintFrames(KGLImage &image, uint32_t seed)
{
    for (uint32_t f = 0; f < image.GetFrameCount(); ++f)
    {
        // LockBuffer hands out the selected frame, so the selection has to come before the lock.
        ASSERT_EQ(0, image.SelectFrame(static_cast<int32_t>(f), 0));
        KGLImageInfo info;
        uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
        ASSERT_NE(nullptr, p);
        // The inner loop counts bytes, not pixels, and stops at width * pitchPixel. Padding up to
        // pitchLine is left alone, and FramePixels skips it too.
        for (int y = 0; y < info.height; ++y)
            for (int x = 0; x < info.width * info.pitchPixel; ++x)
            {
                // The fourth byte of a 32-bit pixel without an alpha channel is set to 0xFF. With
                // a pattern there, the byte-for-byte comparisons would depend on what the codec
                // does with a byte that carries no picture.
                const bool alpha = info.pitchPixel == 4 && x % 4 == 3 && !(info.format & formatFlagAlpha);
                // The frame index enters through the XOR, so swapped or repeated frames show up as
                // different bytes. With seed 32, the byte at x = 2, y = 1 is 21 ^ 32 = 53 in frame
                // 0 and 21 ^ 69 = 80 in frame 1.
                p[y * info.pitchLine + x] = alpha ? 0xFF : static_cast<uint8_t>((x * 5 + y * 11) ^ (f * 37 + seed));
            }
        image.UnlockBuffer(lockWrite);
    }
    image.SelectFrame(0, 0);
}

// The pixels of every frame, row by row without padding.
std::vector<Bytes> FramePixels(KGLImage &image)
{
    // One entry is pushed per frame even when the lock fails; that entry is then empty, so the
    // frame positions still match in a comparison with another image.
    std::vector<Bytes> frames;
    for (uint32_t f = 0; f < image.GetFrameCount(); ++f)
    {
        image.SelectFrame(static_cast<int32_t>(f), 0);
        KGLImageInfo info;
        uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
        Bytes bytes;
        // Copies row by row because two images of the same size may have different line pitches;
        // comparing whole buffers would then compare padding.
        for (int y = 0; p != nullptr && y < info.height; ++y)
            bytes.insert(bytes.end(), p + y * info.pitchLine, p + y * info.pitchLine + info.width * info.pitchPixel);
        image.UnlockBuffer(lockRead);
        frames.push_back(bytes);
    }
    // Leaves frame 0 selected, as PaintFrames does, so a test can go on from a known frame.
    image.SelectFrame(0, 0);
    return frames;
}

// A QDI file made with the container's writer: frames of 8 x 8 32-bit
// pixels of value base + index, a description and a sequence.
// A non-zero claimedFrames replaces the header's frame count.
Bytes WriteQdi(uint32_t frames, uint32_t totalTime, const wchar_t *pwszDescription,
               const std::vector<Qorda::KGLMediaSequenceEntry> &sequence = {}, uint8_t base = 10,
               uint32_t claimedFrames = 0)
{
    // The writer is driven in a fixed order: header with image information, optional description
    // and sequence, then the stream with its frames, and the total time at the end.
    KSystem::KSmartBuffer file;
    Qorda::KGLMediaFileWriter writer;
    EXPECT_EQ(0, writer.Open(&file, 0, false));
    EXPECT_EQ(0, writer.BeginHeader(0, 0, 1));
    EXPECT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(8, -8, 3, formatRGB, 32, qdiArchitectureGamma)));
    if (pwszDescription != nullptr)
    {
        EXPECT_EQ(0, writer.WriteDescription(pwszDescription));
    }
    if (!sequence.empty())
    {
        EXPECT_EQ(0, writer.WriteSequence(sequence.data(), static_cast<uint32_t>(sequence.size())));
    }
    EXPECT_EQ(0, writer.EndHeader());
    EXPECT_EQ(0, writer.BeginStream());
    for (uint32_t f = 0; f < frames; ++f)
    {
        KGLImage frame;
        EXPECT_EQ(0, frame.CreateImage(8, 8, formatRGB, 32, 0, 1, 0));
        // The cast keeps the sum within one byte, so the product stays within the three colour
        // bytes and cannot carry into alpha. Base 10 and frame 1 give 0x0B in each colour byte:
        // 0xFF0B0B0B.
        const uint32_t value = 0xFF000000u | 0x010101u * static_cast<uint8_t>(base + f);
        EXPECT_EQ(0, frame.FillImage(&value, nullptr));
        EXPECT_EQ(0, writer.WriteImageFrame(&frame));
    }
    // Overwritten after the last frame and before EndStream, so the false count is what gets
    // recorded while the stream holds only the real frames. Zero means no false count and so
    // cannot be claimed this way.
    if (claimedFrames != 0)
        writer.frameCount = claimedFrames;
    EXPECT_EQ(0, writer.EndStream(totalTime));
    writer.Close();
    return Contents(file);
}

// Decodes from memory with a decoder of its own and returns its result: 0 for success, 1 in the
// refusals tested below. A maxFrames of 0 sets no limit.
int Decode(KGLImage &image, const Bytes &bytes, uint32_t maxFrames = 0)
{
    KSystem::KSmartBuffer file;
    file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Writing leaves the position at the end; without the rewind the decoder would start where
    // there is nothing to read.
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    KGLQDImageDecoder decoder;
    return decoder.DecodeImage(&image, &file, maxFrames);
}

// The sequence as a list of frame indices, one entry for each equal time step; a frame shown
// longer appears several times in a row.
std::vector<int32_t> Sequence(KGLImage &image)
{
    std::vector<int32_t> table(image.GetSequenceLength());
    image.GetSequenceTable(table.data(), static_cast<uint32_t>(table.size()));
    return table;
}

using QDImageCodec = kgl_test::BuiltInCodecRegistries;

} // namespace

TEST_F(QDImageCodec, RegistryAnswersAndPlaces)
{
    KGLQDImageDecoder decoder;
    KGLQDImageEncoder encoder;
    // The extension is asked for in upper case here and in lower case at the encoder below, so the
    // lookup must not depend on case.
    EXPECT_TRUE(decoder.IsSupportedExtension(L"QDI"));
    EXPECT_TRUE(decoder.IsSupportedMIMEType(L"image/x-qdi"));
    // The decoder and encoder answer differently for this type: the encoder accepts it, as the
    // loop below checks.
    EXPECT_FALSE(decoder.IsSupportedMIMEType(L"image/x-qdx"));
    KSystem::KString mime;
    ASSERT_TRUE(encoder.GetMIMETypeOfExtension(L"qdi", mime));
    EXPECT_EQ(0, mime.Compare(L"image/x-qdi"));
    for (const wchar_t *type : {L"image/x-qdi", L"IMAGE/X-QDX", L"image/x-qorda"})
        EXPECT_TRUE(encoder.IsSupportedMIMEType(type));
    EXPECT_FALSE(encoder.IsSupportedMIMEType(L"image/png"));
    // The QDI encoder comes first; the decoder before the bitmap decoder.
    EXPECT_STREQ("KovaraGL::KGLQDImageEncoder", (*KGLImageEncoderManager::m_arrayImageEncoder)[0]->GetClassName());
    auto *decoders = KGLImageDecoderManager::m_arrayImageDecoder;
    int qdi = -1, bitmap = -1;
    for (uint32_t i = 0; i < decoders->GetLength(); ++i)
    {
        if (std::strcmp((*decoders)[i]->GetClassName(), "KovaraGL::KGLQDImageDecoder") == 0)
            qdi = static_cast<int>(i);
        if (std::strcmp((*decoders)[i]->GetClassName(), "KovaraGL::KGLWindowsBitmapDecoder") == 0)
            bitmap = static_cast<int>(i);
    }
    // Needed beside the next check: with the QDI decoder missing and the bitmap decoder at index
    // 0, -1 + 1 == 0 would pass.
    EXPECT_GE(qdi, 0);
    // Checks direct neighbours, not just the order: a decoder registered between the two fails
    // this test.
    EXPECT_EQ(qdi + 1, bitmap);
}

TEST_F(QDImageCodec, EveryLosslessFormatRoundTrips)
{
    struct Case
    {
        uint32_t format;
        uint32_t depth;
        int frames;
    } cases[] = {
        {formatRGB, 32, 1},
        {formatRGB | formatFlagAlpha, 32, 3},
        {formatRGB, 24, 1},
        {formatBGR, 32, 2},
        {formatGray, 8, 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << c.format << " depth " << std::dec << c.depth);
        KGLImage image;
        // 19 x 13 is no multiple of 8 in either direction, so the codec also has to handle partly
        // filled blocks at the right and bottom edges.
        ASSERT_EQ(0, image.CreateImage(19, 13, c.format, c.depth, 0, c.frames, 300));
        PaintFrames(image, c.depth);
        image.SetImageOrigin(-3, 7);
        const std::wstring path = TempPath(L"round_trip.qdi");
        // With null for the other arguments, only the path's extension names the format: .qdi
        // here, .bmp for the reference picture in ReferenceFiles.
        ASSERT_EQ(0, image.SaveImage(path.c_str(), nullptr, nullptr));
        KGLImage loaded;
        ASSERT_EQ(0, loaded.LoadImage(path.c_str(), nullptr));
        KGLImageInfo info;
        ASSERT_EQ(0, loaded.GetImageInfo(&info));
        // A 24-bit image comes back with 32 bits per pixel, while its format value stays the same.
        // Other depths are kept.
        EXPECT_EQ(c.depth == 24 ? 32u : c.depth, info.depth);
        EXPECT_EQ(c.format, info.format);
        EXPECT_EQ(-3, info.ptOrigin.x);
        EXPECT_EQ(7, info.ptOrigin.y);
        EXPECT_EQ(static_cast<uint32_t>(c.frames), loaded.GetFrameCount());
        EXPECT_EQ(300, loaded.GetTotalTime());
        // The byte comparison in the other branch cannot work here, as the two images have
        // different pixel sizes.
        if (c.depth == 24)
        {
            // Compared pixel by pixel: 3 bytes against 4.
            for (uint32_t y = 0; y < 13; y += 4)
                for (uint32_t x = 0; x < 19; x += 3)
                {
                    // The steps sample rows 0, 4, 8, 12 and columns 0, 3 to 18, which is 28 pixels
                    // including the last row and the last column.
                    uint32_t a = 0, b = 0;
                    image.GetPixelColor(&a, x, y);
                    loaded.GetPixelColor(&b, x, y);
                    // A 24-bit pixel stores no alpha, so both sides are made opaque and only the
                    // colours are compared.
                    EXPECT_EQ(a | 0xFF000000u, b | 0xFF000000u);
                }
        }
        else
        {
            EXPECT_EQ(FramePixels(image), FramePixels(loaded));
        }
    }
}

TEST_F(QDImageCodec, PaletteAnimationRoundTrips)
{
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(12, 9, formatRGB | formatFlagPalette, 8, 0, 3, 90));
    // For this 8-bit image the pattern bytes are palette indices, so the pixels and the palettes
    // are checked separately below.
    PaintFrames(image, 1);
    std::vector<uint32_t> palettes[3];
    for (int f = 0; f < 3; ++f)
    {
        // Each frame gets a palette of its own, shifted by 0x112233 per frame, so one palette
        // reused for the whole animation would be noticed. The OR absorbs a carry out of the
        // colour bytes: entry 255 of frame 0 sums to 0x010100FD and becomes 0xFF0100FD.
        palettes[f].resize(256);
        for (uint32_t i = 0; i < 256; ++i)
            palettes[f][i] = 0xFF000000u | (i * 0x010203u + f * 0x112233u);
        // SetPaletteTable works on the selected frame; without this selection the three tables
        // would overwrite one another.
        ASSERT_EQ(0, image.SelectFrame(f, 0));
        image.SetPaletteTable(palettes[f].data(), 256);
    }
    image.SelectFrame(0, 0);
    const std::wstring path = TempPath(L"palette_animation.qdi");
    ASSERT_EQ(0, image.SaveImage(path.c_str(), nullptr, nullptr));
    KGLImage loaded;
    ASSERT_EQ(0, loaded.LoadImage(path.c_str(), nullptr));
    ASSERT_EQ(3u, loaded.GetFrameCount());
    EXPECT_EQ(FramePixels(image), FramePixels(loaded));
    for (int f = 0; f < 3; ++f)
    {
        ASSERT_EQ(0, loaded.SelectFrame(f, 0));
        std::vector<uint32_t> palette(256);
        // The return value is the number of entries delivered, so a shortened palette stops the
        // test before the comparison.
        ASSERT_EQ(256u, loaded.GetPaletteTable(palette.data(), 256));
        EXPECT_EQ(palettes[f], palette) << f;
    }
}

TEST_F(QDImageCodec, HeaderOfEachMimeType)
{
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(8, 8, formatRGB, 32, 0, 1, 0));
    PaintFrames(image, 3);
    // A null type gives the same header as image/x-qdi. The type image/x-other is not refused but
    // gets the same header as image/x-qorda.
    struct Case
    {
        const wchar_t *mime;
        uint32_t version;
        int32_t architecture;
    } cases[] = {
        {nullptr, 0x00020100, -1},
        {L"image/x-qdi", 0x00020100, -1},
        {L"image/x-qdx", 0x00020200, -4},
        {L"image/x-qorda", 0x00020200, -16},
        {L"image/x-other", 0x00020200, -16},
    };
    for (const Case &c : cases)
    {
        KSystem::KSmartBuffer file;
        KGLQDImageEncoder encoder;
        ASSERT_EQ(0, encoder.EncodeImage(&file, &image, c.mime, nullptr));
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        // The container is opened directly because the header fields checked here are not visible
        // in a decoded KGLImage.
        Qorda::KGLMediaFile media;
        ASSERT_EQ(0, media.Open(&file, false));
        EXPECT_EQ(c.version, media.imageInfo.version);
        EXPECT_EQ(c.architecture, media.imageInfo.architecture);
        EXPECT_EQ(qdiTransformLossless, media.imageInfo.transformation);
        // The image is 8 rows high; the header stores that height with a negative sign, as
        // WriteQdi also does.
        EXPECT_EQ(-8, media.imageInfo.height);
        EXPECT_EQ(3u, media.imageInfo.blockingDegree);
        KGLImage loaded;
        // Opening the container has moved the position, so the file is rewound a second time for
        // the decoder.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLQDImageDecoder decoder;
        ASSERT_EQ(0, decoder.DecodeImage(&loaded, &file, 0));
        EXPECT_EQ(FramePixels(image), FramePixels(loaded));
    }
}

TEST_F(QDImageCodec, SequencesAndFrameLimits)
{
    {
        KGLImage image;
        // Entries are a frame and its duration. The step is the greatest common divisor of the
        // durations: 100, 50 and 150 give 50, so the frames take 2, 1 and 3 entries.
        ASSERT_EQ(0, Decode(image, WriteQdi(3, 300, nullptr, {{0, 100}, {1, 50}, {2, 150}})));
        EXPECT_EQ(3u, image.GetFrameCount());
        EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 2, 2, 2}), Sequence(image));
    }
    {
        KGLImage image;
        // Equal durations give a step of 3 and one entry for each frame.
        ASSERT_EQ(0, Decode(image, WriteQdi(3, 9, nullptr, {{0, 3}, {1, 3}, {2, 3}})));
        EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), Sequence(image));
    }
    {
        // Steps of 8 ms over 65,537 steps pass the table's cap: one entry a
        // frame instead.
        KGLImage image;
        ASSERT_EQ(0, Decode(image, WriteQdi(2, 9, nullptr, {{0, 8}, {1, 8 * 65536}})));
        EXPECT_EQ((std::vector<int32_t>{0, 1}), Sequence(image));
    }
    {
        KGLImage image;
        // Limiting the frames also scales the time: 2 of 10 frames leave 1000 * 2 / 10 = 200.
        ASSERT_EQ(0, Decode(image, WriteQdi(10, 1000, nullptr), 2));
        EXPECT_EQ(2u, image.GetFrameCount());
        EXPECT_EQ(200, image.GetTotalTime());
        image.SelectFrame(1, 0);
        // Frame 1 holds 10 + 1 = 0x0B, so the limit keeps the frames from the start of the stream.
        EXPECT_EQ(0xFF0B0B0Bu, kgl_test::LockedPixel(image, 3, 3));
    }
    // A sequence saved from an image comes back with its frames and times.
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(8, 8, formatRGB, 32, 0, 2, 400));
    PaintFrames(image, 9);
    // Four steps over 400 make 100 each. Frame 0 is shown twice but stored once, which is why the
    // loaded image must have two frames and still a table of four entries.
    const int32_t table[4] = {0, 1, 1, 0};
    image.SetSequenceTable(table, 4);
    KSystem::KSmartBuffer file;
    KGLQDImageEncoder encoder;
    ASSERT_EQ(0, encoder.EncodeImage(&file, &image, nullptr, nullptr));
    KGLImage loaded;
    ASSERT_EQ(0, Decode(loaded, Contents(file)));
    EXPECT_EQ(2u, loaded.GetFrameCount());
    EXPECT_EQ((std::vector<int32_t>{0, 1, 1, 0}), Sequence(loaded));
    EXPECT_EQ(FramePixels(image), FramePixels(loaded));
}

TEST_F(QDImageCodec, ReferenceFiles)
{
    // The reference (a bitmap of value 5) is added to every frame it has.
    KGLImage reference;
    ASSERT_EQ(0, reference.CreateImage(8, 8, formatRGB, 32, 0, 1, 0));
    const uint32_t five = 0xFF050505u;
    ASSERT_EQ(0, reference.FillImage(&five, nullptr));
    // Must exist before the QDI file is loaded, since the reference is looked up during LoadImage.
    ASSERT_EQ(0, reference.SaveImage(TempPath(L"qdi_reference.bmp").c_str(), nullptr, nullptr));

    const std::wstring path = TempPath(L"with_reference.qdi");
    // The description names the reference without a directory; it is found beside the QDI file, as
    // TempPath puts both in the same place.
    WriteWhole(path, WriteQdi(2, 100, L"#reference-file\r\nqdi_reference.bmp\r\n"));
    KGLImage image;
    ASSERT_EQ(0, image.LoadImage(path.c_str(), nullptr));
    ASSERT_EQ(2u, image.GetFrameCount());
    EXPECT_EQ(0xFE0F0F0Fu, kgl_test::LockedPixel(image, 2, 2)); // 0xFF0A0A0A + 0xFF050505, bytes modulo 256
    image.SelectFrame(1, 0);
    // The reference has a single frame, so frame 1 keeps its stored value of 10 + 1.
    EXPECT_EQ(0xFF0B0B0Bu, kgl_test::LockedPixel(image, 2, 2));

    // A header claiming 0xFFFFFFFF frames for a stream of one: the
    // reference is added to the one frame there is, and loading returns at
    // once.
    const std::wstring claimed = TempPath(L"claimed_reference.qdi");
    WriteWhole(claimed, WriteQdi(1, 100, L"#reference-file\r\nqdi_reference.bmp\r\n", {}, 10, 0xFFFFFFFFu));
    KGLImage one;
    ASSERT_EQ(0, one.LoadImage(claimed.c_str(), nullptr));
    EXPECT_EQ(1u, one.GetFrameCount());
    EXPECT_EQ(0xFE0F0F0Fu, kgl_test::LockedPixel(one, 2, 2));

    // A file naming itself is read once, its own reference not followed.
    const std::wstring self = TempPath(L"self_reference.qdi");
    WriteWhole(self, WriteQdi(1, 100, L"#reference-file\r\nself_reference.qdi\r\n", {}, 0x40));
    KGLImage doubled;
    ASSERT_EQ(0, doubled.LoadImage(self.c_str(), nullptr));
    // The stored 0x40 is added to itself once: 0x80 in the colours and 0xFF + 0xFF = 0xFE in
    // alpha. Another round of following the reference would give a different value.
    EXPECT_EQ(0xFE808080u, kgl_test::LockedPixel(doubled, 0, 0));

    // Missing and hostile names decode as if no reference were named.
    for (const wchar_t *name : {L"missing.bmp", L"..\\qdi_reference.bmp", L"../qdi_reference.bmp", L"..",
                                L"C:qdi_reference.bmp", L"\\\\host\\share\\a.bmp", L"http://host/a.bmp"})
    {
        // The name added next ends the text without a line break, unlike in the descriptions
        // above.
        std::wstring text = L"#reference-file\r\n";
        text += name;
        const std::wstring hostile = TempPath(L"hostile_reference.qdi");
        WriteWhole(hostile, WriteQdi(1, 100, text.c_str()));
        KGLImage plain;
        ASSERT_EQ(0, plain.LoadImage(hostile.c_str(), nullptr));
        // The stored value 10 with alpha still 0xFF: any addition would have changed the alpha
        // byte as well.
        EXPECT_EQ(0xFF0A0A0Au, kgl_test::LockedPixel(plain, 1, 1));
    }
    EXPECT_TRUE(KGLQDImageDecoder::IsPlainFileName(L"a.bmp"));
    EXPECT_FALSE(KGLQDImageDecoder::IsPlainFileName(L""));
    EXPECT_FALSE(KGLQDImageDecoder::IsPlainFileName(L"dir/a.bmp"));
}

TEST_F(QDImageCodec, RefusedFiles)
{
    KGLImage image;
    // A complete, well-formed file without frames counts as a failure, not as an empty image.
    Bytes noFrames = WriteQdi(0, 0, nullptr);
    EXPECT_EQ(1, Decode(image, noFrames));
    Bytes bytes = WriteQdi(2, 100, nullptr);
    EXPECT_EQ(1, Decode(image, Bytes(bytes.begin(), bytes.begin() + 40)));
    // Every cut of a good file gives an answer; none crashes.
    for (size_t cut = 64; cut < bytes.size(); cut += 7)
    {
        // A new image for each cut, so nothing decoded from one length can carry over to the next.
        // The result is ignored on purpose, since some cuts may still hold a usable frame;
        // reaching the end of the loop is the check.
        KGLImage part;
        Decode(part, Bytes(bytes.begin(), bytes.begin() + cut));
    }
    // A header claiming a huge image in a small file is refused before any
    // buffer is made.
    KSystem::KSmartBuffer file;
    {
        Qorda::KGLMediaFileWriter writer;
        ASSERT_EQ(0, writer.Open(&file, 0, false));
        ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
        // At 4 bytes a pixel, 16384 x 16384 would need 1 GiB for each frame.
        ASSERT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(16384, -16384, 3, formatRGB, 32, qdiArchitectureGamma)));
        ASSERT_EQ(0, writer.EndHeader());
        // A stream of no frames whose header counts four.
        ASSERT_EQ(0, writer.Descend("Stream  "));
        // The stream chunk is opened by hand in place of BeginStream, so state and frameCount are
        // also set by hand before EndStream closes the stream.
        writer.state = Qorda::KGLMediaFileWriter::stateStream;
        writer.frameCount = 4;
        ASSERT_EQ(0, writer.EndStream(0));
    }
    KGLImage huge;
    EXPECT_EQ(1, Decode(huge, Contents(file)));
    // The same with a frame chunk present (4096 x 4096 pixels, 64 MiB, from
    // a file of a few hundred bytes): the size refusal itself stops it.
    KSystem::KSmartBuffer framed;
    {
        Qorda::KGLMediaFileWriter writer;
        ASSERT_EQ(0, writer.Open(&framed, 0, false));
        ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
        ASSERT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(4096, -4096, 3, formatRGB, 32, qdiArchitectureGamma)));
        ASSERT_EQ(0, writer.EndHeader());
        ASSERT_EQ(0, writer.Descend("Stream  "));
        writer.state = Qorda::KGLMediaFileWriter::stateStream;
        // Descend and Ascend enclose one chunk. WriteImageFrame would need a real 4096 x 4096
        // image, so the chunk is written directly with 64 filler bytes.
        ASSERT_EQ(0, writer.Descend("ImageFrm"));
        const Bytes frameBytes(64, 0x55);
        ASSERT_EQ(64u, writer.Write(frameBytes.data(), 64));
        ASSERT_EQ(0, writer.Ascend());
        writer.frameCount = 1;
        ASSERT_EQ(0, writer.EndStream(0));
    }
    // Created before the image and the decoding, so that blocks taken during the decoding fall
    // within its count; Balanced then shows that they were released again.
    const kgl_test::BlockCounter blocks;
    KGLImage framedImage;
    EXPECT_EQ(1, Decode(framedImage, Contents(framed)));
    KGLImageInfo framedInfo;
    // GetImageInfo fails on an image that has no buffer, so a non-zero result shows that the
    // refusal came before the pixels were allocated.
    EXPECT_NE(0, framedImage.GetImageInfo(&framedInfo)) << "no buffer may be made";
    EXPECT_TRUE(blocks.Balanced());
    // A header counting far more frames than the stream holds makes only the
    // frames present.
    KSystem::KSmartBuffer claimed;
    {
        Qorda::KGLMediaFileWriter writer;
        ASSERT_EQ(0, writer.Open(&claimed, 0, false));
        ASSERT_EQ(0, writer.BeginHeader(0, 0, 1));
        ASSERT_EQ(0, writer.WriteImageInfo(QDILosslessHeader(8, -8, 3, formatRGB, 32, qdiArchitectureGamma)));
        ASSERT_EQ(0, writer.EndHeader());
        ASSERT_EQ(0, writer.BeginStream());
        for (uint32_t f = 0; f < 2; ++f)
        {
            KGLImage frame;
            ASSERT_EQ(0, frame.CreateImage(8, 8, formatRGB, 32, 0, 1, 0));
            const uint32_t value = 0xFF000000u | 0x010101u * (20 + f);
            ASSERT_EQ(0, frame.FillImage(&value, nullptr));
            ASSERT_EQ(0, writer.WriteImageFrame(&frame));
        }
        // Set after the two real frames and before EndStream, the same order as for claimedFrames
        // in WriteQdi.
        writer.frameCount = 65536;
        ASSERT_EQ(0, writer.EndStream(100));
        writer.Close();
    }
    KGLImage few;
    EXPECT_EQ(0, Decode(few, Contents(claimed)));
    EXPECT_EQ(2u, few.GetFrameCount());
}

namespace {

// An image that records which frames the encoder reads.
class FrameReadLog : public KGLImage
{
public:
    int ReadFrameBuffer(const KGLImageInfo *pInfo, uint8_t *pPixels, uint32_t frame, int32_t side) override
    {
        // Notes the frame, then passes the call on, so encoding works as with a plain KGLImage. A
        // set is enough because the test asks which frames were read, not how often.
        m_frames.insert(frame);
        return KGLImage::ReadFrameBuffer(pInfo, pPixels, frame, side);
    }
    std::set<uint32_t> m_frames;
};

} // namespace

TEST_F(QDImageCodec, EncodingStopsAtTheFirstFrameThatFails)
{
    // The output takes the header and a few bytes of the first frame chunk:
    // that frame fails, and no later frame is read or coded.
    FrameReadLog image;
    ASSERT_EQ(0, image.CreateImage(24, 16, formatRGB, 32, 0, 6, 100));
    PaintFrames(image, 5);
    KSystem::KSmartBuffer whole;
    KGLQDImageEncoder encoder;
    ASSERT_EQ(0, encoder.EncodeImage(&whole, &image, nullptr, nullptr));
    // The full run shows that a successful encoding reads each of the six frames, so the single
    // frame expected below is a real difference.
    EXPECT_EQ((std::set<uint32_t>{0, 1, 2, 3, 4, 5}), image.m_frames);
    const Bytes bytes = Contents(whole);
    const char id[] = "ImageFrm";
    // id + 8 leaves out the terminating zero of the string, which is not part of the chunk's name
    // in the file.
    const auto at = std::search(bytes.begin(), bytes.end(), id, id + 8);
    ASSERT_NE(at, bytes.end());
    // The limit comes from the first run's output: the start of the first frame chunk plus 20
    // bytes, 8 of them its name. This relies on the second run writing the same bytes up to that
    // point.
    kgl_test::RefusingFile file(static_cast<uint64_t>(at - bytes.begin()) + 20);
    // Without this the frames of the first run would still be in the set and the last check could
    // not hold.
    image.m_frames.clear();
    EXPECT_NE(0, encoder.EncodeImage(&file, &image, nullptr, nullptr));
    // Shows that the failure came from a refused write and not from some other error before the
    // limit was reached.
    EXPECT_GT(file.m_refused, 0u);
    EXPECT_EQ((std::set<uint32_t>{0}), image.m_frames);
}

namespace {

// A smooth picture that moves by shift pixels a frame.
void PaintSmooth(KGLImage &image, int shift)
{
    for (uint32_t f = 0; f < image.GetFrameCount(); ++f)
    {
        image.SelectFrame(static_cast<int32_t>(f), 0);
        KGLImageInfo info;
        uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
        ASSERT_NE(nullptr, p);
        for (int y = 0; y < info.height; ++y)
            for (int x = 0; x < info.width; ++x)
            {
                // The picture moves left: with a shift of 2, what stands at x = 10 in frame 0
                // stands at x = 8 in frame 1.
                const int u = x + shift * static_cast<int>(f);
                uint8_t *q = p + y * info.pitchLine + x * info.pitchPixel;
                // Stays between 28 and 228, so the cast never wraps.
                q[0] = static_cast<uint8_t>(128 + 100 * std::sin(u * 0.11) * std::cos(y * 0.07));
                // Would jump from 255 to 0 if it wrapped, giving a hard edge that costs quality.
                // At the sizes used it does not: the 100 x 50 still reaches 99 * 2 + 49 = 247, the
                // animation 71 * 2 + 47 = 189.
                q[1] = static_cast<uint8_t>((u * 2 + y) & 0xFF);
                // Reaches 158 in the last row of the 50-row still; an image of more than 98 rows
                // would wrap.
                q[2] = static_cast<uint8_t>(60 + y * 2);
                if (info.pitchPixel == 4)
                    q[3] = 0xFF;
            }
        image.UnlockBuffer(lockWrite);
    }
    image.SelectFrame(0, 0);
}

// One frame's pixels as 0xAARRGGBB words, row by row.
std::vector<uint32_t> FramePixels(KGLImage &image, int32_t frame)
{
    // Unlike the overload for whole images, this one leaves the given frame selected.
    image.SelectFrame(frame, 0);
    std::vector<uint32_t> pixels;
    for (uint32_t y = 0; y < static_cast<uint32_t>(image.GetHeight()); ++y)
        for (uint32_t x = 0; x < static_cast<uint32_t>(image.GetWidth()); ++x)
        {
            uint32_t p = 0;
            // Reads through GetPixelColor instead of the raw buffer, so the words compare alike
            // whatever the pixel size of the image.
            image.GetPixelColor(&p, x, y);
            pixels.push_back(p);
        }
    return pixels;
}

// Whether the colour planes of one frame of b come within minPsnr of a.
testing::AssertionResult FramesClose(KGLImage &a, KGLImage &b, int32_t frame, double minPsnr)
{
    const std::vector<uint32_t> expected = FramePixels(a, frame), actual = FramePixels(b, frame);
    // The count of 3 leaves alpha out of the measure. The label carries the frame index, so a
    // failure in an animation can be traced to its frame.
    return nolvix_test::ImagesClose(nolvix_test::WordsOf(expected, a.GetWidth(), a.GetHeight()),
                                    nolvix_test::WordsOf(actual, b.GetWidth(), b.GetHeight()), 3, minPsnr, -1,
                                    "qdi-frame-" + std::to_string(frame));
}

} // namespace

TEST_F(QDImageCodec, LossyStillsOfTheQualityPresets)
{
    KGLImage image;
    // 100 and 50 are no multiples of 8, so the decoded size checked below must be that of the
    // picture, not one rounded up to whole blocks.
    ASSERT_EQ(0, image.CreateImage(100, 50, formatRGB, 32, 0, 1, 0));
    PaintSmooth(image, 0);
    struct Case
    {
        uint32_t quality;
        uint32_t sampling;
        double floor;
    } cases[] = {
        // Measured 40.56 dB at quality 200 and 36.61 dB at 100; the floors
        // sit about 1.5 dB below.
        {200, qdiSampling444, 39.0},
        {100, qdiSampling411, 35.0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.quality);
        KSystem::KSmartBuffer file;
        const KGLImageEncodeParam param = {KGLImageEncodeParam::flagQuality, c.quality};
        // The quality parameter selects the lossy coding: the same MIME type without a parameter
        // gives the lossless transformation in HeaderOfEachMimeType.
        ASSERT_EQ(0, image.WriteImage(&file, L"image/x-qdx", &param));
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        Qorda::KGLMediaFile media;
        ASSERT_EQ(0, media.Open(&file, false));
        EXPECT_EQ(qdiVersionLossy, media.imageInfo.version);
        EXPECT_EQ(qdiTransformDct, media.imageInfo.transformation);
        EXPECT_EQ(qdiArchitectureGamma, media.imageInfo.architecture);
        // The chroma sampling follows from the quality: 4:4:4 at 200, 4:1:1 at 100. The coarser
        // sampling is part of why the second floor is lower.
        EXPECT_EQ(c.sampling, media.imageInfo.samplingFlags);
        KGLImage loaded;
        ASSERT_EQ(0, Decode(loaded, Contents(file)));
        EXPECT_EQ(100, loaded.GetWidth());
        EXPECT_EQ(50, loaded.GetHeight());
        EXPECT_TRUE(FramesClose(image, loaded, 0, c.floor));
    }
}

TEST_F(QDImageCodec, LossyAnimationHoldsItsQuality)
{
    // A moving picture: every difference frame is predicted from the frame
    // the decoder has, so no error builds up along the chain.
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(64, 48, formatRGB, 32, 0, 5, 500));
    // A shift of 2 pixels a frame makes neighbouring frames alike but not equal, so the difference
    // frames have something to code.
    PaintSmooth(image, 2);
    KSystem::KSmartBuffer file;
    const KGLImageEncodeParam param = {KGLImageEncodeParam::flagQuality, 230};
    ASSERT_EQ(0, image.WriteImage(&file, nullptr, &param));
    KGLImage loaded;
    ASSERT_EQ(0, Decode(loaded, Contents(file)));
    // Stops the test on a wrong count, since the loop below selects frames 0 to 4 in both images.
    ASSERT_EQ(5u, loaded.GetFrameCount());
    // Measured 39.3 to 41.7 dB over the five frames (39.34 the lowest); the
    // floor sits about 1.5 dB below the lowest.
    for (int32_t f = 0; f < 5; ++f)
        EXPECT_TRUE(FramesClose(image, loaded, f, 37.8)) << f;
}
