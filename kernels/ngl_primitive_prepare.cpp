/*
 * Turns a line, rectangle, ellipse or polygon into one horizontal span per row, and stores
 * routines in the context that later paint those spans. Each preparing function runs Begin, fills
 * the span table within the clip rectangle and hands over to Finish, which picks a span kernel by
 * depth, flags and processor. Filling and outlining read the table, flags and target view back
 * from the context, so these must stay unchanged until drawing is done. Preparation returns 0 even
 * when nothing is visible; a depth that cannot be served shows only as a 1 from the drawing
 * routines.
 */
#include "kernels/ngl_primitive_prepare.h"
#include "base/nsl_processor.h"
#include "kernels/ngl_primitive_span.h"
#include "kernels/ngl_span_table.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

// The row step is signed, so a negative one walks upward in memory; the 64-bit product keeps large
// images from overflowing the offset.
uint8_t *RowAddress(NGL_IMAGE_DRAW_CONTEXT *context, int32_t y)
{
    return context->targetView.pixels + int64_t(y) * context->targetView.bytesPerLine;
}

bool ServesInvert(const NGL_IMAGE_DRAW_CONTEXT *context)
{
    return context->targetView.bitsPerPixel == 24 || context->targetView.bitsPerPixel == 32;
}

// Fills every span of the table with one routine; 1 when the routine cannot
// serve the target's depth.  Fence and MMX state as the preparing form
// requires.
template <uint32_t Form> int32_t FillSpans(NGL_IMAGE_DRAW_CONTEXT *context, NGLSpanKernel span)
{
    const NGL_SPAN_TABLE *table = context->spanTable;
    int32_t result = 0;
    for (int32_t y = table->firstRow; y <= table->lastRow; ++y)
    {
        // Rows are stored relative to firstRow: with firstRow = 5, image row 7 is entry 2.
        const NGL_SPAN_ROW &row = table->rows[y - table->firstRow];
        if (span(context, RowAddress(context, y), row.leftX, row.rightX) != 0)
        {
            result = 1;
            break;
        }
    }
    // Reached after a failed span as well, since rows drawn before the failure also need the
    // closing step.
    nglFinishPrimitiveSpans(Form);
    return result;
}

template <uint32_t Form> int32_t Fill(NGL_IMAGE_DRAW_CONTEXT *context)
{
    return FillSpans<Form>(context, context->spanFn);
}

template <uint32_t Form> int32_t PackedBlendFill(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Looks up the packed routine for 32-bit targets at draw time instead of using
    // context->spanFn, which the outline still uses.
    return FillSpans<Form>(context, nglPrimitiveSpanRoutine(NGL_PRIMITIVE_MMX_BLEND, 32, Form));
}

template <uint32_t Form> int32_t InvertFill(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // Refuses an unsupported depth before any pixel is touched.
    return ServesInvert(context) ? Fill<Form>(context) : 1;
}

