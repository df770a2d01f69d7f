// Layered PSD files: the writer's files read back by the reader and by
// stb_image, hand-built files for run-length rows, masks, names and groups,
// refused and truncated files, a full disk, and the decoder.
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_psd_image_decoder.h"
#include "common/kovaragl/psd_file.h"

#include "image_test_support.h"
#include "psd_fixture_data.h"
#include "psd_test_support.h"

#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cstring>

using namespace KovaraGL;
using namespace psd_test;

namespace {

// A 32-bit image whose pixel (x, y) is the word f(x, y).
template <class F> void MakeImage(KGLImage &image, int32_t w, int32_t h, uint32_t format, F f)
{
    // The ASSERT macros return from the function they stand in, which therefore has to be void. A
    // failure here leaves MakeImage but not the calling test, which runs on and shows the first
    // failure in its report.
    ASSERT_EQ(image.CreateImage(w, h, format, 32, 0, 1, 0), 0);
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            // The word is stored in the machine's byte order and placed by the pitches the lock
            // reported, so the loop assumes neither packed rows nor a fixed pixel step.
            const uint32_t v = f(x, y);
            std::memcpy(p + y * info.pitchLine + x * info.pitchPixel, &v, 4);
        }
    image.UnlockBuffer(lockWrite);
}

// Each coordinate lands in a byte of its own, so swapped channels, rows or columns show up in a
// comparison. Pattern(2, 1) is 0x80201003: alpha 0x80, red 2 * 16, green 1 * 16, blue 2 + 1.
// Coordinates must stay below 16, or x * 16 spills into the alpha byte and y * 16 into red.
uint32_t Pattern(int32_t x, int32_t y) { return 0x80000000u | (x * 16u) << 16 | (y * 16u) << 8 | (x + y); }

// Writes a canvas of 8 x 6 with: a 3-channel layer, a group holding a
// hidden half-opaque 4-channel layer with a Japanese name, and the merged
// image.
Bytes WriteSample(KGLImage &rgb, KGLImage &argb, KGLImage &merged)
{
    MakeImage(rgb, 3, 2, formatRGB, [](int32_t x, int32_t y) { return Pattern(x, y) & 0xFFFFFFu; });
    MakeImage(argb, 5, 4, formatARGB, Pattern);
    // The merged image is fully opaque because stb_image takes a white matte out of partly
    // transparent PSD pixels, which would change the colours that the first test compares byte for
    // byte.
    MakeImage(merged, 8, 6, formatARGB, [](int32_t x, int32_t y) { return 0xFF000000u | Pattern(x, y); });
    KSystem::KSmartBuffer file;
    PSD::FileWriter writer;
    PSD::FileInfo info;
    info.width = 8;
    info.height = 6;
    info.countChannel = 4;
    // EXPECT is used from here on because ASSERT cannot return from a function that yields a
    // value.
    EXPECT_EQ(writer.Create(info, &file), 0);
    EXPECT_EQ(writer.AddLayer(L"背景", &rgb, 1, 2, PSD::MakeKey("norm"), 255, 0, 0, PSD::kindNormal,
                              PSD::MakeKey("norm")),
              0);
    // Layers are added from the bottom up, so the record that closes the group comes first, then
    // the group's content, and BeginGroup last. The first test reads the four records back in just
    // this order.
    EXPECT_EQ(writer.EndGroup(L"</Layer set>"), 0);
    EXPECT_EQ(writer.AddLayer(L"レイヤー1", &argb, -2, 3, PSD::MakeKey("mul "), 128, 0, 2, PSD::kindNormal,
                              PSD::MakeKey("norm")),
              0);
    EXPECT_EQ(writer.BeginGroup(L"グループ"), 0);
    // Pixel planes follow after all the layer records, and the merged image comes last.
    // WriteMergedImage also completes the lengths written earlier, so it belongs in every
    // sequence, even one that has no merged image to give.
    EXPECT_EQ(writer.WriteLayerImages(), 0);
    EXPECT_EQ(writer.WriteMergedImage(&merged), 0);
    return Contents(file);
}

uint32_t Pixel(KGLImageObject &image, int x, int y) { return kgl_test::LockedPixel(image, x, y); }

// The built file in the memory file, opened by the reader.
bool OpenBuilt(KSystem::KSmartBuffer &file, PSD::FileReader &reader, const FileSpec &spec)
{
    Fill(file, BuildPsd(spec));
    return reader.Open(&file, nullptr) == 0;
}

} // namespace

