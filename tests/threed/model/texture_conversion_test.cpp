// The texture conversions: normal maps from bump maps and height maps back,
// cube maps into panoramas and panoramas into hemisphere maps, the sampler's
// positions and blend, and the failures (locks balanced, references
// deleted, the destination kept).  numpy recomputes the results bit for bit
// in texture_peer_test.
#include "threed/model/k3d_texture_conversion.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_pixel_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

struct Counts
{
    int locks = 0, unlocks = 0, live = 0;
};

// An image that counts its locks and the references made from it (each a
// counting image too), and can report a size of its choosing when locked.
class CountingImage : public KGLImage
{
public:
    explicit CountingImage(Counts &counts, KGLImageObject *pOwned = nullptr) : m_counts(counts), m_pOwned(pOwned)
    {
        ++m_counts.live;
        if (pOwned != nullptr)
            SetImageObject(pOwned);
    }
    ~CountingImage() override
    {
        --m_counts.live;
        SetImageObject(nullptr);
    }
    uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override
    {
        uint8_t *p = KGLImage::LockBuffer(pInfo, flags, pRect);
        if (p != nullptr)
        {
            ++m_counts.locks;
            if (m_nFakeWidth >= 0)
            {
                pInfo->width = m_nFakeWidth;
                pInfo->height = m_nFakeHeight;
            }
        }
        return p;
    }
    int UnlockBuffer(int flags) override
    {
        ++m_counts.unlocks;
        return KGLImage::UnlockBuffer(flags);
    }
    KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) override
    {
        KGLImageObject *p = KGLImage::NewReference(pRect, frame, side);
        return p != nullptr ? new CountingImage(m_counts, p) : nullptr;
    }

    int32_t m_nFakeWidth = -1, m_nFakeHeight = -1;

private:
    Counts &m_counts;
    std::unique_ptr<KGLImageObject> m_pOwned;
};

// An image of w × h pixels (frames of it, for a cube map) whose bytes
// the generator gives: (x, y, byte index within the pixel).
void Fill(KGLImageObject &image, int32_t w, int32_t h, uint32_t format, uint32_t depth,
          const std::function<uint8_t(int32_t, int32_t, int32_t)> &byte)
{
    KGLImageInfo info;
    info.format = format;
    info.depth = depth;
    info.width = w;
    info.height = h;
    ASSERT_EQ(0, image.CreateBuffer(&info, 0, 1, 0));
    KGLImageInfo locked;
    uint8_t *p = image.LockBuffer(&locked, 3, nullptr);
    ASSERT_NE(nullptr, p);
    const int32_t size = static_cast<int32_t>(depth / 8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t i = 0; i < w * size; ++i)
            p[y * locked.pitchLine + i] = byte(i / size, y, i % size);
    image.UnlockBuffer(3);
}

void FillWords(KGLImageObject &image, int32_t w, int32_t h, const std::function<uint32_t(int32_t, int32_t)> &word)
{
    Fill(image, w, h, 0x4000001, 32,
         [&](int32_t x, int32_t y, int32_t i) { return static_cast<uint8_t>(word(x, y) >> (8 * i)); });
}

// Pixel (x, y) of an 8-bit or 32-bit image.
uint32_t At(KGLImageObject &image, int32_t x, int32_t y)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, 1, nullptr);
    if (p == nullptr)
        return 0xDEADBEEF;
    uint32_t value = 0;
    std::memcpy(&value, p + y * info.pitchLine + x * (info.depth / 8), info.depth / 8);
    image.UnlockBuffer(1);
    return value;
}

KGLSize SizeOf(KGLImageObject &image)
{
    return image.GetImageSize();
}

