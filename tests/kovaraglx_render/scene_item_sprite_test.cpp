// The item sprite's mappings between its pixels and the scene sprite's
// screen, its view_2d affine, invalidation, parent, commands and drawing;
// the scene sprite's hit tests over item sprites in known planes and its
// touch pointers.
#include "common/kovaraglx/render/kglx3d_scene_item_sprite.h"

#include "common/kovaragl/kgl_image_object.h"
#include "scene_sprite_test_support.h"
#include "tests/threed/support/recording_render_context.h"
#include "tests/threed/support/triangle_list_capture.h"
#include "threed/model/kgl_image_no_shade_material_interface.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace KovaraGL;
using namespace scene_sprite_test;

// Builds a rotation about z combined with a uniform scale. The three-argument constructor fills
// the diagonal, and RotateZ takes the sine before the cosine. Because the scale is equal on the
// three axes, the order of the product does not affect the result.
K3DMatrix RotationZ(double degrees, double scale)
{
    K3DMatrix m(scale, scale, scale);
    const double a = degrees * 3.14159265358979323846 / 180;
    K3DMatrix r(1, 1, 1);
    r.RotateZ(std::sin(a), std::cos(a));
    return r * m;
}

// Turns a plane about its vertical axis. At 0 degrees it faces a camera that looks along z; at 90
// degrees it is edge-on, which the tests use for planes parallel to the ray.
K3DMatrix RotationY(double degrees)
{
    K3DMatrix r(1, 1, 1);
    const double a = degrees * 3.14159265358979323846 / 180;
    r.RotateY(std::sin(a), std::cos(a));
    return r;
}

// Checks that the two mappings are inverses by sending screen points to the sprite's pixels and
// back. No intermediate value is compared, so an error that both directions share would pass here;
// LocalPointIsTheRayPlaneSolution checks the ray and plane solution independently.
TEST(SceneItemSprite, ScreenPointsGoThroughTheCanvasAndBack)
{
    const struct
    {
        // zoom and angle go to the sprite's own 2D mapping, while itemScale, itemAngle and tilt
        // form its matrix in space and z is its depth. The first case leaves all the rotations and
        // scales neutral, so a failure there points at the projection itself.
        double zoom, angle, itemScale, itemAngle, tilt, z;
    } cases[] = {{1, 0, 1, 0, 0, 500},
                 {2, 0, 1, 0, 0, 800},
                 {0.5, 30, 1, 0, 20, 600},
                 {1, -45, 3, 15, 0, 1500},
                 {1.5, 10, 0.25, 90, -35, 300}};
    const K2DVector screen[] = {K2DVector(320, 240), K2DVector(100, 400), K2DVector(611.5, 17.25)};
    for (const auto &c : cases)
    {
        K3DSceneSprite scene;
        LookDownZ(scene);
        // The matrix columns are the plane's axes, so the right-hand factor acts first: the item
        // is scaled and turned within its plane, then the plane is tilted about y.
        auto *pSprite =
            NewPlane(200, 100, RotationY(c.tilt) * RotationZ(c.itemAngle, c.itemScale), K3DVector(-30, 20, c.z));
        pSprite->SetZoom(c.zoom, c.zoom);
        pSprite->SetAngle(c.angle);
        // A centre away from the origin makes zoom and angle act about (40, 10), so an inverse
        // that undoes the steps in the wrong order no longer returns to the start.
        pSprite->SetCenter(40, 10);
        scene.GetRootSpace().AddItem(pSprite);
        for (const K2DVector &start : screen)
        {
            // Both mappings overwrite their argument, so the starting point is kept apart for the
            // comparison.
            K2DVector p = start;
            // These are assertions rather than expectations because p means nothing for the
            // following steps once a mapping has failed.
            ASSERT_TRUE(pSprite->ParentToLocal(p));
            ASSERT_TRUE(pSprite->LocalToParent(p));
            EXPECT_NEAR(start.x, p.x, 1e-6) << "zoom " << c.zoom << " angle " << c.angle;
            EXPECT_NEAR(start.y, p.y, 1e-6);
        }
    }
}

