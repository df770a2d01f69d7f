// KovaraGL::VNInstallerClass: the script class "Installer" through which an
// installer script reaches its installer application: the install dialog
// and the uninstallation in a window of the script's choosing
// (doInstall, doUninstall), the installed folder (getInstalledPath) and the
// machine-identity file the installed program will use (prepareUUID).
#pragma once

#include "common/kovara/ksys_parser_error.h"
#include "velnor/vn_class.h"

namespace KovaraGL {

class KGLInstallerApplication;
class KGLWindow;

class NSL_EXPORT VNInstallerClass : public Velnor::VNClass
{
    NSL_DECLARE_RUNTIME_CLASS(VNInstallerClass)

public:
    VNInstallerClass(Velnor::VNClass *pMetaclass, KGLInstallerApplication *pApplication);
    virtual ~VNInstallerClass();

    void DefineMembers(Velnor::VNContext *pContext) override;

    KGLInstallerApplication *GetApplication() const { return m_pApplication; }
    // The window face of the window sprite an argument holds, or null.
    static KGLWindow *GetWindowAt(Velnor::VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex);
    // The installer class a receiver is, or null.
    static VNInstallerClass *FromReceiver(Velnor::VNObject *pThis);

protected:
    KGLInstallerApplication *m_pApplication;
    KSystem::KParserErrorLogger m_tracer;
};

} // namespace KovaraGL
