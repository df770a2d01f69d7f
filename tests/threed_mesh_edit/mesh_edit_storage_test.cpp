// Patches as mesh records (the record arrays and the seven patch blocks),
// the two triangle importers with their weld, the editor's blocks and its
// storage in mesh data sets: layouts, the checks on outside records and
// blocks, and byte-for-byte round trips of generated models.
#include "tests/support/threed_mesh_edit/mesh_edit_fixtures.h"
#include "tests/support/threed_mesh_edit/mesh_edit_models.h"
#include "tests/support/threed_mesh_edit/mesh_edit_weld_oracle.h"
#include "threed/render/k3d_render_buffer.h"

#include "base/nsl_little_endian.h"

#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;
using mesh_edit_fixtures::EditorFault;
using mesh_edit_fixtures::MakeGrid;
using mesh_edit_fixtures::PatchFault;
using mesh_edit_fixtures::SamePatch;
using mesh_edit_models::MakeModel;
using mesh_edit_models::ModelDifference;
using mesh_edit_models::SetBytes;
using Editor = K3DMeshEditor;
using Patch = K3DMeshEditor::Patch;
using Record = K3DMeshDataSet::Mesh;

namespace {

// The offset counts bytes, not values, and is not checked against the block's length. The value is
// read as little-endian whatever the host.
uint32_t U32(const KSystem::KArray<uint8_t> *pBlock, uint32_t offset)
{
    return nsl::GetU32(pBlock->GetBuffer() + offset);
}

// The bytes are copied out, so a test can change them and hand them back to the record the block
// came from.
std::vector<uint8_t> Bytes(const KSystem::KArray<uint8_t> *pBlock)
{
    return std::vector<uint8_t>(pBlock->GetBuffer(), pBlock->GetBuffer() + pBlock->GetLength());
}

// The block must exist and hold four bytes at the offset. Its size stays as it was, so a case
// built on this changes a declared value without changing how much data is there.
void PutBlockU32(Record &record, const wchar_t *pwszName, uint32_t offset, uint32_t value)
{
    std::vector<uint8_t> bytes = Bytes(record.FindBlock(pwszName));
    nsl::PutU32(bytes.data() + offset, value);
    record.SetBlock(pwszName, bytes.data(), (uint32_t)bytes.size());
}

// A grid patch of W × H points (the editor's layers) added to the editor.
Patch *AddGrid(Editor &editor, uint32_t W, uint32_t H)
{
    Patch *pPatch = editor.CreatePatch();
    MakeGrid(*pPatch, W, H, 0, editor.GetWeightLayerCount());
    editor.AddPatch(pPatch);
    return pPatch;
}

// A grid patch of 3 × 2 points with one layer, two degenerate sets and one
// extra triangle on an extra point, brought up to date as a save does.
void MakeSample(Patch &patch)
{
    // Closed columns give the single face line three faces instead of two, the third one wrapping
    // from column 2 back to column 0.
    MakeGrid(patch, 3, 2, Patch::flagColumnsClosed, 1);
    patch.SetName(L"sample");
    patch.SetMaterial(2);
    const K3DFloatVector extra(5, 6, 7);
    // Extra points are numbered after the grid, so this one becomes point 6, the third corner of
    // the triangle below.
    patch.InsertExtraPoints(0, &extra, 1);
    const uint32_t corners[3] = {0, 1, 6};
    // Extra triangles follow the grid's six face slots, so this triangle is face 6 and 0xFF is its
    // face byte.
    patch.InsertExtraTriangle(0, 0xFF, corners);
    const uint32_t a[] = {0, 3}, b[] = {2, 5};
    patch.MakeDegenerateSet(1, a, 2);
    patch.MakeDegenerateSet(0, b, 2);
    patch.m_edges.Add(Patch::Edge{0, 1});
    patch.SetUV(4, 0.25f, 0.75f);
    patch.SetColors(4, 0x80FF0000u, 0x123456);
    // Face byte 2 marks a back face, which the index list writes with reversed winding. Face 2
    // gets a shift so that the shift array holds a value other than 0 to carry through a round
    // trip.
    patch.SetFaceByte(1, 2);
    patch.SetFaceShift(2, 3);
    patch.UpdateVertexNormals();
    patch.UpdateVertexList();
}

} // namespace

TEST(MeshEditBlocks, AnOpenThreeByTwoPatchWritesItsHeaderAndAtMostTwelveIndices)
{
    Editor editor;
    Patch patch(&editor.m_seams);
    MakeGrid(patch, 3, 2);
    Record record;
    patch.WriteMeshRecord(record);
    const KSystem::KArray<uint8_t> *pHeader = record.FindBlock(L"patch_header");
    ASSERT_NE(nullptr, pHeader);
    ASSERT_EQ(64u, pHeader->GetLength());
    // The header holds the column count at offset 4, the line count at 8 and the number of extra
    // triangles at 16.
    EXPECT_EQ(3u, U32(pHeader, 4));
    EXPECT_EQ(2u, U32(pHeader, 8));
    EXPECT_EQ(0u, U32(pHeader, 16));
    for (uint32_t off = 24; off < 64; off += 4)
        EXPECT_EQ(0u, U32(pHeader, off));
    // The face arrays have one byte per grid point, 3 × 2 = 6, although an open grid of this size
    // has only two real faces. The slots of the last column and line stay unused.
    EXPECT_EQ(6u, record.FindBlock(L"face_maps")->GetLength());
    EXPECT_EQ(6u, record.FindBlock(L"face_shifter")->GetLength());
    // Without sets the block is just its two counts of four bytes. The map still has a 32-bit
    // value for each of the six points.
    EXPECT_EQ(8u, record.FindBlock(L"degenerate_set")->GetLength());
    EXPECT_EQ(24u, record.FindBlock(L"degenerate_map")->GetLength());
    // Two valid faces (face columns 2, face line 1), both front faces.
    const std::vector<uint32_t> expected = {0, 3, 4, 0, 4, 1, 1, 4, 5, 1, 5, 2};
    // Each face gives two triangles. Face 0 has corners 0, 3, 4, 1 and is split along 0-4 into 0 3
    // 4 and 0 4 1; two faces make twelve indices.
    ASSERT_EQ(12u, record.m_indexCount);
    EXPECT_EQ(4u, record.m_word);
    EXPECT_EQ(expected, std::vector<uint32_t>(record.m_indices.GetBuffer(), record.m_indices.GetBuffer() + 12));
    EXPECT_EQ(4u, record.m_kind);
    EXPECT_EQ(6u, record.m_vertexCount);
}

