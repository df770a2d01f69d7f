/*
 * Steps script threads once per frame and passes each element they stand on to the processor that
 * handles its tag. Control runs from ExecuteFrame through ExecuteThread to ExecuteCode, and the
 * handler's result travels back to decide whether the thread advances, stays or is deleted.
 * Running handlers share the thread list, so entries go in and out under the lock through
 * InsertThreadAt and RemoveThreadsAt, which correct the cursors of walks in progress. Saving and
 * restoring cover the threads first, then the processors. Scripts need SetVirtualMachine first,
 * because without a context nothing is compiled or evaluated.
 */
#include "common/calvoria/cgl_kernel.h"

#include "common/calvoria/cgl_lock.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_status.h"
#include "common/kovara/ksys_string_parser.h"
#include "common/kovara/ksys_trace.h"
#include "velnor/vn_code.h"
#include "velnor/vn_code_stream.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <atomic>

namespace CalvoriaGL {

NSL_IMPLEMENT_DYNCREATE_CLASS(CalvoriaGL::CGLKernel, CalvoriaGL::CGLObject)

namespace {

// Atomic because kernels on different system threads draw from it. The first number drawn is 1, so
// the 0 a kernel starts with in its initialiser list is replaced before anyone can read it.
std::atomic<uint32_t> g_nKernelGenerations{0};

} // namespace

CGLKernel::CGLKernel()
    : m_pVM(nullptr), m_pContext(nullptr), m_bContext(0), m_pErrorInterface(nullptr), m_pModuleManager(nullptr),
      m_nSkipThreadState(0), m_nNextThreadID(1), m_csLock(NewLockSection()), m_nGeneration(0), m_nFrameDepth(0)
{
    RenewGeneration();
}

// Close deletes only listed threads, so those waiting in the dead list are deleted here. The lock
// section goes last because Close still enters it. Called from a destructor, Close is this class's
// own version, not an override in a derived class.
CGLKernel::~CGLKernel()
{
    Close();
    for (CGLThread *pThread : m_arrayDead)
        delete pThread;
    m_arrayDead.clear();
    DeleteLockSection(m_csLock);
}

NSLObject *CGLKernel::CreateObject()
{
    return new CGLKernel;
}

void CGLKernel::RenewGeneration()
{
    m_nGeneration = ++g_nKernelGenerations;
}

// Threads go first, while the processors are still attached and the context still exists.
// Processors are only detached, since the kernel does not own them. Threads already in the dead
// list stay there until the next ExecuteFrame or the destructor.
void CGLKernel::Close()
{
    {
        CGLLockHold hold(m_csLock);
        DeleteAllThreads();
        m_pModuleManager = nullptr;
    }
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->Detach();
    m_arrayProcessors.clear();
    m_tableTagCache.Clear();
    RenewGeneration();
    // The default object is let go before its context is deleted, and the holder's context pointer
    // is cleared so that it does not point at freed memory.
    m_holderDefault.Assign(nullptr);
    m_holderDefault.m_pContext = nullptr;
    delete m_pContext;
    m_pContext = nullptr;
    m_bContext = 0;
    m_pVM = nullptr;
}

// Threads -----------------------------------------------------------------

void CGLKernel::InsertThreadAt(uint32_t index, CGLThread *pThread)
{
    // The caller holds the lock and guarantees that index is at most the list size.
    m_arrayThreads.insert(m_arrayThreads.begin() + index, pThread);
    for (Cursor *pCursor : m_arrayCursors)
    {
        // Keeps the cursor on the same thread. With current 2 and next 3, an insert at 1 gives 3
        // and 4. A current of -1 is below any index and stays -1.
        if (pCursor->m_nCurrent >= (int32_t)index)
            ++pCursor->m_nCurrent;
        // Strictly greater, so a thread inserted exactly at the next position is visited by this
        // walk. With current 2 and next 3, an insert at 3 leaves next at 3, while an insert at 2
        // moves next to 4 and the new thread is passed over.
        if (pCursor->m_nNext > index)
            ++pCursor->m_nNext;
    }
}

void CGLKernel::RemoveThreadsAt(uint32_t index, uint32_t nCount)
{
    if (nCount == 0)
        return;
    m_arrayThreads.erase(m_arrayThreads.begin() + index, m_arrayThreads.begin() + index + nCount);
    for (Cursor *pCursor : m_arrayCursors)
    {
        // Three cases: behind the removed range the cursor moves down, inside it the cursor
        // becomes -1, before it nothing changes. With current 5, removing two threads at 1 gives
        // 3, and removing two at 4 gives -1.
        if (pCursor->m_nCurrent >= (int32_t)(index + nCount))
            pCursor->m_nCurrent -= (int32_t)nCount;
        else if (pCursor->m_nCurrent >= (int32_t)index)
            pCursor->m_nCurrent = -1;
        // A next position inside the removed range falls back to index, where the first thread
        // after the gap now stands. With next 6, removing two threads at 4 gives 4, so no survivor
        // is skipped or visited twice.
        if (pCursor->m_nNext >= index + nCount)
            pCursor->m_nNext -= nCount;
        else if (pCursor->m_nNext > index)
            pCursor->m_nNext = index;
    }
}

// The list is emptied before any thread is deleted, so code reached from a thread's destructor
// finds no half-deleted list. Cursors become -1, which tells a running ExecuteFrame that its
// thread is no longer its to delete.
void CGLKernel::DeleteAllThreads()
{
    std::vector<CGLThread *> arrayThreads = m_arrayThreads;
    RemoveThreadsAt(0, (uint32_t)m_arrayThreads.size());
    for (CGLThread *pThread : arrayThreads)
        delete pThread;
}

// Hands out the next id and appends the thread. A thread added by a handler during ExecuteFrame
// still runs in that frame, because the walk compares against the current list size. A script
// context the thread already has is kept.
int CGLKernel::AddThread(CGLThread *pThread)
{
    if (pThread == nullptr)
        return KSystem::statusFailed;
    CGLLockHold hold(m_csLock);
    const uint32_t nThreadID = m_nNextThreadID;
    // Id 0xFFFFFFFF is still handed out; after it the count goes on at 100, so 0 is not reached by
    // wrapping.
    m_nNextThreadID = nThreadID == 0xFFFFFFFFu ? 100u : nThreadID + 1;
    pThread->SetKernel(this, nThreadID);
    if (pThread->GetScriptContext() == nullptr)
        pThread->SetScriptContext(m_pContext);
    InsertThreadAt((uint32_t)m_arrayThreads.size(), pThread);
    return KSystem::statusSuccess;
}

// The context and position are set before the thread is listed, so a walk in progress cannot pick
// up a thread that is only half prepared.
KSystem::KSmartReference<CGLThread> CGLKernel::CreateThread(const wchar_t *pwszFile, const wchar_t *pwszLabel,
                                                            Velnor::VNObject *pInstance, const wchar_t *pwszName)
{
    CGLThread *pThread = new CGLThread(m_pModuleManager, pInstance);
    if (pwszName != nullptr)
        pThread->SetName(pwszName);
    pThread->SetScriptContext(m_pContext);
    // A thread whose jump fails has no position and halts at its first run.
    pThread->Jump(pwszFile, pwszLabel, CGLThread::flagThread);
    // Made before AddThread, because from then on the kernel owns the thread and may delete it.
    KSystem::KSmartReference<CGLThread> reference(pThread);
    AddThread(pThread);
    return reference;
}

CGLThread *CGLKernel::FindThread(uint32_t nThreadID)
{
    CGLLockHold hold(m_csLock);
    for (CGLThread *pThread : m_arrayThreads)
    {
        // While a frame runs, a halted thread leaves a null slot until the sweep at the end of
        // ExecuteFrame, so walks over the list have to expect null.
        if (pThread != nullptr && pThread->GetThreadID() == nThreadID)
            return pThread;
    }
    return nullptr;
}

// With several threads of the same name, the first in list order is returned. Threads in the dead
// list are not found.
CGLThread *CGLKernel::FindThreadByName(const wchar_t *pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    CGLLockHold hold(m_csLock);
    for (CGLThread *pThread : m_arrayThreads)
    {
        if (pThread != nullptr && pThread->GetName() == KSystem::KString(pwszName))
            return pThread;
    }
    return nullptr;
}

// The pointer is only compared and never followed, so callers can ask about a thread that may
// already have been deleted.
bool CGLKernel::ContainsThread(CGLThread *pThread)
{
    CGLLockHold hold(m_csLock);
    for (CGLThread *p : m_arrayThreads)
    {
        if (p == pThread)
            return true;
    }
    return false;
}

// Moves the thread to the dead list instead of deleting it, because the caller may be a handler
// running on that very thread. The thread's status is not touched, so a thread that removes itself
// goes on stepping until something else ends its run. A thread that is not listed is ignored, so a
// second call cannot queue it for deletion twice.
void CGLKernel::RemoveThread(CGLThread *pThread)
{
    CGLLockHold hold(m_csLock);
    for (size_t i = 0; i < m_arrayThreads.size(); ++i)
    {
        if (m_arrayThreads[i] == pThread && pThread != nullptr)
        {
            RemoveThreadsAt((uint32_t)i, 1);
            m_arrayDead.push_back(pThread);
            return;
        }
    }
}

void CGLKernel::RemoveAllThreads()
{
    // A null manager matches every thread.
    RemoveThreadsOfManager(nullptr);
}

void CGLKernel::RemoveThreadsOfManager(CGLModuleManager *pManager)
{
    CGLLockHold hold(m_csLock);
    // Runs from the back, so that a removal shifts only entries already looked at.
    for (size_t i = m_arrayThreads.size(); i > 0; --i)
    {
        CGLThread *pThread = m_arrayThreads[i - 1];
        if (pThread != nullptr && (pManager == nullptr || pThread->GetModuleManager() == pManager))
        {
            RemoveThreadsAt((uint32_t)(i - 1), 1);
            m_arrayDead.push_back(pThread);
        }
    }
}

// An index equal to the list size appends. Unlike AddThread, it draws no new id and sets no script
// context, so the thread must bring both.
int CGLKernel::InsertThread(uint32_t index, CGLThread *pThread)
{
    CGLLockHold hold(m_csLock);
    if (pThread == nullptr || index > m_arrayThreads.size())
        return KSystem::statusFailed;
    pThread->SetKernel(this, pThread->GetThreadID());
    InsertThreadAt(index, pThread);
    return KSystem::statusSuccess;
}

// Counts slots, so during a frame it includes the null slots of threads that have halted.
uint32_t CGLKernel::GetThreadCount()
{
    CGLLockHold hold(m_csLock);
    return (uint32_t)m_arrayThreads.size();
}

// Null means either an index past the end or the slot of a thread that halted in the current
// frame.
CGLThread *CGLKernel::GetThreadAt(uint32_t index)
{
    CGLLockHold hold(m_csLock);
    return index < m_arrayThreads.size() ? m_arrayThreads[index] : nullptr;
}

// Processors ----------------------------------------------------------------

void CGLKernel::ResetScenario()
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->ResetScenario();
}

