// The text edit sprite's selection and caret, editing operations with their
// undo steps, the clipboard, text search, and what keys, characters, IME
// messages, menu commands and the mouse do.
#include "base/nstream_wide_string.h"
#include "legacy/sprite/nwindow_sprite_interface.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nstatic_text_sprite.h"
#include "legacy/ui/ntext_edit_seams.h"
#include "legacy/ui/ntext_edit_sprite.h"

#include <imm.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The flag stands apart from the pointer so that a null function can be an override too:
// LoadImeLibrary then loads nothing, and WM_IME_COMPOSITION leaves the result string unread.
bool g_bCompositionOverride = false;
NTextEditSeams::CompositionStringFn g_pfnComposition = nullptr;
NTextEditSeams::MenuChooser g_pfnMenuChooser = nullptr;
void *g_pMenuContext = nullptr;
NTextEditSeams::ClockSource g_pfnClock = nullptr;
void *g_pClockContext = nullptr;

// The pause after a drag move that scrolled. OnMouseMove drops moves that come sooner, and
// OnTimerEvent waits this long before it delivers the mouse position again.
const int32_t kDragRepeatMs = 100;

// GetKeyState gives the key's state as of the message being handled, so Shift and Ctrl match the
// key press even when the queue lags behind the keyboard.
bool KeyDown(int nKey)
{
    // The high bit means held down; the low bit is the toggle state and has to be masked off.
    return (::GetKeyState(nKey) & 0x8000) != 0;
}

// The bytes of a UTF-16 text in the system code page.
std::string ToSystem(const wchar_t *pszText, int nLength)
{
    // A length of -1 would make the conversion run to the terminator and count it in, so lengths
    // below one are turned away here.
    if (pszText == nullptr || nLength <= 0)
        return std::string();
    // The call without a buffer just measures. One UTF-16 unit can give more than one byte, so the
    // size can't be taken from nLength.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, pszText, nLength, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, pszText, nLength, text.data(), n, nullptr, nullptr);
    return text;
}

// The way back from ToSystem. The input needs no terminator, as nBytes bounds it, and bytes that
// give no characters produce an empty string.
NWideString FromSystem(const char *pszBytes, int nBytes)
{
    if (pszBytes == nullptr || nBytes <= 0)
        return NWideString();
    const int n = ::MultiByteToWideChar(CP_ACP, 0, pszBytes, nBytes, nullptr, 0);
    if (n <= 0)
        return NWideString();
    std::vector<wchar_t> text(static_cast<size_t>(n));
    ::MultiByteToWideChar(CP_ACP, 0, pszBytes, nBytes, text.data(), n);
    return NWideString(text.data(), n);
}

// Plain ASCII ranges, free of the locale, so a full-width letter doesn't count as a letter for
// flagDenyAlphabet.
bool IsAsciiLetter(uint32_t c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

} // namespace

// This has to be set before a sprite's first LoadImeLibrary: that call copies the pointer into the
// sprite and does its work once, so a later change doesn't reach it.
void NTextEditSeams::SetCompositionFunction(bool bOverride, CompositionStringFn pfn)
{
    g_bCompositionOverride = bOverride;
    g_pfnComposition = pfn;
}

// With a chooser set, ShowContextMenu hands it the finished menu instead of popping it up, and
// runs the command id it returns; 0 means nothing was chosen. The context pointer is stored as it
// is and has to stay valid while the chooser is set.
void NTextEditSeams::SetMenuChooser(MenuChooser pfnChooser, void *pContext)
{
    g_pfnMenuChooser = pfnChooser;
    g_pMenuContext = pContext;
}

// Replaces the time behind caret blinking and drag repeat. A null source goes back to timeGetTime.
void NTextEditSeams::SetClockSource(ClockSource pfnSource, void *pContext)
{
    g_pfnClock = pfnSource;
    g_pClockContext = pContext;
}

// Milliseconds in 32 bits, which wrap around after some 49 days. Callers therefore subtract two
// values as unsigned numbers, which stays right across the wrap, and don't compare them directly.
uint32_t NTextEditSprite::Now() const
{
    return g_pfnClock != nullptr ? g_pfnClock(g_pClockContext) : ::timeGetTime();
}

void NTextEditSprite::LoadImeLibrary()
{
    if (m_bImeLoaded != 0)
        return;
    // Marked before the attempt, so a library that can't be loaded isn't tried again on later
    // calls.
    m_bImeLoaded = 1;
    if (g_bCompositionOverride)
    {
        // Stored as an untyped pointer; WM_IME_COMPOSITION casts it back to CompositionStringFn
        // before the call.
        m_pfnGetCompositionString = reinterpret_cast<void *>(g_pfnComposition);
        return;
    }
    // Both may be missing: composition results then arrive as WM_IME_CHAR.
    m_hIme = ::LoadLibraryA("imm32.dll");
    if (m_hIme != nullptr)
        m_pfnGetCompositionString = reinterpret_cast<void *>(::GetProcAddress(m_hIme, "ImmGetCompositionStringW"));
}

// ---- Text access -----------------------------------------------------------

NWideString NTextEditSprite::GetText()
{
    m_wstrCache = GetTextCRLF();
    return m_wstrCache;
}

void NTextEditSprite::SetText(const wchar_t *pszText)
{
    m_wstrCache = L"";
    SetAllText(pszText);
}

// Replaces the whole text without handing on an undo step. A single-line edit, or one that takes
// no returns, goes through InsertText; otherwise the lines are built here one by one, with a
// single reflow at the end.
void NTextEditSprite::SetAllText(const wchar_t *pszText)
{
    // The text, selection and undo steps live in the master, and its views show them. A view
    // passes the call on, so the edit happens once and in one place.
    NTextEditSprite *pMaster = Master();
    if (pMaster != this)
    {
        pMaster->SetAllText(pszText);
        return;
    }
    // Copied before EmptyText, so the new text survives even if the pointer leads into data that
    // emptying releases.
    const NWideString text(pszText != nullptr ? pszText : L"");
    EmptyText();
    // Views scroll on their own, and their old offsets could lie beyond the end of the new text.
    for (uint32_t i = 0; i < m_views.GetSize(); ++i)
    {
        m_views.GetAt(i)->m_xScroll = 0;
        m_views.GetAt(i)->m_iTopLine = 0;
    }
    if (m_nType != typeMultiLine || (m_dwFlags & flagAcceptReturn) == 0)
    {
        InsertText(text, nullptr);
        Redraw(true);
        return;
    }
    const wchar_t *p = text;
    const int32_t n = p != nullptr ? static_cast<int32_t>(text.GetLength()) : 0;
    int32_t nUsed = 0; // characters, or bytes for a negative limit
    for (int32_t s = 0; s < n;)
    {
        // Cuts off one line with its line feed: "ab\ncd" gives "ab\n" and then "cd".
        int32_t e = s;
        while (e < n && p[e] != L'\n')
            ++e;
        if (e < n)
            ++e;
        // Refused characters are dropped before the limit is applied, so they don't use up any of
        // it.
        NWideString piece;
        for (int32_t k = s; k < e; ++k)
            if (Accepts(p[k]))
                piece += NWideString(p[k]);
        s = e;
        int32_t nPiece = static_cast<int32_t>(piece.GetLength());
        if (m_nLimit > 0)
        {
            // A positive limit counts characters. With a limit of 5 and 3 used, a piece of 4 is
            // cut to 2 and nUsed becomes 5.
            nPiece = std::min(nPiece, m_nLimit - nUsed);
            nUsed += nPiece;
        }
        else if (m_nLimit < 0)
        {
            // Cut to the bytes left, on a character boundary.
            int32_t nBytes = 0;
            // A negative limit counts bytes in the system code page. With -5, 3 bytes used and
            // two-byte characters, the first one reaches 5 and fits, the second would reach 7 and
            // stops the loop, so nPiece is 1.
            int32_t k = 0;
            for (; k < nPiece; ++k)
            {
                const int32_t b = static_cast<int32_t>(ToSystem(static_cast<const wchar_t *>(piece) + k, 1).size());
                if (nUsed + nBytes + b > -m_nLimit)
                    break;
                nBytes += b;
            }
            nPiece = k;
            nUsed += nBytes;
        }
        if (nPiece > 0)
            AppendLine(piece, nPiece);
        // A shortened piece means that the limit is reached. Going on would let a later, shorter
        // line slip in behind the cut.
        if (nPiece < static_cast<int32_t>(piece.GetLength()))
            break;
    }
    // Reflow comes before SetSelection, which looks up lines by position and so needs them in
    // their final shape.
    Reflow(-1, true);
    SetSelection(0, 0);
    Redraw(true);
}

// The anchor is the end that stays put and the caret the end that moves, so the anchor may be the
// larger of the two.
void NTextEditSprite::GetSelection(int32_t &nAnchor, int32_t &nCaret)
{
    nAnchor = Master()->m_iAnchor;
    nCaret = Master()->m_iCaret;
}

