// Chains of physics bones in a model buffer for the spring-bone, item and
// cloth tests: bones named "<prefix><i>" hanging from the bone root (or a
// given bone) along a direction, each handle reaching the next joint.
#pragma once

#include "threed/anim/k3d_model_buffer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace physics_test {

using KovaraGL::K3DBonePhysMaterial;
using KovaraGL::K3DModelBoneSpace;
using KovaraGL::K3DModelBuffer;

// A chain of n bones under pParent (the bone root for null); the first
// joint at start (in the parent's frame), each next one step further.
inline std::vector<K3DModelBoneSpace *> AddChain(K3DModelBuffer &model, const std::wstring &prefix, uint32_t n,
                                                 const K3DVector &start, const K3DVector &step,
                                                 const K3DBonePhysMaterial &phys, K3DModelBoneSpace *pParent = nullptr,
                                                 uint32_t nFlags = K3DModelBoneSpace::flagPhysics)
{
    std::vector<K3DModelBoneSpace *> bones;
    K3DModelBoneSpace *pUp = pParent != nullptr ? pParent : &model.GetBoneRoot();
    for (uint32_t i = 0; i < n; ++i)
    {
        auto *pBone = new K3DModelBoneSpace;
        const std::wstring name = prefix + std::to_wstring(i);
        model.SetBone(name.c_str(), pBone);
        pUp->AddSpace(pBone);
        pBone->SetModelBuffer(&model);
        pBone->SetLocalPosition(i == 0 ? start : step);
        pBone->SetHandle(step);
        pBone->SetFlags(nFlags);
        pBone->SetPhysMaterial(phys);
        bones.push_back(pBone);
        pUp = pBone;
    }
    model.UpdatePhysicsBonesFlag();
    model.GetBoneRoot().ResetDynamics();
    return bones;
}

// A material without angle limit or stretch clamping surprises.
inline K3DBonePhysMaterial SoftMaterial()
{
    K3DBonePhysMaterial m;
    m.limited_angle = 0;
    return m;
}

inline double Angle(const K3DVector &a, const K3DVector &b)
{
    const double la = a.Absolute(), lb = b.Absolute();
    double c = a.InnerProduct(b) / (la * lb);
    c = c > 1 ? 1 : (c < -1 ? -1 : c);
    return std::acos(c) * 180.0 / 3.14159265358979323846;
}

} // namespace physics_test