TEST(MeshEditBlocks, TheIndexListCoversDrawnFacesWithTheirWindingAfterTheExtraTriangles)
{
    Editor editor;
    Patch patch(&editor.m_seams);
    MakeSample(patch);
    Record record;
    patch.WriteMeshRecord(record);
    // Extra triangle first, then face 0 (front), face 1 (back); face
    // columns of a closed 3-column grid: 3, face lines 1.
    const std::vector<uint32_t> expected = {0, 1, 6, 0, 3, 4, 0, 4, 1, 1, 5, 4, 1, 2, 5, 2, 5, 3, 2, 3, 0};
    // One extra triangle and two for each of the three faces make seven triangles, 21 indices. As
    // a front face, face 1 would give 1 4 5 and 1 5 2; turned, it gives 1 5 4 and 1 2 5. Face 2
    // wraps, so its right side is points 0 and 3.
    EXPECT_EQ(expected, std::vector<uint32_t>(record.m_indices.GetBuffer(),
                                              record.m_indices.GetBuffer() + record.m_indices.GetLength()));
    EXPECT_EQ(expected.size(), record.m_indexCount);
}

TEST(MeshEditBlocks, WritingThenReadingRestoresThePatch)
{
    Editor editor;
    Patch patch(&editor.m_seams);
    MakeSample(patch);
    Record record;
    // A block the patch does not know must survive the write, because a record may also carry
    // blocks of other owners, such as the editor's.
    record.SetBlock(L"other", "x", 1);
    patch.WriteMeshRecord(record);
    EXPECT_NE(nullptr, record.FindBlock(L"other"));
    Patch read(&editor.m_seams);
    read.ReadMeshRecord(record);
    // PatchFault gives an empty text when it finds nothing wrong. It runs on the patch just as
    // read, before the update calls can rebuild anything.
    EXPECT_EQ("", PatchFault(read));
    // The sample had its normals and vertex list updated before it was written, so the patch read
    // back goes through the same two steps before the comparison.
    read.UpdateVertexNormals();
    read.UpdateVertexList();
    EXPECT_TRUE(SamePatch(patch, read));
    EXPECT_EQ(1u, read.GetExtraTriangleCount());
    EXPECT_EQ(2u, read.GetDegenerateSets().GetSetCount());
    // Byte 6 belongs to the extra triangle, behind the six grid slots, so this shows that the face
    // bytes are read past the grid.
    EXPECT_EQ(0xFF, read.GetFaceByte(6));
}

