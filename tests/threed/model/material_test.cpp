// Materials: the XML form with its failure texts, the slot accessors and
// their index guard, the texture-type tables, the device cache's
// modification protocol and lock, colours without textures, texture regions,
// and the six default materials.
#include "threed/model/k3d_material.h"

#include "material_test_support.h"

#include "base/nsl_heap.h"
#include "base/nsl_win32.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/model/k3d_texture_library.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DMaterialBuffer;
using KovaraGL::K3DSurfaceAttribute;
using KovaraGL::K3DTextureLibrary;
using KovaraGL::KGLImageObject;
using KovaraGL::KGLSmartImage;
using KSystem::KXMLDocument;
using material_test::DebugOutputCapture;

namespace {

// A device copy that counts its updates and deaths; its update can be held
// until the test lets it go.
class CountingBuffer : public K3DMaterialBuffer
{
public:
    // Takes a pointer to the test's counter instead of keeping a count of its own, because the
    // deaths are read after the entry itself is gone.
    CountingBuffer(int32_t nKind, int *pDeaths) : K3DMaterialBuffer(nKind), m_pDeaths(pDeaths) {}
    ~CountingBuffer() override { ++*m_pDeaths; }
    // Records the call, then spins in 1 ms sleeps while m_fHold is set. A test can thus freeze an
    // update halfway and see what other threads can do meanwhile. Without a hold it runs straight
    // through.
    void UpdateFromMaterial(K3DMaterial *pMaterial) override
    {
        m_pUpdated = pMaterial;
        ++m_nUpdates;
        // Raised once the update is under way, so a thread that sees it knows the finder has got
        // as far as this call.
        m_fInUpdate = true;
        while (m_fHold)
            ::Sleep(1);
        m_fInUpdate = false;
        // Cleared last, after the hold. A notice let in during the hold would be wiped out here,
        // and the lock test would then find the flag down at its end.
        m_flagModified = false;
    }

    int *m_pDeaths;
    K3DMaterial *m_pUpdated = nullptr;
    // A plain int is enough, since the lock test reads it after joining the thread that ran the
    // update.
    int m_nUpdates = 0;
    // Atomic because the test thread changes it while the updating thread spins on it; with a
    // plain bool that would be a data race and the loop might not end.
    std::atomic<bool> m_fHold{false};
    std::atomic<bool> m_fInUpdate{false};
};

// Builds a tagged node under pParent and hands it back, so that attributes and further children
// can be chained on it. The node is made by the parent's own CreateNode and is not deleted by the
// tests.
KXMLDocument *Child(KXMLDocument *pParent, const wchar_t *pwszTag)
{
    KXMLDocument *pChild = pParent->CreateNode();
    pChild->SetTag(pwszTag);
    pParent->AddChildNode(pChild);
    return pChild;
}

// A null pwszFlags leaves the attribute out altogether, which is a different input from an
// attribute whose type name is unknown. The reading test uses both.
KXMLDocument *Texture(KXMLDocument *pSide, const wchar_t *pwszID, const wchar_t *pwszFlags)
{
    KXMLDocument *pTexture = Child(pSide, L"texture");
    pTexture->SetAttribute(L"id", pwszID);
    if (pwszFlags != nullptr)
        pTexture->SetAttribute(L"flags", pwszFlags);
    return pTexture;
}

// Makes a null name comparable: building a std::wstring from null is undefined, and the marker
// keeps "no name" apart from an empty name.
std::wstring Text(const wchar_t *pwszText)
{
    return pwszText != nullptr ? std::wstring(pwszText) : std::wstring(L"<null>");
}

} // namespace

