// Objects and their reference lists: list order and unlinking, the release
// hook, objects dying before their references, self-deleting holders, casts
// through references and holders, and synchronised references under the
// engine-wide lock and from several threads.
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_reference.h"
#include "common/kovara/ksys_smart_object.h"
#include "win32/kovara/ksys_critical_section.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

using KSystem::KObject;
using KSystem::KReference;
using KSystem::KSmartObject;
using KSystem::KSmartReference;
using KSystem::KSyncReference;
using KSystem::TypedCast;

namespace ReferenceTest {

// A referenced object that counts its release hooks and its destruction and
// notes how deeply the calling thread held the engine-wide lock in the hook.
class KTarget : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KTarget)
public:
    explicit KTarget(int *pDestroyed = nullptr) : m_pDestroyed(pDestroyed) {}
    ~KTarget() override
    {
        if (m_pDestroyed != nullptr)
            ++*m_pDestroyed;
    }
    void OnReleaseReference() override
    {
        ++m_nReleased;
        m_nLockDepthInHook = KSystem::g_csmutexGlobal != nullptr ? KSystem::g_csmutexGlobal->GetLockCount() : 0;
    }
    KReference *Head() const { return m_pHead; }

    int m_nReleased = 0;
    int m_nLockDepthInHook = -1;
    int *m_pDestroyed;
};

// An unrelated class, for casts that must fail.
class KOther : public KObject
{
    NSL_DECLARE_RUNTIME_CLASS(KOther)
};

// A plain engine object that a holder owns.
class KPlain : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(KPlain)
public:
    explicit KPlain(int *pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~KPlain() override { ++*m_pDestroyed; }
    int *m_pDestroyed;
};

// A holder that reports its own deletion.
class KTrackedHolder : public KSmartObject
{
public:
    KTrackedHolder(NSLObject *pObject, int *pDestroyed) : KSmartObject(pObject), m_pDestroyed(pDestroyed) {}
    ~KTrackedHolder() override { ++*m_pDestroyed; }
    int *m_pDestroyed;
};

