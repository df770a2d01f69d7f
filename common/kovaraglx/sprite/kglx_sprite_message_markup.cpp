// The message markup: XML fragments whose text runs become glyph items and
// whose elements change the font and colours for a span (font, style),
// align lines (center, right, left), keep phrases on one line (phrase), put
// readings over words (ruby), make links (a), insert skin images (xfont),
// break lines (br) and change the pace of the display (speed, wait).  Every
// layout function answers 0, or 2 when the writable rectangle ran full, which
// ends the layout of the rest of the message.
#include "common/kovaraglx/sprite/kglx_sprite_message.h"

#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaraglx/sprite/kglx_letterer.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cwchar>

namespace KovaraGL {

namespace {

// Sums and products here are formed in 64 bits and narrowed through this, so an extreme coordinate
// or pitch sticks at the 32-bit limit instead of wrapping to the other sign.
int32_t ClampToInt32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// The value is compared while still 64 bits wide, so the cast cannot lose bits. nMin must not
// exceed nMax.
int32_t ClampInt(int64_t v, int32_t nMin, int32_t nMax)
{
    return v < nMin ? nMin : v > nMax ? nMax : (int32_t)v;
}

// Lengths are compared first and then the characters, so the match is exact in case and the buffer
// needs no terminator. The test for n == 0 keeps a possibly null buffer of an empty tag away from
// wmemcmp.
bool TagIs(const KSystem::KXMLDocument *pNode, const wchar_t *pwszTag)
{
    const KSystem::KString &tag = pNode->GetTag();
    const size_t n = std::wcslen(pwszTag);
    return tag.GetLength() == n && (n == 0 || std::wmemcmp(tag.GetBuffer(), pwszTag, n) == 0);
}

bool TextIs(const KSystem::KString *pText, const wchar_t *pwszText)
{
    // An absent attribute arrives as null and matches nothing, so callers can pass the result of
    // GetAttribute straight in.
    if (pText == nullptr)
        return false;
    const size_t n = std::wcslen(pwszText);
    return pText->GetLength() == n && (n == 0 || std::wmemcmp(pText->GetBuffer(), pwszText, n) == 0);
}

// A size or line height: an optional sign, decimal digits and an optional
// trailing '%'.  The number saturates far beyond any size.
struct SizeValue
{
    enum Form
    {
        formSet,
        formAdd,
        formPercent,
    };
    // formSet is an absolute number, formAdd a signed change and formPercent a share of the
    // current value, which the caller applies. n is negative only for formAdd.
    Form form;
    int64_t n;
};

// "24" gives formSet 24, "-3" gives formAdd -3 and "150%" gives formPercent 150. A sign takes
// precedence, so "+10%" is formAdd 10. Text without digits gives 0, and characters after the
// number are ignored.
SizeValue ParseSizeValue(const KSystem::KString &text)
{
    const wchar_t *p = text.GetBuffer();
    uint32_t i = 0;
    const uint32_t nLength = text.GetLength();
    while (i < nLength && (p[i] == L' ' || p[i] == L'\t'))
        ++i;
    SizeValue value = {SizeValue::formSet, 0};
    bool bNegative = false;
    if (i < nLength && (p[i] == L'+' || p[i] == L'-'))
    {
        value.form = SizeValue::formAdd;
        bNegative = p[i] == L'-';
        ++i;
    }
    while (i < nLength && p[i] >= L'0' && p[i] <= L'9')
    {
        // Once the value reaches 0x10000000 further digits are skipped but still consumed, so a
        // '%' behind them is found. The largest result is 2684354559, small enough that a caller
        // can multiply it by a 32-bit size or pitch in 64 bits.
        if (value.n < 0x10000000LL)
            value.n = value.n * 10 + (p[i] - L'0');
        ++i;
    }
    if (value.form == SizeValue::formSet && i < nLength && p[i] == L'%')
        value.form = SizeValue::formPercent;
    if (bNegative)
        value.n = -value.n;
    return value;
}

// The attribute as a whole-image colour or width, when present.
bool HexAttribute(KSystem::KXMLDocument *pElement, const wchar_t *pwszName, int64_t &n)
{
    // When the attribute is missing n is left alone and the caller keeps its inherited setting.
    // Widths go through the same hexadecimal reader as colours.
    if (pElement->FindAttributeIndex(pwszName) < 0)
        return false;
    n = pElement->GetAttrHexInteger(pwszName, 0);
    return true;
}

} // namespace

// State of a scope --------------------------------------------------------------------

void KGLSpriteMessage::SaveState(SavedState &state)
{
    // The face name is copied as text besides the font style, because the style's face is just a
    // pointer into m_strCurFace, which a nested element may overwrite.
    state.context = m_context;
    state.strFace = m_strCurFace;
    state.decoration = m_decoration;
    state.fontStyle = m_fontStyle;
}

void KGLSpriteMessage::RestoreState(const SavedState &state)
{
    // The cursor, the two mixed-width spacings, the tab pitch and the prohibition set are taken
    // from the present context, the rest from the saved one. Text after the closing tag therefore
    // continues where the scope's text ended, but with the old line pitch and direction.
    KGLLetteringContext context = state.context;
    context.ptCursor = m_context.ptCursor;
    context.spaceWideToNarrow = m_context.spaceWideToNarrow;
    context.spaceNarrowToWide = m_context.spaceNarrowToWide;
    context.pitchTab = m_context.pitchTab;
    context.strProhibition = m_context.strProhibition;
    m_context = context;
    m_decoration = state.decoration;
    m_strCurFace = state.strFace;
    m_fontStyle = state.fontStyle;
    // The saved pointer may refer to a text that has since changed, so it is aimed again at the
    // restored name. A null face stays null. This has to come before CreateFont, which works from
    // m_fontStyle.
    if (m_fontStyle.face != nullptr)
        m_fontStyle.face = m_strCurFace.GetTerminatedText();
    CreateFont();
}

// Nodes -------------------------------------------------------------------------------------

int KGLSpriteMessage::LayoutMarkupNode(KSystem::KXMLDocument *pNode)
{
    if (pNode == nullptr)
        return 0;
    // Documents pass straight to their children and text goes to LayoutText. Elements go on to the
    // tag tests below, and other node types add nothing and answer 0.
    switch (pNode->GetNodeType())
    {
    case KSystem::KXMLDocument::nodeDocument:
        return LayoutMarkupChildren(pNode);
    case KSystem::KXMLDocument::nodeText:
        // A text node without a buffer is laid out as an empty string, for which LayoutText
        // returns at once.
        return LayoutText(pNode->GetTextValue().GetBuffer() != nullptr
                              ? const_cast<KSystem::KString &>(pNode->GetTextValue()).GetTerminatedText()
                              : L"");
    case KSystem::KXMLDocument::nodeElement:
        break;
    default:
        return 0;
    }
    if (TagIs(pNode, L"font"))
        return LayoutFont(pNode);
    if (TagIs(pNode, L"style"))
        return LayoutStyle(pNode);
    if (TagIs(pNode, L"center") || TagIs(pNode, L"right") || TagIs(pNode, L"left"))
    {
        // RealignLines takes 2 for centre, 1 for right and 0 for left. It works on finished items,
        // so the index of the first one is noted before the children run. It also runs when the
        // page ran full, so that what did fit is still aligned.
        const int nAlignment = TagIs(pNode, L"center") ? 2 : TagIs(pNode, L"right") ? 1 : 0;
        const uint32_t iFirst = m_items.GetLength();
        const int nResult = LayoutMarkupChildren(pNode);
        RealignLines(iFirst, nAlignment);
        return nResult;
    }
    if (TagIs(pNode, L"phrase"))
        return LayoutPhrase(pNode);
    if (TagIs(pNode, L"br"))
        return LayoutLineFeed();
    if (TagIs(pNode, L"ruby"))
        return LayoutRuby(pNode);
    if (TagIs(pNode, L"a"))
        return LayoutLink(pNode);
    if (TagIs(pNode, L"xfont"))
        return LayoutInlineImage(pNode);
    if (TagIs(pNode, L"speed"))
        return LayoutSpeed(pNode);
    if (TagIs(pNode, L"wait"))
    {
        // A wait makes no item; it pushes back the time at which the next one appears. With the
        // cursor at 1200 and time="500", the next glyph appears at 1700. m_msecEnd is not touched
        // here; the next text run or link sets it from the cursor.
        const int64_t nTime = pNode->GetAttrInteger(L"time", 0);
        KGLX_HOLD_SPRITE_LOCK(this);
        m_msecCursor += (uint32_t)nTime;
        return 0;
    }
    // An unknown element is transparent: its contents are laid out as if the tags were not there.
    return LayoutMarkupChildren(pNode);
}

// The first non-zero answer ends the loop and is handed up, so a full page stops the following
// siblings here and in the enclosing elements that pass the result on.
int KGLSpriteMessage::LayoutMarkupChildren(KSystem::KXMLDocument *pNode)
{
    for (uint32_t i = 0; i < pNode->GetChildCount(); ++i)
    {
        const int nResult = LayoutMarkupNode(pNode->GetChildAt(i));
        if (nResult != 0)
            return nResult;
    }
    return 0;
}

// Text runs ------------------------------------------------------------------------------

KGLImageObject *KGLSpriteMessage::MakeItemImage(KGLImageBuffer *pBuffer)
{
    // The added reference belongs to the new image and is given back here only when there is no
    // image to hold it. The caller keeps its own reference and releases it as usual, as LayoutLink
    // does with ReleaseGlyph.
    if (pBuffer == nullptr)
        return nullptr;
    // The letterer is done with the glyph: the item shares its pixels
    // instead of copying them.
    kglAddRefImageBuffer(pBuffer);
    KGLSmartImage *pImage = new KGLSmartImage(pBuffer);
    if (pImage == nullptr)
        kglReleaseImageBuffer(pBuffer);
    return pImage;
}

// Appearance times are handed out here. With the cursor at 1000 and msecPerChar 50, three visible
// glyphs appear at 1000, 1050 and 1100, and the cursor ends at 1150 for whatever follows.
void KGLSpriteMessage::AppendGlyphItems(KGLLetterer &letterer)
{
    const uint32_t nGlyphs = letterer.GetGlyphCount();
    for (uint32_t i = 0; i < nGlyphs; ++i)
    {
        const KGLLetterer::Glyph &glyph = letterer.GetGlyph(i);
        // Blanks make no item and take no time.
        if (glyph.pImage == nullptr)
            continue;
        Item *pItem = new Item;
        if (pItem == nullptr)
            break;
        pItem->pImage = MakeItemImage(glyph.pImage);
        pItem->x = glyph.xCell;
        pItem->y = glyph.yCell;
        pItem->xImage = glyph.xImage;
        pItem->yImage = glyph.yImage;
        pItem->xAdvance = glyph.xAdvance;
        pItem->yAdvance = glyph.yAdvance;
        pItem->msecAppear = m_msecCursor;
        // Packing may answer a different image object, so its result replaces the item's pointer
        // before the item becomes part of the list.
        if (pItem->pImage != nullptr && m_pAtlas != nullptr)
            pItem->pImage = PackIntoAtlas(pItem->pImage);
        // An item that got no image or could not be stored is deleted with what it owns. The
        // cursor time is advanced below this point, so the failure leaves no gap in the display.
        if (pItem->pImage == nullptr || m_items.Add(pItem) < 0)
        {
            delete pItem;
            continue;
        }
        m_msecCursor += (uint32_t)m_style.view.msecPerChar;
    }
}

int KGLSpriteMessage::LayoutText(const wchar_t *pwszText)
{
    if (pwszText == nullptr || pwszText[0] == 0)
        return 0;
    const size_t nLength = std::wcslen(pwszText);
    KGLLetterer letterer;
    // Layout moves the cursor in m_context, which is how consecutive runs join up. It answers how
    // many characters it placed, and the last line of this function turns a shortfall into 2, the
    // sign for a full page.
    const uint32_t nDone = letterer.Layout(m_pFont, m_context, pwszText);
    letterer.DecorateRange(m_decoration, 0, -1);
    KGLImageRect bounds;
    letterer.GetBounds(&bounds);
    {
        // One hold for the whole run: the sprite lock is a system mutex,
        // and every wait on it is a call into the system.
        KGLX_HOLD_SPRITE_LOCK(this);
        IncludeInBounds(bounds.x, bounds.y, bounds.w, bounds.h);
        AppendGlyphItems(letterer);
        // The end is counted from the cursor, which already stands one msecPerChar behind the last
        // item. With a last item at 1100, a cursor at 1150 and a fade of 200, the end is 1350, not
        // 1300.
        m_msecEnd = m_msecCursor + (uint32_t)m_style.view.msecFade;
        InvalidateInParent();
    }
    return nDone < nLength ? 2 : 0;
}

// The line break is laid out purely for its effect on the cursor in m_context. The letterer is
// then dropped without making items, and the answer is 0 whatever Layout reports.
int KGLSpriteMessage::LayoutLineFeed()
{
    KGLLetterer letterer;
    letterer.Layout(m_pFont, m_context, L"\n");
    return 0;
}

// Elements -------------------------------------------------------------------------------

int KGLSpriteMessage::LayoutFont(KSystem::KXMLDocument *pElement)
{
    // The attributes are applied in a fixed order: size, face and styles, then the font is made
    // once, then the line height, which may override the pitch the size has just set. The children
    // are laid out under the result before the saved state returns.
    SavedState state;
    SaveState(state);
    int64_t nSize = m_fontStyle.size;
    int64_t nPitch = m_context.pitchLine;
    if (KSystem::KString *pSize = pElement->GetAttribute(L"size"))
    {
        // A pitch of 0 stands for the font size, so a relative change starts from the old size:
        // size 24 with pitch 0 and "+6" gives 30 and 30. Without a size attribute the pitch stays
        // 0.
        if (nPitch == 0)
            nPitch = nSize;
        // From size 24 and pitch 30, "+6" gives 30 and 36, "150%" gives 36 and 45, and "40" gives
        // 40 and 40. An absolute "20" gives 20 but leaves the pitch at 30, because an absolute
        // size raises the pitch when needed and does not lower it.
        const SizeValue v = ParseSizeValue(*pSize);
        // Sizes stay within what the style readers allow: a font or a
        // border of any size costs in proportion.
        if (v.form == SizeValue::formAdd)
        {
            nSize = ClampInt(nSize + v.n, kglMinTextFontSize, kglMaxTextFontSize);
            nPitch += v.n;
        }
        else if (v.form == SizeValue::formPercent)
        {
            nSize = ClampInt(nSize * v.n / 100, kglMinTextFontSize, kglMaxTextFontSize);
            nPitch = nPitch * v.n / 100;
        }
        else
        {
            nSize = ClampInt(v.n, kglMinTextFontSize, kglMaxTextFontSize);
            nPitch = nPitch < nSize ? nSize : nPitch;
        }
        m_fontStyle.size = (int32_t)nSize;
        m_context.pitchLine = ClampToInt32(nPitch);
    }
    if (KSystem::KString *pFace = pElement->GetAttribute(L"face"))
    {
        // The assignment can move the text's buffer, so the style's pointer is taken again right
        // after it.
        m_strCurFace = *pFace;
        m_fontStyle.face = m_strCurFace.GetTerminatedText();
    }
    if (KSystem::KString *pItalic = pElement->GetAttribute(L"italic"))
    {
        // The bit is cleared first, so a value other than exactly "true" switches italic off.
        // Leaving the attribute out keeps the inherited setting; bold works the same way.
        m_fontStyle.styles &= ~KGLFontStyle::styleItalic;
        if (TextIs(pItalic, L"true"))
            m_fontStyle.styles |= KGLFontStyle::styleItalic;
    }
    if (KSystem::KString *pBold = pElement->GetAttribute(L"bold"))
    {
        m_fontStyle.styles &= ~KGLFontStyle::styleBold;
        if (TextIs(pBold, L"true"))
            m_fontStyle.styles |= KGLFontStyle::styleBold;
    }
    // LayoutText and LayoutLink use m_pFont, not m_fontStyle, so the font has to be made after the
    // last change to size, face and styles and before the children are laid out.
    CreateFont();
    if (KSystem::KString *pHeight = pElement->GetAttribute(L"line_height"))
    {
        // The pitch is read back because the size attribute may have changed it. From a pitch of
        // 30, "+6" gives 36, "150%" gives 45 and "40" gives 40. When it is 0, the new font size is
        // the base.
        nPitch = m_context.pitchLine;
        if (nPitch == 0)
            nPitch = m_fontStyle.size;
        const SizeValue v = ParseSizeValue(*pHeight);
        if (v.form == SizeValue::formAdd)
            nPitch += v.n;
        else if (v.form == SizeValue::formPercent)
            nPitch = nPitch * v.n / 100;
        else
            nPitch = v.n;
        m_context.pitchLine = ClampToInt32(nPitch);
    }
    // Colours keep the low 32 bits of the number, while widths are held between 0 and
    // kglMaxTextBorderWidth. An absent attribute leaves that part of the decoration inherited.
    int64_t n = 0;
    if (HexAttribute(pElement, L"body_argb", n))
        m_decoration.rgbaBody = (uint32_t)n;
    if (HexAttribute(pElement, L"border_argb", n))
        m_decoration.rgbaBorder = (uint32_t)n;
    if (HexAttribute(pElement, L"border_width", n))
        m_decoration.widthBorder = ClampInt(n, 0, kglMaxTextBorderWidth);
    if (HexAttribute(pElement, L"border2_argb", n))
        m_decoration.rgbaBorder2 = (uint32_t)n;
    if (HexAttribute(pElement, L"border2_width", n))
        m_decoration.widthBorder2 = ClampInt(n, 0, kglMaxTextBorderWidth);
    if (HexAttribute(pElement, L"shadow_argb", n))
        m_decoration.rgbaShadow = (uint32_t)n;

    // The align attribute covers the items the children add from here on. The shift RealignLines
    // gives the cursor survives RestoreState, which keeps the present cursor.
    const uint32_t iFirst = m_items.GetLength();
    const int nResult = LayoutMarkupChildren(pElement);
    const KSystem::KString *pAlign = pElement->GetAttribute(L"align");
    if (TextIs(pAlign, L"center"))
        RealignLines(iFirst, 2);
    else if (TextIs(pAlign, L"right"))
        RealignLines(iFirst, 1);
    else if (TextIs(pAlign, L"left"))
        RealignLines(iFirst, 0);
    RestoreState(state);
    return nResult;
}

int KGLSpriteMessage::LayoutStyle(KSystem::KXMLDocument *pElement)
{
    SavedState state;
    SaveState(state);
    // Without a skin, or with an id the skin does not know, the children are laid out in the style
    // already in force.
    if (KGLSkinManager *pSkin = m_refSkin.Get())
    {
        const KSystem::KString strID = pElement->GetAttrString(L"id", L"");
        KSystem::KXMLDocument *pStyle = pSkin->FindStyle(const_cast<KSystem::KString &>(strID).GetTerminatedText());
        if (pStyle != nullptr)
        {
            KGLTextStyle style;
            KSystem::KString strFace;
            kglReadTextStyle(style, strFace, *pStyle);
            // ApplyTextStyle replaces the current context, so the cursor is carried across it and
            // the span starts where the preceding text ended.
            const KGLPoint cursor = m_context.ptCursor;
            ApplyTextStyle(style);
            m_context.ptCursor = cursor;
        }
    }
    const int nResult = LayoutMarkupChildren(pElement);
    RestoreState(state);
    return nResult;
}

// Items are grouped into lines and each group is shifted along the writing direction. A line is a
// run of neighbouring items with the same cell y, or the same cell x in vertical writing. Items
// before iFirst are not moved, even when they stand on the same line.
void KGLSpriteMessage::RealignLines(uint32_t iFirst, int nAlignment)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const bool bVertical = IsVertical();
    const int64_t edge = bVertical ? m_context.rectWritable.bottom : m_context.rectWritable.right;
    const uint32_t n = m_items.GetLength();
    uint32_t i = iFirst;
    while (i < n)
    {
        Item *pFirst = m_items[i];
        if (pFirst == nullptr)
        {
            ++i;
            continue;
        }
        const int32_t nLine = bVertical ? pFirst->x : pFirst->y;
        uint32_t j = i + 1;
        while (j < n && m_items[j] != nullptr && (bVertical ? m_items[j]->x : m_items[j]->y) == nLine)
            ++j;
        const Item *pLast = m_items[j - 1];
        // The length runs from the first cell to the end of the last item's advance. With the
        // right edge at 400, a first cell at 20 and a last cell at 180 with advance 20, the length
        // is 180: right alignment moves the line by 200, centring by 100. A line longer than the
        // space gets a negative move.
        const int64_t start = bVertical ? pFirst->y : pFirst->x;
        const int64_t d =
            (bVertical ? (int64_t)pLast->y + pLast->yAdvance : (int64_t)pLast->x + pLast->xAdvance) - start;
        int64_t move = 0;
        if (nAlignment == 1)
            move = edge - start - d;
        else if (nAlignment == 2)
            move = (edge - start - d) / 2;
        if (move != 0)
        {
            const int32_t m = ClampToInt32(move);
            for (uint32_t k = i; k < j; ++k)
                if (m_items[k] != nullptr)
                    MoveItem(*m_items[k], bVertical ? 0 : m, bVertical ? m : 0);
            // The group that reaches the end of the list is where writing goes on, so the cursor
            // is moved by the same amount and further text on that line follows the shifted items.
            if (j >= n)
            {
                int32_t &along = bVertical ? m_context.ptCursor.y : m_context.ptCursor.x;
                along = ClampToInt32((int64_t)along + m);
            }
        }
        i = j;
    }
    InvalidateInParent();
}

