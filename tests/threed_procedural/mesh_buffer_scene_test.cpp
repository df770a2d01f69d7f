// The mesh-buffer item in its scene: material resolution through the
// composer, drawing by slot with the visible mask and instances, the
// collision class word, the collider mask and the instanced collision
// against the real collision world.
#include <gtest/gtest.h>

#include "support/counting_generator.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <cstring>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace procedural_test;
// Runs the mesh-buffer item through a composer for material names, through a render context that
// records its calls, and through the collision world for sphere tests. FillSlots prepares most of
// the items: one material and one triangle for each slot, set 10 units apart in x so that a hit
// tells which slot it came from. Instances are spread along y for the same reason. Drawing is
// judged by the number and the leading text of the recorded calls, collision by whether a small
// sphere at a known place hits, and by the owner, id and class word of the hit.
typedef K3DSceneComposer SC;
typedef K3DMeshBufferItemSerializer Item;

namespace {

// Members are destroyed in reverse order, so the composition goes before the info and composer it
// was given by address, and the composer before the manager.
struct Scene
{
    // The imported libraries (owning their materials) outlive the
    // composer that links them.
    K3DMaterialLibrary libNamed, libOther, libEmpty;
    K3DCompositionManager manager;
    SC composer{&manager};
    SC::CompositionInfo info;
    SC::Composition comp{&composer, &info, nullptr, 0};

