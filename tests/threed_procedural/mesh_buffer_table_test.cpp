// The parameter tables of the three items against tables transcribed once,
// with their option lists, group labels and enable rules.
#include <gtest/gtest.h>

#include "threed/composer/k3d_composition_manager.h"
#include "threed/procedural/k3d_battery_item.h"
#include "threed/procedural/k3d_bullet_item.h"
#include "threed/procedural/k3d_indirect_mesh_builder.h"
#include "threed/procedural/k3d_marker_item.h"
#include "threed/procedural/k3d_mesh_buffer_item.h"

#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// One expected table entry. The index is absolute: the inherited entries take 0 to 18, so an
// item's own rows start at 19. A null description is an expectation too, because it must match a
// null answer and not an empty text.
struct Row
{
    int nIndex;
    const wchar_t *pwszName;
    const wchar_t *pwszLabel;
    int nType;
    uint32_t nFlags;
    const wchar_t *pwszDescription;
};

const wchar_t kMaterialText[] = L"描画に使用するマテリアルを指定します";
const wchar_t kMeshText[] = L"静的なメッシュデータ";

// Slot k keeps its material at 21 + 2k and its mesh at 22 + 2k, so slot 3 has 27 and 28. The names
// of slot 0 carry no number while its labels do. The XML test addresses the slots with the same
// arithmetic, so an entry inserted before 21 shifts both files.
const Row kMeshBufferRows[] = {
    {19, L"dynamic_mesh", L"動的メッシュ", 9, 0x1005, L"メッシュバッファの更新モードを指定します"},
    {20, L"material_count", L"マテリアル数", 7, 0x1011, nullptr},
    {21, L"material", L"マテリアル[0]", 10, 0x1005, kMaterialText},
    {22, L"mesh_data", L"メッシュ[0]", 12, 0x1001, kMeshText},
    {23, L"material1", L"マテリアル[1]", 10, 0x1005, kMaterialText},
    {24, L"mesh_data1", L"メッシュ[1]", 12, 0x1001, kMeshText},
    {25, L"material2", L"マテリアル[2]", 10, 0x1005, kMaterialText},
    {26, L"mesh_data2", L"メッシュ[2]", 12, 0x1001, kMeshText},
    {27, L"material3", L"マテリアル[3]", 10, 0x1005, kMaterialText},
    {28, L"mesh_data3", L"メッシュ[3]", 12, 0x1001, kMeshText},
    {29, L"enable_collider", L"当たり判定", 8, 0x1001, L"メッシュを当たり判定として設定します"},
    {30, L"collider_classes", L"衝突フラグ", 7, 0x1021,
     L"当たり判定の対象を判別するためのビット集合を指定する。\nシステム既定値として 0x01 が形状、0x02 "
     L"が移動障壁として定義済み。\n0x04 は当たり判定（敵）、0x08 は（敵）攻撃当たり判定、0x10 "
     L"はイベント発生判定として推奨。\n0x10～0x80 は未定義の予約領域で、0x0100 以上がユーザー領域である。"},
    {31, L"collision_alpha", L"当たり判定α閾値", 7, 0x1001,
     L"インスタンスのα値がこの値以上の時に当たり判定を有効にする"},
    {32, L"visible_mask", L"表示マスク", 7, 0x1021, L"表示するマテリアルのビットマスクを指定します。"},
    {33, L"collider_mask", L"当たり判定マスク", 7, 0x1021,
     L"当たり判定対象とするマテリアルのビットマスクを指定します。"},
    {34, L"enable_instancing", L"複数描画有効", 8, 0x2001, L"インスタンシング描画を行います"},
    {35, L"instancing", L"インスタンス", 12, 0x2001, nullptr},
    {36, L"instance_rotate", L"回転", 4, 0x2001, nullptr},
    {37, L"instance_zoom", L"拡大", 3, 0x2001, nullptr},
    {38, L"sorting_method", L"ソート", 9, 0x2005, nullptr},
    {39, L"culling_method", L"カリング", 9, 0x2015, nullptr},
    {40, L"culling_near_z", L"カリング最近ｚ", 6, 0x2001, nullptr},
    {41, L"culling_far_z", L"カリング最遠ｚ", 6, 0x2001, nullptr},
    {42, L"culling_offset", L"カリングオフセット", 6, 0x2001, nullptr},
    {43, L"culling_angle_gap", L"カリング遊び角", 6, 0x2001, L"カリングを行わない追加の遊び視野角[deg]"},
};

