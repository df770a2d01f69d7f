// The render-context natives over a real VM: the records of VM memory as
// the engine receives and returns them (field by field at their offsets),
// the paint natives on a script-owned render context, what the primitive
// lists and AddVertexBuffer pass across, the optional-feature block, the
// stored images that let go of a deleted image object, and the failure
// texts.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_material_object.h"
#include "common/qvxxs/natives/nxs_paint_context_object.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "native_test_support.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "threed/render/k3d_render_parameter_context.h"
#include "threed/render/kgl_standard_render_context.h"

#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2;
using KovaraGL::K3DLightEntry;
using KovaraGL::K3DRenderParameterContext;
using qvxxs_natives_test::ArgbInfo;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// The natives take and answer doubles as raw 64-bit slots, so a double argument or expected result
// has to be turned into its bit pattern, not converted to an integer. 1.0 becomes
// 0x3FF0000000000000, where a cast would give 1.
uint64_t Bits(double f)
{
    uint64_t n;
    memcpy(&n, &f, 8);
    return n;
}

// The argument's type picks the overload: PutF passes a float and gets one 32-bit word, PutD
// passes a double and gets 64 bits. An int argument would be ambiguous between the two.
uint32_t Bits(float f)
{
    uint32_t n;
    memcpy(&n, &f, 4);
    return n;
}

// A standard context that records what the primitive lists and the
// optional features receive.
class ProbeContext : public KovaraGL::KGLStandardRenderContext
{
public:
    // Stores the pointers as received and draws nothing, so a test can compare them with the
    // address of the VM memory it passed, or with null where the native could not translate an
    // array.
    int32_t AddTriangleStrip(KovaraGL::K3DMaterial *pMaterial, uint32_t, uint32_t nTriangles,
                             const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *pvNormal,
                             const K2DFloatVector *pvUVMap, const Color3D *pColor) override
    {
        m_pMaterial = pMaterial;
        m_nCount = nTriangles;
        m_pvVertex = pvVertex;
        m_pvNormal = pvNormal;
        m_pvUVMap = pvUVMap;
        m_pColor = pColor;
        return 0;
    }
    // The vertex count, normals, texture coordinates and colours are not recorded. m_pvNormal,
    // m_pvUVMap and m_pColor therefore still show an earlier call after this one.
    int32_t AddIndexedTriangleList(KovaraGL::K3DMaterial *pMaterial, uint32_t, uint32_t nTriangles, uint32_t,
                                   const K3DFloatVector4 *pvVertex, const K3DFloatVector4 *, const K2DFloatVector *,
                                   const Color3D *, const uint32_t *pIndices) override
    {
        m_pMaterial = pMaterial;
        m_nCount = nTriangles;
        m_pvVertex = pvVertex;
        m_pIndices = pIndices;
        return 0;
    }
    int32_t AddVertexBuffer(KovaraGL::K3DMaterial *pMaterial, uint32_t, KovaraGL::K3DVertexBufferInterface *pBuffer,
                            int32_t iFirst, int32_t iEnd, uint32_t nInstances, const K4DFloatMatrix *pMatrices,
                            const Color3D *pColors) override
    {
        m_pMaterial = pMaterial;
        m_pBuffer = pBuffer;
        m_iFirst = iFirst;
        m_iEnd = iEnd;
        m_nCount = nInstances;
        m_pMatrices = pMatrices;
        m_pColor = pColors;
        return 0;
    }
    // Answers 7 where the other overrides answer 0, so a test can tell that the native hands back
    // the engine's result and not a default.
    int32_t SetOptionalFeature(int32_t nFeature, int32_t nParam, const void *pBlock, uint32_t nSize) override
    {
        m_nFeature = nFeature;
        m_nParam = nParam;
        m_pBlock = pBlock;
        m_nBlockSize = nSize;
        return 7;
    }

    KovaraGL::K3DMaterial *m_pMaterial = nullptr;
    KovaraGL::K3DVertexBufferInterface *m_pBuffer = nullptr;
    // Shared by the three Add overrides: the triangle count for the two primitive lists, the
    // instance count for AddVertexBuffer. Read it before the next call overwrites it.
    uint32_t m_nCount = 0;
    int32_t m_iFirst = 0, m_iEnd = 0;
    const K3DFloatVector4 *m_pvVertex = nullptr;
    const K3DFloatVector4 *m_pvNormal = nullptr;
    const K2DFloatVector *m_pvUVMap = nullptr;
    const Color3D *m_pColor = nullptr;
    const uint32_t *m_pIndices = nullptr;
    const K4DFloatMatrix *m_pMatrices = nullptr;
    int32_t m_nFeature = 0, m_nParam = 0;
    // Starts non-null, so a null found here was stored by SetOptionalFeature and is not the
    // initial value.
    const void *m_pBlock = reinterpret_cast<const void *>(1);
    uint32_t m_nBlockSize = 0;
};

