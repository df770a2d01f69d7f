// The camera items: the camera-relative controller's grid following, the
// camera-relative space riding with its camera, the dynamic camera with its
// wiggle, offset and relation controllers, the free view functions, and the
// wiggle's refusal of shakes without a positive duration and its shake list
// under another thread.
#include "tests/threed_items/items_fixture.h"

#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/items/k3d_camera_relative_space.h"
#include "threed/items/k3d_dynamic_camera.h"
#include "threed/scene/k3d_scene_camera.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

using namespace KovaraGL;
// Small XML documents are built as strings, played through the fixture's composition runner, and
// the resulting item positions and rendered views are compared with values worked out by hand. Two
// readings recur: an item's world position after a step, and the eye, direction and top the scene
// holds between PrepareFrame and EndFrame. A step moves time forward while a rendered frame
// applies the camera's controllers, so how many of each a test performs, and in which order, is
// part of what it checks. The last test needs no runner and calls the view functions directly.
typedef K3DSceneComposer SC;

namespace {

const double kPi = 3.14159265358979323846;

// std::to_wstring writes six decimals, so 1.5 becomes 1.500000 and digits beyond the sixth place
// do not reach the document. Inputs with more precision have to be set through the API.
std::wstring Vec(double x, double y, double z)
{
    return std::to_wstring(x) + L" " + std::to_wstring(y) + L" " + std::to_wstring(z);
}

// Only the value goes through items_test::Attribute. The key is written as it stands and must
// already be a valid element name.
std::wstring Param(const wchar_t *pwszKey, const std::wstring &strValue)
{
    return std::wstring(L"<") + pwszKey + L" value=\"" + items_test::Attribute(strValue) + L"\"/>";
}

K3DVector Minus(const K3DVector &a, const K3DVector &b)
{
    return K3DVector(a.x - b.x, a.y - b.y, a.z - b.z);
}

double Distance(const K3DVector &a, const K3DVector &b)
{
    return Minus(a, b).Length();
}

// One NaN or infinite component is enough to fail the whole vector.
bool Finite(const K3DVector &v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The angle in degrees between two directions.
double AngleBetween(const K3DVector &a, const K3DVector &b)
{
    // Neither vector has to be normalised, but both need a length above zero because the product
    // of the lengths is the divisor.
    const double c = a.InnerProduct(b) / (a.Length() * b.Length());
    // Rounding can leave the cosine of two parallel vectors just above 1, where acos returns NaN,
    // hence the clamp. The result lies between 0 and 180 and carries no sign, so a turn to the
    // left and one to the right look the same.
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * 180.0 / kPi;
}

class CameraItemsTest : public items_test::ItemsFixture
{
protected:
    void PlayChildren(const std::wstring &strChildren) { Play(items_test::Document(L"", strChildren)); }
    // Gives nullptr for an id that is not in the composition. Dynamic cameras are found this way
    // too, since the tests cast a dynamic_camera item to K3DSceneCamera.
    K3DSceneCamera *Camera(const wchar_t *pwszId)
    {
        SC::ItemSerializer *pItem = m_run->Item(pwszId);
        return pItem != nullptr ? static_cast<K3DSceneCamera *>(pItem->DynamicCast(&K3DSceneCamera::m_RuntimeClass))
                                : nullptr;
    }
    // The item is dereferenced without a check, so the id must exist in the document being played.
    // The rotation part is read and dropped.
    K3DVector WorldPosition(const wchar_t *pwszId)
    {
        K3DMatrix m;
        K3DVector p;
        m_run->Item(pwszId)->GetGlobalTransform(m, p);
        return p;
    }
    // The scene's view as the camera's frame gives it: eye, direction, top.
    struct View
    {
        K3DVector vEye, vDirection, vTop;
        K3DMatrix matView;
    };
    // Renders nothing, but counts as a frame for the camera: its controllers run and a per-frame
    // shake moves on. Call it exactly as often as the test wants frames.
    View Frame(K3DSceneCamera *pCamera)
    {
        K3DScene &scene = m_run->Scene();
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns a View.
        EXPECT_EQ(0, scene.PrepareFrame(pCamera, 1, 0));
        View view;
        view.vEye = scene.GetEyePosition();
        // The direction keeps its length: eye (1, 2, 3) and target (4, 2, 7) give (3, 0, 4), which
        // is 5 long. Callers that need a unit vector normalise it themselves.
        view.vDirection = Minus(scene.GetTargetPosition(), scene.GetEyePosition());
        view.vTop = scene.GetTopVector();
        K3DVector v;
        K3DSceneCamera::GetViewMatrix(view.matView, v, pCamera);
        // Everything has been copied into the View by now, so the caller may use it after the
        // frame is closed.
        scene.EndFrame();
        return view;
    }
    // The item defaults to "cam", the id that the dynamic camera documents here give their camera.
    template <class T> T *CameraController(const wchar_t *pwszId, const wchar_t *pwszItem = L"cam")
    {
        return Controller<T>(pwszId, m_run->Item(pwszItem));
    }
};

// Camera-relative controller ---------------------------------------------------------------

struct FollowCase
{
    // vUnit is the grid size per axis, vBase the controller's own position and vCamera the
    // camera's. On a followed axis the expected coordinate is base + floor(camera / unit) × unit,
    // and with a unit of 0 it is base + camera.
    const wchar_t *pwszName;
    K3DVector vUnit, vBase, vCamera;
    bool fFollow[3];
    K3DVector vExpected;
};

TEST_F(CameraItemsTest, RelativeControllerFollowsTheCurrentCameraInGridSteps)
{
    // First case: x is floor(2.3) × 10 = 20, z is floor(-1.4) × 10 = -20, and y, with unit 0, is 2
    // + 7 = 9. Third case: 5 + floor(-0.5) = 4, where truncation towards zero would give 5. In the
    // last case x and z stay at the item's 7 and -2, not at the controller's base of 0.
    const FollowCase kCases[] = {
        {L"grid of 10 in x and z", {10, 0, 10}, {0, 2, 0}, {23, 7, -14}, {true, true, true}, {20, 9, -20}},
        {L"a unit of 1e-8 follows continuously",
         {1e-8, 1, 1},
         {0.5, 0, 0},
         {3.25, 1.5, 2.5},
         {true, true, true},
         {3.75, 1, 2}},
        {L"negative coordinates snap downwards", {1, 1, 1}, {5, 0, 0}, {-0.5, 0, 0}, {true, true, true}, {4, 0, 0}},
        {L"an axis without its flag keeps the item's coordinate",
         {1, 1, 1},
         {0, 0, 0},
         {3.5, 3.5, 3.5},
         {false, true, false},
         {7, 3, -2}},
    };
    for (const FollowCase &c : kCases)
    {
        SCOPED_TRACE(c.pwszName);
        // The box starts at (7, 1, -2) in every case, which differs from each expected result, so
        // a controller that does nothing cannot pass.
        PlayChildren(L"<camera id=\"cam\">" + Param(L"position", Vec(c.vCamera.x, c.vCamera.y, c.vCamera.z)) +
                     L"</camera><test_item id=\"box\">" + Param(L"position", Vec(7, 1, -2)) +
                     L"<controllers><rel_camera_controller id=\"f\">" +
                     Param(L"move_unit", Vec(c.vUnit.x, c.vUnit.y, c.vUnit.z)) +
                     Param(L"position", Vec(c.vBase.x, c.vBase.y, c.vBase.z)) +
                     Param(L"relative_x", c.fFollow[0] ? L"true" : L"false") +
                     Param(L"relative_y", c.fFollow[1] ? L"true" : L"false") +
                     Param(L"relative_z", c.fFollow[2] ? L"true" : L"false") +
                     L"</rel_camera_controller></controllers></test_item>");
        ASSERT_NE(nullptr, Camera(L"cam"));
        // Without a current camera nothing moves.
        m_run->Step();
        EXPECT_LT(Distance(K3DVector(7, 1, -2), WorldPosition(L"box")), 1e-12);
        m_run->Scene().SetCurrentCamera(Camera(L"cam"));
        m_run->Step();
        const K3DVector p = WorldPosition(L"box");
        EXPECT_NEAR(c.vExpected.x, p.x, 1e-9);
        EXPECT_NEAR(c.vExpected.y, p.y, 1e-9);
        EXPECT_NEAR(c.vExpected.z, p.z, 1e-9);
        // The next case begins by checking that nothing moves without a current camera, so this
        // one must not stay set.
        m_run->Scene().SetCurrentCamera(nullptr);
    }
}

// Camera-relative space --------------------------------------------------------------------

std::wstring RelativeSpace(const std::wstring &strParameters)
{
    // The child sits at (0, 0, 5) in the space's own axes. With the space riding on a camera, that
    // is five units straight ahead of the eye.
    return L"<rel_camera_space id=\"rs\">" + strParameters + L"<children><test_item id=\"kid\">" +
           Param(L"position", Vec(0, 0, 5)) + L"</test_item></children></rel_camera_space>";
}

TEST_F(CameraItemsTest, RelativeSpaceKeepsItsChildInFrontOfATurningCamera)
{
    // The document's global_space and camera_shift are not read: the space
    // stays detached from its parent's transform.
    PlayChildren(L"<camera id=\"cam\"/><camera id=\"other\"/>" +
                 RelativeSpace(Param(L"reference_camera", L"cam") + Param(L"modified_camera_space", L"true") +
                               Param(L"global_space", L"false") + Param(L"camera_shift", L"true")));
    auto *pSpace =
        static_cast<K3DCameraRelativeSpace *>(m_run->Item(L"rs")->DynamicCast(&K3DCameraRelativeSpace::m_RuntimeClass));
    ASSERT_NE(nullptr, pSpace);
    // Binding the camera at attachment clears the flag the document set.
    EXPECT_FALSE(pSpace->GetParameterBool(K3DCameraRelativeSpace::paramModifiedCameraSpace));
    EXPECT_EQ(Camera(L"cam"), pSpace->GetReferenceCamera());
    // The mask checks two things at once: the detached flag is set and the follow-camera-position
    // flag is clear.
    EXPECT_EQ(K3DSceneSpace::flagDetached, pSpace->K3DSceneSpace::GetFlags() &
                                               (K3DSceneSpace::flagDetached | K3DSceneSpace::flagFollowCameraPosition));
    K3DSceneCamera *pCamera = Camera(L"cam");
    // The second pose looks along (3, 0, 4) / 5, so the child belongs at (4, 2, 7). The third
    // looks along (0, 8, -6) / 10, which puts it at (-5, 5, 5). Its top is not perpendicular to
    // the view, which must not matter for a child on the view axis.
    const struct
    {
        K3DVector vEye, vTarget, vTop;
    } kPoses[] = {
        {{0, 0, 0}, {0, 0, 1}, {0, -1, 0}},
        {{1, 2, 3}, {4, 2, 7}, {0, -1, 0}},
        {{-5, 1, 8}, {-5, 9, 2}, {0.3, -1, 0.2}},
        {{10, -3, 0}, {0, -3, 0}, {0, 0, 1}},
    };
    for (const auto &pose : kPoses)
    {
        pCamera->SetEye(pose.vEye);
        pCamera->SetTarget(pose.vTarget);
        pCamera->SetTop(pose.vTop);
        // The space takes over the new pose during a step, so the child's position is read only
        // after it.
        m_run->Step();
        // eye + C⁻¹ × (0, 0, 5): five units along the unit view direction.
        K3DVector vDirection = Minus(pose.vTarget, pose.vEye);
        vDirection.Normalize();
        const K3DVector vExpected(pose.vEye.x + 5 * vDirection.x, pose.vEye.y + 5 * vDirection.y,
                                  pose.vEye.z + 5 * vDirection.z);
        EXPECT_LT(Distance(vExpected, WorldPosition(L"kid")), 1e-9);
    }
    // The same name again keeps the flag; the option list names both cameras.
    pSpace->SetParameterBool(K3DCameraRelativeSpace::paramModifiedCameraSpace, true);
    pSpace->SetParameterString(K3DCameraRelativeSpace::paramReferenceCamera, L"cam");
    EXPECT_TRUE(pSpace->IsCorrectedCameraSpace());
    KSystem::KObjectArray<KSystem::KString> options;
    EXPECT_TRUE(pSpace->GetParameterOptions(K3DCameraRelativeSpace::paramReferenceCamera, options));
    std::wstring strNames;
    for (uint32_t i = 0; i < options.GetLength(); ++i)
        strNames += std::wstring(ComposerText(*options.GetAt(i))) + L";";
    // The names come in document order, each followed by a semicolon.
    EXPECT_EQ(L"cam;other;", strNames);
    // An unknown camera stops the following.
    pSpace->SetParameterString(K3DCameraRelativeSpace::paramReferenceCamera, L"nobody");
    EXPECT_EQ(nullptr, pSpace->GetReferenceCamera());
    EXPECT_FALSE(pSpace->IsCorrectedCameraSpace());
    // The child still stands where the last pose put it, at (5, -3, 0). Moving the camera far away
    // and stepping must leave it there.
    const K3DVector vBefore = WorldPosition(L"kid");
    pCamera->SetEye(K3DVector(100, 100, 100));
    m_run->Step();
    EXPECT_LT(Distance(vBefore, WorldPosition(L"kid")), 1e-12);
}

// Dynamic camera ---------------------------------------------------------------------------

std::wstring DynamicCamera(const std::wstring &strControllers)
{
    // The nominal view shared by the dynamic camera tests: direction (3, 0, 4), five units long
    // and perpendicular to the top. The tests repeat these numbers as vNominal and in their
    // expected eyes and targets, so change them together.
    return L"<dynamic_camera id=\"cam\">" + Param(L"position", Vec(1, 2, 3)) + Param(L"camera_target", Vec(4, 2, 7)) +
           Param(L"camera_top", Vec(0, -1, 0)) + L"<controllers>" + strControllers + L"</controllers></dynamic_camera>";
}

// Amplitudes are in degrees, as the expected angles below show. With the default vertical
// amplitude of 0, the vertical frequency has no effect.
std::wstring Wiggle(const wchar_t *pwszId, double ax, double fx, double ay = 0, double fy = 10)
{
    return std::wstring(L"<camera_wiggle id=\"") + pwszId + L"\">" + Param(L"amplitude_x", std::to_wstring(ax)) +
           Param(L"frequency_x", std::to_wstring(fx)) + Param(L"amplitude_y", std::to_wstring(ay)) +
           Param(L"frequency_y", std::to_wstring(fy)) + L"</camera_wiggle>";
}

TEST_F(CameraItemsTest, DynamicCameraRendersTheNominalViewWithoutChanges)
{
    PlayChildren(DynamicCamera(L"") + L"<camera id=\"plain\">" + Param(L"position", Vec(1, 2, 3)) +
                 Param(L"camera_target", Vec(4, 2, 7)) + Param(L"camera_top", Vec(0, -1, 0)) + L"</camera>");
    K3DSceneCamera *pDynamic = Camera(L"cam");
    ASSERT_NE(nullptr, pDynamic);
    EXPECT_STREQ(L"dynamic_camera", m_run->Item(L"cam")->GetTypeId());
    const View dynamic = Frame(pDynamic);
    const View plain = Frame(Camera(L"plain"));
    EXPECT_LT(Distance(dynamic.vEye, plain.vEye), 1e-12);
    EXPECT_LT(Distance(dynamic.vDirection, plain.vDirection), 1e-12);
    EXPECT_LT(Distance(dynamic.vTop, plain.vTop), 1e-12);
}

TEST_F(CameraItemsTest, WiggleTurnsTheViewByItsAngleAndNeverAccumulates)
{
    // A frequency of 0 holds the cosine at 1, so the view turns by the full amplitude: 5 degrees
    // sideways in the second case, 3 degrees vertically in the third. In the first case the
    // amplitude is 0 and the frequency of 10 changes nothing.
    const struct
    {
        double ax, fx, ay;
        double angle;
    } kCases[] = {{0, 10, 0, 0}, {5, 0, 0, 5}, {0, 10, 3, 3}};
    for (const auto &c : kCases)
    {
        SCOPED_TRACE(testing::Message() << "amplitude " << c.ax << " / " << c.ay);
        // A vertical frequency of 0 with amplitude keeps cos at 1 too.
        PlayChildren(DynamicCamera(Wiggle(L"w", c.ax, c.fx, c.ay, 0)));
        K3DSceneCamera *pCamera = Camera(L"cam");
        const K3DVector vNominal(3, 0, 4);
        // The second frame exposes a turn added to the previous one: with an amplitude of 5 it
        // would read 10 degrees.
        for (int i = 0; i < 2; ++i)
        {
            const View view = Frame(pCamera);
            EXPECT_NEAR(c.angle, AngleBetween(vNominal, view.vDirection), 1e-9);
            EXPECT_LT(Distance(K3DVector(1, 2, 3), view.vEye), 1e-12);
        }
        // The nominal values stay what the document set.
        EXPECT_LT(Distance(K3DVector(4, 2, 7), pCamera->GetTarget()), 1e-12);
    }
}

TEST_F(CameraItemsTest, RandomShakeFollowsTheGeneratorAndEndsWithItsDuration)
{
    // With both amplitudes at 0 the wiggle itself turns nothing, so any angle measured comes from
    // the shake.
    PlayChildren(DynamicCamera(Wiggle(L"w", 0, 0)));
    auto *pWiggle = CameraController<K3DCameraWiggleController>(L"w");
    ASSERT_NE(nullptr, pWiggle);
    // The seed must match the local state below, which replays the same sequence.
    pWiggle->SetRandomState(12345);
    K3DCameraWiggleController::Shake shake;
    shake.nFlags = K3DCameraWiggleController::shakeRandomHorizontal;
    shake.fpAmplitudeH = 4;
    shake.duration = 1.0;
    ASSERT_TRUE(pWiggle->AddShake(shake));
    uint32_t state = 12345;
    const K3DVector vNominal(3, 0, 4);
    double elapsed = 0;
    // 60 steps of 16 ms: 0.96 s, the shake still runs.
    for (int i = 0; i < 60; ++i)
    {
        m_run->Step();
        elapsed += 0.016;
        // Unsigned arithmetic wraps at 2^32, which is part of the generator. The first step gives
        // 12345 × 251 + 9685387 = 12783982.
        state = state * 251u + 9685387u;
        // Read as a signed number and divided by 2^31, the state lands in [-1, 1). For the first
        // step r is about 0.00595.
        const double r = (double)(int32_t)state / 2147483648.0;
        // The shake fades linearly to 0 over its duration. After one step k is 0.984, so the angle
        // is about 0.00595 × 4 × 0.984 = 0.0234 degrees.
        const float k = (float)(1.0 - elapsed / 1.0);
        const double angle = (double)(float)(r * 4.0f * k);
        // Rendering must not draw from the generator for a shake without the per-frame flag. One
        // extra draw would put the two sequences out of step from here on.
        const View view = Frame(Camera(L"cam"));
        // Near a cosine of 1 acos magnifies rounding: an error of 1e-16 shifts the angle by about
        // 1e-8 radians. Angles up to 0.001 degrees are not compared. The sign is dropped because
        // AngleBetween has none.
        if (std::fabs(angle) > 0.001)
        {
            EXPECT_NEAR(std::fabs(angle), AngleBetween(vNominal, view.vDirection), 1e-5) << "step " << i;
        }
    }
    EXPECT_EQ(1u, pWiggle->GetShakeCount());
    // The step past the duration removes it; the view is the nominal one.
    m_run->Step(3);
    // Steps 61 to 63 bring the time to 0.976, 0.992 and 1.008 s, so it is the third that passes
    // the duration of 1 s.
    EXPECT_EQ(0u, pWiggle->GetShakeCount());
    EXPECT_NEAR(0, AngleBetween(vNominal, Frame(Camera(L"cam")).vDirection), 1e-9);
}

TEST_F(CameraItemsTest, PerFrameShakeAdvancesOnEveryRenderedFrame)
{
    PlayChildren(DynamicCamera(Wiggle(L"w", 0, 0)));
    auto *pWiggle = CameraController<K3DCameraWiggleController>(L"w");
    K3DCameraWiggleController::Shake shake;
    shake.nFlags = K3DCameraWiggleController::shakePerFrame;
    shake.fpAmplitudeH = 10;
    // Each frame advances the phase by 0.5 × π.
    shake.fpFrequencyH = 0.5f;
    shake.duration = 100;
    ASSERT_TRUE(pWiggle->AddShake(shake));
    const K3DVector vNominal(3, 0, 4);
    // Phase π/2 (cos 0: no turn), then π (cos −1: 10 degrees), without a step.
    EXPECT_NEAR(0, AngleBetween(vNominal, Frame(Camera(L"cam")).vDirection), 1e-6);
    // No step has run, so no fade applies. Even 16 ms out of the 100 s would take 0.0016 degrees
    // off the 10, far more than the tolerance. Another Frame call before this one would shift the
    // phase.
    EXPECT_NEAR(10, AngleBetween(vNominal, Frame(Camera(L"cam")).vDirection), 1e-5);
}

TEST_F(CameraItemsTest, ShakesWithoutAPositiveFiniteDurationAreRefused)
{
    PlayChildren(DynamicCamera(Wiggle(L"w", 0, 0)));
    auto *pWiggle = CameraController<K3DCameraWiggleController>(L"w");
    // The fade divides the elapsed time by the duration, so 0 has no usable result, and an
    // infinite shake would never end. NaN compares false with everything, so a plain "duration <=
    // 0" test would let it through.
    for (double duration :
         {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    {
        SCOPED_TRACE(duration);
        K3DCameraWiggleController::Shake shake;
        shake.nFlags = K3DCameraWiggleController::shakeRandomHorizontal;
        shake.fpAmplitudeH = 5;
        shake.fpAmplitudeV = 5;
        shake.duration = duration;
        EXPECT_FALSE(pWiggle->AddShake(shake));
        EXPECT_EQ(0u, pWiggle->GetShakeCount());
        const View view = Frame(Camera(L"cam"));
        // Beyond the refusal and the empty list, the view must show no trace of the rejected
        // shake.
        EXPECT_TRUE(Finite(view.vDirection));
        EXPECT_TRUE(Finite(view.vTop));
    }
}

TEST_F(CameraItemsTest, ShakesAddedOnAnotherThreadWhileTheSceneSteps)
{
    PlayChildren(DynamicCamera(Wiggle(L"w", 1, 3, 1, 2)));
    auto *pWiggle = CameraController<K3DCameraWiggleController>(L"w");
    // Written by the adder and read by the main loop. A plain bool would be a data race.
    std::atomic<bool> fDone(false);
    // The lambda holds references to locals of this test, so the thread must be joined before they
    // go. An ASSERT between here and the join would return early and destroy a joinable thread,
    // which ends the process through std::terminate. That is why failures are counted in nBad
    // instead.
    std::thread adder([&] {
        K3DCameraWiggleController::Shake shake;
        shake.nFlags = K3DCameraWiggleController::shakeRandomHorizontal | K3DCameraWiggleController::shakePerFrame;
        shake.fpAmplitudeH = 2;
        shake.fpFrequencyH = 1;
        shake.duration = 0.5;
        for (int i = 0; i < 10000; ++i)
        {
            pWiggle->AddShake(shake);
            // Clearing after every seventh shake makes the list shrink as well as grow while the
            // other thread walks it. The last clear comes at i = 9995, and four more shakes are
            // added after it.
            if (i % 7 == 6)
                pWiggle->ClearShakes();
        }
        fDone = true;
    });
    auto *pDynamic = static_cast<K3DDynamicCamera *>(Camera(L"cam")->DynamicCast(&K3DDynamicCamera::m_RuntimeClass));
    int nFrames = 0, nBad = 0;
    // The adder may finish before the first frame is drawn, so at least five frames run in any
    // case.
    while (!fDone || nFrames < 5)
    {
        m_run->Step();
        const View view = Frame(Camera(L"cam"));
        nBad += Finite(view.vDirection) && Finite(view.vTop) ? 0 : 1;
        // A render side that draws without the scenes' mutex asks the
        // controller directly.
        for (int i = 0; i < 20; ++i)
        {
            // The order matters: the working values are reset, the wiggle advances, and then it
            // writes its turn into the working target and top that the next check reads.
            pDynamic->ResetWorkingValues();
            pWiggle->Advance(nullptr, nullptr, 1);
            pWiggle->ModifyCamera(nullptr, pDynamic);
            nBad += Finite(pDynamic->WorkingTarget()) && Finite(pDynamic->WorkingTop()) ? 0 : 1;
        }
        ++nFrames;
    }
    adder.join();
    EXPECT_EQ(0, nBad);
}

TEST_F(CameraItemsTest, OffsetAndRelationControllersMoveTheViewAndItsSpace)
{
    // The camera's relation names the space "rs", which comes later in the document, and that
    // space in turn names the camera. Both references have to resolve whatever the order of the
    // items.
    PlayChildren(DynamicCamera(L"<camera_offset id=\"o\"/><camera_passive_relation id=\"r\">" +
                               Param(L"rel_camera_space", L"rs") + L"</camera_passive_relation>") +
                 RelativeSpace(Param(L"reference_camera", L"cam")) + L"<camera id=\"plain\">" +
                 Param(L"position", Vec(1, 2, 3)) + Param(L"camera_target", Vec(4, 2, 7)) +
                 Param(L"camera_top", Vec(0, -1, 0)) + L"</camera>");
    auto *pOffset = CameraController<K3DCameraOffsetController>(L"o");
    auto *pRelation = CameraController<K3DCameraRelationController>(L"r");
    ASSERT_NE(nullptr, pOffset);
    ASSERT_NE(nullptr, pRelation);
    auto *pSpace =
        static_cast<K3DCameraRelativeSpace *>(m_run->Item(L"rs")->DynamicCast(&K3DCameraRelativeSpace::m_RuntimeClass));
    EXPECT_EQ(pSpace, pRelation->GetRelativeSpace());
    // Binding the reference camera cleared this flag, as the relative space test shows, so it has
    // to be set after the document has been loaded.
    pSpace->SetParameterBool(K3DCameraRelativeSpace::paramModifiedCameraSpace, true);
    // The offset is in camera axes, where x is sideways. For a view along (0.6, 0, 0.8) that is
    // (0.8, 0, -0.6) in the world, so the eye moves from (1, 2, 3) to (1.8, 2, 2.4).
    pOffset->SetOffset(K3DVector(1, 0, 0));
    // The plain camera placed where the offset puts the dynamic one.
    auto *pDynamic = static_cast<K3DDynamicCamera *>(Camera(L"cam")->DynamicCast(&K3DDynamicCamera::m_RuntimeClass));
    const K3DVector vMoved = pOffset->GetOffsetPosition(pDynamic);
    // GetOffsetFor is the inverse of GetOffsetPosition: the moved position gives back the offset
    // it was made from.
    EXPECT_LT(Distance(K3DVector(1, 0, 0), pOffset->GetOffsetFor(pDynamic, vMoved)), 1e-12);
    Camera(L"plain")->SetEye(vMoved);
    // The target shifts by the same amount as the eye, to (4.8, 2, 6.4), so the direction stays
    // (3, 0, 4).
    Camera(L"plain")->SetTarget(K3DVector(4 + vMoved.x - 1, 2 + vMoved.y - 2, 7 + vMoved.z - 3));
    m_run->Step();
    // As with the wiggle, a second frame must show the same view. An offset that added up would
    // put the eye two units away.
    for (int i = 0; i < 2; ++i)
    {
        const View dynamic = Frame(Camera(L"cam"));
        const View plain = Frame(Camera(L"plain"));
        EXPECT_LT(Distance(dynamic.vEye, plain.vEye), 1e-12);
        EXPECT_LT(Distance(dynamic.vDirection, plain.vDirection), 1e-12);
        // Sideways: one unit across the view direction.
        EXPECT_NEAR(1, Distance(dynamic.vEye, K3DVector(1, 2, 3)), 1e-12);
        EXPECT_NEAR(0, Minus(dynamic.vEye, K3DVector(1, 2, 3)).InnerProduct(K3DVector(3, 0, 4)), 1e-12);
    }
    // Without a step, the space already rides with the moved camera: the
    // child five units ahead of the working eye.
    const View moved = Frame(Camera(L"cam"));
    K3DVector vDirection = moved.vDirection;
    vDirection.Normalize();
    EXPECT_LT(Distance(K3DVector(moved.vEye.x + 5 * vDirection.x, moved.vEye.y + 5 * vDirection.y,
                                 moved.vEye.z + 5 * vDirection.z),
                       WorldPosition(L"kid")),
              1e-9);
    // A disabled controller is skipped.
    // (The offset controller's own SetFlags sets its offset flags.)
    SC::Controller *pBase = pOffset;
    // The flag is added to those already set, so the controller's other flags survive.
    pBase->SetFlags(pBase->GetFlags() | SC::Controller::flagDisabled);
    // With the offset skipped, the eye is back at its nominal place in the very next frame,
    // without a step.
    EXPECT_LT(Distance(K3DVector(1, 2, 3), Frame(Camera(L"cam")).vEye), 1e-12);
}

// The free view functions -------------------------------------------------------------------

TEST(CameraViewFunctions, OffsetLevelAndRotationInCameraAxes)
{
    const K3DMatrix identity(1, 1, 1);
    {
        // Forward one unit: position and target move along the view.
        K3DVector p(1, 2, 3), t(4, 2, 7), u(0, -1, 0);
        // The offset is given in camera axes, so one unit along +Z becomes (0.6, 0, 0.8) in the
        // world and is added to both position and target.
        k3dOffsetCameraView(p, t, u, identity, K3DVector(0, 0, 1), false, false);
        EXPECT_LT(Distance(K3DVector(1.6, 2, 3.8), p), 1e-12);
        EXPECT_LT(Distance(K3DVector(4.6, 2, 7.8), t), 1e-12);
        EXPECT_LT(Distance(K3DVector(0, -1, 0), u), 1e-12);
    }
    {
        // Looking down 45 degrees, level: horizontal with up (0, −1, 0).
        K3DVector p(0, 0, 0), t(0, 10, 10), u(0, -1, 1);
        // Levelling removes the vertical part of the view and does not keep the distance: the
        // target goes from about 14.14 units away to 10.
        k3dOffsetCameraView(p, t, u, identity, K3DVector(), true, false);
        EXPECT_LT(Distance(K3DVector(0, 0, 10), t), 1e-12);
        EXPECT_LT(Distance(K3DVector(0, -1, 0), u), 1e-12);
    }
    {
        // A roll in camera axes (about +Z) is a turn about the world view
        // direction: the direction stays, the top turns about it.
        const K3DVector p(1, 2, 3), t(4, 2, 7), u(0, -1, 0);
        K3DMatrix roll(1, 1, 1), frame;
        // RotateZ takes the sine first and then the cosine, here of 0.3 radians.
        roll.RotateZ(std::sin(0.3), std::cos(0.3));
        // The matrix goes in as a turn in camera axes and comes back as the same turn in world
        // axes, which is why it is applied to world vectors below. The position, target and top
        // are const and stay as they were.
        k3dCameraViewRotation(roll, frame, p, t, u, false);
        K3DVector d(3, 0, 4), turnedTop;
        roll.TransformVector(d);
        roll.TransformVector(turnedTop, u);
        EXPECT_LT(Distance(K3DVector(3, 0, 4), d), 1e-12);
        // The top is perpendicular to the view direction, so it turns by the full 0.3 radians,
        // about 17.19 degrees. A tilted top would turn by less.
        EXPECT_NEAR(0.3 * 180 / kPi, AngleBetween(u, turnedTop), 1e-9);
        // The frame takes camera +Z onto the world view direction.
        K3DVector z(0, 0, 1);
        frame.TransformVector(z);
        EXPECT_LT(Distance(K3DVector(0.6, 0, 0.8), z), 1e-12);
    }
}

} // namespace
