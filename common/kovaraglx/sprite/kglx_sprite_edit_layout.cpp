// The edit's rows: layout of the visible part of the text into cached row
// images, scrolling by visual lines, the mapping between characters and
// view points, the caret and painting.
#include "common/kovaragl/kgl_font.h"
#include "common/kovaragl/kgl_image_operation.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/kgl_scoped_image_lock.h"
#include "common/kovaraglx/sprite/kglx_letterer.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit.h"
#include "common/kovaraglx/sprite/kglx_sprite_edit_lock.h"

namespace KovaraGL {

namespace {

// Saturates instead of truncating, so a pen position or advance that outgrows 32 bits sticks at
// the limit and does not turn up with the opposite sign.
int32_t Clamp32(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// Division rounding toward minus infinity: points above the view belong to
// the visual line above, not to line 0.
int32_t FloorDiv(int64_t a, int64_t b)
{
    // C++ division rounds toward zero, so with a line height of 20 the point y = -1 would give 0,
    // the same as y = 5. The remainder -1 has the opposite sign to the divisor, so the quotient
    // drops to -1. For y = -20 the remainder is 0 and -1 stands. The divisor must not be zero;
    // HitTest checks the line height before it calls this.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return Clamp32(q);
}

} // namespace

//
// Row
//

KGLSpriteEdit::Row::Row()
    : m_rgbaBack(0), m_x(0), m_y(0), m_xOrigin(0), m_yOrigin(0), m_widthLimit(0), m_height(0), m_bTruncated(0),
      m_nStart(0), m_nSelStart(0), m_nSelEnd(0), m_bDirty(false), m_bHasImage(false)
{}

KGLSpriteEdit::Row::Row(const Row &row)
    : KGLImage(row), m_rgbaBack(row.m_rgbaBack), m_x(row.m_x), m_y(row.m_y), m_xOrigin(row.m_xOrigin),
      m_yOrigin(row.m_yOrigin), m_widthLimit(row.m_widthLimit), m_height(row.m_height), m_bTruncated(row.m_bTruncated),
      m_nStart(row.m_nStart), m_nSelStart(row.m_nSelStart), m_nSelEnd(row.m_nSelEnd), m_rects(row.m_rects),
      m_backs(row.m_backs), m_bDirty(row.m_bDirty), m_bHasImage(row.m_bHasImage)
{}

KGLSpriteEdit::Row::~Row() {}

// Reads just the last character, relative to the row's pen position. In a wrapped row that gives
// the right edge of its last visual line, not of its widest one, which is why GetTextWidth answers
// with the view width before it gets here when wrapping is on.
int32_t KGLSpriteEdit::Row::GetRightEdge() const
{
    const uint32_t n = m_rects.GetLength();
    return n != 0 ? m_rects[n - 1].x + m_rects[n - 1].w : 0;
}

// Character rectangles are kept relative to the row's pen position, while the image begins at the
// row's origin; subtracting the origin turns one into the other. An index past the end gives an
// empty rectangle, shifted the same way.
KGLSpriteEdit::CharRect KGLSpriteEdit::Row::GetImageCharRect(uint32_t index) const
{
    CharRect rc = index < m_rects.GetLength() ? m_rects[index] : CharRect{0, 0, 0, 0};
    rc.x -= m_xOrigin;
    rc.y -= m_yOrigin;
    return rc;
}

//
// Metrics
//

void KGLSpriteEdit::GetViewSize(int32_t *pWidth, int32_t *pHeight)
{
    int32_t w = 0;
    int32_t h = 0;
    GetImageSize(&w, &h);
    *pWidth = w > 0 ? w : 0;
    *pHeight = h > 0 ? h : 0;
}

// A line pitch below 1 means the font size is used. The result can still be zero or less if the
// font size is, so callers that divide by it test it first. Callers already hold the edit lock
// when they come here, so the lock has to allow the same thread to take it again.
int32_t KGLSpriteEdit::GetLineHeight()
{
    KGLX_EDIT_LOCK();
    const int32_t nPitch = m_style.text.context.pitchLine;
    return nPitch >= 1 ? nPitch : m_style.text.font.size;
}

int32_t KGLSpriteEdit::GetCharAdvance(int32_t nGlyphWidth)
{
    KGLX_EDIT_LOCK();
    const KGLLetteringContext &c = m_style.text.context;
    // A fixed pitch replaces the glyph's own width, and the scale is 16.16 fixed point. Width 10
    // with scale 0x18000 gives 10 * 98304 >> 16 = 15, and an offset of 2 makes the advance 17. The
    // product is formed in 64 bits because it can exceed 32.
    const int64_t w = c.pitchChar != 0 ? c.pitchChar : nGlyphWidth;
    return Clamp32((int64_t)c.offsetChar + ((w * c.scalePitch) >> 16));
}

int32_t KGLSpriteEdit::GetTextWidth()
{
    KGLX_EDIT_LOCK();
    int32_t w = 0;
    int32_t h = 0;
    GetViewSize(&w, &h);
    if ((m_style.nFlags & styleLineWrap) != 0)
        return w;
    int32_t nWidest = 0;
    // Without wrapping just the rows now laid out are measured, so the width can change as the
    // text is scrolled.
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
    {
        const int32_t nRight = m_rows[i]->GetRightEdge();
        nWidest = nRight > nWidest ? nRight : nWidest;
    }
    return nWidest;
}

//
// Rows
//

void KGLSpriteEdit::DeleteRowAt(uint32_t index)
{
    // The edit owns its rows through plain pointers, so the row is freed before its slot goes.
    // Later rows move down by one index, and a loop that deletes at an index must look at that
    // same index again.
    delete m_rows[index];
    m_rows.RemoveBetween(index, 1);
}

void KGLSpriteEdit::ResetRows()
{
    KGLX_EDIT_LOCK();
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
        delete m_rows[i];
    m_rows.RemoveAll();
}

// Brings the cached rows in line with the top line, the top offset and the vertical scroll. It
// walks the text lines down from the top, keeps a clean row that starts at the expected character,
// lays out the others, and stops once the pen passes the bottom of the view. Code that moves the
// top has to call this before it reads rows again.
void KGLSpriteEdit::UpdateRows()
{
    KGLX_EDIT_LOCK();
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    const int32_t lh = GetLineHeight();
    const uint32_t nLines = m_lineStarts.GetLength();
    if (W <= 0 || H <= 0 || lh <= 0 || nLines == 0)
    {
        ResetRows();
        return;
    }
    // The view top stays inside the text.
    if (m_nTopLine < 0)
        m_nTopLine = 0;
    if ((uint32_t)m_nTopLine >= nLines)
    {
        m_nTopLine = (int32_t)nLines - 1;
        m_nTopOffset = 0;
    }
    // An offset equal to the line length is still accepted and gives an empty first row; anything
    // beyond falls back to the start of the line.
    if (m_nTopOffset < 0 || (uint32_t)m_nTopOffset > GetLineLength((uint32_t)m_nTopLine))
        m_nTopOffset = 0;

    KGLLetteringContext context = m_style.text.context;
    context.rectWritable.left = 0;
    context.rectWritable.top = 0;
    // The limit is one line height more than the view needs, counted from the first row's top.
    // With a height of 100, a line height of 20 and no scroll it is 119, so a visual line cut by
    // the lower edge of the view is still laid out.
    context.rectWritable.bottom = Clamp32((int64_t)m_yScroll + lh + H - 1);
    context.rectWritable.right = (m_style.nFlags & styleLineWrap) != 0 ? W : 0x7FFFFFFF;
    context.minHyphening = 0;
    // The letterer's line advance is the edit's line height.
    context.pitchLine = lh;
    KGLFont font;
    // A font that cannot be made lays out glyphs without advance or
    // picture; the rows then still hold their characters.
    font.CreateFont(m_style.text.font);

    int32_t xPen = 0;
    int32_t yPen = 0;
    uint32_t iRow = 0;
    const int64_t yBottom = (int64_t)m_yScroll + H;
    for (uint32_t d = (uint32_t)m_nTopLine; d < nLines; ++d)
    {
        const uint32_t nLineStart = m_lineStarts[d];
        const uint32_t nLineEnd = GetLineStart(d + 1);
        uint32_t P = nLineStart + (d == (uint32_t)m_nTopLine ? (uint32_t)m_nTopOffset : 0);
        if (P > nLineEnd)
            P = nLineEnd;
        Row *pReused = nullptr;
        while (iRow < m_rows.GetLength())
        {
            Row *pRow = m_rows[iRow];
            // Rows are sorted by start, so one that begins before P is of no use to this line or a
            // later one. A row that begins after P stays for a later line: with rows at 40 and 80
            // and P = 20, a new row goes in at index 0 and the row at 40 is met again on the next
            // pass.
            if (pRow->m_nStart < P || (pRow->m_nStart == P && pRow->m_bDirty))
            {
                DeleteRowAt(iRow);
                continue;
            }
            if (pRow->m_nStart == P)
                pReused = pRow;
            break;
        }
        if (pReused != nullptr)
        {
            // Moving the pen position is enough for a reused row, since its rectangles and image
            // origin are relative to it.
            pReused->m_x = xPen;
            pReused->m_y = yPen;
            xPen = 0;
            yPen = Clamp32((int64_t)yPen + pReused->m_height);
        }
        else
        {
            Row *pRow = new Row;
            // If the row cannot be stored the walk ends here, and the loop at the end removes the
            // rows from this index on. What remains is an unbroken run of text from the top.
            if (pRow == nullptr || m_rows.InsertAt(iRow, pRow) < 0)
            {
                delete pRow;
                break;
            }
            KSystem::KString strRow;
            GetTextRange(strRow, P, nLineEnd);
            pRow->m_x = xPen;
            pRow->m_y = yPen;
            pRow->m_widthLimit = W;
            pRow->m_nStart = P;
            LayoutRow(pRow, &font, context, strRow, d);
            xPen = 0;
            yPen = Clamp32((int64_t)pRow->m_y + pRow->m_height);
        }
        ++iRow;
        if (yPen >= yBottom)
            break;
    }
    while (iRow < m_rows.GetLength())
        DeleteRowAt(m_rows.GetLength() - 1);
}

// Lays out one row and renders its image. The order matters: rectangles come first, then the
// selection and the colour hooks that may read them, then the decoration of glyphs, and last the
// combined picture. The masked copy of the text goes to the letterer, while the hooks receive the
// real text.
void KGLSpriteEdit::LayoutRow(Row *pRow, KGLFont *pFont, KGLLetteringContext &context, const KSystem::KString &strRow,
                              uint32_t nLine)
{
    ++m_nRowLayouts;
    const int32_t lh = GetLineHeight();
    const uint32_t nLength = strRow.GetLength();
    KSystem::KString strShown(strRow);
    if ((m_style.nFlags & stylePassword) != 0 && nLength != 0)
    {
        wchar_t *p = strShown.LockBuffer((int)nLength);
        if (p != nullptr)
        {
            // Each character is replaced by one star, so indexes into the shown text and the real
            // text stay equal. Codes up to 31 are kept so that line breaks and tabs still act on
            // the layout.
            for (uint32_t i = 0; i < nLength; ++i)
                if ((uint16_t)p[i] > 31)
                    p[i] = L'*';
            strShown.UnlockBuffer((int)nLength);
        }
    }

    // The context is shared by all rows of one update, so the pen must be set again for each row.
    context.ptCursor = KGLPoint(pRow->m_x, pRow->m_y);
    KGLLetterer letterer;
    const uint32_t nDone = letterer.Layout(pFont, context, strShown.GetTerminatedText());
    uint32_t nCount = letterer.GetGlyphCount();
    // Glyph i stands for character i, so the row takes the smaller of the two counts. Any
    // shortfall marks the row as truncated, which keeps hit testing, caret placement and scrolling
    // from treating its end as the end of the text.
    nCount = nDone < nCount ? nDone : nCount;
    pRow->m_bTruncated = nCount < nLength ? 1 : 0;
    pRow->m_rects.RemoveAll();
    pRow->m_backs.RemoveAll();
    pRow->m_height = lh;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const KGLLetterer::Glyph &g = letterer.GetGlyph(i);
        int32_t w = g.xAdvance;
        // A cell reaches to the next glyph on the same visual line, so neighbouring cells leave no
        // gap for selection colour or hit tests. Glyphs at x 0 and 12 with an advance of 10 give a
        // width of 12. The last glyph of a visual line keeps its own advance.
        if (i + 1 < nCount)
        {
            const KGLLetterer::Glyph &next = letterer.GetGlyph(i + 1);
            if (next.yCell == g.yCell && next.xCell > g.xCell)
                w = next.xCell - g.xCell;
        }
        const CharRect rc = {g.xCell - pRow->m_x, g.yCell - pRow->m_y, w, lh};
        if (pRow->m_rects.Add(rc) < 0 || pRow->m_backs.Add(0) < 0)
        {
            nCount = i;
            pRow->m_bTruncated = 1;
            break;
        }
        // The last stored character decides the height: with a line height of 20 and the last
        // glyph at y 40, the row is 60 high. An empty row keeps the single line height set above.
        pRow->m_height = Clamp32((int64_t)rc.y + lh);
    }
    // The selection as this row shows it.
    const uint64_t nRowEnd = (uint64_t)pRow->m_nStart + nCount;
    // Turns a text position into an index within this row, held between 0 and the character count.
    // For a row starting at 10 with 5 characters, the selection 12 to 40 becomes 2 to 5.
    // InvalidateRange uses the same mapping to find out whether the stored values still hold.
    auto clip = [&](uint32_t v) -> uint32_t {
        return v <= pRow->m_nStart ? 0 : v >= nRowEnd ? nCount : v - pRow->m_nStart;
    };
    // An empty selection shows nothing wherever it lies.
    pRow->m_nSelStart = clip(m_nSelStart);
    pRow->m_nSelEnd = clip(m_nSelEnd);
    if (pRow->m_nSelStart == pRow->m_nSelEnd)
        pRow->m_nSelStart = pRow->m_nSelEnd = 0;

