// The built-in effect shaders of the OpenGL renderer: custom shaders with
// a fixed descriptor and GLSL pieces of their own (glsl/w*.glsl, x*.glsl)
// and their parameters.
//
// The members with a parameter interface (k3d_shader_parameter_interface.h)
// hold it as a second base, reached by run-time cast of the shader; each
// setter stores its value and sets the uniform on the shader, and
// ApplyUniforms hands every held value by name to a render buffer.  The
// members without one (mosaic, mixed ground, anaglyph, interleave) offer
// the same operations on the class itself.  Uniforms are declared in
// OnProgramLinked; one the program does not use stays undeclared, and its
// setter then only stores the value.
//
// MakeEffectShader creates a member by built-in name with the descriptor
// block it is built from (the context registers it through
// MakeCustomShader).  The mixed-ground, anaglyph and interleave members have
// no name: code that wants one constructs it and compiles its Describe
// block.
//
// The deferred-light, screen-space GI and water members are declared in
// kgl_opengl_effect_shaders_lighting.h.
//
// Source: win32/kovaragl/opengl/kgl_opengl_effect_shaders.cpp.
#pragma once

#include "common/kovaragl/opengl/k3d_render_device.h"
#include "common/kovaragl/opengl/k3d_shader_parameter_interface.h"
#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"

#include <cstdint>

namespace KovaraGL {

class K3DRenderBufferInterface;

// The member of a built-in name and its block; null for any other name.
NSL_EXPORT KGLOpenGLCustomShader *MakeEffectShader(KGLOpenGLContext *pContext, const wchar_t *pwszName,
                                                   K3DRenderDevice::DescriptionBlock &block);

// "SIMPLE_WIRE_FRAME": the edges of every triangle as lines.
class NSL_EXPORT KGLOpenGLSimpleTriangle2LineShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLSimpleTriangle2LineShader)

public:
    explicit KGLOpenGLSimpleTriangle2LineShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
};

// "SIMPLE_UV_WIRE_FRAME": the texture layout as lines in the plane z = 0.
class NSL_EXPORT KGLOpenGLSimpleTriangle2UVLineShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLSimpleTriangle2UVLineShader)

public:
    explicit KGLOpenGLSimpleTriangle2UVLineShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
};

// "DRAW_WITH_DEPTH": writes the depth an image holds, so sprites drawn
// with it take part in the depth test.
class NSL_EXPORT KGLOpenGLDrawWithDepthShader : public KGLOpenGLCustomShader, public K3DDrawWithDepthShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLDrawWithDepthShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    explicit KGLOpenGLDrawWithDepthShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    void SetDepthTexture(KGLImageObject *pImage) override;
    void SetSamplePerspective(const float *pMatrix) override;

protected:
    int32_t m_iDepth;
    int32_t m_iPerspective;
    KGLImageObject *m_pDepth;
    float m_perspective[16];
};

// "GAUSSIAN_BLUR_1X9".
class NSL_EXPORT KGLOpenGLGaussianBlurShader : public KGLOpenGLCustomShader, public K3DGaussianBlurShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLGaussianBlurShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    explicit KGLOpenGLGaussianBlurShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    // Declares the uniforms, then the weights of the held deviation.
    void OnProgramLinked() override;
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    void SetDeviation(double deviation) override;
    void SetSamplingDirection(double x, double y) override;
    void SetGain(double gain) override;

protected:
    int32_t m_iWeights;
    int32_t m_iDirection;
    double m_deviation;
    double m_gain;
    float m_direction[2];
};

// "GAUSSIAN_RADIAL_BLUR_X9".
class NSL_EXPORT KGLOpenGLGaussianRadialBlurShader : public KGLOpenGLCustomShader,
                                                     public K3DGaussianRadialBlurShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLGaussianRadialBlurShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    explicit KGLOpenGLGaussianRadialBlurShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    // The weights, the centre, the blur scale and power (not the sampling
    // unit).
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    void SetDeviation(double deviation) override;
    void SetRadialCenter(double x, double y) override;
    void SetGain(double gain) override;
    void SetSamplingUnit(double unit) override;
    // "u_fpBlurScale" receives 1 / scale.
    void SetBlurScalePower(double scale, double power) override;

