// The culling of an instance list's draw preparation, two instances a
// step: each instance's translation taken into view space, tested against
// the depth range and the four planes of the view, and the visible ones
// named by a sort key and their place.  The products and sums are those of
// a one-instance loop in double precision, in its order, so the same
// instances are kept with the same depths.
#pragma once

#include "threed/math/k3d_float_matrix.h"

#include <cstdint>

namespace KovaraGL {

struct K3DInstanceCullFrame
{
    // View space: v = G p + t for an instance translation p.
    double G[3][3];
    double t[3];
    // Kept while nearZ <= v.z <= farZ and, with bPlanes, while no plane
    // has n . v above the offset.
    double nearZ, farZ, offset;
    double planes[4][3];
    bool bPlanes;
};

// A visible instance: its view depth and its place among the keys.
struct K3DInstanceDepthKey
{
    float fpDepth;
    int32_t nPosition;
};

// Tests the n matrices from pMatrices and appends each visible one to the
// keys (depth, next key place) and its place nFirstPlace + i to the places,
// from key place m on; answers the new key count.
uint32_t k3dCullInstances(const K3DInstanceCullFrame &frame, const K4DFloatMatrix *pMatrices, uint32_t n,
                          uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m);

} // namespace KovaraGL
