// The bullet store: tracks of free bullets, beams and lasers, the hit
// records of the sphere and swept tests against a scripted collider, the
// stopped bullet's shrinking track, the track-count setting and its caps,
// the id counter, the once-skipped registration, listeners that spawn
// during an update, attachments, sources and a block that cannot be had.
#include <gtest/gtest.h>

#include "support/recording_bullet_listener.h"
#include "support/scripted_collider.h"
#include "base/nsl_heap.h"
#include "threed/procedural/k3d_bullet_item_interface.h"
#include "threed/scene/k3d_collision.h"
#include "win32/kovara/ksys_synchronism.h"

#include <string>
#include <vector>

using namespace KovaraGL;
using namespace procedural_test;
typedef K3DBulletItemInterface Store;
typedef Store::Bullet Bullet;

namespace {

const K3DMatrix kIdentity(1, 1, 1);
const K3DVector kZero(0, 0, 0);

Bullet *Spawn(Store &store, const K3DVector &p, const K3DVector &v)
{
    return store.SpawnBullet(p, v, 1.0f, nullptr);
}

// An advance as the update does it, with the moved bit cleared after it.
int Advance(Store &store, Bullet *b, double dt)
{
    const int n = store.AdvanceBullet(dt, b);
    b->m_flags &= ~Store::stateTransient;
    return n;
}

int g_nDeleted = 0;

class CountedObject : public NSLObject
{
public:
    ~CountedObject() override { ++g_nDeleted; }
};

// Counts the spheres and strips a world is given.
class ShapeCounter : public K3DCollision
{
public:
    int32_t AddSphere(const K3DFloatVector &c, float r, uint32_t nId) override
    {
        m_spheres.push_back(nId);
        return K3DCollision::AddSphere(c, r, nId);
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *pMaterial, uint32_t nFlags, int32_t type, uint32_t nIndices,
                                    uint32_t nVertices, const K3DFloatVector4 *pv, const K3DFloatVector4 *pn,
                                    const K2DFloatVector *puv, const Color3D *pc, const uint32_t *pi) override
    {
        m_strips.push_back(std::to_string(type) + " " + std::to_string(nVertices) + " margin " +
                           std::to_string(GetMargin()));
        return K3DCollision::AddIndexedPrimitiveList(pMaterial, nFlags, type, nIndices, nVertices, pv, pn, puv, pc, pi);
    }
    std::vector<uint32_t> m_spheres;
    std::vector<std::string> m_strips;
};

void *FailingAllocator(size_t)
{
    return nullptr;
}

} // namespace

TEST(BulletStore, TracksOfFreeBulletsBeamsAndLasers)
{
    {
        Store store;
        Bullet *b = Spawn(store, K3DVector(0, 0, 0), K3DVector(2, 0, 0));
        ASSERT_NE(nullptr, b);
        const uint32_t dropped[3] = {0, 0, Store::stateTrackDropped};
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(1, store.AdvanceBullet(0.5, b));
            EXPECT_EQ(dropped[i], b->m_flags & Store::stateTrackDropped) << i;
            EXPECT_NE(0u, b->m_flags & Store::stateMoved);
            // A moved bullet is not moved again until its bit is cleared.
            EXPECT_EQ(0, store.AdvanceBullet(0.5, b));
            b->m_flags &= ~Store::stateTransient;
        }
        EXPECT_EQ(2u, b->m_trackCount);
        EXPECT_EQ(3.0, b->m_position.x);
        EXPECT_EQ(3.0, b->Track()[0].x);
        EXPECT_EQ(2.0, b->Track()[1].x);
        EXPECT_EQ(1.0, b->Track()[2].x);
    }
    {
        // A directed beam of zero speed keeps length 0 and is only marked
        // moved; one with speed 3 grows by 3 an update whatever dt is.
        Store store;
        store.SetInterfaceFlags(Store::flagDirection);
        Bullet *still = Spawn(store, K3DVector(1, 1, 1), kZero);
        EXPECT_EQ(1, store.AdvanceBullet(0.016, still));
        EXPECT_EQ(Store::stateMoved, still->m_flags);
        EXPECT_EQ(0.0f, still->m_beamLength);
        EXPECT_EQ(0u, still->m_trackCount);
        Bullet *beam = Spawn(store, K3DVector(1, 0, 0), K3DVector(0, 3, 0));
        Advance(store, beam, 0.016);
        Advance(store, beam, 0.5);
        EXPECT_EQ(6.0f, beam->m_beamLength);
        EXPECT_EQ(1u, beam->m_trackCount);
        EXPECT_EQ(6.0, beam->Track()[0].y);
        EXPECT_EQ(1.0, beam->Track()[1].x);
        EXPECT_EQ(1.0, beam->m_position.x);
        EXPECT_EQ(0.0, beam->m_position.y);
    }
    {
        Store store;
        store.SetInterfaceFlags(Store::flagLaser | Store::flagDirection);
        Bullet *laser = Spawn(store, K3DVector(0, 0, 1), K3DVector(0, 0, 2));
        Advance(store, laser, 0.016);
        EXPECT_EQ(100.0f, laser->m_beamLength);
        EXPECT_EQ(101.0, laser->Track()[0].z);
        EXPECT_EQ(1.0, laser->Track()[1].z);
    }
}

