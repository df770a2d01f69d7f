// The built-in effect shaders: descriptors, uniform declarations, setters
// and the hand-over of their values to render buffers.
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders.h"

#include "common/kovara/ksys_string.h"
#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"
#include "threed/math/k3d_float_matrix.h"

#include <cstring>

namespace KovaraGL {

// Implements built-in effect shaders for wire frames, depth drawing, blurs, depth blending,
// mosaic, ground mixing and stereo output. MakeEffectShader turns a name into a filled description
// block and a new shader object, including the lighting and water shaders. Once a program exists,
// OnProgramLinked declares the uniforms, and where values are held it looks up their indices and
// uploads starting values. A setter stores its value in a member and writes it to the program,
// while ApplyUniforms sends held members by name to a render buffer. The members thus feed both
// routes, and the indices stay -1 until OnProgramLinked has run.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLSimpleTriangle2LineShader, KovaraGL::KGLOpenGLCustomShader)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLSimpleTriangle2UVLineShader, KovaraGL::KGLOpenGLCustomShader)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLDrawWithDepthShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DDrawWithDepthShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLGaussianBlurShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DGaussianBlurShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLGaussianRadialBlurShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DGaussianRadialBlurShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLDepthBlenderShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DDepthBlenderShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLSimpleMosaicShader, KovaraGL::KGLOpenGLCustomShader)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLMixedGroundShader, KovaraGL::KGLOpenGLCustomShader)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLAnaglyphShader, KovaraGL::KGLOpenGLCustomShader)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLInterleaveShader, KovaraGL::KGLOpenGLCustomShader)

namespace {

typedef K3DRenderDevice::DescriptionBlock Block;
typedef K3DRenderDevice::ShaderDescriptor D;

// Clears the whole block first, so a Describe names just the fields it needs and the rest, such as
// unused source pieces and limits, stay zero or null. Anything assigned to the block before this
// call is lost.
void Reset(Block &block, int32_t kind, uint32_t flags)
{
    memset(&block, 0, sizeof(block));
    block.language = D::languageGLSL;
    block.baseShader = kind;
    block.flags = flags;
}

// Writes the 4 x 4 row-major matrix through the sink's matrix form.
int32_t ApplyMatrix(K3DRenderBufferInterface *pSink, const wchar_t *pwszName, const float *pMatrix)
{
    // The sink takes K4DFloatMatrix rather than a flat array, so the sixteen floats are copied
    // cell by cell; element 6 of the input, for instance, lands in m.m[1][2].
    K4DFloatMatrix m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[r][c] = pMatrix[r * 4 + c];
    return pSink->SetUniformMatrices(pwszName, &m, 1);
}

// In a flat 4 x 4 array the diagonal sits at 0, 5, 10 and 15, which are exactly the indices
// divisible by 5, so a single loop writes the identity.
void Identity(float *pMatrix)
{
    for (int i = 0; i < 16; ++i)
        pMatrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

} // namespace

// Compares the name with the built-in ones, exactly and with case, and on a match fills the
// caller's block before creating the object. A null or unknown name returns nullptr and leaves the
// block as it was, so the result has to be checked before the block is used. The object comes from
// a plain new and no pointer to it is kept here.
KGLOpenGLCustomShader *MakeEffectShader(KGLOpenGLContext *pContext, const wchar_t *pwszName, Block &block)
{
    // wcscmp needs a real string, so null is turned away before the first comparison.
    if (pwszName == nullptr)
        return nullptr;
    auto is = [pwszName](const wchar_t *pwszBuiltIn) { return wcscmp(pwszName, pwszBuiltIn) == 0; };
    if (is(L"SIMPLE_WIRE_FRAME"))
    {
        // Describe runs on the class, before an object exists, so the block cannot depend on
        // values held by an instance. The name, the Describe and the created class must belong
        // together in each branch, because nothing later checks that the block fits the object.
        KGLOpenGLSimpleTriangle2LineShader::Describe(block);
        return new KGLOpenGLSimpleTriangle2LineShader(pContext);
    }
    if (is(L"SIMPLE_UV_WIRE_FRAME"))
    {
        KGLOpenGLSimpleTriangle2UVLineShader::Describe(block);
        return new KGLOpenGLSimpleTriangle2UVLineShader(pContext);
    }
    if (is(L"DRAW_WITH_DEPTH"))
    {
        KGLOpenGLDrawWithDepthShader::Describe(block);
        return new KGLOpenGLDrawWithDepthShader(pContext);
    }
    if (is(L"GAUSSIAN_BLUR_1X9"))
    {
        KGLOpenGLGaussianBlurShader::Describe(block);
        return new KGLOpenGLGaussianBlurShader(pContext);
    }
    if (is(L"GAUSSIAN_RADIAL_BLUR_X9"))
    {
        KGLOpenGLGaussianRadialBlurShader::Describe(block);
        return new KGLOpenGLGaussianRadialBlurShader(pContext);
    }
    if (is(L"DEPTH_BLENDER"))
    {
        KGLOpenGLDepthBlenderShader::Describe(block);
        return new KGLOpenGLDepthBlenderShader(pContext);
    }
    if (is(L"DELAY_LIGHT"))
    {
        KGLOpenGLDelayLightShader::Describe(block);
        return new KGLOpenGLDelayLightShader(pContext);
    }
    // The string is the lookup key, so a caller reaches this shader only with this exact spelling,
    // double P included.
    if (is(L"DEFAULT_SSGI_SAMPPLER"))
    {
        KGLOpenGLSSGISamplingShader::Describe(block);
        return new KGLOpenGLSSGISamplingShader(pContext);
    }
    if (is(L"DEFAULT_SSGI_COMPOSER"))
    {
        KGLOpenGLSSGIComposerShader::Describe(block);
        return new KGLOpenGLSSGIComposerShader(pContext);
    }
    if (is(L"SIMPLE_WATER"))
    {
        KGLOpenGLSimpleWaterShader::Describe(block);
        return new KGLOpenGLSimpleWaterShader(pContext);
    }
    if (is(L"SIMPLE_MOSAIC"))
    {
        KGLOpenGLSimpleMosaicShader::Describe(block);
        return new KGLOpenGLSimpleMosaicShader(pContext);
    }
    return nullptr;
}

//
// Wire frames
//

KGLOpenGLSimpleTriangle2LineShader::KGLOpenGLSimpleTriangle2LineShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext)
{}

// Supplies a geometry and a fragment piece and leaves vertexPiece null from Reset. The UV variant
// builds on this block, so a change here reaches both wire frames.
void KGLOpenGLSimpleTriangle2LineShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x200700);
    block.limitBone = 16;
    block.geometryPiece = GetGLSLSourcePiece(glslPieceW2);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceW1);
}

