// Environment maps: the skybox and the octahedral map with their textures,
// materials, meshes and groups, the panorama's fixed-point sampling (the
// seam, the poles, the blend), the yaw offset, the refusals that add
// nothing, and a second map beside the first.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/model/k3d_material.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

using namespace KovaraGL;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A W x H panorama whose pixel (x, y) is 0xFF000000 | y << 8 | x * 16.
std::unique_ptr<KGLImage> Panorama(int32_t w, int32_t h)
{
    std::unique_ptr<KGLImage> pImage(new KGLImage);
    EXPECT_EQ(pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            const uint32_t c = 0xFF000000u | (uint32_t)y << 8 | (uint32_t)(x * 16);
            pImage->SetPixel((uint32_t)x, (uint32_t)y, &c);
        }
    return pImage;
}

uint32_t Pixel(KGLImageObject *pImage, int32_t x, int32_t y)
{
    uint32_t value = 0;
    EXPECT_EQ(pImage->GetPixel(&value, (uint32_t)x, (uint32_t)y), 0);
    return value;
}

TEST(ModelBufferEnvironment, PanoramaSampling)
{
    std::unique_ptr<KGLImage> pPanorama = Panorama(8, 4);
    const double s = std::sin(kPi / 8), c = std::cos(kPi / 8);
    struct Case
    {
        const char *what;
        double x, y, z;
        uint32_t expected;
    };
    const Case cases[] = {
        // Longitude 0 at the horizon: column 0, row H/2.
        {"+X", 1, 0, 0, 0xFF000200},
        // -Z is a quarter turn on: column 2.
        {"-Z", 0, 0, -1, 0xFF000220},
        // Straight up: the top row, longitude 0 at the pole.
        {"-Y", 0, -1, 0, 0xFF000000},
        // Straight down: the last row (not one past it).
        {"+Y", 0, 1, 0, 0xFF000300},
        // Half a column on: the two columns mixed, each byte times 128/256
        // (the two halves of alpha 255 sum to 254).
        {"half", c, 0, -s, 0xFE000208},
        // Half a column back, across the seam: columns 7 and 0.
        {"seam", c, 0, s, 0xFE000238},
    };
    for (const Case &k : cases)
    {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(K3DModelBuffer::SamplePanorama(pPanorama.get(), k.x, k.y, k.z), k.expected);
    }
    KGLImage empty;
    EXPECT_EQ(K3DModelBuffer::SamplePanorama(&empty, 1, 0, 0), 0u);
}

