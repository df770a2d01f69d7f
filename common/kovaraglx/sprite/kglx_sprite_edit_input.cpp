// The edit's input: the keyboard map, characters, input-method results,
// mouse selection by click, drag and double click, the wheel, the cursor,
// the right-button press and the edit menu's commands.  The right-button
// release (the menu itself) and the left-button release (the platform
// prompt) live with the window side, in kglx_sprite_edit_menu.cpp.
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_lock.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"

#include <cmath>
#include <cwchar>

namespace KovaraGL {

namespace {

// Modifier bits of the nFlags passed to OnKeyDown. They are tested separately, so Ctrl and Shift
// can act together.
constexpr uint64_t kKeyCtrl = 0x200000;
constexpr uint64_t kKeyShift = 0x100000;

// These are Windows virtual-key codes. Letter keys use their capital's character code, which is
// why OnKeyDown can compare with 'X' or 'C'.
enum : uint32_t
{
    keyBack = 0x08,
    keyTab = 0x09,
    keyReturn = 0x0D,
    keyPrior = 0x21,
    keyNext = 0x22,
    keyEnd = 0x23,
    keyHome = 0x24,
    keyLeft = 0x25,
    keyUp = 0x26,
    keyRight = 0x27,
    keyDown = 0x28,
    keyDelete = 0x2E,
};

// Rounds down rather than toward zero, so -0.5 becomes -1 and stays outside the view instead of
// landing on pixel 0. The tests are written negated so that a NaN fails the first one and gives
// INT32_MIN; converting it, or a value out of range, to int32_t would be undefined.
int32_t ToPixel(double v)
{
    if (!(v > -2147483648.0))
        return INT32_MIN;
    if (!(v < 2147483647.0))
        return INT32_MAX;
    return (int32_t)std::floor(v);
}

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

} // namespace

int32_t KGLSpriteEdit::HitTestPoint(double x, double y)
{
    return HitTest(ToPixel(x), ToPixel(y));
}

// With Shift, the end of the selection away from the caret stays fixed. For a selection of 3 to 8
// with the caret at 8 the anchor is 3, and moving to 10 selects 3 to 10; with the caret at 3 the
// anchor is 8. The second argument of SetSelection is where the caret goes.
void KGLSpriteEdit::MoveCaret(uint32_t nCaret, bool bShift)
{
    KGLX_EDIT_LOCK();
    if (!bShift)
    {
        SetSelection(nCaret, nCaret);
        return;
    }
    const uint32_t nAnchor = m_nSelEnd == m_nCaret ? m_nSelStart : m_nSelEnd;
    SetSelection(nAnchor, nCaret);
}

//
// Keys
//

bool KGLSpriteEdit::OnKeyDown(uint64_t nKey, uint64_t nFlags)
{
    KGLX_EDIT_LOCK();
    // A key code that needs more than 32 bits is left to the base, since the cast below would cut
    // it down to some other key.
    if ((nKey >> 32) != 0)
        return KGLSprite::OnKeyDown(nKey, nFlags);
    const bool bCtrl = (nFlags & kKeyCtrl) != 0;
    const bool bShift = (nFlags & kKeyShift) != 0;
    const uint32_t key = (uint32_t)nKey;
    // Ctrl with any other key falls through to the second switch, where the arrow keys test bCtrl
    // for themselves.
    if (bCtrl)
    {
        switch (key)
        {
        case 'X':
            Cut();
            return true;
        case 'C':
            Copy();
            return true;
        case 'V':
            Paste();
            return true;
        // The keys ask as the menu does, so that a field made read-only
        // after edits cannot be changed back from the keyboard.
        case 'Z':
            if (CanUndo())
                Undo();
            return true;
        case 'Y':
            if (CanRedo())
                Redo();
            return true;
        case 'A':
            // An end of -1 stands for the end of the text.
            SetSelection(0, -1);
            return true;
        default:
            break;
        }
    }
    const uint32_t n = m_strText.GetLength();
    // This points into m_strText, so it must not be read after ReplaceSelection has changed the
    // text. The cases below do their scanning first.
    const wchar_t *p = m_strText.GetBuffer();
    const uint32_t c = m_nCaret;
    const uint32_t nFlagsStyle = m_style.nFlags;
    switch (key)
    {
    case keyTab:
        if ((nFlagsStyle & styleAcceptTab) == 0)
            break;
        // Tab indents whole lines only when the selection reaches over more than one; otherwise it
        // replaces the selection with a tab character.
        if ((nFlagsStyle & styleMultiLineTab) == 0 || GetLineFromIndex(m_nSelStart) == GetLineFromIndex(m_nSelEnd))
            ReplaceSelection(L"\t");
        else
            IndentBlock(bShift);
        return true;
    case keyReturn: {
        if ((nFlagsStyle & styleAcceptReturn) == 0)
            break;
        KSystem::KString strBreak(L"\r\n");
        if ((nFlagsStyle & styleAutoIndent) != 0)
        {
            // Auto-indent repeats the leading blanks of the caret's line: after a line that starts
            // with two tabs, the inserted text is a line break and two tabs.
            const uint32_t nStart = GetLineStart(GetLineFromIndex(c));
            uint32_t nEnd = nStart;
            while (nEnd < n && IsBlank(p[nEnd]))
                ++nEnd;
            strBreak.AppendUnits(p + nStart, nEnd - nStart);
        }
        ReplaceSelection(strBreak.GetTerminatedText());
        return true;
    }
    case keyLeft: {
        uint32_t d = c;
        if (d > 0)
        {
            --d;
            // A CR LF pair counts as one step. In "a\r\nb", moving left from 3 goes to 1 and never
            // between the two characters.
            if (d > 0 && p[d] == L'\n' && p[d - 1] == L'\r')
                --d;
            // The step back comes first, so that at the start of a word Ctrl+Left finds the bounds
            // at the position before it.
            if (bCtrl)
                GetWordBounds(&d, nullptr, d);
        }
        // Forgets the x kept by MoveCaretVertically, so that the next Up or Down starts from the
        // new place.
        m_xSticky = -1;
        MoveCaret(d, bShift);
        return true;
    }
    case keyRight: {
        uint32_t d = c;
        if (d < n)
        {
            if (bCtrl)
                GetWordBounds(nullptr, &d, d);
            else if (p[d] == L'\r' && d + 1 < n && p[d + 1] == L'\n')
                d += 2;
            else
                ++d;
        }
        m_xSticky = -1;
        MoveCaret(d, bShift);
        return true;
    }
    case keyUp:
    case keyDown:
        return MoveCaretVertically(key == keyUp, bCtrl, bShift, nKey, nFlags);
    case keyPrior:
    case keyNext:
        MoveCaretByPage(key == keyPrior, bShift);
        return true;
    case keyHome:
        MoveCaret(GetLineStart(GetLineFromIndex(c)), bShift);
        return true;
    case keyEnd: {
        const uint32_t nLine = GetLineFromIndex(c);
        // On the last line End goes to the end of the text. On others it steps back over the line
        // break: for "abc\r\n" starting at 4 the next line starts at 9, and the caret goes to 7.
        // The tests against nStart keep an empty line's caret on its own line.
        uint32_t d = n;
        if (nLine + 1 < GetLineCount())
        {
            const uint32_t nStart = GetLineStart(nLine);
            d = GetLineStart(nLine + 1);
            if (d > nStart && p[d - 1] == L'\n')
                --d;
            if (d > nStart && p[d - 1] == L'\r')
                --d;
        }
        MoveCaret(d, bShift);
        return true;
    }
    case keyDelete:
        if (m_nSelStart < m_nSelEnd)
            ReplaceSelection(L"");
        else if (c < n)
        {
            // A CR LF pair is removed whole, so no lone CR or LF is left behind.
            const uint32_t e = p[c] == L'\r' && c + 1 < n && p[c + 1] == L'\n' ? c + 2 : c + 1;
            SetSelection(c, e);
            ReplaceSelection(L"");
        }
        return true;
    case keyBack:
        if (m_nSelStart < m_nSelEnd)
            ReplaceSelection(L"");
        else if (c > 0)
        {
            const uint32_t s = c >= 2 && p[c - 1] == L'\n' && p[c - 2] == L'\r' ? c - 2 : c - 1;
            // Selects the character before the caret, or the CR LF pair, and lets ReplaceSelection
            // remove it: at 3 in "a\r\nb" it selects 1 to 3.
            SetSelection(c, s);
            ReplaceSelection(L"");
        }
        return true;
    default:
        break;
    }
    return KGLSprite::OnKeyDown(nKey, nFlags);
}

// Moves the caret by hit-testing one row above or below it, so wrapped rows count as rows of their
// own. With Ctrl the view scrolls by a line first, and the caret moves only if that took it out of
// view.
bool KGLSpriteEdit::MoveCaretVertically(bool bUp, bool bCtrl, bool bShift, uint64_t nKey, uint64_t nFlags)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    CharRect rc;
    if (bCtrl)
    {
        Scroll(bUp ? -1 : 1);
        // The caret still in view stays where it is.
        if (GetCharRect(&rc, m_nCaret) && (bUp ? (int64_t)rc.y + rc.h < H : rc.y >= 0))
            return KGLSprite::OnKeyDown(nKey, nFlags);
    }
    int32_t x = 0;
    int32_t y = 0;
    if (GetCharRect(&rc, m_nCaret))
    {
        x = rc.x;
        // The middle of the row is used, so that adding or taking away a line height lands well
        // inside the neighbouring row.
        y = rc.y + rc.h / 2;
    }
    else
    {
        KGLPoint point;
        GetCharPoint(&point, m_nCaret);
        x = point.x;
        y = point.y;
    }
    // The first vertical move keeps its x and later ones reuse it, so that passing through a short
    // line does not lose the column.
    if (m_xSticky == -1)
        m_xSticky = x;
    else
        x = m_xSticky;
    int32_t d = -1;
    if (bUp)
    {
        // If the row above is not in view, the text is scrolled by a line and the same y is tested
        // again, as that row has moved there.
        if (y >= lh)
            d = HitTest(x, y - lh);
        else if (m_nTopLine > 0 || m_nTopOffset > 0 || m_yScroll > 0)
        {
            Scroll(-1);
            d = HitTest(x, y);
        }
    }
    else
    {
        d = HitTest(x, (int32_t)((int64_t)y + lh > INT32_MAX ? INT32_MAX : y + lh));
        // A miss below scrolls only while there are further lines.
        if (d == -1 && GetLineFromIndex(m_nCaret) + 1 < GetLineCount())
        {
            Scroll(1);
            d = HitTest(x, y);
        }
    }
    // Without a hit the caret stays, but MoveCaret still runs, so a plain Up or Down drops the
    // selection.
    MoveCaret(d != -1 ? (uint32_t)d : m_nCaret, bShift);
    return true;
}

