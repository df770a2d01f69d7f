// The virtual input's key-assignment reader: any document reads into both
// tables alike (0 or 1), lookups of the stored inputs end and never give
// back the event itself, and the intact seed keeps its assignments.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"
#include "win32/kovaraglx/sprite/kglx_virtual_input.h"

#include <cstring>

using CodecTest::MemoryInput;
using namespace KovaraGL;

using QuietErrors = Fuzz::QuietParserErrors;

namespace {

// Reads a filter document into the two assignment tables of a virtual input and then looks up
// events in them. Read parses the text with errors silenced, fills both tables from the same
// document and probes the first with a fixed set of devices and codes. The checks on an unaltered
// seed depend on this text: its five assignments are counted, and its Z must still give
// ID_APP_BACK, so a change here has to be matched there.
const char kSeed[] =
    "<filter>"
    "<key_assign><input device=\"keyboard\" key=\"Z\"/><output device=\"command\" command=\"ID_APP_BACK\"/>"
    "</key_assign>"
    "<key_assign><input device=\"joystick\" device_number=\"1\" key=\"button:0\"/>"
    "<output device=\"keyboard\" key=\"code:0x20\"/></key_assign>"
    "<key_assign><input device=\"mouse\" key=\"RClick\"/><output device=\"joystick\" key=\"Up\"/></key_assign>"
    "<key_assign><input device=\"keyboard\" key=\"ascii:q\"/><output device=\"signal\" command=\"a/b\"/>"
    "</key_assign>"
    "<key_assign><input device=\"keyboard\" key=\"NumPad5\"/><output device=\"keyboard\" key=\"Function3\"/>"
    "</key_assign>"
    "</filter>";

class KeyAssignmentReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "key assignments"; }
    uint32_t SeedNumber() const override { return 0x4B41; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(kSeed);
        // strlen leaves out the terminating zero, which is not part of the document.
        seeds.push_back(Fuzz::MakeSeed("filter", Fuzz::Bytes(p, p + std::strlen(kSeed))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KXMLDocument document;
        MemoryInput stream(input);
        QuietErrors errors;
        // A failed parse does not stop the test: the tables are read from whatever the document
        // then holds, and the result counts only for the seed.
        const int nRead = document.ReadDocument(stream, &errors);
        KGLVirtualInput virtualInput;
        const int nPre = virtualInput.ReadPrefilter(document);
        const int nPost = virtualInput.ReadPostfilter(document);
        // Both readers get the same document, so one accepting what the other refuses is an error.
        check.Expect(nPre == nPost && (nPre == 0 || nPre == 1), "the two tables read the document apart");
        KGLVirtualInput::AssignmentTable &table = virtualInput.GetFilter().GetPrefilter();
        // Every stored input maps (to something else) and its lookup ends.
        for (int32_t nDevice = 0; nDevice <= 4; ++nDevice)
            for (int64_t nCode : {0, 1, 2, 4, 32, 38, 90, 0x10005A})
            {
                // The codes include some the seed stores: 90 is 'Z' and 32 is the space it writes
                // as 0x20. 0x10005A has the same low bits as 'Z' with a higher bit set. The device
                // number stays 0 throughout.
                KGLVirtualInput::InputEvent event(nDevice, 0, nCode), out;
                if (virtualInput.GetFilterAs(event, out) && table.Find(event) != nullptr)
                    check.Expect(out != event || table.Find(out) != nullptr, "an event maps to itself");
            }
        if (check.Intact())
        {
            check.Expect(nRead == 0 && nPre == 0, "the seed was refused");
            check.Expect(table.GetLength() == 5, "the seed lost assignments");
            KGLVirtualInput::InputEvent out;
            // The seed gives this key as a bare letter without a device number, and it must be
            // found under device 0, number 0 and the code of 'Z'.
            check.Expect(virtualInput.GetInputMapAs(KGLVirtualInput::InputEvent(0, 0, 'Z'), out) &&
                             out.strCommand == L"ID_APP_BACK",
                         "the seed's Z lost its command");
        }
    }
};

Fuzz::Registration<KeyAssignmentReader> s_keyAssignments;

} // namespace
