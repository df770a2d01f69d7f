// KovaraGL::UI::Clipboard: plain text to and from the Windows clipboard.
//
// Text is written in both the Unicode and the ANSI text format, so that
// older programs can paste it, and read preferring the Unicode format.  The
// clipboard is opened without an owner window and closed before each
// function returns.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"

#include <stddef.h>

namespace KovaraGL {
namespace UI {
namespace Clipboard {

// The clipboard and memory functions the text functions call; tests
// replace them to produce refusals the live clipboard does not give.
struct Functions
{
    void *(__stdcall *pfnGetClipboardData)(unsigned int nFormat);
    void *(__stdcall *pfnSetClipboardData)(unsigned int nFormat, void *hData);
    void *(__stdcall *pfnGlobalAlloc)(unsigned int nFlags, unsigned long nBytes);
    void *(__stdcall *pfnGlobalFree)(void *hBlock);
};

// The functions in use (the real ones until a test changes them).
NSL_EXPORT Functions &GetFunctions();
// Puts the real functions back.
NSL_EXPORT void ResetFunctions();

// True when the clipboard could be opened and holds Unicode or ANSI text.
NSL_EXPORT bool HasPlaneText();
// Fills the string with the clipboard's text (Unicode preferred, ANSI
// converted from the system code page).  False, the string untouched, when
// the clipboard cannot be opened or holds no readable text.
NSL_EXPORT bool GetPlaneText(KSystem::KString &strText);
// Replaces the clipboard's content by the text (null counts as empty) in
// both formats.  False when the clipboard cannot be opened, a block cannot
// be had, or the clipboard refuses a block (which is then freed).
NSL_EXPORT bool SetPlaneText(const wchar_t *pwszText);

// Units before the first zero among the first n: clipboard blocks come from
// any program, so a text is read only within its block.
NSL_EXPORT size_t BoundedTextLength(const wchar_t *pwszText, size_t nUnits);
NSL_EXPORT size_t BoundedTextLength(const char *pszText, size_t nBytes);

} // namespace Clipboard
} // namespace UI
} // namespace KovaraGL
