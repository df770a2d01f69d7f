// The registrations of the window sprite's and the virtual input's classes
// for the static registration table, which is portable and so cannot name
// the Windows classes themselves: each registers one class under its record's name
// (defined beside the classes, in win32/kovaraglx/sprite/).
#pragma once

#include "base/nsl_export.h"

namespace KovaraGL {

NSL_EXPORT void RegisterSpriteWindowPaintInterfaceClass();
NSL_EXPORT void RegisterSpriteWindowMouseInterfaceClass();
NSL_EXPORT void RegisterSpriteWindowKeyInterfaceClass();
NSL_EXPORT void RegisterWindowSpriteClass();
NSL_EXPORT void RegisterVirtualInputPollingTimerClass();
NSL_EXPORT void RegisterVirtualInputClass();

} // namespace KovaraGL
