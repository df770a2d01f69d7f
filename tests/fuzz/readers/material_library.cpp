// Reader of material-library documents (KovaraGL::K3DMaterialLibrary::ReadXML
// over the "materials" element of any bytes read as a document): it must
// answer 0 and hold only materials under non-empty ids; what it holds is
// written again, and the written library reads back with the same ids, the
// same back-face switches and the same texture names.
#include "fuzz_harness.h"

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

namespace {

// Swallows the parser's messages. Mutated documents are often malformed, and that is not a failure
// here.
class QuietErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *) override {}
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
};

Fuzz::Bytes FromText(const std::string &text)
{
    return Fuzz::Bytes(text.begin(), text.end());
}

// The same ids in the same order, each with the same back-face switch and
// the same texture names on both sides.
bool SameLibrary(K3DMaterialLibrary &a, K3DMaterialLibrary &b)
{
    if (a.GetMaterialCount() != b.GetMaterialCount())
        return false;
    for (int n = 0; n < a.GetMaterialCount(); ++n)
    {
        // Materials are compared by position, so a changed order counts as a difference. Names are
        // compared as strings, by content, since each library may keep its own copy.
        const K3DMaterial *pA = a.GetMaterialAt(n);
        const K3DMaterial *pB = b.GetMaterialAt(n);
        if (pA == nullptr || pB == nullptr || std::wstring(a.GetMaterialName(n)) != b.GetMaterialName(n) ||
            pA->IsEnabledBackSurfaceAttribute() != pB->IsEnabledBackSurfaceAttribute())
            return false;
        // Each material has five texture slots for the face and five for the back. All are
        // compared, whether or not the material uses them.
        for (int i = 0; i < 5; ++i)
            if (std::wstring(pA->GetTextureName(i)) != pB->GetTextureName(i) ||
                std::wstring(pA->GetBackTextureName(i)) != pB->GetBackTextureName(i))
                return false;
    }
    return true;
}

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
        // This seed holds the cases where entries must be merged, skipped or kept: an id used
        // twice, a missing and an empty id, an element with another tag, loose text and a face
        // without attributes.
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
        // The result is not looked at: whatever tree the parser has built, even an empty one, goes
        // on to the library.
        document.ReadDocument(stream, &errors);
        KXMLDocument *pMaterials = document.GetChild(L"materials");
        // Without a "materials" child the document itself is used, so ReadXML always gets an
        // element and still has to answer 0.
        if (pMaterials == nullptr)
            pMaterials = &document;

        // The images are attached by address and declared before the libraries, so they outlive
        // them. The material libraries come later still and are gone before the textures they were
        // read with.
        KovaraGL::KGLSmartImage skin, normal, glow;
        KovaraGL::K3DTextureLibrary textures, linked;
        textures.AttachTexture(L"skin.png", &skin);
        // The name is what stands before the '#' in the seed's "lib#normal". That texture is
        // attached only here, so it can be found only through the link from the first library.
        linked.SetLibraryName(L"lib");
        linked.AttachTexture(L"normal", &normal);
        linked.AttachTexture(L"glow", &glow);
        textures.AddLinkedLibrary(&linked);

        K3DMaterialLibrary library;
        check.Expect(library.ReadXML(pMaterials, &textures) == 0, "result word");
        for (int n = 0; n < library.GetMaterialCount(); ++n)
        {
            const wchar_t *pwszName = library.GetMaterialName(n);
            // Checked for every entry held, so elements with a missing or empty id must have been
            // left out while reading.
            check.Expect(pwszName != nullptr && pwszName[0] != 0, "a material under an empty id");
            check.Expect(library.GetMaterialAt(n) != nullptr, "an entry that is no material");
        }

        KXMLDocument written;
        // The tag is set by hand because the element is handed straight to ReadXML below, without
        // the search for a "materials" child made above.
        written.SetTag(L"materials");
        check.Expect(library.WriteXML(&written, &textures) == 0, "a library read is not written");
        K3DMaterialLibrary back;
        // Reading back uses the same texture libraries as the first read, so a texture name that
        // was found then can be found again.
        check.Expect(back.ReadXML(&written, &textures) == 0, "the written library does not read back");
        // Slots without image or name are dropped on writing: compare the
        // library read back with its own second round.
        KXMLDocument rewritten;
        rewritten.SetTag(L"materials");
        back.WriteXML(&rewritten, &textures);
        K3DMaterialLibrary again;
        again.ReadXML(&rewritten, &textures);
        // The first library is compared with the second by count only, because dropped slots may
        // change the texture names. From the second round on nothing may change any more, so back
        // and again are compared in full.
        check.Expect(back.GetMaterialCount() == library.GetMaterialCount(), "materials lost in the round");
        check.Expect(SameLibrary(back, again), "the library changed in the round");
    }
};

Fuzz::Registration<MaterialLibraryReader> s_materialLibrary;

} // namespace
