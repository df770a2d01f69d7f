// The render context's sphere test against a plain frustum test, in the
// same run: IsSphereIntoView, the interface's own form under a perspective
// projection over a renderer of fixed state (the recording renderer with
// its state queries answered without recording), and a six-plane test
// written here with its planes computed once, over the same 10^6 random
// spheres.  The best of several rounds is reported; the ratio is the plain
// test's time over IsSphereIntoView's (at least 0.5 is the aim: scenes cull
// every item every frame).
#include "bench/bench_timing.h"
#include "tests/threed/support/recording_render_context.h"
#include "threed/render/k3d_render_parameter_context.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRounds = 5, kSpheres = 1000000;

using KovaraGL::KGLImageRect;

// The recording renderer whose state queries copy the state only and whose
// sphere test records nothing.  Its state is set once before the timing, so
// it keeps the view serial as a renderer whose setters bump it does.
class FixedStateRenderer : public threed_test::RecordingRenderContext
{
public:
    FixedStateRenderer() { KeepViewSerial(true); }
    // After the state is written.
    void StateSet() { ViewStateChanged(); }
    int GetViewPort(KGLImageRect *pRect) override
    {
        *pRect = m_viewport;
        return 0;
    }
    int GetProjectionScreen(K3DFloatVector &vScreen, double &zScale, double &pixelAspect) override
    {
        vScreen = m_vScreen, zScale = m_zScale, pixelAspect = m_pixelAspect;
        return 0;
    }
    void GetCamera(K3DMatrix &matrix, K3DVector &vPosition) override { matrix = m_camera, vPosition = m_vCamera; }
    // The interface's own test, without the recording of the call.
    bool IsSphereIntoView(const K3DVector &vCenter, double radius) override
    {
        return K3DRenderContextInterface::IsSphereIntoView(vCenter, radius);
    }
    int32_t GetMatrixTransformation(K3DMatrix &matrix, K3DVector &vTranslation, Color3D *, int32_t *) override
    {
        matrix = m_transform, vTranslation = m_vTranslation;
        return 0;
    }
};

// The renderers' common base with nothing to draw: its state comes through
// its setters, which bump the view serial.
class ParameterRenderer : public KovaraGL::K3DRenderParameterContext
{
public:
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, int32_t) override { return 0; }
    int FillPolygon(const float *, uint32_t, uint32_t, double, int32_t) override { return 0; }
    int DrawImage(const KovaraGL::KGLPaintParam &, KovaraGL::KGLImageObject *, const KGLImageRect *) override
    {
        return 0;
    }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
    int GetRenderingCapacity(void *) override { return 0; }
    int32_t AddIndexedTriangleList(KovaraGL::K3DMaterial *, uint32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                   const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                   const uint32_t *) override
    {
        return 0;
    }
    int32_t AddTriangleStrip(KovaraGL::K3DMaterial *, uint32_t, uint32_t, const K3DFloatVector4 *,
                             const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *) override
    {
        return 0;
    }
    int32_t AddIndexedPrimitiveList(KovaraGL::K3DMaterial *, uint32_t, int32_t, uint32_t, uint32_t,
                                    const K3DFloatVector4 *, const K3DFloatVector4 *, const K2DFloatVector *,
                                    const Color3D *, const uint32_t *) override
    {
        return 0;
    }
    int32_t AddVertexBuffer(KovaraGL::K3DMaterial *, uint32_t, KovaraGL::K3DVertexBufferInterface *, int32_t, int32_t,
                            uint32_t, const K4DFloatMatrix *, const Color3D *) override
    {
        return 0;
    }
};

struct Plane
{
    double x, y, z, w;
};

} // namespace