int KGLSpriteMessage::LayoutPhrase(KSystem::KXMLDocument *pElement)
{
    SavedState state;
    SaveState(state);
    // The first attempt is laid out in place. If its items turn out to span more than one line
    // they are dropped and the phrase is laid out again from a new line. The second attempt is not
    // examined, so a phrase longer than a line simply wraps.
    const KGLPoint start = m_context.ptCursor;
    // The lock stays held across both attempts, so other holders of the lock do not see the items
    // about to be dropped. The layout functions called below take it again on this thread, so the
    // hold must be able to nest.
    KGLX_HOLD_SPRITE_LOCK(this);
    const uint32_t iFirst = m_items.GetLength();
    ++m_nPhraseDepth;
    int nResult = LayoutMarkupChildren(pElement);
    bool bWrapped = false;
    // The depth counts this phrase too, so the outer four levels may retry. Since a retry lays out
    // its contents twice, text inside four nested phrases can be laid out 16 times; the limit
    // stops this doubling from going on.
    if (m_items.GetLength() > iFirst && m_nPhraseDepth <= kMaxPhraseRetryDepth)
    {
        const bool bVertical = IsVertical();
        const int32_t nLine = bVertical ? m_items[iFirst]->x : m_items[iFirst]->y;
        for (uint32_t i = iFirst + 1; i < m_items.GetLength() && !bWrapped; ++i)
            bWrapped = (bVertical ? m_items[i]->x : m_items[i]->y) != nLine;
    }
    if (bWrapped)
    {
        // Once more from the start of the next line; the times the dropped
        // items took and their bounds stay.
        for (uint32_t i = iFirst; i < m_items.GetLength(); ++i)
        {
            // The link dies with its item, so a hover pointer to it is cleared first and does not
            // dangle.
            if (m_items[i]->pLink != nullptr && m_items[i]->pLink == m_pHoverLink)
                m_pHoverLink = nullptr;
            delete m_items[i];
        }
        m_items.RemoveBetween(iFirst, m_items.GetLength() - iFirst);
        // RestoreState deliberately keeps the present cursor, which now stands behind the dropped
        // items. The starting point is therefore put back after it, and the line feed then leads
        // from there to the next line.
        RestoreState(state);
        m_context.ptCursor = start;
        LayoutLineFeed();
        nResult = LayoutMarkupChildren(pElement);
        InvalidateInParent();
    }
    --m_nPhraseDepth;
    RestoreState(state);
    return nResult;
}

