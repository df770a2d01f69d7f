// The multi-view sprite: per-view buffers, dirty regions, enable flags,
// transparency and eye transforms, the secondary buffer's body, and two
// views drawn from two threads.
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/window/kgl_secondary_view_producer.h"
#include "common/kovaragl/window/kgl_window_view_framework.h"
#include "common/kovaraglx/sprite/kglx_saved_body.h"
#include "common/kovaraglx/sprite/kglx_sprite_multi_view.h"
#include "tests/kovaraglx/sprite/sprite_body_support.h"
#include "tests/kovaraglx/sprite/sprite_multi_view_reference.h"
#include "tests/support/kovaraglx/sprite_test_renderer.h"
#include "win32/kovara/ksys_startup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace KovaraGL;
using kglx_test::FixedStream;
using kglx_test::SpriteRendererHook;
using SecondaryBuffer = KGLSpriteMultiView::SecondaryBuffer;

namespace {

// Opaque black, used both to clear targets and to judge them: a target pixel that still reads
// kClear after a frame was not painted by the sprite.
constexpr uint32_t kClear = 0xFF000000;
constexpr uint32_t kRed = 0xFFFF0000;

// Serves as a view key. The tests compare its address and bind it to a thread, and BeginRender can
// answer null because PaintFrame is given its own render context.
class FakeProducer : public KGLSecondaryViewProducer
{
public:
    K3DRenderContextInterface *BeginRender(KGLAbstractWindow *) override { return nullptr; }
    void EndRender(KGLAbstractWindow *, K3DRenderContextInterface *) override {}
    void Present(KGLAbstractWindow *, bool) override {}
    bool IsStereo() override { return false; }
    bool HidesMainView() override { return false; }
    bool IsActive() override { return true; }
};

// The calling thread draws the producer's view while this lives.
class ViewBinding
{
public:
    explicit ViewBinding(KGLSecondaryViewProducer *pProducer)
    {
        KGLWindowViewFramework::SetCurrentSecondaryViewProducer(pProducer);
    }
    // Puts the thread back on the primary view, not on the producer bound before, so two bindings
    // on one thread must not overlap.
    ~ViewBinding() { KGLWindowViewFramework::SetCurrentSecondaryViewProducer(nullptr); }
    // A copy would unbind the view when it is destroyed, while the first binding still lives.
    ViewBinding(const ViewBinding &) = delete;
    ViewBinding &operator=(const ViewBinding &) = delete;
};

struct SolidImage
{
    KGLImage image;
    SolidImage(int32_t w, int32_t h, uint32_t argb)
    {
        // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function,
        // which a constructor cannot use. A failed creation is recorded and the test goes on.
        EXPECT_EQ(image.CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
        image.FillImage(&argb, nullptr);
    }
    void Fill(uint32_t argb) { image.FillImage(&argb, nullptr); }
};

uint32_t PixelOf(KGLImageObject &image, uint32_t x, uint32_t y)
{
    // Starts at 0, which is none of the colours the tests look for, so a read that leaves it alone
    // cannot pass for a match.
    uint32_t argb = 0;
    image.GetPixelColor(&argb, x, y);
    return argb;
}

KGLImageInfo InfoOf(KGLImageObject &image)
{
    KGLImageInfo info;
    EXPECT_EQ(image.GetImageInfo(&info), 0);
    return info;
}

// One window frame of the tree for the producer's view (null: the primary
// view), painted into the target after clearing it, under the tree's lock
// as the window sprite paints.
void PaintFrame(KGLSprite &root, KGLSecondaryViewProducer *pProducer, K3DRenderContext &context, KGLImage &target)
{
    // Declared before the lock is taken, so the view is unbound on return, after Unlock, and also
    // when the ASSERT below leaves early.
    ViewBinding binding(pProducer);
    // A failed lock ends this function only. The caller carries on with the failure recorded and
    // the target as it was.
    ASSERT_EQ(root.Lock(), 0);
    context.AttachTargetImage(&target, nullptr, nullptr);
    // The tests reuse one context for many frames, so no transform may carry over into the clear
    // and the paint.
    context.ResetTransformation();
    context.FillClearTarget(kClear, 0);
    // Draw, Paint and OnPostPaint run in this order under one binding and one hold of the lock.
    // The -1 is the eye argument; the transform tests pass 0 and 1 to ask for a given eye.
    root.Draw(-1);
    root.Paint(&context, nullptr, -1);
    root.OnPostPaint(-1);
    // Comes before the target is detached, so that the drawing is complete when the caller reads
    // pixels from the image.
    context.Finish();
    context.DetachTargetImage();
    root.Unlock();
}

// A root that counts the redraw requests reaching it.
class CountingRoot : public KGLSprite
{
public:
    // Counts each call, null rectangles included, and then passes it on so that the root still
    // behaves as a plain sprite. Tests read the counter as a difference or set it to 0 first.
    void InvalidateRect(const KGLSpriteRect *pRect) override
    {
        ++m_nRequests;
        KGLSprite::InvalidateRect(pRect);
    }
    int m_nRequests = 0;
};

// A multi-view that notes its buffer creations and released objects.
class NotingMultiView : public KGLSpriteMultiView
{
public:
    void OnViewBufferCreated(SecondaryBuffer *pBuffer, const KGLSize &size, const KGLSize &second, uint32_t, uint32_t,
                             uint64_t, bool bZBuffer, bool bStereo) override
    {
        m_created.push_back({pBuffer, size, second, bZBuffer, bStereo});
    }
    // Keeps the bare address for comparison. It must not be followed later, since the note is
    // taken at the object's release.
    void OnViewObjectReleased(NSLObject *pObject) override { m_released.push_back(pObject); }
    struct Created
    {
        SecondaryBuffer *pBuffer;
        KGLSize size, second;
        bool bZBuffer, bStereo;
    };
    // In a Scene, entry 0 is the primary buffer made by the constructor, so the first buffer a
    // test creates itself is entry 1.
    std::vector<Created> m_created;
    std::vector<NSLObject *> m_released;
};

// The scene of the view tests: a root with a 16 x 16 target and, at
// (4, 4), a multi-view of an 8 x 8 primary buffer holding a red 4 x 4
// image sprite at its origin.
struct Scene
{
    // Member order matters here: the hook comes first and is destroyed last, after the context and
    // the sprites, and the images outlive the root whose tree draws them.
    SpriteRendererHook hook;
    SolidImage red{4, 4, kRed};
    SolidImage target{16, 16, kClear};
    CountingRoot root;
    // This sprite and pInner are handed to the tree by AddChild in the constructor; the scene does
    // not delete them itself.
    NotingMultiView *pView = new NotingMultiView;
    KGLSprite *pInner = new KGLSprite;
    K3DRenderContext context;
    FakeProducer b, c, d;

