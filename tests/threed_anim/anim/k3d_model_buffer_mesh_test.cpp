// The model buffer's meshes: records kept by the Add and Update operations
// over the shared pools, the checks that keep indices and runs inside their
// arrays, the primitive buffer, the rebuild with morphing, and the mesh
// utilities.
#include "threed/anim/k3d_model_buffer.h"

#include "tests/support/counting_allocator.h"
#include "tests/threed_anim/support/mesh_content_buffer.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/render/k3d_render_vertex_buffer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace KovaraGL;
using model_test::MeshContentBuffer;

namespace {

typedef K3DModelBuffer::MeshRecord Record;

// No object lies behind this address. The tests compare it and hand it on, so nothing they reach
// may read through it.
K3DMaterial *const g_pMaterial = reinterpret_cast<K3DMaterial *>(0x5670);

// A model drawing into a recording buffer it owns.
struct RecordedModel
{
    // Members are initialised in the order they are declared, so the recorder exists before the
    // constructor body attaches it. The model owns it from then on; this pointer is for looking at
    // the record and must not be deleted here.
    MeshContentBuffer *pRecorder = new MeshContentBuffer;
    K3DModelBuffer model;
    RecordedModel() { model.AttachRenderVertexBuffer(pRecorder, true); }
    size_t Calls() const { return pRecorder->m_calls.size(); }
};

// Positions carry w 1 and the directions of N carry w 0. The difference matters in the pool test:
// an entry written by P that reads back with w 0 has really been cleared.
K3DFloatVector4 P(double x, double y, double z)
{
    return K3DFloatVector4(x, y, z, 1);
}

K3DFloatVector4 N(double x, double y, double z)
{
    return K3DFloatVector4(x, y, z, 0);
}

const K3DFloatVector4 g_quad[4] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(1, 1, 0)};
const K3DFloatVector4 g_up[4] = {N(0, 0, 1), N(0, 0, 1), N(0, 0, 1), N(0, 0, 1)};
// The triangles share the edge 1-2 and both wind counterclockwise seen from +z, in agreement with
// g_up. The winding tests rely on that agreement.
const uint32_t g_quadIndices[6] = {0, 1, 2, 2, 1, 3};

// Returns a copy, so a list taken before a call can be compared with the record after it.
std::vector<uint32_t> Indices(const Record &record)
{
    return std::vector<uint32_t>(record.m_indices.GetBuffer(),
                                 record.m_indices.GetBuffer() + record.m_indices.GetLength());
}

// Scoped real render hooks (the record replaced is put back).
struct RenderHooks
{
    // The initialiser runs before the constructor body, so this holds the hook that was in place
    // before the install.
    const K3DDeviceHook *pSaved = GetDeviceHook();
    RenderHooks() { k3dInstallRenderHooks(); }
    ~RenderHooks() { SetDeviceHook(pSaved); }
};

TEST(ModelBufferMeshes, AddsKeepRecordsOverSharedPools)
{
    RecordedModel r;
    K3DModelBuffer &m = r.model;
    const K2DFloatVector uv[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const Color3D colours[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
    ASSERT_EQ(0, m.AddIndexedTriangleList(g_pMaterial, 0, 2, 4, g_quad, g_up, uv, colours, g_quadIndices));
    // A second mesh over the same pool run shares it.
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 4, m.GetVertexAt(0), m.GetNormalAt(0), nullptr, nullptr,
                                          g_quadIndices));
    // The second add passed an address inside the pool, which is taken as a reference to an
    // existing run and not copied. A copy would make this 8.
    EXPECT_EQ(4u, m.GetVertexCount());
    EXPECT_EQ(4u, m.GetNormalCount());
    const Record &a = *m.GetMeshRecordAt(0), &b = *m.GetMeshRecordAt(1);
    EXPECT_EQ(0, b.m_iFirstVertex);
    EXPECT_EQ(0, b.m_iFirstNormal);
    EXPECT_EQ(g_pMaterial, a.m_pMaterial);
    ASSERT_EQ(4u, a.m_uvMap.GetLength());
    ASSERT_EQ(4u, a.m_colorMap.GetLength());
    for (uint32_t i = 0; i < 4; ++i)
    {
        EXPECT_FALSE(a.m_uvMap[i] != uv[i]);
        EXPECT_EQ(colours[i].rgbAdd, a.m_colorMap[i].rgbAdd);
    }
    // A null source leaves the map empty, even though the mesh with the same vertices has one.
    EXPECT_EQ(0u, b.m_uvMap.GetLength());
    EXPECT_EQ(std::vector<uint32_t>(g_quadIndices, g_quadIndices + 6), Indices(b));
    // The render buffer gets the record's copy of the indices.
    EXPECT_NE(std::string::npos,
              r.pRecorder->LastCall().find(threed_test::CallRecorder::Format(b.m_indices.GetBuffer())));

    // A strip of 10 triangles has 12 vertices.
    std::vector<K3DFloatVector4> strip(12), other(11, P(9, 9, 9));
    // The source lies outside the pool, so its 12 vertices are appended behind the 4 that are
    // there. The strip starts at 4 and the pool ends at 16.
    ASSERT_EQ(0, m.AddTriangleStrip(nullptr, 0, 10, strip.data(), nullptr, nullptr, nullptr));
    const Record &s = *m.GetMeshRecordAt(2);
    EXPECT_EQ(5, s.m_typePrimitive);
    EXPECT_EQ(10u, s.m_nPrimitives);
    EXPECT_EQ(12u, s.m_nVertices);
    EXPECT_EQ(4, s.m_iFirstVertex);
    // Without normals the first normal is -1 and the normal pool does not grow, so the two pools
    // can differ in length.
    EXPECT_EQ(-1, s.m_iFirstNormal);
    EXPECT_EQ(16u, m.GetVertexCount());

    // Another triangle count leaves the record while the call goes on.
    const size_t nCalls = r.Calls();
    // Nine triangles need 11 vertices, which is what the source holds. The pool keeps its zeros
    // since the record describes 10 triangles, yet the result is 0 and the call reaches the
    // recorder.
    EXPECT_EQ(0, m.UpdateTriangleStrip(2, 0, 9, other.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(nCalls + 1, r.Calls());
    // A find result of 0 means that the text starts with these words. The arguments behind them
    // are addresses that differ from run to run, so they stay out of the match.
    EXPECT_EQ(0u, r.pRecorder->LastCall().find("UpdateTriangleStrip(2, 0, 9"));
    EXPECT_EQ(0.0f, m.GetVertexAt(4)->x);
    // The matching count writes the pool and lowers the current count.
    m.MarkVerticesCurrent(0, 16);
    // Ten triangles read 12 vertices, so the source must grow by one before the matching update.
    other.resize(12, P(9, 9, 9));
    EXPECT_EQ(0, m.UpdateTriangleStrip(2, 0, 10, other.data(), nullptr, nullptr, nullptr));
    EXPECT_EQ(9.0f, m.GetVertexAt(15)->x);
    // The update rewrote the run from entry 4 on, so the current count falls from 16 to the run's
    // first entry. The 4 entries before it are still current.
    EXPECT_EQ(4u, m.GetCurrentVertexCount());

    // A line list keeps whole primitives only.
    const uint32_t lines[5] = {0, 1, 2, 3, 1};
    // Five indices at two per line make two lines. The fifth index is dropped, and both the record
    // and the forwarded call see four.
    ASSERT_EQ(0, m.AddIndexedPrimitiveList(nullptr, 0, 2, 5, 4, g_quad, nullptr, nullptr, nullptr, lines));
    const Record &l = *m.GetMeshRecordAt(3);
    EXPECT_EQ(2, l.m_typePrimitive);
    EXPECT_EQ(2u, l.m_nPrimitives);
    EXPECT_EQ(4u, l.m_indices.GetLength());
    EXPECT_EQ(0u, r.pRecorder->LastCall().find("AddIndexedPrimitiveList(0x0, 0, 2, 4, 4"));
}

TEST(ModelBufferMeshes, WindingFlagSwapsTrianglesFacingAwayFromTheirNormals)
{
    // The first triangle's normals point away from its face, the second's
    // along it.
    const K3DFloatVector4 positions[6] = {P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(0, 0, 1), P(1, 0, 1), P(0, 1, 1)};
    // The triangle 0, 1, 2 winds towards +z while its normals say -z, so its last two indices
    // change places with the flag set: 0, 2, 1. The triangle 3, 4, 5 agrees with its normals and
    // stays.
    const K3DFloatVector4 normals[6] = {N(0, 0, -1), N(0, 0, -1), N(0, 0, -1), N(0, 0, 1), N(0, 0, 1), N(0, 0, 1)};
    const uint32_t indices[6] = {0, 1, 2, 3, 4, 5};
    for (const bool bFlag : {true, false})
    {
        RecordedModel r;
        ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, bFlag ? (uint32_t)K3DModelBuffer::flagFixWinding : 0u, 2,
                                                    6, positions, normals, nullptr, nullptr, indices));
        const std::vector<uint32_t> expected =
            bFlag ? std::vector<uint32_t>{0, 2, 1, 3, 4, 5} : std::vector<uint32_t>{0, 1, 2, 3, 4, 5};
        EXPECT_EQ(expected, Indices(*r.model.GetMeshRecordAt(0)));
        ASSERT_EQ(1u, r.pRecorder->m_indices.size());
        // The render buffer must be given the corrected list, or it would draw another winding
        // than the record describes.
        EXPECT_EQ(expected, r.pRecorder->m_indices[0]);
    }
}

