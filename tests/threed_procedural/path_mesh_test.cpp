// The path mesh generator with models and paths made in code: its table and
// the cell family, the document round trip of a grid, the grid's counts and
// reshapes with the pieces following, copies laid along straight, curved
// and twisted paths, gaps, colours, refused meshes and the caps.
#include <gtest/gtest.h>

#include "common/kovaragl/kgl_object.h"
#include "support/generator_fixtures.h"
#include "support/parameter_tables.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/geometry/k3d_geometry_limits.h"
#include "threed/geometry/k3d_path_curve.h"
#include "threed/procedural/k3d_mesh_bezier_path_controller.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;
using namespace generator_test;
using procedural_test::ParameterRow;
typedef K3DMeshBezierPathController PathMesh;

namespace {

std::wstring Text(const wchar_t *pwsz)
{
    return pwsz != nullptr ? pwsz : L"(null)";
}

struct PointSpec
{
    float z;
    float fLengthScale = 1.0f;
    float fTwist = 0.0f;
    int32_t nColumn = 0;
    uint32_t nColor = 0xFFFFFFFF;
    float fScaleX = 1.0f, fScaleY = 1.0f;
};

// A straight path along +Z through the points, the handles on the line at
// a third of each neighbouring segment.
void StraightPath(K3DPathNodeBlock &path, const std::vector<PointSpec> &points)
{
    std::vector<K3DPathNodeBlock::Node> nodes(points.size());
    for (size_t k = 0; k < points.size(); ++k)
    {
        const float z = points[k].z;
        const float zIn = k > 0 ? z - (z - points[k - 1].z) / 3 : z;
        const float zOut = k + 1 < points.size() ? z + (points[k + 1].z - z) / 3 : z;
        const PointSpec &p = points[k];
        K3DPathCurvePoint::Fill(nodes[k], K3DFloatVector(0, 0, z), K3DFloatVector(0, 0, zIn),
                                K3DFloatVector(0, 0, zOut), p.fScaleX, p.fScaleY, p.fLengthScale, p.fTwist, p.nColor,
                                p.nColumn);
    }
    ASSERT_EQ(0, path.SetNodes((uint32_t)nodes.size(), nodes.data()));
}

// A mesh of the model from explicit vertices (normals (0, 1, 0)) and
// triangles.
uint32_t AddMesh(K3DModelBuffer &model, const std::vector<V3> &vertices, const std::vector<uint32_t> &indices,
                 const std::vector<Color3D> &colours = {})
{
    std::vector<K3DFloatVector4> v, n;
    std::vector<K2DFloatVector> uv;
    for (size_t i = 0; i < vertices.size(); ++i)
    {
        v.push_back(K3DFloatVector4(vertices[i].x, vertices[i].y, vertices[i].z, 1));
        n.push_back(K3DFloatVector4(0, 1, 0, 0));
        K2DFloatVector t;
        t.x = 0.5f * (float)i, t.y = 1.0f;
        uv.push_back(t);
    }
    const uint32_t iMesh = model.GetMeshRecordCount();
    EXPECT_EQ(0, model.AddIndexedTriangleList(nullptr, 0, (uint32_t)indices.size() / 3, (uint32_t)vertices.size(),
                                              v.data(), n.data(), uv.data(), colours.empty() ? nullptr : colours.data(),
                                              indices.data()));
    return iMesh;
}

// The closed box [-0.5, 0.5]^2 x [z0, z1], faces outward.
uint32_t AddBox(K3DModelBuffer &model, double z0, double z1)
{
    std::vector<V3> v;
    for (int i = 0; i < 8; ++i)
        v.push_back(V3{(i & 1) ? 0.5 : -0.5, (i & 2) ? 0.5 : -0.5, (i & 4) ? z1 : z0});
    return AddMesh(model, v, {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                              2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5});
}

// A triangle with one vertex at each of z = -0.5, 0 and 0.5.
uint32_t AddProbe(K3DModelBuffer &model)
{
    return AddMesh(model, {V3{1, 0, -0.5}, V3{0, 1, 0}, V3{0, 0, 0.5}}, {0, 1, 2});
}

// A composition whose item holds a path mesh over the model asset "m".
struct PathScene
{
    Scene scene;
    ModelFixture model;
    PathMesh *pPath = nullptr;

