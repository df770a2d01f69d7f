// The colour-plane conversion of the previous generation's QDI image
// encoder, run before its block transform: three float planes of one size,
// rewritten in place into one brightness plane and two colour differences.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

// For each index, with x1, x2 and x3 the three planes' elements widened to
// double (all read before any is written):
//   plane 1 <- (7/24 x3 + 7/12 x2) + 1/8 x1
//   plane 2 <- (-1/3 x2 - 1/6 x3) + 1/2 x1
//   plane 3 <- (17/36 x3 - 7/18 x2) - 1/12 x1
// each sum in double precision in that order, rounded once to single
// precision.  Planes that do not overlap are converted two elements at a
// time, with the same results.  A count of 0 does nothing.
NSL_API void ConvertPlanesToLumaChroma(float *pPlane1, float *pPlane2, float *pPlane3, uint32_t count);
