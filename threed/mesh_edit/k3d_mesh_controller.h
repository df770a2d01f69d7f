// K3DMeshEditorSerializer::MeshController: the base of the mesh modifiers,
// composer controllers that rewrite a mesh editor item's patch model on
// every rebuild of the item, before the model becomes vertex buffers.
//
// The item hands each enabled modifier, in list order from the last baked
// one on, a working model (always a private copy owned by the rebuild,
// never the item's own model) and the item's own model as the read-only
// source; the result is the model the next controller receives.  A
// modifier that changes the model sets the change bytes of the patches it
// touched and both change flags of the model.  A modifier whose own
// settings changed asks its item for a rebuild (RequestRebuild).
#pragma once

#include "threed/composer/k3d_composer_controller.h"
#include "threed/mesh_edit/k3d_mesh_editor_serializer.h"

namespace KovaraGL {

class NSL_EXPORT K3DMeshEditorSerializer::MeshController : public K3DSceneComposer::Controller
{
    NSL_DECLARE_RUNTIME_CLASS(MeshController)

public:
    // The type word is constant text, not owned.
    explicit MeshController(const wchar_t *pwszTypeWord);
    ~MeshController() override;

    // Rewrites the target (or replaces it) and answers the model the next
    // controller receives; every modifier of the system answers its target.
    virtual K3DMeshEditor *ModifyMeshEditor(K3DMeshEditor *pTarget, const K3DMeshEditor *pSource) = 0;

    // The owning mesh editor item, null when the controller is attached to
    // no such item.
    K3DMeshEditorSerializer *GetMeshEditorItem() const;
    // Rebuilds the owning item with its scene; nothing without item or scene.
    void RequestRebuild();
};

} // namespace KovaraGL
