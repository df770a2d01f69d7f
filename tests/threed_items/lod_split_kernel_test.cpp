// The four-wide level-of-detail split against the same formulas taken one
// instance at a time in single precision: the near and far sets, their
// order and every bit of the far matrices, over random frames and
// instances (NaN and zero columns, instances at the eye and along the top
// axis, counts that are no multiple of four, several ranges).
#include <gtest/gtest.h>

#include "threed/items/kernels/k3d_lod_split_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace KovaraGL;

namespace {

bool IsFar(const K3DLODSplitFrame &f, const K4DFloatMatrix &m)
{
    float v[3];
    for (int c = 0; c < 3; ++c)
        v[c] = f.R[c][0] * m.m[0][3] + f.R[c][1] * m.m[1][3] + f.R[c][2] * m.m[2][3] + f.P[c] - f.eye[c];
    const float d = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    bool bFar = d > f.distance2;
    if (bFar && f.bBillboard)
        bFar = f.dipCosine > std::fabs(v[0] * f.top[0] + v[1] * f.top[1] + v[2] * f.top[2]) / std::sqrt(d);
    return bFar;
}

void ShapeOne(const K3DLODSplitFrame &f, K4DFloatMatrix &m)
{
    float M[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            M[i][j] = m.m[i][j];
    float k[3] = {f.scale[0], f.scale[1], f.scale[2]};
    if (f.bBillboard)
    {
        float v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = f.eye[i] - (f.R[i][0] * m.m[0][3] + f.R[i][1] * m.m[1][3] + f.R[i][2] * m.m[2][3] + f.P[i]);
        const float d = v[0] * f.top[0] + v[1] * f.top[1] + v[2] * f.top[2];
        for (int i = 0; i < 3; ++i)
            v[i] -= d * f.top[i];
        const float r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (f.bTurn && r >= f.minimumProjection)
        {
            for (int j = 0; j < 3; ++j)
                k[j] *= std::sqrt(M[0][j] * M[0][j] + M[1][j] * M[1][j] + M[2][j] * M[2][j]);
            const float *a = f.frontInPlane, *T = f.top;
            const float c = (a[0] * v[0] + a[1] * v[1] + a[2] * v[2]) / r;
            const float s = (T[0] * (a[1] * v[2] - a[2] * v[1]) + T[1] * (a[2] * v[0] - a[0] * v[2]) +
                             T[2] * (a[0] * v[1] - a[1] * v[0])) /
                            r;
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    M[i][j] = (1.0f - c) * f.topTop[i][j] + s * f.topCross[i][j] + (i == j ? c : 0.0f);
        }
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m.m[i][j] = M[i][j] * k[j];
    for (int j = 0; j < 3; ++j)
        m.m[3][j] *= k[j];
}

K3DLODSplitFrame RandomFrame(std::mt19937 &rng, bool bBillboard)
{
    std::uniform_real_distribution<float> u(-1, 1);
    K3DLODSplitFrame f{};
    // A rotation about a random axis, the top axis and the front normal to
    // it, as the renderer makes them.
    const double ax[3] = {u(rng), u(rng), u(rng) + 2.0}, angle = u(rng) * 3.0;
    const double l = std::sqrt(ax[0] * ax[0] + ax[1] * ax[1] + ax[2] * ax[2]);
    const double n[3] = {ax[0] / l, ax[1] / l, ax[2] / l}, c = std::cos(angle), s = std::sin(angle);
    const double cross[3][3] = {{0, -n[2], n[1]}, {n[2], 0, -n[0]}, {-n[1], n[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            f.R[i][j] = (float)((i == j ? c : 0.0) + s * cross[i][j] + (1 - c) * n[i] * n[j]);
    double t[3] = {u(rng) * 0.3, -1.0, u(rng) * 0.3};
    const double lt = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    double front[3] = {u(rng), u(rng), u(rng)};
    for (double &x : t)
        x /= lt;
    const double along = front[0] * t[0] + front[1] * t[1] + front[2] * t[2];
    for (int i = 0; i < 3; ++i)
        front[i] -= along * t[i];
    const double lf = std::sqrt(front[0] * front[0] + front[1] * front[1] + front[2] * front[2]);
    for (int i = 0; i < 3; ++i)
    {
        f.P[i] = u(rng) * 20;
        f.eye[i] = u(rng) * 20;
        f.top[i] = (float)t[i];
        f.frontInPlane[i] = (float)(front[i] / lf);
        f.scale[i] = 0.5f + u(rng) * 0.4f;
        for (int j = 0; j < 3; ++j)
            f.topTop[i][j] = (float)(t[i] * t[j]);
    }
    const float T[3] = {f.top[0], f.top[1], f.top[2]};
    const float tc[3][3] = {{0, -T[2], T[1]}, {T[2], 0, -T[0]}, {-T[1], T[0], 0}};
    std::memcpy(f.topCross, tc, sizeof(tc));
    f.distance2 = 30.0f * 30.0f;
    f.dipCosine = (float)std::cos(45 * 3.14159265358979 / 180);
    f.minimumProjection = 1e-6f;
    f.bBillboard = bBillboard;
    f.bTurn = true;
    return f;
}

std::vector<K4DFloatMatrix> RandomInstances(std::mt19937 &rng, const K3DLODSplitFrame &f, size_t n)
{
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<K4DFloatMatrix> m(n);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t k = 0; k < n; ++k)
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m[k].m[i][j] = u(rng) * (j == 3 && i < 3 ? 80.0f : 1.5f);
        switch (k % 11)
        {
        case 3: // a zero column
            m[k].m[0][1] = m[k].m[1][1] = m[k].m[2][1] = 0;
            break;
        case 5: // NaN in the translation and in the rotation
            m[k].m[1][3] = nan;
            m[k].m[2][0] = nan;
            break;
        case 7: // far, straight along the top axis from the eye
            for (int i = 0; i < 3; ++i)
                m[k].m[i][3] = f.eye[i] + 60.0f * f.top[i];
            break;
        default:
            break;
        }
    }
    return m;
}

// Splits m over three ranges (the front, one instance, the rest) with and
// without colours, and checks every count, order and bit against the
// one-instance formulas; bInPlace: the near instances may be left in place
// (then read from where the split says they stand).
void ExpectSplitAsOneInstanceFormulas(const K3DLODSplitFrame &f, const std::vector<K4DFloatMatrix> &m,
                                      const std::vector<Color3D> &colors, bool bColors, int trial, K3DLODSplitForm form,
                                      bool bInPlace = false)
{
    const size_t n = m.size();
    const int32_t ranges[3][2] = {{0, 5}, {9, 1}, {11, (int32_t)n - 11}};
    std::vector<K4DFloatMatrix> far(n), nearM(n), wantFar, wantNear;
    std::vector<Color3D> farColors(n), nearColors(n), wantFarColors, wantNearColors;
    K3DLODSplitOutput out{far.data(), farColors.data(), nearM.data(), nearColors.data(), 0, 0, bInPlace, 0};
    for (const auto &r : ranges)
    {
        k3dSplitLODInstances(f, m.data(), bColors ? colors.data() : nullptr, r[0], r[1], out, form);
        for (int32_t i = r[0]; i < r[0] + r[1]; ++i)
        {
            const Color3D c = bColors ? colors[i] : Color3D(0xFFFFFFFFu, 0);
            if (IsFar(f, m[i]))
            {
                wantFar.push_back(m[i]);
                ShapeOne(f, wantFar.back());
                wantFarColors.push_back(c);
            }
            else
            {
                wantNear.push_back(m[i]);
                wantNearColors.push_back(c);
            }
        }
    }
    if (!f.bShape)
        k3dShapeLODMatrices(f, far.data(), out.nFar, form);
    ASSERT_EQ(out.nFar, wantFar.size()) << "trial " << trial;
    ASSERT_EQ(out.nNear, wantNear.size()) << "trial " << trial;
    ASSERT_GT(out.nFar, 0u);
    ASSERT_GT(out.nNear, 0u);
    if (out.bNearInPlace)
    {
        ASSERT_TRUE(bColors);
        ASSERT_LE((size_t)out.nNearFirst + out.nNear, n);
        std::copy_n(m.data() + out.nNearFirst, out.nNear, nearM.data());
        std::copy_n(colors.data() + out.nNearFirst, out.nNear, nearColors.data());
    }
    EXPECT_EQ(std::memcmp(far.data(), wantFar.data(), out.nFar * sizeof(K4DFloatMatrix)), 0) << "trial " << trial;
    EXPECT_EQ(std::memcmp(nearM.data(), wantNear.data(), out.nNear * sizeof(K4DFloatMatrix)), 0) << "trial " << trial;
    for (uint32_t k = 0; k < out.nFar; ++k)
        ASSERT_TRUE(farColors[k].rgbMul == wantFarColors[k].rgbMul && farColors[k].rgbAdd == wantFarColors[k].rgbAdd);
    for (uint32_t k = 0; k < out.nNear; ++k)
        ASSERT_TRUE(nearColors[k].rgbMul == wantNearColors[k].rgbMul &&
                    nearColors[k].rgbAdd == wantNearColors[k].rgbAdd);
}

// The forms this processor runs: the SSE one, and the AVX one where it can.
std::vector<K3DLODSplitForm> Forms()
{
    std::vector<K3DLODSplitForm> forms{K3DLODSplitForm::sse};
    if (k3dLODSplitHasAVX())
        forms.push_back(K3DLODSplitForm::avx);
    return forms;
}

std::vector<Color3D> RandomColors(std::mt19937 &rng, size_t n)
{
    std::vector<Color3D> colors(n);
    for (size_t k = 0; k < n; ++k)
        colors[k] = Color3D((uint32_t)rng(), (uint32_t)rng());
    return colors;
}

} // namespace

TEST(LODSplitKernel, MatchesOneInstanceFormulasBitForBit)
{
    std::mt19937 rng(220);
    for (int trial = 0; trial < 24; ++trial)
    {
        K3DLODSplitFrame f = RandomFrame(rng, trial % 3 != 0);
        f.bTurn = trial % 8 != 5;
        f.bShape = trial % 2 == 0;
        const size_t n = 37 + 181 * (trial % 4) + (size_t)trial;
        const std::vector<K4DFloatMatrix> m = RandomInstances(rng, f, n);
        const std::vector<Color3D> colors = RandomColors(rng, n);
        for (K3DLODSplitForm form : Forms())
            for (bool bInPlace : {false, true})
                ExpectSplitAsOneInstanceFormulas(f, m, colors, trial % 5 != 4, trial, form, bInPlace);
    }
}

// Billboards whose far instances partly turn and partly do not (the view
// vector's projection shorter than the frame's least one), in groups of
// four mixed with near instances and in groups wholly far: every lane as
// the one-instance formulas give it.
TEST(LODSplitKernel, FarInstancesThatDoNotTurnMatchOneInstanceFormulas)
{
    std::mt19937 rng(243);
    for (int trial = 0; trial < 12; ++trial)
    {
        K3DLODSplitFrame f = RandomFrame(rng, true);
        f.bShape = trial % 2 == 0;
        f.dipCosine = 1.0f;
        f.minimumProjection = 40.0f;
        const size_t n = 203 + 64 * (size_t)trial;
        std::vector<K4DFloatMatrix> m = RandomInstances(rng, f, n);
        // Runs of far instances in a row as well as mixed groups.
        for (size_t k = n / 2; k < n / 2 + 40; ++k)
            for (int i = 0; i < 3; ++i)
                m[k].m[i][3] = 75.0f + (float)(k % 7);
        const std::vector<Color3D> colors = RandomColors(rng, n);
        for (K3DLODSplitForm form : Forms())
            ExpectSplitAsOneInstanceFormulas(f, m, colors, true, trial, form);
        // An empty or negative count appends nothing.
        K4DFloatMatrix unused[8];
        Color3D unusedColors[8];
        K3DLODSplitOutput out{unused, unusedColors, unused + 4, unusedColors + 4, 0, 0, false, 0};
        k3dSplitLODInstances(f, m.data(), colors.data(), 5, 0, out);
        k3dSplitLODInstances(f, m.data(), colors.data(), 9, -7, out);
        EXPECT_EQ(out.nFar + out.nNear, 0u);
    }
}

// The AVX form against the SSE one where neither follows the one-instance
// formulas' own rounding any more: elements and frame figures drawn from
// NaNs with payloads, signalling NaNs, infinities, denormals, signed zeros
// and huge values, instances at the eye and along the top axis, odd
// counts, shaping on and off, the turns both ways.  Where the frame is
// finite and no matrix holds more than one special value, every bit is the
// same; elsewhere two different NaNs may meet in one sum or product, and
// which of them comes out is the compiler's choice of operand order (in
// either form), so there an element may only be NaN in both instead.
TEST(LODSplitKernel, AVXFormGivesTheSSEFormsBits)
{
    if (!k3dLODSplitHasAVX())
        GTEST_SKIP() << "no AVX here";
    std::mt19937 rng(2431);
    const uint32_t special[] = {0x7FC00000u, 0xFFC00000u, 0x7FC12345u, 0xFF812345u, 0x7F800001u, 0xFFA00000u,
                                0x7F800000u, 0xFF800000u, 0x00000001u, 0x807FFFFFu, 0x00000000u, 0x80000000u,
                                0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800000u, 0xBF800000u};
    const size_t nSpecial = sizeof special / sizeof special[0];
    auto bits = [](uint32_t w) {
        float x;
        std::memcpy(&x, &w, sizeof x);
        return x;
    };
    // The same bits, or (bStrict false) NaN in both.
    auto same = [](const float *a, const float *b, size_t n, bool bStrict) {
        for (size_t i = 0; i < n; ++i)
            if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && (bStrict || !std::isnan(a[i]) || !std::isnan(b[i])))
                return false;
        return true;
    };
    for (int trial = 0; trial < 600; ++trial)
    {
        // Strict trials: a finite frame, one special value a matrix at most.
        const bool bStrict = trial % 2 == 0;
        K3DLODSplitFrame f = RandomFrame(rng, trial % 4 < 3);
        f.bTurn = trial % 9 != 4;
        f.bShape = trial % 3 != 0;
        if (!bStrict && trial % 3 == 1)
        {
            float *figures[] = {&f.R[0][0],         &f.P[0],         &f.eye[0],           &f.top[0],
                                &f.frontInPlane[0], &f.topTop[0][0], &f.topCross[0][0],   &f.scale[0],
                                &f.distance2,       &f.dipCosine,    &f.minimumProjection};
            const int counts[] = {9, 3, 3, 3, 3, 9, 9, 3, 1, 1, 1};
            for (int k = 0; k < 11; ++k)
                for (int i = 0; i < counts[k]; ++i)
                    if (rng() % 10 == 0)
                        figures[k][i] = bits(special[rng() % nSpecial]);
        }
        const size_t n = 1 + (size_t)(rng() % 300);
        std::vector<K4DFloatMatrix> m = RandomInstances(rng, f, n);
        for (K4DFloatMatrix &x : m)
        {
            if (bStrict)
            {
                if (rng() % 3 == 0)
                    x.m[rng() % 4][rng() % 4] = bits(special[rng() % nSpecial]);
            }
            else
                for (auto &row : x.m)
                    for (float &e : row)
                        if (rng() % 40 == 0)
                            e = bits(special[rng() % nSpecial]);
            if (rng() % 23 == 0) // at the eye
                for (int i = 0; i < 3; ++i)
                    x.m[i][3] = f.eye[i];
        }
        const std::vector<Color3D> colors = RandomColors(rng, n);
        const int32_t nFirst = (int32_t)(rng() % 3), nCount = (int32_t)n - nFirst;
        std::vector<K4DFloatMatrix> far[2], nearM[2];
        std::vector<Color3D> farColors[2], nearColors[2];
        K3DLODSplitOutput out[2];
        const K3DLODSplitForm forms[2] = {K3DLODSplitForm::sse, K3DLODSplitForm::avx};
        for (int k = 0; k < 2; ++k)
        {
            far[k].assign(n, K4DFloatMatrix());
            nearM[k].assign(n, K4DFloatMatrix());
            farColors[k].assign(n, Color3D(0, 0));
            nearColors[k].assign(n, Color3D(0, 0));
            out[k] = {far[k].data(), farColors[k].data(), nearM[k].data(), nearColors[k].data(), 0, 0, false, 0};
            k3dSplitLODInstances(f, m.data(), trial % 5 != 3 ? colors.data() : nullptr, nFirst, nCount, out[k],
                                 forms[k]);
            if (!f.bShape)
                k3dShapeLODMatrices(f, far[k].data(), out[k].nFar, forms[k]);
        }
        ASSERT_EQ(out[0].nFar, out[1].nFar) << "trial " << trial;
        ASSERT_EQ(out[0].nNear, out[1].nNear) << "trial " << trial;
        const size_t nFar = out[0].nFar, nNear = out[0].nNear;
        EXPECT_TRUE(same(far[0][0].m[0], far[1][0].m[0], 16 * nFar, bStrict)) << "trial " << trial;
        EXPECT_EQ(std::memcmp(nearM[0].data(), nearM[1].data(), nNear * sizeof(K4DFloatMatrix)), 0)
            << "trial " << trial;
        EXPECT_EQ(std::memcmp(farColors[0].data(), farColors[1].data(), nFar * sizeof(Color3D)), 0)
            << "trial " << trial;
        EXPECT_EQ(std::memcmp(nearColors[0].data(), nearColors[1].data(), nNear * sizeof(Color3D)), 0)
            << "trial " << trial;
    }
}

// Near instances left where they stand while they are one block of the
// input: a table of near (N) and far (F) patterns over ranges, with and
// without colours.  In place, the near arrays stay untouched and the block
// is where the split says; otherwise the near arrays hold every near
// instance in order, and the colours are white without an array.
TEST(LODSplitKernel, NearInstancesInOneBlockStayInPlace)
{
    struct Case
    {
        const char *pszName;
        const char *pszPattern;
        std::vector<std::pair<int32_t, int32_t>> ranges;
        bool bColors, bInPlace;
        int32_t nNearFirst;
    };
    const std::vector<Case> cases = {
        {"all near", "NNNNNNNNNNNNNNNNNNN", {{0, 19}}, true, true, 0},
        {"all near from the third", "NNNNNNNNNNNNNNNNNNN", {{2, 17}}, true, true, 2},
        {"near then far", "NNNNNNNNNNNNNNFFFFFFFFFFF", {{0, 25}}, true, true, 0},
        {"far then near", "FFFFFFFFFNNNNNNNNNNNNN", {{0, 22}}, true, true, 9},
        {"far, near, far", "FFFFFFNNNNNNNNNNNNNFFFFFFF", {{0, 26}}, true, true, 6},
        {"near lanes of a mixed group", "NNNNNNNNNFNFNNNNNNNN", {{0, 20}}, true, false, 0},
        {"a far lane in the last group", "NNNNNNNNNNNNNNNNNNFN", {{0, 20}}, true, false, 0},
        {"a far lane among the last three", "NNNNNNNNNNNNNNNNNFN", {{0, 19}}, true, false, 0},
        {"far between near groups", "NNNNNNNNFFFFNNNNNNNN", {{0, 20}}, true, false, 0},
        {"far, near, far, near", "FFFFFNNNNNNNNFNNNNNN", {{0, 20}}, true, false, 0},
        {"ranges that follow on", "NNNNNNNNNNNNNNNNNNNNNN", {{0, 5}, {5, 9}, {14, 8}}, true, true, 0},
        {"ranges with a gap", "NNNNNNNNNNNNNNNNNNNNNN", {{0, 5}, {9, 13}}, true, false, 0},
        {"a range named twice", "NNNNNNNNNNNN", {{0, 12}, {0, 12}}, true, false, 0},
        {"no colours", "NNNNNNNNNNNNNNNNNNN", {{0, 19}}, false, false, 0},
    };
    K3DLODSplitFrame f{};
    for (int i = 0; i < 3; ++i)
    {
        f.R[i][i] = 1;
        f.scale[i] = 1;
    }
    f.distance2 = 100;
    f.bShape = true;
    for (const Case &c : cases)
    {
        const size_t n = std::strlen(c.pszPattern);
        std::vector<K4DFloatMatrix> m(n);
        std::vector<Color3D> colors(n);
        for (size_t k = 0; k < n; ++k)
        {
            m[k].m[0][3] = c.pszPattern[k] == 'F' ? 50.0f : 1.0f + (float)k * 0.25f;
            colors[k] = Color3D(0x100u + (uint32_t)k, (uint32_t)k);
        }
        for (K3DLODSplitForm form : Forms())
        {
            size_t nNamed = 0;
            for (const auto &r : c.ranges)
                nNamed += (size_t)r.second;
            const K4DFloatMatrix unset(7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7);
            std::vector<K4DFloatMatrix> far(nNamed), nearM(nNamed, unset);
            std::vector<Color3D> farColors(nNamed), nearColors(nNamed, Color3D(7, 7));
            K3DLODSplitOutput out{far.data(), farColors.data(), nearM.data(), nearColors.data(), 0, 0, true, 0};
            std::vector<uint32_t> wantNear;
            for (const auto &r : c.ranges)
            {
                k3dSplitLODInstances(f, m.data(), c.bColors ? colors.data() : nullptr, r.first, r.second, out, form);
                for (int32_t i = r.first; i < r.first + r.second; ++i)
                    if (c.pszPattern[i] == 'N')
                        wantNear.push_back((uint32_t)i);
            }
            ASSERT_EQ(wantNear.size(), out.nNear) << c.pszName;
            EXPECT_EQ(c.bInPlace, out.bNearInPlace) << c.pszName;
            if (out.bNearInPlace)
            {
                EXPECT_EQ(c.nNearFirst, out.nNearFirst) << c.pszName;
                for (uint32_t k = 0; k < out.nNear; ++k)
                    EXPECT_EQ((uint32_t)out.nNearFirst + k, wantNear[k]) << c.pszName;
                for (size_t k = 0; k < nNamed; ++k)
                    EXPECT_EQ(0, std::memcmp(&nearM[k], &unset, sizeof(unset))) << c.pszName;
                continue;
            }
            for (uint32_t k = 0; k < out.nNear; ++k)
            {
                EXPECT_EQ(0, std::memcmp(&nearM[k], &m[wantNear[k]], sizeof(K4DFloatMatrix))) << c.pszName << " " << k;
                const Color3D want = c.bColors ? colors[wantNear[k]] : Color3D(0xFFFFFFFFu, 0);
                EXPECT_TRUE(nearColors[k].rgbMul == want.rgbMul && nearColors[k].rgbAdd == want.rgbAdd)
                    << c.pszName << " " << k;
            }
        }
    }
}

// Billboard instances whose dip lies right at the dip cosine c, at
// c (1 - 2^-17) and c (1 + 2^-17) (the edges of the band a squared
// pre-test of the dip with a margin of 2^-16 could not decide), and well
// within at c / 2: each point is scanned one unit in the last place of a
// translation element at a time, so some instances fall on either side of
// each boundary by the least step there is.  A table of cosines (a right
// angle, tiny ones, 1, 0 and a negative one) and distances (tiny,
// ordinary, huge), frames straight and turned; every lane as the
// one-instance formulas give it, in both forms.
TEST(LODSplitKernel, DipAtItsBoundariesMatchesOneInstanceFormulas)
{
    struct Case
    {
        float dipCosine, distance, reach;
        bool bTurned;
    };
    const Case cases[] = {
        {0.70710677f, 30, 40, false},  {0.70710677f, 30, 900, true},    {0.5f, 30, 31, true},
        {0.9659258f, 1, 5e3f, true},   {1.0f, 30, 100, false},          {0.0871557f, 30, 60, true},
        {0x1p-20f, 30, 200, false},    {0x1p-21f, 30, 200, false},      {3e-8f, 30, 200, true},
        {0.6f, 1e-21f, 1e-20f, false}, {0.6f, 1e-19f, 1e-18f, false},   {0.6f, 1e18f, 3e18f, false},
        {0.6f, 1e18f, 1.5e19f, false}, {1.0f, 1e18f, 1.844e19f, false}, {-0.3f, 30, 70, false},
        {0.0f, 30, 70, false},
    };
    std::mt19937 rng(2432);
    int trial = 0;
    for (const Case &k : cases)
    {
        K3DLODSplitFrame f = RandomFrame(rng, true);
        f.bShape = trial % 2 == 0;
        f.dipCosine = k.dipCosine;
        f.distance2 = k.distance * k.distance;
        if (!k.bTurned)
        {
            // The instances' translations are then their view vectors.
            std::memset(f.R, 0, sizeof f.R);
            for (int i = 0; i < 3; ++i)
                f.R[i][i] = 1, f.P[i] = f.eye[i] = 0;
        }
        // The top as the split has it (its length 1 only to rounding), a
        // unit one and an axis normal to it.
        const double T[3] = {f.top[0], f.top[1], f.top[2]};
        const double lt = std::sqrt(T[0] * T[0] + T[1] * T[1] + T[2] * T[2]);
        const double U[3] = {T[0] / lt, T[1] / lt, T[2] / lt};
        double e[3] = {U[1], -U[0], 0};
        const double le = std::sqrt(e[0] * e[0] + e[1] * e[1]);
        for (double &x : e)
            x /= le;
        std::vector<K4DFloatMatrix> m;
        // The counts of instances whose dip in double precision lies just
        // below and just above c and the two bands' edges.
        // The fourth point, half the cosine, lies well within the far dips.
        const double c = k.dipCosine, targets[4] = {c, c * (1 - 0x1p-17), c * (1 + 0x1p-17), c / 2};
        int below[4] = {}, above[4] = {};
        for (int point = 0; point < 4; ++point)
        {
            const double rho = targets[point], r = std::min(std::fabs(rho) / lt, 1.0);
            if (rho < -1 || rho > 1 || (point != 0 && rho == c))
                continue;
            // A view vector w = reach (sqrt(1 - r^2) e + r U), whose dip
            // along T is r |T| = rho.
            const double w[3] = {k.reach * (std::sqrt(1 - r * r) * e[0] + r * U[0]),
                                 k.reach * (std::sqrt(1 - r * r) * e[1] + r * U[1]),
                                 k.reach * (std::sqrt(1 - r * r) * e[2] + r * U[2])};
            // Its translation t: R t + P - eye = w, R a rotation.
            double t[3];
            for (int j = 0; j < 3; ++j)
                t[j] = f.R[0][j] * (w[0] + f.eye[0] - f.P[0]) + f.R[1][j] * (w[1] + f.eye[1] - f.P[1]) +
                       f.R[2][j] * (w[2] + f.eye[2] - f.P[2]);
            for (int step = -48; step <= 48; ++step)
                for (int axis = 0; axis < 3; ++axis)
                {
                    K4DFloatMatrix a;
                    for (int i = 0; i < 4; ++i)
                        for (int j = 0; j < 3; ++j)
                            a.m[i][j] = (i == j ? 1.0f : 0.1f) * (float)(1 + i);
                    for (int i = 0; i < 3; ++i)
                    {
                        float x = (float)t[i];
                        if (i == axis)
                            for (int s = 0; s < std::abs(step); ++s)
                                x = std::nextafter(x, step > 0 ? std::numeric_limits<float>::infinity()
                                                               : -std::numeric_limits<float>::infinity());
                        a.m[i][3] = x;
                    }
                    a.m[3][3] = 1;
                    m.push_back(a);
                    // The dip of this instance in double precision.
                    double v[3];
                    for (int i = 0; i < 3; ++i)
                        v[i] = f.R[i][0] * (double)a.m[0][3] + f.R[i][1] * (double)a.m[1][3] +
                               f.R[i][2] * (double)a.m[2][3] + f.P[i] - f.eye[i];
                    const double dip = std::fabs(v[0] * T[0] + v[1] * T[1] + v[2] * T[2]) /
                                       std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                    if (std::fabs(dip - rho) <= (std::fabs(rho) + 1) * 0x1p-21)
                        ++(dip < rho ? below : above)[point];
                }
        }
        // Some instances near enough to stay near whatever the dip.
        for (int i = 0; i < 9; ++i)
        {
            K4DFloatMatrix a;
            for (int j = 0; j < 3; ++j)
                a.m[j][3] = (float)(f.R[0][j] * ((double)f.eye[0] - f.P[0]) + f.R[1][j] * ((double)f.eye[1] - f.P[1]) +
                                    f.R[2][j] * ((double)f.eye[2] - f.P[2]));
            m.insert(m.begin() + 7 * i, a);
        }
        const std::vector<Color3D> colors = RandomColors(rng, m.size());
        if (k.dipCosine > 0)
        {
            int far = 0;
            for (const K4DFloatMatrix &a : m)
                far += IsFar(f, a);
            EXPECT_GT(far, 0) << "case " << trial;
            for (int point = 0; point < 3; ++point)
                if (targets[point] < 1 && (point == 0 || targets[point] != c))
                {
                    EXPECT_GT(below[point], 0) << "case " << trial << " point " << point;
                    EXPECT_GT(above[point], 0) << "case " << trial << " point " << point;
                }
        }
        for (K3DLODSplitForm form : Forms())
        {
            if (k.dipCosine > 0)
                ExpectSplitAsOneInstanceFormulas(f, m, colors, true, trial, form);
            else
            {
                // Nothing far: every instance near, in its order.
                std::vector<K4DFloatMatrix> far(m.size()), nearM(m.size());
                std::vector<Color3D> farColors(m.size()), nearColors(m.size());
                K3DLODSplitOutput out{far.data(), farColors.data(), nearM.data(), nearColors.data(), 0, 0, false, 0};
                k3dSplitLODInstances(f, m.data(), colors.data(), 0, (int32_t)m.size(), out, form);
                EXPECT_EQ(out.nFar, 0u) << "case " << trial;
                ASSERT_EQ(out.nNear, m.size());
                EXPECT_EQ(std::memcmp(nearM.data(), m.data(), m.size() * sizeof(K4DFloatMatrix)), 0);
            }
        }
        ++trial;
    }
}

// Turns about tops along the axes (the item's default top among them) and in
// axis planes, where T T' and [T]x hold zeros of both signs: instances seen
// straight along the front, against it and across it (cosines and sines of
// exactly 1, 0 and -1, zeros of either sign among them), a little above and
// below the plane, with square turns of their own and stretches, scalings
// with a negative factor, and fourth rows with -0.  Every bit of the far
// matrices, the sign of each zero included, as the one-instance formulas
// give it, in both forms, shaped in the split and afterwards.
TEST(LODSplitKernel, TurnsAboutAxisTopsKeepTheSignOfZero)
{
    struct Case
    {
        double top[3], front[3];
        float scale[3];
    };
    const Case cases[] = {
        {{0, -1, 0}, {0, 0, -1}, {1, 1, 1}},    {{0, 1, 0}, {0, 0, 1}, {0.5f, 2, 1}},
        {{1, 0, 0}, {0, 0, -1}, {-1, 1, 0.5f}}, {{-1, 0, 0}, {0, 1, 0}, {1, 1, 1}},
        {{0, 0, 1}, {1, 0, 0}, {2, -0.5f, 1}},  {{0, 0, -1}, {0, -1, 0}, {1, 1, 1}},
        {{0, -0.6, 0.8}, {1, 0, 0}, {1, 1, 1}}, {{0.6, 0, -0.8}, {0, 1, 0}, {0.5f, 0.5f, -2}},
        {{0, -1, 0}, {1, 0, 1}, {1, 1, 1}},
    };
    // Square turns (entries 0 and +-1) and a stretch.
    const float turns[4][3][3] = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
                                  {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
                                  {{2, 0, 0}, {0, -0.5f, 0}, {0, 0, 3}}};
    for (size_t ci = 0; ci < sizeof cases / sizeof cases[0]; ++ci)
    {
        const Case &c = cases[ci];
        K3DLODSplitFrame f{};
        double t[3], a[3];
        const double lt = std::sqrt(c.top[0] * c.top[0] + c.top[1] * c.top[1] + c.top[2] * c.top[2]);
        for (int i = 0; i < 3; ++i)
            t[i] = c.top[i] / lt;
        const double along = c.front[0] * t[0] + c.front[1] * t[1] + c.front[2] * t[2];
        for (int i = 0; i < 3; ++i)
            a[i] = c.front[i] - along * t[i];
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        for (int i = 0; i < 3; ++i)
        {
            f.R[i][i] = 1;
            f.eye[i] = (float)(3 * i) - 2;
            f.top[i] = (float)t[i];
            f.frontInPlane[i] = (float)(a[i] / la);
            f.scale[i] = c.scale[i];
            for (int j = 0; j < 3; ++j)
                f.topTop[i][j] = (float)(t[i] * t[j]);
        }
        const float *T = f.top;
        const float tc[3][3] = {{0, -T[2], T[1]}, {T[2], 0, -T[0]}, {-T[1], T[0], 0}};
        std::memcpy(f.topCross, tc, sizeof(tc));
        f.distance2 = 100.0f * 100.0f;
        f.dipCosine = 0.5f;
        f.minimumProjection = 1e-6f;
        f.bBillboard = true;
        f.bTurn = true;
        // Seen from the eye along the front (w = -front), against it, across
        // it both ways and half-way, 150 away (far) or 5 (near), a little
        // above and below.
        const float *A = f.frontInPlane;
        const float side[3] = {T[1] * A[2] - T[2] * A[1], T[2] * A[0] - T[0] * A[2], T[0] * A[1] - T[1] * A[0]};
        const float ways[6][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}};
        const float heights[3] = {0, 10, -10};
        std::vector<K4DFloatMatrix> m;
        for (int k = 0; k < 6 * 3 * 4 * 2; ++k)
        {
            const float *way = ways[k % 6];
            const float r = k % 7 == 3 ? 5.0f : 150.0f, h = heights[k / 6 % 3];
            const float(*turn)[3] = turns[k / 18 % 4];
            K4DFloatMatrix x;
            for (int i = 0; i < 3; ++i)
            {
                for (int j = 0; j < 3; ++j)
                    x.m[i][j] = turn[i][j];
                x.m[i][3] = f.eye[i] - r * (way[0] * A[i] + way[1] * side[i]) + h * T[i];
            }
            const float fourth[2][4] = {{0, 0, 0, 1}, {-0.0f, 0.5f, -0.0f, 1}};
            std::memcpy(x.m[3], fourth[k / 72], sizeof(fourth[0]));
            m.push_back(x);
        }
        std::mt19937 rng(2432 + (unsigned)ci);
        const std::vector<Color3D> colors = RandomColors(rng, m.size());
        for (bool bShape : {true, false})
        {
            f.bShape = bShape;
            for (K3DLODSplitForm form : Forms())
                for (bool bInPlace : {false, true})
                    ExpectSplitAsOneInstanceFormulas(f, m, colors, true, (int)ci, form, bInPlace);
        }
    }
}
