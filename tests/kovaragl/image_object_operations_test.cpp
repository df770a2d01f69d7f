// Image objects as callers use them: creation, single pixels, whole-image
// operations, masks drawn from shapes, and loading and saving through the
// codec registries.
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_file_interface.h"
#include "tests/kovaragl/image_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kgl_test::PixelOf;

namespace {

// A path in this executable's temporary folder.
std::wstring TempPath(const wchar_t *pwszName)
{
    wchar_t dir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, dir);
    // GetTempPathW ends its result with a backslash, so the name can follow directly.
    return std::wstring(dir) + pwszName;
}

// Returns an empty vector when the file cannot be opened, so a missing file and an empty one look
// alike to the caller.
std::vector<uint8_t> ReadWhole(const std::wstring &path)
{
    std::vector<uint8_t> bytes;
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return bytes;
    bytes.resize(::GetFileSize(h, nullptr));
    DWORD got = 0;
    if (!bytes.empty())
        ::ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    ::CloseHandle(h);
    // Trims the vector to what was really read; after a failed read got is still 0 and the result
    // is empty.
    bytes.resize(got);
    return bytes;
}

// Has to return void because ASSERT_NE does. A failure ends only this helper, and the calling test
// runs on.
void WriteWhole(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
    // CREATE_ALWAYS empties an existing file, so leftovers from an earlier run do not matter.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    ::CloseHandle(h);
}

} // namespace

TEST(ImageObjectOperations, SizesAndSinglePixels)
{
    KGLImage image;
    EXPECT_EQ(image.GetWidth(), 0);
    EXPECT_EQ(image.GetImageFormat(), 0u);
    ASSERT_EQ(image.CreateImage(4, 3, formatRGB, 32, 0, 1, 0), 0);
    EXPECT_EQ(image.GetWidth(), 4);
    EXPECT_EQ(image.GetHeight(), 3);
    const uint32_t v = 0x80402010u;
    ASSERT_EQ(image.SetPixel(3, 2, &v), 0);
    EXPECT_EQ(PixelOf(image, 3, 2), v);
    // x = width and y = height are outside: 1, nothing written.
    EXPECT_EQ(image.SetPixel(4, 0, &v), 1);
    EXPECT_EQ(image.SetPixel(0, 3, &v), 1);
    // The 7 is a marker: a refused GetPixel must leave the caller's variable untouched.
    uint32_t out = 7;
    EXPECT_EQ(image.GetPixel(&out, 0, 3), 1);
    EXPECT_EQ(out, 7u);

    KGLImage rgb565;
    ASSERT_EQ(rgb565.CreateImage(2, 2, formatRGB, 16, 0, 1, 0), 0);
    ASSERT_EQ(rgb565.SetPixelColor(1, 1, 0xFFFF0000u), 0);
    // GetPixel delivers the stored 16-bit word, with red in the top five bits, whereas
    // GetPixelColor converts it back to 8 bits per channel.
    EXPECT_EQ(PixelOf(rgb565, 1, 1), 0xF800u);
    uint32_t argb = 0;
    ASSERT_EQ(rgb565.GetPixelColor(&argb, 1, 1), 0);
    EXPECT_EQ(argb & 0x00FFFFFFu, 0xFF0000u);

    KGLImage rgb24;
    ASSERT_EQ(rgb24.CreateImage(2, 1, formatRGB, 24, 0, 1, 0), 0);
    const uint8_t bytes[3] = {0x11, 0x22, 0x33};
    // The second pixel is used so that a wrong 3-byte step would show. Its bytes read back with
    // the first one lowest, giving 0x332211.
    ASSERT_EQ(rgb24.SetPixel(1, 0, bytes), 0);
    EXPECT_EQ(PixelOf(rgb24, 1, 0), 0x332211u);
}

