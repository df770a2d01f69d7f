// A library of no use, copied beside a test program as "gdiplus.dll": the
// GDI+ binding must never load it in place of the system's own.
#include "base/nsl_win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
