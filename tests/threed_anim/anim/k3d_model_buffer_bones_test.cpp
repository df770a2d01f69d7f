// The model's bones and skinning: binding bones to meshes, the weights and
// slots sent to the render vertex buffer, the bone matrices, weight-map
// upkeep, weight unification, the physics palette, the allocation limits,
// bone-tree cloning for instances and pose-joint pruning.
#include "base/nsl_heap.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/scene/k3d_scene_item.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingVertexBuffer;

namespace {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Keeps the contents of the skinning arrays the model hands over; the
// vertex count of each mesh comes from the test.
class SkinRecorder : public RecordingVertexBuffer
{
public:
    struct Sent
    {
        uint32_t nCount = 0;
        std::vector<std::vector<float>> weights;
        uint32_t nJointBones = 0;
        std::vector<std::vector<uint32_t>> joints;
        std::vector<K3DFloatMatrix> matrices;
        std::vector<K3DFloatVector> positions;
        int nWeightCalls = 0, nMatrixCalls = 0;
    };
    std::map<uint32_t, uint32_t> m_vertices;
    std::map<uint32_t, Sent> m_sent;

    int32_t SetBoneWeightMap(uint32_t iMesh, uint32_t n, const float *const *pp) override
    {
        Sent &sent = m_sent[iMesh];
        ++sent.nWeightCalls;
        sent.nCount = n;
        sent.weights.assign(n, std::vector<float>());
        for (uint32_t k = 0; k < n; ++k)
            sent.weights[k].assign(pp[k], pp[k] + m_vertices[iMesh]);
        return RecordingVertexBuffer::SetBoneWeightMap(iMesh, n, pp);
    }
    int32_t SetBoneJointMap(uint32_t iMesh, uint32_t nBones, uint32_t nSlots, const uint32_t *const *pp) override
    {
        Sent &sent = m_sent[iMesh];
        sent.nJointBones = nBones;
        sent.joints.assign(nSlots, std::vector<uint32_t>());
        for (uint32_t s = 0; s < nSlots; ++s)
            sent.joints[s].assign(pp[s], pp[s] + m_vertices[iMesh]);
        return RecordingVertexBuffer::SetBoneJointMap(iMesh, nBones, nSlots, pp);
    }
    int32_t SetBoneMatrix(uint32_t iMesh, uint32_t n, const K3DFloatMatrix *pm, const K3DFloatVector *pp) override
    {
        Sent &sent = m_sent[iMesh];
        ++sent.nMatrixCalls;
        sent.matrices.assign(pm, pm + n);
        sent.positions.assign(pp, pp + n);
        return RecordingVertexBuffer::SetBoneMatrix(iMesh, n, pm, pp);
    }
};

// The model with its palette reachable.
class TestModel : public K3DModelBuffer
{
public:
    using K3DModelBuffer::m_physMaterials;
};

// A model over a recorder with meshes of the given vertex counts, laid one
// after another in the vertex pool (vertex i at (i, 0, 0)).
struct SkinModel
{
    SkinRecorder *pRecorder = new SkinRecorder;
    TestModel model;
    explicit SkinModel(const std::vector<uint32_t> &counts)
    {
        model.AttachRenderVertexBuffer(pRecorder, true);
        uint32_t first = 0;
        for (uint32_t n : counts)
        {
            std::vector<K3DFloatVector4> v(n);
            for (uint32_t i = 0; i < n; ++i)
                v[i] = K3DFloatVector4((float)(first + i), 0, 0, 1);
            const uint32_t indices[3] = {0, 1, 2};
            pRecorder->m_vertices[model.GetMeshRecordCount()] = n;
            EXPECT_EQ(0, model.AddIndexedTriangleList(nullptr, 0, 1, n, v.data(), v.data(), nullptr, nullptr, indices));
            first += n;
        }
    }
    // A bone under the parent (the bone root when null) with weights over
    // [first, first + count) and entries for the meshes.
    K3DModelBoneSpace *AddBone(const wchar_t *pwszName, K3DModelBoneSpace *pParent, uint32_t first,
                               const std::vector<float> &weights, const std::vector<int32_t> &meshes)
    {
        auto *pBone = new K3DModelBoneSpace;
        model.SetBone(pwszName, pBone);
        (pParent != nullptr ? *pParent : model.GetBoneRoot()).AddSpace(pBone);
        pBone->SetModelBuffer(&model);
        pBone->SetWeightRange(first, (uint32_t)weights.size());
        pBone->SetWeights(first, weights.data(), (uint32_t)weights.size());
        for (int32_t m : meshes)
            pBone->SetMeshMatrix(m, kIdentity, kIdentity);
        return pBone;
    }
};

bool True()
{
    return true;
}
bool False()
{
    return false;
}

// Installs a copy of the current device hook with the multi-variant entry.
struct MultiVariantHook
{
    const K3DDeviceHook *pSaved = GetDeviceHook();
    K3DDeviceHook hook{};
    explicit MultiVariantHook(bool (*pfn)())
    {
        if (pSaved != nullptr)
            hook = *pSaved;
        hook.m_pfnIsMultiVariantDraw = pfn;
        SetDeviceHook(&hook);
    }
    ~MultiVariantHook() { SetDeviceHook(pSaved); }
};

TEST(ModelBufferBones, BindingsFollowWeightCoverageAndTheTree)
{
    SkinModel s({4, 4});
    // Covers both runs; its entry of mesh 7 names no mesh.
    K3DModelBoneSpace *pWhole = s.AddBone(L"whole", nullptr, 0, std::vector<float>(8, 0.5f), {0, 1, 7});
    // Covers mesh 0 and half of mesh 1: bound to mesh 0 only.
    K3DModelBoneSpace *pPart = s.AddBone(L"part", pWhole, 0, std::vector<float>(6, 0.5f), {0, 1});
    pPart->SetFlags(K3DModelBoneSpace::flagPhysics);
    s.model.RebuildSkinning();
    const K3DModelBuffer::MeshRecord &r0 = *s.model.GetMeshRecordAt(0), &r1 = *s.model.GetMeshRecordAt(1);
    ASSERT_EQ(2u, r0.m_bindings.GetLength());
    EXPECT_EQ(0, r0.FindBoneBinding(pWhole));
    EXPECT_EQ(1, r0.FindBoneBinding(pPart));
    ASSERT_EQ(1u, r1.m_bindings.GetLength());
    EXPECT_EQ(-1, r1.FindBoneBinding(pPart));
    EXPECT_TRUE(s.model.HasPhysicsBones());
    // Weights and matrices reached both meshes.
    EXPECT_EQ(2u, s.pRecorder->m_sent[0].nCount);
    EXPECT_EQ(1u, s.pRecorder->m_sent[1].nCount);
    EXPECT_EQ(1, s.pRecorder->m_sent[1].nMatrixCalls);

    pPart->SetFlags(0);
    s.model.UpdatePhysicsBonesFlag();
    EXPECT_FALSE(s.model.HasPhysicsBones());
    s.model.GetBoneRoot().SetFlags(K3DModelBoneSpace::flagPhysics);
    s.model.UpdatePhysicsBonesFlag();
    EXPECT_TRUE(s.model.HasPhysicsBones());
}

// Weights of bone l at vertex v: bones 0..2 reach every vertex, the others
// only vertex l % 4, so the most bones at one vertex is 3 + ceil((B-3)/4).
std::vector<float> ChainWeights(uint32_t l)
{
    std::vector<float> w(4, 0.0f);
    for (uint32_t v = 0; v < 4; ++v)
        w[v] = (l < 3 || l % 4 == v) ? 0.1f * (float)(l + 1) : (v == 0 ? 5e-7f : 0.0f);
    return w;
}

TEST(ModelBufferBones, WeightsGoAsArraysOrAsSlots)
{
    struct Case
    {
        uint32_t nBones;
        bool (*pfnMulti)();
        bool fSlots;
    };
    const Case cases[] = {{16, &False, false}, {17, &False, true}, {16, &True, true}, {16, nullptr, false}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nBones << " bones, slots " << c.fSlots);
        MultiVariantHook hook(c.pfnMulti);
        SkinModel s({4});
        for (uint32_t l = 0; l < c.nBones; ++l)
            s.AddBone((L"b" + std::to_wstring(100 + l)).c_str(), nullptr, 0, ChainWeights(l), {0});
        s.model.RebuildSkinning();
        const SkinRecorder::Sent &sent = s.pRecorder->m_sent[0];
        ASSERT_EQ(1, sent.nWeightCalls);
        if (!c.fSlots)
        {
            EXPECT_TRUE(sent.joints.empty());
            ASSERT_EQ(c.nBones, sent.nCount);
            for (uint32_t l = 0; l < c.nBones; ++l)
                EXPECT_EQ(ChainWeights(l), sent.weights[l]);
            continue;
        }
        // Slots: the bones above 1e-6 at each vertex in increasing order,
        // zeros beyond (the 5e-7 weights at vertex 0 are left out).
        const uint32_t nSlots = 3 + (c.nBones - 3 + 3) / 4;
        EXPECT_EQ(c.nBones, sent.nJointBones);
        ASSERT_EQ(nSlots, sent.nCount);
        ASSERT_EQ(nSlots, sent.joints.size());
        for (uint32_t v = 0; v < 4; ++v)
        {
            std::vector<uint32_t> bones;
            for (uint32_t l = 0; l < c.nBones; ++l)
                if (ChainWeights(l)[v] > 1e-6f)
                    bones.push_back(l);
            for (uint32_t slot = 0; slot < nSlots; ++slot)
            {
                const bool fUsed = slot < bones.size();
                EXPECT_EQ(fUsed ? bones[slot] : 0u, sent.joints[slot][v]) << "vertex " << v << " slot " << slot;
                EXPECT_EQ(fUsed ? ChainWeights(bones[slot])[v] : 0.0f, sent.weights[slot][v]);
            }
        }
    }
}

