/*
 * Supplies the native functions that test scripts call to build 3D models, pose libraries and
 * scene compositions, to step and render them, and to read back engine state that a script alone
 * can't reach. SetUpThreeDNatives registers the rows of s_aNatives with the virtual machine, and
 * each native then unpacks its arguments by position. Compositions opened by scripts are kept in
 * g_compositions, where later calls find their run again through RunOf, until
 * CloseTestCompositions destroys them. Counters and a log, shared by the whole process, record
 * deletions, raw data calls and saver use. RenderBoxComposition draws the box scene without any
 * script, so that a script's picture can be compared with it.
 */
#include "classlib_threed_test_natives.h"

#include "base/nsl_win32.h"
#include "tests/support/test_isolation.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/anim/k3d_model_bone_space.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/formats/k3d_std_model_saver.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "velnor/classlib/vn_image_class.h"
#include "threed/model/k3d_surface_attribute.h"
#include "velnor/classlib/vn_classlib_pattern.h"
#include "velnor/system/vn_number.h"
#include "velnor/vn_native_object.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ClassLibThreeDTest {

using namespace Velnor;
using namespace KovaraGL;
using Args = VNContext::KArgList;

// One count for all recording objects together, raised by both GetParameterData and
// SetParameterData. Nothing here resets it, so a test has to compare the values before and after
// its own calls.
std::atomic<int> RecordingParameters::s_nDataCalls{0};

namespace {

// Gives each native the signature that VNNativeMethod expects. The second parameter has no name
// because no native here reads it, and the bodies cast other unused parameters to void to keep the
// compiler quiet.
#define TEST_NATIVE(name)                                                                                              \
    VNObject *name(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)

// Both counters only grow, so a test takes a reading first and looks at the difference. They are
// atomic because a destructor may run on another thread than the one that reads the count.
std::atomic<int> g_nDeletedManagers{0};
std::atomic<int> g_nDeletedLibraries{0};

// Behaves as a plain manager and adds one to the count when destroyed, which lets a script see
// whether and when the native object behind its SceneManager was deleted.
class CountingManager : public K3DCompositionManager
{
public:
    ~CountingManager() override { g_nDeletedManagers++; }
};

// The same idea as CountingManager, for the object behind a ModelPoseLibrary.
class CountingPoseLibrary : public K3DModelPoseLibrary
{
public:
    ~CountingPoseLibrary() override { g_nDeletedLibraries++; }
};

// The fixture files, written once per process into its private folder.
std::mutex g_fixtureLock;

// Two triangles that share the edge between corners 1 and 2 and turn the same way round. The
// corners are numbered by FillFixtureModel as 0 (0,0), 1 (1,0), 2 (0,1), 3 (1,1). The same indices
// serve both meshes because they count from each mesh's own first vertex.
const uint32_t g_quadIndices[6] = {0, 1, 2, 2, 1, 3};

// Two quads (meshes 0 and 1, first vertices 0 and 4) in the flat materials
// "red" and "blue", bones "arm" (with "hand" under it) and "leg", mesh groups A
// (mesh 0) and B (mesh 1), morph targets on mesh 0.
void FillFixtureModel(K3DModelBuffer &model)
{
    // Flat colours without a shading method, so that a drawing shows them.
    K3DMaterial *pRed = new K3DMaterial(K3DSurfaceAttribute(0, 0, 0xE02020, 0.0f));
    K3DMaterial *pBlue = new K3DMaterial(K3DSurfaceAttribute(0, 0, 0x2020E0, 0.0f));
    // The library gets the very pointers that the meshes are built with below. MeshState depends
    // on this, since it looks up a material's name from the pointer the mesh renders with.
    model.GetMaterialLibrary()->SetMaterial(L"red", pRed);
    model.GetMaterialLibrary()->SetMaterial(L"blue", pBlue);
    for (int m = 0; m < 2; ++m)
    {
        K3DFloatVector4 quad[4], normals[4];
        for (int v = 0; v < 4; ++v)
        {
            // Bit 0 of v gives x and bit 1 gives y, and mesh 1 is moved two units to the right so
            // that the quads don't touch. For m = 1 and v = 3 the corner is (3, 1, 0.5).
            quad[v] = K3DFloatVector4((float)(v & 1) + 2.0f * (float)m, (float)(v >> 1), 0.5f, 1);
            normals[v] = K3DFloatVector4(0, 0, -1, 0);
        }
        model.AddIndexedTriangleList(m == 0 ? pRed : pBlue, 0, 2, 4, quad, normals, nullptr, nullptr, g_quadIndices);
    }
    K3DModelBoneSpace *pArm = new K3DModelBoneSpace, *pHand = new K3DModelBoneSpace, *pLeg = new K3DModelBoneSpace;
    // Naming a bone and placing it in the tree are separate steps: SetBone makes it findable by
    // name, while AddSpace below decides which bone it moves with.
    model.SetBone(L"arm", pArm);
    model.SetBone(L"hand", pHand);
    model.SetBone(L"leg", pLeg);
    model.GetBoneRoot().AddSpace(pArm);
    pArm->AddSpace(pHand);
    model.GetBoneRoot().AddSpace(pLeg);
    // The first two numbers are the first mesh and the number of meshes, so group A covers mesh 0
    // alone and group B mesh 1 alone.
    model.InsertMeshGroup(L"A", K3DMeshGroupRecord{0, 1, {0, 0, 0}});
    model.InsertMeshGroup(L"B", K3DMeshGroupRecord{1, 1, {0, 0, 0}});
    // Mesh 0 moves fully with "arm" and mesh 1 with "leg", so that the
    // meshes' bone matrices follow the poses.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float full[4] = {1, 1, 1, 1};
    K3DModelBoneSpace *pMeshBones[2] = {pArm, pLeg};
    for (int m = 0; m < 2; ++m)
    {
        pMeshBones[m]->SetModelBuffer(&model);
        // Weights are addressed by vertex number over the whole model, not per mesh. With four
        // vertices a mesh, "arm" covers vertices 0 to 3 and "leg" vertices 4 to 7, each at full
        // weight.
        pMeshBones[m]->SetWeightRange(4 * (uint32_t)m, 4);
        pMeshBones[m]->SetWeights(4 * (uint32_t)m, full, 4);
        pMeshBones[m]->SetMeshMatrix(m, identity, identity);
    }
    // Mesh 0 has the morph targets "smile" and "frown" (its quad raised or
    // lowered), without per-vertex weights.
    const wchar_t *pwszTargets[2] = {L"smile", L"frown"};
    for (int t = 0; t < 2; ++t)
    {
        // Each target carries its own full copy of mesh 0's corners, in the same vertex order as
        // the quad above, with y shifted by half a unit. Corner 3 at (1, 1) becomes (1, 1.5) for
        // "smile" and (1, 0.5) for "frown".
        K3DModelBuffer::MorphMesh *pMorph = new K3DModelBuffer::MorphMesh;
        pMorph->m_nVertices = 4;
        for (int v = 0; v < 4; ++v)
            pMorph->m_vertices.Add(K3DFloatVector4((float)(v & 1), (float)(v >> 1) + (t == 0 ? 0.5f : -0.5f), 0.5f, 1));
        model.SetMorphMesh(pwszTargets[t], pMorph);
        // The name is stored in the mesh record as well as in the model's table of morph meshes.
        // Both must use the same spelling, because the name is what ties mesh 0 to its targets.
        model.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(pwszTargets[t]));
    }
}

