/*
 * Implements a node of a sprite tree: it keeps a priority-sorted child list, a block of paint
 * parameters, an optional image, buffer, view and drawer, and lists of filters, timers and queued
 * actions. Most setters change the parameter block under the sprite's lock and invalidate what
 * must be repainted, while queued actions recompute that block from a saved base on each run.
 * Children, filters and timers can be held as owned entries or as plain references, so the Add and
 * Attach variants differ in who deletes the object. Locked methods call one another, so the lock
 * must let its holder enter again.
 */
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "base/nsl_result.h"
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_context_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"

#include <cstring>
#include <new>

namespace KovaraGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(KovaraGL::KGLSprite, KovaraGL::KGLObject)

uint32_t g_defaultSpriteFlags = 16;

namespace {

// Sets a listener reference, or releases it when it refers to pListener,
// under the sprite's lock.
template <class T>
void ChangeListener(KGLSprite *pSprite, KSystem::KSmartReference<T> &refListener, T *pListener, bool bAttach)
{
    SpriteLockHold hold(pSprite);
    // Detaching only acts when pListener is still the current one, so a listener that has been
    // replaced can detach late without dropping its successor.
    if (bAttach)
        refListener = pListener;
    else if (refListener.Get() == pListener)
        refListener.ReleaseReference();
}

void InitParameter(KGLSprite::Parameter &param, uint32_t nFlags)
{
    // The block is reset first, so nothing from an earlier use survives. Zoom is then set to 1.0
    // on both axes, the factor that leaves the size unchanged.
    param = KGLSprite::Parameter{};
    param.nFlags = nFlags;
    param.vZoom.x = 1.0;
    param.vZoom.y = 1.0;
    param.xyCross = 90.0;
}

// Compares an ID with one component of a path. The component points into the middle of a longer
// string and has no terminator of its own, so its length is passed in.
bool IsIDComponent(const KSystem::KString &strID, const wchar_t *pwszComponent, uint32_t nLength)
{
    // Equal length is required before any character is read: "ab" does not match "abc", and the
    // loop below cannot run past the end of strID.
    if (strID.GetLength() != nLength)
        return false;
    for (uint32_t i = 0; i < nLength; ++i)
    {
        if (strID[i] != pwszComponent[i])
            return false;
    }
    return true;
}

// Copies an object through its own Duplicate and returns the copy as a T, which the caller then
// owns. If the copy turns out not to be a T it is deleted here and null is returned, so a mismatch
// leaks nothing.
template <class T> T *DuplicateAs(NSLObject *pSource)
{
    KGLObject *pObject = KSystem::TypedCast<KGLObject>(pSource);
    KGLObject *pCopy = pObject != nullptr ? pObject->Duplicate() : nullptr;
    T *pTyped = KSystem::TypedCast<T>(pCopy);
    if (pTyped == nullptr && pCopy != nullptr)
        delete pCopy;
    return pTyped;
}

} // namespace

KGLSprite::View3D::View3D()
    : vScreen{320.0f, 240.0f, 512.0f}, zScale(1.0f), pixelAspect(1.0f), xParallax(10.0f), zFocusRate(1.0f),
      xScreenDelta(0.0f), vEye{0.0, 0.0, 0.0}, vTarget{0.0, 0.0, 512.0}
{}

// Eight floats (three for the screen vector, five single values) take 32 bytes and two vectors of
// three doubles take 48, which gives the 80. Adding, widening or reordering a field with new
// padding breaks the build here.
static_assert(sizeof(KGLSprite::View3D) == 80, "the view block's stored form");
// SetParameter copies points as raw bytes, count times this size, so four points are 32 bytes.
static_assert(sizeof(KGLSprite::Vertex) == 8, "a point of the paint parameters");

NSLObject *KGLSprite::CreateObject()
{
    return new KGLSprite;
}

// The dirty rectangle starts with right and bottom below left and top, so it covers no area until
// something is invalidated.
KGLSprite::KGLSprite()
    : m_ptImageOrigin{0.0, 0.0}, m_flags(0), m_rectClickable{0, 0, 0, 0}, m_visible(1), m_priority(0),
      m_dirtyState(0), m_rectDirty{0, 0, -1, -1}, m_drawNesting(0), m_nBufferFreeze(0), m_pLock(GetDefaultLock())
{
    InitParameter(m_param, g_defaultSpriteFlags);
    // The action block starts with the literal flags, not the configurable default. This hardly
    // shows, because QueueAction overwrites the whole block when the first action enters an empty
    // queue.
    InitParameter(m_paramAction, 16);
}

// Builds a deep copy: drawer, filters, timers, actions, imager, buffer, view and children are
// duplicated, not shared. Delegating to the default constructor first gives every member a valid
// state before the pieces are added. The copy starts without a parent and without the source's
// listeners.
KGLSprite::KGLSprite(const KGLSprite &sprite) : KGLSprite()
{
    KGLSprite &source = const_cast<KGLSprite &>(sprite);
    KGLSpriteDrawer *pSourceDrawer = source.m_pDrawer.Get();
    bool bDrawerCopied = false;
    for (uint32_t i = 0; i < source.m_filters.GetLength(); ++i)
    {
        KGLSpriteDrawer *pFilter = source.m_filters.GetAt(i);
        KGLSpriteDrawer *pCopy = pFilter != nullptr ? DuplicateAs<KGLSpriteDrawer>(pFilter) : nullptr;
        // A filter that is null or cannot be copied still gets an empty entry, so the filters
        // after it keep the same index as in the source.
        if (pCopy == nullptr)
            m_filters.InsertEmpty(m_filters.GetLength());
        else if (pFilter == pSourceDrawer && !bDrawerCopied)
        {
            // The drawer that is one of the filters: the copy owns it as its
            // drawer and lists it without ownership at the same place.
            m_pDrawer = pCopy;
            m_filters.AddReference(pCopy);
            bDrawerCopied = true;
        }
        else if (m_filters.AddOwned(pCopy) < 0)
            delete pCopy;
    }
    // Reached when the drawer is not among the source's filters, or its copy there failed. It is
    // then duplicated on its own, without an entry in the filter list.
    if (!bDrawerCopied && pSourceDrawer != nullptr)
        m_pDrawer = DuplicateAs<KGLSpriteDrawer>(pSourceDrawer);
    if (m_pDrawer.Get() != nullptr)
        m_pDrawer->AttachSprite(this);

    for (uint32_t i = 0; i < source.m_timers.GetLength(); ++i)
    {
        KGLSpriteTimer *pTimer = source.m_timers.GetAt(i);
        KGLSpriteTimer *pCopy = pTimer != nullptr ? DuplicateAs<KGLSpriteTimer>(pTimer) : nullptr;
        // As with the filters, an empty entry holds the place of a timer that could not be copied.
        if (pCopy == nullptr)
            m_timers.InsertEmpty(m_timers.GetLength());
        else if (m_timers.AddOwned(pCopy) < 0)
            delete pCopy;
    }
    for (uint32_t i = 0; i < source.m_actions.GetLength(); ++i)
    {
        Action *pAction = source.m_actions.GetAt(i);
        Action *pCopy = pAction != nullptr ? DuplicateAs<Action>(pAction) : nullptr;
        // Actions keep their order but not their index: one that cannot be copied is left out. If
        // the queue cannot grow, the copy is deleted, as nothing else refers to it.
        if (pCopy != nullptr && m_actions.Add(pCopy) < 0)
            delete pCopy;
    }
    if (source.m_pImager.Get() != nullptr)
    {
        m_pImager = DuplicateAs<Imager>(source.m_pImager.Get());
        if (m_pImager.Get() != nullptr)
            m_pImager->AttachSprite(this);
    }
    if (source.m_pBuffer.Get() != nullptr)
    {
        m_pBuffer = DuplicateAs<Buffer>(source.m_pBuffer.Get());
        // The image references must point at the copied buffer's images, so they are taken from it
        // and not from the source.
        TakeBufferImages();
    }

    m_paramAction = source.m_paramAction;
    // The vertex pointer just copied belongs to the source's array and would dangle once the
    // source dies. The main block goes through SetParameter instead, which makes its own copy of
    // the points.
    m_paramAction.pVertices = nullptr;
    m_paramAction.nVertexCount = 0;
    SetParameter(source.m_param);
    m_flags = source.m_flags;
    m_visible = source.m_visible;
    m_priority = source.m_priority;
    m_id = source.m_id;

    if (source.m_pView.Get() != nullptr)
    {
        // The non-throwing new gives null when memory runs out; the copy then simply has no view.
        View3D *pView = new (std::nothrow) View3D(*source.m_pView.Get());
        m_pView = pView;
    }
    m_dirtyState = 2;

    // The source's children still have the source as parent, so AddChild duplicates each of them
    // and the new sprite owns the copies, even where the source only held a reference. Each child
    // copies its own children in the same way, so the whole subtree is duplicated.
    for (uint32_t i = 0; i < source.m_children.GetLength(); ++i)
    {
        KGLSprite *pChild = source.m_children.GetAt(i);
        if (pChild != nullptr)
            AddChild(pChild);
    }
}

