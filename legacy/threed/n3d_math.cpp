// Quaternions of the legacy pose code and the rectangle step.
#include "legacy/threed/n3d_math.h"

#include <algorithm>
#include <cmath>

// Converts between rotation matrices and quaternions, scales quaternions to unit length and builds
// inclusive rectangles. QuaternionFromMatrix ends with the normalisation, whereas
// QuaternionToMatrix relies on unit length and does not check it: a quaternion of length 2 gives a
// matrix scaled by 4. A length that is too small or not a number leaves the quaternion unchanged.
void NormalizeQuaternion(N3D_QUATERNION *q)
{
    const double length =
        std::sqrt(double(q->w) * q->w + double(q->x) * q->x + double(q->y) * q->y + double(q->z) * q->z);
    if (!(length >= 1e-32))
        return;
    const float f = float(1.0 / length);
    q->w *= f;
    q->x *= f;
    q->y *= f;
    q->z *= f;
}

void QuaternionFromMatrix(N3D_QUATERNION *q, const K3DFloatMatrix *m)
{
    // The diagonal gives the magnitudes, with negative rounding residues cut to zero. A quarter
    // turn about z has diagonal 0, 0, 1, so w and z are both about 0.707.
    const auto root = [](float v) { return v < 0.0f ? 0.0f : std::sqrt(v); };
    float w = root((m->m00 + m->m11 + m->m22 + 1.0f) / 4.0f);
    float x = root((m->m00 - m->m11 - m->m22 + 1.0f) / 4.0f);
    float y = root((m->m11 - m->m00 - m->m22 + 1.0f) / 4.0f);
    float z = root((-m->m00 - m->m11 + m->m22 + 1.0f) / 4.0f);
    if (w >= 1e-10f)
    {
        // These differences equal 4wx, 4wy and 4wz, so with w positive they carry the signs.
        if (m->m21 - m->m12 < 0.0f)
            x = -x;
        if (m->m02 - m->m20 < 0.0f)
            y = -y;
        if (m->m10 - m->m01 < 0.0f)
            z = -z;
    }
    else
    {
        // In a half turn the differences vanish, so signs come from sums of mirrored elements.
        w = 0.0f;
        if (x < 1e-10f)
        {
            x = 0.0f;
            if (m->m21 + m->m12 < 0.0f)
                z = -z;
        }
        else
        {
            // The pose code tests m02 + m10 here, not m01 + m10; files
            // written with it depend on the sign it gives.
            if (m->m02 + m->m10 < 0.0f)
                y = -y;
            if (m->m02 + m->m20 < 0.0f)
                z = -z;
        }
    }
    *q = {w, x, y, z};
    NormalizeQuaternion(q);
}

void QuaternionToMatrix(K3DFloatMatrix *m, const N3D_QUATERNION *q)
{
    const float w = q->w, x = q->x, y = q->y, z = q->z;
    m->m00 = w * w + x * x - y * y - z * z;
    m->m01 = 2.0f * (x * y - w * z);
    m->m02 = 2.0f * (x * z + w * y);
    m->m10 = 2.0f * (x * y + w * z);
    m->m11 = w * w - x * x + y * y - z * z;
    m->m12 = 2.0f * (y * z - w * x);
    m->m20 = 2.0f * (x * z - w * y);
    m->m21 = 2.0f * (y * z + w * x);
    m->m22 = w * w - x * x - y * y + z * z;
}

NGL_RECT N3DRectFromOriginSize(int32_t x, int32_t y, int32_t nWidth, int32_t nHeight)
{
    const auto clamp = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    // The far edge is inclusive: x 10 and width 5 end at 14, and width 0 ends at 9, before the
    // start.
    return {x, y, clamp(int64_t(x) + nWidth - 1), clamp(int64_t(y) + nHeight - 1)};
}
