/*
 * Collects prepared primitives into lists, sorts them and draws them, sharing the work between the
 * calling thread and a set of worker threads. A frame runs through BeginAdd, AddJoint or
 * AddPrimitive, EndAdd, RenderLists, Draw and ResetLists; Initialize has to come first, because it
 * makes the context, the heaps and the thread records. In a threaded add phase AddJoint queues
 * models, and workers and owner drain the queue into the shared lists under one lock. In a drawing
 * phase the threads walk the same finished list, each through its own context clipped to its own
 * rows. Record 0 of m_threads stands for the calling thread and has no thread of its own; jobs
 * reach the other records through HandJob, and their ends come back as events or flags.
 */
#include "legacy/threed/n3d_render_polygon.h"

#include "base/nsl_processor.h"
#include "base/nsl_spin_wait.h"
#include "base/nsl_win32.h"
#include "base/system/nsl_thread.h"
#include "kernels/ngl_vector_math.h"
#include "legacy/threed/n3d_polygon_model.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

NSL_IMPLEMENT_RUNTIME_CLASS(N3DRenderPolygon, NSLObject)

namespace {

void *StartThreadDefault(unsigned long(__stdcall *pfnRoutine)(void *), void *pArgument, uint32_t *pThreadId)
{
    // CreateThread writes a DWORD, which is a different type from uint32_t even at equal size, so
    // the id goes through a local. A failed call returns a null handle, which StartRenderThreads
    // takes as "no thread".
    DWORD id = 0;
    HANDLE hThread = ::CreateThread(nullptr, 0, pfnRoutine, pArgument, 0, &id);
    *pThreadId = id;
    return hThread;
}

// Shared by every renderer in the process. A replacement has to return a real thread handle or
// null: StartRenderThreads waits on the handle, and the renderer closes it later.
N3DRenderPolygon::ThreadStarter s_pfnStartThread = &StartThreadDefault;

CRITICAL_SECTION *Lock(void *p)
{
    return static_cast<CRITICAL_SECTION *>(p);
}

// Holds the critical section until the end of the enclosing block, also when the block is left by
// return, continue or an exception. The loops below rely on that when they leave a locked block
// early.
struct ScopedLock
{
    explicit ScopedLock(void *p) : m_p(Lock(p)) { ::EnterCriticalSection(m_p); }
    ~ScopedLock() { ::LeaveCriticalSection(m_p); }
    CRITICAL_SECTION *m_p;
};

// v' = M v (rows of four floats), plus t when given.
void TransformVector(const float *m, const float *t, const float *v, float *out)
{
    // The result is gathered here first, so that out may be the same array as v. SetLights
    // transforms its vectors in place that way.
    float r[3];
    for (int row = 0; row < 3; ++row)
        r[row] = m[4 * row] * v[0] + m[4 * row + 1] * v[1] + m[4 * row + 2] * v[2] + (t != nullptr ? t[row] : 0.0f);
    std::memcpy(out, r, sizeof r);
}

// Zero means no override, and ProcessorCount then asks the system.
uint32_t s_nProcessorOverride = 0;

// How long a render thread polls for its next job and a worker of the add
// phase for the next queue entry before blocking in the kernel, and how
// long the owner polls for its workers' end of the add phase.  Under the
// platform layer a kernel hand-over (a thread message, an event set for a
// blocked thread) is a round trip through the system's server, which costs
// more than these waits; the frame's jobs follow one another closely.
constexpr uint32_t kJobPollMicroseconds = 1000;
constexpr uint32_t kEntryPollMicroseconds = 1000;
constexpr uint32_t kAddDonePollMicroseconds = 2000;

// Polling for the next job, marked before the job's end is reported, so
// that the owner's next hand-over finds the thread polling.
void MarkPolling(N3DRenderPolygon::RENDER_THREAD *pThread)
{
    __atomic_store_n(&pThread->m_nHandOver, 1, __ATOMIC_RELEASE);
}

// The result is at least 1, so that StartRenderThreads makes at least the record of the calling
// thread.
uint32_t ProcessorCount()
{
    const uint32_t n = s_nProcessorOverride != 0 ? s_nProcessorOverride : nslGetProcessorCount();
    return n == 0 ? 1 : n;
}

// Takes a partly built record too, as each member is tested before it is released. It does not
// close m_hThread, which is the caller's task, and a started thread must have ended by now because
// it works with this record until its last event.
void FreeRecord(N3DRenderPolygon::RENDER_THREAD *pThread)
{
    if (pThread->m_hStackHeap != nullptr)
        nslStackHeapDestroy(pThread->m_hStackHeap);
    if (pThread->m_pContext != nullptr)
        pThread->m_pContext->Release(pThread->m_pContext);
    if (pThread->m_evReady != nullptr)
        ::CloseHandle(pThread->m_evReady);
    if (pThread->m_evDone != nullptr)
        ::CloseHandle(pThread->m_evDone);
    if (pThread->m_evOwnerWake != nullptr)
        ::CloseHandle(pThread->m_evOwnerWake);
    delete pThread;
}

} // namespace

// Returns the previous value so that a caller can put it back. The new count is read at the next
// StartRenderThreads and the next BeginAdd; threads that already run stay. With four records and
// an override of 2, the next add phase uses worker 1 only.
uint32_t N3DRenderPolygon::SetProcessorCountOverride(uint32_t nCount)
{
    const uint32_t nOld = s_nProcessorOverride;
    s_nProcessorOverride = nCount;
    return nOld;
}

// Null puts the default starter back. The returned pointer is therefore never null and can be
// passed in again to restore the earlier state.
N3DRenderPolygon::ThreadStarter N3DRenderPolygon::SetThreadStarter(ThreadStarter pfnStarter)
{
    ThreadStarter pfnOld = s_pfnStartThread;
    s_pfnStartThread = pfnStarter != nullptr ? pfnStarter : &StartThreadDefault;
    return pfnOld;
}

// Makes no context, heap or thread. Until Initialize has run, AddPrimitive and CollectModel see
// the null context or stack heap and add nothing.
N3DRenderPolygon::N3DRenderPolygon()
    : m_nSortMode(3), m_shadow{}, m_pContext(nullptr), m_hHeap(nullptr), m_hStackHeap(nullptr), m_nStackHeapSize(0),
      m_iListSet(0), m_lists{}, m_pTarget(nullptr), m_pZBuffer(nullptr), m_rectClip{}, m_nThreadMode(1),
      m_nActiveThreads(0), m_pLights(nullptr), m_pLightVolumes(nullptr), m_nLights(0), m_nLightCapacity(0),
      m_bViewParameter(false), m_viewParameter{}, m_lock(nullptr), m_pBandContext(nullptr), m_bandTarget{},
      m_nNextRow(0), m_nBandHeight(0), m_nBandsHandedOut(0), m_nStaticParts(0), m_bAdding(false), m_bThreadedAdd(false),
      m_dwHideMask(0), m_evEntries(nullptr), m_evEndAdd(nullptr), m_nDroppedPolygons(0), m_nQueued(0), m_bEndAdd(0),
      m_nAddSleepers(0), m_bEntriesSet(false), m_bEndAddSet(false)
{
    CRITICAL_SECTION *pLock = new (std::nothrow) CRITICAL_SECTION;
    if (pLock != nullptr)
        ::InitializeCriticalSection(pLock);
    m_lock = pLock;
}

