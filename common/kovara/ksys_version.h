// The system library's version, exported for programs and plug-ins that
// check which engine they run in.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

// Engine version word: major in the high half, minor in the low half.
NSL_EXPORT extern const uint32_t nolvix4_version;
// The version as text, also written to the trace at start-up.
NSL_EXPORT extern const char *const nolvix4_version_name;

} // namespace KSystem
