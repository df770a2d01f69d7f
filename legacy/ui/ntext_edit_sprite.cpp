// The text edit sprite's text model, creation, options, layout and drawing.
#include "legacy/ui/ntext_edit_sprite.h"

#include "base/ndescription.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_font.h"
#include "kernels/ngl_image_draw_context.h"
#include "kernels/ngl_image_draw_prepare.h"
#include "legacy/ui/nstatic_frame_sprite.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <algorithm>
#include <cstring>

// Keeps a text as lines of characters that share one glyph buffer per character code, cuts the
// lines to a width and paints them into the text area image. Lines, glyph buffers, tab and wrap
// settings and the selection are read through Master(), so attached views show the same text with
// their own scroll, colours and pixels. A change of layout goes through Reflow, which measures,
// cuts and joins lines, renumbers their starts, draws them here and in the views, then calls
// OnTextChanged. Positions count characters from the start of the text, line feeds included, and
// are right only after RenumberLines has run.
NSL_IMPLEMENT_RUNTIME_CLASS(NTextEditSprite, NSpriteInterface)

namespace {

// Reflow tries not to let a line begin with one of these. CharClass asks the same list, so a
// change here also moves word bounds for characters outside its fixed ranges.
const wchar_t kDefaultNoBreak[] = L",.!?;:)]，．、。！？；：」】）〕｝〉》』ぁぃぅぇぉっゃゅょァィゥェォッャュョ";

// Whole words of a white-space separated list (codes 32 and below).
template <class F> void ForEachWord(const NWideString &list, F onWord)
{
    const int32_t n = static_cast<int32_t>(list.GetLength());
    int32_t i = 0;
    while (i < n)
    {
        while (i < n && list.GetAt(static_cast<uint32_t>(i)) <= 32)
            ++i;
        const int32_t s = i;
        while (i < n && list.GetAt(static_cast<uint32_t>(i)) > 32)
            ++i;
        // Separators at the end of the list leave i equal to s, so no empty word is passed on.
        if (i > s)
            onWord(list.Middle(s, i - s));
    }
}

} // namespace

// The caret rectangle starts empty, since right and bottom are inclusive edges and lie before left
// and top. A wrap setting of -1 means the width of the text area.
NTextEditSprite::NTextEditSprite()
    : m_nType(typeSingleLine), m_dwFlags(0), m_nLimit(0), m_pMaster(nullptr), m_rcCaret{0, 0, -1, -1},
      m_pDrawContext(nullptr), m_hFont(nullptr), m_rgbText(0), m_rgbSelText(0), m_rgbCaret(0), m_nCaretWidth(0),
      m_nCaretHeight(0), m_nBlinkInterval(0), m_nLineHeight(1), m_nTabWidth(0), m_nLeftSpace(0), m_nWordWrap(-1),
      m_nPageLines(8), m_nUndoLimit(256), m_nMaxWidth(0), m_xScroll(0), m_iTopLine(0), m_iAnchor(0), m_iCaret(0),
      m_wstrNoBreak(kDefaultNoBreak), m_hIme(nullptr), m_pfnGetCompositionString(nullptr), m_hMenu(nullptr),
      m_nMouseMode(0), m_dwLastMouseTick(0), m_bFocused(0), m_bCaretEnabled(1), m_bComposing(0), m_bCaretShown(0),
      m_cLeadByte(0), m_bImeLoaded(0), m_dwBlinkStart(0)
{
    std::memset(&m_font, 0, sizeof(m_font));
    std::memset(&m_imeFont, 0, sizeof(m_imeFont));
    m_caret.SetColor(0xFF000000);
    m_caret.SetTransparency(0);
    m_fontImage.SetArea(NGL_RECT{0, 0, 65535, 65535});
    m_dwBasicFlags |= basicTabStop | basicTimer;
}

NTextEditSprite::~NTextEditSprite()
{
    // The master must drop its pointer first, or its next DrawLine or OnTextChanged would reach a
    // destroyed view.
    if (m_pMaster != nullptr)
        m_pMaster->DetachView(this);
    // Taken from the end because DetachView removes the entry itself, so the list shrinks with
    // each pass.
    while (m_views.GetSize() > 0)
        DetachView(m_views.GetAt(m_views.GetSize() - 1));
    if (m_pDrawContext != nullptr)
        m_pDrawContext->Release(m_pDrawContext);
    if (m_hFont != nullptr)
        ::DeleteObject(m_hFont);
    if (m_hMenu != nullptr)
        ::DestroyMenu(m_hMenu);
    if (m_hIme != nullptr)
        ::FreeLibrary(m_hIme);
    // The children are members: detached, never deleted.
    DetachAllChildren();
    // Characters in the lines point at buffers kept in m_glyphs, so the lines go before the
    // buffers.
    m_lines.RemoveAll();
    m_glyphs.RemoveAll();
}

// Created at the first drawing and kept until the destructor releases it. The result can be null;
// DrawLine then paints the background and the selection without glyphs.
NGL_IMAGE_DRAW_CONTEXT *NTextEditSprite::DrawContext()
{
    if (m_pDrawContext == nullptr)
        m_pDrawContext = nglCreateImageDrawContext();
    return m_pDrawContext;
}

// ---- Creation and options ----------------------------------------------

