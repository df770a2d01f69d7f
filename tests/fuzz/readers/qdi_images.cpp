// Whole QDI image files through the previous generation's image object
// (legacy_qdi_image): LoadImage and LoadPreviewImage over files saved by
// SaveImage (grey, palette, 24 bits, 32 bits with alpha) and one with a
// preview record, the container, headers and frames mutated.  Every input
// loads or returns one of the loaders' messages, and a refused header
// leaves no buffer behind.
#include "fuzz_harness.h"

#include "legacy/image/ngl_image.h"
#include "legacy/image/qdi_animation_writer.h"
#include "tests/support/legacy/qdi_coding_helpers.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <cstring>

namespace {

using LegacyQdiFile::Bytes;

// The loaders return their messages as result words, so each known text is converted the same way
// and compared. Success is not in the list; callers test for 0 themselves.
bool KnownMessage(NSLResult result)
{
    const char *known[] = {NGLImage::OpenFailedMessage(),   NGLImage::NoBufferMessage(),
                           NGLImage::UnsupportedMessage(),  NGLImage::DecodeFailedMessage(),
                           NGLImage::NoFileHeaderMessage(), NGLImage::NoImageDataMessage(),
                           NGLImage::NoPreviewMessage(),    NGLImage::NoRecordMessage()};
    for (const char *text : known)
        if (result == nslResultFromText(text))
            return true;
    return false;
}

// Makes one seed file by saving a painted picture through the image object itself. Any failure
// gives empty bytes, which MakeSeeds leaves out.
Bytes SaveImage(uint32_t format, int32_t width, int32_t height, uint32_t bits, uint32_t seed)
{
    NGLImage image;
    if (image.CreateImage(format, width, height, bits, 0) == nullptr)
        return Bytes();
    LegacyQdiFile::Paint(image.GetImageInfo(), seed);
    LegacyQdiFile::WriteFile file;
    if (image.SaveImage(&file.file) != 0)
        return Bytes();
    return file.Contents();
}

// Builds the file with the animation writer step by step, because it needs a preview record beside
// the full picture. The preview is a quarter of the size each way, 6 x 5 against 24 x 20.
Bytes WithPreview()
{
    NGLImage full, small;
    if (full.CreateImage(1, 24, 20, 24, 0) == nullptr || small.CreateImage(1, 6, 5, 24, 0) == nullptr)
        return Bytes();
    LegacyQdiFile::Paint(full.GetImageInfo(), 1);
    LegacyQdiFile::Paint(small.GetImageInfo(), 2);
    // Each header has to state the size and depth of the picture written for it: 24 x 20 here and
    // 6 x 5 in the next one, both at 24 bits.
    const QDIImageInfo info = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, 24, 20, 24);
    const QDIImageInfo preview = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, 6, 5, 24, 1);
    LegacyQdiFile::WriteFile file;
    QDIAnimationWriter writer;
    // The order of this chain is the order of the file: both picture headers inside the file
    // header, then the stream with the preview before the frame. The first failing call stops the
    // rest.
    if (writer.Open(&file.file) != 0 || writer.BeginFileHeader(1) != 0 ||
        writer.WritePreviewInfo(LegacyQdiTest::MakeHeader(preview)) != 0 ||
        writer.WriteImageInfo(LegacyQdiTest::MakeHeader(info)) != 0 || writer.EndFileHeader() != 0 ||
        writer.BeginStream() != 0 || writer.WritePreview(small.GetImageInfo(), 0) != 0 ||
        writer.WriteFrame(full.GetImageInfo()) != 0 || writer.EndStream(0) != 0)
        return Bytes();
    // The writer is closed before the contents are taken, so that nothing is left for it to write.
    writer.Close();
    return file.Contents();
}

// Tries the full loader and then the preview loader on the same input. Each gets a new file and a
// new image, so neither sees what the other left.
class LegacyQDIImageReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "legacy_qdi_image"; }
    uint32_t SeedNumber() const override { return 0x2D1F; }
    // A header may claim a picture of up to the decoder's buffer limit.
    size_t AllocationCap() const override { return size_t(kQDIMaxBufferBytes) + (64u << 20); }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const struct
        {
            const char *name;
            uint32_t format, bits;
        } kinds[] = {{"grey", 2, 8}, {"palette", 0x01000001, 8}, {"24", 1, 24}, {"32 alpha", 0x04000001, 32}};
        uint32_t seed = 0;
        // The seed number rises before each use, so the four pictures are painted with 1 to 4 and
        // differ in content as well as format.
        for (const auto &kind : kinds) {
            const Bytes bytes = SaveImage(kind.format, 19, 14, kind.bits, ++seed);
            if (!bytes.empty())
                seeds.push_back(Fuzz::MakeSeed(kind.name, bytes));
        }
        const Bytes preview = WithPreview();
        if (!preview.empty())
            seeds.push_back(Fuzz::MakeSeed("with preview", preview));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        {
            LegacyQdiFile::ReadFile file(input);
            NGLImage image;
            const NSLResult result = image.LoadImage(&file.file, nullptr, 0);
            check.Expect(result == 0 || KnownMessage(result), "LoadImage: unknown result");
            // These two results mean the load stopped before a header was accepted, so no buffer
            // may exist. Other failures are not held to that.
            if (result == nslResultFromText(NGLImage::UnsupportedMessage()) ||
                result == nslResultFromText(NGLImage::OpenFailedMessage()))
                check.Expect(image.GetImageInfo() == nullptr, "LoadImage: buffer before the header was accepted");
            // A negative line step means the rows are stored from the bottom up.
            if (result == 0)
                check.Expect(image.GetImageInfo() != nullptr && image.GetImageInfo()->bytesPerLine <= 0,
                             "LoadImage: loaded image not bottom-up");
            if (check.Intact())
                check.Expect(result == 0, "LoadImage: seed refused");
        }
        // Boxes of both sizes and every flag combination, chosen by the
        // input's length.
        const uint32_t boxes[][2] = {{64, 64}, {10, 10}, {3, 2}};
        // A length of 100 picks box 100 % 3 = 1, which is 10 x 10, and flags 33 & 7 = 1. The pairs
        // repeat after 24 lengths, so adding or dropping one byte already changes the box. The 6 x
        // 5 preview fits the first two boxes but not 3 x 2.
        const size_t choice = input.size() % 3;
        const uint32_t flags = static_cast<uint32_t>(input.size() / 3) & 7;
        LegacyQdiFile::ReadFile file(input);
        NGLImage image;
        // Filled through its address by the loader, if at all; it is not read here, so it needs no
        // starting value.
        NGL_POINT size;
        const NSLResult result =
            image.LoadPreviewImage(&file.file, boxes[choice][0], boxes[choice][1], flags, &size, nullptr, 0);
        check.Expect(result == 0 || KnownMessage(result), "LoadPreviewImage: unknown result");
        if (result == nslResultFromText(NGLImage::UnsupportedMessage()))
            check.Expect(image.GetImageInfo() == nullptr, "LoadPreviewImage: buffer before the header was accepted");
    }
};

Fuzz::Registration<LegacyQDIImageReader> s_legacyQdiImage;

} // namespace
