// The GDI+ codecs under the system's GDI+ (round trips, animation, bad
// input), the registries of a child whose loader refuses GDI+, their calls
// through a table of recording functions (palettes, parameters, multi-page
// saves) and the COM stream adapter.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/kovaragl/kgl_startup.h"
#include "image_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/test_isolation.h"
#include "win32/kovaragl/kgl_gdiplus_image_codec.h"
#include "win32/kovaragl/kgl_stream_com_interface.h"

#include "base/nsl_guard.h"

#include "base/nsl_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;
using kgl_test::Contents;
using kgl_test::Fill;
using Bytes = std::vector<uint8_t>;

namespace {



uint32_t Pixel(KGLImageObject &image, int x, int y) { return kgl_test::LockedPixel(image, x, y); }

// The function returns void because ASSERT_NE leaves it with a plain return. The value callback is
// a bare function pointer, so the lambdas passed in cannot capture; whatever varies between frames
// has to come through the frame argument.
void SetPixels(KGLImageObject &image, uint32_t (*value)(int x, int y, int frame), int frame = 0)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    for (int y = 0; y < info.height; ++y)
        for (int x = 0; x < info.width; ++x)
        {
            const uint32_t v = value(x, y, frame);
            // Copies the low bytes of the value, as many as a pixel holds but at most 4. On a
            // little-endian machine 0x00406080 becomes the bytes 80 60 40 in a 24-bit image, and
            // an 8-bit image receives just the palette index.
            std::memcpy(p + y * info.pitchLine + x * info.pitchPixel, &v, info.pitchPixel < 4 ? info.pitchPixel : 4);
        }
    image.UnlockBuffer(lockWrite);
}

// Compares the four 8-bit channels one by one, alpha included; a caller that does not care for
// alpha masks it off first. The casts to int keep a negative difference from wrapping round before
// abs sees it.
bool Near(uint32_t a, uint32_t b, int tolerance)
{
    for (int s = 0; s < 32; s += 8)
        if (std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)) > tolerance)
            return false;
    return true;
}

// A GIF of the given frames over a four-colour table; pixel (x, y) of frame
// k is colour (x + y + k) % 4.  The LZW codes stay 3 bits wide: a clear
// code precedes every second pixel.
Bytes AnimatedGif(uint16_t width, uint16_t height, int frames)
{
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    // GIF stores its 16-bit numbers low byte first: a width of 5 becomes 05 00.
    auto put16 = [&](uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    put16(width);
    put16(height);
    // The low bits of 0x81 hold 1, which announces 2^(1+1) = 4 colours, so exactly 4 x 3 = 12
    // colour bytes must follow. A table of another size needs both changed.
    b.insert(b.end(), {0x81, 0, 0});
    b.insert(b.end(), {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF});
    for (int k = 0; k < frames; ++k)
    {
        // The 10 is the frame's delay in hundredths of a second, 100 ms. The decode test expects
        // 66 ms a frame all the same, so this value is not what its total time comes from.
        b.insert(b.end(), {0x21, 0xF9, 0x04, 0x00, 10, 0, 0, 0});
        b.push_back(0x2C);
        put16(0);
        put16(0);
        put16(width);
        put16(height);
        b.push_back(0);
        // A minimum code size of 2 makes 0 to 3 the colours, 4 the clear code and 5 the end code,
        // and starts the codes at 3 bits. The calls of emit below depend on these numbers.
        b.push_back(2);
        Bytes codes;
        uint32_t bits = 0, count = 0;
        // Packs 3-bit codes from the low end of each byte and passes a byte on once 8 bits are
        // waiting. The first frame starts with the codes 4, 0, 1: 4 + (0 << 3) + (1 << 6) = 0x44
        // is the first byte, and one bit is carried into the next.
        auto emit = [&](uint32_t code) {
            bits |= code << count;
            count += 3;
            while (count >= 8)
            {
                codes.push_back(static_cast<uint8_t>(bits));
                bits >>= 8;
                count -= 8;
            }
        };
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x, ++n)
            {
                // The pixel count n runs on across rows, so the clears do not restart with a row.
                // Between two clears a decoder adds one table entry at most, number 6; the width
                // would grow to 4 bits only once entry 7 had been added, and emit could not follow
                // that.
                if (n % 2 == 0)
                    emit(4);
                emit(static_cast<uint32_t>((x + y + k) % 4));
            }
        emit(5);
        // Up to 7 bits may be left over and need a byte of their own. A 5 x 3 frame has 15 pixels,
        // 8 clears and an end code: 24 codes or 72 bits, which fill 9 bytes exactly and leave
        // nothing here.
        if (count != 0)
            codes.push_back(static_cast<uint8_t>(bits));
        // The length of a data block is a single byte, so the codes are cut into blocks of at most
        // 255. The zero length pushed after the loop ends the frame's data.
        for (size_t i = 0; i < codes.size(); i += 255)
        {
            const size_t len = codes.size() - i < 255 ? codes.size() - i : 255;
            b.push_back(static_cast<uint8_t>(len));
            b.insert(b.end(), codes.begin() + i, codes.begin() + i + len);
        }
        b.push_back(0);
    }
    b.push_back(0x3B);
    return b;
}

// The colours of the table written by AnimatedGif, in the same order but as opaque ARGB values.
// The two must be changed together, since the decode test looks its expected pixels up here.
const uint32_t kGifColours[4] = {0xFF000000u, 0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu};

// A failed save gives an empty result, so callers that only need bytes can check the size. Those
// that must see the codec's own return value pass pResult, which is written on success and on
// failure.
Bytes EncodeWith(KGLGdiplusImageEncoder &encoder, KGLImageObject &image, const wchar_t *pwszMIME,
                 const KGLImageEncodeParam *pParam = nullptr, int *pResult = nullptr)
{
    KSystem::KSmartBuffer file;
    const int result = encoder.EncodeImage(&file, &image, pwszMIME, pParam);
    if (pResult != nullptr)
        *pResult = result;
    return result == 0 ? Contents(file) : Bytes{};
}

// The file is gone when this returns, so a decoded image has to hold pixels of its own for the
// caller to read them. A countMax of 0 sets no limit: the three-frame GIF comes back whole with
// it.
int DecodeBytes(KGLGdiplusImageDecoder &decoder, const Bytes &bytes, KGLImageObject &image, uint32_t countMax = 0)
{
    KSystem::KSmartBuffer file;
    Fill(file, bytes);
    return decoder.DecodeImage(&image, &file, countMax);
}

// The system's GDI+, bound once for the tests that need it.
class GdiplusCodec : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pDecoder = new KGLGdiplusImageDecoder();
        s_pEncoder = new KGLGdiplusImageEncoder();
    }
    static void TearDownTestSuite()
    {
        delete s_pDecoder;
        delete s_pEncoder;
        s_pDecoder = nullptr;
        s_pEncoder = nullptr;
    }
    void SetUp() override
    {
        // Without a usable GDI+ these tests fail instead of being skipped. Both objects are
        // checked because each has a binding of its own.
        ASSERT_TRUE(s_pDecoder->m_binding.IsLoaded());
        ASSERT_TRUE(s_pEncoder->m_binding.IsLoaded());
    }
    static inline KGLGdiplusImageDecoder *s_pDecoder = nullptr;
    static inline KGLGdiplusImageEncoder *s_pEncoder = nullptr;
};

} // namespace

TEST_F(GdiplusCodec, CodecListsAndRegistryPlaces)
{
    KGLGdiplusImageDecoder &decoder = *s_pDecoder;
    KGLGdiplusImageEncoder &encoder = *s_pEncoder;
    for (const wchar_t *ext : {L"png", L"PNG", L"jpg", L"Jpeg", L"gif", L"tif", L"bmp"})
        EXPECT_TRUE(decoder.IsSupportedExtension(ext)) << KSystem::KString(ext).GetLength();
    // The names are compared whole: neither the beginning of a known extension nor a longer word
    // that starts with one may match.
    EXPECT_FALSE(decoder.IsSupportedExtension(L"pn"));
    EXPECT_FALSE(decoder.IsSupportedExtension(L"pngx"));
    EXPECT_FALSE(decoder.IsSupportedExtension(L""));
    EXPECT_FALSE(decoder.IsSupportedExtension(nullptr));
    EXPECT_TRUE(decoder.IsSupportedMIMEType(L"IMAGE/PNG"));
    EXPECT_FALSE(decoder.IsSupportedMIMEType(L"image/x-none"));
    KSystem::KString mime;
    ASSERT_TRUE(encoder.GetMIMETypeOfExtension(L"JPG", mime));
    EXPECT_TRUE(mime == L"image/jpeg");
    ASSERT_TRUE(encoder.GetMIMETypeOfExtension(L"png", mime));
    EXPECT_TRUE(mime == L"image/png");
    EXPECT_FALSE(encoder.GetMIMETypeOfExtension(L"xyz", mime));
    EXPECT_TRUE(encoder.IsSupportedMIMEType(L"image/gif"));
    EXPECT_FALSE(encoder.IsSupportedMIMEType(nullptr));

    // Decoder first, encoder last.
    KGLImageDecoderManager::Release();
    // Both registries are emptied before they are filled, so the places checked below come from
    // this Initialize and not from what an earlier test or the program's start left there.
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    auto *pDecoders = KGLImageDecoderManager::m_arrayImageDecoder;
    auto *pEncoders = KGLImageEncoderManager::m_arrayImageEncoder;
    ASSERT_NE(pDecoders, nullptr);
    ASSERT_NE(pEncoders, nullptr);
    EXPECT_STREQ((*pDecoders)[0]->GetClassName(), "KovaraGL::KGLGdiplusImageDecoder");
    EXPECT_STREQ((*pEncoders)[pEncoders->GetLength() - 1]->GetClassName(), "KovaraGL::KGLGdiplusImageEncoder");
    // The effect of the two places: a png lookup reaches the GDI+ decoder at the front, while a
    // bmp lookup on the encoder side ends at the library's own bitmap encoder, which stands before
    // the GDI+ one.
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForExtension(L"png"), (*pDecoders)[0]);
    EXPECT_STREQ(KGLImageEncoderManager::GetEncoderForExtension(L"bmp", mime)->GetClassName(),
                 "KovaraGL::KGLWindowsBitmapEncoder");
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}

