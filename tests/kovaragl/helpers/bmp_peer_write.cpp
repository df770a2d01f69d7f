// Writes bitmaps for the host's Pillow to read (bmp_peer_test.sh):
//
//   bmp_peer_write OUT_FOLDER
//
// OUT_FOLDER\NAME.bmp    a 5 x 3 picture saved through SaveImage as a 24-bit,
//                        a 32-bit and an 8-bit palette bitmap
// OUT_FOLDER\NAME.rgba   the picture's RGBA bytes from the top row (alpha
//                        255), as Pillow must read the bitmap
// Exits with 0, or 1 after printing what failed.
#include "base/nsl_processor.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

const int kWidth = 5, kHeight = 3;

// Colour (x, y) of the picture as 0xRRGGBB.
uint32_t Colour(int x, int y)
{
    return static_cast<uint32_t>((x * 50 + 5) << 16 | (y * 80 + 3) << 8 | ((x * 7 + y * 31) & 0xFF));
}

std::wstring Widen(const char *p)
{
    std::wstring s;
    while (*p)
        s += static_cast<wchar_t>(static_cast<unsigned char>(*p++));
    return s;
}

bool WriteBytes(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
    FILE *pFile = _wfopen(path.c_str(), L"wb");
    return pFile != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size() &&
           std::fclose(pFile) == 0;
}

// The picture in an image of the depth (8: a palette of its colours).
bool Make(KGLImage &image, uint32_t depth)
{
    if (image.CreateImage(kWidth, kHeight, depth == 8 ? formatRGB | formatFlagPalette : formatRGB, depth, 0, 1, 0) != 0)
        return false;
    uint32_t palette[256] = {};
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    if (p == nullptr)
        return false;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
        {
            const uint32_t c = Colour(x, y);
            uint8_t *q = p + y * info.pitchLine + x * info.pitchPixel;
            if (depth == 8)
            {
                const int index = y * kWidth + x;
                palette[index] = c;
                q[0] = static_cast<uint8_t>(index);
                continue;
            }
            q[0] = static_cast<uint8_t>(c), q[1] = static_cast<uint8_t>(c >> 8), q[2] = static_cast<uint8_t>(c >> 16);
            if (depth == 32)
                q[3] = 0x80;
        }
    image.UnlockBuffer(lockWrite);
    if (depth == 8)
        image.SetPaletteTable(palette, 256);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: bmp_peer_write OUT_FOLDER\n");
        return 1;
    }
    nglSetProcessorType(0);
    nglInitializeFpuState();
    // The bitmap encoder alone: the system's GDI+ is not wanted here.
    KGLImageEncoderManager::AddEncoder(new KGLWindowsBitmapEncoder());
    const std::wstring folder = Widen(argv[1]);
    std::vector<uint8_t> rgba;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
        {
            const uint32_t c = Colour(x, y);
            rgba.insert(rgba.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                                     static_cast<uint8_t>(c), 255});
        }
    int failed = 0;
    for (const uint32_t depth : {24u, 32u, 8u})
    {
        const std::wstring name = folder + L"\\bitmap" + std::to_wstring(depth);
        KGLImage image;
        if (!Make(image, depth) || image.SaveImage((name + L".bmp").c_str(), nullptr, nullptr) != 0 ||
            !WriteBytes(name + L".rgba", rgba))
        {
            std::fprintf(stderr, "bmp_peer_write: the %u-bit bitmap not written\n", depth);
            failed = 1;
        }
    }
    KGLImageEncoderManager::Release();
    return failed;
}