TEST(BulletStore, HitRecordsOfTheSphereAndSweptTests)
{
    const struct
    {
        bool bMultiHit;
        bool bSwept;
        size_t nHits;
        int nSphereQueries;
    } cases[] = {
        // Two segments meet objects A and B: with multi-hit each object
        // counts once although both segments touch it; without, the loop
        // ends at the first record.
        {true, false, 2, 2},
        {false, false, 1, 1},
        // Swept contacts of one object: one record, the last contact's.
        {true, true, 2, 0},
        {false, true, 1, 0},
    };
    for (const auto &c : cases)
    {
        Store store;
        RecordingBulletListener listener;
        store.AddListener(&listener);
        store.SetMaxTrackCount(4);
        store.SetColliderTrackCount(c.bSwept ? 0 : 2);
        store.SetInterfaceFlags(Store::flagCollider | (c.bMultiHit ? (uint32_t)Store::flagMultiHit : 0u));
        ScriptedCollider collider;
        const int a = collider.AddRecord(nullptr), b = collider.AddRecord(nullptr);
        const K3DFloatVector against(-1, 0, 0);
        collider.AddContact(c.bSwept, K3DFloatVector(1, 0, 0), against, a);
        collider.AddContact(c.bSwept, K3DFloatVector(1.5f, 0, 0), against, a);
        collider.AddContact(c.bSwept, K3DFloatVector(2, 0, 0), against, b);
        // A surface facing along the travel is no contact.
        collider.AddContact(c.bSwept, K3DFloatVector(3, 0, 0), K3DFloatVector(1, 0, 0), b);
        Bullet *pBullet = Spawn(store, K3DVector(0, 0, 0), K3DVector(1, 0, 0));
        store.MoveBullet(pBullet, K3DVector(1, 0, 0));
        pBullet->m_flags &= ~Store::stateTransient;
        store.Update(&collider, kIdentity, kZero, 1.0f);
        EXPECT_EQ(c.nHits, listener.Count("hit")) << c.bMultiHit << c.bSwept;
        EXPECT_EQ(c.nSphereQueries, collider.m_nSphereQueries) << c.bMultiHit << c.bSwept;
        EXPECT_EQ(1, collider.m_nSweptQueries);
        // Without pierce a hit stops the bullet.
        ASSERT_EQ(1u, store.GetBulletCount());
        EXPECT_NE(0u, store.GetBullet(0)->m_flags & Store::stateStopped);
        if (c.bSwept && !c.bMultiHit)
        {
            EXPECT_EQ(2.0f, listener.m_hitPoints[0].x);
        }
        if (c.bSwept && c.bMultiHit)
        {
            EXPECT_EQ(1.5f, listener.m_hitPoints[1].x);
        }
    }
}

