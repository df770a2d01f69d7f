// patch_driver: runs a patch program and presses its start button for the
// user, for runs without anyone at the screen.
//
//   patch_driver PROGRAM [PICTURE.png]
// Prints the message box's caption and text (UTF-8) and the program's exit
// code, and returns that exit code (2 when the program could not be
// driven).  With PICTURE the dialog is first saved as a PNG picture.
#include "base/nsl_win32.h"
#include "patch/embed/program_driver.h"

#include <cstdio>
#include <string>

namespace {

void PrintUtf8(const wchar_t *pszLabel, const std::wstring &text)
{
    const std::wstring line = std::wstring(pszLabel) + text + L"\n";
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes.data(), n, nullptr,
                              nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: patch_driver PROGRAM [PICTURE.png]\n");
        return 2;
    }
    PatchDriver::ProgramDriver driver;
    if (!driver.Start(argv[1]) || !driver.WaitForDialog()) {
        std::fprintf(stderr, "patch_driver: the patch dialog did not appear\n");
        return 2;
    }
    if (argc == 3 && !driver.SaveDialogPicture(argv[2]))
        std::fprintf(stderr, "patch_driver: the picture could not be saved\n");
    PatchDriver::MessageBoxSeen box;
    if (!driver.PressAndReadBox(IDOK, box)) {
        std::fprintf(stderr, "patch_driver: no message box came\n");
        return 2;
    }
    PrintUtf8(L"message box caption: ", box.caption);
    PrintUtf8(L"message box text:    ", box.text);
    if (::IsWindow(driver.Dialog()))
        driver.Press(IDCANCEL);
    const long nExit = driver.WaitForExit();
    std::printf("exit code: %ld\n", nExit);
    return nExit < 0 ? 2 : static_cast<int>(nExit);
}
