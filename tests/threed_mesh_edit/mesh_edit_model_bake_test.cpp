// Baking a composition into one model buffer: the pose's timing, mesh
// editor items by instance with their names and placement, which items and
// spaces are taken, strict builds, the material and texture transfer, bones,
// joints and markers, and the merging passes.
#include <gtest/gtest.h>

#include "common/kovaragl/kgl_image_object.h"
#include "tests/support/codec/memory_file_interface.h"
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/composer/k3d_composer_sequencer.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_bridge.h"
#include "threed/mesh_edit/k3d_mesh_editor_patch.h"
#include "threed/mesh_edit/k3d_model_bake.h"
#include "threed/mesh_edit/k3d_model_bake_steps.h"
#include "threed/mesh_edit/k3d_model_to_composition.h"
#include "threed/model/k3d_material.h"
#include "threed/geometry/k3d_mesh_data_set.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/procedural/k3d_marker_item.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <string>

using namespace KovaraGL;
using namespace mesh_edit_item;

namespace {

// Builds small compositions on a Stage, bakes them and compares names, counts, positions and
// tracks in the resulting model buffer. Whole-bake tests go through Bake, which fills the
// parameters and returns the builder's result, 0 for success. Tests of a single step use
// StepContext, which supplies the work lists a full bake would otherwise set up. A model holds
// what earlier steps stored in it, so cases that must not influence each other get their own
// stage, model or context.
typedef K3DModelBakeParam Param;

// Collects group names into a set, so order does not matter and equal names collapse. Callers that
// care how many meshes there are check the count separately.
std::set<std::wstring> MeshNames(K3DModelBuffer &model)
{
    std::set<std::wstring> names;
    for (uint32_t i = 0; i < model.GetMeshGroupCount(); ++i)
        names.insert(model.GetMeshGroupName(i));
    return names;
}

// An item of two 2 x 2 grid patches "a" and "b" in slot 0.
Item *AddTwoPatchItem(Stage &stage, const wchar_t *pwszName)
{
    Item *pItem = stage.AddItem(pwszName);
    AddGrid(pItem->GetEditorObject(), 2, 2)->SetName(L"a");
    AddGrid(pItem->GetEditorObject(), 2, 2)->SetName(L"b");
    return pItem;
}

// The composition is passed both as the source and as the item to start from. The default matrix
// has 1 on its diagonal and the default offset is zero, so a test that gives neither sees the
// composition's own coordinates.
int Bake(Stage &stage, K3DModelBuffer &model, uint32_t nFlags, const K3DMatrix &m = K3DMatrix(1.0, 1.0, 1.0),
         const K3DVector &offset = K3DVector())
{
    Param param;
    param.m_nFlags = nFlags;
    param.m_pszName = L"anim";
    param.m_matTransform = m;
    param.m_vOffset = offset;
    return k3dBuildModelFromComposition(&model, &stage.comp, &stage.comp, &param);
}

// The strict attempt fails before any mesh is added; the next one, without
// the flag, bakes the item's two patches.
void BakeStrictThenRelaxed(Stage &stage, K3DModelBuffer &relaxed)
{
    // The strict attempt gets a model of its own, so whatever it leaves behind cannot be mistaken
    // for the result of the relaxed one.
    K3DModelBuffer strict;
    EXPECT_EQ(1, Bake(stage, strict, Param::flagStrict));
    EXPECT_EQ(0u, strict.GetMeshCount());
    EXPECT_EQ(0, Bake(stage, relaxed, 0));
    EXPECT_EQ(2u, relaxed.GetMeshCount());
}

// The work lists and options of a step called on its own.
struct StepContext
{
    // The context stores addresses of this object's own members and of the stage's composition.
    // Use it in place and keep the stage alive longer: a copy would still point into the original
    // object.
    explicit StepContext(Stage &stage, uint32_t nFlags = 0)
    {
        param.m_nFlags = nFlags;
        context.pModel = &model;
        context.pComposition = &stage.comp;
        context.pBones = &bones;
        context.pTextures = &textures;
        context.pGroups = &groups;
        context.pParam = &param;
    }
    K3DModelBuffer model;
    K3DBakeBoneList bones;
    K3DBakeTextureList textures;
    K3DBakeMeshGroupList groups;
    Param param;
    K3DBakeContext context;
};

// The caller owns the image. Tests put it into a texture library through NewReference, or hand the
// bare pointer to a material and let the transfer store it.
std::unique_ptr<KGLSmartImage> NewImage()
{
    std::unique_ptr<KGLSmartImage> image(new KGLSmartImage);
    EXPECT_EQ(0, image->CreateImage(2, 2, formatARGB, 32, 0, 1, 0));
    return image;
}

} // namespace

TEST(ModelBake, PoseTiming)
{
    // Duration is frames * 1000 * scale / fps in milliseconds, the rate fps / scale in units of
    // 1/65536, both cut to whole numbers. For 24/1001 and 10 frames: 10 * 1000 * 1001 / 24 =
    // 417083.3, giving 417083, and 24 * 65536 / 1001 = 1571.3, giving 1571. A zero in either part
    // of the rate gives 0 for both values instead of a division by zero.
    const struct
    {
        uint32_t fps, scale, frames, duration, ratio;
    } cases[] = {
        {30, 1, 30, 1000, 30u * 65536u},
        {0, 1, 30, 0, 0},
        {30, 0, 30, 0, 0},
        {24, 1001, 10, 417083, 1571},
    };
    for (const auto &c : cases)
    {
        Stage stage;
        stage.info.SetFrameRate(c.fps, c.scale);
        stage.info.SetTotalFrames(c.frames);
        K3DModelBuffer model;
        ASSERT_EQ(0, Bake(stage, model, 0));
        // The pose is read at index 0 because a bake into a fresh model stores its pose first.
        K3DModelPose *pPose = model.GetPoseLibrary().GetPoseAt(0);
        ASSERT_NE(nullptr, pPose);
        EXPECT_EQ(c.duration, pPose->m_duration) << c.fps << "/" << c.scale;
        EXPECT_EQ(c.ratio, pPose->m_frameRate) << c.fps << "/" << c.scale;
    }
    // Without the pose flag's model copy the library stays empty.
    Stage stage;
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, Param::flagNoPose));
    EXPECT_EQ(0u, model.GetPoseLibrary().GetPoseCount());
}

