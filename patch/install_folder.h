// The game's install folder as the uninstall key records it, the version
// value the patch writes there, and the joining of names to folder paths.
//
// Paths are 8-bit texts in the system ANSI code page.
#pragma once

#include "base/ngen_string.h"
#include "base/nsl_result.h"

struct HKEY__;
typedef struct HKEY__ *HKEY;

// The "InstallLocation" value under the game's uninstall key, ending with
// "\"; empty when the key cannot be opened or the value is missing or empty.
NString ReadInstallFolder();
// The same under another root and key (tests use their own keys).
NString ReadInstallFolderAt(HKEY hRoot, const char *pszKey);

// Writes "DisplayVersion" under the uninstall key, which must exist (it is
// never created); 1 when the key cannot be opened or the value not written.
NSLResult WriteDisplayVersion(const char *pszVersion);
NSLResult WriteDisplayVersionAt(HKEY hRoot, const char *pszKey, const char *pszVersion);

// Joins a name to a base path: the base for an empty name; the name itself
// when its first separator is a ':' (a drive); the base's drive followed by
// the name when the name starts at a root; otherwise the base, a "\" when
// it does not end with one (or "/"), and the name.  The bytes of a
// double-byte character are taken together.
NString JoinPath(const char *pszBase, const char *pszName);
