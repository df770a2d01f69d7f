// A VM plug-in for the environment VM's tests, built three ways (see
// CMakeLists.txt): every hook and native hands its call, with the plug-in's
// tag, to the test program's export "qvxxs_plugin_event", which keeps the
// log and gives the answers.  PLUGIN_WITH_ENTRY builds the entry and its
// function table; PLUGIN_TAG names the plug-in in the log.
#include "base/nsl_win32.h"

#include <cstdint>

#define PLUGIN_STDCALL __attribute__((stdcall))
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)

namespace {

enum
{
    hookInitialize,
    hookFinalize,
    hookModuleAttached,
    hookModuleDetaching,
    hookThreadAttached,
    hookThreadDetached,
    hookHostBreak,
    hookUnhandledException,
    hookEntry,
    hookNative,
};

typedef uint32_t (*EventFunction)(const char *pszPlugin, int nHook, void *pObject, uintptr_t nValue,
                                  const wchar_t *pwszText);

uint32_t Send(int nHook, void *pObject, uintptr_t nValue, const wchar_t *pwszText)
{
    static const EventFunction s_pfnEvent = reinterpret_cast<EventFunction>(
        reinterpret_cast<void *>(::GetProcAddress(::GetModuleHandleW(nullptr), "qvxxs_plugin_event")));
    if (s_pfnEvent == nullptr)
        return static_cast<uint32_t>(nValue);
    return s_pfnEvent(PLUGIN_TAG, nHook, pObject, nValue, pwszText);
}

#ifdef PLUGIN_WITH_ENTRY
void PLUGIN_STDCALL Initialize(void *, const wchar_t *pwszArgument)
{
    Send(hookInitialize, nullptr, 0, pwszArgument);
}

void PLUGIN_STDCALL Finalize()
{
    Send(hookFinalize, nullptr, 0, nullptr);
}

void PLUGIN_STDCALL ModuleAttached(void *, int nIndex, void *pModule)
{
    Send(hookModuleAttached, pModule, static_cast<uintptr_t>(nIndex), nullptr);
}

void PLUGIN_STDCALL ModuleDetaching(void *, int nIndex, void *pModule)
{
    Send(hookModuleDetaching, pModule, static_cast<uintptr_t>(nIndex), nullptr);
}

void PLUGIN_STDCALL ThreadAttached(void *, void *pThread)
{
    Send(hookThreadAttached, pThread, 0, nullptr);
}

void PLUGIN_STDCALL ThreadDetached(void *, void *pThread)
{
    Send(hookThreadDetached, pThread, 0, nullptr);
}

uint32_t PLUGIN_STDCALL HostBreak(void *, void *pContext, uint32_t nBits)
{
    return Send(hookHostBreak, pContext, nBits, nullptr);
}

uint32_t PLUGIN_STDCALL UnhandledException(void *, void *pContext, const wchar_t *pwszText)
{
    return Send(hookUnhandledException, pContext, 0, pwszText);
}

void *const g_functions[8] = {
    reinterpret_cast<void *>(&Initialize),     reinterpret_cast<void *>(&Finalize),
    reinterpret_cast<void *>(&ModuleAttached), reinterpret_cast<void *>(&ModuleDetaching),
    reinterpret_cast<void *>(&ThreadAttached), reinterpret_cast<void *>(&ThreadDetached),
    reinterpret_cast<void *>(&HostBreak),      reinterpret_cast<void *>(&UnhandledException),
};
#endif

} // namespace

#ifdef PLUGIN_WITH_ENTRY
// Exported by name: with PLUGIN_ENTRY_EXPORTED and --kill-at as
// "KVM_PLUGIN_ENTRYPOINT", else through the .def file as
// "_KVM_PLUGIN_ENTRYPOINT@4".
#ifdef PLUGIN_ENTRY_EXPORTED
PLUGIN_EXPORT
#else
extern "C"
#endif
void *PLUGIN_STDCALL KVM_PLUGIN_ENTRYPOINT(uint32_t nVersion)
{
    Send(hookEntry, nullptr, nVersion, nullptr);
    return nVersion == 0x10000 ? const_cast<void **>(g_functions) : nullptr;
}
#endif

// Natives: the test program sets acc from the plug-in and the native.
PLUGIN_EXPORT const wchar_t *nxs_nakedcall_Plug_Shared(void *pContext, void *)
{
    Send(hookNative, pContext, 0, L"Plug_Shared");
    return nullptr;
}

PLUGIN_EXPORT const wchar_t *nxs_nakedcall_Test_Exported(void *pContext, void *)
{
    Send(hookNative, pContext, 0, L"Test_Exported");
    return nullptr;
}

PLUGIN_EXPORT const wchar_t *nxs_nakedcall_Plug_Own(void *pContext, void *)
{
    Send(hookNative, pContext, 0, L"Plug_Own");
    return nullptr;
}
