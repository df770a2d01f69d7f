// Plays the demo game for a user without a display: starts the game, waits
// for the snapshot it saves once the choices show, then posts a left-button
// click at the given client point to the window found by its caption, and
// waits for the game to end.
//   game_demo_driver GAME.exe SNAPSHOT CAPTION X Y [game arguments...]
// (the snapshot path is handed to the game as --snapshot).  The exit code is
// the game's, or 1 when a wait ran out (the game is then ended).
#include "base/nsl_win32.h"

#include <cstdio>
#include <string>

namespace {

// Bounded waits: the whole run stays well inside two minutes.
const DWORD kSnapshotWaitMs = 60000;
const DWORD kExitWaitMs = 40000;

std::wstring Quoted(const std::wstring &strArg)
{
    return L"\"" + strArg + L"\"";
}

bool FileHasBytes(const std::wstring &strPath)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ::GetFileAttributesExW(strPath.c_str(), GetFileExInfoStandard, &data) &&
           (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: game_demo_driver GAME.exe SNAPSHOT CAPTION X Y [arguments...]\n");
        return 2;
    }
    const std::wstring strSnapshot = argv[2];
    const std::wstring strCaption = argv[3];
    const int x = _wtoi(argv[4]);
    const int y = _wtoi(argv[5]);
    std::wstring strCommand = Quoted(argv[1]) + L" --snapshot " + Quoted(strSnapshot);
    for (int i = 6; i < argc; ++i)
        strCommand += L" " + Quoted(argv[i]);
    ::DeleteFileW(strSnapshot.c_str());

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, strCommand.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &process)) {
        std::fprintf(stderr, "game_demo_driver: the game does not start (%lu)\n", ::GetLastError());
        return 1;
    }
    ::CloseHandle(process.hThread);

    const DWORD nStart = ::GetTickCount();
    bool bSnapshot = false;
    while (::GetTickCount() - nStart < kSnapshotWaitMs) {
        if (FileHasBytes(strSnapshot)) {
            bSnapshot = true;
            break;
        }
        if (::WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0)
            break;
    }
    HWND hWindow = bSnapshot ? ::FindWindowW(nullptr, strCaption.c_str()) : nullptr;
    if (hWindow == nullptr) {
        std::fprintf(stderr, "game_demo_driver: %s\n", bSnapshot ? "no window of the caption" : "no snapshot came");
        ::TerminateProcess(process.hProcess, 1);
        ::CloseHandle(process.hProcess);
        return 1;
    }
    const LPARAM point = MAKELPARAM(x, y);
    ::PostMessageW(hWindow, WM_MOUSEMOVE, 0, point);
    ::PostMessageW(hWindow, WM_LBUTTONDOWN, MK_LBUTTON, point);
    ::PostMessageW(hWindow, WM_LBUTTONUP, 0, point);
    std::printf("driver: click posted at %d,%d\n", x, y);
    std::fflush(stdout);

    DWORD nExit = 1;
    if (::WaitForSingleObject(process.hProcess, kExitWaitMs) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "game_demo_driver: the game did not end\n");
        ::TerminateProcess(process.hProcess, 1);
    } else
        ::GetExitCodeProcess(process.hProcess, &nExit);
    ::CloseHandle(process.hProcess);
    return static_cast<int>(nExit);
}
