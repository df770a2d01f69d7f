// The material natives over a real VM: the surface attributes as 128-byte
// blocks against the defaults' table, the texture slots and what the
// natives store in them, the device copies' modified mark, and slots that
// let go of an image object deleted while it is set.
#include <gtest/gtest.h>

#include "base/nsl_little_endian.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_material_object.h"
#include "common/qvxxs/nxs_buffer.h"
#include "native_test_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace NXSKovara2;
using KovaraGL::K3DMaterial;
using qvxxs_natives_test::NativeMachine;
using qvxxs_natives_test::Ref;

namespace {

// A device copy that only keeps its modified mark.
class ProbeBuffer : public KovaraGL::K3DMaterialBuffer
{
public:
    // Reads nothing from the material and just drops the mark, so a test that finds the mark up
    // after a call knows the material raised it.
    void UpdateFromMaterial(K3DMaterial *) override { m_flagModified = false; }
};

// The copy through memcpy gives the float's exact bit pattern without breaking the aliasing rules:
// 1.0f becomes 0x3F800000 and 0.5f becomes 0x3F000000.
uint32_t Bits(float f)
{
    uint32_t n;
    memcpy(&n, &f, 4);
    return n;
}

// Native arguments are passed here as 64-bit slots, so a double travels as its bits: 0.5 becomes
// 0x3FE0000000000000. A plain conversion to uint64_t would cut it to 0.
uint64_t Double(double f)
{
    uint64_t n;
    memcpy(&n, &f, 8);
    return n;
}

// Bundles borrowed pointers and frees nothing itself. Once a test removes the material from the
// VM, pMaterial must not be used any more.
struct Material
{
    MaterialObject *pMaterial;
    // The VM address of the material, with its object handle in the upper 32 bits. A test that
    // needs the bare handle shifts right by 32.
    uint64_t nAddress;
    ProbeBuffer *pProbe;
};

Material NewMaterial(NativeMachine &m)
{
    MaterialObject *pMaterial = static_cast<MaterialObject *>(nxs_new_object_KovaraGL_Material(m.Context(), 0));
    const uint64_t nAddress = Ref(RegisterNewObject(m.Context(), pMaterial, 0).nHandle);
    ProbeBuffer *pProbe = new ProbeBuffer();
    // The mark is cleared before attaching, so the buffer starts from a known state.
    pProbe->m_flagModified = false;
    pMaterial->AttachMaterialBuffer(pProbe);
    return {pMaterial, nAddress, pProbe};
}

// Registers a 4 by 4 image and returns its bare handle. Callers wrap it in Ref to pass it to a
// native and use it unwrapped for RemoveObject.
uint32_t NewImage(NativeMachine &m)
{
    NXSImageObject *pImage = new NXSImageObject();
    const KovaraGL::KGLImageInfo info = qvxxs_natives_test::ArgbInfo(4, 4);
    // EXPECT is used because the ASSERT macros need a function returning void.
    EXPECT_EQ(pImage->CreateRecordedBuffer(&info, 0, 1, 0), 0);
    return RegisterNewObject(m.Context(), pImage, 0).nHandle;
}

// A 128-byte block, every byte 0xAB.
uint64_t Block(NativeMachine &m)
{
    const uint64_t nBlock = m.Allocate(128);
    // The fill shows which bytes a native wrote: four untouched bytes read back as 0xABABABAB in
    // either byte order.
    memset(m.At(nBlock, 128), 0xAB, 128);
    return nBlock;
}

} // namespace

