// The lens flare item: its growable per-flare rows and their clamps, the
// document order of its count, and the drawing (anchors, transparency and
// the edge fade) recorded from a played composition with a camera at the
// origin looking along +z.
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed_items/items_fixture.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/composer/k3d_composer_assets.h"
#include "threed/items/k3d_lens_flare_serializer.h"
#include "threed/scene/k3d_collision.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"

#include <vector>

using namespace KovaraGL;

namespace {

// One image draw as the flare issued it. scale, x and y are the a11, a13 and a23 of the draw's
// matrix, so x and y are where the image's top left corner lands on the screen.
struct Draw
{
    KGLImageObject *pImage;
    uint32_t nTransparency;
    uint64_t nFlags;
    double scale, x, y;
};

// Keeps the image draws in the order they arrive, so a test can match m_draws[n] to flare n + 1.
// The override does not call the base class.
class FlareContext : public threed_test::RecordingRenderContext
{
public:
    int DrawImage(const KGLPaintParam &param, KGLImageObject *p, const KGLImageRect *) override
    {
        // A draw without a matrix is recorded with zeros. The numbers are copied out here, so a
        // record does not depend on param after the call returns.
        const KGLAffine *a = param.pAffine;
        m_draws.push_back(Draw{p, param.nTransparency, param.nFlags, a != nullptr ? a->a11 : 0.0,
                               a != nullptr ? a->a13 : 0.0, a != nullptr ? a->a23 : 0.0});
        return 0;
    }
    std::vector<Draw> m_draws;
};

// No position is given, so the camera stays at the origin. The target lies on +z and the top is
// -y, which makes screen y grow with world y.
const wchar_t *const kCamera = L"<camera id=\"cam\"><camera_target value=\"0 0 100\"/>"
                               L"<camera_top value=\"0 -1 0\"/></camera>";

class LensFlareTest : public items_test::ItemsFixture
{
protected:
    // Plays a fresh document holding the camera and one flare with the given child elements.
    // Returns null if the item is absent or of another class, so callers assert on it before use.
    // Images have to be added after this call, since AddImage works on the run that Play builds.
    K3DLensFlareSerializer *PlayFlare(const std::wstring &strParameters)
    {
        Play(items_test::Document(L"", std::wstring(kCamera) + L"<lens_flare id=\"flare\">" + strParameters +
                                           L"</lens_flare>"));
        SC::ItemSerializer *p = m_run->Item(L"flare");
        return p != nullptr
                   ? static_cast<K3DLensFlareSerializer *>(p->DynamicCast(&K3DLensFlareSerializer::m_RuntimeClass))
                   : nullptr;
    }
    KGLImage *AddImage(const wchar_t *pwszId, int32_t w, int32_t h)
    {
        // The caller gets the pointer only to compare it with recorded draws and must not delete
        // it.
        KGLImage *pImage = new KGLImage;
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_EQ(0, pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0));
        EXPECT_EQ(0, m_run->Composer().GetAssets().AddRecord(pwszId, pImage, L"image", L"", L"", nullptr));
        return pImage;
    }
    K3DSceneCamera *Camera()
    {
        SC::ItemSerializer *p = m_run->Item(L"cam");
        return p != nullptr ? static_cast<K3DSceneCamera *>(p->DynamicCast(&K3DSceneCamera::m_RuntimeClass)) : nullptr;
    }
    // One frame prepared with the camera and the flare drawn into the
    // recording context.
    void DrawFlare(K3DLensFlareSerializer *pFlare, FlareContext &context)
    {
        // A failed ASSERT leaves only this helper, not the calling test, and then nothing is
        // rendered. The order matters: Render runs between PrepareFrame and EndFrame, with the
        // camera's view already set up.
        ASSERT_EQ(0, m_run->Scene().PrepareFrame(Camera(), 1, 0));
        pFlare->Render(&m_run->Scene(), &context, 0, 0);
        m_run->Scene().EndFrame();
    }
    // The member bodies above may use SC because they are compiled as if the class were complete;
    // a parameter or return type above this line could not.
    typedef K3DSceneComposer SC;
};