    OnPrepareRow(strRow, pRow->m_nStart);
    uint32_t nBack = 0;
    GetRowBackColor(&nBack, pRow, pRow->m_nStart, nLine);
    pRow->m_rgbaBack = nBack;

    for (uint32_t b = 0; b < nLength;)
    {
        KGLTextDecoration decoration = m_style.text.decoration;
        uint32_t nRunBack = 0;
        uint32_t nEnd = b;
        // The run end goes in as the start of the run and comes back as its end. An end that makes
        // no progress or passes the text is taken as the end of the row, so an override cannot
        // make this loop endless.
        GetRunDecoration(&decoration, &nRunBack, &nEnd, strRow, pRow->m_nStart);
        if (nEnd <= b || nEnd > nLength)
            nEnd = nLength;
        // Runs cover the whole text of the row, but colours and glyphs exist just for the
        // characters that were laid out, so each run is cut to that count.
        const uint32_t nGlyphEnd = nEnd < nCount ? nEnd : nCount;
        for (uint32_t i = b; i < nGlyphEnd; ++i)
            pRow->m_backs[i] = nRunBack;
        if (b < nGlyphEnd)
            letterer.DecorateRange(decoration, b, (int32_t)(nGlyphEnd - b));
        b = nEnd;
    }
    // Glyphs without a stored rectangle are dropped before Combine, otherwise the picture would
    // show characters the row does not count.
    letterer.Truncate(nCount);

