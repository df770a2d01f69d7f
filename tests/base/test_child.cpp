/*
 * Builds the child program's path and log names from the running process, and waits for a child
 * with a time limit that ends it when exceeded.
 */
#include "test_child.h"

#include "base/nsl_win32.h"

namespace TestChild {

std::string ProgramFolder()
{
    wchar_t szPath[1024];
    const DWORD n = ::GetModuleFileNameW(nullptr, szPath, 1024);
    // A path that does not fit returns the full buffer size, so 1024 means a cut path and gives an
    // empty folder.
    if (n == 0 || n >= 1024)
        return std::string();
    char szNarrow[2048];
    const int nNarrow = ::WideCharToMultiByte(CP_ACP, 0, szPath, static_cast<int>(n), szNarrow,
                                              sizeof szNarrow, nullptr, nullptr);
    std::string path(szNarrow, nNarrow > 0 ? nNarrow : 0);
    const size_t nSlash = path.find_last_of("\\/");
    return nSlash == std::string::npos ? std::string() : path.substr(0, nSlash + 1);
}

std::string ProgramPath()
{
    return ProgramFolder() + "base_test_child.exe";
}

std::string Quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

std::string TemporaryPath(const char *pszStem)
{
    char szFolder[1024];
    const DWORD n = ::GetTempPathA(sizeof szFolder, szFolder);
    // A result beyond the buffer is the size needed, not a length written; the file name then
    // stands without a folder.
    std::string folder(szFolder, n > 0 && n < sizeof szFolder ? n : 0);
    return folder + pszStem + "_" + std::to_string(::GetCurrentProcessId()) + ".log";
}

NSLResult WaitOrEnd(NSLProcess &process, uint32_t nMilliseconds, uint32_t *pExitCode)
{
    const NSLResult result = process.Wait(nMilliseconds, pExitCode);
    if (result == NSL_RESULT_TIMEOUT) {
        HANDLE hProcess = ::OpenProcess(PROCESS_TERMINATE, FALSE, process.GetProcessId());
        if (hProcess != nullptr) {
            ::TerminateProcess(hProcess, 1);
            ::CloseHandle(hProcess);
        }
        // TerminateProcess only starts the ending, so wait up to ten seconds more; the caller
        // still gets the time-out.
        process.Wait(10000, nullptr);
    }
    return result;
}

} // namespace TestChild
