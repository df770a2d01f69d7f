// Reader of material elements (KovaraGL::K3DMaterial::ReadXML with the
// surface attributes of the face and back and their texture children): any
// bytes read as a document and then as a material must end with 0 or 1, a
// document's seed unchanged with 0; whatever was read is written again, and
// the written element reads back with 0, the same back-face switch and the
// same texture names.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_material_library.h"
#include "threed/model/k3d_texture_library.h"

#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DMaterial;
using KovaraGL::K3DMaterialLibrary;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// Compares the five texture slots, 0 to 4, of the face and of the back by text. Wrapping one side
// in std::wstring makes the comparison look at characters instead of pointers, so both getters
// have to return a string and not null for these indexes.
bool SameNames(const K3DMaterial &a, const K3DMaterial &b)
{
    for (int i = 0; i < 5; ++i)
        if (std::wstring(a.GetTextureName(i)) != b.GetTextureName(i) ||
            std::wstring(a.GetBackTextureName(i)) != b.GetBackTextureName(i))
            return false;
    return true;
}

// Works as a round trip: read, write, read back, then write and read once more. It keeps its own
// copies of the seeds because the expected result differs between them, so MakeSeeds has to run
// before Read can judge an unchanged seed.
class MaterialReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "materials"; }
    uint32_t SeedNumber() const override { return 0x3D3A; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The flag lists mix commas, bars and spaces as separators. The ids come plain, with a
        // library prefix ("lib#normal") and with an empty prefix ("#glow"). The face names six
        // textures, one more than the five slots SameNames looks at, and one has a flag that is no
        // texture type; the element must still read with 0.
        seeds.push_back(Fuzz::MakeSeed(
            "face and back",
            FromText("<material id=\"m\">"
                     "<face><attribute flags=\"phong_shading,texture_mapping|texture_smoothing hint_of_alpha\" "
                     "ex_flags=\"rim_light back_light\" color_mul=\"FFFFFF\" color_add=\"0\" shade_mul=\"808080\" "
                     "diffusion=\"256\" reflection=\"4294967295\" refraction=\"1.5\" toon_shade_threshold=\"0.25\" "
                     "rim_color=\"FF00FF\"/>"
                     "<texture id=\"diffuse\" flags=\"main\" apply=\"0.5\" param1=\"2\"/>"
                     "<texture id=\"lib#normal\" flags=\"normal\"/><texture id=\"#glow\" flags=\"luminous\"/>"
                     "<texture id=\"unknown\" flags=\"no_such_type\"/><texture id=\"spec\" flags=\"specular\"/>"
                     "<texture id=\"sixth\" flags=\"height\"/></face>"
                     "<back><attribute flags=\"gouraud_shading single_side\" back_diffusion=\"-3\"/>"
                     "<texture id=\"diffuse\" flags=\"diffusion\"/></back></material>")));
        // An attribute without values and a texture without id or flags are still enough for a
        // result of 0.
        seeds.push_back(
            Fuzz::MakeSeed("face only", FromText("<material><face><attribute/><texture/></face></material>")));
        // The seeds so far read with 0; those below fail with 1.
        m_nSoundSeeds = seeds.size();
        // The back is complete here, so the missing face alone must give the 1.
        seeds.push_back(Fuzz::MakeSeed("no face", FromText("<material><back><attribute/></back></material>")));
        // The face is sound here; the 1 must come from a back that has a texture but no attribute
        // element.
        seeds.push_back(Fuzz::MakeSeed(
            "back without attribute",
            FromText("<material><face><attribute flags=\"toon_shading\"/></face><back><texture id=\"x\"/></back>"
                     "</material>")));
        // Keeps the order of the seeds, since Read compares the index in m_seeds with
        // m_nSoundSeeds. Given an empty list on entry, indexes 0 and 1 are the sound seeds and 2
        // and 3 the failing ones. A new sound seed has to be added above the line that sets the
        // count.
        for (size_t i = 0; i < seeds.size(); ++i)
            m_seeds.push_back(seeds[i].bytes);
    }
    // The material is written and read back whatever ReadXML returned, so even one that failed
    // half way has to be in a state that can be written.
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        // The result is not looked at: a document that fails to parse goes on to the material
        // reader with whatever tree the parser left.
        document.ReadDocument(stream, &errors);
        // Without a child of that name the document itself stands in for the element, so an input
        // whose tag was changed still reaches ReadXML.
        KXMLDocument *pElement = document.GetChild(L"material");
        if (pElement == nullptr)
            pElement = &document;

        // Textures of the library the material resolves against: its own,
        // one in a linked library named "lib" and one in the parent.
        KovaraGL::KGLSmartImage diffuse, normal, glow;
        // The libraries are given the addresses of the images above, and the materials below are
        // read against the libraries. Locals are destroyed in reverse order, so materials go
        // before libraries and libraries before images; keep the declarations in this order.
        KovaraGL::K3DTextureLibrary library, linked, parent;
        library.AttachTexture(L"diffuse", &diffuse);
        linked.SetLibraryName(L"lib");
        linked.AttachTexture(L"normal", &normal);
        // The names "unknown", "spec" and "sixth" of the first seed are attached to none of the
        // three libraries, so that seed also covers texture names with no image behind them.
        parent.AttachTexture(L"glow", &glow);
        library.AddLinkedLibrary(&linked);
        library.SetParentLibrary(&parent);

        K3DMaterial material;
        const int nRead = material.ReadXML(pElement, &library);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        // For an unchanged seed the bytes tell which one it is, and the index gives the result to
        // expect. "no face" is found at index 2; with two sound seeds 2 < 2 is false, so 1 is
        // expected.
        if (check.Intact())
            for (size_t i = 0; i < m_seeds.size(); ++i)
                if (input == m_seeds[i])
                    check.Expect(nRead == (i < m_nSoundSeeds ? 0 : 1), "seed read with the wrong result");

        KXMLDocument written;
        // The tag is set here by the caller; WriteXML is handed the element to fill, and the same
        // element goes straight back into ReadXML without passing through text.
        written.SetTag(L"material");
        check.Expect(material.WriteXML(&written, &library) == 0, "a material read is not written");
        K3DMaterial back;
        // This holds after a first result of 1 too: a material refused for its missing face must
        // still be written as an element that reads with 0.
        check.Expect(back.ReadXML(&written, &library) == 0, "the written material does not read back");
        check.Expect(back.IsEnabledBackSurfaceAttribute() == material.IsEnabledBackSurfaceAttribute(),
                     "the back face changed in the round");
        // A slot named by its image's library entry keeps that name, and
        // slots with neither image nor name are dropped: compare the ones
        // written.
        K3DMaterial again;
        // The names in "back" have already been through one write, so they are in the form writing
        // gives them. A second round must leave that form as it is, which is why "back" and
        // "again" are compared and not "material" and "back".
        KXMLDocument rewritten;
        rewritten.SetTag(L"material");
        back.WriteXML(&rewritten, &library);
        again.ReadXML(&rewritten, &library);
        check.Expect(SameNames(back, again), "texture names changed in the round");
    }

