// One dynamic model item's frame against the frame budget: a 200-bone
// model with 60 physics bones in six chains of ten, three animators (two
// looping poses over every bone and a fade between them) and eight sphere
// colliders in the item's private world; Update and LateUpdate per frame
// over 2,000 frames of 16 ms while the item moves.  The figure is the mean
// frame time divided by 16.7 ms.
#include "bench/bench_timing.h"
#include "tests/threed_anim/support/physics_chain.h"
#include "threed/anim/k3d_dynamic_model_item.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_pose_animator.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

const uint32_t kFrames = 2000;

K3DModelPose *MakePose(const std::vector<std::wstring> &names, std::mt19937 &random)
{
    std::uniform_real_distribution<double> unit(-0.2, 0.2);
    auto *pPose = new K3DModelPose;
    pPose->m_duration = 2000;
    for (const std::wstring &name : names)
    {
        auto *pJoint = new K3DPoseJoint;
        for (int f = 0; f < 60; ++f)
        {
            K3DQuaternion q(1, unit(random), unit(random), unit(random));
            q.Normalize();
            pJoint->m_rotationTrack.Add(q);
        }
        pPose->SetJoint(name.c_str(), pJoint);
    }
    return pPose;
}

} // namespace

int main()
{
    std::mt19937 random(211);
    K3DModelBuffer model;
    std::vector<std::wstring> animated;
    // 140 posed bones in a spine with arms, 60 physics bones in six chains.
    auto spine = physics_test::AddChain(model, L"spine", 140, K3DVector(), K3DVector(0, 0.05, 0), K3DBonePhysMaterial(),
                                        nullptr, 0);
    for (uint32_t i = 0; i < 140; ++i)
        animated.push_back(L"spine" + std::to_wstring(i));
    K3DBonePhysMaterial hair;
    hair.collision_radius = 0.05;
    for (int c = 0; c < 6; ++c)
        physics_test::AddChain(model, L"hair" + std::to_wstring(c) + L"_", 10, K3DVector(0.1 * c - 0.25, 0, 0),
                               K3DVector(0, -0.3, 0.05), hair, spine[139]);
    for (int s = 0; s < 8; ++s)
    {
        auto *pMarker = new K3DModelBuffer::Marker;
        pMarker->m_nKind = K3DModelBuffer::Marker::kindBoneCollider;
        pMarker->m_position[0] = (float)(0.3 * (s % 4) - 0.45);
        pMarker->m_position[1] = (float)(5.0 + 0.4 * (s / 4));
        pMarker->m_position[2] = 0.4f;
        pMarker->m_fpRadius = 0.3f;
        model.SetMarker((L"ball" + std::to_wstring(s)).c_str(), pMarker);
    }
    model.GetPoseLibrary().SetPose(L"a", MakePose(animated, random));
    model.GetPoseLibrary().SetPose(L"b", MakePose(animated, random));

    K3DDynamicModelItem item;
    item.SetModel(&model);
    item.SetAcceleration(K3DVector(0, -9.8, 0));
    auto *pFirst = new K3DModelPoseAnimator;
    pFirst->SetPose(model.GetPoseLibrary().GetPose(L"a"));
    pFirst->SetLoop(true, 0, 2);
    auto *pSecond = new K3DModelPoseAnimator;
    pSecond->SetPose(model.GetPoseLibrary().GetPose(L"b"));
    pSecond->SetLoop(true, 0, 2);
    pSecond->SetPriority(1);
    pSecond->SetWeight(0.5);
    auto *pFade = new K3DModelPoseAnimator;
    pFade->SetPose(model.GetPoseLibrary().GetPose(L"b"));
    pFade->SetLoop(true, 0, 2);
    pFade->SetPriority(2);
    pFade->FadeInFrom(model.GetPoseLibrary().GetPose(L"a"), 1000.0, 1, 1);
    item.AddAnimator(pFirst);
    item.AddAnimator(pSecond);
    item.AddAnimator(pFade);

    const double start = Now();
    for (uint32_t f = 0; f < kFrames; ++f)
    {
        item.SetLocalPosition(K3DVector(std::sin(f * 0.02), 0, 0.01 * f));
        item.Update(nullptr, 16);
        item.LateUpdate(nullptr);
    }
    const double mean = (Now() - start) / kFrames;
    std::printf("dynamic-model-frame/frame-budget: %.4f\n", mean / 0.0167);
    item.SetModel(nullptr);
    return 0;
}
