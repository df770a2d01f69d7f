// Skin archives built at test time: named entries written raw with the
// archive writer, a BMP written by the bitmap encoder, a small PCM WAVE
// and the description texts the skin tests and the mutation harness use.
#pragma once

#include "codec/kgl_archive_file.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_windows_bitmap_codec.h"

#include "tests/support/codec/memory_file_interface.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kglx_test {

using SkinBytes = std::vector<uint8_t>;
using SkinEntry = std::pair<std::wstring, SkinBytes>;

// The bytes of an archive holding the entries in its root (empty when the
// writer refuses).
inline SkinBytes BuildSkinArchive(const std::vector<SkinEntry> &entries)
{
    codec_test::MemoryFileInterface file;
    Qorda::KGLArchiveFile archive;
    Qorda::KGLArchiveFile::Directory root;
    Qorda::KGLArchiveFile::ENTRY_INFO info{};
    info.dwAttribute = Qorda::KGLArchiveFile::attributeUtf8Name;
    info.dwEncoding = Qorda::KGLArchiveFile::encodingRaw;
    for (const SkinEntry &entry : entries)
        if (root.AddEntry(entry.first.c_str(), info, nullptr) < 0)
            return SkinBytes();
    if (archive.Open(&file, false, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite, &root) != 0)
        return SkinBytes();
    for (const SkinEntry &entry : entries) {
        if (archive.OpenEntry(entry.first.c_str(), L"", 1) != 0)
            return SkinBytes();
        const uint32_t n = static_cast<uint32_t>(entry.second.size());
        if ((n != 0 && archive.Write(entry.second.data(), n) != n) || archive.CloseEntry() != 0)
            return SkinBytes();
    }
    if (archive.Close() != 0)
        return SkinBytes();
    return file.m_bytes;
}

inline SkinBytes Utf8(const char *pszText)
{
    return SkinBytes(pszText, pszText + std::char_traits<char>::length(pszText));
}

// A width x height ARGB image whose pixel (x, y) is opaque with red n,
// green 16 x, blue 16 y, written as a BMP by the bitmap encoder.
inline SkinBytes BitmapBytes(int32_t width, int32_t height, uint32_t n)
{
    KovaraGL::KGLImage image;
    if (image.CreateImage(width, height, KovaraGL::formatARGB, 32, 0, 1, 0) != 0)
        return SkinBytes();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image.SetPixelColor(x, y, 0xFF000000u | (n & 0xFF) << 16 | (x * 16 & 0xFF) << 8 | (y * 16 & 0xFF));
    KSystem::KSmartBuffer buffer;
    KovaraGL::KGLWindowsBitmapEncoder encoder;
    if (encoder.EncodeImage(&buffer, &image, L"image/bmp", nullptr) != 0)
        return SkinBytes();
    SkinBytes bytes(static_cast<size_t>(buffer.GetLength()));
    buffer.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// A RIFF WAVE of 8-bit mono PCM at 8000 Hz holding the samples.
inline SkinBytes WaveBytes(uint32_t nSamples)
{
    SkinBytes b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto text = [&](const char *p) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(p[i]));
    };
    text("RIFF");
    put32(36 + nSamples);
    text("WAVE");
    text("fmt ");
    put32(16);
    put16(1);
    put16(1);
    put32(8000);
    put32(8000);
    put16(1);
    put16(8);
    text("data");
    put32(nSamples);
    for (uint32_t i = 0; i < nSamples; ++i)
        b.push_back(static_cast<uint8_t>(0x80 + ((i & 16) != 0 ? 40 : -40)));
    if (nSamples & 1)
        b.push_back(0);
    return b;
}

// A skin of two images, a sound, a style and two pages; the seed of the
// skin tests and of the mutation harness.
inline std::vector<SkinEntry> SmallSkinEntries()
{
    return {
        {L"system.inf", Utf8("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<skin>\n"
                             " <resource>\n"
                             "  <image id=\"IDI_A\" src=\"a.bmp\"/>\n"
                             "  <image id=\"IDI_B\" src=\"b.bmp\"/>\n"
                             "  <sound id=\"IDSE_X\" src=\"x.wav\" way=\"static\"/>\n"
                             " </resource>\n"
                             " <declare_style><style id=\"frame\"><image pane=\"IDI_A:RECT(0,0,2,2)\"/></style>"
                             "</declare_style>\n"
                             " <page id=\"main\" buffered=\"false\"/>\n"
                             " <window id=\"dlg\" bg=\"IDI_B\"/>\n"
                             "</skin>\n")},
        {L"a.bmp", BitmapBytes(4, 3, 1)},
        {L"b.bmp", BitmapBytes(2, 2, 2)},
        {L"x.wav", WaveBytes(64)},
    };
}

} // namespace kglx_test
