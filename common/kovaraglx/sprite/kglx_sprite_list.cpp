// The basic list: entries and their bottoms, states near the visible area,
// scrolling by wheel, drag and bars, hover, selection, clicks and double
// clicks, painting and the saved body.  The preparation on the window
// sprite's worker lives in win32/kovaraglx/sprite/kglx_sprite_list_worker.cpp.
#include "common/kovaraglx/sprite/kglx_sprite_list.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_clock.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

#include <cmath>

namespace KovaraGL {

// Keeps a vertical stack of entries beside a table of running bottoms, which hit tests, painting
// and scrolling search to turn a position into an entry. Adding, inserting or removing an entry
// rebuilds the table from the changed index, and UpdateStates then marks entries far, near or
// visible; an entry that leaves far asks for a preparation. Wheel, drag and scroll bars change
// m_yScroll and run UpdateStates again. Removed entries move to a released list, because a job may
// still hold them. Methods call each other with the list's lock held, so that lock must allow
// nested holds by one thread.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteBasicList, KovaraGL::KGLSprite, KovaraGL::KGLSpriteScrollListener)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteBasicList::Entry, NSLObject)

namespace {

// Clamps instead of wrapping, so an entry far below the view stays below it: a top of 3000000000
// becomes 2147483647, where a plain cast would give a negative number.
int32_t Saturate(int64_t v)
{
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int32_t)v;
}

// A click needs press and release within this time, with less drag.
constexpr int64_t kClickTime = 500;
// Compared with the sum of all drag steps, not with the distance between press and release: 6 down
// and 6 back up make 12, which is no click.
constexpr double kClickDrag = 10;
// A second click on the same entry within this time of the first click's
// release is a double click.
constexpr int64_t kDoubleClickTime = 600;
// The wheel's step when the first visible entry has no height.
constexpr int32_t kDefaultWheelStep = 16;

} // namespace

KGLSpriteBasicList::PrepareContext::~PrepareContext() {}

// Entry ---------------------------------------------------------------------------------------

KGLSpriteBasicList::Entry::Entry()
    : m_pPrepare(nullptr), m_state(stateFar), m_released(0), m_focused(0), m_selected(0), m_pressed(0), m_disabled(0)
{}

KGLSpriteBasicList::Entry::~Entry() {}

// Does not delete the entry. It marks it and cancels its preparation; TakeEntry and
// RemoveAllEntries then put it on the released list. Without a list there is no preparation to
// cancel.
void KGLSpriteBasicList::Entry::Release(KGLSpriteBasicList *pList)
{
    m_released = 1;
    if (pList != nullptr)
        pList->CancelPreparation(this);
}

bool KGLSpriteBasicList::Entry::IsFocused()
{
    return m_focused != 0;
}

void KGLSpriteBasicList::Entry::SetFocused(bool bFocused)
{
    m_focused = bFocused ? 1 : 0;
}

bool KGLSpriteBasicList::Entry::IsSelected()
{
    return m_selected != 0;
}

void KGLSpriteBasicList::Entry::SetSelected(bool bSelected)
{
    m_selected = bSelected ? 1 : 0;
}

bool KGLSpriteBasicList::Entry::IsDisabled()
{
    return m_disabled != 0;
}

void KGLSpriteBasicList::Entry::SetDisabled(bool bDisabled)
{
    m_disabled = bDisabled ? 1 : 0;
}

void KGLSpriteBasicList::Entry::OnPress(KGLSpriteBasicList *)
{
    m_pressed = 1;
}

void KGLSpriteBasicList::Entry::OnRelease(KGLSpriteBasicList *)
{
    m_pressed = 0;
}

bool KGLSpriteBasicList::Entry::IsPressed()
{
    return m_pressed != 0;
}

void KGLSpriteBasicList::Entry::OnClick(KGLSpriteBasicList *) {}

void KGLSpriteBasicList::Entry::OnDoubleClick(KGLSpriteBasicList *) {}

int32_t KGLSpriteBasicList::Entry::GetState()
{
    return m_state;
}

// A preparation is requested when the entry leaves far, whichever state it goes to. Near to
// visible and back requests nothing, and a return to far leaves a recorded job alone. UpdateStates
// drives these changes.
void KGLSpriteBasicList::Entry::SetState(KGLSpriteBasicList *pList, int32_t nState)
{
    if (nState == m_state)
        return;
    if (m_state == stateFar && pList != nullptr)
    {
        // The job is recorded under the list's lock it ends under: a worker
        // that runs it at once then finds it recorded and clears it, instead
        // of leaving the entry naming a job already gone.
        KGLX_HOLD_SPRITE_LOCK(pList);
        pList->CancelPreparation(this);
        m_pPrepare = pList->RequestPrepare(this);
    }
    m_state = nState;
}

// The end of a preparation job. With a list, the record is cleared under the same lock under which
// SetState wrote it; without one there is no lock to take.
void KGLSpriteBasicList::Entry::PrepareToDraw(KGLSpriteBasicList *pList, const PrepareContext &context)
{
    if (pList == nullptr)
    {
        if (m_pPrepare == context.pJob)
            m_pPrepare = nullptr;
        return;
    }
    KGLX_HOLD_SPRITE_LOCK(pList);
    EndPreparation(context);
}

// The caller holds the list's lock. The comparison matters when an entry went far and near again:
// an older job that ends late must not erase the record of the newer one.
void KGLSpriteBasicList::Entry::EndPreparation(const PrepareContext &context)
{
    if (m_pPrepare == context.pJob)
        m_pPrepare = nullptr;
}

// Construction ------------------------------------------------------------------------------

