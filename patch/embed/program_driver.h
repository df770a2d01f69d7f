// Runs the built patch program as a user would and drives its dialog from
// this process: finds the dialog of the child process, presses its
// buttons, reads and closes the message boxes it shows, and waits for it
// to end.
#pragma once

#include "base/nsl_win32.h"

#include <string>
#include <vector>

namespace PatchDriver {

struct MessageBoxSeen
{
    std::wstring caption;
    std::wstring text;
};

class ProgramDriver
{
public:
    ProgramDriver();
    ~ProgramDriver();
    ProgramDriver(const ProgramDriver &) = delete;
    ProgramDriver &operator=(const ProgramDriver &) = delete;

    // Starts the program (elevated when it asks for it); false on failure.
    bool Start(const std::wstring &program);
    // Waits for the patch dialog; false when none came in time.
    bool WaitForDialog();
    // Clicks a button of the dialog and waits for the message box it brings
    // up, which is read and closed; false when none came.
    bool PressAndReadBox(int nButton, MessageBoxSeen &box);
    // Clicks a button without waiting for anything.
    void Press(int nButton);
    // Waits for the program to end; its exit code, or -1 when it had to be
    // stopped.
    long WaitForExit();
    // Saves a picture of the dialog as a PNG file; false on failure.
    bool SaveDialogPicture(const std::wstring &path);

    HWND Dialog() const { return m_hDialog; }

private:
    HWND FindWindowOfProcess(HWND hExcept) const;

    HANDLE m_hProcess;
    DWORD m_nProcessId;
    HWND m_hDialog;
};

} // namespace PatchDriver
