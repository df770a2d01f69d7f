// The instance list's draw preparation of 20,000 instances ("by_frustum"
// culling, "all_items" depth sorting) over 100 frames, each after a draw
// order reset, against a plain loop doing the same view transform and
// plane tests and then std::sort of the visible depths: the ratio is the
// cost of the list's copies, its sort keys and its exact selection-sort
// order kept without its quadratic scan.
#include "bench_timing.h"

#include "threed/composer/extra/k3d_item_instancing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

const uint32_t kInstances = 20000;
const int kFrames = 100;

K4DFloatMatrix Place(uint32_t i)
{
    K4DFloatMatrix m(1, 1, 1, 1);
    m.m[0][3] = (float)((int)(i % 211) - 105) * 9.0f;
    m.m[1][3] = (float)((int)(i % 97) - 48) * 9.0f;
    m.m[2][3] = (float)(i % 389) * 7.0f - 100.0f;
    return m;
}

// The same culling and a standard sort over plain arrays.
double PlainLoop(const std::vector<K4DFloatMatrix> &m, std::vector<float> &depths)
{
    const double e = 1000.0, s = std::sin(0.05) * e;
    double planes[4][3] = {{0, -e, -240 - s}, {0, e, -(240 + s)}, {-e, 0, -320 - s}, {e, 0, -(320 + s)}};
    for (auto &p : planes)
    {
        const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (double &c : p)
            c /= l;
    }
    double checksum = 0;
    for (int frame = 0; frame < kFrames; ++frame)
    {
        depths.clear();
        for (const K4DFloatMatrix &x : m)
        {
            const double v[3] = {x.m[0][3], x.m[1][3], x.m[2][3] + 50.0};
            if (v[2] < 10 - 5 || v[2] > 10000 + 5)
                continue;
            bool bIn = true;
            for (const auto &p : planes)
                bIn = bIn && p[0] * v[0] + p[1] * v[1] + p[2] * v[2] <= 5;
            if (bIn)
                depths.push_back((float)v[2]);
        }
        std::sort(depths.begin(), depths.end(), [](float a, float b) { return a > b; });
        checksum += depths.empty() ? 0 : depths[0];
    }
    return checksum;
}

} // namespace

int main()
{
    std::vector<K4DFloatMatrix> m(kInstances);
    std::vector<Color3D> c(kInstances, Color3D(0xFFFFFFFFu, 0));
    for (uint32_t i = 0; i < kInstances; ++i)
        m[i] = Place(i);
    K3DItemInstancingSerializer list;
    list.SetStoredInstances(m.data(), c.data(), kInstances);
    list.SetCullingMethod(L"by_frustum");
    list.SetSortingMethod(L"all_items");

    uint32_t nVisible = 0;
    const double listSeconds = BestOf(3, [&] {
        for (int frame = 0; frame < kFrames; ++frame)
        {
            list.ResetDrawOrder();
            list.PrepareRenderInstances(nullptr, K3DMatrix(1, 1, 1), K3DVector(0, 0, 50), 5.0, 0.05);
        }
        nVisible = list.GetRenderCount();
    });
    std::vector<float> depths;
    double checksum = 0;
    const double plainSeconds = BestOf(3, [&] { checksum = PlainLoop(m, depths); });
    if (depths.size() != nVisible)
    {
        std::printf("the plain loop kept %u instances, the list %u\n", (unsigned)depths.size(), nVisible);
        return 1;
    }
    std::printf("visible: %u of %u (checksum %.1f)\n", nVisible, kInstances, checksum);
    std::printf("composer-instance-prepare/plain-loop: %.3f\n", listSeconds / plainSeconds);
    return 0;
}
