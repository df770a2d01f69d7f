// The parameter tables of the six generator controllers against tables
// transcribed once (names, labels, types, flags, ranges, descriptions,
// option lists, group names), their type records, and each controller's
// document element with every parameter changed read back into a new one.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "support/generator_fixtures.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"
#include "threed/procedural/k3d_model_ref_mesh_controller.h"
#include "threed/procedural/k3d_polyhedron_mesh_controller.h"
#include "threed/procedural/k3d_standard_mesh_controller.h"
#include "threed/procedural/k3d_thunder_mesh_controller.h"
#include "threed/procedural/k3d_tree_mesh_builder_controller.h"

#include <string>
#include <vector>

using namespace KovaraGL;
using namespace generator_test;

namespace {

// One expected parameter. A row's place in its table is the parameter's index, and the tests below
// address parameters by that bare number, so inserting or moving a row shifts the indices used in
// every later check of that controller.
struct Row
{
    const wchar_t *pwszName;
    const wchar_t *pwszLabel;
    // The setter used in the round-trip test follows this number: type 6 rows go through
    // SetParameterReal, 7 through SetParameterInteger, 5 through SetParameterVector, 4 through
    // SetParameterMatrix and 15 through SetPair.
    int nType;
    uint32_t nFlags;
    // Compared for all rows, with or without the 0x40 flag. Rows lacking the flag expect 0 and 1,
    // which is a filler answer and no limit: gen_max_count has that range, yet its default is 30.
    double rMin, rMax;
    // Null means the controller must answer a null description; an empty string would not match.
    const wchar_t *pwszDescription;
};

// Index 12 is the atlas reference and 17 to 22 are the six alphas, which the round-trip test sets
// in one loop. Indices 8 to 11 are the angles, set the same way.
const Row kStandardRows[] = {
    {L"shape_type", L"形状", 9, 0xD, 0, 1, nullptr},
    {L"back_face", L"面反転", 8, 0x0, 0, 1, nullptr},
    {L"position", L"位置", 1, 0x2, 0, 1, nullptr},
    {L"rotation", L"回転", 4, 0x0, 0, 1, nullptr},
    {L"zoom", L"サイズ", 3, 0x0, 0, 1, nullptr},
    {L"radius", L"スケール", 6, 0x40, 0, 2, nullptr},
    {L"horz_div", L"経度分割数", 7, 0x0, 0, 1, L"回転／ｘ方向分割数"},
    {L"vert_div", L"緯度分割数", 7, 0x0, 0, 1, L"垂直／ｙ方向分割数"},
    {L"start_latitude", L"開始経度", 6, 0x40, -180, 180, L"開始経度 [deg]"},
    {L"range_latitude", L"経度幅", 6, 0x40, 0, 360, L"経度幅 [deg]"},
    {L"start_longitude", L"開始緯度", 6, 0x40, -180, 180, L"開始緯度 [deg]"},
    {L"range_longitude", L"緯度幅", 6, 0x40, 0, 180, L"緯度幅 [deg]"},
    {L"uv_atlas", L"アトラス画像参照", 9, 0x5, 0, 1, nullptr},
    {L"uv_scale", L"UVスケール", 15, 0x0, 0, 1, nullptr},
    {L"uv_offset", L"UVオフセット", 15, 0x0, 0, 1, nullptr},
    {L"color_mul", L"乗算色", 5, 0x0, 0, 1, nullptr},
    {L"color_add", L"加算色", 5, 0x0, 0, 1, nullptr},
    {L"alpha_master", L"全体α", 6, 0x0, 0, 1, nullptr},
    {L"alpha_center", L"中心α", 6, 0x0, 0, 1, nullptr},
    {L"alpha_top", L"上辺α", 6, 0x0, 0, 1, nullptr},
    {L"alpha_bottom", L"底辺α", 6, 0x0, 0, 1, nullptr},
    {L"alpha_left", L"左辺α", 6, 0x0, 0, 1, nullptr},
    {L"alpha_right", L"右辺α", 6, 0x0, 0, 1, nullptr},
};

// Indices 0, 1 and 9 have fixed option lists that are checked below; index 6 is the atlas, whose
// list is empty without a composition.
const Row kPolyhedronRows[] = {
    {L"shape_type", L"形状", 9, 0x0C, 0, 1, nullptr},
    {L"uv_projection", L"UV投影", 9, 0x0C, 0, 1, nullptr},
    {L"back_face", L"面反転", 8, 0x0, 0, 1, nullptr},
    {L"position", L"位置", 1, 0x02, 0, 1, nullptr},
    {L"rotation", L"回転", 4, 0x0, 0, 1, nullptr},
    {L"zoom", L"サイズ", 3, 0x0, 0, 1, nullptr},
    {L"uv_atlas", L"アトラス画像参照", 9, 0x05, 0, 1, nullptr},
    {L"uv_position", L"UV位置", 15, 0x0, 0, 1, nullptr},
    {L"uv_scale", L"UVスケール", 15, 0x0, 0, 1, nullptr},
    {L"bevel_type", L"ベベル", 9, 0x0C, 0, 1, nullptr},
    {L"bevel_size", L"ベベルサイズ", 6, 0x40, 0, 1, nullptr},
    {L"bevel_depth", L"ベベル切込係数", 6, 0x40, 0, 2, nullptr},
    {L"swelling", L"面膨らみ", 6, 0x40, -1, 1, nullptr},
    {L"swell_div", L"面分割", 7, 0x0, 0, 1, nullptr},
};

// Index 2 chooses the item's buffer that receives the copied mesh, counted from zero; the last
// test sets it to 1 to reach the second slot.
const Row kModelRefRows[] = {
    {L"ref_model", L"参照モデル", 10, 0x15, 0, 1, nullptr},
    {L"ref_mesh", L"参照メッシュ", 10, 0x05, 0, 1, nullptr},
    {L"out_buffer", L"出力バッファ番号", 7, 0x01, 0, 1, nullptr},
    {L"rotate", L"回転", 4, 0x01, 0, 1, nullptr},
    {L"zoom", L"拡大率", 3, 0x01, 0, 1, nullptr},
    {L"position", L"頂点オフセット", 1, 0x01, 0, 1, nullptr},
};

const Row kCascadeRows[] = {
    {L"position", L"中心座標", 1, 0x01, 0, 1, nullptr},
    {L"unit_scale", L"単位スケール", 6, 0x01, 0, 1, nullptr},
    {L"division", L"分割数", 7, 0x01, 0, 1, nullptr},
    {L"cascade", L"拡張反復数", 7, 0x01, 0, 1, nullptr},
};

// Makes null comparable: building a std::wstring from a null pointer is undefined, and the marker
// keeps null apart from an empty string. A real text "(null)" would compare equal to it.
std::wstring Text(const wchar_t *p)
{
    return p != nullptr ? std::wstring(p) : std::wstring(L"(null)");
}

// The colour entries at the end are uneven: indices 23 to 25 and 34 to 36 hold alpha, multiply and
// add colour, while 26 to 29 and 30 to 33 also have a division position. The colour index lists
// further down depend on this layout.
const Row kThunderRows[] = {
    {L"gen_shape", L"生成形状", 9, 0x001D, 0, 1, nullptr},
    {L"gen_count", L"生成数", 6, 0x0040, 0, 100, L"秒間の稲妻生成数"},
    {L"gen_min_count", L"表示最小数", 7, 0x0000, 0, 1, nullptr},
    {L"gen_max_count", L"表示最大数", 7, 0x0001, 0, 1, nullptr},
    {L"gen_curve", L"パス曲線", 12, 0x0001, 0, 1, L"稲妻形状"},
    {L"gen_radius", L"生成半径", 6, 0x0040, 0, 100, L"稲妻生成形状の半径"},
    {L"gen_rotation", L"生成回転", 4, 0x0000, 0, 1, nullptr},
    {L"gen_tip_shrink", L"生成先端収縮", 6, 0x0040, 0, 2,
     L"生成形状に沿って生成する場合、稲妻先端・終端部の原点位置に対する比率"},
    {L"thunder_life", L"稲妻寿命", 6, 0x1040, 0.1, 2, L"生成された稲妻の寿命[秒]"},
    {L"thunder_fadeout", L"稲妻フェードアウト時間", 6, 0x1040, 0, 1, nullptr},
    {L"thunder_length", L"稲妻長", 6, 0x1040, 0, 1, L"生成する稲妻の最大長に対する比率"},
    {L"joint_amp", L"雷ブレ幅", 6, 0x1040, 0, 1, L"稲妻の微小ジグザグ振幅を指定します"},
    {L"joint_length", L"雷節長", 6, 0x1040, 0, 2, L"ジグザグの節分割長を指定します"},
    {L"wave_amp", L"雷振幅", 6, 0x1040, 0, 2, L"稲妻の大きな振幅を指定します"},
    {L"wave_length", L"雷波長", 6, 0x1040, 0, 10, L"稲妻の大きな揺れの波長を指定します"},
    {L"u_scale", L"Ｕスケール", 6, 0x2040, 0, 1, L"テクスチャマップｘ座標スケール（幅全体を 1.0 とする）"},
    {L"v_scale", L"Ｖスケール", 6, 0x2040, 0, 10, L"テクスチャマップｙ座標スケール（空間距離比）"},
    {L"z_bias", L"ｚバイアス", 6, 0x2040, 0, 1, nullptr},
    {L"thunder_thickness", L"太さ", 6, 0x2040, 0, 3, nullptr},
    {L"thickness_random", L"太さランダム比率", 6, 0x2040, 0, 1, nullptr},
    {L"tip_length", L"先端長さ", 6, 0x2041, 0, 5, L"先端として扱う長さ"},
    {L"tip_thickness", L"先端太さ比率", 6, 0x2041, 0, 1, nullptr},
    {L"tip_alpha", L"先端α", 6, 0x2041, 0, 1, nullptr},
    {L"alpha0", L"中心部α", 6, 0x3041, 0, 1, nullptr},
    {L"mul_color0", L"中心部乗算色", 5, 0x3001, 0, 1, nullptr},
    {L"add_color0", L"中心部加算色", 5, 0x3001, 0, 1, nullptr},
    {L"alpha1", L"α[1]", 6, 0x3041, 0, 1, nullptr},
    {L"mul_color1", L"乗算色[1]", 5, 0x3001, 0, 1, nullptr},
    {L"add_color1", L"加算色[1]", 5, 0x3001, 0, 1, nullptr},
    {L"color_div1", L"色分割位置[1]", 6, 0x3041, 0, 1, nullptr},
    {L"alpha2", L"α[2]", 6, 0x3041, 0, 1, nullptr},
    {L"mul_color2", L"乗算色[2]", 5, 0x3001, 0, 1, nullptr},
    {L"add_color2", L"加算色[2]", 5, 0x3001, 0, 1, nullptr},
    {L"color_div2", L"色分割位置[2]", 6, 0x3041, 0, 1, nullptr},
    {L"alpha3", L"外延部α", 6, 0x3041, 0, 1, nullptr},
    {L"mul_color3", L"外延部乗算色", 5, 0x3001, 0, 1, nullptr},
    {L"add_color3", L"外延部加算色", 5, 0x3001, 0, 1, nullptr},
};

// Integers sit at 0, 12 to 15, 23 and 24, the colour at 8 and the two leaf shapes at 19 and 20;
// the remaining rows are reals except the flag at 1. The default and round-trip checks spell these
// indices out.
const Row kTreeRows[] = {
    {L"random_seed", L"乱数種", 7, 0x0001, 0, 1, nullptr},
    {L"no_branch_mesh", L"幹・枝を生成しない", 8, 0x0001, 0, 1, L"幹・枝メッシュを生成しない"},
    {L"root_thickness", L"幹の太さ", 6, 0x0041, 0.01, 2, L"根元の幹の太さ"},
    {L"leaf_thickness", L"葉の茎太さ", 6, 0x0041, 0.001, 0.5, L"分割した枝が葉になる枝の太さ"},
    {L"seg_length", L"枝の分割区間長", 6, 0x0041, 0.1, 5, L"幹・枝が分割する区間の長さ"},
    {L"leaf_width", L"葉の幅", 6, 0x0041, 0.01, 1, L"葉の板ポリゴンの幅"},
    {L"leaf_height", L"葉の長さ", 6, 0x0041, 0.01, 1, L"葉の板ポリゴンの長さ（テクスチャのｙ方向に対応）"},
    {L"leaf_size_random", L"葉のサイズ揺らぎ比", 6, 0x0041, 0, 1, L"葉のサイズの乗じる乱数比率（1.0±ｘ）"},
    {L"leaf_base_color", L"葉の付け根色", 5, 0x0001, 0, 1, L"葉の付け根側の乗算色"},
    {L"trunk_v_scale", L"幹テクスチャＶスケール", 6, 0x0041, 0.1, 10, L"幹テクスチャの高さに対応するモデル空間長"},
    {L"trunk_shrink", L"幹太さ減衰率", 6, 0x0041, 0.01, 1, L"幹から枝が分割する場合の減衰率（拡大率）"},
    {L"branch_shrink", L"枝太さ減衰率", 6, 0x0041, 0.001, 1, L"幹から枝が分割する場合の枝の太さ率"},
    {L"root_trunk_length", L"根本幹の長さ", 7, 0x0001, 0, 1, L"枝を分岐させない根元の幹の節の数"},
    {L"trunk_div_count", L"幹周り分割", 7, 0x0001, 0, 1, L"幹・枝周りの頂点分割数"},
    {L"branch_count", L"枝分岐数", 7, 0x0001, 0, 1, L"分岐する枝の数（最低数）"},
    {L"branch_random", L"枝分岐乱数", 7, 0x0001, 0, 1, L"分岐する枝の追加的な乱数"},
    {L"trunk_angle", L"幹の曲がり角", 6, 0x0041, 0, 90, L"幹から枝が分岐する点での幹の曲がり角 [deg]"},
    {L"branch_angle", L"枝の曲がり角", 6, 0x0041, 0, 90, L"幹から枝が分岐する点での枝の曲がり角 [deg]"},
    {L"branch_angle_random", L"枝の曲がり角乱数", 6, 0x0041, 0, 90,
     L"幹から枝が分岐する点での枝の曲がり角の乱数幅 [deg]"},
    {L"leaf_shape", L"葉形状", 9, 0x000D, 0, 1, nullptr},
    {L"top_leaf_shape", L"天頂葉形状", 9, 0x000D, 0, 1, nullptr},
    {L"leaf_swell", L"葉の膨らみ率", 6, 0x0041, 0, 2, nullptr},
    {L"top_leaf_angle", L"天頂葉角", 6, 0x0041, 0, 90, L"天頂方向に対してこの角度以内の葉は、天頂葉として処理する"},
    {L"tip_leaf_count", L"先端の葉枚数", 7, 0x0001, 0, 1, L"枝の先端の葉の枚数"},
    {L"top_leaf_count", L"天頂の葉枚数", 7, 0x0001, 0, 1, L"天頂方向の先端の葉の枚数"},
    {L"leaf_hang_angle", L"葉の垂れ角", 6, 0x0041, 0, 90, L"葉の垂れさがり角[deg]"},
    {L"leaf_angle_random", L"葉の曲がり角乱数", 6, 0x0041, 0, 90, L"枝から葉が分岐する点での葉の曲がり角の乱数幅[deg]"},
    {L"leaf_face_angle", L"葉の天頂方向遊び角", 6, 0x0041, 0, 90, L"葉の表面の天頂方向からの乱数角 [deg]"},
};

// Checks a whole table against a controller. N is taken from the array itself, so the number of
// rows is part of the expectation.
template <size_t N> void ExpectRows(K3DSceneComposer::Controller &c, const Row (&rows)[N])
{
    // A wrong count ends this helper before the loop can ask for an index the controller does not
    // have. It does not end the calling test, which goes on to its next check.
    ASSERT_EQ((int)N, c.GetParameterCount());
    for (size_t i = 0; i < N; ++i)
    {
        const Row &row = rows[i];
        // Adds the row index to any failure message inside the loop, since the comparisons alone
        // do not say which row they belong to.
        SCOPED_TRACE(i);
        EXPECT_EQ(std::wstring(row.pwszName), Text(c.GetParameterName((int)i)));
        EXPECT_EQ(std::wstring(row.pwszLabel), Text(c.GetParameterDisplayName((int)i)));
        EXPECT_EQ(Text(row.pwszDescription), Text(c.GetParameterDescription((int)i)));
        EXPECT_EQ(row.nType, c.GetParameterType((int)i));
        EXPECT_EQ(row.nFlags, c.GetParameterFlags((int)i));
        // No table expects a bound of 7, so a call that leaves the outputs untouched shows up as a
        // failure. The return value is not looked at here.
        double rMin = 7, rMax = 7;
        c.GetParameterRange((int)i, rMin, rMax);
        EXPECT_EQ(row.rMin, rMin);
        EXPECT_EQ(row.rMax, rMax);
        // The lookup by name has to lead back to the same index. Two parameters sharing a name
        // would fail here, as one name can give just one index.
        EXPECT_EQ((int)i, c.FindParameter(row.pwszName));
    }
}

// Serialises the controller's element to text, the form in which the round-trip checks compare
// controllers. The returned string owns its characters, so it outlives the local document and
// text.
std::wstring Written(K3DSceneComposer::Controller &c)
{
    KSystem::KXMLDocument element;
    c.WriteXML(nullptr, &element, 0);
    KSystem::KString text;
    element.ToString(text);
    return text.GetTerminatedText();
}

// Writes the controller, reads the text into the copy; the copy's text is
// the same, and it differs from a fresh controller's.
template <class T> void ExpectRoundTrip(T &changed)
{
    const std::wstring first = Written(changed);
    KSystem::KXMLDocument document;
    // Must stop on a parse failure, because the last child is fetched by count minus one and an
    // empty document would give index -1.
    ASSERT_EQ(0, document.ParseText(first.c_str(), nullptr));
    T copy, fresh;
    // The parsed document is a level above the element that was written, so the copy is given the
    // document's last child and not the document itself.
    EXPECT_EQ(0, copy.ReadXML(nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1)));
    // Compares text with text, so a parameter that WriteXML left out would go unnoticed here; the
    // loop below catches that by looking for each name.
    EXPECT_EQ(first, Written(copy));
    const std::wstring plain = Written(fresh);
    // Every parameter's line differs from the default one.
    for (int i = 0; i < changed.GetParameterCount(); ++i)
    {
        // The leading bracket and the trailing attribute name pin the match to one whole tag:
        // "leaf_shape" does not hit "top_leaf_shape", and "branch_angle" does not hit
        // "branch_angle_random".
        const std::wstring key = std::wstring(L"<") + changed.GetParameterName(i) + L" value=";
        const size_t a = first.find(key), b = plain.find(key);
        // Both positions are checked before use, since substr throws when it starts at npos. This
        // also demands that the controller writes all its parameters, which the thunder generator
        // does not do.
        ASSERT_NE(std::wstring::npos, a) << i;
        ASSERT_NE(std::wstring::npos, b) << i;
        // The compared piece runs from the tag's start up to the next closing bracket, found by
        // searching on from that start. Equal pieces mean the test set the default value, which
        // would prove nothing about reading it back.
        EXPECT_NE(first.substr(a, first.find(L'>', a) - a), plain.substr(b, plain.find(L'>', b) - b))
            << "parameter " << i << " kept its default";
    }
}