void CGLKernel::CloseScene(int64_t nTime)
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->CloseScene(nTime);
}

void CGLKernel::ClearScene()
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->ClearScene();
}

// Stops at the first processor that says yes, so later ones are not asked.
bool CGLKernel::IsSkipRequested(int nKind)
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
    {
        if (pProcessor->IsSkipRequested(nKind))
            return true;
    }
    return false;
}

void CGLKernel::OnWaitSkipped(int nKind)
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->OnWaitSkipped(nKind);
}

// Each processor receives the time the one before it returned, so their order can change the
// result. Without processors the time comes back unchanged.
int64_t CGLKernel::AdjustWaitTime(int64_t nTime, int nKind)
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        nTime = pProcessor->AdjustWaitTime(nTime, nKind);
    return nTime;
}

// A null message counts as an empty one. The message goes through a "%s" format so that percent
// signs in it are printed as they are. The parser handed to OnWarning is empty, since the message
// belongs to no position in a source text.
void CGLKernel::ErrorOutput(const wchar_t *pwszMessage)
{
    const KSystem::KString strMessage(pwszMessage != nullptr ? pwszMessage : L"");
    KSystem::Trace("%s", strMessage.ToMultiByte().GetBuffer());
    if (m_pErrorInterface != nullptr)
    {
        KSystem::KStringParser parser;
        m_pErrorInterface->OnWarning(&parser, CGLTextOf(strMessage));
    }
}

