// Test seam of the window sprite interface: the clock of the timer tick.
// Private to the interface and its tests.
#pragma once

#include <cstdint>

namespace NWindowSpriteSeams {

// Replaces timeGetTime for the timer tick; null restores it.
typedef uint32_t (*Clock)(void *pContext);
void SetClock(Clock pfnClock, void *pContext);

} // namespace NWindowSpriteSeams
