// The spring-bone step: the zero time step, cloth-driven bones, the angle
// limit, hardness, a zero current handle, a hanging chain coming to rest,
// and the two guards against NaN (a zero handle, materials out of range).
#include "tests/threed_anim/support/physics_chain.h"
#include "threed/anim/k3d_bone_dynamics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace KovaraGL;
using namespace physics_test;

namespace {

bool Finite(const K3DMatrix &m)
{
    const double v[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    for (double x : v)
        if (!std::isfinite(x))
            return false;
    return true;
}

// Comparing bytes is stricter than comparing numbers: a zero that changed its sign counts as a
// difference, and an unchanged NaN does not.
bool SameBits(const K3DBoneDynamicsState &a, const K3DBoneDynamicsState &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A context whose model swings sideways with period t0 seconds.
K3DBoneStepContext Swinging(double t, double amplitude)
{
    K3DBoneStepContext ctx;
    // The earlier position is always 0.1 back in the sine's argument, whatever time step the
    // caller passes on. With t = 1 and amplitude 2 the model moves from about 1.57 to 1.68.
    ctx.prevWorldPosition = K3DVector(amplitude * std::sin(t - 0.1), 0, 0);
    ctx.worldPosition = K3DVector(amplitude * std::sin(t), 0, 0);
    ctx.acceleration = K3DVector(0, -9.8, 0);
    return ctx;
}

} // namespace

TEST(BoneDynamics, ZeroTimeStepOnlyReappliesHandles)
{
    K3DModelBuffer model;
    auto bones = AddChain(model, L"b", 3, K3DVector(0, 0, 0), K3DVector(0, -1, 0), SoftMaterial());
    K3DBoneStepContext ctx = Swinging(1, 2);
    // A real step comes first, so the states saved below hold motion that a step of no length
    // could disturb.
    model.GetBoneRoot().StepPhysicsRoot(ctx, nullptr, 0.1);
    std::vector<K3DBoneDynamicsState> before;
    for (auto *b : bones)
        before.push_back(b->GetDynamicsState());
    for (double dt : {0.0, 1e-7, -1.0})
    {
        // The context differs from the one of the first step, so a step that was wrongly carried
        // out would change the states. A tiny and a negative time step must act just like zero.
        model.GetBoneRoot().StepPhysicsRoot(Swinging(2, 5), nullptr, dt);
        for (size_t i = 0; i < bones.size(); ++i)
            EXPECT_TRUE(SameBits(before[i], bones[i]->GetDynamicsState())) << dt << " bone " << i;
    }
}

TEST(BoneDynamics, ClothDrivenBoneKeepsPoseAndPassesFrameOn)
{
    K3DModelBuffer model;
    auto bones = AddChain(model, L"b", 3, K3DVector(0, 2, 0), K3DVector(0, -1, 0), SoftMaterial());
    // The flag is added to those the bone already has, as SetFlags takes the complete set.
    bones[1]->SetFlags(bones[1]->GetFlags() | K3DModelBoneSpace::flagClothDriven);
    const K3DMatrix local = bones[1]->GetLocalMatrix();
    const K3DBoneDynamicsState s = bones[1]->GetDynamicsState();
    K3DBoneStepContext ctx;
    // The push is sideways to the hanging chain, so a bone that reacted to it would turn and
    // change its local matrix.
    ctx.acceleration = K3DVector(5, 0, 0);
    for (int i = 0; i < 5; ++i)
        model.GetBoneRoot().StepPhysicsRoot(ctx, nullptr, 0.1);
    const K3DMatrix after = bones[1]->GetLocalMatrix();
    EXPECT_EQ(0, std::memcmp(&local, &after, sizeof local));
    EXPECT_EQ(0, std::memcmp(&s.velocity, &bones[1]->GetDynamicsState().velocity, sizeof s.velocity));
    // Its parent frame is recorded: the first bone's model frame now.
    K3DMatrix m;
    K3DVector p;
    bones[0]->GetModelTransform(m, p);
    EXPECT_NEAR(p.y, bones[1]->GetDynamicsState().parentPosition.y, 1e-12);
    EXPECT_NEAR(m.m01, bones[1]->GetDynamicsState().parentMatrix.m01, 1e-12);
    // The bone below still swings.
    EXPECT_GT(bones[2]->GetDynamicsState().velocity.Absolute(), 0.0);
}

TEST(BoneDynamics, AngleLimitFollowsPreviousWeight)
{
    // With weight 1 the limit must hold; with weight 0 the same push has to go beyond it, which
    // proves that the limit and not a weak push kept the angle small.
    for (double w : {1.0, 0.0})
    {
        K3DModelBuffer model;
        K3DBonePhysMaterial phys;
        // A limit of 120 allows 60 to each side of the rest handle, hence the bound of 60 checked
        // below.
        phys.limited_angle = 120;
        phys.effect = 1.0;
        phys.hardness = 0;
        auto bones = AddChain(model, L"b", 3, K3DVector(0, 0, 0), K3DVector(0, -1, 0), phys);
        double worst = 0;
        for (int i = 0; i < 1000; ++i)
        {
            // The weights are set and then saved before every step, because the limit is expected
            // to follow the saved weight and not the one set last.
            for (auto *b : bones)
                b->SetPhysicsWeight(w);
            model.GetBoneRoot().SavePhysicsWeights();
            // Pushed hard to one side and then the other.
            K3DBoneStepContext ctx;
            // The push changes sides every 15 steps: steps 0 to 14 go one way, 15 to 29 the other.
            // Both sides of the limit are reached in this way.
            ctx.acceleration = K3DVector((i / 15) % 2 == 0 ? 400 : -400, -9.8, 0);
            model.GetBoneRoot().StepPhysicsRoot(ctx, nullptr, 0.1);
            for (auto *b : bones)
                worst = std::fmax(worst, Angle(b->GetCurrentHandle(), b->GetHandle()));
        }
        if (w == 1.0)
        {
            EXPECT_LE(worst, 60.0 + 1e-6);
            // The angle must also come close to the limit; a chain that hardly moved would
            // otherwise pass.
            EXPECT_GT(worst, 55.0);
        }
        else
            EXPECT_GT(worst, 60.0);
    }
}

TEST(BoneDynamics, HardnessIsTakenWithinZeroAnd099)
{
    // Each pair holds a value out of range and the bound it should be held to: 5.0 must act as
    // 0.99 and -3.0 as 0.
    const double pairs[][2] = {{5.0, 0.99}, {-3.0, 0.0}};
    for (const auto &pair : pairs)
    {
        K3DVector tips[2];
        for (int k = 0; k < 2; ++k)
        {
            // Each value gets its own model, so both runs begin in the same state and, given the
            // same hardness, must end in exactly equal handles.
            K3DModelBuffer model;
            K3DBonePhysMaterial phys = SoftMaterial();
            phys.hardness = pair[k];
            auto bones = AddChain(model, L"b", 2, K3DVector(0, 0, 0), K3DVector(0, -1, 0), phys);
            for (int i = 0; i < 20; ++i)
                model.GetBoneRoot().StepPhysicsRoot(Swinging(i, 3), nullptr, 1.0 / 60);
            tips[k] = bones[1]->GetCurrentHandle();
        }
        EXPECT_EQ(tips[0].x, tips[1].x) << pair[0];
        EXPECT_EQ(tips[0].y, tips[1].y) << pair[0];
    }
}

TEST(BoneDynamics, ZeroCurrentHandleTakesTargetDirection)
{
    K3DModelBuffer model;
    K3DBonePhysMaterial phys = SoftMaterial();
    phys.effect = 0;
    auto bones = AddChain(model, L"b", 1, K3DVector(0, 0, 0), K3DVector(0, 0, 2), phys);
    // A zero vector has no direction to turn from, so the step has to take the direction of the
    // target, here along z. The checks cover the direction only, not the length.
    bones[0]->SetCurrentHandle(K3DVector());
    model.GetBoneRoot().StepPhysicsRoot(K3DBoneStepContext(), nullptr, 0.1);
    const K3DVector h = bones[0]->GetCurrentHandle();
    EXPECT_GT(h.z, 0.0);
    EXPECT_NEAR(0, h.x, 1e-12);
    EXPECT_NEAR(0, h.y, 1e-12);
}

TEST(BoneDynamics, HangingChainComesToRest)
{
    K3DModelBuffer model;
    K3DBonePhysMaterial phys = SoftMaterial();
    auto bones = AddChain(model, L"b", 4, K3DVector(0, 0, 0), K3DVector(1, 0, 0), phys);
    K3DBoneStepContext ctx;
    ctx.acceleration = K3DVector(0, -9.8, 0);
    // 2000 steps of 1/60 make a little over 33 seconds, with the model's position left at its
    // default, so only gravity moves the chain out of its sideways start.
    for (int i = 0; i < 2000; ++i)
        model.GetBoneRoot().StepPhysicsRoot(ctx, nullptr, 1.0 / 60);
    for (auto *b : bones)
    {
        EXPECT_LT(b->GetDynamicsState().velocity.Absolute(), 1e-6);
        // Sagged under gravity.
        EXPECT_LT(b->GetCurrentHandle().y, 0.0);
    }
}

TEST(BoneDynamics, ZeroHandleLeavesLocalMatrixFinite)
{
    K3DModelBuffer model;
    auto bones = AddChain(model, L"b", 3, K3DVector(0, 0, 0), K3DVector(0, -1, 0), SoftMaterial());
    // The middle bone loses its rest handle but keeps a current one, so there is no rest direction
    // to aim from and the local matrix must stay as it was.
    bones[1]->SetHandle(K3DVector());
    bones[1]->SetCurrentHandle(K3DVector(0, -1, 0));
    // A quarter turn is used instead of the identity, so a step that reset the matrix would be
    // noticed as well.
    K3DMatrix turned(0, -1, 0, 1, 0, 0, 0, 0, 1);
    bones[1]->SetLocalMatrix(turned);
    for (int i = 0; i < 10; ++i)
        model.GetBoneRoot().StepPhysicsRoot(Swinging(i, 3), nullptr, 0.1);
    const K3DMatrix after = bones[1]->GetLocalMatrix();
    EXPECT_EQ(0, std::memcmp(&turned, &after, sizeof turned));
    for (auto *b : bones)
        EXPECT_TRUE(Finite(b->GetLocalMatrix()));
    K3DMatrix m(1, 1, 1);
    K3DVector tip(0, 1, 0);
    // The aiming routine is also called directly with a zero handle, so that it is tested without
    // the checks a full step may make first.
    K3DModelBoneSpace::AimHandle(m, K3DVector(), 0.5, tip);
    EXPECT_TRUE(Finite(m));
}

TEST(BoneDynamics, MaterialsOutOfRangeStayFinite)
{
    const struct
    {
        double attenuation, friction;
    } cases[] = {{1.5, 0.9}, {0.2, -0.5}, {-0.5, 2.0}};
    // The first two cases take one value outside 0 to 1 and the third takes both, so each guard is
    // tried alone and together with the other.
    for (const auto &c : cases)
    {
        K3DModelBuffer model;
        K3DBonePhysMaterial phys = SoftMaterial();
        phys.attenuation = c.attenuation;
        phys.frictional_resistance = c.friction;
        phys.collision_radius = 0.5;
        auto bones = AddChain(model, L"b", 3, K3DVector(0, 0, 0), K3DVector(0, -1, 0), phys);
        for (int i = 0; i < 30; ++i)
            model.GetBoneRoot().StepPhysicsRoot(Swinging(i, 3), nullptr, 0.1);
        for (auto *b : bones)
        {
            EXPECT_TRUE(Finite(b->GetLocalMatrix())) << c.attenuation << " " << c.friction;
            EXPECT_TRUE(std::isfinite(b->GetCurrentHandle().x));
        }
        // The file's values stay as read.
        EXPECT_EQ(c.attenuation, bones[0]->GetPhysMaterial().attenuation);
    }
}