TEST(TextureConversion, NormalMapFromBump)
{
    KGLSmartImage bump, normal;
    // Flat, and any source at scale 0: the flat normal everywhere.
    Fill(bump, 5, 4, 2, 8, [](int32_t x, int32_t y, int32_t) { return static_cast<uint8_t>(x * 37 + y * 91); });
    ASSERT_EQ(&normal, k3dMakeNormalMapFromBump(&normal, &bump, 0.0f));
    EXPECT_EQ(0xFF8080FFu, At(normal, 3, 2));
    Fill(bump, 5, 4, 2, 8, [](int32_t, int32_t, int32_t) { return uint8_t{77}; });
    ASSERT_EQ(&normal, k3dMakeNormalMapFromBump(&normal, &bump, 3.0f));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 5; ++x)
            EXPECT_EQ(0xFF8080FFu, At(normal, x, y));

    // A step between the last column and the first slopes column 0 only;
    // one column wide compares each pixel with itself across.
    Fill(bump, 4, 3, 2, 8, [](int32_t x, int32_t, int32_t) { return static_cast<uint8_t>(x == 3 ? 10 : 200); });
    ASSERT_EQ(&normal, k3dMakeNormalMapFromBump(&normal, &bump, 1.0f));
    for (int32_t x = 0; x < 4; ++x)
        EXPECT_EQ(x == 0 || x == 3, At(normal, x, 1) != 0xFF8080FFu) << x;
    EXPECT_LT((At(normal, 0, 1) >> 16) & 0xFF, 128u); // rising to the right: red below 128
    Fill(bump, 1, 6, 2, 8, [](int32_t, int32_t y, int32_t) { return static_cast<uint8_t>(y * 40); });
    ASSERT_EQ(&normal, k3dMakeNormalMapFromBump(&normal, &bump, 1.0f));
    for (int32_t y = 0; y < 6; ++y)
        EXPECT_EQ(0x80u, (At(normal, 0, y) >> 16) & 0xFF);

    // Random heights: unit normals keep red and green in 1..255, blue 128..255.
    std::mt19937 random(7);
    Fill(bump, 32, 16, 2, 8, [&](int32_t, int32_t, int32_t) { return static_cast<uint8_t>(random()); });
    ASSERT_EQ(&normal, k3dMakeNormalMapFromBump(&normal, &bump, 25.0f));
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 32; ++x)
        {
            const uint32_t p = At(normal, x, y);
            EXPECT_GE((p >> 16) & 0xFF, 1u);
            EXPECT_GE((p >> 8) & 0xFF, 1u);
            EXPECT_GE(p & 0xFF, 128u);
            EXPECT_EQ(0xFFu, p >> 24);
        }
}

TEST(TextureConversion, NormalMapOfColourSourcesUsesTheLibrarysGrey)
{
    std::mt19937 random(11);
    for (uint32_t depth : {24u, 32u})
    {
        SCOPED_TRACE(depth);
        KGLSmartImage colour, gray, fromColour, fromGray;
        Fill(colour, 9, 7, depth == 32 ? 0x4000001u : 1u, depth,
             [&](int32_t, int32_t, int32_t) { return static_cast<uint8_t>(random()); });
        Fill(gray, 9, 7, 2, 8, [](int32_t, int32_t, int32_t) { return uint8_t{0}; });
        KGLImageInfo ci, gi;
        uint8_t *pc = colour.LockBuffer(&ci, 1, nullptr);
        uint8_t *pg = gray.LockBuffer(&gi, 3, nullptr);
        KGLImageBuffer from, to;
        kglInitImageBuffer(&from, &ci);
        from.ptrBuffer = pc;
        kglInitImageBuffer(&to, &gi);
        to.ptrBuffer = pg;
        ASSERT_EQ(0, kglConvertImageBuffer(&to, &from, 0, 0, nullptr));
        colour.UnlockBuffer(1);
        gray.UnlockBuffer(3);
        ASSERT_NE(nullptr, k3dMakeNormalMapFromBump(&fromColour, &colour, 2.0f));
        ASSERT_NE(nullptr, k3dMakeNormalMapFromBump(&fromGray, &gray, 2.0f));
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 9; ++x)
                EXPECT_EQ(At(fromGray, x, y), At(fromColour, x, y));
    }
}

