// The paint pixel pipeline: the set-up's choice of stages, the pixel
// arithmetic of apply stages, blends and z stages against a plain
// per-pixel reference, the write-back into other target layouts, the
// samplers of transformed draws and the gradation sources.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/kgl_paint_pipeline.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

using namespace KovaraGL;
using kgl_test::Info;

namespace {

// Scratch rows of one worker, 256 pixels wide.
struct Scratch
{
    uint32_t raw[256], source[256], target[256];
    float z[256];
    KGLPaintScratch rows{raw, source, target, z};
};

uint32_t C(uint32_t p, int k)
{
    return (p >> (8 * k)) & 0xFF;
}

uint32_t W(uint32_t b, uint32_t g, uint32_t r, uint32_t a)
{
    return b | (g << 8) | (r << 16) | (a << 24);
}

uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b)
{
    return W(b, g, r, a);
}

KGLImageInfo Target32()
{
    return Info(formatARGB, 32, 64, 1, 4, 256);
}

// Paints a row of source words onto a row of destination words with a
// 32-bit target and returns the destination.
std::vector<uint32_t> PaintRow(uint32_t flags, uint32_t sourceFormat, uint32_t t, uint32_t param,
                               const std::vector<uint32_t> &src, std::vector<uint32_t> dst)
{
    KGLPaintPipeline pipe;
    pipe.SetTarget(Target32(), false);
    pipe.Setup(flags, Info(sourceFormat, 32, 64, 1, 4, 256), nullptr, t, 0, param, -1);
    Scratch scratch;
    pipe.PaintSourceRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr,
                        reinterpret_cast<const uint8_t *>(src.data()), (uint32_t)src.size(), scratch.rows);
    return dst;
}

uint32_t Paint1(uint32_t flags, uint32_t sourceFormat, uint32_t t, uint32_t param, uint32_t s, uint32_t d)
{
    return PaintRow(flags, sourceFormat, t, param, {s}, {d})[0];
}

} // namespace

