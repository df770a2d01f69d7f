// Saving a file whole or not at all: the new contents go to a temporary file
// beside the old one, which they then replace in one step.
#pragma once

#include "common/kovara/ksys_smart_buffer.h"

namespace KovaraGL {

// Writes the buffer's bytes to the path (opened through the engine's file
// routing).  Where the path ends at a plain file of the system, the bytes go
// to PATH.saving first, which then replaces PATH in one step: a failed
// write leaves the old file whole and removes the temporary one.  Other
// destinations (URL schemes) are written directly.  0, or 1.
NSL_EXPORT int kglWriteFileReplacing(const wchar_t *pwszPath, KSystem::KSmartBuffer &bytes);

} // namespace KovaraGL
