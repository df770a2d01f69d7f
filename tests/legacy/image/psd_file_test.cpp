// The legacy PSD file: images and layers written by BeginWrite, AddLayer
// and EndWrite read back to the same pixels, names and opacity, the edge
// cases of the layer section and the Unicode layer names as tables of
// patched files.
#include "legacy/image/psd_file.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/psd_file.h"
#include "legacy/image/ngl_image.h"
#include "tests/support/legacy/qdi_file_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using LegacyQdiFile::Bytes;

namespace {

// Returns null without painting when CreateImage fails. The tests drop the result and go through
// image.GetImageInfo() instead, so the NGLImage has to outlive the comparison.
NGL_IMAGE_INFO *Painted(NGLImage &image, uint32_t format, int32_t w, int32_t h, uint32_t bits, uint32_t seed)
{
    NGL_IMAGE_INFO *info = image.CreateImage(format, w, h, bits, 0);
    if (info != nullptr)
        LegacyQdiFile::Paint(info, seed);
    return info;
}

// The bytes of every pixel, logical rows from the top, `keep` per pixel.
Bytes Pixels(const NGL_IMAGE_INFO *image, uint32_t keep)
{
    Bytes out;
    // The step is the stored pixel size and `keep` may be smaller: for a 32-bit image with keep 3,
    // the loop moves on 4 bytes a pixel and copies 3. Padding at the end of a row stays out,
    // because x stops at the width.
    const uint32_t step = image->bitsPerPixel / 8;
    for (int32_t y = 0; y < image->height; ++y)
    {
        const uint8_t *row = image->pixels + static_cast<intptr_t>(y) * image->bytesPerLine;
        for (int32_t x = 0; x < image->width; ++x)
            out.insert(out.end(), row + x * step, row + x * step + keep);
    }
    return out;
}

// The position of an image in `layers` becomes its layer index when read back. The checks are
// EXPECT because gtest's ASSERT macros return without a value and do not compile in a function
// that returns one; a failed step is therefore recorded and writing goes on.
Bytes WriteDocument(const NGL_IMAGE_INFO *base, std::initializer_list<const NGL_IMAGE_INFO *> layers)
{
    LegacyQdiFile::WriteFile file;
    PSD::File psd;
    EXPECT_EQ(0, psd.BeginWrite(&file.file, base));
    for (const NGL_IMAGE_INFO *layer : layers)
        EXPECT_EQ(0, psd.AddLayer(layer));
    EXPECT_EQ(0, psd.EndWrite());
    return file.Contents();
}

TEST(PSDFileTest, WrittenDocumentsReadBackToTheirPixels)
{
    NGLImage base, alpha, plain, grey;
    Painted(base, 0x04000001, 21, 13, 32, 1);
    Painted(alpha, 0x04000001, 21, 13, 32, 2);
    Painted(plain, 1, 21, 13, 32, 3);
    Painted(grey, 2, 9, 5, 8, 4);
    // Rows with long runs exercise the repeat codes.
    std::memset(alpha.GetImageInfo()->pixels, 7, 40);
    const Bytes bytes = WriteDocument(base.GetImageInfo(), {alpha.GetImageInfo(), plain.GetImageInfo()});

    LegacyQdiFile::ReadFile file(bytes);
    PSD::File psd;
    ASSERT_EQ(0, psd.Open(&file.file));
    PSD::HEADER_INFO header;
    psd.GetHeader(header);
    EXPECT_EQ(0, std::memcmp(header.signature, "8BPS", 4));
    // The base has format 0x04000001, and its fourth byte is stored as a fourth channel. The same
    // size and depth with format 1 gives three channels, as the loop at the end of this test
    // checks.
    EXPECT_EQ(4u, header.channels);
    EXPECT_EQ(21u, header.width);
    EXPECT_EQ(13u, header.height);
    EXPECT_EQ(3u, header.colorMode);
    ASSERT_EQ(2u, psd.GetLayerCount());
    for (uint32_t i = 0; i < 2; ++i)
    {
        PSD::LAYER_INFO info;
        ASSERT_EQ(0, psd.GetLayerInfo(info, i));
        EXPECT_EQ(std::string("Layer ") + std::to_string(i + 1), std::string(static_cast<const char *>(info.name)));
        EXPECT_EQ(0u, info.transparency);
        EXPECT_EQ(0, std::memcmp(info.blendKey, "norm", 4));
        // A 32-bit layer without alpha keeps its fourth byte as channel 3.
        EXPECT_EQ(4u, info.channelCount);
        // Channel id -1 is the PSD transparency channel and comes first in the record of the layer
        // with alpha. The layer of format 1 starts with colour channel 0.
        EXPECT_EQ(i == 0 ? -1 : 0, info.channels[0].id);
    }
    PSD::LAYER_INFO none;
    // Index 2 is one past the last of two layers and must give an error, not a stale record.
    EXPECT_EQ(1, psd.GetLayerInfo(none, 2));

    NGLImage merged, first, second;
    ASSERT_EQ(0, psd.ReadMergedImage(merged));
    EXPECT_TRUE(Pixels(merged.GetImageInfo(), 4) == Pixels(base.GetImageInfo(), 4));
    ASSERT_EQ(0, psd.ReadLayerImage(first, 0));
    EXPECT_EQ(0x04000001u, first.GetFormatType());
    EXPECT_TRUE(Pixels(first.GetImageInfo(), 4) == Pixels(alpha.GetImageInfo(), 4));
    ASSERT_EQ(0, psd.ReadLayerImage(second, 1));
    // The layer was written from format 1 but comes back as 0x04000001: the pixel bytes survive
    // the round trip, including the fourth, while the format type does not.
    EXPECT_EQ(0x04000001u, second.GetFormatType());
    EXPECT_TRUE(Pixels(second.GetImageInfo(), 4) == Pixels(plain.GetImageInfo(), 4));
    EXPECT_EQ(1, psd.ReadLayerImage(second, 2));

    // A grey document and a 32-bit base without alpha (three channels).
    for (NGLImage *image : {&grey, &plain})
    {
        const Bytes doc = WriteDocument(image->GetImageInfo(), {});
        LegacyQdiFile::ReadFile docFile(doc);
        PSD::File reread;
        ASSERT_EQ(0, reread.Open(&docFile.file));
        reread.GetHeader(header);
        EXPECT_EQ(image == &grey ? 1u : 3u, header.channels);
        EXPECT_EQ(0u, reread.GetLayerCount());
        NGLImage back;
        // Index -1 selects the merged image, so it works in a document whose layer count is 0.
        ASSERT_EQ(0, reread.ReadLayerImage(back, -1));
        // With format 1 as the base three channels are stored, so the fourth byte of a pixel has
        // no source in the file and is left out of the comparison.
        const uint32_t keep = image == &grey ? 1 : 3;
        EXPECT_TRUE(Pixels(back.GetImageInfo(), keep) == Pixels(image->GetImageInfo(), keep));
    }
}

TEST(PSDFileTest, PatchedLayerSections)
{
    NGLImage base, layer;
    Painted(base, 1, 6, 4, 24, 1);
    Painted(layer, 0x04000001, 6, 4, 32, 2);
    const Bytes bytes = WriteDocument(base.GetImageInfo(), {layer.GetImageInfo()});
    // Header 26, colour data length 4, resources 4 + 72, section length 4,
    // information length 4, count 2: the first record at 116.
    const size_t kCount = 114, kRecord = 116, kExtraLength = kRecord + 18 + 6 * 4 + 12;
    // These two checks guard the fixed offsets: 26 + 4 + 4 + 72 + 4 + 4 = 114 for the count. If
    // the writer changed the size of its resources, the patches below would land in other fields.
    // The extra data length follows the rectangle and channel count (18), four channel entries of
    // 6 bytes and 12 bytes of blend data: 116 + 18 + 24 + 12 = 170.
    ASSERT_EQ(72u, PSD::GetU32(bytes.data() + 30));
    ASSERT_EQ(1u, PSD::GetU16(bytes.data() + kCount));
    struct Case
    {
        const char *name;
        size_t offset;
        // The size is the width of the patched field in bytes, 2 or 4; 0 leaves the file as
        // written.
        uint32_t value, size;
        const char *open; // null: opens
        uint32_t layers;
        // The result expected from both ReadMergedImage and ReadLayerImage. It is not looked at
        // when Open is expected to fail. The 16-bit case opens and counts its layer, and is
        // refused when pixels are read.
        int merged;
    } cases[] = {
        {"as written", 0, 0, 0, nullptr, 1, 0},
        {"negative count", kCount, 0xFFFF, 2, nullptr, 1, 0},
        {"25 channels", kRecord + 16, 25, 2, "読み込みに失敗しました。", 0, 1},
        {"16-bit depth", 22, 16, 2, nullptr, 1, 1},
        {"extra data past the section", kExtraLength, 0xFFFFFFF0u, 4, "読み込みに失敗しました。", 0, 1},
        {"bad signature", 0, 0x38425058, 4, "ファイルシグネチャが一致しません。", 0, 1},
    };
    for (const Case &c : cases)
    {
        // A fresh copy for each case, so that patches do not add up.
        Bytes patched = bytes;
        if (c.size == 2)
            PSD::PutU16(patched.data() + c.offset, c.value);
        else if (c.size == 4)
            PSD::PutU32(patched.data() + c.offset, c.value);
        LegacyQdiFile::ReadFile file(patched);
        PSD::File psd;
        const NSLResult result = psd.Open(&file.file);
        if (c.open == nullptr)
        {
            ASSERT_EQ(0, result) << c.name;
        }
        else
        {
            EXPECT_STREQ(c.open, nslGetResultText(result)) << c.name;
            continue;
        }
        EXPECT_EQ(c.layers, psd.GetLayerCount()) << c.name;
        NGLImage merged, first;
        EXPECT_EQ(c.merged, psd.ReadMergedImage(merged)) << c.name;
        EXPECT_EQ(c.merged, psd.ReadLayerImage(first, 0)) << c.name;
        if (c.merged == 0)
        {
            EXPECT_TRUE(Pixels(first.GetImageInfo(), 4) == Pixels(layer.GetImageInfo(), 4)) << c.name;
        }
    }
}

// An additional block of a layer record, placed after the first record's
// name (whose length byte and characters take a multiple of 4 bytes when
// read; the writer pads only to an even count), with every enclosing length
// changed to match.
Bytes WithBlock(const Bytes &bytes, const char *key, const Bytes &body, uint32_t declared)
{
    const size_t kSection = 106, kInfo = 110, kExtraLength = 116 + 18 + 6 * 4 + 12;
    Bytes block = {'8', 'B', 'I', 'M'};
    block.insert(block.end(), key, key + 4);
    block.resize(12);
    // The declared length is written as given and may disagree with the body. The enclosing
    // lengths below follow the real size, so a false value stays confined to the block's own
    // header.
    PSD::PutU32(block.data() + 8, declared);
    block.insert(block.end(), body.begin(), body.end());
    Bytes out = bytes;
    const size_t start = kExtraLength + 4, end = start + PSD::GetU32(out.data() + kExtraLength);
    const size_t ranges = start + 4 + PSD::GetU32(out.data() + start);
    const size_t name = ranges + 4 + PSD::GetU32(out.data() + ranges);
    // The length byte counts too: "Layer 1" takes 1 + 7 = 8 bytes, and (7 + 1 + 3) & ~3 = 8.
    const size_t named = name + ((out[name] + 1u + 3u) & ~3u);
    out.erase(out.begin() + static_cast<ptrdiff_t>(named), out.begin() + static_cast<ptrdiff_t>(end));
    out.insert(out.begin() + static_cast<ptrdiff_t>(named), block.begin(), block.end());
    // Signed, since the new block may be shorter than the bytes it replaces. A "Clouds" block has
    // 12 bytes of header and 16 of body, 28 in total.
    const int64_t change = int64_t(block.size()) - int64_t(end - named);
    // The three lengths nest around the block, so they change by the same amount. They lie before
    // the insertion point, which keeps their offsets valid after the insert.
    for (size_t at : {kSection, kInfo, kExtraLength})
        PSD::PutU32(out.data() + at, static_cast<uint32_t>(PSD::GetU32(out.data() + at) + change));
    return out;
}

// The body of a "luni" block: the count, then UTF-16 big-endian units.
Bytes UnicodeName(const std::wstring &name, uint32_t count)
{
    // The count is independent of the text, so that a case can claim 1000 units and supply 6.
    // "Clouds" gives 4 + 6 * 2 = 16 bytes, the length declared for it below.
    Bytes body(4);
    PSD::PutU32(body.data(), count);
    for (wchar_t c : name)
    {
        body.push_back(static_cast<uint8_t>(c >> 8));
        body.push_back(static_cast<uint8_t>(c));
    }
    return body;
}

// Converting the expected name with CP_ACP at run time keeps the test independent of the machine's
// code page, even one that lacks these characters.
std::string Narrow(const wchar_t *text)
{
    char bytes[64] = {};
    WideCharToMultiByte(CP_ACP, 0, text, -1, bytes, sizeof(bytes), nullptr, nullptr);
    return bytes;
}

TEST(PSDFileTest, UnicodeLayerNames)
{
    NGLImage base, layer;
    Painted(base, 1, 6, 4, 24, 1);
    Painted(layer, 0x04000001, 6, 4, 32, 2);
    const Bytes bytes = WriteDocument(base.GetImageInfo(), {layer.GetImageInfo()});
    const Bytes clouds = UnicodeName(L"Clouds", 6);
    const Bytes section = WithBlock(bytes, "lsct", Bytes(4, 0), 4);
    struct Case
    {
        const char *name;
        Bytes file;
        const char *open; // null: opens
        std::string layerName;
    } cases[] = {
        {"the Unicode name replaces the short one", WithBlock(bytes, "luni", clouds, 16), nullptr, "Clouds"},
        {"found behind another block", WithBlock(section, "luni", clouds, 16), nullptr, "Clouds"},
        {"converted to the system's code page", WithBlock(bytes, "luni", UnicodeName(L"\u80cc\u666f", 2), 8), nullptr,
         Narrow(L"\u80cc\u666f")},
        {"a count beyond the block keeps the short name", WithBlock(bytes, "luni", UnicodeName(L"Clouds", 1000), 16),
         nullptr, "Layer 1"},
        {"a block beyond the record", WithBlock(bytes, "luni", clouds, 0x7FFFFFF0u), "読み込みに失敗しました。", ""},
    };
    for (const Case &c : cases)
    {
        // Adds the case name to failures reported from here to the end of the iteration.
        SCOPED_TRACE(c.name);
        LegacyQdiFile::ReadFile file(c.file);
        PSD::File psd;
        const NSLResult result = psd.Open(&file.file);
        if (c.open != nullptr)
        {
            EXPECT_STREQ(c.open, nslGetResultText(result));
            continue;
        }
        ASSERT_EQ(0, result);
        PSD::LAYER_INFO info;
        ASSERT_EQ(0, psd.GetLayerInfo(info, 0));
        EXPECT_EQ(c.layerName, std::string(static_cast<const char *>(info.name)));
        NGLImage first;
        ASSERT_EQ(0, psd.ReadLayerImage(first, 0));
        // The channel data follows the layer records, so the inserted block moves it. Equal pixels
        // show that the reader found it again by the changed lengths.
        EXPECT_TRUE(Pixels(first.GetImageInfo(), 4) == Pixels(layer.GetImageInfo(), 4));
    }
}

TEST(PSDFileTest, WritingErrorsAndPackBits)
{
    PSD::File psd;
    EXPECT_STREQ("ベース画像がありません", nslGetResultText(psd.BeginWrite(nullptr, nullptr)));
    EXPECT_STREQ("書き出しの準備が出来ていません", nslGetResultText(psd.EndWrite()));
    // Nothing has been begun here either, yet the missing image is what gets reported: the null
    // check comes before the check for a started document.
    EXPECT_STREQ("レイヤー画像がありません", nslGetResultText(psd.AddLayer(nullptr)));
    // Header 2 copies three bytes, -3 repeats one four times, -128 is
    // passed over, and output stops at the row.
    const uint8_t packed[] = {2, 1, 2, 3, 0xFD, 9, 0x80, 0x7F, 5, 6};
    uint8_t row[9] = {};
    // The last header, 0x7F, asks for 128 literal bytes, but 3 + 4 = 7 bytes are already out and
    // the row has room for 2, so 5 and 6 end it at 9.
    EXPECT_EQ(9u, PSD::File::UnpackBits(packed, sizeof(packed), row, 9));
    const uint8_t expected[9] = {1, 2, 3, 9, 9, 9, 9, 5, 6};
    EXPECT_EQ(0, std::memcmp(row, expected, 9));
    NStreamBuffer out;
    const uint8_t source[] = {4, 4, 4, 1, 2, 3, 3};
    PSD::File::PackBits(source, sizeof(source), out);
    uint8_t back[7] = {};
    // The packed form itself is not compared, which leaves the packer free in how it splits runs
    // and literals. The source mixes a run of three, two single bytes and a closing run of two.
    EXPECT_EQ(7u, PSD::File::UnpackBits(out.GetBufferAt(0, out.GetLength()), out.GetLength(), back, 7));
    EXPECT_EQ(0, std::memcmp(back, source, 7));
}

} // namespace
