// The launcher program ("launcher.exe"): completes the replacements an
// earlier update left, then opens the game.  Its exit code is the run's
// result.
#include "apps/kgl_launcher_application.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    KSystem::Initialize();
    int nResult = 1;
    {
        KovaraGL::KGLLauncherApplication application;
        nResult = KovaraGL::RunApplication(application, GetCommandLineW());
    }
    KSystem::Finalize();
    return nResult;
}
