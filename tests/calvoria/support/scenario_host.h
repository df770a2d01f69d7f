// The scenario test host: a module manager over a folder of fixture modules
// that the test writes (a relative path names a file of the folder, so
// saved positions find their modules by key), and a Velnor machine with a context for the threads'
// script instances.  Each host has a folder of its own inside the process's
// private temporary folder, so hosts never share files.
#pragma once

#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"

#include <memory>
#include <string>

namespace Velnor {
class VNContext;
class VNVirtualMachine;
} // namespace Velnor

namespace CalvoriaTest {

// A module manager whose relative paths name files of its folder.
class FolderModuleManager : public CalvoriaGL::CGLModuleManager
{
public:
    explicit FolderModuleManager(const std::wstring &strFolder) : m_strFolder(strFolder) {}
    KSystem::KFileInterface *OpenFile(const wchar_t *pwszPath) override;

private:
    std::wstring m_strFolder;
};

class ScenarioHost
{
public:
    ScenarioHost();
    ~ScenarioHost();
    ScenarioHost(const ScenarioHost &) = delete;
    ScenarioHost &operator=(const ScenarioHost &) = delete;

    // The host's folder, with a trailing backslash.
    const std::wstring &Folder() const { return m_strFolder; }
    // Writes the bytes as the file of that name in the folder (sub-folders
    // are made); its full path.
    std::wstring WriteFile(const std::wstring &strName, const std::string &strBytes);
    // A module document: the code text inside <cglx_script><code>...
    static std::string Module(const std::string &strCode);
    // WriteFile of Module.
    std::wstring WriteModule(const std::wstring &strName, const std::string &strCode);

    CalvoriaGL::CGLModuleManager &Manager() { return *m_pManager; }
    // A new thread of the host's manager (and script context, once made), at
    // the start of the module's code with the frame flag "thread"; null
    // when the module does not load.
    CalvoriaGL::CGLThread *StartThread(const std::wstring &strModule);

    // Made on first use.
    Velnor::VNContext *Context();
    Velnor::VNVirtualMachine *Machine();

private:
    std::wstring m_strFolder;
    std::unique_ptr<FolderModuleManager> m_pManager;
    Velnor::VNVirtualMachine *m_pMachine;
    Velnor::VNContext *m_pContext;
};

// The module's count as the manager sees it, or -1 without a module.
inline int CountOf(CalvoriaGL::CGLModule *pModule)
{
    return pModule != nullptr ? pModule->GetRefCount() : -1;
}

} // namespace CalvoriaTest
