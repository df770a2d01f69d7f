// Material libraries: the XML file both ways and its reader's cases,
// lookups through parent and linked libraries with the loop guard, entries
// and their ownership, links, copies, texture binding and use, and unique
// names.
#include "threed/model/k3d_material_library.h"

#include "material_test_support.h"

#include "common/kovara/ksys_smart_object.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/test_isolation.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_texture_library.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using KovaraGL::K3DMaterial;
using KovaraGL::K3DMaterialLibrary;
using KovaraGL::K3DSurfaceAttribute;
using KovaraGL::K3DTextureLibrary;
using KovaraGL::KGLSmartImage;
using KSystem::KXMLDocument;
using material_test::DebugOutputCapture;

namespace {

// Turns a null name into visible text, because building a std::wstring from a null pointer is
// undefined. A null name and an empty name therefore compare as different, which a plain
// conversion could not show.
std::wstring Text(const wchar_t *pwszText)
{
    return pwszText != nullptr ? std::wstring(pwszText) : std::wstring(L"<null>");
}

// A material that counts its deaths.
class CountedMaterial : public K3DMaterial
{
public:
    // The counter must not be null and must outlive the material, since the destructor increments
    // it unchecked. The tests declare the counter ahead of the libraries that own such materials,
    // so it is destroyed after them.
    explicit CountedMaterial(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedMaterial() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

// A library that counts its deaths in the same way, with the same demands on the counter. It shows
// whether dropping a link also deleted the library behind it.
class CountedLibrary : public K3DMaterialLibrary
{
public:
    explicit CountedLibrary(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedLibrary() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

// Checks two materials slot by slot on both sides. Images are compared by address, so both
// materials must have been bound to the same image objects, while names are compared by their
// text. The material's name and the slot number go into each failure message.
void ExpectSameMaterial(const K3DMaterial &actual, const K3DMaterial &expected, const std::wstring &name)
{
    // The attributes are compared as raw memory, SurfaceAttributeWords words of four bytes each,
    // so a float must come back bit for bit and not merely close.
    EXPECT_EQ(std::memcmp(&actual.FaceAttribute(), &expected.FaceAttribute(), KovaraGL::SurfaceAttributeWords * 4), 0)
        << name;
    EXPECT_EQ(std::memcmp(&actual.BackAttribute(), &expected.BackAttribute(), KovaraGL::SurfaceAttributeWords * 4), 0)
        << name;
    EXPECT_EQ(actual.IsEnabledBackSurfaceAttribute(), expected.IsEnabledBackSurfaceAttribute()) << name;
    for (int i = 0; i < (int)KovaraGL::textureMaxCount; ++i)
    {
        EXPECT_EQ(actual.GetTexture(i), expected.GetTexture(i)) << name << " " << i;
        EXPECT_EQ(Text(actual.GetTextureName(i)), Text(expected.GetTextureName(i))) << name << " " << i;
        EXPECT_EQ(actual.GetTextureFlags(i), expected.GetTextureFlags(i)) << name << " " << i;
        EXPECT_EQ(actual.GetTextureApplication(i), expected.GetTextureApplication(i)) << name << " " << i;
        EXPECT_EQ(actual.GetTextureParameter(i), expected.GetTextureParameter(i)) << name << " " << i;
        EXPECT_EQ(actual.GetBackTexture(i), expected.GetBackTexture(i)) << name << " " << i;
        EXPECT_EQ(Text(actual.GetBackTextureName(i)), Text(expected.GetBackTextureName(i))) << name << " " << i;
        EXPECT_EQ(actual.GetBackTextureFlags(i), expected.GetBackTextureFlags(i)) << name << " " << i;
        EXPECT_EQ(actual.GetBackTextureApplication(i), expected.GetBackTextureApplication(i)) << name << " " << i;
        EXPECT_EQ(actual.GetBackTextureParameter(i), expected.GetBackTextureParameter(i)) << name << " " << i;
    }
}

// Appends a new element to the parent and returns it for further filling. The node is made by the
// parent and handed back to it, so callers do not delete it. Nested calls build a path:
// Child(Child(m, L"face"), L"attribute") gives face/attribute under m.
KXMLDocument *Child(KXMLDocument *pParent, const wchar_t *pwszTag)
{
    KXMLDocument *pChild = pParent->CreateNode();
    pChild->SetTag(pwszTag);
    pParent->AddChildNode(pChild);
    return pChild;
}

// A "material" element with the id (none when null) whose face attribute
// has the base colour.
KXMLDocument *MaterialElement(KXMLDocument *pMaterials, const wchar_t *pwszID, uint32_t rgbBase, bool fFace = true)
{
    KXMLDocument *pMaterial = Child(pMaterials, L"material");
    if (pwszID != nullptr)
        pMaterial->SetAttribute(L"id", pwszID);
    // Without a face the element carries nothing but its id, which is the case the reader has to
    // report.
    if (fFace)
    {
        // The colour given here is what the reader test later finds in colorBase.rgbMul, and so
        // tells which element a stored material came from.
        K3DSurfaceAttribute attribute(0x1000, rgbBase, 0, 0.0f);
        attribute.WriteXML(Child(Child(pMaterial, L"face"), L"attribute"));
    }
    return pMaterial;
}

// Joins folder and name as they are; no separator is put between them.
std::wstring TempPath(const wchar_t *pwszName)
{
    return nolvix_test::PrivateTempFolder() + pwszName;
}

} // namespace

// Writes a library to a file and reads it into an empty one with the same texture library. The
// file holds texture names, so the reader can arrive at the same image addresses only by looking
// those names up in that library.
TEST(MaterialLibrary, FileRoundTripKeepsEveryField)
{
    KGLSmartImage diffuse, glow;
    K3DTextureLibrary textures;
    textures.AttachTexture(L"diffuse.png", &diffuse);
    textures.AttachTexture(L"glow.png", &glow);

    K3DMaterialLibrary library;
    // The numbers differ from field to field, so a value read into the wrong field shows up in the
    // comparison. The floats (1.5, 0.25 and, below, 0.75 or 0.125) are exact in binary and short
    // in decimal, so a trip through text need not round them.
    K3DSurfaceAttribute face(0x1004 | KovaraGL::shadingVertexAlpha, 0x123456, 0x654321, 1.5f);
    face.nSpecular = 77;
    face.fpRimLight = 0.25f;
    face.nExFlags = 5;
    K3DMaterial *pFull = new K3DMaterial(face);
    pFull->SetTexture(&diffuse, 0, KovaraGL::textureDiffusion, 0.5f, 2.0f, L"diffuse.png");
    // This slot has a name and parameters but no image. The name is missing from the texture
    // library too, so nothing can bind it on reading and the name itself has to survive.
    pFull->SetTexture(nullptr, 1, KovaraGL::textureNormal, 0.75f, -1.0f, L"not in the library");
    pFull->SetTexture(&glow, 2, KovaraGL::textureLuminous, 1.0f, 0.125f, L"glow.png");
    pFull->EnableBackSurfaceAttribute(true);
    pFull->SetBackSurfaceAttribute(K3DSurfaceAttribute(0x2, 0xFF, 0xFF00, 0.0f));
    pFull->SetBackTexture(&glow, 0, KovaraGL::textureSpecular, 0.5f, 0.5f, L"glow.png");
    // The library now owns the material. The pointer stays usable for the comparison at the end
    // because the library lives until the test returns.
    library.SetMaterial(L"full", pFull);
    library.SetMaterial(L"plain", new K3DMaterial());
    // Entries that are not materials are not written.
    KGLSmartImage notAMaterial;
    library.AttachMaterial(L"image", &notAMaterial);

    const std::wstring path = TempPath(L"round_trip.xmlmtl");
    ASSERT_EQ(library.WriteXMLFile(path.c_str(), &textures), 0);

    K3DMaterialLibrary read;
    ASSERT_EQ(read.ReadXMLFile(path.c_str(), &textures), 0);
    // Three entries were stored and two come back, as the image was left out of the file.
    ASSERT_EQ(read.GetMaterialCount(), 2);
    EXPECT_EQ(Text(read.GetMaterialName(0)), L"full");
    EXPECT_EQ(Text(read.GetMaterialName(1)), L"plain");
    // Index 0 is "full" and index 1 "plain" because entries are kept sorted by name, not because
    // of the order in which they were stored.
    ExpectSameMaterial(*read.GetMaterialAt(0), *pFull, L"full");
    ExpectSameMaterial(*read.GetMaterialAt(1), K3DMaterial(), L"plain");
    // The unresolved slot kept its name without an image.
    EXPECT_EQ(read.GetMaterialAt(0)->GetTexture(1), nullptr);
    EXPECT_EQ(Text(read.GetMaterialAt(0)->GetTextureName(1)), L"not in the library");
}

// Builds the element tree in memory and hands it straight to ReadXML, so no file is involved.
// Elements that name no material are mixed in between good ones, and the library already holds one
// of the ids.
TEST(MaterialLibrary, ReaderTakesMaterialsByIdAndSkipsTheRest)
{
    KXMLDocument materials;
    materials.SetTag(L"materials");
    MaterialElement(&materials, L"twice", 0x111111);
    MaterialElement(&materials, L"twice", 0x222222);
    MaterialElement(&materials, L"faceless", 0, false);
    MaterialElement(&materials, nullptr, 0x333333);
    MaterialElement(&materials, L"", 0x444444);
    Child(&materials, L"texture")->SetAttribute(L"id", L"other element");
    materials.AddText(L"text between");
    // An id that starts with a NUL character (the XML reader passes one
    // through) names nothing either.
    *MaterialElement(&materials, L"?", 0x666666)->GetAttribute(L"id") = KSystem::KString(L"\0z", 2);
    // A good element after all the skipped ones shows that skipping does not end the walk.
    MaterialElement(&materials, L"last", 0x555555);

    int deaths = 0;
    K3DMaterialLibrary library;
    library.SetMaterial(L"twice", new CountedMaterial(&deaths));
    // The capture has to exist before the read, because the trace checked at the end is written
    // during it.
    DebugOutputCapture capture;
    // Skipped elements and a missing face are no failure: the result is still 0.
    EXPECT_EQ(library.ReadXML(&materials, nullptr), 0);
    // The material stored before was replaced, and so deleted.
    EXPECT_EQ(deaths, 1);
    // The three are "faceless", "last" and "twice". The elements with no id, an empty id or a
    // leading NUL, the texture element and the text added nothing.
    ASSERT_EQ(library.GetMaterialCount(), 3);
    // The later of two elements with one id wins: 0x111111 replaced the counted material, then
    // 0x222222 replaced 0x111111. The death count stays at 1 because the material in between was
    // not a counted one.
    EXPECT_EQ(library.GetMaterial(L"twice")->FaceAttribute().colorBase.rgbMul, 0x222222u);
    EXPECT_EQ(library.GetMaterial(L"last")->FaceAttribute().colorBase.rgbMul, 0x555555u);
    // Stored before it was read, a material without a face stays default.
    K3DMaterial *pFaceless = library.GetMaterial(L"faceless");
    ASSERT_NE(pFaceless, nullptr);
    // The default material on the right is a temporary. It lives until the end of the whole
    // expression, so its attribute can be compared by address here, but a pointer to it must not
    // be kept.
    EXPECT_EQ(
        std::memcmp(&pFaceless->FaceAttribute(), &K3DMaterial().FaceAttribute(), KovaraGL::SurfaceAttributeWords * 4),
        0);
    EXPECT_NE(capture.m_text.find("not found <face> tag at <materials><material>.\n"), std::string::npos);
}

// One library goes through all the bad files, so an entry wrongly added by any of them would also
// break the counts that follow.
TEST(MaterialLibrary, BadFilesFailWithoutTouchingTheLibrary)
{
    struct Case
    {
        const char *m_pszName;
        const char *m_pszText;
    };
    // The first text is well formed but has "material" as its root instead of "materials". The
    // next two end inside a tag and inside a quoted attribute value, and the last two contain no
    // document at all.
    const Case cases[] = {
        {"wrong_root.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<material id=\"a\"/>\n"},
        {"unclosed_tag.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<materials><material id=\"a\"><face"},
        {"unquoted_end.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<materials><material id=\"a>"},
        {"not_xml.xml", "\x01\x02\xFF\xFE garbage <<<"},
        {"empty.xml", ""},
    };
    K3DMaterialLibrary library;
    K3DMaterial kept;
    library.AttachMaterial(L"kept", &kept);
    // A file that does not exist gives the same result, 1, as a file that cannot be parsed.
    EXPECT_EQ(library.ReadXMLFile(TempPath(L"missing_file.xml").c_str(), nullptr), 1);
    for (const Case &c : cases)
    {
        // The file names are plain ASCII, so widening them one character at a time is enough. The
        // narrowing of the path below relies on the same thing.
        const std::wstring path = TempPath(std::wstring(c.m_pszName, c.m_pszName + std::strlen(c.m_pszName)).c_str());
        {
            // The inner block closes the stream, and so flushes the text to disk, before the
            // library opens the file. Binary mode keeps the bytes exactly as they are written in
            // the table.
            std::ofstream file(std::string(path.begin(), path.end()), std::ios::binary);
            file << c.m_pszText;
        }
        EXPECT_EQ(library.ReadXMLFile(path.c_str(), nullptr), 1) << c.m_pszName;
        EXPECT_EQ(library.GetMaterialCount(), 1) << c.m_pszName;
        // Checking the address, not just the count, shows that the old entry was neither replaced
        // nor rebuilt.
        EXPECT_EQ(library.GetMaterial(L"kept"), &kept) << c.m_pszName;
    }
    // An empty "materials" reads as nothing.
    const std::wstring path = TempPath(L"nothing.xml");
    {
        std::ofstream file(std::string(path.begin(), path.end()), std::ios::binary);
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<materials/>\n";
    }
    EXPECT_EQ(library.ReadXMLFile(path.c_str(), nullptr), 0);
    EXPECT_EQ(library.GetMaterialCount(), 1);

    // The document reader closes elements that the file leaves open, so a
    // file cut off inside a material stores it with what was read, and the
    // material reader traces what is missing.
    const std::wstring cut = TempPath(L"cut.xml");
    {
        std::ofstream file(std::string(cut.begin(), cut.end()), std::ios::binary);
        // Every tag here is complete, unlike the "<face" of unclosed_tag.xml, which ends inside
        // the tag and fails. Open elements are accepted; an open tag is not.
        file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<materials><material id=\"a\"><face>";
    }
    DebugOutputCapture capture;
    EXPECT_EQ(library.ReadXMLFile(cut.c_str(), nullptr), 0);
    // The second entry is "a", stored although its face had no attribute.
    EXPECT_EQ(library.GetMaterialCount(), 2);
    EXPECT_NE(capture.m_text.find("not found <attribute> tag at <materials><material><face>.\n"), std::string::npos);
}

namespace {

// A library with a parent and two named linked libraries, each holding
// attached materials (the fixture owns them).
class LinkedMaterialLibraries : public ::testing::Test
{
protected:
    // Sets up the names the lookups compete for. "shared" is in both the parent and the first
    // linked library, and the second linked library has an entry whose own name contains '#', so
    // it reads like a prefixed name but is stored whole.
    void SetUp() override
    {
        Attach(own, L"a");
        Attach(parent, L"p");
        Attach(parent, L"shared");
        first.SetLibraryName(L"lib");
        Attach(first, L"mat");
        Attach(first, L"shared");
        second.SetLibraryName(L"other");
        Attach(second, L"lib#missing");
        Attach(second, L"mat2");
        own.SetParentLibrary(&parent);
        EXPECT_EQ(own.AddLinkedLibrary(&first), 0);
        EXPECT_EQ(own.AddLinkedLibrary(&second), 1);
        // Linking a library again adds nothing and returns the index it already has, so the links
        // stay first, then second.
        EXPECT_EQ(own.AddLinkedLibrary(&first), 0);
    }

    // Stores a new material under the name and returns it. The raw pointer stays valid when the
    // vector grows, because only the unique_ptr objects move and not the materials.
    K3DMaterial *Attach(K3DMaterialLibrary &library, const wchar_t *pwszName)
    {
        m_materials.push_back(std::make_unique<K3DMaterial>());
        EXPECT_EQ(library.AttachMaterial(pwszName, m_materials.back().get()), 0);
        return m_materials.back().get();
    }
    // Finds an entry by walking the library's own list. It does not call GetMaterial, so the
    // expected values do not depend on the lookup being tested, and parents and links play no
    // part.
    K3DMaterial *In(K3DMaterialLibrary &library, const wchar_t *pwszName)
    {
        for (int i = 0; i < library.GetMaterialCount(); ++i)
            if (Text(library.GetMaterialName(i)) == pwszName)
                return library.GetMaterialAt(i);
        return nullptr;
    }

    // Declared ahead of the libraries on purpose of order: members are destroyed in reverse, so
    // the libraries go first and the materials they refer to are still alive at that point.
    std::vector<std::unique_ptr<K3DMaterial>> m_materials;
    K3DMaterialLibrary own, parent, first, second;
};

} // namespace

TEST_F(LinkedMaterialLibraries, NamesResolveInTheirOrder)
{
    struct Case
    {
        const wchar_t *m_pwszName;
        K3DMaterialLibrary *m_pLibrary;
        const wchar_t *m_pwszEntry;
    };
    // Each row gives a name, the library that must answer and the entry there. "nolib#mat2" shows
    // that an unknown prefix is not simply cut off, since "mat2" does exist in the second library.
    // "#mat2", with nothing before the '#', does reach that entry. "LIB#mat" shows that the prefix
    // is matched by case.
    const Case cases[] = {
        {L"a", &own, L"a"},
        {L"p", &parent, L"p"},
        // The parent comes before the linked libraries.
        {L"shared", &parent, L"shared"},
        {L"lib#mat", &first, L"mat"},
        {L"lib#shared", &first, L"shared"},
        // The named library lacks it: every linked library is asked for
        // the whole name.
        {L"lib#missing", &second, L"lib#missing"},
        // A prefix that names no linked library.
        {L"nolib#mat2", nullptr, nullptr},
        {L"mat2", &second, L"mat2"},
        {L"#mat2", &second, L"mat2"},
        {L"LIB#mat", nullptr, nullptr},
        {L"", nullptr, nullptr},
        {L"absent", nullptr, nullptr},
    };
    for (const Case &c : cases)
    {
        K3DMaterial *pExpected = c.m_pLibrary != nullptr ? In(*c.m_pLibrary, c.m_pwszEntry) : nullptr;
        // Comparing addresses catches an answer from the wrong library, which comparing names
        // would miss for "shared".
        EXPECT_EQ(own.GetMaterial(c.m_pwszName), pExpected) << c.m_pwszName;
    }
    // A prefix naming no library still finds the whole name stored so.
    K3DMaterial *pWhole = Attach(second, L"nolib#mat2");
    // The same name answered null in the table above; the entry stored since then is the sole
    // difference.
    EXPECT_EQ(own.GetMaterial(L"nolib#mat2"), pWhole);

    // Names of materials: own, parent, then linked libraries in order.
    EXPECT_EQ(Text(own.GetNameOfMaterial(In(own, L"a"))), L"a");
    EXPECT_EQ(Text(own.GetNameOfMaterial(In(parent, L"shared"))), L"shared");
    // The name comes back as the linked library stores it, without the "lib#" in front.
    EXPECT_EQ(Text(own.GetNameOfMaterial(In(first, L"mat"))), L"mat");
    EXPECT_EQ(Text(own.GetNameOfMaterial(In(second, L"mat2"))), L"mat2");
    K3DMaterial stranger;
    EXPECT_EQ(own.GetNameOfMaterial(&stranger), nullptr);
    EXPECT_EQ(own.GetNameOfMaterial(nullptr), nullptr);
    // A material stored in two libraries answers with the nearer name.
    second.AttachMaterial(L"alias", In(first, L"mat"));
    EXPECT_EQ(Text(own.GetNameOfMaterial(In(first, L"mat"))), L"mat");
    // Asked directly, the second library answers from its own entries. Asked through "own", the
    // first library is reached earlier and its "mat" wins.
    EXPECT_EQ(Text(second.GetNameOfMaterial(In(first, L"mat"))), L"alias");
}

// Several of these calls have no result to check: that they return at all is the point, since
// unguarded recursion through the loops would not end.
TEST(MaterialLibrary, LoopsAndDeepChainsAnswerAsAbsent)
{
    K3DMaterial inSelf, inA, inB;
    K3DMaterialLibrary self;
    self.AttachMaterial(L"s", &inSelf);
    // The library is its own link and its own parent, so a name it lacks leads straight back to
    // itself by both ways.
    self.AddLinkedLibrary(&self);
    self.SetParentLibrary(&self);
    EXPECT_EQ(self.GetMaterial(L"s"), &inSelf);
    EXPECT_EQ(self.GetMaterial(L"missing"), nullptr);
    EXPECT_EQ(self.GetMaterial(L"x#missing"), nullptr);
    K3DMaterial stranger;
    EXPECT_EQ(self.GetNameOfMaterial(&stranger), nullptr);
    K3DTextureLibrary textures;
    self.ResolveTextures(&textures);

    // Parents that form a loop, and a link back.
    K3DMaterialLibrary a, b;
    a.AttachMaterial(L"a", &inA);
    b.AttachMaterial(L"b", &inB);
    a.SetParentLibrary(&b);
    b.SetParentLibrary(&a);
    // Now b leads to a both as its parent and as a link, so a failed search meets the loop on two
    // paths.
    b.AddLinkedLibrary(&a);
    EXPECT_EQ(a.GetMaterial(L"b"), &inB);
    EXPECT_EQ(b.GetMaterial(L"a"), &inA);
    EXPECT_EQ(a.GetMaterial(L"none"), nullptr);
    EXPECT_EQ(Text(a.GetNameOfMaterial(&inB)), L"b");
    EXPECT_EQ(b.GetNameOfMaterial(&stranger), nullptr);
    b.ResolveTextures(&textures);

    // A chain of 40 linked libraries: the 32 nearest answer.
    std::vector<std::unique_ptr<K3DMaterialLibrary>> chain;
    std::vector<std::unique_ptr<K3DMaterial>> materials;
    for (int i = 0; i < 40; ++i)
    {
        chain.push_back(std::make_unique<K3DMaterialLibrary>());
        materials.push_back(std::make_unique<K3DMaterial>());
        // Each material names a texture but has no image, so the binding at the end shows how far
        // ResolveTextures travels down the chain.
        materials.back()->SetTexture(nullptr, 0, 0, 1.0f, 0.0f, L"tex");
        chain.back()->AttachMaterial((L"m" + std::to_wstring(i)).c_str(), materials.back().get());
        if (i > 0)
            chain[i - 1]->AddLinkedLibrary(chain.back().get());
    }
    // The starting library counts as one of the 32: chain[0] to chain[31] are asked, and "m32"
    // would need a 33rd.
    EXPECT_EQ(chain[0]->GetMaterial(L"m31"), materials[31].get());
    EXPECT_EQ(chain[0]->GetMaterial(L"m32"), nullptr);
    EXPECT_EQ(Text(chain[0]->GetNameOfMaterial(materials[31].get())), L"m31");
    EXPECT_EQ(chain[0]->GetNameOfMaterial(materials[32].get()), nullptr);
    // The limit is counted from where the search starts, not from the head of the chain. From
    // chain[8] to chain[39] there are 39 - 8 + 1 = 32 libraries, so the last one is just in reach.
    EXPECT_EQ(chain[8]->GetMaterial(L"m39"), materials[39].get());
    KGLSmartImage image;
    textures.AttachTexture(L"tex", &image);
    chain[0]->ResolveTextures(&textures);
    // Binding stops at the same depth as the lookups: material 31 gets its image and material 32
    // stays unbound.
    EXPECT_EQ(materials[31]->GetTexture(0), &image);
    EXPECT_EQ(materials[32]->GetTexture(0), nullptr);
}

// SetMaterial makes the library the owner, while AttachMaterial leaves the object with the caller.
// The death counter tells the two apart.
TEST(MaterialLibrary, EntriesOwnOrAttach)
{
    int deaths = 0;
    K3DMaterial attached;
    {
        K3DMaterialLibrary library;
        CountedMaterial *pOwned = new CountedMaterial(&deaths);
        EXPECT_EQ(library.SetMaterial(L"owned", pOwned), 0);
        // Storing the same object under its own name again must not delete it on the way, as
        // replacing a different object would.
        EXPECT_EQ(library.SetMaterial(L"owned", pOwned), 0);
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(library.AttachMaterial(L"attached", &attached), 0);
        KGLSmartImage image;
        EXPECT_EQ(library.AttachMaterial(L"image", &image), 0);
        ASSERT_EQ(library.GetMaterialCount(), 3);
        // Indices follow the sorted names: "attached" is 0, "image" 1 and "owned" 2, whatever the
        // order of storing.
        EXPECT_EQ(library.IndexOfMaterial(pOwned), 2);
        EXPECT_EQ(library.IndexOfMaterial(&attached), 0);
        // Index 1 is a real entry, but its object is an image, so it answers null as a material.
        // Its name can still be read, so a null here does not mean the index is out of range.
        EXPECT_EQ(library.GetMaterialAt(1), nullptr);
        EXPECT_EQ(library.GetMaterialAt(3), nullptr);
        EXPECT_EQ(library.GetMaterialAt(-1), nullptr);
        EXPECT_EQ(Text(library.GetMaterialName(1)), L"image");
        EXPECT_EQ(library.GetMaterialName(3), nullptr);
        EXPECT_EQ(library.GetMaterial(L"image"), nullptr);

        // Renamed, the owned material stays the same object.
        EXPECT_EQ(library.RenameMaterial(pOwned, L"renamed"), 0);
        // The entry changes its name without letting go of the material, even for a moment; a
        // release in between would have deleted it.
        EXPECT_EQ(deaths, 0);
        EXPECT_EQ(library.GetMaterial(L"owned"), nullptr);
        EXPECT_EQ(library.GetMaterial(L"renamed"), pOwned);
        K3DMaterial stranger;
        // A material that is not in the library, like a null one, gives 1 and adds no entry.
        EXPECT_EQ(library.RenameMaterial(&stranger, L"x"), 1);
        EXPECT_EQ(library.RenameMaterial(nullptr, L"x"), 1);

        CountedMaterial *pRemoved = new CountedMaterial(&deaths);
        library.SetMaterial(L"removed", pRemoved);
        EXPECT_EQ(library.RemoveMaterial(L"removed"), 0);
        EXPECT_EQ(deaths, 1);
        // The attached material is a local variable of the test. Removing its entry must leave it
        // alone, or it would be destroyed twice.
        library.RemoveMaterial(L"attached");
        EXPECT_EQ(library.GetMaterialCount(), 2);
    }
    // One death came from removing "removed", the other from the library's end, which deleted the
    // renamed material.
    EXPECT_EQ(deaths, 2);

    // A material that dies elsewhere leaves its name answering null.
    K3DMaterialLibrary library;
    K3DMaterial *pGone = new K3DMaterial();
    library.AttachMaterial(L"gone", pGone);
    delete pGone;
    EXPECT_EQ(library.GetMaterial(L"gone"), nullptr);
    // The entry outlives its target and still counts. Code that walks by index must therefore
    // expect a null material.
    EXPECT_EQ(library.GetMaterialCount(), 1);
    library.RemoveAllMaterials();
    EXPECT_EQ(library.GetMaterialCount(), 0);
}

// Follows one owned material through a copy constructor, CopyFrom, AddMaterialsFrom and Clear.
// Every library that takes it shares the same object, and it dies when the last of them lets go.
TEST(MaterialLibrary, CopiesShareEntriesAndParentOnly)
{
    int deaths = 0;
    K3DMaterialLibrary parent, linked, otherParent;
    K3DTextureLibrary textures;
    {
        K3DMaterialLibrary original;
        original.SetLibraryName(L"named");
        CountedMaterial *pOwned = new CountedMaterial(&deaths);
        original.SetMaterial(L"owned", pOwned);
        original.SetParentLibrary(&parent);
        original.AddLinkedLibrary(&linked);
        original.SetTextureLibrary(&textures);
        {
            // A constructed copy takes the entries and the parent. Links, texture library and
            // library name start out empty and must be set again where they are needed.
            K3DMaterialLibrary copy(original);
            EXPECT_EQ(copy.GetMaterial(L"owned"), pOwned);
            EXPECT_EQ(copy.GetParentLibrary(), &parent);
            EXPECT_EQ(copy.GetLinkedLibraryCount(), 0);
            EXPECT_EQ(copy.GetTextureLibrary(), nullptr);
            EXPECT_EQ(copy.GetLibraryName().GetLength(), 0u);
        }
        // The copy is gone, but the original still refers to the material, so it lives on.
        EXPECT_EQ(deaths, 0);

        K3DMaterialLibrary target;
        K3DMaterial replaced, stays;
        target.AttachMaterial(L"owned", &replaced);
        target.AttachMaterial(L"stays", &stays);
        target.SetParentLibrary(&otherParent);
        target.AddLinkedLibrary(&otherParent);
        target.SetLibraryName(L"target");
        // CopyFrom merges instead of replacing everything: an entry of the same name is
        // overwritten and the parent is taken over, while other entries, links and the library's
        // name stay.
        target.CopyFrom(original);
        EXPECT_EQ(target.GetMaterial(L"owned"), pOwned);
        EXPECT_EQ(target.GetMaterial(L"stays"), &stays);
        EXPECT_EQ(target.GetParentLibrary(), &parent);
        EXPECT_EQ(target.GetLinkedLibraryAt(0), &otherParent);
        EXPECT_EQ(target.GetLibraryName(), L"target");

        K3DMaterialLibrary added;
        // This takes the entries alone; the parent of the receiving library stays as it was, here
        // null.
        EXPECT_EQ(added.AddMaterialsFrom(original), 0);
        EXPECT_EQ(added.GetMaterial(L"owned"), pOwned);
        EXPECT_EQ(added.GetParentLibrary(), nullptr);
        target.Clear();
        EXPECT_EQ(target.GetMaterialCount(), 0);
        EXPECT_EQ(target.GetParentLibrary(), nullptr);
        EXPECT_EQ(target.GetLinkedLibraryCount(), 0);
        // Clearing the target drops its share of the material, but "original" and "added" still
        // hold theirs.
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

// The linked library here is owned by a holder object, so the test can tell a link that is cleared
// from one that is detached: the first leaves the library alive, the second may delete it.
TEST(MaterialLibrary, LinkedLibrariesDetachAndClear)
{
    int deaths = 0;
    K3DMaterialLibrary library, plain;
    CountedLibrary *pHeld = new CountedLibrary(&deaths);
    KSystem::KSmartObject *pHolder = new KSystem::KSmartObject(pHeld);
    EXPECT_EQ(library.AddLinkedLibrary(pHolder), 0);
    EXPECT_EQ(library.AddLinkedLibrary(&plain), 1);
    // Already linked, through its holder or itself.
    EXPECT_EQ(library.AddLinkedLibrary(pHeld), 0);
    EXPECT_EQ(library.AddLinkedLibrary(pHolder), 0);
    EXPECT_EQ(library.AddLinkedLibrary(&plain), 1);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 2);
    // The link was added as a holder, yet the library inside it is what comes back.
    EXPECT_EQ(library.GetLinkedLibraryAt(0), pHeld);
    EXPECT_EQ(library.GetLinkedLibraryAt(2), nullptr);
    EXPECT_EQ(library.GetLinkedLibraryAt(-1), nullptr);

    library.DetachLinkedLibrary(&plain);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 1);
    // An index past the end and a null library are both ignored, as the unchanged count shows.
    library.DetachLinkedLibraryAt(5);
    library.DetachLinkedLibrary(nullptr);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 1);
    // Clearing lets the holder give its library up.
    library.ClearLinkedLibraries();
    EXPECT_EQ(library.GetLinkedLibraryCount(), 0);
    // The held library is now alive without an owner. The new holder below takes it over;
    // otherwise nothing would delete it.
    EXPECT_EQ(deaths, 0);

    // Detaching deletes the reference, and a holder whose last it was
    // deletes its library.
    library.AddLinkedLibrary(new KSystem::KSmartObject(pHeld));
    library.DetachLinkedLibraryAt(0);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(library.GetLinkedLibraryCount(), 0);
}

// Materials name textures that have no image yet, and ResolveTextures fills those images in from
// the library it is given. Whether it touches a library's own materials depends on that library
// having no texture library set.
TEST(MaterialLibrary, ResolveTexturesBindsOwnMaterialsOnlyWithoutATextureLibrary)
{
    KGLSmartImage image, other;
    K3DTextureLibrary textures;
    textures.AttachTexture(L"t", &image);
    K3DMaterialLibrary library, linked;
    K3DMaterial own, inLinked, alreadyBound;
    own.SetTexture(nullptr, 0, 0, 1.0f, 0.0f, L"t");
    own.SetBackTexture(nullptr, 4, 0, 1.0f, 0.0f, L"t");
    own.SetTexture(nullptr, 1, 0, 1.0f, 0.0f, L"unknown");
    alreadyBound.SetTexture(&other, 0, 0, 1.0f, 0.0f, L"");
    inLinked.SetTexture(nullptr, 2, 0, 1.0f, 0.0f, L"t");
    library.AttachMaterial(L"own", &own);
    library.AttachMaterial(L"bound", &alreadyBound);
    linked.AttachMaterial(L"linked", &inLinked);
    library.AddLinkedLibrary(&linked);

    // With a texture library of its own, only the linked library binds.
    K3DTextureLibrary ownTextures;
    library.SetTextureLibrary(&ownTextures);
    // The texture library set above is empty, and the one passed in is not used in its place, so
    // the library's own material stays unbound. The linked library has none set and is bound as
    // usual.
    library.ResolveTextures(&textures);
    EXPECT_EQ(own.GetTexture(0), nullptr);
    EXPECT_EQ(inLinked.GetTexture(2), &image);

    library.SetTextureLibrary(nullptr);
    library.ResolveTextures(&textures);
    // The same call now binds both sides, the front slot 0 and the back slot 4.
    EXPECT_EQ(own.GetTexture(0), &image);
    EXPECT_EQ(own.GetBackTexture(4), &image);
    // A name that the texture library does not have leaves the slot without an image and is no
    // error.
    EXPECT_EQ(own.GetTexture(1), nullptr);
    // A slot that already has an image keeps it.
    EXPECT_EQ(alreadyBound.GetTexture(0), &other);
}

// Checks which flags a texture's use gives, first for one type at a time and then for several
// together.
TEST(MaterialLibrary, TextureUseOverBothSides)
{
    struct Case
    {
        int32_t m_type;
        bool m_fBack;
        uint64_t m_flags;
    };
    // The flag follows the type of use, not the slot, which is 3 in every row. Several types give
    // 0, as does the number 200, although the texture is in use. Zero flags therefore do not mean
    // unused; IsTextureUsed has to answer that.
    const Case cases[] = {
        {KovaraGL::textureDiffusion, false, 0x1000},  {KovaraGL::textureSub, false, 0},
        {KovaraGL::textureNormal, false, 0x8000},     {KovaraGL::textureLuminous, true, 0x400000},
        {KovaraGL::textureEnvironment, true, 0x2000}, {KovaraGL::textureAlpha, false, 0x800000},
        {KovaraGL::textureHeight, false, 0},          {KovaraGL::textureSpecular, true, 0},
        {KovaraGL::textureGlobalAO, false, 0},        {200, true, 0},
    };
    KGLSmartImage used, unused;
    for (const Case &c : cases)
    {
        // A fresh library and material for each row keep the flags of earlier rows from adding up.
        K3DMaterialLibrary library;
        K3DMaterial material;
        if (c.m_fBack)
            material.SetBackTexture(&used, 3, (uint32_t)c.m_type, 1.0f, 0.0f, L"");
        else
            material.SetTexture(&used, 3, (uint32_t)c.m_type, 1.0f, 0.0f, L"");
        library.AttachMaterial(L"m", &material);
        EXPECT_TRUE(library.IsTextureUsed(&used)) << c.m_type;
        EXPECT_EQ(library.GetTextureUsageFlags(&used), c.m_flags) << c.m_type;
        EXPECT_FALSE(library.IsTextureUsed(&unused));
        EXPECT_EQ(library.GetTextureUsageFlags(&unused), 0u);
    }
    // The union over materials and sides; materials of other libraries do
    // not count.
    K3DMaterialLibrary library, parent;
    K3DMaterial first, second, inParent;
    first.SetTexture(&used, 0, KovaraGL::textureNormal, 1.0f, 0.0f, L"");
    first.SetBackTexture(&used, 1, KovaraGL::textureDiffusion, 1.0f, 0.0f, L"");
    second.SetTexture(&used, 4, KovaraGL::textureAlpha, 1.0f, 0.0f, L"");
    inParent.SetTexture(&unused, 0, KovaraGL::textureNormal, 1.0f, 0.0f, L"");
    library.AttachMaterial(L"1", &first);
    library.AttachMaterial(L"2", &second);
    parent.AttachMaterial(L"p", &inParent);
    library.SetParentLibrary(&parent);
    // 0x8000 for the normal use, 0x1000 for the diffusion use on the back and 0x800000 for the
    // alpha use in the second material combine to 0x809000.
    EXPECT_EQ(library.GetTextureUsageFlags(&used), 0x809000u);
    // The parent does use this texture. Unlike GetMaterial, the usage queries do not go on to the
    // parent.
    EXPECT_FALSE(library.IsTextureUsed(&unused));
    EXPECT_FALSE(library.IsTextureUsed(nullptr));
}

TEST(MaterialLibrary, MakeUniqueNameCountsUpAndGivesUpCleanly)
{
    K3DMaterialLibrary library;
    // The helper stores names through the callback with no material behind them, so an entry with
    // a null object is enough to make a name taken. A failed ASSERT_EQ leaves the lambda but not
    // the test.
    material_test::ExpectUniqueNames(
        library, [&](const wchar_t *pwszName) { ASSERT_EQ(library.AttachMaterial(pwszName, nullptr), 0); });
    library.RemoveMaterial(L"t777");
    // The argument is both input and output: it goes in as the base "t" and comes back as the free
    // name. The result is "t777" because the names stored by the helper are still taken, so this
    // step depends on running after it.
    KSystem::KString name(L"t");
    EXPECT_EQ(library.MakeUniqueName(name), 0);
    EXPECT_EQ(name, L"t777");
}