KGLSpriteBasicList::KGLSpriteBasicList()
    : m_nStyle(0), m_nWidth(0), m_nHeight(0), m_nMargin(500), m_xScroll(0), m_yScroll(0), m_nUpdating(0), m_bPressed(0),
      m_msecPress(0), m_rDragDistance(0), m_xLast(0), m_yLast(0), m_msecLastClick(0), m_pLastClicked(nullptr),
      m_nCursor(-1), m_nHover(-1), m_pPressedEntry(nullptr), m_nStatedFirst(0), m_nStatedLast(-1), m_nJobs(0),
      m_bDestroying(0)
{}

// Takes over the sprite part, the style and the margin. Entries, scroll position, size and input
// state start empty, and the stated range 0 to -1 means that no entry has been given a state yet.
// Duplicate sets the size afterwards.
KGLSpriteBasicList::KGLSpriteBasicList(const KGLSpriteBasicList &source)
    : KGLSprite(source), KGLSpriteScrollListener(), m_nStyle(source.m_nStyle), m_nWidth(0), m_nHeight(0),
      m_nMargin(source.m_nMargin), m_xScroll(0), m_yScroll(0), m_nUpdating(0), m_bPressed(0), m_msecPress(0),
      m_rDragDistance(0), m_xLast(0), m_yLast(0), m_msecLastClick(0), m_pLastClicked(nullptr), m_nCursor(-1),
      m_nHover(-1), m_pPressedEntry(nullptr), m_nStatedFirst(0), m_nStatedLast(-1), m_nJobs(0), m_bDestroying(0)
{}

// The order counts: entries are released and queued jobs ended before anything is deleted, since a
// job may still use an entry or the list itself. Then the entries on the released list are
// deleted, followed by whatever is still in the list.
KGLSpriteBasicList::~KGLSpriteBasicList()
{
    ReleaseAllForDestruction();
    DetachSyncTimeout(100);
    if (m_nWidth != 0 && m_nHeight != 0 && GetBuffer() != nullptr)
        ReleaseBuffer();
    m_scrollBars.Release();
    for (uint32_t i = 0; i < m_released.GetLength(); ++i)
        delete m_released[i];
    m_released.RemoveAll();
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        delete m_entries[i];
    m_entries.RemoveAll();
    m_refWorkerWindow.ReleaseReference();
}

// Runs once; the flag makes a later call, such as the destructor's, return at once. The job count
// is read under the lock, but the flush comes after that block, because a job needs the same lock
// in PrepareToDraw to finish.
void KGLSpriteBasicList::ReleaseAllForDestruction()
{
    if (m_bDestroying)
        return;
    m_bDestroying = 1;
    RemoveAllEntries();
    // Jobs still queued hold this list: they must have ended before it goes,
    // whatever the style says now.
    bool bWait;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        bWait = m_nJobs > 0;
    }
    if (bWait)
        FlushReleased();
}

// Members -----------------------------------------------------------------------------------

void KGLSpriteBasicList::SetStyle(uint32_t nStyle)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nStyle = nStyle;
}

void KGLSpriteBasicList::SetMargin(int32_t nMargin)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nMargin = nMargin;
}

void KGLSpriteBasicList::GetListSize(int32_t *pWidth, int32_t *pHeight) const
{
    if (pWidth != nullptr)
        *pWidth = m_nWidth;
    if (pHeight != nullptr)
        *pHeight = m_nHeight;
}

// Returns 0 on success, 1 for a negative size, or the error of CreateBuffer. The size is zeroed
// first and stored again once the buffer exists, so that after a failure the list has neither size
// nor buffer and the sprite's own rectangle and hit test apply.
int KGLSpriteBasicList::SetListSize(int32_t nWidth, int32_t nHeight, bool bBuffered)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_nWidth != 0 && m_nHeight != 0 && GetBuffer() != nullptr)
        ReleaseBuffer();
    m_nWidth = 0;
    m_nHeight = 0;
    // A negative size (a damaged body, a caller's slip) would scroll past
    // the content: refused like a buffer that cannot be made.
    if (nWidth < 0 || nHeight < 0)
        return 1;
    if (bBuffered)
    {
        const int nResult = CreateBuffer(nWidth, nHeight, 0, 32, 0, false, false, 1);
        if (nResult != 0)
        {
            ReleaseBuffer();
            return nResult;
        }
    }
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    // Entries the new area brings near are prepared now, not at the next
    // scroll.
    if (m_nUpdating <= 0)
        UpdateStates();
    InvalidateRect(nullptr);
    return 0;
}

void KGLSpriteBasicList::ResetListSize()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_nWidth != 0 && m_nHeight != 0 && GetBuffer() != nullptr)
        ReleaseBuffer();
    m_nWidth = 0;
    m_nHeight = 0;
}

// Unlike SetListSize, it keeps the choice of buffering: a buffer is made for the new size if there
// is one now, and none is added otherwise.
int KGLSpriteBasicList::ResizeList(int32_t nWidth, int32_t nHeight)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (nWidth < 0 || nHeight < 0)
    {
        if (GetBuffer() != nullptr)
            ReleaseBuffer();
        m_nWidth = 0;
        m_nHeight = 0;
        return 1;
    }
    // With the width unchanged and a height of 0, just the height is stored: the buffer and the
    // entry states stay as they are and nothing is redrawn.
    if (nWidth == m_nWidth)
    {
        m_nHeight = nHeight;
        if (nHeight == 0)
            return 0;
    }
    if (GetBuffer() != nullptr)
    {
        const int nResult = CreateBuffer(nWidth, nHeight, 0, 32, 0, false, false, 1);
        if (nResult != 0)
        {
            // As SetListSize: no size and no buffer rather than a size the
            // buffer does not have.
            ReleaseBuffer();
            m_nWidth = 0;
            m_nHeight = 0;
            return nResult;
        }
    }
    m_nWidth = nWidth;
    m_nHeight = nHeight;
    if (m_nUpdating <= 0)
        UpdateStates();
    InvalidateRect(nullptr);
    return 0;
}

