/*
 * Scales and modulates packed 32-bit colours with plain integer arithmetic and provides small
 * clamps, float-vector helpers and setters for points and sizes. The functions keep no state and
 * check no pointers, so every pointer passed in must be valid. The clearing functions go through
 * the matching setters.
 */
#include "common/kovaragl/kgl_value_functions.h"

#include <cmath>

namespace KovaraGL {

// At s = 256 every channel comes back exactly (255 * 256 >> 8 = 255), while s = 0 clears all four,
// alpha included.
uint32_t kglScaleColor(uint32_t argb, uint32_t s)
{
    if (s > 256)
        s = 256;
    // Two channels at a time: each product stays within its 16-bit lane.
    const uint32_t rb = ((argb & 0x00FF00FFu) * s >> 8) & 0x00FF00FFu;
    // These two channels are moved down before the multiplication, so the product's high byte
    // already lies in its final place and needs no shift back: 0x80 * 128 = 0x4000, of which the
    // mask keeps 0x40.
    const uint32_t ag = (((argb >> 8) & 0x00FF00FFu) * s) & 0xFF00FF00u;
    return ag | rb;
}

void kglScaleColor(uint32_t *pArgb, uint32_t s)
{
    *pArgb = kglScaleColor(*pArgb, s);
}

uint32_t kglModulateColor(uint32_t argb, uint32_t m)
{
    uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t c = (argb >> shift) & 0xFF, k = (m >> shift) & 0xFF;
        // Channel 200 with a factor of 127 gives 200 * 128 >> 8 = 100. The result never exceeds
        // 255, so the shifted bytes can be joined with OR.
        result |= (c * (k + 1) >> 8) << shift;
    }
    return result;
}

int32_t kglClampInteger(int32_t value, int32_t low, int32_t high)
{
    if (value < low)
        value = low;
    return value > high ? high : value;
}

int32_t kglMinInteger(int32_t a, int32_t b)
{
    return a < b ? a : b;
}

int32_t kglMaxInteger(int32_t a, int32_t b)
{
    return a > b ? a : b;
}

float kglVectorLength2D(const float *pVector)
{
    // The squares are formed in double because a large float component, such as 1e30, would
    // overflow when squared in single precision.
    return float(std::sqrt(double(pVector[0]) * pVector[0] + double(pVector[1]) * pVector[1]));
}

void kglSubtractVector2D(float *pOut, const float *pA, const float *pB)
{
    pOut[0] = pA[0] - pB[0];
    pOut[1] = pA[1] - pB[1];
}

void kglAddVector2D(float *pOut, const float *pA, const float *pB)
{
    pOut[0] = pA[0] + pB[0];
    pOut[1] = pA[1] + pB[1];
}

void kglAddVector3D(float *pOut, const float *pA, const float *pB)
{
    pOut[0] = pA[0] + pB[0];
    pOut[1] = pA[1] + pB[1];
    pOut[2] = pA[2] + pB[2];
}

void kglScaleVector2D(float *pOut, const float *pVector, double scale)
{
    pOut[0] = float(pVector[0] * scale);
    pOut[1] = float(pVector[1] * scale);
}

void kglSetPoint(KGLPoint *pPoint, int32_t x, int32_t y)
{
    pPoint->x = x;
    pPoint->y = y;
}

void kglCopyPoint(KGLPoint *pPoint, const KGLPoint &source)
{
    *pPoint = source;
}

void kglClearPoint(KGLPoint *pPoint)
{
    kglSetPoint(pPoint, 0, 0);
}

void kglSetSize(KGLSize *pSize, int32_t width, int32_t height)
{
    pSize->w = width;
    pSize->h = height;
}

void kglCopySize(KGLSize *pSize, const KGLSize &source)
{
    *pSize = source;
}

void kglClearSize(KGLSize *pSize)
{
    kglSetSize(pSize, 0, 0);
}

KGLSize kglGetSizeOfRect(const KGLImageRect &rect)
{
    return KGLSize(rect.w, rect.h);
}

} // namespace KovaraGL
