// Helper of threed_math_peer_test.sh: draws seeded inputs for the 3D math
// operations, runs them and writes inputs and results, one case a line:
// the operation's name, then every input and result value as the
// hexadecimal of its bits (8 digits for a float, 16 for a double).
//
//   threed_math_peer_dump OUT [COUNT]
//
// Exit code 0 when the file was written, else 1.
#include "threed/math/k3d_float_matrix.h"
#include "threed/math/k3d_float_quaternion.h"
#include "threed/math/k3d_math_convert.h"
#include "threed/math/k3d_matrix.h"
#include "threed/math/k3d_quaternion.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// Builds one case as text. The static type of a value picks the overload, so a float adds 8 digits
// and a double 16, and the calls chain because they return the same object.
class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(float f)
    {
        uint32_t u;
        // Copying the bits keeps a NaN's payload and the sign of zero, which decimal text could
        // lose; 1.0f becomes " 3f800000". The leading space is the only separator, so the name
        // needs none after it.
        std::memcpy(&u, &f, 4);
        char hex[16];
        std::snprintf(hex, sizeof hex, " %08x", u);
        m_text += hex;
        return *this;
    }
    Line &operator<<(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        char hex[24];
        std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(u));
        m_text += hex;
        return *this;
    }
    // Row by row. The element type decides the width, so one template serves float and double
    // matrices.
    template <class M> Line &Matrix(const M &m)
    {
        return *this << m.m00 << m.m01 << m.m02 << m.m10 << m.m11 << m.m12 << m.m20 << m.m21 << m.m22;
    }
    template <class Q> Line &Quaternion(const Q &q) { return *this << q.w << q.x << q.y << q.z; }
    template <class V> Line &Vector(const V &v) { return *this << v.x << v.y << v.z; }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

// Source of the random inputs. One engine feeds every method, so adding, dropping or moving a draw
// changes the values of the cases after it.
class Inputs
{
public:
    explicit Inputs(uint32_t seed) : m_engine(seed) {}
    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_engine); }
    // Case n: every seventh matrix is singular or nearly so, the others
    // are well conditioned (diagonally dominant) or plain random.
    K3DMatrix Matrix(int n)
    {
        K3DMatrix m;
        double *e[9] = {&m.m00, &m.m01, &m.m02, &m.m10, &m.m11, &m.m12, &m.m20, &m.m21, &m.m22};
        // Indices 0, 4 and 8 are the diagonal. For even n they lie between 3 and 5, while the two
        // other entries of a row add up to at most 2 in magnitude, so the matrix is invertible.
        for (int i = 0; i < 9; ++i)
            *e[i] = Uniform(-1, 1) + (n % 2 == 0 && i % 4 == 0 ? 4 : 0);
        // The third row becomes the sum of the first two, which makes the determinant zero up to
        // rounding. This also overrides the dominant diagonal of an even n, as at n = 10.
        if (n % 7 == 3)
        {
            m.m20 = m.m00 + m.m10;
            m.m21 = m.m01 + m.m11;
            m.m22 = m.m02 + m.m12;
        }
        return m;
    }
    // Zero is even and leaves no remainder of 3 by 7, so the diagonal is raised and the rows stay
    // independent.
    K3DMatrix WellConditioned()
    {
        return Matrix(0);
    }
    K3DQuaternion Quaternion()
    {
        return K3DQuaternion(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1));
    }
    K3DQuaternion UnitQuaternion(int n)
    {
        K3DQuaternion q = Quaternion();
        // With w = 0 the rotation is a half turn and its matrix has trace -1, so w cannot be the
        // component a matrix conversion divides by. It must be cleared before normalizing, or the
        // length would no longer be 1.
        if (n % 10 == 9)
            q.w = 0;
        q.Normalize();
        return q;
    }
    // Every fifth vector is tiny enough for its squares to underflow.
    K3DVector Vector(int n, double tiny)
    {
        const double scale = n % 5 == 4 ? tiny : 10;
        return K3DVector(Uniform(-1, 1) * scale, Uniform(-1, 1) * scale, Uniform(-1, 1) * scale);
    }

    // A double for the conversions: by case, a random bit pattern, a value
    // halfway between two adjacent floats (or next to one), a magnitude
    // beyond the float range, a float or double subnormal, a NaN, an
    // infinity or a plain value.
    double ConvertibleDouble(int n)
    {
        const uint64_t bits = (static_cast<uint64_t>(m_engine()) << 32) | m_engine();
        const float f = static_cast<float>(Uniform(-4, 4) * std::ldexp(1.0, static_cast<int>(Uniform(-140, 128))));
        // The neighbour is taken away from zero, and a double holds the mean of two adjacent
        // floats exactly. For f = 1 the neighbour is 1 + 2^-23 and mid is 1 + 2^-24, a tie that
        // rounding to even takes to 1.
        const double mid = (static_cast<double>(f) + std::nextafter(f, f < 0 ? -INFINITY : INFINITY)) / 2;
        switch (n % 9)
        {
        case 0: {
            double d;
            std::memcpy(&d, &bits, 8);
            return d;
        }
        case 1:
            return mid;
        case 2:
            // One double step off the tie decides the rounding. Bit 16 of n picks the side: n = 2
            // goes below the midpoint, n = 20 above it.
            return std::nextafter(mid, (n & 16) != 0 ? INFINITY : -INFINITY);
        case 3:
            return Uniform(-1, 1) * std::ldexp(1.0, static_cast<int>(Uniform(128, 1024)));
        case 4:
            // At most 2^-126 in magnitude, the smallest normal float, so the result narrows to a
            // float subnormal or, far enough down, to zero.
            return Uniform(-1, 1) * std::ldexp(1.0, static_cast<int>(Uniform(-1074, -126)));
        case 5:
            return (n & 16) != 0 ? std::nan("") : -std::nan("");
        case 6:
            return (n & 16) != 0 ? INFINITY : -INFINITY;
        default:
            return Uniform(-1e6, 1e6);
        }
    }
    // A float for the conversions: random bits (NaN and infinities among
    // them), a subnormal or a plain value.
    float ConvertibleFloat(int n)
    {
        const uint32_t bits = m_engine();
        float f;
        std::memcpy(&f, &bits, 4);
        // 1e-39 is below the smallest normal float, about 1.18e-38, so the product is subnormal or
        // zero after the cast.
        if (n % 3 == 1)
            return static_cast<float>(Uniform(-1, 1) * 1e-39);
        if (n % 3 == 2)
            return static_cast<float>(Uniform(-1e6, 1e6));
        return f;
    }

