// The render-buffer and vertex-buffer interfaces: constants and records,
// the defaults of K3DVertexBufferInterface over a scripted mesh list, the
// uniform shortcuts and the chain of device copies.
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_vertex_buffer_interface.h"

#include "../support/recording_render_context.h"
#include "../support/recording_vertex_buffer.h"
#include "tests/support/counting_allocator.h"

#include <cstddef>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingVertexBuffer;

namespace {

// A mesh of the scripted list: its information status, kind, counts and
// positions.
struct ScriptedMesh
{
    // A nonzero value is returned before info is touched, so such a mesh gives neither counts nor
    // positions.
    int32_t nInfoStatus;
    // Looked at only when positions are asked for. A mesh can therefore answer its counts and
    // still fail the copy.
    int32_t nCopyStatus;
    // Reported as given and not derived from positions, so a mesh may claim 50 primitives with a
    // single position.
    uint32_t countPrimitive;
    std::vector<K3DFloatVector4> positions;
};

// The recording buffer over a scripted mesh list, whose FreePrimitiveBuffer
// is the interface's own, so that blocks really go back to the allocator.
class ScriptedMeshBuffer : public RecordingVertexBuffer
{
public:
    std::vector<ScriptedMesh> m_meshes;
    // The sphere that GetCircumscribedSphere answers. It is set by the test and has no connection
    // with m_meshes.
    float m_fpRadius = 0;
    K3DFloatVector m_vCenter;

    uint32_t GetMeshCount() override { return static_cast<uint32_t>(m_meshes.size()); }
    // Counts are always filled in for a readable mesh. Positions are written to info.pvVertex only
    // for a nonzero nCopy, so the caller must supply that array with room for nCopy entries. The
    // last parameter is ignored.
    int32_t GetMeshInfoAt(MeshInfo &info, uint32_t iMesh, uint32_t nCopy, uint32_t iFirst, uint32_t) override
    {
        // An index past the list fails like an unreadable mesh, with a nonzero status.
        if (iMesh >= m_meshes.size())
            return 1;
        const ScriptedMesh &mesh = m_meshes[iMesh];
        if (mesh.nInfoStatus != 0)
            return mesh.nInfoStatus;
        info.countPrimitive = mesh.countPrimitive;
        info.countVertex = static_cast<uint32_t>(mesh.positions.size());
        // The counts-only query ends here, ahead of the copy status. That is what lets a mesh with
        // a failing copy still add to the totals.
        if (nCopy == 0)
            return 0;
        if (mesh.nCopyStatus != 0)
            return mesh.nCopyStatus;
        // Two bounds apply: the number asked for and the end of the mesh. When the mesh runs out
        // first, the remaining entries of pvVertex keep their old contents and the call still
        // succeeds.
        for (uint32_t i = 0; i < nCopy && iFirst + i < mesh.positions.size(); ++i)
            info.pvVertex[i] = mesh.positions[iFirst + i];
        return 0;
    }
    int32_t FreePrimitiveBuffer(PrimitiveBuffer &buffer) override
    {
        // Recorded before the blocks are released, so the log shows the call with the pointers as
        // they came in. The value of Record is dropped in favour of the interface's own result
        // below.
        Record<int32_t>("FreePrimitiveBuffer", buffer);
        // The qualified name switches off virtual dispatch; a plain call would come back to this
        // override without end.
        return K3DVertexBufferInterface::FreePrimitiveBuffer(buffer);
    }
    float GetCircumscribedSphere(K3DFloatVector &vCenter) override
    {
        vCenter = m_vCenter;
        return m_fpRadius;
    }
};

// Builds a position with w set to 1, so the lists below need to give only three coordinates.
K3DFloatVector4 Point(float x, float y, float z)
{
    K3DFloatVector4 v;
    v.x = x, v.y = y, v.z = z, v.w = 1;
    return v;
}

// The counting allocator that can also fail from its nth call on.
class VertexBufferAllocTest : public CountingAllocatorTest
{
protected:
    // The hook is assigned after the base set-up, so FailingMalloc is in force whatever the base
    // did before. The fail threshold is static and outlives a test, hence the reset.
    void SetUp() override
    {
        CountingAllocatorTest::SetUp();
        s_nFailFrom = -1;
        nsl_stub_malloc = &FailingMalloc;
    }
    // Blocks above 16 MiB are noted and refused, so that sizes near the
    // limit are checked without taking the memory.
    static void *FailingMalloc(size_t nSize)
    {
        // The threshold is compared with the number of calls made so far, so a value equal to
        // s_nCalls refuses the very next request. A block of exactly 16 MiB still goes to Malloc.
        if ((s_nFailFrom >= 0 && s_nCalls >= s_nFailFrom) || nSize > 0x1000000)
        {
            // A refused request is counted and its size kept, because the tests tell "asked and
            // refused" from "never asked" by these two values.
            ++s_nCalls;
            s_nLastSize = nSize;
            return nullptr;
        }
        return Malloc(nSize);
    }
    // Static because the hook is a plain function pointer with no object behind it. A negative
    // value switches the threshold off.
    static inline int s_nFailFrom = -1;
};

} // namespace