// Covers the cases where one of the mappings has no answer and must return false rather than a
// made-up point.
TEST(SceneItemSprite, PointBehindTheCameraMapsToNothing)
{
    K3DSceneSprite scene;
    LookDownZ(scene);
    // With the camera looking towards positive z, the local point (10, 10) ends up at depth -400,
    // where the projection would mirror it instead of showing it.
    auto *pSprite = NewPlane(100, 100, K3DMatrix(1, 1, 1), K3DVector(0, 0, -400));
    scene.GetRootSpace().AddItem(pSprite);
    K2DVector p(10, 10);
    EXPECT_FALSE(pSprite->LocalToParent(p));
    // Edge-on: the ray runs along the plane.
    auto *pEdge = NewPlane(100, 100, RotationY(90), K3DVector(0, 0, 400));
    scene.GetRootSpace().AddItem(pEdge);
    // The edge-on plane passes through x = 0, so the ray through the screen centre lies within it
    // and has no single crossing point.
    K2DVector q(320, 240);
    EXPECT_FALSE(pEdge->ParentToLocal(q));
    // Outside a space the sprite's own mapping, and no screen point.
    K3DSceneItemSprite loose;
    // Without a scene the two directions differ: LocalToParent still succeeds through the 2D
    // mapping alone, but ParentToLocal has no camera ray to intersect and fails.
    K2DVector r(5, 6);
    EXPECT_TRUE(loose.LocalToParent(r));
    EXPECT_FALSE(loose.ParentToLocal(r));
}

// Checks the affine of view_2d mode against the scene's projection. The expected scale agrees with
// 2 * 0.5 * 1000 / 1280 = 0.78125, from the view tangent, the screen distance and the canvas
// width.
TEST(SceneItemSprite, View2DAffineFollowsTheBaseProjection)
{
    K3DSceneSprite scene;
    auto *pSprite = new K3DSceneItemSprite;
    scene.GetRootSpace().AddItem(pSprite);
    pSprite->SetCoordsMode(K3DSceneItemSprite::coordsView2D);
    EXPECT_EQ(0.5, pSprite->GetViewTangent());
    EXPECT_EQ(1280, pSprite->GetCanvasWidth());
    EXPECT_EQ(2, pSprite->GetDepthMaskOp());
    // The defaults: centre (320, 240), screen distance 1000, zoom 1.
    KGLAffine a = pSprite->ViewAffine(&scene);
    EXPECT_FLOAT_EQ(0.78125f, a.a11);
    EXPECT_FLOAT_EQ(0.78125f, a.a22);
    EXPECT_EQ(320.0f, a.a13);
    EXPECT_EQ(240.0f, a.a23);
    K3DProjectionParam projection;
    projection.xCenter = 640;
    projection.yCenter = 360;
    // The screen distance stays at 1000, so the scale must remain 0.78125 while the translation
    // moves to the new centre.
    projection.zScreen = 1000;
    scene.SetProjection(projection);
    // The affine is asked for again after SetProjection, which shows that it follows the scene's
    // current projection and not the one in force when the mode was set.
    a = pSprite->ViewAffine(&scene);
    EXPECT_FLOAT_EQ(0.78125f, a.a11);
    EXPECT_EQ(0.0f, a.a21);
    EXPECT_EQ(640.0f, a.a13);
    EXPECT_EQ(360.0f, a.a23);
    // Worked through, (100, 200) becomes (640 + 78.125, 360 + 156.25) = (718.125, 516.25). The
    // same variable then goes back through ParentToLocal.
    K2DVector p(100, 200);
    ASSERT_TRUE(pSprite->LocalToParent(p));
    EXPECT_NEAR(640 + 0.78125 * 100, p.x, 1e-9);
    EXPECT_NEAR(360 + 0.78125 * 200, p.y, 1e-9);
    ASSERT_TRUE(pSprite->ParentToLocal(p));
    EXPECT_NEAR(100, p.x, 1e-9);
    EXPECT_NEAR(200, p.y, 1e-9);
}

