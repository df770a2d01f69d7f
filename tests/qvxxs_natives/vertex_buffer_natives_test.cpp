// The vertex-buffer natives over a real VM: meshes built and read back
// through the mesh-information record (its offsets, the two-phase copy into
// buffers of exact size behind guard pages, the sub-index capacities), the
// arrays of the skinning and morphing natives translated with their extents,
// morph and bone results against the same calls in C++, and the failure
// texts.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "common/qvxxs/natives/nxs_vertex_buffer_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "native_test_support.h"
#include "support/guard_page_allocator.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_vertex_buffer.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;
using MeshInfo = KovaraGL::K3DVertexBufferInterface::MeshInfo;

namespace {

// A buffer object of exactly the size, holding the bytes (zeros beyond).
uint64_t Exact(NativeMachine &m, uint32_t nBytes, const void *pData = nullptr, size_t nData = 0)
{
    BufferObject *pBuffer = new BufferObject();
    EXPECT_EQ(pBuffer->Allocate(nBytes, 0), 0);
    const uint64_t nRef = Ref(RegisterNewObject(m.Context(), pBuffer, 0).nHandle);
    memset(m.At(nRef, nBytes), 0, nBytes);
    if (pData != nullptr)
        memcpy(m.At(nRef, nBytes), pData, nData);
    return nRef;
}

template <class T> uint64_t ExactOf(NativeMachine &m, const std::vector<T> &values)
{
    const uint32_t nBytes = static_cast<uint32_t>(sizeof(T) * values.size());
    return Exact(m, nBytes, values.data(), nBytes);
}

uint64_t Bits(double f)
{
    uint64_t n;
    memcpy(&n, &f, 8);
    return n;
}

struct VBuffer
{
    VertexBufferObject *pObject;
    uint64_t nRef;
};

VBuffer NewBuffer(NativeMachine &m)
{
    Object *pObject = nxs_new_object_KovaraGL_VertexBuffer(m.Context(), 0);
    return {static_cast<VertexBufferObject *>(pObject), Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle)};
}

// Four vertices of a unit square at z = 2 (x, y, z, 1 each), with texture
// coordinates and two triangles.
const std::vector<float> s_quad = {0, 0, 2, 1, 1, 0, 2, 1, 1, 1, 2, 1, 0, 1, 2, 1};
const std::vector<float> s_quadUV = {0, 0, 1, 0, 1, 1, 0, 1};
const std::vector<uint32_t> s_quadIndices = {0, 1, 2, 0, 2, 3};

// Adds the quad through the native: mesh 0.
void AddQuad(NativeMachine &m, const VBuffer &vb)
{
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AddIndexedTriangleList,
           {vb.nRef, 0, 0, 2, 4, ExactOf(m, s_quad), 0, ExactOf(m, s_quadUV), 0, ExactOf(m, s_quadIndices)});
    ASSERT_EQ(m.Result(), 0u);
}

void PutAddressAt(uint8_t *p, uint64_t nAddress)
{
    nsl::PutU32(p, static_cast<uint32_t>(nAddress));
    nsl::PutU32(p + 4, static_cast<uint32_t>(nAddress >> 32));
}

uint64_t AddressAt(const uint8_t *p)
{
    return static_cast<uint64_t>(nsl::GetU32(p + 4)) << 32 | nsl::GetU32(p);
}

float FloatAt(const uint8_t *p)
{
    const uint32_t n = nsl::GetU32(p);
    float f;
    memcpy(&f, &n, 4);
    return f;
}

// A render vertex buffer that takes every morph application it is given,
// and says so.
class TrustingRenderBuffer : public KovaraGL::K3DRenderVertexBuffer
{
public:
    int32_t SetMorphingApplication(uint32_t, const uint32_t *, const float *, uint32_t) override
    {
        ++m_nCalls;
        return 0;
    }
    int m_nCalls = 0;
};

} // namespace

