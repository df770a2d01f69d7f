/*
 * Gathers the typed uniform setters of a shader into one virtual SetUniform call that takes an
 * index, a type code and an element count. Overloads taking a name look it up with FindUniform
 * first, so an undeclared name travels on as index -1 for SetUniform to refuse. UniformValue
 * stands apart from them: it holds one setting by value, in its inline store or in a heap block it
 * owns. Its contents change through Assign and Clear, and both release the block through FreeHeap.
 */
#include "threed/model/k3d_custom_shader.h"

#include "base/nsl_heap.h"
#include "base/nsl_processor.h"
#include "threed/math/k3d_float_matrix.h"

namespace KovaraGL {

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DCustomShader, KSystem::KObject)

namespace {

// Indexed by type code, so the order must follow UniformType. A code added there without a size
// here would read 0 and count as unknown.
const uint32_t kElementSizes[K3DCustomShader::typeCount] = {4, 4, 8, 12, 16, 16, 36, 64, sizeof(void *)};

} // namespace

uint32_t K3DCustomShader::GetElementSize(int32_t nType)
{
    return nType >= 0 && nType < typeCount ? kElementSizes[nType] : 0;
}

//
// UniformValue
//

K3DCustomShader::UniformValue::UniformValue()
    : m_nType(typeInt), m_nCount(0), m_pData(nullptr), m_bOnHeap(false), m_nHeapBytes(0)
{}

// The members start out empty because Assign reads them to decide about reuse and freeing. The
// data pointer itself can't be copied, since it may point into the source's own inline store.
K3DCustomShader::UniformValue::UniformValue(const UniformValue &value)
    : m_nType(typeInt), m_nCount(0), m_pData(nullptr), m_bOnHeap(false), m_nHeapBytes(0)
{
    if (value.m_pData != nullptr && value.m_nCount != 0)
        Assign(value.m_nType, value.m_pData, value.m_nCount);
}

K3DCustomShader::UniformValue &K3DCustomShader::UniformValue::operator=(const UniformValue &value)
{
    if (&value == this)
        return *this;
    if (value.m_pData == nullptr || value.m_nCount == 0)
        Clear();
    else
        Assign(value.m_nType, value.m_pData, value.m_nCount);
    return *this;
}

K3DCustomShader::UniformValue::~UniformValue()
{
    FreeHeap();
}

// Leaves type and count as they were, so a caller must set both afterwards to keep them in step
// with the null data pointer.
void K3DCustomShader::UniformValue::FreeHeap()
{
    // For a small value m_pData points into this object, which must not be handed to the heap;
    // m_bOnHeap tells the two cases apart.
    if (m_bOnHeap && m_pData != nullptr)
        nslHeapFree(nullptr, m_pData, 0);
    m_bOnHeap = false;
    m_nHeapBytes = 0;
    m_pData = nullptr;
}

void K3DCustomShader::UniformValue::Clear()
{
    FreeHeap();
    m_nType = typeInt;
    m_nCount = 0;
}

int K3DCustomShader::UniformValue::Assign(int32_t nType, const void *pData, uint32_t nCount)
{
    // The product needs 64 bits: 0x4000000 elements of typeMat4 make 2^32 bytes, which would be 0
    // in 32 bits and pass the limit below.
    const uint64_t nBytes = (uint64_t)nCount * GetElementSize(nType);
    // A known type with count 0 is accepted even with null data; the holder then keeps the type,
    // and its data pointer is the inline store rather than null.
    if (GetElementSize(nType) == 0 || nBytes > 0x7FFFFFFFu || (nBytes != 0 && pData == nullptr))
    {
        Clear();
        return 1;
    }
    // The source may lie in this holder's own store (a value assigned from
    // itself): the bytes are copied before any block is freed.
    if (nBytes > InlineBytes)
    {
        // One mat4 (64 bytes) stays inline, two (128) need a block. A later value of three mat3
        // (108 bytes) reuses that block, and m_nHeapBytes stays 128, so two mat4 fit again without
        // allocating.
        if (m_bOnHeap && m_nHeapBytes >= nBytes)
            nslMoveMemory(m_pData, pData, (uint32_t)nBytes);
        else
        {
            void *pBlock = nslHeapAllocate(nullptr, (uint32_t)nBytes, 0);
            if (pBlock == nullptr)
            {
                // The previous value is lost as well, so a failed call never leaves old data under
                // a new setting.
                Clear();
                return 1;
            }
            nslMoveMemory(pBlock, pData, (uint32_t)nBytes);
            FreeHeap();
            m_pData = pBlock;
            m_bOnHeap = true;
            m_nHeapBytes = (uint32_t)nBytes;
        }
    }
    else
    {
        if (nBytes != 0)
            nslMoveMemory(m_inline, pData, (uint32_t)nBytes);
        FreeHeap();
        // Must follow FreeHeap, which sets the pointer to null.
        m_pData = m_inline;
    }
    m_nType = nType;
    m_nCount = nCount;
    return 0;
}

//
// K3DCustomShader
//

K3DCustomShader::K3DCustomShader() {}

K3DCustomShader::~K3DCustomShader() {}