// One render context seen from both sides: pObject for looking at the engine's state, nRef as the
// first slot of a native call. pObject must not be used after the object has been removed from the
// VM.
struct Context3D
{
    RenderContextObject *pObject;
    uint64_t nRef;
};

// The context is registered like any script object, and pProbe gives the test a plain pointer to
// the renderer behind it. The handle sits in the upper 32 bits of the reference, which is why
// removals shift it right by 32.
Context3D NewProbe(NativeMachine &m, ProbeContext *&pProbe)
{
    pProbe = new ProbeContext();
    RenderContextObject *pObject = new RenderContextOwnerObject(pProbe);
    return {pObject, Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle)};
}

// Goes through the factory that makes the script class, so the object is built as it would be for
// a script. The static_cast is unchecked and relies on that factory returning a
// RenderContextObject.
Context3D NewStandard(NativeMachine &m)
{
    Object *pObject = nxs_new_object_KovaraGL_RenderContext(m.Context(), 0);
    return {static_cast<RenderContextObject *>(pObject), Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle)};
}

// Reaches the parameter state behind the script object, so that a test can read what a setter
// stored without going through the matching getter. The cast can answer null, so check the result
// before the first use.
K3DRenderParameterContext *Parameters(const Context3D &rc)
{
    return static_cast<K3DRenderParameterContext *>(
        rc.pObject->DynamicCast(&K3DRenderParameterContext::m_RuntimeClass));
}

// nHandle receives the bare handle: wrap it in Ref for an argument slot, pass it as it is to
// RemoveObject. The creation is checked with EXPECT because ASSERT needs a function that returns
// void.
NXSImageObject *NewImage(NativeMachine &m, uint32_t &nHandle, int32_t nSize = 8)
{
    NXSImageObject *pImage = new NXSImageObject();
    const KovaraGL::KGLImageInfo info = ArgbInfo(nSize, nSize);
    EXPECT_EQ(pImage->CreateRecordedBuffer(&info, 0, 1, 0), 0);
    nHandle = RegisterNewObject(m.Context(), pImage, 0).nHandle;
    return pImage;
}

// A buffer object of exactly the size: its memory ends where it ends.
uint64_t Exact(NativeMachine &m, uint32_t nBytes)
{
    BufferObject *pBuffer = new BufferObject();
    EXPECT_EQ(pBuffer->Allocate(nBytes, 0), 0);
    return Ref(RegisterNewObject(m.Context(), pBuffer, 0).nHandle);
}

// VM memory filled with the bytes.
uint64_t Bytes(NativeMachine &m, const std::vector<uint8_t> &bytes)
{
    const uint64_t n = m.Allocate(static_cast<uint32_t>(bytes.size()));
    memcpy(m.At(n, static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
    return n;
}

// Little-endian writers into a byte image of a record.
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    // There is no bounds check, so at + 4 must not exceed the size of the vector. Bytes that are
    // never written keep the zero the vector was created with.
    nsl::PutU32(b.data() + at, v);
}
void PutF(std::vector<uint8_t> &b, size_t at, float f)
{
    Put32(b, at, Bits(f));
}
void PutD(std::vector<uint8_t> &b, size_t at, double f)
{
    const uint64_t n = Bits(f);
    // The low word goes first, which gives the in-memory layout of a little-endian double. For 1.0
    // the word at the offset is 0 and the one four bytes further is 0x3FF00000.
    Put32(b, at, static_cast<uint32_t>(n));
    Put32(b, at + 4, static_cast<uint32_t>(n >> 32));
}

} // namespace