KGLOpenGLSimpleTriangle2UVLineShader::KGLOpenGLSimpleTriangle2UVLineShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext)
{}

void KGLOpenGLSimpleTriangle2UVLineShader::Describe(Block &block)
{
    // This call resets the block, so the vertex piece has to be assigned after it; in the other
    // order it would be cleared again.
    KGLOpenGLSimpleTriangle2LineShader::Describe(block);
    block.vertexPiece = GetGLSLSourcePiece(glslPieceW3);
}

//
// Draw with depth
//

KGLOpenGLDrawWithDepthShader::KGLOpenGLDrawWithDepthShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_iDepth(-1), m_iPerspective(-1), m_pDepth(nullptr)
{
    // The held matrix is the identity until SetSamplePerspective replaces it, so OnProgramLinked
    // has a defined matrix to upload even if no caller has set one.
    Identity(m_perspective);
}

void KGLOpenGLDrawWithDepthShader::Describe(Block &block)
{
    // The depth write is the point of the shader, so the preamble enables
    // computed depth.
    Reset(block, D::baseNonShading, 0x600 | D::flagComputeDepth);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX1);
}

// Declares both uniforms, then keeps their indices for the setters. Only the matrix is uploaded
// here; the depth sampler gets its image through SetDepthTexture.
void KGLOpenGLDrawWithDepthShader::OnProgramLinked()
{
    DeclareUniform(L"u_samplerDepth", typeSampler, 1);
    DeclareUniform(L"u_mat4SamplePers", typeMat4, 1);
    m_iDepth = FindUniform(L"u_samplerDepth");
    m_iPerspective = FindUniform(L"u_mat4SamplePers");
    // The program starts from the held values, not from zeros.
    SetUniform(m_iPerspective, typeMat4, m_perspective, 1);
}