KGLSprite::~KGLSprite()
{
    // The parent is read again once the lock is held, because another thread may have detached
    // this sprite during the wait.
    if (GetParent() != nullptr && LockAt(__FILE__, __LINE__, 100) == 0)
    {
        // A time-out leaves the parent's entry, which dies with this sprite.
        KGLSprite *pParent = GetParent();
        if (pParent != nullptr)
            pParent->DetachChild(this);
        Unlock();
    }
    // Children that are only referenced outlive this sprite, so their parent links are cut before
    // the list is emptied.
    ReleaseChildLinks();
    m_children.RemoveAll();
    m_refKeyListener.ReleaseReference();
    m_refMouseListener.ReleaseReference();
    m_refCapture.ReleaseReference();
    m_refFocus.ReleaseReference();
    m_hover.RemoveAll();
    m_refParent.ReleaseReference();
    m_pView = nullptr;
    m_pBuffer = nullptr;
    m_pImager = nullptr;
    m_refImage.ReleaseReference();
    m_refImage2.ReleaseReference();
    DeleteActions(true, 0);
    m_actions.RemoveAll();
    m_timers.RemoveAll();
    // Must come before the filter list is cleared: ReleaseDrawer looks in that list to find out
    // whether the drawer is owned there or here.
    ReleaseDrawer();
    m_filters.RemoveAll();
    m_id.FreeString();
    m_vertices.RemoveAll();
}

KGLObject *KGLSprite::Duplicate()
{
    return new KGLSprite(*this);
}

// Tree ---------------------------------------------------------------------------

bool KGLSprite::IsSelfOrAncestor(const KGLSprite *pSprite)
{
    // Walks up the parent links, starting with this sprite itself, so passing this sprite also
    // answers true. The callers use it to refuse an insertion that would close a loop in the tree,
    // which would make this walk endless.
    for (KGLSprite *p = this; p != nullptr; p = p->GetParent())
    {
        if (p == pSprite)
            return true;
    }
    return false;
}

// Finds where a child of the given priority belongs in the ascending list by binary search. With
// priorities 10, 20, 30 and a new 25, the probe at 1 sees 20 and moves lo to 2, the probe at 2
// sees 30 and moves hi to 1, and the result is 2. An equal priority returns the index of the
// match, so the new child goes in front of that one.
uint32_t KGLSprite::FindInsertIndex(int32_t nPriority)
{
    const int64_t n = m_children.GetLength();
    // Signed 64-bit bounds are needed because hi becomes -1 when the new priority is below the
    // first entry; an unsigned value would wrap and keep the loop going.
    int64_t lo = 0;
    int64_t hi = n;
    do
    {
        const int64_t mid = (lo + hi) / 2;
        KGLSprite *pChild = mid < n ? m_children.GetAt((uint32_t)mid) : nullptr;
        // A dead entry has no priority to compare, so halving cannot go on. The linear walk over
        // what is left of the range skips dead entries and stops at the first live one that is not
        // below nPriority. An empty list also ends up here and yields 0.
        if (pChild == nullptr)
        {
            // A dead entry (or the end) at the probe: walk the rest.
            for (int64_t i = lo; i <= hi && i < n; ++i)
            {
                KGLSprite *pAt = m_children.GetAt((uint32_t)i);
                if (pAt != nullptr && pAt->m_priority >= nPriority)
                    return (uint32_t)i;
            }
            // No live entry in the range is high enough, so the place is right behind the range,
            // limited to the end of the list.
            return (uint32_t)(hi + 1 < n ? hi + 1 : n);
        }
        const int32_t q = pChild->m_priority;
        if (q > nPriority)
            hi = mid - 1;
        else if (q == nPriority)
            return (uint32_t)mid;
        else
            lo = mid + 1;
    } while (lo <= hi);
    return (uint32_t)lo;
}

// Enters the child at its sorted place, as an owned or a referenced entry. The parent link is set
// only after the insertion succeeded, so a failed call leaves the child without a parent. Callers
// have to make sure beforehand that it has none.
bool KGLSprite::InsertChildEntry(KGLSprite *pChild, bool bOwned)
{
    uint32_t index = FindInsertIndex(pChild->m_priority);
    if (index > m_children.GetLength())
        index = m_children.GetLength();
    const int nAt = bOwned ? m_children.InsertOwned(index, pChild) : m_children.InsertReference(index, pChild);
    if (nAt < 0)
        return false;
    pChild->m_refParent = this;
    InvalidateRect(nullptr);
    return true;
}

// Moves pChild under this sprite without taking ownership; whoever created it still has to delete
// it. A child of another parent is detached there first, so it is never listed by two parents.
void KGLSprite::AttachChild(KGLSprite *pChild)
{
    // A sprite never becomes a child of itself or of its own descendant.
    if (pChild == nullptr || pChild->GetParent() == this || IsSelfOrAncestor(pChild))
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLSprite *pOldParent = pChild->GetParent();
    if (pOldParent != nullptr)
        pOldParent->DetachChild(pChild);
    InsertChildEntry(pChild, false);
}

// Takes ownership of pChild, unlike AttachChild. A child that already has a parent is left where
// it is and a duplicate is inserted, so the caller's pointer does not then name the sprite that
// was added here. A parentless ancestor is refused and stays with the caller.
void KGLSprite::AddChild(KGLSprite *pChild)
{
    if (pChild == nullptr || pChild->GetParent() == this)
        return;
    if (pChild->GetParent() != nullptr)
    {
        // The child stays with its parent; a copy joins here.
        pChild = DuplicateAs<KGLSprite>(pChild);
        if (pChild == nullptr)
            return;
    }
    else if (IsSelfOrAncestor(pChild))
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    // Ownership has already passed to this sprite, so a child that cannot be listed is deleted.
    if (!InsertChildEntry(pChild, true) && pChild != nullptr)
        delete pChild;
}