// An anchor of 0 with a negative caret selects the whole text. Other values are clamped to the
// text: with a length of 10, (3, 25) becomes (3, 10) and (2, -1) becomes (2, 0). The master is
// updated first, then its views.
void NTextEditSprite::SetSelection(int32_t nAnchor, int32_t nCaret)
{
    NTextEditSprite *pMaster = Master();
    const int32_t nLength = TextLength();
    if (nAnchor == 0 && nCaret < 0)
    {
        nCaret = nLength;
    }
    else
    {
        nAnchor = std::max(0, std::min(nAnchor, nLength));
        nCaret = std::max(0, std::min(nCaret, nLength));
    }
    // Taken before the first UpdateSelection, which overwrites the master's members. The views are
    // handed the same old range further down, so that they too know which lines to redraw.
    const int32_t nOldLow = std::min(pMaster->m_iAnchor, pMaster->m_iCaret);
    const int32_t nOldHigh = std::max(pMaster->m_iAnchor, pMaster->m_iCaret);
    // UpdateSelection reads the old selection from the members.
    pMaster->m_iAnchor = nOldLow;
    pMaster->m_iCaret = nOldHigh;
    pMaster->UpdateSelection(nAnchor, nCaret);
    for (uint32_t i = 0; i < pMaster->m_views.GetSize(); ++i)
    {
        NTextEditSprite *pView = pMaster->m_views.GetAt(i);
        pView->m_iAnchor = nOldLow;
        pView->m_iCaret = nOldHigh;
        pView->UpdateSelection(nAnchor, nCaret);
    }
}

NWideString NTextEditSprite::GetSelectedText()
{
    return GetTextRange(Master()->m_iAnchor, Master()->m_iCaret);
}

bool NTextEditSprite::CanCopy()
{
    return Master()->m_iAnchor != Master()->m_iCaret;
}

// Whether something is selected comes from the master, but the read-only flag is this sprite's
// own, so a view can be read-only by itself.
bool NTextEditSprite::CanCut()
{
    return CanCopy() && (m_dwFlags & flagReadOnly) == 0;
}

// Either format will do, since PasteTo tries the Unicode text first and falls back to CF_TEXT.
bool NTextEditSprite::CanPaste()
{
    return (m_dwFlags & flagReadOnly) == 0 &&
           (::IsClipboardFormatAvailable(CF_UNICODETEXT) || ::IsClipboardFormatAvailable(CF_TEXT));
}

bool NTextEditSprite::CanUndo()
{
    return Master()->m_undo.GetSize() > 0;
}

bool NTextEditSprite::CanRedo()
{
    return Master()->m_redo.GetSize() > 0;
}

// ---- Selection and caret -----------------------------------------------------

void NTextEditSprite::UpdateSelection(int32_t nAnchor, int32_t nCaret)
{
    // The selection before (held in the members by SetSelection) bounds
    // the lines to redraw.
    const int32_t nOldLow = std::min(m_iAnchor, m_iCaret);
    const int32_t nOldHigh = std::max(m_iAnchor, m_iCaret);
    // Written to this sprite and to the master alike, because the functions that read the
    // selection ask the master.
    m_iAnchor = nAnchor;
    m_iCaret = nCaret;
    NTextEditSprite *pMaster = Master();
    pMaster->m_iAnchor = nAnchor;
    pMaster->m_iCaret = nCaret;
    // Without an image there is nothing to scroll or draw. The selection is stored by now, so the
    // edit can still be changed.
    NGL_IMAGE_INFO *pArea = m_textArea.GetImageInfo();
    if (pArea == nullptr)
        return;
    // Measured from the start of the line, with the scroll offset not yet taken off.
    const int32_t x = XOfPosition(nCaret);
    const int32_t nIme = static_cast<int32_t>(m_imeFont.lfHeight);
    int32_t xScroll = m_xScroll;
    int32_t nTop = m_iTopLine;
    const int32_t nLine = LineOfPosition(nCaret);
    // The advance of the character under the caret (of the line's last one
    // at the line's end, 8 without one) when the caret has no width.
    int32_t nCaretWidth = m_nCaretWidth;
    if (nCaretWidth == 0)
    {
        nCaretWidth = 8;
        if (NLineInf *pLine = GetLine(nLine))
        {
            // With the caret behind the last of 5 characters k is 5, and the min picks index 4.
            const int32_t k = nCaret - pLine->m_nStart;
            const int32_t n = static_cast<int32_t>(pLine->m_chars.GetSize());
            if (n > 0)
                nCaretWidth = pLine->m_chars.GetAt(static_cast<uint32_t>(std::min(k, n - 1)))->m_nAdvance;
        }
    }
    const NGL_RECT area = TextAreaRect();
    if (m_nType == typeMultiLine)
    {
        // The focused sprite alone scrolls after the caret. A view without the focus keeps its
        // place while the shared text is edited elsewhere.
        if (m_bFocused != 0)
        {
            if (x < xScroll + m_nLeftSpace)
                xScroll = x - m_nLeftSpace;
            // Keeps room for the caret and one composition character, taking the font's height for
            // that character's width. With an area 200 wide, no scroll, x 190, nIme 16 and a caret
            // width of 2, the sum 208 scrolls the text by 8. A negative m_nWordWrap turns this
            // off.
            if (pMaster->m_nWordWrap >= 0 && x + nIme + m_nCaretWidth > xScroll + pArea->width)
                xScroll += x + nIme + m_nCaretWidth - (xScroll + pArea->width);
            if (nLine < nTop)
                nTop = nLine;
            const int64_t nRows = int64_t(nLine - nTop + 1) * m_nLineHeight;
            if (nRows > pArea->height)
                nTop = nLine - pArea->height / m_nLineHeight + 1;
            nTop = std::max(0, nTop);
        }
        // The rectangle includes its right and bottom edges, hence the -1 and +1: a row of 20
        // starting at 0 ends at 19, and a caret of full line height starts at 19 - 20 + 1 = 0.
        m_rcCaret.left = area.left + x - xScroll;
        m_rcCaret.bottom = area.top + m_nLineHeight * (nLine - nTop + 1) - 1;
        m_rcCaret.top = m_rcCaret.bottom - (m_nCaretHeight != 0 ? m_nCaretHeight : m_nLineHeight) + 1;
        m_rcCaret.right = m_rcCaret.left + nCaretWidth - 1;
    }
    else
    {
        if (m_bFocused != 0)
        {
            // A single line keeps 8 pixels free to the right of the caret. With a width of 100 and
            // x 120, xScroll becomes 28 and the caret stands at 92.
            if (x < xScroll)
                xScroll = x;
            if (x + 8 >= xScroll + pArea->width)
                xScroll = x - pArea->width + 8;
        }
        m_rcCaret.left = area.left + x - xScroll;
        m_rcCaret.bottom = area.bottom;
        m_rcCaret.top = m_nCaretHeight != 0 ? area.bottom - m_nCaretHeight + 1 : area.top;
        m_rcCaret.right = std::min(m_rcCaret.left + nCaretWidth - 1, area.right);
    }
    m_caret.SetRect(m_rcCaret);
    // Compared before the new offsets are stored, as the choice between a partial and a full
    // redraw depends on it.
    const bool bScrolled = xScroll != m_xScroll || nTop != m_iTopLine;
    m_xScroll = xScroll;
    m_iTopLine = nTop;
    if (m_nType == typeMultiLine && !bScrolled)
    {
        // Without scrolling, the lines that the old and the new selection touch are enough. Going
        // from 5..9 to a caret at 12 redraws the lines of positions 5 to 12, which also wipes the
        // old highlight.
        const int32_t lo = std::min({nOldLow, nAnchor, nCaret});
        const int32_t hi = std::max({nOldHigh, nAnchor, nCaret});
        DrawLines(LineOfPosition(lo), LineOfPosition(hi));
    }
    else if (m_nType == typeMultiLine)
    {
        Redraw(false);
    }
    else
    {
        DrawLine(0, false);
    }
    if (bScrolled)
        OnScrolled();
    // The composition window belongs to the system and doesn't follow the caret unless it is
    // placed again.
    if (m_bComposing != 0)
        PlaceComposition();
    // Starts the blink cycle afresh, so the caret is fully visible right after it moves.
    m_dwBlinkStart = Now();
}

void NTextEditSprite::ShowCaret(bool flagShow)
{
    m_bCaretShown = flagShow ? 1 : 0;
    m_caret.SetVisible(flagShow);
}

// The caret shows when three things hold: it is enabled, the edit has the focus and no composition
// is running. The focus and IME handlers test the same conditions when they bring it back.
void NTextEditSprite::SetCaretEnabled(bool flagOn)
{
    m_bCaretEnabled = flagOn ? 1 : 0;
    ShowCaret(flagOn && m_bFocused != 0 && m_bComposing == 0);
}

