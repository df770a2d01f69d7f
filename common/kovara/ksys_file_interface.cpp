// The opener and file-interface defaults, and the engine-wide routing of
// paths: the default environment, the URL-scheme dispatcher, the operating
// system.
#include "common/kovara/ksys_file_interface.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_os_file_route.h"
#include "common/kovara/ksys_string.h"
#include "common/kovara/ksys_url_opener.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFileOpener, KSystem::KObject)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFileInterface, KSystem::KFileOpener, KSystem::KInputStream,
                            KSystem::KOutputStream)

namespace KSystem {

// KFileOpener ------------------------------------------------------------------

KFileOpener::~KFileOpener() {}

int KFileOpener::RemoveFile(const wchar_t *) { return 1; }

int KFileOpener::CreateDirectory(const wchar_t *, int) { return 1; }

int KFileOpener::RemoveDirectory(const wchar_t *) { return 1; }

int KFileOpener::RenameFile(const wchar_t *, const wchar_t *) { return 1; }

int KFileOpener::GetFullPath(KString &, const wchar_t *) { return 1; }

KFileInterface *KFileOpener::GetFileInterface() { return nullptr; }

// KFileInterface ---------------------------------------------------------------

KFileInterface::~KFileInterface() {}

KFileInterface *KFileInterface::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    return KSystem::OpenFile(pwszPath, nOpenFlags);
}

bool KFileInterface::IsExistingFile(const wchar_t *pwszPath)
{
    return g_pURLOpener != nullptr && g_pURLOpener->IsExistingFile(pwszPath);
}

int KFileInterface::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    return g_pURLOpener != nullptr ? g_pURLOpener->QueryFileState(pwszPath, pState) : 1;
}

void KFileInterface::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    arrayNames.RemoveAll();
    if (g_pURLOpener != nullptr)
        g_pURLOpener->ListFiles(arrayNames, pwszDirectory);
}

void KFileInterface::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    arrayNames.RemoveAll();
    if (g_pURLOpener != nullptr)
        g_pURLOpener->ListDirectories(arrayNames, pwszDirectory);
}

int KFileInterface::RemoveFile(const wchar_t *pwszPath)
{
    return g_pURLOpener != nullptr ? g_pURLOpener->RemoveFile(pwszPath) : 1;
}

int KFileInterface::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    return g_pURLOpener != nullptr ? g_pURLOpener->RenameFile(pwszExisting, pwszNew) : 1;
}

KFileInterface *KFileInterface::GetFileInterface() { return this; }

// Routing ----------------------------------------------------------------------

