// The "bone_space" and "bone_phys_material" items: both descriptor tables,
// the presets, the stored mask word, the material reference that a deleted
// material item clears, the spring step (stretch, angle limit, settling, the
// pose weight switch) and the tree commands through a recording edit host
// with their undo.
#include <gtest/gtest.h>

#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/k3d_bone_phys_material_serializer.h"
#include "threed/mesh_edit/k3d_bone_serializer.h"
#include "threed/anim/k3d_model_pose.h"
#include "threed/anim/k3d_model_pose_library.h"
#include "threed/anim/k3d_pose_records.h"
#include "threed/composer/k3d_composer_assets.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace mesh_edit_item;

namespace {

typedef K3DBoneSerializer Bone;
typedef K3DBonePhysMaterialSerializer PhysMaterial;

// One expected row of a descriptor table. ExpectTable compares every field except the range, which
// it reads only when flag bit 0x40 is set, so the 0, 0 in rows without that bit is a filler and
// claims nothing.
struct ExpectedDesc
{
    // Index within the whole item, not within the table: the material rows start at 19 and the
    // bone rows at 30.
    int index;
    const wchar_t *key;
    int kind;
    uint32_t flags;
    const wchar_t *label;
    // A nullptr here is a claim too: the item must return no description, since both sides go
    // through Text and have to give "(null)".
    const wchar_t *description;
    double minimum;
    double maximum;
};

// Shared by limited_angle in both tables (26 and 49), so the two items have to show the same
// wording. The mask descriptions of 29 and 52 differ slightly and are therefore written out in
// each table.
const wchar_t kAngleText[] = L"曲げ制限角[deg]\n実際に曲がることのできる角度範囲は θ-180 ～ 180-θ "
                             L"になる。\n0 の時には制限なし、180 の時には一切曲がらない。";
const wchar_t kFrictionText[] = L"当たり判定衝突時のフレーム当たりの速度係数（加速率）";

// The same eleven parameters come back in kBoneTable 23 places later and with 0x2000 added to
// their flags: attenuation is 19 with 0x1041 here and 42 with 0x3041 there. A change to one of
// these rows normally needs its partner changed as well.
const ExpectedDesc kMaterialTable[] = {
    {19, L"attenuation", 6, 0x1041, L"速度減速率", L"1秒当たりの減速率", 0, 1.0},
    {20, L"shrinkable", 6, 0x1041, L"縮み弾性", L"フレーム当たり縮み反発力比", 0, 1.0},
    {21, L"elasticity", 6, 0x1041, L"伸び弾性", L"フレーム当たり伸び反発力比", 0, 1.0},
    {22, L"min_stretch", 6, 0x1041, L"限界縮み率", nullptr, 0, 1.0},
    {23, L"max_stretch", 6, 0x1041, L"限界伸び率", nullptr, 1.0, 2.0},
    {24, L"hardness", 6, 0x1041, L"曲げ弾性", L"フレーム当たりの曲げ方向反発力比", 0, 1.0},
    {25, L"effect", 6, 0x1041, L"加速度効果", L"外要因加速度の影響比率", 0, 1.0},
    {26, L"limited_angle", 6, 0x1041, L"制限角", kAngleText, 0, 180.0},
    {27, L"collision_radius", 6, 0x1001, L"当たり判定半径", nullptr, 0, 0},
    {28, L"frictional_resistance", 6, 0x1041, L"摩擦係数", kFrictionText, 0, 1.0},
    {29, L"phys_ex_flags1", 7, 0x1021, L"当たり判定マスク",
     L"当たり判定から除外するクラスのビットマスク\n０の時には全てに当たり判定有効", 0, 0},
};

// The bone's rows run without a gap from 30 to 60. Rows 42 to 52 are the physics values, which are
// shown only while enable_physics (38) is on.
const ExpectedDesc kBoneTable[] = {
    {30, L"bone_handle", 1, 0x2001, L"ボーンハンドル", nullptr, 0, 0},
    {31, L"enable_bend_dir", 8, 0x2001, L"IK曲げ方向有効", nullptr, 0, 0},
    {32, L"use_parent_axis", 8, 0x2001, L"IK親ボーン回転軸", nullptr, 0, 0},
    {33, L"ik_terminate_flag", 8, 0x2001, L"IK終端フラグ", L"IKで曲げる際にこのボーンより親のボーンへは影響しない", 0,
     0},
    {34, L"bend_dir", 2, 0x2001, L"IK曲げ方向",
     L"IKで曲げる際にボーンハンドルとの内積がプラス方向になるように曲げる。\n「IK親ボーン回転軸」が有効の場合、"
     L"親ボーンの回転軸としても使用する。",
     0, 0},
    {35, L"bend_max_angle", 6, 0x2040, L"IK曲げ最大角 [deg]", nullptr, 1.0, 180.0},
    {36, L"bend_weight", 6, 0x2040, L"IK曲げ重み", L"IKで曲げる際の曲がりやすさ（0.0の時IKで曲げない）", 0, 1.0},
    {37, L"org_matrix4", 13, 0x2001, L"元ボーン行列", nullptr, 0, 0},
    {38, L"enable_physics", 8, 0x2011, L"物理演算有効", nullptr, 0, 0},
    {39, L"disable_bone_col", 8, 0x2001, L"当たり判定無効", nullptr, 0, 0},
    {40, L"pose_weight", 6, 0x2040, L"ポーズ適用度", L"物理演算などの他処理よりタイムライン上のポーズを優先する適用度",
     0, 1.0},
    {41, L"phys_material_ref", 9, 0x2015, L"物理演算パラメータ", nullptr, 0, 0},
    {42, L"attenuation", 6, 0x3041, L"速度減速率", L"1秒当たりの減速率", 0, 1.0},
    {43, L"shrinkable", 6, 0x3041, L"縮み弾性", L"フレーム当たり縮み反発力比", 0, 1.0},
    {44, L"elasticity", 6, 0x3041, L"伸び弾性", L"フレーム当たり伸び反発力比", 0, 1.0},
    {45, L"min_stretch", 6, 0x3041, L"限界縮み率", nullptr, 0, 1.0},
    {46, L"max_stretch", 6, 0x3041, L"限界伸び率", nullptr, 1.0, 2.0},
    {47, L"hardness", 6, 0x3041, L"曲げ弾性", L"フレーム当たりの曲げ方向反発力比", 0, 1.0},
    {48, L"effect", 6, 0x3041, L"加速度効果", L"外要因加速度の影響比率", 0, 1.0},
    {49, L"limited_angle", 6, 0x3041, L"制限角", kAngleText, 0, 180.0},
    {50, L"collision_radius", 6, 0x3001, L"当たり判定半径", nullptr, 0, 0},
    {51, L"frictional_resistance", 6, 0x3041, L"摩擦係数", kFrictionText, 0, 1.0},
    {52, L"phys_ex_flags1", 7, 0x3021, L"当たり判定マスク",
     L"当たり判定の対象から除外するクラスのビットマスク\n０の時には全てに当たり判定有効", 0, 0},
    {53, L"param_ref_pose_lib", 9, 0x4005, L"参照ポーズライブラリ", nullptr, 0, 0},
    {54, L"param_cmd_pose_id", 9, 0x4005, L"ポーズ名", nullptr, 0, 0},
    {55, L"cmd_reset_matrix", 8, 0x4101, L"ボーン行列リセット", nullptr, 0, 0},
    {56, L"cmd_reverse_bone", 8, 0x4111, L"ボーン左右反転", nullptr, 0, 0},
    {57, L"cmd_apply_ref_phys_params", 8, 0x4111, L"参照物理演算マテリアルをボーンに反映", nullptr, 0, 0},
    {58, L"cmd_copy_phys_params", 8, 0x4111, L"子ボーンへ物理演算パラメータを複製", nullptr, 0, 0},
    {59, L"cmd_register_pose", 8, 0x4101, L"ポーズ登録", nullptr, 0, 0},
    {60, L"cmd_restore_pose", 8, 0x4101, L"ポーズ展開", nullptr, 0, 0},
};

// Makes a std::wstring of a pointer that may be null, so that EXPECT_EQ compares characters
// instead of addresses and a null does not reach the string constructor.
std::wstring Text(const wchar_t *pwsz)
{
    return pwsz != nullptr ? pwsz : L"(null)";
}

// Checks nCount against the full parameter count of the item, including the parameters in front of
// the first row, while only the rows given are compared one by one.
void ExpectTable(SC::ItemSerializer &object, const ExpectedDesc *pRows, size_t nRows, int nCount)
{
    EXPECT_EQ(nCount, object.GetParameterCount());
    for (size_t i = 0; i < nRows; ++i)
    {
        const ExpectedDesc &row = pRows[i];
        SCOPED_TRACE(row.index);
        EXPECT_EQ(Text(row.key), Text(object.GetParameterName(row.index)));
        // Looks the key up the other way round. If the item had the same key at a second index and
        // the lookup found that one, the row would fail here.
        EXPECT_EQ(row.index, object.FindParameter(row.key));
        EXPECT_EQ(row.kind, object.GetParameterType(row.index));
        EXPECT_EQ(row.flags, object.GetParameterFlags(row.index));
        EXPECT_EQ(Text(row.label), Text(object.GetParameterDisplayName(row.index)));
        EXPECT_EQ(Text(row.description), Text(object.GetParameterDescription(row.index)));
        // No bound in the tables is -1, so a range call that returns true without writing its
        // results is caught by the comparisons below.
        double rMin = -1, rMax = -1;
        if ((row.flags & 0x40) != 0)
        {
            // A failed ASSERT leaves only this function: the remaining rows are skipped, but the
            // calling test goes on.
            ASSERT_TRUE(object.GetParameterRange(row.index, rMin, rMax));
            EXPECT_EQ(row.minimum, rMin);
            EXPECT_EQ(row.maximum, rMax);
        }
    }
}

// An edit host that records every value it sets with the old value, so
// that the edit can be undone.
class RecordingHost : public K3DCompositionEditHost, public K3DCompositionEditorInterface
{
public:
    // One value set through the host. The closure holds a plain pointer to the item, so the item
    // must still exist when Undo runs.
    struct Change
    {
        SC::ItemSerializer *pObject;
        int nIndex;
        std::function<void()> undo;
    };

