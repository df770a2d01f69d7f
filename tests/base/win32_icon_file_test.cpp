// Icon, cursor and bitmap files: reading ICO and BMP files built here byte
// by byte, writing icons that the system's own loader then opens, and
// damaged files that must give messages.
#include "base/nwin32_icon_file.h"

#include "tests/support/base/bitmap_file_builder.h"

#include "base/nsl_little_endian.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_file_object.h"
#include "tests/support/test_isolation.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char kHeaderUnreadable[] = "ファイルヘッダを読み込めませんでした。";
const char kNotIconFile[] = "アイコンファイルではありません。";
const char kEntriesUnreadable[] = "アイコンエントリテーブルを読み込めませんでした。";
const char kImageUnreadable[] = "画像データの読み込みに失敗しました。";
const char kFileHeaderFailed[] = "ファイルヘッダの読み込みに失敗しました。";
const char kNotBitmapFile[] = "ビットマップファイルではありません。";
const char kInfoHeaderFailed[] = "ビットマップヘッダの読み込みに失敗しました。";
const char kBadBitmap[] = "有効なビットマップではありません。";
const char kPaletteFailed[] = "パレットテーブルの読み込みに失敗しました。";
const char kBitsFailed[] = "ビットマップの読み込みに失敗しました。";
const char kNoIconData[] = "アイコンデータがありません。";
const char kHeaderWriteFailed[] = "ファイルヘッダの書き出しに失敗しました。";

// ReadIconFile hands back one of these texts when it refuses a file. The two texts that come from
// writing, kNoIconData and kHeaderWriteFailed, are left out, so the mutation test fails if a read
// returns one of them.
const char *const kReadMessages[] = {kHeaderUnreadable, kNotIconFile,    kEntriesUnreadable, kImageUnreadable,
                                     kFileHeaderFailed, kNotBitmapFile,  kInfoHeaderFailed,  kBadBitmap,
                                     kPaletteFailed,    kBitsFailed};

using Bytes = std::vector<uint8_t>;

using bitmap_file_builder::MakeBitmap;

// Keeps the buffer and the file attached to it in one object, so the pointer given to Attach stays
// valid for as long as the file exists. The order of the fields matters: bytes is built before
// file and destroyed after it.
struct MemoryInput
{
    Bytes bytes;
    NMemoryFile file;
    // Attach has to use the member, because the parameter b has been moved from by then.
    explicit MemoryInput(Bytes b) : bytes(std::move(b)) { file.Attach(bytes.data(), static_cast<uint32_t>(bytes.size())); }
};

// Returns null on success, otherwise the message text. The input is destroyed on return, so
// whatever a test reads from the icon afterwards must no longer depend on these bytes.
const char *ReadIcon(NWin32IconFile &icon, Bytes bytes)
{
    MemoryInput input(std::move(bytes));
    return icon.ReadIconFile(&input.file);
}