// Every expectation is a literal number, so renumbering a constant or moving a field fails here by
// name. The record sizes hold for 4-byte pointers: PrimitiveBuffer is five pointers, 20 bytes,
// with pIndexedList behind the first four at 16.
TEST(VertexBufferConstants, ValuesAndRecordLayouts)
{
    struct Row
    {
        const char *pszName;
        // One signed 64-bit type takes the flags, the enumerators and the unsigned sizes and
        // offsets alike, so a single comparison serves the whole table.
        int64_t nValue, nExpected;
    };
    const Row rows[] = {
        {"renderFenceOrder", renderFenceOrder, 1},
        {"renderAutoNormal", renderAutoNormal, 0x100},
        {"renderAutoColor", renderAutoColor, 0x200},
        {"renderAutoTexAxis", renderAutoTexAxis, 0x400},
        {"bufferAutoMerge", bufferAutoMerge, 1},
        {"bufferKeepDeviceBuffer", bufferKeepDeviceBuffer, 2},
        {"primitivePoint", primitivePoint, 0},
        {"primitiveLine", primitiveLine, 2},
        {"primitiveLineStrip", primitiveLineStrip, 3},
        {"primitiveTriangle", primitiveTriangle, 4},
        {"primitiveTriangleStrip", primitiveTriangleStrip, 5},
        {"featureSRGB", featureSRGB, 0},
        {"featureEnvMap", featureEnvMap, 1},
        {"featureOffsetBorder", featureOffsetBorder, 2},
        {"featureFaceCulling", featureFaceCulling, 3},
        {"featureDepthMask", featureDepthMask, 4},
        {"featureBlendOperation", featureBlendOperation, 5},
        {"featureContextSet", featureContextSet, 6},
        {"featureOrderPriority", featureOrderPriority, 7},
        {"featurePointSize", featurePointSize, 8},
        {"featureLineWidth", featureLineWidth, 9},
        {"featureEnvMapBlockSize", featureEnvMapBlockSize, 56},
        {"featureOffsetBorderBlockSize", featureOffsetBorderBlockSize, 12},
        {"featureContextSetBlockSize", featureContextSetBlockSize, 56},
        {"featurePointSizeBlockSize", featurePointSizeBlockSize, 4},
        {"featureLineWidthBlockSize", featureLineWidthBlockSize, 4},
        {"envMappingHemisphere", envMappingHemisphere, 0},
        {"envMappingSphere", envMappingSphere, 1},
        {"envMappingCube", envMappingCube, 2},
        {"envMappingViewport", envMappingViewport, 3},
        {"envMappingTypeMask", envMappingTypeMask, 0xFF},
        {"envMappingRefraction", envMappingRefraction, 0x100},
        {"faceCullingDefault", faceCullingDefault, 0},
        {"faceCullingBack", faceCullingBack, 1},
        {"faceCullingFront", faceCullingFront, 2},
        {"faceCullingNo", faceCullingNo, 3},
        {"depthMaskDefault", depthMaskDefault, 0},
        {"depthMaskEnable", depthMaskEnable, 1},
        {"depthMaskNoWrite", depthMaskNoWrite, 2},
        {"depthMaskNoWriteGT", depthMaskNoWriteGT, 3},
        {"depthMaskNoTest", depthMaskNoTest, 4},
        {"blendDefault", blendDefault, 0},
        {"blendProductedSrc", blendProductedSrc, 1},
        {"blendAdd", blendAdd, 2},
        {"blendUnproductedSrc", blendUnproductedSrc, 3},
        {"blendCopy", blendCopy, 4},
        {"blendDstMasked", blendDstMasked, 5},
        {"blendMulColor", blendMulColor, 6},
        {"optionShadingFlag", optionShadingFlag, 1},
        {"optionCustomShader", optionCustomShader, 2},
        {"optionBorderParam", optionBorderParam, 4},
        {"optionFaceCulling", optionFaceCulling, 8},
        {"optionDepthMask", optionDepthMask, 0x10},
        {"optionBlendOperation", optionBlendOperation, 0x20},
        {"optionPointSize", optionPointSize, 0x40},
        {"optionLineWidth", optionLineWidth, 0x80},
        {"optionContextAll", optionContextAll, 0xFF},
        {"uniformInt", uniformInt, 0},
        {"uniformFloat", uniformFloat, 1},
        {"uniformVector2D", uniformVector2D, 2},
        {"uniformVector3D", uniformVector3D, 3},
        {"uniformVector4D", uniformVector4D, 4},
        {"uniformMatrix2x2", uniformMatrix2x2, 5},
        {"uniformMatrix3x3", uniformMatrix3x3, 6},
        {"uniformMatrix4x4", uniformMatrix4x4, 7},
        {"uniformTexture", uniformTexture, 8},
        // Vertices per primitive; the unused kind 1 counts one.
        {"per primitiveLine", K3DVerticesPerPrimitive(primitiveLine), 2},
        {"per kind 1", K3DVerticesPerPrimitive(1), 1},
        {"per primitivePoint", K3DVerticesPerPrimitive(primitivePoint), 1},
        {"per primitiveLineStrip", K3DVerticesPerPrimitive(primitiveLineStrip), 2},
        {"per primitiveTriangle", K3DVerticesPerPrimitive(primitiveTriangle), 3},
        {"per primitiveTriangleStrip", K3DVerticesPerPrimitive(primitiveTriangleStrip), 3},
        // Records.
        {"sizeof PrimitiveBuffer", sizeof(K3DVertexBufferInterface::PrimitiveBuffer), 20},
        {"PrimitiveBuffer.pIndexedList", offsetof(K3DVertexBufferInterface::PrimitiveBuffer, pIndexedList), 16},
        {"sizeof OptionalContextSet", sizeof(OptionalContextSet), 56},
        {"OptionalContextSet.nShadingFlags", offsetof(OptionalContextSet, nShadingFlags), 8},
        {"OptionalContextSet.pShader", offsetof(OptionalContextSet, pShader), 16},
        {"OptionalContextSet.opbBorder", offsetof(OptionalContextSet, opbBorder), 20},
        {"OptionalContextSet.faceCulling", offsetof(OptionalContextSet, faceCulling), 32},
        {"OptionalContextSet.lineWidth", offsetof(OptionalContextSet, lineWidth), 48},
        {"MeshInfo.countVertex", offsetof(K3DVertexBufferInterface::MeshInfo, countVertex), 12},
        {"MeshInfo.vCenter", offsetof(K3DVertexBufferInterface::MeshInfo, vCenter), 20},
        {"MeshInfo.fpRadius", offsetof(K3DVertexBufferInterface::MeshInfo, fpRadius), 32},
        {"MeshInfo.pvVertex", offsetof(K3DVertexBufferInterface::MeshInfo, pvVertex), 36},
        {"MeshInfo.pIndexedList", offsetof(K3DVertexBufferInterface::MeshInfo, pIndexedList), 52},
        {"MeshInfo.pSubIndexedList", offsetof(K3DVertexBufferInterface::MeshInfo, pSubIndexedList), 56},
        {"MeshInfo.nSubIndexReserved", offsetof(K3DVertexBufferInterface::MeshInfo, nSubIndexReserved), 72},
        {"MeshInfo.nSubMeshDensitySelector", offsetof(K3DVertexBufferInterface::MeshInfo, nSubMeshDensitySelector), 88},
        {"MeshInfo.pExtendAttribute", offsetof(K3DVertexBufferInterface::MeshInfo, pExtendAttribute), 100},
        {"sizeof MeshInfo", sizeof(K3DVertexBufferInterface::MeshInfo), 104},
    };
    // All rows share one assertion, so the name is the only thing that tells which row failed.
    for (const Row &row : rows)
        EXPECT_EQ(row.nExpected, row.nValue) << row.pszName;
}