    void ReportErrorAt(const wchar_t *, const wchar_t *, int, const wchar_t *) override {}
    void OutputText(const wchar_t *) override {}
    // Only the name is kept. The changes of several edits gather in one list, so Undo takes back
    // everything recorded since the last Undo and not just the latest edit.
    void BeginEdit(const wchar_t *pwszName) override { edits.push_back(pwszName); }
    // The host is its own value editor, so the values that a command sets arrive at the setters
    // below.
    K3DCompositionEditorInterface *GetValueEditor() override { return this; }
    // Joins text, caption and button code with bars, so that a test can compare a whole message as
    // one string, such as one ending in "|エラー|0". The reply is whatever the test has put into
    // answer.
    int ShowMessage(const wchar_t *pwszText, const wchar_t *pwszCaption, int nButtons) override
    {
        messages.push_back(Text(pwszText) + L"|" + Text(pwszCaption) + L"|" + std::to_wstring(nButtons));
        return answer;
    }
    void OnAssetChanged(const wchar_t *pwszId) override { assets.push_back(L"changed " + Text(pwszId)); }
    void OnAssetRefreshed(const wchar_t *pwszId) override { assets.push_back(L"refreshed " + Text(pwszId)); }

    // The editor interface passes the item as a number in its first word and the parameter index
    // in the second. This turns the number back into the pointer that the recording setters work
    // on.
    static SC::ItemSerializer *ObjectOf(uint32_t a) { return (SC::ItemSerializer *)(uintptr_t)a; }

    // The pattern of all the recording setters: read the old value, store a closure that writes it
    // back, then set the new value. The old value has to be read before the set, or the undo would
    // restore the new one.
    void SetMatrixValue(uint32_t a, uint32_t b, uint32_t, const K3DMatrix &value, uint32_t, uint32_t) override
    {
        SC::ItemSerializer *p = ObjectOf(a);
        K3DMatrix old;
        p->GetParameterMatrix(old, (int)b);
        // Captures old by value, because the closure runs long after this local variable is gone.
        changes.push_back({p, (int)b, [p, b, old] { p->SetParameterMatrix((int)b, old); }});
        p->SetParameterMatrix((int)b, value);
    }
    void SetVectorValue(uint32_t a, uint32_t b, uint32_t, const K3DVector &value, uint32_t, uint32_t) override
    {
        SC::ItemSerializer *p = ObjectOf(a);
        K3DVector old;
        p->GetParameterVector(old, (int)b);
        changes.push_back({p, (int)b, [p, b, old] { p->SetParameterVector((int)b, old); }});
        p->SetParameterVector((int)b, value);
    }
    void SetRealValue(uint32_t a, uint32_t b, uint32_t, double value, uint32_t, uint32_t) override
    {
        SC::ItemSerializer *p = ObjectOf(a);
        const double old = p->GetParameterReal((int)b);
        changes.push_back({p, (int)b, [p, b, old] { p->SetParameterReal((int)b, old); }});
        p->SetParameterReal((int)b, value);
    }
    void SetIntegerValue(uint32_t a, uint32_t b, uint32_t, int32_t value, uint32_t, uint32_t) override
    {
        SC::ItemSerializer *p = ObjectOf(a);
        const int32_t old = p->GetParameterInteger((int)b);
        changes.push_back({p, (int)b, [p, b, old] { p->SetParameterInteger((int)b, old); }});
        p->SetParameterInteger((int)b, value);
    }
    // Neither sets nor records anything, so a flag that a command changed through the host would
    // keep its old value in these tests.
    void SetBoolValue(uint32_t, uint32_t, uint32_t, bool, uint32_t, uint32_t) override {}
    void SetTextValue(uint32_t a, uint32_t b, uint32_t, const wchar_t *value, uint32_t, uint32_t) override
    {
        SC::ItemSerializer *p = ObjectOf(a);
        // Copied into a std::wstring, so that the undo does not depend on the pointer the getter
        // returned.
        const std::wstring old = Text(p->GetParameterString((int)b));
        changes.push_back({p, (int)b, [p, b, old] { p->SetParameterString((int)b, old.c_str()); }});
        p->SetParameterString((int)b, value);
    }
    void ReservedValueSlot() override {}
    void SetDataValue(uint32_t, uint32_t, uint32_t, const void *, uint32_t, uint32_t, uint32_t) override {}

    // Runs the closures from the newest to the oldest. If a value went from 1 to 2 to 3, the list
    // holds the old values 1 and 2; going backwards writes 2 and then 1, while going forwards
    // would end at 2.
    void Undo()
    {
        // The test comes before the decrement takes effect in the body, so the unsigned index runs
        // from size - 1 down to 0, and an empty list gives no pass at all.
        for (size_t i = changes.size(); i-- > 0;)
            changes[i].undo();
        // Without this a second Undo would write the same old values again over whatever was set
        // since.
        changes.clear();
    }