// The arithmetic of the stages, one pixel each.
TEST(PaintPipeline, PixelArithmetic)
{
    struct Case
    {
        const char *name;
        uint32_t flags, format, t, param, s, d, expect;
    } cases[] = {
        {"add saturates every channel", (uint32_t)paintFunctionAdd, formatARGB, 0, 0, Argb(128, 192, 192, 192),
         Argb(128, 192, 192, 192), 0xFFFFFFFFu},
        {"sub keeps alpha, clamps red", (uint32_t)paintFunctionSub, formatARGB, 0, 0, Argb(0, 255, 0, 0),
         Argb(255, 128, 64, 32), Argb(255, 0, 64, 32)},
        {"mul by white keeps colour", (uint32_t)paintFunctionMul, formatARGB, 0, 0, 0xFFFFFFFFu,
         Argb(0x80, 0x40, 0x20, 0x10), Argb(0x80, 0x40, 0x20, 0x10)},
        {"div by 0 keeps", (uint32_t)paintFunctionDiv, formatARGB, 0, 0, 0, Argb(255, 16, 32, 48),
         Argb(255, 16, 32, 48)},
        {"div by 255 saturates", (uint32_t)paintFunctionDiv, formatARGB, 0, 0, Argb(0, 255, 255, 255),
         Argb(7, 1, 2, 0), Argb(7, 255, 255, 0)},
        {"max", (uint32_t)paintFunctionMax, formatARGB, 0, 0, Argb(1, 200, 3, 90), Argb(2, 100, 5, 80),
         Argb(2, 200, 5, 90)},
        {"min", (uint32_t)paintFunctionMin, formatARGB, 0, 0, Argb(1, 200, 3, 90), Argb(2, 100, 5, 80),
         Argb(1, 100, 3, 80)},
        {"screen", 0x86000000u, formatARGB, 0, 0, Argb(9, 128, 0, 255), Argb(77, 128, 255, 0),
         Argb(77, 255 - ((128 * 127) >> 8), 255, 255 - ((1 * 255) >> 8))},
        {"move copies", (uint32_t)paintFunctionMove, formatARGB, 0, 0, Argb(0, 1, 2, 3), 0xFFFFFFFFu,
         Argb(0, 1, 2, 3)},
        {"move at t 64", (uint32_t)paintFunctionMove, formatARGB, 64, 0, Argb(200, 100, 0, 255), Argb(0, 255, 255, 4),
         Argb((200 * 192 >> 8), (100 * 192 >> 8) + (255 * 64 >> 8), (255 * 64 >> 8), (255 * 192 >> 8) + 1)},
        {"multiple by alpha", (uint32_t)paintMultipleByAlpha, formatARGB, 0, 0, Argb(127, 10, 250, 0),
         Argb(200, 100, 100, 100), Argb((200 * 128) >> 8, 10 + 50, 255, 50)},
        {"destination alpha mask, zero alpha", (uint32_t)paintDstAlphaMask, formatARGB, 0, 0, 0xFFFFFFFFu,
         Argb(0, 1, 2, 3), Argb(0, 1, 2, 3)},
        {"destination alpha mask", (uint32_t)paintDstAlphaMask, formatARGB, 0, 0, Argb(255, 200, 0, 100),
         Argb(127, 10, 20, 30), Argb(127, 100 + ((10 * 128) >> 8), (20 * 128) >> 8, 50 + ((30 * 128) >> 8))},
        {"default blend premultiplied", 0, formatARGB, 0, 0, Argb(128, 64, 0, 0), Argb(255, 0, 0, 255),
         Argb(255, 64, 0, 127)},
        {"default blend of alpha 0xFE forces 255", 0, formatARGB, 0, 0, Argb(0xFE, 1, 2, 3), Argb(9, 9, 9, 9),
         Argb(255, 1, 2, 3)},
        {"default blend of zero leaves", 0, formatARGB, 0, 0, 0, Argb(9, 8, 7, 6), Argb(9, 8, 7, 6)},
        {"default blend alpha at t 128", 0, formatARGB, 128, 0, Argb(200, 100, 50, 0), Argb(255, 0, 0, 255),
         kglBlendPremultipliedColor(Argb(255, 0, 0, 255), Argb(100, 50, 25, 0))},
        {"no alpha at t 0", 0, formatRGB, 0, 0, Argb(3, 1, 2, 3), 0, Argb(255, 1, 2, 3)},
        {"no alpha at t 128", 0, formatRGB, 128, 0, Argb(0, 0x80, 0x40, 0x20), Argb(0x80, 0x20, 0x40, 0xC0),
         Argb(255 - ((127 * 128) >> 8), 0x40 + 0x10, 0x20 + 0x20, 0x10 + 0x60)},
        {"invisible at t 256", 0, formatARGB, 300, 0, 0xFFFFFFFFu, Argb(77, 1, 2, 3), Argb(77, 1, 2, 3)},
        {"colour mask whatever the alpha", (uint32_t)paintApplyColorMask, formatARGB, 0, 0x00FF00FFu,
         Argb(0x80, 255, 0, 255), Argb(1, 2, 3, 4), Argb(1, 2, 3, 4)},
        {"colour mask other colour", (uint32_t)paintApplyColorMask, formatARGB, 0, 0x00FF00FFu,
         Argb(255, 255, 1, 255), Argb(1, 2, 3, 4), Argb(255, 255, 1, 255)},
        {"colour add", (uint32_t)paintApplyColorAdd | (uint32_t)paintFunctionMove, formatARGB, 0,
         Argb(0, 255, 128, 10), Argb(127, 200, 0, 1), 0, Argb(127, 255, 64, 1 + 5)},
        {"colour mul", (uint32_t)paintApplyColorMul | (uint32_t)paintFunctionMove, formatARGB, 0,
         Argb(127, 255, 0, 63), Argb(200, 100, 50, 255), 0, Argb(100, 100, 0, 63)},
        {"alpha product", (uint32_t)paintApplyAlphaMul | (uint32_t)paintFunctionMove, formatARGB, 0, 0,
         Argb(127, 255, 100, 2), 0, Argb(127, 127, 50, 1)},
        {"straight-alpha source is premultiplied", (uint32_t)paintFunctionMove,
         formatARGB | formatFlagNoProductOfAlpha, 0, 0, Argb(127, 255, 100, 2), 0, Argb(127, 127, 50, 1)},
        {"function at t 128 scales the source", (uint32_t)paintFunctionAdd, formatARGB, 128, 0,
         Argb(0x80, 0x80, 0x80, 0x80), Argb(1, 2, 3, 4), Argb(0x41, 0x42, 0x43, 0x44)},
        {"BGR source exchanged", (uint32_t)paintFunctionMove, formatBGR, 0, 0, W(1, 2, 3, 0), 0,
         Argb(255, 1, 2, 3)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Paint1(c.flags, c.format, c.t, c.param, c.s, c.d), c.expect) << c.name;
}

// Every blend and apply operation over random pixels, against the formulas
// written out one channel at a time.
TEST(PaintPipeline, StagesAgreeWithPerPixelReference)
{
    auto sat = [](uint32_t v) { return v > 255 ? 255u : v; };
    auto over = [&](uint32_t d, uint32_t s) {
        uint32_t k = 256 - C(s, 3), r = 0;
        for (int i = 0; i < 3; ++i)
            r |= sat(C(s, i) + ((C(d, i) * k) >> 8)) << (8 * i);
        return r | ((255 - (((255 - C(d, 3)) * k) >> 8)) << 24);
    };
    const uint32_t param = Argb(0x37, 0xC0, 0x05, 0xFF);
    const uint32_t t = 100;
    auto K = [&](uint32_t c) { return (c * (256 - t)) >> 8; };
    auto T = [&](uint32_t c) { return (c * t) >> 8; };
    using Ref = std::function<uint32_t(uint32_t d, uint32_t s)>;
    struct Case
    {
        const char *name;
        uint32_t flags, t;
        Ref ref;
    } cases[] = {
        {"add", (uint32_t)paintFunctionAdd, 0,
         [&](uint32_t d, uint32_t s) {
             uint32_t r = 0;
             for (int i = 0; i < 4; ++i)
                 r |= sat(C(d, i) + C(s, i)) << (8 * i);
             return r;
         }},
        {"sub", (uint32_t)paintFunctionSub, 0,
         [&](uint32_t d, uint32_t s) {
             uint32_t r = d & 0xFF000000u;
             for (int i = 0; i < 3; ++i)
                 r |= (C(d, i) > C(s, i) ? C(d, i) - C(s, i) : 0) << (8 * i);
             return r;
         }},
        {"mul", (uint32_t)paintFunctionMul, 0,
         [&](uint32_t d, uint32_t s) {
             uint32_t r = d & 0xFF000000u;
             for (int i = 0; i < 3; ++i)
                 r |= ((C(d, i) * (C(s, i) + 1)) >> 8) << (8 * i);
             return r;
         }},
        {"div", (uint32_t)paintFunctionDiv, 0,
         [&](uint32_t d, uint32_t s) {
             uint32_t r = d & 0xFF000000u;
             for (int i = 0; i < 3; ++i)
             {
                 uint32_t q = C(s, i) < 255 ? 16384 / (255 - C(s, i)) : 16384;
                 r |= sat((C(d, i) * q) >> 6) << (8 * i);
             }
             return r;
         }},
        {"move at t", (uint32_t)paintFunctionMove, t,
         [&](uint32_t d, uint32_t s) {
             uint32_t r = 0;
             for (int i = 0; i < 4; ++i)
                 r |= (K(C(s, i)) + T(C(d, i))) << (8 * i);
             return r;
         }},
        {"multiple by alpha", (uint32_t)paintMultipleByAlpha, 0,
         [&](uint32_t d, uint32_t s) {
             uint32_t a1 = C(s, 3) + 1, r = ((C(d, 3) * a1) >> 8) << 24;
             for (int i = 0; i < 3; ++i)
                 r |= sat(C(s, i) + ((C(d, i) * a1) >> 8)) << (8 * i);
             return r;
         }},
        {"destination alpha mask", (uint32_t)paintDstAlphaMask, 0,
         [&](uint32_t d, uint32_t s) {
             if (C(d, 3) == 0)
                 return d;
             uint32_t m = C(d, 3) + 1, sp = 0;
             for (int i = 0; i < 4; ++i)
                 sp |= ((C(s, i) * m) >> 8) << (8 * i);
             if (sp == 0)
                 return d;
             return (over(d, sp) & 0xFFFFFFu) | (d & 0xFF000000u);
         }},
        {"default alpha", 0, 0,
         [&](uint32_t d, uint32_t s) { return s == 0 ? d : C(s, 3) >= 0xFE ? s | 0xFF000000u : over(d, s); }},
        {"default alpha at t", 0, t,
         [&](uint32_t d, uint32_t s) {
             if (s == 0)
                 return d;
             uint32_t sp = 0;
             for (int i = 0; i < 4; ++i)
                 sp |= K(C(s, i)) << (8 * i);
             return over(d, sp);
         }},
        {"colour add", (uint32_t)paintApplyColorAdd | (uint32_t)paintFunctionMove, 0,
         [&](uint32_t, uint32_t s) {
             uint32_t r = s & 0xFF000000u;
             for (int i = 0; i < 3; ++i)
                 r |= sat(C(s, i) + ((C(param, i) * (C(s, 3) + 1)) >> 8)) << (8 * i);
             return r;
         }},
        {"colour mul", (uint32_t)paintApplyColorMul | (uint32_t)paintFunctionMove, 0,
         [&](uint32_t, uint32_t s) {
             uint32_t r = 0;
             for (int i = 0; i < 4; ++i)
                 r |= ((C(s, i) * (C(param, i) + 1)) >> 8) << (8 * i);
             return r;
         }},
        {"alpha product", (uint32_t)paintApplyAlphaMul | (uint32_t)paintFunctionMove, 0,
         [&](uint32_t, uint32_t s) {
             uint32_t r = s & 0xFF000000u;
             for (int i = 0; i < 3; ++i)
                 r |= ((C(s, i) * (C(s, 3) + 1)) >> 8) << (8 * i);
             return r;
         }},
    };
    std::mt19937 rng(41);
    std::vector<uint32_t> src(256), dst(256);
    for (uint32_t j = 0; j < 256; ++j)
    {
        src[j] = rng();
        dst[j] = rng();
    }
    // Edge values: zero, opaque and alpha 0xFE pixels.
    src[0] = 0, src[1] = 0xFF000000u, src[2] = 0xFEFFFFFFu, dst[3] = 0, dst[4] = 0xFFFFFFFFu;
    for (const Case &c : cases)
    {
        std::vector<uint32_t> got = PaintRow(c.flags, formatARGB, c.t, param, src, dst);
        for (uint32_t j = 0; j < 256; ++j)
            ASSERT_EQ(got[j], c.ref(dst[j], src[j])) << c.name << " pixel " << j << " s " << std::hex << src[j]
                                                      << " d " << dst[j];
    }
}

// Which stages the set-up chooses, by flags and source description.
TEST(PaintPipeline, SetupChoosesStages)
{
    struct Case
    {
        const char *name;
        uint32_t flags, format, depth, t;
        bool hasZ;
        bool more, apply1, apply2, zStage, zReader, converter, reader, zWritten;
    } cases[] = {
        {"plain", 0, formatARGB, 32, 0, false, false, false, false, false, false, false, false, false},
        {"transparent default blend stays plain", 0, formatARGB, 32, 100, false, false, false, false, false, false,
         false, false, false},
        {"function alone stays plain", (uint32_t)paintFunctionAdd, formatARGB, 32, 0, false, false, false, false,
         false, false, false, false, false},
        {"function at t scales in stage 1", (uint32_t)paintFunctionAdd, formatARGB, 32, 1, false, true, true, false,
         false, false, false, false, false},
        {"move at t needs no scaling", (uint32_t)paintFunctionMove, formatARGB, 32, 1, false, false, false, false,
         false, false, false, false, false},
        {"apply at t scales in stage 2", (uint32_t)(paintApplyColorMul | paintFunctionMin), formatARGB, 32, 5,
         false, true, true, true, false, false, false, false, false},
        {"unknown apply code selects nothing", 0x810000u, formatARGB, 32, 0, false, false, false, false, false,
         false, false, false, false},
        {"unknown function falls back to the default", 0x87000000u, formatARGB, 32, 0, false, false, false, false,
         false, false, false, false, false},
        {"z test without a z buffer", (uint32_t)paintWithZOrder, formatARGB, 32, 0, false, false, false, false,
         false, false, false, false, false},
        {"z test is the blend", (uint32_t)paintWithZOrder, formatARGB, 32, 0, true, false, false, false, false,
         false, false, false, true},
        {"z test without write reads z", (uint32_t)(paintWithZOrder | paintWithZOrderNoWrite), formatARGB, 32, 0,
         true, true, false, false, false, true, false, false, false},
        {"z test with a function", (uint32_t)(paintWithZOrder | paintFunctionMax), formatARGB, 32, 0, true, true,
         false, false, true, false, false, false, true},
        {"straight alpha", 0, formatARGB | formatFlagNoProductOfAlpha, 32, 0, false, true, true, false, false,
         false, false, false, false},
        {"straight alpha with apply", (uint32_t)paintApplyColorAdd, formatARGB | formatFlagNoProductOfAlpha, 32, 0,
         false, true, true, true, false, false, false, false, false},
        {"straight alpha with alpha product", (uint32_t)paintApplyAlphaMul, formatARGB | formatFlagNoProductOfAlpha,
         32, 0, false, true, true, false, false, false, false, false, false},
        {"24-bit source", 0, formatRGB, 24, 0, false, true, false, false, false, false, true, true, false},
        {"gray source has no converter", 0, formatGray, 8, 0, false, true, false, false, false, false, false, true,
         false},
        {"DXT1 source counts as 32-bit RGB", 0, formatRGB | formatTypeDXT1 | formatFlagAlpha, 4, 0, false, false,
         false, false, false, false, false, false, false},
        {"palette source", 0, formatRGB | formatFlagPalette, 8, 0, false, true, true, false, false, false, true,
         true, false},
    };
    for (const Case &c : cases)
    {
        KGLPaintPipeline pipe;
        pipe.SetTarget(Target32(), c.hasZ);
        bool more = pipe.Setup(c.flags, Info(c.format, c.depth, 4, 4, (c.depth + 7) / 8), nullptr, c.t, 0, 0, -1);
        EXPECT_EQ(more, c.more) << c.name;
        EXPECT_EQ(pipe.m_apply1 != nullptr, c.apply1) << c.name;
        EXPECT_EQ(pipe.m_apply2 != nullptr, c.apply2) << c.name;
        EXPECT_EQ(pipe.m_zStage != nullptr, c.zStage) << c.name;
        EXPECT_EQ(pipe.m_zReader != nullptr, c.zReader) << c.name;
        EXPECT_EQ(pipe.m_converter != nullptr, c.converter) << c.name;
        EXPECT_EQ(pipe.m_sourceReader != nullptr, c.reader) << c.name;
        EXPECT_EQ(pipe.ZWritten(), c.zWritten) << c.name;
        EXPECT_TRUE(pipe.TargetWritten()) << c.name;
        EXPECT_NE(pipe.m_blend, nullptr) << c.name;
    }
}

TEST(PaintPipeline, TransparencyTablesAndLevel)
{
    KGLPaintPipeline pipe;
    pipe.SetTarget(Target32(), false);
    pipe.Setup(0, Target32(), nullptr, 128, 0, 0, 128);
    EXPECT_EQ(pipe.m_transparency, 192u);
    for (uint32_t i = 0; i < 256; ++i)
    {
        ASSERT_EQ(pipe.m_tableK[i], (i * 64) >> 8);
        ASSERT_EQ(pipe.m_tableT[i], (i * 192) >> 8);
    }
    pipe.Setup(0, Target32(), nullptr, 1000, 0, 0, -1);
    EXPECT_EQ(pipe.m_transparency, 256u);
    EXPECT_TRUE(pipe.IsPlain());
}

TEST(PaintPipeline, PaletteSourceLooksUpTheImagesPalette)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatRGB | formatFlagPalette, 8, 4, 1);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 1, 0), 0);
    uint32_t palette[3] = {0, 0xFF112233u, 0x80402010u};
    image.SetPaletteTable(palette, 3);
    KGLPaintPipeline pipe;
    pipe.SetTarget(Target32(), false);
    ASSERT_TRUE(pipe.Setup(0, Info(formatARGB | formatFlagPalette, 8, 4, 1, 1, 4), &image, 0, 0, 0, -1));
    const uint8_t indices[3] = {1, 2, 0};
    uint32_t dst[3] = {0xFF0000FFu, 0xFF0000FFu, 0xFF0000FFu};
    Scratch scratch;
    pipe.PaintSourceRow(reinterpret_cast<uint8_t *>(dst), nullptr, indices, 3, scratch.rows);
    EXPECT_EQ(dst[0], 0xFF112233u);
    EXPECT_EQ(dst[1], kglBlendPremultipliedColor(0xFF0000FFu, 0x80402010u));
    // Index 0 reads the palette's word 0, which leaves the pixel.
    EXPECT_EQ(dst[2], 0xFF0000FFu);
}

