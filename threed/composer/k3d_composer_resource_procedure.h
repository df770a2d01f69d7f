// K3DSceneComposer::ResourceProcedure: the base of the procedures that make
// an asset's object from their options (the procedure registry creates
// them by type word).  The base carries the class record the registry casts
// to; the asset tree gives it its operations.
#pragma once

#include "base/nsl_export.h"
#include "common/kovara/ksys_object.h"
#include "threed/composer/k3d_scene_composer.h"

namespace KovaraGL {

class NSL_EXPORT K3DSceneComposer::ResourceProcedure : public KSystem::KObject
{
    NSL_DECLARE_RUNTIME_CLASS(ResourceProcedure)

public:
    ResourceProcedure() {}
    ResourceProcedure(const ResourceProcedure &) = delete;
    ResourceProcedure &operator=(const ResourceProcedure &) = delete;
    virtual ~ResourceProcedure();
};

} // namespace KovaraGL
