// The parameter tables of the four generator controllers against tables
// transcribed once (names, labels, types, flags, ranges, descriptions,
// option lists, group names), their type records, and each controller's
// document element with every parameter changed read back into a new one.
#include <gtest/gtest.h>

#include "common/kovara/ksys_xml_document.h"
#include "support/generator_fixtures.h"
#include "threed/procedural/k3d_cascade_plane_mesh_controller.h"
#include "threed/procedural/k3d_model_ref_mesh_controller.h"
#include "threed/procedural/k3d_polyhedron_mesh_controller.h"
#include "threed/procedural/k3d_standard_mesh_controller.h"

#include <string>
#include <vector>

using namespace KovaraGL;
using namespace generator_test;

namespace {

struct Row
{
    const wchar_t *pwszName;
    const wchar_t *pwszLabel;
    int nType;
    uint32_t nFlags;
    double rMin, rMax;
    const wchar_t *pwszDescription;
};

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

std::wstring Text(const wchar_t *p)
{
    return p != nullptr ? std::wstring(p) : std::wstring(L"(null)");
}

template <size_t N> void ExpectRows(K3DSceneComposer::Controller &c, const Row (&rows)[N])
{
    ASSERT_EQ((int)N, c.GetParameterCount());
    for (size_t i = 0; i < N; ++i)
    {
        const Row &row = rows[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(std::wstring(row.pwszName), Text(c.GetParameterName((int)i)));
        EXPECT_EQ(std::wstring(row.pwszLabel), Text(c.GetParameterDisplayName((int)i)));
        EXPECT_EQ(Text(row.pwszDescription), Text(c.GetParameterDescription((int)i)));
        EXPECT_EQ(row.nType, c.GetParameterType((int)i));
        EXPECT_EQ(row.nFlags, c.GetParameterFlags((int)i));
        double rMin = 7, rMax = 7;
        c.GetParameterRange((int)i, rMin, rMax);
        EXPECT_EQ(row.rMin, rMin);
        EXPECT_EQ(row.rMax, rMax);
        EXPECT_EQ((int)i, c.FindParameter(row.pwszName));
    }
}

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
    ASSERT_EQ(0, document.ParseText(first.c_str(), nullptr));
    T copy, fresh;
    EXPECT_EQ(0, copy.ReadXML(nullptr, nullptr, document.GetChildAt(document.GetChildCount() - 1)));
    EXPECT_EQ(first, Written(copy));
    const std::wstring plain = Written(fresh);
    // Every parameter's line differs from the default one.
    for (int i = 0; i < changed.GetParameterCount(); ++i)
    {
        const std::wstring key = std::wstring(L"<") + changed.GetParameterName(i) + L" value=";
        const size_t a = first.find(key), b = plain.find(key);
        ASSERT_NE(std::wstring::npos, a) << i;
        ASSERT_NE(std::wstring::npos, b) << i;
        EXPECT_NE(first.substr(a, first.find(L'>', a) - a), plain.substr(b, plain.find(L'>', b) - b))
            << "parameter " << i << " kept its default";
    }
}

K3DMatrix QuarterTurn()
{
    K3DMatrix r(1, 1, 1);
    r.RotateZ(1, 0);
    return r;
}

void SetPair(K3DSceneComposer::Controller &c, int nIndex, double x, double y)
{
    const double pair[2] = {x, y};
    EXPECT_EQ(16u, c.SetParameterData(nIndex, pair, 16));
}

} // namespace

TEST(GeneratorTables, TablesOptionsAndGroups)
{
    K3DStandardMeshController standard;
    ExpectRows(standard, kStandardRows);
    EXPECT_EQ((std::vector<std::wstring>{L"plane", L"cylinder", L"sphere", L"torus", L"parabola"}),
              Options(standard, 0));
    EXPECT_EQ(std::wstring(L"形状"), Text(standard.GetParameterGroupName(0)));
    EXPECT_EQ(std::wstring(L"形状"), Text(standard.GetParameterGroupName(3)));
    EXPECT_EQ(std::wstring(L"simple_mesh_builder"), Text(standard.GetTypeId()));
    // Outside a composition the image list is answered empty.
    EXPECT_EQ(std::vector<std::wstring>{}, Options(standard, 12));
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
    polyhedron.SetParameterString(0, L"square");
    EXPECT_EQ(std::wstring(L"squeare"), Text(polyhedron.GetParameterString(0)));

    K3DModelRefMeshController reference;
    ExpectRows(reference, kModelRefRows);
    EXPECT_EQ(std::wstring(L"ref_model_mesh"), Text(reference.GetTypeId()));
    EXPECT_EQ(std::vector<std::wstring>{}, Options(reference, 0));
    EXPECT_EQ(std::vector<std::wstring>{}, Options(reference, 1));
    EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(reference, 2));

    K3DCascadePlaneMeshController cascade;
    ExpectRows(cascade, kCascadeRows);
    EXPECT_EQ(std::wstring(L"cascade_plane_mesh"), Text(cascade.GetTypeId()));
}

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
    };
    for (const auto &c : cases)
    {
        const K3DCompositionTypeRecord *pRecord = manager.FindType(K3DCompositionManager::kindController, c.pwszWord);
        ASSERT_NE(nullptr, pRecord);
        EXPECT_EQ(c.pClass, pRecord->m_pRuntimeClass);
        ASSERT_NE(nullptr, c.pClass->m_pfnCreateObject);
        NSLObject *pObject = c.pClass->m_pfnCreateObject();
        ASSERT_NE(nullptr, pObject);
        EXPECT_TRUE(pObject->IsKindOf(&K3DMeshBufferItemController::m_RuntimeClass));
        delete pObject;
    }
}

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
        for (int i = 8; i <= 11; ++i)
            c.SetParameterReal(i, 10.0 * i);
        // The atlas outside a composition: the name is kept.
        c.SetParameterString(12, L"atlas");
        SetPair(c, 13, 2, 3);
        SetPair(c, 14, 0.5, 0.25);
        c.SetParameterVector(15, K3DVector(10, 20, 30));
        c.SetParameterVector(16, K3DVector(40, 50, 60));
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
}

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
    item.SetParameterInteger(K3DMeshBufferItemSerializer::paramMaterialCount, 2);
    scene.Attach(new K3DStandardMeshController);
    scene.Attach(new K3DPolyhedronMeshController);
    scene.Attach(new K3DCascadePlaneMeshController);
    K3DModelRefMeshController *pRef = scene.Attach(new K3DModelRefMeshController);
    pRef->SetParameterString(0, L"m");
    pRef->SetParameterString(1, L"g");
    pRef->SetParameterInteger(2, 1);
    for (int f = 0; f < 2; ++f)
    {
        item.PrepareFrame(nullptr);
        item.OnPostUpdate(nullptr, 2);
        item.OnPostUpdate(nullptr, 3);
        EXPECT_EQ(289u + 6 * 5 + 89, item.GetBuffer(0)->CountOfTotalVertices());
        EXPECT_EQ(3u, item.GetBuffer(1)->CountOfTotalVertices());
    }
}
