// NTextEditSprite, the text box of the previous generation's user interface:
// a single- or multi-line edit drawn with a glyph cache of its own into its
// text area sprite, with word wrap and line-start prohibition, tab stops, a
// blinking caret, a selection, undo and redo, the clipboard, text search,
// limits in characters or bytes, denied character kinds, auto and block
// indent, the input method editor and a context menu.  Views attached to a
// master edit show the master's text and share its selection and undo
// history; every operation of a view acts on its master, which repaints all
// its views.
//
// ntext_edit_sprite.cpp holds the text model, creation, options, layout and
// drawing; ntext_edit_input.cpp the editing operations and the handling of
// keys, characters, IME messages, menu commands and the mouse.
#pragma once

#include "base/ngen_string.h"
#include "base/nptr_array.h"
#include "base/nsl_win32.h"
#include "base/ntag_sort_array.h"
#include "legacy/sprite/nimage_sprite.h"
#include "legacy/sprite/nshape_sprite.h"
#include "legacy/sprite/nsprite_interface.h"
#include "legacy/ui/nreal_font_image.h"

#include <cstdint>

class NStreamWideString;
struct NGL_IMAGE_DRAW_CONTEXT;

// The creation record (filled from an "edit_text" style).  The three frame
// pieces are not owned; all three or none.
struct NGL_TEXT_EDIT_STYLE
{
    int32_t m_nType; // 0 single-line, 1 multi-line
    int32_t m_nWidth;
    int32_t m_nHeight;
    NGL_IMAGE_INFO *m_pFrameLeft;
    NGL_IMAGE_INFO *m_pFrameRight;
    NGL_IMAGE_INFO *m_pFrameMiddle;
    int32_t m_nTextTop; // inclusive rows of the text area
    int32_t m_nTextBottom;
    int32_t m_nCaretWidth;  // 0: the width of the character under the caret
    int32_t m_nCaretHeight; // 0: the line height
    int32_t m_nBlinkInterval;
    LOGFONTA m_font;
    uint32_t m_rgbText;
    uint32_t m_rgbSelText;
    uint32_t m_rgbCaret; // also the selection's background
    uint8_t m_bImeFont;
    LOGFONTA m_imeFont;
};

class NSL_EXPORT NTextEditSprite : public NSpriteInterface
{
    NSL_DECLARE_RUNTIME_CLASS(NTextEditSprite)

public:
    // The rendered glyph of one character code, shared by all its
    // occurrences through the glyph cache.
    class NSL_EXPORT NCharacterBuffer : public NImageSprite
    {
    public:
        explicit NCharacterBuffer(uint16_t wCode) : m_nAdvance(0), m_wCode(wCode), m_bRendered(0) {}
        int32_t m_nAdvance;
        uint16_t m_wCode;
        uint8_t m_bRendered;
    };

    // One character of a line; a tab's advance is rewritten by the layout.
    class NCharacter : public NSLObject
    {
    public:
        NCharacter(NCharacterBuffer *pBuffer, int32_t nAdvance) : m_pBuffer(pBuffer), m_nAdvance(nAdvance) {}
        NCharacterBuffer *m_pBuffer; // not owned
        int32_t m_nAdvance;
    };

    // One display line; a hard break is the line feed that ends its text.
    class NLineInf
    {
    public:
        NLineInf() : m_nStart(0), m_nWidth(0) {}
        bool EndsWithLineFeed() const
        {
            return m_wstrText.GetLength() > 0 && m_wstrText.GetAt(m_wstrText.GetLength() - 1) == L'\n';
        }
        NWideString m_wstrText;
        NObjArray<NCharacter> m_chars;
        int32_t m_nStart;
        int32_t m_nWidth;
    };

    // One undo or redo step: the range its text occupies after the edit
    // and the text the edit removed.
    class NUndoInf
    {
    public:
        NUndoInf() : m_nStart(0), m_nEnd(0) {}
        int32_t m_nStart;
        int32_t m_nEnd;
        NWideString m_wstrRemoved;
    };