// Scene sprite that records what its item sprites pass up to it: the number of invalidations
// without a rectangle, and the last command with its first parameter.
class CountingSceneSprite : public K3DSceneSprite
{
public:
    void InvalidateRect(const KGLSpriteRect *pRect) override
    {
        // A null rectangle stands for the whole sprite. The call is still forwarded, so the base
        // class's invalidation keeps working.
        whole += pRect == nullptr ? 1 : 0;
        K3DSceneSprite::InvalidateRect(pRect);
    }
    // Returning true marks the command as handled; the test expects NotifyCommand on the item
    // sprite to hand that result back.
    bool OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t, int32_t, int32_t) override
    {
        command = pwszCommand;
        param = nParam;
        return true;
    }
    int whole = 0;
    std::wstring command;
    int64_t param = 0;
};

TEST(SceneItemSprite, ParentIsTheSceneSpriteWhichSeesItsChangesAndCommands)
{
    CountingSceneSprite scene;
    auto *pSprite = new K3DSceneItemSprite;
    EXPECT_EQ(nullptr, pSprite->GetParent());
    EXPECT_TRUE(pSprite->IsKindOf(&K3DSceneItem::m_RuntimeClass));
    EXPECT_TRUE(pSprite->IsKindOf(&KGLSpriteFormed::m_RuntimeClass));
    // The class has both a scene item and a sprite among its bases, so the qualified call states
    // whose flags are meant.
    EXPECT_NE(0u, pSprite->K3DSceneItem::GetFlags() & K3DSceneItem::flagPrepareFrame);
    EXPECT_NE(0u, pSprite->GetParameter().nSpriteFlags & 4);
    scene.GetRootSpace().AddItem(pSprite);
    EXPECT_EQ(&scene, pSprite->GetParent());
    const KGLSpriteRect rect{1, 2, 3, 4};
    // Adding the item may itself have invalidated the scene, so the count restarts before the call
    // under test.
    scene.whole = 0;
    pSprite->InvalidateRect(&rect);
    // The item's partial rectangle must reach the scene as a whole invalidation, since its pixels
    // are not the scene's pixels. At least one is required, not exactly one, so repeated notices
    // are accepted.
    EXPECT_GE(scene.whole, 1);
    EXPECT_TRUE(pSprite->NotifyCommand(L"ping", 7, 0, 0, 0));
    EXPECT_EQ(L"ping", scene.command);
    EXPECT_EQ(7, scene.param);
    // In a scene that is no sprite there is no parent.
    K3DScene plain;
    auto *pOther = new K3DSceneItemSprite;
    plain.GetRootSpace().AddItem(pOther);
    EXPECT_EQ(nullptr, pOther->GetParent());
    EXPECT_FALSE(pOther->NotifyCommand(L"ping", 7, 0, 0, 0));
}

using Capture = threed_test::TriangleListCapture<threed_test::RecordingRenderContext>;

