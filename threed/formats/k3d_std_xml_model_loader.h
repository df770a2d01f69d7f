// KovaraGL::K3DStdXMLModelLoader: the reader of the XML model file
// ("xmlmdf", "application/x-xmlmdf"), loader 1 of the factory.
//
// The document's "model" element holds the sections, looked up by tag in
// any order; each Read... answers 0 or the non-zero result that ends the
// load (what was read before stays in the model).  Texture images are
// files beside the model file: only a relative "src" without "..", drive,
// leading separator or scheme is opened, through the model file's own
// opener and then the environment's.  Counts from the file are bounded
// (k3d_model_file_limits.h) and indices checked against their vertex count
// before anything is allocated or handed to the model.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_string.h"
#include "threed/formats/k3d_model_loader_interface.h"

namespace KSystem {
class KXMLDocument;
}

namespace KovaraGL {

class K3DModelBoneSpace;

class NSL_EXPORT K3DStdXMLModelLoader : public K3DModelLoaderInterface
{
    NSL_DECLARE_RUNTIME_CLASS(K3DStdXMLModelLoader)

public:
    K3DStdXMLModelLoader() {}
    ~K3DStdXMLModelLoader() override;

    // "xmlmdf" and "application/x-xmlmdf", case-blind.
    bool IsSupportedExtension(const wchar_t *pwszExtension) override;
    bool IsSupportedMIMEType(const wchar_t *pwszMIMEType) override;
    // 1 when the file does not parse or holds no "model" element; else
    // ReadModel's result.
    int LoadModel(K3DModelBuffer &model, KSystem::KFileInterface *pFile) override;

    // The sections of a parsed "model" element in their fixed order, then
    // the documents and the extensions.
    virtual int ReadModel(K3DModelBuffer &model, KSystem::KXMLDocument &element, KSystem::KFileInterface *pFile);
    virtual int ReadTextures(K3DModelBuffer &model, KSystem::KXMLDocument &element, KSystem::KFileInterface *pFile);
    virtual int ReadMaterials(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    // 1 for a mesh whose material is missing, whose counts pass the bounds
    // or whose index reaches past its vertices (traced with its material).
    virtual int ReadMeshes(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    virtual int ReadMeshGroups(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    virtual int ReadMorphMeshes(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    virtual int ReadMeshDivisions(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    // Bones, weights and the palette; each bone links the space made for
    // it, one that would become its own ancestor stays unlinked.
    virtual int ReadBones(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    // The properties of bones already in the model, and the palette.
    virtual int ReadBoneAttributes(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    virtual int ReadMarkers(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    virtual int ReadClothEntries(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    virtual int ReadPoses(K3DModelBuffer &model, KSystem::KXMLDocument &element);
    // One child of "extensions"; 0 here (a hook for derived loaders).
    virtual int ReadExtension(K3DModelBuffer &model, KSystem::KXMLDocument &node);

    // Flags, original matrix, IK parameter, physics material and effective
    // bones of one "bone" element.
    static void ReadBoneProperties(K3DModelBoneSpace &bone, KSystem::KXMLDocument &element);
    // Whether a texture "src" may be opened: relative, no "..", no drive,
    // no leading separator, no scheme.
    static bool IsConfinedPath(const wchar_t *pwszPath);

protected:
    // The texture file of a confined "src", or null (a hook: the mutation
    // harness refuses every file).
    virtual KSystem::KFileInterface *OpenTexture(KSystem::KFileInterface *pFile, const wchar_t *pwszPath);
    // The physics-material palette of the first "phys_material_palette".
    static int ReadPalette(K3DModelBuffer &model, KSystem::KXMLDocument &element);
};

} // namespace KovaraGL
