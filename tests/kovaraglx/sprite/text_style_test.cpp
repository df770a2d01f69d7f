// The text style records: defaults, the stream forms against Python-built
// fixtures, the XML readers and the face-list rule.
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include "common/kovara/ksys_queue_buffer.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"
#include "tests/kovaraglx/sprite/text_style_fixtures.h"
#include "tests/support/kovaragl/font_test_support.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A null pointer becomes empty text, because constructing std::wstring from null is undefined. A
// null face and an empty one therefore look alike here, so the tests that need a null face compare
// the pointer itself.
std::wstring Text(const wchar_t *p)
{
    return p != nullptr ? std::wstring(p) : std::wstring();
}

// The length comes from the string object, not from a terminator. An empty literal stands in for a
// null buffer, which assumes that such a string reports length 0.
std::wstring Text(const KSystem::KString &s)
{
    return std::wstring(s.GetBuffer() != nullptr ? s.GetBuffer() : L"", s.GetLength());
}

class TextStyleRecords : public font_test::FontTablesTest
{};

// The records filled with the fixture's field values.
KGLLetteringContext FixtureContext()
{
    // strProhibition is not set, so it keeps the constructor's default. The stream carries the 18
    // values below as 72 bytes, and ExpectSameContext stops before that pointer.
    KGLLetteringContext c;
    c.ptCursor = KGLPoint(3, -4);
    c.rectWritable = KGLRect(1, 2, 300, -1);
    c.typeAlignment = 2;
    c.flagVertical = 1;
    c.pitchChar = 5;
    c.offsetChar = -6;
    c.scalePitch = 0x18000;
    c.spaceWideToNarrow = 7;
    c.spaceNarrowToWide = 8;
    c.pitchTab = 9;
    c.pitchLine = 10;
    c.widthIndent = 11;
    c.minHyphening = 12;
    c.maxProhibition = 13;
    return c;
}

// n picks a row of kWords and must be 0, 1 or 2, as nothing checks it. Row 0 gives each field a
// non-zero value; rows 1 and 2 differ from it, so link decorations read in the wrong order are
// noticed.
KGLTextDecoration FixtureDecoration(int n)
{
    static const uint32_t kWords[3][11] = {
        {0xF, 0x80402010, 2, 0xFF000000, 0x7F112233, 0xFFFFFFFF, 2, 3, 0x01020304, 4, 5},
        {1, 0xFF0000FF, 0, 0, 0x40404040, 2, 2, 0, 0, 0, 0},
        {2, 0xFFFF0000, 1, 0xFF00FF00, 0, 0, 0, 0, 0, 0, 7},
    };
    // Static, because the returned record keeps only the address and would otherwise point at a
    // dead local.
    static const uint32_t kTable[2] = {1, 2};
    const uint32_t *w = kWords[n];
    KGLTextDecoration d;
    d.nFlags = w[0];
    d.rgbaBody = w[1];
    d.widthBorder = (int32_t)w[2];
    d.rgbaBorder = w[3];
    d.rgbaShadow = w[4];
    // The table holds unsigned words, so negative values need the cast: in row 0, 0xFFFFFFFF
    // becomes x = -1, with y = 2.
    d.ptShadow = KGLPoint((int32_t)w[5], (int32_t)w[6]);
    d.widthBorder2 = (int32_t)w[7];
    d.rgbaBorder2 = w[8];
    // A real address, although the fixture bytes are fixed: the byte comparison can only hold if
    // Write does not put this address into the stream.
    d.pGradient = kTable;
    d.countGradient = w[9];
    d.lengthGradient = w[10];
    return d;
}

KGLTextStyle FixtureTextStyle()
{
    KGLTextStyle s;
    s.boxAlign = 0x21;
    s.font = {0x10002, 24, L"Face"};
    s.context = FixtureContext();
    s.decoration = FixtureDecoration(0);
    return s;
}

// Write must answer 0. This is an EXPECT because gtest's ASSERT macros return void and cannot be
// used in a function that returns a value. The vector takes the queue's whole length, so extra or
// absent bytes show up when the caller compares it with the fixture.
template <class T> std::vector<uint8_t> Written(const T &record)
{
    KSystem::KQueueBuffer queue;
    EXPECT_EQ(0, record.Write(queue));
    std::vector<uint8_t> bytes((size_t)queue.GetLength());
    queue.Read(bytes.data(), (uint32_t)bytes.size());
    return bytes;
}

