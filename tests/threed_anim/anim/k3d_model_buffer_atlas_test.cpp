// Merging materials into texture atlases: regions, placement and names,
// every atlas pixel against the source textures tiled over each region
// (border texels included), flat cells, the normal atlas's fill, back
// sides, the library's changes, and the refusals that leave the model as
// it was.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/model/k3d_material.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A w x h ARGB texture whose texel (x, y) is Texel(seed, x, y).
uint32_t Texel(uint32_t seed, int32_t x, int32_t y)
{
    return 0xFF000000u | (seed << 16) | ((uint32_t)x << 8) | (uint32_t)y;
}

KGLImage *NewTexture(uint32_t seed, int32_t w, int32_t h, uint64_t flags = 0)
{
    KGLImage *pImage = new KGLImage;
    EXPECT_EQ(pImage->CreateImage(w, h, formatARGB, 32, flags, 1, 0), 0);
    KGLImageBuffer *pBuffer = pImage->GetImageBuffer();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            const uint32_t c = Texel(seed, x, y);
            uint8_t *p = pBuffer->ptrBuffer + (ptrdiff_t)y * pBuffer->pitchLine + 4 * x;
            for (int i = 0; i < 4; ++i)
                p[i] = (uint8_t)(c >> (8 * i));
        }
    return pImage;
}

uint32_t PixelAt(KGLImageObject *pImage, int32_t x, int32_t y)
{
    KGLImageBuffer *pBuffer = pImage->GetImageBuffer();
    const uint8_t *p = pBuffer->ptrBuffer + (ptrdiff_t)y * pBuffer->pitchLine + 4 * x;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int32_t Wrap(int32_t v, int32_t n)
{
    return ((v % n) + n) % n;
}

// A model with materials in its library and one quad mesh per listed
// material, its texel coordinates running from lo to hi on both axes.
struct AtlasModel
{
    K3DModelBuffer model;
    std::vector<K3DMaterial *> materials;

    K3DMaterial *AddMaterial(const wchar_t *pwszName)
    {
        K3DMaterial *pMaterial = new K3DMaterial;
        EXPECT_EQ(model.GetMaterialLibrary()->SetMaterial(pwszName, pMaterial), 0);
        materials.push_back(pMaterial);
        return pMaterial;
    }
    KGLImage *AddTexture(K3DMaterial *pMaterial, const wchar_t *pwszName, uint32_t seed, int32_t size,
                         int32_t kind = textureDiffusion, int slot = 0, bool fBack = false, uint64_t flags = 0)
    {
        KGLImage *pImage = NewTexture(seed, size, size, flags);
        EXPECT_EQ(model.GetTextureLibrary().SetTexture(pwszName, pImage), 0);
        if (fBack)
            pMaterial->SetBackTexture(pImage, slot, (uint32_t)kind, 1.0f, 0.0f, pwszName);
        else
            pMaterial->SetTexture(pImage, slot, (uint32_t)kind, 1.0f, 0.0f, pwszName);
        return pImage;
    }
    void AddQuad(K3DMaterial *pMaterial, float lo, float hi)
    {
        const K3DFloatVector4 positions[4] = {K3DFloatVector4(0, 0, 0, 1), K3DFloatVector4(1, 0, 0, 1),
                                              K3DFloatVector4(1, 1, 0, 1), K3DFloatVector4(0, 1, 0, 1)};
        const K3DFloatVector4 normals[4] = {K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0),
                                            K3DFloatVector4(0, 0, 1, 0), K3DFloatVector4(0, 0, 1, 0)};
        const K2DFloatVector uv[4] = {K2DFloatVector(lo, lo), K2DFloatVector(hi, lo), K2DFloatVector(hi, hi),
                                      K2DFloatVector(lo, hi)};
        const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
        ASSERT_EQ(model.AddIndexedTriangleList(pMaterial, 0, 2, 4, positions, normals, uv, nullptr, indices), 0);
    }
    std::vector<K2DFloatVector> UV(uint32_t iMesh) const
    {
        const K3DModelBuffer::MeshRecord *pRecord = model.GetMeshRecordAt(iMesh);
        return std::vector<K2DFloatVector>(&pRecord->m_uvMap[0], &pRecord->m_uvMap[0] + pRecord->m_uvMap.GetLength());
    }
    int Merge(const wchar_t *pwszFace = L"grp_", const wchar_t *pwszBack = L"grp_back_")
    {
        return model.MergeMaterialsIntoAtlas(materials.data(), (uint32_t)materials.size(), pwszFace, pwszBack);
    }
};

