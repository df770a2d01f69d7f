// The updater program ("updater.exe"): the update run, or with
// "/write_server" the write server.  Its exit code is the run's result.
#include "apps/kgl_updater_application.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    KSystem::Initialize();
    int nResult = 1;
    {
        KovaraGL::KGLUpdaterApplication application;
        nResult = KovaraGL::RunApplication(application, GetCommandLineW());
    }
    KSystem::Finalize();
    return nResult;
}
