// Helper of mesh_shaper_peer_test.sh: draws seeded inputs for the float
// rotations, the float Bezier evaluation, bands, capped tubes, lightning
// bolts, atlas billboards and sprite quads, runs them and writes inputs and
// results one case a line: the case's name, then every value as a C99
// hexadecimal float (exact for floats and doubles).
//
//   mesh_shaper_peer_dump OUT [SCALE]
//
// SCALE (default 1) multiplies the case counts.  It also writes OUT.tube.stl
// and OUT.box.stl: a capped tube along a curved polyline and a box, their
// coincident vertices joined (positions rounded to 1e-4) and the triangles
// that join collapses left out, for a mesh checker.  Exit code 0 when the file
// was written, else 1.
#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed/support/triangle_list_capture.h"
#include "threed/geometry/k3d_mesh_shaper.h"
#include "threed/math/k3d_bezier_curve.h"
#include "threed/math/k3d_float_matrix.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

using Shaper = K3DMeshShaper;
using Sink = threed_test::TriangleListCapture<threed_test::RecordingRenderSink>;

// Builds one output line in memory: the case's name first, then a space and a number for each
// value streamed in. Values carry no labels, so the reader relies on position alone, and the order
// of the << chains below is the file format.
class Line
{
public:
    explicit Line(const char *name) : m_text(name) {}
    // The single place where a value becomes text; the vector and matrix overloads all end here.
    // Floats widen to double without loss and %a prints every bit, so the reader gets back the
    // very number. The longest such text is about 25 characters, well inside the 40.
    Line &operator<<(double d)
    {
        char text[40];
        std::snprintf(text, sizeof text, " %a", d);
        m_text += text;
        return *this;
    }
    Line &operator<<(const K3DFloatVector &v) { return *this << v.x << v.y << v.z; }
    Line &operator<<(const K3DFloatVector4 &v) { return *this << v.x << v.y << v.z << v.w; }
    Line &operator<<(const K2DFloatVector &v) { return *this << v.x << v.y; }
    // Nine values, row by row: m00 m01 m02, then m10 and so on.
    Line &operator<<(const K3DFloatMatrix &m)
    {
        return *this << m.m00 << m.m01 << m.m02 << m.m10 << m.m11 << m.m12 << m.m20 << m.m21 << m.m22;
    }
    void Write(FILE *f) const { std::fprintf(f, "%s\n", m_text.c_str()); }

private:
    std::string m_text;
};

// One generator with a fixed seed feeds every group, so each run on the same build draws the same
// cases. Each draw moves the shared state: adding, removing or reordering one changes all the
// cases after it.
std::mt19937 g_random(20261219);

float Uniform(float a, float b)
{
    return std::uniform_real_distribution<float>(a, b)(g_random);
}

// Both ends are included: Int(0, 3) gives 0, 1, 2 or 3, and Int(0, 1) != 0 serves as a coin toss.
uint32_t Int(uint32_t a, uint32_t b)
{
    return std::uniform_int_distribution<uint32_t>(a, b)(g_random);
}

// A point in the cube from -r to r, not a unit vector. The three draws are constructor arguments,
// whose order of evaluation C++ leaves open; this does no harm because the cases write out the
// values they used.
K3DFloatVector RandomVector(float r = 1)
{
    return K3DFloatVector(Uniform(-r, r), Uniform(-r, r), Uniform(-r, r));
}

