// Plug-ins of the environment VM: libraries beside the program, loaded by
// the environment document's "module" elements and called through the
// function table their entry gives.
#include "base/nsl_win32.h"

#include "common/kovara/ksys_trace.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/qvxxs/nxs_environment_vm.h"

#include <cwchar>
#include <vector>

NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::EnvironmentVM::PluginInterface, NSLObject)
NSL_IMPLEMENT_RUNTIME_CLASS(NXSKovara2::EnvironmentVM::PluginObject, NXSKovara2::EnvironmentVM::PluginInterface)

namespace NXSKovara2 {

namespace {

// The folder of the program's executable with a trailing separator; empty
// when it cannot be had.
KSystem::KString ProgramFolder()
{
    std::vector<wchar_t> arrayPath;
    // GetModuleFileNameW cuts a long path to fit and then returns the full buffer size, so only a
    // length below nSize proves the path whole. The buffer doubles from 260 up to 16640
    // characters; the next size, 33280, is over the limit and ends the loop with an empty result.
    for (DWORD nSize = MAX_PATH; nSize <= 0x8000; nSize *= 2)
    {
        arrayPath.resize(nSize);
        const DWORD nLength = ::GetModuleFileNameW(nullptr, arrayPath.data(), nSize);
        if (nLength == 0)
            break;
        if (nLength < nSize)
        {
            DWORD nEnd = nLength;
            // Walks back to just after the last separator: "C:\Game\app.exe" has 15 characters and
            // keeps the first 8, "C:\Game\".
            while (nEnd > 0 && arrayPath[nEnd - 1] != L'\\' && arrayPath[nEnd - 1] != L'/')
                --nEnd;
            return KSystem::KString(arrayPath.data(), static_cast<int>(nEnd));
        }
    }
    return KSystem::KString();
}

} // namespace

// ---- Plug-in interface ----------------------------------------------------------------

EnvironmentVM::PluginInterface::PluginInterface(const PluginFunctions *pFunctions, EnvironmentVM *pVM,
                                                const wchar_t *pwszArgument)
    : m_pFunctions(pFunctions)
{
    // Only this constructor initialises by itself. PluginObject uses the default constructor and
    // sets the table directly, so LoadPlugin makes the call for it.
    Initialize(pVM, pwszArgument);
}

EnvironmentVM::PluginInterface::~PluginInterface()
{
    Finalize();
}

void EnvironmentVM::PluginInterface::Finalize()
{
    if (m_pFunctions != nullptr && m_pFunctions->pfnFinalize != nullptr)
        m_pFunctions->pfnFinalize();
    // Forgetting the table makes a second call harmless, which matters because PluginObject's
    // destructor calls this and the base destructor then calls it again.
    m_pFunctions = nullptr;
}

void *EnvironmentVM::PluginInterface::GetProcAddress(const char *)
{
    // A bare table has no library behind it, so it supplies no natives.
    return nullptr;
}

void EnvironmentVM::PluginInterface::Initialize(EnvironmentVM *pVM, const wchar_t *pwszArgument)
{
    if (m_pFunctions != nullptr && m_pFunctions->pfnInitialize != nullptr)
        m_pFunctions->pfnInitialize(pVM, pwszArgument != nullptr ? pwszArgument : L"");
}

void EnvironmentVM::PluginInterface::OnModuleAttached(EnvironmentVM *pVM, int nIndex, ExecutableModule *pModule)
{
    if (m_pFunctions != nullptr && m_pFunctions->pfnModuleAttached != nullptr)
        m_pFunctions->pfnModuleAttached(pVM, nIndex, pModule);
}

void EnvironmentVM::PluginInterface::OnModuleDetaching(EnvironmentVM *pVM, int nIndex, ExecutableModule *pModule)
{
    if (m_pFunctions != nullptr && m_pFunctions->pfnModuleDetaching != nullptr)
        m_pFunctions->pfnModuleDetaching(pVM, nIndex, pModule);
}

void EnvironmentVM::PluginInterface::OnThreadAttached(EnvironmentVM *pVM, ThreadObject *pThread)
{
    if (m_pFunctions != nullptr && m_pFunctions->pfnThreadAttached != nullptr)
        m_pFunctions->pfnThreadAttached(pVM, pThread);
}

void EnvironmentVM::PluginInterface::OnThreadDetached(EnvironmentVM *pVM, ThreadObject *pThread)
{
    if (m_pFunctions != nullptr && m_pFunctions->pfnThreadDetached != nullptr)
        m_pFunctions->pfnThreadDetached(pVM, pThread);
}

uint32_t EnvironmentVM::PluginInterface::OnHostBreak(EnvironmentVM *pVM, NXSKovara2Processor::Context *pContext,
                                                     uint32_t nBits)
{
    if (m_pFunctions == nullptr || m_pFunctions->pfnHostBreak == nullptr)
        return nBits;
    return m_pFunctions->pfnHostBreak(pVM, pContext, nBits);
}

bool EnvironmentVM::PluginInterface::OnUnhandledException(EnvironmentVM *pVM, NXSKovara2Processor::Context *pContext,
                                                          const wchar_t *pwszText)
{
    if (m_pFunctions == nullptr || m_pFunctions->pfnUnhandledException == nullptr)
        return false;
    // Only the low byte of the answer counts: 0x01 is true, 0x100 is false.
    return (m_pFunctions->pfnUnhandledException(pVM, pContext, pwszText) & 0xFF) != 0;
}

EnvironmentVM::PluginObject::~PluginObject()
{
    // The function table's code lives in the library, so finalise must run before FreeLibrary.
    // Leaving it to the base destructor would call into code already unloaded.
    Finalize();
    if (m_hLibrary != nullptr)
        ::FreeLibrary(static_cast<HMODULE>(m_hLibrary));
    m_hLibrary = nullptr;
}

void *EnvironmentVM::PluginObject::GetProcAddress(const char *pszName)
{
    if (m_hLibrary == nullptr || pszName == nullptr)
        return nullptr;
    return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(m_hLibrary), pszName));
}

