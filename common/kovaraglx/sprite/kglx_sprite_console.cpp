// The console's buffer: output into lines, their layout into one image per
// line, the caret with its blink, scrolling by wheel and drag, and
// painting.
#include "common/kovaraglx/sprite/kglx_sprite_console.h"

#include "common/kovara/ksys_text_encoding.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cmath>

// The console's lock for a scope, with the source tag its time-out reports
// name.
#define KGLX_CONSOLE_LOCK_AT()                                                                                         \
    ::KovaraGL::SpriteLockHold holdConsoleLock(this, "common\\kovaraglx\\sprite\\kglx_sprite_edit", __LINE__)
#define KGLX_CONSOLE_LOCK() ::KovaraGL::SpriteLockHold holdConsoleLock(this)

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteConsole, KovaraGL::KGLSprite)

namespace {

const wchar_t kDefaultFace[] = L"FixedDefault";
constexpr uint32_t kDefaultFontFlags = KGLFontStyle::styleNoSmooth;
constexpr int32_t kDefaultFontSize = 16;
constexpr int32_t kCaretBarWidth = 2;
// A drag farther than this counts as moved.
constexpr double kDragSlop = 8.0;

// Positions and heights are summed in 64 bits and brought back here, so that a very long buffer
// stops at the int32_t limits instead of wrapping round to a negative position.
int32_t Clamp32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// A rendered character waiting to be composed into its line's image.
struct GlyphHolder
{
    KGLImage image;
    // Position relative to the line's top left corner, not to the view or to the composed image.
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
};

} // namespace

//
// Line
//

KGLSpriteConsole::Line::Line()
    : m_bCRPending(false), m_bComplete(false), m_xImage(0), m_yImage(0), m_nHeight(0), m_nMark(0)
{}

KGLSpriteConsole::Line::~Line() {}

//
// Construction
//

void KGLSpriteConsole::InitializeState()
{
    // Both constructors come through here, so a copy starts unscrolled, with no drag in progress
    // and with a gate of its own; the source's lines and history are not taken over.
    m_nInputNesting = 0;
    m_nCurrentLine = 0;
    m_nCursor = 0;
    m_msecBlink = 0;
    m_nScroll = 0;
    m_bDragging = false;
    m_bMoved = false;
    m_xPress = 0.0;
    m_yPress = 0.0;
    m_nScrollAtPress = 0;
    m_nHistoryIndex = -1;
    m_pGate = InputGate::Create();
    // OnLButtonDown takes the key focus only while this flag is set.
    ModifyFlags(flagFocusable, 0);
}

KGLSpriteConsole::KGLSpriteConsole()
    : m_rgbaText(0xFFFFFFFF), m_nLineHeight(16), m_nLineLimit(defaultLineLimit),
      m_nScrollModes(IsTouchPlatform() ? scrollByDrag : scrollByWheel), m_nViewHeight(0), m_rgbaCaret(0xFFFFFFFF),
      m_msecBlinkPeriod(defaultBlinkPeriod), m_nHistoryLimit(defaultHistoryLimit), m_nCharset(KSystem::charsetUTF8)
{
    m_style.styles = kDefaultFontFlags;
    m_style.size = kDefaultFontSize;
    // The face is a borrowed pointer, here to the static default; the copy constructor recognises
    // this case by comparing the address, not the text.
    m_style.face = kDefaultFace;
    InitializeState();
    m_font.CreateFont(m_style);
}

KGLSpriteConsole::KGLSpriteConsole(const KGLSpriteConsole &console)
    : KGLSprite(console), m_style(console.m_style), m_strFace(console.m_strFace), m_rgbaText(console.m_rgbaText),
      m_nLineHeight(console.m_nLineHeight), m_nLineLimit(console.m_nLineLimit), m_nScrollModes(console.m_nScrollModes),
      m_nViewHeight(console.m_nViewHeight), m_rgbaCaret(console.m_rgbaCaret),
      m_msecBlinkPeriod(console.m_msecBlinkPeriod), m_nHistoryLimit(console.m_nHistoryLimit),
      m_nCharset(console.m_nCharset)
{
    // The copy's style names its own face string.
    if (console.m_style.face != kDefaultFace)
    {
        // The copied style still points at the source's face string, which may change or go away
        // before this console does. The text is taken over first and the pointer then moved to it.
        m_strFace = console.m_style.face;
        m_style.face = m_strFace.GetTerminatedText();
    }
    InitializeState();
    m_font.CreateFont(m_style);
}

