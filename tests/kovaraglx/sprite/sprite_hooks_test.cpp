// The sprite's hooks: the base drawer's hit test, the mouse listener's
// dispatch by button, the mouse-state listener's pointer records and the
// sprite's timer list.
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_drawer.h"
#include "common/kovaraglx/sprite/kglx_sprite_listener.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

// A 4 x 4 image of the format whose pixel (x, y) the test sets.
struct TestImage
{
    KGLImage image;
    // nClip goes into colorClip and stays 0 for formats without the clipping flag. The buffer is
    // checked with EXPECT because gtest's ASSERT macros contain a return and can't be used in a
    // constructor, so a failed creation is reported but the test runs on.
    TestImage(uint32_t nFormat, uint32_t nDepth, uint32_t nClip = 0)
    {
        KGLImageInfo info;
        info.format = nFormat;
        info.depth = nDepth;
        info.width = 4;
        info.height = 4;
        info.colorClip = nClip;
        EXPECT_EQ(image.CreateBuffer(&info, bufferOnMemory, 1, 0), 0);
    }
    // Locks a 1 x 1 rectangle, so the returned pointer stands at the pixel itself and nByteIndex
    // counts within it: byte 3 is the alpha of the 32-bit ARGB image, byte 0 the palette index of
    // the 8-bit one. The ASSERT leaves only this helper, not the calling test.
    void Set(int32_t x, int32_t y, uint32_t nByteIndex, uint8_t nValue)
    {
        KGLImageInfo locked;
        KGLImageRect rect(x, y, 1, 1);
        uint8_t *p = image.LockBuffer(&locked, lockWrite, &rect);
        ASSERT_NE(p, nullptr);
        p[nByteIndex] = nValue;
        image.UnlockBuffer(lockWrite);
    }
};

} // namespace

