// The deferred-light, screen-space GI and water effect shaders:
// descriptors, uniform tables, setters and the hand-over of their values
// to render buffers.
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"

#include "common/kovaragl/k3d_render_buffer_interface.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/k3d_shader_descriptor.h"
#include "common/kovaragl/opengl/kgl_glsl_source_library.h"
#include "threed/math/k3d_float_matrix.h"

#include <cmath>
#include <cstring>

namespace KovaraGL {

// Implements deferred lighting, screen-space GI sampling and composing, and water as shaders
// driven by uniform tables. For each shader the Row table, the m_index array and the pointer list
// from GetUniformValues share one order. OnProgramLinked gives all three to DeclareTable, which
// declares and looks up the uniforms and uploads the non-sampler values; ApplyUniforms sends the
// same rows to a render buffer through ApplyRow. Setters convert their input, store it in members
// and write it to the program through m_index. Adding or moving a uniform therefore means changing
// the table, the pointer list and the position constants together.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLDelayLightShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DDelayLightShaderInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLSSGISamplingShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DSSGISamplerInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLSSGIComposerShader, KovaraGL::KGLOpenGLCustomShader,
                            KovaraGL::K3DSSGIComposerInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::KGLOpenGLSimpleWaterShader, KovaraGL::KGLOpenGLCustomShader)

