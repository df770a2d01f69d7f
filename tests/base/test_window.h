// Hidden windows for the window and input-filter tests: class and window
// names unique to the process (test executables run side by side in one
// Wine session), and a message pump.
#pragma once

#include "base/nsl_win32.h"
#include "base/system/nwindow.h"

#include <string>

namespace nolvix_test {

// A class or object name unique to this process and call.
inline std::string UniqueWindowName(const char *pszStem)
{
    static int s_nSerial = 0;
    return std::string(pszStem) + "_" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++s_nSerial);
}

// A window class with the shared procedure, registered for the object's
// lifetime.
class SharedProcClass
{
public:
    SharedProcClass() : m_strName(UniqueWindowName("NolvixTestWindow"))
    {
        m_nAtom = NWindow::RegisterClass(m_strName.c_str(), 0, ::GetModuleHandleA(nullptr), nullptr, nullptr,
                                         nullptr);
    }
    ~SharedProcClass()
    {
        if (m_nAtom != 0)
            NWindow::UnregisterClass(m_strName.c_str(), ::GetModuleHandleA(nullptr));
    }
    SharedProcClass(const SharedProcClass &) = delete;
    SharedProcClass &operator=(const SharedProcClass &) = delete;

    const char *Name() const { return m_strName.c_str(); }
    uint16_t Atom() const { return m_nAtom; }

private:
    std::string m_strName;
    uint16_t m_nAtom;
};

// Creates the object's hidden pop-up window of the class at (0, 0).
inline NSLResult CreateHiddenWindow(NWindow &window, const char *pszClass, int nWidth = 640, int nHeight = 480)
{
    return window.Create(pszClass, UniqueWindowName("NolvixTest").c_str(), WS_POPUP, 0, 0, 0, nWidth, nHeight,
                         nullptr, nullptr, ::GetModuleHandleA(nullptr));
}

// Dispatches the thread's waiting messages.
inline void PumpMessages()
{
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
}

} // namespace nolvix_test
