// The previous generation's image object: buffers and ownership, QDI files
// saved and loaded (and crossing with the newer QDI codec), previews fitted
// to a box, refused headers, and the interface records of a buffer.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_qd_image_codec.h"
#include "legacy/image/ngl_image.h"
#include "legacy/image/qdi_animation_writer.h"
#include "tests/support/legacy/qdi_animation_helpers.h"
#include "tests/support/legacy/qdi_coding_helpers.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

using namespace LegacyQdiFile;
using LegacyQdiAnimation::InfoOf;
using LegacyQdiAnimation::WriteFileWith;

namespace {

// A failed save is recorded but does not stop the caller, which then gets whatever bytes reached
// the file.
Bytes Save(NGLImage &image)
{
    WriteFile file;
    EXPECT_EQ(0, image.SaveImage(&file.file));
    return file.Contents();
}

// The file object lives only for this call, so what the tests check afterwards is read after the
// source is gone.
NSLResult Load(NGLImage &image, const Bytes &bytes, NGLImage::ProgressCallback progress = nullptr, uint32_t user = 0)
{
    ReadFile file(bytes);
    return image.LoadImage(&file.file, progress, user);
}

// a and b are the width and height of the box. When given, size receives the dimensions of the
// full image, even if a smaller picture was loaded.
NSLResult Preview(NGLImage &image, const Bytes &bytes, uint32_t a, uint32_t b, uint32_t flags,
                  NGL_POINT *size = nullptr)
{
    ReadFile file(bytes);
    return image.LoadPreviewImage(&file.file, a, b, flags, size, nullptr, 0);
}

// A result is either a small number or the address of a message. Values from NSL_RESULT_TEXT_BASE
// up are read as text, lower ones are printed, so 1 becomes "1".
std::string Text(NSLResult result)
{
    return static_cast<uintptr_t>(result) >= NSL_RESULT_TEXT_BASE ? reinterpret_cast<const char *>(result)
                                                                  : std::to_string(result);
}

// The ownership value tells what the image must release: 2 after CreateImage, 1 after
// DuplicateImage, whose pixels belong to another image, and 0 when nothing is held.
TEST(NGLImageTest, OwnershipAttachDuplicateAndCopy)
{
    NGLImage image;
    EXPECT_EQ(nullptr, image.GetImageInfo());
    EXPECT_EQ(0, image.GetWidth());
    // Without a buffer the operations return 1 as their failure result, and GetPixel gives 0.
    EXPECT_EQ(1, image.FlipVertical());
    EXPECT_EQ(1, image.FillImage(0));
    EXPECT_EQ(0u, image.GetPixel(0, 0));
    EXPECT_STREQ("NGLImage", image.GetClassName());

    ASSERT_NE(nullptr, image.CreateImage(1, 8, 6, 24, 0));
    EXPECT_EQ(2u, image.GetOwnership());
    image.AttachImage(nullptr); // releases the owned buffer
    EXPECT_EQ(nullptr, image.GetImageInfo());
    EXPECT_EQ(0u, image.GetOwnership());

    NGLImage source;
    ASSERT_NE(nullptr, source.CreateImage(1, 10, 8, 24, 0));
    Paint(source.GetImageInfo(), 1);
    // The edges are inclusive: columns 2 to 5 give a width of 5 - 2 + 1 = 4.
    const NGL_RECT rect = {2, 1, 5, 4};
    NGL_IMAGE_INFO *dup = image.DuplicateImage(source.GetImageInfo(), &rect);
    ASSERT_NE(nullptr, dup);
    EXPECT_EQ(1u, image.GetOwnership());
    EXPECT_EQ(24u, dup->bitsPerPixel);
    EXPECT_EQ(4, dup->width);
    // Filling through the duplicate has to change the source, since both share the same pixels.
    // The corners (2, 1) and (5, 4) take the colour, while (6, 4), one column to the right, keeps
    // its own.
    ASSERT_EQ(0, image.FillImage(0x123456));
    EXPECT_EQ(0x123456u, source.GetPixel(2, 1) & 0xFFFFFF);
    EXPECT_EQ(0x123456u, source.GetPixel(5, 4) & 0xFFFFFF);
    EXPECT_NE(0x123456u, source.GetPixel(6, 4) & 0xFFFFFF);
    // The right edge 2 lies left of the left edge 5, so no duplicate is made, and the ownership
    // value stays as it was before the call.
    const NGL_RECT bad = {5, 1, 2, 4};
    EXPECT_EQ(nullptr, image.DuplicateImage(source.GetImageInfo(), &bad));
    EXPECT_EQ(1u, image.GetOwnership());

    NGLImage copy;
    ASSERT_NE(nullptr, copy.CopyImage(source.GetImageInfo(), 0));
    EXPECT_EQ(ImagePixels(source.GetImageInfo(), 3), ImagePixels(copy.GetImageInfo(), 3));
    NGLImage attached;
    // AttachImage borrows the buffer, so DeleteImage may only forget the pointer. If it released
    // the buffer, the pixel comparison below would read freed memory.
    attached.AttachImage(copy.GetImageInfo());
    attached.DeleteImage(); // not owned: the buffer stays
    EXPECT_EQ(nullptr, attached.GetImageInfo());
    EXPECT_EQ(ImagePixels(source.GetImageInfo(), 3), ImagePixels(copy.GetImageInfo(), 3));
}

// Each picture makes two trips: back through LoadImage, then through the newer decoder, so that a
// mistake shared by SaveImage and LoadImage still shows.
TEST(NGLImageTest, SaveAndLoadKeepPixelsInEveryDepthAndOrientation)
{
    struct Case
    {
        const char *name;
        // compared is the number of bytes of each pixel that must survive the trip.
        uint32_t format, bits, compared;
        bool flipped;
    } cases[] = {
        {"grey", 2, 8, 1, false},
        {"palette", 0x01000001, 8, 1, false},
        {"24", 1, 24, 3, false},
        {"24 flipped", 1, 24, 3, true},
        {"32 alpha", 0x04000001, 32, 4, false},
        {"32 alpha flipped", 0x04000001, 32, 4, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        NGLImage image;
        // At 24 bits, 21 pixels take 63 bytes, which is not a multiple of four, so confusing the
        // pixel bytes with the line length would show.
        ASSERT_NE(nullptr, image.CreateImage(c.format, 21, 13, c.bits, 0));
        Paint(image.GetImageInfo(), 7);
        // Entry 1 becomes 0xFF030507, far from the grey 0x010101, so a loader that fell back to a
        // grey ramp would fail the palette comparison.
        if (c.format & NGL_FORMAT_FLAG_PALETTE)
            for (uint32_t i = 0; i < image.GetImageInfo()->paletteCount; ++i)
                image.GetImageInfo()->palette[i] = 0xFF000000u | (i * 0x30507u);
        if (c.flipped)
            image.FlipVertical();
        const Bytes bytes = Save(image);
        NGLImage loaded;
        ASSERT_EQ(0, Load(loaded, bytes));
        const NGL_IMAGE_INFO *out = loaded.GetImageInfo();
        ASSERT_NE(nullptr, out);
        EXPECT_LT(out->bytesPerLine, 0); // every loaded image is bottom-up
        // A 24-bit picture comes back with 32 bits a pixel while its format value stays the same.
        EXPECT_EQ(c.bits == 24 ? 32u : c.bits, out->bitsPerPixel);
        EXPECT_EQ(c.format, out->format);
        // Source and loaded pixels differ in size here, 3 bytes against 4, so they are compared
        // one by one, with the fourth byte masked off.
        if (c.bits == 24)
        {
            for (int32_t y = 0; y < 13; ++y)
                for (int32_t x = 0; x < 21; ++x)
                    ASSERT_EQ(image.GetPixel(x, y) & 0xFFFFFF, loaded.GetPixel(x, y) & 0xFFFFFF) << x << "," << y;
        }
        else
        {
            EXPECT_EQ(ImagePixels(image.GetImageInfo(), c.compared), ImagePixels(out, c.compared));
        }
        if (c.format & NGL_FORMAT_FLAG_PALETTE)
        {
            // The comparison covers all four bytes of the 256 entries, so the top byte 0xFF must
            // come back as well.
            EXPECT_EQ(0, std::memcmp(image.GetImageInfo()->palette, out->palette, 256 * 4));
        }

        // The newer QDI decoder reads the same pixels.
        KSystem::KSmartBuffer file;
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // The decoder reads from the current position, which writing has left at the end.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KovaraGL::KGLImage newer;
        KovaraGL::KGLQDImageDecoder decoder;
        ASSERT_EQ(0, decoder.DecodeImage(&newer, &file, 0));
        KovaraGL::KGLImageInfo info;
        // The pointer from LockBuffer is used only until the matching UnlockBuffer. Pixels are
        // found through both pitches in info, so no layout is assumed.
        const uint8_t *p = newer.LockBuffer(&info, KovaraGL::lockRead, nullptr);
        ASSERT_NE(nullptr, p);
        ASSERT_EQ(21, info.width);
        ASSERT_EQ(13, info.height);
        for (int32_t y = 0; y < 13; ++y)
            for (int32_t x = 0; x < 21; ++x)
            {
                uint32_t v = 0;
                std::memcpy(&v, p + y * info.pitchLine + x * info.pitchPixel, c.compared);
                // Three bytes give (1 << 24) - 1 = 0xFFFFFF. Four bytes need their own branch,
                // because shifting a 32-bit value by 32 is undefined.
                const uint32_t mask = c.compared == 4 ? 0xFFFFFFFFu : (1u << (8 * c.compared)) - 1;
                ASSERT_EQ(image.GetPixel(x, y) & mask, v) << x << "," << y;
            }
        newer.UnlockBuffer(KovaraGL::lockRead);
    }
}

// The opposite crossing: the newer encoder writes the file and the older image object loads it.
TEST(NGLImageTest, FilesOfTheNewerEncoderLoad)
{
    struct Case
    {
        uint32_t format, depth, compared;
    } cases[] = {{KovaraGL::formatRGB, 24, 3}, {KovaraGL::formatARGB, 32, 4}, {KovaraGL::formatGray, 8, 1}};
    for (const Case &c : cases)
    {
        KovaraGL::KGLImage image;
        ASSERT_EQ(0, image.CreateImage(19, 9, c.format, c.depth, 0, 1, 0));
        KovaraGL::KGLImageInfo info;
        uint8_t *p = image.LockBuffer(&info, KovaraGL::lockWrite, nullptr);
        ASSERT_NE(nullptr, p);
        for (int32_t y = 0; y < info.height; ++y)
            for (int32_t x = 0; x < info.width * info.pitchPixel; ++x)
                p[y * info.pitchLine + x] = static_cast<uint8_t>(x * 7 + y * 13);
        image.UnlockBuffer(KovaraGL::lockWrite);
        KSystem::KSmartBuffer file;
        KovaraGL::KGLQDImageEncoder encoder;
        ASSERT_EQ(0, encoder.EncodeImage(&file, &image, nullptr, nullptr));
        Bytes bytes(static_cast<size_t>(file.GetLength()));
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        NGLImage loaded;
        // The streamed expression runs only when the assertion fails, so the second load happens
        // just to put the message into the report.
        ASSERT_EQ(0, Load(loaded, bytes)) << Text(Load(loaded, bytes));
        // The write lock has ended, so the pointer is fetched again under a read lock.
        p = image.LockBuffer(&info, KovaraGL::lockRead, nullptr);
        for (int32_t y = 0; y < 9; ++y)
            for (int32_t x = 0; x < 19; ++x)
            {
                uint32_t v = 0;
                std::memcpy(&v, p + y * info.pitchLine + x * info.pitchPixel, c.compared);
                const uint32_t mask = c.compared == 4 ? 0xFFFFFFFFu : (1u << (8 * c.compared)) - 1;
                ASSERT_EQ(v, loaded.GetPixel(x, y) & mask) << x << "," << y;
            }
        image.UnlockBuffer(KovaraGL::lockRead);
    }
}

// A nonzero return stops the load. Testing user == 55 also proves that the caller's value reaches
// the callback; if it did not, the load would run to its end and the test would fail.
int32_t StopAtFirstBlock(NSLObject *, uint32_t user, uint32_t done, uint32_t total)
{
    return done == 1 && total > 1 && user == 55 ? 1 : 0;
}

TEST(NGLImageTest, LoadingEdgeCases)
{
    // A palette file without a palette record keeps the grey ramp.
    NGLImage palette;
    ASSERT_NE(nullptr, palette.CreateImage(0x01000001, 16, 16, 8, 0));
    Paint(palette.GetImageInfo(), 2);
    NGLImage loaded;
    // The file is put together by the helper instead of SaveImage, so that the palette record can
    // be left out.
    ASSERT_EQ(0, Load(loaded, WriteFileWith(InfoOf(palette.GetImageInfo()), palette.GetImageInfo())));
    ASSERT_NE(nullptr, loaded.GetImageInfo()->palette);
    for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(i * 0x010101u, loaded.GetImageInfo()->palette[i] & 0xFFFFFF) << i;

    // A callback that stops on the first block: the message, with the
    // partly decoded buffer attached.
    NGLImage big;
    // The picture must be large enough for the callback to see a total above 1, since with a
    // single block StopAtFirstBlock never asks to stop.
    ASSERT_NE(nullptr, big.CreateImage(1, 40, 40, 24, 0));
    Paint(big.GetImageInfo(), 3);
    const Bytes bytes = Save(big);
    NGLImage stopped;
    EXPECT_EQ("画像の展開に失敗しました。", Text(Load(stopped, bytes, &StopAtFirstBlock, 55)));
    EXPECT_NE(nullptr, stopped.GetImageInfo());
    EXPECT_EQ(2u, stopped.GetOwnership());

    // Without a buffer nothing is written.
    NGLImage empty;
    WriteFile file;
    // The missing buffer has to be noticed before the first write, so the file's length stays 0.
    EXPECT_EQ(1, empty.SaveImage(&file.file));
    EXPECT_EQ(0u, file.file.GetLength());
    // Ten zero bytes do not form a QDI file, so the refusal comes at opening, with a message of
    // its own.
    EXPECT_EQ("画像ファイルを開けませんでした。", Text(Load(empty, Bytes(10, 0))));
}

// One valid file is the base. Each case changes a single header field in a fresh copy, so the
// refusal can only come from that field.
TEST(NGLImageTest, RefusedHeadersCreateNoBuffer)
{
    NGLImage source;
    ASSERT_NE(nullptr, source.CreateImage(1, 8, 8, 24, 0));
    Paint(source.GetImageInfo(), 4);
    const Bytes good = Save(source);
    // The image information record's body starts 16 bytes after its id.
    const std::string id = "ImageInf";
    // If the id were not found, the search would give the end of the data and the sum would be 16
    // past it, which the next assertion catches before anything is written there.
    const size_t at = std::search(good.begin(), good.end(), id.begin(), id.end()) - good.begin() + 16;
    ASSERT_LT(at, good.size());
    struct Case
    {
        // Offsets count from the record's body: the width at 16, the height at 20 and the degree
        // at 52. 0xFFFFFFFB is -5 as a signed value.
        const char *name;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"width 0", 16, 0},    {"width -5", 16, 0xFFFFFFFBu}, {"height 0", 20, 0}, {"height -2^31", 20, 0x80000000u},
        {"degree 40", 52, 40}, {"degree 0", 52, 0},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        KSystem::ChunkBytes::Store32(bad.data() + at + c.offset, c.value);
        NGLImage image;
        EXPECT_EQ("未対応の画像フォーマットです。", Text(Load(image, bad)));
        EXPECT_EQ(nullptr, image.GetImageInfo());
        // The file has no preview, and flag 0x1 lets the full image stand in for it. With flags 0
        // the missing preview could be reported instead of the bad header.
        EXPECT_EQ("未対応の画像フォーマットです。", Text(Preview(image, bad, 4, 4, 0x1)));
        EXPECT_EQ(nullptr, image.GetImageInfo());
    }
    // A header that the decoder takes but whose picture (with its line
    // table) would pass the decoder's buffer limit gets no buffer.
    Bytes tall = good;
    // The height becomes 16,777,216 with the width still 8. Both are positive, so the field checks
    // pass, but at 32 bits a pixel the picture alone needs 512 MiB.
    KSystem::ChunkBytes::Store32(tall.data() + at + 20, 0x01000000u);
    NGLImage image;
    EXPECT_EQ("展開する画像バッファを確保できませんでした。", Text(Load(image, tall)));
    EXPECT_EQ(nullptr, image.GetImageInfo());
}

TEST(NGLImageTest, PreviewChoicesAndScaling)
{
    NGLImage full, small;
    ASSERT_NE(nullptr, full.CreateImage(1, 64, 48, 24, 0));
    ASSERT_NE(nullptr, small.CreateImage(1, 16, 12, 24, 0));
    Paint(full.GetImageInfo(), 5);
    Paint(small.GetImageInfo(), 6);
    const QDIImageInfo previewInfo = InfoOf(small.GetImageInfo(), 2);
    const Bytes withPreview =
        WriteFileWith(InfoOf(full.GetImageInfo()), full.GetImageInfo(), &previewInfo, small.GetImageInfo());
    const Bytes plain = Save(full);

    // The preview is used once the box is smaller than the image in one direction, as with 63
    // against 64. Without a preview, flags 0 fail and 0x1 allows the full image. A 14 x 10 box
    // then gets an eighth, 8 x 6, because a quarter, 16 x 12, would not fit. With 0x2 the picture
    // is scaled to the tighter side: 64 to 32 halves it, giving 32 x 24.
    struct Case
    {
        const char *name;
        const Bytes *file;
        uint32_t a, b, flags;
        NSLResult failure; // 0, or the text of the message below
        int32_t width, height;
    } cases[] = {
        {"box of the image size", &withPreview, 64, 48, 0, 0, 64, 48},
        {"box below: preview", &withPreview, 63, 48, 0x4, 0, 16, 12},
        {"no preview, flags 0", &plain, 63, 48, 0, 1, 0, 0},
        {"no preview, full image", &plain, 63, 48, 0x1 | 0x4, 0, 64, 48},
        {"reduced decoding", &plain, 14, 10, 0x1, 0, 8, 6},
        {"box too big to reduce", &plain, 63, 40, 0x1, 0, 64, 48},
        {"scaled into the box", &plain, 32, 32, 0x1 | 0x2 | 0x4, 0, 32, 24},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        NGLImage image;
        NGL_POINT size = {0, 0};
        const NSLResult result = Preview(image, *c.file, c.a, c.b, c.flags, &size);
        if (c.failure != 0)
        {
            EXPECT_EQ("プレビュー画像がありません", Text(result));
            continue;
        }
        ASSERT_EQ(0, result) << Text(result);
        EXPECT_EQ(64, size.x); // the image's size, whatever was loaded
        EXPECT_EQ(48, size.y);
        EXPECT_EQ(c.width, image.GetWidth());
        EXPECT_EQ(c.height, image.GetHeight());
        EXPECT_LT(image.GetImageInfo()->bytesPerLine, 0);
    }
    NGLImage image;
    // The size alone would not tell the stored preview from a reduced full image, so the pixels
    // are compared with those of small, which was painted with another seed.
    ASSERT_EQ(0, Preview(image, withPreview, 63, 48, 0x4));
    for (int32_t y = 0; y < 12; ++y)
        for (int32_t x = 0; x < 16; ++x)
            ASSERT_EQ(small.GetPixel(x, y) & 0xFFFFFF, image.GetPixel(x, y) & 0xFFFFFF);

    // Scaling: an alpha image gives plain colour, a clipped palette one
    // colour with alpha.
    struct Scale
    {
        uint32_t format, bits, expected;
    } scales[] = {{0x04000001, 32, 1}, {0x03000001, 8, 0x04000001}};
    // A 40 x 20 source in a 20 x 20 box is limited by its width and becomes 20 x 10. Both kinds
    // come out with 32 bits, and only the format tells whether alpha is kept.
    for (const Scale &s : scales)
    {
        NGLImage source;
        ASSERT_NE(nullptr, source.CreateImage(s.format, 40, 20, s.bits, 0));
        Paint(source.GetImageInfo(), 8);
        NGLImage scaled;
        ASSERT_EQ(0, Preview(scaled, Save(source), 20, 20, 0x1 | 0x2 | 0x4));
        EXPECT_EQ(s.expected, scaled.GetFormatType());
        EXPECT_EQ(32u, scaled.GetImageInfo()->bitsPerPixel);
        EXPECT_EQ(20, scaled.GetWidth());
        EXPECT_EQ(10, scaled.GetHeight());
    }
}

// The live count shows when a buffer destroys its records, and each operation returns its own
// number, so a call through the record shows which method it reached.
class CountedInterface : public NGLImageBufferInterface
{
public:
    CountedInterface() { ++s_nLive; }
    ~CountedInterface() override { --s_nLive; }
    int32_t OnOperation1(NGL_IMAGE_INFO *, uint32_t) override { return 1; }
    int32_t OnOperation2(NGL_IMAGE_INFO *) override { return 2; }
    int32_t OnOperation3(NGL_IMAGE_INFO *, uint32_t) override { return 3; }
    static int s_nLive;
};
int CountedInterface::s_nLive = 0;

TEST(NGLImageTest, InterfaceRecordsDieWithTheBuffer)
{
    NGL_IMAGE_INFO *buffer = nglCreateImageBuffer(1, 4, 4, 32, 0);
    ASSERT_NE(nullptr, buffer);
    // The records come from new because the buffer destroys those still attached when its last
    // reference goes.
    CountedInterface *first = new CountedInterface;
    CountedInterface *second = new CountedInterface;
    CountedInterface *detached = new CountedInterface;
    EXPECT_STREQ("NGLImageBufferInterface", first->GetClassName());
    EXPECT_EQ(0, first->AttachBuffer(buffer));
    EXPECT_EQ(0, second->AttachBuffer(buffer));
    EXPECT_EQ(0, detached->AttachBuffer(buffer));
    // The newest record stands at the head of the list. The cast gives the address of the base
    // record, the one the list holds, which may differ from the object's own.
    EXPECT_EQ(static_cast<NGL_IMAGE_BUFFER_INTERFACE *>(detached), buffer->interfaces);
    // The call goes through the record's function pointer and must arrive at OnOperation2.
    EXPECT_EQ(2, buffer->interfaces->operation2(buffer, buffer->interfaces));
    // Detaching unlinks the record without destroying it: the next one becomes the head and the
    // live count stays 3.
    detached->DetachBuffer();
    EXPECT_EQ(static_cast<NGL_IMAGE_BUFFER_INTERFACE *>(second), buffer->interfaces);
    EXPECT_EQ(3, CountedInterface::s_nLive);
    nglAddRefImageBuffer(buffer);
    nglReleaseImageBuffer(buffer);
    EXPECT_EQ(3, CountedInterface::s_nLive); // not the last reference
    nglReleaseImageBuffer(buffer);
    // The last release destroys first and second. The detached record is no longer the buffer's,
    // so the test must delete it.
    EXPECT_EQ(1, CountedInterface::s_nLive);
    delete detached;
    EXPECT_EQ(0, CountedInterface::s_nLive);

    // A view header is only remembered.
    LegacyQdiTest::Picture view(1, 4, 4, 32);
    // This record may live on the stack because it is not linked to a buffer that would delete it.
    // Its next pointer stays null.
    CountedInterface onView;
    EXPECT_EQ(0, onView.AttachBuffer(&view.view));
    EXPECT_EQ(&view.view, onView.GetBuffer());
    EXPECT_EQ(nullptr, onView.next);
}

} // namespace