// The record's scalars at their offsets: with nothing to copy only they are
// written, the buffer addresses and the four capacity words kept; a mesh
// that does not exist answers 1 and leaves the record as it was.
TEST(VertexBufferNatives, MeshInfoScalarsAtTheirOffsets)
{
    NativeMachine m;
    const VBuffer vb = NewBuffer(m);
    AddQuad(m, vb);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetSubMeshDensity, {vb.nRef, 0, Bits(2.5), 7});
    EXPECT_EQ(m.Result(), 0u);
    const std::vector<uint32_t> attribute(8, 0x12345678u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetExtendVertexAttribute, {vb.nRef, 0, 2, 4, ExactOf(m, attribute)});
    EXPECT_EQ(m.Result(), 0u);

    const uint64_t nRecord = Exact(m, 152);
    uint8_t *p = m.At(nRecord, 152);
    memset(p, 0xCD, 152);
    const uint64_t nPositions = Exact(m, 64);
    PutAddressAt(p + 48, nPositions);
    std::vector<uint8_t> before(p, p + 152);

    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 5, 0, 0, 0});
    EXPECT_EQ(m.Result(), 1u);
    EXPECT_EQ(0, memcmp(p, before.data(), 152));

    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 0, 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_EQ(AddressAt(p), 0u);
    EXPECT_EQ(AddressAt(p + 8), 4u);
    EXPECT_EQ(nsl::GetU32(p + 16), 2u);
    EXPECT_EQ(nsl::GetU32(p + 20), 4u);
    EXPECT_EQ(nsl::GetU32(p + 24), 0xCDCDCDCDu);
    EXPECT_FLOAT_EQ(FloatAt(p + 28), 0.5f);
    EXPECT_FLOAT_EQ(FloatAt(p + 32), 0.5f);
    EXPECT_FLOAT_EQ(FloatAt(p + 36), 2.0f);
    EXPECT_GT(FloatAt(p + 40), 0.0f);
    EXPECT_EQ(nsl::GetU32(p + 44), 0xCDCDCDCDu);
    EXPECT_EQ(AddressAt(p + 48), nPositions);
    EXPECT_EQ(nsl::GetU32(p + 120), 0xCDCDCDCDu);
    EXPECT_EQ(FloatAt(p + 136), 2.5f);
    EXPECT_EQ(nsl::GetU32(p + 140), 2u);
    // No vertex was copied.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(m.At(nPositions, 64)[i], 0) << i;
}