void K3DCustomShader::DeclareUniforms(const UniformDeclaration *pDeclarations, uint32_t n)
{
    // A null array declares nothing, whatever n says.
    for (uint32_t i = 0; pDeclarations != nullptr && i < n; ++i)
        DeclareUniform(pDeclarations[i].pwszName, pDeclarations[i].nType, pDeclarations[i].nCount);
}

int32_t K3DCustomShader::SetUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount)
{
    return SetUniform(FindUniform(pwszName), nType, pData, nCount);
}

int32_t K3DCustomShader::SetUniformInt(int32_t index, const int32_t *pValue)
{
    return SetUniform(index, typeInt, pValue, 1);
}

int32_t K3DCustomShader::SetUniformInt(const wchar_t *pwszName, const int32_t *pValues, uint32_t nCount)
{
    return SetUniform(pwszName, typeInt, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformFloat(int32_t index, const float *pValues, uint32_t nCount)
{
    return SetUniform(index, typeFloat, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformFloat(const wchar_t *pwszName, const float *pValues, uint32_t nCount)
{
    return SetUniform(pwszName, typeFloat, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformVec2(int32_t index, const float *pValues, uint32_t nCount)
{
    // nCount counts vectors, not floats: 3 stands for six floats at pValues.
    return SetUniform(index, typeVec2, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformVec2(const wchar_t *pwszName, const float *pValues, uint32_t nCount)
{
    return SetUniform(pwszName, typeVec2, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformVec3(int32_t index, const float *pValue)
{
    return SetUniform(index, typeVec3, pValue, 1);
}

int32_t K3DCustomShader::SetUniformVec3(const wchar_t *pwszName, const float *pValues, uint32_t nCount)
{
    return SetUniform(pwszName, typeVec3, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformVec4(int32_t index, const float *pValue)
{
    return SetUniform(index, typeVec4, pValue, 1);
}

int32_t K3DCustomShader::SetUniformVec4(const wchar_t *pwszName, const float *pValues, uint32_t nCount)
{
    return SetUniform(pwszName, typeVec4, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformMatrix3(int32_t index, const K3DFloatMatrix *pMatrices, uint32_t nCount)
{
    // Still passed on, so the caller gets the shader's own answer for an empty setting.
    if (pMatrices == nullptr || nCount == 0)
        return SetUniform(index, typeMat3, nullptr, 0);
    // One matrix is packed on the stack, more into a temporary array.
    float packed[9];
    float *pPacked = packed;
    if (nCount > 1)
    {
        const uint64_t nBytes = (uint64_t)nCount * sizeof(packed);
        // The limit also keeps i * 9 below from wrapping in 32 bits: at 36 bytes each, at most
        // 59652323 matrices pass.
        if (nBytes > 0x7FFFFFFFu)
            return 1;
        pPacked = static_cast<float *>(nslHeapAllocate(nullptr, (uint32_t)nBytes, 0));
        if (pPacked == nullptr)
            return 1;
    }
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const K3DFloatMatrix &m = pMatrices[i];
        // Matrices lie back to back without padding, so matrix 2 starts at float 18.
        float *p = pPacked + i * 9;
        p[0] = m.m00;
        p[1] = m.m01;
        p[2] = m.m02;
        p[3] = m.m10;
        p[4] = m.m11;
        p[5] = m.m12;
        p[6] = m.m20;
        p[7] = m.m21;
        p[8] = m.m22;
    }
    // The packed floats are gone once this function returns, so an implementation of SetUniform
    // must copy them during the call.
    const int32_t nResult = SetUniform(index, typeMat3, pPacked, nCount);
    if (pPacked != packed)
        nslHeapFree(nullptr, pPacked, 0);
    return nResult;
}

int32_t K3DCustomShader::SetUniformMatrix3(const wchar_t *pwszName, const K3DFloatMatrix *pMatrices, uint32_t nCount)
{
    return SetUniformMatrix3(FindUniform(pwszName), pMatrices, nCount);
}

int32_t K3DCustomShader::SetUniformMatrix4(int32_t index, const float *pValue)
{
    return SetUniform(index, typeMat4, pValue, 1);
}

int32_t K3DCustomShader::SetUniformMatrix4(const wchar_t *pwszName, const float *pValues, uint32_t nCount)
{
    return SetUniform(pwszName, typeMat4, pValues, nCount);
}

int32_t K3DCustomShader::SetUniformSampler(int32_t index, KGLImageObject *pImage)
{
    // The address is that of the parameter, valid only during the call, so SetUniform has to copy
    // the image pointer out. No reference to the image is taken here.
    return SetUniform(index, typeSampler, &pImage, 1);
}

int32_t K3DCustomShader::SetUniformSampler(const wchar_t *pwszName, KGLImageObject *pImage)
{
    return SetUniform(pwszName, typeSampler, &pImage, 1);
}

int32_t K3DCustomShader::SetUniformSampler(int32_t index, KGLImageObject *const *ppImages, uint32_t nCount)
{
    return SetUniform(index, typeSampler, ppImages, nCount);
}

int32_t K3DCustomShader::SetUniformSampler(const wchar_t *pwszName, KGLImageObject *const *ppImages, uint32_t nCount)
{
    return SetUniform(pwszName, typeSampler, ppImages, nCount);
}

} // namespace KovaraGL