int KGLSpriteMessage::LayoutRuby(KSystem::KXMLDocument *pElement)
{
    // The base text is laid out first as ordinary items. The reading is then set in the ruby font
    // and its glyphs are spread evenly over the length the base items take.
    const uint32_t iFirst = m_items.GetLength();
    const int nResult = LayoutMarkupChildren(pElement);
    const bool bVertical = IsVertical();
    uint32_t iEnd;
    int64_t w = 0;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        iEnd = m_items.GetLength();
        // The length is the sum of the advances, not a difference of positions, so it stays right
        // when the base text wraps onto another line.
        for (uint32_t i = iFirst; i < iEnd; ++i)
            w += bVertical ? m_items[i]->yAdvance : m_items[i]->xAdvance;
    }
    KGLLetteringContext context;
    context.flagVertical = m_context.flagVertical;
    // The reading gets its own context with a practically unlimited page, so it does not wrap and
    // the message's cursor stays where the base text left it.
    context.rectWritable = KGLRect(0, 0, 0x7FFFFFFF, 0x7FFFFFFF);
    const KGLFontStyle &ruby = m_style.text.rubyFont;
    // The line pitch is the ruby size, or the free space between the message's lines when that is
    // larger. With pitch 40, font size 24 and ruby size 9 it is 16; with pitch 30 the space of 6
    // is too small and it stays 9.
    context.pitchLine = ruby.size;
    if (m_context.pitchLine != 0 && (int64_t)m_context.pitchLine - m_fontStyle.size > ruby.size)
        context.pitchLine = m_context.pitchLine - m_fontStyle.size;
    KGLFontStyle rubyStyle = ruby;
    rubyStyle.face = m_strRubyFace.GetTerminatedText();
    // FontFor does not replace the current font in its cache, so m_pFont remains valid for the
    // text after the ruby.
    KGLFont *pRubyFont = FontFor(rubyStyle);
    const KSystem::KString strReading = pElement->GetAttrString(L"reading", L"");
    KGLLetterer letterer;
    letterer.Layout(pRubyFont, context, const_cast<KSystem::KString &>(strReading).GetTerminatedText());
    letterer.DecorateRange(m_decoration, 0, -1);
    // An empty reading leaves just the base text, and the early return also keeps k from being 0
    // in the division below.
    const uint32_t k = letterer.GetGlyphCount();
    if (k == 0)
        return nResult;

    // Here o is the centre of the next reading glyph. For a base of 48 and three glyphs the step
    // is 49 / 3 = 16, which puts the centres at 8, 24 and 40.
    const int64_t step = (w + 1) / k;
    int64_t o = step / 2;
    int64_t a = 0;
    uint32_t iBase = iFirst;
    bool bBase = false;
    int32_t xBase = 0, yBase = 0;
    uint32_t msecBase = 0;
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t g = 0; g < k; ++g, o += step)
    {
        // This walks to the base item under the centre and makes o relative to it, with a as that
        // item's advance. With two base items of 24, the centres 8, 24 and 40 become 8 in the
        // first item and 0 and 16 in the second. The bound iEnd keeps the reading items added
        // below from serving as bases; once the bases run out, the last one stays in use.
        while (a <= o && iBase < iEnd && iBase < m_items.GetLength())
        {
            const Item *pBase = m_items[iBase++];
            o -= a;
            a = bVertical ? pBase->yAdvance : pBase->xAdvance;
            xBase = pBase->x;
            yBase = pBase->y;
            msecBase = pBase->msecAppear;
            bBase = true;
        }
        const KGLLetterer::Glyph &glyph = letterer.GetGlyph(g);
        // A ruby whose contents gave no items has nothing to place the reading on, so no reading
        // appears.
        if (glyph.pImage == nullptr || !bBase)
            continue;
        Item *pItem = new Item;
        if (pItem == nullptr)
            continue;
        pItem->pImage = MakeItemImage(glyph.pImage);
        if (pItem->pImage == nullptr)
        {
            delete pItem;
            continue;
        }
        pItem->xImage = glyph.xImage;
        pItem->yImage = glyph.yImage;
        pItem->xAdvance = glyph.xAdvance;
        pItem->yAdvance = glyph.yAdvance;
        // A reading glyph appears together with the base item under it. The cursor time is not
        // advanced, so the reading does not delay the text that follows.
        pItem->msecAppear = msecBase;
        if (!bVertical)
        {
            // Half the image width is taken off to centre the glyph on o. The other coordinate is
            // the base item's own, so RealignLines and LayoutPhrase count the reading as part of
            // the same line.
            pItem->x = ClampToInt32(xBase + o - glyph.pImage->width / 2);
            pItem->y = yBase;
        }
        else
        {
            pItem->x = xBase;
            pItem->y = ClampToInt32(yBase + o - glyph.pImage->height / 2);
        }
        if (m_pAtlas != nullptr)
            pItem->pImage = PackIntoAtlas(pItem->pImage);
        if (m_items.Add(pItem) < 0)
        {
            delete pItem;
            continue;
        }
        IncludeInBounds((int64_t)pItem->x + pItem->xImage, (int64_t)pItem->y + pItem->yImage, glyph.pImage->width,
                        glyph.pImage->height);
    }
    InvalidateInParent();
    return nResult;
}

