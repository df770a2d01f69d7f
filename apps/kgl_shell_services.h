// The shell's services that the system library reaches through its hook
// record: the install log, the write server's client and the update version
// list, each handed out as an NSLObject that the caller deletes.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {
struct KApplicationShellHook;
}

namespace KovaraGL {

// Fills the record's entries of these services (the machine identity stays
// the application's own).
NSL_EXPORT void FillShellServices(KSystem::KApplicationShellHook &hook);

} // namespace KovaraGL