TEST(Material, ACacheEntryStartsOutOfDateAndGoesBackToItsHeap)
{
    // Checked while compiling, so a change in the size of the base class stops the build instead
    // of failing a running test.
    static_assert(sizeof(K3DMaterialBuffer) == 24, "six words");
    int nDeaths = 0;
    // Created and deleted on a private default heap, to watch its block.
    NSLHEAP hHeap = nslHeapCreate(0, 0, 0, nullptr);
    ASSERT_NE(nullptr, hHeap);
    // From here until the old heap is put back, new and delete work on hHeap, so anything
    // allocated in between lands there too.
    NSLHEAP hSaved = nslHeapReplaceGlobalHeap(hHeap);
    CountingBuffer *pEntry = new CountingBuffer(0, &nDeaths);
    ASSERT_NE(nullptr, pEntry);
    EXPECT_EQ(nullptr, pEntry->m_pNext);
    EXPECT_EQ(0, pEntry->m_nKind);
    EXPECT_TRUE(pEntry->m_flagModified);
    EXPECT_EQ(0u, pEntry->m_nParam[0]);
    EXPECT_EQ(0u, pEntry->m_nParam[1]);
    // A positive length shows that the block really came from hHeap; without this the -1 after the
    // delete would prove nothing.
    EXPECT_LT(0, nslHeapGetLength(hHeap, pEntry));
    // The block's address, asked about once it is freed (read through a
    // volatile, since only the heap looks at it then).
    const void *volatile pBlock = pEntry;
    delete pEntry;
    EXPECT_EQ(1, nDeaths);
    EXPECT_EQ(-1, nslHeapGetLength(hHeap, pBlock)); // its one block freed

    // In storage of no heap the destructor alone ends it.
    alignas(CountingBuffer) unsigned char storage[sizeof(CountingBuffer)];
    // Placement new on the stack array takes nothing from the heap. The destructor is then called
    // by hand, since delete would pass stack memory to the heap.
    CountingBuffer *pPlaced = new (storage) CountingBuffer(1, &nDeaths);
    EXPECT_EQ(1, pPlaced->m_nKind);
    pPlaced->~CountingBuffer();
    EXPECT_EQ(2, nDeaths);
    EXPECT_EQ(0, nslVerifyHeapChain(hHeap)); // the heap is untouched by it
    // The saved heap goes back before hHeap is destroyed; in the other order the global heap would
    // for a while be one that no longer exists.
    nslHeapReplaceGlobalHeap(hSaved);
    nslHeapDestroy(hHeap);
}

// Builds the element by hand, reads it into a material that already has a device copy, then checks
// slot by slot. The i-th texture element of a side lands in slot i, whether or not its type or id
// is understood.
TEST(Material, ReadsFiveTexturesAndTheBackFace)
{
    // Six images for five slots: the last one shows that reading stops at the fifth texture
    // without failing.
    KGLSmartImage images[6];
    K3DTextureLibrary library;
    const wchar_t *const names[] = {L"t0", L"t1", L"t2", L"t3", L"t4", L"t5"};
    for (int i = 0; i < 6; ++i)
        library.AttachTexture(names[i], &images[i]);
    KGLSmartImage backImage;
    library.AttachTexture(L"back", &backImage);

    KXMLDocument element;
    element.SetTag(L"material");
    KXMLDocument *pFace = Child(&element, L"face");
    Child(pFace, L"attribute")->SetAttribute(L"flags", L"phong_shading");
    // One case for each position: an alias of type 0, a known name, an unknown name, no attribute
    // at all, another known name, and a valid type on the texture that is one too many.
    const wchar_t *const flags[] = {L"main", L"normal", L"no_such_type", nullptr, L"specular", L"height"};
    for (int i = 0; i < 6; ++i)
    {
        KXMLDocument *pTexture = Texture(pFace, names[i], flags[i]);
        // Slot 1 alone gets the two numbers, so slot 0 shows the defaults, 1.0 for "apply" and 0.0
        // for "param1".
        if (i == 1)
        {
            pTexture->SetAttribute(L"apply", L"0.25");
            pTexture->SetAttribute(L"param1", L"3.5");
        }
        // Replaces the id "t2" with one the library does not hold yet; an image is attached under
        // that name further down.
        if (i == 2)
            pTexture->SetAttribute(L"id", L"unresolved");
        // Other elements between the textures are passed over.
        Child(pFace, L"note");
    }
    // The back side has its own attribute and its own slots, counted from 0 again.
    KXMLDocument *pBack = Child(&element, L"back");
    Child(pBack, L"attribute")->SetAttribute(L"diffusion", L"9");
    Texture(pBack, L"back", L"luminous");

    K3DMaterial material;
    int deaths = 0;
    CountingBuffer *pBuffer = new CountingBuffer(1, &deaths);
    material.AttachMaterialBuffer(pBuffer);
    // A new entry starts out modified, so the flag is lowered by hand; otherwise the check after
    // ReadXML would pass even if no notice were sent.
    pBuffer->m_flagModified = false;
    ASSERT_EQ(material.ReadXML(&element, &library), 0);
    EXPECT_TRUE(pBuffer->m_flagModified);
    EXPECT_EQ(material.FaceAttribute().flagsShading, KovaraGL::shadingMethodPhong);
    EXPECT_EQ(material.GetTexture(0), &images[0]);
    EXPECT_EQ(material.GetTextureType(0), 0);
    EXPECT_EQ(material.GetTextureType(1), 2);
    // 0.25 and 3.5 are exact in binary, so the parsed floats can be compared without a tolerance.
    EXPECT_EQ(material.GetTextureApplication(1), 0.25f);
    EXPECT_EQ(material.GetTextureParameter(1), 3.5f);
    EXPECT_EQ(material.GetTextureApplication(0), 1.0f);
    EXPECT_EQ(material.GetTextureParameter(0), 0.0f);
    // An unknown type name reads 0; an id the library cannot resolve keeps
    // its name and no image.
    EXPECT_EQ(material.GetTextureFlags(2), 0u);
    EXPECT_EQ(material.GetTexture(2), nullptr);
    EXPECT_EQ(Text(material.GetTextureName(2)), L"unresolved");
    EXPECT_EQ(material.GetTextureFlags(3), 0u);
    EXPECT_EQ(material.GetTexture(4), &images[4]);
    EXPECT_EQ(material.GetTextureType(4), 7);
    // The sixth texture was dropped, so its image sits in no slot, although the library knows its
    // name.
    EXPECT_EQ(material.FindTextureImage(&images[5]), -1);
    EXPECT_TRUE(material.IsEnabledBackSurfaceAttribute());
    EXPECT_EQ(material.BackAttribute().nDiffusion, 9);
    EXPECT_EQ(material.GetBackTexture(0), &backImage);
    EXPECT_EQ(material.GetBackTextureType(0), 3);

    // ResolveTextures binds a name later, without a notice.
    KGLSmartImage late;
    library.AttachTexture(L"unresolved", &late);
    pBuffer->m_flagModified = false;
    // Since no notice is sent here, a caller that wants device copies to follow the new images has
    // to call NotifyModified itself.
    material.ResolveTextures(&library);
    EXPECT_EQ(material.GetTexture(2), &late);
    EXPECT_FALSE(pBuffer->m_flagModified);
    EXPECT_TRUE(material.HasAllTexturesIn(&library));
    K3DTextureLibrary empty;
    // The same material fails against a library without entries, so the answer depends on the
    // library passed in and not on the slots being filled.
    EXPECT_FALSE(material.HasAllTexturesIn(&empty));
}

