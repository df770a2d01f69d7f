// The composer plug-in host: loading a plug-in library and calling its
// entry table, and the base of plug-in objects.
#include "threed/composer/k3d_composer_plugin.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_trace.h"
#include "threed/composer/k3d_composition_manager.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_platform.h"
#include "win32/kovara/ksys_startup.h"

#include <cstdint>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposerPluginInstance, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ResourcePlugin, NSLObject)

namespace KovaraGL {

namespace {

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// A drive path with its root ("C:\..."), or a UNC or device path
// ("\\server\share\...", "\\?\...").  "C:name" and "\name" depend on the
// current drive or folder and are not absolute.
bool IsAbsolutePath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    const wchar_t c = pwszPath[0];
    if (((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && pwszPath[1] == L':')
        return IsSeparator(pwszPath[2]);
    return IsSeparator(pwszPath[0]) && IsSeparator(pwszPath[1]) && pwszPath[2] != 0 && !IsSeparator(pwszPath[2]);
}

// Dependencies of the library come from its own folder and the system
// folder, never from the current folder.  Systems whose loader does not know
// these flags refuse them as an invalid parameter; the path is absolute, so
// the altered search order (the library's folder first) is the safe form
// there.
constexpr DWORD safeLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

HMODULE LoadLibraryWide(const wchar_t *pwszPath)
{
    HMODULE hModule = ::LoadLibraryExW(pwszPath, nullptr, safeLoadFlags);
    if (hModule == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER)
        hModule = ::LoadLibraryExW(pwszPath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return hModule;
}

// The ANSI-only system loads by the code-page name.  A path with characters
// the code page cannot hold would name another file: it is not loaded.
HMODULE LoadLibraryAnsi(const wchar_t *pwszPath)
{
    // No best-fit mapping either: it would quietly turn a character into a
    // similar one.
    const int nBytes = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, pwszPath, -1, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0)
        return nullptr;
    std::vector<char> name((size_t)nBytes);
    BOOL bDefaulted = FALSE;
    if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, pwszPath, -1, name.data(), nBytes, nullptr, &bDefaulted) !=
            nBytes ||
        bDefaulted)
        return nullptr;
    HMODULE hModule = ::LoadLibraryExA(name.data(), nullptr, safeLoadFlags);
    if (hModule == nullptr && ::GetLastError() == ERROR_INVALID_PARAMETER)
        hModule = ::LoadLibraryExA(name.data(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return hModule;
}

// A table is only called when every one of its six functions is there.
bool IsCompleteTable(const K3DSceneComposerPluginEntry *pTable)
{
    return pTable != nullptr && pTable->m_pfnCreate != nullptr && pTable->m_pfnRelease != nullptr &&
           pTable->m_pfnListTypes != nullptr && pTable->m_pfnBegin != nullptr && pTable->m_pfnEnd != nullptr &&
           pTable->m_pfnCall != nullptr;
}

void TraceRefusal(const char *pszWhat, const wchar_t *pwszPath)
{
    const KSystem::KAnsiText ansiPath(pwszPath != nullptr ? pwszPath : L"");
    KSystem::Trace("composer plug-in '%s': %s\n", ansiPath.Get(), pszWhat);
}

// The functions standing in for a type entry's missing ones.
uint32_t __stdcall DispatchThroughObject(K3DSceneComposerPluginBase *pObject, uint32_t nFirst, uint32_t nSecond)
{
    if (pObject == nullptr)
        return 0;
    return (uint32_t)(uintptr_t)pObject->Dispatch((const uint32_t *)(uintptr_t)nFirst, nSecond);
}

uint32_t __stdcall ReservedCallThroughObject(K3DSceneComposerPluginBase *pObject, uint32_t nFirst, uint32_t nSecond)
{
    if (pObject == nullptr)
        return 0;
    return pObject->ReservedCall(nFirst, nSecond);
}

} // namespace

// K3DSceneComposerPluginInstance ---------------------------------------------------------

K3DSceneComposerPluginInstance::K3DSceneComposerPluginInstance()
    : m_hModule(nullptr), m_nHost(0), m_pEntryTable(nullptr), m_nHandle(0), m_nCallState(0), m_pTypeEntries(nullptr),
      m_nTypeEntryCount(0)
{}

K3DSceneComposerPluginInstance::~K3DSceneComposerPluginInstance()
{
    UnloadPlugin();
}

void K3DSceneComposerPluginInstance::ReleaseHandle()
{
    if (m_nHandle != 0 && m_pEntryTable != nullptr)
        m_pEntryTable->m_pfnRelease(m_nHost, m_nHandle);
    m_nHandle = 0;
    m_nCallState = 0;
    m_pEntryTable = nullptr;
    m_pTypeEntries = nullptr;
    m_nTypeEntryCount = 0;
}

int K3DSceneComposerPluginInstance::LoadPlugin(const wchar_t *pwszPath, uint32_t nHost)
{
    // The module of an earlier library is forgotten (it stays loaded: code
    // of it may still be referenced), its plug-in released.
    m_hModule = nullptr;
    ReleaseHandle();
    if (!IsAbsolutePath(pwszPath))
    {
        TraceRefusal("not an absolute path", pwszPath);
        return 1;
    }
    HMODULE hModule = KSystem::g_infoPlatform.m_dwPlatform == KSystem::platformBeforeXP ? LoadLibraryAnsi(pwszPath)
                                                                                        : LoadLibraryWide(pwszPath);
    if (hModule == nullptr)
    {
        TraceRefusal("the library does not load", pwszPath);
        return 1;
    }
    m_hModule = hModule;
    FARPROC pfnEntry = ::GetProcAddress(hModule, "_k3dscene_GetPluginEntry@0");
    if (pfnEntry == nullptr)
        pfnEntry = ::GetProcAddress(hModule, "k3dscene_GetPluginEntry");
    if (pfnEntry == nullptr)
    {
        TraceRefusal("no entry point", pwszPath);
        return 1;
    }
    const K3DSceneComposerPluginEntry *pTable =
        reinterpret_cast<K3DSceneComposerPluginEntryPoint>(reinterpret_cast<void *>(pfnEntry))();
    if (Start(pTable, nHost) != 0)
    {
        TraceRefusal(pTable == nullptr ? "no entry table" : "an entry table with a missing function", pwszPath);
        return 1;
    }
    return 0;
}

int K3DSceneComposerPluginInstance::AttachPluginObject(K3DSceneComposerPluginBase *pObject, uint32_t nHost)
{
    m_hModule = nullptr;
    ReleaseHandle();
    if (pObject == nullptr)
        return 1;
    return Start(pObject->GetEntryTable(), nHost);
}

int K3DSceneComposerPluginInstance::Start(const K3DSceneComposerPluginEntry *pTable, uint32_t nHost)
{
    if (!IsCompleteTable(pTable))
        return 1;
    m_pEntryTable = pTable;
    m_nHost = nHost;
    m_nHandle = pTable->m_pfnCreate(nHost);
    uint32_t nCount = 0;
    m_pTypeEntries = static_cast<const K3DSceneComposerPluginTypeEntry *>(pTable->m_pfnListTypes(m_nHandle, &nCount));
    m_nTypeEntryCount = m_pTypeEntries != nullptr ? nCount : 0;
    return 0;
}

int K3DSceneComposerPluginInstance::UnloadPlugin()
{
    m_hModule = nullptr;
    ReleaseHandle();
    return 0;
}

const K3DSceneComposerPluginTypeEntry *K3DSceneComposerPluginInstance::GetTypeEntries(uint32_t *pnCount) const
{
    if (pnCount != nullptr)
        *pnCount = m_nTypeEntryCount;
    return m_pTypeEntries;
}

void K3DSceneComposerPluginInstance::BeginCall(uint32_t nArgument)
{
    if (m_nHandle != 0)
        m_nCallState = m_pEntryTable->m_pfnBegin(m_nHandle, nArgument);
}

uint32_t K3DSceneComposerPluginInstance::EndCall()
{
    if (m_nHandle == 0)
        return 0;
    const uint32_t nResult = m_pEntryTable->m_pfnEnd(m_nHandle, m_nCallState);
    m_nCallState = 0;
    return nResult;
}

void K3DSceneComposerPluginInstance::CallPlugin(uint32_t nArgument)
{
    if (m_nHandle != 0)
        m_pEntryTable->m_pfnCall(m_nHandle, m_nCallState, nArgument);
}

// K3DSceneComposerPluginBase -------------------------------------------------------------

K3DSceneComposerPluginBase::K3DSceneComposerPluginBase(const K3DSceneComposerPluginTypeEntry *pEntries, uint32_t nCount)
    : m_pHost(nullptr)
{
    for (uint32_t i = 0; pEntries != nullptr && i < nCount; ++i)
    {
        K3DSceneComposerPluginTypeEntry entry = pEntries[i];
        if (entry.m_pfnFirst == nullptr)
            entry.m_pfnFirst = DispatchThroughObject;
        if (entry.m_pfnSecond == nullptr)
            entry.m_pfnSecond = ReservedCallThroughObject;
        // A copy that finds no memory leaves the entry out.
        (void)m_entries.Add(entry);
    }
}

K3DSceneComposerPluginBase::~K3DSceneComposerPluginBase() {}

void K3DSceneComposerPluginBase::Attach(K3DCompositionManager *pHost)
{
    m_pHost = pHost;
}

void K3DSceneComposerPluginBase::Detach(uint32_t)
{
    m_pHost = nullptr;
}

const K3DSceneComposerPluginTypeEntry *K3DSceneComposerPluginBase::GetTypeEntries(uint32_t *pnCount) const
{
    if (pnCount != nullptr)
        *pnCount = m_entries.GetLength();
    return m_entries.GetBuffer();
}

uint32_t K3DSceneComposerPluginBase::Reserved0()
{
    return 0;
}

void K3DSceneComposerPluginBase::Reserved1() {}

void K3DSceneComposerPluginBase::Reserved2() {}

void *K3DSceneComposerPluginBase::Dispatch(const uint32_t *pRequest, uint32_t)
{
    if (pRequest == nullptr || m_pHost == nullptr)
        return nullptr;
    const wchar_t *pwszTypeWord = reinterpret_cast<const wchar_t *>((uintptr_t)pRequest[2]);
    switch (pRequest[0])
    {
    case requestItem:
        return m_pHost->CreateItem(pwszTypeWord);
    case requestController:
        return m_pHost->CreateController(pwszTypeWord);
    case requestProcedure:
        return m_pHost->CreateResourceProcedure(pwszTypeWord);
    default:
        return nullptr;
    }
}

uint32_t K3DSceneComposerPluginBase::ReservedCall(uint32_t, uint32_t)
{
    return 0;
}

} // namespace KovaraGL
