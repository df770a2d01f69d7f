// Anaglyph mixing and row interleaving of a 1920 x 1080 view pair on the
// display methods' locked-buffer kernels, against memcpy of the same bytes
// (one output frame) in the same run.  Reported as Mpixel/s and as a ratio
// of byte rates to memcpy's.
#include "win32/kovaragl/window/kgl_window_display_method.h"

#include "bench/bench_timing.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kRounds = 9;

} // namespace

int main()
{
    const size_t nBytes = static_cast<size_t>(kWidth) * kHeight * 4;
    std::vector<uint8_t> view0(nBytes), view1(nBytes), out(nBytes);
    uint32_t state = 0x9E3779B9u;
    for (size_t i = 0; i < nBytes; ++i)
    {
        state = state * 1664525u + 1013904223u;
        view0[i] = static_cast<uint8_t>(state >> 24);
        view1[i] = static_cast<uint8_t>(state >> 16);
    }
    KovaraGL::KGLImageInfo info;
    info.format = 1;
    info.depth = 32;
    info.width = kWidth;
    info.height = kHeight;
    info.pitchPixel = 4;
    info.pitchLine = kWidth * 4;

    const double copy = BestOf(kRounds, [&] { std::memcpy(out.data(), view0.data(), nBytes); });
    const double anaglyph = BestOf(
        kRounds, [&] { KovaraGL::kglMixAnaglyph(info, out.data(), info, view0.data(), view1.data(), info.pitchLine); });
    const double rows = BestOf(kRounds, [&] {
        KovaraGL::kglInterleave(info, out.data(), view0.data(), info.pitchLine, view1.data(), info.pitchLine, false,
                                false);
    });
    const double pixels = static_cast<double>(kWidth) * kHeight / 1e6;
    std::printf("Stereo views %dx%d, best of %d rounds (reference: memcpy of one frame, %.0f Mpixel/s)\n", kWidth,
                kHeight, kRounds, pixels / copy);
    std::printf("anaglyph   %8.0f Mpixel/s  %.2f of memcpy (aim 0.2)\n", pixels / anaglyph, copy / anaglyph);
    std::printf("interleave %8.0f Mpixel/s  %.2f of memcpy (aim 0.5)\n", pixels / rows, copy / rows);
    return 0;
}
