// The scenario test host: a module manager over a folder of fixture modules
// that the test writes (a relative path names a file of the folder, so
// saved positions find their modules by key), and a Velnor machine with a context for the threads'
// script instances.  Each host has a folder of its own inside the process's
// private temporary folder, so hosts never share files.
#pragma once

#include "common/calvoria/cgl_kernel.h"
#include "common/calvoria/cgl_module_manager.h"
#include "common/calvoria/cgl_thread.h"
#include "common/kovara/ksys_parser_error.h"

#include <memory>
#include <string>
#include <vector>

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

// Collects every error and warning (the kernel's messages and reported
// script exceptions) as text lines.
class ErrorCollector : public KSystem::KParserErrorInterface
{
public:
    void OnError(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;
    void OnWarning(KSystem::KStringParser *pParser, const wchar_t *pwszMessage) override;

    std::vector<std::wstring> m_lines;
    uint32_t m_nErrors = 0;
};

// A processor over a test's tag list that saves nothing, counts its frame
// hooks and restores, and keeps a log its test's handlers write.
class TestProcessor : public CalvoriaGL::CGLLumicFuncProcessor
{
public:
    TestProcessor(const CalvoriaGL::CGLTagRecord *pList, const wchar_t *pwszName)
        : CalvoriaGL::CGLLumicFuncProcessor(pList, pwszName)
    {}
    int SaveState(KSystem::KXMLDocument *pElement, CalvoriaGL::CGLKernel *) override
    {
        pElement->SetAttrInteger(L"frames", m_nFrames);
        return 0;
    }
    int RestoreState(KSystem::KXMLDocument *pElement, CalvoriaGL::CGLKernel *) override
    {
        ++m_nRestores;
        m_nFrames = (int)pElement->GetAttrInteger(L"frames", m_nFrames);
        return 0;
    }
    int OnRestored(CalvoriaGL::CGLKernel *) override { return 0; }
    void OnFrame() override { ++m_nFrames; }

    int m_nFrames = 0;
    int m_nRestores = 0;
    std::wstring m_strLog;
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

    // The kernel, made on first use: the host's machine and manager, the
    // error collector; processors are the caller's to add.
    CalvoriaGL::CGLKernel &Kernel();
    ErrorCollector &Errors() { return m_errors; }
    // The kernel's messages (the warnings collected) joined, in order.
    std::wstring Output() const;
    // Frames of the fixed step: the frame-step clock advanced by 16 ms, then
    // ExecuteFrame; the last frame's result, or -1 for no frame.
    int RunFrames(int nFrames);

    // Made on first use.
    Velnor::VNContext *Context();
    Velnor::VNVirtualMachine *Machine();

private:
    std::wstring m_strFolder;
    std::unique_ptr<FolderModuleManager> m_pManager;
    Velnor::VNVirtualMachine *m_pMachine;
    Velnor::VNContext *m_pContext;
    ErrorCollector m_errors;
    std::unique_ptr<CalvoriaGL::CGLKernel> m_pKernel;
};

// The module's count as the manager sees it, or -1 without a module.
inline int CountOf(CalvoriaGL::CGLModule *pModule)
{
    return pModule != nullptr ? pModule->GetRefCount() : -1;
}

} // namespace CalvoriaTest