// Cuts the links between this sprite and a child that is leaving: parent, hover, focus and
// capture. Each reference is cleared before the child is notified, so a handler that looks back at
// this sprite no longer finds the child there.
void KGLSprite::ForgetChild(KGLSprite *pChild)
{
    pChild->m_refParent.ReleaseReference();
    for (uint32_t i = 0; i < m_hover.GetLength(); ++i)
    {
        if (m_hover.GetAt(i) == pChild)
        {
            // The entry is emptied, not removed, so the indices of the remaining hover entries
            // stay valid during the loop.
            m_hover.SetReferenceAt(i, nullptr);
            pChild->OnMouseLeave(0);
        }
    }
    if (m_refFocus.Get() == pChild)
    {
        m_refFocus.ReleaseReference();
        pChild->OnKillKeyFocus();
    }
    if (m_refCapture.Get() == pChild)
    {
        m_refCapture.ReleaseReference();
        pChild->OnMouseCaptureReleased();
    }
}

// Does for all children at once what ForgetChild does for one, but silently: no mouse-leave, focus
// or capture notification is sent. This also makes it fit for the destructor.
void KGLSprite::ReleaseChildLinks()
{
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        KGLSprite *pChild = m_children.GetAt(i);
        if (pChild != nullptr)
            pChild->m_refParent.ReleaseReference();
    }
    m_hover.RemoveAll();
    m_refFocus.ReleaseReference();
    m_refCapture.ReleaseReference();
}

// Takes the child off the list without deleting it and returns it, so a formerly owned child is
// now the caller's to delete. Null comes back when pChild is not in the list.
KGLSprite *KGLSprite::DetachChild(KGLSprite *pChild)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pChild == nullptr || m_children.IndexOf(pChild) < 0)
        return nullptr;
    ForgetChild(pChild);
    KGLSpriteRect rect;
    // The child's area is invalidated while the child is still listed, so the place it covered
    // gets repainted without it.
    if (pChild->GetSpriteRect(&rect))
        InvalidateRect(&rect);
    // The notifications may have changed the list: find the entry again.
    const int index = m_children.IndexOf(pChild);
    if (index >= 0)
        m_children.DetachAt((uint32_t)index);
    return pChild;
}

// Same steps as DetachChild, but the entry is removed together with its ownership: an owned child
// is deleted, a referenced one only leaves the list.
bool KGLSprite::RemoveChild(KGLSprite *pChild)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pChild == nullptr || m_children.IndexOf(pChild) < 0)
        return false;
    // The notifications run handlers that can alter the child list, which is why the index is
    // looked up only after them.
    ForgetChild(pChild);
    KGLSpriteRect rect;
    if (pChild->GetSpriteRect(&rect))
        InvalidateRect(&rect);
    const int index = m_children.IndexOf(pChild);
    if (index >= 0)
        m_children.RemoveAt((uint32_t)index, 1);
    return true;
}

void KGLSprite::DetachAllChildren()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    ReleaseChildLinks();
    // Counting down means a detached entry does not shift those still to be visited. The check
    // inside covers a list that became shorter by more than one entry.
    for (uint32_t i = m_children.GetLength(); i-- > 0;)
    {
        if (i < m_children.GetLength())
            m_children.DetachAt(i);
    }
    InvalidateRect(nullptr);
}

// Owned children are deleted with their entries, unlike in DetachAllChildren; referenced ones live
// on without a parent.
void KGLSprite::RemoveAllChildren()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    ReleaseChildLinks();
    m_children.RemoveAll();
    InvalidateRect(nullptr);
}

KGLSprite *KGLSprite::GetParent()
{
    return m_refParent.Get();
}

bool KGLSprite::IsOwnedChild(KGLSprite *pChild)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int index = m_children.IndexOf(pChild);
    return index >= 0 && KSystem::KReferenceArrayBase::IsOwningEntry(m_children.GetReferenceAt((uint32_t)index));
}

// Changes the priority and keeps the parent's list sorted by taking the sprite out and inserting
// it again. A sprite without a parent just stores the value. Since the move goes through
// DetachChild, a sprite that had hover, focus or capture in its parent loses it and is notified.
void KGLSprite::ChangePriority(int32_t nPriority)
{
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
    {
        m_priority = nPriority;
        return;
    }
    if (nPriority == m_priority)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    // Must be read before the detach, because the entry that records ownership is gone afterwards.
    const bool bOwned = pParent->IsOwnedChild(this);
    // The parent stays alive while this sprite moves within it.
    KSystem::KSmartReference<KGLSprite> refParent(pParent);
    pParent->DetachChild(this);
    // Set between removal and insertion: changing it earlier would leave the list unsorted, and
    // later the insertion would search with the old value. DetachChild has also cleared the parent
    // link, without which AddChild and AttachChild would return at once.
    m_priority = nPriority;
    if (bOwned)
        pParent->AddChild(this);
    else
        pParent->AttachChild(this);
}

// Resolves a path of IDs separated by backslashes, one level per call. For "a\b" the child "a" is
// found here and then searched for "b". A null or empty path names this sprite itself, so "a\"
// gives the same result as "a".
KGLSprite *KGLSprite::FindSpriteByID(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return this;
    const wchar_t *pwszSeparator = pwszPath;
    while (*pwszSeparator != 0 && *pwszSeparator != L'\\')
        ++pwszSeparator;
    const uint32_t nLength = (uint32_t)(pwszSeparator - pwszPath);
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_children.GetLength(); ++i)
    {
        KGLSprite *pChild = m_children.GetAt(i);
        // The decrement makes up for the entry that is removed. At index 0 the unsigned counter
        // wraps to its maximum and the loop's increment brings it back to 0, so the entry that
        // moved up is still visited.
        if (pChild == nullptr)
        {
            // The entry of a child that died: dropped here.
            m_children.RemoveAt(i--, 1);
            continue;
        }
        if (!IsIDComponent(pChild->m_id, pwszPath, nLength))
            continue;
        if (*pwszSeparator == 0)
            return pChild;
        // The first child whose ID matches decides the result: if its subtree lacks the rest of
        // the path, later siblings with the same ID are not tried.
        return pChild->FindSpriteByID(pwszSeparator + 1);
    }
    return nullptr;
}

void KGLSprite::SetID(const wchar_t *pwszID)
{
    m_id.InitString(pwszID);
}

// Buffer, text and the other hooks of derived sprites --------------------------------

int KGLSprite::CreateBuffer(int32_t nWidth, int32_t nHeight, uint32_t nFormat, uint32_t nDepth, uint64_t nFlags,
                            bool bZBuffer, bool bStereo, int nKind)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // An existing buffer object is used again, so nKind only counts when the sprite has none yet.
    if (m_pBuffer.Get() == nullptr)
        m_pBuffer = new Buffer(nKind);
    Buffer *pBuffer = m_pBuffer.Get();
    // The 64-bit flags are handed over as two halves, low first: 0x0000000200000005 becomes 5 and
    // 2.
    if (pBuffer == nullptr || pBuffer->CreateBuffer(nWidth, nHeight, nFormat, nDepth, (uint32_t)nFlags,
                                                    (uint32_t)(nFlags >> 32), bZBuffer, bStereo) != 0)
        return 1;
    TakeBufferImages();
    InvalidateRect(nullptr);
    return 0;
}

// Points the sprite's image references at the images inside its buffer. It has to run whenever the
// buffer is created or replaced.
void KGLSprite::TakeBufferImages()
{
    Buffer *pBuffer = m_pBuffer.Get();
    if (pBuffer == nullptr)
        return;
    m_refImage = static_cast<KGLImageObject *>(&pBuffer->GetImage());
    // Cleared first, so that a buffer without a second image does not leave an old one attached.
    m_refImage2.ReleaseReference();
    if (pBuffer->HasSecondImage())
        m_refImage2 = static_cast<KGLImageObject *>(&pBuffer->GetSecondImage());
}