TEST_F(GdiplusCodec, PngKeepsPlainAlphaAndPremultipliedPixelsAreUndone)
{
    KGLSmartImage plain;
    KGLImageInfo info = Info(formatARGB | formatFlagNoProductOfAlpha, 32, 5, 3);
    ASSERT_EQ(plain.CreateBuffer(&info, 0, 1, 0), 0);
    // Alpha runs from 0x30 at x = 0 to 0xF0 at x = 4 and is never 0 or 0xFF. A detour through
    // premultiplied colours would therefore round some channels and break the exact comparison
    // below.
    SetPixels(plain, [](int x, int y, int) { return (uint32_t)(0x30 + 0x30 * x) << 24 | (uint32_t)(x * 40) << 16 | (uint32_t)(y * 70) << 8 | 0x5A; });
    const Bytes png = EncodeWith(*s_pEncoder, plain, L"image/png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    KGLSmartImage decoded;
    ASSERT_EQ(DecodeBytes(*s_pDecoder, png, decoded), 0);
    KGLImageInfo got;
    ASSERT_EQ(decoded.GetImageInfo(&got), 0);
    EXPECT_EQ(got.format, formatARGB | formatFlagNoProductOfAlpha);
    EXPECT_EQ(got.depth, 32u);
    EXPECT_EQ(got.width, 5);
    EXPECT_EQ(got.height, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(Pixel(decoded, x, y), Pixel(plain, x, y)) << x << "," << y;

    // A premultiplied image is saved with its colours undone, not darker.
    KGLSmartImage premultiplied;
    info = Info(formatARGB, 32, 2, 1);
    ASSERT_EQ(premultiplied.CreateBuffer(&info, 0, 1, 0), 0);
    SetPixels(premultiplied, [](int x, int, int) { return x == 0 ? 0x80402010u : 0xFF804020u; });
    KGLSmartImage back;
    ASSERT_EQ(DecodeBytes(*s_pDecoder, EncodeWith(*s_pEncoder, premultiplied, L"image/png"), back), 0);
    // Undoing the alpha of 0x80 multiplies by 255 / 128: 0x40 gives 127.5, 0x20 gives 63.75 and
    // 0x10 gives 31.875. Rounding may fall either way, hence the tolerance. The opaque pixel
    // beside it has nothing to undo and must match exactly.
    EXPECT_TRUE(Near(Pixel(back, 0, 0), 0x80804020u, 2)) << std::hex << Pixel(back, 0, 0);
    EXPECT_EQ(Pixel(back, 1, 0), 0xFF804020u);
}

TEST_F(GdiplusCodec, JpegDecodesAsThirtyTwoBitRgb)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatRGB, 24, 16, 8);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    SetPixels(image, [](int, int, int) { return 0x00406080u; });
    // Quality is counted up to 256 here, not to 100; 256 asks for the best and keeps the loss
    // small enough for the tolerance below.
    const KGLImageEncodeParam best = {KGLImageEncodeParam::flagQuality, 256};
    const Bytes jpeg = EncodeWith(*s_pEncoder, image, L"image/jpeg", &best);
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    KGLSmartImage decoded;
    ASSERT_EQ(DecodeBytes(*s_pDecoder, jpeg, decoded), 0);
    KGLImageInfo got;
    ASSERT_EQ(decoded.GetImageInfo(&got), 0);
    EXPECT_EQ(got.format, formatRGB);
    EXPECT_EQ(got.depth, 32u);
    EXPECT_EQ(got.width, 16);
    // The image has one colour throughout, so any pixel would do. The top byte is masked off
    // because an RGB image gives it no meaning, and a tolerance is needed because JPEG is lossy
    // even at its best quality.
    EXPECT_TRUE(Near(Pixel(decoded, 7, 5) & 0xFFFFFF, 0x406080u, 6)) << std::hex << Pixel(decoded, 7, 5);
}

TEST_F(GdiplusCodec, AnimatedGifGivesOneFramePerGifFrame)
{
    const Bytes gif = AnimatedGif(5, 3, 3);
    KGLMultiImage image;
    ASSERT_EQ(DecodeBytes(*s_pDecoder, gif, image), 0);
    EXPECT_EQ(image.GetFrameCount(), 3u);
    // Each frame counts 66 ms whatever the file says: 3 x 66 = 198, where the delays stored by
    // AnimatedGif would add up to 300.
    EXPECT_EQ(image.GetTotalTime(), 3 * 66);
    for (int k = 0; k < 3; ++k)
    {
        ASSERT_EQ(image.SelectFrame(k, 0), 0);
        KGLImageInfo got;
        ASSERT_EQ(image.GetImageInfo(&got), 0);
        // GDI+ gives GIF frames as palette indices or as 32-bit pixels.
        uint32_t palette[256];
        const bool indexed = got.depth == 8;
        if (indexed)
        {
            EXPECT_EQ(got.format, formatRGB | formatFlagPalette);
            // The palette may come back larger than the four colours stored, for instance filled
            // up to a power of two, so only a lower bound is asked for.
            ASSERT_GE(image.GetPaletteTable(palette, 256), 4u);
        }
        else
            EXPECT_EQ(got.depth, 32u);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x)
            {
                const uint32_t v = Pixel(image, x, y);
                EXPECT_EQ(indexed ? palette[v & 0xFF] : v, kGifColours[(x + y + k) % 4]) << k << ":" << x << "," << y;
            }
    }
    KGLMultiImage first;
    // A limit of 1 stops after the first frame, and the total time then covers the frames
    // delivered and not those in the file.
    ASSERT_EQ(DecodeBytes(*s_pDecoder, gif, first, 1), 0);
    EXPECT_EQ(first.GetFrameCount(), 1u);
    EXPECT_EQ(first.GetTotalTime(), 66);
}

TEST_F(GdiplusCodec, PaletteImageSavesAsGifAndStreamPositionCounts)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatRGB | formatFlagPalette, 8, 4, 4);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    const uint32_t palette[4] = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    // The entries carry no alpha, whereas the decoded ones may; the comparison at the end drops
    // the top byte for that reason.
    image.SetPaletteTable(palette, 4);
    SetPixels(image, [](int x, int y, int) { return (uint32_t)((x + 2 * y) % 4); });
    const Bytes gif = EncodeWith(*s_pEncoder, image, L"image/gif");
    ASSERT_GT(gif.size(), 6u);
    // Decoded from the stream's position, after foreign bytes.
    Bytes prefixed = {'j', 'u', 'n', 'k'};
    prefixed.insert(prefixed.end(), gif.begin(), gif.end());
    KSystem::KSmartBuffer file;
    Fill(file, prefixed);
    // The seek steps over the four bytes of junk. A decoder that went back to the start of the
    // file would find no GIF signature and fail.
    file.Seek(4, KSystem::KFileInterface::seekBegin);
    KGLSmartImage decoded;
    ASSERT_EQ(s_pDecoder->DecodeImage(&decoded, &file, 0), 0);
    KGLImageInfo got;
    ASSERT_EQ(decoded.GetImageInfo(&got), 0);
    uint32_t back[256];
    const bool indexed = got.depth == 8;
    if (indexed)
    {
        ASSERT_GE(decoded.GetPaletteTable(back, 256), 4u);
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
        {
            const uint32_t v = Pixel(decoded, x, y);
            EXPECT_EQ((indexed ? back[v & 0xFF] : v) & 0xFFFFFF, palette[(x + 2 * y) % 4]);
        }
}

