// A controller model's beam drawn by the OpenGL renderer (llvmpipe here):
// the beam along the view axis, below the eye, is the triangle its three
// corners project to, checked pixel by pixel away from the edges against
// an independent rasterisation of the projected corners.
#include <gtest/gtest.h>

#include "tests/support/kovaragl/scripted_vr_view_producer.h"
#include "tests/support/threed_composer/composition_run.h"
#include "threed/composer/extra/vr/k3d_vr_controller_model_serializer.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace KovaraGL;

namespace {

// These three repeat the document's screen_width, screen_height and screen_z, and Project takes
// half the size as the centre, as pars_center_x and pars_center_y do. They have to be changed
// together.
constexpr int32_t kWidth = 128;
constexpr int32_t kHeight = 96;
constexpr double kScreen = 128;

struct Point2
{
    double x, y;
};

// The signed distance of p from the edge a -> b (positive on the left).
double EdgeDistance(const Point2 &a, const Point2 &b, const Point2 &p)
{
    const double ex = b.x - a.x, ey = b.y - a.y;
    // Dividing by the edge's length turns the cross product into pixels, which the margin of 2 in
    // the test relies on. The two ends must differ.
    return ((p.x - a.x) * ey - (p.y - a.y) * ex) / std::sqrt(ex * ex + ey * ey);
}

// Needs a z other than zero. The model's position (0, 50, 200) lands at x = 64 and y = 48 + 50 *
// 128 / 200 = 80, below the centre, as y grows downwards with the pixel rows.
Point2 Project(double x, double y, double z)
{
    return Point2{kWidth / 2 + x * kScreen / z, kHeight / 2 + y * kScreen / z};
}

int Channel(uint32_t c, int n)
{
    return (int)((c >> (8 * n)) & 0xFF);
}

// Compares the three low bytes only, so the top byte of a pixel has no effect.
bool Near(uint32_t a, uint32_t b, int nTolerance)
{
    for (int n = 0; n < 3; ++n)
        if (std::abs(Channel(a, n) - Channel(b, n)) > nTolerance)
            return false;
    return true;
}

} // namespace

TEST(VRBeamPicture, TheBeamIsTheProjectedTriangle)
{
    // Started before the composition is loaded and rendered; where no context can be had, the test
    // is skipped and not failed.
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
        GTEST_SKIP() << "no OpenGL context here: " << (context.GetFailure() != nullptr ? context.GetFailure() : "?");
    nolvix_test::CompositionRun run;
    const std::wstring strDocument =
        L"<scene><compositions><composition id=\"main\" frames_per_sec=\"60\" frame_scale=\"1\" screen_width=\"128\" "
        L"screen_height=\"96\" pars_center_x=\"64\" pars_center_y=\"48\" screen_z=\"128\" fill_back_color=\"true\" "
        L"back_color=\"FFFFFF\" default_camera=\"cam\"><space id=\"\"><children><camera id=\"cam\">"
        L"<camera_target value=\"0 0 100\"/><camera_top value=\"0 -1 0\"/></camera>"
        L"<vr_controller_model id=\"hand\"><position value=\"0 50 200\"/></vr_controller_model>"
        L"</children></space></composition></compositions></scene>";
    ASSERT_EQ(0, run.LoadText(strDocument));
    ASSERT_TRUE(run.Create(L"main"));
    run.Composition()->ApplySceneSettings(&run.Scene(), kWidth, kHeight);
    auto *pModel = KSystem::TypedCast<K3DVRControllerModelSerializer>(run.Item(L"hand"));
    ASSERT_NE(nullptr, pModel);

    nolvix_test::ScriptedVRViewProducer producer;
    KGLVRViewProducer::TrackedPose pose;
    KGLVRViewProducer::SetIdentityPose(pose);
    pose.flags = 3;
    producer.SetDevicePose(0, pose);
    producer.SetControllerRecord(0, 1, 0, 0);
    // The pose and the controller record are set before the model gets the producer, and the
    // Update further down then finds it tracked.
    pModel->SetControllerSource(&producer, 0, 0);
    K3DVRControllerModelSerializer::BeamParams params;
    // Beyond the projection's near plane (10).
    params.fpWidth = 100.0f;
    params.fpMaxLength = 500.0f;
    params.fpStartOffset = 5.0f;
    params.argbColor = 0xFF2060E0u;
    pModel->SetBeamParams(params);
    pModel->SetBeamVisible(true);
    run.Step(1);
    pModel->Update(&run.Scene(), 16);
    ASSERT_TRUE(pModel->IsTracked());

    std::vector<uint32_t> pixels;
    ASSERT_EQ(0, run.Render(3, kWidth, kHeight, pixels));
    // The picture is already in the vector, and the rest of the test is arithmetic that needs no
    // context.
    context.Stop();
    // The corners in the item's frame, moved by the item's position.
    K3DFloatVector4 v[3], n;
    pModel->GetBeamTriangle(v, n);
    Point2 corners[3];
    for (int i = 0; i < 3; ++i)
        corners[i] = Project(v[i].x, v[i].y + 50, v[i].z + 200);
    // The top left pixel stands for the background and must be close to the document's white.
    const uint32_t background = pixels[0];
    EXPECT_TRUE(Near(background, 0xFFFFFF, 2));
    int nInside = 0, nWrong = 0;
    uint32_t beam = 0;
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
        {
            // Samples at the pixel's centre, hence the half.
            const Point2 p{x + 0.5, y + 0.5};
            double d0 = EdgeDistance(corners[0], corners[1], p);
            double d1 = EdgeDistance(corners[1], corners[2], p);
            double d2 = EdgeDistance(corners[2], corners[0], p);
            // Inside the triangle all three distances share one sign, which depends on the order
            // of the corners. Turning them when their sum is negative makes the inside positive
            // for either order. A point outside has distances of both signs, so turning cannot
            // make it count as inside.
            if (d0 + d1 + d2 < 0)
                d0 = -d0, d1 = -d1, d2 = -d2;
            const double inside = std::fmin(d0, std::fmin(d1, d2));
            const uint32_t c = pixels[(size_t)y * kWidth + x];
            // Pixels within 2 of an edge are left out, since two rasterisers may settle them
            // differently.
            if (inside > 2)
            {
                // The first inside pixel sets the colour for the others, so this checks that the
                // beam is uniform, not which exact colour it has.
                if (nInside++ == 0)
                    beam = c;
                nWrong += Near(c, beam, 2) ? 0 : 1;
            }
            else if (inside < -2)
                nWrong += Near(c, background, 2) ? 0 : 1;
        }
    // Guards against an empty pass: with few or no inside pixels the count of wrong ones would
    // prove little.
    EXPECT_GT(nInside, 100);
    EXPECT_EQ(0, nWrong);
    // Without this, a beam that was not drawn at all would pass, as background matches background.
    EXPECT_FALSE(Near(beam, background, 16));
}