TEST(ModelBake, MeshEditorInstancesNamedAndPlaced)
{
    Stage stage;
    Item *pItem = AddTwoPatchItem(stage, L"body@skin");
    // A second placement, moved by 10 along x, drawn first.
    K4DFloatMatrix moved(1, 1, 1, 1);
    moved.m[0][3] = 10;
    // The item already has one placement. Inserting in front makes the moved one instance 0, which
    // keeps the plain names, and turns the original into instance 1, whose names gain \".2\".
    pItem->GetInstancingSerializer()->InsertFront(moved, Color3D(0xFFFFFFFFu, 0));
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, 0, K3DMatrix(2.0, 2.0, 2.0), K3DVector(1, 2, 3)));
    // Patch name and instance number go in before the \"@\", so the identifier stays last:
    // body@skin with patch a and the second instance becomes body.a.2@skin.
    EXPECT_EQ((std::set<std::wstring>{L"body.a@skin", L"body.b@skin", L"body.a.2@skin", L"body.b.2@skin"}),
              MeshNames(model));
    ASSERT_EQ(4u, model.GetMeshCount());
    // Instance 0: x of the grid (0, 1) moved by 10, doubled, then offset.
    const K3DMeshGroupRecord *pFirst = model.GetMeshGroup(L"body.a@skin");
    const K3DMeshGroupRecord *pSecond = model.GetMeshGroup(L"body.a.2@skin");
    ASSERT_NE(nullptr, pFirst);
    ASSERT_NE(nullptr, pSecond);
    // The order is instance, then matrix, then offset: the grid's centre 0.5 moves to 10.5,
    // doubles to 21 and ends at 22. Adding the offset before doubling would give 23 instead.
    EXPECT_NEAR(2 * 10.5 + 1, pFirst->m_center[0], 1e-5);
    EXPECT_NEAR(2 * 0.5 + 2, pFirst->m_center[1], 1e-5);
    EXPECT_NEAR(3, pFirst->m_center[2], 1e-5);
    EXPECT_NEAR(2 * 0.5 + 1, pSecond->m_center[0], 1e-5);
    // Patches without material take the one shared default material.
    K3DMaterial *pDefault = model.GetMaterialLibrary()->GetMaterial(L"@default_material");
    ASSERT_NE(nullptr, pDefault);
    EXPECT_EQ(1, model.GetMaterialLibrary()->GetMaterialCount());
    // Record 3 is the last of the four meshes; that it points to the same object shows the default
    // is reused across patches and instances, not created for each.
    EXPECT_EQ(pDefault, model.GetMeshRecordAt(3)->m_pMaterial);
}

TEST(ModelBake, HiddenItemsAndSpaces)
{
    // Item and space visibility are separate gates with a flag each. The last row pins this down:
    // flagAllSpaces opens the hidden space, but the item inside is hidden itself and still gives
    // no mesh.
    const struct
    {
        bool fItemHidden, fSpaceHidden;
        uint32_t nFlags;
        uint32_t nMeshes;
    } cases[] = {
        {false, false, 0, 2},
        {true, false, 0, 0},
        {true, false, Param::flagAllItems, 2},
        {false, true, 0, 0},
        {false, true, Param::flagAllSpaces, 2},
        {true, true, Param::flagAllSpaces, 0},
    };
    for (const auto &c : cases)
    {
        Stage stage;
        SC::SpaceSerializer *pSpace = stage.AddSpace(L"group", K3DMatrix(1.0, 1.0, 1.0), K3DVector());
        Item *pItem = new Item;
        // The item must sit below the space, not beside it, or hiding the space would have no
        // effect on it.
        ASSERT_EQ(0, stage.comp.AddChild(pSpace, pItem, L"thing"));
        AddGrid(pItem->GetEditorObject(), 2, 2)->SetName(L"a");
        AddGrid(pItem->GetEditorObject(), 3, 2)->SetName(L"b");
        pItem->SetItemVisible(!c.fItemHidden);
        pSpace->SetItemVisible(!c.fSpaceHidden);
        K3DModelBuffer model;
        ASSERT_EQ(0, Bake(stage, model, c.nFlags));
        EXPECT_EQ(c.nMeshes, model.GetMeshCount()) << c.fItemHidden << c.fSpaceHidden << " " << c.nFlags;
    }
}

TEST(ModelBake, PatchesThatGiveNoMeshAndSlotGroups)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"rock");
    // Of the four patches two can give a mesh: the hidden one is passed over, and the one from
    // CreatePatch has no grid. Two instances of the remaining two patches make the four meshes
    // expected below.
    AddGrid(pItem->GetEditorObject(), 2, 2)->SetName(L"shown");
    AddGrid(pItem->GetEditorObject(), 2, 2)->SetFlags(K3DMeshEditor::Patch::flagHidden);
    pItem->GetEditorObject().AddPatch(pItem->GetEditorObject().CreatePatch());
    AddGrid(pItem->GetEditorObject(), 2, 2, 2)->SetName(L"slot2");
    StepContext step(stage);
    const K3DFloatMatrix identity(1, 1, 1);
    ASSERT_EQ(0, k3dBuildMeshEditorItem(step.context, identity, K3DVector(), pItem, pItem, 0));
    // The last argument is the instance number. Running the step again on the same context lets
    // the second instance meet the group names the first one stored.
    ASSERT_EQ(0, k3dBuildMeshEditorItem(step.context, identity, K3DVector(), pItem, pItem, 1));
    EXPECT_EQ(4u, step.model.GetMeshCount());
    // Slot 0 groups share the name; slot 2 takes N.2, then N.2.2.
    std::multiset<std::wstring> groups;
    for (uint32_t i = 0; i < step.groups.GetCount(); ++i)
        groups.insert(step.groups.GetNameAt(i));
    // A multiset keeps both \"rock\" entries apart; a plain set would hide it if one of the slot 0
    // groups were lost.
    EXPECT_EQ((std::multiset<std::wstring>{L"rock", L"rock", L"rock.2", L"rock.2.2"}), groups);
}