    PathScene() { pPath = scene.Attach(new PathMesh); }
    void Group(const wchar_t *pwszName, uint32_t iMesh) { model.Group(pwszName, iMesh, 1); }
    // Hands the model over and names it.
    void Bind()
    {
        scene.AddModel(L"m", model.pModel);
        model.bHanded = true;
        pPath->SetParameterString(PathMesh::paramRefModel, L"m");
    }
    void Cell(int i, const wchar_t *pwszGroup) { pPath->SetParameterString(PathMesh::paramFirstCell + i, pwszGroup); }
    std::vector<Primitive> Run(int nBuffers = 1)
    {
        Buffers b;
        pPath->Generate(nullptr, nullptr, b.pointers, (uint32_t)nBuffers);
        return b.buffers[0].m_primitives;
    }
};

const ParameterRow kFixedRows[] = {
    {L"ref_model", 9, 0x15, L"参照モデル"},      {L"path_curve", 12, 0x1, L"パス曲線"},
    {L"unit_length", 6, 0x1, L"ユニット長"},     {L"material_count", 7, 0x11, L"出力マテリアル数"},
    {L"mesh_count", 7, 0x11, L"参照メッシュ数"},
};

// A buffer that counts what is laid without keeping it: the arrays handed
// out are one scratch block.
class CountingBuffer : public threed_test::RecordingVertexBuffer
{
public:
    int32_t AllocatePrimitiveBuffer(PrimitiveBuffer &a, int32_t, uint32_t nIndices, uint32_t nVertices) override
    {
        m_positions.resize(nVertices), m_normals.resize(nVertices), m_uvs.resize(nVertices);
        m_colours.resize(nVertices), m_indices.resize(nIndices);
        a = PrimitiveBuffer{m_positions.data(), m_normals.data(), m_uvs.data(), m_colours.data(), m_indices.data()};
        return 0;
    }
    int32_t AddPrimitiveBuffer(K3DMaterial *, uint32_t, int32_t, PrimitiveBuffer &, uint32_t, uint32_t f) override
    {
        ++m_nPieces;
        m_nVertices += f;
        return 0;
    }
    uint64_t m_nPieces = 0, m_nVertices = 0;
    std::vector<K3DFloatVector4> m_positions, m_normals;
    std::vector<K2DFloatVector> m_uvs;
    std::vector<Color3D> m_colours;
    std::vector<uint32_t> m_indices;
};

} // namespace

TEST(PathMesh, TableAndTheDefaultCell)
{
    PathMesh c;
    EXPECT_EQ(std::wstring(L"path_mesh"), Text(c.GetTypeId()));
    const ParameterRow rows[] = {kFixedRows[0], kFixedRows[1], kFixedRows[2],
                                 kFixedRows[3], kFixedRows[4], {L"ref_mesh0", 9, 0x5, L"参照メッシュ[0][0]"}};
    procedural_test::ExpectParameterRows(c, 0, rows);
    EXPECT_EQ(1.0, c.GetParameterReal(2));
    EXPECT_EQ(1, c.GetParameterInteger(3));
    EXPECT_EQ(1, c.GetParameterInteger(4));
    EXPECT_EQ(std::wstring(L""), Text(c.GetParameterString(0)));
    EXPECT_EQ(std::wstring(L"(null)"), Text(c.GetParameterString(5)));
    // Unresolved and outside a composition: empty lists; the fixed
    // numbers and the path have none.
    EXPECT_EQ(std::vector<std::wstring>{}, Options(c, 0));
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(std::vector<std::wstring>{L"(false)"}, Options(c, i)) << i;
    EXPECT_EQ(std::vector<std::wstring>{}, Options(c, 5));
    // The path's raw data: 32 bytes for an empty path, and other indices
    // have none.
    EXPECT_EQ(32u, c.GetParameterData(nullptr, 0, 1));
    EXPECT_EQ(0u, c.GetParameterData(nullptr, 0, 2));
    uint8_t block[32] = {0x00, 0x03, 0, 0, 0, 0, 0, 0, 16};
    EXPECT_EQ(0u, c.SetParameterData(2, block, sizeof(block)));
    EXPECT_EQ(32u, c.SetParameterData(1, block, sizeof(block)));

    K3DCompositionManager manager;
    const K3DCompositionTypeRecord *pRecord = manager.FindType(K3DCompositionManager::kindController, L"path_mesh");
    ASSERT_NE(nullptr, pRecord);
    EXPECT_EQ(&PathMesh::m_RuntimeClass, pRecord->m_pRuntimeClass);
    NSLObject *pObject = pRecord->m_pRuntimeClass->m_pfnCreateObject();
    EXPECT_TRUE(pObject->IsKindOf(&K3DMeshBufferItemController::m_RuntimeClass));
    delete pObject;
    // By type word through the manager, and by class name through the
    // registration.
    std::unique_ptr<K3DSceneComposer::Controller> pController(manager.CreateController(L"path_mesh"));
    ASSERT_NE(nullptr, pController);
    EXPECT_TRUE(pController->IsKindOf(&PathMesh::m_RuntimeClass));
    std::unique_ptr<NSLObject> pNamed(KGLObject::NewObject(L"KovaraGL::K3DMeshBezierPathController"));
    ASSERT_NE(nullptr, pNamed);
    EXPECT_TRUE(pNamed->IsKindOf(&PathMesh::m_RuntimeClass));
}

