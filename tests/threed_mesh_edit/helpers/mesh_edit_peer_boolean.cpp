// The boolean dump of mesh_edit_peer_dump (mesh_edit_peer_dump boolean OUT
// COUNT): COUNT random pairs of closed meshes (turned boxes, subdivided
// icosahedra, tori and an L-shaped prism, each turned, scaled and moved at
// random), cut by the boolean engine with the sequence of the modifier for
// "or", "and" and "gouge_out".
//
// Lines: "pair SEED KIND_A KIND_B"; "a N" and "b N", each followed by N
// lines "t X0 Y0 Z0 X1 Y1 Z1 X2 Y2 Z2" with the triangles of the target
// and of the tool, counter-clockwise seen from outside; per operation "op
// NAME", then "from_a N" and "from_b N" with the kept triangles of each in
// the same form (reversed ones as drawn).  Floats in decimal with nine
// digits, which give the float back exactly.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_editor.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <utility>
#include <vector>

using namespace KovaraGL;

namespace {

// Indexed triangle mesh: three entries of triangles make one face, counter-clockwise seen from
// outside. Neighbouring faces name the same point instead of holding copies, which is what makes
// the generated shapes closed; every Make function below has to keep both rules.
struct Mesh
{
    std::vector<K3DFloatVector> points;
    std::vector<uint32_t> triangles;
};

// Splits the quad along the diagonal a-c. Both halves keep the direction of a, b, c, d, so callers
// must pass the corners counter-clockwise from outside.
void Quad(Mesh &m, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    m.triangles.insert(m.triangles.end(), {a, b, c, a, c, d});
}

Mesh MakeBox()
{
    Mesh m;
    // The three low bits of i pick the sign of x, y and z: point 5 (binary 101) is (0.7, -0.5,
    // 0.4). The quads below rely on this numbering.
    for (uint32_t i = 0; i < 8; ++i)
        m.points.push_back(K3DFloatVector((i & 1) ? 0.7f : -0.7f, (i & 2) ? 0.5f : -0.5f, (i & 4) ? 0.4f : -0.4f));
    // The first quad 0, 2, 3, 1 is the face at z = -0.4: it runs clockwise seen from above, thus
    // counter-clockwise from below, which is outside.
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto &q : quads)
        Quad(m, q[0], q[1], q[2], q[3]);
    return m;
}