// A unit quaternion holds the cosine and sine of half the angle, so dividing by 360 rather than
// 180 turns degrees straight into half-angle radians. The real part comes first: 90 degrees gives
// h = pi/4 and about (0.7071, 0, 0, 0.7071).
K3DQuaternion AboutZ(double degrees)
{
    const double h = degrees * 3.14159265358979323846 / 360.0;
    return K3DQuaternion(std::cos(h), 0, 0, std::sin(h));
}

// "walk": 30 frames a second over 1000 ms, "arm" turning about z from 0 to
// 90 degrees, "leg" at 30 degrees, mesh A hidden, mesh B in "red", morph
// weights on mesh A; "run":
// 60 frames a second, "arm" at 30 degrees.
void FillFixturePoses(K3DModelPoseLibrary &library)
{
    K3DModelPose *pWalk = new K3DModelPose;
    pWalk->m_duration = 1000;
    // The rate is a fixed-point number with 16 fraction bits: 0x1E0000 is 30 * 65536. The value
    // for "run" below, 0x3C0000, is 60 * 65536.
    pWalk->m_frameRate = 0x1E0000;
    K3DPoseJoint *pArm = new K3DPoseJoint;
    // The turn consists of two keys, the first and last rotation. The joints that hold still set
    // m_rotation instead and leave the track empty.
    pArm->m_rotationTrack.Add(AboutZ(0));
    pArm->m_rotationTrack.Add(AboutZ(90));
    pWalk->SetJoint(L"arm", pArm);
    K3DPoseJoint *pLeg = new K3DPoseJoint;
    pLeg->m_rotation = AboutZ(30);
    pWalk->SetJoint(L"leg", pLeg);
    K3DPoseMeshSelector *pHide = new K3DPoseMeshSelector;
    pHide->m_visible = false;
    pWalk->SetMeshSelector(L"A", pHide);
    K3DPoseMaterialSelector *pSelector = new K3DPoseMaterialSelector;
    pSelector->m_materialNames.Add(new KSystem::KString(L"red"));
    // The sequence holds positions in m_materialNames, so 0 picks "red". The position must stay
    // below the number of names added.
    pSelector->m_sequence.Add(0);
    pWalk->SetMaterialSelector(L"B", pSelector);
    // Mesh group A's morph weights over two frames: smile 0.2 to 0.8,
    // frown 0.6 to 0.
    K3DPoseMorph *pMorph = new K3DPoseMorph;
    pMorph->m_targets.Add(new KSystem::KString(L"smile"));
    pMorph->m_targets.Add(new KSystem::KString(L"frown"));
    // The weights run frame by frame and, within a frame, in the order the targets were added. The
    // weight of target t in frame f is at 2 * f + t, so index 2 is "smile" in the second frame,
    // 0.8.
    for (float w : {0.2f, 0.6f, 0.8f, 0.0f})
        pMorph->m_weights.Add(w);
    pWalk->SetMorph(L"A", pMorph);
    library.SetPose(L"walk", pWalk);
    K3DModelPose *pRun = new K3DModelPose;
    pRun->m_duration = 500;
    pRun->m_frameRate = 0x3C0000;
    K3DPoseJoint *pRunArm = new K3DPoseJoint;
    pRunArm->m_rotation = AboutZ(30);
    pRun->SetJoint(L"arm", pRunArm);
    library.SetPose(L"run", pRun);
}

// Turns a fixture's short name into a file path and writes the file on first use. A name it
// doesn't know and a failed save both give an empty string, which scripts receive as an empty
// path.
std::wstring FixturePath(const std::wstring &strName)
{
    // Held through the existence test and the save together. Otherwise two threads could both find
    // the file absent and write it at once, or one could be handed the path of a half-written
    // file.
    std::lock_guard<std::mutex> hold(g_fixtureLock);
    const std::wstring strFolder = nolvix_test::PrivateTempFolder();
    if (strName == L"model")
    {
        const std::wstring strPath = strFolder + L"\\fixture_model.mdfx";
        // A file that is already there is taken as it is, so changes to the Fill functions only
        // show in a folder where the fixture has not been written yet.
        if (GetFileAttributesW(strPath.c_str()) == INVALID_FILE_ATTRIBUTES)
        {
            K3DModelBuffer model;
            FillFixtureModel(model);
            if (model.SaveFile(strPath.c_str(), nullptr, nullptr) != 0)
                return L"";
        }
        return strPath;
    }
    if (strName == L"poses")
    {
        const std::wstring strPath = strFolder + L"\\fixture_poses.lib";
        if (GetFileAttributesW(strPath.c_str()) == INVALID_FILE_ATTRIBUTES)
        {
            K3DModelPoseLibrary library;
            FillFixturePoses(library);
            if (library.SaveFile(strPath.c_str()) != 0)
                return L"";
        }
        return strPath;
    }
    // Nothing here writes this file, so the path is well formed but leads nowhere. It is meant for
    // loads that have to fail, unlike the empty string for an unknown name.
    if (strName == L"missing")
        return strFolder + L"\\no_such_file.lib";
    return L"";
}

