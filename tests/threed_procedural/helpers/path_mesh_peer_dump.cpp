// The path mesh case of procedural_peer_dump: random paths and the frame
// tables the path mesh samples from them.
#include "tests/threed_procedural/helpers/path_mesh_peer_dump.h"

#include "threed/geometry/k3d_path_curve.h"
#include "threed/procedural/k3d_mesh_bezier_path_controller.h"

#include <vector>

using namespace KovaraGL;

namespace procedural_peer {

namespace {

// Source of all the random path values. The seed is fixed and Next and Word advance the same
// state, so adding, dropping or moving a draw changes every value drawn after it.
struct PathDraw
{
    uint32_t state = 20261220;
    // In [-1, 1).
    float Next()
    {
        // Unsigned arithmetic wraps modulo 2^32, which the sequence relies on.
        state = state * 251 + 9685387;
        // The signed cast makes the upper half of the states negative: 0x40000000 gives 0.5,
        // 0x80000000 gives -1.
        return (float)((double)(int32_t)state / 2147483648.0);
    }
    uint32_t Word()
    {
        state = state * 251 + 9685387;
        return state;
    }
    K3DFloatVector Vector(float s) { return K3DFloatVector(Next() * s, Next() * s, Next() * s); }
};

// Nine significant digits are enough to read a float back exactly. The leading space lets calls be
// chained after a line's tag.
void PutVector(FILE *pOut, const K3DFloatVector &v)
{
    std::fprintf(pOut, " %.9g %.9g %.9g", v.x, v.y, v.z);
}

} // namespace

// Returns 0, or 1 as soon as a path refuses its nodes; the lines written before that stay in the
// file. A count of zero writes nothing.
int DumpPathFrames(FILE *pOut, int nCount)
{
    PathDraw draw;
    for (int c = 0; c < nCount; ++c)
    {
        // Two to five points.
        const uint32_t n = 2 + draw.Word() % 4;
        std::vector<K3DPathNodeBlock::Node> nodes(n);
        for (uint32_t k = 0; k < n; ++k)
        {
            const K3DFloatVector p = draw.Vector(10);
            // Every fifth path has handles on their points: its tangents
            // vanish at the ends and the last usable one is kept.
            const bool bFlat = c % 5 == 4;
            K3DFloatVector in = p, out = p;
            if (!bFlat)
            {
                in -= draw.Vector(3);
                out += draw.Vector(3);
            }
            // Both scales stay positive, from about 0.1 to 2.1. The remainder is made signed
            // before 2 is taken off, so the column runs from -2 to 4.
            K3DPathCurvePoint::Fill(nodes[k], p, in, out, 1.1f + draw.Next(), 1.1f + draw.Next(), 2 * draw.Next(),
                                    180 * draw.Next(), draw.Word(), (int32_t)(draw.Word() % 7) - 2);
        }
        K3DPathNodeBlock path;
        if (path.SetNodes(n, nodes.data()) != 0)
            return 1;
        K3DMeshBezierPathController::PathFrameTable table;
        K3DMeshBezierPathController::SamplePath(path, 1.0, table);
        std::fprintf(pOut, "path %u\n", (unsigned)n);
        for (uint32_t k = 0; k < n; ++k)
        {
            // Printed from the filled node, not from the drawn values, so the output shows what
            // the node really holds.
            const K3DPathCurvePoint point(nodes[k]);
            std::fprintf(pOut, "p");
            PutVector(pOut, point.Position());
            PutVector(pOut, point.InHandle());
            PutVector(pOut, point.OutHandle());
            std::fprintf(pOut, " %.9g %.9g %.9g %.9g %u %d\n", point.ScaleX(), point.ScaleY(), point.LengthScale(),
                         point.Twist(), (unsigned)point.Color(), (int)point.Column());
        }
        // The frame count tells a reader how many "f" lines follow.
        std::fprintf(pOut, "total %.17g %u\n", table.m_total, (unsigned)table.m_frames.GetLength());
        for (uint32_t i = 0; i < table.m_frames.GetLength(); ++i)
        {
            const K3DMeshBezierPathController::PathFrame &f = *table.m_frames.GetAt(i);
            // Arc values are doubles and need 17 digits; the float fields below get nine.
            std::fprintf(pOut, "f %.17g %.17g", f.m_s, f.m_chord);
            PutVector(pOut, f.m_position);
            std::fprintf(pOut, " %.9g %.9g %.9g %u %d", f.m_scaleX, f.m_scaleY, f.m_lengthScale, (unsigned)f.m_color,
                         (int)f.m_column);
            PutVector(pOut, f.m_direction);
            std::fprintf(pOut, " %.9g %.9g %.9g %.9g\n", f.m_orientation.w, f.m_orientation.x, f.m_orientation.y,
                         f.m_orientation.z);
        }
    }
    return 0;
}

} // namespace procedural_peer