// Each row leaves out one required element, and ReadXML returns 1 for all of them; the debug text
// is what tells the cases apart. The third row gets through the whole face before it fails in the
// back.
TEST(Material, MissingElementsFailWithTheirTexts)
{
    struct Case
    {
        bool m_fFace, m_fFaceAttribute, m_fBack;
        const char *m_pszTrace;
    };
    const Case cases[] = {
        {false, false, false, "not found <face> tag at <materials><material>.\n"},
        {true, false, false, "not found <attribute> tag at <materials><material><face>.\n"},
        {true, true, true, "not found <attribute> tag at <materials><material><back>.\n"},
    };
    for (const Case &c : cases)
    {
        KXMLDocument element;
        element.SetTag(L"material");
        if (c.m_fFace)
        {
            KXMLDocument *pFace = Child(&element, L"face");
            if (c.m_fFaceAttribute)
            {
                Child(pFace, L"attribute")->SetAttribute(L"ambient", L"12");
                Texture(pFace, L"kept", L"alpha");
            }
        }
        // The back gets a texture but no attribute element, so the failure comes from the missing
        // attribute and not from an empty back.
        if (c.m_fBack)
            Texture(Child(&element, L"back"), L"ignored", nullptr);
        K3DMaterial material;
        DebugOutputCapture capture;
        // A null library is accepted: in the third row the face texture keeps its name even though
        // nothing can resolve it.
        EXPECT_EQ(material.ReadXML(&element, nullptr), 1);
        EXPECT_EQ(capture.m_text, c.m_pszTrace);
        // What was read before the failure stays.
        EXPECT_EQ(material.FaceAttribute().nAmbient, c.m_fFaceAttribute ? 12 : 0);
        EXPECT_EQ(Text(material.GetTextureName(0)), c.m_fFaceAttribute ? L"kept" : L"");
        // A back element that fails to read does not switch the back side on, not even in the
        // third row where the element exists.
        EXPECT_FALSE(material.IsEnabledBackSurfaceAttribute());
    }
}

