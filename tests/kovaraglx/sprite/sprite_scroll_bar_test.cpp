// The scroll bar sprite: thumb geometry from range and page size, clicks,
// drags, keys and the wheel with their notifications, the visual states
// and their fallbacks, the track laid out and stretched to the length, the
// progress image, and the style read from a skin.
#include "common/kovara/ksys_xml_document.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_skin_manager.h"
#include "common/kovaraglx/sprite/kglx_sprite_scroll_bar.h"
#include "tests/support/kovaraglx/skin_archive_builder.h"
#include "tests/threed/support/recording_render_context.h"

#include "sprite_body_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace KovaraGL;

namespace {

using Bar = KGLSpriteScrollBar;

// EXPECT rather than ASSERT reports a failed creation here, because ASSERT expands to a bare
// return and cannot be used in a function that returns a value. The caller owns the image, while
// the styles below store only its raw pointer, so the image has to stay alive for as long as a bar
// draws from it.
std::unique_ptr<KGLImage> Solid(int32_t w, int32_t h, uint32_t argb)
{
    std::unique_ptr<KGLImage> pImage(new KGLImage);
    EXPECT_EQ(pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    pImage->FillImage(&argb, nullptr);
    return pImage;
}

uint32_t PixelOf(KGLImageObject *pImage, int32_t x, int32_t y)
{
    // Starting from 0 gives a defined answer even when the read writes nothing, so a failed read
    // looks like a fully transparent black pixel.
    uint32_t argb = 0;
    pImage->GetPixelColor(&argb, x, y);
    return argb;
}

// Records every OnScroll; answers the set value.
class RecordingListener : public KGLSpriteScrollListener
{
public:
    explicit RecordingListener(int *pDestroyed = nullptr) : m_pDestroyed(pDestroyed) {}
    ~RecordingListener() override
    {
        // Counting in the destructor lets a test see when the bar lets go of a listener it was
        // handed, without touching the deleted object. A null counter switches this off for
        // listeners that are plain members or locals.
        if (m_pDestroyed != nullptr)
            ++*m_pDestroyed;
    }
    bool OnScroll(KGLSprite *pSprite, int64_t nValue) override
    {
        m_codes.push_back(nValue);
        m_positions.push_back(pSprite->GetScrollPos(0));
        // The return value decides whether the bar goes on to send its command to the parent: true
        // ends the notification here, false lets it continue.
        return m_bConsume;
    }
    std::vector<int64_t> m_codes;
    std::vector<int32_t> m_positions;
    bool m_bConsume = false;
    int *m_pDestroyed;
};

// A parent that records its commands.
class CommandParent : public KGLSprite
{
public:
    struct Command
    {
        std::wstring id;
        int64_t param, code;
        int32_t priority, overwritable;
    };
    bool OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                   int32_t bOverwritable) override
    {
        // The ID is copied into a wstring, so the record stays readable after the caller's pointer
        // is gone. A null ID is stored as an empty string, since building a wstring from null is
        // undefined.
        m_commands.push_back({pwszCommand != nullptr ? pwszCommand : L"", nParam, nCode, nPriority, bOverwritable});
        return true;
    }
    std::vector<Command> m_commands;
};

// A horizontal bar of length 200 (track 0..199 by 0..5) with an 8 x 6
// thumb in every state, the thumb stretch on.
struct HorizontalBar
{
    // Declared before the bar because members are destroyed in reverse order: the style holds a
    // raw pointer to this image, which therefore outlives the bar.
    std::unique_ptr<KGLImage> thumb = Solid(8, 6, 0xFF00FF00);
    Bar bar;
    RecordingListener listener;

