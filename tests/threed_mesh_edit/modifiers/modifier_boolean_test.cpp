// The boolean engine and the boolean and baked modifiers: boxes against
// boxes with closed-form volumes and areas for the six operations, closed
// surfaces, reversed inner walls, holes, the patch names and flags, and
// the parameters and stored mesh.
#include "tests/threed_mesh_edit/modifiers/modifier_test_support.h"
#include "tests/threed_mesh_edit/support/mesh_edit_item_support.h"
#include "threed/mesh_edit/modifiers/k3d_boolean_mesh_controller.h"

#include <cmath>
#include <map>
#include <random>
#include <tuple>

using namespace KovaraGL;
using namespace modifier_test;

namespace {

struct Box
{
    float lo[3], hi[3];
    double Volume() const { return (double)(hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]); }
};

// A closed box of 8 points and 12 outward triangles in one patch.
Patch *AddBox(Editor &model, const Box &b, const wchar_t *pwszName = L"box", int32_t material = 0)
{
    Patch *p = model.CreatePatch();
    p->SetName(pwszName);
    p->SetMaterial(material);
    for (uint32_t i = 0; i < 8; ++i)
    {
        const K3DFloatVector v((i & 1) ? b.hi[0] : b.lo[0], (i & 2) ? b.hi[1] : b.lo[1], (i & 4) ? b.hi[2] : b.lo[2]);
        p->InsertExtraPoints(p->GetExtraPointCount(), &v, 1);
    }
    // Faces as quads (a, b, c, d) counter-clockwise seen from outside.
    const uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    uint32_t k = 0;
    for (const auto &q : quads)
    {
        const uint32_t t1[3] = {q[0], q[1], q[2]}, t2[3] = {q[0], q[2], q[3]};
        p->InsertExtraTriangle(k++, 1, t1);
        p->InsertExtraTriangle(k++, 1, t2);
    }
    model.AddPatch(p);
    return p;
}

struct Triangle
{
    K3DFloatVector a, b, c;
};

// The drawn triangles of the patches whose names start with the prefix
// (all patches for an empty prefix), reversed ones turned back as drawn.
std::vector<Triangle> Triangles(const Editor &model, const std::wstring &prefix = L"")
{
    std::vector<Triangle> out;
    for (uint32_t i = 0; i < model.GetPatchCount(); ++i)
    {
        const Patch *p = model.GetPatchAt(i);
        const std::wstring name(p->GetName().GetBuffer() != nullptr ? p->GetName().GetBuffer() : L"",
                                p->GetName().GetLength());
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        for (uint32_t k = 0; k < p->GetExtraTriangleCount(); ++k)
        {
            uint32_t c[3];
            p->GetExtraTriangle(k, c);
            const uint8_t f = p->GetFaceByte(p->GetGridPointCount() + k);
            if (f == 0)
                continue;
            Triangle t{p->GetPosition(c[0]), p->GetPosition(c[1]), p->GetPosition(c[2])};
            if (f != 1)
                std::swap(t.b, t.c);
            out.push_back(t);
        }
    }
    return out;
}

K3DFloatVector Cross(const K3DFloatVector &a, const K3DFloatVector &b)
{
    return K3DFloatVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

double Volume(const std::vector<Triangle> &triangles)
{
    double v = 0;
    for (const Triangle &t : triangles)
        v += (double)t.a.InnerProduct(Cross(t.b, t.c)) / 6.0;
    return v;
}

double Area(const std::vector<Triangle> &triangles)
{
    double a = 0;
    for (const Triangle &t : triangles)
    {
        const K3DFloatVector n = Cross(t.b - t.a, t.c - t.a);
        a += 0.5 * std::sqrt((double)n.InnerProduct(n));
    }
    return a;
}

// After joining points within 1e-6 (by rounding), every undirected edge of
// a triangle with area is used by exactly one triangle in each direction.
bool IsClosed(const std::vector<Triangle> &triangles)
{
    auto key = [](const K3DFloatVector &v) {
        return std::make_tuple(std::lround(v.x * 1e5), std::lround(v.y * 1e5), std::lround(v.z * 1e5));
    };
    typedef decltype(key(K3DFloatVector())) Key;
    std::map<std::pair<Key, Key>, int> edges;
    for (const Triangle &t : triangles)
    {
        const Key k[3] = {key(t.a), key(t.b), key(t.c)};
        if (k[0] == k[1] || k[1] == k[2] || k[0] == k[2])
            continue;
        for (int i = 0; i < 3; ++i)
            ++edges[std::make_pair(k[i], k[(i + 1) % 3])];
    }
    for (const auto &e : edges)
    {
        const auto back = edges.find(std::make_pair(e.first.second, e.first.first));
        if (e.second != 1 || back == edges.end() || back->second != 1)
            return false;
    }
    return true;
}

// An item with the boolean modifier, the target in the item's model and the
// tool in the modifier's; Run applies it to a working copy.
struct Bench
{
    Bench(const Box &target, const Box &tool, const wchar_t *pwszOperation)
    {
        pItem = stage.AddItem(L"mesh");
        AddBox(*pItem->GetMeshEditor(), target);
        pBoolean = new K3DBooleanMeshController;
        pItem->AddController(pBoolean);
        AddBox(pBoolean->GetMeshObject(), tool, L"tool");
        pBoolean->SetParameterString(1, pwszOperation);
    }
    Editor &Run()
    {
        working.CopyFrom(*pItem->GetMeshEditor());
        EXPECT_EQ(&working, pBoolean->ModifyMeshEditor(&working, pItem->GetMeshEditor()));
        return working;
    }
    std::vector<std::wstring> Names() const
    {
        std::vector<std::wstring> names;
        for (uint32_t i = 0; i < working.GetPatchCount(); ++i)
            names.push_back(working.GetPatchAt(i)->GetName().GetBuffer());
        return names;
    }
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem;
    K3DBooleanMeshController *pBoolean;
    Editor working;
};

struct BoxCase
{
    const char *what;
    Box tool;
    double andVolume;
    // The area of the target's surface inside the tool.
    double targetInside;
};

const Box kTarget{{0, 0, 0}, {2, 2, 2}};

class BooleanBoxes : public ::testing::TestWithParam<BoxCase>
{};

} // namespace