// One cycle lasts twice the interval: the caret fades out, stays away, fades in and stays. With T
// = 500 the transparency climbs to 256 by 250 ms, holds until 500, falls to 0 by 750 and holds
// until 1000. After that the start is moved up to the present cycle, keeping the phase: at 1300 ms
// it becomes 300 ms ago.
void NTextEditSprite::BlinkCaret()
{
    const int64_t T = m_nBlinkInterval;
    if (T <= 0)
    {
        // No interval: the caret does not blink.
        m_caret.SetTransparency(0);
        return;
    }
    const uint32_t now = Now();
    // The difference is cut to 32 bits before it is widened, which keeps it right when the clock
    // wraps.
    const int64_t t = static_cast<uint32_t>(now - m_dwBlinkStart);
    if (t <= T)
        m_caret.SetTransparency(static_cast<int32_t>(std::min<int64_t>(t * 512 / T, 256)));
    else if (t < 2 * T)
        m_caret.SetTransparency(static_cast<int32_t>(256 - std::min<int64_t>((t - T) * 512 / T, 256)));
    else
        m_dwBlinkStart = now - static_cast<uint32_t>((t - 2 * T) % (2 * T));
}

void NTextEditSprite::NotifyChange(uint32_t nCode)
{
    if (NSpriteInterface *pParent = ParentInterface())
        pParent->NotifyParent(this, nCode, 0, 0, false);
}

// ---- Editing ---------------------------------------------------------------

void NTextEditSprite::DeleteChars(NLineInf *pLine, int32_t s, int32_t e)
{
    // The range runs from s up to but not including e, in indexes within the line. An empty or
    // reversed range does nothing.
    if (e <= s)
        return;
    for (int32_t k = s; k < e; ++k)
        delete pLine->m_chars.GetAt(static_cast<uint32_t>(k));
    // The objects are already deleted, so the base array's RemoveAt is named to take out just the
    // slots.
    pLine->m_chars.NPtrArray::RemoveAt(static_cast<uint32_t>(s), static_cast<uint32_t>(e - s));
    // m_wstrText and m_chars describe the same characters index by index, so each cut has to be
    // made in both.
    pLine->m_wstrText = pLine->m_wstrText.Left(s) + pLine->m_wstrText.Middle(e);
}

// Removes the selected text, rewraps, and reports the change for the master and its views. If a
// step is given it is filled in but not stored; the caller passes it to PushUndo.
void NTextEditSprite::DeleteSelection(NUndoInf *pStep)
{
    NTextEditSprite *pMaster = Master();
    if (pMaster != this)
    {
        pMaster->DeleteSelection(pStep);
        return;
    }
    const int32_t lo = std::min(m_iAnchor, m_iCaret);
    const int32_t hi = std::max(m_iAnchor, m_iCaret);
    // The text must be read before it goes. Start and end both get the low position even for an
    // empty selection, because InsertText builds on them and later moves the end.
    if (pStep != nullptr)
    {
        pStep->m_nStart = pStep->m_nEnd = lo;
        pStep->m_wstrRemoved = GetTextRange(lo, hi);
    }
    if (lo == hi)
        return;
    const int32_t nFirst = LineOfPosition(lo);
    const int32_t nLast = LineOfPosition(hi - 1);
    NLineInf *pFirst = GetLine(nFirst);
    NLineInf *pLast = GetLine(nLast);
    if (pFirst == nullptr || pLast == nullptr)
        return;
    const int32_t s = lo - pFirst->m_nStart;
    const int32_t e = hi - pLast->m_nStart;
    if (nFirst == nLast)
    {
        DeleteChars(pFirst, s, e);
    }
    else
    {
        DeleteChars(pFirst, s, static_cast<int32_t>(pFirst->m_chars.GetSize()));
        DeleteChars(pLast, 0, e);
        for (int32_t k = nFirst + 1; k < nLast; ++k)
            delete m_lines.GetAt(static_cast<uint32_t>(k));
        m_lines.NPtrArray::RemoveAt(static_cast<uint32_t>(nFirst + 1), static_cast<uint32_t>(nLast - nFirst - 1));
    }
    // Set before the reflow, so that neither the master nor a view is left with a position beyond
    // the shortened text.
    m_iAnchor = m_iCaret = lo;
    for (uint32_t i = 0; i < m_views.GetSize(); ++i)
        m_views.GetAt(i)->m_iAnchor = m_views.GetAt(i)->m_iCaret = lo;
    if (nFirst == nLast)
    {
        Reflow(nFirst, true);
    }
    else
    {
        Reflow(nFirst, false);
        Redraw(true);
    }
    SetSelection(lo, lo);
    NotifyChange(notifyChanged);
    // Each view reports to its own parent, which the master's notice doesn't reach.
    for (uint32_t i = 0; i < m_views.GetSize(); ++i)
        m_views.GetAt(i)->NotifyChange(notifyChanged);
}

// How many characters of pszText may still go in, or -1 for no limit. InsertText asks after
// deleting the selection, so the room of the replaced text counts as free.
int32_t NTextEditSprite::InsertRoom(const wchar_t *pszText)
{
    if (m_nLimit > 0)
        return std::max(0, m_nLimit - TextLength());
    if (m_nLimit == 0)
        return -1;
    const NWideString crlf = GetTextCRLF();
    // A negative limit is a byte count. With -10 and 6 bytes in use, 4 are left, which is room for
    // two characters of two bytes.
    const int32_t nBytes = -m_nLimit - static_cast<int32_t>(ToSystem(crlf, static_cast<int>(crlf.GetLength())).size());
    if (nBytes <= 0)
        return 0;
    // The characters whose whole bytes fit.
    int32_t nUsed = 0;
    int32_t nRoom = 0;
    for (const wchar_t *p = pszText; p != nullptr && *p != 0; ++p)
    {
        nUsed += static_cast<int32_t>(ToSystem(p, 1).size());
        if (nUsed > nBytes)
            break;
        ++nRoom;
    }
    return nRoom;
}

// Replaces the selection with the characters that are accepted, have a glyph buffer and fit the
// limit, and returns how many went in. pStep may be null; otherwise it ends up holding the removed
// text and the range of the new one.
int32_t NTextEditSprite::InsertText(const wchar_t *pszText, NUndoInf *pStep)
{
    NTextEditSprite *pMaster = Master();
    if (pMaster != this)
        return pMaster->InsertText(pszText, pStep);
    const NWideString text(pszText != nullptr ? pszText : L"");
    DeleteSelection(pStep);
    m_iAnchor = m_iCaret;
    const int32_t nPos = m_iCaret;
    int32_t nLine = LineOfPosition(nPos);
    bool bMade = false;
    // An empty text may have no line to hold the characters, so one is made. bMade remembers this,
    // so the line can be taken away again if nothing goes in.
    if (nLine >= LineCount())
    {
        NLineInf *pNew = new NLineInf;
        pNew->m_nStart = TextLength();
        if (m_lines.Add(pNew) < 0)
        {
            delete pNew;
            return 0;
        }
        nLine = LineCount() - 1;
        bMade = true;
    }
    NLineInf *pLine = GetLine(nLine);
    int32_t nRoom = InsertRoom(text.IsEmpty() ? L"" : static_cast<const wchar_t *>(text));
    int32_t nIndex = nPos - pLine->m_nStart;
    NWideString inserted;
    const wchar_t *pText = text;
    if (pText == nullptr)
        pText = L"";
    // The new characters go in as one run.
    NPtrObjArray<NCharacter> run;
    std::vector<wchar_t> units;
    // A room of -1 stays as it is, since it is counted down just while positive, and so doesn't
    // end the loop. Characters that are skipped use up no room.
    for (const wchar_t *p = pText; *p != 0 && nRoom != 0; ++p)
    {
        if (!Accepts(*p))
            continue;
        NCharacterBuffer *pBuffer = BufferOf(static_cast<uint16_t>(*p));
        if (pBuffer == nullptr)
            continue;
        NCharacter *pChar = new NCharacter(pBuffer, pBuffer->m_nAdvance);
        if (run.Add(pChar) < 0)
        {
            delete pChar;
            break;
        }
        units.push_back(*p);
        if (nRoom > 0)
            --nRoom;
    }
    // If the run can't be inserted, its characters still belong to this function and are deleted
    // here. With units cleared, the rest proceeds as if nothing had been typed.
    if (!units.empty() && !pLine->m_chars.InsertArray(static_cast<uint32_t>(nIndex), run))
    {
        for (uint32_t i = 0; i < run.GetSize(); ++i)
            delete run.GetAt(i);
        units.clear();
    }
    if (!units.empty())
        inserted = NWideString(units.data(), static_cast<int>(units.size()));
    if (inserted.IsEmpty())
    {
        if (bMade)
            m_lines.RemoveAt(static_cast<uint32_t>(nLine));
        // The step is closed even when nothing went in, so that the text DeleteSelection removed
        // can still be brought back.
        if (pStep != nullptr)
            pStep->m_nEnd = nPos;
        return 0;
    }
    const int32_t nAt = nPos - pLine->m_nStart;
    // The same index is used as for m_chars, to keep the two in step: "XY" put into "abcd" at 2
    // gives "abXYcd".
    pLine->m_wstrText = pLine->m_wstrText.Left(nAt) + inserted + pLine->m_wstrText.Middle(nAt);
    // The starts of the following lines have to be right before Reflow and SetSelection work with
    // positions.
    RenumberLines(nLine);
    const int32_t nEnd = nPos + static_cast<int32_t>(inserted.GetLength());
    m_iAnchor = m_iCaret = nEnd;
    Reflow(nLine, true);
    SetSelection(nEnd, nEnd);
    if (pStep != nullptr)
        pStep->m_nEnd = nEnd;
    NotifyChange(notifyChanged);
    for (uint32_t i = 0; i < m_views.GetSize(); ++i)
        m_views.GetAt(i)->NotifyChange(notifyChanged);
    return static_cast<int32_t>(inserted.GetLength());
}

