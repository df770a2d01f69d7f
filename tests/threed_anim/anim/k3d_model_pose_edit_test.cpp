// The per-mesh entries of a pose renamed and merged with the meshes.
#include "threed/anim/k3d_model_pose.h"

#include <gtest/gtest.h>
#include <vector>

using namespace KovaraGL;

namespace {

// Checks that merging and renaming meshes in a pose rewrite its per-mesh entries and drop its
// model binding. Morph and Selector build entries on the heap, and the Set calls pass them to the
// pose under a mesh name. Each test makes the binding non-null before the edit, so that its
// clearing can be seen.
class BindablePose : public K3DModelPose
{
public:
    void FakeBind() { m_boundModel = reinterpret_cast<K3DSkeletalModelInterface *>(0x1000); }
};

// Weights lie frame by frame, one per target: two targets, three frames and base 0 give (0, 1),
// (2, 3), (4, 5).
K3DPoseMorph *Morph(std::initializer_list<const wchar_t *> targets, uint32_t nFrames, float rBase)
{
    K3DPoseMorph *p = new K3DPoseMorph;
    for (const wchar_t *t : targets)
        p->m_targets.Add(new KSystem::KString(t));
    for (uint32_t i = 0; i < nFrames * targets.size(); ++i)
        p->m_weights.Add(rBase + i);
    return p;
}

K3DPoseMeshSelector *Selector(std::vector<uint8_t> sequence, bool bVisible, bool bDisabled)
{
    K3DPoseMeshSelector *p = new K3DPoseMeshSelector;
    for (uint8_t b : sequence)
        p->m_sequence.Add(b);
    p->m_visible = bVisible;
    p->m_disabled = bDisabled;
    return p;
}

TEST(PoseMeshEdit, MergeMeshesFoldsTheSources)
{
    BindablePose pose;
    pose.SetMorph(L"body", Morph({L"a", L"b"}, 3, 0));
    pose.SetMorph(L"hand", Morph({L"c"}, 2, 100));
    pose.SetMeshSelector(L"body", Selector({1, 0}, false, true));
    pose.SetMeshSelector(L"hand", Selector({0, 1, 0, 1}, true, false));
    pose.SetMaterialSelector(L"hand", new K3DPoseMaterialSelector);
    pose.FakeBind();
    // The target is also listed as a source and must not be folded into itself; a name without
    // entries is passed over.
    const wchar_t *sources[] = {L"hand", L"body", L"none"};
    pose.MergeMeshes(L"body", sources, 3);
    EXPECT_EQ(pose.GetBoundModel(), nullptr);

    K3DPoseMorph *pMorph = pose.GetMorph(L"body");
    ASSERT_NE(pMorph, nullptr);
    EXPECT_EQ(pose.GetMorphCount(), 1u);
    ASSERT_EQ(pMorph->m_targets.GetLength(), 3u);
    EXPECT_EQ(*pMorph->m_targets[2], L"c");
    // Only the two frames both morphs have survive: (0, 1) gains 100, (2, 3) gains 101, and body's
    // third frame (4, 5) is dropped.
    const float expected[] = {0, 1, 100, 2, 3, 101};
    ASSERT_EQ(pMorph->m_weights.GetLength(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(pMorph->m_weights[i], expected[i]) << i;

    K3DPoseMeshSelector *pSelector = pose.GetMeshSelector(L"body");
    ASSERT_NE(pSelector, nullptr);
    EXPECT_EQ(pose.GetMeshSelectorCount(), 1u);
    EXPECT_TRUE(pSelector->m_visible);
    EXPECT_FALSE(pSelector->m_disabled);
    // The sequences are ORed over the longer length: {1, 0} and {0, 1, 0, 1} give {1, 1, 0, 1}.
    // The shorter one is not repeated.
    const uint8_t bytes[] = {1, 1, 0, 1};
    ASSERT_EQ(pSelector->m_sequence.GetLength(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pSelector->m_sequence[i], bytes[i]) << i;

    // No target entry yet: the first source is copied under the target.
    EXPECT_NE(pose.GetMaterialSelector(L"body"), nullptr);
    EXPECT_EQ(pose.GetMaterialSelector(L"hand"), nullptr);
}

TEST(PoseMeshEdit, RenameMeshOfAnUnknownName)
{
    BindablePose pose;
    pose.SetMorph(L"a", Morph({L"x"}, 1, 0));
    pose.FakeBind();
    pose.RenameMesh(L"missing", L"b");
    // The binding is dropped even though no entry was renamed.
    EXPECT_EQ(pose.GetBoundModel(), nullptr);
    EXPECT_NE(pose.GetMorph(L"a"), nullptr);
    EXPECT_EQ(pose.GetMorph(L"b"), nullptr);
    EXPECT_EQ(pose.GetMorphCount(), 1u);
}

} // namespace
