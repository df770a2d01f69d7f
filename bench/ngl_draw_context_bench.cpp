// The 3D drawing context without SSE, in one run:
//  - preparing, projecting and lighting a mesh of 100,000 triangles (one
//    directional and one point light), against copying its vertices;
//  - a 640 x 480 scene of 10,000 small textured triangles drawn with the
//    z-buffer through DrawPrimitiveImmediate, with a profile of one more
//    pass (the share of the time stage by stage: geometry and draw set-up,
//    row walking, the shade kernel, the write kernel) and a checksum of the
//    picture and its depths, which a faster kernel must leave unchanged;
//    against the system's OpenGL drawing the same triangles (same screen
//    positions, texture and depth test) into an off-screen frame buffer of
//    a hidden window and reading the picture back with glReadPixels (under
//    Wine: Mesa's software renderer; run with LP_NUM_THREADS=1 for one
//    thread); without OpenGL that half reports why it was skipped;
//  - the opaque depth writer's fill rate against a plain C loop that tests
//    and writes the same span.
// The best of several rounds is reported.
#include "bench/bench_timing.h"
#include "kernels/ngl_draw_context.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <x86intrin.h>

#include <GL/gl.h>

namespace {

constexpr int kRounds = 5;
constexpr int W = 640, H = 480;

uint32_t Word(const void *pointer)
{
    return uint32_t(reinterpret_cast<uintptr_t>(pointer));
}

uint32_t Next(uint32_t &seed)
{
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
}

double MeshBench(NGL_DRAW_CONTEXT *c)
{
    // A 224 x 224 grid of vertices: 2 * 223 * 223 = 99,458 triangles.
    constexpr uint32_t side = 224;
    constexpr uint32_t vertices = side * side;
    std::vector<float> positions(vertices * 4), normals(vertices * 4);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x)
        {
            float *p = &positions[4 * (y * side + x)];
            p[0] = float(x) - side / 2.0f;
            p[1] = float(y) - side / 2.0f;
            p[2] = 300 + 10 * std::sin(x * 0.1f);
            float *n = &normals[4 * (y * side + x)];
            n[0] = std::cos(x * 0.1f);
            n[1] = 0;
            n[2] = -1;
        }
    N3D_SURFACE_ATTRIBUTE surface = {};
    surface.flags = 0x01;
    surface.colorPair[0] = 0xFFFFFF;
    surface.colorPair[1] = 0x404040;
    surface.diffuse = 256;
    surface.specular = 64;
    surface.ambient = 32;
    std::vector<uint32_t> mesh = {NGL_PRIMITIVE_MESH | NGL_PRIMITIVE_HAS_NORMALS, Word(&surface), vertices, 0,
                                  Word(positions.data()), Word(normals.data())};
    mesh.resize(mesh.size() + 2 * vertices, 0);
    const uint32_t triangles = 2 * (side - 1) * (side - 1);
    mesh.push_back(8 + 16 * triangles);
    mesh.push_back(triangles);
    for (uint32_t y = 0; y + 1 < side; ++y)
        for (uint32_t x = 0; x + 1 < side; ++x)
        {
            const uint32_t a = y * side + x, b = a + 1, d = a + side, e = d + 1;
            mesh.insert(mesh.end(), {3, a, b, e, 3, a, e, d});
        }
    NGL_LIGHT_ENTRY lights[2] = {};
    lights[0].type = NGL_LIGHT_DIRECTIONAL;
    lights[0].color[0] = lights[0].color[1] = lights[0].color[2] = 200;
    lights[0].value = 1.0f;
    lights[0].vector[2] = 1;
    lights[1].type = NGL_LIGHT_POINT;
    lights[1].color[0] = 100;
    lights[1].value = 500.0f;
    lights[1].vector[2] = 100;
    c->SetLights(c, 0, 2, lights);
    NSLSTACKHEAP heap = nslStackHeapCreate(1 << 22, 1 << 22, 0);
    double ours = BestOf(kRounds, [&] {
        nslStackHeapFree(heap);
        NGL_PREPARED_PRIMITIVE *p = c->PreparePrimitive(c, heap, mesh.data());
        if (p != nullptr)
            c->ProjectPrimitive(c, heap, p);
    });
    std::vector<float> copy(positions.size());
    const double reference = BestOf(kRounds, [&] {
        std::memcpy(copy.data(), positions.data(), positions.size() * 4);
        std::memcpy(copy.data(), normals.data(), normals.size() * 4);
    });
    nslStackHeapDestroy(heap);
    std::printf("%-44s %8.2f ms   %-24s %8.2f ms   ratio %.3f\n", "prepare, project, light 99,458 triangles",
                ours * 1e3, "copy of its arrays", reference * 1e3, reference / ours);
    return ours;
}