    // The item is created on the heap and handed to the composition under the given name; the
    // caller only borrows the returned pointer.
    Item *AddItem(const wchar_t *pwszId)
    {
        Item *pItem = new Item;
        EXPECT_EQ(0, comp.AddChild(&comp, pItem, pwszId));
        return pItem;
    }
};

// The prefix used by the tests includes the opening bracket, so a method whose name merely begins
// the same way is not counted. A call shorter than the prefix compares unequal.
int CountCalls(const threed_test::RecordingRenderContext &context, const std::string &prefix)
{
    int n = 0;
    for (const std::string &call : context.m_calls)
        if (call.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

// Slot i holds one triangle at x = 10 i, with a material of its own.
void FillSlots(Item &item, uint32_t nSlots, std::vector<K3DMaterial *> &materials)
{
    // Switching to static mode asks for a rebuild, so LoadStoredMeshes has to settle that before
    // the triangles are appended by hand. Each material is also entered in the vector, which the
    // caller clears with DeleteAll.
    item.SetParameterString(Item::paramDynamicMesh, L"static");
    item.SetParameterInteger(Item::paramMaterialCount, (int32_t)nSlots);
    for (uint32_t i = 0; i < nSlots; ++i)
    {
        K3DMaterial *pMaterial = new K3DMaterial;
        materials.push_back(pMaterial);
        item.SetMaterial(i, pMaterial, L"m");
    }
    item.LoadStoredMeshes();
    for (uint32_t i = 0; i < nSlots; ++i)
        CountingGenerator::AppendTriangle(item.GetBuffer(i), 10.0f * i, 0, 0);
}

void DeleteAll(std::vector<K3DMaterial *> &materials)
{
    for (K3DMaterial *p : materials)
        delete p;
    materials.clear();
}

// Builds a block with one entry for each alpha, entry e standing at y = 100 (e + 1). The colour is
// white apart from the alpha, so alpha is the only thing that differs in how entries are treated.
std::vector<uint8_t> InstanceBlock(const std::vector<uint32_t> &alphas)
{
    const uint32_t n = (uint32_t)alphas.size();
    std::vector<uint8_t> bytes(20 + 72 * n, 0);
    // The third word is the payload length, which includes the count word: two entries give 4 +
    // 144 = 148.
    const uint32_t header[5] = {256, 0, 4 + 72 * n, 0, n};
    std::memcpy(bytes.data(), header, 20);
    for (uint32_t e = 0; e < n; ++e)
    {
        const float m[16] = {1, 0, 0, 0, 0, 1, 0, 100.0f * (e + 1), 0, 0, 1, 0, 0, 0, 0, 1};
        std::memcpy(bytes.data() + 20 + 72 * e, m, 64);
        const uint32_t colors[2] = {(alphas[e] << 24) | 0xFFFFFF, 0};
        std::memcpy(bytes.data() + 20 + 72 * e + 64, colors, 8);
    }
    return bytes;
}

} // namespace

// Looks up names in the asset records, the base library and the linked libraries. In "lib#mat" the
// part before the mark selects a library by name and the rest a material in it.
TEST(MeshBufferScene, MaterialNamesResolveThroughTheComposer)
{
    Scene scene;
    K3DMaterial *pAsset = new K3DMaterial;
    ASSERT_EQ(0, scene.composer.GetAssets().AddRecord(L"asset_mat", pAsset, L"material", L"", L"", nullptr));
    K3DMaterialLibrary &base = scene.composer.GetAssets().GetMaterialLibrary();
    K3DMaterial *pBase = new K3DMaterial, *pNamed = new K3DMaterial, *pWrong = new K3DMaterial,
                *pWhole = new K3DMaterial, *pPlain = new K3DMaterial;
    base.SetMaterial(L"base_mat", pBase);
    scene.libNamed.SetLibraryName(L"lib");
    scene.libNamed.SetMaterial(L"mat", pNamed);
    // This library also has a "mat" and is linked first, so "lib#mat" would find the wrong one if
    // the library name were ignored.
    scene.libOther.SetLibraryName(L"lib2");
    scene.libOther.SetMaterial(L"mat", pWrong);
    // No library is called "nolib", so this name can only be found by comparing it whole, mark
    // included.
    scene.libOther.SetMaterial(L"nolib#mat", pWhole);
    scene.libEmpty.SetMaterial(L"plain", pPlain);
    base.AddLinkedLibrary(&scene.libOther);
    base.AddLinkedLibrary(&scene.libNamed);
    base.AddLinkedLibrary(&scene.libEmpty);
    Item *pItem = scene.AddItem(L"mesh");
    pItem->SetParameterInteger(Item::paramMaterialCount, 4);

    const struct
    {
        const wchar_t *pwszName;
        K3DMaterial *pExpected;
    } cases[] = {
        {L"asset_mat", pAsset}, {L"base_mat", pBase},   {L"lib#mat", pNamed},  {L"nolib#mat", pWhole},
        {L"plain", pPlain},     {L"lib#none", nullptr}, {L"unknown", nullptr}, {L"lib2#mat", pWrong},
    };
    for (const auto &c : cases)
    {
        // Material and mesh data parameters alternate, so a step of 2 leads from slot 0 to slot 1,
        // which is the one read back here.
        pItem->SetParameterString(Item::paramMaterial + 2, c.pwszName);
        EXPECT_EQ(c.pExpected, pItem->GetMaterial(1)) << std::string(c.pwszName, c.pwszName + wcslen(c.pwszName));
        // The text stays as written even when no material is found, so an unresolved name is not
        // lost.
        EXPECT_EQ(std::wstring(c.pwszName), pItem->GetParameterString(23));
    }
    // The option list names the libraries' materials, sorted.
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pItem->GetParameterOptions(21, options));
    std::vector<std::wstring> texts;
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        texts.push_back(options.GetAt(i)->GetTerminatedText());
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), std::wstring(L"lib#mat")));
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));

    // An unresolved slot is neither drawn nor collided.
    pItem->SetParameterString(21, L"unknown");
    pItem->SetParameterString(23, L"unknown");
    pItem->LoadStoredMeshes();
    // Slot 0 gets real geometry, so the missing draw call and the missing hit can only be due to
    // its unresolved material.
    CountingGenerator::AppendTriangle(pItem->GetBuffer(0), 0, 0, 0);
    threed_test::RecordingRenderContext context;
    pItem->OnItemRender(nullptr, &context, 0, 0);
    EXPECT_EQ(0, CountCalls(context, "AddVertexBuffer("));
    pItem->SetParameterBool(Item::paramEnableCollider, true);
    pItem->BuildCollision();
    K3DCollision::HitInfo hit;
    EXPECT_FALSE(pItem->GetOwnCollision().HitTestSphere(K3DVector(0.2, 0.2, 0), 0.1f, hit));

    // The links made above are taken out again while the composer and the libraries all still
    // exist.
    pItem->SetMaterial(0, nullptr, L"");
    base.DetachLinkedLibrary(&scene.libOther);
    base.DetachLinkedLibrary(&scene.libNamed);
    base.DetachLinkedLibrary(&scene.libEmpty);
}