NSLResult NTextEditSprite::BuildFrame(const NGL_TEXT_EDIT_STYLE &record)
{
    // Top and bottom are both inclusive: a text from row 4 to row 19 gives lines of 16 pixels.
    m_nLineHeight = std::max(1, record.m_nTextBottom - record.m_nTextTop + 1);
    // The framed form needs all three pieces; with one of them absent the edit becomes a plain
    // rectangle of the style's size.
    const bool bPieces =
        record.m_pFrameLeft != nullptr && record.m_pFrameRight != nullptr && record.m_pFrameMiddle != nullptr;
    if (bPieces)
    {
        if (!NUIPieceHasArea(record.m_pFrameLeft) || !NUIPieceHasArea(record.m_pFrameRight) ||
            !NUIPieceHasArea(record.m_pFrameMiddle))
            return NSL_RESULT_FAILED;
        const int32_t left = record.m_pFrameLeft->width;
        const int32_t right = record.m_pFrameRight->width;
        const int32_t middle = record.m_pFrameMiddle->width;
        // The middle piece is repeated whole, at least once, so the real width can differ from the
        // style's. With a width of 200, ends of 10 and a middle of 50, 180 / 50 gives 3 pieces and
        // a width of 170. The area check above has to come before this division, and 64 bits keep
        // the sums from overflowing before ImageSizeAllowed sees them.
        const int64_t n = std::max<int64_t>(1, (int64_t(record.m_nWidth) - left - right) / middle);
        const int64_t width = left + n * middle + right;
        const int32_t height = std::max({record.m_nHeight, record.m_pFrameLeft->height, record.m_pFrameRight->height,
                                         record.m_pFrameMiddle->height});
        const int64_t areaWidth = n * middle;
        const int64_t areaHeight = int64_t(record.m_nTextBottom) - record.m_nTextTop + 1;
        if (!NStaticTextSprite::ImageSizeAllowed(width, height) ||
            !NStaticTextSprite::ImageSizeAllowed(areaWidth, areaHeight) || areaHeight < 1)
            return NSL_RESULT_FAILED;
        if (CreateImage(NImageSprite::formatAlpha, static_cast<int32_t>(width), height, 32, 0) == nullptr ||
            m_frame.CreateImage(NImageSprite::formatAlpha, static_cast<int32_t>(width), height, 32, 0) == nullptr ||
            m_textArea.CreateImage(NImageSprite::formatAlpha, static_cast<int32_t>(areaWidth),
                                   static_cast<int32_t>(areaHeight), 32, 0) == nullptr)
            return NSL_RESULT_FAILED;
        m_textArea.SetPosition(left, record.m_nTextTop);
        if (NGL_IMAGE_DRAW_CONTEXT *pContext = nglCreateImageDrawContext())
        {
            if (pContext->AttachTarget(pContext, m_frame.GetImageInfo(), nullptr, nullptr) == 0)
            {
                NUIDrawPiece(pContext, record.m_pFrameLeft, 0, 0, nullptr);
                for (int64_t i = 0; i < n; ++i)
                    NUIDrawPiece(pContext, record.m_pFrameMiddle, static_cast<int32_t>(left + i * middle), 0, nullptr);
                NUIDrawPiece(pContext, record.m_pFrameRight, static_cast<int32_t>(left + n * middle), 0, nullptr);
            }
            pContext->Release(pContext);
        }
    }
    else
    {
        if (!NStaticTextSprite::ImageSizeAllowed(record.m_nWidth, record.m_nHeight) || record.m_nWidth < 1 ||
            record.m_nHeight < 1)
            return NSL_RESULT_FAILED;
        if (CreateImage(NImageSprite::formatAlpha, record.m_nWidth, record.m_nHeight, 32, 0) == nullptr ||
            m_textArea.CreateImage(NImageSprite::formatAlpha, record.m_nWidth, record.m_nHeight, 32, 0) == nullptr)
            return NSL_RESULT_FAILED;
        // Create shows the frame child only if it has an image, so one left from an earlier framed
        // style has to go.
        m_frame.DeleteImage();
        m_textArea.SetPosition(0, 0);
    }
    // A negative wrap setting takes its width from the text area image, which has just been
    // replaced, so the lines must be cut again. Otherwise the cuts still hold and painting the new
    // image is enough.
    if (m_nWordWrap < 0)
    {
        Reflow(-1, true);
        UpdateSelection(m_iAnchor, m_iCaret);
    }
    else
    {
        Redraw(false);
    }
    return 0;
}

void NTextEditSprite::GiveTextFont()
{
    KovaraGL::KGLFont *pFont = new KovaraGL::KGLFont;
    KSystem::KString strFace;
    KovaraGL::KGLFontStyle fontStyle{};
    fontStyle.SetLogFont(&m_font, strFace);
    pFont->CreateFont(fontStyle);
    m_fontImage.SetFont(pFont);
}

// m_nLineHeight must be set before this call, as it is handed to the font image at the end.
// Buffers already in m_glyphs keep the old font's advances and pixels; the callers have to deal
// with those.
void NTextEditSprite::TakeFonts(const NGL_TEXT_EDIT_STYLE &record)
{
    m_nCaretWidth = record.m_nCaretWidth;
    m_nCaretHeight = record.m_nCaretHeight;
    m_nBlinkInterval = record.m_nBlinkInterval;
    m_rgbText = record.m_rgbText;
    m_rgbSelText = record.m_rgbSelText;
    m_rgbCaret = record.m_rgbCaret;
    m_font = record.m_font;
    // The height of this font counts even when nothing is being composed: WrapWidth reserves room
    // by it and RenderCharacterBuffer centres glyphs by it.
    m_imeFont = record.m_bImeFont != 0 ? record.m_imeFont : record.m_font;
    if (m_hFont != nullptr)
        ::DeleteObject(m_hFont);
    m_hFont = ::CreateFontIndirectA(&m_font);
    m_fontImage.DeleteGlyphs();
    GiveTextFont();
    m_fontImage.m_rgbColor = m_rgbText;
    m_fontImage.SetLineHeight(m_nLineHeight);
}

// The order matters: old lines and buffers go first because they were measured with the previous
// font, the line height is set before TakeFonts uses it, and scroll and selection are zero before
// BuildFrame lays out and draws. Flags and limit are reset too, so SetEditFlags and LoadStyle take
// effect only when called after this.
NSLResult NTextEditSprite::Create(const NGL_TEXT_EDIT_STYLE &record)
{
    DetachAllChildren();
    m_lines.RemoveAll();
    m_glyphs.RemoveAll();
    m_undo.RemoveAll();
    m_redo.RemoveAll();
    m_nType = record.m_nType == typeMultiLine ? typeMultiLine : typeSingleLine;
    m_dwFlags = 0;
    m_nLimit = 0;
    m_nLineHeight = std::max(1, record.m_nTextBottom - record.m_nTextTop + 1);
    TakeFonts(record);
    LoadImeLibrary();
    m_xScroll = 0;
    m_iTopLine = 0;
    m_iAnchor = m_iCaret = 0;
    if (BuildFrame(record) != 0)
        return NSL_RESULT_FAILED;
    AddChild(16, &m_frame);
    AddChild(0, &m_textArea);
    AddChild(-16, &m_caret);
    m_caret.SetColor(m_rgbCaret);
    m_caret.SetRect(m_rcCaret);
    m_frame.SetVisible(m_frame.GetImageInfo() != nullptr);
    m_textArea.SetVisible(true);
    SetBasicFlags(m_dwBasicFlags);
    return 0;
}

