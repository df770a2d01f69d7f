// Dependent notifications: a small observer mechanism.
//
// A dependant (KDependentNotification) is attached to at most one server
// (KDependentNotificationServer), which keeps its dependants in a list and
// broadcasts three kinds of notification to them: a 32-bit value, a change,
// and the release that also takes every dependant off the list.  A server is
// itself a dependant, so servers chain: a server attached to another server
// forwards what it receives to its own dependants, naming itself as the
// server.  A broadcast survives dependants that detach or die during their
// own callback; the callbacks run with one level of g_csmutexGlobal
// released.
#pragma once

#include "common/kovara/ksys_reference.h"

namespace KSystem {

class KDependentNotificationServer;

class NSL_EXPORT KDependentNotification : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KDependentNotification)

public:
    KDependentNotification();
    // Leaves the server it is attached to.
    virtual ~KDependentNotification();

    // Hooks for subclasses; empty on a plain dependant.
    virtual void NotifyValue(KDependentNotificationServer *pServer, uint32_t nValue);
    virtual void NotifyChange(KDependentNotificationServer *pServer);
    virtual void NotifyRelease(KDependentNotificationServer *pServer);

    // The server the dependant is attached to, or null.
    KDependentNotificationServer *GetServer() const;

protected:
    // A plain reference whose release can be split, so that the server's
    // release hook runs after the list lock is left.
    class KServerReference : public KReference
    {
    public:
        KObject *Detach() { return Unlink(); }
    };

    // The server: a plain reference, changed only under g_csmutexGlobal.
    KServerReference m_refServer;
    // Neighbours in the server's list.
    KDependentNotification *m_pPrev;
    KDependentNotification *m_pNext;

private:
    // Takes the dependant out of the list its neighbours form.
    void UnlinkNeighbours();

    friend class KDependentNotificationServer;
};

class NSL_EXPORT KDependentNotificationServer : public KDependentNotification
{
    NSL_DECLARE_RUNTIME_CLASS(KDependentNotificationServer)

public:
    KDependentNotificationServer();
    virtual ~KDependentNotificationServer();

    // Attaches pDependent at the front of the list, leaving any other server
    // first; nothing happens when it is attached here already.  0 success;
    // 1 for null, and for a dependant that would make the chain of servers
    // a loop (the server itself, or a server this one forwards to).
    int AddDependent(KDependentNotification *pDependent);
    // Takes pDependent off the list and lets go of its server reference, so
    // that a later AddDependent attaches it again.  0 success, 1 when it is
    // not attached to this server.
    int RemoveDependent(KDependentNotification *pDependent);

    // Broadcasts, from the most recently added dependant to the oldest; the
    // server argument received is ignored and the server names itself.
    void NotifyValue(KDependentNotificationServer *pServer, uint32_t nValue) override;
    void NotifyChange(KDependentNotificationServer *pServer) override;
    // Calls every dependant's NotifyRelease and takes it off the list.
    void NotifyRelease(KDependentNotificationServer *pServer) override;

protected:
    KDependentNotification *m_pFirst;

private:
    template <class Call> void Broadcast(Call call);
};

// The library-wide server, constructed during static initialisation with no
// dependants; library shut-down releases all its dependants.
NSL_EXPORT extern KDependentNotificationServer g_dnsLibServ;

} // namespace KSystem
