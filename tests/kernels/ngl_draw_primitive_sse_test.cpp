// The 3D drawing context's SSE build against the x87 build: one scene of
// lit and unlit triangles through both geometry sets, drawn by the same
// draw set-up, so that the comparison sees geometry and vertex lighting
// only.  The largest and the mean per-channel differences are recorded.
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_draw_context_slots.h"

#include "tests/kernels/draw_context_holder.h"
#include "tests/kernels/image_buffer_holder.h"
#include "tests/kernels/processor_forms.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr int32_t kWidth = 96;
constexpr int32_t kHeight = 72;
constexpr uint32_t kBackground = 0x00203040;

uint32_t Word(const void *pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

uint32_t &Pixel(NGL_IMAGE_INFO *image, int32_t x, int32_t y)
{
    return reinterpret_cast<uint32_t *>(image->rowTable[y])[x];
}

// A bumpy sheet in front of the eye: a grid of (n + 1)^2 points with
// normals from the surface's slope, two triangles per cell.
struct Sheet
{
    explicit Sheet(int n)
    {
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
            {
                const float x = -6.0f + 12.0f * float(i) / float(n), y = -4.5f + 9.0f * float(j) / float(n);
                const float z = 14.0f + 1.5f * std::sin(0.7f * x) * std::cos(0.9f * y) + 0.2f * x;
                // The normal (-dz/dx, -dz/dy, 1), turned toward the eye.
                const float dx = 1.05f * std::cos(0.7f * x) * std::cos(0.9f * y) + 0.2f;
                const float dy = -1.35f * std::sin(0.7f * x) * std::sin(0.9f * y);
                points.insert(points.end(), {x, y, z, 0});
                normals.insert(normals.end(), {dx, dy, -1, 0});
            }
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
            {
                const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
                triangles.push_back({a, b, d});
                triangles.push_back({a, d, c});
            }
    }

    std::vector<uint32_t> Primitive(size_t t, const N3D_SURFACE_ATTRIBUTE *surface) const
    {
        std::vector<uint32_t> words = {NGL_PRIMITIVE_HAS_NORMALS, Word(surface), 3, 0};
        for (int k : triangles[t])
            words.insert(words.end(), {Word(&points[4 * size_t(k)]), Word(&normals[4 * size_t(k)]), 0, 0});
        return words;
    }

    std::vector<float> points, normals;
    std::vector<std::vector<int>> triangles;
};

NGL_LIGHT_ENTRY Light(uint32_t type, float x, float y, float z, uint8_t blue, uint8_t green, uint8_t red,
                      float value)
{
    NGL_LIGHT_ENTRY entry = {};
    entry.type = type;
    entry.color[0] = blue;
    entry.color[1] = green;
    entry.color[2] = red;
    entry.value = value;
    entry.vector[0] = x;
    entry.vector[1] = y;
    entry.vector[2] = z;
    return entry;
}

struct Difference
{
    int maximum = 0;
    double mean = 0; // over the channels of every pixel
    int covered = 0; // pixels the scene drew
};

class CrossBuild : public testing::Test
{
protected:
    // The scene through the geometry set of the processor word sse or not.
    std::vector<uint32_t> Render(bool sse, const N3D_SURFACE_ATTRIBUTE &surface)
    {
        Buffer target(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
        Buffer zBuffer(nglCreateImageBuffer(1, kWidth, kHeight, 32, 0));
        EXPECT_NE(target, nullptr);
        EXPECT_NE(zBuffer, nullptr);
        if (target == nullptr || zBuffer == nullptr)
            return {};
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
            {
                Pixel(target.get(), x, y) = kBackground;
                Pixel(zBuffer.get(), x, y) = NGL_Z_CLEAR_BITS;
            }
        const uint32_t saved = nglGetProcessorType();
        SetProcessorWord(sse ? 0x1A : 0x02);
        DrawContext context(nglCreateDrawContext());
        NGL_DRAW_CONTEXT *c = context.get();
        EXPECT_EQ(c->AttachTarget(c, target.get(), nullptr, zBuffer.get(), nullptr), 0);
        SetProcessorWord(saved);
        EXPECT_EQ(c->PreparePrimitive == nglPreparePrimitiveSse, sse);

        NGL_LIGHT_ENTRY fog = Light(NGL_LIGHT_FOG, 0, 0, 0, 90, 80, 70, 40.0f);
        fog.fogStart = 8.0f;
        const NGL_LIGHT_ENTRY lights[] = {
            Light(NGL_LIGHT_AMBIENT, 0, 0, 0, 30, 25, 20, 0),
            Light(NGL_LIGHT_DIRECTIONAL, 0.3f, -0.4f, 1.0f, 150, 160, 170, 0.5f),
            Light(NGL_LIGHT_DIRECTIONAL, -0.8f, 0.2f, 0.5f, 60, 20, 90, 0.4f),
            Light(NGL_LIGHT_POINT, 2.0f, -3.0f, 6.0f, 20, 45, 15, 9.0f),
            fog,
        };
        c->SetLights(c, 0, uint32_t(std::size(lights)), lights);
        NSLSTACKHEAP heap = nslStackHeapCreate(0, 0, 0);
        EXPECT_NE(heap, nullptr);
        for (size_t t = 0; heap != nullptr && t < sheet.triangles.size(); ++t)
        {
            const std::vector<uint32_t> words = sheet.Primitive(t, &surface);
            NGL_PREPARED_PRIMITIVE *record = c->PreparePrimitive(c, heap, words.data());
            if (record == nullptr || c->ProjectPrimitive(c, heap, record) == nullptr)
                continue;
            // The x87 draw set-up for both: only geometry and lighting differ.
            if (nglPrepareDrawPrimitiveFpu(c, record) == 0)
                c->DrawPreparedPrimitive(c);
        }
        nslStackHeapDestroy(heap);
        std::vector<uint32_t> pixels;
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                pixels.push_back(Pixel(target.get(), x, y));
        return pixels;
    }

    Difference Compare(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
    {
        Difference d;
        EXPECT_EQ(a.size(), b.size());
        double sum = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        {
            EXPECT_EQ(a[i] == kBackground, b[i] == kBackground) << "coverage differs at pixel " << i;
            d.covered += a[i] != kBackground;
            for (int k = 0; k < 3; ++k)
            {
                const int delta = std::abs(int((a[i] >> (8 * k)) & 0xFF) - int((b[i] >> (8 * k)) & 0xFF));
                d.maximum = std::max(d.maximum, delta);
                sum += delta;
            }
        }
        d.mean = a.empty() ? 0 : sum / double(3 * a.size());
        return d;
    }

    Sheet sheet{12};
};

TEST_F(CrossBuild, UnlitScenesAreIdenticalAndLitScenesAgreeWithinTheRecordedDifference)
{
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.colorPair[0] = 0x00000000; // opaque
    surface.colorPair[1] = 0x00C08040;
    const Difference unlit = Compare(Render(false, surface), Render(true, surface));
    EXPECT_GT(unlit.covered, kWidth * kHeight / 2);
    EXPECT_EQ(unlit.maximum, 0);

    surface.flags = 0x01; // lit, two-sided
    // The light stays below 1.0 everywhere: the builds treat over-bright
    // light differently.
    surface.ambient = 40;
    surface.diffuse = 256;
    surface.colorPair[1] = 0x00E0C0A0;
    const Difference lit = Compare(Render(false, surface), Render(true, surface));
    RecordProperty("litMaximum", lit.maximum);
    RecordProperty("litMeanMillis", int(lit.mean * 1000));
    std::printf("cross-build lit scene: %d pixels, largest difference %d, mean %.4f\n", lit.covered, lit.maximum,
                lit.mean);
    EXPECT_GT(lit.covered, kWidth * kHeight / 2);
    EXPECT_LE(lit.maximum, 3);
    EXPECT_LT(lit.mean, 0.1);
}

} // namespace
