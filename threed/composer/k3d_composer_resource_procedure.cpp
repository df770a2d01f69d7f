// The resource procedure's base.
#include "threed/composer/k3d_composer_resource_procedure.h"

// Supplies do-nothing defaults for a resource procedure, so a derived class overrides just what it
// needs; an unchanged Execute reports failure.
NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ResourceProcedure, KSystem::KObject)

namespace KovaraGL {

K3DSceneComposer::ResourceProcedure::~ResourceProcedure() {}

void K3DSceneComposer::ResourceProcedure::AttachComposer(K3DSceneComposer *) {}

int K3DSceneComposer::ResourceProcedure::ReadXML(KSystem::KXMLDocument *)
{
    return 0;
}

int K3DSceneComposer::ResourceProcedure::WriteXML(KSystem::KXMLDocument *)
{
    return 0;
}

int K3DSceneComposer::ResourceProcedure::Execute(NSLObject *&pObject, ResourceAssets *)
{
    // Cleared so a caller's old pointer is not taken for a result.
    pObject = nullptr;
    return 1;
}

} // namespace KovaraGL
