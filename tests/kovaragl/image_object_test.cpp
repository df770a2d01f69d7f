// Image objects and multi-frame images: locks, handles swapped while locked,
// copied or in a call, owned objects given back to their handle, flag maps,
// reference images, frames and timing, cube maps, merged sheets and format
// changes.
#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_multi_image.h"
#include "image_test_support.h"
#include "tests/support/counting_allocator.h"

#include <gtest/gtest.h>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using namespace KovaraGL;
using kgl_test::Info;
using kgl_test::PixelAt;
using kgl_test::RecordingCopy;
using kgl_test::SetPixel;

TEST(ImageObject, LockClipsAndUnlockInvalidatesTheRectangleAsPassed)
{
    KGLImage image;
    KGLImageInfo info = Info(formatARGB, 32, 100, 50);
    ASSERT_EQ(image.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
    RecordingCopy *copy = new RecordingCopy(kglifWin32DIBitmap);
    ASSERT_TRUE(image.AttachBufferInterface(copy, true));
    KGLImageRect r(90, 40, 20, 20);
    KGLImageInfo locked;
    uint8_t *p = image.LockBuffer(&locked, lockWrite, &r);
    ASSERT_NE(p, nullptr);
    KGLImageBuffer *buffer = image.GetImageBuffer();
    EXPECT_EQ(p, buffer->ptrBuffer + 40 * buffer->pitchLine + 90 * 4);
    EXPECT_EQ(locked.width, 10);
    EXPECT_EQ(locked.height, 10);
    EXPECT_EQ(locked.pitchLine, buffer->pitchLine);
    EXPECT_EQ(image.UnlockBuffer(lockWrite), 0);
    std::vector<std::string> expect = {"rect:90,40,20,20", "update"};
    EXPECT_EQ(copy->m_log, expect);
    EXPECT_EQ(image.UnlockBuffer(lockWrite), 1);
    KGLImageRect outside(200, 0, 5, 5);
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, &outside), nullptr);
}

TEST(ImageObject, DeviceOnlyBufferReadsOnlyAfterAWrite)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatARGB, 32, 8, 8);
    ASSERT_EQ(image.CreateBuffer(&info, bufferOnDeviceOnly, 1, 0), 0);
    EXPECT_NE(image.GetBufferFlags() & bufferOnDeviceOnly, 0u);
    KGLImageInfo locked;
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, nullptr), nullptr);
    uint8_t *p = image.LockBuffer(&locked, lockWrite, nullptr);
    ASSERT_NE(p, nullptr);
    image.UnlockBuffer(lockWrite);
    uint8_t *again = image.LockBuffer(&locked, lockWrite, nullptr);
    EXPECT_EQ(again, p); // one shadow, not two
    image.UnlockBuffer(lockWrite);
    EXPECT_EQ(image.LockBuffer(&locked, lockRead, nullptr), p);
    image.UnlockBuffer(lockRead);
}

TEST(ImageObject, NestedLocksAroundCreateBufferKeepTheirPixels)
{
    kgl_test::BlockCounter counter;
    {
        KGLSmartImage image;
        KGLImageInfo info = Info(formatARGB, 32, 16, 16);
        image.CreateBuffer(&info, 0, 1, 0);
        KGLImageInfo locked;
        uint32_t *outer = reinterpret_cast<uint32_t *>(image.LockBuffer(&locked, lockReadWrite, nullptr));
        ASSERT_NE(outer, nullptr);
        outer[0] = 0xCAFEBABE;
        image.CreateBuffer(&info, 0, 1, 0); // the first block is now held by the lock alone
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + 2);
        ASSERT_NE(image.LockBuffer(&locked, lockReadWrite, nullptr), nullptr);
        EXPECT_EQ(image.GetLockedBlockCount(), 2u);
        image.UnlockBuffer(lockReadWrite);
        // The outer lock is still open: its pixels are still there.
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + 2);
        EXPECT_EQ(outer[0], 0xCAFEBABEu);
        image.UnlockBuffer(lockReadWrite);
        EXPECT_EQ(g_countUsedImageBuffer, counter.blocks + 1);
        EXPECT_EQ(image.GetLockedBlockCount(), 0u);
    }
    EXPECT_TRUE(counter.Balanced());
}

namespace {

// An inner object that counts the locks held on it and its unlocks, and
// tells when it is deleted.
class HeldCountImage : public KGLSmartImage
{
public:
    explicit HeldCountImage(bool *pbDeleted = nullptr) : m_pbDeleted(pbDeleted)
    {
        KGLImageInfo info = Info(formatARGB, 32, 4, 4);
        CreateBuffer(&info, 0, 1, 0);
    }
    ~HeldCountImage() override
    {
        if (m_pbDeleted != nullptr)
            *m_pbDeleted = true;
    }
    uint8_t *LockBuffer(KGLImageInfo *pInfo, int flags, const KGLImageRect *pRect) override
    {
        uint8_t *p = KGLSmartImage::LockBuffer(pInfo, flags, pRect);
        m_nHeld += p != nullptr ? 1 : 0;
        return p;
    }
    int UnlockBuffer(int flags) override
    {
        const int r = KGLSmartImage::UnlockBuffer(flags);
        ++m_nUnlocks;
        m_nHeld -= r == 0 ? 1 : 0;
        return r;
    }
    std::atomic<int> m_nHeld{0}, m_nUnlocks{0};
    bool *m_pbDeleted;
};

// A handle made to own the object it is given.
class OwningHandle : public KGLImage
{
public:
    void Own(KGLImageObject *pObject)
    {
        SetImageObject(pObject);
        m_flagOwnsObject = true;
    }
};

} // namespace

