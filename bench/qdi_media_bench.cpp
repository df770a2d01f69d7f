// QDI files through the image main road: loading a 1080p lossless QDI with
// ReadImage (the registries' QDI decoder) against the same picture as PNG
// (written by stb_image_write, read by stb_image) and as a Windows bitmap
// (read through the registries), sizes and times; and writing a 300-frame
// 640 x 360 lossless animation as a media file against zlib level 6
// compressing the same frames.  Ratios are QDI over the reference.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_qd_image_codec.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"
#include "win32/kovara/ksys_startup.h"

#include "bench_timing.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

using namespace KovaraGL;
typedef std::vector<uint8_t> Bytes;

namespace {

constexpr int kRounds = 3;

// An interface-like picture: flat panels, text-like strokes and a gradient,
// frame f moved by 4 f pixels.
void Paint(uint8_t *p, int pitch, int width, int height, int frame)
{
    // Seeding by frame number makes each frame's noise different yet the same on every run.
    std::mt19937 random(static_cast<uint32_t>(frame + 7));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // The panels and strokes follow u and slide left by 4 pixels a frame, so a 40-pixel
            // panel takes 10 frames to reach its neighbour's place; the gradient follows x and
            // stays put.
            const int u = x + 4 * frame;
            uint8_t *q = p + static_cast<size_t>(y) * pitch + static_cast<size_t>(x) * 4;
            for (int k = 0; k < 3; ++k)
            {
                int v = ((u / 40 + y / 24) % 4) * 50 + ((y % 18 == 9 && u % 7 < 4) ? 90 : 0) + (x * (k + 1)) / 30;
                // Only rows below the middle get noise of 0 to 2; above them, successive frames
                // differ by the shift of the panels and strokes alone.
                if (y > height / 2)
                    v += static_cast<int>(random() % 3);
                // Sums above 255 wrap: in frame 0 at x = 1919, y = 9, k = 2 the value is 150 + 90
                // + 191 = 431, stored as 175.
                q[k] = static_cast<uint8_t>(v);
            }
            q[3] = 255;
        }
}

