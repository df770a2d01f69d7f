// NListViewSprite, the multi-column list of the previous generation's user
// interface: lines of text cells in columns, each line drawn in one of four
// line styles chosen by its state (normal, hot, selected, selected and hot)
// with an optional icon before its first cell; single or multiple
// selection with Shift and Ctrl, keyboard movement of the hot line, a
// vertical scroll by whole lines and a horizontal scroll by pixels, sorting
// by a column, and notifications to the parent (code 0 selection changed,
// 2 line clicked, 3 line double-clicked, the line index as the second
// parameter).
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nfont_object.h"
#include "legacy/ui/nstatic_text_sprite.h"

#include <cstdint>

struct NGL_DRAW_CONTEXT;
class NRealFontImage;

// One line style: the text style of its cells and the line's background.
struct NGL_LIST_LINE_STYLE
{
    NGL_TEXT_STYLE m_textStyle;
    uint32_t m_rgbBack;
};

// The creation record (filled from a "list_view" style).
struct NGL_LIST_VIEW_STYLE
{
    enum : uint32_t
    {
        flagMultiSelect = 0x1,
    };
    uint32_t m_dwFlags;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nLineHeight; // the default line height
    NGL_LIST_LINE_STYLE m_lineStyle[4];
};

class NSL_EXPORT NListViewSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NListViewSprite)