// The table covers 31 words at offsets 0 to 120, which makes 124 bytes. The last word of the
// 128-byte block belongs to no field, and the getters must leave it alone.
TEST(MaterialNatives, SurfaceAttributesCrossAs128ByteBlocks)
{
    NativeMachine m;
    const Material mat = NewMaterial(m);
    // The defaults, word by word.
    const struct
    {
        uint32_t nOffset;
        uint32_t nValue;
    } defaults[] = {
        {0, 0},           {4, 0},           {8, 0xFFFFFF},    {12, 0},           {16, 0},           {20, 0},
        {24, 0},          {28, 0},          {32, 0},          {36, 0},           {40, 0},           {44, 0},
        {48, 256},        {52, 0},          {56, Bits(0.0f)}, {60, 0},           {64, 0},           {68, Bits(0.0f)},
        {72, Bits(0.5f)}, {76, Bits(0.5f)}, {80, 0xFFFFFF},   {84, 0},           {88, Bits(1.0f)},  {92, Bits(0.0f)},
        {96, Bits(0.0f)}, {100, 0xFFFFFF},  {104, 0},         {108, Bits(0.0f)}, {112, Bits(0.1f)}, {116, 0xFFFFFF},
        {120, 0},
    };
    // Front and back attributes start from the same defaults, so one table serves both getters.
    for (auto pfnGet : {&nxs_nakedcall_KovaraGL_Material_GetSurfaceAttribute,
                        &nxs_nakedcall_KovaraGL_Material_GetBackSurfaceAttribute})
    {
        const uint64_t nBlock = Block(m);
        ASSERT_EQ(m.Call(pfnGet, {mat.nAddress, nBlock}), nullptr);
        // The getter answers through the block alone, so the result still holds the sentinel.
        EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
        const uint8_t *p = m.At(nBlock, 128);
        for (const auto &field : defaults)
            EXPECT_EQ(nsl::GetU32(p + field.nOffset), field.nValue) << "offset " << field.nOffset;
        EXPECT_EQ(nsl::GetU32(p + 124), 0xABABABABu);
    }
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_IsEnabledBackSurfaceAttribute, {mat.nAddress}), nullptr);
    EXPECT_EQ(m.Result(), 0u);

    // Set then get: the same 124 bytes, the tail of each block untouched,
    // the device copies out of date.
    const struct
    {
        NXSKovara2Processor::NativeFunction pfnSet;
        NXSKovara2Processor::NativeFunction pfnGet;
    } pairs[] = {
        {&nxs_nakedcall_KovaraGL_Material_SetSurfaceAttribute, &nxs_nakedcall_KovaraGL_Material_GetSurfaceAttribute},
        {&nxs_nakedcall_KovaraGL_Material_SetBackSurfaceAttribute,
         &nxs_nakedcall_KovaraGL_Material_GetBackSurfaceAttribute},
    };
    for (const auto &pair : pairs)
    {
        const uint64_t nIn = Block(m);
        // This pointer is read again after the second block has been allocated, so the comparison
        // relies on it staying valid across that allocation.
        uint8_t *pIn = m.At(nIn, 128);
        for (uint32_t i = 0; i < 124; ++i)
            pIn[i] = static_cast<uint8_t>(i * 29 + 7);
        // Cleared in each round, so the back setter has to raise the mark itself and cannot pass
        // on what the front setter did.
        mat.pProbe->m_flagModified = false;
        ASSERT_EQ(m.Call(pair.pfnSet, {mat.nAddress, nIn}), nullptr);
        EXPECT_TRUE(mat.pProbe->m_flagModified);
        const uint64_t nOut = Block(m);
        ASSERT_EQ(m.Call(pair.pfnGet, {mat.nAddress, nOut}), nullptr);
        EXPECT_EQ(memcmp(m.At(nOut, 124), pIn, 124), 0);
        EXPECT_EQ(nsl::GetU32(m.At(nOut, 128) + 124), 0xABABABABu);
    }
    mat.pProbe->m_flagModified = false;
    // The argument has a bit set in its upper half alone. A native that looked at the lower 32
    // bits would take it for false.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_EnableBackSurfaceAttribute, {mat.nAddress, 1ull << 40}), nullptr);
    EXPECT_TRUE(mat.pProbe->m_flagModified);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_IsEnabledBackSurfaceAttribute, {mat.nAddress}), nullptr);
    // True comes back with all 64 bits set, not as 1.
    EXPECT_EQ(m.Result(), ~0ull);

    // The sub-texture depth: exactly, and without a notice.
    mat.pProbe->m_flagModified = false;
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_SetSubTextureZ, {mat.nAddress, Double(0.5)}), nullptr);
    EXPECT_EQ(mat.pMaterial->GetSubTextureZ(), 0.5);
    EXPECT_FALSE(mat.pProbe->m_flagModified);
}

