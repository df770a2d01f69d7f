// The installer script of KGLInstallerApplication.
#include "apps/kgl_installer_application.h"

namespace KovaraGL {

void KGLInstallerApplication::RunScript() {}

} // namespace KovaraGL
