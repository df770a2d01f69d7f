// KovaraGL::K3DModelMDFLoader: the reader of the older binary model file
// ("mdf", "application/x-mdf", chunk-file version 0x3001200), which the
// previous generation wrote.  There is no writer: a model read from it is
// saved in the standard format.
//
// Top chunks in any order: "texture " (names, then one encoded image per
// name), "surface " (names, then one old surface record per name, turned
// into materials), "model   " (the position and normal arrays, then
// primitive records whose triangle fans become indexed triangle lists) and
// "portion " (mesh groups, replacing the model's).  A section reader's
// non-zero result ends the load with it; what was read stays in the model,
// without the final Flush.
//
// Every count and offset comes from the file and is checked against the
// bytes its chunk or record holds before anything is allocated or read;
// fan indices are checked against the primitive's vertex count and its
// vertex run against the arrays, so a broken record fails the load (1)
// instead of reading outside them.
#pragma once

#include "base/nsl_export.h"
#include "threed/formats/k3d_model_loader_interface.h"

#include <cstdint>

namespace KSystem {
class KChunkFile;
}

namespace KovaraGL {

class KGLImageObject;

class NSL_EXPORT K3DModelMDFLoader : public K3DModelLoaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DModelMDFLoader)

public:
    K3DModelMDFLoader() {}
    ~K3DModelMDFLoader() override;

    // "mdf" and "application/x-mdf", case-blind.
    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Opens a chunk file of any version on the file and runs ReadChunks.
    int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile) override;

    // Section readers, entered inside their top chunk; 0 success.
    virtual int ReadTextures(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadSurfaces(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadModel(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    // "portion " (the mesh groups); any other chunk 0, nothing read.
    virtual int ReadExtraChunk(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);

    // The top-level loop over an open chunk file (the standard loader hands
    // files of the older version here); Flush at the end, 0 success.
    int ReadChunks(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);

    // The shading hint bits a texture's alpha suggests: 0x100000 for an
    // image without alpha or fully opaque, 0x200000 when at least 95 % of
    // the pixels are opaque or fully transparent, 0x300000 below that, 0
    // for an alpha image that is not 32 bits per pixel.
    static uint32_t EstimateAlphaHint(KGLImageObject *pImage);
};

} // namespace KovaraGL