const Row kIndirectRows[] = {
    {19, L"mesh_target", L"メッシュ出力先", 9, 0x1005, nullptr},
};

const Row kMarkerRows[] = {
    {19, L"marker_type", L"マーカータイプ", 9, 0x101D, nullptr},
    {20, L"shape_type", L"形状タイプ", 9, 0x101D, nullptr},
    {21, L"collider_class", L"当たり判定クラス", 7, 0x1001,
     L"-1,0～15\n-1:無指定\n0～15:"
     L"ボーン当たり判定対象番号（ボーン側がビットマスクで対象集合を指定）\nボーン以外の場合；"
     L"\n0:形状・移動障壁, 1:移動障壁, 2:敵当たり判定領域, 3:敵の攻撃当たり判定, 4:イベント発生, 5～7:予約領域, 8～:"
     L"ユーザー定義"},
    {22, L"direction", L"方向ベクトル", 2, 0x1002, nullptr},
    {23, L"marker_radius", L"マーカー半径", 6, 0x1000, nullptr},
    {24, L"marker_length", L"マーカー長", 6, 0x1000, nullptr},
};

// Turns null into a visible marker, since building a std::wstring from a null pointer is
// undefined. It also keeps a null answer distinct from an empty one in the comparisons.
std::wstring Text(const wchar_t *p)
{
    return p != nullptr ? std::wstring(p) : std::wstring(L"(null)");
}

// Checks the own rows of an item in both directions, index to attributes and name back to index.
// nTotal counts the inherited entries as well, so one own row gives 20.
void ExpectRows(K3DSceneComposer::ItemSerializer &item, const Row *pRows, size_t nRows, int nTotal)
{
    // A fatal assertion returns from this helper only. The calling test goes on with its later
    // checks, but no index is read from a table of the wrong size.
    ASSERT_EQ(nTotal, item.GetParameterCount());
    // The inherited part is the common item table.
    EXPECT_EQ(std::wstring(L"position"), Text(item.GetParameterName(0)));
    EXPECT_EQ(std::wstring(L"render_priority"), Text(item.GetParameterName(18)));
    for (size_t r = 0; r < nRows; ++r)
    {
        const Row &row = pRows[r];
        // Adds the row's index to each failure message inside the loop body, where the compared
        // values alone would not tell which row they came from.
        SCOPED_TRACE(row.nIndex);
        EXPECT_EQ(std::wstring(row.pwszName), Text(item.GetParameterName(row.nIndex)));
        EXPECT_EQ(std::wstring(row.pwszLabel), Text(item.GetParameterDisplayName(row.nIndex)));
        EXPECT_EQ(Text(row.pwszDescription), Text(item.GetParameterDescription(row.nIndex)));
        EXPECT_EQ(row.nType, item.GetParameterType(row.nIndex));
        EXPECT_EQ(row.nFlags, item.GetParameterFlags(row.nIndex));
        // Both start at 1 so that a call which leaves its outputs untouched fails the comparison
        // with 0.
        double rMin = 1, rMax = 1;
        item.GetParameterRange(row.nIndex, rMin, rMax);
        EXPECT_EQ(0.0, rMin);
        EXPECT_EQ(0.0, rMax);
        // Looks the name up again: a duplicate earlier in the table, found first, would give
        // another index.
        EXPECT_EQ(row.nIndex, item.FindParameter(row.pwszName));
    }
}

