// The render-polygon bridge and the standard render context: the mesh
// records it builds, the surface conversion, its legacy lights, the paint
// operations on the drawing context's surface and pictures drawn through
// renderer kind 1.
#include "threed/render/kgl_standard_render_context.h"

#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_vertex_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// Both formats are created with 32 bits per pixel in these tests, which is what lets PixelOf read
// a colour or a depth as one four-byte word.
constexpr uint32_t kFormatARGB = 0x4000001;
constexpr uint32_t kFormatZ = 0x2005;

// Every record handed to the polygon renderer, copied word by word with the
// normals it points at.
struct MeshLog
{
    // A copy that owns its data, so a test can inspect a record after the draw call has returned.
    // Addresses held inside the words are copied as plain numbers; only the normals are followed
    // and duplicated.
    struct Mesh
    {
        std::vector<uint32_t> words;
        std::vector<float> normals;
        bool back;
    };
    std::vector<Mesh> meshes;

    static void Observe(void *pData, const uint32_t *pMesh, bool flagBack)
    {
        Mesh mesh;
        const uint32_t n = pMesh[2];
        // Word 3 holds the record's size in bytes less 16, so the four words left out are added
        // back. For one triangle with three vertices it is 56, and 56 / 4 + 4 gives 18 words.
        const uint32_t words = pMesh[3] / 4 + 4;
        mesh.words.assign(pMesh, pMesh + words);
        // The record keeps an address in a single 32-bit word. Widening it gives back the pointer
        // only if the normals lie in the low 4 GiB of the address space.
        const float *pNormals = reinterpret_cast<const float *>(uintptr_t(pMesh[5]));
        // Normals take four floats per vertex, so vertex v starts at index 4 * v.
        mesh.normals.assign(pNormals, pNormals + 4 * size_t(n));
        mesh.back = flagBack;
        static_cast<MeshLog *>(pData)->meshes.push_back(mesh);
    }
};

// A 32-bit target and z-buffer attached to a standard render context.
struct Scene
{
    // The images are declared before the context, so they are destroyed after it. The destructor
    // body detaches them even earlier, while all the members still exist.
    KGLImage target, zBuffer;
    KGLStandardRenderContext context;
    MeshLog log;

    explicit Scene(int32_t size = 64)
    {
        // EXPECT is used because the ASSERT macros return from the enclosing function on failure,
        // which a constructor does not allow. A failed creation is therefore reported and the
        // set-up carries on.
        EXPECT_EQ(target.CreateImage(size, size, kFormatARGB, 32, 0, 1, 0), 0);
        EXPECT_EQ(zBuffer.CreateImage(size, size, kFormatZ, 32, 0, 1, 0), 0);
        EXPECT_EQ(context.AttachTargetImage(&target, &zBuffer, nullptr), 0);
        // The view axis goes through the middle of the image, at a screen distance of 100. With
        // the default size of 64, a point at x = 20, z = 200 lands at 32 + 20 * 100 / 200 = 42.
        context.SetProjectionScreen(K3DFloatVector(size / 2.0f, size / 2.0f, 100.0f), 1.0, 1.0);
        // The context receives the address of log, so a Scene has to stay where it was built and
        // must not be copied or moved.
        context.SetMeshObserver(&MeshLog::Observe, &log);
    }
    ~Scene() { context.DetachTargetImage(); }
};

// Finds the pixel through the line pitch reported by the lock, not through the image width, so
// padded rows are read correctly. If the lock gives no buffer the result is 0, the same value as a
// cleared pixel.
uint32_t PixelOf(KGLImage &image, int32_t x, int32_t y)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, 1, nullptr);
    uint32_t value = 0;
    if (p != nullptr)
        std::memcpy(&value, p + size_t(y) * size_t(info.pitchLine) + 4 * size_t(x), 4);
    image.UnlockBuffer(1);
    return value;
}