TEST(ModelBufferEnvironment, SkyboxTextureMaterialAndMesh)
{
    std::unique_ptr<KGLImage> pPanorama = Panorama(64, 32);
    K3DModelBuffer model;
    ASSERT_EQ(model.AddSkybox(10.0, 0.0, 64, pPanorama.get()), 0);

    KGLImageObject *pTexture = model.GetTextureLibrary().GetTexture(L"skybox", true);
    ASSERT_NE(pTexture, nullptr);
    EXPECT_EQ(pTexture->GetImageSize().w, 256);
    EXPECT_EQ(pTexture->GetImageSize().h, 128);
    EXPECT_NE(pTexture->GetBufferFlags() & bufferCompressedTexture, 0u);
    K3DMaterial *pMaterial = model.GetMaterialLibrary()->GetMaterial(L"skybox");
    ASSERT_NE(pMaterial, nullptr);
    EXPECT_EQ(pMaterial->FaceAttribute().flagsShading, 0x17031400u);
    EXPECT_EQ(pMaterial->FaceAttribute().colorBase.rgbMul, 0xFFFFFFu);
    EXPECT_EQ(pMaterial->FaceAttribute().colorBase.rgbAdd, 0u);
    EXPECT_EQ(pMaterial->FaceAttribute().nAmbient, 256);
    EXPECT_EQ(pMaterial->GetTexture(0), pTexture);
    EXPECT_EQ(pMaterial->GetTextureType(0), textureDiffusion);

    const K3DMeshGroupRecord *pGroup = model.GetMeshGroup(L"skybox");
    ASSERT_NE(pGroup, nullptr);
    EXPECT_EQ(pGroup->m_firstMesh, 0u);
    EXPECT_EQ(pGroup->m_meshCount, 1u);
    const K3DModelBuffer::MeshRecord *pRecord = model.GetMeshRecordAt(0);
    ASSERT_NE(pRecord, nullptr);
    EXPECT_EQ(pRecord->m_pMaterial, pMaterial);
    EXPECT_EQ(pRecord->m_nVertices, 24u);
    EXPECT_EQ(pRecord->m_nPrimitives, 12u);
    // Every vertex on the cube, its normal pointing inward along one axis;
    // the texel coordinates span the face rectangles.
    KGLImageRect faces[6];
    KGLImage scratch;
    ASSERT_EQ(K3DModelBuffer::RenderSkyboxFaces(&scratch, faces, 0.0, 64, pPanorama.get()), 0);
    const KGLImageRect expectedFaces[6] = {{0, 64, 64, 64},   {65, 1, 62, 62},  {192, 64, 64, 64},
                                           {128, 64, 64, 64}, {193, 0, 62, 62}, {64, 64, 64, 64}};
    for (int f = 0; f < 6; ++f)
    {
        SCOPED_TRACE(f);
        EXPECT_EQ(faces[f].x, expectedFaces[f].x);
        EXPECT_EQ(faces[f].y, expectedFaces[f].y);
        EXPECT_EQ(faces[f].w, expectedFaces[f].w);
        EXPECT_EQ(faces[f].h, expectedFaces[f].h);
        float uMin = 1e9f, uMax = -1e9f;
        for (int k = 0; k < 4; ++k)
        {
            const uint32_t i = 4 * (uint32_t)f + (uint32_t)k;
            const K3DFloatVector4 &p = *model.GetVertexAt((uint32_t)pRecord->m_iFirstVertex + i);
            const K3DFloatVector4 &n = *model.GetNormalAt((uint32_t)pRecord->m_iFirstNormal + i);
            EXPECT_FLOAT_EQ(std::fabs(p.x), 10.0f);
            EXPECT_FLOAT_EQ(p.x * n.x + p.y * n.y + p.z * n.z, -10.0f);
            uMin = std::min(uMin, pRecord->m_uvMap[i].x);
            uMax = std::max(uMax, pRecord->m_uvMap[i].x);
        }
        EXPECT_EQ(uMin, (float)faces[f].x);
        EXPECT_EQ(uMax, (float)(faces[f].x + faces[f].w));
    }
    // The face toward +X (yaw 90) shows longitude 0 at its centre.
    EXPECT_EQ(Pixel(pTexture, 2 * 64 + 32, 96),
              K3DModelBuffer::SamplePanorama(pPanorama.get(), 1.0, (96 - 96.0) / 32.0, 0.0));
}

TEST(ModelBufferEnvironment, YawOffsetTurnsTheSideFacesByOneCell)
{
    std::unique_ptr<KGLImage> pPanorama = Panorama(64, 32);
    KGLImage plain, turned;
    ASSERT_EQ(K3DModelBuffer::RenderSkyboxFaces(&plain, nullptr, 0.0, 16, pPanorama.get()), 0);
    ASSERT_EQ(K3DModelBuffer::RenderSkyboxFaces(&turned, nullptr, 90.0, 16, pPanorama.get()), 0);
    int nDiffering = 0;
    for (int32_t k = 0; k < 3; ++k)
        for (int32_t y = 15; y < 32; ++y)
            for (int32_t x = 0; x < 16; ++x)
                nDiffering += Pixel(&turned, k * 16 + x, y) != Pixel(&plain, (k + 1) * 16 + x, y);
    EXPECT_EQ(nDiffering, 0);
}

