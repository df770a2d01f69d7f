// The system's random source (BCryptGenRandom with the system's preferred
// generator), from which the ciphers draw their key material.  Unlike the
// engine's KCLRandomizer its values cannot be guessed from the clock.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraCL {

// Fills the bytes from the system's random source.  0 on success; 1 when the
// source cannot be had, which leaves the bytes undefined.
NSL_EXPORT int FillSystemRandom(void *pBytes, uint32_t nBytes);

} // namespace KovaraCL