    KGLSize size(0, 0);
    KGLPoint origin(0, 0);
    KGLImageBuffer *pText = nullptr;
    if (letterer.GetGlyphCount() != 0 && letterer.Combine() == 0)
    {
        const KGLLetterer::Glyph &g = letterer.GetGlyph(0);
        if (g.pImage != nullptr)
        {
            // After a successful Combine the picture of the whole row is read from glyph 0. The
            // pointer is borrowed from the letterer, which lives until this method returns.
            pText = g.pImage;
            origin = KGLPoint(g.xCell + g.xImage - pRow->m_x, g.yCell + g.yImage - pRow->m_y);
            size = KGLSize(g.pImage->width, g.pImage->height);
        }
    }
    // The place of the text is saved because OnMeasureRow may change the size and origin, for
    // instance to make room around the glyphs. If the text was at x 2 and the hook moves the
    // origin to -3, the text is copied to x 5 in the image and stays where it was in the view.
    const KGLPoint rendered = origin;
    OnMeasureRow(&size, &origin, pRow, strRow);
    pRow->m_xOrigin = origin.x;
    pRow->m_yOrigin = origin.y;
    pRow->m_bHasImage = false;
    if (size.w > 0 && size.h > 0 && pRow->CreateImage(size.w, size.h, formatARGB, 32, bufferOnMemory, 1, 0) == 0)
    {
        {
            ScopedImageLock lock(pRow, lockReadWrite);
            if (lock.IsLocked())
            {
                const uint32_t nClear = 0;
                kglFillImageBuffer(lock.Buffer(), &nClear, nullptr);
                if (pText != nullptr)
                    kglCopyImageBuffer(lock.Buffer(), pText, rendered.x - origin.x, rendered.y - origin.y, nullptr);
            }
        }
        // The image lock has ended by now, so OnRenderRow can lock the row itself. Without an
        // image the row is still valid: painting skips its picture but fills its backgrounds.
        pRow->m_bHasImage = true;
        OnRenderRow(pRow, strRow);
    }
    pRow->m_bDirty = false;
}

// Splits a row into at most three runs, before, inside and after the selection. For a row starting
// at 10 with 8 characters and the selection 12 to 15, calls with 0, 2 and 5 return the ends 2, 5
// and 8. A back colour of 0 means no fill. The selection start must not lie behind its end.
void KGLSpriteEdit::GetRunDecoration(KGLTextDecoration *pDecoration, uint32_t *pBackColor, uint32_t *pRunEnd,
                                     const KSystem::KString &strRow, uint32_t nRowStart)
{
    const uint32_t b = *pRunEnd;
    const uint32_t nLength = strRow.GetLength();
    const uint64_t at = (uint64_t)nRowStart + b;
    if (at < m_nSelStart)
    {
        const uint64_t e = (uint64_t)m_nSelStart - nRowStart;
        *pRunEnd = e < nLength ? (uint32_t)e : nLength;
        *pDecoration = m_style.text.decoration;
        *pBackColor = 0;
    }
    else if (at < m_nSelEnd)
    {
        const uint64_t e = (uint64_t)m_nSelEnd - nRowStart;
        *pRunEnd = e < nLength ? (uint32_t)e : nLength;
        *pDecoration = m_style.selDecoration;
        *pBackColor = m_style.rgbaSelBack;
    }
    else
    {
        *pRunEnd = nLength;
        *pDecoration = m_style.text.decoration;
        *pBackColor = 0;
    }
}

void KGLSpriteEdit::OnPrepareRow(const KSystem::KString &, uint32_t) {}

void KGLSpriteEdit::GetRowBackColor(uint32_t *pArgb, Row *, uint32_t, uint32_t)
{
    *pArgb = 0;
}

void KGLSpriteEdit::OnMeasureRow(KGLSize *, KGLPoint *, Row *, const KSystem::KString &) {}
void KGLSpriteEdit::OnRenderRow(Row *, const KSystem::KString &) {}

// Marks rows for a new layout but does not lay them out; that happens at the next UpdateRows. With
// bEdit set, a and b bound the changed text and nDelta is the change in length. Otherwise a and b
// are a selection to compare with the one each row shows.
void KGLSpriteEdit::InvalidateRange(uint32_t a, uint32_t b, int32_t nDelta, bool bEdit)
{
    KGLX_EDIT_LOCK();
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
    {
        Row *pRow = m_rows[i];
        const uint32_t nCount = pRow->GetCount();
        const uint64_t nEnd = (uint64_t)pRow->m_nStart + nCount;
        if (bEdit)
        {
            // The row touches the changed range (bounds inclusive).
            if (a <= nEnd && pRow->m_nStart <= b)
                pRow->m_bDirty = true;
        }
        else
        {
            auto clip = [&](uint32_t v) -> uint32_t {
                return v <= pRow->m_nStart ? 0 : v >= nEnd ? nCount : v - pRow->m_nStart;
            };
            uint32_t s = clip(a);
            uint32_t e = clip(b);
            if (s == e)
                s = e = 0;
            if (s != pRow->m_nSelStart || e != pRow->m_nSelEnd)
                pRow->m_bDirty = true;
        }
        // A row that starts exactly at the change keeps its start, because the new text belongs to
        // it. Inserting 3 characters at 20 leaves a row at 20 alone and moves one from 35 to 38.
        if (pRow->m_nStart > a)
            pRow->m_nStart = (uint32_t)((int64_t)pRow->m_nStart + nDelta);
    }
    if (nDelta != 0)
    {
        // Goes backwards because removing a bookmark shifts the ones after it. When 5 characters
        // are deleted at 10, a mark at 12 would land on 7, before the change, so it stood in the
        // deleted text and is freed. A mark at 15 moves to 10 and stays.
        for (uint32_t i = m_bookmarks.GetLength(); i-- > 0;)
        {
            Bookmark *pMark = m_bookmarks[i];
            if (pMark->m_nPosition < a)
                continue;
            const int64_t nMoved = (int64_t)pMark->m_nPosition + nDelta;
            if (nMoved < (int64_t)a)
            {
                delete pMark;
                m_bookmarks.RemoveBetween(i, 1);
            }
            else
                pMark->m_nPosition = (uint32_t)nMoved;
        }
    }
    InvalidateRect(nullptr);
}

void KGLSpriteEdit::InvalidateLine(uint32_t nLine)
{
    KGLX_EDIT_LOCK();
    // Since the bounds are inclusive, a row that ends where this line starts and the row of the
    // next line are laid out again as well.
    InvalidateRange(GetLineStart(nLine), GetLineStart(nLine + 1), 0, true);
}

//
// Characters and points
//

bool KGLSpriteEdit::GetCharRect(CharRect *pRect, uint32_t nIndex)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    const uint32_t nLength = m_strText.GetLength();
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
    {
        const Row *pRow = m_rows[i];
        // The first test keeps the unsigned subtraction from wrapping for a character before the
        // row.
        if (pRow->m_nStart <= nIndex && nIndex - pRow->m_nStart < pRow->GetCount())
        {
            const CharRect &rc = pRow->m_rects[nIndex - pRow->m_nStart];
            *pRect = {rc.x + pRow->m_x - m_xScroll, rc.y + pRow->m_y - m_yScroll, rc.w, rc.h};
            return true;
        }
    }
    if (nIndex >= nLength)
    {
        // The place behind the text, from the last row that reaches it.
        for (uint32_t i = m_rows.GetLength(); i-- > 0;)
        {
            const Row *pRow = m_rows[i];
            const uint32_t nCount = pRow->GetCount();
            // A truncated row, or one that ends before the text does, says nothing about where the
            // text ends.
            if (pRow->m_bTruncated != 0 || (uint64_t)pRow->m_nStart + nCount < nLength)
                continue;
            int32_t x = 0;
            int32_t y = 0;
            if (nCount != 0)
            {
                const CharRect &last = pRow->m_rects[nCount - 1];
                // Behind a final line break the place is at the left of the next visual line;
                // otherwise it is on the same line, to the right of the last character. Its width
                // is 0, and GetCaretRect gives the caret a width there.
                if (m_strText.CharCodeAt((int)nLength - 1) == L'\n')
                    y = last.y + lh;
                else
                {
                    x = last.x + GetCharAdvance(last.w);
                    y = last.y;
                }
            }
            *pRect = {x + pRow->m_x - m_xScroll, y + pRow->m_y - m_yScroll, 0, lh};
            return true;
        }
    }
    if (nLength == 0)
    {
        *pRect = {0, 0, 0, lh};
        return true;
    }
    return false;
}

