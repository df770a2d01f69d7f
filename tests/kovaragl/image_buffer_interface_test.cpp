// Device-copy chains: find, shadow, the default invalidation, deletion by
// kind, the results of the walks and walks racing deletions.
#include "common/kovaragl/kgl_image_buffer_interface.h"
#include "base/nsl_win32.h"
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace KovaraGL;
using kgl_test::Info;
using kgl_test::RecordingCopy;

namespace {

// A 16 x 16 root buffer and an 8 x 8 view of it at (4, 2). The offsets differ, so a swap of x and
// y would show in the expected rectangles.
struct RootAndView : testing::Test
{
    void SetUp() override
    {
        KGLImageInfo info = Info(formatARGB, 32, 16, 16);
        root = kglCreateImageBuffer(&info, 0, 0);
        KGLImageRect r(4, 2, 8, 8);
        view = kglCreateSubImageBuffer(root, &r, 0);
    }
    // Several tests leave copies attached. Releasing the buffers has to delete those too, which
    // the live count of 0 confirms after each test.
    void TearDown() override
    {
        kglReleaseImageBuffer(view);
        kglReleaseImageBuffer(root);
        EXPECT_EQ(RecordingCopy::s_live, 0);
    }
    KGLImageBuffer *root = nullptr;
    KGLImageBuffer *view = nullptr;
};

// Only InvalidateRect is overridden, as a device copy that has nothing
// special to do for a whole-buffer change.
class PlainCopy : public RecordingCopy
{
public:
    // The kind is fixed, as the test looks just at which call reaches the copy.
    PlainCopy() : RecordingCopy(kglifWin32DIBitmap) {}
};

} // namespace

TEST_F(RootAndView, FindSearchesAncestorsUnlessThisOnly)
{
    RecordingCopy *dib = new RecordingCopy(kglifWin32DIBitmap);
    kglAttachImageBufferInterface(root, dib);
    KGLImageBuffer *owner = nullptr;
    KGLImageRect rect;
    // The copy hangs on the root, so a search limited to the view finds nothing, while the wider
    // search below climbs to the parent.
    EXPECT_EQ(kglFindImageBufferInterface(view, kglifWin32DIBitmap, &owner, &rect, true), nullptr);
    EXPECT_EQ(kglFindImageBufferInterface(view, kglifWin32DIBitmap, &owner, &rect, false), dib);
    // The owner reported is the buffer the search began at, not the root that holds the copy. The
    // rectangle tells where that buffer lies within the root: (4, 2), 8 wide.
    EXPECT_EQ(owner, view);
    EXPECT_EQ(rect.x, 4);
    EXPECT_EQ(rect.y, 2);
    EXPECT_EQ(rect.w, 8);
    EXPECT_EQ(kglFindImageBufferInterface(root, kglifWin32DIBitmap, &owner, &rect, true), dib);
    // Asked on the root itself, the rectangle is the whole buffer, starting at 0 and 16 wide.
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.w, 16);
    EXPECT_EQ(kglFindImageBufferInterface(root, kglifOpenGLTexture, &owner, &rect, false), nullptr);
}

TEST_F(RootAndView, DefaultInvalidateBufferReachesInvalidateRect)
{
    PlainCopy *copy = new PlainCopy();
    kglAttachImageBufferInterface(root, copy);
    kglInvalidateImageBuffer(root, 7);
    ASSERT_EQ(copy->m_log.size(), 1u);
    // A change of the whole buffer arrives as a null rectangle, and just once.
    EXPECT_EQ(copy->m_log[0], "rect:null");
}

