// The two-wide instance culling against the one-instance test in double
// precision: the same instances kept in the same order, with the same
// depths bit for bit, over random views and translations (NaN, instances
// on the planes and at the depth limits, odd counts, two lists in a row,
// planes sharing coefficients as the view's do and planes sharing none).
#include <gtest/gtest.h>

#include "threed/composer/kernels/k3d_instance_cull_kernel.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

bool IsCulled(const K3DInstanceCullFrame &f, const K4DFloatMatrix &m, double &vz)
{
    const double x = m.m[0][3], y = m.m[1][3], z = m.m[2][3];
    const double v[3] = {(f.G[0][0] * x + f.G[0][1] * y + f.G[0][2] * z) + f.t[0],
                         (f.G[1][0] * x + f.G[1][1] * y + f.G[1][2] * z) + f.t[1],
                         (f.G[2][0] * x + f.G[2][1] * y + f.G[2][2] * z) + f.t[2]};
    vz = v[2];
    if (f.nearZ > v[2] || v[2] > f.farZ)
        return true;
    if (!f.bPlanes)
        return false;
    bool bOut = false;
    for (const auto &p : f.planes)
        bOut = bOut || p[0] * v[0] + p[1] * v[1] + p[2] * v[2] > f.offset;
    return bOut;
}

} // namespace

TEST(InstanceCullKernel, KeepsWhatTheOneInstanceTestKeeps)
{
    std::mt19937 rng(243);
    std::uniform_real_distribution<double> u(-1, 1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int trial = 0; trial < 16; ++trial)
    {
        K3DInstanceCullFrame f{};
        for (int i = 0; i < 3; ++i)
        {
            for (int j = 0; j < 3; ++j)
                f.G[i][j] = (i == j ? 1.0 : 0.0) + u(rng) * 0.4;
            f.t[i] = u(rng) * 30;
        }
        f.nearZ = 10 - 5.0;
        f.farZ = 400 + 5.0;
        f.offset = 5.0;
        const double e = 1000.0, s = std::sin(0.1) * e;
        const double planes[4][3] = {{0, -e, -240 - s}, {0, e, -(240 + s)}, {-e, 0, -320 - s}, {e, 0, -(320 + s)}};
        for (int p = 0; p < 4; ++p)
        {
            const double l =
                std::sqrt(planes[p][0] * planes[p][0] + planes[p][1] * planes[p][1] + planes[p][2] * planes[p][2]);
            for (int j = 0; j < 3; ++j)
                f.planes[p][j] = planes[p][j] / l;
        }
        f.bPlanes = trial % 4 != 3;
        if (trial % 4 == 1)
        {
            // Planes that share no coefficient: each product made apart.
            f.planes[0][0] += 0.01;
            f.planes[3][1] -= 0.02;
        }
        const uint32_t nFirst = 101 + trial, nSecond = 64 + 3 * trial;
        std::vector<K4DFloatMatrix> a(nFirst), b(nSecond);
        auto fill = [&](std::vector<K4DFloatMatrix> &list) {
            for (size_t k = 0; k < list.size(); ++k)
            {
                for (int i = 0; i < 3; ++i)
                    list[k].m[i][3] = (float)(u(rng) * (i == 2 ? 300 : 250) + (i == 2 ? 150 : 0));
                if (k % 13 == 5)
                    list[k].m[k % 3][3] = nan;
                if (k % 17 == 2) // on a depth limit, before the offset is added
                    list[k].m[2][3] = 0;
            }
        };
        fill(a);
        fill(b);
        const uint32_t n = nFirst + nSecond;
        std::vector<K3DInstanceDepthKey> keys(n);
        std::vector<uint32_t> places(n);
        uint32_t m = k3dCullInstances(f, a.data(), nFirst, 0, keys.data(), places.data(), 0);
        m = k3dCullInstances(f, b.data(), nSecond, nFirst, keys.data(), places.data(), m);
        std::vector<uint32_t> wantPlaces;
        std::vector<float> wantDepths;
        for (uint32_t i = 0; i < n; ++i)
        {
            double vz = 0;
            if (!IsCulled(f, i < nFirst ? a[i] : b[i - nFirst], vz))
            {
                wantPlaces.push_back(i);
                wantDepths.push_back((float)vz);
            }
        }
        ASSERT_EQ(wantPlaces.size(), m) << "trial " << trial;
        ASSERT_GT(m, 0u);
        ASSERT_LT(m, n);
        for (uint32_t k = 0; k < m; ++k)
        {
            EXPECT_EQ(wantPlaces[k], places[k]);
            EXPECT_EQ((int32_t)k, keys[k].nPosition);
            EXPECT_EQ(0, std::memcmp(&wantDepths[k], &keys[k].fpDepth, sizeof(float))) << "key " << k;
        }
    }
}