// The one-pixel outline: the first row whole, the last row from just inside
// the row above it, every other row only where its ends moved against the
// row above.
template <uint32_t Form> int32_t Frame(NGL_IMAGE_DRAW_CONTEXT *context)
{
    // One outline routine serves all modes, so the depth test that InvertFill makes for fills is
    // repeated here. Blend takes precedence over invert, as it does in StoreRoutines.
    if ((context->drawFlags & NGL_PRIMITIVE_FLAG_INVERT) && !(context->drawFlags & NGL_PRIMITIVE_FLAG_BLEND) &&
        !ServesInvert(context))
        return 1;
    const NGL_SPAN_TABLE *table = context->spanTable;
    const NGLSpanKernel span = context->spanFn;
    int32_t result = 0;
    // The first failure sticks: later calls do nothing, and the loop ends on the same result.
    auto draw = [&](int32_t y, int32_t left, int32_t right) {
        if (result == 0 && span(context, RowAddress(context, y), left, right) != 0)
            result = 1;
    };
    const NGL_SPAN_ROW *rows = table->rows;
    // For a shape of a single row this is the entire outline, as the loop below does not run.
    draw(table->firstRow, rows[0].leftX, rows[0].rightX);
    for (int32_t y = table->firstRow + 1; y <= table->lastRow && result == 0; ++y)
    {
        const NGL_SPAN_ROW &row = rows[y - table->firstRow], &above = rows[y - 1 - table->firstRow];
        if (y == table->lastRow)
        {
            // Closes the bottom edge and also covers any part sticking out past the row above.
            // Under a row of 5..25, a last row of 10..20 draws 6..24, while one of 3..30 draws
            // 3..30.
            draw(y, row.leftX < above.leftX + 1 ? row.leftX : above.leftX + 1,
                 row.rightX > above.rightX - 1 ? row.rightX : above.rightX - 1);
            break;
        }
        // The left piece joins this row's end to the one above without repeating its column. With
        // the upper end at 10, a row starting at 7 draws 7..9, one starting at 10 draws 10..10,
        // and one starting at 13 draws 11..13.
        const int32_t leftStart = row.leftX <= above.leftX ? row.leftX : above.leftX + 1;
        const int32_t leftEnd = row.leftX < above.leftX ? above.leftX - 1 : row.leftX;
        // Mirror image for the right end: with the upper end at 20, a row ending at 17 draws
        // 17..19 and one ending at 23 draws 21..23.
        const int32_t rightStart = row.rightX < above.rightX ? row.rightX : (row.rightX > above.rightX ? above.rightX + 1 : row.rightX);
        const int32_t rightEnd = row.rightX < above.rightX ? above.rightX - 1 : row.rightX;
        context->outlinePieces[0] = leftStart;
        context->outlinePieces[1] = leftEnd;
        context->outlinePieces[2] = rightStart;
        context->outlinePieces[3] = rightEnd;
        // Pieces that meet or overlap are drawn as one span, so that no pixel
        // is blended or inverted twice.
        if (rightStart <= leftEnd)
            draw(y, leftStart, rightEnd);
        else
        {
            draw(y, leftStart, leftEnd);
            draw(y, rightStart, rightEnd);
        }
    }
    nglFinishPrimitiveSpans(Form);
    return result;
}

// Form is a compile-time constant, so each processor level gets its own set of routines. The flags
// are read after Finish has dropped a blend the depth cannot take.
template <uint32_t Form> void StoreRoutines(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const uint32_t flags = context->drawFlags;
    if (flags & NGL_PRIMITIVE_FLAG_BLEND)
        context->DrawPrimitive = (context->targetView.bitsPerPixel == 32 && (Form & NSL_PROCESSOR_MMX))
                                     ? PackedBlendFill<Form>
                                     : Fill<Form>;
    else if (flags & NGL_PRIMITIVE_FLAG_INVERT)
        context->DrawPrimitive = InvertFill<Form>;
    else
        context->DrawPrimitive = Fill<Form>;
    context->DrawPrimitiveFrame = Frame<Form>;
}