// The compositions the programs opened, with their managers.
struct OpenComposition
{
    // Declared before m_run because members are destroyed in reverse order. The run holds a
    // pointer to the manager and so has to go first, also when an opening native returns early and
    // drops a half-built entry.
    std::unique_ptr<K3DCompositionManager> m_manager;
    std::unique_ptr<nolvix_test::CompositionRun> m_run;
};
// Guards the list, not the runs in it. RunOf gives up the lock before its caller uses the run, so
// scripts must have finished with their compositions before CloseTestCompositions is called.
std::mutex g_compositionLock;
std::vector<std::unique_ptr<OpenComposition>> g_compositions;

// "items": the composition "main" (60 frames a second, 100 frames) whose
// top space holds the spaces "s1" (items "b" and "c") and "s2" and the item
// "a", which has the controllers "c1", "c1" (p7 5 and 9) and "c2"; the
// spaces "twin" and "twin" under "s2".
const wchar_t c_wszItemsDocument[] =
    L"<scene><compositions><composition id=\"main\" total_frames=\"100\" frames_per_sec=\"60\" frame_scale=\"1\">"
    L"<space id=\"\"><children>"
    L"<space id=\"s1\"><children><test_item id=\"b\"/><test_item id=\"c\"/></children></space>"
    L"<space id=\"s2\"><children><space id=\"twin\"><children/></space><space id=\"twin\"><children/></space>"
    L"</children></space>"
    L"<test_item id=\"a\"><position value=\"1 2 3\"/><controllers>"
    L"<test_controller id=\"c1\"><p7 value=\"5\"/></test_controller>"
    L"<test_controller id=\"c1\"><p7 value=\"9\"/></test_controller>"
    L"<test_controller id=\"c2\"/></controllers></test_item>"
    L"</children></space></composition></compositions></scene>";

// "nested": the composition "main" holding the item "outer" and the
// sub-composition item "sub" of the composition "child", which holds the
// item "item".
const wchar_t c_wszNestedDocument[] =
    L"<scene><compositions><composition id=\"main\" total_frames=\"100\" frames_per_sec=\"60\" frame_scale=\"1\">"
    L"<space id=\"\"><children><test_item id=\"outer\"/><sub_composition id=\"sub\">"
    L"<ref_composition value=\"child\"/></sub_composition></children></space></composition>"
    L"<composition id=\"child\" total_frames=\"100\" frames_per_sec=\"60\" frame_scale=\"1\"><space id=\"\">"
    L"<children><test_item id=\"item\"/></children></space></composition></compositions></scene>";

TEST_NATIVE(ModelFixture)
{
    (void)pThis;
    KSystem::KString strName;
    // With a null default, a missing argument leaves the string without text. The test below turns
    // that into an empty name, for which FixturePath returns an empty path.
    Args(ppArguments, nArguments).GetStringAt(strName, 0, nullptr);
    const std::wstring strPath =
        FixturePath(strName.GetTerminatedText() != nullptr ? strName.GetTerminatedText() : L"");
    return pContext->NewString(strPath.c_str());
}

// Makes a second model buffer from the argument through CreateInstanceOf and wraps it as a script
// ModelBuffer. It gives null when the argument is no model buffer or the engine refuses.
TEST_NATIVE(InstanceOf)
{
    (void)pThis;
    K3DModelBuffer *pSource = KSystem::TypedCast<K3DModelBuffer>(Args(ppArguments, nArguments).GetNativeObjectAt(0));
    if (pSource == nullptr)
        return nullptr;
    K3DModelBuffer *pInstance = new K3DModelBuffer();
    if (pInstance->CreateInstanceOf(pSource) != 0)
    {
        delete pInstance;
        return nullptr;
    }
    VNObject *pResult = pContext->NewInstance(pContext->FindClass(L"ModelBuffer"));
    // Once attached, the instance belongs to the script object. If the new object can't carry a
    // native one, the instance is deleted here, since nothing else would hold it.
    if (VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pResult))
        pNative->AttachObject(static_cast<K3DRenderBufferInterface *>(pInstance));
    else
        delete pInstance;
    return pResult;
}

// The named bone of a model argument and the bone name argument, or null.
K3DModelBoneSpace *BoneArgument(const Args &args)
{
    K3DModelBuffer *pModel = KSystem::TypedCast<K3DModelBuffer>(args.GetNativeObjectAt(0));
    KSystem::KString strBone;
    args.GetStringAt(strBone, 1, nullptr);
    return pModel != nullptr && strBone.GetTerminatedText() != nullptr ? pModel->GetBone(strBone.GetTerminatedText())
                                                                       : nullptr;
}

TEST_NATIVE(BoneDegrees)
{
    (void)pThis;
    K3DModelBoneSpace *pBone = BoneArgument(Args(ppArguments, nArguments));
    if (pBone == nullptr)
        return nullptr;
    const K3DMatrix &m = pBone->m_matLocal;
    // Reads the turn about z from the first column of the matrix, which suits bones turned about z
    // only. With m10 = 0.5 and m00 = 0.8660 it gives 30. Rounding to thousandths hides float
    // noise, so scripts can compare with whole degrees.
    return pContext->NewNumber(std::round(std::atan2(m.m10, m.m00) * 180.0 / 3.14159265358979323846 * 1000.0) / 1000.0);
}

// The bone's local matrix, nine numbers row by row.
TEST_NATIVE(BoneMatrix)
{
    (void)pThis;
    K3DModelBoneSpace *pBone = BoneArgument(Args(ppArguments, nArguments));
    if (pBone == nullptr)
        return nullptr;
    const K3DMatrix &m = pBone->m_matLocal;
    wchar_t text[256];
    // Nine significant digits are enough to tell any two single-precision values apart. A number
    // takes at most 16 characters in this format, so nine of them with eight spaces need 152 and
    // fit the buffer.
    swprintf(text, 256, L"%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g", m.m00, m.m01, m.m02, m.m10, m.m11, m.m12,
             m.m20, m.m21, m.m22);
    return pContext->NewString(text);
}