N3DRenderPolygon::~N3DRenderPolygon()
{
    // The add phase has to end while the lock and both events still exist, since workers use all
    // three. Release then joins the threads, and only after that are the events closed and the
    // lock deleted.
    EndAdd();
    Release();
    for (void *hEvent : {m_evEntries, m_evEndAdd})
        if (hEvent != nullptr)
            ::CloseHandle(hEvent);
    if (m_lock != nullptr)
    {
        ::DeleteCriticalSection(Lock(m_lock));
        delete Lock(m_lock);
    }
}

// The first call builds everything; later calls only change target, clip, depth buffer and screen,
// and ignore the stack heap size, list capacity and thread mode. Returns 1 when the context or a
// heap cannot be had, and 3 when there is neither clip nor target or no screen data; otherwise the
// result is that of AttachTarget. Until Release, which clears m_hHeap, a different thread mode
// needs StartRenderThreads.
int32_t N3DRenderPolygon::Initialize(NGL_IMAGE_INFO *pTarget, const NGL_RECT *pClip, NGL_IMAGE_INFO *pZBuffer,
                                     const float *pScreen, uint32_t nStackHeapSize, uint32_t nListCapacity,
                                     int32_t nThreadMode)
{
    // The set-up of the first call only: an owner may have made the context
    // already (to give it flags), so the heaps tell the first call.
    if (m_hHeap == nullptr)
    {
        if (m_pContext == nullptr)
            m_pContext = nglCreateDrawContext();
        if (m_pContext == nullptr)
            return 1;
        DropHeaps();
        m_hHeap = nslHeapCreate(0, 0, 0, nullptr);
        m_hStackHeap = nslStackHeapCreate(nStackHeapSize, 0, 0);
        if (m_hHeap == nullptr || m_hStackHeap == nullptr)
        {
            DropHeaps();
            return 1;
        }
        // Must be set before StartRenderThreads, which gives each worker a stack heap of this
        // size.
        m_nStackHeapSize = nStackHeapSize;
        for (auto &set : m_lists)
            for (ENTRY_LIST &list : set)
            {
                list.count = 0;
                list.capacity = 0;
                list.buffer = nullptr;
                // The byte size is tested in 64 bits before the 32-bit product below is formed. A
                // list that gets no buffer here keeps capacity 0 and is given one by its first
                // Append, so this failure is not reported.
                if (nListCapacity != 0 && uint64_t(nListCapacity) * sizeof(void *) <= 0x40000000u)
                {
                    list.buffer = static_cast<NGL_PREPARED_PRIMITIVE **>(
                        nslHeapAllocate(m_hHeap, nListCapacity * uint32_t(sizeof(void *)), 0));
                    if (list.buffer != nullptr)
                        list.capacity = nListCapacity;
                }
            }
        StartRenderThreads(nThreadMode);
    }

    m_pTarget = pTarget;
    m_pZBuffer = pZBuffer;
    // Rectangles are inclusive on all sides: a target of 640 by 480 without a clip gives 0, 0,
    // 639, 479. AttachTarget still receives pClip as it came, null included.
    if (pClip != nullptr)
        m_rectClip = *pClip;
    else if (pTarget == nullptr)
        return 3;
    else
        m_rectClip = {0, 0, pTarget->width - 1, pTarget->height - 1};
    if (pScreen == nullptr)
        return 3;
    return m_pContext->AttachTarget(m_pContext, pTarget, pClip, pZBuffer, pScreen);
}

// For an owner that needs the context before Initialize, which then keeps this one instead of
// making its own. The renderer holds on to it until Release; the result is null when no context
// can be made.
NGL_DRAW_CONTEXT *N3DRenderPolygon::EnsureContext()
{
    if (m_pContext == nullptr)
        m_pContext = nglCreateDrawContext();
    return m_pContext;
}

void N3DRenderPolygon::DropHeaps()
{
    // The list buffers are blocks of m_hHeap, so both list sets are cleared before that heap goes.
    // Otherwise a later Append would write through a stale buffer.
    for (auto &set : m_lists)
        for (ENTRY_LIST &list : set)
            list = {};
    if (m_hStackHeap != nullptr)
        nslStackHeapDestroy(m_hStackHeap);
    m_hStackHeap = nullptr;
    if (m_hHeap != nullptr)
        nslHeapDestroy(m_hHeap);
    m_hHeap = nullptr;
}

// Undoes Initialize in dependency order: the add phase ends, the threads are joined, and only then
// do the heaps and the context go that their jobs use. With m_hHeap null again, the next
// Initialize does its full set-up. A second call finds nothing left to do.
int32_t N3DRenderPolygon::Release()
{
    EndAdd();
    DeleteRenderThreads();
    m_nThreadMode = 1;
    DropHeaps();
    if (m_pContext != nullptr)
        m_pContext->Release(m_pContext);
    m_pContext = nullptr;
    delete[] m_pLights;
    delete[] m_pLightVolumes;
    m_pLights = nullptr;
    m_pLightVolumes = nullptr;
    m_nLights = 0;
    m_nLightCapacity = 0;
    return 0;
}

void N3DRenderPolygon::SelectListSet(int32_t iListSet)
{
    // Append looks up m_iListSet for every entry, so a switch during an add phase would spread one
    // phase over two sets. The phase is therefore ended first. Any value other than 1 selects set
    // 0.
    if (m_bAdding)
        EndAdd();
    m_iListSet = iListSet == 1 ? 1 : 0;
}

// Replaces the present threads. Mode 1 makes one record, mode 2 makes two, and any other mode
// makes one per processor. Records that fail are left out, so the renderer may end up with fewer
// threads than asked for, or with none; Draw then works on the calling thread.
void N3DRenderPolygon::StartRenderThreads(int32_t nMode)
{
    const uint32_t n = ProcessorCount();
    m_nThreadMode = nMode;
    DeleteRenderThreads();
    const uint32_t count = nMode == 1 ? 1 : nMode == 2 ? 2 : n;
    for (uint32_t i = 0; i < count; ++i)
    {
        RENDER_THREAD *pThread = new (std::nothrow) RENDER_THREAD{};
        if (pThread == nullptr)
            continue;
        pThread->m_pOwner = this;
        pThread->m_pContext = nglCreateDrawContext();
        // Each worker needs a stack heap of its own, as workers prepare primitives at the same
        // time. The first record gets none, because the owner allocates from m_hStackHeap.
        if (i > 0 && m_nStackHeapSize != 0)
            pThread->m_hStackHeap = nslStackHeapCreate(m_nStackHeapSize, 0, 0);
        // Ready and done are manual-reset events: they stay set until the owner resets them before
        // a new job. The wake event resets itself, so one signal ends one wait.
        pThread->m_evReady = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        pThread->m_evDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        pThread->m_evOwnerWake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (pThread->m_pContext == nullptr || pThread->m_evReady == nullptr || pThread->m_evDone == nullptr ||
            pThread->m_evOwnerWake == nullptr || (i > 0 && m_nStackHeapSize != 0 && pThread->m_hStackHeap == nullptr))
        {
            FreeRecord(pThread);
            continue;
        }
        // Taken from the size of the array and not from i, so that a failed record leaves no gap:
        // if i = 1 fails, the record made for i = 2 gets index 1. Index 0 goes to the calling
        // thread, for which no thread is started.
        pThread->m_index = uint32_t(m_threads.size());
        if (pThread->m_index == 0)
        {
            pThread->m_idThread = ::GetCurrentThreadId();
            m_threads.push_back(pThread);
            continue;
        }
        uint32_t id = 0;
        HANDLE hThread = s_pfnStartThread(&RenderThreadProc, pThread, &id);
        if (hThread == nullptr)
        {
            // No thread, no ready event ever: the renderer runs with the
            // threads it has.
            FreeRecord(pThread);
            continue;
        }
        pThread->m_hThread = hThread;
        pThread->m_idThread = id;
        // A thread that ends before it is ready is dropped the same way.
        HANDLE waits[2] = {static_cast<HANDLE>(pThread->m_evReady), hThread};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
        {
            ::CloseHandle(hThread);
            FreeRecord(pThread);
            continue;
        }
        ::SetThreadPriority(hThread, i < n ? THREAD_PRIORITY_HIGHEST : THREAD_PRIORITY_LOWEST);
        m_threads.push_back(pThread);
    }
}

