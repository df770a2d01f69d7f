// The model buffer: its named tables, copying, clearing and instancing,
// the base model's lifetime, device resources, drawing, the slot order of
// its own operations and the lock.
#include "threed/anim/k3d_model_buffer.h"

#include "common/kovaragl/kgl_image_object.h"
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed/support/recording_vertex_buffer.h"
#include "tests/threed/support/vtable_slot.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_material.h"
#include "threed/render/k3d_render_variant_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "threed/scene/k3d_scene_item.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingVertexBuffer;

namespace {

typedef K3DModelBuffer::MeshRecord Record;

const K3DFloatVector4 g_quad[4] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1),
                                   K3DFloatVector4(0, 1, 0, 1), K3DFloatVector4(1, 1, 0, 1)};
// Two triangles, 0-1-2 and 2-1-3, share the edge between vertices 1 and 2, so four vertices carry
// six indices; the copy test relies on both numbers.
const uint32_t g_quadIndices[6] = {0, 1, 2, 2, 1, 3};
const K2DFloatVector g_uv[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// A model drawing into a recorder whose calls and scripted results a test can reach. The struct
// never deletes pRecorder itself; it hands it to the model with true, so use the pointer only
// while the model is alive and keeps that buffer attached.
struct RecordedModel
{
    RecordingVertexBuffer *pRecorder = new RecordingVertexBuffer;
    K3DModelBuffer model;
    RecordedModel() { model.AttachRenderVertexBuffer(pRecorder, true); }
};

struct RenderHooks
{
    // Member initialisers run before the constructor body, so this reads the hook in force before
    // k3dInstallRenderHooks replaces it; the destructor puts that one back.
    const K3DDeviceHook *pSaved = GetDeviceHook();
    RenderHooks() { k3dInstallRenderHooks(); }
    ~RenderHooks() { SetDeviceHook(pSaved); }
};

// Counts its own destruction. The destructor overrides a virtual one, so deleting through a
// MorphMesh pointer still counts. The counter is held by reference and must outlive every model
// holding such a mesh.
class CountedMorph : public K3DModelBuffer::MorphMesh
{
public:
    explicit CountedMorph(int &nDeaths) : m_nDeaths(nDeaths) {}
    ~CountedMorph() override { ++m_nDeaths; }
    int &m_nDeaths;
};

K3DMeshGroupRecord Group(uint32_t iFirst, uint32_t n)
{
    return K3DMeshGroupRecord{iFirst, n, {1, 2, 3}};
}

TEST(ModelBufferTables, NameTablesInsertWithoutReplacing)
{
    // Declared outside the inner block so that it is still there to be counted into when the model
    // is destroyed at the block's end.
    int nDeaths = 0;
    {
        K3DModelBuffer m;
        auto *pFirst = new CountedMorph(nDeaths), *pSecond = new CountedMorph(nDeaths);
        EXPECT_EQ(pFirst, m.SetMorphMesh(L"smile", pFirst));
        // A second entry under the same name is added beside the first: the count goes to 2 and,
        // as the zero deaths below show, the first mesh is not deleted.
        EXPECT_EQ(pSecond, m.SetMorphMesh(L"smile", pSecond));
        EXPECT_EQ(2u, m.GetMorphMeshCount());
        const K3DModelBuffer::MorphMesh *pFound = m.FindMorphMesh(L"smile");
        // Which of two entries with equal names a lookup returns is left open; callers must not
        // rely on insertion order.
        EXPECT_TRUE(pFound == pFirst || pFound == pSecond);
        EXPECT_EQ(nullptr, m.FindMorphMesh(L"Smile"));
        EXPECT_EQ(0, nDeaths);

        m.InsertMeshGroup(L"head", Group(0, 1));
        m.InsertMeshGroup(L"head", Group(4, 2));
        EXPECT_EQ(2u, m.GetMeshGroupCount());
        // The lookup goes from a mesh index to the name of a group that holds just that mesh.
        // Group(0, 1) qualifies for index 0; Group(4, 2) starts at 4 but spans two meshes, so
        // index 4 gives null.
        EXPECT_EQ(L"head", std::wstring(m.FindOwnSingleMeshGroup(0)));
        EXPECT_EQ(nullptr, m.FindSingleMeshGroup(4));

        auto *pBone = new K3DModelBoneSpace;
        EXPECT_EQ(0, m.SetBone(L"arm", pBone));
        EXPECT_EQ(0, m.SetBone(L"arm", new K3DModelBoneSpace));
        EXPECT_EQ(2u, m.GetBoneCount());
        // With two entries named "arm" the position of pBone is not fixed, so only a non-negative
        // index is required; -1 means not found.
        EXPECT_GE(m.FindBoneEntry(pBone), 0);
        EXPECT_EQ(-1, m.FindBoneEntry(nullptr));
        // The bone table and the bone tree are separate. Two bones are in the table here, yet
        // HasBones stays false until one is linked under the bone root.
        EXPECT_FALSE(m.HasBones());
        m.GetBoneRoot().AddSpace(pBone);
        EXPECT_TRUE(m.HasBones());

        // Markers and cloth entries replace by id; absent ids and indices
        // give null.
        EXPECT_EQ(0, m.SetMarker(L"m", new K3DModelBuffer::Marker));
        EXPECT_EQ(0, m.SetMarker(L"m", new K3DModelBuffer::Marker));
        EXPECT_EQ(1u, m.GetMarkerCount());
        EXPECT_EQ(L"m", std::wstring(m.GetMarkerEntryAt(0)));
        EXPECT_EQ(nullptr, m.GetMarkerAt(1));
        EXPECT_EQ(nullptr, m.GetMarkerEntryAt(1));
        EXPECT_EQ(nullptr, m.FindClothEntry(L"none"));
        EXPECT_EQ(nullptr, m.GetClothInfoAt(0));
    }
    // Both meshes die with the model, exactly once each: it owns every entry, including those that
    // share a name.
    EXPECT_EQ(2, nDeaths);
}

TEST(ModelBufferTables, RenameMeshGroupMovesEveryPosesEntries)
{
    K3DModelBuffer m;
    m.InsertMeshGroup(L"old", Group(3, 1));
    m.InsertMeshGroup(L"taken", Group(5, 1));
    auto *pPose = new K3DModelPose;
    pPose->SetMorph(L"old", new K3DPoseMorph);
    pPose->SetMeshSelector(L"old", new K3DPoseMeshSelector);
    pPose->SetMaterialSelector(L"old", new K3DPoseMaterialSelector);
    pPose->SetMorph(L"other", new K3DPoseMorph);
    ASSERT_EQ(0, m.GetPoseLibrary().SetPose(L"walk", pPose));

    // A taken target name and an absent source name give the same result, 1, and both are refused
    // before any pose is touched: the pose still has its "old" morph afterwards.
    EXPECT_EQ(1, m.RenameMeshGroup(L"old", L"taken"));
    EXPECT_EQ(1, m.RenameMeshGroup(L"absent", L"new"));
    EXPECT_NE(nullptr, pPose->GetMorph(L"old"));
    ASSERT_EQ(0, m.RenameMeshGroup(L"old", L"new"));
    EXPECT_EQ(nullptr, m.FindMeshGroup(L"old"));
    ASSERT_NE(nullptr, m.FindMeshGroup(L"new"));
    // First mesh 3 identifies the record that was under "old"; the one under "taken" starts at 5.
    // The rename thus carries the record over, and the count stays 2.
    EXPECT_EQ(3u, m.FindMeshGroup(L"new")->m_firstMesh);
    EXPECT_EQ(2u, m.GetMeshGroupCount());
    EXPECT_EQ(nullptr, pPose->GetMorph(L"old"));
    EXPECT_NE(nullptr, pPose->GetMorph(L"new"));
    EXPECT_NE(nullptr, pPose->GetMeshSelector(L"new"));
    EXPECT_NE(nullptr, pPose->GetMaterialSelector(L"new"));
    // Only entries keyed by the renamed group move; a pose entry under another name stays where it
    // was.
    EXPECT_NE(nullptr, pPose->GetMorph(L"other"));
}

// A name is looked up in the division's list and the part's name at the same position is returned.
// "eye" is at 1, so the part gives its entry 1, "eye.L".
TEST(ModelBufferTables, DivisionMapsTargetNamesByPosition)
{
    K3DMeshDivision division;
    for (const wchar_t *pwszName : {L"brow", L"eye", L"mouth"})
        division.m_names.Add(new KSystem::KString(pwszName));
    // The part lists two names against the division's three. "mouth", at position 2, has no
    // counterpart and comes back unchanged, as does "nose", which the division does not list at
    // all.
    K3DMeshDivisionPart split;
    split.m_name = L"left";
    split.m_names.Add(new KSystem::KString(L"brow.L"));
    split.m_names.Add(new KSystem::KString(L"eye.L"));
    const struct
    {
        const wchar_t *pwszName, *pwszExpected;
    } cases[] = {{L"eye", L"eye.L"}, {L"brow", L"brow.L"}, {L"mouth", L"mouth"}, {L"nose", L"nose"}};
    for (const auto &c : cases)
    {
        const KSystem::KString name(c.pwszName);
        EXPECT_TRUE(division.MapName(name, &split) == c.pwszExpected) << c.pwszName;
        // With no part the result is a reference to the argument itself, not a copy, so it must
        // not be kept longer than the name passed in.
        EXPECT_EQ(&name, &division.MapName(name, nullptr));
    }
    EXPECT_EQ(2, division.IndexOfName(KSystem::KString(L"mouth")));
    EXPECT_EQ(-1, division.IndexOfName(KSystem::KString(L"Mouth")));
}

// A model with one of everything the copy and the clear tell apart.
void Fill(K3DModelBuffer &m, RecordedModel *pOwnerOfRecorder = nullptr)
{
    (void)pOwnerOfRecorder;
    // The quad serves as positions and as normals, so both pools are filled and the clear test can
    // check that both are emptied.
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 4, g_quad, g_quad, g_uv, nullptr, g_quadIndices));
    m.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(L"smile"));
    m.SetMorphMesh(L"smile", new K3DModelBuffer::MorphMesh);
    m.InsertMeshGroup(L"face", Group(0, 1));
    m.SetMeshDivision(L"face", new K3DMeshDivision);
    m.SetMarker(L"tip", new K3DModelBuffer::Marker);
    m.SetClothEntry(L"skirt", new K3DModelBuffer::ClothInfo);
    auto *pArm = new K3DModelBoneSpace, *pHand = new K3DModelBoneSpace;
    m.SetBone(L"arm", pArm);
    m.SetBone(L"hand", pHand);
    // Entering a bone in the table does not link it, so the tree is built separately: arm under
    // the root, hand under arm. The instance test checks that this parent link is rebuilt between
    // the clones.
    m.GetBoneRoot().AddSpace(pArm);
    pArm->AddSpace(pHand);
    // Only the first element of each array is given and the rest become zero. The leading 2 is
    // what the instance test looks for after the binding has been re-pointed.
    K3DModelBuffer::BoneBinding binding = {pHand, {2}, {3}};
    m.GetMeshRecordAt(0)->m_bindings.Add(binding);
    m.GetMetaInformation().SetTag(L"meta_info");
    m.GetRootSpace()->SetLocalPosition(K3DVector(1, 2, 3));
    // The mesh uses four vertices; growing the pool to six lets the copy test tell a copied pool
    // size (6) from a count of the vertices in use (4).
    m.ResizeVertexPool(6);
}

