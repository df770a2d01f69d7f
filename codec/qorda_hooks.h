// The codec's start-up routine for the hooks through which the areas below
// it call it: the library start-up's cosine-table builder (base) and the
// environment's archive codec (the system library).
#pragma once

#include "base/nsl_export.h"

// Installs both records; running it again changes nothing.  It runs during
// the codec's static initialisation (the one registration of the area), so
// every program that links the codec has the hooks before its main.
NSL_API void qordaInstallHooks();
