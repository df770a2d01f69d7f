// A Velnor machine's threads and locks: the main thread object, the list of
// running script threads, the lock around the parse context, the
// shared/exclusive lock, and the tear-down of ClearClasses.
//
// Script threads count as users of the shared/exclusive lock like shared
// holders do, and reset and set the free event as those do, so that
// LockExclusive blocks on the event while a script thread runs.  The thread
// list changes under the engine-wide lock, the user count and the event
// under the mutex; no operation holds both.
#include "velnor/vn_internal.h"
#include "velnor/vn_virtual_machine.h"

#include "common/kovara/ksys_interlocked.h"
#include "common/kovara/ksys_performance_timer.h"
#include "common/kovara/ksys_trace.h"
#include "velnor/system/vn_thread.h"
#include "velnor/vn_context.h"
#include "win32/kovara/ksys_critical_section.h"

namespace Velnor {

namespace {

int64_t g_nStopPatience = 10000;

// What is left of a time-out after the elapsed time; -1 stays unlimited.
long long Remaining(int64_t nTimeout, const KSystem::KPerformanceTimer &timer)
{
    if (nTimeout < 0)
        return -1;
    int64_t nLeft = nTimeout - timer.GetTime();
    return nLeft > 0 ? nLeft : 0;
}

} // namespace

int64_t VNVirtualMachine::SetThreadStopPatience(int64_t nMilliseconds)
{
    int64_t nOld = g_nStopPatience;
    g_nStopPatience = nMilliseconds >= 0 ? nMilliseconds : 10000;
    return nOld;
}

int64_t VNVirtualMachine::GetThreadStopPatience()
{
    return g_nStopPatience;
}

void VNVirtualMachine::InitializeThreads()
{
    // A script thread left running by an earlier tear-down is still linked
    // and still counts as a user.
    m_nUsers = (int32_t)GetScriptThreadCount();
    m_mutexShared.Create();
    m_eventFree.Create(m_nUsers == 0);
    VNThread *pMain = new VNThread(this, nullptr, FindClass(L"Thread"));
    VNThread *pOld = m_pMainThread;
    m_pMainThread = pMain;
    VNContext *apContexts[2] = {m_pPrimaryContext, m_pParseContext};
    for (VNContext *pContext : apContexts)
    {
        if (pContext != nullptr)
            pContext->SetCurrentThread(pMain);
    }
    VNObject::Release(pOld);
}

void VNVirtualMachine::AddScriptThread(VNThread *pThread)
{
    if (pThread == nullptr)
        return;
    // The thread counts as a user before it is linked, so that whoever sees
    // it in the list also sees its count (removal unlinks first, then
    // lowers the count).
    bool bLocked = m_mutexShared.Wait(-1) == 0;
    KSystem::InterlockedAdd(&m_nUsers, 1);
    if (bLocked)
    {
        m_eventFree.ResetSignal();
        m_mutexShared.Release();
    }
    GlobalLock lock;
    pThread->m_pPrevThread = nullptr;
    pThread->m_pNextThread = m_pScriptThreads;
    if (m_pScriptThreads != nullptr)
        m_pScriptThreads->m_pPrevThread = pThread;
    m_pScriptThreads = pThread;
}

void VNVirtualMachine::RemoveScriptThread(VNThread *pThread)
{
    if (pThread == nullptr)
        return;
    {
        GlobalLock lock;
        if (pThread != m_pScriptThreads && pThread->m_pPrevThread == nullptr)
            return;
        if (pThread->m_pPrevThread != nullptr)
            pThread->m_pPrevThread->m_pNextThread = pThread->m_pNextThread;
        else
            m_pScriptThreads = pThread->m_pNextThread;
        if (pThread->m_pNextThread != nullptr)
            pThread->m_pNextThread->m_pPrevThread = pThread->m_pPrevThread;
        pThread->m_pPrevThread = pThread->m_pNextThread = nullptr;
    }
    bool bLocked = m_mutexShared.Wait(-1) == 0;
    if (KSystem::InterlockedSubtract(&m_nUsers, 1) <= 0 && bLocked)
        m_eventFree.SetSignal();
    if (bLocked)
        m_mutexShared.Release();
}

uint32_t VNVirtualMachine::GetScriptThreadCount()
{
    GlobalLock lock;
    uint32_t nCount = 0;
    for (VNThread *p = m_pScriptThreads; p != nullptr; p = p->m_pNextThread)
        nCount++;
    return nCount;
}

bool VNVirtualMachine::StopScriptThreads()
{
    KSystem::KPerformanceTimer timer;
    const int64_t nPatience = g_nStopPatience;
    for (;;)
    {
        KSystem::KArray<VNThread *> arrayThreads;
        {
            GlobalLock lock;
            for (VNThread *p = m_pScriptThreads; p != nullptr; p = p->m_pNextThread)
            {
                p->AddRef();
                arrayThreads.Add(p);
            }
        }
        if (arrayThreads.GetLength() == 0)
            return true;
        bool bOverdue = timer.GetTime() >= nPatience;
        for (uint32_t i = 0; i < arrayThreads.GetLength(); i++)
        {
            VNThread *pThread = arrayThreads[i];
            if (bOverdue)
                KSystem::Trace("script thread did not stop: %p\n", (void *)pThread);
            else
                pThread->StopAndWait(Remaining(nPatience, timer));
            VNObject::Release(pThread);
        }
        // A thread that does not react is left running with its own
        // context; the machine's classes go without it.
        if (bOverdue)
            return false;
    }
}

VNContext *VNVirtualMachine::LockMachine()
{
    m_csMachine.Lock();
    return m_pParseContext;
}

void VNVirtualMachine::UnlockMachine()
{
    m_csMachine.Unlock();
}

bool VNVirtualMachine::LockMachineForParse()
{
    const KSystem::KCriticalSection *pGlobal = KSystem::g_csmutexGlobal;
    const bool bLater = m_csDefine.GetLockCount() != 0 || (pGlobal != nullptr && pGlobal->GetLockCount() != 0);
    if (bLater && m_csMachine.GetLockCount() == 0)
        return false;
    m_csMachine.Lock();
    return true;
}

// The shared/exclusive lock ------------------------------------------------------------------

int VNVirtualMachine::LockShared(int64_t nMilliseconds)
{
    int nResult = m_mutexShared.Wait(nMilliseconds);
    if (nResult != 0)
        return nResult;
    KSystem::InterlockedAdd(&m_nUsers, 1);
    m_eventFree.ResetSignal();
    m_mutexShared.Release();
    return 0;
}

int VNVirtualMachine::UnlockShared()
{
    int nResult = m_mutexShared.Wait(-1);
    if (nResult != 0)
        return nResult;
    if (KSystem::InterlockedSubtract(&m_nUsers, 1) <= 0)
        m_eventFree.SetSignal();
    m_mutexShared.Release();
    return 0;
}

int VNVirtualMachine::LockExclusive(int64_t nMilliseconds)
{
    // The whole call keeps the time-out: every wait gets what is left.
    KSystem::KPerformanceTimer timer;
    int nResult = m_eventFree.Wait(Remaining(nMilliseconds, timer));
    if (nResult != 0)
        return nResult;
    for (;;)
    {
        nResult = m_mutexShared.Wait(Remaining(nMilliseconds, timer));
        if (nResult != 0)
            return nResult;
        if (m_nUsers <= 0)
            return 0;
        m_mutexShared.Release();
        nResult = m_eventFree.Wait(Remaining(nMilliseconds, timer));
        if (nResult != 0)
            return nResult;
    }
}

int VNVirtualMachine::UnlockExclusive()
{
    m_mutexShared.Release();
    return 0;
}

// Tear-down ----------------------------------------------------------------------------------

void VNVirtualMachine::DeleteContexts()
{
    VNContext *pPrimary = m_pPrimaryContext;
    VNContext *pParse = m_pParseContext;
    m_pPrimaryContext = m_pParseContext = nullptr;
    delete pParse;
    delete pPrimary;
}

void VNVirtualMachine::ReleaseClassMap(bool bReset)
{
    uint32_t nCount = 0;
    VNMemberEntry **ppEntries;
    {
        GlobalLock lock;
        // The cache pointers hold no count: none may outlive the map.  A
        // child's classes are its parent's, whose caches stay.
        for (uint32_t i = 0; bReset && i < m_classes.GetCount(); i++)
        {
            VNObject *pValue = m_classes.GetAt(i)->m_pValue;
            if (pValue != nullptr && pValue->GetTypeId() == typeClass)
            {
                static_cast<VNClass *>(pValue)->SetCachedArrayClass(nullptr);
                static_cast<VNClass *>(pValue)->SetCachedHashMapClass(nullptr);
            }
        }
        ppEntries = m_classes.Detach(nCount);
        m_arrayPending.RemoveAll();
    }
    for (uint32_t i = 0; i < nCount; i++)
    {
        VNObject *pValue = ppEntries[i]->m_pValue;
        if (bReset && pValue != nullptr)
        {
            pValue->ResetForReuse(m_pPrimaryContext);
            m_pPrimaryContext->ReleaseObject(pValue);
        }
        else
            VNObject::Release(pValue);
        delete ppEntries[i];
    }
    VNMemberTable::FreeEntries(ppEntries);
}

void VNVirtualMachine::ReleaseLeftClasses()
{
    KSystem::KArray<VNClass *> arrayLeft;
    {
        GlobalLock lock;
        for (uint32_t i = 0; i < m_arrayLeftClasses.GetLength(); i++)
            arrayLeft.Add(m_arrayLeftClasses[i]);
        m_arrayLeftClasses.RemoveAll();
    }
    for (uint32_t i = 0; i < arrayLeft.GetLength(); i++)
        VNObject::Release(arrayLeft[i]);
}

void VNVirtualMachine::ClearClasses()
{
    StopScriptThreads();
    // The compiled modules go while the primary context can still take
    // back what their records hold, and before the classes their code names
    // are dropped.
    DetachModules();
    if (m_pPrimaryContext != nullptr)
    {
        VNContext *pContext = m_pPrimaryContext;
        KSystem::KArray<VNClass *> arrayClasses;
        {
            GlobalLock lock;
            for (uint32_t i = 0; i < m_members.GetCount(); i++)
            {
                VNObject *pValue = m_members.GetAt(i)->m_pValue;
                if (pValue != nullptr && pValue->GetTypeId() == typeClass)
                    arrayClasses.Add(static_cast<VNClass *>(pValue->AddRef()));
            }
            for (uint32_t i = 0; !m_bChild && i < m_classes.GetCount(); i++)
            {
                VNObject *pValue = m_classes.GetAt(i)->m_pValue;
                if (pValue != nullptr && pValue->GetTypeId() == typeClass)
                    arrayClasses.Add(static_cast<VNClass *>(pValue->AddRef()));
            }
            // Classes declared inside a class: their methods' scopes hold
            // them as the outer class's do, so they are taken apart too.
            for (uint32_t k = 0; k < arrayClasses.GetLength(); k++)
            {
                VNMemberTable &members = arrayClasses[k]->GetMemberTable();
                for (uint32_t i = 0; i < members.GetCount(); i++)
                {
                    VNObject *pValue = members.GetAt(i)->m_pValue;
                    VNClass *pInner = pValue != nullptr && pValue->GetTypeId() == typeClass
                                          ? static_cast<VNClass *>(pValue)
                                          : nullptr;
                    if (pInner != nullptr && pInner->GetOuterClass() == arrayClasses[k] &&
                        arrayClasses.Find(pInner) < 0)
                        arrayClasses.Add(static_cast<VNClass *>(pInner->AddRef()));
                }
            }
        }
        ResetForReuse(pContext);
        ReleaseClassMap(m_bChild == 0);
        DeleteContexts();
        const bool bThreadsLeft = GetScriptThreadCount() != 0;
        for (uint32_t i = 0; i < arrayClasses.GetLength(); i++)
        {
            arrayClasses[i]->ResetForReuse(nullptr);
            if (bThreadsLeft)
                m_arrayLeftClasses.Add(arrayClasses[i]);
            else
                VNObject::Release(arrayClasses[i]);
        }
        if (!bThreadsLeft)
            ReleaseLeftClasses();
    }
    for (int i = 0; i < builtinClassCount; i++)
        m_apBuiltin[i] = nullptr;
    VNClass *pRenderDevice = m_bRenderDeviceMapped ? nullptr : m_pRenderDevice;
    m_pRenderDevice = nullptr;
    m_bRenderDeviceMapped = 0;
    VNObject::Release(pRenderDevice);
    VNThread *pMain = m_pMainThread;
    m_pMainThread = nullptr;
    VNObject::Release(pMain);
    m_nUsers = (int32_t)GetScriptThreadCount();
    m_mutexShared.Close();
    m_eventFree.Close();
    // The machine's own contexts are gone; the execution VM loses its
    // handler and the machine threads of any context left.
    AttachExecutionVM(nullptr);
    DeleteSupersededScripts();
}

} // namespace Velnor