TEST(TextureConversion, HeightMapFromNormal)
{
    KGLSmartImage normals, height;
    FillWords(normals, 6, 5, [](int32_t, int32_t) { return 0xFF8080FFu; });
    ASSERT_EQ(&height, k3dMakeHeightMapFromNormal(&height, &normals));
    EXPECT_EQ(6, SizeOf(height).w);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ(0u, At(height, x, y));

    // A smooth field that repeats across its edges, through the normal-map
    // builder and back: the field stretched to 0..255 and moved one pixel
    // right and down.  The 8-bit normals bound the agreement; the bound is
    // the one measured with these fields, kept.
    const int32_t n = 64;
    std::vector<double> field(n * n);
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
            field[y * n + x] = 127.5 + 70 * std::sin(4 * M_PI * x / n) + 55 * std::cos(4 * M_PI * y / n);
    KGLSmartImage bump;
    Fill(bump, n, n, 2, 8,
         [&](int32_t x, int32_t y, int32_t) { return static_cast<uint8_t>(std::lrint(field[y * n + x])); });
    std::vector<double> bytes(n * n);
    double low = 1e9, high = -1e9;
    for (int32_t i = 0; i < n * n; ++i)
    {
        bytes[i] = static_cast<double>(std::lrint(field[i]));
        low = std::min(low, bytes[i]);
        high = std::max(high, bytes[i]);
    }
    ASSERT_NE(nullptr, k3dMakeNormalMapFromBump(&normals, &bump, 1.0f));
    ASSERT_EQ(&height, k3dMakeHeightMapFromNormal(&height, &normals));
    double worst = 0;
    for (int32_t y = 0; y < n; ++y)
        for (int32_t x = 0; x < n; ++x)
        {
            const double expected = (bytes[((y + n - 1) % n) * n + (x + n - 1) % n] - low) * 255 / (high - low);
            worst = std::max(worst, std::fabs(expected - static_cast<double>(At(height, x, y))));
        }
    EXPECT_LT(worst, 7.0); // 5.7 measured; unshifted or shifted one way only, above 16

    // 24-bit and 32-bit maps read alike; a normal lying in the surface
    // (blue 128) adds no slope, as a flat one does.
    std::mt19937 random(5);
    std::vector<uint32_t> words(7 * 4);
    for (uint32_t &w : words)
        w = 0xFF000000u | (random() & 0xFFFF00u) | (128 + (random() & 0x7F));
    const auto word = [&](int32_t x, int32_t y) { return words[y * 7 + x]; };
    KGLSmartImage map32, map24, lying, flat, h32, h24, hLying, hFlat;
    FillWords(map32, 7, 4, word);
    Fill(map24, 7, 4, 1, 24,
         [&](int32_t x, int32_t y, int32_t i) { return static_cast<uint8_t>(word(x, y) >> (8 * i)); });
    FillWords(lying, 7, 4, [&](int32_t x, int32_t y) { return x == 2 && y == 1 ? 0xFF30D080u : word(x, y); });
    FillWords(flat, 7, 4, [&](int32_t x, int32_t y) { return x == 2 && y == 1 ? 0xFF8080FFu : word(x, y); });
    ASSERT_NE(nullptr, k3dMakeHeightMapFromNormal(&h32, &map32));
    ASSERT_NE(nullptr, k3dMakeHeightMapFromNormal(&h24, &map24));
    ASSERT_NE(nullptr, k3dMakeHeightMapFromNormal(&hLying, &lying));
    ASSERT_NE(nullptr, k3dMakeHeightMapFromNormal(&hFlat, &flat));
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 7; ++x)
        {
            EXPECT_EQ(At(h32, x, y), At(h24, x, y));
            EXPECT_EQ(At(hFlat, x, y), At(hLying, x, y));
        }
}