void N3DRenderPolygon::DeleteRenderThreads()
{
    // Each worker gets its quit job after whatever it is still doing, and its record is freed only
    // once the thread handle shows that it has ended. A thread that ended earlier makes the wait
    // return at once. Record 0 has no handle and is simply freed.
    for (RENDER_THREAD *pThread : m_threads)
    {
        if (pThread->m_hThread != nullptr)
        {
            HandJob(pThread, WM_QUIT, 0, 0);
            ::WaitForSingleObject(pThread->m_hThread, INFINITE);
            ::CloseHandle(pThread->m_hThread);
        }
        FreeRecord(pThread);
    }
    m_threads.clear();
}

// Body of a worker: it reports ready once, then runs one job after another until NextJob returns
// false. The record belongs to the owner, which waits for this thread to end before freeing it.
unsigned long __stdcall N3DRenderPolygon::RenderThreadProc(void *pArgument)
{
    RENDER_THREAD *pThread = static_cast<RENDER_THREAD *>(pArgument);
    try
    {
        nglInitializeFpuState();
        // The message queue of a thread comes into being with its first message call, and
        // PostThreadMessageW fails before that. The peek below therefore has to come before the
        // ready event, after which the owner may post jobs.
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
        ::SetEvent(pThread->m_evReady);
        N3DRenderPolygon *pOwner = pThread->m_pOwner;
        NGL_DRAW_CONTEXT *pContext = pThread->m_pContext;
        while (NextJob(pThread, &msg))
        {
            const int32_t index = int32_t(msg.wParam);
            switch (msg.message)
            {
            case msgDrawBand:
                // DrawStatic has already put this worker's rows into pContext as its clip. The
                // ready event is set last, after the finishing step, because that is the event
                // DrawStatic waits for.
                pOwner->DrawBand(pContext, index);
                ::SetEvent(pThread->m_evDone);
                pOwner->FinishBand(pContext, index);
                MarkPolling(pThread);
                ::SetEvent(pThread->m_evReady);
                break;
            case msgDrawBands:
                // NextBand writes the clip of the next band into pThread->m_pContext, which is the
                // same context as pContext, so each round draws different rows.
                while (pOwner->NextBand(pThread))
                    pOwner->DrawBand(pContext, index);
                MarkPolling(pThread);
                // The owner waits for the done event and then hands over the
                // finishing pass, whose end is the ready event: ready is set
                // first, so that it cannot arrive after the owner reset it.
                ::SetEvent(pThread->m_evReady);
                ::SetEvent(pThread->m_evDone);
                break;
            case msgFinishBands:
                while (pOwner->NextBand(pThread))
                    pOwner->FinishBand(pContext, index);
                MarkPolling(pThread);
                ::SetEvent(pThread->m_evReady);
                break;
            case msgAddModels:
                pOwner->AddModelsOnThread(pThread);
                MarkPolling(pThread);
                // The owner polls the flag and blocks on its wake event only
                // after it said so (both sequentially consistent, so that one
                // of the two sides sees the other).
                __atomic_store_n(&pThread->m_bAddDone, 1, __ATOMIC_SEQ_CST);
                if (__atomic_load_n(&pThread->m_bOwnerWaiting, __ATOMIC_SEQ_CST) != 0)
                    ::SetEvent(pThread->m_evOwnerWake);
                break;
            case msgDrawClaimedRows:
                // lParam carries the context of record 0, on which DrawRowClaims began the row
                // claims. It stays valid during the call because the owner waits for this worker's
                // ready event before it goes on.
                pContext->RenderRayTraced(pContext, reinterpret_cast<NGL_DRAW_CONTEXT *>(msg.lParam));
                MarkPolling(pThread);
                ::SetEvent(pThread->m_evDone);
                ::SetEvent(pThread->m_evReady);
                break;
            default:
                break;
            }
        }
    }
    catch (...)
    {
        // A job that throws ends its thread; the owner's waits are released
        // so that the frame completes without this thread's part.
        ::SetEvent(pThread->m_evDone);
        ::SetEvent(pThread->m_evReady);
        return 1;
    }
    return 0;
}

// Gives one job to a worker: through the job words when it is polling, otherwise as a thread
// message. m_nHandOver is 1 while the worker polls, 2 while a job waits in the words and 0
// otherwise. False means that the job did not arrive, so the caller must not wait for its end.
bool N3DRenderPolygon::HandJob(RENDER_THREAD *pThread, uint32_t nMessage, uintptr_t wParam, intptr_t lParam)
{
    // Only the owner moves 1 to 2 and it hands one job at a time, so the
    // job words are free unless a job still waits in them.
    if (__atomic_load_n(&pThread->m_nHandOver, __ATOMIC_ACQUIRE) != 2)
    {
        pThread->m_nJobMessage = nMessage;
        pThread->m_wJobParam = wParam;
        pThread->m_lJobParam = lParam;
        // The job words are written before this call, so that a worker which sees the hand-over
        // finds them complete. If the worker has stopped polling, the words are left unused and
        // the same job goes out as a message.
        if (nslHandOverToPoller(&pThread->m_nHandOver))
            return true;
    }
    return ::PostThreadMessageW(pThread->m_idThread, nMessage, WPARAM(wParam), LPARAM(lParam)) != FALSE;
}

// Fetches the next job into pMsg, first by polling and then by blocking on the message queue.
// False ends the worker's loop: either WM_QUIT came, by one of the two ways, or GetMessageW
// failed.
bool N3DRenderPolygon::NextJob(RENDER_THREAD *pThread, void *pMsg)
{
    MSG &msg = *static_cast<MSG *>(pMsg);
    if (nslPollForHandOver(&pThread->m_nHandOver, kJobPollMicroseconds))
    {
        msg.message = pThread->m_nJobMessage;
        msg.wParam = WPARAM(pThread->m_wJobParam);
        msg.lParam = LPARAM(pThread->m_lJobParam);
        // Cleared only after the words are copied, since HandJob may write new ones as soon as the
        // state is no longer 2.
        __atomic_store_n(&pThread->m_nHandOver, 0, __ATOMIC_RELEASE);
        return msg.message != WM_QUIT;
    }
    return ::GetMessageW(&msg, nullptr, 0, 0) > 0;
}

