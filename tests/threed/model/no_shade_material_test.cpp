// Unshaded image materials: the choice of variant by flags, the fifteen
// materials' words and slots, one set per image until the image releases
// its interfaces, and the second name of the lookup.
#include "threed/model/kgl_image_no_shade_material_interface.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_rect.h"
#include "threed/model/k3d_material.h"

#include <cstring>
#include <gtest/gtest.h>

using KovaraGL::K3DMaterial;
using KovaraGL::KGLImageNoShadeMaterialInterface;
using KovaraGL::KGLImageRect;
using KovaraGL::KGLSmartImage;

namespace {

// A device copy that counts its deaths, which come with its material's.
class CountedBuffer : public KovaraGL::K3DMaterialBuffer
{
public:
    // The counter is borrowed, so it must outlive the material that holds this buffer.
    explicit CountedBuffer(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedBuffer() override { ++*m_pDeaths; }
    // Copies nothing from the material; clearing the modified mark is all an update does here.
    void UpdateFromMaterial(K3DMaterial *) override { m_flagModified = false; }

private:
    int *m_pDeaths;
};

// Gives every material of the image's set a counted device copy.
void CountMaterialDeaths(KovaraGL::KGLImageObject *pImage, int *pDeaths)
{
    // A failed ASSERT leaves this helper alone, and the calling test runs on with its counter
    // still at 0.
    KGLImageNoShadeMaterialInterface *pInterface = KGLImageNoShadeMaterialInterface::GetInterface(pImage);
    ASSERT_NE(pInterface, nullptr);
    // The buffers are not deleted here: they die with their materials, so a released set of
    // fifteen adds exactly 15 to the counter.
    for (uint32_t i = 0; i < KGLImageNoShadeMaterialInterface::MaterialCount; ++i)
        pInterface->GetMaterial(i)->AttachMaterialBuffer(new CountedBuffer(pDeaths));
}

// Gives the image a 32-bit ARGB buffer. The tests need one because an image without a buffer gets
// no material set.
void MakeImage(KGLSmartImage &image, int32_t width = 8, int32_t height = 4)
{
    ASSERT_EQ(image.CreateImage(width, height, KovaraGL::formatARGB, 32, 0, 1, 0), 0);
}

} // namespace

TEST(NoShadeMaterial, FlagsPickTheVariant)
{
    struct Case
    {
        uint32_t m_flags;
        uint32_t m_flagsHigh;
        uint32_t m_index;
    };
    // The index is a group of three plus an offset in it. In falling priority, 0x800 starts the
    // group at 12, bit 3 of the high word 9, 0x20000000 6, 0x400 0, and none of them 3. The offset
    // is 1 for 0x20000, else 2 for 0x40000, else 0. So 0x20040000 gives 6 + 2 = 8.
    const Case cases[] = {
        {0, 0, 3},
        {0x20000, 0, 4},
        {0x40000, 0, 5},
        // no_zbuffer wins over no_write_zbuffer.
        {0x60000, 0, 4},
        {0x400, 0, 0},
        {0x20400, 0, 1},
        {0x40400, 0, 2},
        {0x20000000, 0, 6},
        {0x20000400, 0, 6},
        {0x20040000, 0, 8},
        {0, 8, 9},
        {0x20000400, 8, 9},
        {0x20000, 8, 10},
        // Dithering with no_zbuffer: 13 whatever else is set.
        {0x800 | 0x20000, 0, 13},
        {0xFFFFFFFF, 0xFFFFFFFF, 13},
        {0x800 | 0x40000 | 0x20000400, 8, 14},
        {0x800, 0, 12},
        // Other bits count for nothing; blend_add is bit 3 of the high word.
        {0x1000 | 0x100, 0xF7, 3},
    };
    // The choice is a static function of the two flag words, so it is checked first without an
    // image.
    for (const Case &c : cases)
        EXPECT_EQ(KGLImageNoShadeMaterialInterface::SelectMaterial(c.m_flags, c.m_flagsHigh), c.m_index)
            << std::hex << c.m_flags << " " << c.m_flagsHigh;

    KGLSmartImage image;
    MakeImage(image);
    KGLImageNoShadeMaterialInterface *pInterface = KGLImageNoShadeMaterialInterface::GetInterface(&image);
    ASSERT_NE(pInterface, nullptr);
    for (const Case &c : cases)
    {
        // Comparing pointers shows that the lookup hands out the material of the image's one set
        // and not a copy.
        EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetImageMaterial(&image, nullptr, c.m_flags, c.m_flagsHigh),
                  pInterface->GetMaterial(c.m_index));
        EXPECT_EQ(KovaraGL::k3dGetImageDeviceTexture(&image, nullptr, c.m_flags, c.m_flagsHigh),
                  pInterface->GetMaterial(c.m_index));
    }
    // The three shortcuts name the first group, indices 0 to 2, which the flag 0x400 also selects.
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothMaterial(&image), pInterface->GetMaterial(0));
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothNoZBufferMaterial(&image), pInterface->GetMaterial(1));
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothNoWriteZBufferMaterial(&image), pInterface->GetMaterial(2));
    // One past the last index, 14, answers null.
    EXPECT_EQ(pInterface->GetMaterial(15), nullptr);
}

