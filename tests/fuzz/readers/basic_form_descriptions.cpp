// The basic-form description reader: a description read as a document, and
// every form it declares built.  Any input reads (0) or is refused (1);
// building a form never fails, however its items and links are broken, and
// the intact seeds keep their forms and items.
#include "fuzz_harness.h"

#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_parser.h"

#include "tests/support/codec/memory_file_interface.h"

#include <cstring>

using namespace KovaraGL;

namespace {

// Two hand-written descriptions start the inputs, and each input goes through one path: a fresh
// parser reads the bytes from a memory file, lists the ids it stored, and builds every listed form
// into a form of its own. The seeds link forms in a circle, main to child and back in the first, a
// to b and back in the second, so a builder that followed such links without end would hang here.
// They also hold an image reference, none, that no resource declares.
const char *const kSeeds[] = {
    "<qvx4_basic_form><rectangles><rect id='r' x='1' y='2' width='3' height='4'/></rectangles>"
    "<resources><image id='img'/><sound id='snd' src='s.wav'/></resources>"
    "<image_sets><image_set id='set' duration='5'><image ref_id='img' frame_id='normal'/>"
    "<image ref_id='none'/></image_set></image_sets>"
    "<styles><check id='chk' imgset='set'/></styles>"
    "<forms><form id='main' width='64' height='32'>"
    "<stretch_frame id='sf' imgset='set' inner_margin_left='8'/>"
    "<track_bar id='tb' imgset='set' vertical='1'/><imgsel id='sel' imgset='set' track_bar='tb'/>"
    "<gauge_bar id='g' image='img'/><button id='b' style='chk'/>"
    "<form id='sub' form='child' buffered='1' scrollable='horz' scroll_bar='tb'/>"
    "<text id='t' width='20' height='8'/></form>"
    "<form id='child' width='16' height='16'><image id='i' image='img'/><form id='loop' form='main'/></form>"
    "</forms></qvx4_basic_form>",
    "<qvx4_basic_form><forms><form id='a'><form id='x' form='b'/></form>"
    "<form id='b'><form id='y' form='a'/><rich_text id='r' width='30' height='10' buffered='0'/></form>"
    "</forms></qvx4_basic_form>",
};

class BasicFormDescriptionReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "basic-form descriptions"; }
    uint32_t SeedNumber() const override { return 0xF0D2; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        for (const char *pszSeed : kSeeds) {
            const uint8_t *p = reinterpret_cast<const uint8_t *>(pszSeed);
            // The length comes from strlen, so the terminating zero is not part of the seed.
            seeds.push_back(Fuzz::MakeSeed(pszSeed, Fuzz::Bytes(p, p + std::strlen(pszSeed))));
        }
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KGLBasicFormParser parser;
        codec_test::MemoryFileInterface file(std::vector<uint8_t>(input.begin(), input.end()));
        const int nResult = parser.ReadForm(&file);
        check.Expect(nResult == 0 || nResult == 1, "the reader answered neither 0 nor 1");
        // The ids are listed even when the read answered 1, so whatever the parser kept from a
        // refused input has to build as well.
        KSystem::KObjectArray<KSystem::KString> ids;
        parser.ListFormIds(ids);
        uint32_t nItems = 0;
        for (uint32_t i = 0; i < ids.GetLength(); ++i) {
            // A new form for each id keeps one form's items out of the next one's count.
            KGLBasicForm form;
            check.Expect(parser.BuildFormById(&form, ids.GetAt(i)->GetTerminatedText(), nullptr) == 0,
                         "a stored form did not build");
            nItems += form.GetItemCount();
        }
        if (check.Intact()) {
            check.Expect(nResult == 0, "an intact seed was refused");
            // Both seeds declare two top-level forms; form elements nested inside them are items.
            // The smaller seed has x in a, and y and r in b, which gives the lower bound of 3.
            check.Expect(ids.GetLength() == 2 && nItems >= 3, "an intact seed lost its forms or items");
        }
    }
};

Fuzz::Registration<BasicFormDescriptionReader> s_basicFormDescriptions;

} // namespace