TEST(ImageObjectOperations, CreationFromBuffersAndImages)
{
    KGLImageInfo info = kgl_test::Info(formatRGB, 32, 3, 2);
    KGLImageBuffer *pBuffer = kglCreateImageBuffer(&info, 0, 0);
    ASSERT_NE(pBuffer, nullptr);
    // Each pixel gets its own value, 16 * y + x in the low byte, so swapped rows or columns cannot
    // go unnoticed: (2, 1) is 0x12.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            kgl_test::SetPixel(pBuffer, x, y, 0xFF000000u + 16 * y + x);
    pBuffer->ptOrigin = KGLPoint(5, -1);
    KGLImage image;
    ASSERT_EQ(image.CreateFromImageBuffer(pBuffer, 0), 0);
    // The caller gives up its buffer before the image is read, so the image must not depend on the
    // caller's hold on it.
    kglReleaseImageBuffer(pBuffer);
    EXPECT_EQ(PixelOf(image, 2, 1), 0xFF000012u);
    KGLImageInfo got;
    ASSERT_EQ(image.GetImageInfo(&got), 0);
    EXPECT_EQ(got.ptOrigin.x, 5);
    EXPECT_EQ(got.ptOrigin.y, -1);

    KGLImage copy;
    ASSERT_EQ(copy.CopyFromImageObject(&image, 0), 0);
    EXPECT_EQ(PixelOf(copy, 1, 1), 0xFF000011u);
    EXPECT_EQ(copy.CopyFromImageObject(&copy, 0), 3) << "an image cannot copy itself";
    EXPECT_EQ(copy.CopyFromImageObject(nullptr, 0), 3);
}