    std::vector<std::wstring> edits;
    std::vector<Change> changes;
    std::vector<std::wstring> messages;
    std::vector<std::wstring> assets;
    // Reply to every ShowMessage. With 2 the pose registration goes on to overwrite an existing
    // pose.
    int answer = 2;
};

// A bone tree under the composition: root, two children, one grandchild.
struct BoneTree
{
    // Parents are added before their children, because Add needs the parent to be in the
    // composition already.
    BoneTree()
    {
        root = Add(&stage.comp, L"root", K3DVector(0, 0, 0));
        left = Add(root, L"left", K3DVector(1, 2, 3));
        right = Add(root, L"right", K3DVector(-1, 0, 2));
        tip = Add(left, L"tip", K3DVector(0.5, 0.25, 1));
    }
    Bone *Add(SC::SpaceSerializer *pParent, const wchar_t *pwszName, const K3DVector &position)
    {
        Bone *pBone = new Bone;
        // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
        // void.
        EXPECT_EQ(0, stage.comp.AddChild(pParent, pBone, pwszName));
        pBone->SetParameterVector(SC::CommonSerializer::paramPosition, position);
        return pBone;
    }
    // The order is part of the tests: they count n along it, giving root 1, left 2, right 3 and
    // tip 4, and they match their snapshots to the bones by position.
    std::vector<Bone *> All() const { return {root, left, right, tip}; }

    Stage stage;
    // Plain pointers into the tree held by stage; nothing here deletes them.
    Bone *root, *left, *right, *tip;
};

// The angle is in radians. Axis 0 is x, 1 is y and every other value is z, so the n % 3 of the
// callers reaches all three.
K3DMatrix Rotation(double angle, int axis)
{
    const double c = std::cos(angle), s = std::sin(angle);
    if (axis == 0)
        return K3DMatrix(1, 0, 0, 0, c, -s, 0, s, c);
    if (axis == 1)
        return K3DMatrix(c, 0, s, 0, 1, 0, -s, 0, c);
    return K3DMatrix(c, -s, 0, s, c, 0, 0, 0, 1);
}

// Everything a bone command may change, as bytes.
std::vector<double> Snapshot(Bone &bone)
{
    std::vector<double> values;
    K3DMatrix m;
    K3DVector v;
    bone.GetParameterMatrix(m, SC::CommonSerializer::paramRotation);
    // Copies nine doubles starting at m00, which relies on the matrix elements lying one after
    // another.
    values.insert(values.end(), &m.m00, &m.m00 + 9);
    // Position (0), scale (2), bone handle (30) and bend direction (34). The pose weight (40) is
    // not in the snapshot, so the pose restore test compares it separately.
    for (int index : {0, 2, 30, 34})
    {
        bone.GetParameterVector(v, index);
        values.insert(values.end(), {v.x, v.y, v.z});
    }
    for (int index = 42; index <= 51; ++index)
        values.push_back(bone.GetParameterReal(index));
    // The mask is an int32_t, and a double holds every such value exactly, so it can stand in the
    // same list and be compared by bytes.
    values.push_back(bone.GetParameterInteger(52));
    return values;
}

} // namespace

// Besides its rows this fixes which of the 30 parameters the editor shows: 0, 1 and 19 to 29,
// while 2 to 18 stay hidden.
TEST(BonePhysMaterialItem, DescriptorTableGroupsAndVisibility)
{
    PhysMaterial material;
    ExpectTable(material, kMaterialTable, sizeof(kMaterialTable) / sizeof(kMaterialTable[0]), 30);
    EXPECT_STREQ("KovaraGL::K3DBonePhysMaterialSerializer", material.GetRuntimeClass()->m_pszClassName);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(i < 2 || i > 18, material.IsParameterEnabled(i)) << i;
    EXPECT_EQ(Text(L"基本設定"), Text(material.GetParameterGroupName(0)));
    EXPECT_EQ(Text(L"物理演算パラメータ"), Text(material.GetParameterGroupName(1)));
    // A null name past the last group marks the end of the groups.
    EXPECT_EQ(nullptr, material.GetParameterGroupName(2));
    // The defaults are the model's bone physics set.
    const double defaults[] = {0.995, 0.9, 0.9, 0.95, 1.05, 0.1, 0.5, 120.0, 0.0, 0.001};
    // Entry i belongs to parameter 19 + i, so 120.0 is limited_angle (26) and 0.001 is
    // frictional_resistance (28). The comparison is exact, which holds only if the values are kept
    // as doubles: 0.995 would not survive a float.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(defaults[i], material.GetParameterReal(19 + i)) << i;
    EXPECT_EQ(0, material.GetParameterInteger(29));
}

// An item can be made in two ways, by its type word through the manager and by its qualified class
// name through the runtime class list. Both classes have to be registered for both.
TEST(BonePhysMaterialItem, BothItemsAreCreatedByTheirTypeWords)
{
    KovaraGL::K3DCompositionManager manager;
    SC::ItemSerializer *pMaterial = manager.CreateItem(L"bone_phys_material");
    ASSERT_NE(nullptr, pMaterial);
    ASSERT_NE(nullptr, pMaterial->DynamicCast(&PhysMaterial::m_RuntimeClass));
    EXPECT_EQ(std::wstring(L"bone_phys_material"), pMaterial->GetTypeId());
    // The item was not added to a composition, so the test has to delete it, and it does so
    // through the item's own class.
    delete static_cast<PhysMaterial *>(pMaterial->DynamicCast(&PhysMaterial::m_RuntimeClass));
    SC::ItemSerializer *pBone = manager.CreateItem(L"bone_space");
    ASSERT_NE(nullptr, pBone);
    ASSERT_NE(nullptr, pBone->DynamicCast(&Bone::m_RuntimeClass));
    EXPECT_EQ(std::wstring(L"bone_space"), pBone->GetTypeId());
    delete static_cast<Bone *>(pBone->DynamicCast(&Bone::m_RuntimeClass));
    EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(L"KovaraGL::K3DBonePhysMaterialSerializer"));
    EXPECT_NE(nullptr, KGLObject::FindNewObjectFunc(L"KovaraGL::K3DBoneSerializer"));
}

TEST(BonePhysMaterialItem, MaskWordAndUncheckedRanges)
{
    PhysMaterial material;
    // The low 16 bits are kept, the bits above bit 16 are dropped, and bit 16 is set in the result
    // of each non-zero input. So 5 is stored as 0x10005, 0x30001 as 0x10001 and -1 as 0x1FFFF,
    // while 0 stays 0.
    const struct
    {
        int32_t set;
        int32_t stored;
    } masks[] = {{0x30001, 0x10001}, {0, 0}, {0x10000, 0x10000}, {-1, 0x1FFFF}, {5, 0x10005}};
    for (const auto &mask : masks)
    {
        material.SetParameterInteger(29, mask.set);
        EXPECT_EQ(mask.stored, material.GetParameterInteger(29)) << mask.set;
        // The parameter and the physics record must show the same word; the bone's getter differs
        // here, as it leaves bit 16 out.
        EXPECT_EQ((uint32_t)mask.stored, material.GetPhysics().ex_flags1);
    }
    // The ranges are the editor's only.
    material.SetParameterReal(19, 7.5);
    material.SetParameterReal(26, -30.0);
    EXPECT_EQ(7.5, material.GetParameterReal(19));
    EXPECT_EQ(-30.0, material.GetParameterReal(26));
    // Index 30 is one past the last parameter and reads as 0.0.
    EXPECT_EQ(0.0, material.GetParameterReal(30));
}

