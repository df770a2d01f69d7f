/*
 * Keeps what a view shows in step with the view's size in three ways: scrolled through a buffer,
 * stacked as items, or placed inside a frame. Each SetViewSize passes the size to the layout view
 * and then adjusts the inside. The list holds its items twice, in m_items and as children, so
 * adding and removing must change both, and Relayout derives tops and extent from the list order.
 * As a scroll view's content, the list supplies through GetContentSize the size that sets the
 * scroller's range.
 */
#include "common/kovaraglx/sprite/kglx_sprite_scroll_views.h"

#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteScrollView, KovaraGL::KGLSpriteLayoutView)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteListView, KovaraGL::KGLSpriteLayoutView)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteFrameView, KovaraGL::KGLSpriteLayoutView)

// Scroll view --------------------------------------------------------------------

KGLSpriteScrollView::KGLSpriteScrollView() {}

KGLSpriteScrollView::~KGLSpriteScrollView()
{
    // The embedded scroller goes before the layout view's destructor runs:
    // the content lets go of it first.
    if (KGLSpriteLayoutView *pContent = m_refContent.Get())
    {
        m_scroller.DetachFrom(pContent);
        if (IndexOfChild(pContent) >= 0)
            DetachChild(pContent);
    }
}

void KGLSpriteScrollView::SetViewSize(const KGLSize &size)
{
    if (KGLSpriteLayoutView *pContent = m_refContent.Get())
    {
        // Taken by value before the base call, since the base may move the content; putting it
        // back keeps the scroll offset over a resize.
        const K3DVector position = pContent->GetParameter().vDst;
        KGLSpriteLayoutView::SetViewSize(size);
        pContent->SetPosition(position.x, position.y);
    }
    else
        KGLSpriteLayoutView::SetViewSize(size);
    int32_t w = 0;
    int32_t h = 0;
    GetImageSize(&w, &h);
    if (w != size.w || h != size.h)
        CreateBuffer(size.w, size.h, 0, 32, 0, false, false, 1);
    KGLSize sizeContent;
    KGLSpriteLayoutView *pContent = m_refContent.Get();
    // A content that reports no size, such as a list without items, leaves the scroller's range as
    // it was.
    if (pContent != nullptr && pContent->GetContentSize(&sizeContent))
        m_scroller.SetScrollRange(sizeContent, KGLImageRect(0, 0, m_sizeView.w, m_sizeView.h));
}

void KGLSpriteScrollView::OnAttachView(KGLSpriteLayoutView *pView)
{
    m_scroller.AttachTo(pView);
}

void KGLSpriteScrollView::OnDetachView(KGLSpriteLayoutView *pView)
{
    m_scroller.DetachFrom(pView);
}

// List view ------------------------------------------------------------------------

KGLSpriteListView::KGLSpriteListView() : m_nItemHeight(16) {}

KGLSpriteListView::~KGLSpriteListView()
{
    // The items stay alive and leave the view's children.
    RemoveAllItems();
}

// The size is written even when the answer is false. Five items of the default height 16 in a view
// 200 wide give (200, 80) and true; no items give (200, 0) and false.
bool KGLSpriteListView::GetContentSize(KGLSize *pSize)
{
    const KGLSize size(m_sizeView.w, (int32_t)m_items.GetLength() * m_nItemHeight);
    if (pSize != nullptr)
        *pSize = size;
    return size.w != 0 && size.h != 0;
}

void KGLSpriteListView::SetViewSize(const KGLSize &size)
{
    KGLSpriteLayoutView::SetViewSize(size);
    ResizeItems();
}

// An item's top follows from its index alone, so a change of order or height needs a new pass: at
// height 16 the fourth item sits at y 48.
void KGLSpriteListView::Relayout()
{
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        m_items[i]->SetPosition(0, (double)i * m_nItemHeight);
    m_sizeExtent.h = (int32_t)m_items.GetLength() * m_nItemHeight;
}

void KGLSpriteListView::ResizeItems()
{
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        m_items[i]->SetViewSize(KGLSize(m_sizeView.w, m_nItemHeight));
    m_sizeExtent.h = (int32_t)m_items.GetLength() * m_nItemHeight;
    InvalidateRect(nullptr);
}

void KGLSpriteListView::SetItemHeight(int32_t nHeight)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_nItemHeight = nHeight;
    Relayout();
    ResizeItems();
}

KGLSpriteLayoutView *KGLSpriteListView::GetItem(uint32_t index) const
{
    return index < m_items.GetLength() ? m_items[index] : nullptr;
}

int KGLSpriteListView::FindItem(KGLSprite *pSprite) const
{
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
    {
        if (m_items[i] == pSprite)
            return (int)i;
    }
    return -1;
}