// The scene: triangles in absolute screen coordinates at a depth each,
// with texel coordinates of a 32 x 32 texture.
constexpr int kTriangles = 10000;
constexpr int kTexture = 32;

struct Scene
{
    std::vector<float> vertices; // x, y, z and a spare word per vertex
    std::vector<float> coords;   // u, v texels per vertex
};

Scene MakeScene()
{
    Scene scene;
    scene.vertices.resize(kTriangles * 12);
    scene.coords.resize(kTriangles * 6);
    uint32_t seed = 7;
    for (int i = 0; i < kTriangles; ++i)
    {
        const float x = float(Next(seed) % (W - 40)) + 20, y = float(Next(seed) % (H - 40)) + 20;
        const float z = 100 + float(Next(seed) % 400);
        float *v = &scene.vertices[12 * i];
        const float size = 12;
        const float xy[6] = {x, y, x + size, y + 2, x + 3, y + size};
        for (int k = 0; k < 3; ++k)
        {
            v[4 * k] = xy[2 * k];
            v[4 * k + 1] = xy[2 * k + 1];
            v[4 * k + 2] = z;
            v[4 * k + 3] = 0;
        }
        const float uv[6] = {0, 0, 31, 0, 0, 31};
        std::memcpy(&scene.coords[6 * i], uv, sizeof uv);
    }
    return scene;
}

uint32_t CountDrawn(const uint32_t *pixels, size_t count)
{
    uint32_t drawn = 0;
    for (size_t i = 0; i < count; ++i)
        drawn += (pixels[i] & 0xFFFFFFu) != 0;
    return drawn;
}

// Cycle counts of the profiled pass, by stage; the kernels are reached
// through wrappers that count around the kernels the draw set-up chose.
struct StageProfile
{
    uint64_t setUp, rows, shade, write;
    uint64_t shadedPixels;
    NGLDrawSpanKernel shadeKernel, writeKernel;
};
StageProfile g_profile;

void TimedShade(NGL_DRAW_SPAN_STATE *span)
{
    const uint64_t start = __rdtsc();
    g_profile.shadeKernel(span);
    g_profile.shade += __rdtsc() - start;
    g_profile.shadedPixels += uint64_t(span->spanEnd - span->spanLeftEven + 2);
}

void TimedWrite(NGL_DRAW_SPAN_STATE *span)
{
    const uint64_t start = __rdtsc();
    g_profile.writeKernel(span);
    g_profile.write += __rdtsc() - start;
}

// FNV-1a over the picture's pixels and the z-buffer's words.
uint32_t Checksum(const NGL_IMAGE_INFO *target, const NGL_IMAGE_INFO *zBuffer)
{
    uint32_t hash = 2166136261u;
    for (const NGL_IMAGE_INFO *image : {target, zBuffer})
        for (int32_t y = 0; y < H; ++y)
        {
            const uint8_t *row = image->rowTable[y];
            for (int32_t i = 0; i < W * 4; ++i)
                hash = (hash ^ row[i]) * 16777619u;
        }
    return hash;
}

