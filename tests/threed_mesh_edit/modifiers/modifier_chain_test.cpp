// The modifiers as the composer makes them and as the item runs them: each
// created by its type word and registered by its class name, and a chain
// of morph, mirror, array, boolean and displacement rebuilt every frame.
#include "tests/threed_mesh_edit/modifiers/modifier_test_support.h"
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/mesh_edit/modifiers/k3d_array_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_mirror_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_morph_mesh_controller.h"
#include "threed/mesh_edit/modifiers/k3d_weight_mesh_controllers.h"

using namespace KovaraGL;
using namespace modifier_test;

namespace {

// The last modifier of a chain: writes down the bounds of the points that
// the arriving model's faces use (grid points, extra triangles' corners).
class Probe : public K3DMeshEditorSerializer::MeshController
{
public:
    Probe() : MeshController(L"test_probe") {}
    Editor *ModifyMeshEditor(Editor *pTarget, const Editor *) override
    {
        minX = 1e30f, maxX = -1e30f, maxZ = -1e30f;
        patches = pTarget->GetPatchCount();
        for (uint32_t i = 0; i < pTarget->GetPatchCount(); ++i)
        {
            const Patch *p = pTarget->GetPatchAt(i);
            std::vector<uint32_t> used;
            for (uint32_t k = 0; k < p->GetGridPointCount(); ++k)
                used.push_back(k);
            for (uint32_t t = 0; t < p->GetExtraTriangleCount(); ++t)
            {
                uint32_t c[3];
                p->GetExtraTriangle(t, c);
                used.insert(used.end(), c, c + 3);
            }
            for (uint32_t k : used)
            {
                const K3DFloatVector v = p->GetPosition(k);
                minX = std::min(minX, v.x);
                maxX = std::max(maxX, v.x);
                maxZ = std::max(maxZ, v.z);
            }
        }
        ++calls;
        return pTarget;
    }
    float minX = 0, maxX = 0, maxZ = 0;
    uint32_t patches = 0;
    int calls = 0;
};

} // namespace

TEST(MeshModifiers, CreatedByTypeWordAndRegisteredByClass)
{
    const struct
    {
        const wchar_t *word;
        const wchar_t *className;
        const NSLRuntimeClass *pClass;
    } kinds[] = {
        {L"morph_mesh", L"KovaraGL::K3DMorphMeshController", &K3DMorphMeshController::m_RuntimeClass},
        {L"mesh_normal", L"KovaraGL::K3DNormalMeshController", &K3DNormalMeshController::m_RuntimeClass},
        {L"mesh_displacement", L"KovaraGL::K3DDisplacementMeshController",
         &K3DDisplacementMeshController::m_RuntimeClass},
        {L"mesh_mirror", L"KovaraGL::K3DMirrorMeshController", &K3DMirrorMeshController::m_RuntimeClass},
        {L"mesh_array", L"KovaraGL::K3DArrayMeshController", &K3DArrayMeshController::m_RuntimeClass},
        {L"boolean_mesh", L"KovaraGL::K3DBooleanMeshController", &K3DBooleanMeshController::m_RuntimeClass},
        {L"baked_mesh", L"KovaraGL::K3DBakedMeshController", &K3DBakedMeshController::m_RuntimeClass},
    };
    K3DCompositionManager manager;
    for (const auto &kind : kinds)
    {
        std::unique_ptr<SC::Controller> created(manager.CreateController(kind.word));
        ASSERT_NE(nullptr, created) << kind.className;
        EXPECT_TRUE(created->IsKindOf(kind.pClass));
        EXPECT_TRUE(created->IsKindOf(&K3DMeshEditorSerializer::MeshController::m_RuntimeClass));
        EXPECT_STREQ(kind.word, created->GetTypeId());
        EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(kind.className)) << kind.className;
    }
}