// The copy: buffers of exact size behind guard pages are filled, one 4
// bytes short refused; an index list of 0 adds consecutive triangles; a
// strip of n triangles reads n + 2 vertices.
TEST(VertexBufferNatives, MeshInfoCopiesIntoBuffersOfExactSize)
{
    qvxxs_test::GuardPageScope guard;
    NativeMachine m;
    const VBuffer vb = NewBuffer(m);
    AddQuad(m, vb);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_UpdateSubIndexedTriangleList,
           {vb.nRef, 0, 0, 0, 1, 0, 0, 0, 0, ExactOf(m, std::vector<uint32_t>{2, 1, 0})});
    EXPECT_EQ(m.Result(), 0u);

    const std::vector<uint32_t> sizes = {64, 64, 32, 32, 24};
    const uint64_t nRecord = Exact(m, 152);
    uint8_t *p = m.At(nRecord, 152);
    std::vector<uint64_t> buffers;
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        buffers.push_back(Exact(m, sizes[i]));
        PutAddressAt(p + 48 + 8 * i, buffers.back());
    }
    // Sub-index list 0 with room for 3 entries, list 1 (empty) asked for.
    const uint64_t nSub0 = Exact(m, 12), nSub1 = Exact(m, 12);
    PutAddressAt(p + 88, nSub0);
    PutAddressAt(p + 96, nSub1);
    nsl::PutU32(p + 120, 3);
    nsl::PutU32(p + 124, 3);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 0, 4, 0, 0});
    ASSERT_EQ(m.Result(), 0u);
    EXPECT_EQ(0, memcmp(m.At(buffers[0], 64), s_quad.data(), 64));
    EXPECT_EQ(0, memcmp(m.At(buffers[2], 32), s_quadUV.data(), 32));
    EXPECT_EQ(0, memcmp(m.At(buffers[4], 24), s_quadIndices.data(), 24));
    // Absent data: the normals and colours the mesh lacks, and list 1.
    EXPECT_EQ(AddressAt(p + 56), 0u);
    EXPECT_EQ(AddressAt(p + 72), 0u);
    EXPECT_EQ(AddressAt(p + 88), nSub0);
    EXPECT_EQ(AddressAt(p + 96), 0u);
    EXPECT_EQ(nsl::GetU32(m.At(nSub0, 12)), 2u);
    EXPECT_EQ(nsl::GetU32(p + 120), 3u);

    // A capacity below the list's length: the engine leaves it out.
    PutAddressAt(p + 88, nSub0);
    nsl::PutU32(p + 120, 2);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 0, 4, 0, 0});
    EXPECT_EQ(AddressAt(p + 88), 0u);

    // Each buffer 4 bytes short of its extent is refused.
    for (size_t i = 0; i < sizes.size(); ++i)
    {
        for (size_t j = 0; j < sizes.size(); ++j)
            PutAddressAt(p + 48 + 8 * j, 0);
        PutAddressAt(p + 48 + 8 * i, Exact(m, sizes[i] - 4));
        EXPECT_EQ(m.FailureText(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 0, 4, 0, 0}),
                  L"invalid pointer for VertexBuffer::GetMeshInfoAt")
            << i;
    }
    // A capacity whose sub-index extent leaves the buffer is refused too.
    for (size_t j = 0; j < sizes.size(); ++j)
        PutAddressAt(p + 48 + 8 * j, 0);
    PutAddressAt(p + 88, nSub0);
    nsl::PutU32(p + 120, 4);
    EXPECT_EQ(m.FailureText(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 0, 4, 0, 0}),
              L"invalid pointer for VertexBuffer::GetMeshInfoAt");

    // Index address 0: consecutive triangles; a strip of 2 reads 4 vertices.
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AddIndexedTriangleList,
           {vb.nRef, 0, 0, 1, 3, ExactOf(m, std::vector<float>(s_quad.begin(), s_quad.begin() + 12)), 0, 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AddTriangleStrip, {vb.nRef, 0, 0, 2, ExactOf(m, s_quad), 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshCount, {vb.nRef});
    EXPECT_EQ(m.Result(), 3u);
    for (uint32_t iMesh : {1u, 2u})
    {
        m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, iMesh, 0, 0, 0});
        EXPECT_EQ(nsl::GetU32(p + 20), iMesh == 1 ? 3u : 4u);
        EXPECT_EQ(nsl::GetU32(p + 16), iMesh == 1 ? 1u : 2u);
    }
}

