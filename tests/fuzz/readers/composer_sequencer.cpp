// Reader of composer "sequencer" elements: any bytes read as a document and
// then as the sequencer of every type code must not crash or hang; what a
// sequencer writes reads back to the same keyframes and samples (the
// rotation sequencer's samples pass through a matrix, so it is checked on
// its keyframe count only).
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/composer/k3d_composer_typed_sequencers.h"

#include <memory>
#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DSceneComposer;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// The tag is set here because ReadText looks for a child of that name. nType must be the code the
// sequencer was created with.
std::wstring Written(K3DSceneComposer::Sequencer &sequencer, int nType)
{
    KXMLDocument element;
    element.SetTag(L"sequencer");
    sequencer.WriteXML(&element, nType, 1);
    KSystem::KString text;
    element.ToString(text);
    return KovaraGL::ComposerText(text);
}

// Makes a new sequencer from the text, which the caller owns and which outlives the document it
// was read from. nType must be a code for which CreateSequencer returns an object; Read has
// skipped the others by the time it calls this.
std::unique_ptr<K3DSceneComposer::Sequencer> ReadText(const std::wstring &text, int nType)
{
    KXMLDocument document;
    QuietErrors errors;
    document.ParseText(text.c_str(), &errors);
    std::unique_ptr<K3DSceneComposer::Sequencer> sequencer(K3DSceneComposer::CreateSequencer(nType));
    sequencer->ReadXML(document.GetChild(L"sequencer"), nType);
    return sequencer;
}

class ComposerSequencerReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "composer_sequencer"; }
    uint32_t SeedNumber() const override { return 0x5E02; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The keyframes stand out of order, at frames 10, 0 and 4, and carry three, nine and one
        // numbers. Each type code reads this same text, so the number of values often does not fit
        // the type.
        seeds.push_back(Fuzz::MakeSeed(
            "spline keyframes",
            FromText("<sequencer interpolation=\"spline\"><default value=\"1 2 3\"/>"
                     "<keyframe frame=\"10\" flags=\"corner\" in_speed=\"1\" out_speed=\"0.5\" value=\"1 0 0\"/>"
                     "<keyframe frame=\"0\" value=\"0 1 0 0 0 1 1 0 0\"/><keyframe frame=\"4\" value=\"2.5\"/>"
                     "</sequencer>")));
        // The first keyframe has only handle1 while the second has both handles, so a missing
        // handle is covered too.
        seeds.push_back(Fuzz::MakeSeed(
            "bezier handles", FromText("<sequencer interpolation=\"bezier\"><keyframe frame=\"0\" value=\"0 0 0\" "
                                       "handle1=\"1 1 1\"/><keyframe frame=\"6\" handle0=\"2 2 2\" value=\"3 3 3\" "
                                       "handle1=\"4 4 4\"/></sequencer>")));
        // The sequence announces a duration of 3 and holds three samples, each closed by a slash,
        // of three, one and nine numbers. One of the keyframes beside it has a word as its value.
        seeds.push_back(Fuzz::MakeSeed("baked samples",
                                       FromText("<sequencer><keyframe frame=\"0\" value=\"1\"/><keyframe frame=\"2\" "
                                                "value=\"go\"/><sequence duration=\"3\" first_frame=\"0\">1 2 3 / 4 / "
                                                "1 0 0 0 1 0 0 0 1 / </sequence></sequencer>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        document.ReadDocument(stream, &errors);
        KXMLDocument *pElement = document.GetChild(L"sequencer");
        // Without a sequencer element the document itself is read as one, so keyframes at the top
        // level of a damaged input still reach the sequencers.
        if (pElement == nullptr)
            pElement = &document;
        // Goes one step beyond 0 to 15 at both ends, so CreateSequencer is also asked for codes
        // outside that range; a null answer just skips the code.
        for (int nType = -1; nType <= 16; ++nType) {
            std::unique_ptr<K3DSceneComposer::Sequencer> sequencer(K3DSceneComposer::CreateSequencer(nType));
            if (sequencer == nullptr)
                continue;
            sequencer->ReadXML(pElement, nType);
            // Comes before the first write, so that text is taken from a sequencer that has
            // already been prepared.
            sequencer->PrepareSequence();
            const std::wstring first = Written(*sequencer, nType);
            std::unique_ptr<K3DSceneComposer::Sequencer> back = ReadText(first, nType);
            check.Expect(back->GetKeyframeCount() == sequencer->GetKeyframeCount(),
                         "the written keyframes do not read back");
            if (nType == K3DSceneComposer::typeRotation)
                continue;
            // The text of the reread sequencer is the reference for the last check, not the first
            // text: the first comes from a prepared sequencer, while back has only been read.
            const std::wstring second = Written(*back, nType);
            // Each ReadText call builds its own sequencer, which lives until the end of the
            // statement, long enough for Written to use it.
            check.Expect(ReadText(second, nType) != nullptr && Written(*ReadText(second, nType), nType) == second,
                         "the written sequencer does not read back the same");
        }
    }
};

Fuzz::Registration<ComposerSequencerReader> s_composerSequencer;

} // namespace