// The outcome goes to ppszResult and the written bytes are returned even after a failure, so a
// test can check that a refused write left nothing in the file.
Bytes WriteIcon(NWin32IconFile &icon, uint16_t nType, const char **ppszResult)
{
    NMemoryFile out;
    out.Create(0);
    *ppszResult = icon.WriteIconFile(&out, nType);
    Bytes bytes(out.GetLength());
    // Writing leaves the position behind the last byte, so the file is rewound before it is read
    // back.
    out.Seek(0, NSLFileObject::FromBegin);
    out.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

// An icon of bitmaps of the given sizes and depths, each entry made from
// its image's header.
void AddBitmapImages(NWin32IconFile &icon, const std::vector<std::pair<int, uint16_t>> &sizes)
{
    // Each bitmap passes through a one-image icon first, because ReadIconFile turns it into the
    // header, bits and mask form that AddImage stores. An ASSERT that fails here ends only this
    // helper; the calling test goes on.
    for (const auto &size : sizes) {
        NWin32IconFile single;
        ASSERT_EQ(nullptr, ReadIcon(single, MakeBitmap(size.first, size.first, size.second)));
        ASSERT_EQ(nullptr, icon.AddImage(single.GetImageData(0), single.GetImageSize(0), nullptr));
    }
}

// Compares the text, not the pointer, since equal literals in two source files need not share an
// address.
bool IsReadMessage(const char *pszResult)
{
    for (const char *pszMessage : kReadMessages) {
        if (std::strcmp(pszMessage, pszResult) == 0)
            return true;
    }
    return false;
}

TEST(Win32IconFile, SixZeroBytesAreAnIconWithoutImages)
{
    NWin32IconFile icon;
    EXPECT_STREQ("NWin32IconFile", icon.GetClassName());
    // Six bytes are a complete ICO header: reserved word, type and image count, 16 bits each. A
    // type of 0 with a count of 0 is accepted.
    EXPECT_EQ(nullptr, ReadIcon(icon, Bytes(6, 0)));
    EXPECT_EQ(0u, icon.GetImageCount());
    // With no images, index 0 is already out of range; the getters answer null or 0.
    EXPECT_EQ(nullptr, icon.GetIconEntry(0));
    EXPECT_EQ(nullptr, icon.GetImageData(0));
    EXPECT_EQ(0u, icon.GetImageSize(0));
    const char *pszResult = nullptr;
    // Without images the write is refused before the header, so the output stays empty.
    EXPECT_EQ(0u, WriteIcon(icon, 1, &pszResult).size());
    EXPECT_STREQ(kNoIconData, pszResult);
}

TEST(Win32IconFile, BitmapBecomesOneImageIcon)
{
    NWin32IconFile icon;
    ASSERT_EQ(nullptr, ReadIcon(icon, MakeBitmap(32, 32, 24)));
    ASSERT_EQ(1u, icon.GetImageCount());
    EXPECT_EQ(1u, icon.GetType());
    EXPECT_EQ(1u, icon.GetHeaderCount());
    // 40 bytes of info header, 32 * 32 * 3 = 3072 bytes of colour and a 1-bit mask of 32 rows at 4
    // bytes, 128 in total.
    ASSERT_EQ(40u + 3072u + 128u, icon.GetImageSize(0));
    const uint8_t *pImage = icon.GetImageData(0);
    // The height field of an icon image counts the colour rows and the mask rows together, so 32
    // becomes 64.
    EXPECT_EQ(64u, nsl::GetU32(pImage + 8));
    const Bytes bitmap = MakeBitmap(32, 32, 24);
    // In the BMP the bits start at 54, behind the 14-byte file header and the 40-byte info header;
    // in the icon image only the info header precedes them.
    EXPECT_EQ(0, std::memcmp(pImage + 40, bitmap.data() + 54, 3072));
    // The added mask is all zero, which marks each pixel as opaque.
    EXPECT_EQ(Bytes(128, 0), Bytes(pImage + 40 + 3072, pImage + 40 + 3072 + 128));
    const NWin32IconFile::ICON_ENTRY *pEntry = icon.GetIconEntry(0);
    EXPECT_EQ(32, pEntry->bWidth);
    EXPECT_EQ(32, pEntry->bHeight);
    EXPECT_EQ(0, pEntry->bColorCount);
    EXPECT_EQ(3240u, pEntry->dwBytesInRes);

    // A 4-bit bitmap keeps its 16-colour table and counts 16 colours.
    ASSERT_EQ(nullptr, ReadIcon(icon, MakeBitmap(16, 16, 4)));
    // The colour table takes 16 * 4 = 64 bytes and the pixels 16 rows of 8 bytes. A mask row needs
    // only 2 bytes but is padded to 4, which gives 64 again.
    EXPECT_EQ(40u + 64u + 128u + 64u, icon.GetImageSize(0));
    EXPECT_EQ(16, icon.GetIconEntry(0)->bColorCount);
}

TEST(Win32IconFile, AddImageWithoutHeaderGivesZeroEntry)
{
    NWin32IconFile icon;
    const uint8_t shortImage[10] = {};
    // Ten bytes cannot hold an info header, so the entry made from the image has zero dimensions,
    // while its byte size is still recorded.
    ASSERT_EQ(nullptr, icon.AddImage(shortImage, sizeof(shortImage), nullptr));
    const NWin32IconFile::ICON_ENTRY *pEntry = icon.GetIconEntry(0);
    EXPECT_EQ(0, pEntry->bWidth);
    EXPECT_EQ(0, pEntry->bHeight);
    EXPECT_EQ(0, pEntry->bColorCount);
    EXPECT_EQ(10u, pEntry->dwBytesInRes);
}

TEST(Win32IconFile, DamagedBitmapsGiveMessages)
{
    struct Case
    {
        const char *pszWhat;
        Bytes bytes;
        const char *pszMessage;
    };
    // The patched offsets are BMP header fields: 6 reserved, 10 bits offset, 14 header size, 18
    // width, 22 height, 28 bit count, 34 image size, 46 colours used. b is rebuilt before each new
    // patch so that a case carries only its own damage.
    std::vector<Case> cases;
    cases.push_back({"run-length", MakeBitmap(32, 32, 8, 1), kBadBitmap});
    cases.push_back({"top-down", MakeBitmap(32, -32, 24), kBadBitmap});
    cases.push_back({"zero width", MakeBitmap(0, 32, 24), kBadBitmap});
    Bytes b = MakeBitmap(8, 8, 24);
    cases.push_back({"short", Bytes(b.begin(), b.begin() + 10), kFileHeaderFailed});
    // 40 bytes hold the whole file header but only 26 of the info header's 40 bytes.
    cases.push_back({"short header", Bytes(b.begin(), b.begin() + 40), kInfoHeaderFailed});
    nsl::PutU16(&b[6], 1);
    cases.push_back({"reserved", b, kNotBitmapFile});
    b = MakeBitmap(8, 8, 24);
    // 53 would place the bits inside the headers, which end at 54.
    nsl::PutU32(&b[10], 53);
    cases.push_back({"bits offset", b, kNotBitmapFile});
    b = MakeBitmap(8, 8, 24);
    nsl::PutU32(&b[14], 108);
    cases.push_back({"header size", b, kBadBitmap});
    b = MakeBitmap(8, 8, 24);
    nsl::PutU16(&b[28], 7);
    cases.push_back({"bit count", b, kBadBitmap});
    b = MakeBitmap(8, 8, 8);
    // 8 bits can address 256 colours, so 257 is one too many.
    nsl::PutU32(&b[46], 257);
    cases.push_back({"colours used", b, kBadBitmap});
    b = MakeBitmap(8, 8, 8);
    // A full 8-bit palette takes 1024 bytes; 100 remain behind the headers.
    b.resize(54 + 100);
    cases.push_back({"short palette", b, kPaletteFailed});
    b = MakeBitmap(8, 8, 24);
    b.pop_back();
    cases.push_back({"short bits", b, kBitsFailed});
    b = MakeBitmap(8, 8, 24);
    // At 24 bytes a row this height needs 6 * 2^32 - 24 bytes. In 32 bits the product wraps, so
    // the size has to be checked without relying on it.
    nsl::PutU32(&b[22], 0x3FFFFFFF);
    cases.push_back({"huge height", b, kBitsFailed});
    b = MakeBitmap(8, 8, 1);
    // A 1-bit row of this width takes 0x10000000 bytes, and rounding the width up by 31 exceeds a
    // signed int. The image size of 4 fits the file but must not override the size the dimensions
    // give.
    nsl::PutU32(&b[18], 0x7FFFFFFF);
    nsl::PutU32(&b[34], 4);
    cases.push_back({"huge width, small image size", b, kBitsFailed});
    b = MakeBitmap(8, 8, 24);
    // Adding the 54 header bytes to this size wraps to 38 in 32 bits, which would look as if it
    // fitted the file.
    nsl::PutU32(&b[34], 0xFFFFFFF0u);
    cases.push_back({"huge image size", b, kBitsFailed});

    for (const Case &c : cases) {
        // A fresh icon for each case, so a count of 0 shows that the refused bitmap left no image.
        NWin32IconFile icon;
        EXPECT_STREQ(c.pszMessage, ReadIcon(icon, c.bytes)) << c.pszWhat;
        EXPECT_EQ(0u, icon.GetImageCount()) << c.pszWhat;
    }
}

TEST(Win32IconFile, TwoImagesWriteAndReadBack)
{
    NWin32IconFile icon;
    AddBitmapImages(icon, {{16, 8}, {32, 32}});
    const uint32_t nFirst = icon.GetImageSize(0);
    const char *pszResult = nullptr;
    const Bytes file = WriteIcon(icon, 2, &pszResult);
    ASSERT_EQ(nullptr, pszResult);
    // The images start at 38: a 6-byte header and two 16-byte entries.
    ASSERT_EQ(38u + nFirst + icon.GetImageSize(1), file.size());
    EXPECT_EQ(2u, file[2]);
    EXPECT_EQ(2u, file[4]);
    // Within an entry the byte size is at 8 and the file offset at 12. The second image follows
    // the first without a gap.
    EXPECT_EQ(nFirst, nsl::GetU32(&file[6 + 8]));
    EXPECT_EQ(38u, nsl::GetU32(&file[6 + 12]));
    EXPECT_EQ(38u + nFirst, nsl::GetU32(&file[6 + 16 + 12]));

    // Cursors read the same way, and the entries come back as written.
    NWin32IconFile back;
    ASSERT_EQ(nullptr, ReadIcon(back, file));
    EXPECT_EQ(2u, back.GetType());
    ASSERT_EQ(2u, back.GetImageCount());
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(icon.GetImageSize(i), back.GetImageSize(i));
        EXPECT_EQ(0, std::memcmp(icon.GetImageData(i), back.GetImageData(i), icon.GetImageSize(i)));
        EXPECT_EQ(icon.GetIconEntry(i)->bWidth, back.GetIconEntry(i)->bWidth);
        EXPECT_EQ(i == 0 ? 38u : 38u + nFirst, back.GetIconEntry(i)->dwImageOffset);
    }
}