// True when the worker has reported the end of its add job, false when its thread is gone without
// a report. It spins first and blocks only when the worker takes longer than the poll time.
bool N3DRenderPolygon::WaitForAddDone(RENDER_THREAD *pThread)
{
    const auto done = [pThread] { return __atomic_load_n(&pThread->m_bAddDone, __ATOMIC_SEQ_CST) != 0; };
    if (nslSpinUntil(done, kAddDonePollMicroseconds))
        return true;
    __atomic_store_n(&pThread->m_bOwnerWaiting, 1, __ATOMIC_SEQ_CST);
    // A worker whose thread has ended never reports its end: the wait takes
    // the thread handle too.  A wake left over from an earlier phase only
    // makes the flag be read again.
    HANDLE waits[2] = {static_cast<HANDLE>(pThread->m_evOwnerWake), static_cast<HANDLE>(pThread->m_hThread)};
    while (!done())
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
            break;
    __atomic_store_n(&pThread->m_bOwnerWaiting, 0, __ATOMIC_SEQ_CST);
    // Read once more, because a thread can set the flag and end between the loop's test and its
    // wait. Such a worker did finish its job and counts as done.
    return done();
}

// Adds an entry to a list of the selected set and grows the buffer when it is full. The list holds
// only the pointer; the entry itself lives in a stack heap until ResetLists.
void N3DRenderPolygon::Append(int32_t iList, NGL_PREPARED_PRIMITIVE *pEntry)
{
    // Workers append while the add phase is threaded.
    const bool bLock = m_bThreadedAdd;
    if (bLock)
        ::EnterCriticalSection(Lock(m_lock));
    ENTRY_LIST &list = m_lists[m_iListSet][iList];
    bool bRoom = list.count < list.capacity;
    if (!bRoom)
    {
        // A full list has count equal to capacity, so it grows by half plus 16: from 0 to 16, then
        // 40, then 76. The sum is kept in 64 bits so that the size limit below is tested before
        // anything can wrap. A failed growth leaves buffer and capacity as they were.
        const uint64_t capacity = uint64_t(list.capacity) / 2 + list.count + 16;
        void *pGrown = nullptr;
        if (m_hHeap != nullptr && capacity * sizeof(void *) <= 0x40000000u)
            pGrown = list.buffer != nullptr
                         ? nslHeapReallocate(m_hHeap, list.buffer, uint32_t(capacity * sizeof(void *)), 0)
                         : nslHeapAllocate(m_hHeap, uint32_t(capacity * sizeof(void *)), 0);
        if (pGrown != nullptr)
        {
            list.buffer = static_cast<NGL_PREPARED_PRIMITIVE **>(pGrown);
            list.capacity = uint32_t(capacity);
            bRoom = true;
        }
    }
    // A list that cannot grow leaves the entry out, and the frame says so.
    if (bRoom)
        list.buffer[list.count++] = pEntry;
    else
        ++m_nDroppedPolygons;
    if (bLock)
        ::LeaveCriticalSection(Lock(m_lock));
}

// Prepares one primitive, files it for shadows where these are on, projects it and files the
// result for drawing. The context and stack heap must belong to the calling thread; Append does
// the locking for the lists.
void N3DRenderPolygon::CollectPrimitive(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP hStackHeap, const uint32_t *pPrimitive,
                                        const uint8_t *pColorTransform, int32_t nTransparency, bool bModulate,
                                        const float *pTexCoords)
{
    const bool shadows = m_shadow[0] != 0 && (pContext->GetRenderFlags(pContext) & NGL_RENDER_RAY_TRACED) != 0;
    NGL_PREPARED_PRIMITIVE *pEntry;
    if (shadows)
    {
        uint32_t outFlags = 0;
        pEntry = pContext->PreparePrimitiveEx(pContext, hStackHeap, pPrimitive, &outFlags);
        if (pEntry == nullptr)
            return;
        // The flags returned by the preparation keep an entry out: bit 2 out of the first shadow
        // list, bit 4 out of the other two, between which a surface flag decides. With outFlags 0
        // the entry goes into listShadow1 and into one of listShadow2 and listShadow3. This
        // happens before projection, so a primitive that is dropped further down stays in its
        // shadow lists.
        if ((outFlags & 2) == 0)
            Append(listShadow1, pEntry);
        if ((outFlags & 4) == 0)
            Append((pEntry->surfaceFlags & 0x8000000) != 0 ? listShadow3 : listShadow2, pEntry);
    }
    else
    {
        pEntry = pContext->PreparePrimitive(pContext, hStackHeap, pPrimitive);
        if (pEntry == nullptr)
            return;
    }
    // Replaces the texture coordinates of a mesh before the entry is projected. Each vertex has
    // two floats, so 100 vertices take 800 bytes, and pTexCoords must hold that many. Without room
    // for them the entry keeps what the preparation gave it. The shadow lists point to the same
    // entry and see the change as well.
    if (pTexCoords != nullptr && (pEntry->type & NGL_PRIMITIVE_MESH) != 0 && pEntry->vertexCount != 0)
    {
        float *pCoords = const_cast<float *>(pEntry->mesh.texCoords);
        if (pCoords == nullptr)
            pCoords = static_cast<float *>(nslStackHeapAllocate(hStackHeap, pEntry->vertexCount * 8));
        if (pCoords != nullptr)
        {
            std::memcpy(pCoords, pTexCoords, size_t(pEntry->vertexCount) * 8);
            pEntry->mesh.texCoords = pCoords;
        }
    }
    NGL_PREPARED_PRIMITIVE *pProjected = pContext->ProjectPrimitive(pContext, hStackHeap, pEntry);
    if (pProjected == nullptr)
        return;
    // A result other than 0 drops the primitive from the draw list.
    if (bModulate && pContext->ModulatePrimitive(pContext, pProjected, pColorTransform, nTransparency) != 0)
        return;
    Append(listDraw, pProjected);
}

// Works at once on the calling thread, also during a threaded add phase, and so uses only the
// owner's context and stack heap. The modulation step always runs here, even without a colour
// transform. A primitive that is left out does not change the result.
int32_t N3DRenderPolygon::AddPrimitive(const uint32_t *pPrimitive, const uint8_t *pColorTransform,
                                       int32_t nTransparency, uint32_t, const float *pTexCoords)
{
    if (m_pContext == nullptr || m_hStackHeap == nullptr || pPrimitive == nullptr)
        return 0;
    CollectPrimitive(m_pContext, m_hStackHeap, pPrimitive, pColorTransform, nTransparency, true, pTexCoords);
    return 0;
}

