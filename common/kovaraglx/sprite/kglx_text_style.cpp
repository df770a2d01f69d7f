// The text style records' defaults, stream forms and XML readers, and the
// face-list rule.
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_stream.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_xml_document.h"

#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace KovaraGL {

namespace {

const wchar_t kDefaultProhibition[] =
    L",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョー～";
// Each character takes one wchar_t whether that is 16 or 32 bits wide, so the count holds on every
// platform. A source decoded in the wrong character set would most likely fail here.
static_assert(sizeof(kDefaultProhibition) / sizeof(wchar_t) == 45, "44 characters and the terminator");

// A static array, so a font style may point at it for as long as the program runs.
const wchar_t kDefaultFace[] = L"Default";

// Little-endian words into and out of a byte record.
class Writer
{
public:
    // The writer knows no length: each Put function must write exactly the bytes its record
    // constant states.
    explicit Writer(uint8_t *p) : m_p(p) {}
    void Word(uint32_t v)
    {
        // 0x12345678 goes out as 78 56 34 12, whatever the byte order of the machine, and the
        // target needs no alignment.
        for (int i = 0; i < 4; ++i)
            *m_p++ = (uint8_t)(v >> (8 * i));
    }
    void Half(uint16_t v)
    {
        *m_p++ = (uint8_t)v;
        *m_p++ = (uint8_t)(v >> 8);
    }

private:
    uint8_t *m_p;
};

class Reader
{
public:
    explicit Reader(const uint8_t *p) : m_p(p) {}
    uint32_t Word()
    {
        // The bytes are widened to unsigned before shifting; as a plain int, a top byte of 0x80 or
        // more would be shifted into the sign bit.
        const uint32_t v =
            (uint32_t)m_p[0] | ((uint32_t)m_p[1] << 8) | ((uint32_t)m_p[2] << 16) | ((uint32_t)m_p[3] << 24);
        m_p += 4;
        return v;
    }
    int32_t Int() { return (int32_t)Word(); }
    uint16_t Half()
    {
        const uint16_t v = (uint16_t)(m_p[0] | (m_p[1] << 8));
        m_p += 2;
        return v;
    }

private:
    const uint8_t *m_p;
};

// Six words, two halves and eleven words: 24 + 4 + 44 = 72. These sizes fix the buffers in
// WriteForm and ReadForm, so a field added to a Put function needs its constant and its Get
// function changed too.
const uint32_t kContextBytes = 72;
const uint32_t kDecorationBytes = 48;
const uint32_t kFontBytes = 12;
// 4 + 12 + 72 + 48 = 136 bytes.
const uint32_t kTextStyleBytes = 4 + kFontBytes + kContextBytes + kDecorationBytes;
// 136 + 12 + 3 × 48 = 292 bytes.
const uint32_t kSpriteTextStyleBytes = kTextStyleBytes + kFontBytes + 3 * kDecorationBytes;

void PutContext(const KGLLetteringContext &c, uint8_t *p)
{
    Writer w(p);
    w.Word((uint32_t)c.ptCursor.x);
    w.Word((uint32_t)c.ptCursor.y);
    w.Word((uint32_t)c.rectWritable.left);
    w.Word((uint32_t)c.rectWritable.top);
    w.Word((uint32_t)c.rectWritable.right);
    w.Word((uint32_t)c.rectWritable.bottom);
    w.Half(c.typeAlignment);
    w.Half(c.flagVertical);
    // This order must stay the same as in the pointer list of GetContext, since nothing in the
    // record names its fields.
    for (int32_t v : {c.pitchChar, c.offsetChar, c.scalePitch, c.spaceWideToNarrow, c.spaceNarrowToWide, c.pitchTab,
                      c.pitchLine, c.widthIndent})
        w.Word((uint32_t)v);
    w.Word(c.minHyphening);
    w.Word(c.maxProhibition);
    // The prohibition set is a pointer and is not saved; a zero word fills the record up to its 72
    // bytes.
    w.Word(0);
}

// Stops before the last word and leaves strProhibition alone, so a context that is read keeps the
// set it pointed at before.
void GetContext(KGLLetteringContext &c, const uint8_t *p)
{
    Reader r(p);
    c.ptCursor.x = r.Int();
    c.ptCursor.y = r.Int();
    c.rectWritable.left = r.Int();
    c.rectWritable.top = r.Int();
    c.rectWritable.right = r.Int();
    c.rectWritable.bottom = r.Int();
    c.typeAlignment = r.Half();
    c.flagVertical = r.Half();
    for (int32_t *pv : {&c.pitchChar, &c.offsetChar, &c.scalePitch, &c.spaceWideToNarrow, &c.spaceNarrowToWide,
                        &c.pitchTab, &c.pitchLine, &c.widthIndent})
        *pv = r.Int();
    c.minHyphening = r.Word();
    c.maxProhibition = r.Word();
}

void PutDecoration(const KGLTextDecoration &d, uint8_t *p)
{
    // Twelve words in all. The zero stands in the place that GetDecoration skips, where the
    // gradient pointer has no meaning outside this process.
    Writer w(p);
    for (uint32_t v :
         {d.nFlags, d.rgbaBody, (uint32_t)d.widthBorder, d.rgbaBorder, d.rgbaShadow, (uint32_t)d.ptShadow.x,
          (uint32_t)d.ptShadow.y, (uint32_t)d.widthBorder2, d.rgbaBorder2, 0u, d.countGradient, d.lengthGradient})
        w.Word(v);
}

void GetDecoration(KGLTextDecoration &d, const uint8_t *p)
{
    Reader r(p);
    d.nFlags = r.Word();
    d.rgbaBody = r.Word();
    d.widthBorder = r.Int();
    d.rgbaBorder = r.Word();
    d.rgbaShadow = r.Word();
    d.ptShadow.x = r.Int();
    d.ptShadow.y = r.Int();
    d.widthBorder2 = r.Int();
    d.rgbaBorder2 = r.Word();
    r.Word();
    // The gradient itself is not in the record, but its count is restored below. After a read, a
    // nonzero countGradient therefore does not mean that there are entries behind the pointer.
    d.pGradient = nullptr;
    d.countGradient = r.Word();
    d.lengthGradient = r.Word();
}

void PutFont(const KGLFontStyle &f, uint8_t *p)
{
    Writer w(p);
    w.Word(f.styles);
    w.Word((uint32_t)f.size);
    // The face is a pointer, so only a zero word is written for it; the face text has to be stored
    // separately by whoever saves the style.
    w.Word(0);
}

void GetFont(KGLFontStyle &f, const uint8_t *p)
{
    Reader r(p);
    f.styles = r.Word();
    f.size = r.Int();
    // Null until the caller points it at a face text that outlives the style.
    f.face = nullptr;
}

// The parts start at bytes 0, 4, 16 and 88. GetTextStyle uses the same offsets.
void PutTextStyle(const KGLTextStyle &s, uint8_t *p)
{
    Writer(p).Word(s.boxAlign);
    PutFont(s.font, p + 4);
    PutContext(s.context, p + 4 + kFontBytes);
    PutDecoration(s.decoration, p + 4 + kFontBytes + kContextBytes);
}

void GetTextStyle(KGLTextStyle &s, const uint8_t *p)
{
    s.boxAlign = Reader(p).Word();
    GetFont(s.font, p + 4);
    GetContext(s.context, p + 4 + kFontBytes);
    GetDecoration(s.decoration, p + 4 + kFontBytes + kContextBytes);
}

int WriteBytes(KSystem::KOutputStream &stream, const uint8_t *p, uint32_t n)
{
    // One Write call has to take everything; unlike ReadBytes, a partial write is not continued
    // but reported as 1.
    return stream.Write(p, n) == n ? 0 : 1;
}

// A stream may deliver a record in pieces; only one that ends is short.
bool ReadBytes(KSystem::KInputStream &stream, uint8_t *p, uint32_t n)
{
    uint32_t nDone = 0;
    while (nDone < n)
    {
        // A 136-byte record may come as 100 bytes and then 36. A piece larger than the rest asked
        // for, as a negative error code would look when unsigned, also ends the read, so nDone
        // cannot pass n.
        const uint32_t nPiece = stream.Read(p + nDone, n - nDone);
        if (nPiece == 0 || nPiece > n - nDone)
            return false;
        nDone += nPiece;
    }
    return true;
}

// The ruby font follows at byte 136 and the three link decorations at 148, 196 and 244, which ends
// the record at 292.
void PutSpriteTextStyle(const KGLSpriteTextStyle &s, uint8_t *p)
{
    PutTextStyle(s.textStyle, p);
    PutFont(s.rubyFont, p + kTextStyleBytes);
    for (int i = 0; i < KGLSpriteTextStyle::linkStateCount; ++i)
        PutDecoration(s.linkDecorations[i], p + kTextStyleBytes + kFontBytes + i * kDecorationBytes);
}

void GetSpriteTextStyle(KGLSpriteTextStyle &s, const uint8_t *p)
{
    GetTextStyle(s.textStyle, p);
    GetFont(s.rubyFont, p + kTextStyleBytes);
    for (int i = 0; i < KGLSpriteTextStyle::linkStateCount; ++i)
        GetDecoration(s.linkDecorations[i], p + kTextStyleBytes + kFontBytes + i * kDecorationBytes);
}

// One record's form of N bytes through its byte layout.
template <uint32_t N, class T>
int WriteForm(KSystem::KOutputStream &stream, const T &record, void (*put)(const T &, uint8_t *))
{
    // The buffer starts uninitialised, so put has to fill all N bytes or stray memory would reach
    // the stream.
    uint8_t bytes[N];
    put(record, bytes);
    return WriteBytes(stream, bytes, N);
}

// A short stream leaves the record as it was.
template <uint32_t N, class T> int ReadForm(KSystem::KInputStream &stream, T &record, void (*get)(T &, const uint8_t *))
{
    // The bytes are gathered in full before get touches the record, so it is not left half old and
    // half new.
    uint8_t bytes[N];
    if (!ReadBytes(stream, bytes, N))
        return 1;
    get(record, bytes);
    return 0;
}

//
// The XML form
//

int32_t ClampToInt32(int64_t v)
{
    // Limits instead of cutting bits off: 3000000000 becomes 2147483647, where a plain cast would
    // give a negative number.
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

bool HasAttribute(KSystem::KXMLDocument &element, const wchar_t *pwszName)
{
    return element.GetAttribute(pwszName) != nullptr;
}

bool AttributeIs(KSystem::KXMLDocument &element, const wchar_t *pwszName, const wchar_t *pwszText)
{
    const KSystem::KString *pValue = element.GetAttribute(pwszName);
    return pValue != nullptr && pValue->Compare(pwszText) == 0;
}

// An integer attribute in C notation over the current value.
void ReadInt(KSystem::KXMLDocument &element, const wchar_t *pwszName, int32_t &value)
{
    value = ClampToInt32(element.GetAttrCStyleInteger(pwszName, value));
}

// A boolean attribute: "true" sets the bit, any other text clears it.
void ReadStyleBit(KSystem::KXMLDocument &element, const wchar_t *pwszName, uint32_t bit, uint32_t &styles)
{
    // An absent attribute leaves the bit as the style already had it, which lets an element
    // override bold without naming italic.
    const KSystem::KString *pValue = element.GetAttribute(pwszName);
    if (pValue == nullptr)
        return;
    if (pValue->Compare(L"true") == 0)
        styles |= bit;
    else
        styles &= ~bit;
}

// face, size, bold and italic of a font element.
void ReadFont(KSystem::KXMLDocument &element, KGLFontStyle &font, KSystem::KString &strFace)
{
    if (const KSystem::KString *pFace = element.GetAttribute(L"face"))
    {
        // font.face points into strFace's buffer, so strFace must outlive the font and must not be
        // changed afterwards. The face list is resolved first because that may rewrite the string.
        // An empty string gives L"", so the face is not null.
        strFace = *pFace;
        kglResolveFaceList(strFace);
        font.face = strFace.GetLength() != 0 ? strFace.GetBuffer() : L"";
    }
    if (HasAttribute(element, L"size"))
    {
        // The limits are applied in 64 bits, before narrowing, so a huge number cannot wrap round
        // into the permitted range.
        const int64_t size = element.GetAttrCStyleInteger(L"size", font.size);
        font.size = size < kglMinTextFontSize   ? kglMinTextFontSize
                    : size > kglMaxTextFontSize ? kglMaxTextFontSize
                                                : (int32_t)size;
    }
    ReadStyleBit(element, L"bold", KGLFontStyle::styleBold, font.styles);
    ReadStyleBit(element, L"italic", KGLFontStyle::styleItalic, font.styles);
}

// The color and transparency of a colour element over the current colour;
// false, and the colour unchanged, when the element gives neither.
bool ReadColor(KSystem::KXMLDocument &element, uint32_t &color)
{
    const bool bColor = HasAttribute(element, L"color");
    const bool bTransparency = HasAttribute(element, L"transparency");
    if (!bColor && !bTransparency)
        return false;
    // Only the lower three bytes count as colour; a top byte written in the attribute is masked
    // off, because opacity comes from transparency alone.
    const uint32_t rgb =
        bColor ? (uint32_t)element.GetAttrCStyleInteger(L"color", color & 0xFFFFFF) & 0xFFFFFF : color & 0xFFFFFF;
    // Transparency runs from 0 (opaque) to 256 (clear). The current alpha is turned into that
    // scale as the starting value: 255 gives 0, 0 gives 256, and 128 gives 127, which the formula
    // below turns back into 128.
    int64_t t = (255 - (int64_t)(color >> 24)) * 256 / 255;
    if (bTransparency)
        t = element.GetAttrCStyleInteger(L"transparency", t);
    t = t < 0 ? 0 : t > 256 ? 256 : t;
    // The colour bytes are stored already multiplied by the opacity. Colour 0xFF8040 with
    // transparency 128 has scale 128, so alpha is 128 × 255 / 256 = 127 and the result is
    // 0x7F7F4020. At transparency 0 the scale is 256, which leaves the colour bytes exact.
    const uint32_t scale = (uint32_t)(256 - t);
    uint32_t result = (scale * 255 / 256) << 24;
    for (int shift = 0; shift < 24; shift += 8)
        result |= ((((rgb >> shift) & 0xFF) * scale) / 256) << shift;
    color = result;
    return true;
}

void ReadArrange(KSystem::KXMLDocument &element, KGLTextStyle &style)
{
    if (const KSystem::KString *pWords = element.GetAttribute(L"box_align"))
    {
        static const struct
        {
            const wchar_t *pwszWord;
            uint32_t value;
        } kWords[] = {
            {L"left", KGLTextStyle::alignBoxLeft},     {L"right", KGLTextStyle::alignBoxRight},
            {L"center", KGLTextStyle::alignBoxCenter}, {L"top", KGLTextStyle::alignBoxTop},
            {L"bottom", KGLTextStyle::alignBoxBottom}, {L"vcenter", KGLTextStyle::alignBoxVCenter},
        };
        // A box_align that is present replaces the whole set, so an empty one clears the
        // alignment.
        style.boxAlign = 0;
        const wchar_t *p = pWords->GetBuffer();
        const uint32_t nLength = pWords->GetLength();
        for (uint32_t i = 0; i < nLength;)
        {
            while (i < nLength && (p[i] == L' ' || p[i] == L'\t' || p[i] == L'\r' || p[i] == L'\n'))
                ++i;
            const uint32_t nStart = i;
            while (i < nLength && !(p[i] == L' ' || p[i] == L'\t' || p[i] == L'\r' || p[i] == L'\n'))
                ++i;
            // Words combine: "right vcenter" sets both bits. Unknown words add nothing, and
            // trailing blanks give a word of length 0, which is ignored.
            const uint32_t nWord = i - nStart;
            // The word is not terminated inside the attribute, so its length is compared first and
            // then its characters; a mere prefix such as "cent" does not match.
            for (const auto &word : kWords)
                if (nWord != 0 && std::wcslen(word.pwszWord) == nWord &&
                    std::memcmp(word.pwszWord, p + nStart, nWord * sizeof(wchar_t)) == 0)
                    style.boxAlign |= word.value;
        }
    }
    // Each value packs two fields: the low 16 bits are the alignment, the high 16 the vertical
    // flag. Any known word sets both, so "center" also switches vertical writing off, and "top"
    // switches it on with an alignment of 0. An unknown word leaves both alone.
    static const struct
    {
        const wchar_t *pwszName;
        uint32_t value;
    } kAlignments[] = {
        {L"left", KGLLetteringContext::alignLeft},
        {L"right", KGLLetteringContext::alignRight},
        {L"center", KGLLetteringContext::alignCenter},
        {L"accordance", KGLLetteringContext::alignJustify},
        {L"top", (uint32_t)KGLLetteringContext::flagVerticalWriting << 16},
    };
    for (const auto &alignment : kAlignments)
        if (AttributeIs(element, L"align", alignment.pwszName))
        {
            style.context.typeAlignment = (uint16_t)alignment.value;
            style.context.flagVertical = (uint16_t)(alignment.value >> 16);
        }
    KGLLetteringContext &context = style.context;
    ReadInt(element, L"line_height", context.pitchLine);
    ReadInt(element, L"indent", context.widthIndent);
    ReadInt(element, L"pitch", context.pitchChar);
    ReadInt(element, L"tab_pitch", context.pitchTab);
    // The left and top edges must be read before width and height, which are measured from them.
    ReadInt(element, L"left", context.rectWritable.left);
    ReadInt(element, L"top", context.rectWritable.top);
    // The right edge is inclusive: left 10 and width 100 give 109. The sum is made in 64 bits and
    // then limited, so a large left edge cannot overflow. Without a width the right edge stays
    // where it was, even if left has moved.
    if (HasAttribute(element, L"width"))
        context.rectWritable.right =
            ClampToInt32((int64_t)context.rectWritable.left + element.GetAttrCStyleInteger(L"width", 0) - 1);
    if (HasAttribute(element, L"height"))
        context.rectWritable.bottom =
            ClampToInt32((int64_t)context.rectWritable.top + element.GetAttrCStyleInteger(L"height", 0) - 1);
}

void ReadDecorationChild(KSystem::KXMLDocument &child, KGLTextDecoration &decoration)
{
    const KSystem::KString &tag = child.GetTag();
    if (tag.Compare(L"text") == 0)
        ReadColor(child, decoration.rgbaBody);
    else if (tag.Compare(L"shadow") == 0)
    {
        // The shadow is switched by its resulting alpha: a transparency of 256 turns it off. An
        // element without color and transparency leaves the flag alone but may still move the
        // offset, which is read in either case.
        if (ReadColor(child, decoration.rgbaShadow))
        {
            if ((decoration.rgbaShadow >> 24) != 0)
                decoration.nFlags |= KGLTextDecoration::flagShadow;
            else
                decoration.nFlags &= ~KGLTextDecoration::flagShadow;
        }
        ReadInt(child, L"x", decoration.ptShadow.x);
        ReadInt(child, L"y", decoration.ptShadow.y);
    }
    else if (tag.Compare(L"border") == 0 && ReadColor(child, decoration.rgbaBorder))
    {
        // A border colour also decides the width: any visible colour sets it to 1, replacing a
        // larger earlier width, and a clear one sets it to 0. Without color or transparency the
        // whole border stays as it was.
        const bool bOn = (decoration.rgbaBorder >> 24) != 0;
        decoration.widthBorder = bOn ? 1 : 0;
        if (bOn)
            decoration.nFlags |= KGLTextDecoration::flagBorder;
        else
            decoration.nFlags &= ~KGLTextDecoration::flagBorder;
    }
}

// Filters out null children and nodes such as text between the tags, on which the readers must not
// look for a tag.
bool IsElement(const KSystem::KXMLDocument *pNode)
{
    return pNode != nullptr && pNode->GetNodeType() == KSystem::KXMLDocument::nodeElement;
}

} // namespace

//
// KGLLetteringContext
//

const wchar_t *const KGLLetteringContext::m_pwszDefaultProhibition = kDefaultProhibition;

void KGLLetteringContext::Initialize(KGLLetteringContext &context)
{
    context.ptCursor = KGLPoint(0, 0);
    // With inclusive edges, a right edge of -1 from a left edge of 0 is a width of 0, the same
    // result as width="0" in ReadArrange.
    context.rectWritable = KGLRect(0, 0, -1, -1);
    context.typeAlignment = alignLeft;
    context.flagVertical = 0;
    context.pitchChar = 0;
    context.offsetChar = 0;
    context.scalePitch = 0x10000;
    context.spaceWideToNarrow = 0;
    context.spaceNarrowToWide = 0;
    context.pitchTab = 0;
    context.pitchLine = 0;
    context.widthIndent = 0;
    context.minHyphening = 7;
    context.maxProhibition = 3;
    // The default set is static, so this pointer stays valid without an owner. A later Read does
    // not replace it.
    context.strProhibition = kDefaultProhibition;
}

int KGLLetteringContext::Write(KSystem::KOutputStream &stream) const
{
    return WriteForm<kContextBytes>(stream, *this, &PutContext);
}

int KGLLetteringContext::Read(KSystem::KInputStream &stream)
{
    return ReadForm<kContextBytes>(stream, *this, &GetContext);
}

//
// KGLTextDecoration
//

KGLTextDecoration::KGLTextDecoration()
    : nFlags(0), rgbaBody(0), widthBorder(0), rgbaBorder(0), rgbaShadow(0), ptShadow(0, 0), widthBorder2(0),
      rgbaBorder2(0), pGradient(nullptr), countGradient(0), lengthGradient(0)
{}

int KGLTextDecoration::Write(KSystem::KOutputStream &stream) const
{
    return WriteForm<kDecorationBytes>(stream, *this, &PutDecoration);
}

int KGLTextDecoration::Read(KSystem::KInputStream &stream)
{
    return ReadForm<kDecorationBytes>(stream, *this, &GetDecoration);
}

//
// KGLTextStyle
//

KGLTextStyle::KGLTextStyle() : boxAlign(0), font{0, 16, kDefaultFace}
{
    // A plain decoration starts with body colour 0, which is fully transparent; without this line
    // the default text would not be visible.
    decoration.rgbaBody = 0xFFFFFFFF;
}

int KGLTextStyle::Write(KSystem::KOutputStream &stream) const
{
    return WriteForm<kTextStyleBytes>(stream, *this, &PutTextStyle);
}

// On success the face and the gradient pointer are null while the prohibition set is unchanged, so
// the caller has to point the face at a text again before the style is used for rendering.
int KGLTextStyle::Read(KSystem::KInputStream &stream)
{
    return ReadForm<kTextStyleBytes>(stream, *this, &GetTextStyle);
}

//
// KGLSpriteTextStyle
//

KGLSpriteTextStyle::KGLSpriteTextStyle() : rubyFont{0, 0, nullptr}
{
    // Alpha is the top byte here as in ReadColor, so all three link colours are opaque. The other
    // link fields keep the zero defaults, without border or shadow.
    linkDecorations[linkNormal].rgbaBody = 0xFF0000FF;
    linkDecorations[linkFocus].rgbaBody = 0xFFFF0000;
    linkDecorations[linkPushing].rgbaBody = 0xFFFFFF00;
}

int KGLSpriteTextStyle::Write(KSystem::KOutputStream &stream) const
{
    return WriteForm<kSpriteTextStyleBytes>(stream, *this, &PutSpriteTextStyle);
}

// Both the main face and the ruby face are null after a successful read.
int KGLSpriteTextStyle::Read(KSystem::KInputStream &stream)
{
    return ReadForm<kSpriteTextStyleBytes>(stream, *this, &GetSpriteTextStyle);
}

//
// The XML form and the face-list rule
//

void kglReadTextDecoration(KGLTextDecoration &decoration, KSystem::KXMLDocument &element)
{
    // Children are applied in document order, so of two elements with the same tag the later one
    // overrides what both give.
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = element.GetChildAt(i);
        if (IsElement(pChild))
            ReadDecorationChild(*pChild, decoration);
    }
}