// (Rel x M) x Inv in doubles, then divided by the last element.
void ExpectBoneMatrix(const SkinRecorder::Sent &sent, uint32_t k, const float rel[16], const K3DMatrix &r,
                      const K3DVector &p, const float inv[16])
{
    const double m[16] = {r.m00, r.m01, r.m02, p.x, r.m10, r.m11, r.m12, p.y, r.m20, r.m21, r.m22, p.z, 0, 0, 0, 1};
    double a[16], t[16];
    for (int i = 0; i < 16; ++i)
    {
        a[i] = 0;
        for (int j = 0; j < 4; ++j)
            a[i] += rel[i / 4 * 4 + j] * m[j * 4 + i % 4];
    }
    for (int i = 0; i < 16; ++i)
    {
        t[i] = 0;
        for (int j = 0; j < 4; ++j)
            t[i] += a[i / 4 * 4 + j] * inv[j * 4 + i % 4];
    }
    const double w = t[15] != 0 ? 1 / t[15] : 1;
    const K3DFloatMatrix &f = sent.matrices[k];
    const float got[12] = {f.m00, f.m01, f.m02, sent.positions[k].x, f.m10, f.m11, f.m12, sent.positions[k].y,
                           f.m20, f.m21, f.m22, sent.positions[k].z};
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(t[i] * w, got[i], 1e-5) << "bone " << k << " element " << i;
}

