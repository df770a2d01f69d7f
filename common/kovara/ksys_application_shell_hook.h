// What the application shell tells the system library.
//
// The shells live in a library built on this one, so they hand the library
// their services through one hook record that they install at start-up, as
// the window layer installs its own.  Without the record none of the
// services exists and the callers here do without them.
#pragma once

#include "base/nsl_export.h"

namespace KSystem {

class KString;

// The services of the application shell.  GetMachineUID sets the text to
// the machine identifier (the password of the files enciphered for this
// machine) and answers true, or answers false when it has none.
struct KApplicationShellHook
{
    bool (*m_pfnGetMachineUID)(KString &strUID);
};

// Installs the shell's record (null removes it) and returns the one it
// replaces; the record must stay valid while it is installed.
NSL_EXPORT const KApplicationShellHook *SetApplicationShellHook(const KApplicationShellHook *pHook);
NSL_EXPORT const KApplicationShellHook *GetApplicationShellHook();

// The machine identifier through the installed record: true with the text
// set, false (the text untouched) without a record or an identifier.
NSL_EXPORT bool GetShellMachineUID(KString &strUID);

} // namespace KSystem
