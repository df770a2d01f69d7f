/*
 * Gives typed shortcuts for setting custom-shader uniforms, all of which end in the virtual
 * SetCustomShaderUniform that a derived class supplies. Scalars, vectors and the texture number go
 * on in place with a type tag, while matrices are first repacked into a temporary float array.
 * Nothing is stored here, so the result is whatever the virtual call returns, apart from a failed
 * allocation.
 */
#include "common/kovaragl/k3d_render_buffer_interface.h"

#include "common/kovaragl/k3d_raw_block.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DRenderBufferInterface, KSystem::KObject)

namespace KovaraGL {

K3DRenderBufferInterface::~K3DRenderBufferInterface() {}

int32_t K3DRenderBufferInterface::SetUniformInt(const wchar_t *pwszName, const int32_t *pData, uint32_t nCount)
{
    return SetCustomShaderUniform(pwszName, uniformInt, pData, nCount);
}

int32_t K3DRenderBufferInterface::SetUniformFloat(const wchar_t *pwszName, const float *pData, uint32_t nCount)
{
    return SetCustomShaderUniform(pwszName, uniformFloat, pData, nCount);
}

int32_t K3DRenderBufferInterface::SetUniformVector2(const wchar_t *pwszName, const float *pData, uint32_t nCount)
{
    // The count goes on unscaled; only the type tag tells the receiver how the floats group.
    return SetCustomShaderUniform(pwszName, uniformVector2D, pData, nCount);
}

int32_t K3DRenderBufferInterface::SetUniformVector3(const wchar_t *pwszName, const float *pData, uint32_t nCount)
{
    return SetCustomShaderUniform(pwszName, uniformVector3D, pData, nCount);
}

int32_t K3DRenderBufferInterface::SetUniformVector4(const wchar_t *pwszName, const float *pData, uint32_t nCount)
{
    return SetCustomShaderUniform(pwszName, uniformVector4D, pData, nCount);
}

int32_t K3DRenderBufferInterface::SetUniformMatrices3x3(const wchar_t *pwszName, const K3DFloatMatrix *pMatrices,
                                                        uint32_t nCount)
{
    // AllocateRawBlock returns null for a count of 0, which would read as a failure below; here
    // pMatrices is not touched.
    if (nCount == 0)
        return SetCustomShaderUniform(pwszName, uniformMatrix3x3, nullptr, 0);
    float *pColumns = static_cast<float *>(AllocateRawBlock(nCount, 9 * sizeof(float)));
    if (pColumns == nullptr)
        return 1;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        const K3DFloatMatrix &m = pMatrices[i];
        // The block limit of 0x40000000 bytes allows at most 29826161 matrices of 36 bytes, so 9 *
        // i cannot wrap in 32 bits.
        float *p = pColumns + 9 * i;
        p[0] = m.m00, p[1] = m.m10, p[2] = m.m20;
        p[3] = m.m01, p[4] = m.m11, p[5] = m.m21;
        p[6] = m.m02, p[7] = m.m12, p[8] = m.m22;
    }
    const int32_t nResult = SetCustomShaderUniform(pwszName, uniformMatrix3x3, pColumns, nCount);
    // The array ends here, so an implementation that needs the values later must copy them during
    // the call.
    nsl_stub_free(pColumns);
    return nResult;
}

int32_t K3DRenderBufferInterface::SetUniformMatrices(const wchar_t *pwszName, const K4DFloatMatrix *pMatrices,
                                                     uint32_t nCount)
{
    if (nCount == 0)
        return SetCustomShaderUniform(pwszName, uniformMatrix4x4, nullptr, 0);
    float *pColumns = static_cast<float *>(AllocateRawBlock(nCount, 16 * sizeof(float)));
    if (pColumns == nullptr)
        return 1;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        float *p = pColumns + 16 * i;
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row)
                p[4 * col + row] = pMatrices[i].m[row][col];
    }
    const int32_t nResult = SetCustomShaderUniform(pwszName, uniformMatrix4x4, pColumns, nCount);
    nsl_stub_free(pColumns);
    return nResult;
}

int32_t K3DRenderBufferInterface::SetUniformTexture(const wchar_t *pwszName, int32_t nTexture)
{
    // Points at the by-value parameter, valid only until this call returns.
    return SetCustomShaderUniform(pwszName, uniformTexture, &nTexture, 1);
}

} // namespace KovaraGL