int KGLSpriteListView::AddItem(KGLSpriteLayoutView *pItem)
{
    if (pItem == nullptr)
        return -1;
    KGLX_HOLD_SPRITE_LOCK(this);
    pItem->SetViewSize(KGLSize(m_sizeView.w, m_nItemHeight));
    // The list takes the item before the children do, so a failed Add returns with no child to
    // undo.
    const int index = m_items.Add(pItem);
    if (index < 0)
        return -1;
    AttachChild(pItem);
    Relayout();
    InvalidateSprite();
    return index;
}

int KGLSpriteListView::InsertItem(int index, KGLSpriteLayoutView *pItem)
{
    if (pItem == nullptr)
        return -1;
    KGLX_HOLD_SPRITE_LOCK(this);
    pItem->SetViewSize(KGLSize(m_sizeView.w, m_nItemHeight));
    const uint32_t count = m_items.GetLength();
    // Limits the index to 0..count: with three items, 7 is stored at 3 and -2 at 0. The sign is
    // tested first because a negative value cast to unsigned would become huge and land at the
    // end.
    const uint32_t at = index < 0 ? 0 : ((uint32_t)index < count ? (uint32_t)index : count);
    if (m_items.InsertAt(at, pItem) < 0)
        return -1;
    AttachChild(pItem);
    Relayout();
    return index;
}

// Compares addresses only and calls nothing on the sprite, so it also works for one that is being
// destroyed.
bool KGLSpriteListView::ForgetItem(KGLSprite *pItem)
{
    const int index = FindItem(pItem);
    if (index < 0)
        return false;
    m_items.RemoveAt((uint32_t)index);
    return true;
}

KGLSprite *KGLSpriteListView::DetachChild(KGLSprite *pChild)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSprite *pDetached = KGLSpriteLayoutView::DetachChild(pChild);
    if (ForgetItem(pChild))
        Relayout();
    return pDetached;
}

void KGLSpriteListView::RemoveItemAt(int index)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (index >= 0 && (uint32_t)index < m_items.GetLength())
    {
        KGLSprite *pItem = m_items[(uint32_t)index];
        // Calling the base version bypasses this class's override, which would take the item out
        // of m_items itself; the RemoveAt below would then remove the item after it.
        KGLSpriteLayoutView::DetachChild(pItem);
        m_items.RemoveAt((uint32_t)index);
    }
    Relayout();
}

KGLSpriteLayoutView *KGLSpriteListView::DetachItemAt(int index)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (index < 0 || (uint32_t)index >= m_items.GetLength())
        return nullptr;
    KGLSpriteLayoutView *pItem = m_items[(uint32_t)index];
    m_items.RemoveAt((uint32_t)index);
    KGLSpriteLayoutView::DetachChild(pItem);
    Relayout();
    return pItem;
}

void KGLSpriteListView::RemoveAllItems()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    KSystem::KArray<KGLSpriteLayoutView *> items;
    for (uint32_t i = 0; i < m_items.GetLength(); ++i)
        items.Add(m_items[i]);
    // The list is emptied before the children go, so it holds no pointer to an item already
    // detached; the copy keeps them reachable for the loop.
    m_items.RemoveAll();
    for (uint32_t i = 0; i < items.GetLength(); ++i)
        KGLSpriteLayoutView::DetachChild(items[i]);
    m_sizeExtent.h = 0;
}

// Frame view -------------------------------------------------------------------------

KGLSpriteFrameView::KGLSpriteFrameView()
{
    // The largest priority: drawn behind every other child, hit last.
    m_frame.ChangePriority(0x7FFFFFFF);
    AttachChild(&m_frame);
}

KGLSpriteFrameView::~KGLSpriteFrameView()
{
    DetachChild(&m_frame);
}

int KGLSpriteFrameView::SetFrame(const KGLSpriteFrame::ImageSet &set, const KGLSize &size)
{
    m_frame.SetFrameImages(set);
    ResizeFrame(size);
    return 0;
}

void KGLSpriteFrameView::SetViewSize(const KGLSize &size)
{
    KGLSpriteLayoutView::SetViewSize(size);
    ResizeFrame(size);
}

void KGLSpriteFrameView::GetClientRect(KGLImageRect *pRect)
{
    if (pRect != nullptr)
        *pRect = m_frame.GetInteriorRect();
}

void KGLSpriteFrameView::ResizeFrame(const KGLSize &size)
{
    KGLImageRect interior;
    {
        // Held over both calls so that the interior belongs to the size just set. The block ends
        // before the content is moved, so this hold does not last while the content's methods run.
        KGLX_HOLD_SPRITE_LOCK(&m_frame);
        m_frame.SetFrameSize(size.w, size.h);
        interior = m_frame.GetInteriorRect();
    }
    if (KGLSpriteLayoutView *pContent = m_refContent.Get())
    {
        pContent->SetPosition(interior.x, interior.y);
        pContent->SetViewSize(KGLSize(interior.w, interior.h));
    }
}

} // namespace KovaraGL
