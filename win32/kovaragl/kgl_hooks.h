// The graphics library's start-up routine for the hooks through which the
// areas below it call it: the system library's window layer (its message
// boxes and dialogs find their owner window and UI thread through it).
#pragma once

#include "base/nsl_export.h"

namespace KovaraGL {

// Installs the records; running it again changes nothing.  It runs during
// the area's static initialisation (its one registration), so every program
// that links the graphics library has the hooks before its main.
NSL_EXPORT void InstallHooks();

} // namespace KovaraGL
