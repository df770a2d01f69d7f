// Helper of environment_peer_test.sh: writes seeded texture-atlas merges
// and panorama samples for environment_peer.py to recompute with numpy.
//
//   environment_peer_dump ATLASES SAMPLES
//
// ATLASES: per case "case N" then per material "material J W H COLOR_MUL
// COLOR_ADD" (W = 0 for a material without texture), "texels ..." (its
// W x H texels row by row, hexadecimal ARGB words), "before ..." and
// "after ..." (its mesh's texture coordinates before and after the merge,
// the hexadecimal bits of each float), and at the end "atlas W H" and
// "pixels ..." (the diffusion atlas row by row).
// SAMPLES: per panorama "panorama W H" and "pixels ...", then lines
// "sample X Y Z C": the direction (hexadecimal bits of each double) and
// the engine's sample.
//
// Exit code 0 when both files were written, else 1.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/anim/k3d_model_buffer.h"
#include "threed/model/k3d_material.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace KovaraGL;

uint32_t Bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

unsigned long long Bits(double d)
{
    unsigned long long u;
    std::memcpy(&u, &d, 8);
    return u;
}

void WritePixels(std::FILE *pOut, KGLImageObject *pImage, int32_t w, int32_t h)
{
    std::fprintf(pOut, "pixels");
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            uint32_t value = 0;
            pImage->GetPixel(&value, (uint32_t)x, (uint32_t)y);
            std::fprintf(pOut, " %08x", value);
        }
    std::fprintf(pOut, "\n");
}

void WriteUV(std::FILE *pOut, const char *pszTag, const K3DModelBuffer::MeshRecord &record)
{
    std::fprintf(pOut, "%s", pszTag);
    for (uint32_t i = 0; i < record.m_uvMap.GetLength(); ++i)
        std::fprintf(pOut, " %08x %08x", Bits(record.m_uvMap[i].x), Bits(record.m_uvMap[i].y));
    std::fprintf(pOut, "\n");
}

// A seeded merge: three to five materials, most with a texture of its own
// size, each with one mesh of random coordinates (some beyond the texture,
// some negative, fractional ones among them).
bool WriteAtlasCase(std::FILE *pOut, uint32_t seed)
{
    std::mt19937 random(seed);
    K3DModelBuffer model;
    const uint32_t nMaterials = 3 + random() % 3;
    std::vector<K3DMaterial *> materials;
    std::vector<std::vector<uint32_t>> texels(nMaterials);
    std::vector<int32_t> sides(nMaterials);
    std::fprintf(pOut, "case %u\n", seed);
    for (uint32_t j = 0; j < nMaterials; ++j)
    {
        K3DMaterial *pMaterial = new K3DMaterial;
        const std::wstring name = L"m" + std::to_wstring(j);
        model.GetMaterialLibrary()->SetMaterial(name.c_str(), pMaterial);
        materials.push_back(pMaterial);
        K3DSurfaceAttribute attribute = pMaterial->FaceAttribute();
        attribute.colorBase = Color3D(random() & 0xFFFFFF, random() & 0xFFFFFF);
        pMaterial->SetSurfaceAttribute(attribute);
        const bool fTextured = j == 0 || random() % 4 != 0;
        const int32_t w = fTextured ? 4 + (int32_t)(random() % 29) : 0;
        const int32_t h = fTextured ? 4 + (int32_t)(random() % 29) : 0;
        std::fprintf(pOut, "material %u %d %d %08x %08x\n", j, w, h, attribute.colorBase.rgbMul,
                     attribute.colorBase.rgbAdd);
        std::fprintf(pOut, "texels");
        if (fTextured)
        {
            KGLImage *pImage = new KGLImage;
            if (pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0) != 0)
                return false;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                {
                    const uint32_t c = (uint32_t)random();
                    pImage->SetPixel((uint32_t)x, (uint32_t)y, &c);
                    std::fprintf(pOut, " %08x", c);
                }
            const std::wstring textureName = L"t" + std::to_wstring(j);
            model.GetTextureLibrary().SetTexture(textureName.c_str(), pImage);
            pMaterial->SetTexture(pImage, 0, textureDiffusion, 1.0f, 0.0f, textureName.c_str());
        }
        std::fprintf(pOut, "\n");
        std::uniform_real_distribution<float> coordinate(-40.0f, 80.0f);
        K3DFloatVector4 positions[4];
        K2DFloatVector uv[4];
        for (int k = 0; k < 4; ++k)
        {
            positions[k] = K3DFloatVector4(k & 1, k >> 1, j, 1);
            uv[k] = K2DFloatVector(coordinate(random), coordinate(random));
        }
        const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
        if (model.AddIndexedTriangleList(pMaterial, 0, 2, 4, positions, nullptr, uv, nullptr, indices) != 0)
            return false;
    }
    std::vector<std::vector<K2DFloatVector>> uvBefore(nMaterials);
    for (uint32_t j = 0; j < nMaterials; ++j)
    {
        const K3DModelBuffer::MeshRecord &record = *model.GetMeshRecordAt(j);
        uvBefore[j].assign(&record.m_uvMap[0], &record.m_uvMap[0] + record.m_uvMap.GetLength());
    }
    if (model.MergeMaterialsIntoAtlas(materials.data(), nMaterials, L"peer_", nullptr) != 0)
        return false;
    for (uint32_t j = 0; j < nMaterials; ++j)
    {
        std::fprintf(pOut, "before %u", j);
        for (const K2DFloatVector &uv : uvBefore[j])
            std::fprintf(pOut, " %08x %08x", Bits(uv.x), Bits(uv.y));
        std::fprintf(pOut, "\n");
        char tag[32];
        std::snprintf(tag, sizeof tag, "after %u", j);
        WriteUV(pOut, tag, *model.GetMeshRecordAt(j));
    }
    KGLImageObject *pAtlas = materials[0]->GetTexture(0);
    if (pAtlas == nullptr)
        return false;
    const KGLSize size = pAtlas->GetImageSize();
    std::fprintf(pOut, "atlas %d %d\n", size.w, size.h);
    WritePixels(pOut, pAtlas, size.w, size.h);
    return true;
}