KGLSpriteConsole::~KGLSpriteConsole()
{
    DetachSyncTimeout(100);
    KGLX_CONSOLE_LOCK();
    // Blocked readers wake; they take this lock before they look at the
    // console again, and by then the references read as empty.
    if (m_pGate != nullptr)
        m_pGate->Close();
    if (m_pHead != nullptr)
        m_pHead->DetachAll();
    m_queue.RemoveAll();
    // History entries and lines are held by plain pointers, so they are deleted one by one before
    // their arrays are emptied.
    for (uint32_t i = 0; i < m_history.GetLength(); ++i)
        delete m_history[i];
    m_history.RemoveAll();
    for (uint32_t i = 0; i < m_lines.GetLength(); ++i)
        delete m_lines[i];
    m_lines.RemoveAll();
    if (m_pGate != nullptr)
        m_pGate->Release();
    m_pGate = nullptr;
}

//
// Configuration
//

int KGLSpriteConsole::SetConsoleFont(const KGLFontStyle &style, int32_t nLineHeight, uint32_t nTextColor)
{
    // Lines keep the glyphs and the height of their last layout; the new font, line height and
    // colour show in lines laid out from now on.
    KGLX_CONSOLE_LOCK();
    m_style.styles = style.styles;
    m_style.size = style.size;
    // The style must point into m_strFace, so the string is assigned first; a pointer taken before
    // that would refer to the old text.
    m_strFace = style.face;
    m_style.face = m_strFace.GetTerminatedText();
    m_nLineHeight = nLineHeight;
    m_rgbaText = nTextColor;
    return m_font.CreateFont(m_style);
}

void KGLSpriteConsole::SetConsoleSize(int32_t nWidth, int32_t nHeight, int32_t nViewHeight)
{
    CreateBuffer(nWidth, nHeight, 0, 32, 0, false, false, 1);
    {
        KGLX_CONSOLE_LOCK();
        SetClickableRect(KGLSpriteRect{0, 0, nWidth, nHeight});
    }
    InvalidateRect(nullptr);
    // The view height is the part of the console in which ScrollToCaretHeld keeps the caret. A 0
    // picks the default: the full height, or half of it on a touch platform, so 480 gives 240
    // there.
    m_nViewHeight = nViewHeight != 0 ? nViewHeight : IsTouchPlatform() ? nHeight / 2 : nHeight;
}

void KGLSpriteConsole::SetCharset(int32_t nCharset)
{
    // Takes effect with the next WriteBytes; text already written was decoded with the charset of
    // its time.
    m_nCharset = nCharset;
}

//
// Output and buffer
//

void KGLSpriteConsole::WriteText(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return;
    KGLX_CONSOLE_LOCK_AT();
    const wchar_t *p = pwszText;
    // The text is taken in runs of one line. The outer loop fetches the open last line, the inner
    // one consumes characters up to a newline, and the line is then laid out once per run.
    // "ab\ncd" gives a completed line "ab" and an open line "cd"; after "ab\n" a new line is made
    // only when more output comes or input is enabled.
    while (*p != 0)
    {
        uint32_t index = 0;
        // Fetching the line may delete old lines and shift the indexes, so pointer and index are
        // taken anew for every run.
        Line *pLine = LastLineHeld(&index);
        if (pLine == nullptr)
            break;
        while (*p != 0)
        {
            const wchar_t c = *p++;
            // Control characters other than tab, newline and carriage return are dropped.
            if (c >= 32 || c == L'\t')
            {
                // A carriage return erases late: the old text stays until the next character to be
                // stored, and then goes as a whole. "10%\r20%" ends as "20%", while "abc\r\n"
                // keeps "abc" as the completed line. The flag lives in the line, so this also
                // works when the two parts come in separate calls.
                if (pLine->m_bCRPending)
                {
                    pLine->m_strText.SetLength(0);
                    pLine->m_bCRPending = false;
                }
                pLine->m_strText.AppendChar(c);
            }
            else if (c == L'\n')
            {
                pLine->m_bComplete = true;
                break;
            }
            else if (c == L'\r')
                pLine->m_bCRPending = true;
        }
        pLine->m_nMark = (uint32_t)pLine->m_strText.GetLength();
        // The caret follows the output.  While input is enabled the input
        // line follows it as well, so that it stays the last line and the
        // cursor never stands inside the text that has become output.
        m_nCurrentLine = index;
        m_nCursor = pLine->m_nMark;
        // The whole sprite is invalidated below.
        LayoutLineHeld(pLine, false);
    }
    // A line that the output completed no longer takes input: the input
    // line moves on to a new last line.
    if (IsInputEnabled() && m_nCurrentLine < m_lines.GetLength() && m_lines[m_nCurrentLine]->m_bComplete)
    {
        uint32_t index = 0;
        if (Line *pInput = LastLineHeld(&index))
        {
            m_nCurrentLine = index;
            m_nCursor = pInput->m_nMark = (uint32_t)pInput->m_strText.GetLength();
        }
    }
    InvalidateRect(nullptr);
    // The whole sprite has just been invalidated, so the scroll need not ask for it again.
    ScrollToBottomHeld(false);
}