// A handle swapped to another object while locks of it are open (a
// progress callback during a bake) sends their unlocks to the object that
// was locked, in any order of locks around the swap, and keeps an owned
// object until its last lock closes.
TEST(ImageObject, HandleUnlocksGoToTheObjectLockedEvenAfterASwap)
{
    struct Case
    {
        const char *pszName;
        bool bOwned;
        int nLocksBefore; // on the first object, before the swap
        int nLocksAfter;  // on the second, after it
    };
    const Case cases[] = {
        {"one lock, borrowed", false, 1, 0},
        {"one lock, owned", true, 1, 0},
        {"nested, owned", true, 2, 0},
        {"locks on both sides of the swap", true, 1, 2},
        {"no lock open: the owned object goes at once", true, 0, 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        bool bFirstDeleted = false;
        HeldCountImage *pFirst = new HeldCountImage(&bFirstDeleted);
        HeldCountImage second;
        OwningHandle handle;
        if (c.bOwned)
            handle.Own(pFirst);
        else
            handle.SetImageObject(pFirst);
        KGLImageInfo locked;
        for (int i = 0; i < c.nLocksBefore; ++i)
            ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
        handle.SetImageObject(&second);
        EXPECT_EQ(c.bOwned && c.nLocksBefore == 0, bFirstDeleted);
        for (int i = 0; i < c.nLocksAfter; ++i)
            ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
        for (int i = 0; i < c.nLocksAfter; ++i)
        {
            EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
            EXPECT_EQ(c.bOwned && c.nLocksBefore == 0, bFirstDeleted);
        }
        EXPECT_EQ(0, second.m_nHeld.load());
        EXPECT_EQ(c.nLocksAfter, second.m_nUnlocks.load());
        for (int i = 0; i < c.nLocksBefore; ++i)
        {
            if (!bFirstDeleted)
            {
                EXPECT_EQ(c.nLocksBefore - i, pFirst->m_nHeld.load());
            }
            EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
        }
        // The owned object went with its last lock; the other was never
        // unlocked for it.
        EXPECT_EQ(c.bOwned, bFirstDeleted);
        EXPECT_EQ(c.nLocksAfter, second.m_nUnlocks.load());
        if (!c.bOwned)
        {
            EXPECT_EQ(0, pFirst->m_nHeld.load());
            delete pFirst;
        }
        // With no lock open an unlock goes where it always went.
        EXPECT_EQ(1, handle.UnlockBuffer(lockRead));
        EXPECT_EQ(c.nLocksAfter + 1, second.m_nUnlocks.load());
    }
}

// A lock opened on one thread and closed on another (a bake's worker locks,
// its caller unlocks) reaches the object locked while the other thread
// locks and unlocks the new one meanwhile.
TEST(ImageObject, HandleLockClosedOnAnotherThreadAcrossASwap)
{
    HeldCountImage first, second;
    KGLImage handle;
    handle.SetImageObject(&first);
    std::thread worker([&] {
        KGLImageInfo locked;
        EXPECT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
    });
    worker.join();
    handle.SetImageObject(&second);
    KGLImageInfo locked;
    ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
    EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
    EXPECT_EQ(1, first.m_nHeld.load());
    EXPECT_EQ(0, second.m_nHeld.load());
    EXPECT_EQ(0, handle.UnlockBuffer(lockRead)); // the worker's lock
    EXPECT_EQ(0, first.m_nHeld.load());
    EXPECT_EQ(1, first.m_nUnlocks.load());
    EXPECT_EQ(1, second.m_nUnlocks.load());
}

namespace {

// What a slow-copied object tells the test: its reference making has begun
// and not ended, the test's swap has returned, the object was deleted, and
// whether that happened while a reference was being made of it.
struct CopyWatch
{
    std::atomic<bool> bEntered{false}, bInReference{false}, bSwapped{false}, bDeleted{false}, bDeletedInReference{false};
};

// An inner object whose NewReference waits (for a bounded time) until the
// test has swapped the handle copied, then makes a plain reference.
class SlowReferenceImage : public KGLSmartImage
{
public:
    explicit SlowReferenceImage(CopyWatch *pWatch) : m_pWatch(pWatch)
    {
        KGLImageInfo info = Info(formatARGB, 32, 4, 4);
        CreateBuffer(&info, 0, 1, 0);
    }
    ~SlowReferenceImage() override
    {
        m_pWatch->bDeleted = true;
        if (m_pWatch->bInReference)
            m_pWatch->bDeletedInReference = true;
    }
    KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) override
    {
        CopyWatch *pWatch = m_pWatch;
        pWatch->bInReference = true;
        pWatch->bEntered = true;
        for (int i = 0; i < 2000 && !pWatch->bSwapped; ++i)
            ::Sleep(1);
        // Deleted meanwhile: the object is not touched again.
        KGLImageObject *pReference = pWatch->bDeleted ? nullptr : KGLSmartImage::NewReference(pRect, frame, side);
        pWatch->bInReference = false;
        return pReference;
    }

private:
    CopyWatch *m_pWatch;
};

} // namespace

