// Shared fixtures of the software renderer tests: 32-bit targets with float
// z-buffers, pixel access, materials and textures.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_surface_attribute.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace swtest {

using namespace KovaraGL;

constexpr uint32_t kFormatARGB = 0x4000001;
constexpr uint32_t kFormatRGB = 0x1;
constexpr uint32_t kFormatZ = 0x2005;

// A target image and its z-buffer.
struct Target
{
    KGLImage image, z;
    int32_t width, height;

    explicit Target(int32_t w = 64, int32_t h = 64) : width(w), height(h)
    {
        EXPECT_EQ(image.CreateImage(w, h, kFormatARGB, 32, 0, 1, 0), 0);
        EXPECT_EQ(z.CreateImage(w, h, kFormatZ, 32, 0, 1, 0), 0);
    }

    static std::vector<uint32_t> Words(KGLImage &img)
    {
        KGLImageInfo info;
        uint8_t *p = img.LockBuffer(&info, 1, nullptr);
        std::vector<uint32_t> out;
        if (p != nullptr)
            for (int32_t y = 0; y < info.height; ++y)
                for (int32_t x = 0; x < info.width; ++x)
                {
                    uint32_t v;
                    std::memcpy(&v, p + size_t(y) * size_t(info.pitchLine) + 4 * size_t(x), 4);
                    out.push_back(v);
                }
        img.UnlockBuffer(1);
        return out;
    }
    std::vector<uint32_t> Pixels() { return Words(image); }
    std::vector<uint32_t> Depths() { return Words(z); }
    uint32_t Pixel(int32_t x, int32_t y) { return Pixels()[size_t(y) * width + x]; }
    float Depth(int32_t x, int32_t y)
    {
        const uint32_t bits = Depths()[size_t(y) * width + x];
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
};

// Writes the words (row-major, width × height) into a 32-bit image.
inline void FillImage(KGLImage &img, int32_t w, int32_t h, uint32_t format, const std::vector<uint32_t> &words)
{
    ASSERT_EQ(img.CreateImage(w, h, format, 32, 0, 1, 0), 0);
    KGLImageInfo info;
    uint8_t *p = img.LockBuffer(&info, 3, nullptr);
    ASSERT_NE(p, nullptr);
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(p + size_t(y) * size_t(info.pitchLine), words.data() + size_t(y) * w, 4 * size_t(w));
    img.UnlockBuffer(2);
}

// An untextured material drawing the addend colour opaque (multiplier 0).
inline std::unique_ptr<K3DMaterial> SolidMaterial(uint32_t rgb, uint64_t flags = 0)
{
    K3DSurfaceAttribute attribute(flags, 0, rgb, 0.0f);
    return std::make_unique<K3DMaterial>(attribute);
}

// A textured material (the texel colour unchanged: multiplier white).
inline std::unique_ptr<K3DMaterial> TexturedMaterial(KGLImageObject *pTexture, uint64_t flags)
{
    K3DSurfaceAttribute attribute(flags | shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
    auto material = std::make_unique<K3DMaterial>(attribute);
    material->SetTexture(pTexture, 0, textureDiffusion, 1.0f, 0.0f, L"");
    return material;
}

// Sets the exported logical processor count for the scope.
class CpuCount
{
public:
    explicit CpuCount(uint32_t n) : m_saved(KSystem::g_cpuLogicalCount) { KSystem::g_cpuLogicalCount = n; }
    ~CpuCount() { KSystem::g_cpuLogicalCount = m_saved; }

private:
    uint32_t m_saved;
};

} // namespace swtest
