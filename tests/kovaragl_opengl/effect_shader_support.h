// Helpers of the effect-shader tests: a sink that copies what
// ApplyUniforms hands over, a shader's stored uniform values, members
// compiled on the live context, float pictures and full-screen renders.
#pragma once

#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "common/kovaragl/opengl/kgl_opengl_custom_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "tests/kovaragl_opengl/default_shader_support.h"
#include "tests/threed/support/triangle_list_capture.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace EffectTest {

using namespace KovaraGL;
using namespace GLShaderTest;

typedef K3DRenderDevice::DescriptionBlock Block;

// What ApplyUniforms hands over, values copied.
struct Setting
{
    std::wstring name;
    int32_t type;
    uint32_t count;
    std::vector<float> values;
    const void *pointer;
};

class SettingSink : public threed_test::RecordingRenderSink
{
public:
    std::vector<Setting> settings;
    int32_t SetCustomShaderUniform(const wchar_t *pwszName, int32_t nType, const void *pData, uint32_t nCount) override
    {
        Setting s{pwszName, nType, nCount, {}, nullptr};
        if (nType == K3DCustomShader::typeSampler)
            s.pointer = *static_cast<const void *const *>(pData);
        else
        {
            const uint32_t n = nCount * K3DCustomShader::GetElementSize(nType) / 4;
            s.values.resize(n);
            memcpy(s.values.data(), pData, n * 4);
        }
        settings.push_back(s);
        return 0;
    }
};

// The values a shader's record holds for a name (floats), empty when it
// is not declared.
inline std::vector<float> Stored(KGLOpenGLCustomShader &s, const wchar_t *pwszName)
{
    const int32_t i = s.FindUniform(pwszName);
    if (i < 0)
        return {};
    const KGLOpenGLCustomShader::UniformRecord *p = s.GetUniformRecord((uint32_t)i);
    std::vector<float> v(p->value.GetByteSize() / 4);
    memcpy(v.data(), p->value.GetData(), v.size() * 4);
    return v;
}

#define LIVE_OR_SKIP()                                                                                                 \
    std::string failure;                                                                                               \
    KGLWin32OpenGLContext *pLive = LiveContext(&failure);                                                              \
    if (pLive == nullptr)                                                                                              \
    GTEST_SKIP() << "no OpenGL context: " << failure

// A member compiled with its own descriptor on the live context (from this
// thread), released there and deleted at the end of the scope.
template <class T> struct Built
{
    explicit Built(KGLWin32OpenGLContext *p) : pContext(p), pShader(new T(p))
    {
        Block b;
        T::Describe(b);
        nResult = p->CompileCustomShader(pShader, b, nullptr);
    }
    ~Built()
    {
        RunOnLive([&] {
            pShader->EndShader();
            pShader->ReleaseShader();
        });
        delete pShader;
    }
    T *operator->() { return pShader; }
    KGLWin32OpenGLContext *pContext;
    T *pShader;
    int nResult;
};

// A float picture (rows from the bottom) as a nearest, edge-clamped
// texture on the unit.
inline GLuint Picture(int unit, int w, int h, const std::vector<float> &rgba)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    GL::glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, rgba.data());
    GL::glActiveTexture(GL_TEXTURE0);
    return texture;
}

// The material texture on unit 0 (and the luminous one on unit 1 when
// bLuminous) with unit scale and no base.
inline void BindPictures(KGLOpenGLDefaultShader &s, bool bLuminous)
{
    Uniform1i(s, "u_bMaterialTexture", 1);
    Uniform1i(s, "u_samplerMaterialTexture", 0);
    Uniform2f(s, "u_vMaterialTextureScale", 1, 1);
    Uniform2f(s, "u_vMaterialTextureBase", 0, 0);
    Uniform1f(s, "u_fpLuminousTexture", bLuminous ? 1.0f : 0.0f);
    Uniform1i(s, "u_samplerLuminousTexture", 1);
    Uniform2f(s, "u_vLuminousTextureScale", 1, 1);
    Uniform2f(s, "u_vLuminousTextureBase", 0, 0);
}

// Draws the quad into a w x h float target on the context thread; the
// pixels, rows from the bottom.
inline std::vector<float> Render(KGLOpenGLCustomShader &shader, int w, int h, const QuadVertices &quad,
                                 const std::function<void(KGLOpenGLDefaultShader &)> &set)
{
    std::vector<float> pixels;
    RunOnLive([&] {
        FloatTarget target(w, h, 1);
        target.Bind();
        DrawQuad(shader, quad, [&](KGLOpenGLDefaultShader &s) {
            set(s);
            shader.FlushUniforms();
        });
        pixels = target.Read(0);
        target.Unbind();
    });
    return pixels;
}

inline std::vector<float> Gray(const std::vector<float> &values)
{
    std::vector<float> rgba;
    for (float v : values)
        rgba.insert(rgba.end(), {v, v, v, 1.0f});
    return rgba;
}

} // namespace EffectTest