// A handle copied on one thread while another swaps it (to another object
// or to none): the owned object it had keeps until the copy has made its
// reference, and goes then; the swap does not wait for the copy.  Then a
// bounded run of such races on plain images leaves no block behind.
TEST(ImageObject, CopyingAHandleWhileAnotherThreadSwapsIt)
{
    for (bool bToNone : {false, true})
    {
        SCOPED_TRACE(bToNone ? "swapped to none" : "swapped to another object");
        kgl_test::BlockCounter counter;
        {
            CopyWatch watch;
            HeldCountImage other;
            OwningHandle handle;
            handle.Own(new SlowReferenceImage(&watch));
            KGLImage *pCopy = nullptr;
            std::thread copier([&] { pCopy = new KGLImage(handle); });
            for (int i = 0; i < 10000 && !watch.bEntered; ++i)
                ::Sleep(1);
            ASSERT_TRUE(watch.bEntered.load());
            handle.SetImageObject(bToNone ? nullptr : &other);
            EXPECT_TRUE(watch.bInReference.load()) << "the swap waited for the copy";
            EXPECT_FALSE(watch.bDeleted.load()) << "deleted under the copy";
            watch.bSwapped = true;
            copier.join();
            EXPECT_FALSE(watch.bDeletedInReference.load());
            EXPECT_TRUE(watch.bDeleted.load()) << "the object swapped out is kept for ever";
            ASSERT_NE(nullptr, pCopy);
            KGLImageInfo info;
            EXPECT_EQ(0, pCopy->GetImageInfo(&info));
            EXPECT_EQ(4, info.width);
            delete pCopy;
            EXPECT_EQ(bToNone ? nullptr : &other, handle.GetImageObject());
        }
        EXPECT_TRUE(counter.Balanced());
    }

    kgl_test::BlockCounter counter;
    for (int round = 0; round < 200; ++round)
    {
        OwningHandle handle;
        KGLSmartImage *pImage = new KGLSmartImage;
        KGLImageInfo info = Info(formatARGB, 32, 4, 4);
        pImage->CreateBuffer(&info, 0, 1, 0);
        handle.Own(pImage);
        std::atomic<bool> bGo{false};
        KGLImage *pCopy = nullptr;
        std::thread copier([&] {
            while (!bGo)
            {
            }
            pCopy = new KGLImage(handle);
        });
        bGo = true;
        handle.SetImageObject(nullptr);
        copier.join();
        ASSERT_NE(nullptr, pCopy);
        // Made before the swap or after it: a reference of the image, or
        // none.
        if (pCopy->GetImageObject() != nullptr)
        {
            EXPECT_EQ(0, pCopy->GetImageInfo(&info)) << round;
            EXPECT_EQ(4, info.width) << round;
        }
        delete pCopy;
    }
    EXPECT_TRUE(counter.Balanced());
}

namespace {

// What a call into an inner object saw: its depth of calls under way and
// whether the object was deleted, and so while a call was under way.
struct CallWatch
{
    std::atomic<int> nInCall{0};
    std::atomic<bool> bDeleted{false}, bDeletedInCall{false};
};

// An inner object whose calls run a step (the test's) in their middle, and
// then touch the object again.
class SteppingImage : public KGLSmartImage
{
public:
    SteppingImage(CallWatch *pWatch, std::function<void()> step) : m_pWatch(pWatch), m_step(std::move(step))
    {
        KGLImageInfo info = Info(formatARGB, 32, 4, 4);
        KGLSmartImage::CreateBuffer(&info, 0, 1, 0);
    }
    ~SteppingImage() override
    {
        m_pWatch->bDeleted = true;
        if (m_pWatch->nInCall != 0)
            m_pWatch->bDeletedInCall = true;
    }
    uint32_t GetFrameCount() override { return Step(), KGLSmartImage::GetFrameCount(); }
    int GetImageInfo(KGLImageInfo *pInfo) override { return Step(), KGLSmartImage::GetImageInfo(pInfo); }
    void SetImageOrigin(int32_t x, int32_t y) override { Step(), KGLSmartImage::SetImageOrigin(x, y); }
    void FlushImageObject() override { Step(), KGLSmartImage::FlushImageObject(); }
    int CreateBuffer(const KGLImageInfo *pInfo, uint64_t flags, uint32_t countFrame, int64_t msecTotal) override
    {
        return Step(), KGLSmartImage::CreateBuffer(pInfo, flags, countFrame, msecTotal);
    }
    void ReleaseBuffer() override { Step(), KGLSmartImage::ReleaseBuffer(); }
    int GetReferenceRect(KGLImageRect *pRect, int32_t frame) override
    {
        return Step(), KGLSmartImage::GetReferenceRect(pRect, frame);
    }
    int FlushBuffer(int flags) override { return Step(), KGLSmartImage::FlushBuffer(flags); }
    int UnlockBuffer(int flags) override { return Step(), KGLSmartImage::UnlockBuffer(flags); }
    KGLImageObject *NewReference(const KGLImageRect *pRect, int32_t frame, int32_t side) override
    {
        return Step(), KGLSmartImage::NewReference(pRect, frame, side);
    }
    // Set once the test has made its calls that should not step.
    bool m_bStepping = false;

private:
    void Step()
    {
        if (!m_bStepping)
            return;
        ++m_pWatch->nInCall;
        m_step();
        --m_pWatch->nInCall;
    }
    CallWatch *m_pWatch;
    std::function<void()> m_step;
};

} // namespace

