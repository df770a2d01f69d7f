// The software renderer against the previous generation's drawing context,
// in one run: 1,000 random textured triangles (bilinear, wrapped, z-tested)
// into a 1024 x 768 target, drawn by the software renderer with one row
// worker and with one worker per logical processor, and by the drawing
// context through its immediate polygon draw with the same 64 x 64 texture,
// the same screen triangles and a z-buffer.  Rates are Mpixel/s of covered
// pixels (the edge rows of every triangle, counted once); the ratio of ours
// with one worker to the reference aims at 0.7 or more, and the speed-up of
// all workers over one is reported (cores here may be shared).  The best of
// several rounds is reported.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_rasterizer.h"
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_image_buffer.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_software_renderer.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kRounds = 7;
// The target's size and the focal length enter the scene's back-projection, the pixel count and
// both renderers' projections. All of them must use the same values, or the rates would be worked
// out from pixels that were not drawn.
constexpr int W = 1024, H = 768;
constexpr int kTriangles = 1000;
constexpr int kTextureSide = 64;
constexpr float kFocal = 500.0f;

struct Scene
{
    // Eye-space positions (four floats a vertex), texel coordinates.
    std::vector<K3DFloatVector4> positions;
    std::vector<K2DFloatVector> coords;
    // The indices simply run from 0 to 2,999, with no vertex shared. CoveredPixels and Reference
    // rely on this: they take triangle i as vertices 3i to 3i + 2 without looking here.
    std::vector<uint32_t> indices;
    std::vector<uint32_t> texels;

    Scene()
    {
        // A fixed seed gives each run the same triangles, as long as the standard library's
        // distributions stay the same.
        std::mt19937 random(1000);
        // Centres keep 30 pixels from the border and corners stray at most 30 from them, so the
        // triangles stay within the target. Depths lie between 170 and 930, inside both renderers'
        // clip range. Texel coordinates from -40 to 100 leave the 64-texel texture on both sides,
        // which makes the wrapping work.
        std::uniform_real_distribution<float> x(30, W - 30), y(30, H - 30), z(200, 900), d(-30, 30), st(-40, 100);
        for (int i = 0; i < kTriangles; ++i)
        {
            const float cx = x(random), cy = y(random), zz = z(random);
            for (int k = 0; k < 3; ++k)
            {
                const float zk = zz + d(random);
                // Undoes the projection, so that the corner lands on the chosen screen point:
                // screen x 612 at depth 250 gives (612 - 512) * 250 / 500 = 50, and projecting
                // gives 512 + 500 * 50 / 250 = 612 again.
                positions.push_back(K3DFloatVector4((cx + d(random) - W / 2) * zk / kFocal,
                                                    (cy + d(random) - H / 2) * zk / kFocal, zk, 0));
                coords.push_back(K2DFloatVector(st(random), st(random)));
                indices.push_back(uint32_t(3 * i + k));
            }
        }
        for (int r = 0; r < kTextureSide; ++r)
            for (int c = 0; c < kTextureSide; ++c)
                texels.push_back(0xFF000000u | uint32_t(c * 4) << 16 | uint32_t(r * 4) << 8 | uint32_t((c ^ r) & 0xFF));
    }

    // Covered pixels of every triangle, through the edge rows (both ends
    // inclusive, as the renderer shades them).
    uint64_t CoveredPixels() const
    {
        // Storage in 32-bit words gives the span list their alignment; the added word makes up for
        // the division by 4 rounding down.
        std::vector<uint32_t> storage(KGLSpanList::StorageBytes(H) / 4 + 1);
        KGLSpanList *pList = reinterpret_cast<KGLSpanList *>(storage.data());
        const KGLRect clip(0, 0, W - 1, H - 1);
        uint64_t total = 0;
        // Triangles are counted one by one, so a pixel under several of them counts several times,
        // even where the depth test hides it.
        for (int i = 0; i < kTriangles; ++i)
        {
            float points[6];
            for (int k = 0; k < 3; ++k)
            {
                const K3DFloatVector4 &p = positions[3 * i + k];
                points[2 * k] = W / 2 + kFocal * p.x / p.z;
                points[2 * k + 1] = H / 2 + kFocal * p.y / p.z;
            }
            if (!kglRasterizePolygon(pList, clip, points, 3, nullptr))
                continue;
            for (int32_t r = pList->firstRow; r <= pList->lastRow; ++r)
            {
                const KGLSpan &s = *pList->Span(r);
                // The edges are 16.16 fixed point; the left one is rounded up and the right one
                // down. A row from 10.5 to 13.25 covers pixels 11, 12 and 13, so it adds 3.
                const int32_t xs = (s.xLeft + 0xFFFF) >> 16, xe = std::min(s.xRight >> 16, W - 1);
                // A sliver can pass between two pixel positions and leave the right end before the
                // left one; such a row adds nothing.
                if (xe >= xs)
                    total += uint64_t(xe - xs + 1);
            }
        }
        return total;
    }
};

