// A 3D picture through the natives: a vertex buffer holding a lit, textured
// quad and an indexed cube, with camera, projection, lights and materials
// set through the render-context natives and rendered with the software
// renderer (kind 2), equals the same scene built on the renderer in C++
// pixel for pixel.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_material_object.h"
#include "common/qvxxs/natives/nxs_paint_context_object.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "common/qvxxs/natives/nxs_vertex_buffer_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "native_test_support.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace NXSKovara2;
using namespace KovaraGL;
using qvxxs_natives_test::ArgbInfo;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

constexpr int32_t s_size = 64;

// The scene's data, shared by both builds.
const std::vector<float> s_quad = {-60, -40, 300, 0, 20, -40, 340, 0, -60, 40, 300, 0, 20, 40, 340, 0};
const std::vector<float> s_quadUV = {0, 0, 8, 0, 0, 8, 8, 8};
const std::vector<uint32_t> s_quadIndices = {0, 1, 2, 2, 1, 3};
std::vector<float> CubeVertices()
{
    std::vector<float> v;
    for (int i = 0; i < 8; ++i)
    {
        v.push_back((i & 1) ? 50.f : 10.f);
        v.push_back((i & 2) ? 30.f : -10.f);
        v.push_back((i & 4) ? 280.f : 240.f);
        v.push_back(0.f);
    }
    return v;
}
const std::vector<uint32_t> s_cubeIndices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                             2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};

K3DLightEntry Light(uint32_t type, uint32_t rgb, K3DFloatVector4 direction)
{
    K3DLightEntry light{};
    light.typeLight = type;
    light.rgbColor = rgb;
    light.fpBrightness = 1;
    light.vecDirection = direction;
    return light;
}
const K3DLightEntry s_lights[2] = {Light(lightTypeAmbient, 0x303030, {}),
                                   Light(lightTypeVector, 0xC0C0C0, {0.3f, 0.4f, 0.866f, 0})};

K3DSurfaceAttribute CubeAttribute()
{
    return K3DSurfaceAttribute(shadingMethodGouraud, 0, 0x50A0E0, 0.0f);
}
K3DSurfaceAttribute QuadAttribute()
{
    return K3DSurfaceAttribute(shadingMethodGouraud | shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
}

// An 8x8 checker of two colours.
void Checker(KGLImageObject &image)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, lockWrite, nullptr);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            nsl::PutU32(p + y * info.pitchLine + 4 * x, ((x ^ y) & 2) ? 0xFFD04020u : 0xFF20C060u);
    image.UnlockBuffer(lockWrite);
}

KGLImageInfo ZInfo()
{
    KGLImageInfo info = ArgbInfo(s_size, s_size);
    info.format = formatZ;
    return info;
}

std::vector<uint32_t> Pixels(KGLImageObject &image)
{
    KGLImageInfo info;
    const uint8_t *p = image.LockBuffer(&info, lockRead, nullptr);
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < info.height; ++y)
        for (int32_t x = 0; x < info.width; ++x)
            out.push_back(nsl::GetU32(p + y * info.pitchLine + 4 * x));
    image.UnlockBuffer(lockRead);
    return out;
}

template <class T> uint64_t Array(NativeMachine &m, const std::vector<T> &values)
{
    const uint32_t nBytes = static_cast<uint32_t>(sizeof(T) * values.size());
    const uint64_t n = m.Allocate(nBytes);
    memcpy(m.At(n, nBytes), values.data(), nBytes);
    return n;
}

uint64_t Register(NativeMachine &m, Object *pObject)
{
    return Ref(RegisterNewObject(m.Context(), pObject, 0).nHandle);
}

uint64_t Bits(double f)
{
    uint64_t n;
    memcpy(&n, &f, 8);
    return n;
}

// The block of a surface attribute as the material natives take it.
uint64_t AttributeBlock(NativeMachine &m, const K3DSurfaceAttribute &attribute)
{
    const uint64_t n = m.Allocate(128);
    uint32_t words[SurfaceAttributeWords];
    memcpy(words, &attribute, sizeof(words));
    for (uint32_t i = 0; i < SurfaceAttributeWords; ++i)
        nsl::PutU32(m.At(n, 128) + 4 * i, words[i]);
    return n;
}

} // namespace

