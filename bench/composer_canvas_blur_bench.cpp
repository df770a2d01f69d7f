// The canvas blur effector's biaxial blur of a 1,280 x 720 canvas buffer
// against the same two "GAUSSIAN_BLUR_1X9" passes drawn directly through
// the render context between two images, in the same run: 200 blurs each,
// every one finished on the device.  The ratio is the effector's overhead
// of choosing free targets and handing its parameters to the shader (aim:
// at most 1.1).  Under Wine this is Mesa's software renderer.
#include "base/nsl_win32.h"

#include "bench/bench_timing.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "threed/composer/extra/k3d_canvas_blur_effect_controller.h"
#include "threed/model/k3d_custom_shader.h"
#include "threed/model/k3d_render_context.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <memory>

using namespace KovaraGL;

namespace {

const int32_t Width = 1280, Height = 720;
const int Blurs = 200;
const int Rounds = 2;

// A 32-bit image that lives on the device only, as a canvas buffer's do.
bool MakeDeviceImage(KGLImage &image)
{
    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = Width;
    info.height = Height;
    return image.CreateBuffer(&info, 256, 0, 0) == 0;
}

// One pass of the shader from the source into the cleared target.
void Pass(K3DRenderContextInterface &context, K3DCustomShader *pShader, KGLImageObject *pTarget,
          KGLImageObject *pSource)
{
    KGLPaintParam param;
    param.nFlags = paintSmoothStretch;
    context.AttachTargetImage(pTarget, nullptr, nullptr);
    context.FillClearTarget(0, 0);
    context.AttachCustomShader(pShader);
    context.DrawImage(param, pSource, nullptr);
    context.DetachTargetImage();
}

} // namespace

int main()
{
    KGLWin32OpenGLContext device;
    if (device.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", device.GetFailure() != nullptr ? device.GetFailure() : "?");
        return 0;
    }
    std::unique_ptr<K3DRenderContextInterface> context(
        K3DRenderContext::CreateRenderer(K3DRenderContext::rendererOpenGLBuffered));
    K3DCustomShader *pShader = device.GetShader(L"GAUSSIAN_BLUR_1X9");
    auto *pBlur = KSystem::TypedCast<K3DGaussianBlurShaderInterface>(pShader);
    KGLImage a, b;
    if (context == nullptr || context->AttachRenderDevice(&device, 0, 0) != 0 || pBlur == nullptr ||
        !MakeDeviceImage(a) || !MakeDeviceImage(b))
    {
        printf("the render context, its shader or its images could not be made\n");
        device.Stop();
        return 1;
    }
    K3DCanvasBlurEffectController effector;

    auto viaEffector = [&](int nBlurs) {
        for (int i = 0; i < nBlurs; ++i)
        {
            effector.ApplyEffect(context.get(), &a, &b);
            context->Finish();
        }
    };
    auto direct = [&](int nBlurs) {
        for (int i = 0; i < nBlurs; ++i)
        {
            pBlur->SetDeviation(4.0);
            pBlur->SetSamplingDirection(0.0, 1.0);
            pBlur->SetGain(1.0);
            Pass(*context, pShader, &a, &b);
            pBlur->SetSamplingDirection(1.0, 0.0);
            Pass(*context, pShader, &b, &a);
            context->AttachCustomShader(nullptr);
            context->Finish();
        }
    };
    // Both once first: the images and the shader are made on the device.
    viaEffector(1);
    direct(1);
    double blurEffector = 0, blurDirect = 0;
    for (int round = 0; round < Rounds; ++round)
    {
        blurEffector = Best(blurEffector > 0 ? blurEffector : -1, BestOf(1, [&] { viaEffector(Blurs); }));
        blurDirect = Best(blurDirect > 0 ? blurDirect : -1, BestOf(1, [&] { direct(Blurs); }));
    }
    printf("canvas blur effector, %d biaxial blurs of %d x %d: %.3f s\n", Blurs, (int)Width, (int)Height, blurEffector);
    printf("two GAUSSIAN_BLUR_1X9 passes through the render context: %.3f s\n", blurDirect);
    printf("composer-canvas-blur/effect-shader: %.3f\n", blurDirect > 0 ? blurEffector / blurDirect : 0.0);
    context.reset();
    device.Stop();
    return 0;
}