// Picks the fill mode for the target and stores the execute routines.
void Finish(NGL_IMAGE_DRAW_CONTEXT *context)
{
    const int32_t whole[4] = {0, 0, context->target->width, context->target->height};
    // A target that yields no view ends preparation before any drawing routine is stored.
    if (nglClipImageView(context->targetView.Info(), context->target, whole) != 0)
        return;
    const uint32_t bits = context->targetView.bitsPerPixel;
    // Blending needs 24 or 32 bits. On other depths the primitive is drawn plain, or treated as
    // inverted if that flag is set too, in which case the drawing routines return 1.
    if (bits != 24 && bits != 32)
        context->drawFlags &= ~NGL_PRIMITIVE_FLAG_BLEND;
    const uint32_t processor = nglGetProcessorType();
    const uint32_t color = context->drawColor;
    if (context->drawFlags & NGL_PRIMITIVE_FLAG_BLEND)
    {
        nglMakePrimitiveBlend(color, context->transparency, context->fillColor, context->weightTable0);
        context->spanFn = nglPrimitiveSpanRoutine(NGL_PRIMITIVE_BLEND, bits, processor);
    }
    else if (context->drawFlags & NGL_PRIMITIVE_FLAG_INVERT)
    {
        // One table per colour channel: the shifts bring bytes 0, 1 and 2 of the colour down to
        // the low end.
        nglMakePrimitiveInvert(color, context->weightTable0);
        nglMakePrimitiveInvert(color >> 8, context->weightTable1);
        nglMakePrimitiveInvert(color >> 16, context->weightTable2);
        context->spanFn = nglPrimitiveSpanRoutine(NGL_PRIMITIVE_INVERT, bits, processor);
    }
    else
        context->spanFn = nglPrimitiveSpanRoutine(NGL_PRIMITIVE_PLAIN, bits, processor);
    // The SSE form carries the MMX bit as well, so the packed blend in StoreRoutines is chosen for
    // both levels.
    if (processor & NSL_PROCESSOR_SSE)
        StoreRoutines<NSL_PROCESSOR_SSE | NSL_PROCESSOR_MMX>(context);
    else if (processor & NSL_PROCESSOR_MMX)
        StoreRoutines<NSL_PROCESSOR_MMX>(context);
    else
        StoreRoutines<0>(context);
}

// The common start: draw nothing until a non-empty table is made.  False
// when there is no target to draw into.
bool Begin(NGL_IMAGE_DRAW_CONTEXT *context, uint32_t color, uint32_t transparency, uint32_t flags)
{
    // Runs before the checks, so the context is reset even when this function returns false.
    nglBeginPrimitivePreparation(context);
    context->drawColor = color;
    context->transparency = transparency;
    context->drawFlags = flags;
    if (context->target == nullptr || context->spanTable == nullptr)
        return false;
    // Marks the table empty, so spans of an earlier primitive are not taken for this one if
    // preparation stops early.
    context->spanTable->firstRow = NGL_SPAN_TABLE_EMPTY;
    return true;
}

// Stores visible spans of consecutive rows, clamped to the clip rectangle.
class SpanWriter
{
public:
    explicit SpanWriter(NGL_IMAGE_DRAW_CONTEXT *context) : m_context(context), m_table(context->spanTable) {}

    // False once a span is invisible after a visible one: the shape has
    // left the clip rectangle for good.
    bool Put(int32_t y, double left, double right)
    {
        const NGL_IMAGE_DRAW_CONTEXT *c = m_context;
        // Before the first visible span an invisible one returns true, so the caller keeps looking
        // further down.
        if (!(left <= c->clipRight && right >= c->clipLeft))
            return !m_any;
        if (!m_any)
        {
            m_table->firstRow = y;
            m_any = true;
        }
        NGL_SPAN_ROW &row = m_table->rows[y - m_table->firstRow];
        // The comparison comes before the conversion: a coordinate far outside the int32_t range
        // is replaced by the clip edge and never cast.
        row.leftX = left < c->clipLeft ? c->clipLeft : int32_t(left);
        row.rightX = right > c->clipRight ? c->clipRight : int32_t(right);
        row.leftFraction = row.rightFraction = 0;
        m_table->lastRow = y;
        return true;
    }
    bool Any() const { return m_any; }

private:
    NGL_IMAGE_DRAW_CONTEXT *m_context;
    NGL_SPAN_TABLE *m_table;
    // Turns true with the first stored span, which also fixes firstRow; until then the table keeps
    // its empty mark.
    bool m_any = false;
};

// With no span stored, Finish is skipped and the table stays empty, which is still reported as 0.
int32_t Done(NGL_IMAGE_DRAW_CONTEXT *context, const SpanWriter &writer)
{
    if (writer.Any())
        Finish(context);
    return 0;
}

} // namespace

