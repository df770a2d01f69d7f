// The direct OpenGL renderer against plain GL in the same run (reported):
//  - textured 2D quads into a 512 x 512 frame-buffer texture through
//    DrawImage, against immediate-mode GL drawing the same quads with the
//    same texture into a frame buffer of its own (aim: at least 0.5);
//  - 1,000 draws of a 500-triangle render buffer through AddVertexBuffer,
//    against the default shader's DrawRenderBuffer called directly on the
//    same buffer (aim: at least 0.8).
// The quads run on the default shaders and again on a context without GLSL
// (the fixed-function path); each also against one glDrawArrays a quad,
// since immediate mode lets the driver gather the quads into large draws.
// Under Wine this is Mesa's software renderer, and every checked GL call
// crosses Wine's thunk, so the figures measure the CPU side of each path
// as much as the drawing.
#include "base/nsl_win32.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include "bench/bench_gl_context.h"
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/kgl_paint_param.h"
#include "common/kovaragl/opengl/kgl_opengl_default_shader.h"
#include "common/kovaragl/opengl/kgl_opengl_entry_points.h"
#include "threed/model/k3d_material.h"
#include "threed/render/device/k3d_opengl_directly_renderer.h"
#include "threed/render/k3d_render_buffer.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <cstdio>
#include <memory>
#include <vector>

using namespace KovaraGL;
using bench_gl::Grid;
using bench_gl::MakeImage;
using bench_gl::OnContext;

namespace {

const int Side = 512;
const int QuadSide = 32;
const int QuadsPerFrame = 2000;
const int Frames = 4;
const int BufferDraws = 1000;

// Where quad i of a frame goes: a walk over the target.
void QuadPlace(int i, float &x, float &y)
{
    x = (float)((i * 37) % (Side - QuadSide));
    y = (float)((i * 53) % (Side - QuadSide));
}

double DirectQuads(KGLImageObject *pTarget, KGLImageObject *pSource)
{
    K3DOpenGLDirectlyRenderer r;
    if (r.AttachTargetImage(pTarget, nullptr, nullptr) != 0)
        return -1;
    auto frame = [&] {
        r.FillClearTarget(0xFF000000u, 1);
        KGLAffine affine{1, 0, 0, 1, 0, 0};
        KGLPaintParam param;
        param.pAffine = &affine;
        param.nFlags = paintUnsmoothStretch;
        for (int i = 0; i < QuadsPerFrame; ++i)
        {
            QuadPlace(i, affine.a13, affine.a23);
            r.DrawImage(param, pSource, nullptr);
        }
        r.Flush();
        glFinish();
    };
    frame();
    const double seconds = BestOf(Frames, frame);
    r.DetachTargetImage();
    return seconds;
}

// The quads through plain GL with the fixed function: immediate mode (which
// the driver gathers into large draws), or one glDrawArrays from client
// arrays a quad (a draw call a quad, as a renderer issues them).
double PlainQuads(bool bDrawArrays)
{
    std::vector<uint32_t> pixels((size_t)QuadSide * QuadSide);
    for (int y = 0; y < QuadSide; ++y)
        for (int x = 0; x < QuadSide; ++x)
            pixels[(size_t)y * QuadSide + x] =
                0xFF000000u | ((uint32_t)(x * 8) << 16) | ((uint32_t)(y * 8) << 8) | 0x40u;
    GLuint source = 0, target = 0, frameBuffer = 0;
    glGenTextures(1, &source);
    glBindTexture(GL_TEXTURE_2D, source);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, QuadSide, QuadSide, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, Side, Side, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    GL::glGenFramebuffers(1, &frameBuffer);
    GL::glBindFramebuffer(GL_FRAMEBUFFER, frameBuffer);
    GL::glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    GL::glUseProgram(0);
    glViewport(0, 0, Side, Side);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, Side, Side, 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, source);
    glColor4f(1, 1, 1, 1);
    auto frame = [&] {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        for (int i = 0; i < QuadsPerFrame; ++i)
        {
            float x, y;
            QuadPlace(i, x, y);
            if (bDrawArrays)
            {
                const float q = (float)QuadSide;
                const float corners[8] = {x, y, x, y + q, x + q, y + q, x + q, y};
                static const float s_coords[8] = {0, 0, 0, 1, 1, 1, 1, 0};
                glEnableClientState(GL_VERTEX_ARRAY);
                glEnableClientState(GL_TEXTURE_COORD_ARRAY);
                glVertexPointer(2, GL_FLOAT, 0, corners);
                glTexCoordPointer(2, GL_FLOAT, 0, s_coords);
                glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
                glDisableClientState(GL_VERTEX_ARRAY);
                glDisableClientState(GL_TEXTURE_COORD_ARRAY);
                continue;
            }
            glBegin(GL_QUADS);
            glTexCoord2f(0, 0);
            glVertex2f(x, y);
            glTexCoord2f(0, 1);
            glVertex2f(x, y + QuadSide);
            glTexCoord2f(1, 1);
            glVertex2f(x + QuadSide, y + QuadSide);
            glTexCoord2f(1, 0);
            glVertex2f(x + QuadSide, y);
            glEnd();
        }
        glFlush();
        glFinish();
    };
    frame();
    const double seconds = BestOf(Frames, frame);
    glDisable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
    GL::glBindFramebuffer(GL_FRAMEBUFFER, 0);
    GL::glDeleteFramebuffers(1, &frameBuffer);
    glDeleteTextures(1, &source);
    glDeleteTextures(1, &target);
    return seconds;
}

