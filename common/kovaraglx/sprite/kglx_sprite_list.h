// Long lists drawn without child sprites.
//
// KovaraGL::KGLSpriteBasicList shows a vertical list of entries of any
// height straight through the render context.  The entries measure, prepare
// and draw themselves (KGLSpriteBasicList::Entry); the list keeps the sum of
// the heights up to every entry (the bottoms), so that the entry at a view
// position is found by bisection and painting starts at the first visible
// one.  The list scrolls by wheel, left-button drag, an attached scroll-bar
// sprite (its second face, the scroll listener) or a form track bar.
//
// Entries near the visible area (within the margin above and below it) are
// prepared ahead, once each time they come near: on the calling thread, or,
// with stylePrepareOnWorker under a window sprite, on that window sprite's
// worker, so that scrolling never waits for text rendering.  A preparation
// job works on a copy of what it reads of the list (PrepareContext, taken
// under the lock when it is queued) and takes the lock only to install its
// result.  An entry that leaves the list is marked released: its queued job
// is cancelled, a job already running discards its result, and the entry is
// deleted only once the worker is idle (FlushReleased), the calling thread's
// holds on the lock given up while it waits.
//
// KovaraGL::KGLSpriteMenuList fills the list with text items: each renders
// a line of message markup into an image and is drawn on the background
// colour of its state; clicks send commands as a menu, a check list or a
// radio group.  Its look is a menu style, readable from a description
// element.
//
// The sprite lock guards the entries, the bottoms, the indexes and the
// flags; the mouse handlers take it too.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_string.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bars.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_listener.h"
#include "common/kovaraglx/sprite/kglx_text_style.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

class KGLImage;
class KGLImageObject;
class KGLPaintContextInterface;

class NSL_EXPORT KGLSpriteBasicList : public KGLSprite, public KGLSpriteScrollListener
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteBasicList)

