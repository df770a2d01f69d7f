// The default shader:
// - building the three variants from source against loading them from
//   their program binaries (reported);
// - fragments per second of the lit Phong variant with 1, 4 and 8 point
//   lights at 640 x 480 against the non-shading variant (reported: the
//   cost of lighting).
// Run with MESA_SHADER_CACHE_DIR at a fresh folder so the driver's own cache
// does not serve the builds.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_timing.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovaragl/opengl/k3d_shader_binary.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>

using namespace KovaraGL;

namespace {

// Adapts a plain function pointer and its argument to the procedure interface, so one type can
// carry any callable that OnContext is given.
struct Call : NSLObject, KSystem::KProcedure
{
    void (*pfn)(void *);
    void *pArgument;
    int Execute() override
    {
        pfn(pArgument);
        return 0;
    }
};

// Runs a callable on the context thread and returns when it is done. The captureless lambda
// converts to a plain function pointer and casts the argument back to F. Both call and function
// live in this stack frame, so the post must stay synchronous; a queued one would leave the
// context thread with dangling pointers.
template <class F> void OnContext(KGLWin32OpenGLContext &context, F function)
{
    Call call;
    call.pfn = [](void *p) { (*static_cast<F *>(p))(); };
    call.pArgument = &function;
    context.PostProcedure(&call, K3DRenderDevice::procedureSync);
}

// Looks the name up as a slot, then asks the shader for that slot's location. GL ignores glUniform
// calls at location -1, so the callers do not test the result.
int Uniform(KGLOpenGLDefaultShader &s, const char *name)
{
    return s.GetUniformLocation((uint32_t)KGLOpenGLDefaultShader::FindUniformSlot(name));
}

// Draws frames full-screen quads into the bound 640 x 480 target with the
// given number of point lights (0: unlit) and answers the seconds taken.
double DrawFrames(KGLOpenGLDefaultShader &shader, int nLights, int nFrames)
{
    // The program has to be current first, because the glUniform calls below write to whichever
    // program is in use.
    GL::glUseProgram(shader.GetProgramName());
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // An identity matrix with its third row zeroed: x, y and w pass through and clip z becomes 0.
    // The quad's corners at z = 1 therefore land in the middle of the clip range.
    float flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const float identity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    GL::glUniformMatrix4fv(Uniform(shader, "u_mat4PerspectiveView"), 1, GL_TRUE, flat);
    GL::glUniformMatrix4fv(Uniform(shader, "u_mat4ModelView"), 1, GL_TRUE, identity);
    GL::glUniformMatrix4fv(Uniform(shader, "u_mat4CameraView"), 1, GL_TRUE, identity);
    GL::glUniformMatrix3fv(Uniform(shader, "u_mat3ModelViewForNormal"), 1, GL_FALSE, identity3);
    GL::glUniformMatrix3fv(Uniform(shader, "u_mat3CameraViewForNormal"), 1, GL_FALSE, identity3);
    GL::glUniform1f(Uniform(shader, "u_fpInverseNormal"), 1.0f);
    GL::glUniform1f(Uniform(shader, "u_fpEffectAlpha"), 1.0f);
    GL::glUniform1f(Uniform(shader, "u_fMaterialAlpha"), 1.0f);
    GL::glUniform1f(Uniform(shader, "u_fMaterialDiffusion"), 1.0f);
    GL::glUniform1f(Uniform(shader, "u_fMaterialDeepnessPow"), 1.0f);
    GL::glUniform3f(Uniform(shader, "u_vEffectMulColor"), 1, 1, 1);
    GL::glUniform3f(Uniform(shader, "u_vMaterialMulColor"), 0.5f, 0.5f, 0.5f);
    GL::glUniform3f(Uniform(shader, "u_vMaterialAddColor"), 0.5f, 0.5f, 0.5f);
    GL::glUniform3f(Uniform(shader, "u_vLightAmbientColorMul"), 1, 1, 1);
    GL::glUniform1i(Uniform(shader, "u_iEnableShadowmap"), -1);
    const float shade[2] = {1.0f, 0.0f};
    GL::glUniform1fv(Uniform(shader, "u_cosShadeCoefficient"), 2, shade);
    GL::glUniform1i(Uniform(shader, "u_bMaterialShading"), nLights > 0 ? 1 : 0);
    int types[8] = {};
    float colours[24], brightness[8], power[8], positions[24];
    for (int i = 0; i < 8; ++i)
    {
        // The arrays hold 8 lights, so nLights must not exceed 8. With nLights = 4 the types are
        // 4, 4, 4, 4, 0, 0, 0, 0; the remaining values are filled in for all 8 entries regardless.
        types[i] = i < nLights ? 4 : 0;
        brightness[i] = 1.0f;
        power[i] = 1.0f;
        for (int c = 0; c < 3; ++c)
        {
            colours[i * 3 + c] = 0.1f;
            // Lights step along the diagonal at z = 0.25; light 3, for example, sits at (0.3, 0.3,
            // 0.25). That is on the side of the quad at z = 1 towards which its normals (0, 0, -1)
            // point.
            positions[i * 3 + c] = c == 2 ? 0.25f : 0.1f * (float)i;
        }
    }
    GL::glUniform1i(Uniform(shader, "u_countLight"), nLights);
    GL::glUniform1iv(Uniform(shader, "u_typeLighting"), 8, types);
    GL::glUniform3fv(Uniform(shader, "u_vLightColor"), 8, colours);
    GL::glUniform1fv(Uniform(shader, "u_fpLightBrightness"), 8, brightness);
    GL::glUniform1fv(Uniform(shader, "u_fpLightAttenuationPower"), 8, power);
    GL::glUniform3fv(Uniform(shader, "u_vLightPosition"), 8, positions);
    const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    // The three rows of an identity transform are set as constant attributes. No array is enabled
    // for them, so every vertex reads the same value. The loop relies on the three attribute
    // numbers being consecutive.
    for (uint32_t i = 0; i < 3; ++i)
    {
        const int location = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_matInstancingModelView0 + i);
        if (location >= 0)
            GL::glVertexAttrib4fv((GLuint)location, rows[i]);
    }
    const int mul = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_vInstancingMulColor);
    if (mul >= 0)
        GL::glVertexAttrib4f((GLuint)mul, 1, 1, 1, 1);
    const float position[4][3] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    const float normal[4][3] = {{0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}};
    const GLubyte white[4][4] = {
        {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};
    const int p = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexPosition);
    const int n = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexNormal);
    const int c = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexMulColor);
    GL::glEnableVertexAttribArray((GLuint)p);
    // The pointers refer to client memory in this function's own arrays, so these arrays must
    // outlive every draw below. The same holds for the normals and colours.
    GL::glVertexAttribPointer((GLuint)p, 3, GL_FLOAT, GL_FALSE, 0, position);
    if (n >= 0)
    {
        GL::glEnableVertexAttribArray((GLuint)n);
        GL::glVertexAttribPointer((GLuint)n, 3, GL_FLOAT, GL_FALSE, 0, normal);
    }
    if (c >= 0)
    {
        GL::glEnableVertexAttribArray((GLuint)c);
        // GL_TRUE normalises the bytes, so 255 reaches the shader as 1.0.
        GL::glVertexAttribPointer((GLuint)c, 4, GL_UNSIGNED_BYTE, GL_TRUE, 0, white);
    }
    static const GLubyte s_indices[6] = {0, 1, 2, 0, 2, 3};
    // One untimed draw takes any first-use work in the driver out of the measurement, and glFinish
    // drains it before the clock starts.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, s_indices);
    glFinish();
    const double start = Now();
    for (int i = 0; i < nFrames; ++i)
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, s_indices);
    // Draw calls may only queue work, so the clock is read after glFinish; otherwise the figure
    // would cover little more than submission.
    glFinish();
    const double seconds = Now() - start;
    // The arrays are switched off before returning because their pointers refer to locals that are
    // about to disappear, and the next call sets them up afresh.
    GL::glDisableVertexAttribArray((GLuint)p);
    if (n >= 0)
        GL::glDisableVertexAttribArray((GLuint)n);
    if (c >= 0)
        GL::glDisableVertexAttribArray((GLuint)c);
    GL::glUseProgram(0);
    return seconds;
}

} // namespace