    explicit HorizontalBar(int32_t range = 100, int32_t page = 10, uint32_t orientation = Bar::scrollHorizontal)
    {
        Bar::ScrollBarStyle style;
        style.orientation = orientation;
        style.bThumbStretch = 1;
        // Both margins have to be set: a fresh style does not start at 0 (its bottom margin is -1,
        // as the skin test shows), and the tests count on a track that runs the whole length,
        // 0..199.
        style.marginRight = style.marginBottom = 0;
        // The same image goes into the thumb part of every state, so the thumb minimum stays 8 x 6
        // whichever state the bar is in and the geometry tests need not care about it.
        for (KGLImageRectRef &part : style.thumb)
        {
            part.pImage = thumb.get();
            part.rect = KGLImageRect(0, 0, 8, 6);
        }
        bar.SetScrollBarStyle(style);
        bar.SetScrollBarLength(200);
        bar.SetScrollRange(range, 0);
        bar.SetScrollPageSize(page, 0);
        // Attached last, so nothing done during the setup can reach the listener and each test
        // starts with an empty list of codes.
        bar.SetScrollListener(&listener);
    }
};

TEST(SpriteScrollBar, ThumbFollowsRangePageAndPosition)
{
    HorizontalBar h;
    const KGLSpriteRect &track = h.bar.GetTrackRect();
    EXPECT_EQ(track.left, 0);
    EXPECT_EQ(track.right, 199);
    EXPECT_EQ(track.bottom, 5) << "across: the thumb minimum";
    // 10 of 100 over 200 pixels: 20, above the minimum of 8.
    EXPECT_EQ(h.bar.GetThumbSize().w, 20);
    EXPECT_EQ(h.bar.GetThumbSize().h, 6);
    // The position is scaled by range - page, not by the range: 45 of 90 is one half, and half of
    // the 200 - 20 free pixels is 90.
    h.bar.SetScrollPos(45, 0);
    EXPECT_EQ(h.bar.GetThumbPosition().x, 90) << "halfway along the 180 free pixels";
    // A page below the minimum keeps the minimum; no page, or no stretch,
    // gives the minimum; a page of the whole range fills the track.
    h.bar.SetScrollPageSize(1, 0);
    EXPECT_EQ(h.bar.GetThumbSize().w, 8);
    h.bar.SetScrollPageSize(100, 0);
    EXPECT_EQ(h.bar.GetThumbSize().w, 200);
    // With a page equal to the range the divisor range - page is 0, so the position has to be
    // answered as 0 without dividing.
    EXPECT_EQ(h.bar.GetThumbPosition().x, 0) << "range - page is 0";
    h.bar.SetScrollPageSize(0, 0);
    EXPECT_EQ(h.bar.GetThumbSize().w, 8);

    // Beyond the range: the range.  With a page the thumb then lies past
    // the track's end.
    h.bar.SetScrollPageSize(10, 0);
    h.bar.SetScrollPos(1000, 0);
    EXPECT_EQ(h.bar.GetScrollPos(0), 100);
    // The position is clamped to the range and not to range - page. At 100 the thumb's left edge
    // is 100 x 180 / 90 = 200, and its 20 pixels reach 220. Code that relies on the thumb staying
    // inside the track would be wrong here.
    EXPECT_GT(h.bar.GetThumbPosition().x + h.bar.GetThumbSize().w, 200);

    // Byte counts of large files: exact with 64-bit products.
    HorizontalBar big(0x7FFF0000, 0x3FFF8000);
    // The page is exactly half the range, so the thumb takes 100 of 200 pixels. The product 200 x
    // 0x3FFF8000 is far above 32 bits and would give a wrong size if it were cut short.
    EXPECT_EQ(big.bar.GetThumbSize().w, 100);
    big.bar.SetScrollPos(0x1FFFC000, 0);
    EXPECT_EQ(big.bar.GetThumbPosition().x, 50);
    // The inverse of the line before: 50 of 100 free pixels is half of range - page, and half of
    // 0x3FFF8000 is 0x1FFFC000. The two directions have to agree exactly, or a drag would make the
    // thumb jump.
    EXPECT_EQ(big.bar.PositionFromPoint(50, 0), 0x1FFFC000);
    EXPECT_EQ(big.bar.PositionFromPoint(-30, 0), 0) << "before the track";
    // The coordinate is a double far outside the integer types, and converting such a value to an
    // integer is undefined in C++. The expected answer is the range, as for other points beyond
    // the end.
    EXPECT_EQ(big.bar.PositionFromPoint(1e30, 0), 0x7FFF0000);
    EXPECT_EQ(big.bar.GetProgressFillSize().w, 100);
}

TEST(SpriteScrollBar, ClicksDragsKeysAndTheWheelNotify)
{
    HorizontalBar h;
    // A click on the track centres the thumb on the pointer.
    EXPECT_TRUE(h.bar.OnLButtonDown(150, 2, 0));
    // The 20-pixel thumb is centred by putting its left edge at 150 - 10 = 140, and 140 x 90 / 180
    // = 70.
    EXPECT_EQ(h.bar.GetScrollPos(0), 70);
    EXPECT_EQ(h.bar.GetThumbPosition().x, 140);
    EXPECT_EQ(h.listener.m_codes, std::vector<int64_t>{Bar::scrollTrackClicked});
    // A press on the bare track moves the thumb and sends one code but does not begin a drag, so
    // no release is needed before the next press.
    EXPECT_FALSE(h.bar.IsTracking());

    // A drag: began, one per move, ended.
    h.listener.m_codes.clear();
    // The thumb now covers 140..159, so this press lands on it, 5 pixels from its left edge. That
    // offset is kept for the whole drag: a pointer at 45 puts the edge at 40, and 40 x 90 / 180 =
    // 20.
    EXPECT_TRUE(h.bar.OnLButtonDown(145, 2, 0));
    EXPECT_TRUE(h.bar.IsTracking());
    EXPECT_EQ(h.bar.GetScrollBarState(), Bar::stateTracking);
    EXPECT_TRUE(h.bar.OnMouseMove(45, 2, 0));
    EXPECT_EQ(h.bar.GetScrollPos(0), 20) << "the thumb's left edge at 40";
    EXPECT_TRUE(h.bar.OnMouseMove(-500, 2, 0));
    EXPECT_EQ(h.bar.GetScrollPos(0), 0);
    EXPECT_TRUE(h.bar.OnMouseMove(900, 2, 0));
    // The edge would be at 895, far past the 180 free pixels. The result stops at the range of
    // 100, not at range - page, which is the same limit SetScrollPos applies.
    EXPECT_EQ(h.bar.GetScrollPos(0), 100) << "beyond the end: the range";
    EXPECT_TRUE(h.bar.OnLButtonUp(900, 2, 0));
    EXPECT_FALSE(h.bar.IsTracking());
    // Releasing the button ends the drag but leaves the bar in the focus state instead of
    // returning it to normal.
    EXPECT_EQ(h.bar.GetScrollBarState(), Bar::stateFocus);
    // The three moves give three drag codes, including the two that were clamped, and the release
    // adds only the ending code.
    EXPECT_EQ(h.listener.m_codes,
              (std::vector<int64_t>{Bar::scrollTrackingBegan, Bar::scrollDragged, Bar::scrollDragged,
                                    Bar::scrollDragged, Bar::scrollTrackingEnded}));
    // Another pointer does not drive the bar.
    EXPECT_FALSE(h.bar.OnLButtonDown(10, 2, 1));

    // Keys by orientation, a step of max(1, range / 200) = 1, clamped.
    h.listener.m_codes.clear();
    h.bar.SetScrollPos(0, 0);
    // The key is handled even though the position cannot go below 0. It also notifies: the list
    // checked below holds the step back as well as the step forward, so a listener hears of steps
    // that change nothing.
    EXPECT_TRUE(h.bar.OnKeyDown(0x25, 0));
    EXPECT_EQ(h.bar.GetScrollPos(0), 0) << "clamped at 0";
    EXPECT_TRUE(h.bar.OnKeyDown(0x27, 0));
    EXPECT_EQ(h.bar.GetScrollPos(0), 1);
    EXPECT_FALSE(h.bar.OnKeyDown(0x26, 0)) << "Up belongs to vertical bars";
    // The low 32 bits of this key equal 0x27, which was accepted above. It has to be refused, so
    // the key must be compared at its full 64-bit width and not narrowed first.
    EXPECT_FALSE(h.bar.OnKeyDown(0x100000027ull, 0));
    EXPECT_EQ(h.listener.m_codes, (std::vector<int64_t>{Bar::scrollStepBack, Bar::scrollStepForward}));
    // On a vertical bar 0x28 steps forward and 0x26 back, while 0x27, which a horizontal bar
    // takes, is left unhandled for someone else to use.
    HorizontalBar v(100, 10, Bar::scrollVertical);
    EXPECT_TRUE(v.bar.OnKeyDown(0x28, 0));
    EXPECT_TRUE(v.bar.OnKeyDown(0x26, 0));
    EXPECT_FALSE(v.bar.OnKeyDown(0x27, 0));
    EXPECT_EQ(v.listener.m_codes, (std::vector<int64_t>{Bar::scrollStepForward, Bar::scrollStepBack}));

    // The wheel: delta x step / 256, step 10 for a range of 2000.
    HorizontalBar w(2000, 0);
    EXPECT_TRUE(w.bar.OnMouseWheel(512, 5, 2, 0));
    EXPECT_EQ(w.bar.GetScrollPos(0), 20);
    EXPECT_TRUE(w.bar.OnMouseWheel(-256, 5, 2, 0));
    EXPECT_EQ(w.bar.GetScrollPos(0), 10);
    // The delta asks for -12800 x 10 / 256 = -500 from a position of 10, so the result has to be
    // limited at 0.
    EXPECT_TRUE(w.bar.OnMouseWheel(-256 * 50, 5, 2, 0));
    EXPECT_EQ(w.bar.GetScrollPos(0), 0) << "clamped";
    // The largest 32-bit delta times the step of 10 overflows 32 bits. The product has to be
    // formed in 64 bits and limited afterwards, otherwise the bar could move the wrong way.
    EXPECT_TRUE(w.bar.OnMouseWheel(0x7FFFFFFF, 5, 2, 0));
    EXPECT_EQ(w.bar.GetScrollPos(0), 2000);
    EXPECT_EQ(w.listener.m_codes, (std::vector<int64_t>{Bar::scrollStepForward, Bar::scrollStepBack,
                                                        Bar::scrollStepBack, Bar::scrollStepForward}));
}

TEST(SpriteScrollBar, NotificationsGoToTheListenerThenToTheParentByID)
{
    CommandParent parent;
    HorizontalBar h;
    // The cast picks the overload: SetScrollListener also takes an NSLObject pointer, and a bare
    // nullptr would not say which of the two is meant. Clearing the listener leaves the parent as
    // the one possible receiver.
    h.bar.SetScrollListener(static_cast<KGLSpriteScrollListener *>(nullptr));
    parent.AttachChild(&h.bar);
    h.bar.SetScrollPos(30, 0);
    h.bar.NotifyScroll(Bar::scrollDragged);
    EXPECT_TRUE(parent.m_commands.empty()) << "no listener and no ID: dropped";

    h.bar.SetID(L"volume");
    h.bar.NotifyScroll(Bar::scrollDragged);
    h.bar.NotifyScroll(Bar::scrollStepForward);
    ASSERT_EQ(parent.m_commands.size(), 2u);
    EXPECT_EQ(parent.m_commands[0].id, L"volume");
    // The command carries the current scroll position as its parameter, set to 30 above, and the
    // scroll code separately, so a parent can act on it without asking the bar.
    EXPECT_EQ(parent.m_commands[0].param, 30);
    EXPECT_EQ(parent.m_commands[0].code, Bar::scrollDragged);
    EXPECT_EQ(parent.m_commands[0].priority, 0);
    EXPECT_EQ(parent.m_commands[0].overwritable, 1) << "drags may be merged";
    // A step is sent as not overwritable, unlike a drag, so it cannot be replaced by a later
    // command.
    EXPECT_EQ(parent.m_commands[1].overwritable, 0);

    // A listener that consumes stops the command; one that does not lets
    // it through.
    h.listener.m_bConsume = true;
    h.bar.SetScrollListener(&h.listener);
    h.bar.NotifyScroll(Bar::scrollStepBack);
    EXPECT_EQ(parent.m_commands.size(), 2u);
    h.listener.m_bConsume = false;
    h.bar.NotifyScroll(Bar::scrollStepBack);
    EXPECT_EQ(parent.m_commands.size(), 3u);
    // The listener was called both times, whatever it answered. Its answer affects only what
    // happens after it, so the parent's count went up by one, not two.
    EXPECT_EQ(h.listener.m_codes.size(), 2u);

    // A plain object is held through a holder the bar owns.
    int destroyed = 0;
    {
        Bar bar;
        RecordingListener *pPlain = new RecordingListener(&destroyed);
        // Passing the listener as a plain NSLObject chooses the overload that takes ownership.
        // GetScrollListener still has to answer the listener itself and not the holder around it.
        bar.SetScrollListener(static_cast<NSLObject *>(pPlain));
        EXPECT_EQ(bar.GetScrollListener(), pPlain);
        bar.NotifyScroll(Bar::scrollTrackClicked);
        EXPECT_EQ(pPlain->m_codes, std::vector<int64_t>{Bar::scrollTrackClicked});
        // Still 0 while the bar is alive: notifying does not use up or release the object. The
        // count changes only when the block ends and the bar is destroyed.
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1) << "the holder deletes the object with the bar";
    // Detached by hand while both objects still exist, so neither destructor has to deal with a
    // link to the other.
    parent.DetachChild(&h.bar);
}

TEST(SpriteScrollBar, StatesFallBackAndADisabledBarIgnoresInput)
{
    // Track images per state: 1 normal, 2 focus, 3 tracking, 4 disabled.
    std::unique_ptr<KGLImage> tracks[4] = {Solid(10, 4, 1), Solid(10, 4, 2), Solid(10, 4, 3), Solid(10, 4, 4)};
    const struct
    {
        const char *name;
        bool present[4];
        // Each index listed here names a state whose own image is present, which the null check in
        // the loop depends on. In the last row tracking uses focus (1), while disabled skips focus
        // and uses normal (0).
        int shown[4]; // the state whose image shows, per state
    } cases[] = {
        {"all four", {true, true, true, true}, {0, 1, 2, 3}},
        {"normal only", {true, false, false, false}, {0, 0, 0, 0}},
        {"tracking falls back to focus", {true, true, false, false}, {0, 1, 1, 0}},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        Bar::ScrollBarStyle style;
        style.marginRight = style.marginBottom = 0;
        for (int i = 0; i < 4; ++i)
            if (c.present[i])
                style.track[i].pImage = tracks[i].get();
        Bar bar;
        bar.SetScrollBarStyle(style);
        for (int s = 0; s < 4; ++s)
        {
            KGLImageObject *pShown = bar.GetTrackImage(c.shown[s]);
            ASSERT_NE(pShown, nullptr);
            // The disabled state is entered through SetEnable instead of UpdateScrollBarState, and
            // it comes last in the loop, so the states before it are tested on an enabled bar.
            if (s == Bar::stateDisabled)
                bar.SetEnable(false);
            else
                bar.UpdateScrollBarState(s);
            EXPECT_EQ(PixelOf(bar.GetImage(), 0, 0), PixelOf(pShown, 0, 0)) << "state " << s;
        }
        EXPECT_EQ(bar.GetScrollBarState(), Bar::stateDisabled);
        bar.SetEnable(true);
        EXPECT_EQ(bar.GetScrollBarState(), Bar::stateNormal) << "3 is read as 0";
    }

    HorizontalBar h;
    h.bar.SetEnable(false);
    EXPECT_FALSE(h.bar.OnLButtonDown(150, 2, 0));
    EXPECT_FALSE(h.bar.OnKeyDown(0x27, 0));
    EXPECT_FALSE(h.bar.OnMouseWheel(256, 5, 2, 0));
    EXPECT_EQ(h.bar.GetScrollPos(0), 0);
    // The calls must be refused before anything happens: besides returning false they leave the
    // position at 0 and send no code to the listener.
    EXPECT_TRUE(h.listener.m_codes.empty());

    // The hit test: inside the track rectangle, bounds included.
    const struct
    {
        // The right and bottom bounds are the last pixels, 199 and 5, and are compared as doubles.
        // So 199 hits but 199.5 misses, although it still lies within the last pixel's width.
        double x, y;
        bool hit;
    } points[] = {{0, 0, true}, {199, 5, true}, {199.5, 5, false}, {-0.1, 2, false}, {100, 6, false}};
    for (const auto &p : points)
    {
        EXPECT_EQ(h.bar.IsHitPoint(p.x, p.y), p.hit) << p.x << "," << p.y;
        EXPECT_EQ(h.bar.QueryChildAt(p.x, p.y), p.hit);
    }
}

TEST(SpriteScrollBar, TheTrackIsLaidOutAndStretchedToTheLength)
{
    // A 10 x 3 track part: columns 0-1 head (red), 2-5 the stretch span
    // (green shades by row), 6-9 tail (blue by column).
    std::unique_ptr<KGLImage> part = Solid(10, 3, 0);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 10; ++x)
            part->SetPixelColor(x, y,
                                x < 2   ? 0xFF000000u | (0x40 + 0x20 * x) << 16 | y
                                : x < 6 ? 0xFF000000u | (0x40 + 0x40 * y) << 8
                                        : 0xFF000000u | (0x10 * x));
    Bar::ScrollBarStyle style;
    style.orientation = Bar::scrollHorizontal;
    style.marginLeft = 1;
    style.marginTop = 1;
    style.marginRight = 2;
    style.marginBottom = 0;
    // The rectangle is x, y, width, height: 4 columns from column 2, over all 3 rows. What lies
    // before and after it is copied unscaled.
    style.stretch = {2, 0, 4, 3};
    style.track[0].pImage = part.get();
    Bar bar;
    bar.SetScrollBarStyle(style);
    // No length: the part's own image; the track from the margins.
    EXPECT_EQ(bar.GetTrackRect().left, 1);
    EXPECT_EQ(bar.GetTrackRect().top, 1);
    // Rectangle bounds are inclusive, hence the extra - 1: a width of 10 less a right margin of 2
    // ends at column 7.
    EXPECT_EQ(bar.GetTrackRect().right, 10 - 2 - 1);
    EXPECT_EQ(bar.GetTrackRect().bottom, 3 - 0 - 1);
    EXPECT_EQ(bar.GetTrackImage(0)->GetWidth(), 10);

