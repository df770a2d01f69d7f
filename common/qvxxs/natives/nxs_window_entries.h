// The natives and factory of window objects
// (win32/qvxxs/natives/nxs_window_object), declared apart from their class
// so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

// Declares one entry point for each window operation, plus the factory that makes the window
// object. The natives share one signature, taking the processor context and an untyped argument
// block and returning a wide string, so a single function pointer type fits them all. The macro
// supplies that signature and the closing semicolon, and is undefined after the list so that the
// name does not leak into files that include this header.
#define NXS_WINDOW_NATIVE(name)                                                                                        \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_Window_##name(NXSKovara2Processor::Context *pContext,                \
                                                                void *pArguments);
// Expands to a declaration of nxs_nakedcall_KovaraGL_Window_AttachMenu; the definition must match
// this spelling exactly or uses of it will not link. Because the name is an operand of ##, it is
// pasted before any macro expansion. That matters for CreateWindow below, which the Windows
// headers define as a macro: it still yields the suffix CreateWindow.
NXS_WINDOW_NATIVE(AttachMenu)
NXS_WINDOW_NATIVE(CaptureMouse)
NXS_WINDOW_NATIVE(ChangeCooperationLevel)
NXS_WINDOW_NATIVE(ChangeDisplaySize)
NXS_WINDOW_NATIVE(ClientPositionFromScreen)
NXS_WINDOW_NATIVE(CloseDisplay)
NXS_WINDOW_NATIVE(CloseWindow)
NXS_WINDOW_NATIVE(CreateDisplay)
NXS_WINDOW_NATIVE(CreateWindow)
NXS_WINDOW_NATIVE(EnableChangePhysicalMode)
NXS_WINDOW_NATIVE(EnableZBuffer)
NXS_WINDOW_NATIVE(GetCooperationLevel)
NXS_WINDOW_NATIVE(GetCursorPosition)
NXS_WINDOW_NATIVE(GetDisplaySize)
NXS_WINDOW_NATIVE(GetInternalDisplayPosition)
NXS_WINDOW_NATIVE(GetMonitorFrequency)
NXS_WINDOW_NATIVE(GetNormalWindowPosition)
NXS_WINDOW_NATIVE(GetOptionalFlags)
NXS_WINDOW_NATIVE(GetRenderContext)
NXS_WINDOW_NATIVE(InitWindowPosition)
NXS_WINDOW_NATIVE(IsShowCursor)
NXS_WINDOW_NATIVE(IsSupportedStereoDisplayMode)
NXS_WINDOW_NATIVE(IsWindowActive)
NXS_WINDOW_NATIVE(MoveCursorPosition)
NXS_WINDOW_NATIVE(PostRenderingThread)
NXS_WINDOW_NATIVE(PostUIThread)
NXS_WINDOW_NATIVE(PostUpdate)
NXS_WINDOW_NATIVE(ProcessUserInput)
NXS_WINDOW_NATIVE(ReleaseMouse)
NXS_WINDOW_NATIVE(ReleaseRenderContext)
NXS_WINDOW_NATIVE(ScreenPositionFromClient)
NXS_WINDOW_NATIVE(SetCharInputInterface)
NXS_WINDOW_NATIVE(SetCommandInterface)
NXS_WINDOW_NATIVE(SetCursor)
NXS_WINDOW_NATIVE(SetDirectMouseInterface)
NXS_WINDOW_NATIVE(SetDirectPaintInterface)
NXS_WINDOW_NATIVE(SetExteriorBackgroundFrame)
NXS_WINDOW_NATIVE(SetKeyInterface)
NXS_WINDOW_NATIVE(SetMouseInterface)
NXS_WINDOW_NATIVE(SetOptionalFlags)
NXS_WINDOW_NATIVE(SetPaintInterface)
NXS_WINDOW_NATIVE(SetStereoDisplayMode)
NXS_WINDOW_NATIVE(SetTimerInterface)
NXS_WINDOW_NATIVE(SetWindowCaption)
NXS_WINDOW_NATIVE(SetWindowLayout)
NXS_WINDOW_NATIVE(ShowCursor)
NXS_WINDOW_NATIVE(UpdateWindow)
#undef NXS_WINDOW_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_Window(NXSKovara2Processor::Context *pContext, int nClassIndex);
