// Started by the updater tests as the update command: writes "started" and
// its parameters into the file named by its first parameter.
#include "base/nsl_win32.h"

#include <string>

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2)
        return 1;
    std::string text = "started";
    for (int i = 2; i < argc; ++i)
    {
        text += ' ';
        for (const wchar_t *p = argv[i]; *p != 0; ++p)
            text += static_cast<char>(*p < 128 ? *p : '?');
    }
    HANDLE hFile = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 1;
    DWORD n = 0;
    WriteFile(hFile, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(hFile);
    return 0;
}
