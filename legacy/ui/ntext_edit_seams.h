// Test seams of the text edit sprite: the IME library's composition string
// function (none, or a stand-in), the popup menu's modal loop (the command
// chosen instead of TrackPopupMenu, which a hidden window cannot drive) and
// the millisecond clock (timeGetTime) of the caret blink and the mouse-drag
// repeat.  Private to the text edit sprite and its tests.
#pragma once

#include "base/nsl_win32.h"

#include <cstdint>

namespace NTextEditSeams {

// The shape of ImmGetCompositionStringW (the context as an opaque handle).
typedef LONG(WINAPI *CompositionStringFn)(void *hImc, DWORD dwIndex, LPVOID pBuffer, DWORD dwBytes);
// With bOverride, edits created from now on take pfn (null: the function is
// missing) instead of loading "imm32.dll"; false restores the loader.
void SetCompositionFunction(bool bOverride, CompositionStringFn pfn);

// Answers the command chosen from the menu (0: none) instead of tracking it.
typedef uint32_t (*MenuChooser)(void *pContext, HMENU hMenu);
void SetMenuChooser(MenuChooser pfnChooser, void *pContext);

// Replaces timeGetTime; null restores it.
typedef uint32_t (*ClockSource)(void *pContext);
void SetClockSource(ClockSource pfnSource, void *pContext);

} // namespace NTextEditSeams
