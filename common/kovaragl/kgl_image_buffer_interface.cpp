/*
 * Links copies of a buffer's pixels into a chain on the buffer, runs operations over that chain
 * and removes copies from it. Whole-chain operations go through ForEachCopy, which holds the
 * engine-wide section only while stepping between links and counts the running call in the copy,
 * so the operation itself runs unlocked. A linked copy is removed by unlinking it first and then
 * requesting deletion, which happens at once or at the end of its last call. Change notices,
 * updates and read-backs then recurse from a view to its parent. The last functions give a buffer
 * without pixel memory a shadow, made on first demand.
 */
#include "common/kovaragl/kgl_image_buffer_interface.h"

#include "common/kovaragl/kgl_global_lock.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageBufferInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLImageSystemMemory, KovaraGL::KGLImageBufferInterface)

// The call bookkeeping of the chain walks; every member runs under the
// engine-wide critical section.
struct KGLInterfaceChainAccess
{
    // Marks a copy as being in a call (null passes).
    static void Enter(KGLImageBufferInterface *pCopy)
    {
        if (pCopy != nullptr)
            ++pCopy->m_countCall;
    }

    // Ends a call; true when the copy is now to be deleted.
    static bool Leave(KGLImageBufferInterface *pCopy)
    {
        // Exactly one caller gets true: with two walks in a copy whose deletion is pending, the
        // first Leave takes the count from 2 to 1 and answers false, the second takes it to 0 and
        // answers true. Each Leave must match an earlier Enter, and unlike Enter it takes no null.
        return --pCopy->m_countCall == 0 && pCopy->m_flagDeletePending;
    }

    // Asks for deletion of an unlinked copy; true when it may go now, false
    // when a call still runs (the last call's end deletes it).
    static bool RequestDelete(KGLImageBufferInterface *pCopy)
    {
        pCopy->m_flagDeletePending = true;
        return pCopy->m_countCall == 0;
    }
};

using Access = KGLInterfaceChainAccess;

namespace {

// Unlinks the copy from the buffer's own chain; false when it is not there.
bool UnlinkLocked(KGLImageBuffer *pBuffer, KGLImageBufferInterface *pCopy)
{
    // Stepping over the addresses of the links, not the copies, lets one assignment unlink the
    // head as well as a copy further down.
    for (KGLImageBufferInterface **ppLink = &pBuffer->ptrInterfaceChain; *ppLink != nullptr;
         ppLink = &(*ppLink)->ptrNext)
    {
        if (*ppLink == pCopy)
        {
            *ppLink = pCopy->ptrNext;
            pCopy->ptrNext = nullptr;
            return true;
        }
    }
    return false;
}

// Visits every copy of the buffer's own chain.  fn (copy) runs with the
// section released and answers whether the copy is to be unlinked and
// deleted.  While a call runs, the copy cannot be deleted under it, and its
// successor is read only after the call, so a walk sees each link as it was
// when it read it.
template <class Fn> void ForEachCopy(KGLImageBuffer *pBuffer, Fn fn)
{
    KGLImageBufferInterface *pCopy;
    {
        KGLGlobalLock lock;
        pCopy = pBuffer->ptrInterfaceChain;
        Access::Enter(pCopy);
    }
    while (pCopy != nullptr)
    {
        bool remove = fn(pCopy);
        KGLImageBufferInterface *pNext;
        bool deleteNow = false;
        {
            KGLGlobalLock lock;
            pNext = pCopy->ptrNext;
            // The successor is entered before the section is released, so another thread may
            // unlink it but cannot delete it before the walk gets there.
            Access::Enter(pNext);
            // The request must come before Leave, because this walk still counts as a call: with a
            // count of 1 the flag is set, then Leave reaches 0 and answers true. If another thread
            // has already unlinked the copy, UnlinkLocked answers false and no second request is
            // made.
            if (remove && UnlinkLocked(pBuffer, pCopy))
                Access::RequestDelete(pCopy);
            deleteNow = Access::Leave(pCopy);
        }
        // Deleted after the section is released, so the copy's destructor does not run under it.
        if (deleteNow)
            delete pCopy;
        pCopy = pNext;
    }
}

// Takes the section for the one read, because the parent link changes when a record is re-pointed.
// The recursion into the parent then starts with the section free, as the copies' operations
// require.
KGLImageBuffer *ParentOf(KGLImageBuffer *pBuffer)
{
    KGLGlobalLock lock;
    return pBuffer->ptrParent;
}

// The rectangle of a view moved into its parent: a given rectangle by the
// view's position, a null one as the view's whole rectangle.
KGLImageRect MovedIntoParent(const KGLImageBuffer *pView, const KGLImageRect *pRect)
{
    // For a 64 x 32 view at (100, 50) in its parent, a null rectangle becomes (100, 50, 64, 32)
    // and (8, 4, 16, 16) becomes (108, 54, 16, 16). The size is passed on as given, without
    // clipping to the view.
    const KGLImageRect &own = pView->rectInParent;
    if (pRect == nullptr)
        return KGLImageRect(own.x, own.y, pView->width, pView->height);
    return KGLImageRect(pRect->x + own.x, pRect->y + own.y, pRect->w, pRect->h);
}

// The last non-zero result of an operation over the buffer's own copies.
template <class Call> int CallEach(KGLImageBuffer *pBuffer, Call call)
{
    int result = 0;
    ForEachCopy(pBuffer, [&](KGLImageBufferInterface *pCopy) {
        int r = call(pCopy);
        if (r != 0)
            result = r;
        // False keeps the copy linked: these operations never remove one, and a failing copy does
        // not stop the rest from being called.
        return false;
    });
    return result;
}

} // namespace