TEST_F(RootAndView, WalksMoveRectanglesIntoTheParent)
{
    RecordingCopy *onRoot = new RecordingCopy(kglifOpenGLTexture);
    RecordingCopy *onView = new RecordingCopy(kglifWin32DIBitmap);
    kglAttachImageBufferInterface(root, onRoot);
    kglAttachImageBufferInterface(view, onView);
    // The root sees this rectangle moved by the view's origin: (1 + 4, 1 + 2) gives 5,3 with the
    // size unchanged.
    KGLImageRect r(1, 1, 2, 3);
    kglInvalidateImageBufferRect(view, &r);
    // A null rectangle means the whole of the view. The view's copy gets null as it is, but the
    // root's copy must get 4,2,8,8, because the rest of the root has not changed.
    kglInvalidateImageBufferRect(view, nullptr);
    kglUpdateImageBufferInterfaces(view);
    kglReadBackImageBufferInterfaces(view, nullptr);
    kglInvalidateImageBufferDevices(view);
    std::vector<std::string> expectView = {"rect:1,1,2,3", "rect:null", "update", "read", "device"};
    std::vector<std::string> expectRoot = {"rect:5,3,2,3", "rect:4,2,8,8", "update", "read", "device"};
    EXPECT_EQ(onView->m_log, expectView);
    EXPECT_EQ(onRoot->m_log, expectRoot);
}

TEST_F(RootAndView, WalkResults)
{
    // Results given by the view's two copies (visited in the order listed)
    // and by the root's copy.
    struct Case
    {
        // The first line holds what the copies return, the second what each walk is expected to
        // return.
        int viewFirst, viewSecond, rootResult;
        int invalidate, rect, update, readBack, devices;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {5, 0, 0, 0, 0, 0, 0, 5},
        {5, 6, 0, 0, 0, 0, 0, 6},
        {0, 0, 9, 9, 9, 9, 9, 9},
        {5, 6, 9, 9, 9, 9, 9, 9},
    };
    // The first four walks return what the root's copies gave, so 5 and 6 from the view are lost
    // when the root gives 0. The device walk keeps the last non-zero result of the whole way: 5
    // then 6 gives 6, 5 then 0 stays 5, and a 9 from the root replaces both.
    for (const Case &c : cases)
    {
        RecordingCopy *a = new RecordingCopy(kglifOpenGLTexture, c.viewFirst);
        RecordingCopy *b = new RecordingCopy(kglifWin32DIBitmap, c.viewSecond);
        RecordingCopy *r = new RecordingCopy(kglifOpenGLTexture, c.rootResult);
        // Attaching puts a copy at the head of the chain, so b goes in first for a to be visited
        // first.
        kglAttachImageBufferInterface(view, b);
        kglAttachImageBufferInterface(view, a);
        kglAttachImageBufferInterface(root, r);
        EXPECT_EQ(kglInvalidateImageBuffer(view, 0), c.invalidate);
        EXPECT_EQ(kglInvalidateImageBufferRect(view, nullptr), c.rect);
        EXPECT_EQ(kglUpdateImageBufferInterfaces(view), c.update);
        EXPECT_EQ(kglReadBackImageBufferInterfaces(view, nullptr), c.readBack);
        EXPECT_EQ(kglInvalidateImageBufferDevices(view), c.devices);
        // Both chains are emptied so that the next case starts without copies of this one.
        kglReleaseImageBufferInterfaces(view);
        kglReleaseImageBufferInterfaces(root);
    }
    // The root alone: its own last non-zero result.
    RecordingCopy *x = new RecordingCopy(kglifOpenGLTexture, 4);
    RecordingCopy *y = new RecordingCopy(kglifOpenGLTexture, 0);
    kglAttachImageBufferInterface(root, x);
    // y heads the chain and gives 0, then x gives 4. The walk from the view below also ends at 4,
    // since the view has no copies of its own now.
    kglAttachImageBufferInterface(root, y);
    EXPECT_EQ(kglInvalidateImageBuffer(root, 0), 4);
    EXPECT_EQ(kglInvalidateImageBufferDevices(view), 4);
    kglReleaseImageBufferInterfaces(root);
}