// Records a reader must refuse or cut: each case changes a record written
// from the sample and checks what the patch keeps.
TEST(MeshEditBlocks, OutsideRecordsAreCheckedBeforeTheyAreRead)
{
    struct Case
    {
        const char *name;
        std::function<void(Record &)> change;
        std::function<void(const Patch &)> check;
    };
    // A refused record of the right kind still passes on its name, but no points, faces or layers:
    // the patch is left empty rather than half filled.
    auto onlyName = [](const Patch &p) {
        EXPECT_EQ(0u, p.GetPointCount());
        EXPECT_EQ(0u, p.GetFaceCount());
        EXPECT_EQ(0u, p.GetWeightLayerCount());
        EXPECT_TRUE(p.GetName() == KSystem::KString(L"sample"));
    };
    const Case cases[] = {
        {"63-byte header",
         [](Record &r) {
             // The header is 64 bytes long, so this is one byte short.
             std::vector<uint8_t> b = Bytes(r.FindBlock(L"patch_header"));
             r.SetBlock(L"patch_header", b.data(), 63);
         },
         onlyName},
        {"W = H = 65536 (W x H wraps in 32 bits)",
         [](Record &r) {
             // The product is 2^32, which is 0 in 32 bits and would seem to fit the record's seven
             // vertices. The size check needs a wider product.
             PutBlockU32(r, L"patch_header", 4, 65536);
             PutBlockU32(r, L"patch_header", 8, 65536);
         },
         onlyName},
        {"no columns and 2^31 lines (an empty grid walked line by line)",
         [](Record &r) {
             // Zero columns times any number of lines is 0 points, which passes a check on the
             // product alone. The line count would still drive a loop of 2^31 steps, so the sides
             // have to be checked as well.
             PutBlockU32(r, L"patch_header", 4, 0);
             PutBlockU32(r, L"patch_header", 8, 0x80000000u);
         },
         onlyName},
        {"grid beyond the vertex count", [](Record &r) { PutBlockU32(r, L"patch_header", 8, 3); }, onlyName},
        {"a million layers", [](Record &r) { PutBlockU32(r, L"patch_header", 12, 1000000); }, onlyName},
        {"triangles beyond the indices", [](Record &r) { PutBlockU32(r, L"patch_header", 16, 8); }, onlyName},
        {"short position array", [](Record &r) { r.m_positions.Resize(3); }, onlyName},
        {"short index array", [](Record &r) { r.m_indices.Resize(2); }, onlyName},
        {"short normal array gives zero normals", [](Record &r) { r.m_normals.Resize(2); },
         [](const Patch &p) {
             // Missing normals are not a reason to refuse the record: all seven points stay and
             // every normal is zero, not just those past the array's end.
             ASSERT_EQ(7u, p.GetPointCount());
             for (uint32_t i = 0; i < 7; ++i)
                 EXPECT_EQ(0.0f, p.GetNormal(i).x + p.GetNormal(i).y + p.GetNormal(i).z);
         }},
        {"short colour and texture arrays give defaults",
         [](Record &r) {
             r.m_colors.Resize(1);
             r.m_texCoords.RemoveAll();
         },
         [](const Patch &p) {
             // Point 4 had its own colours and texture coordinates in the sample. Colour white,
             // second colour 0 and texture coordinate 0 show that the defaults took their place.
             EXPECT_EQ(0xFFFFFFFFu, p.GetColors(4).color);
             EXPECT_EQ(0u, p.GetColors(4).color2);
             EXPECT_EQ(0.0f, p.GetUV(4).u);
         }},
        {"triangle corner past the points", [](Record &r) { r.m_indices[2] = 7; },
         [](const Patch &p) {
             // The points are 0 to 6, so corner 7 is one past the end. The triangle is dropped,
             // and the face count falls from seven to the six grid slots.
             EXPECT_EQ(0u, p.GetExtraTriangleCount());
             EXPECT_EQ(6u, p.GetFaceCount());
         }},
        {"map value above the set count", [](Record &r) { PutBlockU32(r, L"degenerate_map", 4, 9); },
         [](const Patch &p) {
             // The value at byte offset 4 belongs to point 1. There are two sets, so 9 refers to
             // none and is read as 0; the sets themselves stay.
             EXPECT_EQ(0u, p.GetDegenerateValue(1));
             EXPECT_EQ(2u, p.GetDegenerateSets().GetSetCount());
         }},
        {"8-byte set block declaring n = 1, m = 2",
         [](Record &r) {
             // These eight bytes are only the two counts. The set entry and the two members they
             // announce are absent, so no set is read and the map values are cleared with them.
             uint8_t b[8];
             nsl::PutU32(b, 1);
             nsl::PutU32(b + 4, 2);
             r.SetBlock(L"degenerate_set", b, 8);
         },
         [](const Patch &p) {
             EXPECT_EQ(0u, p.GetDegenerateSets().GetSetCount());
             EXPECT_EQ(0u, p.GetDegenerateValue(0));
         }},
        {"set counts wrapping in 32 bits",
         [](Record &r) {
             // A set entry takes twelve bytes and a member four. Both products for 0x40000000 are
             // multiples of 2^32, so in 32 bits the needed size comes out as just the eight bytes
             // of counts and would seem to fit.
             PutBlockU32(r, L"degenerate_set", 0, 0x40000000);
             PutBlockU32(r, L"degenerate_set", 4, 0x40000000);
         },
         [](const Patch &p) { EXPECT_EQ(0u, p.GetDegenerateSets().GetSetCount()); }},
        {"set member past the points", [](Record &r) { PutBlockU32(r, L"degenerate_set", 8 + 24, 40); },
         [](const Patch &p) {
             // The members start at 8 + 2 × 12 = 32, so it is the first member that becomes 40.
             // One bad member discards both sets, and point 3, which was in one of them, is left
             // with value 0.
             EXPECT_EQ(0u, p.GetDegenerateSets().GetSetCount());
             EXPECT_EQ(0u, p.GetDegenerateValue(3));
         }},
        {"map disagreeing with the sets is followed", [](Record &r) { PutBlockU32(r, L"degenerate_map", 4 * 4, 1); },
         [](const Patch &p) {
             // Byte offset 16 is point 4, which was in no set. The value 1 in the map makes it a
             // member of the first set, which grows from two points to three: the map decides over
             // the stored member lists.
             Editor::DegenerateSet entry;
             ASSERT_NE(nullptr, p.GetDegenerateSet(entry, 4));
             EXPECT_EQ(3u, entry.count);
         }},
        {"longer blocks are cut to the patch",
         [](Record &r) {
             // Seven points with one layer need seven weights, while 100 bytes would hold 25, and
             // seven faces need only seven of the 100 face bytes. The excess is ignored and an
             // empty degenerate map is accepted.
             std::vector<uint8_t> b(100, 3);
             r.SetBlock(L"face_maps", b.data(), 100);
             r.SetBlock(L"weight_maps", b.data(), 100);
             r.SetBlock(L"degenerate_map", b.data(), 0);
         },
         [](const Patch &p) {
             EXPECT_EQ(3, p.GetFaceByte(6));
             EXPECT_EQ(7u, p.m_weights.GetLength());
         }},
        {"weights block ending inside a value",
         [](Record &r) {
             // The first four bytes are 1.0 as a little-endian float. The last two are the low
             // half of the second weight; its missing high half counts as zero.
             const uint8_t b[6] = {0, 0, 0x80, 0x3F, 0x12, 0x34};
             r.SetBlock(L"weight_maps", b, 6);
         },
         [](const Patch &p) {
             EXPECT_EQ(1.0f, p.GetWeight(0, 0));
             uint32_t bits;
             const float w = p.GetWeight(1, 0);
             // The bits are compared through memcpy because 0x3412 is a tiny subnormal float, for
             // which a comparison by value would tell little.
             std::memcpy(&bits, &w, 4);
             EXPECT_EQ(0x3412u, bits) << "the low half of the second weight from the block";
             EXPECT_EQ(0.0f, p.GetWeight(2, 0));
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Editor editor;
        // Each case starts from a freshly written sample, so a change made for one case cannot
        // affect the next.
        Patch sample(&editor.m_seams);
        MakeSample(sample);
        Record record;
        sample.WriteMeshRecord(record);
        c.change(record);
        Patch read(&editor.m_seams);
        read.ReadMeshRecord(record);
        // Whatever the record held, the patch must be consistent in itself, so this check comes
        // before the one for the case.
        EXPECT_EQ("", PatchFault(read));
        c.check(read);
        // Both updates walk the points and faces that were kept, so an index left pointing past
        // the arrays would show up here.
        read.UpdateVertexNormals();
        read.UpdateFaceNormals();
    }
}

TEST(MeshEditBlocks, ARecordOfAnotherKindLeavesThePatch)
{
    Editor editor;
    Patch patch(&editor.m_seams);
    Record record;
    // Both readers take kind 4 only. Another kind changes nothing at all, not even the name,
    // unlike a refused record of kind 4, whose name is taken over.
    record.m_kind = 2;
    record.m_name = L"lines";
    patch.ReadMeshRecord(record);
    patch.ImportMeshRecord(record);
    EXPECT_EQ(0u, patch.GetName().GetLength());
}

namespace {

// A kind-4 record of the points (positions and normals) and triangles.
void FillRecord(Record &record, const std::vector<K3DFloatVector> &positions,
                const std::vector<K3DFloatVector> &normals, const std::vector<uint32_t> &indices)
{
    record.m_kind = 4;
    record.m_name = L"soup";
    // The counts come from the positions and indices. The normals keep their own length, so a
    // caller can pass none or too few and leave the importer to cope with the difference.
    record.m_vertexCount = (uint32_t)positions.size();
    record.m_indexCount = (uint32_t)indices.size();
    record.m_positions.Resize((uint32_t)positions.size());
    for (size_t i = 0; i < positions.size(); ++i)
        record.m_positions[i] = K3DFloatVector4(positions[i].x, positions[i].y, positions[i].z, 0);
    record.m_normals.Resize((uint32_t)normals.size());
    for (size_t i = 0; i < normals.size(); ++i)
        record.m_normals[i] = K3DFloatVector4(normals[i].x, normals[i].y, normals[i].z, 0);
    record.m_indices.Resize((uint32_t)indices.size());
    for (size_t i = 0; i < indices.size(); ++i)
        record.m_indices[i] = indices[i];
}

} // namespace

TEST(MeshEditBlocks, ImportWeldsCoincidentPointsOfAgreeingNormals)
{
    struct Case
    {
        // The normal of the second point. The first case is almost parallel to the first point's
        // normal, the second is perpendicular to it, although both points share one position.
        K3DFloatVector second;
        bool welded;
    } cases[] = {{K3DFloatVector(0, 0.0001f, 1), true}, {K3DFloatVector(0, 1, 0), false}};
    for (const Case &c : cases)
    {
        Editor editor;
        Patch patch(&editor.m_seams);
        Record record;
        FillRecord(record, {K3DFloatVector(1, 2, 3), K3DFloatVector(1, 2, 3), K3DFloatVector(0, 0, 0)},
                   {K3DFloatVector(0, 0, 1), c.second, K3DFloatVector(0, 0, 1)}, {0, 1, 2});
        patch.ImportMeshRecord(record);
        EXPECT_EQ("", PatchFault(patch));
        EXPECT_EQ(c.welded ? 1u : 0u, patch.GetDegenerateSets().GetSetCount());
        EXPECT_EQ(c.welded ? 1u : 0u, patch.GetDegenerateValue(1));
        // Welding removes no point. The two points stay separate and are joined only by a set, so
        // the triangle keeps its three corners in either case.
        EXPECT_EQ(3u, patch.GetPointCount());
        EXPECT_EQ(1u, patch.GetExtraTriangleCount());
        // The imported patch has no grid, so the extra triangle is face 0. Import marks it 1, a
        // front face.
        EXPECT_EQ(1, patch.GetFaceByte(0));
        EXPECT_NEAR(1.0, patch.GetNormal(1).Length(), 1e-6);
    }
}

TEST(MeshEditBlocks, ImportDropsTrianglesPastTheVerticesAndDefaultsShortArrays)
{
    Editor editor;
    Patch patch(&editor.m_seams);
    Record record;
    // The second triangle refers to vertex 3, but there are only vertices 0 to 2. It is dropped
    // and the third moves up to position 1, which is why its first corner is 2.
    FillRecord(record, {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(0, 1, 0)}, {},
               {0, 1, 2, 0, 1, 3, 2, 1, 0});
    patch.ImportMeshRecord(record);
    EXPECT_EQ("", PatchFault(patch));
    ASSERT_EQ(2u, patch.GetExtraTriangleCount());
    uint32_t corners[3];
    patch.GetExtraTriangle(1, corners);
    EXPECT_EQ(2u, corners[0]);
    EXPECT_EQ(0xFFFFFFFFu, patch.GetColors(0).color);
    EXPECT_EQ(0.0f, patch.GetNormal(0).z);
}

TEST(MeshEditBlocks, TheGridWeldGivesTheLiteralLoopsSets)
{
    std::mt19937 r(223);
    for (int cloud = 0; cloud < 200; ++cloud)
    {
        SCOPED_TRACE(cloud);
        const uint32_t n = 1 + r() % 2000;
        // Every third cloud is squeezed into ±0.0001, so that many unrelated points also come
        // close enough to test the search for neighbours.
        const float spread = cloud % 3 == 0 ? 1e-4f : 1.0f;
        std::vector<K3DFloatVector> positions, normals;
        for (uint32_t i = 0; i < n; ++i)
        {
            // About two in three points repeat an earlier one, which may itself be a copy, so
            // chains of near neighbours build up. The first point has nothing to copy.
            if (i > 0 && r() % 3 != 0)
            {
                // A coincident or near-coincident copy of an earlier point.
                K3DFloatVector p = positions[r() % i];
                // Half of the copies are exact. The others move by at most 0.000008, so that pairs
                // at slightly different distances are compared as well.
                const float d = (r() % 2 == 0) ? 0.0f : mesh_edit_models::Uniform(r, -8e-6f, 8e-6f);
                p.x += d;
                p.y -= d * 0.5f;
                positions.push_back(p);
                // A tilt of up to 0.08 is about 4.6 degrees, so these normals nearly agree. A
                // quarter of the copies get a perpendicular normal instead and must not be joined
                // to an upright one merely because the position matches.
                K3DFloatVector m(0, mesh_edit_models::Uniform(r, 0, 0.08f), 1);
                normals.push_back(r() % 4 == 0 ? K3DFloatVector(1, 0, 0) : m.GetNormalized());
                continue;
            }
            positions.push_back(K3DFloatVector(mesh_edit_models::Uniform(r, -spread, spread),
                                               mesh_edit_models::Uniform(r, -spread, spread),
                                               mesh_edit_models::Uniform(r, -spread, spread)));
            normals.push_back(K3DFloatVector(0, 0, 1));
        }
        Editor editor;
        Patch grid(&editor.m_seams), literal(&editor.m_seams);
        Record record;
        FillRecord(record, positions, normals, {});
        grid.ImportMeshRecord(record);
        literal.ImportMeshRecord(record);
        // Both patches come from the same import, so they differ in nothing but the weld. The
        // literal one has its sets removed and computed anew, and any difference left comes from
        // the two ways of finding pairs.
        literal.ClearDegenerateSets();
        literal.m_degenerateSets.Clear();
        mesh_edit_weld_oracle::LiteralWeld(literal);
        ASSERT_TRUE(SamePatch(grid, literal));
    }
}

TEST(MeshEditBlocks, ImportVertexBufferJoinsTrianglesAndLooseVertices)
{
    K3DRenderBuffer buffer;
    const K3DFloatVector4 triangle[3] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1),
                                         K3DFloatVector4(0, 1, 0, 1)};
    const K3DFloatVector4 line[2] = {K3DFloatVector4(5, 5, 5, 1), K3DFloatVector4(6, 5, 5, 1)};
    const uint32_t triIndices[3] = {0, 1, 2}, lineIndices[2] = {0, 1};
    // The third argument is the primitive type: 4 is a triangle list and 2, in the next call, a
    // line list. Indices start at 0 again in each mesh, so the importer has to shift them.
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, 4, 3, 3, triangle, nullptr, nullptr, nullptr, triIndices));
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, 2, 2, 2, line, nullptr, nullptr, nullptr, lineIndices));
    // A triangle mesh and a line mesh: five points, one triangle.
    Editor editor;
    Patch patch(&editor.m_seams);
    patch.ImportVertexBuffer(buffer);
    EXPECT_EQ("", PatchFault(patch));
    ASSERT_EQ(5u, patch.GetPointCount());
    ASSERT_EQ(1u, patch.GetExtraTriangleCount());
    uint32_t corners[3];
    patch.GetExtraTriangle(0, corners);
    EXPECT_EQ(0u, corners[0]);
    EXPECT_EQ(1u, corners[1]);
    EXPECT_EQ(2u, corners[2]);
    // The line's two vertices follow the triangle's three and become points 3 and 4. They are kept
    // as points although no triangle uses them.
    EXPECT_EQ(6.0f, patch.GetPosition(4).x);
    // A triangle mesh behind the lines: its corners follow every vertex
    // before it.
    ASSERT_EQ(0, buffer.AddIndexedPrimitiveList(nullptr, 0, 4, 3, 3, triangle, nullptr, nullptr, nullptr, triIndices));
    Patch three(&editor.m_seams);
    three.ImportVertexBuffer(buffer);
    ASSERT_EQ(8u, three.GetPointCount());
    ASSERT_EQ(2u, three.GetExtraTriangleCount());
    three.GetExtraTriangle(1, corners);
    // The second triangle's corners are its own indices 0 to 2 plus the 3 + 2 vertices before it,
    // so 5 to 7. Counting only vertices of triangle meshes would give 3 to 5.
    EXPECT_EQ(5u, corners[0]);
    EXPECT_EQ(7u, corners[2]);
}

