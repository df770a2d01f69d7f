// The "mesh_editor" item's face to the composer: its 30 parameters with
// their descriptors, defaults, options and encodings, the division clamp,
// the model and instance blocks in their three ways of asking (with the
// refused blocks that change nothing), undo and redo through the model
// block, the material lookup order and the "InitializeItem" message.
#include <gtest/gtest.h>

#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"

#include <cstring>
#include <random>

using namespace KovaraGL;
using namespace mesh_edit_item;
// The parameters that GetEditorObject().GetMeshParam() returns. The tests pass them to the mesh
// editor's Update() to clear a pending mark before they look for a new one.
typedef K3DMeshEditor::MeshParam MeshParam;

namespace {

// One row for each parameter the item adds. A null description is compared through Units, where
// null and an empty string are equal.
struct ExpectedDesc
{
    int index;
    const wchar_t *key;
    int kind;
    uint32_t flags;
    const wchar_t *label;
    const wchar_t *description;
};

const wchar_t kAngleLabel[] = L"稜線角度を使用";
const wchar_t kAngleText[] = L"稜線法線を指定角度以上で分割するか指定します";
const wchar_t kMaterialText[] = L"描画に使用するマテリアルを指定します";

// Indices, kinds and flags are written as literal numbers, not taken from the item's constants, so
// renumbering a parameter or changing a flag shows up as a failure here. The rows run from 19 to
// 48 without a gap.
const ExpectedDesc kExpected[] = {
    {19, L"mesh_editor", 12, 0x1001, L"メッシュエディタ", nullptr},
    {20, L"mesh_primitive_type", 9, 0x100D, L"プリミティブ", nullptr},
    {21, L"mesh_edge_method", 9, 0x100D, L"稜線分割",
     L"稜線の分割方法を指定します\npartial_edge: 稜線ごとに法線の分割を判定\nall_smooth: 全頂点の法線を分割しない\n"
     L"all_div_points: 全頂点を面毎に分割する（但し法線はスムージング）\nall_flat: 全頂点を面毎に分割する（法線はフラッ"
     L"ト）\n"},
    {22, L"mesh_edge_by_angle", 8, 0x1001, kAngleLabel, kAngleText},
    {23, L"mesh_edge_angle", 6, 0x1041, kAngleLabel, kAngleText},
    {24, L"mesh_div_ahead", 8, 0x1001, L"メッシュ細分化前処理", L"メッシュ細分化処理をコントローラーより前に行う"},
    {25, L"mesh_div_method", 9, 0x100D, L"メッシュ細分化法",
     L"メッシュの細分化メソッドを指定します\nlerp: 線形補完\nbezier: ベジェ補完\n"},
    {26, L"mesh_div_horz", 7, 0x1001, L"メッシュ水平細分化", nullptr},
    {27, L"mesh_div_vert", 7, 0x1001, L"メッシュ垂直細分化", nullptr},
    {28, L"material0", 10, 0x1005, L"マテリアル[0]", kMaterialText},
    {29, L"material1", 10, 0x1005, L"マテリアル[1]", kMaterialText},
    {30, L"material2", 10, 0x1005, L"マテリアル[2]", kMaterialText},
    {31, L"material3", 10, 0x1005, L"マテリアル[3]", kMaterialText},
    {32, L"enable_collider", 8, 0x1001, L"当たり判定生成", L"メッシュを当たり判定として設定します"},
    {33, L"enable_collider_all", 8, 0x1001, L"全メッシュ当たり判定", L"全てのメッシュを当たり判定として設定します"},
    {34, L"collider_classes", 7, 0x1021, L"衝突フラグ",
     L"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 が形状、0x02 が移動障壁と"
     L"して定義済み。\n0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 はイベント発生判定として推奨。\n0x"
     L"10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。"},
    {35, L"collision_alpha", 7, 0x1001, L"当たり判定α閾値",
     L"インスタンスのα値がこの値以上の時に当たり判定を有効にする"},
    {36, L"col_div_horz", 7, 0x1001, L"当たり判定メッシュ水平細分化", nullptr},
    {37, L"col_div_vert", 7, 0x1001, L"当たり判定メッシュ垂直細分化", nullptr},
    {38, L"freeze_mesh", 8, 0x1001, L"メッシュ固定化", L"メッシュの動的な変形・生成を無効化し、メッシュを固定します"},
    {39, L"enable_bone", 8, 0x1001, L"ボーン変形有効", L"ボーン変形を有効化します"},
    {40, L"bone_ref", 10, 0x1005, L"ボーン参照", L"ボーン変形に参照するルートボーンを指定します"},
    {41, L"bone_auto_map", 8, 0x1101, L"ボーンから自動的にウェイトマップ作成", nullptr},
    {42, L"bone_clear_map", 8, 0x1101, L"ボーン用ウェイトマップ削除", nullptr},
    {43, L"bone_matrix_map", 8, 0x1101, L"ボーン用行列を現在の値に設定", nullptr},
    {44, L"bone_normalize_weight", 8, 0x1101, L"ボーン・ウェイトマップを正規化", nullptr},
    {45, L"bone_optimize_weight", 8, 0x1101, L"ボーン・ウェイトマップを最適化", nullptr},
    {46, L"instancing", 12, 0x1001, L"インスタンス", nullptr},
    {47, L"sort_instance", 8, 0x1001, L"インスタンス・ソート", nullptr},
    {48, L"bake_instance_to_mesh", 8, 0x1101, L"インスタンスをメッシュにベイク",
     L"インスタンスをメッシュにベイクします"},
};

// Turns wide text into 16-bit units, so the Japanese labels compare the same way whatever the
// width of wchar_t. Null gives an empty string, which makes a null text equal to an empty one; use
// Text where the two must differ.
std::u16string Units(const wchar_t *pwsz)
{
    std::u16string out;
    for (; pwsz != nullptr && *pwsz != 0; ++pwsz)
        out.push_back((char16_t)*pwsz);
    return out;
}

// Keeps the order in which the item lists its options, so the comparisons check the order as well
// as the names.
std::vector<std::wstring> Options(Item &item, int nIndex)
{
    KSystem::KObjectArray<KSystem::KString> list;
    item.GetParameterOptions(nIndex, list);
    std::vector<std::wstring> out;
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        out.push_back(ComposerText(*list.GetAt(i)));
    return out;
}

// Makes null visible as "(null)", so a comparison with L"" fails for null. It also avoids building
// a std::wstring from a null pointer, which is undefined.
std::wstring Text(const wchar_t *pwsz)
{
    return pwsz != nullptr ? pwsz : L"(null)";
}

// A model of a few patches for the block tests.
void FillModel(Item &item, uint32_t seed)
{
    // Fills the item's own editor directly instead of through SetParameterData, so the block tests
    // start from a model that no block load has touched.
    mesh_edit_models::MakeModel(*item.GetMeshEditor(), seed);
}

} // namespace