TEST_F(GdiplusCodec, ThreeFramesSaveAsAThreePageTiff)
{
    KGLMultiImage image;
    KGLImageInfo info = Info(formatRGB, 32, 4, 2);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 3, 0), 0);
    for (int k = 0; k < 3; ++k)
    {
        ASSERT_EQ(image.SelectFrame(k, 0), 0);
        // Each page gets values of its own: at x = 3 frame 0 holds 0x303030, frame 1 0x707070 and
        // frame 2 0xB0B0B0. A page saved twice or out of order is thereby caught.
        SetPixels(image, [](int x, int, int frame) { return 0x101010u * (uint32_t)(x + 4 * frame); }, k);
    }
    int result = -1;
    const Bytes tiff = EncodeWith(*s_pEncoder, image, L"image/tiff", nullptr, &result);
    ASSERT_EQ(result, 0);
    ASSERT_GT(tiff.size(), 8u);
    EXPECT_EQ(tiff[0], 'I');
    EXPECT_EQ(tiff[2], 42);
    // A single-buffer image takes the first page.
    KGLSmartImage first;
    ASSERT_EQ(DecodeBytes(*s_pDecoder, tiff, first), 0);
    EXPECT_EQ(Pixel(first, 3, 1) & 0xFFFFFF, 0x303030u);
    // GDI+ may count the pages as frames.
    KGLMultiImage pages;
    ASSERT_EQ(DecodeBytes(*s_pDecoder, tiff, pages), 0);
    // The loop takes its bound from the image, so it holds whether one page or all three were
    // delivered; the pages that do arrive must be in order.
    for (uint32_t k = 0; k < pages.GetFrameCount(); ++k)
    {
        ASSERT_EQ(pages.SelectFrame(static_cast<int32_t>(k), 0), 0);
        EXPECT_EQ(Pixel(pages, 3, 1) & 0xFFFFFF, 0x101010u * (3 + 4 * k));
    }
}

TEST_F(GdiplusCodec, BadInputFailsAndLeavesTheImage)
{
    KGLSmartImage source;
    KGLImageInfo info = Info(formatRGB, 32, 24, 16);
    ASSERT_EQ(source.CreateBuffer(&info, 0, 1, 0), 0);
    SetPixels(source, [](int x, int y, int) { return (uint32_t)(x * 9) << 16 | (uint32_t)(y * 13) << 8 | 0x33; });
    const Bytes png = EncodeWith(*s_pEncoder, source, L"image/png");
    const Bytes jpeg = EncodeWith(*s_pEncoder, source, L"image/jpeg");
    ASSERT_GT(png.size(), 60u);
    ASSERT_GT(jpeg.size(), 200u);
    Bytes corrupt = png;
    // The first 33 bytes are the 8 of the PNG signature and the 25 of the header chunk. They stay
    // whole, so the file still looks like a PNG with a valid size and goes wrong only in what
    // follows.
    for (size_t i = 33; i < corrupt.size(); ++i)
        corrupt[i] ^= 0x5A;
    // The first segment after the start claims far more bytes than follow.
    Bytes runaway = jpeg;
    // Makes sure a marker follows the two opening bytes, so that bytes 4 and 5 are that segment's
    // length. It is stored high byte first, and the new value 0xD8FF says 55551 bytes.
    ASSERT_EQ(runaway[2], 0xFF);
    runaway[4] = 0xD8;
    runaway[5] = 0xFF;
    const std::vector<Bytes> cases = {
        Bytes{},
        Bytes(png.begin(), png.begin() + 8),
        Bytes(png.begin(), png.begin() + 40),
        corrupt,
        // IEND without its check value (the system decoder is kept from it).
        Bytes(png.begin(), png.end() - 4),
        Bytes(jpeg.begin(), jpeg.begin() + 2),
        Bytes(jpeg.begin(), jpeg.begin() + 100),
        runaway,
        Bytes(300, 0xA5),
        // A GIF image with neither a global nor a local colour table (the
        // system decoder has read through a null table on it).
        Bytes{'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00,
              0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B},
    };
    for (size_t i = 0; i < cases.size(); ++i)
    {
        KGLSmartImage image;
        info = Info(formatARGB, 32, 1, 1);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        // The 1 x 1 buffer stands for a picture the caller already had. Comparing its address
        // after the failed decode shows that the decoder does not replace the buffer until it has
        // a result.
        KGLImageBuffer *pBefore = image.GetImageBuffer();
        EXPECT_EQ(DecodeBytes(*s_pDecoder, cases[i], image), 1) << "case " << i;
        EXPECT_EQ(image.GetImageBuffer(), pBefore) << "case " << i;
    }
    // A cut-off file GDI+ still takes gives a whole image, never a crash.
    for (const Bytes *pFull : {&png, &jpeg})
    {
        KGLSmartImage image;
        // Half a file may be accepted or refused, depending on GDI+. The one thing fixed is that
        // an accepted file yields the full 24 x 16 size and not a shortened picture.
        const int result = DecodeBytes(*s_pDecoder, Bytes(pFull->begin(), pFull->begin() + pFull->size() / 2), image);
        EXPECT_TRUE(result == 0 || result == 1);
        if (result == 0)
        {
            KGLImageInfo got;
            ASSERT_EQ(image.GetImageInfo(&got), 0);
            EXPECT_EQ(got.width, 24);
            EXPECT_EQ(got.height, 16);
        }
    }
    // Formats GDI+ cannot take are refused by the encoder.
    KGLSmartImage odd;
    info = Info(formatARGB | formatTypeDXT1, 4, 4, 4);
    // CreateBuffer may itself refuse this compressed format; the encoder can be asked only where a
    // buffer came into being.
    if (odd.CreateBuffer(&info, 0, 1, 0) == 0)
    {
        EXPECT_EQ(EncodeWith(*s_pEncoder, odd, L"image/png").size(), 0u);
    }
    KGLSmartImage empty;
    // Starts at 0, so the 1 expected below must have come from the encoder. The image handed over
    // here never got a buffer.
    int result = 0;
    EncodeWith(*s_pEncoder, empty, L"image/png", nullptr, &result);
    EXPECT_EQ(result, 1);
    EncodeWith(*s_pEncoder, source, L"image/x-none", nullptr, &result);
    EXPECT_EQ(result, 1);
}

namespace {

// A memory file that claims more bytes than it holds.
class LongClaimFile : public KSystem::KSmartBuffer
{
public:
    explicit LongClaimFile(uint64_t claimed) : m_claimed(claimed) {}
    // Only the reported length is false; reads still end where the real bytes end. That separates
    // what the decoder is told from what it receives.
    uint64_t GetLength() override { return m_claimed; }
    uint64_t m_claimed;
};

} // namespace

TEST_F(GdiplusCodec, ShortReadsAndStreamsPastTheCapAreRefused)
{
    KGLSmartImage source;
    KGLImageInfo info = Info(formatRGB, 32, 6, 5);
    ASSERT_EQ(source.CreateBuffer(&info, 0, 1, 0), 0);
    const Bytes png = EncodeWith(*s_pEncoder, source, L"image/png");
    ASSERT_FALSE(png.empty());
    // The control for the cases below: these bytes decode when the length is honest, so a refusal
    // there is due to the claimed length alone.
    ASSERT_EQ(DecodeBytes(*s_pDecoder, png, source), 0);
    // A stream that delivers less than its length, and one whose length
    // passes the 1 GiB cap (4 GiB more than the file: cut to 32 bits it
    // would be the file itself).
    for (const uint64_t claimed : {uint64_t(png.size()) + 100, (1ull << 32) + png.size()})
    {
        SCOPED_TRACE(claimed);
        LongClaimFile file(claimed);
        Fill(file, png);
        KGLSmartImage image;
        info = Info(formatARGB, 32, 1, 1);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        KGLImageBuffer *pBefore = image.GetImageBuffer();
        EXPECT_EQ(s_pDecoder->DecodeImage(&image, &file, 0), 1);
        EXPECT_EQ(image.GetImageBuffer(), pBefore);
    }
    // An endless stream is copied only up to the cap.
    kgl_test::ScopedStreamCopyCap cap(1u << 20);
    kgl_test::EndlessFile endless(64u << 20);
    KGLSmartImage image;
    EXPECT_EQ(s_pDecoder->DecodeImage(&image, &endless, 0), 1);
    // The file would go on to 64 MiB. The bound is the cap of 1 MiB plus 64 KiB, 1114112 bytes,
    // which leaves room for the piece during which the copy finds that the cap is passed.
    EXPECT_LE(endless.m_delivered, (1u << 20) + (64u << 10));
}

namespace {

// A 2 x 2 24-bit BMP whose pixel area starts at the offset.
Bytes TinyBmp(uint32_t offsetPixels)
{
    // The sizes follow from the layout: 14 bytes of file header and 40 of picture header end at
    // 54, the honest offset. A row of two 24-bit pixels takes 6 bytes and is padded to 8, so two
    // rows add 16 and the file has 70 bytes. All 16 are 0x7F, padding included, so row order does
    // not matter to the test.
    Bytes b = {'B', 'M'};
    auto put = [&b](uint32_t n, int size) {
        for (int i = 0; i < size; ++i)
            b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    };
    put(70, 4), put(0, 4), put(offsetPixels, 4), put(40, 4), put(2, 4), put(2, 4), put(1, 2), put(24, 2);
    put(0, 4), put(16, 4), put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
    b.insert(b.end(), 16, 0x7F);
    return b;
}

// Carries the arguments and the result through the single pointer that a guarded call passes on.
// The result starts at -1, which differs from both answers the test expects, so a decode that did
// not finish cannot be taken for one of them.
struct GuardedDecode
{
    KGLGdiplusImageDecoder *pDecoder;
    KSystem::KSmartBuffer *pFile;
    KGLImageObject *pImage;
    int result;
};

// Holds no assertion: it only runs the decode and stores the result, and the judging is left to
// the caller outside the guard.
void RunGuardedDecode(void *p)
{
    auto *pCall = static_cast<GuardedDecode *>(p);
    pCall->result = pCall->pDecoder->DecodeImage(pCall->pImage, pCall->pFile, 0);
}

} // namespace

