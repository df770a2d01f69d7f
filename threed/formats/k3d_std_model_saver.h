// KovaraGL::K3DStdModelSaver: the writer of the standard binary model file.
//
// The top chunks are written in a fixed order, every one present even when
// empty.  Every write is checked for its byte count and every section
// writer's result examined: any shortfall (a full disk) makes SaveModel
// answer 1.  A mesh whose material is not in the source model's material
// library is left out; the saver keeps the map from model mesh index to
// written index, and the mesh indices of later sections (the morph targets)
// are written through it, references to left-out meshes dropped.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_saver_interface.h"

#include <cstdint>

namespace KSystem {
class KChunkFile;
}

namespace KovaraGL {

class NSL_EXPORT K3DStdModelSaver : public K3DModelSaverInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DStdModelSaver)

public:
    typedef KSystem::KObjectArray<KSystem::KString> StringList;

    static constexpr uint32_t kVersion = 0x3001201;

    K3DStdModelSaver();
    ~K3DStdModelSaver() override;

    // "application/x-mdfx", case-blind.
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // Keeps the MIME type under which texture images are encoded; 0.
    int SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *pwszFileExtension,
                       const uint32_t *pOptions) override;
    // 0, or 1 when the container or a chunk cannot be written.
    int SaveModel(KSystem::KFileInterface *pFile, K3DModelBuffer &model) override;

    // Section writers, entered inside their freshly created top chunk; 0
    // success, 1 when a write fell short.
    virtual int WriteTextures(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMaterials(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMeshes(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMeshGroups(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMorphMeshes(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMeshDivisions(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    // The sections of k3d_std_model_bones.cpp.  WriteBones is also called
    // on its own, inside a bone section of another chunk file: mesh indices
    // are then the model's own.
    virtual int WriteBones(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMarkers(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteClothEntries(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WritePoses(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteMetaInfo(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    virtual int WriteScene(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);
    // Further top chunks after the last section; 0 and nothing here.
    virtual int WriteExtraChunks(KSystem::KChunkFile *pChunks, K3DModelBuffer &model);

    static int WriteStringList(KSystem::KChunkFile *pChunks, const StringList &list);
    // The index of the first string equal to the text (exact); -1 when none.
    static int FindString(const StringList &list, const wchar_t *pwszText);

    // The written position of a model mesh index during SaveModel; -1 for a
    // mesh left out (or past the model's meshes).  Outside SaveModel the
    // model's own index.
    int32_t WrittenMeshIndex(uint32_t iMesh) const;

    KSystem::KString m_strImageMIMEType;

protected:
    KSystem::KArray<int32_t> m_meshMap;
    // Set while SaveModel runs with the map.
    bool m_bMapping = false;
};

} // namespace KovaraGL