// An icosahedron with every face split into four, on the unit sphere.
Mesh MakeIcosphere()
{
    Mesh m;
    const float t = (1.0f + std::sqrt(5.0f)) / 2;
    const float base[12][3] = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    // Projects the point onto the unit sphere and returns its index. The base corners go in first,
    // so they get the indices 0 to 11 that the face table uses.
    auto add = [&](float x, float y, float z) {
        const float l = std::sqrt(x * x + y * y + z * z);
        m.points.push_back(K3DFloatVector(x / l, y / l, z / l));
        return (uint32_t)m.points.size() - 1;
    };
    for (const auto &p : base)
        add(p[0], p[1], p[2]);
    const uint32_t faces[20][3] = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                                   {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                                   {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    // Edge midpoints already made. The 30 edges give 30 more points, 42 in all, for 80 triangles.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> middles;
    auto middle = [&](uint32_t a, uint32_t b) {
        // The smaller index comes first because the two faces at an edge walk it in opposite
        // directions: face 0, 11, 5 asks for (0, 11) and face 0, 10, 11 for (11, 0). Without the
        // sorting each would get its own point and the surface would have cracks.
        const std::pair<uint32_t, uint32_t> key(a < b ? a : b, a < b ? b : a);
        const auto found = middles.find(key);
        if (found != middles.end())
            return found->second;
        const K3DFloatVector pa = m.points[a], pb = m.points[b];
        // The sum need not be halved, since add scales it to unit length anyway.
        const uint32_t i = add(pa.x + pb.x, pa.y + pb.y, pa.z + pb.z);
        middles[key] = i;
        return i;
    };
    for (const auto &f : faces)
    {
        const uint32_t a = middle(f[0], f[1]), b = middle(f[1], f[2]), c = middle(f[2], f[0]);
        // Three corner triangles and the middle one, all wound like the face they replace.
        m.triangles.insert(m.triangles.end(), {f[0], a, c, f[1], b, a, f[2], c, b, a, b, c});
    }
    return m;
}

// U steps around the z axis times V steps around the tube: 96 points and 192 triangles, with point
// (i, j) at index i * V + j.
Mesh MakeTorus()
{
    Mesh m;
    const uint32_t U = 12, V = 8;
    const float R = 0.8f, r = 0.3f, pi = 3.14159265f;
    for (uint32_t i = 0; i < U; ++i)
        for (uint32_t j = 0; j < V; ++j)
        {
            const float u = 2 * pi * i / U, v = 2 * pi * j / V;
            m.points.push_back(K3DFloatVector((R + r * std::cos(v)) * std::cos(u), (R + r * std::cos(v)) * std::sin(u),
                                              r * std::sin(v)));
        }
    for (uint32_t i = 0; i < U; ++i)
        for (uint32_t j = 0; j < V; ++j)
        {
            // The modulo joins the last ring and the last step to the first ones. For i = 11, j =
            // 7 the corners are 95, 7, 0 and 88.
            const uint32_t a = i * V + j, b = ((i + 1) % U) * V + j, c = ((i + 1) % U) * V + (j + 1) % V,
                           d = i * V + (j + 1) % V;
            Quad(m, a, b, c, d);
        }
    return m;
}

// An L-shaped outline extruded: not convex.
Mesh MakeLPrism()
{
    Mesh m;
    const float outline[6][2] = {{-1, -1}, {1, -1}, {1, 0}, {0, 0}, {0, 1}, {-1, 1}};
    for (int z = 0; z < 2; ++z)
        for (const auto &p : outline)
            m.points.push_back(K3DFloatVector(p[0], p[1], z != 0 ? 0.5f : -0.5f));
    // A fan from point 0 works although the outline is not convex, because every other corner can
    // be reached from there in a straight line inside the L.
    const uint32_t cap[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}};
    for (const auto &c : cap)
    {
        // Points 6 to 11 are the outline at z = 0.5. The lower cap swaps two corners so that it
        // faces down.
        m.triangles.insert(m.triangles.end(), {c[0] + 6, c[1] + 6, c[2] + 6});
        m.triangles.insert(m.triangles.end(), {c[0], c[2], c[1]});
    }
    for (uint32_t i = 0; i < 6; ++i)
        Quad(m, i, (i + 1) % 6, (i + 1) % 6 + 6, i + 6);
    return m;
}

// Indexed by the same number as MakeKind, so the two orders must agree.
const char *const kKinds[4] = {"box", "icosphere", "torus", "lprism"};

Mesh MakeKind(int kind)
{
    return kind == 0 ? MakeBox() : kind == 1 ? MakeIcosphere() : kind == 2 ? MakeTorus() : MakeLPrism();
}

// A random rotation, scale and move of every point.
void Place(Mesh &m, std::mt19937 &random, float spread)
{
    std::uniform_real_distribution<float> unit(-1, 1), scale(0.7f, 1.3f);
    float q[4], n = 0;
    // Draws again until the four numbers lie inside the unit ball, so that no direction is
    // favoured, and not so near zero that the division below loses its meaning. n must restart at
    // 0 in each round, or a rejected sum would carry over.
    do
    {
        n = 0;
        for (float &c : q)
        {
            c = unit(random);
            n += c * c;
        }
    } while (n > 1 || n < 1e-3f);
    for (float &c : q)
        c /= std::sqrt(n);
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    // The rotation matrix of the unit quaternion. It does not mirror and the scale is positive, so
    // the triangles stay counter-clockwise from outside.
    const float R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                           {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                           {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const float s = scale(random);
    const K3DFloatVector move(spread * unit(random), spread * unit(random), spread * unit(random));
    for (K3DFloatVector &p : m.points)
        p = K3DFloatVector(s * (R[0][0] * p.x + R[0][1] * p.y + R[0][2] * p.z) + move.x,
                           s * (R[1][0] * p.x + R[1][1] * p.y + R[1][2] * p.z) + move.y,
                           s * (R[2][0] * p.x + R[2][1] * p.y + R[2][2] * p.z) + move.z);
}

// Puts the whole mesh into one patch as extra points and extra triangles, without a grid. The
// points go in first because the triangles refer to them by index.
void AddMesh(K3DMeshEditor &model, const Mesh &m)
{
    K3DMeshEditor::Patch *p = model.CreatePatch();
    p->InsertExtraPoints(0, m.points.data(), (uint32_t)m.points.size());
    for (size_t k = 0; k < m.triangles.size() / 3; ++k)
        p->InsertExtraTriangle((uint32_t)k, 1, &m.triangles[3 * k]);
    model.AddPatch(p);
}

void WriteTriangle(std::FILE *pFile, const K3DFloatVector &a, const K3DFloatVector &b, const K3DFloatVector &c)
{
    std::fprintf(pFile, "t %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", a.x, a.y, a.z, b.x, b.y, b.z, c.x, c.y,
                 c.z);
}

void WriteMesh(std::FILE *pFile, const char *pszTag, const Mesh &m)
{
    std::fprintf(pFile, "%s %u\n", pszTag, (unsigned)(m.triangles.size() / 3));
    for (size_t k = 0; k + 2 < m.triangles.size(); k += 3)
        WriteTriangle(pFile, m.points[m.triangles[k]], m.points[m.triangles[k + 1]], m.points[m.triangles[k + 2]]);
}

void WriteSet(std::FILE *pFile, const char *pszTag, const K3DBooleanMeshEditor::MeshWorkSet &set)
{
    // The count stands before the triangles in the output, so a first pass adds up all buffers.
    uint32_t n = 0;
    for (uint32_t b = 0; b < set.GetBufferCount(); ++b)
        n += set.GetBuffer(b)->GetTriangleCount();
    std::fprintf(pFile, "%s %u\n", pszTag, (unsigned)n);
    for (uint32_t b = 0; b < set.GetBufferCount(); ++b)
    {
        const K3DBooleanMeshEditor::MeshWorkBuffer &B = *set.GetBuffer(b);
        for (uint32_t k = 0; k < B.GetTriangleCount(); ++k)
        {
            const K3DFloatVector4 *p[3];
            for (int i = 0; i < 3; ++i)
                p[i] = &B.m_positions[B.m_indices[3 * k + i]];
            WriteTriangle(pFile, K3DFloatVector(p[0]->x, p[0]->y, p[0]->z), K3DFloatVector(p[1]->x, p[1]->y, p[1]->z),
                          K3DFloatVector(p[2]->x, p[2]->y, p[2]->z));
        }
    }
}

} // namespace

// mesh_edit_peer_dump.cpp repeats this declaration for its main, so a changed signature must be
// changed there too.
int DumpBoolean(std::FILE *pFile, uint32_t nCount);

int DumpBoolean(std::FILE *pFile, uint32_t nCount)
{
    struct Op
    {
        const char *name;
        int index;
    };
    // The index selects the entry of s_operations that supplies the sides to keep and the flips.
    const Op ops[3] = {{"or", 5}, {"and", 3}, {"gouge_out", 4}};
    for (uint32_t seed = 1; seed <= nCount; ++seed)
    {
        // A generator per pair makes a pair depend on its seed alone: pair 17 is the same for a
        // COUNT of 20 or 500.
        std::mt19937 random(seed);
        const int kindA = (int)(random() % 4), kindB = (int)(random() % 4);
        Mesh a = MakeKind(kindA), b = MakeKind(kindB);
        // The target stays at the origin and the tool moves by at most 0.6 along each axis.
        Place(a, random, 0.0f);
        Place(b, random, 0.6f);
        std::fprintf(pFile, "pair %u %s %s\n", (unsigned)seed, kKinds[kindA], kKinds[kindB]);
        WriteMesh(pFile, "a", a);
        WriteMesh(pFile, "b", b);
        for (const Op &op : ops)
        {
            // Editors, engine and work sets are new for each operation, because cutting and
            // selecting change the sets.
            K3DMeshEditor target, tool;
            AddMesh(target, a);
            AddMesh(tool, b);
            const K3DBooleanMeshEditor::Operation &o = K3DBooleanMeshEditor::s_operations[op.index];
            K3DBooleanMeshEditor engine;
            const K3DMaterial *materials[4] = {nullptr, nullptr, nullptr, nullptr};
            K3DMeshEditor::MeshParam param;
            param.flags = K3DMeshEditor::MeshParam::edgeAllSmooth;
            K3DBooleanMeshEditor::MeshWorkSet sTool, sTarget;
            // The modifier's order: the tool's set, the target's, the cut.
            engine.Reset();
            engine.BuildWorkSet(tool, sTool, param, 0, materials);
            engine.BuildWorkSet(target, sTarget, param, 4, materials);
            engine.IntersectMeshes(sTarget, sTool);
            // Selection needs the cut triangles, so it follows IntersectMeshes; what it leaves in
            // the two sets is what gets written.
            engine.SelectTriangles(sTarget, o.targetSide, o.targetFlip != 0);
            engine.SelectTriangles(sTool, o.toolSide, o.toolFlip != 0);
            std::fprintf(pFile, "op %s\n", op.name);
            WriteSet(pFile, "from_a", sTarget);
            WriteSet(pFile, "from_b", sTool);
        }
    }
    return 0;
}
