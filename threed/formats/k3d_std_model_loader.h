// KovaraGL::K3DStdModelLoader: the reader of the standard binary model file
// ("mdfx", "application/x-mdfx"), also the model buffer's loader for files
// of unknown type.
//
// The file is a chunk file whose top chunks are read in any order and
// dispatched by id to the section readers; an unknown id goes to
// ReadExtraChunk.  A section reader's non-zero result ends the load with it
// (what was read stays in the model, without the final Flush).
//
// Counts come from the file: every count x element size is checked in 64
// bits against the bytes its chunk holds and against the caps of
// k3d_model_file_limits.h, and every index against its vertex count, before
// anything is allocated or handed to the model.  A mesh or morph target
// that fails is left out with a trace; the rest of the model loads.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_loader_interface.h"

#include <cstdint>

namespace KSystem {
class KChunkFile;
}

namespace KovaraGL {

class NSL_EXPORT K3DStdModelLoader : public K3DModelLoaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DStdModelLoader)

public:
    typedef KSystem::KObjectArray<KSystem::KString> StringList;

    // The header version of the older binary model file, which this loader
    // hands on; every other version is read as the standard file.
    static constexpr uint32_t kOlderVersion = 0x3001200;

    K3DStdModelLoader() {}
    ~K3DStdModelLoader() override;

    // "mdfx" and "application/x-mdfx", case-blind.
    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile) override;

    // Section readers, entered inside their top chunk; 0 success.
    virtual int ReadTextures(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMaterials(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMeshes(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMeshGroups(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMorphMeshes(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMeshDivisions(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    // The sections of k3d_std_model_bones.cpp.  ReadBones is also called
    // on its own, inside a bone section of another chunk file: 1 without a
    // string list; a bone whose parent would make it its own ancestor stays
    // unlinked.  The XML sections answer 1 for a text that does not parse,
    // ReadPoses the pose library's result.
    virtual int ReadBones(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMarkers(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadClothEntries(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadPoses(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadMetaInfo(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    virtual int ReadScene(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    // Any other top chunk; 0 here (a hook for derived loaders).
    virtual int ReadExtraChunk(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);

    // The strings of the current "strings " chunk's body.
    static int ReadStringList(StringList &list, KSystem::KChunkFile *pChunks);

protected:
    // Reads the top chunks of an open chunk file; the older version goes
    // to the older-format reader.
    virtual int ReadChunkFile(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
    // One "itrilist", "tristrip" or "primitiv" chunk; false when the mesh
    // was left out.
    bool ReadMesh(K3DModelBuffer &model, KSystem::KChunkFile *pChunks);
};

} // namespace KovaraGL