// Collects the choices of one parameter as plain strings. A parameter that has no list gives the
// single text "(false)", while a list that exists but holds nothing gives an empty vector, so the
// two cases cannot be confused.
std::vector<std::wstring> Options(K3DSceneComposer::ItemSerializer &item, int nIndex)
{
    KSystem::KObjectArray<KSystem::KString> options;
    std::vector<std::wstring> texts;
    if (!item.GetParameterOptions(nIndex, options))
        return {L"(false)"};
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        texts.push_back(options.GetAt(i)->GetTerminatedText());
    return texts;
}

} // namespace

TEST(ProceduralTables, MeshBufferTableOptionsAndGroups)
{
    K3DMeshBufferItemSerializer item;
    // 25 own rows follow the 19 inherited ones, which makes 44. The row count is computed from the
    // array, but the total is written out, so a new parameter needs both a row and a new total.
    ExpectRows(item, kMeshBufferRows, sizeof(kMeshBufferRows) / sizeof(kMeshBufferRows[0]), 44);
    EXPECT_EQ((std::vector<std::wstring>{L"static", L"updatable", L"dynamic"}), Options(item, 19));
    // The option words are compared letter for letter. The XML test sets the sorting with the same
    // word, so its spelling has to change in both places or in neither.
    EXPECT_EQ((std::vector<std::wstring>{L"no_sorting", L"only_transparenct", L"all_items"}), Options(item, 38));
    EXPECT_EQ((std::vector<std::wstring>{L"no_culling", L"by_z", L"by_frustum"}), Options(item, 39));
    // Outside a composition the material lists are empty but answered.
    EXPECT_EQ(std::vector<std::wstring>{}, Options(item, 21));
    EXPECT_EQ(std::wstring(L"基本設定"), Text(item.GetParameterGroupName(0)));
    EXPECT_EQ(std::wstring(L"メッシュ"), Text(item.GetParameterGroupName(1)));
    EXPECT_EQ(std::wstring(L"複数描画"), Text(item.GetParameterGroupName(2)));
    // Null for the first index past the last group marks the end of the group list. The other two
    // items are held to the same rule, at index 2.
    EXPECT_EQ(nullptr, item.GetParameterGroupName(3));
    EXPECT_EQ(std::wstring(L"mesh_buffer"), Text(item.GetTypeId()));
}

TEST(ProceduralTables, IndirectAndMarkerTables)
{
    K3DIndirectMeshBuilderSerializer indirect;
    ExpectRows(indirect, kIndirectRows, 1, 20);
    EXPECT_EQ(std::wstring(L"メッシュ出力"), Text(indirect.GetParameterGroupName(1)));
    EXPECT_EQ(nullptr, indirect.GetParameterGroupName(2));
    EXPECT_EQ(2, indirect.GetRenderClass());
    // Disabled: transparency, colours, toon and border switches,
    // "use_collision", the hide distances and "item_class".
    for (int i = 0; i < 20; ++i)
    {
        // Eleven indices are off: 3 to 5, 7 to 11 and 15 to 17. The loop demands that the other
        // nine are on, among them 18 and the item's own entry 19, so enabling or disabling one
        // more inherited entry fails here.
        const bool bOff = (i >= 3 && i <= 5) || (i >= 7 && i <= 11) || (i >= 15 && i <= 17);
        EXPECT_EQ(!bOff, indirect.IsParameterEnabled(i)) << i;
    }

    K3DMarkerItemSerializer marker;
    ExpectRows(marker, kMarkerRows, sizeof(kMarkerRows) / sizeof(kMarkerRows[0]), 25);
    EXPECT_EQ((std::vector<std::wstring>{L"position", L"bone_collider", L"collision", L"collider", L"effector"}),
              Options(marker, 19));
    EXPECT_EQ((std::vector<std::wstring>{L"sphere", L"cube", L"tube"}), Options(marker, 20));
    EXPECT_EQ(std::wstring(L"マーカー"), Text(marker.GetParameterGroupName(1)));
    EXPECT_EQ(nullptr, marker.GetParameterGroupName(2));
}

