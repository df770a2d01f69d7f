// Helper of cyclic_peer_test.sh.
//
//   cyclic_peer_dump instance OUT COUNT
//       a run of COUNT steps of cyclic instance controllers, a new random
//       controller every 50 steps: "c AXIS AX AY AZ SPEED DURATION LOOP" with
//       "b" and the nine elements of its base rotation, "z X Y Z" its zoom
//       and "p N" with N lines "n PX PY PZ IX IY IZ OX OY OZ" of its path
//       (position, in-handle, out-handle); then per step "s MS ANGLE TIME"
//       (the elapsed milliseconds, the angle and the clock after the step)
//       and "m" with the twelve elements of rows 0-2 of the instance matrix
//   cyclic_peer_dump matrix OUT COUNT
//       COUNT random cyclic matrix controllers, each on an item whose world
//       position and parent transform are drawn too, stepped once with a
//       random elapsed time in a scene whose camera is drawn: "c AXIS AX AY
//       AZ ALIGN DURATION LOOP", "b" the base rotation, "e X Y Z" the
//       camera, "w X Y Z" the item's world position, "t" the nine elements
//       of its parent transform, the path as above, "s MS ANGLE TIME", and
//       "q" with the nine elements of the rotation the item was given
//
// Numbers are written with 17 significant digits (floats as their doubles).
#include "tests/support/threed_composer/instancing_doubles.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/math/k3d_quaternion.h"
#include "threed/procedural/k3d_cyclic_instance_controller.h"
#include "threed/procedural/k3d_cyclic_matrix_controller.h"
#include "threed/scene/k3d_scene.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

using namespace KovaraGL;

