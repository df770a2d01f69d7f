// Driving the patch program from outside.
#include "patch/embed/program_driver.h"

#include <shellapi.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>


namespace PatchDriver {

namespace {

// Not every header set names it.
const DWORD kElevationRequired = 740;

// The emulated PC is slow: a program start can take half a minute.
const DWORD kDialogTimeout = 180000;
// In milliseconds: five minutes for the program's work between the button press and its message
// box.
const DWORD kBoxTimeout = 300000;
const DWORD kExitTimeout = 120000;

// Carries a search through the single LPARAM of EnumWindows: the process and the window to pass
// over go in, and hFound comes out, still null when nothing matched.
struct FindContext
{
    DWORD nProcessId;
    HWND hExcept;
    HWND hFound;
};

// Picks the first visible top-level dialog of the process other than hExcept. TRUE continues the
// enumeration, FALSE stops it.
BOOL CALLBACK FindDialogWindow(HWND hWnd, LPARAM lParam)
{
    FindContext *pContext = reinterpret_cast<FindContext *>(lParam);
    DWORD nProcessId = 0;
    ::GetWindowThreadProcessId(hWnd, &nProcessId);
    if (nProcessId != pContext->nProcessId || hWnd == pContext->hExcept || !::IsWindowVisible(hWnd))
        return TRUE;
    wchar_t szClass[32] = {0};
    ::GetClassNameW(hWnd, szClass, 32);
    // This system class serves both template dialogs and message boxes, which is why
    // PressAndReadBox has to exclude the main dialog.
    if (std::wstring(szClass) != L"#32770")
        return TRUE;
    pContext->hFound = hWnd;
    return FALSE;
}

// Callback for stb_image_write; appending keeps the picture whole however many pieces it comes in.
void AppendBytes(void *pContext, void *pData, int nSize)
{
    std::vector<unsigned char> *pBytes = static_cast<std::vector<unsigned char> *>(pContext);
    const unsigned char *p = static_cast<const unsigned char *>(pData);
    pBytes->insert(pBytes->end(), p, p + nSize);
}

// Tells whether a capture brought no visible pixels. The mask leaves out the fourth byte, which is
// not colour: 0xFF000000 counts as black.
bool IsBlack(const void *pBits, int w, int h)
{
    const uint32_t *p = static_cast<const uint32_t *>(pBits);
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        if ((p[i] & 0xFFFFFF) != 0)
            return false;
    }
    return true;
}

std::wstring TextOf(HWND hWnd)
{
    // Room for 1023 characters and the null; a longer caption is cut.
    wchar_t szText[1024] = {0};
    ::GetWindowTextW(hWnd, szText, 1024);
    return szText;
}

} // namespace

ProgramDriver::ProgramDriver() : m_hProcess(nullptr), m_nProcessId(0), m_hDialog(nullptr)
{
}

// A program still running is ended with code 255, so a drive that failed halfway leaves no process
// behind. The wait of 0 merely polls.
ProgramDriver::~ProgramDriver()
{
    if (m_hProcess != nullptr) {
        if (::WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(m_hProcess, 255);
        ::CloseHandle(m_hProcess);
    }
}

bool ProgramDriver::Start(const std::wstring &program)
{
    // The quotes keep a path with spaces together as one argument. CreateProcessW may write into
    // the command line, so it gets a modifiable string.
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process)) {
        ::CloseHandle(process.hThread);
        m_hProcess = process.hProcess;
        m_nProcessId = process.dwProcessId;
        return true;
    }
    // CreateProcessW cannot raise the rights itself, so this one error leads on to the shell's
    // "runas" start; others end the attempt.
    if (::GetLastError() != kElevationRequired)
        return false;
    // The program asks for administrator rights.
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // Without this flag the shell returns no process handle, and the waits below need one.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info) || info.hProcess == nullptr)
        return false;
    m_hProcess = info.hProcess;
    m_nProcessId = ::GetProcessId(info.hProcess);
    return true;
}

HWND ProgramDriver::FindWindowOfProcess(HWND hExcept) const
{
    FindContext context = {m_nProcessId, hExcept, nullptr};
    ::EnumWindows(&FindDialogWindow, reinterpret_cast<LPARAM>(&context));
    return context.hFound;
}

bool ProgramDriver::WaitForDialog()
{
    const DWORD nStart = ::GetTickCount();
    // The unsigned difference survives the tick counter's wrap: from 0xFFFFFF00 to 0x100 it gives
    // 0x200, or 512 ms.
    while (::GetTickCount() - nStart < kDialogTimeout) {
        HWND hWnd = FindWindowOfProcess(nullptr);
        // Title and control 1001 must both be present, so another dialog of the process is not
        // taken for this one.
        if (hWnd != nullptr && TextOf(hWnd) == L"Fennory" && ::GetDlgItem(hWnd, 1001) != nullptr) {
            m_hDialog = hWnd;
            return true;
        }
        // Serves as the 100 ms pause between searches and as the check that the program still
        // runs; once it has ended, no dialog can come.
        if (::WaitForSingleObject(m_hProcess, 100) != WAIT_TIMEOUT)
            return false;
    }
    return false;
}

// Posts the click instead of sending it: a sent click would return only after the handler, which
// may be waiting in the very message box that PressAndReadBox has to read and close.
void ProgramDriver::Press(int nButton)
{
    ::PostMessageW(m_hDialog, WM_COMMAND, MAKEWPARAM(nButton, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(m_hDialog, nButton)));
}

