// The patch program's entry point and its single application object.
#include "patch/patch_app.h"

namespace {

CPatchApp theApp;

} // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    // Nothing may leave through the system's start-up code.
    try {
        return theApp.Run(hInstance);
    } catch (...) {
        return 1;
    }
}