// The Windows context with GLSL switched off before its probe: the
// renderer's fixed-function path.
class NoShaderContext : public KGLWin32OpenGLContext
{
public:
    void InitializeContext() override
    {
        const bool bSaved = g_glDisableShader;
        g_glDisableShader = true;
        KGLWin32OpenGLContext::InitializeContext();
        g_glDisableShader = bSaved;
    }
};

void ReportQuads(const char *pszPath, double direct, double immediate, double arrays)
{
    if (direct <= 0 || immediate <= 0)
    {
        printf("2D quads (%s): the direct renderer could not attach its target\n", pszPath);
        return;
    }
    const double quads = (double)QuadsPerFrame;
    printf("2D quads (%s), direct renderer DrawImage: %.0f quads/s\n", pszPath, quads / direct);
    printf("2D quads (%s), immediate-mode GL: %.0f quads/s\n", pszPath, quads / immediate);
    printf("2D quads (%s) ratio (direct / immediate): %.2f (aim >= 0.5)\n", pszPath, immediate / direct);
    if (arrays > 0)
        printf("2D quads (%s), one glDrawArrays a quad: %.0f quads/s; direct / that: %.2f\n", pszPath, quads / arrays,
               arrays / direct);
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
    std::unique_ptr<KGLSmartImage> target(MakeImage(Side, Side)), source(MakeImage(QuadSide, QuadSide));
    KGLImageObject *pTarget = target.get(), *pSource = source.get();
    if (pTarget == nullptr || pSource == nullptr)
    {
        printf("no images\n");
        return 1;
    }

    double direct = -1, immediate = -1, arrays = -1;
    OnContext(context, [&] {
        direct = DirectQuads(pTarget, pSource);
        immediate = PlainQuads(false);
        arrays = PlainQuads(true);
    });
    ReportQuads("default shader", direct, immediate, arrays);

    K3DMaterial material(K3DSurfaceAttribute(2, 0xFFFFFF, 0, 0));
    Grid grid;
    K3DRenderBuffer buffer;
    if (buffer.AddIndexedTriangleList(&material, 0, (uint32_t)grid.indices.size() / 3, (uint32_t)grid.positions.size(),
                                      grid.positions.data(), grid.normals.data(), nullptr, grid.colors.data(),
                                      grid.indices.data()) != 0)
    {
        printf("the render buffer could not be built\n");
        return 1;
    }
    buffer.Flush();
    double through = -1, called = -1;
    OnContext(context, [&] {
        K3DOpenGLDirectlyRenderer r;
        if (r.AttachTargetImage(pTarget, nullptr, nullptr) != 0)
            return;
        r.SetProjectionScreen(K3DFloatVector(Side / 2, Side / 2, Side / 2), 1.0, 1.0);
        r.SetZClipRange(1, 1000);
        r.FillClearTarget(0xFF000000u, 0);
        r.Begin3DRenderer(0, 0);
        K3DLightEntry light = {};
        light.typeLight = lightTypeAmbient;
        light.rgbColor = 0xFFFFFF;
        light.fpBrightness = 1;
        r.SetLightEntries(&light, 1);
        auto viaRenderer = [&] {
            for (int i = 0; i < BufferDraws; ++i)
                r.AddVertexBuffer(nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr);
            glFinish();
        };
        KGLOpenGLDefaultShader *pShader = r.GetCurrentDefaultShader();
        viaRenderer();
        through = BestOf(3, viaRenderer);
        if (pShader != nullptr)
        {
            double model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            model[5] = r.IsFlipped() ? -1 : 1;
            auto direct = [&] {
                for (int i = 0; i < BufferDraws; ++i)
                    pShader->DrawRenderBuffer(model, nullptr, 0, &buffer, 0, -1, 0, nullptr, nullptr, 0);
                glFinish();
            };
            direct();
            called = BestOf(3, direct);
        }
        r.End3DRenderer(0, 0);
        r.Finish();
        r.DetachTargetImage();
    });
    if (through > 0 && called > 0)
    {
        printf("render buffer, AddVertexBuffer: %.0f draws/s\n", BufferDraws / through);
        printf("render buffer, DrawRenderBuffer: %.0f draws/s\n", BufferDraws / called);
        printf("render buffer ratio (AddVertexBuffer / DrawRenderBuffer): %.2f (aim >= 0.8)\n", called / through);
    }
    else
        printf("render buffer: no default shader on this context\n");
    buffer.ReleaseDeviceBuffers();
    context.Stop();

    // The same quads on the path of drivers without GLSL.
    NoShaderContext fixed;
    if (fixed.Start(nullptr) != 0)
    {
        printf("no fixed-function context\n");
        return 0;
    }
    OnContext(fixed, [&] {
        direct = DirectQuads(pTarget, pSource);
        immediate = PlainQuads(false);
        arrays = PlainQuads(true);
    });
    ReportQuads("fixed function", direct, immediate, arrays);
    fixed.Stop();
    return 0;
}