void N3DRenderPolygon::CollectModel(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP hStackHeap, N3DPolygonModel *pModel,
                                    const uint8_t *pColorTransform, int32_t nTransparency, uint32_t nHideMask)
{
    if (pContext == nullptr || hStackHeap == nullptr || pModel == nullptr)
        return;
    // Without a colour transform and with transparency 0 there is nothing to modulate, and the
    // step is skipped for the whole model.
    const bool bModulate = pColorTransform != nullptr || nTransparency != 0;
    for (uint32_t i = 0; i < pModel->m_ptrPrimitives.GetSize(); ++i)
    {
        const N3D_PRIMITIVE_POLYGON *pPrimitive = pModel->m_ptrPrimitives.GetAt(i);
        // One common bit between the surface flags and the mask hides a primitive. A primitive
        // without a surface cannot be hidden this way.
        if (pPrimitive == nullptr || (pPrimitive->surface != nullptr && (pPrimitive->surface->flags & nHideMask) != 0))
            continue;
        // A model's point sprite carries a scale vector (sx, sy) and no
        // depth, while the drawing context reads the vector's third word as
        // the sprite's depth and culls it outside the depth range: the
        // sprite is handed over with the depth of its own position.
        N3D_PRIMITIVE_POINT_SPRITE sprite;
        K3DFloatVector4 size;
        if (pPrimitive->type == N3D_PRIMITIVE_POINT_SPRITE_TYPE)
        {
            std::memcpy(&sprite, pPrimitive, sizeof(sprite));
            if (sprite.vertex != nullptr && sprite.vector != nullptr)
            {
                // Works on copies, so that the model keeps its own vector. A scale of (4, 4) on a
                // sprite whose vertex has z = 250 is handed over as (4, 4, 250).
                size = *sprite.vector;
                size.z = sprite.vertex->z;
                sprite.vector = &size;
            }
            pPrimitive = reinterpret_cast<const N3D_PRIMITIVE_POLYGON *>(&sprite);
        }
        CollectPrimitive(pContext, hStackHeap, reinterpret_cast<const uint32_t *>(pPrimitive), pColorTransform,
                         nTransparency, bModulate, nullptr);
    }
}

// Opens an add phase and, if asked, puts the workers on the queue. A call inside an open phase
// changes nothing, not even the hide mask. If no worker can be used the phase still opens, and
// AddJoint then collects directly.
int32_t N3DRenderPolygon::BeginAdd(bool flagParallel, uint32_t nHideMask)
{
    if (m_bAdding)
        return 0;
    m_dwHideMask = nHideMask;
    for (void **pp : {&m_evEntries, &m_evEndAdd})
        if (*pp == nullptr)
            *pp = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // No worker is in an add job now: the events are reset only when the
    // last phase set them.
    for (auto [hEvent, pbSet] : {std::pair{m_evEntries, &m_bEntriesSet}, std::pair{m_evEndAdd, &m_bEndAddSet}})
        if (*pbSet)
        {
            ::ResetEvent(hEvent);
            *pbSet = false;
        }
    m_bEndAdd = 0;
    m_nAddSleepers = 0;
    const uint32_t n = ProcessorCount();
    m_nActiveThreads = 0;
    m_bThreadedAdd = false;
    if (flagParallel && m_pContext != nullptr && m_evEntries != nullptr && m_evEndAdd != nullptr)
        for (uint32_t i = 1; i < m_threads.size() && i < n; ++i)
        {
            RENDER_THREAD *pThread = m_threads[i];
            // The worker prepares and projects with the caller's state.
            pThread->m_pContext->CopyStateFrom(pThread->m_pContext, m_pContext, nullptr);
            // Cleared before the job is handed over; a 1 left from the last phase would let EndAdd
            // go on while this worker is still adding. Relaxed order is enough, as the hand-over
            // publishes it.
            __atomic_store_n(&pThread->m_bAddDone, 0, __ATOMIC_RELAXED);
            if (!HandJob(pThread, msgAddModels, 0, 0))
                break;
            // Counts record 0 as well. The loop stops at the first failed hand-over, so records 1
            // to m_nActiveThreads - 1 are exactly those with an add job: if the hand-over to
            // record 2 fails, the value is 2 and EndAdd waits for record 1 alone.
            m_nActiveThreads = int32_t(i + 1);
            // May be set after the worker has started, because the queue stays empty until
            // AddJoint fills it, and a worker does not reach Append before then.
            m_bThreadedAdd = true;
        }
    m_bAdding = true;
    return 0;
}

// Brings a joint's global transform up to date and collects or queues its models, then does the
// same for its children if asked. A joint without a parent hangs from the camera joint, so global
// transforms include the camera. Children come last because they build on the global transform
// computed here. The hide mask passed down already includes that of the phase.
int32_t N3DRenderPolygon::AddJoint(N3DModelJoint *pJoint, const uint8_t *pColorTransform, int32_t nTransparency,
                                   bool flagRecursive, uint32_t nHideMask)
{
    if (pJoint == nullptr)
        return 0;
    pJoint->UpdateGlobal();
    pJoint->ApplyParent(pJoint->m_pParent != nullptr ? pJoint->m_pParent : &m_jointCamera);
    const uint32_t nMask = nHideMask | m_dwHideMask;
    for (uint32_t i = 0; i < pJoint->m_ptrModels.GetSize(); ++i)
    {
        N3DPolygonModel *pModel = pJoint->m_ptrModels.GetAt(i);
        if (pModel == nullptr)
            continue;
        if (!m_bThreadedAdd)
        {
            // The model is transformed and collected in one go, so a model that hangs from several
            // joints is collected once with each transform.
            pJoint->TransformModel(pModel);
            CollectModel(m_pContext, m_hStackHeap, pModel, pColorTransform, nTransparency, nMask);
            continue;
        }
        // The entry carries copies of the joint's transform and of the colour transform, because a
        // worker may take it after this call has returned and the caller's data has changed. Its
        // colour pointer refers to its own array, so an entry must not be copied byte by byte.
        // Once queued it belongs to the thread that takes it out.
        ADD_MODEL_ENTRY *pEntry = new (std::nothrow) ADD_MODEL_ENTRY{};
        if (pEntry == nullptr)
            continue;
        std::memcpy(pEntry->matrix, &pJoint->m_fmatGlobal.m00, sizeof pEntry->matrix);
        pEntry->translation[0] = pJoint->m_fvGlobal.x;
        pEntry->translation[1] = pJoint->m_fvGlobal.y;
        pEntry->translation[2] = pJoint->m_fvGlobal.z;
        pEntry->pModel = pModel;
        if (pColorTransform != nullptr)
        {
            std::memcpy(pEntry->colorTransform, pColorTransform, sizeof pEntry->colorTransform);
            pEntry->pColorTransform = pEntry->colorTransform;
        }
        pEntry->nTransparency = nTransparency;
        pEntry->nHideMask = nMask;
        // Polling workers see the queue's size; the entries event is set
        // only for workers that block on it, and stays set while the queue
        // holds entries (both changes under the lock).
        ScopedLock lock(m_lock);
        if (m_queue.Add(pEntry) < 0)
            delete pEntry;
        else
        {
            __atomic_store_n(&m_nQueued, int32_t(m_queue.GetSize()), __ATOMIC_RELEASE);
            if (m_nAddSleepers > 0 && !m_bEntriesSet)
            {
                ::SetEvent(m_evEntries);
                m_bEntriesSet = true;
            }
        }
    }
    if (flagRecursive)
        for (uint32_t i = 0; i < pJoint->m_children.GetSize(); ++i)
            AddJoint(pJoint->m_children.GetAt(i), pColorTransform, nTransparency, true, nMask);
    return 0;
}