TEST(PaintPipeline, ZStages)
{
    const float farthest = std::ldexp(1.0f, 127);
    struct Case
    {
        const char *name;
        uint32_t flags;
        uint32_t expect[4];
        float zExpect[4];
    } cases[] = {
        // Source pixels: opaque, half transparent, opaque, zero; stored
        // depths 0.25, 0.5, far, far; the draw's depth 0.5.
        {"source-over", (uint32_t)paintWithZOrder,
         {0xFF000000u, kglBlendPremultipliedColor(0xFF000000u, 0x80404040u), 0xFF00FF00u, 0xFF000000u},
         {0.25f, 0.5f, 0.5f, farthest}},
        {"no write", (uint32_t)(paintWithZOrder | paintWithZOrderNoWrite),
         {0xFF000000u, kglBlendPremultipliedColor(0xFF000000u, 0x80404040u), 0xFF00FF00u, 0xFF000000u},
         {0.25f, 0.5f, farthest, farthest}},
        {"with a function", (uint32_t)(paintWithZOrder | paintFunctionMove),
         {0xFF000000u, 0x80404040u, 0xFF00FF00u, 0},
         {0.25f, 0.5f, 0.5f, 0.5f}},
    };
    for (const Case &c : cases)
    {
        KGLPaintPipeline pipe;
        pipe.SetTarget(Target32(), true);
        pipe.Setup(c.flags, Target32(), nullptr, 0, 0.5f, 0, -1);
        uint32_t src[4] = {0xFFFF0000u, 0x80404040u, 0xFF00FF00u, 0};
        uint32_t dst[4] = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
        float z[4] = {0.25f, 0.5f, farthest, farthest};
        Scratch scratch;
        pipe.PaintSourceRow(reinterpret_cast<uint8_t *>(dst), z, reinterpret_cast<const uint8_t *>(src), 4,
                            scratch.rows);
        for (int j = 0; j < 4; ++j)
        {
            EXPECT_EQ(dst[j], c.expect[j]) << c.name << " " << j;
            EXPECT_EQ(z[j], c.zExpect[j]) << c.name << " " << j;
        }
    }
}