// Sends the held values by name, so it needs neither of the stored indices. A null sink is
// ignored.
void KGLOpenGLDrawWithDepthShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    // What is passed is the address of the member that holds the image pointer, the same way a
    // float or vector is passed by address; the type argument tells the sink how to read it.
    pSink->SetCustomShaderUniform(L"u_samplerDepth", typeSampler, &m_pDepth, 1);
    ApplyMatrix(pSink, L"u_mat4SamplePers", m_perspective);
}

// Null is stored and passed on like an image, with no special case, so the last texture does not
// linger in the member.
void KGLOpenGLDrawWithDepthShader::SetDepthTexture(KGLImageObject *pImage)
{
    m_pDepth = pImage;
    SetUniform(m_iDepth, typeSampler, &m_pDepth, 1);
}

// A null matrix is ignored and the last one stays in force. Otherwise pMatrix must point to
// sixteen floats in row-major order, because the copy takes the full size of the member and
// ApplyMatrix later reads it row by row.
void KGLOpenGLDrawWithDepthShader::SetSamplePerspective(const float *pMatrix)
{
    if (pMatrix == nullptr)
        return;
    memcpy(m_perspective, pMatrix, sizeof(m_perspective));
    SetUniform(m_iPerspective, typeMat4, m_perspective, 1);
}

//
// Gaussian blur
//

KGLOpenGLGaussianBlurShader::KGLOpenGLGaussianBlurShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_iWeights(-1), m_iDirection(-1), m_deviation(1.0), m_gain(1.0)
{
    // The default direction is the unit x vector, held until SetSamplingDirection replaces it.
    m_direction[0] = 1.0f;
    m_direction[1] = 0.0f;
}

void KGLOpenGLGaussianBlurShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x600);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX2);
}

void KGLOpenGLGaussianBlurShader::OnProgramLinked()
{
    DeclareUniform(L"u_fpGaussianWeight", typeFloat, WeightCount);
    DeclareUniform(L"u_vSamplingDirection", typeVec2, 1);
    m_iWeights = FindUniform(L"u_fpGaussianWeight");
    m_iDirection = FindUniform(L"u_vSamplingDirection");
    // The weights are derived and not held, so calling SetDeviation with the value already stored
    // is what computes and uploads them. It has to follow the lookup of m_iWeights, which is still
    // -1 before that.
    SetDeviation(m_deviation);
    SetUniform(m_iDirection, typeVec2, m_direction, 1);
}

void KGLOpenGLGaussianBlurShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    float weights[WeightCount];
    // The weights are worked out again from deviation and gain instead of being cached, so a
    // render buffer gets values from the same inputs as the program.
    ComputeWeights(m_deviation, m_gain, weights);
    pSink->SetCustomShaderUniform(L"u_fpGaussianWeight", typeFloat, weights, WeightCount);
    pSink->SetCustomShaderUniform(L"u_vSamplingDirection", typeVec2, m_direction, 1);
}

// Stores the deviation and derives the weights from it and the current gain. SetGain and
// OnProgramLinked come through here too, so this is the one place where this shader writes its
// weights to the program. It has no early return for an unchanged deviation because both of those
// callers pass the held value and rely on the upload still happening.
void KGLOpenGLGaussianBlurShader::SetDeviation(double deviation)
{
    m_deviation = deviation;
    float weights[WeightCount];
    ComputeWeights(m_deviation, m_gain, weights);
    SetUniform(m_iWeights, typeFloat, weights, WeightCount);
}