TEST(Win32IconFile, DamagedIconsGiveMessagesAndKeepEarlierImages)
{
    NWin32IconFile icon;
    AddBitmapImages(icon, {{16, 4}, {16, 24}});
    const char *pszResult = nullptr;
    const Bytes file = WriteIcon(icon, 1, &pszResult);
    ASSERT_EQ(nullptr, pszResult);

    NWin32IconFile back;
    EXPECT_STREQ(kHeaderUnreadable, ReadIcon(back, Bytes(file.begin(), file.begin() + 5)));
    // Here the reserved word is 1; the type and count would be acceptable.
    EXPECT_STREQ(kNotIconFile, ReadIcon(back, Bytes{1, 0, 1, 0, 0, 0}));
    // 30 bytes end in the middle of the second entry, which spans 22 to 38.
    EXPECT_STREQ(kEntriesUnreadable, ReadIcon(back, Bytes(file.begin(), file.begin() + 30)));
    Bytes b = file;
    // 65535 entries of 16 bytes would need 1048560 bytes, far more than the file has.
    nsl::PutU16(&b[4], 0xFFFF);
    EXPECT_STREQ(kEntriesUnreadable, ReadIcon(back, b));
    // The second image runs past the end: the first stays.
    b = file;
    b.pop_back();
    EXPECT_STREQ(kImageUnreadable, ReadIcon(back, b));
    EXPECT_EQ(1u, back.GetImageCount());
    b = file;
    // The second image's size is so large that offset plus size wraps in 32 bits; it still has to
    // count as running past the end.
    nsl::PutU32(&b[6 + 16 + 8], 0xFFFFFFF0u);
    EXPECT_STREQ(kImageUnreadable, ReadIcon(back, b));
    b = file;
    nsl::PutU32(&b[6 + 12], 0xFFFFFFF0u);
    EXPECT_STREQ(kImageUnreadable, ReadIcon(back, b));
    // Now the first image fails, so the count is 0. As back is used for several reads, this also
    // shows that images of an earlier read do not stay.
    EXPECT_EQ(0u, back.GetImageCount());
}

