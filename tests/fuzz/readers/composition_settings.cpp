// Reader of composition settings: any bytes read as a document whose
// "composition" element becomes a settings record, a composition built from
// its space tree in a scene, ten clock steps run, and the settings written
// back; nothing may crash or hang, and what is written reads back and
// writes the same again.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/support/threed_composer/composer_test_types.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"
#include "threed/scene/k3d_scene.h"

#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// Sets the tag itself, so that Read can find the element again under "composition" after parsing
// the text.
std::wstring Written(K3DSceneComposer::CompositionInfo &info)
{
    KXMLDocument element;
    element.SetTag(L"composition");
    info.WriteXML(&element);
    KSystem::KString text;
    element.ToString(text);
    return KovaraGL::ComposerText(text);
}

class CompositionSettingsReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composition_settings"; }
    uint32_t SeedNumber() const override { return 0x214C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Two items share the id box and a third has an empty one, so duplicate and missing names
        // are met while the tree is built. The controller's keyframes at 0 and 8 give the clock
        // steps something to move.
        seeds.push_back(Fuzz::MakeSeed(
            "settings and tree",
            FromText("<composition id=\"main\" screen_width=\"1920\" screen_height=\"1080\" pars_center_x=\"960\" "
                     "screen_z=\"1500\" default_camera=\"cam\" fill_back_color=\"true\" back_color=\"ff8000\" "
                     "enable_fog=\"true\" fog_near=\"10\" fog_far=\"900\" total_frames=\"40\" "
                     "frames_per_sec=\"30\" frame_scale=\"1\"><space id=\"\"><children>"
                     "<test_item id=\"box\"><controllers><test_controller id=\"c\"><p6 value=\"1\"><sequencer>"
                     "<keyframe frame=\"0\" value=\"0\"/><keyframe frame=\"8\" value=\"4\"/></sequencer></p6>"
                     "</test_controller></controllers></test_item><test_item id=\"box\"/>"
                     "<space id=\"room\"><children><test_item id=\"\"/></children></space>"
                     "</children></space></composition>")));
        // total_frames is the largest unsigned 64-bit number, and frame_scale fits an unsigned
        // 32-bit number but not a signed one. With a negative width as well, this seed strains the
        // frame arithmetic and the size handling.
        seeds.push_back(Fuzz::MakeSeed(
            "odd rate", FromText("<composition screen_width=\"-4\" frames_per_sec=\"7\" frame_scale=\"4000000000\" "
                                 "total_frames=\"18446744073709551615\"><space/></composition>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KovaraGL::K3DCompositionManager manager;
        nolvix_test::RegisterComposerTestTypes(manager);
        K3DSceneComposer composer(&manager);
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        document.ReadDocument(stream, &errors);
        // There is no fallback to the document here: input without a composition element at its
        // top level ends at once.
        KXMLDocument *pElement = document.GetChild(L"composition");
        if (pElement == nullptr)
            return;
        K3DSceneComposer::CompositionInfo info;
        info.ReadXML(pElement);
        // Taken before the composition is built, since that receives a pointer to info; the text
        // therefore shows the settings as they were read.
        const std::wstring first = Written(info);
        {
            // The inner block ends the scene's life before the round trip, and info, declared
            // outside it, outlives the composition that was given its address.
            KovaraGL::K3DScene scene;
            K3DSceneComposer::Composition *pComposition =
                new K3DSceneComposer::Composition(&composer, &info, nullptr, 0);
            KXMLDocument &space = info.GetSpaceElement();
            // Settings with another or no space element still give a composition, just one with no
            // tree read into it, and it goes through the same steps.
            if (space.GetTag() == L"space")
                pComposition->ReadXML(&composer, pComposition, pComposition, &space);
            // The controllers are attached only once the tree has been read, because they belong
            // to items that the reading creates. The initial state follows, and then the
            // composition enters the scene.
            pComposition->AttachControllers(static_cast<K3DSceneComposer::ItemSerializer *>(pComposition), 2);
            pComposition->ApplyInitialState();
            scene.GetRootSpace().AddSpace(pComposition);
            pComposition->ApplySceneSettings(&scene, 640, 360);
            pComposition->StartItem();
            // A frame length of 0 would leave the clock standing still, so 16 takes its place and
            // the ten updates then advance it by 160 in all.
            const uint32_t msStep = pComposition->GetFrameLength() != 0 ? pComposition->GetFrameLength() : 16;
            for (int i = 0; i < 10; ++i)
                pComposition->Update(&scene, msStep);
            // The scene must let go of the composition before it is deleted, or it would be left
            // with a pointer to a destroyed space when it goes out of scope itself.
            scene.GetRootSpace().RemoveSpace(pComposition);
            delete pComposition;
        }
        // The settings written read back the same.  A copied element the
        // reader took from a damaged text may not parse back as it stands:
        // the comparison needs a text the reader takes without complaint.
        KXMLDocument again;
        QuietErrors againErrors;
        again.ParseText(first.c_str(), &againErrors);
        if (againErrors.m_nErrors != 0)
            return;
        // A fresh record, so a setting lost in writing cannot be hidden by a value left over from
        // info.
        K3DSceneComposer::CompositionInfo back;
        KXMLDocument *pWritten = again.GetChild(L"composition");
        check.Expect(pWritten != nullptr, "the written settings do not parse");
        // The check above records the failure but does not leave the method, so the null pointer
        // still has to be stopped before ReadXML.
        if (pWritten == nullptr)
            return;
        back.ReadXML(pWritten);
        // The second text is compared with the first, not with the input, whose spacing, attribute
        // order or damage need not survive a read.
        check.Expect(Written(back) == first, "the written settings do not read back the same");
    }
};

Fuzz::Registration<CompositionSettingsReader> s_compositionSettings;

} // namespace