// Adding a processor that is already listed succeeds but changes neither its rank nor the
// generation.
int CGLKernel::AddProcessor(CGLLumicProcessor *pProcessor)
{
    if (m_nFrameDepth > 0)
    {
        KSystem::Trace("Calvoria kernel: processors cannot change while a frame runs\n");
        return KSystem::statusFailed;
    }
    if (pProcessor == nullptr)
        return KSystem::statusFailed;
    for (CGLLumicProcessor *p : m_arrayProcessors)
    {
        if (p == pProcessor)
            return KSystem::statusSuccess;
    }
    pProcessor->SetKernel(this);
    m_arrayProcessors.push_back(pProcessor);
    // The tag table can stay as it is: the new processor ranks last and so takes no stored tag
    // from another, and unknown tags are never stored. The new generation makes elements look
    // their handlers up again.
    RenewGeneration();
    return KSystem::statusSuccess;
}

int CGLKernel::RemoveProcessor(CGLLumicProcessor *pProcessor)
{
    if (m_nFrameDepth > 0)
    {
        KSystem::Trace("Calvoria kernel: processors cannot change while a frame runs\n");
        return KSystem::statusFailed;
    }
    for (size_t i = 0; i < m_arrayProcessors.size(); ++i)
    {
        if (m_arrayProcessors[i] == pProcessor)
        {
            m_arrayProcessors.erase(m_arrayProcessors.begin() + (ptrdiff_t)i);
            break;
        }
    }
    // Table entries hold plain processor pointers, so they are dropped along with the processor.
    // This happens even when the processor was not in the list.
    m_tableTagCache.Clear();
    RenewGeneration();
    return KSystem::statusSuccess;
}