// Targets that are not 32-bit are read into scratch, blended and written
// back in their own layout.
TEST(PaintPipeline, WriteBackIntoOtherLayouts)
{
    // 24-bit target: a half-transparent red over blue.
    {
        KGLPaintPipeline pipe;
        pipe.SetTarget(Info(formatRGB, 24, 2, 1, 3, 8), false);
        EXPECT_TRUE(pipe.Setup(0, Target32(), nullptr, 0, 0, 0, -1));
        EXPECT_TRUE(pipe.CanPaint());
        EXPECT_FALSE(pipe.IsPlain());
        uint8_t dst[6] = {255, 0, 0, 10, 20, 30};
        uint32_t src[2] = {0x80800000u, 0};
        Scratch scratch;
        pipe.PaintSourceRow(dst, nullptr, reinterpret_cast<const uint8_t *>(src), 2, scratch.rows);
        uint32_t expect = kglBlendPremultipliedColor(0xFF0000FFu, 0x80800000u);
        EXPECT_EQ(dst[0], C(expect, 0));
        EXPECT_EQ(dst[1], C(expect, 1));
        EXPECT_EQ(dst[2], C(expect, 2));
        EXPECT_EQ(dst[3], 10);
        EXPECT_EQ(dst[5], 30);
    }
    // 16-bit 5-6-5 target: opaque white written as 0xFFFF.
    {
        KGLPaintPipeline pipe;
        pipe.SetTarget(Info(formatRGB, 16, 1, 1, 2, 2), false);
        pipe.Setup(0, Target32(), nullptr, 0, 0, 0, -1);
        uint8_t dst[2] = {0, 0};
        uint32_t src = 0xFFFFFFFFu;
        Scratch scratch;
        pipe.PaintSourceRow(dst, nullptr, reinterpret_cast<const uint8_t *>(&src), 1, scratch.rows);
        EXPECT_EQ(dst[0], 0xFF);
        EXPECT_EQ(dst[1], 0xFF);
    }
    // A layout no routine writes is never painted.
    {
        KGLPaintPipeline pipe;
        pipe.SetTarget(Info(formatRGB, 64, 1, 1, 8, 8), false);
        pipe.Setup(0, Target32(), nullptr, 0, 0, 0, -1);
        EXPECT_FALSE(pipe.CanPaint());
        uint8_t dst[8] = {};
        uint32_t src = 0xFFFFFFFFu;
        Scratch scratch;
        pipe.PaintSourceRow(dst, nullptr, reinterpret_cast<const uint8_t *>(&src), 1, scratch.rows);
        EXPECT_EQ(dst[0], 0);
    }
}