// The queue holds exactly n bytes, so a caller cuts the stream simply by passing a smaller n.
// Read's own answer is handed back: 0 for a whole record, 1 for a cut one.
template <class T> int ReadFrom(T &record, const uint8_t *p, uint32_t n)
{
    KSystem::KQueueBuffer queue;
    queue.Write(p, n);
    return record.Read(queue);
}

// Compares raw bytes up to strProhibition, which a read leaves alone and which may differ between
// the two. A field placed after that pointer would not be compared here and would need a check of
// its own.
void ExpectSameContext(const KGLLetteringContext &a, const KGLLetteringContext &b)
{
    EXPECT_EQ(0, std::memcmp(&a, &b, offsetof(KGLLetteringContext, strProhibition)));
}

// Bytes before pGradient are compared as a block and the two gradient numbers by name. The pointer
// itself is left out, since a read record has null there while the fixture points at its table.
void ExpectSameDecoration(const KGLTextDecoration &a, const KGLTextDecoration &b)
{
    EXPECT_EQ(0, std::memcmp(&a, &b, offsetof(KGLTextDecoration, pGradient)));
    EXPECT_EQ(a.countGradient, b.countGradient);
    EXPECT_EQ(a.lengthGradient, b.lengthGradient);
}

} // namespace

TEST_F(TextStyleRecords, DefaultsMeasureInTheDefaultFace)
{
    KGLFont::InitializeFontRemap();
    const KGLTextStyle style;
    EXPECT_EQ(0u, style.boxAlign);
    EXPECT_EQ(0u, style.font.styles);
    EXPECT_EQ(16, style.font.size);
    EXPECT_EQ(L"Default", Text(style.font.face));
    EXPECT_EQ(0xFFFFFFFFu, style.decoration.rgbaBody);
    EXPECT_EQ(0u, style.decoration.nFlags);
    EXPECT_EQ(nullptr, style.decoration.pGradient);
    const KGLLetteringContext &c = style.context;
    EXPECT_EQ(0, c.rectWritable.left);
    // Edges are inclusive, as the XML cases show (left 10 and width 100 give right 109), so left 0
    // with right -1 is a width of 0.
    EXPECT_EQ(-1, c.rectWritable.right);
    EXPECT_EQ(-1, c.rectWritable.bottom);
    EXPECT_EQ(0x10000, c.scalePitch);
    EXPECT_EQ(7u, c.minHyphening);
    EXPECT_EQ(3u, c.maxProhibition);
    EXPECT_EQ(L",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～",
              Text(c.strProhibition));
    // The sum is 8 ASCII marks, 8 full-width marks, 8 closing brackets, 9 small hiragana, 9 small
    // katakana and 2 last signs. Each is a single UTF-16 unit, so the count also catches a literal
    // decoded with the wrong source encoding.
    EXPECT_EQ(44u, Text(c.strProhibition).size());
    // This compares addresses, not text: default records share one static string. The memcmp
    // checks of whole records further down depend on that.
    EXPECT_EQ(KGLLetteringContext::m_pwszDefaultProhibition, c.strProhibition);

    const KGLSpriteTextStyle styled;
    EXPECT_EQ(0, styled.rubyFont.size);
    EXPECT_EQ(nullptr, styled.rubyFont.face);
    EXPECT_EQ(0xFF0000FFu, styled.linkDecorations[0].rgbaBody);
    EXPECT_EQ(0xFFFF0000u, styled.linkDecorations[1].rgbaBody);
    EXPECT_EQ(0xFFFFFF00u, styled.linkDecorations[2].rgbaBody);

    // The default style measures in the platform's proportional face.
    const uint32_t savedKind = KSystem::g_infoPlatform.m_dwPlatform;
    // The platform kind is a process-wide global that affects which face is chosen. It has to be
    // changed before CreateFont and put back afterwards, or later tests would run with this value.
    KSystem::g_infoPlatform.m_dwPlatform = 0x1000002;
    KGLFont font;
    ASSERT_EQ(0, font.CreateFont(style.font));
    // Zeroed first, so that a DrawGlyph which filled in nothing would fail the height and advance
    // checks. The null target asks for measurements without drawing.
    KGLGlyphMetrics metrics = {};
    EXPECT_EQ(0, font.DrawGlyph(nullptr, 0, &metrics, L'あ'));
    KSystem::g_infoPlatform.m_dwPlatform = savedKind;
    EXPECT_EQ(16, metrics.height);
    EXPECT_EQ(14, metrics.advance);
}