// A random walk of n points whose turns stay below about 60 degrees.
std::vector<K3DFloatVector4> Walk(uint32_t n)
{
    std::vector<K3DFloatVector4> points;
    K3DFloatVector p = RandomVector(2), d(1, 0, 0);
    for (uint32_t i = 0; i < n; ++i)
    {
        K3DFloatVector4 q;
        q.x = p.x, q.y = p.y, q.z = p.z, q.w = Uniform(-1, 1);
        points.push_back(q);
        const K3DFloatVector turn = RandomVector(0.5f);
        // Shrinking z to a fifth at each turn keeps the path close to the xy plane, which Bands
        // relies on for its view direction. From d = (1, 0, 0), a turn of (-0.5, 0.5, 0) gives
        // (0.5, 0.5, 0), a bend of 45 degrees.
        d = K3DFloatVector(d.x + turn.x, d.y + turn.y, d.z * 0.2f + turn.z * 0.2f);
        d.Normalize();
        // With d at unit length, neighbouring points lie 0.3 to 1.5 apart, so no segment has zero
        // length.
        const float step = Uniform(0.3f, 1.5f);
        p = K3DFloatVector(p.x + d.x * step, p.y + d.y * step, p.z + d.z * step);
    }
    return points;
}

// Each line holds 48 values: a, the sine and cosine, the first matrix, u, w, the second matrix, a
// once more as the offset, and the 4 x 4 matrix row by row.
void Rotations(FILE *f, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const K3DFloatVector a = RandomVector(), u = RandomVector(), w = RandomVector();
        const double theta = Uniform(-3.14f, 3.14f);
        // Rounded to float before use, so the line shows the sine and cosine that the call really
        // received rather than the angle they came from.
        const float s = (float)std::sin(theta), c = (float)std::cos(theta);
        K3DFloatMatrix r, v;
        r.RotateOnVectorOf(a, s, c);
        v.VectorRotationOf(u, w);
        K4DFloatMatrix m;
        m.FromRotationAndOffset(r, a);
        Line line("rot");
        line << a << s << c << r << u << w << v << a;
        for (int row = 0; row < 4; ++row)
            for (int col = 0; col < 4; ++col)
                line << m.m[row][col];
        line.Write(f);
    }
}

// Evaluates the same control points with the float routine and with the K3DVector one, so that
// both can be held against one expected point. A line is count, t, the points, the two results and
// the tangent: 23 values for 4 points.
void Beziers(FILE *f, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const uint32_t count = Int(4, 16);
        std::vector<K3DFloatVector> points;
        KSystem::KArray<K3DVector> curve;
        for (uint32_t k = 0; k < count; ++k)
        {
            points.push_back(RandomVector());
            curve.Add(K3DVector(points.back().x, points.back().y, points.back().z));
        }
        const double t = Uniform(0, 1);
        K3DFloatVector out, tangent;
        K3DVector wide;
        kglEvaluateFloatBezier(points.data(), count, t, out);
        kglEvaluateBezierCurve3D(curve, t, wide);
        kglFloatBezierTangent(points.data(), count, t, tangent);
        Line line("bez");
        line << (double)count << t;
        for (const K3DFloatVector &p : points)
            line << p;
        line << out << wide.x << wide.y << wide.z << tangent;
        line.Write(f);
    }
}

// Writes the vertex count, then ten values a vertex: position (4), normal (4) and uv (2). A list
// of 3 vertices takes 31 values. Colours and indices are not written, so a change in either does
// not show in these lines.
void WriteList(Line &line, const Sink::List &list)
{
    line << (double)list.nVertices;
    for (uint32_t i = 0; i < list.nVertices; ++i)
        line << list.positions[i] << list.normals[i] << list.uvs[i];
}