public:
    // Both bases bring an allocator; the sprite's is the one used.
    using KGLObject::operator new;
    using KGLObject::operator delete;

    enum : uint32_t
    {
        styleWheelScroll = 0x1,
        styleDragScroll = 0x2,
        stylePrepareOnWorker = 0x10,
    };

    // The place of an entry's drawing: left, top, width, height.
    struct EntryRect
    {
        int32_t x;
        int32_t y;
        int32_t width;
        int32_t height;
    };

    class PrepareToDrawProc;

    // What a preparation may read of the list: copied under the lock when
    // the preparation is requested, so that a job on the worker never reads
    // the list itself.  pJob is the job that carries it (null for a
    // preparation run at once).
    struct NSL_EXPORT PrepareContext
    {
        enum : int
        {
            kindBasic = 0,
            kindMenu = 1,
        };
        PrepareContext() : nKind(kindBasic), nStyle(0), nWidth(0), nHeight(0), pJob(nullptr) {}
        virtual ~PrepareContext();
        // The class of the context (kindMenu: a MenuPrepareContext).
        int nKind;
        uint32_t nStyle;
        int32_t nWidth;
        int32_t nHeight;
        PrepareToDrawProc *pJob;
    };

    class NSL_EXPORT Entry : public NSLObject
    {
        NSL_DECLARE_RUNTIME_CLASS(Entry)

    public:
        // The list's records, by the names subclasses use.
        using EntryRect = KGLSpriteBasicList::EntryRect;
        using PrepareContext = KGLSpriteBasicList::PrepareContext;

        enum : int32_t
        {
            stateFar = -1,
            stateNear = 0,
            stateVisible = 1,
        };

        Entry();
        virtual ~Entry();

        // Marks the entry released and cancels its queued preparation.
        virtual void Release(KGLSpriteBasicList *pList);
        virtual bool IsFocused();
        virtual void SetFocused(bool bFocused);
        virtual bool IsSelected();
        virtual void SetSelected(bool bSelected);
        virtual bool IsDisabled();
        virtual void SetDisabled(bool bDisabled);
        // Set and clear the pressed flag.
        virtual void OnPress(KGLSpriteBasicList *pList);
        virtual void OnRelease(KGLSpriteBasicList *pList);
        virtual bool IsPressed();
        // Nothing here.
        virtual void OnClick(KGLSpriteBasicList *pList);
        virtual void OnDoubleClick(KGLSpriteBasicList *pList);
        virtual int32_t GetState();
        // Leaving stateFar cancels a queued preparation and requests a new
        // one; then the state is stored.
        virtual void SetState(KGLSpriteBasicList *pList, int32_t nState);
        virtual int32_t GetWidth() = 0;
        virtual int32_t GetHeight() = 0;
        // Renders ahead (subclasses); may run on the window sprite's worker
        // and then reads only the context.  Here: the preparation handle is
        // cleared (under the list's lock) when it is the context's job.
        virtual void PrepareToDraw(KGLSpriteBasicList *pList, const PrepareContext &context);
        virtual void Draw(KGLSpriteBasicList *pList, KGLPaintContextInterface *pContext, const EntryRect &rect) = 0;

        bool IsReleased() const { return m_released != 0; }
        // The job of the pending preparation, null when none.
        PrepareToDrawProc *GetPreparation() const { return m_pPrepare; }

    protected:
        // Clears the handle when it is the context's job (under the lock).
        void EndPreparation(const PrepareContext &context);

        PrepareToDrawProc *m_pPrepare;
        int32_t m_state;
        uint8_t m_released;
        uint8_t m_focused;
        uint8_t m_selected;
        uint8_t m_pressed;
        uint8_t m_disabled;

        friend class KGLSpriteBasicList;
    };

    KGLSpriteBasicList();
    // Releases every entry (waiting for the worker with
    // stylePrepareOnWorker), the links, then deletes the entries.
    virtual ~KGLSpriteBasicList();

    // A new list with the sprite part, the style, the margin and the size
    // (buffered as the source); no entries, scroll offset or links.
    KGLObject *Duplicate() override;
    // The sprite body, then the list body (flags, style, size, margin,
    // scroll offset).
    int SaveObject(KSystem::KFileInterface *pStream) override;
    // The sprite body and the list body, then the size applied: 0, or 1 when
    // a body cannot be read or the stored size cannot be applied.
    int LoadObject(KSystem::KFileInterface *pStream) override;
    // The sprite's, then relayout from 0 (entry heights may have changed).
    void DrawChildren(int nView) override;
    // The sprite's, then the entries from the first visible one.
    void PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView) override;
    bool GetSpriteRect(KGLSpriteRect *pRect) override;
    bool IsHitPoint(double x, double y) override;
    int32_t GetScrollPos(int nDir) override;
    // Stores the position as given (no clamp).
    void SetScrollPos(int32_t nPos, int nDir) override;
    int32_t GetScrollRange(int nDir) override;
    // Only the vertical directions (scrollDefault, scrollVert) take a bar.
    void AttachScrollBar(KGLSprite *pScrollSprite, int nDir) override;
    void DetachScrollBar(KGLSprite *pScrollSprite, int nDir) override;
    bool OnMouseMove(double x, double y, uint64_t nFlags) override;
    void OnMouseLeave(uint64_t nFlags) override;
    bool OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags) override;
    bool OnLButtonDown(double x, double y, uint64_t nFlags) override;
    bool OnLButtonUp(double x, double y, uint64_t nFlags) override;
    // The listener face: scroll y becomes the bar's position; false.
    bool OnScroll(KGLSprite *pSprite, int64_t nValue) override;

    // New operations (each under the lock) -----------------------------------
    // On: the entry at the index gets the focus and becomes the cursor.
    // Off: the focus goes back to the hover entry (or leaves the cursor's).
    virtual void SetCursor(int32_t index, bool bOn);
    // On: the entry at the index is the only focused one (-1: none).  Off:
    // the entry at the index loses the focus.
    virtual void SetFocus(int32_t index, bool bOn);
    virtual int32_t GetFocusIndex();
    // Select and exclusive: the entry at the index is the only selected one.
    // Otherwise the entry at the index loses its selection.
    virtual void SetSelected(int32_t index, bool bSelect, bool bExclusive);
    virtual bool IsSelected(int32_t index);
    virtual void SetDisabled(int32_t index, bool bDisabled);
    virtual bool IsDisabled(int32_t index);

    // Members ---------------------------------------------------------------------
    uint32_t GetStyle() const { return m_nStyle; }
    void SetStyle(uint32_t nStyle);
    int32_t GetMargin() const { return m_nMargin; }
    void SetMargin(int32_t nMargin);
    void GetListSize(int32_t *pWidth, int32_t *pHeight) const;
    int32_t GetListWidth() const { return m_nWidth; }
    int32_t GetListHeight() const { return m_nHeight; }
    // The visible area; with bBuffered the list gets a buffer of the size: 0,
    // or the buffer's error (the list then has no size and no buffer); 1 for
    // a negative size.
    int SetListSize(int32_t nWidth, int32_t nHeight, bool bBuffered);
    void ResetListSize();
    // A new size, keeping a buffer in step: 0, or the buffer's error (1 for
    // a negative size; the list then has no size and no buffer).
    int ResizeList(int32_t nWidth, int32_t nHeight);

    // Entries -----------------------------------------------------------------------
    uint32_t GetEntryCount();
    Entry *GetEntry(int32_t index);
    int32_t FindEntry(const Entry *pEntry);
    // Appends the entry, which the list owns from then on: its index, or -1
    // (the entry deleted) when memory ran out.
    int32_t AddEntry(Entry *pEntry);
    // Inserts at the smaller of the index and the count; the list owns it.
    void InsertEntry(int32_t index, Entry *pEntry);
    void RemoveEntry(int32_t index);
    // As RemoveEntry, but the entry is handed to the caller (it stays
    // marked released); a preparation of it still running is waited for.
    Entry *DetachEntry(int32_t index);
    void RemoveAllEntries();
    // Nested: while above 0, adding and removing entries skip the relayout,
    // the states and the redraw; the last EndUpdate does them.
    void BeginUpdate();
    void EndUpdate();
    int32_t GetTotalHeight();
    int32_t GetMaxEntryWidth();
    // The entry index at a view position (the last one below every entry,
    // 0 above the first or without entries).
    int32_t IndexAt(int32_t y);
    // The entry under the view position, -1 when none.
    int32_t EntryAt(int32_t y);
    // Where the entry's top-left lies in the view.
    void GetEntryPosition(int32_t index, int32_t *px, int32_t *py);
    void GetVisibleRange(int32_t *pFirst, int32_t *pLast);
    int32_t GetCursorIndex() const { return m_nCursor; }
    int32_t GetHoverIndex() const { return m_nHover; }
    uint32_t GetReleasedCount() const { return m_released.GetLength(); }
    bool IsPressed() const { return m_bPressed != 0; }

    // Preparation -----------------------------------------------------------------
    // Prepares the entry: queued on the window sprite's worker with
    // stylePrepareOnWorker under a window sprite (the job is answered),
    // else at once on the calling thread (null answered).  Under the lock.
    PrepareToDrawProc *RequestPrepare(Entry *pEntry);
    // Cancels the entry's pending preparation: whether it was running then
    // (it then discards its result).  Under the lock.
    bool CancelPreparation(Entry *pEntry);
    // Waits until the worker is idle, this thread's holds on the lock given
    // up meanwhile, then deletes the released entries.
    void FlushReleased();
    // The jobs queued and not yet finished.
    int32_t GetPendingJobCount() const { return m_nJobs; }

    // Bars -------------------------------------------------------------------------
    void AttachTrackBar(KGLBasicForm::TrackBar *pBar);
    void DetachTrackBar(KGLBasicForm::TrackBar *pBar);
    void UpdateScrollBars();
    KGLSprite *GetAttachedScrollBar() const { return m_scrollBars.GetScrollBar(); }
    KGLBasicForm::TrackBar *GetAttachedTrackBar() const { return m_scrollBars.GetTrackBar(); }