uint32_t KGLSpriteConsole::WriteBytes(const void *pBytes, uint32_t nCount)
{
    KSystem::KString strText;
    // The decoder takes an int, so the count is capped before the cast, which could otherwise turn
    // a large one negative.
    if (pBytes != nullptr && nCount != 0)
        KSystem::DecodeText(strText, m_nCharset, pBytes, (int)(nCount > 0x7FFFFFFF ? 0x7FFFFFFF : nCount));
    if (strText.GetLength() != 0)
        WriteText(strText.GetTerminatedText());
    return nCount;
}

void KGLSpriteConsole::ClearConsole()
{
    KGLX_CONSOLE_LOCK();
    for (uint32_t i = 0; i < m_lines.GetLength(); ++i)
        delete m_lines[i];
    m_lines.RemoveAll();
    // Line index, cursor and scroll refer to the deleted lines and have to go back to zero with
    // them. The buffer stays empty until LastLineHeld makes a new line.
    m_nCurrentLine = 0;
    m_nCursor = 0;
    m_nScroll = 0;
    InvalidateRect(nullptr);
}

// The line stays the console's property: later output, a clear or the destructor may delete it, so
// the pointer must not be kept beyond that.
KGLSpriteConsole::Line *KGLSpriteConsole::GetLastLine(uint32_t *pIndex)
{
    KGLX_CONSOLE_LOCK();
    return LastLineHeld(pIndex);
}

// Answers the line that output continues in: the last one while it is incomplete, otherwise a new
// one added at the end. Before adding, the oldest lines are deleted to keep the limit, so pointers
// and indexes held by the caller may be out of date afterwards. On null no index is written. The
// caller holds the lock.
KGLSpriteConsole::Line *KGLSpriteConsole::LastLineHeld(uint32_t *pIndex)
{
    const uint32_t n = m_lines.GetLength();
    if (n != 0 && !m_lines[n - 1]->m_bComplete)
    {
        if (pIndex != nullptr)
            *pIndex = n - 1;
        return m_lines[n - 1];
    }
    Line *pLine = new Line;
    if (pLine == nullptr)
        return nullptr;
    // A limit below one keeps the line being written.
    const uint32_t nLimit = m_nLineLimit >= 1 ? m_nLineLimit : 1;
    if (n >= nLimit)
    {
        // Makes room for the line about to be added. With 100 lines and a limit of 100, k is 1;
        // with a limit of 60 it is 41, which leaves 59 and the new one.
        const uint32_t k = n - nLimit + 1;
        for (uint32_t i = 0; i < k; ++i)
            delete m_lines[i];
        m_lines.RemoveBetween(0, k);
        if (m_nCurrentLine < k)
        {
            m_nCurrentLine = 0;
            m_nCursor = 0;
        }
        else
            m_nCurrentLine -= k;
    }
    const uint32_t index = m_lines.GetLength();
    if (m_lines.Add(pLine) < 0)
    {
        // The array did not take the line, so it still has to be deleted here.
        delete pLine;
        return nullptr;
    }
    if (pIndex != nullptr)
        *pIndex = index;
    return pLine;
}