// Takes the place from a laid out row if there is one. Otherwise it adds up advances from the
// start of the text line and counts each line as a single visual line, so with wrapping the result
// is an approximation.
void KGLSpriteEdit::GetCharPoint(KGLPoint *pPoint, uint32_t nIndex)
{
    KGLX_EDIT_LOCK();
    CharRect rc;
    if (GetCharRect(&rc, nIndex))
    {
        *pPoint = KGLPoint(rc.x, rc.y);
        return;
    }
    // Measured from the start of the character's line.
    const uint32_t nLength = m_strText.GetLength();
    if (nIndex > nLength)
        nIndex = nLength;
    const uint32_t nLine = GetLineFromIndex(nIndex);
    const KGLLetteringContext &c = m_style.text.context;
    const int64_t nTab = c.pitchTab >= 1 ? c.pitchTab : 4 * (int64_t)m_style.text.font.size;
    KGLFont font;
    const bool bFont = font.CreateFont(m_style.text.font) == 0;
    int64_t sum = 0;
    for (uint32_t i = GetLineStart(nLine); i < nIndex; ++i)
    {
        const wchar_t ch = m_strText.CharCodeAt((int)i);
        if (ch == L'\t')
        {
            // A tab moves to the next stop, even from a position exactly on one: with stops every
            // 40, both 40 and 50 go to 80.
            sum = nTab > 0 ? (sum / nTab + 1) * nTab : sum;
            continue;
        }
        int32_t w = 0;
        KGLGlyphMetrics metrics = {};
        // The glyph is requested without a buffer, for its metrics alone. With a fixed pitch the
        // width is not needed, and without a font it stays 0.
        if (c.pitchChar == 0 && bFont && font.DrawGlyph(nullptr, 0, &metrics, ch) == 0)
            w = metrics.advance;
        sum += GetCharAdvance(w);
    }
    const int32_t lh = GetLineHeight();
    *pPoint = KGLPoint(Clamp32(sum - m_xScroll), Clamp32((int64_t)lh * ((int64_t)nLine - m_nTopLine) - m_yScroll));
}