protected:
    // The sprite part of the source, its style and margin (Duplicate sets
    // the size).
    KGLSpriteBasicList(const KGLSpriteBasicList &source);

    // A new copy of what a preparation of the entry reads (under the lock).
    virtual PrepareContext *NewPrepareContext(Entry *pEntry);
    // Unlocked forms of the lookups, for callers that hold the lock.
    Entry *EntryOf(int32_t index) const;
    int32_t IndexOfEntry(const Entry *pEntry) const;
    // The view position of the entry's top.
    int32_t TopOf(int32_t index) const;
    int32_t EntryAtView(int32_t y) const;
    // The bars told the range and position (under the lock).
    void UpdateBars();
    // Bottoms from index k on.
    void Relayout(uint32_t k);
    // Every entry near the visible area gets its state.
    void UpdateStates();
    // Scroll y kept within the content (drag and wheel).
    void ClampScrollY();
    // The relayout, states and redraw after an edit at index k, unless
    // updating.
    void AfterEdit(uint32_t k);
    // Takes the entry at the index out of the list into the released
    // entries, keeping the indexes in step; null when out of range.
    Entry *TakeEntry(uint32_t index);
    // Adds a released entry to those deleted after the next wait.
    void KeepReleased(Entry *pEntry);
    // Releases every entry and flushes (destructors run it first, while
    // the object is whole).
    void ReleaseAllForDestruction();
    // Gives up this thread's holds on the list's lock and on the window
    // sprite's, waits until the worker is idle, and takes them again.
    void WaitForWorkerUnlocked();

    uint32_t m_nStyle;
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nMargin;
    int32_t m_xScroll;
    int32_t m_yScroll;
    volatile int32_t m_nUpdating;
    KSystem::KArray<Entry *> m_entries;
    KSystem::KArray<int32_t> m_bottoms;
    KSystem::KArray<Entry *> m_released;
    KGLSpriteScrollBars m_scrollBars;
    uint8_t m_bPressed;
    int64_t m_msecPress;
    double m_rDragDistance;
    double m_xLast;
    double m_yLast;
    int64_t m_msecLastClick;
    Entry *m_pLastClicked;
    int32_t m_nCursor;
    int32_t m_nHover;
    Entry *m_pPressedEntry;
    // The index range outside which every entry is stateFar (empty when the
    // first lies past the last), so that a scroll visits only the entries
    // near the old and the new visible area.
    int32_t m_nStatedFirst;
    int32_t m_nStatedLast;
    // Preparation jobs queued and not finished, and the window sprite whose
    // worker runs them (kept for the wait of a list that left its tree).
    int32_t m_nJobs;
    KSystem::KSmartReference<KGLSprite> m_refWorkerWindow;
    uint8_t m_bDestroying;

    friend class PrepareToDrawProc;
};

