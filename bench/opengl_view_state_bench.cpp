// The view state's depth conversion of a 1920 x 1080 float depth image:
// the four-wide vector path against the element formula over the same
// pixels (built without auto-vectorisation), in the same run (aim: at least
// 2x faster).
#include "bench/bench_timing.h"
#include "common/kovaragl/kgl_image_buffer.h"
#include "common/kovaragl/opengl/kgl_opengl_view_state.h"

#include <cstdio>
#include <vector>

using namespace KovaraGL;

int main()
{
    const int32_t width = 1920, height = 1080;
    std::vector<float> pixels((size_t)width * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = 0.9f + (float)(i % 997) * 1e-4f;
    KGLImageBuffer image;
    image.format = formatZ;
    image.depth = 32;
    image.width = width;
    image.height = height;
    image.pitchPixel = 4;
    image.pitchLine = width * 4;
    image.ptrBuffer = reinterpret_cast<uint8_t *>(pixels.data());
    for (bool bOrtho : {false, true})
    {
        KGLOpenGLViewState state;
        state.orthographic = bOrtho;
        state.depthScale = 1.002002f;
        state.depthOffset = -2.002002f;
        // Each run converts the image there and back, so the values stay in range.
        const double vector = BestOf(5, [&] {
            state.ConvertDepthImageToView(image);
            state.ConvertViewImageToDepth(image);
        });
        const double scalar = BestOf(5, [&] {
            for (float &value : pixels)
                value = state.DepthToView(value);
            for (float &value : pixels)
                value = state.ViewToDepth(value);
        });
        printf("%s depth conversion 1920x1080 there and back: vector %.3f ms, element formula %.3f ms, "
               "speed-up %.2f (aim >= 2)\n",
               bOrtho ? "orthographic" : "perspective", vector * 1e3, scalar * 1e3, scalar / vector);
    }
    return 0;
}
