// KovaraGL::KGLSpriteEdit: the text-entry sprite of the widget set, for
// single-line fields and multi-line editors alike.  It holds a UTF-16 text
// with its line table, a caret and a selection, undo and redo with merged
// typing, bookmarks that follow edits, an input filter, search and a saved
// form (kglx_sprite_edit.cpp); its edit style and the two description
// readers (kglx_sprite_edit_style.cpp); and the layout of its visible rows
// into cached row images, scrolling by visual lines, the mapping between
// characters and points, the blinking caret and painting
// (kglx_sprite_edit_layout.cpp); the keyboard map, characters, input-method
// results, mouse selection and the wheel (kglx_sprite_edit_input.cpp); and
// the right-button edit menu with the platform text prompt
// (win32/kovaraglx/sprite/kglx_sprite_edit_menu.cpp).
//
// The view is the sprite's image area (its buffer): W x H.  Only the rows
// that are visible are laid out; a clean row is reused as an image until
// the text it shows changes.
//
// Every public operation holds the sprite lock; the lock is re-entrant, so
// the operations call each other freely.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstdint>

namespace KovaraGL {

class KGLSpriteEdit;
class KGLFont;

// The one listener of an edit; every notification is empty here.
class NSL_EXPORT KGLSpriteEditListener : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteEditListener)

public:
    KGLSpriteEditListener() {}
    virtual ~KGLSpriteEditListener();

    virtual void OnTextChanged(KGLSpriteEdit *pEdit);
    virtual void OnSelectionChanged(KGLSpriteEdit *pEdit);
    virtual void OnScrolled(KGLSpriteEdit *pEdit);
    // May change the text in place before the edit's own filter runs.
    virtual void OnFilterInput(KGLSpriteEdit *pEdit, KSystem::KString &strText);
};

class NSL_EXPORT KGLSpriteEdit : public KGLSprite
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteEdit)

