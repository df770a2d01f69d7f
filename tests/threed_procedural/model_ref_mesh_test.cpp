// The model-reference generator with a model filled in code: the copy's
// transform, the UV and colour fallbacks, the output buffer's range, name
// resolution (also through the model an instance shares its data with),
// and damaged meshes that are skipped while the others copy.
#include <gtest/gtest.h>

#include "support/generator_fixtures.h"
#include "threed/procedural/k3d_model_ref_mesh_controller.h"

using namespace KovaraGL;
using namespace generator_test;
typedef K3DModelRefMeshController Ref;

namespace {

// A scene with one generator attached and one model already registered. The model is handed over
// before the generator exists, so the first call of Name finds it.
struct RefScene
{
    Scene scene;
    ModelFixture model;
    Ref *pRef = nullptr;

    // Meshes 0 (3 vertices, with UVs and colours) and 1 (4 vertices, none)
    // in group "pair"; the model is the asset "robot".
    RefScene()
    {
        model.AddMesh(3, {0, 1, 2}, true, true, 0);
        model.AddMesh(4, {0, 1, 2, 2, 1, 3}, false, false, 10);
        model.Group(L"pair", 0, 2);
        Hand();
        pRef = scene.Attach(new Ref);
    }
    // Registers the model and sets the fixture's flag in the same step. Tests that build their own
    // ModelFixture repeat this pair, and the two lines belong together.
    void Hand()
    {
        scene.AddModel(L"robot", model.pModel);
        model.bHanded = true;
    }
    void Name(const wchar_t *pwszModel, const wchar_t *pwszGroup)
    {
        pRef->SetParameterString(0, pwszModel);
        pRef->SetParameterString(1, pwszGroup);
    }
};

} // namespace

// Traces both meshes through zoom, rotation and offset. Vertex 1 of mesh 0 starts at (1, 2, -1),
// is zoomed to (2, 6, -4), turned to (-6, 2, -4) and moved to (-5, 0, -3.5). The three zoom
// factors differ, so applying the rotation before the zoom would give other numbers.
TEST(ModelRefMesh, CopiesTheGroupTransformed)
{
    RefScene s;
    s.Name(L"robot", L"pair");
    K3DMatrix r(1, 1, 1);
    r.RotateZ(1, 0);
    s.pRef->SetParameterMatrix(3, r);
    s.pRef->SetParameterVector(4, K3DVector(2, 3, 4));
    s.pRef->SetParameterVector(5, K3DVector(1, -2, 0.5));
    Buffers b;
    s.pRef->Generate(nullptr, nullptr, b.pointers, 1);
    const auto &prims = b.buffers[0].m_primitives;
    ASSERT_EQ(2u, prims.size());
    // The x at which each mesh starts, matching the last argument of AddMesh in RefScene.
    const float first[2] = {0, 10};
    for (size_t m = 0; m < 2; ++m)
    {
        const Primitive &p = prims[m];
        ASSERT_EQ(m == 0 ? 3u : 4u, p.positions.size());
        EXPECT_EQ(4, p.typePrimitive);
        EXPECT_EQ(nullptr, p.pMaterial);
        for (uint32_t i = 0; i < p.positions.size(); ++i)
        {
            // Zoom, then the quarter turn (x, y) -> (-y, x), then the offset.
            const V3 src{first[m] + i, 2.0 * i, -1.0 * i};
            const V3 zoomed{2 * src.x, 3 * src.y, 4 * src.z};
            EXPECT_NEAR(-zoomed.y + 1, p.positions[i].x, 1e-5);
            EXPECT_NEAR(zoomed.x - 2, p.positions[i].y, 1e-5);
            EXPECT_NEAR(zoomed.z + 0.5, p.positions[i].z, 1e-5);
            EXPECT_EQ(0.0f, p.positions[i].w);
            // Normals turned only: (0, 0.6, 0.8) -> (-0.6, 0, 0.8).
            EXPECT_NEAR(-0.6, p.normals[i].x, 1e-6);
            EXPECT_NEAR(0.0, p.normals[i].y, 1e-6);
            EXPECT_NEAR(0.8, p.normals[i].z, 1e-6);
            if (m == 0)
            {
                EXPECT_EQ(0.25f * i, p.uvs[i].x);
                // The multiply colour grows by one with each vertex, which shows that colours are
                // copied in vertex order and not repeated from the first.
                EXPECT_EQ(0x80102030u + i, p.colours[i].rgbMul);
                EXPECT_EQ(0x00010203u, p.colours[i].rgbAdd);
            }
            else
            {
                // Mesh 1 was added without UVs and colours, so it gets zero UVs and the neutral
                // colour pair: multiply by white, add nothing.
                EXPECT_EQ(0.0f, p.uvs[i].x);
                EXPECT_EQ(0.0f, p.uvs[i].y);
                EXPECT_EQ(0xFFFFFFFFu, p.colours[i].rgbMul);
                EXPECT_EQ(0u, p.colours[i].rgbAdd);
            }
        }
    }
    // Indices count from the mesh's own first vertex. They are not moved up by the three vertices
    // of mesh 0, which was laid before it.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 3}), prims[1].indices);
}