TEST(PaintPipeline, InverseMapping)
{
    KGLAffine m;
    m.SetIdentity();
    m.a13 = 2.5f;
    m.a23 = -1;
    KGLPaintPipeline::InverseMapping inv = KGLPaintPipeline::InverseOf(m);
    EXPECT_EQ(inv.dudx, 65536);
    EXPECT_EQ(inv.dvdy, 65536);
    EXPECT_EQ(inv.dudy, 0);
    EXPECT_EQ(inv.dvdx, 0);
    EXPECT_EQ(inv.ou, -163840);
    EXPECT_EQ(inv.ov, 65536);
    // A scale of 2 and a quarter turn: (u, v) = (-y / 2, x / 2).
    KGLAffine r = {0, -2, 2, 0, 0, 0};
    inv = KGLPaintPipeline::InverseOf(r);
    EXPECT_EQ(inv.dudx, 0);
    EXPECT_EQ(inv.dudy, -32768);
    EXPECT_EQ(inv.dvdx, 32768);
    EXPECT_EQ(inv.dvdy, 0);
    // A collapsed mapping samples near one texel instead of dividing by 0,
    // and absurd values stay within the 32-bit range.
    KGLAffine zero = {0, 0, 0, 0, 5, 5};
    inv = KGLPaintPipeline::InverseOf(zero);
    EXPECT_EQ(inv.dudx, 0);
    EXPECT_EQ(inv.ou, 0);
    KGLAffine tiny = {1e-6f, 0, 0, 1e-1f, 1e30f, 0};
    inv = KGLPaintPipeline::InverseOf(tiny);
    EXPECT_EQ(inv.ou, INT32_MIN);
}