TEST(ModelBake, StrictBuildRefusesAMissingMaterial)
{
    Stage stage;
    Item *pItem = AddTwoPatchItem(stage, L"body");
    pItem->SetParameterString(K3DMeshEditorSerializer::paramMaterial0, L"not_loaded");
    // Guards the premise: the slot has a material name but no material behind it. If the name
    // could be resolved, the strict bake would have no reason to fail and the test would prove
    // nothing.
    ASSERT_EQ(nullptr, pItem->GetMaterial(0));
    K3DModelBuffer relaxed;
    BakeStrictThenRelaxed(stage, relaxed);
    // The relaxed bake replaces the missing material with the shared default instead of dropping
    // the patches.
    EXPECT_NE(nullptr, relaxed.GetMaterialLibrary()->GetMaterial(L"@default_material"));
}

TEST(ModelBakeMaterials, TexturesStoredOnceUnderFreeNames)
{
    Stage stage;
    std::unique_ptr<KGLSmartImage> shared = NewImage(), other = NewImage();
    K3DMaterial first, second, backless;
    // The null name makes the transfer invent one from the material's name and a three-digit
    // number that starts at the slot, so slot 2 of skin first tries skin.002.
    first.SetTexture(shared.get(), 2, 0, 0.5f, 0, nullptr);
    second.SetTexture(shared.get(), 2, 0, 0.5f, 0, nullptr);
    // This image is new to the library and slot 3 of cloth is free, so it becomes cloth.003 on the
    // first try.
    second.SetTexture(other.get(), 3, 0, 1, 0, nullptr);
    backless.SetBackTexture(other.get(), 0, 0, 1, 0, L"ignored");
    StepContext step(stage);
    K3DTextureLibrary &library = step.model.GetTextureLibrary();
    // skin.002 is taken: the image of slot 2 gets skin.003.
    std::unique_ptr<KGLSmartImage> taken = NewImage();
    library.SetTexture(L"skin.002", taken->NewReference(nullptr, -1, 0));
    K3DMaterial *pFirst = k3dTransferMaterial(step.context, &first, L"skin");
    K3DMaterial *pSecond = k3dTransferMaterial(step.context, &second, L"cloth");
    ASSERT_NE(nullptr, pFirst);
    ASSERT_NE(nullptr, pSecond);
    EXPECT_EQ(std::wstring(L"skin.003"), pFirst->GetTextureName(2));
    // The second material brings the same image, so it gets the texture already stored, together
    // with the name skin.003; no cloth.002 is made.
    EXPECT_EQ(pFirst->GetTexture(2), pSecond->GetTexture(2));
    EXPECT_EQ(std::wstring(L"skin.003"), pSecond->GetTextureName(2));
    EXPECT_EQ(std::wstring(L"cloth.003"), pSecond->GetTextureName(3));
    // The three entries are the pre-set skin.002, skin.003 for the shared image and cloth.003 for
    // the other one.
    EXPECT_EQ(3u, library.GetOwnTextureCount());
    // A name met again answers the material stored first.
    EXPECT_EQ(pFirst, k3dTransferMaterial(step.context, &second, L"skin"));
    // No back slots without a back side.
    K3DMaterial *pBackless = k3dTransferMaterial(step.context, &backless, L"plain");
    ASSERT_NE(nullptr, pBackless);
    EXPECT_EQ(nullptr, pBackless->GetBackTexture(0));
    // The count has not moved: the back texture was neither put on the copy nor stored in the
    // library under its given name.
    EXPECT_EQ(3u, library.GetOwnTextureCount());
}

TEST(ModelBakeMaterials, NumberedNamesNeverReplaceATexture)
{
    Stage stage;
    StepContext step(stage);
    K3DTextureLibrary &library = step.model.GetTextureLibrary();
    std::vector<std::unique_ptr<KGLSmartImage>> images;
    // Every candidate of the first 900 tries is taken.
    for (uint32_t i = 0; i < 900; ++i)
    {
        images.push_back(NewImage());
        wchar_t name[32];
        // Names run from skin.002 to skin.901. They start at 2 because the search for slot 2 does,
        // so each of its first 900 candidates is already in the library.
        swprintf(name, 32, L"skin.%03u", 2 + i);
        library.SetTexture(name, images.back()->NewReference(nullptr, -1, 0));
    }
    // Remembers the object behind the last taken name, so that the check after the transfer can
    // tell an untouched entry from one replaced under the same name.
    KGLImageObject *pLastTaken = library.GetTexture(L"skin.901", true);
    ASSERT_NE(nullptr, pLastTaken);
    std::unique_ptr<KGLSmartImage> image = NewImage();
    K3DMaterial source;
    source.SetTexture(image.get(), 2, 0, 1, 0, nullptr);
    K3DMaterial *pCopy = k3dTransferMaterial(step.context, &source, L"skin");
    ASSERT_NE(nullptr, pCopy);
    // The 901st candidate is 2 + 900 = 902. The search has to go on until it finds a free name;
    // stopping after a fixed number of tries would overwrite skin.901.
    EXPECT_EQ(std::wstring(L"skin.902"), pCopy->GetTextureName(2));
    EXPECT_EQ(pLastTaken, library.GetTexture(L"skin.901", true));
    // 900 taken names plus the one new texture. A replaced entry would leave the count at 900.
    EXPECT_EQ(901u, library.GetOwnTextureCount());
}

TEST(ModelBakeMaterials, StrictTransferOfATextureNotLoaded)
{
    Stage stage;
    K3DMaterial source;
    // A name without an image stands for a texture that has not been loaded yet.
    source.SetTexture(nullptr, 1, 0, 1, 0, L"later.png");
    StepContext strict(stage, Param::flagStrict);
    EXPECT_EQ(nullptr, k3dTransferMaterial(strict.context, &source, L"m"));
    // A second context is needed because a name that is already stored answers the stored
    // material, which would blur the result of the first attempt.
    StepContext relaxed(stage);
    K3DMaterial *pCopy = k3dTransferMaterial(relaxed.context, &source, L"m");
    ASSERT_NE(nullptr, pCopy);
    EXPECT_EQ(nullptr, pCopy->GetTexture(1));
}

