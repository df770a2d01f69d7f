/*
 * Gives a test its own folder of module files and the objects needed to run them. The machine,
 * context and kernel are built on first request, each pulling in what it depends on, and are then
 * shared by later calls. Tests write modules, then either start threads directly or step the
 * kernel frame by frame and read the messages gathered in m_errors. Teardown runs from the users
 * of these objects down to the folder itself.
 */
#include "support/scenario_host.h"

#include "base/nsl_win32.h"
#include "common/kovara/ksys_performance_timer.h"
#include "tests/support/test_isolation.h"
#include "velnor/vn_context.h"
#include "velnor/vn_virtual_machine.h"

#include <atomic>
#include <fstream>

namespace CalvoriaTest {

namespace {

// Atomic, so hosts constructed on different threads still get different folder numbers.
std::atomic<int> g_nextHost{0};

// Creates the folder before each backslash: "C:\a\b\f.txt" makes C:\a and C:\a\b. The test i > 2
// skips the drive root, and a last part without a backslash is taken as a file name. Folders that
// already exist just make the call fail harmlessly.
void MakeFolders(const std::wstring &strPath)
{
    for (size_t i = 0; i < strPath.size(); ++i)
    {
        if (strPath[i] == L'\\' && i > 2)
            CreateDirectoryW(strPath.substr(0, i).c_str(), nullptr);
    }
}

// Empties the folder but leaves it in place. The argument must end in a backslash, because names
// are appended to it directly.
void RemoveTree(const std::wstring &strFolder)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((strFolder + L"*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::wstring strName = data.cFileName;
        if (strName == L"." || strName == L"..")
            continue;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        {
            // RemoveDirectoryW deletes only empty folders, so the contents go first.
            RemoveTree(strFolder + strName + L"\\");
            RemoveDirectoryW((strFolder + strName).c_str());
        }
        else
            DeleteFileW((strFolder + strName).c_str());
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
}

} // namespace

KSystem::KFileInterface *FolderModuleManager::OpenFile(const wchar_t *pwszPath)
{
    const std::wstring strPath = pwszPath != nullptr ? pwszPath : L"";
    // "sub\a.xml" counts as relative and gets the folder prefix; "C:\a.xml" and "\a.xml" pass
    // through unchanged. A null path becomes empty and therefore relative.
    const bool fRelative = strPath.find(L':') == std::wstring::npos && (strPath.empty() || strPath[0] != L'\\');
    return CalvoriaGL::CGLModuleManager::OpenFile(fRelative ? (m_strFolder + strPath).c_str() : pwszPath);
}

ScenarioHost::ScenarioHost()
    : m_strFolder(nolvix_test::PrivateTempFolder() + L"scenario" + std::to_wstring(g_nextHost++) + L"\\"),
      m_pManager(new FolderModuleManager(m_strFolder)), m_pMachine(nullptr), m_pContext(nullptr)
{
    MakeFolders(m_strFolder);
}

ScenarioHost::~ScenarioHost()
{
    // The kernel holds raw pointers to the manager, the machine and m_errors, so it goes first.
    // The context is deleted before the machine it was built on.
    m_pKernel.reset();
    m_pManager.reset();
    delete m_pContext;
    if (m_pMachine != nullptr)
        m_pMachine->ClearClasses();
    delete m_pMachine;
    RemoveTree(m_strFolder);
    // Drops the trailing backslash; the folder must already be empty here.
    RemoveDirectoryW(m_strFolder.substr(0, m_strFolder.size() - 1).c_str());
}

std::wstring ScenarioHost::WriteFile(const std::wstring &strName, const std::string &strBytes)
{
    const std::wstring strPath = m_strFolder + strName;
    MakeFolders(strPath);
    // CREATE_ALWAYS replaces an existing file of that name. The path is returned even if the file
    // could not be opened.
    HANDLE hFile =
        CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE)
    {
        DWORD nWritten = 0;
        ::WriteFile(hFile, strBytes.data(), (DWORD)strBytes.size(), &nWritten, nullptr);
        CloseHandle(hFile);
    }
    return strPath;
}

std::string ScenarioHost::Module(const std::string &strCode)
{
    // The code is inserted unescaped, so a literal "<" or "&" in it must already be written as XML
    // requires.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cglx_script><code>" + strCode + "</code></cglx_script>\n";
}

std::wstring ScenarioHost::WriteModule(const std::wstring &strName, const std::string &strCode)
{
    return WriteFile(strName, Module(strCode));
}

CalvoriaGL::CGLThread *ScenarioHost::StartThread(const std::wstring &strModule)
{
    CalvoriaGL::CGLThread *pThread = new CalvoriaGL::CGLThread(m_pManager.get(), nullptr);
    // Passes the field, not Context(), so the pointer is null unless Context() was called earlier.
    pThread->SetScriptContext(m_pContext);
    if (pThread->Jump(strModule.c_str(), nullptr, CalvoriaGL::CGLThread::flagThread) != 0)
    {
        // On failure the thread is deleted here; on success the host keeps no pointer to it, and
        // the caller must delete it.
        delete pThread;
        return nullptr;
    }
    return pThread;
}

Velnor::VNVirtualMachine *ScenarioHost::Machine()
{
    if (m_pMachine == nullptr)
    {
        m_pMachine = new Velnor::VNVirtualMachine;
        m_pMachine->InitializeBuiltinClasses(0xFFFFFFFFu);
    }
    return m_pMachine;
}

Velnor::VNContext *ScenarioHost::Context()
{
    if (m_pContext == nullptr)
        m_pContext = new Velnor::VNContext(Machine());
    return m_pContext;
}

void ErrorCollector::OnError(KSystem::KStringParser *, const wchar_t *pwszMessage)
{
    // Only errors raise m_nErrors, but errors and warnings share m_lines, which preserves their
    // order of arrival.
    ++m_nErrors;
    m_lines.push_back(pwszMessage != nullptr ? pwszMessage : L"");
}

void ErrorCollector::OnWarning(KSystem::KStringParser *, const wchar_t *pwszMessage)
{
    m_lines.push_back(pwszMessage != nullptr ? pwszMessage : L"");
}

CalvoriaGL::CGLKernel &ScenarioHost::Kernel()
{
    if (m_pKernel == nullptr)
    {
        m_pKernel = std::make_unique<CalvoriaGL::CGLKernel>();
        // Machine() creates the machine if needed, so the first Kernel() call may build both.
        m_pKernel->SetVirtualMachine(Machine());
        m_pKernel->SetModuleManager(m_pManager.get());
        m_pKernel->SetErrorInterface(&m_errors);
    }
    return *m_pKernel;
}

std::wstring ScenarioHost::Output() const
{
    std::wstring strOutput;
    // Lines are joined without a separator, errors included.
    for (const std::wstring &strLine : m_errors.m_lines)
        strOutput += strLine;
    return strOutput;
}

int ScenarioHost::RunFrames(int nFrames)
{
    // Stays -1 when nFrames is zero or negative. Three frames advance the clock by 48 ms in total.
    int nResult = -1;
    for (int i = 0; i < nFrames; ++i)
    {
        KSystem::AdvanceFrameStepClock(16);
        nResult = Kernel().ExecuteFrame();
    }
    return nResult;
}

} // namespace CalvoriaTest