// Entries -------------------------------------------------------------------------------------

uint32_t KGLSpriteBasicList::GetEntryCount()
{
    return m_entries.GetLength();
}

KGLSpriteBasicList::Entry *KGLSpriteBasicList::GetEntry(int32_t index)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return EntryOf(index);
}

int32_t KGLSpriteBasicList::FindEntry(const Entry *pEntry)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return IndexOfEntry(pEntry);
}

// The list takes ownership in every case: when the array cannot grow, the entry is deleted here,
// so the caller must not touch it after a result of -1.
int32_t KGLSpriteBasicList::AddEntry(Entry *pEntry)
{
    if (pEntry == nullptr)
        return -1;
    KGLX_HOLD_SPRITE_LOCK(this);
    const int nIndex = m_entries.Add(pEntry);
    if (nIndex < 0)
    {
        delete pEntry;
        return -1;
    }
    AfterEdit((uint32_t)nIndex);
    return nIndex;
}

// Takes ownership like AddEntry, and also deletes the entry when there is no room, but reports
// nothing.
void KGLSpriteBasicList::InsertEntry(int32_t index, Entry *pEntry)
{
    if (pEntry == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    const uint32_t nCount = m_entries.GetLength();
    // A negative index inserts at the front and one past the end appends: with 3 entries, -5
    // becomes 0 and 9 becomes 3.
    const uint32_t k = index < 0 ? 0 : (uint32_t)index < nCount ? (uint32_t)index : nCount;
    if (m_entries.InsertAt(k, pEntry) < 0)
    {
        delete pEntry;
        return;
    }
    // The highlight stays on its entry.
    if (m_nCursor >= (int32_t)k)
        ++m_nCursor;
    if (m_nHover >= (int32_t)k)
        ++m_nHover;
    // Keeps the range on the entries that were given a state, so that UpdateStates can still find
    // those that must go back to far. With 5 to 9 stated, an insertion at 7 gives 5 to 10, one at
    // 5 gives 6 to 10, and one at 10 changes nothing.
    if (m_nStatedFirst <= m_nStatedLast)
    {
        if ((int32_t)k <= m_nStatedFirst)
            ++m_nStatedFirst;
        if ((int32_t)k <= m_nStatedLast)
            ++m_nStatedLast;
    }
    AfterEdit(k);
}

// Takes the entry out of the array, corrects each index kept beside it and moves it to the
// released list. The caller holds the lock and calls AfterEdit, since the bottoms are still the
// old ones here. m_pPressedEntry is left alone; the mouse handlers look it up in the list before
// using it.
KGLSpriteBasicList::Entry *KGLSpriteBasicList::TakeEntry(uint32_t index)
{
    if (index >= m_entries.GetLength())
        return nullptr;
    Entry *pEntry = m_entries[index];
    m_entries.RemoveAt(index);
    const int32_t i = (int32_t)index;
    // The highlight leaves with its entry; those below move up with theirs.
    if (m_nCursor == i)
        m_nCursor = -1;
    else if (m_nCursor > i)
        --m_nCursor;
    if (m_nHover == i)
        m_nHover = -1;
    else if (m_nHover > i)
        --m_nHover;
    // The reverse of InsertEntry: with 5 to 9 stated, removing 3 gives 4 to 8 and removing 7 gives
    // 5 to 8. Removing the one entry of 5 to 5 gives 5 to 4, which reads as empty.
    if (m_nStatedFirst <= m_nStatedLast)
    {
        if (i < m_nStatedFirst)
            --m_nStatedFirst;
        if (i <= m_nStatedLast)
            --m_nStatedLast;
    }
    if (pEntry == m_pLastClicked)
        m_pLastClicked = nullptr;
    if (pEntry != nullptr)
    {
        pEntry->Release(this);
        KeepReleased(pEntry);
    }
    return pEntry;
}

void KGLSpriteBasicList::KeepReleased(Entry *pEntry)
{
    if (m_released.Add(pEntry) >= 0)
        return;
    // Without room to keep it, the entry is left alive for good rather than
    // deleted under a preparation that may still hold it.
    KSystem::Trace("KGLSpriteBasicList: no room for a released entry; it is not deleted\n");
}

// The entry is not deleted here but kept on the released list, as a job may still refer to it. The
// inner block ends the hold on the lock before FlushReleased, because a job that is finishing
// takes the same lock.
void KGLSpriteBasicList::RemoveEntry(int32_t index)
{
    bool bFlush = false;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (index < 0 || (uint32_t)index >= m_entries.GetLength())
            return;
        bFlush = TakeEntry((uint32_t)index) != nullptr;
        AfterEdit((uint32_t)index);
        bFlush = bFlush && (m_nStyle & stylePrepareOnWorker) != 0;
    }
    if (bFlush)
        FlushReleased();
}

// Gives ownership back to the caller, so the entry must also leave the released list, where
// TakeEntry has just put it; otherwise the destructor would delete it a second time.
KGLSpriteBasicList::Entry *KGLSpriteBasicList::DetachEntry(int32_t index)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (index < 0 || (uint32_t)index >= m_entries.GetLength())
        return nullptr;
    Entry *pEntry = m_entries[index];
    // The caller may delete the entry at once: a preparation still running
    // with it must end first.
    const bool bRunning = pEntry != nullptr && CancelPreparation(pEntry);
    TakeEntry((uint32_t)index);
    // Searched from the end, because the entry was appended a moment ago. If there was no room to
    // keep it, the loop finds nothing and there is nothing to undo.
    for (uint32_t i = m_released.GetLength(); i-- > 0;)
        if (m_released[i] == pEntry)
        {
            m_released.RemoveAt(i);
            break;
        }
    // The list is brought up to date before the wait, so whatever uses it meanwhile finds indexes
    // and bottoms that no longer count the detached entry.
    AfterEdit((uint32_t)index);
    if (bRunning)
        WaitForWorkerUnlocked();
    return pEntry;
}