// Slots are filled both directly and through the natives, because the getter must tell an image
// with a VM object from one without. The later steps build on the slots the earlier ones leave
// behind.
TEST(MaterialNatives, TextureSlots)
{
    NativeMachine m;
    const Material mat = NewMaterial(m);
    const uint32_t hImage = NewImage(m);
    // Declared after the machine and so destroyed before it. Slots 1 and 4 point at this local and
    // must be emptied before the test ends: slot 1 by the native call with image 0, slot 4 by the
    // last line.
    KovaraGL::KGLMultiImage engineImage;
    mat.pMaterial->SetTexture(&engineImage, 1, 3, 1.0f, 1.0f, L"from a model");
    mat.pMaterial->SetTexture(&engineImage, 4, 3, 1.0f, 1.0f, nullptr);
    // The slots are material, image, index, flags, application and parameter, in that order. Here
    // image slot 0 gets flags 2, application 0.25 and parameter 3.5.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_SetTexture,
                     {mat.nAddress, Ref(hImage), 0, 2, Double(0.25), Double(3.5)}),
              nullptr);
    EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
    const struct
    {
        const char *pszCase;
        // Signed, so that -1 reaches the native as a slot with all 64 bits set.
        int64_t nIndex;
        uint64_t nExpected;
    } reads[] = {
        {"an image object", 0, Ref(hImage)},
        {"an image the engine loaded", 1, 0},
        {"an empty slot", 2, 0},
        {"index 5", 5, 0},
        {"index -1", -1, 0},
    };
    for (const auto &read : reads)
    {
        SCOPED_TRACE(read.pszCase);
        ASSERT_EQ(
            m.Call(&nxs_nakedcall_KovaraGL_Material_GetTexture, {mat.nAddress, static_cast<uint64_t>(read.nIndex)}),
            nullptr);
        // A result of 0 does not prove the slot empty: slot 1 holds an image, but one with no VM
        // object to refer to.
        EXPECT_EQ(m.Result(), read.nExpected);
    }
    // Image 0 empties the slot but stores flags, application and parameter,
    // and the name goes.
    mat.pProbe->m_flagModified = false;
    // Slot 1 held the engine's image with flags 3 and a name, so each value checked below differs
    // from what was there before.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_SetTexture, {mat.nAddress, 0, 1, 7, Double(0.75), Double(2.0)}),
              nullptr);
    EXPECT_TRUE(mat.pProbe->m_flagModified);
    EXPECT_EQ(mat.pMaterial->GetTexture(1), nullptr);
    EXPECT_EQ(mat.pMaterial->GetTextureFlags(1), 7u);
    // The doubles are stored as floats. 0.75 and 2.0 have exact float forms, so plain equality
    // holds.
    EXPECT_EQ(mat.pMaterial->GetTextureApplication(1), 0.75f);
    EXPECT_EQ(mat.pMaterial->GetTextureParameter(1), 2.0f);
    const wchar_t *pwszName = mat.pMaterial->GetTextureName(1);
    EXPECT_TRUE(pwszName == nullptr || pwszName[0] == 0);
    // Indexes outside 0 to 4 change nothing.
    const K3DMaterial before(*mat.pMaterial);
    // The copy taken just above is the reference for the comparison. The mark is cleared once for
    // all four calls below, so a notice from any of them would show.
    mat.pProbe->m_flagModified = false;
    for (int64_t nIndex : {5ll, -1ll})
        for (auto pfnSet :
             {&nxs_nakedcall_KovaraGL_Material_SetTexture, &nxs_nakedcall_KovaraGL_Material_SetBackTexture})
        {
            // Flags 9 match none of the front slots' flags, which are 2, 7 and 3 where the test
            // set them, so a stray write to one of those would be seen.
            ASSERT_EQ(
                m.Call(pfnSet, {mat.nAddress, Ref(hImage), static_cast<uint64_t>(nIndex), 9, Double(9), Double(9)}),
                nullptr);
            EXPECT_EQ(m.Result(), NativeMachine::Sentinel);
        }
    EXPECT_FALSE(mat.pProbe->m_flagModified);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(mat.pMaterial->GetTexture(i), before.GetTexture(i));
        EXPECT_EQ(mat.pMaterial->GetTextureFlags(i), before.GetTextureFlags(i));
        EXPECT_EQ(mat.pMaterial->GetBackTexture(i), before.GetBackTexture(i));
        EXPECT_EQ(mat.pMaterial->GetBackTextureFlags(i), before.GetBackTextureFlags(i));
    }
    // The back slots answer on their own.
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_SetBackTexture,
                     {mat.nAddress, Ref(hImage), 3, 1, Double(1), Double(1)}),
              nullptr);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_GetBackTexture, {mat.nAddress, 3}), nullptr);
    // Front slot 3 was not filled in this test, so a getter that read the front slots by mistake
    // would not find this image.
    EXPECT_EQ(m.Result(), Ref(hImage));
    // Slot 4 still points at engineImage, which is about to go out of scope.
    mat.pMaterial->SetTexture(nullptr, 4, 0, 0, 0, nullptr);
}