TEST(PsdFile, WrittenLayersReadBackWithTheirAttributesAndPixels)
{
    KGLImage rgb, argb, merged;
    const Bytes bytes = WriteSample(rgb, argb, merged);
    KSystem::KSmartBuffer file;
    Fill(file, bytes);
    PSD::FileReader reader;
    ASSERT_EQ(reader.Open(&file, nullptr), 0);
    ASSERT_EQ(reader.GetLayerCount(), 4u);
    EXPECT_EQ(reader.GetWidth(), 8u);
    EXPECT_EQ(reader.GetHeight(), 6u);

    // The transparency column is derived from the opacity given to AddLayer: 255 becomes 256 -
    // (255 + 1) = 0 and 128 becomes 256 - (128 + 1) = 127. The two group records have an empty
    // rectangle and yet count 4 channels.
    struct Expected
    {
        const wchar_t *name;
        int32_t x, y, w, h, kind;
        const char *key;
        uint32_t transparency, flags, channels;
    } const expected[] = {
        {L"背景", 1, 2, 3, 2, PSD::kindNormal, "norm", 0, 0, 3},
        {L"</Layer set>", 0, 0, 0, 0, PSD::kindEndOfGroup, "norm", 0, 0, 4},
        {L"レイヤー1", -2, 3, 5, 4, PSD::kindNormal, "mul ", 127, 2, 4},
        {L"グループ", 0, 0, 0, 0, PSD::kindGroup, "norm", 0, 0, 4},
    };
    for (uint32_t i = 0; i < 4; ++i)
    {
        SCOPED_TRACE(i);
        PSD::LayerInfo info;
        ASSERT_EQ(reader.GetLayerInfo(&info, i), 0);
        EXPECT_TRUE(info.name == expected[i].name);
        EXPECT_EQ(info.x, expected[i].x);
        EXPECT_EQ(info.y, expected[i].y);
        EXPECT_EQ(info.width, expected[i].w);
        EXPECT_EQ(info.height, expected[i].h);
        EXPECT_EQ(info.kind, expected[i].kind);
        // GetU32 turns the four characters into a number in the byte order of the file, the same
        // way a later test reads a length out of the written bytes.
        EXPECT_EQ(info.blendKey, PSD::GetU32(reinterpret_cast<const uint8_t *>(expected[i].key)));
        EXPECT_EQ(info.transparency, expected[i].transparency);
        EXPECT_EQ(info.flags, expected[i].flags);
        EXPECT_EQ(info.countChannel, expected[i].channels);
    }
    PSD::LayerInfo group;
    reader.GetLayerInfo(&group, 3);
    // BeginGroup was given only a name, so this key is the writer's own choice for a group, while
    // the blend key of the same record is "norm".
    EXPECT_EQ(group.sectionKey, PSD::MakeKey("pass"));
    PSD::LayerInfo none;
    // Valid indices run from 0 to 3; the first one past the end is reported with 1.
    EXPECT_EQ(reader.GetLayerInfo(&none, 4), 1);

    KGLImage layer;
    ASSERT_EQ(reader.ReadLayerImage(&layer, 0, nullptr), 0);
    EXPECT_EQ(layer.GetImageFormat(), static_cast<uint32_t>(formatRGB));
    // A three-channel layer carries no alpha, so the top byte of the word is left out of the
    // comparison.
    EXPECT_EQ(Pixel(layer, 2, 1) & 0xFFFFFFu, Pattern(2, 1) & 0xFFFFFFu);
    ASSERT_EQ(reader.ReadLayerImage(&layer, 2, nullptr), 0);
    // The flag marks colours that are not multiplied by alpha. The pixels below match the source
    // exactly, with alpha still 0x80, so the layer's opacity of 128 is reported in LayerInfo only
    // and is not worked into the image.
    EXPECT_EQ(layer.GetImageFormat(), static_cast<uint32_t>(formatARGB | formatFlagNoProductOfAlpha));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(Pixel(layer, x, y), Pattern(x, y)) << x << "," << y;
    // A group record has no pixels.
    EXPECT_EQ(reader.ReadLayerImage(&layer, 3, nullptr), 0);
    // The image still held the pixels of layer 2 before this read. A null buffer shows that
    // reading an empty record succeeds and also drops the earlier content.
    EXPECT_EQ(layer.GetImageBuffer(), nullptr);

    KGLImage read;
    // Index -1 stands for the merged image. Its last pixel (7, 5) is 0xFF70500C.
    ASSERT_EQ(reader.ReadLayerImage(&read, -1, nullptr), 0);
    EXPECT_EQ(Pixel(read, 7, 5), 0xFF000000u | Pattern(7, 5));

    // The peer decoder reads the merged image as it was given.
    int w = 0, h = 0, n = 0;
    // The final 4 asks stb_image for four bytes per pixel whatever the file holds, which the index
    // arithmetic below relies on.
    stbi_uc *p = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &n, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
        {
            const uint32_t v = 0xFF000000u | Pattern(x, y);
            // stb_image delivers bytes in the order red, green, blue, alpha, so each is compared
            // with its own part of the ARGB word.
            const stbi_uc *q = p + 4 * (y * 8 + x);
            ASSERT_EQ(q[0], (v >> 16) & 0xFF);
            ASSERT_EQ(q[1], (v >> 8) & 0xFF);
            ASSERT_EQ(q[2], v & 0xFF);
            ASSERT_EQ(q[3], 0xFF);
        }
    stbi_image_free(p);
}

TEST(PsdFile, OpacityBecomesTransparencyAndOpacityIsCappedWhenWritten)
{
    // The values sit on both sides of the steps in the formula: 127 is the last opacity with no
    // correction, 128 the first with one, and 400 lies above the cap.
    for (const uint32_t opacity : {0u, 127u, 128u, 255u, 400u})
    {
        KSystem::KSmartBuffer file;
        PSD::FileWriter writer;
        PSD::FileInfo info;
        info.width = info.height = 1;
        info.countChannel = 3;
        ASSERT_EQ(writer.Create(info, &file), 0);
        ASSERT_EQ(writer.AddLayer(L"a", nullptr, 0, 0, PSD::MakeKey("norm"), opacity, 0, 0, 0, 0), 0);
        ASSERT_EQ(writer.WriteLayerImages(), 0);
        // Without a merged image the lengths are still completed.
        EXPECT_EQ(writer.WriteMergedImage(nullptr), 1);
        // Writing has moved the file position, so the file is set back to its start before the
        // reader opens it.
        file.Seek(0, KSystem::KFileInterface::seekBegin);
        PSD::FileReader reader;
        ASSERT_EQ(reader.Open(&file, nullptr), 0);
        PSD::LayerInfo layer;
        ASSERT_EQ(reader.GetLayerInfo(&layer, 0), 0);
        const uint32_t o = opacity > 255 ? 255 : opacity;
        // Adding the top bit stretches 0..255 to 0..256, so that full opacity gives a transparency
        // of exactly 0. Opacity 0 gives 256, 127 gives 129, 128 gives 127, and both 255 and the
        // capped 400 give 0.
        EXPECT_EQ(layer.transparency, 256 - (o + (o >> 7))) << opacity;
    }
}