// Indices and pool runs outside their arrays (loaders feed file data here)
// are refused before anything is recorded or forwarded.
TEST(ModelBufferMeshes, RefusesIndicesAndRunsOutsideTheirArrays)
{
    // With three vertices the valid indices are 0 to 2, so 3 is the first value that must be
    // refused.
    const uint32_t toCount[3] = {0, 1, 3};
    // The bad index 4 stands in the first triangle, so the list also serves the calls that read
    // one triangle of it.
    const uint32_t quadBeyond[6] = {0, 1, 4, 2, 1, 3};
    struct Case
    {
        const char *pszWhat;
        std::function<int32_t(K3DModelBuffer &)> call;
    };
    const Case cases[] = {
        {"an index equal to the vertex count",
         [&](K3DModelBuffer &m) {
             return m.AddIndexedTriangleList(nullptr, 0, 1, 3, g_quad, nullptr, nullptr, nullptr, toCount);
         }},
        {"a vertex run one past the pool end",
         [&](K3DModelBuffer &m) {
             // Three vertices from entry 2 cover 2, 3 and 4, while the pool holds 0 to 3. The
             // indices themselves are in range, so the run is the one thing to refuse.
             return m.AddIndexedTriangleList(nullptr, 0, 1, 3, m.GetVertexAt(2), nullptr, nullptr, nullptr,
                                             g_quadIndices);
         }},
        {"a normal run one past the pool end",
         [&](K3DModelBuffer &m) {
             // The vertices here are acceptable and would be appended. The normal run has to be
             // checked before that happens, so that a refusal leaves nothing half done.
             return m.AddIndexedTriangleList(nullptr, 0, 1, 3, g_quad, m.GetNormalAt(2), nullptr, nullptr,
                                             g_quadIndices);
         }},
        {"a strip past the pool end",
         [&](K3DModelBuffer &m) {
             // Three strip triangles need five vertices and the pool has four.
             return m.AddTriangleStrip(nullptr, 0, 3, m.GetVertexAt(0), nullptr, nullptr, nullptr);
         }},
        {"an address between pool entries",
         [&](K3DModelBuffer &m) {
             // Four bytes into a sixteen-byte entry: the address lies inside the pool but is not
             // the start of an entry, so it names no run.
             const auto *p =
                 reinterpret_cast<const K3DFloatVector4 *>(reinterpret_cast<const char *>(m.GetVertexAt(0)) + 4);
             return m.AddIndexedTriangleList(nullptr, 0, 1, 3, p, nullptr, nullptr, nullptr, g_quadIndices);
         }},
        {"an index list whose size wraps 32 bits",
         [&](K3DModelBuffer &m) {
             // 0x55555556 triangles need 0x100000002 indices. In 32 bits that is 2, which would
             // pass for a tiny list.
             return m.AddIndexedTriangleList(nullptr, 0, 0x55555556u, 3, g_quad, nullptr, nullptr, nullptr,
                                             g_quadIndices);
         }},
        {"a vertex count whose size wraps 32 bits",
         [&](K3DModelBuffer &m) {
             // 0x10000000 vertices of 16 bytes make 0x100000000 bytes, which is 0 in 32 bits.
             return m.AddIndexedTriangleList(nullptr, 0, 1, 0x10000000u, g_quad, nullptr, nullptr, nullptr,
                                             g_quadIndices);
         }},
        {"a primitive list index equal to the vertex count",
         [&](K3DModelBuffer &m) {
             return m.AddIndexedPrimitiveList(nullptr, 0, 2, 2, 2, g_quad, nullptr, nullptr, nullptr, toCount + 1);
         }},
        {"an update index equal to the vertex count",
         [&](K3DModelBuffer &m) {
             return m.UpdateIndexedTriangleList(0, 0, 2, 4, nullptr, nullptr, nullptr, nullptr, quadBeyond);
         }},
        {"an update of a record whose run the pool lost",
         [&](K3DModelBuffer &m) {
             // The record still describes vertices 0 to 3 after the pool has shrunk to two
             // entries. Writing the four source vertices to the recorded run would go past the
             // pool's end.
             m.ResizeVertexPool(2);
             return m.UpdateIndexedTriangleList(0, 0, 2, 4, g_quad, nullptr, nullptr, nullptr, nullptr);
         }},
        {"an update whose pool vertices run past the pool end",
         [&](K3DModelBuffer &m) {
             // Here the source is the faulty side: four vertices from entry 2 would read up to
             // entry 5 of a pool of four.
             return m.UpdateIndexedTriangleList(0, 0, 2, 4, m.GetVertexAt(2), nullptr, nullptr, nullptr, nullptr);
         }},
        {"a primitive-list update index beyond the count",
         [&](K3DModelBuffer &m) {
             return m.UpdateIndexedPrimitiveList(0, 0, 6, 4, nullptr, nullptr, nullptr, nullptr, quadBeyond);
         }},
        {"a sub-list index beyond the record's vertices",
         [&](K3DModelBuffer &m) { return m.UpdateSubIndexedTriangleList(0, 1, 0, 1, quadBeyond); }},
        {"extended attributes whose size wraps 32 bits",
         [&](K3DModelBuffer &m) { return m.SetExtendVertexAttribute(0, 0x40000001u, 4, nullptr); }},
        {"extended attributes above 1 GiB",
         [&](K3DModelBuffer &m) { return m.SetExtendVertexAttribute(0, 0x4000001u, 4, nullptr); }},
    };
    for (const Case &c : cases)
    {
        // A fresh model for each case, since a case may change the model itself, as the one that
        // shrinks the vertex pool does.
        RecordedModel r;
        ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, 0, 2, 4, g_quad, g_up, nullptr, nullptr, g_quadIndices));
        const size_t nCalls = r.Calls();
        const std::vector<uint32_t> before = Indices(*r.model.GetMeshRecordAt(0));
        // The operations answer 0 when they were carried out and 1 when they refused.
        EXPECT_EQ(1, c.call(r.model)) << c.pszWhat;
        EXPECT_EQ(nCalls, r.Calls()) << c.pszWhat << ": " << r.pRecorder->LastCall();
        EXPECT_EQ(1u, r.model.GetMeshRecordCount()) << c.pszWhat;
        // The vertex count is not compared, because one case shrinks that pool on purpose before
        // its refused call.
        EXPECT_EQ(4u, r.model.GetNormalCount()) << c.pszWhat;
        EXPECT_EQ(before, Indices(*r.model.GetMeshRecordAt(0))) << c.pszWhat;
        // The refused sub-list was meant for slot 1, which must still be empty.
        EXPECT_EQ(0u, r.model.GetMeshRecordAt(0)->m_subIndices[1].GetLength()) << c.pszWhat;
        // The two attribute cases, over 4 vertices: 0x40000001 values each give 0x100000004, which
        // is 4 in 32 bits, and 0x4000001 values of 4 bytes each give 0x40000010 bytes, sixteen
        // more than 1 GiB.
        EXPECT_EQ(0u, r.model.GetMeshRecordAt(0)->m_nExtendWidth) << c.pszWhat;
    }
}

// The fixture supplies the allocator counters and the failure switch used below. They are shared
// static state, so a test that sets the switch has to put it back.
class ModelPrimitiveBuffer : public CountingAllocatorTest
{};