// Walks the expected table against the item's lookups in both directions, index to name and name
// to index, then checks the range, the groups, the class relations and creation by name.
TEST(MeshEditItem, DescriptorTableHoldsThirtyEntriesAfterTheItemOnes)
{
    InstallRenderHooks();
    Item item;
    // Entries 0 to 18 come before the mesh editor's own, and the 30 rows of the table follow: 19 +
    // 30 = 49.
    ASSERT_EQ(49, item.GetParameterCount());
    for (const ExpectedDesc &e : kExpected)
    {
        SCOPED_TRACE(e.index);
        const SC::ParameterDesc *pDesc = item.GetParameterDescriptor(e.index);
        ASSERT_NE(nullptr, pDesc);
        EXPECT_EQ(Units(e.key), Units(item.GetParameterName(e.index)));
        EXPECT_EQ(e.index, item.FindParameter(e.key));
        EXPECT_EQ(e.kind, item.GetParameterType(e.index));
        EXPECT_EQ(e.flags, item.GetParameterFlags(e.index));
        // The group number is packed into the flags. Each row must carry 1, the index that
        // GetParameterGroupName answers with the mesh group's name further down.
        EXPECT_EQ(1u, (e.flags & SC::ParameterDesc::flagGroupMask) >> SC::ParameterDesc::flagGroupShift);
        EXPECT_EQ(Units(e.label), Units(pDesc->m_pwszDisplayName));
        EXPECT_EQ(Units(e.description), Units(pDesc->m_pwszDescription));
    }
    // Both start at -1, so an output that is never written cannot pass for 0 or 180.
    double lo = -1, hi = -1;
    EXPECT_TRUE(item.GetParameterRange(Item::paramEdgeAngle, lo, hi));
    EXPECT_EQ(0.0, lo);
    EXPECT_EQ(180.0, hi);
    EXPECT_EQ(Units(L"基本設定"), Units(item.GetParameterGroupName(0)));
    EXPECT_EQ(Units(L"メッシュ"), Units(item.GetParameterGroupName(1)));
    // A null name marks the end of the groups, so there are exactly two.
    EXPECT_EQ(nullptr, item.GetParameterGroupName(2));
    EXPECT_STREQ("KovaraGL::K3DMeshEditorSerializer", item.GetClassName());
    EXPECT_TRUE(item.IsKindOf(&K3DMeshEditorBridge::m_RuntimeClass));
    EXPECT_TRUE(item.IsKindOf(&K3DMeshEditorInterface::m_RuntimeClass));
    EXPECT_TRUE(item.IsKindOf(&SC::ItemBasicSerializer::m_RuntimeClass));

    // Created by its type word and registered by its class name.
    K3DCompositionManager manager;
    SC::ItemSerializer *pCreated = manager.CreateItem(L"mesh_editor");
    ASSERT_NE(nullptr, pCreated);
    EXPECT_NE(nullptr, pCreated->DynamicCast(&Item::m_RuntimeClass));
    EXPECT_EQ(L"mesh_editor", std::wstring(pCreated->GetTypeId()));
    // The test owns what CreateItem returned and deletes it as an Item. If the cast above gave
    // null, this delete does nothing.
    delete static_cast<Item *>(pCreated->DynamicCast(&Item::m_RuntimeClass));
    EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(L"KovaraGL::K3DMeshEditorSerializer"));
}