// Releases the entries in one pass and resets the kept indexes together, instead of shifting the
// array and rebuilding the bottoms for each entry. The layout is cleared at once, even between
// BeginUpdate and EndUpdate.
void KGLSpriteBasicList::RemoveAllEntries()
{
    bool bFlush = false;
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        const uint32_t nCount = m_entries.GetLength();
        for (uint32_t i = 0; i < nCount; ++i)
        {
            Entry *pEntry = m_entries[i];
            if (pEntry == nullptr)
                continue;
            pEntry->Release(this);
            KeepReleased(pEntry);
            bFlush = true;
        }
        m_entries.Resize(0);
        m_nCursor = -1;
        m_nHover = -1;
        m_nStatedFirst = 0;
        m_nStatedLast = -1;
        m_pLastClicked = nullptr;
        Relayout(0);
        InvalidateRect(nullptr);
        bFlush = bFlush && (m_nStyle & stylePrepareOnWorker) != 0;
    }
    if (bFlush)
        FlushReleased();
}

// Calls may nest. While the count is above 0, AfterEdit does nothing, so the bottoms still
// describe the entries as they were before the edits; adding many entries then costs one layout
// instead of one for each.
void KGLSpriteBasicList::BeginUpdate()
{
    __atomic_fetch_add(&m_nUpdating, 1, __ATOMIC_SEQ_CST);
}

void KGLSpriteBasicList::EndUpdate()
{
    // An inner EndUpdate changes nothing but the count. The outermost one lays out from index 0,
    // because it is not recorded which entries were edited.
    if (__atomic_sub_fetch(&m_nUpdating, 1, __ATOMIC_SEQ_CST) != 0)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    Relayout(0);
    UpdateStates();
    InvalidateRect(nullptr);
}

void KGLSpriteBasicList::AfterEdit(uint32_t k)
{
    if (m_nUpdating > 0)
        return;
    Relayout(k);
    // Every edit: entries shifted into the area near the view are prepared
    // even when the visible index range reads the same.
    UpdateStates();
    InvalidateRect(nullptr);
}

// Rebuilds the bottoms from index k on, with the lock held by the caller. Heights 20, 30, 40 give
// 20, 50, 90; after inserting a height of 10 at index 1, the 20 is kept and the rest becomes 30,
// 60, 100. Heights must not be negative, as the binary search needs bottoms that never decrease.
void KGLSpriteBasicList::Relayout(uint32_t k)
{
    // The table can be shorter than k when an earlier Reserve failed; starting at its end fills
    // the gap as well.
    if (k > m_bottoms.GetLength())
        k = m_bottoms.GetLength();
    m_bottoms.Resize(k);
    const uint32_t nCount = m_entries.GetLength();
    // On failure the table stays shorter than the list of entries, which is why PaintChildren goes
    // by the smaller of the two lengths.
    if (m_bottoms.Reserve(nCount) != 0)
        return;
    int64_t b = k > 0 ? m_bottoms[k - 1] : 0;
    for (uint32_t i = k; i < nCount; ++i)
    {
        Entry *pEntry = m_entries[i];
        if (pEntry != nullptr)
            b += pEntry->GetHeight();
        // An empty slot still gets a bottom, equal to the one before, so that both arrays share
        // their indexes. The cap keeps the table sorted when the sum passes the range of int32_t.
        if (b > INT32_MAX)
            b = INT32_MAX;
        m_bottoms.Add((int32_t)b);
    }
}

int32_t KGLSpriteBasicList::GetTotalHeight()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const uint32_t n = m_bottoms.GetLength();
    return n > 0 ? m_bottoms[n - 1] : 0;
}

int32_t KGLSpriteBasicList::GetMaxEntryWidth()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    int32_t nMax = 0;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        if (m_entries[i] != nullptr)
        {
            const int32_t w = m_entries[i]->GetWidth();
            if (w > nMax)
                nMax = w;
        }
    return nMax;
}

namespace {

// The first index whose bottom lies below the content position c (the last
// one when none does): the entry that covers c.
int32_t BottomsIndex(const KSystem::KArray<int32_t> &bottoms, int64_t c)
{
    // With bottoms 20, 50, 90, position 19 gives 0, 20 gives 1 and 90 gives 2, the last. An entry
    // without height is skipped, since its bottom is not greater than its own top. An empty table
    // also gives 0, so callers must check that the entry exists.
    const uint32_t n = bottoms.GetLength();
    if (n == 0 || c <= 0)
        return 0;
    const int32_t *p = bottoms.GetBuffer();
    uint32_t lo = 0, hi = n;
    while (lo < hi)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if ((int64_t)p[mid] > c)
            hi = mid;
        else
            lo = mid + 1;
    }
    return (int32_t)(lo < n ? lo : n - 1);
}

} // namespace

KGLSpriteBasicList::Entry *KGLSpriteBasicList::EntryOf(int32_t index) const
{
    return index >= 0 && (uint32_t)index < m_entries.GetLength() ? m_entries[index] : nullptr;
}

int32_t KGLSpriteBasicList::IndexOfEntry(const Entry *pEntry) const
{
    if (pEntry == nullptr)
        return -1;
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        if (m_entries[i] == pEntry)
            return (int32_t)i;
    return -1;
}