TEST(Win32IconFile, MoreImagesThanTheHeaderCountsAreRefused)
{
    NWin32IconFile icon;
    NWin32IconFile::ICON_ENTRY entry = {};
    // 0x10000 images are one more than the header's 16-bit count can hold. Empty images with a
    // given entry are enough to reach the limit.
    for (uint32_t i = 0; i < 0x10000; ++i)
        ASSERT_EQ(nullptr, icon.AddImage(nullptr, 0, &entry));
    NMemoryFile out;
    out.Create(0);
    EXPECT_STREQ(kHeaderWriteFailed, icon.WriteIconFile(&out, 1));
    // The refusal comes before the first byte is written.
    EXPECT_EQ(0u, out.GetLength());
}

TEST(Win32IconFile, MutatedFilesNeverFault)
{
    NWin32IconFile icon;
    AddBitmapImages(icon, {{16, 4}, {32, 8}});
    const char *pszResult = nullptr;
    const Bytes iconFile = WriteIcon(icon, 1, &pszResult);
    const Bytes bitmapFile = MakeBitmap(16, 16, 8);
    // A fixed seed makes each run change the same bytes, so a failing round can be repeated.
    uint32_t x = 12345;
    for (int round = 0; round < 400; ++round) {
        Bytes b = (round & 1) != 0 ? iconFile : bitmapFile;
        // Mutations concentrate on the headers, where sizes and counts are.
        for (int k = 0; k < 3; ++k) {
            x = x * 1103515245u + 12345u;
            // The first change may hit the whole file, the other two the first 70 bytes. Both
            // source files are longer than 70, so the index stays in range.
            const size_t at = (x >> 8) % (k == 0 ? b.size() : 70);
            x = x * 1103515245u + 12345u;
            b[at] = static_cast<uint8_t>(x >> 16);
        }
        // Each seventh round also cuts the file, possibly down to nothing.
        if (round % 7 == 0)
            b.resize((x >> 4) % b.size());
        NWin32IconFile back;
        const char *pszRead = ReadIcon(back, b);
        // A changed file may still be readable, so null is accepted; a message must be one of the
        // known ones.
        if (pszRead != nullptr) {
            EXPECT_TRUE(IsReadMessage(pszRead)) << pszRead;
        }
        // An added mask row is no longer than the pixel row it belongs to, so an image stays
        // within about twice the file. A larger one would mean that a damaged size was believed.
        for (uint32_t i = 0; i < back.GetImageCount(); ++i)
            EXPECT_LE(back.GetImageSize(i), b.size() * 2 + 40);
    }
}