// Checks the area of the atlas that holds a region against the texture
// tiled from texel 0 at the origin of texture space: every texel of the
// region, the one-texel border among them.
void ExpectTiledRegion(KGLImageObject *pAtlas, int32_t placedX, int32_t placedY, int32_t regionX, int32_t regionY,
                       int32_t regionSide, uint32_t seed, int32_t textureSide)
{
    int nWrong = 0;
    for (int32_t y = 0; y < regionSide; ++y)
        for (int32_t x = 0; x < regionSide; ++x)
        {
            const uint32_t expected = Texel(seed, Wrap(regionX + x, textureSide), Wrap(regionY + y, textureSide));
            if (PixelAt(pAtlas, placedX + x, placedY + y) != expected && ++nWrong <= 3)
                ADD_FAILURE() << "atlas texel (" << x << ", " << y << ") of the region at (" << regionX << ", "
                              << regionY << ")";
        }
    EXPECT_EQ(nWrong, 0);
}

TEST(ModelBufferAtlas, TwoTexturedMaterialsShareOneDiffusionAtlas)
{
    struct Case
    {
        const char *what;
        float lo, hi;
        int32_t region0, regionSide;
    };
    // Coordinates inside the texture give the texture plus a border; wider
    // ones tile it.
    const Case cases[] = {{"inside", 0.0f, 64.0f, -1, 66}, {"tiled", -10.0f, 74.0f, -11, 86}};
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        AtlasModel m;
        K3DMaterial *pFirst = m.AddMaterial(L"m0");
        K3DMaterial *pSecond = m.AddMaterial(L"m1");
        m.AddTexture(pFirst, L"t0", 1, 64);
        m.AddTexture(pSecond, L"t1", 2, 64);
        m.AddQuad(pFirst, c.lo, c.hi);
        m.AddQuad(pSecond, c.lo, c.hi);
        const std::vector<K2DFloatVector> before0 = m.UV(0), before1 = m.UV(1);

        ASSERT_EQ(m.Merge(), 0);

        KGLImageObject *pAtlas = m.model.GetTextureLibrary().GetTexture(L"grp_diffusion", true);
        ASSERT_NE(pAtlas, nullptr);
        EXPECT_EQ(pFirst->GetTexture(0), pAtlas);
        EXPECT_EQ(pFirst->GetTextureType(0), textureDiffusion);
        EXPECT_STREQ(pFirst->GetTextureName(0), L"grp_diffusion");
        for (int i = 1; i < 5; ++i)
            EXPECT_EQ(pFirst->GetTexture(i), nullptr);
        EXPECT_NE(pFirst->FaceAttribute().flagsShading & shadingTextureMapping, 0u);
        EXPECT_EQ(m.model.GetMaterialLibrary()->GetMaterial(L"m1"), nullptr);
        EXPECT_EQ(m.model.GetMaterialLibrary()->GetMaterial(L"m0"), pFirst);

        const KGLSize size = pAtlas->GetImageSize();
        EXPECT_EQ(size.w % 8, 0);
        EXPECT_EQ(size.h % 8, 0);
        EXPECT_GE(std::max(size.w, size.h), 2 * c.regionSide);
        EXPECT_GE(std::min(size.w, size.h), c.regionSide);

        // Both meshes draw with material 0, their coordinates moved by
        // placed - region; each region holds its own texture.
        const uint32_t seeds[2] = {1, 2};
        const std::vector<K2DFloatVector> *befores[2] = {&before0, &before1};
        for (uint32_t iMesh = 0; iMesh < 2; ++iMesh)
        {
            EXPECT_EQ(m.model.GetMeshRecordAt(iMesh)->m_pMaterial, pFirst);
            const std::vector<K2DFloatVector> after = m.UV(iMesh);
            const float dx = after[0].x - (*befores[iMesh])[0].x;
            const float dy = after[0].y - (*befores[iMesh])[0].y;
            for (size_t i = 0; i < after.size(); ++i)
            {
                EXPECT_EQ(after[i].x - (*befores[iMesh])[i].x, dx);
                EXPECT_EQ(after[i].y - (*befores[iMesh])[i].y, dy);
            }
            const int32_t placedX = (int32_t)dx + c.region0;
            const int32_t placedY = (int32_t)dy + c.region0;
            ASSERT_GE(placedX, 0);
            ASSERT_GE(placedY, 0);
            ASSERT_LE(placedX + c.regionSide, size.w);
            ASSERT_LE(placedY + c.regionSide, size.h);
            ExpectTiledRegion(pAtlas, placedX, placedY, c.region0, c.region0, c.regionSide, seeds[iMesh], 64);
        }
    }
}

