// Animation files of the previous generation made with the QDI writer for
// the legacy tests and the mutation harness: smooth moving pictures (or a
// fixed picture), optional sound per frame and palette changes.
#pragma once

#include "legacy/image/qdi_animation_writer.h"
#include "tests/support/legacy/qdi_coding_helpers.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace LegacyQdiAnimation {

using LegacyQdiFile::Bytes;
using LegacyQdiTest::Picture;

struct Spec
{
    QDIImageInfo info;
    uint32_t interval = 0;
    int frames = 5;
    uint32_t totalTime = 1000;
    uint32_t soundFrames = 0; // samples per picture frame
    int paletteAt = -1;       // a second palette before this frame (palette formats)
    bool multiThread = false;
};

inline Picture Frame(const Spec &s, int f)
{
    Picture p(s.info.formatType, s.info.width, std::abs(s.info.height), s.info.bitsPerPixel);
    if (s.info.bitsPerPixel == 8)
        LegacyQdiTest::Fill(p, LegacyQdiTest::kNoise, 1, 11 + f);
    else
        LegacyQdiTest::FillSmooth(p, static_cast<int32_t>(s.info.bitsPerPixel / 8), f * 1.5, f * 0.5);
    return p;
}

inline std::vector<uint32_t> Palette(uint32_t seed)
{
    std::vector<uint32_t> entries(256);
    for (uint32_t i = 0; i < 256; ++i)
        entries[i] = (i * 0x010203u + seed * 0x1F1F1Fu) & 0xFFFFFFu;
    return entries;
}

// A lossless QDI file written field by field: optional preview, palette.
// The pictures are written bottom line first, as SaveImage writes them.
// Empty when a step of the writer failed.
inline Bytes WriteFileWith(const QDIImageInfo &info, NGL_IMAGE_INFO *image, const QDIImageInfo *previewInfo = nullptr,
                           NGL_IMAGE_INFO *preview = nullptr, bool palette = false)
{
    nglFlipImageVertical(image);
    if (preview != nullptr)
        nglFlipImageVertical(preview);
    LegacyQdiFile::WriteFile file;
    QDIAnimationWriter writer;
    bool ok = writer.Open(&file.file) == 0 && writer.BeginFileHeader(1) == 0;
    ok = ok && (previewInfo == nullptr || writer.WritePreviewInfo(LegacyQdiTest::MakeHeader(*previewInfo)) == 0);
    ok = ok && writer.WriteImageInfo(LegacyQdiTest::MakeHeader(info)) == 0 && writer.EndFileHeader() == 0 &&
         writer.BeginStream() == 0;
    ok = ok && (!palette || writer.WritePalette(image->palette, image->paletteCount) == 0);
    ok = ok && (preview == nullptr || writer.WritePreview(preview, 0) == 0);
    ok = ok && writer.WriteFrame(image) == 0 && writer.EndStream(0) == 0;
    writer.Close();
    nglFlipImageVertical(image);
    if (preview != nullptr)
        nglFlipImageVertical(preview);
    return ok ? file.Contents() : Bytes();
}

inline QDIImageInfo InfoOf(const NGL_IMAGE_INFO *image, uint32_t degree = 3)
{
    return LegacyQdiTest::LosslessInfo(qdiVersionLossless1, qdiArchitectureGamma, image->format, image->width,
                                       image->height, image->bitsPerPixel, degree);
}

// The file bytes; empty when a step of the writer failed.
inline Bytes Write(const Spec &s)
{
    LegacyQdiFile::WriteFile file;
    QDIAnimationWriter writer;
    bool ok = writer.Open(&file.file) == 0 && writer.BeginFileHeader(s.interval) == 0 &&
              writer.WriteImageInfo(LegacyQdiTest::MakeHeader(s.info)) == 0;
    if (ok && s.soundFrames != 0)
        ok = writer.WriteSoundInfo(LegacyQdiFile::SoundInfo()) == 0;
    ok = ok && writer.EndFileHeader() == 0;
    writer.SetMultiThread(s.multiThread);
    ok = ok && writer.BeginStream() == 0;
    if (ok && s.paletteAt >= 0) {
        const std::vector<uint32_t> first = Palette(1);
        ok = writer.WritePalette(first.data(), 256) == 0;
    }
    for (int f = 0; ok && f < s.frames; ++f) {
        if (s.soundFrames != 0) {
            const std::vector<int16_t> samples = LegacyQdiFile::Samples(s.soundFrames, f);
            ok = writer.WriteSound(samples.data(), s.soundFrames) == 0;
        }
        if (ok && f == s.paletteAt) {
            const std::vector<uint32_t> second = Palette(2);
            ok = writer.WritePalette(second.data(), 256) == 0;
        }
        const Picture p = Frame(s, f);
        ok = ok && writer.WriteFrame(&p.view) == 0;
    }
    ok = ok && writer.EndStream(s.totalTime) == 0;
    ok = writer.Close() == 0 && ok;
    return ok ? file.Contents() : Bytes();
}

// The offsets of the bodies of every chunk with this id.
inline std::vector<size_t> FindBodies(const Bytes &bytes, const char *pszId)
{
    std::vector<size_t> offsets;
    for (size_t i = 0; i + 16 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, pszId, 8) == 0)
            offsets.push_back(i + 16);
    return offsets;
}

} // namespace LegacyQdiAnimation