TEST(PathMesh, GridCountsAndTheCellFamily)
{
    PathMesh c;
    c.SetParameterInteger(3, 2);
    c.SetParameterInteger(4, 3);
    const ParameterRow cells[] = {
        {L"ref_mesh0", 9, 0x5, L"参照メッシュ[0][0]"}, {L"ref_mesh1", 9, 0x5, L"参照メッシュ[0][1]"},
        {L"ref_mesh2", 9, 0x5, L"参照メッシュ[0][2]"}, {L"ref_mesh3", 9, 0x5, L"参照メッシュ[1][0]"},
        {L"ref_mesh4", 9, 0x5, L"参照メッシュ[1][1]"}, {L"ref_mesh5", 9, 0x5, L"参照メッシュ[1][2]"},
    };
    procedural_test::ExpectParameterRows(c, 5, cells);
    // Seven materials are four; zero materials and a negative column count
    // change nothing.
    const struct
    {
        int nIndex;
        int32_t nValue;
        int32_t nMaterials, nMeshes;
    } cases[] = {
        {3, 7, 4, 3},
        {3, 0, 4, 3},
        {3, -2, 4, 3},
        {4, -1, 4, 3},
        {4, 256, 4, 256},
        // More than 1,024 cells is refused, from either side.
        {4, 257, 4, 256},
        {3, 1, 1, 256},
        {4, 1024, 1, 1024},
        {4, 1025, 1, 1024},
        {3, 2, 1, 1024},
        {4, INT32_MAX, 1, 1024},
    };
    for (const auto &k : cases)
    {
        c.SetParameterInteger(k.nIndex, k.nValue);
        EXPECT_EQ(k.nMaterials, c.GetParameterInteger(3)) << k.nIndex << " " << k.nValue;
        EXPECT_EQ(k.nMeshes, c.GetParameterInteger(4)) << k.nIndex << " " << k.nValue;
        EXPECT_EQ(5 + k.nMaterials * k.nMeshes, c.GetParameterCount()) << k.nIndex << " " << k.nValue;
    }
    EXPECT_EQ(std::wstring(L"参照メッシュ[0][1023]"), Text(c.GetParameterDisplayName(5 + 1023)));
    // No columns: no cells, and names cannot be given.
    c.SetParameterInteger(4, 0);
    EXPECT_EQ(5, c.GetParameterCount());
    c.SetParameterString(5, L"A");
    EXPECT_EQ(std::wstring(L"(null)"), Text(c.GetParameterString(5)));
    c.SetParameterInteger(4, 1);
    EXPECT_EQ(std::wstring(L"ref_mesh0"), Text(c.GetParameterName(5)));
}

