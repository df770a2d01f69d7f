// The 3D drawing context benchmarks' reference: the shared triangle scene
// drawn by the system's OpenGL (same screen positions, nearest texels of the
// same texture, depth test) into an off-screen frame buffer of a hidden
// window, the picture read back with glReadPixels.  Under Wine this is
// Mesa's software renderer; run with LP_NUM_THREADS=1 for one thread.
#pragma once

#include "bench/bench_timing.h"
#include "bench/ngl_draw_bench_scenes.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <GL/gl.h>

namespace bench_opengl {

typedef void(APIENTRY *GenFn)(GLsizei, GLuint *);
typedef void(APIENTRY *BindFn)(GLenum, GLuint);
typedef void(APIENTRY *StorageFn)(GLenum, GLenum, GLsizei, GLsizei);
typedef void(APIENTRY *AttachFn)(GLenum, GLenum, GLenum, GLuint);
typedef GLenum(APIENTRY *StatusFn)(GLenum);
constexpr GLenum kFramebuffer = 0x8D40, kRenderbuffer = 0x8D41, kColorAttachment0 = 0x8CE0,
                 kDepthAttachment = 0x8D00, kFramebufferComplete = 0x8CD5, kDepthComponent24 = 0x81A6,
                 kBgra = 0x80E1, kClampToEdge = 0x812F;

// An OpenGL entry point by name (through the generic function type, which
// any function pointer converts to and from).
template <class Fn> Fn GlProc(const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(wglGetProcAddress(name)));
}

struct GlWindow
{
    HWND window = nullptr;
    HDC dc = nullptr;
    HGLRC rc = nullptr;
    ~GlWindow()
    {
        if (rc != nullptr)
        {
            wglMakeCurrent(nullptr, nullptr);
            wglDeleteContext(rc);
        }
        if (dc != nullptr)
            ReleaseDC(window, dc);
        if (window != nullptr)
            DestroyWindow(window);
    }
};

// One measurement: the best time in seconds and the pixels drawn, or
// seconds -1 with the reason in why.
struct GlSceneResult
{
    double seconds = -1;
    uint32_t drawn = 0;
    const char *why = "";
};

