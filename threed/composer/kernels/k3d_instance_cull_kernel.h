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
// from key place m on (m at most nFirstPlace); answers the new key count.
// The keys and places hold at least nFirstPlace + n entries: entries past
// the new count may be overwritten.  Four instances a step where the
// processor and the system run AVX code, else two.
uint32_t k3dCullInstances(const K3DInstanceCullFrame &frame, const K4DFloatMatrix *pMatrices, uint32_t n,
                          uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m);

// The same with two instances a step whatever the processor (the path of
// processors without AVX, kept testable on any).
uint32_t k3dCullInstancesTwoLane(const K3DInstanceCullFrame &frame, const K4DFloatMatrix *pMatrices, uint32_t n,
                                 uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m);

// True where k3dCullInstances takes four instances a step.
bool k3dCanCullFourLane();

// The four-lane steps alone, over the first n rounded down to a multiple
// of four (bShared as k3dCullInstances decides it); only where
// k3dCanCullFourLane().
uint32_t k3dCullInstancesFourLane(const K3DInstanceCullFrame &frame, const K4DFloatMatrix *pMatrices, uint32_t n,
                                  uint32_t nFirstPlace, K3DInstanceDepthKey *pKeys, uint32_t *pPlaces, uint32_t m,
                                  bool bShared);

} // namespace KovaraGL
