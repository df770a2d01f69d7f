// The render context: the interface's own sphere test and projection over
// the recording renderer's state, the camera helpers, and the forwarding
// K3DRenderContext over the recording renderer (every operation forwarded
// unchanged but the few it answers itself, the context without a renderer,
// its type queries, target wrappers, renderer kinds, device attachment and
// destruction order).
#include "base/nsl_debug_output.h"
#include "common/kovara/ksys_reference.h"
#include "threed/model/k3d_device_hook.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_vertex_buffer.h"
#include "win32/kovara/ksys_synchronism.h"

#include "../support/forward_args.h"
#include "../support/random_rotation.h"
#include "../support/recording_render_context.h"
#include "../support/recording_vertex_buffer.h"
#include "../support/vtable_slot.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace KovaraGL;
using threed_test::RecordingRenderContext;
using threed_test::RecordingVertexBuffer;
using namespace threed_test;

namespace {

// Used as a screen distance: it compares unequal to 0 and false in every ordering, so it shows
// which branch a comparison falls into.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Collects everything written to the debugger output while it exists.
class TraceCapture
{
public:
    // Keeps no earlier hook, and the destructor clears the hook altogether. Two captures must
    // therefore not overlap: the end of the inner one would leave the outer one deaf.
    TraceCapture() { nslSetDebugOutputHook(&TraceCapture::Receive, this); }
    ~TraceCapture() { nslSetDebugOutputHook(nullptr, nullptr); }

