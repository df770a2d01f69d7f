// Helper of scene_effects_picture_test.sh: draws the scene effects into real
// 256 x 256 pictures through renderer kind 3 (the buffered OpenGL renderer,
// on a hidden OpenGL context) and kind 2 (the software buffered renderer)
// and writes every pass image and picture for scene_effects_picture.py:
//   glow  a white square's pass image copied onto the picture, then the
//         emissive glow of that image laid over it;
//   mesh  a patterned pass image drawn by the layered mesh effect with no
//         operator and transparency 0;
//   dof   two squares at two depths (1000, the focus, and 8000) drawn into
//         a pass image with its depth, the pass image copied onto the
//         picture and the depth of field laid over it, with the pass
//         renderer's perspective matrix asked before its frame is drawn.
// Lines: "image NAME KIND words" (256 x 256 words in hexadecimal, row by
// row; kind -1 for a pass image).  Exit 77 without an OpenGL context.
#include "base/nsl_win32.h"

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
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

// Two white squares in view space, the left at depth 1000 and the right at
// 8000, covering the same part of the screen each.
void DrawSquares(K3DRenderContextInterface &r)
{
    K3DMaterial plain(K3DSurfaceAttribute(0, 0, 0, 0.0f));
    for (int i = 0; i < 2; ++i)
    {
        const float z = i == 0 ? 1000.0f : 8000.0f;
        const float x0 = i == 0 ? 40.0f : 150.0f;
        const float s = z / 1000.0f;
        const K3DFloatVector4 p[4] = {
            K3DFloatVector4((x0 - 320) * s, (100 - 240) * s, z, 0),
            K3DFloatVector4((x0 + 64 - 320) * s, (100 - 240) * s, z, 0),
            K3DFloatVector4((x0 - 320) * s, (164 - 240) * s, z, 0),
            K3DFloatVector4((x0 + 64 - 320) * s, (164 - 240) * s, z, 0),
        };
        const Color3D c[4] = {Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF), Color3D(0, 0xFFFFFF)};
        const uint32_t indices[6] = {0, 1, 2, 1, 3, 2};
        r.AddIndexedTriangleList(&plain, 0, 2, 4, p, nullptr, nullptr, c, indices);
    }
}

// The squares drawn into a pass image with its depth, then the pass image
// copied onto the picture and the depth of field laid over it (focus at
// 1000).
bool DepthOfField(FILE *out, int32_t kind)
{
    std::unique_ptr<K3DRenderContextInterface> pass(K3DRenderContext::CreateRenderer(kind));
    auto image = MakeImage(formatRGB, kSize, kSize);
    auto depth = MakeImage(formatZ, kSize, kSize);
    if (pass == nullptr || pass->AttachTargetImage(image.get(), depth.get(), nullptr) != 0)
        return false;
    pass->SetProjectionScreen(K3DFloatVector(320, 240, 1000), 1.0, 1.0);
    pass->SetZClipRange(10.0, 10000.0);
    pass->FillClearTarget(0xFF000000u, 0);
    DrawSquares(*pass);
    K4DFloatMatrix perspective;
    const bool bPerspective = pass->GetPerspectiveMatrix(perspective);
    if (pass->Finish() != 0)
        return false;
    pass->DetachTargetImage();
    WriteImage(out, "dofpass", kind, *image);
    K3DScene scene;
    if (bPerspective)
        scene.SetPerspectiveMatrix(perspective);
    K3DScene::DepthOfFieldEffector dof;
    dof.SetFocusRange(500, 2000);
    return Draw(out, "dof", kind, [&](K3DRenderContextInterface &r) {
        r.DrawImage(KGLPaintParam(), image.get(), nullptr);
        KGLImageObject *images[1] = {image.get()};
        dof.DrawLayer(&scene, &r, images, 1, depth.get());
    });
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
        if (!bGlow || !bMesh || !DepthOfField(out, kind))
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
