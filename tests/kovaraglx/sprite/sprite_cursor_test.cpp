// The sprite cursor over replacement input devices (screen position and
// system cursor) and a window with a settable mouse position: hiding after
// the idle time and showing on the first movement, following the mouse or
// not, the standard arrow for a missing cursor, the image replaced only when
// the cursor changes with its hot spot as origin, positions converted
// through the ancestors, and the attribute that keeps the cursor out of hit
// tests.
#include "base/nsl_win32.h"
#include "base/system/ninput_devices.h"
#include "codec/kgl_point.h"
#include "common/kovaragl/kgl_abstract_window.h"
#include "common/kovaraglx/sprite/kglx_sprite_cursor.h"

#include <gtest/gtest.h>

#include <vector>

using namespace KovaraGL;

namespace {

class FakeCursorDevices : public NInputDevices
{
public:
    int GetCursorPosition(tagPOINT *pPoint) override
    {
        if (!m_bPosition)
            return FALSE;
        *pPoint = m_point;
        return TRUE;
    }
    int GetCursorInfo(tagCURSORINFO *pInfo) override
    {
        ++m_nInfoCalls;
        EXPECT_EQ(20u, pInfo->cbSize);
        if (!m_bInfo)
            return FALSE;
        pInfo->flags = CURSOR_SHOWING;
        pInfo->hCursor = m_hCursor;
        pInfo->ptScreenPos = m_point;
        return TRUE;
    }

    POINT m_point{10, 10};
    bool m_bPosition = true;
    HCURSOR m_hCursor = nullptr;
    bool m_bInfo = true;
    int m_nInfoCalls = 0;
};

class MouseWindow : public KGLAbstractWindow
{
public:
    int CaptureMouse() override { return 1; }
    int ReleaseMouse() override { return 1; }
    K3DRenderContextInterface *GetRenderContext(int) override { return nullptr; }
    void ReleaseRenderContext(K3DRenderContextInterface *) override {}
    K3DRenderDevice *GetRenderDevice() override { return nullptr; }
    HWND__ *GetWindowHandle() override { return nullptr; }
    int GetCursorPosition(KGLPoint *pPosition, int nMouseID) override
    {
        EXPECT_EQ(0, nMouseID);
        if (!m_bPosition)
            return 1;
        *pPosition = m_point;
        return 0;
    }

    KGLPoint m_point{0, 0};
    bool m_bPosition = true;
};

// A 32 × 32 monochrome cursor with its hot spot at (x, y).
HCURSOR MakeCursor(int x, int y)
{
    std::vector<BYTE> andPlane(32 * 4, 0x00), xorPlane(32 * 4, 0xFF);
    return ::CreateCursor(::GetModuleHandleA(nullptr), x, y, 32, 32, andPlane.data(), xorPlane.data());
}

class SpriteCursorTest : public ::testing::Test
{
protected:
    void SetUp() override { m_pPrevious = NInputDevices::SetCurrent(&m_devices); }
    void TearDown() override
    {
        NInputDevices::SetCurrent(m_pPrevious);
        for (HCURSOR hCursor : m_cursors)
            ::DestroyCursor(hCursor);
    }
    HCURSOR Cursor(int x, int y)
    {
        HCURSOR hCursor = MakeCursor(x, y);
        EXPECT_NE(nullptr, hCursor);
        m_cursors.push_back(hCursor);
        return hCursor;
    }
    static double X(KGLSprite &sprite) { return sprite.GetParameter().vDst.x; }
    static double Y(KGLSprite &sprite) { return sprite.GetParameter().vDst.y; }