int32_t KGLSpriteConsole::GetLineTop(const Line *pLine)
{
    KGLX_CONSOLE_LOCK();
    return LineTopHeld(pLine);
}

// Sums the heights of the lines before pLine, in buffer coordinates; callers subtract m_nScroll to
// get a place in the view. A pointer that is not in the buffer, null included, never matches, so
// the sum then runs over the whole buffer. The scrolling code uses LineTopHeld(nullptr) in this
// way as the total height.
int32_t KGLSpriteConsole::LineTopHeld(const Line *pLine)
{
    int64_t top = 0;
    for (uint32_t i = 0; i < m_lines.GetLength(); ++i)
    {
        const Line *p = m_lines[i];
        if (p == nullptr)
            continue;
        if (p == pLine)
            break;
        top += p->m_nHeight;
    }
    return Clamp32(top);
}

void KGLSpriteConsole::LayoutLine(Line *pLine)
{
    KGLX_CONSOLE_LOCK();
    LayoutLineHeld(pLine, true);
}

// Works in two passes: the first renders the characters, gives each a box and wraps at the view's
// width; the second composes the glyphs into one image just large enough for them. The boxes run
// parallel to the text, and the caret code finds them by character position. Boxes and image
// offset are relative to the line's own top, so scrolling or a change in earlier lines needs no
// new layout. An empty line has one row's height and no image.
void KGLSpriteConsole::LayoutLineHeld(Line *pLine, bool bInvalidate)
{
    if (pLine == nullptr)
        return;
    int32_t width = 0;
    int32_t height = 0;
    GetImageSize(&width, &height);
    const int32_t h = m_nLineHeight;
    int32_t x = 0;
    int32_t y = 0;
    pLine->m_nHeight = h;
    pLine->m_boxes.RemoveAll();

    KSystem::KObjectArray<GlyphHolder> holders;
    const uint32_t nChars = (uint32_t)pLine->m_strText.GetLength();
    for (uint32_t i = 0; i < nChars; ++i)
    {
        const wchar_t c = pLine->m_strText.CharCodeAt((int)i);
        GlyphHolder *pHolder = new GlyphHolder;
        KGLGlyphMetrics metrics = {};
        bool bMade = pHolder != nullptr && m_font.CreateGlyphImage(&pHolder->image, &metrics, c, m_rgbaText) == 0;
        bool bBlank = false;
        if (!bMade)
        {
            // A character whose metrics come without a picture (a space of
            // an outline font) still advances; one without metrics at all
            // takes no room.
            KGLGlyphMetrics blank = {};
            if (m_font.DrawGlyph(nullptr, 0, &blank, c) == 0 && (blank.imageWidth <= 0 || blank.imageHeight <= 0))
            {
                metrics = blank;
                bBlank = true;
            }
        }
        if (!bMade && !bBlank)
        {
            // The empty box keeps the boxes in step with the text; without it the caret would
            // stand one character off from here on.
            pLine->m_boxes.Add(CharBox{x, y, 0, h});
            delete pHolder;
            continue;
        }
        const int32_t a = metrics.advance;
        // Wrapping at the start of a row would only leave that row empty;
        // without a view there is no width to wrap at.
        if (width > 0 && x > 0 && (int64_t)x + a > width)
        {
            // For a width of 100 and a line height of 16, an advance of 10 at x = 95 would end at
            // 105, so the character moves to x = 0, y = 16 and the line grows to 32. One ending
            // exactly at 100 still fits.
            x = 0;
            y = Clamp32((int64_t)y + h);
            pLine->m_nHeight = Clamp32((int64_t)y + h);
        }
        // The box has the advance's width and the row's height, whatever the size of the picture,
        // so the caret keeps one height along the row.
        pLine->m_boxes.Add(CharBox{x, y, a, h});
        if (bMade && metrics.imageWidth > 0 && metrics.imageHeight > 0)
        {
            // The picture's own offset can carry it outside its box, even to a negative x, which
            // is why the image's rectangle is measured from the pictures and not from the boxes.
            pHolder->x = Clamp32((int64_t)metrics.imageLeft + x);
            pHolder->y = Clamp32((int64_t)metrics.imageTop + y);
            pHolder->w = metrics.imageWidth;
            pHolder->h = metrics.imageHeight;
            if (holders.Add(pHolder) < 0)
                delete pHolder;
        }
        else
            delete pHolder;
        x = Clamp32((int64_t)x + a);
    }

    int32_t left = 0;
    int32_t top = 0;
    // Right and bottom are inclusive edges: pictures covering columns 2 to 11 give a width of 11 -
    // 2 + 1 = 10. The start value -1 makes the size 0 for a line without pictures, which releases
    // its image below.
    int32_t right = -1;
    int32_t bottom = -1;
    for (uint32_t i = 0; i < holders.GetLength(); ++i)
    {
        const GlyphHolder *p = holders.GetAt(i);
        const int32_t r = Clamp32((int64_t)p->x + p->w - 1);
        const int32_t b = Clamp32((int64_t)p->y + p->h - 1);
        if (i == 0 || p->x < left)
            left = p->x;
        if (i == 0 || p->y < top)
            top = p->y;
        if (i == 0 || r > right)
            right = r;
        if (i == 0 || b > bottom)
            bottom = b;
    }
    const int64_t wImage = (int64_t)right - left + 1;
    const int64_t hImage = (int64_t)bottom - top + 1;
    if (wImage > 0 && hImage > 0)
    {
        const KGLSize size = pLine->m_image.GetImageSize();
        if (size.w != wImage || size.h != hImage)
        {
            pLine->m_image.ReleaseBuffer();
            pLine->m_image.CreateImage((int32_t)wImage, (int32_t)hImage, formatARGB, 32, 0, 1, 0);
        }
        // A buffer of unchanged size is reused and still holds the earlier picture, so it is
        // cleared to transparent before the glyphs go in.
        const uint32_t nClear = 0;
        pLine->m_image.FillImage(&nClear, nullptr);
        for (uint32_t i = 0; i < holders.GetLength(); ++i)
        {
            GlyphHolder *p = holders.GetAt(i);
            // Moves from line to image coordinates: with left = 2, a glyph at x = 5 goes to column
            // 3.
            pLine->m_image.CopyImage(&p->image, p->x - left, p->y - top, nullptr);
        }
    }
    else
        pLine->m_image.ReleaseBuffer();
    pLine->m_xImage = left;
    pLine->m_yImage = top;

    if (!bInvalidate)
        return;
    // Marks the place of the new picture. If the old one reached farther, the caller has to cover
    // it, with InvalidateLineHeld before the layout or by invalidating the whole sprite as
    // WriteText does.
    const int64_t yLine = (int64_t)LineTopHeld(pLine) - m_nScroll;
    KGLSpriteRect rect = {left, Clamp32(top + yLine), right, Clamp32(bottom + yLine)};
    InvalidateRect(&rect);
}