TEST_NATIVE(MeshState)
{
    (void)pThis;
    const Args args(ppArguments, nArguments);
    K3DModelBuffer *pModel = KSystem::TypedCast<K3DModelBuffer>(args.GetNativeObjectAt(0));
    if (pModel == nullptr)
        return nullptr;
    const uint32_t iMesh = (uint32_t)args.GetIntegerAt(1, 0);
    // Asks for the material the mesh would be drawn with now, so a pose's material choice shows in
    // the result. The name is found by pointer, and a material that isn't in the library reads as
    // "(none)".
    const wchar_t *pwszMaterial =
        pModel->GetMaterialLibrary()->GetNameOfMaterial(pModel->GetMaterialToRenderMesh(iMesh));
    // The result is a single string such as "hidden red", which lets a script check visibility and
    // material in one comparison.
    std::wstring str = pModel->IsEnabledToRenderMesh(iMesh) ? L"shown " : L"hidden ";
    str += pwszMaterial != nullptr ? pwszMaterial : L"(none)";
    return pContext->NewString(str.c_str());
}

TEST_NATIVE(OpenTestComposition)
{
    (void)pThis;
    KSystem::KString strName;
    Args(ppArguments, nArguments).GetStringAt(strName, 0, nullptr);
    const wchar_t *pwszName = strName.GetTerminatedText();
    const bool bNested = pwszName != nullptr && wcscmp(pwszName, L"nested") == 0;
    // Only the two exact names are accepted. Anything else returns null before a manager is
    // created.
    if (pwszName == nullptr || (wcscmp(pwszName, L"items") != 0 && !bNested))
        return nullptr;
    auto open = std::make_unique<OpenComposition>();
    open->m_manager = std::make_unique<K3DCompositionManager>();
    // Has to come before LoadText, because the documents contain test_item and test_controller
    // elements that the manager can only build once their types are registered.
    nolvix_test::RegisterComposerTestTypes(*open->m_manager);
    open->m_run = std::make_unique<nolvix_test::CompositionRun>(open->m_manager.get());
    if (open->m_run->LoadText(bNested ? c_wszNestedDocument : c_wszItemsDocument) != 0 || !open->m_run->Create(L"main"))
        return nullptr;
    // Fetched before the entry is moved into the list, as open is empty afterwards. The script
    // object wraps this pointer, and RunOf later compares against it to find the run.
    K3DSceneComposer::Composition *pComposition = open->m_run->Composition();
    std::lock_guard<std::mutex> hold(g_compositionLock);
    g_compositions.push_back(std::move(open));
    return ClassLib::WrapObject(pContext, L"SceneComposition",
                                static_cast<K3DSceneComposer::Parameter *>(pComposition));
}

// Finds the run behind a script's composition by comparing native pointers, and gives null for one
// that isn't in the list. The returned pointer stays good when the list grows, because the entries
// live on the heap, but not after CloseTestCompositions.
nolvix_test::CompositionRun *RunOf(VNObject *pValue)
{
    auto *pComposition = KSystem::TypedCast<K3DSceneComposer::Composition>(VNNativeObject::GetNativeObject(pValue));
    std::lock_guard<std::mutex> hold(g_compositionLock);
    for (auto &open : g_compositions)
        if (open->m_run->Composition() == pComposition)
            return open->m_run.get();
    return nullptr;
}

// "box": a composition of 128 x 128 seen by the camera "cam" along +z,
// holding the model item "box", a flat orange square 40 wide at depth 256;
// with the placement in the document when asked (at (10, 5, 0), turned 30
// degrees about z, zoomed 1.5).
std::wstring BoxDocument(bool bPlaced)
{
    // The matrix is written row by row with cos 30 = 0.866025404 and sin 30 = 0.5. Without
    // placement the string is empty and the model keeps its default position, rotation and zoom.
    const std::wstring strPlacement =
        bPlaced ? L"<position value=\"10 5 0\"/><rotation value=\"0.866025404 -0.5 0 0.5 0.866025404 0 0 0 1\"/>"
                  L"<zoom value=\"1.5 1.5 1.5\"/>"
                : L"";
    return L"<scene><compositions><composition id=\"main\" total_frames=\"1000\" frames_per_sec=\"60\" "
           L"frame_scale=\"1\" screen_width=\"128\" screen_height=\"128\" pars_center_x=\"64\" "
           L"pars_center_y=\"64\" screen_z=\"128\" fill_back_color=\"true\" back_color=\"000000\" "
           L"default_camera=\"cam\"><space id=\"\"><children><camera id=\"cam\"><camera_target value=\"0 0 100\"/>"
           L"<camera_top value=\"0 -1 0\"/></camera><model id=\"box\"><model value=\"square\"/>" +
           strPlacement + L"</model></children></space></composition></compositions></scene>";
}

bool AddSquare(K3DSceneComposer &composer)
{
    // Static because the model is built with a pointer to the material and lives on after this
    // function returns. All squares made in the process share the one material, so it must not be
    // changed for a single test.
    static K3DSurfaceAttribute s_plain(0, 0, 0, 0.0f);
    static K3DMaterial s_untextured(s_plain);
    const K3DFloatVector4 positions[4] = {K3DFloatVector4(-20, -20, 256, 0), K3DFloatVector4(20, -20, 256, 0),
                                          K3DFloatVector4(20, 20, 256, 0), K3DFloatVector4(-20, 20, 256, 0)};
    // The orange comes from the vertices, since the material itself has colour 0. All four corners
    // are equal, which leaves the square flat without any blending across it.
    const Color3D colors[4] = {Color3D(0, 0xE08020), Color3D(0, 0xE08020), Color3D(0, 0xE08020), Color3D(0, 0xE08020)};
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    K3DModelBuffer *pModel = new K3DModelBuffer;
    pModel->AddIndexedTriangleList(&s_untextured, 0, 2, 4, positions, nullptr, nullptr, colors, indices);
    // The name has to match the value "square" of the model element in BoxDocument, or the item
    // would find no asset. The function reports success as true, where AddRecord itself reports it
    // as 0.
    return composer.GetAssets().AddRecord(L"square", static_cast<K3DRenderBufferInterface *>(pModel), L"model",
                                          L"square.mdfx", L"", nullptr) == 0;
}