// Returns the index of the character at a view point, or -1 if none is found. The point is first
// moved into row coordinates by adding the scroll, then matched by visual line and after that by
// x.
int32_t KGLSpriteEdit::HitTest(int32_t x, int32_t y)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    if (lh <= 0)
        return -1;
    const int64_t X = (int64_t)x + m_xScroll;
    const int64_t Y = (int64_t)y + m_yScroll;
    const int32_t V = FloorDiv(Y, lh);
    const uint32_t nLength = m_strText.GetLength();
    for (uint32_t r = 0; r < m_rows.GetLength(); ++r)
    {
        const Row *pRow = m_rows[r];
        const uint32_t nCount = pRow->GetCount();
        for (uint32_t j = 0; j < nCount; ++j)
        {
            const CharRect &rc = pRow->m_rects[j];
            if (FloorDiv((int64_t)pRow->m_y + rc.y, lh) != V || X < (int64_t)pRow->m_x + rc.x)
                continue;
            const uint32_t index = pRow->m_nStart + j;
            const wchar_t ch = m_strText.CharCodeAt((int)index);
            // A point right of the text still hits the line break or the row's last character. For
            // "ab" and a line break, with the letters covering x 0 to 20, a point at x 300 gives
            // index 2, the break.
            if (X < (int64_t)pRow->m_x + rc.x + rc.w || ch == L'\n' || ch == L'\r' || j + 1 == nCount)
                return (int32_t)index;
        }
        if (pRow->m_bTruncated == 0 && (uint64_t)pRow->m_nStart + nCount >= nLength &&
            Y >= (int64_t)pRow->m_y + pRow->m_height)
            return (int32_t)nLength;
    }
    return -1;
}

