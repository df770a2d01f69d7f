// A 3D picture through the natives: a vertex buffer holding a lit, textured
// quad and an indexed cube, with camera, projection, lights and materials
// set through the render-context natives (called from C++ and from a VM
// module in the listing language) and rendered with the software renderer
// (kind 2), equals the same scene built on the renderer in C++ pixel for
// pixel; rendered with the OpenGL renderer (kind 3, the
// RenderPictureNativesOpenGL cases, on the desktop) it agrees with kind 2
// inside the edges.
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
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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

// The scene built on the software renderer (kind 2) in C++: its pixels.
void EnginePicture(std::vector<uint32_t> *pPixels)
{
    const std::vector<float> cube = CubeVertices();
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
    *pPixels = Pixels(image);
}

// The projection screen record: centre (32, 32), distance 100, as floats.
std::vector<uint8_t> ScreenRecord()
{
    std::vector<uint8_t> screen(12);
    const float f[3] = {32, 32, 100};
    for (int i = 0; i < 3; ++i)
    {
        uint32_t n;
        memcpy(&n, &f[i], 4);
        nsl::PutU32(screen.data() + 4 * i, n);
    }
    return screen;
}

// The words of the block the scene module reads (and writes its answers
// into), by index.
enum SceneWord : uint32_t
{
    wordCubeMaterial,
    wordQuadMaterial,
    wordTexture,
    wordBuffer,
    wordTarget,
    wordZ,
    wordKind,
    wordCubeAttribute,
    wordQuadAttribute,
    wordQuad,
    wordQuadUV,
    wordQuadIndices,
    wordCube,
    wordCubeIndices,
    wordScreen,
    wordCamera,
    wordPosition,
    wordLights,
    wordOne,
    wordFar,
    wordDiffusion,
    wordAllMeshes,
    // Written by the module.
    wordContext,
    wordQuadAdded,
    wordCubeAdded,
    wordAttached,
    wordDrawn,
    sceneWords
};

// A native argument: a word of the block or a small number.
struct Arg
{
    bool bWord;
    uint32_t n;
};
Arg W(uint32_t n)
{
    return {true, n};
}
Arg N(uint32_t n)
{
    return {false, n};
}

// Pushes the arguments (last first) from the block named by the function's
// first argument, calls the native and, when asked, keeps its answer in the
// block's word.
std::string NativeCall(const char *pszNative, const std::vector<Arg> &args, int nAnswerWord = -1)
{
    std::string text = "  load.64 r2,[sp+8]\n";
    for (auto it = args.rbegin(); it != args.rend(); ++it)
    {
        text += it->bWord ? "  load.64 r1,[r2+" + std::to_string(8 * it->n) + "]\n"
                          : "  move r1," + std::to_string(it->n) + "\n";
        text += "  push r1\n";
    }
    text += std::string("  .native ") + pszNative + "\n  add.sp " + std::to_string(8 * args.size()) + "\n";
    if (nAnswerWord >= 0)
        text += "  load.64 r2,[sp+8]\n  store.64 [r2+" + std::to_string(8 * nAnswerWord) + "],acc\n";
    return text;
}

// The scene as a VM module draws it: materials, the two meshes, a render
// context of the block's kind with its camera, projection and lights, and
// the vertex buffer rendered into the target image.
std::string SceneModule()
{
    const Arg context = W(wordContext);
    std::string text = ".function scene\n";
    text += NativeCall("KovaraGL::Material::SetSurfaceAttribute", {W(wordCubeMaterial), W(wordCubeAttribute)});
    text += NativeCall("KovaraGL::Material::SetSurfaceAttribute", {W(wordQuadMaterial), W(wordQuadAttribute)});
    text += NativeCall("KovaraGL::Material::SetTexture",
                       {W(wordQuadMaterial), W(wordTexture), N(0), W(wordDiffusion), W(wordOne), N(0)});
    text += NativeCall("KovaraGL::VertexBuffer::AddIndexedTriangleList",
                       {W(wordBuffer), W(wordQuadMaterial), N(0), N(2), N(4), W(wordQuad), N(0), W(wordQuadUV), N(0),
                        W(wordQuadIndices)},
                       wordQuadAdded);
    text += NativeCall(
        "KovaraGL::VertexBuffer::AddIndexedTriangleList",
        {W(wordBuffer), W(wordCubeMaterial), N(0), N(12), N(8), W(wordCube), N(0), N(0), N(0), W(wordCubeIndices)},
        wordCubeAdded);
    text += NativeCall("KovaraGL::RenderContext::NewContext", {W(wordKind)}, wordContext);
    text +=
        NativeCall("KovaraGL::PaintContext::AttachTargetImage", {context, W(wordTarget), W(wordZ), N(0)}, wordAttached);
    text +=
        NativeCall("KovaraGL::RenderContext::SetProjectionScreen", {context, W(wordScreen), W(wordOne), W(wordOne)});
    text += NativeCall("KovaraGL::RenderContext::SetZClipRange", {context, W(wordOne), W(wordFar)});
    text += NativeCall("KovaraGL::RenderContext::SetCamera", {context, W(wordCamera), W(wordPosition)});
    text += NativeCall("KovaraGL::RenderContext::SetLightEntries", {context, W(wordLights), N(2)});
    text += NativeCall("KovaraGL::PaintContext::FillClearTarget", {context, N(0), N(0)});
    text += NativeCall("KovaraGL::RenderContext::Begin3DRenderer", {context, N(0)});
    text += NativeCall("KovaraGL::RenderContext::AddVertexBuffer",
                       {context, N(0), N(0), W(wordBuffer), N(0), W(wordAllMeshes), N(0), N(0), N(0)}, wordDrawn);
    text += NativeCall("KovaraGL::RenderContext::End3DRenderer", {context, N(0)});
    text += NativeCall("KovaraGL::PaintContext::Finish", {context});
    return text + "  ret\n.end\n";
}

