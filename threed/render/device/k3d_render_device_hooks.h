// The start-up routine of the device half of the 3D renderers, for the hooks
// through which the areas below it reach it: renderer kind 3 in the device
// hook and the OpenGL context's buffered-renderer factory (the OpenGL
// buffered renderer), and the producer of every software-view window (the
// software window producer).
#pragma once

#include "base/nsl_export.h"

namespace KovaraGL {

// Installs the entries; running it again changes nothing.  It runs during
// the area's static initialisation (its one registration), so every program
// that links the area has them before its main.
NSL_EXPORT void k3dInstallRenderDeviceHooks();

} // namespace KovaraGL