uint32_t KGLSpriteEdit::GetLineRowCount(uint32_t nLine)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    if (lh <= 0)
        return 0;
    const uint32_t nStart = GetLineStart(nLine);
    const uint32_t nEnd = GetLineStart(nLine + 1);
    for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
    {
        const Row *pRow = m_rows[i];
        // A row that starts at the end of this line belongs to the next one, except when the line
        // is empty and its start and end coincide, as on an empty last line. The count covers just
        // the laid out part, so it is short for a line that begins above the view.
        if (pRow->m_nStart < nStart || pRow->m_nStart > nEnd || (pRow->m_nStart == nEnd && nEnd != nStart))
            continue;
        const uint32_t nCount = pRow->GetCount();
        const int32_t yLast = nCount != 0 ? pRow->m_rects[nCount - 1].y : 0;
        return (uint32_t)(yLast / lh) + 1;
    }
    return 0;
}

// Shapes the cell of the caret position into the caret. It fails when that position is not laid
// out, and then the caret neither blinks nor gets painted.
bool KGLSpriteEdit::GetCaretRect(CharRect *pRect)
{
    KGLX_EDIT_LOCK();
    CharRect rc;
    if (!GetCharRect(&rc, m_nCaret))
        return false;
    const int32_t nSize = m_style.text.font.size;
    const int32_t nCaret = m_style.widthCaret;
    if ((m_style.nFlags & styleUnderbarCaret) != 0)
    {
        if (nCaret != 0)
        {
            // The underbar sits at the bottom of the cell: a cell at y 0 with height 20 and a
            // caret size of 2 gives y 18 and height 2. Half the font size is the least width,
            // since the cell behind the text has none.
            rc.y += rc.h - nCaret;
            rc.h = nCaret;
        }
        else
            rc.h = GetLineHeight();
        if (rc.w < nSize / 2)
            rc.w = nSize / 2;
    }
    else if (nCaret != 0)
        rc.w = nCaret;
    else if (rc.w == 0)
        rc.w = nSize >> 1;
    *pRect = rc;
    return true;
}

//
// Scrolling
//

void KGLSpriteEdit::NormalizeTop()
{
    const uint32_t nLength = m_strText.GetLength();
    // Makes the first row the one that holds the top of the view. With a scroll of 70 and a first
    // row 60 high, the next row becomes the top and the scroll 10, so the picture does not move.
    // Both callers hold the edit lock.
    while (m_rows.GetLength() > 1)
    {
        const Row *pFirst = m_rows[0];
        const uint32_t nCount = pFirst->GetCount();
        if (m_yScroll < pFirst->m_height || nCount == 0 || (uint64_t)pFirst->m_nStart + nCount >= nLength)
            break;
        const uint32_t P = pFirst->m_nStart + nCount;
        const uint32_t nLine = GetLineFromIndex(P);
        // The scroll is reduced before UpdateRows, which derives the bottom limit from it. An
        // empty row or the end of the text stops the loop above, as there is no following
        // character to start from.
        m_yScroll -= pFirst->m_height;
        m_nTopLine = (int32_t)nLine;
        m_nTopOffset = (int32_t)(P - GetLineStart(nLine));
        UpdateRows();
    }
}

void KGLSpriteEdit::EnsureVisible(uint32_t nIndex)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    if (lh <= 0)
        return;
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    const int32_t R = H / lh;
    bool bMoved = false;
    CharRect rc;
    if (!GetCharRect(&rc, nIndex))
    {
        const uint32_t L = GetLineFromIndex(nIndex);
        // Going down, the line is placed with two more lines of room below it: with 10 lines in
        // view and L = 50 the top becomes 43, so L is the eighth. Going up, or in a view of one or
        // two lines, L itself becomes the top.
        if ((uint32_t)m_nTopLine < L && R > 2)
            m_nTopLine = (int32_t)(L > (uint32_t)(R - 3) ? L - (uint32_t)(R - 3) : 0);
        else
            m_nTopLine = (int32_t)L;
        m_nTopOffset = 0;
        m_xScroll = 0;
        m_yScroll = 0;
        bMoved = true;
        bool bFound = false;
        if (W > 0 && H > 0)
        {
            // Each pass moves the view one line further, so the lines from
            // the top to L and the visual lines of L bound the search even
            // when the character can never be laid out (a view lower than
            // a line, a font without glyphs).
            const uint64_t nBound = (uint64_t)(L - (uint32_t)m_nTopLine) + GetLineLength(L) + 2;
            for (uint64_t k = 0; k < nBound; ++k)
            {
                UpdateRows();
                if (GetCharRect(&rc, nIndex))
                {
                    bFound = true;
                    break;
                }
                if ((uint32_t)m_nTopLine < L)
                    ++m_nTopLine;
                else
                    m_yScroll += lh;
            }
        }
        if (!bFound)
        {
            // The listener is told even though the character was not found, because the top has
            // already moved.
            m_yScroll = 0;
            UpdateRows();
            InvalidateRect(nullptr);
            if (KGLSpriteEditListener *pListener = m_refListener.Get())
                pListener->OnScrolled(this);
            return;
        }
    }
    if (rc.y < 0)
    {
        m_yScroll += rc.y;
        bMoved = true;
    }
    else if (R > 0 && rc.y >= R * lh)
    {
        // Puts the character on the last whole line of the view. With 5 lines of 20 and the
        // character at y 130, the scroll grows by 130 - 80 = 50 and the character ends at y 80.
        m_yScroll += rc.y - lh * (R - 1);
        bMoved = true;
    }
    if (bMoved)
    {
        UpdateRows();
        NormalizeTop();
    }
    if ((m_style.nFlags & styleLineWrap) != 0)
    {
        m_xScroll = 0;
        bMoved = true;
    }
    else
    {
        const int32_t nSize = m_style.text.font.size;
        if (rc.x < 0)
        {
            m_xScroll += rc.x;
            bMoved = true;
        }
        else if (W < rc.x + nSize)
        {
            // Leaves two font sizes of room at the right. With a width of 200, a size of 16 and
            // the character at x 190, the scroll grows by 22 and the character lands at 168.
            m_xScroll += 2 * nSize + rc.x - W;
            bMoved = true;
        }
    }
    InvalidateRect(nullptr);
    if (bMoved)
        if (KGLSpriteEditListener *pListener = m_refListener.Get())
            pListener->OnScrolled(this);
}

