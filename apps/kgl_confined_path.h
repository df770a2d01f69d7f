// Where the shells let a file operation go.  The install log, the version
// list and the write server's requests come from places an attacker may
// control (a user-writable folder, the network, a lower-rights process),
// while the operations run with the rights to change the installation, so
// each path they name is confined to the folders it belongs to.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"

#include <cstdint>

namespace KovaraGL {

enum : uint32_t
{
    // The longest path the shells accept, in UTF-16 units.
    MaxConfinedPathUnits = 32767,
};

// True when one of the path's components (between '\' or '/') is "." or
// "..".
NSL_EXPORT bool HasDotSegment(const wchar_t *pwszPath);

// True when the path is a plain relative path: not empty, within the length
// limit, no ':' (no drive, no stream, no scheme), no leading separator and no
// "." or ".." component.
NSL_EXPORT bool IsConfinedRelativePath(const wchar_t *pwszPath);

// The system's full form of the path with '\' separators and no trailing
// separator; empty when the system cannot make one.
NSL_EXPORT KSystem::KString CanonicalPath(const wchar_t *pwszPath);

// True when the path lies below the folder (or is the folder itself when
// bAllowFolder): both in their full forms, compared with ASCII letters
// folded and ending at a separator, the path without "." or ".." components,
// and no existing folder between the two a reparse point (a junction or a
// link that would lead elsewhere).
NSL_EXPORT bool IsPathInsideFolder(const wchar_t *pwszPath, const wchar_t *pwszFolder, bool bAllowFolder);

} // namespace KovaraGL
