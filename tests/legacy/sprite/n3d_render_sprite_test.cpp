// The 3D render sprite inside a server: nothing before the first sort, the
// covered rectangle after it, a failing sort, and hiding.
#include "legacy/sprite/n3d_render_sprite.h"
#include "legacy/sprite/nsprite_server.h"
#include "tests/legacy/sprite/sprite_test_support.h"
#include "tests/legacy/threed/n3d_render_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace spritetest;

namespace {

constexpr uint32_t kBack = 0xFF102030u;

int32_t FailingSort(NGL_DRAW_CONTEXT *, NGL_PREPARED_PRIMITIVE **, uint32_t, uint32_t)
{
    return 1;
}

// The bounding box of the pixels that differ from the background.
NGL_RECT ChangedBox(const NGLImage &image)
{
    NGL_RECT box{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t y = 0; y < image.GetHeight(); ++y)
        for (int32_t x = 0; x < image.GetWidth(); ++x)
            if (image.GetPixel(x, y) != kBack)
            {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

struct Scene
{
    NSpriteServer server;
    N3DRenderSprite *sprite = new N3DRenderSprite;
    N3D_SURFACE_ATTRIBUTE red = FlatSurface(0xFF0000);
    N3D_SURFACE_ATTRIBUTE blue = FlatSurface(0x0000FF);
    // A box's front face as two triangles and a triangle behind it.
    MeshRecord front{&red, {-20, -15, 100, 20, -15, 100, 20, 15, 100, -20, 15, 100}, {0, 1, 2, 0, 2, 3}};
    MeshRecord back{&blue, {-30, -25, 150, 35, -20, 150, 0, 30, 150}, {0, 1, 2}};

    Scene()
    {
        server.CreateImage(1, 160, 120, 32, 0);
        server.SetBackground(kBack, true);
        const float screen[3] = {80.0f, 60.0f, 100.0f};
        EXPECT_EQ(0, sprite->Initialize(server.GetImageInfo(), nullptr, nullptr, screen, 0x100000, 1024, 1));
        sprite->SetVisible(true);
        server.AddChild(0, sprite);
        server.Invalidate(nullptr);
        server.Compose();
    }
    void Add()
    {
        sprite->ResetLists();
        for (const MeshRecord *p : {&front, &back})
            sprite->AddPrimitive(p->words.data(), nullptr, 0, 0, nullptr);
    }
};

} // namespace

TEST(Legacy3DRenderSprite, CoversWhatItDrawsAndNothingBeforeTheFirstSort)
{
    Scene scene;
    NGL_RECT rect;
    scene.sprite->GetRect(rect);
    EXPECT_TRUE(NSpriteRectIsEmpty(rect));
    EXPECT_TRUE(NSpriteRectIsEmpty(ChangedBox(scene.server)));
    EXPECT_STREQ("N3DRenderSprite", scene.sprite->GetClassName());

    scene.Add();
    EXPECT_EQ(0, scene.sprite->RenderLists());
    EXPECT_EQ(NSpriteServer::dirtyList, scene.server.GetDirtyState());
    scene.server.Compose();
    const NGL_RECT changed = ChangedBox(scene.server);
    const NGL_RECT &rendered = scene.sprite->GetRenderedRect();
    ASSERT_FALSE(NSpriteRectIsEmpty(changed));
    // The context rounds its bounds outwards by at most a pixel.
    EXPECT_LE(rendered.left, changed.left);
    EXPECT_LE(rendered.top, changed.top);
    EXPECT_GE(rendered.right, changed.right);
    EXPECT_GE(rendered.bottom, changed.bottom);
    EXPECT_LE(changed.left - rendered.left, 1);
    EXPECT_LE(changed.top - rendered.top, 1);
    EXPECT_LE(rendered.right - changed.right, 1);
    EXPECT_LE(rendered.bottom - changed.bottom, 1);

    // Hiding redraws the covered area: the background comes back.
    scene.server.ClearDirty();
    scene.sprite->SetVisible(false);
    ASSERT_EQ(1u, scene.server.GetDirtyRectCount());
    EXPECT_TRUE(SameRect(rendered, *scene.server.GetDirtyRect(0)));
    scene.server.Compose();
    EXPECT_TRUE(NSpriteRectIsEmpty(ChangedBox(scene.server)));
}

TEST(Legacy3DRenderSprite, AFailingSortKeepsTheRectangleAndSkipsTheSecondInvalidation)
{
    Scene scene;
    scene.Add();
    ASSERT_EQ(0, scene.sprite->RenderLists());
    const NGL_RECT before = scene.sprite->GetRenderedRect();
    scene.server.Compose();
    // Moved geometry, but the sort fails.
    for (size_t i = 0; i < scene.front.positions.size(); i += 4)
        scene.front.positions[i] += 30.0f;
    scene.Add();
    NGL_DRAW_CONTEXT *context = scene.sprite->GetContext();
    const auto saved = context->SortPrimitives;
    context->SortPrimitives = FailingSort;
    scene.server.ClearDirty();
    EXPECT_EQ(1, scene.sprite->RenderLists());
    context->SortPrimitives = saved;
    EXPECT_TRUE(SameRect(before, scene.sprite->GetRenderedRect()));
    // Only the first invalidation, of the old area, reached the server.
    ASSERT_EQ(1u, scene.server.GetDirtyRectCount());
    EXPECT_TRUE(SameRect(before, *scene.server.GetDirtyRect(0)));
}
