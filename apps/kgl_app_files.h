// How the shells open their files: through the default environment first
// (its save directory, archives and schemes), then the process's URL
// schemes, then the operating system.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {
class KFileInterface;
}

namespace KovaraGL {

// A new file owned by the caller, opened with the open flags of
// KSystem::KFileOpener by the first of the three that opens it; null when
// none does.  A write (openWrite) that the default environment refuses
// goes no further unless the environment accepts all files for writing, so
// that nothing is written outside its writable places behind its back.
NSL_EXPORT KSystem::KFileInterface *OpenShellFile(const wchar_t *pwszPath, int nOpenFlags);

} // namespace KovaraGL
