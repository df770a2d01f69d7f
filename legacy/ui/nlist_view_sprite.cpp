/*
 * Shows a scrolling list of lines, each made of column cells, in one sprite image, and handles its
 * mouse and keyboard input. Edits, state changes and scrolling do not paint: they invalidate a
 * line or the whole image, and DrawDirtyRect later walks down from m_iTopLine, letting each line
 * draw itself through DrawCell. Hot, anchor and top lines are kept as indices, with -1 meaning no
 * hot or anchor line, while the selected and hot marks live in each line's state bits. Create must
 * succeed before anything can be painted, because it makes the image, the four style fonts and the
 * first column.
 */
#include "legacy/ui/nlist_view_sprite.h"

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_font.h"
#include "kernels/ngl_draw_context.h"
#include "kernels/ngl_image_draw_context.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/ui/nreal_font_image.h"
#include "legacy/ui/nstatic_frame_sprite.h"

#include <algorithm>
#include <cstring>
#include <string>

NSL_IMPLEMENT_RUNTIME_CLASS(NListViewSprite, NSpriteInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(NListViewSprite::NLine, NSLObject)

namespace {

const uint32_t kKeyDown = 0x100;   // WM_KEYDOWN
const uint32_t kKeyShift = 0x04;   // MK_SHIFT
const uint32_t kKeyControl = 0x08; // MK_CONTROL

// Orders strings by raw 16-bit code unit, with no locale or case folding. When one string is a
// prefix of the other, the shorter comes first, so "ab" sorts before "abc".
int32_t CompareUnits(const NWideString &a, const NWideString &b)
{
    const wchar_t *pa = a;
    const wchar_t *pb = b;
    const uint32_t na = a.GetLength();
    const uint32_t nb = b.GetLength();
    for (uint32_t i = 0; i < na && i < nb; ++i)
    {
        // The unsigned cast makes the order independent of whether wchar_t is signed.
        const uint16_t ca = static_cast<uint16_t>(pa[i]);
        const uint16_t cb = static_cast<uint16_t>(pb[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Floor division of a possibly negative numerator by a positive divisor.
int32_t FloorDiv(int32_t a, int32_t b)
{
    // Plain division would round toward zero: -3 / 2 gives -1, while this gives -((3 + 1) / 2) =
    // -2. Draw needs that when an icon is taller than its line.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

} // namespace

NListViewSprite::NLine::NLine() : m_iImage(-1), m_dwState(0), m_nHeight(0) {}

NListViewSprite::NLine::~NLine() {}

// Null means the line has no text in that column; callers must test for it.
const NWideString *NListViewSprite::NLine::GetCell(int32_t nColumn) const
{
    return nColumn >= 0 ? m_cells.GetAt(static_cast<uint32_t>(nColumn)) : nullptr;
}

int32_t NListViewSprite::NLine::Compare(NListViewSprite *, NLine *pOther, int32_t nColumn)
{
    const NWideString *pMine = GetCell(nColumn);
    const NWideString *pTheirs = pOther != nullptr ? pOther->GetCell(nColumn) : nullptr;
    // A missing cell sorts before a present one, and two missing cells are equal. This also covers
    // a null pOther.
    if (pMine == nullptr || pTheirs == nullptr)
        return pMine != nullptr ? 1 : (pTheirs != nullptr ? -1 : 0);
    return CompareUnits(*pMine, *pTheirs);
}

void NListViewSprite::NLine::Draw(NListViewSprite *pList, NGL_DRAW_CONTEXT *pContext, int32_t, int32_t y)
{
    if (pList == nullptr || pContext == nullptr)
        return;
    // The two low state bits pick one of the four line styles, and the same index picks the font,
    // so neither array can be overrun.
    const int32_t nStyle = static_cast<int32_t>(m_dwState & 3);
    const int32_t nHeight = pList->HeightOf(this);
    NGL_IMAGE_DRAW_CONTEXT *pRaster = pContext->GetImageDrawContext(pContext);
    const NGL_RECT rect{0, y, pList->GetWidth() - 1, y + nHeight - 1};
    // RasterFillRect, then RasterFinishPrimitive when the fill was prepared.
    if (pRaster->PrepareFillRect(pRaster, &rect, pList->GetRecord().m_lineStyle[nStyle].m_rgbBack, 0, 0) == 0)
        pRaster->DrawPrimitive(pRaster);
    for (uint32_t i = 0; i < m_cells.GetSize(); ++i)
    {
        // Text in the first column starts 8 pixels in. This stays in force when the line names an
        // icon that GetImage does not find.
        int32_t nOffset = 8;
        if (i == 0 && m_iImage >= 0)
        {
            if (const NGL_IMAGE_INFO *pIcon = pList->GetImage(m_iImage))
            {
                // Centred in the line's height; the context's clip keeps it
                // inside the line.
                NUIDrawPiece(pRaster, pIcon, 8 - pList->GetHScrollPos(), y + FloorDiv(nHeight - pIcon->height, 2),
                             nullptr);
                // 8 pixels before the icon and 8 after it: a 16-pixel icon covers x 8 to 23 and
                // the text starts at 32, before scrolling.
                nOffset = pIcon->width + 16;
            }
        }
        else if (i != 0)
        {
            nOffset = 0;
        }
        if (const NWideString *pCell = m_cells.GetAt(i))
            pList->DrawCell(pContext, nStyle, static_cast<int32_t>(i), nOffset, y, *pCell);
    }
}

NListViewSprite::NListViewSprite()
    : m_xScroll(0), m_iTopLine(0), m_iHotLine(-1), m_iAnchorLine(-1), m_pLineContext(nullptr)
{
    // With a zeroed record, DefaultHeight still answers 1, so line heights are usable before
    // Create.
    std::memset(&m_record, 0, sizeof(m_record));
    m_dwBasicFlags |= basicTabStop;
}

NListViewSprite::~NListViewSprite()
{
    // The context is created only on the first paint, so it may still be null here.
    if (m_pLineContext != nullptr)
        m_pLineContext->Release(m_pLineContext);
    for (NFontObject &font : m_fonts)
        font.DeleteFont();
}

NSLResult NListViewSprite::Create(const NGL_LIST_VIEW_STYLE &record)
{
    m_record = record;
    // The copied styles would otherwise keep pointing at the caller's text. The list takes its
    // text from the cells instead.
    for (NGL_LIST_LINE_STYLE &style : m_record.m_lineStyle)
        style.m_textStyle.m_pwszText = nullptr;
    if (!NStaticTextSprite::ImageSizeAllowed(record.m_nWidth, record.m_nHeight) ||
        CreateImage(NImageSprite::formatAlpha, record.m_nWidth, record.m_nHeight, 32, 0) == nullptr)
        return NSL_RESULT_FAILED;
    for (int32_t s = 0; s < 4; ++s)
    {
        // The font objects are members built empty: each takes the whole
        // description of its style, its face always terminated.
        LOGFONTA &logfont = const_cast<LOGFONTA &>(m_fonts[s].GetLogFont());
        logfont = record.m_lineStyle[s].m_textStyle.m_font;
        logfont.lfFaceName[NFontObject::kFaceBytes - 1] = 0;
        m_fonts[s].CreateFont();
    }
    m_columns.RemoveAll();
    // The list starts with a single column as wide as the image; SetColumnWidth changes it or adds
    // more.
    m_columns.Add(record.m_nWidth);
    m_xScroll = 0;
    m_iTopLine = 0;
    m_iHotLine = -1;
    m_iAnchorLine = -1;
    Invalidate(nullptr);
    return NSL_RESULT_SUCCESS;
}

void NListViewSprite::SetColumnWidth(int32_t nColumn, int32_t nWidth)
{
    if (nColumn < 0 || nColumn > kMaxColumn)
        return;
    // Setting a column past the end first grows the array up to it, so columns need not be set in
    // order.
    if (static_cast<uint32_t>(nColumn) >= m_columns.GetSize() && !m_columns.SetSize(static_cast<uint32_t>(nColumn) + 1))
        return;
    m_columns.SetAt(static_cast<uint32_t>(nColumn), nWidth);
}

int32_t NListViewSprite::GetColumnWidth(int32_t nColumn) const
{
    return nColumn >= 0 ? m_columns.GetAt(static_cast<uint32_t>(nColumn)) : 0;
}

// Gives the left edge before horizontal scrolling, as the sum of the widths to its left. With
// widths 100 and 80, column 2 starts at 180. Callers subtract m_xScroll themselves.
int32_t NListViewSprite::GetColumnX(int32_t nColumn) const
{
    int32_t x = 0;
    for (int32_t i = 0; i < nColumn && static_cast<uint32_t>(i) < m_columns.GetSize(); ++i)
        x += m_columns.GetAt(static_cast<uint32_t>(i));
    return x;
}

NListViewSprite::NLine *NListViewSprite::GetLine(int32_t nLine) const
{
    return HasLine(nLine) ? m_lines.GetAt(static_cast<uint32_t>(nLine)) : nullptr;
}

NGL_IMAGE_INFO *NListViewSprite::GetImage(int32_t nIndex) const
{
    return nIndex >= 0 ? m_images.GetAt(static_cast<uint32_t>(nIndex)) : nullptr;
}

// Puts text into a line, creating the line only when nLine does not exist yet. Returns the index
// actually used, which differs from nLine after an append, or -1 when no line could be used.
int32_t NListViewSprite::InsertItem(const wchar_t *pszText, int32_t nLine, int32_t nColumn, int32_t nImage)
{
    // A line index past the last line appends: inserting there would leave
    // empty slots that drawing, selection and sorting would call through.
    if (nLine < 0 || nColumn < 0 || nColumn > kMaxColumn)
        return -1;
    if (!HasLine(nLine))
    {
        NLine *pNew = new NLine;
        nLine = InsertLine(nLine, pNew);
        if (nLine < 0)
            return -1;
    }
    NLine *pLine = GetLine(nLine);
    // A negative nImage leaves the icon already set on the line unchanged.
    if (nImage >= 0)
        pLine->m_iImage = nImage;
    NWideString *pCell = new NWideString(pszText);
    if (pCell == nullptr)
        return nLine;
    const uint32_t nAt = static_cast<uint32_t>(nColumn);
    bool bDone;
    // An existing column is not overwritten: its cell and those after it move one column right.
    // Use SetItemText to replace text. Past the last cell there is nothing to move, so the array
    // is extended by SetAt.
    if (nAt >= pLine->m_cells.GetSize())
        bDone = pLine->m_cells.SetAt(nAt, pCell);
    else
        bDone = pLine->m_cells.InsertAt(nAt, pCell);
    if (!bDone)
        delete pCell;
    RedrawLine(nLine);
    return nLine;
}

// Takes over pLine even when it fails: the line is deleted before -1 is returned, so the caller
// must not touch it afterwards.
int32_t NListViewSprite::InsertLine(int32_t nIndex, NLine *pLine)
{
    if (pLine == nullptr)
        return -1;
    if (nIndex < 0)
    {
        delete pLine;
        return -1;
    }
    // With 3 lines, an index of 10 becomes 3 and appends. This keeps the array free of gaps, which
    // loops that use lines without a null test depend on.
    const uint32_t nAt = std::min(static_cast<uint32_t>(nIndex), m_lines.GetSize());
    if (!m_lines.InsertAt(nAt, pLine))
    {
        delete pLine;
        return -1;
    }
    // The lines below moved.
    Invalidate(nullptr);
    return static_cast<int32_t>(nAt);
}

// Reads column 0 only. The pointer leads into the cell's own string, so it is no longer valid once
// SetItemText replaces that cell.
const wchar_t *NListViewSprite::GetItemText(int32_t nLine) const
{
    const NLine *pLine = GetLine(nLine);
    const NWideString *pCell = pLine != nullptr ? pLine->GetCell(0) : nullptr;
    return pCell != nullptr ? static_cast<const wchar_t *>(*pCell) : nullptr;
}

void NListViewSprite::SetItemText(int32_t nLine, int32_t nColumn, const wchar_t *pszText)
{
    NLine *pLine = GetLine(nLine);
    if (pLine == nullptr || nColumn < 0 || nColumn > kMaxColumn)
        return;
    NWideString *pCell = new NWideString(pszText);
    if (pCell == nullptr)
        return;
    const uint32_t nAt = static_cast<uint32_t>(nColumn);
    // The old string is fetched before the slot is overwritten and deleted only once the new one
    // is stored, so a failed store leaves the old text in place.
    NWideString *pOld = pLine->m_cells.GetAt(nAt);
    if (!pLine->m_cells.SetAt(nAt, pCell))
    {
        delete pCell;
        return;
    }
    delete pOld;
    RedrawLine(nLine);
}

int32_t NListViewSprite::GetSelectedCount() const
{
    int32_t n = 0;
    for (uint32_t i = 0; i < m_lines.GetSize(); ++i)
        if ((m_lines.GetAt(i)->m_dwState & stateSelected) != 0)
            ++n;
    return n;
}

// nStart itself is included, so to walk the selection pass the last result plus one. Returns -1
// when no further line is selected.
int32_t NListViewSprite::GetNextSelected(int32_t nStart) const
{
    for (int32_t i = std::max(0, nStart); HasLine(i); ++i)
        if ((m_lines.GetAt(static_cast<uint32_t>(i))->m_dwState & stateSelected) != 0)
            return i;
    return -1;
}

int32_t NListViewSprite::CompareLines(NLine *pLineA, NLine *pLineB, int32_t nColumn)
{
    return pLineA != nullptr ? pLineA->Compare(this, pLineB, nColumn) : 0;
}

// Exchange sort that swaps the line pointers, so each line keeps its own state bits and icon. A
// nonnegative nDirection puts the greater text first; a negative one reverses that.
void NListViewSprite::SortItems(int32_t nDirection, int32_t nColumn)
{
    const uint32_t n = m_lines.GetSize();
    for (uint32_t i = 0; i + 1 < n; ++i)
    {
        for (uint32_t j = i + 1; j < n; ++j)
        {
            int32_t c = CompareLines(m_lines.GetAt(i), m_lines.GetAt(j), nColumn);
            if (nDirection < 0)
                c = -c;
            // For "a" above "b", Compare gives -1, so they are swapped and "b" comes first. With a
            // negative nDirection the result turns to 1 and they stay. Equal lines are not swapped
            // here.
            if (c < 0)
                m_lines.Swap(i, j);
        }
    }
    Invalidate(nullptr);
}

void NListViewSprite::InsertImage(int32_t nIndex, NGL_IMAGE_INFO *pImage)
{
    // An index past the end leaves empty slots, which draw no icon.
    if (nIndex >= 0)
        m_images.InsertAt(static_cast<uint32_t>(nIndex), pImage);
}

int32_t NListViewSprite::DefaultHeight() const
{
    return std::max(1, m_record.m_nLineHeight);
}

// A line height below 1 means the default. The result is at least 1, so walks that add up heights
// make progress with each line.
int32_t NListViewSprite::HeightOf(const NLine *pLine) const
{
    return pLine != nullptr && pLine->m_nHeight >= 1 ? pLine->m_nHeight : DefaultHeight();
}

// Takes y relative to the top of the image and uses up line heights from the top line down. With
// heights 16 and 20, y = 18 leaves 2 after the first line and so hits the second. Returns -1 below
// the last line.
int32_t NListViewSprite::LineFromY(int32_t y) const
{
    for (int32_t i = std::max(0, m_iTopLine); HasLine(i); ++i)
    {
        const int32_t h = HeightOf(m_lines.GetAt(static_cast<uint32_t>(i)));
        if (y < h)
            return i;
        y -= h;
    }
    return -1;
}

// Gives the line's place in the image with inclusive edges. The result is empty when the line is
// scrolled above the top, starts below the image or does not exist.
NGL_RECT NListViewSprite::LineRect(int32_t nLine) const
{
    // Right is less than left here, which is the test RedrawLine uses to skip invalidating.
    const NGL_RECT empty{0, 0, -1, -1};
    if (m_pImage == nullptr || nLine < m_iTopLine || !HasLine(nLine))
        return empty;
    int32_t s = 0;
    for (int32_t i = m_iTopLine; i < nLine; ++i)
    {
        s += HeightOf(m_lines.GetAt(static_cast<uint32_t>(i)));
        if (s >= m_pImage->height)
            return empty;
    }
    return NGL_RECT{0, s, m_pImage->width - 1, s + HeightOf(m_lines.GetAt(static_cast<uint32_t>(nLine))) - 1};
}

void NListViewSprite::RedrawLine(int32_t nLine)
{
    NGL_RECT rect = LineRect(nLine);
    if (rect.left <= rect.right)
        Invalidate(&rect);
}

// Ignores a line that does not exist, so callers can pass -1 for "no hot line" without a test of
// their own.
void NListViewSprite::ChangeState(int32_t nLine, uint32_t dwSet, uint32_t dwClear)
{
    NLine *pLine = GetLine(nLine);
    if (pLine == nullptr)
        return;
    // Clearing comes first, so a bit given in both masks ends up set.
    pLine->m_dwState = (pLine->m_dwState & ~dwClear) | dwSet;
    RedrawLine(nLine);
}

void NListViewSprite::Notify(uint32_t nCode, int32_t nLine)
{
    // A line of -1 reaches the parent as 0xFFFFFFFF because of the unsigned cast.
    if (NSpriteInterface *pParent = ParentInterface())
        pParent->NotifyParent(this, nCode, static_cast<uint32_t>(nLine), 0, false);
}

// Selects one line and deselects the rest; -1 clears the whole selection. The parent hears of it
// only if some state changed, so clicking the sole selected line again sends no selection notice.
void NListViewSprite::SelectOnly(int32_t nLine)
{
    bool bChanged = false;
    for (uint32_t i = 0; i < m_lines.GetSize(); ++i)
    {
        NLine *pLine = m_lines.GetAt(i);
        const uint32_t dwState =
            static_cast<int32_t>(i) == nLine ? pLine->m_dwState | stateSelected : pLine->m_dwState & ~stateSelected;
        if (dwState != pLine->m_dwState)
        {
            pLine->m_dwState = dwState;
            bChanged = true;
        }
    }
    if (!bChanged)
        return;
    Invalidate(nullptr);
    Notify(notifySelection, nLine);
}

void NListViewSprite::SetTopLine(int32_t nTop)
{
    const int32_t nCount = static_cast<int32_t>(m_lines.GetSize());
    // The upper limit is applied first, so an empty list gives -1 and then 0. The last line may
    // become the top line.
    nTop = std::max(0, std::min(nTop, nCount - 1));
    if (nTop == m_iTopLine)
        return;
    m_iTopLine = nTop;
    Invalidate(nullptr);
}

void NListViewSprite::EnsureVisible(int32_t nLine)
{
    if (m_pImage == nullptr)
        return;
    // At least one line counts as visible, so that a list lower than one
    // line does not scroll the line it shows out of view.
    const int32_t nVisible = std::max(1, m_pImage->height / DefaultHeight());
    if (nLine < m_iTopLine)
        SetTopLine(nLine);
    else if (nLine >= m_iTopLine + nVisible)
        SetTopLine(nLine + 1 - nVisible);
}

// Gives the image the font, colour and line height of one style. It must run before any measuring
// or output, and FitCellLength and DrawCell share it so that both measure alike.
void NListViewSprite::PrepareFontImage(NRealFontImage &image, int32_t nStyle)
{
    const NGL_TEXT_STYLE &style = m_record.m_lineStyle[nStyle].m_textStyle;
    image.m_hFont = m_fonts[nStyle].GetFontHandle();
    KovaraGL::KGLFont *pFont = new KovaraGL::KGLFont;
    if (pFont != nullptr)
    {
        KSystem::KString strFace;
        KovaraGL::KGLFontStyle fontStyle{};
        fontStyle.SetLogFont(&m_fonts[nStyle].GetLogFont(), strFace);
        pFont->CreateFont(fontStyle);
    }
    image.SetFont(pFont);
    image.SetArea(NGL_RECT{0, 0, 65535, 65535});
    image.m_rgbColor = style.m_rgbText;
    image.SetLineHeight(style.m_nLineHeight);
}

// Answers how many characters of a text fit in nRoom pixels without drawing anything. A null text
// or a style outside 0 to 3 gives 0.
int32_t NListViewSprite::FitCellLength(int32_t nStyle, const wchar_t *pszText, int32_t nRoom)
{
    if (pszText == nullptr || nStyle < 0 || nStyle > 3)
        return 0;
    NRealFontImage image;
    PrepareFontImage(image, nStyle);
    return FitPrefix(image, pszText, nRoom);
}

int32_t NListViewSprite::FitPrefix(NRealFontImage &image, const wchar_t *pszText, int32_t nRoom)
{
    int32_t nLength = 0;
    // Only the text before the first newline counts, so a cell shows a single row.
    while (pszText[nLength] != 0 && pszText[nLength] != L'\n')
        ++nLength;
    const std::wstring text(pszText, static_cast<size_t>(nLength));
    if (image.MeasureText(text.c_str()) <= nRoom)
        return nLength;
    // The longest measured prefix that fits, by bisection over the
    // character count.
    auto widthOf = [&](int32_t n) { return image.MeasureText(text.substr(0, static_cast<size_t>(n)).c_str()); };
    // lo is 0 or a count that was measured to fit, so a nonempty result is no wider than nRoom.
    // With 10 characters of 7 pixels and room for 30: 4 fits (28), 6 does not (42), 5 does not
    // (35), then 4 fits next to hi = 5 and is returned.
    int32_t lo = 0;
    int32_t hi = nLength - 1;
    int32_t mid;
    for (;;)
    {
        mid = (lo + hi) / 2;
        if (widthOf(mid) > nRoom)
        {
            if (lo >= mid)
                return lo;
            hi = mid;
        }
        else
        {
            // lo moves to mid only while a count lies between mid and hi; without this test the
            // loop could repeat the same mid for ever.
            if (mid + 1 >= hi)
                return mid;
            lo = mid;
        }
    }
}

void NListViewSprite::DrawCell(NGL_DRAW_CONTEXT *pContext, int32_t nStyle, int32_t nColumn, int32_t nOffset, int32_t y,
                               const wchar_t *pszText)
{
    if (pContext == nullptr || nStyle < 0 || nStyle > 3 || nColumn < 0 ||
        static_cast<uint32_t>(nColumn) >= m_columns.GetSize() || pszText == nullptr || *pszText == 0)
        return;
    // The icon or margin takes its space from the column, so the text is cut at the column's right
    // edge and does not run into the next one.
    const int32_t nRoom = GetColumnWidth(nColumn) - nOffset;
    if (nRoom <= 0)
        return;
    NRealFontImage image;
    PrepareFontImage(image, nStyle);
    const int32_t nLength = FitPrefix(image, pszText, nRoom);
    if (nLength <= 0)
        return;
    const std::wstring text(pszText, static_cast<size_t>(nLength));
    // With columns of 100 and 80 and a scroll of 30, text in column 1 starts at 0 + 100 - 30 = 70.
    // The pen must be set before the text is output.
    image.SetPen(NGL_POINT{nOffset + GetColumnX(nColumn) - m_xScroll, y});
    image.OutputText(text.c_str());
    nglDrawStyledText(pContext->GetImageDrawContext(pContext), &image, &m_record.m_lineStyle[nStyle].m_textStyle);
}

void NListViewSprite::DrawLine(NGL_DRAW_CONTEXT *pContext, NLine *pLine, int32_t nIndex, int32_t y)
{
    if (pLine != nullptr)
        pLine->Draw(this, pContext, nIndex, y);
}

void NListViewSprite::DrawDirtyRect(const NGL_RECT &rect)
{
    NSpriteInterface::DrawDirtyRect(rect);
    if (m_pImage == nullptr)
        return;
    // Created once and reused by later paints; the destructor releases it.
    if (m_pLineContext == nullptr)
        m_pLineContext = nglCreateDrawContext();
    if (m_pLineContext == nullptr)
        return;
    const int32_t nImageHeight = m_pImage->height;
    int32_t y = 0;
    for (int32_t i = std::max(0, m_iTopLine); HasLine(i) && y < nImageHeight; ++i)
    {
        NLine *pLine = m_lines.GetAt(static_cast<uint32_t>(i));
        const int32_t h = HeightOf(pLine);
        // Each line is drawn inside its own rectangle and the dirty one.
        NGL_RECT clip{0, y, m_pImage->width - 1, y + h - 1};
        if (NSpriteIntersectRect(clip, rect) &&
            m_pLineContext->AttachTarget(m_pLineContext, m_pImage, &clip, nullptr, nullptr) == 0)
            DrawLine(m_pLineContext, pLine, i, y);
        // Counted for lines outside the dirty area too, since the position of each line below
        // depends on it.
        y += h;
    }
}

void NListViewSprite::SetFontFace(const wchar_t *pszFace)
{
    std::string face;
    if (pszFace != nullptr && *pszFace != 0)
    {
        // The length of -1 makes the count include the terminator: "Arial" in a single-byte code
        // page gives 6, and the final resize leaves 5. A result of 1 is just the terminator, so
        // the face stays empty.
        const int n = ::WideCharToMultiByte(CP_ACP, 0, pszFace, -1, nullptr, 0, nullptr, nullptr);
        if (n > 1)
        {
            face.assign(static_cast<size_t>(n), '\0');
            ::WideCharToMultiByte(CP_ACP, 0, pszFace, -1, face.data(), n, nullptr, nullptr);
            face.resize(static_cast<size_t>(n - 1));
        }
    }
    for (NFontObject &font : m_fonts)
    {
        char field[NFontObject::kFaceBytes];
        // The name is limited to the size of the font's face field, leaving room for the
        // terminator.
        NFontObject::CopyFaceName(field, face.c_str(), NFontObject::kFaceBytes - 1);
        font.SetFaceName(field);
        font.CreateFont();
    }
    Invalidate(nullptr);
}

bool NListViewSprite::IsHitPoint(int32_t x, int32_t y)
{
    const NGL_POINT p = ParentToLocal(x, y);
    return m_pImage != nullptr && p.x >= 0 && p.y >= 0 && p.x < m_pImage->width && p.y < m_pImage->height;
}

// The old mark is cleared before the new one is set, so naming the same line twice still leaves it
// hot. Passing -1 just removes the mark.
void NListViewSprite::MoveHot(int32_t nLine)
{
    ChangeState(m_iHotLine, 0, stateHot);
    ChangeState(nLine, stateHot, 0);
    m_iHotLine = nLine;
}

void NListViewSprite::OnMouseMove(uint32_t, int32_t x, int32_t y)
{
    const int32_t nLine = LineFromY(ParentToLocal(x, y).y);
    if (nLine != m_iHotLine)
        MoveHot(nLine);
}

void NListViewSprite::OnMouseLeave(uint32_t, int32_t, int32_t)
{
    // Only the mark goes; m_iHotLine is kept, so the arrow keys, Space and OnSetFocus continue
    // from that line.
    ChangeState(m_iHotLine, 0, stateHot);
}

bool NListViewSprite::OnMouseWheel(uint32_t, int32_t nDelta, int32_t, int32_t)
{
    // The low 16 bits are read as a signed distance, and 120 is one wheel notch. A delta of 240
    // moves two lines, while one smaller than 120 moves none.
    SetVScrollPos(GetVScrollPos() + static_cast<int16_t>(nDelta) / 120);
    return true;
}

bool NListViewSprite::OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y)
{
    ChangeState(m_iHotLine, 0, stateHot);
    const int32_t c = LineFromY(ParentToLocal(x, y).y);
    if (c >= 0)
    {
        // Set directly, without a redraw, because RedrawLine below covers both this and the
        // selection change.
        GetLine(c)->m_dwState |= stateHot;
        const bool bMulti = (m_record.m_dwFlags & NGL_LIST_VIEW_STYLE::flagMultiSelect) != 0;
        // Shift adds the lines from the anchor to the clicked one, in either direction, and leaves
        // other selected lines alone: anchor 5 and a click on 2 select 2 to 5. Without a valid
        // anchor the click selects a single line.
        if (bMulti && (nFlags & kKeyShift) != 0 && HasLine(m_iAnchorLine))
        {
            for (int32_t i = std::min(c, m_iAnchorLine); i <= std::max(c, m_iAnchorLine); ++i)
                ChangeState(i, stateSelected, 0);
            Notify(notifySelection, c);
        }
        else if (bMulti && (nFlags & kKeyShift) == 0 && (nFlags & kKeyControl) != 0)
        {
            // Control toggles the clicked line alone, so it can also leave nothing selected.
            GetLine(c)->m_dwState ^= stateSelected;
            Notify(notifySelection, c);
        }
        else
        {
            SelectOnly(c);
        }
        RedrawLine(c);
        Notify(notifyClick, c);
    }
    else
    {
        SelectOnly(-1);
    }
    // Every click moves the anchor, a Shift click included, so the next range starts here. A click
    // below the lines stores -1. The hot line is stored before TakeFocus because OnSetFocus marks
    // whichever line it names.
    m_iAnchorLine = c;
    m_iHotLine = c;
    TakeFocus();
    return true;
}

bool NListViewSprite::OnLButtonDblClk(uint32_t, int32_t x, int32_t y)
{
    const int32_t c = LineFromY(ParentToLocal(x, y).y);
    if (c >= 0)
        Notify(notifyDoubleClick, c);
    return true;
}

// The arrow keys move only the hot line; Space then selects it. Key messages other than key-down
// go to the base class.
bool NListViewSprite::OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    if (nMessage != kKeyDown)
        return NSpriteInterface::OnKeyMessage(hWnd, nMessage, wParam, lParam);
    const int32_t nCount = static_cast<int32_t>(m_lines.GetSize());
    if (wParam == VK_SPACE)
    {
        if (HasLine(m_iHotLine))
            SelectOnly(m_iHotLine);
    }
    else if (wParam == VK_UP || wParam == VK_DOWN)
    {
        const bool bDown = wParam == VK_DOWN;
        // With no hot line, Down starts at the first line and Up at the last: in a list of 5, Up
        // gives 4. Stepping past either end, or an empty list, fails HasLine and changes nothing.
        const int32_t nTarget = m_iHotLine < 0 ? (bDown ? 0 : nCount - 1) : m_iHotLine + (bDown ? 1 : -1);
        if (HasLine(nTarget))
        {
            MoveHot(nTarget);
            EnsureVisible(nTarget);
        }
    }
    // Every key-down counts as handled, even for keys the list does not use.
    return true;
}

NSLResult NListViewSprite::LoadStyle(NDescription *pDescription)
{
    return NSpriteInterface::LoadStyle(pDescription);
}

void NListViewSprite::OnSetFocus()
{
    ChangeState(m_iHotLine, stateHot, 0);
}

void NListViewSprite::OnKillFocus()
{
    ChangeState(m_iHotLine, 0, stateHot);
}

int32_t NListViewSprite::GetVScrollPos()
{
    return m_iTopLine;
}

void NListViewSprite::SetVScrollPos(int32_t nPos)
{
    SetTopLine(nPos);
}

// This is the line count, while SetTopLine stops at the count less one.
int32_t NListViewSprite::GetVScrollRange()
{
    return static_cast<int32_t>(m_lines.GetSize());
}

// Does nothing, because the range follows from the number of lines.
void NListViewSprite::SetVScrollRange(int32_t) {}

int32_t NListViewSprite::GetHScrollPos()
{
    return m_xScroll;
}

int32_t NListViewSprite::GetHScrollRange()
{
    if (m_pImage == nullptr)
        return 0;
    // Summed in 64 bits so that large column widths cannot overflow. Widths of 300 and 200 in a
    // 400-pixel image give a range of 100; columns narrower than the image give 0.
    int64_t nTotal = 0;
    for (uint32_t i = 0; i < m_columns.GetSize(); ++i)
        nTotal += m_columns.GetAt(i);
    return static_cast<int32_t>(std::clamp<int64_t>(nTotal - m_pImage->width, 0, INT32_MAX));
}

void NListViewSprite::SetHScrollPos(int32_t nPos)
{
    // Limited by the present column widths, so set the columns before scrolling to a position that
    // depends on them.
    nPos = std::max(0, std::min(nPos, GetHScrollRange()));
    if (nPos == m_xScroll)
        return;
    m_xScroll = nPos;
    Invalidate(nullptr);
}

// Does nothing, because the range follows from the column widths and the image width.
void NListViewSprite::SetHScrollRange(int32_t) {}