double SceneBench(NGL_DRAW_CONTEXT *c, NGL_IMAGE_INFO *target, NGL_IMAGE_INFO *zBuffer, NGL_IMAGE_INFO *texture,
                  const Scene &scene)
{
    const std::vector<float> &vertices = scene.vertices;
    const std::vector<float> &coords = scene.coords;
    auto clear = [&] {
        for (int32_t y = 0; y < H; ++y)
        {
            std::memset(target->rowTable[y], 0, size_t(W) * 4);
            float *z = reinterpret_cast<float *>(zBuffer->rowTable[y]);
            const uint32_t far = NGL_Z_CLEAR_BITS;
            for (int32_t x = 0; x < W; ++x)
                std::memcpy(&z[x], &far, 4);
        }
    };
    auto describe = [&](int i) {
        NGL_POLYGON_DESCRIPTION d = {};
        d.flags = NGL_IMMEDIATE_ABSOLUTE | NGL_IMMEDIATE_Z_BUFFER;
        d.colorPair[0] = 0xFFFFFF;
        d.texture = texture;
        d.polygon.vertexCount = 3;
        d.polygon.vertices = &vertices[12 * i];
        d.polygon.texCoords = &coords[6 * i];
        return d;
    };
    const double seconds = BestOf(kRounds, [&] {
        clear();
        for (int i = 0; i < kTriangles; ++i)
        {
            const NGL_POLYGON_DESCRIPTION d = describe(i);
            if (c->DrawPrimitiveImmediate(c, &d) == 0)
                c->DrawPreparedPrimitive(c);
        }
    });
    std::printf("%-44s %8.2f ms   %.0f triangles per second\n", "640 x 480 scene, 10,000 textured triangles",
                seconds * 1e3, kTriangles / seconds);

    // The profiled pass: the same draws with the chosen kernels wrapped.
    clear();
    g_profile = {};
    const double start = Now();
    const uint64_t startCycles = __rdtsc();
    for (int i = 0; i < kTriangles; ++i)
    {
        const NGL_POLYGON_DESCRIPTION d = describe(i);
        const uint64_t t0 = __rdtsc();
        const int32_t result = c->DrawPrimitiveImmediate(c, &d);
        const uint64_t t1 = __rdtsc();
        g_profile.setUp += t1 - t0;
        if (result != 0)
            continue;
        if (c->walk.shade != nullptr && c->walk.write != nullptr)
        {
            g_profile.shadeKernel = c->walk.shade;
            g_profile.writeKernel = c->walk.write;
            c->walk.shade = TimedShade;
            c->walk.write = TimedWrite;
        }
        c->DrawPreparedPrimitive(c);
        g_profile.rows += __rdtsc() - t1;
    }
    const double profiled = Now() - start;
    const double cycles = double(__rdtsc() - startCycles);
    const uint32_t checksum = Checksum(target, zBuffer);
    const uint64_t walking = g_profile.rows - g_profile.shade - g_profile.write;
    auto share = [&](const char *name, uint64_t stage) {
        std::printf("  %-42s %8.2f ms   %5.1f %%\n", name, profiled * 1e3 * double(stage) / cycles,
                    100.0 * double(stage) / cycles);
    };
    std::printf("  profile of one pass (%.2f ms):\n", profiled * 1e3);
    share("prepare, project and draw set-up", g_profile.setUp);
    share("row walking", walking);
    share("shade kernel", g_profile.shade);
    share("write kernel", g_profile.write);
    const double shadeSeconds = profiled * double(g_profile.shade) / cycles;
    std::printf("  %-42s %8.2f Mpixel/s (%llu pixels)\n", "textured shade kernel",
                double(g_profile.shadedPixels) / shadeSeconds / 1e6, (unsigned long long)g_profile.shadedPixels);
    std::printf("  %-42s %08X\n", "checksum of picture and depths", checksum);
    uint32_t drawn = 0;
    for (int32_t y = 0; y < H; ++y)
        drawn += CountDrawn(reinterpret_cast<const uint32_t *>(target->rowTable[y]), W);
    std::printf("  %-42s %8u\n", "pixels drawn", drawn);
    return seconds;
}

