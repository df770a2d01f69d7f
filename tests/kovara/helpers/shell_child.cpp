// Started by the shell-function tests: writes its parameters and its
// working directory, one per line in UTF-8, to "shell_child_report.txt" in
// the temporary folder (the starting test's own), and exits with code 3.
#include "base/nsl_win32.h"

#include <string>

namespace {

std::string Utf8(const std::wstring &text)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
    bytes.resize(bytes.size() - 1);
    return bytes;
}

// The command line without the program's own name.
std::wstring Parameters()
{
    const wchar_t *p = ::GetCommandLineW();
    if (*p == L'"')
    {
        ++p;
        while (*p != 0 && *p != L'"')
            ++p;
        if (*p == L'"')
            ++p;
    }
    else
        while (*p != 0 && *p != L' ' && *p != L'\t')
            ++p;
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

} // namespace

int main()
{
    wchar_t szTemp[MAX_PATH + 1] = {0};
    wchar_t szDirectory[MAX_PATH + 1] = {0};
    ::GetTempPathW(MAX_PATH, szTemp);
    ::GetCurrentDirectoryW(MAX_PATH, szDirectory);
    const std::string report = Utf8(Parameters()) + "\n" + Utf8(szDirectory) + "\n";
    const std::wstring path = std::wstring(szTemp) + L"shell_child_report.txt";
    HANDLE hFile = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE)
    {
        DWORD nWritten = 0;
        ::WriteFile(hFile, report.data(), static_cast<DWORD>(report.size()), &nWritten, nullptr);
        ::CloseHandle(hFile);
    }
    return 3;
}