TEST(PathMesh, GridRoundTripsThroughTheDocument)
{
    PathMesh c;
    c.SetParameterString(0, L"model");
    K3DPathNodeBlock path;
    StraightPath(path, {{0, 2, 10, 1, 0x80402010u}, {4, 1, -20, 0}, {9}});
    KSystem::KString text(path.GetText());
    c.SetParameterString(1, text.GetTerminatedText());
    c.SetParameterReal(2, 0.75);
    c.SetParameterInteger(3, 2);
    c.SetParameterInteger(4, 3);
    const wchar_t *const names[] = {L"a", L"b", nullptr, L"d", L"e", L"f"};
    for (int i = 0; i < 6; ++i)
        if (names[i] != nullptr)
            c.SetParameterString(5 + i, names[i]);
    const std::wstring written = procedural_test::WrittenController(c);
    EXPECT_NE(std::wstring::npos, written.find(L"<ref_mesh5 value=\"f\"/>")) << written;
    PathMesh copy;
    ASSERT_TRUE(procedural_test::ReadController(copy, written));
    EXPECT_EQ(written, procedural_test::WrittenController(copy));
    EXPECT_EQ(3u, copy.GetPathCurve().GetCount());
    EXPECT_EQ(2, copy.GetParameterInteger(3));
    EXPECT_EQ(3, copy.GetParameterInteger(4));
    EXPECT_DOUBLE_EQ(0.75, copy.GetParameterReal(2));
    // The unnamed cell comes back as an empty name.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(std::wstring(names[i] != nullptr ? names[i] : L""), Text(copy.GetParameterString(5 + i))) << i;
    // The points come back field by field.
    for (uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(0, std::memcmp(path.GetNode(k), copy.GetPathCurve().GetNode(k), 60)) << k;
}

namespace {

// A scene with the probe as group "probe" in cell 0 and a straight path.
struct ProbeScene : PathScene
{
    explicit ProbeScene(const std::vector<PointSpec> &points)
    {
        AddProbe(*model.pModel);
        Group(L"probe", 0);
        Bind();
        Cell(0, L"probe");
        StraightPath(pPath->GetPathCurve(), points);
    }
};

void ExpectNear(const V3 &expected, const K3DFloatVector4 &v, double tolerance, const char *pszWhat)
{
    EXPECT_NEAR(expected.x, v.x, tolerance) << pszWhat;
    EXPECT_NEAR(expected.y, v.y, tolerance) << pszWhat;
    EXPECT_NEAR(expected.z, v.z, tolerance) << pszWhat;
    EXPECT_EQ(0.0f, v.w) << pszWhat;
}

} // namespace

TEST(PathMesh, StraightPathLaysOneCopyPerUnit)
{
    // Length scale 1: ten copies, z = 0 of copy i at distance i, the first
    // reaching 0.5 before the path's start; length scale 2: five copies,
    // each twice as long.
    for (const float fScale : {1.0f, 2.0f})
    {
        ProbeScene s({{0, fScale}, {10, fScale}});
        const std::vector<Primitive> prims = s.Run();
        ASSERT_EQ(fScale == 1 ? 10u : 5u, prims.size()) << fScale;
        for (size_t i = 0; i < prims.size(); ++i)
        {
            const Primitive &p = prims[i];
            const double z0 = fScale * (double)i;
            ExpectNear(V3{1, 0, z0 - 0.5 * fScale}, p.positions[0], 1e-4, "first vertex");
            ExpectNear(V3{0, 1, z0}, p.positions[1], 1e-4, "middle vertex");
            ExpectNear(V3{0, 0, z0 + 0.5 * fScale}, p.positions[2], 1e-4, "last vertex");
            ExpectNear(V3{0, 1, 0}, p.normals[1], 1e-6, "normal");
            EXPECT_EQ(4, p.typePrimitive);
            EXPECT_EQ(nullptr, p.pMaterial);
            EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), p.indices);
            EXPECT_EQ(1.0f, p.uvs[2].x);
            // No colours in the mesh: the frame's colour (white points
            // blend to 254 between them) and no add colour.
            EXPECT_EQ(0xFEFEFEFEu, p.colours[0].rgbMul & 0xFEFEFEFEu);
            EXPECT_EQ(0u, p.colours[0].rgbAdd);
        }
    }
}

namespace {

// The probe in row 0 and the box in row 1 of a grid of two rows.
struct TwoRowScene : PathScene
{
    TwoRowScene()
    {
        AddProbe(*model.pModel);
        AddBox(*model.pModel, 0, 1);
        Group(L"probe", 0);
        Group(L"box", 1);
        Bind();
        pPath->SetParameterInteger(3, 2);
        Cell(0, L"probe");
        Cell(1, L"box");
    }
};

} // namespace

TEST(PathMesh, RowsGoToTheirOwnBuffers)
{
    TwoRowScene s;
    StraightPath(s.pPath->GetPathCurve(), {{0}, {3}});
    for (const uint32_t nBuffers : {2u, 1u})
    {
        Buffers b;
        EXPECT_EQ(0, s.pPath->Generate(nullptr, nullptr, b.pointers, nBuffers));
        ASSERT_EQ(3u, b.buffers[0].m_primitives.size());
        EXPECT_EQ(3u, b.buffers[0].m_primitives[0].positions.size());
        ASSERT_EQ(nBuffers == 2 ? 3u : 0u, b.buffers[1].m_primitives.size());
        if (nBuffers == 2)
        {
            EXPECT_EQ(8u, b.buffers[1].m_primitives[0].positions.size());
        }
    }
    // Nothing to lay: no buffers, or a path of one point.
    Buffers b;
    EXPECT_EQ(1, s.pPath->Generate(nullptr, nullptr, b.pointers, 0));
    StraightPath(s.pPath->GetPathCurve(), {{0}});
    EXPECT_EQ(1, s.pPath->Generate(nullptr, nullptr, b.pointers, 2));
    EXPECT_EQ(0, b.Reservations(0) + b.Reservations(1));
}