// The records of the family cross at the offsets of their layout: what
// the setters write the engine holds, and what the getters write back is
// the same bytes.
TEST(RenderContextNatives, RecordsCrossFieldByField)
{
    NativeMachine m;
    const Context3D rc = NewStandard(m);
    K3DRenderParameterContext *pParams = Parameters(rc);
    ASSERT_NE(pParams, nullptr);

    // Camera: a 72-byte matrix of nine doubles row by row, a 24-byte vector.
    std::vector<uint8_t> matrix(72), vector(24);
    // Every element gets its own value, exact in binary, so a swapped row and column would show.
    // Element 1 is 1.5 and must arrive as m01, element 3 is 3.5 and must arrive as m10, element 8
    // is 8.5 and must arrive as m22.
    for (int i = 0; i < 9; ++i)
        PutD(matrix, 8 * i, 0.5 + i);
    PutD(vector, 0, -1.25);
    PutD(vector, 8, 2.5);
    PutD(vector, 16, 1000.0);
    EXPECT_EQ(
        m.FailureText(nxs_nakedcall_KovaraGL_RenderContext_SetCamera, {rc.nRef, Bytes(m, matrix), Bytes(m, vector)}),
        L"(none)");
    K3DMatrix camera;
    K3DVector vCamera;
    // Reading the engine's own copy matters because a setter and a getter that shared the same
    // wrong offset would still return the original bytes to the script.
    pParams->GetCamera(camera, vCamera);
    EXPECT_EQ(camera.m01, 1.5);
    EXPECT_EQ(camera.m10, 3.5);
    EXPECT_EQ(camera.m22, 8.5);
    EXPECT_EQ(vCamera.y, 2.5);
    const uint64_t nMatrixOut = m.Allocate(72), nVectorOut = m.Allocate(24);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetCamera, {rc.nRef, nMatrixOut, nVectorOut});
    EXPECT_EQ(0, memcmp(m.At(nMatrixOut, 72), matrix.data(), 72));
    EXPECT_EQ(0, memcmp(m.At(nVectorOut, 24), vector.data(), 24));

    // Matrix transformation with its colour (8 bytes) and transparency.
    std::vector<uint8_t> color(8);
    Put32(color, 0, 0x80FF4020u);
    Put32(color, 4, 0x00010203u);
    std::vector<uint8_t> identity(72);
    // In a matrix stored row by row the diagonal is elements 0, 4 and 8, at bytes 0, 32 and 64.
    // The result differs from the camera matrix still lying in nMatrixOut, so the later comparison
    // needs a fresh write there.
    for (int i = 0; i < 3; ++i)
        PutD(identity, 32 * i, 1.0);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetMatrixTransformation,
           {rc.nRef, Bytes(m, identity), Bytes(m, vector), Bytes(m, color), 100});
    EXPECT_EQ(m.Result(), 0u);
    const uint64_t nColorOut = m.Allocate(8), nTransparencyOut = m.Allocate(4);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetMatrixTransformation,
           {rc.nRef, nMatrixOut, nVectorOut, nColorOut, nTransparencyOut});
    EXPECT_EQ(0, memcmp(m.At(nMatrixOut, 72), identity.data(), 72));
    EXPECT_EQ(0, memcmp(m.At(nVectorOut, 24), vector.data(), 24));
    EXPECT_EQ(0, memcmp(m.At(nColorOut, 8), color.data(), 8));
    EXPECT_EQ(nsl::GetU32(m.At(nTransparencyOut, 4)), 100u);

    // Lights: 64 bytes each.
    std::vector<uint8_t> lights(128);
    // The index k is added to some of the words so that the second entry can be told from the
    // first: its colour is 0x00102030 + 1 = 0x00102031.
    for (int k = 0; k < 2; ++k)
    {
        const size_t b = 64 * k;
        Put32(lights, b, KovaraGL::lightTypeVector);
        Put32(lights, b + 4, 0x00102030u + k);
        PutF(lights, b + 8, 0.75f);
        PutF(lights, b + 12, 2.0f);
        for (int i = 0; i < 4; ++i)
        {
            // The position takes bytes 16 to 31 of an entry and the direction bytes 32 to 47. The
            // last position float is 10 + 3 = 13, which is the w checked below; the first
            // direction float is 20, its x.
            PutF(lights, b + 16 + 4 * i, 10.0f + i);
            PutF(lights, b + 32 + 4 * i, 20.0f + i);
        }
        PutF(lights, b + 48, 30.0f);
        PutF(lights, b + 52, 0.25f);
        Put32(lights, b + 56, 0xAAAA0000u + k);
        Put32(lights, b + 60, 0xBBBB0000u + k);
    }
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetLightEntries, {rc.nRef, Bytes(m, lights), 2});
    // Both entries have the vector type and so land in the directional list. The length is
    // asserted because the next line indexes the second entry.
    ASSERT_EQ(pParams->DirectionalLights().GetLength(), 2u);
    const K3DLightEntry &light = pParams->DirectionalLights()[1];
    EXPECT_EQ(light.rgbColor, 0x00102031u);
    EXPECT_EQ(light.fpAttenuationPower, 2.0f);
    EXPECT_EQ(light.vecPosition.w, 13.0f);
    EXPECT_EQ(light.vecDirection.x, 20.0f);
    EXPECT_EQ(light.fpGradation, 0.25f);

    // Shadow-map information: 120 bytes; read only with an image.
    uint32_t hDepth;
    NewImage(m, hDepth);
    std::vector<uint8_t> shadow(120);
    // Float number i holds i + 1, so an expected value names its offset: vRay.x is 5, float 4, at
    // byte 16; vAxisY.w is 20, at byte 76; zPersFar is 26, at byte 100. The 26 floats fill 104
    // bytes and the four reserved words complete the 120.
    for (int i = 0; i < 26; ++i)
        PutF(shadow, 4 * i, 1.0f + i);
    for (int i = 0; i < 4; ++i)
        Put32(shadow, 104 + 4 * i, 0xC0DE0000u + i);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetShadowMap, {rc.nRef, 3, Ref(hDepth), Bytes(m, shadow), 0});
    ASSERT_EQ(pParams->ShadowMaps().GetLength(), 1u);
    const KovaraGL::ShadowMapInfo &info = pParams->ShadowMaps()[0].info;
    EXPECT_EQ(info.vRay.x, 5.0f);
    EXPECT_EQ(info.vAxisY.w, 20.0f);
    EXPECT_EQ(info.fpFixErrorGap, 21.0f);
    EXPECT_EQ(info.zPersFar, 26.0f);
    EXPECT_EQ(info.nReserved[3], 0xC0DE0003u);

    // Ray tracing: five words as they are.
    std::vector<uint8_t> ray(20);
    for (int i = 0; i < 5; ++i)
        Put32(ray, 4 * i, 0x11110000u * (i + 1));
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetRayTracingParameter, {rc.nRef, Bytes(m, ray)});
    EXPECT_EQ(0, memcmp(&pParams->RayTracingParameter(), ray.data(), 20));

    // Perspective matrix: 64 bytes of floats, answered back while enabled.
    std::vector<uint8_t> pers(64);
    for (int i = 0; i < 16; ++i)
        PutF(pers, 4 * i, 0.125f * (i + 1));
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetPerspectiveMatrix, {rc.nRef, 0, Bytes(m, pers), 1});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_EnablePerspectiveMatrix, {rc.nRef, 1});
    const uint64_t nPersOut = m.Allocate(64);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetPerspectiveMatrix, {rc.nRef, nPersOut});
    // The answer for an enabled matrix is a slot with all 64 bits set, not 1.
    EXPECT_EQ(m.Result(), ~0ull);
    EXPECT_EQ(0, memcmp(m.At(nPersOut, 64), pers.data(), 64));

    // Projection screen: 12 bytes of floats and two doubles.
    std::vector<uint8_t> screen(12);
    PutF(screen, 0, 160.0f);
    PutF(screen, 4, 120.0f);
    PutF(screen, 8, 200.0f);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetProjectionScreen, {rc.nRef, Bytes(m, screen), Bits(2.0), Bits(1.5)});
    const uint64_t nScreenOut = m.Allocate(12), nScaleOut = m.Allocate(8), nAspectOut = m.Allocate(8);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetProjectionScreen, {rc.nRef, nScreenOut, nScaleOut, nAspectOut});
    EXPECT_EQ(0, memcmp(m.At(nScreenOut, 12), screen.data(), 12));
    EXPECT_EQ(m.Read64(nScaleOut), Bits(2.0));
    // The expected aspect is asked of the renderer and not assumed to be the 1.5 passed in. The
    // native only has to hand over the value the engine answers.
    K3DFloatVector vScreen;
    double zScale, pixelAspect;
    pParams->GetProjectionScreen(vScreen, zScale, pixelAspect);
    EXPECT_EQ(m.Read64(nAspectOut), Bits(pixelAspect));

    // Parallax: the last xParallax, a double in both words.
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetParallax, {rc.nRef, Bits(-3.75), Bits(1.0), Bits(0.5)});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetParallax, {rc.nRef});
    EXPECT_EQ(m.Result(), Bits(-3.75));

    // Rendering capacity: 128 bytes filled by the renderer.
    const uint64_t nCapacity = m.Allocate(128);
    // The 0xEE fill makes any byte the native leaves untouched visible, since the expected record
    // starts from zeros. The comparison covers all 128 bytes, including those the renderer does
    // not set.
    memset(m.At(nCapacity, 128), 0xEE, 128);
    KovaraGL::K3DRenderingCapacity expected;
    memset(&expected, 0, sizeof(expected));
    pParams->GetRenderingCapacity(&expected);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetRenderingCapacity, {rc.nRef, nCapacity});
    EXPECT_EQ(0, memcmp(m.At(nCapacity, 128), &expected, 128));

    // Shading flags: the whole slot.
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetShadingFlag, {rc.nRef, 0x1234567800ABCDEFull});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_GetShadingFlag, {rc.nRef});
    // The value has bits set above bit 31, so narrowing the flags to 32 bits in either direction
    // would lose 0x12345678 and fail here.
    EXPECT_EQ(m.Result(), 0x1234567800ABCDEFull);
}