// After the 21 fixed parameters each flare takes four rows: image, position, zoom and offset. Row
// k of flare n has index 21 + 4 (n - 1) + k, so 22 is the position of flare 1, 25 the image of
// flare 2 and 32 = 21 + 8 + 3 the offset of flare 3.
TEST_F(LensFlareTest, CountRowsAndClamps)
{
    K3DLensFlareSerializer *pFlare = PlayFlare(L"");
    ASSERT_NE(pFlare, nullptr);
    const int nBase = pFlare->GetParameterCount();
    EXPECT_EQ(nBase, 21);
    pFlare->SetParameterInteger(K3DLensFlareSerializer::paramFlareCount, 3);
    pFlare->SetParameterReal(22, 0.5);
    pFlare->SetParameterString(25, L"unknown");
    // Shrinking to 1 and growing back to 3 must keep the rows of flare 1 (22 still reads 0.5) and
    // give flares 2 and 3 their defaults: no image, position 0, zoom 1, offset (0, 0).
    pFlare->SetParameterInteger(K3DLensFlareSerializer::paramFlareCount, 1);
    pFlare->SetParameterInteger(K3DLensFlareSerializer::paramFlareCount, 3);
    EXPECT_EQ(pFlare->GetRowCount(), 12u);
    EXPECT_EQ(pFlare->GetParameterCount(), 33);
    EXPECT_EQ(pFlare->FindParameter(L"flare_offset3"), 32);
    EXPECT_STREQ(pFlare->GetParameterDisplayName(26), L"位置 [2]");
    EXPECT_EQ(pFlare->GetParameterReal(22), 0.5);
    EXPECT_EQ(pFlare->GetParameterString(25), nullptr);
    EXPECT_EQ(pFlare->GetParameterReal(26), 0.0);
    EXPECT_EQ(pFlare->GetParameterReal(27), 1.0);
    // Filled with 7 so that the zeros checked below can only come from the call. An offset is two
    // doubles, hence 16 bytes.
    double offset[2] = {7, 7};
    EXPECT_EQ(pFlare->GetParameterData(offset, 16, 28), 16u);
    EXPECT_EQ(offset[0], 0.0);
    EXPECT_EQ(offset[1], 0.0);
    // A document's absurd counts stay within 0 ... 64.
    pFlare->SetParameterInteger(K3DLensFlareSerializer::paramFlareCount, 100000000);
    EXPECT_EQ(pFlare->GetParameterInteger(K3DLensFlareSerializer::paramFlareCount), 64);
    EXPECT_EQ(pFlare->GetRowCount(), 256u);
    pFlare->SetParameterInteger(K3DLensFlareSerializer::paramFlareCount, -1);
    EXPECT_EQ(pFlare->GetParameterInteger(K3DLensFlareSerializer::paramFlareCount), 0);
    // With no flares left, index 22 is past the last row and reads 0, not the 0.5 written earlier.
    EXPECT_EQ(pFlare->GetParameterReal(22), 0.0);

    pFlare->SetParameterInteger(SC::ItemCommonSerializer::paramRenderPriority, 7);
    EXPECT_EQ(pFlare->GetRenderPriority(), 7);
    EXPECT_EQ(pFlare->GetRenderClass(), 19);
}

// The zoom of flare 2 and the position of flare 1 come before the count in the document, when the
// default count may not cover them; their values must still be there once the count is read.
TEST_F(LensFlareTest, CountWrittenAfterItsRowsStillAppliesThem)
{
    K3DLensFlareSerializer *pFlare =
        PlayFlare(L"<flare_zoom2 value=\"2.5\"/><flare_position1 value=\"1\"/><flare_count value=\"2\"/>");
    ASSERT_NE(pFlare, nullptr);
    EXPECT_EQ(pFlare->GetFlareCount(), 2u);
    EXPECT_EQ(pFlare->GetParameterReal(21 + 4 + 2), 2.5);
    EXPECT_EQ(pFlare->GetParameterReal(22), 1.0);
}

