// The graphics library's start-up and shut-down.
//
// Initialize prepares the process-wide state before any image, sound, font
// or window is used; Finalize undoes it when the last user leaves.  Both are
// counted through g_countRefKovaraGL: n start-ups need n shut-downs.  The
// first start-up and the last shut-down are not serialised against each
// other: callers start and stop the library from one thread at a time.
//
// The steps owned by areas built on this one (the Kovara2 processor, the
// audio decoders and sound device, the fonts, the window menus) run through
// hooks: constant records that those areas' start-up routines install, each
// Set returning the record it replaces (null uninstalls).  A step without a
// hook is skipped.
#pragma once

#include "base/nsl_export.h"
#include "common/kovaragl/media/kgl_sound_format.h"

#include <cstdint>

namespace KovaraGL {

// Open start-ups; changed only atomically.
NSL_EXPORT extern volatile int32_t g_countRefKovaraGL;

NSL_EXPORT void Initialize();
// Refused (nothing happens) when no start-up is open.
NSL_EXPORT void Finalize();

// The hooked steps.  Initialize runs the start routines in this order, at
// their places among its own steps; Finalize runs the stop routines.
enum KGLStartupStep : int
{
    // Start: the Kovara2 processor's statics (the library holds one more
    // start-up of the system library for them); stop: its global locks and
    // signal events.
    startupProcessor = 0,
    // Start: the audio decoder registry; stop: its decoders and the registry.
    startupAudioDecoders,
    // Stop (under the engine-wide lock): the font remap table and font stock.
    startupFonts,
    // Stop: the primary sound buffer and the DirectSound object.
    startupSoundDevice,
    // Stop: the window menus' command-identifier map.
    startupMenuCommands,
    startupStepCount,
};

using KGLStartupRoutine = void (*)();
// The routines of one hooked step; either may be null.
struct KGLStartupHook
{
    KGLStartupRoutine pfnStart;
    KGLStartupRoutine pfnStop;
};
// An out-of-range step is ignored (null is returned).
NSL_EXPORT const KGLStartupHook *SetStartupHook(int step, const KGLStartupHook *pHook);
NSL_EXPORT const KGLStartupHook *GetStartupHook(int step);

// The fonts' part of start-up: registers one font-name remap.
struct KGLFontHook
{
    void (*pfnRemap)(const wchar_t *pwszFrom, const wchar_t *pwszTo);
};
NSL_EXPORT const KGLFontHook *SetFontHook(const KGLFontHook *pHook);
NSL_EXPORT const KGLFontHook *GetFontHook();

// The sound device's part of start-up: gives the primary sound buffer its
// format; 0 on success.
struct KGLSoundDeviceHook
{
    int (*pfnSetPrimaryFormat)(const KGLSoundFormat &format);
};
NSL_EXPORT const KGLSoundDeviceHook *SetSoundDeviceHook(const KGLSoundDeviceHook *pHook);
NSL_EXPORT const KGLSoundDeviceHook *GetSoundDeviceHook();

} // namespace KovaraGL