// Two UVs for three vertices make the whole array unusable. Vertex 1 still has an entry of its
// own, 0.25, so reading 0 there shows that no part of the array is used. The colours are judged
// separately and stay.
TEST(ModelRefMesh, ShortUVArrayFallsBackToZeros)
{
    RefScene s;
    s.model.pModel->GetMeshRecordAt(0)->m_uvMap.Resize(2);
    s.Name(L"robot", L"pair");
    Buffers b;
    s.pRef->Generate(nullptr, nullptr, b.pointers, 1);
    ASSERT_EQ(2u, b.buffers[0].m_primitives.size());
    EXPECT_EQ(0.0f, b.buffers[0].m_primitives[0].uvs[1].x);
    EXPECT_EQ(0x80102031u, b.buffers[0].m_primitives[0].colours[1].rgbMul);
}

TEST(ModelRefMesh, OutputBufferOutOfRangeProducesNothing)
{
    RefScene s;
    s.Name(L"robot", L"pair");
    // With two buffers, 2 is the first index past the end and -1 lies below the range. Either way
    // Generate returns 1 and reserves nothing, and the index is not clamped to a valid buffer.
    for (const int32_t n : {2, -1})
    {
        s.pRef->SetParameterInteger(2, n);
        Buffers b;
        EXPECT_EQ(1, s.pRef->Generate(nullptr, nullptr, b.pointers, 2));
        EXPECT_EQ(0, b.Reservations(0) + b.Reservations(1));
    }
    s.pRef->SetParameterInteger(2, 1);
    Buffers b;
    s.pRef->Generate(nullptr, nullptr, b.pointers, 2);
    EXPECT_EQ(2u, b.buffers[1].m_primitives.size());
    EXPECT_TRUE(b.buffers[0].m_primitives.empty());
}

TEST(ModelRefMesh, NamesResolveWhenTheyChange)
{
    Scene scene;
    Ref *pRef = scene.Attach(new Ref);
    pRef->SetParameterString(0, L"robot");
    pRef->SetParameterString(1, L"pair");
    // The asset does not exist yet, so setting the name finds nothing. Adding the asset later does
    // not trigger a lookup by itself, as the next checks show.
    EXPECT_EQ(nullptr, pRef->GetResolvedModel());
    ModelFixture model;
    model.AddMesh(3, {0, 1, 2}, true, true, 0);
    model.Group(L"pair", 0, 1);
    model.Group(L"another", 0, 1);
    scene.AddModel(L"robot", model.pModel);
    model.bHanded = true;
    // The same text again: not looked up again.
    pRef->SetParameterString(0, L"robot");
    EXPECT_EQ(nullptr, pRef->GetResolvedModel());
    // Emptying the name first makes the next assignment a change, and that is what starts a new
    // lookup.
    pRef->SetParameterString(0, L"");
    pRef->SetParameterString(0, L"robot");
    EXPECT_EQ(model.pModel, pRef->GetResolvedModel());
    // The group name was set while the model was still unresolved and is not set again. Resolving
    // the model has to resolve the group with it.
    EXPECT_NE(nullptr, pRef->GetResolvedGroup());
    EXPECT_EQ((std::vector<std::wstring>{L"robot"}), Options(*pRef, 0));
    // "pair" was added first but is expected second, so the list does not follow the order of
    // insertion.
    EXPECT_EQ((std::vector<std::wstring>{L"another", L"pair"}), Options(*pRef, 1));
    pRef->SetParameterString(1, L"none");
    EXPECT_EQ(nullptr, pRef->GetResolvedGroup());
    Buffers b;
    EXPECT_EQ(1, pRef->Generate(nullptr, nullptr, b.pointers, 1));
    EXPECT_EQ(0, b.Reservations());
}