void KGLSprite::ReleaseBuffer()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_pBuffer = nullptr;
}

bool KGLSprite::IsBuffered()
{
    return GetBuffer() != nullptr;
}

int KGLSprite::BufferOperation(int nCode)
{
    Buffer *pBuffer = GetBuffer();
    if (pBuffer == nullptr)
        return 1;
    // The extension operation of the buffer's context: the value goes to
    // its render-device attachment (a render device handed in this way).
    return pBuffer->GetContext().AttachRenderDevice(reinterpret_cast<K3DRenderDevice *>((uintptr_t)(uint32_t)nCode), 0,
                                                    0);
}

K3DRenderContext *KGLSprite::GetBufferContext()
{
    Buffer *pBuffer = GetBuffer();
    return pBuffer != nullptr ? &pBuffer->GetContext() : nullptr;
}

void KGLSprite::ResetBuffer()
{
    Buffer *pBuffer = GetBuffer();
    if (pBuffer != nullptr)
        pBuffer->GetContext().ExtendedOperation(0, 0);
}

// With bOwned the object is given away in every case: without a buffer to take it, it is deleted
// here, so the caller must not use it afterwards. An object that is not owned is left alone.
void KGLSprite::AttachBufferObject(KGLObject *pObject, bool bOwned)
{
    Buffer *pBuffer = GetBuffer();
    if (pBuffer != nullptr)
        pBuffer->AttachObject(pObject, bOwned);
    else if (bOwned && pObject != nullptr)
        delete pObject;
}

KGLSprite::Buffer *KGLSprite::GetBuffer()
{
    return m_pBuffer.Get();
}

// Returns whether the background fill is on. The colour is written even when the fill is off;
// without a buffer the result is false and pArgb is not touched.
bool KGLSprite::GetFillBackColor(uint32_t *pArgb)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Buffer *pBuffer = GetBuffer();
    if (pBuffer == nullptr)
        return false;
    if (pArgb != nullptr)
        *pArgb = pBuffer->GetFillColor();
    return pBuffer->IsFillBack();
}

int KGLSprite::SetFillBackColor(uint32_t nArgb, bool bFill)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Buffer *pBuffer = GetBuffer();
    if (pBuffer == nullptr)
        return 1;
    if (bFill)
        pBuffer->SetFillBackColor(nArgb);
    else
        pBuffer->DisableFillBack();
    InvalidateSprite();
    return 0;
}

KSystem::KString KGLSprite::GetText()
{
    return KSystem::KString();
}

void KGLSprite::SetText(const wchar_t *) {}
void KGLSprite::SetTextFont(const wchar_t *, int32_t) {}

bool KGLSprite::IsEnabled()
{
    // The flag stores the opposite state, so a sprite with no flags set is enabled.
    return (m_flags & flagDisabled) == 0;
}

void KGLSprite::SetEnable(bool bEnable)
{
    // An unchanged state returns early and causes no repaint.
    if (bEnable == IsEnabled())
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    // The flag is widened to 64 bits before it is inverted, so the mask has all upper bits set and
    // the high half of m_flags survives.
    if (bEnable)
        m_flags &= ~(uint64_t)flagDisabled;
    else
        m_flags |= flagDisabled;
    InvalidateSprite();
}

int32_t KGLSprite::GetScrollPos(int)
{
    return 0;
}

void KGLSprite::SetScrollPos(int32_t, int) {}

int32_t KGLSprite::GetScrollRange(int)
{
    return 0;
}

void KGLSprite::SetScrollRange(int32_t, int) {}

int32_t KGLSprite::GetScrollPageSize(int)
{
    return 0;
}

void KGLSprite::SetScrollPageSize(int32_t, int) {}

bool KGLSprite::IsButtonChecked()
{
    return false;
}

void KGLSprite::CheckButton(bool) {}

// Sets input and hit-test flags from one XML element and returns 1 for a tag it does not know.
// Attributes that are absent leave their flag as it was.
int KGLSprite::ReadXMLTag(KSystem::KXMLDocument *pElement, int)
{
    struct FlagAttribute
    {
        const wchar_t *m_pwszName;
        uint64_t m_nBit;
    };
    static const FlagAttribute s_basicFlags[] = {
        {L"hit_transparency", flagHitTransparent}, {L"modal_first", flagModalFirst}, {L"modal_end", flagModalEnd}};
    static const FlagAttribute s_inputFlags[] = {{L"key", flagNoKeyInput}, {L"wheel", flagNoWheelInput}};
    if (pElement == nullptr)
        return 1;
    const KSystem::KString &strTag = pElement->GetTag();
    // basic_flag sets its bits on "true"; input's bits refuse input and are
    // set on anything but "true".
    const bool bBasic = strTag == L"basic_flag";
    if (!bBasic && strTag != L"input")
        return 1;
    const FlagAttribute *pTable = bBasic ? s_basicFlags : s_inputFlags;
    const size_t nCount =
        bBasic ? sizeof(s_basicFlags) / sizeof(s_basicFlags[0]) : sizeof(s_inputFlags) / sizeof(s_inputFlags[0]);
    for (size_t i = 0; i < nCount; ++i)
    {
        const KSystem::KString *pValue = pElement->GetAttribute(pTable[i].m_pwszName);
        if (pValue == nullptr)
            continue;
        // The bit is cleared and then set again if the value asks for it. For basic_flag,
        // modal_first="true" compares true with true and sets the bit. For input, key="true"
        // compares true with false, so flagNoKeyInput stays clear, while key="false" sets it.
        m_flags &= ~pTable[i].m_nBit;
        if ((*pValue == L"true") == bBasic)
            m_flags |= pTable[i].m_nBit;
    }
    return 0;
}

// Parses the text and passes each top-level element to ReadXMLTag. An element that fails does not
// stop the ones after it; the result is 1 if at least one failed or the text could not be parsed.
int KGLSprite::InvokeCommands(const wchar_t *pwszXMLText)
{
    if (pwszXMLText == nullptr)
        return 1;
    KSystem::KXMLDocument document;
    if (document.ParseText(pwszXMLText, nullptr) != 0)
        return 1;
    int nResult = 0;
    for (uint32_t i = 0; i < document.GetChildCount(); ++i)
    {
        KSystem::KXMLDocument *pElement = document.GetChildAt(i);
        if (pElement != nullptr && pElement->GetNodeType() == KSystem::KXMLDocument::nodeElement &&
            ReadXMLTag(pElement, 0) != 0)
            nResult = 1;
    }
    return nResult;
}

void KGLSprite::AttachScrollBar(KGLSprite *, int) {}
void KGLSprite::DetachScrollBar(KGLSprite *, int) {}

// By ID --------------------------------------------------------------------------

#define KGLX_BY_ID(pwszID, Default, Expression)                                                                        \
    KGLX_HOLD_SPRITE_LOCK(this);                                                                                       \
    KGLSprite *pTarget = FindSpriteByID(pwszID);                                                                       \
    if (pTarget == nullptr)                                                                                            \
        return Default;                                                                                                \
    return Expression;

// The functions in this group share one pattern: the lock is held over both the search and the
// operation, a path that finds nothing returns the default, and a null or empty path addresses
// this sprite. Only the target's own visible flag is read here, not those of its parents.
bool KGLSprite::IsSpriteVisible(const wchar_t *pwszID)
{
    KGLX_BY_ID(pwszID, false, pTarget->m_visible != 0)
}

void KGLSprite::SetSpriteVisible(const wchar_t *pwszID,
                                 bool bVisible){KGLX_BY_ID(pwszID, , pTarget->SetVisible(bVisible))}