namespace {

typedef K3DRenderDevice::DescriptionBlock Block;
typedef K3DRenderDevice::ShaderDescriptor D;
typedef K3DCustomShader C;

// One uniform of a member's table.
struct Row
{
    // Serves for the declaration, for the index lookup and as the key under which the sink
    // receives the value.
    const wchar_t *name;
    int32_t type;
    // Counts elements of the given type, not floats: four vec2 values have a count of 4 and occupy
    // eight floats.
    uint32_t count;
};

// Has to be the first step of a Describe, since it zeroes the block: pieces, limits and target
// counts that are not assigned afterwards stay null or zero.
void Reset(Block &block, int32_t kind, uint32_t flags)
{
    memset(&block, 0, sizeof(block));
    block.language = D::languageGLSL;
    block.baseShader = kind;
    block.flags = flags;
}

// Declares the table's uniforms in order, keeps their indices and starts
// the program from the held values (samplers bind nothing until set).
void DeclareTable(KGLOpenGLCustomShader &shader, const Row *pRows, uint32_t nRows, int32_t *pIndex,
                  const void *const *ppValues)
{
    // The three loops depend on each other: a name is looked up only after the whole table has
    // been declared, and the upload needs the indices that the lookup stores.
    for (uint32_t i = 0; i < nRows; ++i)
        shader.DeclareUniform(pRows[i].name, pRows[i].type, pRows[i].count);
    for (uint32_t i = 0; i < nRows; ++i)
        pIndex[i] = shader.FindUniform(pRows[i].name);
    // Sampler rows are skipped, but ppValues still needs an entry for them, because rows and
    // values are matched by position alone.
    for (uint32_t i = 0; i < nRows; ++i)
        if (pRows[i].type != C::typeSampler)
            shader.SetUniform(pIndex[i], pRows[i].type, ppValues[i], pRows[i].count);
}

// Hands one held value to the sink, a 4 x 4 row-major matrix through the
// matrix form; the sink's result.
int32_t ApplyRow(K3DRenderBufferInterface *pSink, const Row &row, const void *pValue)
{
    // Only matrices need repacking; other types go through the typed call with their count. The
    // matrix path sends exactly one matrix and does not look at row.count, so a matrix row must
    // have a count of 1, as those in the tables here do.
    if (row.type != C::typeMat4)
        return pSink->SetCustomShaderUniform(row.name, row.type, pValue, row.count);
    const float *pMatrix = static_cast<const float *>(pValue);
    K4DFloatMatrix m;
    // Flat element r * 4 + c goes to row r, column c; element 7, for example, becomes m.m[1][3].
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m.m[r][c] = pMatrix[r * 4 + c];
    return pSink->SetUniformMatrices(row.name, &m, 1);
}

// The image at a position of a render-target list, null past its end.
KGLImageObject *TargetAt(KGLImageObject *const *ppImages, uint32_t nCount, uint32_t nPosition)
{
    // A null list is treated like an empty one, whatever nCount says. Callers can thus pass fewer
    // targets than a shader reads: with four images, position 5 gives null.
    return ppImages != nullptr && nPosition < nCount ? ppImages[nPosition] : nullptr;
}

// The indices divisible by 5 are 0, 5, 10 and 15, the diagonal of a flat 4 x 4 matrix.
void Identity(float *pMatrix)
{
    for (int i = 0; i < 16; ++i)
        pMatrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

void Set3(float *p, float x, float y, float z)
{
    p[0] = x;
    p[1] = y;
    p[2] = z;
}

} // namespace

//
// Deferred light
//

namespace {

// The row order must match the constants below and the list in GetUniformValues. The array bound
// is fixed by UniformCount, so with too few rows the compiler would fill the rest with null names
// and zero counts instead of reporting an error.
const Row s_delayLightRows[KGLOpenGLDelayLightShader::UniformCount] = {
    {L"u_samplerDepth", C::typeSampler, 1},    {L"u_samplerNormal", C::typeSampler, 1},
    {L"u_samplerSpecular", C::typeSampler, 1}, {L"u_mat4SamplePers", C::typeMat4, 1},
    {L"u_fpDiffusion", C::typeFloat, 1},       {L"u_fpSpecular", C::typeFloat, 1},
    {L"u_fpAirScattering", C::typeFloat, 1},   {L"u_fpAirRcpUnit", C::typeFloat, 1},
    {L"u_typeDLighting", C::typeInt, 1},       {L"u_vDLPosition", C::typeVec3, 1},
    {L"u_vDLDirection", C::typeVec3, 1},       {L"u_vDLColor", C::typeVec3, 1},
    {L"u_fpDLBrightness", C::typeFloat, 1},    {L"u_fpDLAttenuationPower", C::typeFloat, 1},
    {L"u_fpDLAngle", C::typeFloat, 1},         {L"u_fpDLGradation", C::typeFloat, 1}};

// Positions in s_delayLightRows, counted from 0, so dlType is 8 and dlGradation is 15. The setters
// use them to pick from m_index. Note that dlSpecular is the sampler and dlSpecularStrength the
// float.
enum
{
    dlDepth,
    dlNormal,
    dlSpecular,
    dlPerspective,
    dlDiffusion,
    dlSpecularStrength,
    dlAirScattering,
    dlAirRcpUnit,
    dlType,
    dlPosition,
    dlDirection,
    dlColor,
    dlBrightness,
    dlAttenuationPower,
    dlAngle,
    dlGradation,
};

} // namespace

KGLOpenGLDelayLightShader::KGLOpenGLDelayLightShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_pDepth(nullptr), m_pNormal(nullptr), m_pSpecular(nullptr), m_diffusion(1.0f),
      m_specular(0.0f), m_airScattering(0.0f), m_airRcpUnit(0.0f), m_nLightType(0), m_brightness(1.0f),
      m_attenuationPower(1.0f), m_angle(1.0f), m_gradation(1.0f)
{
    for (int32_t &i : m_index)
        i = -1;
    Identity(m_perspective);
    Set3(m_position, 0.0f, 0.0f, 0.0f);
    // The default direction already has length 1, the form that SetLight produces for a non-zero
    // direction.
    Set3(m_direction, 0.0f, 1.0f, 0.0f);
    Set3(m_color, 1.0f, 1.0f, 1.0f);
}

void KGLOpenGLDelayLightShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x800E00);
    block.renderTargetCount = 2;
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX5);
}

// Collects addresses and not values, so whoever reads through the list sees the members as they
// are at that moment. The order must be that of s_delayLightRows: the entries are untyped, so the
// compiler would not notice two of them being swapped. ppValues needs room for UniformCount
// pointers.
void KGLOpenGLDelayLightShader::GetUniformValues(const void **ppValues) const
{
    const void *const values[UniformCount] = {&m_pDepth,     &m_pNormal,          &m_pSpecular,     m_perspective,
                                              &m_diffusion,  &m_specular,         &m_airScattering, &m_airRcpUnit,
                                              &m_nLightType, m_position,          m_direction,      m_color,
                                              &m_brightness, &m_attenuationPower, &m_angle,         &m_gradation};
    memcpy(ppValues, values, sizeof(values));
}

void KGLOpenGLDelayLightShader::OnProgramLinked()
{
    const void *values[UniformCount];
    GetUniformValues(values);
    DeclareTable(*this, s_delayLightRows, UniformCount, m_index, values);
}