// Supplies a rotation for the matrix parameters. It has to differ from their default, or the last
// check of ExpectRoundTrip fails for that parameter.
K3DMatrix QuarterTurn()
{
    K3DMatrix r(1, 1, 1);
    r.RotateZ(1, 0);
    return r;
}

// Sets a parameter made of two reals, which has no setter of its own here and goes in as raw data.
// Two doubles of 8 bytes make 16, and the call must report all 16 as taken.
void SetPair(K3DSceneComposer::Controller &c, int nIndex, double x, double y)
{
    const double pair[2] = {x, y};
    EXPECT_EQ(16u, c.SetParameterData(nIndex, pair, 16));
}

} // namespace

// Uses controllers that stand alone, attached to no item and no composition, so lists that depend
// on a scene come back empty. Where a default matters, it is read from an object that no setter
// has touched yet.
TEST(GeneratorTables, TablesOptionsAndGroups)
{
    K3DStandardMeshController standard;
    ExpectRows(standard, kStandardRows);
    EXPECT_EQ((std::vector<std::wstring>{L"plane", L"cylinder", L"sphere", L"torus", L"parabola"}),
              Options(standard, 0));
    EXPECT_EQ(std::wstring(L"形状"), Text(standard.GetParameterGroupName(0)));
    // This controller has one group, and a number other than 0 still answers the same name. The
    // thunder controller further down answers by number and gives null past its last group.
    EXPECT_EQ(std::wstring(L"形状"), Text(standard.GetParameterGroupName(3)));
    EXPECT_EQ(std::wstring(L"simple_mesh_builder"), Text(standard.GetTypeId()));
    // Outside a composition the image list is answered empty.
    EXPECT_EQ(std::vector<std::wstring>{}, Options(standard, 12));
    // The single entry "(false)" stands for a parameter that has no option list, as opposed to the
    // atlas above, which has a list without entries.
    EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(standard, 1));

    K3DPolyhedronMeshController polyhedron;
    ExpectRows(polyhedron, kPolyhedronRows);
    EXPECT_EQ((std::vector<std::wstring>{L"triangle", L"squeare", L"pentagon", L"hexagon", L"star", L"tetrahedron",
                                         L"hexahedron", L"octahedron", L"dodecahedron", L"icosahedron",
                                         L"truncated_icosahedron", L"icosahedron_x4", L"truncated_icosahedron_x4"}),
              Options(polyhedron, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"orthogonal", L"cube"}), Options(polyhedron, 1));
    EXPECT_EQ((std::vector<std::wstring>{L"no", L"flat", L"curved", L"cut_off"}), Options(polyhedron, 9));
    EXPECT_EQ(std::vector<std::wstring>{}, Options(polyhedron, 6));
    EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(polyhedron, 2));
    EXPECT_EQ(std::wstring(L"多角形・多面体"), Text(polyhedron.GetParameterGroupName(1)));
    EXPECT_EQ(std::wstring(L"polyhedron"), Text(polyhedron.GetTypeId()));
    // The square keeps its spelling.
    polyhedron.SetParameterString(0, L"squeare");
    EXPECT_EQ(std::wstring(L"squeare"), Text(polyhedron.GetParameterString(0)));
    // Whichever spelling is set, the getter must go on answering the one in the option table,
    // because that is the text a document holds.
    polyhedron.SetParameterString(0, L"square");
    EXPECT_EQ(std::wstring(L"squeare"), Text(polyhedron.GetParameterString(0)));

    K3DModelRefMeshController reference;
    ExpectRows(reference, kModelRefRows);
    EXPECT_EQ(std::wstring(L"ref_model_mesh"), Text(reference.GetTypeId()));
    // The model and mesh names do have option lists, empty here without a composition; the integer
    // at index 2 has none and answers "(false)".
    EXPECT_EQ(std::vector<std::wstring>{}, Options(reference, 0));
    EXPECT_EQ(std::vector<std::wstring>{}, Options(reference, 1));
    EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(reference, 2));

    K3DCascadePlaneMeshController cascade;
    ExpectRows(cascade, kCascadeRows);
    EXPECT_EQ(std::wstring(L"cascade_plane_mesh"), Text(cascade.GetTypeId()));

    K3DThunderMeshController thunder;
    ExpectRows(thunder, kThunderRows);
    EXPECT_EQ(std::wstring(L"thunder_mesh"), Text(thunder.GetTypeId()));
    EXPECT_EQ((std::vector<std::wstring>{L"sphere", L"sphere_v", L"sphere_h", L"ring", L"radial", L"curve"}),
              Options(thunder, 0));
    EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(thunder, 4));
    // The argument is a group number, not a parameter index. The rows' flags run in four blocks,
    // 0x0000, 0x1000, 0x2000 and 0x3000, in the order of these four names; number 4 is past the
    // end and answers null.
    const wchar_t *thunderGroups[] = {L"稲妻生成", L"稲妻形状", L"稲妻表示", L"稲妻色", L"(null)"};
    for (int g = 0; g < 5; ++g)
        EXPECT_EQ(std::wstring(thunderGroups[g]), Text(thunder.GetParameterGroupName(g))) << g;
    // Masked to the one bit, so other flags may change without touching this check.
    EXPECT_EQ(0x20u, thunder.GetFlags() & 0x20u) << "the output changes at every step";
    // The curve is enabled only for the curve shape, the radius for the
    // others; an unknown shape name changes nothing.
    EXPECT_FALSE(thunder.IsParameterEnabled(4));
    // A new controller starts with a shape other than the curve, so the radius is enabled before
    // any setter runs.
    EXPECT_TRUE(thunder.IsParameterEnabled(5));
    thunder.SetParameterString(0, L"curve");
    EXPECT_TRUE(thunder.IsParameterEnabled(4));
    EXPECT_FALSE(thunder.IsParameterEnabled(5));
    // The listed name is "ring" in lower case. Names are matched with their case, so this is an
    // unknown one and the curve set before stays.
    thunder.SetParameterString(0, L"Ring");
    EXPECT_EQ(std::wstring(L"curve"), Text(thunder.GetParameterString(0)));
    // Defaults: the colour entries, the levels and the alphas.
    K3DThunderMeshController fresh;
    // In pairs of multiply and add colour from the centre outwards. The multiply colours are all
    // white, while the add colours go from white over yellow and red to black.
    const double colours[8][3] = {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 0},
                                  {255, 255, 255}, {255, 0, 0},     {255, 255, 255}, {0, 0, 0}};
    // The skipped numbers 26, 29, 30, 33 and 34 are the alphas and division positions between the
    // colours, which are checked as reals below.
    const int colourIndices[8] = {24, 25, 27, 28, 31, 32, 35, 36};
    for (int i = 0; i < 8; ++i)
    {
        K3DVector v;
        fresh.GetParameterVector(v, colourIndices[i]);
        EXPECT_EQ(colours[i][0], v.x) << i;
        EXPECT_EQ(colours[i][1], v.y) << i;
        EXPECT_EQ(colours[i][2], v.z) << i;
    }
    // Pairs of parameter index and default, covering all type 6 rows of the table.
    const double reals[][2] = {{1, 1.0},  {5, 1.0},  {7, 1.0},  {8, 0.5},  {9, 0.2},   {10, 1.0}, {11, 0.2}, {12, 0.3},
                               {13, 0.5}, {14, 1.5}, {15, 1.0}, {16, 1.0}, {17, 0.0},  {18, 0.2}, {19, 0.3}, {20, 0.5},
                               {21, 0.0}, {22, 1.0}, {23, 1.0}, {26, 1.0}, {29, 0.25}, {30, 1.0}, {33, 0.5}, {34, 0.0}};
    // Compared with a tolerance because decimals such as 0.2 are not exact in binary: held as a
    // float it is off by about 3e-9, which 1e-7 lets pass and an exact comparison would not.
    for (const auto &r : reals)
        EXPECT_NEAR(r[1], fresh.GetParameterReal((int)r[0]), 1e-7) << r[0];
    EXPECT_EQ(0, fresh.GetParameterInteger(2));
    EXPECT_EQ(30, fresh.GetParameterInteger(3));
    // An alpha is a byte: 0.5 keeps 128 / 255, below 0 gives 0, above 1 255;
    // a multiply colour keeps its alpha, an add colour is replaced whole.
    fresh.SetParameterReal(23, 0.5);
    // Half of 255 is 127.5, which is kept as 128, so the getter answers about 0.502 and not the
    // 0.5 that was set.
    EXPECT_EQ(128.0 / 255.0, fresh.GetParameterReal(23));
    fresh.SetParameterReal(26, -3);
    EXPECT_EQ(0.0, fresh.GetParameterReal(26));
    fresh.SetParameterReal(30, 7);
    EXPECT_EQ(1.0, fresh.GetParameterReal(30));
    // Done after the alpha was set to 128, so that a colour setter overwriting the alpha would be
    // seen in the next line. The blue of 300 is there to go past a byte: it must come back as 255,
    // not wrapped round to 44.
    fresh.SetParameterVector(24, K3DVector(10, 20, 300));
    EXPECT_EQ(128.0 / 255.0, fresh.GetParameterReal(23));
    K3DVector v;
    fresh.GetParameterVector(v, 24);
    EXPECT_EQ(255.0, v.z);

    K3DTreeMeshBuilderController tree;
    ExpectRows(tree, kTreeRows);
    // The id has three e's, and the next test finds the type record by the same spelling, so both
    // places have to change together.
    EXPECT_EQ(std::wstring(L"treee_mesh_builder"), Text(tree.GetTypeId()));
    EXPECT_EQ((std::vector<std::wstring>{L"plane", L"pyramid", L"both_pyramid"}), Options(tree, 19));
    EXPECT_EQ((std::vector<std::wstring>{L"plane", L"pyramid", L"both_pyramid"}), Options(tree, 20));
    EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(tree, 0));
    EXPECT_EQ(std::wstring(L"木生成"), Text(tree.GetParameterGroupName(0)));
    EXPECT_EQ(std::wstring(L"木生成"), Text(tree.GetParameterGroupName(3)));
    K3DVector base;
    tree.GetParameterVector(base, 8);
    EXPECT_EQ(128.0, base.x);
    // Pairs of index and default for all integer rows of the tree table.
    const int32_t integers[][2] = {{0, 1}, {12, 2}, {13, 12}, {14, 3}, {15, 2}, {23, 4}, {24, 2}};
    for (const auto &n : integers)
        EXPECT_EQ(n[1], tree.GetParameterInteger(n[0])) << n[0];
    // Pyramid is not the default, as the round-trip test confirms, so a setter that fell back to
    // the default on the unknown "cone" would be noticed.
    tree.SetParameterString(19, L"pyramid");
    tree.SetParameterString(19, L"cone");
    EXPECT_EQ(std::wstring(L"pyramid"), Text(tree.GetParameterString(19)));
}