NSL_API int32_t nglPrepareLine(NGL_IMAGE_DRAW_CONTEXT *context, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                               uint32_t color, uint32_t transparency, uint32_t flags)
{
    if (!Begin(context, color, transparency, flags))
        return 0;
    // The origin is added in 64 bits, so coordinates near the int32_t limits do not wrap.
    int64_t ax = int64_t(x1) + context->originX, ay = int64_t(y1) + context->originY;
    int64_t bx = int64_t(x2) + context->originX, by = int64_t(y2) + context->originY;
    // Walking from top to bottom gives the table its ascending rows, whichever end came first.
    if (ay > by)
    {
        std::swap(ax, bx);
        std::swap(ay, by);
    }
    if (ay > context->clipBottom || by < context->clipTop)
        return 0;
    // Divides by the number of rows, not by the difference, so a horizontal line has a finite
    // slope and fills its single row. From (0, 0) to (6, 2) the slope is 6 / 3 = 2, and the rows
    // cover 0..2, 3..4 and 5..6.
    const double slope = double(bx - ax) / double(by - ay + 1);
    double startX = double(ax);
    if (ay < context->clipTop)
    {
        // Moves the start along the slope to the clip edge. The slope was taken from the unclipped
        // ends, so clipping does not change the direction.
        startX = std::nearbyint(startX + double(context->clipTop - ay) * slope);
        ay = context->clipTop;
    }
    if (by > context->clipBottom)
        by = context->clipBottom;
    SpanWriter writer(context);
    double previous = startX;
    for (int64_t y = ay; y <= by; ++y)
    {
        const double x = std::nearbyint(startX + double(y - ay + 1) * slope);
        double left, right;
        if (y == ay)
        {
            // The first row includes the starting pixel itself; later rows begin one pixel past
            // the end of the row above, so no column is drawn twice between them.
            left = std::fmin(startX, x);
            right = std::fmax(startX, x);
        }
        else if (previous > x)
        {
            left = x;
            right = previous - 1;
        }
        else if (previous < x)
        {
            left = previous + 1;
            right = x;
        }
        else
            left = right = x;
        previous = x;
        if (!writer.Put(int32_t(y), left, right))
            break;
    }
    return Done(context, writer);
}

// Both edges are inclusive and may come in either order: left = right = 10 is a column one pixel
// wide.
NSL_API int32_t nglPrepareFillRect(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_RECT *rectangle, uint32_t color,
                                   uint32_t transparency, uint32_t flags)
{
    if (!Begin(context, color, transparency, flags) || rectangle == nullptr)
        return 0;
    int64_t left = int64_t(rectangle->left) + context->originX, right = int64_t(rectangle->right) + context->originX;
    int64_t top = int64_t(rectangle->top) + context->originY, bottom = int64_t(rectangle->bottom) + context->originY;
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    if (left > context->clipRight || right < context->clipLeft || top > context->clipBottom ||
        bottom < context->clipTop)
        return 0;
    SpanWriter writer(context);
    // The overlap test above has ensured that every row here is visible, so the result of Put is
    // not needed.
    for (int64_t y = std::max<int64_t>(top, context->clipTop); y <= std::min<int64_t>(bottom, context->clipBottom); ++y)
        writer.Put(int32_t(y), double(left), double(right));
    return Done(context, writer);
}