TEST_F(VertexBufferAllocTest, AllocatePrimitiveBufferPlacesTheArraysAndAddFreesThem)
{
    // Calls below are qualified with K3DVertexBufferInterface to run the interface's own body
    // instead of a recording override. What that body calls on the object still dispatches
    // virtually and so lands in the log.
    ScriptedMeshBuffer buffer;
    K3DVertexBufferInterface::PrimitiveBuffer pb{};
    ASSERT_EQ(0, buffer.K3DVertexBufferInterface::AllocatePrimitiveBuffer(pb, primitiveTriangle, 6, 10));
    uint8_t *pBase = reinterpret_cast<uint8_t *>(pb.pvVertex);
    ASSERT_NE(nullptr, pBase);
    // The four vertex arrays lie one behind the other in a single block. For 10 vertices the
    // positions take 10 x 16 = 160 bytes, the normals another 160 up to 320, the texture
    // coordinates 10 x 8 = 80 up to 400, and the colours 80 up to 480.
    EXPECT_EQ(pBase + 160, reinterpret_cast<uint8_t *>(pb.pvNormal));
    EXPECT_EQ(pBase + 320, reinterpret_cast<uint8_t *>(pb.pvUVMap));
    EXPECT_EQ(pBase + 400, reinterpret_cast<uint8_t *>(pb.pColor));
    // The block is exactly the sum of the arrays, 48 bytes per vertex, with no padding at its end.
    EXPECT_EQ(480u, Blocks()[pBase]);
    ASSERT_NE(nullptr, pb.pIndexedList);
    // The indices have a block of their own, 6 x 4 = 24 bytes, which makes two live blocks in all.
    EXPECT_EQ(24u, Blocks()[pb.pIndexedList]);
    EXPECT_EQ(2, s_nLive);

    K3DMaterial *pMaterial = &g_defaultMaterials[1];
    // The scripted 7 must come out of AddPrimitiveBuffer, which shows that it returns the status
    // of the add and not that of the release that follows it.
    buffer.Script("AddIndexedPrimitiveList", 7);
    EXPECT_EQ(7, buffer.K3DVertexBufferInterface::AddPrimitiveBuffer(pMaterial, 0x100, primitiveTriangle, pb, 6, 10));
    ASSERT_EQ(2u, buffer.m_calls.size());
    // The arguments are logged in decimal: flags 0x100 appear as 256 and primitiveTriangle as 4.
    EXPECT_EQ("AddIndexedPrimitiveList(" + RecordingVertexBuffer::Format(pMaterial) + ", 256, 4, 6, 10, " +
                  RecordingVertexBuffer::Format(pb.pvVertex) + ", " + RecordingVertexBuffer::Format(pb.pvNormal) +
                  ", " + RecordingVertexBuffer::Format(pb.pvUVMap) + ", " + RecordingVertexBuffer::Format(pb.pColor) +
                  ", " + RecordingVertexBuffer::Format(pb.pIndexedList) + ")",
              buffer.m_calls[0]);
    // The release has to be the second call, since the add reads the arrays that the release gives
    // back.
    EXPECT_EQ("FreePrimitiveBuffer(" + RecordingVertexBuffer::Format(pb) + ")", buffer.m_calls[1]);
    // AddPrimitiveBuffer takes over the blocks: after it both are gone, and the caller must not
    // free them again.
    EXPECT_EQ(0, s_nLive);
    // The caller's pointers stay as they were.
    EXPECT_EQ(pBase, reinterpret_cast<uint8_t *>(pb.pvVertex));

    // No indices: no index block.
    ASSERT_EQ(0, buffer.K3DVertexBufferInterface::AllocatePrimitiveBuffer(pb, primitiveTriangleStrip, 0, 4));
    // With 0 indices the field is set to null, overwriting the old pointer left from the first
    // round. Only the vertex block is live.
    EXPECT_EQ(nullptr, pb.pIndexedList);
    EXPECT_EQ(1, s_nLive);
    // A null index pointer is accepted by the release, which frees the one block and reports 0.
    EXPECT_EQ(0, buffer.K3DVertexBufferInterface::FreePrimitiveBuffer(pb));
    EXPECT_EQ(0, s_nLive);
}