// Reads a fresh item before anything is set. A changed default also changes what a document that
// leaves the parameter out would show.
TEST(MeshEditItem, DefaultsAfterConstruction)
{
    InstallRenderHooks();
    Item item;
    EXPECT_EQ(L"triangle", Text(item.GetParameterString(Item::paramPrimitiveType)));
    EXPECT_EQ(L"all_smooth", Text(item.GetParameterString(Item::paramEdgeMethod)));
    EXPECT_TRUE(item.GetParameterBool(Item::paramEdgeByAngle));
    EXPECT_EQ(30.0, item.GetParameterReal(Item::paramEdgeAngle));
    EXPECT_FALSE(item.GetParameterBool(Item::paramDivAhead));
    EXPECT_EQ(L"bezier", Text(item.GetParameterString(Item::paramDivMethod)));
    for (int i : {Item::paramDivHorz, Item::paramDivVert, Item::paramColDivHorz, Item::paramColDivVert,
                  Item::paramColliderClasses})
        EXPECT_EQ(1, item.GetParameterInteger(i)) << i;
    EXPECT_EQ(255, item.GetParameterInteger(Item::paramCollisionAlpha));
    // Relies on the four material parameters having consecutive numbers, so that i -
    // paramMaterial0 is the slot, 0 to 3. An empty name stands for the first default material.
    for (int i = Item::paramMaterial0; i <= Item::paramMaterial3; ++i)
    {
        EXPECT_EQ(L"", Text(item.GetParameterString(i)));
        EXPECT_EQ(&g_defaultMaterials[0], item.GetMaterial((uint32_t)(i - Item::paramMaterial0)));
    }
    // Slot 4 is one past the last and answers null, not the default material.
    EXPECT_EQ(nullptr, item.GetMaterial(4));
    for (int i : {Item::paramEnableCollider, Item::paramEnableColliderAll, Item::paramFreezeMesh, Item::paramEnableBone,
                  Item::paramSortInstance})
        EXPECT_FALSE(item.GetParameterBool(i)) << i;
    EXPECT_EQ(L"", Text(item.GetParameterString(Item::paramBoneRef)));
    // One identity instance, white.
    ASSERT_EQ(1u, item.GetInstancingSerializer()->GetCount());
    EXPECT_EQ(1.0f, item.GetInstancingSerializer()->GetMatrices()[0].m[3][3]);
    EXPECT_EQ(0xFFFFFFFFu, item.GetInstancingSerializer()->GetColors()[0].rgbMul);
    // Flag 0x8 of the item, classes 0x4 and 0x8.
    EXPECT_NE(0u, item.GetFlags() & 0x8);
    // Comparing the masked value with 0xC requires both bits; a test for non-zero would pass with
    // only one of them set.
    EXPECT_EQ(0xCu, item.GetExtraClasses() & 0xC);
    // The array pointer must be the address of buffer 0, so code that takes the whole array and
    // code that asks by index reach the same object.
    EXPECT_EQ(&item.GetVertexBuffer(0), item.GetVertexBuffers());
    EXPECT_NE(nullptr, Item::RenderBufferOf(item.GetVertexBuffer(0)));
}

