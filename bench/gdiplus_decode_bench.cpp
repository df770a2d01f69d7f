// Decoding a 1024 x 1024 PNG and JPEG through the GDI+ decoder, with
// stb_image decoding the same bytes in the same run as the (informative)
// reference.  The files are written by GDI+ itself from a smooth test
// picture.  The best of several rounds is reported in milliseconds and as
// the ratio GDI+ / stb_image.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "win32/kovaragl/kgl_gdiplus_image_codec.h"

#include "bench/bench_timing.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

// Encode paints a test picture, has GDI+ write it into a memory file and hands back the bytes;
// Measure then times both decoders over those same bytes. An empty vector is how Encode reports a
// failure, and Measure prints a line for it instead of timing. main builds one decoder and one
// encoder for both formats and goes on only if both bindings are loaded.
constexpr int32_t kSide = 1024;
constexpr int kRounds = 5;

std::vector<uint8_t> Encode(KGLGdiplusImageEncoder &encoder, const wchar_t *pwszMIME)
{
    KGLSmartImage image;
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 32;
    info.width = info.height = kSide;
    if (image.CreateBuffer(&info, 0, 1, 0) != 0)
        return {};
    KGLImageInfo locked;
    uint8_t *p = image.LockBuffer(&locked, lockWrite, nullptr);
    if (p == nullptr)
        return {};
    for (int32_t y = 0; y < kSide; ++y)
        for (int32_t x = 0; x < kSide; ++x)
        {
            // Rows are stepped by the pitch the lock reported, which need not be kSide * 4.
            uint8_t *q = p + y * locked.pitchLine + x * 4;
            q[0] = static_cast<uint8_t>(x / 4);
            q[1] = static_cast<uint8_t>(y / 4);
            // The XOR gives finer detail than the two ramps: x = 5, y = 3 stores 6, while x / 4
            // and y / 4 store 1 and 0.
            q[2] = static_cast<uint8_t>((x ^ y) & 0xFF);
            q[3] = 0xFF;
        }
    image.UnlockBuffer(lockWrite);
    KSystem::KSmartBuffer file;
    const KGLImageEncodeParam param = {KGLImageEncodeParam::flagQuality, 230};
    if (encoder.EncodeImage(&file, &image, pwszMIME, &param) != 0)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetLength()));
    file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

void Measure(KGLGdiplusImageDecoder &decoder, const char *pszName, const std::vector<uint8_t> &bytes)
{
    if (bytes.empty())
    {
        std::printf("%s: GDI+ cannot write it here\n", pszName);
        return;
    }
    // Once false this stays false, and the && then skips later DecodeImage calls, so the times
    // printed beside "a decode failed" mean nothing.
    bool ok = true;
    const double gdiplus = BestOf(kRounds, [&] {
        KSystem::KSmartBuffer file;
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Writing leaves the position at the end, so the file is rewound for the decoder. The copy
        // and the rewind are inside the timed round.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLSmartImage image;
        ok = ok && decoder.DecodeImage(&image, &file, 0) == 0;
    });
    const double stb = BestOf(kRounds, [&] {
        int w = 0, h = 0, n = 0;
        // The final 4 asks for four channels whatever the file holds; n receives the file's own
        // count.
        stbi_uc *pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
        ok = ok && pixels != nullptr && w == kSide && h == kSide;
        stbi_image_free(pixels);
    });
    std::printf("%s %dx%d (%u bytes): GDI+ %.2f ms, stb_image %.2f ms, ratio %.2f%s\n", pszName, kSide, kSide,
                static_cast<uint32_t>(bytes.size()), gdiplus * 1000, stb * 1000, gdiplus / stb,
                ok ? "" : " (a decode failed)");
}

} // namespace

int main()
{
    KGLGdiplusImageDecoder decoder;
    KGLGdiplusImageEncoder encoder;
    if (!decoder.m_binding.IsLoaded() || !encoder.m_binding.IsLoaded())
    {
        std::printf("GDI+ is not available\n");
        return 0;
    }
    Measure(decoder, "PNG", Encode(encoder, L"image/png"));
    Measure(decoder, "JPEG", Encode(encoder, L"image/jpeg"));
    return 0;
}
