// The parameter context's derived transforms: the computed perspective
// matrix, the model-to-view transform with the stereo eye, the parallax
// view handed to another context and the 2D screen plane placed in 3D.
#include "common/kovaragl/kgl_image_object.h"

#include "../threed/support/recording_render_context.h"
#include "parameter_context_support.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>

using namespace KovaraGL;
using namespace threed_render_test;
using threed_test::RecordingRenderContext;

namespace {

// Checks the derived transforms against values worked out independently: closed formulas for the
// projection and the eye, and for the screen plane a full walk from image point to pixel. Two
// kinds of receiver appear: a second parameter context, which shows how a handed-over view
// combines with its own parallax, and a recording context, which exposes the arguments it was
// given. Random rotations come from generators with fixed seeds, so the order of the draws decides
// which inputs a test sees. The view convention throughout is rotate first, then subtract the
// camera position.
void ExpectMatrixNear(const K3DMatrix &a, const K3DMatrix &b, double tolerance)
{
    // Walks the matrix as nine consecutive doubles from m00, which holds only while K3DMatrix
    // keeps its elements contiguous and in the same order.
    const double *p = &a.m00, *q = &b.m00;
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(p[i], q[i], tolerance) << i;
}

void ExpectVectorNear(const K3DVector &a, const K3DVector &b, double tolerance)
{
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

// Multiplies a turn about X with one about Y, both up to 3 radians either way, so the result stays
// a pure rotation. Each call draws two numbers from the generator and shifts what later draws
// return.
K3DMatrix RandomRotation(std::mt19937 &random)
{
    std::uniform_real_distribution<double> angle(-3, 3);
    K3DMatrix m = IdentityMatrix();
    const double a = angle(random), b = angle(random);
    m.RotateX(std::sin(a), std::cos(a));
    m.RotateY(std::sin(b), std::cos(b));
    return m;
}

} // namespace

TEST(RenderParameterContextProjection, ComputesThePerspectiveOfTheViewport)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(640, 480, formatARGB, 32, 0, 1, 0), 0);
    TestParameterContext context;
    context.AttachTargetImage(&image, nullptr, nullptr);
    K4DFloatMatrix m;
    EXPECT_TRUE(context.GetPerspectiveMatrix(m));
    // With a screen distance of 512, the scales are 512 / 320 = 1.6 and 512 / 240 = 2.1333, the
    // latter negated to flip y. The third row follows from clip distances 0.1 and 3000: their sum
    // over their difference, then -2 * 3000 * 0.1 = -600 over the same difference.
    const float expected[4][4] = {
        {1.6f, 0, 0, 0}, {0, -2.1333333f, 0, 0}, {0, 0, 3000.1f / 2999.9f, -600.0f / 2999.9f}, {0, 0, 1, 0}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(m.m[r][c], expected[r][c], 1e-5) << r << c;

    // A stored matrix for both views, used once enabled.
    K4DFloatMatrix stored(1, 2, 3, 4);
    // An element off the diagonal, so copying the diagonal alone would not pass.
    stored.m[0][3] = 9;
    context.SetPerspectiveMatrix(-1, stored, true);
    EXPECT_TRUE(context.IsPerspectiveMatrixEnabled());
    // 64 bytes are the sixteen floats of the matrix.
    EXPECT_EQ(std::memcmp(&context.StoredPerspectiveMatrix(0), &stored, 64), 0);
    EXPECT_EQ(std::memcmp(&context.StoredPerspectiveMatrix(1), &stored, 64), 0);
    context.GetPerspectiveMatrix(m);
    EXPECT_EQ(std::memcmp(&m, &stored, 64), 0);
}

TEST(RenderParameterContextProjection, DegenerateProjectionsLeaveZeros)
{
    // No target: a 0 x 0 viewport; equal clip distances.
    TestParameterContext context;
    // Equal distances make the depth range zero, and the empty viewport makes its half sizes zero,
    // so each scale would divide by zero.
    context.SetZClipRange(5, 5);
    K4DFloatMatrix m;
    EXPECT_TRUE(context.GetPerspectiveMatrix(m));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            EXPECT_TRUE(std::isfinite(m.m[r][c])) << r << c;
            // Only the element that copies z into w survives, since it depends on neither the
            // viewport nor the clip range.
            EXPECT_EQ(m.m[r][c], r == 3 && c == 2 ? 1.f : 0.f) << r << c;
        }
}