// Sets parameters by text, bool, real and integer, and checks both the value read back and the
// state it leads to: flag bits, sort mode and the pending-update mark.
TEST(MeshEditItem, OptionsEncodingsAndSwitches)
{
    InstallRenderHooks();
    Item item;
    EXPECT_EQ((std::vector<std::wstring>{L"point", L"edge", L"line", L"triangle"}),
              Options(item, Item::paramPrimitiveType));
    EXPECT_EQ((std::vector<std::wstring>{L"partial_edge", L"all_smooth", L"all_div_points", L"all_flat"}),
              Options(item, Item::paramEdgeMethod));
    EXPECT_EQ((std::vector<std::wstring>{L"lerp", L"bezier"}), Options(item, Item::paramDivMethod));

    // The text to set, the text expected back, the flags under mask 0x30 and the stored primitive
    // type.
    struct Case
    {
        const wchar_t *text;
        const wchar_t *readBack;
        uint32_t bits;
        int32_t kind;
    };
    // Line and edge share primitive type 2, and only bit 0x20 tells them apart: line has 0x10,
    // edge has 0x30. An unknown name and null both read back as triangle.
    const Case cases[] = {
        {L"point", L"point", 0x10, 0},    {L"line", L"line", 0x10, 2},  {L"edge", L"edge", 0x30, 2},
        {L"triangle", L"triangle", 0, 4}, {L"quad", L"triangle", 0, 4}, {nullptr, L"triangle", 0, 4},
    };
    for (const Case &c : cases)
    {
        item.SetParameterString(Item::paramPrimitiveType, c.text);
        const MeshParam &param = item.GetEditorObject().GetMeshParam();
        EXPECT_EQ(c.readBack, Text(item.GetParameterString(Item::paramPrimitiveType)));
        EXPECT_EQ(c.bits, param.flags & 0x30);
        EXPECT_EQ(c.kind, param.primitiveType);
        EXPECT_TRUE(item.IsCollisionDirty());
    }

    // An option name not in the list changes nothing; a changed one marks.
    item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
    item.SetParameterString(Item::paramEdgeMethod, L"all_flat");
    // The edge method sits in the low two flag bits; all_flat is stored as 3, which is also its
    // zero-based place in the option list.
    EXPECT_EQ(3u, item.GetEditorObject().GetMeshParam().flags & 3);
    EXPECT_TRUE(item.GetMeshEditor()->IsUpdatePending());
    // Clears the mark left by all_flat. Without this the check below could not show that the two
    // refused names mark nothing.
    item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
    item.SetParameterString(Item::paramEdgeMethod, L"flat");
    item.SetParameterString(Item::paramDivMethod, L"cubic");
    EXPECT_EQ(L"all_flat", Text(item.GetParameterString(Item::paramEdgeMethod)));
    EXPECT_EQ(L"bezier", Text(item.GetParameterString(Item::paramDivMethod)));
    EXPECT_FALSE(item.GetMeshEditor()->IsUpdatePending());

    // The edge angle marks only while it is used.
    item.SetParameterReal(Item::paramEdgeAngle, 45.0);
    EXPECT_TRUE(item.GetMeshEditor()->IsUpdatePending());
    // Each step clears the mark first, so the next check sees only what the latest setter did.
    item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
    item.SetParameterBool(Item::paramEdgeByAngle, false);
    EXPECT_EQ(0u, item.GetEditorObject().GetMeshParam().flags & 0x4);
    // The switch may leave a mark of its own, so it is cleared before the angle is changed with
    // the switch off.
    item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
    item.SetParameterReal(Item::paramEdgeAngle, 60.0);
    // The new angle is stored even while unused, so turning the switch on later finds 60 and not
    // the older 45.
    EXPECT_EQ(60.0, item.GetParameterReal(Item::paramEdgeAngle));
    EXPECT_FALSE(item.GetMeshEditor()->IsUpdatePending());

    item.SetParameterBool(Item::paramSortInstance, true);
    EXPECT_TRUE(item.GetParameterBool(Item::paramSortInstance));
    // The bool maps to a sort mode of the instancing serializer: true is 2 and false is 0.
    EXPECT_EQ(2, item.GetInstancingSerializer()->GetSortMode());
    item.SetParameterBool(Item::paramSortInstance, false);
    EXPECT_EQ(0, item.GetInstancingSerializer()->GetSortMode());

    // 0x106 combines 0x100, 0x4 and 0x2, so it differs from the default of 1 and does not fit in a
    // byte. The alpha of 128 likewise differs from its default of 255.
    item.SetParameterInteger(Item::paramColliderClasses, 0x106);
    item.SetParameterInteger(Item::paramCollisionAlpha, 128);
    EXPECT_EQ(0x106, item.GetParameterInteger(Item::paramColliderClasses));
    EXPECT_EQ(128, item.GetParameterInteger(Item::paramCollisionAlpha));
    // This parameter belongs to the base item's entries, so the item's setter and getter must
    // still pass on the numbers it does not handle itself.
    item.SetParameterInteger(SC::ItemCommonSerializer::paramRenderPriority, 7);
    EXPECT_EQ(7, item.GetParameterInteger(SC::ItemCommonSerializer::paramRenderPriority));
    item.SetParameterBool(Item::paramFreezeMesh, true);
    EXPECT_TRUE(item.GetParameterBool(Item::paramFreezeMesh));
    item.SetParameterBool(Item::paramEnableBone, true);
    // Read through the accessor instead of the parameter, which shows that the setter reached the
    // state other code asks for.
    EXPECT_TRUE(item.IsBoneEnabled());
}

