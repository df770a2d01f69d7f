// The buffered render context: 10,000 sprites of one image a frame drawn
// with DrawImage, recorded and replayed with RenderTo into a renderer that
// draws nothing.  The merged form ("paintOrderNoCare" with smoothing: the
// sprites join one pre-transformed list per 4095 indices) against the same
// sprites with "paintUnsmoothStretch" (each its own list), sprites per
// second of both in the same run (aim: the merged form at least 2× the
// other).  The best of several rounds.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/render/k3d_render_buffered_context.h"

#include <cstdint>
#include <cstdio>

using namespace KovaraGL;

namespace {

constexpr int kRounds = 5;
constexpr uint32_t kSprites = 10000;

// A renderer that takes every list and draws nothing.
class NullRenderer : public K3DRenderParameterContext
{
public:
    uint32_t nLists = 0;
    int FillClearTarget(uint32_t, uint64_t) override { return 0; }
    int FillRectangle(int32_t, int32_t, int32_t, int32_t, uint32_t, double, int32_t) override { return 0; }
    int FillPolygon(const float *, uint32_t, uint32_t, double, int32_t) override { return 0; }
    int DrawImage(const KGLPaintParam &, KGLImageObject *, const KGLImageRect *) override { return 0; }
    int Flush() override { return 0; }
    int Finish() override { return 0; }
    int GetRenderingCapacity(void *) override { return 0; }
    int32_t AddIndexedTriangleList(K3DMaterial *, uint32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                   const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                   const uint32_t *) override
    {
        ++nLists;
        return 0;
    }
    int32_t AddTriangleStrip(K3DMaterial *, uint32_t, uint32_t, const K3DFloatVector4 *, const K3DFloatVector4 *,
                             const K2DFloatVector *, const Color3D *) override
    {
        ++nLists;
        return 0;
    }
    int32_t AddIndexedPrimitiveList(K3DMaterial *, uint32_t, int32_t, uint32_t, uint32_t, const K3DFloatVector4 *,
                                    const K3DFloatVector4 *, const K2DFloatVector *, const Color3D *,
                                    const uint32_t *) override
    {
        ++nLists;
        return 0;
    }
    int32_t AddVertexBuffer(K3DMaterial *, uint32_t, K3DVertexBufferInterface *, int32_t, int32_t, uint32_t,
                            const K4DFloatMatrix *, const Color3D *) override
    {
        return 0;
    }
};

// One frame: the sprites recorded, replayed and cleared; the lists the
// renderer received.
uint32_t Frame(K3DRenderBufferedContext &context, NullRenderer &renderer, KGLImageObject *pImage, uint64_t flags)
{
    KGLPaintParam param;
    param.nFlags = flags;
    for (uint32_t i = 0; i < kSprites; ++i)
    {
        param.ptPaint = KGLPoint(static_cast<int32_t>(i % 640), static_cast<int32_t>(i / 640 % 480));
        context.DrawImage(param, pImage, nullptr);
    }
    context.Flush();
    renderer.nLists = 0;
    context.RenderTo(&renderer);
    context.ClearRecording();
    return renderer.nLists;
}

} // namespace

int main()
{
    KGLSmartImage image;
    if (image.CreateImage(32, 32, formatARGB, 32, 0, 1, 0) != 0)
    {
        std::printf("no image\n");
        return 1;
    }
    K3DRenderBufferedContext context;
    NullRenderer renderer;
    const uint64_t merged = paintOrderNoCare | paintSmoothStretch;
    const uint64_t single = paintOrderNoCare | paintUnsmoothStretch;
    uint32_t nMerged = 0, nSingle = 0;
    const double tMerged = BestOf(kRounds, [&] { nMerged = Frame(context, renderer, &image, merged); });
    const double tSingle = BestOf(kRounds, [&] { nSingle = Frame(context, renderer, &image, single); });
    std::printf("merged sprites (paintOrderNoCare)     %9.0f sprites/s  %5u lists\n", kSprites / tMerged, nMerged);
    std::printf("single sprites (paintUnsmoothStretch) %9.0f sprites/s  %5u lists\n", kSprites / tSingle, nSingle);
    std::printf("ratio merged / single %.2f (aim at least 2)\n", tSingle / tMerged);
    return 0;
}