TEST(PsdFile, RunLengthRowsAreCutAtTheRowAndMinus128IsNoOperation)
{
    // One 4 x 2 grey layer: row 0 is a literal of 2 then a run of 5 (cut
    // to 2); row 1 holds -128 (skipped), then a run of 4 of 9.
    FileSpec spec;
    spec.mode = PSD::modeGrayScale;
    spec.channels = 1;
    LayerSpec layer;
    layer.bottom = 2;
    layer.right = 4;
    Channel c{0, {}};
    // Compression 1 selects run-length rows. The packed size of each row comes next, 5 bytes and 3
    // bytes, ahead of the data of both rows.
    U16(c.data, 1);
    U16(c.data, 5);
    U16(c.data, 3);
    // A header byte n from 0 up copies n + 1 literal bytes; a negative one repeats the next byte 1
    // - n times. So 0x01 copies 10 and 20, and 0xFC, which is -4, stands for five times 30.
    Append(c.data, {0x01, 10, 20, 0xFC, 30});
    // 0x80 takes up one byte and yields nothing. If it were taken as a run, it would swallow 0xFD
    // as its value; instead 0xFD, which is -3, gives four times 9.
    Append(c.data, {0x80, 0xFD, 9});
    layer.channels.push_back(c);
    spec.layers.push_back(layer);
    KSystem::KSmartBuffer file;
    PSD::FileReader reader;
    ASSERT_TRUE(OpenBuilt(file, reader, spec));
    KGLImage image;
    ASSERT_EQ(reader.ReadLayerImage(&image, 0, nullptr), 0);
    EXPECT_EQ(image.GetImageFormat(), static_cast<uint32_t>(formatGray));
    // Row 0 has room for only two of the five 30s. The other three must not run on into row 1,
    // which starts afresh with its own 9s.
    const uint8_t expected[2][4] = {{10, 20, 30, 30}, {9, 9, 9, 9}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(Pixel(image, x, y) & 0xFF, expected[y][x]) << x << "," << y;
}

TEST(PsdFile, UserMaskMultipliesTransparencyAndClearsOutsideByItsDefaultColour)
{
    // A 4 x 4 RGB layer at (10, 10), transparency 200, and a 2 x 2 user
    // mask of 128 at (11, 11).
    for (const uint32_t defaultColor : {0u, 255u})
    {
        SCOPED_TRACE(defaultColor);
        FileSpec spec;
        LayerSpec layer;
        layer.top = layer.left = 10;
        layer.bottom = layer.right = 14;
        // The second argument is the number of samples: 16 for the 4 x 4 layer, but 4 for the
        // mask, whose plane has the size of the mask's rectangle and not of the layer's.
        layer.channels = {RawChannel(0, 16, 1), RawChannel(1, 16, 2), RawChannel(2, 16, 3),
                          RawChannel(PSD::channelTransparency, 16, 200), RawChannel(PSD::channelUserMask, 4, 128)};
        // The rectangle is given as top, left, bottom, right in canvas coordinates, followed by
        // the default colour. With the layer at (10, 10) the mask covers layer pixels 1 and 2 in
        // both directions.
        layer.mask = {11, 11, 13, 13, static_cast<int32_t>(defaultColor)};
        spec.layers.push_back(layer);
        KSystem::KSmartBuffer file;
        PSD::FileReader reader;
        ASSERT_TRUE(OpenBuilt(file, reader, spec));
        PSD::LayerInfo info;
        ASSERT_EQ(reader.GetLayerInfo(&info, 0), 0);
        EXPECT_EQ(info.maskX, 11);
        EXPECT_EQ(info.maskWidth, 2);
        EXPECT_EQ(info.maskDefaultColor, defaultColor);
        KGLImage image;
        ASSERT_EQ(reader.ReadLayerImage(&image, 0, nullptr), 0);
        // The mask value is stretched like an opacity, 128 + (128 >> 7) = 129, so that 255 would
        // leave alpha unchanged. Here 129 * 200 = 25800, and shifted right by 8 that is 100.
        const uint32_t inside = (129u * 200u) >> 8;
        // Only alpha is scaled; the colours 1, 2, 3 come through as they were stored.
        EXPECT_EQ(Pixel(image, 1, 1), inside << 24 | 0x010203u);
        EXPECT_EQ(Pixel(image, 2, 2) >> 24, inside);
        // Pixels (0, 0) and (3, 1) lie outside the mask and take its default colour as their mask
        // value: 0 clears their alpha, and 255 keeps it at (256 * 200) >> 8 = 200.
        EXPECT_EQ(Pixel(image, 0, 0) >> 24, defaultColor == 0 ? 0u : 200u);
        EXPECT_EQ(Pixel(image, 3, 1) >> 24, defaultColor == 0 ? 0u : 200u);
    }
}

TEST(PsdFile, NamesAndKindsComeFromTheirBlocks)
{
    // The block holds a count of UTF-16 units, not of bytes, and then the units themselves: two
    // units for the two characters of the name.
    Bytes luni;
    U32(luni, 2);
    U16(luni, 0x65E5);
    U16(luni, 0x672C);
    // Builds the data of a section block: a 4-byte type, then a signature and a blend key. With a
    // null key the block ends after the type, a short form for which the reader has to report a
    // section key of 0.
    auto section = [](uint32_t type, const char *key) {
        Bytes b;
        U32(b, type);
        if (key != nullptr)
        {
            Text(b, "8BIM");
            Text(b, key);
        }
        return b;
    };
    // Types 1 and 2 both give a group, 3 gives the end of a group and 0 an ordinary layer. The
    // section key is reported whenever the block holds one, even for type 0.
    struct Case
    {
        Bytes blocks;
        const wchar_t *name;
        int32_t kind;
        uint32_t sectionKey;
    } const cases[] = {
        {Block("luni", luni), L"日本", PSD::kindNormal, 0},
        {{}, L"\x65e5\x672c\x8a9e", PSD::kindNormal, 0}, // the Shift-JIS name
        {Block("lsct", section(1, "pass")), L"\x65e5\x672c\x8a9e", PSD::kindGroup, PSD::MakeKey("pass")},
        {Block("lsct", section(2, "norm")), L"\x65e5\x672c\x8a9e", PSD::kindGroup, PSD::MakeKey("norm")},
        {Block("lsct", section(3, "diss")), L"\x65e5\x672c\x8a9e", PSD::kindEndOfGroup, PSD::MakeKey("diss")},
        {Block("lsct", section(3, nullptr)), L"\x65e5\x672c\x8a9e", PSD::kindEndOfGroup, 0},
        {Block("lsct", section(0, "norm")), L"\x65e5\x672c\x8a9e", PSD::kindNormal, PSD::MakeKey("norm")},
        {Block("lnsr", {'b', 'g', 'n', 'd'}), L"\x65e5\x672c\x8a9e", PSD::kindBackground, 0},
        {Block("lnsr", {'l', 's', 'e', 't'}), L"\x65e5\x672c\x8a9e", PSD::kindGroup, 0},
        // Unknown blocks are skipped; a foreign signature ends the list.
        {[&] {
             // The name block stands behind a block the reader has no use for, so it is found only
             // if the skip uses that block's length correctly.
             Bytes b = Block("lyid", {0, 0, 0, 1});
             Append(b, Block("luni", luni));
             return b;
         }(),
         L"日本", PSD::kindNormal, 0},
        {[&] {
             // The block is well formed apart from its signature and has a length of 0. A reader
             // that merely skipped it would reach the name block and report the two-character
             // name, not the Shift-JIS one.
             Bytes b = {'X', 'B', 'I', 'M', 'l', 'u', 'n', 'i', 0, 0, 0, 0};
             Append(b, Block("luni", luni));
             return b;
         }(),
         L"\x65e5\x672c\x8a9e", PSD::kindNormal, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        SCOPED_TRACE(i);
        FileSpec spec;
        LayerSpec layer;
        layer.channels = {RawChannel(0, 0, 0)};
        // These are three characters in Shift-JIS, whereas the Unicode block holds only the first
        // two, so the name found tells which of the two sources the reader used.
        layer.name = "\x93\xfa\x96\x7b\x8c\xea";
        layer.blocks = cases[i].blocks;
        spec.layers.push_back(layer);
        KSystem::KSmartBuffer file;
        PSD::FileReader reader;
        ASSERT_TRUE(OpenBuilt(file, reader, spec));
        PSD::LayerInfo info;
        ASSERT_EQ(reader.GetLayerInfo(&info, 0), 0);
        EXPECT_TRUE(info.name == cases[i].name);
        EXPECT_EQ(info.kind, cases[i].kind);
        EXPECT_EQ(info.sectionKey, cases[i].sectionKey);
    }
}

TEST(PsdFile, FormatsFollowTheModeAndTheChannels)
{
    struct Case
    {
        uint32_t mode, bits;
        std::vector<int16_t> ids;
        // A nonzero result means that the layer cannot be read as an image. The file itself still
        // opens, as 16-bit samples or a layer with no channels are refused only at the read.
        int result;
        uint32_t format;
        // Channels get 10, 20, 30, 40 in the order of their ids, so {0, 1, 2, -1} gives
        // 0x280A141E. With {0, -1} the one colour value 0x0A fills red, green and blue, and alpha
        // is 0x14. The indexed case keeps its 8-bit index and drops the alpha channel.
        uint32_t pixel; // pixel (0, 0) of channels 10, 20, 30, 40...
    } const cases[] = {
        {PSD::modeRGB, 8, {0, 1, 2}, 0, formatRGB, 0x0A141E},
        {PSD::modeRGB, 8, {0, 1, 2, -1}, 0, formatARGB | formatFlagNoProductOfAlpha, 0x280A141E},
        {PSD::modeGrayScale, 8, {0}, 0, formatGray, 10},
        {PSD::modeGrayScale, 8, {0, -1}, 0, formatARGB | formatFlagNoProductOfAlpha, 0x140A0A0A},
        {PSD::modeRGB, 8, {0, -1}, 0, formatARGB | formatFlagNoProductOfAlpha, 0x140A0A0A},
        {PSD::modeIndexed, 8, {0, -1}, 0, formatARGB | formatFlagPalette, 10},
        {PSD::modeRGB, 16, {0, 1, 2}, 1, 0, 0},
        {PSD::modeGrayScale, 16, {0}, 1, 0, 0},
        {PSD::modeRGB, 8, {}, 1, 0, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    {
        SCOPED_TRACE(i);
        FileSpec spec;
        spec.mode = cases[i].mode;
        spec.bits = cases[i].bits;
        LayerSpec layer;
        layer.bottom = layer.right = 2;
        uint8_t value = 10;
        for (int16_t id : cases[i].ids)
            layer.channels.push_back(RawChannel(id, 4, value)), value = static_cast<uint8_t>(value + 10);
        spec.layers.push_back(layer);
        KSystem::KSmartBuffer file;
        PSD::FileReader reader;
        ASSERT_TRUE(OpenBuilt(file, reader, spec));
        KGLImage image;
        ASSERT_EQ(reader.ReadLayerImage(&image, 0, nullptr), cases[i].result);
        if (cases[i].result != 0)
            continue;
        EXPECT_EQ(image.GetImageFormat(), cases[i].format);
        KGLImageInfo info;
        image.GetImageInfo(&info);
        // An 8-bit image has only one byte per pixel, so the rest of the word does not count. For
        // other depths the whole word is compared, which also demands a zero top byte from the
        // three-channel RGB case.
        const uint32_t mask = info.depth == 8 ? 0xFFu : 0xFFFFFFFFu;
        EXPECT_EQ(Pixel(image, 1, 1) & mask, cases[i].pixel);
    }
}

TEST(PsdFile, MergedImageWithoutLayersAndRunLengthPlanes)
{
    // 2 x 2, 3 channels, run-length: each plane row a run of 2.
    FileSpec spec;
    spec.width = spec.height = 2;
    Bytes merged;
    U16(merged, 1);
    // One size for each row of each plane, 3 planes * 2 rows = 6, and all of them stand before the
    // first packed row.
    for (int i = 0; i < 6; ++i)
        U16(merged, 2);
    // 0xFF is -1, a run of two. The rows come plane by plane: i / 2 is 0, 1, 2 for the pairs of
    // rows, which gives 0x10 for red, 0x20 for green and 0x30 for blue.
    for (int i = 0; i < 6; ++i)
        Append(merged, {0xFF, static_cast<uint8_t>(0x10 * (i / 2 + 1))});
    spec.merged = merged;
    KSystem::KSmartBuffer file;
    PSD::FileReader reader;
    ASSERT_TRUE(OpenBuilt(file, reader, spec));
    EXPECT_EQ(reader.GetLayerCount(), 0u);
    KGLImage image;
    ASSERT_EQ(reader.ReadMergedImage(&image), 0);
    EXPECT_EQ(Pixel(image, 1, 1) & 0xFFFFFFu, 0x102030u);

    // The decoder gives the merged image for such a file.
    KGLImage decoded;
    KGLPSDImageDecoder decoder;
    // The reader has already used this file, so the decoder needs it back at the start.
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    ASSERT_EQ(decoder.DecodeImage(&decoded, &file, 0), 0);
    EXPECT_EQ(Pixel(decoded, 0, 1) & 0xFFFFFFu, 0x102030u);
}

namespace {

// An image whose buffer is made but cannot be locked.
class UnlockableImage : public KGLImage
{
public:
    // CreateImage is inherited unchanged and still succeeds, so a read into this image gets as far
    // as the lock and has to report the failure there.
    uint8_t *LockBuffer(KGLImageInfo *, int, const KGLImageRect *) override { return nullptr; }
};

} // namespace

TEST(PsdFile, AnImageThatCannotBeLockedFailsTheRead)
{
    FileSpec spec;
    LayerSpec layer;
    layer.bottom = layer.right = 2;
    layer.channels = {RawChannel(0, 4, 1), RawChannel(1, 4, 2), RawChannel(2, 4, 3)};
    spec.layers.push_back(layer);
    KSystem::KSmartBuffer file;
    PSD::FileReader reader;
    ASSERT_TRUE(OpenBuilt(file, reader, spec));
    // 0 reads the layer and -1 the merged image, so both targets meet the failing lock.
    for (const int32_t index : {0, -1})
    {
        SCOPED_TRACE(index);
        UnlockableImage image;
        EXPECT_EQ(reader.ReadLayerImage(&image, index, nullptr), 1);
    }
    // A file of the merged image alone decodes through the same read.
    KSystem::KSmartBuffer merged;
    Fill(merged, BuildPsd(FileSpec()));
    KGLPSDImageDecoder decoder;
    UnlockableImage image;
    EXPECT_EQ(decoder.DecodeImage(&image, &merged, 0), 1);
}

TEST(PsdFile, EndlessStreamsAreRefusedAtTheCopyCap)
{
    kgl_test::ScopedStreamCopyCap cap(1u << 20);
    kgl_test::EndlessFile endless(64u << 20);
    PSD::FileReader reader;
    EXPECT_EQ(reader.Open(&endless, nullptr), 1);
    // The reader may take up to 64 KiB beyond the cap of 1 MiB, 1114112 bytes in all, before it
    // gives up. Checking the count shows that it stopped because of the cap and did not first
    // drain the stream.
    EXPECT_LE(endless.m_delivered, (1u << 20) + (64u << 10));
}

TEST(PsdFile, BadFilesAreRefused)
{
    // Builds a valid 2 x 2 RGB file, with one change made to the description before it is turned
    // into bytes. Each case thus differs from a readable file in a single respect.
    auto oneLayer = [](auto change) {
        FileSpec spec;
        LayerSpec layer;
        layer.bottom = layer.right = 2;
        layer.channels = {RawChannel(0, 4, 1), RawChannel(1, 4, 2), RawChannel(2, 4, 3)};
        change(spec, layer);
        spec.layers.push_back(layer);
        return BuildPsd(spec);
    };
    struct Case
    {
        const char *what;
        Bytes bytes;
        // When false, Open itself has to refuse the file. When true, Open has to succeed and the
        // read has to fail; a change that moves a check from one stage to the other needs this
        // value changed too.
        bool opens; // refused when its layer (0) or merged image is read
    } cases[] = {
        {"25 channels", oneLayer([](FileSpec &, LayerSpec &l) { l.channels.resize(25, RawChannel(0, 4, 0)); }), false},
        {"inverted rectangle", oneLayer([](FileSpec &, LayerSpec &l) { l.right = -1; }), false},
        {"side past the limit", oneLayer([](FileSpec &, LayerSpec &l) { l.bottom = 16385; }), false},
        {"huge left and right", oneLayer([](FileSpec &, LayerSpec &l) {
             // The true width is 4294967295, which does not fit in 32 signed bits; wrapped around,
             // the difference would be -1. The refusal must not depend on computing it in that
             // type.
             l.left = INT32_MIN;
             l.right = INT32_MAX;
         }),
         false},
        {"inverted mask", oneLayer([](FileSpec &, LayerSpec &l) { l.mask = {5, 5, 0, 0, 0}; }), false},
        // Mask data of 12 bytes keep top, left and bottom; the right edge
        // reads as 0, left of the left edge.  A run-length user mask row of
        // that width must not be unpacked.
        {"mask data cut before the right edge", oneLayer([](FileSpec &, LayerSpec &l) {
             l.mask = {0, 1, 1, 1, 0};
             l.maskLength = 12;
             Channel mask{PSD::channelUserMask, {}};
             // Marks the plane as run-length and gives one row size of 0, to match a mask of
             // height 1 - 0 = 1.
             U16(mask.data, 1);
             U16(mask.data, 0);
             l.channels.push_back(mask);
         }),
         false},
        {"mask data of 4 bytes below a top edge", oneLayer([](FileSpec &, LayerSpec &l) {
             // Four bytes hold only the top edge. The bottom then reads as 0, which lies above the
             // top at 3, so the height would be -3.
             l.mask = {3, 0, 0, 0, 0};
             l.maskLength = 4;
         }),
         false},
        {"channel longer than the file", [&] {
             // The first channel's data length, after the header, the three
             // lengths, the layer count, the rectangle and the channel count.
             Bytes b = oneLayer([](FileSpec &, LayerSpec &) {});
             // The last 2 steps over the channel id, so this is byte 64, the high byte of a
             // big-endian length. The length of 6, two bytes of compression and four samples,
             // becomes 0x7F000006.
             b[26 + 4 + 4 + 4 + 4 + 2 + 16 + 2 + 2] = 0x7F;
             return b;
         }(),
         true},
        {"unknown compression", oneLayer([](FileSpec &, LayerSpec &l) { l.channels[0].data[1] = 2; }), true},
        {"zip compression", oneLayer([](FileSpec &, LayerSpec &l) { l.channels[0].data[1] = 3; }), true},
        {"few bytes for a large layer", oneLayer([](FileSpec &, LayerSpec &l) {
             // 16384 is the largest side allowed, so the rectangle passes. Each channel has only 2
             // + 32768 bytes, the compression and a size of 0 for each row, against more than 268
             // million pixels; the read has to fail on such data.
             l.bottom = l.right = 16384;
             for (Channel &c : l.channels)
             {
                 c.data.clear();
                 U16(c.data, 1);
                 c.data.insert(c.data.end(), 2 * 16384, 0);
             }
         }),
         true},
        {"merged image of no width", [] {
             FileSpec spec;
             spec.width = 0;
             return BuildPsd(spec);
         }(),
         true},
        {"merged image past the limit", [] {
             FileSpec spec;
             // One more than the largest side. Unlike a layer's rectangle, the canvas size is
             // checked when the merged image is read, not by Open.
             spec.width = 16385;
             spec.height = 1;
             return BuildPsd(spec);
         }(),
         true},
        {"merged planes missing", [] {
             FileSpec spec;
             // Compression 0 means raw planes, followed by a single sample byte, too little for
             // the three planes.
             spec.merged = {0, 0, 1};
             return BuildPsd(spec);
         }(),
         true},
    };
    for (Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        KSystem::KSmartBuffer file;
        Fill(file, c.bytes);
        PSD::FileReader reader;
        KGLImage image;
        if (!c.opens)
        {
            EXPECT_EQ(reader.Open(&file, nullptr), 1);
            continue;
        }
        ASSERT_EQ(reader.Open(&file, nullptr), 0);
        // Files without layers are the merged-image cases, so they are read with index -1.
        EXPECT_EQ(reader.ReadLayerImage(&image, reader.GetLayerCount() != 0 ? 0 : -1, nullptr), 1);
    }
    Bytes bad = oneLayer([](FileSpec &, LayerSpec &) {});
    bad[0] = 'X';
    KSystem::KSmartBuffer file;
    Fill(file, bad);
    PSD::FileReader reader;
    EXPECT_EQ(reader.Open(&file, nullptr), 1);
}

TEST(PsdFile, EveryTruncationIsRefusedOrReadsWithoutFault)
{
    KGLImage rgb, argb, merged;
    const Bytes bytes = WriteSample(rgb, argb, merged);
    // The complete file is left out, since it would read without a failure. The merged image comes
    // last in the file, so even the longest prefix lacks at least one of its bytes.
    for (size_t cut = 0; cut < bytes.size(); ++cut)
    {
        KSystem::KSmartBuffer file;
        Fill(file, Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(cut)));
        PSD::FileReader reader;
        if (reader.Open(&file, nullptr) != 0)
            continue;
        // Whatever opens must fail on the missing pixels, never read past.
        int failures = 0;
        // The cast keeps the comparison signed. Against an unsigned count, -1 would become the
        // largest value and the loop would not run at all.
        for (int32_t i = -1; i < static_cast<int32_t>(reader.GetLayerCount()); ++i)
        {
            KGLImage image;
            failures += reader.ReadLayerImage(&image, i, nullptr);
        }
        ASSERT_GT(failures, 0) << cut;
    }
}

TEST(PsdFile, EveryShortWriteIsReported)
{
    KGLImage rgb, argb, merged;
    // These bytes come from WriteSample, so the calls below must write just as many. If they wrote
    // fewer, the largest capacities would be enough and the test would fail without a fault in the
    // writer.
    const size_t full = WriteSample(rgb, argb, merged).size();
    for (uint64_t capacity = 0; capacity < full; ++capacity)
    {
        FullDiskFile file(capacity);
        PSD::FileWriter writer;
        PSD::FileInfo info;
        info.width = 8;
        info.height = 6;
        info.countChannel = 4;
        // Results are added up instead of stopping at the first failure, because the disk may fill
        // during any of the calls. The later calls also run on a file that has already failed.
        int failures = writer.Create(info, &file);
        failures += writer.AddLayer(L"背景", &rgb, 1, 2, PSD::MakeKey("norm"), 255, 0, 0, 0, 0);
        failures += writer.EndGroup(L"</Layer set>");
        failures += writer.AddLayer(L"レイヤー1", &argb, -2, 3, PSD::MakeKey("mul "), 128, 0, 2, 0, 0);
        failures += writer.BeginGroup(L"グループ");
        failures += writer.WriteLayerImages();
        failures += writer.WriteMergedImage(&merged);
        ASSERT_GT(failures, 0) << capacity;
    }
}

TEST(PsdFile, WriterKeepsTheFileWholeForImagesItCannotUse)
{
    // An image that cannot be locked gets zero planes of the promised
    // length; a merged image of the wrong size is refused but the lengths
    // are completed.
    struct Unlockable : KGLImage
    {
        uint8_t *LockBuffer(KGLImageInfo *, int, const KGLImageRect *) override { return nullptr; }
    };
    Unlockable locked;
    ASSERT_EQ(locked.CreateImage(3, 3, formatARGB, 32, 0, 1, 0), 0);
    KGLImage small;
    ASSERT_EQ(small.CreateImage(2, 2, formatARGB, 32, 0, 1, 0), 0);
    KSystem::KSmartBuffer file;
    PSD::FileWriter writer;
    PSD::FileInfo info;
    info.width = info.height = 4;
    info.countChannel = 3;
    ASSERT_EQ(writer.Create(info, &file), 0);
    // Adding the layer succeeds although its pixels cannot be reached: the record with its 3 x 3
    // size is promised here, and the planes are written only by WriteLayerImages.
    ASSERT_EQ(writer.AddLayer(L"x", &locked, 0, 0, PSD::MakeKey("norm"), 255, 0, 0, 0, 0), 0);
    ASSERT_EQ(writer.AddLayer(L"y", nullptr, 0, 0, PSD::MakeKey("norm"), 255, 0, 0, 0, 0), 0);
    ASSERT_EQ(writer.WriteLayerImages(), 0);
    EXPECT_EQ(writer.WriteMergedImage(&small), 1);
    file.Seek(0, KSystem::KFileInterface::seekBegin);
    PSD::FileReader reader;
    ASSERT_EQ(reader.Open(&file, nullptr), 0);
    ASSERT_EQ(reader.GetLayerCount(), 2u);
    KGLImage image;
    ASSERT_EQ(reader.ReadLayerImage(&image, 0, nullptr), 0);
    // All four planes were filled with zeros, so alpha is 0 as well.
    EXPECT_EQ(Pixel(image, 2, 2), 0u);
    ASSERT_EQ(reader.ReadLayerImage(&image, 1, nullptr), 0);
    PSD::LayerInfo y;
    ASSERT_EQ(reader.GetLayerInfo(&y, 1), 0);
    EXPECT_TRUE(y.name == L"y");
    // The layer-and-mask length leads exactly to the end of the file.
    const Bytes bytes = Contents(file);
    // The header takes 26 bytes, and the two sections after it are empty, with only their 4-byte
    // lengths. The layer-and-mask length therefore stands at byte 34.
    const uint32_t at = 26 + 4 + 4;
    const uint32_t length = PSD::GetU32(bytes.data() + at);
    // The length does not count its own 4 bytes. Equality also shows that the refused merged image
    // left no bytes behind the layers.
    EXPECT_EQ(at + 4 + length, bytes.size());
}

class PsdDecoder : public ::testing::Test
{
protected:
    // The registry is filled before each test and released after it; the lookups by extension and
    // MIME type and the walk in ReadImage depend on it.
    void SetUp() override { KGLImageDecoderManager::Initialize(); }
    void TearDown() override { KGLImageDecoderManager::Release(); }
};

TEST_F(PsdDecoder, LayersBecomeFramesAndTheLimitKeepsTheBottomOnes)
{
    FileSpec spec;
    spec.width = spec.height = 4;
    for (int i = 0; i < 5; ++i)
    {
        LayerSpec layer;
        // The one-pixel layers sit on the diagonal at 0, 1, 2, 0, 1, so pixel (3, 3) is not
        // covered by any of them.
        layer.top = layer.left = i % 3;
        layer.bottom = layer.right = layer.top + 1;
        layer.channels = {RawChannel(0, 1, static_cast<uint8_t>(i + 1)), RawChannel(1, 1, 0), RawChannel(2, 1, 0),
                          RawChannel(-1, 1, 255)};
        spec.layers.push_back(layer);
    }
    const Bytes bytes = BuildPsd(spec);
    KGLImageDecoderInterface *pDecoder = KGLImageDecoderManager::GetDecoderForExtension(L"PSD");
    ASSERT_NE(pDecoder, nullptr);
    EXPECT_STREQ(pDecoder->GetClassName(), "KovaraGL::KGLPSDImageDecoder");
    EXPECT_EQ(KGLImageDecoderManager::GetDecoderForMIMEType(L"image/x-photoshop"), pDecoder);

    struct Case
    {
        // A limit of 0 means no limit, and one above the layer count changes nothing. The times
        // follow from 33 milliseconds per frame: 5 * 33 = 165 and 2 * 33 = 66.
        uint32_t limit, frames;
        int64_t msec;
    } const cases[] = {{0, 5, 165}, {2, 2, 66}, {9, 5, 165}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.limit);
        KSystem::KSmartBuffer file;
        Fill(file, bytes);
        KGLImage image;
        ASSERT_EQ(pDecoder->DecodeImage(&image, &file, c.limit), 0);
        EXPECT_EQ(image.GetFrameCount(), c.frames);
        EXPECT_EQ(image.GetTotalTime(), c.msec);
        EXPECT_EQ(image.GetWidth(), 4);
        for (uint32_t i = 0; i < c.frames; ++i)
        {
            image.SelectFrame(static_cast<int32_t>(i), 0);
            const int at = static_cast<int>(i % 3);
            // Frame i shows layer i alone, recognised by its red of i + 1, on a transparent frame
            // of canvas size. With a limit of 2 these are therefore layers 0 and 1, the lowest in
            // the file.
            EXPECT_EQ(Pixel(image, at, at), 0xFF000000u | (i + 1) << 16) << i;
            EXPECT_EQ(Pixel(image, 3, 3), 0u) << i;
        }
    }

    // From a stream that cannot seek: by the decoder itself, and through the
    // registry's try-all walk.
    kgl_test::ForwardFile forward(bytes);
    KGLImage image;
    ASSERT_EQ(pDecoder->DecodeImage(&image, &forward, 2), 0);
    EXPECT_EQ(image.GetFrameCount(), 2u);
    // The first stream has been read and cannot go back, so the second attempt needs a new one.
    kgl_test::ForwardFile again(bytes);
    ASSERT_EQ(image.ReadImage(&again, nullptr), 0);
    // The image held two frames from the decode before; five, not seven, shows that reading
    // replaces the earlier frames.
    EXPECT_EQ(image.GetFrameCount(), 5u);
}

TEST_F(PsdDecoder, TheMostLayersAFileCountsDecodeAsFrames)
{
    // 32767 one-pixel layers, each with its own red: every frame finds its
    // layer's data after the data of all layers below it.
    FileSpec spec;
    spec.width = spec.height = 1;
    LayerSpec layer;
    layer.bottom = layer.right = 1;
    // The layer count is a signed 16-bit number in the file, which makes 32767 the largest it can
    // hold.
    spec.layers.assign(32767, layer);
    for (size_t i = 0; i < spec.layers.size(); ++i)
        spec.layers[i].channels = {RawChannel(0, 1, static_cast<uint8_t>(i * 7)), RawChannel(1, 1, 0),
                                   RawChannel(2, 1, 0), RawChannel(-1, 1, 255)};
    KSystem::KSmartBuffer file;
    Fill(file, BuildPsd(spec));
    KGLPSDImageDecoder decoder;
    KGLImage image;
    ASSERT_EQ(decoder.DecodeImage(&image, &file, 0), 0);
    ASSERT_EQ(image.GetFrameCount(), 32767u);
    for (const uint32_t i : {0u, 1u, 16384u, 32766u})
    {
        image.SelectFrame(static_cast<int32_t>(i), 0);
        EXPECT_EQ(Pixel(image, 0, 0), 0xFF000000u | static_cast<uint32_t>(static_cast<uint8_t>(i * 7)) << 16) << i;
    }
}

TEST(PsdFile, PeerWrittenFilesReadToTheirSourceLayers)
{
    struct Fixture
    {
        const char *what;
        const uint8_t *bytes;
        size_t size;
        bool grey;
    } const fixtures[] = {
        {"run-length RGB", psd_fixture::kRunLengthRGB, sizeof psd_fixture::kRunLengthRGB, false},
        {"raw grey", psd_fixture::kRawGrey, sizeof psd_fixture::kRawGrey, true},
    };
    for (const Fixture &f : fixtures)
    {
        SCOPED_TRACE(f.what);
        KSystem::KSmartBuffer file;
        Fill(file, Bytes(f.bytes, f.bytes + f.size));
        PSD::FileReader reader;
        ASSERT_EQ(reader.Open(&file, nullptr), 0);
        ASSERT_EQ(reader.GetLayerCount(), 2u);
        for (uint32_t i = 0; i < 2; ++i)
        {
            const psd_fixture::SourceLayer &source = psd_fixture::kLayers[i];
            SCOPED_TRACE(source.name);
            PSD::LayerInfo info;
            ASSERT_EQ(reader.GetLayerInfo(&info, i), 0);
            EXPECT_TRUE(info.name == KSystem::KString(source.name));
            EXPECT_EQ(info.x, source.x);
            EXPECT_EQ(info.y, source.y);
            // The sizes are asserted, not just expected, because the loops below take their bounds
            // from the source and would otherwise address pixels the image does not have.
            ASSERT_EQ(info.width, source.w);
            ASSERT_EQ(info.height, source.h);
            KGLImage image;
            ASSERT_EQ(reader.ReadLayerImage(&image, static_cast<int32_t>(i), nullptr), 0);
            EXPECT_EQ(image.GetImageFormat(), static_cast<uint32_t>(formatARGB | formatFlagNoProductOfAlpha));
            // A grey file holds less than the colour source, so it has its own expected pixels.
            // Both tables use four bytes per pixel and share the comparison below.
            const uint8_t *expected = f.grey ? source.grey : source.rgba;
            for (int y = 0; y < source.h; ++y)
                for (int x = 0; x < source.w; ++x)
                {
                    const uint8_t *e = expected + 4 * (y * source.w + x);
                    // The source bytes stand in the order red, green, blue, alpha; 1, 2, 3, 4
                    // gives the word 0x04010203. Alpha is cast first because a byte of 0x80 or
                    // more, promoted to int, would overflow when shifted by 24.
                    const uint32_t word = static_cast<uint32_t>(e[3]) << 24 | e[0] << 16 | e[1] << 8 | e[2];
                    ASSERT_EQ(Pixel(image, x, y), word) << x << "," << y;
                }
        }
        KGLImage merged;
        EXPECT_EQ(reader.ReadMergedImage(&merged), 0);
        EXPECT_EQ(merged.GetWidth(), 9);
    }

    // Zlib-compressed planes are not read.
    KSystem::KSmartBuffer file;
    Fill(file, Bytes(psd_fixture::kZip, psd_fixture::kZip + sizeof psd_fixture::kZip));
    PSD::FileReader reader;
    // Compression is looked at only when pixels are read, so the file opens and counts its layers
    // as usual, and the failure comes from ReadLayerImage.
    ASSERT_EQ(reader.Open(&file, nullptr), 0);
    ASSERT_EQ(reader.GetLayerCount(), 2u);
    KGLImage image;
    EXPECT_EQ(reader.ReadLayerImage(&image, 0, nullptr), 1);
}