TEST(TextureConversion, FailuresKeepTheDestinationAndBalanceTheLocks)
{
    Counts counts;
    KGLSmartImage kept;
    FillWords(kept, 3, 2, [](int32_t x, int32_t) { return 0x11223300u + static_cast<uint32_t>(x); });
    const auto keptUnchanged = [&] {
        EXPECT_EQ(3, SizeOf(kept).w);
        EXPECT_EQ(0x11223302u, At(kept, 2, 1));
    };

    // Sources that cannot be read: no buffer; 8-bit and 16-bit normal maps.
    CountingImage empty(counts);
    EXPECT_EQ(nullptr, k3dMakeNormalMapFromBump(&kept, &empty, 1.0f));
    EXPECT_EQ(nullptr, k3dMakeHeightMapFromNormal(&kept, &empty));
    keptUnchanged();
    for (uint32_t depth : {8u, 16u})
    {
        CountingImage narrow(counts);
        Fill(narrow, 4, 4, depth == 8 ? 2u : 1u, depth, [](int32_t, int32_t, int32_t) { return uint8_t{128}; });
        counts.locks = counts.unlocks = 0;
        EXPECT_EQ(nullptr, k3dMakeHeightMapFromNormal(&kept, &narrow)) << depth;
        EXPECT_EQ(counts.locks, counts.unlocks);
        EXPECT_EQ(1, counts.locks);
    }
    keptUnchanged();

    // A lock that reports no pixels across, and one whose arrays would not
    // fit in memory: refused before anything is made.
    CountingImage source(counts);
    FillWords(source, 4, 4, [](int32_t, int32_t) { return 0xFF8080FFu; });
    counts.locks = counts.unlocks = 0;
    for (const auto &size : {std::pair<int32_t, int32_t>{0, 4}, {4, 0}, {65535, 65535}})
    {
        source.m_nFakeWidth = size.first;
        source.m_nFakeHeight = size.second;
        EXPECT_EQ(nullptr, k3dMakeHeightMapFromNormal(&kept, &source)) << size.first;
        if (size.first == 0 || size.second == 0)
        {
            EXPECT_EQ(nullptr, k3dMakeNormalMapFromBump(&kept, &source, 1.0f));
        }
    }
    EXPECT_EQ(counts.locks, counts.unlocks);
    keptUnchanged();

    // Sizes without a disc or beyond the image library's cap.
    KGLSmartImage panorama;
    FillWords(panorama, 8, 4, [](int32_t, int32_t) { return 0xFF000000u; });
    for (int32_t size : {-1, 0, 1, 8193})
        EXPECT_EQ(1, k3dMakeHemisphereMapFromPanorama(&kept, size, 0.0, &panorama)) << size;
    for (const auto &size : {std::pair<int32_t, int32_t>{0, 8}, {8, 0}, {-5, 8}, {16385, 8}, {8, 16385}})
        EXPECT_EQ(1, k3dMakePanoramaFromCubeMap(&kept, size.first, size.second, &panorama));
    KGLSmartImage rgb24;
    Fill(rgb24, 8, 4, 1, 24, [](int32_t, int32_t, int32_t) { return uint8_t{1}; });
    EXPECT_EQ(1, k3dMakeHemisphereMapFromPanorama(&kept, 5, 0.0, &rgb24));
    keptUnchanged();
}

// A cube map of six single-colour faces, face i's colour naming i + 1 in
// its channels (blue bit 0, green bit 1, red bit 2; each channel 0 or 255,
// which blending keeps on its side of the middle); face 'odd' 24-bit, and
// 'frames' frames.
uint32_t FaceColour(int32_t face)
{
    const uint32_t bits = static_cast<uint32_t>(face + 1);
    return 0xFF000000u | (bits & 4 ? 0xFF0000u : 0) | (bits & 2 ? 0xFF00u : 0) | (bits & 1 ? 0xFFu : 0);
}

int FaceOf(uint32_t colour)
{
    return (((colour >> 16) & 0xFF) > 127 ? 4 : 0) + (((colour >> 8) & 0xFF) > 127 ? 2 : 0) + ((colour & 0xFF) > 127) -
           1;
}

void MakeCube(CountingImage &cube, Counts &counts, int32_t frames, int32_t odd = -1)
{
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 4;
    info.height = 4;
    ASSERT_EQ(0, cube.CreateBuffer(&info, 0, static_cast<uint32_t>(frames), 0));
    for (int32_t i = 0; i < frames; ++i)
    {
        if (i == odd)
        {
            KGLSmartImage rgb24;
            Fill(rgb24, 4, 4, 1, 24, [](int32_t, int32_t, int32_t) { return uint8_t{9}; });
            ASSERT_EQ(0, cube.ReferImage(i, &rgb24, nullptr));
            continue;
        }
        std::unique_ptr<KGLImageObject> face(cube.NewReference(nullptr, i, 0));
        ASSERT_NE(nullptr, face);
        KGLImageInfo locked;
        uint8_t *p = face->LockBuffer(&locked, 3, nullptr);
        ASSERT_NE(nullptr, p);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x)
                reinterpret_cast<uint32_t *>(p + y * locked.pitchLine)[x] = FaceColour(i);
        face->UnlockBuffer(3);
    }
    counts = Counts{0, 0, counts.live};
}

