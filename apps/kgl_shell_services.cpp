#include "apps/kgl_shell_services.h"

#include "apps/kgl_setup_file_manager.h"
#include "common/kovara/ksys_application_shell_hook.h"

namespace KovaraGL {

namespace {

template <class T> T *As(NSLObject *pObject)
{
    return pObject != nullptr ? static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass)) : nullptr;
}

KGLSetupFileManager *AsSetupFileManager(NSLObject *pObject)
{
    return As<KGLSetupFileManager>(pObject);
}

NSLObject *NewSetupFileManager()
{
    return new KGLSetupFileManager;
}

int LoadSetupFile(NSLObject *pManager, const wchar_t *pwszPath)
{
    KGLSetupFileManager *pLog = AsSetupFileManager(pManager);
    return pLog != nullptr ? pLog->Load(pwszPath) : 1;
}

void AddSetupFile(NSLObject *pManager, const wchar_t *pwszPath)
{
    KGLSetupFileManager *pLog = AsSetupFileManager(pManager);
    if (pLog != nullptr)
        pLog->AddFile(pwszPath);
}

KSystem::KXMLDocument *GetSetupDocument(NSLObject *pManager)
{
    KGLSetupFileManager *pLog = AsSetupFileManager(pManager);
    return pLog != nullptr ? &pLog->GetDocument() : nullptr;
}

} // namespace

void FillShellServices(KSystem::KApplicationShellHook &hook)
{
    hook.m_pfnNewSetupFileManager = &NewSetupFileManager;
    hook.m_pfnLoadSetupFile = &LoadSetupFile;
    hook.m_pfnAddSetupFile = &AddSetupFile;
    hook.m_pfnGetSetupDocument = &GetSetupDocument;
}

} // namespace KovaraGL
