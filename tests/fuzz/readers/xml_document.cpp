// Reader of XML documents (KSystem::KXMLDocument on its own): any bytes read
// as a document must end with a result word, a failure reported as an
// error; whatever tree was read is written and copied, and a tree read
// without error is written, read back without error and written again to
// the same bytes (the writer's promise that reading its output gives the
// same tree), after at most one round that joins side-by-side texts.  Seeds: documents the engine writes,
// hand-written ones with the constructs the writer never makes
// (declarations, entities, CDATA, comments, processing instructions), and
// long repeated stretches of the constructs whose terminators are searched.
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstring>
#include <string>

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;
using KSystem::KXMLDocument;

using Fuzz::FromText;

namespace {

// Counts the problems a read reports, and prints nothing.
class QuietErrors : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *, const wchar_t *) override { ++m_nErrors; }
    void OnWarning(KSystem::KStringParser *, const wchar_t *) override {}
    uint32_t m_nErrors = 0;
};

Fuzz::Bytes Written(KXMLDocument &document, int *pnResult)
{
    MemoryOutput out;
    *pnResult = document.WriteDocument(out);
    return out.m_data;
}

// A text repeated to fill about n bytes.
std::string Repeated(const std::string &piece, size_t n)
{
    std::string text;
    while (text.size() < n)
        text += piece;
    return text;
}

class XMLDocumentReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "xml_document"; }
    uint32_t SeedNumber() const override { return 0x0D0C; }
    // Some seeds are long stretches read in full several times.
    uint32_t ShortCount() const override { return 200; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // A tree of every node kind the writer makes, with texts that need
        // references (blanks, line breaks, markup characters, Japanese).
        KXMLDocument written;
        KXMLDocument *pRoot = written.GetOrAddElement(L"config");
        pRoot->SetAttribute(L"name", L"ゲーム \"<&>\"\tx");
        pRoot->SetAttrInteger(L"count", -42);
        pRoot->SetAttrHexInteger(L"mask", 0xBEEF);
        KXMLDocument *pDisplay = pRoot->CreateElementByPath(L"display\\boot_name");
        if (pDisplay != nullptr)
            pDisplay->SetText(L"  line one\r\nline two  ");
        KXMLDocument *pList = pRoot->GetOrAddElement(L"list");
        for (int i = 0; pList != nullptr && i < 4; ++i) {
            KXMLDocument *pItem = pList->CreateNode();
            if (pItem == nullptr)
                break;
            pItem->SetTag(L"item");
            pItem->SetAttrInteger(L"id", i);
            pItem->SetAttrReal(L"weight", 0.25 * i);
            pItem->AddText(i % 2 == 0 ? L"偶数" : L"a&b<c>");
            pList->AddChildNode(pItem);
        }
        int nResult = 0;
        seeds.push_back(Fuzz::MakeSeed("written tree", Written(written, &nResult)));
        m_sound.clear();
        seeds.push_back(Fuzz::MakeSeed(
            "hand document",
            FromText("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                     "<!DOCTYPE doc [<!ENTITY who \"world &amp; more\"><!ENTITY e2 \"&who;&who;\">]>\r\n"
                     "<!-- a comment -- with dashes -->\r\n<?style sheet=\"a.css\"?>\r\n"
                     "<doc a='single' b=\"&lt;&#65;&#x42;&#12354;\" c=unquoted>"
                     "<![CDATA[raw <text> & ]] here]]>&e2;&nbsp;&unknown;<empty/><x:y z:w=\"1\">t</x:y>"
                     "</doc>\r\n")));
        seeds.push_back(Fuzz::MakeSeed(
            "shift_jis document",
            FromText("<?xml version=\"1.0\" encoding=\"shift_jis\"?><a x=\"\x83\x51\x81\x5B\x83\x80\">"
                     "\x93\xFA\x96\x7B<b/></a>")));
        // The seeds so far read without error; those below report theirs.
        for (const Fuzz::Seed &seed : seeds)
            m_sound.push_back(seed.bytes);
        seeds.push_back(
            Fuzz::MakeSeed("deep nesting", FromText(Repeated("<n>", 600) + "text" + Repeated("</n>", 800))));
        // Long stretches of constructs whose terminator is searched for.
        seeds.push_back(Fuzz::MakeSeed("unclosed comments", FromText("<a>" + Repeated("<!--", 1000))));
        seeds.push_back(Fuzz::MakeSeed("unclosed sections", FromText("<a>" + Repeated("<![CDATA[", 1000))));
        seeds.push_back(Fuzz::MakeSeed("unclosed instructions", FromText("<a>" + Repeated("<?", 1000))));
        seeds.push_back(Fuzz::MakeSeed("ampersands", FromText("<a b=\"" + Repeated("&", 2000) + ";\">" +
                                                              Repeated("&", 2000) + ";</a>")));
        seeds.push_back(Fuzz::MakeSeed("many attributes", FromText("<a " + Repeated("k1=\"v\" ", 4000) + "/>")));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        MemoryInput stream(input);
        KXMLDocument document;
        QuietErrors errors;
        const int nRead = document.ReadDocument(stream, &errors);
        check.Expect(nRead == 0 || nRead == 1, "result word");
        check.Expect(nRead == 0 || errors.m_nErrors != 0, "a failed read reported no error");
        if (check.Intact())
            for (const Fuzz::Bytes &sound : m_sound)
                check.Expect(input != sound || nRead == 0, "seed read with errors");

        int nWrite = 0;
        const Fuzz::Bytes first = Written(document, &nWrite);
        check.Expect(nWrite == 0, "a tree read is not written");
        KXMLDocument copy;
        check.Expect(copy.CopyFrom(document) == 0, "copy refused");
        check.Expect(Written(copy, &nWrite) == first, "the copy writes other bytes");
        // A document read without error is a tree the writer must keep: its
        // output reads back without error and writes the same bytes again.
        // Text nodes side by side (the reader makes them where a
        // declaration or an instruction stood between two texts) are
        // written one a line and read back as one: such a tree settles
        // after one more round.
        if (nRead != 0)
            return;
        const Fuzz::Bytes second = RoundTrip(first, check);
        if (second != first)
            check.Expect(RoundTrip(second, check) == second, "the written tree does not read back as itself");
    }

private:
    // The document written, read back (which must report no error) and
    // written again.
    static Fuzz::Bytes RoundTrip(const Fuzz::Bytes &written, Fuzz::Check &check)
    {
        MemoryInput again(written);
        KXMLDocument back;
        QuietErrors backErrors;
        check.Expect(back.ReadDocument(again, &backErrors) == 0, "the written tree reads with errors");
        int nWrite = 0;
        return Written(back, &nWrite);
    }

    std::vector<Fuzz::Bytes> m_sound;
};

Fuzz::Registration<XMLDocumentReader> s_xmlDocument;

} // namespace