CGLLumicProcessor *CGLKernel::FindProcessor(const NSLRuntimeClass *pClass)
{
    uint32_t nPosition = 0;
    return FindNextProcessor(pClass, nPosition);
}

// The position moves on before the class is tested, so calling again with the same variable
// continues the search. Starting at 0 with a match at index 2, it is left at 3.
CGLLumicProcessor *CGLKernel::FindNextProcessor(const NSLRuntimeClass *pClass, uint32_t &nPosition)
{
    while (nPosition < m_arrayProcessors.size())
    {
        CGLLumicProcessor *pProcessor = m_arrayProcessors[nPosition++];
        if (pProcessor->IsKindOf(pClass))
            return pProcessor;
    }
    return nullptr;
}

void CGLKernel::Configure(KSystem::KXMLDocument *pConfiguration)
{
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->Configure(pConfiguration);
}

void CGLKernel::SetModuleManager(CGLModuleManager *pManager)
{
    CGLLockHold hold(m_csLock);
    m_pModuleManager = pManager;
}

// Running -------------------------------------------------------------------

int CGLKernel::ExecuteFrame()
{
    // A depth count instead of a flag, so that a frame run from inside another does not lift the
    // ban on processor changes when it ends. The ban also keeps the loop over the processors valid
    // while their hooks run.
    ++m_nFrameDepth;
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->OnFrame();
    // Lives on the stack and is registered by address, so it must leave m_arrayCursors before this
    // method returns.
    Cursor cursor{-1, 0};
    EnterLockSection(m_csLock);
    m_arrayCursors.push_back(&cursor);
    // The lock is held while a thread is picked and released while it runs. Handlers can therefore
    // change the list, and the cursor takes up those changes before the next test.
    while (cursor.m_nNext < m_arrayThreads.size())
    {
        cursor.m_nCurrent = (int32_t)cursor.m_nNext++;
        CGLThread *pThread = m_arrayThreads[(size_t)cursor.m_nCurrent];
        LeaveLockSection(m_csLock);
        if (pThread != nullptr && ExecuteThread(pThread) == CGLThread::threadHalt)
        {
            CGLLockHold hold(m_csLock);
            // A current of -1 means the thread left the list during its run. It is then in the
            // dead list or already deleted, so pThread must not be touched. Otherwise the index
            // may have shifted, which is why it is read from the cursor again.
            if (cursor.m_nCurrent >= 0)
            {
                // The slot is cleared before the delete, so nothing can find the thread while it
                // is being destroyed. The slot itself stays until the sweep below.
                m_arrayThreads[(size_t)cursor.m_nCurrent] = nullptr;
                delete pThread;
            }
        }
        EnterLockSection(m_csLock);
    }
    for (size_t i = m_arrayThreads.size(); i > 0; --i)
    {
        if (m_arrayThreads[i - 1] == nullptr)
            RemoveThreadsAt((uint32_t)(i - 1), 1);
    }
    // The dead list is taken over under the lock but deleted after the lock is left, so thread
    // destructors run without this hold.
    std::vector<CGLThread *> arrayDead;
    arrayDead.swap(m_arrayDead);
    // Taken after the sweep, so neither halted nor removed threads count as remaining.
    const int nResult = m_arrayThreads.empty() ? (int)frameNoThreads : 0;
    for (size_t i = 0; i < m_arrayCursors.size(); ++i)
    {
        if (m_arrayCursors[i] == &cursor)
        {
            m_arrayCursors.erase(m_arrayCursors.begin() + (ptrdiff_t)i);
            break;
        }
    }
    LeaveLockSection(m_csLock);
    for (CGLThread *pThread : arrayDead)
        delete pThread;
    --m_nFrameDepth;
    return nResult;
}