// Counts from scripts: the sizes are computed in 64 bits and refused above
// 1 GiB, and a failed allocation leaves nothing allocated and null arrays.
TEST_F(VertexBufferAllocTest, AllocatePrimitiveBufferRefusesWrappingAndFailedBlocks)
{
    ScriptedMeshBuffer buffer;
    struct Case
    {
        uint32_t nIndices, nVertices;
        // Counted from the start of the row: 0 refuses the first request, 1 the second, and -1
        // sets no threshold.
        int nFailFrom;
        // The size of the last block asked for; 0: the allocator not asked.
        size_t nAsked;
    };
    // The vertex block is requested first, so a row refused for its indices still shows the vertex
    // size as the last request. 0x40000000 / 48 is 22369621, which gives 1073741808 bytes, 16
    // short of 1 GiB; one vertex more passes the limit. The indices show that the limit itself is
    // still allowed.
    const Case cases[] = {
        {0, 0x40000000u / 48, -1, 0x40000000u / 48 * 48}, // just below the limit: asked
        {0, 0x40000000u / 48 + 1, -1, 0},                 // just above: refused
        {0x10000000u, 1, -1, 0x40000000u},                // 1 GiB of indices exactly: asked
        {0x10000001u, 1, -1, 48},                         // one index too many: the vertex block freed
        {0, 0x05555556u, -1, 0},                          // 48 x count wraps to 32 in 32 bits
        {0x40000001u, 1, -1, 48},                         // 4 x count wraps to 4 in 32 bits
        {4, 4, 0, 192},                                   // the vertex block fails
        {4, 4, 1, 16},                                    // the index block fails: the first is freed
    };
    for (const Case &c : cases)
    {
        // Turns the row's relative number into an absolute one, because s_nCalls keeps growing
        // from row to row.
        s_nFailFrom = c.nFailFrom < 0 ? -1 : s_nCalls + c.nFailFrom;
        // Without the reset a row that makes no request would show the size left by the row
        // before.
        s_nLastSize = 0;
        K3DVertexBufferInterface::PrimitiveBuffer pb;
        // Filling the record with 0xAB makes every pointer nonnull beforehand, so the null checks
        // below prove that the failing call itself clears them.
        std::memset(&pb, 0xAB, sizeof(pb));
        // All rows expect 1, including those within the limit, because FailingMalloc refuses
        // anything above 16 MiB.
        EXPECT_EQ(
            1, buffer.K3DVertexBufferInterface::AllocatePrimitiveBuffer(pb, primitiveTriangle, c.nIndices, c.nVertices))
            << c.nIndices << " indices, " << c.nVertices << " vertices";
        EXPECT_EQ(c.nAsked, s_nLastSize) << c.nIndices << " indices, " << c.nVertices << " vertices";
        EXPECT_EQ(nullptr, pb.pvVertex);
        EXPECT_EQ(nullptr, pb.pvNormal);
        EXPECT_EQ(nullptr, pb.pvUVMap);
        EXPECT_EQ(nullptr, pb.pColor);
        EXPECT_EQ(nullptr, pb.pIndexedList);
        // Catches a vertex block left behind when the index block is refused, as in the last row.
        EXPECT_EQ(0, s_nLive);
        // Switched off again so that the threshold does not reach beyond its row.
        s_nFailFrom = -1;
    }
}

TEST(VertexBufferDefaults, BoundingBoxAndTotalsSkipFailingMeshes)
{
    ScriptedMeshBuffer buffer;
    // The box starts inside out, so a call that finds no vertex and yet writes to it would be
    // noticed. With an empty list the answer is false and both corners keep these values.
    K3DFloatVector vMin(9, 9, 9), vMax(-9, -9, -9);
    EXPECT_FALSE(buffer.K3DVertexBufferInterface::GetCircumscribedParallelepiped(vMin, vMax));
    EXPECT_EQ(9.0f, vMin.x);
    EXPECT_EQ(-9.0f, vMax.z);
    EXPECT_EQ(0u, buffer.K3DVertexBufferInterface::CountOfTotalPolygons());
    EXPECT_EQ(0u, buffer.K3DVertexBufferInterface::CountOfTotalVertices());

    // The points of the two failing meshes lie far outside the others, at -100 and 50, so taking
    // in either one would shift a corner visibly. Their primitive counts, 50 and 7, likewise show
    // in the total which of them was read.
    buffer.m_meshes = {
        {1, 0, 50, {Point(-100, -100, -100)}}, // information fails
        {0, 0, 0, {}},                         // no vertices
        {0, 0, 1, {Point(1, 5, -2), Point(3, -1, 0), Point(2, 2, 2)}},
        {0, 1, 7, {Point(50, 50, 50)}}, // the copy fails
        {0, 0, 2, {Point(0, 0, 4), Point(-1, 6, 1)}},
    };
    ASSERT_TRUE(buffer.K3DVertexBufferInterface::GetCircumscribedParallelepiped(vMin, vMax));
    // Both readable meshes shape the box. The lowest y and z and the highest x come from mesh 2,
    // the lowest x and the highest y and z from mesh 4, so neither mesh alone would give this
    // result.
    EXPECT_EQ(-1.0f, vMin.x);
    EXPECT_EQ(-1.0f, vMin.y);
    EXPECT_EQ(-2.0f, vMin.z);
    EXPECT_EQ(3.0f, vMax.x);
    EXPECT_EQ(6.0f, vMax.y);
    EXPECT_EQ(4.0f, vMax.z);
    // Meshes 1 to 4 read (mesh 3's copy failing does not matter to counts).
    EXPECT_EQ(0u + 1 + 7 + 2, buffer.K3DVertexBufferInterface::CountOfTotalPolygons());
    // Mesh 3 adds its single position here although that position is kept out of the box above.
    EXPECT_EQ(0u + 3 + 1 + 2, buffer.K3DVertexBufferInterface::CountOfTotalVertices());
}

