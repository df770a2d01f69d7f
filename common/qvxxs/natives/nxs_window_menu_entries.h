// The natives and factory of the window menus
// (win32/qvxxs/natives/nxs_window_menu_object), declared apart from their
// class so that the portable tables can name them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

#define NXS_WINDOW_MENU_NATIVE(name)                                                                                   \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_WindowMenu_##name(NXSKovara2Processor::Context *pContext,            \
                                                                    void *pArguments);
NXS_WINDOW_MENU_NATIVE(CheckMenuItem)
NXS_WINDOW_MENU_NATIVE(CreateMenu)
NXS_WINDOW_MENU_NATIVE(CreatePopupMenu)
NXS_WINDOW_MENU_NATIVE(DeleteMenu)
NXS_WINDOW_MENU_NATIVE(EnableMenuItem)
NXS_WINDOW_MENU_NATIVE(SetMenuItemText)
NXS_WINDOW_MENU_NATIVE(ShowPopupMenu)
#undef NXS_WINDOW_MENU_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_WindowMenu(NXSKovara2Processor::Context *pContext, int nClassIndex);