    enum : int32_t
    {
        typeSingleLine = 0,
        typeMultiLine = 1,
        // A text area image larger than this on a side is refused.
        kMaxImageSide = 16384,
    };
    enum : uint32_t
    {
        flagAcceptReturn = 0x01,
        flagAcceptTab = 0x02,
        flagAutoIndent = 0x04,
        flagLineTabIndent = 0x08,
        flagReadOnly = 0x10,
        flagDenyAlphabet = 0x1000,
        flagDenyNumber = 0x2000,
        flagDenySingleByte = 0x4000,
        flagDenyDoubleByte = 0x8000,
    };
    enum : uint32_t
    {
        notifyChanged = 0,
        notifyKillFocus = 1,
    };
    enum : uint32_t
    {
        cmdClear = 57632,
        cmdCopy = 57634,
        cmdCut = 57635,
        cmdPaste = 57637,
        cmdSelectAll = 57642,
        cmdUndo = 57643,
        cmdRedo = 57644,
    };

    NTextEditSprite();
    virtual ~NTextEditSprite();

    // NSpriteInterface (ntext_edit_input.cpp).
    NWideString GetText() override;
    void SetText(const wchar_t *pszText) override;
    void SetFontFace(const wchar_t *pszFace) override;
    bool IsHitPoint(int32_t x, int32_t y) override;
    void OnMouseMove(uint32_t nFlags, int32_t x, int32_t y) override;
    void OnMouseLeave(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnSetCursor(int32_t x, int32_t y) override;
    bool OnMouseWheel(uint32_t nKeys, int32_t nDelta, int32_t x, int32_t y) override;
    bool OnLButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnLButtonUp(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnLButtonDblClk(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnRButtonDown(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnRButtonUp(uint32_t nFlags, int32_t x, int32_t y) override;
    bool OnTimerEvent(uint32_t nTimerId) override;
    bool OnKeyMessage(HWND__ *hWnd, uint32_t nMessage, uintptr_t wParam, intptr_t lParam) override;
    NSLResult LoadStyle(NDescription *pDescription) override;
    void OnSetFocus() override;
    void OnKillFocus() override;
    void SetBasicFlags(uint32_t dwFlags) override;

    // Word bounds and classes; start and end are the word's first index and
    // the index after it.
    virtual int32_t GetWordBounds(int32_t nLine, int32_t nIndex, int32_t &nStart, int32_t &nEnd);
    virtual int32_t CharClass(uint32_t c);
    virtual void Redraw(bool flagAlsoViews);
    virtual void DrawLine(int32_t nLine, bool flagAlsoViews);
    virtual int32_t DrawChar(NGL_IMAGE_DRAW_CONTEXT *pContext, int32_t nLine, int32_t nIndex, int32_t x, int32_t y,
                             bool flagSelected);
    virtual NWideString GetTextCRLF();
    virtual void SetAllText(const wchar_t *pszText);
    virtual void GetSelection(int32_t &nAnchor, int32_t &nCaret);
    virtual void SetSelection(int32_t nAnchor, int32_t nCaret);
    virtual NWideString GetSelectedText();
    virtual NWideString GetTextRange(int32_t a, int32_t b);
    virtual bool CanCopy();
    virtual bool CanCut();
    virtual bool CanPaste();
    virtual void Clear();
    virtual void DeleteSelection(NUndoInf *pStep);
    virtual void Cut();
    virtual void CutTo(NUndoInf *pStep);
    virtual void Copy();
    virtual void CopyToClipboard();
    virtual void Paste();
    virtual int32_t PasteTo(NUndoInf *pStep);
    virtual void ReplaceSelection(const wchar_t *pszText);
    virtual int32_t InsertText(const wchar_t *pszText, NUndoInf *pStep);
    virtual bool CanUndo();
    virtual void Undo();
    virtual bool CanRedo();
    virtual void Redo();
    virtual NCharacterBuffer *NewCharacterBuffer(uint16_t wCode);
    virtual void RenderCharacterBuffer(NCharacterBuffer *pBuffer);
    virtual void Reflow(int32_t nFromLine, bool flagRedraw);
    virtual void OnLineReflowed(int32_t nLine);
    virtual void OnScrolled();
    virtual void OnTextChanged();

    // 0, or 1 when the frame or the text area cannot be made.
    NSLResult Create(const NGL_TEXT_EDIT_STYLE &record);
    void SetStyle(const NGL_TEXT_EDIT_STYLE &record);
    void SetEditFlags(uint32_t dwFlags);
    uint32_t GetEditFlags() const { return m_dwFlags; }
    void SetLimit(int32_t nLimit) { m_nLimit = nLimit; }
    int32_t GetLimit() const { return m_nLimit; }
    // A negative width counts as 0.
    void SetTabWidth(int32_t nWidth);
    int32_t GetTabWidth() const { return m_nTabWidth; }
    void SetLeftSpace(int32_t nSpace);
    int32_t GetLeftSpace() const { return m_nLeftSpace; }
    void SetWordWrap(int32_t nWrap);
    int32_t GetWordWrap() const { return m_nWordWrap; }
    void SetCaretEnabled(bool flagOn);
    void SetCursorName(const wchar_t *pszName) { m_wstrCursor = pszName; }
    void SetNoBreakChars(const wchar_t *pszText);
    const NWideString &GetNoBreakChars() const { return m_wstrNoBreak; }
    bool IsNoBreakChar(uint32_t c) const;
    int32_t GetLineHeight() const { return m_nLineHeight; }
    int32_t GetTextWidth();
    void SetPageLines(int32_t n) { m_nPageLines = n; }
    void SetUndoLimit(int32_t n) { m_nUndoLimit = n; }
    int32_t GetUndoCount() { return static_cast<int32_t>(Master()->m_undo.GetSize()); }
    int32_t GetRedoCount() { return static_cast<int32_t>(Master()->m_redo.GetSize()); }

    // Positions and lines (of the master's text).
    int32_t LineOfPosition(int32_t nPos);
    int32_t LineStart(int32_t nLine);
    int32_t LineLength(int32_t nLine);
    int32_t LineCount();
    int32_t TextLength();
    NLineInf *GetLine(int32_t nLine);
    NWideString GetLineText(int32_t nLine);
    int32_t XOfPosition(int32_t nPos);
    int32_t GetMaxWidth() { return Master()->m_nMaxWidth; }

    void GetScroll(int32_t &x, int32_t &nTopLine) const
    {
        x = m_xScroll;
        nTopLine = m_iTopLine;
    }
    void Scroll(int32_t x, int32_t nTopLine);
    void AttachView(NTextEditSprite *pView);
    void DetachView(NTextEditSprite *pView);
    NTextEditSprite *GetMaster() const { return m_pMaster; }

    // The start of the match or -1; matchEnd receives its end when given.
    // A matcher stream, when given, is the scanner the paragraphs are
    // searched in (its separator and symbol sets apply).
    int32_t FindText(const wchar_t *pszPattern, int32_t nFrom, int32_t nDirection, int32_t *pnMatchEnd,
                     NStreamWideString *pMatcher);

    // The position under a point of the edit's own coordinates.
    int32_t PositionFromPoint(int32_t x, int32_t y);
    // Where the composition window goes (client coordinates) and the
    // composition font scaled to the window's view; false when no window
    // interface maps the point.
    bool GetCompositionPlacement(NGL_POINT &point, LOGFONTA &font);

    NImageSprite &GetTextArea() { return m_textArea; }
    NImageSprite &GetFrame() { return m_frame; }
    NRectangleSprite &GetCaret() { return m_caret; }
    const NGL_RECT &GetCaretRect() const { return m_rcCaret; }
    int32_t GetMouseMode() const { return m_nMouseMode; }
    bool IsComposing() const { return m_bComposing != 0; }
    bool IsFocused() const { return m_bFocused != 0; }
    bool IsCaretShown() const { return m_bCaretShown != 0; }
    uint32_t GetGlyphCacheSize() const { return m_glyphs.GetSize(); }
    const LOGFONTA &GetImeFont() const { return m_imeFont; }

protected:
    friend struct NTextEditSpriteInput;

    NTextEditSprite *Master() { return m_pMaster != nullptr ? m_pMaster : this; }
    // Whether a character enters the text model here.
    bool Accepts(wchar_t c) const;
    NCharacterBuffer *BufferOf(uint16_t wCode);
    // Appends a piece as a new last line (accepted characters only).
    void AppendLine(const wchar_t *pszText, int32_t nLength);
    void EmptyText();
    // The advance of a character placed at x (the tab stop rule).
    int32_t AdvanceAt(const NCharacter *pChar, int32_t x) const;
    int32_t WrapWidth() const;
    // Moves the characters of a line from index on to the start of another.
    void MoveTail(NLineInf *pFrom, int32_t nIndex, NLineInf *pTo);
    void MoveHeadTo(NLineInf *pFrom, int32_t nCount, NLineInf *pTo);
    // Deletes the characters from s up to e of a line.
    void DeleteChars(NLineInf *pLine, int32_t s, int32_t e);
    void RenumberLines(int32_t nFrom);
    void UpdateSelection(int32_t nAnchor, int32_t nCaret);
    void PlaceCaret(bool flagScrolled, int32_t nOldLow, int32_t nOldHigh);
    void ShowCaret(bool flagShow);
    void NotifyChange(uint32_t nCode);
    void PushUndo(NUndoInf *pStep);
    NGL_IMAGE_DRAW_CONTEXT *DrawContext();
    void DrawLines(int32_t nFirst, int32_t nLast);
    NSLResult BuildFrame(const NGL_TEXT_EDIT_STYLE &record);
    void TakeFonts(const NGL_TEXT_EDIT_STYLE &record);
    // A KGLFont of the text font for the font image.
    void GiveTextFont();
    // Undo (or redo): the last step of one list is applied and its inverse
    // goes to the other.
    void TakeStep(NObjArray<NUndoInf> &from, NObjArray<NUndoInf> &to);
    // The text area's rectangle in the edit's coordinates.
    NGL_RECT TextAreaRect();
    int32_t TextAreaWidth();
    int32_t TextAreaHeight();
    int32_t PositionInLine(int32_t nLine, int32_t x);
    void MoveCaretTo(int32_t nPos, bool flagExtend);
    void BlockIndent(bool flagShift);
    void BlinkCaret();
    void PlaceComposition();
    void ShowContextMenu();
    void InsertCharacterCode(uint32_t nCode, bool flagDoubleByte);
    uint32_t Now() const;
    void LoadImeLibrary();
    // The room an insertion has under the limit, in characters (-1: none).
    int32_t InsertRoom(const wchar_t *pszText);

    int32_t m_nType;
    uint32_t m_dwFlags;
    int32_t m_nLimit;
    NTextEditSprite *m_pMaster;
    NPtrObjArray<NTextEditSprite> m_views;
    NImageSprite m_frame;
    NImageSprite m_textArea;
    NRectangleSprite m_caret;
    NGL_RECT m_rcCaret;
    NObjArray<NLineInf> m_lines;
    NWideString m_wstrCache;
    NGL_IMAGE_DRAW_CONTEXT *m_pDrawContext;
    NRealFontImage m_fontImage;
    NTagSortArray<uint16_t, NCharacterBuffer> m_glyphs;
    HFONT m_hFont;
    LOGFONTA m_font;
    LOGFONTA m_imeFont;
    uint32_t m_rgbText;
    uint32_t m_rgbSelText;
    uint32_t m_rgbCaret;
    int32_t m_nCaretWidth;
    int32_t m_nCaretHeight;
    int32_t m_nBlinkInterval;
    int32_t m_nLineHeight;
    int32_t m_nTabWidth;
    int32_t m_nLeftSpace;
    int32_t m_nWordWrap;
    int32_t m_nPageLines;
    int32_t m_nUndoLimit;
    int32_t m_nMaxWidth;
    int32_t m_xScroll;
    int32_t m_iTopLine;
    int32_t m_iAnchor;
    int32_t m_iCaret;
    NObjArray<NUndoInf> m_undo;
    NObjArray<NUndoInf> m_redo;
    NWideString m_wstrNoBreak;
    NWideString m_wstrCursor;
    HMODULE m_hIme;
    void *m_pfnGetCompositionString;
    HMENU m_hMenu;
    int32_t m_nMouseMode;
    uint32_t m_dwLastMouseTick;
    uint8_t m_bFocused;
    uint8_t m_bCaretEnabled;
    uint8_t m_bComposing;
    uint8_t m_bCaretShown;
    uint8_t m_cLeadByte;
    uint8_t m_bImeLoaded;
    uint32_t m_dwBlinkStart;
};