//
// The interface base
//

KGLImageBufferInterface::KGLImageBufferInterface(uint32_t nKind)
    : ptrNext(nullptr), kind(nKind), reserved(0), m_countCall(0), m_flagDeletePending(false)
{
}

KGLImageBufferInterface::~KGLImageBufferInterface()
{
}

int KGLImageBufferInterface::InvalidateBuffer(KGLImageBuffer *pBuffer, int)
{
    return InvalidateRect(pBuffer, nullptr);
}

// The answer kglReleaseReformatInterfaces acts on: a kind of copy that is to outlive a format
// change has to override this.
bool KGLImageBufferInterface::IsReleasedOnReformat(KGLImageBuffer *)
{
    return true;
}

void kglDeleteUnlinkedInterface(KGLImageBufferInterface *pInterface)
{
    if (pInterface == nullptr)
        return;
    bool deleteNow;
    {
        KGLGlobalLock lock;
        // The copy must be out of its chain by now, or the chain would go on pointing at a deleted
        // object.
        deleteNow = Access::RequestDelete(pInterface);
    }
    if (deleteNow)
        delete pInterface;
}

//
// The system-memory shadow
//

KGLImageSystemMemory::KGLImageSystemMemory() : KGLImageBufferInterface(kglifSystemMemory)
{
}

KGLImageSystemMemory::~KGLImageSystemMemory()
{
    m_arrayPixels.ReleaseBuffer();
}

// The shadow takes no part in change notices, read-backs or device loss. Its 0 leaves the result
// of a walk as it is, since CallEach records only non-zero results.
int KGLImageSystemMemory::InvalidateBuffer(KGLImageBuffer *, int)
{
    return 0;
}

int KGLImageSystemMemory::InvalidateRect(KGLImageBuffer *, const KGLImageRect *)
{
    return 0;
}

