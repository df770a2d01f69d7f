// The wave effector's displacement on a 64 x 64 grid of a 640 x 480 sprite
// with a 3 x 3 lattice of sources (repeat count 1): Apply in ms per frame,
// against the same square-root and sine loop written plainly over an array
// of the same vertices, printed beside the 16.7 ms frame budget.  Each
// frame lays the grid flat first, as the wave highlight's frame step does.
// Each side runs a few rounds and the best time counts.
#include "common/kovaraglx/sprite/kglx_sprite_wave_highlight.h"

#include "bench/bench_timing.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int kColumns = 64, kRows = 64;
constexpr int kWidth = 640, kHeight = 480;
constexpr int kRounds = 5;
constexpr int kFrames = 20;

void LayFlat(std::vector<K3DFloatVector4> &grid)
{
    const float sx = (float)kWidth / (float)kColumns, sy = (float)kHeight / (float)kRows;
    for (int j = 0; j <= kRows; ++j)
        for (int k = 0; k <= kColumns; ++k)
        {
            K3DFloatVector4 &v = grid[j * (kColumns + 1) + k];
            v.x = sx * (float)k, v.y = sy * (float)j, v.z = 0.0f;
        }
}

// The reference: the same sources and the same formula, plainly.
void PlainWaves(std::vector<K3DFloatVector4> &grid, double time)
{
    const double cx = 320, cy = 240, amplitude = 50, period = 8, speed = 50, fade = 2000;
    const double wavelength = speed * period;
    for (K3DFloatVector4 &v : grid)
        for (int j = -1; j <= 1; ++j)
            for (int k = -1; k <= 1; ++k)
            {
                const double dx = v.x - (cx + k * 200.0), dy = v.y - (cy + j * 150.0);
                const double r = std::sqrt(dx * dx + dy * dy);
                double h = amplitude * std::sin(6.283185307179586 * (r / wavelength - time / period));
                h = r < fade ? h * (1.0 - r / fade) : 0.0;
                v.z = v.z - (float)h;
            }
}

} // namespace

int main()
{
    std::vector<K3DFloatVector4> grid((kColumns + 1) * (kRows + 1));
    KGLSpriteWaveHighlight::WaveEffector wave;
    wave.SetWave(K2DVector(320, 240), 50, 8, 50);
    wave.SetRepeat(KGLSpriteWaveHighlight::WaveEffector::RepeatRect{0, 0, 200, 150}, 1, 2000);
    double zEffector = 0, zPlain = 0;
    const double effectorRound = BestOf(kRounds, [&] {
        for (int f = 0; f < kFrames; ++f)
        {
            LayFlat(grid);
            wave.Update(nullptr, 16);
            wave.Apply(nullptr, grid.data(), kColumns, kRows);
        }
        zEffector = grid[grid.size() / 2].z;
    });
    const double effectorSeconds = effectorRound / kFrames;
    double time = 0;
    const double plainRound = BestOf(kRounds, [&] {
        for (int f = 0; f < kFrames; ++f)
        {
            LayFlat(grid);
            time += 0.016;
            PlainWaves(grid, time);
        }
        zPlain = grid[grid.size() / 2].z;
    });
    const double plainSeconds = plainRound / kFrames;
    std::printf("wave effector, 64 x 64 grid, 3 x 3 sources: Apply %.3f ms per frame (budget 16.7 ms), plain loop "
                "%.3f ms, ratio %.2f\n",
                effectorSeconds * 1e3, plainSeconds * 1e3, effectorSeconds / plainSeconds);
    return std::isfinite(zEffector) && std::isfinite(zPlain) ? 0 : 1;
}
