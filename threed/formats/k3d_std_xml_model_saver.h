// KovaraGL::K3DStdXMLModelSaver: the writer of the XML model file
// ("application/x-xmlmdf").
//
// The document is built whole and written only when every section writer
// succeeded; texture images go to files beside the model file, each under
// a plain file name made from its texture name (no separators, devices or
// trailing dots) that no file there has yet.  A mesh whose material is not
// in the source model's library gets that material written under a fresh
// name, so the file reads back.  Every result is examined: a texture that
// cannot be created or encoded, or a document that cannot be written,
// makes SaveModel answer 1.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_array.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_saver_interface.h"

#include <cstdint>

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

class K3DMaterial;

class NSL_EXPORT K3DStdXMLModelSaver : public K3DModelSaverInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DStdXMLModelSaver)

public:
    K3DStdXMLModelSaver();
    ~K3DStdXMLModelSaver() override;

    // "application/x-xmlmdf", case-blind.
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // The image MIME type, the file extension (a '.' put in front when
    // missing; empty: none) and the two option words (null: none); 0.
    int SetImageFormat(const wchar_t *pwszMIMEType, const wchar_t *pwszFileExtension,
                       const uint32_t *pOptions) override;
    int SaveModel(KSystem::KFileInterface *pFile, K3DModelBuffer &model) override;

    // Section writers into their element; 0, or 1 when a write failed.
    virtual int WriteTextures(KSystem::KXMLDocument &element, K3DModelBuffer &model, KSystem::KFileInterface *pFile);
    virtual int WriteMaterials(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    virtual int WriteMeshes(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    virtual int WriteMeshGroups(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    virtual int WriteMorphMeshes(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    virtual int WriteMeshDivisions(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    // Every bone in table order (only the physics bones, without weights,
    // when bPhysicsOnly), then the palette.
    virtual int WriteBones(KSystem::KXMLDocument &element, K3DModelBuffer &model, bool bPhysicsOnly);
    virtual int WriteMarkers(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    virtual int WriteClothEntries(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    virtual int WritePoses(KSystem::KXMLDocument &element, K3DModelBuffer &model);
    // 0 and nothing here (a hook for derived savers).
    virtual int WriteExtensions(KSystem::KXMLDocument &element, K3DModelBuffer &model);

    // The texture name as a plain file name without extension: lower case
    // (A to Z), separators, ':', wildcards, quotes, '<', '>', '|' and
    // control characters as '_', at most 100 units, trailing dots and
    // spaces dropped, a device name given a leading '_', "texture" for
    // nothing left.
    static KSystem::KString MakeTextureFileName(const wchar_t *pwszTextureName);

    KSystem::KString m_strImageMIMEType;
    KSystem::KString m_strImageExtension;
    uint32_t m_imageOptions[2];

protected:
    // The name a mesh's material is written under: its library name, or
    // the fresh name given to a material the library does not hold.
    const wchar_t *MaterialName(K3DModelBuffer &model, const K3DMaterial *pMaterial);

    // During SaveModel: materials of meshes the library does not hold,
    // with their fresh names.
    KSystem::KArray<const K3DMaterial *> m_strayMaterials;
    KSystem::KObjectArray<KSystem::KString> m_strayNames;
};

} // namespace KovaraGL