// Draws the scene rounds times on a width x height frame buffer, projected
// as the drawing context c projects it.
inline GlSceneResult DrawScene(const bench_scenes::TriangleScene &scene, const NGL_IMAGE_INFO *texture,
                               const NGL_DRAW_CONTEXT *c, int32_t width, int32_t height, int rounds)
{
    GlSceneResult result;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NglDrawContextBenchGL";
    wc.style = CS_OWNDC;
    RegisterClassW(&wc);
    GlWindow gl;
    // Never shown: the picture goes to a frame buffer object.
    gl.window = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, width, height, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (gl.window == nullptr)
        return result.why = "no window", result;
    gl.dc = GetDC(gl.window);
    PIXELFORMATDESCRIPTOR pfd = {};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    const int format = gl.dc != nullptr ? ChoosePixelFormat(gl.dc, &pfd) : 0;
    if (format == 0 || !SetPixelFormat(gl.dc, format, &pfd))
        return result.why = "no OpenGL pixel format", result;
    gl.rc = wglCreateContext(gl.dc);
    if (gl.rc == nullptr || !wglMakeCurrent(gl.dc, gl.rc))
        return result.why = "no OpenGL context", result;
    const char *renderer = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
    std::printf("  OpenGL renderer: %s (%s)\n", renderer != nullptr ? renderer : "?",
                reinterpret_cast<const char *>(glGetString(GL_VERSION)));
    auto genFramebuffers = GlProc<GenFn>("glGenFramebuffers");
    auto bindFramebuffer = GlProc<BindFn>("glBindFramebuffer");
    auto genRenderbuffers = GlProc<GenFn>("glGenRenderbuffers");
    auto bindRenderbuffer = GlProc<BindFn>("glBindRenderbuffer");
    auto storage = GlProc<StorageFn>("glRenderbufferStorage");
    auto attach = GlProc<AttachFn>("glFramebufferRenderbuffer");
    auto status = GlProc<StatusFn>("glCheckFramebufferStatus");
    if (genFramebuffers == nullptr || bindFramebuffer == nullptr || genRenderbuffers == nullptr ||
        bindRenderbuffer == nullptr || storage == nullptr || attach == nullptr || status == nullptr)
        return result.why = "no frame buffer objects", result;
    GLuint framebuffer = 0, buffers[2] = {};
    genFramebuffers(1, &framebuffer);
    bindFramebuffer(kFramebuffer, framebuffer);
    genRenderbuffers(2, buffers);
    bindRenderbuffer(kRenderbuffer, buffers[0]);
    storage(kRenderbuffer, GL_RGBA8, width, height);
    attach(kFramebuffer, kColorAttachment0, kRenderbuffer, buffers[0]);
    bindRenderbuffer(kRenderbuffer, buffers[1]);
    storage(kRenderbuffer, kDepthComponent24, width, height);
    attach(kFramebuffer, kDepthAttachment, kRenderbuffer, buffers[1]);
    if (status(kFramebuffer) != kFramebufferComplete)
        return result.why = "incomplete frame buffer", result;

    // Texture: nearest texels, clamped, as the drawing context fetches them.
    const int32_t side = texture->width, rows = texture->height;
    std::vector<uint32_t> texels(size_t(side) * size_t(rows));
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(&texels[size_t(y) * size_t(side)], texture->rowTable[y], size_t(side) * 4);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, side, rows, 0, kBgra, GL_UNSIGNED_BYTE, texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, kClampToEdge);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, kClampToEdge);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_CULL_FACE);
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    // Clip coordinates of the drawing context's projection: window x =
    // (x - cx) * scale / z + cx, y likewise with rows from the top; w = z,
    // depth rising with z over the scene's range 100 .. 500.
    const float cx = c->centreX, cy = c->centreY, scale = c->scale;
    const size_t vertexCount = size_t(bench_scenes::TriangleScene::kTriangles) * 3;
    std::vector<float> clip(vertexCount * 4), uv(vertexCount * 2);
    for (size_t i = 0; i < vertexCount; ++i)
    {
        const float *v = &scene.vertices[4 * i];
        const float z = v[2];
        const float sx = (v[0] - cx) * scale / z + cx, sy = (v[1] - cy) * scale / z + cy;
        clip[4 * i] = (2 * sx / float(width) - 1) * z;
        clip[4 * i + 1] = (1 - 2 * sy / float(height)) * z;
        clip[4 * i + 2] = (z - 300) / 200 * z;
        clip[4 * i + 3] = z;
        uv[2 * i] = (scene.coords[2 * i] + 0.5f) / float(side);
        uv[2 * i + 1] = (scene.coords[2 * i + 1] + 0.5f) / float(rows);
    }
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(4, GL_FLOAT, 0, clip.data());
    glTexCoordPointer(2, GL_FLOAT, 0, uv.data());
    std::vector<uint32_t> picture(size_t(width) * size_t(height));
    const double seconds = BestOf(rounds, [&] {
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, GLsizei(vertexCount));
        glReadPixels(0, 0, width, height, kBgra, GL_UNSIGNED_BYTE, picture.data());
    });
    const GLenum error = glGetError();
    glDeleteTextures(1, &name);
    if (error != GL_NO_ERROR)
        return result.why = "OpenGL reported an error", result;
    result.seconds = seconds;
    result.drawn = bench_scenes::CountDrawn(picture.data(), picture.size());
    return result;
}

// The renderer's thread setting as the run saw it, for the report.
inline const char *RendererThreads()
{
    static char threads[16] = "unset";
    GetEnvironmentVariableA("LP_NUM_THREADS", threads, sizeof threads);
    return threads;
}

} // namespace bench_opengl