// The paint natives work on a script-owned render context: a target image
// attached before Begin3DRenderer is painted.
TEST(RenderContextNatives, PaintNativesPaintThroughARenderContext)
{
    NativeMachine m;
    // Both script classes have to accept the paint natives, which take a render context here in
    // place of a paint context.
    for (auto pfnFactory : {&nxs_new_object_KovaraGL_RenderContext, &nxs_new_object_KovaraGL_HybridRenderContext})
    {
        Object *pObject = pfnFactory(m.Context(), 0);
        const uint64_t nRef = Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle);
        uint32_t hImage;
        NXSImageObject *pImage = NewImage(m, hImage);
        m.Call(nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, {nRef, Ref(hImage), 0, 0});
        EXPECT_EQ(m.Result(), 0u);
        m.Call(nxs_nakedcall_KovaraGL_RenderContext_Begin3DRenderer, {nRef, 0});
        m.Call(nxs_nakedcall_KovaraGL_RenderContext_End3DRenderer, {nRef, 0});
        // The slots after the context are x, y, width and height. Starting at (2, 3) with size 4
        // by 2, the fill covers x 2 to 5 and y 3 to 4; (6, 3) and (2, 5) already lie outside.
        m.Call(nxs_nakedcall_KovaraGL_PaintContext_FillRectangle, {nRef, 2, 3, 4, 2, 0xFF10A0C0u, Bits(0.0), 0});
        m.Call(nxs_nakedcall_KovaraGL_PaintContext_Finish, {nRef});
        KovaraGL::KGLImageInfo info;
        const uint8_t *p = pImage->LockBuffer(&info, KovaraGL::lockRead, nullptr);
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t x = 0; x < 8; ++x)
            {
                const bool bInside = x >= 2 && x < 6 && y >= 3 && y < 5;
                // Rows are stepped by the pitch the lock reports, not by 4 * 8. Expecting 0
                // outside the rectangle also checks that the new image started cleared and that
                // nothing else was painted.
                EXPECT_EQ(nsl::GetU32(p + y * info.pitchLine + 4 * x), bInside ? 0xFF10A0C0u : 0u)
                    << x << "," << y << " " << pObject->GetVMClassName();
            }
        pImage->UnlockBuffer(KovaraGL::lockRead);
        m.VM().RemoveObject(0, static_cast<uint32_t>(nRef >> 32), m.Context());
    }
}