private:
    // The bytes of the seeds in the order MakeSeeds made them; filled there and searched in Read.
    std::vector<Fuzz::Bytes> m_seeds;
    // How many entries at the front of m_seeds must read with 0; the ones after them must read
    // with 1.
    size_t m_nSoundSeeds = 0;
};

// A namespace-scope object, so its constructor runs during static initialisation; the reader is
// not named anywhere else here.
Fuzz::Registration<MaterialReader> s_materials;

// The same ids in the same order, each with the same back-face switch and
// the same texture names on both sides.
bool SameLibrary(K3DMaterialLibrary &a, K3DMaterialLibrary &b)
{
    // Equal counts come first because the loop runs to the count of one library and uses the index
    // in both.
    if (a.GetMaterialCount() != b.GetMaterialCount())
        return false;
    for (int n = 0; n < a.GetMaterialCount(); ++n) {
        const K3DMaterial *pA = a.GetMaterialAt(n);
        const K3DMaterial *pB = b.GetMaterialAt(n);
        // The null tests stand before the calls through pA and pB and rely on short-circuit
        // evaluation; keep them at the front of the condition.
        if (pA == nullptr || pB == nullptr || std::wstring(a.GetMaterialName(n)) != b.GetMaterialName(n) ||
            pA->IsEnabledBackSurfaceAttribute() != pB->IsEnabledBackSurfaceAttribute())
            return false;
        if (!SameNames(*pA, *pB))
            return false;
    }
    return true;
}