NSL_IMPLEMENT_RUNTIME_CLASS(ReferenceTest::KTarget, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(ReferenceTest::KOther, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(ReferenceTest::KPlain, NSLObject)

// Exposes a reference's list links.
template <class Base> class KProbe : public Base
{
public:
    KReference *Prev() const { return this->m_pPrev; }
    KReference *Next() const { return this->m_pNext; }
};

typedef KProbe<KReference> PlainProbe;
typedef KProbe<KSyncReference> SyncProbe;

template <class Probe> class ReferenceListTest : public ::testing::Test
{
};

typedef ::testing::Types<PlainProbe, SyncProbe> ReferenceKinds;
TYPED_TEST_SUITE(ReferenceListTest, ReferenceKinds);

TYPED_TEST(ReferenceListTest, NewestReferenceIsFirstAndUnlinkingRelinksNeighbours)
{
    KTarget target;
    TypeParam r1, r2, r3;
    EXPECT_EQ(&target, r1.SetReference(&target));
    r2.SetReference(&target);
    r3.SetReference(&target);
    EXPECT_EQ(&r3, target.Head());
    EXPECT_EQ(nullptr, r3.Prev());
    EXPECT_EQ(&r2, r3.Next());
    EXPECT_EQ(&r3, r2.Prev());
    EXPECT_EQ(&r1, r2.Next());
    EXPECT_EQ(nullptr, r1.Next());

    // Setting a reference to its own target changes nothing.
    r2.SetReference(&target);
    EXPECT_EQ(&r3, target.Head());
    EXPECT_EQ(&r1, r2.Next());

    // The middle one: its neighbours join.
    r2.ReleaseReference();
    EXPECT_EQ(nullptr, r2.GetReference());
    EXPECT_EQ(nullptr, r2.Prev());
    EXPECT_EQ(nullptr, r2.Next());
    EXPECT_EQ(&r1, r3.Next());
    EXPECT_EQ(&r3, r1.Prev());

    // The first one: the next becomes the head.
    r3.ReleaseReference();
    EXPECT_EQ(&r1, target.Head());
    EXPECT_EQ(nullptr, r1.Prev());
    EXPECT_EQ(0, target.m_nReleased);

    // The last one runs the hook, once.
    r1.ReleaseReference();
    EXPECT_EQ(nullptr, target.Head());
    EXPECT_EQ(1, target.m_nReleased);
    r1.ReleaseReference();
    r1.SetReference(nullptr);
    EXPECT_EQ(1, target.m_nReleased);
}

TYPED_TEST(ReferenceListTest, MovingAndDestroyingTheLastReferenceRunTheHook)
{
    KTarget first, second;
    {
        TypeParam reference;
        reference.SetReference(&first);
        reference.SetReference(&second);
        EXPECT_EQ(1, first.m_nReleased);
        EXPECT_EQ(nullptr, first.Head());
        EXPECT_EQ(&reference, second.Head());
        EXPECT_EQ(0, second.m_nReleased);
    }
    EXPECT_EQ(1, second.m_nReleased);
    EXPECT_EQ(nullptr, second.Head());
}

TEST(References, ObjectDeletedWithThreeReferencesClearsThemAll)
{
    // Lists of either kind of first reference, and a mixed list.
    for (int nFirstKind = 0; nFirstKind < 2; ++nFirstKind) {
        int nDestroyed = 0;
        KTarget *pTarget = new KTarget(&nDestroyed);
        PlainProbe plain1, plain2;
        SyncProbe sync;
        plain1.SetReference(pTarget);
        if (nFirstKind == 0) {
            sync.SetReference(pTarget);
            plain2.SetReference(pTarget);
        } else {
            plain2.SetReference(pTarget);
            sync.SetReference(pTarget);
        }
        delete pTarget;
        EXPECT_EQ(1, nDestroyed);
        for (KReference *pReference : {static_cast<KReference *>(&plain1), static_cast<KReference *>(&plain2),
                                       static_cast<KReference *>(&sync)})
            EXPECT_EQ(nullptr, pReference->GetReference()) << nFirstKind;
        EXPECT_EQ(nullptr, plain1.Prev());
        EXPECT_EQ(nullptr, plain2.Next());
        EXPECT_EQ(nullptr, sync.Next());
        // Releasing and destroying them afterwards touches nothing.
        plain1.ReleaseReference();
        sync.ReleaseReference();
        EXPECT_EQ(1, nDestroyed);
    }
}

TEST(References, ReferenceThatIsItselfReferencedDetachesItsOwnList)
{
    KTarget target;
    PlainProbe outer;
    {
        SyncProbe inner;
        inner.SetReference(&target);
        outer.SetReference(&inner);
        EXPECT_EQ(&inner, outer.GetReference());
    }
    // The inner reference let go of its target (the hook ran) and its death
    // cleared the reference to it.
    EXPECT_EQ(1, target.m_nReleased);
    EXPECT_EQ(nullptr, outer.GetReference());
}

TEST(References, SmartObjectDeletesItselfAndWhatItHolds)
{
    int nHeld = 0, nHolders = 0;
    KSyncReference reference(new KTrackedHolder(new KPlain(&nHeld), &nHolders));
    KSyncReference second(reference);
    second.ReleaseReference();
    EXPECT_EQ(0, nHolders);
    reference.ReleaseReference();
    EXPECT_EQ(1, nHeld);
    EXPECT_EQ(1, nHolders);

    // A holder of nothing deletes only itself.
    KSyncReference empty(new KTrackedHolder(nullptr, &nHolders));
    empty.ReleaseReference();
    EXPECT_EQ(2, nHolders);
    EXPECT_EQ(1, nHeld);

    // A holder whose held pointer was cleared gives the object up.
    KPlain kept(&nHeld);
    KTrackedHolder *pHolder = new KTrackedHolder(&kept, &nHolders);
    {
        KSmartReference<KPlain> typed;
        typed.SetReference(pHolder);
        EXPECT_EQ(&kept, typed.Get());
        pHolder->m_pObject = nullptr;
    }
    EXPECT_EQ(3, nHolders);
    EXPECT_EQ(1, nHeld);
}

TEST(References, TypedCastsAndCastsThroughReferencesAndHolders)
{
    KTarget target;
    KOther other;
    EXPECT_EQ(nullptr, TypedCast<KTarget>(static_cast<NSLObject *>(nullptr)));
    EXPECT_EQ(nullptr, TypedCast<KTarget>(&other));
    EXPECT_EQ(&target, TypedCast<KTarget>(static_cast<NSLObject *>(&target)));

    KSyncReference reference;
    // Without a target only the reference's own classes answer.
    EXPECT_EQ(nullptr, TypedCast<KTarget>(&reference));
    EXPECT_FALSE(reference.IsKindOf(&KTarget::m_RuntimeClass));
    EXPECT_TRUE(reference.IsKindOf(&KReference::m_RuntimeClass));
    EXPECT_STREQ("KSystem::KSyncReference", reference.GetClassName());

    reference.SetReference(&target);
    EXPECT_EQ(&target, TypedCast<KTarget>(&reference));
    EXPECT_TRUE(reference.IsKindOf(&KTarget::m_RuntimeClass));
    EXPECT_EQ(nullptr, TypedCast<KOther>(&reference));
    // Its own classes (KObject included) answer for the reference itself.
    EXPECT_EQ(static_cast<KObject *>(&reference), TypedCast<KObject>(&reference));
    EXPECT_EQ(&reference, TypedCast<KSyncReference>(&reference));

    // A holder answers for its own classes and passes others to its object.
    int nHeld = 0;
    KSmartObject *pHolder = new KSmartObject(new KTarget(&nHeld));
    KSmartReference<KTarget> typed;
    EXPECT_EQ(pHolder, typed.SetReference(pHolder));
    EXPECT_NE(nullptr, typed.Get());
    EXPECT_NE(static_cast<void *>(pHolder), static_cast<void *>(typed.Get()));
    EXPECT_EQ(pHolder, TypedCast<KSmartObject>(&typed));
    EXPECT_STREQ("KSystem::KSmartObject", pHolder->GetClassName());
    typed = nullptr;
    EXPECT_EQ(1, nHeld);

    KSmartReference<KTarget> none(nullptr);
    EXPECT_EQ(nullptr, none.GetReference());
    EXPECT_EQ(nullptr, none.Get());
    // A smart reference shares the synchronised reference's class record.
    EXPECT_EQ(&KSyncReference::m_RuntimeClass, none.GetRuntimeClass());
}

TEST(References, CastRoundALoopOfReferencesEnds)
{
    KReference a, b;
    a.SetReference(&b);
    b.SetReference(&a);
    EXPECT_EQ(nullptr, TypedCast<KTarget>(&a));
    EXPECT_FALSE(a.IsKindOf(&KTarget::m_RuntimeClass));
    a.ReleaseReference();
}

TEST(References, SynchronisedReleaseRunsTheHookOutsideItsLockLevel)
{
    KTarget target;
    KSyncReference reference(&target);
    reference.ReleaseReference();
    EXPECT_EQ(1, target.m_nReleased);
    EXPECT_EQ(0, target.m_nLockDepthInHook);

    // A caller that holds the lock keeps it during the hook.
    reference.SetReference(&target);
    KSystem::LockGlobalCriticalSection();
    reference.ReleaseReference();
    EXPECT_EQ(1, target.m_nLockDepthInHook);
    KSystem::UnlockGlobalCriticalSection();

    // Moving to another target holds the lock around the whole change.
    KTarget next;
    reference.SetReference(&target);
    reference.SetReference(&next);
    EXPECT_EQ(3, target.m_nReleased);
    EXPECT_EQ(1, target.m_nLockDepthInHook);
    EXPECT_EQ(0, KSystem::g_csmutexGlobal->GetLockCount());

    // Copies and assignments refer to the same target.
    KSyncReference copy(reference);
    KSyncReference assigned;
    assigned = copy;
    EXPECT_EQ(&next, copy.GetReference());
    EXPECT_EQ(&next, assigned.GetReference());
    assigned = assigned;
    EXPECT_EQ(&next, assigned.GetReference());
}

TEST(References, SynchronisedReferencesFromSeveralThreads)
{
    KTarget target;
    KSyncReference anchor(&target);
    const int nThreads = 4;
    const int nRounds = 2000;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&target, &nFailures] {
            try {
                KSyncReference mine;
                for (int i = 0; i < nRounds; ++i) {
                    mine.SetReference(&target);
                    KSyncReference copy(mine);
                    if (copy.GetReference() != &target)
                        ++nFailures;
                    mine.ReleaseReference();
                }
            } catch (...) {
                ++nFailures;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, nFailures.load());
    // The anchor kept the hook from running; it is the only one left.
    EXPECT_EQ(0, target.m_nReleased);
    EXPECT_EQ(static_cast<KReference *>(&anchor), target.Head());
    anchor.ReleaseReference();
    EXPECT_EQ(1, target.m_nReleased);
}

} // namespace ReferenceTest
