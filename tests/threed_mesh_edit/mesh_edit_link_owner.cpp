// The stand-in item and controllers of the bridge tests.
#include "tests/threed_mesh_edit/support/mesh_edit_link_owner.h"

// Gives mesh editor bridges something to hang on in tests: a composition item and a controller,
// both registered with a second base, the bridge interface. The controller answers its link owner
// by fetching its own owner and casting that to an item serializer; without an owner the answer is
// null.
NSL_IMPLEMENT_RUNTIME_CLASS(mesh_edit_link::OwnerItem, KovaraGL::K3DSceneComposer::ItemSerializer,
                            KovaraGL::K3DMeshEditorBridge)
NSL_IMPLEMENT_RUNTIME_CLASS(mesh_edit_link::BridgeController, KovaraGL::K3DSceneComposer::Controller,
                            KovaraGL::K3DMeshEditorBridge)

namespace mesh_edit_link {

OwnerItem::OwnerItem() : ItemSerializer(L"mesh_editor", nullptr) {}

OwnerItem::~OwnerItem() {}

BridgeController::BridgeController(bool enabled) : Controller(L"mesh_modifier"), bEnabled(enabled) {}

BridgeController::~BridgeController() {}

KovaraGL::K3DSceneComposer::ItemSerializer *BridgeController::GetLinkOwner()
{
    KovaraGL::K3DSceneComposer::ParameterProperty *pOwner = GetOwner();
    if (pOwner == nullptr)
        return nullptr;
    // The runtime class selects the base to reach; static_cast only gives the answered pointer its
    // type back.
    return static_cast<KovaraGL::K3DSceneComposer::ItemSerializer *>(
        pOwner->DynamicCast(&KovaraGL::K3DSceneComposer::ItemSerializer::m_RuntimeClass));
}

} // namespace mesh_edit_link