// The vector is stored as given, without normalising, so its length reaches the shader along with
// its direction.
void KGLOpenGLGaussianBlurShader::SetSamplingDirection(double x, double y)
{
    m_direction[0] = (float)x;
    m_direction[1] = (float)y;
    SetUniform(m_iDirection, typeVec2, m_direction, 1);
}

// The gain has no uniform of its own: it is folded into the weights, so a new gain takes effect by
// running SetDeviation again with the held deviation. An equal gain returns early and saves the
// recomputation.
void KGLOpenGLGaussianBlurShader::SetGain(double gain)
{
    if (gain == m_gain)
        return;
    m_gain = gain;
    SetDeviation(m_deviation);
}

//
// Radial blur
//

KGLOpenGLGaussianRadialBlurShader::KGLOpenGLGaussianRadialBlurShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_iWeights(-1), m_iCenter(-1), m_iUnit(-1), m_iScale(-1), m_iPower(-1),
      m_deviation(1.0), m_gain(1.0), m_unit(1.0f), m_scale(1.0f), m_power(0.0f)
{
    m_center[0] = m_center[1] = 0.0f;
}

void KGLOpenGLGaussianRadialBlurShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x600);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX3);
}

// Works in three steps: declare the uniforms, look up their indices, then upload the held values
// through those indices. The weights go through SetDeviation because they are computed on demand,
// while the other members are sent directly.
void KGLOpenGLGaussianRadialBlurShader::OnProgramLinked()
{
    DeclareUniform(L"u_fpGaussianWeight", typeFloat, K3DGaussianBlurShaderInterface::WeightCount);
    DeclareUniform(L"u_vRadialCenter", typeVec2, 1);
    DeclareUniform(L"u_fpSamplingUnit", typeFloat, 1);
    DeclareUniform(L"u_fpBlurScale", typeFloat, 1);
    DeclareUniform(L"u_fpBlurPower", typeFloat, 1);
    m_iWeights = FindUniform(L"u_fpGaussianWeight");
    m_iCenter = FindUniform(L"u_vRadialCenter");
    m_iUnit = FindUniform(L"u_fpSamplingUnit");
    m_iScale = FindUniform(L"u_fpBlurScale");
    m_iPower = FindUniform(L"u_fpBlurPower");
    SetDeviation(m_deviation);
    SetUniform(m_iCenter, typeVec2, m_center, 1);
    SetUniform(m_iUnit, typeFloat, &m_unit, 1);
    SetUniform(m_iScale, typeFloat, &m_scale, 1);
    SetUniform(m_iPower, typeFloat, &m_power, 1);
}

void KGLOpenGLGaussianRadialBlurShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    float weights[K3DGaussianBlurShaderInterface::WeightCount];
    // Borrows the plain blur's weight function, so the local array must be sized by that
    // interface's WeightCount, as must the count in DeclareUniform.
    K3DGaussianBlurShaderInterface::ComputeWeights(m_deviation, m_gain, weights);
    pSink->SetCustomShaderUniform(L"u_fpGaussianWeight", typeFloat, weights,
                                  K3DGaussianBlurShaderInterface::WeightCount);
    pSink->SetCustomShaderUniform(L"u_vRadialCenter", typeVec2, m_center, 1);
    pSink->SetCustomShaderUniform(L"u_fpBlurScale", typeFloat, &m_scale, 1);
    pSink->SetCustomShaderUniform(L"u_fpBlurPower", typeFloat, &m_power, 1);
}