TEST(ModelBufferBones, BoneMatricesAreDividedByTheirLastElement)
{
    SkinModel s({4});
    K3DModelBoneSpace *pA = s.AddBone(L"a", nullptr, 0, std::vector<float>(4, 1.0f), {});
    K3DModelBoneSpace *pB = s.AddBone(L"b", pA, 0, std::vector<float>(4, 1.0f), {});
    K3DModelBoneSpace *pC = s.AddBone(L"c", pB, 0, std::vector<float>(4, 1.0f), {});
    K3DMatrix turn;
    turn.m00 = std::cos(0.3), turn.m01 = -std::sin(0.3), turn.m10 = std::sin(0.3), turn.m11 = std::cos(0.3);
    turn.m22 = 1;
    pA->SetLocalMatrix(turn);
    pA->SetLocalPosition(K3DVector(1, 2, 3));
    pB->SetLocalPosition(K3DVector(0, 1, 0));
    const float inv[16] = {1, 0, 0, -1, 0, 1, 0, -2, 0, 0, 1, 0.5f, 0, 0, 0, 1};
    // Last row (0, 0, 0, 2): every value halved.
    const float halve[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2};
    // Last row 0: the product's last element is 0 and the matrix is sent
    // undivided rather than infinite.
    const float flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    pA->SetMeshMatrix(0, inv, kIdentity);
    pB->SetMeshMatrix(0, inv, halve);
    pC->SetMeshMatrix(0, kIdentity, flat);
    s.model.RebuildSkinning();
    const SkinRecorder::Sent &sent = s.pRecorder->m_sent[0];
    ASSERT_EQ(3u, sent.matrices.size());
    const float *rels[3] = {kIdentity, halve, flat};
    const float *invs[3] = {inv, inv, kIdentity};
    K3DModelBoneSpace *bones[3] = {pA, pB, pC};
    for (uint32_t k = 0; k < 3; ++k)
    {
        K3DMatrix r;
        K3DVector p;
        bones[k]->GetGlobalTransform(r, p);
        ExpectBoneMatrix(sent, k, rels[k], r, p, invs[k]);
    }
    EXPECT_FLOAT_EQ(0.5f * sent.matrices[0].m00, sent.matrices[1].m00);
    for (const float v : {sent.matrices[2].m00, sent.matrices[2].m11, sent.positions[2].y})
        EXPECT_TRUE(std::isfinite(v));

    // The flag is cleared; drawing recomputes only once it is set again.
    EXPECT_FALSE(s.model.IsBonesModified());
    s.model.RenderBufferTo(nullptr, 0, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(1, sent.nMatrixCalls);
    s.model.SetBonesModified(true);
    s.model.RenderBufferTo(nullptr, 0, 0, 0, -1, 0, nullptr, nullptr);
    EXPECT_EQ(2, sent.nMatrixCalls);
    EXPECT_FALSE(s.model.IsBonesModified());
}

TEST(ModelBufferBones, BoneMatricesStayInTheOwnerItemsFrame)
{
    // The bones of a model an item owns report their places in the scene,
    // and the renderer places the skinned mesh at the item: the matrices
    // sent are the bones' transforms within the item's frame, wherever the
    // item stands.
    SkinModel s({4});
    K3DModelBoneSpace *pA = s.AddBone(L"a", nullptr, 0, std::vector<float>(4, 1.0f), {0});
    K3DModelBoneSpace *pB = s.AddBone(L"b", pA, 0, std::vector<float>(4, 1.0f), {0});
    K3DMatrix turn;
    turn.m00 = std::cos(0.4), turn.m01 = -std::sin(0.4), turn.m10 = std::sin(0.4), turn.m11 = std::cos(0.4);
    turn.m22 = 1;
    pA->SetLocalMatrix(turn);
    pA->SetLocalPosition(K3DVector(1, 2, 3));
    pB->SetLocalPosition(K3DVector(0, 1, 0));
    K3DModelBoneSpace *bones[2] = {pA, pB};
    K3DMatrix rest[2];
    K3DVector restPlace[2];
    for (int k = 0; k < 2; ++k)
        bones[k]->GetGlobalTransform(rest[k], restPlace[k]);
    K3DSceneItem item;
    K3DMatrix itemTurn;
    itemTurn.m00 = 2, itemTurn.m12 = -2, itemTurn.m21 = 2;
    item.SetLocalMatrix(itemTurn);
    item.SetLocalPosition(K3DVector(-56, 30, 128));
    s.model.AttachOwnerItem(&item);
    s.model.RebuildSkinning();
    const SkinRecorder::Sent &sent = s.pRecorder->m_sent[0];
    ASSERT_EQ(2u, sent.matrices.size());
    for (uint32_t k = 0; k < 2; ++k)
        ExpectBoneMatrix(sent, k, kIdentity, rest[k], restPlace[k], kIdentity);
}

TEST(ModelBufferBones, NormaliseTrimsDropsAndWidens)
{
    SkinModel s({4, 4, 4});
    std::vector<float> w(12, 0.0f);
    w[5] = 0.5f, w[6] = 0.5f;
    K3DModelBoneSpace *pBone = s.AddBone(L"a", nullptr, 0, w, {2, 9, 1});
    s.model.NormaliseWeightMapRanges();
    uint32_t n = 0;
    const K3DModelBoneSpace::MeshMatrix *pEntries = pBone->GetMeshMatrices(n);
    ASSERT_EQ(2u, n);
    EXPECT_EQ(2, pEntries[0].meshId);
    EXPECT_EQ(1, pEntries[1].meshId);
    // Trimmed to 5..6, then widened over runs 4..7 and 8..11.
    EXPECT_EQ(4u, pBone->GetWeightMap().GetFirst());
    EXPECT_EQ(8u, pBone->GetWeightMap().GetLength());
    EXPECT_EQ(0.5f, pBone->GetWeight(6));
}

TEST(ModelBufferBones, UnifyLeavesPairsAndAveragesGroupsOfThree)
{
    // Vertices 0, 1 coincide (a pair); 4, 5, 6 coincide (a group of three).
    SkinModel s({8});
    K3DFloatVector4 *pPool = s.model.GetVertexAt(0);
    pPool[1] = pPool[0];
    pPool[5] = pPool[6] = pPool[4];
    K3DModelBoneSpace *pA = s.AddBone(L"a", nullptr, 0, {1, 0, 1, 1, 0.6f, 0.3f, 0.0f, 1}, {0});
    K3DModelBoneSpace *pB = s.AddBone(L"b", nullptr, 0, {0, 1, 0, 0, 0.2f, 0.1f, 0.6f, 0}, {0});
    s.model.RebuildSkinning();
    const int nCalls = s.pRecorder->m_sent[0].nWeightCalls;
    EXPECT_EQ(3u, s.model.UnifyBoneWeights(0.01, 0, 1));
    // Means a 0.3, b 0.3, divided by their sum.
    for (uint32_t v : {4u, 5u, 6u})
    {
        EXPECT_FLOAT_EQ(0.5f, pA->GetWeight(v));
        EXPECT_FLOAT_EQ(0.5f, pB->GetWeight(v));
    }
    EXPECT_EQ(1.0f, pA->GetWeight(0));
    EXPECT_EQ(1.0f, pB->GetWeight(1));
    EXPECT_EQ(nCalls + 1, s.pRecorder->m_sent[0].nWeightCalls);
    // Every group counts, whether or not its weights moved.
    EXPECT_EQ(3u, s.model.UnifyBoneWeights(0.01, 0, 1));
    EXPECT_EQ(0u, s.model.UnifyBoneWeights(0.01, 1, 5));
}

TEST(ModelBufferBones, PaletteUpdatesBonesOfTheName)
{
    SkinModel s({4});
    K3DModelBoneSpace *pA = s.AddBone(L"a", nullptr, 0, {1, 1, 1, 1}, {0});
    K3DModelBoneSpace *pB = s.AddBone(L"b", nullptr, 0, {1, 1, 1, 1}, {0});
    pA->SetPhysRefId(KSystem::KString(L"silk"));
    pB->SetPhysRefId(KSystem::KString(L"wool"));
    K3DBonePhysMaterial silk;
    silk.hardness = 0.25;
    silk.ex_flags2 = 7;
    s.model.SetPhysMaterial(L"silk", silk);
    EXPECT_EQ(0.25, pA->GetPhysMaterial().hardness);
    EXPECT_EQ(7u, pA->GetPhysMaterial().ex_flags2);
    EXPECT_NE(0.25, pB->GetPhysMaterial().hardness);
    EXPECT_EQ(0u, s.model.GetPhysMaterialCount()); // no entry added
    ASSERT_GE(s.model.m_physMaterials.Insert(L"wool", K3DBonePhysMaterial()), 0);
    K3DBonePhysMaterial wool;
    wool.effect = 0.75;
    s.model.SetPhysMaterial(L"wool", wool);
    EXPECT_EQ(0.75, s.model.FindPhysMaterial(L"wool")->effect);
    EXPECT_EQ(0.75, pB->GetPhysMaterial().effect);
    EXPECT_EQ(1u, s.model.GetPhysMaterialCount());

    // Without entry: the bones' names are cleared all the same.
    EXPECT_LT(s.model.RemovePhysMaterial(L"silk"), 0);
    EXPECT_EQ(0u, pA->GetPhysRefId().GetLength());
    EXPECT_EQ(std::wstring(L"wool"), pB->GetPhysRefId().GetBuffer());
    EXPECT_EQ(0, s.model.RemovePhysMaterial(L"wool"));
    EXPECT_EQ(0u, pB->GetPhysRefId().GetLength());
    EXPECT_EQ(0u, s.model.GetPhysMaterialCount());
}

// Refuses every allocation above the cap while it lives.
class AllocationCap
{
public:
    explicit AllocationCap(size_t cap) : m_malloc(nsl_stub_malloc), m_relloc(nsl_stub_relloc)
    {
        s_cap = cap, s_malloc = m_malloc, s_relloc = m_relloc;
        nsl_stub_malloc = &Allocate;
        nsl_stub_relloc = &Reallocate;
    }
    ~AllocationCap()
    {
        nsl_stub_malloc = m_malloc;
        nsl_stub_relloc = m_relloc;
    }

private:
    static void *Allocate(size_t n) { return n > s_cap ? nullptr : s_malloc(n); }
    static void *Reallocate(void *p, size_t n) { return n > s_cap ? nullptr : s_relloc(p, n); }
    static inline size_t s_cap = 0;
    static inline void *(*s_malloc)(size_t) = nullptr;
    static inline void *(*s_relloc)(void *, size_t) = nullptr;
    void *(*m_malloc)(size_t);
    void *(*m_relloc)(void *, size_t);
};

TEST(ModelBufferBones, MeshWhoseArraysCannotBeHadIsLeftUnskinned)
{
    // A 10^6-vertex mesh with 40 bones, then a small one.  The caps refuse
    // first the locked weight arrays (4 MB each), then the slot arrays
    // (3 slots x 4 MB) while the locked arrays still fit.
    const uint32_t nBig = 1000000;
    for (const size_t cap : {size_t(2) << 20, size_t(8) << 20})
    {
        SCOPED_TRACE(cap);
        SkinModel s({nBig, 4});
        for (uint32_t l = 0; l < 40; ++l)
        {
            auto *pBone = s.AddBone((L"b" + std::to_wstring(100 + l)).c_str(), nullptr, 0, {}, {0, 1});
            pBone->SetWeightRange(0, nBig + 4);
            pBone->SetWeight(l, 1);
            pBone->SetWeight(nBig + l % 4, 1);
            if (l < 3)
                pBone->SetWeight(nBig - 1, 0.25f);
        }
        {
            AllocationCap guard(cap);
            s.model.RebuildSkinning();
        }
        EXPECT_EQ(0, s.pRecorder->m_sent[0].nWeightCalls);
        EXPECT_EQ(0, s.pRecorder->m_sent[0].nMatrixCalls);
        EXPECT_EQ(0u, s.model.GetMeshRecordAt(0)->m_bindings.GetLength());
        EXPECT_EQ(1, s.pRecorder->m_sent[1].nWeightCalls);
        EXPECT_EQ(40u, s.pRecorder->m_sent[1].nJointBones);
    }
}

} // namespace