int main()
{
    KGLWin32OpenGLContext context;
    if (context.Start(nullptr) != 0)
    {
        printf("no OpenGL context: %s\n", context.GetFailure() != nullptr ? context.GetFailure() : "?");
        return 0;
    }
    // Everything up to the closing brace runs on the context thread in a single post, so the
    // shaders, the frame buffer and the draws all use the same current context.
    OnContext(context, [&] {
        // Builds from source, then loads from the binaries just made.
        KGLOpenGLDefaultShader *built[3] = {};
        K3DShaderBinary binaries[3];
        const double start = Now();
        for (int v = 0; v < 3; ++v)
        {
            built[v] = new KGLOpenGLDefaultShader(&context);
            built[v]->BuildProgram(v, nullptr);
        }
        const double build = Now() - start;
        bool bBinaries = context.HasProgramBinaryFormats();
        // Stops at the first variant whose binary cannot be read. The load is timed only when all
        // three are available, so both totals cover the same three variants.
        for (int v = 0; v < 3 && bBinaries; ++v)
            bBinaries = built[v]->GetProgramBinary(binaries[v]) == 0;
        if (bBinaries)
        {
            const double loadStart = Now();
            for (int v = 0; v < 3; ++v)
            {
                // A fresh shader object is used for each load, leaving the built ones intact for
                // the drawing below. The load time thus includes creating and releasing these
                // objects.
                KGLOpenGLDefaultShader loaded(&context);
                loaded.LoadProgramBinary(binaries[v], nullptr);
                loaded.ReleaseShader();
            }
            const double load = Now() - loadStart;
            printf("three variants: build from source %.1f ms, load from binaries %.1f ms, ratio %.1f\n", build * 1e3,
                   load * 1e3, build / load);
        }
        else
            printf("three variants: build from source %.1f ms, no program binaries from this driver\n", build * 1e3);

        // Fragments per second at 640 x 480.
        GLuint frameBuffer = 0, colour = 0;
        GL::glGenFramebuffers(1, &frameBuffer);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
        GL::glGenRenderbuffers(1, &colour);
        GL::glBindRenderbuffer(GL_RENDERBUFFER, colour);
        GL::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 640, 480);
        GL::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        // The viewport matches the render buffer, so each quad covers every pixel once: 640 x 480
        // x 20 frames gives 6,144,000 fragments.
        glViewport(0, 0, 640, 480);
        glDisable(GL_DEPTH_TEST);
        const int nFrames = 20;
        const double fragments = 640.0 * 480.0 * nFrames;
        // The unlit run on variant 0 is the baseline. If it took 0.01 s, the line below would
        // print 614.40 Mfragments/s.
        const double none = DrawFrames(*built[0], 0, nFrames);
        printf("non shading: %.2f Mfragments/s\n", fragments / none * 1e-6);
        for (int nLights : {1, 4, 8})
        {
            // Lit runs use variant 2. They draw the same number of fragments as the baseline, so
            // dividing the baseline's time by theirs gives their share of its throughput: 0.01 s
            // against 0.04 s prints 0.25.
            const double lit = DrawFrames(*built[2], nLights, nFrames);
            printf("phong, %d point light%s: %.2f Mfragments/s, %.2f of non shading\n", nLights, nLights > 1 ? "s" : "",
                   fragments / lit * 1e-6, none / lit);
        }
        GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::glDeleteFramebuffers(1, &frameBuffer);
        GL::glDeleteRenderbuffers(1, &colour);
        // The built shaders are needed until the last DrawFrames call, and they are released here
        // because their GL objects must go while the context is still running on this thread.
        for (KGLOpenGLDefaultShader *pShader : built)
        {
            pShader->ReleaseShader();
            delete pShader;
        }
    });
    context.Stop();
    return 0;
}