// Writes slots 0, 2 and 3 and reads them back. Gaps are not kept, so they return as slots 0, 1 and
// 2, and code that relies on slot numbers cannot expect them to survive the XML form.
TEST(Material, WritesWhatReadsBack)
{
    KGLSmartImage named, sub;
    K3DTextureLibrary library;
    library.AttachTexture(L"library name", &named);
    K3DMaterial material(K3DSurfaceAttribute(0x1004, 0x123456, 0, 0.0f));
    // The library's name wins over the slot's; a type without a name (1)
    // is written without "flags"; an empty slot is skipped.
    material.SetTexture(&named, 0, KovaraGL::textureNormal, 0.5f, 2.0f, L"slot name");
    material.SetTexture(&sub, 2, KovaraGL::textureSub, 1.0f, 0.0f, L"sub");
    // A name without an image is enough for a slot to be written, so unresolved textures are not
    // lost on saving.
    material.SetTexture(nullptr, 3, KovaraGL::textureAlpha, 1.0f, 0.0f, L"only a name");
    KXMLDocument element;
    element.SetTag(L"material");
    ASSERT_EQ(material.WriteXML(&element, &library), 0);
    EXPECT_EQ(element.GetChild(L"back"), nullptr);
    KXMLDocument *pFace = element.GetChild(L"face");
    ASSERT_NE(pFace, nullptr);
    // One attribute plus the textures of slots 0, 2 and 3 make four children; slots 1 and 4 have
    // neither image nor name.
    ASSERT_EQ(pFace->GetChildCount(), 4u);
    EXPECT_EQ(pFace->GetChildAt(0)->GetTag(), L"attribute");
    EXPECT_EQ(pFace->GetChildAt(1)->GetAttrString(L"id"), L"library name");
    EXPECT_EQ(pFace->GetChildAt(1)->GetAttrString(L"flags"), L"normal");
    EXPECT_EQ(pFace->GetChildAt(2)->GetAttrString(L"id"), L"sub");
    EXPECT_EQ(pFace->GetChildAt(2)->GetAttribute(L"flags"), nullptr);
    EXPECT_EQ(pFace->GetChildAt(3)->GetAttrString(L"id"), L"only a name");

    material.EnableBackSurfaceAttribute(true);
    // The slot's name is empty, so the image can be found again after reading only through the
    // library's name for it.
    material.SetBackTexture(&named, 1, KovaraGL::textureLuminous, 1.0f, 0.0f, L"");
    KXMLDocument again;
    again.SetTag(L"material");
    material.WriteXML(&again, &library);
    K3DMaterial back;
    ASSERT_EQ(back.ReadXML(&again, &library), 0);
    EXPECT_EQ(back.FaceAttribute().flagsShading, 0x1004u);
    EXPECT_EQ(back.FaceAttribute().colorBase.rgbMul, 0x123456u);
    EXPECT_EQ(back.GetTexture(0), &named);
    EXPECT_EQ(back.GetTextureType(0), KovaraGL::textureNormal);
    EXPECT_EQ(back.GetTextureApplication(0), 0.5f);
    EXPECT_EQ(back.GetTextureParameter(0), 2.0f);
    // The sub-texture reads back as type 0 (and unresolved).
    EXPECT_EQ(back.GetTextureType(1), 0);
    EXPECT_EQ(Text(back.GetTextureName(1)), L"sub");
    EXPECT_EQ(back.GetTexture(1), nullptr);
    EXPECT_EQ(Text(back.GetTextureName(2)), L"only a name");
    EXPECT_EQ(back.GetTextureType(2), KovaraGL::textureAlpha);
    EXPECT_TRUE(back.IsEnabledBackSurfaceAttribute());
    // Set in back slot 1 and read back in slot 0: the back side closes its gaps in the same way as
    // the face.
    EXPECT_EQ(back.GetBackTexture(0), &named);
    EXPECT_EQ(back.GetBackTextureType(0), KovaraGL::textureLuminous);
}