// Runs the visibility check with physics off and on, then covers the defaults, the matrix data
// block and the mask as the bone reports it.
TEST(BoneSpaceItem, DescriptorTableGroupsAndVisibility)
{
    Bone bone;
    ExpectTable(bone, kBoneTable, sizeof(kBoneTable) / sizeof(kBoneTable[0]), 61);
    EXPECT_STREQ("KovaraGL::K3DBoneSerializer", bone.GetRuntimeClass()->m_pszClassName);
    EXPECT_TRUE(bone.IsKindOf(&SC::SpaceSerializer::m_RuntimeClass));
    const wchar_t *groups[] = {L"基本設定", L"レイヤード描画", L"ボーン", L"物理演算", L"編集コマンドパラメータ"};
    for (int g = 0; g < 5; ++g)
        EXPECT_EQ(Text(groups[g]), Text(bone.GetParameterGroupName(g)));
    EXPECT_EQ(nullptr, bone.GetParameterGroupName(5));
    for (int pass = 0; pass < 2; ++pass)
    {
        bone.SetParameterBool(Bone::paramEnablePhysics, pass == 1);
        for (int i = 0; i < 61; ++i)
        {
            // Indexes 2 to 29 are hidden in both passes, and 42 to 52 appear only with physics on:
            // 45 is off in pass 0 and on in pass 1, while the material reference 41 is on in both.
            const bool fExpected = (i < 2 || i > 29) && (i < 42 || i > 52 || pass == 1);
            EXPECT_EQ(fExpected, bone.IsParameterEnabled(i)) << i << " pass " << pass;
        }
    }
    // Defaults.
    K3DVector v;
    bone.GetParameterVector(v, 30);
    EXPECT_EQ(1.0, v.z);
    bone.GetParameterVector(v, 34);
    EXPECT_EQ(1.0, v.x);
    EXPECT_EQ(180.0, bone.GetParameterReal(35));
    EXPECT_EQ(1.0, bone.GetParameterReal(36));
    EXPECT_EQ(1.0, bone.GetParameterReal(40));
    EXPECT_EQ(0.995, bone.GetParameterReal(42));
    // The matrix block: 128 bytes or nothing.
    EXPECT_EQ(128u, bone.GetParameterData(nullptr, 0, 37));
    double m[16];
    EXPECT_EQ(0u, bone.GetParameterData(m, 64, 37));
    EXPECT_EQ(128u, bone.GetParameterData(m, 128, 37));
    EXPECT_EQ(1.0, m[0]);
    EXPECT_EQ(0.0, m[1]);
    // Element 1 of the block must arrive as m[0][1], which shows that the block runs along the
    // first row before it goes to the second.
    m[1] = 0.5;
    EXPECT_EQ(0u, bone.SetParameterData(37, m, 127));
    EXPECT_EQ(128u, bone.SetParameterData(37, m, 128));
    EXPECT_EQ(0.5, bone.GetOrgMatrix().m[0][1]);
    bone.SetParameterInteger(52, 0x30001);
    // The bone's getter gives only the low 16 bits, although the record stores 0x10001 with bit 16
    // set. The material item returns the whole stored word for the same parameter.
    EXPECT_EQ(0x0001, bone.GetParameterInteger(52));
    EXPECT_EQ(0x10001u, bone.GetPhysics().ex_flags1);
}

TEST(BoneSpaceItem, PresetsLoadTheirValuesAndUnknownNamesKeepThem)
{
    ASSERT_EQ(7u, (uint32_t)Bone::presetCount);
    // The ten values stand in the order of parameters 42 to 51, and the rows stand in the order in
    // which the options list offers the presets.
    const struct
    {
        const wchar_t *name;
        double values[10];
    } presets[] = {
        {L"[@preset:板金]", {0.9999, 0.9, 0.9, 0.99, 1.01, 0.9, 0.5, 120, 0, 0.001}},
        {L"[@preset:プラスチック板]", {0.99, 0.9, 0.9, 0.9, 1.1, 0.7, 0.5, 120, 0, 0.001}},
        {L"[@preset:ゴム膜（硬質）]", {0.99, 0.9, 0.9, 0.9, 1.1, 0.5, 0.5, 120, 0, 0.001}},
        {L"[@preset:ゴム膜（軟質）]", {0.99, 0.9, 0.9, 0.7, 1.5, 0.3, 0.5, 120, 0, 0.001}},
        {L"[@preset:布（厚手）]", {0.997, 0.7, 0.7, 0.95, 1.05, 0.13, 0.5, 120, 0, 0.001}},
        {L"[@preset:布（薄手）]", {0.999, 0.7, 0.7, 0.95, 1.05, 0.1, 0.5, 120, 0, 0.001}},
        {L"[@preset:フィルム]", {0.9999, 0.8, 0.8, 0.99, 1.01, 0.03, 0.5, 120, 0, 0.001}},
    };
    Stage stage;
    Bone *pBone = new Bone;
    ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pBone, L"b"));
    for (const auto &preset : presets)
    {
        // Sets a non-zero mask before each preset, so that the zero expected below can only come
        // from the preset having cleared it.
        pBone->SetParameterInteger(52, 3);
        pBone->SetParameterString(41, preset.name);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(preset.values[i], pBone->GetParameterReal(42 + i)) << i;
        EXPECT_EQ(0u, pBone->GetPhysics().ex_flags1);
        // A preset fills the bone's own values and leaves it without a material item.
        EXPECT_EQ(nullptr, pBone->GetPhysMaterial());
    }
    pBone->SetParameterString(41, L"[@preset:フィルム]");
    EXPECT_EQ(0.03, pBone->GetParameterReal(47));
    // Moves the value away from the 0.03 of the preset, so that the next check can tell "left as
    // it was" from "preset loaded again".
    pBone->SetParameterReal(47, 0.4);
    pBone->SetParameterString(41, L"no such material");
    EXPECT_EQ(0.4, pBone->GetParameterReal(47));
    // A name that matches nothing is still stored as the text of the reference.
    EXPECT_EQ(Text(L"no such material"), Text(pBone->GetParameterString(41)));

    // The options: empty, the presets, then the material items.
    PhysMaterial *pMaterial = new PhysMaterial;
    ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pMaterial, L"silk"));
    KSystem::KObjectArray<KSystem::KString> options;
    ASSERT_TRUE(pBone->GetParameterOptions(41, options));
    // One empty entry, seven presets and one material item make nine.
    ASSERT_EQ(9u, options.GetLength());
    EXPECT_EQ(0u, options.GetAt(0)->GetLength());
    for (uint32_t i = 0; i < 7; ++i)
        EXPECT_EQ(Text(presets[i].name), Text(options.GetAt(i + 1)->GetTerminatedText()));
    EXPECT_EQ(Text(L"silk"), Text(options.GetAt(8)->GetTerminatedText()));
}

// Three bones refer to one material item, which shows the way values travel in both directions and
// what remains on the bones after the item is gone.
TEST(BoneSpaceItem, MaterialItemIsSharedAndItsDeletionClearsTheReferences)
{
    Stage stage;
    PhysMaterial *pMaterial = new PhysMaterial;
    ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pMaterial, L"cloth"));
    pMaterial->SetParameterReal(24, 0.25);
    pMaterial->SetParameterInteger(29, 7);
    // No row of the tables covers ex_flags2, so it is set in the record directly. Finding 9 on the
    // bones shows that the reference passes on more than the listed parameters.
    pMaterial->GetPhysics().ex_flags2 = 9;
    std::vector<Bone *> bones;
    for (const wchar_t *pwszName : {L"a", L"b", L"c"})
    {
        Bone *pBone = new Bone;
        ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pBone, pwszName));
        pBone->SetParameterString(41, L"cloth");
        EXPECT_EQ(pMaterial, pBone->GetPhysMaterial());
        EXPECT_EQ(0.25, pBone->GetParameterReal(47));
        EXPECT_EQ(7, pBone->GetParameterInteger(52));
        EXPECT_EQ(9u, pBone->GetPhysics().ex_flags2);
        bones.push_back(pBone);
    }
    // An edit of one bone reaches the shared item.
    bones[0]->SetParameterReal(42, 0.5);
    bones[0]->SetParameterInteger(52, 2);
    EXPECT_EQ(0.5, pMaterial->GetParameterReal(19));
    EXPECT_EQ(0x10002, pMaterial->GetParameterInteger(29));

    // The bones must drop their pointer during this call; the test itself does not touch pMaterial
    // after it.
    ASSERT_EQ(0, stage.comp.DeleteChild(&stage.comp, pMaterial));
    for (size_t i = 0; i < bones.size(); ++i)
    {
        EXPECT_EQ(nullptr, bones[i]->GetPhysMaterial()) << i;
        // With the reference cleared, writes and reads must work on the bone alone. Values that
        // were not written, such as the 0.25 from the item, and the name "cloth" stay behind on
        // the bone.
        bones[i]->SetParameterReal(43, 0.125 * (double)(i + 1));
        bones[i]->SetParameterInteger(52, (int32_t)i + 4);
        EXPECT_EQ(0.125 * (double)(i + 1), bones[i]->GetParameterReal(43));
        EXPECT_EQ((int32_t)i + 4, bones[i]->GetParameterInteger(52));
        EXPECT_EQ(0.25, bones[i]->GetParameterReal(47));
        EXPECT_EQ(Text(L"cloth"), Text(bones[i]->GetParameterString(41)));
    }
}

