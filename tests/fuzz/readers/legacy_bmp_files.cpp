// BMP files through the previous generation's media loader (legacy_bmp):
// LoadBMP and LoadFromStream (QDI, then BMP; GDI+ refused, so only the
// loader's own readers run), over files of the loader's own writer (1, 4,
// 8 and 24 bits, the grey ramp, 32 bits).  Every input loads or is refused
// with 1, and no size from the file is allocated beyond the BMP limits.
#include "fuzz_harness.h"

#include "base/nsl_heap.h"
#include "legacy/image/ngl_media_loader.h"
#include "tests/support/legacy/qdi_file_helpers.h"

namespace {

using LegacyQdiFile::Bytes;

// Creates seed bitmaps with the media loader's own writer and reads each input back by two routes,
// LoadBMP and LoadFromStream. Bitmap paints an image, fills its palette if it has one and saves
// it; an empty result means a step failed, and MakeSeeds skips that kind. Read turns GDI+ off for
// its whole length and gives each route its own file and loader, so neither sees the other's
// position or frames. A bitmap that LoadBMP accepts is also turned into a packed DIB.
Bytes Bitmap(uint32_t format, uint32_t bits, int32_t width, int32_t height)
{
    NGLMediaLoader image;
    if (image.CreateImage(format, width, height, bits, 0) == nullptr)
        return Bytes();
    LegacyQdiFile::Paint(image.GetImageInfo(), bits);
    NGL_IMAGE_INFO *info = image.GetImageInfo();
    // Images without a palette skip the loop. Format 2 gets a grey ramp, entry 0x80 being
    // 0x808080; the others get distinct colours, entry 15 being 0x0F1E2D.
    for (uint32_t i = 0; info->palette != nullptr && i < info->paletteCount; ++i)
        info->palette[i] = format == 2 ? (i | i << 8 | i << 16) : 0x00010203u * i;
    image.m_nResolution = 72;
    LegacyQdiFile::WriteFile file;
    if (image.SaveBMP(&file.file) != 0)
        return Bytes();
    return file.Contents();
}

class LegacyBMPReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_bmp"; }
    uint32_t SeedNumber() const override { return 0x2F21; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Odd widths exercise the padding of rows to four bytes: 13 pixels of 1 bit fill 2 bytes
        // and are stored in 4, and 6 pixels of 24 bits fill 18 and are stored in 20.
        const struct
        {
            const char *name;
            uint32_t format, bits;
            int32_t width, height;
        } kinds[] = {{"1 bit", 0x01000001, 1, 13, 5}, {"4 bits", 0x01000001, 4, 7, 6},
                     {"8 bits", 0x01000001, 8, 9, 4}, {"grey", 2, 8, 5, 5},
                     {"24 bits", 1, 24, 6, 3},        {"32 bits", 1, 32, 4, 7}};
        for (const auto &kind : kinds) {
            const Bytes bytes = Bitmap(kind.format, kind.bits, kind.width, kind.height);
            if (!bytes.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, bytes));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // A static switch that outlives the loaders, so it is set back at the end; a return added
        // in between would leave GDI+ refused.
        NGLMediaLoader::SetGdiPlusRefused(true);
        {
            LegacyQdiFile::ReadFile file(input);
            NGLMediaLoader loader;
            const NSLResult result = loader.LoadBMP(&file.file, 0, 0);
            check.Expect(result == 0 || result == 1, "LoadBMP: unknown result");
            if (check.Intact())
                check.Expect(result == 0, "LoadBMP: seed refused");
            // Success promises exactly one frame with its image information; a refusal promises
            // nothing here.
            check.Expect(result != 0 || (loader.GetFrameCount() == 1 && loader.GetImageInfo() != nullptr),
                         "LoadBMP: success without a frame");
            if (result == 0) {
                void *bits = nullptr;
                void *block = loader.CreatePackedDIB(&bits);
                check.Expect(block != nullptr, "CreatePackedDIB of a loaded bitmap");
                // The block belongs to the caller and goes back to the heap here; bits is not
                // freed separately.
                nslHeapFree(nullptr, block, 0);
            }
        }
        {
            LegacyQdiFile::ReadFile file(input);
            NGLMediaLoader loader;
            const NSLResult result = loader.LoadFromStream(&file.file, 0, 0);
            // Only the seed's result is checked on this route; an altered input just has to come
            // back.
            if (check.Intact())
                check.Expect(result == 0, "LoadFromStream: seed refused");
        }
        NGLMediaLoader::SetGdiPlusRefused(false);
    }
};

Fuzz::Registration<LegacyBMPReader> s_legacyBmp;

} // namespace
