// Dependent notifications: broadcast order, chained servers, moving between
// servers, dependants that die or detach during a broadcast, the release
// broadcast, servers that die first, and refused loops.
#include "common/kovara/ksys_dependent_notification.h"
#include "win32/kovara/ksys_critical_section.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using KSystem::KDependentNotification;
using KSystem::KDependentNotificationServer;

namespace DependentNotificationTest {

// One logged notification. The server pointer is kept only for comparison, and the value stays 0
// for kinds that carry none.
struct Call
{
    std::string m_strWho;
    std::string m_strKind;
    KDependentNotificationServer *m_pServer;
    uint32_t m_nValue;
};

// A dependant that logs every notification and may act on one.
class KRecorder : public KDependentNotification
{
public:
    KRecorder(const char *pszName, std::vector<Call> *pLog) : m_strName(pszName), m_pLog(pLog) {}
    // Reports the destruction through a flag owned by the test, since the object can no longer be
    // asked afterwards. The flag must outlive the recorder.
    ~KRecorder() override
    {
        if (m_pbDestroyed != nullptr)
            *m_pbDestroyed = true;
    }

    void NotifyValue(KDependentNotificationServer *pServer, uint32_t nValue) override
    {
        m_pLog->push_back({m_strName, "value", pServer, nValue});
    }
    void NotifyChange(KDependentNotificationServer *pServer) override
    {
        // Logged before anything is destroyed, so the entry exists even if this object is about to
        // go.
        m_pLog->push_back({m_strName, "change", pServer, 0});
        if (m_bDeleteSelfOnChange) {
            // Nothing of the object may be touched after this, hence the immediate return. It must
            // have been made with new.
            delete this;
            return;
        }
        if (m_pDeleteOnChange != nullptr) {
            delete m_pDeleteOnChange;
            // Cleared so that a later broadcast does not delete the same object twice.
            m_pDeleteOnChange = nullptr;
        }
    }
    void NotifyRelease(KDependentNotificationServer *pServer) override
    {
        m_pLog->push_back({m_strName, "release", pServer, 0});
    }