int KGLSpriteMessage::LayoutLink(KSystem::KXMLDocument *pElement)
{
    // The link's contents are flattened to plain text, so elements nested in it have no effect of
    // their own. The whole link becomes one item with three state images. Empty text makes no
    // link.
    KSystem::KString strText = pElement->GetInnerText();
    if (strText.GetLength() == 0)
        return 0;
    KGLLetterer letterer;
    letterer.Layout(m_pFont, m_context, strText.GetTerminatedText());
    if (letterer.GetGlyphCount() == 0)
        return 0;
    Link *pLink = new Link;
    Item *pItem = new Item;
    if (pLink == nullptr || pItem == nullptr)
    {
        delete pLink;
        delete pItem;
        return 0;
    }
    // From here the item owns the link, so deleting the item on a later failure frees both.
    pItem->pLink = pLink;
    pLink->strHref = pElement->GetAttrString(L"href", L"");

    // Hit rectangles: runs of cells of one top and height.  The cells enter
    // the bounds with the item, under one hold of the lock.
    const bool bVertical = IsVertical();
    KSystem::KArray<KGLSpriteRect> cells;
    {
        bool bOpen = false;
        KGLSpriteRect open = {0, 0, -1, -1};
        for (uint32_t i = 0; i < letterer.GetGlyphCount(); ++i)
        {
            const KGLLetterer::Glyph &glyph = letterer.GetGlyph(i);
            const int64_t cw = glyph.xAdvance;
            int64_t ch = glyph.yAdvance;
            // In horizontal writing a cell is at least as high as the line pitch, so the hit area
            // fills the line: a glyph of height 24 with pitch 30 gets 30.
            if (!bVertical && m_context.pitchLine > ch)
                ch = m_context.pitchLine;
            if (cw <= 0 || ch <= 0)
                continue;
            // Edges are inclusive: a cell at 100 with an advance of 20 ends at 119.
            const KGLSpriteRect cell = {glyph.xCell, glyph.yCell, ClampToInt32((int64_t)glyph.xCell + cw - 1),
                                        ClampToInt32((int64_t)glyph.yCell + ch - 1)};
            cells.Add(cell);
            // Cells with the same top and bottom extend the open rectangle. A cell on another line
            // or of another height closes it and begins a new one, so a wrapped link gets a
            // rectangle per line.
            if (bOpen && cell.top == open.top && cell.bottom == open.bottom)
            {
                open.left = cell.left < open.left ? cell.left : open.left;
                open.right = cell.right > open.right ? cell.right : open.right;
                continue;
            }
            if (bOpen)
                pLink->rects.Add(open);
            open = cell;
            bOpen = true;
        }
        if (bOpen)
            pLink->rects.Add(open);
    }
    // Combining leaves the picture of the whole text in the first glyph, so the separate cells had
    // to be read before this. The content bounds have not been touched yet, and a failure needs no
    // undoing there.
    if (letterer.Combine() != 0)
    {
        delete pItem;
        return 0;
    }

    // The underline of every rectangle, one row above its bottom edge, in
    // opaque white for the decorations to colour.
    KGLLetterer::Glyph &combined = letterer.GetGlyph(0);
    for (uint32_t r = 0; r < pLink->rects.GetLength() && combined.pImage != nullptr; ++r)
    {
        const KGLSpriteRect &rect = pLink->rects[r];
        // These are taken afresh for each rectangle because an earlier pass may have enlarged the
        // image and moved its left edge.
        const int64_t x0 = (int64_t)combined.xCell + combined.xImage;
        const int64_t y0 = (int64_t)combined.yCell + combined.yImage;
        int64_t rx = rect.left - x0;
        // This is the row of the rectangle's bottom edge within the image, and the line is drawn
        // on the row above. With the bottom at 129 and the image's top at 104 it is 25, so row 24
        // is filled and the image must be at least 25 high.
        const int64_t rb = rect.bottom - y0;
        const int64_t width = (int64_t)rect.right - rect.left + 1;
        if (rb <= 0 || width <= 0)
            continue;
        KGLImageBuffer *pImage = combined.pImage;
        const int64_t left = rx < 0 ? rx : 0;
        const int64_t right = rx + width > pImage->width ? rx + width : pImage->width;
        const int64_t height = rb > pImage->height ? rb : pImage->height;
        // The image grows to the left, right or bottom when the line would not fit. For rx = -2
        // the old picture is copied in at x = 2, xImage drops by 2 so that it stays in place on
        // screen, and rx becomes 0.
        if (left < 0 || right > pImage->width || height > pImage->height)
        {
            // A line that would need an oversized image is left out, but its rectangle still
            // reacts to the mouse.
            if (right - left > (int64_t)kglMaxImageSide || height > (int64_t)kglMaxImageSide)
                continue;
            KGLImageInfo info;
            info.format = formatARGB;
            info.depth = 32;
            info.width = (int32_t)(right - left);
            info.height = (int32_t)height;
            info.pitchPixel = 4;
            info.pitchLine = 4 * info.width;
            KGLImageBuffer *pLarger = kglCreateImageBuffer(&info, 0, 0);
            if (pLarger == nullptr)
                continue;
            kglBlendImageBuffer(pLarger, pImage, (int)-left, 0, nullptr);
            kglReleaseImageBuffer(pImage);
            combined.pImage = pLarger;
            combined.xImage = ClampToInt32(combined.xImage + left);
            rx -= left;
        }
        const uint32_t white = 0xFFFFFFFFu;
        const KGLImageRect row((int32_t)rx, (int32_t)(rb - 1), (int32_t)width, 1);
        kglFillImageBuffer(combined.pImage, &white, &row);
    }

    KGLPoint offsets[KGLSpriteTextStyle::linkStateCount];
    for (int s = 0; s < KGLSpriteTextStyle::linkStateCount; ++s)
    {
        KGLLetterer::Glyph decorated;
        KGLLetterer::ClearGlyph(decorated);
        // A state that cannot be decorated keeps a null image, which the loop under the lock
        // passes over.
        if (letterer.CopyFirstDecorated(&decorated, m_style.text.linkDecorations[s]) != 0)
            continue;
        // The item's cell, image offset and advance come from the normal state; the other two
        // states are later aligned to it.
        if (s == KGLSpriteTextStyle::linkNormal)
        {
            pItem->x = decorated.xCell;
            pItem->y = decorated.yCell;
            pItem->xImage = decorated.xImage;
            pItem->yImage = decorated.yImage;
            pItem->xAdvance = decorated.xAdvance;
            pItem->yAdvance = decorated.yAdvance;
        }
        // MakeItemImage takes its own reference to the pixels, so releasing the decorated glyph
        // below does not take them from the link.
        pLink->pImages[s] = MakeItemImage(decorated.pImage);
        offsets[s] = KGLPoint(decorated.xImage, decorated.yImage);
        KGLLetterer::ReleaseGlyph(decorated);
    }

    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < cells.GetLength(); ++i)
    {
        const KGLSpriteRect &cell = cells[i];
        IncludeInBounds(cell.left, cell.top, (int64_t)cell.right - cell.left + 1, (int64_t)cell.bottom - cell.top + 1);
    }
    for (int s = 0; s < KGLSpriteTextStyle::linkStateCount; ++s)
    {
        // The name refers to the link's own slot, so an image answered by PackIntoAtlas replaces
        // the pointer there. The origin is set after packing because it must go to the object that
        // is kept.
        KGLImageObject *&pImage = pLink->pImages[s];
        if (pImage == nullptr)
            continue;
        if (m_pAtlas != nullptr)
            pImage = PackIntoAtlas(pImage);
        // The three state images line up however far their decorations
        // reach.
        if (s != KGLSpriteTextStyle::linkNormal)
            pImage->SetImageOrigin(ClampToInt32((int64_t)pItem->xImage - offsets[s].x),
                                   ClampToInt32((int64_t)pItem->yImage - offsets[s].y));
    }
    // However long its text, a link appears as a whole and uses up a single msecPerChar.
    pItem->msecAppear = m_msecCursor;
    if (m_items.Add(pItem) < 0)
    {
        delete pItem;
        return 0;
    }
    m_msecCursor += (uint32_t)m_style.view.msecPerChar;
    m_msecEnd = m_msecCursor + (uint32_t)m_style.view.msecFade;
    InvalidateInParent();
    return 0;
}