// Runs the scene module with a render context of the kind on new objects
// of the machine: the target's pixels.
void ModulePicture(NativeMachine &m, int32_t nKind, std::vector<uint32_t> *pPixels)
{
    std::string error;
    ASSERT_TRUE(m.Load(SceneModule(), &error)) << error;
    NXSImageObject *pTarget = new NXSImageObject();
    NXSImageObject *pZ = new NXSImageObject();
    NXSImageObject *pTexture = new NXSImageObject();
    const KGLImageInfo argb = ArgbInfo(s_size, s_size), zinfo = ZInfo(), tex = ArgbInfo(8, 8);
    ASSERT_EQ(pTarget->CreateRecordedBuffer(&argb, 0, 1, 0), 0);
    ASSERT_EQ(pZ->CreateRecordedBuffer(&zinfo, 0, 1, 0), 0);
    ASSERT_EQ(pTexture->CreateRecordedBuffer(&tex, 0, 1, 0), 0);
    Checker(*pTexture);
    uint64_t words[sceneWords];
    for (uint64_t &n : words)
        n = NativeMachine::Sentinel;
    words[wordTarget] = Register(m, pTarget);
    words[wordZ] = Register(m, pZ);
    words[wordTexture] = Register(m, pTexture);
    words[wordCubeMaterial] = Register(m, nxs_new_object_KovaraGL_Material(m.Context(), 0));
    words[wordQuadMaterial] = Register(m, nxs_new_object_KovaraGL_Material(m.Context(), 0));
    words[wordBuffer] = Register(m, nxs_new_object_KovaraGL_VertexBuffer(m.Context(), 0));
    words[wordKind] = static_cast<uint64_t>(nKind);
    words[wordCubeAttribute] = AttributeBlock(m, CubeAttribute());
    words[wordQuadAttribute] = AttributeBlock(m, QuadAttribute());
    words[wordQuad] = Array(m, s_quad);
    words[wordQuadUV] = Array(m, s_quadUV);
    words[wordQuadIndices] = Array(m, s_quadIndices);
    words[wordCube] = Array(m, CubeVertices());
    words[wordCubeIndices] = Array(m, s_cubeIndices);
    words[wordScreen] = Array(m, ScreenRecord());
    words[wordCamera] = Array(m, std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1});
    words[wordPosition] = Array(m, std::vector<double>{0, 0, 0});
    words[wordLights] = Array(m, std::vector<K3DLightEntry>(s_lights, s_lights + 2));
    words[wordOne] = Bits(1.0);
    words[wordFar] = Bits(10000.0);
    words[wordDiffusion] = textureDiffusion;
    words[wordAllMeshes] = 0xFFFFFFFFull;
    const uint64_t nBlock = Array(m, std::vector<uint64_t>(words, words + sceneWords));
    const wchar_t *pwszFailure = m.qvxxs_test::ShellMachine::Call("scene", {nBlock});
    ASSERT_EQ(pwszFailure, nullptr) << std::wstring(pwszFailure != nullptr ? pwszFailure : L"");
    EXPECT_NE(m.Read64(nBlock + 8 * wordContext), 0u) << "a render context of kind " << nKind;
    for (uint32_t n : {wordQuadAdded, wordCubeAdded, wordAttached, wordDrawn})
        EXPECT_EQ(m.Read64(nBlock + 8 * n), 0u) << "answer word " << n;
    *pPixels = Pixels(*pTarget);
}

