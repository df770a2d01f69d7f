// Running a function on an OpenGL context's own thread, a gradient image
// and a 500-triangle grid, for the benchmarks that draw through the
// engine's context.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "threed/math/k3d_color.h"
#include "threed/math/k3d_float_vector.h"
#include "win32/kovaragl/opengl/kgl_win32_opengl_context.h"

#include <vector>

namespace bench_gl {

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

// Runs function on the context's thread and waits for it.
template <class F> void OnContext(KovaraGL::KGLWin32OpenGLContext &context, F function)
{
    Call call;
    call.pfn = [](void *p) { (*static_cast<F *>(p))(); };
    call.pArgument = &function;
    context.PostProcedure(&call, KovaraGL::K3DRenderDevice::procedureSync);
}

// A 32-bit image with a gradient in red and green.
inline KovaraGL::KGLSmartImage *MakeImage(int32_t width, int32_t height)
{
    using namespace KovaraGL;
    KGLImageInfo info;
    info.format = formatRGB;
    info.depth = 32;
    info.width = width;
    info.height = height;
    KGLImageBuffer *p = kglCreateImageBuffer(&info, 0, 0);
    if (p == nullptr)
        return nullptr;
    p->sizeFrame[0] = (uint32_t)width;
    p->sizeFrame[1] = (uint32_t)height;
    for (int32_t y = 0; y < height; ++y)
    {
        uint32_t *pRow = reinterpret_cast<uint32_t *>(p->ptrBuffer + (int64_t)y * p->pitchLine);
        for (int32_t x = 0; x < width; ++x)
            pRow[x] = 0xFF000000u | ((uint32_t)(x * 8 & 0xFF) << 16) | ((uint32_t)(y * 8 & 0xFF) << 8) | 0x40u;
    }
    return new KGLSmartImage(p);
}

// A 25 x 10 grid of quads (500 triangles) at depth 50 in front of the
// camera, lit from the front.
struct Grid
{
    std::vector<K3DFloatVector4> positions, normals;
    std::vector<Color3D> colors;
    std::vector<uint32_t> indices;
    Grid()
    {
        const int W = 25, H = 10;
        for (int i = 0; i <= H; ++i)
            for (int j = 0; j <= W; ++j)
            {
                positions.emplace_back((float)(j - W / 2), (float)(i - H / 2), 50.0f, 1.0f);
                normals.emplace_back(0.0f, 0.0f, -1.0f, 0.0f);
                colors.emplace_back(0xFFFFFFFFu, 0x00400000u);
            }
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j)
            {
                const uint32_t a = (uint32_t)(i * (W + 1) + j), b = a + 1, c = a + W + 1, d = c + 1;
                for (uint32_t v : {a, c, d, a, d, b})
                    indices.push_back(v);
            }
    }
};

} // namespace bench_gl
