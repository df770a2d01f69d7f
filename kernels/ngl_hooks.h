// The processor kernels' start-up routine for the hook through which the
// library start-up (base) calls them: the 3D math table selection, re-run
// after every processor-type change, and the per-thread drawing context.
#pragma once

#include "base/nsl_export.h"

// Installs the record; running it again changes nothing.  It runs during the
// area's static initialisation (its one registration), so every program that
// links the kernels has the hook before its main.
NSL_API void nglInstallHooks();