// The top in view coordinates, which is the bottom of the entry before it less the scroll
// position. An index equal to the count gives the end of the content, and EntryAtView relies on
// that for the last entry's lower edge. Indexes outside the table count as content position 0.
int32_t KGLSpriteBasicList::TopOf(int32_t index) const
{
    int64_t top = 0;
    if (index > 0 && (uint32_t)index <= m_bottoms.GetLength())
        top = m_bottoms[index - 1];
    return Saturate(top - m_yScroll);
}

int32_t KGLSpriteBasicList::EntryAtView(int32_t y) const
{
    // The search gives a nearest entry even for a point outside the content, so the edges are
    // checked again. In an empty list TopOf(0) and TopOf(1) are equal, no y lies between them and
    // the result is -1.
    const int32_t i = BottomsIndex(m_bottoms, (int64_t)y + m_yScroll);
    return TopOf(i) <= y && y < TopOf(i + 1) ? i : -1;
}

// Gives the nearest entry for points outside the content: 0 above it, the last index below it, and
// 0 for an empty list. EntryAt gives -1 in these cases.
int32_t KGLSpriteBasicList::IndexAt(int32_t y)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return BottomsIndex(m_bottoms, (int64_t)y + m_yScroll);
}

void KGLSpriteBasicList::GetEntryPosition(int32_t index, int32_t *px, int32_t *py)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (px != nullptr)
        *px = Saturate(-(int64_t)m_xScroll);
    if (py != nullptr)
        *py = TopOf(index);
}

int32_t KGLSpriteBasicList::EntryAt(int32_t y)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return EntryAtView(y);
}

// The last index is looked up at the first position below the view, so an entry that starts
// exactly at the lower edge is included. An empty list reports 0 to 0, so the count must be
// checked separately.
void KGLSpriteBasicList::GetVisibleRange(int32_t *pFirst, int32_t *pLast)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pFirst != nullptr)
        *pFirst = BottomsIndex(m_bottoms, m_yScroll);
    if (pLast != nullptr)
        *pLast = BottomsIndex(m_bottoms, (int64_t)m_nHeight + m_yScroll);
}

// With 50 entries of height 100, scroll 1000, list height 300 and margin 500, entries 10 to 13 are
// visible, 5 to 9 and 14 to 18 near, and the others far. The caller holds the lock.
void KGLSpriteBasicList::UpdateStates()
{
    const int32_t nCount = (int32_t)m_entries.GetLength();
    if (nCount == 0)
    {
        m_nStatedFirst = 0;
        m_nStatedLast = -1;
        return;
    }
    const int64_t y = m_yScroll;
    const int32_t first = BottomsIndex(m_bottoms, y);
    const int32_t last = BottomsIndex(m_bottoms, y + m_nHeight);
    const int32_t nearFirst = BottomsIndex(m_bottoms, y - m_nMargin);
    const int32_t nearLast = BottomsIndex(m_bottoms, y + m_nHeight + m_nMargin);
    // Outside the union of the old and the new near areas every entry is
    // and stays far.
    int32_t from = nearFirst, to = nearLast;
    if (m_nStatedFirst <= m_nStatedLast)
    {
        from = m_nStatedFirst < from ? m_nStatedFirst : from;
        to = m_nStatedLast > to ? m_nStatedLast : to;
    }
    // Between BeginUpdate and EndUpdate the bottoms may still count entries already removed, and
    // SetScrollPos comes here even then, so the range is cut to the entries that exist.
    from = from < 0 ? 0 : from;
    to = to >= nCount ? nCount - 1 : to;
    m_nStatedFirst = nearFirst;
    m_nStatedLast = nearLast;
    for (int32_t i = from; i <= to && i < (int32_t)m_entries.GetLength(); ++i)
    {
        Entry *pEntry = m_entries[i];
        if (pEntry == nullptr)
            continue;
        const int32_t nState = first <= i && i <= last         ? Entry::stateVisible
                               : i < nearFirst || i > nearLast ? Entry::stateFar
                                                               : Entry::stateNear;
        if (pEntry->GetState() != nState)
            pEntry->SetState(this, nState);
    }
}

// Scrolling ---------------------------------------------------------------------------------

void KGLSpriteBasicList::ClampScrollY()
{
    const uint32_t n = m_bottoms.GetLength();
    const int64_t nTotal = n > 0 ? m_bottoms[n - 1] : 0;
    if (nTotal < (int64_t)m_nHeight + m_yScroll)
        m_yScroll = Saturate(nTotal - m_nHeight);
    if (m_yScroll < 0)
        m_yScroll = 0;
}

void KGLSpriteBasicList::UpdateScrollBars()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    UpdateBars();
}

// Needs the lock held, which UpdateScrollBars takes for other callers. The range is the furthest
// scroll position, total height less list height, and is negative when the content is shorter than
// the view.
void KGLSpriteBasicList::UpdateBars()
{
    const uint32_t n = m_bottoms.GetLength();
    const int32_t nRange = Saturate((int64_t)(n > 0 ? m_bottoms[n - 1] : 0) - m_nHeight);
    m_scrollBars.Update(nRange, m_yScroll);
}

int32_t KGLSpriteBasicList::GetScrollPos(int nDir)
{
    return nDir == scrollHorz ? m_xScroll : m_yScroll;
}

// The position is stored as given, without the limits that wheel and drag apply; the searches in
// the bottoms cope with one outside the content. A direction other than scrollHorz counts as
// vertical.
void KGLSpriteBasicList::SetScrollPos(int32_t nPos, int nDir)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (nDir == scrollHorz)
        m_xScroll = nPos;
    else
        m_yScroll = nPos;
    UpdateStates();
    InvalidateRect(nullptr);
}