TEST(RenderPictureNatives, SoftwareSceneThroughTheNativesEqualsTheEngine)
{
    NativeMachine m;
    const std::vector<float> cube = CubeVertices();

    // Through the natives.
    NXSImageObject *pTarget = new NXSImageObject();
    NXSImageObject *pZ = new NXSImageObject();
    NXSImageObject *pTexture = new NXSImageObject();
    const KGLImageInfo argb = ArgbInfo(s_size, s_size), zinfo = ZInfo(), tex = ArgbInfo(8, 8);
    ASSERT_EQ(pTarget->CreateRecordedBuffer(&argb, 0, 1, 0), 0);
    ASSERT_EQ(pZ->CreateRecordedBuffer(&zinfo, 0, 1, 0), 0);
    ASSERT_EQ(pTexture->CreateRecordedBuffer(&tex, 0, 1, 0), 0);
    Checker(*pTexture);
    const uint64_t nTarget = Register(m, pTarget), nZ = Register(m, pZ), nTexture = Register(m, pTexture);
    const uint64_t nCubeMaterial = Register(m, nxs_new_object_KovaraGL_Material(m.Context(), 0));
    const uint64_t nQuadMaterial = Register(m, nxs_new_object_KovaraGL_Material(m.Context(), 0));
    m.Call(nxs_nakedcall_KovaraGL_Material_SetSurfaceAttribute, {nCubeMaterial, AttributeBlock(m, CubeAttribute())});
    m.Call(nxs_nakedcall_KovaraGL_Material_SetSurfaceAttribute, {nQuadMaterial, AttributeBlock(m, QuadAttribute())});
    m.Call(nxs_nakedcall_KovaraGL_Material_SetTexture, {nQuadMaterial, nTexture, 0, textureDiffusion, Bits(1.0), 0});
    const uint64_t nBuffer = Register(m, nxs_new_object_KovaraGL_VertexBuffer(m.Context(), 0));
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AddIndexedTriangleList,
           {nBuffer, nQuadMaterial, 0, 2, 4, Array(m, s_quad), 0, Array(m, s_quadUV), 0, Array(m, s_quadIndices)});
    ASSERT_EQ(m.Result(), 0u);
    m.Call(nxs_nakedcall_KovaraGL_VertexBuffer_AddIndexedTriangleList,
           {nBuffer, nCubeMaterial, 0, 12, 8, Array(m, cube), 0, 0, 0, Array(m, s_cubeIndices)});
    ASSERT_EQ(m.Result(), 0u);

    m.Call(nxs_nakedcall_KovaraGL_RenderContext_NewContext, {2});
    const uint64_t nContext = m.Result();
    ASSERT_NE(nContext, 0u);
    m.Call(nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, {nContext, nTarget, nZ, 0});
    ASSERT_EQ(m.Result(), 0u);
    std::vector<uint8_t> screen(12);
    for (int i = 0; i < 3; ++i)
    {
        const float f[3] = {32, 32, 100};
        uint32_t n;
        memcpy(&n, &f[i], 4);
        nsl::PutU32(screen.data() + 4 * i, n);
    }
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetProjectionScreen,
           {nContext, Array(m, screen), Bits(1.0), Bits(1.0)});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetZClipRange, {nContext, Bits(1.0), Bits(10000.0)});
    std::vector<double> camera = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetCamera,
           {nContext, Array(m, camera), Array(m, std::vector<double>{0, 0, 0})});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetLightEntries,
           {nContext, Array(m, std::vector<K3DLightEntry>(s_lights, s_lights + 2)), 2});
    m.Call(nxs_nakedcall_KovaraGL_PaintContext_FillClearTarget, {nContext, 0, 0});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_Begin3DRenderer, {nContext, 0});
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_AddVertexBuffer, {nContext, 0, 0, nBuffer, 0, 0xFFFFFFFFull, 0, 0, 0});
    ASSERT_EQ(m.Result(), 0u);
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_End3DRenderer, {nContext, 0});
    m.Call(nxs_nakedcall_KovaraGL_PaintContext_Finish, {nContext});
    const std::vector<uint32_t> viaNatives = Pixels(*pTarget);

    // The same in C++.
    KGLImage image, z, texture;
    ASSERT_EQ(image.CreateImage(s_size, s_size, formatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(z.CreateImage(s_size, s_size, formatZ, 32, 0, 1, 0), 0);
    ASSERT_EQ(texture.CreateImage(8, 8, formatARGB, 32, 0, 1, 0), 0);
    Checker(texture);
    K3DMaterial cubeMaterial(CubeAttribute()), quadMaterial(QuadAttribute());
    quadMaterial.SetTexture(&texture, 0, textureDiffusion, 1.0f, 0.0f, L"");
    K3DVertexBuffer buffer;
    ASSERT_EQ(buffer.AddIndexedTriangleList(
                  &quadMaterial, 0, 2, 4, reinterpret_cast<const K3DFloatVector4 *>(s_quad.data()), nullptr,
                  reinterpret_cast<const K2DFloatVector *>(s_quadUV.data()), nullptr, s_quadIndices.data()),
              0);
    ASSERT_EQ(buffer.AddIndexedTriangleList(&cubeMaterial, 0, 12, 8,
                                            reinterpret_cast<const K3DFloatVector4 *>(cube.data()), nullptr, nullptr,
                                            nullptr, s_cubeIndices.data()),
              0);
    std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(2));
    ASSERT_NE(renderer, nullptr);
    ASSERT_EQ(renderer->AttachTargetImage(&image, &z, nullptr), 0);
    renderer->SetProjectionScreen(K3DFloatVector(32, 32, 100), 1.0, 1.0);
    renderer->SetZClipRange(1.0, 10000.0);
    K3DMatrix identity;
    identity.m00 = identity.m11 = identity.m22 = 1;
    renderer->SetCamera(identity, K3DVector());
    renderer->SetLightEntries(s_lights, 2);
    renderer->FillClearTarget(0, 0);
    renderer->Begin3DRenderer(0, 0);
    ASSERT_EQ(renderer->AddVertexBuffer(nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr), 0);
    renderer->End3DRenderer(0, 0);
    renderer->Finish();
    const std::vector<uint32_t> direct = Pixels(image);

    ASSERT_EQ(viaNatives.size(), direct.size());
    int nDrawn = 0;
    for (size_t i = 0; i < direct.size(); ++i)
    {
        EXPECT_EQ(viaNatives[i], direct[i]) << "pixel " << i % s_size << "," << i / s_size;
        nDrawn += direct[i] != 0;
    }
    // Both objects are in the picture, not an empty frame.
    EXPECT_GT(nDrawn, 200);
}