TEST(BoneSpaceItem, StretchedTipIsBroughtWithinTheLimitInOneStep)
{
    Bone bone;
    // A handle of length 2 makes the rest length 2, and with the default max_stretch of 1.05 the
    // longest allowed tip is 2.1.
    bone.SetParameterVector(30, K3DVector(0, 0, 2));
    const K3DMatrix identity(1, 1, 1);
    // One step is run before the tip is moved, so that the displaced tip meets a state that is
    // already running.
    bone.StepPhysics(identity, K3DVector(), nullptr, 1 / 60.0);
    bone.SetTip(K3DVector(0, 0, 4));
    bone.StepPhysics(identity, K3DVector(), nullptr, 1 / 60.0);
    // The tip set at 4 must be back within 2.1 after a single step; 1e-12 leaves room for
    // rounding. The next check makes sure it is pulled to the limit and not simply reset to the
    // rest length.
    EXPECT_LE(bone.GetTip().Length(), 1.05 * 2 + 1e-12);
    EXPECT_GT(bone.GetTip().Length(), 2.0);
}

// The tip may lean away from the handle by 180 minus limited_angle: 120 allows 60 degrees, 180
// allows none, and 0 switches the limit off.
TEST(BoneSpaceItem, AngleLimitTurnsTipsOutsideTheConeBack)
{
    const double pi = 3.14159265358979323846;
    const struct
    {
        double theta;
        double startDegrees;
        double expectDegrees; // negative: unchanged by the limit
    } cases[] = {
        {120, 30, -1},                // inside the 60-degree cone: untouched
        {120, 100, 60},               // outside: onto the cone
        {120, 170, 60}, {180, 20, 0}, // bending not at all: onto the handle
        {180, 90, 0},   {0, 150, -1}, // no limit
    };
    for (const auto &c : cases)
    {
        // Packs both inputs into one number for the failure message: 120 and 100 read as 120100.
        SCOPED_TRACE(c.theta * 1000 + c.startDegrees);
        Bone bone;
        // Nothing but the limit acts: no springs, no damping of the step.
        K3DBonePhysMaterial &physics = bone.GetPhysics();
        physics.hardness = 0;
        physics.shrinkable = 0;
        physics.elasticity = 0;
        // Stretch limits of 0 and 2 leave a tip of length 1 alone, so that only the angle limit
        // can move it.
        physics.min_stretch = 0;
        physics.max_stretch = 2;
        physics.limited_angle = c.theta;
        const K3DMatrix identity(1, 1, 1);
        bone.StepPhysics(identity, K3DVector(), nullptr, 1 / 60.0);
        const double a = c.startDegrees * pi / 180;
        // A tip of length 1 in the x-z plane, leaning by a from the default handle along z.
        bone.SetTip(K3DVector(std::sin(a), 0, std::cos(a)));
        // Cleared so that speed left from the first step does not carry the tip away from the
        // start angle.
        bone.SetVelocity(K3DVector());
        bone.StepPhysics(identity, K3DVector(), nullptr, 1 / 60.0);
        const K3DVector t = bone.GetTip();
        // Rounding can push the quotient slightly beyond 1 or -1, where acos gives NaN, so it is
        // clamped first.
        const double degrees = std::acos(std::max(-1.0, std::min(1.0, t.z / t.Length()))) * 180 / pi;
        EXPECT_NEAR(c.expectDegrees < 0 ? c.startDegrees : c.expectDegrees, degrees, 1e-6);
        // The limit turns the tip and must not shorten or lengthen it.
        EXPECT_NEAR(1.0, t.Length(), 1e-9);
    }
}

// Disturbs a chain of three bones and lets it run for ten seconds under a parent that does not
// move. The springs must take the energy out of the chain, not keep it swinging.
TEST(BoneSpaceItem, ChainUnderAStillParentSettles)
{
    Stage stage;
    SC::SpaceSerializer *pParent = stage.AddSpace(L"still", K3DMatrix(1, 1, 1), K3DVector(1, 2, 3));
    std::vector<Bone *> chain;
    SC::SpaceSerializer *pAt = pParent;
    for (const wchar_t *pwszName : {L"b0", L"b1", L"b2"})
    {
        Bone *pBone = new Bone;
        ASSERT_EQ(0, stage.comp.AddChild(pAt, pBone, pwszName));
        // The first bone sits at the parent's origin and each further one 1 along z, which is
        // where the default handle of the bone before it ends.
        pBone->SetParameterVector(0, chain.empty() ? K3DVector() : K3DVector(0, 0, 1));
        pBone->SetParameterBool(Bone::paramEnablePhysics, true);
        pBone->SetParameterReal(Bone::paramPoseWeight, 0.5);
        chain.push_back(pBone);
        pAt = pBone;
    }
    // Steps the bones from parent to child, in the order of chain, so that a child takes its base
    // transform after its parent has moved in the same step.
    auto step = [&] {
        for (Bone *pBone : chain)
        {
            K3DMatrix m;
            K3DVector p;
            // The qualified name calls the K3DSceneSpace version directly, past any override in a
            // derived class.
            pBone->K3DSceneSpace::GetBaseTransform(m, p);
            pBone->StepPhysics(m, p, nullptr, 1 / 60.0);
        }
    };
    step();
    // Both tips stay near the rest length: this one is exactly 1 long and the next about 0.996,
    // inside the default limits of 0.95 and 1.05. The disturbance is thus a bend and not a
    // stretch.
    chain[2]->SetTip(K3DVector(0.6, 0, 0.8));
    chain[1]->SetTip(K3DVector(0, -0.3, 0.95));
    K3DVector vLast;
    for (int i = 0; i < 600; ++i)
    {
        // Taken before each step, so after the loop it holds the tip as it was before the last
        // step, and the checks below measure the movement of that one step.
        vLast = chain[2]->GetTip();
        step();
    }
    for (Bone *pBone : chain)
        EXPECT_LT(pBone->GetVelocity().Length(), 1e-6);
    const K3DVector t = chain[2]->GetTip();
    EXPECT_NEAR(vLast.x, t.x, 1e-9);
    EXPECT_NEAR(vLast.y, t.y, 1e-9);
    EXPECT_NEAR(vLast.z, t.z, 1e-9);
}