// A header that sends the pixel reads far past the data (the last: to
// above 2 GiB from wherever the bytes lie, never mapped in this process) is
// refused without a read beyond the bytes; the intact file still decodes.
TEST_F(GdiplusCodec, PixelAreaPastTheEndIsRefusedWithoutReadingPastTheBytes)
{
    for (const uint32_t offset : {54u, 0x10000000u, 0x7FFF0000u})
    {
        SCOPED_TRACE(offset);
        KSystem::KSmartBuffer file;
        Fill(file, TinyBmp(offset));
        KGLSmartImage image;
        GuardedDecode call = {s_pDecoder, &file, &image, -1};
        // The guarded call's own 0 is required before the result is looked at, since the result
        // means something only if the decode ran to its end.
        ASSERT_EQ(nslGuardedCall(&RunGuardedDecode, &call), 0u);
        if (offset == 54)
        {
            ASSERT_EQ(call.result, 0);
            EXPECT_EQ(Pixel(image, 1, 1) & 0xFFFFFF, 0x7F7F7Fu);
        }
        else
            EXPECT_EQ(call.result, 1);
    }
}

// A child of this program run from a folder of its own, beside a planted
// "gdiplus.dll", with Wine told to prefer native libraries: it reports the
// file of the library its binding loaded ("binding=") and whether the
// planted one is in the process ("planted=loaded" or "planted=absent").
namespace {

// The variable does two jobs: being set turns this program into the reporting child, and its value
// is the path the report is written to.
const wchar_t kPlantedReport[] = L"NOLVIX_GDIPLUS_PLANTED_REPORT";

class GdiplusPlantedChildReport : public ::testing::Test
{
public:
    // TestBody is written out because the class is registered by hand with RegisterTest and not
    // through a TEST macro, which would put the test into normal runs as well.
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kPlantedReport);
        ASSERT_FALSE(strPath.empty());
        std::string strText;
        {
            // The inner block ends the decoder's life before the report is written, but not before
            // both questions are answered: a library the binding loaded must still be in the
            // process when it is looked for.
            KGLGdiplusImageDecoder decoder;
            wchar_t file[MAX_PATH] = {};
            if (decoder.m_binding.m_hLibrary != nullptr)
                ::GetModuleFileNameW(decoder.m_binding.m_hLibrary, file, MAX_PATH);
            // A UTF-16 unit needs at most 3 bytes in UTF-8, so the converted path fits. With no
            // library bound, file stays empty and the line reads "binding=" with nothing after it,
            // which the parent's comparison rejects.
            char narrow[MAX_PATH * 3] = {};
            ::WideCharToMultiByte(CP_UTF8, 0, file, -1, narrow, sizeof narrow, nullptr, nullptr);
            strText += std::string("binding=") + narrow + "\n";
            // Asked for by its full path, because the system's library has the same file name and
            // would answer to the bare name. GetModuleHandleW loads nothing, so the question does
            // not alter the answer.
            const std::wstring planted = nolvix_test::ProgramFolder() + L"gdiplus.dll";
            strText += ::GetModuleHandleW(planted.c_str()) != nullptr ? "planted=loaded\n" : "planted=absent\n";
        }
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, strText));
    }
};

// Runs while static objects are set up, before the tests start, as a registration must. In an
// ordinary run the variable is not set and no such test exists. The factory's return type tells
// GoogleTest the fixture class, so it has to name the class and not the base.
const bool g_bPlantedChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kPlantedReport).empty())
        return false;
    ::testing::RegisterTest("GdiplusPlantedChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> GdiplusPlantedChildReport * { return new GdiplusPlantedChildReport; });
    return true;
}();

// Changes the ASCII letters alone; bytes of longer UTF-8 sequences lie outside A to Z and pass
// through untouched.
std::string Lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