TEST_F(ModelPrimitiveBuffer, BlockIsSizedInSixtyFourBitsAndTested)
{
    {
        RecordedModel r;
        K3DVertexBufferInterface::PrimitiveBuffer buffer;
        // A vertex takes 48 bytes over the four vertex arrays. The first entry asks for 0x1600000
        // * 48 = 1107296256 bytes, above 1 GiB. The second would shrink to 28 bytes in 32-bit
        // arithmetic: 32 left from the vertices and 4 less than a full wrap from the indices.
        const struct
        {
            uint32_t nIndices, nVertices;
        } absurd[] = {{0, 0x1600000}, {0xFFFFFFFFu, 0x15555556u}};
        for (const auto &a : absurd)
        {
            const uint32_t nCalls = s_nCalls;
            EXPECT_EQ(1, r.model.AllocatePrimitiveBuffer(buffer, 4, a.nIndices, a.nVertices));
            EXPECT_EQ(nCalls, s_nCalls) << "asked the allocator for a block above 1 GiB";
            EXPECT_EQ(nullptr, buffer.pvVertex);
            EXPECT_EQ(nullptr, buffer.pIndexedList);
        }
        // A block the allocator cannot give: nothing to add from.
        s_bFail = true;
        EXPECT_EQ(1, r.model.AllocatePrimitiveBuffer(buffer, 4, 3, 3));
        // The switch goes back at once, as the good allocation further down uses the same
        // allocator.
        s_bFail = false;
        // A failed allocation leaves null in the pointers of the buffer, which is what lets the
        // following add recognise that there is nothing to take.
        EXPECT_EQ(nullptr, buffer.pvVertex);
        EXPECT_EQ(nullptr, buffer.pvNormal);
        EXPECT_EQ(nullptr, buffer.pvUVMap);
        EXPECT_EQ(nullptr, buffer.pColor);
        EXPECT_EQ(nullptr, buffer.pIndexedList);
        const size_t nCalls = r.Calls();
        // The add is refused before it records or forwards, so a caller that missed the failed
        // allocation does no harm to the model.
        EXPECT_EQ(1, r.model.AddPrimitiveBuffer(g_pMaterial, 0, 4, buffer, 3, 3));
        EXPECT_EQ(nCalls, r.Calls());
        EXPECT_EQ(0u, r.model.GetMeshRecordCount());

        // A block that is had: the five arrays in order, freed by the add.
        ASSERT_EQ(0, r.model.AllocatePrimitiveBuffer(buffer, 4, 3, 3));
        // Twelve floats for each of three vertices are 144 bytes, and three indices add 12, so the
        // block is 156 bytes.
        EXPECT_EQ(12 * 3 * 4 + 3 * 4u, s_nLastSize);
        // Positions and normals take 16 bytes an entry, uv and colour 8. For three vertices the
        // arrays therefore start at 0, 48, 96, 120 and 144.
        EXPECT_EQ(reinterpret_cast<char *>(buffer.pvVertex) + 48, reinterpret_cast<char *>(buffer.pvNormal));
        EXPECT_EQ(reinterpret_cast<char *>(buffer.pvNormal) + 48, reinterpret_cast<char *>(buffer.pvUVMap));
        EXPECT_EQ(reinterpret_cast<char *>(buffer.pvUVMap) + 24, reinterpret_cast<char *>(buffer.pColor));
        EXPECT_EQ(reinterpret_cast<char *>(buffer.pColor) + 24, reinterpret_cast<char *>(buffer.pIndexedList));
        // The indices are written backwards, 2, 1, 0, so the record shows that it took the list
        // from this block and did not number the vertices itself.
        for (uint32_t i = 0; i < 3; ++i)
        {
            buffer.pvVertex[i] = g_quad[i], buffer.pvNormal[i] = g_up[i];
            buffer.pvUVMap[i] = K2DFloatVector(), buffer.pColor[i] = Color3D(), buffer.pIndexedList[i] = 2 - i;
        }
        EXPECT_EQ(0, r.model.AddPrimitiveBuffer(g_pMaterial, 0, 4, buffer, 3, 3));
        // The add takes the buffer by reference and clears its pointers with the block. A caller
        // must not write through pointers it kept from before.
        EXPECT_EQ(nullptr, buffer.pvVertex);
        ASSERT_EQ(1u, r.model.GetMeshRecordCount());
        // The record reads correctly after the block is gone, so it holds its own copy of the
        // indices.
        EXPECT_EQ((std::vector<uint32_t>{2, 1, 0}), Indices(*r.model.GetMeshRecordAt(0)));
    }
}

TEST(ModelBufferPools, MarkCurrentRulesAndAddresses)
{
    const struct
    {
        // The current part is a run from entry 0 of the given length. Marking extends it only from
        // inside or from its end: with 2 current, a run from 5 would leave entries 2 to 4 unmarked
        // in between, so the count stays 2.
        uint32_t nCurrent, iFirst, nCount, nExpected;
    } cases[] = {
        {0, 10, 5, 0},   // first beyond the pool
        {2, 5, 3, 2},    // current below first
        {5, 5, 3, 8},    // run from the current count
        {6, 3, 1, 6},    // run inside the current part
        {5, 5, 100, 10}, // count clipped to the pool
        {0, 0, 4, 4},
    };
    for (const bool bNormals : {false, true})
        for (const auto &c : cases)
        {
            K3DModelBuffer m;
            ASSERT_EQ(0, bNormals ? m.ResizeNormalPool(10) : m.ResizeVertexPool(10));
            auto mark = [&](uint32_t f, uint32_t n) {
                bNormals ? m.MarkNormalsCurrent(f, n) : m.MarkVerticesCurrent(f, n);
            };
            // The starting count is set through the same operation, from entry 0. This relies on
            // the rule that the last case checks by itself.
            mark(0, c.nCurrent);
            mark(c.iFirst, c.nCount);
            EXPECT_EQ(c.nExpected, bNormals ? m.GetCurrentNormalCount() : m.GetCurrentVertexCount())
                << c.nCurrent << ' ' << c.iFirst << ' ' << c.nCount;
        }

    K3DModelBuffer m;
    ASSERT_EQ(0, m.ResizeVertexPool(10));
    EXPECT_NE(nullptr, m.GetVertexAt(9));
    EXPECT_EQ(nullptr, m.GetVertexAt(10));
    EXPECT_EQ(3, m.IndexOfVertex(m.GetVertexAt(3)));
    // A valid object that does not belong to the pool. The lookup has to answer -1 for it, as that
    // answer separates sources to copy from runs to share.
    K3DFloatVector4 outside;
    EXPECT_EQ(-1, m.IndexOfVertex(&outside));
    // One entry past the end has the right alignment and directly follows the pool, so this checks
    // the upper bound itself.
    EXPECT_EQ(-1, m.IndexOfVertex(m.GetVertexAt(9) + 1));
    // The pools are looked up separately: a vertex address is no normal, whatever its position.
    EXPECT_EQ(-1, m.IndexOfNormal(m.GetVertexAt(3)));
    // Entries that come back after a shrink are zero.
    *m.GetVertexAt(9) = P(7, 7, 7);
    m.MarkVerticesCurrent(0, 10);
    ASSERT_EQ(0, m.ResizeVertexPool(5));
    // Shrinking from 10 to 5 takes the current count along, since it may not exceed the pool.
    EXPECT_EQ(5u, m.GetCurrentVertexCount());
    ASSERT_EQ(0, m.ResizeVertexPool(10));
    EXPECT_EQ(0.0f, m.GetVertexAt(9)->x);
    // The entry was written with w 1, so reading 0 here shows that the whole entry was cleared and
    // not just its position.
    EXPECT_EQ(0.0f, m.GetVertexAt(9)->w);

    // The unfilled forms leave such entries as the pool held them, clamp the
    // current count on a shrink as the others do, and grow the pool for the
    // caller to write.
    for (const bool bNormals : {false, true})
    {
        // From here on the lambdas run the same steps on either pool, so the vertex and the normal
        // forms have to keep the same rules.
        K3DModelBuffer u;
        auto resize = [&](uint32_t n) { return bNormals ? u.ResizeNormalPool(n) : u.ResizeVertexPool(n); };
        auto resizeUnfilled = [&](uint32_t n) {
            return bNormals ? u.ResizeNormalPoolUnfilled(n) : u.ResizeVertexPoolUnfilled(n);
        };
        auto at = [&](uint32_t i) { return bNormals ? u.GetNormalAt(i) : u.GetVertexAt(i); };
        auto current = [&]() { return bNormals ? u.GetCurrentNormalCount() : u.GetCurrentVertexCount(); };
        ASSERT_EQ(0, resize(10));
        *at(9) = P(7, 8, 9);
        bNormals ? u.MarkNormalsCurrent(0, 10) : u.MarkVerticesCurrent(0, 10);
        ASSERT_EQ(0, resizeUnfilled(5));
        EXPECT_EQ(5u, bNormals ? u.GetNormalCount() : u.GetVertexCount());
        EXPECT_EQ(5u, current());
        ASSERT_EQ(0, resizeUnfilled(10));
        // Growing does not make entries current. The count stays at the 5 that the shrink left,
        // until the caller has written the rest and marks it.
        EXPECT_EQ(5u, current());
        ASSERT_NE(nullptr, at(9));
        // Nothing wrote entry 9 after the shrink, so the 7, 8, 9 from before it are still there.
        // The filled forms above would give zeros, and callers of these forms must write an entry
        // before they read it.
        EXPECT_EQ(7.0f, at(9)->x) << bNormals;
        EXPECT_EQ(9.0f, at(9)->z) << bNormals;
        // The growth to 40 has to carry over what the pool held, even if it moves to another
        // block. Entries 10 to 39 have no defined content here, so just their addresses are looked
        // at.
        ASSERT_EQ(0, resizeUnfilled(40));
        ASSERT_NE(nullptr, at(39));
        EXPECT_EQ(nullptr, at(40));
        EXPECT_EQ(7.0f, at(9)->x) << bNormals;
    }
}

