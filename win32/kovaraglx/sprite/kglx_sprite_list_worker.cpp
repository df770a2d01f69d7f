// The basic list's preparations on the window sprite's worker: the job, its
// request and cancellation, and the waits that let the worker finish.
//
// A job is owned by the worker's queue.  Cancelling marks the job (under the
// list's lock) instead of taking it out of the queue: once the worker has
// picked an entry its queue handle may be reused for another entry's job,
// so removing by that handle could drop the wrong one.  A cancelled job
// ends at once without touching its entry, which may already be gone.  The
// list counts its unfinished jobs and waits for them before it goes.
#include "common/kovara/ksys_trace.h"
#include "common/kovaraglx/sprite/kglx_sprite_list.h"
#include "common/kovaraglx/sprite/kglx_sprite_lock_hold.h"
#include "win32/kovara/ksys_procedure.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

namespace KovaraGL {

class KGLSpriteBasicList::PrepareToDrawProc : public NSLObject, public KSystem::KProcedure
{
    NSL_DECLARE_RUNTIME_CLASS(PrepareToDrawProc)

public:
    PrepareToDrawProc(KGLSpriteBasicList *pList, Entry *pEntry, PrepareContext *pContext)
        : m_pList(pList), m_pEntry(pEntry), m_pContext(pContext), m_bCancelled(false), m_bRunning(false)
    {}
    ~PrepareToDrawProc() override { delete m_pContext; }

    // The entry's PrepareToDraw with the copy, unless cancelled first.
    int Execute() override
    {
        {
            KGLX_HOLD_SPRITE_LOCK(m_pList);
            if (m_bCancelled)
            {
                --m_pList->m_nJobs;
                return 0;
            }
            m_bRunning = true;
        }
        try
        {
            m_pEntry->PrepareToDraw(m_pList, *m_pContext);
        }
        catch (...)
        {
            KSystem::Trace("KGLSpriteBasicList: an entry's preparation threw; it stays unprepared\n");
        }
        KGLX_HOLD_SPRITE_LOCK(m_pList);
        m_bRunning = false;
        if (!m_bCancelled && m_pEntry->m_pPrepare == this)
            m_pEntry->m_pPrepare = nullptr;
        --m_pList->m_nJobs;
        return 0;
    }

    KGLSpriteBasicList *m_pList;
    Entry *m_pEntry;
    PrepareContext *m_pContext;
    // Both change under the list's lock.
    bool m_bCancelled;
    bool m_bRunning;
};

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLSpriteBasicList::PrepareToDrawProc, NSLObject, KSystem::KProcedure)

KGLSpriteBasicList::PrepareContext *KGLSpriteBasicList::NewPrepareContext(Entry *)
{
    PrepareContext *pContext = new PrepareContext;
    if (pContext == nullptr)
        return nullptr;
    pContext->nStyle = m_nStyle;
    pContext->nWidth = m_nWidth;
    pContext->nHeight = m_nHeight;
    return pContext;
}

KGLSpriteBasicList::PrepareToDrawProc *KGLSpriteBasicList::RequestPrepare(Entry *pEntry)
{
    if (pEntry == nullptr)
        return nullptr;
    KGLX_HOLD_SPRITE_LOCK(this);
    KGLWindowSprite *pWindow =
        (m_nStyle & stylePrepareOnWorker) != 0 ? KGLWindowSprite::FindWindowSprite(this, nullptr) : nullptr;
    PrepareContext *pContext = NewPrepareContext(pEntry);
    if (pContext == nullptr)
    {
        KSystem::Trace("KGLSpriteBasicList: no memory for a preparation; the entry stays unprepared\n");
        return nullptr;
    }
    if (pWindow != nullptr)
    {
        PrepareToDrawProc *pJob = new PrepareToDrawProc(this, pEntry, pContext);
        if (pJob != nullptr)
        {
            pContext->pJob = pJob;
            pWindow->StartWorker();
            // The worker may pick the job at once; it waits for this lock.
            if (pWindow->GetWorkerQueue().AddProcedure(pJob, nullptr, true, false) != nullptr)
            {
                ++m_nJobs;
                if (m_refWorkerWindow.Get() != pWindow)
                    m_refWorkerWindow = static_cast<KGLSprite *>(pWindow);
                return pJob;
            }
            // Not queued: prepared here instead.
            pJob->m_pContext = nullptr;
            delete pJob;
            pContext->pJob = nullptr;
        }
    }
    pEntry->PrepareToDraw(this, *pContext);
    delete pContext;
    return nullptr;
}

bool KGLSpriteBasicList::CancelPreparation(Entry *pEntry)
{
    if (pEntry == nullptr)
        return false;
    KGLX_HOLD_SPRITE_LOCK(this);
    PrepareToDrawProc *pJob = pEntry->m_pPrepare;
    if (pJob == nullptr)
        return false;
    pJob->m_bCancelled = true;
    pEntry->m_pPrepare = nullptr;
    return pJob->m_bRunning;
}

void KGLSpriteBasicList::WaitForWorkerUnlocked()
{
    KGLWindowSprite *pWindow = KGLWindowSprite::FindWindowSprite(this, nullptr);
    if (pWindow == nullptr)
        pWindow = KSystem::TypedCast<KGLWindowSprite>(m_refWorkerWindow.Get());
    if (pWindow == nullptr)
        return;
    // A running preparation waits for the list's lock to install its result
    // (the window's, when the tree shares it): every hold of this thread on
    // either is given up while waiting, then taken back.
    const int nListHolds = ReleaseAllLocks();
    const int nWindowHolds = pWindow->ReleaseAllLocks();
    pWindow->WaitForWorker();
    if (nWindowHolds > 0)
        pWindow->Relock(nWindowHolds);
    if (nListHolds > 0)
        Relock(nListHolds);
}

void KGLSpriteBasicList::FlushReleased()
{
    KGLWindowSprite *pWindow = KGLWindowSprite::FindWindowSprite(this, nullptr);
    if (pWindow == nullptr && KSystem::TypedCast<KGLWindowSprite>(m_refWorkerWindow.Get()) == nullptr)
        return;
    WaitForWorkerUnlocked();
    KGLX_HOLD_SPRITE_LOCK(this);
    for (uint32_t i = 0; i < m_released.GetLength(); ++i)
        delete m_released[i];
    m_released.RemoveAll();
}

} // namespace KovaraGL