namespace {

typedef K3DSceneComposer SC;

struct Draw
{
    uint32_t state = 20261220;
    // In [-1, 1).
    double Next()
    {
        state = state * 251 + 9685387;
        return (double)(int32_t)state / 2147483648.0;
    }
    uint32_t Below(uint32_t n)
    {
        Next();
        return (state >> 8) % n;
    }
};

K3DMatrix RandomRotation(Draw &draw)
{
    double q[4], l = 0;
    do
    {
        for (double &v : q)
            v = draw.Next();
        l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    } while (l < 0.1);
    K3DQuaternion quaternion;
    quaternion.w = q[0] / l;
    quaternion.x = q[1] / l;
    quaternion.y = q[2] / l;
    quaternion.z = q[3] / l;
    return K3DMatrix(quaternion);
}

K3DVector RandomVector(Draw &draw, double scale)
{
    const double x = draw.Next() * scale, y = draw.Next() * scale, z = draw.Next() * scale;
    return K3DVector(x, y, z);
}

K3DFloatVector RandomPoint(Draw &draw)
{
    const float x = (float)(draw.Next() * 10), y = (float)(draw.Next() * 10), z = (float)(draw.Next() * 10);
    return K3DFloatVector(x, y, z);
}

K3DPathNodeBlock RandomPath(Draw &draw)
{
    const uint32_t n = 2 + draw.Below(5);
    std::vector<K3DPathNodeBlock::Node> nodes(n);
    for (K3DPathNodeBlock::Node &node : nodes)
        K3DPathCurvePoint::Fill(node, RandomPoint(draw), RandomPoint(draw), RandomPoint(draw));
    K3DPathNodeBlock path;
    path.SetNodes(n, nodes.data());
    return path;
}

void PutMatrix(FILE *pOut, const char *pszTag, const K3DMatrix &m)
{
    std::fprintf(pOut, "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", pszTag, m.m00, m.m01, m.m02, m.m10,
                 m.m11, m.m12, m.m20, m.m21, m.m22);
}

void PutVector(FILE *pOut, const char *pszTag, const K3DVector &v)
{
    std::fprintf(pOut, "%s %.17g %.17g %.17g\n", pszTag, v.x, v.y, v.z);
}

void PutPath(FILE *pOut, const K3DPathNodeBlock &path)
{
    std::fprintf(pOut, "p %u\n", path.GetCount());
    for (uint32_t i = 0; i < path.GetCount(); ++i)
    {
        const K3DPathCurvePoint point(*path.GetNode(i));
        const K3DFloatVector v[3] = {point.Position(), point.InHandle(), point.OutHandle()};
        std::fprintf(pOut, "n");
        for (const K3DFloatVector &f : v)
            std::fprintf(pOut, " %.17g %.17g %.17g", (double)f.x, (double)f.y, (double)f.z);
        std::fprintf(pOut, "\n");
    }
}

std::vector<uint8_t> RawOf(const K3DPathNodeBlock &path)
{
    std::vector<uint8_t> bytes(k3dGetPathParameterData(path, nullptr, 0));
    k3dGetPathParameterData(path, bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

const wchar_t *const kAxes[] = {L"axis_x", L"axis_y", L"axis_z", L"vector"};

int DumpInstance(FILE *pOut, int nCount)
{
    typedef K3DCyclicInstanceController CI;
    Draw draw;
    CI *pController = nullptr;
    for (int step = 0; step < nCount; ++step)
    {
        if (step % 50 == 0)
        {
            delete pController;
            pController = new CI;
            CI &c = *pController;
            const uint32_t nAxis = draw.Below(4);
            // Now and then a zero axis.
            const K3DVector axis = draw.Below(8) == 0 ? K3DVector(0, 0, 0) : RandomVector(draw, 1);
            const double speed = draw.Next() * 360, duration = 0.5 + (draw.Next() + 1) * 5;
            const bool bLoop = draw.Below(2) != 0;
            const K3DMatrix rotation = RandomRotation(draw);
            const K3DVector zoom(0.5 + draw.Next() * 0.25 + 1, 1 + draw.Next() * 0.5, 1 + draw.Next() * 0.5);
            const K3DPathNodeBlock path = RandomPath(draw);
            c.SetParameterString(CI::paramRotAxisType, kAxes[nAxis]);
            c.SetParameterVector(CI::paramRotAxisVec, axis);
            c.SetParameterReal(CI::paramRotSpeed, speed);
            c.SetParameterReal(CI::paramMoveDuration, duration);
            c.SetParameterBool(CI::paramMoveLoopTurn, bLoop);
            c.SetParameterMatrix(CI::paramRotation, rotation);
            c.SetParameterVector(CI::paramZoom, zoom);
            const std::vector<uint8_t> raw = RawOf(path);
            if (c.SetParameterData(CI::paramPathCurve, raw.data(), (uint32_t)raw.size()) != raw.size())
                return 1;
            // What the controller holds, as floats.
            K3DVector v;
            K3DMatrix m;
            c.GetParameterVector(v, CI::paramRotAxisVec);
            std::fprintf(pOut, "c %u %.17g %.17g %.17g %.17g %.17g %d\n", nAxis, v.x, v.y, v.z, speed, duration,
                         bLoop ? 1 : 0);
            c.GetParameterMatrix(m, CI::paramRotation);
            PutMatrix(pOut, "b", m);
            c.GetParameterVector(v, CI::paramZoom);
            PutVector(pOut, "z", v);
            PutPath(pOut, path);
        }
        const uint32_t ms = draw.Below(1500);
        pController->Advance(nullptr, nullptr, (int32_t)ms);
        std::fprintf(pOut, "s %u %.17g %.17g\n", ms, pController->GetAngle(), pController->GetMoveTime());
        const K4DFloatMatrix &m = pController->GetInstanceMatrix();
        std::fprintf(pOut, "m");
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                std::fprintf(pOut, " %.17g", (double)m.m[i][j]);
        std::fprintf(pOut, "\n");
    }
    delete pController;
    return 0;
}

class PlacedItem : public nolvix_test::TestInstancingItem
{
public:
    void GetBaseTransform(K3DMatrix &m, K3DVector &p) override
    {
        m = m_base;
        p = K3DVector(0, 0, 0);
    }
    void GetGlobalTransform(K3DMatrix &m, K3DVector &p) override
    {
        m = K3DMatrix(1, 1, 1);
        p = m_world;
    }
    K3DMatrix m_base{1, 1, 1};
    K3DVector m_world;
};

int DumpMatrix(FILE *pOut, int nCount)
{
    typedef K3DCyclicMatrixController CM;
    Draw draw;
    K3DScene scene;
    for (int i = 0; i < nCount; ++i)
    {
        PlacedItem item;
        CM c;
        const uint32_t nAxis = draw.Below(4);
        const K3DVector axis = RandomVector(draw, 1);
        const uint32_t nAlign = 1 + draw.Below(2);
        const double duration = 0.5 + (draw.Next() + 1) * 5;
        const bool bLoop = draw.Below(2) != 0;
        const K3DMatrix base = RandomRotation(draw);
        const K3DVector eye = RandomVector(draw, 20), world = RandomVector(draw, 20);
        const K3DPathNodeBlock path = RandomPath(draw);
        item.m_base = RandomRotation(draw);
        item.m_world = world;
        scene.SetCurrentView(eye, K3DMatrix(1, 1, 1));
        c.SetParameterString(CM::paramRotAxisType, kAxes[nAxis]);
        c.SetParameterVector(CM::paramRotAxisVec, axis);
        c.SetParameterString(CM::paramDynamicRotation, nAlign == 1 ? L"by_camera" : L"along_tangent");
        c.SetParameterReal(CM::paramRotSpeed, draw.Next() * 360);
        c.SetParameterReal(CM::paramRotAngle0, draw.Next() * 180);
        c.SetParameterReal(CM::paramMoveDuration, duration);
        c.SetParameterBool(CM::paramMoveLoopTurn, bLoop);
        c.SetParameterMatrix(CM::paramBaseRotate, base);
        const std::vector<uint8_t> raw = RawOf(path);
        if (c.SetParameterData(CM::paramPathCurve, raw.data(), (uint32_t)raw.size()) != raw.size())
            return 1;
        c.LateAdvance(&item, 0, 3);
        const uint32_t ms = draw.Below(20000);
        c.Advance(&scene, &item, (int32_t)ms);
        std::fprintf(pOut, "c %u %.17g %.17g %.17g %u %.17g %d\n", nAxis, axis.x, axis.y, axis.z, nAlign, duration,
                     bLoop ? 1 : 0);
        PutMatrix(pOut, "b", base);
        PutVector(pOut, "e", eye);
        PutVector(pOut, "w", world);
        PutMatrix(pOut, "t", item.m_base);
        PutPath(pOut, path);
        std::fprintf(pOut, "s %u %.17g %.17g\n", ms, c.GetAngle(), c.GetMoveTime());
        PutMatrix(pOut, "q", item.GetRotation());
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4)
        return 2;
    FILE *pOut = _wfopen(argv[2], L"w");
    if (pOut == nullptr)
        return 3;
    const int nCount = (int)std::wcstol(argv[3], nullptr, 10);
    int nResult = 2;
    if (std::wcscmp(argv[1], L"instance") == 0)
        nResult = DumpInstance(pOut, nCount);
    else if (std::wcscmp(argv[1], L"matrix") == 0)
        nResult = DumpMatrix(pOut, nCount);
    std::fclose(pOut);
    return nResult;
}