// Runs one thread until a handler waits, its status is no longer threadExecute, or the time budget
// is exceeded. After an overrun the thread keeps its position and goes on from there in the next
// frame.
int CGLKernel::ExecuteThread(CGLThread *pThread)
{
    const int64_t nBudget = pThread->GetFrameTimeout();
    // The timer belongs to the kernel and is shared by all its threads, so each run starts it from
    // zero.
    m_timer.SetTime(0);
    const uint64_t nRealStart = KSystem::GetMilliseconds();
    int nSteps = 0;
    while (pThread->GetStatus() == CGLThread::threadExecute)
    {
        CGLCode *pCode = pThread->GetCurrentCode();
        if (pCode != nullptr)
        {
            const int nResult = ExecuteCode(pThread, pCode);
            // The position is not advanced here, so an element that waits is executed again in the
            // next frame unless something moves the thread. The result is threadExecute whatever
            // CheckInterrupt does, so ExecuteFrame does not delete the thread in this pass.
            if (nResult == tagWait)
            {
                pThread->CheckInterrupt();
                return CGLThread::threadExecute;
            }
            // After tagMoved the handler has already set the position, and advancing would skip
            // the element it chose. An unknown tag falls through to here and is passed over.
            if (nResult != tagMoved)
                pThread->Advance();
        }
        else
            pThread->Advance();
        if (++nSteps <= 10)
            continue;
        int64_t nElapsed = m_timer.GetTime();
        // Frame-step time moves only when something advances it, so a loop
        // that advances nothing is measured by the real clock: an endless
        // loop still gives the frame back.
        if (nElapsed == 0 && KSystem::g_frameStepMode)
            nElapsed = (int64_t)(KSystem::GetMilliseconds() - nRealStart);
        // With a budget of 100, an elapsed time of 100 lets the thread go on and 101 ends its run.
        // Between two checks the time is not looked at, so one slow handler can exceed the budget
        // by any amount.
        if (nElapsed > nBudget)
        {
            KSystem::KString strMessage;
            if (pThread->GetName().GetLength() != 0)
                strMessage.Format(L"Calvoria script frame timeout %d [ms] (thread:%s)\n", (int)nElapsed,
                                  CGLTextOf(pThread->GetName()));
            else
                strMessage.Format(L"Calvoria script frame timeout %d [ms]\n", (int)nElapsed);
            ErrorOutput(CGLTextOf(strMessage));
            return pThread->GetStatus();
        }
        nSteps = 0;
    }
    return pThread->GetStatus();
}