TEST(MeshEditStorage, TwoPatchesBoundToOneRecordGetARecordEach)
{
    Editor editor;
    Patch *a = AddGrid(editor, 2, 2), *b = AddGrid(editor, 3, 2);
    K3DMeshDataSet data;
    editor.SaveToMeshData(data);
    // After the first save each patch is bound to its own record. Binding b to the record of a
    // makes both claim the same one, and writing both into it would lose the first patch.
    b->SetMeshRecord(a->GetMeshRecord());
    editor.SaveToMeshData(data);
    ASSERT_EQ(2u, data.GetMeshCount());
    EXPECT_NE(a->GetMeshRecord(), b->GetMeshRecord());
    Editor loaded;
    loaded.LoadFromMeshData(data);
    ASSERT_EQ(2u, loaded.GetPatchCount());
    // The point counts 4 and 6 tell the patches apart and show that neither record was overwritten
    // by the other patch.
    EXPECT_EQ(4u, loaded.GetPatchAt(0)->GetPointCount());
    EXPECT_EQ(6u, loaded.GetPatchAt(1)->GetPointCount());
}

// --- Editor storage -----------------------------------------------------

TEST(MeshEditStorage, AnEditorWithoutPatchesStoresItsLayersOnOneRecord)
{
    Editor editor;
    editor.InsertWeightLayer(0, L"ab");
    editor.InsertWeightLayer(1, L"重み");
    K3DMeshDataSet data;
    editor.SaveToMeshData(data);
    uint32_t tag, word;
    data.GetHeader(tag, word);
    EXPECT_EQ(528u, tag);
    EXPECT_EQ(0u, word);
    ASSERT_EQ(1u, data.GetMeshCount());
    const KSystem::KArray<uint8_t> *pInfo = data.GetMesh(0)->FindBlock(L"mesh_info");
    ASSERT_NE(nullptr, pInfo);
    // The block is a 16-byte header, 160 bytes for the two layers and then the names. Names are
    // 16-bit characters with a terminator, so both two-letter names take 3 × 2 = 6 bytes.
    EXPECT_EQ(16u + 160u + 6u + 6u, pInfo->GetLength());
    EXPECT_EQ(16u, U32(pInfo, 0));
    EXPECT_EQ(2u, U32(pInfo, 8));
    // The names start right behind the layer data, at 16 + 160.
    EXPECT_EQ(176u, U32(pInfo, 12));
    EXPECT_EQ(0x3F800000u, U32(pInfo, 16 + 16)) << "the record's matrix starts with 1";
    const KSystem::KArray<uint8_t> *pSeams = data.GetMesh(0)->FindBlock(L"seams_set");
    ASSERT_NE(nullptr, pSeams);
    // Without seams the block is still written, as two counts of zero.
    EXPECT_EQ(std::vector<uint8_t>(8, 0), Bytes(pSeams));
    EXPECT_FALSE(editor.IsChanged());

    // Loading it back: the empty record's patch goes, the layers stay.
    Editor loaded;
    // The record is there only to carry the editor's blocks, as there was no patch to hold them.
    // Loading must not turn it into an empty patch.
    loaded.LoadFromMeshData(data);
    EXPECT_EQ(0u, loaded.GetPatchCount());
    ASSERT_EQ(2u, loaded.GetWeightLayerCount());
    EXPECT_STREQ(L"重み", loaded.GetWeightLayerName(1));
    EXPECT_TRUE(loaded.IsUpdatePending());
    EXPECT_FALSE(loaded.IsChanged());
}