TEST_F(TextStyleRecords, StreamFormsMatchThePythonLayout)
{
    namespace fx = text_style_fixtures;
    using Bytes = std::vector<uint8_t>;
    KGLSpriteTextStyle styled;
    styled.textStyle = FixtureTextStyle();
    styled.rubyFont = {1, 9, L"Ruby"};
    for (int i = 0; i < 3; ++i)
        styled.linkDecorations[i] = FixtureDecoration(i);
    // The sizes add up. A context is 72 bytes, a decoration 48 and a font 12; a text style is 4
    // for boxAlign + 12 + 72 + 48 = 136, and a sprite text style is 136 + 12 for the ruby font + 3
    // x 48 = 292.
    EXPECT_EQ(Bytes(fx::kContext, fx::kContext + 72), Written(FixtureContext()));
    EXPECT_EQ(Bytes(fx::kDecoration, fx::kDecoration + 48), Written(FixtureDecoration(0)));
    EXPECT_EQ(Bytes(fx::kTextStyle, fx::kTextStyle + 136), Written(FixtureTextStyle()));
    EXPECT_EQ(Bytes(fx::kSpriteTextStyle, fx::kSpriteTextStyle + 292), Written(styled));

    // Reading takes every word but the pointers: the prohibition pointer
    // stays, faces and gradient tables are null.
    const wchar_t *pwszOwn = L"own";
    KGLLetteringContext context;
    // A pointer other than the default is set before reading, so that a Read which reset it to the
    // default text would be told apart from one that leaves it alone.
    context.strProhibition = pwszOwn;
    ASSERT_EQ(0, ReadFrom(context, fx::kContext, 72));
    ExpectSameContext(FixtureContext(), context);
    EXPECT_EQ(pwszOwn, context.strProhibition);
    KGLTextDecoration decoration;
    // Any non-null address will do. It shows that Read clears the pointer rather than merely
    // leaving a null that was already there.
    decoration.pGradient = &decoration.nFlags;
    ASSERT_EQ(0, ReadFrom(decoration, fx::kDecoration, 48));
    ExpectSameDecoration(FixtureDecoration(0), decoration);
    EXPECT_EQ(nullptr, decoration.pGradient);
    KGLSpriteTextStyle read;
    read.textStyle.context.strProhibition = pwszOwn;
    ASSERT_EQ(0, ReadFrom(read, fx::kSpriteTextStyle, 292));
    EXPECT_EQ(0x21u, read.textStyle.boxAlign);
    EXPECT_EQ(0x10002u, read.textStyle.font.styles);
    EXPECT_EQ(24, read.textStyle.font.size);
    // A new record starts with the face "Default", so null here means that Read cleared it. The
    // caller must supply a face again after reading.
    EXPECT_EQ(nullptr, read.textStyle.font.face);
    EXPECT_EQ(pwszOwn, read.textStyle.context.strProhibition);
    ExpectSameContext(FixtureContext(), read.textStyle.context);
    EXPECT_EQ(1u, read.rubyFont.styles);
    EXPECT_EQ(9, read.rubyFont.size);
    EXPECT_EQ(nullptr, read.rubyFont.face);
    for (int i = 0; i < 3; ++i)
        ExpectSameDecoration(FixtureDecoration(i), read.linkDecorations[i]);
    KGLTextStyle textStyle;
    ASSERT_EQ(0, ReadFrom(textStyle, fx::kTextStyle, 136));
    EXPECT_EQ(nullptr, textStyle.font.face);
    ExpectSameDecoration(FixtureDecoration(0), textStyle.decoration);

    // A cut stream: 1, and the record as it was.
    const KGLSpriteTextStyle fresh;
    KGLSpriteTextStyle cut;
    // One byte short of 292, so everything except the end of the last link decoration is present.
    // Read must hold back what it has taken until the whole record has arrived; storing fields as
    // they come would fail the comparison below.
    EXPECT_EQ(1, ReadFrom(cut, fx::kSpriteTextStyle, 291));
    EXPECT_EQ(0, std::memcmp(&fresh, &cut, sizeof(cut)));
    KGLLetteringContext cutContext;
    // Ten bytes are two whole words and half of the third, so the cut falls inside a field.
    EXPECT_EQ(1, ReadFrom(cutContext, fx::kContext, 10));
    ExpectSameContext(KGLLetteringContext(), cutContext);
}

