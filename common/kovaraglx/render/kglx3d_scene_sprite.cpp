/*
 * Runs a 3D scene as a member of the 2D sprite tree: frame steps advance and prepare the scene,
 * painting renders it before the child sprites, and pointer positions become hits on the sprites
 * placed in it. Each preparation rebuilds the item-sprite list with fresh world placements; hit
 * tests, touch picking and the next frame step read that list, so their answers date from the last
 * preparation. Preparation and rendering travel as a SharedCall through a render context, and
 * share the sprite's mutex while they run. Two sorted name lists point at spaces and items without
 * owning them.
 */
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"

#include "common/kovara/ksys_trace.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "common/kovaraglx/render/kglx3d_scene_item_sprite.h"
#include "common/kovaraglx/render/kglx3d_scene_plane.h"
#include "common/kovaraglx/render/kglx_sprite_depth_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "threed/scene/k3d_scene_camera.h"

#include <cwchar>

namespace KovaraGL {

// The record links to the sprite base alone; the scene base is named in the chain macro below.
NSLRuntimeClass K3DSceneSprite::m_RuntimeClass = {"KovaraGL::K3DSceneSprite", &KGLSpriteMultiView::m_RuntimeClass,
                                                  nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneSprite, KovaraGL::KGLSpriteMultiView, KovaraGL::K3DScene)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneSprite)

