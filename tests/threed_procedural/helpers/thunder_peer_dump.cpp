// Helper of thunder_peer_test.sh.
//
//   thunder_peer_dump OUT STEPS
//       for each of the six shapes one thunder controller from its start,
//       stepped STEPS times by 16 ms, each step followed by what a
//       generation builds: "c SHAPE" with "p" and the controller's settings
//       (rate, minimum, maximum, radius, tip shrink, life, fade-out,
//       length, the four zigzag values, thickness, its random share, tip
//       length, tip thickness, tip alpha), "g" the nine elements of the
//       rotation and "n PX PY PZ IX IY IZ OX OY OZ" per curve point; then
//       per step "s WORD COUNT" (the random word after the step's spawning
//       and the bolt count), per bolt "b FRESH REMAINING ELAPSED N" and its
//       N points "x X Y Z", then per bolt built "u N" and its N built points
//       "q X Y Z INPUT WIDTH ALPHA", and "w WORD" after the building.
//
// Numbers are written as hexadecimal floating point (floats as their
// doubles), so the model reads them bit for bit.
#include "threed/geometry/k3d_path_curve.h"
#include "threed/procedural/k3d_thunder_mesh_controller.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

using namespace KovaraGL;

namespace {

typedef K3DThunderMeshController TM;

void DumpShape(FILE *pOut, int nShape, int nSteps)
{
    TM c;
    c.SetParameterString(TM::paramGenShape, TM::s_shapeNames[nShape]);
    const double settings[] = {6.5 + nShape, 1,   12,  1.5,  0.3, 0.35, 0.12, 0.7, 0.15,
                               0.21,         0.4, 0.9, 0.25, 0.3, 0.3,  0.6,  0.45};
    const int indices[] = {TM::paramGenCount,         TM::paramGenMinCount,     TM::paramGenMaxCount,
                           TM::paramGenRadius,        TM::paramGenTipShrink,    TM::paramThunderLife,
                           TM::paramThunderFadeout,   TM::paramThunderLength,   TM::paramJointAmp,
                           TM::paramJointLength,      TM::paramWaveAmp,         TM::paramWaveLength,
                           TM::paramThunderThickness, TM::paramThicknessRandom, TM::paramTipLength,
                           TM::paramTipThickness,     TM::paramTipAlpha};
    for (int i = 0; i < 17; ++i)
    {
        if (i == 1 || i == 2)
            c.SetParameterInteger(indices[i], (int32_t)settings[i]);
        else
            c.SetParameterReal(indices[i], settings[i]);
    }
    K3DMatrix g(1, 1, 1);
    g.RotateY(std::sin(0.4), std::cos(0.4));
    g.RotateX(std::sin(-0.9), std::cos(-0.9));
    c.SetParameterMatrix(TM::paramGenRotation, g);
    const float curve[4][9] = {{0, 0, 0, -1, 0, 0, 1, 0.5f, 0},
                               {3, 1, 0, 2, 0, 0, 4, 2, 0.5f},
                               {4, 4, 1, 4.5f, 3, 1, 3.5f, 5, 1},
                               {1, 5, 2, 2, 5, 2, 0, 5, 2}};
    K3DPathNodeBlock::Node nodes[4];
    for (int i = 0; i < 4; ++i)
        K3DPathCurvePoint::Fill(nodes[i], K3DFloatVector(curve[i][0], curve[i][1], curve[i][2]),
                                K3DFloatVector(curve[i][3], curve[i][4], curve[i][5]),
                                K3DFloatVector(curve[i][6], curve[i][7], curve[i][8]));
    c.GetCurve().SetNodes(4, nodes);

    std::fprintf(pOut, "c %d\np", nShape);
    for (int i = 0; i < 17; ++i)
        std::fprintf(pOut, " %a", settings[i]);
    std::fprintf(pOut, "\ng %a %a %a %a %a %a %a %a %a\n", g.m00, g.m01, g.m02, g.m10, g.m11, g.m12, g.m20, g.m21,
                 g.m22);
    for (int i = 0; i < 4; ++i)
    {
        std::fprintf(pOut, "n");
        for (int k = 0; k < 9; ++k)
            std::fprintf(pOut, " %a", (double)curve[i][k]);
        std::fprintf(pOut, "\n");
    }
    for (int step = 0; step < nSteps; ++step)
    {
        c.Advance(nullptr, nullptr, 16);
        std::fprintf(pOut, "s %u %u\n", c.GetRandom(), c.GetBoltCount());
        for (uint32_t i = 0; i < c.GetBoltCount(); ++i)
        {
            const TM::Bolt &bolt = *c.GetBolt(i);
            std::fprintf(pOut, "b %u %u %u %u\n", bolt.fresh, bolt.remaining, bolt.elapsed, bolt.points.GetLength());
            for (uint32_t k = 0; k < bolt.points.GetLength(); ++k)
                std::fprintf(pOut, "x %a %a %a\n", bolt.points[k].x, bolt.points[k].y, bolt.points[k].z);
        }
        // As Generate builds them.
        for (uint32_t i = 0; i < c.GetBoltCount(); ++i)
        {
            const TM::Bolt &bolt = *c.GetBolt(i);
            if (bolt.points.GetLength() < 2)
                continue;
            c.BuildBolt(bolt);
            const K3DMeshShaper::ThunderContext &t = c.GetThunder();
            std::fprintf(pOut, "u %u\n", t.m_arrayPoint.GetLength());
            for (uint32_t k = 0; k < t.m_arrayPoint.GetLength(); ++k)
                std::fprintf(pOut, "q %a %a %a %a %a %u\n", (double)t.m_arrayPoint[k].x, (double)t.m_arrayPoint[k].y,
                             (double)t.m_arrayPoint[k].z, t.m_arrayParam[k], (double)c.GetBuiltWidths()[k],
                             c.GetBuiltAlphas()[k]);
        }
        std::fprintf(pOut, "w %u\n", c.GetRandom());
    }
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    FILE *pOut = _wfopen(argv[1], L"w");
    if (pOut == nullptr)
        return 3;
    const int nSteps = (int)std::wcstol(argv[2], nullptr, 10);
    for (int nShape = 0; nShape < TM::shapeCount; ++nShape)
        DumpShape(pOut, nShape, nSteps);
    std::fclose(pOut);
    return 0;
}