// Fills a model with a triangle list, a strip and a line list with
// extended attributes, a density, a sub-list and two morph targets.
void FillForRebuild(K3DModelBuffer &m, K3DMaterial *pMaterial)
{
    const K2DFloatVector uv[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const Color3D colours[5] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
    ASSERT_EQ(0, m.AddIndexedTriangleList(pMaterial, 0, 2, 4, g_quad, g_up, uv, colours, g_quadIndices));
    std::vector<K3DFloatVector4> strip(5, P(2, 3, 4));
    ASSERT_EQ(0, m.AddTriangleStrip(nullptr, 0, 3, strip.data(), strip.data(), nullptr, colours));
    const uint32_t lines[4] = {0, 1, 2, 3};
    // The address of entry 0 makes the line list share the first mesh's vertex run, so the rebuild
    // also has to cope with two records over one run.
    ASSERT_EQ(0, m.AddIndexedPrimitiveList(nullptr, 0, 2, 4, 4, m.GetVertexAt(0), nullptr, uv, nullptr, lines));
    // Two values for each of the four vertices of mesh 0.
    const uint32_t extend[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, m.SetExtendVertexAttribute(0, 2, 4, extend));
    ASSERT_EQ(0, m.SetSubMeshDensity(1, 2.5f, 3));
    const uint32_t sub[3] = {3, 1, 0};
    ASSERT_EQ(0, m.UpdateSubIndexedTriangleList(0, 2, 0, 1, sub));
    Record &record = *m.GetMeshRecordAt(0);
    record.m_morphTargetNames.Add(new KSystem::KString(L"smile"));
    record.m_morphTargetNames.Add(new KSystem::KString(L"frown"));
    for (const wchar_t *pwszName : {L"smile", L"frown"})
    {
        auto *pMesh = new K3DModelBuffer::MorphMesh;
        pMesh->m_nVertices = 4;
        pMesh->m_vertices.Resize(4);
        // The target "smile" gets a weight for each of its 4 vertices, "frown" just 2. The rebuild
        // forwards weights for the first and leaves them out for the second.
        pMesh->m_weights.Resize(pwszName[0] == L's' ? 4 : 2);
        m.SetMorphMesh(pwszName, pMesh);
    }
    // Index 1 in the order the names were added, thus "frown".
    const uint32_t target = 1;
    const float weight = 0.5f;
    // Recorded whatever the render buffer answers (no morphing allocated).
    m.SetMorphingApplication(0, &target, &weight, 1);
    ASSERT_EQ(1u, record.m_appliedTargets.GetLength());
}

// The reverse search is limited to position 0, so it tests whether the line starts with the prefix
// and does not look further along it.
std::vector<std::string> Without(const std::vector<std::string> &lines, const char *pszPrefix)
{
    std::vector<std::string> kept;
    for (const std::string &line : lines)
        if (line.rfind(pszPrefix, 0) != 0)
            kept.push_back(line);
    return kept;
}

TEST(ModelBufferMeshes, RebuildReissuesTheAddsAndEmptiesAppliedMorphing)
{
    RecordedModel r;
    FillForRebuild(r.model, g_pMaterial);
    // Taken as a copy, because the recorder's own lists are emptied before the rebuild fills them
    // again.
    const std::vector<std::string> original = r.pRecorder->m_content;
    r.pRecorder->m_content.clear();
    r.pRecorder->m_calls.clear();
    r.model.RebuildRenderBuffer();
    // Each mesh with its attributes and sub-lists, in mesh order; densities
    // go for every mesh (the defaults where none was set).
    std::vector<std::string> expected = Without(original, "density"),
                             rebuilt = Without(r.pRecorder->m_content, "density");
    // The fill adds the meshes first and then attributes and sub-lists, while the rebuild finishes
    // one mesh before the next. Sorting makes the two comparable by content, without regard to
    // order.
    std::sort(expected.begin(), expected.end());
    std::sort(rebuilt.begin(), rebuilt.end());
    EXPECT_EQ(expected, rebuilt);
    // The sorted comparison says nothing about order, so this checks it: the attributes of mesh 0
    // come directly after its add.
    EXPECT_EQ(0u, r.pRecorder->m_content[1].find("extend 0"));
    std::vector<std::string> densities;
    for (const std::string &line : r.pRecorder->m_content)
        if (line.rfind("density", 0) == 0)
            densities.push_back(line);
    // Mesh 1 keeps the 2.5 and 3 set in the fill. Meshes 0 and 2 had no density set and are sent 4
    // and -1.
    EXPECT_EQ((std::vector<std::string>{"density 0 4 -1", "density 1 2.5 3", "density 2 4 -1"}), densities);
    for (uint32_t i = 0; i < r.model.GetMeshRecordCount(); ++i)
        EXPECT_EQ(0u, r.model.GetMeshRecordAt(i)->m_appliedTargets.GetLength());

    // The morph targets: weights only where they cover every vertex.
    std::vector<std::string> morphing;
    // The text is cut at its second comma, which drops the addresses and counts behind the mesh
    // and target numbers. A call with a single comma, such as AllocateMorphing(0, 2), is kept
    // whole.
    for (const std::string &call : r.pRecorder->m_calls)
        if (call.find("Morphing") != std::string::npos)
            morphing.push_back(call.substr(0, call.find(',', call.find(',') + 1)));
    EXPECT_EQ((std::vector<std::string>{"AllocateMorphing(0, 2)", "SetMorphingTargetMesh(0, 0",
                                        "SetMorphingTargetWeight(0, 0", "SetMorphingTargetMesh(0, 1",
                                        "SetMorphingApplication(0, 0x0"}),
              morphing);
    // The clearing has to come first. Adding before it would either double the meshes or lose the
    // new ones.
    EXPECT_EQ(0u, r.pRecorder->m_calls[0].find("ClearBuffer"));
}

TEST(ModelBufferMeshes, RealRenderBufferDescribesTheRecords)
{
    // Declared before the model, so the hooks are in place when the model asks for its render
    // buffer and are put back after the model is destroyed.
    RenderHooks hooks;
    K3DModelBuffer m;
    ASSERT_NE(nullptr, m.GetRenderVertexBuffer());
    // The material is null here, as a real render buffer must not be handed an address with no
    // object behind it.
    FillForRebuild(m, nullptr);
    m.RebuildRenderBuffer();
    // The fill already sent three meshes. Equal counts after the rebuild show that it replaced
    // them and did not append three more.
    ASSERT_EQ(m.GetMeshRecordCount(), m.GetRenderVertexBuffer()->GetMeshCount());
    for (uint32_t i = 0; i < m.GetMeshRecordCount(); ++i)
    {
        K3DVertexBufferInterface::MeshInfo info = {};
        ASSERT_EQ(0, m.GetMeshInfoAt(info, i, 0, 0, 0)) << i;
        const Record &record = *m.GetMeshRecordAt(i);
        EXPECT_EQ(record.m_typePrimitive, info.typeMesh) << i;
        EXPECT_EQ(record.m_nPrimitives, info.countPrimitive) << i;
        EXPECT_EQ(record.m_nVertices, info.countVertex) << i;
    }
}

// Position triples of every triangle of a record.
std::vector<std::vector<float>> Triangles(K3DModelBuffer &m, const Record &record)
{
    std::vector<std::vector<float>> triangles;
    // Written as k + 2 < length so that an empty or short list yields nothing; subtracting 2 from
    // an unsigned length of 0 would wrap.
    for (uint32_t k = 0; k + 2 < record.m_indices.GetLength(); k += 3)
    {
        std::vector<float> t;
        for (uint32_t j = 0; j < 3; ++j)
        {
            const K3DFloatVector4 &p = *m.GetVertexAt(record.m_iFirstVertex + record.m_indices[k + j]);
            t.insert(t.end(), {p.x, p.y, p.z});
        }
        triangles.push_back(t);
    }
    return triangles;
}

TEST(ModelBufferGeometry, CompactKeepsEveryTriangleAndMovesItsVertexData)
{
    std::mt19937 random(29);
    for (int round = 0; round < 4; ++round)
    {
        RecordedModel r;
        K3DModelBuffer &m = r.model;
        // Positions, uv and colour all tell the vertex's original place.
        std::vector<K3DFloatVector4> positions(20);
        std::vector<K2DFloatVector> uvs(20);
        std::vector<Color3D> colours(20);
        for (uint32_t i = 0; i < 20; ++i)
        {
            // The y value is twice the vertex's first place, so that place can be worked out after
            // the move. The x value also tells the rounds apart.
            positions[i] = P(i + 100 * round, i * 2, 0);
            uvs[i] = K2DFloatVector((float)i, 0.5f);
            colours[i] = Color3D(i, 7);
        }
        std::vector<uint32_t> a(9), b(6);
        // The first mesh draws from vertices 0 to 11 and the second from 8 to 19 of the same run.
        // They may overlap in 8 to 11, and vertices that neither draws can go.
        for (uint32_t &i : a)
            i = random() % 12;
        for (uint32_t &i : b)
            i = 8 + random() % 12;
        ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 3, 20, positions.data(), positions.data(), uvs.data(),
                                              colours.data(), a.data()));
        ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 20, m.GetVertexAt(0), m.GetNormalAt(0), nullptr, nullptr,
                                              b.data()));
        // An unused run, then a strip.
        ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 0, 6, positions.data(), positions.data(), nullptr, nullptr,
                                              nullptr));
        ASSERT_EQ(0, m.AddTriangleStrip(nullptr, 0, 3, positions.data() + 3, positions.data() + 3, nullptr, nullptr));
        m.GetMeshRecordAt(0)->m_morphTargetNames.Add(new KSystem::KString(L"t"));
        auto *pMorph = new K3DModelBuffer::MorphMesh;
        // The morph target has to have as many vertices as the mesh that names it, since its
        // arrays are compacted along with that mesh.
        pMorph->m_nVertices = 20;
        for (uint32_t i = 0; i < 20; ++i)
            pMorph->m_vertices.Add(positions[i]), pMorph->m_weights.Add((float)i);
        m.SetMorphMesh(L"t", pMorph);

        std::vector<std::vector<std::vector<float>>> before;
        for (uint32_t i = 0; i < 2; ++i)
            before.push_back(Triangles(m, *m.GetMeshRecordAt(i)));
        ASSERT_EQ(0, m.CompactVertexPool());
        // The pool held 20 + 6 + 5 vertices. The undrawn run of 6 goes in each round, so the count
        // must fall whatever the random indices are.
        EXPECT_LT(m.GetVertexCount(), 20u + 6 + 5);
        EXPECT_EQ(m.GetVertexCount(), m.GetNormalCount());
        EXPECT_EQ(m.GetVertexCount(), m.GetCurrentVertexCount());
        for (uint32_t i = 0; i < 2; ++i)
        {
            const Record &record = *m.GetMeshRecordAt(i);
            // Added in 64 bits, so that a broken first vertex or count cannot wrap to a small sum
            // and pass.
            ASSERT_LE((uint64_t)record.m_iFirstVertex + record.m_nVertices, m.GetVertexCount());
            for (uint32_t k = 0; k < record.m_indices.GetLength(); ++k)
                ASSERT_LT(record.m_indices[k], record.m_nVertices);
            EXPECT_EQ(before[i], Triangles(m, record)) << round << ' ' << i;
        }
        const Record &first = *m.GetMeshRecordAt(0);
        ASSERT_EQ(first.m_nVertices, first.m_uvMap.GetLength());
        // The pointer given to SetMorphMesh is read again here: compaction changes that same
        // object in place, and its arrays must shrink with the mesh.
        ASSERT_EQ(first.m_nVertices, pMorph->m_nVertices);
        for (uint32_t k = 0; k < first.m_nVertices; ++k)
        {
            const K3DFloatVector4 &p = *m.GetVertexAt(first.m_iFirstVertex + k);
            // Among the source vertices just vertex 0 has y 0, and as the lowest one it can only
            // stand at k 0. A zero position further on is thus no vertex and has no attributes to
            // compare.
            if (p.y == 0 && p.x == 0 && k != 0)
                continue; // a gap inside the run
            // A vertex with y 14 started at place 7, so its uv x, its colour and its weight must
            // all say 7.
            const uint32_t original = (uint32_t)p.y / 2;
            EXPECT_EQ((float)original, first.m_uvMap[k].x);
            EXPECT_EQ(original, first.m_colorMap[k].rgbMul);
            EXPECT_EQ(p.x, pMorph->m_vertices[k].x);
            EXPECT_EQ((float)original, pMorph->m_weights[k]);
        }
        // The unused run is gone; the strip keeps its five vertices in order.
        EXPECT_EQ(0u, m.GetMeshRecordAt(2)->m_nVertices);
        const Record &strip = *m.GetMeshRecordAt(3);
        ASSERT_EQ(5u, strip.m_nVertices);
        for (uint32_t k = 0; k < 5; ++k)
            EXPECT_EQ(positions[3 + k].x, m.GetVertexAt(strip.m_iFirstVertex + k)->x);
        // The last recorded call is a morphing application, so compaction passes its result on to
        // the render buffer as well.
        EXPECT_EQ(0u, r.pRecorder->m_calls[r.pRecorder->m_calls.size() - 1].find("SetMorphingApplication"));
    }
}