// The arrays the engine reads unchecked: each translated with its extent;
// one that does not answers 1 and the engine is not called; a morph target
// index at the allocated count answers 1.
TEST(VertexBufferNatives, SkinningAndMorphArraysNeedTheirExtents)
{
    qvxxs_test::GuardPageScope guard;
    NativeMachine m;
    const VBuffer vb = NewBuffer(m);
    AddQuad(m, vb);
    const uint64_t nWeights = ExactOf(m, std::vector<float>{1, 1, 1, 1});
    const uint64_t nShortWeights = ExactOf(m, std::vector<float>{1, 1, 1});
    std::vector<uint8_t> table(8);
    PutAddressAt(table.data(), nShortWeights);
    const uint64_t nShortTable = ExactOf(m, table);
    PutAddressAt(table.data(), nWeights);
    const uint64_t nTable = ExactOf(m, table);
    const uint64_t nOne = Exact(m, 4), nBone = Exact(m, 48), nBoneVector = Exact(m, 12);

    struct Case
    {
        NXSKovara2Processor::NativeFunction pfn;
        std::vector<uint64_t> slots;
        uint64_t nResult;
    } cases[] = {
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneWeightMap, {vb.nRef, 0, 1, nShortTable}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneWeightMap, {vb.nRef, 0, 2, nTable}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneWeightMap, {vb.nRef, 0, 1, 0}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneWeightMap, {vb.nRef, 0, 1, nTable}, 0},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneMatrix, {vb.nRef, 0, 1, nBone, nOne}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneMatrix, {vb.nRef, 0, 1, 0, nBoneVector}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneMatrix, {vb.nRef, 0, 1, nBone, nBoneVector}, 0},
        {nxs_nakedcall_KovaraGL_VertexBuffer_AllocateMorphing, {vb.nRef, 0, 1}, 0},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingApplication, {vb.nRef, 0, nOne, nOne, 2}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingApplication, {vb.nRef, 0, 0, nOne, 1}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_UpdateSubIndexedTriangleList,
         {vb.nRef, 0, 0, 0, 1, 0, 0, 0, 0, Exact(m, 8)},
         1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetExtendVertexAttribute, {vb.nRef, 0, 1, 4, Exact(m, 12)}, 1},
        {nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingTargetWeight, {vb.nRef, 0, 0, 4, Exact(m, 12)}, 1},
    };
    for (const Case &c : cases)
    {
        m.Call(c.pfn, c.slots);
        EXPECT_EQ(m.Result(), c.nResult) << (&c - cases);
    }

    // Target index 1 with one target allocated; index 0 is taken.
    nsl::PutU32(m.At(nOne, 4), 1);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingApplication, {vb.nRef, 0, nOne, nOne, 1});
    EXPECT_EQ(m.Result(), 1u);
    nsl::PutU32(m.At(nOne, 4), 0);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingApplication, {vb.nRef, 0, nOne, nOne, 1});
    EXPECT_EQ(m.Result(), 0u);

    // GetMorphingApplication: the outputs when they translate, none else.
    const uint64_t nTargetOut = Exact(m, 4), nWeightOut = Exact(m, 4);
    memset(m.At(nTargetOut, 4), 0xAA, 4);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMorphingApplication, {vb.nRef, 0, 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMorphingApplication, {vb.nRef, 0, nTargetOut, nWeightOut, 0});
    EXPECT_EQ(nsl::GetU32(m.At(nTargetOut, 4)), 0u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_IsEnabledToRenderMesh, {vb.nRef, 0});
    EXPECT_EQ(m.Result(), ~0ull);
}