public:
    enum : uint32_t
    {
        stateHot = 0x1,
        stateSelected = 0x2,
    };
    enum : uint32_t
    {
        notifySelection = 0,
        notifyClick = 2,
        notifyDoubleClick = 3,
    };
    enum : int32_t
    {
        // Column indices taken by SetColumnWidth, InsertItem and
        // SetItemText: 0 to kMaxColumn.
        kMaxColumn = 1023,
    };

    // One line of the list: its icon index, state bits (also the index of
    // the line style it is drawn in), height and owned cell texts.
    class NSL_EXPORT NLine : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(NLine)

    public:
        NLine();
        virtual ~NLine();
        NLine(const NLine &) = delete;
        NLine &operator=(const NLine &) = delete;

        // Orders two lines by one column: a missing cell is less than a
        // present one, cells compare by UTF-16 code units.
        virtual int32_t Compare(NListViewSprite *pList, NLine *pOther, int32_t nColumn);
        virtual void Draw(NListViewSprite *pList, NGL_DRAW_CONTEXT *pContext, int32_t nIndex, int32_t y);

        // The cell text, or null when the line has no such cell.
        const NWideString *GetCell(int32_t nColumn) const;

        int32_t m_iImage;
        uint32_t m_dwState;
        int32_t m_nHeight;
        NObjArray<NWideString> m_cells;
    };

    NListViewSprite();
    virtual ~NListViewSprite();

    // 0, or 1 when the sprite image cannot be made.
    NSLResult Create(const NGL_LIST_VIEW_STYLE &record);
    // A column index outside 0 to kMaxColumn is refused.
    void SetColumnWidth(int32_t nColumn, int32_t nWidth);
    int32_t GetColumnX(int32_t nColumn) const;
    // The line index used: a line index past the last line appends a new
    // line; -1 for a negative line or a column outside 0 to kMaxColumn.
    int32_t InsertItem(const wchar_t *pszText, int32_t nLine, int32_t nColumn, int32_t nImage);
    // Takes ownership of the line; the index used (past the last line: the
    // line count), or -1 (the line is then deleted).
    int32_t InsertLine(int32_t nIndex, NLine *pLine);
    const wchar_t *GetItemText(int32_t nLine) const;
    void SetItemText(int32_t nLine, int32_t nColumn, const wchar_t *pszText);
    int32_t GetSelectedCount() const;
    int32_t GetNextSelected(int32_t nStart) const;
    // A non-negative direction orders from the greatest cell text to the
    // least, a negative one from the least to the greatest.
    void SortItems(int32_t nDirection, int32_t nColumn);
    void InsertImage(int32_t nIndex, NGL_IMAGE_INFO *pImage);
    // Empties the icon list; the images stay the caller's.
    void ClearImages() { m_images.RemoveAll(); }
    int32_t LineFromY(int32_t y) const;
    NGL_RECT LineRect(int32_t nLine) const;
    void SelectOnly(int32_t nLine);
    void EnsureVisible(int32_t nLine);

    // The number of characters of a cell text that DrawCell draws in a
    // room of nRoom pixels: the text before its first line feed, cut to the
    // longest prefix that fits.
    int32_t FitCellLength(int32_t nStyle, const wchar_t *pszText, int32_t nRoom);
    void DrawCell(NGL_DRAW_CONTEXT *pContext, int32_t nStyle, int32_t nColumn, int32_t nOffset, int32_t y,
                  const wchar_t *pszText);

    // NSpriteServer and NSpriteInterface.
    void DrawDirtyRect(const NGL_RECT &rect) override;
    void SetFontFace(const wchar_t *pszFace) override;
    bool IsHitPoint(int32_t x, int32_t y) override;
    void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y) override;
    void OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnMouseWheel(uint32_t nKeys, int32_t nDelta, int32_t x, int32_t y) override;
    bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnLButtonDblClk(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
    NSLResult LoadStyle(NDescription *pDescription) override;
    void OnSetFocus() override;
    void OnKillFocus() override;
    int32_t GetVScrollPos() override;
    void SetVScrollPos(int32_t nPos) override;
    int32_t GetVScrollRange() override;
    void SetVScrollRange(int32_t nRange) override;
    int32_t GetHScrollPos() override;
    void SetHScrollPos(int32_t nPos) override;
    int32_t GetHScrollRange() override;
    void SetHScrollRange(int32_t nRange) override;

    virtual void DrawLine(NGL_DRAW_CONTEXT *pContext, NLine *pLine, int32_t nIndex, int32_t y);
    virtual int32_t CompareLines(NLine *pLineA, NLine *pLineB, int32_t nColumn);

    uint32_t GetLineCount() const { return m_lines.GetSize(); }
    NLine *GetLine(int32_t nLine) const;
    uint32_t GetColumnCount() const { return m_columns.GetSize(); }
    int32_t GetColumnWidth(int32_t nColumn) const;
    uint32_t GetImageCount() const { return m_images.GetSize(); }
    NGL_IMAGE_INFO *GetImage(int32_t nIndex) const;
    const NGL_LIST_VIEW_STYLE &GetRecord() const { return m_record; }
    const NFontObject &GetFont(int32_t nStyle) const { return m_fonts[nStyle & 3]; }
    int32_t GetHotLine() const { return m_iHotLine; }
    int32_t GetAnchorLine() const { return m_iAnchorLine; }
    // A line's height as drawn: its own, else the default, at least 1.
    int32_t HeightOf(const NLine *pLine) const;

protected:
    int32_t DefaultHeight() const;
    bool HasLine(int32_t nLine) const { return nLine >= 0 && static_cast<uint32_t>(nLine) < m_lines.GetSize(); }
    // Sets or clears state bits of a line and redraws its rectangle.
    void ChangeState(int32_t nLine, uint32_t dwSet, uint32_t dwClear);
    void RedrawLine(int32_t nLine);
    void Notify(uint32_t nCode, int32_t nLine);
    // Moves the hot line (bit 0 and both rectangles) to another line.
    void MoveHot(int32_t nLine);
    void SetTopLine(int32_t nTop);
    // A font image with the style's GDI font and a font made from its
    // description, laid out in the whole (0, 0, 65535, 65535) area.
    void PrepareFontImage(NRealFontImage &image, int32_t nStyle);
    static int32_t FitPrefix(NRealFontImage &image, const wchar_t *pszText, int32_t nRoom);

    NObjArray<NLine> m_lines;
    NNumArray<int32_t> m_columns;
    NPtrObjArray<NGL_IMAGE_INFO> m_images;
    NGL_LIST_VIEW_STYLE m_record;
    NFontObject m_fonts[4];
    int32_t m_xScroll;
    int32_t m_iTopLine;
    int32_t m_iHotLine;
    int32_t m_iAnchorLine;
    // The lines' own context (the server keeps one for its rendering).
    NGL_DRAW_CONTEXT *m_pLineContext;
};
