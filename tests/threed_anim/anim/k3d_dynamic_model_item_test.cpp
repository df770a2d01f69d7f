// The dynamic model item: the order its animators apply in, the update
// without animators, the physics time step, the item's rotation kept out,
// the physics reset, the listener, successors handed over during the walk,
// the spring bones against the private world's colliders (and their class
// groups) and against the scene's world, and a frame through a scene with a
// second thread adding animators.
#include "tests/threed_anim/support/physics_chain.h"
#include "threed/anim/k3d_dynamic_model_item.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_simulator.h"
#include "threed/anim/k3d_pose_animator.h"
#include "threed/scene/k3d_scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using namespace physics_test;

namespace {

typedef K3DDynamicModelItem::PoseAnimator PoseAnimator;

// Writes its tag into the shared log on each Apply and counts Advance.
class TaggedAnimator : public K3DModelPoseAnimator
{
public:
    // The range of 0 to 100 outlasts the 50 ms updates used here, so an animator leaves the list
    // only where a test gives it a shorter range.
    TaggedAnimator(std::vector<int> *pLog, int tag, int32_t priority) : m_pLog(pLog), m_tag(tag)
    {
        SetPriority(priority);
        SetTimeRange(0, 100);
    }
    // The base call decides whether the animator has ended; without it no range would run out and
    // no successor would be handed over.
    bool Advance(K3DDynamicModelItem *pItem, uint32_t ms) override
    {
        ++m_nAdvanced;
        return K3DModelPoseAnimator::Advance(pItem, ms);
    }
    // The base Apply is left out on purpose of the log: no pose has to be set and the model stays
    // untouched. A null log is allowed and records nothing.
    void Apply(K3DModelBuffer *) override
    {
        if (m_pLog != nullptr)
            m_pLog->push_back(m_tag);
    }
    std::vector<int> *m_pLog;
    int m_tag;
    int m_nAdvanced = 0;
};

// Turns each callback into a short string, so a test can compare both the events and their order
// in one go. The casts assume that every animator added to the item is a TaggedAnimator; a
// listener on an item with other animators would read a tag that is not there.
struct RecordingListener : K3DDynamicModelItem::Listener
{
    std::vector<std::string> events;
    void OnPoseUpdated(K3DDynamicModelItem *) override { events.push_back("pose"); }
    void OnAnimatorAdded(K3DDynamicModelItem *, PoseAnimator *p) override
    {
        events.push_back("added " + std::to_string(static_cast<TaggedAnimator *>(p)->m_tag));
    }
    void OnAnimatorRemoved(K3DDynamicModelItem *, PoseAnimator *p, int32_t reason) override
    {
        // The text is the tag followed by the reason, so tag 1 removed with reason 0 reads
        // "removed 1 0".
        events.push_back("removed " + std::to_string(static_cast<TaggedAnimator *>(p)->m_tag) + " " +
                         std::to_string(reason));
    }
};

// Puts every bone back to its rest rotation, as a pose does each frame.
class RestPoseAnimator : public K3DModelPoseAnimator
{
public:
    RestPoseAnimator()
    {
        // The loop over the whole range keeps this animator in the list however many frames a test
        // runs.
        SetTimeRange(0, 1);
        SetLoop(true, 0, 1);
    }
    void Apply(K3DModelBuffer *pModel) override
    {
        // Only the local matrix is overwritten, with the identity; the bone positions stay as the
        // chain set them.
        for (uint32_t i = 0; i < pModel->GetBoneCount(); ++i)
            pModel->GetBoneAt(i)->SetLocalMatrix(K3DMatrix(1, 1, 1));
    }
};

// Counts the bone-matrix updates the item asks for.
class CountingModel : public K3DModelBuffer
{
public:
    void UpdateBoneMatrices() override
    {
        ++m_nUpdates;
        K3DModelBuffer::UpdateBoneMatrices();
    }
    int m_nUpdates = 0;
};

// Counts the model item's renders that reach the item base.
struct RenderCounter : K3DSceneItemEventListener
{
    void OnItemRender(K3DScene *, K3DRenderContextInterface *, uint32_t, uint32_t) override { ++m_nRenders; }
    int m_nRenders = 0;
};

// Replaces Invalidate with a counter and does not call the base, so a test sees how many redraws
// were asked for, not whether one took place.
class RedrawScene : public K3DScene
{
public:
    void Invalidate() override { ++m_nRedraws; }
    int m_nRedraws = 0;
};

// Hands the model a new sphere marker under the given id; nothing here deletes it afterwards. The
// centre is narrowed to float, so a distance measured later against the double centre can be off
// by a rounding step.
void AddSphereMarker(K3DModelBuffer &model, const wchar_t *pwszId, const K3DVector &c, float radius, int32_t group)
{
    auto *pMarker = new K3DModelBuffer::Marker;
    pMarker->m_nKind = K3DModelBuffer::Marker::kindBoneCollider;
    pMarker->m_nShape = K3DModelBuffer::Marker::shapeSphere;
    pMarker->m_iCollider = group;
    pMarker->m_position[0] = (float)c.x;
    pMarker->m_position[1] = (float)c.y;
    pMarker->m_position[2] = (float)c.z;
    pMarker->m_fpRadius = radius;
    model.SetMarker(pwszId, pMarker);
}

// Turns the bone's handle by its model matrix and adds the bone's model position. A bone at (2, 0,
// 0) turned 90 degrees about z with the handle (1, 0, 0) has its tip at (2, 1, 0).
K3DVector TipOf(K3DModelBoneSpace *pBone)
{
    K3DMatrix m;
    K3DVector p;
    pBone->GetModelTransform(m, p);
    K3DVector h = pBone->GetHandle();
    m.TransformVector(h);
    return K3DVector(p.x + h.x, p.y + h.y, p.z + h.z);
}

double Distance(const K3DVector &a, const K3DVector &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Runs one whole frame in the order the item needs: Update advances the animators and collects
// physics time, LateUpdate then applies the animators and spends that time on a physics step.
void Frame(K3DDynamicModelItem &item, K3DScene *pScene, uint32_t ms)
{
    item.Update(pScene, ms);
    item.LateUpdate(pScene);
}

} // namespace

TEST(DynamicModelItem, AnimatorsApplyInAscendingPriorityNewestFirst)
{
    K3DModelBuffer model;
    K3DDynamicModelItem item;
    item.SetModel(&model);
    std::vector<int> log;
    item.AddAnimator(new TaggedAnimator(&log, 1, 0));
    item.AddAnimator(new TaggedAnimator(&log, 2, 0));
    item.AddAnimator(new TaggedAnimator(&log, 3, -1));
    item.AddAnimator(new TaggedAnimator(&log, 4, 5));
    // No Update comes first, so the log holds the order of Apply alone, without any animator
    // having advanced.
    item.LateUpdate(nullptr);
    // Tag 2 goes in front of tag 1 at the same priority 0, tag 3 with -1 goes to the front and tag
    // 4 with 5 to the end, which gives 3, 2, 1, 4.
    EXPECT_EQ((std::vector<int>{3, 2, 1, 4}), log);
    // The index is that of the first animator whose priority is not below the one asked for. With
    // the priorities -1, 0, 0, 5 this gives 0 for -5, 1 for 0, and the count, 4, for 6.
    EXPECT_EQ(0u, item.FindAnimatorIndex(-5));
    EXPECT_EQ(1u, item.FindAnimatorIndex(0));
    EXPECT_EQ(4u, item.FindAnimatorIndex(6));
    EXPECT_EQ(2, static_cast<TaggedAnimator *>(item.FindAnimator(0))->m_tag);
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, UpdateWithoutAnimatorsNotifiesForPhysicsBones)
{
    K3DModelBuffer model;
    K3DDynamicModelItem item;
    item.SetModel(&model);
    RecordingListener listener;
    item.SetListener(&listener);
    RedrawScene scene;
    // With physics time off, the redraws counted next can only come from the pose notification.
    item.SetPhysicsTimeEnabled(false);
    item.Update(&scene, 16);
    EXPECT_TRUE(listener.events.empty());
    EXPECT_EQ(0, scene.m_nRedraws);
    AddChain(model, L"b", 2, K3DVector(), K3DVector(0, -1, 0), SoftMaterial());
    item.Update(&scene, 16);
    EXPECT_EQ(std::vector<std::string>{"pose"}, listener.events);
    EXPECT_EQ(1, scene.m_nRedraws);
    // Physics time counts and asks for a redraw of its own.
    item.SetPhysicsTimeEnabled(true);
    item.Update(&scene, 16);
    // One redraw is left from the update before; this update adds two, one for the pose and one
    // for the physics time.
    EXPECT_EQ(3, scene.m_nRedraws);
    // Only this update's 16 ms are there. The two updates made while counting was off added
    // nothing, and no late update has spent the time yet.
    EXPECT_EQ(16u, item.GetPhysicsTime());
    // Another listener is not removed.
    RecordingListener other;
    EXPECT_FALSE(item.RemoveListener(&other));
    EXPECT_EQ(&listener, item.GetListener());
    EXPECT_TRUE(item.RemoveListener(&listener));
    EXPECT_EQ(nullptr, item.GetListener());
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, PhysicsStepTimeAndRotation)
{
    K3DModelBuffer model;
    AddChain(model, L"b", 2, K3DVector(), K3DVector(0, -1, 0), SoftMaterial());
    K3DDynamicModelItem item;
    item.SetModel(&model);
    // The step is the frame time in seconds but never below 0.1: 16 ms is raised to 0.1, while 250
    // ms passes as 0.25. The 0 ms entry follows 250 ms so that a skipped step would show up as a
    // stale 0.25.
    const struct
    {
        uint32_t ms;
        double dt;
    } steps[] = {{16, 0.1}, {100, 0.1}, {250, 0.25}, {0, 0.1}};
    for (const auto &s : steps)
    {
        Frame(item, nullptr, s.ms);
        EXPECT_DOUBLE_EQ(s.dt, item.GetLastStepTime()) << s.ms;
        // The late update uses up all the time collected, even when the step was lengthened to
        // 0.1; nothing carries over to the next entry.
        EXPECT_EQ(0u, item.GetPhysicsTime());
    }
    EXPECT_TRUE(model.IsBonesModified());
    // A turned item: with flag bit 0 the bones see no rotation, only the
    // movement.
    const K3DMatrix turn(0, -1, 0, 1, 0, 0, 0, 0, 1);
    for (uint32_t flags : {0u, 1u})
    {
        item.SetPhysicsFlags(flags);
        item.SetLocalMatrix(turn);
        // The item stands at x = 1 in the first pass and at x = 2 in the second, so the second
        // pass sees a movement of exactly 1 along world x.
        item.SetLocalPosition(K3DVector(flags + 1.0, 0, 0));
        Frame(item, nullptr, 16);
        const K3DBoneStepContext &ctx = item.GetLastStepContext();
        EXPECT_EQ(flags != 0 ? 0.0 : -1.0, ctx.world.m01);
        EXPECT_EQ(flags + 1.0, ctx.worldPosition.x);
        // The motion hands an ambient velocity against the movement.
        // The motion hands an ambient velocity against the movement, in
        // the item's turned frame.
        if (flags == 1)
        {
            // The movement is +x in the world, so the velocity against it points along -x. Taken
            // into the frame of the item, turned by 90 degrees about z, -x becomes +y: y is
            // positive and x is zero.
            EXPECT_NEAR(2.5, ctx.ambientVelocity.y, 1e-12);
            EXPECT_NEAR(0, ctx.ambientVelocity.x, 1e-12);
        }
    }
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, ResetPhysicsStepsOnceThenForgetsMotion)
{
    K3DModelBuffer model;
    auto bones = AddChain(model, L"b", 2, K3DVector(), K3DVector(0, -1, 0), SoftMaterial());
    K3DDynamicModelItem item;
    item.SetModel(&model);
    // A first frame gives the motion a previous position, so the jump to x = 5 that follows is a
    // real distance to step over.
    Frame(item, nullptr, 16);
    item.SetLocalPosition(K3DVector(5, 0, 0));
    item.ResetPhysics();
    EXPECT_TRUE(item.IsPhysicsResetPending());
    const double travel = item.GetTravel();
    // The pending reset is carried out here, without an Update before it.
    item.UpdatePose(&model);
    EXPECT_FALSE(item.IsPhysicsResetPending());
    // It stepped (the distance counted) and then took the motion as rest.
    EXPECT_DOUBLE_EQ(travel + 5.0, item.GetTravel());
    // With the previous position equal to the current one and the velocity at zero, the next frame
    // does not see the jump of 5 again.
    EXPECT_EQ(item.GetMotion().worldPosition.x, item.GetMotion().prevWorldPosition.x);
    EXPECT_EQ(0.0, bones[1]->GetDynamicsState().velocity.Absolute());
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, SuccessorJoinsAfterTheWalk)
{
    K3DModelBuffer model;
    K3DDynamicModelItem item;
    item.SetModel(&model);
    RecordingListener listener;
    item.SetListener(&listener);
    std::vector<int> log;
    auto *pEnding = new TaggedAnimator(&log, 1, 0);
    pEnding->SetTimeRange(0, 0.01);
    // Its successor would land before the slot being walked.
    auto *pNext = new TaggedAnimator(&log, 9, -5);
    // The test never adds pNext itself; the item does so once pEnding runs out.
    pEnding->SetNext(pNext);
    auto *pB = new TaggedAnimator(&log, 2, 1);
    auto *pC = new TaggedAnimator(&log, 3, 2);
    item.AddAnimator(pEnding);
    item.AddAnimator(pB);
    item.AddAnimator(pC);
    // Drops the three "added" events of the setup, so only those of the update are compared.
    listener.events.clear();
    item.Update(nullptr, 50);
    // Inserting priority -5 at index 0 during the walk would shift the later slots, and an
    // animator could be advanced twice or the successor at once. One advance for B and C and none
    // for the successor rule that out.
    EXPECT_EQ(1, pB->m_nAdvanced);
    EXPECT_EQ(1, pC->m_nAdvanced);
    EXPECT_EQ(0, pNext->m_nAdvanced);
    EXPECT_EQ((std::vector<std::string>{"removed 1 0", "added 9", "pose"}), listener.events);
    ASSERT_EQ(3u, item.GetAnimatorCount());
    EXPECT_EQ(pNext, item.GetAnimatorAt(0));
    // Applied in this frame's late update, advanced from the next frame on.
    item.LateUpdate(nullptr);
    EXPECT_EQ((std::vector<int>{9, 2, 3}), log);
    item.Update(nullptr, 50);
    EXPECT_EQ(1, pNext->m_nAdvanced);
    EXPECT_EQ(2, pB->m_nAdvanced);
    item.RemoveListener(&listener);
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, TipStaysOutOfPrivateSphere)
{
    K3DModelBuffer model;
    K3DBonePhysMaterial phys = SoftMaterial();
    phys.collision_radius = 0.05;
    auto bones = AddChain(model, L"b", 3, K3DVector(), K3DVector(1, 0, 0), phys);
    // Three unit steps along x lead to (3, 0, 0), which is sqrt(0.4 * 0.4 + 1.4 * 1.4) = 1.456
    // from this centre, outside the radius of 1. Gravity then pulls the chain down toward the
    // ball.
    const K3DVector centre(2.6, -1.4, 0);
    const float radius = 1.0f;
    AddSphereMarker(model, L"ball", centre, radius, -1);
    K3DDynamicModelItem item;
    item.SetModel(&model);
    item.AddAnimator(new RestPoseAnimator);
    item.SetAcceleration(K3DVector(0, -9.8, 0));
    bool fContact = false;
    for (int i = 0; i < 300; ++i)
    {
        Frame(item, nullptr, 16);
        const double d = Distance(TipOf(bones[2]), centre);
        // The bound is the sphere's own radius less a ten-thousandth, 0.9999, and leaves out the
        // bone's collision radius of 0.05.
        EXPECT_GE(d, radius * (1 - 1e-4)) << i;
        // A step with contact sets the hold to 4, so this value marks a touch in the current frame
        // rather than an earlier one.
        if (bones[2]->GetDynamicsState().contactHold == 4)
            fContact = true;
    }
    // Without this check the distance test would also pass for a chain that never came near the
    // sphere.
    EXPECT_TRUE(fContact);
    // Away from the sphere the hold counts down.
    item.GetPrivateCollision();
    model.GetBoneRoot().ResetDynamics();
    K3DBoneDynamicsState s = bones[2]->GetDynamicsState();
    s.contactHold = 4;
    // The state was changed in a local copy and reaches the bone only through this call.
    bones[2]->SetDynamicsState(s);
    // The marker is still in the model, but with scene collision chosen and a null scene the
    // frames below find no contact to renew the hold.
    item.SetPhysicsFlags(item.GetPhysicsFlags() | K3DDynamicModelItem::physicsSceneCollision);
    // The last 0 is repeated to show that the count stops there and does not go negative.
    for (int expected : {3, 2, 1, 0, 0})
    {
        Frame(item, nullptr, 16);
        EXPECT_EQ(expected, bones[2]->GetDynamicsState().contactHold);
    }
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, ColliderGroupsOfTheMaterial)
{
    // Bit 0x10000 switches the group filter on, and the low bits then form a mask with one bit per
    // group. 0x10001 lets in group 0 only, 0x10004 group 2. Without the switch the mask is
    // ignored, so 0x1 still hits group 2.
    const struct
    {
        uint32_t exFlags;
        int32_t group;
        bool hits;
    } cases[] = {
        {0x10001, 0, true}, {0x10001, 2, false}, {0x10004, 2, true}, {0, 0, true}, {0, 2, true}, {0x1, 2, true},
    };
    for (const auto &c : cases)
    {
        K3DModelBuffer model;
        K3DBonePhysMaterial phys = SoftMaterial();
        phys.collision_radius = 0.05;
        phys.ex_flags1 = c.exFlags;
        auto bones = AddChain(model, L"b", 1, K3DVector(), K3DVector(0, -1, 0), phys);
        AddSphereMarker(model, L"ball", K3DVector(0, -1, 0), 0.3f, c.group);
        K3DDynamicModelItem item;
        item.SetModel(&model);
        Frame(item, nullptr, 16);
        EXPECT_EQ(c.hits ? 4 : 0, bones[0]->GetDynamicsState().contactHold) << std::hex << c.exFlags << " " << c.group;
        item.SetModel(nullptr);
    }
}

TEST(DynamicModelItem, SceneWorldWithItemTransform)
{
    RedrawScene scene;
    K3DCollision &world = scene.GetStaticCollision();
    world.BeginUpdate();
    // The attribute bits are set before the sphere is added, as they apply to what is added after
    // them.
    world.SetAttributeBits(0x20);
    world.AddSphere(K3DFloatVector(100, -1, 0), 0.3f, 1);
    world.EndUpdate();
    {
        K3DCollisionHitInfo hit;
        hit.nInclude = K3DCollision::ClassWordOfAttributes(0xffff0020u);
        // Shows that the sphere can be found in the scene's world, so a missing contact in the
        // loop below comes from the item's flags and not from an empty world.
        EXPECT_TRUE(scene.HitTestSphere(K3DVector(100, -1, 0), 0.05f, hit));
    }
    for (uint32_t flags : {0x100u, 0u})
    {
        K3DModelBuffer model;
        K3DBonePhysMaterial phys = SoftMaterial();
        phys.collision_radius = 0.05;
        auto bones = AddChain(model, L"b", 1, K3DVector(), K3DVector(0, -1, 0), phys);
        K3DDynamicModelItem item;
        scene.GetRootSpace().AddItem(&item);
        item.SetModel(&model);
        // The bone hangs from the origin of the model and the sphere sits at x = 100 in the world,
        // so they meet only if the step applies the item's transform.
        item.SetLocalPosition(K3DVector(100, 0, 0));
        item.SetPhysicsFlags(flags);
        EXPECT_EQ(&scene, item.GetScene());
        // Placed without a jump of the motion.
        item.ResetMotion();
        Frame(item, &scene, 16);
        // Flag 0x100 makes the step test the scene's world. With 0 it tests the item's private
        // world, which is empty here because the model has no collider marker.
        EXPECT_EQ(flags != 0 ? 4 : 0, bones[0]->GetDynamicsState().contactHold) << flags;
        item.SetModel(nullptr);
        // The item lives for one pass only while the scene goes on, so it has to leave the root
        // space before it is destroyed.
        scene.GetRootSpace().RemoveItem(&item);
    }
}

TEST(DynamicModelItem, FramesInSceneWhileAnotherThreadAddsAnimators)
{
    RedrawScene scene;
    CountingModel model;
    AddChain(model, L"b", 3, K3DVector(), K3DVector(0, -1, 0), SoftMaterial());
    AddSphereMarker(model, L"ball", K3DVector(0, -2, 0.5), 0.4f, 0);
    K3DDynamicModelItem item;
    scene.GetRootSpace().AddItem(&item);
    item.SetModel(&model);
    RenderCounter renders;
    item.SetEventListener(&renders);
    K3DModelPose pose;
    pose.m_duration = 1000;
    auto *pPlay = new K3DModelPoseAnimator;
    pPlay->SetPose(&pose);
    pPlay->SetLoop(true, 0, 1);
    auto *pFade = new K3DModelPoseAnimator;
    pFade->SetPose(&pose);
    pFade->SetPriority(1);
    pFade->FadeInFrom(&pose, 0.5, 1, 1);
    item.AddAnimator(pPlay);
    item.AddAnimator(pFade);
    std::atomic<bool> done{false};
    std::atomic<int> added{0};
    // Adds up to 200 short-lived animators with priorities 0 to 2 while the main thread walks the
    // same list, so insertions fall before, between and after the slots in use.
    std::thread adder([&] {
        for (int i = 0; i < 200 && !done.load(); ++i)
        {
            auto *p = new K3DModelPoseAnimator;
            p->SetTimeRange(0, 0.02);
            p->SetPriority(i % 3);
            item.AddAnimator(p);
            ++added;
            std::this_thread::yield();
        }
    });
    for (int frame = 0; frame < 1000; ++frame)
    {
        // The scene updates the item (flag bit 2) and registers its
        // collision; the frame's preparation is the late update.
        scene.Update(16);
        item.LateUpdate(&scene);
        ASSERT_TRUE(model.IsBonesModified());
        // The count is taken after the late update has flagged the bones: the first render updates
        // the matrices and clears the flag, the second finds nothing to do.
        const int before = model.m_nUpdates;
        item.Render(&scene, nullptr, 0, 0);
        item.Render(&scene, nullptr, 0, 0);
        // Once per flagged change, not per render.
        EXPECT_EQ(before + 1, model.m_nUpdates);
        EXPECT_FALSE(model.IsBonesModified());
    }
    EXPECT_EQ(2000, renders.m_nRenders);
    done = true;
    // From here on the main thread is alone with the list, so the ten frames that follow can let
    // the last added animators run out.
    adder.join();
    for (int frame = 0; frame < 10; ++frame)
        Frame(item, &scene, 16);
    // Only the looping animator is left; the fade has ended.
    ASSERT_EQ(1u, item.GetAnimatorCount());
    EXPECT_EQ(pPlay, item.GetAnimatorAt(0));
    // Guards against a run in which the second thread never got to add anything.
    EXPECT_GT(added.load(), 0);
    // The pose is declared after the item and so is destroyed before it; the animators must let go
    // of it first, which the use count of 0 confirms. The same holds for the event listener.
    item.RemoveAllAnimators();
    EXPECT_EQ(0, pose.GetUseCount());
    item.SetEventListener(nullptr);
    item.SetModel(nullptr);
    scene.GetRootSpace().RemoveItem(&item);
}

TEST(DynamicModelItem, NegativeFrictionInContactStaysFinite)
{
    K3DModelBuffer model;
    K3DBonePhysMaterial phys = SoftMaterial();
    phys.collision_radius = 0.05;
    phys.frictional_resistance = -0.5;
    auto bones = AddChain(model, L"b", 1, K3DVector(), K3DVector(0, -1, 0), phys);
    AddSphereMarker(model, L"ball", K3DVector(0, -1, 0), 0.3f, -1);
    K3DDynamicModelItem item;
    item.SetModel(&model);
    // 123 ms: a step of 7.38 frames, a power a negative base has none of.
    Frame(item, nullptr, 123);
    // Friction matters only in contact, so the test has to be sure of a touch before it looks at
    // the velocity.
    EXPECT_EQ(4, bones[0]->GetDynamicsState().contactHold);
    // Further frames feed the velocity back into the step, where a NaN would persist and spread to
    // the handle.
    for (int i = 0; i < 3; ++i)
        Frame(item, nullptr, 123);
    const K3DVector v = bones[0]->GetDynamicsState().velocity;
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    EXPECT_TRUE(std::isfinite(bones[0]->GetCurrentHandle().y));
    item.SetModel(nullptr);
}

TEST(DynamicModelItem, StepsAttachedClothAndRepeatedSteps)
{
    K3DModelBuffer model;
    std::vector<K3DModelBoneSpace *> roots, all;
    for (int c = 0; c < 2; ++c)
    {
        auto chain = AddChain(model, std::wstring(L"c") + std::to_wstring(c) + L"_", 3, K3DVector(c * 1.0, 0, 0),
                              K3DVector(0, -1, 0), SoftMaterial());
        // The id on the bones is the same name, "skirt", that the cloth entry carries as its bone
        // material.
        for (auto *b : chain)
            b->SetPhysRefId(KSystem::KString(L"skirt"));
        roots.push_back(chain[0]);
        all.insert(all.end(), chain.begin(), chain.end());
    }
    K3DModelBuffer::ClothInfo entry;
    entry.m_strBonePhysMaterial = L"skirt";
    K3DBoneClothSimulator cloth;
    ASSERT_EQ(0, cloth.Build(entry, roots.data(), 2));
    K3DDynamicModelItem item;
    item.SetModel(&model);
    EXPECT_EQ(0, item.AddSimulator(&cloth));
    EXPECT_EQ(&cloth, item.GetSimulatorAt(0));
    item.SetAcceleration(K3DVector(0, -9.8, 0));
    Frame(item, nullptr, 16);
    for (auto *b : all)
    {
        // A single frame is enough for the simulator to claim every bone of both chains: the flag
        // is set and the weight of the bone's own physics drops to zero.
        EXPECT_NE(0u, b->GetFlags() & K3DModelBoneSpace::flagClothDriven);
        EXPECT_EQ(0.0, b->GetPhysicsWeight());
    }
    // Repeated steps: each of the given length, at least a millisecond.
    item.StepPhysicsRepeated(0.25, 3);
    // The last step is 0.25, not the sum of 0.75, so the length is per step and not shared out
    // over the three.
    EXPECT_DOUBLE_EQ(0.25, item.GetLastStepTime());
    item.StepPhysicsRepeated(0.00001, 1);
    // 0.00001 s is a hundredth of a millisecond and is raised to 1 ms, which the physics time
    // shows; the step itself is still lengthened to the lower bound of 0.1 s.
    EXPECT_DOUBLE_EQ(0.1, item.GetLastStepTime());
    EXPECT_EQ(1u, item.GetPhysicsTime());
    // Letting go of the simulator hands the bones back to the spring step.
    item.RemoveSimulator(&cloth);
    EXPECT_EQ(0u, item.GetSimulatorCount());
    for (auto *b : all)
        EXPECT_EQ(0u, b->GetFlags() & K3DModelBoneSpace::flagClothDriven);
    item.SetModel(nullptr);
}
