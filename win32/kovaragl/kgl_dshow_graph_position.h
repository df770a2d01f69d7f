// A DirectShow graph's times through its position interface, in the
// milliseconds the engine's players count in.
#pragma once

#include "base/nsl_object.h"

#include <cstdint>

struct IMediaPosition;

namespace KovaraGL {

// The duration and the current position: 0 without the interface, when it
// fails or when the time is not above 0.
NSL_EXPORT int64_t kglGraphDuration(IMediaPosition *pPosition);
NSL_EXPORT int64_t kglGraphPosition(IMediaPosition *pPosition);
// Moves the graph to the time, taken as unsigned milliseconds; nothing
// without the interface.  The caller holds its graph lock.
NSL_EXPORT void kglSeekGraph(IMediaPosition *pPosition, int64_t nMilliseconds);
// The stop time of a loop: its end when above 0 and before the duration,
// else the duration; nothing without the interface or the duration.  The
// caller holds its graph lock.
NSL_EXPORT void kglSetGraphLoopStop(IMediaPosition *pPosition, int64_t nLoopEnd);

} // namespace KovaraGL