// A call through a handle whose owned inner object is swapped out while the
// call runs (here by the call itself, as a callback would) keeps the object
// until the call returns, for every kind of forwarding; the object goes
// then, and the handle shows the new one.
TEST(ImageObject, CallsThroughAHandleKeepTheirObjectAcrossASwap)
{
    struct Case
    {
        const char *pszName;
        bool bLockFirst;
        std::function<void(KGLImage &)> call;
    };
    const Case cases[] = {
        {"GetFrameCount", false, [](KGLImage &h) { (void)h.GetFrameCount(); }},
        {"GetImageInfo", false,
         [](KGLImage &h) {
             KGLImageInfo info;
             EXPECT_EQ(0, h.GetImageInfo(&info));
         }},
        {"SetImageOrigin", false, [](KGLImage &h) { h.SetImageOrigin(1, 2); }},
        {"FlushImageObject", false, [](KGLImage &h) { h.FlushImageObject(); }},
        {"CreateBuffer", false,
         [](KGLImage &h) {
             KGLImageInfo info = Info(formatARGB, 32, 8, 8);
             EXPECT_EQ(0, h.CreateBuffer(&info, 0, 1, 0));
         }},
        {"ReleaseBuffer", false, [](KGLImage &h) { h.ReleaseBuffer(); }},
        {"GetReferenceRect", false,
         [](KGLImage &h) {
             KGLImageRect r;
             (void)h.GetReferenceRect(&r, 0);
         }},
        {"FlushBuffer without a lock", false, [](KGLImage &h) { (void)h.FlushBuffer(lockRead); }},
        {"UnlockBuffer without a lock", false, [](KGLImage &h) { (void)h.UnlockBuffer(lockRead); }},
        {"UnlockBuffer of a lock", true, [](KGLImage &h) { EXPECT_EQ(0, h.UnlockBuffer(lockRead)); }},
        {"a copy of the handle", false,
         [](KGLImage &h) {
             KGLImage copy(h);
             EXPECT_NE(nullptr, copy.GetImageObject());
         }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        kgl_test::BlockCounter counter;
        {
            CallWatch watch;
            HeldCountImage other;
            OwningHandle handle;
            SteppingImage *pImage = new SteppingImage(&watch, [&] { handle.SetImageObject(&other); });
            handle.Own(pImage);
            if (c.bLockFirst)
            {
                KGLImageInfo locked;
                ASSERT_NE(nullptr, handle.LockBuffer(&locked, lockRead, nullptr));
            }
            pImage->m_bStepping = true;
            c.call(handle);
            EXPECT_FALSE(watch.bDeletedInCall.load()) << "deleted under the call";
            EXPECT_TRUE(watch.bDeleted.load()) << "the object swapped out is kept for ever";
            EXPECT_EQ(&other, handle.GetImageObject());
        }
        EXPECT_TRUE(counter.Balanced());
    }
}

// The same swap made on another thread while a call waits inside the inner
// object: the swap does not wait for the call, and the object goes when
// the call returns.
TEST(ImageObject, CallsThroughAHandleKeepTheirObjectWhileAnotherThreadSwapsIt)
{
    kgl_test::BlockCounter counter;
    {
        CallWatch watch;
        HeldCountImage other;
        OwningHandle handle;
        std::atomic<bool> bEntered{false}, bSwapped{false};
        SteppingImage *pImage = new SteppingImage(&watch, [&] {
            bEntered = true;
            const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
            while (!bSwapped && ::GetTickCount64() < nDeadline)
                ::Sleep(1);
        });
        handle.Own(pImage);
        pImage->m_bStepping = true;
        std::thread caller([&] {
            KGLImageInfo info;
            EXPECT_EQ(0, handle.GetImageInfo(&info));
            EXPECT_EQ(4, info.width);
        });
        const ULONGLONG nDeadline = ::GetTickCount64() + 60000;
        while (!bEntered && ::GetTickCount64() < nDeadline)
            ::Sleep(1);
        ASSERT_TRUE(bEntered.load());
        handle.SetImageObject(&other);
        EXPECT_FALSE(watch.bDeleted.load()) << "deleted under the call";
        bSwapped = true;
        caller.join();
        EXPECT_FALSE(watch.bDeletedInCall.load());
        EXPECT_TRUE(watch.bDeleted.load()) << "the object swapped out is kept for ever";
    }
    EXPECT_TRUE(counter.Balanced());
}

// A handle given the object it owns already keeps it as it is: still shown,
// still owned, so it goes with the next swap or with the handle (it was left
// owned by nobody), with or without a lock open on it.
TEST(ImageObject, AHandleGivenItsOwnObjectKeepsOwningIt)
{
    struct Case
    {
        const char *pszName;
        bool bLockOpen;
        bool bSwapAfter; // else the handle goes
    };
    const Case cases[] = {
        {"then the handle goes", false, false},
        {"then swapped for another", false, true},
        {"with a lock open, then swapped for another", true, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        bool bDeleted = false;
        HeldCountImage *pOwned = new HeldCountImage(&bDeleted);
        HeldCountImage other;
        {
            OwningHandle handle;
            handle.Own(pOwned);
            KGLImageInfo locked;
            if (c.bLockOpen)
            {
                ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
            }
            handle.SetImageObject(pOwned);
            EXPECT_EQ(pOwned, handle.GetImageObject());
            EXPECT_FALSE(bDeleted);
            KGLImageInfo info;
            EXPECT_EQ(0, handle.GetImageInfo(&info));
            EXPECT_EQ(4, info.width);
            if (c.bSwapAfter)
            {
                handle.SetImageObject(&other);
                EXPECT_EQ(!c.bLockOpen, bDeleted);
            }
            if (c.bLockOpen)
            {
                EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
            }
        }
        EXPECT_TRUE(bDeleted) << "the owned object was left owned by nobody";
        EXPECT_EQ(0, other.m_nHeld.load());
    }
}

namespace {

// Counts its deletions.
class DeleteCountImage : public HeldCountImage
{
public:
    explicit DeleteCountImage(int *pnDeleted) : m_pnDeleted(pnDeleted) {}
    ~DeleteCountImage() override { ++*m_pnDeleted; }

private:
    int *m_pnDeleted;
};

} // namespace

// An owned object swapped out while locked, and so still kept, is the
// handle's when it is given back: shown again and owned, it goes once, with
// the handle, with a later swap once its lock is closed, or with its last
// lock after it was swapped out again (it was left owned by nobody).
TEST(ImageObject, AnOwnedObjectSwappedOutAndGivenBackIsTheHandlesAgain)
{
    enum After
    {
        handleGoes,
        unlockThenSwap,
        swapThenUnlock,
    };
    struct Case
    {
        const char *pszName;
        After after;
    };
    const Case cases[] = {
        {"then the handle goes", handleGoes},
        {"then unlocked and swapped for another", unlockThenSwap},
        {"then swapped out again and unlocked", swapThenUnlock},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        int nDeleted = 0;
        HeldCountImage other;
        DeleteCountImage *pOwned = new DeleteCountImage(&nDeleted);
        {
            OwningHandle handle;
            handle.Own(pOwned);
            KGLImageInfo locked;
            ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
            handle.SetImageObject(&other);
            handle.SetImageObject(pOwned);
            EXPECT_EQ(pOwned, handle.GetImageObject());
            KGLImageInfo info;
            EXPECT_EQ(0, handle.GetImageInfo(&info));
            EXPECT_EQ(4, info.width);
            if (c.after == unlockThenSwap)
            {
                EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
                EXPECT_EQ(0, nDeleted) << "deleted with its last lock while shown";
                handle.SetImageObject(&other);
                EXPECT_EQ(1, nDeleted) << "the object given back was not the handle's";
            }
            else if (c.after == swapThenUnlock)
            {
                handle.SetImageObject(&other);
                EXPECT_EQ(0, nDeleted) << "deleted while locked";
                EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
                EXPECT_EQ(1, nDeleted) << "the object given back was not the handle's";
            }
            else
            {
                EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
                EXPECT_EQ(0, nDeleted) << "deleted with its last lock while shown";
            }
        }
        EXPECT_EQ(1, nDeleted) << "the object given back was left owned by nobody";
        EXPECT_EQ(0, other.m_nHeld.load());
    }
}

// The same inside a call through the handle (a callback swaps the object
// out and gives it back): the call's use comes back with the object, so
// once the call has returned the object is in use no more and goes at the
// next swap.
TEST(ImageObject, AnOwnedObjectGivenBackInsideACallGoesAtTheNextSwap)
{
    kgl_test::BlockCounter counter;
    {
        CallWatch watch;
        HeldCountImage other;
        OwningHandle handle;
        SteppingImage *pImage = nullptr;
        pImage = new SteppingImage(&watch, [&] {
            handle.SetImageObject(&other);
            handle.SetImageObject(pImage);
        });
        handle.Own(pImage);
        pImage->m_bStepping = true;
        KGLImageInfo info;
        EXPECT_EQ(0, handle.GetImageInfo(&info));
        EXPECT_FALSE(watch.bDeleted.load()) << "deleted while shown";
        EXPECT_EQ(pImage, handle.GetImageObject());
        pImage->m_bStepping = false;
        handle.SetImageObject(&other);
        EXPECT_TRUE(watch.bDeleted.load()) << "the call's use was never ended";
        EXPECT_FALSE(watch.bDeletedInCall.load());
    }
    EXPECT_TRUE(counter.Balanced());
}

// Swapping out an owned object still locked while memory is short: the
// object a handle came to own by itself (an empty handle's CreateBuffer, a
// copied handle) has its place on the retired list kept, so the swap goes
// through and the object goes with its last lock; one owned without that
// room (a subclass that set the flag) keeps the handle on it instead of
// leaking it.  Every raw block is back at the end.
class ImageHandleMemoryTest : public CountingAllocatorTest
{};

TEST_F(ImageHandleMemoryTest, SwappingOutALockedOwnedObjectWhileMemoryIsShortLeaksNothing)
{
    struct Case
    {
        const char *pszName;
        int nOwner; // 0 CreateBuffer, 1 copy of a handle, 2 subclass flag
    };
    const Case cases[] = {
        {"made by CreateBuffer", 0},
        {"a copied handle's reference", 1},
        {"owned through the flag, swap refused", 2},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        const int nLiveBefore = s_nLive;
        bool bDeleted = false;
        {
            HeldCountImage source;
            HeldCountImage other;
            KGLImage shown;
            shown.SetImageObject(&source);
            std::unique_ptr<OwningHandle> pOwning;
            std::unique_ptr<KGLImage> pHandle;
            if (c.nOwner == 0)
            {
                pHandle.reset(new KGLImage);
                KGLImageInfo info = Info(formatARGB, 32, 4, 4);
                ASSERT_EQ(0, pHandle->CreateBuffer(&info, 0, 1, 0));
            }
            else if (c.nOwner == 1)
                pHandle.reset(new KGLImage(shown));
            else
            {
                pOwning.reset(new OwningHandle);
                pOwning->Own(new HeldCountImage(&bDeleted));
            }
            KGLImage &handle = pOwning != nullptr ? *pOwning : *pHandle;
            KGLImageObject *pOwned = handle.GetImageObject();
            ASSERT_NE(nullptr, pOwned);
            KGLImageInfo locked;
            ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
            s_bFail = true;
            handle.SetImageObject(&other);
            s_bFail = false;
            if (c.nOwner == 2)
            {
                EXPECT_EQ(pOwned, handle.GetImageObject()) << "the swap went through without room to keep the object";
                EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
                EXPECT_FALSE(bDeleted);
                // With memory back the swap goes through and the object goes.
                handle.SetImageObject(&other);
                EXPECT_TRUE(bDeleted);
            }
            else
            {
                EXPECT_EQ(&other, handle.GetImageObject()) << "the swap was refused";
                EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
            }
            EXPECT_EQ(0, other.m_nHeld.load());
            pHandle.reset();
            pOwning.reset();
            shown.SetImageObject(nullptr);
        }
        EXPECT_EQ(nLiveBefore, s_nLive) << "raw blocks left";
    }
}

// An object a handle made (CreateBuffer), swapped out while locked and
// given back while memory is short, needs no memory: it is shown owned
// again, swapped out again into the place its entry had, and goes with its
// last lock.  Every raw block is back at the end.
TEST_F(ImageHandleMemoryTest, AnOwnedObjectGivenBackWhileMemoryIsShortLeaksNothing)
{
    const int nLiveBefore = s_nLive;
    {
        HeldCountImage other;
        KGLImage handle;
        KGLImageInfo info = Info(formatARGB, 32, 4, 4);
        ASSERT_EQ(0, handle.CreateBuffer(&info, 0, 1, 0));
        KGLImageObject *pOwned = handle.GetImageObject();
        ASSERT_NE(nullptr, pOwned);
        KGLImageInfo locked;
        ASSERT_NE(handle.LockBuffer(&locked, lockRead, nullptr), nullptr);
        const int nLiveLocked = s_nLive;
        handle.SetImageObject(&other);
        s_bFail = true;
        handle.SetImageObject(pOwned);
        EXPECT_EQ(pOwned, handle.GetImageObject());
        handle.SetImageObject(&other);
        s_bFail = false;
        EXPECT_EQ(&other, handle.GetImageObject()) << "the swap was refused";
        EXPECT_EQ(nLiveLocked, s_nLive);
        EXPECT_EQ(0, handle.UnlockBuffer(lockRead));
        EXPECT_LT(s_nLive, nLiveLocked) << "the object given back stayed after its last lock";
        EXPECT_EQ(0, other.m_nHeld.load());
    }
    EXPECT_EQ(nLiveBefore, s_nLive) << "raw blocks left";
}

TEST(ImageObject, FlagMapsAreExactInverses)
{
    const uint64_t mapped[] = {bufferNoReadable,     bufferNoWritable,       bufferForMipmapTexture,
                               bufferCubeMapTexture, bufferTexture3D,        bufferTextureArray,
                               bufferMultisample,    bufferDeviceRenderBuffer, bufferSampleNoSmooth,
                               bufferSampleTiling};
    uint64_t all = 0;
    for (uint64_t f : mapped)
    {
        EXPECT_EQ(kglUnmapBufferFlags(kglMapBufferFlags(f)), f);
        all |= f;
    }
    EXPECT_EQ(kglUnmapBufferFlags(kglMapBufferFlags(all)), all);
    const uint64_t compressed = bufferCompressedTexture | 0x23000000;
    EXPECT_EQ(kglMapBufferFlags(compressed), kglbfCompressed | 0x23000000u);
    EXPECT_EQ(kglUnmapBufferFlags(kglMapBufferFlags(compressed | all)), compressed | all);
    const uint32_t internal = 0x10 | 0x20 | 0x100 | 0x200 | 0x400 | 0x800 | 0x8000 | 0x20000 | 0x40000 | 0x80000;
    EXPECT_EQ(kglMapBufferFlags(kglUnmapBufferFlags(internal)), internal);
    EXPECT_EQ(kglCreationBufferFlags(bufferForTexture), 0x3u);
    EXPECT_EQ(kglCreationBufferFlags(bufferForTexture | bufferNonPowerOf2), 0x5u);
    EXPECT_EQ(kglCreationBufferFlags(bufferForRenderTarget), 0x5u);
    EXPECT_EQ(kglCreationBufferFlags(bufferOnDeviceOnly), 0x38u);
}

TEST(ImageObject, PaletteAndEmptyHandle)
{
    KGLSmartImage gray;
    KGLImageInfo info = Info(formatGray, 8, 4, 4);
    gray.CreateBuffer(&info, 0, 1, 0);
    uint32_t table[300] = {};
    EXPECT_EQ(gray.GetPaletteTable(table, 300), 256u);
    EXPECT_EQ(table[200], 200u * 0x01010101u);
    EXPECT_EQ(gray.SetPaletteTable(table, 4), 0u);

    KGLImage empty;
    KGLImageInfo out;
    EXPECT_EQ(empty.GetFrameCount(), 0u);
    EXPECT_EQ(empty.GetImageInfo(&out), 1);
    EXPECT_EQ(empty.LockBuffer(&out, lockRead, nullptr), nullptr);
    EXPECT_EQ(empty.UnlockBuffer(lockRead), 1);
    EXPECT_EQ(empty.GetImageObject(), nullptr);
}

TEST(ImageObject, ReferenceImageIsOwnedByTheRoot)
{
    kgl_test::BlockCounter counter;
    KSystem::KSmartReference<KGLImageObject> watch;
    {
        KGLSmartImage image;
        KGLImageInfo info = Info(formatARGB, 32, 16, 16);
        image.CreateBuffer(&info, 0, 1, 0);
        KGLImageRect r(4, 4, 8, 8);
        KGLImageObject *sub = image.NewReference(&r, 0, 0);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(image.GetReferenceImage(nullptr, 0), &image); // a root answers itself
        KGLImageRect where;
        KGLImageObject *rootImage = sub->GetReferenceImage(&where, 0);
        ASSERT_NE(rootImage, nullptr);
        EXPECT_EQ(where.x, 4);
        EXPECT_EQ(where.w, 8);
        EXPECT_EQ(sub->GetReferenceImage(nullptr, 0), rootImage); // the same object each time
        EXPECT_EQ(rootImage->GetImageBuffer(), image.GetImageBuffer());
        watch = rootImage;
        delete sub;
        EXPECT_NE(watch.Get(), nullptr);
    }
    // The root went with its last holder, and the object with it.
    EXPECT_EQ(watch.Get(), nullptr);
    EXPECT_TRUE(counter.Balanced());
}

TEST(ImageObject, NormalizeFormatToDXT1AndCastSizes)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatRGB, 24, 8, 8);
    image.CreateBuffer(&info, 0, 1, 0);
    ASSERT_EQ(image.NormalizeFormat(formatRGB | formatTypeDXT1, 0, 0, 0, 0), 0);
    KGLImageBuffer *b = image.GetImageBuffer();
    EXPECT_EQ(b->depth, 4u);
    EXPECT_EQ(b->pitchPixel, 1);
    EXPECT_EQ(b->pitchLine, 4);
    // Black 24-bit pixels are near black: both endpoints 0, indices 3.
    EXPECT_EQ(b->ptrBuffer[0] | b->ptrBuffer[1] | b->ptrBuffer[2] | b->ptrBuffer[3], 0);
    EXPECT_EQ(b->ptrBuffer[4], 0xFF);

    for (int flags : {(int)normalizeFormatCastSize, normalizeFormatCastSize | normalizeFormatCastSizeBottom})
    {
        SCOPED_TRACE(flags);
        KGLSmartImage tall;
        KGLImageInfo big = Info(formatARGB, 32, 10, 10);
        tall.CreateBuffer(&big, 0, 1, 0);
        SetPixel(tall.GetImageBuffer(), 0, 9, 0x99);
        ASSERT_EQ(tall.NormalizeFormat(0, 0, flags, 6, 4), 0);
        KGLImageRect rect;
        tall.GetReferenceRect(&rect, 0);
        EXPECT_EQ(rect.w, 6);
        EXPECT_EQ(rect.h, 4);
        EXPECT_EQ(rect.y, (flags & normalizeFormatCastSizeBottom) ? 6 : 0);
        if (flags & normalizeFormatCastSizeBottom)
        {
            EXPECT_EQ(PixelAt(tall.GetImageBuffer(), 0, 3), 0x99u);
        }
    }
}