// Tries the handler cached in the element, then the kernel's tag table, then each processor in
// order. What a later stage finds is stored in the element, so its next execution can end at the
// first stage.
int CGLKernel::ExecuteCode(CGLThread *pThread, CGLCode *pCode)
{
    int nResult = pCode->Execute(pThread);
    if (nResult != tagUnknown)
        return nResult;
    const wchar_t *pwszTag = CGLTextOf(pCode->GetTag());
    const TagEntry *pEntry = m_tableTagCache.Find(pwszTag);
    if (pEntry != nullptr)
    {
        pCode->SetHandler(this, pEntry->m_pProcessor, pEntry->m_pfnHandler);
        // Executes again now that the element has a handler stored for this kernel.
        return pCode->Execute(pThread);
    }
    TagEntry entry{nullptr, nullptr};
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
    {
        entry.m_pfnHandler = pProcessor->FindTagHandler(pwszTag);
        if (entry.m_pfnHandler != nullptr)
        {
            entry.m_pProcessor = pProcessor;
            break;
        }
    }
    // Misses are not stored, so an unknown tag asks every processor each time it is executed.
    if (entry.m_pfnHandler == nullptr)
        return tagUnknown;
    m_tableTagCache.Add(pwszTag, entry);
    pCode->SetHandler(this, entry.m_pProcessor, entry.m_pfnHandler);
    // The new handler is called directly below, so the thread's kernel is checked here first. The
    // handler stays cached even when the thread belongs to another kernel.
    if (pThread->GetKernel() != this)
        return tagUnknown;
    return entry.m_pfnHandler(entry.m_pProcessor, pThread, pCode);
}

// Saving ------------------------------------------------------------------

int CGLKernel::SaveState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel)
{
    (void)pKernel;
    if (pElement == nullptr)
        return KSystem::statusFailed;
    // Only the value 1 skips the threads; 0 or 2 saves them.
    if (m_nSkipThreadState != 1)
    {
        CGLLockHold hold(m_csLock);
        KSystem::KXMLDocument *pThreads = pElement->GetOrAddElement(L"threads");
        if (pThreads != nullptr)
        {
            pThreads->SetAttrInteger(L"next_thread_id", m_nNextThreadID);
            for (CGLThread *pThread : m_arrayThreads)
            {
                KSystem::KXMLDocument *pChild = pThreads->CreateNode();
                if (pThread == nullptr || pChild == nullptr)
                {
                    // The node was created but never added to the tree, so it is freed here. This
                    // is the path for the null slot of a halted thread.
                    delete pChild;
                    continue;
                }
                pThread->SaveState(pChild, this);
                // Set after the thread has written its state, so the node ends up with the tag
                // that RestoreState looks for.
                pChild->SetTag(L"thread");
                pThreads->AddChildNode(pChild);
            }
        }
    }
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
    {
        KSystem::KXMLDocument *pChild = pElement->CreateNode();
        if (pChild == nullptr)
            continue;
        pProcessor->SaveState(pChild, this);
        pChild->SetTag(pProcessor->GetProcessorName());
        pElement->AddChildNode(pChild);
    }
    return KSystem::statusSuccess;
}

// Current threads are deleted even when the saved element has no "threads" child. A processor
// without a saved child is not called and keeps the state it has.
int CGLKernel::RestoreState(KSystem::KXMLDocument *pElement, CGLKernel *pKernel)
{
    (void)pKernel;
    if (pElement == nullptr)
        return KSystem::statusFailed;
    if (m_nSkipThreadState != 1)
    {
        CGLLockHold hold(m_csLock);
        DeleteAllThreads();
        KSystem::KXMLDocument *pThreads = pElement->GetChild(L"threads");
        if (pThreads != nullptr)
        {
            // Without the attribute, the current counter is kept.
            m_nNextThreadID = (uint32_t)pThreads->GetAttrInteger(L"next_thread_id", m_nNextThreadID);
            for (uint32_t i = 0; i < pThreads->GetChildCount(); ++i)
            {
                KSystem::KXMLDocument *pChild = pThreads->GetChildAt(i);
                if (pChild == nullptr || pChild->GetNodeType() != KSystem::KXMLDocument::nodeElement ||
                    pChild->GetTag() != KSystem::KString(L"thread"))
                    continue;
                CGLThread *pThread = new CGLThread(m_pModuleManager, nullptr);
                pThread->SetScriptContext(m_pContext);
                pThread->RestoreState(pChild, this);
                // The restored id is passed back in so that the thread keeps it. AddThread would
                // draw a new one.
                pThread->SetKernel(this, pThread->GetThreadID());
                InsertThreadAt((uint32_t)m_arrayThreads.size(), pThread);
            }
        }
    }
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
    {
        KSystem::KXMLDocument *pChild = pElement->GetChild(pProcessor->GetProcessorName());
        if (pChild != nullptr)
            pProcessor->RestoreState(pChild, this);
    }
    return KSystem::statusSuccess;
}

