// Caps on the geometry one generated primitive may hold.  Vertex and index
// counts of generated shapes come from document values (divisions, ring
// counts, track lengths); a shape above these caps is refused as empty
// rather than reserved.
#pragma once

#include <cstdint>

namespace KovaraGL {

constexpr uint32_t k3dMaxPrimitiveVertices = 1u << 22;
constexpr uint32_t k3dMaxPrimitiveIndices = 1u << 24;

// Document values that multiply a shape's size beyond what a primitive (or
// float precision) holds: the rings of a cascade plane (each doubles the
// plane) and the subdivision level of a geodesic sphere (each quadruples
// its triangles; level 9 needs more vertices than a primitive takes).
constexpr int32_t k3dMaxCascadeRings = 24;
constexpr int32_t k3dMaxGeodesicLevel = 8;

// The mesh laid along a path: copies laid per row of one generation (a
// tiny unit or length scale would otherwise lay copies without end), and
// the cells of its grid of reference meshes (rows times columns, each a
// named parameter).
constexpr uint32_t k3dMaxPathUnitsPerRow = 65536;
constexpr uint32_t k3dMaxPathMeshCells = 1024;

// Whether a primitive of these counts (computed in 64 bits) fits the caps.
constexpr bool k3dFitsPrimitiveCaps(uint64_t nVertices, uint64_t nIndices)
{
    return nVertices <= k3dMaxPrimitiveVertices && nIndices <= k3dMaxPrimitiveIndices;
}

} // namespace KovaraGL
