// Layered files against a reference in the same run: reading one layer of a
// ten-layer 2048 x 2048 PSD (raw planes, as the engine's writer stores
// them) with PSD::FileReader, against stb_image's load of the same file's
// merged image (the same number of pixels and planes).  The best of several
// rounds is reported.
#include "base/nsl_processor.h"
#include "bench/bench_timing.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/psd_file.h"

#include <cstdio>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PSD
#define STBI_NO_STDIO
#include <stb/stb_image.h>

using namespace KovaraGL;

namespace {

// Ten layers of 4096 x 4096 and stb's copy of the merged image do not fit a
// 32-bit process; 2048 x 2048 keeps the same shape.
constexpr int kSide = 2048, kLayers = 10, kRounds = 3;

} // namespace

int main()
{
    nglInitializeFpuState();
    std::printf("a PSD of %d layers of %d x %d, best of %d rounds\n", kLayers, kSide, kSide, kRounds);
    KGLImage picture;
    if (picture.CreateImage(kSide, kSide, formatARGB, 32, 0, 1, 0) != 0)
    {
        std::printf("cannot create the picture\n");
        return 1;
    }
    {
        KGLImageInfo info;
        uint8_t *p = picture.LockBuffer(&info, lockWrite, nullptr);
        uint32_t seed = 7;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
            {
                seed = seed * 1664525u + 1013904223u;
                const uint32_t v = (seed >> 8) | 0xFF000000u;
                for (int b = 0; b < 4; ++b)
                    p[y * info.pitchLine + x * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
            }
        picture.UnlockBuffer(lockWrite);
    }

    KSystem::KSmartBuffer file;
    PSD::FileWriter writer;
    PSD::FileInfo header;
    header.width = header.height = kSide;
    header.countChannel = 4;
    int failed = writer.Create(header, &file);
    for (int i = 0; i < kLayers; ++i)
        failed |= writer.AddLayer(L"layer", &picture, 0, 0, PSD::MakeKey("norm"), 255, 0, 0, 0, 0);
    failed |= writer.WriteLayerImages();
    failed |= writer.WriteMergedImage(&picture);
    if (failed != 0)
    {
        std::printf("cannot write the file\n");
        return 1;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(file.GetLength()));
    file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::printf("file of %.1f MB\n", bytes.size() / 1048576.0);

    PSD::FileReader reader;
    int errors = 0;
    const double ours = BestOf(kRounds, [&] {
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KGLImage layer;
        if (reader.Open(&file, nullptr) != 0 || reader.ReadLayerImage(&layer, kLayers / 2, nullptr) != 0)
            ++errors;
    });
    const double stb = BestOf(kRounds, [&] {
        int w = 0, h = 0, n = 0;
        stbi_uc *p = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
        if (p == nullptr || w != kSide)
            ++errors;
        stbi_image_free(p);
    });
    if (errors != 0)
    {
        std::printf("a read failed\n");
        return 1;
    }
    std::printf("%-30s %9.2f ms   %-24s %9.2f ms   speed ratio %.3f\n", "PSD layer read", ours * 1e3,
                "stb_image merged load", stb * 1e3, stb / ours);
    return 0;
}