    std::string m_strName;
    std::vector<Call> *m_pLog;
    bool m_bDeleteSelfOnChange = false;
    KDependentNotification *m_pDeleteOnChange = nullptr;
    bool *m_pbDestroyed = nullptr;
};

// Exposes a server's list.
class KProbeServer : public KDependentNotificationServer
{
public:
    // The head of the list is the dependant added last, which is also the first to be called.
    KDependentNotification *First() const { return m_pFirst; }
};

// A server that counts its release hooks and the lock depth seen in them.
class KHookedServer : public KDependentNotificationServer
{
public:
    void OnReleaseReference() override
    {
        ++m_nReleased;
        // Reads the depth while the hook is running. 0 means the global lock is not held at that
        // moment, and the initial -1 means the hook never ran.
        m_nLockDepth = KSystem::g_csmutexGlobal->GetLockCount();
    }
    int m_nReleased = 0;
    int m_nLockDepth = -1;
};

// Joins the log into one string so that order and kinds are checked in a single comparison. Each
// entry ends in a space, the last one too, so expected strings need it as well.
std::string Names(const std::vector<Call> &log)
{
    std::string strNames;
    for (const Call &call : log)
        strNames += call.m_strWho + ":" + call.m_strKind + " ";
    return strNames;
}

TEST(DependentNotifications, BroadcastsReachTheNewestFirstWithTheServerNamed)
{
    std::vector<Call> log;
    KProbeServer server;
    // A broadcast without dependants does nothing.
    server.NotifyChange(nullptr);
    EXPECT_TRUE(log.empty());

    KRecorder a("a", &log), b("b", &log), c("c", &log);
    EXPECT_EQ(0, server.AddDependent(&a));
    EXPECT_EQ(0, server.AddDependent(&b));
    EXPECT_EQ(0, server.AddDependent(&c));
    // Adding it again succeeds but does not move it to the front: c stays first, and the broadcast
    // below still runs c, b, a.
    EXPECT_EQ(0, server.AddDependent(&b)); // attached here already: no change
    EXPECT_EQ(&c, server.First());
    EXPECT_EQ(&server, b.GetServer());

    server.NotifyValue(nullptr, 0x12345678u);
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("c:value b:value a:value ", Names(log));
    for (const Call &call : log) {
        // The broadcasts were started with null, yet each dependant is told which server called
        // it.
        EXPECT_EQ(&server, call.m_pServer);
        EXPECT_EQ(0x12345678u, call.m_nValue);
    }

    // A removed dependant is no longer called and may be attached again.
    EXPECT_EQ(0, server.RemoveDependent(&b));
    EXPECT_EQ(nullptr, b.GetServer());
    // Removing a dependant that is not attached here gives 1 and changes nothing.
    EXPECT_EQ(1, server.RemoveDependent(&b));
    log.clear();
    server.NotifyChange(nullptr);
    EXPECT_EQ("c:change a:change ", Names(log));
    // Joining anew puts b at the front, not back in its old place between c and a.
    EXPECT_EQ(0, server.AddDependent(&b));
    log.clear();
    server.NotifyChange(nullptr);
    EXPECT_EQ("b:change c:change a:change ", Names(log));
}

TEST(DependentNotifications, ChainedServerForwardsNamingItself)
{
    std::vector<Call> log;
    KDependentNotificationServer upper, lower;
    KRecorder direct("direct", &log), forwarded("forwarded", &log);
    upper.AddDependent(&direct);
    // A server is itself a dependant, so it can hang below another and pass broadcasts on. It was
    // added after direct, so its own dependant is reached first.
    upper.AddDependent(&lower);
    lower.AddDependent(&forwarded);

    upper.NotifyValue(nullptr, 7);
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ("forwarded:value direct:value ", Names(log));
    // The forwarded call names the server that the dependant is attached to, not the one where the
    // broadcast began. The value passes through unchanged.
    EXPECT_EQ(&lower, log[0].m_pServer);
    EXPECT_EQ(7u, log[0].m_nValue);
    EXPECT_EQ(&upper, log[1].m_pServer);

    // Loops are refused: the server itself, and a server it forwards to.
    EXPECT_EQ(1, upper.AddDependent(&upper));
    // upper already forwards to lower, so this link would make a broadcast run in a circle without
    // end.
    EXPECT_EQ(1, lower.AddDependent(&upper));
    // A refused call leaves the dependant unattached.
    EXPECT_EQ(nullptr, upper.GetServer());
    EXPECT_EQ(1, upper.AddDependent(nullptr));
}

TEST(DependentNotifications, AddingMovesADependantFromAnotherServer)
{
    std::vector<Call> log;
    KProbeServer first, second;
    KRecorder a("a", &log), b("b", &log);
    first.AddDependent(&a);
    first.AddDependent(&b);
    // No removal is needed first: a dependant has one server at a time, and joining the second
    // takes it out of the first one's list.
    EXPECT_EQ(0, second.AddDependent(&b));
    EXPECT_EQ(&second, b.GetServer());
    EXPECT_EQ(&a, first.First());
    // The former server no longer knows b, so it reports 1 and leaves b with its new server.
    EXPECT_EQ(1, first.RemoveDependent(&b));

    first.NotifyChange(nullptr);
    second.NotifyChange(nullptr);
    EXPECT_EQ("a:change b:change ", Names(log));
}

TEST(DependentNotifications, DependantsDyingDuringTheBroadcast)
{
    std::vector<Call> log;
    KProbeServer server;
    bool bDestroyed = false;
    // Destroying itself does not stop the broadcast.
    KRecorder a("a", &log), c("c", &log);
    // Made with new because it deletes itself. It stands between c and a, so the broadcast has to
    // find its way on to a after b is gone.
    KRecorder *pSelfDeleting = new KRecorder("b", &log);
    pSelfDeleting->m_bDeleteSelfOnChange = true;
    pSelfDeleting->m_pbDestroyed = &bDestroyed;
    server.AddDependent(&a);
    server.AddDependent(pSelfDeleting);
    server.AddDependent(&c);
    server.NotifyChange(nullptr);
    EXPECT_EQ("c:change b:change a:change ", Names(log));
    EXPECT_TRUE(bDestroyed);
    EXPECT_EQ(&c, server.First());

    // Destroying the next one ends the broadcast after the current one.
    log.clear();
    bDestroyed = false;
    // Added just before killer, so it comes right after killer in the list and is the very
    // dependant the broadcast would call next.
    KRecorder *pVictim = new KRecorder("victim", &log);
    pVictim->m_pbDestroyed = &bDestroyed;
    server.AddDependent(pVictim);
    KRecorder killer("killer", &log);
    killer.m_pDeleteOnChange = pVictim;
    server.AddDependent(&killer);
    server.NotifyChange(nullptr);
    // c and a are skipped this time although they are still attached, as the next broadcast shows.
    EXPECT_EQ("killer:change ", Names(log));
    EXPECT_TRUE(bDestroyed);

    // The list stayed whole.
    log.clear();
    killer.m_pDeleteOnChange = nullptr;
    server.NotifyChange(nullptr);
    EXPECT_EQ("killer:change c:change a:change ", Names(log));
}

TEST(DependentNotifications, ReleaseCallsAndUnlistsEveryDependant)
{
    std::vector<Call> log;
    KProbeServer server, inner;
    KRecorder a("a", &log), b("b", &log), deep("deep", &log);
    server.AddDependent(&a);
    // inner is added between a and b, so its dependant deep is called between them.
    server.AddDependent(&inner);
    inner.AddDependent(&deep);
    server.AddDependent(&b);

    server.NotifyRelease(nullptr);
    EXPECT_EQ("b:release deep:release a:release ", Names(log));
    EXPECT_EQ(nullptr, server.First());
    // The release travels down the chain: inner passes it on, empties its own list and is itself
    // taken off the outer one.
    EXPECT_EQ(nullptr, inner.First());
    EXPECT_EQ(nullptr, a.GetServer());
    EXPECT_EQ(nullptr, inner.GetServer());
    EXPECT_EQ(nullptr, deep.GetServer());
    log.clear();
    server.NotifyChange(nullptr);
    EXPECT_TRUE(log.empty());
}

TEST(DependentNotifications, LibraryServerReleasesItsDependants)
{
    std::vector<Call> log;
    KRecorder a("a", &log), b("b", &log);
    KSystem::g_dnsLibServ.AddDependent(&a);
    KSystem::g_dnsLibServ.AddDependent(&b);
    // This server is a global that outlives the test. The release detaches both recorders before
    // they are destroyed at the end of the test.
    KSystem::g_dnsLibServ.NotifyRelease(nullptr);
    EXPECT_EQ("b:release a:release ", Names(log));
    EXPECT_EQ(&KSystem::g_dnsLibServ, log[0].m_pServer);
    EXPECT_EQ(nullptr, a.GetServer());
    EXPECT_EQ(nullptr, b.GetServer());
}

TEST(DependentNotifications, DependantsOutliveTheirServer)
{
    std::vector<Call> log;
    KRecorder a("a", &log), b("b", &log), c("c", &log);
    {
        // Destroyed at the end of this block while its three dependants live on. Their server
        // pointers are cleared, but they are not called: the log is still empty when the next
        // server broadcasts.
        KDependentNotificationServer doomed;
        doomed.AddDependent(&a);
        doomed.AddDependent(&b);
        doomed.AddDependent(&c);
    }
    EXPECT_EQ(nullptr, a.GetServer());
    EXPECT_EQ(nullptr, b.GetServer());

    // Joining a new server leaves the dead server's list behind cleanly.
    KProbeServer server;
    // b was the middle one of the dead server's three, so a and c must be linked to each other
    // when it leaves.
    EXPECT_EQ(0, server.AddDependent(&b));
    server.NotifyChange(nullptr);
    EXPECT_EQ("b:change ", Names(log));
    {
        // Its destructor takes it off the list at the end of the block, so the next broadcast
        // reaches b alone.
        KRecorder d("d", &log);
        server.AddDependent(&d);
    }
    // a and c die at the end of the test: each unlinks from its former
    // neighbours without touching the new server's list.
    log.clear();
    server.NotifyChange(nullptr);
    EXPECT_EQ("b:change ", Names(log));
    EXPECT_EQ(&b, server.First());
}

TEST(DependentNotifications, ServerHookRunsWhenItsLastDependantLeaves)
{
    std::vector<Call> log;
    KHookedServer server;
    KRecorder a("a", &log);
    {
        KRecorder b("b", &log);
        server.AddDependent(&a);
        server.AddDependent(&b);
        server.RemoveDependent(&a);
        // b is still attached, so the hook must not have run yet.
        EXPECT_EQ(0, server.m_nReleased);
    }
    // The last dependant died: the hook ran once, outside the list lock.
    EXPECT_EQ(1, server.m_nReleased);
    EXPECT_EQ(0, server.m_nLockDepth);
    server.AddDependent(&a);
    server.NotifyRelease(nullptr);
    // A release broadcast also empties the list, so the hook runs a second time.
    EXPECT_EQ(2, server.m_nReleased);
}

} // namespace DependentNotificationTest
