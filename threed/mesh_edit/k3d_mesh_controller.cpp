// The mesh controller base: a controller with the modifier operation, and
// the way back to its item for a rebuild after its settings changed.
#include "threed/mesh_edit/k3d_mesh_controller.h"

NSL_IMPLEMENT_RUNTIME_CLASS(KovaraGL::K3DMeshEditorSerializer::MeshController, KovaraGL::K3DSceneComposer::Controller)

namespace KovaraGL {

K3DMeshEditorSerializer::MeshController::MeshController(const wchar_t *pwszTypeWord) : Controller(pwszTypeWord) {}

K3DMeshEditorSerializer::MeshController::~MeshController() {}

K3DMeshEditorSerializer *K3DMeshEditorSerializer::MeshController::GetMeshEditorItem() const
{
    K3DSceneComposer::ParameterProperty *pOwner = GetOwner();
    if (pOwner == nullptr)
        return nullptr;
    return static_cast<K3DMeshEditorSerializer *>(pOwner->DynamicCast(&K3DMeshEditorSerializer::m_RuntimeClass));
}

void K3DMeshEditorSerializer::MeshController::RequestRebuild()
{
    K3DMeshEditorSerializer *pItem = GetMeshEditorItem();
    if (pItem == nullptr)
        return;
    if (K3DScene *pScene = pItem->ItemCommonSerializer::GetScene())
        pItem->RebuildMesh(pScene);
}

} // namespace KovaraGL
