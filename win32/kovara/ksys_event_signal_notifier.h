// KSystem::KEventSignalNotifier: a list of signal events set all at once.
//
// Threads that wait for something to happen next (the next update of a
// window sprite, say) add their event; SignalAll sets every listed event and
// empties the list, so an event added afterwards waits for the next call.
// The notifier does not own the events.
#pragma once

#include "base/nsl_object.h"
#include "common/kovara/ksys_array.h"
#include "win32/kovara/ksys_critical_section.h"
#include "win32/kovara/ksys_synchronism.h"

namespace KSystem {

class NSL_EXPORT KEventSignalNotifier : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KEventSignalNotifier)

public:
    KEventSignalNotifier();
    virtual ~KEventSignalNotifier();
    KEventSignalNotifier(const KEventSignalNotifier &) = delete;
    KEventSignalNotifier &operator=(const KEventSignalNotifier &) = delete;

    // Appends a non-null event.
    void AddEvent(KSignalEvent *pEvent);
    // Removes the first entry equal to the event.
    void RemoveEvent(KSignalEvent *pEvent);
    // Empties the list.
    void ClearEvents();
    // Sets every listed event and empties the list.
    void SignalAll();

protected:
    KCriticalSection m_csEvents;
    KPointerArray<KSignalEvent> m_events;
};

} // namespace KSystem
