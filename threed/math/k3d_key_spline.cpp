// Spline fitting and the small-matrix routines (see the header).
#include "threed/math/k3d_key_spline.h"

#include <cmath>
#include <vector>

namespace KovaraGL {

namespace {

// The cubic of knots i and i + 1 from their second derivatives.
K3DSplineSegment SegmentOf(const double *pY, const double *pX, uint32_t i, double m0, double m1)
{
    // h must be above 0, since a and c divide by it. a and b make the second derivative run
    // linearly from m0 to m1; c then makes the cubic reach pY[i + 1] at u = h. Knots (0, 0), (1,
    // 1), (2, 0) have the second derivatives 0, −3, 0, so i = 0 gives a = −0.5, b = 0, c = 1.5,
    // which is 1 at u = 1.
    const double h = pX[i + 1] - pX[i];
    K3DSplineSegment s;
    s.a = (m1 - m0) / (6 * h);
    s.b = m0 * 0.5;
    s.c = (pY[i + 1] - pY[i]) / h - (2 * m0 + m1) * h / 6;
    s.d = pY[i];
    s.x0 = pX[i];
    return s;
}

// With a, b and c at 0, Apply returns y for every finite t, so evaluation past the last knot holds
// the last value.
K3DSplineSegment EndSegment(double y, double x)
{
    return K3DSplineSegment{0, 0, 0, y, x};
}

// Right-hand side of the row of interior knot i.
double RowValue(const double *pY, const double *pX, uint32_t i)
{
    // Six times the change of slope at knot i. Both neighbours are read, so i must lie in 1 to n −
    // 2. Values 0, 1, 0 at 0, 1, 2 give 6·(−1 − 1) = −12.
    return 6 * ((pY[i + 1] - pY[i]) / (pX[i + 1] - pX[i]) - (pY[i] - pY[i - 1]) / (pX[i] - pX[i - 1]));
}

double Apply(const K3DSplineSegment &s, double t)
{
    const double u = t - s.x0;
    return ((s.a * u + s.b) * u + s.c) * u + s.d;
}

// A minor as a view of the full matrix: the rows and columns it keeps.
double MinorDeterminant(const double *pMatrix, uint32_t nStride, const uint32_t *pRows, const uint32_t *pCols,
                        uint32_t n)
{
    // r and c count within the minor; pRows and pCols map them to the full matrix, so no elements
    // are copied.
    auto at = [&](uint32_t r, uint32_t c) { return pMatrix[pRows[r] * nStride + pCols[c]]; };
    if (n == 0)
        return 1;
    if (n == 1)
        return at(0, 0);
    if (n == 2)
        return at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0);
    if (n == 3)
        return at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
               at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
               at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    std::vector<uint32_t> cols(n - 1);
    double det = 0;
    for (uint32_t j = 0; j < n; ++j)
    {
        const double e = at(0, j);
        if (e == 0)
            continue;
        // Refilled for each j with the columns other than j; the deeper levels only read this list
        // and build their own.
        for (uint32_t c = 0, k = 0; c < n; ++c)
            if (c != j)
                cols[k++] = pCols[c];
        const double minor = MinorDeterminant(pMatrix, nStride, pRows + 1, cols.data(), n - 1);
        det += (j % 2 == 0 ? e : -e) * minor;
    }
    return det;
}

} // namespace