void KGLSpriteEdit::MoveCaretByPage(bool bUp, bool bShift)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    // Moves by half the rows in view, at least 4: a height of 320 with rows of 16 gives 10. A line
    // height of 0 also ends at 4 and is not divided by.
    int32_t k = lh > 0 ? (H / lh) / 2 : 0;
    if (k < 4)
        k = 4;
    KGLPoint point;
    // The caret's point is taken before the scroll and tested after it, so the caret keeps its
    // place in the view while the text moves.
    GetCharPoint(&point, m_nCaret);
    Scroll(bUp ? -k : k);
    const int32_t d = HitTest(point.x, point.y);
    MoveCaret(d != -1 ? (uint32_t)d : m_nCaret, bShift);
}

// Rebuilds the lines as one string and replaces them in a single step. Removing takes one leading
// tab from each line that has one and leaves spaces alone.
void KGLSpriteEdit::IndentBlock(bool bRemove)
{
    KGLX_EDIT_LOCK();
    const uint32_t f = GetLineFromIndex(m_nSelStart);
    uint32_t l = GetLineFromIndex(m_nSelEnd);
    // A selection that ends at a line start does not take that line.
    if (l > f && GetLineStart(l) == m_nSelEnd)
        --l;
    KSystem::KString strBlock;
    for (uint32_t i = f; i <= l; ++i)
    {
        KSystem::KString strLine;
        // For the last line this relies on GetLineStart giving the end of the text for the line
        // after it.
        GetTextRange(strLine, GetLineStart(i), GetLineStart(i + 1));
        if (!bRemove)
            strBlock.AppendChar(L'\t');
        const wchar_t *q = strLine.GetBuffer();
        const uint32_t nSkip = bRemove && strLine.GetLength() != 0 && q[0] == L'\t' ? 1 : 0;
        strBlock.AppendUnits(q + nSkip, strLine.GetLength() - nSkip);
    }
    const uint32_t nStart = GetLineStart(f);
    SetSelection(nStart, GetLineStart(l + 1));
    ReplaceSelection(strBlock.GetTerminatedText());
    // The tabs changed the length but not the number of lines, so asking for the start of line l +
    // 1 again selects the same lines for another Tab.
    SetSelection(nStart, GetLineStart(l + 1));
}