TEST(MeshEditStorage, SavingReusesBoundRecordsAndShrinksTheList)
{
    Editor editor;
    MakeModel(editor, 7);
    std::mt19937 r(1);
    // The model for this seed may have fewer than three patches. The loop tops it up, since the
    // steps below swap and remove by fixed positions.
    while (editor.GetPatchCount() < 3)
        mesh_edit_models::AddGeneratedPatch(editor, mesh_edit_models::kindTube, r);
    K3DMeshDataSet data;
    editor.SaveToMeshData(data);
    ASSERT_EQ(3u, data.GetMeshCount());
    std::vector<Record *> records;
    for (uint32_t i = 0; i < 3; ++i)
    {
        records.push_back(data.GetMesh(i));
        // Saving binds each patch to the record it was written to, in the order of the patch list.
        // The later saves find the records again through this binding.
        EXPECT_EQ(records[i], editor.GetPatchAt(i)->GetMeshRecord());
    }
    editor.SaveToMeshData(data);
    ASSERT_EQ(3u, data.GetMeshCount());
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(records[i], data.GetMesh(i));
    // A reordered list moves the records with their patches.
    editor.SwapPatchOrder(0, 2);
    editor.SaveToMeshData(data);
    EXPECT_EQ(records[2], data.GetMesh(0));
    EXPECT_EQ(records[0], data.GetMesh(2));
    // The editor's blocks belong on the first record. After the swap that is a different one, so
    // the save has to write them there.
    EXPECT_NE(nullptr, data.GetMesh(0)->FindBlock(L"mesh_info"));
    editor.RemovePatchAt(1);
    editor.SaveToMeshData(data);
    // The record of the removed patch must leave the data set too, or loading would bring the
    // patch back.
    EXPECT_EQ(2u, data.GetMeshCount());
}