namespace {

TEST(ModelBufferBones, InstanceClonesTheTreeWithoutWeights)
{
    SkinModel base({4});
    K3DModelBoneSpace *pArm = base.AddBone(L"arm", nullptr, 0, {1, 1, 1, 1}, {0});
    pArm->SetLocalPosition(K3DVector(1, 2, 3));
    pArm->SetHandle(K3DVector(0, 0, 4));
    pArm->SetFlags(K3DModelBoneSpace::flagPhysics);
    pArm->SetPhysRefId(KSystem::KString(L"silk"));
    base.AddBone(L"bone1", pArm, 0, {1, 1, 1, 1}, {0});
    // A bone outside the table: named after the first free "boneN".
    auto *pLoose = new K3DModelBoneSpace;
    base.model.GetBoneRoot().AddSpace(pLoose);
    base.model.RebuildSkinning();

    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(&base.model));
    ASSERT_EQ(3u, instance.GetBoneCount());
    K3DModelBoneSpace *pClone = instance.FindBone(L"arm");
    ASSERT_NE(nullptr, pClone);
    ASSERT_NE(nullptr, instance.FindBone(L"bone2"));
    EXPECT_EQ(std::wstring(L"bone2"), instance.FindBone(L"bone2")->GetName());
    EXPECT_EQ(pClone, instance.FindBone(L"bone1")->GetParentBone());
    EXPECT_EQ(&instance.GetBoneRoot(), instance.FindBone(L"bone2")->GetParentBone());
    EXPECT_TRUE(instance.HasPhysicsBones());
    EXPECT_EQ(3.0, pClone->GetLocalPosition().z);
    EXPECT_EQ(4.0, pClone->GetHandle().z);
    EXPECT_EQ(std::wstring(L"silk"), pClone->GetPhysRefId().GetBuffer());
    EXPECT_EQ(0u, pClone->GetWeightMap().GetLength());
    uint32_t nEntries = 9;
    pClone->GetMeshMatrices(nEntries);
    EXPECT_EQ(0u, nEntries);
    // The bindings point at the clones.
    ASSERT_EQ(2u, instance.GetMeshRecordAt(0)->m_bindings.GetLength());
    EXPECT_EQ(pClone, instance.GetMeshRecordAt(0)->m_bindings[0].pBone);
    // The clone moves on its own.
    pClone->SetLocalPosition(K3DVector(7, 0, 0));
    EXPECT_EQ(1.0, pArm->GetLocalPosition().x);