// Scrolls by visual lines, up for negative counts and down for positive ones, and stops early at
// either end of the text. Steps within the first row just change the scroll; the others move the
// top and lay the rows out again.
void KGLSpriteEdit::Scroll(int32_t nLines)
{
    KGLX_EDIT_LOCK();
    const int32_t lh = GetLineHeight();
    if (lh <= 0 || nLines == 0)
        return;
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    const uint32_t nLength = m_strText.GetLength();
    bool bMoved = false;
    NormalizeTop();
    // One visual line at a time: the rows are laid out again whenever the
    // top row changes, and a clean row is reused.
    for (int64_t n = nLines; n < 0; ++n)
    {
        if (m_yScroll >= lh)
        {
            m_yScroll -= lh;
            bMoved = true;
            continue;
        }
        // A remainder smaller than a line is used up as a step of its own, so the top is aligned
        // to the row's start before the view goes further up.
        if (m_yScroll > 0)
        {
            m_yScroll = 0;
            bMoved = true;
            continue;
        }
        if (m_nTopOffset <= 0 && m_nTopLine <= 0)
            break;
        // Remembers the character now at the top. A top inside a line first goes back to that
        // line's start; otherwise the previous line is used.
        const uint32_t P = GetLineStart((uint32_t)m_nTopLine) + (uint32_t)m_nTopOffset;
        if (m_nTopOffset > 0)
            m_nTopOffset = 0;
        else
            --m_nTopLine;
        UpdateRows();
        // The first row may stop before the old top (the bottom limit cut
        // it): it then begins further on.
        for (int k = 0; k < 8 && m_rows.GetLength() != 0; ++k)
        {
            const Row *pFirst = m_rows[0];
            if ((uint64_t)pFirst->m_nStart + pFirst->GetCount() >= P || pFirst->GetCount() == 0)
                break;
            m_nTopOffset += (int32_t)pFirst->GetCount();
            UpdateRows();
        }
        // The visual lines of the first row above the old top.
        int32_t m = 1;
        if (m_rows.GetLength() != 0)
        {
            const Row *pFirst = m_rows[0];
            // The old top tells how many visual lines of the new first row lie above it. If its
            // rectangle is at y 60 with a line height of 20, there are three, and a scroll of 40
            // shows the third, directly above the old top. If the old top is in a later row, all
            // lines of the first row count.
            if (P >= pFirst->m_nStart && P - pFirst->m_nStart < pFirst->GetCount())
                m = pFirst->m_rects[P - pFirst->m_nStart].y / lh;
            else
                m = pFirst->m_height / lh;
            if (m < 1)
                m = 1;
        }
        m_yScroll = (m - 1) * lh;
        bMoved = true;
    }
    for (int64_t n = nLines; n > 0; --n)
    {
        if (m_rows.GetLength() == 0)
            break;
        const Row *pFirst = m_rows[0];
        const Row *pLast = m_rows[m_rows.GetLength() - 1];
        const bool bLastAtEnd = pLast->m_bTruncated == 0 && (uint64_t)pLast->m_nStart + pLast->GetCount() >= nLength;
        // Going down ends once the text's last row is laid out below another one and its first
        // visual line fits in the view.
        if (bLastAtEnd && pLast != pFirst && (int64_t)pLast->m_y - m_yScroll + lh <= H)
            break;
        // Stays in the first row while it has another visual line. With a height of 60 and lines
        // of 20 the scroll goes from 0 to 20 to 40, and the following step makes the next row the
        // top.
        if (m_yScroll + lh < pFirst->m_height)
        {
            m_yScroll += lh;
            bMoved = true;
            continue;
        }
        if (bLastAtEnd && pLast == pFirst)
            break;
        // The new top is the character behind the first row. If that row was cut short, the
        // character is in the same text line, and the top offset is then not 0.
        const uint32_t P = pFirst->m_nStart + pFirst->GetCount();
        if (pFirst->GetCount() == 0)
            break;
        const uint32_t nLine = GetLineFromIndex(P);
        m_nTopLine = (int32_t)nLine;
        m_nTopOffset = (int32_t)(P - GetLineStart(nLine));
        m_yScroll = 0;
        UpdateRows();
        bMoved = true;
    }
    if (!bMoved)
        return;
    // Steps that changed just the scroll have not laid out anything, so rows coming into view at
    // the bottom are made here.
    UpdateRows();
    InvalidateRect(nullptr);
    if (KGLSpriteEditListener *pListener = m_refListener.Get())
        pListener->OnScrolled(this);
}