namespace {

// The environment to ask about a path: the default one, unless the path
// carries a registered URL scheme (such paths belong to their scheme).  The
// schemes are those of the dispatcher routing uses, which start-up points at
// the engine-wide one.
KEnvironmentInterface *EnvironmentForPath(const wchar_t *pwszPath)
{
    KEnvironmentInterface *pEnvironment = KEnvironmentInterface::m_pDefault;
    const KVirtualURLOpener *pSchemes = g_pURLOpener != nullptr ? g_pURLOpener : &g_defURLOpener;
    if (pEnvironment == nullptr || pSchemes->FindScheme(pwszPath) >= 0)
        return nullptr;
    return pEnvironment;
}

// The text the environment's save directory is asked for: the path mapped
// as the environment maps it for OpenFile; false when the save directory may
// not be asked (the path would leave it, or names the directory itself).
bool MapForSaveDir(KEnvironmentInterface *pEnvironment, KString &strMapped, const wchar_t *pwszPath)
{
    return KEnvironmentInterface::MapSaveDirPath(strMapped, pwszPath, pEnvironment->CanOpenAllFileForWriting()) &&
           strMapped.GetLength() != 0;
}

// The environment's opener holding an existing file at the path: the save
// directory first, then (unless defaultOnly) the archives in order.
// strAsked receives the path to give that opener.
KFileOpener *FindEnvironmentOpener(KEnvironmentInterface *pEnvironment, const wchar_t *pwszPath, bool defaultOnly,
                                   KString &strAsked)
{
    KFileOpener *pSave = pEnvironment->GetSaveDirOpener();
    if (pSave != nullptr && MapForSaveDir(pEnvironment, strAsked, pwszPath) && pSave->IsExistingFile(strAsked.GetBuffer()))
        return pSave;
    if (defaultOnly)
        return nullptr;
    const unsigned int nCount = pEnvironment->GetArchiveCount();
    for (unsigned int i = 0; i < nCount; ++i)
    {
        KFileOpener *pArchive = pEnvironment->GetArchiveAt(i);
        if (pArchive != nullptr && pArchive->IsExistingFile(pwszPath))
        {
            strAsked = pwszPath;
            return pArchive;
        }
    }
    return nullptr;
}

// A drive, network or absolute path without a URL scheme: one the operating
// system would reach wherever it points.
bool IsOutsidePath(const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
        return false;
    if (pwszPath[0] == L'\\' || pwszPath[0] == L'/')
        return true;
    for (const wchar_t *p = pwszPath; *p != 0; ++p)
        if (*p == L':')
            return !(p[1] == L'/' && p[2] == L'/');
    return false;
}

// The default environment's save directory as FindFileOpener hands it out:
// every path is mapped as the environment maps it for OpenFile before the
// save-directory opener sees it, so a caller may pass on the path it asked
// about.  A path the save directory may not be asked for fails.
class KSaveDirRoute : public KFileOpener
{
public:
    KSYS_DECLARE_FILE_OPENER_OVERRIDES()

private:
    // The save-directory opener and the path mapped for it, or null.  The
    // empty path names the save directory itself: refused unless fRoot.
    static KFileOpener *Map(KString &strMapped, const wchar_t *pwszPath, bool fRoot)
    {
        KEnvironmentInterface *pEnvironment = KEnvironmentInterface::m_pDefault;
        KFileOpener *pSave = pEnvironment != nullptr ? pEnvironment->GetSaveDirOpener() : nullptr;
        if (pSave == nullptr ||
            !KEnvironmentInterface::MapSaveDirPath(strMapped, pwszPath, pEnvironment->CanOpenAllFileForWriting()) ||
            (!fRoot && strMapped.GetLength() == 0))
            return nullptr;
        return pSave;
    }
    static const wchar_t *Text(const KString &str) { return str.GetBuffer() != nullptr ? str.GetBuffer() : L""; }
};

KFileInterface *KSaveDirRoute::OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, false);
    return pSave != nullptr ? pSave->OpenFile(Text(strMapped), nOpenFlags) : nullptr;
}

bool KSaveDirRoute::IsExistingFile(const wchar_t *pwszPath)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, false);
    return pSave != nullptr && pSave->IsExistingFile(Text(strMapped));
}

int KSaveDirRoute::QueryFileState(const wchar_t *pwszPath, FILE_STATE *pState)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, true);
    return pSave != nullptr ? pSave->QueryFileState(Text(strMapped), pState) : 1;
}

void KSaveDirRoute::ListFiles(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    arrayNames.RemoveAll();
    KString strMapped;
    if (KFileOpener *pSave = Map(strMapped, pwszDirectory, true))
        pSave->ListFiles(arrayNames, Text(strMapped));
}

void KSaveDirRoute::ListDirectories(KObjectArray<KString> &arrayNames, const wchar_t *pwszDirectory)
{
    arrayNames.RemoveAll();
    KString strMapped;
    if (KFileOpener *pSave = Map(strMapped, pwszDirectory, true))
        pSave->ListDirectories(arrayNames, Text(strMapped));
}

int KSaveDirRoute::RemoveFile(const wchar_t *pwszPath)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, false);
    return pSave != nullptr ? pSave->RemoveFile(Text(strMapped)) : 1;
}

int KSaveDirRoute::CreateDirectory(const wchar_t *pwszPath, int nOption)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, false);
    return pSave != nullptr ? pSave->CreateDirectory(Text(strMapped), nOption) : 1;
}

int KSaveDirRoute::RemoveDirectory(const wchar_t *pwszPath)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, false);
    return pSave != nullptr ? pSave->RemoveDirectory(Text(strMapped)) : 1;
}

int KSaveDirRoute::RenameFile(const wchar_t *pwszExisting, const wchar_t *pwszNew)
{
    KString strExisting, strNew;
    KFileOpener *pSave = Map(strExisting, pwszExisting, false);
    if (pSave == nullptr || Map(strNew, pwszNew, false) != pSave)
        return 1;
    return pSave->RenameFile(Text(strExisting), Text(strNew));
}

int KSaveDirRoute::GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    KString strMapped;
    KFileOpener *pSave = Map(strMapped, pwszPath, true);
    return pSave != nullptr ? pSave->GetFullPath(strFullPath, Text(strMapped)) : 1;
}

KSaveDirRoute s_saveDirRoute;

} // namespace