// Draws the scene with the given number of workers and returns the best round's seconds. The
// checksum of the finished picture lets main compare the runs with different worker counts.
double Ours(const Scene &scene, uint32_t workers, uint32_t &checksum)
{
    // The worker count is passed through this global, so it is set before the renderer is
    // constructed and put back before returning.
    const uint32_t saved = KSystem::g_cpuLogicalCount;
    KSystem::g_cpuLogicalCount = workers;
    KGLImage target, zBuffer, texture;
    target.CreateImage(W, H, 0x4000001, 32, 0, 1, 0);
    zBuffer.CreateImage(W, H, 0x2005, 32, 0, 1, 0);
    texture.CreateImage(kTextureSide, kTextureSide, 0x4000001, 32, 0, 1, 0);
    KGLImageInfo info;
    uint8_t *p = texture.LockBuffer(&info, 3, nullptr);
    // Copied row by row, because the image's pitch may differ from the 256 bytes of a texture row.
    for (int r = 0; r < kTextureSide && p != nullptr; ++r)
        std::memcpy(p + size_t(r) * size_t(info.pitchLine), scene.texels.data() + r * kTextureSide, 4 * kTextureSide);
    texture.UnlockBuffer(2);
    K3DSurfaceAttribute attribute(shadingTextureMapping | shadingTextureTiling | shadingTextureSmoothing, 0xFFFFFF, 0,
                                  0.0f);
    K3DMaterial material(attribute);
    material.SetTexture(&texture, 0, textureDiffusion, 1.0f, 0.0f, L"");
    K3DSoftwareRenderer renderer;
    renderer.SetProjectionScreen(K3DFloatVector(W / 2, H / 2, kFocal), 1.0, 1.0);
    renderer.SetZClipRange(1.0, 10000.0);
    renderer.AttachTargetImage(&target, &zBuffer, nullptr);
    // Clearing is part of the timed work, as it is in Reference. Finish has to be inside too, so
    // that the round ends only when the drawing is done.
    const double seconds = BestOf(kRounds, [&] {
        renderer.FillClearTarget(0, 0);
        renderer.AddIndexedTriangleList(&material, 0, kTriangles, 3 * kTriangles, scene.positions.data(), nullptr,
                                        scene.coords.data(), nullptr, scene.indices.data());
        renderer.Finish();
    });
    renderer.DetachTargetImage();
    p = target.LockBuffer(&info, 1, nullptr);
    checksum = 0;
    uint32_t drawn = 0;
    for (int y = 0; y < H && p != nullptr; ++y)
        for (int x = 0; x < W; ++x)
        {
            uint32_t v;
            std::memcpy(&v, p + size_t(y) * size_t(info.pitchLine) + 4 * size_t(x), 4);
            // The checksum depends on the order of the pixels as well as their values, so a pixel
            // that merely moved will normally change it too. Overflow just wraps, as the
            // arithmetic is unsigned.
            checksum = checksum * 31 + v;
            drawn += v != 0;
        }
    target.UnlockBuffer(1);
    KSystem::g_cpuLogicalCount = saved;
    return seconds;
}