int KGLSpriteMessage::LayoutSpeed(KSystem::KXMLDocument *pElement)
{
    // The whole view action is saved, so nested speed elements unwind correctly. The lock is held
    // just around the two changes to the style, not across the children's layout here.
    ViewActionStyle saved;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        saved = m_style.view;
        // The present value is the default, so an attribute that is left out keeps the pace in
        // force. Items receive their times while being laid out, which is why restoring the style
        // afterwards does not disturb them.
        m_style.view.msecPerChar = ClampToInt32(pElement->GetAttrInteger(L"ms_per_char", m_style.view.msecPerChar));
        m_style.view.msecFade = ClampToInt32(pElement->GetAttrInteger(L"fade", m_style.view.msecFade));
    }
    const int nResult = LayoutMarkupChildren(pElement);
    KGLX_HOLD_SPRITE_LOCK(this);
    m_style.view = saved;
    return nResult;
}

int KGLSpriteMessage::LayoutInlineImage(KSystem::KXMLDocument *pElement)
{
    KGLSkinManager *pSkin = m_refSkin.Get();
    // Without a skin, or with an id it has no image for, the element adds nothing and the layout
    // goes on. A missing pitch becomes 0, for which AddImage advances by the image's own size.
    if (pSkin == nullptr)
        return 0;
    const KSystem::KString strID = pElement->GetAttrString(L"id", L"");
    KGLImageObject *pImage = pSkin->GetImage(const_cast<KSystem::KString &>(strID).GetTerminatedText());
    if (pImage == nullptr)
        return 0;
    AddImage(pImage, ClampToInt32(pElement->GetAttrInteger(L"pitch", 0)),
             ClampToInt32(pElement->GetAttrInteger(L"offset_x", 0)),
             ClampToInt32(pElement->GetAttrInteger(L"offset_y", 0)));
    return 0;
}

} // namespace KovaraGL