// Morphing and skinning through the natives give the positions the same
// calls give on a vertex buffer in C++.
TEST(VertexBufferNatives, MorphAndBonesMatchTheEngine)
{
    NativeMachine m;
    const VBuffer vb = NewBuffer(m);
    AddQuad(m, vb);
    KovaraGL::K3DVertexBuffer direct;
    ASSERT_EQ(direct.AddIndexedTriangleList(nullptr, 0, 2, 4, reinterpret_cast<const K3DFloatVector4 *>(s_quad.data()),
                                            nullptr, reinterpret_cast<const K2DFloatVector *>(s_quadUV.data()), nullptr,
                                            s_quadIndices.data()),
              0);

    const std::vector<float> target = {0.5f, 0, 2, 1, 1, 0.25f, 2, 1, 1, 1, 3, 1, 0, 1, 2.5f, 1};
    const std::vector<float> weights0 = {1, 0.5f, 0, 0.25f}, weights1 = {0, 0.5f, 1, 0.75f};
    K3DFloatMatrix rotations[2];
    K3DFloatVector translations[2];
    rotations[0].m00 = rotations[0].m11 = rotations[0].m22 = 1;
    rotations[1].m01 = 1;
    rotations[1].m10 = -1;
    rotations[1].m22 = 1;
    translations[0] = K3DFloatVector(0.5f, 0, 0);
    translations[1] = K3DFloatVector(0, 0, 1);
    const uint32_t targetIndex = 0;
    const float application = 0.6f;

    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AllocateMorphing, {vb.nRef, 0, 1});
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingTargetMesh, {vb.nRef, 0, 0, 4, ExactOf(m, target), 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    m.Call(
        nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingApplication,
        {vb.nRef, 0, ExactOf(m, std::vector<uint32_t>{targetIndex}), ExactOf(m, std::vector<float>{application}), 1});
    EXPECT_EQ(m.Result(), 0u);
    std::vector<uint8_t> table(16);
    PutAddressAt(table.data(), ExactOf(m, weights0));
    PutAddressAt(table.data() + 8, ExactOf(m, weights1));
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneWeightMap, {vb.nRef, 0, 2, ExactOf(m, table)});
    EXPECT_EQ(m.Result(), 0u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetBoneMatrix,
           {vb.nRef, 0, 2, Exact(m, 96, rotations, 96), Exact(m, 24, translations, 24)});
    EXPECT_EQ(m.Result(), 0u);

    direct.AllocateMorphing(0, 1);
    direct.SetMorphingTargetMesh(0, 0, 4, reinterpret_cast<const K3DFloatVector4 *>(target.data()), nullptr, nullptr,
                                 nullptr);
    direct.SetMorphingApplication(0, &targetIndex, &application, 1);
    const float *maps[2] = {weights0.data(), weights1.data()};
    direct.SetBoneWeightMap(0, 2, maps);
    direct.SetBoneMatrix(0, 2, rotations, translations);

    for (uint32_t nFlags : {1u, 2u, 3u})
    {
        const uint64_t nRecord = Exact(m, 152), nPositions = Exact(m, 64);
        PutAddressAt(m.At(nRecord, 152) + 48, nPositions);
        m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, {vb.nRef, nRecord, 0, 4, 0, nFlags});
        ASSERT_EQ(m.Result(), 0u);
        K3DFloatVector4 expected[4];
        MeshInfo info{};
        info.pvVertex = expected;
        ASSERT_EQ(direct.GetMeshInfoAt(info, 0, 4, 0, nFlags), 0);
        const uint8_t *pGot = m.At(nPositions, 64);
        const float *pExpected = &expected[0].x;
        bool bMoved = false;
        for (int i = 0; i < 16; ++i)
        {
            EXPECT_NEAR(FloatAt(pGot + 4 * i), pExpected[i], 1e-5) << nFlags << " " << i;
            bMoved = bMoved || std::fabs(pExpected[i] - s_quad[i]) > 1e-3f;
        }
        EXPECT_TRUE(bMoved) << nFlags;
    }
}