TEST(ModelBakeBones, SpacesMarkersAndTheCollisionMask)
{
    Stage stage;
    // The arm becomes a bone because an item is placed under it below; the space \"empty\" gets no
    // children and therefore no bone.
    SC::SpaceSerializer *pArm = stage.AddSpace(L"arm", K3DMatrix(1.0, 1.0, 1.0), K3DVector(1, 0, 0));
    stage.AddSpace(L"empty", K3DMatrix(1.0, 1.0, 1.0), K3DVector(0, 1, 0));
    Item *pItem = new Item;
    ASSERT_EQ(0, stage.comp.AddChild(pArm, pItem, L"hand"));
    AddGrid(pItem->GetEditorObject(), 2, 2);
    K3DBoneSerializer *pBoneItem = new K3DBoneSerializer;
    ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pBoneItem, L"tail"));
    // As the bone space's setters store a mask: bit 16 beside it.
    pBoneItem->GetPhysics().ex_flags1 = 0x10001;
    K3DMarkerItemSerializer *pMarker = new K3DMarkerItemSerializer;
    ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pMarker, L"tip"));
    pMarker->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(2, 3, 4));

    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, 0, K3DMatrix(1.0, 1.0, 1.0), K3DVector(0, 0, 5)));
    K3DModelBoneSpace *pArmBone = model.FindBone(L"arm");
    ASSERT_NE(nullptr, pArmBone);
    EXPECT_EQ(nullptr, model.FindBone(L"empty"));
    // The two bones are arm and tail. The item under the arm adds none of its own.
    EXPECT_EQ(2u, model.GetBoneCount());
    // Top-level bones carry the bake offset once.
    const K3DVector v = pArmBone->GetLocalPosition();
    EXPECT_NEAR(1, v.x, 1e-9);
    EXPECT_NEAR(5, v.z, 1e-9);
    K3DModelBoneSpace *pTail = model.FindBone(L"tail");
    ASSERT_NE(nullptr, pTail);
    EXPECT_EQ(0x10001u, pTail->GetPhysMaterial().ex_flags1);
    // The mask keeps its low bits and gains bit 16, so 0x2 becomes 0x10002. Values that already
    // carry the bit, such as 0x10001 and 0x10000, come back unchanged, so applying it twice does
    // no harm.
    EXPECT_EQ(0x10001u, k3dBakeCollisionMask(0x10001));
    EXPECT_EQ(0x10002u, k3dBakeCollisionMask(0x2));
    EXPECT_EQ(0x10000u, k3dBakeCollisionMask(0x10000));
    // The hand's mesh hangs on the arm with full weight.
    ASSERT_EQ(1u, model.GetMeshCount());
    uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
    ASSERT_TRUE(model.GetMeshVertexRun(0, nVertices, nFirst, nNormal));
    // Bone weights are indexed by the vertex's number in the whole model, not within the mesh, so
    // the mesh's first vertex has to be looked up before asking.
    EXPECT_EQ(1.0f, pArmBone->GetWeight(nFirst));
    // A marker under the root keeps its baked world position.
    K3DModelBuffer::Marker *pTip = model.FindMarker(L"tip");
    ASSERT_NE(nullptr, pTip);
    // The marker's own z of 4 plus the bake offset of 5.
    EXPECT_NEAR(9, pTip->m_position[2], 1e-6);
    // An empty reference name means that the marker is tied to no bone.
    EXPECT_EQ(0, pTip->m_strRefBone.GetLength());
}

TEST(ModelBakeBones, JointTrackOfAnAnimatedSpace)
{
    Stage stage;
    stage.info.SetFrameRate(30, 1);
    stage.info.SetTotalFrames(3);
    SC::SpaceSerializer *pSpace = stage.AddSpace(L"swing", K3DMatrix(1.0, 1.0, 1.0), K3DVector(1, 0, 0));
    SC::Sequencer *pPosition = pSpace->GetOrCreateSequencer(SC::CommonSerializer::paramPosition);
    ASSERT_NE(nullptr, pPosition);
    // Room for the three frames is made before they are filled, matching the total frame count, so
    // each baked frame has a value of its own.
    ASSERT_EQ(0, pPosition->AllocateSequence(0, 3));
    for (int i = 0; i < 3; ++i)
        pPosition->SetSequenceVector(i, K3DVector(1 + i, 0, 0));
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, 0));
    K3DModelPose *pPose = model.GetPoseLibrary().GetPoseAt(0);
    ASSERT_NE(nullptr, pPose);
    K3DPoseJoint *pJoint = pPose->GetJoint(L"swing");
    ASSERT_NE(nullptr, pJoint);
    // One matrix per frame of the composition. The loop below relies on this length.
    ASSERT_EQ(3u, pJoint->m_matrixTrack.GetLength());
    // T - b, the bone standing at the space's position.
    const double b = model.FindBone(L"swing")->GetLocalPosition().x;
    for (uint32_t i = 0; i < 3; ++i)
    {
        const K4DFloatMatrix &m = *pJoint->m_matrixTrack.GetAt(i);
        K3DVector p;
        // The expected position is read back from the sequencer instead of being recomputed, so
        // the test compares the bake with what the composition itself would show at that frame.
        pPosition->GetVectorAt(p, (double)i);
        // The track holds the movement away from the bone's resting place, with the translation in
        // the fourth column. With the bone at x = 1, positions 1, 2 and 3 give 0, 1 and 2.
        EXPECT_NEAR(p.x - b, m.m[0][3], 1e-6);
        EXPECT_EQ(1.0f, m.m[0][0]);
        EXPECT_EQ(1.0f, m.m[3][3]);
    }
}

TEST(ModelBakeMerge, MaterialsByIdentifier)
{
    // The part after \"@\" becomes the name. In the second row cloth is already in use, so one of
    // the two ends up as cloth.1: different materials are renamed apart, not joined. Without \"@\"
    // the name stays.
    const struct
    {
        std::vector<std::wstring> names;
        std::set<std::wstring> result;
    } cases[] = {
        {{L"coat@cloth"}, {L"cloth"}},
        {{L"coat@cloth", L"cloth"}, {L"cloth", L"cloth.1"}},
        {{L"plain"}, {L"plain"}},
    };
    for (const auto &c : cases)
    {
        K3DModelBuffer model;
        for (const std::wstring &name : c.names)
            model.GetMaterialLibrary()->SetMaterial(name.c_str(), new K3DMaterial);
        k3dMergeMaterialsById(&model);
        std::set<std::wstring> names;
        for (int i = 0; i < model.GetMaterialLibrary()->GetMaterialCount(); ++i)
            names.insert(model.GetMaterialLibrary()->GetMaterialName(i));
        EXPECT_EQ(c.result, names);
    }
}

