/*
 * Keeps a list of event pointers under a critical section, where AddEvent fills it and SignalAll
 * sets and drops what it finds there.
 */
#include "win32/kovara/ksys_event_signal_notifier.h"

namespace KSystem {

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KEventSignalNotifier, NSLObject)

KEventSignalNotifier::KEventSignalNotifier()
{
}

KEventSignalNotifier::~KEventSignalNotifier()
{
    m_events.ReleaseBuffer();
}

void KEventSignalNotifier::AddEvent(KSignalEvent *pEvent)
{
    if (pEvent == nullptr)
        return;
    m_csEvents.Lock();
    // Nothing filters duplicates: an event added twice is set twice and needs two RemoveEvent
    // calls.
    m_events.Add(pEvent);
    m_csEvents.Unlock();
}

void KEventSignalNotifier::RemoveEvent(KSignalEvent *pEvent)
{
    m_csEvents.Lock();
    for (uint32_t i = 0; i < m_events.GetLength(); ++i)
    {
        if (m_events[i] == pEvent)
        {
            m_events.RemoveOneAt(i);
            break;
        }
    }
    m_csEvents.Unlock();
}

void KEventSignalNotifier::ClearEvents()
{
    m_csEvents.Lock();
    m_events.Resize(0);
    m_csEvents.Unlock();
}

void KEventSignalNotifier::SignalAll()
{
    // The empty case is skipped without the lock.
    if (m_events.GetLength() == 0)
        return;
    // The lock is held until the list is empty again: a woken thread that adds its event at once
    // has to wait, so its new entry is not wiped.
    m_csEvents.Lock();
    for (uint32_t i = 0; i < m_events.GetLength(); ++i)
    {
        if (m_events[i] != nullptr)
            m_events[i]->SetSignal();
    }
    m_events.Resize(0);
    m_csEvents.Unlock();
}

} // namespace KSystem