// Walks the table in its own order. The results of ApplyRow are not used, so a value the sink
// turns down does not keep the later ones from being sent.
void KGLOpenGLDelayLightShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    const void *values[UniformCount];
    GetUniformValues(values);
    for (uint32_t i = 0; i < UniformCount; ++i)
        ApplyRow(pSink, s_delayLightRows[i], values[i]);
}

// Converts one light record into the form the shader takes and uploads it field by field. The
// converted values stay in the members, so ApplyUniforms can send them again without the record.
// Matrix, targets, diffusion and air scattering are left alone.
void KGLOpenGLDelayLightShader::SetLight(const K3DLightEntry &light)
{
    // Only the low eight bits select the light type; higher bits are masked off, so 0x0102 is sent
    // as 2.
    m_nLightType = (int32_t)(light.typeLight & 0xFF);
    SetUniform(m_index[dlType], typeInt, &m_nLightType, 1);
    // The colour is packed with red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, and
    // each part is scaled to the range 0 to 1. 0xFF8000 becomes 1.0, about 0.502 and 0. Bits above
    // 23 are ignored.
    m_color[0] = (float)((light.rgbColor >> 16) & 0xFF) / 255.0f;
    m_color[1] = (float)((light.rgbColor >> 8) & 0xFF) / 255.0f;
    m_color[2] = (float)(light.rgbColor & 0xFF) / 255.0f;
    SetUniform(m_index[dlColor], typeVec3, m_color, 1);
    m_brightness = light.fpBrightness;
    m_attenuationPower = light.fpAttenuationPower;
    SetUniform(m_index[dlBrightness], typeFloat, &m_brightness, 1);
    SetUniform(m_index[dlAttenuationPower], typeFloat, &m_attenuationPower, 1);
    Set3(m_position, light.vecPosition.x, light.vecPosition.y, light.vecPosition.z);
    SetUniform(m_index[dlPosition], typeVec3, m_position, 1);
    Set3(m_direction, light.vecDirection.x, light.vecDirection.y, light.vecDirection.z);
    const double length =
        std::sqrt((double)(m_direction[0] * m_direction[0]) + (double)(m_direction[1] * m_direction[1]) +
                  (double)(m_direction[2] * m_direction[2]));
    // A zero vector has no direction to normalise and dividing by its length would spoil it, so it
    // is sent unchanged. Otherwise the vector is scaled to length 1: (0, 3, 4) has length 5 and
    // becomes (0, 0.6, 0.8).
    if (length > 0.0)
    {
        const float r = (float)(1.0 / length);
        for (float &c : m_direction)
            c *= r;
    }
    SetUniform(m_index[dlDirection], typeVec3, m_direction, 1);
    // The angle sent includes the gradation: an fpAngle of 0.5 with an fpGradation of 0.1 gives
    // 0.6. The gradation is also sent on its own, so the difference of the two uniforms is fpAngle
    // again.
    m_angle = light.fpAngle + light.fpGradation;
    m_gradation = light.fpGradation;
    SetUniform(m_index[dlAngle], typeFloat, &m_angle, 1);
    SetUniform(m_index[dlGradation], typeFloat, &m_gradation, 1);
}

void KGLOpenGLDelayLightShader::SetDiffusionSpecular(float diffusion, float specular)
{
    m_diffusion = diffusion;
    m_specular = specular;
    SetUniform(m_index[dlDiffusion], typeFloat, &m_diffusion, 1);
    SetUniform(m_index[dlSpecularStrength], typeFloat, &m_specular, 1);
}

// The unit is held and sent as its reciprocal, so a unit of 200 becomes 0.005, and it has to be
// non-zero. The scattering strength is passed as it is.
void KGLOpenGLDelayLightShader::SetAirScattering(float scattering, float unit)
{
    m_airScattering = scattering;
    m_airRcpUnit = 1.0f / unit;
    SetUniform(m_index[dlAirScattering], typeFloat, &m_airScattering, 1);
    SetUniform(m_index[dlAirRcpUnit], typeFloat, &m_airRcpUnit, 1);
}

// A null matrix keeps the previous one. Otherwise sixteen row-major floats are copied, which
// ApplyRow later splits into rows for the sink.
void KGLOpenGLDelayLightShader::SetSamplePerspective(const float *pMatrix)
{
    if (pMatrix == nullptr)
        return;
    memcpy(m_perspective, pMatrix, sizeof(m_perspective));
    SetUniform(m_index[dlPerspective], typeMat4, m_perspective, 1);
}