// nColorAlpha is the alpha the flare's colour should have, xCenter and yCenter the projection
// centre, and nTransparency the expected value on a scale where 0 is opaque and 256 invisible.
struct DrawCase
{
    const char *pszName;
    double lightX;
    uint32_t nColorAlpha;
    float xCenter, yCenter;
    bool bDrawn;
    uint32_t nTransparency;
};

// The fade starts at rc, the distance from the projection centre to the origin: sqrt(320² + 240²)
// = 400. The light at x 60 lands 600 from the centre, giving 256 (600 / 400 - 1) = 128. With alpha
// 127 and no fade, the transparency is 255 - 127 = 128.
TEST_F(LensFlareTest, AnchorsTransparencyAndEdgeFade)
{
    const DrawCase cases[] = {
        // The light at the projection centre: every element there.
        {"centre, opaque", 0.0, 255, 320, 240, true, 0},
        {"centre, alpha 127", 0.0, 127, 320, 240, true, 128},
        // rc = 400; X = 10 x: at x 60 the light is 1.5 rc out (e 128).
        {"half faded", 60.0, 255, 320, 240, true, 128},
        // Twice rc: fully faded.
        {"twice rc", 80.0, 255, 320, 240, false, 256},
        // A projection centred on the origin has no extent to fade by.
        {"centre at origin", 30.0, 255, 0, 0, true, 0},
    };
    for (const DrawCase &c : cases)
    {
        SCOPED_TRACE(c.pszName);
        K3DLensFlareSerializer *pFlare = PlayFlare(L"<flare_count value=\"2\"/><flare_image1 value=\"a\"/>"
                                                   L"<flare_image2 value=\"b\"/><flare_position2 value=\"2\"/>"
                                                   L"<flare_zoom2 value=\"0.5\"/>");
        ASSERT_NE(pFlare, nullptr);
        // Both images are registered before the attach call below, so that the names a and b can
        // be found by then.
        KGLImage *pA = AddImage(L"a", 8, 4);
        KGLImage *pB = AddImage(L"b", 16, 16);
        (void)pFlare->AttachControllers(static_cast<SC::ItemSerializer *>(m_run->Composition()), 1);
        pFlare->SetTransformPosition(K3DVector(c.lightX, 0, 100));
        // The colour's alpha comes from the transparency parameter.
        pFlare->SetParameterReal(SC::CommonSerializer::paramTransparency, (255 - c.nColorAlpha) / 256.0);
        Color3D color;
        // The qualified name calls the base class's version directly, without virtual dispatch.
        // The alpha is the top byte of rgbMul.
        pFlare->SC::ItemCommonSerializer::GetColor(color);
        EXPECT_EQ(color.rgbMul >> 24, c.nColorAlpha);
        K3DProjectionParam projection;
        projection.xCenter = c.xCenter;
        projection.yCenter = c.yCenter;
        // Set before DrawFlare, so that the frame is prepared with this centre.
        m_run->Scene().SetProjection(projection);
        FlareContext context;
        DrawFlare(pFlare, context);
        EXPECT_EQ(pFlare->GetLastDraw().bDrawn, c.bDrawn);
        if (!c.bDrawn)
        {
            EXPECT_TRUE(context.m_draws.empty());
            continue;
        }
        ASSERT_EQ(context.m_draws.size(), 2u);
        const double X = pFlare->GetLastDraw().rLightX;
        EXPECT_NEAR(X, c.lightX * 10.0, 1e-3);
        EXPECT_EQ(context.m_draws[0].pImage, pA);
        EXPECT_EQ(context.m_draws[0].nFlags, 0x80000110ull);
        EXPECT_EQ(context.m_draws[0].nTransparency, c.nTransparency);
        // Element 1 (position 0) sits on the light: its image centre on it.
        EXPECT_NEAR(context.m_draws[0].x, c.xCenter + X - 4.0, 1e-3);
        EXPECT_NEAR(context.m_draws[0].y, c.yCenter - 2.0, 1e-3);
        // Element 2 (position 2, zoom 0.5) mirrored through the centre.
        EXPECT_EQ(context.m_draws[1].pImage, pB);
        EXPECT_NEAR(context.m_draws[1].scale, 0.5, 1e-6);
        // Position 2 puts the element at X (1 - 2) = -X from the centre, and half of the 16 wide
        // image at zoom 0.5 is 4. In the half faded case that is 320 - 600 - 4 = -284.
        EXPECT_NEAR(context.m_draws[1].x, c.xCenter - X - 4.0, 1e-3);
    }
}