Bytes Contents(KSystem::KSmartBuffer &file)
{
    Bytes bytes(static_cast<size_t>(file.GetLength()));
    if (!bytes.empty())
        file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

void PngOut(void *context, void *data, int size)
{
    Bytes *out = static_cast<Bytes *>(context);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    out->insert(out->end(), p, p + size);
}

// Seconds of ReadImage on the bytes (best of the rounds), -1 when it fails.
double TimeReadImage(const Bytes &bytes, const wchar_t *pwszMIMEType)
{
    // Stays false after the first failure, and the && then skips ReadImage in later rounds; their
    // times mean nothing, which is why -1 replaces the result.
    bool ok = true;
    const double seconds = BestOf(kRounds, [&] {
        KSystem::KSmartBuffer file;
        file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Writing leaves the position at the end, so it goes back to the start before the decoder
        // reads.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLImage image;
        ok = ok && image.ReadImage(&file, pwszMIMEType) == 0 && image.GetWidth() > 0;
    });
    return ok ? seconds : -1;
}

void LoadStill()
{
    const int width = 1920, height = 1080;
    KGLImage image;
    if (image.CreateImage(width, height, formatRGB, 32, 0, 1, 0) != 0)
        return;
    KGLImageInfo info;
    uint8_t *pixels = image.LockBuffer(&info, lockWrite, nullptr);
    if (pixels == nullptr)
        return;
    Paint(pixels, info.pitchLine, width, height, 0);
    // stb's PNG takes R, G, B, A.
    Bytes rgba(static_cast<size_t>(width) * height * 4);
    // Swaps blue and red and packs the rows: rgba has exactly width x 4 = 7680 bytes a row
    // whatever pitch the image has, and that is the stride given to stb_image_write.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const uint8_t *s = pixels + static_cast<size_t>(y) * info.pitchLine + static_cast<size_t>(x) * 4;
            uint8_t *d = &rgba[(static_cast<size_t>(y) * width + x) * 4];
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    // Released only after the rgba copy, as pixels is read until then, and before the encoders
    // take the image.
    image.UnlockBuffer(lockWrite);

    KSystem::KSmartBuffer qdiFile, bmpFile;
    KGLQDImageEncoder qdi;
    KGLWindowsBitmapEncoder bmp;
    if (qdi.EncodeImage(&qdiFile, &image, L"image/x-qdi", nullptr) != 0 ||
        bmp.EncodeImage(&bmpFile, &image, L"image/bmp", nullptr) != 0)
    {
        std::printf("load_still: encoding failed\n");
        return;
    }
    const Bytes qdiBytes = Contents(qdiFile), bmpBytes = Contents(bmpFile);
    Bytes pngBytes;
    stbi_write_png_to_func(PngOut, &pngBytes, width, height, 4, rgba.data(), width * 4);

    const double qdiSeconds = TimeReadImage(qdiBytes, L"image/x-qdi");
    const double bmpSeconds = TimeReadImage(bmpBytes, L"image/bmp");
    bool pngOk = true;
    const double pngSeconds = BestOf(kRounds, [&] {
        int w = 0, h = 0, n = 0;
        stbi_uc *p = stbi_load_from_memory(pngBytes.data(), static_cast<int>(pngBytes.size()), &w, &h, &n, 4);
        pngOk = pngOk && p != nullptr && w == width;
        stbi_image_free(p);
    });
    std::printf("load_still 1920x1080: qdi %zu bytes %.3f s, png %zu bytes %.3f s, bmp %zu bytes %.3f s\n",
                qdiBytes.size(), qdiSeconds, pngBytes.size(), pngOk ? pngSeconds : -1.0, bmpBytes.size(), bmpSeconds);
    // Needs all three loads to have succeeded, since a failed one is marked by -1 or by pngOk and
    // would give a meaningless ratio.
    if (qdiSeconds > 0 && pngOk && bmpSeconds > 0)
        std::printf("load_still_ratio size qdi/png %.3f qdi/bmp %.3f time qdi/png %.3f qdi/bmp %.3f\n",
                    static_cast<double>(qdiBytes.size()) / pngBytes.size(),
                    static_cast<double>(qdiBytes.size()) / bmpBytes.size(), qdiSeconds / pngSeconds,
                    qdiSeconds / bmpSeconds);
}

void WriteAnimation()
{
    const int width = 640, height = 360, frames = 300;
    KGLImage image;
    // The frames take 640 x 360 x 4 x 300 = 276,480,000 bytes, about 264 MB, and raw below holds a
    // second copy of them.
    if (image.CreateImage(width, height, formatRGB, 32, 0, frames, frames * 33) != 0)
    {
        std::printf("write_animation: no memory for the frames\n");
        return;
    }
    std::vector<Bytes> raw(frames);
    for (int f = 0; f < frames; ++f)
    {
        // Selection comes before the lock so that the pointer belongs to frame f.
        image.SelectFrame(f, 0);
        KGLImageInfo info;
        uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
        if (p == nullptr)
            return;
        Paint(p, info.pitchLine, width, height, f);
        // Takes in any row padding as well, and gives zlib the very frames the image holds without
        // needing the lock later.
        raw[f].assign(p, p + static_cast<size_t>(info.pitchLine) * height);
        image.UnlockBuffer(lockWrite);
    }
    image.SelectFrame(0, 0);

    size_t qdiSize = 0;
    bool qdiOk = true;
    const double qdiSeconds = BestOf(1, [&] {
        KSystem::KSmartBuffer file;
        KGLQDImageEncoder encoder;
        qdiOk = encoder.EncodeImage(&file, &image, L"image/x-qdi", nullptr) == 0;
        qdiSize = static_cast<size_t>(file.GetLength());
    });
    size_t zlibSize = 0;
    const double zlibSeconds = BestOf(1, [&] {
        zlibSize = 0;
        Bytes out(compressBound(static_cast<uLong>(raw[0].size())));
        for (const Bytes &frame : raw)
        {
            // n goes in as the room and comes back as the coded size, so it is reset for every
            // frame. Each call makes a separate zlib stream, so no frame gains from its likeness
            // to the one before.
            uLongf n = static_cast<uLongf>(out.size());
            compress2(out.data(), &n, frame.data(), static_cast<uLong>(frame.size()), 6);
            zlibSize += n;
        }
    });
    std::printf("write_animation 300x640x360: qdi %zu bytes %.3f s%s, zlib-6 %zu bytes %.3f s\n", qdiSize, qdiSeconds,
                qdiOk ? "" : " (failed)", zlibSize, zlibSeconds);
    if (qdiOk)
        std::printf("write_animation_ratio size qdi/zlib %.3f time qdi/zlib %.3f\n",
                    static_cast<double>(qdiSize) / zlibSize, qdiSeconds / zlibSeconds);
}

} // namespace

int main()
{
    // The registries are set up after the base system and released before it is finalized. The
    // images are local to the two functions, so they are gone by the time Release runs.
    KSystem::Initialize();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    LoadStill();
    WriteAnimation();
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KSystem::Finalize();
    return 0;
}
