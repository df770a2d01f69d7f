// Reader of cloth parameter elements (KovaraGL::K3DClothSimulator's
// ReadParameters): any bytes read as a document and then as parameters
// must leave every value finite, frame_per_sec above 0 and min_stretch not
// above max_stretch; the record written and read again is the same record.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "threed/scene/k3d_cloth_simulator.h"

#include <cmath>
#include <cstring>
#include <string>

using CodecTest::MemoryInput;
using KovaraGL::K3DClothSimulator;
using KSystem::KXMLDocument;

using QuietErrors = Fuzz::QuietParserErrors;
using Fuzz::FromText;

namespace {

// The loop is needed beside the comparisons: an infinite frame_per_sec is above 0 and would pass
// the last line. Equal stretch limits are accepted.
bool IsUsable(const K3DClothSimulator::Parameters &p)
{
    const float values[10] = {p.attenuation,      p.shrinkable,   p.elasticity, p.min_stretch,
                              p.max_stretch,      p.hardness,     p.effect,     p.frictional_resistance,
                              p.collision_radius, p.frame_per_sec};
    for (float f : values)
        if (!std::isfinite(f))
            return false;
    return p.frame_per_sec > 0 && p.min_stretch <= p.max_stretch;
}

class ClothParametersReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "cloth_parameters"; }
    uint32_t SeedNumber() const override { return 0x3D5C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        seeds.push_back(Fuzz::MakeSeed(
            "every parameter",
            FromText("<cloth attenuation=\"0.85\" shrinkable=\"0.2\" elasticity=\"0.4\" min_stretch=\"0.6\" "
                     "max_stretch=\"1.5\" hardness=\"0.25\" effect=\"0.75\" frictional_resistance=\"0.5\" "
                     "collision_radius=\"0.01\" frame_per_sec=\"30\"/>")));
        // Combines a zero rate, a number too large for a float, text that is no number, and a
        // min_stretch given without its max_stretch.
        seeds.push_back(
            Fuzz::MakeSeed("unusable values",
                           FromText("<cloth frame_per_sec=\"0\" min_stretch=\"2\" hardness=\"1e999\" effect=\"x\"/>")));
        seeds.push_back(Fuzz::MakeSeed("no attributes", FromText("<cloth/>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        // The result is not looked at: whatever tree a broken document leaves is passed on to the
        // parameters.
        document.ReadDocument(stream, &errors);
        // Without a cloth element the document node itself stands in, so mutated inputs still
        // reach ReadParameters.
        KXMLDocument *pElement = document.GetChild(L"cloth");
        if (pElement == nullptr)
            pElement = &document;
        K3DClothSimulator cloth;
        cloth.ReadParameters(pElement);
        // Taken by value, as the reference for both checks below.
        const K3DClothSimulator::Parameters read = cloth.GetParameters();
        check.Expect(IsUsable(read), "an unusable parameter was taken");
        KXMLDocument written;
        written.SetTag(L"cloth");
        cloth.WriteParameters(&written);
        K3DClothSimulator back;
        back.ReadParameters(&written);
        // The comparison is of bytes, not of values within a tolerance. WriteParameters must
        // therefore write enough digits for each float, 0.85 for example, to come back as exactly
        // the same bits; even a zero that changed its sign would fail.
        check.Expect(std::memcmp(&back.GetParameters(), &read, sizeof read) == 0,
                     "the written parameters do not read back the same");
    }
};

Fuzz::Registration<ClothParametersReader> s_clothParameters;

} // namespace
