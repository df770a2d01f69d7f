// Helper of texture_peer_test.sh: runs the texture conversions over seeded
// inputs and writes each input and result for numpy's recomputation.
//
//   texture_peer_dump FOLDER
//
// FOLDER/cases.txt lists one case a line:
//   normal NAME W H SCALE          NAME.in: W x H grey bytes; NAME.out: W x H words
//   height NAME W H DEPTH          NAME.in: W x H pixels of DEPTH/8 bytes; NAME.out: W x H bytes
//   panorama NAME W H FW FH        NAME.f0 .. NAME.f5: FW x FH words; NAME.out: W x H words
//   hemisphere NAME N DEGREES WS HS  NAME.in: WS x HS words; NAME.out: N x 2N words
// SCALE and DEGREES as the hexadecimal of their float and double bits; rows
// are written without padding.  Exit code 0 when everything was written.
#include "threed/model/k3d_texture_conversion.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_multi_image.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

std::string g_folder;
std::FILE *g_pCases = nullptr;
bool g_bFailed = false;

// The image's pixels, rows without padding.
std::vector<uint8_t> Pixels(KGLImageObject &image)
{
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, 1, nullptr);
    std::vector<uint8_t> bytes;
    if (p == nullptr)
    {
        g_bFailed = true;
        return bytes;
    }
    const size_t row = static_cast<size_t>(info.width) * (info.depth / 8);
    for (int32_t y = 0; y < info.height; ++y)
        bytes.insert(bytes.end(), p + y * info.pitchLine, p + y * info.pitchLine + row);
    image.UnlockBuffer(1);
    return bytes;
}

void Write(const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::FILE *pFile = std::fopen((g_folder + "/" + name).c_str(), "wb");
    if (pFile == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), pFile) != bytes.size())
        g_bFailed = true;
    if (pFile != nullptr)
        std::fclose(pFile);
}

// A W x H image of the format and depth, its bytes from the generator.
template <class F> void Fill(KGLSmartImage &image, int32_t w, int32_t h, uint32_t format, uint32_t depth, F byte)
{
    if (image.CreateImage(w, h, format, depth, 0, 1, 0) != 0)
    {
        g_bFailed = true;
        return;
    }
    KGLImageInfo info;
    uint8_t *p = image.LockBuffer(&info, 3, nullptr);
    if (p == nullptr)
    {
        g_bFailed = true;
        return;
    }
    const int32_t size = static_cast<int32_t>(depth / 8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w * size; ++x)
            p[y * info.pitchLine + x] = byte(x / size, y, x % size);
    image.UnlockBuffer(3);
}

template <class T> std::string Bits(T value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    char text[24];
    std::snprintf(text, sizeof text, "%0*llx", static_cast<int>(2 * sizeof(T)), static_cast<unsigned long long>(bits));
    return text;
}

std::mt19937 g_random(0x7E57AB1E);

uint8_t RandomByte()
{
    return static_cast<uint8_t>(g_random() >> 24);
}

void NormalCase(const char *pszName, int32_t w, int32_t h, float scale, bool bSmooth)
{
    KGLSmartImage bump, normal;
    Fill(bump, w, h, 2, 8, [&](int32_t x, int32_t y, int32_t) {
        if (!bSmooth)
            return RandomByte();
        return static_cast<uint8_t>(std::lrint(127.5 + 100.0 * std::sin(x * 0.4) * std::cos(y * 0.3)));
    });
    if (k3dMakeNormalMapFromBump(&normal, &bump, scale) != &normal)
    {
        g_bFailed = true;
        return;
    }
    Write(std::string(pszName) + ".in", Pixels(bump));
    Write(std::string(pszName) + ".out", Pixels(normal));
    std::fprintf(g_pCases, "normal %s %d %d %s\n", pszName, w, h, Bits(scale).c_str());
}