// Each row maps a point to a pixel of a 4 x 4 image and asks whether it counts as hit. What
// decides is the alpha, the clipped palette index or, for a format with neither, the bounds alone.
TEST(SpriteDrawer, HitTestByFormat)
{
    KGLSpriteDrawer drawer;
    TestImage alpha(formatARGB, 32);
    // Sits in column 0 so that x = -0.5, cut toward zero, still lands on a lit pixel, while x =
    // -1.0 is outside.
    alpha.Set(0, 3, 3, 200);
    // 127 and 128 stand on either side of the alpha threshold: the first misses, the second hits.
    alpha.Set(1, 1, 3, 127);
    alpha.Set(2, 1, 3, 128);
    // Palette index 2 is the clipped colour, so pixel (1, 1) misses while (2, 1) with index 5
    // hits.
    TestImage clip(formatRGB | formatFlagPalette | formatFlagClipping, 8, 2);
    clip.Set(1, 1, 0, 2);
    clip.Set(2, 1, 0, 5);
    TestImage plain(formatBGR, 24);
    struct Case
    {
        KGLImageObject *m_pImage;
        double x;
        double y;
        bool m_bHit;
    };
    // Fractions are cut, not rounded: (2.9, 1.9) reads pixel (2, 1) and hits, where rounding would
    // read (3, 2), which misses. A coordinate of 4.0 is already outside, and a null image is a
    // miss.
    const Case cases[] = {
        {&alpha.image, -0.5, 3.0, true}, {&alpha.image, -1.0, 3.0, false}, {&alpha.image, 0.0, -0.9, false},
        {&alpha.image, 1.0, 1.0, false}, {&alpha.image, 2.0, 1.0, true},   {&alpha.image, 2.9, 1.9, true},
        {&alpha.image, 3.0, 3.0, false}, {&alpha.image, 4.0, 1.0, false},  {&alpha.image, 1.0, 4.0, false},
        {&clip.image, 1.0, 1.0, false},  {&clip.image, 2.0, 1.0, true},    {&clip.image, 0.0, 0.0, true},
        {&plain.image, 0.0, 0.0, true},  {&plain.image, 3.5, 3.5, true},   {&plain.image, 4.0, 0.0, false},
        {nullptr, 0.0, 0.0, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(drawer.IsHitPoint(c.m_pImage, c.x, c.y), c.m_bHit) << c.x << ", " << c.y;

    // Starts with nines so that the zero origin and the size of 4 must come from GetDrawRect.
    KGLImageRect rect(9, 9, 9, 9);
    EXPECT_TRUE(drawer.GetDrawRect(&rect, &plain.image));
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.w, 4);
    EXPECT_EQ(rect.h, 4);
    EXPECT_FALSE(drawer.GetDrawRect(&rect, nullptr));
    // An image without a buffer is refused in the same way as a null image.
    KGLImage empty;
    EXPECT_FALSE(drawer.GetDrawRect(&rect, &empty));
    // The copy belongs to the caller. Its class name is checked because the static type KGLObject
    // says nothing about what was created.
    KGLObject *pCopy = drawer.Duplicate();
    ASSERT_NE(pCopy, nullptr);
    EXPECT_STREQ(pCopy->GetClassName(), "KovaraGL::KGLSpriteDrawer");
    delete pCopy;
}

namespace {

// Overrides six of the button-specific hooks and leaves the others to the base class, so a test
// can tell a hook that consumes from one that is reached but answers false.
class LoggingListener : public KGLSpriteMouseStateListener
{
public:
    std::vector<std::string> m_log;
// The hook's name is both the method and the logged text, so the two can't drift apart, and
// override makes the compiler reject a name the base class doesn't have.
#define KGLX_LOGGED(Name)                                                                                              \
    bool Name(KGLSprite *, double, double, uint64_t) override                                                          \
    {                                                                                                                  \
        m_log.push_back(#Name);                                                                                        \
        return true;                                                                                                   \
    }
    KGLX_LOGGED(OnLButtonDown)
    KGLX_LOGGED(OnRButtonUp)
    KGLX_LOGGED(OnMButtonDblClk)
    KGLX_LOGGED(AfterRButtonDown)
    KGLX_LOGGED(AfterMButtonUp)
    KGLX_LOGGED(AfterLButtonDblClk)
#undef KGLX_LOGGED
};

// Packs the button from bit 16 up and the pointer number into the low 16 bits. The pattern in the
// upper 32 bits is noise that must not reach either field: Flags(2, 0x1FF) is 0x12345678000201FF.
// A pointer number above 0xFFFF would spill into the button.
uint64_t Flags(uint32_t nButton, uint32_t nPointer)
{
    return ((uint64_t)nButton << 16) | nPointer | 0x1234567800000000ull;
}

} // namespace

TEST(SpriteMouseListener, DispatchByTheButtonField)
{
    LoggingListener listener;
    // The member pointers have the base type, but calls through them are still virtual and reach
    // the logging overrides.
    KGLSpriteMouseListener &base = listener;
    struct Case
    {
        bool (KGLSpriteMouseListener::*m_pfn)(KGLSprite *, double, double, uint64_t);
        uint32_t m_nButton;
        const char *m_pszReached;
    };
    // Button 0 is left, 1 right and 2 middle; 5 has no hook. The last row dispatches to a left-up
    // hook that LoggingListener doesn't override, so nothing is logged and the answer is false.
    const Case cases[] = {
        {&KGLSpriteMouseListener::OnButtonDblClk, 2, "OnMButtonDblClk"},
        {&KGLSpriteMouseListener::AfterButtonDown, 1, "AfterRButtonDown"},
        {&KGLSpriteMouseListener::AfterButtonUp, 2, "AfterMButtonUp"},
        {&KGLSpriteMouseListener::AfterButtonDblClk, 0, "AfterLButtonDblClk"},
        {&KGLSpriteMouseListener::OnButtonDblClk, 5, nullptr},
        {&KGLSpriteMouseListener::AfterButtonDown, 5, nullptr},
        {&KGLSpriteMouseListener::AfterButtonUp, 0, nullptr},
    };
    for (const Case &c : cases)
    {
        listener.m_log.clear();
        const bool bConsumed = (base.*c.m_pfn)(nullptr, 1.0, 2.0, Flags(c.m_nButton, 0));
        EXPECT_EQ(bConsumed, c.m_pszReached != nullptr) << c.m_nButton;
        // Compares the whole log, so a second hook called by mistake would fail too.
        EXPECT_EQ(listener.m_log,
                  c.m_pszReached ? std::vector<std::string>{c.m_pszReached} : std::vector<std::string>{});
    }
    // The plain listener consumes nothing.
    KGLSpriteMouseListener plain;
    for (uint32_t nButton = 0; nButton < 6; ++nButton)
    {
        EXPECT_FALSE(plain.OnButtonDown(nullptr, 0, 0, Flags(nButton, 0)));
        EXPECT_FALSE(plain.AfterButtonDblClk(nullptr, 0, 0, Flags(nButton, 0)));
    }
    // 0x1FF needs nine bits, which shows that the pointer number isn't cut to a byte.
    EXPECT_EQ(KGLSpriteMouseListener::GetMouseIndex(Flags(1, 0x1FF)), 0x1FFu);
    EXPECT_EQ(KGLSpriteMouseListener::GetMouseButton(Flags(2, 0x1FF)), 2u);
}

// Follows one listener through four pointers. Indexes depend on the order in which pointers first
// appear, and later checks rely on the records made earlier.
TEST(SpriteMouseStateListener, PointerRecords)
{
    LoggingListener listener;
    // A button-down before any move creates the record at the down point.
    EXPECT_TRUE(listener.OnButtonDown(nullptr, 5.0, 6.0, Flags(0, 3)));
    ASSERT_EQ(listener.GetPointerCount(), 1u);
    EXPECT_EQ(listener.FindPointerIndex(3), 0);
    double x = 0, y = 0;
    EXPECT_TRUE(listener.GetPointerPosition(0, &x, &y));
    EXPECT_EQ(x, 5.0);
    EXPECT_EQ(y, 6.0);
    EXPECT_TRUE(listener.IsLButtonDownAt(0));

    EXPECT_FALSE(listener.OnMouseMove(nullptr, 1.0, 1.0, Flags(0, 7)));
    // The right-down hook isn't overridden and answers false, yet the button is recorded: the
    // state doesn't depend on whether the event is consumed.
    EXPECT_FALSE(listener.OnButtonDown(nullptr, 2.0, 2.0, Flags(1, 7)));
    EXPECT_TRUE(listener.IsRButtonDownAt(1));
    EXPECT_TRUE(listener.OnButtonDown(nullptr, 8.0, 9.0, Flags(0, 1)));
    // An unknown button still creates a record for pointer 9, at index 3, but sets no left-button
    // state.
    EXPECT_FALSE(listener.OnButtonDown(nullptr, 0.0, 0.0, Flags(5, 9)));
    ASSERT_EQ(listener.GetPointerCount(), 4u);
    EXPECT_FALSE(listener.IsLButtonDownAt(3));
    EXPECT_EQ(listener.CountLButtonDown(), 2u);

    KSystem::KArray<KGLSpriteMouseStateListener::Point> points;
    // The seeded point shows that the enumeration appends: one old point plus the two pointers
    // holding the left button, 3 and 1, gives a length of 3.
    points.Add(KGLSpriteMouseStateListener::Point{-1.0, -1.0});
    EXPECT_EQ(listener.EnumerateLDownPoints(points), 3u);
    EXPECT_EQ(points[1].x, 5.0);
    EXPECT_EQ(points[2].x, 8.0);

    listener.m_log.clear();
    // The release clears the state, moves the record to the release point and then still reports
    // the hook's answer.
    EXPECT_TRUE(listener.OnButtonUp(nullptr, 2.5, 2.5, Flags(1, 7)));
    EXPECT_EQ(listener.m_log, std::vector<std::string>{"OnRButtonUp"});
    EXPECT_FALSE(listener.IsRButtonDownAt(1));
    EXPECT_TRUE(listener.GetPointerPosition(1, &x, &y));
    EXPECT_EQ(x, 2.5);

    // Removing the record at index 0 shifts the later ones down, so pointer 7 goes from index 1 to
    // 0. An index must not be kept across a leave; look it up again by pointer number.
    listener.OnMouseLeave(nullptr, Flags(0, 3));
    EXPECT_EQ(listener.FindPointerIndex(3), -1);
    EXPECT_EQ(listener.GetPointerCount(), 3u);
    EXPECT_EQ(listener.FindPointerIndex(7), 0);
    listener.OnMouseLeave(nullptr, Flags(0, 42));
    EXPECT_EQ(listener.GetPointerCount(), 3u);
    // Index 3 is now one past the end; queries out of range answer false.
    EXPECT_FALSE(listener.GetPointerPosition(3, &x, &y));
    EXPECT_FALSE(listener.IsLButtonDownAt(3));
    EXPECT_FALSE(listener.IsRButtonDownAt(99));
}

namespace {

// Kept outside the timer because it is read after the timer has been destroyed. The test resets it
// first.
int g_nTimerDeaths = 0;

class CountedTimer : public KGLSpriteTimer
{
    NSL_DECLARE_RUNTIME_CLASS(CountedTimer)

public:
    ~CountedTimer() override { ++g_nTimerDeaths; }
};

NSL_IMPLEMENT_RUNTIME_CLASS(CountedTimer, KovaraGL::KGLSpriteTimer)

} // namespace

TEST(SpriteTimers, TimerList)
{
    g_nTimerDeaths = 0;
    KGLSprite sprite;
    KGLSpriteTimer plain;
    CountedTimer *pOwned = new CountedTimer;
    // The same timer is passed three times and stays one entry. It lives on the stack, so the list
    // must not end up owning it.
    sprite.AttachTimer(&plain);
    sprite.AddTimer(&plain);
    sprite.AttachTimer(&plain);
    EXPECT_EQ(sprite.GetTimers().GetLength(), 1u);
    sprite.AddTimer(pOwned);
    sprite.AddTimer(pOwned);
    EXPECT_EQ(sprite.GetTimers().GetLength(), 2u);
    // The lookup goes by runtime class, which is why CountedTimer declares its own. A class that
    // no listed timer has gives null.
    EXPECT_EQ(sprite.FindTimer(&CountedTimer::m_RuntimeClass), pOwned);
    EXPECT_EQ(sprite.FindTimer(&KGLSpriteTimer::m_RuntimeClass), &plain);
    EXPECT_EQ(sprite.FindTimer(&KGLSprite::m_RuntimeClass), nullptr);
    EXPECT_TRUE(plain.OnTimer(&sprite, 16));

    sprite.RemoveTimer(pOwned);
    EXPECT_EQ(g_nTimerDeaths, 1);
    EXPECT_EQ(sprite.GetTimers().GetLength(), 1u);
    sprite.RemoveTimer(pOwned);
    sprite.AddTimer(new CountedTimer);
    sprite.RemoveAllTimers();
    // The second death is the new CountedTimer; the plain timer leaves the list without being
    // counted.
    EXPECT_EQ(g_nTimerDeaths, 2);
    EXPECT_EQ(sprite.GetTimers().GetLength(), 0u);
    sprite.AddTimer(new CountedTimer);
}

TEST(SpriteHooks, RegisteredByClassName)
{
    const wchar_t *const names[] = {L"KovaraGL::KGLSpriteDrawer", L"KovaraGL::KGLSpriteTimer",
                                    L"KovaraGL::KGLSpriteMouseListener", L"KovaraGL::KGLSpriteMouseStateListener",
                                    L"KovaraGL::KGLSpriteKeyListener"};
    // Creates each object from its registered name, checks that it reports the same name, and
    // deletes it as its owner.
    for (const wchar_t *pwszName : names)
    {
        NSLObject *pObject = KGLObject::NewObject(pwszName);
        ASSERT_NE(pObject, nullptr) << pwszName;
        KSystem::KString strName(pObject->GetClassName());
        EXPECT_TRUE(strName == pwszName);
        delete pObject;
    }
    KGLSpriteKeyListener keys;
    EXPECT_FALSE(keys.OnKeyDown(nullptr, 0x41, 0));
    EXPECT_FALSE(keys.OnCommand(nullptr, L"go", 0, 0, 0, 0));
}

namespace {

int g_nFilterDeaths = 0;

class CountedFilter : public KGLSpriteDrawer
{
    NSL_DECLARE_RUNTIME_CLASS(CountedFilter)

public:
    ~CountedFilter() override { ++g_nFilterDeaths; }
    // Returns the derived class so that copies made by sprite.Duplicate() are counted as well.
    KGLObject *Duplicate() override { return new CountedFilter; }
};

NSL_IMPLEMENT_RUNTIME_CLASS(CountedFilter, KovaraGL::KGLSpriteDrawer)

} // namespace

TEST(SpriteFilters, AFilterThatIsAlsoTheDrawerIsDeletedOnce)
{
    g_nFilterDeaths = 0;
    {
        // The inner block ends the sprite's life before the last count is checked.
        KGLSprite sprite;
        CountedFilter *pOwned = new CountedFilter;
        CountedFilter *pPlainDrawer = new CountedFilter;
        KGLSpriteDrawer plain;
        sprite.AddFilter(pOwned);
        sprite.AttachFilter(&plain);
        sprite.AttachFilter(pPlainDrawer);
        EXPECT_EQ(sprite.FindFilter(&CountedFilter::m_RuntimeClass), pOwned);
        // The search starts at index 1, passes the plain drawer and finds the match at index 2.
        // The position is left at 3, one past the match, ready for the next call.
        uint32_t nPos = 1;
        EXPECT_EQ(sprite.FindNextFilter(&CountedFilter::m_RuntimeClass, nPos), pPlainDrawer);
        EXPECT_EQ(nPos, 3u);
        EXPECT_EQ(sprite.FindNextFilter(&CountedFilter::m_RuntimeClass, nPos), nullptr);

        // The owned filter as the drawer: replacing the drawer, removing the
        // filter and the sprite's end each delete it at most once.
        sprite.SetDrawer(pOwned);
        KGLSprite *pCopy = KSystem::TypedCast<KGLSprite>(sprite.Duplicate());
        ASSERT_NE(pCopy, nullptr);
        ASSERT_NE(pCopy->GetDrawer(), nullptr);
        // The copy keeps the sharing: its drawer and its first filter are one object. The list
        // entry is non-owning, so deleting the copy destroys that object once.
        EXPECT_EQ(pCopy->GetFilters().GetAt(0), pCopy->GetDrawer());
        EXPECT_FALSE(KSystem::KReferenceArrayBase::IsOwningEntry(pCopy->GetFilters().GetReferenceAt(0)));
        delete pCopy;
        EXPECT_EQ(g_nFilterDeaths, 2); // the copies of both counted filters
        // The old drawer loses its role but survives, because it is still in the filter list.
        sprite.SetDrawer(pPlainDrawer);
        EXPECT_EQ(g_nFilterDeaths, 2);
        EXPECT_EQ(sprite.FindFilter(&CountedFilter::m_RuntimeClass), pOwned);
        sprite.RemoveFilter(pOwned);
        EXPECT_EQ(g_nFilterDeaths, 3);
        // Removing the filter that is also the drawer deletes it and clears the drawer, so no
        // dangling pointer stays behind.
        sprite.RemoveFilter(pPlainDrawer);
        EXPECT_EQ(g_nFilterDeaths, 4);
        EXPECT_EQ(sprite.GetDrawer(), nullptr);
        sprite.AddFilter(new CountedFilter);
        // The plain drawer is at index 0 by now, so index 1 is the filter just added. It holds
        // both roles when the sprite ends and adds one death, from 4 to 5.
        sprite.SetDrawer(sprite.GetFilters().GetAt(1));
    }
    EXPECT_EQ(g_nFilterDeaths, 5);
}