// Shows how many draw calls a slot causes: one when it is visible without instances, none when
// masked out, and with instances one for each list in use.
TEST(MeshBufferScene, DrawingFollowsTheVisibleMaskAndTheInstances)
{
    std::vector<K3DMaterial *> materials;
    Item item;
    FillSlots(item, 2, materials);
    {
        threed_test::RecordingRenderContext context;
        item.OnItemRender(nullptr, &context, 0, 0);
        EXPECT_EQ(2, CountCalls(context, "AddVertexBuffer("));
    }
    // Bit i of the mask stands for slot i, so 0x2 leaves slot 1 alone visible.
    item.SetParameterInteger(Item::paramVisibleMask, 0x2);
    {
        threed_test::RecordingRenderContext context;
        item.OnItemRender(nullptr, &context, 0, 0);
        ASSERT_EQ(1, CountCalls(context, "AddVertexBuffer("));
        std::ostringstream expected;
        // The recorded call begins with the material's address, which identifies the slot that was
        // drawn.
        expected << "AddVertexBuffer(" << (void *)materials[1];
        EXPECT_EQ(0u, context.m_calls.back().find(expected.str())) << context.m_calls.back();
    }
    // Instances: one call for the stored ones and one for this frame's.
    item.SetParameterInteger(Item::paramVisibleMask, 0x1);
    item.SetParameterBool(Item::paramEnableInstancing, true);
    const std::vector<uint8_t> block = InstanceBlock({255, 255});
    item.SetParameterData(35, block.data(), (uint32_t)block.size());
    const K4DFloatMatrix deposited(1, 1, 1, 1);
    // Null colours are allowed here; the entry is kept beside the two stored ones and not mixed
    // into them.
    item.AddInstances(&deposited, nullptr, 1, nullptr);
    {
        threed_test::RecordingRenderContext context;
        item.OnItemRender(nullptr, &context, 0, 0);
        EXPECT_EQ(2, CountCalls(context, "AddVertexBuffer("));
    }
    // With a sorting method the prepared list goes in one call.
    item.SetParameterString(38, L"all_items");
    // OnPostUpdate prepares the combined list, so it must run before rendering once a method is
    // chosen. It holds the two stored entries and the deposited one, which the render call above
    // did not use up.
    item.OnPostUpdate(nullptr, 3);
    EXPECT_EQ(3u, item.GetInstancingSerializer()->GetRenderCount());
    {
        threed_test::RecordingRenderContext context;
        item.OnItemRender(nullptr, &context, 0, 0);
        EXPECT_EQ(1, CountCalls(context, "AddVertexBuffer("));
    }
    DeleteAll(materials);
}

// The class bits are shifted up by 22, over the low bits 0xC and bit 11 for render class 11. For
// 0x41 that is 0x10400000 + 0x800 + 0xC = 0x1040080c.
TEST(MeshBufferScene, CollisionClassWordIsSixtyFourBits)
{
    const struct
    {
        uint32_t nClasses;
        uint64_t nWord;
    } cases[] = {{0x41, 0x1040080cull}, {0x12345, 0x48d140080cull}, {0xFFFFFFFFu, 0x3fffffffc0080cull}};
    for (const auto &c : cases)
    {
        EXPECT_EQ(c.nWord, Item::CollisionClassWord(0xC, 11, c.nClasses));
        std::vector<K3DMaterial *> materials;
        Item item;
        item.SetRenderClass(11);
        FillSlots(item, 1, materials);
        item.SetParameterInteger(Item::paramColliderClasses, (int32_t)c.nClasses);
        // The word is first checked on its own and then on a hit, to show that building the
        // collider stores all 64 bits.
        item.BuildCollision();
        K3DCollision::HitInfo hit;
        ASSERT_TRUE(item.GetOwnCollision().HitTestSphere(K3DVector(0.2, 0.2, 0), 0.1f, hit));
        EXPECT_EQ(c.nWord, hit.pMeshObject->nClassWord);
        // The casts go by way of K3DSceneItem, which fixes the base subobject whose address is
        // compared with the stored owner.
        EXPECT_EQ(static_cast<NSLObject *>(static_cast<K3DSceneItem *>(&item)), hit.pMeshObject->pOwner);
        DeleteAll(materials);
    }
}

