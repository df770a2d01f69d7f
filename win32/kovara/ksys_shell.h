// Shell functions: documents and programs started the way a double click
// starts them, an engine window already running brought to the front, and
// the part of a multi-language text that matches the target language.
//
// Multi-language text: parts back to back, each ESC (0x1B) '[' code ']'
// text and a terminating zero; after the last part a zero (nothing more) or
// a further untagged text.  Codes: "jp" (0) and "en" (1).
//
// None of these keep state; all may be called from any thread.
#pragma once

#include "base/nsl_export.h"

#include <cstdint>

namespace KSystem {

// What OpenShellFile reports when the caller asks for it.
struct ShellFileResult
{
    enum : uint32_t
    {
        stateLaunched = 0x01, // the shell started the operation
        stateExited = 0x02,   // the process ended and its exit code was read
    };
    uint32_t m_nState;
    uint32_t m_nExitCode; // valid with stateExited
};

// Launch flags of OpenShellFile.
enum : uint32_t
{
    shellWaitInputIdle = 0x01, // wait until the new process waits for input
    shellWaitExit = 0x02,      // wait until it ends and read its exit code
    shellNoConsole = 0x10,     // the new process gets no console of the caller's
};

// Asked between the slices of OpenShellFileWaiting's waits: true to go on
// waiting, false to give the wait up (the started program keeps running).
typedef bool (*ShellWaitCallback)(void *pData);

// Runs the shell's "open" verb: on the program with the file as its
// parameters when a program is given, else on the file itself, in the
// directory (null: the shell's default), shown normally.  0 when the shell
// started it, 1 when it refused.  The waits asked for are without limit; a
// document handed to an instance already running reports no exit code.
// The texts go to the shell in the system ANSI code page.
NSL_EXPORT int OpenShellFile(const wchar_t *pwszFile, const wchar_t *pwszProgram, const wchar_t *pwszDirectory,
                             uint32_t nFlags, ShellFileResult *pResult);
// The same, with the waits cut into slices of at most 10 ms; between slices
// the callback (when given) decides whether to go on.  A wait given up
// leaves the record with stateLaunched alone, and the result is still 0.
NSL_EXPORT int OpenShellFileWaiting(const wchar_t *pwszFile, const wchar_t *pwszProgram, const wchar_t *pwszDirectory,
                                    uint32_t nFlags, ShellFileResult *pResult, ShellWaitCallback pfnGoOn, void *pData);

// Brings the top-level window of the class (the engine's game window class
// "Nolvix_GameWindow" when null or empty) whose caption is the caption (any
// caption when null) to the foreground: 0, or 1 when there is none.
NSL_EXPORT int ActivateWindow(const wchar_t *pwszCaption, const wchar_t *pwszClassName);

// The number of a language code ("jp" 0, "en" 1; compared exactly), -1 for
// any other code, an empty one or none.
NSL_EXPORT int GetLanguageType(const wchar_t *pwszCode);

// The part of a multi-language text for g_languageTarget: that language's
// part, else a non-empty untagged text after the parts, else the Japanese
// part, else the whole text.  A text that is not tagged is returned whole;
// null gives null.  The result points into the text.
NSL_EXPORT const wchar_t *SelectLanguageText(const wchar_t *pwszText);

} // namespace KSystem