void HeightCase(const char *pszName, int32_t w, int32_t h, uint32_t depth, bool bFromBump)
{
    KGLSmartImage source, height;
    if (bFromBump)
    {
        // A normal map as the builder writes it, of a field that repeats.
        KGLSmartImage bump;
        Fill(bump, w, h, 2, 8, [&](int32_t x, int32_t y, int32_t) {
            const double a = 2 * 3.14159265358979 * x / w, b = 2 * 3.14159265358979 * y / h;
            return static_cast<uint8_t>(std::lrint(127.5 + 60 * std::sin(a) + 50 * std::cos(2 * b + a)));
        });
        k3dMakeNormalMapFromBump(&source, &bump, 1.0f);
    }
    else
    {
        // Random normals, a few lying in the surface (blue 128).
        Fill(source, w, h, 1, depth, [&](int32_t, int32_t, int32_t i) {
            const uint8_t v = RandomByte();
            return i == 0 ? static_cast<uint8_t>(v < 16 ? 128 : 128 + v / 2) : v;
        });
    }
    if (k3dMakeHeightMapFromNormal(&height, &source) != &height)
    {
        g_bFailed = true;
        return;
    }
    Write(std::string(pszName) + ".in", Pixels(source));
    Write(std::string(pszName) + ".out", Pixels(height));
    std::fprintf(g_pCases, "height %s %d %d %u\n", pszName, w, h, bFromBump ? 32u : depth);
}

void PanoramaCase(const char *pszName, int32_t w, int32_t h, int32_t fw, int32_t fh)
{
    KGLMultiImage cube;
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = fw;
    info.height = fh;
    if (cube.CreateBuffer(&info, 0, 6, 0) != 0)
    {
        g_bFailed = true;
        return;
    }
    for (uint32_t i = 0; i < 6; ++i)
    {
        KGLImageBuffer *pFace = cube.GetFrameBuffer(i);
        std::vector<uint8_t> bytes;
        for (int32_t y = 0; y < fh; ++y)
            for (int32_t x = 0; x < fw * 4; ++x)
            {
                pFace->ptrBuffer[y * pFace->pitchLine + x] = RandomByte();
                bytes.push_back(pFace->ptrBuffer[y * pFace->pitchLine + x]);
            }
        Write(std::string(pszName) + ".f" + std::to_string(i), bytes);
    }
    KGLSmartImage panorama;
    if (k3dMakePanoramaFromCubeMap(&panorama, w, h, &cube) != 0)
    {
        g_bFailed = true;
        return;
    }
    Write(std::string(pszName) + ".out", Pixels(panorama));
    std::fprintf(g_pCases, "panorama %s %d %d %d %d\n", pszName, w, h, fw, fh);
}

void HemisphereCase(const char *pszName, int32_t n, double degrees, int32_t ws, int32_t hs)
{
    KGLSmartImage panorama, map;
    Fill(panorama, ws, hs, 0x4000001, 32, [&](int32_t, int32_t, int32_t) { return RandomByte(); });
    if (k3dMakeHemisphereMapFromPanorama(&map, n, degrees, &panorama) != 0)
    {
        g_bFailed = true;
        return;
    }
    Write(std::string(pszName) + ".in", Pixels(panorama));
    Write(std::string(pszName) + ".out", Pixels(map));
    std::fprintf(g_pCases, "hemisphere %s %d %s %d %d\n", pszName, n, Bits(degrees).c_str(), ws, hs);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 1;
    g_folder = argv[1];
    g_pCases = std::fopen((g_folder + "/cases.txt").c_str(), "w");
    if (g_pCases == nullptr)
        return 1;
    NormalCase("normal_random", 33, 17, 1.5f, false);
    NormalCase("normal_smooth", 40, 24, 1.0f, true);
    NormalCase("normal_steep", 9, 7, 40.0f, false);
    NormalCase("normal_column", 1, 12, 2.0f, false);
    HeightCase("height_random32", 31, 19, 32, false);
    HeightCase("height_random24", 16, 9, 24, false);
    HeightCase("height_field", 64, 64, 32, true);
    PanoramaCase("panorama_wide", 64, 32, 8, 8);
    PanoramaCase("panorama_odd", 37, 19, 6, 10);
    HemisphereCase("hemisphere_odd", 17, 0.0, 40, 20);
    HemisphereCase("hemisphere_even", 16, 90.0, 33, 15);
    HemisphereCase("hemisphere_turned", 21, 33.3, 48, 24);
    std::fclose(g_pCases);
    return g_bFailed ? 1 : 0;
}
