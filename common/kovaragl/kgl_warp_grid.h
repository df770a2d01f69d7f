// Warp grids: a lattice of (columns + 1) x (rows + 1) moved points, two
// floats (x, y) each, stored row by row, as mesh-warp effects draw them.
// Grid coordinates (u, v) count cells, so grid point (i, j) is where the
// undistorted point (i, j) moved.  Each cell is split along its diagonal
// from (i, j) to (i + 1, j + 1) into two triangles, each mapped affinely.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

// The warped position of the grid coordinate in; false (out untouched)
// when in lies outside the grid's cells or is not finite.
NSL_EXPORT bool kglMapWarpGridPoint(uint32_t columns, const float *pGrid, uint32_t rows, float *pOut,
                                    const float *pIn);
// The grid coordinate of the warped position in, searched in the four cells
// around the grid point nearest to it; false (out untouched) when none of
// them holds it.
NSL_EXPORT bool kglUnmapWarpGridPoint(uint32_t columns, const float *pGrid, uint32_t rows, float *pOut,
                                      const float *pIn);

} // namespace KovaraGL