    // Transforms by name; a name the other model lacks is skipped.
    K3DMatrix turn;
    turn.m01 = 1, turn.m10 = -1, turn.m22 = 1;
    pArm->SetLocalMatrix(turn);
    pArm->SetPositionOffset(K3DVector(0, 5, 0));
    instance.SetBonesModified(false);
    instance.CopyBoneTransformsFrom(base.model);
    EXPECT_TRUE(instance.IsBonesModified());
    EXPECT_EQ(1.0, pClone->GetLocalMatrix().m01);
    EXPECT_EQ(5.0, pClone->GetPositionOffset().y);
    EXPECT_EQ(7.0, pClone->GetLocalPosition().x);
    EXPECT_EQ(0.0, instance.FindBone(L"bone2")->GetPositionOffset().y);

    // The skeleton's bounds over the joints and tips.
    K3DVector vMin, vMax;
    base.model.GetSkeletonBounds(vMin, vMax);
    EXPECT_EQ(0.0, vMin.x);
    EXPECT_GE(vMax.y, 5.0);
}

} // namespace

namespace {

TEST(ModelBufferBones, PruneRemovesJointsOfMissingAndSettledPhysicsBones)
{
    SkinModel s({4});
    s.AddBone(L"arm", nullptr, 0, {}, {});
    s.AddBone(L"tail", nullptr, 0, {}, {})->SetFlags(K3DModelBoneSpace::flagPhysics);
    s.AddBone(L"wing", nullptr, 0, {}, {})->SetFlags(K3DModelBoneSpace::flagPhysics);
    s.AddBone(L"fin", nullptr, 0, {}, {})->SetFlags(K3DModelBoneSpace::flagPhysics);
    K3DModelPose pose;
    // Sorted by name: arm, fin, ghost, gone, tail, wing; two removals in a
    // row show the scan staying at the same index.
    for (const wchar_t *pwszName : {L"arm", L"ghost", L"gone", L"tail", L"wing", L"fin"})
        ASSERT_NE(nullptr, pose.SetJoint(pwszName, new K3DPoseJoint));
    pose.GetJoint(L"wing")->m_physBlend = 0.5;          // blended: kept
    pose.GetJoint(L"fin")->m_physBlendTrack.Add(1.0f);  // one frame: removed
    pose.GetJoint(L"tail")->m_physBlendTrack.Add(1.0f); // two frames: kept
    pose.GetJoint(L"tail")->m_physBlendTrack.Add(0.5f);
    s.model.PrunePoseJoints(pose);
    std::vector<std::wstring> names;
    for (uint32_t i = 0; i < pose.GetJointCount(); ++i)
        names.push_back(pose.GetJointName((int)i));
    EXPECT_EQ((std::vector<std::wstring>{L"arm", L"tail", L"wing"}), names);
}

} // namespace