class NSL_EXPORT KGLSpriteMenuList : public KGLSpriteBasicList
{
    NSL_DECLARE_DYNCREATE_CLASS(KGLSpriteMenuList)

public:
    enum : uint32_t
    {
        menuButton = 0,
        menuCheck = 1,
        menuRadio = 2,
    };

    // Display states, the indexes of the state colours.
    enum : int
    {
        colorNormal = 0,
        colorFocus = 1,
        colorSelected = 2,
        colorSelFocus = 3,
        colorPressed = 4,
        colorDisabled = 5,
        colorSelDisabled = 6,
        colorCount = 7,
    };

    struct NSL_EXPORT MenuStyle
    {
        KGLSpriteTextStyle textStyle;
        uint32_t nMenuType;
        int32_t xText;
        int32_t yText;
        int32_t marginLeft;
        int32_t marginTop;
        int32_t marginRight;
        int32_t marginBottom;
        int32_t nItemHeight;
        uint32_t colors[colorCount];

        MenuStyle();
    };

    // What a menu entry's preparation reads: the menu style with its own
    // copies of the face texts, the text area and the entry's text.
    struct NSL_EXPORT MenuPrepareContext : public PrepareContext
    {
        MenuPrepareContext() : bMenuList(false) { nKind = kindMenu; }
        ~MenuPrepareContext() override;
        bool bMenuList;
        MenuStyle style;
        KSystem::KString strFace;
        KSystem::KString strRubyFace;
        KSystem::KString strProhibition;
        KGLSize area;
        KSystem::KString strText;
    };

    class NSL_EXPORT MenuEntry : public Entry
    {
        NSL_DECLARE_RUNTIME_CLASS(MenuEntry)

    public:
        MenuEntry(const wchar_t *pwszCommand, int32_t nParam1, int32_t nParam2);
        // Deletes the prepared image.
        virtual ~MenuEntry();