// The division counts are u32 factors of the build: a negative or zero value
// from a document is stored as 1, a value above 8 as 8, and an unchanged
// value marks nothing.
TEST(MeshEditItem, DivisionCountsAreStoredWithinOneToEight)
{
    InstallRenderHooks();
    Item item;
    for (int i : {Item::paramDivHorz, Item::paramDivVert, Item::paramColDivHorz, Item::paramColDivVert})
    {
        SCOPED_TRACE(i);
        // The item is shared by the four rounds, so a mark from the previous round has to be
        // cleared here.
        item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
        item.SetParameterInteger(i, 100);
        EXPECT_EQ(8, item.GetParameterInteger(i));
        EXPECT_TRUE(item.GetMeshEditor()->IsUpdatePending());
        item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
        // 100 was stored as 8, so writing 8 now is no change. Comparing the unclamped input with
        // the stored value would not show that for a repeated 100.
        item.SetParameterInteger(i, 8);
        EXPECT_FALSE(item.GetMeshEditor()->IsUpdatePending());
        // As a u32, -1 would be 4294967295 and clamp to 8. The answer of 1 requires the lower
        // limit to be applied while the value is still signed.
        item.SetParameterInteger(i, -1);
        EXPECT_EQ(1, item.GetParameterInteger(i));
        item.SetParameterInteger(i, 0);
        EXPECT_EQ(1, item.GetParameterInteger(i));
        item.SetParameterInteger(i, 3);
        EXPECT_EQ(3, item.GetParameterInteger(i));
    }
    // The last round value of 3 must also have reached the parameters handed to the build, not
    // just the getter.
    EXPECT_EQ(3u, item.GetEditorObject().GetMeshParam().horizontalDivision);
    EXPECT_EQ(3u, item.GetEditorObject().GetMeshParam().verticalDivision);
}

// A null buffer asks for the size, a size of 16 asks for the header, and the exact size asks for
// the whole block. The same bytes must survive a load as data and as base64 text.
TEST(MeshEditItem, ModelBlockAnswersItsThreeWaysAndItsText)
{
    InstallRenderHooks();
    Item item;
    FillModel(item, 7);
    const std::vector<uint8_t> block = ItemBlock(item, Item::paramMeshEditor);
    // Fatal, because the reads below take words up to offset 11 and copy the first 16 bytes.
    ASSERT_GT(block.size(), 28u);
    EXPECT_EQ(block, mesh_edit_edits::FreshBytes(*item.GetMeshEditor()));
    EXPECT_EQ(528u, Word(block, 0));
    // The word at offset 8 counts the bytes after the 16-byte header: a block of 100 bytes would
    // hold 84 here.
    EXPECT_EQ(block.size() - 16, Word(block, 8));

    uint8_t header[16] = {};
    ASSERT_EQ(16u, item.GetParameterData(header, 16, Item::paramMeshEditor));
    EXPECT_EQ(0, memcmp(header, block.data(), 4));
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 16), std::vector<uint8_t>(header, header + 16));
    std::vector<uint8_t> other(block.size() + 1, 0);
    // A buffer larger than needed is refused just like one that is a byte short; the size must
    // match exactly.
    EXPECT_EQ(0u, item.GetParameterData(other.data(), (uint32_t)other.size(), Item::paramMeshEditor));
    EXPECT_EQ(0u, item.GetParameterData(other.data(), (uint32_t)block.size() - 1, Item::paramMeshEditor));

    KSystem::KString strBase64;
    KSystem::KString::EncodeBase64(block.data(), strBase64, (uint32_t)block.size());
    EXPECT_EQ(Text(ComposerText(strBase64)), Text(item.GetParameterString(Item::paramMeshEditor)));

    // The block and the text load into another item.
    Item copy;
    // An accepted load answers the number of bytes it used, which for a complete block is its
    // whole size.
    EXPECT_EQ((uint32_t)block.size(),
              copy.SetParameterData(Item::paramMeshEditor, block.data(), (uint32_t)block.size()));
    EXPECT_TRUE(copy.IsCollisionDirty());
    EXPECT_EQ(block, ItemBlock(copy, Item::paramMeshEditor));
    Item fromText;
    // Setting the text must decode to the same bytes, so both ways of loading give equal blocks.
    fromText.SetParameterString(Item::paramMeshEditor, ComposerText(strBase64));
    EXPECT_EQ(block, ItemBlock(fromText, Item::paramMeshEditor));
}