// The result 0 can mean priority 0 or that no sprite was found.
int32_t KGLSprite::GetSpritePriority(const wchar_t *pwszID)
{
    KGLX_BY_ID(pwszID, 0, pTarget->m_priority)
}

void KGLSprite::ChangeSpritePriority(const wchar_t *pwszID,
                                     int32_t nPriority){KGLX_BY_ID(pwszID, , pTarget->ChangePriority(nPriority))}

int32_t KGLSprite::GetSpriteTransparency(const wchar_t *pwszID)
{
    KGLX_BY_ID(pwszID, 0, pTarget->m_param.nTransparency)
}

void KGLSprite::SetSpriteTransparency(const wchar_t *pwszID, int32_t nTransparency)
{
    KGLX_BY_ID(pwszID, , pTarget->SetTransparency(nTransparency))
}

// The cast to void lets the macro's return statement stand in a function without a result. When
// the path finds nothing, pRect is not written.
void KGLSprite::GetSpriteRectangle(const wchar_t *pwszID, KGLSpriteRect *pRect)
{
    KGLX_BY_ID(pwszID, , (void)pTarget->GetSpriteRect(pRect))
}

void KGLSprite::GetSpriteTextRect(const wchar_t *pwszID, KGLSpriteRect *pRect){
    // Text sprites answer their text rectangle once they are in; every
    // other sprite its sprite rectangle.
    KGLX_BY_ID(pwszID, , (void)pTarget->GetSpriteRect(pRect))}

KSystem::KString KGLSprite::GetSpriteText(const wchar_t *pwszID)
{
    KGLX_BY_ID(pwszID, KSystem::KString(), pTarget->GetText())
}

void KGLSprite::SetSpriteText(const wchar_t *pwszID, const wchar_t *pwszText)
{
    KGLX_BY_ID(pwszID, , pTarget->SetText(pwszText))
}

void KGLSprite::SetSpriteTextFont(const wchar_t *pwszID, const wchar_t *pwszFace, int32_t nSize)
{
    KGLX_BY_ID(pwszID, , pTarget->SetTextFont(pwszFace, nSize))
}

void KGLSprite::SetSpriteImage(const wchar_t *, const wchar_t *) {}

bool KGLSprite::IsSpriteEnabled(const wchar_t *pwszID)
{
    KGLX_BY_ID(pwszID, false, pTarget->IsEnabled())
}

void KGLSprite::SetSpriteEnable(const wchar_t *pwszID, bool bEnable){KGLX_BY_ID(pwszID, , pTarget->SetEnable(bEnable))}

int32_t KGLSprite::GetSpriteScrollPos(const wchar_t *pwszID, int nDir)
{
    KGLX_BY_ID(pwszID, 0, pTarget->GetScrollPos(nDir))
}

void KGLSprite::SetSpriteScrollPos(const wchar_t *pwszID, int32_t nPos,
                                   int nDir){KGLX_BY_ID(pwszID, , pTarget->SetScrollPos(nPos, nDir))}

int32_t KGLSprite::GetSpriteScrollRange(const wchar_t *pwszID, int nDir)
{
    KGLX_BY_ID(pwszID, 0, pTarget->GetScrollRange(nDir))
}

void KGLSprite::SetSpriteScrollRange(const wchar_t *pwszID, int32_t nRange,
                                     int nDir){KGLX_BY_ID(pwszID, , pTarget->SetScrollRange(nRange, nDir))}

int32_t KGLSprite::GetSpriteScrollPageSize(const wchar_t *pwszID, int nDir)
{
    KGLX_BY_ID(pwszID, 0, pTarget->GetScrollPageSize(nDir))
}

void KGLSprite::SetSpriteScrollPageSize(const wchar_t *pwszID, int32_t nSize, int nDir)
{
    KGLX_BY_ID(pwszID, , pTarget->SetScrollPageSize(nSize, nDir))
}

bool KGLSprite::IsSpriteButtonChecked(const wchar_t *pwszID)
{
    KGLX_BY_ID(pwszID, false, pTarget->IsButtonChecked())
}

void KGLSprite::CheckSpriteButton(const wchar_t *pwszID, bool bCheck)
{
    KGLX_BY_ID(pwszID, , pTarget->CheckButton(bCheck))
}

#undef KGLX_BY_ID

// 3D view ------------------------------------------------------------------------

KGLSprite::View3D *KGLSprite::GetOrCreateView()
{
    // The view is created by the first setter that needs it. If memory runs out the result is null
    // and the setter does nothing.
    if (m_pView.Get() == nullptr)
        m_pView = new (std::nothrow) View3D;
    return m_pView.Get();
}

void KGLSprite::SetViewProjection(const K3DVector &vScreen, double zScale, double pixelAspect)
{
    View3D *pView = GetOrCreateView();
    if (pView == nullptr)
        return;
    // The view stores these values as floats, so GetViewProjection can return slightly different
    // numbers than were set here.
    pView->vScreen[0] = (float)vScreen.x;
    pView->vScreen[1] = (float)vScreen.y;
    pView->vScreen[2] = (float)vScreen.z;
    pView->zScale = (float)zScale;
    pView->pixelAspect = (float)pixelAspect;
}

void KGLSprite::SetViewParallax(double xParallax, double zFocusRate, double xScreenDelta)
{
    View3D *pView = GetOrCreateView();
    if (pView == nullptr)
        return;
    pView->xParallax = (float)xParallax;
    pView->zFocusRate = (float)zFocusRate;
    pView->xScreenDelta = (float)xScreenDelta;
}

void KGLSprite::SetViewCamera(const K3DVector &vEye, const K3DVector &vTarget)
{
    View3D *pView = GetOrCreateView();
    if (pView == nullptr)
        return;
    // The eye and target vectors keep their full double precision, unlike the values of the other
    // two setters.
    pView->vEye = vEye;
    pView->vTarget = vTarget;
    InvalidateRect(nullptr);
}

// Reading does not create a view: without one the result is false and the outputs are left
// untouched. Each output pointer may be null.
bool KGLSprite::GetViewProjection(K3DVector *pScreen, double *pzScale, double *pPixelAspect)
{
    const View3D *pView = m_pView.Get();
    if (pView == nullptr)
        return false;
    if (pScreen != nullptr)
        *pScreen = K3DVector{pView->vScreen[0], pView->vScreen[1], pView->vScreen[2]};
    if (pzScale != nullptr)
        *pzScale = pView->zScale;
    if (pPixelAspect != nullptr)
        *pPixelAspect = pView->pixelAspect;
    return true;
}

// Without a view the answer is 0.0, but a new view starts with 10.0. Setting just the camera on a
// sprite without a view therefore changes this result from 0.0 to 10.0.
double KGLSprite::GetViewParallax()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_pView.Get() != nullptr ? m_pView->xParallax : 0.0;
}

double KGLSprite::GetViewFocusRate()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_pView.Get() != nullptr ? m_pView->zFocusRate : 1.0;
}

double KGLSprite::GetViewScreenDelta()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    return m_pView.Get() != nullptr ? m_pView->xScreenDelta : 0.0;
}

const wchar_t *KGLSprite::GetScriptClassName()
{
    return L"Sprite";
}

// Action queue ---------------------------------------------------------------------

void KGLSprite::TakeAnimatedBlock(const Parameter &param)
{
    // The sprite's own vertex pointer and count are kept across the assignment. The animated block
    // may carry a pointer saved when the queue was started, and SetParameter can have replaced the
    // array since then.
    Vertex *pVertices = m_param.pVertices;
    const uint32_t nVertexCount = m_param.nVertexCount;
    m_param = param;
    m_param.pVertices = pVertices;
    m_param.nVertexCount = nVertexCount;
}

