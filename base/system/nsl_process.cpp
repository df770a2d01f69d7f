/*
 * Starts a child process through CreateProcessA and waits for it to end. Create fills both halves
 * of the object: the inherited thread part takes the primary thread's handle and id, m_Process and
 * m_nProcessId take the process. Wait uses only the process half and changes nothing in the
 * object, so it can be called again after a time-out.
 */
#include "base/system/nsl_process.h"

#include "base/nsl_win32.h"

#include <cstdlib>
#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(NSLProcess, NSLThread)

static_assert(sizeof(STARTUPINFOA) == 68, "the startup information is 68 bytes");

namespace {

// Testing the first character also serves the environment block, because an empty block begins
// with its terminator.
const char *NullWhenEmpty(const char *pszText)
{
    return pszText != nullptr && pszText[0] != '\0' ? pszText : nullptr;
}

} // namespace

NSLProcess::NSLProcess() : m_nProcessId(0)
{
}

NSLProcess::~NSLProcess()
{
    NSLProcess::Close();
}

void NSLProcess::Close()
{
    m_Process.Close();
    m_nProcessId = 0;
    NSLThread::Close();
}

NSLResult NSLProcess::Create(const char *pszApplicationName, const char *pszCommandLine,
                             uint32_t nCreationFlags, const char *pEnvironment,
                             const char *pszCurrentFolder)
{
    Close();
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);

    pszApplicationName = NullWhenEmpty(pszApplicationName);
    pszCommandLine = NullWhenEmpty(pszCommandLine);
    pEnvironment = NullWhenEmpty(pEnvironment);
    pszCurrentFolder = NullWhenEmpty(pszCurrentFolder);

    // The system may write into the command line, so it gets a copy of its
    // own, as long as the text needs.
    const size_t nLength = pszCommandLine != nullptr ? std::strlen(pszCommandLine) : 0;
    // A null command line still gets a one-byte block holding an empty text; "a b" gets 4 bytes.
    char *pCommandLine = static_cast<char *>(std::malloc(nLength + 1));
    if (pCommandLine == nullptr)
        return NSL_RESULT_FAILED;
    if (nLength != 0)
        std::memcpy(pCommandLine, pszCommandLine, nLength);
    pCommandLine[nLength] = '\0';

    // The environment goes in as 8-bit text, so nCreationFlags must not contain
    // CREATE_UNICODE_ENVIRONMENT.
    const BOOL bCreated = ::CreateProcessA(pszApplicationName, pCommandLine, nullptr, nullptr, FALSE,
                                           nCreationFlags, const_cast<char *>(pEnvironment),
                                           pszCurrentFolder, &startup, &info);
    std::free(pCommandLine);
    if (!bCreated)
        return NSL_RESULT_FAILED;

    // Members are set only after a successful start, so a failed one leaves the object closed.
    Close();
    m_hHandle = info.hThread;
    m_nThreadId = info.dwThreadId;
    m_Process.Attach(info.hProcess);
    m_nProcessId = info.dwProcessId;
    return NSL_RESULT_SUCCESS;
}

NSLResult NSLProcess::Wait(uint32_t nMilliseconds, uint32_t *pExitCode)
{
    HANDLE hProcess = m_Process.GetHandle();
    if (hProcess == nullptr)
        return NSL_RESULT_FAILED;
    switch (::WaitForSingleObject(hProcess, nMilliseconds)) {
    case WAIT_OBJECT_0:
        break;
    case WAIT_TIMEOUT:
        return NSL_RESULT_TIMEOUT;
    default:
        return NSL_RESULT_FAILED;
    }
    // Read only once the process has ended: a running one reports STILL_ACTIVE (259), which would
    // pass for a real exit code.
    DWORD nExitCode = 0;
    if (!::GetExitCodeProcess(hProcess, &nExitCode))
        return NSL_RESULT_FAILED;
    if (pExitCode != nullptr)
        *pExitCode = nExitCode;
    return NSL_RESULT_SUCCESS;
}
