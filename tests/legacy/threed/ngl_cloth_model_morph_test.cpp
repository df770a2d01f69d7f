// The cloth model morph object (anchors, links, blends, seams, the step's
// stretch and swing, ResetToPose, the wind oscillators) and the cloth
// morphs of the bone model (weights handed to the simulation, fix levels,
// colliders, copies), the latter through a recording fake of the
// simulation's interface.
#include "legacy/threed/ngl_cloth_model_morph.h"

#include "legacy/threed/n3d_cloth_morph.h"
#include "legacy/threed/n3d_cloth_morph_seams.h"
#include "tests/support/legacy/n3d_model_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace LegacyModel;

namespace {

// A mesh primitive over its own vertex and normal tables: a grid of
// columns x rows vertices (row-major, row 0 at y = 0 going down by 1), two
// triangles a quad.
struct GridMesh
{
    // The record in block points into these two tables. A copied GridMesh therefore still refers
    // to the source's tables until vertexBase and normalBase are set again, as the stretch test
    // does.
    std::vector<K3DFloatVector4> vertexes, normals;
    std::vector<uint32_t> block;

    // Extra vertexes are numbered after the grid's, from nColumns * nRows on, and extra faces
    // follow the grid's faces. An extra face can therefore name both kinds of vertex.
    GridMesh(uint32_t nColumns, uint32_t nRows, const std::vector<std::vector<uint32_t>> &extraFaces = {},
             const std::vector<K3DFloatVector4> &extraVertexes = {})
    {
        for (uint32_t r = 0; r < nRows; ++r)
            for (uint32_t c = 0; c < nColumns; ++c)
                vertexes.push_back({float(c), -float(r), 0, 0});
        vertexes.insert(vertexes.end(), extraVertexes.begin(), extraVertexes.end());
        normals.assign(vertexes.size(), K3DFloatVector4{0, 0, -1, 0});
        std::vector<std::vector<uint32_t>> faces;
        for (uint32_t r = 0; r + 1 < nRows; ++r)
            for (uint32_t c = 0; c + 1 < nColumns; ++c)
            {
                // In a grid of three columns the first quad has a = 0, b = 1, d = 3 and e = 4,
                // giving the triangles 0 3 1 and 1 3 4. They share the edge from 1 to 3.
                const uint32_t a = r * nColumns + c, b = a + 1, d = a + nColumns, e = d + 1;
                faces.push_back({a, d, b});
                faces.push_back({b, d, e});
            }
        faces.insert(faces.end(), extraFaces.begin(), extraFaces.end());
        const uint32_t V = uint32_t(vertexes.size());
        block = {0x11, 0, V, 0, 0, 0};
        block.resize(6 + 2 * V, 0);
        // The size in bytes of the face part: two words for this size and the count, then four
        // words for each triangle. Eight triangles give 136. An extra face must be a triangle too
        // for this to hold.
        block.push_back(8 + 16 * uint32_t(faces.size()));
        block.push_back(uint32_t(faces.size()));
        for (const auto &f : faces)
        {
            block.push_back(uint32_t(f.size()));
            block.insert(block.end(), f.begin(), f.end());
        }
        // The record's size in bytes without its first four words. A 3 x 3 grid has 6 + 18 + 2 +
        // 32 = 58 words, so 232 - 16 = 216. It can be filled in only after the last face is
        // appended.
        block[3] = uint32_t(block.size() * 4 - 16);
        // Set last, when the tables have their final size; adding a vertex later could move the
        // storage and leave the pointer dangling.
        Mesh()->vertexBase = vertexes.data();
        Mesh()->normalBase = normals.data();
    }
    N3D_PRIMITIVE_MESH_POLY *Mesh() { return reinterpret_cast<N3D_PRIMITIVE_MESH_POLY *>(block.data()); }
};

NGL_CLOTH_PARAMETER Parameter(float swing, float stretch, float damping = 0.5f, float wind = 1.0f)
{
    return {0, swing, stretch, damping, wind};
}

// Everything not set here stays zero, so there is no displacement, no wind and no bone matrix. The
// wind period scale is 1 because 0 has a meaning of its own, tested further down.
NGL_CLOTH_STEP StepRecord(float dt, float gravity = -9.8f)
{
    NGL_CLOTH_STEP s;
    std::memset(&s, 0, sizeof(s));
    s.dt = dt;
    s.acceleration[1] = gravity;
    s.windPeriodScale = 1.0f;
    return s;
}

float Dist(const K3DFloatVector4 &a, const K3DFloatVector4 &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Owns one simulation object for the length of a scope. The fixed seed makes the random wind
// periods the same in every run.
struct Object
{
    NGLClothModelMorphObject *p = nullptr;
    Object()
    {
        p = NGLClothModelMorphObject::FromInterface(nglCreateClothModelMorph());
        p->SetRandomSeed(12345);
    }
    ~Object() { p->NGL_CLOTH_MODEL_MORPH::Release(p); }
};

} // namespace

TEST(NGLClothModelMorphTest, AnchorsBlendsAndRefusedMeshes)
{
    GridMesh grid(3, 3);
    const NGL_CLOTH_PARAMETER param = Parameter(0.5f, 0.5f);
    Object o;
    const float zeros[9] = {};
    // All nine weights are 0, so nothing would hold the cloth and the mesh is refused.
    EXPECT_EQ(o.p->AddMesh(&param, grid.Mesh(), zeros, 0, 9), 1) << "no anchor";
    EXPECT_EQ(o.p->AddMesh(nullptr, grid.Mesh(), zeros, 0, 9), 1);
    // A polygon record, whose first word is 3 where a mesh has 0x11. It must be turned away before
    // its words are read as a mesh.
    uint32_t polygon[8] = {3, 0, 1, 0};
    EXPECT_EQ(o.p->AddMesh(&param, reinterpret_cast<N3D_PRIMITIVE_MESH_POLY *>(polygon), zeros, 0, 1), 1);
    // The three refusals leave no half-built mesh behind.
    EXPECT_EQ(o.p->m_meshes.GetSize(), 0u);

    // Weights for vertexes 1.. only: 0.9998 anchors, 0.9997 hangs.
    const float weights[3] = {0.9998f, 0.9997f, 0.25f};
    // The first index 1 and the count 3 spread the weights over vertexes 1, 2 and 3; the rest
    // count as unweighted.
    ASSERT_EQ(o.p->AddMesh(&param, grid.Mesh(), weights, 1, 3), 0);
    const auto &mesh = *o.p->m_meshes.GetAt(0);
    EXPECT_EQ(mesh.m_nRecords, 9u) << "every vertex is reached from the anchor";
    EXPECT_EQ(mesh.m_records[0].iVertex, 1u);
    EXPECT_EQ(mesh.m_records[0].pLink, nullptr);
    for (uint32_t i = 1; i < mesh.m_nRecords; ++i)
    {
        const auto &r = mesh.m_records[i];
        ASSERT_NE(r.pLink, nullptr) << i;
        // The blend is one minus the weight: 0.0003 for vertex 2, 0.75 for vertex 3 and 1 for
        // vertexes without a weight. Vertex 2 lies just under the anchor limit, so it still hangs
        // from a link.
        const float want = r.iVertex == 2 ? 1 - 0.9997f : (r.iVertex == 3 ? 0.75f : 1.0f);
        EXPECT_FLOAT_EQ(r.blend, want) << "vertex " << r.iVertex;
        // A link sits earlier in the array than the record that hangs from it, so one pass in
        // array order meets every link before its dependants.
        EXPECT_LT(r.pLink - mesh.m_records.data(), int(i)) << "links come first";
    }
}

TEST(NGLClothModelMorphTest, StretchSwingSeamsAndResetToPose)
{
    // A seam: vertex 9 lies on vertex 4 and belongs only to a face of its
    // own with vertexes 2 and 5.
    GridMesh grid(3, 3, {{2, 9, 5}}, {{1, -1, 0, 0}});
    std::vector<float> weights(3, 1.0f); // the top row
    struct Case
    {
        float swing, stretch;
    };
    for (const Case c : {Case{1, 0}, Case{1, 1}, Case{0, 0.5f}, Case{0.5f, 0}})
    {
        // The copy gives each case an unmoved mesh. Its record still points at the original's
        // tables, so both bases are redirected before use.
        GridMesh g = grid;
        g.Mesh()->vertexBase = g.vertexes.data();
        g.Mesh()->normalBase = g.normals.data();
        const NGL_CLOTH_PARAMETER param = Parameter(c.swing, c.stretch);
        Object o;
        ASSERT_EQ(o.p->AddMesh(&param, g.Mesh(), weights.data(), 0, 3), 0);
        const auto &mesh = *o.p->m_meshes.GetAt(0);
        // Nine grid vertexes and the seam vertex. Vertex 9 must be among them although no grid
        // face uses it.
        ASSERT_EQ(mesh.m_nRecords, 10u);
        NGL_CLOTH_STEP step = StepRecord(0.02f);
        // The same sideways shift is applied in all five steps, so the hanging vertexes have
        // something to lag behind.
        step.displacement[0] = 0.3f;
        const std::vector<K3DFloatVector4> before = g.vertexes;
        for (int k = 0; k < 5; ++k)
            ASSERT_EQ(o.p->Step(&step), 0);
        for (uint32_t i = 0; i < mesh.m_nRecords; ++i)
        {
            const auto &r = mesh.m_records[i];
            if (r.pLink == nullptr)
            {
                EXPECT_EQ(g.vertexes[r.iVertex].x, before[r.iVertex].x) << "anchors follow the mesh";
                continue;
            }
            const K3DFloatVector4 v = g.vertexes[r.iVertex];
            const K3DFloatVector4 link = g.vertexes[r.pLink->iVertex];
            // The rest length from link to vertex. The offset is zero for the seam vertex, which
            // is why that one is checked separately.
            const float L = std::sqrt(r.restOffset[0] * r.restOffset[0] + r.restOffset[1] * r.restOffset[1] +
                                      r.restOffset[2] * r.restOffset[2]);
            if (r.iVertex == 9)
            {
                EXPECT_EQ(r.pLink->iVertex, 4u) << "the seam's vertexes are linked";
                EXPECT_EQ(Dist(v, link), 0.0f) << "and move together";
                continue;
            }
            if (c.swing == 0)
            {
                // The direction from the link is the rest offset.
                EXPECT_NEAR(v.x - link.x, r.restOffset[0], 1e-5);
                EXPECT_NEAR(v.y - link.y, r.restOffset[1], 1e-5);
            }
            if (c.stretch == 0)
            {
                EXPECT_NEAR(Dist(v, link), L, 1e-5) << "stretch 0 keeps the rest length";
            }
        }
        if (c.stretch == 1)
        {
            // The distance is free: vertex 3, hanging from the top row,
            // drifts away with the displacement.
            const auto &r = mesh.m_records[3];
            // Records 0 to 2 are the anchored top row, so record 3 is the first hanging one. The
            // next check makes sure that its link is itself an anchor.
            ASSERT_EQ(r.iVertex, 3u);
            ASSERT_EQ(r.pLink->pLink, nullptr);
            EXPECT_GT(std::fabs(Dist(g.vertexes[r.iVertex], g.vertexes[r.pLink->iVertex]) -
                                std::sqrt(r.restOffset[0] * r.restOffset[0] + r.restOffset[1] * r.restOffset[1])),
                      1e-3);
        }
        // A step below a millisecond only copies the records back.
        std::vector<K3DFloatVector4> moved = g.vertexes;
        // The table is filled with a marker so that a write can be seen. Assigning the same number
        // of elements keeps the storage, so vertexBase stays valid.
        g.vertexes.assign(g.vertexes.size(), K3DFloatVector4{7, 7, 7, 0});
        NGL_CLOTH_STEP tiny = StepRecord(0.0005f);
        ASSERT_EQ(o.p->Step(&tiny), 0);
        // Only hanging vertexes are compared. Anchors are read from the mesh and not written to
        // it, so they keep the marker.
        for (uint32_t i = 0; i < mesh.m_nRecords; ++i)
            if (mesh.m_records[i].pLink != nullptr)
            {
                EXPECT_EQ(g.vertexes[mesh.m_records[i].iVertex].x, moved[mesh.m_records[i].iVertex].x);
            }
        // Brings back the positions from before the marker, anchors included, because ResetToPose
        // places the cloth from the anchors. Each vertex is four floats, 16 bytes.
        std::memcpy(g.vertexes.data(), moved.data(), moved.size() * 16);

        // Back on the pose: link + rotated rest offset (a half turn about z),
        // no velocity.
        const K3DFloatMatrix turn(-1, -1, 1);
        step.pBoneMatrix = &turn;
        // A negative time step is refused by both calls with the result 1; the valid reset follows
        // with the unchanged record.
        NGL_CLOTH_STEP negative = step;
        negative.dt = -1;
        EXPECT_EQ(o.p->ResetToPose(&negative), 1);
        EXPECT_EQ(o.p->Step(&negative), 1);
        ASSERT_EQ(o.p->ResetToPose(&step), 0);
        for (uint32_t i = 0; i < mesh.m_nRecords; ++i)
        {
            const auto &r = mesh.m_records[i];
            EXPECT_EQ(r.velocity[0], 0.0f);
            EXPECT_EQ(r.velocity[1], 0.0f);
            if (r.pLink == nullptr)
                continue;
            // The half turn negates x and y, so a rest offset of (0, -1, 0) puts the vertex at
            // link + (0, 1, 0). That is why the offset is subtracted here.
            EXPECT_NEAR(r.position[0], r.pLink->position[0] - r.restOffset[0], 1e-5);
            EXPECT_NEAR(r.position[1], r.pLink->position[1] - r.restOffset[1], 1e-5);
            EXPECT_EQ(g.vertexes[r.iVertex].x, r.position[0]);
        }
    }
}

TEST(NGLClothModelMorphTest, HangingGridStaysFiniteAndAZeroWindPeriodScaleKeepsThePhases)
{
    GridMesh grid(6, 6);
    std::vector<float> weights(6, 1.0f);
    const NGL_CLOTH_PARAMETER param = Parameter(0.8f, 0.2f, 0.3f, 2.0f);
    Object o;
    ASSERT_EQ(o.p->AddMesh(&param, grid.Mesh(), weights.data(), 0, 6), 0);
    // A zero-filled record but for dt, gravity and a wind: its wind period
    // scale of 0 must leave the oscillators as they are.
    NGL_CLOTH_STEP step;
    std::memset(&step, 0, sizeof(step));
    step.dt = 0.01f;
    step.acceleration[1] = -9.8f;
    step.windDirection[2] = 1.0f;
    step.windStrength = 3.0f;
    const double phase = o.p->m_rPhase[1];
    // Two seconds of simulated time in steps of 0.01, long enough for an unstable update to grow
    // into infinities or NaN.
    for (int k = 0; k < 200; ++k)
        ASSERT_EQ(o.p->Step(&step), 0);
    EXPECT_EQ(o.p->m_rPhase[1], phase);
    for (size_t i = 0; i < grid.vertexes.size(); ++i)
    {
        const K3DFloatVector4 &v = grid.vertexes[i];
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << i;
        // The first six vertexes are the top row, all with weight 1, so gravity must not move
        // them.
        if (i < 6)
        {
            EXPECT_EQ(v.y, 0.0f) << "the top row is anchored";
        }
    }
    EXPECT_TRUE(std::isfinite(o.p->m_vWind[2]));
    // Vertex 35 is the bottom right corner, far from the anchors. The grid starts flat at z = 0
    // and only the wind acts along z.
    EXPECT_GT(std::fabs(grid.vertexes[35].z), 1e-4) << "the wind moved the cloth";
    // With a scale the phases advance by dt 2 pi / (period scale).
    step.windPeriodScale = 2.0f;
    o.p->Step(&step);
    // The first oscillator has the period 1 and had not moved before, so one step leaves it at
    // 0.01 * 2 pi / 2, about 0.0314.
    EXPECT_NEAR(o.p->m_rPhase[0], 0.01 * 6.283185307179586 / 2.0, 1e-9);

    // The generator is reproducible.
    NGLClothModelMorphObject &a = *o.p;
    a.SetRandomSeed(1);
    // Seeding draws three numbers, each one nine times the last plus a constant, modulo 2 to the
    // 32nd. From seed 1 the first is 0x4589AC60.
    EXPECT_EQ(a.m_nRandom, 9u * (9u * (9u * 1u + 0x4589AC57u) + 0x4589AC57u) + 0x4589AC57u);
    EXPECT_EQ(a.m_rPeriod[0], 1.0);
    // The first period is fixed at 1; this one is drawn at random from 0.5 up to but not including
    // 1.5.
    EXPECT_GE(a.m_rPeriod[1], 0.5);
    EXPECT_LT(a.m_rPeriod[1], 1.5);
}

namespace {

// A recording stand-in for the simulation behind the cloth morphs.
struct FakeMorph
{
    // Must remain the first member, because Of turns a pointer to the interface back into the
    // FakeMorph by a plain cast.
    NGL_CLOTH_MODEL_MORPH iface;
    std::vector<std::string> log;
    std::vector<float> weights;
    uint32_t nOffset = 0, nCount = 0;
    float rJoin = 0;
    const NGL_CLOTH_COLLIDER *pColliders = nullptr;
    uint32_t nColliders = 0;
    NGL_CLOTH_STEP step{};
    // Release only sets this mark and does not free the object, so a test can still look at the
    // fake after its model has gone.
    bool bReleased = false;

