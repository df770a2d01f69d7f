// The effect shaders that work on the layers a deferred pass leaves behind
// (the light of one source, screen-space ambient occlusion and one bounce
// of light, and the blend of that into the composed picture), and the
// water surface.  Members of the effect family (kgl_opengl_effect_shaders.h):
// setters store their value and set the uniform on the shader,
// ApplyUniforms hands every held value by name to a render buffer.
//
// Render-target lists are the deferred-shading order 0 composed colour, 1
// emission, 2 normal, 3 diffusion, 4 ambient, 5 specular; positions past
// the list's length are taken as null.
//
// Source: win32/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.cpp.
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"

#include <cstdint>

namespace KovaraGL {

class K3DRenderBufferInterface;

// "DELAY_LIGHT": the light of one source from the depth, normal and
// specular layers and the drawn diffusion layer, into two targets.
class NSL_EXPORT KGLOpenGLDelayLightShader : public KGLOpenGLCustomShader, public K3DDelayLightShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLDelayLightShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    enum : uint32_t
    {
        UniformCount = 16,
    };

    explicit KGLOpenGLDelayLightShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    // The type's low byte, the colour's bytes / 255, brightness,
    // attenuation, position, the direction made unit (a zero one is kept),
    // "u_fpDLAngle" = angle + gradation and the gradation.
    void SetLight(const K3DLightEntry &light) override;
    void SetDiffusionSpecular(float diffusion, float specular) override;
    // "u_fpAirRcpUnit" receives 1 / unit.
    void SetAirScattering(float scattering, float unit) override;
    void SetSamplePerspective(const float *pMatrix) override;
    // The depth image, image 2 (normal) and image 5 (specular).
    void SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *pDepth) override;

protected:
    // The held value of each uniform, in declaration order.
    void GetUniformValues(const void **ppValues) const;

    int32_t m_index[UniformCount];
    KGLImageObject *m_pDepth;
    KGLImageObject *m_pNormal;
    KGLImageObject *m_pSpecular;
    float m_perspective[16];
    float m_diffusion;
    float m_specular;
    float m_airScattering;
    float m_airRcpUnit;
    int32_t m_nLightType;
    float m_position[3];
    float m_direction[3];
    float m_color[3];
    float m_brightness;
    float m_attenuationPower;
    float m_angle;
    float m_gradation;
};

// "DEFAULT_SSGI_SAMPPLER": (gi, ao) of every pixel, one target.
class NSL_EXPORT KGLOpenGLSSGISamplingShader : public KGLOpenGLCustomShader, public K3DSSGISamplerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLSSGISamplingShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    enum : uint32_t
    {
        UniformCount = 16,
    };

    explicit KGLOpenGLSSGISamplingShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    // Declaration order, but the three-view textures as composed, depth,
    // emission.
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    void SetReach(float ao, float aoByZ) override;
    void SetAOSamplingCount(int32_t nCount) override;
    void SetGISamplingCount(int32_t nCount) override;
    void SetDiffusionLuminousness(float luminousness) override;
    void SetSamplePerspective(const float *pMatrix) override;
    // The depth image, image 2 (normal), 1 (emission), 3 (diffusion) and 5
    // (specular).
    void SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *pDepth) override;
    void SetWith3WayMapping(bool bWith) override;
    void Set3WaySamplePerspective(const float *pMatrix) override;
    // Image 0 (composed), the depth image and image 1 (emission).
    void Set3WayTargets(KGLImageObject *const *ppImages, uint32_t nCount, KGLImageObject *pDepth) override;

protected:
    // The held value of each uniform, in declaration order.
    void GetUniformValues(const void **ppValues) const;

    int32_t m_index[UniformCount];
    KGLImageObject *m_pDepth;
    KGLImageObject *m_pNormal;
    KGLImageObject *m_pEmission;
    KGLImageObject *m_pDiffusion;
    KGLImageObject *m_pSpecular;
    float m_perspective[16];
    float m_reachAO;
    float m_reachAOByZ;
    int32_t m_nAOSamplingCount;
    int32_t m_nGISamplingCount;
    float m_diffusionLuminousness;
    int32_t m_bWith3WayMapping;
    KGLImageObject *m_p3WayComposed;
    KGLImageObject *m_p3WayEmission;
    KGLImageObject *m_p3WayDepth;
    float m_3WayPerspective[16];
};

// "DEFAULT_SSGI_COMPOSER": the sampler's result filtered and blended into
// the composed picture, into two targets.
class NSL_EXPORT KGLOpenGLSSGIComposerShader : public KGLOpenGLCustomShader, public K3DSSGIComposerInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLSSGIComposerShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    enum : uint32_t
    {
        UniformCount = 6,
    };

    explicit KGLOpenGLSSGIComposerShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    void SetSamplingScale(const float *pScale) override;
    void SetBlend(float ao, float gi) override;
    // (red, green, blue) of 0x00RRGGBB, each byte × 0.003921569.
    void SetAOShadeColor(uint32_t argbColor) override;
    // Image 0 (composed) and image 4 (ambient).
    void SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount) override;

protected:
    // The held value of each uniform, in declaration order.
    void GetUniformValues(const void **ppValues) const;

    int32_t m_index[UniformCount];
    KGLImageObject *m_pComposed;
    KGLImageObject *m_pAmbient;
    float m_samplingScale[2];
    float m_blendAO;
    float m_blendGI;
    float m_shadeColor[3];
};

// "SIMPLE_WATER": a surface of four waves and four bump waves over the
// plane of two water axes; reached by run-time cast to the class.
class NSL_EXPORT KGLOpenGLSimpleWaterShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLSimpleWaterShader)

public:
    enum : uint32_t
    {
        UniformCount = 12,
        // Floats of a wave record: five (amplitude, frequency, time,
        // direction x, y) for each of the four waves, then for each bump
        // wave, the two axes, the amplitude and the normal amplitude.
        WaveRecordLength = 48,
    };

    explicit KGLOpenGLSimpleWaterShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    // The twelve uniforms: amplitude, normal amplitude, wave and bump
    // amplitudes, frequencies, times, directions, the two axes.
    virtual void ApplyUniforms(K3DRenderBufferInterface *pSink);
    // Stores a record of WaveRecordLength floats (null does nothing) and
    // uploads the waves, the bump waves, the axes and the two amplitudes.
    void SetWaveParameters(const float *pRecord);
    // Two vectors of four times; "u_vTime", then "u_vBumpTime".
    void SetWaveTime(const float *pTime, const float *pBumpTime);

protected:
    // The held value of each uniform, in declaration order.
    void GetUniformValues(const void **ppValues) const;

    int32_t m_index[UniformCount];
    float m_amplitude;
    float m_normalAmplitude;
    float m_waveAmplitude[4];
    float m_bumpAmplitude[4];
    float m_waveFrequency[4];
    float m_bumpFrequency[4];
    float m_waveTime[4];
    float m_bumpTime[4];
    float m_waveDirection[8];
    float m_bumpDirection[8];
    float m_axisX[3];
    float m_axisY[3];
};

} // namespace KovaraGL