// The positions in the list are fixed: 2 holds the normals and 5 the specular image, the same
// places the GI sampler reads. A list of fewer than six images leaves the specular sampler null.
// Depth is not part of the list and comes as its own argument.
void KGLOpenGLDelayLightShader::SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount,
                                                 KGLImageObject *pDepth)
{
    m_pDepth = pDepth;
    m_pNormal = TargetAt(ppImages, nCount, 2);
    m_pSpecular = TargetAt(ppImages, nCount, 5);
    SetUniform(m_index[dlDepth], typeSampler, &m_pDepth, 1);
    SetUniform(m_index[dlNormal], typeSampler, &m_pNormal, 1);
    SetUniform(m_index[dlSpecular], typeSampler, &m_pSpecular, 1);
}

//
// Screen-space GI sampler
//

namespace {

// Must stay in step with the gi constants and with this class's GetUniformValues. The last four
// rows belong to the 3-way view and follow the switch u_bWith3WayMapping.
const Row s_samplerRows[KGLOpenGLSSGISamplingShader::UniformCount] = {{L"u_samplerDepth", C::typeSampler, 1},
                                                                      {L"u_samplerNormal", C::typeSampler, 1},
                                                                      {L"u_samplerEmission", C::typeSampler, 1},
                                                                      {L"u_samplerDiffusion", C::typeSampler, 1},
                                                                      {L"u_samplerSpecular", C::typeSampler, 1},
                                                                      {L"u_mat4SamplePers", C::typeMat4, 1},
                                                                      {L"u_fpReachAO", C::typeFloat, 1},
                                                                      {L"u_fpReachAObyZ", C::typeFloat, 1},
                                                                      {L"u_nAOSamplingCount", C::typeInt, 1},
                                                                      {L"u_nGISamplingCount", C::typeInt, 1},
                                                                      {L"u_fpDiffusionLuminousness", C::typeFloat, 1},
                                                                      {L"u_bWith3WayMapping", C::typeInt, 1},
                                                                      {L"u_sampler3WayComposed", C::typeSampler, 1},
                                                                      {L"u_sampler3WayEmission", C::typeSampler, 1},
                                                                      {L"u_sampler3WayDepth", C::typeSampler, 1},
                                                                      {L"u_mat4Sample3WayPers", C::typeMat4, 1}};

// Positions in s_samplerRows, from 0 to 15. In the 3-way group emission is 13 and depth 14, which
// matters because ApplyUniforms sends those two the other way round.
enum
{
    giDepth,
    giNormal,
    giEmission,
    giDiffusion,
    giSpecular,
    giPerspective,
    giReachAO,
    giReachAOByZ,
    giAOCount,
    giGICount,
    giLuminousness,
    giWith3Way,
    gi3WayComposed,
    gi3WayEmission,
    gi3WayDepth,
    gi3WayPerspective,
};

} // namespace

KGLOpenGLSSGISamplingShader::KGLOpenGLSSGISamplingShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_pDepth(nullptr), m_pNormal(nullptr), m_pEmission(nullptr),
      m_pDiffusion(nullptr), m_pSpecular(nullptr), m_reachAO(1.0f), m_reachAOByZ(1.0f), m_nAOSamplingCount(8),
      m_nGISamplingCount(8), m_diffusionLuminousness(0.0f), m_bWith3WayMapping(0), m_p3WayComposed(nullptr),
      m_p3WayEmission(nullptr), m_p3WayDepth(nullptr)
{
    for (int32_t &i : m_index)
        i = -1;
    // Both matrices start as the identity, so the program has defined values for them before a
    // caller supplies its own.
    Identity(m_perspective);
    Identity(m_3WayPerspective);
}

void KGLOpenGLSSGISamplingShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0xE00);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX6);
}

// Lists member addresses in table order. Image pointers and scalars are passed by address, while
// the two matrices are arrays and already give the address of their first float.
void KGLOpenGLSSGISamplingShader::GetUniformValues(const void **ppValues) const
{
    const void *const values[UniformCount] = {&m_pDepth,
                                              &m_pNormal,
                                              &m_pEmission,
                                              &m_pDiffusion,
                                              &m_pSpecular,
                                              m_perspective,
                                              &m_reachAO,
                                              &m_reachAOByZ,
                                              &m_nAOSamplingCount,
                                              &m_nGISamplingCount,
                                              &m_diffusionLuminousness,
                                              &m_bWith3WayMapping,
                                              &m_p3WayComposed,
                                              &m_p3WayEmission,
                                              &m_p3WayDepth,
                                              m_3WayPerspective};
    memcpy(ppValues, values, sizeof(values));
}

