#include "kernels/ngl_span_table.h"
#include "base/nsl_processor.h"

#include <memory>
#include <new>
#include <xmmintrin.h>

// Everything but the SSE form's own body is built for the x87 unit alone, so
// that the x87 form and the integer helpers both forms share never turn
// into SSE code.
#pragma GCC push_options
#pragma GCC target("fpmath=387,no-sse")

namespace {

// The rows a band walk cuts the polygon at, whatever the clip: where 16.16
// positions end.
constexpr float kWalkLimit = 32766.0f;

// A working vertex: position, the two colours, the unit normal.
struct alignas(16) SpanVertex
{
    float x, y;
    uint32_t colors[2];
    float n[4];
};
static_assert(sizeof(SpanVertex) == 32);

// A clipped position in 16.16 fixed point.
struct SpanFixed
{
    int32_t x, y;
};

// Working arrays for count input vertices: each clip pass at most doubles
// the vertex count.
struct SpanStorage
{
    SpanVertex *input;      // count
    SpanVertex *vertical;   // 2 * count
    SpanVertex *horizontal; // 4 * count
    SpanFixed *fixed;       // 4 * count
};

// One end of a row as it is written.
struct SpanEnd
{
    int32_t pixel;
    uint32_t fraction;
    uint32_t colors[2];
    int16_t normal[4];
};

inline int16_t SaturateWord(int32_t v)
{
    return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

inline uint32_t ClampByte(int32_t v)
{
    return v < 0 ? 0u : v > 255 ? 255u : uint32_t(v);
}

// Byte i of a vertex's two colour words (0-3 colour 1, 4-7 colour 2).
inline int32_t Channel(const uint32_t *colors, int i)
{
    return int32_t(colors[i >> 2] >> (8 * (i & 3)) & 0xFF);
}

// Each channel of p moved toward c by weight / 2^shift.
uint32_t LerpColor(uint32_t p, uint32_t c, int32_t weight, int shift)
{
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8)
    {
        const int32_t a = int32_t(p >> s & 0xFF), b = int32_t(c >> s & 0xFF);
        out |= ClampByte(a + (((b - a) * weight) >> shift)) << s;
    }
    return out;
}

// Channels held times 128 back to colour words.
void ColorWords(uint32_t *out, const int16_t *lanes)
{
    for (int k = 0; k < 2; ++k)
    {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word |= ClampByte(lanes[4 * k + i] >> 7) << (8 * i);
        out[k] = word;
    }
}

// A pixel left of the clip starts at its left edge; one right of it ends at
// its right edge.
void ClampEnd(SpanEnd &e, const NGL_RECT &clip)
{
    if (e.pixel < clip.left)
    {
        e.pixel = clip.left;
        e.fraction = 0;
    }
    else if (e.pixel > clip.right)
    {
        e.pixel = clip.right;
        e.fraction = 0xFFFF;
    }
}

inline bool Before(const SpanEnd &a, const SpanEnd &b)
{
    return a.pixel < b.pixel || (a.pixel == b.pixel && a.fraction < b.fraction);
}

// The ends of a row lying on the polygon's own top line, from the leftmost
// and rightmost vertex on it: the right end stops one unit short, so a
// vertex on a pixel boundary ends the row in the pixel before it.
void FlatRowEnds(SpanEnd &left, SpanEnd &right, int32_t leftX, int32_t rightX, const NGL_RECT &clip)
{
    left.pixel = leftX >> 16;
    left.fraction = uint32_t(leftX) & 0xFFFF;
    right.pixel = (rightX - 1) >> 16;
    right.fraction = uint32_t(rightX - 1) & 0xFFFF;
    if (left.pixel > clip.right || right.pixel < clip.left)
    {
        left.pixel = right.pixel = left.pixel > clip.right ? clip.right : clip.left;
        left.fraction = 0;
        right.fraction = 0xFFFF;
        return;
    }
    if (left.pixel < clip.left)
    {
        left.pixel = clip.left;
        left.fraction = 0;
    }
    if (right.pixel > clip.right)
    {
        right.pixel = clip.right;
        right.fraction = 0xFFFF;
    }
}

void WriteRow(NGL_SPAN_ROW &row, const SpanEnd &left, const SpanEnd &right, bool normals)
{
    row.leftX = left.pixel;
    row.leftFraction = left.fraction;
    row.rightX = right.pixel;
    row.rightFraction = right.fraction;
    for (int k = 0; k < 2; ++k)
    {
        row.leftColors[k] = left.colors[k];
        row.rightColors[k] = right.colors[k];
    }
    if (normals)
        for (int i = 0; i < 4; ++i)
        {
            row.leftNormal[i] = left.normal[i];
            row.rightNormal[i] = right.normal[i];
        }
}

namespace x87 {

constexpr bool kSse = false;

// The x87 unit's conversion, in the thread's rounding mode (nearest).
inline int32_t Nearest(float v)
{
    int32_t i;
    __asm__("fistpl %0" : "=m"(i) : "t"(v) : "st");
    return i;
}

#include "kernels/ngl_span_table_walk.inl"

} // namespace x87
} // namespace

