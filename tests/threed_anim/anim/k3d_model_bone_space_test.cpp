// The bone space: model transforms and their inverse, the float forms,
// weights, mesh matrices, copies, the tree queries and walks (deep chains
// included) and the dynamics restart.
#include "tests/threed_anim/support/bone_tree.h"
#include "tests/threed_anim/support/skeletal_model.h"
#include "threed/anim/k3d_anim_limits.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace KovaraGL;
using bone_test::BoneTree;

namespace {

double Elem(const K3DMatrix &m, int i)
{
    const double e[9] = {m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, m.m20, m.m21, m.m22};
    return e[i];
}

// Equal within tolerance relative to the larger magnitude (at least 1).
::testing::AssertionResult Close(const K3DMatrix &a, const K3DMatrix &b, double tolerance)
{
    for (int i = 0; i < 9; ++i)
    {
        const double scale = std::max({1.0, std::fabs(Elem(a, i)), std::fabs(Elem(b, i))});
        if (!(std::fabs(Elem(a, i) - Elem(b, i)) <= tolerance * scale))
            return ::testing::AssertionFailure() << "element " << i << ": " << Elem(a, i) << " vs " << Elem(b, i);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Close(const K3DVector &a, const K3DVector &b, double tolerance)
{
    const double ea[3] = {a.x, a.y, a.z}, eb[3] = {b.x, b.y, b.z};
    for (int i = 0; i < 3; ++i)
    {
        const double scale = std::max({1.0, std::fabs(ea[i]), std::fabs(eb[i])});
        if (!(std::fabs(ea[i] - eb[i]) <= tolerance * scale))
            return ::testing::AssertionFailure() << "component " << i << ": " << ea[i] << " vs " << eb[i];
    }
    return ::testing::AssertionSuccess();
}

K3DMatrix ModelMatrix(K3DModelBoneSpace *pBone)
{
    K3DMatrix m;
    K3DVector p;
    pBone->GetModelTransform(m, p);
    return m;
}

K3DVector ModelPosition(K3DModelBoneSpace *pBone)
{
    K3DMatrix m;
    K3DVector p;
    pBone->GetModelTransform(m, p);
    return p;
}

const K3DMatrix kIdentity(1, 1, 1);

} // namespace

TEST(ModelBoneSpace, ClassChainAndTopBone)
{
    BoneTree tree;
    K3DModelBoneSpace *pBone = tree.Add();
    EXPECT_TRUE(pBone->IsKindOf(&K3DSceneSpace::m_RuntimeClass));
    EXPECT_TRUE(pBone->IsKindOf(&K3DSceneLocalShader::m_RuntimeClass));
    EXPECT_STREQ("KovaraGL::K3DModelBoneSpace", pBone->GetClassName());
    K3DSceneSpace plain;
    EXPECT_EQ(nullptr, KSystem::TypedCast<K3DModelBoneSpace>(&plain));

    // Under a space that is not a bone: the model transform is the bone's
    // own local frame with its offset, and the owner is no parent bone.
    plain.SetLocalMatrix(K3DMatrix(3, 3, 3));
    plain.SetLocalPosition(K3DVector(9, 9, 9));
    plain.AddSpace(pBone);
    const K3DMatrix local(0, -1, 0, 2, 0, 0, 0, 0, 1);
    pBone->SetLocalMatrix(local);
    pBone->SetLocalPosition(K3DVector(1, 2, 3));
    pBone->SetPositionOffset(K3DVector(0.5, 0, -1));
    EXPECT_EQ(nullptr, pBone->GetParentBone());
    EXPECT_TRUE(Close(local, ModelMatrix(pBone), 0));
    EXPECT_TRUE(Close(K3DVector(1.5, 2, 2), ModelPosition(pBone), 0));
    EXPECT_TRUE(Close(K3DVector(1.5, 2, 2), pBone->GetGlobalPosition(), 0));
    plain.RemoveAllSpaces();
}

TEST(ModelBoneSpace, SetModelTransformRoundTripsOnSeededTrees)
{
    bone_test::Random random(193);
    for (int n = 0; n < 500; ++n)
    {
        BoneTree tree;
        bone_test::BuildSeededTree(tree, random, 1 + n % 12);
        K3DModelBoneSpace *pBone = tree[random.Below((uint32_t)tree.Size())];
        const K3DMatrix m = random.ScaledRotation();
        const K3DVector p = random.Vector(5);
        const K3DVector localBefore = pBone->GetLocalPosition();
        pBone->SetModelTransform(m, p);
        ASSERT_TRUE(Close(m, ModelMatrix(pBone), 1e-12)) << "tree " << n;
        ASSERT_TRUE(Close(p, ModelPosition(pBone), 1e-12)) << "tree " << n;
        // The local position stays; the offset takes the difference.
        ASSERT_TRUE(Close(localBefore, pBone->GetLocalPosition(), 0)) << "tree " << n;
    }
}

TEST(ModelBoneSpace, FloatFormsOfSetModelTransform)
{
    BoneTree tree;
    K3DModelBoneSpace *pRoot = tree.Add();
    K3DModelBoneSpace *pBone = tree.Add(pRoot);
    pRoot->SetLocalMatrix(K3DMatrix(2, 1, 0.5));
    pRoot->SetLocalPosition(K3DVector(1, -1, 0.25));
    pBone->SetLocalPosition(K3DVector(0.5, 2, 1));

    // Three rows of four: the fourth column is the position.
    const float rows[12] = {0, -1, 0, 4, 1, 0, 0, 5, 0, 0, 1, 6};
    pBone->SetModelTransform(rows);
    EXPECT_TRUE(Close(K3DMatrix(0, -1, 0, 1, 0, 0, 0, 0, 1), ModelMatrix(pBone), 1e-15));
    EXPECT_TRUE(Close(K3DVector(4, 5, 6), ModelPosition(pBone), 1e-15));

    // 4x4 target in an identity basis, no original matrix: the target
    // itself (the rest position cancels out).
    const K4DFloatMatrix target(0, 0, 1, 0.5f, 0, 1, 0, -2, -1, 0, 0, 3, 0, 0, 0, 1);
    pBone->SetModelTransform(target, K4DFloatMatrix(1, 1, 1, 1));
    EXPECT_TRUE(Close(K3DMatrix(0, 0, 1, 0, 1, 0, -1, 0, 0), ModelMatrix(pBone), 1e-6));
    EXPECT_TRUE(Close(K3DVector(0.5, -2, 3), ModelPosition(pBone), 1e-6));

    // With flag 0x200 the original matrix is taken: a target equal to it in
    // any basis leaves only the shift to the rest position (1.5, 1, 1.25).
    pBone->SetOriginalMatrix(&target.m[0][0]);
    pBone->SetFlags(K3DModelBoneSpace::flagOriginalMatrix);
    const K4DFloatMatrix basis(0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
    pBone->SetModelTransform(target, basis);
    EXPECT_TRUE(Close(kIdentity, ModelMatrix(pBone), 1e-6));
    EXPECT_TRUE(Close(K3DVector(1.5, 1, 1.25), ModelPosition(pBone), 1e-6));
}

TEST(ModelBoneSpace, WeightsAndWeightMap)
{
    BoneTree tree;
    K3DModelBoneSpace *pBone = tree.Add();
    // Meshes exactly under the two windows set below.
    pose_test::TestModel model;
    model.AddMesh(300, 100, 100);
    model.AddMesh(3, 40, 7);
    K3DSkeletalModelInterface *pModel = &model;
    const std::vector<float> zeros(300, 0.0f);
    pBone->SetWeightMap(pModel, 100, 100, 300, zeros.data());
    ASSERT_EQ(100u, pBone->GetWeightFirst());
    // At most 1e-7 into a missing page: nothing is allocated.
    pBone->SetWeight(150, 9.9e-8f);
    EXPECT_FALSE(pBone->GetWeightMap().HasPage(0));
    pBone->SetWeight(150, 0.5f);
    pBone->SetWeight(160, 0.25f);
    EXPECT_TRUE(pBone->GetWeightMap().HasPage(0));
    pBone->SetWeight(150, 0);
    EXPECT_TRUE(pBone->GetWeightMap().HasPage(0));
    // The page's last non-zero value written 0: the page is freed.
    pBone->SetWeight(160, 0);
    EXPECT_FALSE(pBone->GetWeightMap().HasPage(0));
    EXPECT_EQ(300u, pBone->GetWeightCount());

    float out[4] = {9, 9, 9, 9};
    pBone->SetWeight(101, 0.75f);
    pBone->GetWeights(99, 4, out);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(0, out[1]);
    EXPECT_EQ(0.75f, out[2]);
    EXPECT_EQ(0, out[3]);
    uint32_t first = 0, count = 0;
    float *pWindow = pBone->LockWeights(first, count);
    ASSERT_NE(nullptr, pWindow);
    EXPECT_EQ(100u, first);
    EXPECT_EQ(300u, count);
    pWindow[5] = 0.125f;
    pBone->UnlockWeights(true);
    EXPECT_EQ(0.125f, pBone->GetWeight(105));

    // A buffer stores the window of weights; a null one only clears.
    const float weights[3] = {0.5f, 0, 0.25f};
    pBone->SetWeightMap(pModel, 40, 7, 3, weights);
    EXPECT_EQ(pModel, pBone->GetModelBuffer());
    EXPECT_EQ(40u, pBone->GetWeightFirst());
    EXPECT_EQ(0.25f, pBone->GetWeight(42));
    pBone->SetWeightMap(nullptr, 40, 7, 3, weights);
    EXPECT_EQ(0u, pBone->GetWeightCount());
    EXPECT_EQ(nullptr, pBone->GetModelBuffer());
}

TEST(ModelBoneSpace, MeshMatrices)
{
    float inv[16], rel[16];
    for (int i = 0; i < 16; ++i)
    {
        inv[i] = (float)i;
        rel[i] = (float)-i;
    }
    struct Case
    {
        int32_t newId, sourceId;
        uint32_t count;
    } const cases[] = {
        {1, 2, 3}, // the new id present: nothing
        {5, 9, 3}, // the source absent: nothing
        {5, 2, 4}, // copied: the last entry of the source
    };
    for (const Case &c : cases)
    {
        BoneTree tree;
        K3DModelBoneSpace *pBone = tree.Add();
        ASSERT_EQ(0, pBone->SetMeshMatrix(1, inv, rel));
        ASSERT_EQ(0, pBone->SetMeshMatrix(2, inv, rel));
        ASSERT_EQ(0, pBone->SetMeshMatrix(3, rel, inv));
        // A second entry of id 2 can only come from a copy; make one.
        pBone->CopyMeshMatrix(2, 3);
        pBone->CopyMeshMatrix(c.newId, c.sourceId);
        uint32_t n = 0;
        const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(n);
        ASSERT_EQ(c.count, n) << c.newId << " from " << c.sourceId;
        if (n == 4)
        {
            EXPECT_EQ(5, pEntries[3].meshId);
            EXPECT_EQ(0, std::memcmp(inv, pEntries[3].inverse, sizeof inv));
        }
    }
    // Setting an id present replaces its matrices.
    BoneTree tree;
    K3DModelBoneSpace *pBone = tree.Add();
    pBone->SetMeshMatrix(4, inv, rel);
    pBone->SetMeshMatrix(4, rel, inv);
    uint32_t n = 0;
    const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(n);
    ASSERT_EQ(1u, n);
    EXPECT_EQ(0, std::memcmp(rel, pEntries[0].inverse, sizeof rel));
}

TEST(ModelBoneSpace, AncestorsAndEffectiveBones)
{
    BoneTree tree;
    K3DModelBoneSpace *pRoot = tree.Add();
    K3DModelBoneSpace *pChild = tree.Add(pRoot);
    K3DModelBoneSpace *pLeaf = tree.Add(pChild);
    EXPECT_FALSE(pRoot->IsAncestorOf(pRoot));
    EXPECT_FALSE(pRoot->IsAncestorOf(nullptr));
    EXPECT_TRUE(pRoot->IsAncestorOf(pLeaf));
    EXPECT_FALSE(pLeaf->IsAncestorOf(pRoot));

    auto record = [](const wchar_t *pwszName) {
        auto *pRecord = new K3DModelBoneSpace::EffectiveBone;
        pRecord->name = pwszName;
        return pRecord;
    };
    EXPECT_EQ(0, pRoot->AddEffectiveBone(record(L"腕")));
    K3DModelBoneSpace::EffectiveBone *pEmpty = record(L"");
    EXPECT_EQ(1, pRoot->AddEffectiveBone(pEmpty));
    EXPECT_EQ(0, pRoot->InsertEffectiveBone(99, record(L"")));
    EXPECT_EQ(0, pRoot->InsertEffectiveBone(0, record(L"腕先")));
    EXPECT_EQ(1, pRoot->FindEffectiveBone(L"腕"));
    EXPECT_EQ(0, pRoot->FindEffectiveBone(L"腕先"));
    EXPECT_EQ(-1, pRoot->FindEffectiveBone(L"腕先の先"));
    EXPECT_EQ(2, pRoot->FindEffectiveBone(nullptr));
    EXPECT_EQ(2, pRoot->FindEffectiveBoneRecord(pEmpty));
    pRoot->RemoveEffectiveBone(0);
    EXPECT_EQ(3u, pRoot->GetEffectiveBoneCount());
    EXPECT_EQ(nullptr, pRoot->GetEffectiveBoneAt(3));
}

TEST(ModelBoneSpace, CopyIsUnlinkedWithItsOwnWeights)
{
    BoneTree tree;
    K3DModelBoneSpace *pRoot = tree.Add();
    K3DModelBoneSpace *pSource = tree.Add(pRoot);
    tree.Add(pSource);
    pSource->SetLocalMatrix(K3DMatrix(2, 3, 4));
    pSource->SetLocalPosition(K3DVector(1, 1, 1));
    pSource->SetPositionOffset(K3DVector(1, 2, 3));
    pSource->SetHandle(K3DVector(0, 1, 0));
    pSource->SetFlags(0x111);
    pSource->SetPhysRefId(KSystem::KString(L"髪"));
    pSource->AddEffectiveBone(new K3DModelBoneSpace::EffectiveBone);
    pose_test::TestModel model;
    model.AddMesh(400, 10, 10);
    const std::vector<float> zeros(400, 0.0f);
    pSource->SetWeightMap(&model, 10, 10, 400, zeros.data());
    pSource->SetWeight(10, 0.5f);
    pSource->SetWeight(300, 0.25f);
    float m[16] = {};
    for (int i = 0; i < 5; ++i)
        pSource->SetMeshMatrix(i, m, m);

    K3DModelBoneSpace copy(*pSource);
    EXPECT_TRUE(Close(kIdentity, copy.GetLocalMatrix(), 0));
    EXPECT_TRUE(Close(K3DVector(), copy.GetLocalPosition(), 0));
    EXPECT_TRUE(Close(K3DVector(), copy.GetPositionOffset(), 0));
    EXPECT_TRUE(Close(K3DVector(0, 1, 0), copy.GetHandle(), 0));
    EXPECT_EQ(0x111u, copy.GetFlags());
    EXPECT_EQ(nullptr, copy.GetParentBone());
    EXPECT_EQ(0u, copy.GetSpaceCount());
    EXPECT_EQ(0u, copy.GetPhysRefId().GetLength());
    EXPECT_EQ(0u, copy.GetEffectiveBoneCount());
    EXPECT_EQ(10u, copy.GetWeightFirst());
    EXPECT_EQ(400u, copy.GetWeightCount());
    for (uint32_t page = 0; page < 4; ++page)
        EXPECT_EQ(pSource->GetWeightMap().HasPage(page), copy.GetWeightMap().HasPage(page)) << page;
    EXPECT_EQ(0.25f, copy.GetWeight(300));
    uint32_t n = 0;
    copy.GetMeshMatrices(n);
    EXPECT_EQ(5u, n);
    EXPECT_EQ(pSource->GetMeshMatrixCapacity(), copy.GetMeshMatrixCapacity());
    // Its weights are its own.
    copy.SetWeight(300, 0);
    EXPECT_EQ(0.25f, pSource->GetWeight(300));
}

TEST(ModelBoneSpace, RelativeTransformAndRotationKeepingChildren)
{
    bone_test::Random random(7);
    BoneTree tree;
    bone_test::BuildSeededTree(tree, random, 5);
    K3DModelBoneSpace *pLeaf = tree[4];
    const K3DMatrix base = random.ScaledRotation();
    const K3DVector basePos = random.Vector(3);
    auto composed = [&](K3DModelBoneSpace *pAncestor, K3DMatrix &m, K3DVector &p) {
        pAncestor->GetRelativeTransform(m, p, base, basePos, pLeaf);
    };

    // Relative to the top bone's child, then put in the base frame: what
    // the top bone's frame would give if it were the base.
    K3DMatrix m;
    K3DVector p;
    composed(tree[1], m, p);
    K3DMatrix saved = tree[1]->GetLocalMatrix();
    K3DVector savedPos = tree[1]->GetLocalPosition(), savedOffset = tree[1]->GetPositionOffset();
    tree[0]->SetLocalMatrix(kIdentity);
    tree[0]->SetLocalPosition(K3DVector());
    tree[0]->SetPositionOffset(K3DVector());
    tree[1]->SetLocalMatrix(base);
    tree[1]->SetLocalPosition(basePos);
    tree[1]->SetPositionOffset(K3DVector());
    EXPECT_TRUE(Close(ModelMatrix(pLeaf), m, 1e-12));
    EXPECT_TRUE(Close(ModelPosition(pLeaf), p, 1e-12));

    // A space that is no ancestor: the chain runs to the top bone.
    BoneTree other;
    K3DModelBoneSpace *pStranger = other.Add();
    pStranger->GetRelativeTransform(m, p, kIdentity, K3DVector(), pLeaf);
    EXPECT_TRUE(Close(ModelMatrix(pLeaf), m, 1e-12));
    EXPECT_TRUE(Close(ModelPosition(pLeaf), p, 1e-12));
    tree[1]->SetLocalMatrix(saved);
    tree[1]->SetLocalPosition(savedPos);
    tree[1]->SetPositionOffset(savedOffset);

    // Every child keeps its model-space orientation; the vector is turned
    // by the same compensation.
    K3DModelBoneSpace *pJoint = tree[2];
    std::vector<K3DMatrix> before;
    for (uint32_t i = 0; i < pJoint->GetSpaceCount(); ++i)
        before.push_back(ModelMatrix(static_cast<K3DModelBoneSpace *>(pJoint->GetSpaceAt(i))));
    const K3DMatrix oldLocal = pJoint->GetLocalMatrix();
    const K3DMatrix r = random.Rotation();
    K3DVector v(1, 2, 3);
    pJoint->RotateKeepingChildren(r, &v);
    EXPECT_TRUE(Close(r * oldLocal, pJoint->GetLocalMatrix(), 1e-15));
    for (uint32_t i = 0; i < pJoint->GetSpaceCount(); ++i)
        EXPECT_TRUE(Close(before[i], ModelMatrix(static_cast<K3DModelBoneSpace *>(pJoint->GetSpaceAt(i))), 1e-12));
    K3DVector expected;
    (pJoint->GetLocalMatrix().Inverse() * oldLocal).TransformVector(expected, K3DVector(1, 2, 3));
    EXPECT_TRUE(Close(expected, v, 1e-12));
}

TEST(ModelBoneSpace, TreeQueriesInParentFirstOrder)
{
    // 0 (1 (3, 4 (6)), 2 (5)): the list holds five of the seven, shuffled.
    BoneTree tree;
    K3DModelBoneSpace *b[7];
    b[0] = tree.Add();
    b[1] = tree.Add(b[0]);
    b[2] = tree.Add(b[0]);
    b[3] = tree.Add(b[1]);
    b[4] = tree.Add(b[1]);
    b[5] = tree.Add(b[2]);
    b[6] = tree.Add(b[4]);
    K3DModelBoneSpace *const list[5] = {b[6], b[2], b[0], b[4], b[5]};
    KSystem::KArray<int> indices;
    b[0]->CollectBoneIndices(indices, list, 5);
    ASSERT_EQ(5u, indices.GetLength());
    const int expected[5] = {2, 3, 0, 1, 4}; // bones 0, 4, 6, 2, 5
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(expected[i], indices[i]) << i;

    // Weights of bone 3 on vertex 1000 + 8, of bone 5 on 1000 + 129, of
    // bone 6 (too small to count) on 1000 + 0.
    b[3]->SetWeightRange(1000, 200);
    b[3]->SetWeight(1008, 0.5f);
    // A weight below 1e-7 is only kept in a page that is there: a large
    // weight outside every mask below keeps the page.
    b[5]->SetWeightRange(1129, 30);
    b[5]->SetWeight(1150, 0.5f);
    b[5]->SetWeight(1129, 1e-8f);
    b[6]->SetWeightRange(1000, 1);
    b[6]->SetWeight(900, 0.5f);
    b[6]->SetWeight(1000, 9e-9f);
    struct Case
    {
        uint32_t bits;
        uint32_t counted;
    } const cases[] = {{0, 0}, {1, 0}, {7, 0}, {8, 0}, {9, 1}, {130, 2}};
    for (const Case &c : cases)
    {
        uint8_t all[17], none[17] = {};
        std::memset(all, 0xFF, sizeof all);
        const K3DBoneVertexMask full{all, c.bits};
        EXPECT_EQ(c.counted, b[0]->CountWeightedBones(1000, full)) << c.bits;
        EXPECT_EQ(c.counted == 0, !b[3]->HasWeightInMask(1000, full) && !b[5]->HasWeightInMask(1000, full));
        K3DBoneVertexMask marks{none, c.bits};
        const bool fAny = b[3]->MarkWeightedVertices(1000, marks) | b[5]->MarkWeightedVertices(1000, marks);
        EXPECT_EQ(c.counted != 0, fAny) << c.bits;
        // Most significant bit first: vertex 8 is bit 0x80 of byte 1,
        // vertex 129 bit 0x40 of byte 16; nothing else is marked.
        EXPECT_EQ(c.bits > 8 ? 0x80 : 0, none[1]) << c.bits;
        EXPECT_EQ(c.bits > 129 ? 0x40 : 0, none[16]) << c.bits;
        EXPECT_EQ(0, none[0]);
    }
    // Only the bits of the mask count: bone 3's vertex not in it.
    uint8_t other[2] = {0xFF, 0x7F};
    EXPECT_FALSE(b[3]->HasWeightInMask(1000, K3DBoneVertexMask{other, 16}));
    EXPECT_TRUE(b[3]->HasWeightInMask(1007, K3DBoneVertexMask{other, 16}));
}

TEST(ModelBoneSpace, PhysicsMaterialAndWeightsDownTheTree)
{
    for (bool fWithRefId : {false, true})
    {
        BoneTree tree;
        K3DModelBoneSpace *pRoot = tree.Add();
        K3DModelBoneSpace *pChild = tree.Add(pRoot);
        K3DModelBoneSpace *pLeaf = tree.Add(pChild);
        K3DSceneSpace plain;
        pChild->AddSpace(&plain);
        K3DBonePhysMaterial phys;
        phys.hardness = 0.75;
        phys.ex_flags2 = 7;
        pRoot->SetPhysMaterial(phys);
        pRoot->SetFlags(0x1);
        pRoot->SetPhysRefId(KSystem::KString(L"ref"));
        pChild->SetFlags(0x110);
        pLeaf->SetFlags(0x200);
        pLeaf->SetPhysRefId(KSystem::KString(L"own"));
        pRoot->PropagatePhysMaterial(fWithRefId);
        EXPECT_EQ(0x111u, pChild->GetFlags());
        EXPECT_EQ(0x201u, pLeaf->GetFlags());
        EXPECT_EQ(0.75, pLeaf->GetPhysMaterial().hardness);
        EXPECT_EQ(7u, pLeaf->GetPhysMaterial().ex_flags2);
        EXPECT_TRUE(pChild->GetPhysRefId() == (fWithRefId ? L"ref" : L""));
        EXPECT_TRUE(pLeaf->GetPhysRefId() == (fWithRefId ? L"ref" : L"own"));
        // An empty reference id is not handed down.
        pRoot->SetPhysRefId(KSystem::KString());
        pRoot->PropagatePhysMaterial(true);
        EXPECT_TRUE(pLeaf->GetPhysRefId() == (fWithRefId ? L"ref" : L"own"));
        pChild->RemoveAllSpaces();
    }

    BoneTree tree;
    K3DModelBoneSpace *pRoot = tree.Add();
    K3DModelBoneSpace *pChild = tree.Add(pRoot);
    K3DModelBoneSpace *pLeaf = tree.Add(pChild);
    pRoot->SetPhysicsWeight(0.5);
    pChild->SetPhysicsWeight(0.25);
    pLeaf->SetPhysicsWeight(0);
    pChild->SavePhysicsWeights();
    EXPECT_EQ(0.5, pRoot->GetPhysicsWeight());
    EXPECT_EQ(1.0, pRoot->GetPreviousPhysicsWeight());
    EXPECT_EQ(0.25, pChild->GetPreviousPhysicsWeight());
    EXPECT_EQ(0.0, pLeaf->GetPreviousPhysicsWeight());
    EXPECT_EQ(1.0, pChild->GetPhysicsWeight());
    EXPECT_EQ(1.0, pLeaf->GetPhysicsWeight());
}

TEST(ModelBoneSpace, ResetDynamicsHoldsEveryParentFrame)
{
    // A fresh bone is in the restarted state.
    K3DModelBoneSpace fresh;
    EXPECT_TRUE(Close(kIdentity, fresh.GetDynamicsState().parentMatrix, 0));
    EXPECT_EQ(0, fresh.GetDynamicsState().contactHold);

    bone_test::Random random(51);
    BoneTree tree;
    bone_test::BuildSeededTree(tree, random, 6);
    for (size_t i = 0; i < tree.Size(); ++i)
    {
        K3DBoneDynamicsState s;
        s.velocity = K3DVector(1, 2, 3);
        s.inertia = s.prevInertia = K3DVector(4, 5, 6);
        s.contactHold = 3;
        s.contactNormal = K3DVector(0, 0, 1);
        s.contactVelocity = K3DVector(7, 8, 9);
        tree[i]->SetDynamicsState(s);
    }
    tree[0]->ResetDynamics();
    for (size_t i = 0; i < tree.Size(); ++i)
    {
        const K3DBoneDynamicsState &s = tree[i]->GetDynamicsState();
        EXPECT_TRUE(Close(tree[i]->GetHandle(), s.currentHandle, 0));
        EXPECT_TRUE(Close(K3DVector(), s.velocity, 0));
        EXPECT_TRUE(Close(K3DVector(), s.inertia, 0));
        EXPECT_TRUE(Close(K3DVector(), s.prevInertia, 0));
        EXPECT_EQ(0, s.contactHold);
        EXPECT_TRUE(Close(K3DVector(), s.contactNormal, 0));
        EXPECT_TRUE(Close(K3DVector(7, 8, 9), s.contactVelocity, 0));
        // The parent bone's model frame; identity and zero above the top
        // bone, whose own local frame is no parent of it.
        const int parent = tree.ParentIndex(i);
        EXPECT_TRUE(Close(parent < 0 ? kIdentity : ModelMatrix(tree[parent]), s.parentMatrix, 1e-12)) << i;
        EXPECT_TRUE(Close(parent < 0 ? K3DVector() : ModelPosition(tree[parent]), s.parentPosition, 1e-12)) << i;
    }
}

TEST(ModelBoneSpace, DeepChainsWalkWithoutRecursion)
{
    // Built from the leaf up, so that linking never walks the chain.
    const uint32_t depth = 60000;
    BoneTree tree;
    K3DModelBoneSpace *pLeaf = tree.Add();
    pLeaf->SetHandle(K3DVector(0, 0, 1));
    K3DModelBoneSpace *pTop = pLeaf;
    for (uint32_t i = 1; i < depth; ++i)
    {
        K3DModelBoneSpace *pBone = tree.Add();
        pBone->SetLocalPosition(K3DVector(1, 0, 0));
        ASSERT_TRUE(pBone->AddSpace(pTop));
        pTop = pBone;
    }
    K3DVector vMin(0, 0, 0), vMax(0, 0, 0);
    pTop->ExpandBoundingBox(vMin, vMax, kIdentity, K3DVector());
    EXPECT_TRUE(Close(K3DVector(depth - 1, 0, 1), vMax, 0));
    pTop->SavePhysicsWeights();
    pTop->PropagatePhysMaterial(true);
    pTop->ResetDynamics();
    EXPECT_EQ(1.0, pLeaf->GetPreviousPhysicsWeight());
    KSystem::KArray<int> indices;
    K3DModelBoneSpace *const list[1] = {pLeaf};
    pTop->CollectBoneIndices(indices, list, 1);
    EXPECT_EQ(1u, indices.GetLength());
    uint8_t bits = 0xFF;
    EXPECT_EQ(0u, pTop->CountWeightedBones(0, K3DBoneVertexMask{&bits, 8}));
    // The walks up stop after k3dMaxBoneDepth levels.
    K3DVector rest;
    pLeaf->GetAccumulatedRestPosition(rest);
    EXPECT_EQ((double)k3dMaxBoneDepth, rest.x);
    EXPECT_EQ((double)k3dMaxBoneDepth, ModelPosition(pLeaf).x);
    EXPECT_FALSE(pTop->IsAncestorOf(pLeaf));
    // Unlinked from the top down, so that no release walks far.
    for (size_t i = tree.Size(); i-- > 1;)
        tree[i]->RemoveAllSpaces();
}