void KGLOpenGLSSGISamplingShader::OnProgramLinked()
{
    const void *values[UniformCount];
    GetUniformValues(values);
    DeclareTable(*this, s_samplerRows, UniformCount, m_index, values);
}

void KGLOpenGLSSGISamplingShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    const void *values[UniformCount];
    GetUniformValues(values);
    // Differs from the table order in one place: 3-way depth goes out before 3-way emission, as it
    // does in Set3WayTargets. Each entry is a table position that selects both the row and its
    // value, so the pairs stay matched. A position has to appear exactly once, or a uniform would
    // be sent twice and another left out.
    static const uint32_t s_order[UniformCount] = {giDepth,        giNormal,      giEmission,     giDiffusion,
                                                   giSpecular,     giPerspective, giReachAO,      giReachAOByZ,
                                                   giAOCount,      giGICount,     giLuminousness, giWith3Way,
                                                   gi3WayComposed, gi3WayDepth,   gi3WayEmission, gi3WayPerspective};
    for (uint32_t i : s_order)
        ApplyRow(pSink, s_samplerRows[i], values[i]);
}

void KGLOpenGLSSGISamplingShader::SetReach(float ao, float aoByZ)
{
    m_reachAO = ao;
    m_reachAOByZ = aoByZ;
    SetUniform(m_index[giReachAO], typeFloat, &m_reachAO, 1);
    SetUniform(m_index[giReachAOByZ], typeFloat, &m_reachAOByZ, 1);
}

// The count is stored and sent as given, so the caller picks a sensible range; the same holds for
// SetGISamplingCount.
void KGLOpenGLSSGISamplingShader::SetAOSamplingCount(int32_t nCount)
{
    m_nAOSamplingCount = nCount;
    SetUniform(m_index[giAOCount], typeInt, &m_nAOSamplingCount, 1);
}

void KGLOpenGLSSGISamplingShader::SetGISamplingCount(int32_t nCount)
{
    m_nGISamplingCount = nCount;
    SetUniform(m_index[giGICount], typeInt, &m_nGISamplingCount, 1);
}

void KGLOpenGLSSGISamplingShader::SetDiffusionLuminousness(float luminousness)
{
    m_diffusionLuminousness = luminousness;
    SetUniform(m_index[giLuminousness], typeFloat, &m_diffusionLuminousness, 1);
}

// Ignores null and keeps the last matrix; the 3-way view has its own matrix and is not touched
// here.
void KGLOpenGLSSGISamplingShader::SetSamplePerspective(const float *pMatrix)
{
    if (pMatrix == nullptr)
        return;
    memcpy(m_perspective, pMatrix, sizeof(m_perspective));
    SetUniform(m_index[giPerspective], typeMat4, m_perspective, 1);
}

// Reads emission, normal, diffusion and specular from positions 1, 2, 3 and 5. All five samplers
// are written on every call, so an image missing from a shorter list becomes null instead of
// staying bound from an earlier call.
void KGLOpenGLSSGISamplingShader::SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount,
                                                   KGLImageObject *pDepth)
{
    m_pDepth = pDepth;
    m_pNormal = TargetAt(ppImages, nCount, 2);
    m_pEmission = TargetAt(ppImages, nCount, 1);
    m_pDiffusion = TargetAt(ppImages, nCount, 3);
    m_pSpecular = TargetAt(ppImages, nCount, 5);
    SetUniform(m_index[giDepth], typeSampler, &m_pDepth, 1);
    SetUniform(m_index[giNormal], typeSampler, &m_pNormal, 1);
    SetUniform(m_index[giEmission], typeSampler, &m_pEmission, 1);
    SetUniform(m_index[giDiffusion], typeSampler, &m_pDiffusion, 1);
    SetUniform(m_index[giSpecular], typeSampler, &m_pSpecular, 1);
}

// The uniform is declared as typeInt and its value is read through an address, so the flag is
// turned into an integer 0 or 1 first. Switching it off leaves the 3-way images and matrix in
// their members.
void KGLOpenGLSSGISamplingShader::SetWith3WayMapping(bool bWith)
{
    m_bWith3WayMapping = bWith ? 1 : 0;
    SetUniform(m_index[giWith3Way], typeInt, &m_bWith3WayMapping, 1);
}