protected:
    int32_t m_iWeights;
    int32_t m_iCenter;
    int32_t m_iUnit;
    int32_t m_iScale;
    int32_t m_iPower;
    double m_deviation;
    double m_gain;
    float m_center[2];
    float m_unit;
    float m_scale;
    float m_power;
};

// "DEPTH_BLENDER": the depth-of-field blend of a blurred picture.
class NSL_EXPORT KGLOpenGLDepthBlenderShader : public KGLOpenGLCustomShader, public K3DDepthBlenderShaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLDepthBlenderShader)

public:
    using KGLOpenGLCustomShader::operator delete;
    using KGLOpenGLCustomShader::operator new;

    explicit KGLOpenGLDepthBlenderShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    void ApplyUniforms(K3DRenderBufferInterface *pSink) override;
    // The image and (1 / width, 1 / height); a null image (or one without
    // a size) keeps the scale.
    void SetDepthTexture(KGLImageObject *pImage) override;
    void SetFocusDepth(double depth) override;
    // The uniforms receive the reciprocals.
    void SetFocusRange(double nearRange, double farRange) override;
    void SetPerspectiveDepth(double m22, double m23) override;

protected:
    int32_t m_index[7];
    KGLImageObject *m_pDepth;
    float m_scale[2];
    float m_focus;
    float m_near;
    float m_far;
    float m_m22;
    float m_m23;
};

// "SIMPLE_MOSAIC": the screen copy behind the item in cells.
class NSL_EXPORT KGLOpenGLSimpleMosaicShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLSimpleMosaicShader)

public:
    explicit KGLOpenGLSimpleMosaicShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    virtual void ApplyUniforms(K3DRenderBufferInterface *pSink);
    void SetMosaicSize(double x, double y);

protected:
    int32_t m_iSize;
    float m_size[2];
};

// A ground whose 3D material texture layer a mix texture picks.
class NSL_EXPORT KGLOpenGLMixedGroundShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLMixedGroundShader)

public:
    explicit KGLOpenGLMixedGroundShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    virtual void ApplyUniforms(K3DRenderBufferInterface *pSink);
    void SetMixTexture(KGLImageObject *pImage);
    // The ground is the 3D material texture: its uniform is not used by
    // the program, so this only stores the image.
    void SetGroundTexture(KGLImageObject *pImage);
    void SetMixDensity(double x, double y);

protected:
    int32_t m_iMix;
    int32_t m_iGround;
    int32_t m_iDensity;
    KGLImageObject *m_pMix;
    KGLImageObject *m_pGround;
    float m_density[2];
};

// Red-cyan composition: the right picture as the material texture, the
// left one as the luminous texture.
class NSL_EXPORT KGLOpenGLAnaglyphShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLAnaglyphShader)

public:
    explicit KGLOpenGLAnaglyphShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    virtual void ApplyUniforms(K3DRenderBufferInterface *pSink);
};

// Line interleave of the two pictures, bound as for the anaglyph shader;
// "u_bVertical" and "u_bOddLine" are set by name.
class NSL_EXPORT KGLOpenGLInterleaveShader : public KGLOpenGLCustomShader
{
    NSL_DECLARE_RUNTIME_CLASS(KGLOpenGLInterleaveShader)

public:
    explicit KGLOpenGLInterleaveShader(KGLOpenGLContext *pContext);
    static void Describe(K3DRenderDevice::DescriptionBlock &block);
    void OnProgramLinked() override;
    virtual void ApplyUniforms(K3DRenderBufferInterface *pSink);
};

} // namespace KovaraGL