// Before the mesh, a line has 11 values of parameters, 5 for each path point (position and width)
// and m levels. With N = 2 and m = 2 that makes 23 values ahead of the vertex count.
void Bands(FILE *f, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const uint32_t N = Int(2, 8), m = Int(2, 5);
        const std::vector<K3DFloatVector4> points = Walk(N);
        std::vector<float> widths, levels;
        for (uint32_t k = 0; k < N; ++k)
            widths.push_back(Uniform(0.1f, 1));
        // Drawn and written even when bLevels is false and the shaper gets a null pointer. This
        // keeps the line's layout the same either way; the bLevels value tells the reader whether
        // the levels counted.
        for (uint32_t k = 0; k < m; ++k)
            levels.push_back(Uniform(0, 1));
        std::vector<Color3D> colours(m, Color3D(0xFFFFFFFFu, 0));
        const bool bLevels = Int(0, 1) != 0;
        // Values in a braced list are evaluated left to right, so these draws happen in member
        // order. The param only points at colours and levels, which must outlive the AddBand call.
        Shaper::BandParam param{Int(0, 1),
                                Uniform(0.5f, 2),
                                Uniform(0.5f, 2),
                                Uniform(-1, 1),
                                Uniform(-0.5f, 0.5f),
                                colours.data(),
                                m,
                                bLevels ? levels.data() : nullptr};
        // Here z is at least 0.5 while x and y stay within 0.2, so the view runs mostly along z,
        // across a path that stays near the xy plane.
        const K3DFloatVector view(Uniform(-0.2f, 0.2f), Uniform(-0.2f, 0.2f), Uniform(0.5f, 2));
        Shaper shaper;
        Sink sink;
        shaper.AddBand(&sink, view, nullptr, param, N, points.data(), widths.data(), nullptr);
        // A case that did not yield a single list leaves no line, so the file may hold fewer lines
        // than n. All its draws are already done, so the following cases stay the same.
        if (sink.m_lists.size() != 1)
            continue;
        Line line("band");
        line << (double)param.nFlags << param.rUScale << param.rVScale << param.rVOffset << param.rZBias << (double)m
             << (double)bLevels << view << (double)N;
        for (uint32_t k = 0; k < N; ++k)
            line << points[k] << widths[k];
        for (float l : levels)
            line << l;
        WriteList(line, sink.m_lists[0]);
        line.Write(f);
    }
}

// Follows the pattern of Bands: draw everything, run the adder, write inputs and then the mesh.
// The scales are written even when bScales is 0 and the shaper was given null for them.
void Tubes(FILE *f, int n)
{
    for (int i = 0; i < n; ++i)
    {
        const uint32_t N = Int(2, 8);
        const std::vector<K3DFloatVector4> points = Walk(N);
        std::vector<float> scales;
        for (uint32_t k = 0; k < N; ++k)
            scales.push_back(Uniform(0.5f, 1.5f));
        Shaper::CappedTubeParam param;
        param.nFlags = Int(0, 3);
        param.rRadius = Uniform(0.1f, 0.5f);
        param.nRingDivisions = Int(3, 12);
        param.nCapDivisions = Int(1, 4);
        param.rUScale = Uniform(0.5f, 2);
        param.rVScale = Uniform(0.5f, 2);
        param.rUOffset = Uniform(-1, 1);
        param.rVOffset = Uniform(-1, 1);
        param.rCapVLength = Uniform(0, 1);
        const bool bScales = Int(0, 1) != 0, bInsideOut = Int(0, 1) != 0;
        K3DFloatVector reference;
        // The axis is worked out from the same path that AddCappedTube gets, and is written as an
        // input, so the reader need not derive it.
        Shaper::GetPathReferenceAxis(N, reference, points.data());
        Shaper shaper;
        Sink sink;
        shaper.AddCappedTube(&sink, nullptr, param, reference, N, points.data(), bScales ? scales.data() : nullptr,
                             nullptr, bInsideOut);
        if (sink.m_lists.size() != 1)
            continue;
        Line line("tube");
        line << (double)param.nFlags << param.rRadius << (double)param.nRingDivisions << (double)param.nCapDivisions
             << param.rUScale << param.rVScale << param.rUOffset << param.rVOffset << param.rCapVLength
             << (double)bScales << (double)bInsideOut << reference << (double)N;
        for (uint32_t k = 0; k < N; ++k)
            line << points[k] << scales[k];
        WriteList(line, sink.m_lists[0]);
        line.Write(f);
    }
}