TEST(MultiImage, FrameFromMilliSec)
{
    KGLImage image;
    KGLImageInfo info = Info(formatARGB, 32, 2, 2);
    ASSERT_EQ(image.CreateBuffer(&info, 0, 4, 1000), 0);
    EXPECT_EQ(image.GetFrameCount(), 4u);
    EXPECT_TRUE(image.GetImageObject()->IsKindOf(&KGLMultiImage::m_RuntimeClass));
    const struct
    {
        int64_t msec;
        int32_t withSequence, without;
    } cases[] = {{0, 0, 0},     {499, 1, 1},   {750, 1, 3},    {1000, 1, 3},
                 {100000, 1, 3}, {-5, 0, 0},    {INT64_MIN, 0, 0}, {250, 1, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(image.FrameFromMilliSec(c.msec), c.without) << c.msec;
    const int32_t sequence[] = {0, 1, 2, 1};
    image.SetSequenceTable(sequence, 4);
    EXPECT_EQ(image.GetSequenceLength(), 4u);
    for (const auto &c : cases)
        EXPECT_EQ(image.FrameFromMilliSec(c.msec), c.withSequence) << c.msec;
    image.SetAnimationDuration(0);
    EXPECT_EQ(image.FrameFromMilliSec(500), 0);
}

TEST(MultiImage, SelectFrameRange)
{
    KGLMultiImage image;
    KGLImageInfo info = Info(formatARGB, 32, 2, 2);
    image.CreateBuffer(&info, 0, 3, 0);
    int32_t side = 9;
    EXPECT_EQ(image.GetSelectedFrame(&side), 0);
    EXPECT_EQ(side, 0);
    EXPECT_EQ(image.SelectFrame(2, 0), 0);
    EXPECT_EQ(image.GetImageBuffer(), image.GetFrameBuffer(2));
    EXPECT_EQ(image.SelectFrame(3, 0), 0);
    EXPECT_EQ(image.GetImageBuffer(), nullptr);
    EXPECT_EQ(image.SelectFrame(-1, 0), 0);
    EXPECT_EQ(image.GetImageBuffer(), nullptr);
    image.SelectFrame(1, 0);
    EXPECT_EQ(image.GetFrameBuffer(1)->countRef, 2);
    image.SelectFrame(1, 0);
    EXPECT_EQ(image.GetFrameBuffer(1)->countRef, 2);
}

TEST(MultiImage, CubeMapOfOneFrame)
{
    kgl_test::BlockCounter counter;
    {
        KGLMultiImage image;
        KGLImageInfo info = Info(formatARGB, 32, 16, 16);
        ASSERT_EQ(image.CreateBuffer(&info, bufferCubeMapTexture, 1, 0), 0);
        ASSERT_EQ(image.GetFrameCount(), 6u);
        KGLImageBuffer *root = image.GetFrameBuffer(0)->ptrParent;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->height, 96);
        EXPECT_EQ(root->countFrame, 6u);
        EXPECT_NE(root->flagsBuffer & kglbfCubeMap, 0u);
        for (uint32_t i = 0; i < 6; ++i)
        {
            KGLImageBuffer *face = image.GetFrameBuffer(i);
            EXPECT_EQ(face->ptrParent, root);
            EXPECT_EQ(face->rectInParent.y, (int32_t)(16 * i));
            EXPECT_EQ((face->flagsBuffer & kglbfCubeFaceMask) >> kglbfCubeFaceShift, i);
        }
        // Faces past the cap are refused as a whole.
        KGLImageInfo tall = Info(formatARGB, 32, 4, 4000);
        EXPECT_EQ(image.CreateBuffer(&tall, bufferCubeMapTexture, 1, 0), 1);
        EXPECT_EQ(image.GetFrameCount(), 0u);
    }
    EXPECT_TRUE(counter.Balanced());
}

TEST(MultiImage, MergedSheetsOfTenFrames)
{
    kgl_test::BlockCounter counter;
    {
        KGLMultiImage image;
        KGLImageInfo info = Info(formatRGB, 32, 30, 20);
        ASSERT_EQ(image.CreateBuffer(&info, 0, 10, 1000), 0);
        for (uint32_t i = 0; i < 10; ++i)
        {
            KGLImageBuffer *frame = image.GetFrameBuffer(i);
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 30; ++x)
                    SetPixel(frame, x, y, 0xFF000000u | (i << 16) | (y << 8) | x);
        }
        ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeFormatMergeAnimation, 0, 0), 0);
        KGLImageBuffer *sheet = image.GetFrameBuffer(0)->ptrParent;
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->width, 128);
        EXPECT_EQ(sheet->height, 128);
        EXPECT_EQ(sheet->countRef, 10);
        for (uint32_t i = 0; i < 10; ++i)
        {
            KGLImageBuffer *frame = image.GetFrameBuffer(i);
            ASSERT_EQ(frame->ptrParent, sheet);
            EXPECT_EQ(frame->rectInParent.x, (int32_t)(i % 4) * 32 + 1);
            EXPECT_EQ(frame->rectInParent.y, (int32_t)(i / 4) * 22 + 1);
            EXPECT_EQ(PixelAt(frame, 5, 7), 0xFF000000u | (i << 16) | (7 << 8) | 5);
        }
        // The ring of frame 5 repeats its edges and corners.
        KGLImageBuffer *f5 = image.GetFrameBuffer(5);
        const int x0 = f5->rectInParent.x, y0 = f5->rectInParent.y;
        EXPECT_EQ(PixelAt(sheet, x0 - 1, y0 + 3), PixelAt(f5, 0, 3));
        EXPECT_EQ(PixelAt(sheet, x0 + 30, y0 + 3), PixelAt(f5, 29, 3));
        EXPECT_EQ(PixelAt(sheet, x0 + 4, y0 - 1), PixelAt(f5, 4, 0));
        EXPECT_EQ(PixelAt(sheet, x0 + 4, y0 + 20), PixelAt(f5, 4, 19));
        EXPECT_EQ(PixelAt(sheet, x0 - 1, y0 - 1), PixelAt(f5, 0, 0));
        EXPECT_EQ(PixelAt(sheet, x0 + 30, y0 + 20), PixelAt(f5, 29, 19));

        KGLImageRect rects[10];
        KGLImageObject *anim = image.NewAnimationReference(rects, 10);
        ASSERT_NE(anim, nullptr);
        EXPECT_EQ(anim->GetImageBuffer(), sheet);
        EXPECT_EQ(rects[6].x, 2 * 32 + 1);
        EXPECT_EQ(rects[6].w, 30);
        delete anim;
        EXPECT_EQ(image.NewAnimationReference(rects, 11), nullptr);
    }
    EXPECT_TRUE(counter.Balanced());
}