TEST(Material, AccessorsGuardTheirIndexAndFindSlots)
{
    KGLSmartImage image;
    K3DMaterial material;
    int deaths = 0;
    CountingBuffer *pBuffer = new CountingBuffer(0, &deaths);
    material.AttachMaterialBuffer(pBuffer);
    pBuffer->m_flagModified = false;
    // There are five slots, so 5 is the first index past the end, 6 lies further out and -1 lies
    // before the start. Setters must ignore these, and getters answer null or zero.
    for (int index : {5, 6, -1})
    {
        material.SetTexture(&image, index, 2, 0.5f, 0.5f, L"x");
        material.SetBackTexture(&image, index, 2, 0.5f, 0.5f, L"x");
        material.SetTextureApplication(index, 3.0f);
        material.SetTextureParameter(index, 3.0f);
        material.SetBackTextureApplication(index, 3.0f);
        material.SetBackTextureParameter(index, 3.0f);
        EXPECT_EQ(material.GetTexture(index), nullptr);
        EXPECT_EQ(material.GetBackTexture(index), nullptr);
        EXPECT_EQ(material.GetTextureFlags(index), 0u);
        EXPECT_EQ(material.GetBackTextureType(index), 0);
        // A bad index gives 0.0, while a fresh valid slot gives 1.0, so the two can be told apart.
        EXPECT_EQ(material.GetTextureApplication(index), 0.0f);
        EXPECT_EQ(material.GetBackTextureParameter(index), 0.0f);
        EXPECT_EQ(material.GetTextureName(index), nullptr);
    }
    // The rejected setters must not send a notice either, or device copies would be rebuilt for a
    // change that did not happen.
    EXPECT_FALSE(pBuffer->m_flagModified);
    // Fresh slots: no image, flags 0, application 1, parameter 0.
    EXPECT_EQ(material.FindEmptyTexture(), 0);
    EXPECT_EQ(material.GetTextureApplication(4), 1.0f);
    EXPECT_EQ(material.GetBackTextureApplication(0), 1.0f);

    // A slot of the type without an image is passed over.
    material.SetTexture(nullptr, 0, KovaraGL::textureNormal, 1.0f, 0.0f, L"");
    material.SetTexture(&image, 3, KovaraGL::textureNormal, 1.0f, 0.0f, L"");
    EXPECT_EQ(material.FindTextureTypeOf(KovaraGL::textureNormal), 3);
    EXPECT_EQ(material.FindTextureTypeOf(KovaraGL::textureMain), -1);
    EXPECT_EQ(material.FindTextureImage(&image), 3);
    // Slot 0 has been given a type but still counts as empty, because it has no image.
    EXPECT_EQ(material.FindEmptyTexture(), 0);
    // Face and back slots are searched separately: the normal texture in face slot 3 is not found
    // here.
    EXPECT_EQ(material.FindBackTextureTypeOf(KovaraGL::textureNormal), -1);
    for (int i = 0; i < 5; ++i)
        material.SetBackTexture(&image, i, 0, 1.0f, 0.0f, L"");
    EXPECT_EQ(material.FindBackEmptyTexture(), -1);
    // With the same image in all five back slots, the lowest index is returned.
    EXPECT_EQ(material.FindBackTextureImage(&image), 0);
}

TEST(Material, TextureTypeTablesBothWays)
{
    struct Case
    {
        int32_t m_nType;
        const wchar_t *m_pwszName;
        uint64_t m_nFlag;
    };
    // The rows for 1 and 9 have neither name nor flag: 1 is a valid type that has no name, and 9
    // lies past the last one.
    const Case cases[] = {
        {0, L"diffusion", KovaraGL::shadingTextureMapping},       {1, nullptr, 0},
        {2, L"normal", KovaraGL::shadingNormalTexture},           {3, L"luminous", KovaraGL::shadingLuminousTexture},
        {4, L"environment", KovaraGL::shadingEnvironmentMapping}, {5, L"alpha", KovaraGL::shadingAlphaTexture},
        {6, L"height", KovaraGL::shadingHeightTexture},           {7, L"specular", KovaraGL::shadingSpecularMapping},
        {8, L"global_ao", KovaraGL::shadingGlobalAOLightmap},     {9, nullptr, 0},
    };
    for (const Case &c : cases)
    {
        EXPECT_EQ(Text(K3DMaterial::GetTextureTypeName(c.m_nType)), Text(c.m_pwszName)) << c.m_nType;
        EXPECT_EQ(K3DMaterial::ShadingFlagOfTextureType(c.m_nType), c.m_nFlag) << c.m_nType;
        if (c.m_pwszName != nullptr)
        {
            EXPECT_EQ(K3DMaterial::GetTextureTypeByName(c.m_pwszName), c.m_nType);
        }
        // Type 0 is left out because its flag is the one mixed in below. The mix shows that the
        // more specific flag beats plain texture mapping, so for type 2 the result is 2 and not 0.
        if (c.m_nType >= 2 && c.m_nFlag != 0)
        {
            EXPECT_EQ(K3DMaterial::TextureTypeOfShadingFlags(c.m_nFlag | KovaraGL::shadingTextureMapping), c.m_nType);
        }
    }
    EXPECT_EQ(K3DMaterial::GetTextureTypeByName(L"main"), 0);
    // Names are matched by case: "Normal" falls back to 0 instead of giving 2. As 0 also stands
    // for "diffusion", a caller cannot tell an unknown name from that type.
    EXPECT_EQ(K3DMaterial::GetTextureTypeByName(L"Normal"), 0);
    EXPECT_EQ(K3DMaterial::GetTextureTypeByName(L"unknown"), 0);
    // The first flag in the test order wins.
    EXPECT_EQ(
        K3DMaterial::TextureTypeOfShadingFlags(KovaraGL::shadingSpecularMapping | KovaraGL::shadingLuminousTexture), 3);
    EXPECT_EQ(K3DMaterial::TextureTypeOfShadingFlags(KovaraGL::shadingTextureMapping), 0);
}