    bar.SetScrollBarLength(30);
    EXPECT_EQ(bar.GetTrackRect().right, 30 - 2 - 1);
    KGLImageObject *pTrack = bar.GetTrackImage(0);
    ASSERT_NE(pTrack, nullptr);
    EXPECT_EQ(bar.GetImage(), pTrack);
    ASSERT_EQ(pTrack->GetWidth(), 30);
    ASSERT_EQ(pTrack->GetHeight(), 3);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 30; ++x)
        {
            // Head and tail unscaled; the span [2, 5] fills 2..25.
            const int32_t sx = x < 2 ? x : x >= 26 ? x - 20 : 2;
            ASSERT_EQ(PixelOf(pTrack, x, y), PixelOf(part.get(), sx, y)) << x << "," << y;
        }

    // Margins beyond the image: the whole largest track image.
    style.marginLeft = 20;
    // The length is cleared first, so the track falls back to the part's own 10 columns. A left
    // margin of 20 then leaves no room, and the margins are dropped for the full 0..9.
    bar.SetScrollBarLength(0);
    bar.SetScrollBarStyle(style);
    EXPECT_EQ(bar.GetTrackRect().left, 0);
    EXPECT_EQ(bar.GetTrackRect().right, 9);
    // No track image at all: the length by the thumb.
    Bar bare;
    std::unique_ptr<KGLImage> thumb = Solid(5, 7, 0xFFFFFFFF);
    bare.SetSimpleScrollBarStyle(Bar::scrollVertical, 40, thumb.get(), nullptr, nullptr, nullptr);
    // Across the bar the thumb's width of 5 gives the bounds 0..4, and along it the length of 40
    // gives 0..39. There is no track to draw, so the bar's image stays null.
    EXPECT_EQ(bare.GetTrackRect().right, 4);
    EXPECT_EQ(bare.GetTrackRect().bottom, 39);
    EXPECT_EQ(bare.GetThumbMinimum().h, 7);
    EXPECT_EQ(bare.GetImage(), nullptr);

    // The copy rebuilds its own images.
    bar.SetScrollBarLength(30);
    std::unique_ptr<Bar> pCopy(static_cast<Bar *>(bar.Duplicate()));
    ASSERT_NE(pCopy->GetTrackImage(0), nullptr);
    // The stretched track belongs to the bar that built it. Were the pointer shared, destroying
    // one of the two bars would leave the other with a dead image.
    EXPECT_NE(pCopy->GetTrackImage(0), bar.GetTrackImage(0));
    EXPECT_EQ(pCopy->GetTrackImage(0)->GetWidth(), 30);
}