void KGLSpriteConsole::InvalidateLine(Line *pLine)
{
    KGLX_CONSOLE_LOCK();
    InvalidateLineHeld(pLine);
}

// Uses the picture, line heights and scroll as they are now, so a caller about to change them must
// call this first if the old place is to be repainted. The caller holds the lock.
void KGLSpriteConsole::InvalidateLineHeld(Line *pLine)
{
    if (pLine == nullptr)
        return;
    const KGLSize size = pLine->m_image.GetImageSize();
    const int64_t yLine = (int64_t)LineTopHeld(pLine) - m_nScroll;
    KGLSpriteRect rect = {pLine->m_xImage, Clamp32(pLine->m_yImage + yLine),
                          Clamp32((int64_t)pLine->m_xImage + size.w - 1),
                          Clamp32((int64_t)pLine->m_yImage + size.h - 1 + yLine)};
    InvalidateRect(&rect);
}

//
// Caret and scrolling
//

bool KGLSpriteConsole::GetCaretRect(CharBox *pRect, uint32_t nLine, uint32_t nPosition)
{
    KGLX_CONSOLE_LOCK_AT();
    return CaretRectHeld(pRect, nLine, nPosition);
}

// Gives the caret in view coordinates, with the scroll taken off. On a character it covers that
// character's box, behind the last one it is a narrow bar at its right edge, and in an empty line
// a bar at the row's start. With two boxes of width 8, position 1 gives x = 8 and width 8,
// position 2 gives x = 16 and width 2. For a line that does not exist the answer is false and
// pRect is left alone.
bool KGLSpriteConsole::CaretRectHeld(CharBox *pRect, uint32_t nLine, uint32_t nPosition)
{
    if (nLine >= m_lines.GetLength() || m_lines[nLine] == nullptr)
        return false;
    int64_t s = 0;
    for (uint32_t i = 0; i < nLine; ++i)
        if (m_lines[i] != nullptr)
            s += m_lines[i]->m_nHeight;
    const Line *pLine = m_lines[nLine];
    const uint32_t nBoxes = pLine->m_boxes.GetLength();
    CharBox rect;
    if (nPosition < nBoxes)
    {
        rect = pLine->m_boxes[nPosition];
        rect.y = Clamp32(rect.y + s - m_nScroll);
    }
    else if (nBoxes != 0)
    {
        // Comes out as the last box for any position past the end, so a cursor beyond the laid out
        // text still gets a place.
        const uint32_t k = nPosition >= 1 && nPosition - 1 < nBoxes ? nPosition - 1 : nBoxes - 1;
        const CharBox &box = pLine->m_boxes[k];
        rect = CharBox{Clamp32((int64_t)box.x + box.width), Clamp32(box.y + s - m_nScroll), kCaretBarWidth, box.height};
    }
    else
        rect = CharBox{0, Clamp32(s - m_nScroll), kCaretBarWidth, m_nLineHeight};
    if (pRect != nullptr)
        *pRect = rect;
    return true;
}