TEST(PathMesh, UnitsTooSmallForThePathLayNothing)
{
    // A unit of 0 or less never advances; one of at most 1e-6 of the path
    // (10 here) would lay millions of copies, and one not finite has no
    // end.  A unit just above that is
    // cut off at the cap, as a length scale at its floor is.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double unit;
        float fLengthScale;
        uint64_t nPieces;
    } cases[] = {
        {0.0, 1, 0},
        {-1.0, 1, 0},
        {nan, 1, 0},
        {inf, 1, 0},
        {9e-6, 1, 0},
        {1e-4, 1, k3dMaxPathUnitsPerRow},
        {1.0, 0, k3dMaxPathUnitsPerRow},
        {2.5, 1, 4},
    };
    for (const auto &c : cases)
    {
        ProbeScene s({{0, c.fLengthScale}, {10, c.fLengthScale}});
        s.pPath->SetParameterReal(2, c.unit);
        CountingBuffer buffer;
        K3DVertexBufferInterface *pBuffer = &buffer;
        s.pPath->Generate(nullptr, nullptr, &pBuffer, 1);
        EXPECT_EQ(c.nPieces, buffer.m_nPieces) << c.unit << " " << c.fLengthScale;
    }
    // The floor of the length scale.
    K3DPathNodeBlock path;
    StraightPath(path, {{0, 0}, {1, -3}});
    PathMesh::PathFrameTable table;
    PathMesh::SamplePath(path, 1, table);
    ASSERT_EQ(65u, table.m_frames.GetLength());
    EXPECT_EQ(1e-5f, table.m_frames.GetAt(0)->m_lengthScale);
    EXPECT_EQ(3.0f, table.m_frames.GetAt(64)->m_lengthScale);
}

TEST(PathMesh, RowStopsAtTheVertexCap)
{
    // 4,096 vertices a copy and 10,000 units: the row stops once its buffer
    // has 2^22 vertices.
    PathScene s;
    std::vector<V3> fan;
    for (int i = 0; i < 4096; ++i)
        fan.push_back(V3{std::cos(i * 0.001), std::sin(i * 0.001), 0.0});
    AddMesh(*s.model.pModel, fan, {0, 1, 2});
    s.Group(L"fan", 0);
    s.Bind();
    s.Cell(0, L"fan");
    StraightPath(s.pPath->GetPathCurve(), {{0}, {10}});
    s.pPath->SetParameterReal(2, 0.001);
    CountingBuffer buffer;
    K3DVertexBufferInterface *pBuffer = &buffer;
    s.pPath->Generate(nullptr, nullptr, &pBuffer, 1);
    EXPECT_EQ(k3dMaxPrimitiveVertices / 4096u, buffer.m_nPieces);
    EXPECT_EQ((uint64_t)k3dMaxPrimitiveVertices, buffer.m_nVertices);
}

TEST(PathMesh, ReshapedGridKeepsCellsAndPieces)
{
    PathScene s;
    for (int i = 0; i < 4; ++i)
        AddProbe(*s.model.pModel);
    const wchar_t *const groups[] = {L"A", L"B", L"C", L"D"};
    for (uint32_t i = 0; i < 4; ++i)
        s.Group(groups[i], i);
    s.Bind();
    s.pPath->SetParameterInteger(3, 2);
    s.pPath->SetParameterInteger(4, 2);
    for (int i = 0; i < 4; ++i)
        s.Cell(i, groups[i]);
    K3DModelBuffer *pModel = s.model.pModel;
    // Names, and the mesh each row's column holds (-1: none).
    auto expect = [&](const std::vector<std::wstring> &names, const std::vector<int> &meshes, int nColumns) {
        ASSERT_EQ(5 + (int)names.size(), s.pPath->GetParameterCount());
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(names[i], Text(s.pPath->GetParameterString(5 + (int)i))) << i;
        for (size_t i = 0; i < meshes.size(); ++i)
        {
            const PathMesh::MeshRow *pRow = s.pPath->GetRow((uint32_t)i / nColumns);
            const PathMesh::MeshPiece *pPiece = pRow != nullptr ? pRow->GetPiece((int32_t)i % nColumns) : nullptr;
            EXPECT_EQ(meshes[i] < 0 ? nullptr : pModel->GetMeshRecordAt((uint32_t)meshes[i]),
                      pPiece != nullptr ? pPiece->m_pRecord : nullptr)
                << i;
        }
    };
    expect({L"A", L"B", L"C", L"D"}, {0, 1, 2, 3}, 2);
    EXPECT_EQ(std::vector<std::wstring>{L"m"}, Options(*s.pPath, 0));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C", L"D"}), Options(*s.pPath, 8));
    s.pPath->SetParameterInteger(4, 3);
    expect({L"A", L"B", L"(null)", L"C", L"D", L"(null)"}, {0, 1, -1, 2, 3, -1}, 3);
    s.pPath->SetParameterInteger(4, 2);
    expect({L"A", L"B", L"C", L"D"}, {0, 1, 2, 3}, 2);

    // A path on column 2 of one row: laid while the column exists, not
    // once the grid lost it.
    s.pPath->SetParameterInteger(3, 1);
    s.pPath->SetParameterInteger(4, 3);
    s.Cell(2, L"C");
    StraightPath(s.pPath->GetPathCurve(), {{0, 1, 0, 2}, {2, 1, 0, 2}});
    EXPECT_EQ(2u, s.Run().size());
    s.pPath->SetParameterInteger(4, 2);
    EXPECT_EQ(0u, s.Run().size());
    // No columns: nothing bound, nothing laid, nothing divided by zero,
    // also for the names of a row hidden by a smaller material count.
    s.pPath->SetParameterInteger(3, 2);
    s.Cell(3, L"A");
    s.pPath->SetParameterInteger(3, 1);
    s.pPath->SetParameterInteger(4, 0);
    s.pPath->SetParameterString(0, L"");
    s.pPath->SetParameterString(0, L"m");
    EXPECT_EQ(0u, s.Run().size());
    s.pPath->SetParameterInteger(4, 1);
    expect({L"(null)"}, {-1}, 1);
}