// Stores and uploads the matrix whether or not 3-way mapping is switched on, so it may be called
// before or after SetWith3WayMapping.
void KGLOpenGLSSGISamplingShader::Set3WaySamplePerspective(const float *pMatrix)
{
    if (pMatrix == nullptr)
        return;
    memcpy(m_3WayPerspective, pMatrix, sizeof(m_3WayPerspective));
    SetUniform(m_index[gi3WayPerspective], typeMat4, m_3WayPerspective, 1);
}

void KGLOpenGLSSGISamplingShader::Set3WayTargets(KGLImageObject *const *ppImages, uint32_t nCount,
                                                 KGLImageObject *pDepth)
{
    // An empty list leaves no composed view rather than reading past it.
    m_p3WayComposed = TargetAt(ppImages, nCount, 0);
    // Emission is at position 1, as in SetRenderTargets; the composed view takes position 0, and
    // depth again comes as a separate argument.
    m_p3WayEmission = TargetAt(ppImages, nCount, 1);
    m_p3WayDepth = pDepth;
    SetUniform(m_index[gi3WayComposed], typeSampler, &m_p3WayComposed, 1);
    SetUniform(m_index[gi3WayDepth], typeSampler, &m_p3WayDepth, 1);
    SetUniform(m_index[gi3WayEmission], typeSampler, &m_p3WayEmission, 1);
}

//
// Screen-space GI composer
//

namespace {

// This table has no named positions: the setters index m_index with the literals 0 to 5, so moving
// a row means changing those numbers as well as the list in GetUniformValues.
const Row s_composerRows[KGLOpenGLSSGIComposerShader::UniformCount] = {
    {L"u_samplerComposed", C::typeSampler, 1}, {L"u_samplerAmbient", C::typeSampler, 1},
    {L"u_vSamplingScale", C::typeVec2, 1},     {L"u_fpBlendAO", C::typeFloat, 1},
    {L"u_fpBlendGI", C::typeFloat, 1},         {L"u_rgbAOShadeColor", C::typeVec3, 1}};

} // namespace

KGLOpenGLSSGIComposerShader::KGLOpenGLSSGIComposerShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_pComposed(nullptr), m_pAmbient(nullptr), m_blendAO(0.5f), m_blendGI(1.0f)
{
    for (int32_t &i : m_index)
        i = -1;
    m_samplingScale[0] = m_samplingScale[1] = 1.0f;
    Set3(m_shadeColor, 1.0f, 1.0f, 1.0f);
}

// Same base, flags and two render targets as the deferred light shader; only the fragment piece
// differs.
void KGLOpenGLSSGIComposerShader::Describe(Block &block)
{
    Reset(block, D::baseNonShading, 0x800E00);
    block.renderTargetCount = 2;
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX7);
}

// The six addresses follow s_composerRows. The sampling scale and shade colour are arrays of two
// and three floats, matching the vec2 and vec3 types of their rows.
void KGLOpenGLSSGIComposerShader::GetUniformValues(const void **ppValues) const
{
    const void *const values[UniformCount] = {&m_pComposed, &m_pAmbient, m_samplingScale,
                                              &m_blendAO,   &m_blendGI,  m_shadeColor};
    memcpy(ppValues, values, sizeof(values));
}

void KGLOpenGLSSGIComposerShader::OnProgramLinked()
{
    const void *values[UniformCount];
    GetUniformValues(values);
    DeclareTable(*this, s_composerRows, UniformCount, m_index, values);
}

void KGLOpenGLSSGIComposerShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    const void *values[UniformCount];
    GetUniformValues(values);
    for (uint32_t i = 0; i < UniformCount; ++i)
        ApplyRow(pSink, s_composerRows[i], values[i]);
}

// Reads two floats, and a null pointer keeps the scale already held, which starts at 1 on both
// axes.
void KGLOpenGLSSGIComposerShader::SetSamplingScale(const float *pScale)
{
    if (pScale == nullptr)
        return;
    m_samplingScale[0] = pScale[0];
    m_samplingScale[1] = pScale[1];
    SetUniform(m_index[2], typeVec2, m_samplingScale, 1);
}

void KGLOpenGLSSGIComposerShader::SetBlend(float ao, float gi)
{
    m_blendAO = ao;
    m_blendGI = gi;
    SetUniform(m_index[3], typeFloat, &m_blendAO, 1);
    SetUniform(m_index[4], typeFloat, &m_blendGI, 1);
}