TEST(NoShadeMaterial, FifteenMaterialsShowTheImageUnlit)
{
    // In index order. Within each three, the second word adds 0x20000 and the third 0x40000.
    // Entries 3 to 5 lack the 0x400 of entries 0 to 2, entries 6 to 8 add 0x20000000 to those, and
    // entries 9 to 11 add bit 3 of the high word.
    const uint64_t expected[15] = {
        0x5001400,
        0x5021400,
        0x5041400,
        0x5001000,
        0x5021000,
        0x5041000,
        0x25001400,
        0x25021400,
        0x25041400,
        0x25001400 | (8ull << 32),
        0x25021400 | (8ull << 32),
        0x25041400 | (8ull << 32),
        0x25001E00,
        0x25021E00,
        0x25041E00,
    };
    KGLSmartImage image;
    MakeImage(image);
    KGLImageNoShadeMaterialInterface *pInterface = KGLImageNoShadeMaterialInterface::GetInterface(&image);
    ASSERT_NE(pInterface, nullptr);
    EXPECT_EQ(pInterface->kind, 3u);
    EXPECT_FALSE(pInterface->IsReleasedOnReformat(nullptr));
    EXPECT_TRUE(pInterface->IsOwnedBy(&image));
    KGLSmartImage other;
    // Ownership goes by the image's identity, so a second image is refused.
    EXPECT_FALSE(pInterface->IsOwnedBy(&other));
    // These calls must accept null arguments and still answer 0.
    EXPECT_EQ(pInterface->InvalidateBuffer(nullptr, 0), 0);
    EXPECT_EQ(pInterface->InvalidateRect(nullptr, nullptr), 0);
    EXPECT_EQ(pInterface->UpdateFromBuffer(nullptr), 0);
    EXPECT_EQ(pInterface->ReadToBuffer(nullptr, nullptr), 0);
    EXPECT_EQ(pInterface->InvalidateDevice(), 0);

    const K3DMaterial plain;
    for (uint32_t i = 0; i < 15; ++i)
    {
        const K3DMaterial *pMaterial = pInterface->GetMaterial(i);
        ASSERT_NE(pMaterial, nullptr);
        EXPECT_EQ(pMaterial->FaceAttribute().flagsShading, expected[i]) << i;
        // Everything else of the face is the default's.
        KovaraGL::K3DSurfaceAttribute face = pMaterial->FaceAttribute();
        // The shading word was checked above. Overwriting it in the copy with the default's leaves
        // the comparison to show differences in the other words alone.
        face.flagsShading = plain.FaceAttribute().flagsShading;
        EXPECT_EQ(std::memcmp(&face, &plain.FaceAttribute(), KovaraGL::SurfaceAttributeWords * 4), 0) << i;
        EXPECT_FALSE(pMaterial->IsEnabledBackSurfaceAttribute());
        // The slot holds the inner image object, whatever image the set was asked for through.
        EXPECT_EQ(pMaterial->GetTexture(0), image.GetImageObject()) << i;
        EXPECT_EQ(pMaterial->GetTextureFlags(0), 0u);
        EXPECT_EQ(pMaterial->GetTextureApplication(0), 1.0f);
        EXPECT_EQ(pMaterial->GetTextureParameter(0), 0.0f);
        EXPECT_EQ(pMaterial->GetTextureName(0)[0], L'\0');
        for (int slot = 1; slot < 5; ++slot)
            EXPECT_EQ(pMaterial->GetTexture(slot), nullptr);
    }
}

TEST(NoShadeMaterial, OneSetPerImageUntilItsInterfacesGo)
{
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetInterface(nullptr), nullptr);
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetImageMaterial(nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothMaterial(nullptr), nullptr);
    EXPECT_EQ(KovaraGL::k3dGetImageDeviceTexture(nullptr, nullptr, 0, 0), nullptr);
    // An image without a buffer keeps no interfaces.
    KGLSmartImage empty;
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetInterface(&empty), nullptr);

    KGLSmartImage image;
    MakeImage(image, 16, 8);
    // Starts with values that differ from the answer, so that all four fields are seen to be
    // overwritten with the full 16 by 8 image.
    KGLImageRect info(1, 2, 3, 4);
    K3DMaterial *pFirst = KGLImageNoShadeMaterialInterface::GetImageMaterial(&image, &info, 0, 0);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(info.x, 0);
    EXPECT_EQ(info.y, 0);
    EXPECT_EQ(info.w, 16);
    EXPECT_EQ(info.h, 8);
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetImageMaterial(&image, nullptr, 0, 0), pFirst);
    KGLImageNoShadeMaterialInterface *pInterface = KGLImageNoShadeMaterialInterface::GetInterface(&image);
    // No flags select index 3, as in the table of the first test.
    EXPECT_EQ(pInterface->GetMaterial(3), pFirst);

    // Releasing the interfaces deletes the set; the next request makes one.
    int deaths = 0;
    CountMaterialDeaths(&image, &deaths);
    // Attaching device copies leaves the set in place; the same interface is still found.
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetInterface(&image), pInterface);
    image.ReleaseAllBufferInterfaces();
    EXPECT_EQ(deaths, 15);
    // From here pInterface points to a deleted object. The new address is not compared with it,
    // since the allocator may hand out the same one again.
    KGLImageNoShadeMaterialInterface *pNew = KGLImageNoShadeMaterialInterface::GetInterface(&image);
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(pNew->GetMaterial(0)->GetTexture(0), &image);
    // The counted copies went with the old materials, so the new ones start without a device copy.
    EXPECT_EQ(pNew->GetMaterial(0)->FindMaterialBuffer(nullptr), nullptr);

    // The image's death takes its set with it.
    deaths = 0;
    {
        KGLSmartImage shortLived;
        MakeImage(shortLived);
        CountMaterialDeaths(&shortLived, &deaths);
    }
    // The inner block has ended, so the destructor of shortLived has run without an explicit
    // release.
    EXPECT_EQ(deaths, 15);
}
