/*
 * Gives installer scripts their native functions and forwards each call to the installer
 * application. DefineMembers registers the natives with their script signatures. When a script
 * calls one, it first resolves its receiver through FromReceiver, which yields the class object
 * only if that has an application, and then works on that application. Window arguments pass
 * through GetWindowAt, so anything other than a window sprite arrives as null. A call on an
 * unsuitable receiver does nothing and returns null.
 */
#include "apps/vn_installer_class.h"

#include "apps/kgl_installer_application.h"
#include "common/kovara/ksys_object.h"
#include "velnor/vn_context.h"
#include "win32/kovaraglx/sprite/kglx_window_sprite.h"

#include <utility>

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::VNInstallerClass, Velnor::VNClass)

namespace KovaraGL {

namespace {

using Velnor::VNContext;
using Velnor::VNObject;

// Gives an empty literal for a null buffer, so the result can always be passed on as text.
const wchar_t *Text(const KSystem::KString &str)
{
    return str.GetBuffer() != nullptr ? str.GetBuffer() : L"";
}

// doInstall and doUninstall: the application's operation with the window
// of the first argument.
template <void (*Run)(KGLInstallerApplication *, KGLAbstractWindow *)>
VNObject *WithWindow(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    // Run is a template parameter, so each operation gets its own native function with the
    // signature the script engine expects. A missing or unsuitable window does not stop the call;
    // Run then receives null.
    VNInstallerClass *pClass = VNInstallerClass::FromReceiver(pThis);
    if (pClass != nullptr)
        Run(pClass->GetApplication(), VNInstallerClass::GetWindowAt(ppArguments, nArguments, 0));
    return nullptr;
}

void Install(KGLInstallerApplication *pApplication, KGLAbstractWindow *pWindow)
{
    pApplication->RunInstallDialog(pWindow);
}

void Uninstall(KGLInstallerApplication *pApplication, KGLAbstractWindow *pWindow)
{
    pApplication->Uninstall(pWindow);
}

// Returns null to the script when nothing is installed, so a script can use the result as its test
// for an installation.
VNObject *GetInstalledPath(VNContext *pContext, uint32_t, VNObject *pThis, VNObject **, uint32_t)
{
    VNInstallerClass *pClass = VNInstallerClass::FromReceiver(pThis);
    KSystem::KString strFolder;
    if (pClass == nullptr || !pClass->GetApplication()->IsInstalled(strFolder))
        return nullptr;
    return pContext->NewString(Text(strFolder));
}

// Settles the names of the identity file, then makes sure there is an identity. One that can be
// read from the file is kept; otherwise the machine's own is fetched and written there.
VNObject *PrepareUUID(VNContext *, uint32_t, VNObject *pThis, VNObject **ppArguments, uint32_t nArguments)
{
    VNInstallerClass *pClass = VNInstallerClass::FromReceiver(pThis);
    if (pClass == nullptr)
        return nullptr;
    KGLInstallerApplication *pApplication = pClass->GetApplication();
    const VNContext::KArgList arguments(ppArguments, nArguments);
    KSystem::KString strBaseDir, strFileName, strPassword;
    // A missing argument keeps the application's current value.
    if (arguments.GetObjectAt(0) != nullptr)
        arguments.GetStringAt(strBaseDir, 0, nullptr);
    else
        pApplication->GetMachineUIDBaseDir(strBaseDir);
    if (arguments.GetObjectAt(1) != nullptr)
        arguments.GetStringAt(strFileName, 1, nullptr);
    else
        pApplication->GetMachineUIDFileName(strFileName);
    if (arguments.GetObjectAt(2) != nullptr)
        arguments.GetStringAt(strPassword, 2, nullptr);
    else
        pApplication->GetMachineUIDPassword(strPassword);
    // Must come before the read and the write below, which are handed only the base folder and not
    // the file name or password.
    pApplication->SetMachineUIDNames(Text(strBaseDir), Text(strFileName), Text(strPassword));
    KSystem::KString strUID;
    if (pApplication->ReadMachineUIDFile(strUID, Text(strBaseDir)) != 0)
    {
        pApplication->GetMachineUID(strUID);
        // A failed write is not reported to the script.
        pApplication->WriteMachineUIDFile(Text(strUID), Text(strBaseDir));
    }
    // Reached with either the identity read from the file or the fetched one, even if writing the
    // latter failed.
    KGLStdApplication::SetLocalMachineUID(Text(strUID));
    return nullptr;
}

} // namespace

// The application is held as a plain pointer that the destructor does not delete, so it has to
// outlive the script's use of this class.
VNInstallerClass::VNInstallerClass(Velnor::VNClass *pMetaclass, KGLInstallerApplication *pApplication)
    : Velnor::VNClass(pMetaclass, L"Installer", 0), m_pApplication(pApplication)
{}

VNInstallerClass::~VNInstallerClass() {}

// The two window functions are first declared with a WindowSprite parameter; a null result from
// that leads to a second attempt with Object.
void VNInstallerClass::DefineMembers(Velnor::VNContext *pContext)
{
    // On a machine without the class WindowSprite the window parameter
    // takes any object; the natives hand on a window sprite only.
    for (const auto &row :
         {std::make_pair(L"doInstall", &WithWindow<&Install>), std::make_pair(L"doUninstall", &WithWindow<&Uninstall>)})
        if (DefineNativeFunction(pContext, &m_tracer, row.first, nullptr, L"WindowSprite window", row.second) ==
            nullptr)
            DefineNativeFunction(pContext, &m_tracer, row.first, nullptr, L"Object window", row.second);
    DefineNativeFunction(pContext, &m_tracer, L"getInstalledPath", L"String", L"", &GetInstalledPath);
    // Every parameter may be left out (each then keeps the application's
    // value), so that prepareUUID() keeps the default identity file.
    DefineNativeFunction(pContext, &m_tracer, L"prepareUUID", nullptr,
                         L"String strBaseDir = null, String strFileName = null, String strPassword = null",
                         &PrepareUUID);
}

// A missing argument, or one whose native object is not a window sprite, gives null.
KGLWindow *VNInstallerClass::GetWindowAt(Velnor::VNObject **ppArguments, uint32_t nArguments, uint32_t nIndex)
{
    KGLWindowSprite *pSprite = KSystem::TypedCast<KGLWindowSprite>(
        Velnor::VNContext::KArgList(ppArguments, nArguments).GetNativeObjectAt(nIndex));
    return pSprite != nullptr ? static_cast<KGLWindow *>(pSprite) : nullptr;
}

// Dereferences the receiver before the type check. Because a class without an application is
// rejected too, the natives can use GetApplication() without testing it.
VNInstallerClass *VNInstallerClass::FromReceiver(Velnor::VNObject *pThis)
{
    Velnor::VNObject *pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
    VNInstallerClass *pClass = KSystem::TypedCast<VNInstallerClass>(pTarget);
    return pClass != nullptr && pClass->m_pApplication != nullptr ? pClass : nullptr;
}

} // namespace KovaraGL
