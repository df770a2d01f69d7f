// Three layout views that differ in how they arrange what they show:
//
// - KGLSpriteScrollView shows a content larger than itself through an
//   off-screen buffer of its own size; an embedded mouse scroller lets the
//   user drag or wheel the content inside it.
// - KGLSpriteListView stacks item sprites vertically at a fixed item height
//   and sizes each item to its width; as the content of a scroll view it
//   makes a scrolling list.
// - KGLSpriteFrameView shows a nine-part frame of its own size behind its
//   content and places the content in the frame's interior.
//
// None is in the class-name factory map.  The embedded members (the
// scroller, the frame) leave the children before they are destroyed.
#pragma once

#include "common/kovara/ksys_array.h"
#include "common/kovaraglx/sprite/kglx_sprite_frame.h"
#include "common/kovaraglx/sprite/kglx_sprite_layout_view.h"
#include "common/kovaraglx/sprite/kglx_sprite_mouse_scroller.h"

#include <cstdint>

namespace KovaraGL {

class NSL_EXPORT KGLSpriteScrollView : public KGLSpriteLayoutView
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteScrollView)

public:
    KGLSpriteScrollView();
    virtual ~KGLSpriteScrollView();

    // Keeps the content where it was, gives the view a buffer of the size
    // (only when the size changes), then sets the scroll range from the
    // content's size.
    void SetViewSize(const KGLSize &size) override;
    // The scroller becomes the content's mouse listener and timer.
    void OnAttachView(KGLSpriteLayoutView *pView) override;
    void OnDetachView(KGLSpriteLayoutView *pView) override;

    KGLSpriteMouseScroller &GetScroller() { return m_scroller; }

protected:
    KGLSpriteMouseScroller m_scroller;
};

class NSL_EXPORT KGLSpriteListView : public KGLSpriteLayoutView
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteListView)

public:
    KGLSpriteListView();
    virtual ~KGLSpriteListView();

    // (view width, count x item height); true when both are non-zero.
    bool GetContentSize(KGLSize *pSize) override;
    // The layout view's, then every item sized to the new width.
    void SetViewSize(const KGLSize &size) override;

    void SetItemHeight(int32_t nHeight);
    int32_t GetItemHeight() const { return m_nItemHeight; }
    uint32_t GetItemCount() const { return m_items.GetLength(); }
    // Null when the index is not below the count.
    KGLSpriteLayoutView *GetItem(uint32_t index) const;
    int FindItem(KGLSprite *pSprite) const;
    // Sizes, appends and attaches (not owned) the item; its index.
    int AddItem(KGLSpriteLayoutView *pItem);
    // Inserts at the smaller of the index and the count; answers the index
    // passed in.
    int InsertItem(int index, KGLSpriteLayoutView *pItem);
    // Takes the item out of the children (alive) and the items; an index
    // out of range only relays the items.
    void RemoveItemAt(int index);
    // The same, answering the item (null out of range).
    KGLSpriteLayoutView *DetachItemAt(int index);
    // Every item out of the children (alive) and the list.
    void RemoveAllItems();

    // An item that leaves the children by other means (its own death
    // among them) leaves the list too, so that no pointer to it remains.
    KGLSprite *DetachChild(KGLSprite *pChild) override;

protected:
    // Items at (0, i x item height); the extent height count x item height.
    void Relayout();
    // Every item sized to (view width, item height), the view invalidated.
    void ResizeItems();

    // Takes the item out of the list (not the children); whether it was in.
    bool ForgetItem(KGLSprite *pItem);

    int32_t m_nItemHeight;
    // Not owned; each is also a non-owning child.
    KSystem::KArray<KGLSpriteLayoutView *> m_items;
};

class NSL_EXPORT KGLSpriteFrameView : public KGLSpriteLayoutView
{
    NSL_DECLARE_RUNTIME_CLASS(KGLSpriteFrameView)

public:
    KGLSpriteFrameView();
    virtual ~KGLSpriteFrameView();

    // The frame's parts, then the frame resized; 0.
    int SetFrame(const KGLSpriteFrame::ImageSet &set, const KGLSize &size);
    // The layout view's, then the frame resized to the same size.
    void SetViewSize(const KGLSize &size) override;
    // The frame's interior.
    void GetClientRect(KGLImageRect *pRect) override;

    KGLSpriteFrame &GetFrame() { return m_frame; }

protected:
    // The frame recomposed at the size; the content placed and sized to the
    // interior (empty at (0, 0) below the borders).
    void ResizeFrame(const KGLSize &size);

    KGLSpriteFrame m_frame;
};

} // namespace KovaraGL
