// Sprite placement, invalidation, the frame step and painting.
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_action.h"
#include "common/kovaraglx/sprite/kglx_sprite_animator.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "common/kovaraglx/sprite/kglx_sprite_filter.h"
#include "common/kovaraglx/sprite/kglx_sprite_timer.h"
#include "tests/kovaraglx/sprite/sprite_picture_reference.h"
#include "tests/kovaraglx/sprite/sprite_placement_reference.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace KovaraGL;
using kglx_test::SpriteRendererHook;
using kglx_test::SpriteTestRenderer;

namespace {

// A w x h ARGB image filled with one colour, with an origin.
struct SolidImage
{
    // Sprites take this image by address, so a SolidImage has to stay in place and alive for as
    // long as a sprite that shows it is painted.
    KGLImage image;
    SolidImage(int32_t w, int32_t h, uint32_t argb = 0xFFFFFFFF, int32_t ox = 0, int32_t oy = 0)
    {
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which does not
        // compile in a constructor.
        EXPECT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
        image.FillImage(&argb, nullptr);
        image.SetImageOrigin(ox, oy);
    }
};

// Paint calls of plain contexts: the images drawn, in order.
class DrawOrder : public threed_test::RecordingRenderContext
{
public:
    // Nothing is rendered here. The image's address goes into m_images and the parameters into
    // m_params, so a test can check paint order by comparing pointers; returning 0 reports success
    // to the caller.
    int DrawImage(const KGLPaintParam &param, KGLImageObject *pImage, const KGLImageRect *) override
    {
        m_images.push_back(pImage);
        m_params.push_back(param);
        return 0;
    }
    std::vector<KGLImageObject *> m_images;
    std::vector<KGLPaintParam> m_params;
};

// Reference floats are stored as bit patterns, so no decimal conversion can change them. Copying
// the bytes avoids the undefined behaviour of reading an integer through a float pointer;
// 0x3F800000, for example, gives 1.0f.
float Float(uint32_t bits)
{
    float v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

// Within one unit in the last place of the float.
// The reference holds the exact model; the processor's own sine and cosine
// reduce their argument with a shorter pi, so entries that are zero in exact
// arithmetic (cos 90 degrees) come out as different tiny values: those are
// compared absolutely, far below any visible placement.
bool NearFloat(float a, float b)
{
    // The tolerance scales with b, so the reference value belongs second. For b = 100 it is about
    // 1.2e-5; for b = 0 only the absolute 1e-12 is left.
    return std::fabs(a - b) <= std::fabs(b) * 1.2e-7f + 1e-12f;
}

// Runs GetTransform with a throwaway paint parameter and returns just the matrix. The matrix
// starts zeroed and comes back whether or not the call succeeded, so a test of a refused placement
// has to pass pbResult and check it.
KGLAffine TransformOf(KGLSprite &sprite, KGLSprite::View3D *pView = nullptr, int nView = -1, bool *pbResult = nullptr)
{
    KGLAffine affine = {};
    KGLPaintParam param;
    const bool bResult = sprite.GetTransform(&param, &affine, pView, nView);
    if (pbResult != nullptr)
        *pbResult = bResult;
    return affine;
}

// A sprite that notes, into a shared log, each step it takes.
class LoggingSprite : public KGLSprite
{
public:
    explicit LoggingSprite(std::vector<std::string> *pLog, const char *pszName) : m_pLog(pLog), m_pszName(pszName) {}
    // The step is logged before the sprite detaches itself, so the entry appears even when it
    // leaves. The detach happens while the parent is walking its children, and the base step still
    // runs afterwards, so the object must survive DetachChild.
    void UpdateFrame(uint32_t nElapsed) override
    {
        m_pLog->push_back(m_pszName);
        if (m_bDetachSelf && GetParent() != nullptr)
            GetParent()->DetachChild(this);
        KGLSprite::UpdateFrame(nElapsed);
    }
    // Keeps each request in this sprite's own coordinates before the base class passes it up. A
    // null pointer, meaning the whole sprite, is stored as {0, 0, -1, -1}, so a right edge of -1
    // marks a full request in the checks.
    void InvalidateRect(const KGLSpriteRect *pRect) override
    {
        m_requests.push_back(pRect != nullptr ? *pRect : KGLSpriteRect{0, 0, -1, -1});
        KGLSprite::InvalidateRect(pRect);
    }
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
    bool m_bDetachSelf = false;
    std::vector<KGLSpriteRect> m_requests;
};

class LoggingImager : public KGLSprite::Imager
{
public:
    explicit LoggingImager(std::vector<std::string> *pLog) : m_pLog(pLog) {}
    void Update(KGLSprite *, uint32_t) override { m_pLog->push_back("imager"); }
    std::vector<std::string> *m_pLog;
};

class LoggingFilter : public KGLSpriteFilter
{
public:
    explicit LoggingFilter(std::vector<std::string> *pLog) : m_pLog(pLog) {}
    void UpdateFrame(KGLSprite *, uint32_t) override { m_pLog->push_back("filter"); }
    std::vector<std::string> *m_pLog;
};

class LoggingTimer : public KGLSpriteTimer
{
public:
    explicit LoggingTimer(std::vector<std::string> *pLog, bool bRemoveSelf = false)
        : m_pLog(pLog), m_bRemoveSelf(bRemoveSelf)
    {}
    // After RemoveTimer the method touches no member, so it does not depend on the timer still
    // being in the sprite's list. Returning false does not end a timer: the one that stays is
    // called again in the next frame.
    bool OnTimer(KGLSprite *pSprite, uint32_t) override
    {
        m_pLog->push_back("timer");
        if (m_bRemoveSelf)
            pSprite->RemoveTimer(this);
        return false;
    }
    std::vector<std::string> *m_pLog;
    bool m_bRemoveSelf;
};

class LoggingAction : public KGLSprite::Action
{
public:
    explicit LoggingAction(std::vector<std::string> *pLog) : m_pLog(pLog) { SetDuration(1000, 0); }
    void Apply(KGLSprite::Parameter &, double) override { m_pLog->push_back("action"); }
    std::vector<std::string> *m_pLog;
};

} // namespace

TEST(SpritePlacement, AffineAndRectanglesMatchTheModel)
{
    for (const kglx_test::PlacementCase &c : kglx_test::g_placementCases)
    {
        SolidImage image(4, 4, 0xFFFFFFFF, (int32_t)c.originX, (int32_t)c.originY);
        KGLSprite sprite;
        sprite.AttachImage(&image.image, nullptr);
        sprite.SetPosition3D(c.x, c.y, c.z);
        sprite.SetCenter(c.cx, c.cy);
        sprite.SetZoom(c.zoomX, c.zoomY);
        sprite.SetAngle(c.angle);
        // The cross term goes in through the whole parameter block. Reading the block back after
        // the other setters keeps their values; starting from a fresh Parameter would overwrite
        // them.
        KGLSprite::Parameter param = sprite.GetParameter();
        param.xyCross = c.cross;
        sprite.SetParameter(param);
        const KGLAffine a = TransformOf(sprite);
        // The reference stores the matrix by columns: the image of the x axis, the image of the y
        // axis, then the translation. Listing the fields row by row would compare the wrong
        // entries.
        const float m[6] = {a.a11, a.a21, a.a12, a.a22, a.a13, a.a23};
        for (int i = 0; i < 6; ++i)
            EXPECT_TRUE(NearFloat(m[i], Float(c.m[i]))) << "case " << c.x << ", " << c.angle << ": m" << i;
        for (int r = 0; r < 2; ++r)
        {
            const int32_t *l = kglx_test::g_placementRects[r];
            KGLSpriteRect rect = {l[0], l[1], l[2], l[3]};
            // The rectangle is converted in place, so it is built anew from the table for each
            // pass.
            ASSERT_TRUE(sprite.LocalRectToParent(rect));
            EXPECT_EQ(rect.left, c.rects[r][0]) << "case " << c.x << ", rect " << r;
            EXPECT_EQ(rect.top, c.rects[r][1]) << "case " << c.x << ", rect " << r;
            EXPECT_EQ(rect.right, c.rects[r][2]) << "case " << c.x << ", rect " << r;
            EXPECT_EQ(rect.bottom, c.rects[r][3]) << "case " << c.x << ", rect " << r;
        }
    }
}

TEST(SpritePlacement, IdentityTranslationAndSingularZoom)
{
    KGLSprite sprite;
    KGLAffine a = TransformOf(sprite);
    EXPECT_EQ(a.a11, 1.0f);
    EXPECT_EQ(a.a22, 1.0f);
    EXPECT_EQ(a.a21, 0.0f);
    EXPECT_LT(std::fabs(a.a12), 1e-7f);

    // Left and top round down: 0 + 2.5 gives 2, and 0 - 0.5 gives -1, where truncation would give
    // 0. The far edges do not follow that rule: 9 + 2.5 = 11.5 comes back as 11, but 9 - 0.5 = 8.5
    // comes back as 9.
    sprite.SetPosition(2.5, -0.5);
    KGLSpriteRect rect = {0, 0, 9, 9};
    ASSERT_TRUE(sprite.LocalRectToParent(rect));
    EXPECT_EQ(rect.left, 2);
    EXPECT_EQ(rect.top, -1);
    EXPECT_EQ(rect.right, 11);
    EXPECT_EQ(rect.bottom, 9);

    // Points are not rounded. With zoom 1 and no angle the inverse just subtracts the position: 10
    // - 2.5 = 7.5 and 20 + 0.5 = 20.5. LocalToParent then has to bring x back to 10.
    K2DVector point{10.0, 20.0};
    ASSERT_TRUE(sprite.ParentToLocal(point));
    EXPECT_DOUBLE_EQ(point.x, 7.5);
    EXPECT_DOUBLE_EQ(point.y, 20.5);
    ASSERT_TRUE(sprite.LocalToParent(point));
    EXPECT_DOUBLE_EQ(point.x, 10.0);

    // A zoom of zero: no division, the points collapse near the origin.
    sprite.SetZoom(0.0, 0.0);
    point = K2DVector{100.0, 100.0};
    ASSERT_TRUE(sprite.ParentToLocal(point));
    EXPECT_TRUE(std::isfinite(point.x) && std::isfinite(point.y));
    EXPECT_LT(std::fabs(point.x) + std::fabs(point.y), 1e-3);
}

TEST(SpritePlacement, RegulateCenterKeepsTheSpriteInPlace)
{
    SolidImage image(20, 10, 0xFFFFFFFF, 3, 2);
    const int aligns[] = {KGLSprite::regCenter,
                          KGLSprite::regLeft,
                          KGLSprite::regRight,
                          KGLSprite::regTop,
                          KGLSprite::regBottom,
                          KGLSprite::regLeft | KGLSprite::regTop,
                          KGLSprite::regRight | KGLSprite::regBottom};
    for (int nAlign : aligns)
    {
        KGLSprite sprite;
        sprite.AttachImage(&image.image, nullptr);
        sprite.SetPosition(50, 40);
        sprite.SetCenter(1, 1);
        sprite.SetZoom(2.0, 1.5);
        sprite.SetAngle(30);
        // Local point (0, 0) serves as the probe. Moving the centre alone would shift it under
        // this zoom and angle, so it stays put only if RegulateCenter also corrects the position.
        K2DVector before{0.0, 0.0};
        ASSERT_TRUE(sprite.LocalToParent(before));
        ASSERT_TRUE(sprite.RegulateCenter(nAlign, 0.5, -1.0));
        K2DVector after{0.0, 0.0};
        ASSERT_TRUE(sprite.LocalToParent(after));
        EXPECT_NEAR(after.x, before.x, 1e-3) << nAlign;
        EXPECT_NEAR(after.y, before.y, 1e-3) << nAlign;
        // The anchor is taken in image pixels plus the offset (0.5, -1). On the 20 x 10 image,
        // left is 0 + 0.5, centre 10 + 0.5 and right 19 + 0.5, counting from the last pixel;
        // likewise top is -1, middle 5 - 1 = 4 and bottom 9 - 1 = 8.
        const double ax = (nAlign & 2) ? 19.5 : ((nAlign & 1) ? 0.5 : 10.5);
        const double ay = (nAlign & 32) ? 8.0 : ((nAlign & 16) ? -1.0 : 4.0);
        // The centre is measured from the image origin (3, 2), so the origin is subtracted. For
        // right and bottom that gives 19.5 - 3 = 16.5 and 8 - 2 = 6.
        EXPECT_DOUBLE_EQ(sprite.GetParameter().vCenter.x, ax - 3) << nAlign;
        EXPECT_DOUBLE_EQ(sprite.GetParameter().vCenter.y, ay - 2) << nAlign;
    }
}

TEST(SpritePlacement, ThreeDimensionalView)
{
    KGLSprite::View3D view;
    KGLSprite sprite;
    sprite.ModifySpriteFlags(KGLSprite::flagZScale, 0);
    sprite.SetPosition3D(100, 100, 512);
    KGLAffine a = TransformOf(sprite, &view);
    EXPECT_NEAR(a.a11, 1.0f, 1e-6);
    EXPECT_NEAR(a.a13, 100.0f, 1e-3);
    EXPECT_NEAR(a.a23, 100.0f, 1e-3);

    // The expected numbers fit a scale of 512 / z about the point (320, 240). At z = 1024 the
    // scale is 0.5, so x becomes 320 + (100 - 320) * 0.5 = 210 and y becomes 240 + (100 - 240) *
    // 0.5 = 170. At z = 512 the position is unchanged.
    sprite.SetPosition3D(100, 100, 1024);
    a = TransformOf(sprite, &view);
    EXPECT_NEAR(a.a11, 0.5f, 1e-6);
    EXPECT_NEAR(a.a22, 0.5f, 1e-6);
    EXPECT_NEAR(a.a13, 210.0f, 1e-3);
    EXPECT_NEAR(a.a23, 170.0f, 1e-3);

    bool bResult = true;
    // This close to the eye the placement is refused: GetTransform returns false, and Paint must
    // then skip the image instead of drawing it with a meaningless matrix.
    sprite.SetPosition3D(100, 100, 0.5);
    TransformOf(sprite, &view, -1, &bResult);
    EXPECT_FALSE(bResult);
    SolidImage image(2, 2);
    sprite.AttachImage(&image.image, nullptr);
    DrawOrder context;
    sprite.Paint(&context, &view, -1);
    EXPECT_TRUE(context.m_images.empty());

    // Flat placement: only the eyes' parallax.
    KGLSprite flat;
    flat.SetPosition3D(100, 100, 512);
    EXPECT_NEAR(TransformOf(flat, &view, 0).a13, 100.0f, 1e-4);
    // The shift is zero at depth 512 and grows behind it: at 1024 view 0 moves 5 to the right and
    // view 1 moves 5 to the left. View -1 stands for no particular eye and gets no shift.
    flat.SetPosition3D(100, 100, 1024);
    EXPECT_NEAR(TransformOf(flat, &view, 0).a13, 105.0f, 1e-4);
    EXPECT_NEAR(TransformOf(flat, &view, 1).a13, 95.0f, 1e-4);
    EXPECT_NEAR(TransformOf(flat, &view, -1).a13, 100.0f, 1e-4);
}

// A child that, in its own Paint, stays, leaves its parent's list, moves to
// another parent or removes (deletes) itself.
class LeavingSprite : public KGLSprite
{
public:
    enum Mode
    {
        stay,
        leave,
        move,
        die
    };
    LeavingSprite(std::vector<std::string> *pLog, const char *pszName, Mode mode, KGLSprite *pOther)
        : m_pLog(pLog), m_pszName(pszName), m_mode(mode), m_pOther(pOther)
    {}
    void Paint(KGLPaintContextInterface *pContext, View3D *pView, int nView) override
    {
        // The log pointer and the name are copied first because the die case deletes this object
        // inside the switch. The last line may therefore use locals only.
        std::vector<std::string> *pLog = m_pLog;
        const std::string name = m_pszName;
        KGLSprite::Paint(pContext, pView, nView);
        KGLSprite *pParent = GetParent();
        switch (m_mode)
        {
        case stay:
            break;
        case leave:
            pParent->DetachChild(this);
            break;
        case move:
            // The sprite is attached to the new parent without being detached from the old one.
            // The test then expects it gone from the old parent's list, so AttachChild has to take
            // care of that.
            m_pOther->AttachChild(this);
            break;
        case die:
            pParent->RemoveChild(this);
            break;
        }
        pLog->push_back("paint " + name);
    }
    void OnPostPaint(int) override { m_pLog->push_back("post " + std::string(m_pszName)); }
    std::vector<std::string> *m_pLog;
    const char *m_pszName;
    Mode m_mode;
    KGLSprite *m_pOther;
};

TEST(SpritePaint, ChildLeavingTheListInItsPaintGetsNoPostPaint)
{
    struct Case
    {
        LeavingSprite::Mode mode;
        bool bPost;
    };
    const Case cases[] = {
        {LeavingSprite::stay, true},
        {LeavingSprite::leave, false},
        {LeavingSprite::move, false},
        {LeavingSprite::die, false},
    };
    for (const Case &c : cases)
    {
        std::vector<std::string> log;
        // Declared before root, so it is destroyed after it and is still valid as the target of a
        // move while root paints.
        KGLSprite other;
        KGLSprite root;
        // Children paint from the last entry (the highest priority):
        // "before", the subject, "after"; the siblings keep their post-paint.
        LeavingSprite *pAfter = new LeavingSprite(&log, "after", LeavingSprite::stay, nullptr);
        LeavingSprite *pSubject = new LeavingSprite(&log, "subject", c.mode, &other);
        LeavingSprite *pBefore = new LeavingSprite(&log, "before", LeavingSprite::stay, nullptr);
        pAfter->ChangePriority(1);
        pSubject->ChangePriority(2);
        pBefore->ChangePriority(3);
        // The children are added in the reverse of their priority order. List position comes from
        // ChangePriority, which is why it is called before each child is added.
        root.AddChild(pBefore);
        root.AddChild(pSubject);
        root.AddChild(pAfter);
        DrawOrder context;
        root.Paint(&context, nullptr, -1);
        std::vector<std::string> expected = {"paint before", "post before", "paint subject"};
        if (c.bPost)
            expected.push_back("post subject");
        expected.push_back("paint after");
        expected.push_back("post after");
        EXPECT_EQ(log, expected) << "mode " << c.mode;
        // In the die case pSubject points to a deleted sprite, so it is not even looked up.
        if (c.mode != LeavingSprite::die)
        {
            EXPECT_EQ(root.IndexOfChild(pSubject) >= 0, c.bPost) << "mode " << c.mode;
        }
        // After leave or move no owning list holds the subject, so the test deletes it, first
        // taking it out of the other parent's list in the move case. In the stay case it is left
        // to root.
        if (c.mode == LeavingSprite::leave || c.mode == LeavingSprite::move)
        {
            other.DetachChild(pSubject);
            delete pSubject;
        }
    }
}

// The z-scaled children sharing a priority are painted by falling z, while the rest keep the usual
// order from the last entry. In the fourth case depths 30, 20 and 10 give members 2, 3, 1, and
// then the unscaled member 0. In the fifth, members 0 and 2 share depth 30 and are painted in list
// order, not from the last.
TEST(SpritePaint, DepthGroupsPaintFarFirstOnce)
{
    struct Member
    {
        int32_t nPriority;
        bool bZScale;
        double z;
    };
    struct Case
    {
        std::vector<Member> members;
        // Indexes into members, in paint order.
        std::vector<int> order;
    };
    // Members are listed in priority order; children paint from the last.
    const Case cases[] = {
        {{{5, true, 10}, {5, true, 20}}, {1, 0}},
        {{{5, true, 20}, {5, true, 10}}, {0, 1}},
        {{{5, true, 10}}, {0}},
        {{{1, false, 0}, {5, true, 10}, {5, true, 30}, {5, true, 20}}, {2, 3, 1, 0}},
        {{{5, true, 30}, {5, true, 10}, {5, true, 30}, {9, false, 0}}, {3, 0, 2, 1}},
        {{{5, true, 10}, {6, true, 50}, {6, true, 40}}, {1, 2, 0}},
    };
    for (const Case &c : cases)
    {
        // Pointers and not values: the sprites keep image addresses, and a growing vector of
        // values would move the images.
        std::vector<SolidImage *> images;
        KGLSprite root;
        for (const Member &m : c.members)
        {
            images.push_back(new SolidImage(1, 1));
            KGLSprite *pChild = new KGLSprite;
            pChild->ChangePriority(m.nPriority);
            pChild->AttachImage(&images.back()->image, nullptr);
            if (m.bZScale)
                pChild->ModifySpriteFlags(KGLSprite::flagZScale, 0);
            pChild->SetPosition3D(0, 0, m.z);
            root.AddChild(pChild);
        }
        DrawOrder context;
        root.Paint(&context, nullptr, -1);
        // Catches a child drawn twice or left out, and protects the indexing in the loop below.
        ASSERT_EQ(context.m_images.size(), c.order.size());
        for (size_t i = 0; i < c.order.size(); ++i)
            EXPECT_EQ(context.m_images[i], &images[c.order[i]]->image) << "draw " << i;
        for (SolidImage *p : images)
            delete p;
    }
}

TEST(SpritePaint, PaintsThroughTheRenderContextAndTheDrawList)
{
    SpriteRendererHook hook;
    SolidImage red(4, 4, 0xFFFF0000);
    SolidImage blue(2, 2, 0xFF0000FF);
    KGLSprite root;
    root.SetPosition(2, 3);
    KGLSprite *pChild = new KGLSprite;
    pChild->AttachImage(&red.image, nullptr);
    pChild->SetPosition(4, 4);
    pChild->SetZoom(2, 2);
    root.AddChild(pChild);
    KGLSprite *pFront = new KGLSprite;
    pFront->AttachImage(&blue.image, nullptr);
    pFront->SetPosition(6, 6);
    pFront->SetTransparency(128);
    // Children paint from the highest priority down, so the lower priority puts the blue sprite
    // after the red one and therefore on top.
    pFront->ChangePriority(-1);
    root.AddChild(pFront);

    const uint32_t clear = 0xFF000000;
    SolidImage direct(16, 16, clear);
    SolidImage listed(16, 16, clear);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&direct.image, nullptr, nullptr);
        root.Paint(&context, nullptr, -1);
        context.Finish();
        context.DetachTargetImage();
    }
    // Red starts at (2 + 4, 3 + 4) = (6, 7) and, zoomed to 8 x 8, ends at (13, 14). The samples
    // are its first pixel, one inside it and the first one diagonally past its end.
    uint32_t argb = 0;
    direct.image.GetPixelColor(&argb, 6, 7);
    EXPECT_EQ(argb, 0xFFFF0000u);
    direct.image.GetPixelColor(&argb, 12, 13);
    EXPECT_EQ(argb, 0xFFFF0000u);
    direct.image.GetPixelColor(&argb, 14, 15);
    EXPECT_EQ(argb, clear);
    // Blue covers (8, 9) to (9, 10), so this is its last pixel. About half of 255 is expected in
    // both channels; the range 0x60 to 0xA0 leaves room for rounding in the blend.
    direct.image.GetPixelColor(&argb, 9, 10);
    // Blue at transparency 128 over red.
    EXPECT_GT(argb & 0xFF, 0x60u);
    EXPECT_LT(argb & 0xFF, 0xA0u);
    EXPECT_GT((argb >> 16) & 0xFF, 0x60u);
    EXPECT_LT((argb >> 16) & 0xFF, 0xA0u);

    // Collecting the draws and replaying them must give the same picture as painting directly, so
    // the two targets are compared pixel by pixel with no tolerance.
    KGLDrawImageParamList list;
    root.CollectDrawImageParams(&list, nullptr, -1);
    // The root has no image: two draws.
    EXPECT_EQ(list.GetCount(), 2u);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&listed.image, nullptr, nullptr);
        list.Paint(&context);
        context.Finish();
        context.DetachTargetImage();
    }
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
        {
            uint32_t a = 0, b = 0;
            direct.image.GetPixelColor(&a, x, y);
            listed.image.GetPixelColor(&b, x, y);
            ASSERT_EQ(a, b) << x << ", " << y;
        }
}

