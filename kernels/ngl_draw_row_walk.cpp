/*
 * Draws a span table row by row through a shade and a write kernel. For each row that has pixels,
 * the walk points the shared span state at the row's target and z memory, fills in its ends and
 * colours, and runs the kernels on that state, shade before write. The state is changed in place,
 * so the caller must set its perspective values for the first row before each walk.
 */
#include "kernels/ngl_draw_row_walk.h"

#include <algorithm>
#include <cstring>

void nglSetSpanRow(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_ROW &row)
{
    span->spanLeft = row.leftX;
    span->spanRight = row.rightX;
    span->spanLeftFraction = int32_t(row.leftFraction);
    span->spanRightFraction = int32_t(row.rightFraction);
    span->spanLeftEven = row.leftX & ~1;
    span->spanEnd = (row.rightX + 1) & ~1;
    // Needs rightX >= leftX, since a width of 0 would divide by zero. Colours are scaled by 128:
    // from 0 to 255 over 4 pixels, q is 8192 and the step 8160, so 32640 (255 << 7) is reached one
    // step past the last pixel.
    const uint32_t q = 0x8000u / uint32_t(row.rightX - row.leftX + 1);
    int16_t *colors[2] = {span->spanColor1, span->spanColor2};
    int16_t *steps[2] = {span->spanColor1Step, span->spanColor2Step};
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 4; ++k)
        {
            const int32_t left = int32_t((row.leftColors[c] >> (8 * k)) & 0xFF);
            const int32_t right = int32_t((row.rightColors[c] >> (8 * k)) & 0xFF);
            colors[c][k] = int16_t(left << 7);
            steps[c][k] = int16_t(((right - left) * int32_t(q)) >> 8);
        }
}

void nglWalkSpanRows(NGL_DRAW_SPAN_STATE *span, const NGL_SPAN_TABLE *table, const NGL_ROW_WALK *walk)
{
    if (table == nullptr || table->firstRow == NGL_SPAN_TABLE_EMPTY || table->lastRow < table->firstRow)
        return;
    const int32_t first = table->firstRow;
    uint8_t *target = walk->targetPixels + ptrdiff_t(first) * walk->targetPitch;
    uint8_t *z = walk->zPixels + ptrdiff_t(first) * walk->zPitch;
    for (int32_t y = first; y <= table->lastRow; ++y)
    {
        const NGL_SPAN_ROW &row = table->rows[y - first];
        span->targetRow = reinterpret_cast<uint32_t *>(target);
        span->zRow = reinterpret_cast<float *>(z);
        if (row.rightX >= row.leftX)
        {
            nglSetSpanRow(span, row);
            // The writers and the edge kernel read z at spanLeft..spanRight only.
            const int32_t from = span->spanLeft, to = span->spanRight;
            switch (walk->walker)
            {
            case NGL_ROW_WALK_NO_Z:
                walk->shade(span);
                walk->write(span);
                break;
            case NGL_ROW_WALK_KEEP_Z: {
                float *real = span->zRow;
                // The kernels work on a copy indexed by the same x, so scratch must hold at least
                // spanRight + 1 floats; the real z row keeps its values.
                std::copy(real + from, real + to + 1, walk->scratch + from);
                span->zRow = walk->scratch;
                walk->shade(span);
                walk->write(span);
                span->zRow = real;
                break;
            }
            default:
                // With a pitch of 0 all rows share one z row, so it is cleared again before each
                // use.
                if (walk->zPitch == 0)
                {
                    const float far = [] {
                        float f;
                        const uint32_t bits = NGL_Z_CLEAR_BITS;
                        std::memcpy(&f, &bits, 4);
                        return f;
                    }();
                    std::fill(span->zRow + from, span->zRow + to + 1, far);
                }
                walk->shade(span);
                walk->write(span);
                if (walk->edge != nullptr)
                    walk->edge(span);
                break;
            }
        }
        // Stepped for empty rows too, since skipping one would shift the rows below it.
        span->oneOverW += walk->oneOverWStepY;
        span->uOverW += walk->uOverWStepY;
        span->vOverW += walk->vOverWStepY;
        target += walk->targetPitch;
        z += walk->zPitch;
    }
}
