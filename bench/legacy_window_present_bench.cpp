// The legacy window's stretched presentation: a 640 x 480 picture
// stretched into a 1024 x 768 view by one image drawing context against
// one context per processor (informational below four processors).
#include "legacy/sprite/nwindow_sprite_interface.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include "bench_timing.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kRounds = 5;
constexpr int kFrames = 10;

} // namespace

int main()
{
    // Set before anything below reads the count.
    KSystem::g_cpuLogicalCount = KSystem::GetLogicalProcessorCount();
    NWindowSpriteInterface iface;
    NGL_IMAGE_INFO *picture = iface.CreateImage(1, 640, 480, 32, 0);
    for (int32_t y = 0; y < picture->height; ++y)
        for (int32_t x = 0; x < picture->width; ++x)
        {
            const uint32_t value = 0xFF000000u | uint32_t(x & 0xFF) << 16 | uint32_t(y & 0xFF) << 8 | uint32_t(x ^ y);
            // Rows are found by the picture's own bytesPerLine, not by width * 4, and the product
            // is taken at pointer width.
            std::memcpy(picture->pixels + static_cast<intptr_t>(y) * picture->bytesPerLine + x * 4, &value, 4);
        }
    const NGL_POINT offset{0, 0};
    const int32_t view[2] = {1024, 768};
    iface.SetScaledView(&offset, view);
    // Serves the report only: the timed calls pass 1 or 0, never this number. The printout caps it
    // at 32, so 48 processors would show as 32 parts.
    const uint32_t parts = KSystem::g_cpuLogicalCount < 1 ? 1 : KSystem::g_cpuLogicalCount;
    const double one = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
            iface.StretchToView(picture, 1);
    });
    const double parallel = BestOf(kRounds, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
            iface.StretchToView(picture, 0);
    });
    // Times are for all ten frames of a round: 8 ms here means 0.8 ms a frame.
    std::printf("%u logical processors; one part %.2f ms, %u parts %.2f ms per %d frames\n", parts, one * 1000,
                parts > 32 ? 32 : parts, parallel * 1000, kFrames);
    // Above 1 the split pays off; 2.00 means the parallel stretch took half the time of the single
    // part.
    std::printf("legacy-window-stretch/one-part: %.2f\n", one / parallel);
    return 0;
}