TEST(BulletStore, ColliderClassesFilterTheQueries)
{
    const struct
    {
        uint32_t nClasses;
        uint64_t nRecordWord;
        bool bHit;
    } cases[] = {
        {0x41, 1ull << 22, true},
        {0x41, 1ull << 28, true},
        {0x41, 1ull << 23, false},
        {0x400000 | 0x2, 1ull << 23, true},
        // Only the low 22 bits name classes; the word's bits 44 and up stay
        // as a fresh query has them (all set).
        {0x400000, 1ull << 43, false},
        {0x1, 1ull << 44, true},
        {0x3FFFFF, 1ull << 43, true},
        {0x41, 0x1, false},
    };
    for (const auto &c : cases)
    {
        Store store;
        RecordingBulletListener listener;
        store.AddListener(&listener);
        store.SetColliderClasses(c.nClasses);
        store.SetInterfaceFlags(Store::flagCollider);
        ScriptedCollider collider;
        const int a = collider.AddRecord(nullptr);
        collider.m_records[0].nClassWord = c.nRecordWord;
        collider.AddContact(false, K3DFloatVector(1, 0, 0), K3DFloatVector(-1, 0, 0), a);
        Spawn(store, K3DVector(0, 0, 0), K3DVector(1, 0, 0));
        store.Update(&collider, kIdentity, kZero, 1.0f);
        EXPECT_EQ(c.bHit ? 1u : 0u, listener.Count("hit")) << std::hex << c.nClasses << " " << c.nRecordWord;
        EXPECT_EQ(0u, collider.m_lastInclude & 0x3FFFFF);
    }
}

TEST(BulletStore, StoppedKilledAndEndingBullets)
{
    Store store;
    store.SetMaxTrackCount(8);
    RecordingBulletListener listener;
    store.AddListener(&listener);
    Bullet *stopped = Spawn(store, kZero, K3DVector(1, 0, 0));
    stopped->m_trackCount = 5;
    store.StopBullet(stopped);
    const uint32_t expected[3] = {4, 3};
    for (int i = 0; i < 2; ++i)
    {
        store.Update(nullptr, kIdentity, kZero, 0.1f);
        ASSERT_EQ(1u, store.GetBulletCount()) << i;
        EXPECT_EQ(expected[i], store.GetBullet(0)->m_trackCount);
    }
    store.Update(nullptr, kIdentity, kZero, 0.1f);
    EXPECT_EQ(0u, store.GetBulletCount());

    Bullet *killed = Spawn(store, kZero, kZero);
    store.KillBullet(killed);
    store.Update(nullptr, kIdentity, kZero, 0.1f);
    EXPECT_EQ(0u, store.GetBulletCount());

    // Life 0.25 s and fade-out 0.5 s in steps of 0.125 s: ending from the
    // second update, freed at the sixth.
    store.SetBulletLife(0.25);
    Spawn(store, kZero, kZero);
    for (int i = 1; i <= 6; ++i)
    {
        store.Update(nullptr, kIdentity, kZero, 0.125f);
        if (i < 6)
        {
            ASSERT_EQ(1u, store.GetBulletCount()) << i;
            EXPECT_EQ(i >= 2, (store.GetBullet(0)->m_flags & Store::stateEnding) != 0) << i;
        }
    }
    EXPECT_EQ(0u, store.GetBulletCount());
    EXPECT_EQ(0u, listener.Count("hit"));
}

TEST(BulletStore, TrackCountSettingAndItsCaps)
{
    const struct
    {
        int32_t n;
        uint32_t nStored;
        bool bDiscards;
    } cases[] = {
        {0, 2, false}, {2, 2, false},      {-1, 2, false},     {INT32_MIN, 2, false},
        {3, 3, true},  {4096, 4096, true}, {4097, 4096, true}, {INT32_MAX, 4096, true},
    };
    for (const auto &c : cases)
    {
        Store store;
        RecordingBulletListener listener;
        store.AddListener(&listener);
        Spawn(store, kZero, K3DVector(1, 0, 0));
        Spawn(store, kZero, K3DVector(0, 1, 0));
        const size_t nCalls = listener.m_calls.size();
        store.SetMaxTrackCount(c.n);
        EXPECT_EQ(c.nStored, store.GetMaxTrackCount()) << c.n;
        EXPECT_EQ(c.bDiscards ? 0u : 2u, store.GetBulletCount()) << c.n;
        // Discarding tells no listener.
        EXPECT_EQ(nCalls, listener.m_calls.size()) << c.n;
        // A bullet of the stored count can be had and moved along its track.
        Bullet *b = Spawn(store, kZero, K3DVector(1, 0, 0));
        ASSERT_NE(nullptr, b) << c.n;
        for (int i = 0; i < 4; ++i)
            Advance(store, b, 1.0);
        EXPECT_EQ(c.nStored < 4 ? c.nStored : 4u, b->m_trackCount);
    }
    EXPECT_EQ(128u + 4097u * 24u, Store::BulletBlockSize(4096));
    EXPECT_EQ(128ull + 0x100000000ull * 24u, Store::BulletBlockSize(0xFFFFFFFFu));
}

