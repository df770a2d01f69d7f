// The text style records: the lettering context (where and how letters are
// placed), the decoration (body colour, borders, shadow, gradient), the text
// style that bundles a font style, a lettering context and a decoration with
// a box alignment, and the styled-text record of rich text, buttons and
// frames (a ruby font and three link decorations more).  Their stream forms,
// the XML form in which skins, forms and message markup describe them, and
// the face-list rule.
//
// The letterer declares the decoration as its member type
// KGLLetterer::Decoration and the text sprite the text style as
// KGLSpriteText::TextStyle; the records themselves live here so that every
// reader and owner of styles can use them without the sprite classes.
//
// All are plain records copied word for word; the face, prohibition and
// gradient pointers in them are not owned (an owner keeps its own copies of
// the texts and points the record at them).  Colours are 0xAARRGGBB words
// with the colour channels premultiplied by alpha.
#pragma once

#include "base/nsl_export.h"
#include "codec/kgl_point.h"
#include "codec/kgl_rect.h"
#include "common/kovaragl/kgl_font.h"

#include <cstdint>

namespace KSystem {
class KInputStream;
class KOutputStream;
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

struct NSL_EXPORT KGLLetteringContext
{
    // Alignment of lines ended by a line feed or by the end of the text.
    enum : uint16_t
    {
        alignLeft = 0,
        alignRight = 1,
        alignCenter = 2,
        alignJustify = 3,
    };
    enum : uint16_t
    {
        flagVerticalWriting = 1,
    };

    // Pen position: left and top of the next character cell.
    KGLPoint ptCursor;
    // Area the text may use, inclusive edges.
    KGLRect rectWritable;
    uint16_t typeAlignment;
    uint16_t flagVertical;
    // Fixed advance of every character; 0: the glyph's own.
    int32_t pitchChar;
    // Added to each advance when testing whether a character still fits.
    int32_t offsetChar;
    // 16.16 factor on the advance in the same test.
    int32_t scalePitch;
    int32_t spaceWideToNarrow;
    int32_t spaceNarrowToWide;
    int32_t pitchTab;
    int32_t pitchLine;
    int32_t widthIndent;
    uint32_t minHyphening;
    uint32_t maxProhibition;
    // Characters that must not begin a line; null or empty: no such rule.
    const wchar_t *strProhibition;

    KGLLetteringContext() { Initialize(*this); }

    // Every field to its default, the prohibition set the default one.
    static void Initialize(KGLLetteringContext &context);

    // The 72-byte stream form (the prohibition pointer as a 0 word).  Read
    // leaves strProhibition as it was.  0 success, 1 on a short write or
    // read (a short read leaves the record unchanged).
    int Write(KSystem::KOutputStream &stream) const;
    int Read(KSystem::KInputStream &stream);

    // The default set of characters that must not begin a line (44).
    static const wchar_t *const m_pwszDefaultProhibition;
};

struct NSL_EXPORT KGLTextDecoration
{
    enum : uint32_t
    {
        flagShadow = 1,
        flagBorder = 2,
        // The outer border, drawn only together with flagBorder.
        flagBorder2 = 4,
        // The body filled from the gradient table.
        flagGradient = 8,
    };

    uint32_t nFlags;
    uint32_t rgbaBody;
    int32_t widthBorder;
    uint32_t rgbaBorder;
    uint32_t rgbaShadow;
    KGLPoint ptShadow;
    int32_t widthBorder2;
    uint32_t rgbaBorder2;
    const uint32_t *pGradient;
    uint32_t countGradient;
    // Rows over which the table runs once; 0: the glyph image height.
    uint32_t lengthGradient;

    // All 48 bytes 0.
    KGLTextDecoration();

