// NStaticTextSprite, the label of the previous generation's user interface:
// a text rendered once into an image of its own (arrangement, font, colour,
// drop shadow, one-pixel border), shown through a view of that image that
// scrolls vertically when the text is taller than the sprite.  The sprite
// never takes the mouse.
//
// The text style record NGL_TEXT_STYLE and the routines that lay a styled
// text out into a font image and draw it (shared with the button and list
// view sprites) live here too.
#pragma once

#include "base/nsl_win32.h"
#include "legacy/image/ngl_image.h"
#include "legacy/sprite/nsprite_interface.h"

#include <cstdint>

class NRealFontImage;
struct NGL_IMAGE_DRAW_CONTEXT;

struct NGL_TEXT_STYLE
{
    enum : int32_t
    {
        arrangeLeft = 0,
        arrangeTop = 1, // vertical writing
        arrangeRight = 2,
        arrangeCenter = 3,
        arrangeAccordance = 4, // each line justified over the width
    };
    enum : uint32_t
    {
        flagBorder = 0x1,
    };
    int32_t m_nArrange;
    const wchar_t *m_pwszText; // not owned
    LOGFONTA m_font;
    NGL_RECT m_rect; // inclusive, in the sprite's pixels
    uint32_t m_rgbText;
    int32_t m_nTextTransparency;
    uint32_t m_rgbShadow;
    int32_t m_nShadowTransparency;
    int32_t m_xShadow;
    int32_t m_yShadow;
    int32_t m_nLineHeight;
    int32_t m_nIndent;
    uint32_t m_dwFlags;
    uint32_t m_rgbBorder;
    int32_t m_nBorderTransparency;
    int32_t m_nPitch;
};

// Lays the style's text out into the font image (a KGLFont made from the
// style's font is handed to it); pExtent, when given, receives the width
// and height the glyphs cover.  0.
NSL_API int32_t nglLayoutStyledText(NRealFontImage *pFontImage, const NGL_TEXT_STYLE *pStyle, NGL_POINT *pExtent);
// Draws a laid-out font image into the context's target: shadow, border,
// then text.  0.
NSL_API int32_t nglDrawStyledText(NGL_IMAGE_DRAW_CONTEXT *pContext, NRealFontImage *pFontImage,
                                  const NGL_TEXT_STYLE *pStyle);
// Picks one face of a ';'-separated list (system code page): the first
// named before a ';' that has a TrueType font, else the last name untested;
// a list without ';' or starting with one is taken whole.  The result is
// cut to nResultBytes - 1 bytes on a character boundary.  Its length.
NSL_API uint32_t nglResolveFontFace(const char *pszFaces, char *pszResult, uint32_t nResultBytes);
// The description of a GDI font from its outline metrics; all zero but a
// height of 16 when they cannot be read.  0, or 1 in that case.
NSL_API int32_t nglGetFontStyle(HFONT hFont, LOGFONTA *pLogFont);

class NSL_EXPORT NStaticTextSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NStaticTextSprite)

public:
    enum : int32_t
    {
        // Text and state pictures larger than this on a side are refused.
        kMaxImageSide = 16384,
    };

    NStaticTextSprite();
    virtual ~NStaticTextSprite();

    // NSpriteInterface.
    NWideString GetText() override;
    void SetText(const wchar_t *pszText) override;
    void SetFontFace(const wchar_t *pszFace) override;
    bool IsHitPoint(int32_t x, int32_t y) override;
    NSLResult LoadStyle(NDescription *pDescription) override;
    int32_t GetVScrollPos() override;
    void SetVScrollPos(int32_t nPos) override;
    int32_t GetVScrollRange() override;

    // 0; 1 when the layout fails; the image-buffer message when the text
    // image cannot be made.
    NSLResult CreateText(const NGL_TEXT_STYLE &style, int32_t nWidth, int32_t nHeight);
    // The result word of SetText: rebuilds with the stored style and size;
    // the not-created message before a successful CreateText.
    virtual NSLResult ChangeText(const wchar_t *pszText);

    const NGL_TEXT_STYLE &GetStyle() const { return m_style; }
    const NGLImage &GetTextImage() const { return m_imgText; }

    static const char *ImageBufferMessage();
    static const char *NotCreatedMessage();
    // True when a 32-bit image of that size stays within the limits.
    static bool ImageSizeAllowed(int64_t nWidth, int64_t nHeight);
    // Reads the "style" child of a description into a text style (the
    // arrangement, the font, the text colour and the shadow).
    static void ReadTextStyle(const NDescription *pStyle, NGL_TEXT_STYLE &style);
    // A UTF-16 face list resolved into a style's face field.
    static void StoreFace(LOGFONTA &font, const wchar_t *pszFaces);

protected:
    NGLImage m_imgText;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nScrollRange;
    int32_t m_nScrollPos;
    NGL_TEXT_STYLE m_style;
    NWideString m_wstrText;
};