// Mask bits stand for slots as in the visible mask: 0x2 leaves out slot 0 at x = 0 and keeps slot
// 1 at x = 10.
TEST(MeshBufferScene, ColliderMaskChoosesTheSlots)
{
    std::vector<K3DMaterial *> materials;
    Item item;
    FillSlots(item, 2, materials);
    // A list added under a transformation collides where it is drawn.
    K3DVertexBuffer *pBuffer = item.GetBuffer(1);
    pBuffer->PushTransformation();
    // Offsets the following triangle by 50 in y; the push before and the pop after keep the offset
    // from reaching anything else in the buffer.
    pBuffer->SetMatrixTransformation(K3DMatrix(1, 1, 1), K3DVector(0, 50, 0), nullptr, 0);
    CountingGenerator::AppendTriangle(pBuffer, 0, 0, 0);
    pBuffer->PopTransformation();
    item.SetParameterInteger(Item::paramColliderMask, 0x2);
    item.BuildCollision();
    EXPECT_FALSE(item.IsColliderDirty());
    K3DCollision::HitInfo hit;
    // Nothing may be hit at the origin: slot 0 is masked out, and the extra triangle would only be
    // here if its offset had been ignored.
    EXPECT_FALSE(item.GetOwnCollision().HitTestSphere(K3DVector(0.2, 0.2, 0), 0.1f, hit));
    EXPECT_TRUE(item.GetOwnCollision().HitTestSphere(K3DVector(10.2, 0.2, 0), 0.1f, hit));
    EXPECT_TRUE(item.GetOwnCollision().HitTestSphere(K3DVector(0.2, 50.2, 0), 0.1f, hit));
    DeleteAll(materials);
}

// Combines three stored and two deposited instances and asks the world for a hit at each place.
// Only full alpha collides here: 128 and 0x10 are both dropped.
TEST(MeshBufferScene, InstancedCollisionKeepsTheOpaqueInstances)
{
    std::vector<K3DMaterial *> materials;
    Item item;
    FillSlots(item, 1, materials);
    item.SetParameterBool(Item::paramEnableCollider, true);
    item.SetParameterBool(Item::paramEnableInstancing, true);
    item.SetParameterInteger(Item::paramColliderClasses, 0x5);
    const std::vector<uint8_t> block = InstanceBlock({255, 128, 255});
    ASSERT_EQ(block.size(), item.SetParameterData(35, block.data(), (uint32_t)block.size()));
    // Deposited this frame: an opaque one at y = 400 and a faint one at 500.
    K4DFloatMatrix deposited[2] = {K4DFloatMatrix(1, 1, 1, 1), K4DFloatMatrix(1, 1, 1, 1)};
    // Element [1][3] is the y translation, which continues the 100-unit spacing of the stored
    // entries.
    deposited[0].m[1][3] = 400;
    deposited[1].m[1][3] = 500;
    const Color3D colors[2] = {{0xFFFFFFFFu, 0}, {0x10FFFFFFu, 0}};
    item.AddInstances(deposited, colors, 2, nullptr);

    K3DCollision world;
    // The world's owner is the item itself, so the hits below must name it as their owner.
    world.SetOwner(static_cast<K3DSceneItem *>(&item));
    item.OnItemCollision(nullptr, &world);
    const struct
    {
        double y;
        bool bHit;
        uint32_t nId;
    } cases[] = {{100, true, 0}, {200, false, 0}, {300, true, 2}, {400, true, 3}, {500, false, 0}};
    for (const auto &c : cases)
    {
        K3DCollision::HitInfo hit;
        EXPECT_EQ(c.bHit, world.HitTestSphere(K3DVector(0.2, c.y + 0.2, 0), 0.1f, hit)) << c.y;
        if (c.bHit)
        {
            EXPECT_EQ(c.nId, hit.nId);
            EXPECT_EQ(static_cast<NSLObject *>(static_cast<K3DSceneItem *>(&item)), hit.pMeshObject->pOwner);
            // The class bits cross the 32-bit boundary, so the word is handed over in a low and a
            // high half to get back the 0x5 set above.
            EXPECT_EQ(0x5u, K3DCollision::AttributeBitsOf((uint32_t)hit.pMeshObject->nClassWord,
                                                          (uint32_t)(hit.pMeshObject->nClassWord >> 32)));
        }
    }
    DeleteAll(materials);
}
