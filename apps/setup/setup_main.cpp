// The setup program ("setup.exe"), and with install\operation "uninstall"
// the uninstaller: reads "setup.xml", then installs, uninstalls or runs the
// installer script.  Its exit code is the run's result.
#include "apps/kgl_installer_application.h"
#include "base/nsl_win32.h"
#include "win32/kovara/ksys_startup.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    KSystem::Initialize();
    int nResult = 1;
    {
        KovaraGL::KGLInstallerApplication application;
        nResult = KovaraGL::RunApplication(application, GetCommandLineW());
    }
    KSystem::Finalize();
    return nResult;
}