// With a weight of 1.0 the pose rules and no physics state is set up; below 0.9999 the simulation
// runs and turns the bone.
TEST(BoneSpaceItem, PoseWeightSwitchesTheSimulation)
{
    for (double weight : {1.0, 0.5})
    {
        SCOPED_TRACE(weight);
        Stage stage;
        Bone *pBone = new Bone;
        ASSERT_EQ(0, stage.comp.AddChild(&stage.comp, pBone, L"b"));
        pBone->SetParameterBool(Bone::paramEnablePhysics, true);
        pBone->SetParameterReal(Bone::paramPoseWeight, weight);
        pBone->Update(stage.scene.get(), 16);
        EXPECT_EQ(weight < 0.9999, pBone->IsPhysicsReady());
        if (weight < 0.9999)
        {
            // Leans the tip about 32 degrees towards x, so that the turn shows clearly in m02.
            pBone->SetTip(K3DVector(0.5, 0, 0.8));
            pBone->Update(stage.scene.get(), 16);
            K3DMatrix expected;
            pBone->GetPhysicsRotation().ToMatrix(expected);
            const K3DMatrix local = pBone->GetLocalMatrix();
            EXPECT_NEAR(expected.m02, local.m02, 1e-12);
            // Without this the comparison above would also pass if both matrices were still
            // unturned.
            EXPECT_GT(std::fabs(local.m02), 0.1);
        }
        // Code 3 starts the state again.
        pBone->LateUpdateControllers(0, 3);
        EXPECT_FALSE(pBone->IsPhysicsReady());
    }
}

// Runs each command on a fresh tree and checks the edit name, the effect on the bones and that the
// undo brings back every snapshot byte for byte.
TEST(BoneSpaceItem, TreeCommandsThroughARecordingHostAndTheirUndo)
{
    const int commands[] = {Bone::paramResetMatrix, Bone::paramReverseBone, Bone::paramApplyPhysMaterial,
                            Bone::paramCopyPhysParams};
    // Names of the edits, in the order of commands. The last two are not the labels that
    // kBoneTable lists for the same commands.
    const wchar_t *names[] = {L"ボーン行列リセット", L"ボーン左右反転", L"ボーン物理演算パラメータ反映",
                              L"子ボーンへ物理マテリアル複製"};
    for (int c = 0; c < 4; ++c)
    {
        SCOPED_TRACE(c);
        BoneTree tree;
        RecordingHost host;
        tree.stage.comp.SetCompositionHost(&host);
        PhysMaterial *pMaterial = new PhysMaterial;
        ASSERT_EQ(0, tree.stage.comp.AddChild(&tree.stage.comp, pMaterial, L"mat"));
        int n = 0;
        for (Bone *pBone : tree.All())
        {
            ++n;
            // Two turns about different axes and values that grow with n give each bone its own
            // state, so values restored to the wrong bone would show.
            pBone->SetParameterMatrix(1, Rotation(0.3 * n, n % 3) * Rotation(0.2, (n + 1) % 3));
            pBone->SetParameterVector(2, K3DVector(1 + 0.1 * n, 1, 0.5));
            pBone->SetParameterVector(30, K3DVector(0.5 * n, -0.25, 1));
            pBone->SetParameterVector(34, K3DVector(1, 0.5 * n, 0));
            pBone->SetParameterReal(42 + n, 0.01 * n);
        }
        tree.left->SetParameterString(41, L"mat");
        tree.root->SetParameterString(41, L"mat");
        // Changed after root and left took the reference, so the 0.75 expected after the apply
        // command is the item's later value. Parameter 20 here is 43 on the bone.
        pMaterial->SetParameterReal(20, 0.75);
        std::vector<std::vector<double>> before;
        for (Bone *pBone : tree.All())
            before.push_back(Snapshot(*pBone));

        // Writing true to a command parameter runs the command, here for root and the bones below
        // it.
        tree.root->SetParameterBool(commands[c], true);
        // One command opens one edit, however many bones and values it changes.
        ASSERT_EQ(1u, host.edits.size());
        EXPECT_EQ(Text(names[c]), host.edits[0]);
        EXPECT_FALSE(host.changes.empty());
        for (Bone *pBone : tree.All())
        {
            K3DMatrix m;
            K3DVector v;
            pBone->GetParameterMatrix(m, 1);
            pBone->GetParameterVector(v, 2);
            if (commands[c] == Bone::paramResetMatrix)
            {
                EXPECT_EQ(1.0, m.m00);
                EXPECT_EQ(0.0, m.m01);
                EXPECT_EQ(1.0, v.x);
            }
            // Only root and left refer to the material; the command has nothing to apply to the
            // other two.
            if (commands[c] == Bone::paramApplyPhysMaterial && pBone->GetPhysMaterial() != nullptr)
            {
                EXPECT_EQ(0.75, pBone->GetParameterReal(43));
            }
            if (commands[c] == Bone::paramCopyPhysParams)
            {
                // The reference of root must reach all the bones below it, including right and
                // tip, which had none.
                EXPECT_EQ(Text(L"mat"), Text(pBone->GetParameterString(41)));
            }
        }
        if (commands[c] == Bone::paramReverseBone)
        {
            K3DVector v;
            tree.tip->GetParameterVector(v, 0);
            // Position x goes from 0.5 to -0.5. The handle x of tip is 0.5 * 4 = 2, so it becomes
            // -2.
            EXPECT_EQ(-0.5, v.x);
            tree.tip->GetParameterVector(v, 30);
            EXPECT_EQ(-2.0, v.x);
        }
        host.Undo();
        for (size_t i = 0; i < before.size(); ++i)
        {
            const std::vector<double> after = Snapshot(*tree.All()[i]);
            ASSERT_EQ(before[i].size(), after.size());
            // Compares bytes, so even a zero that came back with the other sign would count as a
            // difference.
            EXPECT_EQ(0, memcmp(before[i].data(), after.data(), after.size() * sizeof(double))) << "bone " << i;
        }
        // The host is declared after the tree and is destroyed first, so the tree must let go of
        // it before the scope ends.
        tree.stage.comp.SetCompositionHost(nullptr);
    }
}

// Without a host the command writes to the bones directly. Mirroring only changes signs, so doing
// it twice has to give back the exact bytes.
TEST(BoneSpaceItem, MirroringTwiceRestoresEveryBoneWithoutAHost)
{
    BoneTree tree;
    int n = 0;
    for (Bone *pBone : tree.All())
    {
        ++n;
        pBone->SetParameterMatrix(1, Rotation(0.4 * n, n % 3) * Rotation(-0.3, (n + 2) % 3));
        pBone->SetParameterVector(30, K3DVector(0.3 * n, 0.2, 1));
        pBone->SetParameterVector(34, K3DVector(0.7, 0.1 * n, 0.2));
    }
    std::vector<std::vector<double>> before;
    for (Bone *pBone : tree.All())
        before.push_back(Snapshot(*pBone));
    tree.root->SetParameterBool(Bone::paramReverseBone, true);
    // Holds left after one mirroring. The next command on left mirrors its subtree a second time,
    // which gives the original, and the third returns it to the mirrored state that the last
    // command on root expects.
    K3DMatrix m;
    tree.left->GetParameterMatrix(m, 1);
    K3DMatrix original;
    tree.left->SetParameterBool(Bone::paramReverseBone, true); // the subtree back
    tree.left->GetParameterMatrix(original, 1);
    tree.left->SetParameterBool(Bone::paramReverseBone, true);
    // X R X with X = diag(-1, 1, 1).
    EXPECT_EQ(m.m00, original.m00);
    EXPECT_EQ(m.m01, -original.m01);
    EXPECT_EQ(m.m12, original.m12);
    tree.root->SetParameterBool(Bone::paramReverseBone, true);
    for (size_t i = 0; i < before.size(); ++i)
    {
        const std::vector<double> after = Snapshot(*tree.All()[i]);
        // Also tells 0.0 from -0.0: a zero that is negated once becomes -0.0 and must be 0.0 again
        // after the second time.
        EXPECT_EQ(0, memcmp(before[i].data(), after.data(), after.size() * sizeof(double))) << "bone " << i;
    }
}