TEST(VertexBufferDefaults, FixedAnswers)
{
    ScriptedMeshBuffer buffer;
    using I = K3DVertexBufferInterface;
    EXPECT_EQ(0u, buffer.I::GetBufferControlFlags());
    // 3 sets both bufferAutoMerge and bufferKeepDeviceBuffer. The interface keeps neither, so the
    // flags still read 0 afterwards.
    buffer.I::SetBufferControlFlags(3);
    EXPECT_EQ(0u, buffer.I::GetBufferControlFlags());
    EXPECT_EQ(&g_defaultMaterials[0], buffer.I::GetDefaultMaterial());
    // Attaching is equally without effect: the default stays the first entry of
    // g_defaultMaterials.
    buffer.I::AttachDefaultMaterial(&g_defaultMaterials[2]);
    EXPECT_EQ(&g_defaultMaterials[0], buffer.I::GetDefaultMaterial());
    // Two different failure values are fixed here: 1 for rendering, and -1 for the instancing
    // calls below.
    EXPECT_EQ(1, buffer.I::RenderBufferTo(&buffer, 0, 0, 0, -1, 1, nullptr, nullptr));
    EXPECT_EQ(-1, buffer.I::EnableMultiInstancingMode(true));
    EXPECT_FALSE(buffer.I::IsMultiInstancingMode());
    EXPECT_EQ(0u, buffer.I::GetInstanceCount());
    EXPECT_EQ(0u, buffer.I::GetInstances(nullptr, nullptr, nullptr, 0, 1));
    EXPECT_EQ(-1, buffer.I::ClearAllInstance());
    EXPECT_EQ(-1, buffer.I::AddInstanceVariant(&buffer, nullptr, nullptr));
    // The interface answers itself as the buffer to render. The cast gives both sides the same
    // pointer type.
    EXPECT_EQ(static_cast<I *>(&buffer), buffer.I::GetRenderVertexBuffer());
    buffer.I::ClearBuffer();
    buffer.I::ReleaseDeviceBuffers();
    buffer.I::SetBufferUnitSize(64);
    // None of the default bodies may reach a recorded method of the same object, so the log is
    // still empty after all of them.
    EXPECT_TRUE(buffer.m_calls.empty());
}

// The default asks the context's sphere test with the circumscribed sphere
// widened to (scale + 1) x r + margin, and answers what the context says.
TEST(VertexBufferDefaults, IsBufferIntoViewAsksTheWidenedSphere)
{
    ScriptedMeshBuffer buffer;
    buffer.m_vCenter = K3DFloatVector(1.5f, -2.0f, 40.0f);
    buffer.m_fpRadius = 4.0f;
    // A perspective view whose near plane lies at z = 0: a sphere centred 40
    // behind the eye is visible exactly when its radius reaches 40.
    threed_test::RecordingRenderContext context;
    // A real view is set up because the answer comes from the context's sphere test, whose result
    // is compared as well as its arguments.
    context.m_viewport = KGLImageRect(0, 0, 640, 480);
    context.m_vScreen = K3DFloatVector(320, 240, 1000);
    context.m_transform = K3DMatrix(K3DVector(1, 1, -1));
    struct Row
    {
        float fpScale, fpMargin;
        bool flagVisible;
    } rows[] = {{0.5f, 0.25f, false}, {8.0f, 3.5f, false}, {8.0f, 4.0f, true}, {8.0f, 5.0f, true}};
    for (const Row &row : rows)
    {
        // Cleared for each row so that the front of the log is the sphere test of this row.
        context.m_calls.clear();
        EXPECT_EQ(row.flagVisible,
                  buffer.K3DVertexBufferInterface::IsBufferIntoView(&context, row.fpScale, row.fpMargin))
            << row.fpScale;
        ASSERT_FALSE(context.m_calls.empty());
        std::ostringstream expected;
        expected << "IsSphereIntoView(&0x, " << (row.fpScale + 1.0) * 4.0 + row.fpMargin << ")";
        std::string call = context.m_calls.front();
        // The centre is passed by address, and that address is not known to the test. The digits
        // between "&0x" and the first comma are cut out, which leaves the radius to be compared.
        call.erase(call.find("&0x") + 3, call.find(',') - call.find("&0x") - 3);
        EXPECT_EQ(expected.str(), call);
    }
    // Without a context nothing can be tested, and the buffer counts as visible.
    EXPECT_TRUE(buffer.K3DVertexBufferInterface::IsBufferIntoView(nullptr, 1.0f, 0.0f)) << "no context to ask";
}

namespace {

// The uniform data seen while SetCustomShaderUniform runs.
void CopyUniformFloats(RecordingVertexBuffer *pBuffer, const wchar_t *, int32_t nType, const void *pData,
                       uint32_t nCount)
{
    // Only the matrix types widen the count, 9 or 16 floats each. For other types one float per
    // element is taken, and the tests compare the copied floats only after matrix calls.
    const uint32_t nPer = nType == uniformMatrix3x3 ? 9 : nType == uniformMatrix4x4 ? 16 : 1;
    const float *p = static_cast<const float *>(pData);
    // The floats are copied during the call because the matrix shortcuts hand over a temporary
    // array that is gone once they return. A null pData gives an empty range, whatever the count.
    pBuffer->m_uniformFloats.assign(p, p + (p == nullptr ? 0 : nPer * nCount));
}

} // namespace