TEST(ModelBufferCopy, CopyKeepsMeshesButNotDivisionsMarkersOrBindings)
{
    // Held by pointer so that the source can be destroyed while the copy is still in use.
    std::unique_ptr<K3DModelBuffer> pSource(new K3DModelBuffer);
    Fill(*pSource);
    K3DModelBuffer copy(*pSource);
    EXPECT_EQ(0u, copy.GetMarkerCount());
    EXPECT_EQ(0u, copy.GetClothEntryCount());
    EXPECT_EQ(0u, copy.GetMeshDivisionCount());
    EXPECT_EQ(1u, copy.GetMeshGroupCount());
    EXPECT_EQ(1u, copy.GetMorphMeshCount());
    // Morph meshes are cloned, not shared, so each model can delete its own.
    EXPECT_NE(pSource->FindMorphMesh(L"smile"), copy.FindMorphMesh(L"smile"));
    ASSERT_EQ(1u, copy.GetMeshRecordCount());
    const Record &record = *copy.GetMeshRecordAt(0);
    EXPECT_EQ(0u, record.m_bindings.GetLength());
    EXPECT_EQ(6u, record.m_indices.GetLength());
    EXPECT_EQ(4u, record.m_uvMap.GetLength());
    EXPECT_EQ(0, record.FindMorphTarget(L"smile"));
    EXPECT_EQ(6u, copy.GetVertexCount());
    ASSERT_EQ(2u, copy.GetBoneCount());
    // The bone table is copied but the tree is not: both bones are present, without parents, and
    // whoever needs the hierarchy must link them again.
    EXPECT_FALSE(copy.HasBones());
    for (uint32_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(nullptr, copy.GetBoneAt(i)->GetParentSpace());
        EXPECT_NE(pSource->GetBoneAt(i), copy.GetBoneAt(i));
        // The copied bones belong to the copy, which outlives its source.
        EXPECT_EQ(&copy, copy.GetBoneAt(i)->GetModelBuffer());
    }
    // Asking a copied bone for its model after the source is gone checks that ownership was set to
    // the copy and does not refer back to the source.
    pSource.reset();
    EXPECT_EQ(&copy, copy.FindBone(L"arm")->GetModelBuffer());
}

