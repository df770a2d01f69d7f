// The millisecond clock the sprite library times drags, clicks and glides
// with: KSystem::GetMilliseconds unless a test replaces it.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

using KGLSpriteClockFunction = uint64_t (*)();

// The current time of the sprite clock in milliseconds.
NSL_EXPORT uint64_t KGLSpriteMilliseconds();
// Replaces the clock (null restores the system clock); answers the
// function used before.
NSL_EXPORT KGLSpriteClockFunction SetSpriteClock(KGLSpriteClockFunction pfnClock);

} // namespace KovaraGL