TEST_F(VertexBufferAllocTest, UniformShortcutsPassTypesAndColumns)
{
    RecordingVertexBuffer buffer;
    buffer.m_pfnUniformSpy = &CopyUniformFloats;
    // The scripted 5 must come back from every shortcut, which shows that each returns the result
    // of SetCustomShaderUniform.
    buffer.Script("SetCustomShaderUniform", 5);
    const wchar_t *pwszName = L"u";
    const std::string name = RecordingVertexBuffer::Format(pwszName);

    // Filled row by row with 1 to 9, so the order of the floats passed on tells rows from columns.
    K3DFloatMatrix m3;
    m3.m00 = 1, m3.m01 = 2, m3.m02 = 3;
    m3.m10 = 4, m3.m11 = 5, m3.m12 = 6;
    m3.m20 = 7, m3.m21 = 8, m3.m22 = 9;
    EXPECT_EQ(5, buffer.SetUniformMatrices3x3(pwszName, &m3, 1));
    // The matrix goes out column by column: 1, 4, 7 is the first column of the rows above.
    EXPECT_EQ((std::vector<float>{1, 4, 7, 2, 5, 8, 3, 6, 9}), buffer.m_uniformFloats);
    EXPECT_NE(std::string::npos, buffer.LastCall().find(name + ", 6, 0x"));
    // The temporary array has been released by the time the shortcut returns.
    EXPECT_EQ(0, s_nLive);

    K4DFloatMatrix m4[2];
    std::vector<float> expected;
    // Each entry encodes its own place: matrix 1, row 2, column 3 holds 123. A swapped index or a
    // wrong matrix therefore shows in the value.
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m4[k].m[r][c] = static_cast<float>(100 * k + 10 * r + c);
    // The same values with the column loop outside the row loop, so the list begins 0, 10, 20, 30,
    // 1. The second matrix follows directly after the sixteen floats of the first.
    for (int k = 0; k < 2; ++k)
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                expected.push_back(static_cast<float>(100 * k + 10 * r + c));
    EXPECT_EQ(5, buffer.SetUniformMatrices(pwszName, m4, 2));
    EXPECT_EQ(expected, buffer.m_uniformFloats);
    EXPECT_NE(std::string::npos, buffer.LastCall().find(name + ", 7, 0x"));
    EXPECT_EQ(0, s_nLive);

    // Taken after the matrix calls, so that any allocation by the shortcuts below shows as a
    // difference.
    const int nCallsBefore = s_nCalls;
    const int32_t ints[2] = {3, 4};
    const float floats[4] = {1, 2, 3, 4};
    struct Shortcut
    {
        // A plain function pointer is enough, since the lambdas capture nothing and get the buffer
        // and both arrays as arguments.
        int32_t (*pfnCall)(RecordingVertexBuffer &, const wchar_t *, const int32_t *, const float *);
        std::string expected;
    };
    // The count is passed on as elements of the type, not floats: 2 two-component vectors cover
    // all four floats. The expected pointer is the caller's own array, so these forms must not
    // copy.
    const Shortcut shortcuts[] = {
        {[](RecordingVertexBuffer &b, const wchar_t *n, const int32_t *i, const float *) {
             return b.SetUniformInt(n, i, 2);
         },
         name + ", 0, " + RecordingVertexBuffer::Format(static_cast<const void *>(ints)) + ", 2)"},
        {[](RecordingVertexBuffer &b, const wchar_t *n, const int32_t *, const float *f) {
             return b.SetUniformFloat(n, f, 4);
         },
         name + ", 1, " + RecordingVertexBuffer::Format(static_cast<const void *>(floats)) + ", 4)"},
        {[](RecordingVertexBuffer &b, const wchar_t *n, const int32_t *, const float *f) {
             return b.SetUniformVector2(n, f, 2);
         },
         name + ", 2, " + RecordingVertexBuffer::Format(static_cast<const void *>(floats)) + ", 2)"},
        {[](RecordingVertexBuffer &b, const wchar_t *n, const int32_t *, const float *f) {
             return b.SetUniformVector3(n, f, 1);
         },
         name + ", 3, " + RecordingVertexBuffer::Format(static_cast<const void *>(floats)) + ", 1)"},
        {[](RecordingVertexBuffer &b, const wchar_t *n, const int32_t *, const float *f) {
             return b.SetUniformVector4(n, f, 1);
         },
         name + ", 4, " + RecordingVertexBuffer::Format(static_cast<const void *>(floats)) + ", 1)"},
    };
    for (const Shortcut &s : shortcuts)
    {
        EXPECT_EQ(5, s.pfnCall(buffer, pwszName, ints, floats));
        EXPECT_EQ("SetCustomShaderUniform(" + s.expected, buffer.LastCall());
    }
    // The texture number is given by value but passed on by address. That address is unknown here,
    // so only the type 8 and a nonnull pointer are checked.
    EXPECT_EQ(5, buffer.SetUniformTexture(pwszName, 3));
    EXPECT_NE(std::string::npos, buffer.LastCall().find(name + ", 8, 0x"));
    EXPECT_EQ(std::string::npos, buffer.LastCall().find(", 8, 0x0,"));
    EXPECT_EQ(nCallsBefore, s_nCalls) << "only the matrix forms take a temporary array";
}

// Counts from scripts: a temporary array above 1 GiB, or one the allocator
// refuses, gives 1 without a call; a count of 0 passes on with no array.
TEST_F(VertexBufferAllocTest, UniformMatricesRefuseWrappingAndFailedArrays)
{
    RecordingVertexBuffer buffer;
    buffer.Script("SetCustomShaderUniform", 0);
    K3DFloatMatrix m3;
    K4DFloatMatrix m4;
    // 9 x 4 x count wraps to 36 bytes in 32 bits; 16 x 4 x count to 64.
    EXPECT_EQ(1, buffer.SetUniformMatrices3x3(L"u", &m3, 0x071C71C8u));
    EXPECT_EQ(1, buffer.SetUniformMatrices(L"u", &m4, 0x04000001u));
    // Both counts are refused by size alone, before the allocator is asked.
    EXPECT_EQ(0, s_nCalls);
    // Just below the limit the array is asked for (and refused here).
    EXPECT_EQ(1, buffer.SetUniformMatrices(L"u", &m4, 0x01000000u));
    // 16 x 4 x 0x01000000 is exactly 1 GiB, which the check lets through. FailingMalloc then
    // refuses it for being above 16 MiB, so nothing is read beyond the single matrix m4.
    EXPECT_EQ(0x40000000u, s_nLastSize);
    // One matrix needs only 36 or 64 bytes, far below the bound in FailingMalloc, so the refusal
    // has to come from this flag.
    s_bFail = true;
    EXPECT_EQ(1, buffer.SetUniformMatrices3x3(L"u", &m3, 1));
    EXPECT_EQ(1, buffer.SetUniformMatrices(L"u", &m4, 1));
    s_bFail = false;
    // None of the five refused calls reached SetCustomShaderUniform.
    EXPECT_TRUE(buffer.m_calls.empty());
    // An empty count is not an error: the call goes through and its scripted 0 is returned, with a
    // null array and count 0 in the log.
    EXPECT_EQ(0, buffer.SetUniformMatrices3x3(L"u", &m3, 0));
    EXPECT_EQ(0, buffer.SetUniformMatrices(L"u", &m4, 0));
    ASSERT_EQ(2u, buffer.m_calls.size());
    EXPECT_NE(std::string::npos, buffer.m_calls[0].find(", 6, 0x0, 0)"));
    EXPECT_NE(std::string::npos, buffer.m_calls[1].find(", 7, 0x0, 0)"));
    EXPECT_EQ(0, s_nLive);
}