void NTextEditSprite::SetStyle(const NGL_TEXT_EDIT_STYLE &record)
{
    m_nLineHeight = std::max(1, record.m_nTextBottom - record.m_nTextTop + 1);
    TakeFonts(record);
    m_caret.SetColor(m_rgbCaret);
    // A view draws the master's lines and buffers, so its own new font does not change what is
    // measured; colours and line height are its own and need just a repaint.
    if (m_pMaster != nullptr)
    {
        Redraw(false);
        return;
    }
    // The characters carry advances of the old font. The text is first copied into a string of its
    // own, so it does not depend on the lines while SetAllText replaces them.
    const NWideString text = GetTextRange(0, TextLength());
    SetAllText(text);
}

// Replaces the whole set of flags. Characters already in the text are not filtered again; Accepts
// reads the flags when AppendLine takes in new ones.
void NTextEditSprite::SetEditFlags(uint32_t dwFlags)
{
    m_dwFlags = dwFlags;
    Redraw(true);
}

void NTextEditSprite::SetTabWidth(int32_t nWidth)
{
    // Lines are laid out once, in the master, for all its views, so the setting is stored there.
    // Zero turns tab stops off and a tab then takes the advance measured from the font.
    Master()->m_nTabWidth = std::max(0, nWidth);
    Master()->Reflow(-1, true);
}

// Belongs to this edit and not to the master. Scroll lets the offset go down to minus this value,
// which is what moves the text in from the left edge.
void NTextEditSprite::SetLeftSpace(int32_t nSpace)
{
    m_nLeftSpace = nSpace;
    UpdateSelection(Master()->m_iAnchor, Master()->m_iCaret);
}

// Negative wraps at the text area's width, zero does not wrap, and a positive value is the width
// in pixels. Every line may be cut differently, hence the whole reflow.
void NTextEditSprite::SetWordWrap(int32_t nWrap)
{
    Master()->m_nWordWrap = nWrap;
    Master()->Reflow(-1, true);
}

// Null empties the list. Lines already cut stay as they are until the next Reflow, which asks the
// master's list; a view's own list affects only its character classes.
void NTextEditSprite::SetNoBreakChars(const wchar_t *pszText)
{
    m_wstrNoBreak = pszText != nullptr ? pszText : L"";
}

bool NTextEditSprite::IsNoBreakChar(uint32_t c) const
{
    return c != 0 && m_wstrNoBreak.Find(static_cast<wchar_t>(c)) >= 0;
}

int32_t NTextEditSprite::GetTextWidth()
{
    return Master()->m_nMaxWidth;
}

NSLResult NTextEditSprite::LoadStyle(NDescription *pDescription)
{
    if (pDescription != nullptr)
    {
        if (const NDescription *pOption = pDescription->SearchContent(0, L"option", nullptr))
        {
            m_nLimit = pOption->GetIntegerAttribute(L"limit", m_nLimit);
            ForEachWord(pOption->GetAttribute(L"deny", L""), [this](const NWideString &word) {
                if (word == L"return")
                    m_dwFlags &= ~flagAcceptReturn;
                else if (word == L"tab")
                    m_dwFlags &= ~flagAcceptTab;
                else if (word == L"alphabet")
                    m_dwFlags |= flagDenyAlphabet;
                else if (word == L"number")
                    m_dwFlags |= flagDenyNumber;
                else if (word == L"8bit_char")
                    m_dwFlags |= flagDenySingleByte;
                else if (word == L"mbchar")
                    m_dwFlags |= flagDenyDoubleByte;
            });
            // Read after the deny list, so a word such as "return" that stands in both ends up
            // accepted.
            ForEachWord(pOption->GetAttribute(L"accept", L""), [this](const NWideString &word) {
                if (word == L"return")
                    m_dwFlags |= flagAcceptReturn;
                else if (word == L"tab")
                    m_dwFlags |= flagAcceptTab;
            });
            // The flag's present state is the default, so an absent attribute leaves it unchanged.
            const auto flagOption = [&](const wchar_t *pszName, uint32_t dwFlag) {
                const int32_t n = pOption->GetIntegerAttribute(pszName, (m_dwFlags & dwFlag) != 0 ? 1 : 0);
                m_dwFlags = n != 0 ? (m_dwFlags | dwFlag) : (m_dwFlags & ~dwFlag);
            };
            flagOption(L"line_tab_indent", flagLineTabIndent);
            flagOption(L"auto_indent", flagAutoIndent);
            // Unlike the limit and the tab width, which keep their present values, an absent
            // left_space falls back to 0 and an absent wordwrap to -1. The setters run only on a
            // difference, which spares a needless layout.
            const int32_t nLeft = pOption->GetIntegerAttribute(L"left_space", 0);
            if (nLeft != m_nLeftSpace)
                SetLeftSpace(nLeft);
            const int32_t nWrap = pOption->GetIntegerAttribute(L"wordwrap", -1);
            if (nWrap != m_nWordWrap)
                SetWordWrap(nWrap);
            const int32_t nTab = std::max(0, pOption->GetIntegerAttribute(L"tab", m_nTabWidth));
            if (nTab != m_nTabWidth)
                SetTabWidth(nTab);
        }
    }
    return NSpriteInterface::LoadStyle(pDescription);
}

// ---- Character classes and words ---------------------------------------

int32_t NTextEditSprite::CharClass(uint32_t c)
{
    // The numbers are only tags that GetWordBounds compares for equality, and the order of the
    // tests decides. Small kana are in the default no-break list but fall into the kana ranges
    // first; a mark such as 」 lies outside them and gets 4.
    if (c <= 32)
        return 0;
    if (c == 0x7F)
        return 2;
    if (c < 0x80)
    {
        // strchr would also find the terminating zero, but codes up to 32 have returned by now.
        if (std::strchr("\"'()<>[]{},;", static_cast<int>(c)) != nullptr)
            return 1;
        if (std::strchr("!#$%&*+-./:=\\^`|~", static_cast<int>(c)) != nullptr)
            return 2;
        return 3;
    }
    if (c == 0x3000)
        return 4;
    if (c >= 0xFF11 && c <= 0xFF5A)
        return 5;
    if (c >= 0x3041 && c <= 0x3093)
        return 6;
    if (c >= 0x30A1 && c <= 0x30F6)
        return 7;
    return IsNoBreakChar(c) ? 4 : 8;
}