namespace {

// The source name the sprite's timed locks report.
constexpr const char *kSourceName = "kglx3d_scene_sprite";

// A routine run through a render context's CallFunction, which may run it
// on the device's thread: it passes the sprite's mutex through a share.
struct SharedCall
{
    K3DSceneSprite *pSprite;
    K3DRenderContextInterface *pContext;
    K3DSceneCamera *pCamera;
    uint32_t nFlags;
    uint32_t nReserved;
    // 0 or 1 for one eye, -1 for any other view and for a preparation.
    int32_t nEye;
    // Carries the result of PrepareFrame back, since the routine's own return value is 0 in every
    // case.
    int nResult;
    // Set as the routine's last step, so that CallShared can tell whether the context ran it.
    bool bRan;
};

uint32_t RunPrepare(uint32_t value)
{
    auto *pCall = reinterpret_cast<SharedCall *>((uintptr_t)value);
    KSystem::KSharableMutex *pMutex = pCall->pSprite->GetMutex();
    // Remembers whether a share was really taken, so that ReleaseShare is never called for a share
    // that was not had.
    const bool bShared = pMutex != nullptr && pMutex->ShareLock() == 0;
    // The call must name K3DScene: the virtual PrepareFrame is the sprite's own, which would come
    // back here through CallShared without end.
    pCall->nResult = pCall->pSprite->K3DScene::PrepareFrame(pCall->pCamera, pCall->nFlags, pCall->nReserved);
    if (bShared)
        pMutex->ReleaseShare();
    pCall->bRan = true;
    return 0;
}

uint32_t RunRender(uint32_t value)
{
    auto *pCall = reinterpret_cast<SharedCall *>((uintptr_t)value);
    KSystem::KSharableMutex *pMutex = pCall->pSprite->GetMutex();
    const bool bShared = pMutex != nullptr && pMutex->ShareLock() == 0;
    KGLPaintContextInterface *pPaint = pCall->pContext;
    // The push and pop keep transformation changes made by Render away from the child sprites that
    // PaintChildren paints next with the same context.
    pPaint->PushTransformation();
    pCall->pSprite->Render(pCall->pContext, pCall->nEye);
    pPaint->PopTransformation();
    if (bShared)
        pMutex->ReleaseShare();
    pCall->bRan = true;
    return 0;
}

// Through the context's CallFunction; a context without a renderer runs
// nothing there, and the routine then runs on this thread.
void CallShared(K3DRenderContextInterface *pContext, uint32_t (*pfn)(uint32_t), SharedCall &call)
{
    // The call record lives on the caller's stack, so CallFunction has to finish the routine
    // before it returns. A routine still waiting at that point would find bRan unset here and be
    // run a second time.
    call.bRan = false;
    if (pContext != nullptr)
        pContext->CallFunction(pfn, (uint32_t)(uintptr_t)&call);
    if (!call.bRan)
        pfn((uint32_t)(uintptr_t)&call);
}

// Gives null for a null item and for an item that is not a camera, so callers may pass what
// GetCamera returns unchecked.
K3DSceneCamera *CameraOf(K3DSceneItem *pItem)
{
    return pItem != nullptr ? static_cast<K3DSceneCamera *>(pItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
                            : nullptr;
}

} // namespace

// The mask 127 is 0x7F: bits 0 to 6 are set, so target 7 stays off until SetTargetMask turns on
// bit 7.
K3DSceneSprite::K3DSceneSprite() : m_pCurrentView(nullptr), m_nTargetMask(127), m_nPreviewTarget(0), m_bRedrawPending(0)
{
    SetClearColor(0, true);
}

K3DSceneSprite::~K3DSceneSprite()
{
    // This comes first, while all members are still whole, because the parent can reach the sprite
    // as long as it is listed there.
    DetachFromParent(this, kSourceName, __LINE__);
    DeleteItemSpriteEntries();
    // Only the name entries go here; the spaces and items they point at are not deleted.
    DeleteNamed(m_namedSpaces);
    DeleteNamed(m_namedItems);
    // Cleared before the loop because it may point at one of the entries deleted there.
    m_pCurrentView = nullptr;
    for (uint32_t i = 0; i < m_viewEntries.GetLength(); ++i)
        delete m_viewEntries[i];
    m_viewEntries.RemoveAll();
}

NSLObject *K3DSceneSprite::CreateObject()
{
    // The class has two bases, so the step through KGLSpriteMultiView settles that the sprite
    // side's NSLObject is returned.
    return static_cast<KGLSpriteMultiView *>(new K3DSceneSprite);
}

void K3DSceneSprite::DetachFromParent(KGLSprite *pSprite, const char *pszFile, int nLine)
{
    // A quick test without the lock. The parent is read again below once the lock has been asked
    // for, since it may have changed during the wait.
    if (pSprite->KGLSprite::GetParent() == nullptr)
        return;
    int nStatus = pSprite->LockAt(pszFile, nLine, 100);
    // The reported time-out does not let the sprite go while it is still
    // listed: the detach waits for the lock.
    if (nStatus == lockTimeout)
        nStatus = pSprite->LockAt(pszFile, nLine, -1);
    if (KGLSprite *pParent = pSprite->KGLSprite::GetParent())
        pParent->DetachChild(pSprite);
    // Unlocks only what was taken: a status other than lockTaken still leads to the detach but
    // leaves no lock to give back.
    if (nStatus == lockTaken)
        pSprite->Unlock();
}

// Locks -----------------------------------------------------------------------------

int K3DSceneSprite::Lock(int64_t nTimeout)
{
    return KGLSpriteMultiView::Lock(nTimeout);
}

int K3DSceneSprite::LockAt(const char *pszFile, int nLine, int64_t nTimeout)
{
    // Uses the plain Lock of the base and adds the trace itself. The status goes back unchanged,
    // so the caller must still check for lockTimeout before it calls Unlock.
    const int nStatus = KGLSpriteMultiView::Lock(nTimeout);
    if (nStatus == lockTimeout)
        ReportLockTimeout(pszFile, nLine);
    return nStatus;
}

void K3DSceneSprite::ReportLockTimeout(const char *pszFile, int nLine)
{
    KSystem::Trace("timeout lock at %s(%d)\n", pszFile != nullptr ? pszFile : "", nLine);
}

int K3DSceneSprite::Unlock()
{
    return KGLSpriteMultiView::Unlock();
}

int K3DSceneSprite::GetLockCount()
{
    return KGLSpriteMultiView::GetLockCount();
}

KSystem::KSharableMutex *K3DSceneSprite::GetMutex()
{
    return GetLock();
}

// Frame ------------------------------------------------------------------------------

void K3DSceneSprite::UpdateFrame(uint32_t nElapsed)
{
    // These are the sprites entered at the last preparation; one that has gone since gives null
    // and is passed over.
    for (uint32_t i = 0; i < m_itemSprites.GetLength(); ++i)
        if (K3DSceneItemSprite *pSprite = GetItemSpriteAt(i))
            pSprite->UpdateFrame(nElapsed);
    Update(nElapsed);
    KGLSpriteMultiView::UpdateFrame(nElapsed);
    if (m_bRedrawPending)
    {
        // Cleared before InvalidateRect, so that a request raised during that call stays set for
        // the next frame instead of being lost.
        m_bRedrawPending = 0;
        InvalidateRect(nullptr);
    }
}

void K3DSceneSprite::PostUpdateFrame()
{
    PrepareFrame(CameraOf(GetCamera()), 0, 0);
}

int K3DSceneSprite::PrepareFrame(K3DSceneCamera *pCamera, uint32_t nFlags, uint32_t nReserved)
{
    // The old entries must go first: the sprites enter themselves anew during the preparation, and
    // any entry left over would be listed twice.
    DeleteItemSpriteEntries();
    SharedCall call{this, nullptr, pCamera, nFlags, nReserved, -1, 0, false};
    CallShared(&GetMainContext(), &RunPrepare, call);
    // The item sprites entered themselves during the preparation: their
    // placements are kept for the hit tests until the next one.
    uint32_t nKept = 0;
    // Packs the list in place while it reads it. nKept never passes i, so no unread entry is
    // overwritten. With entries A, gone, C, the gone one is deleted, C moves from slot 2 to slot
    // 1, and Resize(2) drops the stale last slot.
    for (uint32_t i = 0; i < m_itemSprites.GetLength(); ++i)
    {
        ItemSpriteEntry *pEntry = m_itemSprites[i];
        K3DSceneItemSprite *pSprite = GetItemSpriteAt(i);
        if (pSprite == nullptr)
        {
            delete pEntry;
            continue;
        }
        pSprite->GetGlobalTransform(pEntry->matRotation, pEntry->vPosition);
        m_itemSprites[nKept++] = pEntry;
    }
    m_itemSprites.Resize(nKept);
    return call.nResult;
}

int K3DSceneSprite::EndFrame()
{
    return K3DScene::EndFrame();
}

void K3DSceneSprite::Invalidate()
{
    // Only marks the request, so any number of calls between two frames leads to a single
    // InvalidateRect in UpdateFrame.
    m_bRedrawPending = 1;
}

void K3DSceneSprite::Draw(int nView)
{
    // Has to come before the drawing and the camera choice, since both depend on the view that is
    // current for this producer.
    SelectView(KGLWindowViewFramework::GetCurrentSecondaryViewProducer());
    KGLSprite::Draw(nView);
    // A current view's own camera is used even when it is null; the scene's camera stands in only
    // when there is no current view. GetHitSpriteAt covers the null case with its own fallback.
    K3DSceneItem *pCamera = m_pCurrentView != nullptr ? m_pCurrentView->record.pCamera : GetCamera();
    SetCurrentCamera(CameraOf(pCamera));
}

void K3DSceneSprite::OnPostPaint(int nView)
{
    // Closes the scene's frame before the sprite base does its own work after painting.
    EndFrame();
    KGLSpriteMultiView::OnPostPaint(nView);
}

void K3DSceneSprite::PaintChildren(KGLPaintContextInterface *pContext, View3D *pView, int nView)
{
    // A context that is no 3D render context skips the scene, and only the child sprites are
    // painted.
    auto *pRender = pContext != nullptr ? static_cast<K3DRenderContextInterface *>(
                                              pContext->DynamicCast(&K3DRenderContextInterface::m_RuntimeClass))
                                        : nullptr;
    if (pRender != nullptr)
    {
        // Views 0 and 1 pass through as the eye number; any other becomes -1, so nView 2 renders
        // with eye -1.
        SharedCall call{this, pRender, nullptr, 0, 0, nView == 0 || nView == 1 ? nView : -1, 0, false};
        CallShared(pRender, &RunRender, call);
    }
    KGLSpriteMultiView::PaintChildren(pContext, pView, nView);
}

int K3DSceneSprite::BufferOperation(int nCode)
{
    // The call names K3DScene because AttachRenderDevice is overridden here to lead back into this
    // method. Either entry point thus reaches both bases once.
    const int nScene = K3DScene::AttachRenderDevice(reinterpret_cast<K3DRenderDevice *>((uintptr_t)(uint32_t)nCode));
    const int nBuffers = KGLSpriteMultiView::BufferOperation(nCode);
    // Both steps have run by now, whatever the first returned. The scene's non-zero result wins:
    // -1 and 5 give -1, while 0 and 5 give 5.
    return nScene != 0 ? nScene : nBuffers;
}

int32_t K3DSceneSprite::AttachRenderDevice(K3DRenderDevice *pDevice)
{
    return BufferOperation((int)(uintptr_t)pDevice);
}

bool K3DSceneSprite::GetFillBackColor(uint32_t *pArgb)
{
    int32_t rgb = 0;
    const bool bOn = GetClearColor(rgb);
    // The colour is written even when filling is off, so the return value alone says whether it
    // applies.
    if (pArgb != nullptr)
        *pArgb = (uint32_t)rgb;
    return bOn;
}

int K3DSceneSprite::SetFillBackColor(uint32_t nArgb, bool bFill)
{
    SetClearColor((int32_t)nArgb, bFill);
    return 0;
}

void K3DSceneSprite::EnableDepthDrawer()
{
    // Made before the lock is asked for, so that no allocation happens while it is held.
    auto *pDrawer = new KGLSpriteDepthDrawer;
    const int nStatus = LockAt(kSourceName, __LINE__, 100);
    SetDrawer(pDrawer);
    if (nStatus == lockTaken)
        Unlock();
}

// Named spaces and items ------------------------------------------------------------------

template <class T>
uint32_t K3DSceneSprite::FindNameIndex(const KSystem::KArray<T *> &list, const wchar_t *pwszName, bool &bFound)
{
    // The first entry not below the name, by UTF-16 code units.
    const wchar_t *pwszKey = pwszName != nullptr ? pwszName : L"";
    // A binary search that needs the list sorted by name, which InsertNamed keeps up. In "a", "c",
    // "c", the key "c" narrows 0..3 to 0..1 and then 1..1: index 1, the first of the equals. The
    // key "b" also ends at 1 but is not found, and 1 is where it would be inserted.
    uint32_t lo = 0, hi = list.GetLength();
    while (lo < hi)
    {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (std::wcscmp(list[mid]->name.GetTerminatedText(), pwszKey) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    bFound = lo < list.GetLength() && std::wcscmp(list[lo]->name.GetTerminatedText(), pwszKey) == 0;
    return lo;
}

namespace {

// Takes the object out of the space that owns it.
void TakeOutOfOwner(K3DSceneSpace *pSpace)
{
    // A null object, or one that no space owns, is left as it is.
    if (pSpace != nullptr)
        if (K3DSceneSpace *pOwner = pSpace->GetOwnerSpace())
            pOwner->RemoveSpace(pSpace);
}

void TakeOutOfOwner(K3DSceneItem *pItem)
{
    if (pItem != nullptr)
        if (K3DSceneSpace *pOwner = pItem->GetOwnerSpace())
            pOwner->RemoveItem(pItem);
}

} // namespace

// Entries with equal names keep the order in which they were added, so look-up and removal by name
// reach the oldest one first. The object is only noted here and is not put into any space; placing
// it in the scene is the caller's task.
template <class T>
void K3DSceneSprite::InsertNamed(KSystem::KArray<NamedEntry<T> *> &list, const wchar_t *pwszName, T *pObject)
{
    const wchar_t *pwszKey = pwszName != nullptr ? pwszName : L"";
    bool bFound = false;
    uint32_t index = FindNameIndex(list, pwszKey, bFound);
    // An equal name goes beside the ones already there.
    while (index < list.GetLength() && std::wcscmp(list[index]->name.GetTerminatedText(), pwszKey) == 0)
        ++index;
    auto *pEntry = new NamedEntry<T>{KSystem::KString(pwszKey), pObject};
    // A failed insertion drops the entry without a report; the object itself is untouched.
    if (list.InsertAt(index, pEntry) < 0)
        delete pEntry;
}

template <class T> T *K3DSceneSprite::FindNamed(const KSystem::KArray<NamedEntry<T> *> &list, const wchar_t *pwszName)
{
    bool bFound = false;
    const uint32_t index = FindNameIndex(list, pwszName, bFound);
    return bFound ? list[index]->pObject : nullptr;
}

// The index must be valid. The entry pointer is fetched before RemoveAt, which shifts the later
// entries down. The type of the object picks the TakeOutOfOwner for spaces or for items.
template <class T> void K3DSceneSprite::RemoveNamedAt(KSystem::KArray<NamedEntry<T> *> &list, uint32_t index)
{
    NamedEntry<T> *pEntry = list[index];
    list.RemoveAt(index);
    TakeOutOfOwner(pEntry->pObject);
    delete pEntry;
}

// Searches by pointer through the whole list, as the order by name is no help here. It stops at
// the first match, so an object added under two names keeps its second entry. An object without an
// entry is not touched, even if a space owns it.
template <class T> void K3DSceneSprite::RemoveNamedObject(KSystem::KArray<NamedEntry<T> *> &list, T *pObject)
{
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        if (list[i]->pObject == pObject)
        {
            RemoveNamedAt(list, i);
            return;
        }
}

// Frees the entries and empties the list without reading the objects, so it may run after they are
// gone.
template <class T> void K3DSceneSprite::DeleteNamed(KSystem::KArray<NamedEntry<T> *> &list)
{
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        delete list[i];
    list.RemoveAll();
}

void K3DSceneSprite::AddNamedSpace(const wchar_t *pwszName, K3DSceneSpace *pSpace)
{
    InsertNamed(m_namedSpaces, pwszName, pSpace);
}

K3DSceneSpace *K3DSceneSprite::FindNamedSpace(const wchar_t *pwszName)
{
    return FindNamed(m_namedSpaces, pwszName);
}

// Takes out one entry per call; with two spaces under the same name, the older goes and the
// younger answers the next look-up. An unknown name changes nothing.
void K3DSceneSprite::RemoveNamedSpace(const wchar_t *pwszName)
{
    bool bFound = false;
    const uint32_t index = FindNameIndex(m_namedSpaces, pwszName, bFound);
    if (bFound)
        RemoveNamedAt(m_namedSpaces, index);
}

void K3DSceneSprite::RemoveSpace(K3DSceneSpace *pSpace)
{
    RemoveNamedObject(m_namedSpaces, pSpace);
}

void K3DSceneSprite::AddNamedItem(const wchar_t *pwszName, K3DSceneItem *pItem)
{
    InsertNamed(m_namedItems, pwszName, pItem);
}

K3DSceneItem *K3DSceneSprite::FindNamedItem(const wchar_t *pwszName)
{
    return FindNamed(m_namedItems, pwszName);
}

void K3DSceneSprite::RemoveNamedItem(const wchar_t *pwszName)
{
    bool bFound = false;
    const uint32_t index = FindNameIndex(m_namedItems, pwszName, bFound);
    if (bFound)
        RemoveNamedAt(m_namedItems, index);
}

void K3DSceneSprite::RemoveItem(K3DSceneItem *pItem)
{
    RemoveNamedObject(m_namedItems, pItem);
}

void K3DSceneSprite::RemoveAllNamed()
{
    // The root space is asked to drop its content directly, so this is not limited to objects that
    // have a name entry.
    GetRootSpace().RemoveAllSpaces();
    GetRootSpace().RemoveAllItems();
    DeleteNamed(m_namedSpaces);
    DeleteNamed(m_namedItems);
}

// Item sprites ---------------------------------------------------------------------------

void K3DSceneSprite::AttachItemSprite(K3DSceneItemSprite *pSprite)
{
    if (pSprite == nullptr)
        return;
    auto *pEntry = new ItemSpriteEntry;
    // The reference is set under the engine-wide section (KSyncReference).
    pEntry->reference.SetReference(static_cast<KGLSprite *>(pSprite));
    if (m_itemSprites.Add(pEntry) < 0)
        delete pEntry;
}

// Gives null for an index past the end, an empty slot, a reference without an object, or an object
// of another class. Callers walking the list must therefore check each result.
K3DSceneItemSprite *K3DSceneSprite::GetItemSpriteAt(uint32_t i) const
{
    if (i >= m_itemSprites.GetLength() || m_itemSprites[i] == nullptr)
        return nullptr;
    KSystem::KObject *pObject = m_itemSprites[i]->reference.GetReference();
    return pObject != nullptr
               ? static_cast<K3DSceneItemSprite *>(pObject->DynamicCast(&K3DSceneItemSprite::m_RuntimeClass))
               : nullptr;
}

void K3DSceneSprite::DeleteItemSpriteEntries()
{
    for (uint32_t i = 0; i < m_itemSprites.GetLength(); ++i)
        delete m_itemSprites[i];
    m_itemSprites.RemoveAll();
}

KGLSprite *K3DSceneSprite::GetHitSpriteAt(K2DVector &point)
{
    // Works on a copy, so that a miss among the children leaves the caller's point as it was for
    // the ray below. Children are asked first because they are painted after the scene and so lie
    // over it.
    K2DVector local = point;
    if (KGLSprite *pChild = KGLSpriteMultiView::GetHitSpriteAt(local))
    {
        point = local;
        return pChild;
    }
    K3DSceneCamera *pCamera = CameraOf(GetCurrentCamera());
    if (pCamera == nullptr)
        pCamera = CameraOf(GetCamera());
    K3DVector vDirection, vOrigin;
    ScreenToWorldRay(vDirection, vOrigin, point, pCamera);
    double distance = 0;
    // Deep, so the answer may be a child inside an item sprite. The distance is needed by the call
    // but not passed on.
    return HitTestItemSprites(point, distance, vDirection, vOrigin, true);
}

// Walks all entries and keeps the nearest hit so far. The point and distance are written only on a
// hit; on a miss both keep the caller's values.
KGLSprite *K3DSceneSprite::HitTestItemSprites(K2DVector &point, double &distance, const K3DVector &vDirection,
                                              const K3DVector &vOrigin, bool bDeep)
{
    KGLSprite *pBest = nullptr;
    double best = 1e99;
    K2DVector bestPoint = point;
    for (uint32_t i = 0; i < m_itemSprites.GetLength(); ++i)
    {
        K3DSceneItemSprite *pSprite = GetItemSpriteAt(i);
        if (pSprite == nullptr)
            continue;
        if (pSprite->GetCoordsMode() == K3DSceneItemSprite::coordsView2D)
        {
            // Flat on the screen: in front of everything found so far.
            K2DVector local = point;
            if (!pSprite->ParentToLocal(local))
                continue;
            // GetHitSpriteAt may change the point it is given, so it gets a copy and the reported
            // point stays in the item sprite's own coordinates.
            K2DVector probe = local;
            if (KGLSprite *pHit = pSprite->GetHitSpriteAt(probe))
            {
                pBest = pHit;
                // From here a placed sprite can win only with t exactly 0, while a later flat
                // sprite that is hit still replaces this one.
                best = 0;
                bestPoint = local;
            }
            continue;
        }
        const ItemSpriteEntry *pEntry = m_itemSprites[i];
        const K3DSceneSpritePlane plane(pEntry->matRotation, pEntry->vPosition);
        double t = 0;
        K3DVector hit;
        // Drops planes the ray misses, hits behind its origin, and hits farther than the best.
        // With t of 5, 3 and 8 in list order, 3 replaces 5 and 8 is dropped. At equal t the later
        // entry wins.
        if (!plane.IntersectRay(vOrigin, vDirection, t, hit) || t < 0 || (pBest != nullptr && t > best))
            continue;
        K2DVector local;
        plane.PlaneCoordinates(hit, local.x, local.y);
        // The plane coordinates serve as parent coordinates. Naming KGLSpriteFormed passes by any
        // override in the item sprite, unlike the flat case above.
        if (!pSprite->KGLSpriteFormed::ParentToLocal(local))
            continue;
        KGLSprite *pFound = pSprite;
        K2DVector found = local;
        // A deep test always needs a hit from GetHitSpriteAt and reports that sprite with its
        // point. A shallow test takes the sprite itself if its own area is hit; otherwise a child
        // must be hit, yet the item sprite is still reported, with its own local point.
        if (bDeep || !pSprite->IsHitPoint(local.x, local.y))
        {
            KGLSprite *pChild = pSprite->GetHitSpriteAt(found);
            if (pChild == nullptr)
                continue;
            if (bDeep)
                pFound = pChild;
            else
                found = local;
        }
        pBest = pFound;
        best = t;
        bestPoint = found;
    }
    if (pBest != nullptr)
    {
        point = bestPoint;
        distance = best;
    }
    return pBest;
}

// Finds the item sprite whose plane is nearest to a position in space, within reach on either
// side. Flat screen sprites have no place in space and are left out.
KGLSprite *K3DSceneSprite::PickItemSpriteNear(K2DVector &point, double &distance, const K3DVector &vPosition,
                                              double reach)
{
    KGLSprite *pBest = nullptr;
    for (uint32_t i = 0; i < m_itemSprites.GetLength(); ++i)
    {
        K3DSceneItemSprite *pSprite = GetItemSpriteAt(i);
        if (pSprite == nullptr || pSprite->GetCoordsMode() == K3DSceneItemSprite::coordsView2D)
            continue;
        const ItemSpriteEntry *pEntry = m_itemSprites[i];
        const K3DSceneSpritePlane plane(pEntry->matRotation, pEntry->vPosition);
        if (plane.IsDegenerate())
            continue;
        K3DVector d;
        vPosition.Subtract(d, pEntry->vPosition);
        // The signed distance from the plane, given a normal of unit length. With the plane at
        // (0,0,4), normal (0,0,1) and position (1,2,7), d is (1,2,3) and f is 3; taking off the
        // step (0,0,3) lands on (1,2,4) in the plane.
        const double f = d.InnerProduct(plane.vNormal);
        const double af = f < 0 ? -f : f;
        if (af > reach)
            continue;
        K3DVector step, onPlane;
        plane.vNormal.Multiply(f, step);
        vPosition.Subtract(onPlane, step);
        K2DVector local;
        plane.PlaneCoordinates(onPlane, local.x, local.y);
        if (!pSprite->KGLSpriteFormed::ParentToLocal(local))
            continue;
        bool bHit = pSprite->IsHitPoint(local.x, local.y);
        // A point the sprite's own test refuses can still count through its form, which takes
        // float coordinates.
        if (!bHit && pSprite->GetForm() != nullptr)
        {
            KGLBasicForm::Point p;
            p.x = (float)local.x;
            p.y = (float)local.y;
            bHit = pSprite->GetForm()->IsHitAt(p);
        }
        if (!bHit)
            continue;
        // The reach shrinks to each hit, so later sprites must be at least as near. With reach 10
        // and sprites at 6 and 8, the first is taken and 8 is then out of reach.
        reach = af;
        distance = af;
        point = local;
        pBest = pSprite;
    }
    return pBest;
}

// Turns the pointer's position into mouse events for the nearest item sprite. The pointer record
// keeps the target and the pressed state between calls, so the same record must be passed each
// time.
void K3DSceneSprite::UpdateTouchPointer(TouchPointer &pointer, const K3DVector &vPosition)
{
    // The pointer number has 16 bits and cannot touch the added flag: pointer 3 gives 0x4000003.
    const uint64_t nCode = (uint64_t)pointer.nPointer | 0x4000000u;
    K2DVector point;
    double distance = 0;
    KGLSprite *pPicked = PickItemSpriteNear(point, distance, vPosition, pointer.fpReach);
    KSystem::KObject *pOld = pointer.target.GetReference();
    KGLSprite *pOldSprite =
        pOld != nullptr ? static_cast<KGLSprite *>(pOld->DynamicCast(&KGLSprite::m_RuntimeClass)) : nullptr;
    if (pPicked != pOldSprite)
    {
        if (pOld != nullptr && pOld->DynamicCast(&K3DSceneItemSprite::m_RuntimeClass) != nullptr)
            pOldSprite->OnMouseLeave(nCode);
        pointer.target.SetReference(pPicked);
        // The pressed state belongs to the old target, so a new one starts unpressed and can get
        // OnButtonDown in this same call.
        pointer.bPressed = 0;
    }
    if (pPicked == nullptr)
        return;
    pPicked->OnMouseMove(point.x, point.y, nCode);
    // With a press distance of 2, a pointer at 5 only moves, at 1.5 presses, at exactly 2 stays
    // pressed and at 2.5 releases. The distance has no sign, so going more than 2 beyond the plane
    // releases too.
    if (distance <= pointer.fpPressDistance && !pointer.bPressed)
    {
        pPicked->OnButtonDown(point.x, point.y, nCode);
        pointer.bPressed = 1;
    }
    else if (distance > pointer.fpPressDistance && pointer.bPressed)
    {
        pPicked->OnButtonUp(point.x, point.y, nCode);
        pointer.bPressed = 0;
    }
}

} // namespace KovaraGL