TEST(BoneSpaceItem, MirroringFlipsAChildMeshAndTwiceGivesItBack)
{
    BoneTree tree;
    Item *pMesh = new Item;
    ASSERT_EQ(0, tree.stage.comp.AddChild(tree.left, pMesh, L"skin"));
    pMesh->SetParameterVector(SC::CommonSerializer::paramPosition, K3DVector(0.5, 1, 2));
    Editor &model = *pMesh->GetMeshEditor();
    Patch *pGrid = AddGrid(model, 3, 4);
    // Gives the twelve points positions that differ from each other. The steps of 0.25 and 0.5 are
    // exact in a float, so the comparisons need no tolerance.
    for (uint32_t p = 0; p < pGrid->GetPointCount(); ++p)
        pGrid->SetPosition(p, K3DFloatVector(0.25f * (float)p + 1, (float)(p % 3), 0.75f - 0.5f * (float)p));
    // A second patch with a single line, to cover more than one patch and the case where reversing
    // the lines changes nothing.
    AddGrid(model, 2, 1);
    // The command changes the mesh in place, so a copy is needed to compare against.
    Editor original;
    ASSERT_EQ(0, original.CopyFrom(model));

    tree.root->SetParameterBool(Bone::paramReverseBone, true);
    K3DVector v;
    pMesh->GetParameterVector(v, SC::CommonSerializer::paramPosition);
    EXPECT_EQ(-0.5, v.x);
    const Patch &before = *original.GetPatchAt(0);
    for (uint32_t line = 0; line < 4; ++line)
        for (uint32_t column = 0; column < 3; ++column)
        {
            const K3DFloatVector a = before.GetPosition(column, 3 - line);
            const K3DFloatVector b = pGrid->GetPosition(column, line);
            EXPECT_EQ(-a.x, b.x);
            EXPECT_EQ(a.y, b.y);
            EXPECT_EQ(a.z, b.z);
        }

    tree.root->SetParameterBool(Bone::paramReverseBone, true);
    ASSERT_EQ(original.GetPatchCount(), model.GetPatchCount());
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        const Patch &a = *original.GetPatchAt(i);
        const Patch &b = *model.GetPatchAt(i);
        ASSERT_EQ(a.GetPointCount(), b.GetPointCount());
        for (uint32_t p = 0; p < a.GetPointCount(); ++p)
        {
            const K3DFloatVector pa = a.GetPosition(p), pb = b.GetPosition(p);
            EXPECT_EQ(0, memcmp(&pa, &pb, sizeof pa)) << i << " " << p;
        }
    }
}

TEST(BoneSpaceItem, RegisteringAPoseAsksBeforeOverwritingAndReportsErrors)
{
    BoneTree tree;
    int n = 0;
    for (Bone *pBone : tree.All())
    {
        ++n;
        pBone->SetParameterMatrix(1, Rotation(0.2 * n, n % 3));
        pBone->SetParameterVector(2, K3DVector(1, 1 + 0.5 * n, 1));
        // Gives weights of 0.25, 0.5, 0.75 and 1.0; the 1.0 of tip is the old value that the
        // overwrite check below looks for.
        pBone->SetParameterReal(Bone::paramPoseWeight, 0.25 * n);
    }
    // Physics on with no weight: left out, its child still visited.
    tree.left->SetParameterBool(Bone::paramEnablePhysics, true);
    tree.left->SetParameterReal(Bone::paramPoseWeight, 0.0);
    K3DModelPoseLibrary *pLibrary = new K3DModelPoseLibrary;
    SC::ResourceAssets &assets = tree.stage.composer.GetAssets();
    ASSERT_EQ(0, assets.AddRecord(L"poses", pLibrary, L"pose_lib", L"", L"", nullptr));

    // The options: the pose library assets, and the document's poses.
    ASSERT_GE(assets.GetPoseLibrary().SetPose(L"sit", new K3DModelPose), 0);
    // The same class stored under another type word. The single option expected below shows that
    // the list goes by the type word and not by the class.
    ASSERT_EQ(0, assets.AddRecord(L"not_poses", new K3DModelPoseLibrary, L"material_lib", L"", L"", nullptr));
    for (int index : {Bone::paramPoseLibrary, Bone::paramPoseName})
    {
        KSystem::KObjectArray<KSystem::KString> options;
        ASSERT_TRUE(tree.root->GetParameterOptions(index, options));
        ASSERT_EQ(1u, options.GetLength());
        EXPECT_EQ(std::wstring(index == Bone::paramPoseName ? L"sit" : L"poses"),
                  options.GetAt(0)->GetTerminatedText());
    }

    // Without a host nothing happens.
    tree.root->SetParameterString(Bone::paramPoseLibrary, L"poses");
    tree.root->SetParameterString(Bone::paramPoseName, L"stand");
    tree.root->SetParameterBool(Bone::paramRegisterPose, true);
    EXPECT_EQ(0u, pLibrary->GetPoseCount());

    RecordingHost host;
    tree.stage.comp.SetCompositionHost(&host);
    // A library name with format characters has to appear in the message exactly as it was typed,
    // so it must not be used as a format itself.
    tree.root->SetParameterString(Bone::paramPoseLibrary, L"%s%n");
    tree.root->SetParameterBool(Bone::paramRegisterPose, true);
    tree.root->SetParameterString(Bone::paramPoseLibrary, L"poses");
    tree.root->SetParameterString(Bone::paramPoseName, L"");
    tree.root->SetParameterBool(Bone::paramRegisterPose, true);
    ASSERT_EQ(2u, host.messages.size());
    EXPECT_EQ(std::wstring(L"保存先のポーズライブラリ「%s%n」がありません。|エラー|0"), host.messages[0]);
    EXPECT_EQ(std::wstring(L"保存先のポーズ名が指定されていません|エラー|0"), host.messages[1]);
    EXPECT_EQ(0u, pLibrary->GetPoseCount());

    tree.root->SetParameterString(Bone::paramPoseName, L"stand");
    tree.root->SetParameterBool(Bone::paramRegisterPose, true);
    ASSERT_EQ(1u, pLibrary->GetPoseCount());
    K3DModelPose *pPose = pLibrary->GetPose(L"stand");
    ASSERT_NE(nullptr, pPose);
    // Four bones less left. The tip below left is still in the pose, so skipping a bone does not
    // skip its children.
    EXPECT_EQ(3u, pPose->GetJointCount());
    EXPECT_EQ(nullptr, pPose->GetJoint(L"left"));
    for (Bone *pBone : {tree.root, tree.right, tree.tip})
    {
        K3DPoseJoint *pJoint = pPose->GetJoint(pBone->GetId());
        ASSERT_NE(nullptr, pJoint);
        K3DMatrix m;
        pBone->GetParameterMatrix(m, 1);
        const K3DQuaternion q(m);
        // Equal bytes require the joint to be made with the same conversion from the matrix that q
        // uses here.
        EXPECT_EQ(0, memcmp(&q, &pJoint->m_rotation, sizeof q));
        K3DVector zoom;
        pBone->GetParameterVector(zoom, 2);
        EXPECT_EQ(zoom.y, pJoint->m_zoom.y);
        EXPECT_EQ(pBone->GetPoseWeight(), pJoint->m_physBlend);
        EXPECT_EQ(pBone->GetBoneHandle().z, pJoint->m_boneHandle.z);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"changed poses", L"refreshed poses"}), host.assets);

    // Over an existing pose: asked; any answer but 2 changes nothing.
    tree.tip->SetParameterReal(Bone::paramPoseWeight, 0.125);
    host.answer = 3;
    tree.root->SetParameterBool(Bone::paramRegisterPose, true);
    ASSERT_EQ(3u, host.messages.size());
    EXPECT_EQ(std::wstring(L"保存先のポーズ「stand」は既に存在しています。\n上書きしますか？|確認|2"),
              host.messages[2]);
    EXPECT_EQ(1.0, pPose->GetJoint(L"tip")->m_physBlend);
    // A refused overwrite must not announce a changed asset either, so the list still has the two
    // entries of the first registration.
    EXPECT_EQ(2u, host.assets.size());
    host.answer = 2;
    tree.root->SetParameterBool(Bone::paramRegisterPose, true);
    // Read through the pointer fetched before, so overwriting has to update the existing pose
    // object and not put another in its place.
    EXPECT_EQ(0.125, pPose->GetJoint(L"tip")->m_physBlend);
    EXPECT_EQ(1u, pLibrary->GetPoseCount());
    tree.stage.comp.SetCompositionHost(nullptr);
}