// Takes over the step: it is stored, merged into the one before, or deleted, and the caller must
// not use it afterwards.
void NTextEditSprite::PushUndo(NUndoInf *pStep)
{
    NTextEditSprite *pMaster = Master();
    if (pMaster != this)
    {
        pMaster->PushUndo(pStep);
        return;
    }
    // A step that changed nothing, such as Backspace at the start of the text, is dropped before
    // the redo list is cleared, so Redo still works after it.
    if (pStep->m_wstrRemoved.IsEmpty() && pStep->m_nStart == pStep->m_nEnd)
    {
        delete pStep;
        return;
    }
    // The redo steps hold positions in the text as it was, which a new edit makes wrong.
    m_redo.RemoveAll();
    if (m_undo.GetSize() > 0)
    {
        NUndoInf *pLast = m_undo.GetAt(m_undo.GetSize() - 1);
        // Joins insertions that follow directly on each other and removed nothing. Typing at 4
        // gives 4..5, the next character 5..6, and the joined step 4..6 is undone at once.
        if (pLast->m_nEnd == pStep->m_nStart && pLast->m_nStart < pLast->m_nEnd && pStep->m_nStart < pStep->m_nEnd &&
            pLast->m_wstrRemoved.IsEmpty() && pStep->m_wstrRemoved.IsEmpty())
        {
            pLast->m_nEnd = pStep->m_nEnd;
            delete pStep;
            return;
        }
    }
    // The oldest steps go first. The max guards against a negative limit, which as an unsigned
    // number would be huge and keep the loop from running.
    while (m_undo.GetSize() > static_cast<uint32_t>(std::max(0, m_nUndoLimit)))
        m_undo.RemoveAt(0);
    if (m_undo.Add(pStep) < 0)
        delete pStep;
}

void NTextEditSprite::Clear()
{
    NUndoInf *pStep = new NUndoInf;
    DeleteSelection(pStep);
    PushUndo(pStep);
}

// The copy has to come first, as the deletion empties the selection it reads.
void NTextEditSprite::CutTo(NUndoInf *pStep)
{
    CopyToClipboard();
    DeleteSelection(pStep);
}

void NTextEditSprite::Cut()
{
    NUndoInf *pStep = new NUndoInf;
    CutTo(pStep);
    PushUndo(pStep);
}

void NTextEditSprite::Copy()
{
    CopyToClipboard();
}

// Offers the text twice, in the system code page and as UTF-16, so programs that read just one of
// the two formats can paste it.
void NTextEditSprite::CopyToClipboard()
{
    const NWideString text = GetSelectedText();
    if (!::OpenClipboard(nullptr))
        return;
    ::EmptyClipboard();
    const std::string bytes = ToSystem(text, static_cast<int>(text.GetLength()));
    // The clipboard requires a movable block. One more byte is asked for because both text formats
    // have to end in a zero.
    if (HGLOBAL hAnsi = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size() + 1))
    {
        if (char *p = static_cast<char *>(::GlobalLock(hAnsi)))
        {
            std::memcpy(p, bytes.data(), bytes.size());
            p[bytes.size()] = 0;
            ::GlobalUnlock(hAnsi);
            // Once SetClipboardData succeeds the system owns the block and it must not be freed
            // here. It is still ours when the call fails.
            if (::SetClipboardData(CF_TEXT, hAnsi) == nullptr)
                ::GlobalFree(hAnsi);
        }
        else
        {
            ::GlobalFree(hAnsi);
        }
    }
    const size_t nUnits = text.GetLength();
    if (HGLOBAL hWide = ::GlobalAlloc(GMEM_MOVEABLE, (nUnits + 1) * sizeof(wchar_t)))
    {
        if (wchar_t *p = static_cast<wchar_t *>(::GlobalLock(hWide)))
        {
            std::memcpy(p, static_cast<const wchar_t *>(text), nUnits * sizeof(wchar_t));
            p[nUnits] = 0;
            ::GlobalUnlock(hWide);
            if (::SetClipboardData(CF_UNICODETEXT, hWide) == nullptr)
                ::GlobalFree(hWide);
        }
        else
        {
            ::GlobalFree(hWide);
        }
    }
    ::CloseClipboard();
}

int32_t NTextEditSprite::PasteTo(NUndoInf *pStep)
{
    if (!::OpenClipboard(nullptr))
        return 0;
    NWideString text;
    bool bFound = false;
    // Unicode is tried first, since CF_TEXT can't carry characters outside the code page. The
    // handle stays the clipboard's, so it is unlocked but not freed.
    if (HANDLE hWide = ::GetClipboardData(CF_UNICODETEXT))
    {
        if (const wchar_t *p = static_cast<const wchar_t *>(::GlobalLock(hWide)))
        {
            // The block's size bounds the search for the terminator, so a block without one isn't
            // read beyond its end.
            const size_t nMax = ::GlobalSize(hWide) / sizeof(wchar_t);
            text = NWideString(p, static_cast<int>(wcsnlen(p, nMax)));
            ::GlobalUnlock(hWide);
            bFound = true;
        }
    }
    if (!bFound)
    {
        if (HANDLE hAnsi = ::GetClipboardData(CF_TEXT))
        {
            if (const char *p = static_cast<const char *>(::GlobalLock(hAnsi)))
            {
                text = FromSystem(p, static_cast<int>(strnlen(p, ::GlobalSize(hAnsi))));
                ::GlobalUnlock(hAnsi);
                bFound = true;
            }
        }
    }
    // InsertText would delete the selection even for an empty text, so without usable text it
    // isn't called and the selection stays.
    if (bFound && !text.IsEmpty())
        InsertText(text, pStep);
    return ::CloseClipboard() ? 0 : 1;
}

void NTextEditSprite::Paste()
{
    NUndoInf *pStep = new NUndoInf;
    PasteTo(pStep);
    PushUndo(pStep);
}

// The undoable edit behind typing, tabs, IME results and block indent. A null or empty text simply
// deletes the selection.
void NTextEditSprite::ReplaceSelection(const wchar_t *pszText)
{
    NUndoInf *pStep = new NUndoInf;
    InsertText(pszText, pStep);
    PushUndo(pStep);
}

// Serves Undo and Redo alike: it selects what the last step put in, replaces it with what that
// step took out, and files the reverse step in the other list. If "cat" at 2 became "tiger", the
// step is 2..7 with "cat"; undoing it restores "cat" and files 2..5 with "tiger".
void NTextEditSprite::TakeStep(NObjArray<NUndoInf> &from, NObjArray<NUndoInf> &to)
{
    if (from.GetSize() == 0)
        return;
    NUndoInf *pLast = from.GetAt(from.GetSize() - 1);
    SetSelection(pLast->m_nStart, pLast->m_nEnd);
    NUndoInf *pStep = new NUndoInf;
    // Copied because the step is taken off its list below. InsertText is called directly, since
    // going through PushUndo would clear the redo list.
    const NWideString removed = pLast->m_wstrRemoved;
    InsertText(removed, pStep);
    from.RemoveAt(from.GetSize() - 1);
    if (to.Add(pStep) < 0)
        delete pStep;
}

void NTextEditSprite::Undo()
{
    NTextEditSprite *pMaster = Master();
    pMaster->TakeStep(pMaster->m_undo, pMaster->m_redo);
}

void NTextEditSprite::Redo()
{
    NTextEditSprite *pMaster = Master();
    pMaster->TakeStep(pMaster->m_redo, pMaster->m_undo);
}

// ---- Search ------------------------------------------------------------------

