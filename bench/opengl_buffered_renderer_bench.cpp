// The buffered OpenGL renderer against the direct renderer in the same run
// (reported): one frame is 1,000 draws of a 500-triangle render vertex
// buffer into a 512 x 512 target, cleared first and finished last.  The
// buffered renderer records the frame on this thread and its Finish replays
// it on the context thread; the direct renderer draws the same frame on the
// context thread itself.  Aim: the buffered renderer at least 0.7 of the
// direct renderer's frames per second.
// Under Wine this is Mesa's software renderer, so the figures weigh the
// drawing as much as each path's CPU side.
#include "base/nsl_win32.h"

#include "bench/bench_gl_context.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "threed/render/device/k3d_opengl_buffered_renderer.h"
#include "threed/render/device/k3d_opengl_directly_renderer.h"
#include "threed/render/k3d_render_vertex_buffer.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;
using bench_gl::Grid;
using bench_gl::MakeImage;
using bench_gl::OnContext;

namespace {

const int Side = 512;
const int Draws = 1000;
const int Frames = 5;

// The frame, through either renderer.
int Frame(K3DRenderContextInterface &r, K3DVertexBufferInterface *pBuffer)
{
    r.FillClearTarget(0xFF000000u, 0);
    r.Begin3DRenderer(0, 0);
    for (int i = 0; i < Draws; ++i)
        r.AddVertexBuffer(nullptr, 0, pBuffer, 0, -1, 0, nullptr, nullptr);
    r.End3DRenderer(0, 0);
    return r.Finish();
}

// The renderer's view of the frame: projection, depth range, one ambient
// light.
void Prepare(K3DRenderContextInterface &r)
{
    r.SetProjectionScreen(K3DFloatVector(Side / 2, Side / 2, Side / 2), 1.0, 1.0);
    r.SetZClipRange(1, 1000);
    K3DLightEntry light = {};
    light.typeLight = lightTypeAmbient;
    light.rgbColor = 0xFFFFFF;
    light.fpBrightness = 1;
    r.SetLightEntries(&light, 1);
}

} // namespace

int main()
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 0;
    }
    std::unique_ptr<KGLSmartImage> target(MakeImage(Side, Side));
    K3DMaterial material(K3DSurfaceAttribute(2, 0xFFFFFF, 0, 0));
    Grid grid;
    K3DRenderVertexBuffer buffer;
    if (target == nullptr ||
        buffer.AddIndexedTriangleList(&material, 0, (uint32_t)grid.indices.size() / 3, (uint32_t)grid.positions.size(),
                                      grid.positions.data(), grid.normals.data(), nullptr, grid.colors.data(),
                                      grid.indices.data()) != 0)
    {
        printf("the frame could not be built\n");
        return 1;
    }
    buffer.Flush();

    double direct = -1;
    OnContext(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        if (r.AttachTargetImage(target.get(), nullptr, nullptr) != 0)
            return;
        Prepare(r);
        bool ok = Frame(r, &buffer) == 0;
        direct = BestOf(3, [&] {
            for (int i = 0; i < Frames; ++i)
                ok = Frame(r, &buffer) == 0 && ok;
        });
        if (!ok)
            direct = -1;
        r.DetachTargetImage();
    });

    double buffered = -1;
    {
        K3DOpenGLBufferedRenderer r(&context);
        r.AttachTargetImage(target.get(), nullptr, nullptr);
        Prepare(r);
        bool ok = Frame(r, &buffer) == 0;
        buffered = BestOf(3, [&] {
            for (int i = 0; i < Frames; ++i)
                ok = Frame(r, &buffer) == 0 && ok;
        });
        if (!ok)
            buffered = -1;
        r.DetachTargetImage();
    }
    OnContext(context, [&] { buffer.ReleaseDeviceBuffers(); });
    context.Stop();

    if (direct <= 0 || buffered <= 0)
    {
        printf("a frame failed (direct %s, buffered %s)\n", direct > 0 ? "ok" : "failed",
               buffered > 0 ? "ok" : "failed");
        return 1;
    }
    printf("frame of %d draws of a 500-triangle render vertex buffer, direct renderer on the context thread: %.2f "
           "frames/s\n",
           Draws, Frames / direct);
    printf("the same frame recorded here, replayed by the buffered renderer: %.2f frames/s\n", Frames / buffered);
    printf("ratio (buffered / direct frames per second): %.2f (aim >= 0.7)\n", direct / buffered);
    return 0;
}