TEST(ModelBufferCopy, ClearKeepsMarkersDivisionsDocumentsAndTheRootSpace)
{
    RecordedModel r;
    K3DModelBuffer &m = r.model;
    Fill(m);
    m.ClearBuffer();
    // Position 0 means that the call text starts with "ClearBuffer": the clear is passed on to the
    // attached render buffer, and nothing is called on that buffer after it.
    EXPECT_EQ(0u, r.pRecorder->LastCall().find("ClearBuffer"));
    EXPECT_EQ(0u, m.GetMeshRecordCount());
    EXPECT_EQ(0u, m.GetVertexCount());
    EXPECT_EQ(0u, m.GetNormalCount());
    EXPECT_EQ(0u, m.GetMeshGroupCount());
    EXPECT_EQ(0u, m.GetMorphMeshCount());
    EXPECT_EQ(0u, m.GetBoneCount());
    EXPECT_FALSE(m.HasBones());
    EXPECT_EQ(1u, m.GetMarkerCount());
    EXPECT_EQ(1u, m.GetClothEntryCount());
    EXPECT_EQ(1u, m.GetMeshDivisionCount());
    EXPECT_EQ(std::wstring(L"meta_info"), std::wstring(m.GetMetaInformation().GetTag().GetBuffer()));
    EXPECT_EQ(2.0, m.GetRootSpace()->GetLocalPosition().y);
    // The render vertex buffer is emptied but stays attached, so the same recorder is still in
    // place.
    EXPECT_EQ(r.pRecorder, m.GetRenderVertexBuffer());
}

