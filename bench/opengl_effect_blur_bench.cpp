// The two-pass Gaussian blur of a 1920 x 1080 picture through the
// "GAUSSIAN_BLUR_1X9" effect shader (a horizontal pass into one target, a
// vertical pass into another) against the image library's own separable
// Gaussian blur of the same picture with the same 17-tap reach, in the same
// run; Mpixel/s of each (reported).  The OpenGL figure is given for the two
// passes alone and with the picture's upload and read-back.  Under Wine
// this is Mesa's software renderer.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_gl_context.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_gaussian_blur.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

// The textures, viewport, texel steps and Mpixel count take their size from these two, so changing
// them rescales the whole benchmark consistently.
const int W = 1920, H = 1080;

using bench_gl::OnContext;

// Resolves a name in two steps, name to slot and slot to the program's location. OpenGL silently
// ignores a glUniform call on location -1, so a uniform the linker dropped does no harm.
int Uniform(KGLOpenGLDefaultShader &s, const char *name)
{
    return s.GetUniformLocation((uint32_t)KGLOpenGLDefaultShader::FindUniformSlot(name));
}

// With null pixels this just allocates storage, which is how the two render targets are made. The
// new texture stays bound on the active unit.
GLuint Texture(const void *pPixels)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // There is a single mip level, and the default minifying filter expects a full chain, so
    // without this setting the texture would be incomplete for sampling.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // Taps that fall outside the picture repeat its border texel instead of wrapping round to the
    // opposite side.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are W * 4 = 7680 bytes, a multiple of the default unpack alignment of 4, so the tightly
    // packed source needs no row padding.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, W, H, 0, GL_BGRA, GL_UNSIGNED_BYTE, pPixels);
    return texture;
}

// The frame buffer has a colour attachment and nothing else, and it is still bound on return.
GLuint FrameBuffer(GLuint texture)
{
    GLuint frameBuffer = 0;
    GL::glGenFramebuffers(1, &frameBuffer);
    GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
    GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    return frameBuffer;
}

// One pass of the shader from the source texture into the frame buffer.
void Pass(KGLOpenGLGaussianBlurShader &shader, GLuint source, GLuint target, double dx, double dy)
{
    GL::glBindFramebuffer(GL_FRAMEBUFFER, target);
    glViewport(0, 0, W, H);
    glBindTexture(GL_TEXTURE_2D, source);
    // The direction differs between the two passes, so it is set and flushed before each draw;
    // without the flush ahead of the draw the pass could run with the other pass's direction.
    shader.SetSamplingDirection(dx, dy);
    shader.FlushUniforms();
    static const GLubyte s_indices[6] = {0, 1, 2, 0, 2, 3};
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, s_indices);
}

} // namespace