// Every frame the item rebuilds from its own model through the chain: the
// morph's full blend, the mirror across x = 0, two array copies moved along
// z, a cut by a box around the mirrored half, and a push by the weights.
TEST(MeshModifiers, ChainRebuildsEveryFrame)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    Editor &model = *pItem->GetMeshEditor();
    Patch *p = AddFlatGrid(model, 3, 3);
    for (uint32_t k = 0; k < 9; ++k)
    {
        const K3DFloatVector v = p->GetPosition(k);
        p->SetPosition(k, K3DFloatVector(v.x + 1, v.y, v.z));
    }
    model.InsertWeightLayer(0, L"push");

    K3DMorphMeshController *pMorph = new K3DMorphMeshController;
    pMorph->GetMeshObject().CopyFrom(model);
    pMorph->GetMeshObject().GetPatchAt(0)->SetPosition(4, K3DFloatVector(2, 1, 0.5f));
    // The target's first layer is its mask: open at the moved point.
    pMorph->GetMeshObject().GetPatchAt(0)->SetWeight(4, 0, 1.0f);
    pMorph->SetParameterReal(1, 1.0);
    K3DMirrorMeshController *pMirror = new K3DMirrorMeshController;
    K3DArrayMeshController *pArray = new K3DArrayMeshController;
    pArray->SetParameterInteger(3, 2);
    pArray->SetParameterVector(5, K3DVector(0, 0, 10));
    pArray->SetParameterBool(10, false);
    K3DBooleanMeshController *pBoolean = new K3DBooleanMeshController;
    pBoolean->SetParameterString(1, L"cut");
    // A box around everything left of x = −0.5: the mirrored halves go.
    Patch *pTool = AddFlatGrid(pBoolean->GetMeshObject(), 2, 2, L"tool");
    (void)pTool;
    pBoolean->GetMeshObject().RemovePatchAt(0);
    {
        Patch *b = pBoolean->GetMeshObject().CreatePatch();
        const float lo[3] = {-4, -1, -1}, hi[3] = {-0.5f, 3, 11};
        for (uint32_t i = 0; i < 8; ++i)
        {
            const K3DFloatVector v((i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2]);
            b->InsertExtraPoints(b->GetExtraPointCount(), &v, 1);
        }
        const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                      {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        uint32_t k = 0;
        for (const auto &q : quads)
        {
            const uint32_t t1[3] = {q[0], q[1], q[2]}, t2[3] = {q[0], q[2], q[3]};
            b->InsertExtraTriangle(k++, 1, t1);
            b->InsertExtraTriangle(k++, 1, t2);
        }
        pBoolean->GetMeshObject().AddPatch(b);
    }
    K3DDisplacementMeshController *pDisplace = new K3DDisplacementMeshController;
    Probe *pProbe = new Probe;
    for (SC::Controller *c :
         std::initializer_list<SC::Controller *>{pMorph, pMirror, pArray, pBoolean, pDisplace, pProbe})
        pItem->AddController(c);
    for (int frame = 0; frame < 3; ++frame)
    {
        model.SetModified();
        pItem->RebuildMesh(stage.scene.get());
        EXPECT_TRUE(pItem->WereControllersApplied());
        ASSERT_EQ(frame + 1, pProbe->calls);
        EXPECT_FALSE(mesh_edit_item::MeshPositions(pItem->GetVertexBuffer(0)).empty());
        // The original and its copy; their mirrors cut away.
        const float minX = pProbe->minX, maxX = pProbe->maxX, maxZ = pProbe->maxZ;
        EXPECT_FLOAT_EQ(1.0f, minX) << frame;
        EXPECT_FLOAT_EQ(3.0f, maxX) << frame;
        EXPECT_NEAR(10.5f, maxZ, 1e-5) << frame;
    }
    // The item's own model is never changed by the chain.
    EXPECT_EQ(1u, model.GetPatchCount());
    EXPECT_EQ(K3DFloatVector(2, 1, 0), model.GetPatchAt(0)->GetPosition(4));
}