TEST(MultiImage, AnimationReferenceAcrossSheetsIsNull)
{
    KGLMultiImage image;
    KGLImageInfo info = Info(formatARGB, 32, 50, 50);
    image.CreateBuffer(&info, 0, 2, 0);
    // Two cells of 52 x 52 do not share a 64 x 64 sheet.
    ASSERT_EQ(image.NormalizeFormat(0, 0, normalizeFormatMergeAnimation, 64, 64), 0);
    ASSERT_NE(image.GetFrameBuffer(0)->ptrParent, nullptr);
    EXPECT_NE(image.GetFrameBuffer(0)->ptrParent, image.GetFrameBuffer(1)->ptrParent);
    KGLImageRect rects[2];
    EXPECT_EQ(image.NewAnimationReference(rects, 2), nullptr);
    KGLImageObject *one = image.NewAnimationReference(rects, 1);
    ASSERT_NE(one, nullptr);
    delete one;
}

TEST(MultiImage, NewReferenceAndCopiedHandles)
{
    kgl_test::BlockCounter counter;
    {
        KGLImage image;
        KGLImageInfo info = Info(formatARGB, 32, 8, 8);
        image.CreateBuffer(&info, 0, 3, 300);
        const int32_t sequence[] = {2, 1};
        image.SetSequenceTable(sequence, 2);
        image.SelectFrame(1, 0);
        KGLImage copy(image);
        EXPECT_EQ(copy.GetFrameCount(), 3u);
        EXPECT_EQ(copy.GetTotalTime(), 300);
        EXPECT_EQ(copy.GetSequenceLength(), 2u);
        EXPECT_EQ(copy.GetSelectedFrame(nullptr), 1);
        EXPECT_EQ(copy.GetImageBuffer(), image.GetImageBuffer()); // frames shared
        KGLImageRect r(2, 2, 4, 4);
        KGLImageObject *sub = image.NewReference(&r, 2, 0);
        ASSERT_NE(sub, nullptr);
        KGLImageInfo subInfo;
        sub->GetImageInfo(&subInfo);
        EXPECT_EQ(subInfo.width, 4);
        delete sub;
        EXPECT_EQ(image.NewReference(nullptr, 3, 0), nullptr);
    }
    EXPECT_TRUE(counter.Balanced());
}