namespace {

// A device copy that records the notifications it sees and counts its
// death; DerivedDeviceNode is one of a derived class.
class RecordingDeviceNode : public K3DVertexDeviceBufferInterface
{
public:
    // The log, the name and the death counter belong to the test and must outlive the node, since
    // the destructor still writes to the counter.
    RecordingDeviceNode(std::vector<std::string> *pLog, const char *pszName, int *pDeaths, uint32_t nKey = 0)
        : m_pLog(pLog), m_pszName(pszName), m_pDeaths(pDeaths)
    {
        SetDeviceKey(nKey);
    }
    // Counting here shows how many nodes a single delete takes along, and that none is left over.
    ~RecordingDeviceNode() override { ++*m_pDeaths; }

    // The name in front tells which node of the chain saw the notification.
    void Note(const std::string &text) { m_pLog->push_back(std::string(m_pszName) + ":" + text); }

    void OnFlushBuffer(K3DVertexBufferInterface *b) override
    {
        // Each override notes first and then calls the base, which hands the notification to the
        // next node. The log therefore runs from head to tail; the other way round it would start
        // with the tail.
        Note("Flush " + RecordingVertexBuffer::Format(b));
        K3DVertexDeviceBufferInterface::OnFlushBuffer(b);
    }
    void OnUpdateMesh(K3DVertexBufferInterface *b, uint32_t m, uint32_t f, uint32_t i, uint32_t v,
                      const K3DFloatVector4 *p, const K3DFloatVector4 *n, const K2DFloatVector *t, const Color3D *c,
                      const uint32_t *x) override
    {
        Note("UpdateMesh " + Join(b, m, f, i, v, p, n, t, c, x));
        K3DVertexDeviceBufferInterface::OnUpdateMesh(b, m, f, i, v, p, n, t, c, x);
    }
    void OnUpdateSubIndexList(K3DVertexBufferInterface *b, uint32_t m, uint32_t s, uint32_t v, uint32_t t,
                              const uint32_t *x) override
    {
        Note("UpdateSubIndexList " + Join(b, m, s, v, t, x));
        K3DVertexDeviceBufferInterface::OnUpdateSubIndexList(b, m, s, v, t, x);
    }
    void OnSetExtendVertexAttribute(K3DVertexBufferInterface *b, uint32_t m, uint32_t w, uint32_t v,
                                    const uint32_t *x) override
    {
        Note("SetExtendVertexAttribute " + Join(b, m, w, v, x));
        K3DVertexDeviceBufferInterface::OnSetExtendVertexAttribute(b, m, w, v, x);
    }
    void OnSetBoneWeightMap(K3DVertexBufferInterface *b, uint32_t m, uint32_t n, const float *const *w) override
    {
        Note("SetBoneWeightMap " + Join(b, m, n, w));
        K3DVertexDeviceBufferInterface::OnSetBoneWeightMap(b, m, n, w);
    }
    void OnAllocateMorphing(K3DVertexBufferInterface *b, uint32_t m, uint32_t n) override
    {
        Note("AllocateMorphing " + Join(b, m, n));
        K3DVertexDeviceBufferInterface::OnAllocateMorphing(b, m, n);
    }
    void OnSetMorphingTargetMesh(K3DVertexBufferInterface *b, uint32_t m, uint32_t g, uint32_t v,
                                 const K3DFloatVector4 *p, const K3DFloatVector4 *n, const K2DFloatVector *t,
                                 const Color3D *c) override
    {
        Note("SetMorphingTargetMesh " + Join(b, m, g, v, p, n, t, c));
        K3DVertexDeviceBufferInterface::OnSetMorphingTargetMesh(b, m, g, v, p, n, t, c);
    }
    void OnReleaseBuffer(K3DVertexBufferInterface *b) override
    {
        Note("ReleaseBuffer " + RecordingVertexBuffer::Format(b));
        K3DVertexDeviceBufferInterface::OnReleaseBuffer(b);
    }

    // Formats each argument in turn and puts a space behind each, the last one included. The
    // expected texts are built with the same function, so both sides agree on the format.
    template <class... A> static std::string Join(const A &...args)
    {
        std::string text;
        ((text += RecordingVertexBuffer::Format(args) + " "), ...);
        return text;
    }

private:
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
    int *m_pDeaths;
};

// Has a runtime class of its own, unlike RecordingDeviceNode, whose nodes are found under the
// class of the interface.
class DerivedDeviceNode : public RecordingDeviceNode
{
    NSL_DECLARE_RUNTIME_CLASS(DerivedDeviceNode)

public:
    using RecordingDeviceNode::RecordingDeviceNode;
};

// One level further down, so that a search for DerivedDeviceNode succeeds only by climbing the
// parents and not by comparing the class itself.
class MostDerivedDeviceNode : public DerivedDeviceNode
{
    NSL_DECLARE_RUNTIME_CLASS(MostDerivedDeviceNode)

public:
    using DerivedDeviceNode::DerivedDeviceNode;
};

} // namespace