// A block the data set refuses keeps the model, answers 0 and marks nothing;
// so does a text that does not decode.
TEST(MeshEditItem, RefusedModelBlockKeepsTheModel)
{
    InstallRenderHooks();
    Item item;
    FillModel(item, 3);
    const std::vector<uint8_t> before = ItemBlock(item, Item::paramMeshEditor);
    ASSERT_FALSE(before.empty());
    std::vector<uint8_t> lying = before;
    // Byte 10 is the third byte of the little-endian payload size at offset 8, so adding 1
    // declares 65536 more bytes than the block holds.
    lying[10] = (uint8_t)(lying[10] + 1);
    std::vector<uint8_t> wrongKind = before;
    // Changes the low byte of the first word, so 528 (0x210) becomes 519 (0x207).
    wrongKind[0] = 7;
    // The last variant keeps the whole 16-byte header but only 4 bytes of payload, so the declared
    // size goes past the data given.
    for (const std::vector<uint8_t> &bad :
         {lying, wrongKind, std::vector<uint8_t>(before.begin(), before.begin() + 20)})
    {
        item.GetMeshEditor()->Update(item.GetEditorObject().GetMeshParam());
        const uint32_t nPatches = item.GetMeshEditor()->GetPatchCount();
        EXPECT_EQ(0u, item.SetParameterData(Item::paramMeshEditor, bad.data(), (uint32_t)bad.size()));
        EXPECT_EQ(nPatches, item.GetMeshEditor()->GetPatchCount());
        // An accepted block sets this flag, so it must stay clear here. FillModel does not set it,
        // because it works on the editor and not through the item.
        EXPECT_FALSE(item.IsCollisionDirty());
        EXPECT_EQ(before, ItemBlock(item, Item::paramMeshEditor));
    }
    // The character @ is outside the base64 alphabet, so decoding has to fail before anything
    // reaches the model.
    item.SetParameterString(Item::paramMeshEditor, L"@@not base64@@");
    EXPECT_FALSE(item.IsCollisionDirty());
    EXPECT_EQ(before, ItemBlock(item, Item::paramMeshEditor));
}

// Puts a second instance in front of the default one, checks the block's layout word by word, then
// loads it into fresh items as data and as text.
TEST(MeshEditItem, InstanceBlockAnswersItsThreeWays)
{
    InstallRenderHooks();
    Item item;
    K4DFloatMatrix m(2, 2, 2, 1);
    m.m[0][3] = 5;
    // The odd colour values and the 5 in the matrix make this instance recognisable after a round
    // trip; the default instance moves to index 1.
    item.GetInstancingSerializer()->InsertFront(m, Color3D(0x80FFFFFFu, 7));
    const std::vector<uint8_t> block = ItemBlock(item, Item::paramInstancing);
    // A 16-byte header, a 4-byte count and 72 bytes for each instance: 64 for the 4 by 4 float
    // matrix and 8 for the two colour words. Two instances make 20 + 144 = 164.
    ASSERT_EQ(20u + 72 * 2, block.size());
    EXPECT_EQ(256u, Word(block, 0));
    EXPECT_EQ(0u, Word(block, 4));
    // The payload size includes the count: 4 + 144 = 148, which is 164 less the header.
    EXPECT_EQ(4u + 72 * 2, Word(block, 8));
    EXPECT_EQ(0u, Word(block, 12));
    EXPECT_EQ(2u, Word(block, 16));
    uint8_t header[16] = {};
    ASSERT_EQ(16u, item.GetParameterData(header, 16, Item::paramInstancing));
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 16), std::vector<uint8_t>(header, header + 16));
    std::vector<uint8_t> other(block.size() - 1);
    EXPECT_EQ(0u, item.GetParameterData(other.data(), (uint32_t)other.size(), Item::paramInstancing));

    Item copy;
    EXPECT_EQ((uint32_t)block.size(),
              copy.SetParameterData(Item::paramInstancing, block.data(), (uint32_t)block.size()));
    EXPECT_TRUE(copy.IsCollisionDirty());
    EXPECT_EQ(block, ItemBlock(copy, Item::paramInstancing));
    // Index 0 is the inserted instance, so loading replaces the default instance of the copy and
    // does not append to it.
    EXPECT_EQ(5.0f, copy.GetInstancingSerializer()->GetMatrices()[0].m[0][3]);
    EXPECT_EQ(7u, copy.GetInstancingSerializer()->GetColors()[0].rgbAdd);
    // The text form carries the same block.
    Item fromText;
    fromText.SetParameterString(Item::paramInstancing, item.GetParameterString(Item::paramInstancing));
    EXPECT_EQ(block, ItemBlock(fromText, Item::paramInstancing));
}