TEST(ModelBufferEnvironment, OctahedralMap)
{
    std::unique_ptr<KGLImage> pPanorama = Panorama(64, 32);
    for (const bool fSubdivide : {false, true})
    {
        SCOPED_TRACE(fSubdivide ? "subdivided" : "plain");
        K3DModelBuffer model;
        ASSERT_EQ(model.AddOctahedralMap(5.0, 9, pPanorama.get(), fSubdivide), 0);
        KGLImageObject *pTexture = model.GetTextureLibrary().GetTexture(L"octmap", true);
        ASSERT_NE(pTexture, nullptr);
        EXPECT_EQ(pTexture->GetImageSize().w, 9);
        K3DMaterial *pMaterial = model.GetMaterialLibrary()->GetMaterial(L"octmap");
        ASSERT_NE(pMaterial, nullptr);
        EXPECT_EQ(pMaterial->FaceAttribute().flagsShading, 0x17031400u | shadingNormalizedUVScale);
        ASSERT_NE(model.GetMeshGroup(L"octahedron"), nullptr);
        const K3DModelBuffer::MeshRecord *pRecord = model.GetMeshRecordAt(0);
        EXPECT_EQ(pRecord->m_nPrimitives, fSubdivide ? 32u : 8u);
        EXPECT_EQ(pRecord->m_nVertices, fSubdivide ? 48u : 24u);
        // The centre looks up (the panorama's top row), the corners down
        // (its last row).
        EXPECT_EQ(Pixel(pTexture, 4, 4), Pixel(pPanorama.get(), 0, 0));
        for (const int32_t corner : {0, 8})
        {
            EXPECT_EQ(Pixel(pTexture, corner, 0) >> 8 & 0xFF, 31u);
            EXPECT_EQ(Pixel(pTexture, corner, 8) >> 8 & 0xFF, 31u);
        }
        // Every normal points into the octahedron.
        for (uint32_t i = 0; i < pRecord->m_nVertices; ++i)
        {
            const K3DFloatVector4 &p = *model.GetVertexAt((uint32_t)pRecord->m_iFirstVertex + i);
            const K3DFloatVector4 &n = *model.GetNormalAt((uint32_t)pRecord->m_iFirstNormal + i);
            EXPECT_LT(p.x * n.x + p.y * n.y + p.z * n.z, 0.0f);
        }
    }
}

TEST(ModelBufferEnvironment, RefusalsAddNothing)
{
    std::unique_ptr<KGLImage> pPanorama = Panorama(16, 8);
    KGLImage unreadable;
    K3DModelBuffer model;
    EXPECT_EQ(model.AddSkybox(1.0, 0.0, 16, &unreadable), 1);
    EXPECT_EQ(model.AddSkybox(1.0, 0.0, 16, nullptr), 1);
    // A face size below 3 has no top and bottom faces; a map of one pixel
    // divides by zero; a 5000-pixel face makes a 20000-pixel texture.
    EXPECT_EQ(model.AddSkybox(1.0, 0.0, 2, pPanorama.get()), 1);
    EXPECT_EQ(model.AddSkybox(1.0, 0.0, 5000, pPanorama.get()), 1);
    EXPECT_EQ(model.AddOctahedralMap(1.0, 1, pPanorama.get(), false), 1);
    EXPECT_EQ(model.AddOctahedralMap(1.0, 20000, pPanorama.get(), false), 1);
    EXPECT_EQ(model.AddOctahedralMap(1.0, 8, &unreadable, false), 1);
    EXPECT_EQ(model.GetMeshRecordCount(), 0u);
    EXPECT_EQ(model.GetTextureLibrary().GetTextureCount(), 0);
    EXPECT_EQ(model.GetMaterialLibrary()->GetMaterialCount(), 0);
    EXPECT_EQ(model.GetMeshGroupCount(), 0u);
}

// A second skybox beside the first: the first mesh keeps its material and
// texture (storing under the taken names would free them), the second
// takes the next free names, and both groups are "skybox".
TEST(ModelBufferEnvironment, SecondSkyboxKeepsTheFirst)
{
    std::unique_ptr<KGLImage> pPanorama = Panorama(16, 8);
    K3DModelBuffer model;
    ASSERT_EQ(model.AddSkybox(1.0, 0.0, 8, pPanorama.get()), 0);
    K3DMaterial *pFirst = model.GetMaterialLibrary()->GetMaterial(L"skybox");
    KGLImageObject *pFirstTexture = model.GetTextureLibrary().GetTexture(L"skybox", true);
    ASSERT_EQ(model.AddSkybox(2.0, 0.0, 8, pPanorama.get()), 0);
    EXPECT_EQ(model.GetMaterialLibrary()->GetMaterial(L"skybox"), pFirst);
    EXPECT_EQ(model.GetTextureLibrary().GetTexture(L"skybox", true), pFirstTexture);
    K3DMaterial *pSecond = model.GetMaterialLibrary()->GetMaterial(L"skybox1");
    ASSERT_NE(pSecond, nullptr);
    EXPECT_NE(model.GetTextureLibrary().GetTexture(L"skybox1", true), nullptr);
    EXPECT_EQ(model.GetMeshRecordAt(0)->m_pMaterial, pFirst);
    EXPECT_EQ(model.GetMeshRecordAt(1)->m_pMaterial, pSecond);
    EXPECT_EQ(model.GetMeshGroupCount(), 2u);
    EXPECT_STREQ(model.GetMeshGroupName(0), L"skybox");
    EXPECT_STREQ(model.GetMeshGroupName(1), L"skybox");
    model.RebuildRenderBuffer();
}

} // namespace
