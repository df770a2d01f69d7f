// The model transform of the 3D drawing context's SSE set: the matrix kept
// as three column vectors and a translation, so that one vertex is three
// broadcasts, three products and three sums; two vertices a step.
#include "kernels/ngl_draw_context_slots.h"

#include <xmmintrin.h>

#include <cstring>

namespace {

// Lanes 0 to 2 of result, lane 3 of input (the vertex's fourth word passes
// through unchanged, as in the x87 set).
inline __m128 KeepFourth(__m128 result, __m128 input)
{
    const __m128 high = _mm_shuffle_ps(result, input, _MM_SHUFFLE(3, 3, 2, 2)); // r2 r2 w w
    return _mm_shuffle_ps(result, high, _MM_SHUFFLE(2, 0, 1, 0));              // r0 r1 r2 w
}

} // namespace

int32_t nglSetModelTransformSse(NGL_DRAW_CONTEXT *context, const float *matrix, const float *translation,
                                const float *scale)
{
    for (int i = 0; i < 3; ++i)
        context->modelTranslation[i] = translation != nullptr ? translation[i] : 0.0f;
    // Column j: the j-th entries of the three rows, times scale j.
    for (int column = 0; column < 3; ++column)
    {
        const float factor = scale != nullptr ? scale[column] : 1.0f;
        for (int row = 0; row < 3; ++row)
        {
            const float entry = matrix[4 * row + column];
            context->modelMatrix[4 * column + row] = scale != nullptr ? entry * factor : entry;
        }
        context->modelMatrix[4 * column + 3] = 0.0f;
    }
    return 0;
}

int32_t nglTransformVerticesSse(NGL_DRAW_CONTEXT *context, float *out, const float *in, uint32_t count)
{
    if (out == nullptr || in == nullptr)
        return 0;
    const __m128 c0 = _mm_loadu_ps(context->modelMatrix), c1 = _mm_loadu_ps(context->modelMatrix + 4);
    const __m128 c2 = _mm_loadu_ps(context->modelMatrix + 8);
    const __m128 t = _mm_setr_ps(context->modelTranslation[0], context->modelTranslation[1],
                                 context->modelTranslation[2], 0.0f);
    auto transform = [&](__m128 v) {
        const __m128 x = _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 0, 0, 0));
        const __m128 y = _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1));
        const __m128 z = _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2));
        const __m128 r = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, x), _mm_mul_ps(c1, y)), _mm_mul_ps(c2, z)), t);
        return KeepFourth(r, v);
    };
    // Output in place of the input is read before it is written: each step
    // loads both vertices first.
    const bool aligned = (reinterpret_cast<uintptr_t>(out) & 15) == 0;
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2, in += 8, out += 8)
    {
        const __m128 a = _mm_loadu_ps(in), b = _mm_loadu_ps(in + 4);
        const __m128 ra = transform(a), rb = transform(b);
        if (aligned)
        {
            _mm_stream_ps(out, ra);
            _mm_stream_ps(out + 4, rb);
        }
        else
        {
            _mm_storeu_ps(out, ra);
            _mm_storeu_ps(out + 4, rb);
        }
    }
    if (i < count)
        _mm_storeu_ps(out, transform(_mm_loadu_ps(in)));
    if (aligned)
        _mm_sfence();
    return 0;
}
