// Readers of the text style records: their stream forms (any bytes give
// either a full record, written back to the same bytes with the pointer
// words 0, or the result 1 for a short stream, with the record unchanged)
// and the text-style XML of skins, forms and message markup (any document
// leaves every size inside its limits, every colour premultiplied, the
// shadow and border flags agreeing with their colours, and the faces
// pointing at the reader's own texts).
#include "fuzz_text_support.h"

#include "tests/support/codec/code_stream_helpers.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstring>
#include <initializer_list>
#include <string>

using CodecTest::MemoryInput;
using CodecTest::MemoryOutput;
using namespace KovaraGL;

using QuietErrors = Fuzz::QuietParserErrors;

namespace {

// Copies n bytes out of p, so the result does not depend on the source staying alive. The XML
// seeds pass strlen as n, which leaves the terminating zero out of the input.
Fuzz::Bytes Bytes(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return Fuzz::Bytes(b, b + n);
}

// Reads one record from the front of the input and checks the result, the
// unchanged record of a short read and the written form of a full one.
// Offsets are those of the pointer words the form writes as 0.
template <class T>
void CheckRecord(const Fuzz::Bytes &input, uint32_t nSize, std::initializer_list<uint32_t> pointerWords,
                 Fuzz::Check &check)
{
    T record;
    // Never handed to Read, so it keeps the default values that a short read must leave in the
    // other record.
    const T fresh;
    MemoryInput stream(input, 7);
    const int nResult = record.Read(stream);
    // nSize is the length of the stream form. An input longer than that still counts as a full
    // record: only its first nSize bytes are compared below, which lets one input serve records of
    // several sizes.
    if (input.size() < nSize) {
        check.Expect(nResult == 1, "a short stream read as a record");
        check.Expect(std::memcmp(&record, &fresh, sizeof(T)) == 0, "a short read changed the record");
        return;
    }
    check.Expect(nResult == 0, "a full record refused");
    MemoryOutput out;
    check.Expect(record.Write(out) == 0, "a record read could not be written");
    Fuzz::Bytes expected(input.begin(), input.begin() + nSize);
    // The memset has no bounds check, so each offset must leave four bytes before nSize. For the
    // lettering context, 68 + 4 is exactly its 72.
    for (uint32_t nOffset : pointerWords)
        std::memset(expected.data() + nOffset, 0, 4);
    check.Expect(out.m_data == expected, "the record read does not write back to its bytes");
}

class TextStyleRecordReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "text style records"; }
    uint32_t SeedNumber() const override { return 0x7E57; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        KGLSpriteTextStyle style;
        style.textStyle.boxAlign = 0x12;
        style.textStyle.context.rectWritable = KGLRect(1, 2, 300, 400);
        style.textStyle.decoration.nFlags = 0xF;
        style.rubyFont = {1, 9, nullptr};
        MemoryOutput out;
        style.Write(out);
        seeds.push_back(Fuzz::MakeSeed("styled text", out.m_data));
        // The zeros have the full length of the largest form checked in Read, 292 bytes, because
        // an unchanged seed that is shorter fails the last check there.
        seeds.push_back(Fuzz::MakeSeed("zeros", Fuzz::Bytes(292, 0)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        // Offsets of the pointer words: the prohibition set, the gradient
        // table and the faces.
        CheckRecord<KGLLetteringContext>(input, 72, {68}, check);
        CheckRecord<KGLTextDecoration>(input, 48, {36}, check);
        // Nested parts shift the offsets: the lettering context starts at 16 and the decoration at
        // 88, so their pointers lie at 84 and 124. The decoration's 48 bytes end the form at 136.
        CheckRecord<KGLTextStyle>(input, 136, {12, 16 + 68, 88 + 36}, check);
        // The first three offsets repeat those of the text style, which comes first. The ruby face
        // is at 144, and the link decorations start at 148, 196 and 244, 48 bytes apart, the last
        // ending at 292.
        CheckRecord<KGLSpriteTextStyle>(input, 292, {12, 16 + 68, 88 + 36, 144, 148 + 36, 196 + 36, 244 + 36}, check);
        KGLSpriteTextStyle style;
        const wchar_t *pwszOwn = L"own";
        // A non-null marker set before the read. Finding the same address afterwards shows that
        // the stream's word at this place was skipped and not stored as a pointer.
        style.textStyle.context.strProhibition = pwszOwn;
        MemoryInput stream(input);
        if (style.Read(stream) == 0) {
            check.Expect(style.textStyle.context.strProhibition == pwszOwn, "the prohibition pointer was read");
            check.Expect(style.textStyle.font.face == nullptr && style.rubyFont.face == nullptr,
                         "a face pointer was read");
            for (const KGLTextDecoration &d : style.linkDecorations)
                check.Expect(d.pGradient == nullptr, "a gradient pointer was read");
        }
        // Mutated inputs may be short, so the length is demanded only of unchanged seeds.
        if (check.Intact())
            check.Expect(input.size() >= 292, "a seed was refused");
    }
};

// Premultiplied: no colour channel above the alpha.
bool Premultiplied(uint32_t color)
{
    // With 0x80402010 the alpha is 0x80 and the channels 0x40, 0x20 and 0x10 all pass; 0x40800000
    // fails, since 0x80 exceeds 0x40. Alpha 0 admits only the value 0.
    const uint32_t a = color >> 24;
    return ((color >> 16) & 0xFF) <= a && ((color >> 8) & 0xFF) <= a && (color & 0xFF) <= a;
}

void CheckDecoration(const KGLTextDecoration &d, Fuzz::Check &check)
{
    check.Expect(Premultiplied(d.rgbaBody) && Premultiplied(d.rgbaShadow) && Premultiplied(d.rgbaBorder),
                 "a colour read is not premultiplied");
    // Between two bools, <= means "implies": a set flag needs a non-zero alpha, while a visible
    // colour with the flag clear is accepted. The border check below uses == and so binds both
    // ways.
    check.Expect(((d.nFlags & KGLTextDecoration::flagShadow) != 0) <= ((d.rgbaShadow >> 24) != 0),
                 "a shadow switched on with an invisible colour");
    check.Expect(d.widthBorder == 0 || d.widthBorder == 1, "a border width the description cannot give");
    check.Expect(((d.nFlags & KGLTextDecoration::flagBorder) != 0) == (d.widthBorder != 0),
                 "the border flag and width disagree");
}

// Compares addresses, not characters, so an equal text stored elsewhere is refused. The exception
// is an empty string, for which a pointer to some other empty text also passes. A null face passes
// only when the string's own buffer is null.
bool PointsAt(const wchar_t *pwszFace, const KSystem::KString &strFace)
{
    return pwszFace == strFace.GetBuffer() || (pwszFace != nullptr && pwszFace[0] == 0 && strFace.GetLength() == 0);
}

class TextStyleXmlReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "text style descriptions"; }
    uint32_t SeedNumber() const override { return 0x7E58; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Together the seeds reach every element the checks concern: the first has the
        // arrangement, font, shadow and border, the second the ruby font and the three link
        // states. Their numbers mix hexadecimal, decimal and leading-zero forms.
        const char *const kSeeds[][2] = {
            {"text style",
             "<style><arrange box_align=\"right vcenter\" align=\"top\" line_height=\"0x20\" indent=\"010\" "
             "pitch=\"2\" tab_pitch=\"64\" left=\"4\" top=\"8\" width=\"320\" height=\"200\"/>"
             "<font face=\"Default\" size=\"24\" bold=\"true\" italic=\"false\"/>"
             "<text color=\"0xFF8040\" transparency=\"32\"/><shadow color=\"0x000000\" x=\"2\" y=\"2\"/>"
             "<border color=\"0xFFFFFF\" transparency=\"0\"/></style>"},
            {"message style",
             "<style><font face=\"FixedDefault\" size=\"20\"/><ruby face=\"Default\" size=\"8\" bold=\"true\"/>"
             "<link><normal><text color=\"0x0000FF\"/></normal><focus><shadow color=\"0xFF0000\" "
             "transparency=\"128\"/></focus><pushing><border color=\"0x00FF00\" transparency=\"300\"/>"
             "</pushing></link></style>"},
        };
        for (const auto &seed : kSeeds)
            seeds.push_back(Fuzz::MakeSeed(seed[0], Bytes(seed[1], std::strlen(seed[1]))));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        KSystem::KXMLDocument document;
        MemoryInput stream(input);
        QuietErrors errors;
        // Errors are expected from mutated text, so the result is judged only for unchanged seeds.
        // Whatever tree was built is still read as a style below.
        const int nRead = document.ReadDocument(stream, &errors);
        if (check.Intact())
            check.Expect(nRead == 0, "a seed document read with errors");
        KSystem::KXMLDocument *pElement = nullptr;
        // Takes the first element among the top-level nodes, since other kinds of node may precede
        // it. Without one there is no style to read, and the input ends there.
        for (uint32_t i = 0; i < document.GetChildCount() && pElement == nullptr; ++i)
            if (document.GetChildAt(i)->GetNodeType() == KSystem::KXMLDocument::nodeElement)
                pElement = document.GetChildAt(i);
        if (pElement == nullptr)
            return;
        KGLSpriteTextStyle style;
        // These strings own the characters the style's faces point at, so they must live until the
        // last face check.
        KSystem::KString strFace, strRubyFace;
        kglReadMessageStyle(style, strFace, strRubyFace, *pElement);
        const KGLFontStyle &font = style.textStyle.font;
        check.Expect(font.size >= kglMinTextFontSize && font.size <= kglMaxTextFontSize, "a font size out of limits");
        // Ruby text may have size 0, below the minimum that the main font must keep.
        check.Expect(style.rubyFont.size >= 0 && style.rubyFont.size <= kglMaxTextFontSize,
                     "a ruby size out of limits");
        // The main face may also keep the pointer of a default-constructed style, as when the
        // description names no font. The ruby face below has no such alternative.
        check.Expect(font.face == KGLTextStyle().font.face || PointsAt(font.face, strFace),
                     "the face points at another text");
        check.Expect(PointsAt(style.rubyFont.face, strRubyFace), "the ruby face points at another text");
        CheckDecoration(style.textStyle.decoration, check);
        for (const KGLTextDecoration &d : style.linkDecorations)
            CheckDecoration(d, check);
        const uint32_t nAlign = style.textStyle.boxAlign;
        // The mask leaves two fields of two bits each, at bits 0 to 1 and 4 to 5. So 0x12 passes,
        // while 0x04 or 0x40 fails.
        check.Expect((nAlign & ~0x33u) == 0, "a box alignment the words cannot give");
        check.Expect(style.textStyle.context.typeAlignment <= 3 && style.textStyle.context.flagVertical <= 1,
                     "an alignment the description cannot give");
    }
};

Fuzz::Registration<TextStyleRecordReader> s_textStyleRecords;
Fuzz::Registration<TextStyleXmlReader> s_textStyleXml;

} // namespace