// Checks two ways to a new controller: from the type word through the composition manager's
// record, and from the class name through KGLObject::NewObject. Both have to lead to the same
// runtime class.
TEST(GeneratorTables, TypeRecordsCreateTheControllers)
{
    K3DCompositionManager manager;
    const struct
    {
        const wchar_t *pwszWord;
        const NSLRuntimeClass *pClass;
    } cases[] = {
        {L"simple_mesh_builder", &K3DStandardMeshController::m_RuntimeClass},
        {L"polyhedron", &K3DPolyhedronMeshController::m_RuntimeClass},
        {L"ref_model_mesh", &K3DModelRefMeshController::m_RuntimeClass},
        {L"cascade_plane_mesh", &K3DCascadePlaneMeshController::m_RuntimeClass},
        {L"thunder_mesh", &K3DThunderMeshController::m_RuntimeClass},
        {L"treee_mesh_builder", &K3DTreeMeshBuilderController::m_RuntimeClass},
    };
    for (const auto &c : cases)
    {
        const K3DCompositionTypeRecord *pRecord = manager.FindType(K3DCompositionManager::kindController, c.pwszWord);
        // Has to stop the test on null, as the record is dereferenced in the next line.
        ASSERT_NE(nullptr, pRecord);
        // Compares the addresses of the class records, not their names, so a second record with
        // the same class name would not do.
        EXPECT_EQ(c.pClass, pRecord->m_pRuntimeClass);
        ASSERT_NE(nullptr, c.pClass->m_pfnCreateObject);
        // The caller owns the object and deletes it through the base pointer; the same variable is
        // then reused for the object made by name.
        NSLObject *pObject = c.pClass->m_pfnCreateObject();
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(&K3DMeshBufferItemController::m_RuntimeClass));
        delete pObject;
        // The registration table registers the class under its name.
        const std::string name = c.pClass->m_pszClassName;
        // Widens the class name character by character, which is enough for plain ASCII names.
        pObject = KGLObject::NewObject(std::wstring(name.begin(), name.end()).c_str());
        ASSERT_NE(nullptr, pObject) << name;
        EXPECT_TRUE(pObject->IsKindOf(c.pClass));
        delete pObject;
    }
}