// Unpacks red, green and blue as SetLight does; the top byte is not used. The factor is 1/255
// rounded to float, so 0xFF gives 1 to within rounding and 0x80 about 0.502.
void KGLOpenGLSSGIComposerShader::SetAOShadeColor(uint32_t argbColor)
{
    const float unit = 0.003921569f;
    Set3(m_shadeColor, (float)((argbColor >> 16) & 0xFF) * unit, (float)((argbColor >> 8) & 0xFF) * unit,
         (float)(argbColor & 0xFF) * unit);
    SetUniform(m_index[5], typeVec3, m_shadeColor, 1);
}

// Takes the composed image from position 0 and the ambient image from position 4, so a list of
// fewer than five images leaves the ambient sampler null.
void KGLOpenGLSSGIComposerShader::SetRenderTargets(KGLImageObject *const *ppImages, uint32_t nCount)
{
    m_pComposed = TargetAt(ppImages, nCount, 0);
    m_pAmbient = TargetAt(ppImages, nCount, 4);
    SetUniform(m_index[0], typeSampler, &m_pComposed, 1);
    SetUniform(m_index[1], typeSampler, &m_pAmbient, 1);
}

//
// Water
//

namespace {

// Most parameters pack the four waves into one vec4, a component per wave. A direction needs two
// floats per wave and is therefore an array of four vec2, which is why those two rows have a count
// of 4.
const Row s_waterRows[KGLOpenGLSimpleWaterShader::UniformCount] = {
    {L"u_fpAmplitude", C::typeFloat, 1},   {L"u_fpNormalAmp", C::typeFloat, 1}, {L"u_vAmplitude", C::typeVec4, 1},
    {L"u_vBumpAmplitude", C::typeVec4, 1}, {L"u_vFrequency", C::typeVec4, 1},   {L"u_vBumpFrequency", C::typeVec4, 1},
    {L"u_vTime", C::typeVec4, 1},          {L"u_vBumpTime", C::typeVec4, 1},    {L"u_vDirection", C::typeVec2, 4},
    {L"u_vBumpDirection", C::typeVec2, 4}, {L"u_vWaterAxisX", C::typeVec3, 1},  {L"u_vWaterAxisY", C::typeVec3, 1}};

// Positions in s_waterRows, from 0 to 11. The first two are the overall amplitudes, distinct from
// waWaveAmplitude and waBumpAmplitude, which hold one value per wave.
enum
{
    waAmplitude,
    waNormalAmplitude,
    waWaveAmplitude,
    waBumpAmplitude,
    waWaveFrequency,
    waBumpFrequency,
    waWaveTime,
    waBumpTime,
    waWaveDirection,
    waBumpDirection,
    waAxisX,
    waAxisY,
};

} // namespace

KGLOpenGLSimpleWaterShader::KGLOpenGLSimpleWaterShader(KGLOpenGLContext *pContext)
    : KGLOpenGLCustomShader(pContext), m_amplitude(1.0f), m_normalAmplitude(1.0f)
{
    for (int32_t &i : m_index)
        i = -1;
    // The four waves start with zero amplitude and time but a frequency of 1; real settings come
    // from SetWaveParameters.
    for (int k = 0; k < 4; ++k)
    {
        m_waveAmplitude[k] = m_bumpAmplitude[k] = 0.0f;
        m_waveFrequency[k] = m_bumpFrequency[k] = 1.0f;
        m_waveTime[k] = m_bumpTime[k] = 0.0f;
    }
    for (int i = 0; i < 8; ++i)
        m_waveDirection[i] = m_bumpDirection[i] = 0.0f;
    // The axes start as the unit x and z vectors, perpendicular to each other, until a record
    // replaces them.
    Set3(m_axisX, 1.0f, 0.0f, 0.0f);
    Set3(m_axisY, 0.0f, 0.0f, 1.0f);
}

void KGLOpenGLSimpleWaterShader::Describe(Block &block)
{
    Reset(block, D::basePhong, 0);
    // Comes after Reset, which would clear its result, and before the target count and bone limit,
    // so that the values set below are the ones that remain.
    KGLOpenGLDefaultShader::MakeDefaultFeatures(block);
    // OR keeps any flags already in the block and adds this shader's own.
    block.flags |= 0xC12000;
    block.renderTargetCount = 4;
    block.limitBone = 0;
    block.vertexPiece = GetGLSLSourcePiece(glslPieceX9);
    block.fragmentPiece = GetGLSLSourcePiece(glslPieceX10);
}

