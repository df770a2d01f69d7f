// Started by the updater tests as the update command: writes "started" and
// its parameters into the file named by its first parameter.  Started
// without parameters (the launcher tests), it writes "started" into the file
// named by the variable MARKER_WRITER_PATH.
#include "base/nsl_win32.h"

#include <string>

int wmain(int argc, wchar_t **argv)
{
    wchar_t szVariable[1024];
    const wchar_t *pwszPath = argc >= 2 ? argv[1] : nullptr;
    if (pwszPath == nullptr)
    {
        const DWORD n = GetEnvironmentVariableW(L"MARKER_WRITER_PATH", szVariable, 1024);
        if (n == 0 || n >= 1024)
            return 1;
        pwszPath = szVariable;
    }
    std::string text = "started";
    for (int i = 2; i < argc; ++i)
    {
        text += ' ';
        for (const wchar_t *p = argv[i]; *p != 0; ++p)
            text += static_cast<char>(*p < 128 ? *p : '?');
    }
    // Written under a second name and then renamed: the tests wait for the
    // file to appear and read it at once, so it must never be seen empty.
    const std::wstring part = std::wstring(pwszPath) + L".part";
    HANDLE hFile = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 1;
    DWORD n = 0;
    const BOOL bWritten = WriteFile(hFile, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(hFile);
    if (!bWritten || n != text.size() || !MoveFileExW(part.c_str(), pwszPath, MOVEFILE_REPLACE_EXISTING))
    {
        DeleteFileW(part.c_str());
        return 1;
    }
    return 0;
}
