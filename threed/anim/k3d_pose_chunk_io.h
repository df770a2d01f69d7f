// The path and file-interface steps the pose file and the pose library file
// share: a path opened through the engine's openers, a chunk file of one
// version over a file interface, and the object's ReadChunks or WriteChunks
// on it (0 success, 1 failure).
#pragma once

#include "common/kovara/ksys_status.h"
#include "codec/ksys_chunk_file.h"
#include "common/kovara/ksys_file_interface.h"

#include <cstdint>

namespace KovaraGL {

template <class T> int k3dLoadChunkObject(T &object, const wchar_t *pwszPath)
{
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openRead | KSystem::KFileOpener::openShareRead);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const int nResult = object.ReadBinary(pFile);
    delete pFile;
    return nResult;
}

template <class T> int k3dSaveChunkObject(T &object, const wchar_t *pwszPath)
{
    KSystem::KFileInterface *pFile =
        KSystem::OpenFile(pwszPath, KSystem::KFileOpener::openCreate | KSystem::KFileOpener::openWrite |
                                        KSystem::KFileOpener::openMakeDirectories);
    if (pFile == nullptr)
        return KSystem::statusFailed;
    const int nResult = object.WriteBinary(pFile);
    delete pFile;
    return nResult;
}

// A header that does not read or holds another version answers 1.
template <class T> int k3dReadChunkObject(T &object, KSystem::KFileInterface *pFile, uint32_t nVersion)
{
    KSystem::KChunkFile chunks;
    if (chunks.Open(pFile, false, 0, nullptr) != 0)
        return KSystem::statusFailed;
    const int nResult = chunks.GetFileHeader().m_nVersion == nVersion ? object.ReadChunks(&chunks) : 1;
    chunks.Close();
    return nResult;
}

// Closing completes every chunk's length; a failure there answers 1 too.
template <class T>
int k3dWriteChunkObject(T &object, KSystem::KFileInterface *pFile, uint32_t nVersion, const char *pszDescription)
{
    KSystem::KChunkFile::FILE_HEADER header;
    KSystem::KChunkFile::MakeFileHeader(&header, nVersion, pszDescription);
    KSystem::KChunkFile chunks;
    if (chunks.Open(pFile, false, KSystem::KFileDomainInterface::domainWrite, &header) != 0)
        return KSystem::statusFailed;
    const int nResult = object.WriteChunks(&chunks);
    return chunks.Close() != 0 ? 1 : nResult;
}

} // namespace KovaraGL