// The OpenGL half: the scene drawn by the system's OpenGL.  Returns the best
// time in seconds, or -1 with the reason in why.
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

double GlSceneBench(const Scene &scene, const NGL_IMAGE_INFO *texture, const NGL_DRAW_CONTEXT *c, const char **why)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NglDrawContextBenchGL";
    wc.style = CS_OWNDC;
    RegisterClassW(&wc);
    GlWindow gl;
    // Never shown: the picture goes to a frame buffer object.
    gl.window = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, W, H, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (gl.window == nullptr)
        return *why = "no window", -1;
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
        return *why = "no OpenGL pixel format", -1;
    gl.rc = wglCreateContext(gl.dc);
    if (gl.rc == nullptr || !wglMakeCurrent(gl.dc, gl.rc))
        return *why = "no OpenGL context", -1;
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
        return *why = "no frame buffer objects", -1;
    GLuint framebuffer = 0, buffers[2] = {};
    genFramebuffers(1, &framebuffer);
    bindFramebuffer(kFramebuffer, framebuffer);
    genRenderbuffers(2, buffers);
    bindRenderbuffer(kRenderbuffer, buffers[0]);
    storage(kRenderbuffer, GL_RGBA8, W, H);
    attach(kFramebuffer, kColorAttachment0, kRenderbuffer, buffers[0]);
    bindRenderbuffer(kRenderbuffer, buffers[1]);
    storage(kRenderbuffer, kDepthComponent24, W, H);
    attach(kFramebuffer, kDepthAttachment, kRenderbuffer, buffers[1]);
    if (status(kFramebuffer) != kFramebufferComplete)
        return *why = "incomplete frame buffer", -1;

    // Texture: nearest texels, clamped, as the x87 kernel fetches them.
    std::vector<uint32_t> texels(kTexture * kTexture);
    for (int32_t y = 0; y < kTexture; ++y)
        std::memcpy(&texels[size_t(y) * kTexture], texture->rowTable[y], kTexture * 4);
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kTexture, kTexture, 0, kBgra, GL_UNSIGNED_BYTE, texels.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, kClampToEdge);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, kClampToEdge);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_CULL_FACE);
    glViewport(0, 0, W, H);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    // Clip coordinates of the drawing context's projection: window x =
    // (x - cx) * scale / z + cx, y likewise with rows from the top; w = z,
    // depth rising with z over the scene's range 100 .. 500.
    const float cx = c->centreX, cy = c->centreY, scale = c->scale;
    std::vector<float> clip(size_t(kTriangles) * 3 * 4), uv(size_t(kTriangles) * 3 * 2);
    for (size_t i = 0; i < size_t(kTriangles) * 3; ++i)
    {
        const float *v = &scene.vertices[4 * i];
        const float z = v[2];
        const float sx = (v[0] - cx) * scale / z + cx, sy = (v[1] - cy) * scale / z + cy;
        clip[4 * i] = (2 * sx / W - 1) * z;
        clip[4 * i + 1] = (1 - 2 * sy / H) * z;
        clip[4 * i + 2] = (z - 300) / 200 * z;
        clip[4 * i + 3] = z;
        uv[2 * i] = (scene.coords[2 * i] + 0.5f) / kTexture;
        uv[2 * i + 1] = (scene.coords[2 * i + 1] + 0.5f) / kTexture;
    }
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(4, GL_FLOAT, 0, clip.data());
    glTexCoordPointer(2, GL_FLOAT, 0, uv.data());
    std::vector<uint32_t> picture(size_t(W) * H);
    const double seconds = BestOf(kRounds, [&] {
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLES, 0, kTriangles * 3);
        glReadPixels(0, 0, W, H, kBgra, GL_UNSIGNED_BYTE, picture.data());
    });
    const GLenum error = glGetError();
    glDeleteTextures(1, &name);
    if (error != GL_NO_ERROR)
        return *why = "OpenGL reported an error", -1;
    std::printf("  %-42s %8u\n", "pixels drawn by OpenGL", CountDrawn(picture.data(), picture.size()));
    return seconds;
}