// Array extents: a strip of n triangles reads n + 2 vertices, an untranslatable
// array passes null, an index list of 0 passes none; the instance arrays of
// AddVertexBuffer are null for 0 and refused when they do not cover their count.
TEST(RenderContextNatives, PrimitiveListsAndVertexBuffersPassTheirExtents)
{
    NativeMachine m;
    ProbeContext *pProbe;
    const Context3D rc = NewProbe(m, pProbe);
    // Two triangles in a strip need 2 + 2 = 4 vertices of 16 bytes, 64 in all. The 60-byte buffer
    // is one float short, so the normals passed from it must arrive as null while the positions
    // arrive.
    const uint64_t nPositions = Exact(m, 64), nShort = Exact(m, 60);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_AddTriangleStrip, {rc.nRef, 0, 0, 2, nPositions, nShort, 0, 0});
    EXPECT_EQ(pProbe->m_nCount, 2u);
    EXPECT_EQ(static_cast<const void *>(pProbe->m_pvVertex), m.At(nPositions, 64));
    EXPECT_EQ(pProbe->m_pvNormal, nullptr);
    EXPECT_EQ(pProbe->m_pMaterial, nullptr);
    // A count whose extent only fits when it wraps is refused.
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_AddTriangleStrip,
           {rc.nRef, 0, 0, 0xFFFFFFFFull, nPositions, nPositions, 0, 0});
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, and one vertex of 16 bytes would fit into the 64. The
    // previous call left a real address here, so null shows that the engine was called with the
    // array withheld.
    EXPECT_EQ(pProbe->m_pvVertex, nullptr);
    EXPECT_EQ(pProbe->m_pvNormal, nullptr);

    MaterialObject *pMaterial = static_cast<MaterialObject *>(nxs_new_object_KovaraGL_Material(m.Context(), 0));
    const uint64_t nMaterial = Ref(RegisterNewObject(m.Context(), pMaterial, 0).nHandle);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_AddIndexedTriangleList,
           {rc.nRef, nMaterial, 0, 1, 4, nPositions, 0, 0, 0, 0});
    EXPECT_EQ(pProbe->m_pMaterial, static_cast<KovaraGL::K3DMaterial *>(pMaterial));
    EXPECT_EQ(pProbe->m_pIndices, nullptr);
    // The refused strip left this pointer null, so a non-null value proves that the indexed call
    // reached the probe. Its four vertices take exactly the 64 bytes available.
    EXPECT_NE(pProbe->m_pvVertex, nullptr);

    // The object wraps the buffer through its K3DRenderBufferInterface, while AddVertexBuffer
    // takes a K3DVertexBufferInterface. The native has to find the second interface from the
    // first.
    Object *pBuffer =
        new RuntimeObject(static_cast<KovaraGL::K3DRenderBufferInterface *>(new KovaraGL::K3DVertexBuffer()), L"probe");
    const uint64_t nBuffer = Ref(RegisterNewObject(m.Context(), pBuffer, 0).nHandle);
    // Set to a non-null value first, so that the null expected below must come from the call.
    pProbe->m_pMatrices = reinterpret_cast<const K4DFloatMatrix *>(1);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_AddVertexBuffer, {rc.nRef, 0, 0, nBuffer, 1, 0xFFFFFFFFull, 0, 0, 0});
    EXPECT_EQ(m.Result(), 0u);
    EXPECT_NE(pProbe->m_pBuffer, nullptr);
    // The end slot held 0xFFFFFFFF, which has to reach the engine as the signed value -1.
    EXPECT_EQ(pProbe->m_iEnd, -1);
    EXPECT_EQ(pProbe->m_nCount, 0u);
    EXPECT_EQ(pProbe->m_pMatrices, nullptr);
    EXPECT_EQ(pProbe->m_pColor, nullptr);

    // Both arrays hold exactly two instances: 2 * 64 bytes of matrices and 2 * 8 bytes of colours.
    // The call with a count of 2 passes them on; the first two refusals ask for 3, which would
    // need 192 and 24 bytes.
    const uint64_t nMatrices = Exact(m, 128), nColors = Exact(m, 16);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_AddVertexBuffer, {rc.nRef, 0, 0, nBuffer, 0, 1, 2, nMatrices, nColors});
    EXPECT_EQ(static_cast<const void *>(pProbe->m_pMatrices), m.At(nMatrices, 128));
    EXPECT_EQ(static_cast<const void *>(pProbe->m_pColor), m.At(nColors, 16));

    // Refusals and their texts.
    struct Case
    {
        // Each case spoils one thing: too few matrices, too few colours, a buffer in the material
        // slot, a material in the buffer slot, and a material as the context. A short instance
        // array fails the call, unlike the vertex arrays of the primitive lists, which turn into
        // null.
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } cases[] = {
        {{rc.nRef, 0, 0, nBuffer, 0, 1, 3, nMatrices, 0}, L"invalid pointer for RenderContext::AddVertexBuffer"},
        {{rc.nRef, 0, 0, nBuffer, 0, 1, 3, 0, nColors}, L"invalid pointer for RenderContext::AddVertexBuffer"},
        {{rc.nRef, nBuffer, 0, nBuffer, 0, 1, 0, 0, 0}, L"invalid object pointer at RenderContext::AddVertexBuffer"},
        {{rc.nRef, 0, 0, nMaterial, 0, 1, 0, 0, 0}, L"invalid object pointer at RenderContext::AddVertexBuffer"},
        {{nMaterial, 0, 0, nBuffer, 0, 1, 0, 0, 0}, L"invalid this pointer at RenderContext::AddVertexBuffer"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m.FailureText(nxs_nakedcall_KovaraGL_RenderContext_AddVertexBuffer, c.slots), c.pwszText);
}