TEST(RenderParameterContextView, MonoViewsIgnoreTheEye)
{
    std::mt19937 random(5);
    TestParameterContext context;
    const K3DMatrix camera = RandomRotation(random);
    context.SetCamera(camera, K3DVector(1, 2, 3));
    context.SetMatrixTransformation(RandomRotation(random), K3DVector(4, 5, 6), nullptr, 0);
    K3DMatrix r0, r;
    K3DVector t0, t;
    context.CurrentViewTransform(r0, t0);
    // The camera stands on the left, so the model matrix acts on a point first.
    ExpectMatrixNear(r0, camera * context.TopEntry()->matrix, 1e-15);
    // View −1 ignores the parallax; parallax 0 ignores the view.
    context.SetParallax(3.0, 1.0, 0);
    context.CurrentViewTransform(r, t);
    // Zero tolerance: an ignored eye must leave the result exactly equal, not merely close.
    ExpectMatrixNear(r, r0, 0);
    ExpectVectorNear(t, t0, 0);
    context.SetParallax(0, 1.0, 0);
    context.SelectParallaxView(1);
    context.CurrentViewTransform(r, t);
    ExpectMatrixNear(r, r0, 0);
    ExpectVectorNear(t, t0, 0);
    // Without a stack: the camera alone.
    context.ResetTransformation();
    context.CurrentViewTransform(r, t);
    ExpectMatrixNear(r, camera, 0);
    // The position comes back negated but not rotated, although the camera is turned, because it
    // is subtracted after the rotation.
    ExpectVectorNear(t, K3DVector(-1, -2, -3), 0);
}

TEST(RenderParameterContextView, EyeRotationCancelsThroughApplyParallaxView)
{
    std::mt19937 random(24);
    for (int view = 0; view < 2; ++view)
    {
        // A parallax exact in single precision, so both views cancel alike.
        const double xParallax = 6.5, focus = 1.5, screen = 512;
        TestParameterContext a, b;
        const K3DMatrix camera = RandomRotation(random);
        const K3DVector c(10, -4, 7);
        a.SetCamera(camera, c);
        a.SetParallax(xParallax, focus, 0);
        b.SetParallax(xParallax, focus, 0);
        b.SelectParallaxView(view);
        a.ApplyParallaxViewTo(&b, view);
        K3DMatrix r;
        K3DVector t;
        b.CurrentViewTransform(r, t);
        ExpectMatrixNear(r, camera, 1e-12);
        // The rotations cancel but the shifts do not. For view 0, s = 6.5 and f = 512 * 1.5 = 768
        // give d = 768.0275, so x moves by about -13.0 and z by about +0.055. View 1 negates s,
        // which reverses the x shift and keeps the z shift.
        const double s = view == 0 ? xParallax : -xParallax, f = screen * focus, d = std::sqrt(s * s + f * f);
        ExpectVectorNear(t, K3DVector(-c.x - s * (1 + f / d), -c.y, -c.z + s * s / d), 1e-9);
    }
}

TEST(RenderParameterContextView, ScreenDeltaShiftsTheScreenPerView)
{
    TestParameterContext context;
    context.SetProjectionScreen(K3DFloatVector(300, 200, 400), 1.5, 1.25);
    context.SetParallax(2.0, 1.0, 8.0);
    // View 0 adds the delta (300 + 8), view 1 subtracts it (300 - 8), and view -1 keeps 300.
    const float expected[3] = {308, 292, 300};
    const int views[3] = {0, 1, -1};
    for (int i = 0; i < 3; ++i)
    {
        RecordingRenderContext target;
        context.ApplyParallaxViewTo(&target, views[i]);
        // One call sets the camera and one the screen; view -1 makes both as well.
        ASSERT_EQ(target.m_calls.size(), 2u);
        EXPECT_EQ(target.m_vScreen.x, expected[i]) << views[i];
        EXPECT_EQ(target.m_vScreen.y, 200.f);
        EXPECT_EQ(target.m_vScreen.z, 400.f);
        EXPECT_EQ(target.m_zScale, 1.5);
        EXPECT_EQ(target.m_pixelAspect, 1.25);
        if (views[i] == -1)
        {
            // No eye: the camera as it is, shifted by the parallax.
            EXPECT_EQ(target.m_camera.m00, 1.0);
            EXPECT_EQ(target.m_vCamera.x, 2.0);
        }
    }
    // A delta within 1e-5 sets the camera only.
    context.SetParallax(2.0, 1.0, 1e-6);
    // A new recorder, so the count below starts from nothing.
    RecordingRenderContext target;
    context.ApplyParallaxViewTo(&target, 0);
    EXPECT_EQ(target.m_calls.size(), 1u);
}

