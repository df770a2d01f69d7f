// Helper of pose_transform_peer_test.sh: draws seeded cases, runs them and
// writes inputs and results, one case a line: the case's name, then every
// value as the hexadecimal of its bits (8 digits for a float, 16 for a
// double).
//   product: a, b (K3DMatrix), a *= b
//   inverse: m (K3DFloatMatrix), its InverseOf
//   pose: m, FromMatrix's rigid flag, rotation and scale, ToMatrix,
//         GetUnscaledMatrix; a second matrix n and t with the Interpolate
//         result (rigid flag, rotation, scale, matrix)
//
//   pose_transform_peer_dump OUT [COUNT]
//
// Exit code 0 when the file was written, else 1.
#include "threed/anim/k3d_pose_transform.h"
#include "threed/math/k3d_float_matrix.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    Line &operator<<(float f)
    {
        uint32_t u;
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
    template <class M> Line &Matrix(const M &m)
    {
        return *this << m.m00 << m.m01 << m.m02 << m.m10 << m.m11 << m.m12 << m.m20 << m.m21 << m.m22;
    }
    Line &Transform(const K3DPoseTransform &p)
    {
        *this << (double)p.m_rigid << p.m_rotation.w << p.m_rotation.x << p.m_rotation.y << p.m_rotation.z;
        *this << p.m_scale.x << p.m_scale.y << p.m_scale.z;
        return Matrix(p.m_matrix);
    }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

class Inputs
{
public:
    explicit Inputs(uint32_t seed) : m_engine(seed) {}
    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(m_engine); }
    K3DMatrix Random()
    {
        K3DMatrix m;
        double *e[9] = {&m.m00, &m.m01, &m.m02, &m.m10, &m.m11, &m.m12, &m.m20, &m.m21, &m.m22};
        for (double *p : e)
            *p = Uniform(-2, 2);
        return m;
    }
    K3DMatrix Rotation()
    {
        K3DQuaternion q(Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1), Uniform(-1, 1));
        q.Normalize();
        K3DMatrix r;
        q.ToMatrix(r);
        return r;
    }
    // Case n in turn: a rotation, uniformly scaled, scaled per axis, sheared
    // and with a zero column.
    K3DMatrix PoseMatrix(int n)
    {
        K3DMatrix m = Rotation();
        switch (n % 5)
        {
        case 1:
            m = m * Uniform(0.1, 3);
            break;
        case 2:
            m.MagnifyByVector(K3DVector(Uniform(0.1, 3), Uniform(0.1, 3), Uniform(0.1, 3)));
            break;
        case 3:
            m *= K3DMatrix(1, Uniform(-1, 1), 0, 0, 1, Uniform(-1, 1), 0, 0, 1);
            break;
        case 4:
            m.MagnifyByVector(K3DVector(n % 3 == 0 ? 0 : 1, n % 3 == 1 ? 0 : 1, n % 3 == 2 ? 0 : 1));
            break;
        }
        return m;
    }

private:
    std::mt19937 m_engine;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    FILE *f = std::fopen(argv[1], "w");
    if (f == nullptr)
        return 1;
    Inputs in(20261219);
    for (int n = 0; n < count / 2; ++n)
    {
        const K3DMatrix a = in.Random(), b = in.Random();
        K3DMatrix r = a;
        r *= b;
        Line line("product");
        line.Matrix(a).Matrix(b).Matrix(r);
        std::fprintf(f, "%s\n", line.Text().c_str());

        const K3DFloatMatrix m(in.Random());
        K3DFloatMatrix inverse;
        inverse.InverseOf(m);
        Line inv("inverse");
        inv.Matrix(m).Matrix(inverse);
        std::fprintf(f, "%s\n", inv.Text().c_str());
    }
    for (int n = 0; n < count; ++n)
    {
        const K3DMatrix m = in.PoseMatrix(n), o = in.PoseMatrix(n / 5 + n % 5 * 7);
        const double t = (n % 4 == 0) ? (n % 8 == 0 ? 0.005 : 0.995) : in.Uniform(0, 1);
        K3DPoseTransform from, to, blend;
        from.FromMatrix(m);
        to.FromMatrix(o);
        K3DMatrix back, unscaled;
        from.ToMatrix(back);
        from.GetUnscaledMatrix(unscaled);
        K3DPoseTransform::Interpolate(blend, t, from, to);
        Line line("pose");
        line.Matrix(m).Transform(from).Matrix(back).Matrix(unscaled).Matrix(o).Transform(to) << t;
        line.Transform(blend);
        std::fprintf(f, "%s\n", line.Text().c_str());
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