// Takes models from the front of the queue and collects them until the queue is empty. Workers and
// owner run it at the same time, each with its own context and stack heap, so entries reach the
// lists in no particular order.
void N3DRenderPolygon::DrainAddQueue(NGL_DRAW_CONTEXT *pContext, NSLSTACKHEAP hStackHeap)
{
    for (;;)
    {
        // A look without the lock, which keeps an idle thread from contending for it. The size is
        // tested again under the lock, since another thread may take the last entry in between.
        if (__atomic_load_n(&m_nQueued, __ATOMIC_ACQUIRE) == 0)
            return;
        ADD_MODEL_ENTRY *pEntry = nullptr;
        {
            ScopedLock lock(m_lock);
            if (m_queue.GetSize() == 0)
                return;
            pEntry = m_queue.GetAt(0);
            // Removal must only take the pointer out of the array: the entry is still used below
            // and is deleted at the end of this round. The lock is released before the model is
            // collected, so that the threads collect side by side.
            m_queue.NPtrObjArray<ADD_MODEL_ENTRY>::RemoveAt(0);
            __atomic_store_n(&m_nQueued, int32_t(m_queue.GetSize()), __ATOMIC_RELEASE);
            if (m_queue.GetSize() == 0 && m_bEntriesSet)
            {
                ::ResetEvent(m_evEntries);
                m_bEntriesSet = false;
            }
        }
        if (pEntry == nullptr)
            continue;
        N3DPolygonModel *pModel = pEntry->pModel;
        // The same model can be in the queue for several joints, and each entry transforms the
        // model's own points. The lock is kept until the primitives are collected, so that another
        // thread cannot move the points in between.
        pModel->Lock();
        pModel->TransformFromRest(pEntry->matrix, pEntry->translation);
        CollectModel(pContext, hStackHeap, pModel, pEntry->pColorTransform, pEntry->nTransparency, pEntry->nHideMask);
        pModel->Unlock();
        delete pEntry;
    }
}

// A worker's part of the add phase: drain, poll for more, then block, until the owner ends the
// phase. A worker without a stack heap returns at once and leaves the queue to the others.
void N3DRenderPolygon::AddModelsOnThread(RENDER_THREAD *pThread)
{
    if (pThread->m_hStackHeap == nullptr)
        return;
    const auto ready = [this] {
        return __atomic_load_n(&m_nQueued, __ATOMIC_ACQUIRE) != 0 || __atomic_load_n(&m_bEndAdd, __ATOMIC_ACQUIRE) != 0;
    };
    // m_evEndAdd comes first, so it wins when both are set.
    HANDLE waits[2] = {static_cast<HANDLE>(m_evEndAdd), static_cast<HANDLE>(m_evEntries)};
    for (;;)
    {
        DrainAddQueue(pThread->m_pContext, pThread->m_hStackHeap);
        // The owner adds nothing once the phase ends: what it left is
        // drained here or by the owner.
        if (__atomic_load_n(&m_bEndAdd, __ATOMIC_ACQUIRE) != 0)
        {
            // An entry may have arrived after the drain above and before the end flag was read.
            // The owner sets the flag after its last entry, so one more pass finds whatever is
            // left.
            DrainAddQueue(pThread->m_pContext, pThread->m_hStackHeap);
            return;
        }
        if (nslSpinUntil(ready, kEntryPollMicroseconds))
            continue;
        // Nothing for a while: block, counted under the lock so that the
        // next entry or the end sets an event.
        {
            // Closes the gap between looking and sleeping. The owner changes the queue and the end
            // flag under this same lock, so either the test here sees the change, or the owner
            // sees the raised count and sets an event.
            ScopedLock lock(m_lock);
            if (ready())
                continue;
            ++m_nAddSleepers;
        }
        const DWORD dwWait = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        {
            ScopedLock lock(m_lock);
            --m_nAddSleepers;
        }
        if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_OBJECT_0 + 1)
            return;
    }
}

// Closes the phase: the owner helps to empty the queue, raises the end flag and waits for each
// worker that got an add job. The lists may be read only after this, as a worker can still be
// collecting its last model when the queue is already empty. Returns 1 when a worker's thread
// ended without reporting, and 0 otherwise, also when no phase is open.
int32_t N3DRenderPolygon::EndAdd()
{
    if (!m_bAdding)
        return 0;
    DrainAddQueue(m_pContext, m_hStackHeap);
    {
        ScopedLock lock(m_lock);
        __atomic_store_n(&m_bEndAdd, 1, __ATOMIC_RELEASE);
        if (m_nAddSleepers > 0 && m_evEndAdd != nullptr)
        {
            ::SetEvent(m_evEndAdd);
            m_bEndAddSet = true;
        }
    }
    // A worker whose thread has ended is dropped.
    int32_t result = 0;
    // Kept aside until the loop is over, because erasing a record at once would shift the later
    // ones and the loop would pass over a worker that is still adding.
    std::vector<RENDER_THREAD *> ended;
    for (int32_t i = 1; i < m_nActiveThreads && size_t(i) < m_threads.size(); ++i)
    {
        RENDER_THREAD *pThread = m_threads[size_t(i)];
        if (!WaitForAddDone(pThread))
            ended.push_back(pThread);
    }
    if (!ended.empty())
    {
        DrainAddQueue(m_pContext, m_hStackHeap);
        for (RENDER_THREAD *pThread : ended)
        {
            m_threads.erase(std::find(m_threads.begin(), m_threads.end(), pThread));
            ::CloseHandle(pThread->m_hThread);
            FreeRecord(pThread);
        }
        result = 1;
    }
    m_nActiveThreads = 0;
    m_bAdding = false;
    m_bThreadedAdd = false;
    m_dwHideMask = 0;
    return result;
}

// Gets the collected lists ready for Draw: it ends an open add phase, sets the view, sorts the
// draw list and hands over the shadow lists. No pixels are drawn here. The result is that of the
// sort, or 1 once Append has had to leave an entry out; that count stays until ResetLists.
int32_t N3DRenderPolygon::RenderLists()
{
    NGL_DRAW_CONTEXT *pContext = m_pContext;
    if (pContext == nullptr)
        return 0;
    if (m_bAdding)
        EndAdd();
    const K3DFloatMatrix view(m_jointCamera.m_matLocal);
    pContext->SetViewTransform(pContext, &view.m00, m_bViewParameter ? m_viewParameter : nullptr);
    ENTRY_LIST *pLists = m_lists[m_iListSet];
    int32_t result =
        pContext->SortPrimitives(pContext, pLists[listDraw].buffer, pLists[listDraw].count, uint32_t(m_nSortMode));
    if (m_shadow[0] != 0)
        pContext->SetRayTracingGeometry(pContext, m_hStackHeap, pLists[listShadow1].buffer, pLists[listShadow1].count,
                                        pLists[listShadow2].buffer, pLists[listShadow2].count,
                                        pLists[listShadow3].buffer, pLists[listShadow3].count);
    if (m_nDroppedPolygons != 0)
        result = 1;
    return result;
}

// Walks the whole draw list whatever the band; the clip in pContext limits what is drawn. Several
// threads do this at once without a lock, so lists and entry pointers must not change while Draw
// runs. An entry whose preparation does not return 0 is skipped.
void N3DRenderPolygon::DrawBand(NGL_DRAW_CONTEXT *pContext, int32_t)
{
    const ENTRY_LIST &list = m_lists[m_iListSet][listDraw];
    for (uint32_t i = 0; i < list.count; ++i)
    {
        NGL_PREPARED_PRIMITIVE *pEntry = list.buffer[i];
        if (pEntry != nullptr && pContext->PrepareDrawPrimitive(pContext, pEntry) == 0)
            pContext->DrawPreparedPrimitive(pContext);
    }
}

void N3DRenderPolygon::FinishBand(NGL_DRAW_CONTEXT *, int32_t) {}

// Record 0 stands for whichever thread calls Draw, which need not be the one that made the
// records.
void N3DRenderPolygon::RefreshCallerThread()
{
    if (!m_threads.empty())
        m_threads[0]->m_idThread = ::GetCurrentThreadId();
}

