// The process environment variables, read through the system's UTF-16
// forms so that every character of a name or value arrives unchanged.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"

namespace KSystem {

// The value of the variable of the name in out and its text; a missing and
// an empty variable look the same: out is emptied and the result is null.
NSL_EXPORT const wchar_t *GetEnvironmentVariable(const wchar_t *pwszName, KString &strOut);

// Empties the list, then adds the name of every entry of the process
// environment block in the block's order: the text before the entry's first
// '=' at a position other than 0 ("=C:=C:\x" is named "=C:"); an entry
// without such an '=' is skipped.
NSL_EXPORT void GetEnvironmentVariableNames(KObjectArray<KString> &arrayNames);

} // namespace KSystem