TEST(ModelBufferInstance, InstanceDrawsTheBaseAndFindsItsTables)
{
    RecordedModel base;
    Fill(base.model);
    // The base hands out a variant buffer over its render data.
    auto *pVariant = new RecordingVertexBuffer;
    // Scripts the result of the recorder's next request for a variant buffer, which makes the
    // instance's render buffer a known pointer to compare with.
    base.pRecorder->Script<K3DVertexVariantBuffer *>("NewReferenceVariantBuffer", pVariant);
    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(&base.model));
    EXPECT_EQ(pVariant, instance.GetRenderVertexBuffer());
    EXPECT_EQ(&base.model, instance.GetBaseModel());
    EXPECT_NE(nullptr, instance.FindMarker(L"tip"));
    EXPECT_NE(nullptr, instance.FindMeshGroup(L"face"));
    EXPECT_NE(nullptr, instance.FindMeshDivision(L"face"));
    EXPECT_NE(nullptr, instance.FindClothEntry(L"skirt"));
    EXPECT_EQ(L"face", std::wstring(instance.FindSingleMeshGroup(0)));
    // The two lookups differ for an instance: FindSingleMeshGroup falls back to the base's groups,
    // while the Own form and GetMeshGroupCount see only the instance's own, which are empty.
    EXPECT_EQ(nullptr, instance.FindOwnSingleMeshGroup(0));
    EXPECT_EQ(0u, instance.GetMeshGroupCount());
    EXPECT_EQ(base.model.GetMaterialLibrary(), instance.GetMaterialLibrary());

    // The records without their arrays; the bones cloned with the bindings
    // re-pointed.
    ASSERT_EQ(1u, instance.GetMeshRecordCount());
    const Record &record = *instance.GetMeshRecordAt(0);
    // The instance keeps the counts and first-vertex position needed to draw, but not the index
    // and UV arrays; code that reads those arrays must go to the base.
    EXPECT_EQ(0u, record.m_indices.GetLength());
    EXPECT_EQ(0u, record.m_uvMap.GetLength());
    EXPECT_EQ(2u, record.m_nPrimitives);
    EXPECT_EQ(0, record.m_iFirstVertex);
    EXPECT_EQ(0, record.FindMorphTarget(L"smile"));
    ASSERT_EQ(2u, instance.GetBoneCount());
    K3DModelBoneSpace *pHand = instance.FindBone(L"hand");
    ASSERT_NE(nullptr, pHand);
    EXPECT_NE(base.model.FindBone(L"hand"), pHand);
    // The parent link leads to the instance's own arm, so posing the instance's skeleton leaves
    // the base's bones alone.
    EXPECT_EQ(instance.FindBone(L"arm"), pHand->GetParentBone());
    EXPECT_EQ(std::wstring(L"hand"), pHand->GetName());
    ASSERT_EQ(1u, record.m_bindings.GetLength());
    EXPECT_EQ(pHand, record.m_bindings[0].pBone);
    EXPECT_EQ(2.0f, record.m_bindings[0].inverse[0]);
    // An instance of an instance draws the first base.
    K3DModelBuffer second;
    // The request goes to the first base's recorder even though the instance is the one passed in.
    // A null variant buffer does not make CreateInstanceOf fail.
    base.pRecorder->Script<K3DVertexVariantBuffer *>("NewReferenceVariantBuffer", nullptr);
    ASSERT_EQ(0, second.CreateInstanceOf(&instance));
    EXPECT_EQ(&base.model, second.GetBaseModel());
    // A variant buffer of another kind: no variant to update.
    EXPECT_EQ(1, instance.UpdateInstanceVariant());
    // The base is not an instance of anything, so it has no variant to update and gives 1 too.
    EXPECT_EQ(1, base.model.UpdateInstanceVariant());
}

