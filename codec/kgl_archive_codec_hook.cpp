// The codec's archive layers as the environment opens them: installed
// during static initialisation, since the environment lives in the library
// this one is built on.
#include "codec/kgl_archive_file.h"
#include "codec/kgl_decrypt32_file.h"
#include "win32/kovara/ksys_environment.h"

namespace Qorda {

namespace {

KSystem::KFileInterface *OpenDecrypt32(KSystem::KFileInterface *pFile, const wchar_t *pwszPassword)
{
    KGLDecrypt32File *pDecrypt = new KGLDecrypt32File;
    if (pDecrypt == nullptr)
    {
        delete pFile;
        return nullptr;
    }
    // A failed open deletes the owned source.
    if (pDecrypt->Open(pFile, true, pwszPassword) != 0)
    {
        delete pDecrypt;
        return nullptr;
    }
    return pDecrypt;
}

KSystem::KFileOpener *OpenArchive(KSystem::KFileInterface *pFile, const wchar_t *pwszKey)
{
    KGLArchiveFile *pArchive = new KGLArchiveFile;
    if (pArchive == nullptr)
    {
        delete pFile;
        return nullptr;
    }
    // A failed open deletes the owned file.
    if (pArchive->Open(pFile, true, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead, nullptr) != 0)
    {
        delete pArchive;
        return nullptr;
    }
    pArchive->SetPassword(pwszKey);
    return pArchive;
}

const KSystem::KArchiveCodecHook s_hookArchiveCodec = {&OpenDecrypt32, &OpenArchive};

struct ArchiveCodecHookInstaller
{
    ArchiveCodecHookInstaller() { KSystem::SetArchiveCodecHook(&s_hookArchiveCodec); }
};

ArchiveCodecHookInstaller s_installArchiveCodecHook;

} // namespace

} // namespace Qorda
