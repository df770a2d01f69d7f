// The typed parameter interfaces of the built-in effect shaders.
//
// Callers reach them by run-time cast of a shader object (DynamicCast with
// the interface's record).  Each setter stores its value in the interface
// and sets it at once on the shader by the uniform index found at link
// time; ApplyUniforms then passes every value the interface holds, by
// uniform name, type code, data and count, to a sink's set-uniform-by-name
// operation (a render buffer, whose settings are drawn with the shader).
//
// Image arguments are image objects, not owned.  Render-target arrays follow
// the deferred-shading order 0 composed colour, 1 emission, 2 normal, 3
// diffusion, 4 ambient, 5 specular.  Matrices are 16 floats in the engine's
// row order.
#pragma once

#include "base/nsl_export.h"
#include "base/nsl_object.h"

#include <cstdint>

namespace KovaraGL {

class KGLImageObject;
class K3DRenderBufferInterface;
struct K3DLightEntry;

class NSL_EXPORT K3DShaderParameterInterface : public NSLObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DShaderParameterInterface)

public:
    virtual ~K3DShaderParameterInterface();
    // Hands every held value to the sink's SetCustomShaderUniform.
    virtual void ApplyUniforms(K3DRenderBufferInterface *pSink) = 0;
};

// "DRAW_WITH_DEPTH": "u_samplerDepth", "u_mat4SamplePers".
class NSL_EXPORT K3DDrawWithDepthShaderInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DDrawWithDepthShaderInterface)

public:
    virtual void SetDepthTexture(KGLImageObject *pImage) = 0;
    virtual void SetSamplePerspective(const float *pMatrix) = 0;
};

// "GAUSSIAN_BLUR_1X9": the nine weights "u_fpGaussianWeight" and
// "u_vSamplingDirection".
class NSL_EXPORT K3DGaussianBlurShaderInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DGaussianBlurShaderInterface)

public:
    enum : uint32_t
    {
        WeightCount = 9,
    };

    virtual void SetDeviation(double deviation) = 0;
    virtual void SetSamplingDirection(double x, double y) = 0;
    // Nothing when equal to the held gain; else stores it and repeats
    // SetDeviation with the held deviation.
    virtual void SetGain(double gain) = 0;

    // The weights of a deviation d: w[i] = exp(-0.5 (2i + 1)² / d²), scaled
    // by gain / (w[0] + 2 (w[1] + ... + w[8])); a sum that is not positive
    // gives w[0] = 1 and the others 0.
    static void ComputeWeights(double deviation, double gain, float *pWeights);
};

// "GAUSSIAN_RADIAL_BLUR_X9": the weights, "u_vRadialCenter",
// "u_fpSamplingUnit" (not forwarded by ApplyUniforms), "u_fpBlurScale"
// (1 / scale) and "u_fpBlurPower".
class NSL_EXPORT K3DGaussianRadialBlurShaderInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DGaussianRadialBlurShaderInterface)

public:
    virtual void SetDeviation(double deviation) = 0;
    virtual void SetRadialCenter(double x, double y) = 0;
    virtual void SetGain(double gain) = 0;
    virtual void SetSamplingUnit(double unit) = 0;
    virtual void SetBlurScalePower(double scale, double power) = 0;
};

// "DEPTH_BLENDER": "u_samplerDepth" with "u_vDepthTextureScale" (1 / width,
// 1 / height), "u_fpFocusDepth", "u_fpFocusNearRange" and
// "u_fpFocusFarRange" (reciprocals), "u_fpPersM22", "u_fpPersM23".
class NSL_EXPORT K3DDepthBlenderShaderInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DDepthBlenderShaderInterface)

public:
    virtual void SetDepthTexture(KGLImageObject *pImage) = 0;
    virtual void SetFocusDepth(double depth) = 0;
    virtual void SetFocusRange(double nearRange, double farRange) = 0;
    virtual void SetPerspectiveDepth(double m22, double m23) = 0;
};

// "DELAY_LIGHT": the light uniforms "u_typeDLighting", "u_vDLColor",
// "u_fpDLBrightness", "u_fpDLAttenuationPower", "u_vDLPosition",
// "u_vDLDirection", "u_fpDLAngle" (angle + gradation), "u_fpDLGradation";
// "u_fpDiffusion", "u_fpSpecular", "u_fpAirScattering", "u_fpAirRcpUnit"
// (1 / unit), "u_mat4SamplePers" and the render-target samplers
// "u_samplerDepth", "u_samplerNormal" (image 2), "u_samplerSpecular"
// (image 5).
class NSL_EXPORT K3DDelayLightShaderInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DDelayLightShaderInterface)

public:
    virtual void SetLight(const K3DLightEntry &light) = 0;
    virtual void SetDiffusionSpecular(float diffusion, float specular) = 0;
    virtual void SetAirScattering(float scattering, float unit) = 0;
    virtual void SetSamplePerspective(const float *pMatrix) = 0;
    virtual void SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *pDepth) = 0;
};

// "DEFAULT_SSGI_SAMPPLER": "u_fpReachAO", "u_fpReachAObyZ",
// "u_nAOSamplingCount", "u_nGISamplingCount", "u_fpDiffusionLuminousness",
// "u_mat4SamplePers", the render-target samplers (depth, emission 1,
// normal 2, diffusion 3, specular 5), "u_bWith3WayMapping",
// "u_mat4Sample3WayPers" and the three-way targets.
class NSL_EXPORT K3DSSGISamplerInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSSGISamplerInterface)

public:
    virtual void SetReach(float ao, float aoByZ) = 0;
    virtual void SetAOSamplingCount(int32_t nCount) = 0;
    virtual void SetGISamplingCount(int32_t nCount) = 0;
    virtual void SetDiffusionLuminousness(float luminousness) = 0;
    virtual void SetSamplePerspective(const float *pMatrix) = 0;
    virtual void SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *pDepth) = 0;
    virtual void SetWith3WayMapping(bool bWith) = 0;
    virtual void Set3WaySamplePerspective(const float *pMatrix) = 0;
    virtual void Set3WayTargets(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *pDepth) = 0;
};

// "DEFAULT_SSGI_COMPOSER": "u_vSamplingScale", "u_fpBlendAO",
// "u_fpBlendGI", "u_rgbAOShadeColor" ((R, G, B) / 255 of 0xAARRGGBB),
// "u_samplerComposed" (image 0) and "u_samplerAmbient" (image 4).
class NSL_EXPORT K3DSSGIComposerInterface : public K3DShaderParameterInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DSSGIComposerInterface)

public:
    virtual void SetSamplingScale(const float *pScale) = 0;
    virtual void SetBlend(float ao, float gi) = 0;
    virtual void SetAOShadeColor(uint32_t argbColor) = 0;
    virtual void SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount) = 0;
};

} // namespace KovaraGL
