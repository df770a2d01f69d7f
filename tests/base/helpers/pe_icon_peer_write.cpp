// Writes the files that the host's own tools check (pe_icon_peer_test.sh):
//
//   pe_icon_peer_write PROBE OUT_FOLDER
//
// OUT_FOLDER\icon.ico       an icon of 16 x 16 (4-bit), 32 x 32 (8-bit) and
//                           48 x 48 (32-bit) images, written by the icon file
// OUT_FOLDER\icon.list      "INDEX WIDTH HEIGHT" per image, as read back
// OUT_FOLDER\rebuilt.exe    PROBE with its resource section rebuilt: the
//                           named "RT_RCDATA" resource "IDR_ARCHIVE" (the
//                           pattern (i * 7 + 3) mod 256, 70001 bytes) and
//                           the icon group "MAINICON" of the three images
// Exits with 0, or 1 after printing what failed.
#include "base/exe_image_file_object.h"
#include "base/nsl_little_endian.h"
#include "base/nwin32_icon_file.h"
#include "base/system/nsl_file_object.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Generates three bitmaps, stores them as an icon file, reads that file back to list its image
// sizes, then copies an existing program with a new resource section holding the same icon and a
// block of patterned bytes. main owns the one icon object: WriteIcon fills it and WriteProgram
// reads its images, so the first must succeed before the second runs. Library calls report trouble
// as a message pointer, null meaning success, and the helpers turn that into a printed line and
// false. The payload size does not fit in 16 bits, so sizes on its path need 32.
const uint32_t kPayload = 70001;

// A bottom-up DIB of the icon convention: the header's height covers the
// colour bits and the mask; every pixel opaque.
std::vector<uint8_t> MakeDib(uint32_t nSize, uint16_t nBits)
{
    // A palette exists only up to 8 bits per pixel, at four bytes a colour: 64 bytes for 4 bits,
    // 1024 for 8, none for 32.
    const uint32_t nPalette = nBits <= 8 ? (1u << nBits) * 4 : 0;
    // Each row is rounded up to a multiple of four bytes. At 16 pixels and 4 bits that is 64 bits,
    // so 8 bytes a row and 128 in total.
    const uint32_t nColour = (nBits * nSize + 31) / 32 * 4 * nSize;
    // The mask has one bit per pixel with the same rounding: 48 pixels need 6 bytes but take 8 a
    // row, 384 in total.
    const uint32_t nMask = (nSize + 31) / 32 * 4 * nSize;
    std::vector<uint8_t> dib(40 + nPalette + nColour + nMask);
    nsl::PutU32(&dib[0], 40);
    nsl::PutU32(&dib[4], nSize);
    nsl::PutU32(&dib[8], nSize * 2);
    nsl::PutU16(&dib[12], 1);
    nsl::PutU16(&dib[14], nBits);
    // The loop stops before the mask, which keeps the vector's zeros; a zero mask bit means an
    // opaque pixel. Adding nSize makes the fill differ between the images.
    for (uint32_t i = 0; i < nPalette + nColour; ++i)
        dib[40 + i] = static_cast<uint8_t>(i * 29 + nSize);
    return dib;
}

// Returns false in every case, so a caller can report and leave in one statement. Null stands for
// a call that gave no message.
bool Fail(const char *pszWhat, const char *pszMessage)
{
    std::printf("%s: %s\n", pszWhat, pszMessage != nullptr ? pszMessage : "failed");
    return false;
}

bool WriteIcon(NWin32IconFile &icon, const std::string &folder)
{
    const struct
    {
        uint32_t nSize;
        uint16_t nBits;
    } images[] = {{16, 4}, {32, 8}, {48, 32}};
    for (const auto &image : images) {
        const std::vector<uint8_t> dib = MakeDib(image.nSize, image.nBits);
        if (const char *pszResult = icon.AddImage(dib.data(), static_cast<uint32_t>(dib.size()), nullptr))
            return Fail("AddImage", pszResult);
    }
    NRawFile out;
    if (out.Open((folder + "\\icon.ico").c_str(), NSLFileObject::modeCreate | NSLFileObject::modeWrite) != 0)
        return Fail("icon.ico", nullptr);
    if (const char *pszResult = icon.WriteIconFile(&out, 1))
        return Fail("WriteIconFile", pszResult);
    // The writer is closed before the same path is opened for reading, and a second icon object
    // reads it, so the list shows what is in the file and not what is in memory.
    out.Close();

    NRawFile in;
    NWin32IconFile back;
    if (in.Open((folder + "\\icon.ico").c_str(), NSLFileObject::modeRead) != 0)
        return Fail("icon.ico", nullptr);
    if (const char *pszResult = back.ReadIconFile(&in))
        return Fail("ReadIconFile", pszResult);
    FILE *pList = std::fopen((folder + "\\icon.list").c_str(), "w");
    if (pList == nullptr)
        return Fail("icon.list", nullptr);
    for (uint32_t i = 0; i < back.GetImageCount(); ++i) {
        const NWin32IconFile::ICON_ENTRY *pEntry = back.GetIconEntry(i);
        // The directory keeps each dimension in one byte, where 0 stands for 256.
        std::fprintf(pList, "%u %u %u\n", i + 1, pEntry->bWidth != 0 ? pEntry->bWidth : 256u,
                     pEntry->bHeight != 0 ? pEntry->bHeight : 256u);
    }
    std::fclose(pList);
    return true;
}

