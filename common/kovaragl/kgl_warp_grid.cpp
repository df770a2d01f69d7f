#include "common/kovaragl/kgl_warp_grid.h"

#include "codec/kgl_affine.h"

#include <cmath>

namespace KovaraGL {

namespace {

const float *GridPoint(const float *pGrid, uint32_t columns, uint32_t i, uint32_t j)
{
    return pGrid + 2 * (size_t(j) * (columns + 1) + i);
}

// Solves in = origin + s a + t b for (s, t).  A determinant of magnitude
// 1e-8 or less multiplies instead of dividing, as the affine inverse does.
void SolveCell(const float *pOrigin, const float *pA, const float *pB, const float *pIn, double *pS, double *pT)
{
    const double ax = pA[0], ay = pA[1], bx = pB[0], by = pB[1];
    double det = ax * by - bx * ay;
    if (det > 1e-8 || det < -1e-8)
        det = 1.0 / det;
    const double px = double(pIn[0]) - pOrigin[0], py = double(pIn[1]) - pOrigin[1];
    *pS = (by * px - bx * py) * det;
    *pT = (ax * py - ay * px) * det;
}

bool InUnit(double x)
{
    return x >= 0.0 && x <= 1.0;
}

// Solves in = P(i, j) + s (a1 - a0) + t (b1 - b0) and tests the triangle's
// inside (t >= s in the upper triangle, s >= t in the lower one); a hit
// writes (i + s, j + t) to out.
bool InTriangle(const float *pOrigin, const float *pA1, const float *pA0, const float *pB1, const float *pB0,
                const float *pIn, uint32_t i, uint32_t j, bool bUpper, float *pOut)
{
    const float a[2] = {pA1[0] - pA0[0], pA1[1] - pA0[1]};
    const float b[2] = {pB1[0] - pB0[0], pB1[1] - pB0[1]};
    double s, t;
    SolveCell(pOrigin, a, b, pIn, &s, &t);
    if (!InUnit(s) || !InUnit(t) || (bUpper ? t < s : s < t))
        return false;
    pOut[0] = float(i + s);
    pOut[1] = float(j + t);
    return true;
}

} // namespace

bool kglMapWarpGridPoint(uint32_t columns, const float *pGrid, uint32_t rows, float *pOut, const float *pIn)
{
    const double u = pIn[0], v = pIn[1];
    const double fi = std::floor(u), fj = std::floor(v);
    // The comparisons also refuse NaN before any conversion to an integer.
    if (!(fi >= 0.0 && fi < double(columns) && fj >= 0.0 && fj < double(rows)))
        return false;
    const uint32_t i = uint32_t(fi), j = uint32_t(fj);
    const float fu = float(u - fi), fv = float(v - fj);

    float reference[6] = {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    float target[6];
    const float *p00 = GridPoint(pGrid, columns, i, j);
    const float *p11 = GridPoint(pGrid, columns, i + 1, j + 1);
    const float *pThird;
    if (fv >= fu) {
        reference[5] = 1.0f; // (0, 1)
        pThird = GridPoint(pGrid, columns, i, j + 1);
    } else {
        reference[4] = 1.0f; // (1, 0)
        pThird = GridPoint(pGrid, columns, i + 1, j);
    }
    target[0] = p00[0], target[1] = p00[1];
    target[2] = p11[0], target[3] = p11[1];
    target[4] = pThird[0], target[5] = pThird[1];

    KGLAffine map;
    map.MappingOf(target, reference);
    const float local[2] = {fu, fv};
    map.TransformPoints(pOut, local, 1);
    return true;
}

bool kglUnmapWarpGridPoint(uint32_t columns, const float *pGrid, uint32_t rows, float *pOut, const float *pIn)
{
    if (!std::isfinite(pIn[0]) || !std::isfinite(pIn[1]))
        return false;

    // The grid point nearest to in; the first one wins a tie.
    uint32_t g = 0, h = 0;
    double best = HUGE_VAL;
    for (uint32_t j = 0; j <= rows; ++j) {
        for (uint32_t i = 0; i <= columns; ++i) {
            const float *p = GridPoint(pGrid, columns, i, j);
            const double dx = double(pIn[0]) - p[0], dy = double(pIn[1]) - p[1];
            const double d = dx * dx + dy * dy;
            if (d < best) {
                best = d;
                g = i;
                h = j;
            }
        }
    }

    // The four cells that share that point, upper row first, left first.
    for (uint32_t dj = 0; dj < 2; ++dj) {
        if (h + dj < 1 || h + dj - 1 >= rows)
            continue;
        const uint32_t j = h + dj - 1;
        for (uint32_t di = 0; di < 2; ++di) {
            if (g + di < 1 || g + di - 1 >= columns)
                continue;
            const uint32_t i = g + di - 1;
            const float *p00 = GridPoint(pGrid, columns, i, j);
            const float *p10 = GridPoint(pGrid, columns, i + 1, j);
            const float *p01 = GridPoint(pGrid, columns, i, j + 1);
            const float *p11 = GridPoint(pGrid, columns, i + 1, j + 1);
            // The triangle (i, j), (i, j + 1), (i + 1, j + 1) holds t >= s,
            // the triangle (i, j), (i + 1, j), (i + 1, j + 1) holds s >= t.
            if (InTriangle(p00, p11, p01, p01, p00, pIn, i, j, true, pOut) ||
                InTriangle(p00, p10, p00, p11, p10, pIn, i, j, false, pOut))
                return true;
        }
    }
    return false;
}

} // namespace KovaraGL