// Only the shading flags and the base colour are set; the rest of the attribute keeps its
// defaults. The colour is the second Color3D argument, the first stays 0.
std::unique_ptr<K3DMaterial> FlatMaterial(uint32_t color, uint64_t flags = 0)
{
    K3DSurfaceAttribute attribute;
    attribute.flagsShading = flags;
    attribute.colorBase = Color3D(0, color);
    return std::make_unique<K3DMaterial>(attribute);
}

// Corners in strip order, so the triangles are 0, 1, 2 and 1, 3, 2. At depth 200 and screen
// distance 100, the half side of 20 shrinks to 10 pixels around the image centre.
const K3DFloatVector4 kQuad[4] = {{-20, -20, 200, 0}, {20, -20, 200, 0}, {-20, 20, 200, 0}, {20, 20, 200, 0}};

} // namespace

TEST(RenderPolygonInterface, RendererKindsZeroAndOneAreTheStandardContext)
{
    // Kind 7 stands for a number without a renderer of its own: it too must give the standard
    // context, not null.
    for (int32_t kind : {0, 1, 7})
    {
        std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(kind));
        ASSERT_NE(renderer, nullptr) << kind;
        EXPECT_TRUE(renderer->IsKindOf(&KGLStandardRenderContext::m_RuntimeClass));
        EXPECT_TRUE(renderer->IsKindOf(&KGLRenderPolygonInterface::m_RuntimeClass));
        EXPECT_TRUE(renderer->IsKindOf(&K3DRenderParameterContext::m_RuntimeClass));
    }
    K3DRenderContext context;
    EXPECT_TRUE(context.GetRenderer() != nullptr &&
                context.GetRenderer()->IsKindOf(&KGLStandardRenderContext::m_RuntimeClass));
    EXPECT_STREQ(KGLStandardRenderContext().GetClassName(), "KovaraGL::KGLStandardRenderContext");
}

TEST(RenderPolygonInterface, CapacityRecord)
{
    KGLStandardRenderContext context;
    uint32_t record[32];
    // The non-zero fill shows that the call writes the whole record: words 10 to 31 must come back
    // as 0, which they would not if they were merely left alone.
    std::memset(record, 0xCD, sizeof record);
    ASSERT_EQ(context.GetRenderingCapacity(record), 0);
    const uint32_t expected[10] = {2, 0, 275, 0, 0, 0x4000, 1, 0x10000, 0x10000, 3};
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(record[i], i < 10 ? expected[i] : 0u) << i;
}