TEST(BulletStore, IdsWrapPastZero)
{
    Store store;
    store.SetNextId(0xFFFFFFFFu);
    EXPECT_EQ(0xFFFFFFFFu, Spawn(store, kZero, kZero)->m_id);
    EXPECT_EQ(0u, store.GetNextId());
    EXPECT_EQ(1u, Spawn(store, kZero, kZero)->m_id);
    EXPECT_EQ(2u, Spawn(store, kZero, kZero)->m_id);
}

TEST(BulletStore, RegistrationSpheresStripsAndTheSkippedBullet)
{
    Store store;
    store.SetMaxTrackCount(4);
    store.SetColliderTrackCount(3);
    store.SetCollisionClasses(0x8);
    RecordingBulletListener listener;
    store.AddListener(&listener);
    Bullet *a = Spawn(store, kZero, K3DVector(1, 0, 0));
    Bullet *b = Spawn(store, kZero, K3DVector(0, 1, 0));
    Bullet *c = Spawn(store, kZero, K3DVector(0, 0, 1));
    for (int i = 0; i < 3; ++i)
        Advance(store, c, 1.0);
    b->m_flags |= Store::stateSkipCollision;
    (void)a;
    {
        // Without "enable_collision" nothing is registered.
        ShapeCounter world;
        store.RegisterCollision(nullptr, &world);
        EXPECT_TRUE(world.m_spheres.empty());
        EXPECT_EQ(0u, listener.Count("collision"));
    }
    store.SetInterfaceFlags(Store::flagCollision);
    ShapeCounter first, second;
    store.RegisterCollision(nullptr, &first);
    store.RegisterCollision(nullptr, &second);
    EXPECT_EQ((std::vector<uint32_t>{0}), first.m_spheres);
    EXPECT_EQ((std::vector<uint32_t>{0, 1}), second.m_spheres);
    EXPECT_EQ((std::vector<std::string>{"3 3 margin 0.100000"}), first.m_strips);
    EXPECT_EQ(2u, listener.Count("collision"));
    // The shapes carry the collision classes as their attribute bits.
    EXPECT_EQ(K3DCollision::ClassWordOfAttributes(0x8), first.GetMeshObject(0)->nClassWord & ~0x3FFFFFull);
    EXPECT_EQ(0.0f, first.GetMargin());
}

TEST(BulletStore, ListenersSpawningDuringAnUpdate)
{
    Store store;
    store.SetInterfaceFlags(Store::flagCollider);
    RecordingBulletListener listener;
    store.AddListener(&listener);
    ScriptedCollider collider;
    const int a = collider.AddRecord(nullptr);
    collider.AddContact(false, K3DFloatVector(1, 5, 0), K3DFloatVector(0, -1, 0), a);
    Spawn(store, K3DVector(0, 5, 0), K3DVector(0, 1, 0));
    listener.m_bSpawnOnUpdate = true;
    listener.m_bSpawnOnHit = true;
    store.Update(&collider, kIdentity, kZero, 0.5f);
    // The bullet of OnUpdate and the one of OnHit were both advanced and
    // aged in the same update.
    ASSERT_EQ(3u, store.GetBulletCount());
    for (uint32_t i = 1; i < 3; ++i)
    {
        EXPECT_EQ(1u, store.GetBullet(i)->m_trackCount) << i;
        EXPECT_EQ(0.5f, store.GetBullet(i)->m_age) << i;
        EXPECT_EQ(0.5, store.GetBullet(i)->m_position.x) << i;
    }
    EXPECT_EQ("begin 1", listener.m_calls[1]);
    EXPECT_EQ("update 1", listener.m_calls[2]);
}