bool KGLSpriteConsole::GetCursorRect(CharBox *pRect)
{
    KGLX_CONSOLE_LOCK();
    return CursorRectHeld(pRect);
}

bool KGLSpriteConsole::CursorRectHeld(CharBox *pRect)
{
    return CaretRectHeld(pRect, m_nCurrentLine, m_nCursor);
}

void KGLSpriteConsole::InvalidateCaret(const CharBox &rect)
{
    // InvalidateRect is given inclusive edges, hence the - 1: a caret at x = 16 with width 2
    // covers columns 16 to 17.
    KGLSpriteRect r = {rect.x, rect.y, Clamp32((int64_t)rect.x + rect.width - 1),
                       Clamp32((int64_t)rect.y + rect.height - 1)};
    InvalidateRect(&r);
}

// Marks the place where the cursor stands now, so code that moves it must call this before the
// move too, or the old caret may stay on screen. The caller holds the lock.
void KGLSpriteConsole::InvalidateCursor()
{
    CharBox rect;
    if (CursorRectHeld(&rect))
        InvalidateCaret(rect);
}

void KGLSpriteConsole::ScrollToBottom()
{
    KGLX_CONSOLE_LOCK_AT();
    ScrollToBottomHeld(true);
}

// Scrolls down only, and only when the buffer ends below the view. With a total of 500 and a
// height of 200, a scroll of 250 becomes 300, while one of 320 stays. Text shorter than the view
// therefore remains at the top, and new output brings a view that was scrolled far up back to the
// end.
void KGLSpriteConsole::ScrollToBottomHeld(bool bInvalidate)
{
    int32_t width = 0;
    int32_t height = 0;
    GetImageSize(&width, &height);
    const int64_t total = LineTopHeld(nullptr);
    if (total - m_nScroll > height)
    {
        m_nScroll = Clamp32(total - height);
        if (bInvalidate)
            InvalidateRect(nullptr);
    }
}

void KGLSpriteConsole::ScrollToCaret()
{
    KGLX_CONSOLE_LOCK_AT();
    ScrollToCaretHeld();
}