TEST(ProceduralTables, MeshBufferEnableRulesFollowTheSlotCount)
{
    K3DMeshBufferItemSerializer item;
    // Asked of a fresh item, before a material count is set, so these inherited entries are off by
    // default and not as a result of the slot count.
    for (int i = 7; i <= 10; ++i)
        EXPECT_FALSE(item.IsParameterEnabled(i)) << i;
    // Each case gives the count and whether slots 1 to 3 are open. With a count of 3, entries 23
    // to 26 are enabled, while 27 and 28 stay disabled. The cases share one item, so the count
    // grows step by step from 1 to 4.
    const struct
    {
        int32_t nCount;
        bool bSlot1, bSlot2, bSlot3;
    } cases[] = {{1, false, false, false}, {2, true, false, false}, {3, true, true, false}, {4, true, true, true}};
    for (const auto &c : cases)
    {
        item.SetParameterInteger(K3DMeshBufferItemSerializer::paramMaterialCount, c.nCount);
        // Slot 0 is expected to be open at each count, so it needs no column in the cases.
        EXPECT_TRUE(item.IsParameterEnabled(21));
        EXPECT_TRUE(item.IsParameterEnabled(22));
        EXPECT_EQ(c.bSlot1, item.IsParameterEnabled(23));
        EXPECT_EQ(c.bSlot1, item.IsParameterEnabled(24));
        EXPECT_EQ(c.bSlot2, item.IsParameterEnabled(25));
        EXPECT_EQ(c.bSlot2, item.IsParameterEnabled(26));
        EXPECT_EQ(c.bSlot3, item.IsParameterEnabled(27));
        EXPECT_EQ(c.bSlot3, item.IsParameterEnabled(28));
    }
}

// Follows each type word along three routes that have to agree: creation by the manager, the
// built-in type list, and creation by class name. An item registered in only one or two of these
// places fails.
TEST(ProceduralTables, ManagersCreateTheItemsByTypeWord)
{
    K3DCompositionManager manager;
    uint32_t nCount = 0;
    // The call also fills nCount, which bounds the search through the list below.
    const K3DComposerBuiltinType *pTypes = k3dGetComposerBuiltinTypes(nCount);
    const struct
    {
        const wchar_t *pwszWord;
        const NSLRuntimeClass *pClass;
    } cases[] = {{L"mesh_buffer", &K3DMeshBufferItemSerializer::m_RuntimeClass},
                 {L"mesh_indirect", &K3DIndirectMeshBuilderSerializer::m_RuntimeClass},
                 {L"marker", &K3DMarkerItemSerializer::m_RuntimeClass},
                 {L"bullet", &K3DBulletItemSerializer::m_RuntimeClass},
                 {L"battery", &K3DBatteryItemSerializer::m_RuntimeClass}};
    for (const auto &c : cases)
    {
        K3DSceneComposer::ItemSerializer *pItem = manager.CreateItem(c.pwszWord);
        // Stops the test on null, as the next lines call methods through the pointer.
        ASSERT_NE(nullptr, pItem);
        EXPECT_TRUE(pItem->IsKindOf(c.pClass));
        EXPECT_EQ(std::wstring(c.pwszWord), Text(pItem->GetTypeId()));
        // The test owns the created item and has to delete it. The static_cast is unchecked, so a
        // word added to the cases must create something derived from ItemBasicSerializer.
        delete static_cast<K3DSceneComposer::ItemBasicSerializer *>(pItem);
        bool bListed = false;
        // Word and class name must match within the same entry; a word listed with another item's
        // class does not count. Wrapping one side in a string makes == compare text instead of
        // addresses.
        for (uint32_t i = 0; i < nCount; ++i)
            bListed |= std::wstring(pTypes[i].m_pwszTypeWord) == c.pwszWord &&
                       std::string(pTypes[i].m_pszClassName) == c.pClass->m_pszClassName;
        EXPECT_TRUE(bListed);
        // The registration table registers the class under its name.
        const std::string name = c.pClass->m_pszClassName;
        // Widens the name one char at a time, which is enough for class names in plain ASCII.
        NSLObject *pObject = KGLObject::NewObject(std::wstring(name.begin(), name.end()).c_str());
        ASSERT_NE(nullptr, pObject) << name;
        EXPECT_TRUE(pObject->IsKindOf(c.pClass));
        delete pObject;
    }
}
