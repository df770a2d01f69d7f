// A basic form of 1,000 image items drawn into one draw list per frame,
// against 1,000 image sprites under one root collected through
// CollectDrawImageParams, with the same placements, in the same run.  Each
// side runs a few rounds of several frames and the best time counts; the
// ratio form / sprites is printed (below 1 means the form is cheaper).
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaraglx/sprite/kglx_basic_form.h"
#include "common/kovaraglx/sprite/kglx_basic_form_items.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include "bench/bench_timing.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

// Times two ways of producing the same 1,000 image draws: items held by one form and child sprites
// of one root. A single setup loop gives item i and sprite i identical placement, so the two sides
// differ only in the path that leads to the draw list. Each timed frame advances its side by 16,
// clears that side's list and fills it again. The final list counts also decide the exit code, so
// a side that dropped draws cannot pass as a fast one.
constexpr int kItems = 1000;
constexpr int kRounds = 5;
constexpr int kFrames = 20;

} // namespace

int main()
{
    KGLImage image;
    // The image is declared before the form and the root, so it is destroyed after both; items and
    // sprites are given its address.
    if (image.CreateImage(16, 16, formatARGB, 32, 0, 1, 0) != 0)
        return 1;

    KGLBasicForm form;
    KGLSprite root;
    for (int i = 0; i < kItems; ++i)
    {
        // Positions run along rows of 640: item 700 lands at x = 60, y = 1, with angle 340 and,
        // since 700 % 3 is 1, zoom 1.25.
        const float x = (float)(i % 640), y = (float)((i / 640) % 480), angle = (float)(i % 360);
        const float zoom = 1.0f + (i % 3) * 0.25f;
        auto *pItem = new KGLBasicForm::Image;
        pItem->SetImage(&image);
        pItem->SetPosition(KGLBasicForm::Point{x, y});
        pItem->SetRotation(angle);
        pItem->SetZoom(KGLBasicForm::Point{zoom, 1.0f});
        form.AddItem(pItem, nullptr);
        KGLSprite *pSprite = new KGLSprite;
        pSprite->AttachImage(&image, nullptr);
        pSprite->SetPosition(x, y);
        pSprite->SetAngle(angle);
        pSprite->SetZoom(zoom, 1.0);
        root.AddChild(pSprite);
    }

    KGLDrawImageParamList formList, spriteList;
    const double formSeconds = BestOf(kRounds,
                                      [&] {
                                          for (int f = 0; f < kFrames; ++f)
                                          {
                                              form.Advance(16);
                                              // Clearing inside the frame loop keeps the count at
                                              // one frame's draws; otherwise the 5 x 20 frames
                                              // would pile up in the list and fail the final
                                              // check.
                                              formList.Clear();
                                              form.Draw(formList);
                                          }
                                      }) /
                               kFrames;
    const double spriteSeconds = BestOf(kRounds,
                                        [&] {
                                            for (int f = 0; f < kFrames; ++f)
                                            {
                                                root.UpdateFrame(16);
                                                root.PostUpdateFrame();
                                                spriteList.Clear();
                                                root.CollectDrawImageParams(&spriteList, nullptr, -1);
                                            }
                                        }) /
                                 kFrames;
    std::printf("1,000 items: form frame %.3f ms, sprite frame %.3f ms, ratio form / sprites %.2f (%u and %u draws)\n",
                formSeconds * 1e3, spriteSeconds * 1e3, formSeconds / spriteSeconds, formList.GetCount(),
                spriteList.GetCount());
    // Exit code 0 needs exactly 1,000 draws from the last frame of both sides.
    return formList.GetCount() == (uint32_t)kItems && spriteList.GetCount() == (uint32_t)kItems ? 0 : 1;
}
