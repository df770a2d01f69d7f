/*
 * Runs a script object's run method on an engine thread of its own and supplies the natives that
 * start, join and sleep. Start hands the object to the engine thread as its procedure, so OnBegin,
 * Execute and OnEnd work there, while StopAndWait and Finalize usually come from another thread.
 * The context pointer is cleared under GlobalLock and the end flags change under it, which lets
 * the two sides agree on who deletes the context and the object. RunnableProcedure is the lighter
 * form: no script thread object, and a context built and deleted inside one Execute.
 */
#include "velnor/vn_internal.h"
#include "velnor/system/vn_thread.h"

#include "common/kovara/ksys_parser_error.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_smart_buffer.h"
#include "common/kovara/ksys_trace.h"
#include "velnor/vn_context.h"
#include "velnor/vn_function.h"
#include "velnor/vn_object_classes.h"
#include "velnor/vn_virtual_machine.h"
#include "win32/kovara/ksys_critical_section.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNThread, Velnor::VNObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNThread::RunnableProcedure, NSLObject, KSystem::KProcedure)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNRunnableClass, Velnor::VNClass)
NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNThreadClass, Velnor::VNClass)

namespace Velnor {

// The thread object -------------------------------------------------------------------

VNThread::VNThread(VNVirtualMachine *pMachine, VNObject *pTarget, VNClass *pClass)
    : VNObject(pClass, typeOther), m_pPrevThread(nullptr), m_pNextThread(nullptr), m_pMachine(pMachine),
      m_pContext(nullptr), m_pTarget(pTarget), m_bEnded(0), m_bDeleteOnEnd(0)
{
    if (m_pMachine != nullptr)
        m_pMachine->AddRef();
    if (m_pTarget != nullptr)
        m_pTarget->AddRef();
    // Made with the object and not on the engine thread, so a stop request that comes before the
    // first script call already has a context to abort.
    m_pContext = new VNContext(pMachine);
}

VNThread::~VNThread()
{
    // Deleted on its own thread only at the end of OnEnd; anywhere else the
    // thread has been stopped by Finalize, unless the object goes by a
    // plain release, which stops it here.
    if (!m_thread.IsCurrentThread() && !StopAndWait())
        KSystem::Trace("script thread did not stop: %p\n", (void *)this);
    // The member is emptied before its count is dropped, since dropping it can run other code that
    // would otherwise find a half-released target here. The machine goes last, after the context
    // that was made for it.
    VNObject *pTarget = m_pTarget;
    m_pTarget = nullptr;
    VNObject::Release(pTarget);
    DeleteContext();
    VNObject *pMachine = m_pMachine;
    m_pMachine = nullptr;
    VNObject::Release(pMachine);
}

// StopAndWait calls Abort under the same lock, so it meets either a whole context or null, never
// one being deleted. A second call finds null, and deleting null does nothing; Finalize relies on
// that when OnEnd has already been through.
void VNThread::DeleteContext()
{
    VNContext *pContext;
    {
        GlobalLock lock;
        pContext = m_pContext;
        m_pContext = nullptr;
    }
    // Deleting releases values, which may run script finalizers: never
    // under the engine-wide lock.
    delete pContext;
}

// Stores the new target before the old one is released, so code run by the release sees the new
// state. The thread's own context does the release while there is one; the plain release serves
// after DeleteContext.
void VNThread::SetTarget(VNObject *pTarget)
{
    VNObject *pOld = m_pTarget;
    m_pTarget = pTarget;
    if (m_pContext != nullptr)
        m_pContext->ReleaseObject(pOld);
    else
        VNObject::Release(pOld);
}

// The copy shares machine and target, with counts of its own, but gets a new context and an engine
// thread that has not begun. A run in progress is not duplicated.
VNObject *VNThread::CloneDeep(VNContext *)
{
    return new VNThread(m_pMachine, m_pTarget, m_pClass);
}

int VNThread::Start()
{
    return m_thread.Begin(this);
}

bool VNThread::StopAndWait(int64_t nPatience)
{
    // A thread waiting for its own end would never return, so this case is answered with false and
    // the caller has to find another way, as Finalize does with m_bDeleteOnEnd.
    if (m_thread.IsCurrentThread())
        return false;
    if (!m_thread.IsRunning())
        return true;
    if (nPatience < 0)
        nPatience = VNVirtualMachine::GetThreadStopPatience();
    // One stop request and a wait of a millisecond per round, as long as
    // the patience lasts (timed, since a wait may take longer than asked).
    KSystem::KPerformanceTimer timer;
    for (;;)
    {
        {
            // The lock keeps OnEnd from deleting the context between the test and Abort. It is
            // dropped before the wait, because OnEnd needs the same lock and could not finish
            // while it is held here.
            GlobalLock lock;
            if (m_pContext != nullptr)
                m_pContext->Abort();
        }
        // A result of 4 means another round; anything else counts as the thread having ended. The
        // deadline is tested after the wait, so even a patience of 0 makes one abort and one wait.
        if (m_thread.Wait(1) != 4)
            return true;
        if (timer.GetTime() >= nPatience)
            return !m_thread.IsRunning();
    }
}

// Ends in one of two ways. If the thread is gone, the context is deleted here and the caller's
// release frees the object as usual. If it still runs, or is the calling thread, the object is
// left to OnEnd.
void VNThread::Finalize(VNContext *pContext)
{
    VNObject::Finalize(pContext);
    bool bKeep = false;
    if (m_thread.IsCurrentThread())
        bKeep = true;
    else if (!StopAndWait())
    {
        KSystem::Trace("script thread did not stop: %p\n", (void *)this);
        bKeep = true;
    }
    if (bKeep)
    {
        // OnEnd sets m_bEnded and reads m_bDeleteOnEnd under this same lock. If OnEnd came first,
        // m_bEnded is 1 and the cleanup stays on this side; if this side comes first, OnEnd is
        // certain to see the request. Without the lock, both sides or neither could take the
        // deletion.
        GlobalLock lock;
        // A thread past the end of its work no longer touches the object.
        bKeep = m_bEnded == 0 && m_thread.GetProcedure() != nullptr;
        if (bKeep)
        {
            m_bDeleteOnEnd = 1;
            // The count the caller drops after Finalize: the object stays
            // until OnEnd deletes it.
            AddRef();
            return;
        }
    }
    DeleteContext();
}

void VNThread::OnBegin()
{
    GlobalLock lock;
    // False registers the thread without a count. A count would tie the object to a context that
    // the object itself owns, and neither would ever go.
    if (m_pContext != nullptr)
        m_pContext->SetCurrentThread(this, false);
}

int VNThread::Execute()
{
    VNContext *pContext = m_pContext;
    if (pContext == nullptr)
        return 0;
    // The thread joins the list only when it has a context, and OnEnd takes it out under the same
    // condition, so the two calls stay paired.
    if (m_pMachine != nullptr)
        m_pMachine->AddScriptThread(this);
    // Looked up by name from the object's own class: a script subclass that overrides run gets its
    // version called, and otherwise ThreadRunNative forwards to the target.
    VNObject *pResult = pContext->CallMethodByName(this, m_pClass, L"run", nullptr, 0, 0);
    pContext->ReleaseObject(pResult);
    KSystem::KParserErrorTracer tracer;
    // An exception nobody caught ends here. It is reported, and the thread still returns 0, as
    // after a normal run.
    pContext->ReportPendingException(&tracer);
    return 0;
}

void VNThread::OnEnd()
{
    // The order matters: first out of the machine's list, then the target is released through the
    // context while that still exists, then the context goes, and the end flag is set last.
    if (m_pContext != nullptr)
    {
        if (m_pMachine != nullptr)
            m_pMachine->RemoveScriptThread(this);
        VNObject *pTarget = m_pTarget;
        m_pTarget = nullptr;
        m_pContext->ReleaseObject(pTarget);
        DeleteContext();
    }
    bool bDelete;
    {
        GlobalLock lock;
        m_bEnded = 1;
        bDelete = m_bDeleteOnEnd != 0;
    }
    // The object is not touched after this point unless it is ours to
    // delete; the runner does not touch it after OnEnd either.
    if (bDelete)
        delete this;
}

// The procedure for engine threads -------------------------------------------------------

VNThread::RunnableProcedure::RunnableProcedure(VNVirtualMachine *pMachine, VNObject *pOwner, VNObject *pTarget)
    : m_bDeleteAfter(true), m_pMachine(pMachine), m_pOwner(pOwner), m_pTarget(pTarget)
{
    if (m_pMachine != nullptr)
        m_pMachine->AddRef();
    if (m_pOwner != nullptr)
        m_pOwner->AddRef();
    if (m_pTarget != nullptr)
        m_pTarget->AddRef();
}

VNThread::RunnableProcedure::~RunnableProcedure()
{
    // After a full Execute the members are already null. If Execute never ran, this is where the
    // counts taken by the constructor are given back.
    VNObject::Release(m_pTarget);
    VNObject::Release(m_pOwner);
    VNObject::Release(m_pMachine);
}

int VNThread::RunnableProcedure::Execute()
{
    VNContext *pContext = new VNContext(m_pMachine, m_pOwner);
    if (pContext == nullptr)
        return 0;
    VNObject *pTarget = m_pTarget != nullptr ? m_pTarget->Dereference() : nullptr;
    if (pTarget == nullptr)
        RaiseUnlessPending(pContext, L"null への不正なメソッド呼び出しです");
    else
        pContext->ReleaseObject(pContext->CallMethodByName(pTarget, pTarget->GetClass(), L"run", nullptr, 0, 0));
    // The counts move to a local array and the members are emptied, so the destructor does not
    // drop them a second time. They are released through the context, which is why this comes
    // before its deletion.
    VNObject *apHeld[3] = {m_pTarget, m_pOwner, m_pMachine};
    m_pTarget = m_pOwner = nullptr;
    m_pMachine = nullptr;
    for (VNObject *pHeld : apHeld)
        pContext->ReleaseObject(pHeld);
    // An exception left in the context goes with it.
    delete pContext;
    return 0;
}

void VNThread::RunnableProcedure::OnEnd()
{
    // The flag starts as true, so whoever wants to keep the procedure after its run has to clear
    // it before this point.
    if (m_bDeleteAfter)
        delete this;
}

// Natives of Thread ------------------------------------------------------------------------

namespace {

VNThread *AsThread(VNObject *pThis)
{
    return KSystem::TypedCast<VNThread>(pThis != nullptr ? pThis->Dereference() : nullptr);
}

VNObject *ThreadInitNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNThread *pThread = AsThread(pThis);
    if (pThread == nullptr)
    {
        RaiseUnlessPending(pContext, L"Thread.<init> の this が Thread ではありません");
        return nullptr;
    }
    // No argument and a null argument both give a null target, with which the native run does
    // nothing. The count added below is the one SetTarget consumes.
    VNObject *pTarget = nArguments != 0 && ppArguments[0] != nullptr ? ppArguments[0]->Dereference() : nullptr;
    if (pTarget != nullptr)
        pTarget->AddRef();
    pThread->SetTarget(pTarget);
    return nullptr;
}

VNObject *ThreadStartNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNThread *pThread = AsThread(pThis);
    if (pThread == nullptr)
    {
        RaiseUnlessPending(pContext, L"Thread.start の this が Thread ではありません");
        return nullptr;
    }
    // A thread object runs at most once: a second Begin does nothing.
    pThread->Start();
    return nullptr;
}

