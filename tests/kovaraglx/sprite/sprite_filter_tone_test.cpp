// The tone filter: tone-table files, strength, the generators' tables,
// scaling and sums, grey and YUV modes, and its saved body.
#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_file_interface.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovaragl/kgl_image_filter.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter_tone.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/sprite_filter_reference.h"
#include "tests/support/test_isolation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;

namespace {

struct Chunk
{
    // Borrowed, not copied: the callers here pass string literals, which outlive the chunk.
    const char *pszId;
    std::vector<uint8_t> data;
};

// A tone-table file of the chunks, written with the chunk-file writer.
std::vector<uint8_t> ToneFile(const std::vector<Chunk> &chunks)
{
    KSystem::KSmartBuffer buffer;
    {
        // The inner scope ends the writer's life before the buffer is read, and Close is checked
        // first so that the bytes taken below are a complete file.
        KSystem::KChunkFile file;
        KSystem::KChunkFile::FILE_HEADER header;
        KSystem::KChunkFile::MakeFileHeader(&header, 1, "tone table");
        EXPECT_EQ(file.Open(&buffer, false, KSystem::KFileDomainInterface::domainWrite, &header), 0);
        for (const Chunk &chunk : chunks)
        {
            EXPECT_EQ(file.Descend(chunk.pszId), 0);
            // An empty chunk is still opened and closed, so it appears in the file with no data.
            if (!chunk.data.empty())
            {
                EXPECT_EQ(file.Write(chunk.data.data(), (uint32_t)chunk.data.size()), chunk.data.size());
            }
            EXPECT_EQ(file.Ascend(), 0);
        }
        EXPECT_EQ(file.Close(), 0);
    }
    std::vector<uint8_t> bytes((size_t)buffer.GetLength());
    buffer.ReadAt(0, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// No entry maps to itself, since i = 255 - i has no whole solution, so a table that was not
// applied shows at any value. Example: 10 becomes 245.
std::vector<uint8_t> Inverted()
{
    std::vector<uint8_t> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = (uint8_t)(255 - i);
    return table;
}

// Low byte first, as the info chunk stores its flags: 8 becomes 8, 0, 0, 0.
std::vector<uint8_t> Word(uint32_t n)
{
    return {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
}

// A snapshot: the four tables and the flags are copied out on construction, so it keeps its
// contents when the filter changes later.
struct Tables
{
    uint8_t red[256], green[256], blue[256], alpha[256];
    uint32_t flags;
    explicit Tables(const KGLSpriteFilterTone &filter) { flags = filter.GetToneTables(red, green, blue, alpha); }
};

bool IsIdentity(const uint8_t *p)
{
    for (int i = 0; i < 256; ++i)
        if (p[i] != i)
            return false;
    return true;
}

// An ARGB image of raw words.
struct RawImage
{
    KGLImage image;
    int32_t width;
    // Words are laid out row by row: with a width of 16, word 17 lands at x 1, y 1. At uses the
    // same order, so an index means the same pixel on both sides.
    RawImage(const uint32_t *pWords, int32_t w, int32_t h) : width(w)
    {
        EXPECT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
        for (int32_t i = 0; i < w * h; ++i)
            EXPECT_EQ(image.SetPixel(i % w, i / w, &pWords[i]), 0);
    }
    uint32_t At(int32_t i)
    {
        uint32_t v = 0;
        image.GetPixel(&v, i % width, i / width);
        return v;
    }
};

// Shift 24 selects alpha, 16 red, 8 green and 0 blue.
uint32_t Channel(uint32_t argb, int shift)
{
    return (argb >> shift) & 0xFF;
}

} // namespace

TEST(SpriteFilterTone, ToneFileTablesAndGreyFirst)
{
    const uint32_t pixels[4] = {0xFF102030, 0x80FF8000, 0x00000000, 0xFFFFFFFF};
    for (bool bGrey : {false, true})
    {
        // The chunk named other stands for an id the filter does not know. It must be skipped
        // without disturbing the tables or the chunk after it.
        std::vector<Chunk> chunks = {{"red", Inverted()}, {"other", {1, 2, 3}}};
        if (bGrey)
            chunks.push_back({"info", Word(KGLSpriteFilterTone::toneGrayFirst)});
        const std::vector<uint8_t> bytes = ToneFile(chunks);
        FixedStream stream(bytes);
        KGLSpriteFilterTone filter;
        ASSERT_EQ(filter.ReadToneFile(&stream), 0);
        Tables tables(filter);
        EXPECT_EQ(tables.flags, bGrey ? KGLSpriteFilterTone::toneGrayFirst : 0u);
        EXPECT_TRUE(IsIdentity(tables.green) && IsIdentity(tables.blue) && IsIdentity(tables.alpha));
        EXPECT_EQ(std::vector<uint8_t>(tables.red, tables.red + 256), Inverted());

        RawImage image(pixels, 4, 1);
        // Value 1 is the strength here, and 256 applies the tables in full.
        filter.SetFilterParameters(256, 0);
        filter.ApplyFilter(nullptr, &image.image);
        for (int i = 0; i < 4; ++i)
        {
            const uint32_t p = pixels[i], q = image.At(i);
            // The weights add up to 256, so white stays 255. The first pixel gives (75*16 + 149*32
            // + 32*48) >> 8 = 29. With grey first, its green and blue become 29 and its red,
            // inverted afterwards, 226; without it the red is 255 - 16 = 239. Alpha is kept in
            // both cases.
            const uint32_t grey = (75 * Channel(p, 16) + 149 * Channel(p, 8) + 32 * Channel(p, 0)) >> 8;
            const uint32_t g = bGrey ? grey : Channel(p, 8), b = bGrey ? grey : Channel(p, 0);
            const uint32_t r = 255 - (bGrey ? grey : Channel(p, 16));
            EXPECT_EQ(q, (p & 0xFF000000) | (r << 16) | (g << 8) | b) << i << " grey " << bGrey;
        }
    }
}

TEST(SpriteFilterTone, DamagedAndForeignFiles)
{
    // Short chunks leave their table (or the flags) as they were reset,
    // and the file still reads; the chunk after a short one is taken.
    std::vector<uint8_t> green(256, 7);
    // Red has 10 of its 256 bytes, info 2 of its 4 and alpha is a single byte short. Only green is
    // complete.
    const std::vector<uint8_t> bytes = ToneFile({{"red", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                                                 {"info", {8, 0}},
                                                 {"green", green},
                                                 {"alpha", std::vector<uint8_t>(255, 9)}});
    KGLSpriteFilterTone filter;
    // Fills the filter with tables and flags that are not the defaults. Without this, the
    // identities and the 0 flags checked below would prove nothing about the reset.
    filter.MakeToneTables(10, 10, 10, 10, toneAdditional, 2);
    FixedStream stream(bytes);
    ASSERT_EQ(filter.ReadToneFile(&stream), 0);
    Tables tables(filter);
    EXPECT_TRUE(IsIdentity(tables.red));
    EXPECT_TRUE(IsIdentity(tables.blue));
    EXPECT_TRUE(IsIdentity(tables.alpha));
    EXPECT_EQ(std::vector<uint8_t>(tables.green, tables.green + 256), green);
    EXPECT_EQ(tables.flags, 0u);

    // A chunk cut off by the end of the file: what came before stays.
    std::vector<uint8_t> cut = ToneFile({{"green", green}, {"red", Inverted()}});
    // Red is written last and holds 256 bytes, so dropping 100 cuts into it and leaves green
    // whole. The part that remains begins 255, 254, so an identity red shows that it was not
    // copied in.
    cut.resize(cut.size() - 100);
    FixedStream cutStream(cut);
    ASSERT_EQ(filter.ReadToneFile(&cutStream), 0);
    const Tables afterCut(filter);
    EXPECT_EQ(std::vector<uint8_t>(afterCut.green, afterCut.green + 256), green);
    EXPECT_TRUE(IsIdentity(afterCut.red));

    // Not a chunk file: 1 and nothing changes.
    filter.MakeToneTables(5, 5, 5, 5, toneAdditional, 2);
    const std::vector<uint8_t> junk(200, 0x41);
    FixedStream junkStream(junk);
    EXPECT_EQ(filter.ReadToneFile(&junkStream), 1);
    EXPECT_EQ(Tables(filter).red[0], 5);
    EXPECT_EQ(Tables(filter).flags, 2u);
    EXPECT_EQ(filter.ReadToneFile(nullptr), 1);
}

TEST(SpriteFilterTone, LoadToneFileOpensThePath)
{
    const std::wstring path = nolvix_test::PrivateTempFolder() + L"sprite_filter_tone.tbl";
    const std::vector<uint8_t> bytes = ToneFile({{"blue", Inverted()}});
    {
        std::unique_ptr<KSystem::KFileInterface> pFile(
            KSystem::OpenFile(path.c_str(), KSystem::KFileOpener::openWrite | KSystem::KFileOpener::openCreate));
        ASSERT_NE(pFile, nullptr);
        ASSERT_EQ(pFile->Write(bytes.data(), (uint32_t)bytes.size()), bytes.size());
    }
    KGLSpriteFilterTone filter;
    ASSERT_EQ(filter.LoadToneFile(path.c_str()), 0);
    EXPECT_EQ(Tables(filter).blue[0], 255);
    EXPECT_EQ(filter.LoadToneFile((path + L".missing").c_str()), 1);
    // The inverted blue from the earlier load is still there: a path that cannot be opened must
    // fail before the tables are reset.
    EXPECT_EQ(Tables(filter).blue[0], 255);
}

TEST(SpriteFilterTone, StrengthBlendsWithTheIdentity)
{
    std::vector<uint32_t> ramp(256);
    for (uint32_t i = 0; i < 256; ++i)
        ramp[i] = (i << 24) | (i << 16) | ((255 - i) << 8) | (i / 2);
    const std::vector<uint8_t> inverted = Inverted();
    struct Case
    {
        int32_t value1;
        uint32_t s;
    };
    // The strength is value 1 held to 0 to 256: -5 acts as 0 and 1000 as 256.
    for (const Case &c : {Case{0, 0}, Case{-5, 0}, Case{128, 128}, Case{256, 256}, Case{1000, 256}})
    {
        KGLSpriteFilterTone filter;
        filter.SetToneTables(inverted.data(), inverted.data(), inverted.data(), inverted.data(), 0);
        filter.SetFilterParameters(c.value1, 0);
        RawImage image(ramp.data(), 256, 1);
        filter.ApplyFilter(nullptr, &image.image);
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t expected = 0;
            for (int shift = 0; shift < 32; shift += 8)
            {
                const uint32_t v = Channel(ramp[i], shift);
                // Both parts are summed before the single shift; shifting them separately could
                // lose one. At strength 128 and v = 10 this is (128*245 + 10*128) >> 8 = 127.
                // Strength 0 gives v back and 256 gives 255 - v.
                expected |= ((c.s * (255 - v) + v * (256 - c.s)) >> 8) << shift;
            }
            ASSERT_EQ(image.At(i), expected) << "value 1 " << c.value1 << " pixel " << i;
        }
    }
    // Without the strength flag the tables apply fully at any value.
    KGLSpriteFilterTone full;
    full.SetStrengthFromValue(false);
    // A null table stands for the identity, so only red changes. No parameters are set, so the 245
    // expected for a red of 10 depends on the flag alone.
    full.SetToneTables(inverted.data(), nullptr, nullptr, nullptr, 0);
    RawImage image(ramp.data(), 256, 1);
    full.ApplyFilter(nullptr, &image.image);
    EXPECT_EQ(Channel(image.At(10), 16), 245u);
    // A null image must be accepted and ignored.
    full.ApplyFilter(nullptr, nullptr);
}

TEST(SpriteFilterTone, TablesApplyAsPillowsPoint)
{
    // Red inverted, green gamma 128, blue additional 40, alpha multiple 200.
    KGLSpriteFilterTone filter;
    // A different table for each channel, so two tables applied to the wrong channels cannot
    // cancel out in the comparison.
    uint8_t gamma[256], blue[256], alpha[256];
    kglMakeGammaToneTable(gamma, 128);
    kglMakeAdditionalToneTable(blue, 40);
    kglMakeMultipleToneTable(alpha, 200);
    const std::vector<uint8_t> red = Inverted();
    filter.SetToneTables(red.data(), gamma, blue, alpha, 0);
    filter.SetFilterParameters(256, 0);
    RawImage image(kglx_test::g_toneSource, 16, 16);
    filter.ApplyFilter(nullptr, &image.image);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(image.At(i), kglx_test::g_tonePointed[i]) << i;
}

TEST(SpriteFilterTone, MakeToneTablesFollowTheGenerators)
{
    // The five generators against their formulas, all entries.
    const int nValues = (int)(sizeof(kglx_test::g_toneValues) / sizeof(kglx_test::g_toneValues[0]));
    for (int type = 0; type < 5; ++type)
        for (int k = 0; k < nValues; ++k)
        {
            KGLSpriteFilterTone filter;
            const int32_t v = kglx_test::g_toneValues[k];
            // The same value goes to all four channels, so one reference table checks each of
            // them, and a channel built differently fails on its own.
            filter.MakeToneTables(v, v, v, v, type, 0);
            Tables tables(filter);
            for (const uint8_t *p : {tables.red, tables.green, tables.blue, tables.alpha})
                ASSERT_EQ(std::memcmp(p, kglx_test::g_toneTables[type][k], 256), 0) << type << " " << v;
        }

    // Additional (20, 20, 20, 0): the colours lifted by 20 up to 255,
    // alpha left; flag 1 keeps black black and transparent transparent.
    for (uint32_t flags : {0u, 1u})
    {
        KGLSpriteFilterTone filter;
        filter.MakeToneTables(20, 20, 20, 0, toneAdditional, flags);
        Tables tables(filter);
        EXPECT_EQ(tables.flags, flags);
        // Starts at 1 because entry 0 depends on the flag and is checked separately below. The
        // lift saturates: 235 gives 255, and so does 236 instead of wrapping to 0.
        for (int i = 1; i < 256; ++i)
        {
            ASSERT_EQ(tables.red[i], i + 20 > 255 ? 255 : i + 20);
            ASSERT_EQ(tables.blue[i], tables.red[i]);
            ASSERT_EQ(tables.alpha[i], i);
        }
        EXPECT_EQ(tables.red[0], flags != 0 ? 0 : 20);
        EXPECT_EQ(tables.green[0], flags != 0 ? 0 : 20);
        // Alpha was given 0 to add, so its entry 0 is 0 with the flag or without it.
        EXPECT_EQ(tables.alpha[0], 0);
    }

    // Types outside 1 to 4 build brightness tables.
    for (int type : {5, 17, -1})
    {
        KGLSpriteFilterTone filter;
        // Opposite signs for red and green show that each channel uses its own value. A brightness
        // of 0 leaves alpha at the identity.
        filter.MakeToneTables(64, -64, 64, 0, type, 0);
        uint8_t up[256], down[256];
        kglMakeBrightnessToneTable(up, 64);
        kglMakeBrightnessToneTable(down, -64);
        Tables tables(filter);
        EXPECT_EQ(std::memcmp(tables.red, up, 256), 0) << type;
        EXPECT_EQ(std::memcmp(tables.green, down, 256), 0) << type;
        EXPECT_TRUE(IsIdentity(tables.alpha));
    }
}

TEST(SpriteFilterTone, ScaledAndSummedTables)
{
    KGLSpriteFilterTone identity;
    // Scaled and Summed return new filters that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<KGLSpriteFilterTone> pHalf(identity.Scaled(0.5));
    std::unique_ptr<KGLSpriteFilterTone> pDouble(identity.Scaled(2.0));
    std::unique_ptr<KGLSpriteFilterTone> pSum(identity.Summed(identity));
    Tables half(*pHalf), twice(*pDouble), sum(*pSum);
    for (int i = 0; i < 256; ++i)
    {
        for (const uint8_t *p : {half.red, half.green, half.blue, half.alpha})
            ASSERT_EQ(p[i], i / 2);
        // A factor above 1 acts as 1: scaling the identity by 2.0 gives the identity back, not
        // doubled entries.
        ASSERT_EQ(twice.green[i], i);
        // Sums saturate: 127 + 127 is 254, while 128 + 128 is held to 255.
        for (const uint8_t *p : {sum.red, sum.green, sum.blue, sum.alpha})
            ASSERT_EQ(p[i], i >= 128 ? 255 : 2 * i);
    }
    // In place, and the source untouched by the copies.
    EXPECT_TRUE(IsIdentity(Tables(identity).red));
    // The in-place calls build on one another, so their order matters. Scaling by 0 empties the
    // tables, adding the half tables makes entry 255 equal 0 + 127, and a negative factor, treated
    // as 0, empties them again.
    identity.Scale(0.0);
    EXPECT_EQ(Tables(identity).red[255], 0);
    identity.Add(*pHalf);
    EXPECT_EQ(Tables(identity).red[255], 127);
    identity.Scale(-3.0);
    EXPECT_EQ(Tables(identity).red[255], 0);
}

TEST(SpriteFilterTone, YuvRoundTripAndAlphaProduct)
{
    std::vector<uint32_t> pixels;
    // Steps of 51 give six levels from 0 to 255 in each colour, 216 pixels in all, with black,
    // white and the pure primaries among them.
    for (uint32_t r = 0; r < 256; r += 51)
        for (uint32_t g = 0; g < 256; g += 51)
            for (uint32_t b = 0; b < 256; b += 51)
                pixels.push_back(0xFF000000 | (r << 16) | (g << 8) | b);
    const int32_t n = (int32_t)pixels.size();
    // Identity tables in YUV space give the image back within the
    // conversion's own round-trip error.
    KGLSpriteFilterTone filter;
    filter.SetToneTables(nullptr, nullptr, nullptr, nullptr, KGLSpriteFilterTone::toneInYUV);
    filter.SetFilterParameters(256, 0);
    RawImage image(pixels.data(), n, 1);
    filter.ApplyFilter(nullptr, &image.image);
    int worst = 0;
    for (int32_t i = 0; i < n; ++i)
        for (int shift = 0; shift < 24; shift += 8)
            worst = std::max(worst, std::abs((int)Channel(image.At(i), shift) - (int)Channel(pixels[i], shift)));
    // The bound covers the largest error in any colour channel. Alpha takes no part in the loop
    // and is checked by itself on the next line.
    EXPECT_LE(worst, 8);
    EXPECT_EQ(image.At(0) >> 24, 0xFFu);

    // Flag 2 multiplies the colours by alpha after the tables.
    const uint32_t translucent[1] = {0x80FF4020};
    RawImage one(translucent, 1, 1);
    KGLSpriteFilterTone product;
    product.SetToneTables(nullptr, nullptr, nullptr, nullptr, KGLSpriteFilterTone::toneMultiplyAlpha);
    // No parameters are needed: with identity tables the result is the same at any strength, so
    // only the multiplication shows.
    product.ApplyFilter(nullptr, &one.image);
    // The factor is alpha plus one, 0x81 for an alpha of 0x80. Red gives 255*129 >> 8 = 128, green
    // 64*129 >> 8 = 32 and blue 32*129 >> 8 = 16, so the pixel becomes 0x80802010 with its alpha
    // unchanged.
    EXPECT_EQ(one.At(0), 0x80000000u | ((0xFFu * 0x81 >> 8) << 16) | ((0x40u * 0x81 >> 8) << 8) | (0x20u * 0x81 >> 8));
}

TEST(SpriteFilterTone, SavedBodyRoundTripAndShortStreams)
{
    KGLSpriteFilterTone filter;
    filter.SetParameterTransform(0.5f, 0, 0, 1, 3, 0);
    filter.SetFilterParameters(100, 7);
    filter.MakeToneTables(10, -20, 30, 40, toneBrightness, 6);
    filter.SetStrengthFromValue(false);
    const std::vector<uint8_t> bytes = kglx_test::SavedBytes(filter);
    // The body is 1064 bytes: 32 for the base filter, 4 for the strength flag at offset 32, 4 for
    // the tone flags at offset 36 and four tables of 256.
    ASSERT_EQ(bytes.size(), (size_t)KGLSpriteFilterTone::bodyBytes);
    EXPECT_EQ(bytes[32], 0);
    EXPECT_EQ(bytes[36], 6);

    KGLSpriteFilterTone loaded;
    FixedStream stream(bytes);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    // Comparing whole saved bodies covers the transform, the values, both flags and all four
    // tables at once.
    EXPECT_EQ(kglx_test::SavedBytes(loaded), bytes);
    EXPECT_FALSE(loaded.IsStrengthFromValue());
    std::unique_ptr<KGLObject> pCopy(loaded.Duplicate());
    EXPECT_EQ(kglx_test::SavedBytes(*pCopy), bytes);

    // Any body cut short fails and leaves the filter as it was, and a
    // stream that takes fewer bytes than the body fails the save.
    for (size_t n : {0u, 20u, 33u, 36u, 39u, 40u, 500u, 1063u})
    {
        KGLSpriteFilterTone fresh;
        FixedStream cut(bytes, n);
        EXPECT_EQ(fresh.LoadObject(&cut), 1) << n;
        // Equality with a newly made filter means that even the fields read successfully before
        // the cut must not reach the object. Loading therefore has to keep them aside until the
        // last byte is in.
        EXPECT_EQ(kglx_test::SavedBytes(fresh), kglx_test::SavedBytes(*std::make_unique<KGLSpriteFilterTone>()));
        FixedStream small(std::vector<uint8_t>(n, 0), n);
        EXPECT_EQ(filter.SaveObject(&small), 1) << n;
    }

    // The full name is needed, namespace and enclosing class included: Effector is found only
    // under the name of the class it is nested in.
    for (const wchar_t *pwszName :
         {L"KovaraGL::KGLSpriteFilterTone", L"KovaraGL::KGLSpriteFilterShadingOff",
          L"KovaraGL::KGLSpriteFilterMeshWarp", L"KovaraGL::KGLSpriteFilterMeshWarp::Effector"})
    {
        std::unique_ptr<NSLObject> pObject(KGLObject::NewObject(pwszName));
        ASSERT_NE(pObject, nullptr) << pwszName;
        EXPECT_TRUE(KSystem::KString(pObject->GetClassName()) == pwszName);
    }
}
