// Packing 10,000 glyph-sized rectangles: the area allocator's batch
// placement against stb_rect_pack's skyline packer (the staged stb headers)
// on the same set, in time and in fill.  The allocator grows its area
// freely; the skyline packer then packs the same set into a bin of the size
// the allocator reached.  Each fill is the placed pixels over the box the
// packer actually used (the allocator's area, the skyline's bounding box).
// The best of several rounds is reported.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_area_allocator.h"

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kCount = 10000, kRounds = 5;

} // namespace

int main()
{
    std::vector<KGLSize> sizes(kCount);
    uint32_t seed = 107;
    for (KGLSize &s : sizes) {
        seed = seed * 1664525u + 1013904223u;
        s.w = int32_t((seed >> 8) % 20 + 4);
        seed = seed * 1664525u + 1013904223u;
        s.h = int32_t((seed >> 8) % 16 + 10);
    }

    std::vector<KGLAreaNode *> out(kCount);
    KGLSize area;
    uint32_t placed = 0;
    int64_t oursPixels = 0;
    const double ours = BestOf(kRounds, [&] {
        KGLAreaAllocator allocator;
        placed = allocator.AllocateAreas(out.data(), sizes.data(), kCount, nullptr);
        area = allocator.GetAreaSize();
        oursPixels = 0;
        for (int i = 0; i < kCount; ++i)
            if (out[i] != nullptr)
                oursPixels += int64_t(sizes[i].w) * sizes[i].h;
    });

    std::vector<stbrp_rect> rects(kCount);
    std::vector<stbrp_node> nodes(size_t(area.w) + 1);
    int64_t skylinePixels = 0;
    int skylinePlaced = 0;
    int32_t usedWidth = 0, usedHeight = 0;
    const double skyline = BestOf(kRounds, [&] {
        for (int i = 0; i < kCount; ++i) {
            rects[i].id = i;
            rects[i].w = sizes[i].w;
            rects[i].h = sizes[i].h;
        }
        stbrp_context context;
        stbrp_init_target(&context, area.w, area.h, nodes.data(), int(nodes.size()));
        stbrp_pack_rects(&context, rects.data(), kCount);
        skylinePixels = 0;
        skylinePlaced = 0;
        usedWidth = usedHeight = 0;
        for (const stbrp_rect &r : rects) {
            if (r.was_packed) {
                skylinePixels += int64_t(r.w) * r.h;
                ++skylinePlaced;
                usedWidth = std::max(usedWidth, int32_t(r.x + r.w));
                usedHeight = std::max(usedHeight, int32_t(r.y + r.h));
            }
        }
    });

    const double bin = double(area.w) * double(area.h);
    std::printf("pack %d glyph rectangles   area allocator %8.2f ms   stb_rect_pack %8.2f ms   speed ratio %.3f\n",
                kCount, ours * 1e3, skyline * 1e3, skyline / ours);
    const double skylineBox = double(usedWidth) * double(usedHeight);
    std::printf("fill: allocator %.3f of %d x %d (%u placed), stb_rect_pack %.3f of %d x %d (%d placed)   "
                "fill ratio %.3f\n",
                oursPixels / bin, area.w, area.h, placed, skylinePixels / skylineBox, usedWidth, usedHeight,
                skylinePlaced, (oursPixels / bin) / (skylinePixels / skylineBox));
    return 0;
}
