// Test seams of the drawing surface: the scan-line source of the
// vertical-blank wait and a filter over the results of the DirectDraw and
// Direct3D calls (so that lost surfaces and lost devices can be produced).
// Private to the surface and its tests.
#pragma once

#include <cstdint>

namespace NGLDrawImageSeams {

// Replaces IDirectDraw::GetScanLine; null restores the real call.
typedef long (*ScanLineSource)(void *pContext, uint32_t *pLine);
void SetScanLineSource(ScanLineSource pfnSource, void *pContext);

// Sees every checked call by name ("Present", "TestCooperativeLevel",
// "Reset", "SetDisplayMode", "CreateStereoChain", ...) with its real result
// and returns the result to use; null restores the real results.
typedef long (*ResultFilter)(void *pContext, const char *pszCall, long hrReal);
void SetResultFilter(ResultFilter pfnFilter, void *pContext);
// The filtered result of a checked call, for the displays that present
// through the surface's device.
long CheckedResult(const char *pszCall, long hrReal);

// Replaces the clock of the vertical-blank wait's time limit.
typedef uint32_t (*Clock)(void *pContext);
void SetClock(Clock pfnClock, void *pContext);

} // namespace NGLDrawImageSeams