// Takes ownership of the action and puts it at either end of the queue. Actions run in queue order
// on the same working block, so one inserted at the front works on the base values and the later
// ones see its result.
void KGLSprite::QueueAction(Action *pAction, bool bFront)
{
    if (pAction == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    // The first action of an empty queue saves the present parameters as the base. Each later run
    // starts from this copy, so position or zoom set directly in the meantime is overwritten by
    // the next run.
    if (m_actions.GetLength() == 0)
        m_paramAction = m_param;
    const int nIndex = bFront ? m_actions.InsertAt(0, pAction) : m_actions.Add(pAction);
    if (nIndex < 0)
    {
        // The queue could not grow: the sprite was handed the action, so it
        // still disposes of it.
        delete pAction;
        return;
    }
    // A run with no elapsed time applies the action's starting state at once, without waiting for
    // the next tick.
    RunActions(0);
}

void KGLSprite::AddAction(Action *pAction)
{
    QueueAction(pAction, false);
}

void KGLSprite::InsertAction(Action *pAction)
{
    QueueAction(pAction, true);
}

KGLSpriteAction *KGLSprite::SetActionLinearTo(uint32_t nDuration, uint32_t nTransparency, const K2DVector *pPosition,
                                              const K2DVector *pZoom, double a0, double a1)
{
    // The action is fully set up before AddAction, because queuing it already runs it once.
    // Transparency is always part of it; a null position or zoom leaves that part out.
    KGLSpriteAction *pAction = new KGLSpriteAction;
    pAction->SetTransparencyTo(this, nTransparency);
    if (pPosition != nullptr)
        pAction->SetMoveTo(this, pPosition->x, pPosition->y, a0, a1);
    if (pZoom != nullptr)
        pAction->SetZoomTo(this, pZoom->x, pZoom->y, a0, a1);
    pAction->SetDuration(nDuration, 0);
    pAction->SetActionType(Action::actionOnce);
    AddAction(pAction);
    return pAction;
}

// Deletes all actions, or those of type nMode when bAll is false, and tells whether there were
// any. It does not take the lock, which is up to the caller.
bool KGLSprite::DeleteActions(bool bAll, uint32_t nMode)
{
    bool bAny = false;
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
    {
        Action *pAction = m_actions[i];
        if (pAction != nullptr && (bAll || pAction->GetActionType() == nMode))
        {
            // The slot is emptied before the delete, so the queue never holds a pointer to a
            // destroyed action. Compact closes the gaps after the loop, which keeps the indices
            // stable while it runs.
            m_actions[i] = nullptr;
            delete pAction;
            bAny = true;
        }
    }
    m_actions.Compact();
    return bAny;
}

// Brings the selected actions to their end state at once and deletes them. With bOnceOnly, actions
// of other types stay in the queue.
void KGLSprite::FlushSelectedActions(bool bOnceOnly)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Parameter work = m_paramAction;
    bool bAny = false;
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
    {
        Action *pAction = m_actions[i];
        if (pAction == nullptr || (bOnceOnly && pAction->GetActionType() != Action::actionOnce))
            continue;
        pAction->Finish(work);
        m_actions[i] = nullptr;
        delete pAction;
        bAny = true;
    }
    m_actions.Compact();
    // With nothing finished m_param must stay as it is; writing the working block back would undo
    // values set directly since the queue was started.
    if (!bAny)
        return;
    // The area is invalidated before and after the new parameters are taken, as the sprite may
    // jump to another place.
    InvalidateSprite();
    const bool bFilterChanged = work.paramFilter != m_param.paramFilter || work.paramFilter2 != m_param.paramFilter2;
    TakeAnimatedBlock(work);
    if (bFilterChanged)
        InvalidateRect(nullptr);
    else
        InvalidateSprite();
}

void KGLSprite::FlushActions()
{
    FlushSelectedActions(false);
}

void KGLSprite::FlushOnceActions()
{
    FlushSelectedActions(true);
}

// Drops the actions without finishing them: the sprite stays as the last run left it, while
// FlushActions moves it to the end values.
void KGLSprite::ClearActions()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    DeleteActions(true, 0);
}

void KGLSprite::RemoveActionsByMode(uint32_t nMode)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    DeleteActions(false, nMode);
}

// Advances every action by nElapsed and takes over the result. The work starts from the base block
// each time, not from the last result, so repeated runs do not add up. An action whose Advance
// returns true is finished and is deleted.
void KGLSprite::RunActions(uint32_t nElapsed)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    Parameter work = m_paramAction;
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
    {
        Action *pAction = m_actions[i];
        if (pAction != nullptr && pAction->Advance(work, nElapsed))
        {
            m_actions[i] = nullptr;
            delete pAction;
        }
    }
    m_actions.Compact();

    KGLSpriteRect rectOld;
    // The old rectangle has to be read before the new parameters are taken, since it is computed
    // from the current state.
    const bool bOld = GetSpriteRect(&rectOld);
    const bool bFilterChanged = work.paramFilter != m_param.paramFilter || work.paramFilter2 != m_param.paramFilter2;
    TakeAnimatedBlock(work);
    if (bFilterChanged)
    {
        InvalidateRect(nullptr);
        return;
    }
    KGLSprite *pParent = GetParent();
    if (pParent == nullptr)
        return;
    KGLSpriteRect rectNew;
    if (bOld && GetSpriteRect(&rectNew))
    {
        // One rectangle covers both the old and the new place: (0, 0, 10, 10) and (5, -2, 15, 8)
        // give (0, -2, 15, 10). It goes to the parent, which has to repaint what the sprite
        // uncovered.
        const KGLSpriteRect rectUnion = {rectOld.left < rectNew.left ? rectOld.left : rectNew.left,
                                         rectOld.top < rectNew.top ? rectOld.top : rectNew.top,
                                         rectOld.right > rectNew.right ? rectOld.right : rectNew.right,
                                         rectOld.bottom > rectNew.bottom ? rectOld.bottom : rectNew.bottom};
        pParent->InvalidateRect(&rectUnion);
    }
    else
        pParent->InvalidateRect(nullptr);
}

// Counts only actions that run once. A sprite with nothing but other types of action in its queue
// answers false, so waiting for this to turn false can come to an end.
bool KGLSprite::IsAction()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
    {
        Action *pAction = m_actions[i];
        if (pAction != nullptr && pAction->GetActionType() == Action::actionOnce)
            return true;
    }
    return false;
}

void KGLSprite::PauseAllActions()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
        if (m_actions[i] != nullptr)
            m_actions[i]->Pause();
}

void KGLSprite::RestartAllActions()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_actions.GetLength(); ++i)
        if (m_actions[i] != nullptr)
            m_actions[i]->Restart();
}

// Imager -------------------------------------------------------------------------------

void KGLSprite::SetImager(Imager *pImager)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_pImager = pImager;
    if (pImager != nullptr)
        pImager->AttachSprite(this);
}

// The animator is loaded before it is installed, so a failed load returns its error code and
// leaves the present imager in use.
int KGLSprite::LoadImage(const wchar_t *pwszPath)
{
    KGLSpriteAnimator *pAnimator = new KGLSpriteAnimator;
    const int nResult = pAnimator->LoadAnimation(pwszPath);
    if (nResult != 0)
    {
        delete pAnimator;
        return nResult;
    }
    SetImager(pAnimator);
    return 0;
}

int KGLSprite::AttachAnimation(KGLImageObject *pImage, const KGLImageRect *pRect)
{
    KGLSpriteAnimator *pAnimator = new KGLSpriteAnimator;
    pAnimator->SetImage(pImage, pRect);
    SetImager(pAnimator);
    return 0;
}