TEST(MultiImage, NormalizeToCubeMapStacksTheFrames)
{
    kgl_test::BlockCounter counter;
    {
        KGLMultiImage image;
        KGLImageInfo info = Info(formatARGB, 32, 8, 8);
        image.CreateBuffer(&info, 0, 2, 0);
        SetPixel(image.GetFrameBuffer(1), 3, 3, 0xABCDEF01);
        ASSERT_EQ(image.NormalizeToTexture(bufferCubeMapTexture), 0);
        ASSERT_EQ(image.GetFrameCount(), 6u);
        KGLImageBuffer *root = image.GetFrameBuffer(0)->ptrParent;
        ASSERT_NE(root, nullptr);
        for (uint32_t i = 0; i < 6; ++i)
            EXPECT_EQ(image.GetFrameBuffer(i)->ptrParent, root);
        EXPECT_NE(root->flagsBuffer & kglbfCubeMap, 0u);
        EXPECT_EQ(PixelAt(image.GetFrameBuffer(1), 3, 3), 0xABCDEF01u);
        EXPECT_EQ(image.GetImageBuffer(), image.GetFrameBuffer(0));
        // Already a cube map: nothing is rebuilt.
        ASSERT_EQ(image.NormalizeToTexture(bufferCubeMapTexture), 0);
        EXPECT_EQ(image.GetFrameBuffer(0)->ptrParent, root);
        // Taking the cube flag back deletes the device copies of the faces.
        RecordingCopy *texture = new RecordingCopy(kglifOpenGLTexture);
        kglAttachImageBufferInterface(root, texture);
        EXPECT_EQ(image.DenormalizeForTexture(bufferCubeMapTexture), 0);
        EXPECT_EQ(root->flagsBuffer & kglbfCubeMap, 0u);
        EXPECT_EQ(RecordingCopy::s_live, 0);
    }
    EXPECT_TRUE(counter.Balanced());
}

TEST(ImageObject, NormalizeFormatConvertsOrRenames)
{
    KGLSmartImage image;
    KGLImageInfo info = Info(formatARGB, 32, 2, 1);
    image.CreateBuffer(&info, 0, 1, 0);
    SetPixel(image.GetImageBuffer(), 0, 0, 0xFF112233);
    KGLImageBuffer *before = image.GetImageBuffer();
    // Same depth with 0x10: the format word changes in place.
    ASSERT_EQ(image.NormalizeFormat(formatABGR, 0, normalizeFormatReplaceFormat, 0, 0), 0);
    EXPECT_EQ(image.GetImageBuffer(), before);
    EXPECT_EQ(before->format, (uint32_t)formatABGR);
    // Otherwise a converted copy.
    ASSERT_EQ(image.NormalizeFormat(formatARGB, 0, 0, 0, 0), 0);
    EXPECT_NE(image.GetImageBuffer(), before);
    EXPECT_EQ(PixelAt(image.GetImageBuffer(), 0, 0), 0xFF332211u);
    ASSERT_EQ(image.NormalizeFormat(formatRGB, 16, 0, 0, 0), 0);
    EXPECT_EQ(image.GetImageBuffer()->depth, 16u);
}
