/*
 * Registers the run-time classes of the effect-shader parameter interfaces, which the casts to
 * them rely on, and computes the normalised weights of the Gaussian blur.
 */
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"

#include <cmath>

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DShaderParameterInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DDrawWithDepthShaderInterface, KovaraGL::K3DShaderParameterInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DGaussianBlurShaderInterface, KovaraGL::K3DShaderParameterInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DGaussianRadialBlurShaderInterface, KovaraGL::K3DShaderParameterInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DDepthBlenderShaderInterface, KovaraGL::K3DShaderParameterInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DDelayLightShaderInterface, KovaraGL::K3DShaderParameterInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSSGISamplerInterface, KovaraGL::K3DShaderParameterInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSSGIComposerInterface, KovaraGL::K3DShaderParameterInterface)

K3DShaderParameterInterface::~K3DShaderParameterInterface() {}

void K3DGaussianBlurShaderInterface::ComputeWeights(double deviation, double gain, float *pWeights)
{
    double w[WeightCount];
    double sum = 0;
    for (uint32_t i = 0; i < WeightCount; ++i)
    {
        // The samples lie at the odd distances 1, 3, 5 up to 17.
        const double x = 2.0 * i + 1.0;
        w[i] = std::exp(-0.5 * x * x / (deviation * deviation));
        // Every weight but the first counts twice in the sum. With deviation 1 and gain 1, w[0] =
        // 0.6065 and w[1] = 0.0111 give a sum of about 0.6288, hence weights of about 0.965 and
        // 0.018.
        sum += i == 0 ? w[i] : 2.0 * w[i];
    }
    // A deviation of 0 (or one that is not a number) leaves no weight: the
    // centre sample alone then passes.
    if (sum > 0)
    {
        for (uint32_t i = 0; i < WeightCount; ++i)
            pWeights[i] = (float)(w[i] * gain / sum);
    }
    else
    {
        // The gain is not applied here. Very small deviations also arrive here, as their
        // exponentials underflow to 0.
        for (uint32_t i = 0; i < WeightCount; ++i)
            pWeights[i] = i == 0 ? 1.0f : 0.0f;
    }
}

} // namespace KovaraGL
