// The one project header that includes <windows.h>.
//
// It then removes the macros through which <windows.h> would rename engine
// methods that share a name with a Win32 function (GetClassName becoming
// GetClassNameW, and so on).  Engine code calls the explicit A/W functions
// and names a Win32 function that a class shadows with "::".  Public engine
// headers never include <windows.h> themselves.  win32_macros_test checks
// that no name of the engine's code is one of mingw-w64's A/W macros left
// defined here.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif

#include <windows.h>
#include <mmsystem.h>

#undef GetClassName
#undef CreateDirectory
#undef RemoveDirectory
#undef MessageBox
#undef ExpandEnvironmentStrings
#undef DeleteFile
#undef GetObject
#undef CreateWindow
#undef LoadImage
#undef CreateFont
#undef GetUserName
#undef GetComputerName
#undef GetEnvironmentVariable
#undef StartService
#undef GetProfileString
#undef near
#undef far
// The Interlocked macros would rename the engine's own Interlocked* methods;
// engine code uses the compiler's atomic built-ins instead.
#undef InterlockedIncrement
#undef InterlockedDecrement
#undef InterlockedExchange
#undef InterlockedExchangeAdd
#undef InterlockedCompareExchange
#undef InterlockedExchangePointer
#undef InterlockedCompareExchangePointer
#undef InterlockedAnd
#undef InterlockedAdd
#undef InterlockedOr
#undef InterlockedXor
#undef Yield
#undef PostMessage
#undef SendMessage
#undef GetCurrentDirectory
#undef RegisterClass
#undef UnregisterClass
#undef SendMessageTimeout
#undef GetMonitorInfo
#undef SetWindowText
#undef GetWindowText
#undef SetDlgItemText
#undef GetDlgItemText
#undef FindText
#undef ParseURL
// Method names of engine classes still to come; a header that defines one
// of these macros (<winspool.h>, for example) is included before this one.
#undef EnumMonitors
#undef FindResource
#undef GetForm
#undef SetForm
#undef GetTimeFormat
#undef GetService