// Position for position this must follow s_waterRows, because the row supplies the type and count
// with which the address is read. The direction entries point to eight floats each.
void KGLOpenGLSimpleWaterShader::GetUniformValues(const void **ppValues) const
{
    const void *const values[UniformCount] = {&m_amplitude,    &m_normalAmplitude, m_waveAmplitude, m_bumpAmplitude,
                                              m_waveFrequency, m_bumpFrequency,    m_waveTime,      m_bumpTime,
                                              m_waveDirection, m_bumpDirection,    m_axisX,         m_axisY};
    memcpy(ppValues, values, sizeof(values));
}

void KGLOpenGLSimpleWaterShader::OnProgramLinked()
{
    const void *values[UniformCount];
    GetUniformValues(values);
    DeclareTable(*this, s_waterRows, UniformCount, m_index, values);
}

void KGLOpenGLSimpleWaterShader::ApplyUniforms(K3DRenderBufferInterface *pSink)
{
    if (pSink == nullptr)
        return;
    const void *values[UniformCount];
    GetUniformValues(values);
    for (uint32_t i = 0; i < UniformCount; ++i)
        ApplyRow(pSink, s_waterRows[i], values[i]);
}

// Takes a record of 48 floats: four waves of five values at 0 to 19, four bump waves in the same
// layout at 20 to 39, the two axes at 40 and 43, and the overall amplitudes at 46 and 47. The
// record is grouped by wave while the uniforms are grouped by parameter, so the loop regroups it.
// A null record changes nothing.
void KGLOpenGLSimpleWaterShader::SetWaveParameters(const float *pRecord)
{
    if (pRecord == nullptr)
        return;
    for (int k = 0; k < 4; ++k)
    {
        // For k = 2 the wave starts at float 10 and its bump wave at 30. Floats 10, 11 and 12 go
        // to slot 2 of amplitude, frequency and time, and floats 13 and 14 to m_waveDirection[4]
        // and [5].
        const float *pWave = pRecord + 5 * k;
        const float *pBump = pRecord + 20 + 5 * k;
        m_waveAmplitude[k] = pWave[0];
        m_waveFrequency[k] = pWave[1];
        m_waveTime[k] = pWave[2];
        m_waveDirection[2 * k] = pWave[3];
        m_waveDirection[2 * k + 1] = pWave[4];
        m_bumpAmplitude[k] = pBump[0];
        m_bumpFrequency[k] = pBump[1];
        m_bumpTime[k] = pBump[2];
        m_bumpDirection[2 * k] = pBump[3];
        m_bumpDirection[2 * k + 1] = pBump[4];
    }
    // Each axis takes three floats, at 40 to 42 and 43 to 45, which ends just before the two
    // overall amplitudes.
    memcpy(m_axisX, pRecord + 40, sizeof(m_axisX));
    memcpy(m_axisY, pRecord + 43, sizeof(m_axisY));
    m_amplitude = pRecord[46];
    m_normalAmplitude = pRecord[47];
    const void *values[UniformCount];
    // Only addresses are collected, so the list refers to the members just filled above.
    GetUniformValues(values);
    // Uploads the wave vectors, then the bump vectors, the axes and the overall amplitudes, which
    // is not the table order. The entries are table positions, so index, type, value and count are
    // all taken from the same row.
    static const uint32_t s_order[UniformCount] = {waWaveAmplitude, waWaveFrequency, waWaveTime,  waWaveDirection,
                                                   waBumpAmplitude, waBumpFrequency, waBumpTime,  waBumpDirection,
                                                   waAxisX,         waAxisY,         waAmplitude, waNormalAmplitude};
    // The count has to come from the row: with a fixed count of 1, just the first of the four
    // directions would be uploaded.
    for (uint32_t i : s_order)
        SetUniform(m_index[i], s_waterRows[i].type, values[i], s_waterRows[i].count);
}

// Replaces only the two time vectors, so the waves can be advanced without passing the whole
// record again. Both pointers are needed, each to four floats; if either is null, neither vector
// changes. A later SetWaveParameters overwrites these times with the ones in its record.
void KGLOpenGLSimpleWaterShader::SetWaveTime(const float *pTime, const float *pBumpTime)
{
    if (pTime == nullptr || pBumpTime == nullptr)
        return;
    memcpy(m_waveTime, pTime, sizeof(m_waveTime));
    memcpy(m_bumpTime, pBumpTime, sizeof(m_bumpTime));
    SetUniform(m_index[waWaveTime], typeVec4, m_waveTime, 1);
    SetUniform(m_index[waBumpTime], typeVec4, m_bumpTime, 1);
}

} // namespace KovaraGL
