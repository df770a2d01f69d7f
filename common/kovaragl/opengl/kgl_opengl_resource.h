// Device resources of the OpenGL contexts and their deferred destruction.
//
// Textures, frame buffers and vertex buffers are engine objects that any
// thread may hold, while the OpenGL names behind them belong to one context
// and are made, used and deleted only on that context's thread.  Each such
// object keeps one record per context it was used with: the records form a
// chain that the owner heads, every record is also a node of its context's
// notification chain (K3DRenderDevice::Notify) and holds a smart reference
// to the context, which turns null by itself when the context object dies.
//
// Deleting names is packed into a destroyer, a self-deleting procedure that
// copies everything it needs, so it may run after the record and its owner
// are gone.  kglDispatchDestroyer hands it over: posted to the record's
// context when one is known, else through RunOnContext to whichever context
// is current or first in the chain.
//
// A context's release gives up the names of its records and marks them
// released without taking their owners' locks (the broadcast holds the
// engine-wide lock, and an owner may take that lock while holding its own);
// the owner drops released records at its next look-up or with itself.
//
// The record templates below are instantiated where the context's class is
// complete (a record type has m_pNext, a GetContext () and an IsReleased ()).
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KSystem {
class KProcedure;
}

namespace KovaraGL {

class KGLOpenGLContext;

// Hands a destroyer to the thread of the context whose names it deletes (null:
// whichever context RunOnContext finds).  A destroyer that no context takes
// (the context refuses posts because it is stopping, or no context is left)
// runs at once when the calling thread is that context's own, and is
// otherwise freed without OpenGL calls: its names died with their context.
NSL_EXPORT void kglDispatchDestroyer(KGLOpenGLContext *pContext, KSystem::KProcedure *pDestroyer);

// How many destroyers were freed without running (a diagnostic count).
NSL_EXPORT uint32_t kglGetDiscardedDestroyerCount();

// The record of the context in an owner's chain (released ones passed
// over), or null.
template <class Record> Record *kglFindResourceRecord(Record *pHead, KGLOpenGLContext *pContext)
{
    for (Record *pRecord = pHead; pRecord != nullptr; pRecord = pRecord->m_pNext)
        if (!pRecord->IsReleased() && pRecord->GetContext() == pContext)
            return pRecord;
    return nullptr;
}

// Takes the released records out of an owner's chain; they form a chain of
// their own, whose head (or null) is returned for deletion.
template <class Record> Record *kglTakeReleasedRecords(Record *&pHead)
{
    Record *pReleased = nullptr;
    Record **ppTail = &pReleased;
    for (Record **ppLink = &pHead; *ppLink != nullptr;)
    {
        Record *pRecord = *ppLink;
        if (!pRecord->IsReleased())
        {
            ppLink = &pRecord->m_pNext;
            continue;
        }
        *ppLink = pRecord->m_pNext;
        pRecord->m_pNext = nullptr;
        *ppTail = pRecord;
        ppTail = &pRecord->m_pNext;
    }
    return pReleased;
}

// Appends a record behind the last one of the chain.
template <class Record> void kglAppendResourceRecord(Record *&pHead, Record *pRecord)
{
    Record **ppLink = &pHead;
    while (*ppLink != nullptr)
        ppLink = &(*ppLink)->m_pNext;
    *ppLink = pRecord;
}

// Takes a record out of the chain (its successor takes its place) and clears
// its next link; false when the chain does not hold it.
template <class Record> bool kglUnlinkResourceRecord(Record *&pHead, Record *pRecord)
{
    for (Record **ppLink = &pHead; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNext)
        if (*ppLink == pRecord)
        {
            *ppLink = pRecord->m_pNext;
            pRecord->m_pNext = nullptr;
            return true;
        }
    return false;
}

} // namespace KovaraGL