void FillBench()
{
    static NGL_DRAW_SPAN_STATE span = {};
    std::vector<uint32_t> row(W + 16);
    std::vector<float> z(W + 16, 1e30f);
    std::vector<NGL_PIXEL_PAIR> pairs(W / 2 + 8);
    for (size_t i = 0; i < pairs.size(); ++i)
    {
        pairs[i].colorA[0] = uint8_t(i);
        pairs[i].colorB[1] = uint8_t(i);
        pairs[i].depthA = pairs[i].depthB = float(i);
    }
    span.spanLeft = span.spanLeftEven = 0;
    span.spanRight = W - 1;
    span.spanEnd = W;
    span.targetRow = row.data();
    span.zRow = z.data();
    span.spanBuffer = pairs.data();
    span.clipLeft = 0;
    span.clipRight = W - 1;
    constexpr int kRows = 2000;
    const double ours = BestOf(kRounds, [&] {
        for (int r = 0; r < kRows; ++r)
        {
            std::fill(z.begin(), z.end(), 1e30f);
            WriteSpanDepthFpu(&span);
        }
    });
    const double reference = BestOf(kRounds, [&] {
        for (int r = 0; r < kRows; ++r)
        {
            std::fill(z.begin(), z.end(), 1e30f);
            for (int32_t x = 0; x < W; ++x)
            {
                const NGL_PIXEL_PAIR &pair = pairs[x >> 1];
                const float depth = (x & 1) ? pair.depthB : pair.depthA;
                if (depth <= z[x])
                {
                    uint32_t color;
                    std::memcpy(&color, (x & 1) ? pair.colorB : pair.colorA, 4);
                    row[x] = color;
                    z[x] = depth;
                }
            }
        }
    });
    const double pixels = double(W) * kRows;
    std::printf("%-44s %8.1f Mpixel/s   %-16s %8.1f Mpixel/s   speed ratio %.3f\n", "opaque depth writer",
                pixels / ours / 1e6, "plain C span loop", pixels / reference / 1e6, reference / ours);
}

} // namespace

int main()
{
    NGL_DRAW_CONTEXT *c = nglCreateDrawContext();
    NGL_IMAGE_INFO *target = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *zBuffer = nglCreateImageBuffer(1, W, H, 32, 0);
    NGL_IMAGE_INFO *texture = nglCreateImageBuffer(1, 32, 32, 32, 0);
    if (c == nullptr || target == nullptr || zBuffer == nullptr || texture == nullptr ||
        c->AttachTarget(c, target, nullptr, zBuffer, nullptr) != 0)
    {
        std::printf("no drawing context\n");
        return 1;
    }
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 32; ++x)
            reinterpret_cast<uint32_t *>(texture->rowTable[y])[x] = uint32_t(x * 8 | (y * 8) << 8);
    MeshBench(c);
    const Scene scene = MakeScene();
    const double ours = SceneBench(c, target, zBuffer, texture, scene);
    const char *why = "";
    const double theirs = GlSceneBench(scene, texture, c, &why);
    if (theirs < 0)
        std::printf("%-44s skipped: %s\n", "the same scene through OpenGL", why);
    else
    {
        char threads[16] = "unset";
        GetEnvironmentVariableA("LP_NUM_THREADS", threads, sizeof threads);
        std::printf("%-44s %8.2f ms   (LP_NUM_THREADS %s)   speed ratio %.3f\n",
                    "the same scene through OpenGL, read back", theirs * 1e3, threads, theirs / ours);
    }
    FillBench();
    c->Release(c);
    nglReleaseImageBuffer(texture);
    nglReleaseImageBuffer(zBuffer);
    nglReleaseImageBuffer(target);
    return 0;
}