TEST_F(RootAndView, DeleteByKindRemovesOnlyTheFirst)
{
    RecordingCopy *t1 = new RecordingCopy(kglifOpenGLTexture);
    RecordingCopy *t2 = new RecordingCopy(kglifOpenGLTexture);
    RecordingCopy *d = new RecordingCopy(kglifWin32DIBitmap);
    kglAttachImageBufferInterface(root, t1);
    kglAttachImageBufferInterface(root, d);
    kglAttachImageBufferInterface(root, t2);
    // The chain is t2, d, t1, newest first. The deletion takes t2 as the first of its kind and
    // leaves t1, so d is now the head with t1 behind it.
    kglDeleteImageBufferInterface(root, kglifOpenGLTexture);
    EXPECT_EQ(root->ptrInterfaceChain, d);
    EXPECT_EQ(d->ptrNext, t1);
    EXPECT_EQ(RecordingCopy::s_live, 2);
    // Detaching looks in the given buffer's own chain: d hangs on the root, so the view refuses it
    // and nothing changes.
    EXPECT_FALSE(kglDetachImageBufferInterface(view, d));
    EXPECT_TRUE(kglDetachImageBufferInterface(root, d));
    EXPECT_EQ(d->ptrNext, nullptr);
    // A detached copy belongs to the caller again, so the test must delete it or the live count
    // would stay above 0.
    delete d;
    // Reformat and owner filters.
    RecordingCopy *keep = new RecordingCopy(kglifImageObject, 0, false);
    RecordingCopy *owned = new RecordingCopy(kglifOpenGLTexture, 0, false);
    // The owner is just an address to match. No image object lies behind it, so it must not be
    // dereferenced.
    KGLImageObject *owner = reinterpret_cast<KGLImageObject *>(&owned);
    owned->m_pOwner = owner;
    kglAttachImageBufferInterface(root, keep);
    kglAttachImageBufferInterface(root, owned);
    kglReleaseReformatInterfaces(root); // t1 goes
    // Left are keep and owned, both made with false as their last argument; t1 was made without it
    // and is released.
    EXPECT_EQ(RecordingCopy::s_live, 2);
    // The filter goes by m_pOwner: owned matches and is deleted, while keep stays attached until
    // TearDown releases the root.
    kglReleaseOwnedInterfaces(root, owner);
    EXPECT_EQ(root->ptrInterfaceChain, keep);
    EXPECT_EQ(keep->ptrNext, nullptr);
}

TEST_F(RootAndView, ShadowOfABufferWithoutPixels)
{
    KGLImageInfo info = Info(formatARGB, 32, 6, 5);
    KGLImageBuffer *device = kglCreateImageBuffer(&info, kglbfNoPixelMemory, 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ptrBuffer, nullptr);
    const KGLImageInfo *pInfo = nullptr;
    // Finding does not create: a buffer without pixels gives null until kglGetSystemMemoryBuffer
    // has made the shadow.
    EXPECT_EQ(kglFindSystemMemoryBuffer(device, &pInfo), nullptr);
    uint8_t *p1 = kglGetSystemMemoryBuffer(device, &pInfo);
    ASSERT_NE(p1, nullptr);
    // The shadow has its own layout: 6 pixels of 4 bytes make a line of 24 bytes.
    EXPECT_EQ(pInfo->pitchLine, 24);
    EXPECT_EQ(pInfo->width, 6);
    uint8_t *p2 = kglGetSystemMemoryBuffer(device, &pInfo);
    // The second request must return the same memory. A new shadow each time would lose what had
    // been written to the first.
    EXPECT_EQ(p1, p2);
    EXPECT_EQ(kglFindSystemMemoryBuffer(device, &pInfo), p1);
    ASSERT_NE(device->ptrInterfaceChain, nullptr);
    // The shadow is kept as an entry in the chain, and a single entry shows that the repeated
    // request added none.
    EXPECT_EQ(device->ptrInterfaceChain->ptrNext, nullptr);
    // A buffer with pixels needs no shadow: its own memory is returned, and the description is the
    // buffer itself.
    EXPECT_EQ(kglFindSystemMemoryBuffer(root, &pInfo), root->ptrBuffer);
    EXPECT_EQ(pInfo, root);
    kglReleaseImageBuffer(device);
}