// The incoming style is the base, and what the element does not mention stays. If a font child
// gives a face, style.font.face points into strFace, so the two have to be kept together.
void kglReadTextStyle(KGLTextStyle &style, KSystem::KString &strFace, KSystem::KXMLDocument &element)
{
    for (uint32_t i = 0; i < element.GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pChild = element.GetChildAt(i);
        if (!IsElement(pChild))
            continue;
        // Any tag other than arrange and font goes to the decoration reader, which ignores those
        // it does not know; ruby and link children of a message style pass through here without
        // effect.
        const KSystem::KString &tag = pChild->GetTag();
        if (tag.Compare(L"arrange") == 0)
            ReadArrange(*pChild, style);
        else if (tag.Compare(L"font") == 0)
            ReadFont(*pChild, style.font, strFace);
        else
            ReadDecorationChild(*pChild, style.decoration);
    }
}

void kglReadMessageStyle(KGLSpriteTextStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                         KSystem::KXMLDocument &element)
{
    // The main style must be read first, because the ruby font below is derived from its result.
    kglReadTextStyle(style.textStyle, strFace, element);
    const KGLFontStyle &main = style.textStyle.font;
    // The ruby face gets a string of its own, so a ruby element can change it without disturbing
    // the main face.
    strRubyFace.InitString(main.face);
    style.rubyFont.styles = main.styles;
    // Two fifths of the main size, rounded down: 16 gives 6 and 24 gives 9. A size in the ruby
    // element replaces it.
    style.rubyFont.size = main.size * 2 / 5;
    style.rubyFont.face = strRubyFace.GetLength() != 0 ? strRubyFace.GetBuffer() : L"";
    if (KSystem::KXMLDocument *pRuby = element.GetChild(L"ruby"))
        ReadFont(*pRuby, style.rubyFont, strRubyFace);
    if (KSystem::KXMLDocument *pLink = element.GetChild(L"link"))
    {
        // The position in this list is the index into linkDecorations, so the order must follow
        // the link state constants. A state that is absent keeps its decoration.
        static const wchar_t *const kStates[KGLSpriteTextStyle::linkStateCount] = {L"normal", L"focus", L"pushing"};
        for (int i = 0; i < KGLSpriteTextStyle::linkStateCount; ++i)
            if (KSystem::KXMLDocument *pState = pLink->GetChild(kStates[i]))
                kglReadTextDecoration(style.linkDecorations[i], *pState);
    }
}

