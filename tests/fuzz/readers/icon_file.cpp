// Reader of icon, cursor and bitmap files (NWin32IconFile): the icon reader,
// which takes a bitmap file as a one-image icon, and the bitmap reader on its
// own.  What reads is written back as an icon and must read back the same.
#include "fuzz_harness.h"
#include "byte_file.h"

#include "tests/support/base/bitmap_file_builder.h"

#include "base/nwin32_icon_file.h"
#include "base/system/nsl_file_object.h"

#include <cstring>

namespace {

using bitmap_file_builder::MakeBitmap;
using Fuzz::ByteFile;

// The icon file the icon writes, as bytes; empty when it writes nothing.
Fuzz::Bytes Written(NWin32IconFile &icon, uint16_t nType)
{
    NMemoryFile out;
    out.Create(0);
    if (icon.WriteIconFile(&out, nType) != nullptr)
        return Fuzz::Bytes();
    Fuzz::Bytes bytes(out.GetLength());
    out.Seek(0, NSLFileObject::FromBegin);
    if (!bytes.empty())
        out.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

class IconFileReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "icon_file"; }
    uint32_t SeedNumber() const override { return 0x1C0F; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Bitmaps of every depth an icon can hold, read by the icon code,
        // then written by it as an icon and as a cursor.
        const struct
        {
            int32_t nSize;
            uint16_t nBits;
        } kImages[] = {{16, 1}, {16, 4}, {8, 8}, {5, 16}, {6, 24}, {4, 32}};
        NWin32IconFile icon;
        for (const auto &image : kImages) {
            const Fuzz::Bytes bitmap = MakeBitmap(image.nSize, image.nSize, image.nBits);
            seeds.push_back(Fuzz::MakeSeed("bitmap " + std::to_string(image.nBits) + " bits", bitmap));
            ByteFile file(bitmap);
            NWin32IconFile single;
            if (single.ReadBitmapFile(&file) == nullptr)
                icon.AddImage(single.GetImageData(0), single.GetImageSize(0), nullptr);
        }
        seeds.push_back(Fuzz::MakeSeed("icon of six images", Written(icon, 1)));
        NWin32IconFile pair;
        for (uint32_t i = 1; i < 3; ++i)
            pair.AddImage(icon.GetImageData(i), icon.GetImageSize(i), icon.GetIconEntry(i));
        seeds.push_back(Fuzz::MakeSeed("cursor of two images", Written(pair, 2)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        const bool bBitmap = input.size() >= 2 && input[0] == 'B' && input[1] == 'M';
        {
            ByteFile file(input);
            NWin32IconFile icon;
            const char *pszResult = icon.ReadIconFile(&file);
            check.Expect(pszResult == nullptr || !check.Intact(), "seed refused by the icon reader");
            Judge(icon, check);
            if (pszResult == nullptr && icon.GetImageCount() != 0)
                RoundTrip(icon, check);
        }
        ByteFile file(input);
        NWin32IconFile bitmap;
        const char *pszResult = bitmap.ReadBitmapFile(&file);
        check.Expect(pszResult == nullptr || !check.Intact() || !bBitmap, "seed refused by the bitmap reader");
        check.Expect(pszResult != nullptr || bitmap.GetImageCount() == 1, "a bitmap read is not one image");
        check.Expect(pszResult == nullptr || bitmap.GetImageCount() == 0, "a refused bitmap left an image");
        Judge(bitmap, check);
        if (pszResult == nullptr)
            RoundTrip(bitmap, check);
    }

private:
    // Every image the reader kept has its bytes and its entry; a bitmap's
    // image begins with the info header whose height covers the mask.
    static void Judge(NWin32IconFile &icon, Fuzz::Check &check)
    {
        for (uint32_t i = 0; i < icon.GetImageCount(); ++i) {
            const NWin32IconFile::ICON_ENTRY *pEntry = icon.GetIconEntry(i);
            check.Expect(pEntry != nullptr, "an image without its entry");
            const uint32_t nSize = icon.GetImageSize(i);
            const uint8_t *pImage = icon.GetImageData(i);
            check.Expect(nSize == 0 || pImage != nullptr, "an image without its bytes");
            if (pEntry != nullptr)
                check.Expect(pEntry->dwBytesInRes == nSize, "an entry's size is not its image's");
            // Touch both ends of what the reader kept.
            if (nSize != 0 && pImage != nullptr) {
                volatile uint8_t nEnds = static_cast<uint8_t>(pImage[0] ^ pImage[nSize - 1]);
                (void)nEnds;
            }
        }
        check.Expect(icon.GetIconEntry(icon.GetImageCount()) == nullptr, "an entry past the images");
    }

    // Written as an icon and read again, every image comes back byte for
    // byte.
    static void RoundTrip(NWin32IconFile &icon, Fuzz::Check &check)
    {
        const Fuzz::Bytes written = Written(icon, 1);
        check.Expect(!written.empty(), "images read but not written");
        ByteFile file(written);
        NWin32IconFile back;
        check.Expect(back.ReadIconFile(&file) == nullptr, "a written icon does not read");
        check.Expect(back.GetImageCount() == icon.GetImageCount(), "images lost in the written icon");
        for (uint32_t i = 0; i < back.GetImageCount() && i < icon.GetImageCount(); ++i) {
            const uint32_t nSize = icon.GetImageSize(i);
            check.Expect(back.GetImageSize(i) == nSize &&
                             (nSize == 0 || std::memcmp(back.GetImageData(i), icon.GetImageData(i), nSize) == 0),
                         "an image changed in the written icon");
        }
    }
};

Fuzz::Registration<IconFileReader> s_iconFile;

} // namespace