    static FakeMorph *Of(NGL_CLOTH_MODEL_MORPH *p) { return reinterpret_cast<FakeMorph *>(p); }

    FakeMorph()
    {
        iface.Release = [](NGL_CLOTH_MODEL_MORPH *p) {
            Of(p)->log.push_back("release");
            Of(p)->bReleased = true;
            return int32_t(0);
        };
        iface.RemoveAllMeshes = [](NGL_CLOTH_MODEL_MORPH *p) { return Of(p)->Note("remove"); };
        iface.ResetVelocities = [](NGL_CLOTH_MODEL_MORPH *p) { return Of(p)->Note("reset"); };
        // Keeps the caller's pointer and copies nothing, so reading pColliders later shows the
        // array as the model holds it then.
        iface.SetColliders = [](NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_COLLIDER *pRecords, uint32_t n) {
            Of(p)->pColliders = pRecords, Of(p)->nColliders = n;
            return Of(p)->Note("colliders " + std::to_string(n));
        };
        iface.AddMesh = [](NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_PARAMETER *, N3D_PRIMITIVE_MESH_POLY *pMesh,
                           const float *pWeights, uint32_t nFirst, uint32_t n) {
            Of(p)->Weights(pWeights, nFirst, n);
            return Of(p)->Note("mesh " + std::to_string(pMesh->count));
        };
        iface.AddJoinedMesh = [](NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_PARAMETER *, N3D_PRIMITIVE_MESH_POLY *,
                                 float rJoin, const float *pWeights, uint32_t nFirst, uint32_t n) {
            Of(p)->Weights(pWeights, nFirst, n);
            Of(p)->rJoin = rJoin;
            return Of(p)->Note("joined");
        };
        // The record is copied because the caller's may be gone by the time the test reads it. The
        // bone matrix inside it stays a pointer.
        iface.Step = [](NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_STEP *pStep) {
            Of(p)->step = *pStep;
            return Of(p)->Note("step");
        };
        iface.ResetToPose = [](NGL_CLOTH_MODEL_MORPH *p, const NGL_CLOTH_STEP *) { return Of(p)->Note("pose"); };
    }
    // Returns 0, the success result, so that an entry of the table can log and return in one
    // expression.
    int32_t Note(const std::string &text)
    {
        log.push_back(text);
        return 0;
    }
    // Copies the weights handed over. A count of 0 leaves the vector empty, so check nCount before
    // indexing it.
    void Weights(const float *p, uint32_t nFirst, uint32_t n)
    {
        weights.assign(p, p + n);
        nOffset = nFirst, nCount = n;
    }
};

// Every fake made since the scope began, in order of creation. The factory adds to it and
// FakeScope deletes from it.
std::vector<FakeMorph *> g_fakes;

NGL_CLOTH_MODEL_MORPH *MakeFake(void *)
{
    g_fakes.push_back(new FakeMorph);
    return &g_fakes.back()->iface;
}

// Sends new cloth simulations to the fakes. Declare it before the models and morphs of a test: it
// is then destroyed after them, and their Release calls still reach live fakes.
struct FakeScope
{
    FakeScope() { N3DClothMorphSeams::SetFactory(MakeFake, nullptr); }
    ~FakeScope()
    {
        N3DClothMorphSeams::SetFactory(nullptr, nullptr);
        for (FakeMorph *p : g_fakes)
            delete p;
        g_fakes.clear();
    }
};

typedef N3DBonePolygonModel::N3DBoneJoint Bone;

// A bone model of 40 vertexes: a cloth mesh over 20..39 (primitive 0),
// two collider meshes over 0..3 and 4..7 (primitives 1 and 2), bones
// "parent" [0, 40) and its child "bone".
void MakeClothModel(N3DBonePolygonModel &model, uint32_t nBoneFirst, uint32_t nBoneCount, float rBoneWeight,
                    float rParentWeight)
{
    model.SetVertexCount(40);
    model.SetNormalCount(40);
    for (uint32_t i = 0; i < 40; ++i)
        model.m_pVertexes[i] = {float(i % 4), float(i / 4), float(i % 3), 0};
    model.CommitVertexes(0, 40);
    N3D_SURFACE_ATTRIBUTE *s = model.AddSurfaceAttribute(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Face indices count from the mesh's first vertex, so index 4 means vertex 24 of the model.
    AddPrimitive(model, LegacyModel::Mesh(0x11, s, 20, 20, {0, 1, 4, 1, 5, 4}));
    AddPrimitive(model, LegacyModel::Mesh(0x11, s, 0, 4, {0, 1, 2, 1, 3, 2}));
    AddPrimitive(model, LegacyModel::Mesh(0x11, s, 4, 4, {0, 1, 2, 1, 3, 2}));
    AddPrimitive(model, Polygon(1, s, {0, 1, 2}));
    Bone *pParent = new Bone;
    pParent->m_wstrName = L"parent";
    pParent->SetVertexRange(0, 40);
    for (uint32_t i = 0; i < 40; ++i)
        pParent->m_pVertexWeights[i] = i == 25 ? 0.0f : (i == 26 ? -1.0f : rParentWeight);
    Bone *pBone = new Bone;
    pBone->m_wstrName = L"bone";
    pBone->SetVertexRange(nBoneFirst, nBoneCount);
    for (uint32_t i = 0; i < nBoneCount; ++i)
        pBone->m_pVertexWeights[i] = i == 0 ? 1.0f : rBoneWeight;
    pParent->AddChild(pBone);
    model.m_bones.Add(pParent);
}

// Kind 0 makes a collider, 1 a cloth mesh and 2 a joined cloth mesh. The entry is handed to the
// morph's list and the pointer returned is only for filling it in.
N3DBonePolygonModel::CLOTH_MESH_ENTRY *AddEntry(N3DBonePolygonModel::N3DClothMorph &morph, uint32_t nKind,
                                                uint32_t iPrimitive, uint32_t nFixLevels = 0)
{
    auto *p = new N3DBonePolygonModel::CLOTH_MESH_ENTRY{};
    p->m_nKind = nKind;
    p->m_iPrimitive = iPrimitive;
    p->m_nFixLevels = nFixLevels;
    // One parameter with two uses: the bind tests find this 0.25 as a collider's radius and, for
    // kind 2, as the join distance.
    const float radius = 0.25f;
    std::memcpy(&p->m_colliderParam[1], &radius, 4);
    morph.m_meshes.Add(p);
    return p;
}

} // namespace

TEST(N3DClothMorphTest, BindHandsWeightsRangesAndColliders)
{
    FakeScope fakes;
    {
        // Bone [10, 30) over the mesh [20, 40): offset 0, weights from 10.
        N3DBonePolygonModel model;
        MakeClothModel(model, 10, 20, 0.5f, 0.5f);
        auto *pMorph = new N3DBonePolygonModel::N3DClothMorph;
        pMorph->m_wstrName = L"bone";
        AddEntry(*pMorph, 1, 0);
        AddEntry(*pMorph, 0, 1);
        AddEntry(*pMorph, 0, 2);
        AddEntry(*pMorph, 1, 3); // a polygon: skipped
        AddEntry(*pMorph, 1, 9); // missing: skipped
        model.m_clothMorphs.Add(pMorph);
        ASSERT_EQ(model.BindClothMorphs(), NSL_RESULT_SUCCESS);
        ASSERT_EQ(g_fakes.size(), 1u);
        FakeMorph &fake = *g_fakes[0];
        // The two entries that cannot be used leave no trace in the log. Both colliders arrive
        // together in one call, after the cloth mesh.
        EXPECT_EQ(fake.log, (std::vector<std::string>{"mesh 20", "colliders 2"}));
        EXPECT_EQ(fake.nOffset, 0u);
        // Bone and mesh overlap in vertexes 20 to 29, hence ten weights. The first is the bone's
        // weight number 10, which is 0.5; its number 0 would be 1.
        EXPECT_EQ(fake.nCount, 10u);
        EXPECT_EQ(fake.weights[0], 0.5f) << "bone weight 10 on";
        const auto *pEntry = pMorph->m_meshes.GetAt(0);
        EXPECT_EQ(pEntry->m_pMesh->vertexBase, model.m_pRestVertexes + 20) << "the copy refers to the rest table";
        ASSERT_NE(pMorph->m_meshes.GetAt(1)->m_pCollider, nullptr);
        EXPECT_EQ(pMorph->m_meshes.GetAt(3)->m_pMesh, nullptr);

        // Two colliders and three records: five, the meshes' first.
        NGL_CLOTH_COLLIDER extra[3] = {};
        // The last of the three extra records is marked. Behind the two mesh colliders it must
        // land at index 4.
        extra[2].radius = 9;
        ASSERT_EQ(model.SetClothCollision(extra, 3), NSL_RESULT_SUCCESS);
        ASSERT_EQ(fake.nColliders, 5u);
        EXPECT_EQ(fake.pColliders[0].pKernels, pMorph->m_meshes.GetAt(1)->m_pCollider);
        EXPECT_EQ(fake.pColliders[1].pKernels, pMorph->m_meshes.GetAt(2)->m_pCollider);
        EXPECT_EQ(fake.pColliders[1].radius, 0.25f);
        EXPECT_EQ(fake.pColliders[4].radius, 9.0f);

        // The parameter record steps with the joint's matrix in word 12.
        NGL_CLOTH_STEP step{};
        step.dt = 0.5f;
        ASSERT_EQ(model.SetClothParameter(&step), NSL_RESULT_SUCCESS);
        // The step carries the address of the joint's own matrix, so the simulation sees the
        // bone's current pose and not a copy.
        EXPECT_EQ(fake.step.pBoneMatrix, &model.FindBoneJoint(L"bone")->m_fmatGlobal);
        EXPECT_EQ(fake.step.dt, 0.5f);
        model.ApplyBones(); // rebuilds the colliders from the deformed meshes

        // A copied set is deep and unbound.
        N3DBonePolygonModel::N3DClothMorphModelSet copy(model.m_clothMorphs);
        ASSERT_EQ(copy.GetSize(), 1u);
        EXPECT_EQ(copy.GetAt(0)->m_pMorph, nullptr);
        EXPECT_EQ(copy.GetAt(0)->m_meshes.GetSize(), 5u);
        EXPECT_NE(copy.GetAt(0)->m_meshes.GetAt(0), pMorph->m_meshes.GetAt(0));
        EXPECT_EQ(copy.GetAt(0)->m_meshes.GetAt(0)->m_pMesh, nullptr);
        // The copy has no simulation of its own, so stepping it fails instead of moving the
        // original's cloth.
        EXPECT_EQ(copy.GetAt(0)->Step(&step), NSL_RESULT_FAILED);
    }
    // The fake is still there because FakeScope, declared outside the inner block, outlives the
    // model.
    EXPECT_TRUE(g_fakes[0]->bReleased) << "the model's end releases the simulation";

    struct Case
    {
        uint32_t nFirst, nCount, nFixLevels;
        float rBone, rParent;
        uint32_t nWantOffset, nWantCount;
        float rWant; // the weight handed for mesh vertex 3
    };
    const Case cases[] = {
        {5, 10, 0, 0.5f, 0.5f, 0, 0, 0},      // ends before the mesh: none
        {22, 4, 0, 0.5f, 0.5f, 2, 4, 0.5f},   // starts inside the mesh
        {20, 8, 1, 0.5f, 0.5f, 0, 20, 0.75f}, // merged with the parent's 0.5
        {20, 8, 1, 0.5f, 0.0f, 0, 20, 0.5f},  // a parent weight of 0 adds nothing
        {20, 8, 1, 0.5f, -0.5f, 0, 20, 0.5f}, // nor one below 0
    };
    for (const Case &c : cases)
    {
        N3DBonePolygonModel model;
        MakeClothModel(model, c.nFirst, c.nCount, c.rBone, c.rParent);
        N3DBonePolygonModel::N3DClothMorph morph;
        morph.m_wstrName = L"bone";
        AddEntry(morph, 2, 0, c.nFixLevels);
        ASSERT_EQ(morph.Bind(&model), NSL_RESULT_SUCCESS);
        const FakeMorph &fake = *g_fakes.back();
        EXPECT_EQ(fake.log.front(), "joined");
        EXPECT_EQ(fake.rJoin, 0.25f);
        EXPECT_EQ(fake.nOffset, c.nWantOffset) << c.nFirst;
        ASSERT_EQ(fake.nCount, c.nWantCount) << c.nFirst;
        if (c.nWantCount != 0)
        {
            // The weights start at the offset, so mesh vertex 3 is entry 1 when the offset is 2.
            EXPECT_FLOAT_EQ(fake.weights[3 - c.nWantOffset], c.rWant) << c.nFirst << " " << c.rParent;
        }
        if (c.nFixLevels != 0)
        {
            // Mesh vertex 0 has the bone's full weight, and merging with the parent must not push
            // it above 1.
            EXPECT_FLOAT_EQ(fake.weights[0], 1.0f);
            EXPECT_FLOAT_EQ(fake.weights[5], 0.5f) << "vertex 25: the parent's 0 leaves the bone's weight";
            // Entry 10 is vertex 30, past the bone's last vertex 27. Only the parent counts there,
            // and a negative parent weight comes out as 0.
            EXPECT_FLOAT_EQ(fake.weights[10], c.rParent > 0 ? c.rParent : 0.0f) << "outside the bone";
        }
    }

    // A bone the model does not have.
    N3DBonePolygonModel model;
    MakeClothModel(model, 0, 4, 1, 1);
    N3DBonePolygonModel::N3DClothMorph morph;
    morph.m_wstrName = L"nobody";
    // Counted before the call to show that a missing bone is noticed before a simulation is made.
    const size_t nFakes = g_fakes.size();
    EXPECT_EQ(morph.Bind(&model), NSL_RESULT_FAILED);
    EXPECT_EQ(morph.m_pMorph, nullptr);
    EXPECT_EQ(g_fakes.size(), nFakes);
    NGL_CLOTH_STEP step{};
    EXPECT_EQ(morph.Step(&step), NSL_RESULT_FAILED);
    EXPECT_EQ(morph.SetCollision(nullptr, 0), NSL_RESULT_FAILED);
}

TEST(N3DClothMorphTest, BoundThroughTheRealSimulation)
{
    N3DBonePolygonModel model;
    // Both vertexes of the bone have weight 1, so mesh vertexes 0 and 1 are the anchors. No
    // FakeScope is active, so Bind gets the real object.
    MakeClothModel(model, 20, 2, 1.0f, 0.0f);
    N3DBonePolygonModel::N3DClothMorph morph;
    morph.m_wstrName = L"bone";
    auto *pEntry = AddEntry(morph, 1, 0);
    const NGL_CLOTH_PARAMETER param = Parameter(0.5f, 0.5f);
    // The entry keeps the first four floats, 16 bytes, in one array and the wind response in a
    // field of its own, so the record is copied in two parts.
    std::memcpy(pEntry->m_clothParam, &param, 16);
    pEntry->m_rWindResponse = param.windResponse;
    ASSERT_EQ(morph.Bind(&model), NSL_RESULT_SUCCESS);
    auto *pObject = NGLClothModelMorphObject::FromInterface(morph.m_pMorph);
    ASSERT_EQ(pObject->m_meshes.GetSize(), 1u);
    // Records count vertexes within the mesh: 0 here is vertex 20 of the model, the bone's first.
    EXPECT_EQ(pObject->m_meshes.GetAt(0)->m_records[0].iVertex, 0u);
    NGL_CLOTH_STEP step = StepRecord(0.02f);
    EXPECT_EQ(morph.Step(&step), 0);
    EXPECT_EQ(morph.ResetToPose(&step), 0);
}

TEST(NGLClothModelMorphTest, ClothPushedIntoASphereStaysOutsideIt)
{
    // A sphere of radius 0.7 before the cloth, built as a closed grid with
    // poles, its collision object made by the cloth kernels.
    const uint32_t c = 15, r = 10;
    // The sphere reaches from z = 0.2 to 1.6, so it lies wholly behind the flat cloth at z = 0 and
    // inside the cloth's outline.
    const K3DFloatVector4 centre = {2.5f, -3, 0.9f, 0};
    std::vector<K3DFloatVector4> points;
    points.push_back({centre.x, centre.y + 0.7f, centre.z, 0});
    for (uint32_t j = 1; j < r; ++j)
        for (uint32_t k = 0; k <= c; ++k)
        {
            // Sixteen points a ring, 22.5 degrees apart, with the first one not repeated. The
            // angle runs backwards to make the faces look outward, which the test of the centre
            // confirms.
            const double theta = 3.141592653589793 * j / r, phi = -6.283185307179586 * k / (c + 1);
            points.push_back({centre.x + float(0.7 * std::sin(theta) * std::cos(phi)),
                              centre.y + float(0.7 * std::cos(theta)),
                              centre.z + float(0.7 * std::sin(theta) * std::sin(phi)), 0});
        }
    points.push_back({centre.x, centre.y - 0.7f, centre.z, 0});
    N3DPolygonModel sphere;
    N3D_PRIMITIVE_MESH_POLY *pSphere =
        sphere.AddGridMesh(nullptr, c, r, 0x31, points.data(), nullptr, nullptr, nullptr);
    ASSERT_NE(pSphere, nullptr);
    // Two poles and nine rings of 16 points: 146.
    ASSERT_EQ(pSphere->count, uint32_t(points.size()));
    NGL_CLOTH_KERNELS *pKernels = nglCreateClothKernels();
    ASSERT_NE(pKernels, nullptr);
    ASSERT_EQ(N3DBuildCollider(pKernels, pSphere), 0);
    ASSERT_GT(pKernels->triangleCount, 0);
    int32_t inside = 0;
    const float centrePoint[3] = {centre.x, centre.y, centre.z};
    // The margin is 0, so this asks about the bare surface. The answer is -1 for the centre, while
    // points clear of the sphere give 0.
    pKernels->IsInside(pKernels, centrePoint, 0, &inside);
    ASSERT_EQ(inside, -1) << "the sphere's faces look outward";
    NGL_CLOTH_COLLIDER collider = {pKernels, 0, 0.1f, 0};

    GridMesh grid(6, 6);
    std::vector<float> weights(6, 1.0f);
    const NGL_CLOTH_PARAMETER param = Parameter(0.7f, 0.3f, 0.5f, 1.0f);
    Object o;
    ASSERT_EQ(o.p->AddMesh(&param, grid.Mesh(), weights.data(), 0, 6), 0);
    o.p->SetColliders(&collider, 1);
    NGL_CLOTH_STEP step = StepRecord(0.02f);
    // Carries the cloth towards the sphere by 0.03 along z in every step.
    step.displacement[2] = 0.03f;
    for (int k = 0; k < 200; ++k)
    {
        ASSERT_EQ(o.p->Step(&step), 0);
        // Starts at 6 because the anchored top row follows the mesh and is not pushed out by
        // colliders.
        for (uint32_t i = 6; i < 36; ++i)
        {
            const float *v = &grid.vertexes[i].x;
            int32_t hit = 0;
            // Asks with 99 percent of the collider's radius, 0.099 for 0.1, so that a vertex
            // resting exactly on the margin does not fail through rounding.
            pKernels->IsInside(pKernels, v, 0.99f * collider.radius, &hit);
            ASSERT_EQ(hit, 0) << "step " << k << " vertex " << i;
        }
    }
    float rDeepest = 0;
    for (const K3DFloatVector4 &v : grid.vertexes)
        rDeepest = std::max(rDeepest, v.z);
    // The front of the sphere is at 0.9 - 0.7 = 0.2. Without this check the loop above would also
    // pass for cloth that never got near the sphere.
    EXPECT_GT(rDeepest, centre.z - 0.7f) << "the cloth was pushed past the sphere's front";

    // Without the collider the same push carries cloth into the sphere.
    GridMesh free(6, 6);
    Object bare;
    ASSERT_EQ(bare.p->AddMesh(&param, free.Mesh(), weights.data(), 0, 6), 0);
    bool bEntered = false;
    // Same cloth and same push, stopped at the first vertex found inside. This proves that the
    // collider, and not the path of the cloth, kept the vertexes out above.
    for (int k = 0; k < 100 && !bEntered; ++k)
    {
        bare.p->Step(&step);
        for (uint32_t i = 6; i < 36; ++i)
        {
            int32_t hit = 0;
            pKernels->IsInside(pKernels, &free.vertexes[i].x, 0.99f * collider.radius, &hit);
            bEntered = bEntered || hit != 0;
        }
    }
    EXPECT_TRUE(bEntered);
    pKernels->Release(pKernels);
}