int32_t NTextEditSprite::FindText(const wchar_t *pszPattern, int32_t nFrom, int32_t nDirection, int32_t *pnMatchEnd,
                                  NStreamWideString *pMatcher)
{
    NStreamWideString own;
    // A matcher passed in is used in place of the local one and comes back changed: it holds the
    // text of the last paragraph searched, with its index where matching stopped.
    NStreamWideString &scanner = pMatcher != nullptr ? *pMatcher : own;
    NStreamWideString pattern(pszPattern != nullptr ? pszPattern : L"");
    NStreamWideString::NUsage root(NStreamWideString::NUsage::typeSequence, nullptr);
    NString error;
    // A pattern that can't be parsed gives -1, the same as no match; the error text is not passed
    // on.
    if (scanner.ParseUsage(root, pattern, error) != 0)
        return -1;
    // The paragraphs: lines up to and including one holding a line feed.
    std::vector<std::pair<int32_t, int32_t>> paragraphs;
    // Wrapped lines are joined again, so a match may run across a wrap but not past the
    // paragraph's line feed. The lines "ab", "cd\n" and "e" give the ranges 0..5 and 5..6.
    for (int32_t i = 0, n = LineCount(), s = 0; i < n; ++i)
    {
        NLineInf *pLine = GetLine(i);
        if (pLine->EndsWithLineFeed() || i == n - 1)
        {
            const int32_t e = pLine->m_nStart + static_cast<int32_t>(pLine->m_wstrText.GetLength());
            paragraphs.emplace_back(s, e);
            s = e;
        }
    }
    if (paragraphs.empty())
        paragraphs.emplace_back(0, 0);
    nFrom = std::max(0, std::min(nFrom, TextLength()));
    int32_t p = 0;
    // Finds the paragraph whose range holds nFrom. A position on a boundary belongs to the later
    // one, and the end of the text to the last.
    while (p + 1 < static_cast<int32_t>(paragraphs.size()) && nFrom >= paragraphs[static_cast<size_t>(p)].second)
        ++p;
    // Tries the pattern at one index of the current paragraph. A null result from MatchElements
    // means success, and the matcher's index then marks the end of the match.
    const auto matchAt = [&](int32_t nAt, int32_t &nEnd) {
        scanner.SetIndex(static_cast<uint32_t>(nAt));
        if (scanner.MatchElements(root, 0, nullptr, nullptr) != nullptr)
            return false;
        nEnd = static_cast<int32_t>(scanner.GetIndex());
        return true;
    };
    // A forward search may match at nFrom itself; a backward one starts before it, so repeating it
    // from the last hit moves on.
    const int32_t nStep = nDirection >= 0 ? 1 : -1;
    for (bool bFirst = true; p >= 0 && p < static_cast<int32_t>(paragraphs.size()); p += nStep, bFirst = false)
    {
        const int32_t s = paragraphs[static_cast<size_t>(p)].first;
        const int32_t e = paragraphs[static_cast<size_t>(p)].second;
        const NWideString text = GetTextRange(s, e);
        // Replaces just the string part of the matcher; matchAt sets the index before each try.
        static_cast<NWideString &>(scanner) = text;
        const int32_t n = static_cast<int32_t>(text.GetLength());
        // nFrom matters in the first paragraph alone. Later ones are searched from their near end:
        // backward, n + 1 is cut to n, so the first index tried is n - 1.
        const int32_t nOffset = bFirst ? nFrom - s : (nStep > 0 ? 0 : n + 1);
        int32_t nEnd = 0;
        if (nStep > 0)
        {
            for (int32_t k = std::max(0, nOffset); k < n; ++k)
                if (matchAt(k, nEnd))
                {
                    if (pnMatchEnd != nullptr)
                        *pnMatchEnd = s + nEnd;
                    return s + k;
                }
        }
        else
        {
            for (int32_t k = std::min(nOffset, n) - 1; k >= 0; --k)
                if (matchAt(k, nEnd))
                {
                    if (pnMatchEnd != nullptr)
                        *pnMatchEnd = s + nEnd;
                    return s + k;
                }
        }
    }
    return -1;
}

// ---- Caret movement and block indent ----------------------------------------

int32_t NTextEditSprite::PositionInLine(int32_t nLine, int32_t x)
{
    // x counts from the start of the line, scroll offset included. A line that doesn't exist gives
    // the end of the text.
    NLineInf *pLine = GetLine(nLine);
    if (pLine == nullptr)
        return TextLength();
    int32_t cx = 0;
    const int32_t n = static_cast<int32_t>(pLine->m_chars.GetSize());
    for (int32_t k = 0; k < n; ++k)
    {
        // Stops in front of the line feed, as the position after it belongs to the next line.
        if (pLine->m_wstrText.GetAt(static_cast<uint32_t>(k)) == L'\n')
            return pLine->m_nStart + k;
        const int32_t adv = pLine->m_chars.GetAt(static_cast<uint32_t>(k))->m_nAdvance;
        // Picks the nearer side of the character. With an advance of 10, an offset of 5 gives 10 >
        // 11, which is false, and stays in front; 6 gives 12 and goes behind.
        if (x < cx + adv)
            return pLine->m_nStart + k + ((x - cx) * 2 > adv + 1 ? 1 : 0);
        cx += adv;
    }
    return pLine->m_nStart + n;
}

int32_t NTextEditSprite::PositionFromPoint(int32_t x, int32_t y)
{
    const NGL_RECT area = TextAreaRect();
    const int32_t xText = x - area.left + m_xScroll;
    if (m_nType != typeMultiLine)
        return PositionInLine(0, xText);
    const int32_t dy = y - area.top;
    // Rounds down for points above the area too. With lines of 20, a dy of -1 gives row -1 where
    // plain division would give 0, so dragging just above the text reaches the line before the top
    // one.
    const int32_t nRow = dy >= 0 ? dy / m_nLineHeight : -((-dy + m_nLineHeight - 1) / m_nLineHeight);
    const int32_t nLine = std::max(0, nRow + m_iTopLine);
    if (nLine >= LineCount())
        return TextLength();
    return PositionInLine(nLine, xText);
}

void NTextEditSprite::MoveCaretTo(int32_t nPos, bool flagExtend)
{
    int32_t nAnchor = 0;
    int32_t nCaret = 0;
    GetSelection(nAnchor, nCaret);
    SetSelection(flagExtend ? nAnchor : nPos, nPos);
}

// Puts a tab in front of each selected paragraph or, with Shift, takes one leading space or tab
// away. The lines are put together into one text and replaced in one go, which makes a single undo
// step.
void NTextEditSprite::BlockIndent(bool flagShift)
{
    int32_t nAnchor = 0;
    int32_t nCaret = 0;
    GetSelection(nAnchor, nCaret);
    const int32_t lo = std::min(nAnchor, nCaret);
    const int32_t hi = std::max(nAnchor, nCaret);
    const int32_t nFirst = LineOfPosition(lo);
    int32_t nLast = std::min(LineOfPosition(hi), LineCount() - 1);
    // A selection that ends at the very start of a line holds nothing of that line, so it is left
    // alone.
    if (nLast > nFirst && hi == LineStart(nLast))
        --nLast;
    const int32_t s = LineStart(nFirst);
    const int32_t e = LineStart(nLast) + LineLength(nLast);
    NWideString text;
    int32_t nDelta = 0;
    for (int32_t i = nFirst; i <= nLast; ++i)
    {
        NWideString line = GetLineText(i);
        // A line that merely continues a wrapped paragraph gets no tab; apart from the first line,
        // the one before must end in a line feed.
        const bool bParagraph = i == nFirst || GetLine(i - 1)->EndsWithLineFeed();
        if (bParagraph && !flagShift)
        {
            text += L"\t";
            ++nDelta;
        }
        else if (bParagraph && line.GetLength() > 0 && (line.GetAt(0) == L' ' || line.GetAt(0) == L'\t'))
        {
            line = line.Middle(1);
            --nDelta;
        }
        text += line;
    }
    SetSelection(s, e);
    ReplaceSelection(text);
    // Selects the same lines again, so that the key can be repeated. Three tabs added to 0..12
    // give 0..15; removed characters make nDelta negative.
    SetSelection(s, e + nDelta);
}

// ---- Keys, characters, IME and menu ------------------------------------------

void NTextEditSprite::InsertCharacterCode(uint32_t nCode, bool flagDoubleByte)
{
    char bytes[2];
    int n = 0;
    // The lead byte sits in the high half of the code and has to come first: 0x82A0 becomes the
    // bytes 82 and A0.
    if (flagDoubleByte)
        bytes[n++] = static_cast<char>(nCode >> 8);
    bytes[n++] = static_cast<char>(nCode & 0xFF);
    const NWideString text = FromSystem(bytes, n);
    // Bytes that convert to nothing leave the selection alone, which ReplaceSelection would
    // delete.
    if (!text.IsEmpty())
        ReplaceSelection(text);
}