TEST(ImageBufferChain, AttachAndDeleteWhileAnotherThreadInvalidates)
{
    KGLImageInfo info = Info(formatARGB, 32, 8, 8);
    KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
    KGLImageRect r(1, 1, 4, 4);
    KGLImageBuffer *view = kglCreateSubImageBuffer(root, &r, 0);
    std::atomic<bool> done{false};
    const int rounds = 100000;
    std::thread walker([&] {
        // Each round walks the chains twice from the view up to the root, while the main thread
        // keeps adding and deleting copies on both.
        for (int i = 0; i < rounds; ++i)
        {
            kglInvalidateImageBufferRect(view, nullptr);
            kglInvalidateImageBuffer(view, i);
        }
        done = true;
    });
    int cycles = 0;
    // The test for cycles makes sure of one pass even if the walker has finished before this loop
    // begins.
    while (!done || cycles == 0)
    {
        RecordingCopy *a = new RecordingCopy(kglifOpenGLTexture);
        RecordingCopy *b = new RecordingCopy(kglifWin32DIBitmap);
        // Recording is switched off before the copies are attached, because from then on the
        // walker may call them from its own thread.
        a->m_record = false;
        b->m_record = false;
        kglAttachImageBufferInterface(root, a);
        kglAttachImageBufferInterface(view, b);
        // The two ways of removal are raced: by kind on the root, and the whole chain on the view.
        // Each cycle takes away what it attached, so the chains don't grow.
        kglDeleteImageBufferInterface(root, kglifOpenGLTexture);
        kglReleaseImageBufferInterfaces(view);
        ++cycles;
    }
    // The counts are read after the join, since a walk still under way could be holding a copy
    // that is already unlinked.
    walker.join();
    EXPECT_EQ(RecordingCopy::s_live, 0);
    EXPECT_EQ(root->ptrInterfaceChain, nullptr);
    kglReleaseImageBuffer(view);
    kglReleaseImageBuffer(root);
}

namespace {

// A copy whose InvalidateRect waits (5 s at most) until the test lets it go.
class BlockingCopy : public RecordingCopy
{
public:
    BlockingCopy(std::atomic<bool> &destroyed) : RecordingCopy(kglifOpenGLTexture), m_destroyed(destroyed) {}
    // The flag lives in the test, not in the copy, so it can still be read once the copy is gone.
    // It must therefore outlive the copy.
    ~BlockingCopy() override { m_destroyed = true; }
    int InvalidateRect(KGLImageBuffer *, const KGLImageRect *) override
    {
        // This tells the test that the walk is now inside the copy, the state in which the
        // deletion has to be tried.
        m_entered = true;
        // Held until the test lets it go; the bound by the clock only keeps
        // a broken run from holding the walk for ever.
        const ULONGLONG nGiveUp = ::GetTickCount64() + 120000;
        while (!m_go && ::GetTickCount64() < nGiveUp)
            ::Sleep(1);
        return 0;
    }
    std::atomic<bool> &m_destroyed;
    // The walker sets m_entered and the test sets m_go; they are atomic because the two threads
    // read and write them without a lock.
    std::atomic<bool> m_entered{false}, m_go{false};
};

} // namespace

TEST(ImageBufferChain, ACopyInACallIsDeletedWhenTheCallReturns)
{
    KGLImageInfo info = Info(formatARGB, 32, 4, 4);
    KGLImageBuffer *root = kglCreateImageBuffer(&info, 0, 0);
    std::atomic<bool> destroyed{false};
    BlockingCopy *copy = new BlockingCopy(destroyed);
    kglAttachImageBufferInterface(root, copy);
    std::thread walker([&] { kglInvalidateImageBufferRect(root, nullptr); });
    // Without this wait the deletion could come before the walk, and the copy would be destroyed
    // at once with no call to outlast.
    while (!copy->m_entered)
        std::this_thread::yield();
    // The deletion must return while the walker is still inside InvalidateRect. If it waited for
    // the call, m_go below would not be set in time to end it.
    kglDeleteImageBufferInterface(root, kglifOpenGLTexture);
    EXPECT_EQ(root->ptrInterfaceChain, nullptr); // unlinked at once
    EXPECT_FALSE(destroyed);
    BlockingCopy *stillThere = copy;
    // The copy may still be touched here, as the call in progress keeps it alive. Once m_go is set
    // the walker can destroy it, so the pointer must not be used after this line.
    stillThere->m_go = true;
    // The join comes before the check so that the walk has ended and the postponed deletion has
    // been carried out.
    walker.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(RecordingCopy::s_live, 0);
    kglReleaseImageBuffer(root);
}
