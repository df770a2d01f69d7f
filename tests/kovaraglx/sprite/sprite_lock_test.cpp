// The sprite lock: giving the lock up to a waiting thread and taking it
// back, and detaching (or destroying) a sprite while another thread holds
// the parent's lock.
#include "common/kovara/ksys_millisecond_clock.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "sprite_test_support.h"
#include "win32/kovara/ksys_synchronism.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace KovaraGL;
using kglx_test::CountedSprite;

namespace {

// A tree lock of the test's own, so that nothing else in the process waits
// on it.
struct OwnLock
{
    KSystem::KSharableMutex mutex;
    OwnLock() { EXPECT_EQ(mutex.Create(), 0); }
};

void WaitFor(const std::atomic<bool> &flag)
{
    while (!flag.load())
        std::this_thread::yield();
}

} // namespace

TEST(SpriteLock, ReleaseAllLocksLetsAWaitingThreadInAndRelockTakesItBack)
{
    OwnLock lock;
    KGLSprite sprite;
    sprite.SetLock(&lock.mutex);
    EXPECT_EQ(sprite.GetLockCount(), 0);
    ASSERT_EQ(sprite.Lock(-1), 0);
    ASSERT_EQ(sprite.LockAt(__FILE__, __LINE__, 0), 0);
    ASSERT_EQ(sprite.Lock(100), 0);
    EXPECT_EQ(sprite.GetLockCount(), 3);

    std::atomic<bool> bStarted(false), bInside(false), bLeave(false);
    std::thread other([&] {
        bStarted = true;
        if (sprite.Lock(-1) == 0)
        {
            bInside = true;
            WaitFor(bLeave);
            sprite.Unlock();
        }
    });
    WaitFor(bStarted);
    // The other thread cannot be in yet.
    EXPECT_EQ(sprite.GetLockCount(), 3);
    EXPECT_FALSE(bInside.load());
    EXPECT_EQ(sprite.ReleaseAllLocks(), 3);
    EXPECT_EQ(sprite.GetLockCount(), 0);
    WaitFor(bInside);
    bLeave = true;
    EXPECT_EQ(sprite.Relock(3), 0);
    EXPECT_EQ(sprite.GetLockCount(), 3);
    other.join();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sprite.Unlock(), 0);
    EXPECT_EQ(sprite.GetLockCount(), 0);
    EXPECT_EQ(sprite.ReleaseAllLocks(), 0);
}

TEST(SpriteLock, DetachAndDestroyTimeOutWhileAnotherThreadHoldsTheParentsLock)
{
    OwnLock lock;
    KGLSprite parent;
    parent.SetLock(&lock.mutex);
    int nDeaths = 0;
    CountedSprite *pWaiting = new CountedSprite(&nDeaths, 1);
    CountedSprite *pDying = new CountedSprite(&nDeaths, 2);
    pWaiting->SetLock(&lock.mutex);
    pDying->SetLock(&lock.mutex);
    parent.AttachChild(pWaiting);
    parent.AttachChild(pDying);
    pDying->SetID(L"dying");

    std::atomic<bool> bHeld(false), bRelease(false);
    std::thread holder([&] {
        if (parent.Lock(-1) == 0)
        {
            bHeld = true;
            WaitFor(bRelease);
            parent.Unlock();
        }
    });
    WaitFor(bHeld);
    uint64_t nStart = KSystem::GetMilliseconds();
    EXPECT_EQ(pWaiting->DetachSyncTimeout(100), KGLSprite::lockTimeout);
    uint64_t nWaited = KSystem::GetMilliseconds() - nStart;
    EXPECT_GE(nWaited, 90u);
    EXPECT_EQ(pWaiting->GetParent(), &parent);

    // The destructor gives up after its 100 ms and completes; the parent's
    // entry dies with the sprite.
    nStart = KSystem::GetMilliseconds();
    delete pDying;
    nWaited = KSystem::GetMilliseconds() - nStart;
    EXPECT_GE(nWaited, 90u);
    EXPECT_EQ(nDeaths, 1);
    bRelease = true;
    holder.join();

    ASSERT_EQ(parent.GetChildCount(), 2u);
    EXPECT_EQ(parent.GetChildAt(1), nullptr);
    // The next walk skips the dead entry and drops it.
    EXPECT_EQ(parent.FindSpriteByID(L"dying"), nullptr);
    EXPECT_EQ(parent.GetChildCount(), 1u);
    EXPECT_EQ(pWaiting->DetachSyncTimeout(100), 0);
    EXPECT_EQ(pWaiting->GetParent(), nullptr);
    EXPECT_EQ(parent.GetChildCount(), 0u);
    EXPECT_EQ(pWaiting->DetachSyncTimeout(100), 0);
    delete pWaiting;
}