private:
    std::mt19937 m_engine;
};

// Narrows through the float vector's own assignment. The caller keeps the rounded vector and
// writes that, so the recorded input is exactly what the float operation received.
K3DFloatVector Rounded(const K3DVector &v)
{
    K3DFloatVector f;
    f = v;
    return f;
}

} // namespace

// Opens the output before computing, so a bad path fails at once. Two loops then gather the lines
// in memory, 15 per round of the first and 4 per round of the second, and one write at the end
// stores them.
int main(int argc, char **argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: threed_math_peer_dump OUT [COUNT]\n");
        return 1;
    }
    // Text that is not a number gives 0; then neither loop runs and the file is left empty.
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    std::FILE *pFile = std::fopen(argv[1], "wb");
    if (pFile == nullptr)
    {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    Inputs in(58);
    std::string text;
    // Copies the text at once, so a temporary Line may be passed.
    auto put = [&](const Line &line) { text += line.Text() + "\n"; };
    for (int n = 0; n < count; ++n)
    {
        const K3DMatrix d = in.Matrix(n);
        put(Line("inverse3d").Matrix(d).Matrix(d.Inverse()));
        // Rounds the entries of d one by one, so a third row that was the sum of the others may
        // miss it by a float rounding error, leaving p only nearly singular.
        const K3DPackedFloatMatrix p = K3DPackedFloatMatrix(float(d.m00), float(d.m01), float(d.m02), float(d.m10),
                                                            float(d.m11), float(d.m12), float(d.m20), float(d.m21),
                                                            float(d.m22));
        put(Line("inverse3f").Matrix(p).Matrix(p.Inverse()));

        // Tiny components of at most 1e-160 have squares of at most 1e-320, below the normal
        // double range. The float case uses 1e-21, whose square of 1e-42 is below the normal float
        // range.
        const K3DVector v = in.Vector(n, 1e-160);
        put(Line("normalize3d").Vector(v).Vector(v.GetNormalized()));
        const K3DFloatVector f = Rounded(in.Vector(n, 1e-21));
        put(Line("normalize3f").Vector(f).Vector(f.GetNormalized()));

        // Not normalized, unlike the quaternion behind the rotation matrix further down.
        const K3DQuaternion q = in.Quaternion();
        put(Line("tomatrixd").Quaternion(q).Matrix(K3DMatrix(q)));
        const K3DFloatQuaternion fq(q);
        K3DFloatMatrix fm;
        fq.ToMatrix(fm);
        put(Line("tomatrixf").Quaternion(fq).Matrix(fm));

        const K3DMatrix rotation(in.UnitQuaternion(n));
        put(Line("frommatrixd").Matrix(rotation).Quaternion(K3DQuaternion(rotation)));
        const K3DFloatMatrix fr(rotation);
        K3DFloatQuaternion fromF;
        fromF.FromMatrix(fr);
        put(Line("frommatrixf").Matrix(fr).Quaternion(fromF));

        const K3DFloatQuaternion a(in.Quaternion()), b(in.Quaternion());
        const float t = float(in.Uniform(0, 1));
        K3DFloatQuaternion lerp;
        lerp.Lerp(a, b, t);
        {
            Line line("lerpf");
            line.Quaternion(a).Quaternion(b) << t;
            line.Quaternion(lerp);
            put(line);
        }

        const K3DMatrix w = in.WellConditioned();
        put(Line("linalg3d").Matrix(w).Matrix(w.Inverse()) << w.Determinant());
        const K3DPackedFloatMatrix wf(float(w.m00), float(w.m01), float(w.m02), float(w.m10), float(w.m11),
                                      float(w.m12), float(w.m20), float(w.m21), float(w.m22));
        put(Line("linalg3f").Matrix(wf).Matrix(wf.Inverse()) << wf.Determinant());
        K4DFloatMatrix m4;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                m4.m[i][j] = float(in.Uniform(-1, 1) + (i == j ? 4 : 0));
        const K4DFloatMatrix i4(K4DFloatMatrix::inverseOf, m4);
        Line line4("linalg4f");
        // i / 4 is the row and i % 4 the column, so i = 6 writes m[1][2].
        for (int i = 0; i < 16; ++i)
            line4 << m4.m[i / 4][i % 4];
        for (int i = 0; i < 16; ++i)
            line4 << i4.m[i / 4][i % 4];
        put(line4 << m4.Determinant());

        const K3DQuaternion s0 = in.UnitQuaternion(1), s1 = in.UnitQuaternion(1);
        const double st = in.Uniform(0, 1);
        K3DQuaternion slerp;
        slerp.Slerp(s0, s1, st);
        {
            Line line("slerpd");
            line.Quaternion(s0).Quaternion(s1) << st;
            line.Quaternion(slerp);
            put(line);
        }
        const K3DFloatQuaternion f0(s0), f1(s1);
        K3DFloatQuaternion fslerp;
        // The factor stays a double here, so this line mixes 8-digit quaternion values with one
        // 16-digit value; lerpf writes its factor as a float.
        fslerp.Slerp(f0, f1, st);
        {
            Line line("slerpf");
            line.Quaternion(f0).Quaternion(f1) << st;
            line.Quaternion(fslerp);
            put(line);
        }

        // Case 0 takes the scale of 10 and ignores the second argument, so the axis is generally
        // not of unit length. The angle stays clear of 0, where a rotation has no axis to recover,
        // and of a half turn, where the opposite axis fits equally well.
        const K3DFloatVector axis = Rounded(in.Vector(0, 1));
        const double angle = in.Uniform(0.01, 3.1);
        K3DFloatQuaternion rod;
        rod.SetRodriguesRotation(axis, angle);
        K3DFloatVector back;
        const float backAngle = rod.GetRodriguesRotation(back);
        {
            Line line("rodriguesf");
            line.Vector(axis) << angle;
            line.Quaternion(rod).Vector(back) << backAngle;
            put(line);
        }
    }
    // The conversions, ten cases per count: each double rounded to float,
    // each float widened, w = 1 for the vectors.
    for (int n = 0; n < count * 10; ++n)
    {
        // Consecutive case numbers give the components different kinds of value: n = 4 yields a
        // tiny value, a NaN and an infinity.
        const K3DVector dv(in.ConvertibleDouble(n), in.ConvertibleDouble(n + 1), in.ConvertibleDouble(n + 2));
        const K3DFloatVector4 rounded(dv);
        put(Line("tofloatv").Vector(dv) << rounded.x << rounded.y << rounded.z << rounded.w);
        const K3DFloatVector fv(in.ConvertibleFloat(n), in.ConvertibleFloat(n + 1), in.ConvertibleFloat(n + 2));
        const K3DVector4 widened(fv);
        put(Line("widenv").Vector(fv) << widened.x << widened.y << widened.z << widened.w);
        K4DMatrix dm;
        K4DFloatMatrix fm;
        for (int i = 0; i < 16; ++i)
        {
            // Sixteen consecutive numbers run through all nine cases of the double generator and
            // all three of the float one, so one matrix mixes every kind.
            dm.m[i / 4][i % 4] = in.ConvertibleDouble(n + i);
            fm.m[i / 4][i % 4] = in.ConvertibleFloat(n + i);
        }
        K4DFloatMatrix narrow;
        kglConvertMatrixToFloat(narrow, dm);
        const K4DMatrix wide(fm);
        Line toFloat("tofloatm"), widen("widenm");
        for (int i = 0; i < 16; ++i)
            toFloat << dm.m[i / 4][i % 4];
        for (int i = 0; i < 16; ++i)
            toFloat << narrow.m[i / 4][i % 4];
        for (int i = 0; i < 16; ++i)
            widen << fm.m[i / 4][i % 4];
        for (int i = 0; i < 16; ++i)
            widen << wide.m[i / 4][i % 4];
        put(toFloat);
        put(widen);
    }
    const bool fOk = std::fwrite(text.data(), 1, text.size(), pFile) == text.size();
    // The close comes first in the condition so that it runs even after a short write. It also
    // flushes buffered data, so its failure counts as a failed write.
    return std::fclose(pFile) == 0 && fOk ? 0 : 1;
}