VNObject *ThreadRunNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNThread *pThread = AsThread(pThis);
    VNObject *pTarget = pThread != nullptr ? pThread->GetTarget() : nullptr;
    if (pTarget == nullptr)
        return nullptr;
    // The extra count lasts for the call, since the script may run the constructor again and
    // replace the target while that target's run is still under way.
    pTarget->AddRef();
    VNObject *pResult = pContext->CallMethodByName(pTarget, pTarget->GetClass(), L"run", nullptr, 0, 0);
    pContext->ReleaseObject(pResult);
    pContext->ReleaseObject(pTarget);
    return nullptr;
}

// A missing, null or non-integer argument gives the caller's default: -1 for join, 0 for sleep.
int64_t MillisecondsOf(VNObject **ppArguments, uint32_t nArguments, int64_t nDefault)
{
    int64_t nValue = 0;
    VNObject *pArgument = nArguments != 0 ? ppArguments[0] : nullptr;
    if (pArgument == nullptr || !pArgument->AsInteger(nValue))
        return nDefault;
    return nValue;
}

VNObject *ThreadJoinNative(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNThread *pThread = AsThread(pThis);
    if (pThread == nullptr)
    {
        RaiseUnlessPending(pContext, L"Thread.join の this が Thread ではありません");
        return nullptr;
    }
    // join(), join(0) and join(-5) all reach WaitFor as -1, while join(250) passes 250.
    int64_t nMilliseconds = MillisecondsOf(ppArguments, nArguments, -1);
    if (nMilliseconds <= 0)
        nMilliseconds = -1;
    // The wait's result is not the script's business.
    pContext->WaitFor(&pThread->GetEngineThread(), nMilliseconds);
    return nullptr;
}

