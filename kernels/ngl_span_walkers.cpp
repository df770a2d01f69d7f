/*
 * Draws convex polygons one pixel row at a time by running the context's shade, write and edge
 * kernels over each row of a span table. MeshWalkerSse gathers a mesh's polygons, culls,
 * near-clips and projects them, builds the table, and calls the walker that kernelChoice picks.
 * The walkers share one loop, Walk, which points the span state at the target and z rows, sets the
 * row's ends and colours, and steps the u/w, v/w and 1/w values downward. All of this passes
 * through context->span, so nglStoreSpanInterpolationSse must have stored the first-row values and
 * steps before a walker runs.
 */
#include "kernels/ngl_span_walkers.h"

#include "kernels/ngl_draw_context_slots.h"
#include "kernels/ngl_span_shade_kernels.h"
#include "kernels/ngl_span_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <xmmintrin.h>

namespace {

// floor(32768 / n) for the narrow rows, entry 0 being 0.
struct ReciprocalTable
{
    int32_t entries[256];
    // The value-initialised array leaves entry 0 at zero, since the loop starts at 1 to avoid
    // dividing by zero. Entry 3, for example, is 10922.
    constexpr ReciprocalTable() : entries()
    {
        for (int32_t n = 1; n < 256; ++n)
            entries[n] = 32768 / n;
    }
};
constexpr ReciprocalTable kReciprocals;

int32_t ByteOf(uint32_t word, int k)
{
    return int32_t((word >> (8 * k)) & 0xFF);
}

// With the bias a full channel starts at 255 x 128 - 8192 = 24448, which leaves headroom below
// 32767 for stepping. The fourth lane stays at 32640, close to the limit.
int16_t LaneOffset(int k)
{
    return k < 3 ? NGL_SPAN_COLOR_BIAS : 0;
}

void CopyRowEnds(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row)
{
    span->spanLeft = row.leftX;
    span->spanLeftFraction = int32_t(row.leftFraction & 0xFFFF);
    span->spanRight = row.rightX;
    span->spanRightFraction = int32_t(row.rightFraction & 0xFFFF);
    std::memcpy(span->sse.spanAttrLeft, row.leftNormal, sizeof row.leftNormal);
    std::memcpy(span->sse.spanAttrRight, row.rightNormal, sizeof row.rightNormal);
    // The kernels work on pixel pairs, so the start is rounded down to an even column, for
    // negative columns too: -3 becomes -4.
    span->spanLeftEven = row.leftX & ~1;
    // The end is an even column past the right pixel: rightX 10 gives 12 and rightX 11 gives 14.
    // The pair at spanEnd itself belongs to the span, so a row from 5 to 10 has the five pairs 4,
    // 6, 8, 10 and 12.
    span->spanEnd = ((row.rightX + 1) & ~1) + 2;
}

float FarDepth()
{
    const uint32_t bits = NGL_Z_CLEAR_BITS;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

enum class RowKind
{
    Standard,   // shade, write, edge
    NoEdge,     // shade, write
    KeepDepth,  // the kernels see a copy of the z row
    ClearDepth, // the z row is filled with the far value first
    Plane,      // shade, fog, write
};

// The pixels whose depths walkers 3 and 4 copy or fill: the row's pairs,
// from spanLeftEven to the pair at spanEnd, but never past the clip's
// right edge (the last row of a z view ends there).
void DepthRange(const NGL_DRAW_SPAN_STATE *span, int32_t &from, int32_t &to)
{
    // Both bounds are inclusive. Clamping can leave from greater than to, so callers must test for
    // that before touching the row.
    from = std::max(span->spanLeftEven, 0);
    to = std::min(span->spanEnd + 1, span->clipRight);
}

// Fog of the plane walker: g = nearest(depth x fogScale) in 0..256,
// halved, and every lane moved toward the fog colour by g / 128.
void FogSpan(const NGL_DRAW_CONTEXT *context, NGL_DRAW_SPAN_STATE *span)
{
    const float scale = context->fogScale;
    // The pair at spanEnd counts as well, hence the extra one; this must agree with the way
    // CopyRowEnds sets spanEnd.
    const int32_t records = (span->spanEnd - span->spanLeftEven) / 2 + 1;
    for (int32_t i = 0; i < records; ++i)
    {
        NGL_PIXEL_PAIR &pair = span->spanBuffer[i];
        for (int pixel = 0; pixel < 2; ++pixel)
        {
            const float product = (pixel == 0 ? pair.depthA : pair.depthB) * scale;
            // Products past the integer range (the far depth, for one)
            // take full fog; the conversion alone would give no fog.
            int32_t g = 256;
            // The test is written so that a product that is not a number also keeps the full 256,
            // and zero or negative products give no fog.
            if (product < 256.0f)
                g = product > 0.0f ? std::clamp(int32_t(std::nearbyint(product)), 0, 256) : 0;
            g >>= 1;
            uint8_t *color = pixel == 0 ? pair.colorA : pair.colorB;
            for (int k = 0; k < 4; ++k)
            {
                const int32_t c = color[k];
                // At g = 128 the shift cancels the weight and the result is exactly the fog
                // colour. With c = 200, fog 100 and g = 50, the term is -5000 >> 7 = -40, because
                // the shift rounds down, and the channel becomes 160.
                color[k] = uint8_t(std::clamp(c + (((context->fogColor[k] - c) * g) >> 7), 0, 255));
            }
        }
    }
}

// Shading must come first because it fills the span buffer that the later steps use. The shade and
// write kernels are called without a null test, which Walk has already made; only the edge kernel
// is optional.
void RunRow(NGL_DRAW_CONTEXT *context, RowKind kind)
{
    NGL_DRAW_SPAN_STATE *span = &context->span;
    int32_t from, to;
    switch (kind)
    {
    case RowKind::Standard:
        context->spanShadeFn(span);
        context->spanWriteFn(span);
        if (context->spanEdgeFn != nullptr)
            context->spanEdgeFn(span);
        break;
    case RowKind::NoEdge:
        context->spanShadeFn(span);
        context->spanWriteFn(span);
        break;
    case RowKind::KeepDepth: {
        float *real = span->zRow;
        float *copy = context->walk.scratch;
        DepthRange(span, from, to);
        if (from <= to && copy != real)
            std::copy(real + from, real + to + 1, copy + from);
        // The scratch row is indexed by the same columns as the real one, so it must be as long as
        // a z row. Depths the kernels store through zRow land in the copy, and the real row keeps
        // its contents.
        span->zRow = copy;
        context->spanShadeFn(span);
        context->spanWriteFn(span);
        // The real pointer is put back so that the span state does not go on pointing at the
        // scratch row after the walk.
        span->zRow = real;
        break;
    }
    case RowKind::ClearDepth:
        DepthRange(span, from, to);
        if (from <= to)
            std::fill(span->zRow + from, span->zRow + to + 1, FarDepth());
        context->spanShadeFn(span);
        context->spanWriteFn(span);
        break;
    case RowKind::Plane:
        context->spanShadeFn(span);
        // Fog changes the colours in the span buffer, so it has to run between shading and
        // writing. A zero scale would give zero fog for ordinary depths, so the pass is skipped.
        if (context->fogScale != 0.0f)
            FogSpan(context, span);
        context->spanWriteFn(span);
        break;
    }
}

// Walks the rows of the current span table and answers 0 whether or not anything was drawn. An
// empty table or a missing shade or write kernel ends it before any row is touched.
int32_t Walk(NGL_DRAW_CONTEXT *context, RowKind kind)
{
    const NGL_SPAN_TABLE *table = context->ImageContext()->spanTable;
    if (table == nullptr || table->firstRow == NGL_SPAN_TABLE_EMPTY || table->lastRow < table->firstRow ||
        context->spanShadeFn == nullptr || context->spanWriteFn == nullptr)
        return 0;
    NGL_DRAW_SPAN_STATE &span = context->span;
    NGL_SPAN_SSE_STATE &sse = span.sse;
    const NGL_ROW_WALK &walk = context->walk;
    // Only these two kinds may step in double precision; the others step in single precision
    // whatever the render flags say.
    const bool doubleSteps = (kind == RowKind::Standard || kind == RowKind::KeepDepth) &&
                             (context->renderFlags & NGL_RENDER_DOUBLE_PRECISION) != 0;
    const int32_t first = table->firstRow;
    sse.rowY = first;
    // Table rows are numbered in target rows, so the base pointers stand for row 0. Widening
    // before the multiplication keeps large offsets from overflowing 32 bits.
    uint8_t *target = walk.targetPixels + ptrdiff_t(first) * walk.targetPitch;
    uint8_t *z = walk.zPixels + ptrdiff_t(first) * walk.zPitch;
    double uD = sse.firstRowUOverWD, vD = sse.firstRowVOverWD, wD = sse.firstRowOneOverWD;
    span.uOverW = sse.firstRowUOverW;
    span.vOverW = sse.firstRowVOverW;
    span.oneOverW = sse.firstRowOneOverW;
    for (int32_t y = first; y <= table->lastRow; ++y)
    {
        if (doubleSteps)
        {
            // The running sums stay in local doubles and are rounded to float afresh for each row,
            // so rounding of the float copies does not build up from row to row.
            sse.uOverWD = uD;
            sse.vOverWD = vD;
            sse.oneOverWD = wD;
            span.uOverW = float(uD);
            span.vOverW = float(vD);
            span.oneOverW = float(wD);
        }
        else
        {
            // A double kernel under a walker that steps in single
            // precision still sees the current row.
            sse.uOverWD = span.uOverW;
            sse.vOverWD = span.vOverW;
            sse.oneOverWD = span.oneOverW;
        }
        span.targetRow = reinterpret_cast<uint32_t *>(target);
        span.zRow = reinterpret_cast<float *>(z);
        const NGL_SPAN_ROW &row = table->rows[y - first];
        if (kind == RowKind::Plane)
            nglSetPlaneSpanRowSse(&span, row);
        else
            nglSetSpanRowSse(&span, row);
        RunRow(context, kind);
        target += walk.targetPitch;
        z += walk.zPitch;
        if (doubleSteps)
        {
            uD += sse.uOverWStepYD;
            vD += sse.vOverWStepYD;
            wD += sse.oneOverWStepYD;
        }
        else
        {
            span.uOverW += sse.uOverWStepY;
            span.vOverW += sse.vOverWStepY;
            span.oneOverW += sse.oneOverWStepY;
        }
        ++sse.rowY;
    }
    // Non-temporal stores are weakly ordered; the fence makes any that the kernels issued visible
    // before stores made after the walk.
    _mm_sfence();
    return 0;
}

int32_t DrawNothing(NGL_DRAW_CONTEXT *)
{
    return 0;
}

double Dot3(const double *a, const double *b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The per-polygon vertex arrays of the mesh walker: positions and normals
// (4 floats each) and colour pairs, for the polygon and its clipped form.
struct PolygonArrays
{
    float *positions;
    float *normals;
    NGL_COLOR_PAIR *colors;
    float *clippedPositions;
    float *clippedNormals;
    NGL_COLOR_PAIR *clippedColors;
    // Projected x, y pairs, two floats per vertex, in the layout the span table builder reads.
    float *points;
};

// Sutherland-Hodgman against z = nearZ, keeping z >= nearZ, from the last
// vertex as the previous one.  Colours step in 1/512 of the way.
uint32_t ClipNear(const PolygonArrays &a, uint32_t count, float nearZ)
{
    uint32_t out = 0;
    uint32_t previous = count - 1;
    for (uint32_t current = 0; current < count; previous = current, ++current)
    {
        const float *p = a.positions + 4 * previous;
        const float *c = a.positions + 4 * current;
        const bool pIn = p[2] >= nearZ, cIn = c[2] >= nearZ;
        if (pIn != cIn)
        {
            // t runs from the current vertex back to the previous one, and the divisor cannot be
            // zero since the two lie on different sides. With c at z = 3, p at z = 1 and nearZ =
            // 1.5, t is 0.75 and the new z is 3 - 2 x 0.75 = 1.5.
            const float t = (c[2] - nearZ) / (c[2] - p[2]);
            const float *pn = a.normals + 4 * previous;
            const float *cn = a.normals + 4 * current;
            for (int k = 0; k < 4; ++k)
            {
                a.clippedPositions[4 * out + k] = c[k] + (p[k] - c[k]) * t;
                a.clippedNormals[4 * out + k] = cn[k] + (pn[k] - cn[k]) * t;
            }
            const int32_t f = int32_t(std::nearbyint(512.0f * t));
            const uint32_t *pc = &a.colors[previous].color1;
            const uint32_t *cc = &a.colors[current].color1;
            uint32_t words[2] = {0, 0};
            for (int w = 0; w < 2; ++w)
                for (int k = 0; k < 4; ++k)
                {
                    const int32_t from = ByteOf(cc[w], k), to = ByteOf(pc[w], k);
                    // For t = 0.75, f is 384; going from 0 to 255 gives (255 x 128 x 384) >> 16 =
                    // 191.
                    const int32_t value = from + ((((to - from) * 128) * f) >> 16);
                    words[w] |= uint32_t(std::clamp(value, 0, 255)) << (8 * k);
                }
            a.clippedColors[out] = NGL_COLOR_PAIR{words[0], words[1]};
            ++out;
        }
        // The current vertex follows its crossing point, which keeps the output in the polygon's
        // own order round the edge.
        if (cIn)
        {
            std::memcpy(a.clippedPositions + 4 * out, c, 16);
            std::memcpy(a.clippedNormals + 4 * out, a.normals + 4 * current, 16);
            a.clippedColors[out] = a.colors[current];
            ++out;
        }
    }
    return out;
}

// The polygon's plane from its first three positions, oriented to the
// first vertex normal; false when the polygon is to be skipped (too small,
// seen edge-on, at the eye, or facing away with one-sided culling).
bool PolygonPlane(const NGL_DRAW_CONTEXT *context, const PolygonArrays &a, bool hasNormals, float plane[4])
{
    const float *p = a.positions;
    const double p0[3] = {p[0], p[1], p[2]};
    const double e1[3] = {p[4] - p0[0], p[5] - p0[1], p[6] - p0[2]};
    const double e2[3] = {p[8] - p0[0], p[9] - p0[1], p[10] - p0[2]};
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double nn = Dot3(n, n);
    // nn is the squared length of the cross product. The negated comparison also rejects a value
    // that is not a number, and the test protects the division below.
    if (!(nn >= 1e-13) || !std::isfinite(nn))
        return false;
    const double length = std::sqrt(nn);
    for (double &v : n)
        v /= length;
    double d = -Dot3(p0, n);
    const double normal0[3] = {a.normals[0], a.normals[1], a.normals[2]};
    const double facing = hasNormals ? Dot3(n, normal0) : 1.0;
    // Reversing the winding negates both d and facing, so with normals the result does not depend
    // on vertex order. Without them facing is 1 and the winding alone decides.
    if ((context->span.primFlags & N3D_SURFACE_ONE_SIDED) != 0 && std::signbit(d) != std::signbit(facing))
        return false;
    const double distance = std::sqrt(Dot3(p0, p0));
    // A first vertex at the eye leaves the ratio undefined: nothing of the
    // polygon can be seen.
    if (!(distance > 0) || std::fabs(d) / distance < 1e-13)
        return false;
    // For (0,0,5), (1,0,5), (0,1,5) n is (0,0,1) and d is -5. A vertex normal of (0,0,-1) makes
    // facing -1, the signs agree, and the flip gives the plane (0,0,-1,5).
    if (facing < 0)
    {
        for (double &v : n)
            v = -v;
        d = -d;
    }
    for (int k = 0; k < 3; ++k)
        plane[k] = float(n[k]);
    plane[3] = float(d);
    return true;
}

} // namespace

// Indexed by kernelChoice, so entry 0 draws nothing and larger values than 4 must be refused
// before the lookup.
const NGLSpanWalker nglSpanWalkerTable[5] = {DrawNothing, WalkSpans, WalkSpansNoEdge, WalkSpansKeepDepth,
                                             WalkSpansClearDepth};

// A reciprocal scaled by 32768, rounded down for counts below 256 and to nearest above: 9 gives
// 3640 and 300 gives 109. Zero and negative counts give 0, which makes the colour steps zero.
int32_t nglSpanColorFactor(int32_t n)
{
    if (n <= 0)
        return 0;
    if (n < 256)
        return kReciprocals.entries[n];
    return int32_t(std::nearbyint(32768.0 / n));
}

void nglSetSpanRowSse(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row)
{
    CopyRowEnds(span, row);
    const int64_t left = int64_t(row.leftX) * 65536 + span->spanLeftFraction;
    const int64_t right = int64_t(row.rightX) * 65536 + span->spanRightFraction;
    // The pixel count comes from the fractional ends: 10.5 to 19.25 is 8.75 wide, so n is 9.
    // Taking the ends as 64-bit values keeps the scaling by 65536 from overflowing.
    const int64_t n = ((right - left) >> 16) + 1;
    const int32_t f = n > 0 && n < INT32_MAX ? nglSpanColorFactor(int32_t(n)) : 0;
    int16_t *colors[2] = {span->spanColor1, span->spanColor2};
    int16_t *steps[2] = {span->spanColor1Step, span->spanColor2Step};
    const int32_t half = span->spanLeftFraction >> 1;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
        {
            const int32_t l = ByteOf(row.leftColors[c], k);
            const int32_t delta = ByteOf(row.rightColors[c], k) - l;
            // With n = 9 and a channel rising from 0 to 180, the step is (180 x 3640) >> 8 = 2559,
            // about 20 x 128. The largest case, a change of 255 over one pixel, gives 32640 and
            // still fits.
            const int16_t step = int16_t((delta * f) >> 8);
            steps[c][k] = step;
            // The fourth lane has no offset to keep it clear of the 16-bit
            // limits: a full channel with a falling step saturates there.
            colors[c][k] = int16_t(
                std::clamp(l * 128 - LaneOffset(k) - 2 * ((int32_t(step) * half) >> 16), -32768, 32767));
        }
}

// Counts whole pixels and ignores the fractions, so the left colour applies unshifted at the first
// pixel. The reciprocal is rounded to nearest at every width: 9 pixels give 3641, not the table's
// 3640.
void nglSetPlaneSpanRowSse(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row)
{
    CopyRowEnds(span, row);
    const int32_t width = row.rightX - row.leftX + 1;
    const int32_t f = width > 0 ? int32_t(std::nearbyint(32768.0 / width)) : 0;
    int16_t *colors[2] = {span->spanColor1, span->spanColor2};
    int16_t *steps[2] = {span->spanColor1Step, span->spanColor2Step};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
        {
            const int32_t l = ByteOf(row.leftColors[c], k);
            const int32_t delta = ByteOf(row.rightColors[c], k) - l;
            steps[c][k] = int16_t(width == 1 ? delta * 128 : (delta * f) >> 8);
            colors[c][k] = int16_t(l * 128 - LaneOffset(k));
        }
}

void nglStoreSpanInterpolationSse(NGL_DRAW_CONTEXT *context, const double *doubles)
{
    NGL_DRAW_SPAN_STATE &span = context->span;
    NGL_SPAN_SSE_STATE &sse = span.sse;
    const NGL_DRAW_INTERPOLATION &in = context->interpolation;
    // Walk overwrites the current values in the span as it steps, so the first-row values are kept
    // separately here.
    sse.firstRowUOverW = span.uOverW;
    sse.firstRowVOverW = span.vOverW;
    sse.firstRowOneOverW = span.oneOverW;
    sse.uOverWStepY = in.uOverWStepY;
    sse.vOverWStepY = in.vOverWStepY;
    sse.oneOverWStepY = in.oneOverWStepY;
    // The order must match the doubles the set-up functions deliver: three first-row values, three
    // steps in x, three in y, then the depth scale. A caller without doubles gets the
    // single-precision values widened.
    const double floats[NGL_INTERPOLATION_DOUBLES] = {
        span.uOverW,     span.vOverW,     span.oneOverW,     span.uOverWStepX, span.vOverWStepX,
        span.oneOverWStepX, in.uOverWStepY, in.vOverWStepY, in.oneOverWStepY, span.depthScale};
    const double *d = doubles != nullptr ? doubles : floats;
    sse.firstRowUOverWD = sse.uOverWD = d[0];
    sse.firstRowVOverWD = sse.vOverWD = d[1];
    sse.firstRowOneOverWD = sse.oneOverWD = d[2];
    sse.uOverWStepXD = d[3];
    sse.vOverWStepXD = d[4];
    sse.oneOverWStepXD = d[5];
    sse.uOverWStepYD = d[6];
    sse.vOverWStepYD = d[7];
    sse.oneOverWStepYD = d[8];
    sse.depthScaleD = d[9];
    sse.texelScaleD = span.texelScale;
}

int32_t WalkSpans(NGL_DRAW_CONTEXT *context)
{
    return Walk(context, RowKind::Standard);
}

int32_t WalkSpansNoEdge(NGL_DRAW_CONTEXT *context)
{
    return Walk(context, RowKind::NoEdge);
}

int32_t WalkSpansKeepDepth(NGL_DRAW_CONTEXT *context)
{
    return Walk(context, RowKind::KeepDepth);
}

int32_t WalkSpansClearDepth(NGL_DRAW_CONTEXT *context)
{
    return Walk(context, RowKind::ClearDepth);
}

// Not reachable through nglSpanWalkerTable; it uses the plane form of the row set-up and steps in
// single precision.
int32_t WalkPlaneSpans(NGL_DRAW_CONTEXT *context)
{
    return Walk(context, RowKind::Plane);
}

int32_t MeshWalkerSse(NGL_DRAW_CONTEXT *context)
{
    const NGL_PREPARED_PRIMITIVE *record = context->currentPrimitive;
    if (record == nullptr || record->mesh.indexBlock == nullptr || record->vertices == nullptr ||
        context->kernelChoice > 4)
        return 0;
    const NGLSpanWalker walker = nglSpanWalkerTable[context->kernelChoice];
    const uint32_t *block = record->mesh.indexBlock;
    const uint32_t polygons = block[1];
    const uint32_t largest = nglLargestMeshPolygon(block);
    NGL_IMAGE_DRAW_CONTEXT *image = context->ImageContext();
    if (largest < 3 || image->spanTable == nullptr)
        return 0;
    // One block for the largest polygon and its clipped form, 16-byte
    // aligned, on the context's stack heap and given back at the end.
    if (context->stackHeap == nullptr)
        context->stackHeap = nslStackHeapCreate(16384, 65536, 0);
    NSLSTACKHEAP heap = context->stackHeap;
    if (heap == nullptr)
        return 0;
    // A zero-byte allocation marks the heap's position, and leaving with this mark gives back
    // everything allocated after it.
    void *mark = nslStackHeapAllocate(heap, 0);
    const uint64_t room = uint64_t(largest) * 2 + 2;
    // A vertex takes 88 bytes: four arrays of four floats, two colour pairs and one projected
    // point. A largest polygon of 4 gives room for 10 vertices, or 880 bytes.
    const uint64_t bytes = room * (16 * 4 + 8 * 2 + 8);
    auto *memory = bytes < (1u << 30) ? static_cast<uint8_t *>(nslStackHeapAllocate(heap, uint32_t(bytes))) : nullptr;
    if (memory == nullptr)
    {
        nslStackHeapLeave(heap, mark);
        return 0;
    }
    PolygonArrays a;
    // The arrays of four floats come first, so each starts on a 16-byte boundary; the 8-byte
    // elements follow.
    a.positions = reinterpret_cast<float *>(memory);
    a.normals = a.positions + room * 4;
    a.clippedPositions = a.normals + room * 4;
    a.clippedNormals = a.clippedPositions + room * 4;
    a.colors = reinterpret_cast<NGL_COLOR_PAIR *>(a.clippedNormals + room * 4);
    a.clippedColors = a.colors + room;
    a.points = reinterpret_cast<float *>(a.clippedColors + room);

    const bool textured = (context->span.primFlags & N3D_SURFACE_TEXTURED) != 0 && record->mesh.texCoords != nullptr;
    const bool hasNormals = record->normals != nullptr;
    const float nearZ = context->zNear;
    const NGL_RECT clip = {image->clipLeft, image->clipTop, image->clipRight, image->clipBottom};
    NGL_SPAN_SSE_STATE &sse = context->span.sse;
    for (uint32_t i = 0, at = 2; i < polygons; ++i)
    {
        const uint32_t n = block[at];
        const uint32_t *index = block + at + 1;
        // The position moves on before any test can skip the polygon, since each record is a count
        // followed by that many vertex indices.
        at += n + 1;
        if (n < 3)
            continue;
        // Starting both bounds at nearZ means zMin drops below it only if some vertex needs
        // clipping, and zMax rises above it only if some part lies beyond the near plane.
        float zMin = nearZ, zMax = nearZ;
        for (uint32_t k = 0; k < n; ++k)
        {
            const size_t v = index[k];
            std::memcpy(a.positions + 4 * k, record->vertices + 4 * v, 16);
            if (hasNormals)
                std::memcpy(a.normals + 4 * k, record->normals + 4 * v, 16);
            else
                std::fill(a.normals + 4 * k, a.normals + 4 * k + 4, 0.0f);
            a.colors[k] = record->colorPairs != nullptr ? record->colorPairs[v] : NGL_COLOR_PAIR{0, 0};
            zMin = std::min(zMin, a.positions[4 * k + 2]);
            zMax = std::max(zMax, a.positions[4 * k + 2]);
        }
        if (!(zMax > nearZ))
            continue;
        float plane[4];
        // The plane and the texture basis are taken from the unclipped vertices, because clipping
        // changes the order and number of positions and they would no longer match index.
        if (!PolygonPlane(context, a, hasNormals, plane))
            continue;
        float origin[4], uAxis[4], vAxis[4];
        if (textured)
            nglMeshPolygonTextureBasis(context, index, a.positions, origin, uAxis, vAxis);
        const float *positions = a.positions;
        const float *normals = a.normals;
        const NGL_COLOR_PAIR *colors = a.colors;
        uint32_t count = n;
        if (zMin < nearZ)
        {
            count = ClipNear(a, n, nearZ);
            if (count < 3)
                continue;
            positions = a.clippedPositions;
            normals = a.clippedNormals;
            colors = a.clippedColors;
        }
        context->ProjectVertices(context, a.points, positions, count);
        if (nglBuildBandSpanTable(image->spanTable, &clip, count, a.points, reinterpret_cast<const uint32_t *>(colors),
                                  hasNormals ? normals : nullptr) == nullptr)
            continue;
        // The set-up needs the first row actually stored, so it can only follow a successful table
        // build.
        const int32_t firstRow = image->spanTable->firstRow;
        double doubles[NGL_INTERPOLATION_DOUBLES];
        if (textured ? !nglPerspectiveSetUp(context, origin, uAxis, vAxis, firstRow, doubles)
                     : !nglFlatDepthSetUp(context, plane, firstRow, doubles))
            continue;
        nglStoreSpanInterpolationSse(context, doubles);
        std::copy(plane, plane + 4, sse.shaderParam);
        // The index counts skipped polygons too, so it stays the polygon's position in the mesh.
        sse.currentPrimitiveIndex = int32_t(i);
        walker(context);
    }
    nslStackHeapLeave(heap, mark);
    return 0;
}