// The full content height, not reduced by the view as in UpdateBars, so a limited scroll position
// never reaches it while the list has a height.
int32_t KGLSpriteBasicList::GetScrollRange(int nDir)
{
    return nDir == scrollHorz ? 0 : GetTotalHeight();
}

void KGLSpriteBasicList::AttachScrollBar(KGLSprite *pScrollSprite, int nDir)
{
    if (m_scrollBars.AttachScrollBar(this, pScrollSprite, nDir))
        UpdateScrollBars();
}

void KGLSpriteBasicList::DetachScrollBar(KGLSprite *pScrollSprite, int nDir)
{
    m_scrollBars.DetachScrollBar(this, pScrollSprite, nDir);
}

void KGLSpriteBasicList::AttachTrackBar(KGLBasicForm::TrackBar *pBar)
{
    m_scrollBars.AttachTrackBar(this, pBar);
    UpdateScrollBars();
}

void KGLSpriteBasicList::DetachTrackBar(KGLBasicForm::TrackBar *pBar)
{
    m_scrollBars.DetachTrackBar(this, pBar);
}

// The position is read back from the bar that moved. When the sprite is not one of the attached
// bars the position stays, but states and picture are still refreshed.
bool KGLSpriteBasicList::OnScroll(KGLSprite *pSprite, int64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSprite *pBar = m_scrollBars.ScrolledBar(pSprite);
    if (pBar != nullptr)
        m_yScroll = pBar->GetScrollPos(scrollDefault);
    UpdateStates();
    InvalidateRect(nullptr);
    return false;
}

// Focus, selection and enabling ------------------------------------------------------------

void KGLSpriteBasicList::SetCursor(int32_t index, bool bOn)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (bOn)
    {
        SetFocus(index, true);
        m_nCursor = index;
        return;
    }
    if (m_nHover >= 0)
        SetFocus(m_nHover, true);
    else
        SetFocus(m_nCursor, false);
    m_nCursor = -1;
}

void KGLSpriteBasicList::SetFocus(int32_t index, bool bOn)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Setting the focus moves it in one pass: the entry at the index gains it and the others lose
    // it. An index of -1 matches no entry and so clears them all, which OnMouseMove uses when the
    // pointer is over empty space. A redraw is asked for when something changed.
    if (bOn)
    {
        bool bChanged = false;
        for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        {
            Entry *pEntry = m_entries[i];
            if (pEntry == nullptr)
                continue;
            const bool bFocus = (int32_t)i == index;
            if (pEntry->IsFocused() != bFocus)
            {
                pEntry->SetFocused(bFocus);
                bChanged = true;
            }
        }
        if (bChanged)
            InvalidateRect(nullptr);
        return;
    }
    Entry *pEntry = index >= 0 && (uint32_t)index < m_entries.GetLength() ? m_entries[index] : nullptr;
    if (pEntry != nullptr && pEntry->IsFocused())
    {
        pEntry->SetFocused(false);
        InvalidateRect(nullptr);
    }
}

int32_t KGLSpriteBasicList::GetFocusIndex()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        if (m_entries[i] != nullptr && m_entries[i]->IsFocused())
            return (int32_t)i;
    return -1;
}

void KGLSpriteBasicList::SetSelected(int32_t index, bool bSelect, bool bExclusive)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // An exclusive selection works like SetFocus: one pass selects the entry at the index and
    // deselects the rest, and an index outside the list deselects all of them.
    if (bSelect && bExclusive)
    {
        bool bChanged = false;
        for (uint32_t i = 0; i < m_entries.GetLength(); ++i)
        {
            Entry *pEntry = m_entries[i];
            if (pEntry == nullptr)
                continue;
            const bool bSelected = (int32_t)i == index;
            if (pEntry->IsSelected() != bSelected)
            {
                pEntry->SetSelected(bSelected);
                bChanged = true;
            }
        }
        if (bChanged)
            InvalidateRect(nullptr);
        return;
    }
    Entry *pEntry = index >= 0 && (uint32_t)index < m_entries.GetLength() ? m_entries[index] : nullptr;
    if (pEntry != nullptr && pEntry->IsSelected())
    {
        pEntry->SetSelected(false);
        InvalidateRect(nullptr);
    }
}

bool KGLSpriteBasicList::IsSelected(int32_t index)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Entry *pEntry = index >= 0 && (uint32_t)index < m_entries.GetLength() ? m_entries[index] : nullptr;
    return pEntry != nullptr && pEntry->IsSelected();
}

// The mark is checked when the pointer hovers and when a click is completed. Focus or hover that
// the entry already has stays until the pointer moves to another entry.
void KGLSpriteBasicList::SetDisabled(int32_t index, bool bDisabled)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Entry *pEntry = index >= 0 && (uint32_t)index < m_entries.GetLength() ? m_entries[index] : nullptr;
    if (pEntry != nullptr && pEntry->IsDisabled() != bDisabled)
    {
        pEntry->SetDisabled(bDisabled);
        InvalidateRect(nullptr);
    }
}

bool KGLSpriteBasicList::IsDisabled(int32_t index)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Entry *pEntry = index >= 0 && (uint32_t)index < m_entries.GetLength() ? m_entries[index] : nullptr;
    return pEntry != nullptr && pEntry->IsDisabled();
}

// Input ----------------------------------------------------------------------------------------