VNObject *ThreadCurrentNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    VNObject *pThread = pContext->GetCurrentThread();
    return pThread != nullptr ? pThread->AddRef() : nullptr;
}

VNObject *ThreadSleepNative(VNContext *pContext, uint32_t, VNObject *, VNObject **ppArguments, uint32_t nArguments)
{
    // A negative time returns at once, as 0 does.
    int64_t nMilliseconds = MillisecondsOf(ppArguments, nArguments, 0);
    if (nMilliseconds > 0)
        pContext->SleepFor(nMilliseconds);
    return nullptr;
}

VNObject *ThreadDumpStackNative(VNContext *pContext, uint32_t, VNObject *, VNObject **, uint32_t)
{
    KSystem::KSmartBuffer buffer;
    pContext->DumpFrames(&buffer);
    uint32_t nLength = (uint32_t)buffer.GetLength();
    KSystem::KArray<char> text;
    if (nLength != 0 && text.Resize(nLength + 1) == 0)
    {
        buffer.Seek(0, KSystem::KFileInterface::seekBegin);
        nLength = buffer.Read(text.GetBuffer(), nLength);
        char *p = text.GetBuffer();
        uint32_t nStart = 0;
        // Runs one step past the text so that a last line without a line feed is written too. For
        // "a\r\nb" (4 characters) the line feed at 2 gives "a" with the carriage return cut, and i
        // = 4 gives "b". For "a\n" the final step finds nothing left and writes no empty line.
        for (uint32_t i = 0; i <= nLength; i++)
        {
            if (i < nLength && p[i] != '\n')
                continue;
            uint32_t nEnd = i;
            if (nEnd > nStart && p[nEnd - 1] == '\r')
                nEnd--;
            if (i < nLength || nEnd > nStart)
            {
                KSystem::KString strLine;
                strLine.SetUTF8(p + nStart, (int)(nEnd - nStart));
                KSystem::KArray<char> ansi;
                const char *pszLine = strLine.ToMultiByte(ansi);
                // The line is passed as an argument and not as the format, so a percent sign in a
                // script name is printed as it is.
                KSystem::Trace("%s\n", pszLine != nullptr ? pszLine : "");
            }
            nStart = i + 1;
        }
    }
    KSystem::Trace("\n");
    return nullptr;
}

} // namespace