TEST_NATIVE(OpenBoxComposition)
{
    (void)pThis;
    auto open = std::make_unique<OpenComposition>();
    open->m_manager = std::make_unique<K3DCompositionManager>();
    open->m_run = std::make_unique<nolvix_test::CompositionRun>(open->m_manager.get());
    // The order matters and the short-circuiting keeps it: the document is loaded, the square is
    // put among the composer's assets, and only then is the composition created that refers to it.
    // A failure at any step ends in null.
    if (open->m_run->LoadText(BoxDocument(Args(ppArguments, nArguments).GetBooleanAt(0, false))) != 0 ||
        !AddSquare(open->m_run->Composer()) || !open->m_run->Create(L"main"))
        return nullptr;
    K3DSceneComposer::Composition *pComposition = open->m_run->Composition();
    // The size agrees with screen_width and screen_height in the document and with the size
    // RenderFrame draws at. All three have to change together.
    pComposition->ApplySceneSettings(&open->m_run->Scene(), 128, 128);
    std::lock_guard<std::mutex> hold(g_compositionLock);
    g_compositions.push_back(std::move(open));
    return ClassLib::WrapObject(pContext, L"SceneComposition",
                                static_cast<K3DSceneComposer::Parameter *>(pComposition));
}

TEST_NATIVE(StepFrames)
{
    (void)pThis;
    (void)pContext;
    const Args args(ppArguments, nArguments);
    if (nolvix_test::CompositionRun *pRun = RunOf(args.GetObjectAt(0)))
        pRun->Step(args.GetIntegerAt(1, 1));
    return nullptr;
}

TEST_NATIVE(RenderFrame)
{
    (void)pThis;
    const Args args(ppArguments, nArguments);
    nolvix_test::CompositionRun *pRun = RunOf(args.GetObjectAt(0));
    KSystem::KString strPath;
    args.GetStringAt(strPath, 1, nullptr);
    std::vector<uint32_t> pixels;
    // False covers an unknown composition, a missing path and a failed render alike. The picture
    // shows the state as it stands, since this call doesn't step the composition first.
    if (pRun == nullptr || strPath.GetTerminatedText() == nullptr || pRun->Render(2, 128, 128, pixels) != 0)
        return pContext->NewBoolean(false);
    return pContext->NewBoolean(WritePicture(strPath.GetTerminatedText(), pixels, 128, 128));
}

TEST_NATIVE(PictureFolder)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    // The trailing separator lets a script form a file path by simply adding a name.
    return pContext->NewString((nolvix_test::PrivateTempFolder() + L"\\").c_str());
}

TEST_NATIVE(CompositionFrame)
{
    (void)pThis;
    nolvix_test::CompositionRun *pRun = RunOf(Args(ppArguments, nArguments).GetObjectAt(0));
    // An unknown composition gives null rather than a number, so it can't be mistaken for frame 0.
    return pRun != nullptr ? pContext->NewNumber(pRun->Composition()->GetPosition()) : nullptr;
}

TEST_NATIVE(SetPlaying)
{
    (void)pThis;
    (void)pContext;
    const Args args(ppArguments, nArguments);
    if (nolvix_test::CompositionRun *pRun = RunOf(args.GetObjectAt(0)))
        pRun->Composition()->SetPlayState(args.GetBooleanAt(1, true), false);
    return nullptr;
}

// Removes and deletes the named child item of the composition's top space.
TEST_NATIVE(DeleteItem)
{
    (void)pThis;
    const Args args(ppArguments, nArguments);
    nolvix_test::CompositionRun *pRun = RunOf(args.GetObjectAt(0));
    KSystem::KString strId;
    args.GetStringAt(strId, 1, nullptr);
    if (pRun == nullptr || strId.GetTerminatedText() == nullptr)
        return nullptr;
    K3DSceneComposer::ItemSerializer *pItem = pRun->Item(strId.GetTerminatedText());
    // The parent is asked of the item itself instead of being assumed, and DeleteChild is given
    // exactly that parent. If the parent isn't a space, the cast gives null and the script gets
    // false.
    K3DSceneComposer::ItemSerializer *pParent = pItem != nullptr ? pItem->GetParentSerializer() : nullptr;
    auto *pSpace =
        KSystem::TypedCast<K3DSceneComposer::SpaceSerializer>(static_cast<K3DSceneComposer::Parameter *>(pParent));
    return pContext->NewBoolean(pSpace != nullptr && pRun->Composition()->DeleteChild(pSpace, pItem) == 0);
}

// Takes over pObject in every case: it is either attached to the new script object or deleted at
// once. Callers therefore pass a fresh object and must not touch it afterwards.
VNObject *OwnedObject(VNContext *pContext, const wchar_t *pwszClass, NSLObject *pObject)
{
    VNObject *pResult = pContext->NewInstance(pContext->FindClass(pwszClass));
    if (VNNativeObject *pNative = KSystem::TypedCast<VNNativeObject>(pResult))
        pNative->AttachObject(pObject);
    else
        delete pObject;
    return pResult;
}

TEST_NATIVE(NewCountingManager)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    return OwnedObject(pContext, L"SceneManager", new CountingManager());
}

TEST_NATIVE(DeletedManagers)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    return pContext->NewInteger(g_nDeletedManagers.load(), VNInteger::kindInt32);
}

TEST_NATIVE(NewCountingPoseLibrary)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    return OwnedObject(pContext, L"ModelPoseLibrary", new CountingPoseLibrary());
}

TEST_NATIVE(DeletedPoseLibraries)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    return pContext->NewInteger(g_nDeletedLibraries.load(), VNInteger::kindInt32);
}

TEST_NATIVE(NewRecordingParameters)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    return OwnedObject(pContext, L"SceneProperty", static_cast<KSystem::KObject *>(new RecordingParameters()));
}

TEST_NATIVE(DataCalls)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    return pContext->NewInteger(RecordingParameters::s_nDataCalls.load(), VNInteger::kindInt32);
}