void KGLSprite::BeginAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd, uint32_t iAnimeStart,
                               uint32_t msecDuration)
{
    // The call has no effect when the sprite has no imager or one that is not a KGLSpriteAnimator.
    KGLSpriteAnimator *pAnimator = KSystem::TypedCast<KGLSpriteAnimator>(m_pImager.Get());
    if (pAnimator != nullptr)
        pAnimator->SetAnimation(nLoop, iLoopStart, iLoopEnd, iAnimeStart, msecDuration);
}

void KGLSprite::SetLoopAnimation(int32_t nLoop, uint32_t iLoopStart, uint32_t iLoopEnd)
{
    KGLSpriteAnimator *pAnimator = KSystem::TypedCast<KGLSpriteAnimator>(m_pImager.Get());
    if (pAnimator != nullptr)
        pAnimator->SetLoop(nLoop, iLoopStart, iLoopEnd);
}

// Non-virtual operations -----------------------------------------------------------

void KGLSprite::SetDefaultFlags(uint32_t nFlags)
{
    // Read by the constructor only, so sprites that already exist keep their flags.
    g_defaultSpriteFlags = nFlags;
}

uint32_t KGLSprite::GetDefaultFlags()
{
    return g_defaultSpriteFlags;
}

// Replaces the whole parameter block. The caller's vertices are copied into the sprite's own
// array, so the caller may free them after the call.
void KGLSprite::SetParameter(const Parameter &param)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    // The vertices are copied first: the source may be this sprite's own.
    KSystem::KArray<Vertex> vertices;
    // If memory for the copy runs out, the other parameters are still taken and the sprite ends up
    // without vertices.
    const bool bVertices =
        param.nVertexCount != 0 && param.pVertices != nullptr && vertices.Resize(param.nVertexCount) == 0;
    if (bVertices)
        std::memcpy(vertices.GetBuffer(), param.pVertices, param.nVertexCount * sizeof(Vertex));
    m_param = param;
    if (bVertices)
    {
        m_vertices = vertices;
        m_param.pVertices = m_vertices.GetBuffer();
        // The count comes from the array that now holds the points, so pointer and count describe
        // the same memory.
        m_param.nVertexCount = m_vertices.GetLength();
    }
    else
    {
        // The vertex pointer always points into this sprite's own array.
        m_param.pVertices = nullptr;
        m_param.nVertexCount = 0;
    }
    InvalidateSprite();
}

void KGLSprite::ClearPaintFlagsHighByte()
{
    // Only the top eight bits are cleared, so 0x81000010 becomes 0x00000010. If they are already
    // zero there is no repaint.
    if ((m_param.nFlags & 0xFF000000u) == 0)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_param.nFlags &= 0x00FFFFFFu;
    InvalidateSprite();
}

void KGLSprite::ModifySpriteFlags(uint32_t nAdd, uint32_t nRemove)
{
    // Removal is applied last and wins over adding: flags 1 with nAdd 6 and nRemove 2 give 5.
    const uint32_t nFlags = (m_param.nSpriteFlags | nAdd) & ~nRemove;
    if (nFlags == m_param.nSpriteFlags)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_param.nSpriteFlags = nFlags;
    InvalidateSprite();
}

void KGLSprite::SetPosition(double x, double y)
{
    // Keeps the present depth and changes only x and y.
    SetPosition3D(x, y, m_param.vDst.z);
}

void KGLSprite::SetPosition3D(double x, double y, double z)
{
    if (m_param.vDst.x == x && m_param.vDst.y == y && m_param.vDst.z == z)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    // This pair of calls marks the place the sprite leaves and the place it arrives at. Without
    // the first one the old picture would remain visible. The other setters that change the
    // sprite's outline do the same.
    InvalidateSprite();
    m_param.vDst = K3DVector{x, y, z};
    InvalidateSprite();
}

void KGLSprite::SetPositionVector(const K3DVector &v)
{
    SetPosition3D(v.x, v.y, v.z);
}

void KGLSprite::SetCenter(double x, double y)
{
    if (m_param.vCenter.x == x && m_param.vCenter.y == y)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_param.vCenter = K2DVector{x, y};
    InvalidateSprite();
}

void KGLSprite::SetZoom(double x, double y)
{
    if (m_param.vZoom.x == x && m_param.vZoom.y == y)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_param.vZoom = K2DVector{x, y};
    InvalidateSprite();
}

void KGLSprite::SetAngle(double rDegrees)
{
    // The comparison is exact, so 0 and 360 degrees count as different and cause a repaint.
    if (m_param.zAngle == rDegrees)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_param.zAngle = rDegrees;
    InvalidateSprite();
}

void KGLSprite::SetTransparency(int32_t nTransparency)
{
    if (m_param.nTransparency == nTransparency)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_param.nTransparency = nTransparency;
    // One call is enough here, because transparency does not move or resize the sprite.
    InvalidateSprite();
}

void KGLSprite::SetFilterParam(int32_t n)
{
    if (m_param.paramFilter == n)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_param.paramFilter = n;
    InvalidateRect(nullptr);
}

void KGLSprite::SetFilter2Param(int32_t n)
{
    if (m_param.paramFilter2 == n)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_param.paramFilter2 = n;
    InvalidateRect(nullptr);
}

// Removal wins over adding, as in ModifySpriteFlags. It neither locks nor repaints, and calling it
// with two zeros just reads the flags.
uint64_t KGLSprite::ModifyFlags(uint64_t nAdd, uint64_t nRemove)
{
    m_flags = (m_flags | nAdd) & ~nRemove;
    return m_flags;
}

void KGLSprite::SetClickableRect(const KGLSpriteRect &rect)
{
    // Unlock may only follow a lock that was obtained, so on failure the rectangle is left
    // unchanged.
    if (Lock(-1) != 0)
        return;
    m_rectClickable = rect;
    Unlock();
}

void KGLSprite::SetVisible(bool bVisible)
{
    if ((m_visible != 0) == bVisible)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    InvalidateSprite();
    m_visible = bVisible ? 1 : 0;
    InvalidateSprite();
}

// Detaches the sprite from its parent but gives up after nTimeout, returning lockTimeout with the
// sprite still attached. Without a parent it succeeds at once.
int KGLSprite::DetachSyncTimeout(int64_t nTimeout)
{
    if (GetParent() == nullptr)
        return 0;
    const int nStatus = LockAt(__FILE__, __LINE__, nTimeout);
    if (nStatus == lockTimeout)
    {
        nslTrace("timeout lock at KGLSprite::DetachSyncTimeout (%s)\n", GetClassName());
        return lockTimeout;
    }
    KGLSprite *pParent = GetParent();
    if (pParent != nullptr)
        pParent->DetachChild(this);
    // Only a lock that was really taken by this call is released again.
    if (nStatus == lockTaken)
        Unlock();
    return 0;
}

// Images and hooks -------------------------------------------------------------------

KGLImageObject *KGLSprite::GetImage() const
{
    return m_refImage.Get();
}

KGLImageObject *KGLSprite::GetSecondImage() const
{
    return m_refImage2.Get();
}

// Sets the images as references and drops the sprite's own buffer, so a sprite shows either
// attached images or its buffer.
void KGLSprite::AttachImage(KGLImageObject *pImage, KGLImageObject *pImage2)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_refImage.Get() != nullptr)
        InvalidateSprite();
    m_refImage = pImage;
    m_refImage2 = pImage2;
    m_pBuffer = nullptr;
    // The origin is reset first, so it is zero for a null image or one whose information cannot be
    // read, and not left over from the previous image.
    m_ptImageOrigin = K2DVector{0.0, 0.0};
    KGLImageInfo info;
    if (pImage != nullptr)
    {
        if (pImage->GetImageInfo(&info) == 0)
            m_ptImageOrigin = K2DVector{(double)info.ptOrigin.x, (double)info.ptOrigin.y};
        InvalidateSprite();
    }
}

