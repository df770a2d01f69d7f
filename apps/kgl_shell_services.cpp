/*
 * Connects the system library's hook record to three shell classes through plain functions.
 * FillShellServices stores the addresses; a caller then gets an object from one of the New
 * functions as an NSLObject and passes it back to the functions of the same service, which cast it
 * with As and forward the call. Nothing is kept here between calls, since the state lives in the
 * objects. A cast that yields null ends in a fallback value or in no action.
 */
#include "apps/kgl_shell_services.h"

#include "apps/kgl_privilege_write_client.h"
#include "apps/kgl_setup_file_manager.h"
#include "apps/kgl_version_downloader.h"
#include "common/kovara/ksys_application_shell_hook.h"

namespace KovaraGL {

namespace {

// The null test comes first because DynamicCast is a member call. Every function below that takes
// an object relies on the null result to tell a foreign object from its own.
template <class T> T *As(NSLObject *pObject)
{
    return pObject != nullptr ? static_cast<T *>(pObject->DynamicCast(&T::m_RuntimeClass)) : nullptr;
}

NSLObject *NewSetupFileManager()
{
    return new KGLSetupFileManager;
}

// Returns 1 for an object that is not an install log, which a caller sees as a failed load, since
// Load gives 0 on success.
int LoadSetupFile(NSLObject *pManager, const wchar_t *pwszPath)
{
    KGLSetupFileManager *pLog = As<KGLSetupFileManager>(pManager);
    return pLog != nullptr ? pLog->Load(pwszPath) : 1;
}

void AddSetupFile(NSLObject *pManager, const wchar_t *pwszPath)
{
    KGLSetupFileManager *pLog = As<KGLSetupFileManager>(pManager);
    if (pLog != nullptr)
        pLog->AddFile(pwszPath);
}

// The document is a member of the log object: the caller must not delete it, and the pointer ends
// with that object.
KSystem::KXMLDocument *GetSetupDocument(NSLObject *pManager)
{
    KGLSetupFileManager *pLog = As<KGLSetupFileManager>(pManager);
    return pLog != nullptr ? &pLog->GetDocument() : nullptr;
}

NSLObject *NewVersionDownloader()
{
    return new KGLVersionDownloader;
}

int LoadVersionList(NSLObject *pReader, const wchar_t *pwszLocation)
{
    KGLVersionDownloader *pDownloader = As<KGLVersionDownloader>(pReader);
    return pDownloader != nullptr ? pDownloader->LoadVersionList(pwszLocation) : 1;
}

int SelectPackages(NSLObject *pReader, KSystem::KArray<KSystem::KXMLDocument *> &arrayPackages, int64_t nVersion)
{
    KGLVersionDownloader *pDownloader = As<KGLVersionDownloader>(pReader);
    if (pDownloader == nullptr)
    {
        // Emptied so that the caller does not go on with package pointers from an earlier
        // selection.
        arrayPackages.RemoveAll();
        return 0;
    }
    return pDownloader->SelectPackages(arrayPackages, nVersion);
}

// The reader is only checked for its type; the data comes from pPackage alone. The fields are
// copied one by one into the system library's own structure, which spares it the downloader's
// type, and info stays untouched when 1 is returned.
int GetPackageInfo(NSLObject *pReader, KSystem::KXMLDocument *pPackage, KSystem::KVersionPackageInfo &info)
{
    if (As<KGLVersionDownloader>(pReader) == nullptr || pPackage == nullptr)
        return 1;
    KGLVersionDownloader::PackageInfo package;
    KGLVersionDownloader::GetPackageInfo(pPackage, package);
    info.m_nVersion = package.m_nVersion;
    info.m_strDisplayName = package.m_strDisplayName;
    info.m_strDescription = package.m_strDescription;
    info.m_nFileCount = package.m_nFileCount;
    info.m_nTotalSize = package.m_nTotalSize;
    return 0;
}

KGLPrivilegeWriteClient *AsClient(NSLObject *pObject)
{
    return As<KGLPrivilegeWriteClient>(pObject);
}

NSLObject *NewPrivilegeWriteClient()
{
    return new KGLPrivilegeWriteClient;
}

int StartWriteServer(NSLObject *pClient, const wchar_t *pwszCommandLine)
{
    KGLPrivilegeWriteClient *pWriter = AsClient(pClient);
    return pWriter != nullptr ? pWriter->StartServer(pwszCommandLine) : 1;
}

KSystem::KFileInterface *OpenWriteServerFile(NSLObject *pClient, const wchar_t *pwszPath)
{
    KGLPrivilegeWriteClient *pWriter = AsClient(pClient);
    return pWriter != nullptr ? pWriter->OpenFileObject(pwszPath) : nullptr;
}

int RemoveWriteServerFile(NSLObject *pClient, const wchar_t *pwszPath)
{
    KGLPrivilegeWriteClient *pWriter = AsClient(pClient);
    return pWriter != nullptr ? pWriter->RemoveFile(pwszPath) : 1;
}

void StopWriteServer(NSLObject *pClient)
{
    KGLPrivilegeWriteClient *pWriter = AsClient(pClient);
    if (pWriter != nullptr)
        pWriter->StopServer();
}

} // namespace

// Has to run before the record is installed, as KGLStdApplication's constructor does, because the
// entries can be called from then on.
void FillShellServices(KSystem::KApplicationShellHook &hook)
{
    hook.m_pfnNewSetupFileManager = &NewSetupFileManager;
    hook.m_pfnLoadSetupFile = &LoadSetupFile;
    hook.m_pfnAddSetupFile = &AddSetupFile;
    hook.m_pfnGetSetupDocument = &GetSetupDocument;
    hook.m_pfnNewPrivilegeWriteClient = &NewPrivilegeWriteClient;
    hook.m_pfnStartWriteServer = &StartWriteServer;
    hook.m_pfnOpenWriteServerFile = &OpenWriteServerFile;
    hook.m_pfnRemoveWriteServerFile = &RemoveWriteServerFile;
    hook.m_pfnStopWriteServer = &StopWriteServer;
    hook.m_pfnNewVersionDownloader = &NewVersionDownloader;
    hook.m_pfnLoadVersionList = &LoadVersionList;
    hook.m_pfnSelectPackages = &SelectPackages;
    hook.m_pfnGetPackageInfo = &GetPackageInfo;
}

} // namespace KovaraGL