bool KGLSpriteEdit::OnKeyUp(uint64_t nKey, uint64_t nFlags)
{
    // The key listener and the focused child hear the release as a press,
    // as the base's key-down would call them; the base's focus moves are
    // left out, or releasing an arrow key that moved the caret would move
    // the focus to the neighbouring sprite as well.
    KGLSpriteKeyListener *pListener = m_refKeyListener.Get();
    if (pListener != nullptr && pListener->OnKeyDown(this, nKey, nFlags))
        return true;
    KGLSprite *pFocus = m_refFocus.Get();
    return pFocus != nullptr && pFocus->OnKeyDown(nKey, nFlags);
}

//
// Characters and the input method
//

bool KGLSpriteEdit::OnChar(uint32_t nCode)
{
    // Control codes are dropped as handled, since Tab, Return and Backspace are dealt with in
    // OnKeyDown. Values above 0x10FFFF are not Unicode characters.
    if (nCode <= 31 || nCode > 0x10FFFF)
        return true;
    KGLX_EDIT_LOCK();
    KSystem::KString strText;
    if (nCode > 0xFFFF)
    {
        // Splits the code into a UTF-16 surrogate pair: for 0x1F600, v is 0xF600, which gives
        // 0xD83D and 0xDE00.
        const uint32_t v = nCode - 0x10000;
        strText.AppendChar((wchar_t)(0xD800 + (v >> 10)));
        strText.AppendChar((wchar_t)(0xDC00 + (v & 0x3FF)));
    }
    else
        strText.AppendChar((wchar_t)nCode);
    FilterInput(strText);
    // A filter may empty the text. Replacing with nothing would then delete the selection, so the
    // call is skipped.
    if (strText.GetLength() != 0)
        ReplaceSelection(strText.GetTerminatedText());
    return true;
}