// The context's draws: image, source rectangle, where the source's top
// left lands and the scale.
class PaintRecorder : public threed_test::RecordingRenderContext
{
public:
    struct Draw
    {
        KGLImageObject *pImage;
        KGLImageRect rect;
        double x, y, sx, sy;
    };
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *pRect) override
    {
        KGLAffine affine;
        param.GetTransformation(&affine);
        // The entries a13 and a23 are the translation and a11 and a22 the scale, read from the
        // matrix in the paint parameter. A missing source rectangle is recorded as -1 in all four
        // fields, so it cannot be mistaken for a real one.
        m_draws.push_back({pImage, pRect != nullptr ? *pRect : KGLImageRect(-1, -1, -1, -1), affine.a13, affine.a23,
                           affine.a11, affine.a22});
        return 0;
    }
    // The transformation calls are accepted and ignored, so a recorded draw shows only what the
    // bar put into the paint parameter.
    int PushTransformation() override { return 0; }
    int PopTransformation() override { return 0; }
    int AppendTransformation(const KGLAffine &, uint32_t) override { return 0; }
    std::vector<Draw> m_draws;
};

TEST(SpriteScrollBar, TheProgressImageStretchesItsMiddleToThePosition)
{
    // Track 100 long (t + 1 = 100); a 20-pixel progress image whose
    // stretch rectangle is 5..14 (10 pixels).
    std::unique_ptr<KGLImage> track = Solid(100, 6, 0xFF101010);
    std::unique_ptr<KGLImage> progress = Solid(20, 4, 0xFFFF0000);
    std::unique_ptr<KGLImage> thumb = Solid(8, 6, 0xFF00FF00);
    Bar::ScrollBarStyle style;
    style.orientation = Bar::scrollHorizontal;
    style.marginRight = style.marginBottom = 0;
    style.marginLeft = 3;
    style.bProgressStretch = 1;
    style.progressStretch = {5, 0, 10, 4};
    style.track[0].pImage = track.get();
    style.progress[0].pImage = progress.get();
    style.thumb[0].pImage = thumb.get();
    style.thumb[0].rect = KGLImageRect(0, 0, 8, 6);
    Bar bar;
    bar.SetScrollBarStyle(style);
    bar.SetScrollRange(100, 0);
    // The image is 100 wide and the left margin takes 3, so the track runs over 3..99, which is 97
    // pixels.
    ASSERT_EQ(bar.GetTrackRect().right - bar.GetTrackRect().left + 1, 97);
    const int64_t t1 = 97;
    for (int32_t position : {0, 50, 100})
    {
        SCOPED_TRACE(position);
        bar.SetScrollPos(position, 0);
        PaintRecorder context;
        bar.PaintImage(&context, KGLPaintParam(), bar.GetImage());
        // Track, head, tail, middle (when D > 0), thumb.
        const int64_t D = (10 + t1 - 20) * position / 100;
        ASSERT_EQ(context.m_draws.size(), D > 0 ? 5u : 4u);
        EXPECT_EQ(context.m_draws[0].pImage, bar.GetImage());
        const auto &head = context.m_draws[1];
        EXPECT_EQ(head.rect.x, 0);
        EXPECT_EQ(head.rect.w, 5);
        EXPECT_EQ(head.x, 3);
        const auto &tail = context.m_draws[2];
        EXPECT_EQ(tail.rect.x, 15);
        EXPECT_EQ(tail.rect.w, 5);
        // The tail is drawn after the head but placed by D, at 3 + 5 + 43 = 51 for position 50, so
        // it moves along as the middle grows.
        EXPECT_EQ(tail.x, 3 + 5 + D);
        if (D > 0)
        {
            const auto &middle = context.m_draws[3];
            EXPECT_EQ(middle.rect.x, 5);
            EXPECT_EQ(middle.rect.w, 10);
            EXPECT_EQ(middle.x, 3 + 5);
            // The middle is one scaled draw of the 10-pixel span, so the scale is D / 10: 4.3 at
            // position 50 and 8.7 at 100. Across the bar it stays at 1.
            EXPECT_NEAR(middle.sx, D / 10.0, 1e-5);
            EXPECT_NEAR(middle.sy, 1.0, 1e-6);
        }
        EXPECT_EQ(context.m_draws.back().pImage, thumb.get());
    }
    // At the full position the pieces end at the track's end.
    EXPECT_EQ(5 + (10 + t1 - 20) + 5, t1);

    // A bar too short for the stretched middle (m <= 0) maps points as an
    // unstretched bar does.  c = 96 - 8 = 88; m = 10 + 88 - 200 + 1 < 0.
    std::unique_ptr<KGLImage> longProgress = Solid(200, 4, 0xFFFF0000);
    style.progress[0].pImage = longProgress.get();
    bar.SetScrollBarStyle(style);
    // The divisor is c + 1 = 89, and adding half of it rounds to the nearest: (4400 + 44) / 89 =
    // 49.
    EXPECT_EQ(bar.PositionFromPoint(3 + 44, 0), (44 * 100 + 89 / 2) / 89);
    EXPECT_EQ(bar.PositionFromPoint(3 + 500, 0), 100);
    EXPECT_EQ(bar.PositionFromPoint(-100, 0), 0);
    // With room, the point follows the stretched middle.
    style.progress[0].pImage = progress.get();
    bar.SetScrollBarStyle(style);
    const int64_t m = 10 + 88 - 20 + 1;
    EXPECT_EQ(bar.PositionFromPoint(3 + 2, 0), 0) << "before the stretch";
    // Here m = 79 and the point is measured from the start of the stretch, 5 pixels into the
    // track: (4000 + 39) / 79 = 51. Points before that start give 0, and points m or more past it
    // give the range.
    EXPECT_EQ(bar.PositionFromPoint(3 + 5 + 40, 0), (40 * 100 + m / 2) / m);
    EXPECT_EQ(bar.PositionFromPoint(3 + 5 + m, 0), 100);
}