// As in the plain blur, an unchanged deviation must still upload, since SetGain and
// OnProgramLinked call this with the value already held.
void KGLOpenGLGaussianRadialBlurShader::SetDeviation(double deviation)
{
    m_deviation = deviation;
    float weights[K3DGaussianBlurShaderInterface::WeightCount];
    K3DGaussianBlurShaderInterface::ComputeWeights(m_deviation, m_gain, weights);
    SetUniform(m_iWeights, typeFloat, weights, K3DGaussianBlurShaderInterface::WeightCount);
}

void KGLOpenGLGaussianRadialBlurShader::SetRadialCenter(double x, double y)
{
    m_center[0] = (float)x;
    m_center[1] = (float)y;
    SetUniform(m_iCenter, typeVec2, m_center, 1);
}

// A changed gain only shows once the weights are rebuilt, hence the call to SetDeviation; the
// member must be updated first because ComputeWeights reads it there.
void KGLOpenGLGaussianRadialBlurShader::SetGain(double gain)
{
    if (gain == m_gain)
        return;
    m_gain = gain;
    SetDeviation(m_deviation);
}

void KGLOpenGLGaussianRadialBlurShader::SetSamplingUnit(double unit)
{
    m_unit = (float)unit;
    SetUniform(m_iUnit, typeFloat, &m_unit, 1);
}

// The scale is held and sent as its reciprocal, while the power is passed unchanged: a scale of 4
// is stored as 0.25. The caller has to give a non-zero scale. ApplyUniforms sends m_scale as it
// is, so the inversion must happen only here.
void KGLOpenGLGaussianRadialBlurShader::SetBlurScalePower(double scale, double power)
{
    m_scale = (float)(1.0 / scale);
    m_power = (float)power;
    SetUniform(m_iScale, typeFloat, &m_scale, 1);
    SetUniform(m_iPower, typeFloat, &m_power, 1);
}

//
// Depth blender
//

namespace {

// Position i means the same uniform here, in s_blenderTypes, in m_index and in the two values
// arrays. The setters use the literal positions 0 to 6, so inserting or moving an entry means
// changing all of these together.
const wchar_t *const s_blenderUniforms[7] = {L"u_samplerDepth",     L"u_vDepthTextureScale", L"u_fpFocusDepth",
                                             L"u_fpFocusNearRange", L"u_fpFocusFarRange",    L"u_fpPersM22",
                                             L"u_fpPersM23"};
// The values travel as untyped pointers, so the entry here decides how the memory is read; a vec2
// entry must point to two floats.
const int32_t s_blenderTypes[7] = {K3DCustomShader::typeSampler, K3DCustomShader::typeVec2,  K3DCustomShader::typeFloat,
                                   K3DCustomShader::typeFloat,   K3DCustomShader::typeFloat, K3DCustomShader::typeFloat,
                                   K3DCustomShader::typeFloat};

} // namespace

// The focus ranges start in the reciprocal form that SetFocusRange stores: 10 stands for a near
// range of 0.1 and 0.01 for a far range of 100.
KGLOpenGLDepthBlenderShader::KGLOpenGLDepthBlenderShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_pDepth(nullptr), m_focus(1.0f), m_near(10.0f), m_far(0.01f), m_m22(1.0f),
      m_m23(1.0f)
{
    for (int32_t &i : m_index)
        i = -1;
    m_scale[0] = m_scale[1] = 1.0f;
}

void KGLOpenGLDepthBlenderShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x600);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX4);
}

void KGLOpenGLDepthBlenderShader::OnProgramLinked()
{
    for (int i = 0; i < 7; ++i)
        DeclareUniform(s_blenderUniforms[i], s_blenderTypes[i], 1);
    for (int i = 0; i < 7; ++i)
        m_index[i] = FindUniform(s_blenderUniforms[i]);
    // The program starts from the held values (a zero range would divide
    // by zero).
    const void *const values[7] = {&m_pDepth, m_scale, &m_focus, &m_near, &m_far, &m_m22, &m_m23};
    // Starts at 1 to leave out the depth sampler at position 0, which SetDepthTexture uploads once
    // there is an image.
    for (int i = 1; i < 7; ++i)
        SetUniform(m_index[i], s_blenderTypes[i], values[i], 1);
}

void KGLOpenGLDepthBlenderShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    // m_scale is an array and already yields an address, while the scalars and the image pointer
    // need the ampersand. Writing &m_pDepth passes the place where the pointer is held, not the
    // image itself.
    const void *const values[7] = {&m_pDepth, m_scale, &m_focus, &m_near, &m_far, &m_m22, &m_m23};
    for (int i = 0; i < 7; ++i)
        pSink->SetCustomShaderUniform(s_blenderUniforms[i], s_blenderTypes[i], values[i], 1);
}

// Besides binding the image, this derives the texture scale from its size: a 1024 x 512 image
// gives 1/1024 and 1/512, about 0.00098 and 0.00195. With a null image the sampler is still
// updated, but the previous scale is kept.
void KGLOpenGLDepthBlenderShader::SetDepthTexture(KGLImageObject *pImage)
{
    m_pDepth = pImage;
    SetUniform(m_index[0], typeSampler, &m_pDepth, 1);
    if (pImage == nullptr)
        return;
    const int32_t w = pImage->GetWidth();
    const int32_t h = pImage->GetHeight();
    // An image without a positive width and height has no usable reciprocal, so the scale from the
    // last valid image stays.
    if (w <= 0 || h <= 0)
        return;
    m_scale[0] = 1.0f / (float)w;
    m_scale[1] = 1.0f / (float)h;
    SetUniform(m_index[1], typeVec2, m_scale, 1);
}

void KGLOpenGLDepthBlenderShader::SetFocusDepth(double depth)
{
    m_focus = (float)depth;
    SetUniform(m_index[2], typeFloat, &m_focus, 1);
}

// Both ranges are held and sent as reciprocals: ranges of 20 and 50 become 0.05 and 0.02. They
// have to be non-zero, and ApplyUniforms passes the stored values on without converting them
// again.
void KGLOpenGLDepthBlenderShader::SetFocusRange(double nearRange, double farRange)
{
    m_near = 1.0f / (float)nearRange;
    m_far = 1.0f / (float)farRange;
    SetUniform(m_index[3], typeFloat, &m_near, 1);
    SetUniform(m_index[4], typeFloat, &m_far, 1);
}

void KGLOpenGLDepthBlenderShader::SetPerspectiveDepth(double m22, double m23)
{
    m_m22 = (float)m22;
    m_m23 = (float)m23;
    SetUniform(m_index[5], typeFloat, &m_m22, 1);
    SetUniform(m_index[6], typeFloat, &m_m23, 1);
}

//
// Mosaic
//

KGLOpenGLSimpleMosaicShader::KGLOpenGLSimpleMosaicShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_iSize(-1)
{
    m_size[0] = m_size[1] = 0.05f;
}

// Builds on the Phong base instead of the non-shading one used by the blur and depth shaders, with
// a limit of one light.
void KGLOpenGLSimpleMosaicShader::Describe(Block &block)
{
    Reset(block, D::basePhong, 0x13E00);
    block.limitLight = 1;
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX8);
}

// The size lives in m_size, so a value stored before this point is what gets uploaded; without one
// the program starts from 0.05 on both axes.
void KGLOpenGLSimpleMosaicShader::OnProgramLinked()
{
    DeclareUniform(L"u_vMosaicSize", typeVec2, 1);
    m_iSize = FindUniform(L"u_vMosaicSize");
    SetUniform(m_iSize, typeVec2, m_size, 1);
}

void KGLOpenGLSimpleMosaicShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink != nullptr)
        pSink->SetCustomShaderUniform(L"u_vMosaicSize", typeVec2, m_size, 1);
}

void KGLOpenGLSimpleMosaicShader::SetMosaicSize(double x, double y)
{
    m_size[0] = (float)x;
    m_size[1] = (float)y;
    SetUniform(m_iSize, typeVec2, m_size, 1);
}

//
// Mixed ground
//