// A second pass over threads and processors, for work that needs the whole list in place. It walks
// a copy of the thread list without the lock, so the hooks may add or remove threads without
// disturbing the loop.
int CGLKernel::OnRestored(CGLKernel *pKernel)
{
    (void)pKernel;
    std::vector<CGLThread *> arrayThreads;
    {
        CGLLockHold hold(m_csLock);
        arrayThreads = m_arrayThreads;
    }
    for (CGLThread *pThread : arrayThreads)
    {
        if (pThread != nullptr)
            pThread->OnRestored(this);
    }
    for (CGLLumicProcessor *pProcessor : m_arrayProcessors)
        pProcessor->OnRestored(this);
    return KSystem::statusSuccess;
}

// Scripts -------------------------------------------------------------------

bool CGLKernel::SetVirtualMachine(Velnor::VNVirtualMachine *pMachine)
{
    // The new context is made before the old one is deleted. A null machine leaves the kernel
    // without a context, and the result is then false.
    Velnor::VNContext *pContext = pMachine != nullptr ? new Velnor::VNContext(pMachine, nullptr) : nullptr;
    // A default object tied to the old context is dropped here, before that context goes away, so
    // SetDefaultObject has to be called again afterwards.
    if (m_holderDefault.m_pContext == m_pContext)
    {
        m_holderDefault.Assign(nullptr);
        m_holderDefault.m_pContext = pContext;
    }
    delete m_pContext;
    m_pVM = pMachine;
    m_pContext = pContext;
    m_bContext = pContext != nullptr ? 1 : 0;
    return pContext != nullptr;
}

void CGLKernel::SetDefaultObject(Velnor::VNObject *pObject)
{
    // The count is added before Assign replaces the old value, so setting the object that is
    // already held cannot drop its last count in between.
    if (pObject != nullptr)
        pObject->AddRef();
    m_holderDefault.Assign(pObject);
    m_holderDefault.m_pContext = m_pContext;
}

Velnor::VNObject *CGLKernel::ThisOrDefault(Velnor::VNObject *pThis) const
{
    return pThis != nullptr ? pThis : m_holderDefault.m_pValue;
}

// Never null: without an error interface, messages go to the kernel's own tracer.
KSystem::KParserErrorInterface *CGLKernel::ErrorSink()
{
    return m_pErrorInterface != nullptr ? m_pErrorInterface : &m_tracerDefault;
}

// Reports first and clears afterwards, so that one script's exception is not still pending when
// the next script runs.
void CGLKernel::ReportPending(const wchar_t *pwszSource)
{
    if (m_pContext == nullptr || !m_pContext->HasException())
        return;
    if (pwszSource != nullptr)
        m_pContext->ReportPendingException(ErrorSink(), pwszSource);
    else
        m_pContext->ReportPendingException(ErrorSink());
    m_pContext->ClearException();
}

Velnor::VNScript *CGLKernel::CompileAttached(CGLCode *pCode, const wchar_t *pwszSource)
{
    // An attached object of another type gives null here, so a new script takes its place in the
    // slot.
    Velnor::VNScript *pScript = KSystem::TypedCast<Velnor::VNScript>(pCode->GetAttachedObject());
    if (pScript != nullptr)
        return pScript;
    pScript = new Velnor::VNScript;
    if (pScript == nullptr)
        return nullptr;
    pCode->AttachObject(pScript);
    // Without a context CompileScript fails as well, so the slot then gets the empty script too.
    if (pwszSource == nullptr || CompileScript(pScript, pwszSource) == KSystem::statusSuccess)
        return pScript;
    // What a failed compile left runs never: an empty script has no value.
    if (m_pContext != nullptr)
        m_pContext->ForgetPlacesIn(pScript);
    pScript = new Velnor::VNScript;
    pCode->AttachObject(pScript);
    return pScript;
}