// Replays a random series of operations on one bolt and writes the series with the points it ends
// up with. The operations are written as they are run, so the reader can repeat them in the same
// order.
void Bolts(FILE *f, int n)
{
    for (int i = 0; i < n; ++i)
    {
        uint32_t seed = (uint32_t)g_random();
        // Begin and AddPoint take the seed by address, so the starting value is kept apart for the
        // line. Any 32-bit value fits a double exactly.
        const uint32_t seed0 = seed;
        const Shaper::ThunderParam param{Uniform(0, 0.2f), Uniform(0.05f, 0.8f), Uniform(0, 0.5f), Uniform(0.2f, 2)};
        Shaper::ThunderContext bolt;
        const K3DFloatVector start = RandomVector(2);
        Line line("bolt");
        line << (double)seed0 << param.rJointAmplitude << param.rJointLength << param.rWaveAmplitude
             << param.rWaveLength << start;
        bolt.Begin(&seed, K3DVector(start.x, start.y, start.z), param);
        const uint32_t nOps = Int(1, 12);
        line << (double)nOps;
        for (uint32_t k = 0; k < nOps; ++k)
        {
            if (Int(0, 3) == 0)
            {
                bolt.ConsumeUpTo(nullptr);
                // Every operation takes four values: a tag and three numbers. Tag 0 stands for
                // ConsumeUpTo, which has no point, so zeros fill its place; tag 1 is followed by
                // the point added.
                line << 0.0 << 0.0 << 0.0 << 0.0;
            }
            else
            {
                const K3DFloatVector q = RandomVector(2);
                bolt.AddPoint(&seed, K3DVector(q.x, q.y, q.z), param);
                line << 1.0 << q;
            }
        }
        line << (double)bolt.m_nInputCount << (double)bolt.m_arrayPoint.GetLength();
        for (uint32_t k = 0; k < bolt.m_arrayPoint.GetLength(); ++k)
            line << bolt.m_arrayPoint[k] << bolt.m_arrayParam[k];
        line.Write(f);
    }
}

K3DFloatMatrix RandomView()
{
    K3DFloatMatrix m(1.0, 1.0, 1.0);
    m.RotateOnVectorOf(RandomVector(), Uniform(-1, 1), Uniform(-1, 1));
    K3DFloatMatrix r;
    r.VectorRotationOf(K3DFloatVector(0, 0, 1), RandomVector());
    return r;
}

// Calls the vertex maker directly, without a shaper or sink, for one billboard at a time. The
// width and height passed in must be those of pImage, because the reader gets them as part of the
// input.
void Billboards(FILE *f, int n, KGLImageObject *pImage, int32_t width, int32_t height)
{
    // Four frames of 16 x 8 that tile a 32 x 16 image two by two, matching the image main creates.
    const std::vector<Shaper::FrameRect> rects = {{0, 0, 16, 8}, {16, 0, 16, 8}, {0, 8, 16, 8}, {16, 8, 16, 8}};
    for (int i = 0; i < n; ++i)
    {
        const K3DFloatMatrix view = RandomView();
        const K3DFloatVector camera = RandomVector(3);
        Shaper::BillboardImage image;
        image.pImage = pImage;
        image.rCentreX = Uniform(0, (float)width), image.rCentreY = Uniform(0, (float)height);
        image.rZoomX = Uniform(0.1f, 2), image.rZoomY = Uniform(0.1f, 2);
        image.rAngle = Uniform(-180, 180);
        image.rZBias = Int(0, 1) != 0 ? Uniform(-1, 1) : 0.0f;
        K3DFloatVector4 position, orientation;
        position = K3DFloatVector4(RandomVector(5), 0);
        orientation = K3DFloatVector4(RandomVector(), Uniform(-3, 3));
        // Frames 4 and 5 lie past the four rectangles, so about a third of the cases pass an index
        // beyond the table.
        const uint32_t frame = Int(0, 5);
        const Color3D colour(g_random(), g_random());
        const float scale = Uniform(0.2f, 3), stretch = Uniform(0.2f, 3);
        // Each bit decides whether one optional array is passed or null: 1 colour, 2 scale, 4
        // orientation, 8 stretch. With 5, colour and orientation are passed. The line carries all
        // four values and the bits, so the reader must apply the same test.
        const uint32_t options = Int(0, 15);
        K3DFloatVector4 vertices[4], normals[4];
        K2DFloatVector uvs[4];
        Color3D colours[4];
        uint32_t indices[6];
        // One quad needs 4 vertices and 6 indices, so these local arrays are sized for a count of
        // 1; a larger count needs larger arrays.
        const Shaper::PrimitiveBuffer buffer{vertices, normals, uvs, colours, indices};
        Shaper::MakeAtlasBillboardVertices(buffer, view, camera, image, rects.data(), 4, 1, &position, &frame,
                                           (options & 1) ? &colour : nullptr, (options & 2) ? &scale : nullptr,
                                           (options & 4) ? &orientation : nullptr, (options & 8) ? &stretch : nullptr);
        Line line("billboard");
        line << view << camera << image.rCentreX << image.rCentreY << image.rZoomX << image.rZoomY << image.rAngle
             << image.rZBias << (double)width << (double)height << position << orientation << (double)frame << scale
             << stretch << (double)options << (double)colour.rgbMul << (double)colour.rgbAdd;
        for (int k = 0; k < 4; ++k)
            line << vertices[k] << normals[k] << uvs[k] << (double)colours[k].rgbMul << (double)colours[k].rgbAdd;
        line.Write(f);
    }
}