// A seeded panorama and directions: random ones, the poles, the horizon's
// seam and directions close to the pole.
bool WriteSamples(std::FILE *pOut, uint32_t seed)
{
    std::mt19937 random(seed);
    const int32_t w = 3 + (int32_t)(random() % 40);
    const int32_t h = 2 + (int32_t)(random() % 20);
    KGLImage panorama;
    if (panorama.CreateImage(w, h, formatARGB, 32, 0, 1, 0) != 0)
        return false;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            const uint32_t c = (uint32_t)random();
            panorama.SetPixel((uint32_t)x, (uint32_t)y, &c);
        }
    std::fprintf(pOut, "panorama %d %d\n", w, h);
    WritePixels(pOut, &panorama, w, h);
    std::normal_distribution<double> gauss;
    std::vector<double> directions = {0, -1, 0, 0, 1, 0, 1, 0, 0, 1, 0, -1e-9, 1, 0, 1e-9, 1e-9, 1, 1e-9};
    for (int i = 0; i < 300; ++i)
    {
        const double x = gauss(random), y = gauss(random), z = gauss(random);
        const double length = std::sqrt(x * x + y * y + z * z);
        if (length < 1e-6)
            continue;
        directions.insert(directions.end(), {x / length, y / length, z / length});
    }
    for (size_t i = 0; i + 2 < directions.size(); i += 3)
    {
        const uint32_t c =
            K3DModelBuffer::SamplePanorama(&panorama, directions[i], directions[i + 1], directions[i + 2]);
        std::fprintf(pOut, "sample %016llx %016llx %016llx %08x\n", Bits(directions[i]), Bits(directions[i + 1]),
                     Bits(directions[i + 2]), c);
    }
    return true;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: environment_peer_dump ATLASES SAMPLES\n");
        return 2;
    }
    std::FILE *pAtlases = _wfopen(argv[1], L"w");
    std::FILE *pSamples = _wfopen(argv[2], L"w");
    bool fOk = pAtlases != nullptr && pSamples != nullptr;
    for (uint32_t seed = 1; fOk && seed <= 12; ++seed)
        fOk = WriteAtlasCase(pAtlases, seed) && WriteSamples(pSamples, seed);
    if (pAtlases != nullptr)
        std::fclose(pAtlases);
    if (pSamples != nullptr)
        std::fclose(pSamples);
    return fOk ? 0 : 1;
}