TEST(ModelBufferAtlas, UntexturedMaterialsAndOtherKinds)
{
    AtlasModel m;
    K3DMaterial *pFirst = m.AddMaterial(L"m0");
    K3DMaterial *pPlain = m.AddMaterial(L"plain");
    m.AddTexture(pFirst, L"t0", 1, 16);
    m.AddTexture(pFirst, L"n0", 3, 16, textureNormal, 1, false, bufferForMipmapTexture);
    m.AddTexture(pFirst, L"s0", 4, 16, textureSub, 2);
    // The flat cell: the added colour with 255 less the multiplier's mean
    // as alpha (0x30, 0x60, 0x90 average 0x60).
    K3DSurfaceAttribute attribute = pPlain->FaceAttribute();
    attribute.colorBase = Color3D(0x00306090, 0x00123456);
    pPlain->SetSurfaceAttribute(attribute);
    m.AddQuad(pFirst, 0, 16);
    m.AddQuad(pPlain, 2, 6);
    const std::vector<K2DFloatVector> before = m.UV(1);

    ASSERT_EQ(m.Merge(L"g_", nullptr), 0);

    // Kinds in increasing order: diffusion, the unnamed sub-texture (the
    // prefix alone), normal.
    EXPECT_EQ(pFirst->GetTextureType(0), textureDiffusion);
    EXPECT_EQ(pFirst->GetTextureType(1), textureSub);
    EXPECT_EQ(pFirst->GetTextureType(2), textureNormal);
    EXPECT_STREQ(pFirst->GetTextureName(0), L"g_diffusion");
    EXPECT_STREQ(pFirst->GetTextureName(1), L"g_");
    EXPECT_STREQ(pFirst->GetTextureName(2), L"g_normal");
    EXPECT_EQ(pFirst->GetTexture(3), nullptr);
    // A source's mipmap request passes to its kind's atlas only.
    EXPECT_NE(pFirst->GetTexture(2)->GetBufferFlags() & bufferForMipmapTexture, 0u);
    EXPECT_EQ(pFirst->GetTexture(0)->GetBufferFlags() & bufferForMipmapTexture, 0u);

    // The plain material's region: its coordinates 2..6 rounded out, then
    // the border.
    const std::vector<K2DFloatVector> after = m.UV(1);
    const int32_t placedX = (int32_t)(after[0].x - before[0].x) - 1;
    const int32_t placedY = (int32_t)(after[0].y - before[0].y) - 1;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
        {
            // The region runs from 0 (the starting values) to 6, plus the
            // border: 8 texels.
            EXPECT_EQ(PixelAt(pFirst->GetTexture(0), placedX + x, placedY + y), 0x9F123456u);
            // A material without a normal texture keeps the normal atlas's
            // fill; one without a sub-texture the new image's zeros.
            EXPECT_EQ(PixelAt(pFirst->GetTexture(2), placedX + x, placedY + y), 0xFF00FF00u);
            EXPECT_EQ(PixelAt(pFirst->GetTexture(1), placedX + x, placedY + y), 0u);
        }
}