// One image sits in a front slot and a back slot, and once sat in a slot that now holds another.
// Deleting it must clear the first two and leave the third alone.
TEST(MaterialNatives, SlotsLetGoOfADeletedImage)
{
    NativeMachine m;
    const Material mat = NewMaterial(m);
    const uint32_t hGone = NewImage(m);
    const uint32_t hKept = NewImage(m);
    const uint32_t hMoved = NewImage(m);
    KovaraGL::KGLImageObject *pKept = mat.pMaterial->GetTexture(0);
    const struct
    {
        NXSKovara2Processor::NativeFunction pfnSet;
        uint32_t hImage;
        int nIndex;
    } sets[] = {
        {&nxs_nakedcall_KovaraGL_Material_SetTexture, hGone, 2},
        {&nxs_nakedcall_KovaraGL_Material_SetBackTexture, hGone, 0},
        {&nxs_nakedcall_KovaraGL_Material_SetTexture, hKept, 0},
        // Slot 4 held the deleted image once, then another one.
        {&nxs_nakedcall_KovaraGL_Material_SetTexture, hGone, 4},
        {&nxs_nakedcall_KovaraGL_Material_SetTexture, hMoved, 4},
    };
    for (const auto &set : sets)
        ASSERT_EQ(m.Call(set.pfnSet,
                         {mat.nAddress, Ref(set.hImage), static_cast<uint64_t>(set.nIndex), 1, Double(1), Double(1)}),
                  nullptr);
    // The pointers are taken before the deletion, so the checks afterwards compare against the
    // images that were really set.
    pKept = mat.pMaterial->GetTexture(0);
    KovaraGL::KGLImageObject *pMoved = mat.pMaterial->GetTexture(4);
    ASSERT_NE(pKept, nullptr);
    mat.pProbe->m_flagModified = false;
    m.VM().RemoveObject(0, hGone, m.Context());
    // These two stop the test on failure, because sampling below would otherwise read through a
    // pointer to a deleted image.
    ASSERT_EQ(mat.pMaterial->GetTexture(2), nullptr);
    ASSERT_EQ(mat.pMaterial->GetBackTexture(0), nullptr);
    EXPECT_TRUE(mat.pProbe->m_flagModified);
    EXPECT_EQ(mat.pMaterial->GetTexture(0), pKept);
    // Having once held the deleted image must not cost slot 4 its present one.
    EXPECT_EQ(mat.pMaterial->GetTexture(4), pMoved);
    // Letting go drops the image but keeps the flags the setter stored.
    EXPECT_EQ(mat.pMaterial->GetTextureFlags(2), 1u);
    // Drawing the material afterwards reads only live images.
    KovaraGL::K3DMaterialSample sample;
    // Nothing is compared here; the call has to get through with slots 2 and back 0 empty.
    mat.pMaterial->SampleTextures(&sample, 1.0, 1.0);
    ASSERT_EQ(m.Call(&nxs_nakedcall_KovaraGL_Material_GetTexture, {mat.nAddress, 2}), nullptr);
    EXPECT_EQ(m.Result(), 0u);
    // A material deleted first leaves its images' servers.
    m.VM().RemoveObject(0, static_cast<uint32_t>(mat.nAddress >> 32), m.Context());
    // The material is gone by now, so deleting an image it used must not reach back into it.
    m.VM().RemoveObject(0, hKept, m.Context());
}

// Each row passes just the slots needed to reach the check it is after. SetTexture gets a lone 0,
// since the this pointer is refused before the others matter.
TEST(MaterialNatives, FailureTexts)
{
    NativeMachine m;
    const Material mat = NewMaterial(m);
    BufferObject *pShort = new BufferObject();
    // 124 bytes would hold all the fields, but the native asks for the whole 128-byte block and
    // must refuse this one.
    ASSERT_EQ(pShort->Allocate(124, 0), 0);
    const uint64_t nShort = Ref(RegisterNewObject(m.Context(), pShort, 0).nHandle);
    const struct
    {
        NXSKovara2Processor::NativeFunction pfnNative;
        std::vector<uint64_t> slots;
        const wchar_t *pwszText;
    } rows[] = {
        {&nxs_nakedcall_KovaraGL_Material_SetTexture, {0}, L"invalid this pointer at Material::SetTexture"},
        {&nxs_nakedcall_KovaraGL_Material_GetTexture,
         {Ref(NewImage(m))},
         L"invalid this pointer at Material::GetTexture"},
        {&nxs_nakedcall_KovaraGL_Material_SetBackSurfaceAttribute,
         {mat.nAddress, 0},
         L"invalid pointer for Material::SetBackSurfaceAttribute"},
        {&nxs_nakedcall_KovaraGL_Material_GetSurfaceAttribute,
         {mat.nAddress, nShort},
         L"invalid pointer for Material::GetSurfaceAttribute"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(m.FailureText(row.pfnNative, row.slots), row.pwszText);
}