// Turns keys, characters, IME messages and menu commands into the editing calls above. The result
// is true when the message was used up here, which includes characters that are refused on
// purpose.
bool NTextEditSprite::OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    const bool bReadOnly = (m_dwFlags & flagReadOnly) != 0;
    switch (nMessage)
    {
    case WM_KEYDOWN: {
        const bool bShift = KeyDown(VK_SHIFT);
        const bool bCtrl = KeyDown(VK_CONTROL);
        if (bCtrl)
        {
            if (bReadOnly && wParam != 'A' && wParam != 'C')
                return false;
            switch (wParam)
            {
            case 'A':
                SetSelection(0, -1);
                return true;
            case 'C':
                Copy();
                return true;
            case 'V':
                Paste();
                return true;
            case 'X':
                Cut();
                return true;
            case 'Y':
                Redo();
                return true;
            case 'Z':
                Undo();
                return true;
            default:
                // Other letters with Ctrl are left to someone else. Keys such as the arrows and
                // Home go on to the second switch, where Ctrl changes what some of them do.
                if (wParam >= 'A' && wParam <= 'Z')
                    return false;
                break;
            }
        }
        int32_t nAnchor = 0;
        int32_t nCaret = 0;
        GetSelection(nAnchor, nCaret);
        const int32_t lo = std::min(nAnchor, nCaret);
        const int32_t hi = std::max(nAnchor, nCaret);
        const int32_t nLength = TextLength();
        const bool bMulti = m_nType == typeMultiLine;
        switch (wParam)
        {
        case VK_BACK:
            if (bReadOnly)
                return true;
            // Without a selection the character before the caret is selected first, so Clear
            // handles both cases and records the undo step.
            if (lo == hi && nCaret > 0)
                SetSelection(nCaret - 1, nCaret);
            Clear();
            return true;
        case VK_DELETE:
            if (bReadOnly)
                return true;
            if (lo == hi && nAnchor < nLength)
                SetSelection(nAnchor, nAnchor + 1);
            Clear();
            return true;
        case VK_TAB:
            // A read-only edit takes no tab either.
            if ((m_dwFlags & flagAcceptTab) == 0 || bReadOnly)
                return false;
            // A selection within one line is replaced by a tab; one that spans lines is indented,
            // or moved back with Shift.
            if (LineOfPosition(nAnchor) == LineOfPosition(nCaret))
                ReplaceSelection(L"\t");
            else
                BlockIndent(bShift);
            return true;
        case VK_HOME:
            MoveCaretTo(bMulti ? LineStart(LineOfPosition(nCaret)) : 0, bShift);
            return true;
        case VK_END: {
            if (!bMulti)
            {
                MoveCaretTo(nLength, bShift);
                return true;
            }
            const int32_t nLine = LineOfPosition(nCaret);
            NLineInf *pLine = GetLine(nLine);
            int32_t nPos = nLength;
            if (pLine != nullptr)
            {
                nPos = pLine->m_nStart + static_cast<int32_t>(pLine->m_wstrText.GetLength());
                // The caret stays on a line that ends with a line feed.
                if (pLine->EndsWithLineFeed())
                    --nPos;
            }
            MoveCaretTo(nPos, bShift);
            return true;
        }
        case VK_PRIOR:
        case VK_UP: {
            if (!bMulti)
            {
                MoveCaretTo(0, bShift);
                return true;
            }
            // Up and Page Up share this code with a different number of lines. They start from the
            // upper end of the selection, while Down and Page Down start from the lower end.
            const int32_t u = wParam == VK_PRIOR ? m_nPageLines : 1;
            const int32_t nLine = LineOfPosition(lo);
            // Page Up, and Up with Ctrl, move the view by the same number of lines, so the caret
            // keeps its row on the screen where there is room to scroll.
            if ((wParam == VK_PRIOR || bCtrl) && m_iTopLine >= u)
                Scroll(m_xScroll, m_iTopLine - u);
            if (nLine < u)
                MoveCaretTo(0, bShift);
            else
                MoveCaretTo(PositionInLine(nLine - u, XOfPosition(lo)), bShift);
            return true;
        }
        case VK_NEXT:
        case VK_DOWN: {
            if (!bMulti)
            {
                MoveCaretTo(nLength, bShift);
                return true;
            }
            const int32_t u = wParam == VK_NEXT ? m_nPageLines : 1;
            const int32_t nLine = LineOfPosition(hi);
            const int32_t nCount = LineCount();
            if ((wParam == VK_NEXT || bCtrl) && m_iTopLine < nCount - u)
                Scroll(m_xScroll, m_iTopLine + u);
            if (nLine < nCount - u)
                MoveCaretTo(PositionInLine(nLine + u, XOfPosition(hi)), bShift);
            else
                return OnKeyMessage(hWnd, WM_KEYDOWN, VK_END, lParam);
            return true;
        }
        case VK_LEFT: {
            if (nCaret <= 0)
                return true;
            int32_t nPos = nCaret - 1;
            if (bCtrl)
            {
                const int32_t nLine = LineOfPosition(nCaret);
                const int32_t nStart = LineStart(nLine);
                int32_t k = nCaret - nStart;
                // Goes back to the start of the word before the caret, passing over runs of class
                // 0. If the gap in "foo bar" is class 0, the caret goes from 4 over index 3 to 0.
                // At the start of a line it steps back one character instead.
                if (k > 0)
                {
                    int32_t s = 0;
                    int32_t e = 0;
                    int32_t cls = GetWordBounds(nLine, k - 1, s, e);
                    while (cls == 0 && s > 0)
                        cls = GetWordBounds(nLine, s - 1, s, e);
                    nPos = nStart + s;
                }
            }
            MoveCaretTo(nPos, bShift);
            return true;
        }
        case VK_RIGHT: {
            if (nCaret >= nLength)
                return true;
            int32_t nPos = nCaret + 1;
            if (bCtrl)
            {
                const int32_t nLine = LineOfPosition(nCaret);
                const int32_t nStart = LineStart(nLine);
                int32_t s = 0;
                int32_t e = 0;
                GetWordBounds(nLine, nCaret - nStart, s, e);
                // The max makes sure that the caret moves even when the bounds end where it
                // already stands.
                nPos = std::max(nStart + e, nCaret + 1);
                // The line is looked up again because the new position may be on the next one. A
                // run of class 0 behind the word is passed over too, so in "foo bar" the caret
                // goes from 0 to 4 if the gap is class 0.
                const int32_t nNext = LineOfPosition(nPos);
                const int32_t nNextStart = LineStart(nNext);
                if (GetWordBounds(nNext, nPos - nNextStart, s, e) == 0 && e > nPos - nNextStart)
                    nPos = nNextStart + e;
            }
            MoveCaretTo(std::min(nPos, nLength), bShift);
            return true;
        }
        default:
            return false;
        }
    }
    case WM_CHAR: {
        if (bReadOnly)
            return false;
        const uint32_t c = static_cast<uint32_t>(wParam & 0xFF);
        // The second byte of a double-byte character. The stored lead byte is cleared even if the
        // character is refused, or it would swallow the next key as well.
        if (m_cLeadByte != 0)
        {
            const uint32_t nCode = (static_cast<uint32_t>(m_cLeadByte) << 8) | c;
            m_cLeadByte = 0;
            if ((m_dwFlags & flagDenyDoubleByte) == 0)
                InsertCharacterCode(nCode, true);
            return true;
        }
        // Asked after the check for a stored lead byte, because a second byte can have a value
        // that is also a valid lead byte.
        if (::IsDBCSLeadByte(static_cast<BYTE>(c)))
        {
            m_cLeadByte = static_cast<uint8_t>(c);
            return true;
        }
        // Return becomes a line feed. Other control codes are used up without effect; Backspace
        // and the Ctrl shortcuts have done their work in WM_KEYDOWN.
        if (c < 32)
        {
            if (c == 13 || c == 10)
            {
                ReplaceSelection(L"\n");
                if ((m_dwFlags & flagAutoIndent) != 0)
                {
                    // The caret is on the new line by now, so the line above is the one just left.
                    // Its leading blanks are copied: after "  foo" the new line starts with two
                    // spaces. The scan stops at a line break, so a blank line doesn't add another
                    // one.
                    const int32_t nAbove = LineOfPosition(Master()->m_iCaret) - 1;
                    const NWideString above = GetLineText(nAbove);
                    int32_t k = 0;
                    while (k < static_cast<int32_t>(above.GetLength()) && above.GetAt(static_cast<uint32_t>(k)) <= 32 &&
                           above.GetAt(static_cast<uint32_t>(k)) != L'\r' &&
                           above.GetAt(static_cast<uint32_t>(k)) != L'\n')
                        ++k;
                    if (k > 0)
                        ReplaceSelection(above.Left(k));
                }
            }
            return true;
        }
        if ((m_dwFlags & flagDenySingleByte) != 0 || ((m_dwFlags & flagDenyAlphabet) != 0 && IsAsciiLetter(c)) ||
            ((m_dwFlags & flagDenyNumber) != 0 && IsAsciiDigit(c)))
            return true;
        InsertCharacterCode(c, false);
        return true;
    }
    case WM_IME_CHAR: {
        if (bReadOnly)
            return false;
        const uint32_t nCode = static_cast<uint32_t>(wParam & 0xFFFF);
        // WM_IME_CHAR brings both bytes in one message, so a high byte marks a double-byte
        // character. A lead byte still waiting from WM_CHAR is dropped, as it can't belong to this
        // one.
        if ((nCode & 0xFF00) != 0)
        {
            if ((m_dwFlags & flagDenyDoubleByte) == 0)
            {
                m_cLeadByte = 0;
                InsertCharacterCode(nCode, true);
            }
            return true;
        }
        if (nCode < 32 || (m_dwFlags & flagDenySingleByte) != 0 ||
            ((m_dwFlags & flagDenyAlphabet) != 0 && IsAsciiLetter(nCode)) ||
            ((m_dwFlags & flagDenyNumber) != 0 && IsAsciiDigit(nCode)))
            return true;
        InsertCharacterCode(nCode, false);
        return true;
    }
    case WM_IME_STARTCOMPOSITION:
        if (bReadOnly)
            return false;
        // While this is set UpdateSelection moves the composition window along with the caret, and
        // the edit's own caret stays hidden.
        m_bComposing = 1;
        PlaceComposition();
        ShowCaret(false);
        return false;
    case WM_IME_ENDCOMPOSITION:
        m_bComposing = 0;
        if (m_bCaretEnabled != 0 && m_bFocused != 0)
            ShowCaret(true);
        return false;
    case WM_IME_COMPOSITION: {
        if ((static_cast<uint32_t>(lParam) & GCS_RESULTSTR) == 0 || m_pfnGetCompositionString == nullptr || bReadOnly)
            return false;
        const auto pfn = reinterpret_cast<NTextEditSeams::CompositionStringFn>(m_pfnGetCompositionString);
        HWND hOwner = hWnd;
        // The context may be null, for instance without a window, and is passed on as it is; it is
        // released below just when there was one.
        HIMC hImc = hOwner != nullptr ? ::ImmGetContext(hOwner) : nullptr;
        const LONG nBytes = pfn(hImc, GCS_RESULTSTR, nullptr, 0);
        // The sizes are in bytes even for the wide function, and negative values are errors.
        // Results of 1 MiB or more are ignored.
        if (nBytes > 0 && nBytes < (1 << 20))
        {
            std::vector<wchar_t> buffer(static_cast<size_t>(nBytes) / sizeof(wchar_t) + 1, 0);
            const LONG nGot = pfn(hImc, GCS_RESULTSTR, buffer.data(), static_cast<DWORD>(nBytes));
            if (nGot > 0)
            {
                // Caps the second answer at the size asked for, so the text can't run beyond the
                // buffer. Six bytes make three units.
                const int nUnits = static_cast<int>(std::min<LONG>(nGot, nBytes) / sizeof(wchar_t));
                ReplaceSelection(NWideString(buffer.data(), nUnits));
            }
        }
        if (hImc != nullptr)
            ::ImmReleaseContext(hOwner, hImc);
        // The result counts as taken here; default handling would send the same text again as
        // WM_IME_CHAR.
        return true;
    }
    case WM_COMMAND: {
        const uint32_t nId = LOWORD(wParam);
        if (bReadOnly && nId != cmdCopy)
            return false;
        switch (nId)
        {
        case cmdClear:
            Clear();
            return true;
        case cmdCopy:
            Copy();
            return true;
        case cmdCut:
            Cut();
            return true;
        case cmdPaste:
            Paste();
            return true;
        case cmdSelectAll:
            SetSelection(0, -1);
            return true;
        case cmdUndo:
            Undo();
            return true;
        case cmdRedo:
            Redo();
            return true;
        default:
            return false;
        }
    }
    default:
        return false;
    }
}