// Each block changes all parameters of one controller away from their defaults, since
// ExpectRoundTrip fails for one left alone. A parameter added to a table therefore needs a setter
// call here as well.
TEST(GeneratorTables, EveryParameterRoundTripsThroughTheDocument)
{
    {
        K3DStandardMeshController c;
        c.SetParameterString(0, L"torus");
        c.SetParameterBool(1, true);
        c.SetParameterVector(2, K3DVector(1, 2, 3));
        c.SetParameterMatrix(3, QuarterTurn());
        c.SetParameterVector(4, K3DVector(2, 3, 4));
        c.SetParameterReal(5, 1.5);
        c.SetParameterInteger(6, 7);
        c.SetParameterInteger(7, 9);
        // Gives 80, 90, 100 and 110 degrees, which fit the ranges of these four rows; the tightest
        // upper bounds are 180.
        for (int i = 8; i <= 11; ++i)
            c.SetParameterReal(i, 10.0 * i);
        // The atlas outside a composition: the name is kept.
        c.SetParameterString(12, L"atlas");
        SetPair(c, 13, 2, 3);
        SetPair(c, 14, 0.5, 0.25);
        c.SetParameterVector(15, K3DVector(10, 20, 30));
        c.SetParameterVector(16, K3DVector(40, 50, 60));
        // Runs from 0.125 to 0.75 in steps of an eighth, different for each alpha and exact in
        // binary.
        for (int i = 17; i <= 22; ++i)
            c.SetParameterReal(i, 0.125 * (i - 16));
        ExpectRoundTrip(c);
    }
    {
        K3DPolyhedronMeshController c;
        c.SetParameterString(0, L"dodecahedron");
        c.SetParameterString(1, L"cube");
        c.SetParameterBool(2, true);
        c.SetParameterVector(3, K3DVector(1, 2, 3));
        c.SetParameterMatrix(4, QuarterTurn());
        c.SetParameterVector(5, K3DVector(2, 3, 4));
        c.SetParameterString(6, L"atlas");
        SetPair(c, 7, 0.5, 0.75);
        SetPair(c, 8, 2, 4);
        c.SetParameterString(9, L"curved");
        c.SetParameterReal(10, 0.25);
        c.SetParameterReal(11, 1.5);
        c.SetParameterReal(12, -0.5);
        c.SetParameterInteger(13, 3);
        ExpectRoundTrip(c);
    }
    {
        K3DModelRefMeshController c;
        // No composition is present to look these names up in; they still have to be kept and
        // written.
        c.SetParameterString(0, L"model");
        c.SetParameterString(1, L"group");
        c.SetParameterInteger(2, 2);
        c.SetParameterMatrix(3, QuarterTurn());
        c.SetParameterVector(4, K3DVector(2, 3, 4));
        c.SetParameterVector(5, K3DVector(1, 2, 3));
        ExpectRoundTrip(c);
    }
    {
        K3DCascadePlaneMeshController c;
        c.SetParameterVector(0, K3DVector(1, 2, 3));
        c.SetParameterReal(1, 2.5);
        c.SetParameterInteger(2, 6);
        c.SetParameterInteger(3, 2);
        ExpectRoundTrip(c);
    }
    // The thunder generator twice: the curve is written only with the curve
    // shape, the radius only without it.
    for (const wchar_t *pwszShape : {L"ring", L"curve"})
    {
        K3DThunderMeshController c;
        c.SetParameterString(0, pwszShape);
        c.SetParameterReal(1, 7.5);
        c.SetParameterInteger(2, 3);
        c.SetParameterInteger(3, 12);
        K3DPathNodeBlock::Node nodes[2];
        K3DPathCurvePoint::Fill(nodes[0], K3DFloatVector(0, 0, 0), K3DFloatVector(-1, 0, 0), K3DFloatVector(1, 0, 0));
        K3DPathCurvePoint::Fill(nodes[1], K3DFloatVector(4, 1, 0), K3DFloatVector(3, 1, 0), K3DFloatVector(5, 1, 0));
        ASSERT_EQ(0, c.GetCurve().SetNodes(2, nodes));
        // Hands the curve's text back to the controller that produced it, so the string setter has
        // to accept what the getter gives before the document is involved.
        c.SetParameterString(4, c.GetParameterString(4));
        c.SetParameterReal(5, 2.5);
        c.SetParameterMatrix(6, QuarterTurn());
        // The reals run from about 0.234 at index 7 to 0.656 at 34, inside the range of every row
        // set here, and are exact in binary as multiples of 1/64.
        for (int i = 7; i <= 36; ++i)
        {
            // The colour indices from the default check above. The largest component is 3 * 36 =
            // 108, so none is clipped at 255.
            if (i == 24 || i == 25 || i == 27 || i == 28 || i == 31 || i == 32 || i == 35 || i == 36)
                c.SetParameterVector(i, K3DVector(i, 2 * i, 3 * i));
            else
                c.SetParameterReal(i, 0.125 + i / 64.0);
        }
        // ExpectRoundTrip cannot serve here, as it demands a tag for every parameter while this
        // controller leaves out either the curve or the radius. Its steps are repeated without
        // that demand.
        const std::wstring first = Written(c);
        EXPECT_EQ(std::wstring(pwszShape) == L"curve", first.find(L"<gen_curve") != std::wstring::npos);
        EXPECT_EQ(std::wstring(pwszShape) != L"curve", first.find(L"<gen_radius") != std::wstring::npos);
        KSystem::KXMLDocument document;
        ASSERT_EQ(0, document.ParseText(first.c_str(), nullptr));
        K3DThunderMeshController copy;
        EXPECT_EQ(0, copy.ReadXML(nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1)));
        EXPECT_EQ(first, Written(copy));
        // With the ring shape the source still holds its two nodes, but they are not written, so
        // the copy's curve stays empty.
        EXPECT_EQ(std::wstring(pwszShape) == L"curve" ? 2u : 0u, copy.GetCurve().GetCount());
        // Starts at 7 because the radius at 5 does not survive with the curve shape. It compares
        // the two getters and not the values set, since the alphas are rounded to bytes on the way
        // in.
        for (int i = 7; i <= 36; ++i)
            EXPECT_NEAR(c.GetParameterReal(i), copy.GetParameterReal(i), 1e-6) << i;
    }
    {
        K3DTreeMeshBuilderController c;
        c.SetParameterInteger(0, 77);
        c.SetParameterBool(1, true);
        // Gives 0.15625 at index 2 up to 1.71875 at 27, exact in binary and inside each row's
        // range; leaf_thickness at 3, with the lowest upper bound of 0.5, gets 0.21875.
        for (int i : {2, 3, 4, 5, 6, 7, 9, 10, 11, 16, 17, 18, 21, 22, 25, 26, 27})
            c.SetParameterReal(i, 0.0625 * i + 0.03125);
        c.SetParameterVector(8, K3DVector(10, 20, 30));
        // Index plus one misses all the defaults checked earlier: index 13 gets 14 where the
        // default is 12, and 24 gets 25 where it is 2.
        for (int i : {12, 13, 14, 15, 23, 24})
            c.SetParameterInteger(i, i + 1);
        c.SetParameterString(19, L"pyramid");
        c.SetParameterString(20, L"both_pyramid");
        ExpectRoundTrip(c);
    }
}