// A missing context or shader ends the run with exit code 0, so a machine without them does not
// count as a failure; failing to get image buffers returns 1.
int main()
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 0;
    }
    KGLOpenGLGaussianBlurShader *pBlur =
        KSystem::TypedCast<KGLOpenGLGaussianBlurShader>(context.GetShader(L"GAUSSIAN_BLUR_1X9"));
    if (pBlur == nullptr)
    {
        printf("GAUSSIAN_BLUR_1X9 could not be built\n");
        return 0;
    }
    // Comparable kernels: the shader's weight of tap i is exp(-0.5 (2i + 1)^2
    // / d^2), about a deviation of d / 2 texels; the library's spread is the
    // variance in pixels.
    const double deviation = 4.0;
    pBlur->SetDeviation(deviation);

    KGLImageInfo info;
    info.format = formatARGB;
    info.depth = 32;
    info.width = W;
    info.height = H;
    KGLImageBuffer *pSource = kglCreateImageBuffer(&info, 0, 0);
    KGLImageBuffer *pTemp = kglCreateImageBuffer(&info, 0, 0);
    KGLImageBuffer *pDest = kglCreateImageBuffer(&info, 0, 0);
    if (pSource == nullptr || pTemp == nullptr || pDest == nullptr)
    {
        printf("no image buffers\n");
        return 1;
    }
    // The fixed seed gives the same noise picture on every run. The top byte is taken because the
    // low bits of a generator modulo 2^32 repeat after very short periods.
    uint32_t seed = 12345;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W * 4; ++x)
        {
            seed = seed * 1103515245u + 12345u;
            pSource->ptrBuffer[y * pSource->pitchLine + x] = (uint8_t)(seed >> 24);
        }
    // The image buffer may have a pitch wider than its pixels, while OpenGL is given tight rows,
    // so the picture is repacked into 1920 * 1080 * 4 = 8,294,400 bytes.
    std::vector<uint8_t> pixels((size_t)W * H * 4);
    for (int y = 0; y < H; ++y)
        memcpy(&pixels[(size_t)y * W * 4], pSource->ptrBuffer + y * pSource->pitchLine, (size_t)W * 4);

    const int nRounds = 5;
    // The variance is 4 * 4 / 4 = 4, a deviation of 2 pixels, which equals the shader's d / 2.
    // Radius 8 gives 8 + 1 + 8 = 17 taps.
    const double library =
        BestOf(nRounds, [&] { kglGaussianBlur(pDest, pSource, (float)(deviation * deviation / 4.0), pTemp, 8); });

    // Both are filled in by reference inside the callback and divided by after it, so the callback
    // must have finished by then.
    double passes = 0, whole = 0;
    OnContext(context, [&] {
        GLuint source = Texture(pixels.data());
        GLuint middle = Texture(nullptr), result = Texture(nullptr);
        GLuint middleBuffer = FrameBuffer(middle), resultBuffer = FrameBuffer(result);
        // Blending would mix a pass with what the target already holds, and each pass has to
        // replace it.
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        GL::glUseProgram(pBlur->GetProgramName());
        KGLOpenGLDefaultShader &s = *pBlur;
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // The zero third row turns (x, y, 1, 1) into (x, y, 0, 1), which puts the quad in the
        // middle of the clip range.
        const float flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        GL::glUniformMatrix4fv(Uniform(s, "u_mat4PerspectiveView"), 1, GL_TRUE, flat);
        GL::glUniformMatrix4fv(Uniform(s, "u_mat4ModelView"), 1, GL_TRUE, identity);
        GL::glUniform1i(Uniform(s, "u_bMaterialTexture"), 1);
        // Sampler 0 means texture unit 0, the unit made active before the passes bind their
        // sources.
        GL::glUniform1i(Uniform(s, "u_samplerMaterialTexture"), 0);
        GL::glUniform2f(Uniform(s, "u_vMaterialTextureScale"), 1.0f, 1.0f);
        GL::glUniform2f(Uniform(s, "u_vMaterialTextureBase"), 0.0f, 0.0f);
        GL::glUniform1f(Uniform(s, "u_fpEffectAlpha"), 1.0f);
        GL::glUniform3f(Uniform(s, "u_vEffectMulColor"), 1, 1, 1);
        GL::glUniform1f(Uniform(s, "u_fpInverseNormal"), 1.0f);
        // The instance matrix comes from constant attribute values, which apply to all vertices
        // while no array is enabled at those locations. A negative location means the program does
        // not use the attribute.
        const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
        for (uint32_t i = 0; i < 3; ++i)
        {
            const int location = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_matInstancingModelView0 + i);
            if (location >= 0)
                GL::glVertexAttrib4fv((GLuint)location, rows[i]);
        }
        const int mulInstance = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vInstancingMulColor);
        if (mulInstance >= 0)
            GL::glVertexAttrib4f((GLuint)mulInstance, 1, 1, 1, 1);
        // No vertex buffer is bound, so OpenGL reads these arrays at draw time and they must
        // outlive the last draw. Corners at -1 and 1 with coordinates 0 and 1 map one texel to one
        // target pixel.
        const float position[4][3] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
        const float coord[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        const GLubyte white[4][4] = {
            {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};
        const int p = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexPosition);
        const int t = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vTextureCoord);
        const int c = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexMulColor);
        GL::glEnableVertexAttribArray((GLuint)p);
        GL::glVertexAttribPointer((GLuint)p, 3, GL_FLOAT, GL_FALSE, 0, position);
        GL::glEnableVertexAttribArray((GLuint)t);
        GL::glVertexAttribPointer((GLuint)t, 2, GL_FLOAT, GL_FALSE, 0, coord);
        if (c >= 0)
        {
            GL::glEnableVertexAttribArray((GLuint)c);
            GL::glVertexAttribPointer((GLuint)c, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, white);
        }
        GL::glActiveTexture(GL_TEXTURE0);

        auto blur = [&] {
            Pass(*pBlur, source, middleBuffer, 1.0 / W, 0.0);
            Pass(*pBlur, middle, resultBuffer, 0.0, 1.0 / H);
        };
        // An untimed run first, finished before the clock starts, keeps first-use costs out of the
        // figures.
        blur();
        glFinish();
        passes = BestOf(nRounds, [&] {
            blur();
            // Draw calls may return before the work is done; waiting here makes the time cover the
            // rendering itself.
            glFinish();
        });
        whole = BestOf(nRounds, [&] {
            // The last pass left the middle texture bound, so without this the upload would land
            // there.
            glBindTexture(GL_TEXTURE_2D, source);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
            blur();
            // The second pass left its frame buffer bound, so this reads the final result, and it
            // waits for the rendering without a glFinish. The read replaces the pixels that the
            // next round uploads; the byte count stays the same.
            glReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
        });
        // The attribute pointers refer to arrays local to this callback, so they are switched off
        // before it returns.
        GL::glDisableVertexAttribArray((GLuint)p);
        GL::glDisableVertexAttribArray((GLuint)t);
        if (c >= 0)
            GL::glDisableVertexAttribArray((GLuint)c);
        GL::glUseProgram(0);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::glDeleteFramebuffers(1, &middleBuffer);
        GL::glDeleteFramebuffers(1, &resultBuffer);
        glDeleteTextures(1, &source);
        glDeleteTextures(1, &middle);
        glDeleteTextures(1, &result);
    });
    const double mpixels = (double)W * H * 1e-6;
    printf("image library Gaussian blur (radius 8): %.1f Mpixel/s\n", mpixels / library);
    // The second figure is a ratio of times, so above 1 means the shader is faster: 0.020 s for
    // the library against 0.010 s for the passes prints 2.00.
    printf("GAUSSIAN_BLUR_1X9, two passes: %.1f Mpixel/s, %.2f of the library\n", mpixels / passes, library / passes);
    printf("GAUSSIAN_BLUR_1X9 with upload and read-back: %.1f Mpixel/s, %.2f of the library\n", mpixels / whole,
           library / whole);
    kglReleaseImageBuffer(pSource);
    kglReleaseImageBuffer(pTemp);
    kglReleaseImageBuffer(pDest);
    context.Stop();
    return 0;
}
