// Stand-ins for a composer item that carries an edit bridge and for its
// controllers: the owner item holds an editor object and links to its
// controllers, some of which carry a bridge (with a switch) and an editor
// object of their own, one of which is no bridge at all.
#pragma once

#include "threed/composer/k3d_composer_controller.h"
#include "threed/composer/k3d_composer_item_serializer.h"
#include "threed/mesh_edit/k3d_mesh_editor_bridge.h"
#include "threed/mesh_edit/k3d_mesh_editor_object.h"

namespace mesh_edit_link {

// The item: its bridge hands out its object's model and is always enabled
// (unless the test switches it off).
class OwnerItem : public KovaraGL::K3DSceneComposer::ItemSerializer, public KovaraGL::K3DMeshEditorBridge
{
    NSL_DECLARE_RUNTIME_CLASS(OwnerItem)

public:
    using KovaraGL::K3DMeshEditorBridge::operator new;
    using KovaraGL::K3DMeshEditorBridge::operator delete;
    using KovaraGL::K3DMeshEditorBridge::GetGlobalTransform;

    OwnerItem();
    ~OwnerItem() override;

    const KovaraGL::K3DMeshEditor *GetMeshEditor() const override { return &object; }
    KovaraGL::K3DMeshEditor *GetMeshEditor() override { return &object; }
    void UpdateMesh() override {}
    KovaraGL::K3DSceneComposer::ItemSerializer *GetLinkOwner() override { return bLinked ? this : nullptr; }
    bool IsLinkEnabled() override { return bEnabled; }

    KovaraGL::K3DMeshEditorObject object;
    bool bLinked = true;
    bool bEnabled = true;
};

// A controller with a bridge and a model of its own.
class BridgeController : public KovaraGL::K3DSceneComposer::Controller, public KovaraGL::K3DMeshEditorBridge
{
    NSL_DECLARE_RUNTIME_CLASS(BridgeController)

public:
    using KovaraGL::K3DMeshEditorBridge::operator new;
    using KovaraGL::K3DMeshEditorBridge::operator delete;

    explicit BridgeController(bool enabled);
    ~BridgeController() override;

    const KovaraGL::K3DMeshEditor *GetMeshEditor() const override { return &object; }
    KovaraGL::K3DMeshEditor *GetMeshEditor() override { return &object; }
    void UpdateMesh() override {}
    KovaraGL::K3DSceneComposer::ItemSerializer *GetLinkOwner() override;
    bool IsLinkEnabled() override { return bEnabled; }

    KovaraGL::K3DMeshEditorObject object;
    bool bEnabled;
};

// A controller that is no bridge.
class PlainController : public KovaraGL::K3DSceneComposer::Controller
{
public:
    PlainController() : Controller(L"plain") {}
};

} // namespace mesh_edit_link
