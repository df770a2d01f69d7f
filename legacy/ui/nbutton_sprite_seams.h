// Test seam of the button sprite: the millisecond clock of its push repeat
// (timeGetTime), so that repeats can run on a scripted clock.  Private to
// the button sprite and its tests.
#pragma once

#include <cstdint>

namespace NButtonSpriteSeams {

// Replaces timeGetTime; null restores it.
typedef uint32_t (*ClockSource)(void *pContext);
void SetClockSource(ClockSource pfnSource, void *pContext);

} // namespace NButtonSpriteSeams