bool KGLSpriteBasicList::OnMouseMove(double x, double y, uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (m_bPressed != 0 && (m_nStyle & styleDragScroll) != 0)
        {
            // To the nearest pixel; a fraction left over stays in the last
            // point and adds up with the next move.
            const double d = std::nearbyint(y - m_yLast);
            if (d != 0 && std::isfinite(d))
            {
                // Moving the pointer down lowers the scroll position, so the content follows the
                // pointer: at scroll 100, a move of 30 down gives 70. The sum is limited before
                // the cast, because converting a double outside the range of int32_t is undefined.
                const double rNew = (double)m_yScroll - d;
                m_yScroll = rNew < INT32_MIN ? INT32_MIN : rNew > INT32_MAX ? INT32_MAX : (int32_t)rNew;
                ClampScrollY();
                UpdateStates();
                UpdateBars();
                InvalidateRect(nullptr);
                // Counted even when ClampScrollY held the content still, so a drag against the end
                // of the list is no click either.
                m_rDragDistance += std::fabs(d);
                m_xLast = x;
                m_yLast = y;
            }
        }
        else if (std::isfinite(y))
        {
            const double yClamped = y < INT32_MIN ? INT32_MIN : y > INT32_MAX ? INT32_MAX : y;
            const int32_t e = EntryAtView((int32_t)yClamped);
            Entry *pHit = EntryOf(e);
            // A disabled entry leaves hover and focus on the entry that had them before. Over
            // empty space e is -1 and SetFocus clears the focus.
            if (e != m_nHover && (pHit == nullptr || !pHit->IsDisabled()))
            {
                SetFocus(e, true);
                m_nHover = e;
            }
        }
    }
    return KGLSprite::OnMouseMove(x, y, nFlags);
}

void KGLSpriteBasicList::OnMouseLeave(uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if (m_nHover >= 0)
        {
            if (m_nCursor >= 0)
                SetFocus(m_nCursor, true);
            else
                SetFocus(m_nHover, false);
            m_nHover = -1;
        }
        // The pressed entry may have been removed since the press. The lookup compares addresses
        // without reading the entry, so OnRelease is not called on one that left the list.
        if (m_pPressedEntry != nullptr && IndexOfEntry(m_pPressedEntry) >= 0)
            m_pPressedEntry->OnRelease(this);
        m_pPressedEntry = nullptr;
        if (m_bPressed != 0)
        {
            ReleaseMouseCapture();
            // With the press forgotten, a button release that arrives later ends in OnLButtonUp
            // without a click.
            m_bPressed = 0;
        }
    }
    KGLSprite::OnMouseLeave(nFlags);
}

bool KGLSpriteBasicList::OnMouseWheel(int32_t nDelta, double x, double y, uint64_t nFlags)
{
    {
        KGLX_HOLD_SPRITE_LOCK(this);
        if ((m_nStyle & styleWheelScroll) != 0)
        {
            const int32_t first = BottomsIndex(m_bottoms, m_yScroll);
            // The step follows the height of the first visible entry: at height 40, a delta of 128
            // moves by 20, and -100 moves by -15. With the wheel style set the event counts as
            // handled even at the end of the content; without it the sprite gets it.
            int64_t h = (int64_t)TopOf(first + 1) - TopOf(first);
            if (h < 1)
                h = kDefaultWheelStep;
            // Truncated toward zero: 256 units move by one entry height.
            m_yScroll = Saturate((int64_t)m_yScroll + (int64_t)nDelta * h / 256);
            ClampScrollY();
            UpdateStates();
            UpdateBars();
            InvalidateRect(nullptr);
            return true;
        }
    }
    return KGLSprite::OnMouseWheel(nDelta, x, y, nFlags);
}

// Starts the state that OnMouseMove and OnLButtonUp work on: press time, last point and drag
// distance. The capture taken here is given back on release or when the pointer leaves.
bool KGLSpriteBasicList::OnLButtonDown(double x, double y, uint64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if ((m_flags & flagFocusable) != 0)
        SetKeyFocus();
    m_bPressed = 1;
    m_msecPress = (int64_t)KGLSpriteMilliseconds();
    m_rDragDistance = 0;
    m_xLast = x;
    m_yLast = y;
    SetMouseCapture();
    // Converting a value that is not finite to an integer is undefined, so it is replaced by -1
    // before the cast, and other values are limited to the range of int32_t.
    const double yClamped = !std::isfinite(y) ? -1 : y < INT32_MIN ? INT32_MIN : y > INT32_MAX ? INT32_MAX : y;
    m_pPressedEntry = EntryOf(EntryAtView((int32_t)yClamped));
    if (m_pPressedEntry != nullptr)
        m_pPressedEntry->OnPress(this);
    return true;
}

bool KGLSpriteBasicList::OnLButtonUp(double, double y, uint64_t)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_pPressedEntry != nullptr && IndexOfEntry(m_pPressedEntry) >= 0)
        m_pPressedEntry->OnRelease(this);
    m_pPressedEntry = nullptr;
    if (m_bPressed == 0)
        return true;
    ReleaseMouseCapture();
    m_bPressed = 0;
    const int64_t now = (int64_t)KGLSpriteMilliseconds();
    // The drag distance grows only in OnMouseMove with the drag-scroll style set; without that
    // style it stays 0 and the time alone decides.
    if (m_rDragDistance >= kClickDrag || now - m_msecPress >= kClickTime)
        return true;
    const double yClamped = !std::isfinite(y) ? -1 : y < INT32_MIN ? INT32_MIN : y > INT32_MAX ? INT32_MAX : y;
    Entry *pEntry = EntryOf(EntryAtView((int32_t)yClamped));
    if (pEntry == nullptr || pEntry->IsDisabled())
        return true;
    // The second click calls OnDoubleClick in place of OnClick, and forgetting the entry makes the
    // next one a first click again: releases at 0, 300 and 500 ms on one entry give click, double
    // click, click.
    if (pEntry == m_pLastClicked && now - m_msecLastClick < kDoubleClickTime)
    {
        m_pLastClicked = nullptr;
        pEntry->OnDoubleClick(this);
    }
    else
    {
        m_pLastClicked = pEntry;
        m_msecLastClick = now;
        pEntry->OnClick(this);
    }
    return true;
}

