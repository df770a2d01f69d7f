// Helper of scene_effects_picture_test.sh: draws the scene effects into real
// 256 x 256 pictures through renderer kind 3 (the buffered OpenGL renderer,
// on a hidden OpenGL context) and kind 2 (the software buffered renderer)
// and writes every pass image and picture for scene_effects_picture.py:
//   glow  a white square's pass image copied onto the picture, then the
//         emissive glow of that image laid over it;
//   mesh  a patterned pass image drawn by the layered mesh effect with no
//         operator and transparency 0.
// Lines: "image NAME KIND words" (256 x 256 words in hexadecimal, row by
// row; kind -1 for a pass image).  Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/model/k3d_render_context.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_effector.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

using namespace KovaraGL;
using namespace gltest;

namespace {

constexpr int32_t kSize = 256;

void WriteImage(FILE *out, const char *pszName, int32_t kind, KGLImageObject &image)
{
    std::fprintf(out, "image %s %d", pszName, kind);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            std::fprintf(out, " %x", WordAt(image, x, y));
    std::fprintf(out, "\n");
}

// Draws into a fresh black picture through a renderer of the kind.
bool Draw(FILE *out, const char *pszName, int32_t kind, const std::function<void(K3DRenderContextInterface &)> &scene)
{
    std::unique_ptr<K3DRenderContextInterface> renderer(K3DRenderContext::CreateRenderer(kind));
    if (renderer == nullptr)
        return false;
    auto target = MakeImage(formatRGB, kSize, kSize);
    auto depth = MakeImage(formatZ, kSize, kSize);
    if (renderer->AttachTargetImage(target.get(), depth.get(), nullptr) != 0)
        return false;
    renderer->SetProjectionScreen(K3DFloatVector(320, 240, 1000), 1.0, 1.0);
    renderer->SetZClipRange(1.0, 10000.0);
    renderer->FillClearTarget(0xFF000000u, 0);
    scene(*renderer);
    if (renderer->Finish() != 0)
        return false;
    renderer->DetachTargetImage();
    WriteImage(out, pszName, kind, *target);
    return true;
}

bool Pictures(FILE *out)
{
    K3DScene scene;
    auto square = MakeImage(formatRGB, kSize, kSize, [](int32_t x, int32_t y) {
        return x >= 96 && x < 160 && y >= 96 && y < 160 ? 0xFFFFFFFFu : 0xFF000000u;
    });
    auto pattern = MakeImage(formatRGB, kSize, kSize, [](int32_t x, int32_t y) {
        return 0xFF000000u | (uint32_t)(x & 0xFF) << 16 | (uint32_t)(y & 0xFF) << 8 | (uint32_t)((x ^ y) & 0xFF);
    });
    WriteImage(out, "glow", -1, *square);
    WriteImage(out, "mesh", -1, *pattern);
    for (int32_t kind : {3, 2})
    {
        K3DScene::EmissiveGlowEffector glow;
        glow.SetSourceChannel(0);
        const bool bGlow = Draw(out, "glow", kind, [&](K3DRenderContextInterface &r) {
            r.DrawImage(KGLPaintParam(), square.get(), nullptr);
            KGLImageObject *images[1] = {square.get()};
            glow.DrawLayer(&scene, &r, images, 1, nullptr);
        });
        K3DScene::LayeredMeshEffector mesh;
        mesh.SetTransparency(0.0);
        mesh.SetGridSize({8, 8});
        const bool bMesh = Draw(out, "mesh", kind, [&](K3DRenderContextInterface &r) {
            KGLImageObject *images[1] = {pattern.get()};
            mesh.Draw(&scene, &r, images, 1, nullptr);
        });
        if (!bGlow || !bMesh)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    CountingContext context;
    if (context.Start(nullptr) != 0)
    {
        std::printf("SKIPPED: no OpenGL context (%s)\n", context.GetFailure() ? context.GetFailure() : "?");
        return 77;
    }
    FILE *out = std::fopen(argv[1], "w");
    bool ok = out != nullptr && Pictures(out);
    if (out != nullptr)
        ok = std::fclose(out) == 0 && ok;
    context.Stop();
    return ok ? 0 : 1;
}