// Runs every entry on a fresh material with two device copies whose flags were lowered first. The
// first table must raise both flags, the second must leave both down.
TEST(Material, EverySetterButSubTextureZMarksTheDeviceCopies)
{
    KGLSmartImage image;
    const K3DSurfaceAttribute attribute;
    const std::vector<std::pair<const char *, std::function<void(K3DMaterial &)>>> setters = {
        {"SetSurfaceAttribute", [&](K3DMaterial &m) { m.SetSurfaceAttribute(attribute); }},
        {"SetBackSurfaceAttribute", [&](K3DMaterial &m) { m.SetBackSurfaceAttribute(attribute); }},
        {"EnableBackSurfaceAttribute", [](K3DMaterial &m) { m.EnableBackSurfaceAttribute(true); }},
        {"SetTexture", [&](K3DMaterial &m) { m.SetTexture(&image, 0, 0, 1.0f, 0.0f, L"t"); }},
        {"SetBackTexture", [&](K3DMaterial &m) { m.SetBackTexture(&image, 4, 0, 1.0f, 0.0f, L"t"); }},
        {"SetTextureApplication", [](K3DMaterial &m) { m.SetTextureApplication(1, 0.5f); }},
        {"SetTextureParameter", [](K3DMaterial &m) { m.SetTextureParameter(1, 0.5f); }},
        {"SetBackTextureApplication", [](K3DMaterial &m) { m.SetBackTextureApplication(1, 0.5f); }},
        {"SetBackTextureParameter", [](K3DMaterial &m) { m.SetBackTextureParameter(1, 0.5f); }},
        {"NotifyModified", [](K3DMaterial &m) { m.NotifyModified(); }},
    };
    // These change the material without telling the cache. After an assignment the device copies
    // still count as up to date, so the caller must send the notice if they are to follow.
    const std::vector<std::pair<const char *, std::function<void(K3DMaterial &)>>> silent = {
        {"SetSubTextureZ", [](K3DMaterial &m) { m.SetSubTextureZ(12.5); }},
        {"assignment", [](K3DMaterial &m) { m = K3DMaterial(K3DSurfaceAttribute(2, 0, 0, 0.0f)); }},
        {"ResolveTextures",
         [](K3DMaterial &m) {
             K3DTextureLibrary library;
             m.ResolveTextures(&library);
         }},
    };
    int deaths = 0;
    // fMarks both picks the table and serves as the expected flag value for its entries.
    for (bool fMarks : {true, false})
        for (const auto &setter : fMarks ? setters : silent)
        {
            K3DMaterial material;
            CountingBuffer *pFirst = new CountingBuffer(2, &deaths);
            // A second entry shows that the notice goes through the whole cache and does not stop
            // at the first one.
            CountingBuffer *pSecond = new CountingBuffer(1, &deaths);
            material.AttachMaterialBuffer(pFirst);
            material.AttachMaterialBuffer(pSecond);
            pFirst->m_flagModified = pSecond->m_flagModified = false;
            setter.second(material);
            EXPECT_EQ(pFirst->m_flagModified, fMarks) << setter.first;
            EXPECT_EQ(pSecond->m_flagModified, fMarks) << setter.first;
        }
    // Each material deleted both of its entries.
    EXPECT_EQ(deaths, 2 * (int)(setters.size() + silent.size()));

    K3DMaterial material;
    material.SetSubTextureZ(12.5);
    EXPECT_EQ(material.GetSubTextureZ(), 12.5);
    EXPECT_EQ(K3DMaterial().GetSubTextureZ(), 1024.0);
}