// Moves the scroll by the least that puts the caret's row inside m_nViewHeight: to the row's top
// if it lies above, or until its lower edge fits if it lies below. For a row at 400, line height
// 16, view height 160 and scroll 0, the result is 400 + 16 - 160 = 256. Without a current line the
// end of the buffer is the goal.
void KGLSpriteConsole::ScrollToCaretHeld()
{
    int64_t c = 0;
    if (m_nCurrentLine < m_lines.GetLength() && m_lines[m_nCurrentLine] != nullptr)
    {
        for (uint32_t i = 0; i < m_nCurrentLine; ++i)
            if (m_lines[i] != nullptr)
                c += m_lines[i]->m_nHeight;
        const Line *pLine = m_lines[m_nCurrentLine];
        const uint32_t nBoxes = pLine->m_boxes.GetLength();
        // In a wrapped line the row of the caret counts, not the top of the line; behind the last
        // character it is that character's row.
        if (m_nCursor < nBoxes)
            c += pLine->m_boxes[m_nCursor].y;
        else if (m_nCursor >= 1 && m_nCursor - 1 < nBoxes)
            c += pLine->m_boxes[m_nCursor - 1].y;
    }
    else
        c = LineTopHeld(nullptr);
    const int32_t nBefore = m_nScroll;
    if (c < m_nScroll)
        m_nScroll = Clamp32(c);
    else if (c + m_nLineHeight - m_nScroll > m_nViewHeight)
        m_nScroll = Clamp32(c + m_nLineHeight - m_nViewHeight);
    if (m_nScroll != nBefore)
        InvalidateRect(nullptr);
}

void KGLSpriteConsole::ClampScroll()
{
    KGLX_CONSOLE_LOCK();
    ClampScrollHeld();
}

// The limit is the top of the last line, not the point where the text's end meets the view's lower
// edge, so the text can be pushed up until just the last line shows. Ten lines of height 16 allow
// a scroll of up to 144. The caller holds the lock.
void KGLSpriteConsole::ClampScrollHeld()
{
    const uint32_t n = m_lines.GetLength();
    if (m_nScroll < 0 || n == 0)
    {
        m_nScroll = 0;
        return;
    }
    const int32_t nLastTop = LineTopHeld(m_lines[n - 1]);
    if (m_nScroll > nLastTop)
        m_nScroll = nLastTop;
}

//
// Frame step and painting
//

void KGLSpriteConsole::UpdateFrame(uint32_t nElapsed)
{
    KGLSprite::UpdateFrame(nElapsed);
    KGLX_CONSOLE_LOCK();
    CharBox rect;
    if (!CursorRectHeld(&rect))
        return;
    m_msecBlink += nElapsed;
    // Keeps the phase below the period, on which the fade in PaintChildren depends: its 512 - d
    // would wrap round for a d above 512. A period of 0 means a steady caret.
    if (m_msecBlinkPeriod != 0)
        m_msecBlink %= m_msecBlinkPeriod;
    // The caret fades gradually instead of switching on and off, so its place is marked on every
    // step.
    InvalidateCaret(rect);
}

void KGLSpriteConsole::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    // Lines and caret are drawn after the base class has painted the children, and so lie over
    // them.
    KGLSprite::PaintChildren(pContext, pView, nView);
    if (pContext == nullptr)
        return;
    KGLX_CONSOLE_LOCK();
    int32_t width = 0;
    int32_t v = 0;
    GetImageSize(&width, &v);
    int64_t top = 0;
    for (uint32_t i = 0; i < m_lines.GetLength(); ++i)
    {
        Line *pLine = m_lines[i];
        if (pLine == nullptr)
            continue;
        // Skips lines that lie above or below the view. Their heights are still added afterwards,
        // because the places of the following lines depend on them.
        if (top + pLine->m_nHeight >= m_nScroll && pLine->m_yImage + top - m_nScroll <= v)
        {
            const KGLSize size = pLine->m_image.GetImageSize();
            if (size.w != 0 && size.h != 0)
            {
                KGLPaintParam param;
                param.ptPaint = KGLPoint(pLine->m_xImage, Clamp32(pLine->m_yImage + top - m_nScroll));
                pContext->DrawImage(param, &pLine->m_image, nullptr);
            }
        }
        top += pLine->m_nHeight;
    }
    CharBox rect;
    if (CursorRectHeld(&rect))
    {
        uint32_t d = 256;
        if (m_msecBlinkPeriod != 0)
        {
            // Rises and falls once per period. For 1000 ms, the phases 0, 250, 500 and 750 give 0,
            // 128, 256 and 128, where 256 is the full colour. The product is formed in 64 bits
            // because long periods would overflow 32.
            d = (uint32_t)((uint64_t)m_msecBlink * 512 / m_msecBlinkPeriod);
            if (d >= 256)
                d = 512 - d;
        }
        uint32_t nColor = 0;
        // Scales the four channels by d / 256, alpha included: with d = 128, 0xFFFFFFFF becomes
        // 0x7F7F7F7F.
        for (int shift = 0; shift < 32; shift += 8)
            nColor |= (((((m_rgbaCaret >> shift) & 0xFF) * d) >> 8) & 0xFF) << shift;
        pContext->FillRectangle(rect.x, rect.y, rect.width, rect.height, nColor, 0.0, 0);
    }
}