TEST_P(BooleanBoxes, VolumesAndAreasMatchTheClosedForms)
{
    const BoxCase &c = GetParam();
    const double orVolume = kTarget.Volume() + c.tool.Volume() - c.andVolume;
    const double gougeVolume = kTarget.Volume() - c.andVolume;
    const double targetArea = 24.0;
    struct Expect
    {
        const wchar_t *op;
        double volume;
        bool closed;
    };
    for (const Expect &e :
         {Expect{L"and", c.andVolume, true}, Expect{L"or", orVolume, true}, Expect{L"gouge_out", gougeVolume, true}})
    {
        Bench bench(kTarget, c.tool, e.op);
        const std::vector<Triangle> all = Triangles(bench.Run());
        EXPECT_NEAR(e.volume, Volume(all), 1e-5 * std::fmax(1.0, e.volume)) << c.what << " " << (const char *)nullptr;
        if (e.volume > 0)
            EXPECT_TRUE(IsClosed(all)) << c.what;
        else
            EXPECT_TRUE(all.empty()) << c.what;
    }
    for (const wchar_t *op : {L"cut", L"cut_out", L"material"})
    {
        Bench bench(kTarget, c.tool, op);
        Editor &out = bench.Run();
        const double outside = Area(Triangles(out, L"bool_dst0"));
        const double inside = Area(Triangles(out, L"bool_dst2"));
        if (std::wstring(op) == L"cut")
            EXPECT_NEAR(targetArea - c.targetInside, outside, 1e-5 * targetArea) << c.what;
        else if (std::wstring(op) == L"cut_out")
            EXPECT_NEAR(c.targetInside, outside, 1e-5 * targetArea) << c.what;
        else
        {
            EXPECT_NEAR(targetArea - c.targetInside, outside, 1e-5 * targetArea) << c.what;
            EXPECT_NEAR(c.targetInside, inside, 1e-5 * targetArea) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BooleanBoxes,
    ::testing::Values(
        // Through the face x = 2.
        BoxCase{"one face", {{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, 1.0 * 0.9 * 0.9, 0.9 * 0.9},
        // Through the faces x = 0 and x = 2.
        BoxCase{"two faces", {{-1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, 2.0 * 0.9 * 0.9, 2 * 0.9 * 0.9},
        // Over the corner (2, 2, 2).
        BoxCase{"corner", {{1.1f, 1.3f, 1.2f}, {3, 3.1f, 3.2f}}, 0.9 * 0.7 * 0.8, 0.9 * 0.7 + 0.7 * 0.8 + 0.9 * 0.8},
        BoxCase{"inside", {{0.5f, 0.6f, 0.7f}, {1.5f, 1.4f, 1.3f}}, 1.0 * 0.8 * 0.6, 0.0},
        BoxCase{"far apart", {{10, 10, 10}, {11, 11, 11}}, 0.0, 0.0}));

// "gouge_out" turns the tool's inner walls round: their normals point into
// the tool and their vertex normals are negated.
TEST(BooleanMeshModifier, GougedWallsAreReversed)
{
    Bench bench(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"gouge_out");
    Editor &out = bench.Run();
    const std::vector<Triangle> walls = Triangles(out, L"bool_src");
    ASSERT_FALSE(walls.empty());
    const K3DFloatVector centre(2, 0.85f, 1.15f);
    for (const Triangle &t : walls)
    {
        const K3DFloatVector n = Cross(t.b - t.a, t.c - t.a);
        const K3DFloatVector m((t.a.x + t.b.x + t.c.x) / 3, (t.a.y + t.b.y + t.c.y) / 3, (t.a.z + t.b.z + t.c.z) / 3);
        EXPECT_GT(n.InnerProduct(centre - m), 0) << m.x << " " << m.y << " " << m.z;
    }
    // The tool's face x = 1 inside the target keeps normal −X turned to +X.
    const Patch *pSource = out.GetPatchAt(out.GetPatchCount() - 1);
    bool bSeen = false;
    for (uint32_t i = 0; i < pSource->GetPointCount(); ++i)
        if (pSource->GetPosition(i).x == 1.0f && pSource->GetNormal(i).x > 0.5f)
            bSeen = true;
    EXPECT_TRUE(bSeen);
}

// A thin tool poking through the middle of one large triangle: the loop is
// a hole of the target's triangle and the cut surface stays whole around it.
TEST(BooleanMeshModifier, LoopInsideOneTriangleBecomesAHole)
{
    const Box tool{{1.5f, 0.55f, 0.2f}, {2.5f, 0.65f, 0.3f}};
    Bench bench(kTarget, tool, L"cut");
    const double area = Area(Triangles(bench.Run(), L"bool_dst"));
    EXPECT_NEAR(24.0 - 0.1 * 0.1, area, 1e-5 * 24);
    Bench inside(kTarget, tool, L"cut_out");
    EXPECT_NEAR(0.1 * 0.1, Area(Triangles(inside.Run(), L"bool_dst")), 1e-6);
}

// Two thin tools piercing one triangle: both loops are holes.
TEST(BooleanMeshModifier, TwoLoopsInOneTriangleAreBothHoles)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    AddBox(*pItem->GetMeshEditor(), kTarget);
    K3DBooleanMeshController *pBoolean = new K3DBooleanMeshController;
    pItem->AddController(pBoolean);
    AddBox(pBoolean->GetMeshObject(), Box{{1.5f, 0.55f, 0.2f}, {2.5f, 0.65f, 0.3f}}, L"a");
    AddBox(pBoolean->GetMeshObject(), Box{{1.5f, 1.1f, 0.25f}, {2.5f, 1.2f, 0.35f}}, L"b");
    pBoolean->SetParameterString(1, L"cut");
    Editor working;
    working.CopyFrom(*pItem->GetMeshEditor());
    pBoolean->ModifyMeshEditor(&working, pItem->GetMeshEditor());
    EXPECT_NEAR(24.0 - 2 * 0.01, Area(Triangles(working, L"bool_dst")), 1e-5 * 24);
}

// Operation table through the modifier: names, slots and flags.
TEST(BooleanMeshModifier, NothingAppendsTheToolAndNamesFollowSlots)
{
    Bench nothing(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"nothing");
    nothing.Run();
    EXPECT_EQ((std::vector<std::wstring>{L"box", L"tool"}), nothing.Names());

    // A target in slots 0 and 2: bool_dst0 and bool_dst2; the tool gives none.
    Bench cut(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"cut");
    AddBox(*cut.pItem->GetMeshEditor(), Box{{0, 5, 0}, {1, 6, 1}}, L"other", 2);
    cut.Run();
    EXPECT_EQ((std::vector<std::wstring>{L"bool_dst0", L"bool_dst2"}), cut.Names());
    EXPECT_EQ(2, cut.working.GetPatchAt(1)->GetMaterial());
    EXPECT_NE(0u, cut.working.GetPatchAt(0)->GetFlags() & Patch::flagNormalsFixed);

    // An excluded target patch survives, untouched.
    Bench kept(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"cut");
    AddBox(*kept.pItem->GetMeshEditor(), Box{{0, 5, 0}, {1, 6, 1}}, L"wall")->ModifyFlags(Patch::flagExcluded, 0);
    kept.Run();
    EXPECT_EQ((std::vector<std::wstring>{L"wall", L"bool_dst0"}), kept.Names());

    // "material" with "each_operation": outside, inside in the replacement
    // slot, hit-test pieces.
    Bench material(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"material");
    material.pItem->GetMeshEditor()->GetPatchAt(0)->ModifyFlags(Patch::flagCollider, 0);
    material.pBoolean->SetParameterBool(2, true);
    material.pBoolean->SetParameterInteger(3, 2);
    material.Run();
    EXPECT_EQ((std::vector<std::wstring>{L"bool_dst0", L"bool_col_dst0", L"bool_dst20", L"bool_col_src0"}),
              material.Names());
    EXPECT_EQ(2, material.working.GetPatchAt(2)->GetMaterial());
    EXPECT_EQ(12u | Patch::flagNormalsFixed, material.working.GetPatchAt(1)->GetFlags());

    // "gouge_out" with "each_operation": the walls twice.
    Bench gouge(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"gouge_out");
    gouge.pBoolean->SetParameterBool(2, true);
    gouge.Run();
    const std::vector<std::wstring> names = gouge.Names();
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ(L"bool_src0", names[1]);
    EXPECT_EQ(L"bool_col_src0", names[2]);
    EXPECT_EQ(12u | Patch::flagNormalsFixed, gouge.working.GetPatchAt(2)->GetFlags());

    // A build record asking for points passes the target through.
    Bench points(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"cut");
    K3DMeshEditor::MeshParam &param = points.pItem->GetEditorObject().GetMeshParam();
    param.flags |= K3DMeshEditor::MeshParam::flagPrimitiveType;
    param.primitiveType = 0;
    points.Run();
    EXPECT_EQ((std::vector<std::wstring>{L"box"}), points.Names());
    // Without an item nothing happens either.
    K3DBooleanMeshController alone;
    alone.SetParameterString(1, L"cut");
    Editor model;
    AddBox(model, kTarget);
    alone.ModifyMeshEditor(&model, nullptr);
    EXPECT_EQ(1u, model.GetPatchCount());
}

TEST(BooleanMeshModifier, ParameterTableAndDocument)
{
    K3DBooleanMeshController boolean;
    ExpectTable(boolean, {{L"mesh_editor", L"メッシュ", SC::typeData, 0x1, 0.0, 1.0},
                          {L"boolean_type", L"ブーリアン", SC::typeString, 0xd, 0.0, 1.0},
                          {L"each_operation", L"当たり判定別処理", SC::typeBool, 0x1, 0.0, 1.0},
                          {L"replace_material", L"置き換えマテリアル", SC::typeInteger, 0x1, 0.0, 1.0}});
    EXPECT_STREQ(L"boolean_mesh", boolean.GetTypeId());
    EXPECT_STREQ(L"ブーリアン", boolean.GetParameterGroupName(0));
    EXPECT_EQ((std::vector<std::wstring>{L"nothing", L"cut", L"cut_out", L"and", L"gouge_out", L"or", L"material"}),
              Options(boolean, 1));
    EXPECT_STREQ(L"nothing", boolean.GetParameterString(1));
    EXPECT_EQ(1, boolean.GetParameterInteger(3));
    boolean.SetParameterString(1, L"Cut");
    EXPECT_STREQ(L"nothing", boolean.GetParameterString(1));
    for (int32_t n : {-5, 0, 3, 4, 99})
    {
        boolean.SetParameterInteger(3, n);
        EXPECT_EQ(n < 0 ? 0 : (n > 3 ? 3 : n), boolean.GetParameterInteger(3)) << n;
    }
    EXPECT_TRUE(boolean.IsKindOf(&K3DMeshEditorInterface::m_RuntimeClass));
    EXPECT_EQ(static_cast<K3DMeshEditorInterface *>(&boolean),
              boolean.DynamicCast(&K3DMeshEditorInterface::m_RuntimeClass));

    AddBox(boolean.GetMeshObject(), kTarget);
    boolean.SetParameterString(1, L"gouge_out");
    boolean.SetParameterBool(2, true);
    boolean.SetParameterInteger(3, 2);
    K3DBooleanMeshController back;
    EXPECT_EQ(XmlText(boolean), ReadBack(boolean, back));
    EXPECT_STREQ(L"gouge_out", back.GetParameterString(1));
    EXPECT_TRUE(back.GetParameterBool(2));
    EXPECT_EQ(2, back.GetParameterInteger(3));
    ASSERT_EQ(1u, back.GetMeshObject().GetPatchCount());
    const std::vector<uint8_t> block = Block(boolean, 0);
    uint8_t header[16];
    ASSERT_EQ(16u, boolean.GetParameterData(header, 16, 0));
    EXPECT_EQ(528u, Word(header));
    EXPECT_EQ(block.size() - 16, Word(header + 8));

    K3DBakedMeshController baked;
    ExpectTable(baked, {{L"mesh_editor", L"メッシュ", SC::typeData, 0x1, 0.0, 1.0}});
    EXPECT_STREQ(L"baked_mesh", baked.GetTypeId());
    EXPECT_EQ(nullptr, baked.GetParameterGroupName(0));
    EXPECT_EQ(block.size(), baked.SetParameterData(0, block.data(), (uint32_t)block.size()));
    std::vector<uint8_t> broken(block.begin(), block.begin() + block.size() / 2);
    EXPECT_EQ(0u, baked.SetParameterData(0, broken.data(), (uint32_t)broken.size()));
    EXPECT_EQ(0u, baked.GetMeshObject().GetPatchCount());
}

// The baked modifier overwrites the arriving mesh, and the item's chain
// starts at the last enabled one.
TEST(BakedMeshModifier, OverwritesTheTargetAndStartsTheChain)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    AddBox(*pItem->GetMeshEditor(), kTarget);
    mesh_edit_item::ShiftModifier *pBefore = new mesh_edit_item::ShiftModifier(100);
    K3DBakedMeshController *pBaked = new K3DBakedMeshController;
    AddFlatGrid(pBaked->GetMeshObject(), 2, 2, L"frozen");
    mesh_edit_item::ShiftModifier *pAfter = new mesh_edit_item::ShiftModifier(1);
    pItem->AddController(pBefore);
    pItem->AddController(pBaked);
    pItem->AddController(pAfter);
    pItem->RebuildMesh(stage.scene.get());
    EXPECT_EQ(0, pBefore->calls);
    ASSERT_EQ(1, pAfter->calls);
    Editor model;
    AddBox(model, kTarget);
    pBaked->ModifyMeshEditor(&model, nullptr);
    ASSERT_EQ(1u, model.GetPatchCount());
    EXPECT_STREQ(L"frozen", model.GetPatchAt(0)->GetName().GetBuffer());
}

namespace {

uint32_t ChainCount(const K3DBooleanMeshEditor::MeshWorkBuffer &B, uint32_t t)
{
    uint32_t n = 0;
    for (const K3DBooleanMeshEditor::ChainHead *h = &B.m_triangleCuts[t]; h != nullptr; h = h->next)
        n += h->first != nullptr ? 1 : 0;
    return n;
}

// A work set of the model built as the modifier builds its target.
void Build(K3DBooleanMeshEditor &engine, Editor &model, K3DBooleanMeshEditor::MeshWorkSet &set, uint32_t filter = 4)
{
    const K3DMaterial *materials[4] = {nullptr, nullptr, nullptr, nullptr};
    K3DMeshEditor::MeshParam param;
    param.flags = K3DMeshEditor::MeshParam::edgeAllSmooth;
    engine.BuildWorkSet(model, set, param, filter, materials);
}

} // namespace

// Interior chain ends strictly nearer than the tolerance are joined; ends
// exactly at it stay apart.
TEST(BooleanMeshEngine, ChainsNearerThanTheToleranceJoin)
{
    for (float tol2 : {0.5f, 0.50001f})
    {
        K3DBooleanMeshEditor engine;
        Editor model;
        AddBox(model, kTarget);
        K3DBooleanMeshEditor::MeshWorkSet set;
        Build(engine, model, set);
        K3DBooleanMeshEditor::MeshWorkBuffer &O = *set.GetBuffer(0);
        K3DBooleanMeshEditor::EdgeRecord e1, e2;
        e1.triangles.Add(1);
        e2.triangles.Add(2);
        engine.AddFaceCutPoint(O, 0, K3DFloatVector(0, 0, 0), 0.1f, 0.1f, &O, 0, 1, &e1);
        engine.AddFaceCutPoint(O, 0, K3DFloatVector(0.5f, 0, 0), 0.2f, 0.1f, &O, 2, 3, &e2);
        ASSERT_EQ(2u, ChainCount(O, 0));
        engine.JoinCutChains(O, 0, tol2);
        EXPECT_EQ(tol2 > 0.5f ? 1u : 2u, ChainCount(O, 0)) << tol2;
        EXPECT_EQ(2u, K3DBooleanMeshEditor::CountCutPoints(O, 0));
    }
}

// An edge shared by three triangles keeps all three, and a tool crossing
// it leaves cut points on each of them.
TEST(BooleanMeshEngine, NonManifoldEdgesCutEveryTriangle)
{
    Editor target;
    Patch *p = target.CreatePatch();
    const K3DFloatVector points[5] = {{0, 0, 0}, {0, 0, 2}, {1, 0, 1}, {-1, 0.2f, 1}, {0.1f, 1, 1}};
    p->InsertExtraPoints(0, points, 5);
    for (uint32_t k = 0; k < 3; ++k)
    {
        const uint32_t corners[3] = {0, 1, 2 + k};
        p->InsertExtraTriangle(k, 1, corners);
    }
    target.AddPatch(p);
    Editor tool;
    AddBox(tool, Box{{-0.5f, -0.5f, 0.8f}, {0.5f, 0.5f, 1.2f}});
    K3DBooleanMeshEditor engine;
    K3DBooleanMeshEditor::MeshWorkSet dst, src;
    Build(engine, target, dst);
    Build(engine, tool, src, 0);
    const K3DBooleanMeshEditor::MeshWorkBuffer &B = *dst.GetBuffer(0);
    ASSERT_EQ(3u, B.GetTriangleCount());
    const K3DBooleanMeshEditor::EdgeRecord *pEdge = B.FindEdge(0, 1);
    ASSERT_NE(nullptr, pEdge);
    EXPECT_EQ(3u, pEdge->triangles.GetLength());
    engine.IntersectMeshes(dst, src);
    for (uint32_t t = 0; t < 3; ++t)
        EXPECT_LE(2u, K3DBooleanMeshEditor::CountCutPoints(B, t)) << t;
}

// Far apart every vertex is classified by the rays (outside); a triangle
// whose corners are all unclassified is kept by either side.
TEST(BooleanMeshEngine, FarApartEverythingIsClassifiedByRays)
{
    Editor target, tool;
    AddBox(target, kTarget);
    AddBox(tool, Box{{10, 10, 10}, {11, 11, 11}});
    K3DBooleanMeshEditor engine;
    K3DBooleanMeshEditor::MeshWorkSet dst, src;
    Build(engine, target, dst);
    Build(engine, tool, src, 0);
    engine.IntersectMeshes(dst, src);
    const K3DBooleanMeshEditor::MeshWorkBuffer &B = *dst.GetBuffer(0);
    for (uint32_t i = 0; i < B.GetVertexCount(); ++i)
        EXPECT_EQ(1, B.m_vertexSide[i]) << i;
    // Unclassified corners sum to 0 and are kept by both sides.
    K3DBooleanMeshEditor::MeshWorkSet plain;
    Build(engine, target, plain);
    engine.SelectTriangles(plain, -1, false);
    EXPECT_EQ(36u, plain.GetBuffer(0)->GetIndexCount());
}

namespace {

struct Vec3
{
    double x, y, z;
};

Vec3 Sub(const Vec3 &a, const Vec3 &b)
{
    return Vec3{a.x - b.x, a.y - b.y, a.z - b.z};
}

double Dot(const Vec3 &a, const Vec3 &b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vec3 Cross3(const Vec3 &a, const Vec3 &b)
{
    return Vec3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A box turned by a rotation: its corners (bit k of the index picks the
// high end of axis k, as AddBox numbers them) rounded to float as the
// patches store them, and its faces as outward planes.
struct TurnedBox
{
    Vec3 corner[8];
    // The faces of AddBox, counter-clockwise from outside.
    static constexpr uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                             {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    Vec3 Normal(int f) const
    {
        const Vec3 &a = corner[quads[f][0]], &b = corner[quads[f][1]], &c = corner[quads[f][2]];
        return Cross3(Sub(b, a), Sub(c, a));
    }
};

constexpr uint32_t TurnedBox::quads[6][4];

TurnedBox MakeTurnedBox(std::mt19937 &random, double spread)
{
    std::uniform_real_distribution<double> unit(-1, 1), size(0.4, 1.2);
    // A uniform random rotation from a normalised quaternion.
    double q[4], n = 0;
    do
    {
        n = 0;
        for (double &c : q)
        {
            c = unit(random);
            n += c * c;
        }
    } while (n > 1 || n < 1e-3);
    for (double &c : q)
        c /= std::sqrt(n);
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    const double half[3] = {size(random), size(random), size(random)};
    const double centre[3] = {spread * unit(random), spread * unit(random), spread * unit(random)};
    TurnedBox box;
    for (uint32_t i = 0; i < 8; ++i)
    {
        const double local[3] = {(i & 1) ? half[0] : -half[0], (i & 2) ? half[1] : -half[1],
                                 (i & 4) ? half[2] : -half[2]};
        double p[3];
        for (int r = 0; r < 3; ++r)
            p[r] = (double)(float)(centre[r] + R[r][0] * local[0] + R[r][1] * local[1] + R[r][2] * local[2]);
        box.corner[i] = Vec3{p[0], p[1], p[2]};
    }
    return box;
}

// The box as one patch, or with its last three faces in a second patch of
// material slot 1, so that the engine meets its edges in two work buffers.
void AddTurnedBox(Editor &model, const TurnedBox &b, const wchar_t *pwszName, bool bTwoSlots = false)
{
    Patch *patches[2] = {model.CreatePatch(), bTwoSlots ? model.CreatePatch() : nullptr};
    for (int i = 0; i < 2 && patches[i] != nullptr; ++i)
    {
        patches[i]->SetName(pwszName);
        patches[i]->SetMaterial(i);
        for (const Vec3 &c : b.corner)
        {
            const K3DFloatVector v((float)c.x, (float)c.y, (float)c.z);
            patches[i]->InsertExtraPoints(patches[i]->GetExtraPointCount(), &v, 1);
        }
    }
    for (uint32_t f = 0; f < 6; ++f)
    {
        Patch *p = bTwoSlots && f >= 3 ? patches[1] : patches[0];
        const uint32_t *q = TurnedBox::quads[f];
        const uint32_t t1[3] = {q[0], q[1], q[2]}, t2[3] = {q[0], q[2], q[3]};
        p->InsertExtraTriangle(p->GetExtraTriangleCount(), 1, t1);
        p->InsertExtraTriangle(p->GetExtraTriangleCount(), 1, t2);
    }
    for (Patch *p : patches)
        if (p != nullptr)
            model.AddPatch(p);
}

// The target box in an item's model, the tool box in its boolean modifier,
// the operation applied to a working copy.
void RunTurned(Editor &working, const TurnedBox &target, const TurnedBox &tool, const wchar_t *pwszOperation,
               bool bToolInTwoSlots)
{
    mesh_edit_item::Stage stage;
    mesh_edit_item::Item *pItem = stage.AddItem(L"mesh");
    AddTurnedBox(*pItem->GetMeshEditor(), target, L"box");
    K3DBooleanMeshController *pBoolean = new K3DBooleanMeshController;
    pItem->AddController(pBoolean);
    AddTurnedBox(pBoolean->GetMeshObject(), tool, L"tool", bToolInTwoSlots);
    pBoolean->SetParameterString(1, pwszOperation);
    working.CopyFrom(*pItem->GetMeshEditor());
    pBoolean->ModifyMeshEditor(&working, pItem->GetMeshEditor());
}

typedef std::vector<Vec3> Polygon;

// The part of the polygon on the inner side (n·x ≤ d) of the plane.
Polygon ClipPolygon(const Polygon &polygon, const Vec3 &n, double d)
{
    Polygon out;
    for (size_t i = 0; i < polygon.size(); ++i)
    {
        const Vec3 &a = polygon[i], &b = polygon[(i + 1) % polygon.size()];
        const double da = Dot(n, a) - d, db = Dot(n, b) - d;
        if (da <= 0)
            out.push_back(a);
        if ((da < 0 && db > 0) || (da > 0 && db < 0))
        {
            const double t = da / (da - db);
            out.push_back(Vec3{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)});
        }
    }
    return out;
}

// The part of each face of the first box inside the second, and the area
// and volume of their intersection: the faces of both boxes clipped by the
// other's planes bound the convex intersection.
struct ConvexOverlap
{
    double volume = 0;
    double firstInside = 0;
};

double PolygonArea(const Polygon &p, Vec3 *pSum = nullptr)
{
    Vec3 s{0, 0, 0};
    for (size_t i = 2; i < p.size(); ++i)
    {
        const Vec3 c = Cross3(Sub(p[i - 1], p[0]), Sub(p[i], p[0]));
        s = Vec3{s.x + c.x, s.y + c.y, s.z + c.z};
    }
    if (pSum != nullptr)
        *pSum = s;
    return 0.5 * std::sqrt(Dot(s, s));
}

ConvexOverlap Overlap(const TurnedBox &a, const TurnedBox &b)
{
    ConvexOverlap o;
    const TurnedBox *boxes[2] = {&a, &b};
    for (int which = 0; which < 2; ++which)
    {
        const TurnedBox &self = *boxes[which], &other = *boxes[1 - which];
        for (const auto &q : TurnedBox::quads)
        {
            Polygon face{self.corner[q[0]], self.corner[q[1]], self.corner[q[2]], self.corner[q[3]]};
            for (int f = 0; f < 6 && !face.empty(); ++f)
            {
                const Vec3 n = other.Normal(f);
                face = ClipPolygon(face, n, Dot(n, other.corner[TurnedBox::quads[f][0]]));
            }
            if (face.size() < 3)
                continue;
            const double area = PolygonArea(face);
            if (which == 0)
                o.firstInside += area;
            // The divergence theorem over the clipped faces: each keeps its
            // outward sense, and together they close the intersection.
            for (size_t i = 2; i < face.size(); ++i)
                o.volume += Dot(face[0], Cross3(face[i - 1], face[i])) / 6.0;
        }
    }
    return o;
}

double BoxVolume(const TurnedBox &b)
{
    const Vec3 x = Sub(b.corner[1], b.corner[0]), y = Sub(b.corner[2], b.corner[0]), z = Sub(b.corner[4], b.corner[0]);
    return Dot(x, Cross3(y, z));
}

double BoxArea(const TurnedBox &b)
{
    double area = 0;
    for (const auto &q : TurnedBox::quads)
        area += PolygonArea(Polygon{b.corner[q[0]], b.corner[q[1]], b.corner[q[2]], b.corner[q[3]]});
    return area;
}

} // namespace

// Random pairs of turned boxes for every operation: "and", "or" and
// "gouge_out" give closed surfaces with the volumes of the exact convex
// clipping, "cut", "cut_out" and "material" the areas of the target's
// surface outside and inside the tool.  Every other tool has its faces in
// two material slots.
TEST(BooleanTurnedBoxes, VolumesAreasAndClosedSurfaces)
{
    std::mt19937 random(231);
    const int nPairs = 40;
    int nOverlapping = 0;
    for (int pair = 0; pair < nPairs; ++pair)
    {
        const TurnedBox target = MakeTurnedBox(random, 0.0), tool = MakeTurnedBox(random, 1.0);
        const ConvexOverlap overlap = Overlap(target, tool);
        // The faces of the tool inside the target close the overlap; when
        // neither crosses the other the clipping gives nothing.
        nOverlapping += overlap.volume > 1e-3 ? 1 : 0;
        const double vTarget = BoxVolume(target), vTool = BoxVolume(tool), aTarget = BoxArea(target);
        struct Expect
        {
            const wchar_t *op;
            double volume;
        };
        for (const Expect &e : {Expect{L"and", overlap.volume}, Expect{L"or", vTarget + vTool - overlap.volume},
                                Expect{L"gouge_out", vTarget - overlap.volume}})
        {
            Editor working;
            RunTurned(working, target, tool, e.op, pair % 2 == 1);
            const std::vector<Triangle> all = Triangles(working);
            EXPECT_NEAR(e.volume, Volume(all), 1e-5 * (vTarget + vTool)) << "pair " << pair << " " << e.op;
            if (e.volume > 1e-6)
            {
                EXPECT_TRUE(IsClosed(all)) << "pair " << pair << " " << e.op;
            }
        }
        for (const wchar_t *op : {L"cut", L"cut_out", L"material"})
        {
            Editor working;
            RunTurned(working, target, tool, op, pair % 2 == 1);
            const double outside = Area(Triangles(working, L"bool_dst0"));
            const double inside = Area(Triangles(working, L"bool_dst2"));
            const std::wstring name(op);
            const double expected = name == L"cut_out" ? overlap.firstInside : aTarget - overlap.firstInside;
            EXPECT_NEAR(expected, outside, 1e-5 * aTarget) << "pair " << pair;
            if (name == L"material")
            {
                EXPECT_NEAR(overlap.firstInside, inside, 1e-5 * aTarget) << "pair " << pair;
            }
        }
    }
    // The pairs mostly overlap, so that the cutting is what is checked.
    EXPECT_LE(nPairs * 3 / 4, nOverlapping);
}
// Boxes whose faces touch or lie in one plane: points exactly on the other
// surface count as nudged off it, the same way for every triangle, so the
// results are closed with the volumes of the solids.
TEST(BooleanMeshEngine, SharedPlanesAndTouchingFacesStayClosed)
{
    const BoxCase cases[] = {
        BoxCase{"shared top", {{1, 0.5f, 0.5f}, {3, 1.5f, 2}}, 1.5, 0},
        BoxCase{"touching", {{2, 0.5f, 0.5f}, {3, 1.5f, 1.5f}}, 0, 0},
        BoxCase{"shared side planes", {{1, 0, 0.5f}, {3, 2, 1.5f}}, 2, 0},
        BoxCase{"shared corner", {{1, 1, 1}, {2, 2, 2}}, 1, 0},
        BoxCase{"same box", {{0, 0, 0}, {2, 2, 2}}, 8, 0},
    };
    for (const BoxCase &c : cases)
    {
        const double vTool = c.tool.Volume();
        struct Expect
        {
            const wchar_t *op;
            double volume;
        };
        for (const Expect &e : {Expect{L"and", c.andVolume}, Expect{L"or", kTarget.Volume() + vTool - c.andVolume},
                                Expect{L"gouge_out", kTarget.Volume() - c.andVolume}})
        {
            Bench bench(kTarget, c.tool, e.op);
            const std::vector<Triangle> all = Triangles(bench.Run());
            EXPECT_NEAR(e.volume, Volume(all), 1e-5 * kTarget.Volume()) << c.what << " " << e.op;
            // What is left of the same box gouged out is only walls of no
            // thickness.
            if (e.volume > 0)
            {
                EXPECT_TRUE(IsClosed(all)) << c.what << " " << e.op;
            }
        }
    }
}

// The points of a cut take the corners' colours by 8-bit weights: each
// channel of each corner times round(256 × its barycentric weight) / 256,
// truncated, the three added with saturation.
TEST(BooleanMeshEngine, CutPointColoursBlendTheCornersByEightBitWeights)
{
    Editor target;
    Patch *p = target.CreatePatch();
    const K3DFloatVector corners[4] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    p->InsertExtraPoints(0, corners, 4);
    const uint32_t mul[4] = {0xFF2040F0u, 0x80FF1008u, 0x10C0FF40u, 0xFFFFFFFFu};
    const uint32_t add[4] = {0x01020304u, 0xF0E0D0C0u, 0x00000000u, 0x7F7F7F7Fu};
    for (uint32_t i = 0; i < 4; ++i)
        p->m_colors[i] = Patch::ColorPair{mul[i], add[i]};
    const uint32_t t1[3] = {0, 1, 2}, t2[3] = {0, 2, 3};
    p->InsertExtraTriangle(0, 1, t1);
    p->InsertExtraTriangle(1, 1, t2);
    target.AddPatch(p);
    Editor tool;
    AddBox(tool, Box{{0.3f, 0.45f, -1}, {1.7f, 1.35f, 1}});
    K3DBooleanMeshEditor engine;
    K3DBooleanMeshEditor::MeshWorkSet dst, src;
    Build(engine, target, dst);
    Build(engine, tool, src, 0);
    engine.IntersectMeshes(dst, src);
    engine.SelectTriangles(dst, 1, false);
    const K3DBooleanMeshEditor::MeshWorkBuffer &B = *dst.GetBuffer(0);
    // Each new point within the triangle (0, 1, 2) or (0, 2, 3) that holds it.
    auto blend = [](const uint32_t c[3], const double w[3]) {
        uint32_t result = 0;
        for (int shift = 0; shift < 32; shift += 8)
        {
            uint32_t sum = 0;
            for (int k = 0; k < 3; ++k)
            {
                long W = std::lround(256.0 * w[k]);
                W = W < 0 ? 0 : (W > 255 ? 256 : W);
                sum += (((c[k] >> shift) & 0xFF) * (uint32_t)W) >> 8;
            }
            result |= (sum > 255 ? 255u : sum) << shift;
        }
        return result;
    };
    uint32_t nChecked = 0;
    for (uint32_t i = 4; i < B.GetVertexCount(); ++i)
    {
        const double x = B.m_positions[i].x / 2.0, y = B.m_positions[i].y / 2.0;
        const bool bFirst = x >= y;
        const uint32_t c[3] = {0, bFirst ? 1u : 2u, bFirst ? 2u : 3u};
        // Barycentric weights of corners 0, c[1], c[2] in the unit square.
        const double w[3] = {bFirst ? 1 - x : 1 - y, bFirst ? x - y : x, bFirst ? y : y - x};
        const uint32_t m3[3] = {mul[c[0]], mul[c[1]], mul[c[2]]}, a3[3] = {add[c[0]], add[c[1]], add[c[2]]};
        const uint32_t wantMul = blend(m3, w), wantAdd = blend(a3, w);
        for (int shift = 0; shift < 32; shift += 8)
        {
            // A weight on a rounding boundary may go either way in float.
            EXPECT_NEAR((int)((wantMul >> shift) & 0xFF), (int)((B.m_colors[i].rgbMul >> shift) & 0xFF), 1) << i;
            EXPECT_NEAR((int)((wantAdd >> shift) & 0xFF), (int)((B.m_colors[i].rgbAdd >> shift) & 0xFF), 1) << i;
        }
        ++nChecked;
    }
    EXPECT_LE(8u, nChecked);
}

// With "each_operation" the tool is cut by the drawn target and again by the
// same patches as colliders: its inner walls are the same as without, in
// both of their patches.
TEST(BooleanMeshModifier, ToolCutTwiceByOneGeometryKeepsItsWalls)
{
    const double walls = 4 * 1.0 * 0.9 + 0.9 * 0.9;
    for (bool bEach : {false, true})
    {
        Bench gouge(kTarget, Box{{1, 0.4f, 0.7f}, {3, 1.3f, 1.6f}}, L"gouge_out");
        gouge.pItem->GetMeshEditor()->GetPatchAt(0)->ModifyFlags(Patch::flagCollider, 0);
        gouge.pBoolean->SetParameterBool(2, bEach);
        Editor &out = gouge.Run();
        EXPECT_NEAR(walls, Area(Triangles(out, L"bool_src0")), 1e-5) << bEach;
        EXPECT_NEAR(bEach ? walls : 0.0, Area(Triangles(out, L"bool_col_src0")), 1e-5) << bEach;
        EXPECT_NEAR(24.0 - 0.81, Area(Triangles(out, L"bool_dst0")), 1e-5) << bEach;
    }
}