// A convex polygon of n vertices needs n - 2 triangles that share vertex 0, so the five vertices
// here give three triangles and nine indices without duplicating a vertex.
TEST(SceneItemSprite, AttachedImageWithAPolygonIsDrawnAsAFan)
{
    K3DSceneSprite scene;
    auto *pSprite = new K3DSceneItemSprite;
    scene.GetRootSpace().AddItem(pSprite);
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(10, 10, 0, 32, 0, 1, 0));
    pSprite->AttachImage(&image, nullptr);
    // The parameters are read, changed and written back, so the fields the test does not touch
    // keep their values. The vertex array stays in scope until after the drawing.
    KGLSprite::Parameter param = pSprite->GetParameter();
    KGLSprite::Vertex vertices[5] = {{0, 0}, {10, 0}, {10, 5}, {5, 10}, {0, 5}};
    param.pVertices = vertices;
    param.nVertexCount = 5;
    pSprite->SetParameter(param);
    Capture context;
    pSprite->RenderItem(&scene, &context, 0, 0);
    ASSERT_EQ(1u, context.m_lists.size());
    EXPECT_EQ(3u, context.m_lists[0].nTriangles);
    EXPECT_EQ(5u, context.m_lists[0].nVertices);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}), context.m_lists[0].indices);
    EXPECT_EQ(10.0f, context.m_lists[0].positions[1].x);
    EXPECT_EQ(10.0f, context.m_lists[0].positions[3].y);
    // The image's own device texture, which outlives the call (the render
    // buffer draws later), in texel coordinates.
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothNoZBufferMaterial(&image), context.m_lists[0].pMaterial);
    ASSERT_EQ(5u, context.m_lists[0].uvs.size());
    // The vertex (10, 5) has the texture coordinate (10, 5), which shows that coordinates are in
    // texels and not divided by the image size of 10.
    EXPECT_EQ(10.0f, context.m_lists[0].uvs[2].x);
    EXPECT_EQ(5.0f, context.m_lists[0].uvs[2].y);
    // The image is declared after the scene and so is destroyed first; detaching it keeps the
    // sprite from holding a pointer to a dead image.
    pSprite->AttachImage(nullptr, nullptr);
}

TEST(SceneItemSprite, AReparentedSpriteIsDrawnUnderItsReferenceSpace)
{
    // Listed by space a at (100, 0, 0), re-parented onto b at (0, 50, 0),
    // which then moves to (0, 80, 0): drawn at (100, 30, 0).
    K3DSceneSprite scene;
    K3DSceneSpace a, b;
    scene.GetRootSpace().AddSpace(&a);
    scene.GetRootSpace().AddSpace(&b);
    a.SetLocalPosition(K3DVector(100, 0, 0));
    b.SetLocalPosition(K3DVector(0, 50, 0));
    auto *pSprite = new K3DSceneItemSprite;
    a.AddItem(pSprite);
    KGLImage image;
    ASSERT_EQ(0, image.CreateImage(4, 4, 0, 32, 0, 1, 0));
    pSprite->AttachImage(&image, nullptr);
    // The move keeps the sprite's place in the world: under b at (0, 50, 0) its local position
    // becomes (100, -50, 0). Moving b to y = 80 then gives 100 + 0 and -50 + 80, hence (100, 30,
    // 0).
    pSprite->MoveToParentSpace(&b);
    b.SetLocalPosition(K3DVector(0, 80, 0));
    Capture context;
    pSprite->RenderItem(&scene, &context, 0, 0);
    // The scene draws relative to a shifted origin, so the shift is added to the expected world
    // position before it is compared with the context's translation.
    const K3DVector &s = scene.GetOriginShift();
    EXPECT_NEAR(100 + s.x, context.m_vTranslation.x, 1e-9);
    EXPECT_NEAR(30 + s.y, context.m_vTranslation.y, 1e-9);
    EXPECT_NEAR(0 + s.z, context.m_vTranslation.z, 1e-9);
    pSprite->AttachImage(nullptr, nullptr);
    // The sprite is still listed by a, although its reference space is b, so it is a that must let
    // go of it. After the removal the test deletes it itself.
    a.RemoveItem(pSprite);
    delete pSprite;
}