// The payload a block declares must lie within the size given, and its
// count within the payload; anything else answers 0 and changes nothing.
TEST(MeshEditItem, InstanceBlockWithShortOrLyingPayloadIsRefused)
{
    InstallRenderHooks();
    Item item;
    item.GetInstancingSerializer()->InsertFront(K4DFloatMatrix(3, 3, 3, 1), Color3D(1, 2));
    const std::vector<uint8_t> block = ItemBlock(item, Item::paramInstancing);
    // Gives a copy of the good block with one little-endian word replaced, the reverse of Word, so
    // each case is wrong in a single place.
    auto withWord = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> b = block;
        for (int i = 0; i < 4; ++i)
            b[offset + i] = (uint8_t)(value >> (8 * i));
        return b;
    };
    // The size is kept apart from the bytes, so a case can announce less than the vector really
    // holds.
    struct Case
    {
        const char *name;
        std::vector<uint8_t> bytes;
        uint32_t size;
    };
    // The good block is 164 bytes with a payload of 148. A payload of 164 would end at 180. A
    // count of 3 needs 4 + 216 = 220 bytes. The huge count times 72 is a multiple of 2^32, so a
    // 32-bit product would wrap to 0 and seem to fit; the check must not depend on it. The
    // truncated case announces 154 bytes.
    const Case cases[] = {
        {"tag", withWord(0, 255), (uint32_t)block.size()},
        {"payload past the size", withWord(8, (uint32_t)block.size()), (uint32_t)block.size()},
        {"count past the payload", withWord(16, 3), (uint32_t)block.size()},
        {"huge count", withWord(16, 0x40000000u), (uint32_t)block.size()},
        {"truncated", block, (uint32_t)block.size() - 10},
        {"header only", block, 16},
    };
    Item target;
    // The target keeps its single default instance through all the cases, so a partly applied
    // block would show as a difference from this one.
    const std::vector<uint8_t> kept = ItemBlock(target, Item::paramInstancing);
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0u, target.SetParameterData(Item::paramInstancing, c.bytes.data(), c.size));
        EXPECT_EQ(kept, ItemBlock(target, Item::paramInstancing));
        EXPECT_FALSE(target.IsCollisionDirty());
    }
    // A payload shorter than the given size is read as declared.
    std::vector<uint8_t> padded = block;
    // 176 bytes are given but the header declares 164 in all. The load answers 164, and the 12
    // filler bytes must leave no trace.
    padded.resize(block.size() + 12, 0xAB);
    EXPECT_EQ((uint32_t)block.size(),
              target.SetParameterData(Item::paramInstancing, padded.data(), (uint32_t)padded.size()));
    EXPECT_EQ(block, ItemBlock(target, Item::paramInstancing));
}

// Undo and redo as the editing application does them: the model block
// before and after each edit through the item's bridge, restored with
// SetParameterData.
TEST(MeshEditItem, UndoAndRedoThroughTheModelBlockAreExact)
{
    InstallRenderHooks();
    for (uint32_t seed = 0; seed < 100; ++seed)
    {
        SCOPED_TRACE(seed);
        Item item;
        FillModel(item, seed);
        // The host's records: the block before and after each edit, and the
        // model each stands for as loading gives it back.
        std::vector<std::vector<uint8_t>> blocks{ItemBlock(item, Item::paramMeshEditor)};
        // Entry i of blocks and entry i of models describe the same moment, with entry 0 before
        // the first edit. Both must be extended together after every edit.
        std::vector<std::vector<uint8_t>> models{mesh_edit_edits::FreshBytesAsLoaded(*item.GetMeshEditor())};
        // Seeded from the loop counter, so a failing seed shown by the trace replays the same
        // edits.
        std::mt19937 r(seed * 7919u + 1);
        // Gives 1 to 6 edits, never 0, so there are at least two blocks and blocks.size() - 2
        // below is a valid index.
        const int nEdits = 1 + (int)(r() % 6);
        for (int e = 0; e < nEdits; ++e)
        {
            // The edit draws from the same generator, so a change in how many numbers it takes
            // changes the edits that follow for that seed.
            mesh_edit_edits::ApplyEdit(item, (int)(r() % mesh_edit_edits::editCount), r);
            blocks.push_back(ItemBlock(item, Item::paramMeshEditor));
            models.push_back(mesh_edit_edits::FreshBytesAsLoaded(*item.GetMeshEditor()));
        }
        // The ASSERT needs a lambda that returns void, and on failure it leaves only the lambda. A
        // restore is checked twice: by the model it builds and by the block the item then writes.
        auto restore = [&](size_t i) {
            ASSERT_EQ((uint32_t)blocks[i].size(),
                      item.SetParameterData(Item::paramMeshEditor, blocks[i].data(), (uint32_t)blocks[i].size()));
            EXPECT_EQ(models[i], mesh_edit_edits::FreshBytes(*item.GetMeshEditor())) << i;
            EXPECT_EQ(blocks[i], ItemBlock(item, Item::paramMeshEditor)) << i;
        };
        // Undo the last edit, redo it, then undo the whole sequence.
        restore(blocks.size() - 2);
        restore(blocks.size() - 1);
        // The test compares before it decrements, so the body runs from size - 2 down to 0 and the
        // unsigned index does not wrap inside it. With three blocks it restores 1, then 0.
        for (size_t i = blocks.size() - 1; i-- > 0;)
            restore(i);
    }
}

