// Helper of procedural_peer_test.sh.
//
//   procedural_peer_dump rotation OUT COUNT
//       COUNT random rotations through the mesh-buffer item's instance
//       rotation: "q W X Y Z" the quaternion given to the instance list and
//       "m" with the nine elements the item reads back as its rotation
//       matrix; then "w" with the nine elements of a random rotation
//       matrix written as the parameter, and "r W X Y Z" the quaternion the
//       instance list was given for it
//   procedural_peer_dump sprites OUT COUNT
//       COUNT particle sprites handed to the item: "s X Y Z ROLL SIZE RATIO"
//       with the direction and roll, then "m" with the twelve elements of
//       rows 0-2 of the instance matrix the item made
//
// Numbers are written with 17 significant digits.
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

using namespace KovaraGL;

namespace {

struct Draw
{
    uint32_t state = 20261220;
    double Next()
    {
        state = state * 251 + 9685387;
        return (double)(int32_t)state / 2147483648.0;
    }
};

void RandomQuaternion(Draw &draw, double q[4])
{
    double l = 0;
    do
    {
        for (int i = 0; i < 4; ++i)
            q[i] = draw.Next();
        l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    } while (l < 0.1);
    for (int i = 0; i < 4; ++i)
        q[i] /= l;
}

void PutMatrix(FILE *pOut, const char *pszTag, const K3DMatrix &m)
{
    std::fprintf(pOut, "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", pszTag, m.m00, m.m01, m.m02, m.m10,
                 m.m11, m.m12, m.m20, m.m21, m.m22);
}

int DumpRotations(FILE *pOut, int nCount)
{
    Draw draw;
    K3DMeshBufferItemSerializer item;
    for (int n = 0; n < nCount; ++n)
    {
        double q[4];
        RandomQuaternion(draw, q);
        item.GetInstancingSerializer()->SetInstanceRotation(K3DQuaternion(q[0], q[1], q[2], q[3]));
        K3DMatrix m;
        item.GetParameterMatrix(m, K3DMeshBufferItemSerializer::paramInstanceRotate);
        std::fprintf(pOut, "q %.17g %.17g %.17g %.17g\n", q[0], q[1], q[2], q[3]);
        PutMatrix(pOut, "m", m);
        // A rotation matrix of another random rotation, written.
        RandomQuaternion(draw, q);
        const K3DMatrix w(K3DQuaternion(q[0], q[1], q[2], q[3]));
        item.SetParameterMatrix(K3DMeshBufferItemSerializer::paramInstanceRotate, w);
        const K3DQuaternion &r = item.GetInstancingSerializer()->GetInstanceRotation();
        PutMatrix(pOut, "w", w);
        std::fprintf(pOut, "r %.17g %.17g %.17g %.17g\n", r.w, r.x, r.y, r.z);
    }
    return 0;
}

int DumpSprites(FILE *pOut, int nCount)
{
    Draw draw;
    K3DMeshBufferItemSerializer item;
    for (int n = 0; n < nCount; ++n)
    {
        float x = (float)draw.Next(), y = (float)draw.Next(), z = (float)draw.Next();
        if (n % 8 == 1)
            x = z = 0;
        if (n % 8 == 2)
            x = y = z = 0;
        if (n % 8 == 3)
            x = 3e-11f, z = 2e-11f;
        const K3DFloatVector4 orientation(x, y, z, (float)(4 * draw.Next()));
        const K3DFloatVector4 position((float)draw.Next(), (float)draw.Next(), (float)draw.Next(), 0);
        const float size = (float)(0.1 + 2 * std::fabs(draw.Next()));
        const float ratio = (float)(0.1 + 2 * std::fabs(draw.Next()));
        item.GetInstancingSerializer()->ClearWorking();
        item.SetParticleSprites(1, &position, nullptr, nullptr, &size, &orientation, &ratio);
        if (item.GetInstancingSerializer()->GetWorkingCount() != 1)
            return 1;
        const K4DFloatMatrix &m = item.GetInstancingSerializer()->GetWorkingMatrices()[0];
        std::fprintf(pOut, "s %.17g %.17g %.17g %.17g %.17g %.17g\n", orientation.x, orientation.y, orientation.z,
                     orientation.w, size, ratio);
        std::fprintf(pOut, "m");
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j)
                std::fprintf(pOut, " %.17g", m.m[i][j]);
        std::fprintf(pOut, "\n");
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
    if (std::wcscmp(argv[1], L"rotation") == 0)
        nResult = DumpRotations(pOut, nCount);
    else if (std::wcscmp(argv[1], L"sprites") == 0)
        nResult = DumpSprites(pOut, nCount);
    std::fclose(pOut);
    return nResult;
}