// Hands out the next band as the clip of the worker's context, or returns false when no rows are
// left. Rows 0 to 99 with a band height of 32 give 0-31, 32-63, 64-95 and 96-99. Row counter and
// band count change under the lock, so no two threads get the same rows.
bool N3DRenderPolygon::NextBand(RENDER_THREAD *pThread)
{
    ScopedLock lock(m_lock);
    if (m_nNextRow > m_bandTarget.bottom)
        return false;
    const NGL_RECT band = {m_bandTarget.left, m_nNextRow, m_bandTarget.right,
                           std::min(m_nNextRow + m_nBandHeight - 1, m_bandTarget.bottom)};
    m_nNextRow = band.bottom + 1;
    ++m_nBandsHandedOut;
    pThread->m_pContext->CopyStateFrom(pThread->m_pContext, m_pBandContext, &band);
    return true;
}

// Draws the selected list set, which RenderLists should have sorted before. flagParallel chooses
// the ray-traced path with row claims, not whether threads are used: that depends on the thread
// mode and the records. Returns 1 without a context or, on the threaded band path, with an empty
// target, and 0 otherwise.
int32_t N3DRenderPolygon::Draw(NGL_DRAW_CONTEXT *pContext, bool flagParallel, int32_t nBandHeight)
{
    if (pContext == nullptr)
        pContext = m_pContext;
    if (pContext == nullptr)
        return 1;
    if (m_nThreadMode == 1 || m_threads.empty())
    {
        if (!flagParallel)
            DrawBand(pContext, 0);
        else
        {
            pContext->BeginRowClaims(pContext, nullptr);
            pContext->RenderRayTraced(pContext, nullptr);
        }
        FinishBand(pContext, 0);
        return 0;
    }
    RefreshCallerThread();
    if (flagParallel)
    {
        DrawRowClaims(pContext);
        m_nActiveThreads = 0;
        return 0;
    }
    NGL_IMAGE_DRAW_CONTEXT *pImage = pContext->GetImageDrawContext(pContext);
    NGL_IMAGE_DRAW_TARGET target = {};
    pImage->GetTarget(pImage, &target);
    const NGL_RECT bounds = {target.clipLeft, target.clipTop, target.clipRight, target.clipBottom};
    const int64_t width = int64_t(bounds.right) - bounds.left + 1;
    const int64_t height = int64_t(bounds.bottom) - bounds.top + 1;
    if (target.target == nullptr || width <= 0 || height <= 0)
        return 1;
    // A part gets about 4096 pixels or more, so small images do not wake every thread. At a width
    // of 640 that is 6 rows: 20 rows of height give 3 parts, and 480 rows would give 80, cut down
    // to the number of records. The lower bounds of 1 cover widths above 4096 and very low images.
    const int64_t rows = std::max<int64_t>(1, 4096 / width);
    const int64_t parts = std::clamp<int64_t>(height / rows, 1, int64_t(m_threads.size()));
    // Bands are handed out one by one only if an equal share would be higher than a band. With 480
    // rows and 8 parts a share is 60 rows: a band height of 32 interleaves, one of 64 splits into
    // equal parts.
    if (nBandHeight > 0 && height / parts > nBandHeight)
        DrawInterleaved(pContext, bounds, nBandHeight);
    else
        DrawStatic(pContext, bounds, uint32_t(parts));
    m_nActiveThreads = 0;
    return 0;
}

// Runs the ray-traced path on all records. The claims are begun on the context of record 0 before
// any job goes out, because the workers receive that context with their job. The owner draws its
// part too and then waits for the ready events of the workers that took the job; these are reset
// before the hand-over, or an earlier job's signal would end the wait too soon.
void N3DRenderPolygon::DrawRowClaims(NGL_DRAW_CONTEXT *pContext)
{
    RENDER_THREAD *pFirst = m_threads[0];
    NGL_DRAW_CONTEXT *pFirstContext = pFirst->m_pContext;
    pFirstContext->CopyStateFrom(pFirstContext, pContext, nullptr);
    pFirstContext->BeginRowClaims(pFirstContext, nullptr);
    m_nActiveThreads = int32_t(m_threads.size());
    for (RENDER_THREAD *pThread : m_threads)
        ::ResetEvent(pThread->m_evDone);
    std::vector<HANDLE> waits;
    for (size_t i = 1; i < m_threads.size(); ++i)
    {
        RENDER_THREAD *pThread = m_threads[i];
        pThread->m_pContext->CopyStateFrom(pThread->m_pContext, pContext, nullptr);
        ::ResetEvent(pThread->m_evReady);
        if (HandJob(pThread, msgDrawClaimedRows, WPARAM(i), reinterpret_cast<intptr_t>(pFirstContext)))
            waits.push_back(pThread->m_evReady);
    }
    pFirstContext->RenderRayTraced(pFirstContext, nullptr);
    ::SetEvent(pFirst->m_evDone);
    if (!waits.empty())
        ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), TRUE, INFINITE);
    FinishBand(pFirstContext, 0);
}

void N3DRenderPolygon::DrawInterleaved(NGL_DRAW_CONTEXT *pContext, const NGL_RECT &bounds, int32_t nBandHeight)
{
    RENDER_THREAD *pFirst = m_threads[0];
    {
        // NextBand reads these members under the same lock. They have to be complete before the
        // first job goes out, as a worker asks for a band at once.
        ScopedLock lock(m_lock);
        m_pBandContext = pContext;
        m_bandTarget = bounds;
        m_nNextRow = bounds.top;
        m_nBandHeight = nBandHeight;
        m_nBandsHandedOut = 0;
    }
    m_nActiveThreads = int32_t(m_threads.size());
    for (RENDER_THREAD *pThread : m_threads)
        ::ResetEvent(pThread->m_evDone);
    std::vector<HANDLE> waits;
    for (size_t i = 1; i < m_threads.size(); ++i)
    {
        ::ResetEvent(m_threads[i]->m_evReady);
        if (HandJob(m_threads[i], msgDrawBands, WPARAM(i), 0))
            waits.push_back(m_threads[i]->m_evDone);
    }
    // The owner takes bands like any worker. A worker whose hand-over failed therefore costs only
    // time, as its bands go to the others.
    while (NextBand(pFirst))
        DrawBand(pFirst->m_pContext, 0);
    ::SetEvent(pFirst->m_evDone);
    for (HANDLE h : waits)
        if (::WaitForSingleObject(h, INFINITE) == WAIT_TIMEOUT)
            break;
    uint32_t handedOut;
    {
        ScopedLock lock(m_lock);
        // The finishing pass counts its bands again through NextBand, so the count of the drawing
        // pass is saved here and put back at the end. Four bands would otherwise be reported as
        // eight.
        handedOut = m_nBandsHandedOut;
        m_nNextRow = bounds.top;
    }
    // The finishing pass starts once every band of the first is drawn.
    waits.clear();
    for (size_t i = 1; i < m_threads.size(); ++i)
    {
        ::ResetEvent(m_threads[i]->m_evReady);
        if (HandJob(m_threads[i], msgFinishBands, WPARAM(i), 0))
            waits.push_back(m_threads[i]->m_evReady);
    }
    while (NextBand(pFirst))
        FinishBand(pFirst->m_pContext, 0);
    if (!waits.empty())
        ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), TRUE, INFINITE);
    m_nBandsHandedOut = handedOut;
}