TEST(ModelBufferInstance, FormerInstanceAndBaseLifetime)
{
    // Declared first and therefore destroyed last, so the render hooks stay installed until every
    // model in the test is gone.
    RenderHooks hooks;
    auto pBase = std::make_unique<K3DModelBuffer>();
    Fill(*pBase);
    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(pBase.get()));
    // With the real hooks the instance gets a true render variant buffer, which is why the update
    // below gives 0, where a recorder in its place gives 1.
    EXPECT_NE(nullptr, KSystem::TypedCast<K3DRenderVariantBuffer>(
                           static_cast<K3DRenderBufferInterface *>(instance.GetRenderVertexBuffer())));
    EXPECT_EQ(0, instance.UpdateInstanceVariant());

    // The base dies first: the instance answers from its own empty tables.
    pBase.reset();
    EXPECT_EQ(nullptr, instance.GetBaseModel());
    EXPECT_EQ(nullptr, instance.FindMarker(L"tip"));
    EXPECT_EQ(0u, instance.GetMarkerCount());
    EXPECT_EQ(nullptr, instance.FindMeshGroup(L"face"));
    EXPECT_EQ(nullptr, instance.FindMeshDivision(L"face"));
    EXPECT_EQ(nullptr, instance.GetClothEntryAt(0));
    EXPECT_EQ(nullptr, instance.FindSingleMeshGroup(0));
    EXPECT_EQ(instance.GetMaterialLibrary(), instance.GetMaterialLibrary());
    EXPECT_EQ(1, instance.UpdateInstanceVariant());

    // A former instance gets a render vertex buffer of its own again.
    K3DModelBuffer other;
    auto pSecondBase = std::make_unique<K3DModelBuffer>();
    ASSERT_EQ(0, other.CreateInstanceOf(pSecondBase.get()));
    // Clearing an instance ends its tie to the base. Its variant buffer is exchanged for an
    // ordinary one, so meshes can be added again.
    other.ClearBuffer();
    EXPECT_EQ(nullptr, other.GetBaseModel());
    ASSERT_NE(nullptr, other.GetRenderVertexBuffer());
    EXPECT_EQ(nullptr, KSystem::TypedCast<K3DRenderVariantBuffer>(
                           static_cast<K3DRenderBufferInterface *>(other.GetRenderVertexBuffer())));
    EXPECT_EQ(0, other.AddIndexedTriangleList(nullptr, 0, 2, 4, g_quad, nullptr, nullptr, nullptr, g_quadIndices));
    EXPECT_EQ(1u, other.GetMeshCount());
    // The new mesh went into the former instance's own buffer; the model it was once based on is
    // unchanged.
    EXPECT_EQ(0u, pSecondBase->GetMeshCount());
}

