// The spatial clustering behind K3DModelBuffer::SplitMeshIntoClusters:
// seeds by farthest-point sampling over triangle centroids, then every
// other triangle joins the nearest seed whose cluster still has room, the
// triangles taken in order of (distance, triangle, seed) over all pairs.
//
// k3dPlaceInClusters keeps one candidate per unplaced triangle in a heap
// and moves a triangle to its next-nearest seed only when its cluster is
// full (a full cluster never empties, so the pairs passed over are never
// needed again): the placement of the sorted list in O(n + P) memory.
// k3dPlaceInClustersBySortedRecords is that sorted list itself, n x P
// records, kept as the reference the lazy form is checked against.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"

#include <cstdint>

namespace KovaraGL {

struct K3DClusterPoint
{
    double x, y, z;
};

// The number of pieces for n triangles at c a piece, ⌊(n + ⌊3c/2⌋) / c⌋,
// at most n; 0 for c below 1.
NSL_EXPORT uint32_t k3dClusterCount(uint32_t nTriangles, int32_t nPerPiece);

// Seeds: triangle n / 2 first, then each time the non-seed triangle
// farthest from its nearest seed (the first of equal ones).  0, or 1 when
// memory runs out or there are more seeds than triangles.
NSL_EXPORT int k3dClusterSeeds(const K3DClusterPoint *pCentroids, uint32_t n, uint32_t nSeeds,
                               KSystem::KArray<uint32_t> &seeds);

// cluster[t] := the index of the seed whose cluster triangle t joins
// (seed triangles their own).  nSeeds x nPerPiece must reach n.  0, or 1
// when memory runs out.
NSL_EXPORT int k3dPlaceInClusters(const K3DClusterPoint *pCentroids, uint32_t n, const uint32_t *pSeeds,
                                  uint32_t nSeeds, uint32_t nPerPiece, KSystem::KArray<uint32_t> &cluster);
NSL_EXPORT int k3dPlaceInClustersBySortedRecords(const K3DClusterPoint *pCentroids, uint32_t n, const uint32_t *pSeeds,
                                                 uint32_t nSeeds, uint32_t nPerPiece,
                                                 KSystem::KArray<uint32_t> &cluster);

} // namespace KovaraGL