TEST(PathMesh, ColumnWithoutPieceLeavesOneUnitGap)
{
    // The second point's segment is one unit long: the unit ending in it
    // lays nothing and the distance still advances.
    for (const int32_t nColumn : {-1, 3})
    {
        ProbeScene s({{0}, {5.5f, 1, 0, nColumn}, {6.5f}, {10}});
        const std::vector<Primitive> prims = s.Run();
        ASSERT_EQ(9u, prims.size()) << nColumn;
        for (size_t i = 0; i < prims.size(); ++i)
            EXPECT_NEAR(i < 5 ? (double)i : (double)i + 1, prims[i].positions[1].z, 1e-4) << nColumn << " " << i;
    }
}

TEST(PathMesh, TwistTurnsTheSectionWithoutTurningTheFrames)
{
    // A quarter twist at the end turns the section along the last segment
    // only; the twist of a middle point does not carry on past it.
    PathMesh::PathFrameTable table;
    K3DPathNodeBlock path;
    StraightPath(path, {{0}, {5}, {10, 1, 90}});
    PathMesh::SamplePath(path, 1, table);
    ASSERT_EQ(129u, table.m_frames.GetLength());
    for (uint32_t i = 0; i < 129; ++i)
    {
        const PathMesh::PathFrame &f = *table.m_frames.GetAt(i);
        const double angle = i <= 64 ? 0.0 : (i - 64) / 64.0 * M_PI / 2;
        EXPECT_NEAR(std::cos(angle / 2), f.m_orientation.w, 1e-6) << i;
        EXPECT_NEAR(std::sin(angle / 2), f.m_orientation.z, 1e-6) << i;
        EXPECT_NEAR(1.0, f.m_direction.z, 1e-6) << i;
        EXPECT_NEAR(i * 10.0 / 128, f.m_s, 1e-5) << i;
    }
    StraightPath(path, {{0}, {5, 1, 90}, {10}});
    PathMesh::SamplePath(path, 1, table);
    EXPECT_NEAR(1.0, table.m_frames.GetAt(128)->m_orientation.w, 1e-6);
    EXPECT_NEAR(std::sqrt(0.5), table.m_frames.GetAt(64)->m_orientation.w, 1e-6);

    // The probe's first vertex (1, 0, -0.5) of the copy at 9 lies at 8.5,
    // where the section has turned by 63 degrees.
    ProbeScene s({{0}, {5}, {10, 1, 90}});
    const std::vector<Primitive> prims = s.Run();
    ASSERT_EQ(10u, prims.size());
    const double angle = 3.5 / 5 * M_PI / 2;
    ExpectNear(V3{std::cos(angle), std::sin(angle), 8.5}, prims[9].positions[0], 1e-3, "twisted");
    ExpectNear(V3{1, 0, 2.5}, prims[3].positions[0], 1e-4, "untwisted");
}

TEST(PathMesh, QuarterCircleKeepsTheRadius)
{
    // Four Bezier points close to a quarter of the circle of radius 10 in
    // the xz plane; the section's x stays radial and its y stays y.
    PathScene s;
    AddBox(*s.model.pModel, 0, 1);
    s.Group(L"box", 0);
    s.Bind();
    s.Cell(0, L"box");
    const float k = 10 * 0.5522847f;
    std::vector<K3DPathNodeBlock::Node> nodes(2);
    K3DPathCurvePoint::Fill(nodes[0], K3DFloatVector(10, 0, 0), K3DFloatVector(10, 0, -k), K3DFloatVector(10, 0, k));
    K3DPathCurvePoint::Fill(nodes[1], K3DFloatVector(0, 0, 10), K3DFloatVector(k, 0, 10), K3DFloatVector(-k, 0, 10));
    ASSERT_EQ(0, s.pPath->GetPathCurve().SetNodes(2, nodes.data()));
    const std::vector<Primitive> prims = s.Run();
    ASSERT_EQ(16u, prims.size());
    for (const Primitive &p : prims)
        for (uint32_t i = 0; i < 8; ++i)
        {
            const double x = (i & 1) ? 0.5 : -0.5, y = (i & 2) ? 0.5 : -0.5;
            EXPECT_NEAR(10 + x, std::hypot(p.positions[i].x, p.positions[i].z), 1e-2) << i;
            EXPECT_NEAR(y, p.positions[i].y, 1e-2) << i;
        }
}

