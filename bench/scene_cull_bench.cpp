// One frame of a scene of 10,000 model items of 200 triangles each on a
// plane, of which about 5 % lie in the view: PrepareFrame, Render and the
// replay through renderer kind 2 (the software buffered renderer) at
// 256 x 256, against a plain loop that records every item's model into
// the same renderer (push, transform, RenderBufferTo, pop) and replays it,
// in the same run.  Prints scene-cull/plain-loop (plain-loop frame time /
// scene frame time) and, for information, the frame times with worker
// limits 0 and all.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "win32/kovara/ksys_startup.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

constexpr int32_t kSize = 256;
constexpr int kSide = 100; // items per row of the grid
constexpr double kSpacing = 40;
const K3DVector kEye(2000, -1400, 2000), kTarget(2000, 0, 2000), kTop(0, 0, 1);

// 200 triangles: a strip of 100 quads over a 20 x 20 square.
void BuildModel(K3DRenderBuffer &buffer, K3DMaterial &material)
{
    std::vector<K3DFloatVector4> positions;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    for (int i = 0; i <= 10; ++i)
        for (int k = 0; k <= 10; ++k)
        {
            positions.push_back(K3DFloatVector4(-10 + 2.0f * k, -(float)((i + k) % 3), -10 + 2.0f * i, 0));
            colors.push_back(Color3D(0, 0x406080u + (uint32_t)(i * 0x0A0000 + k * 0x000A00)));
        }
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 10; ++k)
        {
            const uint32_t a = (uint32_t)(i * 11 + k), b = a + 1, c = a + 11, d = c + 1;
            for (uint32_t n : {a, b, d, a, d, c})
                indices.push_back(n);
        }
    buffer.AddIndexedTriangleList(&material, 0, (uint32_t)indices.size() / 3, (uint32_t)positions.size(),
                                  positions.data(), nullptr, nullptr, colors.data(), indices.data());
}

struct World
{
    K3DSurfaceAttribute plain{0, 0, 0, 0.0f};
    K3DMaterial material{plain};
    K3DRenderBuffer model;
    K3DScene scene;
    K3DScene::Camera camera;
    std::vector<std::unique_ptr<K3DScene::ModelItem>> items;
    std::unique_ptr<K3DRenderContextInterface> renderer{K3DRenderContext::CreateRenderer(2)};
    std::unique_ptr<KGLSmartImage> target = std::make_unique<KGLSmartImage>();
    std::unique_ptr<KGLSmartImage> depth = std::make_unique<KGLSmartImage>();

    World()
    {
        BuildModel(model, material);
        K3DProjectionParam projection;
        projection.xCenter = kSize / 2.0f;
        projection.yCenter = kSize / 2.0f;
        projection.zScreen = 400;
        scene.SetProjection(projection);
        scene.SetClearColor((int32_t)0xFF000000u, true);
        // High above the middle of the grid, looking straight down: about
        // a twentieth of the plane is in view.
        camera.SetEye(kEye);
        camera.SetTarget(kTarget);
        camera.SetTop(kTop);
        scene.GetRootSpace().AddItem(&camera);
        for (int i = 0; i < kSide * kSide; ++i)
        {
            items.push_back(std::make_unique<K3DScene::ModelItem>());
            items.back()->SetModel(&model);
            items.back()->SetLocalPosition(K3DVector((i % kSide) * kSpacing, 0, (i / kSide) * kSpacing));
            scene.GetRootSpace().AddItem(items.back().get());
        }
        target->CreateImage(kSize, kSize, formatRGB, 32, 0, 1, 0);
        depth->CreateImage(kSize, kSize, formatZ, 32, 0, 1, 0);
    }
    ~World() { scene.GetRootSpace().RemoveAllItems(); }

    // Items whose bounding sphere touches the view.
    int CountInView()
    {
        scene.PrepareFrame(nullptr, 0, 0);
        const int32_t rect[4] = {0, 0, kSize, kSize};
        int n = 0;
        for (const auto &item : items)
            n += scene.IsSphereInView(K3DMatrix(1, 1, 1), item->GetLocalPosition(), rect, 15) ? 1 : 0;
        scene.EndFrame();
        return n;
    }

    void SceneFrame()
    {
        renderer->AttachTargetImage(target.get(), depth.get(), nullptr);
        scene.RenderFrame(nullptr, renderer.get());
        renderer->Finish();
        renderer->DetachTargetImage();
    }

    void PlainLoop()
    {
        renderer->AttachTargetImage(target.get(), depth.get(), nullptr);
        renderer->SetProjectionScreen(K3DFloatVector(kSize / 2.0f, kSize / 2.0f, 400), 1.0, 1.0);
        renderer->SetZClipRange(10, 10000);
        renderer->SetCameraLookAt(kTarget, kEye, kTop);
        renderer->Begin3DRenderer(0, 0);
        renderer->FillClearTarget(0xFF000000u, 0);
        for (const auto &item : items)
        {
            renderer->PushTransformation();
            renderer->AddMatrixTransformation(K3DMatrix(1, 1, 1), item->GetLocalPosition(), nullptr, -1);
            model.RenderBufferTo(renderer.get(), 0, 0, 0, -1, 0, nullptr, nullptr);
            renderer->PopTransformation();
        }
        renderer->End3DRenderer(0, 0);
        renderer->Finish();
        renderer->DetachTargetImage();
    }
};

} // namespace

int main()
{
    KSystem::Initialize();
    World world;
    if (world.renderer == nullptr)
    {
        std::printf("scene-cull: no software renderer\n");
        KSystem::Finalize();
        return 1;
    }
    world.SceneFrame(); // first frame: collision worlds, caches
    std::printf("scene-cull items in view: %d of %d\n", world.CountInView(), kSide * kSide);
    const double plain = BestOf(2, [&] { world.PlainLoop(); });
    world.scene.SetMaxWorkers(0);
    const double inlineFrame = BestOf(3, [&] { world.SceneFrame(); });
    int32_t nAll = (int32_t)KSystem::g_cpuLogicalCount - 1;
    if (nAll < 0)
        nAll = 0;
    world.scene.SetMaxWorkers(nAll);
    const double allFrame = BestOf(3, [&] { world.SceneFrame(); });
    std::printf("scene-cull frame ms, workers 0: %.3f\n", inlineFrame * 1000);
    std::printf("scene-cull frame ms, workers %d: %.3f\n", (int)nAll, allFrame * 1000);
    std::printf("scene-cull plain-loop frame ms: %.3f\n", plain * 1000);
    std::printf("scene-cull/plain-loop: %.2f\n", plain / std::min(inlineFrame, allFrame));
    KSystem::Finalize();
    return 0;
}