namespace {

K3DBoneDynamicsState StateWith(double x)
{
    K3DBoneDynamicsState state;
    state.currentHandle = K3DVector(x, 0, 0);
    state.velocity = K3DVector(0, x, 0);
    state.contactHold = (int32_t)x;
    return state;
}

TEST(ModelBufferBones, BoneParametersCopyByNameAndThroughTables)
{
    SkinModel a({4}), b({4});
    K3DModelBoneSpace *pArmA = a.AddBone(L"arm", nullptr, 0, {1, 1, 1, 1}, {0});
    K3DModelBoneSpace *pLegA = a.AddBone(L"leg", nullptr, 0, {1, 1, 1, 1}, {0});
    K3DModelBoneSpace *pArmB = b.AddBone(L"arm", nullptr, 0, {1, 1, 1, 1}, {0});
    K3DModelBoneSpace *pTailB = b.AddBone(L"tail", nullptr, 0, {1, 1, 1, 1}, {0});
    pArmB->SetDynamicsState(StateWith(3));
    pTailB->SetDynamicsState(StateWith(4));
    pLegA->SetDynamicsState(StateWith(2));
    const K3DMatrix before = pArmA->GetLocalMatrix();

    // By name: "leg" has no partner and keeps its state.
    a.model.CopyBoneParametersFrom(b.model);
    EXPECT_EQ(3.0, pArmA->GetDynamicsState().currentHandle.x);
    EXPECT_EQ(3.0, pArmA->GetDynamicsState().velocity.y);
    EXPECT_EQ(3, pArmA->GetDynamicsState().contactHold);
    EXPECT_EQ(2.0, pLegA->GetDynamicsState().currentHandle.x);
    EXPECT_EQ(before.m00, pArmA->GetLocalMatrix().m00);

    // Into a table, replacing an entry of the same name, and back.
    K3DModelBuffer::BoneParameterTable table;
    table.SetAs(L"arm", StateWith(9));
    table.SetAs(L"other", StateWith(8));
    EXPECT_EQ(0, b.model.CopyBoneParametersTo(table));
    ASSERT_EQ(3u, table.GetLength());
    EXPECT_EQ(3.0, table.Find(L"arm")->currentHandle.x);
    EXPECT_EQ(4.0, table.Find(L"tail")->currentHandle.x);
    EXPECT_EQ(8.0, table.Find(L"other")->currentHandle.x);
    table.SetAs(L"leg", StateWith(6));
    a.model.CopyBoneParametersFrom(table);
    EXPECT_EQ(6.0, pLegA->GetDynamicsState().currentHandle.x);
    EXPECT_EQ(3.0, pArmA->GetDynamicsState().currentHandle.x);
}

// The Part's search for coincident vertices, tried vertex by vertex, with
// the same sums: what the grid must reproduce exactly.
std::vector<std::vector<float>> LiteralUnify(const std::vector<K3DFloatVector4> &p, std::vector<std::vector<float>> w,
                                             double d)
{
    const size_t n = p.size();
    std::vector<uint8_t> marks(n, 0);
    for (size_t v = 0; v < n; ++v)
    {
        if (marks[v])
            continue;
        marks[v] = 1;
        std::vector<size_t> group{v};
        for (size_t u = 0; u < n; ++u)
        {
            if (marks[u])
                continue;
            const double dx = (double)p[u].x - p[v].x, dy = (double)p[u].y - p[v].y, dz = (double)p[u].z - p[v].z;
            if (dx * dx + dy * dy + dz * dz <= d * d)
                group.push_back(u), marks[u] = 1;
        }
        if (group.size() < 3)
            continue;
        std::vector<double> means(w.size());
        double sum = 0;
        for (size_t k = 0; k < w.size(); ++k)
        {
            double total = 0;
            for (size_t g : group)
                total += w[k][g];
            means[k] = total / group.size();
            sum += means[k];
        }
        for (size_t k = 0; k < w.size(); ++k)
            for (size_t g : group)
            {
                const float x = (float)(sum != 0 ? means[k] / sum : means[k]);
                // The map's page rule: a tiny value on an absent page reads 0.
                w[k][g] = x;
            }
    }
    return w;
}

TEST(ModelBufferBones, UnifyThroughTheGridMatchesTheLiteralSearch)
{
    // 600 vertices in clusters of 1 to 5 points on a lattice, with jitter
    // around the distance (some just inside, some just outside), chained
    // clusters, and vertices on cell borders.
    const uint32_t n = 600;
    std::mt19937 rng(196);
    std::uniform_real_distribution<float> jitter(-0.006f, 0.006f);
    std::vector<K3DFloatVector4> positions;
    while (positions.size() < n)
    {
        const float cx = (float)(rng() % 20) * 0.05f, cy = (float)(rng() % 20) * 0.05f, cz = (float)(rng() % 3);
        const uint32_t count = 1 + rng() % 5;
        for (uint32_t i = 0; i < count && positions.size() < n; ++i)
            positions.push_back(K3DFloatVector4(cx + jitter(rng), cy + jitter(rng), cz + jitter(rng), 1));
    }
    std::vector<std::vector<float>> weights(3, std::vector<float>(n));
    std::uniform_real_distribution<float> unit(0, 1);
    for (auto &bone : weights)
        for (float &x : bone)
            x = unit(rng) < 0.2f ? 0.0f : unit(rng);
    for (const double d : {0.01, 0.0101, 0.05, 0.0})
    {
        SkinModel s({n});
        K3DFloatVector4 *pPool = s.model.GetVertexAt(0);
        std::copy(positions.begin(), positions.end(), pPool);
        std::vector<K3DModelBoneSpace *> bones;
        for (uint32_t k = 0; k < 3; ++k)
            bones.push_back(s.AddBone((L"b" + std::to_wstring(k)).c_str(), nullptr, 0, weights[k], {0}));
        s.model.RebuildSkinning();
        const auto expected = LiteralUnify(positions, weights, d);
        s.model.UnifyBoneWeights(d, 0, 1);
        uint32_t nDiffer = 0;
        for (uint32_t k = 0; k < 3; ++k)
            for (uint32_t v = 0; v < n; ++v)
            {
                const float want = expected[k][v] > 1e-7f ? expected[k][v] : 0.0f;
                const float got = bones[k]->GetWeight(v);
                if (want != got && !(expected[k][v] <= 1e-7f && got <= 1e-7f))
                    ++nDiffer;
            }
        EXPECT_EQ(0u, nDiffer) << "distance " << d;
    }
}

} // namespace