// The optional feature's block: passed with its size when it translates,
// otherwise null with size 0.
TEST(RenderContextNatives, OptionalFeatureBlockWithoutMemoryHasNoSize)
{
    NativeMachine m;
    ProbeContext *pProbe;
    const Context3D rc = NewProbe(m, pProbe);
    const uint64_t nBlock = Exact(m, 12);
    struct Case
    {
        // The first case fits the 12-byte block exactly and the second runs 4 bytes past its end.
        // The third is a null address, and the fourth carries a handle that no object was
        // registered under.
        uint64_t nAddress;
        uint32_t nSize;
        bool bPassed;
    } cases[] = {{nBlock, 12, true}, {nBlock, 16, false}, {0, 12, false}, {0x12345678ull << 32, 4, false}};
    for (const Case &c : cases)
    {
        m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetOptionalFeature,
               {rc.nRef, KovaraGL::featureOffsetBorder, 5, c.nAddress, c.nSize});
        // The feature call goes ahead even when the block does not translate: the engine's 7 comes
        // back in all four cases.
        EXPECT_EQ(m.Result(), 7u);
        EXPECT_EQ(pProbe->m_nFeature, KovaraGL::featureOffsetBorder);
        EXPECT_EQ(pProbe->m_nParam, 5);
        EXPECT_EQ(pProbe->m_pBlock, c.bPassed ? m.At(nBlock, 12) : nullptr);
        EXPECT_EQ(pProbe->m_nBlockSize, c.bPassed ? c.nSize : 0u);
    }
}