TEST(ModelBufferTables, OwnerItemAndUsageQueries)
{
    K3DModelBuffer m;
    K3DSceneItem item;
    m.AttachOwnerItem(&item);
    EXPECT_EQ(&item, m.GetOwnerItem());
    // The owner reference can hold an object of any referable kind. GetOwnerItem checks the type
    // and gives null for a material library instead of treating it as a scene item.
    K3DMaterialLibrary notAnItem;
    m.OwnerReference().SetReference(&notAnItem);
    EXPECT_EQ(nullptr, m.GetOwnerItem());

    // Usage through the base's material library for an instance.
    RecordedModel base;
    K3DMaterial material;
    KGLSmartImage used, unused;
    material.SetTexture(&used, 2, textureDiffusion, 1.0f, 0.0f, L"");
    base.model.GetMaterialLibrary()->AttachMaterial(L"skin", &material);
    ASSERT_EQ(0,
              base.model.AddIndexedTriangleList(&material, 0, 2, 4, g_quad, nullptr, nullptr, nullptr, g_quadIndices));
    base.model.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(L"smile"));
    K3DModelBuffer instance;
    ASSERT_EQ(0, instance.CreateInstanceOf(&base.model));
    // The base and its instance must answer alike, although the instance has no materials of its
    // own. A null material counts as unused.
    for (K3DModelBuffer *p : {&base.model, &instance})
    {
        EXPECT_TRUE(p->IsMaterialUsed(&material));
        EXPECT_FALSE(p->IsMaterialUsed(nullptr));
        EXPECT_TRUE(p->IsMorphTargetUsed(L"smile"));
        EXPECT_FALSE(p->IsMorphTargetUsed(L"frown"));
        EXPECT_TRUE(p->IsTextureUsed(&used));
        EXPECT_FALSE(p->IsTextureUsed(&unused));
    }
}

// The device hook's entries write what they were given here.
std::vector<std::string> g_deviceCalls;