bool KGLSpriteEdit::OnStartComposition(KGLCompositionRequest *pRequest)
{
    if (pRequest == nullptr)
        return true;
    KGLX_EDIT_LOCK();
    pRequest->flags =
        KGLCompositionRequest::requestPoint | KGLCompositionRequest::requestArea | KGLCompositionRequest::requestFont;
    KGLPoint caret;
    GetCharPoint(&caret, m_nCaret);
    K2DVector point(caret.x, caret.y);
    LocalToParent(point);
    pRequest->x = (int32_t)point.x;
    pRequest->y = (int32_t)point.y;
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    // Right and bottom are inclusive, hence the -1 here and the +1 when the width and height are
    // computed: a view 200 wide runs from 0 to 199.
    KGLSpriteRect rect = {0, 0, W - 1, H - 1};
    LocalRectToParent(rect);
    pRequest->areaX = rect.left;
    pRequest->areaY = rect.top;
    pRequest->areaWidth = rect.right - rect.left + 1;
    pRequest->areaHeight = rect.bottom - rect.top + 1;
    pRequest->font = (m_style.nFlags & styleImeFont) != 0 ? m_style.imeFont : m_style.text.font;
    return true;
}

bool KGLSpriteEdit::OnEndComposition()
{
    return true;
}

bool KGLSpriteEdit::OnCompositionString(const KGLCompositionString *pComposition)
{
    // Only finished text is inserted; a notification without a result string is reported as
    // handled and changes nothing.
    if (pComposition == nullptr || (pComposition->flags & KGLCompositionString::resultString) == 0 ||
        pComposition->text == nullptr)
        return true;
    KGLX_EDIT_LOCK();
    // A negative length stands for a terminated text.
    const int nLength =
        pComposition->length >= 0 ? pComposition->length : KSystem::KString::TextLength(pComposition->text);
    KSystem::KString strText(pComposition->text, nLength);
    FilterInput(strText);
    if (strText.GetLength() != 0)
        ReplaceSelection(strText.GetTerminatedText());
    return true;
}

