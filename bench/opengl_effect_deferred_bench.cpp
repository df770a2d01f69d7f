// The deferred-shading effect passes at 640 x 360: the screen-space GI
// sampler ("DEFAULT_SSGI_SAMPPLER", 8 occlusion and 8 light samples a
// pixel) and the deferred light of one point light with air scattering
// ("DELAY_LIGHT", two targets), each drawn over a G-buffer of float layers
// made here; ms a pass and Mpixel/s (reported; no other implementation to
// compare with runs here).  Under Wine this is Mesa's software renderer.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_gl_context.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/kgl_opengl_effect_shaders_lighting.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

using namespace KovaraGL;

namespace {

// Layers, targets and viewport share this size, so a G-buffer texel lines up with one target
// pixel.
const int W = 640, H = 360;

using bench_gl::OnContext;

// An empty vector allocates a layer without contents, for use as a target. Otherwise it must hold
// W * H * 4 = 921,600 floats, since OpenGL reads that many without checking.
GLuint Layer(const std::vector<float> &rgba)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The 32-bit float format stores values unclamped, so the negative clear colour used later for
    // the drawing check survives.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, W, H, 0, GL_RGBA, GL_FLOAT, rgba.empty() ? nullptr : rgba.data());
    return texture;
}

// A G-buffer of a wavy wall: depth, normal, emission, diffusion, specular
// and colour layers.
struct GBuffer
{
    // The struct owns these six texture names and deletes them in its destructor, so it must not
    // be copied.
    GLuint depth, normal, emission, diffusion, specular, color;

    // Builds the layers in memory and then uploads them, so an OpenGL context has to be current
    // here and again when the object is destroyed.
    GBuffer()
    {
        std::vector<float> d, n, e, f, s, c;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
            {
                // The wall's distance swings between 3 and 5 around a mean of 4.
                const float z = 4.0f + std::sin(x * 0.05f) * std::cos(y * 0.07f);
                // This is the window depth that the perspective matrix in main gives: clip z is z
                // - 1 and w is z, so the depth is 0.5 + 0.5 * (z - 1) / z = 1 - 0.5 / z. At z = 4
                // that makes 0.875.
                const float sample = 1.0f - 0.5f / z;
                d.insert(d.end(), {sample, sample, sample, 1});
                const float nx = std::cos(x * 0.05f) * 0.3f, ny = std::sin(y * 0.07f) * 0.3f;
                const float l = std::sqrt(nx * nx + ny * ny + 1);
                // The unit normal is packed from the range -1 to 1 into 0 to 1. One pointing
                // straight along negative z, (0, 0, -1), is stored as (0.5, 0.5, 0).
                n.insert(n.end(), {nx / l * 0.5f + 0.5f, ny / l * 0.5f + 0.5f, -1 / l * 0.5f + 0.5f, 1});
                // Red emitting stripes four pixels wide repeat each 64 columns, at x = 0 to 3, 64
                // to 67 and so on, ten across the picture.
                e.insert(e.end(), {(x % 64) < 4 ? 1.0f : 0.0f, 0, 0, 1});
                f.insert(f.end(), {0.8f, 0.7f, 0.6f, 1});
                s.insert(s.end(), {0.5f, 0.25f, 0.125f, 1});
                c.insert(c.end(), {0.5f, 0.5f, 0.5f, 1});
            }
        depth = Layer(d);
        normal = Layer(n);
        emission = Layer(e);
        diffusion = Layer(f);
        specular = Layer(s);
        color = Layer(c);
    }
    ~GBuffer()
    {
        for (GLuint t : {depth, normal, emission, diffusion, specular, color})
            glDeleteTextures(1, &t);
    }
};

// Binds a layer on the unit of the shader's sampler uniform.
void Bind(KGLOpenGLCustomShader &s, const wchar_t *pwszName, GLuint texture)
{
    // A shader without this sampler gives a negative index, and the layer is skipped.
    const int32_t i = s.FindUniform(pwszName);
    if (i < 0)
        return;
    // The unit is computed from the uniform's first slot rather than fixed here, so the layer goes
    // where the shader will look for it.
    GL::glActiveTexture(GL_TEXTURE0 + KGLOpenGLCustomShader::GetSlotUnit((uint32_t)s.GetUniformRecord(i)->firstSlot));
    glBindTexture(GL_TEXTURE_2D, texture);
    // The caller binds the material texture next without choosing a unit, so unit 0 must be active
    // again.
    GL::glActiveTexture(GL_TEXTURE0);
}

