// The device-neutral face of a render device's shaders.
//
// A render device hands out its built-in shaders and the custom shaders it
// builds from descriptors as K3DCustomShader objects.  Callers that do not
// know the device's shading language declare, look up and set uniforms
// through this face; the built-in effect shaders offer typed parameter
// interfaces besides, reached by run-time cast of the shader object.
//
// The uniform type codes and the value holder UniformValue are also what the
// render buffers and scene spaces keep uniform settings in.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "common/kovara/ksys_string.h"
#include "win32/kovara/ksys_critical_section.h"

#include <cstdint>

struct K3DFloatMatrix;

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT K3DCustomShader : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(K3DCustomShader)

public:
    // Uniform type codes; the words are those of a shader descriptor's
    // uniform element.
    enum UniformType : int32_t
    {
        typeInt = 0,     // "int", 4 bytes
        typeFloat = 1,   // "float", 4 bytes
        typeVec2 = 2,    // "vec2", 8 bytes
        typeVec3 = 3,    // "vec3", 12 bytes
        typeVec4 = 4,    // "vec4", 16 bytes
        typeMat2 = 5,    // "mat2", 16 bytes
        typeMat3 = 6,    // "mat3", 36 bytes
        typeMat4 = 7,    // "mat4", 64 bytes
        typeSampler = 8, // "sampler", one image pointer (not owned)
        typeCount = 9,
    };

    // Bytes of one element of the type; 0 for a code outside the table.
    static uint32_t GetElementSize(int32_t nType);

    // One uniform setting: up to 64 bytes inline, larger values in a heap
    // block the holder owns.
    class NSL_EXPORT UniformValue
    {
    public:
        enum : uint32_t
        {
            InlineBytes = 64,
        };

        UniformValue();
        // Copies type, count and bytes; a source without data or with count
        // 0 gives an empty holder.
        UniformValue(const UniformValue &value);
        UniformValue &operator=(const UniformValue &value);
        ~UniformValue();

        // Stores count elements of the type from data.  0 stored; 1 when the
        // type is unknown, the size overflows or memory runs out (the holder
        // is then empty).
        int Assign(int32_t nType, const void *pData, uint32_t nCount);
        // Back to the empty holder.
        void Clear();

        int32_t GetType() const { return m_nType; }
        uint32_t GetCount() const { return m_nCount; }
        const void *GetData() const { return m_pData; }
        uint32_t GetByteSize() const { return m_nCount * GetElementSize(m_nType); }
        bool IsOnHeap() const { return m_bOnHeap; }

    private:
        void FreeHeap();

        int32_t m_nType;
        uint32_t m_nCount;
        void *m_pData;
        alignas(8) uint8_t m_inline[InlineBytes];
        bool m_bOnHeap;
        // Room of the heap block, so that a smaller later value reuses it.
        uint32_t m_nHeapBytes;
    };

    // One record of DeclareUniforms.
    struct UniformDeclaration
    {
        const wchar_t *pwszName;
        int32_t nType;
        uint32_t nCount;
    };

    K3DCustomShader();
    virtual ~K3DCustomShader();

    // Frees the device objects; runs on the device's thread.
    virtual void ReleaseShader() = 0;
    // The log of the last compile or link.
    virtual KSystem::KString GetCompileLog() = 0;
    // The joined source of the stage that failed.
    virtual KSystem::KString GetErrorSource() = 0;
    virtual void DeclareUniform(const wchar_t *pwszName, int32_t nType, uint32_t nCount) = 0;
    // The index of a declared uniform, -1 when it was never declared.
    virtual int32_t FindUniform(const wchar_t *pwszName) = 0;
    // 0 stored, 1 refused (unknown index, wrong type, too many elements).
    virtual int32_t SetUniform(int32_t index, int32_t nType, const void *pData, uint32_t nCount) = 0;

    // Helpers, each one call of the operations above.
    void DeclareUniforms(const UniformDeclaration *pDeclarations, uint32_t n);
    int32_t SetUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount);
    int32_t SetUniformInt(int32_t index, const int32_t *pValue);
    int32_t SetUniformInt(const wchar_t *pwszName, const int32_t *pValues, uint32_t nCount);
    int32_t SetUniformFloat(int32_t index, const float *pValues, uint32_t nCount);
    int32_t SetUniformFloat(const wchar_t *pwszName, const float *pValues, uint32_t nCount);
    int32_t SetUniformVec2(int32_t index, const float *pValues, uint32_t nCount);
    int32_t SetUniformVec2(const wchar_t *pwszName, const float *pValues, uint32_t nCount);
    int32_t SetUniformVec3(int32_t index, const float *pValue);
    int32_t SetUniformVec3(const wchar_t *pwszName, const float *pValues, uint32_t nCount);
    int32_t SetUniformVec4(int32_t index, const float *pValue);
    int32_t SetUniformVec4(const wchar_t *pwszName, const float *pValues, uint32_t nCount);
    // Packs each matrix's three rows of four floats into nine floats (the
    // fourth float of every row dropped) and sets them as type mat3; 1
    // without a call when the packing room cannot be had.
    int32_t SetUniformMatrix3(int32_t index, const K3DFloatMatrix *pMatrices, uint32_t nCount);
    int32_t SetUniformMatrix3(const wchar_t *pwszName, const K3DFloatMatrix *pMatrices, uint32_t nCount);
    int32_t SetUniformMatrix4(int32_t index, const float *pValue);
    int32_t SetUniformMatrix4(const wchar_t *pwszName, const float *pValues, uint32_t nCount);
    int32_t SetUniformSampler(int32_t index, KGLImageObject *pImage);
    int32_t SetUniformSampler(const wchar_t *pwszName, KGLImageObject *pImage);
    int32_t SetUniformSampler(int32_t index, KGLImageObject *const *ppImages, uint32_t nCount);
    int32_t SetUniformSampler(const wchar_t *pwszName, KGLImageObject *const *ppImages, uint32_t nCount);

    // The shader's own section: users that set several parameters and
    // apply them as one (a drawer handing over an image and a matrix) hold
    // it from the first setter through the apply.
    KSystem::KCriticalSection &GetShaderSection() { return m_csShader; }

protected:
    // Held by implementations while they upload or clear stored values.
    KSystem::KCriticalSection m_csShader;
};

} // namespace KovaraGL