bool ProgramDriver::PressAndReadBox(int nButton, MessageBoxSeen &box)
{
    Press(nButton);
    const DWORD nStart = ::GetTickCount();
    while (::GetTickCount() - nStart < kBoxTimeout) {
        HWND hBox = FindWindowOfProcess(m_hDialog);
        if (hBox != nullptr) {
            // The box's text is its static control 0xFFFF.
            wchar_t szText[1024] = {0};
            ::GetDlgItemTextW(hBox, 0xFFFF, szText, 1024);
            box.caption = TextOf(hBox);
            box.text = szText;
            ::PostMessageW(hBox, WM_COMMAND, IDOK, 0);
            const DWORD nClosing = ::GetTickCount();
            // Gives the box up to 30 seconds to close, so that the caller does not carry on with
            // it still open. The result is true either way, since the texts are already read.
            while (::IsWindow(hBox) && ::GetTickCount() - nClosing < 30000)
                ::Sleep(50);
            return true;
        }
        if (::WaitForSingleObject(m_hProcess, 100) != WAIT_TIMEOUT)
            return false;
    }
    return false;
}

// Gives -1 without a process, and also after a timeout, when the program is terminated first.
long ProgramDriver::WaitForExit()
{
    if (m_hProcess == nullptr)
        return -1;
    if (::WaitForSingleObject(m_hProcess, kExitTimeout) != WAIT_OBJECT_0) {
        ::TerminateProcess(m_hProcess, 255);
        ::WaitForSingleObject(m_hProcess, 10000);
        return -1;
    }
    DWORD nCode = 0;
    ::GetExitCodeProcess(m_hProcess, &nCode);
    // Codes from 0x80000000 up turn negative, as long has 32 bits on Windows: 0xC0000005 becomes
    // -1073741819.
    return static_cast<long>(nCode);
}

bool ProgramDriver::SaveDialogPicture(const std::wstring &path)
{
    RECT rect;
    if (m_hDialog == nullptr || !::GetWindowRect(m_hDialog, &rect))
        return false;
    const int w = rect.right - rect.left;
    const int h = rect.bottom - rect.top;
    if (w <= 0 || h <= 0)
        return false;
    // Give the dialog time to paint itself first.
    ::Sleep(2000);
    HDC hScreen = ::GetDC(nullptr);
    HDC hMemory = ::CreateCompatibleDC(hScreen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = w;
    // The negative height asks for rows from top to bottom, the order in which the PNG writer
    // takes them.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    // With 4 bytes per pixel the rows need no padding, so the loops can run over w * h pixels
    // without regard to row ends.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(hScreen, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    bool bSaved = false;
    if (hBitmap != nullptr && pBits != nullptr) {
        // The previous bitmap is kept to be selected back, because a bitmap cannot be deleted
        // while a device context holds it.
        HGDIOBJ hOld = ::SelectObject(hMemory, hBitmap);
        // The window's own pixels; the screen's as a second choice.
        HDC hWindow = ::GetWindowDC(m_hDialog);
        ::BitBlt(hMemory, 0, 0, w, h, hWindow, 0, 0, SRCCOPY);
        ::ReleaseDC(m_hDialog, hWindow);
        ::GdiFlush();
        // A black result is taken as a failed copy, so PrintWindow asks the window to draw itself
        // into the bitmap.
        if (IsBlack(pBits, w, h)) {
            ::PrintWindow(m_hDialog, hMemory, 0);
            ::GdiFlush();
        }
        // The last resort copies the window's rectangle from the screen, where windows lying over
        // it would show too.
        if (IsBlack(pBits, w, h)) {
            ::BitBlt(hMemory, 0, 0, w, h, hScreen, rect.left, rect.top, SRCCOPY);
            ::GdiFlush();
        }
        // BGRA rows to RGB.
        std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
        const unsigned char *pSource = static_cast<const unsigned char *>(pBits);
        // Bytes 10, 20, 30 and a fourth, stored as blue, green and red, become 30, 20, 10.
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
            rgb[i * 3 + 0] = pSource[i * 4 + 2];
            rgb[i * 3 + 1] = pSource[i * 4 + 1];
            rgb[i * 3 + 2] = pSource[i * 4 + 0];
        }
        std::vector<unsigned char> png;
        // The last argument is the length of a row in bytes: 900 for a width of 300.
        const int bEncoded = stbi_write_png_to_func(&AppendBytes, &png, w, h, 3, rgb.data(), w * 3);
        if (bEncoded != 0 && !png.empty()) {
            HANDLE hFile = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
            DWORD nWritten = 0;
            // Counts as saved only when the file opened and took the full number of bytes.
            bSaved = hFile != INVALID_HANDLE_VALUE &&
                     ::WriteFile(hFile, png.data(), static_cast<DWORD>(png.size()), &nWritten, nullptr) &&
                     nWritten == png.size();
            if (hFile != INVALID_HANDLE_VALUE)
                ::CloseHandle(hFile);
        }
        ::SelectObject(hMemory, hOld);
        ::DeleteObject(hBitmap);
    }
    ::DeleteDC(hMemory);
    ::ReleaseDC(nullptr, hScreen);
    return bSaved;
}

} // namespace PatchDriver