int FitNaturalSpline(K3DSpline &spline, const double *pY, const double *pX, uint32_t n)
{
    spline.RemoveAll();
    if (n == 0)
        return 0;
    if (n == 1)
        return spline.Add(EndSegment(pY[0], pX[0])) < 0 ? 1 : 0;
    if (n == 2)
    {
        const K3DSplineSegment s{0, 0, (pY[1] - pY[0]) / (pX[1] - pX[0]), pY[0], pX[0]};
        return spline.Add(s) < 0 ? 1 : 0;
    }
    if (spline.Resize(n) != 0)
        return 1;
    // The interior second derivatives by forward elimination and back
    // substitution over the tridiagonal rows (M0 = M(n−1) = 0).
    const uint32_t m = n - 2;
    // moments has one entry per knot and its two ends stay 0; row r of upper and rhs belongs to
    // knot r + 1.
    std::vector<double> moments(n, 0.0), upper(m), rhs(m);
    for (uint32_t r = 0; r < m; ++r)
    {
        const uint32_t i = r + 1;
        const double lower = r > 0 ? pX[i] - pX[i - 1] : 0;
        const double diag = 2 * (pX[i + 1] - pX[i - 1]);
        const double right = r + 1 < m ? pX[i + 1] - pX[i] : 0;
        // With strictly increasing positions the pivot stays positive, because the diagonal is
        // twice the sum of both gaps and each upper value stays below 1; no row exchange is
        // needed. Knots at 0, 1, 2 give a single row with pivot 4.
        const double pivot = diag - (r > 0 ? lower * upper[r - 1] : 0);
        upper[r] = right / pivot;
        rhs[r] = (RowValue(pY, pX, i) - (r > 0 ? lower * rhs[r - 1] : 0)) / pivot;
    }
    // The test comes before the decrement, so the unsigned counter gives the body m − 1 down to 0.
    // The order is fixed, as each moment needs the one to its right.
    for (uint32_t r = m; r-- > 0;)
        moments[r + 1] = rhs[r] - (r + 1 < m ? upper[r] * moments[r + 2] : 0);
    for (uint32_t i = 0; i + 1 < n; ++i)
        spline[i] = SegmentOf(pY, pX, i, moments[i], moments[i + 1]);
    spline[n - 1] = EndSegment(pY[n - 1], pX[n - 1]);
    return 0;
}

int FitWindowedSpline(K3DSpline &spline, const double *pY, const double *pX, uint32_t n)
{
    // A window takes six knots, so shorter runs go to the full solver, which also handles 0, 1 and
    // 2 knots.
    if (n <= 5)
        return FitNaturalSpline(spline, pY, pX, n);
    spline.RemoveAll();
    if (spline.Resize(n) != 0)
        return 1;
    // With n = 7, window 0 writes segments 0 to 4 and an end segment at 5; window 1 then replaces
    // 3 to 5 and puts the end segment at 6. The windows must ascend, or an end segment would
    // overwrite a cubic.
    for (uint32_t w = 0; w + 6 <= n; ++w)
    {
        const double *y = pY + w;
        const double *x = pX + w;
        // Cleared because only the tridiagonal elements are written below; the first and last
        // moments keep their 0 as the natural end condition.
        double a[16] = {}, r[4], inverse[16], moments[6] = {};
        for (uint32_t row = 0; row < 4; ++row)
        {
            const uint32_t i = row + 1;
            if (row > 0)
                a[row * 4 + row - 1] = x[i] - x[i - 1];
            a[row * 4 + row] = 2 * (x[i + 1] - x[i - 1]);
            if (row < 3)
                a[row * 4 + row + 1] = x[i + 1] - x[i];
            r[row] = RowValue(y, x, i);
        }
        Inverse4x4(inverse, a);
        Multiply4x4(moments + 1, inverse, r);
        // The first window has no predecessor, so it also supplies segments 0 and 1.
        for (uint32_t j = w == 0 ? 0 : 2; j < 5; ++j)
            spline[w + j] = SegmentOf(y, x, j, moments[j], moments[j + 1]);
        spline[w + 5] = EndSegment(y[5], x[5]);
    }
    return 0;
}

double EvaluateSpline(const K3DSpline &spline, double t)
{
    const uint32_t n = spline.GetLength();
    if (n == 0)
        return 0;
    // lo is 0 or a segment starting at or before t; hi is n or a segment starting after t. For
    // starts 0, 1, 2 and t = 1.5, lo becomes 1, then hi becomes 2, and segment 1 is used. A t
    // before the first knot extends the first segment backwards with a negative u.
    uint32_t lo = 0, hi = n;
    while (lo + 1 < hi)
    {
        const uint32_t mid = (lo + hi) / 2;
        if (t < spline[mid].x0)
            hi = mid;
        else
            lo = mid;
    }
    return Apply(spline[lo], t);
}

double EvaluateSegment(const K3DSpline &spline, uint32_t index, double t)
{
    const uint32_t n = spline.GetLength();
    if (n == 0)
        return 0;
    // t is not compared with the segment's range, so a t outside it extends that cubic.
    if (index < n)
        return Apply(spline[index], t);
    return spline[n - 1].d;
}

int FitVectorSpline2(K3DVectorSpline2 &spline, const K2DVector *pValues, const double *pX, uint32_t n)
{
    std::vector<double> x(n), y(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        x[i] = pValues[i].x;
        y[i] = pValues[i].y;
    }
    // Both fits run even when the first fails; each gives 0 or 1, so the OR is 1 if either failed.
    const int a = FitWindowedSpline(spline.x, x.data(), pX, n);
    const int b = FitWindowedSpline(spline.y, y.data(), pX, n);
    return a | b;
}