int CGLKernel::CompileScript(Velnor::VNScript *pScript, const wchar_t *pwszSource)
{
    if (m_pContext == nullptr || pScript == nullptr)
        return KSystem::statusFailed;
    return (int)pScript->ParseDetached(m_pContext, pwszSource != nullptr ? pwszSource : L"", ErrorSink());
}

void CGLKernel::ExecuteScript(Velnor::VNScript *pScript, Velnor::VNObject *pThis)
{
    if (m_pContext == nullptr || pScript == nullptr)
        return;
    Velnor::VNCodeStream stream(pScript);
    m_pContext->ExecuteScript(stream, ThisOrDefault(pThis));
    ReportPending(nullptr);
}

Velnor::VNObjectHolder CGLKernel::EvaluateScript(Velnor::VNScript *pScript, Velnor::VNObject *pThis)
{
    if (m_pContext == nullptr || pScript == nullptr)
        return Velnor::VNObjectHolder();
    Velnor::VNCodeStream stream(pScript);
    // An empty script, such as the one CompileAttached leaves after a failed compile, gives no
    // value instead of being evaluated.
    Velnor::VNObject *pValue = stream.AtEnd() ? nullptr : m_pContext->EvaluateExpression(stream, ThisOrDefault(pThis));
    ReportPending(nullptr);
    return Velnor::VNObjectHolder(pValue, m_pContext);
}

Velnor::VNObjectHolder CGLKernel::EvaluateText(const wchar_t *pwszExpression, Velnor::VNObject *pThis)
{
    if (m_pContext == nullptr || pwszExpression == nullptr)
        return Velnor::VNObjectHolder();
    Velnor::VNObject *pValue = m_pContext->EvaluateSource(pwszExpression, ThisOrDefault(pThis), ErrorSink());
    ReportPending(pwszExpression);
    return Velnor::VNObjectHolder(pValue, m_pContext);
}

// Copies plain stretches and replaces each marker, with nCopied marking how far the text has been
// used. For "a%(x)b" with x being 5, "a" is copied, "x" is evaluated, nCopied becomes 5 and the
// tail "b" follows, giving "a5b".
KSystem::KString CGLKernel::ExpandText(const wchar_t *pwszText, Velnor::VNObject *pThis)
{
    KSystem::KString strResult;
    if (pwszText == nullptr)
        return strResult;
    KSystem::KStringParser parser(pwszText);
    const uint32_t nLength = parser.GetLength();
    uint32_t nCopied = 0;
    while (parser.SeekString(L"%"))
    {
        const uint32_t nPercent = parser.GetIndex();
        strResult += parser.SubString((int)nCopied, (int)(nPercent - nCopied));
        // A lone percent sign at the very end is dropped, so "50%" gives "50".
        if (nPercent + 1 >= nLength)
        {
            nCopied = nLength;
            break;
        }
        const wchar_t chNext = pwszText[nPercent + 1];
        // Covers escapes such as "%%", and also "%(" with nothing after it, which gives "(".
        // Seeking past the character keeps the second sign of "%%" from starting a new marker, so
        // "100%%" gives "100%".
        if (chNext != L'(' || nPercent + 2 >= nLength)
        {
            strResult += KSystem::KString(&pwszText[nPercent + 1], 1);
            nCopied = nPercent + 2;
            parser.SeekIndex(nCopied);
            continue;
        }
        parser.SeekIndex(nPercent + 2);
        // The scanner passes the closing bracket.
        const KSystem::KString strExpression = parser.GetExpression(L")");
        Velnor::VNObjectHolder holder = EvaluateText(CGLTextOf(strExpression), pThis);
        KSystem::KString strValue;
        // A missing value, or one that cannot be turned into text, adds nothing, and the marker
        // disappears from the result.
        if (holder.m_pValue != nullptr && holder.m_pValue->Dereference() != nullptr &&
            holder.m_pValue->Dereference()->ToString(strValue))
            strResult += strValue;
        nCopied = parser.GetIndex();
    }
    if (nCopied < nLength)
        strResult += parser.SubString((int)nCopied);
    return strResult;
}

} // namespace CalvoriaGL