TEST(ModelBufferAtlas, PrefixesListsOfOneAndBackSides)
{
    {
        SCOPED_TRACE("a list of one with null prefixes");
        AtlasModel m;
        K3DMaterial *pOnly = m.AddMaterial(L"only");
        m.AddTexture(pOnly, L"t", 5, 32);
        m.AddQuad(pOnly, 0, 32);
        const std::vector<K2DFloatVector> before = m.UV(0);
        ASSERT_EQ(m.Merge(nullptr, nullptr), 0);
        EXPECT_STREQ(pOnly->GetTextureName(0), L"diffusion");
        EXPECT_NE(pOnly->GetTexture(0), m.model.GetTextureLibrary().GetTexture(L"t", true));
        EXPECT_NE(m.UV(0)[0].x, before[0].x);
        EXPECT_EQ(m.model.GetMaterialLibrary()->GetMaterial(L"only"), pOnly);
    }
    {
        SCOPED_TRACE("the first back-enabled material gives material 0 its back");
        AtlasModel m;
        K3DMaterial *pFirst = m.AddMaterial(L"m0");
        K3DMaterial *pBack = m.AddMaterial(L"m1");
        m.AddTexture(pFirst, L"t0", 1, 16);
        m.AddTexture(pBack, L"t1", 2, 16);
        m.AddTexture(pBack, L"b1", 6, 16, textureDiffusion, 0, true);
        K3DSurfaceAttribute back = pBack->BackAttribute();
        back.nAmbient = 77;
        back.colorBase = Color3D(0, 0x00ABCDEF);
        pBack->SetBackSurfaceAttribute(back);
        pBack->EnableBackSurfaceAttribute(true);
        m.AddQuad(pFirst, 0, 16);
        m.AddQuad(pBack, 0, 16);
        const std::vector<K2DFloatVector> before = m.UV(0);
        ASSERT_EQ(m.Merge(), 0);
        EXPECT_TRUE(pFirst->IsEnabledBackSurfaceAttribute());
        EXPECT_EQ(pFirst->BackAttribute().nAmbient, 77);
        ASSERT_NE(pFirst->GetBackTexture(0), nullptr);
        EXPECT_STREQ(pFirst->GetBackTextureName(0), L"grp_back_diffusion");
        EXPECT_NE(pFirst->BackAttribute().flagsShading & shadingTextureMapping, 0u);
        // Material 0 has no back texture: its cell of the back atlas is
        // flat in the back colour it took over (multiplier 0: alpha 255).
        const int32_t placedX = (int32_t)(m.UV(0)[0].x - before[0].x) - 1;
        const int32_t placedY = (int32_t)(m.UV(0)[0].y - before[0].y) - 1;
        EXPECT_EQ(PixelAt(pFirst->GetBackTexture(0), placedX + 3, placedY + 3), 0xFFABCDEFu);
    }
}