//
// Mouse
//

bool KGLSpriteEdit::OnLButtonDown(double x, double y, uint64_t nFlags)
{
    KGLX_EDIT_LOCK();
    SetKeyFocus();
    int32_t c = HitTestPoint(x, y);
    const uint32_t n = m_strText.GetLength();
    if (c == -1)
    {
        // Below the text: the same x on the last visual line.
        const uint32_t nLines = GetLineCount();
        CharRect rc;
        if (nLines == 0 || !GetCharRect(&rc, GetLineStart(nLines - 1)))
            return KGLSprite::OnLButtonDown(x, y, nFlags);
        const uint32_t nRows = GetLineRowCount(nLines - 1);
        // The last line may be wrapped, so this aims at the middle of its last row. With rc.y 40,
        // a height of 16, a line height of 16 and 3 rows, it is 40 + 8 + 32 = 80.
        const int64_t yLast = (int64_t)rc.y + rc.h / 2 + (int64_t)GetLineHeight() * (nRows > 0 ? nRows - 1 : 0);
        c = HitTest(ToPixel(x), yLast > INT32_MAX ? INT32_MAX : (int32_t)yLast);
        if (c == -1)
            return KGLSprite::OnLButtonDown(x, y, nFlags);
    }
    // Right of the last character, the caret goes behind it (a final line
    // break keeps the caret on its own line).
    if ((uint32_t)c + 1 == n && m_strText.CharCodeAt(c) != L'\n' && m_strText.CharCodeAt(c) != L'\r')
    {
        CharRect rc;
        // A hit names a character, so a click right of the last one would leave the caret before
        // it. With 5 characters, a hit on 4 beyond its right edge becomes 5.
        if (GetCharRect(&rc, (uint32_t)c) && x >= (double)rc.x + rc.w)
            c = (int32_t)n;
    }
    SetSelection(c, c);
    SetMouseCapture();
    // Both anchors start at the click; OnMouseMove selects from there to the character under the
    // pointer.
    m_nAnchorStart = m_nAnchorEnd = (uint32_t)c;
    m_bDragging = 1;
    m_bWordDrag = 0;
    m_bMoved = 0;
    return true;
}

bool KGLSpriteEdit::OnLButtonDblClk(double x, double y, uint64_t)
{
    KGLX_EDIT_LOCK();
    const int32_t c = HitTestPoint(x, y);
    if (c == -1)
        return false;
    uint32_t s = 0;
    uint32_t t = 0;
    GetWordBounds(&s, &t, (uint32_t)c);
    SetSelection(s, t);
    SetMouseCapture();
    m_bDragging = 1;
    m_bWordDrag = 1;
    m_bMoved = 0;
    // The anchor is the whole word, so a drag in either direction keeps it selected.
    m_nAnchorStart = s;
    m_nAnchorEnd = t;
    return true;
}