// Freezes an update on one thread and sends a notice from another, to show that both take the same
// lock. The order of steps matters: hold, start the finder, wait until it is inside, start the
// notifier, release, join.
TEST(Material, FindMaterialBufferUpdatesUnderTheLock)
{
    int deaths = 0;
    {
        K3DMaterial material;
        EXPECT_EQ(material.FindMaterialBuffer(nullptr), nullptr);
        CountingBuffer *pKindOne = new CountingBuffer(1, &deaths);
        CountingBuffer *pOther = new CountingBuffer(3, &deaths);
        material.AttachMaterialBuffer(pKindOne);
        material.AttachMaterialBuffer(pOther);
        EXPECT_TRUE(pKindOne->m_flagModified);
        EXPECT_EQ(pKindOne->m_nParam[0], 0u);
        EXPECT_EQ(pKindOne->m_nParam[1], 0u);

        // Set before the finder starts, otherwise the update could be over before the test gets to
        // look at it.
        pKindOne->m_fHold = true;
        K3DMaterialBuffer *pFound = nullptr;
        std::thread finder([&] { pFound = material.FindMaterialBuffer(&material); });
        // The notifier may start only once the finder is inside the update; started earlier, it
        // could take the lock first and finish, and the check below would fail.
        while (!pKindOne->m_fInUpdate)
            ::Sleep(1);
        // A notice from another thread waits for the update to finish.
        std::atomic<bool> fNotified{false};
        std::thread notifier([&] {
            material.NotifyModified();
            fNotified = true;
        });
        ::Sleep(100);
        // After 100 ms the notifier has still not returned. The flag is set after NotifyModified,
        // so it stays false for as long as that call is blocked.
        EXPECT_FALSE(fNotified);
        pKindOne->m_fHold = false;
        finder.join();
        notifier.join();
        EXPECT_TRUE(fNotified);
        EXPECT_EQ(pFound, pKindOne);
        EXPECT_EQ(pKindOne->m_pUpdated, &material);
        EXPECT_EQ(pKindOne->m_nUpdates, 1);
        // The entry of kind 3 is passed over by the search and is not updated along the way.
        EXPECT_EQ(pOther->m_nUpdates, 0);
        // The notice came after the update cleared the flag.
        EXPECT_TRUE(pKindOne->m_flagModified);

        material.ClearMaterialBuffers();
        EXPECT_EQ(deaths, 2);
        EXPECT_EQ(material.FindMaterialBuffer(nullptr), nullptr);
        // The cache can be used again after clearing. This entry dies with the material at the
        // closing brace, which makes the third death.
        material.AttachMaterialBuffer(new CountingBuffer(1, &deaths));
    }
    EXPECT_EQ(deaths, 3);
}

// A material deletes its cache entries, so sharing them between copies would delete them twice. A
// copy therefore starts with an empty cache, and an assigned material keeps its own entry.
TEST(Material, CopiesTakeTheFieldsButNotTheCache)
{
    KGLSmartImage image;
    K3DMaterial original(K3DSurfaceAttribute(0x8, 1, 2, 0.5f));
    original.SetTexture(&image, 1, 7, 0.25f, 0.75f, L"spec");
    original.SetBackTexture(&image, 2, 2, 0.5f, 0.5f, L"n");
    original.EnableBackSurfaceAttribute(true);
    original.SetSubTextureZ(5.0);
    int deaths = 0;
    original.AttachMaterialBuffer(new CountingBuffer(1, &deaths));
    K3DMaterial copy(original);
    EXPECT_EQ(copy.FindMaterialBuffer(nullptr), nullptr);
    EXPECT_EQ(copy.FaceAttribute().flagsShading, 0x8u);
    EXPECT_EQ(copy.GetTexture(1), &image);
    EXPECT_EQ(copy.GetTextureFlags(1), 7u);
    EXPECT_EQ(copy.GetTextureParameter(1), 0.75f);
    EXPECT_EQ(Text(copy.GetTextureName(1)), L"spec");
    EXPECT_EQ(copy.GetBackTexture(2), &image);
    EXPECT_TRUE(copy.IsEnabledBackSurfaceAttribute());
    EXPECT_EQ(copy.GetSubTextureZ(), 5.0);

    K3DMaterial assigned;
    CountingBuffer *pKept = new CountingBuffer(1, &deaths);
    assigned.AttachMaterialBuffer(pKept);
    assigned = original;
    EXPECT_EQ(assigned.GetTexture(1), &image);
    EXPECT_EQ(assigned.FindMaterialBuffer(nullptr), pKept);
}

TEST(Material, ColourWithoutATextureComesFromTheShade)
{
    uint32_t color = 0;
    EXPECT_TRUE(K3DMaterial().GetColorAt(3.0, 4.0, &color));
    EXPECT_EQ(color, 0xFF000000u);
    K3DSurfaceAttribute attribute;
    attribute.colorShade.rgbMul = 0xAA030609; // mean of the low bytes 6
    attribute.colorShade.rgbAdd = 0x77123456;
    K3DMaterial material(attribute);
    // A texture of another type does not count.
    KGLSmartImage image;
    material.SetTexture(&image, 0, KovaraGL::textureNormal, 1.0f, 0.0f, L"");
    EXPECT_TRUE(material.GetColorAt(0.0, 0.0, &color));
    // The top byte is 0xFF - 6 = 0xF9 and the rest are the low three bytes of rgbAdd, 0x123456.
    // The top bytes 0xAA and 0x77 of the two words have no effect.
    EXPECT_EQ(color, 0xF9123456u);
    // A value that is not 0, so the check shows that 0 was written: a missing luminous texture
    // counts as black and still returns true.
    color = 5;
    EXPECT_TRUE(material.GetLuminousColorAt(0.0, 0.0, &color));
    EXPECT_EQ(color, 0u);
}