// Neighbouring quads with the same image are merged into one triangle list, but a different image
// between them ends the run, because merging across it would change the drawing order.
TEST(SceneItemSprite, CollectedSpriteIsDrawnAsOneBatchPerRunOfOneTexture)
{
    K3DSceneSprite scene;
    auto *pSprite = new K3DSceneItemSprite;
    scene.GetRootSpace().AddItem(pSprite);
    KGLImage a, b;
    ASSERT_EQ(0, a.CreateImage(4, 4, 0, 32, 0, 1, 0));
    ASSERT_EQ(0, b.CreateImage(4, 4, 0, 32, 0, 1, 0));
    // Added as a, a, b, a and collected backwards, the children form runs of one, one and two
    // quads, which gives 2, 2 and 4 triangles.
    KGLImage *order[] = {&a, &a, &b, &a};
    for (KGLImage *pImage : order)
    {
        auto *pChild = new KGLSprite;
        pChild->AttachImage(pImage, nullptr);
        pSprite->AddChild(pChild);
    }
    Capture context;
    pSprite->RenderItem(&scene, &context, 0, 0);
    // The children are collected from the last to the first: a, b, a, a.
    ASSERT_EQ(3u, context.m_lists.size());
    EXPECT_EQ(2u, context.m_lists[0].nTriangles);
    EXPECT_EQ(2u, context.m_lists[1].nTriangles);
    EXPECT_EQ(4u, context.m_lists[2].nTriangles);
    // A quad uses four vertices and the indices 0, 1, 2, 2, 1, 3. The second quad of the run
    // repeats the pattern with 4 added, as its vertices follow in the same buffer.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7}), context.m_lists[2].indices);
    // Each run draws with its image's own device texture, in texels.
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothNoZBufferMaterial(&a), context.m_lists[0].pMaterial);
    EXPECT_EQ(KGLImageNoShadeMaterialInterface::GetSmoothNoZBufferMaterial(&b), context.m_lists[1].pMaterial);
    ASSERT_EQ(8u, context.m_lists[2].uvs.size());
    // Vertex 3 is the far corner of the first quad, so its coordinate equals the 4 by 4 image size
    // in texels.
    EXPECT_EQ(4.0f, context.m_lists[2].uvs[3].x);
    EXPECT_EQ(4.0f, context.m_lists[2].uvs[3].y);
    // rfind with position 0 tests for a prefix, so the call is recognised whatever its remaining
    // arguments are.
    bool bDepthMask = false;
    for (const std::string &call : context.m_calls)
        bDepthMask |= call.rfind("SetOptionalFeature(4, 2,", 0) == 0;
    EXPECT_TRUE(bDepthMask) << testing::PrintToString(context.m_calls);
}

// Hit tests --------------------------------------------------------------------------------

// Both axes along x: they span no plane.
K3DMatrix ParallelAxes()
{
    // The columns are the plane's axes. The diagonal gives X = (1, 0, 0) and an empty Y; setting
    // m01 turns Y into (1, 0, 0) as well, so their cross product is zero and there is no normal to
    // intersect with.
    K3DMatrix m(1, 0, 1);
    m.m01 = 1;
    return m;
}

// One item sprite of a hit-test case: the matrix whose columns are its axes, the position of its
// local origin, and whether it is switched to view_2d mode.
struct Plane
{
    K3DMatrix m;
    K3DVector p;
    bool bView2D;
};