TEST(RenderPolygonInterface, MeshRecordsByteForByte)
{
    Scene scene;
    std::unique_ptr<K3DMaterial> textured = FlatMaterial(0xFF, shadingTextureMapping);
    const K2DFloatVector uv[3] = {{0, 0}, {1, 0}, {0, 1}};
    const Color3D colors[3] = {{1, 2}, {3, 4}, {5, 6}};
    const uint32_t indices[3] = {0, 1, 2};
    ASSERT_EQ(scene.context.AddIndexedTriangleList(textured.get(), 0, 1, 3, kQuad, nullptr, uv, colors, indices), 0);
    std::unique_ptr<K3DMaterial> plain = FlatMaterial(0xFF);
    // The same arguments with an untextured material. Texture coordinates and colours are passed
    // both times, so the material alone decides which of them fills the per-vertex words.
    ASSERT_EQ(scene.context.AddIndexedTriangleList(plain.get(), 0, 1, 3, kQuad, nullptr, uv, colors, indices), 0);
    ASSERT_EQ(scene.log.meshes.size(), 2u);
    const std::vector<uint32_t> &a = scene.log.meshes[0].words;
    // flags, surface, n, size - 16, positions, normals, 2n per-vertex words,
    // 16 m + 8, m, {3, i0, i1, i2}.
    ASSERT_EQ(a.size(), 6u + 6 + 2 + 4);
    EXPECT_EQ(a[0], 0x13u);
    EXPECT_EQ(a[2], 3u);
    EXPECT_EQ(a[3], 18u * 4 - 16);
    float u1;
    // Per-vertex words start at 6 with two for each vertex, so word 6 + 2 * 1 = 8 is the u of
    // vertex 1.
    std::memcpy(&u1, &a[8], 4);
    EXPECT_EQ(u1, 1.0f);
    // The index block counts 16 bytes per triangle plus 8, here 16 * 1 + 8 = 24. The triangle
    // count follows, then each triangle as a 3 and its three indices.
    EXPECT_EQ(a[12], 24u);
    EXPECT_EQ(a[13], 1u);
    EXPECT_EQ(std::vector<uint32_t>(a.begin() + 14, a.end()), (std::vector<uint32_t>{3, 0, 1, 2}));
    const std::vector<uint32_t> &b = scene.log.meshes[1].words;
    EXPECT_EQ(b[0], 0x15u);
    // Without texture mapping the same six words carry the two words of each vertex colour.
    EXPECT_EQ(std::vector<uint32_t>(b.begin() + 6, b.begin() + 12), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    // Positions are in view space: the screen distance leaves them as given.
    const float *pPositions = reinterpret_cast<const float *>(uintptr_t(a[4]));
    // Positions also take four floats per vertex: index 4 is the x of vertex 1 and index 6 its z.
    // They are read through the address in the record, as the log copies only normals.
    EXPECT_EQ(pPositions[4], 20.0f);
    EXPECT_EQ(pPositions[6], 200.0f);
}

TEST(RenderPolygonInterface, StripsAndPrimitiveTypes)
{
    Scene scene;
    std::unique_ptr<K3DMaterial> material = FlatMaterial(0xFF);
    ASSERT_EQ(
        scene.context.AddIndexedPrimitiveList(material.get(), 0, 5, 0, 4, kQuad, nullptr, nullptr, nullptr, nullptr),
        0);
    ASSERT_EQ(scene.log.meshes.size(), 1u);
    const std::vector<uint32_t> &words = scene.log.meshes[0].words;
    // Counted from the end: two triangles of four words make eight, preceded by the triangle count
    // and the block size, 16 * 2 + 8 = 40.
    EXPECT_EQ(words[words.size() - 10], 40u);
    EXPECT_EQ(words[words.size() - 9], 2u);
    // The second triangle is 1, 3, 2 and not 1, 2, 3, because successive strip triangles alternate
    // in direction; swapping two indices keeps both facing the same way.
    EXPECT_EQ(std::vector<uint32_t>(words.end() - 8, words.end()), (std::vector<uint32_t>{3, 0, 1, 2, 3, 1, 3, 2}));
    // A strip of fewer than three vertices would wrap its triangle count.
    for (uint32_t n : {0u, 1u, 2u})
        EXPECT_EQ(scene.context.AddIndexedPrimitiveList(material.get(), 0, 5, 0, n, kQuad, nullptr, nullptr, nullptr,
                                                        nullptr),
                  1)
            << n;
    EXPECT_EQ(
        scene.context.AddIndexedPrimitiveList(material.get(), 0, 2, 4, 4, kQuad, nullptr, nullptr, nullptr, nullptr),
        3);
    // Here the positions are null. The temporary index vector lives until the end of the full
    // expression, so its data stays valid during the call.
    EXPECT_EQ(scene.context.AddIndexedTriangleList(material.get(), 0, 1, 3, nullptr, nullptr, nullptr, nullptr,
                                                   std::vector<uint32_t>{0, 1, 2}.data()),
              3);
    // Still only the first strip's record: the refused calls must not hand anything to the polygon
    // renderer.
    EXPECT_EQ(scene.log.meshes.size(), 1u);
}

TEST(RenderPolygonInterface, CallerIndicesAndSizesAreChecked)
{
    Scene scene;
    std::unique_ptr<K3DMaterial> material = FlatMaterial(0xFF);
    // With four vertices the valid indices are 0 to 3. The bad 4 is the last index of the second
    // triangle, so a check that stops after the first would miss it.
    const uint32_t outside[6] = {0, 1, 2, 1, 3, 4};
    EXPECT_EQ(scene.context.AddIndexedTriangleList(material.get(), 0, 2, 4, kQuad, nullptr, nullptr, nullptr, outside),
              1);
    // 2^28 triangles need a record of 4 GiB: refused before anything is read.
    EXPECT_EQ(scene.context.AddTriangleStrip(material.get(), 0, 0x10000000, kQuad, nullptr, nullptr, nullptr), 1);
    // Neither refused call may leave a partial record. For the strip, 2^28 triangles of 16 bytes
    // make 2^32, which no longer fits the 32-bit size word, and kQuad has only four vertices to
    // read.
    EXPECT_TRUE(scene.log.meshes.empty());
}

TEST(RenderPolygonInterface, FaceNormalsAndTheBackSide)
{
    Scene scene;
    std::unique_ptr<K3DMaterial> material = FlatMaterial(0xFF);
    material->SetBackSurfaceAttribute(material->FaceAttribute());
    // With a back surface enabled, one draw call produces two records, the front first and then
    // the back.
    material->EnableBackSurfaceAttribute(true);
    // Two triangles of the quad, shared vertices 1 and 2.
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    // Raising vertex 3 to z = 160 tilts the second triangle while the first stays flat. The flat
    // normal comes from the edges (40, 0, 0) and (0, 40, 0), whose cross product points along +z.
    // Vertices 1 and 2 belong to both faces.
    const K3DFloatVector4 bent[4] = {{-20, -20, 200, 0}, {20, -20, 200, 0}, {-20, 20, 200, 0}, {20, 20, 160, 0}};
    ASSERT_EQ(scene.context.AddIndexedTriangleList(material.get(), 0, 2, 4, bent, nullptr, nullptr, nullptr, indices),
              0);
    ASSERT_EQ(scene.log.meshes.size(), 2u);
    const MeshLog::Mesh &front = scene.log.meshes[0], &back = scene.log.meshes[1];
    EXPECT_FALSE(front.back);
    EXPECT_TRUE(back.back);
    // Word 1 refers to the surface, so the two sides must not share one converted surface.
    EXPECT_NE(front.words[1], back.words[1]);
    for (int v = 0; v < 4; ++v)
    {
        const float *n = &front.normals[4 * v];
        EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-5) << v;
        // Exact equality is right here, since negating a float involves no rounding.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(back.normals[4 * v + k], -n[k]);
    }
    // Vertex 0 only touches the flat face, whose normal is (0, 0, 1).
    EXPECT_NEAR(front.normals[2], 1.0, 1e-6);
}