TEST(ModelBufferDevice, ResourcesGoThroughTheDeviceHook)
{
    // The hook starts zeroed, so the entries not set below are null. The lambdas capture nothing,
    // as they must to become plain function pointers, and so write to a global list.
    K3DDeviceHook hook = {};
    hook.m_pfnCommitImage = [](K3DRenderDevice *pDevice, KGLImageObject *pImage, int64_t msec) {
        g_deviceCalls.push_back("image " + threed_test::CallRecorder::Format(pDevice) + ' ' +
                                threed_test::CallRecorder::Format(pImage) + ' ' + std::to_string(msec));
        return 0;
    };
    hook.m_pfnCommitVertexBuffer = [](K3DRenderDevice *pDevice, K3DVertexBufferInterface *pBuffer, int64_t msec) {
        g_deviceCalls.push_back("commit " + threed_test::CallRecorder::Format(pDevice) + ' ' +
                                threed_test::CallRecorder::Format(pBuffer) + ' ' + std::to_string(msec));
        // A value no other entry returns: PrepareDeviceResources must pass on the vertex buffer
        // commit's result, 5, and not the image commit's 0.
        return 5;
    };
    hook.m_pfnReleaseVertexBuffer = [](K3DRenderDevice *pDevice, K3DVertexBufferInterface *pBuffer, int64_t msec) {
        g_deviceCalls.push_back("release " + threed_test::CallRecorder::Format(pDevice) + ' ' +
                                threed_test::CallRecorder::Format(pBuffer) + ' ' + std::to_string(msec));
        return 0;
    };
    // The model lives in the inner block and is destroyed while this hook is still set. The saved
    // hook is put back before the local one goes out of scope.
    const K3DDeviceHook *pSaved = SetDeviceHook(&hook);
    {
        RecordedModel r;
        auto *pImage = new KGLSmartImage;
        r.model.GetTextureLibrary().SetTexture(L"skin", pImage);
        // A made-up address that serves only as an identity to format and compare; it must never
        // be dereferenced.
        K3DRenderDevice *const pDevice = reinterpret_cast<K3DRenderDevice *>(0x4440);
        g_deviceCalls.clear();
        // The timeout 0x100000002 is 4294967298, more than 32 bits hold. Cut to 32 bits anywhere
        // on the way, it would reach the hook as 2. Images are committed before the vertex buffer.
        EXPECT_EQ(5, r.model.PrepareDeviceResources(pDevice, 0x100000002ll));
        const std::string device = threed_test::CallRecorder::Format(pDevice);
        const std::string buffer = threed_test::CallRecorder::Format(r.pRecorder);
        EXPECT_EQ((std::vector<std::string>{"image " + device + ' ' + threed_test::CallRecorder::Format(pImage) +
                                                " 4294967298",
                                            "commit " + device + ' ' + buffer + " 4294967298"}),
                  g_deviceCalls);
        g_deviceCalls.clear();
        // No timeout is given here, and the hook receives 1. Only the vertex buffer is released;
        // the texture image causes no call.
        EXPECT_EQ(0, r.model.ReleaseDeviceResources(pDevice));
        EXPECT_EQ((std::vector<std::string>{"release " + device + ' ' + buffer + " 1"}), g_deviceCalls);
    }
    SetDeviceHook(pSaved);
}

// Sees the sphere and the transformation values a model hands over.
class ViewContext : public threed_test::RecordingRenderContext
{
public:
    // Keeps the exact arguments for comparison, then forwards to the recorder so that the call is
    // still logged and any scripted result still applies.
    bool IsSphereIntoView(const K3DVector &v, double r) override
    {
        m_vSphere = v, m_radius = r;
        return RecordingRenderContext::IsSphereIntoView(v, r);
    }
    int32_t AddMatrixTransformation(const K3DMatrix &m, const K3DVector &v, const Color3D *c, int32_t t) override
    {
        m_matrix = m, m_vAdded = v;
        return RecordingRenderContext::AddMatrixTransformation(m, v, c, t);
    }
    K3DVector m_vSphere, m_vAdded;
    double m_radius = 0;
    K3DMatrix m_matrix;
};

class SphereBuffer : public RecordingVertexBuffer
{
public:
    // Supplies the centre through the out parameter, while the radius comes from the recorder's
    // scripted return value.
    float GetCircumscribedSphere(K3DFloatVector &v) override
    {
        v = K3DFloatVector(1, 2, 3);
        return RecordingVertexBuffer::GetCircumscribedSphere(v);
    }
};