bool NTextEditSprite::GetCompositionPlacement(NGL_POINT &point, LOGFONTA &font)
{
    const NGL_RECT area = TextAreaRect();
    int32_t nAnchor = 0;
    int32_t nCaret = 0;
    GetSelection(nAnchor, nCaret);
    const int32_t nIme = static_cast<int32_t>(m_imeFont.lfHeight);
    // The distance from the bottom of the line up to the point, which centres the font in the
    // line. With a line of 20 and a font of 12 it is 4 + 12 = 16, leaving 4 above and 4 below. A
    // height below 1 uses the top of the line.
    const int32_t nLift = nIme < 1 ? m_nLineHeight : (m_nLineHeight - nIme) / 2 + nIme;
    point.x = area.left + XOfPosition(nCaret) - m_xScroll;
    point.y = area.top + m_nLineHeight * (LineOfPosition(nCaret) - m_iTopLine + 1) - nLift;
    font = m_imeFont;
    if (LocalToClient(point) != 0)
        return false;
    NWindowSpriteInterface *pWindow = FindWindowInterface();
    const NGL_IMAGE_INFO *pImage = pWindow != nullptr ? pWindow->GetImageInfo() : nullptr;
    // In a scaled window the point has been converted to client coordinates, so the font must be
    // scaled as well to match the text on screen.
    if (pWindow != nullptr && pWindow->IsScaled() && pImage != nullptr && pImage->width > 1 && pImage->height > 1)
    {
        const NGL_POINT size = pWindow->PictureSizeToClient(NGL_POINT{font.lfWidth, font.lfHeight});
        font.lfWidth = size.x;
        font.lfHeight = size.y;
    }
    return true;
}

void NTextEditSprite::PlaceComposition()
{
    NGL_POINT point{0, 0};
    LOGFONTA font;
    if (!GetCompositionPlacement(point, font))
        return;
    NWindowSpriteInterface *pWindow = FindWindowInterface();
    HWND hWnd = pWindow != nullptr ? pWindow->GetHandle() : nullptr;
    if (hWnd == nullptr)
        return;
    if (HIMC hImc = ::ImmGetContext(hWnd))
    {
        COMPOSITIONFORM form{};
        // CFS_POINT sets the upper left corner of the composition window to the given point in
        // client coordinates.
        form.dwStyle = CFS_POINT;
        form.ptCurrentPos.x = point.x;
        form.ptCurrentPos.y = point.y;
        ::ImmSetCompositionWindow(hImc, &form);
        ::ImmSetCompositionFontA(hImc, &font);
        ::ImmReleaseContext(hWnd, hImc);
    }
}

// Builds the menu anew each time, so the grey state of its items matches the selection and
// clipboard of the moment. m_hMenu owns the handle and is null when no menu exists.
void NTextEditSprite::ShowContextMenu()
{
    if (m_hMenu != nullptr)
        ::DestroyMenu(m_hMenu);
    m_hMenu = ::CreatePopupMenu();
    if (m_hMenu == nullptr)
        return;
    struct Item
    {
        const wchar_t *pszLabel;
        uint32_t nId;
        bool bEnabled;
    } items[] = {
        {L"切り取り\tCtrl+X", cmdCut, CanCut()},
        {L"コピー\tCtrl+C", cmdCopy, CanCopy()},
        // Ctrl+V is the key that pastes.
        {L"貼り付け\tCtrl+V", cmdPaste, CanPaste()},
        {L"削除\tDel", cmdClear, CanCut()},
    };
    for (const Item &item : items)
        ::AppendMenuW(m_hMenu, MF_STRING | (item.bEnabled ? 0u : static_cast<UINT>(MF_GRAYED)), item.nId,
                      item.pszLabel);
    NWindowSpriteInterface *pWindow = FindWindowInterface();
    HWND hOwner = pWindow != nullptr ? pWindow->GetHandle() : nullptr;
    if (g_pfnMenuChooser != nullptr)
    {
        // The menu is destroyed before the command runs. The command takes the same WM_COMMAND
        // path as a choice from the real popup, so the read-only check applies to both.
        const uint32_t nChosen = g_pfnMenuChooser(g_pMenuContext, m_hMenu);
        ::DestroyMenu(m_hMenu);
        m_hMenu = nullptr;
        if (nChosen != 0)
            OnKeyMessage(hOwner, WM_COMMAND, MAKEWPARAM(nChosen, 0), 0);
        return;
    }
    if (hOwner != nullptr)
    {
        POINT cursor{0, 0};
        ::GetCursorPos(&cursor);
        // The choice comes back to the window as WM_COMMAND.
        ::TrackPopupMenu(m_hMenu, TPM_LEFTBUTTON, cursor.x, cursor.y, 0, hOwner, nullptr);
    }
    // The popup runs its own message loop, in which OnRButtonDown may already have destroyed the
    // menu and cleared the handle.
    if (m_hMenu != nullptr)
    {
        ::DestroyMenu(m_hMenu);
        m_hMenu = nullptr;
    }
}

// ---- Mouse and focus ----------------------------------------------------------

bool NTextEditSprite::IsHitPoint(int32_t x, int32_t y)
{
    if (!IsInputEnabled())
        return false;
    const NGL_POINT local = ParentToLocal(x, y);
    const NGL_RECT area = TextAreaRect();
    // The whole text area takes the mouse, whatever the base class would say about a point between
    // the letters.
    if (local.x >= area.left && local.x <= area.right && local.y >= area.top && local.y <= area.bottom)
        return true;
    return NSpriteInterface::IsHitPoint(x, y);
}

// Edges count as inside, in line with rectangles whose right and bottom are their last pixels.
static bool InRect(const NGL_RECT &r, const NGL_POINT &p)
{
    return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}