// One quad a case, with the same image as the quad's source and as the image given to
// AddSpriteQuads.
void Sprites(FILE *f, int n, KGLImageObject *pImage)
{
    for (int i = 0; i < n; ++i)
    {
        Shaper::SpriteQuadView view{};
        view.matrix = RandomView();
        view.vCamera = RandomVector(3);
        view.rRoll = Uniform(-180, 180);
        view.rZBias = Int(0, 1) != 0 ? Uniform(0, 3) : 0.0f;
        view.nFlags = Int(0, 1);
        Shaper::SpriteQuad q{};
        q.pSource = pImage;
        q.nOffsetX = (int32_t)Int(0, 8), q.nOffsetY = (int32_t)Int(0, 8);
        q.nWidth = (int32_t)Int(1, 32), q.nHeight = (int32_t)Int(1, 32);
        q.rHotX = Uniform(0, (float)q.nWidth), q.rHotY = Uniform(0, (float)q.nHeight);
        q.vPosition = RandomVector(5);
        q.rZoomX = Uniform(0.1f, 2), q.rZoomY = Uniform(0.1f, 2);
        q.vDirection = RandomVector();
        q.rRoll = Uniform(-3, 3);
        // Only x and y go into the line, so the reader has to know the fixed size of 64 x 64. The
        // largest offset plus size drawn above, 8 + 32 = 40, stays within it.
        const Shaper::FrameRect rect((int32_t)Int(0, 32), (int32_t)Int(0, 32), 64, 64);
        Shaper shaper;
        Sink sink;
        shaper.AddSpriteQuads(&sink, view, pImage, 1, &rect, &q);
        if (sink.m_lists.size() != 1)
            continue;
        Line line("sprite");
        line << view.matrix << view.vCamera << view.rRoll << view.rZBias << (double)view.nFlags << (double)q.nOffsetX
             << (double)q.nOffsetY << (double)q.nWidth << (double)q.nHeight << q.rHotX << q.rHotY << q.vPosition
             << q.rZoomX << q.rZoomY << q.vDirection << q.rRoll << (double)rect.x << (double)rect.y;
        WriteList(line, sink.m_lists[0]);
        line.Write(f);
    }
}