TEST(TextureConversion, PanoramaFromCubeMap)
{
    Counts counts;
    CountingImage cube(counts);
    MakeCube(cube, counts, 6);
    KGLSmartImage panorama;
    const int32_t w = 64, h = 32;
    ASSERT_EQ(0, k3dMakePanoramaFromCubeMap(&panorama, w, h, &cube));
    EXPECT_EQ(6, counts.locks);
    EXPECT_EQ(6, counts.unlocks);
    EXPECT_EQ(1, counts.live); // the references are gone
    const auto face = [&](int32_t x, int32_t y) { return FaceOf(At(panorama, x, y)); };
    for (int32_t x = 0; x < w; x += 7)
    {
        EXPECT_EQ(4, face(x, 0));
        EXPECT_EQ(1, face(x, h - 1));
    }
    const int32_t middle = h / 2;
    EXPECT_EQ(0, face(0, middle));
    EXPECT_EQ(0, face(w - 1, middle));
    EXPECT_EQ(5, face(w / 4, middle));
    EXPECT_EQ(3, face(w / 2, middle));
    EXPECT_EQ(2, face(3 * w / 4, middle));
    // The faces change at the odd multiples of 45 degrees.
    EXPECT_EQ(0, face(w / 8 - 1, middle));
    EXPECT_EQ(5, face(w / 8, middle));
    EXPECT_EQ(5, face(3 * w / 8 - 1, middle));
    EXPECT_EQ(3, face(3 * w / 8, middle));

    // A 24-bit face, and five frames: 1, the destination kept, every face
    // unlocked and every reference deleted.
    KGLSmartImage kept;
    FillWords(kept, 2, 2, [](int32_t, int32_t) { return 0x12345678u; });
    for (int32_t frames : {6, 5})
    {
        Counts c;
        CountingImage bad(c);
        MakeCube(bad, c, frames, frames == 6 ? 3 : -1);
        EXPECT_EQ(1, k3dMakePanoramaFromCubeMap(&kept, 8, 4, &bad)) << frames;
        EXPECT_EQ(c.locks, c.unlocks);
        EXPECT_EQ(frames == 6 ? 4 : 5, c.locks);
        EXPECT_EQ(1, c.live);
    }
    EXPECT_EQ(0x12345678u, At(kept, 1, 1));
    EXPECT_EQ(2, SizeOf(kept).w);
}

TEST(TextureConversion, HemisphereMapFromPanorama)
{
    // Pixel (x, y) of the panorama holds x in its low byte and y above, so
    // samples at whole texels name their coordinates.
    const int32_t ws = 41, hs = 21;
    KGLSmartImage panorama, map;
    FillWords(panorama, ws, hs, [](int32_t x, int32_t y) { return 0xFF000000u | static_cast<uint32_t>(y) << 8 | x; });
    const int32_t n = 17; // odd: the centre is a pixel
    ASSERT_EQ(0, k3dMakeHemisphereMapFromPanorama(&map, n, 0.0, &panorama));
    EXPECT_EQ(n, SizeOf(map).w);
    EXPECT_EQ(2 * n, SizeOf(map).h);
    const auto x = [&](int32_t j, int32_t i) { return At(map, j, i) & 0xFF; };
    const auto y = [&](int32_t j, int32_t i) { return (At(map, j, i) >> 8) & 0xFF; };
    const int32_t c = (n - 1) / 2;
    EXPECT_EQ(0u, x(c, c));
    EXPECT_EQ(0u, y(c, c));
    EXPECT_EQ(0u, x(c, n + c));
    EXPECT_EQ(static_cast<uint32_t>(hs - 1), y(c, n + c));
    // The rim (and beyond) repeats the horizon; at the edges' middles the
    // sample falls on whole texels.
    for (int32_t square : {0, n})
    {
        for (const auto &p : {std::pair<int32_t, int32_t>{0, c}, {n - 1, c}, {c, 0}, {c, n - 1}})
            EXPECT_EQ(static_cast<uint32_t>((hs - 1) / 2), y(p.first, square + p.second)) << p.first;
        EXPECT_NEAR((hs - 1) / 2, static_cast<int>(y(0, square)), 1); // a corner, blended across
    }
    // Rotation 0: right, top, bottom and left edge middles.
    EXPECT_EQ(static_cast<uint32_t>((ws - 1) / 2), x(n - 1, c));
    EXPECT_EQ(static_cast<uint32_t>((ws - 1) / 4), x(c, 0));
    EXPECT_EQ(static_cast<uint32_t>(3 * (ws - 1) / 4), x(c, n - 1));
    EXPECT_EQ(static_cast<uint32_t>(ws - 1), x(0, c));
    ASSERT_EQ(0, k3dMakeHemisphereMapFromPanorama(&map, n, 90.0, &panorama));
    EXPECT_EQ(static_cast<uint32_t>(3 * (ws - 1) / 4), x(n - 1, c));

    // The seam: the left edge samples the last column alone, never a blend
    // with the first (a column of 255 beside a column of 0).
    KGLSmartImage seam;
    FillWords(seam, ws, hs, [](int32_t col, int32_t) { return col == 0 ? 0xFF0000FFu : 0xFF000000u; });
    ASSERT_EQ(0, k3dMakeHemisphereMapFromPanorama(&map, n, 0.0, &seam));
    EXPECT_EQ(0u, At(map, 0, c) & 0xFF);
}

