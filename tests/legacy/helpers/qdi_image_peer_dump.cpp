// The engine's side of the QDI file peers (under Wine):
//   qdi_image_peer_dump files DIR
//     writes the sample files of the writer's structure into DIR (single,
//     palette, sound, lossy5, sequence, soundpictures .qdi);
//   qdi_image_peer_dump convert IN.raw OUT.qdi OUT.raw ...
//     reads each raw picture (little-endian width, height, bits per pixel,
//     format word, then the lines top first without padding and, for
//     palette formats, 256 entries of four bytes), saves it with
//     NGLImage::SaveImage, loads the file back with LoadImage and writes
//     the loaded picture in the same raw form.
#include "base/nsl_processor.h"
#include "codec/ksys_chunk_records.h"
#include "common/kovaragl/qma_sound_info.h"
#include "legacy/image/ngl_image.h"
#include "legacy/image/qdi_animation_writer.h"
#include "tests/support/legacy/qdi_coding_helpers.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace LegacyQdiFile;

// An animation of a smooth moving picture with optional sound and sequence.
bool WriteAnimation(const std::string &path, const QDIImageInfo &info, int frames, uint32_t interval,
                    uint32_t soundFrames, uint32_t sequenceCount)
{
    // The writer is driven in a fixed order: the header parts between BeginFileHeader and
    // EndFileHeader, then the stream, then Close. The bytes are collected in memory and reach path
    // only after Close has succeeded, so a failed step leaves no partial file there.
    LegacyQdiFile::WriteFile file;
    QDIAnimationWriter writer;
    if (writer.Open(&file.file) != 0 || writer.BeginFileHeader(interval) != 0 ||
        writer.WriteImageInfo(LegacyQdiTest::MakeHeader(info)) != 0)
        return false;
    // A soundFrames of 0 leaves out both this record and the sound blocks in the loop below, so
    // the two stay in step.
    if (soundFrames != 0 && writer.WriteSoundInfo(SoundInfo()) != 0)
        return false;
    if (sequenceCount != 0)
    {
        // Each record is two 32-bit words, the entry's own index and a constant 100; a count of 3
        // gives (0, 100), (1, 100), (2, 100).
        std::vector<QDIFile::SEQUENCE_RECORD> sequence(sequenceCount);
        for (uint32_t i = 0; i < sequenceCount; ++i)
        {
            KSystem::ChunkBytes::Store32(sequence[i].m_bytes, i);
            KSystem::ChunkBytes::Store32(sequence[i].m_bytes + 4, 100);
        }
        if (writer.WriteSequence(sequence.data(), sequenceCount) != 0)
            return false;
    }
    if (writer.EndFileHeader() != 0 || writer.BeginStream() != 0)
        return false;
    for (int f = 0; f < frames; ++f)
    {
        // Within the stream each sound block comes before the picture of the same step.
        if (soundFrames != 0)
        {
            const std::vector<int16_t> s = Samples(soundFrames, f);
            if (writer.WriteSound(s.data(), soundFrames) != 0)
                return false;
        }
        LegacyQdiTest::Picture p(info.formatType, info.width, info.height, info.bitsPerPixel);
        // The last two arguments grow with the frame number, so frame 2 is filled with 3.0 and 1.0
        // and successive pictures differ.
        LegacyQdiTest::FillSmooth(p, 3, f * 1.5, f * 0.5);
        if (writer.WriteFrame(&p.view) != 0)
            return false;
    }
    if (writer.EndStream(0) != 0 || writer.Close() != 0)
        return false;
    return WriteBytes(path, file.Contents());
}

// Stops at the first failure, so the samples after a failed one are not written. The single images
// go through NGLImage::SaveImage, the others drive QDIAnimationWriter directly.
bool WriteSamples(const std::string &dir)
{
    // Single images: 24-bit and palette.
    for (int palette = 0; palette < 2; ++palette)
    {
        NGLImage image;
        // A width of 21 makes lines of 63 bytes at 24 bits and 21 bytes at 8 bits. Neither is a
        // multiple of four, so any padding of lines to four bytes shows up here.
        if (image.CreateImage(palette ? 0x01000001 : 1, 21, 13, palette ? 8 : 24, 0) == nullptr)
            return false;
        LegacyQdiFile::Paint(image.GetImageInfo(), 3);
        LegacyQdiFile::WriteFile file;
        if (image.SaveImage(&file.file) != 0 ||
            !WriteBytes(dir + (palette ? "/palette.qdi" : "/single.qdi"), file.Contents()))
            return false;
    }
    // Sound only: three blocks.
    {
        LegacyQdiFile::WriteFile file;
        QDIAnimationWriter writer;
        if (writer.Open(&file.file) != 0 || writer.BeginFileHeader(0) != 0 || writer.WriteSoundInfo(SoundInfo()) != 0 ||
            writer.EndFileHeader() != 0 || writer.BeginStream() != 0)
            return false;
        // The blocks differ in length, 3000 sound frames in total, so a reader cannot get by with
        // one fixed block size.
        const uint32_t counts[] = {1000, 700, 1300};
        for (uint32_t i = 0; i < 3; ++i)
        {
            const std::vector<int16_t> s = Samples(counts[i], i);
            if (writer.WriteSound(s.data(), counts[i]) != 0)
                return false;
        }
        if (writer.EndStream(0) != 0 || writer.Close() != 0 || !WriteBytes(dir + "/sound.qdi", file.Contents()))
            return false;
    }
    const QDIImageInfo lossy = LegacyQdiTest::LossyInfo(qdiTransformDct, qdiSampling444, 1, 48, 32, 32);
    const QDIImageInfo lossless = LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, 1, 16, 16, 32);
    // The numbers are pictures, interval, sound frames per picture and sequence entries.
    // sequence.qdi thus has seven pictures but three entries, and soundpictures.qdi four pictures
    // with 441 sound frames each.
    return WriteAnimation(dir + "/lossy5.qdi", lossy, 5, 0, 0, 0) &&
           WriteAnimation(dir + "/sequence.qdi", lossless, 7, 0, 0, 3) &&
           WriteAnimation(dir + "/soundpictures.qdi", lossless, 4, 2, 441, 0);
}