// The largest difference of the red, green and blue channels.
int ChannelDistance(uint32_t a, uint32_t b)
{
    int n = 0;
    for (int shift = 0; shift < 24; shift += 8)
        n = std::max(n, std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)));
    return n;
}

// No silhouette, crease or texel boundary lies next to the pixel (its
// centre is at least 1.5 pixels from each): every pixel around it is within
// 8 per channel of its own.
bool Interior(const std::vector<uint32_t> &picture, int32_t x, int32_t y)
{
    if (x < 1 || y < 1 || x >= s_size - 1 || y >= s_size - 1)
        return false;
    const uint32_t centre = picture[size_t(y) * s_size + x];
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx)
            if (ChannelDistance(picture[size_t(y + dy) * s_size + x + dx], centre) > 8)
                return false;
    return true;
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
    m.Call(nxs_nakedcall_KovaraGL_RenderContext_SetProjectionScreen,
           {nContext, Array(m, ScreenRecord()), Bits(1.0), Bits(1.0)});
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
    std::vector<uint32_t> direct;
    EnginePicture(&direct);
    ASSERT_FALSE(HasFatalFailure());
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

TEST(RenderPictureNatives, AModuleDrawsTheSceneAsTheEngineDoes)
{
    std::vector<uint32_t> viaModule, direct;
    {
        NativeMachine m;
        ModulePicture(m, 2, &viaModule);
    }
    ASSERT_FALSE(HasFatalFailure());
    EnginePicture(&direct);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(viaModule.size(), direct.size());
    int nDiffering = 0;
    for (size_t i = 0; i < direct.size(); ++i)
        nDiffering += viaModule[i] != direct[i];
    EXPECT_EQ(nDiffering, 0);
}

// Without GLSL: the OpenGL renderer then lights meshes on the CPU with the
// rendering shader, as the software renderer does, which is what the
// renderers' lit picture checks compare.
class FixedFunctionContext : public KGLWin32OpenGLContext
{
public:
    void InitializeContext() override
    {
        const bool bSaved = g_glDisableShader;
        g_glDisableShader = true;
        KGLWin32OpenGLContext::InitializeContext();
        g_glDisableShader = bSaved;
    }
};

// Kind 3 draws on the OpenGL context the suite starts (Mesa under the
// runner's display).
class RenderPictureNativesOpenGL : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_pContext = new FixedFunctionContext();
        if (s_pContext->Start(nullptr) != 0)
        {
            s_failure = s_pContext->GetFailure() != nullptr ? s_pContext->GetFailure() : "?";
            delete s_pContext;
            s_pContext = nullptr;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_pContext;
        s_pContext = nullptr;
    }
    static inline FixedFunctionContext *s_pContext = nullptr;
    static inline std::string s_failure;
};

// The interior of the two pictures (no edge next to the pixel in either)
// agrees within 3 per channel, the tolerance between the two renderers'
// interpolated 3D colours; at edges their pixel-corner and pixel-centre
// sampling may differ.
TEST_F(RenderPictureNativesOpenGL, KindThreeAgreesWithKindTwoInsideTheEdges)
{
    ASSERT_NE(s_pContext, nullptr) << "no OpenGL context: " << s_failure;
    std::vector<uint32_t> software, opengl;
    {
        NativeMachine m;
        ModulePicture(m, 2, &software);
    }
    ASSERT_FALSE(HasFatalFailure());
    {
        NativeMachine m;
        ModulePicture(m, 3, &opengl);
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(opengl.size(), software.size());
    int nCompared = 0, nDiffering = 0;
    for (int32_t y = 0; y < s_size; ++y)
        for (int32_t x = 0; x < s_size; ++x)
        {
            const size_t i = size_t(y) * s_size + x;
            if ((software[i] & 0xFFFFFF) == 0 || !Interior(software, x, y) || !Interior(opengl, x, y))
                continue;
            ++nCompared;
            if (ChannelDistance(opengl[i], software[i]) > 3)
            {
                ++nDiffering;
                ADD_FAILURE() << "pixel " << x << "," << y << std::hex << ": OpenGL " << opengl[i] << ", software "
                              << software[i];
            }
        }
    // Both objects have an interior: the quad's texels and the cube's faces.
    EXPECT_GT(nCompared, 200);
    EXPECT_EQ(nDiffering, 0);
}