TEST(BulletStore, AttachmentsAndSources)
{
    g_nDeleted = 0;
    Store *pStore = new Store;
    Bullet *b = Spawn(*pStore, kZero, kZero);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(pStore->AttachObject(b, new CountedObject)) << i;
    CountedObject *pNinth = new CountedObject;
    EXPECT_FALSE(pStore->AttachObject(b, pNinth));
    EXPECT_FALSE(pStore->AttachObject(Spawn(*pStore, kZero, kZero), nullptr));
    EXPECT_EQ(b->m_attach[0], pStore->FindAttachment(b, &NSLObject::m_RuntimeClass));
    EXPECT_EQ(nullptr, pStore->FindAttachment(b, &Store::Source::m_RuntimeClass));
    delete pNinth;
    EXPECT_EQ(1, g_nDeleted);

    Store::Source *pSource = new Store::Source;
    pSource->AddSourceRef();
    pStore->SpawnBullet(kZero, kZero, 1, pSource);
    pStore->SpawnBullet(kZero, kZero, 1, pSource);
    EXPECT_EQ(3, pSource->GetSourceRefCount());
    pSource->ReleaseSource();
    b->m_flags |= Store::stateKill;
    pStore->Update(nullptr, kIdentity, kZero, 0.1f);
    EXPECT_EQ(9, g_nDeleted);
    EXPECT_EQ(2, pSource->GetSourceRefCount());
    // The store's end frees the rest, the source with its last bullet.
    delete pStore;
    EXPECT_EQ(9, g_nDeleted);
}

TEST(BulletStore, ABlockThatCannotBeHadSpawnsNothing)
{
    Store store;
    RecordingBulletListener listener;
    store.AddListener(&listener);
    void *(*saved)(size_t) = nsl_stub_malloc;
    nsl_stub_malloc = &FailingAllocator;
    Bullet *b = store.SpawnBullet(kZero, kZero, 1, nullptr);
    nsl_stub_malloc = saved;
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(0u, store.GetBulletCount());
    EXPECT_EQ(0u, listener.Count("fire"));
    EXPECT_EQ(1u, store.GetNextId());
    ASSERT_NE(nullptr, store.SpawnBullet(kZero, kZero, 1, nullptr));
    EXPECT_EQ(1u, listener.Count("fire"));
}

namespace {

// Notes, when freed, which locks the freeing thread holds.
class LockWitness : public NSLObject
{
public:
    LockWitness(Store &store, int &nStoreLock, int &nGlobal)
        : m_store(store), m_nStoreLock(nStoreLock), m_nGlobal(nGlobal)
    {}
    ~LockWitness() override
    {
        m_nStoreLock = m_store.GetInterfaceLock().GetLockCount();
        m_nGlobal = KSystem::GetGlobalMutexLockCount();
    }

private:
    Store &m_store;
    int &m_nStoreLock;
    int &m_nGlobal;
};

} // namespace

TEST(BulletStore, TrackCountChangeFreesUnderBothLocks)
{
    // The update and the listeners use bullets under the store's lock, so
    // discarding them for a new track count takes it too, after the
    // engine-wide mutex.
    Store store;
    int nStoreLock = -1, nGlobal = -1;
    Bullet *b = Spawn(store, kZero, kZero);
    ASSERT_TRUE(store.AttachObject(b, new LockWitness(store, nStoreLock, nGlobal)));
    store.SetMaxTrackCount(5);
    EXPECT_EQ(0u, store.GetBulletCount());
    EXPECT_GE(nStoreLock, 1);
    EXPECT_GE(nGlobal, 1);
    EXPECT_EQ(0, store.GetInterfaceLock().GetLockCount());
    EXPECT_EQ(0, KSystem::GetGlobalMutexLockCount());
}
