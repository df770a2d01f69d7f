// Triangles per second of the fixed-function rendering context (lit by one
// vector light, Gouraud material, vertex colours) against the default
// shader's non-shading variant on the same mesh, drawn from client memory
// into the same 256 x 256 target in the same run (reported: the ratio).
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_timing.h"
#include "common/kovaragl/k3d_render_context_interface.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "common/kovaragl/opengl/kgl_opengl_rendering_context.h"
#include "threed/model/k3d_material.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;

namespace {

// Wraps a plain function pointer and its argument as a procedure the context can run. Both fields
// have to be set before it is posted.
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

// Runs any callable on the context and returns when it is done. The callable's type is lost in the
// void pointer and restored by a captureless lambda, which converts to the plain function pointer
// that the call object holds.
template <class F> void OnContext(KGLWin32OpenGLContext &context, F function)
{
    Call call;
    call.pfn = [](void *p) { (*static_cast<F *>(p))(); };
    call.pArgument = &function;
    // The call object and the callable live on this stack frame, so the post has to be
    // synchronous; an asynchronous one would leave the context with dangling pointers.
    context.PostProcedure(&call, K3DRenderDevice::procedureSync);
}

// A grid of cells x cells quads over the view, two triangles each.
struct Mesh
{
    // Positions and normals take four floats a vertex, which is where the 16-byte strides below
    // come from.
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    uint32_t vertices = 0;
    uint32_t triangles = 0;
};

// The cell count must be at least 1, since it is a divisor. For 128 cells there are 129 points a
// side, 16,641 vertices, 32,768 triangles and 98,304 indices.
Mesh MakeGrid(int cells)
{
    Mesh m;
    const int n = cells + 1;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
        {
            // Point 0 maps to -1, point 64 of 128 to 0 and point 128 to 1, so the grid exactly
            // fills the view without a projection.
            m.positions.insert(m.positions.end(),
                               {(float)x / cells * 2.0f - 1.0f, (float)y / cells * 2.0f - 1.0f, 0.5f, 1.0f});
            m.normals.insert(m.normals.end(), {0.0f, 0.0f, 1.0f, 0.0f});
            // The ramps wrap each 64 points: x = 63 puts 252 in bits 16 to 23 and x = 64 puts 0
            // there, its carry falling into top bits that are already set. The carry from y goes
            // into bits 8 and 9.
            m.colors.push_back(Color3D(0xFF000000u | (uint32_t)(x * 4) << 16 | (uint32_t)(y * 4), 0));
        }
    for (int y = 0; y < cells; ++y)
        for (int x = 0; x < cells; ++x)
        {
            const uint32_t i = (uint32_t)(y * n + x);
            // Both triangles share the diagonal and wind the same way. The first cell of a
            // 129-point row gives 0, 1, 130 and 0, 130, 129.
            m.indices.insert(m.indices.end(), {i, i + 1, i + (uint32_t)n + 1, i, i + (uint32_t)n + 1, i + (uint32_t)n});
        }
    m.vertices = (uint32_t)(n * n);
    m.triangles = (uint32_t)(cells * cells * 2);
    return m;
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
    OnContext(context, [&] {
        GLuint frameBuffer = 0, colour = 0;
        GL::glGenFramebuffers(1, &frameBuffer);
        GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
        GL::glGenRenderbuffers(1, &colour);
        GL::glBindRenderbuffer(GL_RENDERBUFFER, colour);
        // Nothing samples the result, so a renderbuffer is enough. Its size has to match the
        // viewport below.
        GL::glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 256, 256);
        GL::glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        glViewport(0, 0, 256, 256);

        const Mesh mesh = MakeGrid(128);
        K3DSurfaceAttribute attribute(shadingMethodGouraud, 0xFF808080u, 0x404040u, 0.0f);
        attribute.nAmbient = 64;
        K3DMaterial material(attribute);
        K3DLightEntry light = {};
        light.typeLight = lightTypeVector;
        light.rgbColor = 0xC0C0C0;
        light.fpBrightness = 1.0f;
        light.vecDirection.z = -1.0f;
        // Twenty frames of 32,768 triangles make 655,360 in a timed run, for both paths.
        const int nFrames = 20;
        const double triangles = (double)mesh.triangles * nFrames;

        // The fixed-function path.
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        KGLOpenGLRenderingContext rc;
        rc.SetLighting(true);
        rc.SetColorTransform(nullptr, 0);
        rc.SetupLights(&light, 1);
        auto drawFixed = [&] {
            for (int i = 0; i < nFrames; ++i)
            {
                // The reset is inside the loop, so its cost counts towards the fixed-function
                // time; the shader path sets its state once, outside the timing.
                rc.ResetState();
                rc.DrawPrimitive(&material, 0, 4, (uint32_t)mesh.indices.size(), mesh.vertices, mesh.positions.data(),
                                 mesh.normals.data(), nullptr, mesh.colors.data(), mesh.indices.data());
            }
            // One wait after all the frames makes the time include their rendering.
            glFinish();
        };
        // An untimed run comes first here, as it does for the shader, so neither side pays
        // first-use costs in its figure.
        drawFixed();
        const double fixedSeconds = BestOf(3, drawFixed);
        rc.ResetState();
        rc.FreeArrays();

        // The default shader's non-shading variant.
        KGLOpenGLDefaultShader shader(&context);
        // A failed build still reports the fixed-function rate and goes on to the shared clean-up
        // at the end.
        if (shader.BuildProgram(KGLOpenGLDefaultShader::variantNonShading, nullptr) != 0)
        {
            printf("fixed function: %.2f Mtriangles/s; the default shader did not build\n",
                   triangles / fixedSeconds * 1e-6);
            shader.ReleaseShader();
        }
        else
        {
            shader.BeginDrawing();
            shader.SetLightEntries(&light, 1);
            shader.SetMaterial(&material);
            shader.SetEffectColors(nullptr, 0);
            const float rows[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
            for (uint32_t i = 0; i < 3; ++i)
            {
                const int location = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_matInstancingModelView0 + i);
                if (location >= 0)
                    GL::glVertexAttrib4fv((GLuint)location, rows[i]);
            }
            const int mul = shader.GetAttributeLocation(KGLOpenGLDefaultShader::a_vInstancingMulColor);
            if (mul >= 0)
                GL::glVertexAttrib4f((GLuint)mul, 1, 1, 1, 1);
            // Remembers which arrays were switched on, so that the same ones are switched off
            // afterwards.
            std::vector<int> enabled;
            auto feed = [&](uint32_t slot, int n, GLenum type, bool normalized, int stride, const void *data) {
                const int location = shader.GetAttributeLocation(slot);
                // The program may lack an attribute that the variant has no use for; its array is
                // then left out.
                if (location < 0)
                    return;
                GL::glEnableVertexAttribArray((GLuint)location);
                GL::glVertexAttribPointer((GLuint)location, n, type, normalized ? GL_TRUE : GL_FALSE, stride, data);
                enabled.push_back(location);
            };
            const uint8_t *pColors = reinterpret_cast<const uint8_t *>(mesh.colors.data());
            // Three of the four floats are read, and the 16-byte stride steps over the fourth.
            feed(KGLOpenGLDefaultShader::a_vVertexPosition, 3, GL_FLOAT, false, 16, mesh.positions.data());
            feed(KGLOpenGLDefaultShader::a_vVertexNormal, 3, GL_FLOAT, false, 16, mesh.normals.data());
            // The mesh has no texture coordinates of its own, so x and y of the positions stand in
            // for them.
            feed(KGLOpenGLDefaultShader::a_vTextureCoord, 2, GL_FLOAT, false, 16, mesh.positions.data());
            // A colour entry is 8 bytes, the multiplying colour in the first four and the added
            // colour in the last four. Normalizing turns a byte of 255 into 1.0.
            feed(KGLOpenGLDefaultShader::a_vVertexMulColor, 4, GL_UNSIGNED_BYTE, true, 8, pColors);
            feed(KGLOpenGLDefaultShader::a_vVertexAddColor, 4, GL_UNSIGNED_BYTE, true, 8, pColors + 4);
            auto drawShader = [&] {
                // Indices and vertices are both read from client memory at each draw, so the mesh
                // must stay alive and unchanged.
                for (int i = 0; i < nFrames; ++i)
                    glDrawElements(GL_TRIANGLES, (GLsizei)mesh.indices.size(), GL_UNSIGNED_INT, mesh.indices.data());
                glFinish();
            };
            drawShader();
            const double shaderSeconds = BestOf(3, drawShader);
            for (int location : enabled)
                GL::glDisableVertexAttribArray((GLuint)location);
            // The material and the current program are let go before the shader is released, so
            // the context is not left using it.
            shader.SetMaterial(nullptr);
            context.UseProgram(nullptr);
            shader.ReleaseShader();
            printf("%u triangles, %d frames at 256 x 256\n", mesh.triangles, nFrames);
            printf("fixed function:         %.2f Mtriangles/s\n", triangles / fixedSeconds * 1e-6);
            printf("default shader (unlit): %.2f Mtriangles/s\n", triangles / shaderSeconds * 1e-6);
            // Both paths draw the same number of triangles, so the inverted ratio of times is the
            // ratio of rates: 0.1 s for the shader against 0.2 s for fixed function prints 0.50.
            printf("fixed function / default shader: %.2f\n", shaderSeconds / fixedSeconds);
        }
        GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GL::glDeleteFramebuffers(1, &frameBuffer);
        GL::glDeleteRenderbuffers(1, &colour);
    });
    context.Stop();
    return 0;
}
