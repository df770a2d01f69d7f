// The display-mode record of scripted displays, for the tests of the
// display-mode object and of the windows that change modes through it.
#pragma once

#include "base/nsl_win32.h"

namespace display_mode_record {

// A mode of that size, depth and rate with the fields that say so.
inline DEVMODEA Mode(DWORD nWidth, DWORD nHeight, DWORD nBits, DWORD nRate)
{
    DEVMODEA mode = {};
    mode.dmSize = sizeof(mode);
    mode.dmPelsWidth = nWidth;
    mode.dmPelsHeight = nHeight;
    mode.dmBitsPerPel = nBits;
    mode.dmDisplayFrequency = nRate;
    mode.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
    return mode;
}

} // namespace display_mode_record