// Draws the same triangles through the drawing context and returns the best round's seconds, or -1
// when the context or a buffer cannot be had, which main reports as not available.
double Reference(const Scene &scene)
{
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    NGL_IMAGE_INFO *target = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *zBuffer = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *texture = nglCreateImageBuffer(1, kTextureSide, kTextureSide, 32, 0);
    const float screen[3] = {W / 2.0f, H / 2.0f, kFocal};
    if (c == nullptr || target == nullptr || zBuffer == nullptr || texture == nullptr ||
        c->AttachTarget(c, target, nullptr, zBuffer, screen) != 0)
        return -1;
    // The same range as the software renderer's SetZClipRange.
    c->SetDepthRange(c, 1.0f, 10000.0f);
    for (int r = 0; r < kTextureSide; ++r)
        std::memcpy(texture->rowTable[r], scene.texels.data() + r * kTextureSide, 4 * kTextureSide);
    // Absolute screen centre: the vertices are the eye-space points moved
    // by the centre.
    std::vector<float> vertices(size_t(kTriangles) * 12);
    // Four floats a vertex make twelve a triangle, which is the stride the drawing loop uses to
    // find triangle i.
    for (int i = 0; i < 3 * kTriangles; ++i)
    {
        const K3DFloatVector4 &p = scene.positions[size_t(i)];
        float *v = &vertices[4 * size_t(i)];
        v[0] = p.x + W / 2.0f;
        v[1] = p.y + H / 2.0f;
        v[2] = p.z;
        v[3] = 0;
    }
    // Read as a float, these bits are 2 to the power 127, far beyond the scene's greatest depth of
    // 930. They are copied as bits, since assigning the integer to a float would convert its
    // value.
    const uint32_t far = 0x7F000000;
    const double seconds = BestOf(kRounds, [&] {
        for (int32_t y = 0; y < H; ++y)
        {
            std::memset(target->rowTable[y], 0, size_t(W) * 4);
            float *z = reinterpret_cast<float *>(zBuffer->rowTable[y]);
            for (int32_t x = 0; x < W; ++x)
                std::memcpy(&z[x], &far, 4);
        }
        for (int i = 0; i < kTriangles; ++i)
        {
            // Zeroed afresh for each triangle, so the fields not set below are 0 and nothing is
            // left from the one before.
            NGL_POLYGON_DESCRIPTION d = {};
            d.flags = NGL_IMMEDIATE_ABSOLUTE | NGL_IMMEDIATE_Z_BUFFER | 0x100 | 0x400;
            d.colorPair[0] = 0xFFFFFF;
            d.texture = texture;
            d.polygon.vertexCount = 3;
            d.polygon.vertices = &vertices[12 * size_t(i)];
            // The address of the first x stands for all three pairs, which relies on
            // K2DFloatVector being two floats with nothing between them.
            d.polygon.texCoords = &scene.coords[3 * size_t(i)].x;
            // A result of 0 means the triangle was prepared and can be drawn; any other result
            // passes over this triangle and the loop goes on.
            if (c->DrawPrimitiveImmediate(c, &d) == 0)
                c->DrawPreparedPrimitive(c);
        }
    });
    // The context goes first, as it still has the target and the z-buffer attached.
    c->Release(c);
    nglReleaseImageBuffer(texture);
    nglReleaseImageBuffer(zBuffer);
    nglReleaseImageBuffer(target);
    return seconds;
}

} // namespace

int main()
{
    // The start-up counts the logical processors.
    KSystem::Initialize();
    const Scene scene;
    const double pixels = double(scene.CoveredPixels());
    // Read before Ours changes the global, and at least 1, so that there is always a worker to ask
    // for.
    const uint32_t all = KSystem::g_cpuLogicalCount > 0 ? KSystem::g_cpuLogicalCount : 1;
    uint32_t sumOne = 0, sumAll = 0;
    const double one = Ours(scene, 1, sumOne);
    const double many = Ours(scene, all, sumAll);
    // Four workers as well: on a shared machine all of them may compete
    // with other work for the cores.
    const uint32_t some = all < 4 ? all : 4;
    uint32_t sumSome = 0;
    const double four = Ours(scene, some, sumSome);
    const double reference = Reference(scene);
    std::printf("software_renderer_bench: %d x %d, %d textured bilinear z-tested triangles, %.0f covered pixels\n", W,
                H, kTriangles, pixels);
    std::printf("  software renderer, 1 worker:   %8.2f ms  %8.1f Mpixel/s\n", one * 1e3, pixels / one / 1e6);
    std::printf("  software renderer, %2u workers: %8.2f ms  %8.1f Mpixel/s  (speed-up %.2f)\n", all, many * 1e3,
                pixels / many / 1e6, many > 0 ? one / many : 0.0);
    std::printf("  software renderer, %2u workers: %8.2f ms  %8.1f Mpixel/s  (speed-up %.2f)\n", some, four * 1e3,
                pixels / four / 1e6, four > 0 ? one / four : 0.0);
    if (reference < 0)
        std::printf("  drawing context: not available\n");
    else
    {
        std::printf("  drawing context (immediate):   %8.2f ms  %8.1f Mpixel/s\n", reference * 1e3,
                    pixels / reference / 1e6);
        // Times are divided the other way round from the usual cost ratio, so higher is better: 10
        // ms for the reference against 12.5 ms for ours gives 0.8, which meets the aim.
        std::printf("  ratio, 1 worker (reference time / ours): %.3f (aim at least 0.7)\n", reference / one);
        std::printf("  ratio, all workers:                      %.3f\n", reference / many);
    }
    // The exit code depends on this alone: the split among workers must not change the picture,
    // while a slow result is only printed.
    const bool same = sumOne == sumAll && sumOne == sumSome;
    std::printf("  pictures of 1, %u and %u workers %s\n", some, all, same ? "identical" : "DIFFER");
    KSystem::Finalize();
    return same ? 0 : 1;
}
