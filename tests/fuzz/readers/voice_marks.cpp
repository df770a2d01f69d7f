// Reader of voice marks files: mutated ".wmk" documents loaded beside a
// voice and queried.  Whatever the bytes, the marks stay within their caps,
// stay sorted and every mark read is found again by its name.
#include "fuzz_harness.h"

#include "common/calvoria/cgl_message_processor.h"
#include "common/kovara/ksys_memory_reference_file.h"

#include <string>

namespace {

// Parses the input as XML, hands its marks element to a fresh VoiceMarks and then checks the
// filled table entry by entry: name length, lookup by name and order against the entry before.
// Input that does not parse, or a mutated one without that element, ends the run with nothing
// reported. The exact count and values are demanded only of the unchanged seed.
class VoiceMarksReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "voice_marks"; }
    uint32_t SeedNumber() const override { return 0x7D1C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        const std::string text =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<marks><mark name=\"lip\" pos=\"44100\" "
            "length=\"300\"/><note/><mark name=\"li\" pos=\"10\"/><mark pos=\"5\"/>"
            "<mark name=\"lip\" pos=\"-1\"/><mark name=\"\xE5\xA3\xB0\" length=\"7\"/></marks>";
        seeds.push_back(Fuzz::MakeSeed("marks", Fuzz::Bytes(text.begin(), text.end())));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KXMLDocument document;
        KSystem::KMemoryReferenceFile file;
        file.AttachMemory(const_cast<uint8_t *>(input.data()), static_cast<uint32_t>(input.size()));
        if (document.ReadDocument(file, &document) != 0)
            return;
        KSystem::KXMLDocument *pMarks = document.GetChild(L"marks");
        check.Expect(pMarks != nullptr || !check.Intact(), "the seed has no marks element");
        if (pMarks == nullptr)
            return;
        CalvoriaGL::CGLMessageProcessor::VoiceMarks marks;
        marks.Read(pMarks, nullptr);
        typedef CalvoriaGL::CGLMessageProcessor::VoiceMarks VoiceMarks;
        check.Expect(marks.GetCount() <= VoiceMarks::maxMarks, "marks above the cap");
        // The seed holds five mark elements and a note, and four entries must result. U+58F0
        // stands in the seed as the UTF-8 bytes E5 A3 B0, so finding it also tests the decoding.
        check.Expect(!check.Intact() ||
                         (marks.GetCount() == 4 && marks.Find(L"\u58F0") != nullptr && marks.Find(L"li")->m_nPos == 10),
                     "the seed's marks were not read");
        for (uint32_t i = 0; i < marks.GetCount(); ++i) {
            const VoiceMarks::Entry &entry = *marks.m_arrayEntries[i];
            check.Expect(entry.m_strName.GetLength() <= VoiceMarks::maxNameLength, "a mark name above the cap");
            const VoiceMarks::Entry *pFound = marks.Find(CalvoriaGL::CGLTextOf(entry.m_strName));
            // Names are compared, not entry addresses, so with a repeated name either entry
            // satisfies this.
            check.Expect(pFound != nullptr && pFound->m_strName == entry.m_strName, "a mark is not found by its name");
            // Equal neighbours pass, and a prefix sorts first, so "li" belongs before "lip"; the
            // first entry has nothing before it.
            if (i != 0)
                check.Expect(std::wstring(CalvoriaGL::CGLTextOf(entry.m_strName)) >=
                                 std::wstring(CalvoriaGL::CGLTextOf(marks.m_arrayEntries[i - 1]->m_strName)),
                             "the marks are not sorted");
        }
        // The result is dropped: the lookup of an empty name only has to return, even when no
        // marks were read.
        marks.Find(L"");
    }
};

Fuzz::Registration<VoiceMarksReader> s_voiceMarks;

} // namespace
