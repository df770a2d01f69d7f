// Helper of render_context_peer_test.sh: draws seeded projections, matrix
// transformations and stereo views, runs them through the render parameter
// context and writes inputs and results, one case a line: the case's name,
// then every value as the hexadecimal of its bits (8 digits for a float, 16
// for a double).
//
//   render_context_peer_dump OUT [COUNT]
//
// Exit code 0 when the file was written, else 1.
#include "common/kovaragl/kgl_image_object.h"
#include "threed/render/k3d_render_parameter_context.h"

#include "../parameter_context_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using namespace KovaraGL;

namespace {

using Context = threed_render_test::TestParameterContext;

// Collects one case as text. The overload picks the width from the type of the value, eight digits
// for a float and sixteen for a double, so changing a variable's type or dropping a cast changes
// the line format.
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
    // Copies the bits, so no digit is lost: 1.0 gives " 3ff0000000000000". The cast to unsigned
    // long long matches the ll in the format on platforms where uint64_t is another type.
    Line &operator<<(double d)
    {
        uint64_t u;
        std::memcpy(&u, &d, 8);
        char hex[24];
        std::snprintf(hex, sizeof hex, " %016llx", static_cast<unsigned long long>(u));
        m_text += hex;
        return *this;
    }
    // Names the fields one by one, so the output runs row by row.
    Line &Matrix(const K3DMatrix &m)
    {
        return *this << m.m00 << m.m01 << m.m02 << m.m10 << m.m11 << m.m12 << m.m20 << m.m21 << m.m22;
    }
    Line &Vector(const K3DVector &v) { return *this << v.x << v.y << v.z; }
    const std::string &Text() const { return m_text; }

private:
    std::string m_text;
};

// Fills the nine entries as consecutive doubles from m00 on. Nothing makes the result a rotation
// or even invertible, so it suits only checks that hold for general matrices.
K3DMatrix RandomMatrix(std::mt19937 &random)
{
    std::uniform_real_distribution<double> value(-2, 2);
    K3DMatrix m;
    double *p = &m.m00;
    for (int i = 0; i < 9; ++i)
        p[i] = value(random);
    return m;
}

K3DVector RandomVector(std::mt19937 &random, double range)
{
    std::uniform_real_distribution<double> value(-range, range);
    return K3DVector(value(random), value(random), value(random));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    // The default of 200 passes gives 800 lines: one "persp", one "addmat" and two "view" lines a
    // pass. A count of 0 leaves an empty file and still returns 0.
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;
    FILE *pFile = std::fopen(argv[1], "w");
    if (pFile == nullptr)
        return 1;
    // One generator with a fixed seed feeds every case, so the cases repeat between runs, and a
    // changed draw alters everything after it.
    std::mt19937 random(23106);
    std::uniform_int_distribution<int> size(1, 1024), offset(0, 200);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < count; ++i)
    {
        // The computed perspective matrix over a viewport of a target.
        {
            // Each case starts with a new context, so no projection, clip range or matrix carries
            // over from the case before.
            Context context;
            KGLImage image;
            const int w = size(random), h = size(random);
            // The image is 200 larger than the view in both directions and offsets end at 200, so
            // the view fits: at offset 200 it ends at exactly w + 200.
            if (image.CreateImage(w + 200, h + 200, formatARGB, 32, 0, 1, 0) != 0)
                return 1;
            const KGLImageRect view(offset(random), offset(random), w, h);
            context.AttachTargetImage(&image, nullptr, &view);
            // The centre lies within the size of the view and the screen distance is between 10
            // and 2010. The values are narrowed to float before use, so the line holds exactly
            // what the context received.
            const K3DFloatVector screen(static_cast<float>(unit(random) * w), static_cast<float>(unit(random) * h),
                                        static_cast<float>(10 + unit(random) * 2000));
            context.SetProjectionScreen(screen, 1.0, 1.0);
            // zMax exceeds zMin by at least 1, which keeps the depth range from collapsing to
            // zero, and zMin stays at 0.01 or above.
            const double zMin = 0.01 + unit(random) * 10, zMax = zMin + 1 + unit(random) * 10000;
            context.SetZClipRange(zMin, zMax);
            // The viewport is read back from the context, so the line records the rectangle that
            // the context reports instead of the one requested.
            KGLImageRect v;
            context.GetViewPort(&v);
            K4DFloatMatrix m;
            context.GetPerspectiveMatrix(m);
            Line line("persp");
            line << static_cast<double>(v.x) << static_cast<double>(v.y) << static_cast<double>(v.w)
                 << static_cast<double>(v.h) << screen.x << screen.y << screen.z << zMin << zMax;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    line << m.m[r][c];
            std::fprintf(pFile, "%s\n", line.Text().c_str());
        }
        // AddMatrixTransformation onto a top: P + M·v, then M·m.
        {
            Context context;
            const K3DMatrix top = RandomMatrix(random), m = RandomMatrix(random);
            const K3DVector p = RandomVector(random, 100), v = RandomVector(random, 100);
            // The top is set first because the addition composes with whatever is current; the
            // result is then read back from the same context.
            context.SetMatrixTransformation(top, p, nullptr, 0);
            context.AddMatrixTransformation(m, v, nullptr, 0);
            K3DMatrix rm;
            K3DVector rv;
            context.GetMatrixTransformation(rm, rv, nullptr, nullptr);
            Line line("addmat");
            line.Matrix(top).Vector(p).Matrix(m).Vector(v).Matrix(rm).Vector(rv);
            std::fprintf(pFile, "%s\n", line.Text().c_str());
        }
        // The stereo view transform of views 0 and 1.
        for (int view = 0; view < 2; ++view)
        {
            // Both views get fresh random inputs, so the two lines of a pass are separate cases
            // and not the two eyes of one scene.
            Context context;
            const K3DMatrix camera = RandomMatrix(random), top = RandomMatrix(random);
            const K3DVector c = RandomVector(random, 50), p = RandomVector(random, 50);
            const double xParallax = (unit(random) - 0.5) * 40, focus = 0.1 + unit(random) * 3;
            const float screenZ = static_cast<float>(10 + unit(random) * 1000);
            context.SetProjectionScreen(K3DFloatVector(320, 240, screenZ), 1.0, 1.0);
            context.SetCamera(camera, c);
            context.SetMatrixTransformation(top, p, nullptr, 0);
            // Parallax runs from -20 to 20, covering both signs, while focus stays between 0.1 and
            // 3.1 and so is never zero.
            context.SetParallax(xParallax, focus, 0);
            context.SelectParallaxView(view);
            K3DMatrix r;
            K3DVector t;
            context.CurrentViewTransform(r, t);
            Line line("view");
            // screenZ is a float and takes eight digits between doubles of sixteen; a reader has
            // to split the line by field.
            line << static_cast<double>(view) << xParallax << focus << screenZ;
            line.Matrix(camera).Vector(c).Matrix(top).Vector(p).Matrix(r).Vector(t);
            std::fprintf(pFile, "%s\n", line.Text().c_str());
        }
    }
    // The close is checked because a failed write may show only when the buffer is flushed.
    return std::fclose(pFile) == 0 ? 0 : 1;
}
