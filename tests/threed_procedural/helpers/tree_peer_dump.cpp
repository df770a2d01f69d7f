// Helper of tree_peer_test.sh.
//
//   tree_peer_dump OUT COUNT
//       COUNT trees of random parameters, each grown once: "t" with the 28
//       parameter values in table order (colours as one packed word), then
//       "a N" and the N tube primitives of buffer 0, "l N" and the N leaf
//       primitives of buffer 1, each primitive "v COUNT" and its vertices
//       "x X Y Z NX NY NZ".
//
// Numbers are written as hexadecimal floating point (floats as their
// doubles).
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

using namespace KovaraGL;

namespace {

// Grows trees with random parameters and writes, for each one, its parameters and the geometry it
// built, so another implementation can be compared with it. One Draw feeds DumpTree for the whole
// run; DumpTree fills a fresh controller, prints the values read back from it, generates into two
// recording buffers and passes both to DumpPrimitives. Since each draw moves the shared state on,
// adding, dropping or reordering a draw changes the parameters that follow it, in that tree and in
// later ones.
typedef K3DTreeMeshBuilderController TB;

struct Draw
{
    uint32_t state = 20261220;
    // In [0, 1).
    double Unit()
    {
        // The unsigned product wraps modulo 2^32, which is well defined, so the sequence is the
        // same on each platform.
        state = state * 1664525u + 1013904223u;
        // The shift keeps the upper 24 bits and 16777216 is 2^24, so the largest result is 1 -
        // 2^-24 and 1.0 is never reached.
        return (double)(state >> 8) / 16777216.0;
    }
    double Between(double a, double b) { return a + (b - a) * Unit(); }
    // Truncation gives 0 to n - 1 for a positive n: Below(256) ends at 255, because Unit stays
    // under one.
    int32_t Below(int32_t n) { return (int32_t)(Unit() * n); }
};

void DumpPrimitives(FILE *pOut, const char *pszTag, const threed_test::RecordingVertexBuffer &buffer)
{
    // Counts are written ahead of the items, so a reader knows how many lines to take without an
    // end mark.
    std::fprintf(pOut, "%s %u\n", pszTag, (unsigned)buffer.m_primitives.size());
    for (const auto &p : buffer.m_primitives)
    {
        std::fprintf(pOut, "v %u\n", (unsigned)p.positions.size());
        // Normals are read with the index of the positions, so a primitive needs a normal for each
        // position.
        for (size_t i = 0; i < p.positions.size(); ++i)
            std::fprintf(pOut, "x %a %a %a %a %a %a\n", (double)p.positions[i].x, (double)p.positions[i].y,
                         (double)p.positions[i].z, (double)p.normals[i].x, (double)p.normals[i].y,
                         (double)p.normals[i].z);
    }
}

void DumpTree(FILE *pOut, Draw &draw)
{
    TB t;
    // Small trees: a root at most twelve times a leaf's stem, a stem that
    // thins by at least 0.85 a segment and at most four branches.
    const double leaf = draw.Between(0.03, 0.08);
    // Stretches [0, 1) over the whole signed range: 0 gives -2147483648, 0.5 gives 0, and the
    // largest draw still fits in int32_t.
    t.SetParameterInteger(TB::paramRandomSeed, (int32_t)(draw.Unit() * 4294967296.0 - 2147483648.0));
    t.SetParameterBool(TB::paramNoBranchMesh, draw.Unit() < 0.1);
    t.SetParameterReal(TB::paramRootThickness, leaf * draw.Between(0.8, 12));
    t.SetParameterReal(TB::paramLeafThickness, leaf);
    t.SetParameterReal(TB::paramSegLength, draw.Between(0.2, 2));
    t.SetParameterReal(TB::paramLeafWidth, draw.Between(0.1, 1));
    t.SetParameterReal(TB::paramLeafHeight, draw.Between(0.1, 1));
    t.SetParameterReal(TB::paramLeafSizeRandom, draw.Unit());
    t.SetParameterVector(TB::paramLeafBaseColor, K3DVector(draw.Below(256), draw.Below(256), draw.Below(256)));
    t.SetParameterReal(TB::paramTrunkVScale, draw.Between(0.1, 5));
    t.SetParameterReal(TB::paramTrunkShrink, draw.Between(0.5, 0.85));
    t.SetParameterReal(TB::paramBranchShrink, draw.Between(0.3, 0.75));
    t.SetParameterInteger(TB::paramRootTrunkLength, draw.Below(4));
    t.SetParameterInteger(TB::paramTrunkDivCount, 2 + draw.Below(5));
    t.SetParameterInteger(TB::paramBranchCount, draw.Below(3));
    t.SetParameterInteger(TB::paramBranchRandom, draw.Below(3));
    t.SetParameterReal(TB::paramTrunkAngle, draw.Between(0, 90));
    t.SetParameterReal(TB::paramBranchAngle, draw.Between(0, 90));
    t.SetParameterReal(TB::paramBranchAngleRandom, draw.Between(0, 90));
    // Below(3) limits the index to the first three names of the table.
    t.SetParameterString(TB::paramLeafShape, TB::s_leafShapeNames[draw.Below(3)]);
    t.SetParameterString(TB::paramTopLeafShape, TB::s_leafShapeNames[draw.Below(3)]);
    t.SetParameterReal(TB::paramLeafSwell, draw.Between(0, 2));
    t.SetParameterReal(TB::paramTopLeafAngle, draw.Between(0, 90));
    t.SetParameterInteger(TB::paramTipLeafCount, draw.Below(6));
    t.SetParameterInteger(TB::paramTopLeafCount, draw.Below(5));
    t.SetParameterReal(TB::paramLeafHangAngle, draw.Between(0, 90));
    t.SetParameterReal(TB::paramLeafAngleRandom, draw.Between(0, 90));
    t.SetParameterReal(TB::paramLeafFaceAngle, draw.Between(0, 90));

    std::fprintf(pOut, "t");
    // The values come from the controller rather than from the draws, so the dump shows what the
    // controller reports, in index order and not in the order of the calls above.
    for (int i = 0; i < TB::paramCount; ++i)
    {
        switch (t.GetParameterType(i))
        {
        case K3DSceneComposer::typeReal:
            std::fprintf(pOut, " %a", t.GetParameterReal(i));
            break;
        case K3DSceneComposer::typeBool:
            std::fprintf(pOut, " %d", t.GetParameterBool(i) ? 1 : 0);
            break;
        case K3DSceneComposer::typeColor: {
            K3DVector v;
            t.GetParameterVector(v, i);
            // The first component lands in the high byte: (255, 128, 0) is written as 16744448,
            // which is 0xFF8000.
            std::fprintf(pOut, " %u", ((uint32_t)v.x << 16) | ((uint32_t)v.y << 8) | (uint32_t)v.z);
            break;
        }
        case K3DSceneComposer::typeString: {
            const wchar_t *pwsz = t.GetParameterString(i);
            int n = 0;
            // Turns the name back into its table index; n stays 0 when no name matches.
            for (int k = 0; k < TB::leafShapeCount; ++k)
                if (std::wcscmp(pwsz, TB::s_leafShapeNames[k]) == 0)
                    n = k;
            std::fprintf(pOut, " %d", n);
            break;
        }
        default:
            std::fprintf(pOut, " %d", t.GetParameterInteger(i));
            break;
        }
    }
    std::fprintf(pOut, "\n");
    threed_test::RecordingVertexBuffer buffers[2];
    K3DVertexBufferInterface *pointers[2] = {&buffers[0], &buffers[1]};
    for (auto &b : buffers)
        b.m_bReserve = true;
    t.Generate(nullptr, nullptr, pointers, 2);
    DumpPrimitives(pOut, "a", buffers[0]);
    DumpPrimitives(pOut, "l", buffers[1]);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    FILE *pOut = _wfopen(argv[1], L"w");
    if (pOut == nullptr)
        return 3;
    // Created once, outside the loop, so successive trees differ while a repeated run draws the
    // same parameters.
    Draw draw;
    // Text that is no number converts to 0, which leaves an empty file and a return value of 0.
    const int nCount = (int)std::wcstol(argv[2], nullptr, 10);
    for (int i = 0; i < nCount; ++i)
        DumpTree(pOut, draw);
    std::fclose(pOut);
    return 0;
}