bool NTextEditSprite::OnLButtonDown(uint32_t, int32_t x, int32_t y)
{
    // The edit's own children give up the focus (it holds no interfaces,
    // so only a focus held below it is dropped).
    if (m_pFocus != nullptr)
        KillFocus();
    const NGL_POINT local = ParentToLocal(x, y);
    if (InRect(TextAreaRect(), local))
    {
        const int32_t nPos = PositionFromPoint(local.x, local.y);
        // The click puts both ends at the same place; moves then drag the caret while the anchor
        // stays. The capture keeps the moves coming when the mouse leaves the sprite.
        SetSelection(nPos, nPos);
        m_nMouseMode = 1;
        // Zero means no pause is running, so the first move is handled at once.
        m_dwLastMouseTick = 0;
        SetCapture(this);
    }
    TakeFocus();
    return true;
}

bool NTextEditSprite::OnLButtonDblClk(uint32_t, int32_t x, int32_t y)
{
    const NGL_POINT local = ParentToLocal(x, y);
    if (InRect(TextAreaRect(), local))
    {
        const int32_t nPos = PositionFromPoint(local.x, local.y);
        int32_t nLine = LineOfPosition(nPos);
        if (nLine >= LineCount())
            nLine = LineCount() - 1;
        const int32_t nStart = LineStart(nLine);
        // The character under the point.
        const int32_t xText = local.x - TextAreaRect().left + m_xScroll;
        // PositionFromPoint rounds to the nearer side, so a click on the right half of a letter
        // gives the next index. The character itself is therefore looked up again by its right
        // edge; right of the line's end it is the last one.
        int32_t nIndex = nPos - nStart;
        if (NLineInf *pLine = GetLine(nLine))
        {
            int32_t cx = 0;
            nIndex = static_cast<int32_t>(pLine->m_chars.GetSize()) - 1;
            for (int32_t k = 0; k < static_cast<int32_t>(pLine->m_chars.GetSize()); ++k)
            {
                cx += pLine->m_chars.GetAt(static_cast<uint32_t>(k))->m_nAdvance;
                if (xText < cx)
                {
                    nIndex = k;
                    break;
                }
            }
        }
        int32_t s = nIndex;
        int32_t e = nIndex;
        GetWordBounds(nLine, nIndex, s, e);
        SetSelection(nStart + s, nStart + e);
        // Mode 2 makes OnMouseMove extend the selection by whole words.
        m_nMouseMode = 2;
        m_dwLastMouseTick = 0;
        SetCapture(this);
    }
    return true;
}

bool NTextEditSprite::OnLButtonUp(uint32_t, int32_t, int32_t)
{
    if (m_nMouseMode != 0)
    {
        m_nMouseMode = 0;
        ReleaseCapture(nullptr);
    }
    return true;
}

// Extends the selection during a drag, by characters in mode 1 and by words in mode 2. Moves are
// held back just after one that scrolled, so the speed of scrolling doesn't depend on how fast the
// mouse messages come.
void NTextEditSprite::OnMouseMove(uint32_t, int32_t x, int32_t y)
{
    if (m_nMouseMode == 0)
        return;
    const uint32_t now = Now();
    if (m_dwLastMouseTick != 0 && now - m_dwLastMouseTick < static_cast<uint32_t>(kDragRepeatMs))
        return;
    const int32_t xBefore = m_xScroll;
    const int32_t nTopBefore = m_iTopLine;
    const NGL_POINT local = ParentToLocal(x, y);
    const int32_t nPos = PositionFromPoint(local.x, local.y);
    int32_t nAnchor = 0;
    int32_t nCaret = 0;
    GetSelection(nAnchor, nCaret);
    if (m_nMouseMode == 1)
    {
        SetSelection(nAnchor, nPos);
    }
    else
    {
        int32_t nLine = LineOfPosition(nPos);
        if (nLine >= LineCount())
            nLine = LineCount() - 1;
        const int32_t nStart = LineStart(nLine);
        int32_t s = 0;
        int32_t e = 0;
        int32_t k = nPos - nStart;
        // A position at the end of the line has no character of its own, so the word of the last
        // one is used.
        if (k >= LineLength(nLine) && k > 0)
            --k;
        GetWordBounds(nLine, k, s, e);
        // Takes the far end of the word as seen from the anchor. With the anchor at 4, a word at
        // 0..3 puts the caret at 0 and one at 8..11 puts it at 11.
        SetSelection(nAnchor, nStart + s < nAnchor ? nStart + s : nStart + e);
    }
    // A clock value of 0 is stored as 1, since 0 stands for no pause.
    if (m_xScroll != xBefore || m_iTopLine != nTopBefore)
        m_dwLastMouseTick = now != 0 ? now : 1;
    else
        m_dwLastMouseTick = 0;
    NWindowSpriteInterface *pWindow = FindWindowInterface();
    // Paints at once, without waiting for the queue to run dry during a fast drag. This is limited
    // to the window's own thread, as UpdateWindow would otherwise wait for the other one.
    if (pWindow != nullptr && pWindow->GetUIThreadId() == ::GetCurrentThreadId() && pWindow->GetHandle() != nullptr)
        ::UpdateWindow(pWindow->GetHandle());
}

void NTextEditSprite::OnMouseLeave(uint32_t, int32_t, int32_t) {}

bool NTextEditSprite::OnTimerEvent(uint32_t)
{
    if (m_bFocused != 0)
        BlinkCaret();
    // Runs while a drag is on, once 100 ms have passed since the last scroll. The position is sent
    // through the window, so it comes back to OnMouseMove in the usual coordinates even though the
    // mouse is standing still.
    if (m_nMouseMode != 0 && Now() - m_dwLastMouseTick > static_cast<uint32_t>(kDragRepeatMs - 1))
    {
        // A drag held outside the text area goes on scrolling: the window
        // delivers the mouse position again.
        if (NWindowSpriteInterface *pWindow = FindWindowInterface())
        {
            POINT cursor{0, 0};
            ::GetCursorPos(&cursor);
            const NGL_POINT point = pWindow->ScreenToPicture(NGL_POINT{cursor.x, cursor.y});
            pWindow->OnMouseMove(MK_LBUTTON, point.x, point.y);
        }
    }
    return true;
}

bool NTextEditSprite::OnRButtonDown(uint32_t, int32_t, int32_t)
{
    if (m_hMenu != nullptr)
    {
        ::DestroyMenu(m_hMenu);
        m_hMenu = nullptr;
    }
    if (m_pFocus != nullptr)
        KillFocus();
    return true;
}

bool NTextEditSprite::OnRButtonUp(uint32_t, int32_t x, int32_t y)
{
    // The menu is shown before the focus is taken, and just for a release inside the text area.
    if (InRect(TextAreaRect(), ParentToLocal(x, y)))
        ShowContextMenu();
    TakeFocus();
    return true;
}

bool NTextEditSprite::OnMouseWheel(uint32_t, int32_t nDelta, int32_t, int32_t)
{
    if (m_nType != typeMultiLine)
        return false;
    Scroll(m_xScroll, m_iTopLine - static_cast<int16_t>(nDelta) / 120);
    return true;
}

bool NTextEditSprite::OnSetCursor(int32_t, int32_t)
{
    return RequestCursor(m_wstrCursor.IsEmpty() ? L"IDC_IBEAM" : static_cast<const wchar_t *>(m_wstrCursor)) == 0;
}

void NTextEditSprite::OnSetFocus()
{
    m_bFocused = 1;
    if (m_bCaretEnabled != 0 && m_bComposing == 0)
        ShowCaret(true);
    int32_t nAnchor = 0;
    int32_t nCaret = 0;
    GetSelection(nAnchor, nCaret);
    // Setting the same selection again, now with m_bFocused on, scrolls to the caret and restarts
    // its blinking.
    SetSelection(nAnchor, nCaret);
}

void NTextEditSprite::OnKillFocus()
{
    m_bFocused = 0;
    ShowCaret(false);
    NotifyChange(notifyKillFocus);
}

void NTextEditSprite::SetBasicFlags(uint32_t dwFlags)
{
    // The timer flag is forced on whatever the caller passes, because caret blinking and drag
    // scrolling run from OnTimerEvent.
    NSpriteInterface::SetBasicFlags(dwFlags | basicTimer);
}

void NTextEditSprite::SetFontFace(const wchar_t *pszFace)
{
    NStaticTextSprite::StoreFace(m_font, pszFace);
    // The handle made for the old face is released and cleared before GiveTextFont runs, so the
    // old font can't stay in use.
    if (m_hFont != nullptr)
    {
        ::DeleteObject(m_hFont);
        m_hFont = nullptr;
    }
    GiveTextFont();
    // A view's characters belong to its master, so there is no text to rebuild here.
    if (m_pMaster != nullptr)
        return;
    // The characters keep the glyph buffer and advance they were made with, so the text is taken
    // out and set again to get those of the new face. This also puts the selection back to the
    // start in a multi-line edit.
    const NWideString text = GetTextRange(0, TextLength());
    SetAllText(text);
}