#pragma GCC pop_options

namespace {
namespace sse {

constexpr bool kSse = true;

// The SIMD unit's conversion, in the thread's rounding mode (nearest).
inline int32_t Nearest(float v)
{
    return _mm_cvtss_si32(_mm_set_ss(v));
}

#include "kernels/ngl_span_table_walk.inl"

} // namespace sse

// Polygons up to this many vertices are worked on the stack.
constexpr uint32_t kStackVertices = 32;
// More vertices than this are refused: the working arrays would not fit.
constexpr uint32_t kMaxVertices = 1u << 20;
// 16.16 positions hold pixel coordinates up to this magnitude.
constexpr int32_t kFixedLimit = 0x7FFE;

int32_t Limit(int32_t v)
{
    return v < -kFixedLimit ? -kFixedLimit : v > kFixedLimit ? kFixedLimit : v;
}

} // namespace

namespace {

NGL_SPAN_TABLE *BuildEither(NGL_SPAN_TABLE *spanTable, const NGL_RECT *clip, uint32_t count, const float *positions,
                            const uint32_t *colors, const float *normals, bool bandWalk)
{
    if (count < 3 || spanTable == nullptr || clip == nullptr || positions == nullptr || count > kMaxVertices)
        return nullptr;
    const NGL_RECT limited{Limit(clip->left), Limit(clip->top), Limit(clip->right), Limit(clip->bottom)};

    SpanVertex stackVertices[7 * kStackVertices];
    SpanFixed stackFixed[4 * kStackVertices];
    std::unique_ptr<SpanVertex[]> heapVertices;
    std::unique_ptr<SpanFixed[]> heapFixed;
    SpanVertex *vertices = stackVertices;
    SpanFixed *fixed = stackFixed;
    if (count > kStackVertices)
    {
        // Large polygons would overflow the stack: their arrays come from
        // the heap instead.
        heapVertices.reset(new (std::nothrow) SpanVertex[7 * size_t(count)]);
        heapFixed.reset(new (std::nothrow) SpanFixed[4 * size_t(count)]);
        if (!heapVertices || !heapFixed)
            return nullptr;
        vertices = heapVertices.get();
        fixed = heapFixed.get();
    }
    const SpanStorage storage{vertices, vertices + count, vertices + 3 * size_t(count), fixed};
    if (nglGetProcessorType() & NSL_PROCESSOR_SSE)
        return sse::Build(spanTable, limited, count, positions, colors, normals, storage, bandWalk);
    return x87::Build(spanTable, limited, count, positions, colors, normals, storage, bandWalk);
}

} // namespace

NSL_API NGL_SPAN_TABLE *nglBuildSpanTable(NGL_SPAN_TABLE *spanTable, const NGL_RECT *clip, uint32_t count,
                                          const float *positions, const uint32_t *colors, const float *normals)
{
    return BuildEither(spanTable, clip, count, positions, colors, normals, false);
}

NSL_API NGL_SPAN_TABLE *nglBuildBandSpanTable(NGL_SPAN_TABLE *spanTable, const NGL_RECT *clip, uint32_t count,
                                              const float *positions, const uint32_t *colors, const float *normals)
{
    return BuildEither(spanTable, clip, count, positions, colors, normals, true);
}