// Compaction moves the pools and the per-vertex arrays within themselves:
// a leading run that keeps every vertex stays as it was (a short attribute
// block is still filled to the run with zeros from its last whole entry), a
// later run closes its gap, and an unused run goes.
TEST(ModelBufferGeometry, CompactMovesRunsWithinTheirArrays)
{
    RecordedModel r;
    K3DModelBuffer &m = r.model;
    std::vector<K3DFloatVector4> positions(5);
    std::vector<K2DFloatVector> uvs(5);
    std::vector<Color3D> colours(5);
    for (uint32_t i = 0; i < 5; ++i)
        positions[i] = P(i, 10, 0), uvs[i] = K2DFloatVector((float)i, 1), colours[i] = Color3D(i, 0);
    // The first list draws all four vertices of its mesh. The second leaves out vertex 2 of five,
    // which makes the gap that has to close.
    const uint32_t a[6] = {0, 1, 2, 2, 1, 3}, b[6] = {0, 1, 3, 3, 1, 4};
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 4, positions.data(), positions.data(), uvs.data(),
                                          colours.data(), a));
    // Reusing the source array is fine because the pool holds copies. A y of 20 now marks the
    // second mesh's entries and 10 the first's.
    for (uint32_t i = 0; i < 5; ++i)
        positions[i] = P(i, 20, 0);
    ASSERT_EQ(0,
              m.AddIndexedTriangleList(nullptr, 0, 2, 5, positions.data(), positions.data(), uvs.data(), nullptr, b));
    ASSERT_EQ(
        0, m.AddIndexedTriangleList(nullptr, 0, 0, 3, positions.data(), positions.data(), nullptr, nullptr, nullptr));
    Record &first = *m.GetMeshRecordAt(0);
    // Two values for each of four vertices would need eight, and seven are added below. The block
    // ends in the middle of the fourth vertex.
    first.m_nExtendWidth = 2;
    for (float v : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f})
        first.m_extendAttributes.Add(v);
    ASSERT_EQ(12u, m.GetVertexCount());

    ASSERT_EQ(0, m.CompactVertexPool());
    // Four vertices stay from the first run and four of five from the second, while the three of
    // the unused run go.
    EXPECT_EQ(8u, m.GetVertexCount());
    EXPECT_EQ(8u, m.GetNormalCount());
    EXPECT_EQ(0, first.m_iFirstVertex);
    EXPECT_EQ(4u, first.m_nVertices);
    EXPECT_EQ(std::vector<uint32_t>(a, a + 6),
              std::vector<uint32_t>(first.m_indices.GetBuffer(), first.m_indices.GetBuffer() + 6));
    for (uint32_t k = 0; k < 4; ++k)
    {
        EXPECT_EQ((float)k, first.m_uvMap[k].x);
        EXPECT_EQ(k, first.m_colorMap[k].rgbMul);
        EXPECT_EQ((float)k, m.GetVertexAt(k)->x);
        EXPECT_EQ(10.f, m.GetNormalAt(k)->y);
    }
    ASSERT_EQ(8u, first.m_extendAttributes.GetLength());
    // Three whole entries survive, 1 to 6. The 7 belonged to an incomplete fourth entry, so that
    // entry becomes 0, 0 and not 7, 0.
    const float wantExtended[8] = {1, 2, 3, 4, 5, 6, 0, 0};
    for (uint32_t k = 0; k < 8; ++k)
        EXPECT_EQ(wantExtended[k], first.m_extendAttributes[k]) << k;

    const Record &second = *m.GetMeshRecordAt(1);
    EXPECT_EQ(4, second.m_iFirstVertex);
    ASSERT_EQ(4u, second.m_nVertices);
    // With vertex 2 gone, 3 becomes 2 and 4 becomes 3, so the list 0, 1, 3, 3, 1, 4 turns into 0,
    // 1, 2, 2, 1, 3.
    const uint32_t wantIndices[6] = {0, 1, 2, 2, 1, 3};
    // The places the kept vertices had before. The uv coordinates must close up in the same way as
    // the positions.
    const float wantPlace[4] = {0, 1, 3, 4};
    for (uint32_t k = 0; k < 6; ++k)
        EXPECT_EQ(wantIndices[k], second.m_indices[k]);
    ASSERT_EQ(4u, second.m_uvMap.GetLength());
    for (uint32_t k = 0; k < 4; ++k)
    {
        EXPECT_EQ(wantPlace[k], second.m_uvMap[k].x);
        EXPECT_EQ(wantPlace[k], m.GetVertexAt(4 + k)->x);
        EXPECT_EQ(20.f, m.GetNormalAt(4 + k)->y);
    }
    EXPECT_EQ(0u, m.GetMeshRecordAt(2)->m_nVertices);
}

