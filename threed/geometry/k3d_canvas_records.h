// Value records of the composer's 3D canvas billboards, with their default
// values: one image drawn for a particle, and a particle's creation
// parameters with the rules of its life and fade, kept here so that every
// particle applies them alike.
#pragma once

#include "base/nsl_export.h"
#include "threed/math/k3d_vector.h"

#include <cstdint>

namespace KovaraGL {

// One image of a particle: an index into the controller's image list, the
// centre's offset in pixels of the unscaled image, the scale and the draw's
// transparency (0 none).
struct NSL_EXPORT K3DCanvasBillboardPiece
{
    int32_t iImage = 0;
    float xOffset = 0.0f;
    float yOffset = 0.0f;
    float xScale = 1.0f;
    float yScale = 1.0f;
    int32_t nTransparency = 0;
};

// A particle's start position and velocity (units per second), the
// fraction of the velocity lost per second, its life and the fade at the end
// of it, in milliseconds.
struct NSL_EXPORT K3DCanvasBillboardParticleParam
{
    K3DVector vPosition;
    K3DVector vVelocity;
    double rDamping = 0.9;
    uint32_t msecLife = 1000;
    uint32_t msecFadeOut = 500;

    // The particle ends when its age reaches its life.
    bool HasEnded(uint32_t msecAge) const { return msecAge >= msecLife; }

    // Transparency at an age: 0 until the remaining life r falls below the
    // fade, then 256 − (r × 256) / fade, r × 256 taken in 64 bits (a fade of
    // more than 2^24 ms would wrap in 32).
    int32_t FadeTransparency(uint32_t msecAge) const
    {
        const uint32_t r = msecAge < msecLife ? msecLife - msecAge : 0;
        if (r >= msecFadeOut)
            return 0;
        return 256 - static_cast<int32_t>(static_cast<uint64_t>(r) * 256 / msecFadeOut);
    }
};

static_assert(sizeof(K3DCanvasBillboardPiece) == 24, "six words");
static_assert(sizeof(K3DCanvasBillboardParticleParam) == 64, "no gaps");

} // namespace KovaraGL
