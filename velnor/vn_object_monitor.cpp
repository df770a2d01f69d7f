// The object monitor of every script value (see vn_object.h).
#include "velnor/vn_object.h"

#include "velnor/vn_context.h"
#include "win32/kovara/ksys_critical_section.h"
#include "base/nsl_win32.h"

NSL_IMPLEMENT_RUNTIME_CLASS(Velnor::VNObject::Monitor, KSystem::KSignalEvent)

namespace Velnor {

namespace {

const wchar_t c_wszNotOwner[] = L"オブジェクトモニタを所有していません";
const wchar_t c_wszNegativeTimeout[] = L"タイムアウト時間が負数です";

} // namespace

// Nothing in this body takes the node off a waiter list, so a node on the stack must be unlinked,
// by a notify or by RemoveMonitorWaiter, before its scope ends.
VNObject::Monitor::~Monitor() {}

// The node goes in at the head, so NotifyMonitor meets the newest waiter first.
void VNObject::AddMonitorWaiter(Monitor *pNode)
{
    KSystem::LockGlobalCriticalSection();
    pNode->m_pNext = m_pMonitorWaiters;
    m_pMonitorWaiters = pNode;
    KSystem::UnlockGlobalCriticalSection();
}

// Walks by the address of each link, so the head and an inner node are unlinked the same way. A
// node that a notify has already taken off is not found, and the call then changes nothing.
void VNObject::RemoveMonitorWaiter(Monitor *pNode)
{
    KSystem::LockGlobalCriticalSection();
    for (Monitor **ppLink = &m_pMonitorWaiters; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNext)
    {
        if (*ppLink == pNode)
        {
            *ppLink = pNode->m_pNext;
            pNode->m_pNext = nullptr;
            pNode->SetSignal();
            break;
        }
    }
    KSystem::UnlockGlobalCriticalSection();
}

void VNObject::NotifyMonitor()
{
    KSystem::LockGlobalCriticalSection();
    for (Monitor **ppLink = &m_pMonitorWaiters; *ppLink != nullptr; ppLink = &(*ppLink)->m_pNext)
    {
        Monitor *pNode = *ppLink;
        // Contexts queued to enter are passed over; at most one kindWait node is taken off and
        // signaled.
        if (pNode->m_nKind == Monitor::kindWait)
        {
            *ppLink = pNode->m_pNext;
            pNode->m_pNext = nullptr;
            pNode->SetSignal();
            break;
        }
    }
    KSystem::UnlockGlobalCriticalSection();
}

void VNObject::NotifyMonitorAll(int32_t nKind)
{
    KSystem::LockGlobalCriticalSection();
    Monitor **ppLink = &m_pMonitorWaiters;
    while (*ppLink != nullptr)
    {
        Monitor *pNode = *ppLink;
        if (pNode->m_nKind != nKind)
        {
            // Only a skipped node moves ppLink on; after an unlink it already addresses the next
            // node.
            ppLink = &pNode->m_pNext;
            continue;
        }
        *ppLink = pNode->m_pNext;
        pNode->m_pNext = nullptr;
        pNode->SetSignal();
    }
    KSystem::UnlockGlobalCriticalSection();
}

// A nested entry counts in the first record and leaves its own untouched, so the first record must
// live until the last exit: entering twice gives count 2, one ExitMonitor brings it to 1 and the
// next frees the monitor.
int VNObject::EnterMonitor(MonitorOwner *pRecord, VNContext *pContext)
{
    KSystem::LockGlobalCriticalSection();
    for (;;)
    {
        if (m_pMonitorOwner == nullptr)
        {
            pRecord->m_pContext = pContext;
            pRecord->m_nCount = 1;
            m_pMonitorOwner = pRecord;
            KSystem::UnlockGlobalCriticalSection();
            return 0;
        }
        if (m_pMonitorOwner->m_pContext == pContext)
        {
            m_pMonitorOwner->m_nCount++;
            KSystem::UnlockGlobalCriticalSection();
            return 0;
        }
        // Held by another context: park until the owner lets go, then
        // compete again (another waiter may win first).
        Monitor node(Monitor::kindEnter);
        int nResult = 1;
        if (node.Create(false) == 0)
        {
            // Linked before the lock is dropped; an exit in between would otherwise find no node
            // to signal.
            AddMonitorWaiter(&node);
            KSystem::UnlockGlobalCriticalSection();
            nResult = node.Wait(10);
            if (nResult == 4)
                nResult = node.Wait(-1);
        }
        else
            KSystem::UnlockGlobalCriticalSection();
        if (nResult != 0)
        {
            // A failed wait can leave the node linked. When Create failed it was never linked, and
            // the call finds nothing.
            RemoveMonitorWaiter(&node);
            return nResult;
        }
        node.Close();
        KSystem::LockGlobalCriticalSection();
    }
}

bool VNObject::ExitMonitor(VNContext *pContext)
{
    KSystem::LockGlobalCriticalSection();
    bool bReleased = false;
    if (m_pMonitorOwner != nullptr && m_pMonitorOwner->m_pContext == pContext)
    {
        if (--m_pMonitorOwner->m_nCount <= 0)
        {
            m_pMonitorOwner = nullptr;
            // Runs with the global lock already held and takes it again, so the lock must let one
            // thread enter it repeatedly.
            NotifyMonitorAll(Monitor::kindEnter);
            bReleased = true;
        }
    }
    KSystem::UnlockGlobalCriticalSection();
    return bReleased;
}

int VNObject::WaitMonitor(VNContext *pContext, int64_t nTimeout)
{
    KSystem::LockGlobalCriticalSection();
    if (m_pMonitorOwner == nullptr || m_pMonitorOwner->m_pContext != pContext)
    {
        KSystem::UnlockGlobalCriticalSection();
        pContext->ThrowException(c_wszNotOwner, L"IllegalMonitorStateException");
        return 1;
    }
    if (nTimeout < 0)
    {
        KSystem::UnlockGlobalCriticalSection();
        pContext->ThrowException(c_wszNegativeTimeout, L"IllegalArgumentException");
        return 1;
    }
    // Ownership is given up whatever the nesting, while the count stays in the saved record: a
    // context that had entered three times has its 3 back at the end.
    MonitorOwner *pSaved = m_pMonitorOwner;
    m_pMonitorOwner = nullptr;
    NotifyMonitorAll(Monitor::kindEnter);
    Monitor node(Monitor::kindWait);
    if (node.Create(false) != 0)
    {
        // The lock was held since the release, so no other context can have entered; those just
        // signaled find an owner and park again.
        m_pMonitorOwner = pSaved;
        KSystem::UnlockGlobalCriticalSection();
        return 1;
    }
    AddMonitorWaiter(&node);
    KSystem::UnlockGlobalCriticalSection();

    int nResult = pContext->WaitFor(&node, nTimeout == 0 ? -1 : nTimeout);
    RemoveMonitorWaiter(&node);

    // Take the monitor back before returning, whatever ended the wait.  This
    // is a plain wait, as entering is: a stopped context ends its
    // interruptible waits at once and would spin here for as long as another
    // context holds the monitor.
    KSystem::LockGlobalCriticalSection();
    while (m_pMonitorOwner != nullptr)
    {
        Monitor entry(Monitor::kindEnter);
        bool bCreated = entry.Create(false) == 0;
        if (bCreated)
            AddMonitorWaiter(&entry);
        KSystem::UnlockGlobalCriticalSection();
        // Without an event (or when waiting fails) the owner is polled.
        if (!bCreated || entry.Wait(-1) != 0)
            ::Sleep(1);
        if (bCreated)
            RemoveMonitorWaiter(&entry);
        KSystem::LockGlobalCriticalSection();
    }
    m_pMonitorOwner = pSaved;
    KSystem::UnlockGlobalCriticalSection();
    return nResult;
}

} // namespace Velnor