// Runs a table of plane arrangements against the ray through the screen centre, checking first
// which sprite is hit and then the reported distance.
TEST(SceneSpriteHits, ItemSpritesAreHitAlongTheRay)
{
    const K3DMatrix facing(1, 1, 1);
    // A 100 by 100 plane placed at (-50, -50) is crossed at its local centre (50, 50), and its
    // distance equals its z. Placed at (10, 10), the crossing falls at (-10, -10) and misses. A
    // view_2d hit reports distance 0, which is why it beats the 3D plane at 300.
    const struct
    {
        const char *pszCase;
        std::vector<Plane> planes;
        int nExpected; // index of the plane whose child is hit, -1 none
        double distance;
    } cases[] = {
        {"one plane", {{facing, K3DVector(-50, -50, 500), false}}, 0, 500},
        {"nearer wins", {{facing, K3DVector(-50, -50, 800), false}, {facing, K3DVector(-50, -50, 400), false}}, 1, 400},
        {"farther loses",
         {{facing, K3DVector(-50, -50, 300), false}, {facing, K3DVector(-50, -50, 900), false}},
         0,
         300},
        {"equal distance: the later",
         {{facing, K3DVector(-50, -50, 500), false}, {facing, K3DVector(-60, -60, 500), false}},
         1,
         500},
        {"view_2d over an earlier 3D hit",
         {{facing, K3DVector(-50, -50, 300), false}, {facing, K3DVector(), true}},
         1,
         0},
        {"parallel to the ray", {{RotationY(90), K3DVector(0, -50, 300), false}}, -1, 0},
        {"behind the origin", {{facing, K3DVector(-50, -50, -300), false}}, -1, 0},
        {"degenerate", {{K3DMatrix(0, 0, 0), K3DVector(0, 0, 300), false}}, -1, 0},
        {"parallel axes", {{ParallelAxes(), K3DVector(0, 0, 300), false}}, -1, 0},
        {"missed rectangle", {{facing, K3DVector(10, 10, 300), false}}, -1, 0},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        K3DSceneSprite scene;
        LookDownZ(scene);
        std::vector<KGLSprite *> children;
        for (const Plane &plane : c.planes)
        {
            K3DSceneItemSprite *pSprite = NewPlane(100, 100, plane.m, plane.p);
            // The expected answer is the 2D child, not the item sprite, so the children are kept
            // in the order of the planes for lookup by nExpected.
            children.push_back(NewChild(pSprite, 100, 100));
            if (plane.bView2D)
                pSprite->SetCoordsMode(K3DSceneItemSprite::coordsView2D);
            scene.GetRootSpace().AddItem(pSprite);
        }
        // The items are added first and the frame updated afterwards, so the hit tests run on the
        // scene as it now stands; EndFrame closes the frame.
        scene.PostUpdateFrame();
        K2DVector point(320, 240);
        KGLSprite *pHit = scene.GetHitSpriteAt(point);
        if (c.nExpected < 0)
        {
            EXPECT_EQ(nullptr, pHit);
            continue;
        }
        EXPECT_EQ(children[c.nExpected], pHit);
        // GetHitSpriteAt reports no distance, so the test repeats the search through
        // HitTestItemSprites with a fresh point and a ray it builds itself.
        K2DVector again(320, 240);
        double distance = -1;
        K3DVector d, o;
        scene.ScreenToWorldRay(d, o, again, static_cast<K3DSceneCamera *>(scene.GetCamera()));
        scene.HitTestItemSprites(again, distance, d, o, true);
        EXPECT_NEAR(c.distance, distance, 1e-9);
        scene.EndFrame();
    }
}

TEST(SceneSpriteHits, TwoDChildWinsAndShallowTestsAnswerTheItemSprite)
{
    K3DSceneSprite scene;
    LookDownZ(scene);
    K3DSceneItemSprite *pSprite = NewPlane(100, 100, K3DMatrix(1, 1, 1), K3DVector(-50, -50, 500));
    KGLSprite *pChild = NewChild(pSprite, 100, 100);
    scene.GetRootSpace().AddItem(pSprite);
    scene.PostUpdateFrame();
    K3DVector d, o;
    K2DVector point(320, 240);
    scene.ScreenToWorldRay(d, o, point, static_cast<K3DSceneCamera *>(scene.GetCamera()));
    double distance = 0;
    // HitTestItemSprites replaces the point with local coordinates, so the two searches need
    // separate copies.
    K2DVector deep = point, shallow = point;
    EXPECT_EQ(pChild, scene.HitTestItemSprites(deep, distance, d, o, true));
    EXPECT_EQ(pSprite, scene.HitTestItemSprites(shallow, distance, d, o, false));
    // The central ray crosses the plane at (0, 0, 500), which is 50 units along both axes from the
    // corner at (-50, -50, 500).
    EXPECT_NEAR(50, shallow.x, 1e-9);
    EXPECT_NEAR(50, shallow.y, 1e-9);
    // A 2D child of the scene sprite under the point comes first.
    KGLSprite *pFront = NewChild(&scene, 640, 480);
    K2DVector front(320, 240);
    EXPECT_EQ(pFront, scene.GetHitSpriteAt(front));
    scene.EndFrame();
}

