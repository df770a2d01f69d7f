// The one project header that brings the platform's audio and media headers
// (DirectSound, DirectShow, the multimedia device API, Core Audio and the
// Audio Compression Manager) for every audio and media unit, after the
// engine's own Win32 header.
//
// The order matters: <dshow.h> comes before the device and Core Audio
// headers, since the other order defines _DDPIXELFORMAT and
// tagTIMECODE_SAMPLE twice.  The interface and class identifiers come from
// the platform's import libraries; only the device enumeration unit defines
// the property keys, which no library carries.
#pragma once

#include "base/nsl_win32.h"

#ifndef STRSAFE_NO_DEPRECATE
#define STRSAFE_NO_DEPRECATE
#endif

#include <dshow.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmreg.h>
#include <msacm.h>
#include <dsound.h>