TEST(PathMesh, StretchedClosedMeshEnclosesTwiceItsVolume)
{
    PathScene s;
    AddBox(*s.model.pModel, -0.5, 0.5);
    s.Group(L"box", 0);
    s.Bind();
    s.Cell(0, L"box");
    StraightPath(s.pPath->GetPathCurve(), {{0, 2}, {10, 2}});
    const std::vector<Primitive> prims = s.Run();
    ASSERT_EQ(5u, prims.size());
    for (const Primitive &p : prims)
        EXPECT_NEAR(2.0, Volume({p}), 2e-5);
}

namespace {

// The colour rule written out: each channel of a frame is the saturated
// sum of the two points' channels times floor(weight x 256) / 256.
uint32_t ExpectedFrameColor(uint32_t p, uint32_t q, double u)
{
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8)
    {
        const uint32_t a = (p >> shift) & 0xFF, b = (q >> shift) & 0xFF;
        const uint32_t sum = b * (uint32_t)std::floor(u * 256) / 256 + a * (uint32_t)std::floor((1 - u) * 256) / 256;
        result |= (sum > 255 ? 255 : sum) << shift;
    }
    return result;
}

} // namespace

TEST(PathMesh, ColoursFollowTheFloorRule)
{
    K3DPathNodeBlock path;
    const uint32_t p = 0xFF804021u, q = 0x20FF10FEu;
    StraightPath(path, {{0, 1, 0, 0, p}, {1, 1, 0, 0, q}});
    PathMesh::PathFrameTable table;
    PathMesh::SamplePath(path, 1, table);
    ASSERT_EQ(65u, table.m_frames.GetLength());
    for (uint32_t j = 0; j <= 64; ++j)
        EXPECT_EQ(ExpectedFrameColor(p, q, j / 64.0), table.m_frames.GetAt(j)->m_color) << j;

    // Channels of 0, 64, 128 and 192 blend to themselves at every sample,
    // so the frame colour is known: the mesh's colours are tinted by it,
    // channel x (frame channel + 1) / 256.
    PathScene s;
    AddMesh(*s.model.pModel, {V3{1, 0, -0.5}, V3{0, 1, 0}, V3{0, 0, 0.5}}, {0, 1, 2},
            {Color3D(0xFFFFFFFFu, 0x80402010u), Color3D(0x10203040u, 0xFF00FF00u), Color3D(0, 0x01FFFFFFu)});
    s.Group(L"tinted", 0);
    s.Bind();
    s.Cell(0, L"tinted");
    const uint32_t frame = 0xC0804000u;
    StraightPath(s.pPath->GetPathCurve(), {{0, 1, 0, 0, frame}, {2, 1, 0, 0, frame}});
    const std::vector<Primitive> prims = s.Run();
    ASSERT_EQ(2u, prims.size());
    auto tint = [frame](uint32_t c) {
        uint32_t r = 0;
        for (int shift = 0; shift < 32; shift += 8)
            r |= (((c >> shift) & 0xFF) * (((frame >> shift) & 0xFF) + 1) / 256) << shift;
        return r;
    };
    EXPECT_EQ(0xC0804000u, tint(0xFFFFFFFFu));
    const Color3D source[3] = {Color3D(0xFFFFFFFFu, 0x80402010u), Color3D(0x10203040u, 0xFF00FF00u),
                               Color3D(0, 0x01FFFFFFu)};
    for (const Primitive &prim : prims)
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(tint(source[i].rgbMul), prim.colours[i].rgbMul) << i;
            EXPECT_EQ(tint(source[i].rgbAdd), prim.colours[i].rgbAdd) << i;
        }
}

