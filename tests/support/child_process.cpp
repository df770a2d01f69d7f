// Children of a test program run again through the Unix side of Wine.
#include "tests/support/child_process.h"

#include "base/nsl_win32.h"

#include <cstring>
#include <cwchar>

namespace nolvix_test {

namespace {

// Passing -1 makes the API count the terminator too, so n is one more than the characters needed:
// "abc" gives n = 4 and a string of 3. Empty text gives n = 1 and a failed conversion n = 0; both
// return an empty string.
std::wstring Widen(const std::string &strText)
{
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), -1, nullptr, 0);
    std::wstring strWide(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1)
        ::MultiByteToWideChar(CP_UTF8, 0, strText.c_str(), -1, &strWide[0], n);
    return strWide;
}

bool WriteFileText(const std::wstring &strPath, const std::string &strText)
{
    HANDLE hFile = ::CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    // A short write counts as failure, so the caller never renames a truncated file into place.
    DWORD dwWritten = 0;
    const bool bOK = ::WriteFile(hFile, strText.data(), static_cast<DWORD>(strText.size()), &dwWritten, nullptr) &&
                     dwWritten == strText.size();
    ::CloseHandle(hFile);
    return bOK;
}

} // namespace

bool RunningUnderWine()
{
    // Wine's ntdll exports this function and the one of Windows does not, so its presence is the
    // test.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring OwnExecutable()
{
    wchar_t wszPath[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, wszPath, MAX_PATH);
    // A path that does not fit is cut off and reported as n == MAX_PATH, so it gives an empty
    // string like a failure does.
    return n > 0 && n < MAX_PATH ? std::wstring(wszPath, n) : std::wstring();
}

std::wstring EnvironmentValue(const wchar_t *pwszName)
{
    wchar_t wszValue[1024];
    const DWORD n = ::GetEnvironmentVariableW(pwszName, wszValue, 1024);
    // For a value that does not fit, n is the size needed, 1024 or more. Unset, empty and overlong
    // variables therefore all come back as an empty string.
    return n > 0 && n < 1024 ? std::wstring(wszValue, n) : std::wstring();
}

std::string UnixPathOf(const std::wstring &strPath)
{
    typedef char *(CDECL * UnixFileNameFunc)(const wchar_t *);
    auto pfn = reinterpret_cast<UnixFileNameFunc>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (pfn == nullptr)
        return std::string();
    char *pszPath = pfn(strPath.c_str());
    if (pszPath == nullptr)
        return std::string();
    // The path is copied first because the buffer comes from the process heap and is the caller's
    // to free.
    std::string strUnix(pszPath);
    ::HeapFree(::GetProcessHeap(), 0, pszPath);
    return strUnix;
}

// The prefix as a Unix path, or an empty string when it can't be worked out. WINEPREFIX counts
// only when it starts with a slash; otherwise the prefix is cut out of the Unix path of drive C:.
// For example, "/home/u/.wine/dosdevices/c:/" loses its last slash, then the tail
// "/dosdevices/c:", which leaves "/home/u/.wine".
std::wstring WinePrefix()
{
    const std::wstring strPrefix = EnvironmentValue(L"WINEPREFIX");
    if (!strPrefix.empty() && strPrefix[0] == L'/')
        return strPrefix;
    // Drive C: is <prefix>/dosdevices/c: (or <prefix>/drive_c).
    std::string strDrive = UnixPathOf(L"C:\\");
    while (!strDrive.empty() && strDrive.back() == '/')
        strDrive.pop_back();
    for (const char *pszTail : {"/dosdevices/c:", "/drive_c"})
    {
        const size_t n = std::strlen(pszTail);
        if (strDrive.size() > n && strDrive.compare(strDrive.size() - n, n, pszTail) == 0)
            return Widen(strDrive.substr(0, strDrive.size() - n));
    }
    return std::wstring();
}

// Copies the current environment without the entries that the given variables replace, then
// appends those variables. Names are compared without regard to case, as Windows does, and the '='
// must follow directly, so "PATH" does not replace "PATHEXT=...".
std::vector<wchar_t> EnvironmentBlockWith(const std::vector<std::pair<std::wstring, std::wstring>> &variables)
{
    std::vector<wchar_t> block;
    if (wchar_t *pwszStrings = ::GetEnvironmentStringsW()) {
        for (const wchar_t *p = pwszStrings; *p != 0; p += std::wcslen(p) + 1) {
            const std::wstring entry(p);
            bool bReplaced = false;
            for (const auto &variable : variables)
                if (entry.size() > variable.first.size() && entry[variable.first.size()] == L'=' &&
                    _wcsnicmp(entry.c_str(), variable.first.c_str(), variable.first.size()) == 0)
                    bReplaced = true;
            if (!bReplaced)
                block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
        }
        ::FreeEnvironmentStringsW(pwszStrings);
    }
    for (const auto &variable : variables) {
        const std::wstring entry = variable.first + L"=" + variable.second;
        block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    }
    // Each entry brought its own terminator; this extra one ends the block.
    block.push_back(0);
    return block;
}

bool ReadFileText(const std::wstring &strPath, std::string &strText)
{
    HANDLE hFile = ::CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    strText.clear();
    char buffer[4096];
    DWORD dwRead = 0;
    while (::ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead != 0)
        strText.append(buffer, dwRead);
    ::CloseHandle(hFile);
    return true;
}

// Writes under a temporary name and then renames, so that RunUnixChild, which takes the report as
// soon as it can open it, does not pick up a half-written one.
bool WriteReportFile(const std::wstring &strPath, const std::string &strText)
{
    const std::wstring strPart = strPath + L".part";
    return WriteFileText(strPart, strText) && ::MoveFileExW(strPart.c_str(), strPath.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Runs one test in a new Wine process and returns the text of its report file. An old report is
// deleted before the start so that it can't be taken for the new one. An empty result means a
// missing precondition, a failed start, a timeout or an empty report.
std::string RunUnixChild(const std::vector<std::string> &environment, const wchar_t *pwszReportVariable,
                         const std::wstring &strReport, const char *pszTest, const std::wstring &strExecutable)
{
    const std::string strExe = UnixPathOf(strExecutable.empty() ? OwnExecutable() : strExecutable);
    const std::wstring strPrefix = WinePrefix();
    if (strExe.empty() || strPrefix.empty() || ::GetFileAttributesW(L"Z:\\usr\\bin\\env") == INVALID_FILE_ATTRIBUTES)
        return std::string();
    ::DeleteFileW(strReport.c_str());
    // Values go between double quotes unescaped, so they must not contain one. The prefix and
    // executable are Unix paths here, while the report path is passed on just as the caller gave
    // it.
    std::wstring strCommand = L"env PATH=/usr/local/bin:/usr/bin:/bin \"WINEPREFIX=" + strPrefix +
                              L"\" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= \"" + pwszReportVariable + L"=" +
                              strReport + L"\"";
    for (const std::string &variable : environment)
        strCommand += L" \"" + Widen(variable) + L"\"";
    strCommand += L" wine \"" + Widen(strExe) + L"\" --gtest_filter=" + Widen(pszTest);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(L"Z:\\usr\\bin\\env", &strCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                          &pi))
        return std::string();
    if (pi.hThread != nullptr)
        ::CloseHandle(pi.hThread);
    if (pi.hProcess != nullptr)
        ::CloseHandle(pi.hProcess);
    std::string strText;
    // The process is not waited for; the report's appearance is the only sign of completion. 900
    // tries 100 ms apart give about 90 s, below the watchdog's default bound of 120 s.
    for (int i = 0; i < 900; ++i)
    {
        if (ReadFileText(strReport, strText))
        {
            ::DeleteFileW(strReport.c_str());
            return strText;
        }
        ::Sleep(100);
    }
    return std::string();
}

} // namespace nolvix_test
