// K3DSceneComposer::ResourceProcedure: the base of the procedures that make
// an asset's object from their options (the procedure registry creates
// them by type word).  The base carries the class record the registry casts
// to; the asset tree gives it its operations.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "threed/composer/k3d_scene_composer.h"

namespace KSystem {
class KXMLDocument;
} // namespace KSystem

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::ResourceProcedure : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(ResourceProcedure)

public:
    ResourceProcedure() {}
    ResourceProcedure(const ResourceProcedure &) = delete;
    ResourceProcedure &operator=(const ResourceProcedure &) = delete;
    virtual ~ResourceProcedure();

    // The document the procedure works for.
    virtual void AttachComposer(K3DSceneComposer *pComposer);
    // Its parameters from, and to, the record's options element; writing
    // sets "proc_id" and replaces the children.  0 here.
    virtual int ReadXML(KSystem::KXMLDocument *pOptions);
    virtual int WriteXML(KSystem::KXMLDocument *pOptions);
    // Makes the asset's object: 0 with the object (or null) when done, 5
    // while a source it needs is not ready, anything else a failure.  1
    // here, no object.
    virtual int Execute(NSLObject *&pObject, ResourceAssets *pAssets);
};

} // namespace KovaraGL