// Runs four generators together on one item, checking that they add to a shared buffer instead of
// replacing each other's vertices, and that a second rebuild starts afresh.
TEST(GeneratorTables, GeneratorsRunInTheItemsRebuild)
{
    // A 'dynamic' item with two slots: the sphere, the cube and the plane go
    // to its first buffer, the model copy to its second.
    Scene scene;
    ModelFixture model;
    model.AddMesh(3, {0, 1, 2}, true, true, 0);
    model.Group(L"g", 0, 1);
    scene.AddModel(L"m", model.pModel);
    model.bHanded = true;
    K3DMeshBufferItemSerializer &item = *scene.pItem;
    item.SetParameterString(K3DMeshBufferItemSerializer::paramDynamicMesh, L"dynamic");
    // Provides the second slot, without which the reference controller's target buffer 1 would not
    // exist.
    item.SetParameterInteger(K3DMeshBufferItemSerializer::paramMaterialCount, 2);
    scene.Attach(new K3DStandardMeshController);
    scene.Attach(new K3DPolyhedronMeshController);
    scene.Attach(new K3DCascadePlaneMeshController);
    // The pointer is kept because the parameters are set after attaching, when the scene already
    // holds the model "m" that the first one names.
    K3DModelRefMeshController *pRef = scene.Attach(new K3DModelRefMeshController);
    pRef->SetParameterString(0, L"m");
    pRef->SetParameterString(1, L"g");
    pRef->SetParameterInteger(2, 1);
    // The second pass must give the same counts: if the rebuild did not empty the buffers first,
    // 408 vertices would become 816.
    for (int f = 0; f < 2; ++f)
    {
        item.PrepareFrame(nullptr);
        item.OnPostUpdate(nullptr, 2);
        item.OnPostUpdate(nullptr, 3);
        // The terms follow the order of attaching: 289 from the sphere, 6 faces of 5 vertices from
        // the cube and 89 from the plane, 408 together.
        EXPECT_EQ(289u + 6 * 5 + 89, item.GetBuffer(0)->CountOfTotalVertices());
        // The one triangle of the fixture's mesh, which shows that the copy went to the second
        // buffer and that the other generators stayed out of it.
        EXPECT_EQ(3u, item.GetBuffer(1)->CountOfTotalVertices());
    }
}