// The engine side's 4-vector of a recording parameter object, "x y z w".
TEST_NATIVE(EngineVector4)
{
    (void)pThis;
    auto *pParameters =
        KSystem::TypedCast<K3DSceneComposer::ParameterProperty>(Args(ppArguments, nArguments).GetNativeObjectAt(0));
    // The first cast accepts any parameter property. This second one lets only the recording class
    // through, because other properties have no m_vector4 to read.
    auto *pRecording = dynamic_cast<RecordingParameters *>(pParameters);
    if (pRecording == nullptr)
        return nullptr;
    wchar_t text[96];
    swprintf(text, 96, L"%g %g %g %g", pRecording->m_vector4[0], pRecording->m_vector4[1], pRecording->m_vector4[2],
             pRecording->m_vector4[3]);
    return pContext->NewString(text);
}

// Links the second library into the first under the name.
TEST_NATIVE(LinkPoseLibrary)
{
    (void)pThis;
    const Args args(ppArguments, nArguments);
    auto *pLibrary = KSystem::TypedCast<K3DModelPoseLibrary>(args.GetNativeObjectAt(0));
    auto *pLinked = KSystem::TypedCast<K3DModelPoseLibrary>(args.GetNativeObjectAt(1));
    KSystem::KString strName;
    args.GetStringAt(strName, 2, nullptr);
    if (pLibrary == nullptr || pLinked == nullptr || strName.GetTerminatedText() == nullptr)
        return pContext->NewBoolean(false);
    // The name is set before linking so that the library already carries it when it is added. It
    // keeps the name even if the link then fails.
    pLinked->SetName(strName.GetTerminatedText());
    // Zero and above count as success here, unlike the calls in this code where only 0 does.
    return pContext->NewBoolean(pLibrary->AddLinkedLibrary(pLinked) >= 0);
}

// The standard saver, recording the image format it was given (the text
// "(none)" when SetImageFormat was not called).
std::mutex g_saverLock;
std::wstring g_strSaverLog;

// Notes each call in the log and then leaves the real work to the standard saver, so the saved
// files are the usual ones. A typical log reads "image image/png;save;", in the order of the
// calls, and a null type is logged as "image null;".
class RecordingSaver : public K3DStdModelSaver
{
public:
    int SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *pwszFileExtension, const uint32_t *pOptions) override
    {
        {
            // The inner block releases the lock before the standard saver runs, so a slow save
            // doesn't keep other threads from the log. SaveModel does the same.
            std::lock_guard<std::mutex> hold(g_saverLock);
            g_strSaverLog += std::wstring(L"image ") + (pwszMIMEType != nullptr ? pwszMIMEType : L"null") + L";";
        }
        return K3DStdModelSaver::SetImageFormat(pwszMIMEType, pwszFileExtension, pOptions);
    }
    int SaveModel(KSystem::KFileInterface *pFile, K3DModelBuffer &model) override
    {
        {
            std::lock_guard<std::mutex> hold(g_saverLock);
            g_strSaverLog += L"save;";
        }
        return K3DStdModelSaver::SaveModel(pFile, model);
    }
    static K3DModelSaverInterface *Create() { return new RecordingSaver(); }
};

// Installs the recording saver (true) or the engine's own (false); the log
// so far, then emptied.
TEST_NATIVE(RecordSavers)
{
    (void)pThis;
    // The creator is a setting shared by the process, so a test that turns recording on has to
    // turn it off again, or later saves will be recorded too.
    K3DModelSaverInterface::SetSaverCreator(
        false, Args(ppArguments, nArguments).GetBooleanAt(0, false) ? &RecordingSaver::Create : nullptr);
    std::lock_guard<std::mutex> hold(g_saverLock);
    std::wstring strLog;
    // Swapping with an empty string reads and clears the log in one step under the lock, so no
    // entry can be lost or returned twice.
    strLog.swap(g_strSaverLog);
    return pContext->NewString(strLog.c_str());
}

// The model drawn in C++ as render_model.vn draws it through a script
// RenderContext (the same engine context, image formats, projection, camera,
// ambient light and calls), compared word by word with the script's
// picture: the number of pixels that differ, -1 when either cannot be had.
TEST_NATIVE(EngineRenderDiffers)
{
    (void)pThis;
    const Args args(ppArguments, nArguments);
    KGLImageObject *pScript = VNImageClass::GetImageObject(args.GetObjectAt(0));
    K3DModelBuffer *pModel = KSystem::TypedCast<K3DModelBuffer>(args.GetNativeObjectAt(1));
    KGLImage target, depth;
    if (pScript == nullptr || pModel == nullptr || target.CreateImage(128, 128, 0x4000001, 32, 0, 1, 0) != 0 ||
        depth.CreateImage(128, 128, 0x2005, 32, 0, 1, 0) != 0)
        return pContext->NewInteger(-1, VNInteger::kindInt32);
    K3DRenderContext rc;
    int nStatus = rc.AttachTargetImage(&target, &depth, nullptr);
    // The results are gathered with |= so that one failure anywhere leaves nStatus non-zero. The
    // remaining calls still run, and the images are compared only if every one of them returned 0.
    nStatus |= rc.SetProjectionScreen(K3DFloatVector(64.0f, 64.0f, 200.0f), 1.0, 1.0);
    rc.SetZClipRange(0.5, 100.0);
    rc.SetCamera(K3DMatrix(-1, 1, -1), K3DVector(-1.5, 0.5, -4.5));
    // The empty braces set every field that isn't assigned below to zero, so no stray light
    // settings reach the picture.
    K3DLightEntry light = {};
    light.rgbColor = 0xFFFFFF;
    light.fpBrightness = 1.0f;
    rc.SetLightEntries(&light, 1);
    nStatus |= rc.FillClearTarget(0, 0);
    nStatus |= rc.Begin3DRenderer(0, 0);
    nStatus |= rc.AddVertexBuffer(&g_defaultMaterials[0], 0, pModel, 0, -1, 0, nullptr, nullptr);
    nStatus |= rc.End3DRenderer(0, 0);
    nStatus |= rc.Finish();
    // The drawing is finished and the target detached before its buffer is locked, so the
    // comparison reads a complete picture that the context no longer uses.
    rc.DetachTargetImage();
    KGLImageInfo a, b;
    const uint8_t *pA = pScript->LockBuffer(&a, lockRead, nullptr);
    const uint8_t *pB = target.LockBuffer(&b, lockRead, nullptr);
    int32_t nDiffering = -1;
    // The lock results are tested before the sizes, because the image information is only
    // meaningful after a successful lock. Pictures of different size leave the result at -1 rather
    // than being compared in part.
    if (nStatus == 0 && pA != nullptr && pB != nullptr && a.width == b.width && a.height == b.height)
    {
        nDiffering = 0;
        for (int32_t y = 0; y < a.height; y++)
            for (int32_t x = 0; x < a.width; x++)
                nDiffering +=
                    memcmp(pA + y * a.pitchLine + x * a.pitchPixel, pB + y * b.pitchLine + x * b.pitchPixel, 4) != 0
                        ? 1
                        : 0;
    }
    // Each buffer that was locked is unlocked, also when nothing was compared.
    if (pA != nullptr)
        pScript->UnlockBuffer(0);
    if (pB != nullptr)
        target.UnlockBuffer(0);
    return pContext->NewInteger(nDiffering, VNInteger::kindInt32);
}