int KGLImageSystemMemory::UpdateFromBuffer(KGLImageBuffer *pBuffer)
{
    // Copied field by field because the line pitch is worked out below and the reserved word is
    // left alone.
    m_info.format = pBuffer->format;
    m_info.depth = pBuffer->depth;
    m_info.width = pBuffer->width;
    m_info.height = pBuffer->height;
    m_info.ptOrigin = pBuffer->ptOrigin;
    m_info.colorClip = pBuffer->colorClip;
    m_info.pitchPixel = pBuffer->pitchPixel;
    // Computed in 64 bits so that the product cannot wrap before it is checked. A buffer 100
    // pixels wide and 50 high with 4 bytes per pixel gives a line of 400 bytes and a block of
    // 20000, whatever line pitch the buffer itself states.
    int64_t pitchLine = (int64_t)pBuffer->pitchPixel * pBuffer->width;
    int64_t bytes = kglImageBlockBytes(pBuffer->height, pitchLine);
    if (bytes < 0)
    {
        m_info.pitchLine = 0;
        return 1;
    }
    m_info.pitchLine = (int32_t)pitchLine;
    // The array only grows: after an update to a smaller size it keeps its length, so that length
    // may exceed what m_info describes.
    if (m_arrayPixels.GetLength() < (uint32_t)bytes && m_arrayPixels.Resize((uint32_t)bytes) != 0)
        return 1;
    return 0;
}

int KGLImageSystemMemory::ReadToBuffer(KGLImageBuffer *, const KGLImageRect *)
{
    return 0;
}

int KGLImageSystemMemory::InvalidateDevice()
{
    return 0;
}

bool KGLImageSystemMemory::IsReleasedOnReformat(KGLImageBuffer *)
{
    return true;
}

// No image object owns a shadow, so kglReleaseOwnedInterfaces leaves it in the chain.
bool KGLImageSystemMemory::IsOwnedBy(KGLImageObject *)
{
    return false;
}

//
// Chain functions
//

void kglAttachImageBufferInterface(KGLImageBuffer *pBuffer, KGLImageBufferInterface *pInterface)
{
    if (pBuffer == nullptr || pInterface == nullptr)
        return;
    KGLGlobalLock lock;
    // The newest copy becomes the head and is met first by searches. The chain takes over the
    // copy, which is later deleted with delete, so it must come from new; having a single ptrNext,
    // it can be in one chain at a time.
    pInterface->ptrNext = pBuffer->ptrInterfaceChain;
    pBuffer->ptrInterfaceChain = pInterface;
}

bool kglDetachImageBufferInterface(KGLImageBuffer *pBuffer, KGLImageBufferInterface *pInterface)
{
    if (pBuffer == nullptr || pInterface == nullptr)
        return false;
    KGLGlobalLock lock;
    // On true the copy belongs to the caller again. A walk may still be in a call on it, so it has
    // to be disposed of through kglDeleteUnlinkedInterface, not by a plain delete.
    return UnlinkLocked(pBuffer, pInterface);
}

KGLImageBufferInterface *kglFindImageBufferInterface(KGLImageBuffer *pBuffer, uint32_t kind, KGLImageBuffer **ppOwner,
                                                     KGLImageRect *pRect, bool thisOnly)
{
    if (pBuffer == nullptr)
        return nullptr;
    KGLGlobalLock lock;
    // The buffer's own chain is searched before its parent's, so a copy of the view itself wins
    // over one of the root. With thisOnly the search ends after the first chain.
    for (KGLImageBuffer *pHolder = pBuffer; pHolder != nullptr; pHolder = pHolder->ptrParent)
    {
        for (KGLImageBufferInterface *pCopy = pHolder->ptrInterfaceChain; pCopy != nullptr; pCopy = pCopy->ptrNext)
        {
            if (pCopy->kind != kind)
                continue;
            if (ppOwner != nullptr)
                *ppOwner = pBuffer;
            // Tells which part of the found copy shows pBuffer: all of it for a copy of its own,
            // the view's rectangle for a copy found further up.
            if (pRect != nullptr)
                *pRect = pHolder == pBuffer ? KGLImageRect(0, 0, pBuffer->width, pBuffer->height)
                                            : pBuffer->rectInParent;
            return pCopy;
        }
        if (thisOnly)
            break;
    }
    return nullptr;
}

