// The static registration table's initialisers of the window layer's input
// devices (the joystick, the vibrator and the posture sensor), whose classes
// are Windows-specific: each registers its class by name, as the table's
// class lines do, from the class's own source.
#pragma once

#include "base/nsl_export.h"

namespace KovaraGL {
namespace UI {

NSL_EXPORT void RegisterJoyStickClass();
NSL_EXPORT void RegisterVibratorClass();
NSL_EXPORT void RegisterPostureSensorClass();

} // namespace UI
} // namespace KovaraGL