    Scene()
    {
        pInner->AttachImage(&red.image, nullptr);
        pView->AddChild(pInner);
        pView->SetPosition(4, 4);
        // No view has been selected yet, so this makes the primary view's buffer.
        EXPECT_EQ(pView->CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
        root.AddChild(pView);
    }
    // The default probe (5, 5) is pixel (1, 1) of the view's buffer, as the view sits at (4, 4).
    // The red image covers buffer pixels 0 to 3 on both axes, which are target pixels 4 to 7.
    uint32_t Frame(KGLSecondaryViewProducer *pProducer, uint32_t x = 5, uint32_t y = 5)
    {
        PaintFrame(root, pProducer, context, target.image);
        return PixelOf(target.image, x, y);
    }
};

// The views are bound in the threads' named storage, which the system
// library's start-up provides.
class MultiViewSprite : public testing::Test
{
protected:
    // gtest runs SetUp before the test body and TearDown after it, so a Scene or sprite local to
    // the body lives wholly between the start-up and the shutdown.
    void SetUp() override { KSystem::Initialize(); }
    void TearDown() override { KSystem::Finalize(); }
};

} // namespace

TEST_F(MultiViewSprite, ViewsWithAndWithoutBuffersOfTheirOwn)
{
    Scene scene;
    NotingMultiView &view = *scene.pView;
    // A null key stands for the primary view, here and in SelectView.
    SecondaryBuffer *pPrimary = view.FindView(nullptr);
    ASSERT_NE(pPrimary, nullptr);
    EXPECT_EQ(view.GetBuffer(), pPrimary);
    ASSERT_EQ(view.m_created.size(), 1u);
    EXPECT_FALSE(view.m_created[0].bStereo);
    EXPECT_EQ(scene.Frame(nullptr), kRed);
    EXPECT_EQ(view.GetDirtyState(), 0);

    // View b has no buffer: it shows the primary one, and its frame leaves
    // the primary view's dirty region for the primary view to draw.
    const KGLSpriteRect rect = {1, 1, 2, 2};
    view.InvalidateRect(&rect);
    // The dirty state is 0 for clean, 1 when only a rectangle is to be redrawn and 2 when the
    // whole buffer is.
    EXPECT_EQ(view.GetDirtyState(), 1);
    view.SelectView(&scene.b);
    EXPECT_EQ(view.GetCurrentViewKey(), &scene.b);
    EXPECT_EQ(view.GetCurrentViewBuffer(), nullptr);
    // The two getters differ for a view without a buffer: GetBuffer answers null, while GetImage,
    // the dirty state and the dirty rectangle fall back to the primary buffer.
    EXPECT_EQ(view.GetBuffer(), nullptr);
    EXPECT_EQ(view.GetImage(), &pPrimary->GetImage());
    EXPECT_EQ(view.GetDirtyState(), 1);
    EXPECT_EQ(view.GetDirtyRect().right, 2);
    view.SelectView(nullptr);
    EXPECT_EQ(scene.Frame(&scene.b), kRed);
    // The frame was drawn for view b through the thread's binding, and it leaves the primary view
    // selected again.
    EXPECT_EQ(view.GetCurrentViewKey(), nullptr);
    EXPECT_EQ(view.GetCurrentViewBuffer(), pPrimary);
    EXPECT_EQ(view.GetDirtyState(), 1);
    // Selecting or drawing a view makes no entry for it, and the primary buffer is not counted.
    EXPECT_EQ(view.GetViewCount(), 0u);
    EXPECT_EQ(scene.Frame(nullptr), kRed);
    EXPECT_EQ(view.GetDirtyState(), 0);

    // The inner sprite's content changes: view c gets a buffer of its own
    // and draws it there, while the primary buffer keeps the old content
    // until the primary view is drawn.
    view.SelectView(&scene.c);
    // CreateBuffer works on the selected view, so the primary buffer stays as it is and view c
    // gets an entry.
    ASSERT_EQ(view.CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
    SecondaryBuffer *pC = view.GetCurrentViewBuffer();
    ASSERT_NE(pC, nullptr);
    EXPECT_NE(pC, pPrimary);
    EXPECT_EQ(view.GetImage(), &pC->GetImage());
    view.SelectView(nullptr);
    EXPECT_EQ(view.FindView(&scene.c), pC);
    EXPECT_EQ(view.GetViewCount(), 1u);
    scene.red.Fill(0xFF00FF00);
    // Filling the image changes only its pixels. This call is what marks the buffers above the
    // sprite as dirty; without it the next frame would have no cause to redraw them.
    scene.pInner->InvalidateSprite();
    EXPECT_EQ(pC->GetDirtyState(), 2);
    EXPECT_EQ(scene.Frame(&scene.c), 0xFF00FF00u);
    EXPECT_EQ(PixelOf(pC->GetImage(), 1, 1), 0xFF00FF00u);
    // Drawing view c refreshed its own buffer alone. The primary buffer still holds red and stays
    // dirty, which is why the primary frame below turns green.
    EXPECT_EQ(PixelOf(pPrimary->GetImage(), 1, 1), kRed);
    EXPECT_EQ(pC->GetDirtyState(), 0);
    EXPECT_NE(view.GetDirtyState(), 0);
    EXPECT_EQ(scene.Frame(nullptr), 0xFF00FF00u);
    EXPECT_EQ(view.GetDirtyState(), 0);
}

TEST_F(MultiViewSprite, EnableTransparencyAndTransformsPerView)
{
    Scene scene;
    NotingMultiView &view = *scene.pView;
    // No transforms are set yet, so the count is 0 and a null array is accepted.
    EXPECT_EQ(view.GetViewTransforms(nullptr, 2), 0);

    // Hidden in view c only.
    view.SelectView(&scene.c);
    EXPECT_TRUE(view.IsViewEnabled());
    // The flag needs a place to live, so setting it gives view c an entry. That entry has no
    // images, hence IsCreated is false below.
    ASSERT_EQ(view.SetViewEnabled(false), 0);
    EXPECT_FALSE(view.IsViewEnabled());
    SecondaryBuffer *pC = view.GetCurrentViewBuffer();
    ASSERT_NE(pC, nullptr);
    EXPECT_FALSE(pC->IsCreated());
    view.SelectView(nullptr);
    EXPECT_EQ(scene.Frame(&scene.c), kClear);
    EXPECT_EQ(scene.Frame(nullptr), kRed);
    // View b has no entry of its own, so view c's flag does not touch it and it shows the primary
    // buffer.
    EXPECT_EQ(scene.Frame(&scene.b), kRed);

    // Extra transparency: 128 over 128 gives 192, 256 hides the sprite.
    struct TransparencyCase
    {
        // The opacities multiply: result = 256 - (256 - nSprite) * (256 - nExtra) / 256. For 64
        // and 64 that is 256 - 192 * 192 / 256 = 112. A negative extra makes the sprite more
        // opaque: for 200 and -64 it is 256 - 56 * 320 / 256 = 186.
        int32_t nSprite, nExtra;
        uint32_t nExpected;
    } cases[] = {{128, 128, 192}, {0, 128, 128}, {128, 0, 128}, {64, 64, 112}, {0, 256, 256}, {200, -64, 186}};
    view.SelectView(&scene.b);
    for (const TransparencyCase &t : cases)
    {
        view.SetTransparency(t.nSprite);
        ASSERT_EQ(view.SetViewTransparency(t.nExtra), 0);
        EXPECT_EQ(view.GetViewTransparency(), t.nExtra);
        // The settings above go to the selected view, but GetTransform works for the view bound to
        // the thread, so view b has to be bound as well.
        ViewBinding binding(&scene.b);
        KGLPaintParam param;
        KGLAffine affine;
        ASSERT_TRUE(view.GetTransform(&param, &affine, nullptr, -1));
        EXPECT_EQ(param.nTransparency, t.nExpected) << t.nSprite << " " << t.nExtra;
    }
    view.SetTransparency(0);
    ASSERT_EQ(view.SetViewTransparency(256), 0);
    view.SelectView(nullptr);
    // The 256 was stored for view b alone; the primary view's extra transparency was never
    // changed, so its frame below is still red.
    EXPECT_EQ(view.GetViewTransparency(), 0);
    EXPECT_EQ(scene.Frame(&scene.b), kClear);
    EXPECT_EQ(scene.Frame(nullptr), kRed);

    // The eye transforms act before the sprite's placement: in view d the
    // sprite moves 6 pixels right for eye 0 and 6 down for eye 1.
    view.SelectView(&scene.d);
    KGLAffine transforms[2];
    transforms[0].SetIdentity().SetTranslation(6, 0);
    transforms[1].SetIdentity().SetTranslation(0, 6);
    ASSERT_EQ(view.SetViewTransforms(transforms), 0);
    KGLAffine out[5];
    // Zeroed so that out[2] can show that nothing was written past the two transforms, although
    // room for five was offered.
    std::memset(out, 0, sizeof(out));
    EXPECT_EQ(view.GetViewTransforms(out, 5), 2);
    EXPECT_EQ(out[0].a13, 6.0f);
    EXPECT_EQ(out[1].a23, 6.0f);
    EXPECT_EQ(out[2].a11, 0.0f);
    // The answer is the number copied, cut to the room given: one of the two here.
    EXPECT_EQ(view.GetViewTransforms(out, 1), 1);
    // The eye index runs from 0 to 1; an index of 2 is refused with 1.
    EXPECT_EQ(view.GetCurrentViewBuffer()->SetViewTransform(2, transforms[0]), 1);
    view.SelectView(nullptr);
    {
        // View d is bound but not selected, and GetTransform still gives its transforms, so the
        // binding decides.
        ViewBinding binding(&scene.d);
        for (int nEye = 0; nEye < 2; ++nEye)
        {
            KGLPaintParam param;
            KGLAffine affine;
            ASSERT_TRUE(view.GetTransform(&param, &affine, nullptr, nEye));
            // The parameters point at the caller's matrix instead of holding a copy, so the matrix
            // must live as long as they are used.
            ASSERT_EQ(param.pAffine, &affine);
            // The view's position (4, 4) is added to the eye's shift: eye 0 gives (4 + 6, 4) =
            // (10, 4) and eye 1 gives (4, 4 + 6) = (4, 10).
            EXPECT_EQ(affine.a13, nEye == 0 ? 10.0f : 4.0f);
            EXPECT_EQ(affine.a23, nEye == 0 ? 4.0f : 10.0f);
        }
    }
    // A frame painted with eye -1 takes eye 0's transform: the red square moves from x 4 to 7 to x
    // 10 to 13 and stays at y 4 to 7. The probe (11, 5) is inside it and (5, 5) is bare. Eye 1's
    // shift would have put it at y 10 instead.
    EXPECT_EQ(scene.Frame(&scene.d, 11, 5), kRed);
    EXPECT_EQ(PixelOf(scene.target.image, 5, 5), kClear);
    EXPECT_EQ(scene.Frame(nullptr, 11, 5), kClear);
}

TEST_F(MultiViewSprite, InvalidationOfOtherViews)
{
    Scene scene;
    NotingMultiView &view = *scene.pView;
    view.SelectView(&scene.b);
    ASSERT_EQ(view.CreateBuffer(8, 8, formatARGB, 32, 0, false, false, 1), 0);
    view.SelectView(nullptr);
    SecondaryBuffer *pB = view.FindView(&scene.b);
    ASSERT_NE(pB, nullptr);
    // Both views have to be drawn once, since a frame cleans only the buffer of the view it is
    // drawn for.
    scene.Frame(nullptr);
    scene.Frame(&scene.b);
    EXPECT_EQ(view.GetDirtyState(), 0);
    EXPECT_EQ(pB->GetDirtyState(), 0);

    // A clean view starts its rectangle afresh and grows it.
    const KGLSpriteRect first = {2, 3, 4, 5}, second = {1, 4, 3, 6};
    view.InvalidateRect(&first);
    EXPECT_EQ(pB->GetDirtyState(), 1);
    EXPECT_EQ(pB->GetDirtyRect().left, 2);
    EXPECT_EQ(pB->GetDirtyRect().top, 3);
    view.InvalidateRect(&second);
    // Union of the two rectangles: left min(2, 1) = 1, top min(3, 4) = 3, right max(4, 3) = 4,
    // bottom max(5, 6) = 6. This is a reference into the buffer, so it follows later
    // invalidations.
    const KGLSpriteRect &grown = pB->GetDirtyRect();
    EXPECT_EQ(grown.left, 1);
    EXPECT_EQ(grown.top, 3);
    EXPECT_EQ(grown.right, 4);
    EXPECT_EQ(grown.bottom, 6);

    // A rectangle that fills view b's buffer makes it whole; later ones are
    // ignored until it is drawn, and reach the parent no more.
    const KGLSpriteRect all = {0, 0, 7, 7}, small = {3, 3, 3, 3};
    view.InvalidateRect(&all);
    EXPECT_EQ(pB->GetDirtyState(), 2);
    EXPECT_EQ(view.GetDirtyState(), 2);
    // Taken once both buffers are whole. With nothing left to add, neither the small rectangle nor
    // the null one may raise the root's count.
    const int nRequests = scene.root.m_nRequests;
    view.InvalidateRect(&small);
    view.InvalidateRect(nullptr);
    EXPECT_EQ(pB->GetDirtyState(), 2);
    EXPECT_EQ(pB->GetDirtyRect().right, 7);
    EXPECT_EQ(scene.root.m_nRequests, nRequests);

    // Only view b drawn: the primary view stays whole, so a new rectangle
    // changes view b alone, and the parent is asked to redraw the sprite.
    scene.Frame(&scene.b);
    EXPECT_EQ(pB->GetDirtyState(), 0);
    EXPECT_EQ(view.GetDirtyState(), 2);
    // Starts from 0 so that requests made before or during the frame are not counted.
    scene.root.m_nRequests = 0;
    view.InvalidateRect(&small);
    EXPECT_EQ(pB->GetDirtyState(), 1);
    // One view that changes is enough for a request to the parent, even though the primary view
    // was already whole.
    EXPECT_EQ(scene.root.m_nRequests, 1);
}

TEST_F(MultiViewSprite, ReleaseSeparateBuffersAndOperations)
{
    Scene scene;
    NotingMultiView &view = *scene.pView;
    SecondaryBuffer *pPrimary = view.FindView(nullptr);

    // Two sizes; the depth image takes the larger sides.
    view.SelectView(&scene.d);
    // The first size is for eye 0 and the second for eye 1. The depth image serves both, so it is
    // max(20, 12) = 20 wide and max(10, 16) = 16 high.
    ASSERT_EQ(view.CreateSeparateBuffer(KGLSize(20, 10), KGLSize(12, 16), formatARGB, 32, 0, true, 2), 0);
    SecondaryBuffer *pD = view.GetCurrentViewBuffer();
    ASSERT_NE(pD, nullptr);
    EXPECT_TRUE(pD->IsCreated());
    EXPECT_EQ(pD->GetKind(), 2);
    EXPECT_EQ(InfoOf(pD->GetImage()).width, 20);
    EXPECT_EQ(InfoOf(pD->GetImage()).height, 10);
    EXPECT_EQ(InfoOf(pD->GetSecondImage()).width, 12);
    EXPECT_EQ(InfoOf(pD->GetSecondImage()).height, 16);
    ASSERT_TRUE(pD->HasDepthImage());
    EXPECT_EQ(InfoOf(pD->GetDepthImage()).width, 20);
    EXPECT_EQ(InfoOf(pD->GetDepthImage()).height, 16);
    EXPECT_EQ(view.GetImage(), &pD->GetImage());
    EXPECT_EQ(view.GetSecondImage(), &pD->GetSecondImage());
    ASSERT_EQ(view.m_created.size(), 2u);
    EXPECT_EQ(view.m_created[1].pBuffer, pD);
    EXPECT_EQ(view.m_created[1].second.h, 16);
    EXPECT_TRUE(view.m_created[1].bStereo);
    EXPECT_TRUE(view.m_created[1].bZBuffer);

    // A size past the image cap fails and leaves the view without images.
    view.SelectView(&scene.c);
    // Only the second size is too large, yet the 8 x 8 first image is not kept either. The view's
    // entry remains without images, which is why the count below is 2 and GetImage falls back to
    // the primary image.
    EXPECT_EQ(view.CreateSeparateBuffer(KGLSize(8, 8), KGLSize(0x7FFFFFFF, 0x7FFFFFFF), formatARGB, 32, 0, false, 1),
              1);
    SecondaryBuffer *pC = view.GetCurrentViewBuffer();
    ASSERT_NE(pC, nullptr);
    EXPECT_FALSE(pC->IsCreated());
    EXPECT_EQ(view.GetBuffer(), nullptr);
    EXPECT_EQ(view.GetImage(), &pPrimary->GetImage());
    view.SelectView(nullptr);
    EXPECT_EQ(view.GetViewCount(), 2u);

    // The buffer operation reaches every buffer's context; the first
    // non-zero answer is the answer.
    std::vector<kglx_test::SpriteTestRenderer *> renderers;
    // Index 0 is the primary buffer, 1 is view c and 2 is view d; the canned answers below rely on
    // this order. View c takes part too, as its context has a renderer even without images.
    for (SecondaryBuffer *pBuffer : {pPrimary, pC, pD})
        renderers.push_back(static_cast<kglx_test::SpriteTestRenderer *>(pBuffer->GetContext().GetRenderer()));
    for (kglx_test::SpriteTestRenderer *pRenderer : renderers)
        ASSERT_NE(pRenderer, nullptr);
    EXPECT_EQ(view.BufferOperation(0), 0);
    renderers[2]->m_results["AttachRenderDevice"] = 7;
    renderers[1]->m_results["AttachRenderDevice"] = 5;
    // The primary renderer still answers 0, so a view decides. Views are visited by the address of
    // their key, and comparing the addresses keeps the expectation free of how the scene lays out
    // its members.
    EXPECT_EQ(view.BufferOperation(0), (uintptr_t)&scene.c < (uintptr_t)&scene.d ? 5 : 7);
    for (kglx_test::SpriteTestRenderer *pRenderer : renderers)
        EXPECT_EQ(pRenderer->CallsOf("AttachRenderDevice").size(), 2u);

    // Releasing while view d is current removes only view d's buffer and
    // tells of its attached object first.
    KGLObject *pObject = new KGLObject;
    pD->SetAttachedObject(pObject, 9);
    view.SelectView(&scene.d);
    EXPECT_EQ(view.GetCurrentViewObject(), pObject);
    view.ReleaseBuffer();
    ASSERT_EQ(view.m_released.size(), 1u);
    // Compares addresses only; the object may already be gone once its buffer has been released.
    EXPECT_EQ(view.m_released[0], pObject);
    EXPECT_EQ(view.GetCurrentViewBuffer(), nullptr);
    EXPECT_EQ(view.GetCurrentViewObject(), nullptr);
    view.SelectView(nullptr);
    // View c's entry stays although it has no images, so the count drops from 2 to 1.
    EXPECT_EQ(view.GetViewCount(), 1u);
    EXPECT_EQ(view.FindView(&scene.d), nullptr);
    EXPECT_EQ(view.FindView(&scene.c), pC);
    EXPECT_EQ(view.FindView(nullptr), pPrimary);
    // View d shows the primary buffer as the primary view last drew it.
    EXPECT_EQ(scene.Frame(&scene.d), kClear);
    EXPECT_EQ(scene.Frame(nullptr), kRed);
    EXPECT_EQ(scene.Frame(&scene.d), kRed);

    // In the primary view the sprite's own buffer goes.
    view.ReleaseBuffer();
    EXPECT_EQ(view.GetBuffer(), nullptr);
    EXPECT_EQ(view.FindView(nullptr), nullptr);
    EXPECT_EQ(view.GetViewCount(), 1u);
    view.InvalidateRect(nullptr);
    // Without a buffer the view still paints its child, straight into the frame and at the same
    // place.
    EXPECT_EQ(scene.Frame(nullptr), kRed);
}

TEST_F(MultiViewSprite, TransformsForAPointMatchTheModel)
{
    SpriteRendererHook hook;
    int nCase = 0;
    for (const kglx_test::MultiViewPointCase &c : kglx_test::g_multiViewPointCases)
    {
        SCOPED_TRACE(nCase++);
        KGLSpriteMultiView view;
        view.SetPosition(c.sprite[0], c.sprite[1]);
        view.SetCenter(c.sprite[2], c.sprite[3]);
        view.SetZoom(c.sprite[4], c.sprite[5]);
        view.SetAngle(c.sprite[6]);
        KGLSpriteMultiView::StereoCamera camera;
        // The eyes are copied as raw bytes from the table, so one eye must have the same size in
        // both places.
        static_assert(sizeof(camera.eyes[0]) == sizeof(c.eyes[0]));
        std::memcpy(camera.eyes, c.eyes, sizeof(camera.eyes));
        const K3DFloatVector point(c.point[0], c.point[1], c.point[2]);
        const K2DFloatVector anchor(c.anchor[0], c.anchor[1]), scale(c.scale[0], c.scale[1]);

        // Known, distinct transforms, so that a refused call can be checked by comparing bytes:
        // both eyes must keep them, not just the one that caused the refusal.
        KGLAffine before[2];
        before[0].SetIdentity().SetTranslation(1, 2);
        before[1].SetIdentity().SetTranslation(3, 4);
        ASSERT_EQ(view.SetViewTransforms(before), 0);
        ASSERT_EQ(view.SetViewTransformsForPoint(camera, point, anchor, scale), c.result);
        KGLAffine after[2];
        ASSERT_EQ(view.GetViewTransforms(after, 2), 2);
        if (c.result != 0)
        {
            // Nothing changes for a point at, behind or just in front of an
            // eye's plane.
            EXPECT_EQ(std::memcmp(after, before, sizeof(after)), 0);
            continue;
        }
        for (int e = 0; e < 2; ++e)
        {
            // Listed column by column with the translation last, in the order of entries 2 to 7 of
            // the table's row. Entries 0 and 1 hold the X and Y used further down.
            const float fields[6] = {after[e].a11, after[e].a21, after[e].a12,
                                     after[e].a22, after[e].a13, after[e].a23};
            for (int i = 0; i < 6; ++i)
            {
                float expected;
                // The table holds the bits of a float, so they are copied and not converted as a
                // number.
                std::memcpy(&expected, &c.expected[e][2 + i], sizeof(expected));
                // The tolerance is relative with a small floor: an expected 100 allows about
                // 1.01e-4, and an expected 0 still allows 1e-6.
                EXPECT_NEAR(fields[i], expected, std::fabs(expected) * 1e-6f + 1e-6f) << e << " " << i;
            }
            // A·V maps a local q to (k.x q.x + X, k.y q.y + Y).
            float x, y;
            std::memcpy(&x, &c.expected[e][0], sizeof(x));
            std::memcpy(&y, &c.expected[e][1], sizeof(y));
            KGLPaintParam param;
            KGLAffine affine;
            ASSERT_TRUE(view.GetTransform(&param, &affine, nullptr, e));
            // The sprite's own position, centre, zoom and angle must cancel out of the combined
            // matrix. The local point (3, -2) lands at (3 * scale.x + X, -2 * scale.y + Y),
            // whatever placement the case gave the sprite.
            const float q[2] = {3.0f, -2.0f};
            float mapped[2];
            affine.TransformPoints(mapped, q, 1);
            // Wider than the check of the single fields and growing with the offset, as rounding
            // from the combined matrices adds up: an X of 200 allows 0.201.
            EXPECT_NEAR(mapped[0], scale.x * q[0] + x, 1e-3f * (1.0f + std::fabs(x))) << e;
            EXPECT_NEAR(mapped[1], scale.y * q[1] + y, 1e-3f * (1.0f + std::fabs(y))) << e;
        }
    }

    // The point parameters of a 64 x 32 image shown 2 units wide at depth 5.
    SolidImage image(64, 32, kRed);
    KGLSpriteMultiView view;
    KGLSpriteMultiView::StereoCamera camera = {};
    camera.eyes[0].distance = 640.0f;
    K3DFloatVector point;
    K2DFloatVector anchor, scale;
    // With no image attached there is no size to scale from, so the call answers 1 and the scale
    // is 0.
    EXPECT_EQ(view.GetPointViewParameters(&point, &anchor, &scale, camera, 2.0f, 5.0f), 1);
    EXPECT_EQ(scale.x, 0.0f);
    view.AttachImage(&image.image, nullptr);
    ASSERT_EQ(view.GetPointViewParameters(&point, &anchor, &scale, camera, 2.0f, 5.0f), 0);
    EXPECT_EQ(point.z, 5.0f);
    EXPECT_EQ(anchor.x, 32.0f);
    EXPECT_EQ(anchor.y, 16.0f);
    // The scale is eye 0's distance times the wanted width over the image's width: 640 * 2 / 64 =
    // 20, the same on both axes. The depth of 5 is not divided in here; it is passed on as
    // point.z. The anchor is the image's centre, (32, 16).
    EXPECT_EQ(scale.x, 20.0f);
    EXPECT_EQ(scale.y, 20.0f);
}

TEST_F(MultiViewSprite, SecondaryBufferBodyMatchesTheLayout)
{
    SpriteRendererHook hook;
    const std::vector<uint8_t> body(kglx_test::g_secondaryBody,
                                    kglx_test::g_secondaryBody + sizeof(kglx_test::g_secondaryBody));
    // Each row is a whole matrix in memory order with the translation last, so that it can be
    // copied into a KGLAffine and compared with one byte for byte.
    const float transforms[2][6] = {{1.5f, 0.25f, -0.5f, 2.0f, 10.0f, -20.0f}, {0.75f, 0, 0, 0.75f, -3.5f, 4.25f}};
    auto affineOf = [&](int e) {
        KGLAffine a;
        std::memcpy(&a, transforms[e], sizeof(a));
        return a;
    };

    // Built through the operations, the buffer saves the layout's bytes.
    SecondaryBuffer made(2);
    ASSERT_EQ(made.Create(24, 12, formatARGB, 32, 0x10000, true, true), 0);
    made.SetFillBackColor(0xFF102030);
    made.SetViewTransform(0, affineOf(0));
    made.SetViewTransform(1, affineOf(1));
    made.SetTransparency(77);
    EXPECT_EQ(kglx_test::SavedBytes(made), body);

    // Made as kind 1 on purpose: the kind of 2 checked below can then only come from the body.
    SecondaryBuffer loaded(1);
    FixedStream stream(body);
    ASSERT_EQ(loaded.LoadObject(&stream), 0);
    EXPECT_TRUE(loaded.IsCreated());
    EXPECT_TRUE(loaded.IsEnabled());
    EXPECT_EQ(loaded.GetKind(), 2);
    EXPECT_EQ(loaded.GetFillColor(), 0xFF102030u);
    EXPECT_EQ(loaded.GetBufferFlags(), (uint64_t)0x10008);
    EXPECT_TRUE(loaded.HasSecondImage());
    EXPECT_TRUE(loaded.HasDepthImage());
    EXPECT_EQ(InfoOf(loaded.GetImage()).width, 24);
    EXPECT_EQ(std::memcmp(&loaded.GetViewTransform(1), transforms[1], sizeof(KGLAffine)), 0);
    EXPECT_EQ(kglx_test::SavedBytes(loaded), body);

    // A second eye saved at a size of its own is made again at that size.
    const std::vector<uint8_t> separate(kglx_test::g_secondaryBodySeparate,
                                        kglx_test::g_secondaryBodySeparate +
                                            sizeof(kglx_test::g_secondaryBodySeparate));
    SecondaryBuffer resized(1);
    FixedStream separateStream(separate);
    ASSERT_EQ(resized.LoadObject(&separateStream), 0);
    EXPECT_TRUE(resized.IsCreated());
    EXPECT_FALSE(resized.IsEnabled());
    EXPECT_EQ(InfoOf(resized.GetImage()).width, 20);
    EXPECT_EQ(InfoOf(resized.GetSecondImage()).width, 28);
    EXPECT_EQ(InfoOf(resized.GetSecondImage()).height, 6);
    // The depth image again takes the larger side of each pair: the width of 28 is the second
    // eye's, and the height of 10 is more than that eye's 6.
    EXPECT_EQ(InfoOf(resized.GetDepthImage()).width, 28);
    EXPECT_EQ(InfoOf(resized.GetDepthImage()).height, 10);
    EXPECT_EQ(kglx_test::SavedBytes(resized), separate);
    // The copy keeps both sizes and the settings, no attached object.
    resized.SetAttachedObject(new KGLObject, 3);
    KGLObject *pCopy = resized.Duplicate();
    SecondaryBuffer *pDuplicate = KSystem::TypedCast<SecondaryBuffer>(pCopy);
    ASSERT_NE(pDuplicate, nullptr);
    EXPECT_EQ(pDuplicate->GetAttachedObject(), nullptr);
    EXPECT_EQ(kglx_test::SavedBytes(*pDuplicate), separate);
    delete pCopy;

    // Narrow flags: 92 bytes; a buffer saved as never created has no images.
    const std::vector<uint8_t> narrow(kglx_test::g_secondaryBodyNarrow,
                                      kglx_test::g_secondaryBodyNarrow + sizeof(kglx_test::g_secondaryBodyNarrow));
    ASSERT_EQ(narrow.size(), 92u);
    std::vector<uint8_t> longer = narrow;
    // Eight stray bytes follow the narrow body. The stream must stop at 92, for a loader that read
    // the wide layout would eat into whatever comes next in a stream.
    longer.resize(100, 0xEE);
    SecondaryBuffer never(1);
    FixedStream narrowStream(longer);
    ASSERT_EQ(never.LoadObject(&narrowStream), 0);
    EXPECT_EQ(narrowStream.GetPosition(), 92u);
    EXPECT_FALSE(never.IsCreated());
    // Enabled and created are separate states: this buffer may be shown but has no images yet.
    EXPECT_TRUE(never.IsEnabled());
    EXPECT_TRUE(never.IsFillBack());
    EXPECT_EQ(never.GetFillColor(), 0x80FFFFFFu);
    EXPECT_EQ(never.GetViewTransform(0).a13, 10.0f);

    // Short bodies and sizes past the image cap answer 1.
    for (size_t n = 0; n < body.size(); ++n)
    {
        SecondaryBuffer cut(1);
        FixedStream cutStream(body, n);
        EXPECT_EQ(cut.LoadObject(&cutStream), 1) << n;
    }
    std::vector<uint8_t> huge = body;
    // Bytes 28 and 32 hold the width and height of the first image. With the format's other bytes
    // intact, the refusal can only come from the size.
    SavedBody::PutWord(huge.data() + 28, 0x7FFFFFFF);
    SavedBody::PutWord(huge.data() + 32, 0x7FFFFFFF);
    SecondaryBuffer refused(1);
    FixedStream hugeStream(huge);
    EXPECT_EQ(refused.LoadObject(&hugeStream), 1);
    EXPECT_FALSE(refused.IsCreated());
    std::vector<uint8_t> hugeSecond = separate;
    SavedBody::PutWord(hugeSecond.data() + 40, 0x7FFFFFFF);
    SavedBody::PutWord(hugeSecond.data() + 44, 0x7FFFFFFF);
    SecondaryBuffer refusedSecond(1);
    FixedStream hugeSecondStream(hugeSecond);
    EXPECT_EQ(refusedSecond.LoadObject(&hugeSecondStream), 1);
    // Here the images are made one after the other: the first one fits and stays although the load
    // answers 1, and only the second is absent. Callers must therefore go by the answer and not by
    // IsCreated alone.
    EXPECT_TRUE(refusedSecond.IsCreated());
    EXPECT_FALSE(refusedSecond.HasSecondImage());
}

TEST_F(MultiViewSprite, RegisteredAndSavedWithoutViews)
{
    SpriteRendererHook hook;
    for (const wchar_t *pwszName : {L"KovaraGL::KGLSpriteMultiView", L"KovaraGL::KGLSpriteMultiView::SecondaryBuffer"})
    {
        NSLObject *pObject = KGLObject::NewObject(pwszName);
        ASSERT_NE(pObject, nullptr);
        EXPECT_TRUE(KSystem::KString(pObject->GetClassName()) == pwszName);
        // The cast gives null for the multi-view itself, so only the buffer is checked for its
        // default kind of 1.
        if (SecondaryBuffer *pBuffer = KSystem::TypedCast<SecondaryBuffer>(pObject))
        {
            EXPECT_EQ(pBuffer->GetKind(), 1);
        }
        delete pObject;
    }

    FakeProducer b;
    KGLSpriteMultiView view;
    ASSERT_EQ(view.CreateBuffer(6, 4, formatARGB, 32, 0, false, false, 1), 0);
    // Gives view b an entry, so that the counts of 0 after loading and copying show that entries
    // are dropped.
    view.SelectView(&b);
    ASSERT_EQ(view.SetViewEnabled(false), 0);
    view.SelectView(nullptr);
    ASSERT_EQ(view.SetViewTransparency(40), 0);
    KSystem::KSmartBuffer stream;
    ASSERT_EQ(KGLObject::WriteObject(&view, &stream), 0);
    // Writing left the position at the end; reading has to start from the beginning.
    stream.Seek(0, 0);
    KGLObject *pRead = KGLObject::ReadObject(&stream);
    KGLSpriteMultiView *pLoaded = KSystem::TypedCast<KGLSpriteMultiView>(pRead);
    ASSERT_NE(pLoaded, nullptr);
    EXPECT_EQ(pLoaded->GetViewCount(), 0u);
    SecondaryBuffer *pPrimary = pLoaded->FindView(nullptr);
    ASSERT_NE(pPrimary, nullptr);
    // The 40 set on the primary view is not part of the saved sprite, whereas the copy made by
    // Duplicate further down keeps it.
    EXPECT_EQ(pPrimary->GetTransparency(), 0);
    EXPECT_EQ(pLoaded->GetBuffer(), pPrimary);
    EXPECT_EQ(InfoOf(pPrimary->GetImage()).width, 6);
    delete pRead;

    // A copy has the sprite's own buffer and no views.
    KGLObject *pCopy = view.Duplicate();
    KGLSpriteMultiView *pDuplicate = KSystem::TypedCast<KGLSpriteMultiView>(pCopy);
    ASSERT_NE(pDuplicate, nullptr);
    EXPECT_EQ(pDuplicate->GetViewCount(), 0u);
    ASSERT_NE(pDuplicate->FindView(nullptr), nullptr);
    EXPECT_EQ(pDuplicate->GetCurrentViewBuffer(), pDuplicate->FindView(nullptr));
    EXPECT_EQ(pDuplicate->GetViewTransparency(), 40);
    delete pCopy;
}

namespace {

// A multi-view holding a plain sprite buffer, as one loaded from a plain
// sprite's body does.
class PlainBufferedView : public KGLSpriteMultiView
{
public:
    void UsePlainBuffer()
    {
        m_pBuffer = new KGLSprite::Buffer(1);
        EXPECT_EQ(m_pBuffer->CreateBuffer(10, 6, formatARGB, 32, 0, 0, true, true), 0);
        m_pBuffer->SetFillBackColor(0xFF112233);
        // Comes last, because the sprite can take up the buffer's images only after CreateBuffer
        // has made them.
        TakeBufferImages();
    }
};

} // namespace

TEST_F(MultiViewSprite, PrimaryBufferTakesOverAPlainOne)
{
    SpriteRendererHook hook;
    PlainBufferedView view;
    view.UsePlainBuffer();
    // The plain buffer is not a SecondaryBuffer, so FindView has nothing to return, although
    // GetBuffer shows that a buffer is there.
    EXPECT_EQ(view.FindView(nullptr), nullptr);
    ASSERT_NE(view.GetBuffer(), nullptr);
    // A plain buffer has no place for per-view settings, so this first call that needs one
    // replaces it with a SecondaryBuffer, which takes over its images and fill colour.
    ASSERT_EQ(view.SetViewEnabled(false), 0);
    SecondaryBuffer *pPrimary = view.FindView(nullptr);
    ASSERT_NE(pPrimary, nullptr);
    EXPECT_EQ(view.GetCurrentViewBuffer(), pPrimary);
    EXPECT_FALSE(view.IsViewEnabled());
    EXPECT_TRUE(pPrimary->IsCreated());
    EXPECT_EQ(InfoOf(pPrimary->GetImage()).width, 10);
    EXPECT_EQ(InfoOf(pPrimary->GetSecondImage()).height, 6);
    EXPECT_TRUE(pPrimary->HasDepthImage());
    EXPECT_EQ(pPrimary->GetFillColor(), 0xFF112233u);
    // The sprite's own image pointers have to move to the new buffer as well; otherwise they would
    // still refer to the one that was replaced.
    EXPECT_EQ(view.GetImage(), &pPrimary->GetImage());
    EXPECT_EQ(view.GetSecondImage(), &pPrimary->GetSecondImage());
}

namespace {

// Paints, as its image, the one of the view bound to the calling thread.
class ViewColourSprite : public KGLSprite
{
public:
    void PaintImage(KGLPaintContextInterface *pContext, const KGLPaintParam &param, KGLImageObject *pImage) override
    {
        // The binding belongs to the thread, so two threads painting this one sprite each get
        // their own image. A view not listed in m_keys, such as the primary one, keeps the image
        // passed in.
        KGLSecondaryViewProducer *pBound = KGLWindowViewFramework::GetCurrentSecondaryViewProducer();
        for (size_t i = 0; i < m_keys.size(); ++i)
            if (m_keys[i] == pBound)
                pImage = m_images[i];
        KGLSprite::PaintImage(pContext, param, pImage);
    }
    // Runs parallel to m_images: the key at index i selects the image at index i, so both must
    // have the same length.
    std::vector<KGLSecondaryViewProducer *> m_keys;
    std::vector<KGLImageObject *> m_images;
};

} // namespace

TEST_F(MultiViewSprite, TwoThreadsDrawTwoViews)
{
    SpriteRendererHook hook;
    SolidImage base(4, 4, kRed), blue(4, 4, 0xFF0000FF), green(4, 4, 0xFF00FF00);
    FakeProducer b, c;
    KGLSprite root;
    KGLSpriteMultiView *pView = new KGLSpriteMultiView;
    ViewColourSprite *pInner = new ViewColourSprite;
    pInner->AttachImage(&base.image, nullptr);
    pInner->m_keys = {&b, &c};
    pInner->m_images = {&blue.image, &green.image};
    pView->AddChild(pInner);
    root.AddChild(pView);
    // The casts give the three keys one type, which the braced list needs. Each pass selects a
    // view and then creates its buffer, the primary one first.
    for (KGLSecondaryViewProducer *pKey :
         {(KGLSecondaryViewProducer *)nullptr, (KGLSecondaryViewProducer *)&b, (KGLSecondaryViewProducer *)&c})
    {
        pView->SelectView(pKey);
        ASSERT_EQ(pView->CreateBuffer(4, 4, formatARGB, 32, 0, false, false, 1), 0);
    }
    pView->SelectView(nullptr);
    SecondaryBuffer *pB = pView->FindView(&b);
    SecondaryBuffer *pC = pView->FindView(&c);
    ASSERT_NE(pB, nullptr);
    ASSERT_NE(pC, nullptr);

    // The contexts (and their renderers) are made on this thread.
    SolidImage targetB(8, 8, kClear), targetC(8, 8, kClear), targetPrimary(8, 8, kClear);
    K3DRenderContext contextB, contextC, contextPrimary;
    const int kFrames = 40;
    // One counter per thread, in separate elements, so the threads need no lock for them. They are
    // read only after both joins.
    std::vector<int> faults(2, 0);
    auto drawView = [&](int k, KGLSecondaryViewProducer *pKey, K3DRenderContext *pContext, KGLImage *pTarget,
                        uint32_t argb) {
        for (int i = 0; i < kFrames; ++i)
        {
            // Walks over the columns: frame 5 marks column 5 % 4 = 1 over rows 0 to 3. Only a part
            // of the 4 x 4 buffer is redrawn, so a part drawn with the other view's colour would
            // remain and be noticed.
            const KGLSpriteRect rect = {i % 4, 0, i % 4, 3};
            pInner->InvalidateRect(&rect);
            // The frame and its check under one hold of the tree's lock.
            if (root.Lock() != 0)
            {
                ++faults[k];
                // Skips the Unlock below, since the lock was not obtained.
                continue;
            }
            // PaintFrame locks the tree again, so the lock must let the thread that holds it enter
            // once more. The outer hold keeps the other thread from drawing before the checks are
            // done.
            PaintFrame(root, pKey, *pContext, *pTarget);
            SecondaryBuffer *pOwn = pView->FindView(pKey);
            if (PixelOf(*pTarget, 0, 0) != argb || PixelOf(pOwn->GetImage(), 3, 3) != argb ||
                pOwn->GetDirtyState() != 0 || pView->GetCurrentViewKey() != nullptr)
                ++faults[k];
            root.Unlock();
        }
    };
    // The lambda refers to this function's locals, so both threads must be joined before any of
    // them goes out of scope.
    std::thread first(drawView, 0, &b, &contextB, &targetB.image, 0xFF0000FF);
    std::thread second(drawView, 1, &c, &contextC, &targetC.image, 0xFF00FF00);
    first.join();
    second.join();
    EXPECT_EQ(faults[0], 0);
    EXPECT_EQ(faults[1], 0);

    // Every view drawn once more leaves each clean and holding its own
    // content, the primary view current.
    PaintFrame(root, &b, contextB, targetB.image);
    PaintFrame(root, &c, contextC, targetC.image);
    PaintFrame(root, nullptr, contextPrimary, targetPrimary.image);
    EXPECT_EQ(pB->GetDirtyState(), 0);
    EXPECT_EQ(pC->GetDirtyState(), 0);
    EXPECT_EQ(pView->GetDirtyState(), 0);
    EXPECT_EQ(pView->FindView(nullptr)->GetDirtyState(), 0);
    EXPECT_EQ(pView->GetCurrentViewKey(), nullptr);
    EXPECT_EQ(PixelOf(pB->GetImage(), 1, 1), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(pC->GetImage(), 1, 1), 0xFF00FF00u);
    EXPECT_EQ(PixelOf(pView->FindView(nullptr)->GetImage(), 1, 1), kRed);
    EXPECT_EQ(PixelOf(targetPrimary.image, 1, 1), kRed);
}
