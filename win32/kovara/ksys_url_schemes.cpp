// The URL schemes of the engine-wide dispatcher and the default environment
// as the system library's start-up and shut-down set and clear them.
#include "base/nsl_win32.h"
#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_fragment_file.h"
#include "common/kovara/ksys_url_opener.h"
#include "win32/kovara/ksys_http_file_opener.h"
#include "win32/kovara/ksys_startup.h"
#include "win32/kovara/ksys_win32_pe_bin_resource_file.h"

namespace KSystem {

namespace {

void RegisterURLSchemes()
{
    g_defURLOpener.AddScheme(L"file://", new KStandardFileOpener, 0);
    // The dispatcher strips the scheme and the offset opener puts it back,
    // so the HTTP opener always sees the whole URL.
    g_defURLOpener.AddScheme(L"http://", new KOffsetFileOpener(L"http://", L'/', new KHttpFileOpener, true),
                             KVirtualURLOpener::schemeOnline);
    g_defURLOpener.AddScheme(L"https://", new KOffsetFileOpener(L"https://", L'/', new KHttpFileOpener, true),
                             KVirtualURLOpener::schemeOnline);
    g_defURLOpener.AddScheme(L"assets://", new KWin32PEBinResourceOpener(::GetModuleHandleW(nullptr)), 0);
    g_defURLOpener.AddScheme(L"fragments://", new KFragmentFileOpener(new KStandardFileOpener), 0);
    g_pURLOpener = &g_defURLOpener;
}

// The pointer stays on the dispatcher, which without schemes sends every
// path to the operating system.
void ClearURLSchemes() { g_defURLOpener.RemoveAllSchemes(); }

void ClearDefaultEnvironment() { KEnvironmentInterface::m_pDefault = nullptr; }

// Installed during static initialisation, before any start-up can run.
struct URLSchemeHooks
{
    URLSchemeHooks()
    {
        SetStartupHook(hookRegisterURLSchemes, RegisterURLSchemes);
        SetStartupHook(hookClearURLSchemes, ClearURLSchemes);
        SetStartupHook(hookClearDefaultEnvironment, ClearDefaultEnvironment);
    }
} s_hooksURLSchemes;

} // namespace

} // namespace KSystem