TEST(SpriteInvalidation, RectanglesClimbAndStatesChange)
{
    std::vector<std::string> log;
    SolidImage image(5, 5);
    LoggingSprite root(&log, "root");
    LoggingSprite *pMid = new LoggingSprite(&log, "mid");
    pMid->SetPosition(10, 20);
    LoggingSprite *pLeaf = new LoggingSprite(&log, "leaf");
    pLeaf->AttachImage(&image.image, nullptr);
    pLeaf->SetPosition(3, 4);
    pMid->AddChild(pLeaf);
    root.AddChild(pMid);
    root.Draw(-1);
    EXPECT_FALSE(root.IsDirty());
    EXPECT_FALSE(pLeaf->IsDirty());

    // Building the tree and the first Draw may have left requests behind; clearing them lets the
    // size checks count only what the next call causes.
    root.m_requests.clear();
    pMid->m_requests.clear();
    const KGLSpriteRect rect = {0, 0, 1, 1};
    // Each level adds its own position: (0, 0, 1, 1) in the leaf becomes (3, 4, 4, 5) in mid, and
    // with mid at (10, 20) becomes (13, 24, 14, 25) in root.
    pLeaf->InvalidateRect(&rect);
    ASSERT_EQ(pMid->m_requests.size(), 1u);
    EXPECT_EQ(pMid->m_requests[0].left, 3);
    EXPECT_EQ(pMid->m_requests[0].bottom, 5);
    ASSERT_EQ(root.m_requests.size(), 1u);
    EXPECT_EQ(root.m_requests[0].left, 13);
    EXPECT_EQ(root.m_requests[0].top, 24);
    EXPECT_EQ(root.m_requests[0].right, 14);
    EXPECT_EQ(root.m_requests[0].bottom, 25);
    // The dirty state is 0 when clean, 1 when a part needs redrawing and 2 when the whole sprite
    // does.
    EXPECT_EQ(root.GetDirtyState(), 1);

    // The state falls only after the second eye.
    root.Draw(0);
    EXPECT_EQ(root.GetDirtyState(), 1);
    root.Draw(1);
    EXPECT_EQ(root.GetDirtyState(), 0);

    // Nothing to show: the parent redraws wholly.
    LoggingSprite *pEmpty = new LoggingSprite(&log, "empty");
    root.AttachChild(pEmpty);
    root.Draw(-1);
    root.m_requests.clear();
    pEmpty->InvalidateSprite();
    ASSERT_EQ(root.m_requests.size(), 1u);
    EXPECT_EQ(root.m_requests[0].right, -1);
    EXPECT_EQ(root.GetDirtyState(), 2);
    // The sprite came in through AttachChild, so removing it does not delete it and the test has
    // to.
    root.RemoveChild(pEmpty);
    delete pEmpty;

    // A rectangle that covers the buffer makes the whole buffer dirty.
    KGLSprite buffered;
    ASSERT_EQ(buffered.CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
    buffered.Draw(-1);
    EXPECT_EQ(buffered.GetDirtyState(), 0);
    const KGLSpriteRect corner = {0, 0, 3, 3};
    buffered.InvalidateRect(&corner);
    EXPECT_EQ(buffered.GetDirtyState(), 1);
    const KGLSpriteRect rest = {2, 2, 7, 7};
    // Neither rectangle covers the 8 x 8 buffer, and pixel (7, 0) is in neither. The state still
    // becomes 2, because the dirty area is kept as one enclosing rectangle, here (0, 0) to (7, 7)
    // with inclusive edges.
    buffered.InvalidateRect(&rest);
    EXPECT_EQ(buffered.GetDirtyState(), 2);
}

TEST(SpriteFrameStep, OrderOfTheStep)
{
    std::vector<std::string> log;
    KGLSprite sprite;
    sprite.SetImager(new LoggingImager(&log));
    sprite.AddFilter(new LoggingFilter(&log));
    sprite.AddTimer(new LoggingTimer(&log));
    sprite.AddAction(new LoggingAction(&log));
    sprite.AddChild(new LoggingSprite(&log, "child"));
    // Only the step itself is checked, so whatever was logged while the parts were being added is
    // dropped.
    log.clear();
    sprite.UpdateFrame(10);
    const std::vector<std::string> expected = {"imager", "filter", "timer", "action", "child"};
    EXPECT_EQ(log, expected);
}

TEST(SpriteFrameStep, ChangesDuringTheWalk)
{
    std::vector<std::string> log;
    KGLSprite root;
    LoggingSprite a(&log, "a"), b(&log, "b"), c(&log, "c");
    a.ChangePriority(1);
    b.ChangePriority(2);
    c.ChangePriority(3);
    root.AttachChild(&a);
    root.AttachChild(&b);
    root.AttachChild(&c);
    // b leaves the list while root is walking it. c must still get its step, neither skipped
    // because the entries moved up nor called twice. The walk goes from the lowest priority, the
    // opposite of painting.
    b.m_bDetachSelf = true;
    root.UpdateFrame(5);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(root.GetChildCount(), 2u);

    // A plain timer runs once and leaves; a timer removing itself is not
    // called again and leaves no entry.
    std::vector<std::string> timerLog;
    // Both timers are declared before the sprite that uses them, so they outlive it, and they are
    // attached rather than added because they live on the stack.
    LoggingTimer selfRemoving(&timerLog, true);
    LoggingTimer staying(&timerLog);
    KGLSprite timed;
    timed.AddTimer(new KGLSpriteTimer);
    timed.AttachTimer(&selfRemoving);
    timed.AttachTimer(&staying);
    timed.UpdateFrame(1);
    // The first step logs both timers and leaves only the staying one in the list. The second step
    // logs that one alone, which makes three entries.
    EXPECT_EQ(timerLog.size(), 2u);
    EXPECT_EQ(timed.GetTimers().GetLength(), 1u);
    timed.UpdateFrame(1);
    EXPECT_EQ(timerLog.size(), 3u);
    EXPECT_EQ(timed.GetTimers().GetAt(0), &staying);
    // a, b and c were declared after root and are destroyed before it. Without this call root's
    // destructor would still hold pointers to dead sprites.
    root.DetachAllChildren();
}

namespace {

// A child whose Draw waits until the test lets it go.
class BlockingSprite : public KGLSprite
{
public:
    // The count goes up before m_bEntered is set, so a test that sees the flag also sees the draw
    // counted. The members are atomic because the painter thread and the test thread use them at
    // the same time.
    void Draw(int nView) override
    {
        ++m_nDraws;
        m_bEntered = true;
        while (!m_bRelease)
            std::this_thread::yield();
        KGLSprite::Draw(nView);
    }
    std::atomic<int> m_nDraws{0};
    std::atomic<bool> m_bEntered{false};
    std::atomic<bool> m_bRelease{false};
};

} // namespace

TEST(SpriteFrameStep, SecondDrawBufferReturnsAtOnce)
{
    SpriteRendererHook hook;
    KGLSprite sprite;
    ASSERT_EQ(sprite.CreateBuffer(4, 4, formatARGB, 32, 0, false, false, 1), 0);
    BlockingSprite child;
    sprite.AttachChild(&child);
    std::thread painter([&] { sprite.DrawBuffer(-1); });
    while (!child.m_bEntered)
        std::this_thread::yield();
    // The painter is still inside the child's Draw here. A call that waited for it, or that drew
    // the child again, would never return, since the child is released only further down; a
    // failure therefore shows up as a hang.
    sprite.DrawBuffer(-1);
    EXPECT_EQ(child.m_nDraws, 1);
    child.m_bRelease = true;
    painter.join();
    EXPECT_EQ(child.m_nDraws, 1);
    EXPECT_EQ(sprite.GetDirtyState(), 0);
    // The child is declared after the sprite and dies first, so it has to leave the list before
    // the sprite is destroyed.
    sprite.DetachAllChildren();
}

namespace {

// The image goes into the caller's vector behind a unique_ptr, so its address holds when the
// vector grows. The vector must outlive the returned sprite, which the caller hands to a parent
// through AddChild.
KGLSprite *SolidSprite(std::vector<std::unique_ptr<SolidImage>> &images, int32_t w, int32_t h, uint32_t argb, double x,
                       double y, int32_t nPriority)
{
    images.emplace_back(new SolidImage(w, h, argb));
    KGLSprite *pSprite = new KGLSprite;
    pSprite->AttachImage(&images.back()->image, nullptr);
    pSprite->SetPosition(x, y);
    pSprite->ChangePriority(nPriority);
    return pSprite;
}

} // namespace

TEST(SpritePaint, PictureOfAThreeLevelTreeMatchesTheModel)
{
    SpriteRendererHook hook;
    std::vector<std::unique_ptr<SolidImage>> images;
    // Paint flags of nearest sampling, the model's.
    const uint32_t nDefaultFlags = KGLSprite::GetDefaultFlags();
    // The default flags are shared by all sprites. They are set before the tree is built and put
    // back once it is complete but before it is drawn, so the sprites have to pick them up when
    // they are created.
    KGLSprite::SetDefaultFlags((uint32_t)paintUnsmoothStretch);
    KGLSprite root;
    KGLSprite *pL1 = SolidSprite(images, 8, 8, 0xFFFF0000, 4, 4, 3);
    pL1->SetZoom(2, 2);
    root.AddChild(pL1);
    KGLSprite *pL2 = SolidSprite(images, 10, 6, 0xFF00FF00, 22, 8, 2);
    pL2->SetAngle(90);
    pL2->SetTransparency(128);
    root.AddChild(pL2);

    KGLSprite *pMiddle = new KGLSprite;
    ASSERT_EQ(pMiddle->CreateBuffer(48, 40, formatARGB, 32, 0, false, false, 1), 0);
    // The fill has an alpha of only 0x40, so the reference also covers blending a translucent
    // buffer onto the target.
    pMiddle->SetFillBackColor(0x40000040, true);
    pMiddle->SetPosition(20, 60);
    pMiddle->ChangePriority(1);
    KGLSprite *pM1 = SolidSprite(images, 12, 12, 0xFF0000FF, 2, 3, 3);
    auto *pDrawer = new KGLSpriteFilterTransparencyDrawer;
    pDrawer->SetParameterTransform(0, 0, 0, 0, 64, 0);
    pDrawer->SetFilterParameters(0, 0);
    pM1->AddFilter(pDrawer);
    pMiddle->AddChild(pM1);
    KGLSprite *pM2 = new KGLSprite;
    ASSERT_EQ(pM2->CreateBuffer(16, 16, formatARGB, 32, 0, false, false, 1), 0);
    pM2->SetFillBackColor(0xFFFFFF00, true);
    pM2->SetPosition(24, 20);
    pM2->ChangePriority(2);
    KGLImage mask;
    ASSERT_EQ(mask.CreateImage(16, 16, formatGray, 8, 0, 1, 0), 0);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
        {
            // A ramp from 0 at (0, 0) to 16 * 15 + 15 = 255 at (15, 15), in which each byte value
            // occurs exactly once, so the alpha filter is exercised over its full range of mask
            // values.
            const uint8_t m = (uint8_t)(16 * x + y);
            mask.SetPixel(x, y, &m);
        }
    auto *pAlpha = new KGLSpriteFilterBlendAlpha;
    pAlpha->SetMask(&mask);
    pM2->AddFilter(pAlpha);
    pM2->SetFilterParam(128);
    pMiddle->AddChild(pM2);
    KGLSprite *pM3 = SolidSprite(images, 6, 4, 0xFFC0C0C0, 40, 4, 1);
    pM3->SetAngle(90);
    pM3->SetZoom(2, 2);
    pMiddle->AddChild(pM3);
    root.AddChild(pMiddle);
    KGLSprite::SetDefaultFlags(nDefaultFlags);

    SolidImage target(128, 128, 0xFF000000);
    // The tree contains buffered sprites. Draw renders their children into the buffers, and Paint
    // then places the finished buffers on the target, so the order matters.
    root.Draw(-1);
    {
        K3DRenderContext context;
        context.AttachTargetImage(&target.image, nullptr, nullptr);
        root.Paint(&context, nullptr, -1);
        context.Finish();
        context.DetachTargetImage();
    }
    // The reference is run-length coded, each run being a length and a colour. nPixel counts on
    // across runs, row by row over a width of 128: pixel 300 is x = 44, y = 2.
    uint32_t nPixel = 0;
    int nMismatches = 0;
    for (const auto &run : kglx_test::g_pictureRuns)
        for (uint32_t i = 0; i < run[0]; ++i, ++nPixel)
        {
            uint32_t argb = 0;
            target.image.GetPixelColor(&argb, nPixel % 128, nPixel / 128);
            // Each mismatch is counted, but only the first ten are reported, so a wholly wrong
            // picture does not flood the output.
            if (argb != run[1] && nMismatches++ < 10)
                ADD_FAILURE() << "pixel " << nPixel % 128 << ", " << nPixel / 128 << ": " << std::hex << argb
                              << " instead of " << run[1];
        }
    // Makes sure the runs add up to the whole picture; a table that was too short would otherwise
    // leave the remaining pixels unchecked without a failure.
    EXPECT_EQ(nPixel, 128u * 128u);
    EXPECT_EQ(nMismatches, 0);
}