namespace {

// Runs the sampler of a draw over one destination row into 32-bit words
// (Move blend, so the words are the samples after conversion).
std::vector<uint32_t> SampleRow(const uint8_t *pPixels, const KGLImageInfo &source, const KGLAffine &m, bool smooth,
                                int32_t x, int32_t y, uint32_t n, int32_t ox = 0, int32_t oy = 0, int32_t w = -1,
                                int32_t h = -1)
{
    KGLPaintPipeline pipe;
    pipe.SetTarget(Target32(), false);
    pipe.Setup((uint32_t)paintFunctionMove, source, nullptr, 0, 0, 0, -1);
    EXPECT_TRUE(pipe.SetSampler(pPixels, source, ox, oy, w < 0 ? source.width : w, h < 0 ? source.height : h, m,
                                smooth));
    std::vector<uint32_t> dst(n, 0xDEADBEEFu);
    Scratch scratch;
    pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr, x, y, n, scratch.rows);
    return dst;
}

} // namespace

TEST(PaintPipeline, NearestAndBilinearSamplers)
{
    // A 4 x 2 image of distinct texels.
    uint32_t texels[8];
    for (uint32_t i = 0; i < 8; ++i)
        texels[i] = 0xFF000000u | (i * 0x101010u);
    KGLImageInfo info = Info(formatARGB, 32, 4, 2, 4, 16);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(texels);
    KGLAffine m;
    m.SetIdentity();
    m.a13 = 1;
    // Translated by one: destination x samples x - 1, clamped at both ends.
    std::vector<uint32_t> row = SampleRow(p, info, m, false, -1, 1, 7);
    std::vector<uint32_t> expect = {texels[4], texels[4], texels[4], texels[5], texels[6], texels[7], texels[7]};
    EXPECT_EQ(row, expect);
    // Bilinear exactly on texels returns them unchanged.
    EXPECT_EQ(SampleRow(p, info, m, true, 1, 0, 4), std::vector<uint32_t>(texels, texels + 4));
    // Half a texel across: each channel the sum of the halves; half down
    // as well.
    KGLAffine half;
    half.SetIdentity();
    half.a13 = -0.5f;
    half.a23 = -0.5f;
    row = SampleRow(p, info, half, true, 0, 0, 1);
    uint32_t top = 0, bottom = 0, mid = 0;
    for (int k = 0; k < 4; ++k)
    {
        top |= ((C(texels[0], k) * 128 >> 8) + (C(texels[1], k) * 128 >> 8)) << (8 * k);
        bottom |= ((C(texels[4], k) * 128 >> 8) + (C(texels[5], k) * 128 >> 8)) << (8 * k);
    }
    for (int k = 0; k < 4; ++k)
        mid |= ((C(top, k) * 128 >> 8) + (C(bottom, k) * 128 >> 8)) << (8 * k);
    EXPECT_EQ(row[0], mid);
    // A sampled rectangle (2, 1) of 2 x 1 clamps inside it.
    m.SetIdentity();
    EXPECT_EQ(SampleRow(p, info, m, false, 0, 0, 3, 2, 1, 2, 1),
              (std::vector<uint32_t>{texels[6], texels[7], texels[7]}));
    // Positions far outside the image (beyond 2^30 in 16.16, the rows walk
    // in 64 bits) clamp to the edge texels.
    KGLAffine far;
    far.SetIdentity();
    far.a13 = -20000;
    far.a23 = 20000;
    EXPECT_EQ(SampleRow(p, info, far, true, 0, 0, 2), (std::vector<uint32_t>{texels[3], texels[3]}));
    EXPECT_EQ(SampleRow(p, info, far, false, 0, 0, 2), (std::vector<uint32_t>{texels[3], texels[3]}));
    // A pitch wider than the pixel takes the nearest sampler even when
    // smooth.
    uint32_t wide[4] = {0xFF0000FFu, 0, 0xFF00FF00u, 0};
    KGLImageInfo wideInfo = Info(formatARGB, 32, 2, 1, 8, 16);
    half.a23 = 0;
    EXPECT_EQ(SampleRow(reinterpret_cast<const uint8_t *>(wide), wideInfo, half, true, 0, 0, 2),
              (std::vector<uint32_t>{0xFF0000FFu, 0xFF00FF00u}));
}