// Does no bounds check: the caller must know that four bytes exist at this offset.
uint32_t Load32(const Bytes &b, size_t at)
{
    return KSystem::ChunkBytes::Load32(b.data() + at);
}

// One raw picture through SaveImage and LoadImage; 0 on success.
int Convert(const std::string &in, const std::string &qdi, const std::string &out)
{
    Bytes raw;
    // The four header words take 16 bytes and must be present before they are read below.
    if (!ReadBytes(in, raw) || raw.size() < 16)
        return 1;
    const int32_t width = static_cast<int32_t>(Load32(raw, 0)), height = static_cast<int32_t>(Load32(raw, 4));
    const uint32_t bits = Load32(raw, 8), format = Load32(raw, 12);
    const size_t line = static_cast<size_t>(width) * bits / 8;
    const bool palette = (format & NGL_FORMAT_FLAG_PALETTE) != 0;
    // The sign tests come first, so a line size computed from a negative width is never used. A 21
    // by 13 palette picture at 8 bits needs 16 + 273 + 1024 = 1313 bytes; extra bytes are ignored.
    if (width <= 0 || height <= 0 || raw.size() < 16 + line * height + (palette ? 1024 : 0))
        return 1;
    NGLImage image;
    NGL_IMAGE_INFO *pImage = image.CreateImage(format, width, height, bits, 0);
    if (pImage == nullptr)
        return 1;
    // Raw lines are packed while the image steps by its own bytesPerLine, so the lines have to be
    // copied one at a time.
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(pImage->pixels + static_cast<intptr_t>(y) * pImage->bytesPerLine, raw.data() + 16 + line * y, line);
    if (palette && pImage->palette != nullptr)
        for (uint32_t i = 0; i < 256; ++i)
            pImage->palette[i] = Load32(raw, 16 + line * height + 4 * i);
    LegacyQdiFile::WriteFile file;
    if (image.SaveImage(&file.file) != 0)
        return 1;
    const Bytes saved = file.Contents();
    if (!WriteBytes(qdi, saved))
        return 1;
    // Loading uses the saved bytes in memory and a second NGLImage, so nothing of the source
    // picture can carry over into the result.
    LegacyQdiFile::ReadFile source(saved);
    NGLImage loaded;
    if (loaded.LoadImage(&source.file, nullptr, 0) != 0)
        return 1;
    const NGL_IMAGE_INFO *pLoaded = loaded.GetImageInfo();
    Bytes result;
    Put32(result, static_cast<uint32_t>(pLoaded->width));
    Put32(result, static_cast<uint32_t>(pLoaded->height));
    Put32(result, pLoaded->bitsPerPixel);
    Put32(result, pLoaded->format);
    // Sizes come from the loaded picture, not from the input, so a changed size or depth shows in
    // the output.
    const size_t loadedLine = static_cast<size_t>(pLoaded->width) * pLoaded->bitsPerPixel / 8;
    for (int32_t y = 0; y < pLoaded->height; ++y)
    {
        const uint8_t *row = pLoaded->pixels + static_cast<intptr_t>(y) * pLoaded->bytesPerLine;
        result.insert(result.end(), row, row + loadedLine);
    }
    // Always writes 256 entries, with zeros from paletteCount on, so the palette part keeps its
    // 1024 bytes even for a shorter palette.
    if ((pLoaded->format & NGL_FORMAT_FLAG_PALETTE) != 0 && pLoaded->palette != nullptr)
        for (uint32_t i = 0; i < 256; ++i)
            Put32(result, i < pLoaded->paletteCount ? pLoaded->palette[i] : 0);
    return WriteBytes(out, result) ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    nglInitializeFpuState();
    const std::string mode = argv[1];
    if (mode == "files")
        return WriteSamples(argv[2]) ? 0 : 1;
    // At least one argument follows the mode by now, so a multiple of three means at least one
    // full triple. Wrong usage returns 2, a failed conversion 1.
    if (mode != "convert" || (argc - 2) % 3 != 0)
        return 2;
    int failed = 0;
    // A failed picture is reported and the rest are still converted; failed stays 1 once set.
    for (int i = 2; i + 2 < argc; i += 3)
        if (Convert(argv[i], argv[i + 1], argv[i + 2]) != 0)
        {
            std::fprintf(stderr, "convert failed: %s\n", argv[i]);
            failed = 1;
        }
    return failed;
}
