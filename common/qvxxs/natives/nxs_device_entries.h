// The font, clipboard, joystick and vibrator natives and factories
// (win32/qvxxs/natives/nxs_device_objects), declared apart from their
// classes so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

// Pastes the name behind nxs_nakedcall_KovaraGL_, so Font_GetMetrics declares
// nxs_nakedcall_KovaraGL_Font_GetMetrics. The semicolon is part of the macro, which is why the
// uses below have none.
#define NXS_DEVICE_NATIVE(name)                                                                                        \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_##name(NXSKovara2Processor::Context *pContext, void *pArguments);
// The part after KovaraGL_ must match the definition letter for letter, since a different spelling
// declares another function and shows up when linking.
NXS_DEVICE_NATIVE(Font_EnumerateFonts)
NXS_DEVICE_NATIVE(Font_GetMetrics)
NXS_DEVICE_NATIVE(Font_SetStyle)
NXS_DEVICE_NATIVE(UI_Clipboard_GetPlaneText)
NXS_DEVICE_NATIVE(UI_Clipboard_HasPlaneText)
NXS_DEVICE_NATIVE(UI_Clipboard_SetPlaneText)
NXS_DEVICE_NATIVE(UI_JoyStick_BeginCapture)
NXS_DEVICE_NATIVE(UI_JoyStick_PollJoyStick)
NXS_DEVICE_NATIVE(UI_JoyStick_ReleaseCapture)
NXS_DEVICE_NATIVE(UI_JoyStick_WaitReadyCapture)
NXS_DEVICE_NATIVE(UI_Vibrator_IsInstalled)
NXS_DEVICE_NATIVE(UI_Vibrator_SetPattern)
NXS_DEVICE_NATIVE(UI_Vibrator_Start)
NXS_DEVICE_NATIVE(UI_Vibrator_Stop)
#undef NXS_DEVICE_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_Font(NXSKovara2Processor::Context *pContext, int nClassIndex);
// Factories are written out in full because the macro fits natives alone: these return an object,
// not a failure text, and take a class index in place of the argument block.
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_UI_JoyStick(NXSKovara2Processor::Context *pContext,
                                                                int nClassIndex);
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_UI_Vibrator(NXSKovara2Processor::Context *pContext,
                                                                int nClassIndex);