    // The 48-byte stream form, word for word with the gradient pointer as a
    // 0 word; Read leaves no gradient table.  Results as the context's.
    int Write(KSystem::KOutputStream &stream) const;
    int Read(KSystem::KInputStream &stream);
};

struct NSL_EXPORT KGLTextStyle
{
    // Placement of the laid-out block in rectWritable.
    enum : uint32_t
    {
        alignBoxLeft = 0,
        alignBoxRight = 1,
        alignBoxCenter = 2,
        alignBoxHorzMask = 0x0F,
        alignBoxTop = 0,
        alignBoxBottom = 0x10,
        alignBoxVCenter = 0x20,
        alignBoxVertMask = 0xF0,
    };

    uint32_t boxAlign;
    KGLFontStyle font;
    KGLLetteringContext context;
    KGLTextDecoration decoration;

    // "Default" at 16 pixels, white, the default context.
    KGLTextStyle();

    // The 136-byte stream form (the face as a 0 word); Read leaves the face
    // null.  Results as the context's.
    int Write(KSystem::KOutputStream &stream) const;
    int Read(KSystem::KInputStream &stream);
};

struct NSL_EXPORT KGLSpriteTextStyle
{
    // Link states.
    enum : int
    {
        linkNormal = 0,
        linkFocus = 1,
        linkPushing = 2,
        linkStateCount = 3,
    };

    KGLTextStyle textStyle;
    // Size 0 and a null face stand for 2/5 of the main size and the main
    // face; owners replace them.
    KGLFontStyle rubyFont;
    KGLTextDecoration linkDecorations[linkStateCount];

    KGLSpriteTextStyle();

    // The 292-byte stream form; Read leaves both faces null.  Results as the
    // context's.
    int Write(KSystem::KOutputStream &stream) const;
    int Read(KSystem::KInputStream &stream);
};

static_assert(sizeof(KGLLetteringContext) == 72, "the lettering context is 72 bytes");
static_assert(sizeof(KGLTextDecoration) == 48, "the decoration is 48 bytes");
static_assert(sizeof(KGLTextStyle) == 136, "the text style is 136 bytes");
static_assert(sizeof(KGLSpriteTextStyle) == 292, "the styled-text record is 292 bytes");

// Limits of values read from descriptions (border widths for the readers
// that take one): GDI fonts and the letterer's
// border dilation grow without bound otherwise.
constexpr int32_t kglMinTextFontSize = 1;
constexpr int32_t kglMaxTextFontSize = 1024;
constexpr int32_t kglMaxTextBorderWidth = 64;

// Reads the style element's children (arrange, font, text, shadow, border)
// over the style; absent attributes keep their values.  A face read goes
// into strFace, after the face-list rule, and the style's face points at
// it.
NSL_EXPORT void kglReadTextStyle(KGLTextStyle &style, KSystem::KString &strFace, KSystem::KXMLDocument &element);
// Reads the decoration children (text, shadow, border) of the element.
NSL_EXPORT void kglReadTextDecoration(KGLTextDecoration &decoration, KSystem::KXMLDocument &element);
// The styled-text form: the text style, then the ruby font made from the
// main font (2/5 of its size) and the ruby child over it, then the link
// child's normal, focus and pushing decorations.
NSL_EXPORT void kglReadMessageStyle(KGLSpriteTextStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                                    KSystem::KXMLDocument &element);

// The font element's "face", "size", "bold" and "italic" over the font
// style (a face read goes into strFace, which the style then points at).
NSL_EXPORT void kglReadFontStyle(KGLFontStyle &font, KSystem::KString &strFace, KSystem::KXMLDocument &element);
// The element's "color" and "transparency" over the colour; false, the
// colour unchanged, when it gives neither.
NSL_EXPORT bool kglReadDecorationColor(KSystem::KXMLDocument &element, uint32_t &color);

// The face-list rule: a face text holding ';' names candidates; the first
// one the font system knows (an alias, a stock face or an installed family)
// replaces the text, else the last candidate.  Without ';' it stays.
NSL_EXPORT void kglResolveFaceList(KSystem::KString &strFace);

} // namespace KovaraGL