namespace {

class TextStyleXml : public font_test::FontTablesTest
{
protected:
    // The style element of the text read over the style.
    static void Read(const wchar_t *pwszXml, KGLTextStyle &style, KSystem::KString &strFace)
    {
        KSystem::KXMLDocument document;
        document.ParseText(pwszXml, nullptr);
        KSystem::KXMLDocument *pElement = document.GetChild(L"style");
        ASSERT_NE(nullptr, pElement) << pwszXml;
        kglReadTextStyle(style, strFace, *pElement);
    }
};

} // namespace

TEST_F(TextStyleXml, ElementsAndAttributes)
{
    struct Case
    {
        const wchar_t *pwszXml;
        // Each check gets a style that started from the defaults, so a case states only what its
        // XML changes.
        std::function<void(const KGLTextStyle &)> check;
    } cases[] = {
        {L"<style><arrange box_align='right  vcenter'/></style>", [](auto &s) { EXPECT_EQ(0x21u, s.boxAlign); }},
        {L"<style><arrange box_align='diagonal'/></style>", [](auto &s) { EXPECT_EQ(0u, s.boxAlign); }},
        {L"<style><arrange box_align='center bottom left'/></style>", [](auto &s) { EXPECT_EQ(0x12u, s.boxAlign); }},
        {L"<style><arrange align='top'/></style>",
         [](auto &s) {
             // One align word sets both fields: 'top' gives alignment 0 and turns vertical on. In
             // the next case a later 'right' gives 1 and turns vertical off again, so elements
             // apply in order and the last wins.
             EXPECT_EQ(0, s.context.typeAlignment);
             EXPECT_EQ(1, s.context.flagVertical);
         }},
        {L"<style><arrange align='top'/><arrange align='right'/></style>",
         [](auto &s) {
             EXPECT_EQ(1, s.context.typeAlignment);
             EXPECT_EQ(0, s.context.flagVertical);
         }},
        {L"<style><arrange align='accordance'/><arrange align='sideways'/></style>",
         [](auto &s) { EXPECT_EQ(3, s.context.typeAlignment); }},
        {L"<style><arrange line_height='0x10' indent='010' pitch='-3' tab_pitch='40'/></style>",
         [](auto &s) {
             // Numbers follow the C prefixes: '0x10' is hexadecimal 16, '010' is octal 8, and '-3'
             // and '40' are decimal.
             EXPECT_EQ(16, s.context.pitchLine);
             EXPECT_EQ(8, s.context.widthIndent);
             EXPECT_EQ(-3, s.context.pitchChar);
             EXPECT_EQ(40, s.context.pitchTab);
         }},
        {L"<style><arrange left='10' top='20' width='100' height='50'/></style>",
         [](auto &s) {
             EXPECT_EQ(10, s.context.rectWritable.left);
             EXPECT_EQ(20, s.context.rectWritable.top);
             // The right edge is left + width - 1 = 10 + 100 - 1 = 109, and the bottom is 20 + 50
             // - 1 = 69.
             EXPECT_EQ(109, s.context.rectWritable.right);
             EXPECT_EQ(69, s.context.rectWritable.bottom);
         }},
        // An absent height keeps the bottom edge.
        {L"<style><arrange left='5' width='10'/></style>",
         [](auto &s) {
             EXPECT_EQ(14, s.context.rectWritable.right);
             EXPECT_EQ(-1, s.context.rectWritable.bottom);
         }},
        {L"<style><arrange width='99999999999'/></style>",
         [](auto &s) { EXPECT_EQ(INT32_MAX, s.context.rectWritable.right); }},
        {L"<style><font size='5000' bold='true' italic='yes'/></style>",
         [](auto &s) {
             // Sizes are held between 1 and 1024, so 5000 becomes 1024 and, in the next case, 0
             // becomes 1. Only 'true' switches a style on here: italic='yes' leaves its bit clear.
             EXPECT_EQ(1024, s.font.size);
             EXPECT_EQ((uint32_t)KGLFontStyle::styleBold, s.font.styles);
         }},
        {L"<style><font size='0'/></style>", [](auto &s) { EXPECT_EQ(1, s.font.size); }},
        {L"<style><font size='20'/><font bold='true'/><font bold='false'/></style>",
         [](auto &s) {
             // A later font element changes just the attributes it names: the size of 20 survives,
             // while bold='false' takes the bit away again.
             EXPECT_EQ(20, s.font.size);
             EXPECT_EQ(0u, s.font.styles);
         }},
        // Colours are stored premultiplied: RGB x (256 - t) / 256, alpha
        // (256 - t) x 255 / 256.
        {L"<style><text color='0xFF8040' transparency='128'/></style>",
         [](auto &s) { EXPECT_EQ(0x7F7F4020u, s.decoration.rgbaBody); }},
        {L"<style><text color='0x123456'/></style>", [](auto &s) { EXPECT_EQ(0xFF123456u, s.decoration.rgbaBody); }},
        {L"<style><text transparency='-5'/></style>", [](auto &s) { EXPECT_EQ(0xFFFFFFFFu, s.decoration.rgbaBody); }},
        // A colour without transparency keeps the current alpha: the
        // default shadow colour is invisible.
        {L"<style><shadow color='0x102030' x='2' y='-3'/></style>",
         [](auto &s) {
             // Alpha stays 0, and premultiplying by it turns the whole colour into 0. With nothing
             // visible to draw, flagShadow is not set either.
             EXPECT_EQ(0u, s.decoration.rgbaShadow);
             EXPECT_EQ(0u, s.decoration.nFlags);
         }},
        {L"<style><shadow color='0x102030' transparency='0' x='2' y='-3'/></style>",
         [](auto &s) {
             EXPECT_EQ(0xFF102030u, s.decoration.rgbaShadow);
             EXPECT_EQ((uint32_t)KGLTextDecoration::flagShadow, s.decoration.nFlags);
             EXPECT_EQ(2, s.decoration.ptShadow.x);
             EXPECT_EQ(-3, s.decoration.ptShadow.y);
         }},
        {L"<style><shadow color='0x102030' transparency='0'/><shadow transparency='300'/></style>",
         [](auto &s) {
             // A transparency above 256 counts as fully transparent, which clears the colour and
             // also removes the flag that the first element had set.
             EXPECT_EQ(0u, s.decoration.rgbaShadow);
             EXPECT_EQ(0u, s.decoration.nFlags);
         }},
        {L"<style><border color='0xFFFFFF' transparency='64'/></style>",
         [](auto &s) {
             // With t = 64 each channel is 255 x 192 / 256 = 191, or 0xBF, and alpha comes out the
             // same. A border that becomes visible with width 0 gets width 1, or it would not
             // show.
             EXPECT_EQ(0xBFBFBFBFu, s.decoration.rgbaBorder);
             EXPECT_EQ(1, s.decoration.widthBorder);
             EXPECT_EQ((uint32_t)KGLTextDecoration::flagBorder, s.decoration.nFlags);
         }},
        {L"<style><border color='0xFFFFFF' transparency='0'/><border transparency='300'/></style>",
         [](auto &s) {
             // Making the border invisible undoes all three: colour, width and flag.
             EXPECT_EQ(0u, s.decoration.rgbaBorder);
             EXPECT_EQ(0, s.decoration.widthBorder);
             EXPECT_EQ(0u, s.decoration.nFlags);
         }},
        // Unknown elements and attributes change nothing.
        {L"<style><glow color='0x1'/><arrange colour='3'/>text</style>",
         [](auto &s) {
             const KGLTextStyle fresh;
             EXPECT_EQ(0, std::memcmp(&fresh, &s, sizeof(s)));
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pwszXml)));
        KGLTextStyle style;
        KSystem::KString strFace;
        Read(c.pwszXml, style, strFace);
        c.check(style);
    }
}