// Extends the selection during a drag. The inner scope lets go of the lock before the move is
// passed to the base, which happens when there is no drag or no character under the pointer.
bool KGLSpriteEdit::OnMouseMove(double x, double y, uint64_t nFlags)
{
    {
        KGLX_EDIT_LOCK();
        const int32_t e = m_bDragging != 0 ? HitTestPoint(x, y) : -1;
        if (e != -1)
        {
            if (m_bWordDrag != 0)
            {
                uint32_t s = 0;
                uint32_t t = 0;
                GetWordBounds(&s, &t, (uint32_t)e);
                // The selection spans the anchor word and the word under the pointer: with an
                // anchor of 4 to 9, a word at 12 to 15 gives 4 to 15, and one at 0 to 3 gives 0 to
                // 9.
                const uint32_t nStart = s < m_nAnchorStart ? s : m_nAnchorStart;
                const uint32_t nEnd = t > m_nAnchorEnd ? t : m_nAnchorEnd;
                if (nStart != m_nSelStart || nEnd != m_nSelEnd)
                {
                    m_bMoved = 1;
                    SetSelection(nStart, nEnd);
                }
            }
            else
            {
                // Coming back to the anchor clears the flag again, unlike in a word drag, where it
                // stays set.
                m_bMoved = (uint32_t)e != m_nAnchorStart ? 1 : 0;
                const uint32_t a = m_nAnchorStart;
                const uint32_t b = (uint32_t)e;
                // Moves within the same character change nothing, so SetSelection is not called
                // for them.
                if (m_nCaret != b || m_nSelStart != (a < b ? a : b) || m_nSelEnd != (a < b ? b : a))
                    SetSelection(a, b);
            }
            return true;
        }
    }
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

void KGLSpriteEdit::OnMouseLeave(uint64_t nFlags)
{
    {
        KGLX_EDIT_LOCK();
        // Leaving ends the drag but keeps what is selected so far.
        m_bDragging = 0;
    }
    KGLSprite::OnMouseLeave(nFlags);
}

int32_t KGLSpriteEdit::OnSetCursor(double, double, uint64_t)
{
    return cursorIBeam;
}

// The remainder is dropped and not carried over, so a delta below 64 scrolls nothing: 63 * 4 =
// 252, and 252 / 256 is 0.
bool KGLSpriteEdit::OnMouseWheel(int32_t nDelta, double, double, uint64_t)
{
    // Toward zero: 120 is one line up, 240 three.
    Scroll((int32_t)((-(int64_t)nDelta * 4) / 256));
    return true;
}

bool KGLSpriteEdit::OnRButtonDown(double x, double y, uint64_t)
{
    KGLX_EDIT_LOCK();
    // The menu of an earlier press is owned here and must go before a new one is made; the null
    // keeps it from being deleted twice.
    delete m_pContextMenu;
    m_pContextMenu = nullptr;
    m_bContextMenu = false;
    const int32_t c = HitTestPoint(x, y);
    if (c == -1)
        return false;
    // A press inside the selection keeps it, so that a menu command can act on it. The end is
    // exclusive: a press on the character at m_nSelEnd moves the caret there.
    if ((uint32_t)c < m_nSelStart || (uint32_t)c >= m_nSelEnd)
        SetSelection(c, c);
    return true;
}

//
// Edit menu commands
//

bool KGLSpriteEdit::OnMenuCommand(const wchar_t *pwszCommand)
{
    // Returns true only for a command it knows, whether or not the command changed anything, since
    // PassCommandToFocus relies on false to pass others on.
    if (pwszCommand == nullptr)
        return false;
    KGLX_EDIT_LOCK();
    if (std::wcscmp(pwszCommand, L"ID_EDIT_CUT") == 0)
        Cut();
    else if (std::wcscmp(pwszCommand, L"ID_EDIT_COPY") == 0)
        Copy();
    else if (std::wcscmp(pwszCommand, L"ID_EDIT_PASTE") == 0)
        Paste();
    else if (std::wcscmp(pwszCommand, L"ID_EDIT_CLEAR") == 0)
        Clear();
    else if (std::wcscmp(pwszCommand, L"ID_EDIT_UNDO") == 0)
        Undo();
    else if (std::wcscmp(pwszCommand, L"ID_EDIT_REDO") == 0)
        Redo();
    else if (std::wcscmp(pwszCommand, L"ID_EDIT_SELECT_ALL") == 0)
        SetSelection(0, -1);
    else
        return false;
    return true;
}

bool KGLSpriteEdit::PassCommandToFocus(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode)
{
    // The edit's own commands come first; a null or unknown one goes on to the base with its
    // parameters unchanged.
    if (OnMenuCommand(pwszCommand))
        return true;
    return KGLSprite::PassCommandToFocus(pwszCommand, nParam, nCode);
}

} // namespace KovaraGL
