// The scene's job machinery: the update bracket that holds the scene mutex,
// job counters, the job stack (last in, first out), the queue-or-run rule,
// the pooled workers and the deferred deletion of removed items.
//
// Lock order: the scene mutex (held by the updating thread, shared by the
// workers) before m_csJobs before a counter's own lock.
#include "threed/scene/k3d_scene.h"

#include "common/kovara/ksys_status.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_trace.h"

#include <new>

const NSLRuntimeClass KovaraGL::K3DSceneSpaceDelayRemoveProc::m_RuntimeClass = {
    "KovaraGL::K3DScene::SpaceDelayRemoveProc", &NSLObject::m_RuntimeClass, nullptr};
NSL_IMPLEMENT_CHAIN_(KovaraGL::K3DSceneSpaceDelayRemoveProc, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_QUERIES_(KovaraGL::K3DSceneSpaceDelayRemoveProc)

namespace KovaraGL {

namespace {

uint32_t CurrentThread()
{
    return (uint32_t)::GetCurrentThreadId();
}

} // namespace

// Deferred deletion procedure -------------------------------------------------------

K3DSceneSpaceDelayRemoveProc::K3DSceneSpaceDelayRemoveProc(KSystem::KPointerArray<K3DSceneItem> &list)
{
    // The item pointers change owner here: they are copied into m_objects and the caller's list is
    // then emptied, so that only this procedure deletes them.
    for (uint32_t i = 0; i < list.GetLength(); ++i)
        m_objects.Add(list[i]);
    list.Resize(0);
}

K3DSceneSpaceDelayRemoveProc::~K3DSceneSpaceDelayRemoveProc()
{
    // Covers a procedure that is destroyed without having run. After Execute the list is already
    // empty and this does nothing.
    DeleteAll();
}

int K3DSceneSpaceDelayRemoveProc::Execute()
{
    DeleteAll();
    return KSystem::statusSuccess;
}

void K3DSceneSpaceDelayRemoveProc::DeleteAll()
{
    for (uint32_t i = 0; i < m_objects.GetLength(); ++i)
        delete m_objects[i];
    // Emptying the list is what lets Execute and the destructor both call this without deleting an
    // item twice.
    m_objects.RemoveAll();
}

// Counters ----------------------------------------------------------------------------

K3DScene::JobCounter::JobCounter()
{
    m_event.Create(true);
}

void K3DScene::JobCounter::Raise()
{
    // The count and the event change together under the counter's lock, so the event is signalled
    // exactly while the count is 0. Only the step from 0 to 1 resets it: after two calls of Raise
    // and one of Lower the count is 1 and waiters still block.
    m_cs.Lock();
    if (m_nCount++ == 0)
        m_event.ResetSignal();
    m_cs.Unlock();
}

void K3DScene::JobCounter::Lower()
{
    m_cs.Lock();
    if (--m_nCount == 0)
        m_event.SetSignal();
    m_cs.Unlock();
}

K3DScene::JobCounter *K3DScene::AcquireJobCounter()
{
    // Takes the last pooled counter if there is one, else makes a new one. Returns null when
    // memory or the event cannot be had.
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    const uint32_t n = m_poolCounters.GetLength();
    if (n != 0)
    {
        JobCounter *pCounter = m_poolCounters[n - 1];
        m_poolCounters.Resize(n - 1);
        return pCounter;
    }
    JobCounter *pCounter = new (std::nothrow) JobCounter;
    // A usable new counter starts signalled, as its count is 0. One that is not signalled here has
    // no working event, and a wait on it could not end properly.
    if (pCounter != nullptr && !pCounter->m_event.IsSignaled())
    {
        delete pCounter;
        return nullptr;
    }
    return pCounter;
}

void K3DScene::WaitJobCounter(JobCounter *pCounter)
{
    // Waits by working: while the counter is raised, the calling thread takes queued jobs and runs
    // them, so a group finishes even if no worker could be started.
    if (pCounter == nullptr)
        return;
    // A result of 4 is taken as "not signalled yet", and 0 further down as "signalled".
    while (pCounter->m_event.Wait(0) == 4)
    {
        Job *pJob = nullptr;
        m_csJobs.Lock();
        // Its own jobs first, any other job second.
        for (uint32_t i = 0; i < m_stackJobs.GetLength() && pJob == nullptr; ++i)
            if (m_stackJobs[i]->m_counters.Find(pCounter) >= 0)
            {
                pJob = m_stackJobs[i];
                m_stackJobs.RemoveAt(i);
            }
        if (pJob == nullptr && m_stackJobs.GetLength() != 0)
        {
            pJob = m_stackJobs[m_stackJobs.GetLength() - 1];
            m_stackJobs.Resize(m_stackJobs.GetLength() - 1);
        }
        // The lock is dropped before the job runs, because the job may queue more jobs and RunJob
        // takes m_csJobs itself.
        m_csJobs.Unlock();
        if (pJob != nullptr)
            RunJob(pJob);
        else if (pCounter->m_event.Wait(1) == 0)
            break;
    }
    // The counter goes back to the pool and is not deleted, since the thread that lowered it to 0
    // may still be leaving the counter's own lock.
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    m_poolCounters.Add(pCounter);
}

KSystem::KArray<K3DScene::JobCounter *> *K3DScene::FindThreadCounters(uint32_t dwThread, bool bCreate, uint32_t *pIndex)
{
    // Binary search in a list sorted by thread id; the callers hold m_csJobs. With ids 4, 8, 12
    // and a search for 8, the range goes from 0..3 to 0..1 to 1..1, and entry 1 matches.
    uint32_t nLow = 0, nHigh = m_threadCounters.GetLength();
    while (nLow < nHigh)
    {
        const uint32_t nMiddle = (nLow + nHigh) / 2;
        if (m_threadCounters[nMiddle].m_dwThread < dwThread)
            nLow = nMiddle + 1;
        else
            nHigh = nMiddle;
    }
    // Without a match this is the place where the id would have to go, so inserting there keeps
    // the list sorted.
    if (pIndex != nullptr)
        *pIndex = nLow;
    if (nLow < m_threadCounters.GetLength() && m_threadCounters[nLow].m_dwThread == dwThread)
        return m_threadCounters[nLow].m_pCounters;
    if (!bCreate)
        return nullptr;
    ThreadCounters entry = {dwThread, new (std::nothrow) KSystem::KArray<JobCounter *>};
    if (entry.m_pCounters == nullptr)
        return nullptr;
    if (m_threadCounters.InsertAt(nLow, entry) < 0)
    {
        delete entry.m_pCounters;
        return nullptr;
    }
    return entry.m_pCounters;
}

K3DScene::JobCounter *K3DScene::BeginJobGroup()
{
    // Opens a group for the calling thread: until EndJobGroup, jobs this thread queues are counted
    // on the returned counter. Groups can nest, and a job then counts on each open one. A null
    // result may be passed to EndJobGroup, which ignores it.
    JobCounter *pCounter = AcquireJobCounter();
    if (pCounter == nullptr)
        return nullptr;
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    KSystem::KArray<JobCounter *> *pCounters = FindThreadCounters(CurrentThread(), true);
    if (pCounters != nullptr)
        pCounters->Add(pCounter);
    return pCounter;
}

void K3DScene::EndJobGroup(JobCounter *pCounter)
{
    if (pCounter == nullptr)
        return;
    // The group stays open during the wait, so a job that this thread runs in the wait, and that
    // queues others, has those counted in the group too.
    WaitJobCounter(pCounter);
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    KSystem::KArray<JobCounter *> *pCounters = FindThreadCounters(CurrentThread(), false);
    if (pCounters == nullptr)
        return;
    // Must be called on the thread that opened the group, because the counter is looked up in the
    // calling thread's list.
    const int index = pCounters->Find(pCounter);
    if (index >= 0)
        pCounters->RemoveAt((uint32_t)index);
}

// The update bracket ---------------------------------------------------------------------

int K3DScene::BeginUpdate()
{
    // The timer starts before the wait for the mutex, so m_msLastUpdate includes the time spent
    // getting it.
    m_timerUpdate.SetTime(0);
    GetMutex()->Wait(-1);
    // Raised only once the mutex is held, as QueueJob accepts jobs as soon as this count is not 0.
    __atomic_add_fetch(&m_countUpdating, 1, __ATOMIC_ACQ_REL);
    return KSystem::statusSuccess;
}

int K3DScene::EndUpdate()
{
    // The updating thread first empties the stack itself, then waits for jobs still running on
    // workers, and last for the workers to end. Jobs that no worker picked up are therefore run
    // here.
    RunQueuedJobs();
    m_counterPending.m_event.Wait(-1);
    m_evWorkersDone.Wait(-1);
    // The last worker signals m_evWorkersDone while it still holds m_csJobs. Passing through the
    // lock once makes sure that it has let go of it before the update is closed.
    m_csJobs.Lock();
    m_csJobs.Unlock();
    __atomic_sub_fetch(&m_countUpdating, 1, __ATOMIC_ACQ_REL);
    GetMutex()->Release();
    m_msLastUpdate = m_timerUpdate.GetTimeAsDouble();
    return KSystem::statusSuccess;
}

int K3DScene::WaitPendingJobs()
{
    // Only blocks and runs nothing itself, unlike WaitJobCounter, so it relies on other threads to
    // work off the stack.
    m_counterPending.m_event.Wait(-1);
    return KSystem::statusSuccess;
}

// Queue-or-run -----------------------------------------------------------------------------

bool K3DScene::QueueJob(JobFunction pfnRun, Space *pTarget, uint8_t bArgument, int32_t nArgument1, int32_t nArgument2,
                        JobCounter *pCounter)
{
    // Returns false when the job was not queued; the caller must then do the work itself. Outside
    // an update nothing is queued, as there is no EndUpdate to wait for it.
    if (__atomic_load_n(&m_countUpdating, __ATOMIC_ACQUIRE) == 0)
        return false;
    // Held to the end of the method, so no thread can take the job from the stack before its
    // counters are attached and raised. Otherwise RunJob could lower a counter that was not yet
    // raised.
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    StartWorker();
    // The stack holds at most m_maxWorkers waiting jobs. With a limit of 4, a fifth runs in the
    // calling thread, which keeps the backlog short.
    if ((int32_t)m_stackJobs.GetLength() >= m_maxWorkers)
        return false;
    // Without a record the call runs at once.
    Job *pJob = TakeJobRecord();
    if (pJob == nullptr)
        return false;
    pJob->m_pTarget = pTarget;
    pJob->m_bArgument = bArgument;
    pJob->m_nArgument1 = nArgument1;
    pJob->m_nArgument2 = nArgument2;
    pJob->m_pfnRun = pfnRun;
    if (m_stackJobs.Add(pJob) < 0)
    {
        m_freeJobs.Add(pJob);
        return false;
    }
    AttachJobCounters(pJob, pCounter);
    m_counterPending.Raise();
    return true;
}

void K3DScene::RunSpaceUpdate(Job *pJob)
{
    // The milliseconds travel through a signed field and are cast back: 3000000000 is stored as
    // -1294967296 and comes out as 3000000000 again.
    pJob->m_pTarget->Update(pJob->m_pScene, (uint32_t)pJob->m_nArgument1);
}

void K3DScene::RunPrepareRender(Job *pJob)
{
    // Reads the second argument, so QueuePrepareRender has to pass the render class there and not
    // in the first.
    pJob->m_pTarget->PrepareRender(pJob->m_pScene, pJob->m_nArgument2);
}

void K3DScene::QueueSpaceUpdate(Space *pSpace, uint32_t msElapsed)
{
    if (pSpace != nullptr && !QueueJob(&RunSpaceUpdate, pSpace, 0, (int32_t)msElapsed, 0, nullptr))
        pSpace->Update(this, msElapsed);
}

void K3DScene::QueuePrepareRender(Space *pSpace, int32_t nRenderClass)
{
    if (pSpace != nullptr && !QueueJob(&RunPrepareRender, pSpace, 0, 0, nRenderClass, nullptr))
        pSpace->PrepareRender(this, nRenderClass);
}

K3DScene::WorkerStartRoutine K3DScene::SetWorkerStartRoutine(WorkerStartRoutine pfnStart)
{
    // Null selects the stock thread starter again, so m_pfnStartWorker can be called without a
    // check after this. The previous routine is returned so that a caller can put it back.
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    WorkerStartRoutine pfnPrevious = m_pfnStartWorker;
    m_pfnStartWorker = pfnStart != nullptr ? pfnStart : &KSystem::KThread::BeginStockThread;
    return pfnPrevious;
}

// Called under m_csJobs.
void K3DScene::StartWorker()
{
    const int32_t nWorkers = __atomic_load_n(&m_countWorkers, __ATOMIC_ACQUIRE);
    // Runs before the new job is pushed, so the length counts the jobs already waiting. With 2
    // workers and 1 waiting job no thread is added; with 2 waiting a third starts if the limit
    // allows. The first job finds 0 and 0 and starts a worker.
    if (nWorkers >= m_maxWorkers || (int32_t)m_stackJobs.GetLength() < nWorkers)
        return;
    // QueueJob already holds this lock, so the critical section has to let its owner enter again.
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    // Counted before the thread exists, because the worker takes itself off the count when it
    // ends.
    __atomic_add_fetch(&m_countWorkers, 1, __ATOMIC_ACQ_REL);
    // The worker ends under m_csJobs, which is held here, so the event is
    // reset before the worker can set it.
    m_evWorkersDone.ResetSignal();
    // If no thread started, the count is taken back, and the event is set again when no other
    // worker is left; EndUpdate would otherwise wait for a worker that does not exist.
    if (m_pfnStartWorker(&WorkerProcedure, this) == nullptr &&
        __atomic_sub_fetch(&m_countWorkers, 1, __ATOMIC_ACQ_REL) <= 0)
        m_evWorkersDone.SetSignal();
}

K3DScene::Job *K3DScene::TakeJobRecord()
{
    // Called under m_csJobs. A reused record already belongs to this scene and RunJob has emptied
    // its counter list, so only the job's own fields need filling.
    const uint32_t n = m_freeJobs.GetLength();
    if (n != 0)
    {
        Job *pJob = m_freeJobs[n - 1];
        m_freeJobs.Resize(n - 1);
        return pJob;
    }
    Job *pJob = new (std::nothrow) Job;
    if (pJob != nullptr)
        pJob->m_pScene = this;
    return pJob;
}

void K3DScene::AttachJobCounters(Job *pJob, JobCounter *pCounter)
{
    // A counter is raised only if the job has recorded it, because RunJob lowers exactly the
    // recorded ones. A raise without a record would keep the count above 0.
    if (pCounter != nullptr && pJob->m_counters.Add(pCounter) >= 0)
        pCounter->Raise();
    // The groups are those of the queuing thread. A job queued by a worker from inside another job
    // looks at the worker's own list.
    KSystem::KArray<JobCounter *> *pCounters = FindThreadCounters(CurrentThread(), false);
    if (pCounters == nullptr)
        return;
    for (uint32_t i = 0; i < pCounters->GetLength(); ++i)
        if (pJob->m_counters.Add((*pCounters)[i]) >= 0)
            (*pCounters)[i]->Raise();
}

void K3DScene::RunJob(Job *pJob)
{
    // The counters are lowered whatever the job does, or their waiters
    // would wait for ever.
    try
    {
        pJob->m_pfnRun(pJob);
    }
    catch (...)
    {
        KSystem::Trace("K3DScene: a job ended with an exception\n");
    }
    for (uint32_t i = 0; i < pJob->m_counters.GetLength(); ++i)
        pJob->m_counters[i]->Lower();
    pJob->m_counters.Resize(0);
    m_counterPending.Lower();
    KSystem::KCriticalSectionLock lock(&m_csJobs);
    // Recycled last, once the counter list has been walked and cleared; from here another QueueJob
    // may fill the record.
    m_freeJobs.Add(pJob);
}

void K3DScene::RunQueuedJobs()
{
    for (;;)
    {
        Job *pJob = nullptr;
        // Takes the newest job first and holds the lock only to pop it. Returning means that the
        // stack was empty at that moment, while other threads may still be running jobs.
        m_csJobs.Lock();
        const uint32_t n = m_stackJobs.GetLength();
        if (n != 0)
        {
            pJob = m_stackJobs[n - 1];
            m_stackJobs.Resize(n - 1);
        }
        m_csJobs.Unlock();
        if (pJob == nullptr)
            return;
        RunJob(pJob);
    }
}

void K3DScene::WorkerProcedure(void *pArgument)
{
    K3DScene *pScene = static_cast<K3DScene *>(pArgument);
    try
    {
        // A worker that cannot pass the mutex the updating thread holds
        // would block on it while that thread waits for the worker: it runs
        // nothing and leaves the jobs to EndUpdate.
        KSystem::KSharableMutex *pMutex = pScene->GetMutex();
        if (pMutex->ShareLock() == 0)
        {
            pScene->RunQueuedJobs();
            pMutex->ReleaseShare();
        }
        else
            KSystem::Trace("K3DScene: a worker could not share the scene lock; its jobs stay queued\n");
    }
    catch (...)
    {
        KSystem::Trace("K3DScene: a worker ended with an exception\n");
    }
    KSystem::KCriticalSectionLock lock(&pScene->m_csJobs);
    uint32_t index = 0;
    // The thread's entry is removed because the system may give its id to a later thread, which
    // would then inherit the old counters.
    if (pScene->FindThreadCounters(CurrentThread(), false, &index) != nullptr)
    {
        delete pScene->m_threadCounters[index].m_pCounters;
        pScene->m_threadCounters.RemoveAt(index);
    }
    // The lock is held until the procedure returns, so StartWorker cannot reset the event between
    // this decrement and the signal.
    if (__atomic_sub_fetch(&pScene->m_countWorkers, 1, __ATOMIC_ACQ_REL) <= 0)
        pScene->m_evWorkersDone.SetSignal();
}

// Deferred deletion --------------------------------------------------------------------------

int K3DScene::StartRemovalThread()
{
    // 6: the thread runs already (nothing changes).
    if (m_flagRemovalThread)
        return 6;
    m_queueRemoval.Reset();
    // On failure the flag stays 0 and removals go on being carried out in the calling thread.
    if (m_queueRemoval.BeginThread() != 0)
        return KSystem::statusFailed;
    m_flagRemovalThread = 1;
    return KSystem::statusSuccess;
}

int K3DScene::StopRemovalThread()
{
    if (!m_flagRemovalThread)
        return KSystem::statusSuccess;
    m_queueRemoval.AbortAll(1);
    // The queue is reset only after it has gone idle, so a procedure still running is not
    // disturbed.
    m_queueRemoval.WaitForIdle(-1);
    m_queueRemoval.Reset();
    m_flagRemovalThread = 0;
    return KSystem::statusSuccess;
}

int K3DScene::WaitRemovalQueue(long long nMilliseconds)
{
    // Without the thread, posted procedures are executed within the post itself, so there is
    // nothing to wait for.
    if (!m_flagRemovalThread)
        return KSystem::statusSuccess;
    return m_queueRemoval.WaitForIdle(nMilliseconds);
}

void K3DScene::MarkRemovalQueue()
{
    m_queueRemoval.Lock();
    m_queueRemoval.SetLastExclusive();
    m_queueRemoval.Unlock();
}

intptr_t K3DScene::PostRemovalProcedure(KSystem::KProcedure *pProcedure, KSystem::KSignalEvent *pParameter, bool bMark)
{
    // The result is 0 when the procedure could not be queued and was run here, the result of
    // ExecuteAll when no removal thread runs, and otherwise the entry handle as an integer.
    KSystem::KProcedureQueue::EntryHandle hEntry = m_queueRemoval.AddProcedure(pProcedure, pParameter, true, bMark);
    if (hEntry == nullptr)
    {
        // Not queued: the procedure is ours to run and delete.
        if (pProcedure != nullptr)
        {
            pProcedure->Execute();
            delete pProcedure;
        }
        return 0;
    }
    if (!m_flagRemovalThread)
        return m_queueRemoval.ExecuteAll();
    return reinterpret_cast<intptr_t>(hEntry);
}

intptr_t K3DScene::PostRemovalFunction(KSystem::KProcedureFunction pfnFunction, void *pArgument,
                                       KSystem::KSignalEvent *pParameter, bool bMark)
{
    // The function is wrapped as a procedure so that both kinds take the same path through the
    // queue.
    KSystem::KProcedureCaller *pCaller = new KSystem::KProcedureCaller(pfnFunction, pArgument);
    if (pCaller == nullptr)
    {
        if (pfnFunction != nullptr)
            pfnFunction(pArgument);
        return 0;
    }
    return PostRemovalProcedure(pCaller, pParameter, bMark);
}

void K3DScene::DeleteRemovedItems(Space *pSpace)
{
    KSystem::KObjectArray<Item> &list = pSpace->GetItemsToDelete();
    if (list.GetLength() == 0)
        return;
    if (!m_flagRemovalThread)
    {
        // Without a removal thread the list is emptied at once, in the calling thread.
        list.RemoveAll();
        return;
    }
    // The mark is set before the new procedure is added, so it cannot fall on that one.
    MarkRemovalQueue();
    SpaceDelayRemoveProc *pProcedure = new SpaceDelayRemoveProc(list);
    if (pProcedure == nullptr)
    {
        list.RemoveAll();
        return;
    }
    PostRemovalProcedure(pProcedure, nullptr, false);
}

} // namespace KovaraGL
