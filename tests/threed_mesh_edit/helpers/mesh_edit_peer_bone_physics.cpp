// The bone physics dump of mesh_edit_peer_dump (mesh_edit_peer_dump
// bone_physics OUT COUNT): COUNT single steps of a bone space's spring
// simulation from random states (handle, parameters, previous and current
// base transform, local placement, tip and velocity, time step), without a
// scene and without a parent bone.
//
// Lines, reals as "%.17g": "case" then "h X Y Z" (handle), "p" with the ten
// physics reals, "b0" and "b1" with the nine elements of the previous and
// the current base rotation (rows) and three of its position, "lp X Y Z"
// (local position), "lm" with the nine elements of the local matrix at the
// step, "t" and "v" (tip and velocity before the step), "dt DT", then the
// results "rt" (tip), "rv" (velocity), "ri" (inertia kept) and "rq W X Y Z"
// (the physics rotation).
#include "threed/mesh_edit/k3d_bone_serializer.h"

#include <cmath>
#include <cstdio>
#include <random>

using KovaraGL::K3DBoneSerializer;

int DumpBonePhysics(std::FILE *pFile, uint32_t nCount);

namespace {

void Print(std::FILE *pFile, const char *pszTag, const double *pValues, int n)
{
    std::fprintf(pFile, "%s", pszTag);
    for (int i = 0; i < n; ++i)
        std::fprintf(pFile, " %.17g", pValues[i]);
    std::fprintf(pFile, "\n");
}

void PrintVector(std::FILE *pFile, const char *pszTag, const K3DVector &v)
{
    const double values[3] = {v.x, v.y, v.z};
    Print(pFile, pszTag, values, 3);
}

void PrintPlacement(std::FILE *pFile, const char *pszTag, const K3DMatrix &m, const K3DVector &p)
{
    const double values[12] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22, p.x, p.y, p.z};
    Print(pFile, pszTag, values, 12);
}

K3DMatrix RandomRotation(std::mt19937 &random)
{
    std::normal_distribution<double> normal;
    K3DQuaternion q(normal(random), normal(random), normal(random), normal(random));
    q.Normalize();
    K3DMatrix m;
    q.ToMatrix(m);
    return m;
}

} // namespace

int DumpBonePhysics(std::FILE *pFile, uint32_t nCount)
{
    std::mt19937 random(0x32142);
    std::uniform_real_distribution<double> unit(0.0, 1.0), wide(-2.0, 2.0);
    for (uint32_t c = 0; c < nCount; ++c)
    {
        K3DBoneSerializer bone;
        const K3DVector handle(wide(random), wide(random), 0.5 + unit(random));
        bone.SetBoneHandle(handle);
        KovaraGL::K3DBonePhysMaterial &physics = bone.GetPhysics();
        physics.attenuation = 0.9 + 0.099 * unit(random);
        physics.shrinkable = unit(random);
        physics.elasticity = unit(random);
        physics.min_stretch = 0.5 + 0.5 * unit(random);
        physics.max_stretch = 1 + unit(random);
        physics.hardness = c % 5 == 0 ? 1.5 : unit(random);
        physics.effect = unit(random);
        physics.limited_angle = c % 7 == 0 ? 0.0 : 180 * unit(random);
        physics.collision_radius = unit(random);
        physics.frictional_resistance = unit(random);
        bone.SetParameterVector(0, K3DVector(wide(random), wide(random), wide(random)));
        bone.SetParameterVector(2, K3DVector(0.5 + unit(random), 0.5 + unit(random), 0.5 + unit(random)));
        bone.SetParameterReal(K3DBoneSerializer::paramPoseWeight, 0.5);
        const K3DMatrix b0 = RandomRotation(random), b1 = RandomRotation(random);
        const K3DVector p0(wide(random), wide(random), wide(random)), p1(wide(random), wide(random), wide(random));
        const double dt = c % 3 == 0 ? 1 / 60.0 : 0.001 + 0.05 * unit(random);
        bone.StepPhysics(b0, p0, nullptr, dt);
        const K3DVector tip(wide(random), wide(random), wide(random)),
            velocity(wide(random), wide(random), wide(random));
        bone.SetTip(c % 11 == 0 ? K3DVector() : tip);
        bone.SetVelocity(velocity);
        const K3DMatrix local = bone.GetLocalMatrix();

        std::fprintf(pFile, "case\n");
        PrintVector(pFile, "h", handle);
        const double params[10] = {physics.attenuation,      physics.shrinkable,
                                   physics.elasticity,       physics.min_stretch,
                                   physics.max_stretch,      physics.hardness,
                                   physics.effect,           physics.limited_angle,
                                   physics.collision_radius, physics.frictional_resistance};
        Print(pFile, "p", params, 10);
        PrintPlacement(pFile, "b0", b0, p0);
        PrintPlacement(pFile, "b1", b1, p1);
        PrintVector(pFile, "lp", bone.GetLocalPosition());
        PrintPlacement(pFile, "lm", local, K3DVector());
        PrintVector(pFile, "t", bone.GetTip());
        PrintVector(pFile, "v", bone.GetVelocity());
        Print(pFile, "dt", &dt, 1);
        bone.StepPhysics(b1, p1, nullptr, dt);
        PrintVector(pFile, "rt", bone.GetTip());
        PrintVector(pFile, "rv", bone.GetVelocity());
        PrintVector(pFile, "ri", bone.GetInertia());
        const K3DQuaternion &q = bone.GetPhysicsRotation();
        const double rq[4] = {q.w, q.x, q.y, q.z};
        Print(pFile, "rq", rq, 4);
    }
    return 0;
}