TEST(RenderPolygonInterface, SurfaceConversionWordMap)
{
    K3DSurfaceAttribute source;
    uint32_t words[SurfaceAttributeWords];
    // Each value names its own source position, so any word in the output can be traced back to
    // where it came from.
    for (uint32_t i = 0; i < SurfaceAttributeWords; ++i)
        words[i] = 0x100 + i;
    // Filled as raw words, to map each word to its place.
    std::memcpy(static_cast<void *>(&source), words, sizeof words);
    N3D_SURFACE_ATTRIBUTE destination;
    // Words still reading 0xEEEEEEEE afterwards were not touched by the conversion, which tells
    // them apart from words it sets to 0.
    std::memset(&destination, 0xEE, sizeof destination);
    K3DMaterialN3DSurfaceAttribute::ConvertSurfaceAttribute(source, destination);
    uint32_t out[22];
    std::memcpy(out, &destination, sizeof out);
    // Source words 4 and 5 move behind words 6 to 11, landing at 18 and 19. Words 1 and 12 of the
    // source do not arrive at all: destination word 1 is set to 0. Words 4 to 10 and 21 are left
    // for other code to fill.
    const uint32_t expected[22] = {
        0x100, 0,     0x102, 0x103, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE,
        0,     0x106, 0x107, 0x108, 0x109,      0x10A,      0x10B,      0x104,      0x105,      0x10D,      0xEEEEEEEE};
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(RenderPolygonInterface, TextureWordsOfTheMaterial)
{
    KGLImage diffuse, sub, luminous;
    ASSERT_EQ(diffuse.CreateImage(8, 8, kFormatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(sub.CreateImage(8, 8, kFormatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(luminous.CreateImage(8, 8, kFormatARGB, 32, 0, 1, 0), 0);
    std::unique_ptr<K3DMaterial> material = FlatMaterial(0, shadingTextureMapping);
    material->SetTexture(&diffuse, 0, textureDiffusion, 1.0f, 0.0f, L"");
    material->SetTexture(&sub, 2, textureSub, 1.0f, 0.0f, L"");
    material->SetTexture(&luminous, 3, textureLuminous, 1.0f, 0.75f, L"");
    material->SetSubTextureZ(100.0);
    K3DMaterialN3DSurfaceAttribute entry;
    entry.UpdateFromMaterial(material.get());
    // UpdateFromMaterial leaves the entry marked as up to date.
    EXPECT_FALSE(entry.m_flagModified);
    NGL_IMAGE_INFO *pDiffuse = KGLImageN3DTexture::GetLegacyTexture(&diffuse);
    ASSERT_NE(pDiffuse, nullptr);
    EXPECT_EQ(pDiffuse->width, 8);
    EXPECT_EQ(entry.m_front.texture, pDiffuse);
    EXPECT_EQ(entry.m_front.farTexture, KGLImageN3DTexture::GetLegacyTexture(&sub));
    EXPECT_EQ(entry.m_front.farTextureShift, 2);
    // The depth comes out as twice the 100 given to SetSubTextureZ.
    EXPECT_EQ(entry.m_front.nearTextureDepth, 200.0f);
    EXPECT_EQ(entry.m_front.texture2, KGLImageN3DTexture::GetLegacyTexture(&luminous));
    // Near and far share the one luminous texture, although their diffuse textures differ.
    EXPECT_EQ(entry.m_front.farTexture2, entry.m_front.texture2);
    // The weight of 0.75 becomes a fraction of 256: 0.75 * 256 = 192.
    EXPECT_EQ(entry.m_front.tex2Complement, 192);
    // The same image gives the same texture, built once.
    EXPECT_EQ(KGLImageN3DTexture::GetLegacyTexture(&diffuse), pDiffuse);

    // With these flags and only a diffuse texture, the second texture slot is expected to repeat
    // the first. No sub-texture depth was set, so the near depth stays 0.
    std::unique_ptr<K3DMaterial> single = FlatMaterial(0, 0x2000);
    single->SetTexture(&diffuse, 0, textureDiffusion, 1.0f, 0.0f, L"");
    K3DMaterialN3DSurfaceAttribute other;
    other.UpdateFromMaterial(single.get());
    EXPECT_EQ(other.m_front.texture, pDiffuse);
    EXPECT_EQ(other.m_front.texture2, pDiffuse);
    EXPECT_EQ(other.m_front.nearTextureDepth, 0.0f);
}

TEST(RenderPolygonInterface, LegacyLights)
{
    KGLStandardRenderContext context;
    K3DLightEntry multiplier = {};
    multiplier.typeLight = lightTypeAmbientMul;
    multiplier.rgbColor = 0x808080;
    context.SetLightEntries(&multiplier, 1);
    // An ambient multiplier does not become a legacy light of its own, so the list stays empty.
    EXPECT_EQ(context.LegacyLights().GetLength(), 0u);

    K3DLightEntry lights[3] = {};
    lights[0].typeLight = lightTypeVector;
    lights[0].rgbColor = 0xFFFFFF;
    lights[0].fpBrightness = 1.0f;
    lights[0].vecDirection = K3DFloatVector4(0, 0, 1, 0);
    lights[1].typeLight = lightTypeAmbient;
    lights[1].rgbColor = 0x202020;
    lights[2].typeLight = lightTypeFog;
    context.SetCamera(K3DMatrix(K3DVector(1, 1, 1)), K3DVector(0, 0, 0));
    context.SetLightEntries(lights, 3);
    // Fog settings arrive after the light entries, yet the list read below must already reflect
    // them.
    context.SetFog(0x112233, 100, 500);
    context.EnableFog(true);
    const KSystem::KArray<NGL_LIGHT_ENTRY> &legacy = context.LegacyLights();
    ASSERT_EQ(legacy.GetLength(), 3u);
    EXPECT_EQ(legacy[0].type, uint32_t(lightTypeVector));
    EXPECT_EQ(legacy[0].vector[2], 1.0f);
    EXPECT_EQ(legacy[0].shadowMap, nullptr);
    EXPECT_EQ(legacy[1].type, uint32_t(lightTypeAmbient));
    EXPECT_EQ(legacy[2].type, 0u);
    // The entry stores the length of the fog range, 500 - 100 = 400, next to its start.
    EXPECT_EQ(legacy[2].value, 400.0f);
    EXPECT_EQ(legacy[2].fogStart, 100.0f);
}

TEST(RenderPolygonInterface, DrawFlagsFollowPaintAndShadingFlags)
{
    KGLStandardRenderContext context;
    NGL_IMAGE_DRAW_CONTEXT *pSurface = context.DrawContext()->GetImageDrawContext(context.DrawContext());
    // When both mode bits are given, 0x20 wins over 0x10. Render flag 2 appears only when 0x10
    // stands alone.
    struct Case
    {
        uint64_t paint;
        uint32_t mode, render;
    } cases[] = {{0x30, 0x20, 0}, {0x20, 0x20, 0}, {0x10, 0x10, 2}, {0, 0, 0}};
    for (const Case &c : cases)
    {
        context.SetPaintFlags(c.paint);
        EXPECT_EQ(pSurface->GetDrawFlags(pSurface) & 0x30, c.mode) << c.paint;
        EXPECT_EQ(context.DrawContext()->GetRenderFlags(context.DrawContext()), c.render) << c.paint;
    }
    // The last case left the render flags at 0, so the value read back comes from this call alone.
    context.SetShadingFlag(0x14, 0);
    EXPECT_EQ(context.DrawContext()->GetRenderFlags(context.DrawContext()), 0x14u);
    NGL_DRAW_CONTEXT *pOwn = context.PolygonRenderer().GetContext();
    ASSERT_NE(pOwn, nullptr);
    // The polygon renderer has to see the same flags as the drawing context, or meshes and paint
    // operations would follow different settings.
    EXPECT_EQ(pOwn->GetRenderFlags(pOwn), 0x14u);
}

TEST(RenderPolygonInterface, ClearsAndFills)
{
    // The size has to agree with the literal 32 * 32 * 4 bytes wiped below and with the corner
    // pixel 31, 31.
    Scene scene(32);
    scene.context.SetPaintFlags(0);
    ASSERT_EQ(scene.context.FillClearTarget(0xFF000080, 0), 0);
    EXPECT_EQ(PixelOf(scene.target, 5, 5), 0xFF000080u);
    EXPECT_EQ(PixelOf(scene.zBuffer, 5, 5), 0x7F000000u);
    // Only the z-buffer.
    std::memset(scene.zBuffer.LockBuffer(nullptr, 3, nullptr), 0, 32 * 32 * 4);
    scene.zBuffer.UnlockBuffer(3);
    // The depths were just zeroed by hand, so finding 0x7F000000 again proves this clear wrote
    // them, while the colour must survive.
    ASSERT_EQ(scene.context.FillClearTarget(0xFF00FF00, clearTargetZBuffer), 0);
    EXPECT_EQ(PixelOf(scene.target, 5, 5), 0xFF000080u);
    EXPECT_EQ(PixelOf(scene.zBuffer, 31, 31), 0x7F000000u);

    // Whole pixels and 16.16 fixed point (0x40), under a translation.
    struct Case
    {
        int32_t x, y, w, h, flags;
        float tx;
        // First and last painted columns, both included. The fixed-point results fit rounding both
        // edges up: 4.002 becomes 5 and the right edge 6.998 becomes 7, painting 5 to 6. In whole
        // pixels, 4 + 2.4 = 6.4 starts at 6 and keeps the width of 3.
        int32_t left, right;
    } cases[] = {
        {4, 4, 3, 2, 0, 0, 4, 6},
        {4, 4, 3, 2, 0, 2.4f, 6, 8},
        {4 << 16, 4 << 16, 3 << 16, 2 << 16, 0x40, 0, 4, 6},
        {(4 << 16) + 0x8000, 4 << 16, 3 << 16, 2 << 16, 0x40, 0, 5, 7},
        {(4 << 16) + 0x7F00, 4 << 16, 3 << 16, 2 << 16, 0x40, 0, 5, 7},
        {(4 << 16) + 0x80, 4 << 16, (3 << 16) - 0x100, 2 << 16, 0x40, 0, 5, 6},
    };
    for (const Case &c : cases)
    {
        // Wipes the previous case's rectangle, which would otherwise show up as painted columns in
        // this one.
        scene.context.FillClearTarget(0, clearTargetColor);
        KGLAffine affine;
        affine.SetIdentity();
        affine.a13 = c.tx;
        scene.context.SetTransformation(affine, 0);
        ASSERT_EQ(scene.context.FillRectangle(c.x, c.y, c.w, c.h, 0xFFFFFFFF, 0, c.flags), 0);
        for (int32_t x = 0; x < 12; ++x)
            EXPECT_EQ(PixelOf(scene.target, x, 4) != 0, x >= c.left && x <= c.right) << c.x << " " << c.tx << " " << x;
    }
    // The stack's transparency scales the fill colour.
    scene.context.FillClearTarget(0, clearTargetColor);
    KGLAffine identity;
    identity.SetIdentity();
    // A transparency of 128 leaves half of each channel, alpha included: 0xFF becomes 0x7F, 0x80
    // becomes 0x40, 0x40 becomes 0x20 and 0xC0 becomes 0x60.
    scene.context.SetTransformation(identity, 128);
    scene.context.SetPaintFlags(0x80000000);
    ASSERT_EQ(scene.context.FillRectangle(0, 0, 4, 4, 0xFF8040C0, 0, 0), 0);
    EXPECT_EQ(PixelOf(scene.target, 1, 1), 0x7F402060u);
    // A rotation goes through the polygon fill.
    scene.context.FillClearTarget(0, clearTargetColor);
    // Maps (x, y) to (20 - y, x). The rectangle from (2, 2) to (8, 4) therefore covers x from 16
    // to 18 and y from 2 to 8.
    KGLAffine turn;
    turn.a11 = 0;
    turn.a21 = 1;
    turn.a12 = -1;
    turn.a22 = 0;
    turn.a13 = 20;
    turn.a23 = 0;
    scene.context.SetTransformation(turn, 0);
    ASSERT_EQ(scene.context.FillRectangle(2, 2, 6, 2, 0xFFFFFFFF, 0, 0), 0);
    EXPECT_NE(PixelOf(scene.target, 17, 4), 0u);
    // This pixel lies inside the rectangle as given but outside the turned one, so it would be
    // painted if the rotation were ignored.
    EXPECT_EQ(PixelOf(scene.target, 4, 2), 0u);
}

TEST(RenderPolygonInterface, PicturesThroughRendererKindOne)
{
    KGLImage target, zBuffer;
    ASSERT_EQ(target.CreateImage(128, 128, kFormatARGB, 32, 0, 1, 0), 0);
    ASSERT_EQ(zBuffer.CreateImage(128, 128, kFormatZ, 32, 0, 1, 0), 0);
    K3DRenderContext context(K3DRenderContext::CreateRenderer(1), true);
    ASSERT_EQ(context.AttachTargetImage(&target, &zBuffer, nullptr), 0);
    context.SetProjectionScreen(K3DFloatVector(64, 64, 100), 1.0, 1.0);
    context.FillClearTarget(0xFF000000, 0);
    context.FillRectangle(4, 4, 20, 10, 0xFFFF0000, 0, 0);
    std::unique_ptr<K3DMaterial> green = FlatMaterial(0x00FF00), blue = FlatMaterial(0x0000FF);
    const uint32_t quad[6] = {0, 1, 2, 2, 1, 3};
    // A green quad in front of a larger blue one.
    const K3DFloatVector4 back[4] = {{-80, -80, 400, 0}, {80, -80, 400, 0}, {-80, 80, 400, 0}, {80, 80, 400, 0}};
    // The nearer quad is drawn first, so green survives in the middle only if the depth test
    // rejects the blue pixels that come later.
    ASSERT_EQ(context.AddIndexedTriangleList(green.get(), 0, 2, 4, kQuad, nullptr, nullptr, nullptr, quad), 0);
    ASSERT_EQ(context.AddIndexedTriangleList(blue.get(), 0, 2, 4, back, nullptr, nullptr, nullptr, quad), 0);
    // Drawing has to be flushed and the images detached before the pixels are read.
    ASSERT_EQ(context.Flush(), 0);
    context.DetachTargetImage();
    EXPECT_EQ(PixelOf(target, 10, 8) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(PixelOf(target, 64, 64) & 0xFFFFFF, 0x00FF00u);
    // Green spans 64 ± 20 * 100 / 200, so 54 to 74; blue spans 64 ± 80 * 100 / 400, so 44 to 84.
    // Row 48 is therefore blue only, and 120 lies outside both.
    EXPECT_EQ(PixelOf(target, 64, 48) & 0xFFFFFF, 0x0000FFu);
    EXPECT_EQ(PixelOf(target, 120, 120) & 0xFFFFFF, 0u);
}

TEST(RenderPolygonInterface, AVertexBufferRendersIntoTheStandardContext)
{
    // The buffer hands its meshes to the context as vertex buffers; the
    // context draws them from the buffer's own entries instead of handing
    // them back, which would never end.
    Scene scene;
    ASSERT_EQ(scene.context.FillClearTarget(0xFF000000, 0), 0);
    std::unique_ptr<K3DMaterial> material = FlatMaterial(0x00FF00);
    K3DVertexBuffer buffer;
    // The count is in triangles, not vertices: 2 triangles use the four corners of kQuad.
    ASSERT_EQ(buffer.AddTriangleStrip(material.get(), 0, 2, kQuad, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(buffer.RenderBufferTo(&scene.context, 0, 0, 0, -1, 0, nullptr, nullptr), 0);
    ASSERT_EQ(scene.log.meshes.size(), 1u);
    EXPECT_EQ(scene.log.meshes[0].words[2], 4u) << "the strip's four vertices";
    // The second route hands the buffer to the context directly. It must add exactly one more
    // record, the same as RenderBufferTo did.
    ASSERT_EQ(scene.context.AddVertexBuffer(material.get(), 0, &buffer, 0, -1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(scene.log.meshes.size(), 2u);
    ASSERT_EQ(scene.context.Flush(), 0);
    // The quad covers 32 ± 10 pixels, so the centre is green and the corner pixel keeps the black
    // of the clear.
    EXPECT_EQ(PixelOf(scene.target, 32, 32) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(PixelOf(scene.target, 2, 2) & 0xFFFFFF, 0u);
}