// Gives the run of one class around nIndex as a half-open range: in "ab  cd", index 2 yields 2 to
// 4 with class 0. An index outside the line yields an empty range and class 0. The search stays
// within the line, so a word cut by wrapping ends at the cut.
int32_t NTextEditSprite::GetWordBounds(int32_t nLine, int32_t nIndex, int32_t &nStart, int32_t &nEnd)
{
    NLineInf *pLine = GetLine(nLine);
    const int32_t n = pLine != nullptr ? static_cast<int32_t>(pLine->m_wstrText.GetLength()) : 0;
    if (nIndex < 0 || nIndex >= n)
    {
        nStart = nEnd = nIndex;
        return 0;
    }
    const NWideString &text = pLine->m_wstrText;
    const int32_t cls = CharClass(text.GetAt(static_cast<uint32_t>(nIndex)));
    nStart = nIndex;
    nEnd = nIndex + 1;
    // Brackets, quotes and separators each stand alone: in "f((x", index 1 gives 1 to 2 and not
    // both brackets.
    if (cls == 1)
        return cls;
    while (nStart > 0 && CharClass(text.GetAt(static_cast<uint32_t>(nStart - 1))) == cls)
        --nStart;
    while (nEnd < n && CharClass(text.GetAt(static_cast<uint32_t>(nEnd))) == cls)
        ++nEnd;
    return cls;
}

// ---- Glyphs --------------------------------------------------------------

bool NTextEditSprite::Accepts(wchar_t c) const
{
    // A tab passes whatever flagAcceptTab says, and the deny flags are not asked here. A carriage
    // return is refused, so a CR LF pair comes in as a line feed alone, and that only in a
    // multi-line edit that accepts returns.
    if (c == L'\t' || c >= 32)
        return true;
    return c == L'\n' && m_nType == typeMultiLine && (m_dwFlags & flagAcceptReturn) != 0;
}

// Measures but does not draw: the pixels are made by RenderCharacterBuffer when DrawChar first
// needs them. Control codes other than the tab are not measured.
NTextEditSprite::NCharacterBuffer *NTextEditSprite::NewCharacterBuffer(uint16_t wCode)
{
    NCharacterBuffer *pBuffer = new NCharacterBuffer(wCode);
    if (wCode >= 32 || wCode == L'\t')
    {
        const wchar_t text[2] = {static_cast<wchar_t>(wCode), 0};
        pBuffer->m_nAdvance = m_fontImage.MeasureText(text);
    }
    return pBuffer;
}

// Every occurrence of a code shares the one buffer in the master's table, so it is measured once.
// NCharacter keeps the pointer, which is why m_glyphs may be emptied only together with the lines.
// On null the caller skips the character.
NTextEditSprite::NCharacterBuffer *NTextEditSprite::BufferOf(uint16_t wCode)
{
    NTextEditSprite *pMaster = Master();
    if (NCharacterBuffer *pFound = pMaster->m_glyphs.GetAt(wCode))
        return pFound;
    NCharacterBuffer *pBuffer = pMaster->NewCharacterBuffer(wCode);
    if (pBuffer == nullptr)
        return nullptr;
    const int32_t index = pMaster->m_glyphs.SetAt(pBuffer, wCode);
    return index >= 0 ? pBuffer : nullptr;
}

void NTextEditSprite::RenderCharacterBuffer(NCharacterBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return;
    // Set before the attempt, so a character that yields no image is not tried again at each
    // drawing.
    pBuffer->m_bRendered = 1;
    m_fontImage.DeleteGlyphs();
    m_fontImage.SetLineHeight(m_nLineHeight);
    m_fontImage.SetPen(NGL_POINT{0, 0});
    const wchar_t text[2] = {static_cast<wchar_t>(pBuffer->m_wCode), 0};
    m_fontImage.OutputText(text);
    NImageSprite *pGlyph = m_fontImage.GetGlyphAt(0);
    if (pGlyph != nullptr && pGlyph->GetImageInfo() != nullptr && pBuffer->CopyImage(pGlyph->GetImageInfo(), 0))
    {
        // A taller IME font than the line moves the glyph down: the
        // difference is signed.
        const NGL_POINT at = pGlyph->GetPosition();
        // With a line of 16 and an IME font of 20 the shift is -2 and the glyph moves down by 2;
        // with an IME font of 12 it moves up by 2.
        const int32_t nShift = (m_nLineHeight - static_cast<int32_t>(m_imeFont.lfHeight)) / 2;
        pBuffer->SetPosition(at.x, at.y - nShift);
    }
    m_fontImage.DeleteGlyphs();
}

// ---- Positions and lines ---------------------------------------------------

int32_t NTextEditSprite::LineCount()
{
    return static_cast<int32_t>(Master()->m_lines.GetSize());
}

// The index LineCount() is a legal line for callers, the empty one after a final line feed, but it
// has no record and gives null here.
NTextEditSprite::NLineInf *NTextEditSprite::GetLine(int32_t nLine)
{
    NTextEditSprite *pMaster = Master();
    if (nLine < 0 || static_cast<uint32_t>(nLine) >= pMaster->m_lines.GetSize())
        return nullptr;
    return pMaster->m_lines.GetAt(static_cast<uint32_t>(nLine));
}

int32_t NTextEditSprite::LineStart(int32_t nLine)
{
    if (NLineInf *pLine = GetLine(nLine))
        return pLine->m_nStart;
    // Past the last record the start is the end of the text, which is right for the empty line
    // after a final line feed.
    return nLine <= 0 ? 0 : TextLength();
}

int32_t NTextEditSprite::LineLength(int32_t nLine)
{
    NLineInf *pLine = GetLine(nLine);
    return pLine != nullptr ? static_cast<int32_t>(pLine->m_wstrText.GetLength()) : 0;
}

int32_t NTextEditSprite::TextLength()
{
    const int32_t n = LineCount();
    if (n == 0)
        return 0;
    NLineInf *pLast = GetLine(n - 1);
    return pLast->m_nStart + static_cast<int32_t>(pLast->m_wstrText.GetLength());
}

NWideString NTextEditSprite::GetLineText(int32_t nLine)
{
    NLineInf *pLine = GetLine(nLine);
    return pLine != nullptr ? pLine->m_wstrText : NWideString();
}