    // One entry for each write, so tests can check the number of messages as well as their text.
    std::vector<std::string> m_texts;

private:
    // The hook is a plain function; the object comes back through the context pointer given at
    // installation.
    static void Receive(const char *pszText, void *pContext)
    {
        static_cast<TraceCapture *>(pContext)->m_texts.push_back(pszText);
    }
};

// Installs a device hook for the life of the object and restores the one
// before it.
class HookScope
{
public:
    // SetDeviceHook answers the hook it replaces, so one expression both installs the new hook and
    // saves the old one. Nested scopes unwind in the right order.
    explicit HookScope(const K3DDeviceHook *pHook) : m_pPrevious(SetDeviceHook(pHook)) {}
    ~HookScope() { SetDeviceHook(m_pPrevious); }

private:
    const K3DDeviceHook *m_pPrevious;
};

// Renderers made through the hook, with the kind or device each was made
// for; they count their deaths in g_nMadeDeaths.
std::vector<int32_t> g_madeKinds;
std::vector<K3DRenderDevice *> g_madeDevices;
// Not owned: the contexts or the tests delete these renderers. After that the entries may be
// compared as addresses but not followed.
std::vector<RecordingRenderContext *> g_made;
int g_nMadeDeaths = 0;
// Makes both makers below answer null after they have recorded the request.
bool g_flagHookFails = false;

// The kind is noted before the failure check, so a request that yields no renderer is recorded
// too.
K3DRenderContextInterface *MakeRenderer(int32_t nKind)
{
    g_madeKinds.push_back(nKind);
    if (g_flagHookFails)
        return nullptr;
    g_made.push_back(new RecordingRenderContext(&g_nMadeDeaths));
    return g_made.back();
}

// The counterpart of MakeRenderer for renderers made from a device; both share g_made and the
// death counter.
K3DRenderContextInterface *MakeDeviceRenderer(K3DRenderDevice *pDevice)
{
    g_madeDevices.push_back(pDevice);
    if (g_flagHookFails)
        return nullptr;
    g_made.push_back(new RecordingRenderContext(&g_nMadeDeaths));
    return g_made.back();
}

// Filled by position: the two renderer makers have to stay in the third and fourth places of
// K3DDeviceHook, and the other entries are unset.
const K3DDeviceHook g_rendererHook = {nullptr, nullptr, &MakeRenderer, &MakeDeviceRenderer, nullptr, nullptr, nullptr};

// Deletes nothing; it forgets the pointers and starts the counters again. Call it when the
// renderers made so far no longer matter to a count.
void ResetMade()
{
    g_madeKinds.clear();
    g_madeDevices.clear();
    g_made.clear();
    g_nMadeDeaths = 0;
    g_flagHookFails = false;
}

// An image without an inner object (GetImageObject answers null).
class EmptyImage : public KGLImage
{};

// An image that counts its deaths.
class CountedImage : public KGLSmartImage
{
public:
    // The counter is borrowed and must outlive the image.
    explicit CountedImage(int *pDeaths) : m_pDeaths(pDeaths) {}
    ~CountedImage() override { ++*m_pDeaths; }

private:
    int *m_pDeaths;
};

double Distance(const K3DVector &a, const K3DVector &b)
{
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The largest difference between two matching elements. It walks both matrices as nine doubles in
// a row from m00, so it depends on K3DMatrix keeping them together in that order.
double MatrixDistance(const K3DMatrix &a, const K3DMatrix &b)
{
    const double *p = &a.m00, *q = &b.m00;
    double worst = 0;
    for (int i = 0; i < 9; ++i)
        worst = std::fmax(worst, std::fabs(p[i] - q[i]));
    return worst;
}

// The vector gives the diagonal.
const K3DMatrix g_identity(K3DVector(1, 1, 1));

// A renderer of the render context's edge cases: identity camera and transformation,
// k = 1, a = 1, screen centre (320, 240) and viewport (0, 0, 640, 480).
void PlaceScreen(RecordingRenderContext &renderer, double zScreen)
{
    // A zScreen of 0 makes the projection parallel; another value is the distance of the
    // perspective's screen.
    renderer.m_viewport = KGLImageRect(0, 0, 640, 480);
    renderer.m_vScreen = K3DFloatVector(320, 240, static_cast<float>(zScreen));
}

} // namespace

TEST(RenderContextVisibility, EdgeCasesOfBothProjections)
{
    // The radius is 10 in all rows. In the parallel rows a centre at x = -330 lands on 320 - 330 =
    // -10 and its right edge on 0; at -331 the edge is at -1. In perspective, z = -20 reaches no
    // nearer than -10, still behind the eye, while z = -5 reaches +5.
    struct Row
    {
        double zScreen;
        K3DVector vCenter;
        bool flagVisible;
    } rows[] = {
        {0, K3DVector(-330, 0, 5), true},        // the right edge touches x = 0
        {0, K3DVector(-331, 0, 5), false},       // one pixel further
        {0, K3DVector(0, 0, -20), true},         // parallel: depth does not matter
        {1000, K3DVector(0, 0, -20), false},     // 20 behind the eye
        {1000, K3DVector(0, 0, -5), true},       // the eye inside the sphere
        {1000, K3DVector(0, 0, 100), true},      // straight ahead
        {1000, K3DVector(-5000, 0, 100), false}, // far left of the view
        {kNaN, K3DVector(0, 0, -20), false},     // a NaN distance is a perspective
        {kNaN, K3DVector(-5000, 0, 100), true},  // whose side planes reject nothing
    };
    for (const Row &row : rows)
    {
        // A new renderer for each row, so no state carries over from the row before.
        RecordingRenderContext renderer;
        PlaceScreen(renderer, row.zScreen);
        EXPECT_EQ(row.flagVisible, renderer.IsSphereIntoView(row.vCenter, 10.0))
            << row.zScreen << " " << row.vCenter.x << " " << row.vCenter.z;
    }
}

TEST(RenderContextVisibility, ASingularProductNeverRejects)
{
    RecordingRenderContext renderer;
    PlaceScreen(renderer, 1000);
    // Every centre lands 100 behind the eye, but the zero matrix cannot be
    // inverted back into the sphere's coordinates.
    renderer.m_transform = K3DMatrix();
    // With a zero matrix the translation alone places the sphere.
    renderer.m_vTranslation = K3DVector(0, 0, -100);
    // A radius of 1 cannot reach the eye from 100 behind it, so the answer true comes from the
    // missing inverse and not from the sphere's position.
    EXPECT_TRUE(renderer.IsSphereIntoView(K3DVector(1, 2, 3), 1.0));
    renderer.m_transform = g_identity;
    // The control: with the identity the same centre lands at z = 3 - 100 = -97 and is rejected,
    // so the rest of the set-up does lead to a refusal.
    EXPECT_FALSE(renderer.IsSphereIntoView(K3DVector(1, 2, 3), 1.0));
}

namespace {

using threed_test::RandomRotation;

// Returns the product by value, so that transformations can be nested in one expression.
K3DVector Apply(const K3DMatrix &m, const K3DVector &v)
{
    K3DVector r;
    m.TransformVector(r, v);
    return r;
}

} // namespace

TEST(RenderContextVisibility, ParallelRadiusFollowsTheTransformationScale)
{
    // A sphere of radius 10 scaled by 3 (and turned a quarter about z, so
    // the stretch sits in a column rather than on the diagonal) reaches 30
    // view units from its centre.
    K3DMatrix turn = g_identity;
    turn.RotateZ(1.0, 0.0);
    // With k = 1 the viewport spans view x from -320 to 320. A centre at -350 reaches -350 + 30 =
    // -320, the border itself, and -351 stops at -321. On the right, 349 reaches back to 319 and
    // 351 to 321.
    const struct
    {
        double x;
        bool flagVisible;
    } rows[] = {
        {-349, true},  // 1 unit inside the left border
        {-350, true},  // touching it
        {-351, false}, // 1 unit outside
        {349, true},   // the right border at 640 reached
        {351, false},
    };
    for (const auto &row : rows)
    {
        RecordingRenderContext renderer;
        PlaceScreen(renderer, 0);
        renderer.m_transform = turn * 3.0;
        // Takes the wanted view position back through the transformation, so that the centre lands
        // on row.x again once the renderer applies turn and scale. The radius stays 10 in the
        // sphere's own units; IsSphereIntoView has to find the factor 3 itself.
        const K3DVector vCenter = Apply((turn * 3.0).Inverse(), K3DVector(row.x, 0, 0));
        EXPECT_EQ(row.flagVisible, renderer.IsSphereIntoView(vCenter, 10.0)) << row.x;
    }
}

// Random spheres under random similarity transformations against points
// sampled on each sphere: a sphere that is said to be invisible has no
// sample in front of the eye that projects inside the viewport.
TEST(RenderContextVisibility, NeverRejectsASphereWithAVisibleSample)
{
    // A fixed seed makes the run repeatable, so the case number in a failure message can be looked
    // up again.
    std::mt19937 random(61);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto between = [&](double lo, double hi) { return lo + (hi - lo) * unit(random); };
    // Points spread evenly over the unit sphere.
    std::vector<K3DVector> directions;
    for (int i = 0; i < 256; ++i)
    {
        // z falls in equal steps of 1/128 from 0.99609375 to -0.99609375. Slices of equal height
        // have equal area on a sphere, so no region is sampled more densely. rho is the radius of
        // the circle at that height, which makes each direction of unit length.
        const double z = 1 - (i + 0.5) / 128.0, rho = std::sqrt(1 - z * z), phi = i * 2.399963229728653;
        directions.emplace_back(rho * std::cos(phi), rho * std::sin(phi), z);
    }
    int nRejected = 0, nAccepted = 0;
    for (int nCase = 0; nCase < 3000; ++nCase)
    {
        // One case in four is parallel: 750 of the 3000.
        const bool flagParallel = nCase % 4 == 0;
        RecordingRenderContext renderer;
        // The viewport's origin moves as well, so a test that took it for (0, 0) would be noticed.
        renderer.m_viewport =
            KGLImageRect(static_cast<int32_t>(between(-50, 50)), static_cast<int32_t>(between(-50, 50)), 640, 480);
        // The screen centre stays away from the middle of the viewport in most cases, which makes
        // the four side planes unequal.
        renderer.m_vScreen =
            K3DFloatVector(static_cast<float>(between(200, 440)), static_cast<float>(between(150, 330)),
                           flagParallel ? 0.0f : static_cast<float>(between(200, 1500)));
        renderer.m_zScale = between(0.5, 2.0);
        renderer.m_pixelAspect = between(0.8, 1.25);
        renderer.m_camera = RandomRotation(random);
        renderer.m_vCamera = K3DVector(between(-100, 100), between(-100, 100), between(-100, 100));
        // One factor for all axes keeps the transformation a similarity: the sphere stays a
        // sphere, with a radius of radius * scale in the view.
        const double scale = between(0.5, 2.0);
        renderer.m_transform = RandomRotation(random) * scale;
        renderer.m_vTranslation = K3DVector(between(-100, 100), between(-100, 100), between(-100, 100));
        // A centre around the view, in the sphere's own coordinates.
        const K3DVector vView(between(-1200, 1200), between(-900, 900), between(-300, 1500));
        // Undoes the camera step v = C·w - c: the camera vector is added first and the inverse
        // matrix applied afterwards. The reverse order would give another point.
        const K3DVector vWorld =
            Apply(renderer.m_camera.Inverse(), K3DVector(vView.x + renderer.m_vCamera.x, vView.y + renderer.m_vCamera.y,
                                                         vView.z + renderer.m_vCamera.z));
        // Undoes w = T·q + t in the same way, which leaves the centre in the coordinates
        // IsSphereIntoView expects.
        const K3DVector vCenter =
            Apply(renderer.m_transform.Inverse(),
                  K3DVector(vWorld.x - renderer.m_vTranslation.x, vWorld.y - renderer.m_vTranslation.y,
                            vWorld.z - renderer.m_vTranslation.z));
        const double radius = between(1, 300);
        // An accepted sphere needs no further check. The test may say yes too often, which costs
        // drawing time, but a wrong no would make a visible object vanish.
        if (renderer.IsSphereIntoView(vCenter, radius))
        {
            ++nAccepted;
            continue;
        }
        ++nRejected;
        // From here the projection is worked out independently of the renderer, from its raw
        // state.
        const double k = renderer.m_zScale, a = renderer.m_pixelAspect, sz = renderer.m_vScreen.z;
        const KGLImageRect &rc = renderer.m_viewport;
        for (const K3DVector &d : directions)
        {
            // A point on the sphere in its own coordinates; the scale enters with the
            // transformation below, as it would for a drawn vertex.
            const K3DVector q(vCenter.x + radius * d.x, vCenter.y + radius * d.y, vCenter.z + radius * d.z);
            const K3DVector p = Apply(renderer.m_transform, q);
            // The forward path: transformation and translation, then the camera matrix, then minus
            // the camera vector on the next statement.
            K3DVector v =
                Apply(renderer.m_camera, K3DVector(p.x + renderer.m_vTranslation.x, p.y + renderer.m_vTranslation.y,
                                                   p.z + renderer.m_vTranslation.z));
            v = K3DVector(v.x - renderer.m_vCamera.x, v.y - renderer.m_vCamera.y, v.z - renderer.m_vCamera.z);
            // A perspective shows nothing at or behind the eye, and dividing by v.z would mirror
            // such a point or fail at 0. In a parallel projection depth plays no part.
            if (!flagParallel && v.z <= 0)
                continue;
            // The factor from view units to pixels: constant in the parallel case, falling with
            // depth in the perspective one.
            const double f = flagParallel ? k : k * sz / v.z;
            // The pixel aspect divides x alone.
            const double px = v.x * f / a + renderer.m_vScreen.x, py = v.y * f + renderer.m_vScreen.y;
            // The margin of a thousandth of a pixel keeps a sphere that just touches the border
            // from failing through rounding.
            const bool flagInside =
                px > rc.x + 1e-3 && px < rc.x + rc.w - 1e-3 && py > rc.y + 1e-3 && py < rc.y + rc.h - 1e-3;
            // Stops at the first counterexample, since one visible point is enough to prove the
            // rejection wrong.
            ASSERT_FALSE(flagInside) << "case " << nCase << " rejected a sphere with a visible point (" << px << ", "
                                     << py << ")";
        }
    }
    // Both answers occur often enough for the check to mean something.
    EXPECT_GT(nRejected, 500);
    EXPECT_GT(nAccepted, 500);
}

TEST(RenderContextProjection, PerspectiveLimitsAndParallelScale)
{
    RecordingRenderContext renderer;
    PlaceScreen(renderer, 1000);
    renderer.m_zScale = 2;
    renderer.m_pixelAspect = 0.5;
    // Starts with a value no projection below yields, so that an untouched result can be
    // recognised.
    K2DVector out(-1, -1);
    EXPECT_FALSE(renderer.GetProjectedPosition(out, K3DVector(1, 1, 0), 100000.0)) << "vz = 0";
    EXPECT_FALSE(renderer.GetProjectedPosition(out, K3DVector(1, 1, -3), 100000.0)) << "behind the eye";
    // Both refused calls left the output as it was.
    EXPECT_EQ(-1, out.x);

    // |sz·vx| against vz·limit = 10·2 = 20, on either axis.
    struct Row
    {
        // With sz = 1000, 0.0199 gives 19.9, below the limit of 20, and 0.0201 gives 20.1, above
        // it. The negative rows show that the size counts and not the sign.
        double vx, vy;
        bool flagProjected;
    } rows[] = {{0.0199, 0, true}, {0.0201, 0, false}, {-0.0201, 0, false},
                {0, 0.0199, true}, {0, -0.0199, true}, {0, 0.0201, false}};
    for (const Row &row : rows)
        EXPECT_EQ(row.flagProjected, renderer.GetProjectedPosition(out, K3DVector(row.vx, row.vy, 10), 2.0))
            << row.vx << " " << row.vy;

    // Perspective: scale = sz / vz · k = 200.
    ASSERT_TRUE(renderer.GetProjectedPosition(out, K3DVector(0.5, -0.25, 10), 100000.0));
    // 0.5 · 200 / 0.5 + 320 = 520: the aspect of 0.5 doubles x.
    EXPECT_DOUBLE_EQ(0.5 * 200 / 0.5 + 320, out.x);
    // -0.25 · 200 + 240 = 190, without the aspect.
    EXPECT_DOUBLE_EQ(-0.25 * 200 + 240, out.y);

    // Parallel: (vx·k/a + sx, vy·k + sy), through a camera and a
    // transformation.
    renderer.m_vScreen.z = 0;
    // The screen distance of 0 set just above has switched the projection to parallel.
    renderer.m_transform = K3DMatrix(K3DVector(2, 2, 2));
    renderer.m_vTranslation = K3DVector(1, 1, 1);
    renderer.m_vCamera = K3DVector(0, 2, 0);
    // The point ends at a depth of 2·(-50) + 1 = -99. A perspective would refuse it as behind the
    // eye; the parallel projection takes it.
    ASSERT_TRUE(renderer.GetProjectedPosition(out, K3DVector(1, 2, -50), 1.0));
    // v = (2·1 + 1, 2·2 + 1 − 2, …) = (3, 3, …).
    EXPECT_DOUBLE_EQ(3 * 2 / 0.5 + 320, out.x);
    // 3 · 2 + 240 = 246, and x above is 3 · 2 / 0.5 + 320 = 332.
    EXPECT_DOUBLE_EQ(3 * 2 + 240, out.y);
}

TEST(RenderContextCamera, LookAtForms)
{
    // The direction target - view is (2, -6, 15), whose length is the square root of 4 + 36 + 225
    // = 265; the roll cases below use it.
    const K3DVector vTarget(3, -4, 12), vView(1, 2, -3), vTop(0, -1, 0);
    RecordingRenderContext renderer;
    renderer.SetCameraLookAt(vTarget, vView, vTop);
    K3DMatrix expected;
    // CameraAngleOf fills the matrix and answers the vector that goes with it.
    const K3DVector vExpected = expected.CameraAngleOf(vTarget, vView, vTop);
    // Compared exactly, without a tolerance: the renderer must get the very result of
    // CameraAngleOf.
    EXPECT_EQ(0, MatrixDistance(expected, renderer.m_camera));
    EXPECT_EQ(0, Distance(vExpected, renderer.m_vCamera));
    // The camera vector is the view point turned by the camera matrix. Since a view position is
    // C·p - c, the view point itself then lands on the origin.
    EXPECT_LT(Distance(Apply(expected, vView), renderer.m_vCamera), 1e-12);

    // The roll form: Rz(roll)·A(target − view), A turning the direction onto
    // +Z; straight along +Z only the roll remains.
    renderer.SetCameraLookAt(K3DVector(1, 2, 7), vView, 90.0);
    // A quarter turn about z. The other elements keep the zeros of a default matrix. The direction
    // here is (1, 2, 7) - (1, 2, -3) = (0, 0, 10), already along +Z, so nothing else is mixed in.
    const K3DMatrix rz90 = [] {
        K3DMatrix m;
        m.m01 = -1, m.m10 = 1, m.m22 = 1;
        return m;
    }();
    EXPECT_LT(MatrixDistance(rz90, renderer.m_camera), 1e-15);
    EXPECT_LT(Distance(Apply(rz90, vView), renderer.m_vCamera), 1e-12);

    for (double roll : {0.0, 30.0, -135.0})
    {
        renderer.SetCameraLookAt(vTarget, vView, roll);
        // The roll is given in degrees, while the C functions take radians.
        const double c = std::cos(roll * M_PI / 180), s = std::sin(roll * M_PI / 180);
        K3DMatrix m;
        m.m00 = c, m.m01 = -s, m.m10 = s, m.m11 = c, m.m22 = 1;
        // Called on a matrix that already holds the roll, so the turn towards the direction is
        // applied to a vector first and the roll last.
        m.RotateToDirection(K3DVector(vTarget.x - vView.x, vTarget.y - vView.y, vTarget.z - vView.z));
        EXPECT_LT(MatrixDistance(m, renderer.m_camera), 1e-12) << roll;
        // The direction ends on +Z at its length.
        const K3DVector d = Apply(renderer.m_camera, K3DVector(2, -6, 15));
        // The roll turns about z and so leaves a vector on +Z alone, which is why one expected
        // vector serves all three rolls.
        EXPECT_LT(Distance(d, K3DVector(0, 0, std::sqrt(4.0 + 36 + 225))), 1e-12) << roll;
        EXPECT_LT(Distance(Apply(renderer.m_camera, vView), renderer.m_vCamera), 1e-12) << roll;
    }
}

TEST(RenderContextCamera, InverseCameraTransformationUndoesTheCamera)
{
    std::mt19937 random(7);
    RecordingRenderContext renderer;
    // The factor 1.75 matters: for a pure rotation the transpose would pass as the inverse, for a
    // scaled one it does not.
    renderer.m_camera = RandomRotation(random) * 1.75;
    renderer.m_vCamera = K3DVector(4, -8, 15);
    const Color3D color{0x80808080u, 0x10u};
    renderer.SetInverseCameraTransformation(&color, 77);
    EXPECT_LT(MatrixDistance(renderer.m_camera * renderer.m_transform, g_identity), 1e-12);
    // The view origin is where C·p - c is zero, so the translation has to satisfy C·t = c.
    const K3DVector v = Apply(renderer.m_camera, renderer.m_vTranslation);
    EXPECT_LT(Distance(v, renderer.m_vCamera), 1e-12) << "the origin lands on the view origin";
    // The helper reads the camera once and sets the transformation once; a further call would
    // change this count.
    ASSERT_EQ(2u, renderer.m_calls.size());
    EXPECT_EQ("GetCamera", renderer.m_calls[0].substr(0, 9));
    // Only the end of the call is compared. The matrix and vector before it are recorded as
    // addresses the test does not know.
    EXPECT_NE(std::string::npos, renderer.m_calls[1].find(RecordingRenderContext::Format(&color) + ", 77)"))
        << renderer.m_calls[1];
}

namespace {

uint32_t Twice(uint32_t value)
{
    return 2 * value;
}

// More arguments both calls of a row share (forward_args.h has the common
// ones), so their addresses agree.
KGLImageRect g_rect(1, 2, 3, 4);
KGLAffine g_affine;
KGLPaintParam g_param;
float g_points[8];
// Invented addresses that serve as marks in the recorded text. There is no object behind them, so
// a method call through one of them would crash.
KGLImageObject *const g_images[2] = {reinterpret_cast<KGLImageObject *>(0x5550),
                                     reinterpret_cast<KGLImageObject *>(0x5560)};
uint32_t g_u32;
double g_d1, g_d2;
K3DLightEntry g_light;
ShadowMapInfo g_info;
// Another invented address, to be passed on and compared but not followed.
K3DRenderContextInterface *const g_pSource = reinterpret_cast<K3DRenderContextInterface *>(0x7890);

// One operation with fixed arguments. pfnCall is a plain function pointer, so its lambda cannot
// capture; this is why the arguments are constants or variables at namespace scope.
struct ForwardRow
{
    const char *pszName;
    uint64_t (*pfnCall)(K3DRenderContextInterface *);
    // What a context without a renderer answers.
    uint64_t nFailure;
};

// The name is both turned into text and called, so the key used for scripting cannot drift away
// from the operation. The outer lambda has no capture and thus converts to the function pointer;
// the inner one may use c. Further arguments go to the call in their order.
#define OP(Name, fail, ...)                                                                                            \
    {                                                                                                                  \
#Name, [](K3DRenderContextInterface * c) { return Run([&] { return c->Name(__VA_ARGS__); }); }, fail           \
    }

// One row for each forwarded operation; a new one needs a row here and a new count in
// ForwardsEveryOperationUnchanged. The second value is the answer without a renderer. For
// CurrentParallaxView it is ~0ull, which is -1 widened to 64 bits.
const ForwardRow g_rows[] = {
    // The paint face (images given as null pass unchanged).
    OP(GetViewPort, 1, &g_rect),
    OP(AttachTargetImage, 1, nullptr, nullptr, &g_rect),
    OP(DetachTargetImage, 1),
    OP(AppendTransformation, 1, g_affine, 128),
    OP(SetTransformation, 1, g_affine, 64),
    OP(CurrentAffine, 1, &g_affine),
    OP(CurrentTransparency, 0),
    OP(PushTransformation, 1),
    OP(PopTransformation, 1),
    OP(ResetTransformation, 1),
    OP(SetPaintFlags, 0, 0x1234567890ull),
    OP(GetPaintFlags, 0),
    OP(FillClearTarget, 1, 0xFF00FF00u, 3),
    OP(FillRectangle, 1, 1, 2, 3, 4, 0xFFu, 0.5, 7),
    OP(FillPolygon, 1, g_points, 4, 0x80u, 0.25, 1),
    OP(DrawImage, 1, g_param, nullptr, &g_rect),
    OP(DrawMesh, 1, g_points, g_points, 1, 1, g_param, nullptr, &g_rect),
    OP(DrawImages, 1, 2, &g_param, g_images, &g_rect),
    OP(Flush, 1),
    OP(Finish, 1),
    // The 3D operations.
    OP(CopyTargetFrom, 1, g_pSource, copyTargetZBuffer, 5, 6, &g_rect),
    OP(AttachMultiTargetImages, 1, g_images, 2),
    OP(GetMultiTargetImages, 0, &g_u32),
    OP(SetProjectionScreen, 1, g_fv, 2.0, 0.5),
    OP(GetProjectionScreen, 1, g_fv, g_d1, g_d2),
    OP(GetPerspectiveMatrix, 0, g_m4),
    OP(SetPerspectiveMatrix, 0, stereoViewLeft, g_m4, true),
    OP(EnablePerspectiveMatrix, 0, true),
    OP(SetCamera, 0, g_matrix, g_vector),
    OP(GetCamera, 0, g_matrix, g_vector),
    OP(IsSphereIntoView, 0, g_vector, 2.5),
    OP(SetParallax, 0, 1.0, 2.0, 3.0),
    OP(GetParallax, 0),
    OP(SetZClipRange, 0, 0.5, 100.0),
    OP(SetLightEntries, 1, &g_light, 1),
    OP(SetShadowMap, 1, 2, nullptr, &g_info, nullptr),
    OP(SetFog, 0, 0x808080u, 1.0, 2.0),
    OP(EnableFog, 0, true),
    OP(SetRayTracingParameter, 0, &g_u32),
    OP(SetEnvironmentMappingImage, 0, nullptr, envMappingCube),
    OP(SetEnvironmentMappingMatrix, 0, g_fm),
    OP(GetRenderingCapacity, 1, &g_u32),
    OP(CurrentParallaxView, ~0ull),
    OP(SelectParallaxView, 1, stereoViewLeft),
    OP(SetRenderingBufferSize, 1, 4096),
    OP(Begin3DRenderer, 1, 1, 2),
    OP(End3DRenderer, 1, 3, 4),
    OP(EndRendering, 1, endRenderingFinish, nullptr),
    OP(ExtendedOperation, 0, 5, 6),
    OP(CallFunction, 0, &Twice, 21),
    OP(GetRenderDevice, 0, 1, 0),
    // The render-buffer face.
    OP(SetShadingFlag, 0, 0x11, 0x22),
    OP(GetShadingFlag, 0),
    OP(AttachCustomShader, 1, g_pShader),
    OP(GetCustomShader, 0),
    OP(AddMatrixTransformation, 1, g_matrix, g_vector, &g_color, 128),
    OP(SetMatrixTransformation, 1, g_matrix, g_vector, nullptr, 256),
    OP(GetMatrixTransformation, 1, g_matrix, g_vector, &g_color, &g_nInt),
    OP(SetCustomShaderUniform, 1, L"name", uniformVector3D, g_v4, 2),
    OP(ResetCustomShaderUniform, 1),
    OP(SetOffsetBorderColor, 0, 0xFF8040),
    OP(SetOffsetBorderCoefficient, 0, 0.5f, 2.5f),
    OP(SetOptionalFeature, 1, featureContextSet, 3, g_index, 56),
    OP(GetOptionalFeature, 1, featureDepthMask, 4, g_index, 4),
    OP(AddIndexedTriangleList, 1, g_pMaterial, 0x100, 4, 6, &g_v4[0], &g_v4[1], g_uv, &g_color, g_index),
    OP(AddTriangleStrip, 1, nullptr, 0x200, 4, &g_v4[0], nullptr, g_uv, &g_color),
    OP(AddIndexedPrimitiveList, 1, g_pMaterial, 1, primitiveLine, 6, 3, &g_v4[0], &g_v4[1], g_uv, nullptr, g_index),
    OP(AddVertexBuffer, 1, g_pMaterial, 1, nullptr, 0, -1, 1, &g_m4, &g_color),
    OP(AddTemporaryObject, 0, nullptr),
};

#undef OP

} // namespace

// The recorded text every contract test compares: integers in decimal at
// their limits, pointers and references in lower-case hexadecimal, bools
// as words, floating point as a default stream writes it.
TEST(RenderContextFront, RecordsArgumentsInTheirTextForms)
{
    CallRecorder recorder;
    const K3DVector v(1, 2, 3);
    // The casts choose the type to be formatted. The small integer types matter most, because a
    // stream would write int8_t and uint8_t as characters. The lowest values are written as a sum
    // because the literal without its sign does not fit the signed type.
    recorder.Note("Op", (int8_t)-128, (uint8_t)255, (int16_t)-32768, (uint32_t)4294967295u, (int32_t)-2147483647 - 1,
                  (uint64_t)18446744073709551615ull, (int64_t)-9223372036854775807ll - 1, (void *)nullptr,
                  (const void *)(uintptr_t)0xABCDEF12u, true, false, 2.5f, -0.1, 1e-300, v);
    char szAddress[32];
    // The address of v is known only at run time, so the expected text is put together here; the &
    // marks a reference.
    std::snprintf(szAddress, sizeof(szAddress), "&0x%x", (unsigned int)reinterpret_cast<uintptr_t>(&v));
    EXPECT_EQ("Op(-128, 255, -32768, 4294967295, -2147483648, 18446744073709551615, -9223372036854775808, 0x0, "
              "0xabcdef12, true, false, 2.5, -0.1, 1e-300, " +
                  std::string(szAddress) + ")",
              recorder.LastCall());
    recorder.Note("Empty");
    EXPECT_EQ("Empty()", recorder.LastCall());
}

TEST(RenderContextFront, ForwardsEveryOperationUnchanged)
{
    // Of 22 + 33 + 18 operations the context answers four itself: the two
    // target queries, GetProjectedPosition and AttachRenderDevice.
    ASSERT_EQ(69u, sizeof(g_rows) / sizeof(g_rows[0]));
    // Each operation runs twice with the same arguments, once through the context and once
    // straight on a second recorder, and both the answers and the recorded calls must agree.
    for (const ForwardRow &row : g_rows)
    {
        // The context owns this renderer and deletes it at the end of the round, so its calls have
        // to be read before then.
        auto *pRenderer = new RecordingRenderContext;
        RecordingRenderContext direct;
        // Both recorders get the same scripted answer, so that the results can be compared and a
        // dropped return value shows.
        pRenderer->Script(row.pszName, 3.0f);
        direct.Script(row.pszName, 3.0f);
        K3DRenderContext context(pRenderer, true);
        const uint64_t nThrough = row.pfnCall(&context);
        const uint64_t nDirect = row.pfnCall(&direct);
        EXPECT_EQ(nDirect, nThrough) << row.pszName;
        // Without this check two empty records would count as equal, and an operation that records
        // nothing would pass.
        ASSERT_FALSE(direct.m_calls.empty()) << row.pszName;
        // The text up to the bracket must be the row's name, which shows that the row calls the
        // operation it claims.
        EXPECT_EQ(row.pszName, direct.m_calls.front().substr(0, direct.m_calls.front().find('('))) << row.pszName;
        // Compares the full text of the calls, arguments included. It works because both runs pass
        // the same variables and so the same addresses.
        EXPECT_EQ(direct.m_calls, pRenderer->m_calls) << row.pszName;
    }
}

// Without a renderer every forward answers its failure value and reaches
// nothing; only AttachRenderDevice can give the context a renderer.
TEST(RenderContextFront, WithoutRendererEveryForwardFails)
{
    // Owning a null renderer is allowed; there is nothing to delete.
    K3DRenderContext context(nullptr, true);
    for (const ForwardRow &row : g_rows)
        EXPECT_EQ(row.nFailure, row.pfnCall(&context)) << row.pszName;
    EXPECT_EQ(nullptr, context.GetTargetImage());
    EXPECT_EQ(nullptr, context.GetTargetZBuffer());
    EXPECT_EQ(nullptr, context.GetRenderer());
    // Starts at 5 to show that the count is set to 0 and not merely left alone.
    uint32_t nCount = 5;
    EXPECT_EQ(nullptr, context.GetMultiTargetImages(&nCount));
    EXPECT_EQ(0u, nCount);
    // GetProjectedPosition still runs, over an absent (zero) state.
    K2DVector out;
    // The answer is not checked; the call just has to come back although no renderer supplies the
    // screen, camera or transformation.
    context.GetProjectedPosition(out, g_vector, 1.0);

    // Whoever waits for the end of the rendering is released.
    KSystem::KSignalEvent event;
    ASSERT_EQ(0, event.Create(false));
    // The call reports failure with 1 and signals the event all the same. Otherwise a thread
    // waiting on it would wait for a rendering that does not take place.
    EXPECT_EQ(1, context.EndRendering(endRenderingFinish, &event));
    EXPECT_TRUE(event.IsSignaled());

    // A temporary object is not kept by nobody: it is deleted at once.
    int nDeaths = 0;
    // The object belongs to the context from this call on, so the test must not delete it as well.
    context.AddTemporaryObject(new CountedImage(&nDeaths));
    EXPECT_EQ(1, nDeaths);

    // Unset hook: the default constructor holds none either.
    HookScope hook(nullptr);
    // The default constructor gets its renderer through the device hook, and with no hook
    // installed it ends up empty.
    K3DRenderContext made;
    EXPECT_EQ(nullptr, made.GetRenderer());
    EXPECT_EQ(1, made.FillClearTarget(0, 0));
}

TEST(RenderContextFront, GetProjectedPositionReadsTheForwardedState)
{
    auto *pRenderer = new RecordingRenderContext;
    PlaceScreen(*pRenderer, 0);
    pRenderer->m_vCamera = K3DVector(10, 20, 0);
    K3DRenderContext context(pRenderer, true);
    K2DVector out;
    // The view position is (15 - 10, 25 - 20) = (5, 5); with k = 1 and a = 1 it lands on (320 + 5,
    // 240 + 5).
    ASSERT_TRUE(context.GetProjectedPosition(out, K3DVector(15, 25, 3), 1.0));
    EXPECT_EQ(325, out.x);
    EXPECT_EQ(245, out.y);
    // The state was read through the context, the projection not asked for.
    for (const std::string &call : pRenderer->m_calls)
        EXPECT_EQ(std::string::npos, call.find("GetProjectedPosition")) << call;
    // One projection costs four queries of the renderer; a calculation that needs more state
    // changes this number.
    EXPECT_EQ(4u, pRenderer->m_calls.size());
}

TEST(RenderContextFront, TypeQueriesAnswerOwnClassesThenTheRenderer)
{
    auto *pRenderer = new RecordingRenderContext;
    K3DRenderContext context(pRenderer, true);
    // The context's own class and its bases, those of the second face included.
    const NSLRuntimeClass *own[] = {&K3DRenderContext::m_RuntimeClass,
                                    &K3DRenderContextInterface::m_RuntimeClass,
                                    &KGLPaintContextInterface::m_RuntimeClass,
                                    &KSystem::KObject::m_RuntimeClass,
                                    &NSLObject::m_RuntimeClass,
                                    &K3DRenderBufferInterface::m_RuntimeClass};
    // Has no renderer, so a yes from it can only come from the context itself.
    K3DRenderContext alone(nullptr, false);
    for (const NSLRuntimeClass *pClass : own)
    {
        EXPECT_TRUE(context.IsKindOf(pClass)) << pClass->m_pszClassName;
        EXPECT_TRUE(alone.IsKindOf(pClass)) << pClass->m_pszClassName;
    }
    // With two base faces the pointers differ. The answer is a void pointer, so the caller's cast
    // back cannot adjust it; it has to be the address of the face that was asked for.
    EXPECT_EQ(static_cast<void *>(static_cast<K3DRenderBufferInterface *>(&context)),
              context.DynamicCast(&K3DRenderBufferInterface::m_RuntimeClass))
        << "the second face is its own sub-object";
    // The first face starts at the address of the context itself.
    EXPECT_EQ(static_cast<void *>(&context), context.DynamicCast(&K3DRenderContextInterface::m_RuntimeClass));

    // Another class is asked of the renderer; the cast reaches the renderer.
    EXPECT_TRUE(context.IsKindOf(&RecordingRenderContext::m_RuntimeClass));
    EXPECT_EQ(static_cast<void *>(pRenderer), context.DynamicCast(&RecordingRenderContext::m_RuntimeClass));
    // Neither the context nor its renderer is a vertex buffer, so the question ends in a no after
    // both were asked.
    EXPECT_FALSE(context.IsKindOf(&K3DVertexBufferInterface::m_RuntimeClass));
    EXPECT_EQ(nullptr, context.DynamicCast(&K3DVertexBufferInterface::m_RuntimeClass));
    EXPECT_FALSE(alone.IsKindOf(&RecordingRenderContext::m_RuntimeClass));
    EXPECT_EQ(nullptr, alone.DynamicCast(&RecordingRenderContext::m_RuntimeClass));
    // The name is the context's own even with a renderer attached.
    EXPECT_STREQ("KovaraGL::K3DRenderContext", context.GetClassName());
}

TEST(RenderContextFront, RendererKindsComeFromTheHook)
{
    ResetMade();
    HookScope hook(&g_rendererHook);
    struct Row
    {
        // Kinds 1 to 3 pass unchanged; 0, negative and larger values become 1.
        int32_t nAsked, nMade;
    } rows[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {7, 1}, {-1, 1}, {4, 1}};
    for (const Row &row : rows)
    {
        // The caller owns the answer, hence the delete at the end of the round.
        K3DRenderContextInterface *pRenderer = K3DRenderContext::CreateRenderer(row.nAsked);
        ASSERT_NE(nullptr, pRenderer);
        EXPECT_EQ(row.nMade, g_madeKinds.back()) << row.nAsked;
        delete pRenderer;
    }
    {
        K3DRenderContext context;
        EXPECT_EQ(1, g_madeKinds.back());
        EXPECT_EQ(g_made.back(), context.GetRenderer());
    }
    // Seven from the table, which the loop deleted, and one that went with the context above.
    EXPECT_EQ(8, g_nMadeDeaths) << "the default context owns its renderer";
    g_flagHookFails = true;
    // A maker that answers null is not replaced by another kind; the null is handed on.
    EXPECT_EQ(nullptr, K3DRenderContext::CreateRenderer(2));
    K3DRenderContext failed;
    EXPECT_EQ(nullptr, failed.GetRenderer());
    // Also clears g_flagHookFails, which would otherwise make the hook fail in later tests.
    ResetMade();
}

TEST(RenderContextFront, TargetsAreTheAttachedOnesOrTheRenderersInAWrapper)
{
    int nDeaths = 0;
    // On the heap and without an owner: neither renderer nor context may delete them, so the test
    // does at its end.
    auto *pTarget = new CountedImage(&nDeaths);
    auto *pZBuffer = new CountedImage(&nDeaths);
    {
        auto *pRenderer = new RecordingRenderContext;
        pRenderer->Script("GetTargetImage", static_cast<KGLImageObject *>(pTarget));
        pRenderer->Script("GetTargetZBuffer", static_cast<KGLImageObject *>(pZBuffer));
        K3DRenderContext context(pRenderer, true);
        KGLImageObject *pWrapper = context.GetTargetImage();
        ASSERT_NE(nullptr, pWrapper);
        // The caller gets an image of the context's that presents the renderer's target, not the
        // target itself.
        EXPECT_NE(static_cast<KGLImageObject *>(pTarget), pWrapper);
        EXPECT_EQ(pTarget, pWrapper->GetImageObject());
        KGLImageObject *pZWrapper = context.GetTargetZBuffer();
        ASSERT_NE(nullptr, pZWrapper);
        EXPECT_NE(pWrapper, pZWrapper);
        EXPECT_EQ(pZBuffer, pZWrapper->GetImageObject());
        // Asking again re-presents the renderer's current target.
        pRenderer->Script("GetTargetImage", static_cast<KGLImageObject *>(pZBuffer));
        // The same wrapper serves again with new contents. A caller that kept the pointer from the
        // first call now sees the new target through it.
        EXPECT_EQ(pWrapper, context.GetTargetImage());
        EXPECT_EQ(pZBuffer, pWrapper->GetImageObject());
        EXPECT_EQ(0, nDeaths) << "the wrapper never owns";

        // Attached images are answered as given, even without an inner
        // object; DetachTargetImage forgets both.
        EmptyImage empty;
        KGLSmartImage zbuffer;
        // An attached image takes precedence over the renderer's, although the renderer still has
        // scripted targets to offer.
        context.AttachTargetImage(&empty, &zbuffer, nullptr);
        EXPECT_EQ(&empty, context.GetTargetImage());
        EXPECT_EQ(&zbuffer, context.GetTargetZBuffer());
        // Needed for more than the next checks: empty and zbuffer were declared after the context
        // and so die before it, and it should not hold their addresses then.
        context.DetachTargetImage();
        EXPECT_EQ(pWrapper, context.GetTargetImage());
        EXPECT_EQ(pZWrapper, context.GetTargetZBuffer());

        pRenderer->Script("GetTargetImage", static_cast<KGLImageObject *>(nullptr));
        // Null rather than an empty wrapper, so that callers can test for a missing target.
        EXPECT_EQ(nullptr, context.GetTargetImage()) << "no target, no wrapper";
    }
    // The inner block has ended: context, wrappers and renderer are gone, and both images are
    // still alive to be deleted below.
    EXPECT_EQ(0, nDeaths) << "destroying the context leaves the renderer's images";
    delete pTarget;
    delete pZBuffer;
}

TEST(RenderContextFront, ImagesHandedInAreResolvedOrTraced)
{
    auto *pRenderer = new RecordingRenderContext;
    K3DRenderContext context(pRenderer, true);
    EmptyImage empty;
    KGLSmartImage inner;
    KGLImage holder;
    // The holder passes its inner image on through GetImageObject, whereas empty has none to give.
    holder.SetImageObject(&inner);
    // The text of a null pointer. Further down it also stands for a null rectangle, since null
    // reads the same whatever the type.
    const std::string sEmpty = RecordingRenderContext::Format(static_cast<KGLImageObject *>(nullptr));
    const std::string sInner = RecordingRenderContext::Format(static_cast<KGLImageObject *>(&inner));
    const std::string sRect = RecordingRenderContext::Format(&g_rect);
    const std::string sParam = RecordingRenderContext::Format(g_param);
    const std::string sInfo = RecordingRenderContext::Format(static_cast<const ShadowMapInfo *>(&g_info));
    {
        // A new capture in each block starts with an empty list, so the messages can be compared
        // as a whole.
        TraceCapture trace;
        pRenderer->Script("AttachTargetImage", 4);
        // An image that cannot be resolved is traced, but the call still goes to the renderer with
        // null in its place, and the renderer's 4 comes back.
        EXPECT_EQ(4, context.AttachTargetImage(&empty, &empty, &g_rect));
        EXPECT_EQ("AttachTargetImage(" + sEmpty + ", " + sEmpty + ", " + sRect + ")", pRenderer->LastCall());
        EXPECT_EQ((std::vector<std::string>{
                      "failed to GetImageObject for target at K3DRenderContext::AttachTargetImage\n",
                      "failed to GetImageObject for z buffer at K3DRenderContext::AttachTargetImage\n"}),
                  trace.m_texts);
        EXPECT_EQ(&empty, context.GetTargetImage()) << "kept as given";
        context.AttachTargetImage(&holder, nullptr, nullptr);
        EXPECT_EQ("AttachTargetImage(" + sInner + ", " + sEmpty + ", " + sEmpty + ")", pRenderer->LastCall());
        // Still the two messages from before: an image that resolves leaves no trace, and neither
        // does a null one.
        EXPECT_EQ(2u, trace.m_texts.size());
    }
    {
        TraceCapture trace;
        const size_t nCalls = pRenderer->m_calls.size();
        // Unlike AttachTargetImage, DrawImage stops here with 1, since without a source there is
        // nothing to draw.
        EXPECT_EQ(1, context.DrawImage(g_param, &empty, &g_rect));
        EXPECT_EQ(nCalls, pRenderer->m_calls.size()) << "DrawImage does not reach the renderer";
        EXPECT_EQ(std::vector<std::string>{"failed to GetImageObject at K3DRenderContext::DrawImage\n"}, trace.m_texts);
        context.DrawImage(g_param, &holder, &g_rect);
        EXPECT_EQ("DrawImage(" + sParam + ", " + sInner + ", " + sRect + ")", pRenderer->LastCall());
    }
    {
        TraceCapture trace;
        pRenderer->Script("DrawMesh", 6);
        // DrawMesh differs again: it traces the failure and still forwards the mesh with a null
        // image, answering what the renderer answers.
        EXPECT_EQ(6, context.DrawMesh(g_points, nullptr, 2, 3, g_param, &empty, nullptr));
        const std::string sPoints = RecordingRenderContext::Format(static_cast<const float *>(g_points));
        const std::string sNoPoints = RecordingRenderContext::Format(static_cast<const float *>(nullptr));
        EXPECT_EQ("DrawMesh(" + sPoints + ", " + sNoPoints + ", 2, 3, " + sParam + ", " + sEmpty + ", " + sEmpty + ")",
                  pRenderer->LastCall());
        EXPECT_EQ(std::vector<std::string>{"failed to GetImageObjectat K3DRenderContext::DrawMesh\n"}, trace.m_texts);
        context.DrawMesh(g_points, nullptr, 2, 3, g_param, &holder, nullptr);
        EXPECT_NE(std::string::npos, pRenderer->LastCall().find(sParam + ", " + sInner + ", "));
    }
    {
        // Shadow maps and environment maps resolve without a trace.
        TraceCapture trace;
        // The two images are resolved separately: each call pairs one that resolves with one that
        // does not, in both orders.
        context.SetShadowMap(3, &holder, &g_info, &empty);
        EXPECT_EQ("SetShadowMap(3, " + sInner + ", " + sInfo + ", " + sEmpty + ")", pRenderer->LastCall());
        context.SetShadowMap(3, &empty, &g_info, &holder);
        EXPECT_EQ("SetShadowMap(3, " + sEmpty + ", " + sInfo + ", " + sInner + ")", pRenderer->LastCall());
        context.SetEnvironmentMappingImage(&holder, envMappingSphere);
        EXPECT_EQ("SetEnvironmentMappingImage(" + sInner + ", 1)", pRenderer->LastCall());
        context.SetEnvironmentMappingImage(&empty, envMappingCube);
        EXPECT_EQ("SetEnvironmentMappingImage(" + sEmpty + ", 2)", pRenderer->LastCall());
        EXPECT_TRUE(trace.m_texts.empty());
    }
}

TEST(RenderContextFront, AddVertexBufferPassesTheRenderVertexBuffer)
{
    auto *pRenderer = new RecordingRenderContext;
    K3DRenderContext context(pRenderer, true);
    auto *pStore = new RecordingVertexBuffer;
    // The front owns the store, which must stay alive until the last call of this test.
    K3DVertexBuffer front(pStore, true);
    pRenderer->Script("AddVertexBuffer", 9);
    EXPECT_EQ(9, context.AddVertexBuffer(g_pMaterial, 4, &front, 1, 2, 0, nullptr, nullptr));
    const std::string sStore = RecordingRenderContext::Format(static_cast<K3DVertexBufferInterface *>(pStore));
    // The recorded buffer is the store and not the front; the remaining numbers must pass
    // unchanged. The material before them is recorded as an address and left out of the search.
    EXPECT_NE(std::string::npos, pRenderer->LastCall().find(", 4, " + sStore + ", 1, 2, 0,")) << pRenderer->LastCall();

    RecordingVertexBuffer plain;
    // Shows that the context asks GetRenderVertexBuffer of whatever buffer it is given, not just
    // of a K3DVertexBuffer.
    plain.Script("GetRenderVertexBuffer", static_cast<K3DVertexBufferInterface *>(pStore));
    context.AddVertexBuffer(nullptr, 0, &plain, 0, -1, 0, nullptr, nullptr);
    EXPECT_NE(std::string::npos, pRenderer->LastCall().find(sStore)) << pRenderer->LastCall();
}

TEST(RenderContextFront, AttachRendererDeletesAnOwnedOneAndForgetsTheImages)
{
    int nDeaths = 0;
    K3DRenderContext context(new RecordingRenderContext(&nDeaths), true);
    EmptyImage target;
    context.AttachTargetImage(&target, &target, nullptr);
    // Lives on the stack, so it has to be attached as not owned; a delete by the context would be
    // an error.
    RecordingRenderContext kept(&nDeaths);
    context.AttachRenderer(&kept, false);
    // The first renderer was owned and is deleted when the next one takes its place.
    EXPECT_EQ(1, nDeaths);
    EXPECT_EQ(&kept, context.GetRenderer());
    // With the attached image forgotten the question goes to the new renderer, which has no target
    // scripted.
    EXPECT_EQ(nullptr, context.GetTargetImage()) << "the attached target is forgotten";
    EXPECT_EQ(nullptr, context.GetTargetZBuffer());
    // Also detaches kept before it dies: it was declared after the context and is destroyed first.
    context.AttachRenderer(nullptr, true);
    EXPECT_EQ(1, nDeaths) << "an unowned renderer is left alone";
    EXPECT_EQ(1, context.Flush());
}

TEST(RenderContextFront, AttachRenderDeviceBranches)
{
    // An invented address that is recorded and compared, with no device behind it.
    K3DRenderDevice *const pDevice = reinterpret_cast<K3DRenderDevice *>(0x6660);
    ResetMade();
    HookScope hook(&g_rendererHook);
    EmptyImage target;
    // The renderer is asked first, and 0 from it settles the matter. After a refusal, or without a
    // renderer, a device leads to a new renderer from the hook; no device leaves everything as it
    // was. If the hook then makes none, the old renderer is gone all the same and the answer is 1.
    struct Row
    {
        const char *pszCase;
        bool flagRenderer, flagOwned, flagDevice, flagHookFails;
        int nRendererAnswer;
        int nResult;
        bool flagReplaced;
    } rows[] = {
        {"no renderer, a device", false, true, true, false, 0, 0, true},
        {"no renderer, the device makes none", false, true, true, true, 0, 1, false},
        {"no renderer, no device", false, true, false, false, 0, 1, false},
        {"the renderer accepts", true, true, true, false, 0, 0, false},
        {"the renderer refuses, owned", true, true, true, false, 3, 0, true},
        {"the renderer refuses, not owned", true, false, true, false, -1, 0, true},
        {"the renderer refuses, the device makes none", true, true, true, true, 3, 1, true},
        {"no device: the renderer's answer", true, true, false, false, 3, 3, false},
    };
    for (const Row &row : rows)
    {
        ResetMade();
        g_flagHookFails = row.flagHookFails;
        int nDeaths = 0;
        auto *pOld = row.flagRenderer ? new RecordingRenderContext(&nDeaths) : nullptr;
        if (pOld != nullptr)
            pOld->Script("AttachRenderDevice", row.nRendererAnswer);
        {
            K3DRenderContext context(pOld, row.flagOwned);
            // Attached beforehand, so that the check below can tell whether the change of renderer
            // forgot it.
            context.AttachTargetImage(&target, nullptr, nullptr);
            EXPECT_EQ(row.nResult, context.AttachRenderDevice(row.flagDevice ? pDevice : nullptr, 7, 8)) << row.pszCase;
            if (pOld != nullptr)
            {
                const std::string sDevice =
                    RecordingRenderContext::Format(static_cast<K3DRenderDevice *>(row.flagDevice ? pDevice : nullptr));
                EXPECT_EQ("AttachRenderDevice(" + sDevice + ", 7, 8)", pOld->m_calls.back()) << row.pszCase;
            }
            // The hook is asked when there is a device and no renderer accepted it. An unwanted
            // request would show as an extra entry in the list.
            const bool flagAsked = row.flagDevice && (pOld == nullptr || row.nRendererAnswer != 0);
            EXPECT_EQ(flagAsked ? std::vector<K3DRenderDevice *>{pDevice} : std::vector<K3DRenderDevice *>{},
                      g_madeDevices)
                << row.pszCase;
            // Reads as three cases: the old renderer if nothing was replaced, null if a
            // replacement was due but none was made, else the newest one.
            K3DRenderContextInterface *pExpected = !row.flagReplaced ? pOld : g_made.empty() ? nullptr : g_made.back();
            EXPECT_EQ(pExpected, context.GetRenderer()) << row.pszCase;
            // A replaced renderer dies only if the context owned it.
            EXPECT_EQ(row.flagReplaced && pOld != nullptr && row.flagOwned ? 1 : 0, nDeaths) << row.pszCase;
            // The target is forgotten together with a renderer that is let go. In the first row
            // there was none before, so the attached target survives the arrival of the new one.
            const bool flagForgotten = row.flagReplaced && pOld != nullptr;
            EXPECT_EQ(flagForgotten ? nullptr : static_cast<KGLImageObject *>(&target), context.GetTargetImage())
                << row.pszCase;
        }
        // The context has just been destroyed, and each renderer it obtained from the hook must
        // have died with it.
        EXPECT_EQ(static_cast<int>(g_made.size()), g_nMadeDeaths) << row.pszCase << ": a made renderer is owned";
        // The context left a renderer it did not own alone, so the test deletes it.
        if (pOld != nullptr && !row.flagOwned)
            delete pOld;
    }
    // Drops the addresses of renderers that no longer exist before another test looks at the
    // lists.
    ResetMade();
}

namespace {

// What the renderer's destructor sees of the context that deletes it.
struct DestructionWitness
{
    // One reference for each face, because each face is an object of its own to those who refer to
    // it.
    KSystem::KReference *pPaintFace;
    KSystem::KReference *pBufferFace;
    KGLImageObject *pWrapper;
    KGLImageObject *pTarget;
    // Both results start as false, so a witness function that is not called makes the test fail.
    bool flagReferencesHeld = false;
    bool flagWrapperHeld = false;
};

// Called while the renderer is being deleted, in the middle of the context's destruction. It
// records what it sees and leaves the expectations to the test.
void WitnessDeletion(RecordingRenderContext *pRenderer)
{
    auto *pWitness = static_cast<DestructionWitness *>(pRenderer->m_pOnDeleteData);
    pWitness->flagReferencesHeld =
        pWitness->pPaintFace->GetReference() != nullptr && pWitness->pBufferFace->GetReference() != nullptr;
    // A wrapper emptied too early would answer something other than the target here.
    pWitness->flagWrapperHeld = pWitness->pWrapper->GetImageObject() == pWitness->pTarget;
}

} // namespace

// The renderer goes first, while the wrappers still present its target and
// the references to both faces still hold; then the references are cleared.
TEST(RenderContextFront, DestructionDeletesTheRendererFirst)
{
    KGLSmartImage target;
    KSystem::KReference paintFace, bufferFace;
    // The wrapper does not exist yet; it is filled in below, once the context has a renderer whose
    // target it can present.
    DestructionWitness witness{&paintFace, &bufferFace, nullptr, &target};
    auto *pContext = new K3DRenderContext;
    auto *pRenderer = new RecordingRenderContext;
    pRenderer->Script("GetTargetImage", static_cast<KGLImageObject *>(&target));
    pRenderer->m_pfnOnDelete = &WitnessDeletion;
    pRenderer->m_pOnDeleteData = &witness;
    // Owned, since otherwise deleting the context would not delete the renderer and the witness
    // would see nothing.
    pContext->AttachRenderer(pRenderer, true);
    witness.pWrapper = pContext->GetTargetImage();
    // The casts choose the face; the two references then hold different addresses, as checked
    // below.
    paintFace.SetReference(static_cast<KGLPaintContextInterface *>(pContext));
    bufferFace.SetReference(static_cast<K3DRenderBufferInterface *>(pContext));
    EXPECT_NE(paintFace.GetReference(), bufferFace.GetReference());
    delete pContext;
    EXPECT_TRUE(witness.flagReferencesHeld);
    EXPECT_TRUE(witness.flagWrapperHeld);
    // By the end both references have been cleared, so holders of either face do not keep a
    // pointer to a deleted context.
    EXPECT_EQ(nullptr, paintFace.GetReference());
    EXPECT_EQ(nullptr, bufferFace.GetReference());
}

// The script machine and the renderers reach the operations by their place
// in the table: the paint face's 22 follow KSystem::KObject's slots, the 33
// 3D operations follow them, and the render-buffer face keeps its own table
// (its transformation stack and Flush being the paint face's operations).
TEST(RenderContextSlots, OperationsFollowInTheirFixedOrder)
{
    using threed_test::Slot;
    using P = KGLPaintContextInterface;
    using C = K3DRenderContextInterface;
    using R = K3DRenderBufferInterface;
    // The first place after the base class, taking OnReleaseReference as the last of its virtual
    // methods.
    const int nAfterObject = Slot(&KSystem::KObject::OnReleaseReference) + 1;
    ASSERT_GT(nAfterObject, 0);
    // The order of this list is the contract. Inserting or moving a virtual method in the
    // interface shifts the places after it and fails the loops below.
    const int paint[] = {
        Slot(&P::GetTargetImage),
        Slot(&P::GetTargetZBuffer),
        Slot(&P::GetViewPort),
        Slot(&P::AttachTargetImage),
        Slot(&P::DetachTargetImage),
        Slot(&P::AppendTransformation),
        Slot(&P::SetTransformation),
        Slot(&P::CurrentAffine),
        Slot(&P::CurrentTransparency),
        Slot(&P::PushTransformation),
        Slot(&P::PopTransformation),
        Slot(&P::ResetTransformation),
        Slot(&P::SetPaintFlags),
        Slot(&P::GetPaintFlags),
        Slot(&P::FillClearTarget),
        Slot(&P::FillRectangle),
        Slot(&P::FillPolygon),
        Slot(&P::DrawImage),
        Slot(&P::DrawMesh),
        Slot(&P::DrawImages),
        Slot(&P::Flush),
        Slot(&P::Finish),
    };
    const int context[] = {
        Slot(&C::CopyTargetFrom),
        Slot(&C::AttachMultiTargetImages),
        Slot(&C::GetMultiTargetImages),
        Slot(&C::SetProjectionScreen),
        Slot(&C::GetProjectionScreen),
        Slot(&C::GetPerspectiveMatrix),
        Slot(&C::SetPerspectiveMatrix),
        Slot(&C::EnablePerspectiveMatrix),
        Slot(&C::SetCamera),
        Slot(&C::GetCamera),
        Slot(&C::IsSphereIntoView),
        Slot(&C::GetProjectedPosition),
        Slot(&C::SetParallax),
        Slot(&C::GetParallax),
        Slot(&C::SetZClipRange),
        Slot(&C::SetLightEntries),
        Slot(&C::SetShadowMap),
        Slot(&C::SetFog),
        Slot(&C::EnableFog),
        Slot(&C::SetRayTracingParameter),
        Slot(&C::SetEnvironmentMappingImage),
        Slot(&C::SetEnvironmentMappingMatrix),
        Slot(&C::GetRenderingCapacity),
        Slot(&C::CurrentParallaxView),
        Slot(&C::SelectParallaxView),
        Slot(&C::SetRenderingBufferSize),
        Slot(&C::Begin3DRenderer),
        Slot(&C::End3DRenderer),
        Slot(&C::EndRendering),
        Slot(&C::ExtendedOperation),
        Slot(&C::CallFunction),
        Slot(&C::GetRenderDevice),
        Slot(&C::AttachRenderDevice),
    };
    // Ties the lists to the fixed counts in the loops, so an added entry cannot go unchecked.
    static_assert(sizeof(paint) / sizeof(int) == 22 && sizeof(context) / sizeof(int) == 33);
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(nAfterObject + i, paint[i]) << "paint operation " << i;
    // The 3D operations start 22 places later. SelectParallaxView, for example, has index 24 here
    // and so the place nAfterObject + 46.
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(nAfterObject + 22 + i, context[i]) << "3D operation " << i;
    // The shared operations keep the paint face's slots.
    EXPECT_EQ(paint[9], Slot(&C::PushTransformation));
    // Redeclaring a shared operation in the derived interface must not give it a second place.
    EXPECT_EQ(paint[11], Slot(&C::ResetTransformation));
    EXPECT_EQ(paint[20], Slot(&C::Flush));
    // The render-buffer face counts from the base class again, so the same operation has another
    // place there: PushTransformation is 7 after the base instead of 9, while Flush is 20 in both.
    EXPECT_EQ(nAfterObject + 7, Slot(&R::PushTransformation));
    EXPECT_EQ(nAfterObject + 20, Slot(&R::Flush));

    // Reached through either table, the shared operation is the same one.
    RecordingRenderContext renderer;
    renderer.Script("Flush", 41);
    renderer.Script("SelectParallaxView", 42);
    using Nullary = int32_t(__thiscall *)(void *);
    using Unary = int32_t(__thiscall *)(void *, int);
    // The casts give the address of each face inside the one object. They have to happen before
    // the type is lost to void.
    void *pPaint = static_cast<P *>(&renderer), *pBuffer = static_cast<R *>(&renderer);
    // Reads the table pointer that lies at the start of each face, as callers that work by place
    // do.
    void **pPaintTable = *static_cast<void ***>(pPaint), **pBufferTable = *static_cast<void ***>(pBuffer);
    // The address passed as the object must belong to the face whose table was used; mixing the
    // two would hand the method a wrong object pointer.
    EXPECT_EQ(41, reinterpret_cast<Nullary>(pPaintTable[paint[20]])(pPaint));
    // The entry in the second table leads back to the same object, which is why the answer is
    // again 41.
    EXPECT_EQ(41, reinterpret_cast<Nullary>(pBufferTable[nAfterObject + 20])(pBuffer));
    EXPECT_EQ(42, reinterpret_cast<Unary>(pPaintTable[context[24]])(pPaint, 1));
    // All three calls arrive in one record in their order, so both tables reach the same renderer,
    // and the argument 1 came through intact.
    EXPECT_EQ((std::vector<std::string>{"Flush()", "Flush()", "SelectParallaxView(1)"}), renderer.m_calls);
}
