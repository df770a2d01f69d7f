// The environment document's "opengl" section: the renderer's switches and
// limits and the program-binary cache, read once at start-up before any
// OpenGL context starts (the environment VM calls it for its section).
//
// Switches take "enabled" or "disabled" (exact, case-sensitive): "disabled"
// sets the disable flag, "enabled" clears it, any other text or no
// attribute leaves it.  Limits are integers with the current value as the
// default.  The program cache is the file "program_cache" with the version
// "program_ver"; a file of 4 MiB or more is not read.
//
// The cache holds driver binaries the context hands to OpenGL, so its path
// must not reach the network: a path that a scheme of the URL opener marked
// online takes is refused, for reading here as for writing at release.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
class KFileInterface;
} // namespace KSystem

namespace KovaraGL {

class K3DShaderBinaryLibrary;

enum : uint32_t
{
    // Largest cache file read (exclusive).
    ProgramCacheFileLimit = 0x400000,
};

// Applies the section element.  pCache is the caller's program cache: made
// here once when a path is given, loaded from the file and made the
// process-wide default whenever a path was given; the caller deletes it
// (after clearing the default when it still is).
NSL_EXPORT void ReadOpenGLSection(KSystem::KXMLDocument &section, K3DShaderBinaryLibrary *&pCache);

// Whether a scheme that reaches the network takes the path.
NSL_EXPORT bool IsOnlineCachePath(const wchar_t *pwszPath);

// Opens a cache path through the routing of the system library (current
// environment, URL opener, plain file); null for an online path or a file
// that does not open.
NSL_EXPORT KSystem::KFileInterface *OpenProgramCacheFile(const wchar_t *pwszPath, int nOpenFlags);

} // namespace KovaraGL