    FakeCursorDevices m_devices;
    NInputDevices *m_pPrevious = nullptr;
    std::vector<HCURSOR> m_cursors;
};

TEST_F(SpriteCursorTest, DefaultsAndOutOfHitTests)
{
    KGLSpriteCursor cursor;
    EXPECT_EQ(0xFu, cursor.GetCursorFlags());
    EXPECT_NE(0u, cursor.GetFlags() & KGLSprite::flagHitTransparent);
    EXPECT_EQ(0x9u, cursor.ModifyCursorFlags(0x0, 0x6));
    EXPECT_EQ(0x3u, cursor.ModifyCursorFlags(0x2, 0x8));
    EXPECT_EQ(nullptr, cursor.GetCursorHandle());

    KGLSprite parent;
    parent.AddChild(new KGLSpriteCursor);
    EXPECT_EQ(1u, parent.GetChildCount());
    // The first is the parent's to delete; the second, only attached, leaves
    // the parent when it is deleted.
    KGLSpriteCursor *pOther = new KGLSpriteCursor;
    parent.AttachChild(pOther);
    EXPECT_EQ(2u, parent.GetChildCount());
    delete pOther;
    EXPECT_EQ(1u, parent.GetChildCount());
}

TEST_F(SpriteCursorTest, StillForTheIdleTimeHidesAndTheFirstMovementShows)
{
    KGLSpriteCursor cursor;
    m_devices.m_hCursor = Cursor(0, 0);
    cursor.UpdateFrame(16);
    EXPECT_EQ(10.0, X(cursor));
    EXPECT_EQ(10.0, Y(cursor));
    EXPECT_EQ(0u, cursor.GetIdleTime()) << "the first position counts as a movement";
    cursor.UpdateFrame(1000);
    cursor.UpdateFrame(1999);
    EXPECT_TRUE(cursor.IsVisible());
    cursor.UpdateFrame(1);
    EXPECT_FALSE(cursor.IsVisible()) << "still for 3000 ms";
    EXPECT_TRUE(cursor.IsHiddenByIdle());
    cursor.UpdateFrame(5000);
    EXPECT_FALSE(cursor.IsVisible());

    m_devices.m_point = POINT{11, 40};
    cursor.UpdateFrame(16);
    EXPECT_TRUE(cursor.IsVisible());
    EXPECT_FALSE(cursor.IsHiddenByIdle());
    EXPECT_EQ(0u, cursor.GetIdleTime());
    EXPECT_EQ(11.0, X(cursor));
    EXPECT_EQ(40.0, Y(cursor));

    // Without 0x8 it never hides; a shorter time-out is kept to.
    cursor.ModifyCursorFlags(0, KGLSpriteCursor::cursorHideIdle);
    cursor.UpdateFrame(10000);
    EXPECT_TRUE(cursor.IsVisible());
    cursor.ModifyCursorFlags(KGLSpriteCursor::cursorHideIdle, 0);
    cursor.SetIdleTimeout(500);
    cursor.UpdateFrame(0);
    EXPECT_FALSE(cursor.IsVisible());

    // No position this frame: no movement, no idle hiding, but the shape.
    m_devices.m_point = POINT{12, 40};
    m_devices.m_bPosition = false;
    cursor.UpdateFrame(16);
    EXPECT_FALSE(cursor.IsVisible());
    EXPECT_EQ(11.0, X(cursor));
}

TEST_F(SpriteCursorTest, WithoutFollowTheSpriteStaysButHidesAndChangesShape)
{
    KGLSpriteCursor cursor;
    cursor.ModifyCursorFlags(0, KGLSpriteCursor::cursorFollowMouse);
    cursor.SetPosition(3, 4);
    m_devices.m_hCursor = Cursor(1, 2);
    cursor.UpdateFrame(16);
    m_devices.m_point = POINT{200, 100};
    cursor.UpdateFrame(16);
    EXPECT_EQ(3.0, X(cursor));
    EXPECT_EQ(4.0, Y(cursor));
    cursor.UpdateFrame(3000);
    EXPECT_FALSE(cursor.IsVisible());
    HCURSOR hOther = Cursor(7, 9);
    m_devices.m_hCursor = hOther;
    cursor.UpdateFrame(16);
    EXPECT_EQ(hOther, cursor.GetCursorHandle());
    EXPECT_EQ(7.0, cursor.GetImageOrigin().x);
    EXPECT_EQ(9.0, cursor.GetImageOrigin().y);
}

TEST_F(SpriteCursorTest, ShapeReplacedOnlyWhenTheHandleChanges)
{
    KGLSpriteCursor cursor;
    HCURSOR hFirst = Cursor(5, 7);
    m_devices.m_hCursor = hFirst;
    cursor.UpdateFrame(16);
    ASSERT_NE(nullptr, cursor.GetImage());
    int32_t w = 0, h = 0;
    cursor.GetImageSize(&w, &h);
    EXPECT_EQ(32, w);
    EXPECT_EQ(32, h);
    EXPECT_EQ(5.0, cursor.GetImageOrigin().x) << "the hot spot is the image origin";
    EXPECT_EQ(7.0, cursor.GetImageOrigin().y);

    // The same handle again: the image is not made anew (a detached image
    // stays detached).
    cursor.AttachImage(nullptr, nullptr);
    cursor.UpdateFrame(16);
    EXPECT_EQ(nullptr, cursor.GetImage());
    // A failing query leaves everything as it is.
    m_devices.m_bInfo = false;
    m_devices.m_hCursor = Cursor(1, 1);
    cursor.UpdateFrame(16);
    EXPECT_EQ(hFirst, cursor.GetCursorHandle());
    EXPECT_EQ(nullptr, cursor.GetImage());
    m_devices.m_bInfo = true;
    cursor.UpdateFrame(16);
    EXPECT_NE(nullptr, cursor.GetImage());
    EXPECT_EQ(1.0, cursor.GetImageOrigin().x);

    // Without 0x4 the system cursor is not asked.
    const int nCalls = m_devices.m_nInfoCalls;
    cursor.ModifyCursorFlags(0, KGLSpriteCursor::cursorSystemShape);
    m_devices.m_hCursor = hFirst;
    cursor.UpdateFrame(16);
    EXPECT_EQ(nCalls, m_devices.m_nInfoCalls);
    EXPECT_EQ(1.0, cursor.GetImageOrigin().x);
}

TEST_F(SpriteCursorTest, NoSystemCursorGivesTheArrowOrNoImage)
{
    m_devices.m_hCursor = nullptr;
    KGLSpriteCursor cursor;
    cursor.UpdateFrame(16);
    EXPECT_EQ(::LoadCursorW(nullptr, IDC_ARROW), cursor.GetCursorHandle());
    EXPECT_NE(nullptr, cursor.GetImage()) << "the standard arrow";

    KGLSpriteCursor bare;
    bare.ModifyCursorFlags(0, KGLSpriteCursor::cursorStandardArrow);
    m_devices.m_hCursor = Cursor(2, 2);
    bare.UpdateFrame(16);
    ASSERT_NE(nullptr, bare.GetImage());
    m_devices.m_hCursor = nullptr;
    bare.UpdateFrame(16);
    EXPECT_EQ(nullptr, bare.GetCursorHandle());
    EXPECT_EQ(nullptr, bare.GetImage());
}

TEST_F(SpriteCursorTest, WindowPositionsPassThroughTheAncestors)
{
    MouseWindow window;
    KGLSprite root;
    root.SetPosition(10, 20);
    KGLSprite *pParent = new KGLSprite;
    pParent->SetPosition(100, 50);
    pParent->SetZoom(2, 2);
    root.AddChild(pParent);
    KGLSpriteCursor *pCursor = new KGLSpriteCursor;
    pParent->AddChild(pCursor);
    pCursor->SetWindow(&window);
    window.m_point = KGLPoint(310, 170);
    pCursor->UpdateFrame(16);
    EXPECT_DOUBLE_EQ(100.0, X(*pCursor));
    EXPECT_DOUBLE_EQ(50.0, Y(*pCursor));
    double point[2];
    pCursor->ToParentPosition(point, 110, 70);
    EXPECT_DOUBLE_EQ(0.0, point[0]);
    EXPECT_DOUBLE_EQ(0.0, point[1]);

    // The window's failure skips the position and the idle time.
    window.m_bPosition = false;
    window.m_point = KGLPoint(0, 0);
    pCursor->UpdateFrame(5000);
    EXPECT_TRUE(pCursor->IsVisible());
    EXPECT_DOUBLE_EQ(100.0, X(*pCursor));

    // Without a window the screen position is taken as it is.
    KGLSpriteCursor loose;
    pParent->AttachChild(&loose);
    loose.ToParentPosition(point, 110, 70);
    EXPECT_EQ(110.0, point[0]);
    EXPECT_EQ(70.0, point[1]);
    pParent->DetachChild(&loose);
}

} // namespace