public:
    // Edit flags of the style.
    enum : uint32_t
    {
        styleMultiLine = 0x1,
        styleLineWrap = 0x2,
        styleAcceptReturn = 0x10,
        styleAcceptTab = 0x20,
        styleAutoIndent = 0x40,
        styleMultiLineTab = 0x80,
        styleReadOnly = 0x100,
        styleDenyAlphabet = 0x1000,
        styleDenyNumber = 0x2000,
        styleDeny8bitChar = 0x4000,
        styleDenyMbChar = 0x8000,
        styleNumber = 0x10000,
        stylePassword = 0x20000,
        styleUnderbarCaret = 0x100000,
        styleImeFont = 0x10000000,
    };
    // The system text-beam cursor's resource number, the answer of
    // OnSetCursor.
    enum : int32_t
    {
        cursorIBeam = 32513,
    };
    // The number of records of the edit menu and the size of one.
    enum : uint32_t
    {
        editMenuItemCount = 8,
        editMenuRecordSize = 32,
    };
    // The platform text prompt: asks for a text (in and out) with the title
    // and the mode (1 several lines, 2 digits, 4 password); 0 when the user
    // accepted.
    typedef int (*PromptFunction)(KSystem::KString &strText, const wchar_t *pwszTitle, uint32_t nMode);
    // Find flags.
    enum : uint32_t
    {
        findBackward = 1,
        findNoCase = 2,
        findWholeWord = 4,
    };

    // The appearance and behaviour settings: a text style followed by the
    // edit's own fields.  216 bytes; its stream form is the same 216 bytes
    // with the three pointer words written as 0.
    struct NSL_EXPORT EditStyle
    {
        KGLTextStyle text;
        uint32_t nFlags;
        int32_t widthCaret;
        uint32_t msecCaretInterval;
        uint32_t rgbaCaret;
        uint32_t rgbaSelBack;
        KGLTextDecoration selDecoration;
        KGLFontStyle imeFont;

        // The defaults: "Default" at 16, white text, flags 0x33, a caret 2
        // wide blinking once a second, white caret and selection back,
        // black selected text, the IME font "Default" at 16.
        EditStyle();

        int Write(KSystem::KOutputStream &stream) const;
        // Leaves the three pointers null; a short read leaves the record
        // unchanged (1).
        int Read(KSystem::KInputStream &stream);
    };

    // A position kept in step with the edits; subclasses add their data.
    class NSL_EXPORT Bookmark : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Bookmark)

    public:
        explicit Bookmark(uint32_t nPosition = 0) : m_nPosition(nPosition) {}
        virtual ~Bookmark();
        uint32_t m_nPosition;
    };

    class NSL_EXPORT UndoObject : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(UndoObject)

    public:
        UndoObject() {}
        virtual ~UndoObject();
        // Applies the object and returns the one that reverts it (owned by
        // the caller; null when nothing can revert it).
        virtual UndoObject *Undo(KGLSpriteEdit *pEdit) = 0;
        virtual UndoObject *Redo(KGLSpriteEdit *pEdit);
    };

    // Replace [start, end) by the text.
    class NSL_EXPORT UndoRecord : public UndoObject
    {
        NSL_DECLARE_RUNTIME_CLASS(UndoRecord)

    public:
        UndoRecord() : m_nStart(0), m_nEnd(0) {}
        virtual ~UndoRecord();
        UndoObject *Undo(KGLSpriteEdit *pEdit) override;

        uint32_t m_nStart;
        uint32_t m_nEnd;
        KSystem::KString m_strText;
    };

    // A laid-out row: the image of the visible part of one logical line
    // (kglx_sprite_edit_layout.cpp).
    struct CharRect
    {
        int32_t x;
        int32_t y;
        int32_t w;
        int32_t h;
    };
    class NSL_EXPORT Row : public KGLImage
    {
    public:
        Row();
        // Shares the source's pixels.
        Row(const Row &row);
        Row &operator=(const Row &) = delete;
        virtual ~Row();

        uint32_t GetCount() const { return m_rects.GetLength(); }
        // x + w of the last character, 0 without characters.
        int32_t GetRightEdge() const;
        // A character's rectangle relative to the row image's origin.
        CharRect GetImageCharRect(uint32_t index) const;

        uint32_t m_rgbaBack;
        int32_t m_x;
        int32_t m_y;
        int32_t m_xOrigin;
        int32_t m_yOrigin;
        int32_t m_widthLimit;
        int32_t m_height;
        uint32_t m_bTruncated;
        uint32_t m_nStart;
        uint32_t m_nSelStart;
        uint32_t m_nSelEnd;
        KSystem::KArray<CharRect> m_rects;
        KSystem::KArray<uint32_t> m_backs;
        bool m_bDirty;
        // Whether the image was made (a row without glyph pictures has
        // none).
        bool m_bHasImage;
    };

    KGLSpriteEdit();
    KGLSpriteEdit(const KGLSpriteEdit &edit);
    KGLSpriteEdit &operator=(const KGLSpriteEdit &) = delete;
    virtual ~KGLSpriteEdit();

    // Overridden sprite operations -------------------------------------------
    KGLObject *Duplicate() override;
    int SaveObject(KSystem::KFileInterface *pStream) override;
    int LoadObject(KSystem::KFileInterface *pStream) override;
    KSystem::KString GetText() override;
    void SetText(const wchar_t *pwszText) override;
    void SetTextFont(const wchar_t *pwszFace, int32_t nSize) override;
    int ReadXMLTag(KSystem::KXMLDocument *pElement, int nOption) override;
    void UpdateFrame(uint32_t nElapsed) override;
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    bool IsHitPoint(double x, double y) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    int32_t OnSetCursor(double x, double y, uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnLButtonDblClk(double x, double y, uint64_t nFlags) override;
    bool OnRButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnRButtonUp(double x, double y, uint64_t nFlags) override;
    bool OnKeyDown(uint64_t nKey, uint64_t nFlags) override;
    // Hands the key-up to the key listener and the focused child as a
    // key-down call (without the base's focus moves).
    bool OnKeyUp(uint64_t nKey, uint64_t nFlags) override;
    bool OnChar(uint32_t nCode) override;
    bool OnStartComposition(KGLCompositionRequest *pRequest) override;
    bool OnEndComposition() override;
    bool OnCompositionString(const KGLCompositionString *pComposition) override;
    // A window menu command reaches the focused sprite here: the edit
    // commands first, then the base.
    bool PassCommandToFocus(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode) override;

    // The edit's own virtual operations ---------------------------------------
    virtual uint32_t GetCaretPosition();
    virtual void GetSelection(uint32_t *pStart, uint32_t *pEnd);
    virtual void SetSelection(int64_t nAnchor, int64_t nCaret);
    virtual void GetSelectedText(KSystem::KString &strText);
    virtual void GetTextRange(KSystem::KString &strText, uint32_t nStart, uint32_t nEnd);
    virtual bool CanCopy();
    virtual bool CanCut();
    virtual bool CanPaste();
    virtual void Clear();
    virtual void ClearInto(UndoRecord *pRecord);
    virtual void Cut();
    virtual void CutInto(UndoRecord *pRecord);
    virtual void Copy();
    virtual void CopyToClipboard();
    virtual void Paste();
    virtual void PasteInto(UndoRecord *pRecord);
    virtual void ReplaceSelection(const wchar_t *pwszText);
    virtual void ReplaceSelectionInto(const wchar_t *pwszText, UndoRecord *pRecord);
    virtual bool CanUndo();
    virtual void Undo();
    virtual bool CanRedo();
    virtual void Redo();
    virtual bool FindNext(const wchar_t *pwszText, uint32_t nFlags);
    virtual bool Find(uint32_t nIndex, const wchar_t *pwszText, uint32_t nFlags);
    virtual void OnPrepareRow(const KSystem::KString &strRow, uint32_t nRowStart);
    virtual void GetRowBackColor(uint32_t *pArgb, Row *pRow, uint32_t nRowStart, uint32_t nLine);
    virtual void GetRunDecoration(KGLTextDecoration *pDecoration, uint32_t *pBackColor, uint32_t *pRunEnd,
                                  const KSystem::KString &strRow, uint32_t nRowStart);
    virtual void OnMeasureRow(KGLSize *pSize, KGLPoint *pOrigin, Row *pRow, const KSystem::KString &strRow);
    virtual void OnRenderRow(Row *pRow, const KSystem::KString &strRow);
    virtual int GetCharClass(uint32_t ch);
    virtual bool IsLineStartProhibited(uint32_t ch);
    virtual void FilterInput(KSystem::KString &strText);
    // Runs one "ID_EDIT_..." command; false for other names and for none.
    virtual bool OnMenuCommand(const wchar_t *pwszCommand);

    // Style, name and listener ----------------------------------------------
    void SetEditStyle(const EditStyle &style);
    const EditStyle &GetEditStyle() const { return m_style; }
    void SetItemName(const wchar_t *pwszName);
    const KSystem::KString &GetItemName() const { return m_strItemName; }
    void SetEditListener(KGLSpriteEditListener *pListener);
    KGLSpriteEditListener *GetEditListener();

    // Text and lines ------------------------------------------------------------
    uint32_t GetLineCount();
    uint32_t GetLineStart(uint32_t nLine);
    uint32_t GetLineLength(uint32_t nLine);
    uint32_t GetLineFromIndex(uint32_t nIndex);
    void GetLineText(KSystem::KString &strText, uint32_t nLine, uint32_t nOffset);
    uint32_t GetTextLength();

    // Bookmarks (owned) ----------------------------------------------------------
    void AddBookmark(Bookmark *pBookmark);
    uint32_t GetBookmarkCount();
    Bookmark *GetBookmarkAt(uint32_t index);
    int IndexOfBookmark(Bookmark *pBookmark);
    int FindBookmarkInRange(uint32_t nStart, uint32_t nEnd);
    Bookmark *FindBookmarkInLine(uint32_t nLine);
    void RemoveBookmarkAt(uint32_t index);
    void RemoveAllBookmarks();

    // Undo -------------------------------------------------------------------------
    void PushUndoRecord(UndoRecord *pRecord);
    void PushUndoObject(UndoObject *pObject);
    UndoObject *GetLastUndoObject();
    uint32_t GetUndoCount() const { return m_undo.GetLength(); }
    uint32_t GetRedoCount() const { return m_redo.GetLength(); }

    void GetWordBounds(uint32_t *pStart, uint32_t *pEnd, uint32_t nIndex);

    // Layout, scrolling and the caret (kglx_sprite_edit_layout.cpp) -------------
    void UpdateRows();
    void InvalidateRange(uint32_t a, uint32_t b, int32_t nDelta, bool bEdit);
    void InvalidateLine(uint32_t nLine);
    void ResetRows();
    bool GetCharRect(CharRect *pRect, uint32_t nIndex);
    void GetCharPoint(KGLPoint *pPoint, uint32_t nIndex);
    int32_t HitTest(int32_t x, int32_t y);
    uint32_t GetLineRowCount(uint32_t nLine);
    bool GetCaretRect(CharRect *pRect);
    void EnsureVisible(uint32_t nIndex);
    void Scroll(int32_t nLines);
    void GetScrollPosition(int32_t *pX, int32_t *pLine);
    void SetScrollPosition(int32_t x, int32_t nLine, int32_t nOffset, int32_t nPixel);
    int32_t GetTextWidth();
    int32_t GetLineHeight();
    int32_t GetCharAdvance(int32_t nGlyphWidth);

    uint32_t GetRowCount() const { return m_rows.GetLength(); }
    Row *GetRowAt(uint32_t index) const { return m_rows[index]; }
    int32_t GetTopLine() const { return m_nTopLine; }
    int32_t GetTopOffset() const { return m_nTopOffset; }
    int32_t GetScrollX() const { return m_xScroll; }
    int32_t GetScrollY() const { return m_yScroll; }
    uint32_t GetBlinkPhase() const { return m_msecBlink; }
    // Rows laid out anew since the sprite was made (reused rows are not
    // counted): lets callers see what a change cost.
    uint32_t GetRowLayoutCount() const { return m_nRowLayouts; }

    // The edit menu as item descriptions of the window menu: editMenuItemCount
    // records of editMenuRecordSize bytes, with the disabled flags of the
    // edit's present state.  The labels and names are static texts.
    void BuildEditMenu(uint8_t *pRecords);
    // The open edit menu (a KGLWindowMenu), or null.
    NSLObject *GetContextMenu() const { return m_pContextMenu; }

    // The prompt that a tap runs on platforms without a keyboard; the
    // message edit box unless replaced.  Returns the previous one (null
    // restores the message edit box).
    static PromptFunction SetPromptFunction(PromptFunction pfnPrompt);
    // Prompts that are running or waiting to apply their result.
    static uint32_t GetRunningPromptCount();

    static NSLObject *CreateObject();

    // The standard set of characters that must not begin a line.
    static const wchar_t *const m_pwszProhibition;

protected:
    void UpdateLineTable();
    // Whether the text at the index equals the searched text (and, for a
    // whole-word search, covers exactly one word run).
    bool MatchesAt(uint32_t index, const wchar_t *pwszText, uint32_t nLength, uint32_t nFlags);
    // Points the style's face fields at the held face strings.
    void PointFaces();
    void EmptyUndoStack(KSystem::KArray<UndoObject *> &stack);
    void TrimUndoStack();
    // The row image of one row; 0, or 1 when it could not be laid out.
    void LayoutRow(Row *pRow, KGLFont *pFont, KGLLetteringContext &context, const KSystem::KString &strRow,
                   uint32_t nLine);
    void GetViewSize(int32_t *pWidth, int32_t *pHeight);
    // Moves the view top past whole rows that the pixel offset has left
    // behind, keeping what the view shows.
    void NormalizeTop();
    void DeleteRowAt(uint32_t index);
    // Input helpers (kglx_sprite_edit_input.cpp).
    // The selection after a caret move: (c, c), or with Shift from the
    // anchor kept (the selection end, or its start when the end is the
    // caret).
    void MoveCaret(uint32_t nCaret, bool bShift);
    bool MoveCaretVertically(bool bUp, bool bCtrl, bool bShift, uint64_t nKey, uint64_t nFlags);
    void MoveCaretByPage(bool bUp, bool bShift);
    void IndentBlock(bool bRemove);
    // The character index at a point of the view, -1 when none.
    int32_t HitTestPoint(double x, double y);
    // Starts the platform text prompt for a tap (win32 side).
    void StartPrompt();

    KSystem::KSmartReference<KGLSpriteEditListener> m_refListener;
    KSystem::KString m_strFace;
    KSystem::KString m_strImeFace;
    EditStyle m_style;
    KSystem::KString m_strItemName;
    KSystem::KString m_strText;
    KSystem::KArray<uint32_t> m_lineStarts;
    KSystem::KArray<Bookmark *> m_bookmarks;
    KSystem::KArray<Row *> m_rows;
    int32_t m_nTopLine;
    int32_t m_nTopOffset;
    int32_t m_xScroll;
    int32_t m_yScroll;
    uint32_t m_nSelStart;
    uint32_t m_nSelEnd;
    uint32_t m_nCaret;
    int32_t m_xSticky;
    KSystem::KArray<UndoObject *> m_undo;
    KSystem::KArray<UndoObject *> m_redo;
    uint32_t m_nUndoLimit;
    uint32_t m_msecBlink;
    uint8_t m_bDragging;
    uint8_t m_bWordDrag;
    uint8_t m_bMoved;
    uint32_t m_nAnchorStart;
    uint32_t m_nAnchorEnd;
    NSLObject *m_pContextMenu;
    bool m_bContextMenu;
    uint32_t m_nRowLayouts;
};

static_assert(sizeof(KGLSpriteEdit::EditStyle) == 216, "the edit style is 216 bytes");

// The two style descriptions of skins: the current form (after the text
// style reader) and the older "edit_text" form.  Faces read go into the
// strings, which the style's face fields then point at.
NSL_EXPORT void ReadEditStyle(KGLSpriteEdit::EditStyle &style, KSystem::KString &strFace, KSystem::KString &strImeFace,
                              KSystem::KXMLDocument &element);
NSL_EXPORT void ReadEditTextStyle(KGLSpriteEdit::EditStyle &style, KSystem::KString &strFace,
                                  KSystem::KString &strImeFace, KSystem::KXMLDocument &element);

} // namespace KovaraGL
