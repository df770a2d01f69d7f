/*
 * Tries the openers in turn and returns the first file object one of them yields; each later
 * opener runs only while pFile is still null.
 */
#include "apps/kgl_app_files.h"

#include "common/kovara/ksys_environment_interface.h"
#include "common/kovara/ksys_file.h"
#include "common/kovara/ksys_url_opener.h"

namespace KovaraGL {

KSystem::KFileInterface *OpenShellFile(const wchar_t *pwszPath, int nOpenFlags)
{
    if (pwszPath == nullptr || pwszPath[0] == 0)
        return nullptr;
    KSystem::KFileInterface *pFile = nullptr;
    KSystem::KEnvironmentInterface *pEnvironment = KSystem::KEnvironmentInterface::m_pDefault;
    if (pEnvironment != nullptr)
    {
        pFile = pEnvironment->OpenFile(pwszPath, nOpenFlags);
        // Only a request with openWrite can stop here; a failed read, or a missing default
        // environment, falls through to the other two openers.
        if (pFile == nullptr && (nOpenFlags & KSystem::KFileOpener::openWrite) != 0 &&
            !pEnvironment->CanOpenAllFileForWriting())
            return nullptr;
    }
    if (pFile == nullptr)
        pFile = KSystem::g_defURLOpener.OpenFile(pwszPath, nOpenFlags);
    if (pFile == nullptr)
        pFile = KSystem::KFile::NewOpen(pwszPath, nOpenFlags);
    return pFile;
}

} // namespace KovaraGL
