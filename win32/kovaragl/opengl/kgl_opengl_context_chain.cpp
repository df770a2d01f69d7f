// The chain of OpenGL contexts, procedures handed to a context thread and
// the context's function thread.
#include "win32/kovaragl/opengl/kgl_opengl_context.h"

#include "common/kovaragl/kgl_global_lock.h"

namespace KovaraGL {

namespace {

// Runs a procedure in place: its hooks around Execute.
void RunInPlace(KSystem::KProcedure *pProcedure)
{
    pProcedure->OnBegin();
    pProcedure->Execute();
    pProcedure->OnEnd();
}

} // namespace

//
// Chain
//

void KGLOpenGLContext::AppendToChain()
{
    KGLGlobalLock lock;
    if (m_pChainFirst == nullptr)
    {
        m_pChainFirst = this;
        return;
    }
    KGLOpenGLContext *pLast = m_pChainFirst;
    for (;;)
    {
        // A context already in the chain stays where it is; linking it again behind the last one
        // could close the chain into a ring that no walk would leave.
        if (pLast == this)
            return;
        if (pLast->m_pChainNext == nullptr)
            break;
        pLast = pLast->m_pChainNext;
    }
    pLast->m_pChainNext = this;
    m_pChainNext = nullptr;
}

// Walks the addresses of the links, so the head and an inner context are unlinked alike: removing
// B from A, B, C writes C into A's link. A context outside the chain only has its own link
// cleared.
void KGLOpenGLContext::RemoveFromChain()
{
    KGLGlobalLock lock;
    for (KGLOpenGLContext **ppLink = &m_pChainFirst; *ppLink != nullptr; ppLink = &(*ppLink)->m_pChainNext)
        if (*ppLink == this)
        {
            *ppLink = m_pChainNext;
            break;
        }
    m_pChainNext = nullptr;
}

void KGLOpenGLContext::MoveToChainFront(KGLOpenGLContext *pContext)
{
    if (pContext == nullptr)
        return;
    KGLGlobalLock lock;
    // Takes the global lock a second time on this thread, so that lock must be re-entrant. The
    // outer hold keeps other threads from seeing the chain between removal and insertion. Moving C
    // in A, B, C gives C, A, B.
    pContext->RemoveFromChain();
    pContext->m_pChainNext = m_pChainFirst;
    m_pChainFirst = pContext;
}

KGLOpenGLContext *KGLOpenGLContext::GetCurrentContext()
{
    KGLGlobalLock lock;
    for (KGLOpenGLContext *p = m_pChainFirst; p != nullptr; p = p->m_pChainNext)
        if (p->IsContextThread())
            return p;
    return nullptr;
}

KGLOpenGLViewState *KGLOpenGLContext::GetCurrentViewState()
{
    KGLOpenGLContext *pContext = GetCurrentContext();
    // Null means either no current context or a current one without a view state.
    return pContext != nullptr ? pContext->m_pViewState : nullptr;
}

int KGLOpenGLContext::RunOnContext(KSystem::KProcedure *pProcedure)
{
    KGLOpenGLContext *pCurrent = nullptr;
    KGLOpenGLContext *pFirst = nullptr;
    {
        KGLGlobalLock lock;
        for (KGLOpenGLContext *p = m_pChainFirst; p != nullptr && pCurrent == nullptr; p = p->m_pChainNext)
            if (p->IsContextThread())
                pCurrent = p;
        // Both pointers are taken under the lock but used after it, so a long procedure or post
        // does not keep other threads from the chain.
        pFirst = m_pChainFirst;
    }
    if (pCurrent != nullptr)
    {
        RunInPlace(pProcedure);
        return 0;
    }
    if (pFirst == nullptr)
        return 1;
    return pFirst->PostProcedure(pProcedure, procedureDelayable);
}

//
// Function thread
//

int KGLOpenGLContext::StartFunctionThread()
{
    KSystem::KCriticalSectionLock lock(&m_csFunction);
    // The thread outlives a single function, so CallFunction can come here each time and start it
    // just once.
    if (m_bFunctionRunning)
        return 0;
    m_eventFunctionWake.Close();
    if (m_eventFunctionWake.Create(false) != 0)
        return 1;
    // StopFunctionThread leaves this flag set; a restarted thread would otherwise quit on its
    // first wake without a function to run.
    m_bFunctionQuit = false;
    m_bFunctionBusy = false;
    // A thread object that ran before still holds its procedure.
    m_functionThread.Close();
    if (m_functionThread.Begin(this) != 0)
    {
        m_functionThread.Close();
        return 1;
    }
    m_bFunctionRunning = true;
    return 0;
}

int KGLOpenGLContext::StopFunctionThread()
{
    m_csFunction.Lock();
    if (m_bFunctionRunning)
    {
        m_bFunctionQuit = true;
        m_eventFunctionWake.SetSignal();
        // Execute needs this lock to see the quit flag, so waiting while holding it would
        // deadlock.
        m_csFunction.Unlock();
        m_functionThread.Wait(-1);
        m_csFunction.Lock();
        m_eventFunctionWake.Close();
        m_functionThread.Close();
        m_bFunctionRunning = false;
    }
    m_csFunction.Unlock();
    return 0;
}

int KGLOpenGLContext::Execute()
{
    for (;;)
    {
        m_eventFunctionWake.Wait(-1);
        m_csFunction.Lock();
        // Reset before the shared fields are read: a signal raised while the function runs then
        // stays set for the next wait.
        m_eventFunctionWake.ResetSignal();
        if (m_pfnFunction != nullptr)
        {
            FunctionThreadFunction pfnFunction = m_pfnFunction;
            const uint32_t nArgument = m_nFunctionArgument;
            m_pfnFunction = nullptr;
            m_nFunctionArgument = 0;
            m_bFunctionBusy = true;
            // The function runs unlocked because PostToFunctionQueue takes the same lock to queue
            // what it hands back.
            m_csFunction.Unlock();
            int nResult = 1;
            try
            {
                nResult = pfnFunction(nArgument);
            }
            catch (...)
            {
                // The function's failure is its result; the serving context
                // thread must still be released below.
                nResult = 1;
            }
            m_csFunction.Lock();
            m_nFunctionResult = nResult;
            // Ends the context thread's serving loop. Clearing the busy flag under the same lock
            // hold means no procedure can be queued after the abort, and CallFunction cannot read
            // the result before this block is complete.
            m_functionQueue.AbortAll(0);
            m_bFunctionBusy = false;
            m_bFunctionDone = true;
            m_csFunction.Unlock();
            continue;
        }
        if (m_bFunctionQuit)
        {
            m_csFunction.Unlock();
            return 0;
        }
        // A wake that finds neither a function nor a quit request just waits again.
        m_csFunction.Unlock();
    }
}

int KGLOpenGLContext::CallFunction(FunctionThreadFunction pfnFunction, uint32_t nArgument)
{
    if (pfnFunction == nullptr)
        return 1;
    // The thread test comes first, so a call from another thread never starts the function thread.
    bool bInPlace = !IsContextThread() || StartFunctionThread() != 0;
    if (!bInPlace)
    {
        KSystem::KCriticalSectionLock lock(&m_csFunction);
        // A call made while an earlier one runs (from a procedure it handed
        // back) runs in place.
        bInPlace = m_bFunctionBusy || m_pfnFunction != nullptr;
        if (!bInPlace)
        {
            // Undoes the abort that ended the previous run, before the function is published and
            // can post.
            m_functionQueue.Reset();
            m_pfnFunction = pfnFunction;
            m_nFunctionArgument = nArgument;
            m_bFunctionDone = false;
        }
    }
    if (bInPlace)
        return pfnFunction(nArgument);
    m_eventFunctionWake.SetSignal();
    ServeFunctionQueue();
    KSystem::KCriticalSectionLock lock(&m_csFunction);
    return m_nFunctionResult;
}

void KGLOpenGLContext::ServeFunctionQueue()
{
    // Served until the function thread aborts the queue, then what is
    // still queued runs too.
    m_functionQueue.Run();
}

int KGLOpenGLContext::PostToFunctionQueue(KSystem::KProcedure *pProcedure, bool bWait)
{
    if (pProcedure == nullptr)
        return 1;
    if (IsContextThread())
    {
        RunInPlace(pProcedure);
        return 0;
    }
    KSystem::KSyncProcedure *pWrapper = bWait ? new KSystem::KSyncProcedure(pProcedure, false) : nullptr;
    bool bQueued = false;
    {
        KSystem::KCriticalSectionLock lock(&m_csFunction);
        // Busy is set only once Execute has taken the function, and cleared with the abort, so a
        // queued procedure always has a serving thread.
        if (m_bFunctionBusy)
            bQueued = m_functionQueue.AddProcedure(pWrapper != nullptr ? pWrapper : pProcedure) != nullptr;
    }
    // The wait is outside the lock, since the awaited procedure may itself call CallFunction,
    // which takes it.
    if (pWrapper != nullptr)
    {
        // After a completed wait the runner no longer touches the wrapper;
        // one never queued was never seen by a runner.
        if (!bQueued || pWrapper->Wait(-1) == 0)
            delete pWrapper;
        else
            pWrapper->Release();
    }
    // Reports only the queuing; neither the procedure's own result nor a failed wait shows here.
    return bQueued ? 0 : 1;
}

} // namespace KovaraGL
