// The array dump of mesh_edit_peer_dump (mesh_edit_peer_dump array OUT
// COUNT): COUNT random models of one patch of random points and normals,
// copied by the array modifier with random parameters (base rotation,
// scale and position, count 1 to 6, step axis and angle, centre, move and
// scale step; no seam welding).
//
// Lines: "case SEED COUNT AXIS"; "rot" with the nine reals of the base
// rotation row by row; "zoom", "pos", "angle", "center", "move" and
// "zoomd" with their reals; "src POINTS" followed by "p X Y Z NX NY NZ" per
// source point; per copy "copy N" followed by a "p" line per point.  Reals
// and floats in decimal with seventeen and nine digits.
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/modifiers/k3d_array_mesh_controller.h"

#include <cmath>
#include <cstdio>
#include <random>

using namespace KovaraGL;

namespace {

void WritePoints(std::FILE *pFile, const K3DMeshEditor::Patch &patch)
{
    for (uint32_t k = 0; k < patch.GetPointCount(); ++k)
    {
        const K3DFloatVector P = patch.GetPosition(k), N = patch.GetNormal(k);
        std::fprintf(pFile, "p %.9g %.9g %.9g %.9g %.9g %.9g\n", P.x, P.y, P.z, N.x, N.y, N.z);
    }
}

} // namespace

int DumpArray(std::FILE *pFile, uint32_t nCount);

int DumpArray(std::FILE *pFile, uint32_t nCount)
{
    for (uint32_t seed = 1; seed <= nCount; ++seed)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> unit(-1, 1), scale(0.6, 1.4), step(0.8, 1.2), angle(0, 180);
        K3DMeshEditor model;
        K3DMeshEditor::Patch *p = model.CreatePatch();
        p->SetName(L"body");
        const uint32_t nPoints = 3 + random() % 6;
        for (uint32_t k = 0; k < nPoints; ++k)
        {
            const K3DFloatVector P((float)unit(random), (float)unit(random), (float)unit(random));
            p->InsertExtraPoints(k, &P, 1);
            // Some normals of zero length, which the copies keep.
            const K3DFloatVector N =
                k == 0 ? K3DFloatVector(0, 0, 0)
                       : K3DFloatVector((float)unit(random), (float)unit(random), (float)unit(random));
            p->SetNormal(k, N);
        }
        model.AddPatch(p);
        // A random rotation from a normalised quaternion.
        double q[4], n = 0;
        do
        {
            n = 0;
            for (double &c : q)
            {
                c = unit(random);
                n += c * c;
            }
        } while (n > 1 || n < 1e-3);
        for (double &c : q)
            c /= std::sqrt(n);
        const double w = q[0], x = q[1], y = q[2], z = q[3];
        const K3DMatrix R(1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
                          1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
                          1 - 2 * (x * x + y * y));
        const K3DVector zoom(scale(random), scale(random), scale(random));
        const K3DVector position(unit(random), unit(random), unit(random));
        const int32_t count = 1 + (int32_t)(random() % 6), axis = (int32_t)(random() % 3);
        const double degrees = angle(random);
        const K3DVector center(unit(random), unit(random), unit(random));
        const K3DVector move(0.5 * unit(random), 0.5 * unit(random), 0.5 * unit(random));
        const K3DVector zoomDelta(step(random), step(random), step(random));
        K3DArrayMeshController array;
        array.SetParameterMatrix(1, R);
        array.SetParameterVector(2, zoom);
        array.SetParameterVector(0, position);
        array.SetParameterInteger(3, count);
        array.SetParameterString(7, axis == 0 ? L"x" : axis == 1 ? L"y" : L"z");
        array.SetParameterReal(8, degrees);
        array.SetParameterVector(6, center);
        array.SetParameterVector(5, move);
        array.SetParameterVector(9, zoomDelta);
        array.SetParameterBool(10, false);
        K3DMeshEditor source;
        source.CopyFrom(model);
        array.ModifyMeshEditor(&model, &source);
        // What the modifier read back, so that the peer starts from it.
        K3DMatrix r;
        array.GetParameterMatrix(r, 1);
        std::fprintf(pFile, "case %u %d %d\n", (unsigned)seed, count, axis);
        std::fprintf(pFile, "rot %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", r.m00, r.m01, r.m02, r.m10,
                     r.m11, r.m12, r.m20, r.m21, r.m22);
        auto vector = [&](const char *pszTag, int nIndex) {
            K3DVector v;
            array.GetParameterVector(v, nIndex);
            std::fprintf(pFile, "%s %.17g %.17g %.17g\n", pszTag, v.x, v.y, v.z);
        };
        vector("zoom", 2);
        vector("pos", 0);
        std::fprintf(pFile, "angle %.17g\n", array.GetParameterReal(8));
        vector("center", 6);
        vector("move", 5);
        vector("zoomd", 9);
        std::fprintf(pFile, "src %u\n", (unsigned)source.GetPatchAt(0)->GetPointCount());
        WritePoints(pFile, *source.GetPatchAt(0));
        for (uint32_t c = 1; c < model.GetPatchCount(); ++c)
        {
            std::fprintf(pFile, "copy %u\n", (unsigned)c);
            WritePoints(pFile, *model.GetPatchAt(c));
        }
    }
    return 0;
}