TEST(PathMesh, MeshesOutsideTheirModelAreNotTaken)
{
    // Mesh 1 is broken one way at a time; a cell naming it keeps the piece
    // it had, and a cell bound afresh to it has none.
    const struct
    {
        const char *pszWhat;
        void (*pfnBreak)(K3DModelBuffer &model, K3DModelBuffer::MeshRecord &mesh);
    } cases[] = {
        {"first vertex beyond the pool",
         [](K3DModelBuffer &, K3DModelBuffer::MeshRecord &m) { m.m_iFirstVertex = 1 << 20; }},
        {"vertices running past the pool",
         [](K3DModelBuffer &model, K3DModelBuffer::MeshRecord &m) {
             m.m_iFirstVertex = (int32_t)model.GetVertexCount() - 1;
         }},
        {"no first normal", [](K3DModelBuffer &, K3DModelBuffer::MeshRecord &m) { m.m_iFirstNormal = -1; }},
        {"normals running past the pool",
         [](K3DModelBuffer &model, K3DModelBuffer::MeshRecord &m) {
             m.m_iFirstNormal = (int32_t)model.GetNormalCount() - 2;
         }},
        {"an index naming a missing vertex",
         [](K3DModelBuffer &, K3DModelBuffer::MeshRecord &m) { m.m_indices.GetBuffer()[1] = 3; }},
        {"triangles without vertices", [](K3DModelBuffer &, K3DModelBuffer::MeshRecord &m) { m.m_nVertices = 0; }},
    };
    for (const auto &c : cases)
    {
        PathScene s;
        AddProbe(*s.model.pModel);
        AddProbe(*s.model.pModel);
        s.Group(L"good", 0);
        s.Group(L"bad", 1);
        c.pfnBreak(*s.model.pModel, *s.model.pModel->GetMeshRecordAt(1));
        s.Bind();
        s.Cell(0, L"good");
        StraightPath(s.pPath->GetPathCurve(), {{0}, {3}});
        s.Cell(0, L"bad");
        ASSERT_NE(nullptr, s.pPath->GetRow(0)) << c.pszWhat;
        ASSERT_NE(nullptr, s.pPath->GetRow(0)->GetPiece(0)) << c.pszWhat;
        EXPECT_EQ(s.model.pModel->GetMeshRecordAt(0), s.pPath->GetRow(0)->GetPiece(0)->m_pRecord) << c.pszWhat;
        EXPECT_EQ(3u, s.Run().size()) << c.pszWhat;
        s.pPath->SetParameterString(0, L"");
        s.pPath->SetParameterString(0, L"m");
        EXPECT_EQ(nullptr, s.pPath->GetRow(0)->GetPiece(0)) << c.pszWhat;
        EXPECT_EQ(0u, s.Run().size()) << c.pszWhat;
    }
    // A refused reservation skips its unit only.
    ProbeScene s({{0}, {4}});
    Buffers b;
    b.buffers[0].m_iRefuse = 1;
    s.pPath->Generate(nullptr, nullptr, b.pointers, 1);
    ASSERT_EQ(3u, b.buffers[0].m_primitives.size());
    EXPECT_NEAR(2.0, b.buffers[0].m_primitives[1].positions[1].z, 1e-4);
}

TEST(PathMesh, AttachingResolvesTheModel)
{
    // Named before the asset exists: unresolved until the composition
    // attaches the controller again.
    PathScene s;
    s.pPath->SetParameterString(0, L"m");
    AddProbe(*s.model.pModel);
    s.Group(L"probe", 0);
    s.scene.AddModel(L"m", s.model.pModel);
    s.model.bHanded = true;
    s.Cell(0, L"probe");
    EXPECT_EQ(nullptr, s.pPath->GetRefModel());
    EXPECT_EQ(0u, s.pPath->AttachComposition(nullptr, nullptr, 0) & 1);
    EXPECT_EQ(nullptr, s.pPath->GetRefModel());
    EXPECT_EQ(1u, s.pPath->AttachComposition(nullptr, nullptr, 1) & 1);
    EXPECT_EQ(s.model.pModel, s.pPath->GetRefModel());
    StraightPath(s.pPath->GetPathCurve(), {{0}, {2}});
    EXPECT_EQ(2u, s.Run().size());
    // An empty name lets the model go.
    s.pPath->SetParameterString(0, L"");
    EXPECT_EQ(nullptr, s.pPath->GetRefModel());
    EXPECT_EQ(0u, s.Run().size());
}

TEST(PathMesh, RunsInTheItemsRebuild)
{
    // A 'dynamic' item of two slots: the probes go to its first buffer and
    // the boxes of the second row to its second, frame after frame.
    TwoRowScene s;
    K3DMeshBufferItemSerializer &item = *s.scene.pItem;
    item.SetParameterString(K3DMeshBufferItemSerializer::paramDynamicMesh, L"dynamic");
    item.SetParameterInteger(K3DMeshBufferItemSerializer::paramMaterialCount, 2);
    StraightPath(s.pPath->GetPathCurve(), {{0}, {4}});
    for (int f = 0; f < 2; ++f)
    {
        item.PrepareFrame(nullptr);
        item.OnPostUpdate(nullptr, 2);
        item.OnPostUpdate(nullptr, 3);
        EXPECT_EQ(4u * 3, item.GetBuffer(0)->CountOfTotalVertices()) << f;
        EXPECT_EQ(4u * 8, item.GetBuffer(1)->CountOfTotalVertices()) << f;
    }
}