TEST(PaintPipeline, SamplersOfNarrowSources)
{
    KGLAffine m;
    m.SetIdentity();
    // 8-bit grey through the source reader.
    const uint8_t gray[3] = {0, 0x80, 0xFF};
    EXPECT_EQ(SampleRow(gray, Info(formatGray, 8, 3, 1, 1, 4), m, true, 0, 0, 3),
              (std::vector<uint32_t>{0xFF000000u, 0xFF808080u, 0xFFFFFFFFu}));
    // 16-bit 5-6-5.
    const uint8_t rgb565[2] = {0x00, 0xF8};
    EXPECT_EQ(SampleRow(rgb565, Info(formatRGB, 16, 1, 1, 2, 2), m, false, 0, 0, 1),
              (std::vector<uint32_t>{0xFFFF0000u}));
    // 24-bit with alpha 255.
    const uint8_t rgb24[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(SampleRow(rgb24, Info(formatRGB, 24, 2, 1, 3, 8), m, true, 0, 0, 2),
              (std::vector<uint32_t>{0xFF030201u, 0xFF060504u}));
    // Depths no sampler reads.
    KGLPaintPipeline pipe;
    EXPECT_FALSE(pipe.SetSampler(gray, Info(formatRGB, 4, 3, 1, 1, 4), 0, 0, 3, 1, m, false));
    EXPECT_FALSE(pipe.SetSampler(gray, Info(formatRGB, 64, 3, 1, 8, 24), 0, 0, 3, 1, m, false));
}

TEST(PaintPipeline, DXT1Fetch)
{
    // Two blocks of an 8 x 4 image (pitchLine = width / 2): block 0 in
    // four-colour mode (endpoint 0 > endpoint 1), block 1 in three-colour
    // mode; row 0 of each uses indices 0, 1, 2, 3.
    uint8_t blocks[16] = {};
    const uint16_t red = 0xF800, blue = 0x001F;
    blocks[0] = red & 0xFF, blocks[1] = red >> 8, blocks[2] = blue & 0xFF, blocks[3] = blue >> 8;
    blocks[4] = 0xE4;
    blocks[8] = blue & 0xFF, blocks[9] = blue >> 8, blocks[10] = red & 0xFF, blocks[11] = red >> 8;
    blocks[12] = 0xE4;
    KGLImageInfo info = Info(formatRGB | formatTypeDXT1 | formatFlagAlpha, 4, 8, 4, 1, 4);
    KGLAffine m;
    m.SetIdentity();
    std::vector<uint32_t> row = SampleRow(blocks, info, m, true, 0, 0, 8);
    EXPECT_EQ(row[0], 0xFFFF0000u);
    EXPECT_EQ(row[1], 0xFF0000FFu);
    EXPECT_EQ(row[2], Argb(255, (170 * 255) >> 8, 0, (85 * 255) >> 8));
    EXPECT_EQ(row[3], Argb(255, (85 * 255) >> 8, 0, (170 * 255) >> 8));
    EXPECT_EQ(row[4], 0xFF0000FFu);
    EXPECT_EQ(row[5], 0xFFFF0000u);
    EXPECT_EQ(row[6], Argb(255, 127, 0, 127));
    // Index 3 of the three-colour mode is transparent black.
    EXPECT_EQ(row[7], 0u);
    // Row 1 of block 0 has index 0 everywhere.
    EXPECT_EQ(SampleRow(blocks, info, m, true, 0, 1, 1)[0], 0xFFFF0000u);
}

TEST(PaintPipeline, SolidAndLinearGradationSources)
{
    const uint32_t c0 = Argb(255, 200, 100, 0), c1 = Argb(255, 0, 50, 254);
    const uint32_t colors[2] = {c0, c1};
    KGLPaintGradation g;
    ASSERT_TRUE(g.SetLinear(0, 0, 10, 0, colors, 2));
    EXPECT_EQ(g.mode, KGLPaintGradation::modeLinear);
    KGLPaintPipeline pipe;
    pipe.SetTarget(Target32(), false);
    pipe.Setup((uint32_t)paintFunctionMove, Target32(), nullptr, 0, 0, 0, -1);
    pipe.SetGradationSource(&g, 0);
    std::vector<uint32_t> dst(16);
    Scratch scratch;
    pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr, -3, 4, 16, scratch.rows);
    EXPECT_EQ(dst[0], c0);
    EXPECT_EQ(dst[3], c0);
    uint32_t half = 0;
    for (int k = 0; k < 4; ++k)
        half |= ((C(c0, k) >> 1) + (C(c1, k) >> 1)) << (8 * k);
    EXPECT_EQ(dst[8], half);
    EXPECT_EQ(dst[13], c1);
    EXPECT_EQ(dst[15], c1);
    // An absurd direction (or NaN) stays within the table's ends.
    KGLPaintGradation steep;
    steep.SetLinear(0, 0, 1e-20f, 0, colors, 2);
    pipe.SetGradationSource(&steep, 0);
    pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr, -1, 0, 3, scratch.rows);
    EXPECT_EQ(dst[0], c0);
    EXPECT_EQ(dst[2], c1);
    steep.SetLinear(0, 0, NAN, 0, colors, 2);
    pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr, 5, 0, 2, scratch.rows);
    EXPECT_EQ(dst[0], c0);
    pipe.SetGradationSource(&g, 0);
    // A vertical gradation does not change along the row.
    ASSERT_TRUE(g.SetLinear(0, 0, 0, 10, colors, 2));
    pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr, -3, 5, 16, scratch.rows);
    EXPECT_EQ(dst[0], half);
    EXPECT_EQ(dst[15], half);
    // Without a gradation the fill colour.
    g.Reset();
    pipe.SetGradationSource(&g, 0xFF123456u);
    pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(dst.data()), nullptr, 0, 0, 2, scratch.rows);
    EXPECT_EQ(dst[1], 0xFF123456u);
}