KFileInterface *OpenFile(const wchar_t *pwszPath, int nOpenFlags)
{
    KEnvironmentInterface *pEnvironment = KEnvironmentInterface::m_pDefault;
    if (pEnvironment != nullptr)
    {
        KFileInterface *pFile = pEnvironment->OpenFile(pwszPath, nOpenFlags);
        if (pFile != nullptr)
            return pFile;
        // Writing outside what the environment allows is refused outright.
        if ((nOpenFlags & KFileOpener::openWrite) != 0 && !pEnvironment->CanOpenAllFileForWriting())
            return nullptr;
    }
    if (g_pURLOpener != nullptr)
    {
        KFileInterface *pFile = g_pURLOpener->OpenFile(pwszPath, nOpenFlags);
        if (pFile != nullptr)
            return pFile;
    }
    return OSFileRoute::NewOpen(pwszPath, nOpenFlags);
}

KFileOpener *FindFileOpener(const wchar_t *pwszPath, bool defaultOnly)
{
    if (KEnvironmentInterface *pEnvironment = EnvironmentForPath(pwszPath))
    {
        KString strAsked;
        if (KFileOpener *pOpener = FindEnvironmentOpener(pEnvironment, pwszPath, defaultOnly, strAsked))
            return pOpener == pEnvironment->GetSaveDirOpener() ? &s_saveDirRoute : pOpener;
    }
    if (g_pURLOpener != nullptr && g_pURLOpener->IsExistingFile(pwszPath))
        return g_pURLOpener;
    return nullptr;
}

bool IsExistingFile(const wchar_t *pwszPath)
{
    if (FindFileOpener(pwszPath, false) != nullptr)
        return true;
    FILE_STATE state;
    return OSFileRoute::QueryFileState(pwszPath, &state) == 0;
}

int GetFullPath(KString &strFullPath, const wchar_t *pwszPath)
{
    if (KEnvironmentInterface *pEnvironment = EnvironmentForPath(pwszPath))
    {
        KString strAsked;
        if (KFileOpener *pOpener = FindEnvironmentOpener(pEnvironment, pwszPath, false, strAsked))
            return pOpener->GetFullPath(strFullPath, strAsked.GetBuffer());
    }
    if (g_pURLOpener != nullptr)
        return g_pURLOpener->GetFullPath(strFullPath, pwszPath);
    strFullPath = pwszPath;
    return 0;
}

namespace {

// A scheme ("http:", "arc:") before the first separator marks a URL form; a
// single letter before the colon is a drive.
bool HasScheme(const wchar_t *pwsz)
{
    size_t n = 0;
    while (pwsz[n] != 0 && pwsz[n] != L':' && pwsz[n] != L'/' && pwsz[n] != L'\\')
        ++n;
    return pwsz[n] == L':' && n >= 2;
}

} // namespace

int GetNativeFilePath(KString &strNativePath, const wchar_t *pwszPath)
{
    if (pwszPath == nullptr)
    {
        strNativePath = L"";
        return 1;
    }
    if (GetFullPath(strNativePath, pwszPath) != 0)
    {
        // The holder (an archive) has no native path for it.
        strNativePath = pwszPath;
        return 1;
    }
    const wchar_t *pwszNative = strNativePath.GetBuffer();
    return HasScheme(pwszPath) || pwszNative == nullptr || HasScheme(pwszNative) ? 1 : 0;
}

int RemoveFile(const wchar_t *pwszPath)
{
    KEnvironmentInterface *pEnvironment = KEnvironmentInterface::m_pDefault;
    if (pEnvironment != nullptr)
    {
        KString strMapped;
        const bool fMapped = MapForSaveDir(pEnvironment, strMapped, pwszPath);
        KFileOpener *pSave = pEnvironment->GetSaveDirOpener();
        if (pSave != nullptr && fMapped && pSave->IsExistingFile(strMapped.GetBuffer()))
            return pSave->RemoveFile(strMapped.GetBuffer());
        // Unless writing elsewhere is accepted, a path that would leave the
        // save directory is not removed elsewhere either, nor is a drive or
        // absolute path the save directory does not hold.
        if (!pEnvironment->CanOpenAllFileForWriting() && (!fMapped || IsOutsidePath(pwszPath)))
            return 1;
    }
    if (g_pURLOpener != nullptr)
        return g_pURLOpener->RemoveFile(pwszPath);
    return OSFileRoute::RemoveFile(pwszPath);
}

} // namespace KSystem