NSL_API int32_t nglPrepareEllipse(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_POINT *centre, const NGL_POINT *radii,
                                  uint32_t color, uint32_t transparency, uint32_t flags)
{
    // A vertical radius of 0 is refused because the width ratio divides by it; a horizontal radius
    // of 0 is allowed and gives a line one pixel wide.
    if (!Begin(context, color, transparency, flags) || centre == nullptr || radii == nullptr || radii->y == 0)
        return 0;
    const int64_t cx = int64_t(centre->x) + context->originX, cy = int64_t(centre->y) + context->originY;
    // The shape is computed as a circle of radius ry and stretched sideways by k. Absolute values
    // make negative radii act like positive ones.
    const double ry = double(radii->y), k = std::fabs(double(radii->x) / ry), ry2 = ry * ry;
    const int64_t reach = std::llabs(int64_t(radii->y));
    int64_t top = cy - reach, bottom = cy + reach;
    if (top > context->clipBottom || bottom < context->clipTop)
        return 0;
    top = std::max<int64_t>(top, context->clipTop);
    bottom = std::min<int64_t>(bottom, context->clipBottom);
    SpanWriter writer(context);
    for (int64_t y = top; y <= bottom; ++y)
    {
        // Each row is measured half a pixel nearer the centre line.
        double d = double(y - cy);
        // Keeps the end rows from shrinking to a point and the square root from going negative.
        // With both radii 4, the outermost row uses d = 3.5, and sqrt(16 - 12.25) rounds to 2,
        // giving five pixels.
        if (d > 0)
            d -= 0.5;
        else if (d < 0)
            d += 0.5;
        const double h = std::nearbyint(std::sqrt(ry2 - d * d) * k);
        if (!writer.Put(int32_t(y), double(cx) - h, double(cx) + h))
            break;
    }
    return Done(context, writer);
}

NSL_API int32_t nglPreparePolygon(NGL_IMAGE_DRAW_CONTEXT *context, const NGL_POINT *points, int32_t count,
                                  uint32_t color, uint32_t transparency, uint32_t flags)
{
    if (!Begin(context, color, transparency, flags) || points == nullptr || count <= 0)
        return 0;
    // Two floats per point. The size is formed in 64 bits and checked against the limit before it
    // is narrowed for the allocation.
    const uint64_t bytes = uint64_t(count) * 8;
    if (bytes > kNglImageBlockLimit)
        return 0;
    auto *xy = static_cast<float *>(nslHeapAllocate(context->heap, uint32_t(bytes), 0));
    if (xy == nullptr)
        return 0;
    for (int32_t i = 0; i < count; ++i)
    {
        // The sum is exact in 64 bits, but the float holds whole numbers exactly only up to 2^24.
        xy[2 * i] = float(int64_t(points[i].x) + context->originX);
        xy[2 * i + 1] = float(int64_t(points[i].y) + context->originY);
    }
    const NGL_RECT clip{context->clipLeft, context->clipTop, context->clipRight, context->clipBottom};
    NGL_SPAN_TABLE *table = nglBuildSpanTable(context->spanTable, &clip, uint32_t(count), xy, nullptr, nullptr);
    // Released before the result is examined, so both outcomes free the coordinates.
    nslHeapFree(context->heap, xy, 0);
    if (table == nullptr)
    {
        table = context->spanTable;
        // The builder was given this table to work in, so the empty mark is set again after a
        // failure.
        table->firstRow = NGL_SPAN_TABLE_EMPTY;
        return 0;
    }
    // Whole pixels, halves rounding up; an end rounded past the clip
    // rectangle stays on its edge pixel.
    for (int32_t y = table->firstRow; y <= table->lastRow; ++y)
    {
        NGL_SPAN_ROW &row = table->rows[y - table->firstRow];
        // A fraction of 0x8000 is one half: a left end of 5 with 0x8000 becomes 6, with 0x7FFF it
        // stays 5.
        row.leftX += row.leftFraction > 0x7FFF ? 1 : 0;
        row.rightX += row.rightFraction > 0x7FFF ? 1 : 0;
        row.leftFraction = row.rightFraction = 0;
        // Rounding only moves ends to the right, so only the right clip edge needs checking.
        if (row.leftX > context->clipRight)
            row.leftX = context->clipRight;
        if (row.rightX > context->clipRight)
            row.rightX = context->clipRight;
    }
    Finish(context);
    return 0;
}