// Compaction over pools longer than a few dozen entries: used and unused
// stretches that start and end inside and on the edges of 32-entry blocks,
// behind a fully used run whose length is not a multiple of 32.  The kept
// entries of the second run close up in order, every triangle keeps its
// positions, and the first run stays as it was.
// Pools beyond the mark block the compaction keeps (2^20 entries) mark in
// a block of their own; a small pool after it marks in the kept block.
TEST(ModelBufferGeometry, CompactMarksPoolsOfEverySize)
{
    // The order matters: the larger pool goes first, so that the small one after it meets whatever
    // marking state the large one left behind.
    for (uint32_t n : {(1u << 20) + 8, 300u})
    {
        RecordedModel r;
        K3DModelBuffer &m = r.model;
        std::vector<K3DFloatVector4> positions(n);
        for (uint32_t i = 0; i < n; ++i)
            positions[i] = P(i, 0, 0);
        // Used vertices at both ends, with single unused ones between them and a long unused
        // stretch in the middle. The index n - 1 covers the last entry, which lies in an
        // incomplete 32-entry block for both sizes.
        const uint32_t indices[6] = {0, 2, 4, n - 5, n - 3, n - 1};
        ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, n, positions.data(), nullptr, nullptr, nullptr, indices));
        ASSERT_EQ(0, m.CompactVertexPool());
        ASSERT_EQ(6u, m.GetVertexCount()) << n;
        const Record &record = *m.GetMeshRecordAt(0);
        // The positions equal the original indices. These stay far below 2^24, so the float
        // comparison is exact.
        for (uint32_t k = 0; k < 6; ++k)
            EXPECT_EQ(m.GetVertexAt(record.m_iFirstVertex + record.m_indices[k])->x, (float)indices[k]) << n;
    }
}

TEST(ModelBufferGeometry, CompactClosesUnusedStretchesOfEveryLength)
{
    struct Case
    {
        // The length of the first run shifts the second one against the blocks. With 37 ahead,
        // vertex 0 of the second run is pool entry 37, the sixth entry of the second block.
        uint32_t nLead;                                  // fully used first run
        std::vector<std::pair<uint32_t, uint32_t>> used; // [from, to) of the second run
    };
    const uint32_t n = 200;
    // In the case with 64 ahead, the stretches keep 1 + 2 + 2 + 33 + 1 = 39 of 200 vertices, so
    // the pool goes from 264 entries to 103. The last case keeps none of the second run and leaves
    // the 37 of the first.
    const Case cases[] = {
        {37, {{1, n}}},
        {37, {{0, n - 1}}},
        {0, {{0, 64}, {96, 97}, {100, 131}, {160, 192}}},
        {5, {{33, 41}}},
        {64, {{27, 28}, {31, 33}, {63, 65}, {127, 160}, {199, 200}}},
        {37, {}},
    };
    for (const Case &c : cases)
    {
        RecordedModel r;
        K3DModelBuffer &m = r.model;
        // One entry more than needed, so the array is not empty when there is no first run.
        std::vector<K3DFloatVector4> lead(c.nLead + 1), positions(n);
        std::vector<uint32_t> leadIndices;
        // A triangle with the same index three times is enough to mark its vertex as drawn. The
        // negative x values cannot be mistaken for the second run's, which start at 0.
        for (uint32_t i = 0; i < c.nLead; ++i)
            lead[i] = P(-1.0 - i, 0, 0), leadIndices.insert(leadIndices.end(), {i, i, i});
        if (c.nLead != 0)
        {
            ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, c.nLead, c.nLead, lead.data(), lead.data(), nullptr,
                                                  nullptr, leadIndices.data()));
        }
        std::vector<uint32_t> kept, indices;
        for (const auto &stretch : c.used)
            for (uint32_t i = stretch.first; i < stretch.second; ++i)
                kept.push_back(i);
        for (uint32_t i = 0; i < n; ++i)
            positions[i] = P(i, 1, 0);
        // One triangle per kept vertex, made of it and the next two with wrap at the end, so that
        // each kept vertex is drawn and no other is. For an empty list the loop does not run and
        // the remainder by 0 is not reached.
        for (size_t k = 0; k < kept.size(); ++k)
            indices.insert(indices.end(), {kept[k], kept[(k + 1) % kept.size()], kept[(k + 2) % kept.size()]});
        ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, (uint32_t)kept.size(), n, positions.data(), positions.data(),
                                              nullptr, nullptr, indices.data()));
        // Without a first run no mesh was added for it, and the tested mesh is number 0.
        const uint32_t iRun = c.nLead != 0 ? 1 : 0;
        const std::vector<std::vector<float>> before = Triangles(m, *m.GetMeshRecordAt(iRun));

        ASSERT_EQ(0, m.CompactVertexPool());
        ASSERT_EQ(c.nLead + kept.size(), m.GetVertexCount()) << c.nLead;
        EXPECT_EQ(m.GetVertexCount(), m.GetNormalCount());
        for (uint32_t i = 0; i < c.nLead; ++i)
            EXPECT_EQ(-1.0f - i, m.GetVertexAt(i)->x);
        const Record &record = *m.GetMeshRecordAt(iRun);
        ASSERT_EQ(kept.size(), record.m_nVertices);
        // An unused mesh has no run left, so its first vertex and its triangles are not looked at.
        if (kept.empty())
            continue;
        EXPECT_EQ((int32_t)c.nLead, record.m_iFirstVertex);
        // Checks the order as well as the set: the kept vertices must stand behind the first run
        // in their old sequence.
        for (size_t k = 0; k < kept.size(); ++k)
            EXPECT_EQ((float)kept[k], m.GetVertexAt(c.nLead + (uint32_t)k)->x) << c.nLead << ' ' << k;
        EXPECT_EQ(before, Triangles(m, record));
    }
}