void kglDeleteImageBufferInterface(KGLImageBuffer *pBuffer, uint32_t kind)
{
    if (pBuffer == nullptr)
        return;
    KGLImageBufferInterface *pFound = nullptr;
    {
        KGLGlobalLock lock;
        // Takes the first copy of the kind in the buffer's own chain; further ones of that kind
        // and those of the parent stay.
        for (KGLImageBufferInterface *pCopy = pBuffer->ptrInterfaceChain; pCopy != nullptr; pCopy = pCopy->ptrNext)
        {
            if (pCopy->kind == kind)
            {
                pFound = pCopy;
                break;
            }
        }
        if (pFound != nullptr)
            UnlinkLocked(pBuffer, pFound);
    }
    kglDeleteUnlinkedInterface(pFound);
}

void kglReleaseImageBufferInterfaces(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return;
    // Taken off one at a time from the head, so copies attached meanwhile
    // go too.
    for (;;)
    {
        KGLImageBufferInterface *pCopy;
        {
            KGLGlobalLock lock;
            pCopy = pBuffer->ptrInterfaceChain;
            if (pCopy == nullptr)
                return;
            UnlinkLocked(pBuffer, pCopy);
        }
        kglDeleteUnlinkedInterface(pCopy);
    }
}

void kglReleaseReformatInterfaces(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return;
    ForEachCopy(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->IsReleasedOnReformat(pBuffer); });
}

void kglReleaseOwnedInterfaces(KGLImageBuffer *pBuffer, KGLImageObject *pImage)
{
    if (pBuffer == nullptr)
        return;
    ForEachCopy(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->IsOwnedBy(pImage); });
}

int kglInvalidateImageBuffer(KGLImageBuffer *pBuffer, int value)
{
    if (pBuffer == nullptr)
        return 1;
    int result = CallEach(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->InvalidateBuffer(pBuffer, value); });
    KGLImageBuffer *pParent = ParentOf(pBuffer);
    // For a view the parent's result replaces that of the view's own copies, which were still all
    // called.
    return pParent != nullptr ? kglInvalidateImageBuffer(pParent, value) : result;
}

int kglInvalidateImageBufferRect(KGLImageBuffer *pBuffer, const KGLImageRect *pRect)
{
    if (pBuffer == nullptr)
        return 1;
    int result = CallEach(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->InvalidateRect(pBuffer, pRect); });
    KGLImageBuffer *pParent = ParentOf(pBuffer);
    if (pParent == nullptr)
        return result;
    // The moved rectangle lives on this stack frame, so a copy must not keep the pointer past its
    // call.
    KGLImageRect moved = MovedIntoParent(pBuffer, pRect);
    return kglInvalidateImageBufferRect(pParent, &moved);
}

int kglUpdateImageBufferInterfaces(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 1;
    int result = CallEach(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->UpdateFromBuffer(pBuffer); });
    KGLImageBuffer *pParent = ParentOf(pBuffer);
    return pParent != nullptr ? kglUpdateImageBufferInterfaces(pParent) : result;
}

int kglReadBackImageBufferInterfaces(KGLImageBuffer *pBuffer, const KGLImageRect *pRect)
{
    if (pBuffer == nullptr)
        return 1;
    int result = CallEach(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->ReadToBuffer(pBuffer, pRect); });
    KGLImageBuffer *pParent = ParentOf(pBuffer);
    if (pParent == nullptr)
        return result;
    KGLImageRect moved = MovedIntoParent(pBuffer, pRect);
    return kglReadBackImageBufferInterfaces(pParent, &moved);
}

int kglInvalidateImageBufferDevices(KGLImageBuffer *pBuffer)
{
    if (pBuffer == nullptr)
        return 1;
    int result = CallEach(pBuffer, [&](KGLImageBufferInterface *pCopy) { return pCopy->InvalidateDevice(); });
    KGLImageBuffer *pParent = ParentOf(pBuffer);
    if (pParent != nullptr)
    {
        int parentResult = kglInvalidateImageBufferDevices(pParent);
        // A failure further up takes precedence; when the parent reports 0, the result of the
        // buffer's own copies is returned.
        if (parentResult != 0)
            return parentResult;
    }
    return result;
}