TEST(ModelRefMesh, GroupOfTheModelAnInstanceSharesDataWith)
{
    Scene scene;
    // Locals are destroyed in reverse order, so this fixture goes before the scene that holds the
    // instance. The assets are therefore cleared by hand at the end of the test.
    ModelFixture base;
    base.AddMesh(3, {0, 1, 2}, true, true, 0);
    base.Group(L"body", 0, 1);
    K3DModelBuffer *pInstance = new K3DModelBuffer;
    ASSERT_EQ(0, pInstance->CreateInstanceOf(base.pModel));
    scene.AddModel(L"copy", pInstance);
    Ref *pRef = scene.Attach(new Ref);
    pRef->SetParameterString(0, L"copy");
    pRef->SetParameterString(1, L"body");
    EXPECT_EQ(pInstance, pRef->GetResolvedModel());
    EXPECT_NE(nullptr, pRef->GetResolvedGroup());
    EXPECT_EQ((std::vector<std::wstring>{L"body"}), Options(*pRef, 1));
    // The instance goes with the scene, before its base.
    scene.composer.GetAssets().Clear();
}

// Meshes 1 to 4 are each damaged in one way, and 0 and 5 stay whole. The survivors are told apart
// by their first x, 10 times the mesh number, so 0 and 50 must come out.
TEST(ModelRefMesh, DamagedMeshesAreSkipped)
{
    Scene scene;
    ModelFixture model;
    for (int m = 0; m < 6; ++m)
        model.AddMesh(3, {0, 1, 2}, true, true, 10.0f * m);
    // The group claims nine meshes where the model has six, so the generator also has to stop at
    // the model's last mesh.
    model.Group(L"all", 0, 9);
    K3DModelBuffer &mb = *model.pModel;
    // 1: first position at the end of the shared positions.
    mb.GetMeshRecordAt(1)->m_iFirstVertex = (int32_t)mb.GetVertexCount();
    // 2: first normal + count past the shared normals.
    mb.GetMeshRecordAt(2)->m_iFirstNormal = (int32_t)mb.GetNormalCount() - 2;
    // 3: an index naming a vertex past the mesh's own.
    mb.GetMeshRecordAt(3)->m_indices[2] = 3;
    // 4: an index array shorter than the index count.
    mb.GetMeshRecordAt(4)->m_indices.Resize(2);
    scene.AddModel(L"m", model.pModel);
    model.bHanded = true;
    Ref *pRef = scene.Attach(new Ref);
    pRef->SetParameterString(0, L"m");
    pRef->SetParameterString(1, L"all");
    Buffers b;
    EXPECT_EQ(0, pRef->Generate(nullptr, nullptr, b.pointers, 1));
    const auto &prims = b.buffers[0].m_primitives;
    ASSERT_EQ(2u, prims.size());
    EXPECT_EQ(0.0f, prims[0].positions[0].x);
    EXPECT_EQ(50.0f, prims[1].positions[0].x);
    // One reservation for each mesh copied: a damaged mesh is rejected before space is reserved
    // for it, not afterwards.
    EXPECT_EQ(2, b.Reservations());
}

TEST(ModelRefMesh, RefusedReservationSkipsOnlyThatMesh)
{
    RefScene s;
    s.Name(L"robot", L"pair");
    Buffers b;
    // Refuses the first reservation, the one for mesh 0. The primitive that remains has four
    // vertices and so is mesh 1.
    b.buffers[0].m_iRefuse = 0;
    s.pRef->Generate(nullptr, nullptr, b.pointers, 1);
    ASSERT_EQ(1u, b.buffers[0].m_primitives.size());
    EXPECT_EQ(4u, b.buffers[0].m_primitives[0].positions.size());
}