// A vertex that only a sub-list draws is kept, and the sub-list follows it.
TEST(ModelBufferGeometry, CompactKeepsWhatSubListsDraw)
{
    RecordedModel r;
    K3DModelBuffer &m = r.model;
    const K3DFloatVector4 positions[5] = {P(9, 9, 9), P(0, 0, 0), P(1, 0, 0), P(0, 1, 0), P(5, 5, 5)};
    const uint32_t indices[3] = {1, 2, 3};
    // Vertex 4 is drawn by this list alone and vertex 0 by neither, so one of the five vertices
    // can go.
    const uint32_t sub[3] = {1, 2, 4};
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 1, 5, positions, positions, nullptr, nullptr, indices));
    ASSERT_EQ(0, m.UpdateSubIndexedTriangleList(0, 3, 0, 1, sub));
    ASSERT_EQ(0, m.CompactVertexPool());
    EXPECT_EQ(4u, m.GetVertexCount());
    const Record &record = *m.GetMeshRecordAt(0);
    ASSERT_EQ(3u, record.m_subIndices[3].GetLength());
    ASSERT_LT(record.m_subIndices[3][2], record.m_nVertices);
    // The position 5, 5, 5 must still be reached through the renumbered sub-list, counted from the
    // record's first vertex.
    EXPECT_EQ(5.0f, m.GetVertexAt(record.m_iFirstVertex + record.m_subIndices[3][2])->x);
    EXPECT_EQ(1.0f, m.GetVertexAt(record.m_iFirstVertex + record.m_subIndices[3][1])->x);
    // The render buffer holds the old numbering until it is sent the sub-list again.
    EXPECT_EQ(0u, r.pRecorder->m_content.back().find("sub 0 3 0 1"));
}

// A cube of six faces with four vertices each: every corner is split in
// three vertices at one place.
void AddCube(K3DModelBuffer &m, bool bDistinctUV)
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<K2DFloatVector> uvs;
    std::vector<uint32_t> indices;
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2)
        {
            const uint32_t base = (uint32_t)positions.size();
            for (int corner = 0; corner < 4; ++corner)
            {
                double c[3];
                // One coordinate is fixed by the face, and the two bits of the corner choose the
                // signs of the other two. Corner 3 of the +x face is 1, 1, 1, a place that the +y
                // and +z faces reach too.
                c[axis] = sign;
                c[(axis + 1) % 3] = (corner & 1) ? 1 : -1;
                c[(axis + 2) % 3] = (corner & 2) ? 1 : -1;
                positions.push_back(P(c[0], c[1], c[2]));
                double n[3] = {0, 0, 0};
                n[axis] = sign;
                normals.push_back(N(n[0], n[1], n[2]));
                // The size is read after the position was added, so the distinct values run from 1
                // to 24 and no two vertices share a uv.
                uvs.push_back(bDistinctUV ? K2DFloatVector((float)positions.size(), 0) : K2DFloatVector());
            }
            // The same pattern serves both signs, so the faces on the negative side wind against
            // their normals. Smoothing goes by the stored normals, and the add has no winding
            // flag, so this does not matter.
            indices.insert(indices.end(), {base, base + 1, base + 2, base + 2, base + 1, base + 3});
        }
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 12, 24, positions.data(), normals.data(), uvs.data(), nullptr,
                                          indices.data()));
}

TEST(ModelBufferGeometry, SmoothNormalsSharesCloseNormalsByTheRunningSum)
{
    // Normals that meet at a cube corner have a cosine of 0. The limit 0.5 therefore joins none,
    // and -1 joins all three at each of 8 corners, 24 in total. Differing uv prevent this when
    // they have to match.
    const struct
    {
        float fpCosine;
        bool bDistinctUV, bMatchUV;
        uint32_t nShared;
    } cases[] = {
        {0.5f, false, false, 0}, // split corners at right angles stay split
        {-1.0f, false, false, 24},
        {-1.0f, true, true, 0},
        {-1.0f, false, true, 24},
    };
    for (const auto &c : cases)
    {
        RecordedModel r;
        AddCube(r.model, c.bDistinctUV);
        // A second mesh far away from the cube. It must neither join a corner nor be updated, as
        // the call names one mesh from 0.
        const K3DFloatVector4 far[3] = {P(50, 0, 0), P(51, 0, 0), P(50, 1, 0)};
        const uint32_t tri[3] = {0, 1, 2};
        ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, 0, 1, 3, far, g_up, nullptr, nullptr, tri));
        // Drops the two adds, so that what is recorded from here comes from the smoothing.
        r.pRecorder->m_calls.clear();
        EXPECT_EQ(c.nShared, r.model.SmoothNormals(0, 1, 1e-5f, c.fpCosine, false, c.bMatchUV)) << c.fpCosine;
        // Only the mesh whose normals changed is updated.
        std::vector<std::string> updates;
        for (const std::string &call : r.pRecorder->m_calls)
            updates.push_back(call.substr(0, call.find(',')));
        EXPECT_EQ(c.nShared != 0 ? std::vector<std::string>{"UpdateIndexedTriangleList(0"} : std::vector<std::string>{},
                  updates);
        if (c.nShared == 0)
            continue;
        for (uint32_t i = 0; i < 24; ++i)
        {
            const K3DFloatVector4 &p = *r.model.GetVertexAt(i), &n = *r.model.GetNormalAt(i);
            // The three unit normals at a corner add up to its own position, such as 1, 1, 1,
            // whose length is the root of 3. The smoothed normal is the position times s.
            const float s = 1.0f / std::sqrt(3.0f);
            EXPECT_NEAR(p.x * s, n.x, 1e-6);
            EXPECT_NEAR(p.y * s, n.y, 1e-6);
            EXPECT_NEAR(p.z * s, n.z, 1e-6);
        }
    }

    // The running sum decides: a vertex that the first normal alone turns
    // away is not looked at again once a later one joined.
    RecordedModel r;
    const K3DFloatVector4 same[3] = {P(0, 0, 0), P(0, 0, 0), P(0, 0, 0)};
    // The first normal has cosine 0 to the second, which is passed over, and h = 0.707 to the
    // third, which joins. The sum is then 1 + h, h, 0. Its product with the second normal is 0.707
    // and would pass 0.5, but the search has moved on.
    const double h = std::sqrt(0.5);
    const K3DFloatVector4 normals[3] = {N(1, 0, 0), N(0, 1, 0), N(h, h, 0)};
    const uint32_t tri[3] = {0, 1, 2};
    ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, 0, 1, 3, same, normals, nullptr, nullptr, tri));
    EXPECT_EQ(2u, r.model.SmoothNormals(0, 1, 1e-5f, 0.5f, true, false));
    const double len = std::sqrt((1 + h) * (1 + h) + h * h);
    EXPECT_NEAR((1 + h) / len, r.model.GetNormalAt(0)->x, 1e-6);
    EXPECT_NEAR((1 + h) / len, r.model.GetNormalAt(2)->x, 1e-6);
    // The second vertex later starts a search of its own, finds nothing behind it that is free,
    // and keeps its normal.
    EXPECT_EQ(1.0f, r.model.GetNormalAt(1)->y);
}

// The rule as stated, entry by entry over the whole later pool: the running
// sum of the taken normals decides, candidates in pool order.
uint32_t SmoothByScan(std::vector<K3DFloatVector4> &N, const std::vector<K3DFloatVector4> &P,
                      const std::vector<std::pair<uint32_t, uint32_t>> &runs, const std::vector<K2DFloatVector> &uv,
                      double distance, double cosine, bool bLimit, bool bMatchUV)
{
    std::vector<bool> marks(P.size());
    // With the limit, candidates end where the last run ends; otherwise they go on through the
    // meshes behind it. The runs must not be empty and must be in pool order.
    const size_t nEnd = bLimit ? runs.back().first + runs.back().second : P.size();
    uint32_t nShared = 0;
    for (const auto &run : runs)
        for (uint32_t v = run.first; v < run.first + run.second; ++v)
        {
            if (marks[v])
                continue;
            // Marked entries neither start nor join a search, so a vertex is shared at most once.
            // Marking happens even if nothing joins.
            marks[v] = true;
            double S[3] = {N[v].x, N[v].y, N[v].z};
            double l = std::sqrt(S[0] * S[0] + S[1] * S[1] + S[2] * S[2]);
            // A zero normal stays zero here and in the closing step, where dividing by its length
            // would give NaN.
            if (l != 0)
                S[0] /= l, S[1] /= l, S[2] /= l;
            std::vector<uint32_t> taken;
            for (uint32_t f = v + 1; f < nEnd; ++f)
            {
                // Distances are taken from the starting vertex and not from those already taken,
                // so a chain of near neighbours does not spread.
                const double d[3] = {(double)P[f].x - P[v].x, (double)P[f].y - P[v].y, (double)P[f].z - P[v].z};
                const double nf =
                    std::sqrt((double)N[f].x * N[f].x + (double)N[f].y * N[f].y + (double)N[f].z * N[f].z);
                // The candidate is normalised but the sum is not, so the value can exceed 1. With
                // a sum of 2, 0, 0, a unit normal at cosine 0.25 scores 0.5. A zero normal scores
                // 0 and joins where the limit is 0 or less.
                const double c = nf != 0 ? (S[0] * N[f].x + S[1] * N[f].y + S[2] * N[f].z) / nf : 0.0;
                // The comparisons are written as negations so that a NaN distance or cosine is
                // refused.
                if (marks[f] || !(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] <= distance * distance) || !(c >= cosine))
                    continue;
                // Matching by uv also confines the candidates to the mesh of the starting vertex,
                // even where the limit is off.
                if (bMatchUV && (f >= run.first + run.second || uv[f] != uv[v]))
                    continue;
                marks[f] = true;
                taken.push_back(f);
                // The stored normal is added with its own length, so longer normals weigh more in
                // the sum.
                S[0] += N[f].x, S[1] += N[f].y, S[2] += N[f].z;
            }
            // A vertex without partners keeps its normal as it was, with its old length, and is
            // not counted.
            if (taken.empty())
                continue;
            l = std::sqrt(S[0] * S[0] + S[1] * S[1] + S[2] * S[2]);
            if (l != 0)
                S[0] /= l, S[1] /= l, S[2] /= l;
            // The starting vertex is added at the end, so that it receives the shared normal and
            // is counted: one partner makes two.
            taken.push_back(v);
            for (uint32_t f : taken)
                N[f].x = (float)S[0], N[f].y = (float)S[1], N[f].z = (float)S[2];
            nShared += (uint32_t)taken.size();
        }
    return nShared;
}