bool WriteProgram(const NWin32IconFile &icon, const char *pszProbe, const std::string &folder)
{
    std::vector<uint8_t> payload(kPayload);
    for (uint32_t i = 0; i < kPayload; ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 3);
    // The group lists the images as their 16-byte entries with the offset
    // replaced by a 16-bit resource id (14 bytes each).
    const uint32_t nImages = icon.GetImageCount();
    // A 6-byte header and 14 bytes an image, 48 for three. The vector's zeros supply the reserved
    // header word and the fourth byte of each entry.
    std::vector<uint8_t> group(6 + 14 * nImages);
    nsl::PutU16(&group[2], 1);
    nsl::PutU16(&group[4], nImages);
    for (uint32_t i = 0; i < nImages; ++i) {
        const NWin32IconFile::ICON_ENTRY *pEntry = icon.GetIconEntry(i);
        const uint8_t *pDib = icon.GetImageData(i);
        uint8_t *p = &group[6 + 14 * i];
        p[0] = pEntry->bWidth;
        p[1] = pEntry->bHeight;
        p[2] = pEntry->bColorCount;
        // Planes and bit count are taken from the bitmap header itself, at offsets 12 and 14.
        nsl::PutU16(p + 4, nsl::GetU16(pDib + 12));
        nsl::PutU16(p + 6, nsl::GetU16(pDib + 14));
        nsl::PutU32(p + 8, icon.GetImageSize(i));
        // This id must equal the name under which the image is declared and written below, i + 1,
        // or the group would point at the wrong image.
        nsl::PutU16(p + 12, i + 1);
    }

    NRawFile in;
    EXEImageFileObject image;
    if (in.Open(pszProbe, NSLFileObject::modeRead | NSLFileObject::shareRead) != 0)
        return Fail(pszProbe, nullptr);
    if (const char *pszResult = image.OpenPEImageFile(&in))
        return Fail("OpenPEImageFile", pszResult);
    // Integer resource types are passed as pointer values, as Windows does with MAKEINTRESOURCE,
    // and must not be dereferenced.
    const char *const kIcon = reinterpret_cast<const char *>(3);
    const char *const kGroup = reinterpret_cast<const char *>(14);
    // Every resource is declared with its size before writing starts; the later writes repeat the
    // same type, name, language and size.
    bool bDeclared = image.AddResourceEntry("RT_RCDATA", "IDR_ARCHIVE", 1041, kPayload) == 0 &&
                     image.AddResourceEntry(kGroup, "MAINICON", 1041, static_cast<uint32_t>(group.size())) == 0;
    for (uint32_t i = 0; i < nImages; ++i)
        bDeclared = bDeclared && image.AddResourceEntry(kIcon, reinterpret_cast<const char *>(i + 1), 1041,
                                                        icon.GetImageSize(i)) == 0;
    if (!bDeclared)
        return Fail("AddResourceEntry", nullptr);
    NRawFile out;
    if (out.Open((folder + "\\rebuilt.exe").c_str(),
                 NSLFileObject::modeCreate | NSLFileObject::modeRead | NSLFileObject::modeWrite) != 0)
        return Fail("rebuilt.exe", nullptr);
    // The first message stops the remaining writes, but EndWritingPEImage is still called on that
    // path.
    const char *pszResult = image.BeginWritingPEImage(&out);
    if (pszResult == nullptr)
        pszResult = image.WriteResourceData("RT_RCDATA", "IDR_ARCHIVE", 1041, payload.data(), kPayload);
    if (pszResult == nullptr)
        pszResult = image.WriteResourceData(kGroup, "MAINICON", 1041, group.data(), static_cast<uint32_t>(group.size()));
    for (uint32_t i = 0; i < nImages && pszResult == nullptr; ++i)
        pszResult = image.WriteResourceData(kIcon, reinterpret_cast<const char *>(i + 1), 1041, icon.GetImageData(i),
                                            icon.GetImageSize(i));
    image.EndWritingPEImage();
    return pszResult == nullptr || Fail("writing rebuilt.exe", pszResult);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::printf("usage: pe_icon_peer_write PROBE OUT_FOLDER\n");
        return 1;
    }
    NWin32IconFile icon;
    if (!WriteIcon(icon, argv[2]) || !WriteProgram(icon, argv[1], argv[2]))
        return 1;
    return 0;
}
