// The scene sprite's cost over the scene itself: 300 frames of a 640 x 360
// scene sprite holding ten textured quads, updated, prepared and painted
// through the sprite tree into its buffer (views, targets, the item-sprite
// pass), against the same scene drawn by its own RenderFrame into an image
// of the same size, on the same OpenGL device (a hidden window's context)
// in the same run.  Prints scene-sprite-frame/scene-render (aim: at most
// 1.2).
#include "base/nsl_win32.h"

#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/render/kglx3d_scene_sprite.h"
#include "common/kovaraglx/sprite/kglx_sprite_buffer.h"
#include "threed/model/k3d_material.h"
#include "threed/model/k3d_render_context.h"
#include "threed/model/k3d_surface_attribute.h"
#include "threed/render/k3d_render_buffer.h"
#include "threed/scene/k3d_scene_camera.h"
#include "threed/scene/k3d_scene_model_item.h"
#include "win32/kovara/ksys_startup.h"
#include "tests/threed_render_device/gl_buffered_support.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;

namespace {

// The sprite's buffer, the target and depth images and the loops in Covered all use this size.
// Covered does not check an image's own dimensions, so a smaller image would be read past its end.
constexpr int32_t kWidth = 640, kHeight = 360;
constexpr int kFrames = 300, kQuads = 10;

// A textured quad of 80 x 80 units facing the camera.
void RecordQuad(K3DRenderBuffer &buffer, K3DMaterial &material)
{
    const K3DFloatVector4 positions[4] = {K3DFloatVector4(-40, -40, 0, 0), K3DFloatVector4(40, -40, 0, 0),
                                          K3DFloatVector4(-40, 40, 0, 0), K3DFloatVector4(40, 40, 0, 0)};
    // Only the components that differ from the default are assigned; uv[0], uv[1].y and uv[2].x
    // stay as the default constructor leaves them.
    K2DFloatVector uv[4];
    uv[1].x = 8;
    uv[2].y = 8;
    uv[3].x = 8;
    uv[3].y = 8;
    // Two triangles share the edge between corners 1 and 2, and both are listed in the same
    // winding, so they face the same way.
    const uint32_t indices[6] = {0, 1, 2, 2, 1, 3};
    buffer.AddIndexedTriangleList(&material, 0, 2, 4, positions, nullptr, uv, nullptr, indices);
}

// Ten quads on a ring in front of the camera, turning a little each frame.
struct Quads
{
    // The quads own their items, while the scene's root space is handed raw pointers. The root
    // space therefore has to be emptied before a Quads object goes away, which main does at its
    // end.
    std::vector<std::unique_ptr<K3DScene::ModelItem>> items;
    Quads(K3DScene &scene, K3DRenderBuffer &model)
    {
        for (int i = 0; i < kQuads; ++i)
        {
            auto pItem = std::make_unique<K3DScene::ModelItem>();
            pItem->SetModel(&model);
            // The ring's angle in radians: item 0 sits at (200, 0, 600), item 5 half a turn on at
            // (-200, 0, 800). Each item is 40 units deeper than the one before, up to 960 for the
            // last.
            const double a = i * 6.283185307 / kQuads;
            pItem->SetLocalPosition(K3DVector(std::cos(a) * 200, std::sin(a) * 100, 600 + 40 * i));
            scene.GetRootSpace().AddItem(pItem.get());
            items.push_back(std::move(pItem));
        }
    }
    // The matrix is built afresh from the frame number and not added to the last one, so every run
    // of the frames ends in the same pose. Item 0 stands at 2.99 radians after frame 299, in the
    // sprite and in the scene alike, which lets their pixel counts be compared.
    void Turn(int nFrame)
    {
        for (size_t i = 0; i < items.size(); ++i)
        {
            K3DMatrix m(1, 1, 1);
            const double a = 0.01 * nFrame + (double)i;
            m.RotateZ(std::sin(a), std::cos(a));
            items[i]->SetLocalMatrix(m);
        }
    }
};

// Counts the pixels that differ from the clear colour, as a check that something was drawn. An
// image without a buffer counts as 0. The pixels are read as 32 bits each.
uint32_t Covered(KGLImageObject &image)
{
    KGLImageBuffer *p = image.GetImageBuffer();
    if (p == nullptr)
        return 0;
    uint32_t n = 0;
    // The mask drops the top byte, so an alpha value that differs between the two images does not
    // count as coverage.
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            n += (*reinterpret_cast<const uint32_t *>(p->ptrBuffer + y * p->pitchLine + x * 4) & 0xFFFFFF) != 0x102030;
    return n;
}

// Sets up the sprite and the plain scene alike, since the sprite is passed as a K3DScene too; a
// difference here would spoil the ratio. The camera is added by pointer and stays the caller's.
void SetUpScene(K3DScene &scene, K3DScene::Camera &camera)
{
    K3DProjectionParam projection;
    projection.xCenter = kWidth / 2;
    projection.yCenter = kHeight / 2;
    projection.zScreen = 600;
    scene.SetProjection(projection);
    // The lower 24 bits, 0x102030, are the value Covered compares with, so the two must change
    // together.
    scene.SetClearColor((int32_t)0xFF102030u, true);
    camera.SetEye(K3DVector(0, 0, 0));
    camera.SetTarget(K3DVector(0, 0, 1));
    camera.SetTop(K3DVector(0, -1, 0));
    scene.GetRootSpace().AddItem(&camera);
    scene.SetCamera(&camera);
}

} // namespace