TEST(SceneSpriteHits, LocalPointIsTheRayPlaneSolution)
{
    // A plane tilted about two axes, hit off-centre: the local point solves
    // P + u X + v Y = O + t D, found here by Cramer's rule on the 3x3 system.
    K3DSceneSprite scene;
    LookDownZ(scene);
    const K3DMatrix m = RotationY(25) * RotationZ(10, 1.5);
    const K3DVector p(-120, -80, 700);
    K3DSceneItemSprite *pSprite = NewPlane(400, 400, m, p);
    scene.GetRootSpace().AddItem(pSprite);
    scene.PostUpdateFrame();
    const K2DVector screen(401.25, 177.5);
    K3DVector d, o;
    scene.ScreenToWorldRay(d, o, screen, static_cast<K3DSceneCamera *>(scene.GetCamera()));
    K2DVector point = screen;
    double distance = 0;
    ASSERT_EQ(pSprite, scene.HitTestItemSprites(point, distance, d, o, false));
    // The equation is rearranged to u X + v Y - t D = O - P, with the unknowns u, v and t in that
    // order. Hence the first two columns are the axes and the third is the negated ray direction.
    const double a[3][3] = {{m.m00, m.m01, -d.x}, {m.m10, m.m11, -d.y}, {m.m20, m.m21, -d.z}};
    const double b[3] = {o.x - p.x, o.y - p.y, o.z - p.z};
    auto det = [](const double q[3][3]) {
        return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
               q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
    };
    double solution[3];
    // The determinant with column k replaced by the right-hand side, divided by the determinant of
    // the full matrix, gives unknown k.
    for (int k = 0; k < 3; ++k)
    {
        double q[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                q[i][j] = j == k ? b[i] : a[i][j];
        solution[k] = det(q) / det(a);
    }
    EXPECT_NEAR(solution[0], point.x, 1e-9);
    EXPECT_NEAR(solution[1], point.y, 1e-9);
    // t counts lengths of D, so it is multiplied by the length of D to compare with a distance in
    // world units, whether or not the ray direction is normalised.
    EXPECT_NEAR(solution[2] * d.Length(), distance, 1e-9);
    scene.EndFrame();
}

// Item sprite that writes its mouse events, with their flags, to a shared log. It holds the log by
// reference, so the tests declare the log before the scene that holds the sprites.
class TouchedSprite : public K3DSceneItemSprite
{
public:
    explicit TouchedSprite(Log &log, const char *pszName) : m_log(log), m_name(pszName) {}
    bool IsHitPoint(double x, double y) override
    {
        // The flag remembers a NaN from earlier calls too. It has to be caught here, because
        // comparisons with NaN are false and a rectangle test would quietly turn it into a miss.
        m_bNaN |= std::isnan(x) || std::isnan(y);
        return K3DSceneItemSprite::IsHitPoint(x, y);
    }
    bool OnMouseMove(double, double, uint64_t nFlags) override
    {
        m_log.push_back(m_name + " move " + std::to_string(nFlags));
        return true;
    }
    void OnMouseLeave(uint64_t nFlags) override { m_log.push_back(m_name + " leave " + std::to_string(nFlags)); }
    bool OnButtonDown(double, double, uint64_t nFlags) override
    {
        m_log.push_back(m_name + " down " + std::to_string(nFlags));
        return true;
    }
    bool OnButtonUp(double, double, uint64_t nFlags) override
    {
        m_log.push_back(m_name + " up " + std::to_string(nFlags));
        return true;
    }
    Log &m_log;
    std::string m_name;
    bool m_bNaN = false;
};

// Follows one pointer towards, away from and between two canvases, checking the events and their
// order by their distance from the planes at z = 500.
TEST(SceneSpriteHits, TouchPointerPressesReleasesAndMovesBetweenCanvases)
{
    Log log;
    K3DSceneSprite scene;
    LookDownZ(scene);
    auto *pFirst = new TouchedSprite(log, "first");
    auto *pSecond = new TouchedSprite(log, "second");
    // The sprites have no children or image, so the clickable rectangle gives them an area to hit:
    // x from 0 to 100 for the first, and 200 to 300 in the world for the second.
    pFirst->SetClickableRect(KGLSpriteRect{0, 0, 100, 100});
    pSecond->SetClickableRect(KGLSpriteRect{0, 0, 100, 100});
    pFirst->SetLocalPosition(K3DVector(0, 0, 500));
    pSecond->SetLocalPosition(K3DVector(200, 0, 500));
    scene.GetRootSpace().AddItem(pFirst);
    scene.GetRootSpace().AddItem(pSecond);
    scene.PostUpdateFrame();
    K3DSceneSprite::TouchPointer pointer;
    pointer.nPointer = 3;
    pointer.fpPressDistance = 5;
    pointer.fpReach = 50;
    // The events carry the pointer number together with the bit 0x4000000, so pointer 3 is logged
    // as 67108867.
    const std::string code = std::to_string(3 | 0x4000000);
    // The distances are 20, 3, 10 and 2 against a press distance of 5: a move alone, then move and
    // down, move and up, and move and down again. The move comes before the change of button
    // state.
    scene.UpdateTouchPointer(pointer, K3DVector(50, 50, 480));
    scene.UpdateTouchPointer(pointer, K3DVector(50, 50, 497));
    scene.UpdateTouchPointer(pointer, K3DVector(50, 50, 490));
    scene.UpdateTouchPointer(pointer, K3DVector(50, 50, 498));
    EXPECT_EQ((Log{"first move " + code, "first move " + code, "first down " + code, "first move " + code,
                   "first up " + code, "first move " + code, "first down " + code}),
              log);
    log.clear();
    // Within the press distance of the second canvas too: it starts unpressed.
    scene.UpdateTouchPointer(pointer, K3DVector(250, 50, 498));
    // The first canvas was still pressed, yet it receives a leave and no up. The leave comes
    // before the second canvas's events.
    EXPECT_EQ((Log{"first leave " + code, "second move " + code, "second down " + code}), log);
    log.clear();
    // At z = 400 the plane is 100 away, beyond the reach of 50, so the pressed canvas gets just a
    // leave, with neither a move nor an up.
    scene.UpdateTouchPointer(pointer, K3DVector(250, 50, 400));
    EXPECT_EQ((Log{"second leave " + code}), log);
    scene.EndFrame();
}

TEST(SceneSpriteHits, TouchPointerNeverHitsADegeneratePlane)
{
    Log log;
    K3DSceneSprite scene;
    LookDownZ(scene);
    auto *pFlat = new TouchedSprite(log, "flat");
    // The rectangle is large enough to accept ordinary coordinates near the origin, so a miss
    // cannot be explained by the clickable area.
    pFlat->SetClickableRect(KGLSpriteRect{-1000, -1000, 2000, 2000});
    // The zero diagonal entries leave both in-plane axes with no length, so solving for a local
    // point would divide by zero.
    pFlat->SetLocalMatrix(K3DMatrix(0, 0, 1));
    pFlat->SetLocalPosition(K3DVector(0, 0, 500));
    scene.GetRootSpace().AddItem(pFlat);
    scene.PostUpdateFrame();
    K2DVector point;
    double distance = -1;
    // The probe sits exactly at the plane's position and well within the reach of 10, so the
    // degenerate axes are what must rule the sprite out.
    EXPECT_EQ(nullptr, scene.PickItemSpriteNear(point, distance, K3DVector(0, 0, 500), 10));
    // A null result is not enough, since a NaN point would also miss the rectangle; this shows
    // that no NaN reached the hit test.
    EXPECT_FALSE(pFlat->m_bNaN);
    EXPECT_TRUE(log.empty());
    scene.EndFrame();
}

} // namespace