void KGLSpriteEdit::GetScrollPosition(int32_t *pX, int32_t *pLine)
{
    KGLX_EDIT_LOCK();
    int32_t nLine = m_nTopLine;
    const int32_t lh = GetLineHeight();
    if (lh > 0 && m_yScroll < 0)
    {
        const uint32_t nRows = GetLineRowCount((uint32_t)m_nTopLine);
        if (nRows != 0 && (uint32_t)(-(int64_t)m_yScroll / lh) >= nRows)
            ++nLine;
    }
    if (pX != nullptr)
        *pX = m_xScroll;
    if (pLine != nullptr)
        *pLine = nLine;
}

void KGLSpriteEdit::SetScrollPosition(int32_t x, int32_t nLine, int32_t nOffset, int32_t nPixel)
{
    KGLX_EDIT_LOCK();
    const int32_t nLast = (int32_t)m_lineStarts.GetLength() - 1;
    nLine = nLine < 0 ? 0 : nLine > nLast ? nLast : nLine;
    m_xScroll = x;
    m_yScroll = nPixel;
    if (nLine != m_nTopLine || nOffset != m_nTopOffset)
    {
        // The offset is taken over unchecked; UpdateRows resets it to 0 if it lies outside the
        // line.
        m_nTopLine = nLine;
        m_nTopOffset = nOffset;
        UpdateRows();
        if (KGLSpriteEditListener *pListener = m_refListener.Get())
            pListener->OnScrolled(this);
    }
    InvalidateRect(nullptr);
}

//
// Frame step, painting, hits
//

void KGLSpriteEdit::UpdateFrame(uint32_t nElapsed)
{
    KGLSprite::UpdateFrame(nElapsed);
    KGLX_EDIT_LOCK();
    const uint32_t nInterval = m_style.msecCaretInterval;
    CharRect rc;
    if (nInterval == 0 || !GetCaretRect(&rc))
        return;
    // Keeps the phase below the interval, and the 64-bit sum cannot wrap on a long frame. An
    // interval of 0 means a steady caret and has already returned above, so there is no division
    // by zero.
    m_msecBlink = (uint32_t)(((uint64_t)m_msecBlink + nElapsed) % nInterval);
    // The right and bottom edges are inclusive: a caret at x 5 with width 2 covers 5 to 6.
    const KGLSpriteRect rect = {rc.x, rc.y, rc.x + rc.w - 1, rc.y + rc.h - 1};
    InvalidateRect(&rect);
}

void KGLSpriteEdit::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    if (pContext == nullptr)
        return;
    {
        KGLX_EDIT_LOCK();
        KGLImageRect viewport;
        pContext->GetViewPort(&viewport);
        // All backgrounds are filled before the first image is drawn, so a glyph that reaches into
        // a neighbouring row is not covered by that row's colour. The caret follows on top of the
        // text, and the child sprites come last.
        for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
        {
            Row *pRow = m_rows[i];
            const int32_t x = pRow->m_x - m_xScroll;
            const int32_t y = pRow->m_y - m_yScroll;
            if (pRow->m_rgbaBack != 0)
                pContext->FillRectangle(x, y, viewport.w, pRow->m_height, pRow->m_rgbaBack, 0.0, 0);
            for (uint32_t j = 0; j < pRow->GetCount(); ++j)
                if (pRow->m_backs[j] != 0)
                {
                    const CharRect &rc = pRow->m_rects[j];
                    pContext->FillRectangle(x + rc.x, y + rc.y, rc.w, rc.h, pRow->m_backs[j], 0.0, 0);
                }
        }
        for (uint32_t i = 0; i < m_rows.GetLength(); ++i)
        {
            Row *pRow = m_rows[i];
            if (!pRow->m_bHasImage)
                continue;
            KGLPaintParam param;
            param.ptPaint = KGLPoint(pRow->m_x + pRow->m_xOrigin - m_xScroll, pRow->m_y + pRow->m_yOrigin - m_yScroll);
            pContext->DrawImage(param, pRow, nullptr);
        }
        CharRect rc;
        if ((GetFlags() & flagKeyFocus) != 0 && GetCaretRect(&rc))
        {
            const uint32_t nInterval = m_style.msecCaretInterval;
            // Folds the phase into a fade out and back in. With an interval of 1000, at 250 e is
            // 128 and the caret has half strength, at 500 e is 256 and it is gone, and at 750 the
            // value 384 folds back to 128.
            uint32_t e = nInterval != 0 ? (uint32_t)((uint64_t)m_msecBlink * 512 / nInterval) : 0;
            if (e > 256)
                e = 512 - e;
            const uint32_t nScale = 256 - e;
            uint32_t nColor = 0;
            // Alpha is scaled along with the colour channels, byte by byte, so that the whole
            // caret fades.
            for (int shift = 0; shift < 32; shift += 8)
                nColor |= ((((m_style.rgbaCaret >> shift) & 0xFF) * nScale / 256) & 0xFF) << shift;
            pContext->FillRectangle(rc.x, rc.y, rc.w, rc.h, nColor, 0.0, 0);
        }
    }
    KGLSprite::PaintChildren(pContext, pView, nView);
}

bool KGLSpriteEdit::IsHitPoint(double x, double y)
{
    if (!IsVisible() || GetParameter().nTransparency >= 256)
        return false;
    int32_t W = 0;
    int32_t H = 0;
    GetViewSize(&W, &H);
    // The whole view counts as hit, including parts without text, so a click in the empty area
    // still reaches the edit. Outside the view the base class decides.
    if (x >= 0 && x < W && y >= 0 && y < H)
        return true;
    return KGLSprite::IsHitPoint(x, y);
}

} // namespace KovaraGL