// The system's loader opens each size of an icon written here.
TEST(Win32IconFile, WrittenIconsOpenWithTheSystemLoader)
{
    NWin32IconFile icon;
    AddBitmapImages(icon, {{16, 4}, {32, 8}, {48, 32}});
    const char *pszResult = nullptr;
    const Bytes file = WriteIcon(icon, 1, &pszResult);
    ASSERT_EQ(nullptr, pszResult);
    // LR_LOADFROMFILE takes a path, so this test needs a real file on disk.
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"written_icon.ico";
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    DWORD nWritten = 0;
    WriteFile(hFile, file.data(), static_cast<DWORD>(file.size()), &nWritten, nullptr);
    CloseHandle(hFile);
    ASSERT_EQ(file.size(), nWritten);

    for (int nSize : {16, 32, 48}) {
        HICON hIcon = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, nSize, nSize, LR_LOADFROMFILE));
        ASSERT_NE(nullptr, hIcon) << nSize;
        ICONINFO info = {};
        ASSERT_TRUE(GetIconInfo(hIcon, &info));
        BITMAP bitmap = {};
        // A monochrome icon has no colour bitmap; its shape is in the mask bitmap then.
        ASSERT_NE(0, GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap), &bitmap));
        EXPECT_EQ(nSize, bitmap.bmWidth);
        if (info.hbmColor != nullptr)
            DeleteObject(info.hbmColor);
        // GetIconInfo creates both bitmaps for the caller, and DestroyIcon does not free them.
        DeleteObject(info.hbmMask);
        DestroyIcon(hIcon);
    }
    DeleteFileW(path.c_str());
}

} // namespace