void KGLSprite::GetImageSize(int32_t *pWidth, int32_t *pHeight)
{
    KGLImageInfo info;
    const bool bInfo = GetImageInfo(&info) == 0;
    if (pWidth != nullptr)
        *pWidth = bInfo ? info.width : 0;
    if (pHeight != nullptr)
        *pHeight = bInfo ? info.height : 0;
}

int KGLSprite::GetImageInfo(KGLImageInfo *pInfo)
{
    KGLImageObject *pImage = m_refImage.Get();
    if (pImage == nullptr || pInfo == nullptr)
        return 1;
    // Every error of the image is reduced to 1, the same result as for a missing image or a null
    // pInfo.
    return pImage->GetImageInfo(pInfo) == 0 ? 0 : 1;
}

// Gives up the drawer without deleting it twice. If a filter entry owns the same object, the
// pointer is only detached and the list deletes it later. If the entry is a plain reference, as
// the copy constructor makes it, or there is none, the drawer is deleted here.
void KGLSprite::ReleaseDrawer()
{
    KGLSpriteDrawer *pDrawer = m_pDrawer.Get();
    if (pDrawer == nullptr)
        return;
    const int index = m_filters.IndexOf(pDrawer);
    if (index >= 0 && KSystem::KReferenceArrayBase::IsOwningEntry(m_filters.GetReferenceAt((uint32_t)index)))
        m_pDrawer.Detach();
    else
        m_pDrawer = nullptr;
}

void KGLSprite::SetDrawer(KGLSpriteDrawer *pDrawer)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // Setting the same drawer again must return here; otherwise ReleaseDrawer could delete the
    // object that is about to be installed.
    if (pDrawer == m_pDrawer.Get())
        return;
    ReleaseDrawer();
    m_pDrawer = pDrawer;
    if (pDrawer != nullptr)
        pDrawer->AttachSprite(this);
}

// Lists the filter without owning it. Unlike the timers, filters are not checked for duplicates,
// so attaching one twice lists it twice.
void KGLSprite::AttachFilter(KGLSpriteDrawer *pFilter)
{
    if (pFilter == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    m_filters.AddReference(pFilter);
    InvalidateRect(nullptr);
}

void KGLSprite::AddFilter(KGLSpriteDrawer *pFilter)
{
    if (pFilter == nullptr)
        return;
    KGLX_HOLD_SPRITE_LOCK(this);
    if (m_filters.AddOwned(pFilter) < 0)
        delete pFilter;
    InvalidateRect(nullptr);
}

void KGLSprite::RemoveFilter(KGLSpriteDrawer *pFilter)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    if (pFilter != nullptr && m_filters.IndexOf(pFilter) >= 0)
    {
        // A filter that is also the drawer goes once: with its owning
        // entry, or as the drawer.
        if (pFilter == m_pDrawer.Get())
            ReleaseDrawer();
        // The search is repeated because ReleaseDrawer may just have deleted the filter, and an
        // index found before could be out of date.
        const int index = m_filters.IndexOf(pFilter);
        if (index >= 0)
            m_filters.RemoveAt((uint32_t)index, 1);
    }
    InvalidateRect(nullptr);
}

void KGLSprite::RemoveAllFilters()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    // A drawer that is also a filter goes along with the list. One that is not listed stays in
    // use.
    if (m_pDrawer.Get() != nullptr && m_filters.IndexOf(m_pDrawer.Get()) >= 0)
        ReleaseDrawer();
    m_filters.RemoveAll();
    InvalidateRect(nullptr);
}

KGLSpriteDrawer *KGLSprite::FindFilter(const NSLRuntimeClass *pClass)
{
    uint32_t nPos = 0;
    return FindNextFilter(pClass, nPos);
}

// Continues a search from nPos and leaves nPos behind the match, so repeated calls visit every
// match. In a list A, B, A a search for A returns entry 0 with nPos 1, then entry 2 with nPos 3,
// then null.
KGLSpriteDrawer *KGLSprite::FindNextFilter(const NSLRuntimeClass *pClass, uint32_t &nPos)
{
    KGLSpriteDrawer *pFound = nullptr;
    SpriteLockHold hold(this);
    while (pFound == nullptr && nPos < m_filters.GetLength())
    {
        KGLSpriteDrawer *pFilter = m_filters.GetAt(nPos++);
        if (pFilter != nullptr && pFilter->IsKindOf(pClass))
            pFound = pFilter;
    }
    return pFound;
}

void KGLSprite::AttachMouseListener(KGLSpriteMouseListener *pListener)
{
    ChangeListener(this, m_refMouseListener, pListener, true);
}

void KGLSprite::DetachMouseListener(KGLSpriteMouseListener *pListener)
{
    ChangeListener(this, m_refMouseListener, pListener, false);
}

KGLSpriteMouseListener *KGLSprite::GetMouseListener() const
{
    return m_refMouseListener.Get();
}

void KGLSprite::AttachKeyListener(KGLSpriteKeyListener *pListener)
{
    ChangeListener(this, m_refKeyListener, pListener, true);
}

void KGLSprite::DetachKeyListener(KGLSpriteKeyListener *pListener)
{
    ChangeListener(this, m_refKeyListener, pListener, false);
}

KGLSpriteKeyListener *KGLSprite::GetKeyListener() const
{
    return m_refKeyListener.Get();
}

// Timers ---------------------------------------------------------------------------

int KGLSprite::FindTimerEntry(const KGLSpriteTimer *pTimer) const
{
    return m_timers.IndexOf(pTimer);
}

void KGLSprite::AttachTimer(KGLSpriteTimer *pTimer)
{
    if (pTimer == nullptr)
        return;
    SpriteLockHold hold(this);
    // A timer is listed once at most, so attaching it again changes nothing.
    if (FindTimerEntry(pTimer) < 0)
        m_timers.AddReference(pTimer);
}

void KGLSprite::AddTimer(KGLSpriteTimer *pTimer)
{
    if (pTimer == nullptr)
        return;
    SpriteLockHold hold(this);
    // A timer that is already listed keeps its entry as it is, even if that one does not own it.
    if (FindTimerEntry(pTimer) < 0)
        m_timers.AddOwned(pTimer);
}

// An owned timer is deleted with its entry, while an attached one is only taken off the list. A
// timer that is not listed is ignored.
void KGLSprite::RemoveTimer(KGLSpriteTimer *pTimer)
{
    KGLX_HOLD_SPRITE_LOCK(this);
    const int index = FindTimerEntry(pTimer);
    if (index >= 0)
        m_timers.RemoveAt((uint32_t)index, 1);
}

void KGLSprite::RemoveAllTimers()
{
    KGLX_HOLD_SPRITE_LOCK(this);
    m_timers.RemoveAll();
}

// Returns the first match in list order, or null. Empty entries, such as those the copy
// constructor leaves for timers it could not copy, are skipped.
KGLSpriteTimer *KGLSprite::FindTimer(const NSLRuntimeClass *pClass)
{
    KGLSpriteTimer *pFound = nullptr;
    SpriteLockHold hold(this);
    for (uint32_t i = 0; i < m_timers.GetLength() && pFound == nullptr; ++i)
    {
        KGLSpriteTimer *pTimer = m_timers.GetAt(i);
        if (pTimer != nullptr && pTimer->IsKindOf(pClass))
            pFound = pTimer;
    }
    return pFound;
}

} // namespace KovaraGL