TEST(BoneSpaceItem, RestoringAPoseSetsTheBonesThroughTheHost)
{
    BoneTree tree;
    // The pose has a joint for tip only, so the other bones must come through the restore
    // unchanged.
    K3DModelPose *pPose = new K3DModelPose;
    K3DPoseJoint *pJoint = pPose->SetJoint(L"tip", new K3DPoseJoint);
    ASSERT_NE(nullptr, pJoint);
    pJoint->m_rotation = K3DQuaternion(Rotation(0.7, 1));
    pJoint->m_zoom = K3DVector(2, 1, 0.5);
    pJoint->m_physBlend = 0.375;
    ASSERT_GE(tree.stage.composer.GetAssets().GetPoseLibrary().SetPose(L"wave", pPose), 0);
    tree.root->SetParameterString(Bone::paramPoseName, L"wave");
    const std::vector<double> before = Snapshot(*tree.tip);

    tree.root->SetParameterBool(Bone::paramRestorePose, true); // no host: nothing
    EXPECT_EQ(1.0, tree.tip->GetPoseWeight());

    RecordingHost host;
    tree.stage.comp.SetCompositionHost(&host);
    tree.root->SetParameterString(Bone::paramPoseName, L"none");
    tree.root->SetParameterBool(Bone::paramRestorePose, true);
    ASSERT_EQ(1u, host.messages.size());
    EXPECT_EQ(std::wstring(L"展開元のポーズ「none」が見つかりません。|エラー|0"), host.messages[0]);
    // The missing pose is reported before an edit is opened, so no empty edit is left behind.
    EXPECT_TRUE(host.edits.empty());

    tree.root->SetParameterString(Bone::paramPoseName, L"wave");
    tree.root->SetParameterBool(Bone::paramRestorePose, true);
    EXPECT_EQ((std::vector<std::wstring>{L"ポーズ展開"}), host.edits);
    EXPECT_EQ(0.375, tree.tip->GetPoseWeight());
    K3DMatrix m, expected;
    tree.tip->GetParameterMatrix(m, 1);
    pJoint->m_rotation.ToMatrix(expected);
    // The bone must get exactly the matrix that ToMatrix makes from the joint's rotation.
    EXPECT_EQ(0, memcmp(&expected, &m, sizeof m));
    K3DVector zoom;
    tree.tip->GetParameterVector(zoom, 2);
    EXPECT_EQ(2.0, zoom.x);
    EXPECT_EQ(1.0, tree.left->GetPoseWeight());
    host.Undo();
    EXPECT_EQ(1.0, tree.tip->GetPoseWeight());
    const std::vector<double> after = Snapshot(*tree.tip);
    EXPECT_EQ(0, memcmp(before.data(), after.data(), after.size() * sizeof(double)));
    tree.stage.comp.SetCompositionHost(nullptr);
}

TEST(BoneSpaceItem, ContactWithTheSceneLiftsTheTipOutOfASolid)
{
    // A solid below z = 0; the bone hangs from z = 0.5 with its tip in it.
    KovaraGL::K3DScene scene;
    // Centre z -50 and half height 50 put the top of the solid at z = 0.
    ASSERT_EQ(0, scene.GetStaticCollision().AddBox(K3DFloatVector(0, 0, -50), K3DFloatVector(100, 100, 50), 0));
    const double s = std::sqrt(0.5);
    Bone free, touching;
    for (Bone *pBone : {&free, &touching})
    {
        // A handle of length 1 pointing 45 degrees down. From z = 0.5 the tip lies at 0.5 - 0.707
        // = -0.207, inside the solid.
        pBone->SetBoneHandle(K3DVector(s, 0, -s));
        pBone->SetParameterVector(0, K3DVector(0, 0, 0.5));
        pBone->GetPhysics().collision_radius = 0.25;
    }
    const K3DMatrix identity(1, 1, 1);
    // The two bones differ only in the scene argument; with a null scene no contact is looked for.
    free.StepPhysics(identity, K3DVector(), nullptr, 1 / 60.0);
    touching.StepPhysics(identity, K3DVector(), &scene, 1 / 60.0);
    EXPECT_EQ(0, free.GetContactCount());
    EXPECT_EQ(4, touching.GetContactCount());
    // The tip is measured from the bone's origin, so the 0.5 of its position is added to get the
    // height in the scene.
    const double zFree = 0.5 + free.GetTip().z, zTouching = 0.5 + touching.GetTip().z;
    EXPECT_LT(zFree, 0.0);
    EXPECT_GE(zTouching, 0.0);
    // The contact swings the bone up without changing its length.
    EXPECT_NEAR(free.GetTip().Length(), touching.GetTip().Length(), 1e-9);
    // A mask that leaves out every class of the solid: no contact.
    Bone masked;
    masked.SetBoneHandle(K3DVector(s, 0, -s));
    masked.SetParameterVector(0, K3DVector(0, 0, 0.5));
    masked.GetPhysics().collision_radius = 0.25;
    // Sets all 16 class bits, and a set bit excludes its class from the collision.
    masked.SetParameterInteger(Bone::paramExFlags1, 0xFFFF);
    masked.StepPhysics(identity, K3DVector(), &scene, 1 / 60.0);
    EXPECT_EQ(0, masked.GetContactCount());
}

// Resting on the solid over ten seconds: after the first contact the tip
// never goes back into it, and it stays close below the radius, where the
// push out by the radius and the bending spring take turns.  The push keeps
// the bone's length, so the tip ends inside the radius (0.8 to 0.96 r here),
// not on it.
TEST(BoneSpaceItem, ContactKeepsTheTipJustInsideTheRadius)
{
    KovaraGL::K3DScene scene;
    ASSERT_EQ(0, scene.GetStaticCollision().AddBox(K3DFloatVector(0, 0, -50), K3DFloatVector(100, 100, 50), 0));
    const double s = std::sqrt(0.5), r = 0.25;
    Bone bone;
    bone.SetBoneHandle(K3DVector(s, 0, -s));
    bone.SetParameterVector(0, K3DVector(0, 0, 0.5));
    bone.GetPhysics().collision_radius = r;
    const K3DMatrix identity(1, 1, 1);
    // The low marks start above and the high mark below the heights expected, so that real samples
    // replace them.
    double zLowest = 1, zLateLow = 1, zLateHigh = 0;
    for (int i = 0; i < 600; ++i)
    {
        bone.StepPhysics(identity, K3DVector(), &scene, 1 / 60.0);
        const double z = 0.5 + bone.GetTip().z;
        zLowest = std::min(zLowest, z);
        // Only the last 100 of the 600 steps count as the resting state; zLowest covers the whole
        // run, including the first contact.
        if (i >= 500)
            zLateLow = std::min(zLateLow, z), zLateHigh = std::max(zLateHigh, z);
    }
    // With r = 0.25 the tip may not go below 0.15 at any step, and at rest it must stay between
    // 0.1875 and 0.25.
    EXPECT_GT(zLowest, 0.6 * r);
    EXPECT_GT(zLateLow, 0.75 * r);
    EXPECT_LT(zLateHigh, r);
    EXPECT_GT(bone.GetContactCount(), 0);
}
