// CPatchApp: the patch program's application object.  Its InitInstance
// starts the engine library, runs the patch dialog and shuts the library
// down again.
#pragma once

#include "patch/cwin_app.h"

class CPatchApp : public CWinApp
{
public:
    CPatchApp();

    // Always FALSE: the program ends when the dialog is closed.
    BOOL InitInstance() override;
};
