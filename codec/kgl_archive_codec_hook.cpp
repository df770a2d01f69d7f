// The codec's archive layers, the Crypt32 writer and the CRC-32 as the
// environment uses them, through the system library's archive codec hook
// (installed by qordaInstallHooks, since the environment lives in the
// library this one is built on).
#include "codec/kgl_archive_codec_hook.h"

#include "codec/kgl_archive_file.h"
#include "codec/kcl_crc32_context.h"
#include "codec/kgl_decrypt32_file.h"
#include "codec/kgl_encrypt32_file_writer.h"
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

KSystem::KFileInterface *NewEncrypt32Writer(KSystem::KFileInterface *pDestination, const wchar_t *pwszPassword)
{
    KGLEncrypt32FileWriter *pWriter = new KGLEncrypt32FileWriter;
    if (pWriter == nullptr)
    {
        delete pDestination;
        return nullptr;
    }
    // A failed open releases the owned destination.
    if (pWriter->Open(pDestination, true, pwszPassword) != 0)
    {
        delete pWriter;
        return nullptr;
    }
    return pWriter;
}

int CloseEncrypt32Writer(KSystem::KFileInterface *pWriter)
{
    KGLEncrypt32FileWriter *pEncrypt = KSystem::TypedCast<KGLEncrypt32FileWriter>(pWriter);
    return pEncrypt != nullptr ? pEncrypt->Close() : 1;
}

uint32_t UpdateCRC32(uint32_t nCRC, const void *pBytes, uint32_t nBytes)
{
    return ~KovaraCL::CRC32Context::UpdateRegister(~nCRC, pBytes, nBytes);
}

const KSystem::KArchiveCodecHook s_hookArchiveCodec = {&OpenDecrypt32, &OpenArchive, &NewEncrypt32Writer,
                                                       &CloseEncrypt32Writer, &UpdateCRC32};

} // namespace

const KSystem::KArchiveCodecHook *ArchiveCodecHook()
{
    return &s_hookArchiveCodec;
}

} // namespace Qorda