int main()
{
    nglSetProcessorType(0);
    nglInitializeFpuState();
    KSystem::Initialize();
    // The exit code is 77 when the bench had to be skipped and 0 when it ran, whatever ratio came
    // out.
    int nExit = 0;
    {
        // Declared first in the block, the device is destroyed last, after the sprite, the images
        // and the renderer that draw through it, and still before the final KSystem::Finalize.
        KGLWin32OpenGLContext device;
        if (device.Start(nullptr) != 0)
        {
            std::printf("SKIPPED: no OpenGL context (%s)\n", device.GetFailure() ? device.GetFailure() : "?");
            KSystem::Finalize();
            return 77;
        }
        auto texture = gltest::MakeImage(
            formatARGB, 16, 16, [](int32_t x, int32_t y) { return ((x + y) & 1) != 0 ? 0xFFE0C020u : 0xFF2040E0u; });
        K3DSurfaceAttribute mapped(shadingTextureMapping, 0xFFFFFF, 0, 0.0f);
        K3DMaterial material(mapped);
        material.SetTexture(texture.get(), 0, textureDiffusion, 1.0f, 0.0f, L"");
        // One recorded model serves all twenty items, ten in the sprite and ten in the scene, so
        // both sides draw the same geometry and material.
        K3DRenderBuffer model;
        RecordQuad(model, material);

        // The sprite: its buffer on the device's buffered renderer.
        K3DSceneSprite sprite;
        K3DScene::Camera spriteCamera;
        SetUpScene(sprite, spriteCamera);
        Quads spriteQuads(sprite, model);
        // A failure here only sets the exit code and goes on, so that the clean-up at the end of
        // the block runs in this case as well.
        if (sprite.CreateBuffer(kWidth, kHeight, 0, 32, 0, true, false, K3DRenderContext::rendererOpenGLBuffered) != 0)
        {
            std::printf("SKIPPED: no buffer on the device\n");
            nExit = 77;
        }
        // The reference: the scene's own frame into an image of the size.
        K3DScene scene;
        K3DScene::Camera sceneCamera;
        SetUpScene(scene, sceneCamera);
        Quads sceneQuads(scene, model);
        // The same renderer type as the sprite's buffer asks for, so the ratio shows the sprite's
        // overhead and not a difference between renderers.
        std::unique_ptr<K3DRenderContextInterface> renderer(
            K3DRenderContext::CreateRenderer(K3DRenderContext::rendererOpenGLBuffered));
        auto target = gltest::MakeImage(formatRGB, kWidth, kHeight);
        auto depth = gltest::MakeImage(formatZ, kWidth, kHeight);
        // Testing nExit first keeps a second SKIPPED line from being printed when the sprite's
        // buffer has already failed.
        if (nExit == 0 && renderer == nullptr)
        {
            std::printf("SKIPPED: no buffered renderer\n");
            nExit = 77;
        }
        if (nExit == 0)
        {
            auto spriteFrames = [&] {
                for (int i = 0; i < kFrames; ++i)
                {
                    spriteQuads.Turn(i);
                    sprite.UpdateFrame(16);
                    sprite.PostUpdateFrame();
                    // The frame is invalidated before Draw, so that each of the 300 frames has
                    // something to paint.
                    sprite.InvalidateRect(nullptr);
                    sprite.Draw(-1);
                    sprite.OnPostPaint(-1);
                }
                // OpenGL may queue commands, so the wait belongs inside the timed work; without it
                // the time could cover little more than handing them over. It is done once per 300
                // frames, as in sceneFrames.
                sprite.GetBuffer()->GetContext().Finish();
            };
            auto sceneFrames = [&] {
                for (int i = 0; i < kFrames; ++i)
                {
                    sceneQuads.Turn(i);
                    scene.Update(16);
                    renderer->AttachTargetImage(target.get(), depth.get(), nullptr);
                    scene.RenderFrame(nullptr, renderer.get());
                    renderer->DetachTargetImage();
                }
                renderer->Finish();
            };
            // One untimed run of each comes first, so that first-use costs fall on neither
            // measurement.
            spriteFrames();
            sceneFrames();
            const double tSprite = BestOf(3, spriteFrames);
            const double tScene = BestOf(3, sceneFrames);
            std::printf("  %d frames: scene sprite %.3f s, scene RenderFrame %.3f s\n", kFrames, tSprite, tScene);
            // Both drew the quads: the pixels that are not the clear colour.
            std::printf("  covered pixels: scene sprite %u, scene %u\n", Covered(sprite.GetBuffer()->GetImage()),
                        Covered(*target));
            std::printf("scene-sprite-frame/scene-render: %.3f\n", tScene > 0 ? tSprite / tScene : 0.0);
        }
        // The items and cameras belong to this block and are destroyed before the scenes that
        // point to them, so the root spaces let go of them first. The renderer and the sprite's
        // buffer then go while the device still exists.
        sprite.GetRootSpace().RemoveAllItems();
        scene.GetRootSpace().RemoveAllItems();
        renderer.reset();
        sprite.ReleaseBuffer();
    }
    KSystem::Finalize();
    return nExit;
}