        // Set, clear the pressed flag and redraw the list.
        void OnPress(KGLSpriteBasicList *pList) override;
        void OnRelease(KGLSpriteBasicList *pList) override;
        // By the menu type: check toggles (1 selected, 2 cleared), radio
        // selects (1; nothing when already selected), button sends 0.
        void OnClick(KGLSpriteBasicList *pList) override;
        void OnDoubleClick(KGLSpriteBasicList *pList) override;
        int32_t GetWidth() override;
        int32_t GetHeight() override;
        // Renders the text from the context and installs the image under
        // the list's lock, unless the entry was released or the job
        // superseded meanwhile.
        void PrepareToDraw(KGLSpriteBasicList *pList, const PrepareContext &context) override;
        void Draw(KGLSpriteBasicList *pList, KGLPaintContextInterface *pContext, const EntryRect &rect) override;

        // Height and margins from the list's style, the text stored, the
        // image dropped, and a new preparation unless the entry is far.
        void SetText(KGLSpriteBasicList *pList, const wchar_t *pwszText);
        // The command (or the list's ID) with the parameters and the value;
        // nothing when both names are empty.
        void SendCommand(KGLSpriteBasicList *pList, int64_t nValue);

        const KSystem::KString &GetText() const { return m_strText; }
        const KSystem::KString &GetCommand() const { return m_strCommand; }
        KGLImage *GetPreparedImage() const { return m_pImage; }
        bool IsPrepared() const { return m_nPrepared != 0; }
        // x, y: the text's left and top in the text area; width, height: the
        // area at the preparation.
        const EntryRect &GetTextBox() const { return m_textBox; }
        // The display state (an index of the state colours).
        int DisplayState();

    protected:
        void Activate(KGLSpriteBasicList *pList);

        KSystem::KString m_strCommand;
        int32_t m_nParam1;
        int32_t m_nParam2;
        int32_t m_nHeight;
        int32_t m_margins[4];
        EntryRect m_textBox;
        KGLImage *m_pImage;
        int32_t m_nPrepared;
        KSystem::KString m_strText;
    };

    KGLSpriteMenuList();
    virtual ~KGLSpriteMenuList();

    // The basic list's copy with the source's menu style; no entries.
    KGLObject *Duplicate() override;

    // The style and its three texts copied; the style points at the copies.
    void SetMenuStyle(const MenuStyle &style);
    const MenuStyle &GetMenuStyle() const { return m_style; }
    // A default style read from the element, then set.
    void ReadMenuStyle(KSystem::KXMLDocument &element);
    // Reads the element over the style (the styled text, then `menu` and its
    // `back_color`), the face texts into the strings.
    static void ReadMenuStyleInto(MenuStyle &style, KSystem::KString &strFace, KSystem::KString &strRubyFace,
                                  KSystem::KXMLDocument &element);
    // A new item with the text, appended: its index, or -1.
    int32_t AddMenuItem(const wchar_t *pwszText, const wchar_t *pwszCommand, int32_t nParam1, int32_t nParam2);
    // Renders markup as a preparation does: 0, or 1 when there is nothing to
    // show (the image then stays empty).
    int RenderText(KGLImage *pImage, EntryRect *pTextBox, KGLSize *pArea, const wchar_t *pwszText);
    void GetTextArea(KGLSize *pSize);
    // The position moved within the text area for a text of the size by the
    // text style's alignments.
    void AlignText(KGLPoint *pOut, const KGLPoint &position, const KGLSize &size);

    // The text area of a style for a list width.
    static KGLSize TextArea(const MenuStyle &style, int32_t nListWidth);
    // The correction AlignText makes for the area, size and style.
    static KGLPoint AlignOffset(const MenuStyle &style, const KGLSize &area, const KGLSize &size);
    // Renders the markup as a preparation does, from a context.
    static int Render(const MenuPrepareContext &context, KGLImage *pImage, EntryRect *pTextBox);

    static NSLObject *CreateObject();

protected:
    KGLSpriteMenuList(const KGLSpriteMenuList &source);
    PrepareContext *NewPrepareContext(Entry *pEntry) override;
    // Points the style at the list's own texts.
    void PointTexts();

    KSystem::KString m_strFace;
    KSystem::KString m_strRubyFace;
    KSystem::KString m_strProhibition;
    MenuStyle m_style;
};

} // namespace KovaraGL