TEST(PaintPipeline, CircularGradationRunsOnceAroundTheTurn)
{
    const uint32_t colors[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
    KGLPaintGradation g;
    ASSERT_TRUE(g.SetCircular(0, 0, 0, colors, 4));
    KGLPaintPipeline pipe;
    pipe.SetTarget(Target32(), false);
    pipe.Setup((uint32_t)paintFunctionMove, Target32(), nullptr, 0, 0, 0, -1);
    pipe.SetGradationSource(&g, 0);
    Scratch scratch;
    auto at = [&](int32_t x, int32_t y) {
        uint32_t d;
        pipe.PaintSpanRow(reinterpret_cast<uint8_t *>(&d), nullptr, x, y, 1, scratch.rows);
        return d;
    };
    auto similar = [](uint32_t a, uint32_t b) {
        for (int k = 0; k < 4; ++k)
            if (std::abs((int)C(a, k) - (int)C(b, k)) > 2)
                return false;
        return true;
    };
    // Angles counted counter-clockwise on the screen (y grows downwards).
    EXPECT_TRUE(similar(at(10, 0), colors[0])) << std::hex << at(10, 0);
    EXPECT_TRUE(similar(at(0, -10), colors[1])) << std::hex << at(0, -10);
    EXPECT_TRUE(similar(at(-10, 0), colors[2])) << std::hex << at(-10, 0);
    EXPECT_TRUE(similar(at(0, 10), colors[3])) << std::hex << at(0, 10);
    // Half way from the last entry wraps towards the first.
    uint32_t wrap = 0;
    for (int k = 0; k < 4; ++k)
        wrap |= ((C(colors[3], k) >> 1) + (C(colors[0], k) >> 1)) << (8 * k);
    EXPECT_TRUE(similar(at(10, 10), wrap)) << std::hex << at(10, 10);
    // A start angle of a quarter turn moves entry 0 there.
    ASSERT_TRUE(g.SetCircular(0, 0, 3.14159265f / 2, colors, 4));
    EXPECT_TRUE(similar(at(0, -10), colors[0])) << std::hex << at(0, -10);
}
