// Status words of the newer generation, and the rule its code follows.
//
// The rule, for the KSystem, KovaraGL, Qorda::KGL... and KovaraCL classes
// and their helpers (base/nsl_result.h gives the previous generation's):
// - An operation that can fail returns an int status: statusSuccess (0),
//   else statusFailed (1) or, where its comment says so, another code of
//   the list below.  The values are the previous generation's result words
//   of the same meaning, so a status may be passed to previous-generation
//   code and back unchanged; a word received from a callee is passed on, not
//   folded to 1.
// - Waits on synchronisation objects return statusSuccess when signalled or
//   acquired, statusTimeout (4) on time-out and statusFailed otherwise; a
//   network operation that gave up in time returns statusTimeout as well.
// - An operation's own comment names what a code means for it (for example
//   "1 when the buffer is not 32 bits" or "3 for a null file"); it does not
//   restate this rule.
// - Operations that move data (Read, Write) return the count moved, fewer
//   than asked being the failure; questions return bool; factories return
//   null on failure.
// - Script-facing natives (the entry points that script code calls) report
//   failures in the script's terms instead: a wide error text (null for
//   success) or a script exception raised through the script's context,
//   never a status word; this holds for natives written before the
//   native-call library starts as well.
//
// New code uses the names; older code changes to them when it is touched.
#pragma once

#include "base/nsl_result.h"

namespace KSystem {

enum KStatus : int
{
    statusSuccess = 0,
    statusFailed = 1,
    statusInvalidParameter = 3,
    statusTimeout = 4,
};

static_assert(static_cast<int>(statusSuccess) == static_cast<int>(NSL_RESULT_SUCCESS),
              "success is the previous generation's success");
static_assert(static_cast<int>(statusFailed) == static_cast<int>(NSL_RESULT_FAILED),
              "failure is the previous generation's failure");
static_assert(static_cast<int>(statusInvalidParameter) == static_cast<int>(NSL_RESULT_INVALID_PARAMETER),
              "an invalid parameter is the previous generation's invalid parameter");
static_assert(static_cast<int>(statusTimeout) == static_cast<int>(NSL_RESULT_TIMEOUT),
              "a time-out is the previous generation's time-out");

} // namespace KSystem