// Geometry and painting ---------------------------------------------------------------------

bool KGLSpriteBasicList::GetSpriteRect(KGLSpriteRect *pRect)
{
    KGLSpriteRect rect = {0, 0, -1, -1};
    const bool bOwn = KGLSprite::GetSpriteRect(&rect);
    if (m_nWidth == 0 || m_nHeight == 0)
    {
        if (bOwn && pRect != nullptr)
            *pRect = rect;
        return bOwn;
    }
    KGLSpriteRect list = {0, 0, m_nWidth - 1, m_nHeight - 1};
    LocalRectToParent(list);
    if (bOwn)
    {
        list.left = rect.left < list.left ? rect.left : list.left;
        list.top = rect.top < list.top ? rect.top : list.top;
        list.right = rect.right > list.right ? rect.right : list.right;
        list.bottom = rect.bottom > list.bottom ? rect.bottom : list.bottom;
    }
    if (pRect != nullptr)
        *pRect = list;
    return true;
}

bool KGLSpriteBasicList::IsHitPoint(double x, double y)
{
    if (m_nWidth != 0 && m_nHeight != 0)
        return x >= 0 && x < m_nWidth && y >= 0 && y < m_nHeight;
    return KGLSprite::IsHitPoint(x, y);
}

void KGLSpriteBasicList::DrawChildren(int nView)
{
    KGLSprite::DrawChildren(nView);
    KGLX_HOLD_SPRITE_LOCK(this);
    // Heights are asked for again on each draw, so an entry that changed its height is picked up
    // without a call to the list.
    Relayout(0);
}

void KGLSpriteBasicList::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    KGLSprite::PaintChildren(pContext, pView, nView);
    if (pContext == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    const uint32_t nCount =
        m_entries.GetLength() < m_bottoms.GetLength() ? m_entries.GetLength() : m_bottoms.GetLength();
    EntryRect rect;
    rect.x = Saturate(-(int64_t)m_xScroll);
    // Scrolled to the right, the rectangle is widened so that its right edge stays on the list's:
    // width 200 and scroll 30 give x -30 and width 230.
    rect.width = rect.x <= 0 ? Saturate((int64_t)m_nWidth + m_xScroll) : m_nWidth;
    // Starts at the first entry that reaches into the view instead of drawing the entries above
    // it. With a list height of 0 there is no lower limit and the loop runs to the last entry.
    for (uint32_t i = (uint32_t)BottomsIndex(m_bottoms, m_yScroll); i < nCount; ++i)
    {
        const int64_t top = (i > 0 ? m_bottoms[i - 1] : 0) - (int64_t)m_yScroll;
        // Below the list's area nothing more can show.
        if (m_nHeight > 0 && top >= m_nHeight)
            break;
        Entry *pEntry = m_entries[i];
        if (pEntry == nullptr)
            continue;
        rect.y = Saturate(top);
        rect.height = pEntry->GetHeight();
        pEntry->Draw(this, pContext, rect);
    }
}

// Copy and saved body ---------------------------------------------------------------------------

KGLObject *KGLSpriteBasicList::Duplicate()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSpriteBasicList *pCopy = new KGLSpriteBasicList(*this);
    if (pCopy == nullptr)
        return nullptr;
    if (m_nWidth != 0 && m_nHeight != 0)
        pCopy->SetListSize(m_nWidth, m_nHeight, IsBuffered());
    return pCopy;
}

int KGLSpriteBasicList::SaveObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    const int nSprite = KGLSprite::SaveObject(pStream);
    if (nSprite != 0)
        return nSprite;
    KGLX_HOLD_SPRITE_LOCK(this);
    // LoadObject reads these words by position, so order and count must change in both places.
    // Signed values are stored as their 32-bit pattern and cast back. Entries are not saved.
    const uint32_t words[7] = {
        GetBuffer() != nullptr ? 1u : 0u,
        m_nStyle,
        (uint32_t)m_nWidth,
        (uint32_t)m_nHeight,
        (uint32_t)m_nMargin,
        (uint32_t)m_xScroll,
        (uint32_t)m_yScroll,
    };
    for (uint32_t n : words)
        if (SavedBody::WriteWord(pStream, n) != 0)
            return 1;
    return 0;
}

int KGLSpriteBasicList::LoadObject(KSystem::KFileInterface *pStream)
{
    if (pStream == nullptr)
        return 1;
    if (KGLSprite::LoadObject(pStream) != 0)
        return 1;
    uint32_t words[7] = {0, 0, 0, 0, 0, 0, 0};
    // All words are read before a member of the list is set, so a body that ends early leaves
    // style, margin, scroll and size as they were, though the sprite part is already loaded.
    for (uint32_t &n : words)
        if (SavedBody::ReadWord(pStream, n) != 0)
            return 1;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nStyle = words[1];
    m_nMargin = (int32_t)words[4];
    m_xScroll = (int32_t)words[5];
    // Set before SetListSize, which works out the entry states from the scroll position and the
    // margin.
    m_yScroll = (int32_t)words[6];
    const int32_t nWidth = (int32_t)words[2], nHeight = (int32_t)words[3];
    if (nWidth != 0 && nHeight != 0)
        return SetListSize(nWidth, nHeight, (words[0] & 1) != 0) != 0 ? 1 : 0;
    ResetListSize();
    return 0;
}

} // namespace KovaraGL