TEST(MeshEditStorage, ASaveKeepsRewritingEditsThatTouchNoChangeByte)
{
    Editor editor;
    Patch *pPatch = editor.CreatePatch();
    MakeGrid(*pPatch, 3, 3);
    editor.AddPatch(pPatch);
    K3DMeshDataSet data;
    editor.SaveToMeshData(data);
    const uint32_t corners[3] = {0, 4, 8};
    // The triangle is inserted after the first save, with no call that marks the patch as
    // modified. The second save still has to write it, so it cannot rely on that mark alone.
    pPatch->InsertExtraTriangle(0, 1, corners);
    editor.SaveToMeshData(data);
    Editor loaded;
    loaded.LoadFromMeshData(data);
    ASSERT_EQ(1u, loaded.GetPatchCount());
    EXPECT_EQ(1u, loaded.GetPatchAt(0)->GetExtraTriangleCount());
}

TEST(MeshEditStorage, SeamsKeepTheirFlagsAndAbsentPatchesAreDroppedOnReading)
{
    Editor editor;
    Patch *a = AddGrid(editor, 2, 2), *b = AddGrid(editor, 2, 2);
    const Editor::PatchPoint joined[] = {{a, 1}, {b, 0}};
    // The first argument is stored as the seam's flags and is expected again after loading.
    editor.GetSeams().AddSeam(1, joined, 2);
    // A point of a patch that is not in the editor.
    Patch outside(&editor.m_seams);
    MakeGrid(outside, 2, 2);
    const Editor::PatchPoint three[] = {{a, 3}, {b, 2}, {&outside, 0}};
    editor.GetSeams().AddSeam(0, three, 3);
    K3DMeshDataSet data;
    editor.SaveToMeshData(data);
    const KSystem::KArray<uint8_t> *pSeams = data.GetMesh(0)->FindBlock(L"seams_set");
    // The block holds two counts, two seam entries of twelve bytes and five points of eight bytes
    // each.
    ASSERT_EQ(8u + 24u + 40u, pSeams->GetLength());
    // The fifth point is the one on the outside patch. That patch has no position in the editor's
    // list, so all bits of its patch index are set.
    EXPECT_EQ(0xFFFFFFFFu, U32(pSeams, 8 + 24 + 32));
    Editor loaded;
    loaded.LoadFromMeshData(data);
    EXPECT_EQ("", EditorFault(loaded));
    ASSERT_EQ(2u, loaded.GetSeams().GetLength());
    EXPECT_EQ(1u, loaded.GetSeams()[0]->flags);
    // Only the point without a patch is dropped. The seam itself survives, since two of its points
    // remain.
    EXPECT_EQ(2u, loaded.GetSeams()[1]->points.GetLength());
    // The seam still points at outside, which is declared after editor and so destroyed before it.
    // Emptying the seams first leaves no reference to a destroyed patch.
    editor.GetSeams().RemoveAll();
}