void kglReadFontStyle(KGLFontStyle &font, KSystem::KString &strFace, KSystem::KXMLDocument &element)
{
    ReadFont(element, font, strFace);
}

bool kglReadDecorationColor(KSystem::KXMLDocument &element, uint32_t &color)
{
    return ReadColor(element, color);
}

// Reduces a list of faces separated by semicolons to one name: the first that is installed,
// otherwise the last in the list. With only B installed, "A;B;C" becomes "B"; with none of them,
// "C".
void kglResolveFaceList(KSystem::KString &strFace)
{
    const wchar_t *p = strFace.GetBuffer();
    const uint32_t nLength = strFace.GetLength();
    // A single name is kept as it is, installed or not, and the fonts need not be enumerated for
    // it.
    if (p == nullptr || std::wmemchr(p, L';', nLength) == nullptr)
        return;
    KSystem::KObjectArray<KSystem::KString> known;
    KGLFont::EnumerateFonts(known);
    uint32_t nStart = 0, nLastStart = 0, nLastLength = 0;
    // The comparison includes nLength so that an empty candidate after a final semicolon is seen
    // too: "A;" with A unknown ends as an empty face.
    while (nStart <= nLength)
    {
        const wchar_t *pEnd = std::wmemchr(p + nStart, L';', nLength - nStart);
        const uint32_t nEnd = pEnd != nullptr ? (uint32_t)(pEnd - p) : nLength;
        const uint32_t nCandidate = nEnd - nStart;
        // Remembers the latest candidate, which is the fallback once the loop runs out.
        nLastStart = nStart;
        nLastLength = nCandidate;
        for (uint32_t i = 0; nCandidate != 0 && i < known.GetLength(); ++i)
        {
            // Names must match exactly, in case and in blanks: "A; B" looks for a face whose name
            // begins with a space. Empty candidates are never looked up.
            const KSystem::KString *pName = known[i];
            if (pName != nullptr && pName->GetLength() == nCandidate &&
                std::memcmp(pName->GetBuffer(), p + nStart, nCandidate * sizeof(wchar_t)) == 0)
            {
                strFace.SetString(p + nStart, (int)nCandidate);
                return;
            }
        }
        // After the last candidate nEnd is nLength, so this steps past it and ends the loop.
        nStart = nEnd + 1;
    }
    strFace.SetString(p + nLastStart, (int)nLastLength);
}

} // namespace KovaraGL