// Class objects ------------------------------------------------------------------------------

VNRunnableClass::VNRunnableClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Runnable", 0) {}

VNRunnableClass::~VNRunnableClass() {}

void VNRunnableClass::DefineMembers(VNContext *pContext)
{
    // No native: a class implementing Runnable supplies run in script.
    AddDirectMethod(this, pContext, L"run", L"", nullptr);
}

VNThreadClass::VNThreadClass(VNClass *pMetaclass) : VNClass(pMetaclass, L"Thread", 0) {}

VNThreadClass::~VNThreadClass() {}

void VNThreadClass::DefineMembers(VNContext *pContext)
{
    VNVirtualMachine *pMachine = pContext != nullptr ? pContext->GetVirtualMachine() : nullptr;
    // The prototype has a context like any thread object, but nothing here starts its engine
    // thread.
    VNThread *pPrototype = new VNThread(pMachine, nullptr, this);
    if (pPrototype != nullptr)
        SetPrototypeInstance(pPrototype);
    AddDirectMethod(this, pContext, L"<init>", L"Runnable target", &ThreadInitNative);
    AddDirectMethod(this, pContext, L"start", L"", &ThreadStartNative);
    AddDirectMethod(this, pContext, L"run", L"", &ThreadRunNative);
    // Both forms of join share one native, which tells them apart by the argument count.
    AddDirectMethod(this, pContext, L"join", L"", &ThreadJoinNative);
    AddDirectMethod(this, pContext, L"join", L"long millis", &ThreadJoinNative);
    DefineNativeFunction(pContext, nullptr, L"currentThread", L"Thread", L"", &ThreadCurrentNative, nullptr);
    DefineNativeFunction(pContext, nullptr, L"sleep", nullptr, L"long millis", &ThreadSleepNative, nullptr);
    DefineNativeFunction(pContext, nullptr, L"dumpStack", nullptr, L"", &ThreadDumpStackNative, nullptr);
}

} // namespace Velnor