// Without a fade radius the flare is either drawn or not, by the centre alone. With one, the
// hidden share of the disc sets the fade, and not in proportion: half hidden gives only 16 of 256.
// A radius of 4 shrinks to 2 at the box's depth, inside its half side of 6, so all of it is
// hidden.
TEST_F(LensFlareTest, GeometryBetweenCameraAndLightHidesTheFlare)
{
    // A box halfway to the light at (0, 0, 100), its half side 6: with a
    // fade radius of 30 the disc's rings 0 and 1 pass it at 0 and 5 from
    // the axis, rings 2 and 3 beside it at 10 and 15.
    const struct
    {
        const char *pszName;
        double rFadeRadius;
        bool bBox;
        bool bDrawn;
        double rHidden;
        int32_t nEdgeFade;
    } kCases[] = {
        {"no box", 0.0, false, true, 0.0, 0},
        {"centre hidden, no fade radius", 0.0, true, false, 0.0, 0},
        {"half the disc hidden", 30.0, true, true, 0.5, 16},
        {"whole disc hidden", 4.0, true, false, 1.0, 256},
    };
    for (const auto &c : kCases)
    {
        SCOPED_TRACE(c.pszName);
        K3DLensFlareSerializer *pFlare = PlayFlare(L"<flare_count value=\"1\"/><flare_image1 value=\"a\"/>");
        ASSERT_NE(pFlare, nullptr);
        AddImage(L"a", 8, 8);
        (void)pFlare->AttachControllers(static_cast<SC::ItemSerializer *>(m_run->Composition()), 1);
        pFlare->SetTransformPosition(K3DVector(0, 0, 100));
        pFlare->SetParameterReal(K3DLensFlareSerializer::paramFadeRadius, c.rFadeRadius);
        K3DCollision &world = m_run->Scene().GetStaticCollision();
        if (c.bBox)
        {
            // The owner is set before the box is added. It is the flare itself, and the box is
            // still expected to hide it. The box spans z 49 to 51, between the camera and the
            // light.
            world.SetOwner(static_cast<K3DSceneItem *>(pFlare));
            ASSERT_EQ(world.AddBox(K3DFloatVector(0, 0, 50), K3DFloatVector(6, 6, 1), 1), 0);
        }
        FlareContext context;
        DrawFlare(pFlare, context);
        EXPECT_EQ(pFlare->GetLastDraw().bDrawn, c.bDrawn);
        EXPECT_EQ(context.m_draws.size(), c.bDrawn ? 1u : 0u);
        // The hidden share and the fade are compared only when there is a disc to sample.
        if (c.rFadeRadius > 0.0)
        {
            EXPECT_NEAR(pFlare->GetLastDraw().rHidden, c.rHidden, 1e-9);
            EXPECT_EQ(pFlare->GetLastDraw().nEdgeFade, c.nEdgeFade);
        }
    }
}

// The first pair is the projection centre, the second the light's offset from it. The radius here
// is sqrt(300² + 400²) = 500, so an offset of 750 gives 256 (1.5 - 1) = 128 and 1000 gives 256,
// where the value stays however far the light goes. A centre of (0, 0) gives 0 without dividing by
// the zero radius.
TEST(LensFlareFade, EdgeAndOcclusionFormulas)
{
    EXPECT_EQ(K3DLensFlareSerializer::EdgeFade(300, 400, 0, 0), 0);
    EXPECT_EQ(K3DLensFlareSerializer::EdgeFade(300, 400, 750, 0), 128);
    EXPECT_EQ(K3DLensFlareSerializer::EdgeFade(300, 400, 0, 1000), 256);
    EXPECT_EQ(K3DLensFlareSerializer::EdgeFade(300, 400, 0, 5000), 256);
    EXPECT_EQ(K3DLensFlareSerializer::EdgeFade(0, 0, 10, 10), 0);
}

} // namespace