int FitVectorSpline3(K3DVectorSpline3 &spline, const K3DVector *pValues, const double *pX, uint32_t n)
{
    std::vector<double> x(n), y(n), z(n);
    for (uint32_t i = 0; i < n; ++i)
    {
        x[i] = pValues[i].x;
        y[i] = pValues[i].y;
        z[i] = pValues[i].z;
    }
    const int a = FitWindowedSpline(spline.x, x.data(), pX, n);
    const int b = FitWindowedSpline(spline.y, y.data(), pX, n);
    const int c = FitWindowedSpline(spline.z, z.data(), pX, n);
    return a | b | c;
}

K2DVector EvaluateVectorSpline2(const K3DVectorSpline2 &spline, double t)
{
    return K2DVector(EvaluateSpline(spline.x, t), EvaluateSpline(spline.y, t));
}

K3DVector EvaluateVectorSpline3(const K3DVectorSpline3 &spline, double t)
{
    return K3DVector(EvaluateSpline(spline.x, t), EvaluateSpline(spline.y, t), EvaluateSpline(spline.z, t));
}

K2DVector EvaluateVectorSegment2(const K3DVectorSpline2 &spline, uint32_t index, double t)
{
    return K2DVector(EvaluateSegment(spline.x, index, t), EvaluateSegment(spline.y, index, t));
}

K3DVector EvaluateVectorSegment3(const K3DVectorSpline3 &spline, uint32_t index, double t)
{
    return K3DVector(EvaluateSegment(spline.x, index, t), EvaluateSegment(spline.y, index, t),
                     EvaluateSegment(spline.z, index, t));
}

double MatrixDeterminant(const double *pMatrix, uint32_t nOrder)
{
    std::vector<uint32_t> rows(nOrder), cols(nOrder);
    for (uint32_t i = 0; i < nOrder; ++i)
        rows[i] = cols[i] = i;
    return MinorDeterminant(pMatrix, nOrder, rows.data(), cols.data(), nOrder);
}

void MatrixInverse(double *pInverse, const double *pMatrix, uint32_t nOrder)
{
    if (nOrder == 0)
        return;
    if (nOrder == 1)
    {
        pInverse[0] = 1 / pMatrix[0];
        return;
    }
    const double det = MatrixDeterminant(pMatrix, nOrder);
    std::vector<uint32_t> rows(nOrder - 1), cols(nOrder - 1);
    for (uint32_t i = 0; i < nOrder; ++i)
    {
        for (uint32_t r = 0, k = 0; r < nOrder; ++r)
            if (r != i)
                rows[k++] = r;
        for (uint32_t j = 0; j < nOrder; ++j)
        {
            for (uint32_t c = 0, k = 0; c < nOrder; ++c)
                if (c != j)
                    cols[k++] = c;
            const double minor = MinorDeterminant(pMatrix, nOrder, rows.data(), cols.data(), nOrder - 1);
            // The indices are swapped to transpose the cofactors. For rows (1, 2) and (3, 4) the
            // determinant is −2; i = 0, j = 1 gives the minor 3, negated to −3, so element 2
            // becomes 1.5.
            pInverse[j * nOrder + i] = ((i + j) % 2 == 0 ? minor : -minor) / det;
        }
    }
}

void MatrixMultiplyVector(double *pResult, const double *pMatrix, const double *pVector, uint32_t nOrder)
{
    for (uint32_t i = 0; i < nOrder; ++i)
    {
        double s = 0;
        for (uint32_t j = 0; j < nOrder; ++j)
            s += pMatrix[i * nOrder + j] * pVector[j];
        // Stored while later rows still read pVector, which is why the two arrays must differ.
        pResult[i] = s;
    }
}

double Determinant2x2(const double *m)
{
    return m[0] * m[3] - m[1] * m[2];
}

void Inverse2x2(double *pInverse, const double *m)
{
    double f = 1 / Determinant2x2(m);
    // A zero determinant makes f infinite and a NaN one makes it NaN; both are replaced by 0,
    // which yields the zero matrix for finite elements.
    if (!std::isfinite(f))
        f = 0;
    // Copied before the first store, so pInverse may be m itself.
    const double a = m[0], b = m[1], c = m[2], d = m[3];
    pInverse[0] = d * f;
    pInverse[1] = -b * f;
    pInverse[2] = -c * f;
    pInverse[3] = a * f;
}