TEST(TextureConversion, SamplerPositionsAndBlend)
{
    uint32_t pixels[3 * 4] = {};
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 4;
    info.height = 3;
    info.pitchPixel = 4;
    info.pitchLine = 16;
    K3DImageSampler sampler(info, reinterpret_cast<uint8_t *>(pixels));
    EXPECT_EQ(3u, sampler.lastColumn);
    EXPECT_EQ(2u, sampler.lastRow);
    info.depth = 24;
    EXPECT_NE(0, sampler.SetBuffer(info, reinterpret_cast<uint8_t *>(pixels)));
    EXPECT_EQ(24u, sampler.depth); // filled anyway
    info.depth = 32;
    EXPECT_EQ(0, sampler.SetBuffer(info, reinterpret_cast<uint8_t *>(pixels)));

    struct Case
    {
        float u;
        int32_t x0, x1, fx;
    };
    // -0.3: 256 × u rounds to -77, whose arithmetic shift is -1 and low
    // byte 179; x1 = 0 is formed before clamping.
    for (const Case &c : {Case{-0.3f, 0, 0, 179}, Case{-3.0f, 0, 0, 0}, Case{1.25f, 1, 2, 64}, Case{3.5f, 3, 3, 128},
                          Case{9.0f, 3, 3, 0}, Case{2.999f, 3, 3, 0}})
    {
        K3DImageSamplePosition p;
        sampler.GetSamplePosition(c.u, 0.5f, p);
        EXPECT_EQ(c.x0, p.x0) << c.u;
        EXPECT_EQ(c.x1, p.x1) << c.u;
        EXPECT_EQ(c.fx, p.fx) << c.u;
        EXPECT_EQ(0, p.y0);
        EXPECT_EQ(1, p.y1);
        EXPECT_EQ(128, p.fy);
    }

    // The two-channels-per-multiply scale equals the per-byte product for
    // every weight over random colours.
    std::mt19937 random(3);
    for (int n = 0; n < 64; ++n)
    {
        const uint32_t colour = random();
        for (uint32_t weight = 0; weight <= 256; ++weight)
        {
            uint32_t expected = 0;
            for (int i = 0; i < 4; ++i)
                expected |= (((colour >> (8 * i)) & 0xFF) * weight / 256) << (8 * i);
            ASSERT_EQ(expected, k3dScaleColor(colour, weight)) << std::hex << colour << " " << weight;
        }
    }
    // Midway between four texels.
    pixels[0] = 0xFF000000;
    pixels[1] = 0xFF0000FF;
    pixels[4] = 0xFF00FF00;
    pixels[5] = 0xFFFF0000;
    uint32_t colour;
    EXPECT_EQ(0xFE3F3F3Fu, sampler.SampleBilinear(0.5f, 0.5f, colour));
}

} // namespace
