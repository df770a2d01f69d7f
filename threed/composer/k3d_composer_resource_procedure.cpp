// The resource procedure's base.
#include "threed/composer/k3d_composer_resource_procedure.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DSceneComposer::ResourceProcedure, KSystem::KObject)

namespace KovaraGL {

K3DSceneComposer::ResourceProcedure::~ResourceProcedure() {}

} // namespace KovaraGL