// Editor blocks that do not hold what they declare.
TEST(MeshEditStorage, EditorBlocksAreCheckedBeforeTheyAreRead)
{
    struct Case
    {
        // The text identifies the case in failure messages and is also compared below to decide
        // whether the layer names are checked.
        const char *name;
        std::function<void(Record &)> change;
        uint32_t layers, seams;
    };
    const Case cases[] = {
        {"as written", [](Record &) {}, 2, 2},
        {"layer count beyond the block", [](Record &r) { PutBlockU32(r, L"mesh_info", 8, 3); }, 2, 2},
        {"more than 1024 layers", [](Record &r) { PutBlockU32(r, L"mesh_info", 8, 5000); }, 2, 2},
        {"record offset outside the block", [](Record &r) { PutBlockU32(r, L"mesh_info", 0, 0x7FFFFFF0); }, 2, 2},
        {"names offset outside the block", [](Record &r) { PutBlockU32(r, L"mesh_info", 12, 100000); }, 2, 2},
        {"a name without its terminator",
         [](Record &r) {
             // Two bytes less remove the terminator of the last name. The name then ends with the
             // block and must still be read as bc.
             std::vector<uint8_t> b = Bytes(r.FindBlock(L"mesh_info"));
             r.SetBlock(L"mesh_info", b.data(), (uint32_t)b.size() - 2);
         },
         2, 2},
        {"seam points beyond the point area", [](Record &r) { PutBlockU32(r, L"seams_set", 8 + 12 + 8, 3); }, 2, 0},
        {"seam counts wrapping in 32 bits",
         [](Record &r) {
             // A point takes eight bytes, and 0x20000000 × 8 is 2^32, which is 0 in 32 bits. With
             // a wrapped size the points would seem to need no room at all.
             PutBlockU32(r, L"seams_set", 0, 0x20000000);
             PutBlockU32(r, L"seams_set", 4, 0x20000000);
         },
         2, 0},
        {"a point past its patch drops the seam", [](Record &r) { PutBlockU32(r, L"seams_set", 8 + 24 + 4, 99); }, 2,
         1},
        {"a patch index out of range drops the seam", [](Record &r) { PutBlockU32(r, L"seams_set", 8 + 24 + 16, 7); },
         2, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        Editor editor;
        editor.InsertWeightLayer(0, L"a");
        editor.InsertWeightLayer(1, L"bc");
        // These grids are made with the editor's two layers, so each patch header also says two.
        // That is why the cases with an unusable mesh_info block still expect two layers: the
        // count then comes from the first patch.
        Patch *a = AddGrid(editor, 2, 2), *b = AddGrid(editor, 2, 2);
        const Editor::PatchPoint s1[] = {{a, 1}, {b, 0}}, s2[] = {{a, 3}, {b, 2}};
        editor.GetSeams().AddSeam(0, s1, 2);
        editor.GetSeams().AddSeam(1, s2, 2);
        K3DMeshDataSet data;
        editor.SaveToMeshData(data);
        // The editor's blocks are on the first record, so changing that one record reaches both
        // the layers and the seams.
        c.change(*data.GetMesh(0));
        Editor loaded;
        loaded.LoadFromMeshData(data);
        EXPECT_EQ("", EditorFault(loaded));
        EXPECT_EQ(c.layers, loaded.GetWeightLayerCount());
        EXPECT_EQ(c.seams, loaded.GetSeams().GetLength());
        // Only in these two cases can the names be relied on. Where the block is unusable, the
        // count is taken from the patch and there are no names to read. The conversion to
        // std::string makes this a comparison of text, not of addresses.
        if (std::string(c.name) == "as written" || std::string(c.name) == "a name without its terminator")
        {
            EXPECT_STREQ(L"a", loaded.GetWeightLayerName(0));
            EXPECT_STREQ(L"bc", loaded.GetWeightLayerName(1));
        }
    }
}

TEST(MeshEditStorage, EveryPatchTakesTheEditorsLayerCount)
{
    Editor editor;
    editor.InsertWeightLayer(0, L"only");
    Patch *pPatch = editor.CreatePatch();
    MakeGrid(*pPatch, 2, 2, 0, 1);
    editor.AddPatch(pPatch);
    K3DMeshDataSet data;
    editor.SaveToMeshData(data);
    // The patch's header claims three layers, the editor's block one.
    PutBlockU32(*data.GetMesh(0), L"patch_header", 12, 3);
    Editor loaded;
    loaded.LoadFromMeshData(data);
    EXPECT_EQ("", EditorFault(loaded));
    // The editor's count wins over the header's: the patch is cut from the three layers it claims
    // to one.
    EXPECT_EQ(1u, loaded.GetPatchAt(0)->GetWeightLayerCount());
    // Without the editor's block, the first patch's count, as unnamed
    // attribute layers.
    data.GetMesh(0)->m_blocks.RemoveAll();
    pPatch->SetModified();
    // All blocks of the record were just removed, so this save has to write the patch's blocks and
    // the editor's again before they are altered below.
    editor.SaveToMeshData(data);
    PutBlockU32(*data.GetMesh(0), L"patch_header", 12, 3);
    std::vector<uint8_t> info = Bytes(data.GetMesh(0)->FindBlock(L"mesh_info"));
    // Eight bytes are less than the 16-byte header of this block, so it cannot be used and the
    // three layers claimed by the patch header count instead.
    data.GetMesh(0)->SetBlock(L"mesh_info", info.data(), 8);
    loaded.LoadFromMeshData(data);
    EXPECT_EQ("", EditorFault(loaded));
    ASSERT_EQ(3u, loaded.GetWeightLayerCount());
    EXPECT_EQ(0u, loaded.GetWeightLayerInfo(2)->flags);
    // A usable block of no layers is the editor's count all the same.
    Editor none;
    K3DMeshDataSet noLayers;
    none.SaveToMeshData(noLayers);
    // A block written by an editor without layers is complete and says 0. That must not be taken
    // for a missing block: the count stays 0 and the patch loses the three layers in its header.
    const std::vector<uint8_t> empty = Bytes(noLayers.GetMesh(0)->FindBlock(L"mesh_info"));
    data.GetMesh(0)->SetBlock(L"mesh_info", empty.data(), (uint32_t)empty.size());
    loaded.LoadFromMeshData(data);
    EXPECT_EQ("", EditorFault(loaded));
    EXPECT_EQ(0u, loaded.GetWeightLayerCount());
    EXPECT_EQ(0u, loaded.GetPatchAt(0)->GetWeightLayerCount());
}

TEST(MeshEditStorage, PlainSetsImportTrianglesAndOtherKindsLoadEmpty)
{
    K3DMeshDataSet data;
    Record *pRecord = new Record;
    FillRecord(*pRecord, {K3DFloatVector(0, 0, 0), K3DFloatVector(1, 0, 0), K3DFloatVector(0, 1, 0)}, {}, {0, 1, 2});
    data.AddMesh(pRecord);
    Editor editor;
    // The mark is cleared by hand, so the check below shows that importing does not set it.
    editor.m_modified = 0;
    // The data set has no editor header, so its record goes through the triangle importer. The
    // resulting patch is not bound to the record, unlike one loaded from the editor's own storage.
    editor.LoadFromMeshData(data);
    ASSERT_EQ(1u, editor.GetPatchCount());
    EXPECT_EQ(nullptr, editor.GetPatchAt(0)->GetMeshRecord());
    EXPECT_EQ(1u, editor.GetPatchAt(0)->GetExtraTriangleCount());
    EXPECT_FALSE(editor.IsChanged());
    EXPECT_FALSE(editor.IsUpdatePending());
    // With a header tag that is neither the editor's own 528 nor that of a plain set, nothing is
    // imported. The patch from the previous load is removed all the same.
    data.SetHeader(777, 0);
    editor.LoadFromMeshData(data);
    EXPECT_EQ(0u, editor.GetPatchCount());
}

TEST(MeshEditStorage, GeneratedModelsRoundTripByteForByte)
{
    for (uint32_t seed = 0; seed < 300; ++seed)
    {
        SCOPED_TRACE(seed);
        Editor first;
        MakeModel(first, seed);
        K3DMeshDataSet saved;
        first.SaveToMeshData(saved);
        const std::vector<uint8_t> bytes = SetBytes(saved);
        // Two empty byte arrays would compare equal, so the round trip proves something only if
        // the save has produced data.
        ASSERT_FALSE(bytes.empty());

        // The bytes go through a new data set and a new editor, so nothing can carry over from the
        // first editor except what was stored.
        K3DMeshDataSet read;
        ASSERT_TRUE(read.Load(bytes.data(), (uint32_t)bytes.size()));
        Editor second;
        second.LoadFromMeshData(read);
        ASSERT_EQ("", EditorFault(second));
        K3DMeshDataSet again;
        second.SaveToMeshData(again);
        // The models are compared before the bytes because ModelDifference reports what differs,
        // while unequal byte arrays show only that something does.
        ASSERT_EQ("", ModelDifference(first, second));
        ASSERT_EQ(bytes, SetBytes(again));

        // The text form is tried for every tenth seed, 30 of the 300 models.
        if (seed % 10 != 0)
            continue;
        // The same through the Base64 text.
        const KSystem::KString text(saved.GetText());
        K3DMeshDataSet fromText;
        fromText.SetText(text.GetBuffer());
        Editor third;
        third.LoadFromMeshData(fromText);
        K3DMeshDataSet textAgain;
        third.SaveToMeshData(textAgain);
        // Saving the third editor must give the same text again, and its model is compared with
        // the first editor directly, not with the second.
        ASSERT_TRUE(KSystem::KString(textAgain.GetText()) == text);
        ASSERT_EQ("", ModelDifference(first, third));
    }
}