// Gives each of the first nParts records one stretch of rows. Draw keeps nParts between 1 and the
// number of records, so each index is valid. The owner hands out the other parts before it draws
// its own, part 0.
void N3DRenderPolygon::DrawStatic(NGL_DRAW_CONTEXT *pContext, const NGL_RECT &bounds, uint32_t nParts)
{
    const int64_t height = int64_t(bounds.bottom) - bounds.top + 1;
    m_nStaticParts = nParts;
    m_nActiveThreads = int32_t(nParts);
    std::vector<HANDLE> waits;
    for (uint32_t i = 0; i < nParts; ++i)
    {
        RENDER_THREAD *pThread = m_threads[i];
        ::ResetEvent(pThread->m_evDone);
        // Each part ends one row before the next begins, as both come from the same division. A
        // height of 100 in 3 parts gives rows 0-32, 33-65 and 66-99 from the top. The product is
        // formed in 64 bits so that it cannot overflow.
        const NGL_RECT band = {bounds.left, int32_t(bounds.top + int64_t(i) * height / nParts), bounds.right,
                               int32_t(bounds.top + int64_t(i + 1) * height / nParts - 1)};
        pThread->m_pContext->CopyStateFrom(pThread->m_pContext, pContext, &band);
        ::ResetEvent(pThread->m_evReady);
        if (i > 0 && HandJob(pThread, msgDrawBand, WPARAM(i), 0))
            waits.push_back(pThread->m_evReady);
    }
    RENDER_THREAD *pFirst = m_threads[0];
    DrawBand(pFirst->m_pContext, 0);
    ::SetEvent(pFirst->m_evDone);
    FinishBand(pFirst->m_pContext, 0);
    if (!waits.empty())
        ::WaitForMultipleObjects(DWORD(waits.size()), waits.data(), TRUE, INFINITE);
}

// Empties the selected list set for the next frame. The list buffers keep their capacity, so a
// frame of similar size does not have to grow them again. No add phase may be open and no drawing
// may be running, since the memory of the entries is freed here.
int32_t N3DRenderPolygon::ResetLists()
{
    ENTRY_LIST *pLists = m_lists[m_iListSet];
    // The context was given pointers to the shadow lists in RenderLists. They are withdrawn before
    // the stack heap that holds their entries is freed.
    if (m_pContext != nullptr &&
        (pLists[listShadow1].count != 0 || pLists[listShadow2].count != 0 || pLists[listShadow3].count != 0))
        m_pContext->SetRayTracingGeometry(m_pContext, m_hStackHeap, nullptr, 0, nullptr, 0, nullptr, 0);
    if (m_hStackHeap != nullptr)
        nslStackHeapFree(m_hStackHeap);
    for (int i = 0; i < 4; ++i)
        pLists[i].count = 0;
    m_nDroppedPolygons = 0;
    for (RENDER_THREAD *pThread : m_threads)
        if (pThread->m_hStackHeap != nullptr)
            nslStackHeapFree(pThread->m_hStackHeap);
    return 0;
}

// Copies the lights, carries them through the camera joint's present global transform and passes
// them to the context. It has to be called again when the camera moves, because the transformed
// copies do not follow it. Directions are only rotated, positions are also translated, and other
// kinds of light are passed on as they came.
int32_t N3DRenderPolygon::SetLights(uint32_t nCount, const NGL_LIGHT_ENTRY *pEntries)
{
    if (pEntries == nullptr)
        nCount = 0;
    if (nCount > m_nLightCapacity)
    {
        // The old contents need not be kept, as every light is written anew below. If either array
        // cannot be had, both are dropped and the context is given no lights.
        delete[] m_pLights;
        delete[] m_pLightVolumes;
        m_pLights = new (std::nothrow) NGL_LIGHT_ENTRY[nCount];
        m_pLightVolumes = new (std::nothrow) NGL_SHADOW_MAP_INFO[nCount];
        m_nLightCapacity = m_pLights != nullptr && m_pLightVolumes != nullptr ? nCount : 0;
        if (m_nLightCapacity == 0)
        {
            delete[] m_pLights;
            delete[] m_pLightVolumes;
            m_pLights = nullptr;
            m_pLightVolumes = nullptr;
            nCount = 0;
        }
    }
    m_nLights = nCount;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        NGL_LIGHT_ENTRY &light = m_pLights[i];
        light = pEntries[i];
        const uint32_t kind = light.type & 0xF;
        if (kind == NGL_LIGHT_DIRECTIONAL)
        {
            TransformVector(&m_jointCamera.m_fmatGlobal.m00, nullptr, light.vector, light.vector);
            if ((light.type & NGL_LIGHT_SHADOW_MAP) != 0 && light.shadowMap != nullptr)
            {
                // The shadow volume is transformed in the renderer's own copy, so the caller's
                // record stays as it is. The light then points into m_pLightVolumes, which stays
                // in place until a larger set of lights or Release replaces it.
                NGL_SHADOW_MAP_INFO &volume = m_pLightVolumes[i];
                volume = *light.shadowMap;
                TransformVector(&m_jointCamera.m_fmatGlobal.m00, &m_jointCamera.m_fvGlobal.x, volume.origin,
                                volume.origin);
                TransformVector(&m_jointCamera.m_fmatGlobal.m00, &m_jointCamera.m_fvGlobal.x, volume.planeOrigin,
                                volume.planeOrigin);
                TransformVector(&m_jointCamera.m_fmatGlobal.m00, nullptr, volume.axis, volume.axis);
                TransformVector(&m_jointCamera.m_fmatGlobal.m00, nullptr, volume.uAxis, volume.uAxis);
                TransformVector(&m_jointCamera.m_fmatGlobal.m00, nullptr, volume.vAxis, volume.vAxis);
                light.shadowMap = &volume;
            }
            else
            {
                // Flag and pointer are cleared together, so that a directional light does not
                // announce a shadow map it has no record for.
                light.type &= ~uint32_t(NGL_LIGHT_SHADOW_MAP);
                light.shadowMap = nullptr;
            }
        }
        else if (kind == NGL_LIGHT_POINT)
            TransformVector(&m_jointCamera.m_fmatGlobal.m00, &m_jointCamera.m_fvGlobal.x, light.vector, light.vector);
    }
    if (m_pContext == nullptr)
        return 0;
    return m_pContext->SetLights(m_pContext, uint32_t(reinterpret_cast<uintptr_t>(m_hStackHeap)), nCount, m_pLights);
}

// The record is copied, so the caller need not keep it, but it must be as long as m_viewParameter.
// Null turns the parameter off. Either takes effect at the next RenderLists.
int32_t N3DRenderPolygon::SetViewParameter(const uint32_t *pRecord)
{
    m_bViewParameter = pRecord != nullptr;
    if (pRecord != nullptr)
        std::memcpy(m_viewParameter, pRecord, sizeof m_viewParameter);
    return 0;
}

// Asks the context of every record, and then the renderer's own, to abort; it does not wait for
// the threads to stop. The last call decides the result, which is 1 when there is no context at
// all.
int32_t N3DRenderPolygon::CancelDrawing()
{
    int32_t result = 1;
    for (RENDER_THREAD *pThread : m_threads)
        result = pThread->m_pContext->AbortRendering(pThread->m_pContext);
    if (m_pContext != nullptr)
        result = m_pContext->AbortRendering(m_pContext);
    return result;
}