TEST(RenderParameterContextView, ScreenPlaneLandsWhereThe2DStackPaints)
{
    KGLImage image;
    ASSERT_EQ(image.CreateImage(640, 480, formatARGB, 32, 0, 1, 0), 0);
    std::mt19937 random(119);
    std::uniform_real_distribution<double> pixel(0, 640);
    struct Case
    {
        // True sets a skewed affine with transparency 64; false leaves the 2D stack unset, and the
        // expected pixels then use the identity.
        bool flagAffine;
        uint64_t flags;
        // Neither value may move the painted pixel, since the perspective division cancels
        // distance. Screen distances 4000 and 0.05 fall outside the 0.1 to 3000 range behind the
        // first test's projection.
        double depth, screenZ;
    } cases[] = {{false, 0, 0, 512},   {true, 0, 0, 512},  {true, paintWithZOrder, 900, 512},
                 {false, 4, 700, 512}, {true, 0, 0, 4000}, {false, 0, 0, 0.05}};
    for (const Case &c : cases)
    {
        TestParameterContext context;
        context.AttachTargetImage(&image, nullptr, nullptr);
        context.SetProjectionScreen(K3DFloatVector(300, 260, static_cast<float>(c.screenZ)), 1.0, 1.0);
        context.SetCamera(RandomRotation(random), K3DVector(5, -6, 7));
        KGLAffine affine;
        affine.a11 = 1.2f, affine.a21 = 0.3f, affine.a12 = -0.4f, affine.a22 = 0.9f, affine.a13 = 20, affine.a23 = -7;
        if (c.flagAffine)
            context.SetTransformation(affine, 64);
        else
            affine.SetIdentity();
        RecordingRenderContext buffer;
        context.ApplyScreenPlaneTransformation(c.depth, &buffer, c.flags);
        K3DMatrix camera;
        K3DVector vCamera;
        context.GetCamera(camera, vCamera);
        K4DFloatMatrix projection;
        context.GetPerspectiveMatrix(projection);
        for (int round = 0; round < 5; ++round)
        {
            // Scaling by 0.75 brings the 0 to 640 draw down to the image height of 480.
            const double x = pixel(random), y = pixel(random) * 0.75;
            // Model → world → view → clip → pixels.
            K3DVector world;
            buffer.m_transform.TransformVector(world, K3DVector(x, y, 0));
            world = K3DVector(world.x + buffer.m_vTranslation.x, world.y + buffer.m_vTranslation.y,
                              world.z + buffer.m_vTranslation.z);
            K3DVector v;
            camera.TransformVector(v, world);
            v = K3DVector(v.x - vCamera.x, v.y - vCamera.y, v.z - vCamera.z);
            // Depth is not checked, so the third component stays 0; the fourth is the view z, as
            // the projection's last row is (0, 0, 1, 0).
            const double clip[4] = {
                projection.m[0][0] * v.x + projection.m[0][1] * v.y + projection.m[0][2] * v.z + projection.m[0][3],
                projection.m[1][0] * v.x + projection.m[1][1] * v.y + projection.m[1][2] * v.z + projection.m[1][3], 0,
                v.z};
            // Maps -1 to 1 onto the 640 x 480 image: x ratios -1, 0 and 1 give 0, 320 and 640,
            // while y runs the other way, with 1 at the top row.
            const double px = 320 * (clip[0] / clip[3] + 1), py = 240 * (1 - clip[1] / clip[3]);
            // The same point through the 2D affine alone: (100, 50) gives x = 120 - 20 + 20 = 120
            // and, below, y = 30 + 45 - 7 = 68.
            const double ex = affine.a11 * x + affine.a12 * y + affine.a13;
            const double ey = affine.a21 * x + affine.a22 * y + affine.a23;
            EXPECT_NEAR(px, ex, 1e-3) << c.flags << " " << c.screenZ;
            EXPECT_NEAR(py, ey, 1e-3) << c.flags << " " << c.screenZ;
        }
        // The recorded call text must also carry the stack's transparency: 64 where the affine was
        // set, 0 otherwise.
        EXPECT_NE(buffer.LastCall().find(c.flagAffine ? ", 64)" : ", 0x0, 0)"), std::string::npos) << buffer.LastCall();
    }
}