int main()
{
    FixedStateRenderer renderer;
    renderer.m_viewport = KGLImageRect(0, 0, 640, 480);
    renderer.m_vScreen = K3DFloatVector(320, 240, 500);
    // A camera turned a little about Y, 50 units back.
    const double a = 0.3;
    renderer.m_camera = K3DMatrix(K3DVector(1, 1, 1));
    renderer.m_camera.RotateY(std::sin(a), std::cos(a));
    renderer.m_vCamera = K3DVector(0, 0, -50);
    renderer.StateSet();

    uint32_t state = 1;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1 << 24);
    };
    std::vector<K3DVector> centers(kSpheres);
    std::vector<double> radii(kSpheres);
    for (int i = 0; i < kSpheres; ++i)
    {
        centers[i] = K3DVector(next() * 2000 - 1000, next() * 1500 - 750, next() * 2000 - 500);
        radii[i] = 1 + next() * 40;
    }

    // The plain test: the five planes of the interface's frustum and a far
    // plane, taken once into world coordinates (n·C, n·c).
    const K3DVector normals[6] = {K3DVector(0, 0, -1),      K3DVector(0, -500, -240), K3DVector(0, 500, -240),
                                  K3DVector(-500, 0, -320), K3DVector(500, 0, -320),  K3DVector(0, 0, 1)};
    const double farDistance[6] = {0, 0, 0, 0, 0, 1e9};
    Plane planes[6];
    for (int i = 0; i < 6; ++i)
    {
        const K3DVector n = normals[i].GetNormalized();
        const K3DMatrix &c = renderer.m_camera;
        planes[i] = {n.x * c.m00 + n.y * c.m10 + n.z * c.m20, n.x * c.m01 + n.y * c.m11 + n.z * c.m21,
                     n.x * c.m02 + n.y * c.m12 + n.z * c.m22, -n.InnerProduct(renderer.m_vCamera) - farDistance[i]};
    }

    volatile int sink = 0;
    int visibleContext = 0, visiblePlain = 0;
    const double context = BestOf(kRounds, [&] {
        int count = 0;
        for (int i = 0; i < kSpheres; ++i)
            count += renderer.IsSphereIntoView(centers[i], radii[i]) ? 1 : 0;
        visibleContext = count;
        sink = count;
    });
    const double plain = BestOf(kRounds, [&] {
        int count = 0;
        for (int i = 0; i < kSpheres; ++i)
        {
            const K3DVector &p = centers[i];
            bool flagInside = true;
            for (const Plane &plane : planes)
                if (plane.x * p.x + plane.y * p.y + plane.z * p.z + plane.w > radii[i])
                {
                    flagInside = false;
                    break;
                }
            count += flagInside ? 1 : 0;
        }
        visiblePlain = count;
        sink = count;
    });
    // The same spheres through the renderers' base, given the state by its
    // setters (for information: the figure above is the interface's own).
    ParameterRenderer parameters;
    parameters.AttachTargetImage(nullptr, nullptr, &renderer.m_viewport);
    parameters.SetProjectionScreen(renderer.m_vScreen, renderer.m_zScale, renderer.m_pixelAspect);
    parameters.SetCamera(renderer.m_camera, renderer.m_vCamera);
    int visibleParameters = 0;
    const double base = BestOf(kRounds, [&] {
        int count = 0;
        for (int i = 0; i < kSpheres; ++i)
            count += parameters.IsSphereIntoView(centers[i], radii[i]) ? 1 : 0;
        visibleParameters = count;
        sink = count;
    });
    // What the four state queries alone take of IsSphereIntoView's time.
    const double queries = BestOf(kRounds, [&] {
        double sum = 0;
        KGLImageRect viewport;
        K3DFloatVector vScreen;
        double zScale, pixelAspect;
        K3DMatrix camera, transform;
        K3DVector vCamera, vTranslation;
        KovaraGL::K3DRenderContextInterface *pContext = &renderer;
        for (int i = 0; i < kSpheres; ++i)
        {
            pContext->GetViewPort(&viewport);
            pContext->GetProjectionScreen(vScreen, zScale, pixelAspect);
            pContext->GetCamera(camera, vCamera);
            pContext->GetMatrixTransformation(transform, vTranslation, nullptr, nullptr);
            sum += camera.m00 + transform.m11 + viewport.w + zScale;
        }
        sink = static_cast<int>(sum);
    });
    (void)sink;
    std::printf("%-40s %8.2f ms (%d visible)   %-24s %8.2f ms (%d visible)   speed ratio %.3f\n",
                "IsSphereIntoView (10^6 spheres)", context * 1e3, visibleContext, "six-plane test", plain * 1e3,
                visiblePlain, plain / context);
    std::printf("%-40s %8.2f ms   (%.0f%% of IsSphereIntoView)\n", "the four state queries alone", queries * 1e3,
                100.0 * queries / context);
    std::printf("%-40s %8.2f ms (%d visible)\n", "the parameter context's (10^6 spheres)", base * 1e3,
                visibleParameters);
    std::printf("sphere-into-view/six-plane: %.3f\n", plain / context);
    std::printf("sphere-into-view-parameter-context/six-plane: %.3f\n", plain / base);
    return 0;
}