//
// System-memory access
//

namespace {

// Updates the buffer's own shadow, protected against deletion during the
// call; its pixels, or null when there is none.
uint8_t *UpdateOwnShadow(KGLImageBuffer *pBuffer, const KGLImageInfo **ppInfo)
{
    KGLImageSystemMemory *pShadow = nullptr;
    {
        KGLGlobalLock lock;
        for (KGLImageBufferInterface *pCopy = pBuffer->ptrInterfaceChain; pCopy != nullptr; pCopy = pCopy->ptrNext)
        {
            if (pCopy->kind == kglifSystemMemory)
            {
                pShadow = static_cast<KGLImageSystemMemory *>(pCopy);
                break;
            }
        }
        // Entered in the same hold of the section that found it, so it cannot be deleted before
        // the update below.
        Access::Enter(pShadow);
    }
    if (pShadow == nullptr)
        return nullptr;
    int result = pShadow->UpdateFromBuffer(pBuffer);
    uint8_t *pPixels = result == 0 ? pShadow->m_arrayPixels.GetBuffer() : nullptr;
    bool deleteNow;
    {
        KGLGlobalLock lock;
        deleteNow = Access::Leave(pShadow);
    }
    // Another thread unlinked the shadow during the update and left its deletion to this call. The
    // pixels go with it, so the caller gets null and ppInfo is not written.
    if (deleteNow)
    {
        delete pShadow;
        return nullptr;
    }
    if (ppInfo != nullptr)
        *ppInfo = &pShadow->m_info;
    return pPixels;
}

bool HasOwnShadowLocked(KGLImageBuffer *pBuffer)
{
    for (KGLImageBufferInterface *pCopy = pBuffer->ptrInterfaceChain; pCopy != nullptr; pCopy = pCopy->ptrNext)
        if (pCopy->kind == kglifSystemMemory)
            return true;
    return false;
}

} // namespace

uint8_t *kglFindSystemMemoryBuffer(KGLImageBuffer *pBuffer, const KGLImageInfo **ppInfo)
{
    if (pBuffer == nullptr)
        return nullptr;
    // A buffer with pixels serves as its own description, since it begins with a KGLImageInfo; no
    // shadow is consulted then.
    if (pBuffer->ptrBuffer != nullptr)
    {
        if (ppInfo != nullptr)
            *ppInfo = pBuffer;
        return pBuffer->ptrBuffer;
    }
    return UpdateOwnShadow(pBuffer, ppInfo);
}

uint8_t *kglGetSystemMemoryBuffer(KGLImageBuffer *pBuffer, const KGLImageInfo **ppInfo)
{
    if (pBuffer == nullptr)
        return nullptr;
    if (pBuffer->ptrBuffer != nullptr)
        return kglFindSystemMemoryBuffer(pBuffer, ppInfo);
    bool exists;
    {
        KGLGlobalLock lock;
        exists = HasOwnShadowLocked(pBuffer);
    }
    if (!exists)
    {
        // Allocated with the section released, which is why the chain is checked again before
        // linking.
        KGLImageSystemMemory *pShadow = new KGLImageSystemMemory();
        if (pShadow == nullptr)
            return nullptr;
        bool attached = false;
        {
            // Two threads may both have found none: only one shadow joins.
            KGLGlobalLock lock;
            if (!HasOwnShadowLocked(pBuffer))
            {
                pShadow->ptrNext = pBuffer->ptrInterfaceChain;
                pBuffer->ptrInterfaceChain = pShadow;
                attached = true;
            }
        }
        // The losing shadow was never linked, so no walk can be in it and a plain delete is
        // enough.
        if (!attached)
            delete pShadow;
    }
    return UpdateOwnShadow(pBuffer, ppInfo);
}

} // namespace KovaraGL