TEST(ModelBufferGeometry, SmoothNormalsMatchesTheLiteralScanOnRandomMeshes)
{
    std::mt19937 random(194);
    const struct
    {
        float fpDistance, fpCosine;
        bool bLimit, bMatchUV;
    } cases[] = {{1e-5f, 0.5f, false, false},
                 {0.02f, 0.0f, false, false},
                 {0.02f, 0.7f, true, false},
                 {1e-5f, -1.0f, false, true},
                 {0.05f, 0.3f, true, true}};
    for (const auto &c : cases)
    {
        // Positions on a coarse lattice, many of them repeated with a tiny
        // jitter, so that the grid's cells hold crowds.
        const uint32_t nFirst = 700, nSecond = 500, nAll = nFirst + nSecond + 300;
        // These arrays hide the helper functions P and N, so the entries below are built with the
        // constructor.
        std::vector<K3DFloatVector4> P(nAll), N(nAll);
        std::vector<K2DFloatVector> uv(nAll);
        for (uint32_t i = 0; i < nAll; ++i)
        {
            // The jitter is 0, 3e-6 or 6e-6, within the smallest distance of 1e-5, while lattice
            // points are 0.01 apart. The small distance joins repeats of one point, and 0.02 and
            // 0.05 reach neighbours too.
            const double jitter = (random() % 3) * 3e-6;
            // The order in which the arguments call random() is left open by the language, so the
            // mesh may differ between compilers. The expected result is worked out from the same
            // data, so the comparison holds either way.
            P[i] = K3DFloatVector4((random() % 8) * 0.01 + jitter, (random() % 6) * 0.01, (random() % 5) * 0.01, 1);
            // Lengths vary and some normals are all zero, which exercises both the weighting and
            // the zero case of the scan.
            N[i] = K3DFloatVector4((int)(random() % 5) - 2.0, (int)(random() % 5) - 2.0, (int)(random() % 3), 0);
            uv[i] = K2DFloatVector((float)(random() % 2), 0);
        }
        RecordedModel r;
        // A single triangle on vertex 0 is enough, as the scan looks at the whole run and not at
        // the vertices that are drawn.
        std::vector<uint32_t> indices(3, 0);
        ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, 0, 1, nFirst, P.data(), N.data(), uv.data(), nullptr,
                                                    indices.data()));
        ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, 0, 1, nSecond, P.data() + nFirst, N.data() + nFirst,
                                                    uv.data() + nFirst, nullptr, indices.data()));
        ASSERT_EQ(0, r.model.AddIndexedTriangleList(nullptr, 0, 1, 300, P.data() + nFirst + nSecond,
                                                    N.data() + nFirst + nSecond, uv.data() + nFirst + nSecond, nullptr,
                                                    indices.data()));
        // The scan overwrites N, so it must run after the adds have copied the original normals
        // into the model. The third mesh is not in the runs, but its 300 vertices can still join
        // while the limit is off.
        const uint32_t nExpected =
            SmoothByScan(N, P, {{0, nFirst}, {nFirst, nSecond}}, uv, c.fpDistance, c.fpCosine, c.bLimit, c.bMatchUV);
        // Guards against a setup in which nothing joins and the comparisons below would hold
        // without testing anything.
        EXPECT_GT(nExpected, 0u);
        EXPECT_EQ(nExpected, r.model.SmoothNormals(0, 2, c.fpDistance, c.fpCosine, c.bLimit, c.bMatchUV))
            << c.fpDistance << ' ' << c.fpCosine;
        for (uint32_t i = 0; i < nAll; ++i)
        {
            ASSERT_NEAR(N[i].x, r.model.GetNormalAt(i)->x, 1e-6) << i;
            ASSERT_NEAR(N[i].y, r.model.GetNormalAt(i)->y, 1e-6) << i;
            ASSERT_NEAR(N[i].z, r.model.GetNormalAt(i)->z, 1e-6) << i;
        }
    }
}

TEST(ModelBufferGeometry, BoundsFlipsAndWinding)
{
    RecordedModel r;
    K3DModelBuffer &m = r.model;
    const K3DFloatVector4 positions[4] = {P(-1, 2, 3), P(4, -5, 6), P(0, 0, -7), P(1, 1, 1)};
    ASSERT_EQ(0, m.AddIndexedTriangleList(nullptr, 0, 2, 4, positions, g_up, nullptr, nullptr, g_quadIndices));
    K3DFloatVector vMin, vMax;
    ASSERT_TRUE(m.GetMeshBoundingBox(vMin, vMax, 0u));
    // Each bound may come from another vertex: the lowest x from the first, the lowest y from the
    // second, the lowest z from the third.
    EXPECT_EQ((std::vector<float>{-1, -5, -7, 4, 2, 6}),
              (std::vector<float>{vMin.x, vMin.y, vMin.z, vMax.x, vMax.y, vMax.z}));
    EXPECT_FALSE(m.GetMeshBoundingBox(vMin, vMax, 1u));
    // For a mesh that does not exist the box is cleared as well. The 4 from the call before must
    // not remain.
    EXPECT_EQ(0.0f, vMax.x);

    // Flipping swaps the second and third index; with negation the normals
    // turn too, and the render buffer is told.
    m.FlipMeshFaces(0, false);
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 1, 2, 3, 1}), Indices(*m.GetMeshRecordAt(0)));
    EXPECT_EQ(1.0f, m.GetNormalAt(0)->z);
    m.FlipMeshFaces(0, true);
    // The second flip undoes the first one's order. The normals do not follow it back, as they
    // turn with the negation alone.
    EXPECT_EQ(std::vector<uint32_t>(g_quadIndices, g_quadIndices + 6), Indices(*m.GetMeshRecordAt(0)));
    EXPECT_EQ(-1.0f, m.GetNormalAt(3)->z);
    // The vertices are passed as null because they did not change; the changed normals are sent
    // with the index list.
    EXPECT_EQ(0u, r.pRecorder->LastCall().find("UpdateIndexedTriangleList(0, 0, 2, 4, 0x0, 0x"));

    // The quad now faces +z with normals along -z: both triangles turn.
    RecordedModel w;
    const K3DFloatVector4 down[4] = {N(0, 0, -1), N(0, 0, -1), N(0, 0, -1), N(0, 0, -1)};
    ASSERT_EQ(0, w.model.AddIndexedTriangleList(nullptr, 0, 2, 4, g_quad, g_up, nullptr, nullptr, g_quadIndices));
    // The positions come from outside the pool again, so this mesh has a run of its own and its
    // normals do not touch the first mesh's.
    ASSERT_EQ(0, w.model.AddIndexedTriangleList(nullptr, 0, 2, 4, g_quad, down, nullptr, nullptr, g_quadIndices));
    // Two triangles were turned, both in the second mesh, and the answer is 1: it counts meshes
    // and not triangles.
    EXPECT_EQ(1u, w.model.FixAllTriangleWinding());
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 1, 2, 3, 1}), Indices(*w.model.GetMeshRecordAt(1)));
    EXPECT_EQ(0u, w.pRecorder->LastCall().find("UpdateIndexedTriangleList(1, 0, 2, 4"));
    // A second pass finds the winding in agreement with the normals and changes nothing.
    EXPECT_EQ(0u, w.model.FixAllTriangleWinding());
}

} // namespace