TEST(ModelBakeMerge, AMaterialRenamedAwayFromItsEntryEndsTheScan)
{
    // One material under two names of one identifier: renaming answers for
    // the first entry of the object, so the second entry keeps its name.
    K3DModelBuffer model;
    K3DMaterialLibrary &library = *model.GetMaterialLibrary();
    K3DMaterial *pMaterial = new K3DMaterial;
    library.SetMaterial(L"a@x", pMaterial);
    // Adds a second entry for the same object instead of a second material, which is what makes a
    // rename that looks up the object ambiguous.
    library.AttachMaterial(L"z@x", pMaterial);
    k3dMergeMaterialsById(&model);
    EXPECT_NE(nullptr, library.GetMaterial(L"z@x"));
}

TEST(ModelBakeMerge, UnusedTexturesRemoved)
{
    K3DModelBuffer model;
    std::unique_ptr<KGLSmartImage> used = NewImage(), unused = NewImage();
    K3DMaterial *pMaterial = new K3DMaterial;
    // The same reference object goes into the library and onto the material, so \"kept\" is in use
    // while no material refers to \"dropped\".
    KGLImageObject *pUsed = used->NewReference(nullptr, -1, 0);
    model.GetTextureLibrary().SetTexture(L"kept", pUsed);
    model.GetTextureLibrary().SetTexture(L"dropped", unused->NewReference(nullptr, -1, 0));
    pMaterial->SetTexture(pUsed, 0, 0, 1, 0, L"kept");
    model.GetMaterialLibrary()->SetMaterial(L"m", pMaterial);
    // Merging by identifier also clears out unused textures, even here where the only material has
    // no identifier to be renamed by.
    k3dMergeMaterialsById(&model);
    EXPECT_EQ(1u, model.GetTextureLibrary().GetOwnTextureCount());
    EXPECT_NE(nullptr, model.GetTextureLibrary().GetTexture(L"kept", true));
}

TEST(ModelBakeMerge, MeshGroupTitlesAndMeshesById)
{
    Stage stage;
    AddTwoPatchItem(stage, L"body@skin");
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, 0));
    ASSERT_EQ(2u, model.GetMeshCount());
    // One record per group: nothing joined, the second title taken.
    K3DBakeMeshGroupList groups;
    // The lists are filled by hand because Bake does not hand its own out. Each group maps its
    // name to the meshes to be joined, found in the model by their full names.
    groups.Insert(L"g1")->push_back(L"body.a@skin");
    groups.Insert(L"g2")->push_back(L"body.b@skin");
    k3dMergeMeshGroups(&model, groups);
    // The title is the mesh name without patch and identifier, \"body\" for both groups. The first
    // group takes it; the second keeps its full name so that no two meshes share one.
    EXPECT_EQ((std::set<std::wstring>{L"body", L"body.b@skin"}), MeshNames(model));
    EXPECT_EQ(2u, model.GetMeshCount());

    // Meshes of one identifier become one mesh named by it.
    Stage hair;
    AddTwoPatchItem(hair, L"hair@hair");
    K3DModelBuffer joined;
    // Both patches carry the identifier hair after the \"@\", so they fall into one mesh, and the
    // item and patch parts of the name are lost.
    ASSERT_EQ(0, Bake(hair, joined, Param::flagMergeByMeshId));
    EXPECT_EQ(1u, joined.GetMeshCount());
    EXPECT_EQ((std::set<std::wstring>{L"hair"}), MeshNames(joined));
}

TEST(ModelBakeMerge, GroupMergeJoinsAnInstanceIntoOneMesh)
{
    Stage stage;
    AddTwoPatchItem(stage, L"body");
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, Param::flagMergeMeshGroups));
    EXPECT_EQ(1u, model.GetMeshCount());
    EXPECT_EQ((std::set<std::wstring>{L"body"}), MeshNames(model));
    // By material as well, the mesh-group merge not run beside it.
    K3DModelBuffer byMaterial;
    ASSERT_EQ(0, Bake(stage, byMaterial, Param::flagMergeMeshGroups | Param::flagMergeByMaterial));
    EXPECT_EQ(1u, byMaterial.GetMeshCount());
    // The name tells which merge ran: merging by material keeps the first mesh's name, body.a,
    // while the mesh-group merge would have left \"body\" as above.
    EXPECT_EQ((std::set<std::wstring>{L"body.a"}), MeshNames(byMaterial));
}

TEST(ModelBake, MorphControllersGiveMorphMeshes)
{
    Stage stage;
    Item *pItem = stage.AddItem(L"face");
    AddGrid(pItem->GetEditorObject(), 3, 2);
    SC::Controller *pController = stage.manager.CreateController(L"morph_mesh");
    // The controller is created by its registered name and reached through the bridge interface,
    // which is how the bake can get at its mesh editor as well.
    K3DMeshEditorBridge *pBridge = KSystem::TypedCast<K3DMeshEditorBridge>(pController);
    ASSERT_NE(nullptr, pBridge);
    K3DMeshEditor &target = *pBridge->GetMeshEditor();
    // Starting from a copy gives the target the same patch and grid as the face, so that its
    // vertices can be matched one to one with the base mesh.
    target.CopyFrom(pItem->GetEditorObject());
    for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t c = 0; c < 3; ++c)
            target.GetPatchAt(0)->SetPosition(c, l, K3DFloatVector((float)c, (float)l, 1));
    target.SetModified();
    // The controller's id becomes the first part of the morph mesh's name.
    pController->SetId(L"smile");
    pItem->AddController(pController);
    // A second patch in the morph model has no base record: nothing.
    AddGrid(target, 2, 2);

    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, 0, K3DMatrix(1.0, 1.0, 1.0), K3DVector(0, 0, 2)));
    // The controller's patches give morph data only, never meshes of their own, so the face's
    // single grid is all that counts here.
    ASSERT_EQ(1u, model.GetMeshCount());
    uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
    ASSERT_TRUE(model.GetMeshVertexRun(0, nVertices, nFirst, nNormal));
    ASSERT_EQ(1u, model.GetMorphMeshCount());
    // With two patches in the morph model the name carries the patch's.
    const std::wstring name = model.GetMorphMeshName(0);
    EXPECT_EQ(0u, name.find(L"smile."));
    K3DModelBuffer::MorphMesh *pMorph = model.GetMorphMeshAt(0);
    // A morph mesh must match its base vertex for vertex; the loop below also depends on this
    // count.
    ASSERT_EQ(nVertices, pMorph->m_nVertices);
    for (uint32_t v = 0; v < nVertices; ++v)
        EXPECT_NEAR(3.0f, pMorph->m_vertices.GetAt(v)->z, 1e-6);
    ASSERT_EQ(1u, model.GetMeshRecordAt(0)->m_morphTargetNames.GetLength());
    // The mesh record lists the morph by its full name, at index 0 as its only target, which is
    // what ties the two together.
    EXPECT_EQ(0, model.GetMeshRecordAt(0)->FindMorphTarget(name.c_str()));
}