TEST(ModelBufferDrawing, RenderAppliesTheRootSpaceAndViewOffsetsTheSphere)
{
    auto *pRecorder = new SphereBuffer;
    K3DModelBuffer m;
    m.AttachRenderVertexBuffer(pRecorder, true);
    m.GetRootSpace()->SetLocalPosition(K3DVector(10, 20, 30));
    m.GetRootSpace()->SetPositionOffset(K3DVector(1, 1, 1));
    // With the two calls above, the root transform is a scale by 2 and a translation of position
    // plus offset: (10, 20, 30) + (1, 1, 1) = (11, 21, 31).
    m.GetRootSpace()->SetLocalMatrix(K3DMatrix(K3DVector(2, 2, 2)));
    pRecorder->Script("RenderBufferTo", 9);
    // Whether or not bones were modified, drawing makes the same three context calls and leaves
    // the flag cleared.
    for (const bool bModified : {true, false})
    {
        ViewContext context;
        m.SetBonesModified(bModified);
        EXPECT_EQ(9, m.RenderBufferTo(&context, 1, 2, 3, 4, 0, nullptr, nullptr));
        EXPECT_FALSE(m.IsBonesModified());
        // The root transform is bracketed by push and pop, so it does not leak into whatever is
        // drawn next. A fresh context in each pass keeps the count at three.
        ASSERT_EQ(3u, context.m_calls.size());
        EXPECT_EQ(0u, context.m_calls[0].find("PushTransformation"));
        EXPECT_EQ(0u, context.m_calls[1].find("AddMatrixTransformation"));
        EXPECT_EQ(0u, context.m_calls[2].find("PopTransformation"));
        EXPECT_EQ(0u, pRecorder->LastCall().find(
                          "RenderBufferTo(" +
                          threed_test::CallRecorder::Format(static_cast<K3DRenderBufferInterface *>(&context)) +
                          ", 1, 2, 3, 4, 0"));
        EXPECT_EQ(11.0, context.m_vAdded.x);
        EXPECT_EQ(31.0, context.m_vAdded.z);
        EXPECT_EQ(2.0, context.m_matrix.m00);
    }

    ViewContext context;
    pRecorder->Script("GetCircumscribedSphere", 2.0f);
    m.IsBufferIntoView(&context, 0.5f, 0.25f);
    // The buffer's centre (1, 2, 3) is moved by (11, 21, 31) to (12, 23, 34). The root's scale of
    // 2 is not applied to it; that would give (13, 25, 37).
    EXPECT_EQ(12.0, context.m_vSphere.x);
    EXPECT_EQ(23.0, context.m_vSphere.y);
    EXPECT_EQ(34.0, context.m_vSphere.z);
    // The first factor enlarges the radius in proportion and the second adds a fixed margin: (1 +
    // 0.5) * 2 + 0.25 = 3.25.
    EXPECT_DOUBLE_EQ(1.5 * 2.0 + 0.25, context.m_radius);
}

// The script machine reaches the model's own operations by their place
// after the vertex-buffer interface's.
TEST(ModelBufferSlots, OwnOperationsFollowTheInterface)
{
    using threed_test::Slot;
    using M = K3DModelBuffer;
    // The vertex buffer's table ends with its overriders of the deformation
    // face's operations, after the interface's own.
    const int nAfter = Slot(&K3DVertexBuffer::GetMaterialToRenderMesh) + 1;
    ASSERT_EQ(Slot(&K3DVertexBufferInterface::AttachDeviceBuffer) + 9, nAfter);
    // Listed in required table order. Adding, removing or reordering a virtual method ahead of or
    // among these eight shifts the slots and breaks callers that go by position.
    const int slots[] = {Slot(&M::LoadFile),         Slot(&M::LoadModel),         Slot(&M::SaveFile),
                         Slot(&M::SaveModel),        Slot(&M::ResizeVertexPool),  Slot(&M::MarkVerticesCurrent),
                         Slot(&M::ResizeNormalPool), Slot(&M::MarkNormalsCurrent)};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(nAfter + i, slots[i]) << i;
}

TEST(ModelBufferLock, RecursiveWithOwner)
{
    K3DModelBuffer m;
    m.Lock();
    m.Lock();
    EXPECT_EQ(2, m.GetLockCount());
    const uint32_t owner = m.GetLockOwner();
    EXPECT_NE(0u, owner);
    // Another thread that holds nothing has nothing to leave.
    std::thread([&] { m.Unlock(); }).join();
    // Unlocking from a thread that is not the owner changes nothing, so both levels held by this
    // thread remain.
    EXPECT_EQ(2, m.GetLockCount());
    m.Unlock();
    // One unlock undoes one of the two locks. The owner stays set until the count reaches 0, and
    // only then does it become 0.
    EXPECT_EQ(owner, m.GetLockOwner());
    m.Unlock();
    EXPECT_EQ(0, m.GetLockCount());
    EXPECT_EQ(0u, m.GetLockOwner());
    // Free for another thread now.
    std::thread([&] {
        // If this lock were still held by the main thread, the call would not return and the join
        // below would hang.
        m.Lock();
        EXPECT_EQ(1, m.GetLockCount());
        m.Unlock();
    }).join();
}

} // namespace