// Regions that cannot be worked out, or an atlas beyond the image cap,
// leave the model as it was.
TEST(ModelBufferAtlas, RefusedMergesChangeNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cases[][2] = {{0, 1e30f}, {nan, 4}, {0, 1048576.0f}};
    for (const auto &c : cases)
    {
        AtlasModel m;
        K3DMaterial *pFirst = m.AddMaterial(L"m0");
        K3DMaterial *pSecond = m.AddMaterial(L"m1");
        KGLImage *pTexture = m.AddTexture(pFirst, L"t0", 1, 16);
        m.AddQuad(pFirst, 0, 16);
        m.AddQuad(pSecond, c[0], c[1]);
        const std::vector<K2DFloatVector> before = m.UV(1);
        EXPECT_EQ(m.Merge(), 1);
        EXPECT_EQ(pFirst->GetTexture(0), pTexture);
        EXPECT_EQ(m.model.GetMeshRecordAt(1)->m_pMaterial, pSecond);
        EXPECT_EQ(m.model.GetMaterialLibrary()->GetMaterial(L"m1"), pSecond);
        EXPECT_EQ(m.model.GetTextureLibrary().GetTexture(L"grp_diffusion", true), nullptr);
        const std::vector<K2DFloatVector> after = m.UV(1);
        EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(K2DFloatVector)), 0);
    }
    AtlasModel m;
    m.AddMaterial(L"m0");
    EXPECT_EQ(m.model.MergeMaterialsIntoAtlas(m.materials.data(), 0, L"a", L"b"), 1);
    K3DMaterial *none = nullptr;
    EXPECT_EQ(m.model.MergeMaterialsIntoAtlas(&none, 1, L"a", L"b"), 1);
}

// A second merge under the same prefix: while another material still
// draws with the first atlas, the new one takes a free name instead of
// freeing it; with nobody else drawing with it, the name is replaced.
TEST(ModelBufferAtlas, ANameStillDrawnWithIsNotReplaced)
{
    for (const bool fKeeper : {true, false})
    {
        SCOPED_TRACE(fKeeper ? "another material uses the first atlas" : "nobody else uses it");
        AtlasModel m;
        K3DMaterial *pFirst = m.AddMaterial(L"m0");
        K3DMaterial *pSecond = m.AddMaterial(L"m1");
        m.AddTexture(pFirst, L"t0", 1, 16);
        m.AddTexture(pSecond, L"t1", 2, 16);
        m.AddQuad(pFirst, 0, 16);
        m.AddQuad(pSecond, 0, 16);
        ASSERT_EQ(m.Merge(), 0);
        KGLImageObject *pAtlas = pFirst->GetTexture(0);
        if (fKeeper)
        {
            K3DMaterial *pKeeper = new K3DMaterial;
            ASSERT_EQ(m.model.GetMaterialLibrary()->SetMaterial(L"keeper", pKeeper), 0);
            pKeeper->SetTexture(pAtlas, 0, textureDiffusion, 1.0f, 0.0f, L"grp_diffusion");
        }
        K3DMaterial *pThird = m.AddMaterial(L"m2");
        m.AddTexture(pThird, L"t2", 3, 16);
        m.AddQuad(pThird, 0, 16);
        K3DMaterial *pair[2] = {pFirst, pThird};
        ASSERT_EQ(m.model.MergeMaterialsIntoAtlas(pair, 2, L"grp_", nullptr), 0);
        if (fKeeper)
        {
            EXPECT_EQ(m.model.GetTextureLibrary().GetTexture(L"grp_diffusion", true), pAtlas);
            EXPECT_STREQ(pFirst->GetTextureName(0), L"grp_diffusion1");
            EXPECT_EQ(m.model.GetTextureLibrary().GetTexture(L"grp_diffusion1", true), pFirst->GetTexture(0));
            // The kept atlas still reads: the first merge's texels of m0.
            EXPECT_EQ(pAtlas->GetImageSize().w % 8, 0);
        }
        else
        {
            EXPECT_STREQ(pFirst->GetTextureName(0), L"grp_diffusion");
            EXPECT_EQ(m.model.GetTextureLibrary().GetTexture(L"grp_diffusion", true), pFirst->GetTexture(0));
        }
    }
}

} // namespace