TEST(Material, FaceTextureRegionOfAView)
{
    KGLSmartImage face, back;
    material_test::FillSeeded(face, 64, 32, 1);
    material_test::FillSeeded(back, 16, 16, 2);
    K3DMaterial material;
    material.SetTexture(&face, 2, 0, 1.0f, 0.0f, L"");
    material.SetBackTexture(&back, 0, 0, 1.0f, 0.0f, L"");

    // Position (8, 4), size 16 by 8. The four numbers differ, so a swapped pair would show up in
    // the checks below.
    KovaraGL::KGLImageRect part(8, 4, 16, 8);
    KGLImageObject *pView = face.NewReference(&part, -1, 0);
    ASSERT_NE(pView, nullptr);
    KovaraGL::KGLImageRect area;
    KovaraGL::KGLSize size;
    EXPECT_TRUE(material.GetFaceTextureRegion(&area, &size, pView, -1));
    EXPECT_EQ(area.x, 8);
    EXPECT_EQ(area.y, 4);
    EXPECT_EQ(area.w, 16);
    EXPECT_EQ(area.h, 8);
    // The size is that of the whole 64 by 32 image behind the view, not that of the view; a caller
    // needs it to relate the area to the full texture.
    EXPECT_EQ(size.w, 64);
    EXPECT_EQ(size.h, 32);
    delete pView;

    // The slot's own image answers itself.
    EXPECT_TRUE(material.GetFaceTextureRegion(&area, &size, &face, 0));
    EXPECT_EQ(area.x, 0);
    EXPECT_EQ(area.w, 64);

    KovaraGL::KGLImageRect backPart(2, 2, 4, 4);
    KGLImageObject *pBackView = back.NewReference(&backPart, -1, 0);
    ASSERT_NE(pBackView, nullptr);
    // Marker values: a failed call leaves the size alone but has already filled in the area, so
    // callers must look at the result before using either.
    size = KovaraGL::KGLSize(-7, -7);
    EXPECT_FALSE(material.GetFaceTextureRegion(&area, &size, pBackView, -1));
    EXPECT_EQ(area.x, 2);
    EXPECT_EQ(size.w, -7);
    delete pBackView;
    EXPECT_FALSE(material.GetFaceTextureRegion(&area, &size, nullptr, 0));
}

TEST(Material, DefaultMaterialsHaveTheirWords)
{
    struct Row
    {
        uint32_t m_nFlags, m_nMul, m_nAdd;
    };
    // Two groups of three that differ in the shading flags; within each group the multiply and add
    // words run through the same three pairs.
    const Row rows[] = {
        {0x10002, 0, 0xFFFFFF}, {0x10002, 0, 0}, {0x10002, 0xFFFFFF, 0},
        {0x2, 0, 0xFFFFFF},     {0x2, 0, 0},     {0x2, 0xFFFFFF, 0},
    };
    for (int i = 0; i < 6; ++i)
    {
        // Starts from a default attribute and sets the known fields, so any other word in which a
        // default material differs from the default makes the comparison fail.
        K3DSurfaceAttribute expected;
        expected.flagsShading = rows[i].m_nFlags;
        expected.colorBase = Color3D(rows[i].m_nMul, rows[i].m_nAdd);
        expected.nDiffusion = 0x100;
        K3DSurfaceAttribute actual;
        KovaraGL::g_defaultMaterials[i].GetSurfaceAttribute(&actual);
        // Compares just the attribute's words, four bytes each, so anything in the structure
        // beyond them does not count.
        EXPECT_EQ(std::memcmp(&actual, &expected, KovaraGL::SurfaceAttributeWords * 4), 0) << i;
        EXPECT_FALSE(KovaraGL::g_defaultMaterials[i].IsEnabledBackSurfaceAttribute());
        EXPECT_EQ(KovaraGL::g_defaultMaterials[i].FindEmptyTexture(), 0);
    }
    // The reference accessor must show the same attribute that GetSurfaceAttribute filled in
    // above.
    EXPECT_EQ(KovaraGL::g_defaultMaterials[0].FaceAttribute().flagsShading, 0x10002u);
}