// ---- Loading ------------------------------------------------------------------------------

bool EnvironmentVM::IsAcceptablePluginName(const wchar_t *pwszName)
{
    if (pwszName == nullptr || pwszName[0] == 0)
        return false;
    // "plugin.dll" passes; "sub\plugin.dll" and "C:plugin.dll" do not. Two dots are refused
    // anywhere in the name, so "a..b.dll" fails as well.
    return wcspbrk(pwszName, L"\\/:") == nullptr && wcsstr(pwszName, L"..") == nullptr;
}

EnvironmentVM::PluginObject *EnvironmentVM::LoadPlugin(const wchar_t *pwszFile, EnvironmentVM *pVM,
                                                       const wchar_t *pwszArgument)
{
    if (pwszFile == nullptr)
        return nullptr;
    const KSystem::KAnsiText ansiName(pwszFile);
    // The document may come from the save directory or a download: it names
    // a library of the program's own folder only, never a path, so that no
    // other folder (nor the system's search order) supplies the code.
    if (!IsAcceptablePluginName(pwszFile))
    {
        KSystem::Trace("refused VM plug-in '%s'\n", ansiName.Get());
        return nullptr;
    }
    KSystem::KString strPath = ProgramFolder();
    // With an empty folder the bare name would go to LoadLibraryExW and be searched for elsewhere,
    // so loading stops here.
    if (strPath.GetLength() == 0)
    {
        KSystem::Trace("failed to load VM plug-in '%s'\n", ansiName.Get());
        return nullptr;
    }
    // ProgramFolder ends with a separator, so the name can be appended as it is.
    strPath.AppendText(pwszFile);
    // With a full path, this flag makes Windows look for the library's own dependencies in the
    // library's folder first.
    HMODULE hLibrary = ::LoadLibraryExW(strPath.GetTerminatedText(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (hLibrary == nullptr)
    {
        KSystem::Trace("failed to load VM plug-in '%s'\n", ansiName.Get());
        return nullptr;
    }
    // A 32-bit stdcall function with one 4-byte argument is exported under this decorated name
    // unless a definition file renames it; the plain name is tried second.
    FARPROC pfnEntry = ::GetProcAddress(hLibrary, "_KVM_PLUGIN_ENTRYPOINT@4");
    if (pfnEntry == nullptr)
        pfnEntry = ::GetProcAddress(hLibrary, "KVM_PLUGIN_ENTRYPOINT");
    const PluginFunctions *pFunctions = nullptr;
    // A library without the entry, or whose entry returns null, still becomes a plug-in: its table
    // is null, so the hooks do nothing, but its exports can be found as natives.
    if (pfnEntry != nullptr)
        pFunctions = static_cast<const PluginFunctions *>(
            reinterpret_cast<PluginEntry>(reinterpret_cast<void *>(pfnEntry))(PluginInterfaceVersion));
    PluginObject *pPlugin = new PluginObject(pFunctions, hLibrary);
    if (pPlugin == nullptr)
    {
        ::FreeLibrary(hLibrary);
        return nullptr;
    }
    // Runs before ReadModuleSection adds the plug-in to the VM's list, so during its own
    // initialise function the plug-in is not yet among those the VM calls.
    pPlugin->Initialize(pVM, pwszArgument);
    return pPlugin;
}

void EnvironmentVM::ReadModuleSection(KSystem::KXMLDocument *pElement)
{
    const KSystem::KString *pFile = pElement != nullptr ? pElement->GetAttribute(L"file") : nullptr;
    // An element without a "file" attribute is ignored; a missing "arg" becomes an empty argument.
    if (pFile == nullptr)
        return;
    KSystem::KString strName(*pFile);
    KSystem::KString strArgument(pElement->GetAttrString(L"arg", L""));
    // From here the list owns the plug-in until DestroyPlugins deletes it. A plug-in that fails to
    // load is left out, and the rest of the document still loads.
    if (PluginObject *pPlugin = LoadPlugin(strName.GetTerminatedText(), this, strArgument.GetTerminatedText()))
        m_arrayPlugins.Add(pPlugin);
}

void EnvironmentVM::DestroyPlugins()
{
    // Each delete runs the plug-in's finalise function and then frees its library, so no thread or
    // module may need the plug-in's code by now.
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
        delete m_arrayPlugins[i];
    m_arrayPlugins.RemoveAll();
}

// ---- Hooks ----------------------------------------------------------------------------------

void *EnvironmentVM::FindRegisteredNative(const wchar_t *pwszFullName)
{
    if (pwszFullName == nullptr)
        return nullptr;
    if (m_arrayPlugins.GetLength() != 0)
    {
        // Export names are narrow strings, so the name is converted once for all plug-ins, and not
        // at all when there are none.
        const KSystem::KAnsiText ansiName(pwszFullName);
        for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
            if (void *pfn = m_arrayPlugins[i]->GetProcAddress(ansiName.Get()))
                return pfn;
    }
    return StandardVM::FindRegisteredNative(pwszFullName);
}

void EnvironmentVM::OnModuleAttached(int nIndex, ExecutableModule *pModule)
{
    // StandardVM handles the attach before the plug-ins hear of it. Detaching runs the other way
    // round, so the plug-ins are told before StandardVM does its part.
    StandardVM::OnModuleAttached(nIndex, pModule);
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
        m_arrayPlugins[i]->OnModuleAttached(this, nIndex, pModule);
}

void EnvironmentVM::OnModuleDetaching(int nIndex, ExecutableModule *pModule)
{
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
        m_arrayPlugins[i]->OnModuleDetaching(this, nIndex, pModule);
    StandardVM::OnModuleDetaching(nIndex, pModule);
}

int EnvironmentVM::OnThreadAttached(ThreadObject *pThread)
{
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
        m_arrayPlugins[i]->OnThreadAttached(this, pThread);
    // The result is StandardVM's alone; plug-ins are told of the thread beforehand and cannot
    // refuse it.
    return StandardVM::OnThreadAttached(pThread);
}

void EnvironmentVM::OnThreadDetached(ThreadObject *pThread)
{
    // Needs the plug-ins still loaded, which is why the destructor calls Terminate before
    // DestroyPlugins.
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
        m_arrayPlugins[i]->OnThreadDetached(this, pThread);
    StandardVM::OnThreadDetached(pThread);
}

uint32_t EnvironmentVM::ClearContextBreak(NXSKovara2Processor::Context *pContext, uint32_t nBits)
{
    // A break no plug-in clears keeps its bit: the shell ends it as an
    // invalid instruction rather than meeting the same 0xFD again.
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
    {
        // Each plug-in receives the bits the one before it returned, so changes add up along the
        // list.
        nBits = m_arrayPlugins[i]->OnHostBreak(this, pContext, nBits);
        // Once the host break bit is gone, the context's own flag is cleared to match and later
        // plug-ins are not asked.
        if ((nBits & NXSKovara2Processor::interruptHostBreak) == 0)
        {
            pContext->ClearInterrupt(NXSKovara2Processor::interruptHostBreak);
            break;
        }
    }
    return nBits;
}

void EnvironmentVM::ReportUnhandledException(NXSKovara2Processor::Context *pContext, const wchar_t *pwszText)
{
    for (uint32_t i = 0; i < m_arrayPlugins.GetLength(); ++i)
        if (m_arrayPlugins[i]->OnUnhandledException(this, pContext, pwszText))
            return;
    StandardVM::ReportUnhandledException(pContext, pwszText);
}

} // namespace NXSKovara2