int32_t NTextEditSprite::LineOfPosition(int32_t nPos)
{
    const int32_t n = LineCount();
    if (n == 0)
        return 0;
    NLineInf *pLast = GetLine(n - 1);
    const int32_t nEnd = pLast->m_nStart + static_cast<int32_t>(pLast->m_wstrText.GetLength());
    if (nPos >= nEnd)
        return nPos == nEnd && !pLast->EndsWithLineFeed() ? n - 1 : n;
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (lo < hi)
    {
        // Rounded up so that setting lo to mid makes progress when two lines remain. With starts
        // 0, 3, 7 and position 5, mid 1 sets lo to 1, then mid 2 sets hi to 1. A position at a
        // wrap belongs to the line that starts there.
        const int32_t mid = (lo + hi + 1) / 2;
        if (GetLine(mid)->m_nStart <= nPos)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

int32_t NTextEditSprite::XOfPosition(int32_t nPos)
{
    const int32_t nLine = LineOfPosition(nPos);
    NLineInf *pLine = GetLine(nLine);
    if (pLine == nullptr)
        return 0;
    const int32_t nIndex = std::min(nPos - pLine->m_nStart, static_cast<int32_t>(pLine->m_chars.GetSize()));
    int32_t x = 0;
    // Adds the advances stored in the characters, so a tab counts with the width Reflow gave it.
    // The result is measured from the line's start and takes no account of scrolling.
    for (int32_t i = 0; i < nIndex; ++i)
        x += pLine->m_chars.GetAt(static_cast<uint32_t>(i))->m_nAdvance;
    return x;
}

// The ends may come in either order and are clamped to the text. Each pass takes what one line
// contributes; wrapping adds nothing, because only real line feeds are part of a line's text.
NWideString NTextEditSprite::GetTextRange(int32_t a, int32_t b)
{
    const int32_t nLength = TextLength();
    int32_t lo = std::max(0, std::min(a, b));
    const int32_t hi = std::min(nLength, std::max(a, b));
    NWideString result;
    while (lo < hi)
    {
        NLineInf *pLine = GetLine(LineOfPosition(lo));
        if (pLine == nullptr)
            break;
        const int32_t s = lo - pLine->m_nStart;
        const int32_t e = std::min(hi - pLine->m_nStart, static_cast<int32_t>(pLine->m_wstrText.GetLength()));
        if (e <= s)
            break;
        result += pLine->m_wstrText.Middle(s, e - s);
        lo = pLine->m_nStart + e;
    }
    return result;
}

// Only line feeds in the text become CR LF; a line that was merely wrapped runs on into the next.
NWideString NTextEditSprite::GetTextCRLF()
{
    NWideString result;
    for (int32_t i = 0, n = LineCount(); i < n; ++i)
    {
        NLineInf *pLine = GetLine(i);
        if (pLine->EndsWithLineFeed())
        {
            result += pLine->m_wstrText.Left(static_cast<int>(pLine->m_wstrText.GetLength()) - 1);
            result += L"\r\n";
        }
        else
        {
            result += pLine->m_wstrText;
        }
    }
    return result;
}

void NTextEditSprite::RenumberLines(int32_t nFrom)
{
    NTextEditSprite *pMaster = Master();
    int32_t nStart = 0;
    const int32_t n = static_cast<int32_t>(pMaster->m_lines.GetSize());
    if (nFrom > 0 && nFrom <= n)
    {
        NLineInf *pBefore = pMaster->m_lines.GetAt(static_cast<uint32_t>(nFrom - 1));
        nStart = pBefore->m_nStart + static_cast<int32_t>(pBefore->m_wstrText.GetLength());
    }
    else
    {
        nFrom = 0;
    }
    for (int32_t i = nFrom; i < n; ++i)
    {
        NLineInf *pLine = pMaster->m_lines.GetAt(static_cast<uint32_t>(i));
        pLine->m_nStart = nStart;
        nStart += static_cast<int32_t>(pLine->m_wstrText.GetLength());
    }
}

// Stores the characters as one record without wrapping and without setting its start, so a Reflow
// must follow before positions are used. m_chars and m_wstrText must keep the same length, since
// an index is used for both; a refused character is therefore left out of both.
void NTextEditSprite::AppendLine(const wchar_t *pszText, int32_t nLength)
{
    NLineInf *pLine = new NLineInf;
    for (int32_t i = 0; i < nLength; ++i)
    {
        const wchar_t c = pszText[i];
        if (!Accepts(c))
            continue;
        NCharacterBuffer *pBuffer = BufferOf(static_cast<uint16_t>(c));
        if (pBuffer == nullptr)
            continue;
        pLine->m_chars.Add(new NCharacter(pBuffer, pBuffer->m_nAdvance));
        pLine->m_wstrText += NWideString(c);
    }
    if (pLine->m_chars.GetSize() == 0 || m_lines.Add(pLine) < 0)
        delete pLine;
}

// The undo and redo lists go too, along with the text they applied to. Nothing is redrawn and
// OnTextChanged is not called; that is left to the caller.
void NTextEditSprite::EmptyText()
{
    m_fontImage.DeleteGlyphs();
    m_lines.RemoveAll();
    m_glyphs.RemoveAll();
    m_undo.RemoveAll();
    m_redo.RemoveAll();
    m_xScroll = 0;
    m_iTopLine = 0;
    m_iAnchor = m_iCaret = 0;
}

// ---- Layout ----------------------------------------------------------------

int32_t NTextEditSprite::AdvanceAt(const NCharacter *pChar, int32_t x) const
{
    // Runs to the next tab stop: at x 50 with a width of 32 the advance is 14, reaching 64, and at
    // 64 it is a full 32. The second modulo keeps the remainder positive for a negative x.
    if (pChar->m_pBuffer != nullptr && pChar->m_pBuffer->m_wCode == L'\t' && m_nTabWidth > 0)
        return m_nTabWidth - ((x % m_nTabWidth) + m_nTabWidth) % m_nTabWidth;
    return pChar->m_pBuffer != nullptr ? pChar->m_pBuffer->m_nAdvance : pChar->m_nAdvance;
}

int32_t NTextEditSprite::WrapWidth() const
{
    const int32_t nIme = static_cast<int32_t>(m_imeFont.lfHeight);
    int32_t w = 0;
    if (m_nWordWrap < 0)
    {
        const NGL_IMAGE_INFO *pArea = m_textArea.GetImageInfo();
        const int32_t nArea = pArea != nullptr ? pArea->width : 0;
        // Leaves room for the caret, the left space and one IME font height: an area of 200 with a
        // caret of 2, a left space of 4 and a font of 16 wraps at 178.
        w = nArea - m_nCaretWidth - m_nLeftSpace - nIme;
    }
    else if (m_nWordWrap > 0)
    {
        w = m_nWordWrap;
    }
    else
    {
        return 0;
    }
    // A narrow area still gets two IME font heights, so that 10 becomes 32 with a font of 16. Zero
    // was returned above because Reflow reads it as no wrapping.
    return std::max(w, 2 * nIme);
}

void NTextEditSprite::MoveTail(NLineInf *pFrom, int32_t nIndex, NLineInf *pTo)
{
    const uint32_t n = pFrom->m_chars.GetSize();
    if (nIndex < 0 || static_cast<uint32_t>(nIndex) >= n)
        return;
    // Whole runs at once: a long line cut line by line stays linear.
    if (!pTo->m_chars.InsertArray(0, pFrom->m_chars, static_cast<uint32_t>(nIndex)))
        return;
    // RemoveAt of the base class is named on purpose: pTo now holds these characters, so their
    // pointers must leave pFrom without the characters being deleted.
    pFrom->m_chars.NPtrArray::RemoveAt(static_cast<uint32_t>(nIndex), n - static_cast<uint32_t>(nIndex));
    // The tail goes in front of what pTo already has, as it did for the characters, and is read
    // before pFrom is shortened: "abcde" cut at 3 leaves "abc" and puts "de" first in pTo.
    pTo->m_wstrText = pFrom->m_wstrText.Middle(nIndex) + pTo->m_wstrText;
    pFrom->m_wstrText = pFrom->m_wstrText.Left(nIndex);
}

// Appends to the end of pTo, the reverse of MoveTail. Stored advances are not adjusted, although a
// tab's depends on its new place; Reflow sets or measures them again.
void NTextEditSprite::MoveHeadTo(NLineInf *pFrom, int32_t nCount, NLineInf *pTo)
{
    if (nCount <= 0 ||
        !pTo->m_chars.InsertArray(pTo->m_chars.GetSize(), pFrom->m_chars, 0, static_cast<uint32_t>(nCount)))
        return;
    pFrom->m_chars.NPtrArray::RemoveAt(0, static_cast<uint32_t>(nCount));
    pTo->m_wstrText += pFrom->m_wstrText.Left(nCount);
    pFrom->m_wstrText = pFrom->m_wstrText.Middle(nCount);
}

// Lays out from nFromLine to the end of its paragraph, or the whole text when it is negative. A
// view hands the work to its master, which owns the lines.
void NTextEditSprite::Reflow(int32_t nFromLine, bool flagRedraw)
{
    NTextEditSprite *pMaster = Master();
    if (pMaster != this)
    {
        pMaster->Reflow(nFromLine, flagRedraw);
        return;
    }
    NObjArray<NLineInf> &lines = m_lines;
    if (m_nType != typeMultiLine)
    {
        RenumberLines(0);
        if (flagRedraw)
        {
            DrawLine(0, true);
            OnLineReflowed(0);
        }
        OnTextChanged();
        return;
    }
    const bool bWhole = nFromLine < 0;
    int32_t i = std::max(0, nFromLine);
    // A line that begins with a no-break character goes back onto the line
    // it continues.
    if (i > 0 && static_cast<uint32_t>(i) < lines.GetSize())
    {
        NLineInf *pLine = lines.GetAt(static_cast<uint32_t>(i));
        NLineInf *pBefore = lines.GetAt(static_cast<uint32_t>(i - 1));
        if (pLine->m_wstrText.GetLength() > 0 && IsNoBreakChar(pLine->m_wstrText.GetAt(0)) &&
            !pBefore->EndsWithLineFeed())
        {
            // The whole line is merged back, not just its first character, and the line above is
            // then measured anew; the loop cuts it again at the right place.
            MoveHeadTo(pLine, static_cast<int32_t>(pLine->m_chars.GetSize()), pBefore);
            lines.RemoveAt(static_cast<uint32_t>(i));
            --i;
        }
    }
    const int32_t w = WrapWidth();
    RenumberLines(0);
    int32_t nWidest = 0;
    bool bShifted = false; // lines were added or removed: what follows moves
    // A tail cut off is inserted as line i + 1 and comes up in the next pass, so a long line is
    // cut piece by piece.
    for (; static_cast<uint32_t>(i) < lines.GetSize(); ++i)
    {
        NLineInf *pLine = lines.GetAt(static_cast<uint32_t>(i));
        // Measure, cutting at a line feed or where the width is passed.
        int32_t x = 0;
        const int32_t n = static_cast<int32_t>(pLine->m_chars.GetSize());
        int32_t nCut = -1;
        for (int32_t k = 0; k < n; ++k)
        {
            NCharacter *pChar = pLine->m_chars.GetAt(static_cast<uint32_t>(k));
            const int32_t adv = AdvanceAt(pChar, x);
            pChar->m_nAdvance = adv;
            // The first two characters stay whatever the width, so every cut leaves the line
            // shorter and the loop ends.
            if (w > 0 && x + adv > w && k > 1)
            {
                nCut = k;
                // A no-break character takes the one before it along. With a width of 100 and
                // advances of 20, "abcde," passes the width at the comma, index 5; the cut moves
                // to 4, x drops to 80 and "e," starts the next line. If both are no-break
                // characters the cut stays between them.
                if (IsNoBreakChar(pLine->m_wstrText.GetAt(static_cast<uint32_t>(k))) &&
                    !IsNoBreakChar(pLine->m_wstrText.GetAt(static_cast<uint32_t>(k - 1))))
                {
                    nCut = k - 1;
                    x -= pLine->m_chars.GetAt(static_cast<uint32_t>(k - 1))->m_nAdvance;
                }
                break;
            }
            x += adv;
            // The line feed stays as the last character of its line; only what follows it is cut
            // off.
            if (pLine->m_wstrText.GetAt(static_cast<uint32_t>(k)) == L'\n')
            {
                if (k + 1 < n)
                    nCut = k + 1;
                break;
            }
        }
        if (nCut >= 0)
        {
            NLineInf *pNew = new NLineInf;
            MoveTail(pLine, nCut, pNew);
            lines.InsertAt(static_cast<uint32_t>(i + 1), pNew);
            bShifted = true;
        }
        else if (!pLine->EndsWithLineFeed())
        {
            // Pull characters up from the next line while they fit.
            while (static_cast<uint32_t>(i + 1) < lines.GetSize() && !pLine->EndsWithLineFeed())
            {
                NLineInf *pNext = lines.GetAt(static_cast<uint32_t>(i + 1));
                if (pNext->m_chars.GetSize() == 0)
                {
                    lines.RemoveAt(static_cast<uint32_t>(i + 1));
                    bShifted = true;
                    continue;
                }
                NCharacter *pChar = pNext->m_chars.GetAt(0);
                const int32_t adv = AdvanceAt(pChar, x);
                // The first two characters of a line are never cut off, so
                // they are always taken.
                const bool bShort = pLine->m_chars.GetSize() < 2;
                if (w > 0 && x + adv > w && !bShort)
                    break;
                // Stop where the character's successor, a no-break
                // character, would then not fit: the cut would give the
                // character back at once.
                if (w > 0 && !bShort && pNext->m_chars.GetSize() > 1)
                {
                    const wchar_t c = pNext->m_wstrText.GetAt(0);
                    const wchar_t succ = pNext->m_wstrText.GetAt(1);
                    const int32_t nSuccAdv = AdvanceAt(pNext->m_chars.GetAt(1), x + adv);
                    // With a width of 100, x at 80 and advances of 20, "e" alone would fit
                    // exactly, but the comma after it would end at 120, so "e" stays below.
                    if (IsNoBreakChar(succ) && !IsNoBreakChar(c) && x + adv + nSuccAdv > w)
                        break;
                }
                pChar->m_nAdvance = adv;
                MoveHeadTo(pNext, 1, pLine);
                x += adv;
                if (pNext->m_chars.GetSize() == 0)
                {
                    lines.RemoveAt(static_cast<uint32_t>(i + 1));
                    bShifted = true;
                }
            }
        }
        // Empty lines below go.
        while (static_cast<uint32_t>(i + 1) < lines.GetSize() &&
               lines.GetAt(static_cast<uint32_t>(i + 1))->m_chars.GetSize() == 0)
        {
            lines.RemoveAt(static_cast<uint32_t>(i + 1));
            bShifted = true;
        }
        pLine->m_nWidth = x;
        nWidest = std::max(nWidest, x);
        // The cut or the pull has changed where the following lines start, and DrawLine finds the
        // selection by those starts.
        RenumberLines(i);
        if (flagRedraw)
            DrawLine(i, true);
        OnLineReflowed(i);
        // A paragraph's end that cut nothing off: what follows it is
        // unchanged (lines that only moved are redrawn below).
        if (pLine->EndsWithLineFeed() && !bWhole && nCut < 0)
            break;
    }
    RenumberLines(0);
    if (m_nWordWrap < 0)
    {
        // An early end of the loop leaves lines unvisited, so the widest is sought over all of
        // them and can shrink again. In the other modes the stored width only grows here.
        m_nMaxWidth = 0;
        for (uint32_t k = 0; k < lines.GetSize(); ++k)
            m_nMaxWidth = std::max(m_nMaxWidth, lines.GetAt(k)->m_nWidth);
    }
    else
    {
        m_nMaxWidth = std::max(m_nMaxWidth, nWidest);
    }
    if (flagRedraw)
    {
        // i is the line where the loop stopped early; after a full run it equals the count and
        // there is nothing more to draw.
        if (bShifted)
            for (int32_t k = i + 1; k < static_cast<int32_t>(lines.GetSize()); ++k)
                DrawLine(k, true);
        // One past the last line makes DrawLine clear the rows below the text, where removed lines
        // may still show.
        DrawLine(static_cast<int32_t>(lines.GetSize()), true);
    }
    OnTextChanged();
}

// Reflow calls this after the line has been laid out, so its start and text are settled, though
// lines below it may still change.
void NTextEditSprite::OnLineReflowed(int32_t) {}

void NTextEditSprite::OnScrolled() {}

void NTextEditSprite::OnTextChanged()
{
    for (uint32_t i = 0; i < m_views.GetSize(); ++i)
        m_views.GetAt(i)->OnTextChanged();
}

// ---- Scroll and views --------------------------------------------------------

void NTextEditSprite::Scroll(int32_t x, int32_t nTopLine)
{
    // The lower limit is negative so that the left space can show. The top line may equal the line
    // count, which puts the empty line after a final line feed at the top.
    x = std::max(x, -m_nLeftSpace);
    nTopLine = std::max(0, std::min(nTopLine, LineCount()));
    if (x == m_xScroll && nTopLine == m_iTopLine)
        return;
    const int32_t dx = x - m_xScroll;
    const int32_t dy = (nTopLine - m_iTopLine) * m_nLineHeight;
    m_xScroll = x;
    m_iTopLine = nTopLine;
    m_rcCaret.left -= dx;
    m_rcCaret.right -= dx;
    m_rcCaret.top -= dy;
    m_rcCaret.bottom -= dy;
    m_caret.SetRect(m_rcCaret);
    Redraw(false);
    OnScrolled();
}

void NTextEditSprite::AttachView(NTextEditSprite *pView)
{
    // Views do not nest under a view: an edit that has a master takes none of its own. A view
    // attached elsewhere is first taken off its old master, so it is in one list at a time.
    if (pView == nullptr || pView == this || m_pMaster != nullptr || pView->m_pMaster == this)
        return;
    if (pView->m_pMaster != nullptr)
        pView->m_pMaster->DetachView(pView);
    // Set before the selection and the redraw, since both must already work on the new master's
    // text.
    pView->m_pMaster = this;
    pView->m_xScroll = 0;
    pView->m_iTopLine = 0;
    m_views.Add(pView);
    pView->UpdateSelection(m_iAnchor, m_iCaret);
    pView->Redraw(false);
}

void NTextEditSprite::DetachView(NTextEditSprite *pView)
{
    const int32_t index = m_views.Find(pView);
    if (index < 0)
        return;
    m_views.RemoveAt(static_cast<uint32_t>(index));
    // From here the view draws its own lines again, so a selection and a scroll made for the
    // master's text mean nothing to it and are reset.
    pView->m_pMaster = nullptr;
    pView->m_iAnchor = pView->m_iCaret = 0;
    pView->m_xScroll = 0;
    pView->m_iTopLine = 0;
    pView->Redraw(false);
}

// ---- Drawing -------------------------------------------------------------------

int32_t NTextEditSprite::TextAreaWidth()
{
    const NGL_IMAGE_INFO *p = m_textArea.GetImageInfo();
    return p != nullptr ? p->width : 0;
}

int32_t NTextEditSprite::TextAreaHeight()
{
    const NGL_IMAGE_INFO *p = m_textArea.GetImageInfo();
    return p != nullptr ? p->height : 0;
}

// The edges are inclusive, in the coordinates of the text area's position. Without an image right
// and bottom fall before left and top, giving an empty rectangle.
NGL_RECT NTextEditSprite::TextAreaRect()
{
    const NGL_POINT at = m_textArea.GetPosition();
    return NGL_RECT{at.x, at.y, at.x + TextAreaWidth() - 1, at.y + TextAreaHeight() - 1};
}

int32_t NTextEditSprite::DrawChar(NGL_IMAGE_DRAW_CONTEXT *pContext, int32_t nLine, int32_t nIndex, int32_t x, int32_t y,
                                  bool flagSelected)
{
    NLineInf *pLine = GetLine(nLine);
    if (pLine == nullptr || nIndex < 0 || static_cast<uint32_t>(nIndex) >= pLine->m_chars.GetSize())
        return 0;
    NCharacter *pChar = pLine->m_chars.GetAt(static_cast<uint32_t>(nIndex));
    NCharacterBuffer *pBuffer = pChar->m_pBuffer;
    // The buffer belongs to the master's table, so it is rendered with the master's font even when
    // a view draws it. The colour below is this edit's own.
    if (pBuffer != nullptr && pBuffer->m_bRendered == 0)
        Master()->RenderCharacterBuffer(pBuffer);
    if (pContext != nullptr && pBuffer != nullptr && pBuffer->GetImageInfo() != nullptr)
    {
        const NGL_POINT at = pBuffer->GetPosition();
        const uint32_t rgb = flagSelected ? m_rgbSelText : m_rgbText;
        NGL_DRAW_PARAM param{};
        param.flags = 3;
        param.x = x + at.x;
        param.y = y + at.y;
        param.source = pBuffer->GetImageInfo();
        param.color1 = rgb;
        param.color2 = rgb;
        if (pContext->PrepareDrawImage(pContext, &param) == 0)
            pContext->DrawImage(pContext);
    }
    // Returned even when nothing could be drawn, so that the caller's x still moves on.
    return pChar->m_nAdvance;
}

void NTextEditSprite::DrawLine(int32_t nLine, bool flagAlsoViews)
{
    // The others are called with false, which keeps them from passing the call round again. Each
    // then decides by its own scroll whether the line is visible.
    if (flagAlsoViews)
    {
        NTextEditSprite *pMaster = Master();
        for (uint32_t i = 0; i < pMaster->m_views.GetSize(); ++i)
            if (pMaster->m_views.GetAt(i) != this)
                pMaster->m_views.GetAt(i)->DrawLine(nLine, false);
        if (pMaster != this)
            pMaster->DrawLine(nLine, false);
    }
    NGL_IMAGE_INFO *pArea = m_textArea.GetImageInfo();
    if (pArea == nullptr || nLine < m_iTopLine)
        return;
    // Computed in 64 bits because a far line times the line height could overflow before the
    // comparison with the area's height.
    const int64_t row = int64_t(nLine - m_iTopLine) * m_nLineHeight;
    if (row >= pArea->height)
        return;
    const int32_t y0 = static_cast<int32_t>(row);
    const bool bPast = nLine >= LineCount();
    const int32_t y1 = bPast ? pArea->height : std::min(pArea->height, y0 + m_nLineHeight);
    for (int32_t y = y0; y < y1; ++y)
        std::memset(pArea->pixels + static_cast<ptrdiff_t>(pArea->bytesPerLine) * y, 0,
                    static_cast<size_t>(pArea->width) * 4);
    if (!bPast)
    {
        NTextEditSprite *pMaster = Master();
        const int32_t lo = std::min(pMaster->m_iAnchor, pMaster->m_iCaret);
        const int32_t hi = std::max(pMaster->m_iAnchor, pMaster->m_iCaret);
        NLineInf *pLine = GetLine(nLine);
        if (lo < hi)
        {
            const int32_t first = LineOfPosition(lo);
            const int32_t last = LineOfPosition(hi);
            if (nLine >= first && nLine <= last)
            {
                // Lines between the first and the last are marked from the left edge to the end of
                // their text. The right edge is inclusive, hence the -1. The bar is filled before
                // the glyphs so that they lie on top.
                const int32_t left = nLine == first ? XOfPosition(lo) - m_xScroll : 0;
                const int32_t right = nLine == last ? XOfPosition(hi) - m_xScroll - 1 : pLine->m_nWidth - m_xScroll - 1;
                const uint32_t pixel = 0xFF000000u | (m_rgbCaret & 0xFFFFFF);
                for (int32_t y = y0; y < y1; ++y)
                {
                    uint32_t *p =
                        reinterpret_cast<uint32_t *>(pArea->pixels + static_cast<ptrdiff_t>(pArea->bytesPerLine) * y);
                    for (int32_t x = std::max(0, left); x <= std::min(right, pArea->width - 1); ++x)
                        p[x] = pixel;
                }
            }
        }
        NGL_IMAGE_DRAW_CONTEXT *pContext = DrawContext();
        // Without a target the loop still runs with a null context and DrawChar just returns
        // advances.
        if (pContext != nullptr && pContext->AttachTarget(pContext, pArea, nullptr, nullptr) != 0)
            pContext = nullptr;
        int32_t x = -m_xScroll;
        for (int32_t k = 0, n = static_cast<int32_t>(pLine->m_chars.GetSize()); k < n; ++k)
        {
            const int32_t pos = pLine->m_nStart + k;
            const bool bSelected = pos >= lo && pos < hi;
            // Nothing further right can show. Characters left of the area are still gone through,
            // because x is the sum of their advances.
            if (x >= pArea->width)
                break;
            x += DrawChar(pContext, nLine, k, x, y0, bSelected);
        }
    }
    NGL_RECT rect{0, y0, pArea->width - 1, y1 - 1};
    m_textArea.Invalidate(&rect);
}

// nLast may be the line count, whose drawing clears the rest of the area. The loop stops at the
// first row below the area, so a long text costs no more than the visible lines.
void NTextEditSprite::DrawLines(int32_t nFirst, int32_t nLast)
{
    for (int32_t i = std::max(nFirst, m_iTopLine); i <= nLast; ++i)
    {
        if (int64_t(i - m_iTopLine) * m_nLineHeight >= TextAreaHeight())
            break;
        DrawLine(i, false);
    }
}

void NTextEditSprite::Redraw(bool flagAlsoViews)
{
    if (m_nType == typeMultiLine)
        DrawLines(m_iTopLine, LineCount());
    else
        DrawLine(0, false);
    if (flagAlsoViews)
    {
        NTextEditSprite *pMaster = Master();
        for (uint32_t i = 0; i < pMaster->m_views.GetSize(); ++i)
            if (pMaster->m_views.GetAt(i) != this)
                pMaster->m_views.GetAt(i)->Redraw(false);
        if (pMaster != this)
            pMaster->Redraw(false);
    }
}