void WriteStl(const std::string &path, const Sink::List &list)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return;
    std::fprintf(f, "solid shaper\n");
    // Vertices that share a place but differ in normal or uv are separate in the list; rounding
    // gives them equal positions. For example 0.80003 becomes 8000.3, then 8000, then 0.8.
    auto Joined = [&](uint32_t i) {
        const K3DFloatVector4 &p = list.positions[i];
        return K3DFloatVector(std::round(p.x * 1e4f) / 1e4f, std::round(p.y * 1e4f) / 1e4f,
                              std::round(p.z * 1e4f) / 1e4f);
    };
    for (uint32_t t = 0; t < list.nTriangles; ++t)
    {
        const K3DFloatVector a = Joined(list.indices[3 * t]), b = Joined(list.indices[3 * t + 1]),
                             c = Joined(list.indices[3 * t + 2]);
        // Exact comparison works here because the corners are already rounded. It also keeps
        // zero-area triangles with two equal corners away from the Normalize below.
        if (a == b || b == c || c == a)
            continue;
        // The facet normal comes from the winding, not from the mesh's own normals: corners at the
        // origin, (1, 0, 0) and (0, 1, 0) give (0, 0, 1). A triangle wound the wrong way therefore
        // shows as a flipped facet.
        const K3DFloatVector e1 = b - a, e2 = c - a;
        K3DFloatVector n(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
        n.Normalize();
        std::fprintf(f, "  facet normal %g %g %g\n    outer loop\n", n.x, n.y, n.z);
        // Four decimals match the 1e-4 grid of the rounding, so joined corners stay joined in the
        // text.
        for (const K3DFloatVector &v : {a, b, c})
            std::fprintf(f, "      vertex %.4f %.4f %.4f\n", v.x, v.y, v.z);
        std::fprintf(f, "    endloop\n  endfacet\n");
    }
    std::fprintf(f, "endsolid shaper\n");
    std::fclose(f);
}

// Uses fixed shapes and draws nothing from g_random, so both solids are the same whatever SCALE
// is. Both caps are on so that the tube has no open ends.
void Solids(const std::string &out)
{
    Shaper::CappedTubeParam param;
    param.nFlags = Shaper::CappedTubeParam::capFirst | Shaper::CappedTubeParam::capLast;
    param.rRadius = 0.4f;
    param.nRingDivisions = 16;
    param.nCapDivisions = 4;
    std::vector<K3DFloatVector4> points;
    for (int i = 0; i < 8; ++i)
        points.push_back(K3DFloatVector4(i * 0.8, std::sin(i * 0.7), 0.3 * i, 0));
    K3DFloatVector reference;
    Shaper::GetPathReferenceAxis(8, reference, points.data());
    Shaper shaper;
    Sink tube, box;
    shaper.AddCappedTube(&tube, nullptr, param, reference, 8, points.data(), nullptr, nullptr, false);
    shaper.AddBox(&box, nullptr, K3DFloatVector(1, 2, 3), K3DFloatVector(0.5f, 1, 2));
    if (tube.m_lists.size() == 1)
        WriteStl(out + ".tube.stl", tube.m_lists[0]);
    if (box.m_lists.size() == 1)
        WriteStl(out + ".box.stl", box.m_lists[0]);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    // Text that is not a number gives 0, which leaves the case file empty but still writes the
    // solids.
    const int scale = argc > 2 ? std::atoi(argv[2]) : 1;
    FILE *f = std::fopen(argv[1], "w");
    if (f == nullptr)
        return 1;
    KGLSmartImage image;
    if (image.CreateImage(32, 16, formatARGB, 32, 0, 1, 0) != 0)
        return 1;
    // The order and counts matter because the groups share g_random. With SCALE 2, the first 2000
    // rotations match those of SCALE 1, but the curves then start from a later state and differ.
    Rotations(f, 2000 * scale);
    Beziers(f, 2000 * scale);
    Bands(f, 500 * scale);
    Tubes(f, 500 * scale);
    Bolts(f, 500 * scale);
    Billboards(f, 500 * scale, &image, 32, 16);
    Sprites(f, 500 * scale, &image);
    Solids(argv[1]);
    // Buffered output may reach the disk only at the close, so its result decides the exit code.
    return std::fclose(f) == 0 ? 0 : 1;
}
