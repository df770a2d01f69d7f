// A three-bone arm model for the dynamic model item's tests and mutation
// reader: "upper" at the origin, "fore" and "hand" one unit further along x
// each, every handle one unit along x, one quad to draw, and the poses
// "bend" (fore a quarter turn about z) and "wave" (hand a quarter turn).
#pragma once

#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"

#include <cmath>
#include <initializer_list>
#include <utility>

namespace nolvix_test {

inline const double kArmPi = 3.14159265358979323846;

// A rotation about z by the angle (radians).
inline K3DQuaternion TurnZ(double a)
{
    return K3DQuaternion(std::cos(a / 2), 0, 0, std::sin(a / 2));
}

// A pose turning each named joint about z by its angle.
inline KovaraGL::K3DModelPose *TurnPose(std::initializer_list<std::pair<const wchar_t *, double>> joints)
{
    KovaraGL::K3DModelPose *pPose = new KovaraGL::K3DModelPose;
    for (const auto &j : joints) {
        KovaraGL::K3DPoseJoint *pJoint = new KovaraGL::K3DPoseJoint;
        pJoint->m_rotation = TurnZ(j.second);
        pPose->SetJoint(j.first, pJoint);
    }
    return pPose;
}

inline KovaraGL::K3DModelBuffer *NewArmModel()
{
    static const uint32_t kQuadIndices[6] = {0, 1, 2, 2, 1, 3};
    KovaraGL::K3DModelBuffer *pModel = new KovaraGL::K3DModelBuffer;
    K3DFloatVector4 quad[4];
    for (int v = 0; v < 4; ++v)
        quad[v] = K3DFloatVector4((float)(v & 1), (float)(v >> 1), 0, 1);
    (void)pModel->AddIndexedTriangleList(nullptr, 0, 2, 4, quad, quad, nullptr, nullptr, kQuadIndices);
    KovaraGL::K3DSceneSpace *pUp = &pModel->GetBoneRoot();
    const wchar_t *const names[3] = {L"upper", L"fore", L"hand"};
    for (int i = 0; i < 3; ++i) {
        KovaraGL::K3DModelBoneSpace *pBone = new KovaraGL::K3DModelBoneSpace;
        pModel->SetBone(names[i], pBone);
        pUp->AddSpace(pBone);
        pBone->SetModelBuffer(pModel);
        pBone->SetLocalPosition(K3DVector(i == 0 ? 0 : 1, 0, 0));
        pBone->SetHandle(K3DVector(1, 0, 0));
        pUp = pBone;
    }
    pModel->GetPoseLibrary().SetPose(L"bend", TurnPose({{L"fore", kArmPi / 2}}));
    pModel->GetPoseLibrary().SetPose(L"wave", TurnPose({{L"hand", kArmPi / 2}}));
    return pModel;
}

// The model as the object the composer's asset records take.
inline NSLObject *AsAssetObject(KovaraGL::K3DModelBuffer *pModel)
{
    return static_cast<KovaraGL::K3DRenderBufferInterface *>(pModel);
}

} // namespace nolvix_test
