// The condition of an update package: a small fixed grammar evaluated
// without any script machine, so that whoever controls the update server
// cannot run code in the updater.
//
//   expression := or
//   or         := and { "||" and }
//   and        := compare { "&&" compare }
//   compare    := unary [ ("==" | "!=" | "<" | "<=" | ">" | ">=") unary ]
//   unary      := "!" unary | "(" expression ")" | decimal integer | "version"
//
// Values are signed 64-bit integers; a comparison and "!" give 1 or 0, and
// a value is true when it is not 0.  Spaces, tabs and line breaks may stand
// between the parts.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KovaraGL {

// True when the text is an expression of the grammar whose value is true
// for the installed version; any other text (empty, malformed, a number too
// large, nesting deeper than 256) is false.
NSL_EXPORT bool EvaluateVersionCondition(const wchar_t *pwszCondition, int64_t nVersion);

} // namespace KovaraGL