// The pixels of the image that are not black.
TEST_NATIVE(LitPixels)
{
    (void)pThis;
    KGLImageObject *pImage = VNImageClass::GetImageObject(Args(ppArguments, nArguments).GetObjectAt(0));
    KGLImageInfo info;
    const uint8_t *p = pImage != nullptr ? pImage->LockBuffer(&info, lockRead, nullptr) : nullptr;
    if (p == nullptr)
        return pContext->NewInteger(-1, VNInteger::kindInt32);
    int32_t nLit = 0;
    for (int32_t y = 0; y < info.height; y++)
        for (int32_t x = 0; x < info.width; x++)
        {
            uint32_t word = 0;
            memcpy(&word, p + y * info.pitchLine + x * info.pitchPixel, 4);
            // The mask drops the top byte, so 0xFF000000 counts as black while 0x00000001 counts
            // as lit. An image that can't be locked gives -1 above, which keeps it apart from a
            // black picture with 0.
            nLit += (word & 0xFFFFFF) != 0 ? 1 : 0;
        }
    pImage->UnlockBuffer(0);
    return pContext->NewInteger(nLit, VNInteger::kindInt32);
}

// A ModelPose script object holding no pose.
TEST_NATIVE(BareModelPose)
{
    (void)pThis;
    (void)ppArguments;
    (void)nArguments;
    VNClass *pClass = pContext->FindClass(L"ModelPose");
    // Builds the wrapper directly with a null native object instead of going through NewInstance
    // as the other natives do. It serves to test how the ModelPose methods act when there is
    // nothing behind them.
    return pClass != nullptr ? new VNNativeObject(nullptr, pClass) : nullptr;
}

// Each row gives the script name, return type, parameter list and function. The order of the
// parameters must match the positions the function reads: boneDegrees takes its model at 0 and its
// bone name at 1. A null return type marks a function without a result.
const struct
{
    const wchar_t *m_pwszName;
    const wchar_t *m_pwszReturnType;
    const wchar_t *m_pwszParameters;
    VNNativeMethod m_pfnNative;
} s_aNatives[] = {
    {L"modelFixture", L"String", L"String name", &ModelFixture},
    {L"instanceOf", L"ModelBuffer", L"ModelBuffer model", &InstanceOf},
    {L"boneDegrees", L"double", L"ModelBuffer model, String bone", &BoneDegrees},
    {L"boneMatrix", L"String", L"ModelBuffer model, String bone", &BoneMatrix},
    {L"meshState", L"String", L"ModelBuffer model, int mesh", &MeshState},
    {L"openTestComposition", L"SceneComposition", L"String name", &OpenTestComposition},
    {L"openBoxComposition", L"SceneComposition", L"boolean placed", &OpenBoxComposition},
    {L"renderFrame", L"boolean", L"SceneComposition composition, String path", &RenderFrame},
    {L"pictureFolder", L"String", L"", &PictureFolder},
    {L"stepFrames", nullptr, L"SceneComposition composition, int n", &StepFrames},
    {L"compositionFrame", L"double", L"SceneComposition composition", &CompositionFrame},
    {L"setPlaying", nullptr, L"SceneComposition composition, boolean playing", &SetPlaying},
    {L"deleteItem", L"boolean", L"SceneComposition composition, String id", &DeleteItem},
    {L"newCountingManager", L"SceneManager", L"", &NewCountingManager},
    {L"deletedManagers", L"int", L"", &DeletedManagers},
    {L"newCountingPoseLibrary", L"ModelPoseLibrary", L"", &NewCountingPoseLibrary},
    {L"deletedPoseLibraries", L"int", L"", &DeletedPoseLibraries},
    {L"newRecordingParameters", L"SceneProperty", L"", &NewRecordingParameters},
    {L"dataCalls", L"int", L"", &DataCalls},
    {L"engineVector4", L"String", L"SceneProperty p", &EngineVector4},
    {L"bareModelPose", L"ModelPose", L"", &BareModelPose},
    {L"recordSavers", L"String", L"boolean on", &RecordSavers},
    {L"engineRenderDiffers", L"int", L"Image image, ModelBuffer model", &EngineRenderDiffers},
    {L"litPixels", L"int", L"Image image", &LitPixels},
    {L"linkPoseLibrary", L"boolean", L"ModelPoseLibrary library, ModelPoseLibrary linked, String name",
     &LinkPoseLibrary},
};

} // namespace

void SetUpThreeDNatives(VNVirtualMachine *pMachine, VNContext *pContext)
{
    // One tracer serves all the rows, so it is created outside the loop and outlives every
    // definition.
    KSystem::KParserErrorTracer tracer;
    for (const auto &row : s_aNatives)
        pMachine->DefineNativeFunction(pContext, &tracer, row.m_pwszName, row.m_pwszReturnType, row.m_pwszParameters,
                                       row.m_pfnNative);
}

// Writes a binary PPM: a text header and then three bytes a pixel, row by row. The caller must
// pass nWidth * nHeight pixels, as the count isn't compared with the header. A 128 x 128 picture
// has a header of 15 bytes and 49152 bytes of colour.
bool WritePicture(const std::wstring &strPath, const std::vector<uint32_t> &pixels, int nWidth, int nHeight)
{
    // Binary mode matters, because text mode would put an extra byte before every colour byte of
    // value 10 and shift the rest of the picture.
    FILE *pFile = _wfopen(strPath.c_str(), L"wb");
    if (pFile == nullptr)
        return false;
    std::fprintf(pFile, "P6\n%d %d\n255\n", nWidth, nHeight);
    for (uint32_t word : pixels)
    {
        // Takes the word as 0xRRGGBB with an unused top byte: 0x00E08020 is written as E0, 80, 20.
        const unsigned char rgb[3] = {(unsigned char)(word >> 16), (unsigned char)(word >> 8), (unsigned char)word};
        std::fwrite(rgb, 1, 3, pFile);
    }
    // Buffered bytes may reach the disk only on closing, so a full disk can show up first in this
    // result.
    return std::fclose(pFile) == 0;
}

