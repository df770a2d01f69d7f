// The application shell's hook record.
#include "common/kovara/ksys_application_shell_hook.h"

#include "common/kovara/ksys_string.h"

namespace KSystem {

namespace {

const KApplicationShellHook *s_pApplicationShellHook = nullptr;

} // namespace

const KApplicationShellHook *SetApplicationShellHook(const KApplicationShellHook *pHook)
{
    // The release half publishes the record's fields to threads that load the pointer with
    // acquire; the exchange hands each replaced record to exactly one caller.
    return __atomic_exchange_n(&s_pApplicationShellHook, pHook, __ATOMIC_ACQ_REL);
}

const KApplicationShellHook *GetApplicationShellHook()
{
    return __atomic_load_n(&s_pApplicationShellHook, __ATOMIC_ACQUIRE);
}

bool GetShellMachineUID(KString &strUID)
{
    // Loaded once, so the null tests and the call see the same record even if another is installed
    // meanwhile.
    const KApplicationShellHook *pHook = GetApplicationShellHook();
    if (pHook == nullptr || pHook->m_pfnGetMachineUID == nullptr)
        return false;
    // A local receives the text, so a service that writes and then fails leaves strUID untouched.
    KString strFound;
    if (!pHook->m_pfnGetMachineUID(strFound))
        return false;
    strUID = strFound;
    return true;
}

} // namespace KSystem