TEST(GdiplusPlanted, ALibraryBesideTheProgramIsNotLoaded)
{
    if (!nolvix_test::RunningUnderWine())
        GTEST_SKIP() << "the child's DLL overrides are set on the Unix side of Wine";
    // The child runs from a folder of its own because the program's folder is a usual place to
    // search for libraries. The planted file takes the name gdiplus.dll there, beside the copied
    // program, and keeps its other name in the folder of the running tests.
    const std::wstring folder = nolvix_test::PrivateTempFolder() + L"planted\\";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring exe = folder + L"kovaragl_tests.exe";
    ASSERT_TRUE(::CopyFileW(nolvix_test::OwnExecutable().c_str(), exe.c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW((nolvix_test::ProgramFolder() + L"planted_gdiplus.dll").c_str(),
                            (folder + L"gdiplus.dll").c_str(), FALSE));
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"gdiplus_planted.txt";
    // The entry "gdiplus=n,b" makes Wine try a native library before its built-in one, which gives
    // the planted file the best chance to be chosen. The last argument starts the copy in the new
    // folder and not this program's own file.
    const std::string strText = nolvix_test::RunUnixChild({"WINEDLLOVERRIDES=mscoree,mshtml=;gdiplus=n,b"},
                                                          kPlantedReport, strReport, "GdiplusPlantedChild.Report", exe);
    ::DeleteFileW(exe.c_str());
    ::DeleteFileW((folder + L"gdiplus.dll").c_str());
    ::RemoveDirectoryW(folder.c_str());
    // Looked at only after the clean-up, so a skip leaves no copies behind. The two files have to
    // go first, since RemoveDirectoryW takes an empty folder only.
    if (strText.empty())
        GTEST_SKIP() << "this Wine could not start a second Wine process from its Unix side";
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    char narrow[MAX_PATH * 3] = {};
    ::WideCharToMultiByte(CP_UTF8, 0, system, -1, narrow, sizeof narrow, nullptr, nullptr);
    // A position of 0 means the report begins with this line. Both sides are lowered because
    // Windows paths ignore case, and the line break at the end of the searched text rules out a
    // longer file name.
    EXPECT_EQ(0u, Lower(strText).find(Lower(std::string("binding=") + narrow + "\\gdiplus.dll\n"))) << strText;
    EXPECT_NE(std::string::npos, strText.find("planted=absent\n")) << strText;
}

// Recording functions ------------------------------------------------------------

// A child of this program started through the Unix side with GDI+ refused
// by Wine's loader: it reports whether the library loads and the class
// names in both registries, one a line ("decoder=" or "encoder=").
namespace {

// Works like the variable of the planted test: its presence starts the child's report and its
// value says where the report goes.
const wchar_t kRefusedReport[] = L"NOLVIX_GDIPLUS_REFUSED_REPORT";

class GdiplusRefusedChildReport : public ::testing::Test
{
public:
    void TestBody() override
    {
        const std::wstring strPath = nolvix_test::EnvironmentValue(kRefusedReport);
        ASSERT_FALSE(strPath.empty());
        std::string strText;
        // The search is confined to the system folder. The outcome is reported first, so the
        // parent can tell that Wine really refused the library before it draws conclusions from
        // the registries.
        HMODULE hLibrary = ::LoadLibraryExW(L"gdiplus.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        strText += hLibrary != nullptr ? "gdiplus=loaded\n" : "gdiplus=refused\n";
        if (hLibrary != nullptr)
            ::FreeLibrary(hLibrary);
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        KGLImageDecoderManager::Initialize();
        KGLImageEncoderManager::Initialize();
        // The registry pointer may be null; the report then has no lines of this kind, and the
        // parent's search for the bitmap decoder fails with the whole text shown.
        if (auto *pDecoders = KGLImageDecoderManager::m_arrayImageDecoder)
            for (uint32_t i = 0; i < pDecoders->GetLength(); ++i)
                strText += std::string("decoder=") + (*pDecoders)[i]->GetClassName() + "\n";
        if (auto *pEncoders = KGLImageEncoderManager::m_arrayImageEncoder)
            for (uint32_t i = 0; i < pEncoders->GetLength(); ++i)
                strText += std::string("encoder=") + (*pEncoders)[i]->GetClassName() + "\n";
        KGLImageDecoderManager::Release();
        KGLImageEncoderManager::Release();
        // The library's own start-up fills the encoder registry likewise.
        KovaraGL::Initialize();
        // Read between Initialize and Finalize. The registries were released above, so these lines
        // show what the library's start-up put there and not what the managers' own Initialize
        // left.
        if (auto *pEncoders = KGLImageEncoderManager::m_arrayImageEncoder)
            for (uint32_t i = 0; i < pEncoders->GetLength(); ++i)
                strText += std::string("started=") + (*pEncoders)[i]->GetClassName() + "\n";
        KovaraGL::Finalize();
        ASSERT_TRUE(nolvix_test::WriteReportFile(strPath, strText));
    }
};

// The same arrangement as for the planted child: the report test comes into being only in a
// process started with the variable set.
const bool g_bRefusedChildRegistered = [] {
    if (nolvix_test::EnvironmentValue(kRefusedReport).empty())
        return false;
    ::testing::RegisterTest("GdiplusRefusedChild", "Report", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> GdiplusRefusedChildReport * { return new GdiplusRefusedChildReport; });
    return true;
}();

} // namespace

TEST(GdiplusRefused, GdiplusOffLeavesNoGdiplusCodecRegistered)
{
    if (!nolvix_test::RunningUnderWine())
        GTEST_SKIP() << "the child's DLL overrides are set on the Unix side of Wine";
    const std::wstring strReport = nolvix_test::PrivateTempFolder() + L"gdiplus_refused.txt";
    // The entry "gdiplus=d" turns the library off for the child alone; this process keeps its own.
    const std::string strText = nolvix_test::RunUnixChild({"WINEDLLOVERRIDES=mscoree,mshtml=;gdiplus=d"},
                                                          kRefusedReport, strReport, "GdiplusRefusedChild.Report");
    if (strText.empty())
        GTEST_SKIP() << "this Wine could not start a second Wine process from its Unix side";
    EXPECT_EQ(0u, strText.find("gdiplus=refused\n")) << strText;
    // The capital G matters: it matches the class names of the GDI+ codecs, while the report's
    // first line, "gdiplus=refused", is in small letters and does not match.
    EXPECT_EQ(std::string::npos, strText.find("Gdiplus")) << strText;
    EXPECT_NE(std::string::npos, strText.find("decoder=KovaraGL::KGLWindowsBitmapDecoder\n")) << strText;
    EXPECT_NE(std::string::npos, strText.find("encoder=KovaraGL::KGLWindowsBitmapEncoder\n")) << strText;
    // Started by the library, the registry holds its own two encoders.
    EXPECT_NE(std::string::npos,
              strText.find("started=KovaraGL::KGLQDImageEncoder\nstarted=KovaraGL::KGLWindowsBitmapEncoder\n"))
        << strText;
    // The search above proves that the two encoders stand side by side in this order, but not that
    // they are alone. Counting the lines excludes a third before or after them.
    size_t started = 0;
    for (size_t at = strText.find("started="); at != std::string::npos; at = strText.find("started=", at + 1))
        ++started;
    EXPECT_EQ(started, 2u) << strText;
}

namespace {

// What the fake GDI+ functions share with a test. The test sets the answers (pixelFormat,
// paletteFlags, frames, failAdd) and reads the records (log, setPalette, scan0Formats). Setting
// bitmaps back to 0 restarts the handle numbers, so the expected log can begin with bitmap 0
// again.
struct FakeState
{
    std::vector<std::string> log;
    Gdiplus::PixelFormat pixelFormat = PixelFormat8bppIndexed;
    UINT paletteFlags = 0;
    UINT frames = 1;
    std::vector<uint32_t> pixels;
    std::vector<uint32_t> setPalette;
    UINT setPaletteFlags = 0;
    std::vector<Gdiplus::PixelFormat> scan0Formats;
    int bitmaps = 0;
    bool failAdd = false;
};
// GDI+ functions have no parameter for a context, so the fakes find their test's state through
// this pointer. It has to be set before a codec is built and stay set until the codec is gone, as
// both ends write to the log.
FakeState *g_pFake = nullptr;
uint8_t g_fakeBitmaps[8];

// Finds a parameter by its GUID and reads it as a ULONG. An absent parameter, or no list at all,
// gives all bits set, which the caller leaves out of its text.
ULONG ParameterValue(const Gdiplus::EncoderParameters *p, const GUID &guid)
{
    for (UINT i = 0; p != nullptr && i < p->Count; ++i)
        if (IsEqualGUID(p->Parameter[i].Guid, guid))
            return *static_cast<const ULONG *>(p->Parameter[i].Value);
    return ~0ul;
}

// Turns a parameter list into short text: the count, then the quality and the save flag where
// present. "1,q50" is one parameter with quality 50, "1,f18" one with save flag 18, and "0" an
// empty or null list.
std::string Parameters(const Gdiplus::EncoderParameters *p)
{
    std::string s = std::to_string(p != nullptr ? p->Count : 0);
    const ULONG q = ParameterValue(p, kglGdiplusEncoderQuality);
    const ULONG f = ParameterValue(p, kglGdiplusEncoderSaveFlag);
    if (q != ~0ul)
        s += ",q" + std::to_string(q);
    if (f != ~0ul)
        s += ",f" + std::to_string(f);
    return s;
}

Gdiplus::Status WINGDIPAPI FakeStartup(ULONG_PTR *token, const Gdiplus::GdiplusStartupInput *input,
                                       Gdiplus::GdiplusStartupOutput *output)
{
    *token = 77;
    // The log holds the version asked for, and "+out" if the caller passed an output structure. A
    // plain "startup:1" thus also shows that none was passed.
    g_pFake->log.push_back("startup:" + std::to_string(input->GdiplusVersion) + (output == nullptr ? "" : "+out"));
    return Gdiplus::Ok;
}
VOID WINGDIPAPI FakeShutdown(ULONG_PTR token) { g_pFake->log.push_back("shutdown:" + std::to_string(token)); }

Gdiplus::ImageCodecInfo g_fakeCodecs[2];
Gdiplus::GpStatus WINGDIPAPI FakeCodecsSize(UINT *number, UINT *size)
{
    *number = 2;
    *size = sizeof(g_fakeCodecs);
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeDecoders(UINT number, UINT size, Gdiplus::ImageCodecInfo *list)
{
    // Answers only to the count and size that FakeCodecsSize gave out, so a caller that passes
    // anything else gets an error and finds no codecs.
    if (number != 2 || size != sizeof(g_fakeCodecs))
        return Gdiplus::InvalidParameter;
    std::memset(g_fakeCodecs, 0, sizeof(g_fakeCodecs));
    // Three kinds of pattern in one list: a plain one, one with a dot in its folder name, and one
    // with no dot. To find FK2 a reader must cut after the last dot, as the first would leave
    // "x\*.FK2"; "noext" has to be taken whole.
    g_fakeCodecs[0].FilenameExtension = const_cast<WCHAR *>(L"*.FAK;C:\\dir.x\\*.FK2;noext");
    g_fakeCodecs[0].MimeType = const_cast<WCHAR *>(L"image/x-fake");
    g_fakeCodecs[0].Clsid.Data1 = 1;
    g_fakeCodecs[1].FilenameExtension = const_cast<WCHAR *>(L"*.RO");
    g_fakeCodecs[1].MimeType = const_cast<WCHAR *>(L"image/x-read-only");
    std::memcpy(list, g_fakeCodecs, sizeof(g_fakeCodecs));
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeEncodersSize(UINT *number, UINT *size)
{
    *number = 1;
    *size = sizeof(Gdiplus::ImageCodecInfo);
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeEncoders(UINT, UINT, Gdiplus::ImageCodecInfo *list)
{
    // Fills the shared table, then gives out its first entry alone. The second type is thereby
    // known to the decoders and not to the encoders, which the test of decode-only types relies
    // on.
    FakeDecoders(2, sizeof(g_fakeCodecs), g_fakeCodecs);
    std::memcpy(list, g_fakeCodecs, sizeof(Gdiplus::ImageCodecInfo));
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeScan0(INT width, INT height, INT stride, Gdiplus::PixelFormat format, BYTE *,
                                       Gdiplus::GpBitmap **bitmap)
{
    // The format goes to a list of its own and not into the log, so the format test can look at it
    // alone and the expected logs stay short: "scan0:2x2/8" is width, height and stride.
    g_pFake->scan0Formats.push_back(format);
    g_pFake->log.push_back("scan0:" + std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(stride));
    *bitmap = reinterpret_cast<Gdiplus::GpBitmap *>(&g_fakeBitmaps[g_pFake->bitmaps++ % 8]);
    return Gdiplus::Ok;
}
int BitmapIndex(Gdiplus::GpImage *p) { return static_cast<int>(reinterpret_cast<uint8_t *>(p) - g_fakeBitmaps); }
Gdiplus::GpStatus WINGDIPAPI FakeDispose(Gdiplus::GpImage *p)
{
    g_pFake->log.push_back("dispose:" + std::to_string(BitmapIndex(p)));
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeSetPalette(Gdiplus::GpImage *, GDIPCONST Gdiplus::ColorPalette *palette)
{
    g_pFake->setPaletteFlags = palette->Flags;
    // The entries are copied because the palette belongs to the caller and may be freed as soon as
    // this returns.
    g_pFake->setPalette.assign(palette->Entries, palette->Entries + palette->Count);
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeSave(Gdiplus::GpImage *p, IStream *stream, GDIPCONST CLSID *clsid,
                                      GDIPCONST Gdiplus::EncoderParameters *params)
{
    // The third field is the first number of the codec's class id. FakeDecoders sets it to 1 for
    // the fake type, so "save:0:1:" shows that the MIME type was turned into the right codec.
    g_pFake->log.push_back("save:" + std::to_string(BitmapIndex(p)) + ":" + std::to_string(clsid->Data1) + ":" +
                           Parameters(params));
    ULONG written = 0;
    // Writes through the stream it was handed, so the test can check that bytes given to GDI+
    // arrive in the target file.
    stream->Write("FAKE", 4, &written);
    return written == 4 ? Gdiplus::Ok : Gdiplus::Win32Error;
}
Gdiplus::GpStatus WINGDIPAPI FakeSaveAddImage(Gdiplus::GpImage *p, Gdiplus::GpImage *q,
                                              GDIPCONST Gdiplus::EncoderParameters *params)
{
    // Logged before the failure is returned, so a refused add still appears and the test can see
    // which calls come after it.
    g_pFake->log.push_back("add:" + std::to_string(BitmapIndex(p)) + "<" + std::to_string(BitmapIndex(q)) + ":" +
                           Parameters(params));
    return g_pFake->failAdd ? Gdiplus::GenericError : Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeSaveAdd(Gdiplus::GpImage *p, GDIPCONST Gdiplus::EncoderParameters *params)
{
    g_pFake->log.push_back("flush:" + std::to_string(BitmapIndex(p)) + ":" + Parameters(params));
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakePixelFormat(Gdiplus::GpImage *, Gdiplus::PixelFormat *format)
{
    *format = g_pFake->pixelFormat;
    return Gdiplus::Ok;
}
// Leaves room for four colours: 8 bytes for the flags and the count, and 4 x 4 for the entries, 24
// in all.
Gdiplus::GpStatus WINGDIPAPI FakePaletteSize(Gdiplus::GpImage *, INT *size)
{
    *size = static_cast<INT>(offsetof(Gdiplus::ColorPalette, Entries) + 4 * sizeof(Gdiplus::ARGB));
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakePalette(Gdiplus::GpImage *, Gdiplus::ColorPalette *palette, INT size)
{
    if (size < static_cast<INT>(offsetof(Gdiplus::ColorPalette, Entries) + 4 * sizeof(Gdiplus::ARGB)))
        return Gdiplus::InsufficientBuffer;
    palette->Flags = g_pFake->paletteFlags;
    // A count above the room given must not be trusted.
    palette->Count = 1000;
    // A grey ramp in steps of 0x40: entry 3 is 0xFFC0C0C0. It differs from the ramp of a grey
    // image, whose entry 3 is 0x03030303, so a test can tell which palette was kept.
    for (int i = 0; i < 4; ++i)
        palette->Entries[i] = 0xFF000000u | 0x404040u * static_cast<uint32_t>(i);
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeWidth(Gdiplus::GpImage *, UINT *w)
{
    *w = 3;
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeHeight(Gdiplus::GpImage *, UINT *h)
{
    *h = 2;
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeFrameCount(Gdiplus::GpImage *, GDIPCONST GUID *dimension, UINT *count)
{
    // Only the time dimension has frames here; a codec that asks about another one gets an error
    // and not a count.
    if (!IsEqualGUID(*dimension, kglGdiplusFrameDimensionTime))
        return Gdiplus::InvalidParameter;
    *count = g_pFake->frames;
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeSelectFrame(Gdiplus::GpImage *, GDIPCONST GUID *, UINT index)
{
    g_pFake->log.push_back("frame:" + std::to_string(index));
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeLockBits(Gdiplus::GpBitmap *, GDIPCONST Gdiplus::GpRect *rect, UINT mode,
                                          Gdiplus::PixelFormat format, Gdiplus::BitmapData *data)
{
    g_pFake->log.push_back("lock:" + std::to_string(rect->Width) + "x" + std::to_string(rect->Height) + ":" +
                           std::to_string(mode) + ":" + std::to_string(format));
    // Rows of 8 bytes, wider than the 3 pixels asked for.
    g_pFake->pixels.assign(8, 0);
    // Each byte holds its own offset, so a pixel's value tells where it was read. The second row
    // starts at 8. Read as 32-bit pixels it takes 3 x 4 bytes and ends at 20, past the 16 filled
    // here but within the 32 set aside.
    for (int i = 0; i < 16; ++i)
        reinterpret_cast<uint8_t *>(g_pFake->pixels.data())[i] = static_cast<uint8_t>(i);
    data->Width = 3;
    data->Height = 2;
    data->Stride = 8;
    data->PixelFormat = format;
    data->Scan0 = g_pFake->pixels.data();
    return Gdiplus::Ok;
}
Gdiplus::GpStatus WINGDIPAPI FakeUnlockBits(Gdiplus::GpBitmap *, Gdiplus::BitmapData *)
{
    g_pFake->log.push_back("unlock");
    return Gdiplus::Ok;
}

KGLGdiplusFunctions FakeFunctions()
{
    // Entries not set below stay null. None of those set makes a bitmap from a stream, which is
    // why the decoding tests hand a fake bitmap to DecodeBitmap themselves.
    KGLGdiplusFunctions f = {};
    f.pfnStartup = FakeStartup;
    f.pfnShutdown = FakeShutdown;
    f.pfnCreateBitmapFromScan0 = FakeScan0;
    f.pfnDisposeImage = FakeDispose;
    f.pfnImageGetFrameCount = FakeFrameCount;
    f.pfnImageSelectActiveFrame = FakeSelectFrame;
    f.pfnGetImagePixelFormat = FakePixelFormat;
    f.pfnGetImagePaletteSize = FakePaletteSize;
    f.pfnGetImagePalette = FakePalette;
    f.pfnSetImagePalette = FakeSetPalette;
    f.pfnGetImageWidth = FakeWidth;
    f.pfnGetImageHeight = FakeHeight;
    f.pfnBitmapLockBits = FakeLockBits;
    f.pfnBitmapUnlockBits = FakeUnlockBits;
    f.pfnSaveImageToStream = FakeSave;
    f.pfnSaveAdd = FakeSaveAdd;
    f.pfnSaveAddImage = FakeSaveAddImage;
    f.pfnGetImageDecodersSize = FakeCodecsSize;
    f.pfnGetImageDecoders = FakeDecoders;
    f.pfnGetImageEncodersSize = FakeEncodersSize;
    f.pfnGetImageEncoders = FakeEncoders;
    return f;
}

// The pointer is set before a test builds its codecs and cleared after they are destroyed, since
// the codecs are local to the test bodies. Their start and stop calls can therefore write to
// m_state.
class GdiplusCodecCalls : public ::testing::Test
{
protected:
    void SetUp() override { g_pFake = &m_state; }
    void TearDown() override { g_pFake = nullptr; }
    FakeState m_state;
};

// Takes the last of the eight bytes as the bitmap to be decoded; the numbers given out by
// FakeScan0 start at the other end.
Gdiplus::GpBitmap *FakeBitmap() { return reinterpret_cast<Gdiplus::GpBitmap *>(&g_fakeBitmaps[7]); }

} // namespace

TEST_F(GdiplusCodecCalls, BindingStartsAndStopsAndListsAreMatchedByPattern)
{
    {
        KGLGdiplusImageDecoder decoder(FakeFunctions());
        // The binding was given its functions and loaded no library, so it does not count as
        // loaded although GDI+ was started and its token 77 kept.
        EXPECT_FALSE(decoder.m_binding.IsLoaded());
        EXPECT_EQ(decoder.m_binding.m_token, 77u);
        EXPECT_TRUE(decoder.IsSupportedExtension(L"fak"));
        EXPECT_TRUE(decoder.IsSupportedExtension(L"fk2"));
        EXPECT_TRUE(decoder.IsSupportedExtension(L"NOEXT"));
        EXPECT_TRUE(decoder.IsSupportedExtension(L"ro"));
        // Part of an extension does not match, and neither does the rest of the second pattern
        // after its first dot.
        EXPECT_FALSE(decoder.IsSupportedExtension(L"fa"));
        EXPECT_FALSE(decoder.IsSupportedExtension(L"x\\*.FK2"));
        EXPECT_TRUE(decoder.IsSupportedMIMEType(L"Image/X-Read-Only"));
        KGLGdiplusImageEncoder encoder(FakeFunctions());
        KSystem::KString mime;
        EXPECT_TRUE(encoder.GetMIMETypeOfExtension(L"FK2", mime));
        EXPECT_TRUE(mime == L"image/x-fake");
        EXPECT_FALSE(encoder.GetMIMETypeOfExtension(L"ro", mime));
        // Decode-only types are refused by the encoder.
        EXPECT_FALSE(encoder.IsSupportedMIMEType(L"image/x-read-only"));
        KSystem::KSmartBuffer file;
        KGLSmartImage image;
        KGLImageInfo info = Info(formatRGB, 32, 2, 2);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        EXPECT_EQ(encoder.EncodeImage(&file, &image, L"image/x-read-only", nullptr), 1);
        EXPECT_EQ(file.GetLength(), 0u);
    }
    // Checked after the block, since the destructors write the last two entries. Decoder and
    // encoder each start GDI+ and each stop it with the token they received; the codec lists and
    // the refused save leave no trace between them.
    EXPECT_EQ(m_state.log, (std::vector<std::string>{"startup:1", "startup:1", "shutdown:77", "shutdown:77"}));
    // Without list functions nothing is found.
    KGLGdiplusFunctions bare = {};
    // This binding has no start or stop function either, so building and destroying the decoder
    // must also cope with null entries.
    KGLGdiplusImageDecoder decoder(bare);
    EXPECT_FALSE(decoder.IsSupportedExtension(L"fak"));
    KGLSmartImage image;
    KSystem::KSmartBuffer file;
    Fill(file, Bytes{1, 2, 3});
    EXPECT_EQ(decoder.DecodeImage(&image, &file, 0), 1);
}

TEST_F(GdiplusCodecCalls, PaletteFormatsDecodeWithTheirFlags)
{
    KGLGdiplusImageDecoder decoder(FakeFunctions());
    // Each case gives the format and palette flags GDI+ reports, the image expected from them and
    // the format the pixels are locked in. Flag 2 marks a grey palette and flag 1 one with alpha.
    // Indices of 1 and 4 bits are asked for as 8, so the image needs no packed pixels, and 24-bit
    // colour is asked for as 32.
    struct Case
    {
        Gdiplus::PixelFormat gdip;
        UINT paletteFlags;
        uint32_t format;
        uint32_t depth;
        Gdiplus::PixelFormat requested;
    } cases[] = {
        {PixelFormat8bppIndexed, 2, formatGray, 8, PixelFormat8bppIndexed},
        {PixelFormat4bppIndexed, 1, formatARGB | formatFlagPalette, 8, PixelFormat8bppIndexed},
        {PixelFormat1bppIndexed, 0, formatRGB | formatFlagPalette, 8, PixelFormat8bppIndexed},
        {PixelFormat32bppPARGB, 0, formatARGB, 32, PixelFormat32bppPARGB},
        {PixelFormat32bppARGB, 0, formatARGB | formatFlagNoProductOfAlpha, 32, PixelFormat32bppARGB},
        {PixelFormat24bppRGB, 0, formatRGB, 32, PixelFormat32bppPARGB},
    };
    for (const Case &c : cases)
    {
        m_state.pixelFormat = c.gdip;
        m_state.paletteFlags = c.paletteFlags;
        m_state.log.clear();
        KGLSmartImage image;
        ASSERT_EQ(decoder.DecodeBitmap(&image, FakeBitmap(), 0), 0) << c.gdip;
        KGLImageInfo got;
        ASSERT_EQ(image.GetImageInfo(&got), 0);
        EXPECT_EQ(got.format, c.format) << c.gdip;
        EXPECT_EQ(got.depth, c.depth);
        EXPECT_EQ(got.width, 3);
        EXPECT_EQ(got.height, 2);
        // Each decode selects the frame, locks the whole 3 x 2 area for reading (mode 1) and
        // unlocks it again. A lock without its unlock would show here.
        EXPECT_EQ(m_state.log, (std::vector<std::string>{"frame:0", "lock:3x2:1:" + std::to_string(c.requested), "unlock"}));
        // Rows copied with each side's own stride.
        if (c.depth == 8)
        {
            // The fake's bytes count their offsets: x = 2 in the first row is byte 2, and x = 1 in
            // the second is 8 + 1 = 9. Taking the source stride as 3 would give 4 instead.
            EXPECT_EQ(Pixel(image, 2, 0), 2u);
            EXPECT_EQ(Pixel(image, 1, 1), 9u);
            uint32_t palette[256];
            ASSERT_GE(image.GetPaletteTable(palette, 256), 4u);
            // Grey images keep their own ramp.
            EXPECT_EQ(palette[3], c.format == formatGray ? 0x03030303u : 0xFFC0C0C0u);
        }
        else
            EXPECT_EQ(Pixel(image, 0, 1), 0x0B0A0908u);
    }
    // Three frames, 66 ms each; at most two when asked.
    m_state.pixelFormat = PixelFormat32bppARGB;
    m_state.frames = 3;
    m_state.log.clear();
    KGLMultiImage image;
    ASSERT_EQ(decoder.DecodeBitmap(&image, FakeBitmap(), 2), 0);
    EXPECT_EQ(image.GetFrameCount(), 2u);
    EXPECT_EQ(image.GetTotalTime(), 132);
    // Two frames with three calls each: select, lock and unlock. The third frame is not touched at
    // all.
    EXPECT_EQ(m_state.log.size(), 6u);
    // A missing lock function is a failure.
    KGLGdiplusFunctions f = FakeFunctions();
    f.pfnBitmapLockBits = nullptr;
    // The table is otherwise complete, so the failure can only come from the missing lock
    // function, which must be noticed before it is called.
    KGLGdiplusImageDecoder broken(f);
    KGLSmartImage other;
    EXPECT_EQ(broken.DecodeBitmap(&other, FakeBitmap(), 0), 1);
}

TEST_F(GdiplusCodecCalls, PalettesGoToGdiplusWithClippingAlphaAndGrey)
{
    KGLGdiplusImageEncoder encoder(FakeFunctions());
    const uint32_t entries[4] = {0x00102030, 0x80405060, 0x00708090, 0x11A0B0C0};
    // Each case gives the image's format, the flags GDI+ must see and the first four colours. In
    // the first, entry 2 is the clipped colour and becomes fully transparent while the others turn
    // opaque; flag 1 announces that alpha. The ARGB case passes its alpha through unchanged.
    struct Case
    {
        uint32_t format;
        UINT flags;
        std::vector<uint32_t> expected;
    } cases[] = {
        {formatRGB | formatFlagPalette | formatFlagClipping, 1, {0xFF102030, 0xFF405060, 0, 0xFFA0B0C0}},
        {formatARGB | formatFlagPalette, 1, {0x00102030, 0x80405060, 0x00708090, 0x11A0B0C0}},
        // Grey images keep their ramp as their palette.
        {formatGray, 2, {0xFF000000, 0xFF010101, 0xFF020202, 0xFF030303}},
        {formatRGB | formatFlagPalette, 0, {0xFF102030, 0xFF405060, 0xFF708090, 0xFFA0B0C0}},
    };
    for (const Case &c : cases)
    {
        KGLSmartImage image;
        KGLImageInfo info = Info(c.format, 8, 3, 2);
        // Set in all cases but effective only with the clipping flag: the last case keeps entry 2
        // as an opaque 0xFF708090.
        info.colorClip = 2;
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
        image.SetPaletteTable(entries, 4);
        m_state.setPalette.clear();
        ASSERT_NE(encoder.CreateBitmapFromImage(&image), nullptr);
        EXPECT_EQ(m_state.setPaletteFlags, c.flags) << std::hex << c.format;
        ASSERT_GE(m_state.setPalette.size(), 4u);
        // The palette handed over may have more than four entries; those after the four set here
        // are not compared.
        m_state.setPalette.resize(4);
        EXPECT_EQ(m_state.setPalette, c.expected) << std::hex << c.format;
    }
    // Pixel formats by type and depth; premultiplied alpha stays so.
    struct FormatCase
    {
        uint32_t format;
        uint32_t depth;
        Gdiplus::PixelFormat gdip;
    } formats[] = {
        {formatRGB, 16, PixelFormat16bppRGB565},      {formatBGR, 24, PixelFormat24bppRGB},
        {formatRGB, 32, PixelFormat32bppRGB},          {formatARGB, 32, PixelFormat32bppPARGB},
        {formatARGB | formatFlagNoProductOfAlpha, 32, PixelFormat32bppARGB},
        {formatZ, 32, PixelFormat32bppARGB},           {formatYUV, 8, PixelFormat8bppIndexed},
    };
    for (const FormatCase &c : formats)
    {
        KGLSmartImage image;
        KGLImageInfo info = Info(c.format, c.depth, 2, 2);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0) << std::hex << c.format;
        // Emptied for each format, so the size of 1 checked below means that this call made
        // exactly one bitmap.
        m_state.scan0Formats.clear();
        ASSERT_NE(encoder.CreateBitmapFromImage(&image), nullptr) << std::hex << c.format;
        ASSERT_EQ(m_state.scan0Formats.size(), 1u);
        EXPECT_EQ(m_state.scan0Formats[0], c.gdip) << std::hex << c.format;
    }
}

TEST_F(GdiplusCodecCalls, QualityAndMultiPageSavesPassTheirParameters)
{
    KGLGdiplusImageEncoder encoder(FakeFunctions());
    KGLSmartImage single;
    KGLImageInfo info = Info(formatRGB, 32, 2, 2);
    ASSERT_EQ(single.CreateBuffer(&info, 0, 1, 0), 0);
    // Quality is scaled from 256 to 100 and rounded down: 128 gives 50, and 3 gives 300 / 256 = 1.
    // A value of 0xFFFFFFFF has to end at 100, which it would not if it were multiplied in 32 bits
    // without a limit. With flags 0 the quality is ignored and no parameter is passed.
    struct Case
    {
        uint32_t flags;
        uint32_t quality;
        std::string save;
    } cases[] = {
        {1, 128, "save:0:1:1,q50"}, {1, 256, "save:0:1:1,q100"}, {1, 0xFFFFFFFF, "save:0:1:1,q100"},
        {1, 3, "save:0:1:1,q1"},   {0, 128, "save:0:1:0"},
    };
    for (const Case &c : cases)
    {
        m_state.log.clear();
        m_state.bitmaps = 0;
        const KGLImageEncodeParam param = {c.flags, c.quality};
        KSystem::KSmartBuffer file;
        ASSERT_EQ(encoder.EncodeImage(&file, &single, L"IMAGE/X-FAKE", &param), 0);
        EXPECT_EQ(m_state.log, (std::vector<std::string>{"scan0:2x2/8", c.save, "dispose:0"})) << c.quality;
        EXPECT_EQ(Contents(file), (Bytes{'F', 'A', 'K', 'E'}));
    }

    KGLMultiImage pages;
    ASSERT_EQ(pages.CreateBuffer(&info, 0, 3, 0), 0);
    m_state.log.clear();
    m_state.bitmaps = 0;
    KSystem::KSmartBuffer file;
    // The first page is saved with flag 18 (multi-frame) and stays alive, as the others are added
    // to it with flag 23 (page). Each added bitmap is disposed right after its add, so two exist
    // at a time. Flag 20 (flush) ends the file, and only then does the first one go.
    ASSERT_EQ(encoder.EncodeImage(&file, &pages, L"image/x-fake", nullptr), 0);
    EXPECT_EQ(m_state.log, (std::vector<std::string>{"scan0:2x2/8", "save:0:1:1,f18", "scan0:2x2/8", "add:0<1:1,f23",
                                                     "dispose:1", "scan0:2x2/8", "add:0<2:1,f23", "dispose:2",
                                                     "flush:0:1,f20", "dispose:0"}));
    // A failing add ends the save with 1 and every bitmap disposed.
    m_state.failAdd = true;
    m_state.log.clear();
    m_state.bitmaps = 0;
    // After the refused add neither a third page nor a flush follows, yet both bitmaps made so far
    // are disposed.
    EXPECT_EQ(encoder.EncodeImage(&file, &pages, L"image/x-fake", nullptr), 1);
    EXPECT_EQ(m_state.log, (std::vector<std::string>{"scan0:2x2/8", "save:0:1:1,f18", "scan0:2x2/8", "add:0<1:1,f23",
                                                     "dispose:1", "dispose:0"}));
}

// COM stream adapter ---------------------------------------------------------------

namespace {

// Counts its own deletion in an int of the test's, which outlives the object and can still be read
// when the file is gone.
class CountedBuffer : public KSystem::KSmartBuffer
{
public:
    explicit CountedBuffer(int *pDeleted) : m_pDeleted(pDeleted) {}
    ~CountedBuffer() override { ++*m_pDeleted; }
    int *m_pDeleted;
};

class ForwardOnly : public KSystem::KSmartBuffer
{
public:
    bool IsSeekable() override { return false; }
};

} // namespace

TEST(StreamCOMInterface, MethodsAsATable)
{
    int deleted = 0;
    auto *pFile = new CountedBuffer(&deleted);
    Fill(*pFile, Bytes{'a', 'b', 'c', 'd', 'e'});
    auto *pStream = new KStreamCOMInterface(pFile, true);

    void *p = nullptr;
    // A new adapter holds one reference and each successful query adds one, so there are four
    // after the loop.
    for (const IID *iid : {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream})
    {
        EXPECT_EQ(pStream->QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<IStream *>(pStream));
    }
    // Set to a real pointer first, so the null found below must have been written by the refused
    // query.
    p = pStream;
    EXPECT_EQ(pStream->QueryInterface(IID_IStorage, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // Five is the first reference, three queries and this call; the refused query must not have
    // counted. The loop below gives back four and leaves one, so the adapter lives on.
    EXPECT_EQ(pStream->AddRef(), 5u);
    for (ULONG expected = 4; expected >= 1; --expected)
        EXPECT_EQ(pStream->Release(), expected);

    char buffer[8] = {};
    ULONG count = 99;
    EXPECT_EQ(pStream->Read(buffer, 3, &count), S_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    // Asks for 8 bytes where 2 are left. A short read still succeeds; S_FALSE comes only with the
    // next call, which finds nothing. The count pointer may be null.
    EXPECT_EQ(pStream->Read(buffer, 8, nullptr), S_OK);
    EXPECT_EQ(pStream->Read(buffer, 8, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    // The position is at the end, so the two bytes are appended and the file grows from 5 to 7.
    EXPECT_EQ(pStream->Write("XY", 2, &count), S_OK);
    EXPECT_EQ(count, 2u);

    // The cases build on one another: position 1, then 1 + 2 = 3, then 7 - 2 = 5. The last origin
    // is no known one and is treated as a seek from the start.
    struct SeekCase
    {
        int64_t move;
        DWORD origin;
        uint64_t position;
    } seeks[] = {{1, STREAM_SEEK_SET, 1}, {2, STREAM_SEEK_CUR, 3}, {-2, STREAM_SEEK_END, 5}, {4, 99, 4}};
    for (const SeekCase &s : seeks)
    {
        LARGE_INTEGER move;
        move.QuadPart = s.move;
        ULARGE_INTEGER position;
        position.QuadPart = 12345;
        EXPECT_EQ(pStream->Seek(move, s.origin, &position), S_OK);
        EXPECT_EQ(position.QuadPart, s.position) << s.origin;
    }
    ULARGE_INTEGER size;
    size.QuadPart = 2;
    EXPECT_EQ(pStream->SetSize(size), S_OK);
    EXPECT_EQ(pFile->GetLength(), 2u);
    STATSTG stat;
    // The pattern reveals which fields Stat writes: the size is filled in, while type keeps its
    // 0xCD bytes.
    std::memset(&stat, 0xCD, sizeof(stat));
    EXPECT_EQ(pStream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 2u);
    EXPECT_EQ(stat.type, 0xCDCDCDCDu);
    EXPECT_EQ(pStream->Stat(nullptr, STATFLAG_NONAME), E_FAIL);

    ULARGE_INTEGER any = {};
    // Given a value other than null, so the check after Clone proves that the refused call cleared
    // it.
    IStream *pClone = reinterpret_cast<IStream *>(pStream);
    EXPECT_EQ(pStream->CopyTo(pStream, any, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(pStream->Commit(0), E_NOTIMPL);
    EXPECT_EQ(pStream->Revert(), E_NOTIMPL);
    EXPECT_EQ(pStream->LockRegion(any, any, 0), E_NOTIMPL);
    EXPECT_EQ(pStream->UnlockRegion(any, any, 0), E_NOTIMPL);
    EXPECT_EQ(pStream->Clone(&pClone), E_NOTIMPL);
    EXPECT_EQ(pClone, nullptr);

    // The owned file lives as long as the last reference, and the Release that returns 0 deletes
    // it together with the adapter.
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(pStream->Release(), 0u);
    EXPECT_EQ(deleted, 1);

    // Borrowed and unseekable: seeking and sizing fail, the file stays.
    ForwardOnly forward;
    // With false the adapter only borrows the file. That is required here, since forward is a
    // local object and must not be deleted; its length can still be read after the adapter has
    // gone.
    auto *pBorrowing = new KStreamCOMInterface(&forward, false);
    LARGE_INTEGER zero = {};
    EXPECT_EQ(pBorrowing->Seek(zero, STREAM_SEEK_SET, nullptr), E_FAIL);
    EXPECT_EQ(pBorrowing->SetSize(any), E_FAIL);
    EXPECT_EQ(pBorrowing->Write("q", 1, nullptr), S_OK);
    EXPECT_EQ(pBorrowing->Release(), 0u);
    EXPECT_EQ(forward.GetLength(), 1u);
}

// A detached adapter has deleted the file it owned and moves nothing; the
// system may still hold and release it.
TEST(StreamCOMInterface, DetachedAdapterHoldsNoFile)
{
    int deleted = 0;
    auto *pFile = new CountedBuffer(&deleted);
    Fill(*pFile, Bytes{'a', 'b'});
    auto *pStream = new KStreamCOMInterface(pFile, true);
    ASSERT_NE(pStream, nullptr);
    pStream->AddRef();
    // The file is deleted at once although two references are held. From here on the adapter
    // answers without a file: reads and writes move nothing and return S_FALSE, and a seek fails.
    pStream->DetachFile();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(pStream->GetFile(), nullptr);
    char buffer[2] = {};
    ULONG count = 99;
    EXPECT_EQ(pStream->Read(buffer, 2, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(pStream->Write("x", 1, &count), S_FALSE);
    LARGE_INTEGER zero = {};
    EXPECT_EQ(pStream->Seek(zero, STREAM_SEEK_SET, nullptr), E_FAIL);
    EXPECT_EQ(pStream->Release(), 1u);
    // The last release destroys the adapter and must not delete the file a second time, so the
    // count stays at 1.
    EXPECT_EQ(pStream->Release(), 0u);
    EXPECT_EQ(deleted, 1);
}