// Follows the same order as OpenBoxComposition and then steps one frame. A script has to call
// stepFrames with 1 before renderFrame to get a comparable picture. It returns 1 when the scene
// can't be set up, otherwise the status of Render, where 0 means success.
int RenderBoxComposition(bool bPlaced, std::vector<uint32_t> &pixels)
{
    // Declared before the run so that it is destroyed after it. Both are local, so this scene
    // never enters g_compositions and needs no closing.
    K3DCompositionManager manager;
    nolvix_test::CompositionRun run(&manager);
    if (run.LoadText(BoxDocument(bPlaced)) != 0 || !AddSquare(run.Composer()) || !run.Create(L"main"))
        return 1;
    run.Composition()->ApplySceneSettings(&run.Scene(), 128, 128);
    run.Step(1);
    return run.Render(2, 128, 128, pixels);
}

void CloseTestCompositions()
{
    std::vector<std::unique_ptr<OpenComposition>> closing;
    {
        std::lock_guard<std::mutex> hold(g_compositionLock);
        // The list is emptied under the lock but the runs are destroyed after it is released, so
        // their destructors never run while it is held. From here on RunOf no longer finds these
        // compositions, and their natives return null or false.
        closing.swap(g_compositions);
    }
    // Each run goes before its manager.
    for (auto &open : closing)
        open->m_run.reset();
}

// The recording parameter object ---------------------------------------------

namespace {
// The position in this table is the parameter's index, which the getters and setters below use as
// plain numbers. Moving an entry would give its name another meaning.
const wchar_t *const c_apKeys[16] = {L"p0", L"p1", L"p2",  L"p3",  L"p4",  L"p5",  L"p6",  L"p7",
                                     L"p8", L"p9", L"p10", L"p11", L"p12", L"p13", L"p14", L"p15"};
} // namespace

RecordingParameters::RecordingParameters() {}

const wchar_t *RecordingParameters::GetParameterName(int nIndex)
{
    // An index outside 0 to 15 gives null.
    return nIndex >= 0 && nIndex < 16 ? c_apKeys[nIndex] : nullptr;
}

int RecordingParameters::FindParameter(const wchar_t *pwszKey)
{
    // The null test sits in the loop condition, so a null key skips the search and gives -1 like
    // an unknown one. The match is exact: "p7" gives 7, but "P7" and "p07" give -1.
    for (int i = 0; pwszKey != nullptr && i < 16; i++)
        if (wcscmp(c_apKeys[i], pwszKey) == 0)
            return i;
    return -1;
}

void RecordingParameters::GetParameterMatrix(K3DMatrix &m, int nIndex)
{
    // Indices 0 and 4 share one stored matrix, so a value set through one is read back through the
    // other. Every other index gives a fixed default instead of an error.
    m = nIndex == 0 || nIndex == 4 ? m_matrix : K3DMatrix(1, 1, 1);
}

void RecordingParameters::GetParameterVector(K3DVector &v, int nIndex)
{
    // Indices 1 to 3 use the slot of the same number, and index 5 uses slot 0, which is free
    // because index 0 is a matrix. SetParameterVector has to keep the same mapping, or values
    // would not read back.
    v = nIndex >= 1 && nIndex <= 3 ? m_vectors[nIndex] : nIndex == 5 ? m_vectors[0] : K3DVector();
}

void RecordingParameters::SetParameterMatrix(int nIndex, const K3DMatrix &m)
{
    // Other indices are ignored without a report, which leaves the stored matrix as it was.
    if (nIndex == 0 || nIndex == 4)
        m_matrix = m;
}

void RecordingParameters::SetParameterVector(int nIndex, const K3DVector &v)
{
    if (nIndex >= 1 && nIndex <= 3)
        m_vectors[nIndex] = v;
    else if (nIndex == 5)
        m_vectors[0] = v;
}

// The raw forms: the 4x4 matrix (13), the 4- and 2-vectors (14, 15) and 4
// bytes of raw data (12), each only at its exact size.
uint32_t RecordingParameters::GetParameterData(void *pBuffer, uint32_t nSize, int nIndex)
{
    // Counted before any check, so refused calls count as well. The total tells how often the raw
    // route was tried, not how often it succeeded.
    s_nDataCalls++;
    // Built anew in each call because the pointers lead into this particular object.
    // SetParameterData has the same table with writable pointers, and the two must list the same
    // indices and sizes.
    const struct
    {
        int nIndex;
        const void *p;
        uint32_t n;
    } forms[] = {{13, m_matrix4, sizeof m_matrix4},
                 {14, m_vector4, sizeof m_vector4},
                 {15, m_vector2, sizeof m_vector2},
                 {12, m_data, sizeof m_data}};
    for (const auto &form : forms)
        if (form.nIndex == nIndex && form.n == nSize)
        {
            memcpy(pBuffer, form.p, nSize);
            return nSize;
        }
    return 0;
}

uint32_t RecordingParameters::SetParameterData(int nIndex, const void *pData, uint32_t nSize)
{
    s_nDataCalls++;
    const struct
    {
        int nIndex;
        void *p;
        uint32_t n;
    } forms[] = {{13, m_matrix4, sizeof m_matrix4},
                 {14, m_vector4, sizeof m_vector4},
                 {15, m_vector2, sizeof m_vector2},
                 {12, m_data, sizeof m_data}};
    for (const auto &form : forms)
        if (form.nIndex == nIndex && form.n == nSize)
        {
            // The exact size match above keeps this copy within the field, so a value is replaced
            // as a whole or not at all.
            memcpy(form.p, pData, nSize);
            return nSize;
        }
    return 0;
}

} // namespace ClassLibThreeDTest
