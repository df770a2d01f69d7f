// Reader of composer item elements: any bytes read as a document and then
// as an item with styles and controllers must not crash or hang; what the
// item writes reads back and writes the same text again (when the text
// parses without errors).  An element whose tag is an item word (a space
// with its children, the test item) is read by that class, any other by a
// plain serializer.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/composer/k3d_composition_manager.h"
#include "tests/support/threed_composer/composer_test_types.h"

#include <memory>
#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// The index is the type code: the constructor below gives kKeys[i] the code i, so an element p6 in
// a seed sets the parameter of type 6. The array and the loop must stay the same length.
const wchar_t *const kKeys[16] = {L"p0", L"p1", L"p2",  L"p3",  L"p4",  L"p5",  L"p6",  L"p7",
                                  L"p8", L"p9", L"p10", L"p11", L"p12", L"p13", L"p14", L"p15"};

// One parameter of each type code, its values in its sequencers' defaults.
class FuzzController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_DYNCREATE_CLASS(FuzzController)

public:
    FuzzController() : Controller(L"fuzz_controller")
    {
        // Runs once per controller made, so each instance declares the same sixteen parameters
        // before any element is read into it.
        for (int i = 0; i < 16; ++i)
            AddParameter(K3DSceneComposer::ParameterDesc{kKeys[i], i, 0, nullptr, nullptr, 0, 0, 0});
    }
    // Read puts this function into the runtime class, which is how a controller can be made from
    // its type record alone. It returns a bare pointer to a new object.
    static NSLObject *CreateObject() { return new FuzzController(); }
};

// One real, one vector and one string without flags, and an integer that carries flag 0x400. The
// "styled item" seed gives "hidden" the value 4, so the flagged entry is met in reading as well as
// in writing.
const K3DSceneComposer::ParameterDesc kItemParameters[] = {
    {L"real", K3DSceneComposer::typeReal, 0, nullptr, nullptr, 0, 0, 0},
    {L"vector", K3DSceneComposer::typeVector, 0, nullptr, nullptr, 0, 0, 0},
    {L"text", K3DSceneComposer::typeString, 0, nullptr, nullptr, 0, 0, 0},
    {L"hidden", K3DSceneComposer::typeInteger, 0x400, nullptr, nullptr, 0, 0, 0}};
// The 4 is the length of kItemParameters written out by hand; adding or removing a parameter means
// changing it too, or the table would miss an entry or run past the array.
const K3DSceneComposer::ItemSerializer::DescriptorTable kItemTable = {nullptr, 4, kItemParameters};

// The word is the element tag used in the seeds and the name the constructor passes to its base;
// all three must agree. The record is static because the manager is handed its address.
const KovaraGL::K3DCompositionTypeRecord kFuzzRecord = {L"fuzz_controller", &FuzzController::m_RuntimeClass};

// Both sides of the comparison in Read come from here, so they differ only if the items differ,
// not through formatting. Each call writes into a fresh element, so no text of an earlier item can
// mix in.
std::wstring Written(K3DSceneComposer &composer, K3DSceneComposer::ItemSerializer &item)
{
    KXMLDocument element;
    item.WriteXML(&composer, &element, 1);
    KSystem::KString text;
    element.ToString(text);
    return KovaraGL::ComposerText(text);
}

// The class of an item word, else a plain serializer.
K3DSceneComposer::ItemSerializer *MakeItem(K3DSceneComposer &composer, const wchar_t *pwszTag)
{
    // The caller owns the result in both cases, and Read puts it in a unique_ptr. The fallback is
    // built with the fixed word "item" whatever pwszTag was, so its type id need not be the tag it
    // was made for.
    if (K3DSceneComposer::ItemSerializer *pItem = composer.CreateItem(pwszTag))
        return pItem;
    return new K3DSceneComposer::ItemSerializer(L"item", &kItemTable);
}

class ComposerItemReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composer_item"; }
    uint32_t SeedNumber() const override { return 0x5E13; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Style and item each carry a fuzz_controller, under the ids a and b, and "text" has a
        // keyframe beside its plain value. The elements foo, other and kept match no parameter
        // declared here, and kept has a child of its own.
        seeds.push_back(Fuzz::MakeSeed(
            "styled item",
            FromText("<doc><style style_id=\"s\"><real value=\"2\"/><controllers><fuzz_controller id=\"a\">"
                     "<p6 value=\"1\"><sequencer><keyframe frame=\"0\" value=\"3\"/></sequencer></p6>"
                     "<foo/></fuzz_controller></controllers></style>"
                     "<item id=\"i\" ref_style=\"s\"><vector value=\"1 2 3\"/><hidden value=\"4\"/>"
                     "<text value=\"t\"><sequencer><keyframe frame=\"2\" value=\"go\"/></sequencer></text>"
                     "<controllers><fuzz_controller id=\"b\"><p10 value=\"x\"/><p1 value=\"1 1 1\"/>"
                     "</fuzz_controller><other/></controllers><kept x=\"1\"><deep/></kept></item></doc>")));
        // Spaces nested three deep (top, inner and one with an empty id), with a test_item that
        // has an empty id, one that has none, and an unknown word among the children. Both top and
        // its first test_item refer to the style s.
        seeds.push_back(Fuzz::MakeSeed(
            "space tree",
            FromText(
                "<doc><style style_id=\"s\"><transparency value=\"0.5\"/><controllers><test_controller>"
                "<p6 value=\"1\"><sequencer><keyframe frame=\"0\" value=\"3\"/></sequencer></p6>"
                "</test_controller></controllers></style>"
                "<space id=\"top\" ref_style=\"s\"><position value=\"1 2 3\"/><layered_refl_map value=\"viewport\"/>"
                "<space_ignore value=\"true\"><sequencer><keyframe frame=\"4\" value=\"false\"/></sequencer>"
                "</space_ignore><controllers><test_controller id=\"a\"><p9 value=\"t\"/></test_controller>"
                "</controllers><children><test_item id=\"\" ref_style=\"s\"><item_class value=\"field\"/>"
                "<kept/></test_item><space id=\"inner\"><children><space id=\"\"><children><test_item id=\"x\"/>"
                "</children></space></children></space><test_item/><unknown id=\"u\"/></children></space></doc>")));
        // Two controllers of one type sit on the same space under different ids. The first sets
        // many parameters and the second only two, so the rest of the second stay at their
        // defaults.
        seeds.push_back(Fuzz::MakeSeed(
            "space with a detailed water",
            FromText("<doc><space id=\"w\"><controllers><wave8_shader id=\"w\"><target_class value=\"scape\"/>"
                     "<simple_param value=\"false\"/><simple_param_seed value=\"42\"/>"
                     "<time_method value=\"by_parameter\"/><time value=\"1.5\"/><amplitube3 value=\"0.5\"/>"
                     "<frequency3 value=\"2\"/><direction7 value=\"0 1\"/></wave8_shader>"
                     "<wave8_shader id=\"s\"><simple_param_seed value=\"7\"/><master_scale value=\"2\"/>"
                     "</wave8_shader></controllers></space></doc>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Set before the record is registered and any element is read, so the runtime class can
        // already make controllers when the first fuzz_controller element turns up. Repeating it
        // for each input stores the same pointer.
        FuzzController::m_RuntimeClass.m_pfnCreateObject = &FuzzController::CreateObject;
        KovaraGL::K3DCompositionManager manager;
        manager.RegisterControllerType(&kFuzzRecord);
        nolvix_test::RegisterComposerTestTypes(manager);
        K3DSceneComposer composer(&manager);

        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        // The result is not looked at: whatever tree a damaged input leaves behind is still used.
        document.ReadDocument(stream, &errors);
        KXMLDocument *pRoot = document.GetChild(L"doc");
        // Input without a doc element is searched at its top level, so a bare item element is
        // still found and read.
        if (pRoot == nullptr)
            pRoot = &document;
        KXMLDocument *pItem = nullptr;
        for (uint32_t i = 0; i < pRoot->GetChildCount(); ++i) {
            KXMLDocument *pChild = pRoot->GetChildAt(i);
            if (pChild == nullptr || pChild->GetNodeType() != KXMLDocument::nodeElement)
                continue;
            // Children that SetStyle takes stay with the composer as styles; of the others the
            // last one wins. The item is only remembered here and read after the loop, so a style
            // that follows it in the text is already set by then.
            if (!composer.SetStyle(pChild))
                pItem = pChild;
        }
        if (pItem == nullptr)
            return;
        KSystem::KString strTag = pItem->GetTag();
        const std::wstring tag = KovaraGL::ComposerText(strTag);
        std::unique_ptr<K3DSceneComposer::ItemSerializer> item(MakeItem(composer, tag.c_str()));
        // The result is ignored, since an item read only in part must still be writable. The read
        // of its own output further down has to return 0.
        item->ReadXML(&composer, nullptr, nullptr, pItem);
        const std::wstring first = Written(composer, *item);

        // A kept element whose tag is no XML name (the reader takes some)
        // is written as it stands and does not parse back; the comparison
        // needs a text the reader takes without complaint.
        KXMLDocument again;
        QuietErrors againErrors;
        again.ParseText(first.c_str(), &againErrors);
        if (againErrors.m_nErrors != 0)
            return;
        // Made from the same tag and composer, so it has the same class and the same styles to
        // refer to as the first item. Both items are destroyed before the composer, and the
        // composer before the manager.
        std::unique_ptr<K3DSceneComposer::ItemSerializer> back(MakeItem(composer, tag.c_str()));
        // The lookup uses the type id, not the input's tag, because the plain serializer is named
        // "item" even when it was made for another word.
        KXMLDocument *pWritten = again.GetChild(item->GetTypeId());
        // The null test comes first and short-circuits, so ReadXML is not called with a missing
        // element.
        check.Expect(pWritten != nullptr && back->ReadXML(&composer, nullptr, nullptr, pWritten) == 0,
                     "the written item does not read back");
        check.Expect(Written(composer, *back) == first, "the written item does not read back the same");
    }
};

Fuzz::Registration<ComposerItemReader> s_composerItem;

} // namespace

NSL_IMPLEMENT_DYNCREATE_CLASS(FuzzController, KovaraGL::K3DSceneComposer::Controller)