// The lookup goes through the slot table of the default shader, which the effect shaders share as
// their base.
int Uniform(KGLOpenGLDefaultShader &s, const char *name)
{
    return s.GetUniformLocation((uint32_t)KGLOpenGLDefaultShader::FindUniformSlot(name));
}

// The full-screen item's uniforms and vertices; the seconds of the best of
// five passes into the bound target.
double Time(KGLOpenGLCustomShader &shader, GLuint material, const std::function<void()> &bind)
{
    KGLOpenGLDefaultShader &s = shader;
    // glUniform calls act on the current program, so this has to come before the uniforms and the
    // flush.
    GL::glUseProgram(s.GetProgramName());
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const float flat[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    GL::glUniformMatrix4fv(Uniform(s, "u_mat4PerspectiveView"), 1, GL_TRUE, flat);
    GL::glUniformMatrix4fv(Uniform(s, "u_mat4ModelView"), 1, GL_TRUE, identity);
    GL::glUniform1i(Uniform(s, "u_bMaterialTexture"), 1);
    // The material sampler reads unit 0, where the material texture is bound further down.
    GL::glUniform1i(Uniform(s, "u_samplerMaterialTexture"), 0);
    GL::glUniform2f(Uniform(s, "u_vMaterialTextureScale"), 1.0f, 1.0f);
    GL::glUniform2f(Uniform(s, "u_vMaterialTextureBase"), 0.0f, 0.0f);
    GL::glUniform1f(Uniform(s, "u_fpEffectAlpha"), 1.0f);
    // The settings made in main, such as sample counts and the light, are sent here, once the
    // program is current and before the first draw.
    shader.FlushUniforms();
    // The layers go first, each leaving unit 0 active; the material is then bound on that unit.
    bind();
    glBindTexture(GL_TEXTURE_2D, material);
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
    // The draws read these arrays from client memory, so they must stay alive until the last pass
    // is finished.
    const float position[4][3] = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    const float coord[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const int p = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vVertexPosition);
    const int t = s.GetAttributeLocation(KGLOpenGLDefaultShader::a_vTextureCoord);
    GL::glEnableVertexAttribArray((GLuint)p);
    GL::glVertexAttribPointer((GLuint)p, 3, GL_FLOAT, GL_FALSE, 0, position);
    GL::glEnableVertexAttribArray((GLuint)t);
    GL::glVertexAttribPointer((GLuint)t, 2, GL_FLOAT, GL_FALSE, 0, coord);
    static const GLubyte s_indices[6] = {0, 1, 2, 0, 2, 3};
    auto pass = [&] {
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_BYTE, s_indices);
        // The wait is part of the timed pass; without it the time could cover little more than
        // queuing the draw.
        glFinish();
    };
    // One pass outside the timing absorbs first-use costs.
    pass();
    const double best = BestOf(5, pass);
    // A pass that drew nothing would time nothing.
    float centre[4] = {-1, -1, -1, -1};
    // If the draw leaves the centre untouched, the printout shows -1.000 four times. The array
    // starts at -1 as well, so a read that fails looks the same. The pixel comes from colour
    // attachment 0, the default read buffer of a frame buffer object.
    glClearColor(-1, -1, -1, -1);
    glClear(GL_COLOR_BUFFER_BIT);
    pass();
    glReadPixels(W / 2, H / 2, 1, 1, GL_RGBA, GL_FLOAT, centre);
    printf("centre pixel (%.3f, %.3f, %.3f, %.3f)\n", centre[0], centre[1], centre[2], centre[3]);
    GL::glDisableVertexAttribArray((GLuint)p);
    GL::glDisableVertexAttribArray((GLuint)t);
    GL::glUseProgram(0);
    shader.EndShader();
    return best;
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
    KGLOpenGLSSGISamplingShader *pSampler =
        KSystem::TypedCast<KGLOpenGLSSGISamplingShader>(context.GetShader(L"DEFAULT_SSGI_SAMPPLER"));
    KGLOpenGLDelayLightShader *pLight =
        KSystem::TypedCast<KGLOpenGLDelayLightShader>(context.GetShader(L"DELAY_LIGHT"));
    // Both shaders are needed before anything is measured; lacking either, the run ends with exit
    // code 0.
    if (pSampler == nullptr || pLight == nullptr)
    {
        printf("the deferred effect shaders could not be built\n");
        return 0;
    }
    // With rows applied to a column vector, clip z is z - 1 and w is z. This must agree with the
    // depth layer's formula, or the shaders would rebuild positions that do not lie on the wall.
    const float perspective[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 1, 0};
    pSampler->SetSamplePerspective(perspective);
    // The printed label "8 + 8 samples" is fixed text, so change it together with these counts.
    pSampler->SetAOSamplingCount(8);
    pSampler->SetGISamplingCount(8);
    pLight->SetSamplePerspective(perspective);
    K3DLightEntry light{};
    light.typeLight = lightTypePoint;
    light.rgbColor = 0x00FFE0C0;
    light.fpBrightness = 4;
    light.fpAttenuationPower = 2;
    // At a depth of 2.5 the light stands in front of the wall, whose nearest point is at 3.
    light.vecPosition = K3DFloatVector4(0.5, 0.25, 2.5, 0);
    light.vecDirection = K3DFloatVector4(0, 0, 1, 0);
    pLight->SetLight(light);
    pLight->SetDiffusionSpecular(1.0f, 1.0f);
    pLight->SetAirScattering(0.25f, 2.0f);

    double sampler = 0, deferred = 0;
    OnContext(context, [&] {
        // The G-buffer lives inside the callback so that its textures are created and deleted
        // while the context is current.
        GBuffer g;
        GLuint targets[2] = {Layer({}), Layer({})};
        GLuint frameBuffer = 0;
        GL::glGenFramebuffers(1, &frameBuffer);
        // This binding stays in force through both timings, which draw into whatever is bound.
        GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, targets[0], 0);
        GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, targets[1], 0);
        const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        glViewport(0, 0, W, H);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        // The sampler is timed with one target. The list starts with attachment 0, so the same
        // array serves both the one-target and the two-target case.
        GL::glDrawBuffers(1, buffers);
        sampler = Time(*pSampler, g.color, [&] {
            Bind(*pSampler, L"u_samplerDepth", g.depth);
            Bind(*pSampler, L"u_samplerNormal", g.normal);
            Bind(*pSampler, L"u_samplerEmission", g.emission);
            Bind(*pSampler, L"u_samplerDiffusion", g.diffusion);
            Bind(*pSampler, L"u_samplerSpecular", g.specular);
        });
        GL::glDrawBuffers(2, buffers);
        // Here the diffusion layer is passed as the material texture on unit 0, so it is not bound
        // by name as it was for the sampler.
        deferred = Time(*pLight, g.diffusion, [&] {
            Bind(*pLight, L"u_samplerDepth", g.depth);
            Bind(*pLight, L"u_samplerNormal", g.normal);
            Bind(*pLight, L"u_samplerSpecular", g.specular);
        });
        GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::glDeleteFramebuffers(1, &frameBuffer);
        glDeleteTextures(2, targets);
    });
    const double mpixels = (double)W * H * 1e-6;
    // A picture is 640 * 360 = 230,400 pixels, so a pass of 0.010 s prints 10.00 ms and 23.04
    // Mpixel/s.
    printf("DEFAULT_SSGI_SAMPPLER 8 + 8 samples, 640 x 360: %.2f ms, %.2f Mpixel/s\n", sampler * 1e3,
           mpixels / sampler);
    printf("DELAY_LIGHT point light with air scattering, 640 x 360: %.2f ms, %.2f Mpixel/s\n", deferred * 1e3,
           mpixels / deferred);
    context.Stop();
    return 0;
}