namespace {

// Every triangle of every mesh as its three corner positions (in units of
// 1e-4), turned to start at its least corner, so that sets of triangles
// compare whatever the vertex order and mesh split.
typedef std::array<long long, 9> Triangle;

std::multiset<Triangle> Triangles(K3DModelBuffer &model)
{
    std::multiset<Triangle> triangles;
    for (uint32_t m = 0; m < model.GetMeshRecordCount(); ++m)
    {
        const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(m);
        // Stops at whichever ends first, the index list or the primitive count, and t + 2 keeps
        // the three corners within the list.
        for (uint32_t t = 0; t + 2 < record.m_indices.GetLength() && t / 3 < record.m_nPrimitives; t += 3)
        {
            std::array<std::array<long long, 3>, 3> corners;
            for (int k = 0; k < 3; ++k)
            {
                // Indices count from the record's first vertex, so that number is added to reach
                // the vertex in the model-wide array.
                const K3DFloatVector4 *p =
                    model.GetVertexAt((uint32_t)record.m_iFirstVertex + *record.m_indices.GetAt(t + k));
                // Rounding to whole units absorbs small float noise from saving and baking again:
                // 0.50001 and 0.5 both become 5000.
                corners[k] = {std::llround(p->x * 1e4), std::llround(p->y * 1e4), std::llround(p->z * 1e4)};
            }
            // The corners are turned, not sorted, so the winding survives: B C A and A B C compare
            // equal, but the flipped A C B stays a different triangle.
            const int first = (int)(std::min_element(corners.begin(), corners.end()) - corners.begin());
            Triangle triangle;
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c < 3; ++c)
                    triangle[k * 3 + c] = corners[(first + k) % 3][c];
            triangles.insert(triangle);
        }
    }
    return triangles;
}

// Saves into memory so that two models can be compared byte by byte, or loaded again, without
// touching the disk.
std::vector<uint8_t> Saved(K3DModelBuffer &model)
{
    codec_test::MemoryFileInterface file;
    EXPECT_EQ(0, model.SaveModel(&file, nullptr, nullptr));
    return file.m_bytes;
}

// Bones under spaces, a bone space, a marker and two items.
void FillScene(Stage &stage)
{
    SC::SpaceSerializer *pArm = stage.AddSpace(L"arm", K3DMatrix(1.0, 1.0, 1.0), K3DVector(1, 0, 0));
    SC::SpaceSerializer *pLeg = stage.AddSpace(L"leg", K3DMatrix(1.0, 1.0, 1.0), K3DVector(0, -2, 0));
    // Each space gets an item with a 3 x 2 and a 2 x 3 point grid. Either grid has two cells, a
    // number the triangle count of the round trip relies on.
    for (SC::SpaceSerializer *pSpace : {pArm, pLeg})
    {
        Item *pItem = new Item;
        ASSERT_EQ(0, stage.comp.AddChild(pSpace, pItem, pSpace == pArm ? L"hand@skin" : L"foot@skin"));
        AddGrid(pItem->GetEditorObject(), 3, 2)->SetName(L"top");
        AddGrid(pItem->GetEditorObject(), 2, 3)->SetName(L"side");
    }
    ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, new K3DBoneSerializer, L"tail"));
    K3DMarkerItemSerializer *pMarker = new K3DMarkerItemSerializer;
    ASSERT_EQ(0, stage.comp.AddChild(pArm, pMarker, L"tip"));
    pMarker->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(0, 1, 0));
}

} // namespace

TEST(ModelBake, TwoBakesSaveAlikeAndARoundTripBakesTheSameTriangles)
{
    Stage stage;
    FillScene(stage);
    // A quarter turn about z. Together with the scale and the offset it moves the vertices well
    // away from their places in the composition, so a step that skipped the transform would show.
    K3DMatrix turn(0, -1, 0, 1, 0, 0, 0, 0, 1);
    K3DModelBuffer first, second;
    ASSERT_EQ(0, Bake(stage, first, 0, turn * K3DMatrix(2.0, 2.0, 2.0), K3DVector(0.5, 0, 1)));
    ASSERT_EQ(0, Bake(stage, second, 0, turn * K3DMatrix(2.0, 2.0, 2.0), K3DVector(0.5, 0, 1)));
    const std::vector<uint8_t> bytes = Saved(first);
    // Two failed saves would both be empty and compare equal, so the first must be shown to hold
    // something.
    ASSERT_FALSE(bytes.empty());
    const std::vector<uint8_t> other = Saved(second);
    EXPECT_EQ(bytes, other);

    // Saved, read back, turned into composition items and baked again.
    K3DModelBuffer reloaded;
    codec_test::MemoryFileInterface in(bytes);
    ASSERT_EQ(0, reloaded.LoadModel(&in, nullptr));
    Stage again;
    ASSERT_EQ(0, k3dBuildCompositionFromModel(&again.comp, &again.comp, &reloaded));
    K3DModelBuffer rebaked;
    // No transform this time: the saved vertices already carry the turn, scale and offset, and
    // giving them again would apply them twice.
    ASSERT_EQ(0, Bake(again, rebaked, 0));
    // Four patches of two cells, two triangles each, make 16. This keeps the comparison below from
    // passing on two empty sets.
    EXPECT_EQ(Triangles(first).size(), 4u * 2u * 2u);
    EXPECT_EQ(Triangles(first), Triangles(rebaked));
}