// The lookup order of a material name: an asset of the document, the
// document's own library, "library#name" in that library asset, a plain
// name in the first library asset that has it; nothing gives null.
TEST(MeshEditItem, MaterialNamesResolveInTheirOrder)
{
    Stage stage;
    SC::ResourceAssets &assets = stage.composer.GetAssets();
    K3DMaterial *pAsset = new K3DMaterial;
    ASSERT_EQ(0, assets.AddRecord(L"shared", pAsset, L"material", L"", L"", nullptr));
    K3DMaterial *pOwn = new K3DMaterial;
    assets.GetMaterialLibrary().SetMaterial(L"own", pOwn);
    // Has the same name as the asset record, so "shared" must find the asset and never this one.
    K3DMaterial *pShadowed = new K3DMaterial;
    assets.GetMaterialLibrary().SetMaterial(L"shared", pShadowed);
    K3DMaterialLibrary *pFirst = new K3DMaterialLibrary;
    K3DMaterialLibrary *pSecond = new K3DMaterialLibrary;
    // Both libraries hold a "stone" and only the second holds "metal". That separates the first
    // match from a named library and shows that the search goes on past the first library.
    K3DMaterial *pFirstStone = new K3DMaterial, *pSecondStone = new K3DMaterial, *pMetal = new K3DMaterial;
    pFirst->SetMaterial(L"stone", pFirstStone);
    pSecond->SetMaterial(L"stone", pSecondStone);
    pSecond->SetMaterial(L"metal", pMetal);
    // The order of these two records matters: a plain "stone" is expected from libA because it was
    // added first.
    ASSERT_EQ(0, assets.AddRecord(L"libA", pFirst, L"material_lib", L"", L"", nullptr));
    ASSERT_EQ(0, assets.AddRecord(L"libB", pSecond, L"material_lib", L"", L"", nullptr));
    Item *pItem = stage.AddItem(L"mesh");

    struct Case
    {
        const wchar_t *name;
        K3DMaterial *expected;
    };
    // "libA#metal" stays null although libB has that name, so a named library does not fall back
    // to the others. An empty name is not a failed lookup and gives the default material.
    const Case cases[] = {
        {L"shared", pAsset},          {L"own", pOwn},           {L"libB#stone", pSecondStone},
        {L"libA#stone", pFirstStone}, {L"stone", pFirstStone},  {L"metal", pMetal},
        {L"missing", nullptr},        {L"libA#metal", nullptr}, {L"", &g_defaultMaterials[0]},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(Units(c.name).size());
        // Sets a different name first and clears the mark, so every case starts from the same
        // state and is a real change of name.
        pItem->SetParameterString(Item::paramMaterial0 + 2, L"(other)");
        pItem->GetMeshEditor()->Update(pItem->GetEditorObject().GetMeshParam());
        pItem->SetParameterString(Item::paramMaterial0 + 2, c.name);
        EXPECT_EQ(c.expected, pItem->GetMaterial(2));
        // Any non-empty name marks the mesh, even one that resolves to null; going back to the
        // empty name does not.
        EXPECT_EQ(c.name[0] != 0, pItem->GetMeshEditor()->IsUpdatePending());
    }
    // The options are the document's material names, sorted.
    EXPECT_EQ((std::vector<std::wstring>{L"metal", L"own", L"shared", L"stone"}),
              Options(*pItem, Item::paramMaterial0));

    // Without a composition a name keeps the default material.
    Item loose;
    loose.SetParameterString(Item::paramMaterial0, L"own");
    EXPECT_EQ(L"own", Text(loose.GetParameterString(Item::paramMaterial0)));
    // The same accessor gives null for an unknown name inside a composition, so code that uses it
    // must be ready for both answers.
    EXPECT_EQ(&g_defaultMaterials[0], loose.GetMaterial(0));
}

// "InitializeItem" on an unfrozen item in a composition sends exactly the
// message with the item's name as an argument, conversion marks included.
TEST(MeshEditItem, InitializeItemReportsAnUnfrozenItemOnce)
{
    Stage stage;
    // If the name were pasted into the format string, %s and %n would be taken as conversions; it
    // has to come through unchanged as text.
    Item *pItem = stage.AddItem(L"mesh%s%n");
    // A similar command name must send nothing, so the match is on the whole word.
    pItem->SendCommand(L"Initialize", 0, 0, 0);
    EXPECT_TRUE(stage.composer.texts.empty());
    pItem->SendCommand(L"InitializeItem", 0, 0, 0);
    ASSERT_EQ(1u, stage.composer.texts.size());
    EXPECT_EQ(Units(L"'mesh%s%n' はメッシュ固定化されていません。\n"), Units(stage.composer.texts[0].c_str()));
    pItem->SetParameterBool(Item::paramFreezeMesh, true);
    pItem->SendCommand(L"InitializeItem", 0, 0, 0);
    // The count stays at 1: a frozen item adds no second message.
    EXPECT_EQ(1u, stage.composer.texts.size());
    Item loose;
    // There is no composer to send to here; the command has only to return without touching one.
    loose.SendCommand(L"InitializeItem", 0, 0, 0);
}
