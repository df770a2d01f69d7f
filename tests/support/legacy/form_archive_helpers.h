// Form resource files of the previous generation made in memory for the
// legacy UI tests and the mutation harness: an ORV archive of named root
// entries (each with its encoding), QDI images written by the image
// object, and a "system.inf" text.
#pragma once

#include "base/system/nsl_file_object.h"
#include "codec/qorda_archive.h"
#include "legacy/image/ngl_image.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LegacyForm {

typedef std::vector<uint8_t> Bytes;

struct Entry
{
    std::string name;
    Bytes bytes;
    uint32_t encoding;
};

inline Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// The archive holding the entries at its root; empty when the writer
// refuses.
inline Bytes MakeArchive(const std::vector<Entry> &entries)
{
    NMemoryFile file;
    if (file.Create(0x10000) != 0)
        return Bytes();
    {
        QordaArchive archive;
        QordaArchive::NDirectory list;
        for (const Entry &e : entries)
            list.AddEntry(e.name.c_str(), 0, e.encoding);
        if (archive.Open(&file, &list) != 0)
            return Bytes();
        for (const Entry &e : entries) {
            if (archive.OpenFile(e.name.c_str(), nullptr, 1) != 0)
                return Bytes();
            if (!e.bytes.empty() &&
                archive.Write(e.bytes.data(), static_cast<uint32_t>(e.bytes.size())) != e.bytes.size())
                return Bytes();
            if (archive.CloseFile() != 0)
                return Bytes();
        }
        if (archive.Close() != 0)
            return Bytes();
    }
    Bytes bytes(file.GetLength());
    file.Seek(0, NSLFileObject::FromBegin);
    bytes.resize(file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return bytes;
}

// A QDI image file of a 32-bit picture whose pixel (x, y) is seed + x + 256 y.
inline Bytes QdiImage(int32_t width, int32_t height, uint32_t seed)
{
    NGLImage image;
    NGL_IMAGE_INFO *p = image.CreateImage(1, width, height, 32, 0);
    if (p == nullptr)
        return Bytes();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            reinterpret_cast<uint32_t *>(p->pixels + static_cast<ptrdiff_t>(p->bytesPerLine) * y)[x] =
                (seed + static_cast<uint32_t>(x) + 256u * static_cast<uint32_t>(y)) & 0xFFFFFF;
    LegacyQdiFile::WriteFile out;
    if (image.SaveImage(&out.file) != 0)
        return Bytes();
    return out.Contents();
}

} // namespace LegacyForm