namespace {

// One triangle at height z stored in slot i of the item.
void StoreTriangle(K3DMeshBufferItemSerializer &item, uint32_t i, float z)
{
    K3DMeshDataSet::Mesh *pMesh = new K3DMeshDataSet::Mesh;
    pMesh->m_kind = 4;
    pMesh->m_vertexCount = 3;
    pMesh->m_indexCount = 3;
    for (uint32_t v = 0; v < 3; ++v)
    {
        // The comparisons act as 0 or 1 and give the corners (0, 0), (1, 0) and (0, 1), all at
        // height z.
        pMesh->m_positions.Add(K3DFloatVector4((double)(v == 1), (double)(v == 2), z, 1));
        pMesh->m_indices.Add(v);
    }
    // AddMesh answers a negative number on failure, so the mesh is marked as changed only once it
    // is in the set.
    ASSERT_GE(item.GetMeshData(i)->AddMesh(pMesh), 0);
    item.GetMeshData(i)->MarkChanged(pMesh);
}

} // namespace

TEST(ModelBake, MeshBufferItemsNamedPerMaterial)
{
    Stage stage;
    // The item stays outside the stage's composition; the step is handed it directly and needs no
    // parent.
    K3DMeshBufferItemSerializer unnamed;
    unnamed.SetParameterInteger(K3DMeshBufferItemSerializer::paramMaterialCount, 3);
    for (uint32_t i = 0; i < 3; ++i)
        StoreTriangle(unnamed, i, (float)i);
    StepContext step(stage);
    const K3DFloatMatrix identity(1, 1, 1);
    ASSERT_EQ(0, k3dBuildMeshBufferItem(step.context, identity, K3DVector(0, 0, 10), &unnamed, 0, nullptr));
    // The next instance number on the same context appends \".2\" to each name.
    ASSERT_EQ(0, k3dBuildMeshBufferItem(step.context, identity, K3DVector(), &unnamed, 1, nullptr));
    // Without an id the base name is \"mesh\", followed by the material slot and then the
    // instance. So mesh.2 is slot 2 of the first instance, while mesh.0.2 is slot 0 of the second.
    EXPECT_EQ((std::set<std::wstring>{L"mesh.0", L"mesh.1", L"mesh.2", L"mesh.0.2", L"mesh.1.2", L"mesh.2.2"}),
              MeshNames(step.model));
    const K3DMeshGroupRecord *pRecord = step.model.GetMeshGroup(L"mesh.2");
    ASSERT_NE(nullptr, pRecord);
    // Slot 2 holds its triangle at height 2, and the first instance was built with an offset of
    // 10.
    EXPECT_NEAR(12.0, pRecord->m_center[2], 1e-6);
    // Slots without a material share the default one.
    EXPECT_EQ(step.model.GetMaterialLibrary()->GetMaterial(L"@default_material"),
              step.model.GetMeshRecordAt(0)->m_pMaterial);

    K3DMeshBufferItemSerializer rock;
    rock.SetId(L"rock");
    StoreTriangle(rock, 0, 0);
    StepContext single(stage);
    ASSERT_EQ(0, k3dBuildMeshBufferItem(single.context, identity, K3DVector(), &rock, 0, nullptr));
    // With a single slot the number is left out and the id stands alone.
    EXPECT_EQ((std::set<std::wstring>{L"rock"}), MeshNames(single.model));

    // An indirect builder without a mesh buffer item to draw on adds nothing.
    K3DIndirectMeshBuilderSerializer builder;
    StepContext indirect(stage);
    EXPECT_EQ(0, k3dBuildIndirectMeshItem(indirect.context, K3DMatrix(1.0, 1.0, 1.0), K3DVector(), &builder));
    EXPECT_EQ(0u, indirect.model.GetMeshCount());
}

TEST(ModelBakeBones, SkinnedItemWeightsAndVisibilityTrack)
{
    // The same scene is baked with and without bones, on a new stage each time; both bakes must
    // give one mesh.
    for (const bool fWithoutBones : {false, true})
    {
        Stage stage;
        stage.info.SetFrameRate(30, 1);
        stage.info.SetTotalFrames(4);
        ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, new K3DBoneSerializer, L"upper"));
        ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, new K3DBoneSerializer, L"lower"));
        Item *pItem = stage.AddItem(L"skin");
        Editor &editor = pItem->GetEditorObject();
        Patch *pPatch = AddGrid(editor, 2, 2);
        K3DMeshEditor::WeightLayerInfo info;
        // Marks the layer as holding bone weights; the layer's name, set below, is the name of the
        // bone it belongs to.
        info.flags = K3DMeshEditor::WeightLayerInfo::flagBoneWeights;
        const wchar_t *names[2] = {L"upper", L"lower"};
        for (uint32_t k = 0; k < 2; ++k)
        {
            editor.InsertWeightLayer(k, names[k]);
            editor.SetWeightLayerInfo(k, info);
        }
        // Weights that do not sum to 1: the bake normalises them.
        for (uint32_t p = 0; p < 4; ++p)
        {
            // Point 0 has 0.25 and 0.25, which becomes 0.5 and 0.5; point 3 has 1 and 0.25, which
            // becomes 0.8 and 0.2.
            pPatch->SetWeight(p, 0, 0.25f * (float)(p + 1));
            pPatch->SetWeight(p, 1, 0.25f);
        }
        pItem->EnableBone();
        SC::Sequencer *pVisible = pItem->GetOrCreateSequencer(SC::CommonSerializer::paramVisible);
        ASSERT_NE(nullptr, pVisible);
        for (int i = 0; i < 4; ++i)
        {
            // One key per frame, visible on even frames. The sequence is prepared after the last
            // key is set, so that it covers all four.
            pVisible->InsertKeyframe(i, SC::KeyframeRecord{i, 0, 0, 0});
            pVisible->SetParameterBool(i, i % 2 == 0);
        }
        pVisible->PrepareSequence();

        K3DModelBuffer model;
        ASSERT_EQ(0, Bake(stage, model, fWithoutBones ? Param::flagWithoutBones : Param::flagOptimizeBones));
        ASSERT_EQ(1u, model.GetMeshCount());
        if (fWithoutBones)
        {
            EXPECT_EQ(0u, model.GetBoneCount());
            continue;
        }
        // The skinned item gets no bone of its own, only its track.
        EXPECT_EQ(nullptr, model.FindBone(L"skin"));
        K3DPoseMeshSelector *pTrack = model.GetPoseLibrary().GetPoseAt(0)->GetMeshSelector(L"skin");
        ASSERT_NE(nullptr, pTrack);
        ASSERT_EQ(4u, pTrack->m_sequence.GetLength());
        // The baked track holds one value per frame, 1 for visible and 0 for hidden: here 1, 0, 1,
        // 0.
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(i % 2 == 0 ? 1 : 0, *pTrack->m_sequence.GetAt(i));
        K3DModelBoneSpace *pUpper = model.FindBone(L"upper");
        K3DModelBoneSpace *pLower = model.FindBone(L"lower");
        ASSERT_NE(nullptr, pUpper);
        ASSERT_NE(nullptr, pLower);
        uint32_t nVertices = 0, nFirst = 0, nNormal = 0;
        ASSERT_TRUE(model.GetMeshVertexRun(0, nVertices, nFirst, nNormal));
        ASSERT_NE(0u, nVertices);
        for (uint32_t v = 0; v < nVertices; ++v)
        {
            const float a = pUpper->GetWeight(nFirst + v), b = pLower->GetWeight(nFirst + v);
            EXPECT_GE(a, 0.0f);
            EXPECT_GE(b, 0.0f);
            // Each vertex is checked for a sum of 1, since raw weights would give anything from
            // 0.5 to 1.25 here.
            EXPECT_NEAR(1.0, (double)a + b, 1e-6);
        }
    }
}