TEST(ImageObjectOperations, WholeImageOperations)
{
    KGLImage dst, src, alpha;
    ASSERT_EQ(dst.CreateImage(4, 4, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(src.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(alpha.CreateImage(4, 4, formatGray, 8, 0, 1, 0), 0);
    const uint32_t grey = 0xFF808080u, red = 0xFFFF0000u;
    ASSERT_EQ(dst.FillImage(&grey, nullptr), 0);
    ASSERT_EQ(src.FillImage(&red, nullptr), 0);
    // The 2 x 2 source lands on columns and rows 1 to 2, leaving a grey border one pixel wide.
    ASSERT_EQ(dst.CopyImage(&src, 1, 1, nullptr), 0);
    EXPECT_EQ(PixelOf(dst, 0, 0), grey);
    EXPECT_EQ(PixelOf(dst, 2, 2), red);
    EXPECT_EQ(dst.CopyImage(nullptr, 0, 0, nullptr), 3);

    // Red into blue: the copied square turns magenta.
    ASSERT_EQ(dst.PutImageChannelTo(0, &src, 2, 1, 1, nullptr), 0);
    EXPECT_EQ(PixelOf(dst, 1, 1), 0xFFFF00FFu);
    // Channel 4 does not exist in a 4-byte pixel, so the call is refused with 3.
    EXPECT_EQ(dst.PutWeightedChannel(4, &src, 0, 0, 0, nullptr), 3);

    const uint8_t zero = 0;
    // The alpha image is 0 everywhere except at (0, 0). With coefficient 256 and no intercept, any
    // alpha above 0 keeps the pixel, so (0, 0) survives and all the others are cleared.
    ASSERT_EQ(alpha.FillImage(&zero, nullptr), 0);
    const uint8_t full = 255;
    ASSERT_EQ(alpha.SetPixel(0, 0, &full), 0);
    ASSERT_EQ(dst.BlendWithAlphaChannel(&alpha, 256, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(PixelOf(dst, 0, 0), grey);
    EXPECT_EQ(PixelOf(dst, 3, 3), 0u);
    // The roles are swapped: the target has to be 32-bit and the alpha source 8-bit.
    EXPECT_EQ(alpha.BlendWithAlphaChannel(&dst, 256, 0, 0, 0, nullptr), 3) << "wrong pixel sizes";

    // Filling from behind: transparent pixels take the colour, opaque ones
    // stay; an 8-bit image is refused.
    ASSERT_EQ(dst.FillBackColor(0xFF0000FFu), 0);
    EXPECT_EQ(PixelOf(dst, 3, 3), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(dst, 0, 0), grey);
    EXPECT_EQ(alpha.FillBackColor(0xFF0000FFu), 1);

    uint8_t half[256];
    for (int i = 0; i < 256; ++i)
        half[i] = static_cast<uint8_t>(i / 2);
    // Only the first table is given, so red goes from 0x80 to 0x40 while green, blue and alpha
    // stay.
    ASSERT_EQ(dst.ApplyToneImageFilter(half, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(PixelOf(dst, 0, 0), 0xFF408080u);
    EXPECT_EQ(alpha.MultiplyImageRGBAlpha(), 1);
}

// The mask supplies the coverage and the argument the colour. Full coverage gives the colour
// unchanged, while zero coverage gives a pixel of 0 with its colour bytes cleared too.
TEST(ImageObjectOperations, AlphaMaskImage)
{
    KGLImage mask, image;
    ASSERT_EQ(mask.CreateImage(2, 1, formatGray, 8, 0, 1, 0), 0);
    const uint8_t values[2] = {255, 0};
    ASSERT_EQ(mask.SetPixel(0, 0, &values[0]), 0);
    ASSERT_EQ(mask.SetPixel(1, 0, &values[1]), 0);
    ASSERT_EQ(image.CreateFromAlphaMask(&mask, 0xFF204080u), 0);
    EXPECT_EQ(image.GetImageFormat(), formatARGB);
    EXPECT_EQ(PixelOf(image, 0, 0), 0xFF204080u);
    EXPECT_EQ(PixelOf(image, 1, 0), 0u);
    EXPECT_EQ(image.CreateFromAlphaMask(nullptr, 0), 3);
}

TEST(ImageObjectOperations, PolygonAndBezierMasks)
{
    KGLImage mask;
    // Starts at -1 so that the zeros expected below can only come from the call.
    float origin[2] = {-1, -1};
    const float triangle[6] = {0, 0, 10, 0, 0, 10};
    ASSERT_EQ(mask.CreatePolygonMask(origin, triangle, 3, 1.0f), 0);
    EXPECT_EQ(origin[0], 0.0f);
    EXPECT_EQ(origin[1], 0.0f);
    // Both end points count: from 0 to 10 makes 11 pixels.
    EXPECT_EQ(mask.GetWidth(), 11);
    EXPECT_EQ(mask.GetHeight(), 11);
    EXPECT_EQ(PixelOf(mask, 0, 0), 255u);
    // The slanted edge runs from (10, 0) to (0, 10), so the opposite corner is outside. Near that
    // edge, at (9, 0), only some coverage is required because the exact value depends on the
    // smoothing.
    EXPECT_EQ(PixelOf(mask, 10, 10), 0u);
    EXPECT_EQ(PixelOf(mask, 9, 0) > 0, true);

    // The origin snaps to the grid below the smallest point.
    const float moved[6] = {13, 27, 23, 27, 13, 37};
    // With a grid of 8 the smallest x, 13, snaps down to 8 and the smallest y, 27, to 24. The size
    // counts from there: 23 - 8 + 1 = 16 and 37 - 24 + 1 = 14.
    ASSERT_EQ(mask.CreatePolygonMask(origin, moved, 3, 8.0f), 0);
    EXPECT_EQ(origin[0], 8.0f);
    EXPECT_EQ(origin[1], 24.0f);
    EXPECT_EQ(mask.GetWidth(), 16);
    EXPECT_EQ(mask.GetHeight(), 14);

    // Refusals leave the mask as it was.
    const float nanPoints[6] = {0, 0, NAN, 0, 0, 10};
    // These points are finite, but a mask for them would be about a billion pixels on each side.
    const float huge[6] = {0, 0, 1e9f, 0, 0, 1e9f};
    const float endless[6] = {0, 0, INFINITY, 0, 0, 10};
    struct Case
    {
        const float *points;
        uint32_t count;
        float grid;
    } refused[] = {
        {triangle, 2, 1.0f},  {triangle, 3, 0.0f},  {triangle, 3, -2.0f}, {triangle, 3, NAN},
        {triangle, 3, INFINITY}, {nanPoints, 3, 1.0f}, {huge, 3, 1.0f},    {endless, 3, 1.0f},
    };
    // The width of 16 comes from the last mask that succeeded; a refusal must come before the old
    // image is given up.
    for (const Case &c : refused)
    {
        EXPECT_EQ(mask.CreatePolygonMask(origin, c.points, c.count, c.grid), 3) << c.count << " " << c.grid;
        EXPECT_EQ(mask.GetWidth(), 16);
    }

    // A closed Bezier path (one segment from the corner out and back) and
    // too few points.
    const float path[8] = {0, 0, 16, 0, 16, 16, 0, 0};
    // Four points make one cubic segment: start, two control points, end. The width follows the
    // control points, not the curve: the curve reaches only x = 12, yet the mask is 16 + 1 = 17
    // wide.
    ASSERT_EQ(mask.CreateBezierMask(origin, path, 4, 1.0f), 0);
    EXPECT_EQ(mask.GetWidth(), 17);
    uint32_t inside = 0;
    for (uint32_t y = 0; y < 17; ++y)
        for (uint32_t x = 0; x < 17; ++x)
            inside += PixelOf(mask, x, y) != 0;
    EXPECT_GT(inside, 10u);
    // Three points cannot form a cubic segment.
    EXPECT_EQ(mask.CreateBezierMask(origin, path, 3, 1.0f), 3);
}

using ImageFiles = kgl_test::BuiltInCodecRegistries;

TEST_F(ImageFiles, SaveAndLoadThroughTheRegistries)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(3, 2, formatRGB, 24, 0, 1, 0), 0);
    // Red grows with x and green with y while blue is fixed, so mirrored rows, swapped columns or
    // exchanged channels would all show after loading.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x)
            ASSERT_EQ(image.SetPixelColor(x, y, 0xFF000000u | (x * 0x40) << 16 | (y * 0x80) << 8 | 0x11), 0);
    const std::wstring path = TempPath(L"saved_image.bmp");
    // With no MIME type the file name's extension selects the encoder.
    ASSERT_EQ(image.SaveImage(path.c_str(), nullptr, nullptr), 0);
    const std::vector<uint8_t> bytes = ReadWhole(path);
    // A bitmap file starts with a 14-byte file header and a 40-byte info header, so pixel data
    // exists only beyond 54 bytes.
    ASSERT_GT(bytes.size(), 54u);
    EXPECT_EQ(bytes[0], 'B');

    KGLImage loaded;
    ASSERT_EQ(loaded.LoadImage(path.c_str(), nullptr), 0);
    EXPECT_EQ(loaded.GetWidth(), 3);
    EXPECT_EQ(loaded.GetHeight(), 2);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x)
        {
            // The two start out different, so they can match only if both reads deliver a value.
            // Alpha is left out because the image has 24 bits.
            uint32_t a = 0, b = 1;
            ASSERT_EQ(image.GetPixelColor(&a, x, y), 0);
            ASSERT_EQ(loaded.GetPixelColor(&b, x, y), 0);
            EXPECT_EQ(a & 0xFFFFFF, b & 0xFFFFFF) << x << "," << y;
        }

    // The same bytes under a name no decoder claims are found by trial;
    // with a MIME type the type's decoder reads them.
    const std::wstring odd = TempPath(L"saved_image.dat");
    WriteWhole(odd, bytes);
    KGLImage byTrial, byType;
    EXPECT_EQ(byTrial.LoadImage(odd.c_str(), nullptr), 0);
    EXPECT_EQ(byTrial.GetWidth(), 3);
    EXPECT_EQ(byType.LoadImage(odd.c_str(), L"image/bmp"), 0);
    EXPECT_EQ(byType.GetHeight(), 2);
    // Named as a TGA: the TGA decoder refuses it, the trial finds the
    // bitmap decoder.
    const std::wstring misnamed = TempPath(L"bitmap_named.tga");
    WriteWhole(misnamed, bytes);
    KGLImage byFallback;
    EXPECT_EQ(byFallback.LoadImage(misnamed.c_str(), nullptr), 0);
    EXPECT_EQ(byFallback.GetWidth(), 3);
    // A MIME type saves under any name.
    const std::wstring typed = TempPath(L"typed_image.out");
    ASSERT_EQ(image.SaveImage(typed.c_str(), L"image/bmp", nullptr), 0);
    // Identical bytes show that the MIME type alone chose the encoder and that the odd extension
    // had no effect on the output.
    EXPECT_EQ(ReadWhole(typed), bytes);

    KGLImage missing;
    // A file that cannot be opened gives 1 and leaves the new image empty.
    EXPECT_EQ(missing.LoadImage(TempPath(L"no_such_image.bmp").c_str(), nullptr), 1);
    EXPECT_EQ(missing.GetWidth(), 0);
}

TEST_F(ImageFiles, TgaByExtensionAndGarbageRefused)
{
    // An uncompressed 2 x 1 true-colour TGA, bottom-up.
    const std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0,
                                      0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    const std::wstring path = TempPath(L"small_image.tga");
    WriteWhole(path, tga);
    KGLImage image;
    ASSERT_EQ(image.LoadImage(path.c_str(), nullptr), 0);
    EXPECT_EQ(image.GetWidth(), 2);
    uint32_t argb = 0;
    ASSERT_EQ(image.GetPixelColor(&argb, 1, 0), 0);
    EXPECT_EQ(argb & 0xFFFFFF, 0x605040u);

    // A stream that cannot seek: the bitmap decoder named by the type reads
    // (and consumes) the header first, the trial still sees every byte.
    kgl_test::ForwardFile stream(tga);
    KGLImage streamed;
    ASSERT_EQ(streamed.ReadImage(&stream, L"image/bmp"), 0);
    EXPECT_EQ(streamed.GetWidth(), 2);

    const std::wstring junk = TempPath(L"junk_image.tga");
    // Forty bytes are more than a TGA header, so the refusal is not merely due to a short file:
    // 0xEE is no valid TGA image type.
    WriteWhole(junk, std::vector<uint8_t>(40, 0xEE));
    EXPECT_EQ(image.LoadImage(junk.c_str(), nullptr), 1);
    EXPECT_EQ(image.GetWidth(), 2) << "a refused file leaves the image as it was";
}

TEST_F(ImageFiles, FailedSaveKeepsTheOldFile)
{
    // The old content is a marker. It survives only if the target is not emptied before the
    // encoder has succeeded.
    const std::wstring path = TempPath(L"kept_image.bmp");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    WriteWhole(path, old);
    // The bitmap encoder refuses 1-bit images.
    KGLImage bits;
    ASSERT_EQ(bits.CreateImage(8, 8, formatGray, 1, 0, 1, 0), 0);
    // Any non-zero result will do; what counts is the file's content afterwards.
    EXPECT_NE(bits.SaveImage(path.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(ReadWhole(path), old);
    // No encoder for the type: nothing is created.  (An unknown extension
    // alone is written in the default type, QDI.)
    KGLImage image;
    ASSERT_EQ(image.CreateImage(2, 2, formatRGB, 32, 0, 1, 0), 0);
    const std::wstring none = TempPath(L"never_made.xyz");
    // An explicit type that no encoder claims is an error, with no fallback to the default type,
    // and it must be noticed before the file is created.
    EXPECT_EQ(image.SaveImage(none.c_str(), L"image/x-unknown", nullptr), 1);
    EXPECT_EQ(::GetFileAttributesW(none.c_str()), INVALID_FILE_ATTRIBUTES);
}