TEST_F(TextStyleXml, FaceListsTakeTheFirstKnownFace)
{
    KGLFont::InitializeFontRemap();
    // Registers a face that the system list need not contain, so the "Bitmap" case shows that
    // stock fonts count as known.
    KGLFont::AddStockFont(L"Bitmap", new font_test::FixedGlyphFont);
    KSystem::KObjectArray<KSystem::KString> system;
    KGLFont::EnumerateSystemFonts(system);
    ASSERT_NE(0u, system.GetLength());
    // Installed fonts differ between machines, so the test takes whichever name comes first
    // instead of naming one.
    const std::wstring installed = Text(*system[0]);
    struct Case
    {
        // The first known name wins. Empty entries are skipped, as in ";Default", and when no name
        // is known the last one is kept: "NoSuchFace;Neither" gives "Neither".
        std::wstring list, face;
    } cases[] = {
        {L"NoSuchFace;" + installed, installed},   {L"NoSuchFace;Neither", L"Neither"}, {L";Default", L"Default"},
        {L"NoSuchFace;Bitmap;Default", L"Bitmap"}, {L"NoSuchFace", L"NoSuchFace"},      {L"Default", L"Default"},
    };
    for (const Case &c : cases)
    {
        KSystem::KString face(c.list.c_str());
        kglResolveFaceList(face);
        EXPECT_EQ(c.face, Text(face)) << testing::PrintToString(c.list);
        // The font element applies the rule and points the style at the text.
        KGLTextStyle style;
        KSystem::KString strFace;
        const std::wstring xml = L"<style><font face='" + c.list + L"'/></style>";
        Read(xml.c_str(), style, strFace);
        EXPECT_EQ(c.face, Text(strFace));
        EXPECT_EQ(c.face, Text(style.font.face));
    }
}

