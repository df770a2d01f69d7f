// The edit style's two description forms in skins.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"

namespace KovaraGL {

namespace {

using Edit = KGLSpriteEdit;

// Pairs one word of the flags attribute with the style bit it sets.
struct FlagWord
{
    const wchar_t *pwszWord;
    uint32_t nBit;
};

// The words with bit 0 name default behaviour: they are recognised but set nothing, and they clear
// nothing either. A list of "single_line multi_line" therefore still gives styleMultiLine,
// whatever the order.
const FlagWord kFlagWords[] = {
    {L"single_line", 0},
    {L"multi_line", Edit::styleMultiLine},
    {L"line_wrap", Edit::styleLineWrap},
    {L"accept_return", Edit::styleAcceptReturn},
    {L"accept_tab", Edit::styleAcceptTab},
    {L"auto_indent", Edit::styleAutoIndent},
    {L"multi_line_tab", Edit::styleMultiLineTab},
    {L"read_only", Edit::styleReadOnly},
    {L"deny_alphabet", Edit::styleDenyAlphabet},
    {L"deny_number", Edit::styleDenyNumber},
    {L"deny_8bit_char", Edit::styleDeny8bitChar},
    {L"deny_mb_char", Edit::styleDenyMbChar},
    {L"style_number", Edit::styleNumber},
    {L"style_password", Edit::stylePassword},
    {L"column_caret", 0},
    {L"underbar_caret", Edit::styleUnderbarCaret},
};

// Everything from 0 up to the blank separates words, so tabs and line breaks inside the attribute
// do too, as do the no-break space and the byte order mark.
bool IsWordSpace(wchar_t c)
{
    return (uint16_t)c <= 32 || c == 0x00A0 || c == 0xFEFF;
}

// The OR of the flag words of the list; unknown words add nothing.
uint32_t ParseFlagWords(const KSystem::KString &str)
{
    uint32_t nFlags = 0;
    const wchar_t *p = str.GetBuffer();
    const uint32_t n = str.GetLength();
    // Each pass skips the separators, then takes the longest run without one as a word. Words are
    // compared whole, and a repeated word is harmless because the bits are ORed.
    for (uint32_t i = 0; i < n;)
    {
        while (i < n && IsWordSpace(p[i]))
            ++i;
        const uint32_t nStart = i;
        while (i < n && !IsWordSpace(p[i]))
            ++i;
        // Only trailing separators lead here: i has reached n, so the continue also ends the loop.
        if (i == nStart)
            continue;
        const KSystem::KString word(p + nStart, (int)(i - nStart));
        for (const FlagWord &entry : kFlagWords)
            if (word == entry.pwszWord)
                nFlags |= entry.nBit;
    }
    return nFlags;
}

// Saturates instead of wrapping: 5000000000 becomes 2147483647, where a plain cast would give
// 705032704.
int32_t ToInt32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// The presence of the ime_font child is what switches the separate font on; without it both the
// flag and the font stay as they were.
void ReadImeFont(Edit::EditStyle &style, KSystem::KString &strImeFace, KSystem::KXMLDocument &element, bool bSize16)
{
    KSystem::KXMLDocument *pIme = element.GetChild(L"ime_font");
    if (pIme == nullptr)
        return;
    style.nFlags |= Edit::styleImeFont;
    // The fallback size goes in before the font is read, and only where the style has no size yet.
    if (bSize16 && style.imeFont.size == 0)
        style.imeFont.size = 16;
    kglReadFontStyle(style.imeFont, strImeFace, *pIme);
}

} // namespace

// The style is read over its present contents. Missing colours keep their current value, but once
// an edit child exists, a missing caret width or interval is reset to 1 or 1000.
void ReadEditStyle(KGLSpriteEdit::EditStyle &style, KSystem::KString &strFace, KSystem::KString &strImeFace,
                   KSystem::KXMLDocument &element)
{
    kglReadTextStyle(style.text, strFace, element);
    style.selDecoration.nFlags = 0;
    style.selDecoration.widthBorder = 0;
    if (KSystem::KXMLDocument *pSel = element.GetChild(L"sel_text"))
        kglReadDecorationColor(*pSel, style.selDecoration.rgbaBody);
    if (KSystem::KXMLDocument *pEdit = element.GetChild(L"edit"))
    {
        // The attribute replaces the whole flag set, so an empty list clears it; without the
        // attribute the present flags stay.
        if (const KSystem::KString *pFlags = pEdit->GetAttribute(L"flags"))
            style.nFlags = ParseFlagWords(*pFlags);
        style.widthCaret = ToInt32(pEdit->GetAttrInteger(L"caret_width", 1));
        style.msecCaretInterval = (uint32_t)ToInt32(pEdit->GetAttrInteger(L"caret_interval", 1000));
        style.rgbaCaret = (uint32_t)pEdit->GetAttrCStyleInteger(L"caret_color", style.rgbaCaret);
        style.rgbaSelBack = (uint32_t)pEdit->GetAttrCStyleInteger(L"sel_back_color", style.rgbaSelBack);
    }
    // Must follow the flags attribute, whose assignment would wipe out styleImeFont.
    ReadImeFont(style, strImeFace, element, false);
}

void ReadEditTextStyle(KGLSpriteEdit::EditStyle &style, KSystem::KString &strFace, KSystem::KString &strImeFace,
                       KSystem::KXMLDocument &element)
{
    // This form has no flag list, so the flags start from a fixed set and the caller's are
    // dropped. A missing or unknown arrange type leaves this set as it is; "single" leaves just
    // styleAcceptTab.
    style.nFlags = Edit::styleMultiLine | Edit::styleAcceptReturn | Edit::styleAcceptTab;
    if (KSystem::KXMLDocument *pArrange = element.GetChild(L"arrange"))
    {
        const KSystem::KString *pType = pArrange->GetAttribute(L"type");
        if (pType != nullptr && *pType == L"single")
            style.nFlags &= ~(uint32_t)(Edit::styleMultiLine | Edit::styleAcceptReturn);
        else if (pType != nullptr && *pType == L"multiline")
            style.nFlags |= Edit::styleMultiLine;
    }
    if (KSystem::KXMLDocument *pFont = element.GetChild(L"font"))
    {
        if (style.text.font.size == 0)
            style.text.font.size = 16;
        kglReadFontStyle(style.text.font, strFace, *pFont);
    }
    if (KSystem::KXMLDocument *pCaret = element.GetChild(L"caret"))
    {
        const int64_t nWidth = pCaret->GetAttrCStyleInteger(L"width", 0);
        // A missing, zero or negative width keeps the caret width already in the style.
        if (nWidth > 0)
            style.widthCaret = ToInt32(nWidth);
        // The caret height of this form has no meaning here.
        (void)pCaret->GetAttrCStyleInteger(L"height", 0);
        style.msecCaretInterval = (uint32_t)ToInt32(pCaret->GetAttrCStyleInteger(L"interval", 0));
        // Colours in this form get their top byte forced to 0xFF: 0x00336699 is stored as
        // 0xFF336699. ReadEditStyle takes its colours as written.
        style.rgbaCaret = (uint32_t)pCaret->GetAttrCStyleInteger(L"color", style.rgbaCaret) | 0xFF000000u;
    }
    style.text.context.rectWritable = KGLRect(0, 0, 0x7FFF, 0x7FFF);
    // Has to come after the caret child, so that the selection background takes the caret colour
    // just read.
    style.rgbaSelBack = style.rgbaCaret;
    style.selDecoration.nFlags = 0;
    style.selDecoration.widthBorder = 0;
    if (KSystem::KXMLDocument *pEdit = element.GetChild(L"edit"))
    {
        // The bottom is the last row of the line counted from 0, so the pitch is one more: the
        // default 15 gives 16. The sum is made in 64 bits before ToInt32 narrows it.
        style.text.context.pitchLine = ToInt32(pEdit->GetAttrCStyleInteger(L"bottom", 15) + 1);
        style.text.decoration.rgbaBody =
            (uint32_t)pEdit->GetAttrCStyleInteger(L"color", style.text.decoration.rgbaBody) | 0xFF000000u;
        style.selDecoration.rgbaBody =
            (uint32_t)pEdit->GetAttrCStyleInteger(L"sel_color", style.selDecoration.rgbaBody) | 0xFF000000u;
    }
    ReadImeFont(style, strImeFace, element, true);
}

} // namespace KovaraGL