//
// Mouse
//

bool KGLSpriteConsole::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags)
{
    if (KGLSprite::OnMouseWheel(nDelta, x, y, nFlags))
        return true;
    if ((m_nScrollModes & scrollByWheel) != 0)
    {
        KGLX_CONSOLE_LOCK();
        // A delta of 256 moves by one line, and a positive one towards the start: with line height
        // 16, a delta of 128 lowers the scroll by 8.
        m_nScroll = Clamp32((int64_t)m_nScroll - (int64_t)nDelta * m_nLineHeight / 256);
        ClampScrollHeld();
        InvalidateRect(nullptr);
    }
    return false;
}

bool KGLSpriteConsole::OnLButtonDown(double x, double y, uint64_t)
{
    KGLX_CONSOLE_LOCK();
    if ((GetFlags() & flagFocusable) != 0)
        SetKeyFocus();
    // The press counts as handled either way; without drag scrolling it does no more than take the
    // focus.
    if ((m_nScrollModes & scrollByDrag) == 0)
        return true;
    // OnMouseMove works out the scroll from these start values and not from the previous move, so
    // rounding does not add up and a drag past the limit finds its way back in step with the
    // pointer.
    m_nScrollAtPress = m_nScroll;
    m_xPress = x;
    m_yPress = y;
    m_bDragging = true;
    m_bMoved = false;
    // Released again in OnLButtonUp and OnMouseLeave, the two places where a drag ends.
    SetMouseCapture();
    return true;
}

bool KGLSpriteConsole::OnMouseMove(double x, double y, uint64_t nFlags)
{
    if (!m_bDragging)
        return KGLSprite::OnMouseMove(x, y, nFlags);
    KGLX_CONSOLE_LOCK();
    const double dy = y - m_yPress;
    // Stays set for the rest of the drag, so coming back to the press point does not turn the drag
    // into a tap. Sideways movement does not count.
    if (std::fabs(dy) > kDragSlop)
        m_bMoved = true;
    const float fDistance = (float)dy;
    // lrint has no defined result for values that do not fit a long, which may have 32 bits. Such
    // a distance, or one that is not finite, counts as 0 and gives the scroll held at the press.
    const long nDistance = std::isfinite(fDistance) && std::fabs(fDistance) < 2.0e9f ? std::lrint(fDistance) : 0;
    // The text follows the pointer: a press at scroll 100 dragged down by 30 gives 70.
    m_nScroll = Clamp32((int64_t)m_nScrollAtPress - nDistance);
    ClampScrollHeld();
    InvalidateRect(nullptr);
    return true;
}

bool KGLSpriteConsole::OnLButtonUp(double, double, uint64_t)
{
    if (!m_bDragging)
        return false;
    KGLX_CONSOLE_LOCK();
    // A release that did not move beyond kDragSlop is a tap; one that ends a scrolling drag must
    // not mark the window for input.
    if (IsTouchPlatform() && IsInputEnabled() && !m_bMoved)
        MarkWindowForInput();
    ReleaseMouseCapture();
    m_bDragging = false;
    return false;
}

void KGLSpriteConsole::OnMouseLeave(uint64_t nFlags)
{
    if (m_bDragging)
    {
        // Leaving the sprite ends the drag with the scroll reached so far, and does not count as a
        // tap.
        KGLX_CONSOLE_LOCK();
        ReleaseMouseCapture();
        m_bDragging = false;
    }
    KGLSprite::OnMouseLeave(nFlags);
}

} // namespace KovaraGL
