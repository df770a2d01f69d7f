// 200 canvas_image controllers with rotated placements collected into a
// canvas's draw-image list, 1,000 times, against adding the same 200 draws
// with precomputed transforms to a draw-image list directly.
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_draw_image_param_list.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "threed/composer/extra/k3d_canvas_controllers.h"
#include "threed/composer/extra/k3d_canvas_serializer.h"
#include "threed/composer/k3d_composer_space.h"
#include "threed/composer/k3d_composition.h"
#include "threed/composer/k3d_composition_info.h"
#include "threed/composer/k3d_composition_manager.h"

#include <cmath>
#include <cstdio>
#include <vector>

using namespace KovaraGL;
// Measures what it costs a canvas to work out its draws from controller parameters, compared with
// being handed finished matrices. The setup loop gives each controller a position, angle and scale
// and stores the equivalent affine at the same index. The first timed part collects from the
// canvas into a list; the second fills another list from the stored affines. Both use the same
// image, and both clear their list before every pass.
typedef K3DSceneComposer SC;

namespace {

constexpr int kControllers = 200;
constexpr int kRounds = 1000;

} // namespace

int main()
{
    K3DCompositionManager manager;
    SC composer(&manager);
    KGLImage *pImage = new KGLImage;
    KGLImageInfo info;
    info.format = 0x4000001;
    info.depth = 32;
    info.width = 32;
    info.height = 32;
    pImage->CreateBuffer(&info, 0, 0, 0);
    // The id given here is the one each controller names below, so all of them refer to this one
    // image.
    composer.GetAssets().AddRecord(L"pic", pImage, L"image", L"pic.png", L"", nullptr);
    SC::CompositionInfo settings;
    SC::Composition composition(&composer, &settings, nullptr, 0);
    K3DCanvasSerializer *pCanvas = new K3DCanvasSerializer;
    composition.GetSpace()->AddItem(pCanvas);
    std::vector<KGLAffine> affines(kControllers);
    for (int i = 0; i < kControllers; ++i)
    {
        K3DCanvasImageController *pController = new K3DCanvasImageController;
        pCanvas->AddController(pController);
        pController->SetParameterString(6, L"pic");
        const double rDegrees = i * 7.0;
        pController->SetParameterVector(0, K3DVector(i * 5.0, i * 3.0, 0));
        pController->SetParameterReal(3, rDegrees);
        pController->SetParameterVector(2, K3DVector(1.5, 0.5, 1));
        const float r = (float)(rDegrees * 3.14159265358979323846 / 180.0);
        const float c = std::cos(r), s = std::sin(r);
        KGLAffine &a = affines[i];
        // Scale first, then rotation, then translation: the first column is the x axis stretched
        // by 1.5, the second the y axis by 0.5. Controller 10 has 70 degrees, giving about a11
        // 0.513, a21 1.410, a12 -0.470, a22 0.171 and the offset (50, 30). These numbers must
        // follow the parameters set above, or the two parts draw different things.
        a.a11 = 1.5f * c;
        a.a21 = 1.5f * s;
        a.a12 = -0.5f * s;
        a.a22 = 0.5f * c;
        a.a13 = i * 5.0f;
        a.a23 = i * 3.0f;
    }
    KGLDrawImageParamList list;
    uint32_t nCount = 0;
    const double canvas = BestOf(3, [&] {
        for (int n = 0; n < kRounds; ++n)
        {
            // Without clearing, the list would grow by a full set of draws each pass and the later
            // passes would cost more.
            list.Clear();
            pCanvas->CollectFormDrawImages(list);
            nCount += list.GetCount();
        }
    });
    KGLDrawImageParamList direct;
    // A copy, taken while the list still has its initial transformation, since the loop below
    // replaces it.
    const KGLAffine identity = *direct.GetTransformation();
    const double plain = BestOf(3, [&] {
        for (int n = 0; n < kRounds; ++n)
        {
            direct.Clear();
            // Adds the last controller's draw first. The index is signed because the loop ends
            // when it drops below zero.
            for (int i = kControllers - 1; i >= 0; --i)
            {
                direct.SetTransformation(affines[i]);
                KGLPaintParam param;
                param.nFlags = 0x110;
                direct.AddDrawImage(param, pImage, nullptr);
            }
            // Puts the initial transformation back, so a pass does not leave affines[0] set in the
            // list.
            direct.SetTransformation(identity);
            nCount += direct.GetCount();
        }
    });
    std::printf("draws: %u\n", nCount);
    // Canvas time over direct time: 2.000 means that collecting takes twice as long as adding the
    // finished draws.
    std::printf("composer-canvas-draw/draw-image-list: %.3f\n", plain > 0 ? canvas / plain : 0.0);
    // The canvas leaves the space before it is deleted, because the composition lives until main
    // returns and must not keep a pointer to it.
    composition.GetSpace()->RemoveItem(pCanvas);
    delete pCanvas;
    return 0;
}