KGLOpenGLMixedGroundShader::KGLOpenGLMixedGroundShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_iMix(-1), m_iGround(-1), m_iDensity(-1), m_pMix(nullptr), m_pGround(nullptr)
{
    m_density[0] = m_density[1] = 1.0f;
}

void KGLOpenGLMixedGroundShader::Describe(Block &block)
{
    // The ground layers are the 3D material texture the mix selects from.
    Reset(block, D::basePhong, 0);
    // Must come after Reset, which would wipe its result, and before the lines below, so that this
    // shader's own target count and bone limit have the last word.
    KGLOpenGLDefaultShader::MakeDefaultFeatures(block);
    // Added with OR so that any flags already in the block survive; a plain assignment would drop
    // them.
    block.flags |= D::flagMultiRenderTarget | D::texture3D;
    block.renderTargetCount = 4;
    block.limitBone = 0;
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX11);
}

// The two samplers are only declared and looked up here, and their images arrive through the
// setters. The density is uploaded at once, starting from 1 on both axes if nothing else was
// stored.
void KGLOpenGLMixedGroundShader::OnProgramLinked()
{
    DeclareUniform(L"u_samplerMix", typeSampler, 1);
    DeclareUniform(L"u_samplerGround", typeSampler, 1);
    DeclareUniform(L"u_vMixDensity", typeVec2, 1);
    m_iMix = FindUniform(L"u_samplerMix");
    m_iGround = FindUniform(L"u_samplerGround");
    m_iDensity = FindUniform(L"u_vMixDensity");
    SetUniform(m_iDensity, typeVec2, m_density, 1);
}

// Sends both images and the density by name; an image that was never set goes out as a null
// pointer.
void KGLOpenGLMixedGroundShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    pSink->SetCustomShaderUniform(L"u_samplerMix", typeSampler, &m_pMix, 1);
    pSink->SetCustomShaderUniform(L"u_samplerGround", typeSampler, &m_pGround, 1);
    pSink->SetCustomShaderUniform(L"u_vMixDensity", typeVec2, m_density, 1);
}

void KGLOpenGLMixedGroundShader::SetMixTexture(KGLImageObject *pImage)
{
    m_pMix = pImage;
    SetUniform(m_iMix, typeSampler, &m_pMix, 1);
}

void KGLOpenGLMixedGroundShader::SetGroundTexture(KGLImageObject *pImage)
{
    m_pGround = pImage;
    SetUniform(m_iGround, typeSampler, &m_pGround, 1);
}

void KGLOpenGLMixedGroundShader::SetMixDensity(double x, double y)
{
    m_density[0] = (float)x;
    m_density[1] = (float)y;
    SetUniform(m_iDensity, typeVec2, m_density, 1);
}

//
// Anaglyph and interleave
//

KGLOpenGLAnaglyphShader::KGLOpenGLAnaglyphShader(KGLOpenGLContext *pContext) : KGLOpenGLCustomShader(pContext) {}

void KGLOpenGLAnaglyphShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x601);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX12);
}

// This shader holds no values of its own, so there is nothing to hand over.
void KGLOpenGLAnaglyphShader::ApplyUniforms(K3DRenderBufferInterface *) {}

KGLOpenGLInterleaveShader::KGLOpenGLInterleaveShader(KGLOpenGLContext *pContext) : KGLOpenGLCustomShader(pContext) {}

void KGLOpenGLInterleaveShader::Describe(Block &block)
{
    // Uses the same base and flags as the anaglyph shader; only the fragment piece differs.
    Reset(block, D::baseNonShading, 0x601);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX13);
}

void KGLOpenGLInterleaveShader::OnProgramLinked()
{
    DeclareUniform(L"u_bVertical", typeInt, 1);
    DeclareUniform(L"u_bOddLine", typeInt, 1);
}

void KGLOpenGLInterleaveShader::ApplyUniforms(K3DRenderBufferInterface *) {}

} // namespace KovaraGL
