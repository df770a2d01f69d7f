// The shell and dialog natives, the progress-dialog natives and factory
// (win32/qvxxs/natives/nxs_shell_natives, nxs_progressive_dialog_object),
// declared apart from their classes so that the portable tables can name
// them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#define NXS_SHELL_NATIVE(name)                                                                                         \
    NSL_API const wchar_t *nxs_nakedcall_KSystem_##name(NXSKovara2Processor::Context *pContext, void *pArguments);
NXS_SHELL_NATIVE(ActivateWindow)
NXS_SHELL_NATIVE(BrowseDirectoryDialog)
NXS_SHELL_NATIVE(BrowseOpenFileDialog)
NXS_SHELL_NATIVE(BrowseSaveFileDialog)
NXS_SHELL_NATIVE(MessageEditBox)
NXS_SHELL_NATIVE(OpenShellFile)
NXS_SHELL_NATIVE(ProgressiveDialog_Close)
NXS_SHELL_NATIVE(ProgressiveDialog_Create)
NXS_SHELL_NATIVE(ProgressiveDialog_IsCanceled)
NXS_SHELL_NATIVE(ProgressiveDialog_SetCaption)
NXS_SHELL_NATIVE(ProgressiveDialog_SetMessage)
NXS_SHELL_NATIVE(ProgressiveDialog_SetStatus)
#undef NXS_SHELL_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KSystem_ProgressiveDialog(NXSKovara2Processor::Context *pContext,
                                                                     int nClassIndex);
