// The layered-file reader: every layer, the merged image, the decoder and
// the composition's import, from a memory file.  Seeds are files of the
// engine's own writer and ImageMagick's (run-length RGB, raw grey),
// hand-built ones with a user mask and of indexed colour, and a
// composition built as scripts build them.
#include "fuzz_harness.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_composition.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_psd_image_decoder.h"
#include "common/kovaragl/psd_file.h"
#include "tests/kovaragl/psd_fixture_data.h"
#include "tests/kovaragl/psd_test_support.h"

namespace {

// A canvas of 6 x 5 with an opaque and a translucent layer, one inside a
// group, and the merged image.
Fuzz::Bytes WriterSeed()
{
    using namespace KovaraGL;
    KGLImage a, b, merged;
    a.CreateImage(3, 2, formatRGB, 32, 0, 1, 0);
    b.CreateImage(4, 4, formatARGB, 32, 0, 1, 0);
    merged.CreateImage(6, 5, formatARGB, 32, 0, 1, 0);
    // The two words are written with the top byte as alpha: 0xFF for the opaque layer, and 0x80
    // with red at 0x80 for the half-covering one.
    const uint32_t grey = 0xFF808080u, red = 0x80800000u;
    a.FillImage(&grey, nullptr);
    b.FillImage(&red, nullptr);
    // The file is declared before the writer that holds its address, so it is destroyed after it.
    // Keep that order.
    KSystem::KSmartBuffer file;
    PSD::FileWriter writer;
    PSD::FileInfo info;
    info.width = 6;
    info.height = 5;
    info.countChannel = 4;
    // A failed build gives empty bytes, which MakeSeeds still adds, so Read then handles an empty
    // seed like the others.
    if (writer.Create(info, &file) != 0)
        return {};
    // Records go in from the bottom of the stack upwards. The group's end marker is therefore
    // written before the layer it holds, and BeginGroup comes last to close the group from above.
    writer.AddLayer(L"下", &a, 1, 1, PSD::MakeKey("norm"), 255, 0, 0, PSD::kindNormal, 0);
    writer.EndGroup(L"</Layer set>");
    // At 3, -1 this 4 x 4 picture sticks out of the 6 x 5 canvas on two sides, so the seed also
    // covers a layer with negative and overhanging bounds.
    writer.AddLayer(L"上", &b, 3, -1, PSD::MakeKey("mul "), 128, 0, 2, PSD::kindNormal, 0);
    writer.BeginGroup(L"group");
    writer.WriteLayerImages();
    writer.WriteMergedImage(&merged);
    // The length is taken once all parts are written, and ReadAt names offset 0 itself, so the
    // position left by the writer does not matter.
    Fuzz::Bytes bytes(static_cast<size_t>(file.GetLength()));
    file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A 4 x 4 RGB layer with transparency and a 2 x 2 user mask inside it.
Fuzz::Bytes UserMaskSeed()
{
    using namespace psd_test;
    FileSpec spec;
    LayerSpec layer;
    // Bottom and right are exclusive: 5 - 1 gives 4 rows and 4 columns, hence the 16 samples of
    // each colour and transparency channel below.
    layer.top = layer.left = 1;
    layer.bottom = layer.right = 5;
    layer.channels = {RawChannel(0, 16, 1), RawChannel(1, 16, 2), RawChannel(2, 16, 3),
                      RawChannel(PSD::channelTransparency, 16, 200), RawChannel(PSD::channelUserMask, 4, 128)};
    // The mask has its own rectangle in canvas coordinates, from 2 to 4 both ways. That makes 2 x
    // 2 = 4 samples, the count given to the user mask channel; change both together.
    layer.mask = {2, 2, 4, 4, 255};
    spec.width = spec.height = 6;
    spec.layers.push_back(layer);
    return BuildPsd(spec);
}

// An indexed file of one layer with index and transparency channels.
Fuzz::Bytes IndexedSeed()
{
    using namespace psd_test;
    FileSpec spec;
    spec.mode = PSD::modeIndexed;
    spec.channels = 1;
    LayerSpec layer;
    // Top and left keep their defaults, and the 3 x 3 area has to agree with the 9 samples given
    // to each channel.
    layer.bottom = layer.right = 3;
    layer.channels = {RawChannel(0, 9, 7), RawChannel(PSD::channelTransparency, 9, 255)};
    spec.layers.push_back(layer);
    return BuildPsd(spec);
}

// A composition built as a script builds one and written by it: groups
// nested three deep, an empty name, layers with and without pixels.
Fuzz::Bytes CompositionSeed()
{
    using namespace KovaraGL;
    KGLImageComposition composition;
    composition.SetCanvasInfo(KGLSize(16, 12), 3);
    KGLImageComposition::Layer *pOuter = composition.AppendGroupLayer(L"outer", nullptr);
    KGLImageComposition::Layer *pMiddle = composition.AppendGroupLayer(L"middle", pOuter);
    KGLImageComposition::Layer *pInner = composition.AppendGroupLayer(L"", pMiddle);
    const uint32_t colour = 0xFF112233u;
    // AppendLayer takes the layer over when it returns 0. On any other result it still belongs to
    // this function, which deletes it.
    auto *pPixels = new KGLImageComposition::Layer();
    pPixels->CreateImage(3, 2, formatARGB, 32, 0, 1, 0);
    pPixels->FillImage(&colour, nullptr);
    pPixels->SetPosition(4, 5);
    if (composition.AppendLayer(pPixels, pInner) != 0)
        delete pPixels;
    // No CreateImage call here: this layer has a name and no pixels, so the writer has to handle a
    // layer without a picture.
    auto *pEmpty = new KGLImageComposition::Layer();
    pEmpty->SetName(L"empty");
    if (composition.AppendLayer(pEmpty, pMiddle) != 0)
        delete pEmpty;
    KSystem::KSmartBuffer file;
    if (composition.WritePsdFile(&file) != 0)
        return {};
    Fuzz::Bytes bytes(static_cast<size_t>(file.GetLength()));
    file.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// Runs one input through three independent entry points that share a single memory file, rewinding
// it before each. Any input must give 0 or 1 from each of them; an unchanged seed must give 0.
class PsdReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "psd_reader"; }
    uint32_t SeedNumber() const override { return 0x9D5; }
    uint32_t ShortCount() const override { return 3000; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed("engine writer", WriterSeed()));
        // The end pointer is the array's start plus its sizeof, which is right as long as the
        // elements are single bytes.
        seeds.push_back(Fuzz::MakeSeed(
            "run-length RGB", Fuzz::Bytes(psd_fixture::kRunLengthRGB,
                                          psd_fixture::kRunLengthRGB + sizeof psd_fixture::kRunLengthRGB)));
        seeds.push_back(Fuzz::MakeSeed(
            "raw grey", Fuzz::Bytes(psd_fixture::kRawGrey, psd_fixture::kRawGrey + sizeof psd_fixture::kRawGrey)));
        seeds.push_back(Fuzz::MakeSeed("user mask", UserMaskSeed()));
        seeds.push_back(Fuzz::MakeSeed("indexed", IndexedSeed()));
        seeds.push_back(Fuzz::MakeSeed("script-built composition", CompositionSeed()));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // An empty input skips the write, since data() of an empty vector may be null; the three
        // readers still run, on a file of no length.
        KSystem::KSmartBuffer file;
        if (!input.empty())
            file.Write(input.data(), static_cast<uint32_t>(input.size()));
        // Writing leaves the position at the end of the data, so without this the reader would
        // start there.
        file.Seek(0, KSystem::KFileInterface::seekBegin);

        PSD::FileReader reader;
        const int opened = reader.Open(&file, nullptr);
        check.Expect(opened == 0 || opened == 1, "open result other than 0 or 1");
        if (check.Intact())
            check.Expect(opened == 0, "seed refused");
        if (opened == 0)
            for (int32_t i = -1; i < static_cast<int32_t>(reader.GetLayerCount()); ++i)
            {
                // The loop starts at -1, the index for the merged image, so a file without layers
                // is still read once. The cast of the count keeps the comparison signed; against
                // an unsigned count -1 would become the greatest value and the loop would not run.
                KovaraGL::KGLImage image;
                const int result = reader.ReadLayerImage(&image, i, nullptr);
                check.Expect(result == 0 || result == 1, "layer result other than 0 or 1");
                if (check.Intact())
                    check.Expect(result == 0, "seed layer refused");
            }

        // The decoder gets its turn even when the file reader refused the input, so its own checks
        // of the header are reached too.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KovaraGL::KGLPSDImageDecoder decoder;
        KovaraGL::KGLImage decoded;
        const int result = decoder.DecodeImage(&decoded, &file, 0);
        check.Expect(result == 0 || result == 1, "decoder result other than 0 or 1");
        if (check.Intact())
            check.Expect(result == 0, "seed not decoded");

        file.Seek(0, KSystem::KFileInterface::seekBegin);
        KovaraGL::KGLImageComposition composition;
        const int read = composition.ReadPsdFile(&file);
        check.Expect(read == 0 || read == 1, "composition result other than 0 or 1");
        if (check.Intact())
            check.Expect(read == 0, "seed not imported");
    }
};

Fuzz::Registration<PsdReader> s_psd;

} // namespace