void Multiply2x2(double *pResult, const double *m, const double *v)
{
    // Both sums are complete before the first store, so pResult may be v.
    const double x = m[0] * v[0] + m[1] * v[1];
    const double y = m[2] * v[0] + m[3] * v[1];
    pResult[0] = x;
    pResult[1] = y;
}

namespace {

// The 2×2 sub-determinants of the upper and lower row pairs, from which the
// 4×4 determinant and adjugate follow.
struct Pairs4x4
{
    // Both arrays follow the column pairs 01, 02, 03, 12, 13, 23; s takes rows 0 and 1, c rows 2
    // and 3.
    double s[6], c[6];
    explicit Pairs4x4(const double *m)
    {
        s[0] = m[0] * m[5] - m[4] * m[1];
        s[1] = m[0] * m[6] - m[4] * m[2];
        s[2] = m[0] * m[7] - m[4] * m[3];
        s[3] = m[1] * m[6] - m[5] * m[2];
        s[4] = m[1] * m[7] - m[5] * m[3];
        s[5] = m[2] * m[7] - m[6] * m[3];
        c[5] = m[10] * m[15] - m[14] * m[11];
        c[4] = m[9] * m[15] - m[13] * m[11];
        c[3] = m[9] * m[14] - m[13] * m[10];
        c[2] = m[8] * m[15] - m[12] * m[11];
        c[1] = m[8] * m[14] - m[12] * m[10];
        c[0] = m[8] * m[13] - m[12] * m[9];
    }
    double Determinant() const
    {
        // Laplace expansion along the upper two rows: s[k] meets c[5 − k], the pair of the other
        // two columns. A diagonal matrix leaves only s[0]·c[5], the product of its diagonal.
        return s[0] * c[5] - s[1] * c[4] + s[2] * c[3] + s[3] * c[2] - s[4] * c[1] + s[5] * c[0];
    }
};

} // namespace

double Determinant4x4(const double *m)
{
    return Pairs4x4(m).Determinant();
}

void Inverse4x4(double *pInverse, const double *m)
{
    const Pairs4x4 p(m);
    const double *s = p.s, *c = p.c;
    double f = 1 / p.Determinant();
    if (!std::isfinite(f))
        f = 0;
    // Built aside because m is read until the last element, so pInverse may be m. Result columns 0
    // and 1 combine upper-row elements with c, columns 2 and 3 lower-row elements with s.
    double r[16];
    r[0] = (m[5] * c[5] - m[6] * c[4] + m[7] * c[3]) * f;
    r[1] = (-m[1] * c[5] + m[2] * c[4] - m[3] * c[3]) * f;
    r[2] = (m[13] * s[5] - m[14] * s[4] + m[15] * s[3]) * f;
    r[3] = (-m[9] * s[5] + m[10] * s[4] - m[11] * s[3]) * f;
    r[4] = (-m[4] * c[5] + m[6] * c[2] - m[7] * c[1]) * f;
    r[5] = (m[0] * c[5] - m[2] * c[2] + m[3] * c[1]) * f;
    r[6] = (-m[12] * s[5] + m[14] * s[2] - m[15] * s[1]) * f;
    r[7] = (m[8] * s[5] - m[10] * s[2] + m[11] * s[1]) * f;
    r[8] = (m[4] * c[4] - m[5] * c[2] + m[7] * c[0]) * f;
    r[9] = (-m[0] * c[4] + m[1] * c[2] - m[3] * c[0]) * f;
    r[10] = (m[12] * s[4] - m[13] * s[2] + m[15] * s[0]) * f;
    r[11] = (-m[8] * s[4] + m[9] * s[2] - m[11] * s[0]) * f;
    r[12] = (-m[4] * c[3] + m[5] * c[1] - m[6] * c[0]) * f;
    r[13] = (m[0] * c[3] - m[1] * c[1] + m[2] * c[0]) * f;
    r[14] = (-m[12] * s[3] + m[13] * s[1] - m[14] * s[0]) * f;
    r[15] = (m[8] * s[3] - m[9] * s[1] + m[10] * s[0]) * f;
    for (int i = 0; i < 16; ++i)
        pInverse[i] = r[i];
}

void Multiply4x4(double *pResult, const double *m, const double *v)
{
    // Buffered so that pResult may be v.
    double r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = m[i * 4] * v[0] + m[i * 4 + 1] * v[1] + m[i * 4 + 2] * v[2] + m[i * 4 + 3] * v[3];
    for (int i = 0; i < 4; ++i)
        pResult[i] = r[i];
}

} // namespace KovaraGL
