/*
 * Starts programs and documents through the shell, brings an existing window to the front and
 * picks one language's part out of a tagged text. OpenShellFile is the waiting form without a
 * callback; that form launches first and then, if the flags ask for it, waits for the process to
 * become idle and after that for its exit, polling in short slices. The window and launch
 * functions convert their texts to the ANSI code page for the 8-bit system calls. The language
 * functions work on the caller's text in place and share one exact comparison of codes.
 */
#include "win32/kovara/ksys_shell.h"

#include "base/nsl_win32.h"
#include "win32/kovara/ksys_ansi_text.h"
#include "win32/kovara/ksys_startup.h"

#include <shellapi.h>

namespace KSystem {

namespace {

constexpr wchar_t Escape = 0x1B;

// The code of the target language as it stands in a tag.
const wchar_t *TargetLanguageCode()
{
    // Every target other than English counts as Japanese here.
    return g_languageTarget == languageEnglish ? L"en" : L"jp";
}

// Whether the units [pFirst, pLast) are exactly the terminated code.
bool CodeIs(const wchar_t *pFirst, const wchar_t *pLast, const wchar_t *pwszCode)
{
    // The zero test comes first so that a longer tag cannot read past the code: "jpx" against "jp"
    // stops at the code's end. The final test turns down a shorter tag such as "j".
    for (; pFirst != pLast; ++pFirst, ++pwszCode)
        if (*pwszCode == 0 || *pFirst != *pwszCode)
            return false;
    return *pwszCode == 0;
}

} // namespace

int OpenShellFile(const wchar_t *pwszFile, const wchar_t *pwszProgram, const wchar_t *pwszDirectory, uint32_t nFlags,
                  ShellFileResult *pResult)
{
    return OpenShellFileWaiting(pwszFile, pwszProgram, pwszDirectory, nFlags, pResult, nullptr, nullptr);
}

namespace {

// In milliseconds; it bounds how long a callback's wish to stop can go unnoticed.
constexpr DWORD WaitSlice = 10;

bool GoOn(ShellWaitCallback pfnGoOn, void *pData)
{
    return pfnGoOn == nullptr || pfnGoOn(pData);
}

} // namespace

int OpenShellFileWaiting(const wchar_t *pwszFile, const wchar_t *pwszProgram, const wchar_t *pwszDirectory,
                         uint32_t nFlags, ShellFileResult *pResult, ShellWaitCallback pfnGoOn, void *pData)
{
    if (pResult != nullptr)
        pResult->m_nState = 0;
    // The launch record below holds bare pointers into these three objects, so they must live
    // until the shell call has returned.
    const KAnsiText file(pwszFile), program(pwszProgram), directory(pwszDirectory);

    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    // The shell's own error boxes are kept away: failures are reported by
    // the result alone.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    if ((nFlags & shellNoConsole) != 0)
        info.fMask |= SEE_MASK_NO_CONSOLE;
    info.lpVerb = "open";
    if (pwszProgram != nullptr)
    {
        info.lpFile = program.Get();
        info.lpParameters = file.Get();
    }
    else
        info.lpFile = file.Get();
    info.lpDirectory = directory.Get();
    info.nShow = SW_SHOWNORMAL;
    if (info.lpFile == nullptr || !::ShellExecuteExA(&info))
        return 1;

    if (pResult != nullptr)
        pResult->m_nState = ShellFileResult::stateLaunched;
    // Without a process (the document went to an instance already running)
    // there is nothing to wait for.
    if (info.hProcess != nullptr)
    {
        // Carries over from the first wait to the second: giving up while waiting for idle also
        // skips the wait for the exit.
        bool bGoOn = true;
        if ((nFlags & shellWaitInputIdle) != 0)
        {
            // WAIT_TIMEOUT until the program waits for input; anything else
            // (idle, no message queue, a failure) ends the wait.
            while ((bGoOn = GoOn(pfnGoOn, pData)) && ::WaitForInputIdle(info.hProcess, WaitSlice) == WAIT_TIMEOUT)
            {}
        }
        if (bGoOn && (nFlags & shellWaitExit) != 0)
        {
            // Starts as a timeout so that a callback refusing before the first slice is not
            // mistaken for an ended process, and no exit code is read.
            DWORD nWait = WAIT_TIMEOUT;
            while ((bGoOn = GoOn(pfnGoOn, pData)) &&
                   (nWait = ::WaitForSingleObject(info.hProcess, WaitSlice)) == WAIT_TIMEOUT)
            {}
            DWORD nExitCode = 0;
            if (nWait == WAIT_OBJECT_0 && pResult != nullptr && ::GetExitCodeProcess(info.hProcess, &nExitCode))
            {
                pResult->m_nState |= ShellFileResult::stateExited;
                pResult->m_nExitCode = nExitCode;
            }
        }
        ::CloseHandle(info.hProcess);
    }
    return 0;
}

int ActivateWindow(const wchar_t *pwszCaption, const wchar_t *pwszClassName)
{
    if (pwszClassName == nullptr || pwszClassName[0] == 0)
        pwszClassName = L"Nolvix_GameWindow";
    const KAnsiText caption(pwszCaption), className(pwszClassName);
    HWND hwnd = ::FindWindowA(className.Get(), caption.Get());
    if (hwnd == nullptr)
        return 1;
    ::SetForegroundWindow(hwnd);
    return 0;
}

int GetLanguageType(const wchar_t *pwszCode)
{
    if (pwszCode == nullptr)
        return -1;
    const wchar_t *pEnd = pwszCode;
    while (*pEnd != 0)
        ++pEnd;
    if (CodeIs(pwszCode, pEnd, L"jp"))
        return languageJapanese;
    if (CodeIs(pwszCode, pEnd, L"en"))
        return languageEnglish;
    return -1;
}

const wchar_t *SelectLanguageText(const wchar_t *pwszText)
{
    if (pwszText == nullptr)
        return nullptr;
    // The second unit is looked at only when the first is an escape, so an empty text is not read
    // past its zero.
    if (pwszText[0] != Escape || pwszText[1] != L'[')
        return pwszText;
    const wchar_t *pwszTarget = TargetLanguageCode();
    // Stays on the whole text, tags included, unless a Japanese part turns up.
    const wchar_t *pFallback = pwszText;
    const wchar_t *p = pwszText;
    // With English as target, ESC[jp]A 0 ESC[en]B 0 0 first notes "A" as the fallback and then
    // returns "B". The walk steps over each part's zero, so the text needs the further zero, or an
    // untagged text, after its last part.
    while (p[0] == Escape && p[1] == L'[')
    {
        const wchar_t *pCode = p + 2;
        const wchar_t *q = pCode;
        while (*q != 0 && *q != L']')
            ++q;
        // A tag without its closing bracket has run to the part's zero; the part is passed over
        // and matches no language.
        if (*q == L']')
        {
            const wchar_t *pBody = q + 1;
            if (CodeIs(pCode, q, L"jp"))
                pFallback = pBody;
            if (CodeIs(pCode, q, pwszTarget))
                return pBody;
            q = pBody;
        }
        // Behind the part's terminating zero.
        while (*q != 0)
            ++q;
        p = q + 1;
    }
    return *p != 0 ? p : pFallback;
}

} // namespace KSystem