TEST(ModelBake, EmbeddedCompositionNamedSceneOutsideTheList)
{
    Stage stage;
    AddTwoPatchItem(stage, L"body");
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, Param::flagEmbedComposition));
    KSystem::KXMLDocument &document = model.GetSceneInformation();
    EXPECT_EQ(std::wstring(L"true"), k3dBakeString(document.GetAttrString(L"mesh_editor", L"")));
    KSystem::KXMLDocument *pList = document.GetChild(L"compositions");
    ASSERT_NE(nullptr, pList);
    KSystem::KXMLDocument *pEntry = pList->GetChild(L"composition");
    ASSERT_NE(nullptr, pEntry);
    // Bake passes \"anim\" as its name, yet the entry's id is \"scene\": the embedded composition
    // does not take the name given in the parameters.
    EXPECT_EQ(std::wstring(L"scene"), k3dBakeString(pEntry->GetAttrString(L"id", L"")));
}

TEST(ModelBake, StrictBuildWaitsForATextureThenLeavesTheSlotEmpty)
{
    Stage stage;
    K3DMaterial *pSkin = new K3DMaterial;
    // The material exists but its texture is only a name so far. The strict failure must therefore
    // come from the image, not from a missing material as in the earlier strict test.
    pSkin->SetTexture(nullptr, 0, 0, 1, 0, L"skin.png");
    stage.composer.GetAssets().GetMaterialLibrary().SetMaterial(L"skin", pSkin);
    Item *pItem = AddTwoPatchItem(stage, L"body");
    pItem->SetParameterString(K3DMeshEditorSerializer::paramMaterial0, L"skin");
    // Setting the parameter stores only a name; this looks it up in the composer's library, where
    // the material must already be.
    pItem->ResolveMaterials();
    ASSERT_EQ(pSkin, pItem->GetMaterial(0));
    K3DModelBuffer relaxed;
    BakeStrictThenRelaxed(stage, relaxed);
    ASSERT_EQ(2u, relaxed.GetMeshCount());
    K3DMaterial *pCopy = relaxed.GetMaterialLibrary()->GetMaterial(L"skin");
    ASSERT_NE(nullptr, pCopy);
    // The model gets a copy under the same name, so the composition's material is left out of the
    // baked model.
    EXPECT_NE(pSkin, pCopy);
    EXPECT_EQ(nullptr, pCopy->GetTexture(0));
    EXPECT_EQ(pCopy, relaxed.GetMeshRecordAt(0)->m_pMaterial);
}

TEST(ModelBakeBones, BakedMeshesAreBoundToTheirBones)
{
    Stage stage;
    SC::SpaceSerializer *pArm = stage.AddSpace(L"arm", K3DMatrix(1.0, 1.0, 1.0), K3DVector(1, 0, 0));
    Item *pItem = new Item;
    ASSERT_EQ(0, stage.comp.AddChild(pArm, pItem, L"hand"));
    AddGrid(pItem->GetEditorObject(), 2, 2);
    K3DModelBuffer model;
    ASSERT_EQ(0, Bake(stage, model, 0));
    ASSERT_EQ(1u, model.GetMeshCount());
    const K3DModelBuffer::MeshRecord &mesh = *model.GetMeshRecordAt(0);
    // Weights alone do not tell a mesh which bones it uses; it keeps a list of its own. The arm is
    // expected there at index 0, as its only bone.
    EXPECT_EQ(0, mesh.FindBoneBinding(model.FindBone(L"arm")));
}

TEST(ModelBakeMaterials, SharedMaterialsAndImagesAreTheCompositionsOwn)
{
    Stage stage;
    std::unique_ptr<KGLSmartImage> image = NewImage();
    // Declared ahead of the contexts so that the materials, like the image, outlive the models
    // that hold them without a copy.
    K3DMaterial source, other;
    other.SetTexture(image.get(), 1, 0, 1, 0, L"tex");
    {
        StepContext step(stage, Param::flagShareMaterials);
        EXPECT_EQ(&source, k3dTransferMaterial(step.context, &source, L"shared"));
        EXPECT_EQ(&source, step.model.GetMaterialLibrary()->GetMaterial(L"shared"));
    }
    // With only the images shared the material is still copied, but the copy and the texture
    // library both hold the composition's own image object, under the name the material gave it.
    StepContext step(stage, Param::flagShareImages);
    K3DMaterial *pCopy = k3dTransferMaterial(step.context, &other, L"copy");
    ASSERT_NE(nullptr, pCopy);
    EXPECT_NE(&other, pCopy);
    EXPECT_EQ(image.get(), pCopy->GetTexture(1));
    EXPECT_EQ(image.get(), step.model.GetTextureLibrary().GetTexture(L"tex", true));
}
