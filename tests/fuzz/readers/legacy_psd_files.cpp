// Layered PSD documents through the previous generation's reader
// (legacy_psd): Open, every layer's image and the merged image, over
// documents of the legacy writer (RGB with alpha layers, grey, no layers).
// Every input opens or is refused with one of the reader's messages, and
// no length from the file is read beyond its section.
#include "fuzz_harness.h"

#include "legacy/image/ngl_image.h"
#include "legacy/image/psd_file.h"
#include "tests/support/legacy/qdi_file_helpers.h"

namespace {

using LegacyQdiFile::Bytes;

// Writes one document in the order the writer needs: BeginWrite with the merged image, AddLayer
// for each layer, then EndWrite. A failure at any step returns no bytes, which MakeSeeds takes as
// "no seed".
Bytes Document(uint32_t format, uint32_t bits, int layers)
{
    NGLImage base;
    if (base.CreateImage(format, 11, 7, bits, 0) == nullptr)
        return Bytes();
    LegacyQdiFile::Paint(base.GetImageInfo(), 3);
    LegacyQdiFile::WriteFile file;
    PSD::File psd;
    if (psd.BeginWrite(&file.file, base.GetImageInfo()) != 0)
        return Bytes();
    for (int i = 0; i < layers; ++i) {
        NGLImage layer;
        // Only the first layer is 32 bits deep; later ones have 24. The sizes change with the
        // index, 9 by 5 and then 8 by 6, so no layer has the size of the 11 by 7 base.
        if (layer.CreateImage(i == 0 ? 0x04000001 : 1, 9 - i, 5 + i, i == 0 ? 32 : 24, 0) == nullptr)
            return Bytes();
        LegacyQdiFile::Paint(layer.GetImageInfo(), 5 + i);
        if (psd.AddLayer(layer.GetImageInfo()) != 0)
            return Bytes();
    }
    if (psd.EndWrite() != 0)
        return Bytes();
    // The bytes are taken only after EndWrite has succeeded; before that the document is not
    // complete.
    return file.Contents();
}

class LegacyPSDReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_psd"; }
    uint32_t SeedNumber() const override { return 0x2F01; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const struct
        {
            const char *name;
            uint32_t format, bits;
            int layers;
        } kinds[] = {{"rgba layers", 0x04000001, 32, 2}, {"grey", 2, 8, 0}, {"rgb one layer", 1, 24, 1}};
        for (const auto &kind : kinds) {
            const Bytes bytes = Document(kind.format, kind.bits, kind.layers);
            if (!bytes.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, bytes));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        LegacyQdiFile::ReadFile file(input);
        PSD::File psd;
        const NSLResult result = psd.Open(&file.file);
        const char *texts[] = {PSD::File::NoHeaderMessage(), PSD::File::BadSignatureMessage(),
                               PSD::File::ReadFailedMessage()};
        // Success or one of the three texts is accepted. The texts are turned into result words
        // first, because the result is compared as a word and not by its characters.
        bool known = result == 0;
        for (const char *text : texts)
            known = known || result == nslResultFromText(text);
        check.Expect(known, "Open: unknown result");
        if (check.Intact())
            check.Expect(result == 0, "Open: seed refused");
        // A refused document has no layers to ask for, so the image reads below run only after a
        // successful Open.
        if (result != 0)
            return;
        // Index -1 stands for the merged image, so a document without layers still gets one read.
        // The count is cast to signed because -1 compared with an unsigned count would turn into
        // the largest value and the loop would not run. The limit of 64 keeps a huge count in a
        // mutated file to 65 reads at most.
        for (int32_t i = -1; i < static_cast<int32_t>(psd.GetLayerCount()) && i < 64; ++i) {
            NGLImage image;
            const NSLResult read = psd.ReadLayerImage(image, i);
            // A mutated layer may fail with 1, but an intact seed must give 0 for every image.
            check.Expect(read == 0 || read == 1, "ReadLayerImage: unknown result");
            if (check.Intact())
                check.Expect(read == 0, "ReadLayerImage: seed refused");
        }
    }
};

Fuzz::Registration<LegacyPSDReader> s_legacyPsd;

} // namespace