TEST_F(TextStyleXml, MessageStyleAddsRubyAndLinks)
{
    KSystem::KXMLDocument document;
    document.ParseText(L"<style><font face='Main' size='20' bold='true'/>"
                       L"<link><normal><text color='0x00FF00'/></normal>"
                       L"<pushing><border color='0x0000FF' transparency='0'/></pushing></link></style>",
                       nullptr);
    KGLSpriteTextStyle style;
    KSystem::KString strFace, strRubyFace;
    kglReadMessageStyle(style, strFace, strRubyFace, *document.GetChild(L"style"));
    EXPECT_EQ(20, style.textStyle.font.size);
    // Without a ruby element the ruby font follows the main one: same face, same bold bit, and a
    // smaller size worked out from it, here 8 for 20.
    EXPECT_EQ(8, style.rubyFont.size);
    EXPECT_EQ((uint32_t)KGLFontStyle::styleBold, style.rubyFont.styles);
    EXPECT_EQ(L"Main", Text(style.rubyFont.face));
    EXPECT_EQ(0xFF00FF00u, style.linkDecorations[0].rgbaBody);
    // The XML has no element for this middle state, so it keeps its default colour. 'normal' went
    // to index 0 and 'pushing' to index 2.
    EXPECT_EQ(0xFFFF0000u, style.linkDecorations[1].rgbaBody);
    EXPECT_EQ(0xFF0000FFu, style.linkDecorations[2].rgbaBorder);
    EXPECT_EQ(1, style.linkDecorations[2].widthBorder);

    // The same style and strings are read over again, so what the new text does not mention must
    // survive. The ruby face has its own string, which keeps "Reading" from replacing "Main", and
    // its size obeys the same limit of 1024.
    document.ParseText(L"<style><ruby face='Reading' size='5000' bold='false'/></style>", nullptr);
    kglReadMessageStyle(style, strFace, strRubyFace, *document.GetChild(L"style"));
    EXPECT_EQ(L"Reading", Text(style.rubyFont.face));
    EXPECT_EQ(1024, style.rubyFont.size);
    EXPECT_EQ(0u, style.rubyFont.styles);
    // Still "Main" although the document now holds other text, because the face points into
    // strFace and not into the parsed XML.
    EXPECT_EQ(L"Main", Text(style.textStyle.font.face));
}