// An image object deleted while the context holds it as an environment map
// or shadow map leaves the slot empty; one replaced first is not listened to.
TEST(RenderContextNatives, StoredImagesLetGoOfADeletedImage)
{
    NativeMachine m;
    const Context3D rc = NewStandard(m);
    K3DRenderParameterContext *pParams = Parameters(rc);
    // A shadow map with an image is refused without its 120-byte information, so both calls below
    // share this block.
    const uint64_t nInfo = m.Allocate(120);
    uint32_t hMain, hExtra, hDepth, hSecond, hOther;
    NXSImageObject *pMain = NewImage(m, hMain);
    NXSImageObject *pExtra = NewImage(m, hExtra);
    NewImage(m, hDepth);
    NewImage(m, hSecond);
    NXSImageObject *pOther = NewImage(m, hOther);
    // Mode 1 fills the main environment map and 0x200 the extra one. They are separate slots,
    // which lets the test delete one image and watch the other stay.
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetEnvironmentMappingImage, {rc.nRef, Ref(hMain), 1});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetEnvironmentMappingImage, {rc.nRef, Ref(hExtra), 0x200});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetShadowMap, {rc.nRef, 2, Ref(hDepth), nInfo, Ref(hSecond)});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetShadowMap, {rc.nRef, 5, Ref(hOther), nInfo, 0});
    ASSERT_NE(pParams->MainEnvironmentMap().pImage, nullptr);
    ASSERT_NE(pParams->ExtraEnvironmentImage(), nullptr);
    ASSERT_EQ(pParams->ShadowMaps().GetLength(), 2u);

    m.VM().RemoveObject(0, hMain, m.Context());
    EXPECT_EQ(pParams->MainEnvironmentMap().pImage, nullptr);
    EXPECT_NE(pParams->ExtraEnvironmentImage(), nullptr);
    // hSecond is the second image of light 2's entry. Losing it drops the whole entry although
    // hDepth still exists, so light 5 moves up to index 0.
    m.VM().RemoveObject(0, hSecond, m.Context());
    ASSERT_EQ(pParams->ShadowMaps().GetLength(), 1u);
    EXPECT_EQ(pParams->ShadowMaps()[0].idLight, 5);

    // Replaced by another image, then deleted: the slot keeps the new one.
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetEnvironmentMappingImage, {rc.nRef, Ref(hOther), 0x200});
    // hExtra no longer sits in any slot. If the context still listened to it, this deletion would
    // clear the slot that now belongs to hOther.
    m.VM().RemoveObject(0, hExtra, m.Context());
    EXPECT_NE(pParams->ExtraEnvironmentImage(), nullptr);
    (void)pMain;
    (void)pExtra;
    (void)pOther;

    // The context deleted first leaves the image's server.
    m.VM().RemoveObject(0, static_cast<uint32_t>(rc.nRef >> 32), m.Context());
    // hOther was still in use as the extra environment map and as light 5's shadow map. Its
    // deletion would notify a context that no longer exists if that context had stayed registered
    // with it. Nothing is asserted: the step has to run through.
    m.VM().RemoveObject(0, hOther, m.Context());
}