// RecordingDeviceNode declares no runtime class, so the interface is named as the parent in its
// place. The parent links registered here are what FindClassOf and IsKindOf depend on in the test
// below.
NSL_IMPLEMENT_RUNTIME_CLASS(DerivedDeviceNode, KovaraGL::K3DVertexDeviceBufferInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(MostDerivedDeviceNode, DerivedDeviceNode)

TEST(VertexDeviceChain, FindUnlinkAndDeleteTheChain)
{
    std::vector<std::string> log;
    int nDeaths = 0;
    // Attached one after the other at the head: c is the head, a the tail.
    auto *a = new RecordingDeviceNode(&log, "a", &nDeaths, 7);
    auto *b = new MostDerivedDeviceNode(&log, "b", &nDeaths, 9);
    auto *c = new RecordingDeviceNode(&log, "c", &nDeaths, 7);
    b->SetNextDeviceBuffer(a);
    c->SetNextDeviceBuffer(b);
    // A node that was given no key answers 0.
    EXPECT_EQ(0u, K3DVertexDeviceBufferInterface().GetDeviceKey());

    using D = K3DVertexDeviceBufferInterface;
    EXPECT_EQ(nullptr, D::FindDeviceKey(c, 5));
    EXPECT_EQ(nullptr, D::FindDeviceKey(nullptr, 7));
    EXPECT_EQ(c, D::FindDeviceKey(c, 7)) << "the node attached last";
    // The search runs from the given node towards the tail. Starting at b it cannot see c, which
    // has the same key, and finds a.
    EXPECT_EQ(a, D::FindDeviceKey(b, 7));
    // c comes first but is only of the interface's class. b matches through its parent.
    EXPECT_EQ(b, D::FindClassOf(c, &DerivedDeviceNode::m_RuntimeClass));
    // The starting node itself takes part in the search.
    EXPECT_EQ(c, D::FindClassOf(c, &D::m_RuntimeClass));
    EXPECT_EQ(nullptr, D::FindClassOf(c, &KSystem::KObject::m_RuntimeClass));
    EXPECT_TRUE(c->IsKindOf(&NSLObject::m_RuntimeClass));

    // Unlinking b: a takes its place, b keeps no successor.
    EXPECT_EQ(b, c->UnlinkNextDeviceBuffer());
    // The chain is closed over the gap, so a remains reachable from c.
    EXPECT_EQ(a, c->GetNextDeviceBuffer());
    EXPECT_EQ(nullptr, b->GetNextDeviceBuffer());
    // Since b has no successor any more, its deletion takes only b. Had the link stayed, a would
    // have died with it and the count would be 2.
    delete b;
    EXPECT_EQ(1, nDeaths);
    // The tail has nothing to unlink and answers null.
    EXPECT_EQ(nullptr, a->UnlinkNextDeviceBuffer());

    // Deleting the head deletes the rest.
    c->SetNextDeviceBuffer(nullptr);
    // The first b is gone, so a new one is made. Setting the successor of c to null dropped only
    // the link: a is still alive and is hung behind the new b.
    b = new MostDerivedDeviceNode(&log, "b", &nDeaths, 9);
    b->SetNextDeviceBuffer(a);
    c->SetNextDeviceBuffer(b);
    delete c;
    // The earlier b and now c, the new b and a make 4, so every node died exactly once.
    EXPECT_EQ(4, nDeaths);
}

TEST(VertexDeviceChain, NotificationsPassUnchangedThroughEveryNode)
{
    std::vector<std::string> log;
    int nDeaths = 0;
    // Built from the tail forwards, but named so that the head logs as "a" and the tail as "b".
    auto *pTail = new RecordingDeviceNode(&log, "b", &nDeaths);
    auto *pHead = new RecordingDeviceNode(&log, "a", &nDeaths);
    pHead->SetNextDeviceBuffer(pTail);
    RecordingVertexBuffer source;
    // These arrays serve only for their addresses. The nodes log and pass on the pointers and the
    // values in them are not compared, so they need no contents.
    K3DFloatVector4 v[2];
    K2DFloatVector t[2];
    Color3D c[2];
    uint32_t x[6] = {};
    const float *w[1] = {nullptr};

    // Only the head is called. Whatever the tail logs must have come to it through the chain.
    pHead->OnFlushBuffer(&source);
    pHead->OnUpdateMesh(&source, 1, 2, 3, 4, &v[0], &v[1], t, c, x);
    pHead->OnUpdateSubIndexList(&source, 1, 2, 3, 4, x);
    pHead->OnSetExtendVertexAttribute(&source, 1, 2, 3, x);
    pHead->OnSetBoneWeightMap(&source, 1, 1, w);
    pHead->OnAllocateMorphing(&source, 1, 5);
    pHead->OnSetMorphingTargetMesh(&source, 1, 2, 3, &v[0], &v[1], t, c);
    pHead->OnReleaseBuffer(&source);

    // Taken as a pointer to the interface, the type in which the nodes receive the source, so that
    // Format treats it alike on both sides.
    K3DVertexBufferInterface *s = &source;
    using R = RecordingDeviceNode;
    // In the order of the calls above, which the index arithmetic below relies on.
    const std::string expected[] = {
        "Flush " + RecordingVertexBuffer::Format(s),
        "UpdateMesh " + R::Join(s, 1u, 2u, 3u, 4u, &v[0], &v[1], &t[0], &c[0], &x[0]),
        "UpdateSubIndexList " + R::Join(s, 1u, 2u, 3u, 4u, &x[0]),
        "SetExtendVertexAttribute " + R::Join(s, 1u, 2u, 3u, &x[0]),
        "SetBoneWeightMap " + R::Join(s, 1u, 1u, &w[0]),
        "AllocateMorphing " + R::Join(s, 1u, 5u),
        "SetMorphingTargetMesh " + R::Join(s, 1u, 2u, 3u, &v[0], &v[1], &t[0], &c[0]),
        "ReleaseBuffer " + RecordingVertexBuffer::Format(s),
    };
    // Eight notifications, each seen once by each of the two nodes. Checked with ASSERT because
    // the loop below indexes the log up to 15.
    ASSERT_EQ(16u, log.size());
    for (size_t i = 0; i < 8; ++i)
    {
        // Notification i takes the entries 2i for the head and 2i + 1 for the tail. OnUpdateMesh,
        // with i = 1, is found at 2 and 3.
        EXPECT_EQ("a:" + expected[i], log[2 * i]);
        EXPECT_EQ("b:" + expected[i], log[2 * i + 1]);
    }
    // The base class alone passes on and does nothing else.
    K3DVertexDeviceBufferInterface plain;
    // This node has no successor, so the base must cope with the end of the chain.
    plain.OnFlushBuffer(&source);
    delete pHead;
    // Deleting the head takes the tail along. OnReleaseBuffer alone had not deleted any node, or
    // the count would be off.
    EXPECT_EQ(2, nDeaths);
}