// RenderBufferTo hands the meshes to a render context's buffer face; its
// instance arrays are refused when they do not cover their count.
TEST(VertexBufferNatives, RenderBufferToAndFailureTexts)
{
    NativeMachine m;
    const VBuffer vb = NewBuffer(m);
    AddQuad(m, vb);
    // A buffered renderer records what it is given.
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_NewContext, {2});
    const uint64_t nContext = m.Result();
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_RenderBufferTo, {vb.nRef, nContext, 0, 0, 0xFFFFFFFFull, 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    // The standard contexts (kinds 0 and 1) take the buffer's meshes
    // themselves and answer (1: there is no target image to draw on).
    for (uint64_t nKind : {0u, 1u})
    {
        m.Call(nxs_nakedcall_KovaraGL_RenderContext_NewContext, {nKind});
        const uint64_t nStandard = m.Result();
        ASSERT_NE(nStandard, 0u) << nKind;
        m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_RenderBufferTo, {vb.nRef, nStandard, 0, 0, 0xFFFFFFFFull, 0, 0, 0});
        EXPECT_EQ(m.Result() & 0xFFFFFFFFu, 1u) << nKind;
    }
    const uint64_t nSmall = Exact(m, 8);
    struct Case
    {
        NXSKovara2Processor::NativeFunction pfn;
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } cases[] = {
        {nxs_nakedcall_KovaraGL_VertexBuffer_RenderBufferTo,
         {vb.nRef, nContext, 0, 0, 1, 1, nSmall, 0},
         L"invalid pointer for VertexBuffer::RenderBufferTo"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_RenderBufferTo,
         {vb.nRef, vb.nRef, 0, 0, 1, 0, 0, 0},
         L"invalid object pointer at VertexBuffer::RenderBufferTo"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshCount,
         {nContext},
         L"invalid this pointer at VertexBuffer::GetMeshCount"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_AddMatrixTransformation,
         {nContext, 0, 0, 0, 0},
         L"invalid this pointer at VertexBuffer::AppendMatrixTransformation"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_AddMatrixTransformation,
         {vb.nRef, nSmall, nSmall, 0, 0},
         L"invalid pointer for VertexBuffer::AppendMatrixTransformation"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt,
         {vb.nRef, nSmall, 0, 0, 0, 0},
         L"invalid pointer for VertexBuffer::GetMeshInfoAt"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_GetCircumscribedSphere,
         {vb.nRef, nSmall},
         L"invalid pointer for VertexBuffer::GetCircumscribedSphere"},
        {nxs_nakedcall_KovaraGL_VertexBuffer_AddVertexBuffer,
         {vb.nRef, 0, 0, nContext, 0, 1},
         L"invalid object pointer at VertexBuffer::AddVertexBuffer"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m.FailureText(c.pfn, c.slots), c.pwszText);

    // The sphere: its centre in 12 bytes, the radius a double.
    const uint64_t nCenter = Exact(m, 12);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_GetCircumscribedSphere, {vb.nRef, nCenter});
    K3DFloatVector vCenter;
    const double radius = vb.pObject->GetCircumscribedSphere(vCenter);
    EXPECT_EQ(m.Result(), Bits(radius));
    EXPECT_EQ(FloatAt(m.At(nCenter, 12) + 8), vCenter.z);

    // NewBuffer registers a vertex buffer of the kind.
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_NewBuffer, {1});
    Object *pNew = m.VM().LookupObject(static_cast<uint32_t>(m.Result() >> 32));
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(std::wstring(pNew->GetVMClassName()), L"KovaraGL::VertexBuffer");
    EXPECT_NE(pNew->DynamicCast(&KovaraGL::K3DVertexBuffer::m_RuntimeClass), nullptr);
}

// Morph target indices are checked against the count AllocateMorphing gave
// the mesh before any render vertex buffer sees them.
TEST(VertexBufferNatives, MorphTargetIndicesCheckedAgainstTheAllocation)
{
    NativeMachine m;
    TrustingRenderBuffer *pInner = new TrustingRenderBuffer();
    VertexBufferObject *pObject = new VertexBufferObject(pInner);
    const VBuffer vb = {pObject, Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle)};
    AddQuad(m, vb);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AllocateMorphing, {vb.nRef, 0, 2});
    ASSERT_EQ(m.Result(), 0u);
    const uint64_t nWeights = ExactOf(m, std::vector<float>{0.5f, 0.5f});
    struct Case
    {
        std::vector<int32_t> targets;
        uint64_t nResult;
        int nCalls;
    } cases[] = {{{0, 1}, 0, 1}, {{1, 2}, 1, 0}, {{-1, 0}, 0, 1}, {{7, 0}, 1, 0}};
    for (const Case &c : cases)
    {
        pInner->m_nCalls = 0;
        m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_SetMorphingApplication,
               {vb.nRef, 0, ExactOf(m, c.targets), nWeights, 2});
        EXPECT_EQ(m.Result(), c.nResult) << c.targets[0] << "," << c.targets[1];
        EXPECT_EQ(pInner->m_nCalls, c.nCalls);
    }
}