// Covers which argument a refusal names and which null pointers are accepted. FailureText makes
// the call and answers "(none)" when it does not fail.
TEST(RenderContextNatives, FailureTexts)
{
    NativeMachine m;
    const Context3D rc = NewStandard(m);
    // Eight bytes are fewer than any record read or written through it below: 72 for the camera
    // matrix, 64 for a light and 64 for the perspective matrix.
    const uint64_t nSmall = Exact(m, 8);
    struct Case
    {
        NXSKovara2Processor::NativeFunction pfn;
        // The first case has an unknown context and blocks that are too small, and the text names
        // the context, so that is checked first. Null is accepted for zero lights and for a shadow
        // map without an image, but not for the capacity record or the appended matrix.
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } cases[] = {
        {nxs_nakedcall_KovaraGL_RenderContext_SetCamera,
         {Ref(0x7777), nSmall, nSmall},
         L"invalid this pointer at RenderContext::SetCamera"},
        {nxs_nakedcall_KovaraGL_RenderContext_SetCamera,
         {rc.nRef, nSmall, nSmall},
         L"invalid pointer for RenderContext::SetCamera"},
        {nxs_nakedcall_KovaraGL_RenderContext_SetLightEntries,
         {rc.nRef, nSmall, 1},
         L"invalid pointer for RenderContext::SetLightEntries"},
        {nxs_nakedcall_KovaraGL_RenderContext_SetLightEntries, {rc.nRef, 0, 0}, L"(none)"},
        {nxs_nakedcall_KovaraGL_RenderContext_SetShadowMap, {rc.nRef, 1, 0, 0, 0}, L"(none)"},
        {nxs_nakedcall_KovaraGL_RenderContext_GetPerspectiveMatrix,
         {rc.nRef, nSmall},
         L"invalid pointer for RenderContext::GetPerspectiveMatrix"},
        {nxs_nakedcall_KovaraGL_RenderContext_GetRenderingCapacity,
         {rc.nRef, 0},
         L"invalid pointer for RenderContext::GetRenderingCapacity"},
        {nxs_nakedcall_KovaraGL_RenderContext_AppendMatrixTransformation,
         {rc.nRef, 0, 0, 0, 0},
         L"invalid pointer for RenderContext::AppendMatrixTransformation"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(m.FailureText(c.pfn, c.slots), c.pwszText);

    // A shadow map with an image needs its information.
    uint32_t hDepth;
    // The table's call for light 1 passed with neither image nor information. Adding just the
    // image makes the missing information a failure.
    NewImage(m, hDepth);
    EXPECT_EQ(m.FailureText(nxs_nakedcall_KovaraGL_RenderContext_SetShadowMap, {rc.nRef, 1, Ref(hDepth), 0, 0}),
              L"invalid pointer for RenderContext::SetShadowMap");
}

// NewContext registers an owner over the renderer of each kind.
TEST(RenderContextNatives, NewContextMakesARendererOfTheKind)
{
    NativeMachine m;
    // 99 is in the list to show that an arbitrary number also yields a usable context and not a
    // null reference.
    for (int32_t nKind : {0, 1, 2, 99})
    {
        m.Call(nxs_nakedcall_KovaraGL_RenderContext_NewContext, {static_cast<uint64_t>(nKind)});
        const uint32_t nHandle = static_cast<uint32_t>(m.Result() >> 32);
        ASSERT_NE(nHandle, 0u) << nKind;
        Object *pObject = m.VM().LookupObject(nHandle);
        ASSERT_NE(pObject, nullptr);
        // The C++ class is the owner object, while the script sees the plain class name checked on
        // the next line. Code that compares class names does not notice the difference.
        EXPECT_TRUE(pObject->IsKindOf(&RenderContextOwnerObject::m_RuntimeClass));
        EXPECT_EQ(std::wstring(pObject->GetVMClassName()), L"KovaraGL::RenderContext");
        // The cast is answered by the renderer behind the owner, so a non-null result shows that
        // one was really created for this kind.
        EXPECT_NE(pObject->DynamicCast(&KovaraGL::K3DRenderContextInterface::m_RuntimeClass), nullptr);
        m.VM().RemoveObject(0, nHandle, m.Context());
    }
}