TEST(SpriteScrollBar, StyleReadFromASkin)
{
    // The decoder and encoder managers are global, so they are released and set up anew to keep an
    // earlier test's state out. The block below ends before the final release, so the skin and the
    // bar are gone by then.
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
    KGLImageDecoderManager::Initialize();
    KGLImageEncoderManager::Initialize();
    {
        std::vector<kglx_test::SkinEntry> entries = {
            {L"system.inf",
             kglx_test::Utf8("<skin><resource><image id='A' src='a.bmp'/><image id='B' src='b.bmp'/></resource>"
                             "<declare_style>"
                             "<style id='scroll'><arrange type='horz'/><track left='2' top='0x3' right='4'/>"
                             "<stretchable x='1' y='2' width='3' height='4'/><bar_stretchable width='9'/>"
                             "<normal bar='A' column='B:RECT(0,0,2,2)' progress='A'/><tracking bar='B'/>"
                             "<disabled column='missing'/></style>"
                             "<style id='progress'><progress_stretchable x='7'/><arrange type='vert'/></style>"
                             "</declare_style></skin>")},
            {L"a.bmp", kglx_test::BitmapBytes(4, 3, 1)},
            {L"b.bmp", kglx_test::BitmapBytes(2, 2, 2)},
        };
        codec_test::MemoryFileInterface file(kglx_test::BuildSkinArchive(entries));
        KGLSkinManager skin;
        ASSERT_EQ(skin.ReadSkin(&file, false), 0);

        Bar::ScrollBarStyle style;
        Bar::ReadScrollBarStyle(&skin, style, skin.FindStyle(L"scroll"));
        EXPECT_EQ(style.orientation, Bar::scrollHorizontal);
        EXPECT_EQ(style.marginLeft, 2);
        EXPECT_EQ(style.marginTop, 3);
        EXPECT_EQ(style.marginRight, 4);
        // Reading changes only what the skin names, so -1 is the value the fresh style started
        // with. A caller can fill in its own defaults before the call.
        EXPECT_EQ(style.marginBottom, -1) << "absent: unchanged";
        EXPECT_EQ(style.stretch.x, 1);
        EXPECT_EQ(style.stretch.h, 4);
        EXPECT_EQ(style.bThumbStretch, 1);
        EXPECT_EQ(style.thumbStretch.x, 1) << "defaults: the stretchable values";
        EXPECT_EQ(style.thumbStretch.w, 9);
        EXPECT_EQ(style.bProgressStretch, 0);
        // The skin's words differ from the style's fields: the bar attribute fills the thumb and
        // the column attribute fills the track.
        EXPECT_EQ(style.thumb[Bar::stateNormal].pImage, skin.GetImage(L"A"));
        EXPECT_EQ(style.track[Bar::stateNormal].pImage, skin.GetImage(L"B"));
        // A part given with RECT points pRect at the rect inside the same style, so the pointer
        // holds only as long as that style object exists and stays where it is.
        EXPECT_EQ(style.track[Bar::stateNormal].pRect, &style.track[Bar::stateNormal].rect);
        EXPECT_EQ(style.progress[Bar::stateNormal].pImage, skin.GetImage(L"A"));
        EXPECT_EQ(style.thumb[Bar::stateTracking].pImage, skin.GetImage(L"B"));
        EXPECT_EQ(style.track[Bar::stateDisabled].pImage, nullptr) << "unresolved: unchanged";

        // Read over the same style on purpose. This skin style has no stretchable element, so the
        // missing y of progress_stretchable comes from the stretch rectangle left by the first
        // read, which is 2.
        Bar::ReadScrollBarStyle(&skin, style, skin.FindStyle(L"progress"));
        EXPECT_EQ(style.orientation, Bar::scrollVertical);
        EXPECT_EQ(style.bProgressStretch, 1);
        EXPECT_EQ(style.progressStretch.x, 7);
        EXPECT_EQ(style.progressStretch.y, 2);

        Bar bar;
        bar.SetScrollBarStyle(style);
        EXPECT_NE(bar.GetTrackImage(Bar::stateNormal), nullptr);
    }
    KGLImageDecoderManager::Release();
    KGLImageEncoderManager::Release();
}

} // namespace