// Unlike a single material, a library must read with 0 for any input, seed or not. That is why no
// copies of the seeds are kept here.
class MaterialLibraryReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "material_library"; }
    uint32_t SeedNumber() const override { return 0x3D4B; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "two materials",
            FromText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<materials>"
                     "<material id=\"skin\"><face><attribute flags=\"phong_shading texture_mapping\" "
                     "color_mul=\"FFFFFF\" diffusion=\"256\"/><texture id=\"skin.png\" flags=\"main\" apply=\"0.5\"/>"
                     "<texture id=\"lib#normal\" flags=\"normal\"/></face>"
                     "<back><attribute flags=\"gouraud_shading\"/><texture id=\"skin.png\"/></back></material>"
                     "<material id=\"eye\"><face><attribute/><texture id=\"#glow\" flags=\"luminous\"/></face>"
                     "</material></materials>\n")));
        // Covers an id used twice, a missing id, an empty id, an element of another name, loose
        // text between the elements and a face without attribute. None of these may turn the
        // library's result into an error.
        seeds.push_back(Fuzz::MakeSeed(
            "ids and strays",
            FromText("<materials><material id=\"a\"/><material id=\"a\"><face><attribute/></face></material>"
                     "<material><face><attribute/></face></material><material id=\"\"/><other id=\"b\"/>"
                     "text<material id=\"b\"><face/></material></materials>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        document.ReadDocument(stream, &errors);
        // Falls back to the document itself, as MaterialReader does, so a damaged outer tag does
        // not end the test early.
        KXMLDocument *pMaterials = document.GetChild(L"materials");
        if (pMaterials == nullptr)
            pMaterials = &document;

        KovaraGL::KGLSmartImage skin, normal, glow;
        KovaraGL::K3DTextureLibrary textures, linked;
        textures.AttachTexture(L"skin.png", &skin);
        linked.SetLibraryName(L"lib");
        linked.AttachTexture(L"normal", &normal);
        // "glow" sits in the linked library here and no parent is set, so the seed's "#glow" meets
        // a different arrangement than in MaterialReader, where the parent holds it.
        linked.AttachTexture(L"glow", &glow);
        textures.AddLinkedLibrary(&linked);

        K3DMaterialLibrary library;
        check.Expect(library.ReadXML(pMaterials, &textures) == 0, "result word");
        for (int n = 0; n < library.GetMaterialCount(); ++n) {
            const wchar_t *pwszName = library.GetMaterialName(n);
            // A material without a usable id must not become an entry. The pointer is tested
            // before its first character is read.
            check.Expect(pwszName != nullptr && pwszName[0] != 0, "a material under an empty id");
            check.Expect(library.GetMaterialAt(n) != nullptr, "an entry that is no material");
        }

        KXMLDocument written;
        written.SetTag(L"materials");
        check.Expect(library.WriteXML(&written, &textures) == 0, "a library read is not written");
        K3DMaterialLibrary back;
        check.Expect(back.ReadXML(&written, &textures) == 0, "the written library does not read back");
        // Slots without image or name are dropped on writing: compare the
        // library read back with its own second round.
        KXMLDocument rewritten;
        rewritten.SetTag(L"materials");
        back.WriteXML(&rewritten, &textures);
        K3DMaterialLibrary again;
        again.ReadXML(&rewritten, &textures);
        // Set against the library first read, the copy is compared by count alone: each entry the
        // library holds must come back, but its slots may have been dropped on writing. The full
        // comparison is left to the next check, between two libraries that have both been written.
        check.Expect(back.GetMaterialCount() == library.GetMaterialCount(), "materials lost in the round");
        check.Expect(SameLibrary(back, again), "the library changed in the round");
    }
};

Fuzz::Registration<MaterialLibraryReader> s_materialLibrary;

} // namespace
